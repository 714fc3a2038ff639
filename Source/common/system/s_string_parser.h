// SStringParser: the text cursor of the engine. It parses its own text or a
// borrowed one, keeps a cursor and a mark, and reads blanks, lines, words,
// tokens, quoted texts, bracketed expressions, numbers, arrays and CSV
// records. Its last operation is the printf-like formatter.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SStringFormatSupplier;
class SFileInterface;

// Punctuation: every unit below 0x21, 0x7F and ! " # $ % & ' ( ) * + , - . /
// : ; < = > [ \ ] ^ ` { | } ~ (not ? @ _). Units from 0x80 on are word units.
QGX_EXPORT bool vslIsPunctuation(char16_t wch);
// Special marks: " ' ( ) , ; < > [ ] { }
QGX_EXPORT bool vslIsSpecialMark(char16_t wch);

class QGX_EXPORT SStringParser : public VSLObject, protected SString {
    VSL_DECLARE_DYNAMIC(SStringParser)
public:
    enum TokenKind {
        tokenInvalid = -1,
        tokenNormal = 0,
        tokenPunctuation = 1,
        tokenSpecialMark = 2,
    };
    enum ControlFlag {
        ctrlNoEscInQuote = 1,
        ctrlNoEscInDQuote = 2,
        ctrlNoRadixPostfix = 4,
        ctrlCStyleNumber = 8,
        ctrlEscCSVInDQuote = 16,
    };
    enum NumberCode {
        numberInvalid = -1,
        numberDefault = 0,
        numberInteger = 0,
        numberRadix2 = 2,
        numberRadix8 = 8,
        numberRadix10 = 10,
        numberRadix16 = 16,
        numberStyleOct = 0x108,
        numberStyleHex = 0x110,
        numberRadixMask = 0xFF,
        numberFlagReal = 0x200,
    };
    // Break codes of SeekToNextLine.
    enum : uint32_t { lineBreakCR = 13, lineBreakLF = 10, lineBreakCRLF = 0x000D000A };

    SStringParser();
    explicit SStringParser(const char16_t* pText);  // copy of the text
    explicit SStringParser(const SString& str);     // copy of the string
    SStringParser(const SStringParser&) = delete;
    using VSLObject::operator new;
    using VSLObject::operator delete;
    SStringParser& operator=(const SStringParser&) = delete;
    ~SStringParser() override;

    // --- text ---
    void AttachText(const SString& str);
    void AttachRange(const SStringParser& parser, uint32_t nStart, int nEnd = -1);
    void AttachBuffer(const char16_t* pUnits, int nLength = -1);
    void Release();
    void CopyState(const SStringParser& other);
    // The owned text becomes a copy of the string and is parsed; cursor and
    // mark 0.
    void SetText(const SString& str);
    // Decodes bytes (encoding -1: detected, UTF-8 when nothing fits) into the
    // owned text, which becomes the parsed text; cursor and mark 0.
    void LoadBytes(const uint8_t* pBytes, uint32_t nBytes, int nEncoding = -1);

    const char16_t* GetTextBuffer() const { return m_pText; }
    uint32_t GetTextLength() const { return m_nTextLength; }
    uint32_t GetIndex() const { return m_nCursor; }
    uint32_t GetMark() const { return m_nMark; }
    bool IsEnd() const { return m_nCursor >= m_nTextLength; }
    // The path of the last successful LoadFile, or null.
    const char16_t* GetFileName() const { return m_pszFileName; }

    char16_t PeekChar() const { return m_nCursor < m_nTextLength ? m_pText[m_nCursor] : 0; }
    char16_t NextChar() {
        if (m_nCursor >= m_nTextLength) {
            return 0;
        }
        return m_pText[m_nCursor++];
    }
    // Moves the cursor to the next occurrence of the unit (from the cursor
    // on) or to the end; true when the unit was found.
    bool SkipToChar(char16_t wch) {
        while (m_nCursor < m_nTextLength && m_pText[m_nCursor] != wch) {
            ++m_nCursor;
        }
        return m_nCursor < m_nTextLength;
    }
    uint32_t SeekIndex(uint32_t nIndex);
    bool SeekText(const char16_t* pText);

    // --- virtual operations ---
    // Opens the path for reading (others may read) through the default file
    // opener and loads it; keeps the path. 0, or 1 when it cannot be opened.
    virtual int LoadFile(const char16_t* pPath, int nEncoding = -1);
    // Reads the file from its position to the end and decodes it (-1:
    // detected, UTF-8 when nothing fits) into the owned text; returns 0.
    virtual int LoadStream(SFileInterface* pFile, int nEncoding = -1);
    virtual void MarkIndex();
    virtual void SeekToMark();
    virtual void SaveIndex();
    virtual SString GetTextPart(uint32_t nStart, int nCount = -1) const;
    virtual SString SubStringFromMark();
    virtual SString SubStringFrom(uint32_t nStart) const;
    virtual uint32_t GetLineNumberOf(uint32_t nIndex, uint32_t* pLineStart = nullptr) const;
    // The line of nPosition: its number (the result), its text through the
    // line break, and nPosition turned into a 1-based column.
    virtual uint32_t GetLineOf(SString& strLine, uint32_t& nPosition) const;
    virtual bool PassSpace();
    virtual uint32_t SeekToNextLine();
    virtual void PassString();
    virtual void PassEnclosedString(char16_t wchCloser, uint32_t nFlags = 0);
    virtual int PassToken();
    virtual void PassExpressionTerm(uint32_t nFlags = 0);
    virtual void PassExpression(const char16_t* pClosers, uint32_t nFlags = 0);
    virtual uint32_t ReadLine(SString& str);
    virtual SString GetLine(uint32_t* pCode = nullptr);
    virtual bool ReadWord(SString& str);
    virtual SString GetString();
    virtual char16_t ReadEnclosedString(SString& str, char16_t wchCloser, uint32_t nFlags = 0);
    virtual SString GetEnclosedString(char16_t wchCloser, uint32_t nFlags = 0,
                                      char16_t* pClosed = nullptr);
    virtual int ReadToken(SString& str);
    virtual SString GetToken(int* pKind = nullptr);
    virtual int ReadStringTerm(SString& str, uint32_t nFlags = 0);
    virtual SString GetStringTerm(uint32_t nFlags = 0);
    virtual bool ReadExpressionTerm(SString& str, uint32_t nFlags = 0);
    virtual SString GetExpressionTerm(uint32_t nFlags = 0);
    virtual char16_t ReadExpression(SString& str, const char16_t* pClosers, uint32_t nFlags = 0);
    virtual SString GetExpression(const char16_t* pClosers, uint32_t nFlags = 0,
                                  char16_t* pClosed = nullptr);
    virtual char16_t AcceptChar(const char16_t* pCharacters);
    virtual bool HasToComeString(const char16_t* pText);
    virtual bool HasToComeNoCaseString(const char16_t* pText);
    virtual bool AcceptToken(const char16_t* pText);
    virtual int CheckNumber(uint32_t nFlags = 0);
    virtual int64_t ReadInteger(int nCode = 0);
    virtual int64_t NextIntegerOf(int* pCode = nullptr, uint32_t nFlags = 0);
    virtual double ReadReal(int nCode = 0);
    virtual double NextRealNumberOf(int* pCode = nullptr, uint32_t nFlags = 0);
    // Replaces the output by the formatted text of the whole parsed text.
    virtual const char16_t* Format(SString& strOutput, SStringFormatSupplier& supplier);

    // --- arrays ---
    int ReadIntegerArray(int64_t* pValues, int nCount, uint32_t nFlags = 0,
                         const char16_t* pDelimiters = nullptr);
    int ReadHexArray(int64_t* pValues, int nCount, const char16_t* pDelimiters = nullptr);
    int ReadRealArray(double* pValues, int nCount, uint32_t nFlags = 0,
                      const char16_t* pDelimiters = nullptr);

    // --- comma-separated values ---
    // One record, fields as they stand (quoted ones with their marks); 1 when
    // the record was irregular, else 0.
    int ReadCSVFields(SObjectArray<SString>& strings);
    // One record with the quotation marks of quoted fields removed and
    // doubled marks collapsed; 1 when the record was irregular, else 0.
    int ParseCommaSeparatedValues(SObjectArray<SString>& strings);

protected:
    // Skips blanks without a result.
    void SkipBlanks() {
        while (m_nCursor < m_nTextLength && m_pText[m_nCursor] <= 0x20) {
            ++m_nCursor;
        }
    }
    // The units from nStart to the cursor into the string.
    void CopyRange(SString& str, uint32_t nStart) const;
    // Parses the owned text.
    void UseOwnedText();
    void SetFileName(const char16_t* pPath);

    const char16_t* m_pText = nullptr;
    uint32_t m_nTextLength = 0;
    uint32_t m_nCursor = 0;
    uint32_t m_nMark = 0;
    char16_t* m_pszFileName = nullptr;
};

}  // namespace SSystem
