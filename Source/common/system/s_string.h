// SString: the UTF-16 string of the system layer. Always zero-terminated
// when it has a buffer; units are never combined into code points; only the
// ASCII letters fold. Buffers come from the allocator hooks and grow to the
// exact size asked for.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SStringFormatSupplier;

// One (key, replacement) pair of SString::ReplaceByTable.
struct STextPair {
    const char16_t* m_pszKey;
    const char16_t* m_pszText;
};

class QGX_EXPORT SString : public SArray<char16_t> {
public:
    // Construction (each starts empty).
    SString() = default;
    SString(const SString& other);                              // copy
    SString(SString&& other) noexcept;                          // takes the other's buffers
    explicit SString(const char16_t* pText, int nLength = -1);  // UTF-16 text
    explicit SString(const char* pAnsi, int nLength = -1);      // ANSI (UTF-8) bytes
    ~SString();

    SString& operator=(const SString& other) {
        Assign(other);
        return *this;
    }
    SString& operator=(SString&& other) noexcept;
    SString& operator=(const char16_t* pText) {
        AssignText(pText);
        return *this;
    }

    // A string made from a part of a text that may lie inside another string.
    static SString FromPart(const char16_t* pText, int nLength);
    static SString FromInteger(int64_t nValue, int nWidth = 0, int nRadix = 10);
    static SString FromReal(double rValue, int nDigits = 0);

    // Strings held by pointer live on the library's global heap.
    static void* operator new(size_t nSize) noexcept;
    static void operator delete(void* pBlock);
    static void* operator new(size_t, void* pStorage) noexcept { return pStorage; }
    static void operator delete(void*, void*) noexcept {}
    // Frees both buffers and returns a heap-held string to its heap.
    static void DeleteString(SString* pString);

    // --- assignment ---
    void Assign(const SString& other);
    void AssignText(const char16_t* pText, int nLength = -1);
    // As AssignText; the text may lie inside this string's own buffer.
    void AssignPart(const char16_t* pText, int nLength);
    void AssignAnsi(const char* pAnsi, int nLength = -1);
    // Frees the buffer: the string becomes empty without storage.
    void FreeBuffer();

    // --- direct writing ---
    // Capacity at least n + 1 (exact growth); the buffer for direct writing.
    char16_t* ReserveBuffer(uint32_t nLength);
    // As ReserveBuffer, growing as appends do (by half again at least), for
    // writers that add to the end of the text piece by piece.
    char16_t* ReserveAppendBuffer(uint32_t nLength);
    // Ends direct writing at index i (negative: at the first zero unit).
    void SetBufferLength(int nLength);
    // Length n, capacity at least n + 1, terminator at n.
    void Resize(uint32_t nLength);

    // --- appending ---
    void Append(const SString& other);
    void AppendText(const char16_t* pText);
    void AppendText(const char16_t* pText, int nLength);
    void AppendChar(char16_t wch);
    void AppendAnsi(const char* pAnsi);
    void AppendAnsiChar(char ch);
    SString Concat(const SString& other) const;
    SString ConcatText(const char16_t* pText) const;
    SString ConcatAnsi(const char* pAnsi) const;
    SString operator+(const SString& other) const { return Concat(other); }
    SString& operator+=(const SString& other) {
        Append(other);
        return *this;
    }
    SString& operator+=(const char16_t* pText) {
        AppendText(pText);
        return *this;
    }
    SString& operator+=(char16_t wch) {
        AppendChar(wch);
        return *this;
    }
    void Repeat(int nCount);
    SString Repeated(int nCount) const;

    // --- access and search ---
    uint32_t GetLength() const { return m_nLength; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    bool IsEmpty() const { return m_nLength == 0; }
    // The units, or null for a string without buffer.
    const char16_t* GetBuffer() const { return m_pData; }
    char16_t* GetBuffer() { return m_pData; }
    // The units, or an empty text for a string without buffer.
    const char16_t* GetText() const { return m_pData != nullptr ? m_pData : u""; }
    operator const char16_t*() const { return GetText(); }
    char16_t GetAt(uint32_t nIndex) const;
    char16_t GetAtFromEnd(uint32_t nIndex) const;
    int FindChar(char16_t wch, int nStart = 0) const;
    int Find(const char16_t* pText, int nStart = 0) const;
    SString Left(int nCount) const;
    SString Middle(int nStart, int nCount = -1) const;

    // --- comparison (negative, zero, positive) ---
    int Compare(const SString& other) const;
    int CompareNoCase(const SString& other) const;
    int CompareText(const char16_t* pText) const;
    int CompareTextNoCase(const char16_t* pText) const;
    int CompareAnsiText(const char* pAnsi) const;
    int ComparePrefix(const char16_t* pText) const;
    bool operator==(const SString& other) const { return Compare(other) == 0; }
    bool operator!=(const SString& other) const { return Compare(other) != 0; }
    bool operator==(const char16_t* pText) const { return CompareText(pText) == 0; }
    bool operator!=(const char16_t* pText) const { return CompareText(pText) != 0; }
    bool operator<(const SString& other) const { return Compare(other) < 0; }

    // --- editing in place ---
    void ReplaceChar(char16_t wchFrom, char16_t wchTo);
    void MakeUpper();
    void MakeLower();
    void TrimLeft();
    void TrimRight();
    void Reverse();

    // --- paths ('\' and '/' always count as separators besides wchSep) ---
    int FindFileNameIndex(char16_t wchSep = u'\\') const;
    int FindExtensionIndex(char16_t wchSep = u'\\') const;
    SString GetDirectoryPart(char16_t wchSep = u'\\') const;
    SString GetFileTitlePart(char16_t wchSep = u'\\') const;
    SString GetDrivePart(char16_t wchSep = u'\\') const;
    SString CombinePath(const char16_t* pRelative, char16_t wchSep = u'\\') const;
    SString GetFindPattern() const;

    // Every occurrence of a key of the sorted pairs replaced by its text.
    SString ReplaceByTable(const STextPair* pPairs, int nCount) const;

    // --- numbers ---
    int64_t ParseInteger(int nRadix = 10, bool bAllowSign = true, bool* pError = nullptr) const;
    double ParseReal(bool* pError = nullptr) const;
    void SetInteger(int64_t nValue, int nWidth = 0, int nRadix = 10);
    void SetHex(uint64_t nValue, int nWidth = 0);
    // The units that SetInteger and SetHex write, into the caller's room
    // (at least max(72, width + 1) units; no terminator); returns their count.
    static uint32_t FormatIntegerUnits(char16_t* pOut, int64_t nValue, int nWidth, int nRadix);
    static uint32_t FormatHexUnits(char16_t* pOut, uint64_t nValue, int nWidth);
    void SetReal(double rValue, int nDigits = 0);

    // --- formatting: replaces the text; null format: nothing, null result ---
    const char16_t* Format(const char16_t* pFormat, ...);
    const char16_t* FormatArgs(const char16_t* pFormat, va_list args);
    const char16_t* FormatWith(const char16_t* pFormat, SStringFormatSupplier& supplier);

    // --- narrow text (ANSI = UTF-8) ---
    // Writes the text into a caller's byte array (a zero byte follows, not
    // counted); null (and the array freed) for a string without buffer.
    uint8_t* ToAnsi(SArray<uint8_t>& bytes) const;
    // A new byte array whose length includes the terminating zero.
    SArray<uint8_t> GetAnsiString() const;

    // In place, every doubled quotation mark becomes one; returns 0.
    int DecodeCSVQuotes();

protected:
    // Capacity exactly n + 1 when it is smaller.
    void Grow(uint32_t nLength) {
        if (m_nCapacity < nLength + 1) {
            Reserve(nLength + 1);
        }
    }
    // Capacity at least n + 1 for appending: when it must grow, by half
    // again at least, so appends in a loop take amortised constant time.
    void GrowForAppend(uint32_t nLength);
    // Length n and the terminator; resets the narrow copy.
    void Terminate(uint32_t nLength);
    void ResetAnsi() { m_bytesAnsi.SetCount(0); }

    // The narrow copy that the product reserved; nothing fills it, every
    // change of the text empties it.
    SArray<uint8_t> m_bytesAnsi;
};

// Length of a zero-terminated text; 0 for null.
QGX_EXPORT uint32_t vslTextLength(const char16_t* pText);
QGX_EXPORT int vslCompareText(const char16_t* pA, const char16_t* pB);
QGX_EXPORT int vslCompareTextNoCase(const char16_t* pA, const char16_t* pB);
QGX_EXPORT int vslCompareTextPrefixNoCase(const char16_t* pA, const char16_t* pText);
// Selection sort of the pairs by key (a null key first).
QGX_EXPORT void vslSortTextPairs(STextPair* pPairs, int nCount);
// x to the integer power n by repeated squaring.
QGX_EXPORT double vslPowInteger(double x, int n);

// ASCII-only case folding of one unit.
inline char16_t vslToUpperAscii(char16_t wch) {
    return (wch >= u'a' && wch <= u'z') ? static_cast<char16_t>(wch - 0x20) : wch;
}
inline char16_t vslToLowerAscii(char16_t wch) {
    return (wch >= u'A' && wch <= u'Z') ? static_cast<char16_t>(wch + 0x20) : wch;
}

}  // namespace SSystem
