/*
 * Keeps UTF-16 text in a single heap buffer that ends in a zero unit, and builds, compares, cuts,
 * parses and formats it. Edits follow one path: make room with Grow or GrowForAppend, write the
 * units, then let Terminate set the length, place the zero and reset the narrow copy; edits that
 * keep the length call ResetAnsi themselves. Capacity counts the terminator, length does not, and
 * a zero unit may stand inside the text. A null string (no buffer) differs from an empty one
 * (buffer, length 0), and many methods preserve that difference. Number formatters write straight
 * into the buffer, so it must be grown first.
 */
#include "common/system/s_string.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_heap.h"
#include "common/system/s_allocator_hooks.h"
#include "common/system/s_decimal_real.h"

namespace SSystem {

namespace {

// Both slashes count whatever wchSep is, so passing another separator adds to the set and does not
// replace it.
bool IsPathSeparator(char16_t wch, char16_t wchSep) {
    return wch == wchSep || wch == u'\\' || wch == u'/';
}

// Units are widened to int first, so the difference lies within -65535 to 65535 and cannot wrap.
int UnitDifference(char16_t a, char16_t b) {
    return static_cast<int>(a) - static_cast<int>(b);
}

// Counts a length argument: -1 (any negative) means up to the zero.
uint32_t CountUnits(const char16_t* pText, int nLength) {
    // A null text with a negative length counts as 0 units, because vslTextLength accepts null.
    return nLength < 0 ? vslTextLength(pText) : static_cast<uint32_t>(nLength);
}

// The ANSI code page is UTF-8: the base library's converters, with
// explicit lengths. A null destination only counts.
uint32_t AnsiToWide(const char* pAnsi, uint32_t nBytes, char16_t* pDest, uint32_t nCapacity) {
    // Empty input is settled here, so the converter is called only with a positive byte count.
    if (nBytes == 0) {
        return 0;
    }
    // Callers run this twice with the same input: once with a null destination to learn the size,
    // then again to fill a buffer of that size.
    return static_cast<uint32_t>(
        vslUTF8ToUnicode(pDest, static_cast<int>(nCapacity), pAnsi, static_cast<int>(nBytes)));
}

uint32_t WideToAnsi(const char16_t* pText, uint32_t nUnits, char* pDest, uint32_t nCapacity) {
    if (nUnits == 0) {
        return 0;
    }
    return static_cast<uint32_t>(
        vslUnicodeToUTF8(pText, static_cast<int>(nUnits), pDest, static_cast<int>(nCapacity)));
}

}  // namespace

// ---------------------------------------------------------------------------
// construction

SString::SString(const SString& other) : SArray<char16_t>() {
    Assign(other);
}

// The base starts out empty, so the swaps hand that empty state to other, which ends as a null
// string. No units are copied and nothing is allocated.
SString::SString(SString&& other) noexcept : SArray<char16_t>() {
    std::swap(m_pData, other.m_pData);
    std::swap(m_nLength, other.m_nLength);
    std::swap(m_nCapacity, other.m_nCapacity);
    ResetAnsi();
    other.ResetAnsi();
}

SString::SString(const char16_t* pText, int nLength) {
    AssignText(pText, nLength);
}

SString::SString(const char* pAnsi, int nLength) {
    AssignAnsi(pAnsi, nLength);
}

SString::~SString() {
    m_bytesAnsi.FreeStorage();
    FreeStorage();
}

// The old storage goes first, so the swaps leave other without a buffer instead of giving it this
// string's former text. Without the self test, moving a string onto itself would free its own
// text.
SString& SString::operator=(SString&& other) noexcept {
    if (this != &other) {
        FreeStorage();
        std::swap(m_pData, other.m_pData);
        std::swap(m_nLength, other.m_nLength);
        std::swap(m_nCapacity, other.m_nCapacity);
        ResetAnsi();
        other.ResetAnsi();
    }
    return *this;
}

SString SString::FromPart(const char16_t* pText, int nLength) {
    SString str;
    str.AssignPart(pText, nLength);
    return str;
}

SString SString::FromInteger(int64_t nValue, int nWidth, int nRadix) {
    SString str;
    str.SetInteger(nValue, nWidth, nRadix);
    return str;
}

SString SString::FromReal(double rValue, int nDigits) {
    SString str;
    str.SetReal(rValue, nDigits);
    return str;
}

// Being noexcept, this may report failure by returning null; the new expression then yields null
// and runs no constructor, so callers must test the pointer.
void* SString::operator new(size_t nSize) noexcept {
    return vslHeapAllocate(nullptr, nSize, 0);
}

void SString::operator delete(void* pBlock) {
    if (pBlock != nullptr) {
        vslHeapFree(nullptr, pBlock, 0);
    }
}

// Deleting here goes through the class's own operator delete, so the block returns to the heap
// that operator new took it from. A null pointer is accepted.
void SString::DeleteString(SString* pString) {
    delete pString;
}

// ---------------------------------------------------------------------------
// buffer management

void SString::GrowForAppend(uint32_t nLength) {
    // nLength is the whole length wanted after the append, not the number of added units; the
    // extra 1 is the terminator.
    if (m_nCapacity >= nLength + 1) {
        return;
    }
    // Half as much again as the capacity, so a string built by appending in
    // a loop is copied a bounded number of times per unit (exact growth made
    // each append recopy the whole text). A string's first buffer is exact.
    uint64_t nWant = m_nCapacity == 0 ? 0 : static_cast<uint64_t>(m_nCapacity) + m_nCapacity / 2;
    // With capacity 100, a length of 120 asks for 150 units, while a length of 200 exceeds the
    // half-again step and asks for 201. The sums are 64-bit so that they cannot wrap before the
    // clamp below.
    if (nWant < static_cast<uint64_t>(nLength) + 1) {
        nWant = static_cast<uint64_t>(nLength) + 1;
    }
    if (nWant > 0xFFFFFFFFu) {
        nWant = 0xFFFFFFFFu;
    }
    Reserve(static_cast<uint32_t>(nWant));
    // When the larger block is refused, exactly what is needed may still fit.
    Grow(nLength);
}

// The buffer must exist and hold more than nLength units, since the zero is written at that index
// without a check. Call it after the units are in place.
void SString::Terminate(uint32_t nLength) {
    m_nLength = nLength;
    m_pData[nLength] = 0;
    ResetAnsi();
}

// Leaves a null string, not an empty one; use Resize(0) where a buffer must remain.
void SString::FreeBuffer() {
    FreeStorage();
    ResetAnsi();
}

// The length is not changed here. A caller writes through the pointer and then calls
// SetBufferLength, and any later growth may move the buffer and leave the pointer stale.
char16_t* SString::ReserveBuffer(uint32_t nLength) {
    Grow(nLength);
    return m_pData;
}

// Takes the total length, like GrowForAppend, so the present length must be included. Repeated
// calls profit from the half-again growth.
char16_t* SString::ReserveAppendBuffer(uint32_t nLength) {
    GrowForAppend(nLength);
    return m_pData;
}

void SString::SetBufferLength(int nLength) {
    if (m_pData == nullptr) {
        return;
    }
    // The last slot is kept for the terminator. With capacity 16, a requested length of 40 becomes
    // 15.
    uint32_t nLast = m_nCapacity - 1;
    uint32_t nNew;
    // A negative length means the caller wrote zero-terminated text: the length is found by
    // scanning, and the scan stops at the last slot if no zero turns up.
    if (nLength < 0) {
        nNew = 0;
        while (nNew < nLast && m_pData[nNew] != 0) {
            ++nNew;
        }
    } else {
        nNew = static_cast<uint32_t>(nLength) < nLast ? static_cast<uint32_t>(nLength) : nLast;
    }
    Terminate(nNew);
}

// Units between the old and the new length are not filled in here; a caller that lengthens the
// text must write them itself.
void SString::Resize(uint32_t nLength) {
    Grow(nLength);
    Terminate(nLength);
}

// ---------------------------------------------------------------------------
// assignment

void SString::Assign(const SString& other) {
    if (&other == this) {
        return;
    }
    // A null source makes this string null too, whereas an empty source leaves it with a buffer of
    // length 0.
    if (other.m_pData == nullptr) {
        FreeBuffer();
        return;
    }
    Grow(other.m_nLength);
    // The stored length decides how much is copied, so zero units inside the text survive.
    std::memcpy(m_pData, other.m_pData, other.m_nLength * sizeof(char16_t));
    Terminate(other.m_nLength);
}

void SString::AssignText(const char16_t* pText, int nLength) {
    if (pText == nullptr) {
        FreeBuffer();
        return;
    }
    // AssignText and AssignPart pass to each other on exactly opposite tests: a pointer inside the
    // buffer goes to AssignPart, one outside it to AssignText. Both tests must change together, or
    // the two could call each other without end.
    if (m_pData != nullptr && pText >= m_pData && pText < m_pData + m_nCapacity) {
        // Growing would free the text being copied.
        AssignPart(pText, nLength);
        return;
    }
    uint32_t n = CountUnits(pText, nLength);
    Grow(n);
    // (an empty text copies nothing: most assignments of one in a frame)
    if (n != 0) {
        std::memcpy(m_pData, pText, n * sizeof(char16_t));
    }
    Terminate(n);
}

void SString::AssignPart(const char16_t* pText, int nLength) {
    if (pText == nullptr) {
        FreeBuffer();
        return;
    }
    if (m_pData == nullptr || pText < m_pData || pText >= m_pData + m_nCapacity) {
        AssignText(pText, nLength);
        return;
    }
    // Nothing is allocated on this path, because the part already lies in the buffer. With
    // capacity 16 and offset 5, at most 10 units can be taken before the last slot.
    uint32_t nOffset = static_cast<uint32_t>(pText - m_pData);
    uint32_t nRoom = m_nCapacity - 1 - nOffset;
    if (nOffset >= m_nCapacity - 1) {
        nRoom = 0;
    }
    uint32_t n;
    if (nLength < 0) {
        n = 0;
        while (n < nRoom && pText[n] != 0) {
            ++n;
        }
    } else {
        // An explicit length is cut to the room left in the buffer, not to the string's current
        // length.
        n = static_cast<uint32_t>(nLength) < nRoom ? static_cast<uint32_t>(nLength) : nRoom;
    }
    // Source and destination share the buffer and may overlap, which memcpy does not allow.
    std::memmove(m_pData, pText, n * sizeof(char16_t));
    Terminate(n);
}

void SString::AssignAnsi(const char* pAnsi, int nLength) {
    if (pAnsi == nullptr) {
        FreeBuffer();
        return;
    }
    uint32_t nBytes =
        nLength < 0 ? static_cast<uint32_t>(std::strlen(pAnsi)) : static_cast<uint32_t>(nLength);
    // The first pass only counts, so the buffer can be sized before the second pass writes into
    // it. UTF-8 byte counts and UTF-16 unit counts differ: the two bytes C3 A9 make one unit.
    uint32_t nUnits = AnsiToWide(pAnsi, nBytes, nullptr, 0);
    Grow(nUnits);
    AnsiToWide(pAnsi, nBytes, m_pData, nUnits);
    Terminate(nUnits);
}

// ---------------------------------------------------------------------------
// appending

void SString::AppendText(const char16_t* pText, int nLength) {
    if (pText == nullptr) {
        return;
    }
    uint32_t n = CountUnits(pText, nLength);
    if (n == 0) {
        // Appending an empty text turns a null string into an empty one; appending a null pointer
        // leaves it null.
        if (m_pData == nullptr) {
            Grow(0);
            Terminate(0);
        }
        return;
    }
    // The text may be a part of this string's own buffer.
    intptr_t nInside = -1;
    // Only the offset survives a reallocation. It is taken before GrowForAppend and turned back
    // into a pointer afterwards, so a string can append a piece of itself.
    if (m_pData != nullptr && pText >= m_pData && pText < m_pData + m_nCapacity) {
        nInside = pText - m_pData;
    }
    uint32_t nOld = m_nLength;
    GrowForAppend(nOld + n);
    const char16_t* pSource = nInside >= 0 ? m_pData + nInside : pText;
    std::memmove(m_pData + nOld, pSource, n * sizeof(char16_t));
    Terminate(nOld + n);
}

void SString::Append(const SString& other) {
    // Unlike AppendText with an empty text, an empty other leaves a null string null.
    if (other.m_nLength == 0) {
        return;
    }
    // The explicit length carries zero units inside other along, and self-append works through the
    // offset handling in AppendText.
    AppendText(other.m_pData, static_cast<int>(other.m_nLength));
}

void SString::AppendText(const char16_t* pText) {
    AppendText(pText, -1);
}

void SString::AppendChar(char16_t wch) {
    uint32_t nOld = m_nLength;
    GrowForAppend(nOld + 1);
    // The new unit overwrites the old terminator, and Terminate writes a fresh one behind it.
    m_pData[nOld] = wch;
    Terminate(nOld + 1);
}

void SString::AppendAnsi(const char* pAnsi) {
    if (pAnsi == nullptr) {
        return;
    }
    uint32_t nBytes = static_cast<uint32_t>(std::strlen(pAnsi));
    // Counted first, then converted straight onto the end of the text, so no temporary string is
    // needed.
    uint32_t nUnits = AnsiToWide(pAnsi, nBytes, nullptr, 0);
    uint32_t nOld = m_nLength;
    GrowForAppend(nOld + nUnits);
    AnsiToWide(pAnsi, nBytes, m_pData + nOld, nUnits);
    Terminate(nOld + nUnits);
}

// The byte becomes one unit of the same value without UTF-8 decoding, unlike in AppendAnsi. Going
// through uint8_t keeps 0xE9 at 0x00E9; a signed char would be extended to 0xFFE9.
void SString::AppendAnsiChar(char ch) {
    AppendChar(static_cast<char16_t>(static_cast<uint8_t>(ch)));
}

// Two null strings join to a null string, while ConcatText with an empty text gives an empty one,
// following Append and AppendText.
SString SString::Concat(const SString& other) const {
    SString str(*this);
    str.Append(other);
    return str;
}

SString SString::ConcatText(const char16_t* pText) const {
    SString str(*this);
    str.AppendText(pText);
    return str;
}

SString SString::ConcatAnsi(const char* pAnsi) const {
    SString str(*this);
    str.AppendAnsi(pAnsi);
    return str;
}

// A count of 0 yields a null string, and a negative count reverses the text before repeating it:
// "ab" with -2 becomes "baba".
void SString::Repeat(int nCount) {
    if (nCount == 0) {
        FreeBuffer();
        return;
    }
    if (nCount < 0) {
        Reverse();
    }
    // Widening to 64 bits before negating makes the smallest int usable: its magnitude,
    // 2147483648, does not fit an int.
    uint64_t nTimes = nCount < 0 ? 0ULL - static_cast<uint64_t>(static_cast<int64_t>(nCount))
                                 : static_cast<uint64_t>(nCount);
    uint32_t nUnit = m_nLength;
    uint64_t nTotal = nTimes * nUnit;
    if (nUnit == 0 || nTimes == 1) {
        ResetAnsi();
        return;
    }
    if (nTotal >= 0x7FFFFFFF) {
        // A text that long cannot be addressed; the string stays as it is.
        ResetAnsi();
        return;
    }
    Grow(static_cast<uint32_t>(nTotal));
    // The first copy is already in place, so counting starts at 1. Each block is taken from the
    // front and lands behind it, so the ranges never overlap.
    for (uint64_t i = 1; i < nTimes; ++i) {
        std::memcpy(m_pData + i * nUnit, m_pData, nUnit * sizeof(char16_t));
    }
    Terminate(static_cast<uint32_t>(nTotal));
}

SString SString::Repeated(int nCount) const {
    SString str(*this);
    str.Repeat(nCount);
    return str;
}

// ---------------------------------------------------------------------------
// access and search

char16_t SString::GetAt(uint32_t nIndex) const {
    // Index 0 of a null string is already out of range, so no null buffer is read. A result of 0
    // can also be a zero unit stored in the text.
    return nIndex < m_nLength ? m_pData[nIndex] : 0;
}

char16_t SString::GetAtFromEnd(uint32_t nIndex) const {
    return nIndex < m_nLength ? m_pData[m_nLength - 1 - nIndex] : 0;
}

int SString::FindChar(char16_t wch, int nStart) const {
    if (nStart < 0 || static_cast<uint32_t>(nStart) >= m_nLength) {
        return -1;
    }
    for (uint32_t i = static_cast<uint32_t>(nStart); i < m_nLength; ++i) {
        if (m_pData[i] == wch) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int SString::Find(const char16_t* pText, int nStart) const {
    // An empty text is found nowhere, so that callers looping over matches
    // always move on.
    if (pText == nullptr || pText[0] == 0 || nStart < 0) {
        return -1;
    }
    uint32_t n = vslTextLength(pText);
    if (n > m_nLength) {
        return -1;
    }
    for (uint32_t i = static_cast<uint32_t>(nStart); i + n <= m_nLength; ++i) {
        // The first unit is compared before memcmp to skip most positions cheaply. Only equality
        // matters here, so the byte order of the units plays no part.
        if (m_pData[i] == pText[0] && std::memcmp(m_pData + i, pText, n * sizeof(char16_t)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

SString SString::Left(int nCount) const {
    SString str;
    // Null stays null, but a count of zero or less on a string with a buffer gives an empty
    // string.
    if (nCount <= 0 || m_pData == nullptr) {
        if (m_pData != nullptr) {
            str.Resize(0);
        }
        return str;
    }
    uint32_t n =
        static_cast<uint32_t>(nCount) < m_nLength ? static_cast<uint32_t>(nCount) : m_nLength;
    str.AssignText(m_pData, static_cast<int>(n));
    return str;
}

SString SString::Middle(int nStart, int nCount) const {
    SString str;
    // A start at or past the end gives a null string even if this one has a buffer; a count of 0
    // at a valid start gives an empty one.
    if (nStart < 0 || static_cast<uint32_t>(nStart) >= m_nLength) {
        return str;
    }
    uint32_t nRest = m_nLength - static_cast<uint32_t>(nStart);
    // A negative or too large count means the rest of the text.
    uint32_t n = (nCount < 0 || static_cast<uint32_t>(nCount) > nRest)
                     ? nRest
                     : static_cast<uint32_t>(nCount);
    str.AssignText(m_pData + nStart, static_cast<int>(n));
    return str;
}

// ---------------------------------------------------------------------------
// comparison

int SString::Compare(const SString& other) const {
    uint32_t n = m_nLength < other.m_nLength ? m_nLength : other.m_nLength;
    for (uint32_t i = 0; i < n; ++i) {
        if (m_pData[i] != other.m_pData[i]) {
            return UnitDifference(m_pData[i], other.m_pData[i]);
        }
    }
    return static_cast<int>(m_nLength) - static_cast<int>(other.m_nLength);
}

// Both sides are folded to upper case, not lower, which decides where units between the two letter
// ranges, such as '_', sort against letters.
int SString::CompareNoCase(const SString& other) const {
    uint32_t n = m_nLength < other.m_nLength ? m_nLength : other.m_nLength;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t a = vslToUpperAscii(m_pData[i]);
        char16_t b = vslToUpperAscii(other.m_pData[i]);
        if (a != b) {
            return UnitDifference(a, b);
        }
    }
    return static_cast<int>(m_nLength) - static_cast<int>(other.m_nLength);
}

int SString::CompareText(const char16_t* pText) const {
    if (pText == nullptr) {
        return m_nLength != 0 ? 1 : 0;
    }
    // Reading pText stops at its zero: with "abcd" against "abc", index 3 compares 'd' with 0 and
    // returns 100.
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (m_pData[i] != pText[i]) {
            return UnitDifference(m_pData[i], pText[i]);
        }
        if (pText[i] == 0) {
            return 1;  // the text ends at a zero unit inside this string
        }
    }
    // Reached only when the first m_nLength units matched and none was zero, so this index is
    // still inside pText. "abc" against "abcd" returns -1.
    return pText[m_nLength] != 0 ? -1 : 0;
}

int SString::CompareTextNoCase(const char16_t* pText) const {
    if (pText == nullptr) {
        return m_nLength != 0 ? 1 : 0;
    }
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (pText[i] == 0) {
            return UnitDifference(vslToUpperAscii(m_pData[i]), 0);
        }
        char16_t a = vslToUpperAscii(m_pData[i]);
        char16_t b = vslToUpperAscii(pText[i]);
        if (a != b) {
            return UnitDifference(a, b);
        }
    }
    return pText[m_nLength] != 0 ? -1 : 0;
}

int SString::CompareAnsiText(const char* pAnsi) const {
    if (pAnsi == nullptr) {
        return m_nLength != 0 ? 1 : 0;
    }
    for (uint32_t i = 0; i < m_nLength; ++i) {
        // Bytes are compared undecoded and signed: 0xC3 becomes -61 and so differs from whatever
        // unit stands there. Only ASCII bytes can match.
        int b = static_cast<signed char>(pAnsi[i]);
        if (b == 0 || static_cast<int>(m_pData[i]) != b) {
            return static_cast<int>(m_pData[i]) - b;
        }
    }
    return pAnsi[m_nLength] != 0 ? -1 : 0;
}

// Returns 0 when the string begins with pText, so a null or empty pText matches every string.
int SString::ComparePrefix(const char16_t* pText) const {
    if (pText == nullptr) {
        return 0;
    }
    if (m_pData == nullptr) {
        return -static_cast<int>(pText[0]);
    }
    for (uint32_t i = 0; pText[i] != 0; ++i) {
        // Past the end the string counts as zeros, so "ab" against the prefix "abc" gives 0 - 99
        // and sorts first.
        char16_t a = i < m_nLength ? m_pData[i] : 0;
        if (a != pText[i]) {
            return UnitDifference(a, pText[i]);
        }
    }
    return 0;
}

uint32_t vslTextLength(const char16_t* pText) {
    if (pText == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (pText[n] != 0) {
        ++n;
    }
    return n;
}

namespace {

// A null pA equals an empty pB, but a pA that is not null, even an empty one, comes after a null
// pB.
template <bool bNoCase>
int CompareTexts(const char16_t* pA, const char16_t* pB) {
    if (pB == nullptr) {
        return pA != nullptr ? 1 : 0;
    }
    if (pA == nullptr) {
        return pB[0] != 0 ? -1 : 0;
    }
    // No length is needed: if one text ends first, its zero differs from the other's unit and the
    // loop returns before reading further.
    for (size_t i = 0;; ++i) {
        char16_t a = bNoCase ? vslToUpperAscii(pA[i]) : pA[i];
        char16_t b = bNoCase ? vslToUpperAscii(pB[i]) : pB[i];
        if (a != b) {
            return UnitDifference(a, b);
        }
        if (a == 0) {
            return 0;
        }
    }
}

}  // namespace

int vslCompareText(const char16_t* pA, const char16_t* pB) {
    return CompareTexts<false>(pA, pB);
}

int vslCompareTextNoCase(const char16_t* pA, const char16_t* pB) {
    return CompareTexts<true>(pA, pB);
}

int vslCompareTextPrefixNoCase(const char16_t* pA, const char16_t* pText) {
    if (pText == nullptr) {
        return 0;
    }
    if (pA == nullptr) {
        return -static_cast<int>(pText[0]);
    }
    // Only pText's end is tested. If pA is shorter, its terminator meets a unit of pText that is
    // not zero, and the difference ends the loop.
    for (size_t i = 0; pText[i] != 0; ++i) {
        char16_t a = vslToUpperAscii(pA[i]);
        char16_t b = vslToUpperAscii(pText[i]);
        if (a != b) {
            return UnitDifference(a, b);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// editing in place

void SString::ReplaceChar(char16_t wchFrom, char16_t wchTo) {
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (m_pData[i] == wchFrom) {
            m_pData[i] = wchTo;
        }
    }
    // The units changed without passing through Terminate, so the narrow copy has to be reset
    // here.
    ResetAnsi();
}

void SString::MakeUpper() {
    for (uint32_t i = 0; i < m_nLength; ++i) {
        m_pData[i] = vslToUpperAscii(m_pData[i]);
    }
    ResetAnsi();
}

void SString::MakeLower() {
    for (uint32_t i = 0; i < m_nLength; ++i) {
        m_pData[i] = vslToLowerAscii(m_pData[i]);
    }
    ResetAnsi();
}

void SString::TrimLeft() {
    uint32_t n = 0;
    // Everything up to 0x20 is trimmed, control units and zeros included; wider spaces such as
    // 0x00A0 stay.
    while (n < m_nLength && m_pData[n] <= 0x20) {
        ++n;
    }
    if (n > 0) {
        // For two spaces and "ab", n is 2 and two units move to the front. The ranges can overlap,
        // hence memmove.
        std::memmove(m_pData, m_pData + n, (m_nLength - n) * sizeof(char16_t));
        Terminate(m_nLength - n);
    }
    ResetAnsi();
}

void SString::TrimRight() {
    uint32_t n = m_nLength;
    while (n > 0 && m_pData[n - 1] <= 0x20) {
        --n;
    }
    if (n != m_nLength) {
        Terminate(n);
    }
    ResetAnsi();
}

void SString::Reverse() {
    // j is one past the right-hand unit, so an empty string needs no subtraction from 0. For "abc"
    // the outer units are swapped, then i = 1 and j = 2 end the loop.
    for (uint32_t i = 0, j = m_nLength; i + 1 < j; ++i, --j) {
        std::swap(m_pData[i], m_pData[j - 1]);
    }
    ResetAnsi();
}

// ---------------------------------------------------------------------------
// paths

int SString::FindFileNameIndex(char16_t wchSep) const {
    // Gives the index just after the last separator, or 0 without one: "C:\a\b.txt" gives 5. A
    // colon is not a separator, so "C:x" gives 0.
    for (uint32_t i = m_nLength; i > 0; --i) {
        if (IsPathSeparator(m_pData[i - 1], wchSep)) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

int SString::FindExtensionIndex(char16_t wchSep) const {
    // Starting at the file name keeps dots in directory names out of the search. The last dot
    // wins: "c.tar.gz" gives 6, and a name without a dot gives the text's length.
    uint32_t nName = static_cast<uint32_t>(FindFileNameIndex(wchSep));
    int nExt = static_cast<int>(m_nLength);
    for (uint32_t i = nName; i < m_nLength && m_pData[i] != 0; ++i) {
        if (m_pData[i] == u'.') {
            nExt = static_cast<int>(i + 1);
        }
    }
    return nExt;
}

// The trailing separator stays in the result, so appending a file name to it rebuilds the path.
SString SString::GetDirectoryPart(char16_t wchSep) const {
    return Left(FindFileNameIndex(wchSep));
}

SString SString::GetFileTitlePart(char16_t wchSep) const {
    int nName = FindFileNameIndex(wchSep);
    int nExt = FindExtensionIndex(wchSep);
    if (nExt <= nName) {
        return Middle(nName);
    }
    // The extension index equals the length both for "abc" and for "abc.", so the unit before it
    // tells whether there is a dot to drop. Both give the title "abc".
    int nEnd = m_pData[nExt - 1] == u'.' ? nExt - 1 : nExt;
    SString str = Middle(nName, nEnd - nName);
    if (str.m_pData == nullptr && m_pData != nullptr) {
        str.Resize(0);
    }
    return str;
}

SString SString::GetDrivePart(char16_t wchSep) const {
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (IsPathSeparator(m_pData[i], wchSep)) {
            break;
        }
        if (m_pData[i] == u':') {
            return Left(static_cast<int>(i + 1));
        }
    }
    return SString();
}

SString SString::CombinePath(const char16_t* pRelative, char16_t wchSep) const {
    if (pRelative == nullptr || pRelative[0] == 0) {
        return SString(*this);
    }
    // A colon before the first separator means pRelative names its own drive, so it replaces this
    // path entirely.
    for (size_t i = 0; pRelative[i] != 0; ++i) {
        if (IsPathSeparator(pRelative[i], wchSep)) {
            break;
        }
        if (pRelative[i] == u':') {
            return SString(pRelative);
        }
    }
    // A path starting with a separator is rooted: of this path only the drive part is kept, and
    // its directories are dropped.
    if (IsPathSeparator(pRelative[0], wchSep)) {
        SString str = GetDrivePart(u'\\');
        uint32_t nDrive = str.m_nLength;
        // Where this path has two slashes after its drive part, one is added so that, with the
        // slash opening pRelative, the result has two as well.
        if (pRelative[0] == u'/' && GetAt(nDrive) == u'/' && GetAt(nDrive + 1) == u'/') {
            str.AppendChar(u'/');
        }
        str.AppendText(pRelative);
        return str;
    }
    SString str(*this);
    // An empty base gets no separator, since one would turn a relative path into a rooted one.
    if (m_nLength > 0) {
        char16_t wchLast = m_pData[m_nLength - 1];
        if (!IsPathSeparator(wchLast, wchSep)) {
            str.AppendChar(wchSep);
        }
    }
    str.AppendText(pRelative);
    return str;
}

// "C:\a" becomes "C:\a\*.*", and an empty path becomes "*.*" without a leading separator.
SString SString::GetFindPattern() const {
    SString str(*this);
    if (m_nLength > 0 && m_pData[m_nLength - 1] != u'\\' && m_pData[m_nLength - 1] != u'/') {
        str.AppendChar(u'\\');
    }
    str.AppendText(u"*.*");
    return str;
}

// ---------------------------------------------------------------------------
// replacement by table

void vslSortTextPairs(STextPair* pPairs, int nCount) {
    // A selection sort: comparisons grow with the square of nCount, but there are at most nCount -
    // 1 swaps. It sets the order by unit value that the binary search in ReplaceByTable depends
    // on.
    for (int i = 0; i + 1 < nCount; ++i) {
        int nSmallest = i;
        for (int j = i + 1; j < nCount; ++j) {
            if (vslCompareText(pPairs[j].m_pszKey, pPairs[nSmallest].m_pszKey) < 0) {
                nSmallest = j;
            }
        }
        if (nSmallest != i) {
            std::swap(pPairs[i], pPairs[nSmallest]);
        }
    }
}

// The table must already be sorted by key, as vslSortTextPairs leaves it. p is the position being
// matched and s the start of the text not yet copied; replacements go to the result only and are
// never searched again.
SString SString::ReplaceByTable(const STextPair* pPairs, int nCount) const {
    SString result;
    if (m_pData == nullptr) {
        return result;
    }
    result.Resize(0);
    uint32_t p = 0;
    uint32_t s = 0;
    while (p < m_nLength) {
        int lo = 0;
        int hi = nCount - 1;
        const STextPair* pFound = nullptr;
        uint32_t nKey = 0;
        // Looks for a key that is a prefix of the text at p. The first key probed that matches
        // wins, not the longest: with keys "a" and "ab" and the text "ab", mid is 0 and "a" is
        // taken.
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            const char16_t* pKey = pPairs[mid].m_pszKey != nullptr ? pPairs[mid].m_pszKey : u"";
            // Units past the end compare with the terminator.
            uint32_t k = 0;
            int nOrder = 0;
            for (; pKey[k] != 0; ++k) {
                char16_t t = p + k < m_nLength ? m_pData[p + k] : 0;
                if (pKey[k] != t) {
                    nOrder = pKey[k] > t ? 1 : -1;
                    break;
                }
            }
            if (nOrder == 0) {
                pFound = &pPairs[mid];
                nKey = k;
                break;
            }
            // A key greater than the text sends the search to the lower half, which is why an
            // unsorted table would miss matches.
            if (nOrder > 0) {
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        }
        if (pFound == nullptr) {
            ++p;
            continue;
        }
        // The pending run is copied, then the replacement; a null replacement just deletes the
        // key. With "ab" to "Q", the text "xaby" adds "x" and "Q" at p = 1, sets p and s to 3, and
        // the last append brings "y".
        result.AppendText(m_pData + s, static_cast<int>(p - s));
        result.AppendText(pFound->m_pszText);
        p += nKey;
        s = p;
        if (nKey == 0) {
            // An empty key matches everywhere: the unit stays and the scan
            // moves on.
            ++p;
        }
    }
    result.AppendText(m_pData + s, static_cast<int>(m_nLength - s));
    return result;
}

// ---------------------------------------------------------------------------
// numbers

int64_t SString::ParseInteger(int nRadix, bool bAllowSign, bool* pError) const {
    // The smallest 64-bit value is the result when no digit is found, and negating it leaves it
    // unchanged. bFirst makes the first digit replace it instead of being added to it.
    uint64_t nValue = 0x8000000000000000ULL;
    bool bError = true;
    bool bNegative = false;
    bool bSigns = bAllowSign;
    bool bFirst = true;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        char16_t wch = m_pData[i];
        int nDigit = -1;
        if (wch >= u'0' && wch <= u'9') {
            nDigit = wch - u'0';
        } else if (wch >= u'A' && wch <= u'F') {
            nDigit = wch - u'A' + 10;
        } else if (wch >= u'a' && wch <= u'f') {
            nDigit = wch - u'a' + 10;
        }
        if (nDigit >= 0) {
            // Digits read so far still count: "129" in radix 8 returns 10 and reports an error.
            // Letters are recognised up to F only.
            if (nDigit >= nRadix) {
                bError = true;
                break;
            }
            // Unsigned arithmetic wraps instead of being undefined, and no error is raised for it:
            // sixteen F digits in radix 16 return -1.
            nValue = bFirst
                         ? static_cast<uint64_t>(nDigit)
                         : nValue * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(nDigit);
            bFirst = false;
            bError = false;
            bSigns = false;
        } else if (bSigns && (wch == u'-' || wch == u'+')) {
            bNegative = wch == u'-';
            bSigns = false;
        } else if (wch <= 0x20) {
            // Blanks and control units are skipped anywhere, even between digits, so "1 000" reads
            // as 1000.
            continue;
        } else {
            bError = true;
            break;
        }
    }
    if (bNegative) {
        // Negating while unsigned lets the magnitude 2^63 become the smallest 64-bit value without
        // overflow.
        nValue = 0 - nValue;
    }
    if (pError != nullptr) {
        *pError = bError || m_nLength == 0;
    }
    return static_cast<int64_t>(nValue);
}

double SString::ParseReal(bool* pError) const {
    // The digits go to a collector that rounds them correctly at the end.
    SDecimalReal digits;
    int64_t nExponent = 0;
    bool bNegative = false;
    int nExpSign = 1;
    bool bError = true;
    bool bSigns = true;
    bool bFraction = false;
    bool bExponent = false;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        char16_t wch = m_pData[i];
        if (wch >= u'0' && wch <= u'9') {
            int d = wch - u'0';
            // bExponent is tested first because bFraction stays set once a point was seen.
            // "2.5e-3" passes 2 as an integer digit and 5 as a fraction digit, then sets an
            // exponent of -3.
            if (bExponent) {
                // Far beyond any double's range; kept from overflowing.
                if (nExponent < 100000) {
                    // The test allows one more digit below 100000, so the exponent never exceeds
                    // 999999.
                    nExponent = nExponent * 10 + d;
                }
            } else if (bFraction) {
                digits.FractionDigit(d);
            } else {
                digits.IntegerDigit(d);
            }
            bError = false;
            bSigns = false;
        } else if (wch == u'.' && !bFraction && !bExponent) {
            bFraction = true;
        } else if (bSigns && (wch == u'-' || wch == u'+')) {
            int nSign = wch == u'-' ? -1 : 1;
            if (bExponent) {
                nExpSign = nSign;
            } else {
                bNegative = nSign < 0;
            }
            bSigns = false;
        } else if ((wch == u'e' || wch == u'E') && !bExponent) {
            bExponent = true;
            // The exponent may have its own sign, so signs are allowed again until its first
            // digit.
            bSigns = true;
        } else if (wch <= 0x20) {
            continue;
        } else {
            bError = true;
            break;
        }
    }
    if (bExponent) {
        digits.SetExponent(nExpSign * nExponent);
    }
    // The value is taken even after an error: "12x" yields what the digits 1 and 2 gave, with the
    // error flag set.
    const double rValue = digits.Value(bNegative);
    if (pError != nullptr) {
        *pError = bError || m_nLength == 0;
    }
    return rValue;
}

namespace {

// Digits of a magnitude written downwards so that the highest ends up first,
// the last just before pEnd; returns the first. The radix is a constant in
// the common cases so that the division becomes a multiplication; decimal
// numbers take two digits a step.
template <uint32_t kRadix>
char16_t* DigitsDown(uint64_t nMagnitude, char16_t* pEnd) {
    // The test comes last so that a magnitude of 0 still produces one digit.
    do {
        const uint32_t d = static_cast<uint32_t>(nMagnitude % kRadix);
        nMagnitude /= kRadix;
        *--pEnd = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    } while (nMagnitude != 0);
    return pEnd;
}

char16_t* DecimalDigitsDown(uint64_t nMagnitude, char16_t* pEnd) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (nMagnitude > 0xFFFFFFFFu) {
        // The remainder below 100, doubled, indexes its two characters: 34 gives index 68, where
        // "34" starts. The units digit is stored first because writing runs downwards.
        const uint32_t d = static_cast<uint32_t>(nMagnitude % 100) * 2;
        nMagnitude /= 100;
        *--pEnd = static_cast<char16_t>(kPairs[d + 1]);
        *--pEnd = static_cast<char16_t>(kPairs[d]);
    }
    // The rest in 32-bit arithmetic.
    uint32_t n = static_cast<uint32_t>(nMagnitude);
    while (n >= 100) {
        const uint32_t d = (n % 100) * 2;
        n /= 100;
        *--pEnd = static_cast<char16_t>(kPairs[d + 1]);
        *--pEnd = static_cast<char16_t>(kPairs[d]);
    }
    // Splitting off the last step avoids a leading zero: 12345 writes 45, then 23, then a lone 1.
    // Zero also lands in the one-digit branch.
    if (n >= 10) {
        const uint32_t d = n * 2;
        *--pEnd = static_cast<char16_t>(kPairs[d + 1]);
        *--pEnd = static_cast<char16_t>(kPairs[d]);
    } else {
        *--pEnd = static_cast<char16_t>(u'0' + n);
    }
    return pEnd;
}

char16_t* DigitsDown(uint64_t nMagnitude, uint32_t nRadix, char16_t* pEnd) {
    switch (nRadix) {
        case 10:
            return DecimalDigitsDown(nMagnitude, pEnd);
        case 8:
            return DigitsDown<8>(nMagnitude, pEnd);
        case 16:
            return DigitsDown<16>(nMagnitude, pEnd);
        default:
            break;
    }
    do {
        const uint32_t d = static_cast<uint32_t>(nMagnitude % nRadix);
        nMagnitude /= nRadix;
        *--pEnd = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    } while (nMagnitude != 0);
    return pEnd;
}

}  // namespace

// Writes no terminator and checks no space: pOut needs room for nWidth units, or for 65 without a
// width (a sign and 64 binary digits). Returns the number of units written.
uint32_t SString::FormatIntegerUnits(char16_t* pOut, int64_t nValue, int nWidth, int nRadix) {
    if (nRadix < 2 || nRadix > 36) {
        nRadix = 10;
    }
    uint32_t n = 0;
    uint64_t nMagnitude = static_cast<uint64_t>(nValue);
    int nDigits = nWidth;
    if (nValue < 0) {
        pOut[n++] = u'-';
        // Unsigned negation gives the right magnitude even for the smallest 64-bit value.
        nMagnitude = 0 - nMagnitude;
        // The minus sign takes one place of the width, so -5 with width 4 gives "-005". With width
        // 1 only the sign is left.
        --nDigits;
    }
    char16_t digits[72];
    char16_t* const pEnd = digits + 72;
    if (nWidth > 0) {
        // Exactly that many digits, zero-padded or cut to the lowest ones.
        if (nDigits <= 0) {
            return n;
        }
        const char16_t* pFirst = DigitsDown(nMagnitude, static_cast<uint32_t>(nRadix), pEnd);
        const uint32_t nCount = static_cast<uint32_t>(pEnd - pFirst);
        const uint32_t nField = static_cast<uint32_t>(nDigits);
        char16_t* pField = pOut + n;
        uint32_t k = 0;
        for (; k + nCount < nField; ++k) {
            pField[k] = u'0';
        }
        // Takes the lowest nField - k digits. For 1234 in width 2, k is 0 and copying starts two
        // before the end, giving "34"; for 7 in width 3, two zeros come first and k is 2.
        for (const char16_t* p = pEnd - (nField - k); k < nField; ++k) {
            pField[k] = *p++;
        }
        n += nField;
    } else {
        const char16_t* pFirst = DigitsDown(nMagnitude, static_cast<uint32_t>(nRadix), pEnd);
        while (pFirst != pEnd) {
            pOut[n++] = *pFirst++;
        }
    }
    return n;
}

void SString::SetInteger(int64_t nValue, int nWidth, int nRadix) {
    // Capacity at least max(72, width + 1) units.
    Grow(nWidth > 71 ? static_cast<uint32_t>(nWidth) : 71);
    Terminate(FormatIntegerUnits(m_pData, nValue, nWidth, nRadix));
}

uint32_t SString::FormatHexUnits(char16_t* pOut, uint64_t nValue, int nWidth) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    // Without a width, one digit is counted for each group of four bits and at least one for zero.
    // With a width the number is padded or cut at the top: 0x1AB gives "01AB" in 4 and "AB" in 2.
    uint32_t n;
    if (nWidth > 0) {
        n = static_cast<uint32_t>(nWidth);
    } else {
        n = 1;
        for (uint64_t v = nValue >> 4; v != 0; v >>= 4) {
            ++n;
        }
    }
    for (uint32_t i = n; i > 0; --i) {
        pOut[i - 1] = kDigits[nValue & 15];
        nValue >>= 4;
    }
    return n;
}

void SString::SetHex(uint64_t nValue, int nWidth) {
    Grow(nWidth >= 32 ? static_cast<uint32_t>(nWidth) : 39);
    Terminate(FormatHexUnits(m_pData, nValue, nWidth));
}

// Squares x for each bit of the exponent and multiplies in those whose bit is set: n = 10 uses x^2
// and x^8. A negative n takes the reciprocal at the end, and n = 0 gives 1 for any x.
double vslPowInteger(double x, int n) {
    uint32_t nBits = n < 0 ? 0U - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    double rResult = 1.0;
    double rPower = x;
    while (nBits != 0) {
        if (nBits & 1) {
            rResult *= rPower;
        }
        rPower *= rPower;
        nBits >>= 1;
    }
    return n < 0 ? 1.0 / rResult : rResult;
}

namespace {

// The integer part of a real, truncated toward zero, as the processor's
// conversion gives it: values that do not fit (and not-a-number) give the
// smallest 64-bit value.
int64_t TruncateToInt64(double r) {
    // Written as a negated range test because comparisons with not-a-number are false. Converting
    // a value out of range would be undefined behaviour in C++.
    if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(r);
}

}  // namespace

// A positive nDigits gives exactly that many fraction digits. Otherwise up to nine are shown
// without trailing zeros, and very large or small values get an exponent with up to twelve. The
// point is written either way, so 3 becomes "3.".
void SString::SetReal(double rValue, int nDigits) {
    // 10 to the 18th is the largest scale a 64-bit integer holds; longer
    // fraction requests get their remaining digits as zeros.
    constexpr int kMaxScaleDigits = 18;
    int nPadding = 0;
    if (nDigits > kMaxScaleDigits) {
        nPadding = nDigits - kMaxScaleDigits;
        nDigits = kMaxScaleDigits;
    }
    // 39 units hold a sign, 19 integer digits, the point and 18 fraction digits; only the padding
    // needs more.
    Grow(39 + static_cast<uint32_t>(nPadding));
    uint32_t n = 0;
    if (rValue < 0) {
        m_pData[n++] = u'-';
        rValue = -rValue;
    }
    bool bGiven = nDigits > 0;
    int nUsed = nDigits;
    bool bExponent = false;
    int nExp = 0;
    if (!bGiven) {
        nUsed = 9;
        // Values well inside [10^-4, 10^10) have a decimal exponent from -4
        // to 9 whatever the logarithm's last bit: no logarithm for them.
        const bool bPlain = rValue >= 1.001e-4 && rValue < 9.99e9;
        if (!bPlain && rValue != 0 && std::isfinite(rValue)) {
            double e = std::floor(std::log10(rValue));
            if (e > 9 || e < -4) {
                nExp = static_cast<int>(e);
                // Scales the value to one integer digit: 1.5e12 has e = 12, becomes 1.5 and prints
                // as "1.5E+12".
                rValue *= vslPowInteger(10.0, -nExp);
                nUsed = 12;
                bExponent = true;
            }
        }
    }
    int64_t s = 1;
    for (int i = 0; i < nUsed; ++i) {
        s *= 10;
    }
    if (!bGiven && std::isfinite(rValue)) {
        // A value below 10^10 with nine fraction digits may not fit 64
        // bits: it gets fewer fraction digits rather than "0.0".
        while (nUsed > 0 && rValue * static_cast<double>(s) + 0.5 >= 0x1p63) {
            --nUsed;
            s /= 10;
        }
    }
    int64_t i = TruncateToInt64(rValue * static_cast<double>(s) + 0.5);
    int64_t nInteger = i / s;
    // A negative quotient can only come from a product that did not fit, as the sign was removed
    // earlier. Infinities and not-a-number end here, and so does a value too large for the
    // requested digits, such as 10 with 18 of them.
    if (nInteger < 0) {
        m_pData[n++] = u'0';
        m_pData[n++] = u'.';
        m_pData[n++] = u'0';
        Terminate(n);
        return;
    }
    // The integer part is the value's own (value x s is rounded to a double
    // and may land past it); a fraction that rounds up to a whole one
    // carries into it instead of making a digit past 9.
    const double rWhole = std::floor(rValue);
    nInteger = static_cast<int64_t>(rWhole);
    int64_t f = TruncateToInt64((rValue - rWhole) * static_cast<double>(s) + 0.5);
    // 1.999 with two digits gives f = 100 at s = 100, so the integer part becomes 2, f becomes 0
    // and the text is "2.00".
    if (f >= s) {
        nInteger += f / s;
        f %= s;
    }
    char16_t digits[24];
    int nCount = 0;
    uint64_t v = static_cast<uint64_t>(nInteger);
    do {
        digits[nCount++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v != 0);
    // This brings nCount back to 0, which lets the exponent below reuse the same array.
    while (nCount > 0) {
        m_pData[n++] = digits[--nCount];
    }
    m_pData[n++] = u'.';
    // f (below s) as nUsed digits, the last first, by constant divisions;
    // without a digit count the trailing zeros are left out (none at all
    // for a fraction of 0).
    auto nFraction = static_cast<uint64_t>(f);
    if (!bGiven && nFraction == 0) {
        nUsed = 0;
    }
    // Filling a fixed number of places from the right keeps the zeros in front: f = 5 with three
    // digits gives "005".
    for (int k = nUsed - 1; k >= 0; --k) {
        m_pData[n + static_cast<uint32_t>(k)] = static_cast<char16_t>(u'0' + nFraction % 10);
        nFraction /= 10;
    }
    int nShown = nUsed;
    if (!bGiven) {
        while (nShown > 0 && m_pData[n + static_cast<uint32_t>(nShown) - 1] == u'0') {
            --nShown;
        }
    }
    n += static_cast<uint32_t>(nShown);
    for (int k = 0; k < nPadding; ++k) {
        m_pData[n++] = u'0';
    }
    if (bExponent) {
        m_pData[n++] = u'E';
        m_pData[n++] = nExp < 0 ? u'-' : u'+';
        uint32_t e = nExp < 0 ? 0U - static_cast<uint32_t>(nExp) : static_cast<uint32_t>(nExp);
        do {
            digits[nCount++] = static_cast<char16_t>(u'0' + e % 10);
            e /= 10;
        } while (e != 0);
        while (nCount > 0) {
            m_pData[n++] = digits[--nCount];
        }
    }
    // Until this call the length and terminator are still those of the earlier text, so each way
    // out of this method has to pass through Terminate.
    Terminate(n);
}

// ---------------------------------------------------------------------------
// narrow text

uint8_t* SString::ToAnsi(SArray<uint8_t>& bytes) const {
    if (m_pData == nullptr) {
        bytes.FreeStorage();
        return nullptr;
    }
    uint32_t nBytes = WideToAnsi(m_pData, m_nLength, nullptr, 0);
    // One byte more than the count is reserved for the zero written below, which the array's count
    // leaves out.
    bytes.Reserve(nBytes + 1);
    bytes.SetCount(0);
    bytes.SetCount(nBytes);
    uint8_t* pBytes = bytes.GetData();
    WideToAnsi(m_pData, m_nLength, reinterpret_cast<char*>(pBytes), nBytes);
    pBytes[nBytes] = 0;
    return pBytes;
}

SArray<uint8_t> SString::GetAnsiString() const {
    SArray<uint8_t> bytes;
    if (m_pData != nullptr) {
        ToAnsi(bytes);
        // The zero that ToAnsi placed after the text is now counted, so the returned array
        // includes its terminator. A null string gives an empty array.
        bytes.SetCount(bytes.GetLength() + 1);
    }
    return bytes;
}

// Turns each doubled quote into one, in place: a""b becomes a"b. Single quotes are kept, including
// those around a field, and the result is 0 in every case.
int SString::DecodeCSVQuotes() {
    uint32_t nOut = 0;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        // nOut never runs ahead of i, so writing cannot overwrite a unit that is still to be read.
        m_pData[nOut++] = m_pData[i];
        if (m_pData[i] == u'"' && i + 1 < m_nLength && m_pData[i + 1] == u'"') {
            ++i;
        }
    }
    if (m_pData != nullptr) {
        Terminate(nOut);
    }
    return 0;
}

}  // namespace SSystem
