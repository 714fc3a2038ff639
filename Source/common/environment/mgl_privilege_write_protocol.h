// What the privileged write client and its helper program say to each other
// over their local socket. Each request is a 24-byte head followed by its
// data inline; each answer is a 24-byte record. All fields little-endian.
//
// Request codes keep the numbers of the client's request table (0x8000 on);
// 0x800B (rename) is this system's own addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace MirelGL::PrivilegeWrite {

enum : uint32_t {
    requestQuit = 0x8000,    // no answer; the helper ends
    requestHello = 0x8001,   // data: the client's process id (u32); answer: kIdentification
    requestOpen = 0x8003,    // data: open mode (u32), then the path (UTF-16 units)
    requestWrite = 0x8005,   // data: the bytes; answer value: the bytes written
    requestSeek = 0x8007,    // parameter: origin; data: offset (i64); value: the position
    requestLength = 0x8008,  // value: the length of the open file
    requestSetEnd = 0x8009,  // cuts the open file at its position
    requestRemove = 0x800A,  // data: the path (UTF-16 units)
    requestRename = 0x800B,  // data: the first path's unit count (u32), both paths
};

// The helper's answer to requestHello.
constexpr uint32_t kIdentification = 0x51475857u;
// Most data one request carries (a larger write is sent in parts).
constexpr uint64_t kMaxRequestData = 1u << 20;
// The longest path in UTF-16 units.
constexpr uint32_t kMaxPathUnits = 4096;
// The seek origins: the start, the position, the end; others are refused.
constexpr uint32_t kMaxSeekOrigin = 2;
// The largest file the helper writes unless its command line says otherwise
// (--max-file-size): a position past it is refused.
constexpr uint64_t kDefaultMaxFileSize = uint64_t(64) << 30;
// The most that one connection may create unless the command line says
// otherwise: bytes (--max-connection-bytes; every file counts its largest
// end, however often it is rewritten or removed again) and entries
// (--max-connection-entries; every file opened and every folder made).
constexpr uint64_t kDefaultMaxConnectionBytes = uint64_t(64) << 30;
constexpr uint64_t kDefaultMaxConnectionEntries = 1000000;
// The answer to a request that would pass either: nothing of it is done.
// (The number of the system's "disk quota exceeded"; no file-system error
// the helper passes on has it.)
constexpr uint32_t kErrorConnectionLimit = 1295;

// The most data a request of the code may carry: a path request its mode or
// count and at most kMaxPathUnits units per path, a write kMaxRequestData
// bytes, a hello the client's process id, a seek its offset; the rest, and
// unknown codes, nothing. The helper reads no request that claims more.
inline uint64_t MaxRequestData(uint32_t code) {
    switch (code) {
        case requestHello:
            return 4;
        case requestOpen:
            return 4 + 2 * uint64_t(kMaxPathUnits);
        case requestWrite:
            return kMaxRequestData;
        case requestSeek:
            return 8;
        case requestRemove:
            return 2 * uint64_t(kMaxPathUnits);
        case requestRename:
            return 4 + 4 * uint64_t(kMaxPathUnits);
        default:
            return 0;
    }
}

struct Head {
    uint32_t code = 0;
    uint32_t parameter = 0;
    uint32_t sequence = 0;
    uint32_t reserved = 0;
    uint64_t size = 0;  // bytes of data that follow
};
struct Answer {
    uint32_t code = 0;      // the request's code
    uint32_t sequence = 0;  // the request's sequence number
    uint32_t result = 1;    // 0 success
    uint32_t reserved = 0;
    uint64_t value = 0;
};
constexpr size_t kRecordSize = 24;

inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}
inline uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

inline void EncodeHead(const Head& h, uint8_t* p) {
    Put32(p, h.code);
    Put32(p + 4, h.parameter);
    Put32(p + 8, h.sequence);
    Put32(p + 12, h.reserved);
    Put64(p + 16, h.size);
}
inline Head DecodeHead(const uint8_t* p) {
    return Head{Get32(p), Get32(p + 4), Get32(p + 8), Get32(p + 12), Get64(p + 16)};
}
inline void EncodeAnswer(const Answer& a, uint8_t* p) {
    Put32(p, a.code);
    Put32(p + 4, a.sequence);
    Put32(p + 8, a.result);
    Put32(p + 12, a.reserved);
    Put64(p + 16, a.value);
}
inline Answer DecodeAnswer(const uint8_t* p) {
    return Answer{Get32(p), Get32(p + 4), Get32(p + 8), Get32(p + 12), Get64(p + 16)};
}

// The components of a path ('/' or '\\' between them, empty ones dropped).
inline std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

// UTF-16 units (little-endian bytes) to UTF-8; false for a lone surrogate or
// a zero unit.
inline bool Utf8FromUnits(const uint8_t* p, size_t nUnits, std::string* out) {
    out->clear();
    for (size_t i = 0; i < nUnits; ++i) {
        uint32_t c = p[2 * i] | (p[2 * i + 1] << 8);
        if (c == 0) {
            return false;
        }
        if (c >= 0xD800 && c < 0xDC00) {
            if (i + 1 >= nUnits) {
                return false;
            }
            uint32_t d = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (d < 0xDC00 || d >= 0xE000) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c < 0xE000) {
            return false;
        }
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | c >> 6);
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | c >> 12);
            *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | c >> 18);
            *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// One path of a request: nUnits UTF-16 units, 1 to kMaxPathUnits of them,
// as UTF-8; false for an empty, too long or badly formed path.
inline bool DecodePath(const uint8_t* p, size_t nUnits, std::string* path) {
    return nUnits > 0 && nUnits <= kMaxPathUnits && Utf8FromUnits(p, nUnits, path);
}
// The data of an open request: the mode, then the path.
inline bool DecodeOpen(const uint8_t* p, size_t nSize, uint32_t* mode, std::string* path) {
    if (nSize < 4 || (nSize - 4) % 2 != 0) {
        return false;
    }
    *mode = Get32(p);
    return DecodePath(p + 4, (nSize - 4) / 2, path);
}
// The data of a remove request: the path.
inline bool DecodeRemove(const uint8_t* p, size_t nSize, std::string* path) {
    return nSize % 2 == 0 && DecodePath(p, nSize / 2, path);
}
// The data of a rename request: the first path's unit count, both paths.
inline bool DecodeRename(const uint8_t* p, size_t nSize, std::string* from, std::string* to) {
    if (nSize < 4 || (nSize - 4) % 2 != 0) {
        return false;
    }
    const size_t nUnits = (nSize - 4) / 2;
    const uint32_t nFirst = Get32(p);
    return nFirst <= nUnits && DecodePath(p + 4, nFirst, from) &&
           DecodePath(p + 4 + 2 * size_t(nFirst), nUnits - nFirst, to);
}

// The data of a seek request: its offset, with the origin of its head's
// parameter (kMaxSeekOrigin at most); false for another size or origin.
inline bool DecodeSeek(const Head& h, const uint8_t* p, size_t nSize, int64_t* pOffset) {
    if (nSize != 8 || h.parameter > kMaxSeekOrigin) {
        return false;
    }
    *pOffset = static_cast<int64_t>(Get64(p));
    return true;
}

// Whether nCount bytes from nPosition on stay within a file of at most
// nMaxFileSize bytes.
inline bool FitsFileSize(uint64_t nPosition, uint64_t nCount, uint64_t nMaxFileSize) {
    return nPosition <= nMaxFileSize && nCount <= nMaxFileSize - nPosition;
}

// Whether a root folder, given by its components, is one the helper refuses
// to write in: the file system's root, a folder of the system's programs,
// libraries, configuration or state (or of what root runs or trusts), a
// folder inside one of them, or a folder that holds one of them (such as
// /usr). A component "lib*" stands for every name that begins with "lib".
inline bool IsSystemFolder(const std::vector<std::string>& root) {
    static const std::vector<std::vector<std::string>> kSystem = {
        {"etc"},
        {"bin"},
        {"sbin"},
        {"lib*"},
        {"boot"},
        {"root"},
        {"proc"},
        {"sys"},
        {"dev"},
        {"run"},
        {"usr", "bin"},
        {"usr", "sbin"},
        {"usr", "lib*"},
        {"usr", "local", "bin"},
        {"usr", "local", "sbin"},
        {"usr", "local", "lib*"},
        {"usr", "local", "etc"},
        {"usr", "share", "polkit-1"},
        {"usr", "share", "dbus-1"},
        {"var", "lib"},
        {"var", "log"},
        {"var", "spool"},
    };
    if (root.empty()) {
        return true;
    }
    for (const std::vector<std::string>& system : kSystem) {
        bool bSame = true;
        for (size_t i = 0; i < system.size() && i < root.size() && bSame; ++i) {
            bSame = system[i] == "lib*" ? root[i].compare(0, 3, "lib") == 0 : root[i] == system[i];
        }
        if (bSame) {
            return true;  // the folder, one inside it, or one that holds it
        }
    }
    return false;
}

// A place where games are installed: a root must lie strictly inside one.
// A folder directly inside it whose name is on its refused list (a trailing
// '*' stands for every name so beginning) holds code the system runs, and
// no root may lie in it.
struct GamePlace {
    std::vector<std::string> path;
    std::vector<std::string> refused;
};

// The places where games are installed, besides the home folder of the user
// the helper works for.
inline std::vector<GamePlace> GamePlaces() {
    return {
        // The names the file-system layout keeps for the administrator, and
        // software that the system runs as root (container and provisioning
        // agents, browsers with a set-user-ID sandbox).
        {{"opt"},
         {"bin",     "sbin",      "lib",        "lib32",      "lib64", "libx32",
          "libexec", "etc",       "include",    "doc",        "info",  "man",
          "share",   "cni",       "containerd", "puppetlabs", "chef",  "salt",
          "google",  "microsoft", "nvidia",     "amazon",     "aws",   "VBoxGuestAdditions*"}},
        {{"usr", "games"}, {}},
        {{"usr", "local", "games"}, {}},
        {{"usr", "share", "games"}, {}},
        {{"var", "games"}, {}},
        // Configuration management states that root applies, and what a
        // network boot serves.
        {{"srv"}, {"salt", "pillar", "formulas", "tftp", "tftpboot"}},
        {{"mnt"}, {}},
        {{"media"}, {}},
    };
}

enum RootVerdict : int {
    kRootAccepted = 0,
    kRootSystem,      // a system folder, or in a folder of code the system runs
    kRootOutside,     // not strictly inside a place where games are installed
    kRootOtherUsers,  // another user's home folder, or a folder inside one
};

// Whether folder (components) is inside, or is, base.
inline bool IsInsideOrAt(const std::vector<std::string>& folder,
                         const std::vector<std::string>& base) {
    if (folder.size() < base.size()) {
        return false;
    }
    for (size_t i = 0; i < base.size(); ++i) {
        if (folder[i] != base[i]) {
            return false;
        }
    }
    return true;
}

// What the rule says of a root folder, given by the components of its real
// path: accepted only strictly inside one of the places (never a place
// itself), in none of their refused folders, no system folder
// (IsSystemFolder), and neither one of the other users' home folders nor
// inside one (a home that is or holds a place aside). The caller gives the places (GamePlaces(),
// their real paths, and the user's own home folder) and the other users' homes.
inline RootVerdict JudgeRoot(const std::vector<std::string>& root,
                             const std::vector<GamePlace>& places,
                             const std::vector<std::vector<std::string>>& otherHomes) {
    if (IsSystemFolder(root)) {
        return kRootSystem;
    }
    bool bInside = false;
    for (const GamePlace& place : places) {
        if (place.path.empty() || !IsInsideOrAt(root, place.path)) {
            continue;
        }
        if (root.size() == place.path.size()) {
            return kRootOutside;  // the place itself
        }
        const std::string& name = root[place.path.size()];
        for (const std::string& refused : place.refused) {
            const bool bPrefix = !refused.empty() && refused.back() == '*';
            if (bPrefix ? name.compare(0, refused.size() - 1, refused, 0, refused.size() - 1) == 0
                        : name == refused) {
                return kRootSystem;
            }
        }
        bInside = true;
    }
    if (!bInside) {
        return kRootOutside;
    }
    for (const std::vector<std::string>& home : otherHomes) {
        // A home that is a place or holds one (the user "games" lives in
        // /usr/games) does not close the place.
        bool bHoldsPlace = home.empty();
        for (const GamePlace& place : places) {
            bHoldsPlace = bHoldsPlace || IsInsideOrAt(place.path, home);
        }
        if (!bHoldsPlace && IsInsideOrAt(root, home)) {
            return kRootOtherUsers;
        }
    }
    return kRootAccepted;
}

// Where a requested path lies: the index of the root folder (given as its
// components) that it is inside, with its components, or -1 when it is not
// an absolute path strictly inside one of them, or has a "." or ".." part.
inline int FindRoot(const std::string& path, const std::vector<std::vector<std::string>>& roots,
                    std::vector<std::string>* pParts) {
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        return -1;
    }
    std::vector<std::string> parts = SplitPath(path);
    for (const std::string& part : parts) {
        if (part == "." || part == "..") {
            return -1;
        }
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        const std::vector<std::string>& root = roots[i];
        if (parts.size() <= root.size()) {
            continue;
        }
        bool bInside = true;
        for (size_t j = 0; j < root.size() && bInside; ++j) {
            bInside = parts[j] == root[j];
        }
        if (bInside) {
            *pParts = std::move(parts);
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace MirelGL::PrivilegeWrite
