/*
 * Implements the narrow and UTF-16 strings over one shared template, with conversion between the
 * two, number formatting and parsing, searching and comparison. A string is a pointer, a length
 * and a capacity, and capacity 0 means that the pointer is null or borrowed. Methods that write
 * therefore first get an owned buffer from SetCapacity, directly or through ResizeFor and GrowFor.
 * A failure there leaves the pointer null, so it has to be ruled out before characters are stored.
 * Once the buffer is sized, the characters are copied or built in it, and length and terminating
 * zero are set to match.
 */
#include "common/base/vsl_string.h"

#include <cstdint>
#include <cstring>
#include <functional>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_heap.h"
#include "common/kernels/vsl_processor.h"

VSL_IMPLEMENT_DYNAMIC(EString, "EString", VSLObject)
VSL_IMPLEMENT_DYNAMIC(EWideString, "EWideString", VSLObject)

namespace {

// Character value for ordinal comparison: narrow text compares signed bytes,
// wide text unsigned units.
inline int OrdinalValue(char ch) {
    // Bytes from 0x80 up become negative: 0xC3 counts as -61, so in Compare it sorts below every
    // ASCII character and below the end of a text.
    return static_cast<signed char>(ch);
}
inline int OrdinalValue(char16_t ch) {
    return static_cast<int>(ch);
}

// Only a to z change, so bytes of multi-byte UTF-8 characters and non-ASCII UTF-16 units pass
// through and must match exactly. Folding goes to upper case, which puts letters before '_': 'a'
// becomes 65, while '_' stays 95.
inline unsigned FoldAscii(unsigned ch) {
    return (ch >= 'a' && ch <= 'z') ? ch - ('a' - 'A') : ch;
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// ---------------------------------------------------------------------------
// EGenString

template <class TChar, class TDerived>
EGenString<TChar, TDerived>::~EGenString() {
    ReleaseBuffer();
}

// The members start out null and zero through their initializers in the class, so the release
// inside MoveFrom finds nothing to free here.
template <class TChar, class TDerived>
EGenString<TChar, TDerived>::EGenString(EGenString&& other) noexcept : VSLObject() {
    MoveFrom(other);
}

// One static zero character per character type, shared by all strings without a buffer. GetText
// hands it out as const; it must never be written to.
template <class TChar, class TDerived>
const TChar* EGenString<TChar, TDerived>::EmptyText() {
    static const TChar kEmpty[1] = {0};
    return kEmpty;
}

// Needs a non-null, zero-terminated text, so callers test for null first. The terminator is not
// counted.
template <class TChar, class TDerived>
uint32_t EGenString<TChar, TDerived>::TextLength(const TChar* pszText) {
    const TChar* p = pszText;
    while (*p != 0) {
        ++p;
    }
    return static_cast<uint32_t>(p - pszText);
}

// The capacity doubles as the ownership mark: with capacity 0 the pointer is borrowed or null and
// is only forgotten, not freed. Clearing all three members makes a second call harmless.
template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::ReleaseBuffer() {
    if (m_nCapacity != 0 && m_pText != nullptr) {
        vslHeapFree(nullptr, m_pText, 0);
    }
    m_pText = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::MoveFrom(EGenString& other) noexcept {
    // Without this test a move onto itself would free the very buffer that is about to be taken
    // over.
    if (&other == this) {
        return;
    }
    ReleaseBuffer();
    m_pText = other.m_pText;
    m_nLength = other.m_nLength;
    m_nCapacity = other.m_nCapacity;
    other.m_pText = nullptr;
    other.m_nLength = 0;
    other.m_nCapacity = 0;
}

// Tells whether a pointer lies in the owned buffer, the last slot at index capacity included. A
// borrowed text gives false, since resizing does not free or move it.
template <class TChar, class TDerived>
bool EGenString<TChar, TDerived>::IsInBuffer(const TChar* p) const {
    if (m_nCapacity == 0 || m_pText == nullptr || p == nullptr) {
        return false;
    }
    // std::less_equal gives a total order even for pointers into unrelated blocks, where the
    // built-in <= promises none.
    const std::less_equal<const TChar*> lessEqual;
    return lessEqual(m_pText, p) && lessEqual(p, m_pText + m_nCapacity);
}

// Owned buffers are reallocated with their content, while a borrowed or absent text gets a fresh
// block and a copy. A size above kMaxCapacity skips the heap call and ends like a heap failure,
// which ResizeFor and AssignString use on purpose to drop the string.
template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::SetCapacity(uint32_t nCapacity) {
    if (nCapacity == 0) {
        nCapacity = 1;
    }
    // The extra character is the terminator's room, which the capacity leaves out. Widening to
    // size_t before the addition keeps it from wrapping at 32 bits.
    const size_t nBytes = (static_cast<size_t>(nCapacity) + 1) * sizeof(TChar);
    TChar* pNew = nullptr;
    if (m_pText != nullptr && m_nCapacity != 0) {
        // An owned buffer: its content is kept up to the new size.
        if (nCapacity <= kMaxCapacity) {
            pNew = static_cast<TChar*>(vslHeapReallocate(nullptr, m_pText, nBytes, 0));
        }
        // Covers both a reallocation that returned null and a size over the limit for which none
        // was tried. The old block still belongs to the string in both cases and would leak if the
        // members were just cleared.
        if (pNew == nullptr) {
            vslHeapFree(nullptr, m_pText, 0);
        }
    } else {
        if (nCapacity <= kMaxCapacity) {
            pNew = static_cast<TChar*>(vslHeapAllocate(nullptr, nBytes, 0));
        }
        if (pNew != nullptr) {
            // No buffer yet, or a borrowed text that is copied now.
            const uint32_t nKeep =
                m_pText == nullptr ? 0 : (m_nLength < nCapacity ? m_nLength : nCapacity);
            if (nKeep != 0) {
                vslMoveMemory(pNew, m_pText, nKeep * sizeof(TChar));
            }
            // The new block holds arbitrary data, so the terminator is set even when nothing was
            // copied.
            pNew[nKeep] = 0;
            m_nLength = nKeep;
        }
    }
    if (pNew == nullptr) {
        m_pText = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
        return;
    }
    m_pText = pNew;
    m_nCapacity = nCapacity;
    // Reached only after an owned buffer shrank, since the other branch has already clipped the
    // length. Cutting a 10-character text to capacity 4 leaves length 4 and the zero at index 4,
    // the last slot.
    if (m_nLength > nCapacity) {
        m_nLength = nCapacity;
        m_pText[m_nLength] = 0;
    }
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::FreeBuffer() {
    ReleaseBuffer();
}

// Works in 64 bits so that the growth figure cannot wrap: 10 characters give capacity 16, and
// 0x60000000 gives 0x90000001, which is cut to kMaxCapacity. It can also shrink: assigning "abc"
// to a string of capacity 100 leaves capacity 5.
template <class TChar, class TDerived>
bool EGenString<TChar, TDerived>::ResizeFor(uint64_t nLength) {
    if (nLength > kMaxCapacity) {
        SetCapacity(UINT32_MAX);  // fails: the string ends empty
        return false;
    }
    uint64_t nCapacity = nLength + nLength / 2 + 1;
    if (nCapacity > kMaxCapacity) {
        nCapacity = kMaxCapacity;
    }
    SetCapacity(static_cast<uint32_t>(nCapacity));
    return m_pText != nullptr;
}

// With capacity 16 a length of 15 still fits and 16 makes it grow to 25. Capacity 0 goes to
// ResizeFor whatever the length, which is how a borrowed text gets copied before an append.
template <class TChar, class TDerived>
bool EGenString<TChar, TDerived>::GrowFor(uint64_t nLength) {
    if (m_nCapacity != 0 && nLength < m_nCapacity) {
        return true;
    }
    return ResizeFor(nLength);
}

// A borrowed text is copied, cut to nCapacity characters, before the pointer is given out. The
// length is not changed to match what the caller writes; SetLength does that afterwards.
template <class TChar, class TDerived>
TChar* EGenString<TChar, TDerived>::GetBuffer(uint32_t nCapacity) {
    if (m_nCapacity == 0 || m_nCapacity < nCapacity) {
        SetCapacity(nCapacity);
    }
    return m_pText;
}

// ReleaseBuffer has set the capacity to 0, and it must stay so: that is what keeps the borrowed
// pointer from being freed or written in spite of the const_cast.
template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::AttachText(const TChar* pText, uint32_t nLength) {
    ReleaseBuffer();
    if (pText != nullptr) {
        m_pText = const_cast<TChar*>(pText);
        m_nLength = nLength;
    }
}

// A borrowed text must not be written, so it cannot be emptied by storing a zero; dropping the
// pointer does it instead.
template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::Empty() {
    if (m_nCapacity != 0) {
        m_nLength = 0;
        m_pText[0] = 0;
    } else {
        ReleaseBuffer();
    }
}

// Used by the copy constructors. A borrowed source yields an owned copy, so the new string does
// not depend on the lifetime of the borrowed text. A source with a buffer but no characters still
// gives a buffer, of capacity 1.
template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::CopyFrom(const EGenString& other) {
    if (other.m_pText == nullptr) {
        return;
    }
    SetCapacity(other.m_nLength);
    if (m_pText == nullptr) {
        return;
    }
    if (other.m_nLength != 0) {
        vslMoveMemory(m_pText, other.m_pText, other.m_nLength * sizeof(TChar));
    }
    m_nLength = other.m_nLength;
    m_pText[m_nLength] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::InitFromBuffer(const TChar* pChars, int nLength) {
    if (pChars == nullptr) {
        return;
    }
    const uint32_t n = nLength < 0 ? TextLength(pChars) : static_cast<uint32_t>(nLength);
    if (n == 0 || !ResizeFor(n)) {
        return;
    }
    vslMoveMemory(m_pText, pChars, n * sizeof(TChar));
    m_nLength = n;
    m_pText[n] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::InitFromText(const TChar* pszText) {
    if (pszText == nullptr) {
        return;
    }
    const uint32_t n = TextLength(pszText);
    if (!ResizeFor(n)) {
        return;
    }
    vslMoveMemory(m_pText, pszText, n * sizeof(TChar));
    m_nLength = n;
    m_pText[n] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::Assign(const TChar* pszText) {
    if (pszText == m_pText && pszText != nullptr) {
        return;
    }
    if (pszText == nullptr) {
        // Only a string with text gives up its buffer here; one that is already empty keeps what
        // it has.
        if (m_nLength != 0) {
            FreeBuffer();
        }
        return;
    }
    const uint32_t n = TextLength(pszText);
    if (IsInBuffer(pszText)) {
        // A text inside this string's own buffer: bring it to the front
        // before the buffer is resized.
        vslMoveMemory(m_pText, pszText, (static_cast<size_t>(n) + 1) * sizeof(TChar));
        m_nLength = n;
        // The result needs no test: the new capacity is at least n + 1, so text and terminator
        // survive, and a failure has already left the string empty.
        ResizeFor(n);
        return;
    }
    if (!ResizeFor(n)) {
        return;
    }
    vslMoveMemory(m_pText, pszText, n * sizeof(TChar));
    m_nLength = n;
    m_pText[n] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::AssignString(const TDerived& strOther) {
    const EGenString& other = strOther;
    if (&other == this) {
        return;
    }
    const uint32_t n = other.m_nLength;
    if (n == 0 && m_nCapacity != 0) {
        m_nLength = 0;
        m_pText[0] = 0;
        return;
    }
    // The other string may be one attached to a part of this buffer. Its characters are moved to
    // the front before SetCapacity, because the reallocation may move or cut the memory they are
    // read from.
    if (n != 0 && IsInBuffer(other.m_pText)) {
        vslMoveMemory(m_pText, other.m_pText, n * sizeof(TChar));
        m_nLength = n;
        m_pText[n] = 0;
        SetCapacity(n + 1);
        return;
    }
    // The sum is formed in 64 bits, as n + 1 could wrap to 0 in 32 bits and pass the test.
    if (static_cast<uint64_t>(n) + 1 > kMaxCapacity) {
        SetCapacity(UINT32_MAX);
        return;
    }
    SetCapacity(n + 1);
    if (m_pText == nullptr) {
        return;
    }
    if (n != 0) {
        vslMoveMemory(m_pText, other.m_pText, n * sizeof(TChar));
    }
    m_nLength = n;
    m_pText[n] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::AppendBuffer(const TChar* pChars, uint32_t nCount) {
    if (pChars == nullptr || nCount == 0) {
        return;
    }
    // A string may append a piece of itself. The offset is taken before GrowFor, which may move
    // the buffer and leave pChars pointing at the old block; the pointer is then rebuilt from it.
    const bool bInside = IsInBuffer(pChars);
    const size_t nOffset = bInside ? static_cast<size_t>(pChars - m_pText) : 0;
    if (!GrowFor(static_cast<uint64_t>(m_nLength) + nCount)) {
        return;
    }
    if (bInside) {
        pChars = m_pText + nOffset;
    }
    // The source ends at or before the old end, where the copy begins: the
    // two never overlap, and most appends are a few characters, for which
    // the compiler's copy beats a call into the block mover.
    std::memcpy(m_pText + m_nLength, pChars, nCount * sizeof(TChar));
    m_nLength += nCount;
    m_pText[m_nLength] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::Append(const TDerived& strOther) {
    const EGenString& other = strOther;
    AppendBuffer(other.m_pText, other.m_nLength);
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::Append(const TChar* pszText) {
    if (pszText != nullptr) {
        AppendBuffer(pszText, TextLength(pszText));
    }
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::AppendChar(TChar ch) {
    if (!GrowFor(static_cast<uint64_t>(m_nLength) + 1)) {
        return;
    }
    m_pText[m_nLength++] = ch;
    m_pText[m_nLength] = 0;
}

template <class TChar, class TDerived>
void EGenString<TChar, TDerived>::SetLength(int nLength) {
    if (nLength < 0) {
        // Measure the text in an owned buffer.
        if (m_nCapacity == 0) {
            return;
        }
        for (uint32_t i = 0; i < m_nCapacity; ++i) {
            if (m_pText[i] == 0) {
                m_nLength = i;
                return;
            }
        }
        m_nLength = m_nCapacity - 1;
        m_pText[m_nLength] = 0;
        return;
    }
    const uint32_t n = static_cast<uint32_t>(nLength);
    // Capacity 0 is included so that a borrowed text is copied before the terminator is stored. A
    // length within an owned buffer clears nothing: the characters gained are those already there,
    // as needed after writing through GetBuffer.
    if (m_nCapacity == 0 || n > m_nCapacity) {
        // Characters the old buffer held (an owned buffer: all of it, as the
        // caller may have written there); the rest of the new room is zeroed.
        const uint32_t nKept = m_nCapacity != 0 ? m_nCapacity + 1 : m_nLength;
        SetCapacity(n);
        if (m_pText == nullptr) {
            return;
        }
        // With an owned capacity of 4 and a new length of 10, slots 0 to 4 are kept, 5 to 9 are
        // zeroed here and slot 10 gets the terminator below.
        if (n > nKept) {
            vslFillMemory(m_pText + nKept, 0, (n - nKept) * sizeof(TChar));
        }
    }
    m_nLength = n;
    m_pText[n] = 0;
}

template <class TChar, class TDerived>
TDerived EGenString<TChar, TDerived>::Concatenate(const TDerived& strOther) const {
    const EGenString& other = strOther;
    TDerived result;
    if (m_pText == nullptr && other.m_pText == nullptr) {
        return result;
    }
    // Reserves the whole length at once, so that the two appends below need not reallocate. It
    // also gives an owned empty buffer when both parts are empty but at least one has a text
    // pointer.
    if (!result.GrowFor(static_cast<uint64_t>(m_nLength) + other.m_nLength)) {
        return result;
    }
    result.AppendBuffer(m_pText, m_nLength);
    result.AppendBuffer(other.m_pText, other.m_nLength);
    return result;
}

template <class TChar, class TDerived>
TDerived EGenString<TChar, TDerived>::Concatenate(const TChar* pszText) const {
    TDerived result;
    const uint32_t n = pszText != nullptr ? TextLength(pszText) : 0;
    if (m_pText == nullptr && pszText == nullptr) {
        return result;
    }
    if (!result.GrowFor(static_cast<uint64_t>(m_nLength) + n)) {
        return result;
    }
    result.AppendBuffer(m_pText, m_nLength);
    result.AppendBuffer(pszText, n);
    return result;
}

template <class TChar, class TDerived>
TDerived EGenString<TChar, TDerived>::ConcatenateText(const TChar* pszText, const TDerived& str) {
    const EGenString& other = str;
    TDerived result;
    const uint32_t n = pszText != nullptr ? TextLength(pszText) : 0;
    if (pszText == nullptr && other.m_pText == nullptr) {
        return result;
    }
    if (!result.GrowFor(static_cast<uint64_t>(n) + other.m_nLength)) {
        return result;
    }
    result.AppendBuffer(pszText, n);
    result.AppendBuffer(other.m_pText, other.m_nLength);
    return result;
}

// The rest after nStart bounds the count: on "abcdef", start 4 and count 10 leave a rest of 2 and
// give "ef". A start at or past the end, or a count of 0, gives a string without buffer.
template <class TChar, class TDerived>
TDerived EGenString<TChar, TDerived>::Middle(int nStart, int nCount) const {
    TDerived result;
    if (m_pText == nullptr || nStart < 0 || static_cast<uint32_t>(nStart) >= m_nLength) {
        return result;
    }
    const uint32_t nRest = m_nLength - static_cast<uint32_t>(nStart);
    const uint32_t n = (nCount < 0 || static_cast<uint32_t>(nCount) > nRest)
                           ? nRest
                           : static_cast<uint32_t>(nCount);
    result.InitFromBuffer(m_pText + nStart, static_cast<int>(n));
    return result;
}

template <class TChar, class TDerived>
TDerived EGenString<TChar, TDerived>::Left(int nCount) const {
    TDerived result;
    if (m_pText == nullptr || nCount <= 0) {
        return result;
    }
    const uint32_t n =
        static_cast<uint32_t>(nCount) < m_nLength ? static_cast<uint32_t>(nCount) : m_nLength;
    result.InitFromBuffer(m_pText, static_cast<int>(n));
    return result;
}

template <class TChar, class TDerived>
int EGenString<TChar, TDerived>::Compare(const TChar* pszText) const {
    // Handled first because an empty string may have a null pointer, which the code below would
    // read.
    if (m_nLength == 0) {
        return (pszText == nullptr || pszText[0] == 0) ? 0 : -OrdinalValue(pszText[0]);
    }
    if (pszText == nullptr) {
        return OrdinalValue(m_pText[0]);
    }
    // The text is not read past its terminator: at its zero, either the characters differ and the
    // method returns, or both are zero and the inner loop looks only at this string.
    for (uint32_t i = 0; i < m_nLength; ++i) {
        const TChar b = pszText[i];
        if (m_pText[i] != b) {
            return OrdinalValue(m_pText[i]) - OrdinalValue(b);
        }
        if (b == 0) {
            // The text ends at a zero that this string also holds: the rest of
            // this string compares against nothing.
            for (++i; i < m_nLength; ++i) {
                if (m_pText[i] != 0) {
                    return OrdinalValue(m_pText[i]);
                }
            }
            return 0;
        }
    }
    // The whole string matched, so the next character of the text decides: "ab" against "abc"
    // gives -99, and the terminator gives 0 for equal texts.
    return -OrdinalValue(pszText[m_nLength]);
}

// The header declares these two instantiations extern, and the member bodies are in this source,
// so other sources link to the code produced here.
template class EGenString<char, EString>;
template class EGenString<char16_t, EWideString>;

// ---------------------------------------------------------------------------
// EString

EString::EString(const char16_t* pwszText, int nLength) {
    if (pwszText == nullptr) {
        return;
    }
    // The first call has no output buffer and only measures; the second converts into a buffer of
    // the right size.
    const int nCount = vslUnicodeToUTF8(pwszText, nLength, nullptr, 0);
    // For a zero-terminated source the count takes in the terminator, which the string's length
    // must not.
    const uint32_t n = static_cast<uint32_t>(nLength == -1 && nCount > 0 ? nCount - 1 : nCount);
    if (!ResizeFor(n)) {
        return;
    }
    // The capacity given as the limit is at least n + 1, so a converted terminator fits too.
    vslUnicodeToUTF8(pwszText, nLength, m_pText, static_cast<int>(m_nCapacity));
    m_nLength = n;
    m_pText[n] = 0;
}

void EString::AssignWide(const char16_t* pwszText) {
    if (pwszText == nullptr) {
        if (ResizeFor(0)) {
            m_nLength = 0;
            m_pText[0] = 0;
        }
        return;
    }
    const int nCount = vslUnicodeToUTF8(pwszText, -1, nullptr, 0);
    // A count of 0 wraps to UINT32_MAX, which ResizeFor refuses, so the string then ends empty
    // without buffer.
    const uint32_t n = static_cast<uint32_t>(nCount - 1);
    if (!ResizeFor(n)) {
        return;
    }
    vslUnicodeToUTF8(pwszText, -1, m_pText, static_cast<int>(m_nCapacity));
    m_nLength = n;
    m_pText[n] = 0;
}

void EString::SetHex(uint64_t nValue) {
    SetCapacity(32);
    if (m_pText == nullptr) {
        return;
    }
    const uint32_t nLow = static_cast<uint32_t>(nValue);
    for (int i = 0; i < 8; ++i) {
        // Takes the digits from the top four bits down, leading zeros kept: 0x1A2B becomes
        // "00001A2B".
        m_pText[i] = kHexDigits[(nLow >> (28 - 4 * i)) & 0xF];
    }
    m_nLength = 8;
    m_pText[8] = 0;
}

void EString::SetReal(double dValue) {
    // Nine decimals less the length the string has on entry (from an empty
    // string, nine); none when it is nine characters or longer.
    const uint32_t nEntryLength = m_pText != nullptr ? m_nLength : 0;
    const int nDecimals = nEntryLength < 9 ? 9 - static_cast<int>(nEntryLength) : 0;
    // Enough for the longest result: a sign, up to 19 integer digits, the point and nine decimals
    // make 30 characters.
    SetCapacity(32);
    if (m_pText == nullptr) {
        return;
    }
    uint32_t n = 0;
    if (dValue < 0) {
        m_pText[n++] = '-';
        dValue = -dValue;
    }
    int64_t nDecimalScale = 1;
    for (int i = 0; i < nDecimals; ++i) {
        nDecimalScale *= 10;
    }
    // Rounds on the last decimal before the integer part is split off, so a carry reaches it: with
    // nine decimals 0.9999999996 scales to about 1000000000.1, and the integer part becomes 1.
    const double dRounded = dValue * static_cast<double>(nDecimalScale) + 0.5;
    // Beyond 2^63 (and for NaN) the value has no fixed form here.
    if (!(dRounded < 9223372036854775808.0)) {
        m_pText[n++] = '0';
        m_pText[n++] = '.';
        m_pText[n++] = '0';
        m_nLength = n;
        m_pText[n] = 0;
        return;
    }
    int64_t nInteger = static_cast<int64_t>(dRounded) / nDecimalScale;
    // The difference is slightly negative when rounding has carried into the integer part. In the
    // example above it is about -0.4 after scaling, and the added 0.5 brings it to 0, which gives
    // "1.".
    int64_t nFraction = static_cast<int64_t>(
        (dValue - static_cast<double>(nInteger)) * static_cast<double>(nDecimalScale) + 0.5);
    // Large values lose precision: keep the fraction in [0, scale).
    if (nFraction < 0) {
        nFraction = 0;
    } else if (nFraction >= nDecimalScale) {
        nInteger += 1;
        nFraction -= nDecimalScale;
    }
    char digits[24];
    int nDigits = 0;
    // Digits come out lowest first, so they are collected and then copied in reverse. The do loop
    // writes one '0' for an integer part of 0.
    do {
        digits[nDigits++] = static_cast<char>('0' + nInteger % 10);
        nInteger /= 10;
    } while (nInteger != 0);
    while (nDigits > 0) {
        m_pText[n++] = digits[--nDigits];
    }
    m_pText[n++] = '.';
    int64_t nScale = nDecimalScale;
    // Writes decimals from the highest place and stops once the remainder is 0, which drops
    // trailing zeros but keeps inner ones: 1.05 has fraction 50000000 and gives '0', then '5'.
    while (nFraction != 0 && nScale > 1) {
        nScale /= 10;
        m_pText[n++] = static_cast<char>('0' + nFraction / nScale);
        nFraction %= nScale;
    }
    m_nLength = n;
    m_pText[n] = 0;
}

char EString::GetAt(int nIndex) const {
    if (m_pText == nullptr || nIndex < 0 || static_cast<uint32_t>(nIndex) >= m_nLength) {
        return 0;
    }
    return m_pText[nIndex];
}

// Tries each start where the text still fits. An empty text is found at 0 in a string that has
// characters, but gives -1 in an empty one.
int EString::Find(const char* pszText) const {
    if (m_nLength == 0 || pszText == nullptr) {
        return -1;
    }
    const uint32_t n = TextLength(pszText);
    if (n > m_nLength) {
        return -1;
    }
    for (uint32_t i = 0; i + n <= m_nLength; ++i) {
        uint32_t j = 0;
        while (j < n && m_pText[i + j] == pszText[j]) {
            ++j;
        }
        if (j == n) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Bytes are taken as unsigned here, unlike in Compare, so those from 0x80 up sort above ASCII.
int EString::CompareNoCase(const char* pszText) const {
    // A string without a buffer is below every text, the empty one too.
    if (m_pText == nullptr) {
        return pszText == nullptr ? 0 : -1;
    }
    if (pszText == nullptr) {
        return m_nLength == 0 ? 0 : 1;
    }
    for (uint32_t i = 0; i < m_nLength; ++i) {
        const unsigned a = static_cast<unsigned char>(m_pText[i]);
        const unsigned b = static_cast<unsigned char>(pszText[i]);
        if (a != b) {
            const unsigned fa = FoldAscii(a);
            const unsigned fb = FoldAscii(b);
            if (fa != fb) {
                return static_cast<int>(fa) - static_cast<int>(fb);
            }
        } else if (b == 0) {
            for (++i; i < m_nLength; ++i) {
                if (m_pText[i] != 0) {
                    return static_cast<unsigned char>(m_pText[i]);
                }
            }
            return 0;
        }
    }
    return -static_cast<int>(static_cast<unsigned char>(pszText[m_nLength]));
}

EString EString::GetDirectoryPart() const {
    // Narrow text is UTF-8 here: no byte of a multi-byte character can be
    // mistaken for a separator, so every byte is looked at by itself.
    uint32_t nEnd = 0;
    // Keeps the position after the last separator seen: "C:/a\b.txt" ends with 5 and gives
    // "C:/a\".
    for (uint32_t i = 0; i < m_nLength; ++i) {
        if (m_pText[i] == '\\' || m_pText[i] == '/') {
            nEnd = i + 1;
        }
    }
    return Left(static_cast<int>(nEnd));
}

// ---------------------------------------------------------------------------
// EWideString

EWideString::EWideString(const char* pszAnsi, int nLength) {
    if (pszAnsi == nullptr) {
        return;
    }
    // Measures first and converts second, like the EString constructor from wide text, but the
    // converter takes its output buffer before the source.
    const int nCount = vslUTF8ToUnicode(nullptr, 0, pszAnsi, nLength);
    const uint32_t n = static_cast<uint32_t>(nLength == -1 && nCount > 0 ? nCount - 1 : nCount);
    if (!ResizeFor(n)) {
        return;
    }
    vslUTF8ToUnicode(m_pText, static_cast<int>(m_nCapacity), pszAnsi, nLength);
    m_nLength = n;
    m_pText[n] = 0;
}

EWideString::EWideString(char16_t ch) {
    AssignChar(ch);
}

EWideString EWideString::ConstructFromInteger(int64_t nValue) {
    EWideString result;
    result.SetInteger(nValue);
    return result;
}

EWideString EWideString::ConstructFromHex(uint64_t nValue) {
    EString strHex;
    strHex.SetHex(nValue);
    return EWideString(strHex.GetText(), static_cast<int>(strHex.GetLength()));
}

// The narrow string has to be a new one: SetReal derives the number of decimals from the length it
// finds, and only an empty string gives all nine.
EWideString EWideString::ConstructFromReal(double dValue) {
    EString strReal;
    strReal.SetReal(dValue);
    return EWideString(strReal.GetText(), static_cast<int>(strReal.GetLength()));
}

void EWideString::AssignAnsi(const char* pszAnsi) {
    if (pszAnsi == nullptr) {
        if (ResizeFor(0)) {
            m_nLength = 0;
            m_pText[0] = 0;
        }
        return;
    }
    const int nCount = vslUTF8ToUnicode(nullptr, 0, pszAnsi, -1);
    const uint32_t n = static_cast<uint32_t>(nCount - 1);
    if (!ResizeFor(n)) {
        return;
    }
    vslUTF8ToUnicode(m_pText, static_cast<int>(m_nCapacity), pszAnsi, -1);
    m_nLength = n;
    m_pText[n] = 0;
}

void EWideString::AssignChar(char16_t ch) {
    // Also replaces a borrowed text with an owned buffer, so the writes below do not touch it.
    SetCapacity(15);
    if (m_pText == nullptr) {
        return;
    }
    m_pText[0] = ch;
    m_pText[1] = 0;
    m_nLength = 1;
}

// Counts the digits first, then fills them in from the end: -42 puts '-' at 0, sets the length to
// 3, and writes '2' at 2 and '4' at 1.
void EWideString::SetInteger(int64_t nValue) {
    SetCapacity(32);
    if (m_pText == nullptr) {
        return;
    }
    uint32_t n = 0;
    uint64_t nMagnitude = static_cast<uint64_t>(nValue);
    if (nValue < 0) {
        m_pText[n++] = u'-';
        // Negating as unsigned gives the right magnitude for the lowest int64_t too, 2^63, where a
        // signed negation would overflow.
        nMagnitude = 0 - nMagnitude;
    }
    uint32_t nDigits = 1;
    for (uint64_t nRest = nMagnitude; nRest >= 10; nRest /= 10) {
        ++nDigits;
    }
    n += nDigits;
    m_nLength = n;
    m_pText[n] = 0;
    do {
        m_pText[--n] = static_cast<char16_t>(u'0' + nMagnitude % 10);
        nMagnitude /= 10;
    } while (nMagnitude != 0);
}

// The scan runs over the length and not to a terminator, so a search for 0 finds only zeros inside
// the text. A start past the end gives -1.
int EWideString::FindChar(char16_t ch, int nStart) const {
    if (nStart < 0) {
        return -1;
    }
    for (uint32_t i = static_cast<uint32_t>(nStart); i < m_nLength; ++i) {
        if (m_pText[i] == ch) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int32_t EWideString::ToInteger(int nRadix, bool bSignAllowed, int* pnError) const {
    // This is the result when no digit is read. With an even radix the first digit clears it, as
    // 0x80000000 times 10 or 16 is 0 modulo 2^32.
    uint32_t nValue = 0x80000000u;
    bool bNegative = false;
    bool bSignOpen = bSignAllowed;
    bool bError = true;  // no digit yet
    for (uint32_t i = 0; i < m_nLength; ++i) {
        const char16_t ch = m_pText[i];
        int nDigit = -1;
        if (ch >= u'0' && ch <= u'9') {
            nDigit = ch - u'0';
        } else if (ch >= u'A' && ch <= u'F') {
            nDigit = ch - u'A' + 10;
        } else if (ch >= u'a' && ch <= u'f') {
            nDigit = ch - u'a' + 10;
        }
        if (nDigit >= 0) {
            // Letters a to f count as digits in every radix, so "12cm" in radix 10 is an error at
            // 'c', while "12px" simply ends at 'p'. The digits before the error stay in the
            // result: "19" in radix 8 returns 1.
            if (nDigit >= nRadix) {
                bError = true;
                break;
            }
            // Unsigned arithmetic wraps modulo 2^32 and raises no error, so "FFFFFFFF" in radix 16
            // returns -1.
            nValue = nValue * static_cast<uint32_t>(nRadix) + static_cast<uint32_t>(nDigit);
            bError = false;
            bSignOpen = false;
            continue;
        }
        // A sign closes the slot for another one, and so does the first digit; a later sign falls
        // through and ends the number, so "5-3" gives 5.
        if ((ch == u'+' || ch == u'-') && bSignOpen) {
            bNegative = ch == u'-';
            bSignOpen = false;
            continue;
        }
        // Blanks do not separate numbers: "1 2" in radix 10 is read as 12.
        if (ch <= 0x20) {
            continue;
        }
        break;
    }
    if (bNegative) {
        nValue = 0u - nValue;
    }
    if (pnError != nullptr) {
        *pnError = (bError || m_nLength == 0) ? 1 : 0;
    }
    return static_cast<int32_t>(nValue);
}

int vslCompareWideNoCase(const char16_t* pszA, const char16_t* pszB) {
    if (pszA == nullptr || pszB == nullptr) {
        if (pszA != nullptr) {
            return pszA[0] != 0 ? 1 : 0;
        }
        return (pszB != nullptr && pszB[0] != 0) ? -1 : 0;
    }
    size_t i = 0;
    // Needs no test for the end of pszB: its zero differs from a non-zero unit of pszA even after
    // folding, so the loop returns there.
    for (; pszA[i] != 0; ++i) {
        unsigned a = pszA[i];
        unsigned b = pszB[i];
        if (a != b) {
            a = FoldAscii(a);
            b = FoldAscii(b);
            if (a != b) {
                return static_cast<int>(a) - static_cast<int>(b);
            }
        }
    }
    // pszA has ended: 0 if pszB ends here as well, otherwise negative, as the shorter text sorts
    // first.
    return -static_cast<int>(pszB[i]);
}
