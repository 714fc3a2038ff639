// ODScript: the root of a token tree. It drives the lexer over one source
// text, nests the tokens into bracket groups, attaches comments to tokens,
// obeys the line-oriented preprocessor directives (#if, #elif/#elseif,
// #else, #endif, #define, #import, #importlib), optionally marks statement
// starts and inserts automatic semicolons, and reports every error to a
// parser error sink.
#pragma once

#include <cstdint>

#include "common/script/od_code.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
class SParserErrorInterface;
class SStringParser;
}  // namespace SSystem

namespace Ondrel {

class ODContext;

// Opens a script file named by #import: the file, or null when it cannot
// be opened. An installed opener comes first; else a text parsed for a
// script machine uses the machine's script file search, and others the
// default file opener (with the platform's path lookup).
using PFN_OD_OPEN_SCRIPT = SSystem::SFileInterface* (*)(void* pUserData,
                                                        const char16_t* pwszFileName);

// Deepest chain of nested #import directives.
inline constexpr int32_t kODMaxImportDepth = 32;
// Reported when an #import goes deeper than that.
inline constexpr const char16_t* kODImportTooDeep = u"#import の入れ子が深すぎます";
// Most files one parse imports in all (a file importing the next twice,
// down a chain, would otherwise insert an exponential number of copies).
inline constexpr int32_t kODMaxImportCount = 1024;
// Reported for an #import past that count.
inline constexpr const char16_t* kODTooManyImports = u"#import が多すぎます";
// Follows the quoted name of a file that is already being imported.
inline constexpr const char16_t* kODImportCycle = u"' のインポートが循環しています";

class QGX_EXPORT ODScript : public ODParenthesis {
    VSL_DECLARE_DYNAMIC(ODScript)
public:
    // One open conditional level.
    struct Condition {
        int32_t m_phase;  // 0 after #if, 1 after #elif/#elseif
        int32_t m_state;  // 0 waiting, 2 active, 1 done
    };
    enum ConditionState : int32_t { stateWaiting = 0, stateDone = 1, stateActive = 2 };

    ODScript() : ODParenthesis(nullptr, bracketRoot, 0) {}
    ~ODScript() override;

    // Loads the file with encoding detection and parses it: 0, or 1 when it
    // cannot be read.
    virtual int32_t LoadFile(ODContext* pContext, const char16_t* pwszFileName,
                             SSystem::SParserErrorInterface* pSink);
    virtual int32_t Parse(ODContext* pContext, ODSourceParser* pParser,
                          SSystem::SParserErrorInterface* pSink);
    // The tokenizer loop: appends the tokens of the parser's text to the
    // group. Always 0; errors go to the sink.
    virtual int32_t ParseCode(ODParenthesis* pGroup, ODContext* pContext, uint32_t nFlags,
                              ODSourceParser* pParser, SSystem::SParserErrorInterface* pSink);
    virtual int32_t ParseText(ODContext* pContext, const char16_t* pwszText,
                              SSystem::SParserErrorInterface* pSink);
    virtual int32_t ParseString(ODContext* pContext, const char16_t* pText, uint32_t nLength,
                                SSystem::SParserErrorInterface* pSink);

    // The script that a group belongs to (the nearest enclosing ODScript),
    // or null.
    static ODScript* FindScript(ODParenthesis* pGroup);
    // Reports a message to the sink with a parser over the source of the
    // group's script positioned at iSource (clipped; -1 means its end).
    static void ReportAt(SSystem::SParserErrorInterface* pSink, ODParenthesis* pGroup,
                         int32_t iSource, const char16_t* pwszMessage);

    // The opener of #import files; null restores the default. Returns the
    // previous one.
    static PFN_OD_OPEN_SCRIPT SetScriptOpener(PFN_OD_OPEN_SCRIPT pfnOpen, void* pUserData,
                                              void** ppOldUserData = nullptr);

    SSystem::SArray<Condition> m_conditions;
    SSystem::SPointerArray<ODCodeComment> m_comments;  // owned
    SSystem::SString m_strFileName;
    SSystem::SString m_strSource;
    uint8_t m_flagMarkStatements = 0;
    SSystem::SPointerArray<VSLObject> m_records;  // owned; nothing fills it

private:
    struct ParseState;
    // Adds a comment record with the text (not when empty) and stores it in
    // the token.
    void AttachComment(ODCode* pCode, SSystem::SString& strPending);
    void ParseDirective(ParseState& state, ODSourceParser& parser);
    void ParseImport(ParseState& state, ODSourceParser& parser, ODSourceParser& line);
    bool IsInactive() const;

    ParseState* m_pParseState = nullptr;  // during a parse only
    ODCodeArena* m_pArena = nullptr;      // the nodes of the tree this script roots
};

}  // namespace Ondrel
