// The fuzz input as a byte source for the codec targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/system/s_file_interface.h"

namespace codec_fuzz {

// Hands out the input in reads of at most nChunk bytes, so that short reads
// inside the data are part of what is exercised.
class InputBytes : public SSystem::SInputStream {
public:
    InputBytes(const uint8_t* p, size_t n, uint32_t nChunk) : m_p(p), m_n(n), m_nChunk(nChunk) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        size_t n = nBytes < m_n ? nBytes : m_n;
        if (m_nChunk != 0 && n > m_nChunk) {
            n = m_nChunk;
        }
        if (n != 0) {
            std::memcpy(pBuffer, m_p, n);
        }
        m_p += n;
        m_n -= n;
        return uint32_t(n);
    }

private:
    const uint8_t* m_p;
    size_t m_n;
    uint32_t m_nChunk;
};

// Output past this many values (four turns of the order-N history) is not
// looked at: damaged runs may legally describe gigabytes of zeros.
constexpr size_t kOutputLimit = 1 << 18;

}  // namespace codec_fuzz
