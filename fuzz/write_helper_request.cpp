// Decodes arbitrary bytes as the requests that the write helper receives
// (a head, then the open, remove and rename data with their UTF-16 paths)
// and checks every path against two root folders: a path that is accepted
// must lie strictly inside its root and have no "." or ".." part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"

namespace PW = MirelGL::PrivilegeWrite;

namespace {

void Check(const uint8_t* p, size_t nUnits) {
    static const std::vector<std::vector<std::string>> roots = {{"opt", "game"},
                                                                {"var", "games", "q"}};
    std::string path;
    if (!PW::Utf8FromUnits(p, nUnits, &path)) {
        return;
    }
    std::vector<std::string> parts;
    int n = PW::FindRoot(path, roots, &parts);
    if (n < 0) {
        return;
    }
    const std::vector<std::string>& root = roots[static_cast<size_t>(n)];
    if (parts.size() <= root.size()) {
        std::abort();
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == "." || parts[i] == ".." ||
            parts[i].find('/') != std::string::npos || parts[i].find('\\') != std::string::npos ||
            (i < root.size() && parts[i] != root[i])) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < PW::kRecordSize) {
        return 0;
    }
    PW::Head h = PW::DecodeHead(pData);
    uint8_t again[PW::kRecordSize];
    PW::EncodeHead(h, again);
    for (size_t i = 0; i < PW::kRecordSize; ++i) {
        if (again[i] != pData[i]) {
            std::abort();
        }
    }
    const uint8_t* p = pData + PW::kRecordSize;
    size_t n = nSize - PW::kRecordSize;
    switch (h.code & 3) {
        case 0:  // open: mode, then the path
            if (n >= 4 && (n - 4) % 2 == 0) {
                Check(p + 4, (n - 4) / 2);
            }
            break;
        case 1:  // remove: the path
            if (n % 2 == 0) {
                Check(p, n / 2);
            }
            break;
        default: {  // rename: the first path's length, both paths
            if (n < 4 || (n - 4) % 2 != 0) {
                break;
            }
            uint32_t nFirst = PW::Get32(p);
            if (nFirst > (n - 4) / 2) {
                break;
            }
            Check(p + 4, nFirst);
            Check(p + 4 + 2 * size_t(nFirst), (n - 4) / 2 - nFirst);
            break;
        }
    }
    return 0;
}
