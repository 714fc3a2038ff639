// A wide string with a read cursor: loads text in any of the library's
// encodings and reads it piece by piece (spaces, lines, tokens, quoted or
// delimited runs, numbers in several radixes). It also carries the usage
// patterns, a small pattern language built on the same tokenizer: compile,
// match, find and replace.
//
// Reads never fail: at the end of the text they stop and read 0, and give an
// empty string, 0, 0.0 or -1.
#pragma once

#include <cstdint>

#include "common/base/vsl_ptr_array.h"
#include "common/base/vsl_string.h"

class VSLFileObject;

class EStreamWideString : public EWideString {
    VSL_DECLARE_DYNAMIC(EStreamWideString)

public:
    // Token kinds.
    enum : int {
        kTokenWord = 0,         // characters that are not delimiters (0x80 and above belong here)
        kTokenPunctuation = 1,  // a delimiter that is no mark, and the delimiters after it
        kTokenMark = 2,         // one mark character
    };

    // Results of the pattern matchers: 0 success, kUsageFailed a failure
    // without a message, anything else the address of the message text.
    static constexpr intptr_t kUsageFailed = 1;

    class EUsage;

    EStreamWideString();
    explicit EStreamWideString(const EWideString& wstrText);
    explicit EStreamWideString(const char16_t* pszText);
    EStreamWideString(const EStreamWideString& other);
    ~EStreamWideString() override;

    EStreamWideString& operator=(const EStreamWideString&) = delete;

    // --- Loading ------------------------------------------------------------

    // The text becomes one character of value 0 and the cursor 0.
    virtual void ClearText();
    // Reads the file's remaining bytes and decodes them. A name selects the
    // encoding ("shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16";
    // unknown names mean Shift-JIS). Without one, a leading FF FE means
    // UTF-16 and a leading EF BB BF UTF-8 (the marks are dropped), else the
    // encoding is guessed; text that fits none is read as ANSI text. The
    // cursor becomes 0. Returns 0; 1 when memory runs out (text unchanged).
    virtual int LoadText(VSLFileObject* pFile, const char* pszEncoding);
    // The remaining bytes as ANSI text. 0; 1 on a short read (text unchanged).
    virtual int LoadAnsiText(VSLFileObject* pFile);
    // The remaining bytes as UTF-16 units. 0; 1 on a short read.
    virtual int LoadUnicodeText(VSLFileObject* pFile);

    // --- Scanning -----------------------------------------------------------

    // Passes characters of 0x20 and below; 1 when the end is reached.
    virtual int SkipSpace();
    // Passes the next CR or LF and a following one of the other kind; 1 when
    // the end is reached.
    virtual int SkipLine();
    // Moves to the next character of 0x20 or below (or the end); 1 at the end.
    virtual int SkipToSpace();
    // Moves to the next occurrence of the character (or the end). The mode
    // is for derived scanners; here it is ignored.
    virtual void SkipToChar(char16_t ch, int nMode);
    // Passes one token (spaces are not skipped first: a space starts a
    // punctuation token) and reports its kind when asked.
    virtual void ScanToken(int* pnKind);
    virtual void SkipToken();
    // SkipSpace, then the text up to the next character of 0x20 or below.
    virtual EWideString GetWord();
    // The text up to the next occurrence of the character (SkipToChar with
    // the mode); the cursor passes the character when it was found.
    virtual EWideString GetToChar(char16_t ch, int nMode);
    // SkipSpace, then one token with its kind (-1 and empty at the end).
    virtual EWideString GetToken(int* pnKind);
    // The radix of the number at the cursor (2, 8, 10, 16 with a suffix B,
    // O, T, H; 0 for a plain decimal number; -1 for none). The cursor stays.
    virtual int GetNumberRadix();
    // Numbers in the radix (0 asks GetNumberRadix); a radix suffix after the
    // digits is passed over.
    virtual double GetReal(int nRadix);
    virtual int64_t GetInteger64(int nRadix);
    virtual int32_t GetInteger(int nRadix);

    // --- Usage patterns -----------------------------------------------------

    // Compiles the pattern from its cursor and matches it at the cursor. 0
    // on success (the cursor after the match); otherwise the message, held
    // in strMessage too, and the cursor unchanged.
    virtual intptr_t MatchUsage(EStreamWideString& pattern, EString& strMessage,
                                EObjArray<EWideString>* pCaptures);
    // Where the pattern's first element matches, searching forward from the
    // cursor; -1 when nowhere or when the pattern does not compile.
    virtual int FindUsage(EStreamWideString& pattern, int nStepMode);
    // The text from the cursor to the end with every match of the pattern
    // replaced by the replacement (its %N% references expanded). Null, or the
    // message of a pattern that does not compile.
    virtual const char* ReplaceUsage(EWideString& wstrResult, EStreamWideString& pattern,
                                     const char16_t* pszReplacement, int nStepMode);
    // Replaces %N% in the text by capture N; "%%" gives one '%'.
    virtual void ExpandCaptures(EWideString& wstrText, const EObjArray<EWideString>* pCaptures);
    virtual intptr_t MatchElement(EUsage* pNode, EString* pMessage,
                                  EObjArray<EWideString>* pCaptures);
    virtual intptr_t MatchSequence(EUsage* pNode, int nFirst, EString* pMessage,
                                   EObjArray<EWideString>* pCaptures);
    virtual int FindSequence(EUsage* pNode, int nFirst, int nStepMode);
    virtual int FindElement(EUsage* pHolder, int nIndex, EUsage* pElement, int nStepMode);
    // Appends the compiled pattern to the target. 0, or 1 with the message.
    virtual int ParseUsage(EUsage* pTarget, EStreamWideString& pattern, EString& strMessage);

    // --- Cursor -------------------------------------------------------------

    uint32_t GetPosition() const { return m_nCursor; }
    // Clipped to the length.
    void SetPosition(uint32_t nIndex) { m_nCursor = nIndex < m_nLength ? nIndex : m_nLength; }
    bool IsAtEnd() const { return m_nCursor >= m_nLength; }
    // The character at the cursor, passed over; 0 at the end.
    char16_t GetChar() {
        if (m_nCursor >= m_nLength) {
            return 0;
        }
        return m_pText[m_nCursor++];
    }
    // The character at the cursor; 0 at the end.
    char16_t PeekChar() const { return m_nCursor < m_nLength ? m_pText[m_nCursor] : 0; }
    // SkipSpace; then when the character at the cursor is in the
    // zero-terminated list, passes it and returns it, else returns 0.
    char16_t SkipOneOf(const char16_t* pszList);

    // The character classes, bit c for character c below 0x80.
    bool IsDelimiter(char16_t ch) const { return ch < 0x80 && TestBit(m_anDelimiter, ch); }
    bool IsMark(char16_t ch) const { return ch < 0x80 && TestBit(m_anMark, ch); }
    void SetDelimiter(char16_t ch, bool bMember) { SetBit(m_anDelimiter, ch, bMember); }
    void SetMark(char16_t ch, bool bMember) { SetBit(m_anMark, ch, bMember); }

protected:
    static bool TestBit(const uint32_t* pnClass, char16_t ch) {
        return ((pnClass[ch >> 5] >> (ch & 31)) & 1) != 0;
    }
    static void SetBit(uint32_t* pnClass, char16_t ch, bool bMember) {
        if (ch >= 0x80) {
            return;
        }
        if (bMember) {
            pnClass[ch >> 5] |= 1u << (ch & 31);
        } else {
            pnClass[ch >> 5] &= ~(1u << (ch & 31));
        }
    }
    // The text from nStart to the cursor.
    EWideString TextFrom(uint32_t nStart) const;
    // One search step from the cursor for an element of the kind.
    void StepForSearch(int nKind, int nStepMode);

    uint32_t m_nCursor;
    uint32_t m_anDelimiter[4];
    uint32_t m_anMark[4];

private:
    void InitClasses();
    // What GetReal and GetInteger64 do before the digits: the radix (0 asks
    // GetNumberRadix, which gives 10 for a plain number), space, a sign and
    // space again. False when no number can follow (the result is then 0).
    bool BeginNumber(int* pnRadix, bool* pbNegative);
    // Replaces the text with ANSI bytes converted.
    void AssignAnsiBytes(const char* pBytes, uint32_t nCount);
    // Sets the text from bytes in the encoding (-1: ANSI text).
    void DecodeBytes(const EString& strBytes, int nEncoding);
};

// A node of a compiled usage pattern; owns its children.
class EStreamWideString::EUsage : public EObjArray<EStreamWideString::EUsage> {
    VSL_DECLARE_DYNAMIC(EUsage)

public:
    enum : int {
        kToken = 0,          // the next token equals the literal
        kLiteral = 1,        // the text at the cursor equals the literal
        kSpace = 2,          // skip spaces
        kSkipTo = 3,         // skip to the literal's character, which must be found
        kAnyToken = 4,       // pass one token
        kSkipAhead = 5,      // skip to where the rest matches, by character or token
        kSkipTokens = 6,     // skip to where the rest matches, by token
        kNumber = 7,         // a decimal number
        kEnd = 8,            // only spaces remain
        kClass = 9,          // characters of a class
        kRepeat = 10,        // the element before, again, zero or more times
        kCaptureOpen = 11,   // a capture starts
        kCaptureClose = 12,  // a capture ends
        kOptional = 13,      // an optional group
        kAlternatives = 14,  // alternatives, the first that matches wins
        kSequence = 15,      // a sequence
    };
    enum : uint32_t {
        kIgnoreCase = 1,
        kNegated = 2,
        kRepeated = 4,
        // Set on a repeat while the element before it is being searched for:
        // a search that comes back to it passes it over.
        kSearching = 0x100,
    };

    EUsage(int nKind, EUsage* pParent);
    ~EUsage() override;

    // 1 for a capture start, else the sum over the children.
    int CountCaptures() const;
    // Whether the character belongs to a class node (before negation).
    bool IsClassMember(char16_t ch) const;
    void AddClassMember(char16_t ch);
    // The index of the child, or -1.
    int IndexOf(const EUsage* pChild) const;
    // How many nodes stand above this one.
    int GetDepth() const;

    int m_nKind;
    uint32_t m_nFlags;
    EUsage* m_pParent;  // not owned
    EWideString m_wstrLiteral;
    uint32_t m_anClass[4];
};
