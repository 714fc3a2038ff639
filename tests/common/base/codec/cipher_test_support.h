// A base-library file over a byte vector for the cipher and codec-context
// tests: reads in pieces of a chosen size, writes up to a chosen capacity.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"

namespace cipher_test {

using Bytes = std::vector<uint8_t>;

// Keeps contents, position and call records in public members, so a test can set up the data and
// afterwards check how it was used. Reads start at the position, while writes go to the end.
class BytesFile : public VSLFileObject {
public:
    // A chunk of 0 means reads are not split; the default capacity is in effect unlimited.
    explicit BytesFile(Bytes data = {}, uint32_t nChunk = 0, size_t nCapacity = SIZE_MAX)
        : m_data(std::move(data)), m_nChunk(nChunk), m_nCapacity(nCapacity) {}

    VSLFileObject* Duplicate() override { return nullptr; }
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        ++m_nReads;
        // Seek can leave the position past the end, where the plain subtraction would wrap to a
        // huge count.
        size_t nLeft = m_nPos < m_data.size() ? m_data.size() - m_nPos : 0;
        size_t n = nBytes < nLeft ? nBytes : nLeft;
        if (m_nChunk != 0 && n > m_nChunk) {
            n = m_nChunk;
        }
        if (n != 0) {
            std::memcpy(pBuffer, m_data.data() + m_nPos, n);
        }
        m_nPos += n;
        return uint32_t(n);
    }
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        // Records the size asked for, even when the capacity then cuts the write short.
        m_writes.push_back(nBytes);
        size_t nRoom = m_nCapacity > m_data.size() ? m_nCapacity - m_data.size() : 0;
        size_t n = nBytes < nRoom ? nBytes : nRoom;
        const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
        // Appends wherever the position is, so seeking back and writing does not overwrite earlier
        // bytes.
        m_data.insert(m_data.end(), p, p + n);
        m_nPos = m_data.size();
        return uint32_t(n);
    }
    uint32_t GetLength() override { return uint32_t(m_data.size()); }
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override {
        int64_t nBase = nMethod == VSL_FILE_CURRENT ? int64_t(m_nPos)
                        : nMethod == VSL_FILE_END   ? int64_t(m_data.size())
                                                    : 0;
        int64_t n = nBase + nOffset;
        // Stops at 0 but not at the end; a position past the end makes Read return 0.
        m_nPos = n < 0 ? 0 : size_t(n);
        return uint32_t(m_nPos);
    }
    uint32_t GetPosition() override { return uint32_t(m_nPos); }

    Bytes m_data;
    size_t m_nPos = 0;
    uint32_t m_nChunk;
    size_t m_nCapacity;
    std::vector<uint32_t> m_writes;
    int m_nReads = 0;
};

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace cipher_test
