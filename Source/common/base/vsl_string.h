// Narrow and wide strings of the base library.
//
// EString holds narrow text: bytes in the system's ANSI code page (UTF-8 on
// this system) or raw bytes such as file contents. EWideString holds UTF-16
// text in char16_t units. Both come from one template, EGenString, and keep
// their buffers on the global heap.
//
// A string is in one of three states:
//   * empty without buffer: text pointer null, length 0, capacity 0;
//   * owning a buffer: capacity != 0, the buffer holds capacity + 1
//     characters (the text, its terminating zero and spare room);
//   * borrowing a text (AttachText): capacity 0; the first change copies the
//     text into an owned buffer, so a borrowed text is never written.
//
// Growth rule: a string that must hold n characters asks for n + n/2 + 1;
// appends grow only when the new length reaches the capacity. Heap failures
// are not reported: the string is left empty without buffer and the change
// is dropped.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

class EString;
class EWideString;

template <class TChar, class TDerived>
class EGenString : public VSLObject {
public:
    // Largest capacity a string can have, in characters.
    static constexpr uint32_t kMaxCapacity = 0x7FFFFFFE;

    ~EGenString() override;

    // Resizes the buffer to hold nCapacity characters besides the terminator
    // (0 is taken as 1). Content is kept up to the new size; a length beyond
    // it is cut. On a heap failure the string ends empty without buffer.
    virtual void SetCapacity(uint32_t nCapacity);
    // Frees an owned buffer; the string ends empty without buffer.
    virtual void FreeBuffer();

    // The text; an empty text (never null) when the string has no buffer.
    const TChar* GetText() const { return m_pText != nullptr ? m_pText : EmptyText(); }
    uint32_t GetLength() const { return m_nLength; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    bool HasBuffer() const { return m_pText != nullptr; }
    bool OwnsBuffer() const { return m_nCapacity != 0; }
    bool IsEmpty() const { return m_nLength == 0; }

    // An owned buffer with room for at least nCapacity characters, to be
    // written directly and finished with SetLength; null on a heap failure.
    TChar* GetBuffer(uint32_t nCapacity);
    // Borrows nLength characters of pText (which must stay valid and be
    // zero-terminated at nLength); an owned buffer is freed first.
    void AttachText(const TChar* pText, uint32_t nLength);
    // Length 0; an owned buffer is kept, a borrowed text is let go.
    void Empty();

    // A null text empties the string; the string's own text pointer does
    // nothing; otherwise the capacity becomes n + n/2 + 1 and the text is
    // copied.
    void Assign(const TChar* pszText);
    // Copies another string with capacity its length + 1. An empty source
    // keeps an owned buffer and makes it empty.
    void AssignString(const TDerived& strOther);
    void Append(const TDerived& strOther);
    void Append(const TChar* pszText);
    // Appends nCount characters (which may include zeros).
    void AppendBuffer(const TChar* pChars, uint32_t nCount);
    void AppendChar(TChar ch);
    // A length of 0 or more: the text is cut or extended there and
    // terminated; a length beyond the capacity grows the buffer to it first,
    // and the room beyond the old buffer reads as zeros. A negative length:
    // the length becomes that of the zero-terminated text in the buffer
    // (searched within the capacity; without a zero there, capacity - 1).
    void SetLength(int nLength);

    TDerived Concatenate(const TDerived& strOther) const;
    TDerived Concatenate(const TChar* pszText) const;
    // The text followed by the string.
    static TDerived ConcatenateText(const TChar* pszText, const TDerived& str);
    // nCount characters from nStart (negative: to the end), clipped to the
    // text.
    TDerived Middle(int nStart, int nCount = -1) const;
    // The first min(n, length) characters.
    TDerived Left(int nCount) const;

    // Ordinal comparison with a zero-terminated text: 0 when equal, else the
    // difference of the first differing characters (narrow: signed bytes;
    // wide: unsigned units). A null text counts as empty.
    int Compare(const TChar* pszText) const;

protected:
    EGenString() = default;
    EGenString(const EGenString& other) : VSLObject() { CopyFrom(other); }
    EGenString(EGenString&& other) noexcept;

    // Copy with capacity set to the other's length exactly.
    void CopyFrom(const EGenString& other);
    // Characters with a length (negative: zero-terminated); capacity n +
    // n/2 + 1; no characters leaves the string without buffer.
    void InitFromBuffer(const TChar* pChars, int nLength);
    // A zero-terminated text; null leaves the string without buffer, an
    // empty text gives capacity 1.
    void InitFromText(const TChar* pszText);
    void MoveFrom(EGenString& other) noexcept;

    // Makes the string own room for nLength characters, growing by the
    // growth rule when nLength reaches the capacity. False on failure (the
    // string is then empty without buffer).
    bool GrowFor(uint64_t nLength);
    // Sets the capacity to the growth figure for nLength (n + n/2 + 1).
    bool ResizeFor(uint64_t nLength);
    bool IsInBuffer(const TChar* p) const;
    void ReleaseBuffer();
    // Before the text is changed in place: a borrowed text is copied into a
    // buffer of the string's own. False on a heap failure (the string is
    // then empty without buffer).
    bool OwnText() {
        if (m_nCapacity == 0) {
            SetCapacity(m_nLength);
        }
        return m_pText != nullptr;
    }

    static const TChar* EmptyText();
    static uint32_t TextLength(const TChar* pszText);

    TChar* m_pText = nullptr;
    uint32_t m_nLength = 0;
    uint32_t m_nCapacity = 0;
};

class EString : public EGenString<char, EString> {
    VSL_DECLARE_DYNAMIC(EString)

public:
    EString() = default;
    EString(const EString& other) : EGenString(other) {}
    EString(EString&& other) noexcept : EGenString(static_cast<EGenString&&>(other)) {}
    // A zero-terminated text (null: no buffer).
    EString(const char* pszText) { InitFromText(pszText); }
    // Characters with a length; a negative length means zero-terminated.
    EString(const char* pChars, int nLength) { InitFromBuffer(pChars, nLength); }
    // UTF-16 text converted to the ANSI code page (nLength -1: zero-terminated).
    explicit EString(const char16_t* pwszText, int nLength = -1);
    ~EString() override = default;

    EString& operator=(const EString& other) {
        AssignString(other);
        return *this;
    }
    EString& operator=(EString&& other) noexcept {
        MoveFrom(other);
        return *this;
    }

    static EString ConstructFromText(const char* pszText) { return EString(pszText); }
    static EString ConstructFromBuffer(const char* pChars, int nLength) {
        return EString(pChars, nLength);
    }
    static EString ConstructFromWide(const char16_t* pwszText, int nLength = -1) {
        return EString(pwszText, nLength);
    }

    // UTF-16 text converted to the ANSI code page; null gives an empty text
    // with capacity 1.
    void AssignWide(const char16_t* pwszText);
    // Eight upper-case hexadecimal digits of the low 32 bits.
    void SetHex(uint64_t nValue);
    // Fixed notation with up to nine decimals, trailing zeros dropped ("2.",
    // "1.5", "-3."); values too large for that give "0.0".
    void SetReal(double dValue);

    // The byte at the index; 0 outside the text.
    char GetAt(int nIndex) const;
    // Index of the first occurrence of the text, -1 when absent.
    int Find(const char* pszText) const;
    // Comparison with ASCII letters folded; differences as unsigned bytes.
    int CompareNoCase(const char* pszText) const;
    // The text up to and including the last '\' or '/'; empty when none.
    EString GetDirectoryPart() const;
    // 0 Shift-JIS, 1 UTF-8, 2 ISO-2022-JP, 3 EUC-JP, -1 none fits.
    int DetectEncoding() const;

    // Paths held as narrow text (defined with the file objects); the scans
    // work on bytes. JoinPath: this string as the base, followed by the
    // relative path; a null or empty relative path gives the base, one that
    // starts with '\' or '/' keeps only the base's drive part, one with a
    // ':' before any separator replaces the base; a '\' is put between when
    // the base is not empty and ends in neither separator.
    EString JoinPath(const char* pszRelative) const;
    // The bytes up to and including the first ':' when it comes before any
    // '\' or '/'; otherwise empty.
    EString GetDrivePart() const;
    // The last n bytes (the whole text when shorter; empty for n <= 0).
    EString Right(int nCount) const;
};

class EWideString : public EGenString<char16_t, EWideString> {
    VSL_DECLARE_DYNAMIC(EWideString)

public:
    EWideString() = default;
    EWideString(const EWideString& other) : EGenString(other) {}
    EWideString(EWideString&& other) noexcept : EGenString(static_cast<EGenString&&>(other)) {}
    EWideString(const char16_t* pszText) { InitFromText(pszText); }
    EWideString(const char16_t* pChars, int nLength) { InitFromBuffer(pChars, nLength); }
    // ANSI text converted to UTF-16 (nLength -1: zero-terminated).
    explicit EWideString(const char* pszAnsi, int nLength = -1);
    // One character, capacity 15.
    explicit EWideString(char16_t ch);
    ~EWideString() override = default;

    EWideString& operator=(const EWideString& other) {
        AssignString(other);
        return *this;
    }
    EWideString& operator=(EWideString&& other) noexcept {
        MoveFrom(other);
        return *this;
    }

    static EWideString ConstructFromText(const char16_t* pszText) { return EWideString(pszText); }
    static EWideString ConstructFromBuffer(const char16_t* pChars, int nLength) {
        return EWideString(pChars, nLength);
    }
    static EWideString ConstructFromAnsi(const char* pszAnsi, int nLength = -1) {
        return EWideString(pszAnsi, nLength);
    }
    static EWideString ConstructFromChar(char16_t ch) { return EWideString(ch); }
    static EWideString ConstructFromInteger(int64_t nValue);
    static EWideString ConstructFromHex(uint64_t nValue);
    static EWideString ConstructFromReal(double dValue);

    // ANSI text converted to UTF-16; null gives an empty text with capacity 1.
    void AssignAnsi(const char* pszAnsi);
    // Length 1, capacity 15.
    void AssignChar(char16_t ch);
    // Optional "-" then the decimal digits; capacity 32.
    void SetInteger(int64_t nValue);

    // Index of the first occurrence at or after nStart, -1 when none.
    int FindChar(char16_t ch, int nStart = 0) const;
    // Parses an integer in the radix: characters up to 0x20 are skipped
    // anywhere, one sign is accepted before the first digit when bSignAllowed,
    // the first other character ends the number. *pnError is 1 when no digit
    // was read, a digit was out of the radix or the text is empty, else 0.
    int32_t ToInteger(int nRadix, bool bSignAllowed, int* pnError = nullptr) const;

    // Text helpers of the description tree's reader and writer (defined with
    // it, in text/vsl_wide_text.cpp). All work in place.
    //
    // Each '&' with a ';' after it: the text between them, trimmed of
    // characters up to 0x20, that is lt, gt, quot, amp, nbsp or '#' with
    // decimal digits (a code from 1 to 0x10FFFF) is replaced by its
    // character; anything else stays. One pass: the text never grows and
    // what was decoded is not decoded again.
    void DecodeXMLEntities();
    // Backslash escapes: \n \r \t \v \b \a \f, \? \\ \" \', \x with up to
    // three hexadecimal digits, up to three octal digits; before any other
    // character the backslash is dropped.
    void DecodeEscapes();
    // Quotes, LF, CR, TAB and backslashes as \" \' \n \r \t \\; other
    // controls below 0x20 as \xHH (\x0HH before a hexadecimal digit).
    void EncodeEscapes();
    // The radix of the number text: characters up to 0x20 are passed over,
    // one sign before the first digit, hexadecimal digits, and one '.' when
    // fractions are allowed; the first other character decides: H or h 16,
    // O or o 8, else 10 (-1 when no digit came before it or at all).
    int DetectRadix(bool bFractions) const;
    // A real number in the radix: spaces passed over, a sign before the
    // digits, one '.'; *pnError is 1 when no digit was read or a digit was
    // out of the radix.
    double ToReal(int nRadix, int* pnError = nullptr) const;
    // Removes the leading characters up to 0x20.
    void TrimLeft();

    // Paths (defined with the file objects). JoinPath: this string as the
    // base, followed by the path; a path that starts with '\' or '/' keeps
    // only the base's drive prefix, one with a drive ("D:...") replaces the
    // base, a '\' is put between when the base does not end with one.
    EWideString JoinPath(const char16_t* pwszPath) const;
    // The characters up to and including the first ':' when it comes before
    // any '\' or '/'; otherwise empty.
    EWideString GetDrivePrefix() const;
};

extern template class EGenString<char, EString>;
extern template class EGenString<char16_t, EWideString>;

// Compares two zero-terminated UTF-16 texts with only a-z folded to upper
// case; a null text equals an empty one.
QGX_EXPORT int vslCompareWideNoCase(const char16_t* pszA, const char16_t* pszB);
