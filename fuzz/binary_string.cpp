// Reads arbitrary bytes as a sequence of strings in the streams' binary
// string format, writes every string read back and checks that the bytes
// written are the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

namespace {

// Bytes from a buffer, delivered in pieces of varying size.
class PieceStream : public SSystem::SInputStream {
public:
    PieceStream(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        size_t k = nBytes < m_n - m_nPos ? nBytes : m_n - m_nPos;
        if (k > 7 && (m_nPos & 1) != 0) {
            k = k / 2 + 1;  // a short piece now and then
        }
        if (k != 0) {
            std::memcpy(pBuffer, m_p + m_nPos, k);
        }
        m_nPos += k;
        return static_cast<uint32_t>(k);
    }
    size_t Position() const { return m_nPos; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_nPos = 0;
};

class VectorSink : public SSystem::SOutputStream {
public:
    std::vector<uint8_t> m_bytes;
    uint32_t Write(const void* p, uint32_t n) override {
        auto* q = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), q, q + n);
        return n;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 20) {
        return 0;
    }
    PieceStream in(pData, nSize);
    VectorSink out;
    SSystem::SString str;
    size_t nConsumed = 0;
    for (;;) {
        size_t nBefore = in.Position();
        if (in.ReadString(str) != 0) {
            break;
        }
        // A null string is written back as an empty one.
        bool bNull = std::memcmp(pData + nBefore, "\xFF\xFF\xFF\xFF", 4) == 0;
        if (out.WriteString(str) != 0) {
            std::abort();
        }
        if (!bNull && (out.m_bytes.size() != in.Position() ||
                       std::memcmp(out.m_bytes.data() + nConsumed, pData + nBefore,
                                   in.Position() - nBefore) != 0)) {
            std::abort();
        }
        if (bNull) {
            out.m_bytes.resize(nConsumed);
            out.m_bytes.insert(out.m_bytes.end(), pData + nBefore, pData + nBefore + 4);
        }
        nConsumed = in.Position();
    }
    return 0;
}
