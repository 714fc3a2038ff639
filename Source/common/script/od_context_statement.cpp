// Statement execution: the handler table indexed by keyword id, the
// statement and block runners, and the statements' own rules for scopes and
// for the control state.
#include <cstddef>
#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_nesting.h"
#include "common/script/od_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "platform/thread/thread.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Raised when statements nest deeper than the host stack allows (blocks in
// blocks, long else-if chains, loops in loops).
constexpr const char16_t* kStatementTooDeep = u"文の入れ子が深すぎます";

// The lowest frame address that still leaves the context's stack margin,
// found once per thread.
thread_local uintptr_t t_nStatementStackFloor = 0;

// Decides by comparing the address of its own frame with a floor kept per thread, so every call
// after the first on a thread costs little more than one comparison. It relies on a stack that
// grows downwards: a deeper call has a lower address.
bool HasStatementRoom() {
    const auto nHere = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Zero means that the floor has not been worked out on this thread yet.
    if (t_nStatementStackFloor == 0) [[unlikely]] {
        const size_t nLeft = Platform::CurrentThreadStackLeft();
        if (nLeft == SIZE_MAX) {
            // The value 1 is non-zero, so the lookup is not repeated, and any real frame address
            // lies above it.
            t_nStatementStackFloor = 1;  // bounds unknown: never refuse
        } else {
            // With the frame at 1,000,000 and 900,000 bytes left, the low end is 100,000 and the
            // floor lies kStackMargin above that. The clamp to 0 keeps the unsigned subtraction
            // from wrapping to a huge address, which would refuse every statement.
            const uintptr_t nLow = nHere > nLeft ? nHere - nLeft : 0;
            t_nStatementStackFloor = nLow + ODContext::kStackMargin;
        }
    }
    return nHere > t_nStatementStackFloor;
}

// The token at the cursor, statement markers included, or null at the end.
ODCode* RawToken(const ODCodeStream& stream) {
    if (stream.IsEnd()) {
        return nullptr;
    }
    return (*stream.m_pCodes)[static_cast<uint32_t>(stream.GetAbsoluteIndex())];
}

// True when the next token (statement markers skipped) is the keyword.
bool NextIsKeyword(ODCodeStream& stream, int32_t idKeyword) {
    // The keyword itself is only looked at; callers that act on it take it with NextToken.
    ODCode* pCode = stream.PeekToken(0);
    return pCode != nullptr && pCode->IsControl(idKeyword);
}

// The identifier text of the next token (statement markers skipped), or null.
const SString* NextIdentifier(ODCodeStream& stream) {
    ODCode* pCode = stream.PeekToken(0);
    if (pCode == nullptr || pCode->m_type != ODCode::codeSymbol) {
        return nullptr;
    }
    // The text belongs to the token, not to the caller, and the token is not consumed.
    return &static_cast<ODCodeSymbol*>(pCode)->m_strName;
}

// The body of a loop: the following "{" group (consumed), or the single
// statement that follows, which the outer cursor moves past.
ODCodeStream TakeBody(ODCodeStream& stream) {
    // Either way the outer cursor is past the whole body before the first round runs, so a loop
    // handler can stop at any round and simply return.
    if (ODParenthesis* pGroup = stream.PassParenthesis(ODParenthesis::bracketCurly)) {
        return ODCodeStream(pGroup);
    }
    // For "while (x) a = 1; b = 2;" the returned range covers "a = 1;" and the outer cursor stands
    // at b. The end index is exclusive.
    stream.PeekToken(0);
    const int32_t iStart = stream.GetAbsoluteIndex();
    stream.SkipStatement();
    return ODCodeStream(stream.m_pGroup, iStart, stream.GetAbsoluteIndex());
}

// True when a condition's value holds.
bool Holds(ODObject* pValue) {
    // A null value counts as false.
    return pValue != nullptr && pValue->IsTrue();
}

using StatementHandler = void (ODContext::*)(ODCodeStream&, int32_t, ODClass*);

// Indexed by keyword id: the 42 keywords, then the statement marker.
constexpr StatementHandler kStatementHandlers[keywordStatementMarker + 1] = {
    &ODContext::ExecuteImport,            // import
    &ODContext::ExecuteClass,             // class
    &ODContext::ExecuteStruct,            // struct
    &ODContext::ExecuteFunction,          // function
    &ODContext::RejectKeyword,            // extends
    &ODContext::RejectKeyword,            // implements
    &ODContext::ExecuteFor,               // for
    &ODContext::ExecuteWhile,             // while
    &ODContext::ExecuteDoWhile,           // do
    &ODContext::ExecuteIf,                // if
    &ODContext::RejectKeyword,            // else
    &ODContext::ExecuteSwitch,            // switch
    &ODContext::ExecuteCase,              // case
    &ODContext::ExecuteDefault,           // default
    &ODContext::ExecuteBreak,             // break
    &ODContext::ExecuteContinue,          // continue
    &ODContext::ExecuteTry,               // try
    &ODContext::RejectKeyword,            // catch
    &ODContext::ExecuteThrow,             // throw
    &ODContext::ExecuteReturn,            // return
    &ODContext::ExecuteWith,              // with
    &ODContext::ExecuteSynchronized,      // synchronized
    &ODContext::ExecuteModifiers,         // static
    &ODContext::ExecuteModifiers,         // abstract
    &ODContext::ExecuteModifiers,         // native
    &ODContext::ExecuteModifiers,         // const
    &ODContext::ExecuteModifiers,         // public
    &ODContext::ExecuteModifiers,         // protected
    &ODContext::ExecuteModifiers,         // private
    &ODContext::ExecuteTypedDeclaration,  // var
    &ODContext::ExecuteTypedDeclaration,  // void
    &ODContext::ExecuteTypedDeclaration,  // boolean
    &ODContext::ExecuteTypedDeclaration,  // byte
    &ODContext::ExecuteTypedDeclaration,  // short
    &ODContext::ExecuteTypedDeclaration,  // char
    &ODContext::ExecuteTypedDeclaration,  // int
    &ODContext::ExecuteTypedDeclaration,  // long
    &ODContext::ExecuteTypedDeclaration,  // float
    &ODContext::ExecuteTypedDeclaration,  // double
    &ODContext::ExecuteThisStatement,     // this
    &ODContext::ExecuteThisStatement,     // super
    &ODContext::ExecuteModifiers,         // extern
    &ODContext::ExecuteStatementMarker,   // statement marker
};

}  // namespace

// ------------------------------------------------------- statement runners

void ODContext::ExecuteStatement(ODCodeStream& stream, ODClass* pClass) {
    // Two limits apply: a fixed nesting count, and the native stack really left, since each nested
    // script statement also nests C++ calls. On refusal the statement is skipped, so the cursor
    // still moves on.
    const ODDepthGuard depth(t_nODStatementDepth, kODMaxStatementDepth);
    if (!depth.IsEntered() || !HasStatementRoom()) [[unlikely]] {
        ThrowError(kStatementTooDeep);
        stream.SkipStatement();
        return;
    }
    // 1. A keyword, taken without skipping statement markers.
    ODCodeControl* pKeyword = nullptr;
    // PeekToken would step over a statement marker, and then the marker's own handler, which
    // informs the debug listener, would never be reached.
    ODCode* pFirst = RawToken(stream);
    if (pFirst != nullptr && pFirst->m_type == ODCode::codeControl) {
        pKeyword = static_cast<ODCodeControl*>(pFirst);
        stream.NextToken(0);
    }
    // 2. The place of the statement.
    if (ODCode* pNext = stream.PeekToken(0)) {
        m_currentPosition = pNext->m_iSource;
        m_currentComment = pNext->GetComment();
    }
    // 3. A keyword's handler.
    if (pKeyword != nullptr) {
        // ExecuteBlock enters a block without changing m_currentGroup, so a keyword sets it from
        // the stream it was read from.
        m_currentGroup = stream.m_pGroup;
        m_currentPosition = pKeyword->m_iSource;
        m_currentComment = pKeyword->GetComment();
        const int32_t idKeyword = pKeyword->m_idKeyword;
        // The table has keywordStatementMarker + 1 entries, so the marker's own id is the last
        // valid index. An id outside the range runs nothing, and its keyword is already consumed.
        if (idKeyword >= 0 && idKeyword <= keywordStatementMarker) {
            (this->*kStatementHandlers[idKeyword])(stream, idKeyword, pClass);
        }
        return;
    }
    // 3b. The text of an #import-ed script, a group of its own in the token
    // tree, runs as statements in the current scope (not as an expression).
    if (pFirst != nullptr && pFirst->m_type == ODCode::codeParenthesis &&
        static_cast<ODParenthesis*>(pFirst)->m_bracket == ODParenthesis::bracketRoot) {
        // The group is consumed first, so the outer stream continues after the imported text
        // however that text ends. No scope is pushed, which is why its definitions land in the
        // scope of the importing code.
        stream.NextToken(0);
        ODCodeStream imported(static_cast<ODParenthesis*>(pFirst));
        ExecuteStatements(imported, pClass);
        return;
    }
    // 4. A declaration when a type leads.
    if (ODClass* pType = ParseType(stream)) {
        // Both variables and functions are allowed here, whereas the header of a for statement
        // passes declareVariables alone.
        ExecuteDeclaration(stream, 0, pType, declareVariables | declareFunctions, pClass,
                           m_currentComment);
        return;
    }
    // 5. An expression statement, or ";" alone.
    if (stream.PassOperator(operatorSemicolon) != nullptr) {
        return;
    }
    // Taken after the test for a lone ";", so an unchanged position later means that the
    // expression consumed nothing at all.
    const int32_t iStart = stream.GetPosition();
    EvaluateDropped(stream);
    stream.PassOperator(operatorSemicolon);
    // A token that no expression can start with would otherwise be met
    // again and again by the statement loop.
    if (stream.GetPosition() == iStart && m_exception == nullptr && !stream.IsEnd()) {
        // Raised only if no exception is pending, so an error from the expression itself is not
        // replaced. Skipping the statement then gets the cursor past the token.
        ThrowError(u"構文エラーです");
        stream.SkipStatement();
    }
}

// Stops at the end of the stream, at a pending control state or at a pending exception. The last
// two are left set for the caller: loops clear break and continue, a switch clears only break, and
// a return travels further out.
void ODContext::ExecuteStatements(ODCodeStream& stream, ODClass* pClass) {
    ODParenthesis* pSavedGroup = m_currentGroup;
    m_currentGroup = stream.m_pGroup;
    while (!stream.IsEnd() && GetControl() == controlNone && m_exception == nullptr) {
        ExecuteStatement(stream, pClass);
    }
    // Reached on every way out of the loop, so the caller's group is back even after an exception.
    m_currentGroup = pSavedGroup;
}

// Pushes no scope of its own; callers that want one push it around the call. A braced group is
// consumed before it runs, so a break or an error inside it leaves the outer cursor behind the
// block. A single statement runs directly on the outer stream.
ODParenthesis* ODContext::ExecuteBlock(ODCodeStream& stream) {
    ODParenthesis* pGroup = stream.PassParenthesis(ODParenthesis::bracketCurly);
    if (pGroup == nullptr) {
        ExecuteStatement(stream, nullptr);
        return nullptr;
    }
    ODCodeStream block(pGroup);
    while (!block.IsEnd() && GetControl() == controlNone && m_exception == nullptr) {
        ExecuteStatement(block, nullptr);
    }
    return pGroup;
}

// Tells a loop whether to go round again. Continue is cleared and gives true, break is cleared and
// gives false, so each affects the innermost loop only. Any other state, such as return, stays
// pending and ends the enclosing loops as well.
bool ODContext::PassLoopControl() {
    if (m_exception != nullptr) {
        return false;
    }
    switch (GetControl()) {
        case controlNone:
            return true;
        case controlContinue:
            ReplaceControl(controlContinue, controlNone);
            // The state is read again after the replacement, so the loop goes on only if nothing
            // else is pending by then.
            return GetControl() == controlNone;
        case controlBreak:
            ReplaceControl(controlBreak, controlNone);
            return false;
        default:
            return false;
    }
}

// ------------------------------------------------------------------- loops

bool ODContext::RunLoopBody(const ODCodeStream& body) {
    // Each round gets a scope of its own, so a variable declared in the body does not survive into
    // the next round.
    PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
    // The copy is what advances; the caller's body keeps its starting position for the next round.
    ODCodeStream run(body);
    ExecuteStatements(run, nullptr);
    // The scope is popped before the control state is examined, so pushes and pops stay balanced
    // on break, return and exception alike.
    PopScope();
    return PassLoopControl();
}

// On true the caller owns pValue, which may still be null, and must release it or hand it on. On
// false an exception is pending and pValue is null, so there is nothing to release.
bool ODContext::EvaluateGroup(ODParenthesis* pGroup, ODObject*& pValue) {
    ODCodeStream expression(pGroup);
    pValue = Evaluate(expression, 0);
    if (m_exception != nullptr) {
        ReleaseObject(pValue);
        pValue = nullptr;
        return false;
    }
    return true;
}

// An exception during evaluation also yields false, so a loop needs no separate test to stop; the
// exception stays pending for the statement runners.
bool ODContext::EvaluateCondition(ODCodeStream& condition) {
    ODObject* pValue = Evaluate(condition, 0);
    const bool bHolds = m_exception == nullptr && Holds(pValue);
    ReleaseObject(pValue);
    return bHolds;
}

void ODContext::ExecuteFor(ODCodeStream& stream, int32_t, ODClass*) {
    ODParenthesis* pHeader = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pHeader == nullptr) {
        ThrowError(u"for 文の構文エラーです");
        return;
    }
    // Taken before the header is examined, so the outer cursor is behind the whole loop even if
    // the header turns out to be wrong.
    const ODCodeStream body = TakeBody(stream);
    ODCodeStream header(pHeader);

    // for (name in collection)
    ODCode* pSecond = header.PeekToken(0) != nullptr ? header.PeekToken(1) : nullptr;
    // "in" is matched as an ordinary symbol in second place, not as a keyword: in "for (k in
    // list)" token 0 is k and token 1 is in.
    if (pSecond != nullptr && pSecond->m_type == ODCode::codeSymbol &&
        static_cast<ODCodeSymbol*>(pSecond)->m_strName == u"in") {
        const SString* pName = NextIdentifier(header);
        if (pName == nullptr) {
            ThrowError(u"for in 文の反復変数名が不正です");
            return;
        }
        const SString strName(*pName);
        // Takes everything up to and including "in", leaving the cursor at the collection
        // expression.
        header.NextToken(1);
        ODObject* pCollection = Evaluate(header, 0);
        if (m_exception != nullptr) {
            ReleaseObject(pCollection);
            return;
        }
        // This scope holds the iteration variable for the whole loop; the scopes pushed by
        // RunLoopBody lie inside it.
        PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
        ODObject* pVariable = NewPointer(nullptr, nullptr);
        // DefineVariable takes over one reference. The extra one keeps pVariable valid for the
        // assignments below, until it is released after the loop.
        ODObject::AddRef(pVariable);
        DefineVariable(strName.GetText(), pVariable);
        // The element count is read anew each round, so a body that adds or removes elements
        // changes how long the loop runs. A null collection gives no rounds.
        for (int64_t i = 0;
             m_exception == nullptr && pCollection != nullptr && i < pCollection->GetElementCount();
             ++i) {
            const char16_t* pwszKey = pCollection->GetElementNameAt(i);
            // The variable receives the element's name, not its value; an element without a name
            // gives an empty string.
            ODObject* pKey = NewString(SString(pwszKey != nullptr ? pwszKey : u""));
            // Assign returns an object of its own that must be released, separately from the key.
            ReleaseObject(pVariable->Assign(this, pKey));
            ReleaseObject(pKey);
            if (m_exception != nullptr) {
                break;
            }
            if (!RunLoopBody(body)) {
                break;
            }
        }
        ReleaseObject(pVariable);
        PopScope();
        ReleaseObject(pCollection);
        return;
    }

    // for (initialisation; condition; increment)
    PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
    if (ODClass* pType = ParseType(header)) {
        ExecuteDeclaration(header, 0, pType, declareVariables, nullptr, nullptr);
    } else if (header.PassOperator(operatorSemicolon) == nullptr) {
        ReleaseObject(Evaluate(header, 0));
        header.PassOperator(operatorSemicolon);
    }
    // The header is split by position. In "for (int i = 0; i < 3; ++i)" iCondition points at "i <
    // 3" and iIncrement at "++i". The condition is skipped here without being evaluated, just to
    // find where the increment starts.
    const int32_t iCondition = header.GetPosition();
    SkipExpression(header, 0);
    header.PassOperator(operatorSemicolon);
    const int32_t iIncrement = header.GetPosition();
    while (m_exception == nullptr) {
        header.SetPosition(iCondition);
        ODCode* pNext = header.PeekToken(0);
        // An empty condition counts as true, so "for (;;)" runs until the body ends it.
        if (pNext == nullptr || !pNext->IsOperator(operatorSemicolon)) {
            if (!EvaluateCondition(header)) {
                break;
            }
        }
        if (!RunLoopBody(body)) {
            break;
        }
        // Also reached after a continue, because RunLoopBody returns true for it. In the example
        // above the body runs with i = 0, 1 and 2, and the test fails at 3.
        header.SetPosition(iIncrement);
        if (!header.IsEnd()) {
            EvaluateDropped(header);
        }
    }
    PopScope();
}

void ODContext::ExecuteWhile(ODCodeStream& stream, int32_t, ODClass*) {
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        ThrowError(u"while 文の構文エラーです");
        return;
    }
    const ODCodeStream body = TakeBody(stream);
    for (;;) {
        // Evaluation moves the cursor, so each test starts on a fresh stream over the same group.
        ODCodeStream condition(pCondition);
        if (!EvaluateCondition(condition)) {
            break;
        }
        if (!RunLoopBody(body)) {
            break;
        }
    }
}

void ODContext::ExecuteDoWhile(ODCodeStream& stream, int32_t, ODClass*) {
    // The body is only located here. The closing "while (...);" is checked in full before the
    // first round, so a malformed loop raises its error without having run the body.
    const ODCodeStream body = TakeBody(stream);
    if (!NextIsKeyword(stream, keywordWhile)) {
        ThrowError(u"do ～ while 文の構文エラーです");
        return;
    }
    stream.NextToken(0);
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        ThrowError(u"do ～ while 文の反復条件がありません");
        return;
    }
    if (stream.PassOperator(operatorSemicolon) == nullptr) {
        ThrowError(u"do ～ while 文末のセミコロンがありません");
        return;
    }
    while (m_exception == nullptr) {
        if (!RunLoopBody(body)) {
            break;
        }
        // The test follows the body, so the body runs at least once; a continue in it leads here,
        // while a break ends the loop without another test.
        ODCodeStream condition(pCondition);
        if (!EvaluateCondition(condition)) {
            break;
        }
    }
}

// ------------------------------------------------------------ conditionals

void ODContext::ExecuteIf(ODCodeStream& stream, int32_t, ODClass*) {
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        ThrowError(u"if 文の条件式がありません");
        return;
    }
    ODObject* pValue = nullptr;
    if (!EvaluateGroup(pCondition, pValue)) {
        return;
    }
    // The result is kept as a bool because the value is released before either branch runs.
    const bool bHolds = Holds(pValue);
    ReleaseObject(pValue);
    if (bHolds) {
        // The scope is pushed for an unbraced branch too, so a declaration standing there alone
        // stays local to it.
        PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
        ExecuteBlock(stream);
        PopScope();
    } else {
        stream.SkipStatement();
    }
    if (NextIsKeyword(stream, keywordElse)) {
        stream.NextToken(0);
        if (bHolds) {
            // The else branch still has to be stepped over, or it would run as the next statement.
            stream.SkipStatement();
        } else {
            PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
            // In "else if" the single statement is the next if, so each link of a chain adds one
            // level to the nesting that ExecuteStatement limits.
            ExecuteBlock(stream);
            PopScope();
        }
    }
}

// Works in two passes: the first walks the labels and picks a starting position, the second runs
// the block from there to its end or to a break. Case expressions are evaluated in order, and
// those after the first match are not evaluated.
void ODContext::ExecuteSwitch(ODCodeStream& stream, int32_t, ODClass* pClass) {
    ODParenthesis* pExpression = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pExpression == nullptr) {
        ThrowError(u"switch 文評価式がありません");
        return;
    }
    ODObject* pValue = nullptr;
    if (!EvaluateGroup(pExpression, pValue)) {
        return;
    }
    ODParenthesis* pBlock = stream.PassParenthesis(ODParenthesis::bracketCurly);
    if (pBlock == nullptr) {
        ReleaseObject(pValue);
        ThrowError(u"switch 文ブロックがありません");
        return;
    }

    // The labels, in order: the first matching case, else the last default.
    int32_t iStart = -1;
    int32_t iDefault = -1;
    ODCodeStream scan(pBlock);
    while (iStart < 0 && m_exception == nullptr) {
        ODCode* pCode = scan.PeekToken(0);
        if (pCode == nullptr) {
            break;
        }
        if (pCode->IsControl(keywordCase)) {
            scan.NextToken(0);
            // The label's range runs from behind "case" up to the colon, which is excluded. With
            // the value at index 5 and the colon at 6, SeekColon leaves the cursor at 7, so the
            // range is 5 to 6. Without a colon the range is empty.
            const int32_t iFrom = scan.GetAbsoluteIndex();
            int32_t iTo = iFrom;
            if (scan.SeekColon() != nullptr) {
                iTo = scan.GetAbsoluteIndex() - 1;
            }
            ODCodeStream label(pBlock, iFrom, iTo);
            ODObject* pCase = Evaluate(label, 0);
            if (m_exception != nullptr) {
                ReleaseObject(pCase);
                break;
            }
            if (pCase == nullptr) {
                ThrowError(u"case 値を評価できません");
                break;
            }
            // A null switch value matches no case and so falls to the default, if there is one.
            ODObject* pEqual = pValue != nullptr ? pValue->IsEqual(this, pCase) : nullptr;
            const bool bMatch = m_exception == nullptr && Holds(pEqual);
            ReleaseObject(pEqual);
            ReleaseObject(pCase);
            if (bMatch) {
                // The position behind the colon, where the second pass begins.
                iStart = scan.GetPosition();
            }
        } else if (pCode->IsControl(keywordDefault)) {
            scan.NextToken(0);
            scan.PassOperator(operatorColon);
            // Only remembered, since a case further on still takes precedence: for the value 2,
            // "default: a(); case 2: b();" starts at b().
            iDefault = scan.GetPosition();
        } else {
            // Statements between labels are stepped over whole, so labels of a switch nested
            // inside them are not mistaken for this one's.
            scan.SkipStatement();
        }
    }
    ReleaseObject(pValue);
    if (m_exception != nullptr) {
        return;
    }
    if (iStart < 0) {
        iStart = iDefault;
    }
    if (iStart < 0) {
        return;
    }
    ODCodeStream run(pBlock);
    run.SetPosition(iStart);
    // Later labels are met as ordinary statements, and their handlers merely step over them; that
    // is how execution falls through from one case to the next.
    ExecuteStatements(run, pClass);
    // Only a break ends here. A continue or a return stays pending for the enclosing loop or
    // function.
    ReplaceControl(controlBreak, controlNone);
}

void ODContext::ExecuteCase(ODCodeStream& stream, int32_t, ODClass*) {
    // Moves past the label without evaluating it, as ExecuteSwitch has already chosen where to
    // start.
    stream.SeekColon();
}

void ODContext::ExecuteDefault(ODCodeStream& stream, int32_t, ODClass*) {
    stream.PassOperator(operatorColon);
}

void ODContext::ExecuteBreak(ODCodeStream&, int32_t, ODClass*) {
    // Set only if no control state is pending, so an earlier one is not overwritten. The statement
    // runners then stop, and the nearest loop or switch clears it.
    ReplaceControl(controlNone, controlBreak);
}

void ODContext::ExecuteContinue(ODCodeStream&, int32_t, ODClass*) {
    // ExecuteSwitch does not clear this state, so a continue inside a switch reaches the loop
    // around it.
    ReplaceControl(controlNone, controlContinue);
}

// -------------------------------------------------------------- exceptions

void ODContext::ExecuteTry(ODCodeStream& stream, int32_t, ODClass*) {
    // 1. - 2. The protected statement; its exception is held, with its place.
    // A single statement runs over its own extent, so that an error in its
    // middle still leaves the cursor at the clauses.
    ODCode* pNext = stream.PeekToken(0);
    if (pNext != nullptr && pNext->IsParenthesis(ODParenthesis::bracketCurly)) {
        ExecuteBlock(stream);
    } else {
        ODCodeStream single = TakeBody(stream);
        ExecuteStatement(single, nullptr);
    }
    // Ownership moves from m_exception to pHeld. The member must be null while the clauses are
    // handled, because the statement runners refuse to run with an exception pending. The place is
    // saved along with it, as errors in a clause may record their own.
    ODObject* pHeld = m_exception;
    ODParenthesis* pErrorGroup = m_errorGroup;
    const int32_t iErrorPosition = m_errorPosition;
    m_exception = nullptr;

    // 3. The clauses in order, until one takes the exception.
    if (pHeld != nullptr && NextIsKeyword(stream, keywordCatch)) {
        stream.NextToken(0);
        for (;;) {
            ODParenthesis* pClause = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
            if (pClause == nullptr) {
                stream.SkipStatement();
                ThrowError(u"catch 文が不正です");
                break;
            }
            ODCodeStream clause(pClause);
            // A clause without a type, as in "catch (e)", takes whatever exception is held.
            ODClass* pType = ParseType(clause);
            if (pType == nullptr) {
                const SString* pName = NextIdentifier(clause);
                if (pName == nullptr) {
                    stream.SkipStatement();
                    ThrowError(u"catch 文が不正です");
                    break;
                }
                PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
                DefineVariable(pName->GetText(), pHeld);
                // The variable now owns the exception; clearing pHeld also keeps step 5 from
                // raising it again.
                pHeld = nullptr;
                ExecuteBlock(stream);
                PopScope();
                break;
            }
            // Null means that the type does not fit; pHeld is kept for the next clause. Otherwise
            // pCast is a reference of its own, so the held one can be released.
            ODObject* pCast = pType->CastInstance(this, pHeld, 0);
            if (pCast != nullptr) {
                ReleaseObject(pHeld);
                pHeld = nullptr;
                if (const SString* pName = NextIdentifier(clause)) {
                    PushScope(nullptr, NewLocalScope(), 0, 0, nullptr);
                    DefineVariable(pName->GetText(), pCast);
                    ExecuteBlock(stream);
                    PopScope();
                } else {
                    // The name is optional. Without one nothing needs the exception any more, so
                    // it is released before the block and no scope is pushed.
                    ReleaseObject(pCast);
                    ExecuteBlock(stream);
                }
                break;
            }
            stream.SkipStatement();
            if (!NextIsKeyword(stream, keywordCatch)) {
                break;
            }
            stream.NextToken(0);
        }
    }

    // 4. The clauses left over.
    while (NextIsKeyword(stream, keywordCatch)) {
        // Covers the case without an exception as well as clauses after the one that ran. An
        // exception raised inside a clause is already in m_exception, so later clauses of the same
        // try cannot take it.
        stream.NextToken(0);
        stream.PassParenthesis(ODParenthesis::bracketParenthesis);
        stream.SkipStatement();
    }

    // 5. An exception no clause took is pending again, at its first place.
    if (pHeld != nullptr) {
        // The saved place is written after this call, so that it is the one that remains.
        SetException(pHeld);
        m_errorGroup = pErrorGroup;
        m_errorPosition = iErrorPosition;
    }
}

void ODContext::ExecuteThrow(ODCodeStream& stream, int32_t, ODClass*) {
    ODObject* pValue = Evaluate(stream, 0);
    // Consumed before the exception test, so the cursor is behind the statement in both cases.
    stream.PassOperator(operatorSemicolon);
    if (m_exception != nullptr) {
        ReleaseObject(pValue);
        return;
    }
    // The exception takes over pValue, so it is not released here. If evaluating the operand
    // failed, that failure is the pending exception instead.
    SetException(pValue);
}

void ODContext::ExecuteReturn(ODCodeStream& stream, int32_t, ODClass*) {
    // A bare "return;" keeps this null, which also replaces any earlier return value.
    ODObject* pValue = nullptr;
    if (stream.PassOperator(operatorSemicolon) == nullptr) {
        pValue = Evaluate(stream, 0);
        stream.PassOperator(operatorSemicolon);
        if (m_exception != nullptr) {
            // The earlier return value and the control state are left untouched when the
            // expression fails.
            ReleaseObject(pValue);
            return;
        }
    }
    ODObject* pOld = m_returnValue;
    m_returnValue = pValue;
    // Released only after the new value is in place, so m_returnValue does not point to a released
    // object in the meantime.
    ReleaseObject(pOld);
    ReplaceControl(controlNone, controlReturn);
}

// --------------------------------------------- with, synchronized, import

void ODContext::ExecuteWith(ODCodeStream& stream, int32_t, ODClass*) {
    ODParenthesis* pExpression = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pExpression == nullptr) {
        ThrowError(u"with 文が不正です");
        return;
    }
    ODObject* pValue = nullptr;
    if (!EvaluateGroup(pExpression, pValue)) {
        return;
    }
    // The value itself serves as the scope's object, in the place where other statements pass
    // NewLocalScope(). The scope takes over the reference, so it is not released here.
    PushScope(nullptr, pValue, 0, 0, nullptr);
    ExecuteBlock(stream);
    PopScope();
}

void ODContext::ExecuteSynchronized(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass) {
    ODCode* pNext = stream.PeekToken(0);
    // The keyword has two uses: followed by "(" it is a statement that locks an object, otherwise
    // it is a modifier in front of a declaration.
    if (pNext == nullptr || !pNext->IsParenthesis(ODParenthesis::bracketParenthesis)) {
        ExecuteModifiers(stream, idKeyword, pClass);
        return;
    }
    stream.NextToken(0);
    ODObject* pValue = nullptr;
    if (!EvaluateGroup(static_cast<ODParenthesis*>(pNext), pValue)) {
        return;
    }
    // The lock is taken on the object behind the reference. pValue is held until after
    // MonitorLeave, which keeps the target alive while it is locked.
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr) {
        ReleaseObject(pValue);
        ThrowError(u"synchronized 文に null が指定されています");
        stream.SkipStatement();
        return;
    }
    ODObject::MonitorOwner owner;
    // Zero means that the monitor was entered, and only then is it left again. Script exceptions
    // and control states are kept in the context, so MonitorLeave is reached even if the block
    // ends early.
    if (pTarget->MonitorEnter(&owner, this) == 0) {
        ExecuteBlock(stream);
        pTarget->MonitorLeave(this);
    } else {
        // The wait for the monitor failed (an abort request, or the event
        // failed): the statement must not run unsynchronized.
        ThrowError(u"synchronized 文のモニタに入れません");
        stream.SkipStatement();
    }
    ReleaseObject(pValue);
}

void ODContext::ExecuteImport(ODCodeStream& stream, int32_t, ODClass*) {
    ODObject* pValue = Evaluate(stream, 0);
    stream.PassOperator(operatorSemicolon);
    if (m_exception == nullptr && pValue != nullptr) {
        SString strName;
        pValue->ToString(strName);
        ODVirtualMachine* pVM = m_vm;
        // A script that is already loaded is not loaded again; LoadScript is tried only when the
        // lookup finds nothing. Without a virtual machine the import fails with the same message.
        if (pVM == nullptr || (pVM->FindLoadedScript(strName.GetText()) == nullptr &&
                               pVM->LoadScript(this, strName.GetText()) == nullptr)) {
            SString strMessage(strName);
            strMessage.AppendText(u" を読み込めませんでした");
            ThrowError(strMessage.GetText());
        }
    }
    ReleaseObject(pValue);
}

// ----------------------------------------------------------------- others

void ODContext::ExecuteThisStatement(ODCodeStream& stream, int32_t, ODClass*) {
    // ExecuteStatement has already taken the keyword, but here it begins an expression such as
    // "this.x = 1", so the cursor goes back one token for Evaluate to see it.
    stream.SetPosition(stream.GetPosition() - 1);
    ReleaseObject(Evaluate(stream, 0));
    stream.PassOperator(operatorSemicolon);
}

void ODContext::ExecuteStatementMarker(ODCodeStream& stream, int32_t, ODClass*) {
    if (m_debugListener == nullptr) {
        return;
    }
    // Reports the place of the token after the marker. That token is not consumed: the statement
    // itself runs when the runner next calls ExecuteStatement.
    if (ODCode* pNext = stream.PeekToken(0)) {
        m_debugListener->OnStatement(this, FindScript(stream.m_pGroup), pNext->m_iSource);
    }
}

void ODContext::RejectKeyword(ODCodeStream&, int32_t, ODClass*) {
    // Reached when a keyword stands where no statement can start with it. A well-placed else or
    // catch does not get here, since ExecuteIf and ExecuteTry consume it themselves.
    ThrowError(u"予約語が無効です");
}

}  // namespace Ondrel
