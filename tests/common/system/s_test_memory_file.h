// A file held in a byte vector, for the system layer's tests of classes that
// stand on another file. It can be told to accept only part of each write.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/system/s_file_interface.h"

namespace s_test {

// Tests set the public limits to provoke short writes and then inspect the bytes directly. The
// position may lie beyond the end: reads there return 0, and a write fills the gap with zeros.
class MemoryFile : public SSystem::SFileInterface {
public:
    std::vector<uint8_t> m_bytes;
    uint64_t m_nPos = 0;
    uint32_t m_nWriteLimit = UINT32_MAX;  // most bytes accepted per write
    uint64_t m_nTotalLimit = UINT64_MAX;  // most bytes the file may hold
    // Not owned. The destructor adds one to it, so a test can see whether and how often its file
    // was destroyed.
    int* m_pDestroyed = nullptr;

    MemoryFile() = default;
    explicit MemoryFile(const std::string& s) : m_bytes(s.begin(), s.end()) {}
    explicit MemoryFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    ~MemoryFile() override {
        if (m_pDestroyed != nullptr) {
            ++*m_pDestroyed;
        }
    }

    std::string Text() const { return std::string(m_bytes.begin(), m_bytes.end()); }

    uint32_t Read(void* p, uint32_t n) override {
        // The comparison comes first because the unsigned subtraction would wrap beyond the end.
        // With 10 bytes, position 8 and n = 5, two bytes are read.
        uint64_t nLeft = m_nPos < m_bytes.size() ? m_bytes.size() - m_nPos : 0;
        uint32_t k = static_cast<uint32_t>(n < nLeft ? n : nLeft);
        if (k != 0) {
            std::memcpy(p, m_bytes.data() + m_nPos, k);
        }
        m_nPos += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        if (n > m_nWriteLimit) {
            n = m_nWriteLimit;
        }
        // The total limit is applied after the limit per write. With a total of 10 and position 8,
        // a write of 5 is cut to 2.
        if (m_nPos + n > m_nTotalLimit) {
            n = m_nPos < m_nTotalLimit ? static_cast<uint32_t>(m_nTotalLimit - m_nPos) : 0;
        }
        if (m_bytes.size() < m_nPos + n) {
            m_bytes.resize(m_nPos + n);
        }
        if (n != 0) {
            std::memcpy(m_bytes.data() + m_nPos, p, n);
        }
        m_nPos += n;
        return n;
    }
    SSystem::SFileInterface* Duplicate() override {
        // The copy has its own bytes and position; the limits and the destruction counter return
        // to their defaults.
        auto* p = new MemoryFile(m_bytes);
        p->m_nPos = m_nPos;
        return p;
    }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        // Any other origin value counts from the start.
        int64_t base = nOrigin == SSystem::SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPos)
                       : nOrigin == SSystem::SFILE_SEEK_END   ? static_cast<int64_t>(m_bytes.size())
                                                              : 0;
        int64_t target = base + nOffset;
        // Targets before the start are clamped: 10 bytes, origin end, offset -15 gives -5 and so
        // position 0. Targets beyond the end are kept.
        m_nPos = target < 0 ? 0 : static_cast<uint64_t>(target);
        return m_nPos;
    }
    uint64_t GetPosition() override { return m_nPos; }
    int SetEndOfFile() override {
        // Cuts the file at the position, or extends it with zeros when the position lies beyond
        // the end.
        m_bytes.resize(m_nPos);
        return 0;
    }
};

}  // namespace s_test
