// The compiler's keyword statements: the statement table, loops, if,
// switch, break, continue, return, modifier lists, typed definitions and the
// statements the compiler leaves to the interpreter.
//
// Jumps and jump targets: the variable cache is settled (flushed clean and
// forgotten) before every jump target and every jump out of straight-line
// code, so that every path reaches a target with the variables in their
// frame slots and an empty cache.
//
// Loops keep their break and continue jumps in their loop scope's lists and
// patch them once the exit and the continue point are known. A break or a
// continue releases the variables of every scope up to the loop's own.
//
// switch evaluates its selector once, before the block, into a hidden local
// of an enclosing scope (counted when it is an object, released when the
// switch ends or on any return), and compares that local with each case
// label in order, as the interpreter does.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_object.h"

namespace Ondrel {

const ODCompiler::StatementHandler ODCompiler::s_statementTable[42] = {
    &ODCompiler::CompileRefused,          // 0 import
    &ODCompiler::CompileRefused,          // 1 class
    &ODCompiler::CompileRefused,          // 2 struct
    &ODCompiler::CompileRefused,          // 3 function
    &ODCompiler::CompileReservedWord,     // 4 extends
    &ODCompiler::CompileReservedWord,     // 5 implements
    &ODCompiler::CompileFor,              // 6 for
    &ODCompiler::CompileWhile,            // 7 while
    &ODCompiler::CompileDoWhile,          // 8 do
    &ODCompiler::CompileIf,               // 9 if
    &ODCompiler::CompileReservedWord,     // 10 else
    &ODCompiler::CompileSwitch,           // 11 switch
    &ODCompiler::SkipCaseLabel,           // 12 case
    &ODCompiler::SkipDefaultLabel,        // 13 default
    &ODCompiler::CompileBreak,            // 14 break
    &ODCompiler::CompileContinue,         // 15 continue
    &ODCompiler::CompileRefused,          // 16 try
    &ODCompiler::CompileReservedWord,     // 17 catch
    &ODCompiler::CompileRefused,          // 18 throw
    &ODCompiler::CompileReturn,           // 19 return
    &ODCompiler::CompileRefused,          // 20 with
    &ODCompiler::CompileRefused,          // 21 synchronized
    &ODCompiler::CompileModifiers,        // 22 static
    &ODCompiler::CompileModifiers,        // 23 abstract
    &ODCompiler::CompileModifiers,        // 24 native
    &ODCompiler::CompileModifiers,        // 25 const
    &ODCompiler::CompileModifiers,        // 26 public
    &ODCompiler::CompileModifiers,        // 27 protected
    &ODCompiler::CompileModifiers,        // 28 private
    &ODCompiler::CompileTypedDefinition,  // 29 var
    &ODCompiler::CompileTypedDefinition,  // 30 void
    &ODCompiler::CompileTypedDefinition,  // 31 boolean
    &ODCompiler::CompileTypedDefinition,  // 32 byte
    &ODCompiler::CompileTypedDefinition,  // 33 short
    &ODCompiler::CompileTypedDefinition,  // 34 char
    &ODCompiler::CompileTypedDefinition,  // 35 int
    &ODCompiler::CompileTypedDefinition,  // 36 long
    &ODCompiler::CompileTypedDefinition,  // 37 float
    &ODCompiler::CompileTypedDefinition,  // 38 double
    &ODCompiler::CompileThisStatement,    // 39 this
    &ODCompiler::CompileThisStatement,    // 40 super
    &ODCompiler::CompileRefused,          // 41 extern
};

namespace {

// The variables of a switch block defined before a label: a jump to the
// label passes their definitions, which the interpreter then never ran.
// They stay in the frame under a hidden name, so that a later use of the
// name leaves the function to the interpreter (which looks the name up when
// it runs). The reference variables among them (objects and pointers) are
// copied into passed: the jump to the label goes through code that makes
// each of them null and links its unwind record, as its definition does on
// the path that runs it, so that every path reaches the label with the same
// records and the scope's end releases each variable once.
void HideCaseVariables(ODCompiler::Scope* pScope, std::vector<ODCompiler::Variable>& passed) {
    passed.clear();
    bool bHidden = false;
    for (ODCompiler::Variable::Entry* pEntry : pScope->m_entries) {
        if (pEntry->m_variable.m_bReference != 0) {
            passed.push_back(pEntry->m_variable);
        }
        const char16_t* pwszName = pEntry->m_strName.GetText();
        if (pwszName != nullptr && pwszName[0] != ODCompiler::kHiddenMark && pwszName[0] != 0) {
            bHidden = true;
        }
    }
    if (!bHidden) {
        return;
    }
    for (ODCompiler::Variable::Entry* pEntry : pScope->m_entries) {
        const char16_t* pwszName = pEntry->m_strName.GetText();
        if (pwszName != nullptr && pwszName[0] != ODCompiler::kHiddenMark && pwszName[0] != 0) {
            std::u16string strHidden(1, ODCompiler::kHiddenMark);
            strHidden += pwszName;
            pEntry->m_strName.AssignText(strHidden.c_str());
        }
    }
    std::stable_sort(
        pScope->m_entries.begin(), pScope->m_entries.end(),
        [](const ODCompiler::Variable::Entry* a, const ODCompiler::Variable::Entry* b) {
            const char16_t* pa = a->m_strName.GetText();
            const char16_t* pb = b->m_strName.GetText();
            return std::u16string_view(pa != nullptr ? pa : u"") <
                   std::u16string_view(pb != nullptr ? pb : u"");
        });
}

// The loop mark of a switch block's scope: break leaves it, continue goes on
// to the loop around it.
constexpr uint8_t kSwitchScope = 2;

// Loops, ifs and switches inside each other deeper than this leave the
// function to the interpreter (which has its own limit) instead of using up
// the host stack in the compiler's recursion.
constexpr int32_t kMaxStatementNesting = 256;
thread_local int32_t t_nStatementNesting = 0;

class NestingGuard {
public:
    NestingGuard() { ++t_nStatementNesting; }
    ~NestingGuard() { --t_nStatementNesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool TooDeep() const { return t_nStatementNesting > kMaxStatementNesting; }
};

// The body of a loop: the following "{" group (taken), or the rest of the
// statement, which the outer cursor moves past.
ODCodeStream TakeBody(ODCodeStream& stream) {
    if (ODParenthesis* pGroup = stream.PassParenthesis(ODParenthesis::bracketCurly)) {
        return ODCodeStream(pGroup);
    }
    stream.PeekToken(0);
    const int32_t iStart = stream.GetAbsoluteIndex();
    stream.SkipStatement();
    return ODCodeStream(stream.m_pGroup, iStart, stream.GetAbsoluteIndex());
}

bool NextIsKeyword(ODCodeStream& stream, int32_t idKeyword) {
    ODCode* pCode = stream.PeekToken(0);
    return pCode != nullptr && pCode->IsControl(idKeyword);
}

// The keyword id of a token, or -1.
int32_t KeywordOf(const ODCode* pCode) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeControl) {
        return -1;
    }
    return static_cast<const ODCodeControl*>(pCode)->m_idKeyword;
}

// The modifier flags a modifier keyword sets into nFlags; false for any
// other keyword.
bool ApplyModifier(int32_t idKeyword, uint32_t& nFlags) {
    switch (idKeyword) {
        case keywordSynchronized:
            nFlags |= 0x1000;
            return true;
        case keywordStatic:
            nFlags |= 0x100;
            return true;
        case keywordAbstract:
            nFlags |= 0x200;
            return true;
        case keywordNative:
            nFlags |= 0x800;
            return true;
        case keywordConst:
            nFlags |= 0x400;
            return true;
        case keywordPublic:
            nFlags &= ~uint32_t(3);
            return true;
        case keywordProtected:
            nFlags = (nFlags & ~uint32_t(2)) | 1;
            return true;
        case keywordPrivate:
            nFlags = (nFlags & ~uint32_t(1)) | 2;
            return true;
        default:
            return false;
    }
}

// Patches every jump whose end is listed to the target.
void PatchAll(ExecutableModuleMaker* pMaker, const std::vector<uint32_t>& ends, uint32_t nTarget) {
    for (uint32_t nEnd : ends) {
        pMaker->PatchJump(nEnd, nTarget);
    }
}

}  // namespace

// ------------------------------------------------------------ shared steps

namespace {

// The condition step: the expression compiled into a boolean in a register,
// then the cache settled. False when it failed, was refused or raised.
bool CompileConditionInto(ODCompiler& c, ODCompiler::Operand& condition, ODCodeStream& stream) {
    const bool bOuter = c.IsJumpCondition();
    c.SetJumpCondition(true);
    const bool bCompiled = c.CompileExpression(condition, stream, 0);
    c.SetJumpCondition(bOuter);
    if (!bCompiled || c.IsRefused() || c.HasError()) {
        return false;
    }
    if (!c.ToBoolean(condition) || c.IsRefused() || c.HasError()) {
        return false;
    }
    if (condition.m_bInRegister == 0 || condition.m_nValueRegister < 0) {
        // A boolean that is no register value: nothing to jump on.
        c.Refuse();
        return false;
    }
    c.Settle();
    return true;
}

// The tokens of a range, statement markers left out.
std::vector<ODCode*> TokensOf(ODParenthesis* pGroup, int32_t iFrom) {
    std::vector<ODCode*> tokens;
    for (uint32_t i = uint32_t(iFrom); i < pGroup->GetCount(); ++i) {
        ODCode* pCode = pGroup->GetAt(i);
        if (pCode != nullptr && !pCode->IsStatementMarker()) {
            tokens.push_back(pCode);
        }
    }
    return tokens;
}

bool IsOperatorToken(const ODCode* pCode, int32_t id) {
    return pCode != nullptr && pCode->IsOperator(id);
}

bool IsSymbolNamed(const ODCode* pCode, const SSystem::SString& strName) {
    return pCode != nullptr && pCode->m_type == ODCode::codeSymbol &&
           static_cast<const ODCodeSymbol*>(pCode)->m_strName == strName.GetText();
}

bool IntegerLiteral(const ODCode* pCode, int64_t& n) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeLiteral) {
        return false;
    }
    ODObject* pValue = static_cast<const ODCodeLiteral*>(pCode)->m_pValue;
    return pValue != nullptr && pValue->m_idType == ODObject::typeInteger && pValue->GetInteger(n);
}

bool IsWriting(const ODCode* pCode) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<const ODCodeOperator*>(pCode)->m_idOperator;
    return (id >= operatorAssign && id <= operatorShiftRightAssign) || id == operatorIncrement ||
           id == operatorDecrement;
}

bool IsStep(const ODCode* pCode) {
    return IsOperatorToken(pCode, operatorIncrement) || IsOperatorToken(pCode, operatorDecrement);
}

// Whether the tokens (groups included) assign, increment or decrement the
// name.
bool WritesName(ODParenthesis* pGroup, int32_t iFrom, int32_t iTo, const SSystem::SString& strName,
                int32_t nDepth) {
    if (pGroup == nullptr || nDepth > 64) {
        return nDepth > 64;
    }
    const int32_t nEnd = std::min(iTo, int32_t(pGroup->GetCount()));
    for (int32_t i = iFrom; i < nEnd; ++i) {
        ODCode* pCode = pGroup->GetAt(uint32_t(i));
        if (pCode == nullptr) {
            continue;
        }
        if (pCode->m_type == ODCode::codeParenthesis) {
            auto* pInner = static_cast<ODParenthesis*>(pCode);
            if (WritesName(pInner, 0, int32_t(pInner->GetCount()), strName, nDepth + 1)) {
                return true;
            }
        } else if (IsSymbolNamed(pCode, strName) &&
                   ((i + 1 < nEnd && IsWriting(pGroup->GetAt(uint32_t(i + 1)))) ||
                    (i > iFrom && IsStep(pGroup->GetAt(uint32_t(i - 1)))))) {
            return true;
        }
    }
    return false;
}

// The counter of a for loop whose step cannot take it out of its kind's
// range: "v < C; v += k" (or <=, v++, ++v) and the downward forms, with a
// constant C and step k > 0, v an int, short or byte local that the body
// does not write. The step then runs only on a value the condition let
// through, so v + k (v - k) stays inside the range and needs no narrowing.
ODCompiler::Variable* SteppedCounter(ODCompiler& c, ODParenthesis* pHeader, int32_t iFrom,
                                     const ODCodeStream& body) {
    const std::vector<ODCode*> t = TokensOf(pHeader, iFrom);
    if (t.size() < 6 || t[0]->m_type != ODCode::codeSymbol ||
        !IsOperatorToken(t[3], operatorSemicolon)) {
        return nullptr;
    }
    const SSystem::SString& strName = static_cast<ODCodeSymbol*>(t[0])->m_strName;
    ODCompiler::Variable* v = c.FindLocal(strName.GetText());
    if (v == nullptr || v->m_bReference != 0 || v->m_bPointer != 0) {
        return nullptr;
    }
    int64_t nMin = 0;
    int64_t nMax = 0;
    switch (v->m_nKind) {
        case ODCompiler::kindInt8:
            nMin = -128;
            nMax = 127;
            break;
        case ODCompiler::kindInt16:
            nMin = -32768;
            nMax = 32767;
            break;
        case ODCompiler::kindInt32:
            nMin = INT32_MIN;
            nMax = INT32_MAX;
            break;
        default:
            return nullptr;
    }
    if (c.IsBooleanClass(v->m_pClass)) {
        return nullptr;
    }
    int64_t nLimit = 0;
    if (!IntegerLiteral(t[2], nLimit) || nLimit < nMin || nLimit > nMax) {
        return nullptr;
    }
    const bool bUp =
        IsOperatorToken(t[1], operatorLess) || IsOperatorToken(t[1], operatorLessOrEqual);
    const bool bDown =
        IsOperatorToken(t[1], operatorGreater) || IsOperatorToken(t[1], operatorGreaterOrEqual);
    if (!bUp && !bDown) {
        return nullptr;
    }
    // The step: the rest of the header.
    int64_t nStep = 0;
    bool bStepUp = false;
    const size_t nRest = t.size() - 4;
    if (nRest == 3 && IsSymbolNamed(t[4], strName) && IntegerLiteral(t[6], nStep) &&
        (IsOperatorToken(t[5], operatorAddAssign) ||
         IsOperatorToken(t[5], operatorSubtractAssign))) {
        bStepUp = IsOperatorToken(t[5], operatorAddAssign);
    } else if (nRest == 2 && ((IsSymbolNamed(t[4], strName) && IsWriting(t[5])) ||
                              (IsWriting(t[4]) && IsSymbolNamed(t[5], strName)))) {
        const ODCode* pOperator = IsWriting(t[4]) ? t[4] : t[5];
        if (!IsOperatorToken(pOperator, operatorIncrement) &&
            !IsOperatorToken(pOperator, operatorDecrement)) {
            return nullptr;
        }
        nStep = 1;
        bStepUp = IsOperatorToken(pOperator, operatorIncrement);
    } else {
        return nullptr;
    }
    if (nStep <= 0 || nStep > nMax || bStepUp != bUp) {
        return nullptr;
    }
    // The largest (smallest) value the condition lets through, moved by
    // the step.
    if (bUp) {
        const int64_t nTop = IsOperatorToken(t[1], operatorLess) ? nLimit - 1 : nLimit;
        if (nTop + nStep > nMax) {
            return nullptr;
        }
    } else {
        const int64_t nBottom = IsOperatorToken(t[1], operatorGreater) ? nLimit + 1 : nLimit;
        if (nBottom - nStep < nMin) {
            return nullptr;
        }
    }
    if (WritesName(body.m_pGroup, body.m_iStart + body.m_iPos, body.m_iEnd, strName, 0)) {
        return nullptr;
    }
    return v;
}

// Drops the residents of loops whose compilation stopped early.
class ResidentLoopGuard {
public:
    explicit ResidentLoopGuard(ODCompiler& c) : m_c(c), m_nDepth(c.GetResidentLoopDepth()) {}
    ~ResidentLoopGuard() {
        while (m_c.GetResidentLoopDepth() > m_nDepth) {
            m_c.AbandonResidentLoop();
        }
    }
    ResidentLoopGuard(const ResidentLoopGuard&) = delete;
    ResidentLoopGuard& operator=(const ResidentLoopGuard&) = delete;

private:
    ODCompiler& m_c;
    uint32_t m_nDepth;
};

// The interpreter's error for an expression that ends before it starts.
constexpr const char16_t* kEndOfText = u"数式の解釈中に文末に到達しました";

// Compiles a loop body's statements (already in their scope).
void CompileBody(ODCompiler& c, ODCodeStream body) {
    c.CompileStatements(body);
}

}  // namespace

// -------------------------------------------------- refusals and labels

void ODCompiler::CompileRefused(ODCodeStream&, int32_t idKeyword) {
    switch (idKeyword) {
        case 0:
            Refuse(u"import statement");
            break;
        case 1:
            Refuse(u"class declaration");
            break;
        case 2:
            Refuse(u"struct declaration");
            break;
        case 3:
            Refuse(u"function declaration");
            break;
        case 16:
            Refuse(u"try statement");
            break;
        case 18:
            Refuse(u"throw statement");
            break;
        case 20:
            Refuse(u"with statement");
            break;
        case 21:
            Refuse(u"synchronized statement");
            break;
        case 41:
            Refuse(u"extern statement");
            break;
        default:
            Refuse(u"statement the compiler does not take");
            break;
    }
}

void ODCompiler::CompileReservedWord(ODCodeStream&, int32_t) {
    RaiseError(u"予約語が無効です");
}

void ODCompiler::SkipCaseLabel(ODCodeStream& stream, int32_t) {
    stream.SeekColon();
}

void ODCompiler::SkipDefaultLabel(ODCodeStream& stream, int32_t) {
    stream.PassOperator(operatorColon);
}

// ------------------------------------------------------------------- loops

void ODCompiler::CompileFor(ODCodeStream& stream, int32_t) {
    ODParenthesis* pHeader = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pHeader == nullptr) {
        RaiseError(u"for 文の構文エラーです");
        return;
    }
    const ODCodeStream body = TakeBody(stream);
    ODCodeStream header(pHeader);
    // for (name in collection)
    ODCode* pSecond = header.PeekToken(0) != nullptr ? header.PeekToken(1) : nullptr;
    if (pSecond != nullptr && pSecond->m_type == ODCode::codeSymbol &&
        static_cast<ODCodeSymbol*>(pSecond)->m_strName == u"in") {
        Refuse(u"for-in loop");
        return;
    }
    NestingGuard guard;
    if (guard.TooDeep()) {
        Refuse(u"statements nested too deeply");
        return;
    }
    const int32_t iKeyword = m_iCurrentPosition;
    ExecutableModuleMaker* pMaker = m_pMaker;

    // The initialiser, in a scope of its own that lasts until the exit.
    Settle();
    OpenScope(true);
    if (ODClass* pType = m_pContext->ParseType(header)) {
        CompileVariableDefinition(header, 0, pType);
    } else if (header.PassOperator(operatorSemicolon) == nullptr) {
        Operand initial(this);
        if (CompileExpression(initial, header, 0)) {
            ReleaseOperand(initial);
        }
        header.PassOperator(operatorSemicolon);
    }
    if (IsRefused() || HasError()) {
        PopScope();
        return;
    }
    ClearTemporaries();

    // The condition. The loop's most used numeric locals stay in their
    // cache registers from here to the exit.
    Settle();
    ResidentLoopGuard residents(*this);
    {
        ODCodeStream rest(header.m_pGroup, header.GetAbsoluteIndex(), header.m_iEnd);
        OpenResidentLoop({{&rest, true}, {&body, true}});
    }
    const uint32_t nCondition = pMaker->GetCodePosition();
    bool bExit = false;
    uint32_t nExit = 0;
    SetCurrentPosition(iKeyword);
    header.PeekToken(0);
    Variable* pCounter = SteppedCounter(*this, pHeader, header.GetAbsoluteIndex(), body);
    int32_t iConditionFrom = 0;
    int32_t iConditionTo = 0;
    if (header.PassOperator(operatorSemicolon) == nullptr) {
        Operand condition(this);
        header.PeekToken(0);
        iConditionFrom = header.GetAbsoluteIndex();
        if (!CompileConditionInto(*this, condition, header)) {
            PopScope();
            return;
        }
        iConditionTo = header.GetAbsoluteIndex();
        nExit = pMaker->EmitJumpIfFalse(uint32_t(condition.m_nValueRegister));
        bExit = true;
        ReleaseOperand(condition);
        header.PassOperator(operatorSemicolon);
    }
    ClearTemporaries();

    // The step, jumped over on the way in.
    const uint32_t nOverStep = pMaker->EmitJump(0);
    const uint32_t nStep = pMaker->GetCodePosition();
    header.PeekToken(0);
    const int32_t iStepFrom = header.GetAbsoluteIndex();
    const int32_t iStepPosition = m_iCurrentPosition;
    if (!header.IsEnd()) {
        Operand step(this);
        m_pSteppedCounter = pCounter;
        const bool bStep = CompileExpression(step, header, 0);
        m_pSteppedCounter = nullptr;
        if (!bStep || IsRefused() || HasError()) {
            PopScope();
            return;
        }
        ReleaseOperand(step);
    }
    ClearTemporaries();
    Settle();
    pMaker->EmitJump(nCondition);
    const uint32_t nBodyStart = pMaker->GetCodePosition();
    pMaker->PatchJump(nOverStep, nBodyStart);

    // The body.
    Scope* pBody = OpenScope(true);
    if (bExit) {
        pBody->m_breaks.push_back(nExit);
    }
    CompileBody(*this, body);
    if (IsRefused()) {
        PopScope();
        PopScope();
        return;
    }
    const std::vector<uint32_t> breaks = pBody->m_breaks;
    const std::vector<uint32_t> continues = pBody->m_continues;
    CloseScope();
    Settle();
    if (bExit) {
        // The end of the body runs the step and the condition again itself
        // and jumps back into the body while it holds: one jump a round
        // instead of three (continue still goes through the step above).
        m_pSteppedCounter = pCounter;
        const bool bTail = CompileLoopTail(pHeader, iStepFrom, iStepPosition, iConditionFrom,
                                           iConditionTo, iKeyword, nBodyStart);
        m_pSteppedCounter = nullptr;
        if (!bTail) {
            PopScope();
            return;
        }
    } else {
        pMaker->EmitJump(nStep);
    }
    PatchAll(pMaker, breaks, pMaker->GetCodePosition());
    PatchAll(pMaker, continues, nStep);
    CloseResidentLoop();
    // The initialiser's variables go after the exit.
    CloseScope();
}

// After a native asked for a raw result's number (in the result register,
// its exception register 0 when it gave one): that number returned raw when
// the declared class keeps it as it is; a number it does not keep, or no
// number, goes on to the boxed return (the caller's cast of the object
// decides), where nToBoxed lands too. bNoException: the native raises
// nothing.
void ODCompiler::EmitRawNumberReturn(uint32_t t, uint32_t nToBoxed, bool bNoException) {
    // A full-width number stays in the result register up to the return.
    const bool bWide = m_nRawResultKind == kindInt64;
    if (!bWide) {
        m_pMaker->EmitMove(t, regResult);
    }
    const uint32_t nNotNumber = m_pMaker->EmitJumpIfTrue(kNumberNativeExceptionRegister, 0);
    uint32_t nToWide = 0;
    if (m_nRawResultKind != kindInt64) {
        EmitNarrow(regResult, t, m_nRawResultKind);
        m_pMaker->EmitOp2(kOpNotEqual, regResult, t);
        nToWide = m_pMaker->EmitJumpIfTrue(regResult, 0);
    }
    if (bNoException) {
        NoteNoException();
    }
    // With no exception pending the return calls nothing that could write
    // the result register before it saves it (see EmitReturn), so the
    // number goes back from there. (The exception register is 0 here: the
    // jump above was not taken.)
    const bool bInResult = bWide && IsNoExceptionKnown();
    if (bWide && !bInResult) {
        m_pMaker->EmitMove(t, regResult);
    }
    EmitReturn(bInResult ? uint32_t(regResult) : t, true, true);
    m_pMaker->PatchJump(nToBoxed, m_pMaker->GetCodePosition());
    m_pMaker->PatchJump(nNotNumber, m_pMaker->GetCodePosition());
    if (nToWide != 0) {
        m_pMaker->PatchJump(nToWide, m_pMaker->GetCodePosition());
    }
}

bool ODCompiler::CompileLoopTail(ODParenthesis* pHeader, int32_t iStepFrom, int32_t iStepPosition,
                                 int32_t iConditionFrom, int32_t iConditionTo, int32_t iKeyword,
                                 uint32_t nBodyStart) {
    ExecutableModuleMaker* pMaker = m_pMaker;
    // The step and the condition belong to the for statement again.
    pMaker->AddSourcePosition(pMaker->GetCodePosition(), m_pGroup, pHeader->m_iSource);
    SetCurrentPosition(iStepPosition);
    ODCodeStream step(pHeader, iStepFrom, int32_t(pHeader->GetCount()));
    if (!step.IsEnd()) {
        Operand value(this);
        if (!CompileExpression(value, step, 0) || IsRefused() || HasError()) {
            return false;
        }
        ReleaseOperand(value);
    }
    ClearTemporaries();
    m_pSteppedCounter = nullptr;
    SetCurrentPosition(iKeyword);
    ODCodeStream expression(pHeader, iConditionFrom, iConditionTo);
    Operand condition(this);
    if (!CompileConditionInto(*this, condition, expression)) {
        return false;
    }
    pMaker->EmitJumpIfTrue(uint32_t(condition.m_nValueRegister), nBodyStart);
    ReleaseOperand(condition);
    ClearTemporaries();
    return true;
}

void ODCompiler::CompileWhile(ODCodeStream& stream, int32_t) {
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        RaiseError(u"while 文の構文エラーです");
        return;
    }
    const ODCodeStream body = TakeBody(stream);
    NestingGuard guard;
    if (guard.TooDeep()) {
        Refuse(u"statements nested too deeply");
        return;
    }
    ExecutableModuleMaker* pMaker = m_pMaker;
    Settle();
    ResidentLoopGuard residents(*this);
    {
        const ODCodeStream expression(pCondition);
        OpenResidentLoop({{&expression, false}, {&body, true}});
    }
    const uint32_t nTop = pMaker->GetCodePosition();
    uint32_t nExit = 0;
    {
        Operand condition(this);
        ODCodeStream expression(pCondition);
        if (!CompileConditionInto(*this, condition, expression)) {
            return;
        }
        nExit = pMaker->EmitJumpIfFalse(uint32_t(condition.m_nValueRegister));
        ReleaseOperand(condition);
    }
    ClearTemporaries();
    Scope* pBody = OpenScope(true);
    pBody->m_breaks.push_back(nExit);
    CompileBody(*this, body);
    if (IsRefused()) {
        PopScope();
        return;
    }
    const std::vector<uint32_t> breaks = pBody->m_breaks;
    const std::vector<uint32_t> continues = pBody->m_continues;
    CloseScope();
    Settle();
    pMaker->EmitJump(nTop);
    PatchAll(pMaker, breaks, pMaker->GetCodePosition());
    PatchAll(pMaker, continues, nTop);
    CloseResidentLoop();
}

void ODCompiler::CompileDoWhile(ODCodeStream& stream, int32_t) {
    const ODCodeStream body = TakeBody(stream);
    if (!NextIsKeyword(stream, keywordWhile)) {
        RaiseError(u"do ～ while 文の構文エラーです");
        return;
    }
    stream.NextToken(0);
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        RaiseError(u"do ～ while 文の反復条件がありません");
        return;
    }
    if (stream.PassOperator(operatorSemicolon) == nullptr) {
        RaiseError(u"do ～ while 文末のセミコロンがありません");
        return;
    }
    NestingGuard guard;
    if (guard.TooDeep()) {
        Refuse(u"statements nested too deeply");
        return;
    }
    const int32_t iKeyword = m_iCurrentPosition;
    ExecutableModuleMaker* pMaker = m_pMaker;
    Settle();
    ResidentLoopGuard residents(*this);
    {
        const ODCodeStream expression(pCondition);
        OpenResidentLoop({{&body, true}, {&expression, false}});
    }
    const uint32_t nTop = pMaker->GetCodePosition();
    Scope* pBody = OpenScope(true);
    CompileBody(*this, body);
    if (IsRefused()) {
        PopScope();
        return;
    }
    const std::vector<uint32_t> breaks = pBody->m_breaks;
    const std::vector<uint32_t> continues = pBody->m_continues;
    CloseScope();
    Settle();
    const uint32_t nContinue = pMaker->GetCodePosition();
    // The condition's code belongs to the do statement again.
    SetCurrentPosition(iKeyword);
    pMaker->AddSourcePosition(nContinue, m_pGroup, iKeyword);
    {
        Operand condition(this);
        ODCodeStream expression(pCondition);
        if (!CompileConditionInto(*this, condition, expression)) {
            return;
        }
        pMaker->EmitJumpIfTrue(uint32_t(condition.m_nValueRegister), nTop);
        ReleaseOperand(condition);
    }
    ClearTemporaries();
    PatchAll(pMaker, breaks, pMaker->GetCodePosition());
    PatchAll(pMaker, continues, nContinue);
    CloseResidentLoop();
}

// ------------------------------------------------------------------- if

void ODCompiler::CompileIf(ODCodeStream& stream, int32_t) {
    ODParenthesis* pCondition = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pCondition == nullptr) {
        RaiseError(u"if 文の条件式がありません");
        return;
    }
    NestingGuard guard;
    if (guard.TooDeep()) {
        Refuse(u"statements nested too deeply");
        return;
    }
    ExecutableModuleMaker* pMaker = m_pMaker;
    uint32_t nElse = 0;
    {
        Operand condition(this);
        ODCodeStream expression(pCondition);
        if (!CompileConditionInto(*this, condition, expression)) {
            return;
        }
        nElse = pMaker->EmitJumpIfFalse(uint32_t(condition.m_nValueRegister));
        ReleaseOperand(condition);
    }
    ClearTemporaries();
    // A branch whose group ends right after the condition or the else (a
    // text cut short, or a "}" there) has no statement: the interpreter runs
    // an empty one, whose expression ends before it starts, and raises that
    // when the branch is taken. The function is left to it, so that the
    // error comes only then and at its place.
    if (stream.IsEnd()) {
        RaiseError(kEndOfText);
        return;
    }
    OpenScope(false);
    CompileBlock(stream);
    if (IsRefused()) {
        PopScope();
        return;
    }
    CloseScope();
    Settle();
    if (NextIsKeyword(stream, keywordElse)) {
        stream.NextToken(0);
        if (stream.IsEnd()) {
            RaiseError(kEndOfText);
            return;
        }
        const uint32_t nOver = pMaker->EmitJump(0);
        pMaker->PatchJump(nElse, pMaker->GetCodePosition());
        OpenScope(false);
        CompileBlock(stream);
        if (IsRefused()) {
            PopScope();
            return;
        }
        CloseScope();
        Settle();
        pMaker->PatchJump(nOver, pMaker->GetCodePosition());
    } else {
        pMaker->PatchJump(nElse, pMaker->GetCodePosition());
    }
}

// ------------------------------------------------------------------ switch

void ODCompiler::CompileSwitch(ODCodeStream& stream, int32_t) {
    ODParenthesis* pSelector = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pSelector == nullptr) {
        RaiseError(u"switch 文評価式がありません");
        return;
    }
    ODParenthesis* pBlock = stream.PassParenthesis(ODParenthesis::bracketCurly);
    if (pBlock == nullptr) {
        RaiseError(u"switch 文ブロックがありません");
        return;
    }
    NestingGuard guard;
    if (guard.TooDeep()) {
        Refuse(u"statements nested too deeply");
        return;
    }
    const int32_t iKeyword = m_iCurrentPosition;
    ExecutableModuleMaker* pMaker = m_pMaker;

    // The selector, evaluated once into a hidden local of the scope around
    // the switch.
    OpenScope(false);
    Variable* pSelected = nullptr;
    bool bSelectorLocal = false;
    {
        Operand value(this);
        ODCodeStream expression(pSelector);
        if (!CompileExpression(value, expression, 0) || IsRefused() || HasError()) {
            PopScope();
            return;
        }
        // A local as the selector compares as the interpreter's variable
        // (through Equals); any other value by its own ==.
        // (A boxed Number local is the interpreter's Number itself: its own ==.)
        bSelectorLocal = value.IsObject() && value.m_bVariable != 0 && value.m_bInRegister == 0 &&
                         value.m_pVariable != nullptr && value.m_pVariable != m_pThisVariable &&
                         value.m_pVariable->m_bBoxedNumber == 0;
        ODClass* pClass = nullptr;
        if (value.IsObject()) {
            pClass = m_pContext->GetBuiltinClass(ODContext::classVar);
        } else if ((value.IsInteger() || value.IsReal()) && value.m_pClass != nullptr &&
                   KindOfClass(m_pContext, value.m_pClass, nullptr) == value.m_nKind) {
            pClass = value.m_pClass;
        } else {
            // A pointer selector, or a number of no class of its own.
            Refuse(u"switch on a value of no class of its own");
            PopScope();
            return;
        }
        pSelected = DefineLocal(u"", pClass);
        InitializeVariable(pSelected);
        Operand target(this);
        target.SetLocal(pSelected);
        if (!EmitAssign(target, value) || IsRefused() || HasError()) {
            PopScope();
            return;
        }
        ReleaseOperand(value);
    }
    ClearTemporaries();
    Settle();
    const uint32_t nToDispatch = pMaker->EmitJump(0);

    // The block: labels record their targets, other statements compile.
    struct Label {
        int32_t iFrom;
        int32_t iTo;
        uint32_t nTarget;
        std::vector<Variable> passed;  // reference variables the jump passes
    };
    std::vector<Label> labels;
    bool bDefault = false;
    uint32_t nDefault = 0;
    std::vector<Variable> defaultPassed;
    Scope* pBlockScope = OpenScope(true);
    // A target of break only: continue belongs to the loop around it.
    pBlockScope->m_bLoop = kSwitchScope;
    ODCodeStream walk(pBlock);
    while (!IsRefused() && !HasError()) {
        ODCode* pCode = walk.PeekToken(0);
        if (pCode == nullptr) {
            break;
        }
        if (pCode->IsControl(keywordCase) || pCode->IsControl(keywordDefault)) {
            const bool bCase = pCode->IsControl(keywordCase);
            std::vector<Variable> passed;
            HideCaseVariables(pBlockScope, passed);
            walk.NextToken(0);
            Settle();
            const uint32_t nTarget = pMaker->GetCodePosition();
            if (bCase) {
                const int32_t iFrom = walk.GetAbsoluteIndex();
                int32_t iTo = iFrom;
                if (walk.SeekColon() != nullptr) {
                    iTo = walk.GetAbsoluteIndex() - 1;
                }
                labels.push_back({iFrom, iTo, nTarget, std::move(passed)});
            } else {
                walk.PassOperator(operatorColon);
                bDefault = true;
                nDefault = nTarget;
                defaultPassed = std::move(passed);
            }
            continue;
        }
        const int32_t iBefore = walk.GetAbsoluteIndex();
        CompileStatement(walk);
        if (walk.GetAbsoluteIndex() == iBefore && !walk.IsEnd() && !IsRefused()) {
            walk.SkipStatement();
        }
    }
    if (IsRefused() || HasError()) {
        PopScope();
        PopScope();
        return;
    }
    // A name defined again after a label passed over its first definition:
    // the interpreter's one variable, or two, by the path taken.
    for (Variable::Entry* pEntry : pBlockScope->m_entries) {
        const char16_t* pwszName = pEntry->m_strName.GetText();
        if (pwszName != nullptr && pwszName[0] == kHiddenMark &&
            std::any_of(pBlockScope->m_entries.begin(), pBlockScope->m_entries.end(),
                        [&](const Variable::Entry* p) {
                            return p->m_strName.GetText() != nullptr &&
                                   std::u16string_view(p->m_strName.GetText()) ==
                                       std::u16string_view(pwszName + 1);
                        })) {
            Refuse();
            PopScope();
            PopScope();
            return;
        }
    }
    const std::vector<uint32_t> breaks = pBlockScope->m_breaks;
    const bool bContinues = !pBlockScope->m_continues.empty();
    CloseScope();
    Settle();
    const uint32_t nToExit = pMaker->EmitJump(0);
    pMaker->PatchJump(nToDispatch, pMaker->GetCodePosition());

    // The dispatch: the selector against each label in order, at the
    // switch statement's place again.
    SetCurrentPosition(iKeyword);
    pMaker->AddSourcePosition(pMaker->GetCodePosition(), m_pGroup, iKeyword);
    // The jumps to labels that pass reference variables, patched to their
    // label's initialising code below (-1: the default label).
    std::vector<std::pair<uint32_t, int32_t>> toPasses;
    for (size_t iLabel = 0; iLabel < labels.size(); ++iLabel) {
        const Label& label = labels[iLabel];
        Operand selector(this);
        selector.SetLocal(pSelected);
        Operand value(this);
        ODCodeStream expression(pBlock, label.iFrom, label.iTo);
        if (!CompileExpression(value, expression, 0) || IsRefused() || HasError()) {
            break;
        }
        if (selector.IsObject()) {
            // The selector's own == (through Equals when it is a local, as
            // the interpreter's variable compares); a null result is no
            // match, not an error.
            if (!ToObject(selector) || !ToObject(value) ||
                !EmitObjectOperator(
                    selector, &value,
                    bSelectorLocal ? u"__nod_operator_variable_equal" : u"__nod_operator_equal",
                    -1) ||
                IsRefused() || HasError()) {
                break;
            }
        } else if (!CompileBinary(selector, value, operatorEqual) || IsRefused() || HasError()) {
            break;
        }
        ReleaseOperand(value);
        if (!ToBoolean(selector) || IsRefused() || HasError()) {
            break;
        }
        if (selector.m_bInRegister == 0 || selector.m_nValueRegister < 0) {
            Refuse();
            break;
        }
        FlushVariables(true);
        if (label.passed.empty()) {
            pMaker->EmitJumpIfTrue(uint32_t(selector.m_nValueRegister), label.nTarget);
        } else {
            toPasses.emplace_back(pMaker->EmitJumpIfTrue(uint32_t(selector.m_nValueRegister), 0),
                                  int32_t(iLabel));
        }
        ReleaseOperand(selector);
        ClearTemporaries();
    }
    if (IsRefused() || HasError()) {
        PopScope();
        return;
    }
    Settle();
    uint32_t nOverPasses = 0;
    if (bDefault && !defaultPassed.empty()) {
        toPasses.emplace_back(pMaker->EmitJump(0), -1);
    } else if (bDefault) {
        pMaker->EmitJump(nDefault);
    } else if (!toPasses.empty()) {
        nOverPasses = pMaker->EmitJump(0);
    }
    // Each label's passed variables: null, with their unwind records
    // linked, then on to the label.
    for (const auto& [nJump, iLabel] : toPasses) {
        pMaker->PatchJump(nJump, pMaker->GetCodePosition());
        std::vector<Variable>& passed = iLabel < 0 ? defaultPassed : labels[size_t(iLabel)].passed;
        for (Variable& variable : passed) {
            InitializeVariable(&variable);
        }
        Settle();
        pMaker->EmitJump(iLabel < 0 ? nDefault : labels[size_t(iLabel)].nTarget);
    }
    const uint32_t nExit = pMaker->GetCodePosition();
    if (nOverPasses != 0) {
        pMaker->PatchJump(nOverPasses, nExit);
    }
    pMaker->PatchJump(nToExit, nExit);
    PatchAll(pMaker, breaks, nExit);
    if (bContinues) {
        RaiseError(u"switch 文ブロックで continue 文は無効です");
    }
    // The selector's local is released after the exit.
    CloseScope();
    Settle();
}

// --------------------------------------------------------- break, continue

namespace {

void CompileLoopJump(ODCompiler& c, bool bBreak) {
    c.Settle();
    ODCompiler::Scope* pLoop = nullptr;
    for (uint32_t i = c.GetScopeCount(); i-- > 0;) {
        if (c.GetScope(i)->m_bLoop != 0 && (bBreak || c.GetScope(i)->m_bLoop != kSwitchScope)) {
            pLoop = c.GetScope(i);
            break;
        }
    }
    if (pLoop == nullptr && !bBreak) {
        // No loop around the switch: its block collects the continue, and
        // the switch raises its message.
        for (uint32_t i = c.GetScopeCount(); i-- > 0;) {
            if (c.GetScope(i)->m_bLoop != 0) {
                pLoop = c.GetScope(i);
                break;
            }
        }
    }
    if (pLoop == nullptr) {
        c.RaiseError(bBreak ? u"break 文に対応する反復文がありません"
                            : u"continue 文に対応する反復文がありません");
        return;
    }
    for (uint32_t i = c.GetScopeCount(); i-- > 0;) {
        ODCompiler::Scope* pScope = c.GetScope(i);
        for (ODCompiler::Variable::Entry* pEntry : pScope->m_entries) {
            c.ReleaseVariable(&pEntry->m_variable);
        }
        if (pScope == pLoop) {
            break;
        }
    }
    const uint32_t nEnd = c.GetMaker()->EmitJump(0);
    (bBreak ? pLoop->m_breaks : pLoop->m_continues).push_back(nEnd);
}

}  // namespace

void ODCompiler::CompileBreak(ODCodeStream& stream, int32_t) {
    CompileLoopJump(*this, true);
    stream.PassOperator(operatorSemicolon);
}

void ODCompiler::CompileContinue(ODCodeStream& stream, int32_t) {
    CompileLoopJump(*this, false);
    stream.PassOperator(operatorSemicolon);
}

// ------------------------------------------------------------------ return

void ODCompiler::CompileReturn(ODCodeStream& stream, int32_t) {
    if (stream.PassOperator(operatorSemicolon) != nullptr || stream.IsEnd()) {
        if (m_pRawResultFlag != nullptr) {
            NoteRawResultFailed();
        }
        if (IsSpeculating()) {
            NoteSpeculationFailed();
        }
        Settle();
        m_pMaker->EmitMove(regResult, regZero);
        // (With null results the exception register tells the caller
        // whether an exception is pending.)
        EmitReturn(regResult, m_bNullResults != 0);
        return;
    }
    if (m_bNullResults != 0) {
        // A value: the calls compiled to take null are wrong.
        m_bNullResultFailed = 1;
    }
    if (!EmitRawMemberReturn(stream) || IsRefused() || HasError()) {
        return;
    }
    Operand result(this);
    if (!CompileExpression(result, stream, 0) || IsRefused() || HasError()) {
        return;
    }
    stream.PassOperator(operatorSemicolon);
    // (a memory place, a pointer's element, keeps the boxed path)
    const bool bPlace =
        result.m_bVariable != 0 && result.m_bAssignable == 0 && result.m_bInRegister != 0;
    if (IsSpeculating() && (m_pRawResultFlag == nullptr || !result.IsInteger() || bPlace ||
                            IsBooleanClass(result.m_pClass))) {
        // The speculated version returns Integers only; the general form
        // returns this value as it is.
        NoteSpeculationFailed();
    }
    // A parameter returned by the speculated version: the general form
    // returns its variable, which holds the argument itself (a script may
    // step a typed local it passed, which that variable shares).
    int32_t iParameter = -1;
    // A speculated local is returned as the general form's var is: as its
    // variable.
    const bool bSpeculatedLocal = IsSpeculating() && result.m_bVariable != 0 &&
                                  result.m_bInRegister == 0 && result.m_pVariable != nullptr &&
                                  result.m_pVariable->m_bSpeculated != 0;
    if (IsSpeculating() && result.m_bVariable != 0 && result.m_pVariable != nullptr &&
        m_pPrototype != nullptr) {
        const int32_t d = result.m_pVariable->m_iDeclaration - kTypedParameterBox;
        if (d >= 0 && uint32_t(d) < m_pPrototype->GetArgumentCount()) {
            iParameter = d;
        }
    }
    if (m_pRawResultFlag != nullptr && result.IsInteger() && !bPlace &&
        !IsBooleanClass(result.m_pClass)) {
        // A call through the raw entry takes an integer that the declared
        // class keeps as it is as its number; any other value, and every
        // call through the boxed entry, the object below.
        if (!LoadOperand(result, true)) {
            return;
        }
        const auto v = uint32_t(result.m_nValueRegister);
        Settle();
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return;
        }
        m_pMaker->EmitLoad(uint32_t(t), MemoryTypeOf(m_pRawResultFlag), regFrame,
                           m_pRawResultFlag->m_nFrameOffset);
        const uint32_t nToBoxed = m_pMaker->EmitJumpIfFalse(uint32_t(t));
        uint32_t nToWide = 0;
        // (A value of a kind the class holds needs no test: a register
        // holds every value as its kind keeps it.)
        if (m_nRawResultKind != kindInt64 && !KindHolds(m_nRawResultKind, result.m_nKind)) {
            EmitNarrow(uint32_t(t), v, m_nRawResultKind);
            m_pMaker->EmitOp2(kOpNotEqual, uint32_t(t), v);
            nToWide = m_pMaker->EmitJumpIfTrue(uint32_t(t), 0);
        }
        FreeTemporary(t);
        EmitReturn(v, true);
        m_pMaker->PatchJump(nToBoxed, m_pMaker->GetCodePosition());
        if (nToWide != 0) {
            m_pMaker->PatchJump(nToWide, m_pMaker->GetCodePosition());
        }
        if (iParameter >= 0) {
            // The argument with a count of its own, as the variable the
            // general form returns.
            const int32_t a = AllocateTemporary();
            if (a < 0) {
                return;
            }
            m_pMaker->EmitLoad(uint32_t(a), 0, regFrame, 24 + 8 * iParameter);
            m_pMaker->EmitPush(uint32_t(a));
            EmitCallNative(u"__nod_add_ref", 1);
            m_pMaker->EmitPush(uint32_t(a));
            EmitCallNative(u"__nod_variable_result", 1);
            FreeTemporary(a);
            EmitReturn(regResult);
            ReleaseOperand(result);
            m_nAfterReturn = m_pMaker->GetCodePosition();
            m_nAfterReturnPatches = m_pMaker->GetPatchCount();
            return;
        }
    }
    if (m_pRawResultFlag != nullptr && !IsSpeculating() && result.IsObject() &&
        result.m_bInRegister != 0 && result.m_bVariable == 0 && result.m_nValueRegister >= 0 &&
        !IsBooleanClass(result.m_pClass)) {
        // An object value (a member read, a call's value): on a call
        // through the raw entry, a plain Integer of exactly the declared
        // class gives its number, which the caller's cast and realization
        // of the object give too; anything else goes back as the object
        // below.
        const bool bNoException = IsNoExceptionKnown();
        const auto o = uint32_t(result.m_nValueRegister);
        Settle();
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return;
        }
        m_pMaker->EmitLoad(uint32_t(t), MemoryTypeOf(m_pRawResultFlag), regFrame,
                           m_pRawResultFlag->m_nFrameOffset);
        const uint32_t nToBoxed = m_pMaker->EmitJumpIfFalse(uint32_t(t));
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitLoadImmediate(
            regResult, uint64_t(reinterpret_cast<uintptr_t>(ReturnClassOf(m_pPrototype))));
        m_pMaker->EmitPush(regResult);
        m_pMaker->EmitPush(o);
        EmitCallNative(u"__nod_integer_of_return_class", 2);
        RestoreTemporaries(saved);
        EmitRawNumberReturn(uint32_t(t), nToBoxed, bNoException);
        FreeTemporary(t);
    }
    // An object local (var, a class, an untyped parameter) is returned as
    // the interpreter returns it: as its variable, a pointer to the value,
    // which the caller's == and switch compare through Equals.
    // A cell local returns its variable itself.
    const bool bCell = result.IsObject() && result.m_bVariable != 0 && result.m_bInRegister == 0 &&
                       result.m_pVariable != nullptr && result.m_pVariable->m_bCell != 0;
    const bool bVariable =
        (result.IsObject() && result.m_bVariable != 0 && result.m_bInRegister == 0 &&
         result.m_pVariable != nullptr && result.m_pVariable != m_pThisVariable &&
         result.m_pVariable->m_bBoxedNumber == 0 && !bCell) ||
        bSpeculatedLocal;
    if (bCell && !TakeVariableItself(result)) {
        return;
    }
    // A number never gives null, nor a constant that holds an object; any
    // other value may.
    const bool bObjectConstant = result.m_bInRegister == 0 && result.m_bVariable == 0 &&
                                 result.m_pConstant != nullptr &&
                                 result.m_pConstant->Dereference() != nullptr;
    const bool bMayBeNull = (result.IsObject() || result.m_bPointer != 0) && !bObjectConstant;
    // The declared return class converts the value where the function was
    // called, as the interpreter's call does (the class's cast of the
    // object, not a cast expression): the caller's compiled code casts what
    // a VM call gives it, the context what a run of VM code gives. A value
    // that does not convert is reported at the call.
    if (!ToObject(result) || IsRefused() || HasError()) {
        return;
    }
    if (result.m_bInRegister == 0 || result.m_nValueRegister < 0) {
        Refuse();
        return;
    }
    const auto rValue = uint32_t(result.m_nValueRegister);
    if (result.m_nReferenceRegister < 0) {
        // The result carries a count of its own out of the function.
        m_pMaker->EmitPush(rValue);
        EmitCallNative(u"__nod_add_ref", 1);
    } else if (result.m_nReferenceRegister != result.m_nValueRegister) {
        m_pMaker->EmitMove(rValue, uint32_t(result.m_nReferenceRegister));
        FreeTemporary(result.m_nReferenceRegister);
    }
    if (bVariable) {
        // The pointer takes the value's count and carries one of its own.
        m_pMaker->EmitPush(rValue);
        EmitCallNative(u"__nod_variable_result", 1);
        if (rValue != regResult) {
            m_pMaker->EmitMove(rValue, regResult);
        }
    }
    // The count now travels with the result: nothing is left to release.
    result.m_nReferenceRegister = int32_t(rValue);
    result.m_nReferenceKind = 1;
    Settle();
    if (bMayBeNull && !bVariable && !bCell && m_pPrototype != nullptr &&
        m_pPrototype->m_pReturnClass != nullptr) {
        // A return statement's null is the script value null (a variable
        // holding nothing), as the interpreter's expression gives it, so the
        // declared class converts it at the call (int refuses it); only a
        // return without a value, or the end of the body, gives no value,
        // which no class converts.
        const auto rTest = uint32_t(ScratchRegister());
        m_pMaker->EmitMove(rTest, rValue);
        m_pMaker->EmitOp2(kOpNotEqual, rTest, regZero);
        const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(rTest, 0);
        m_pMaker->EmitPush(regZero);
        EmitCallNative(u"__nod_variable_result", 1);
        if (rValue != regResult) {
            m_pMaker->EmitMove(rValue, regResult);
        }
        m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    }
    EmitReturn(rValue);
    result.m_nReferenceRegister = -1;
    ReleaseOperand(result);
    m_nAfterReturn = m_pMaker->GetCodePosition();
    m_nAfterReturnPatches = m_pMaker->GetPatchCount();
}

// ------------------------------------------------ modifiers and definitions

void ODCompiler::CompileModifiers(ODCodeStream& stream, int32_t idKeyword) {
    uint32_t nFlags = 0;
    ApplyModifier(idKeyword, nFlags);
    for (;;) {
        ODCode* pCode = stream.PeekToken(0);
        const int32_t idNext = KeywordOf(pCode);
        if (idNext < 0) {
            ODClass* pType = pCode != nullptr ? m_pContext->ParseType(stream) : nullptr;
            if (pType == nullptr) {
                RaiseError(u"アクセス修飾子が無効です");
                return;
            }
            CompileVariableDefinition(stream, nFlags, pType);
            return;
        }
        stream.NextToken(0);
        if (ApplyModifier(idNext, nFlags)) {
            continue;
        }
        if (idNext == keywordVar) {
            CompileVariableDefinition(stream, nFlags,
                                      m_pContext->GetBuiltinClass(ODContext::classVar));
        } else if (idNext == keywordVoid) {
            CompileVariableDefinition(stream, nFlags, nullptr);
        } else if (idNext >= keywordBoolean && idNext <= keywordDouble) {
            ODClass* pType = m_pContext->ParseArrayTypeSuffix(
                stream, m_pContext->GetBuiltinClass(idNext - keywordBoolean + 13));
            CompileVariableDefinition(stream, nFlags, pType);
        } else if (idNext < kODKeywordCount) {
            // Another statement: its own handler, the modifiers dropped.
            SetCurrentPosition(pCode->m_iSource);
            (this->*s_statementTable[idNext])(stream, idNext);
        }
        return;
    }
}

void ODCompiler::CompileTypedDefinition(ODCodeStream& stream, int32_t idKeyword) {
    ODClass* pType = nullptr;
    if (idKeyword == keywordVar) {
        pType = m_pContext->GetBuiltinClass(ODContext::classVar);
    } else if (idKeyword >= keywordBoolean && idKeyword <= keywordDouble) {
        pType = m_pContext->ParseArrayTypeSuffix(
            stream, m_pContext->GetBuiltinClass(idKeyword - keywordBoolean + 13));
    }
    CompileVariableDefinition(stream, 0, pType);
}

void ODCompiler::CompileThisStatement(ODCodeStream& stream, int32_t) {
    // The keyword starts the expression.
    stream.SetPosition(stream.GetPosition() - 1);
    Operand operand(this);
    if (CompileExpression(operand, stream, 0)) {
        ReleaseOperand(operand);
        stream.PassOperator(operatorSemicolon);
    }
}

}  // namespace Ondrel
