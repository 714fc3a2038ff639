// Drives a "RandomAccessFile" over a plain file and one over the same bytes
// read ahead (the form its constructor makes) through the same sequence of
// methods: readLine, read, readInt, seek, getFilePointer, length, write,
// writeInt, setLength and the stream views (read, readLine, write, flush,
// close). Every result, every exception and the file's bytes at the end
// must be the same; a difference stops the fuzzer.
//
// Input: byte 0 and 1 give how many times the file's bytes are repeated
// (so that files cross the read-ahead size), then a length byte and the
// file's bytes, then the operations, each a byte and an argument byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/system/od_read_ahead_file.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;

// Shared by the inputs of one process, so the script machine is set up once and then reused.
struct AheadWorld {
    ODVirtualMachine* pVM = nullptr;
    std::filesystem::path folder;
};

// The lambda runs on the first call only; later calls return the same object. The script class
// library is registered before the machine is initialized. The folder is only named here;
// AheadFolder makes and removes it on disk for each input.
AheadWorld& World() {
    static AheadWorld s_world = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        AheadWorld world;
        odRegisterScriptClassLibrary();
        world.pVM = new ODVirtualMachine;
        world.pVM->Initialize(0x01);
        // A random suffix keeps processes fuzzing side by side from writing each other's "plain"
        // and "ahead" files.
        std::random_device random;
        world.folder = std::filesystem::temp_directory_path() /
                       ("qgx-fuzz-script-read-ahead-" + std::to_string(random()));
        return world;
    }();
    return s_world;
}

// The folder of one input, made at its start and removed at its end.
class AheadFolder {
public:
    explicit AheadFolder(const std::filesystem::path& path) : m_path(path) {
        std::error_code error;
        std::filesystem::create_directories(m_path, error);
    }
    // Runs on every return from the entry point, including the early one when a file can't be
    // opened. The error_code forms report a failure without throwing, which matters in a
    // destructor.
    ~AheadFolder() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    // A copy would remove the folder while the first object still uses it.
    AheadFolder(const AheadFolder&) = delete;
    AheadFolder& operator=(const AheadFolder&) = delete;

private:
    std::filesystem::path m_path;
};

// Gives a value a comparable text; a null result becomes "null". The characters are copied into
// the returned string before the local buffer goes away.
std::string AheadText(ODObject* pValue) {
    if (pValue == nullptr) {
        return "null";
    }
    SSystem::SString strValue;
    pValue->ToString(strValue);
    SSystem::SArray<uint8_t> bytes;
    const char* pText = reinterpret_cast<const char*>(strValue.ToAnsi(bytes));
    return pText != nullptr ? pText : "";
}

// Calls a script method and turns its outcome into text. It takes over the arguments and releases
// them after the call, so callers pass freshly made values and don't release them.
std::string AheadCall(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                      std::vector<ODObject*> args) {
    ODObject* pResult = pContext->CallMethod(pObject, pwszName, args.data(),
                                             static_cast<int32_t>(args.size()), 0, nullptr);
    std::string text = AheadText(pResult);
    // An exception replaces the result's text, so throwing and returning can't compare as equal by
    // accident. Its text is taken before it is cleared, and clearing keeps it out of the next
    // step.
    if (ODObject* pException = pContext->GetException()) {
        text = "exception " + AheadText(pException);
        pContext->ClearException();
    }
    if (pResult != nullptr) {
        pContext->ReleaseObject(pResult);
    }
    for (ODObject* pArg : args) {
        pContext->ReleaseObject(pArg);
    }
    return text;
}

// Both variants start from the same plain open with the same flags; only the wrapping differs.
// Returns null if the file can't be opened.
ODObject* AheadOpen(ODContext* pContext, const std::string& path, bool bAhead) {
    const SSystem::SString strPath(path.c_str());
    SSystem::SFileInterface* pFile = SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE |
                               SSystem::SFILE_OPEN_SHARE_READ | SSystem::SFILE_OPEN_SHARE_WRITE);
    if (pFile == nullptr) {
        return nullptr;
    }
    if (bAhead) {
        pFile = odReadAheadPlainFile(pFile);
    }
    return odNewNativeObject(pContext, u"RandomAccessFile",
                             static_cast<SSystem::SFileOpener*>(pFile), true);
}

// Runs one operation per pair of bytes; an odd last byte is ignored and 2000 steps are the limit.
// Both runs get the same operations and nLength, so entry i of one result list answers entry i of
// the other. nLength is the starting length and doesn't follow later writes or setLength.
std::vector<std::string> AheadRun(ODContext* pContext, ODObject* pFile, const uint8_t* pOps,
                                  size_t nOps, int64_t nLength) {
    std::vector<std::string> results;
    // Views still open, each with true for an input stream and false for an output stream.
    std::vector<std::pair<ODObject*, bool>> views;
    auto integer = [&](int64_t n, int32_t nWidth) { return pContext->NewInteger(n, nWidth); };
    for (size_t i = 0; i + 1 < nOps && results.size() < 2000; i += 2) {
        const uint8_t nOperation = pOps[i] % 16;
        const uint8_t nArgument = pOps[i + 1];
        // Positions near the start, the read-ahead sizes and the end.
        const int64_t nNear = (nArgument >> 6) == 0   ? 0
                              : (nArgument >> 6) == 1 ? ODReadAheadFile::kAheadSize
                              : (nArgument >> 6) == 2 ? 2 * ODReadAheadFile::kAheadSize
                                                      : nLength;
        // The top two bits pick the base and the low six an offset from -32 to 31. For example,
        // 0x45 gives kAheadSize + 5 - 32, 27 bytes before the first read-ahead boundary. Argument
        // 0 gives -32, so negative positions are tried too.
        const int64_t nPosition = nNear + static_cast<int64_t>(nArgument & 0x3F) - 32;
        std::string result;
        switch (nOperation) {
            case 0:
            case 1:
            case 2:
                result = AheadCall(pContext, pFile, u"readLine", {});
                break;
            case 3:
                result = AheadCall(pContext, pFile, u"read", {});
                break;
            case 4:
                result = AheadCall(pContext, pFile, nArgument & 1 ? u"readInt" : u"readShort", {});
                break;
            case 5:
                result = AheadCall(pContext, pFile, u"seek", {integer(nPosition, 7)});
                break;
            case 6:
                result = AheadCall(pContext, pFile, u"getFilePointer", {});
                break;
            case 7:
                result = AheadCall(pContext, pFile, u"length", {});
                break;
            case 8:
                result = AheadCall(pContext, pFile, u"write", {integer(nArgument, 4)});
                break;
            case 9:
                result =
                    AheadCall(pContext, pFile, u"writeInt", {integer(nArgument * 0x01010101, 4)});
                break;
            case 10:
                result = AheadCall(pContext, pFile, u"setLength", {integer(nPosition, 7)});
                break;
            case 11:
            case 12: {
                const bool bInput = nOperation == 11;
                ODObject* pView = pContext->CallMethod(
                    pFile, bInput ? u"getInputStream" : u"getOutputStream", nullptr, 0, 0, nullptr);
                // Only whether a view was made is compared, not the object's own text.
                result = pView != nullptr ? "view" : "no view";
                if (pView != nullptr) {
                    views.emplace_back(pView, bInput);
                }
                break;
            }
            case 13:
            case 14:
                // With no view open the step does nothing, but its empty result is still recorded,
                // which keeps step numbers aligned.
                if (!views.empty()) {
                    const auto& view = views[nArgument % views.size()];
                    if (view.second) {
                        result = AheadCall(pContext, view.first,
                                           nOperation == 13 ? u"readLine" : u"read", {});
                    } else {
                        result = AheadCall(pContext, view.first, u"write", {integer(nArgument, 4)});
                        // Both operations write one value to an output view; 14 also flushes, and
                        // the flush's outcome is appended to the same entry.
                        if (nOperation == 14) {
                            result += AheadCall(pContext, view.first, u"flush", {});
                        }
                    }
                }
                break;
            default:
                if (!views.empty()) {
                    const size_t nView = nArgument % views.size();
                    result = AheadCall(pContext, views[nView].first, u"close", {});
                    pContext->ReleaseObject(views[nView].first);
                    // Erased after its release so that no later step can pick it. Later views move
                    // down one index, in the same way in both runs.
                    views.erase(views.begin() + static_cast<std::ptrdiff_t>(nView));
                }
                break;
        }
        results.push_back(std::to_string(nOperation) + ": " + result);
    }
    // Leftover views are closed before the final file pointer is read, so an effect of closing on
    // the position shows in the "end" entry.
    for (const auto& view : views) {
        AheadCall(pContext, view.first, u"close", {});
        pContext->ReleaseObject(view.first);
    }
    results.push_back("end " + AheadCall(pContext, pFile, u"getFilePointer", {}));
    // Closed here, before the caller reads the bytes back from disk.
    AheadCall(pContext, pFile, u"close", {});
    return results;
}

std::string AheadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 3) {
        return 0;
    }
    AheadWorld& world = World();
    AheadFolder folder(world.folder);
    // Ranges from 1 to 4096: bytes 0x01 and 0x02 make 258, so 259 repeats.
    const size_t nRepeat = 1 + ((static_cast<size_t>(pData[0]) << 8 | pData[1]) % 4096);
    // Limited to what the input holds: with 10 bytes in all and a length byte of 50, the piece is
    // 7 bytes and no operations are left.
    const size_t nPiece = std::min<size_t>(pData[2], nSize - 3);
    std::string piece(reinterpret_cast<const char*>(pData + 3), nPiece);
    std::string bytes;
    // Whole pieces are added, so the size can pass 200000 slightly: a 255-byte piece can end at
    // 200175. An empty piece makes the product 0, so the loop ends at once with an empty file.
    while (bytes.size() < 200000 && bytes.size() < nRepeat * nPiece) {
        bytes += piece;
    }
    const uint8_t* pOps = pData + 3 + nPiece;
    const size_t nOps = nSize - 3 - nPiece;
    ODContext* pContext = world.pVM->GetMainContext();
    std::vector<std::string> runs[2];
    std::string files[2];
    for (int nAhead = 0; nAhead < 2; ++nAhead) {
        const std::filesystem::path path = world.folder / (nAhead ? "ahead" : "plain");
        {
            // The inner scope closes the stream, so the bytes are written out before the file is
            // opened again.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ODObject* pFile = AheadOpen(pContext, path.string(), nAhead != 0);
        if (pFile == nullptr) {
            return 0;
        }
        runs[nAhead] = AheadRun(pContext, pFile, pOps, nOps, static_cast<int64_t>(bytes.size()));
        pContext->ReleaseObject(pFile);
        files[nAhead] = AheadBytes(path);
    }
    // Comparing the vectors also catches differing step counts. The loop prints only the first
    // differing step; if just the files differ, nothing is printed before the abort.
    if (runs[0] != runs[1] || files[0] != files[1]) {
        for (size_t i = 0; i < runs[0].size() && i < runs[1].size(); ++i) {
            if (runs[0][i] != runs[1][i]) {
                std::fprintf(stderr, "step %zu: plain \"%s\", read ahead \"%s\"\n", i,
                             runs[0][i].c_str(), runs[1][i].c_str());
                break;
            }
        }
        // Aborting skips AheadFolder's destructor, so both files stay on disk for inspection.
        std::abort();
    }
    return 0;
}
