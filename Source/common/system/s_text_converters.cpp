// PROVISIONAL: stands in until the base library's converters land.
#include "common/system/s_text_converters.h"

namespace SSystem::Converters {

namespace {
template <class In, class Out>
uint32_t Copy(const In* p, uint32_t n, Out* d, uint32_t c) {
    if (d == nullptr) return n;
    uint32_t k = 0;
    for (; k < n && k < c; ++k) d[k] = static_cast<Out>(p[k] < 0x80 ? p[k] : '?');
    return k;
}
}  // namespace

uint32_t ShiftJISToUnicode(const uint8_t* p, uint32_t n, char16_t* d, uint32_t c) { return Copy(p, n, d, c); }
uint32_t UnicodeToShiftJIS(const char16_t* p, uint32_t n, uint8_t* d, uint32_t c) { return Copy(p, n, d, c); }
uint32_t EUCJPToUnicode(const uint8_t* p, uint32_t n, char16_t* d, uint32_t c) { return Copy(p, n, d, c); }
uint32_t UnicodeToEUCJP(const char16_t* p, uint32_t n, uint8_t* d, uint32_t c) { return Copy(p, n, d, c); }
uint32_t UTF8ToUnicode(const uint8_t* p, uint32_t n, char16_t* d, uint32_t c) { return Copy(p, n, d, c); }
uint32_t UnicodeToUTF8(const char16_t* p, uint32_t n, uint8_t* d, uint32_t c) { return Copy(p, n, d, c); }
// With no table behind it, each code is reported as unmapped, and so is each code in the reverse
// direction.
int UnicodeToJIS(char16_t) { return -1; }
int JISToUnicode(uint16_t) { return -1; }

}  // namespace SSystem::Converters
