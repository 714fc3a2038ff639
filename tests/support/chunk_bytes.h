// Chunk files built byte by byte, for tests and seeds of readers of the
// container: the 64-byte file header, then records of an 8-byte tag, a
// 64-bit body length and the body.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace QgxTest {

using ByteVector = std::vector<uint8_t>;

inline void AppendU32(ByteVector& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

inline void AppendU64(ByteVector& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

// The file header with the container's signature.
inline ByteVector ChunkFileHeader(uint32_t nFileType = 0) {
    ByteVector b = {'Z', 'a', 'v', 'r', 'a', 0x1A, 0, 0};
    AppendU32(b, nFileType);
    AppendU32(b, 0);
    b.resize(64, 0);
    return b;
}

// A record: the tag padded with spaces to 8 characters, the body's length
// (or the length given) and the body.
inline ByteVector ChunkRecord(const std::string& tag, const ByteVector& body,
                              uint64_t nLength = UINT64_MAX) {
    ByteVector b(8, ' ');
    std::memcpy(b.data(), tag.data(), tag.size() < 8 ? tag.size() : 8);
    AppendU64(b, nLength == UINT64_MAX ? body.size() : nLength);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline ByteVector Concat(std::initializer_list<ByteVector> parts) {
    ByteVector b;
    for (const ByteVector& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Texts as a string table's body: each UTF-16LE and ended by a zero unit.
inline ByteVector Utf16StringList(std::initializer_list<std::u16string> list) {
    ByteVector b;
    for (const std::u16string& s : list) {
        for (char16_t c : s) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

}  // namespace QgxTest
