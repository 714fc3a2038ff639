// The base library's character-set converters as the system layer calls
// them: explicit lengths, unsigned counts, a null destination only counts.
#pragma once

#include <cstdint>

namespace SSystem::Converters {

uint32_t ShiftJISToUnicode(const uint8_t* pBytes, uint32_t nBytes, char16_t* pDest, uint32_t nCapacity);
uint32_t UnicodeToShiftJIS(const char16_t* pText, uint32_t nUnits, uint8_t* pDest, uint32_t nCapacity);
uint32_t EUCJPToUnicode(const uint8_t* pBytes, uint32_t nBytes, char16_t* pDest, uint32_t nCapacity);
uint32_t UnicodeToEUCJP(const char16_t* pText, uint32_t nUnits, uint8_t* pDest, uint32_t nCapacity);
uint32_t UTF8ToUnicode(const uint8_t* pBytes, uint32_t nBytes, char16_t* pDest, uint32_t nCapacity);
uint32_t UnicodeToUTF8(const char16_t* pText, uint32_t nUnits, uint8_t* pDest, uint32_t nCapacity);
// One code looked up in the JIS tables: -1 when unmapped.
int UnicodeToJIS(char16_t wch);
int JISToUnicode(uint16_t nCode);

}  // namespace SSystem::Converters
