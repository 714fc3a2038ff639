// The token tree of Ondrel source: literal, keyword, operator, symbol and
// bracket-group nodes, the fixed keyword and operator tables with the
// operator properties that the evaluator and the compiler share, the
// comment records that tokens point at, and ODSourceParser, the character
// reader that reads one token of source text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SParserErrorInterface;
class SXMLDocument;
}  // namespace SSystem

namespace Ondrel {

class ODContext;
class ODObject;
class ODParenthesis;

// The comment text (line and block comments, markers removed) written
// before a declaration or after a token on its line. GetDocument reads the
// text as an XML fragment once and keeps the tree: hosts read annotations
// such as "<name>Speed</name><range min="0" max="10"/>" from it.
class QGX_EXPORT ODCodeAnnotation {
public:
    ODCodeAnnotation() = default;
    ODCodeAnnotation(const ODCodeAnnotation&) = delete;
    ODCodeAnnotation& operator=(const ODCodeAnnotation&) = delete;
    ~ODCodeAnnotation();

    // The fragment's tree: a document node whose children are the
    // fragment's top-level nodes (what parses of a broken fragment, empty
    // for text that holds no markup). Parsed on first use; never null.
    SSystem::SXMLDocument* GetDocument();

    SSystem::SString m_strText;

private:
    std::atomic<SSystem::SXMLDocument*> m_pDocument{nullptr};
};

// A comment collected from the source and attached to a token; owned by the
// root script.
class ODCodeComment : public ODCodeAnnotation {
public:
    uint32_t m_nUserValue = 0;
};

// Keyword ids: indexes of the keyword table.
enum ODKeyword : int32_t {
    keywordImport = 0,
    keywordClass = 1,
    keywordStruct = 2,
    keywordFunction = 3,
    keywordExtends = 4,
    keywordImplements = 5,
    keywordFor = 6,
    keywordWhile = 7,
    keywordDo = 8,
    keywordIf = 9,
    keywordElse = 10,
    keywordSwitch = 11,
    keywordCase = 12,
    keywordDefault = 13,
    keywordBreak = 14,
    keywordContinue = 15,
    keywordTry = 16,
    keywordCatch = 17,
    keywordThrow = 18,
    keywordReturn = 19,
    keywordWith = 20,
    keywordSynchronized = 21,
    keywordStatic = 22,
    keywordAbstract = 23,
    keywordNative = 24,
    keywordConst = 25,
    keywordPublic = 26,
    keywordProtected = 27,
    keywordPrivate = 28,
    keywordVar = 29,
    keywordVoid = 30,
    keywordBoolean = 31,
    keywordByte = 32,
    keywordShort = 33,
    keywordChar = 34,
    keywordInt = 35,
    keywordLong = 36,
    keywordFloat = 37,
    keywordDouble = 38,
    keywordThis = 39,
    keywordSuper = 40,
    keywordExtern = 41,
    keywordStatementMarker = 42,  // never read from text
};
inline constexpr int32_t kODKeywordCount = 42;

// Operator ids: indexes of the operator table.
enum ODOperatorId : int32_t {
    operatorAdd = 0,
    operatorSubtract = 1,
    operatorMultiply = 2,
    operatorDivide = 3,
    operatorModulo = 4,
    operatorBitAnd = 5,
    operatorBitOr = 6,
    operatorBitXor = 7,
    operatorBitNot = 8,
    operatorShiftRightUnsigned = 9,
    operatorShiftLeft = 10,
    operatorShiftRight = 11,
    operatorIncrement = 12,
    operatorDecrement = 13,
    operatorEqual = 14,
    operatorNotEqual = 15,
    operatorLessOrEqual = 16,
    operatorLess = 17,
    operatorGreaterOrEqual = 18,
    operatorGreater = 19,
    operatorIdentical = 20,
    operatorNotIdentical = 21,
    operatorLogicalAnd = 22,
    operatorLogicalOr = 23,
    operatorLogicalNot = 24,
    operatorAssign = 25,
    operatorAddAssign = 26,
    operatorSubtractAssign = 27,
    operatorMultiplyAssign = 28,
    operatorDivideAssign = 29,
    operatorModuloAssign = 30,
    operatorBitAndAssign = 31,
    operatorBitOrAssign = 32,
    operatorBitXorAssign = 33,
    operatorShiftRightUnsignedAssign = 34,
    operatorShiftLeftAssign = 35,
    operatorShiftRightAssign = 36,
    operatorScope = 37,
    operatorMember = 38,
    operatorMemberPointer = 39,
    operatorInstanceOf = 40,
    operatorNew = 41,
    operatorConditional = 42,
    operatorColon = 43,
    operatorComma = 44,
    operatorSemicolon = 45,
    operatorArrow = 46,
};
inline constexpr int32_t kODOperatorCount = 47;

// Operator property flags.
enum ODOperatorFlag : int32_t {
    operatorFlagBinary = 0x01,
    operatorFlagPrefix = 0x02,
    operatorFlagPostfix = 0x04,
    operatorFlagSpecial = 0x08,  // the evaluator handles the operands itself
    operatorFlagRightAssociative = 0x10,
};

// The four property words of an operator.
struct ODOperatorProperty {
    int32_t m_flags;
    int32_t m_binaryPrecedence;
    int32_t m_prefixPrecedence;
    int32_t m_postfixPrecedence;
};

// The 89 texts: 42 keywords, then 47 operators.
QGX_EXPORT extern const char16_t* const g_odTokenTexts[kODKeywordCount + kODOperatorCount];
QGX_EXPORT extern const ODOperatorProperty g_odOperatorProperties[kODOperatorCount];

// Keyword id 0-41 of the text, or -1 (exact comparison).
QGX_EXPORT int32_t odFindKeyword(const char16_t* pText, uint32_t nLength);
// Operator id 0-46 of the text, or -1.
QGX_EXPORT int32_t odFindOperator(const char16_t* pText, uint32_t nLength);
inline const char16_t* odKeywordText(int32_t id) {
    return id >= 0 && id < kODKeywordCount ? g_odTokenTexts[id] : nullptr;
}
inline const char16_t* odOperatorText(int32_t id) {
    return id >= 0 && id < kODOperatorCount ? g_odTokenTexts[kODKeywordCount + id] : nullptr;
}

// --------------------------------------------------------------- tokens

// Blocks for the token nodes of one script, taken from the global heap in
// growing slabs and given back all at once with the script. A script's
// tokens are made and dropped together, so that one text's hundreds of
// thousands of nodes cost a few heap calls instead of one each.
class QGX_EXPORT ODCodeArena {
public:
    ODCodeArena() = default;
    ODCodeArena(const ODCodeArena&) = delete;
    ODCodeArena& operator=(const ODCodeArena&) = delete;
    ~ODCodeArena();

    // A block aligned to kAlignment, or null without memory. What is made
    // in an arena (token nodes, group lists) needs no more than that.
    static constexpr size_t kAlignment = 8;
    void* Allocate(size_t nBytes);
    // The arena's one copy of a name, or null without memory. Symbols of
    // the same name share it.
    const SSystem::SString* Intern(const char16_t* pName, uint32_t nLength);

    // The header of a slab: the slab made before it and its size in bytes.
    struct Slab {
        Slab* m_pNext;
        size_t m_nSize;
    };

    // The slabs of deleted arenas are kept, up to this many bytes in all,
    // for the arenas made later, whose nodes then land on memory that is
    // already mapped in.
    static constexpr size_t kMaxCachedSlabBytes = size_t(64) << 20;
    // Gives the kept slabs back to the heap.
    static void ReleaseCachedSlabs();
    // Bytes of the kept slabs.
    static size_t GetCachedSlabBytes();

private:
    bool GrowNames();

    SSystem::SPointerArray<SSystem::SString> m_names;  // owned; open addressing
    uint32_t m_nNames = 0;
    Slab* m_pSlabs = nullptr;
    uint8_t* m_pNext = nullptr;
    uint8_t* m_pEnd = nullptr;
    size_t m_nNextSlab = 2048;
};

class QGX_EXPORT ODCode : public VSLObject {
    VSL_DECLARE_DYNAMIC(ODCode)
public:
    // Nodes come from the global heap, or from a script's arena when made
    // while it parses; deleting a node of an arena only destroys it (the
    // arena gives its memory back with the script).
    using VSLObject::operator new;
    static void* operator new(size_t nSize, ODCodeArena* pArena) noexcept;
    static void operator delete(ODCode* pCode, std::destroying_delete_t);
    // Called only when the constructor of a node throws: a heap block goes
    // back to the heap, an arena block stays with its arena.
    static void operator delete(void* pBlock) { VSLObject::operator delete(pBlock); }
    static void operator delete(void*, ODCodeArena*) noexcept {}

    enum Type : int32_t {
        codeLiteral = 0,
        codeControl = 1,
        codeOperator = 2,
        codeParenthesis = 3,
        codeSymbol = 4,
    };

    ODCode(int32_t nType, int32_t iSource)
        : m_type(nType), m_iSource(iSource), m_bInArena(t_bNextInArena) {
        t_bNextInArena = false;
    }
    ODCode(const ODCode&) = delete;
    ODCode& operator=(const ODCode&) = delete;
    ~ODCode() override;

    bool IsControl(int32_t idKeyword) const;
    bool IsOperator(int32_t idOperator) const;
    bool IsParenthesis(int32_t nBracket) const;
    // The statement marker: keyword id 42.
    bool IsStatementMarker() const { return IsControl(keywordStatementMarker); }

    // The comment written before the token (not owned), or null. Few
    // tokens have one: it is kept beside the tokens, not in each of them.
    ODCodeComment* GetComment() const { return m_bHasComment ? FindComment(this) : nullptr; }
    void SetComment(ODCodeComment* pComment);

    int32_t m_type;
    int32_t m_iSource;  // character index into the source text
    bool m_bInArena;    // made by operator new with an arena

private:
    static ODCodeComment* FindComment(const ODCode* pCode);

    bool m_bHasComment = false;

    // Set by operator new with an arena for the node being constructed.
    static inline thread_local bool t_bNextInArena = false;
};

class QGX_EXPORT ODCodeLiteral : public ODCode {
    VSL_DECLARE_DYNAMIC(ODCodeLiteral)
public:
    // Takes over the caller's reference of the value.
    ODCodeLiteral(ODObject* pValue, int32_t iSource);
    ~ODCodeLiteral() override;

    ODObject* m_pValue;  // one reference
};

class QGX_EXPORT ODCodeControl : public ODCode {
    VSL_DECLARE_DYNAMIC(ODCodeControl)
public:
    ODCodeControl(int32_t idKeyword, int32_t iSource)
        : ODCode(codeControl, iSource), m_idKeyword(idKeyword) {}

    int32_t m_idKeyword;  // 0-41, 42 for a statement marker
};

class QGX_EXPORT ODCodeOperator : public ODCode {
    VSL_DECLARE_DYNAMIC(ODCodeOperator)
public:
    ODCodeOperator(int32_t idOperator, int32_t iSource)
        : ODCode(codeOperator, iSource), m_idOperator(idOperator) {}

    int32_t m_idOperator;  // 0-46
};

class QGX_EXPORT ODCodeSymbol : public ODCode {
    VSL_DECLARE_DYNAMIC(ODCodeSymbol)
public:
    // With a copy of the name of its own.
    ODCodeSymbol(const char16_t* pName, uint32_t nLength, int32_t iSource)
        : ODCode(codeSymbol, iSource),
          m_pOwnName(new SSystem::SString(pName, static_cast<int>(nLength))),
          m_strName(*m_pOwnName) {}
    // With a name that outlives it (a name of its script's arena).
    ODCodeSymbol(const SSystem::SString& strShared, int32_t iSource)
        : ODCode(codeSymbol, iSource), m_strName(strShared) {}
    ~ODCodeSymbol() override;

private:
    // Null for a shared name: a parse's symbols (most of a script's tokens)
    // carry one pointer, not a string of their own.
    SSystem::SString* m_pOwnName = nullptr;

public:
    const SSystem::SString& m_strName;  // the identifier text
};

// The child tokens of a group: pointers in heap storage, or, for the
// groups a parse makes, in their script's arena, made once at the group's
// final size when it closes.
class QGX_EXPORT ODCodeList {
public:
    ODCodeList() = default;
    ODCodeList(const ODCodeList&) = delete;
    ODCodeList& operator=(const ODCodeList&) = delete;
    ~ODCodeList() { FreeStorage(); }

    uint32_t GetLength() const { return m_nLength; }
    // The pointer at i, or null when i is not below the length.
    ODCode* GetAt(uint32_t i) const { return i < m_nLength ? m_pData[i] : nullptr; }
    ODCode*& operator[](uint32_t i) { return m_pData[i]; }
    ODCode* operator[](uint32_t i) const { return m_pData[i]; }
    ODCode** begin() { return m_pData; }
    ODCode** end() { return m_pData + m_nLength; }
    ODCode* const* begin() const { return m_pData; }
    ODCode* const* end() const { return m_pData + m_nLength; }

    // Appends one pointer (heap storage, growing by half); false without
    // memory.
    bool Add(ODCode* pCode);
    // Appends n pointers; storage from the arena when given and the list is
    // empty. False without memory.
    bool AppendAll(ODCode* const* ppCodes, uint32_t n, ODCodeArena* pArena);
    // Forgets the pointers (nothing is deleted) and frees heap storage.
    void FreeStorage();

private:
    bool Reserve(uint32_t n);

    ODCode** m_pData = nullptr;
    uint32_t m_nLength = 0;
    uint32_t m_nCapacity = 0;
    bool m_bArena = false;
};

// A bracket group; owns its child tokens. Groups nest at most
// kODMaxGroupDepth deep, so walking the tree never exhausts the stack.
class QGX_EXPORT ODParenthesis : public ODCode {
    VSL_DECLARE_DYNAMIC(ODParenthesis)
public:
    enum Bracket : int32_t {
        bracketRoot = -1,
        bracketParenthesis = 0,
        bracketSquare = 1,
        bracketCurly = 2,
    };

    ODParenthesis(ODParenthesis* pParent, int32_t nBracket, int32_t iSource)
        : ODCode(codeParenthesis, iSource), m_pParent(pParent), m_bracket(nBracket) {}
    // Deletes every child token.
    ~ODParenthesis() override;

    uint32_t GetCount() const { return m_codes.GetLength(); }
    ODCode* GetAt(uint32_t i) const { return m_codes.GetAt(i); }
    ODCode* GetLast() const {
        return m_codes.GetLength() != 0 ? m_codes[m_codes.GetLength() - 1] : nullptr;
    }
    // Appends a token the group then owns.
    void Append(ODCode* pCode) { m_codes.Add(pCode); }
    // Deletes every child token.
    void DeleteCodes();

    ODParenthesis* m_pParent;
    int32_t m_bracket;
    ODCodeList m_codes;  // owned tokens
};

// Deepest nesting of bracket groups (imported scripts count as a level).
inline constexpr int32_t kODMaxGroupDepth = 256;
// Reported for a group opened deeper than that; its tokens are dropped.
inline constexpr const char16_t* kODGroupTooDeep = u"括弧の入れ子が深すぎます";

// ------------------------------------------------------------ source parser

class QGX_EXPORT ODSourceParser : public SSystem::SStringParser {
    VSL_DECLARE_DYNAMIC(ODSourceParser)
public:
    ODSourceParser() = default;
    explicit ODSourceParser(const char16_t* pText) : SStringParser(pText) {}
    explicit ODSourceParser(const SSystem::SString& str) : SStringParser(str) {}

    // Reads one token at the read index: -1 at the end or for a space, 1
    // after an operator run, 2 for a bracket or separator, 0 for a word.
    int ReadOperator();
    // The base parser's token reading goes through ReadOperator.
    int PassToken() override;

    // The units of the parsed text.
    const char16_t* GetUnits() const { return m_pText; }
    using SStringParser::SetFileName;
    void SetIndex(uint32_t nIndex) { m_nCursor = nIndex < m_nTextLength ? nIndex : m_nTextLength; }
};

// Character classes of source text.
QGX_EXPORT bool odIsSourceSeparator(char16_t wch);
QGX_EXPORT bool odIsSourcePunctuation(char16_t wch);

// The literal values of one parse by their source text. The evaluator and
// the compiler only clone literal values, so tokens of the same literal
// text can share one value without anyone telling; a text with thousands
// of "0" literals then makes one value instead of thousands.
class QGX_EXPORT ODLiteralCache {
public:
    ODLiteralCache() = default;
    ODLiteralCache(const ODLiteralCache&) = delete;
    ODLiteralCache& operator=(const ODLiteralCache&) = delete;
    // Releases the cache's references (through the context when given).
    ~ODLiteralCache() { Clear(nullptr); }
    void Clear(ODContext* pContext);

    // The value of the text (one more reference), or null.
    ODObject* Find(const char16_t* pText, uint32_t nLength) const;
    // Keeps the value (one more reference) under the text, which must stay
    // valid while the cache holds it.
    void Add(const char16_t* pText, uint32_t nLength, ODObject* pValue);

private:
    struct Entry {
        const char16_t* m_pText;
        uint32_t m_nLength;
        uint32_t m_nHash;
        ODObject* m_pValue;
    };
    SSystem::SArray<Entry> m_entries;  // open addressing
    uint32_t m_nCount = 0;
};

// Literal readers. Each starts at the opening quote or first digit, leaves
// the read index after the literal and returns the counted value made by
// the context (null when it made none), or shared through the cache when
// one is given. Errors go to the sink.
QGX_EXPORT ODObject* odReadNumberLiteral(ODContext* pContext, ODSourceParser& parser,
                                         ODLiteralCache* pCache = nullptr);
QGX_EXPORT ODObject* odReadStringLiteral(ODContext* pContext, ODSourceParser& parser,
                                         SSystem::SParserErrorInterface* pSink,
                                         ODLiteralCache* pCache = nullptr);
QGX_EXPORT ODObject* odReadCharacterLiteral(ODContext* pContext, ODSourceParser& parser,
                                            SSystem::SParserErrorInterface* pSink,
                                            ODLiteralCache* pCache = nullptr);
// Decodes the escapes of a quoted text's units into strText.
QGX_EXPORT void odDecodeEscapes(const char16_t* pUnits, uint32_t nLength,
                                SSystem::SString& strText);

}  // namespace Ondrel
