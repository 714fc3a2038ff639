// The engine's side of the HTTP download benchmark as a whole program, as
// the curl program is one: fetches the URL through the system layer's HTTP
// file, writes the body to the file and prints the byte count. Exit status 0
// when the transfer completed and the file was written whole.
//
//   qgx_http_fetch URL FILE
#include <cstdio>
#include <vector>

#include "common/base/vsl_library.h"
#include "common/system/s_http_file.h"
#include "platform/core/debug_output.h"

namespace {

int Fetch(const char* pszUrl, const char* pszFile) {
    SSystem::SInternetSession session;
    if (session.Open(u"qgx-bench") != 0) {
        return 3;
    }
    SSystem::SHttpFile file(&session);
    if (file.OpenRequest(SSystem::SString(pszUrl), nullptr, nullptr, 0, nullptr, 0) != 0) {
        return 4;
    }
    std::FILE* pOut = std::fopen(pszFile, "wb");
    if (pOut == nullptr) {
        return 5;
    }
    // The size curl reads from the socket and writes at once.
    std::vector<char> buffer(256 * 1024);
    unsigned long long nTotal = 0;
    bool bWritten = true;
    while (uint32_t n = file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()))) {
        bWritten = bWritten && std::fwrite(buffer.data(), 1, n, pOut) == n;
        nTotal += n;
    }
    bWritten = std::fclose(pOut) == 0 && bWritten;
    if (!bWritten || file.QueryTransferResult() != 0) {
        return 6;
    }
    std::printf("%llu", nTotal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qgx_http_fetch URL FILE\n");
        return 2;
    }
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    qgxInitializeLibrary();
    int nResult = Fetch(argv[1], argv[2]);
    qgxCloseLibrary();
    return nResult;
}
