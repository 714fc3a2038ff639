// Decodes arbitrary bytes as the requests that the write helper receives
// (a head, then the data of an open, remove, rename, seek, write or hello)
// as the helper does, and checks what it accepts:
// - a request that claims more data than its code may carry is never read,
//   and no decoder accepts data beyond that limit;
// - an accepted path has 1 to kMaxPathUnits units, lies strictly inside its
//   root and has no "." or ".." part; a rename's two paths fill its data;
// - a seek is accepted only with 8 bytes and an origin up to kMaxSeekOrigin;
// - the largest-file check agrees with exact arithmetic, without wrapping;
// - a root refused as a system folder stays refused for every folder inside,
//   unless it was refused only for holding system folders;
// - a root the rule takes lies strictly inside a place where games are
//   installed, and is no system folder and in no other user's home.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"

namespace PW = MirelGL::PrivilegeWrite;

namespace {

void Require(bool bCondition) {
    if (!bCondition) {
        std::abort();
    }
}

// An accepted path: its unit count in range, and inside a root as FindRoot
// says, or outside them all.
void CheckPath(const uint8_t* p, size_t nUnits) {
    static const std::vector<std::vector<std::string>> roots = {{"opt", "game"},
                                                                {"var", "games", "q"}};
    std::string path;
    if (!PW::DecodePath(p, nUnits, &path)) {
        return;
    }
    Require(nUnits >= 1 && nUnits <= PW::kMaxPathUnits);
    Require(path.size() <= 3 * nUnits);
    std::vector<std::string> parts;
    int n = PW::FindRoot(path, roots, &parts);
    if (n >= 0) {
        const std::vector<std::string>& root = roots[static_cast<size_t>(n)];
        Require(parts.size() > root.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            Require(!parts[i].empty() && parts[i] != "." && parts[i] != ".." &&
                    parts[i].find('/') == std::string::npos &&
                    parts[i].find('\\') == std::string::npos &&
                    (i >= root.size() || parts[i] == root[i]));
        }
    }
    // A system folder's sub-folders are system folders too; only a folder
    // refused for holding system folders (the root, /usr, /usr/local,
    // /usr/share, /var) has sub-folders that are not.
    std::vector<std::string> folder = PW::SplitPath(path);
    if (PW::IsSystemFolder(folder)) {
        std::vector<std::string> sub = folder;
        sub.push_back("x");
        static const std::vector<std::vector<std::string>> kHolders = {
            {}, {"usr"}, {"usr", "local"}, {"usr", "share"}, {"var"}};
        bool bHolder = false;
        for (const std::vector<std::string>& holder : kHolders) {
            bHolder = bHolder || folder == holder;
        }
        Require(PW::IsSystemFolder(sub) || bHolder);
    }
    // A root taken by the rule lies strictly inside a place, in none of its
    // refused folders, no system folder and in no other user's home.
    static const std::vector<PW::GamePlace> places = [] {
        std::vector<PW::GamePlace> all = PW::GamePlaces();
        all.push_back({{"home", "player"}, {}});
        return all;
    }();
    static const std::vector<std::vector<std::string>> otherHomes = {{"home", "other"},
                                                                     {"srv", "ftp"}};
    if (PW::JudgeRoot(folder, places, otherHomes) == PW::kRootAccepted) {
        Require(!PW::IsSystemFolder(folder));
        bool bInside = false;
        for (const PW::GamePlace& place : places) {
            Require(folder != place.path);
            bInside = bInside ||
                      (folder.size() > place.path.size() && PW::IsInsideOrAt(folder, place.path));
        }
        Require(bInside);
        for (const std::vector<std::string>& home : otherHomes) {
            Require(!PW::IsInsideOrAt(folder, home));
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
        Require(again[i] == pData[i]);
    }
    const uint8_t* p = pData + PW::kRecordSize;
    const size_t n = nSize - PW::kRecordSize;

    // The requests the helper knows keep their codes; other codes pick one
    // of them, so that every seed and mutation reaches a decoder.
    static const uint32_t kCodes[] = {PW::requestOpen,  PW::requestRemove, PW::requestRename,
                                      PW::requestSeek,  PW::requestWrite,  PW::requestHello,
                                      PW::requestLength};
    uint32_t code = h.code;
    if (PW::MaxRequestData(code) == 0 && code != PW::requestLength && code != PW::requestSetEnd &&
        code != PW::requestQuit) {
        code = kCodes[h.code % (sizeof kCodes / sizeof kCodes[0])];
    }
    const uint64_t nLimit = PW::MaxRequestData(code);
    Require(nLimit <= PW::kMaxRequestData);
    // The head's size is what the helper reads; beyond the limit it reads
    // nothing and ends the link.
    if (h.size > nLimit) {
        return 0;
    }
    const bool bFits = n <= nLimit;
    switch (code) {
        case PW::requestOpen: {
            uint32_t mode = 0;
            std::string path;
            if (PW::DecodeOpen(p, n, &mode, &path)) {
                Require(bFits && n >= 6 && (n - 4) % 2 == 0 && mode == PW::Get32(p));
                CheckPath(p + 4, (n - 4) / 2);
            }
            break;
        }
        case PW::requestRemove: {
            std::string path;
            if (PW::DecodeRemove(p, n, &path)) {
                Require(bFits && n >= 2 && n % 2 == 0);
                CheckPath(p, n / 2);
            }
            break;
        }
        case PW::requestRename: {
            std::string from, to;
            if (PW::DecodeRename(p, n, &from, &to)) {
                Require(bFits);
                const uint32_t nFirst = PW::Get32(p);
                const size_t nSecond = (n - 4) / 2 - nFirst;
                Require(nFirst >= 1 && nFirst <= PW::kMaxPathUnits && nSecond >= 1 &&
                        nSecond <= PW::kMaxPathUnits);
                CheckPath(p + 4, nFirst);
                CheckPath(p + 4 + 2 * size_t(nFirst), nSecond);
            }
            break;
        }
        case PW::requestSeek: {
            int64_t nOffset = 0;
            const bool bAccepted = PW::DecodeSeek(h, p, n, &nOffset);
            Require(bAccepted == (n == 8 && h.parameter <= PW::kMaxSeekOrigin));
            Require(!bAccepted || static_cast<uint64_t>(nOffset) == PW::Get64(p));
            break;
        }
        default:
            break;  // a write's bytes, a hello's process id: any content
    }

    // The largest-file check on numbers taken from the data, against exact
    // arithmetic.
    if (n >= 24) {
        const uint64_t nPosition = PW::Get64(p), nCount = PW::Get64(p + 8);
        const uint64_t nMax = PW::Get64(p + 16);
        const unsigned __int128 nEnd = static_cast<unsigned __int128>(nPosition) + nCount;
        Require(PW::FitsFileSize(nPosition, nCount, nMax) == (nEnd <= nMax));
    }
    return 0;
}
