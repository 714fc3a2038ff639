// The fuzz input read as a sequence of plain values: each Take copies the
// next bytes into a value (zero-filled once the input runs out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_support {

class ByteInput {
public:
    ByteInput(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    template <class T>
    T Take() {
        T v{};
        const size_t k = m_n < sizeof(T) ? m_n : sizeof(T);
        std::memcpy(&v, m_p, k);
        m_p += k;
        m_n -= k;
        return v;
    }
    bool Empty() const { return m_n == 0; }

private:
    const uint8_t* m_p;
    size_t m_n;
};

}  // namespace fuzz_support
