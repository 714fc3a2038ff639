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
