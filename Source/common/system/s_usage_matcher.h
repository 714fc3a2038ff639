// SUsageMatcher matches text against a usage: a small pattern language for
// how a command or declaration is written. A usage is compiled once into a
// tree of nodes; the matcher then checks the text at a parser's cursor,
// collecting captured parameters, or finds where the usage first matches.
//
//   token          a token of the usage matches that token
//   &text& &+text&  literal text (with '+': ASCII letters without case);
//   &!text&        a token compared without case
//   blanks         any run of blanks, also none
//   %t %n          any one token; a decimal number with an optional sign
//   %s %x          any text up to where the rest matches (by unit or token;
//                  by expression term)
//   %cC            text up to the character C, which must be there
//   %41            the unit of hexadecimal code 41
//   \C             the character C; a final '\' requires the end
//   <a-z> <-0-9>*  a character (not) in the set; '*' for as many as match
//   [ ... ]        optional; { a | b } the first alternative that matches
//   ( ... )        a captured parameter; * repeats the preceding element
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SStringParser;

class QGX_EXPORT SUsageMatcher : public VSLObject {
    VSL_DECLARE_DYNAMIC(SUsageMatcher)
public:
    enum NodeKind : int32_t {
        utToken = 0,
        utText = 1,
        utSpace = 2,
        utSeekChar = 3,
        utWildCardToken = 4,
        utWildCardUsage = 5,
        utWildCardExpression = 6,
        utNumber = 7,
        utEnd = 8,
        utCharSet = 9,
        utRepeat = 10,
        utParamBegin = 11,
        utParamEnd = 12,
        utOptional = 13,
        utChoice = 14,
        utSequence = 15,
    };
    enum NodeFlag : uint32_t {
        flagNoCase = 1,
        flagNegated = 2,
        flagRepeated = 4,
    };

    struct Node {
        int32_t m_nKind = utSequence;
        uint32_t m_nFlags = 0;
        Node* m_pParent = nullptr;  // not owned
        SString m_strText;
        uint64_t m_set[2] = {0, 0};  // units 0 to 127 of a character set
        SObjectArray<Node> m_children;

        bool HasUnit(char16_t wch) const;
    };

    SUsageMatcher() = default;
    SUsageMatcher(const SUsageMatcher&) = delete;
    SUsageMatcher& operator=(const SUsageMatcher&) = delete;
    ~SUsageMatcher() override;

    // SetUsage, then Match when it succeeded (a null sink ignores messages).
    virtual int SetUsageAndMatch(SStringParser& parser, const char16_t* pwszUsage,
                                 SObjectArray<SString>* pParameters, SParserErrorInterface* pSink);
    // SetUsage, then Find.
    virtual int64_t SetUsageAndFind(SStringParser& parser, const char16_t* pwszUsage, int32_t nKind,
                                    SParserErrorInterface* pSink);
    // Compiles the usage (the old tree is deleted first). 0, or 1 after a
    // compile error (the partial tree stays).
    virtual int SetUsage(const char16_t* pwszUsage, SParserErrorInterface* pSink);
    virtual void Clear();
    // 0 with the cursor after the matched text and the captures appended;
    // otherwise non-zero with the cursor where it was (1 without a usage).
    virtual int Match(SStringParser& parser, SObjectArray<SString>* pParameters,
                      SParserErrorInterface* pSink);
    // Where the usage first matches at or after the cursor, stepping by the
    // wildcard kind (4 by token, 5 by unit, 6 by term); -1 when nowhere.
    // The cursor does not move.
    virtual int64_t Find(SStringParser& parser, int32_t nKind);
    virtual int MatchNode(SStringParser& parser, const Node* pNode,
                          SObjectArray<SString>* pParameters, SParserErrorInterface* pSink);
    virtual int MatchSequence(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                              SObjectArray<SString>* pParameters, SParserErrorInterface* pSink);
    virtual int64_t FindNext(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                             int32_t nKind);
    virtual int64_t FindElement(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                                const Node* pElement, int32_t nKind);

    static uint32_t CountParameters(const Node* pNode);
    const Node* GetRoot() const { return m_pRoot; }
    bool HasUsage() const { return m_bUsage != 0; }

private:
    int Compile(SStringParser& parser, Node* pNode, uint32_t nEnd, SParserErrorInterface* pSink);

    Node* m_pRoot = nullptr;
    uint8_t m_bUsage = 0;
};

}  // namespace SSystem
