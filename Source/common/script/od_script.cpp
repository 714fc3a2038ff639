/*
 * Turns script text into a tree of tokens, with a group for each pair of brackets and a nested
 * script for an imported file. The entry points hand a parser to ParseCode, whose loop sorts the
 * text into spaces, comments, directives, brackets, literals and words. Tokens of open groups wait
 * in one shared list and move into their group when it closes. Directives are run during parsing:
 * conditions switch regions off, #define puts a variable into the context, and #import calls
 * ParseCode again on a child script. Such nested calls share the import count and the condition
 * levels, and their nodes come from the top script's arena.
 */
#include "common/script/od_script.h"

#include <cstring>

#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_text_encoding.h"

// A script is itself a bracket group, which is why an imported script can be placed as a token
// inside the group that imports it.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODScript, "Ondrel::ODScript", Ondrel::ODParenthesis)

namespace Ondrel {

using SSystem::SParserErrorInterface;
using SSystem::SString;

namespace {

// An installed opener serves the whole process and takes precedence over a machine's openers and
// the system default.
PFN_OD_OPEN_SCRIPT g_pfnOpenScript = nullptr;
void* g_pOpenScriptUserData = nullptr;

// The first source that applies decides: the installed opener, then the context's machine, then
// the system's default. When it returns null the next one is not tried. The caller owns the file
// and has to delete it.
SSystem::SFileInterface* OpenScriptFile(ODContext* pContext, const char16_t* pwszFileName) {
    if (g_pfnOpenScript != nullptr) {
        return g_pfnOpenScript(g_pOpenScriptUserData, pwszFileName);
    }
    // A machine's text searches the machine's openers and directories.
    if (ODVirtualMachine* pVM = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr) {
        return pVM->OpenScriptFile(pwszFileName);
    }
    SSystem::PFN_SFILE_DEFAULT_OPEN pfnOpen = SSystem::GetDefaultFileOpen();
    if (pfnOpen == nullptr) {
        pfnOpen = &SSystem::vslOpenFile;
    }
    return pfnOpen(pwszFileName, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
}

// Without a sink the message is dropped and parsing goes on; errors do not stop the parser by
// themselves.
void Report(SParserErrorInterface* pSink, SSystem::SStringParser* pParser,
            const char16_t* pwszMessage) {
    if (pSink != nullptr) {
        pSink->ReportError(pParser, pwszMessage);
    }
}

// Only the line feed ends a line. A carriage return is at or below 0x20 and counts as a space, so
// both line ending styles work.
bool IsLineEnd(char16_t wch) {
    return wch == u'\n';
}

// Encoding numbers of the names an #import may give.
int EncodingOfName(const SString& strName) {
    static constexpr struct {
        const char16_t* pwszName;
        int nEncoding;
    } kNames[] = {
        {u"shift_jis", 0}, {u"utf-8", 1}, {u"iso-2022-jp", 2}, {u"euc-jp", 3}, {u"utf-16", 4}};
    for (const auto& name : kNames) {
        if (strName.CompareTextNoCase(name.pwszName) == 0) {
            return name.nEncoding;
        }
    }
    // An unknown name gives the same -1 as an #import without an encoding.
    return -1;
}

}  // namespace

// What one ParseCode call works with; imports nest their own.
struct ODScript::ParseState {
    // A call's state lives on its stack and is linked through m_pParseState while the call runs,
    // so an import can reach the state of the call that started it.
    ODContext* m_pContext;
    SParserErrorInterface* m_pSink;
    uint32_t m_nFlags;
    ODParenthesis* m_pStart;    // the group the call fills
    ODParenthesis* m_pCurrent;  // the group tokens go to
    int32_t m_nDepth;           // nesting of the current group
    int32_t m_nDropDepth = 0;   // > 0 inside a group too deep to keep
    // True until a token is added on the line. It decides whether '#' starts a directive, whether
    // a semicolon may be inserted, and whether a comment belongs to the token before it or the one
    // after.
    bool m_bLineStart = true;
    // True when the next word or operator begins a statement, which is where a statement marker
    // goes.
    bool m_bStatementStart = true;
    SString m_strPending;               // comment text not yet attached
    ODCodeArena* m_pArena = nullptr;    // where the nodes are made
    int32_t m_nOwnImports = 0;          // the outermost call's count
    // Points into the outermost call's state, so files imported at any depth add up to one total.
    int32_t* m_pImportCount = nullptr;  // files imported by the outermost call
    // The import chain: file names from the outermost script in.
    SSystem::SPointerArray<const SString> m_imports;
    // The tokens of the open groups, in order; each open group's tokens
    // start at its entry of m_starts (the first is the start group's). A
    // group's list is made once, at its final size, when it closes.
    SSystem::SArray<ODCode*> m_pending;
    // Literal values shared by the tokens of the same literal text.
    ODLiteralCache m_literals;
    SSystem::SArray<uint32_t> m_starts;

    // Adds a token to the current group (deleted without memory).
    void Push(ODCode* pCode) {
        // The list gives no result for a failed growth, so the length tells whether the token went
        // in.
        uint32_t n = m_pending.GetLength();
        m_pending.AddElement(pCode);
        if (m_pending.GetLength() != n + 1) {
            delete pCode;
        }
    }
    // The current group's last token, or null.
    ODCode* Last() const {
        // Tokens before nStart belong to outer groups and must not be returned, so a group just
        // opened has no last token. The start group may already hold tokens from before this call,
        // hence its fallback.
        uint32_t nStart = m_starts[m_starts.GetLength() - 1];
        if (m_pending.GetLength() > nStart) {
            return m_pending[m_pending.GetLength() - 1];
        }
        return m_starts.GetLength() == 1 ? m_pStart->GetLast() : nullptr;
    }
    // Opens a group made as a token of the current one.
    void Open(ODParenthesis* pGroup) {
        // The group is pushed before the start is noted, so it counts as a token of its parent and
        // its content begins after it. For "a ( b" the list is a, group, b and the starts are 0
        // and 2.
        Push(pGroup);
        m_starts.AddElement(m_pending.GetLength());
        m_pCurrent = pGroup;
    }
    // Moves the tokens from nStart on into the group's list.
    void Flush(ODParenthesis* pGroup, uint32_t nStart) {
        // If the group's list cannot take the tokens, they are deleted here, as nobody would own
        // them any more. The waiting list is cut back either way.
        uint32_t nCount = m_pending.GetLength() - nStart;
        if (!pGroup->m_codes.AppendAll(m_pending.GetData() + nStart, nCount, m_pArena)) {
            for (uint32_t i = nStart; i < m_pending.GetLength(); ++i) {
                delete m_pending[i];
            }
        }
        m_pending.SetCount(nStart);
    }
    // Closes the current group.
    void Close() {
        // Must not be called for the start group, whose entry is the first in m_starts. The caller
        // keeps m_nDepth in step. In the example at Open, b moves into the group, leaving a and
        // the group with the single start 0.
        uint32_t nTop = m_starts.GetLength() - 1;
        Flush(m_pCurrent, m_starts[nTop]);
        m_starts.SetCount(nTop);
        m_pCurrent = m_pCurrent->m_pParent;
    }
};

ODScript::~ODScript() {
    // Compiled calls noted positions in the groups that go now.
    odForgetMissingMethodPositions(this);
    // The order matters: the nodes lie in the arena, so they are destroyed before the arena goes,
    // and they point to their comments, which go after them. An imported script has no arena of
    // its own, since its nodes came from the top script's.
    DeleteCodes();
    delete m_pArena;
    for (ODCodeComment* pComment : m_comments) {
        delete pComment;
    }
    for (VSLObject* pRecord : m_records) {
        delete pRecord;
    }
}

// Function and user data belong together, so both old values are handed back and the caller can
// restore the pair later.
PFN_OD_OPEN_SCRIPT ODScript::SetScriptOpener(PFN_OD_OPEN_SCRIPT pfnOpen, void* pUserData,
                                             void** ppOldUserData) {
    PFN_OD_OPEN_SCRIPT pfnOld = g_pfnOpenScript;
    if (ppOldUserData != nullptr) {
        *ppOldUserData = g_pOpenScriptUserData;
    }
    g_pfnOpenScript = pfnOpen;
    g_pOpenScriptUserData = pUserData;
    return pfnOld;
}

// Finds the innermost script around the group. For a token from an imported file that is the
// imported script, whose text its position refers to.
ODScript* ODScript::FindScript(ODParenthesis* pGroup) {
    for (ODParenthesis* p = pGroup; p != nullptr; p = p->m_pParent) {
        if (auto* pScript = vslDynamicCast<ODScript>(p)) {
            return pScript;
        }
    }
    return nullptr;
}

void ODScript::ReportAt(SParserErrorInterface* pSink, ODParenthesis* pGroup, int32_t iSource,
                        const char16_t* pwszMessage) {
    if (pSink == nullptr) {
        return;
    }
    // A parser is set up over the kept source just to carry file name and position to the sink.
    // When no script is found it stays empty, and the message is still reported.
    ODSourceParser parser;
    ODScript* pScript = FindScript(pGroup);
    if (pScript != nullptr) {
        parser.AttachBuffer(pScript->m_strSource.GetText(),
                            static_cast<int>(pScript->m_strSource.GetLength()));
        uint32_t nLength = pScript->m_strSource.GetLength();
        parser.SetFileName(pScript->m_strFileName.GetText());
        // A position outside the text is moved to its end: in a source of 100 characters both -1
        // and 120 become 100.
        parser.SetIndex(iSource < 0 || static_cast<uint32_t>(iSource) > nLength
                            ? nLength
                            : static_cast<uint32_t>(iSource));
    }
    pSink->ReportError(&parser, pwszMessage);
}

// ----------------------------------------------------------- entry points

int32_t ODScript::LoadFile(ODContext* pContext, const char16_t* pwszFileName,
                           SParserErrorInterface* pSink) {
    ODSourceParser parser;
    // A file that cannot be read leaves the script as it was and returns 1.
    if (parser.LoadFile(pwszFileName) != 0) {
        Report(pSink, &parser, u"ソースファイルを読み込めませんでした");
        return 1;
    }
    // The file starts the import chain, so that it cannot import itself.
    m_strFileName.AssignText(pwszFileName);
    // ParseCode returns 0 for text with errors too, so the result of LoadFile says only that the
    // file was read; syntax errors reach the caller through the sink.
    if (ParseCode(this, pContext, 0, &parser, pSink) == 0) {
        m_strSource.AssignPart(parser.GetTextBuffer(), static_cast<int>(parser.GetTextLength()));
    }
    return 0;
}

int32_t ODScript::Parse(ODContext* pContext, ODSourceParser* pParser,
                        SParserErrorInterface* pSink) {
    if (pParser == nullptr) {
        return 1;
    }
    // The source is kept before parsing, so that errors reported while
    // parsing can already be placed.
    m_strSource.AssignPart(pParser->GetTextBuffer(), static_cast<int>(pParser->GetTextLength()));
    // The result is ignored for the same reason: 0 from Parse means that the text was processed,
    // not that it was free of errors.
    ParseCode(this, pContext, 0, pParser, pSink);
    return 0;
}

int32_t ODScript::ParseText(ODContext* pContext, const char16_t* pwszText,
                            SParserErrorInterface* pSink) {
    // The script's own copy of the text is the one the parser reads, so the
    // text is copied once.
    m_strSource.AssignText(pwszText != nullptr ? pwszText : u"");
    ODSourceParser parser;
    // The parser reads the buffer of m_strSource, which therefore must not change until ParseCode
    // returns.
    parser.AttachBuffer(m_strSource.GetText(), static_cast<int>(m_strSource.GetLength()));
    ParseCode(this, pContext, 0, &parser, pSink);
    return 0;
}

int32_t ODScript::ParseString(ODContext* pContext, const char16_t* pText, uint32_t nLength,
                              SParserErrorInterface* pSink) {
    ODSourceParser parser;
    // A null text is taken as an empty one, and nLength is then ignored so that nothing is read
    // past it.
    parser.AttachBuffer(pText != nullptr ? pText : u"",
                        pText != nullptr ? static_cast<int>(nLength) : 0);
    return Parse(pContext, &parser, pSink);
}

// ------------------------------------------------------------- the loop

void ODScript::AttachComment(ODCode* pCode, SString& strPending) {
    // Without a token to take it, the waiting text is dropped. The text is emptied on each path,
    // so it can never be attached twice.
    if (pCode == nullptr || strPending.IsEmpty()) {
        strPending.Resize(0);
        return;
    }
    auto* pComment = new ODCodeComment;
    if (pComment != nullptr) {
        pComment->m_strText.Assign(strPending);
        // The script owns the comment and the token only points to it. Comments of imported files
        // also land in the list of the script whose ParseCode runs, not in the child's.
        m_comments.Add(pComment);
        pCode->SetComment(pComment);
    }
    strPending.Resize(0);
}

// One level that is not active is enough, so an active branch nested in a skipped one is still
// skipped.
bool ODScript::IsInactive() const {
    for (const Condition& level : m_conditions) {
        if (level.m_state != stateActive) {
            return true;
        }
    }
    return false;
}

// Fills pGroup from the parser's text. It may be called again while it runs, for an import; the
// group then differs but the script object stays the same, so condition levels and comments are
// shared. Errors are reported and parsing continues where it can.
int32_t ODScript::ParseCode(ODParenthesis* pGroup, ODContext* pContext, uint32_t nFlags,
                            ODSourceParser* pParser, SParserErrorInterface* pSink) {
    if (pGroup == nullptr || pParser == nullptr) {
        return 0;
    }
    ODSourceParser& parser = *pParser;
    ParseState state;
    state.m_pContext = pContext;
    state.m_pSink = pSink;
    state.m_nFlags = nFlags;
    state.m_pStart = pGroup;
    state.m_pCurrent = pGroup;
    state.m_starts.AddElement(0);
    ParseState* pOuterState = m_pParseState;
    // An import counts as one more level than the group it stands in, so a cap on depth holds
    // across files: imported at depth 3, a file starts at 4.
    state.m_nDepth = pOuterState != nullptr ? pOuterState->m_nDepth + 1 : 0;
    state.m_pImportCount =
        pOuterState != nullptr ? pOuterState->m_pImportCount : &state.m_nOwnImports;
    if (pOuterState != nullptr) {
        // The chain is copied from the importing call, including the file now being parsed, which
        // ParseImport added just before.
        state.m_imports.Assign(pOuterState->m_imports);
    } else if (!m_strFileName.IsEmpty()) {
        state.m_imports.Add(&m_strFileName);
    }
    m_pParseState = &state;
    // Nodes go to the arena of the script at the top of the group's tree.
    ODParenthesis* pTop = pGroup;
    // A child script is linked to its parent before it is parsed, so this climb also leads from an
    // imported file to the outermost script.
    while (pTop->m_pParent != nullptr) {
        pTop = pTop->m_pParent;
    }
    ODCodeArena* pArena = nullptr;
    if (auto* pRoot = vslDynamicCast<ODScript>(pTop)) {
        if (pRoot->m_pArena == nullptr) {
            // Made on first use and kept for later parses, as the nodes live in it until the
            // destructor runs.
            pRoot->m_pArena = new ODCodeArena;
        }
        pArena = pRoot->m_pArena;
    }
    state.m_pArena = pArena;
    // Kept in a variable because the levels change only in directives; it is worked out again
    // after each one.
    bool bInactive = IsInactive();
    const uint32_t nOptions = pContext != nullptr ? pContext->GetOptions() : 0;
    const bool bAutoSemicolon = (nOptions & ODContext::optionLineBreakEndsStatement) != 0;

    // Appends a token made from the text (literals included).
    auto appendToken = [&](ODCode* pCode) {
        if (pCode == nullptr) {
            return;
        }
        // Tokens inside a group that is too deep have nowhere to go and are deleted at once.
        if (state.m_nDropDepth > 0) {
            delete pCode;
            return;
        }
        // With the option on, a line break ends a statement unless an operator stands on either
        // side of it. In "a = 1" followed by "b = 2" a semicolon goes in before b; a second line
        // "+ 2" continues the first, as does anything after a line that ends in "=".
        if (pCode->m_type != ODCode::codeOperator && state.m_bLineStart && bAutoSemicolon) {
            ODCode* pLast = state.Last();
            if (pLast != nullptr && pLast->m_type != ODCode::codeOperator) {
                state.Push(new (pArena) ODCodeOperator(operatorSemicolon,
                                                       static_cast<int32_t>(parser.GetIndex())));
                state.m_bStatementStart = false;
            }
        }
        // The comment is attached after the semicolon was inserted, so it goes to the real token
        // and not to the semicolon.
        AttachComment(pCode, state.m_strPending);
        state.Push(pCode);
        state.m_bLineStart = false;
    };

    while (!parser.IsEnd()) {
        const char16_t* p = parser.GetTextBuffer();
        const uint32_t n = parser.GetTextLength();
        uint32_t i = parser.GetIndex();
        char16_t wch = p[i];

        // Spaces, a run at a time.
        if (wch <= 0x20) {
            // Taking the whole run at once still notes each line feed, since the line start flag
            // depends on it.
            do {
                if (IsLineEnd(p[i])) {
                    state.m_bLineStart = true;
                }
                ++i;
            } while (i < n && p[i] <= 0x20);
            parser.SetIndex(i);
            continue;
        }

        // Comments.
        if (wch == u'/' && i + 1 < n && (p[i + 1] == u'/' || p[i + 1] == u'*')) {
            if (p[i + 1] == u'/') {
                uint32_t nStart = i + 2;
                if (nStart < n && p[nStart] == u' ') {
                    ++nStart;
                }
                uint32_t nEnd = nStart;
                while (nEnd < n && !IsLineEnd(p[nEnd])) {
                    ++nEnd;
                }
                if (nEnd < n) {
                    ++nEnd;  // the line break belongs to the comment
                }
                // Text is appended, so several comment lines in a row become one comment for the
                // token that follows.
                state.m_strPending.AppendText(p + nStart, static_cast<int>(nEnd - nStart));
                parser.SetIndex(nEnd);
                // A token already stands on this line, so the comment is about that token and not
                // the next one.
                if (!state.m_bLineStart) {
                    AttachComment(state.Last(), state.m_strPending);
                }
                state.m_bLineStart = true;
                continue;
            }
            uint32_t nStart = i + 2;
            uint32_t nEnd = nStart;
            while (nEnd + 1 < n && !(p[nEnd] == u'*' && p[nEnd + 1] == u'/')) {
                ++nEnd;
            }
            // The rest of the text is comment, so the loop ends here. The groups still open are
            // closed after it as usual.
            if (nEnd + 1 >= n) {
                parser.SetIndex(n);
                Report(pSink, &parser, u"/* が */ で閉じられていません");
                break;
            }
            state.m_strPending.AppendText(p + nStart, static_cast<int>(nEnd - nStart));
            parser.SetIndex(nEnd + 2);
            if (!state.m_bLineStart) {
                AttachComment(state.Last(), state.m_strPending);
            }
            continue;
        }

        // Directives, in active and inactive regions alike.
        if (wch == u'#' && state.m_bLineStart) {
            parser.SetIndex(i + 1);
            ParseDirective(state, parser);
            bInactive = IsInactive();
            continue;
        }

        // Inactive region: the rest of the line is skipped.
        if (bInactive) {
            // Only line feeds matter here: brackets and quotes in a skipped region need not be
            // balanced.
            while (i < n && !IsLineEnd(p[i])) {
                ++i;
            }
            parser.SetIndex(i < n ? i + 1 : n);
            state.m_bLineStart = true;
            continue;
        }

        // Bracket groups.
        int32_t nOpen = wch == u'(' ? 0 : wch == u'[' ? 1 : wch == u'{' ? 2 : -1;
        if (nOpen >= 0) {
            if (nOpen == ODParenthesis::bracketCurly) {
                state.m_bStatementStart = true;
            }
            // A group beyond the cap is not built; its brackets are only counted, so that its end
            // can be found. The error comes once, at the outermost dropped group.
            if (state.m_nDropDepth > 0 || state.m_nDepth >= kODMaxGroupDepth) {
                if (state.m_nDropDepth == 0) {
                    Report(pSink, &parser, kODGroupTooDeep);
                }
                ++state.m_nDropDepth;
            } else {
                auto* pNew =
                    new (pArena) ODParenthesis(state.m_pCurrent, nOpen, static_cast<int32_t>(i));
                if (pNew != nullptr) {
                    state.Open(pNew);
                    ++state.m_nDepth;
                }
            }
            parser.SetIndex(i + 1);
            continue;
        }
        int32_t nClose = wch == u')' ? 0 : wch == u']' ? 1 : wch == u'}' ? 2 : -1;
        if (nClose >= 0) {
            parser.SetIndex(i + 1);
            // In a dropped group any closing bracket takes one level off, whatever its kind.
            if (state.m_nDropDepth > 0) {
                --state.m_nDropDepth;
                continue;
            }
            ODParenthesis* pCurrent = state.m_pCurrent;
            ODParenthesis* pClosed = pCurrent;
            int32_t nLevels = 1;
            if (pCurrent == state.m_pStart || pCurrent->m_bracket != nClose) {
                static constexpr const char16_t* kMismatch[] = {u"')' が '(' に対応していません",
                                                                u"']' が '[' に対応していません",
                                                                u"'}' が '{' に対応していません"};
                Report(pSink, &parser, kMismatch[nClose]);
                // The nearest enclosing group of that kind, within what this
                // call fills.
                pClosed = nullptr;
                nLevels = 0;
                // Recovers from a mismatch by closing inner groups up to one of the right kind. In
                // "{ ( a }" the scan passes the round group and matches the curly one, so two
                // levels are closed. With no match the bracket is ignored. The scan ends at the
                // start group, so an imported file cannot close a group of its importer.
                for (ODParenthesis* pScan = pCurrent; pScan != state.m_pStart;
                     pScan = pScan->m_pParent) {
                    ++nLevels;
                    if (pScan->m_bracket == nClose) {
                        pClosed = pScan;
                        break;
                    }
                }
            }
            if (pClosed != nullptr) {
                for (int32_t k = 0; k < nLevels; ++k) {
                    state.Close();
                }
                state.m_nDepth -= nLevels;
            }
            continue;
        }

        // Literals.
        if (wch == u'"' || wch == u'\'' || (wch >= u'0' && wch <= u'9')) {
            ODLiteralCache* pCache = &state.m_literals;
            // The first character selects the reader, which moves the parser past the literal. The
            // cache lets equal literal texts in this call share one value.
            ODObject* pValue = wch == u'"' ? odReadStringLiteral(pContext, parser, pSink, pCache)
                               : wch == u'\''
                                   ? odReadCharacterLiteral(pContext, parser, pSink, pCache)
                                   : odReadNumberLiteral(pContext, parser, pCache);
            if (pValue != nullptr) {
                appendToken(new (pArena)
                                ODCodeLiteral(pValue, static_cast<int32_t>(parser.GetIndex())));
            }
            continue;
        }

        // Words and operators.
        if (state.m_bStatementStart && m_flagMarkStatements != 0 && state.m_nDropDepth == 0) {
            state.Push(new (pArena) ODCodeControl(keywordStatementMarker, static_cast<int32_t>(i)));
        }
        int nKind = parser.ReadOperator();
        uint32_t nLength = parser.GetIndex() - i;
        const char16_t* pText = p + i;
        state.m_bStatementStart = false;
        ODCode* pCode = nullptr;
        // The order of the lookups decides what a word is: keyword, then operator, then symbol.
        // Only a normal token can be a keyword.
        int32_t id =
            nKind == SSystem::SStringParser::tokenNormal ? odFindKeyword(pText, nLength) : -1;
        if (id >= 0) {
            pCode = new (pArena) ODCodeControl(id, static_cast<int32_t>(i));
        } else if ((id = odFindOperator(pText, nLength)) >= 0) {
            pCode = new (pArena) ODCodeOperator(id, static_cast<int32_t>(i));
            if (id == operatorSemicolon) {
                state.m_bStatementStart = true;
            }
        } else {
            // Interned names share one string in the arena; without one the symbol is built from
            // the text itself.
            const SString* pShared = pArena != nullptr ? pArena->Intern(pText, nLength) : nullptr;
            auto* pSymbol = pShared != nullptr
                                ? new (pArena) ODCodeSymbol(*pShared, static_cast<int32_t>(i))
                                : new (pArena)
                                      ODCodeSymbol(pText, nLength, static_cast<int32_t>(i));
            pCode = pSymbol;
            if (pSymbol != nullptr && nKind == SSystem::SStringParser::tokenNormal &&
                pContext != nullptr) {
                // A name defined in the parse context becomes a literal.
                ODObject* pFound = pContext->LookupName(pSymbol->m_strName.GetText());
                if (pFound != nullptr) {
                    ODObject* pDefined = pFound->Duplicate(pContext);
                    pContext->ReleaseObject(pFound);
                    if (pDefined != nullptr) {
                        delete pSymbol;
                        pCode = new (pArena) ODCodeLiteral(pDefined, static_cast<int32_t>(i));
                    }
                }
            }
        }
        appendToken(pCode);
    }

    if (state.m_pCurrent != state.m_pStart) {
        Report(pSink, &parser, u"括弧が閉じられていまっせん");
    }
    // Groups left open are closed from the inside out, so the tokens read so far still reach the
    // tree.
    while (state.m_starts.GetLength() > 1) {
        state.Close();
    }
    // The start group has no closing bracket to trigger this, so its tokens are moved here.
    state.Flush(state.m_pStart, 0);
    state.m_literals.Clear(pContext);
    // Gives the importing call its state back; m_pParseState must not keep pointing to this stack
    // frame.
    m_pParseState = pOuterState;
    return 0;
}

// ------------------------------------------------------------- directives

void ODScript::ParseDirective(ParseState& state, ODSourceParser& parser) {
    // Reads the whole directive, continuation lines included, before acting on it. The branches
    // below can therefore return early and the main loop still goes on at the next line.
    const char16_t* p = parser.GetTextBuffer();
    const uint32_t n = parser.GetTextLength();
    uint32_t i = parser.GetIndex();
    // Spaces before the name (not past the line).
    while (i < n && p[i] <= 0x20 && !IsLineEnd(p[i])) {
        ++i;
    }
    parser.SetIndex(i);
    SString strName;
    // A '#' alone on its line leaves the name empty and ends in the last branch, which reports it.
    if (i < n && !IsLineEnd(p[i])) {
        parser.ReadOperator();
        strName.AssignPart(p + i, static_cast<int>(parser.GetIndex() - i));
    }
    // The rest of the line, joined with the next while it ends in a
    // backslash.
    SString strLine;
    i = parser.GetIndex();
    bool bFirst = true;
    for (;;) {
        uint32_t nEnd = i;
        while (nEnd < n && !IsLineEnd(p[nEnd])) {
            ++nEnd;
        }
        uint32_t nTrim = nEnd;
        // Trailing spaces are skipped before looking for the backslash, so a carriage return or
        // blank after it does not hide the continuation.
        while (nTrim > i && p[nTrim - 1] <= 0x20) {
            --nTrim;
        }
        if (!bFirst) {
            strLine.AppendChar(u' ');
        }
        bFirst = false;
        bool bContinued = nTrim > i && p[nTrim - 1] == u'\\';
        // The backslash is left out and a blank joins the pieces: "1 + \" followed by "2" is read
        // as the one expression 1 + 2.
        strLine.AppendText(p + i, static_cast<int>((bContinued ? nTrim - 1 : nTrim) - i));
        i = nEnd < n ? nEnd + 1 : n;
        if (!bContinued || i >= n) {
            break;
        }
    }
    parser.SetIndex(i);
    state.m_bLineStart = true;

    ODSourceParser line(strLine);
    ODContext* pContext = state.m_pContext;
    SParserErrorInterface* pSink = state.m_pSink;
    auto evaluate = [&]() -> bool {
        // Without a context nothing can be evaluated and the condition is false. A script
        // exception is reported here, so it does not stay set for the code that follows.
        if (pContext == nullptr) {
            return false;
        }
        ODObject* pValue = pContext->EvaluateSource(&line, pSink);
        if (pContext->GetException() != nullptr) {
            pContext->ReportException(pSink);
        }
        bool bTrue = pValue != nullptr && pValue->IsTrue();
        pContext->ReleaseObject(pValue);
        return bTrue;
    };
    auto enclosingActive = [&](uint32_t nLevels) {
        // Tests the outer levels only as far as asked: #if asks for all of them, #elif for all but
        // its own.
        for (uint32_t k = 0; k < nLevels; ++k) {
            if (m_conditions[k].m_state != stateActive) {
                return false;
            }
        }
        return true;
    };
    auto restIsEmpty = [&]() {
        for (uint32_t k = 0; k < strLine.GetLength(); ++k) {
            if (strLine.GetBuffer()[k] > 0x20) {
                return false;
            }
        }
        return true;
    };
    uint32_t nLevels = m_conditions.GetLength();

    if (strName.CompareText(u"if") == 0) {
        // A level waits until one of its branches is taken, is active during that branch, and is
        // done afterwards. In a skipped region the condition is not evaluated, but the level is
        // still added so that its #endif finds a partner.
        Condition level{0, stateWaiting};
        if (enclosingActive(nLevels) && evaluate()) {
            level.m_state = stateActive;
        }
        m_conditions.AddElement(level);
    } else if (strName.CompareText(u"elif") == 0 || strName.CompareText(u"elseif") == 0) {
        if (nLevels == 0) {
            Report(pSink, &parser, u"#elseif に対応する #if がみつかりません");
            return;
        }
        Condition& top = m_conditions[nLevels - 1];
        if (!enclosingActive(nLevels - 1)) {
            if (top.m_state == stateActive) {
                top.m_state = stateDone;
            }
        } else if (top.m_state == stateActive) {
            top.m_state = stateDone;
        } else if (top.m_state == stateWaiting && evaluate()) {
            m_conditions[nLevels - 1].m_state = stateActive;
        }
        m_conditions[nLevels - 1].m_phase = 1;
    } else if (strName.CompareText(u"else") == 0) {
        if (nLevels == 0) {
            Report(pSink, &parser, u"#else に対応する #if がみつかりません");
            return;
        }
        Condition& top = m_conditions[nLevels - 1];
        // Only a level that still waits becomes active; a second #else therefore turns the region
        // off again.
        top.m_state = top.m_state == stateWaiting ? stateActive : stateDone;
        // The new state is already set when this is reported. A comment behind #else or #endif
        // also counts as text and leads to the error.
        if (!restIsEmpty()) {
            Report(pSink, &parser, u"構文エラーです");
        }
    } else if (strName.CompareText(u"endif") == 0) {
        if (nLevels == 0) {
            Report(pSink, &parser, u"#endif に対応する #if がみつかりません");
            return;
        }
        m_conditions.SetCount(nLevels - 1);
        if (!restIsEmpty()) {
            Report(pSink, &parser, u"構文エラーです");
        }
    } else if (strName.CompareText(u"define") == 0) {
        if (IsInactive()) {
            return;
        }
        SString strMacro;
        int nKind = line.ReadToken(strMacro);
        // A word that starts with a digit would be read as a number, never
        // as the name.
        if (nKind != SSystem::SStringParser::tokenNormal || strMacro.IsEmpty() ||
            (strMacro.GetAt(0) >= u'0' && strMacro.GetAt(0) <= u'9')) {
            Report(pSink, &parser, u"マクロ変数名が不正です");
            return;
        }
        if (pContext == nullptr) {
            return;
        }
        ODObject* pValue = pContext->EvaluateSource(&line, pSink);
        // A value that is defined is handed to DefineVariable and not released here; otherwise its
        // count is given back. As the variable lives in the context, a macro from an imported file
        // is also known to the importer afterwards.
        if (pValue != nullptr && pContext->GetException() == nullptr) {
            pContext->DefineVariable(strMacro.GetText(), pValue);
        } else {
            pContext->ReleaseObject(pValue);
        }
        if (pContext->GetException() != nullptr) {
            pContext->ReportException(pSink);
        }
    } else if (strName.CompareText(u"import") == 0) {
        if (IsInactive()) {
            return;
        }
        ParseImport(state, parser, line);
    } else if (strName.CompareText(u"importlib") == 0) {
        // accepted and ignored
    } else {
        Report(pSink, &parser, u"不正なディレクティブです");
    }
}

void ODScript::ParseImport(ParseState& state, ODSourceParser& parser, ODSourceParser& line) {
    SParserErrorInterface* pSink = state.m_pSink;
    const char16_t* p = line.GetTextBuffer();
    const uint32_t n = line.GetTextLength();
    uint32_t i = 0;
    auto skipSpaces = [&]() {
        while (i < n && p[i] <= 0x20) {
            ++i;
        }
    };
    // Accepts a name in angle brackets, double or single quotes, then optionally a comma and a
    // bare encoding name. For "a.txt", utf-8 the file is a.txt and the encoding 1.
    skipSpaces();
    char16_t wchCloser = i < n ? (p[i] == u'<'                      ? u'>'
                                  : (p[i] == u'"' || p[i] == u'\'') ? p[i]
                                                                    : 0)
                               : 0;
    if (wchCloser == 0) {
        Report(pSink, &parser, u"構文エラーです");
        return;
    }
    uint32_t nStart = ++i;
    while (i < n && p[i] != wchCloser) {
        ++i;
    }
    if (i >= n) {
        Report(pSink, &parser, u"構文エラーです");
        return;
    }
    SString strFile(p + nStart, static_cast<int>(i - nStart));
    ++i;
    skipSpaces();
    int nEncoding = -1;
    if (i < n && p[i] == u',') {
        ++i;
        skipSpaces();
        uint32_t nNameStart = i;
        while (i < n && p[i] > 0x20) {
            ++i;
        }
        nEncoding = EncodingOfName(SString(p + nNameStart, static_cast<int>(i - nNameStart)));
        skipSpaces();
    }
    // Anything left on the line makes the directive invalid, and no file is opened.
    if (i < n) {
        Report(pSink, &parser, u"構文エラーです");
        return;
    }

    // An import chain is bounded in depth and never re-enters a file.
    if (static_cast<int32_t>(state.m_imports.GetLength()) >= kODMaxImportDepth ||
        state.m_nDepth >= kODMaxGroupDepth) {
        Report(pSink, &parser, kODImportTooDeep);
        return;
    }
    // The depth cap alone would still let files import many others side by side; this total bounds
    // the whole tree.
    if (*state.m_pImportCount >= kODMaxImportCount) {
        Report(pSink, &parser, kODTooManyImports);
        return;
    }
    // Only files now being parsed are compared, by name and without regard to case. Importing one
    // file twice in a row is allowed, as the first has left the chain by then.
    for (const SString* pOpen : state.m_imports) {
        if (pOpen->CompareNoCase(strFile) == 0) {
            SString strMessage(u"'");
            strMessage.Append(strFile);
            strMessage.AppendText(kODImportCycle);
            Report(pSink, &parser, strMessage.GetText());
            return;
        }
    }

    SSystem::SFileInterface* pFile = OpenScriptFile(state.m_pContext, strFile.GetText());
    if (pFile == nullptr) {
        SString strMessage(u"'");
        strMessage.Append(strFile);
        strMessage.AppendText(u"' を開けません");
        Report(pSink, &parser, strMessage.GetText());
        return;
    }
    ODSourceParser imported;
    int nResult = imported.LoadStream(pFile, nEncoding);
    // The parser has its text by now, so the file is closed before nested imports open theirs.
    delete pFile;
    if (nResult != 0) {
        Report(pSink, &parser, u"ファイルを読み込めませんでした");
        return;
    }
    static_assert(alignof(ODScript) <= ODCodeArena::kAlignment);
    auto* pChild = new (state.m_pArena) ODScript;
    if (pChild == nullptr) {
        return;
    }
    // Has to be set before ParseCode, which climbs the parent links to find the arena, and which
    // needs the link when groups close.
    pChild->m_pParent = state.m_pCurrent;
    pChild->m_strFileName.Assign(strFile);
    // The child keeps its own text because positions of its tokens refer to that and not to the
    // importer's source.
    pChild->m_strSource.AssignPart(imported.GetTextBuffer(),
                                   static_cast<int>(imported.GetTextLength()));
    // In a group that is too deep the child is discarded like any other token; it is neither
    // parsed nor counted.
    if (state.m_nDropDepth > 0) {
        delete pChild;
        return;
    }
    state.Push(pChild);
    ++*state.m_pImportCount;
    // The chain holds a pointer to the child's own name, and the entry is taken off again once the
    // child is parsed.
    state.m_imports.Add(&pChild->m_strFileName);
    // Called on this script with the child as the group, so an #if in the imported file adds its
    // level to the same list the importer uses.
    ParseCode(pChild, state.m_pContext, state.m_nFlags, &imported, pSink);
    state.m_imports.SetCount(state.m_imports.GetLength() - 1);
}

}  // namespace Ondrel
