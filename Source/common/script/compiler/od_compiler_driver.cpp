#include "common/script/compiler/od_compiler_driver.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/library/od_number_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_standard_vm.h"

namespace Ondrel {

namespace {

// Whether a name appears among the tokens (nested groups included): a
// function that never names itself makes no call of its raw entry.
bool DriverNamesItself(const ODCodeStream& range, std::u16string_view name, int32_t nDepth) {
    if (nDepth > 64) {
        return true;
    }
    ODCodeStream s = range;
    while (ODCode* pCode = s.NextToken(0)) {
        if (pCode->m_type == ODCode::codeParenthesis) {
            if (DriverNamesItself(ODCodeStream(static_cast<ODParenthesis*>(pCode)), name,
                                  nDepth + 1)) {
                return true;
            }
        } else if (pCode->m_type == ODCode::codeSymbol) {
            const char16_t* p = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            if (p != nullptr && name == p) {
                return true;
            }
        }
    }
    return false;
}

// Whether a return statement among the tokens (nested groups included)
// gives a value: anything but ';' or the group's end after the keyword.
bool DriverReturnsValue(const ODCodeStream& range, int32_t nDepth) {
    if (nDepth > 64) {
        return true;
    }
    ODCodeStream s = range;
    while (ODCode* pCode = s.NextToken(0)) {
        if (pCode->m_type == ODCode::codeParenthesis) {
            if (DriverReturnsValue(ODCodeStream(static_cast<ODParenthesis*>(pCode)), nDepth + 1)) {
                return true;
            }
        } else if (pCode->IsControl(keywordReturn)) {
            const ODCode* pNext = s.PeekToken(0);
            if (pNext != nullptr && !pNext->IsOperator(operatorSemicolon)) {
                return true;
            }
        }
    }
    return false;
}

// Whether the tokens (nested groups included) may assign the name: the name
// before an assignment, a step, ':' or another name, or after a step.
bool DriverAssignsName(const ODCodeStream& range, std::u16string_view name, int32_t nDepth) {
    if (nDepth > 64) {
        return true;
    }
    auto isStep = [](const ODCode* p) {
        return p != nullptr &&
               (p->IsOperator(operatorIncrement) || p->IsOperator(operatorDecrement));
    };
    ODCodeStream s = range;
    const ODCode* pPrevious = nullptr;
    while (ODCode* pCode = s.NextToken(0)) {
        if (pCode->m_type == ODCode::codeParenthesis) {
            if (DriverAssignsName(ODCodeStream(static_cast<ODParenthesis*>(pCode)), name,
                                  nDepth + 1)) {
                return true;
            }
        } else if (pCode->m_type == ODCode::codeSymbol) {
            const char16_t* p = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            if (p != nullptr && name == p) {
                const ODCode* pNext = s.PeekToken(0);
                if (isStep(pPrevious) || isStep(pNext)) {
                    return true;
                }
                if (pNext != nullptr && pNext->m_type == ODCode::codeSymbol) {
                    return true;
                }
                if (pNext != nullptr && pNext->m_type == ODCode::codeOperator) {
                    const int32_t id = static_cast<const ODCodeOperator*>(pNext)->m_idOperator;
                    if ((id >= operatorAssign && id <= operatorShiftRightAssign) ||
                        id == operatorColon) {
                        return true;
                    }
                }
            }
        }
        pPrevious = pCode;
    }
    return false;
}

// Counts the errors the compilation reported and keeps the first; nothing
// is shown, since a function that raised one stays interpreted and reports
// it when it runs.
class CountingTracer : public SSystem::SParserErrorInterface {
public:
    void ReportError(SSystem::SStringParser*, const char16_t* pwszMessage) override {
        if (m_nErrors++ == 0 && pwszMessage != nullptr) {
            m_strFirst.AssignText(pwszMessage);
        }
    }
    uint32_t m_nErrors = 0;
    SSystem::SString m_strFirst;
};

// The line of a position in the group's script (0 when unknown).
int32_t LineOf(ODContext* pContext, ODParenthesis* pGroup, int32_t iPosition) {
    ODParenthesis* pSavedGroup = pContext->m_currentGroup;
    const int32_t iSavedPosition = pContext->m_currentPosition;
    pContext->m_currentGroup = pGroup;
    pContext->m_currentPosition = iPosition;
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iAt = 0;
    int32_t nLine = 0;
    pContext->GetCurrentSource(strFile, strLine, iAt, nLine);
    pContext->m_currentGroup = pSavedGroup;
    pContext->m_currentPosition = iSavedPosition;
    return nLine;
}

// How many times a function is compiled again with more real locals boxed.
constexpr uint32_t kBoxingAttempts = 64;

// The argument in frame slot nSlot (held by the caller) assigned to a
// parameter's variable, as the interpreter's parameter takes it (Assign);
// false refuses the function.
bool AssignArgument(ODCompiler& compiler, ODCompiler::Variable* pVariable, int32_t nSlot) {
    const int32_t t = compiler.AllocateTemporary();
    if (t < 0) {
        compiler.Refuse(u"no register left");
        return false;
    }
    compiler.GetMaker()->EmitLoad(uint32_t(t), 0, ODCompiler::regFrame, nSlot);
    ODCompiler::Operand argument(&compiler);
    argument.m_nKind = ODCompiler::kindObject;
    argument.SetValueRegister(t);
    argument.m_nReferenceRegister = -1;
    return compiler.EmitBoxedAssign(pVariable, argument);
}

// Whether parameter i is of an integer class held as a plain number (not
// boolean, no real, not boxed), which the raw entry stores as given.
bool IsRawEntryParameter(ODCompiler& compiler, ODFunctionPrototype* pPrototype, uint32_t i) {
    ODClass* pClass = compiler.ParameterClassOf(pPrototype, i);
    bool bPointer = false;
    const int32_t nKind = ODCompiler::KindOfClass(compiler.GetContext(), pClass, &bPointer);
    return !bPointer && nKind >= ODCompiler::kindInt8 && nKind <= ODCompiler::kindInt64 &&
           !compiler.IsRealClass(pClass) && !compiler.IsBooleanClass(pClass) &&
           !compiler.IsBoxedDeclaration(ODCompiler::kTypedParameterBox + int32_t(i));
}

// The number of leading object parameters (an array, an object of a class,
// an untyped one) when every parameter after them is a raw-entry integer and
// there is at least one: the raw entry binds the leading ones as the boxed
// entry does and takes the rest as raw numbers. -1: no raw entry.
int32_t RawEntryLead(ODCompiler& compiler, ODFunctionPrototype* pPrototype) {
    const uint32_t n = pPrototype->GetArgumentCount();
    if (n == 0 || pPrototype->IsVariadic()) {
        return -1;
    }
    uint32_t nLead = 0;
    for (; nLead < n; ++nLead) {
        bool bPointer = false;
        const int32_t nKind = ODCompiler::KindOfClass(
            compiler.GetContext(), compiler.ParameterClassOf(pPrototype, nLead), &bPointer);
        if (bPointer || nKind != ODCompiler::kindObject) {
            break;
        }
    }
    if (nLead == n) {
        return -1;
    }
    for (uint32_t i = nLead; i < n; ++i) {
        if (!IsRawEntryParameter(compiler, pPrototype, i)) {
            return -1;
        }
    }
    return int32_t(nLead);
}

// Binds parameter i to its local; false refuses the function. A number
// parameter's local in *ppNumber (else null).
// The class of the hidden local that says whether a call entered with its
// trusted parameters (int).
constexpr int32_t kTrustClass = 17;

// Whether the leading object parameter i may take the function's own
// calls' values without its cast (see ODCompiler::SetRawTrustedParameter):
// a parameter of a class that BindParameter casts, bound as a plain local,
// that the body never assigns.
bool IsTrustableLead(ODCompiler& compiler, ODFunctionPrototype* pPrototype, uint32_t i) {
    ODContext* pContext = compiler.GetContext();
    ODClass* pClass = compiler.ParameterClassOf(pPrototype, i);
    const SSystem::SString* pName = pPrototype->m_argNames.GetAt(i);
    if (pClass == nullptr || pClass == pContext->GetBuiltinClass(ODContext::classVar) ||
        pClass->IsKindOf(&ODAbstractPointerClass::m_RuntimeClass) || compiler.IsRealClass(pClass) ||
        compiler.IsBoxableClass(pClass) ||
        compiler.IsBoxedDeclaration(ODCompiler::kTypedParameterBox + int32_t(i)) ||
        pName == nullptr || pName->GetText() == nullptr || pName->GetText()[0] == 0) {
        return false;
    }
    return !DriverAssignsName(ODCodeStream(pPrototype->m_pBody), pName->GetText(), 0);
}

// pTrust: a leading object parameter of a class that the function's own
// calls may pass its own value (see ODCompiler::SetRawTrustedParameter):
// the hidden local that says whether the call did.
bool BindParameter(ODCompiler& compiler, ODFunctionPrototype* pPrototype, uint32_t i,
                   ODCompiler::Variable** ppNumber, ODCompiler::Variable* pTrust = nullptr) {
    *ppNumber = nullptr;
    ODContext* pContext = compiler.GetContext();
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    ODClass* pClass = compiler.ParameterClassOf(pPrototype, i);
    const SSystem::SString* pName = pPrototype->m_argNames.GetAt(i);
    bool bPointer = false;
    const int32_t nKind = ODCompiler::KindOfClass(pContext, pClass, &bPointer);
    if (bPointer) {
        compiler.Refuse(u"a pointer parameter");
        return false;
    }
    const int32_t nSlot = ODCompilerDriver::ArgumentOffset(i);
    const char16_t* pwszName = pName != nullptr ? pName->GetText() : u"";
    const bool bBoxedTyped =
        !compiler.IsRealClass(pClass) && compiler.IsBoxableClass(pClass) &&
        compiler.IsBoxedDeclaration(ODCompiler::kTypedParameterBox + int32_t(i));
    if ((compiler.IsRealClass(pClass) && !compiler.HasRealParametersInRegisters()) || bBoxedTyped) {
        // A Number, double or float parameter keeps an integral argument
        // integral: a boxed local (a Number of its own) that takes the
        // argument as the interpreter's parameter does (Assign). A typed
        // parameter whose object a var takes is boxed the same way (an
        // object of its class).
        ODCompiler::Variable* pVariable = compiler.DefineLocal(pwszName, pClass, true);
        compiler.InitializeVariable(pVariable);
        compiler.EmitBoxedNumber(pVariable);
        return AssignArgument(compiler, pVariable, nSlot);
    }
    if (nKind == ODCompiler::kindObject &&
        compiler.IsBoxedDeclaration(ODCompiler::kTypedParameterBox + int32_t(i)) &&
        compiler.IsCellClass(pClass) &&
        (pClass == nullptr || !pClass->IsKindOf(&ODAbstractPointerClass::m_RuntimeClass) ||
         compiler.TakesVariableItself(pClass))) {
        // A parameter whose variable a var takes: the interpreter's
        // variable (its class's default value, an untyped pointer without
        // a class) that takes the argument (Assign).
        ODCompiler::Variable* pVariable = compiler.DefineLocal(pwszName, pClass);
        pVariable->m_bCell = 1;
        pVariable->m_iDeclaration = ODCompiler::kTypedParameterBox + int32_t(i);
        compiler.InitializeVariable(pVariable);
        compiler.EmitVariableCell(pVariable);
        return AssignArgument(compiler, pVariable, nSlot);
    }
    if (nKind == ODCompiler::kindObject) {
        // An object parameter holds its own count of the argument, as the
        // interpreter's parameter variable does.
        if (pClass != nullptr && pClass != pContext->GetBuiltinClass(ODContext::classVar)) {
            // A parameter of a class takes the argument as a local of that
            // class takes its initial value: the instance of the class, null
            // for a value that is no object, else the cast's error. Classes
            // that make their default values otherwise (the pointer classes
            // besides var) stay with the interpreter.
            if (pClass->IsKindOf(&ODAbstractPointerClass::m_RuntimeClass)) {
                compiler.Refuse(u"a parameter of a pointer class");
                return false;
            }
            ODCompiler::Variable* pVariable = compiler.DefineLocal(pwszName, pClass);
            pVariable->m_iDeclaration = ODCompiler::kTypedParameterBox + int32_t(i);
            compiler.InitializeVariable(pVariable);
            compiler.Settle();
            uint32_t nToTrusted = 0;
            if (pTrust != nullptr) {
                pMaker->EmitLoad(ODCompiler::regResult, ODCompiler::MemoryTypeOf(pTrust),
                                 ODCompiler::regFrame, pTrust->m_nFrameOffset);
                nToTrusted = pMaker->EmitJumpIfTrue(ODCompiler::regResult, 0);
            }
            pMaker->EmitLoadInteger(ODCompiler::regResult, int64_t(kCastAssign));
            pMaker->EmitPush(ODCompiler::regResult);
            pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame, nSlot);
            pMaker->EmitPush(ODCompiler::regResult);
            pMaker->EmitLoadImmediate(ODCompiler::regResult,
                                      uint64_t(reinterpret_cast<uintptr_t>(pClass)));
            pMaker->EmitPush(ODCompiler::regResult);
            compiler.EmitCallNative(u"__nod_cast_object", 3);
            // The counted instance (or null) is the variable's.
            compiler.WriteVariable(pVariable, ODCompiler::regResult);
            pMaker->EmitStore(ODCompiler::regResult, 0, ODCompiler::regFrame,
                              pVariable->m_nValueOffset);
            compiler.Settle();
            compiler.EmitExceptionCheck();
            if (pTrust != nullptr) {
                // The caller's own parameter: an instance of the class or
                // null already. The caller's frame holds it for the whole
                // call and never assigns it, so the variable takes it
                // without a count of its own: its reference slot stays 0
                // and nothing is released at the return or on the way out.
                compiler.Settle();
                const uint32_t nToJoin = pMaker->EmitJump(0);
                pMaker->PatchJump(nToTrusted, pMaker->GetCodePosition());
                pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame, nSlot);
                compiler.WriteVariable(pVariable, ODCompiler::regResult);
                compiler.Settle();
                pMaker->PatchJump(nToJoin, pMaker->GetCodePosition());
                compiler.ForgetNoException();
                compiler.SetRawTrustedParameter(i, pVariable);
            }
            return true;
        }
        ODCompiler::Variable* pVariable = compiler.DefineLocal(pwszName, pClass);
        pVariable->m_iDeclaration = ODCompiler::kTypedParameterBox + int32_t(i);
        compiler.InitializeVariable(pVariable);
        pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame, nSlot);
        compiler.WriteVariable(pVariable, ODCompiler::regResult);
        pMaker->EmitStore(ODCompiler::regResult, 0, ODCompiler::regFrame,
                          pVariable->m_nValueOffset);
        pMaker->EmitPush(ODCompiler::regResult);
        compiler.EmitCallNative(u"__nod_add_ref", 1);
        return true;
    }
    // A number parameter holds the argument's value, converted by the
    // runtime and stored with the slot's own width.
    ODCompiler::Variable* pVariable = compiler.DefineLocal(pwszName, pClass);
    *ppNumber = pVariable;
    if (compiler.IsRealClass(pClass)) {
        // A real-state argument (the prologue's test): a register real.
        pVariable->m_iDeclaration = ODCompiler::kParameterBox + int32_t(i);
    } else {
        pVariable->m_iDeclaration = ODCompiler::kTypedParameterBox + int32_t(i);
    }
    // The conversion may run script code on this thread, which leaves the
    // cache registers as it likes.
    compiler.Settle();
    pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame, nSlot);
    pMaker->EmitPush(ODCompiler::regResult);
    const bool bReal = nKind == ODCompiler::kindFloat32 || nKind == ODCompiler::kindFloat64;
    // A boolean takes the argument's truth, as its Assign does.
    const bool bBoolean = pClass == pContext->GetBuiltinClass(13);
    compiler.EmitCallNative(bBoolean ? u"__nod_operator_boolean"
                            : bReal  ? u"__nod_realize_real_number"
                                     : u"__nod_realize_integer",
                            1);
    // The exception test answers in r0: the value waits in a temporary.
    const int32_t t = compiler.AllocateTemporary();
    if (t < 0) {
        compiler.Refuse(u"no register left");
        return false;
    }
    pMaker->EmitMove(uint32_t(t), ODCompiler::regResult);
    compiler.EmitExceptionCheck();
    if (bBoolean) {
        // boolean: all ones for true.
        pMaker->EmitOp2(0xC0, uint32_t(t), ODCompiler::regZero);
    }
    pMaker->EmitStore(uint32_t(t), ODCompiler::MemoryTypeOf(pVariable), ODCompiler::regFrame,
                      pVariable->m_nFrameOffset);
    compiler.FreeTemporary(t);
    return true;
}

// The indices of the parameters of a real class (double, float, Number).
std::vector<uint32_t> RealParameters(ODCompiler& compiler, ODFunctionPrototype* pPrototype) {
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < pPrototype->GetArgumentCount(); ++i) {
        if (compiler.IsRealClass(pPrototype->m_argClasses.GetAt(i))) {
            indices.push_back(i);
        }
    }
    return indices;
}

// A prologue test's way out: when any of the jumps (taken where a test
// failed) is taken, the other version of the function is called with the
// same n arguments (pushed where the callee's prologue reads them, this in
// r10) and its result returned; the passing path jumps over this. The
// position just past the call's code offset goes to *pCallEnd.
void EmitCallOtherVersion(ODCompiler& compiler, uint32_t n, const std::vector<uint32_t>& failed,
                          uint32_t* pCallEnd) {
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    const uint32_t nToFast = pMaker->EmitJump(0);
    for (const uint32_t nJump : failed) {
        pMaker->PatchJump(nJump, pMaker->GetCodePosition());
    }
    for (uint32_t i = n; i-- > 0;) {
        pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame,
                         ODCompilerDriver::ArgumentOffset(i));
        pMaker->EmitPush(ODCompiler::regResult);
    }
    compiler.EmitBareCall(0);
    *pCallEnd = pMaker->GetCodePosition();
    if (n != 0) {
        pMaker->EmitAdjustStack(int32_t(8 * n));
    }
    compiler.EmitReturn(ODCompiler::regResult);
    pMaker->PatchJump(nToFast, pMaker->GetCodePosition());
}

// The prologue's test of the version with register real parameters: each
// real parameter's argument cast as the interpreter's parameter takes it
// (the Number class's cast gives the state Assign gives) must equal, by
// Equals, a real Number of its value, which only a real-state Number does
// (a NaN takes the other way, which is right for any value). Otherwise the
// version with boxed parameters is called with the same arguments and this
// and its result returned. The position just past the call's code offset,
// for PatchJump(end, end + offset), in *pCallEnd.
void EmitRealParameterTest(ODCompiler& compiler, ODFunctionPrototype* pPrototype,
                           const std::vector<uint32_t>& reals, uint32_t* pCallEnd) {
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    ODContext* pContext = compiler.GetContext();
    compiler.Settle();
    const int32_t t = compiler.AllocateTemporary();
    const int32_t u = compiler.AllocateTemporary();
    const int32_t f = compiler.AllocateTemporary();
    const int32_t b = compiler.AllocateTemporary();
    if (t < 0 || u < 0 || f < 0 || b < 0) {
        compiler.Refuse(u"no register left");
        return;
    }
    const auto rT = uint32_t(t);
    const auto rU = uint32_t(u);
    const auto rF = uint32_t(f);
    const auto rB = uint32_t(b);
    std::vector<uint32_t> toSlow;
    for (const uint32_t i : reals) {
        pMaker->EmitPush(ODCompiler::regZero);
        pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame,
                         ODCompilerDriver::ArgumentOffset(i));
        pMaker->EmitPush(ODCompiler::regResult);
        pMaker->EmitLoadImmediate(ODCompiler::regResult,
                                  uint64_t(reinterpret_cast<uintptr_t>(
                                      pContext->GetBuiltinClass(ODContext::classNumber))));
        pMaker->EmitPush(ODCompiler::regResult);
        compiler.EmitCallNative(u"__nod_cast_object", 3);
        pMaker->EmitMove(rT, ODCompiler::regResult);
        pMaker->EmitPush(rT);
        compiler.EmitCallNative(u"__nod_realize_real_number", 1);
        pMaker->EmitPush(ODCompiler::regResult);
        compiler.EmitCallNative(u"__nod_new_real_number", 1);
        pMaker->EmitMove(rU, ODCompiler::regResult);
        pMaker->EmitPush(rU);
        pMaker->EmitPush(rT);
        compiler.EmitCallNative(u"__nod_operator_variable_equal", 2);
        // A Boolean: its truth, then the three objects released.
        pMaker->EmitMove(rB, ODCompiler::regResult);
        pMaker->EmitPush(rB);
        compiler.EmitCallNative(u"__nod_operator_boolean", 1);
        pMaker->EmitMove(rF, ODCompiler::regResult);
        pMaker->EmitPush(rB);
        compiler.EmitCallNative(u"__nod_release_ref", 1);
        pMaker->EmitPush(rT);
        compiler.EmitCallNative(u"__nod_release_ref", 1);
        pMaker->EmitPush(rU);
        compiler.EmitCallNative(u"__nod_release_ref", 1);
        toSlow.push_back(pMaker->EmitJumpIfFalse(rF));
    }
    compiler.FreeTemporary(b);
    compiler.FreeTemporary(f);
    compiler.FreeTemporary(u);
    compiler.FreeTemporary(t);
    EmitCallOtherVersion(compiler, pPrototype->GetArgumentCount(), toSlow, pCallEnd);
}

// Rewrites the 4-byte amount of the frame's 0x9A.
void PatchFrame(ExecutableModuleMaker* pMaker, uint32_t nAmountPosition, int32_t nAmount) {
    // PatchJump writes target minus end at end minus 4.
    const uint32_t nEnd = nAmountPosition + 4;
    pMaker->PatchJump(nEnd, nEnd + uint32_t(nAmount));
}

// A literal that makes an Integer.
bool IsPlainIntegerLiteral(const ODCodeLiteral* pLiteral) {
    const ODObject* p = pLiteral->m_pValue;
    return p != nullptr && p->m_idType == ODObject::typeInteger;
}

// The prologue's test of the speculated version (see SetSpeculatedClass):
// each untyped parameter's argument must be a plain Integer
// (__nod_speculate_integer). Otherwise the general version is called with
// the same arguments and this, and its result returned. The position just
// past the call's code offset, for PatchJump(end, end + offset), in
// *pCallEnd.
void EmitSpeculationTest(ODCompiler& compiler, ODFunctionPrototype* pPrototype,
                         uint32_t* pCallEnd) {
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    compiler.Settle();
    std::vector<uint32_t> toGeneral;
    const uint32_t n = pPrototype->GetArgumentCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (pPrototype->m_argClasses.GetAt(i) != nullptr) {
            continue;
        }
        pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame,
                         ODCompilerDriver::ArgumentOffset(i));
        pMaker->EmitPush(ODCompiler::regResult);
        compiler.EmitCallNative(u"__nod_speculate_integer", 1);
        toGeneral.push_back(pMaker->EmitJumpIfFalse(ODCompiler::regResult));
    }
    EmitCallOtherVersion(compiler, n, toGeneral, pCallEnd);
}

// Whether every use of the untyped parameters (names) and var locals
// (locals) in the group only reads them as numbers: no assignment (but a
// local's definition with a value and its assignment as a statement), step
// (but a local's), member, element or call of one, no other declaration of
// the name, no comparison for (in)equality with one on the right and none
// with one on the left but of an integer literal, and never the whole of
// an argument or of an assignment's right side. The speculated version
// reads them as Integers, which reads the same as the general form's
// variables holding Integers.
bool DriverReadsParametersAsNumbers(const ODCodeStream& range,
                                    const std::vector<std::u16string_view>& names,
                                    const std::vector<std::u16string_view>& locals,
                                    int32_t nDepth) {
    if (nDepth > 64) {
        return false;
    }
    ODCodeStream s = range;
    ODCode* pPrevious = nullptr;
    while (ODCode* pCode = s.NextToken(0)) {
        if (pCode->m_type == ODCode::codeParenthesis) {
            if (!DriverReadsParametersAsNumbers(ODCodeStream(static_cast<ODParenthesis*>(pCode)),
                                                names, locals, nDepth + 1)) {
                return false;
            }
        } else if (pCode->m_type == ODCode::codeSymbol) {
            const char16_t* p = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            const std::u16string_view name = p != nullptr ? p : u"";
            const bool bLocal = std::find(locals.begin(), locals.end(), name) != locals.end();
            if (bLocal) {
                // A local may also be defined with a value, assigned as a
                // statement and stepped (the compiler checks that each
                // value is an integer).
                ODCode* pNext = s.PeekToken(0);
                const bool bStatement = pPrevious == nullptr || pPrevious->IsStatementMarker() ||
                                        pPrevious->IsOperator(operatorSemicolon);
                if ((pPrevious != nullptr && pPrevious->IsControl(keywordVar) && pNext != nullptr &&
                     pNext->IsOperator(operatorAssign)) ||
                    (bStatement && pNext != nullptr && pNext->IsOperator(operatorAssign)) ||
                    (pNext != nullptr && (pNext->IsOperator(operatorIncrement) ||
                                          pNext->IsOperator(operatorDecrement))) ||
                    (pPrevious != nullptr && (pPrevious->IsOperator(operatorIncrement) ||
                                              pPrevious->IsOperator(operatorDecrement)))) {
                    pPrevious = pCode;
                    continue;
                }
            }
            if (bLocal || std::find(names.begin(), names.end(), name) != names.end()) {
                if (pPrevious != nullptr && pPrevious->m_type != ODCode::codeOperator &&
                    !(pPrevious->m_type == ODCode::codeControl &&
                      (pPrevious->IsControl(keywordReturn) || pPrevious->IsStatementMarker()))) {
                    return false;
                }
                bool bWhole = pPrevious == nullptr;
                if (pPrevious != nullptr && pPrevious->m_type == ODCode::codeOperator) {
                    // Not where the value itself goes on (an assignment's
                    // right side, the operand a logical or conditional
                    // operator gives, an argument): the general form's
                    // variable shares the argument there.
                    const int32_t id = static_cast<ODCodeOperator*>(pPrevious)->m_idOperator;
                    if (id == operatorIncrement || id == operatorDecrement || id == operatorEqual ||
                        id == operatorNotEqual || id == operatorIdentical ||
                        id == operatorNotIdentical || id == operatorMember ||
                        id == operatorMemberPointer || id == operatorScope || id == operatorNew ||
                        id == operatorBitAnd || id == operatorLogicalAnd ||
                        id == operatorLogicalOr || id == operatorConditional ||
                        id == operatorColon) {
                        return false;
                    }
                    bWhole = id == operatorComma ||
                             (id >= operatorAssign && id <= operatorShiftRightAssign);
                }
                ODCode* pNext = s.PeekToken(0);
                if (bWhole && (pNext == nullptr || pNext->IsOperator(operatorComma) ||
                               pNext->IsOperator(operatorSemicolon))) {
                    return false;
                }
                if (pNext != nullptr) {
                    if (pNext->m_type != ODCode::codeOperator) {
                        return false;
                    }
                    const int32_t id = static_cast<ODCodeOperator*>(pNext)->m_idOperator;
                    const bool bRead = id == operatorAdd || id == operatorSubtract ||
                                       id == operatorMultiply || id == operatorLess ||
                                       id == operatorLessOrEqual || id == operatorGreater ||
                                       id == operatorGreaterOrEqual || id == operatorSemicolon;
                    bool bEquality = id == operatorEqual || id == operatorNotEqual;
                    if (bEquality) {
                        ODCode* pRight = s.PeekToken(1);
                        ODCode* pAfter = s.PeekToken(2);
                        bEquality = pRight != nullptr && pRight->m_type == ODCode::codeLiteral &&
                                    IsPlainIntegerLiteral(static_cast<ODCodeLiteral*>(pRight)) &&
                                    (pAfter == nullptr || pAfter->m_type == ODCode::codeOperator);
                        if (bEquality && pAfter != nullptr) {
                            // (not the left side of a higher operator)
                            const int32_t idAfter =
                                static_cast<ODCodeOperator*>(pAfter)->m_idOperator;
                            bEquality = idAfter == operatorLogicalAnd ||
                                        idAfter == operatorLogicalOr ||
                                        idAfter == operatorConditional ||
                                        idAfter == operatorSemicolon || idAfter == operatorComma;
                        }
                    }
                    if (!bRead && !bEquality) {
                        return false;
                    }
                }
            }
        }
        pPrevious = pCode;
    }
    return true;
}

// The names defined by "var name" in the group (the first of each
// definition), other than the parameters and the function's own name.
void DriverCollectVarNames(const ODCodeStream& range,
                           const std::vector<std::u16string_view>& parameters,
                           std::u16string_view own, std::vector<std::u16string>& found,
                           int32_t nDepth) {
    if (nDepth > 64) {
        return;
    }
    ODCodeStream s = range;
    ODCode* pPrevious = nullptr;
    while (ODCode* pCode = s.NextToken(0)) {
        if (pCode->m_type == ODCode::codeParenthesis) {
            DriverCollectVarNames(ODCodeStream(static_cast<ODParenthesis*>(pCode)), parameters, own,
                                  found, nDepth + 1);
        } else if (pCode->m_type == ODCode::codeSymbol && pPrevious != nullptr &&
                   pPrevious->IsControl(keywordVar)) {
            const char16_t* p = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            const std::u16string_view name = p != nullptr ? p : u"";
            if (!name.empty() && name != own &&
                std::find(parameters.begin(), parameters.end(), name) == parameters.end() &&
                std::find(found.begin(), found.end(), name) == found.end()) {
                found.emplace_back(name);
            }
        }
        pPrevious = pCode;
    }
}

std::vector<std::u16string> DriverSpeculatedLocals(const ODCodeStream& range,
                                                   const std::vector<std::u16string_view>& names,
                                                   std::u16string_view own) {
    std::vector<std::u16string> found;
    DriverCollectVarNames(range, names, own, found, 0);
    return found;
}

// Whether the function gets a speculated version (see SetSpeculatedClass):
// a function of no class with untyped parameters only and no declared
// result class (or var), that calls itself and only reads its parameters as
// numbers.
bool IsSpeculationCandidate(ODContext* pContext, ODFunctionPrototype* pPrototype,
                            std::vector<std::u16string>* pLocals) {
    const uint32_t n = pPrototype->GetArgumentCount();
    if (pPrototype->m_pClass != nullptr ||
        (pPrototype->m_pReturnClass != nullptr &&
         pPrototype->m_pReturnClass != pContext->GetBuiltinClass(ODContext::classVar)) ||
        pPrototype->IsVariadic() || n == 0 || n > 8 || pPrototype->m_pFunction == nullptr ||
        pPrototype->m_pBody == nullptr) {
        return false;
    }
    const char16_t* pwszOwnName = pPrototype->m_pFunction->m_strName.GetText();
    if (pwszOwnName == nullptr || pwszOwnName[0] == 0 ||
        !DriverNamesItself(ODCodeStream(pPrototype->m_pBody), pwszOwnName, 0)) {
        return false;
    }
    std::vector<std::u16string_view> names;
    for (uint32_t i = 0; i < n; ++i) {
        const SSystem::SString* pName = pPrototype->m_argNames.GetAt(i);
        if (pPrototype->m_argClasses.GetAt(i) != nullptr || pName == nullptr ||
            pName->GetText() == nullptr || pName->GetText()[0] == 0 ||
            pName->GetText() == std::u16string_view(pwszOwnName)) {
            return false;
        }
        names.emplace_back(pName->GetText());
    }
    *pLocals = DriverSpeculatedLocals(ODCodeStream(pPrototype->m_pBody), names, pwszOwnName);
    std::vector<std::u16string_view> locals(pLocals->begin(), pLocals->end());
    if (!DriverReadsParametersAsNumbers(ODCodeStream(pPrototype->m_pBody), names, locals, 0)) {
        // Without the locals, which may be what stands in the way.
        pLocals->clear();
        return DriverReadsParametersAsNumbers(ODCodeStream(pPrototype->m_pBody), names, {}, 0);
    }
    return true;
}

// The raw entry the last EmitEpilogue of this thread wrote (0: none).
thread_local uint32_t t_nDriverRawEntry = 0;

// Raw entries by script machine and VM code address (module indexes are
// the Mirel2 machine's own), for callers in other modules. Each
// compilation sets or clears its address's entry before the prototype
// holds the address.
// Beside each entry, whether its calls take the result as its number (see
// ODCompiler::SetRawResult).
struct DriverRawEntry {
    uint32_t m_nEntry = 0;
    bool m_bRawResult = false;
};
std::mutex g_driverRawEntryLock;
std::map<std::pair<const ODVirtualMachine*, uint64_t>, DriverRawEntry> g_driverRawEntries;

void PublishRawEntry(const ODVirtualMachine* pMachine, uint64_t nCode, uint32_t nEntry,
                     bool bRawResult) {
    const std::lock_guard<std::mutex> lock(g_driverRawEntryLock);
    if (nEntry != 0) {
        g_driverRawEntries[{pMachine, nCode}] = DriverRawEntry{nEntry, bRawResult};
    } else {
        g_driverRawEntries.erase({pMachine, nCode});
    }
}

}  // namespace

uint32_t ODCompilerDriver::RawEntryOffset(const ODVirtualMachine* pMachine, uint64_t nCode,
                                          bool* pRawResult) {
    const std::lock_guard<std::mutex> lock(g_driverRawEntryLock);
    const auto it = g_driverRawEntries.find({pMachine, nCode});
    if (pRawResult != nullptr) {
        *pRawResult = it != g_driverRawEntries.end() && it->second.m_bRawResult;
    }
    return it != g_driverRawEntries.end() ? it->second.m_nEntry : 0;
}

namespace {

// The copies of the methods whose raw entries the function's calls take
// (ODCompiler::NearCopyRequest), each compiled from its own body after the
// function, as its own module holds it (the same raw entry and result);
// each call is given its copy's raw entry. False when one cannot be made
// so (the calls then stay unpatched: the function is compiled again
// without copies).
bool EmitNearCopies(ODContext* pContext, ExecutableModuleMaker* pMaker,
                    const std::vector<ODCompiler::NearCopyRequest>& requests, uint8_t nOptions,
                    CountingTracer& tracer) {
    // A copy of more code than this calls its method's own module instead.
    constexpr uint32_t kMostCopyBytes = 2048;
    std::vector<std::pair<ODFunctionPrototype*, uint32_t>> made;
    for (const ODCompiler::NearCopyRequest& request : requests) {
        ODFunctionPrototype* pCallee = request.m_pPrototype;
        uint32_t nEntry = 0;
        for (const auto& [pMade, nMadeEntry] : made) {
            if (pMade == pCallee) {
                nEntry = nMadeEntry;
            }
        }
        if (nEntry == 0) {
            const uint32_t nStart = pMaker->GetCodePosition();
            ODParenthesis* pSavedGroup = pContext->m_currentGroup;
            const int32_t iSavedPosition = pContext->m_currentPosition;
            pContext->m_currentGroup = pCallee->m_pBody;
            ODCompiler compiler(pContext, pMaker);
            compiler.SetRawResultAllowed(request.m_bRawResult);
            compiler.SetTracer(&tracer);
            compiler.SetOptions(nOptions);
            const bool bDone = ODCompilerDriver::EmitFunction(compiler, pCallee) &&
                               !compiler.IsRefused() && compiler.FinishPassedVariables();
            pContext->m_currentGroup = pSavedGroup;
            pContext->m_currentPosition = iSavedPosition;
            if (!bDone || tracer.m_nErrors != 0 || pContext->GetException() != nullptr ||
                pMaker->HasWriteFailed() || !compiler.HasRawSelfEntry() ||
                RawEntryLead(compiler, pCallee) != 0 || compiler.HasRawResultFailed() ||
                compiler.HasRawResult() != request.m_bRawResult ||
                !compiler.GetBoxRequests().empty() || t_nDriverRawEntry == 0 ||
                pMaker->GetCodePosition() - nStart > kMostCopyBytes) {
                return false;
            }
            nEntry = t_nDriverRawEntry;
            made.emplace_back(pCallee, nEntry);
        }
        for (const uint32_t nEnd : request.m_callEnds) {
            // D4's operand is the offset in the module.
            pMaker->PatchJump(nEnd, nEnd + nEntry);
        }
    }
    return !pMaker->HasWriteFailed();
}

}  // namespace

uint32_t ODCompilerDriver::EmitPrologue(ODCompiler& compiler, ODFunctionPrototype* pPrototype) {
    ODParenthesis* pBody = pPrototype != nullptr ? pPrototype->m_pBody : nullptr;
    if (pBody == nullptr || pPrototype->IsVariadic()) {
        compiler.Refuse(pBody == nullptr ? u"no body" : u"variadic parameters");
        return 0;
    }
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    t_nDriverRawEntry = 0;
    compiler.SetFunction(pPrototype);
    compiler.SetGroup(pBody);
    compiler.SetCurrentPosition(pBody->m_iSource);
    pMaker->AddSourcePosition(pMaker->GetCodePosition(), pBody, pBody->m_iSource);

    // A function whose parameters are all integers has a second entry for
    // its own calls, which pass the numbers as they are: it sets a flag
    // register and joins the prologue after the flag's clearing here; the
    // parameters then take the numbers without the runtime's conversion.
    compiler.ForgetNoException();
    int32_t rRawFlag = -1;
    const int32_t nRawLead =
        compiler.HasRealParametersInRegisters() ? -1 : RawEntryLead(compiler, pPrototype);
    // The leading parameters of a class that the body never assigns: the
    // function's own calls that pass them their own values enter where
    // they are taken without their casts (a second register says so).
    std::vector<bool> trusted(size_t(std::max(nRawLead, 0)), false);
    int32_t rTrust = -1;
    if (nRawLead >= 0) {
        rRawFlag = compiler.AllocateTemporary();
        if (rRawFlag >= 0) {
            pMaker->EmitMove(uint32_t(rRawFlag), ODCompiler::regZero);
            bool bAny = false;
            for (uint32_t i = 0; i < trusted.size(); ++i) {
                trusted[i] = IsTrustableLead(compiler, pPrototype, i);
                bAny = bAny || trusted[i];
            }
            rTrust = bAny ? compiler.AllocateTemporary() : -1;
            if (rTrust >= 0) {
                pMaker->EmitMove(uint32_t(rTrust), ODCompiler::regZero);
            }
        }
    }
    const uint32_t nAfterFlag = pMaker->GetCodePosition();

    // r9 and r10 saved, the frame below r9, r15 the zero base of pointer
    // accesses. The unwind records go on from the caller's r14: 0 from the
    // host, the caller's chain when compiled code calls compiled code
    // directly, so that an error text ending the run releases every frame.
    // Where the stack runs out in the function (outside the calls it
    // makes), the error is the call's that entered it: its return address
    // lies at sp before the push, at r9 + 16 from the push on.
    pMaker->AddFrameEntry(
        CODE_FRAME_ENTRY{uint32_t(pMaker->GetCodeFile().GetPosition()), ODCompiler::regStack, 0});
    pMaker->AddFrameEntry(
        CODE_FRAME_ENTRY{CODE_FRAME_ENTRY::kAnyPosition, ODCompiler::regFrame, 16});
    pMaker->EmitPushRange(ODCompiler::regFrame, 2);
    pMaker->EmitMove(ODCompiler::regFrame, ODCompiler::regStack);
    const uint32_t nFrame = pMaker->EmitAdjustStack(0);
    pMaker->EmitMove(ODCompiler::regZeroBase, ODCompiler::regZero);

    compiler.OpenScope(false);
    // The this slot: the object as received, held by the caller; a
    // structure's this is its pointer, whose reference the slot holds.
    ODCompiler::Variable* pThis = compiler.DefineLocal(u"", pPrototype->m_pClass);
    pThis->m_bUnrecorded = pThis->m_bReference != 0 && pThis->m_bPointer == 0 ? 1 : 0;
    compiler.SetThisVariable(pThis);
    compiler.InitializeVariable(pThis);
    if (pThis->m_bPointer != 0) {
        pMaker->EmitPush(ODCompiler::regThis);
        compiler.EmitCallNative(u"__nod_realize_pointer", 1);
        compiler.WriteVariable(pThis, ODCompiler::regResult);
        pMaker->EmitStore(ODCompiler::regResult, 0, ODCompiler::regFrame, pThis->m_nValueOffset);
    } else {
        // Straight into its slot: a function that never reads this needs
        // no cache register for it.
        pMaker->EmitStore(ODCompiler::regThis, ODCompiler::MemoryTypeOf(pThis),
                          ODCompiler::regFrame, pThis->m_nFrameOffset);
    }
    if (compiler.HasRealParametersInRegisters()) {
        const std::vector<uint32_t> reals = RealParameters(compiler, pPrototype);
        uint32_t nCallEnd = 0;
        EmitRealParameterTest(compiler, pPrototype, reals, &nCallEnd);
        compiler.SetBoxedCallEnd(nCallEnd);
    }
    uint32_t nToRaw = 0;
    const auto nLead = uint32_t(std::max(nRawLead, 0));
    std::vector<ODCompiler::Variable*> numbers;
    // A declared integer class of the result: the raw entry's calls take
    // the number itself too.
    int32_t nRawResultKind = ODCompiler::kindObject;
    ODClass* pReturnClass = compiler.ReturnClassOf(pPrototype);
    const char16_t* pwszOwnName =
        pPrototype->m_pFunction != nullptr ? pPrototype->m_pFunction->m_strName.GetText() : nullptr;
    // A method's raw entry serves callers in other modules, whose calls take
    // the number likewise (see RawEntryOffset).
    const bool bCalledRaw =
        pPrototype->m_pClass != nullptr || (pwszOwnName != nullptr && pwszOwnName[0] != 0 &&
                                            DriverNamesItself(ODCodeStream(pBody), pwszOwnName, 0));
    if (rRawFlag >= 0 && pThis->m_bPointer == 0 && compiler.IsRawResultAllowed() && bCalledRaw &&
        pReturnClass != nullptr &&
        pReturnClass->GetRuntimeClass() == &ODIntegerClass::m_RuntimeClass) {
        bool bPointer = false;
        const int32_t nKind =
            ODCompiler::KindOfClass(compiler.GetContext(), pReturnClass, &bPointer);
        if (!bPointer && nKind >= ODCompiler::kindInt8 && nKind <= ODCompiler::kindInt64) {
            nRawResultKind = nKind;
        }
    }
    if (rRawFlag >= 0) {
        if (pThis->m_bPointer != 0) {
            // The this native may leave the flag register as it likes.
            compiler.FreeTemporary(rRawFlag);
            rRawFlag = -1;
            if (rTrust >= 0) {
                compiler.FreeTemporary(rTrust);
                rTrust = -1;
            }
        } else if (nLead != 0) {
            // The leading object parameters are bound alike on both
            // entries, by natives that may leave the flag register as they
            // like: the flag waits in a hidden local meanwhile.
            ODCompiler::Variable* pFlag =
                compiler.DefineLocal(u"", pPrototype->m_argClasses.GetAt(nLead));
            compiler.Settle();
            pMaker->EmitStore(uint32_t(rRawFlag), ODCompiler::MemoryTypeOf(pFlag),
                              ODCompiler::regFrame, pFlag->m_nFrameOffset);
            compiler.FreeTemporary(rRawFlag);
            ODCompiler::Variable* pTrust = nullptr;
            if (rTrust >= 0) {
                pTrust =
                    compiler.DefineLocal(u"", compiler.GetContext()->GetBuiltinClass(kTrustClass));
                pMaker->EmitStore(uint32_t(rTrust), ODCompiler::MemoryTypeOf(pTrust),
                                  ODCompiler::regFrame, pTrust->m_nFrameOffset);
                compiler.FreeTemporary(rTrust);
                compiler.SetRawTrustRegister(rTrust);
            }
            if (nRawResultKind != ODCompiler::kindObject) {
                compiler.SetRawResult(pFlag, nRawResultKind);
            }
            for (uint32_t i = 0; i < nLead; ++i) {
                ODCompiler::Variable* pNumber = nullptr;
                if (!BindParameter(compiler, pPrototype, i, &pNumber,
                                   trusted[i] ? pTrust : nullptr) ||
                    pNumber != nullptr) {
                    compiler.Refuse();
                    return 0;
                }
                numbers.push_back(nullptr);
            }
            compiler.Settle();
            const int32_t t = compiler.AllocateTemporary();
            if (t < 0) {
                compiler.Refuse(u"no register left");
                return 0;
            }
            pMaker->EmitLoad(uint32_t(t), ODCompiler::MemoryTypeOf(pFlag), ODCompiler::regFrame,
                             pFlag->m_nFrameOffset);
            nToRaw = pMaker->EmitJumpIfTrue(uint32_t(t), 0);
            compiler.FreeTemporary(t);
        } else {
            compiler.Settle();
            ODCompiler::Variable* pFlag = nullptr;
            if (nRawResultKind != ODCompiler::kindObject) {
                // The flag stays in a hidden local for the return statements.
                pFlag = compiler.DefineLocal(u"", pReturnClass);
                pMaker->EmitStore(uint32_t(rRawFlag), ODCompiler::MemoryTypeOf(pFlag),
                                  ODCompiler::regFrame, pFlag->m_nFrameOffset);
                compiler.SetRawResult(pFlag, nRawResultKind);
            }
            if (compiler.IsSpeculating()) {
                // The raw entry's numbers need no test; the boxed entry's
                // arguments are tested, then the flag read back (the
                // test's natives leave the register as they like).
                if (pFlag == nullptr) {
                    compiler.NoteSpeculationFailed();
                    compiler.Refuse(u"no raw result");
                    return 0;
                }
                const uint32_t nSkipTest = pMaker->EmitJumpIfTrue(uint32_t(rRawFlag), 0);
                compiler.FreeTemporary(rRawFlag);
                uint32_t nCallEnd = 0;
                EmitSpeculationTest(compiler, pPrototype, &nCallEnd);
                compiler.SetBoxedCallEnd(nCallEnd);
                pMaker->PatchJump(nSkipTest, pMaker->GetCodePosition());
                compiler.Settle();
                const int32_t t = compiler.AllocateTemporary();
                if (t < 0) {
                    compiler.Refuse(u"no register left");
                    return 0;
                }
                pMaker->EmitLoad(uint32_t(t), ODCompiler::MemoryTypeOf(pFlag), ODCompiler::regFrame,
                                 pFlag->m_nFrameOffset);
                nToRaw = pMaker->EmitJumpIfTrue(uint32_t(t), 0);
                compiler.FreeTemporary(t);
            } else {
                nToRaw = pMaker->EmitJumpIfTrue(uint32_t(rRawFlag), 0);
                compiler.FreeTemporary(rRawFlag);
            }
        }
    }
    for (uint32_t i = uint32_t(numbers.size()); i < pPrototype->GetArgumentCount(); ++i) {
        ODCompiler::Variable* pNumber = nullptr;
        if (!BindParameter(compiler, pPrototype, i, &pNumber)) {
            compiler.Refuse();
            return 0;
        }
        numbers.push_back(pNumber);
    }
    if (rRawFlag >= 0) {
        compiler.Settle();
        // The boxed entry's parameters tested that no exception is pending
        // (their conversions); the raw entry's calls come from the body,
        // which runs only after such a test, and store numbers only.
        const bool bNoException = nLead == 0 && compiler.IsNoExceptionKnown();
        const uint32_t nToBody = pMaker->EmitJump(0);
        pMaker->PatchJump(nToRaw, pMaker->GetCodePosition());
        for (uint32_t i = nLead; i < numbers.size(); ++i) {
            if (numbers[i] == nullptr) {
                compiler.Refuse();
                return 0;
            }
            pMaker->EmitLoad(ODCompiler::regResult, 0, ODCompiler::regFrame, ArgumentOffset(i));
            pMaker->EmitStore(ODCompiler::regResult, ODCompiler::MemoryTypeOf(numbers[i]),
                              ODCompiler::regFrame, numbers[i]->m_nFrameOffset);
        }
        pMaker->PatchJump(nToBody, pMaker->GetCodePosition());
        compiler.SetRawSelfEntry(rRawFlag, nAfterFlag, nLead);
        if (bNoException) {
            compiler.NoteNoException();
        }
    }
    return nFrame;
}

void ODCompilerDriver::EmitEpilogue(ODCompiler& compiler, uint32_t nFramePosition) {
    // The end of the body returns null.
    ExecutableModuleMaker* pMaker = compiler.GetMaker();
    if (compiler.HasRawResult() && !compiler.IsAfterReturn()) {
        // The body's end is reached: it gives no value.
        compiler.NoteRawResultFailed();
    }
    compiler.Settle();
    pMaker->EmitMove(ODCompiler::regResult, ODCompiler::regZero);
    compiler.EmitReturn(ODCompiler::regResult, compiler.HasNullResults());
    PatchFrame(pMaker, nFramePosition, -((compiler.GetFrameDepth() + 7) & ~7));
    if (compiler.HasRawSelfEntry()) {
        // The raw entry: the flag set, then the prologue past its clearing;
        // every call of it gets its offset.
        const uint32_t nEntry = pMaker->GetCodePosition();
        t_nDriverRawEntry = nEntry;
        const int32_t rTrust = compiler.GetRawTrustRegister();
        pMaker->EmitMove(uint32_t(compiler.GetRawFlagRegister()), ODCompiler::regOne);
        if (rTrust >= 0) {
            pMaker->EmitMove(uint32_t(rTrust), ODCompiler::regZero);
        }
        pMaker->PatchJump(pMaker->EmitJump(0), compiler.GetRawJoin());
        for (const uint32_t nEnd : compiler.GetRawEntryCalls()) {
            pMaker->PatchJump(nEnd, nEnd + nEntry);
        }
        if (rTrust >= 0 && !compiler.GetRawTrustedCalls().empty()) {
            // The entry of the calls that pass the trusted parameters their
            // own values.
            const uint32_t nTrusted = pMaker->GetCodePosition();
            pMaker->EmitMove(uint32_t(compiler.GetRawFlagRegister()), ODCompiler::regOne);
            pMaker->EmitMove(uint32_t(rTrust), ODCompiler::regOne);
            pMaker->PatchJump(pMaker->EmitJump(0), compiler.GetRawJoin());
            for (const uint32_t nEnd : compiler.GetRawTrustedCalls()) {
                pMaker->PatchJump(nEnd, nEnd + nTrusted);
            }
        }
    }
}

bool ODCompilerDriver::EmitFunction(ODCompiler& compiler, ODFunctionPrototype* pPrototype) {
    const uint32_t nFrame = EmitPrologue(compiler, pPrototype);
    if (compiler.IsRefused()) {
        return false;
    }
    ODCodeStream stream(pPrototype->m_pBody);
    compiler.CompileStatements(stream);
    if (compiler.IsRefused()) {
        return false;
    }
    EmitEpilogue(compiler, nFrame);
    return !compiler.IsRefused();
}

int32_t ODCompilerDriver::CompilePrototype(ODContext* pContext, ODFunctionPrototype* pPrototype,
                                           uint8_t nOptions, Report* pReport) {
    Report ignored;
    Report& report = pReport != nullptr ? *pReport : ignored;
    report = Report();
    if (pContext == nullptr || pPrototype == nullptr || pPrototype->m_pBody == nullptr ||
        pPrototype->m_pfnNative != nullptr ||
        pPrototype->m_vmCode != ODFunctionPrototype::kNoVMCode ||
        pContext->GetException() != nullptr) {
        report.m_strReason.AssignText(u"nothing to compile");
        return resultUnavailable;
    }
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    if (pVM == nullptr || pVM->m_pVM == nullptr) {
        report.m_strReason.AssignText(u"no VM to run compiled code");
        return resultUnavailable;
    }

    ODParenthesis* pSavedGroup = pContext->m_currentGroup;
    const int32_t iSavedPosition = pContext->m_currentPosition;
    pContext->m_currentGroup = pPrototype->m_pBody;
    ExecutableModuleMaker* pMaker = nullptr;
    CountingTracer tracer;
    bool bCompiled = false;
    // Real locals that may hold an integral value are found by compiling:
    // each compilation that names more of them is done again with those
    // boxed (ODCompiler::RequestBox); a bounded number of times.
    // The locals boxed in the version with real parameters in registers
    // (or the only version) and in the version with them boxed.
    std::vector<int32_t> boxed;
    std::vector<int32_t> boxedB;
    // A function with real parameters is two versions in one module: the
    // first with them in registers, entered, which calls the second, with
    // them boxed, for an argument that would make its parameter integral.
    bool bRealsInRegisters = false;
    for (uint32_t i = 0; i < pPrototype->GetArgumentCount(); ++i) {
        ODClass* pClass = pPrototype->m_argClasses.GetAt(i);
        bRealsInRegisters =
            bRealsInRegisters || (pClass != nullptr && (pClass == pContext->GetBuiltinClass(5) ||
                                                        pClass == pContext->GetBuiltinClass(19) ||
                                                        pClass == pContext->GetBuiltinClass(20)));
    }
    // Raw results of the function's own calls (see SetRawResult) until a
    // compilation finds a return of no value.
    bool bRawResults = true;
    // A function whose returns give no value takes null from its own calls
    // (see ODCompiler::SetNullResults) until a compilation finds a return
    // of a value; it has no raw results to try.
    const char16_t* pwszOwnName =
        pPrototype->m_pFunction != nullptr ? pPrototype->m_pFunction->m_strName.GetText() : nullptr;
    bool bNullResults = pwszOwnName != nullptr && pwszOwnName[0] != 0 &&
                        DriverNamesItself(ODCodeStream(pPrototype->m_pBody), pwszOwnName, 0) &&
                        !DriverReturnsValue(ODCodeStream(pPrototype->m_pBody), 0);
    if (bNullResults) {
        bRawResults = false;
    }
    // An untyped function that calls itself is two versions in one module:
    // the speculated one first, entered, which calls the general one when
    // an argument is no plain Integer; until a compilation of it fails.
    std::vector<std::u16string> speculatedLocals;
    bool bSpeculate =
        !bRealsInRegisters && IsSpeculationCandidate(pContext, pPrototype, &speculatedLocals);
    uint32_t nRawEntry = 0;
    bool bRawEntryResult = false;
    // Copies of called methods' code in this module (see
    // ODCompiler::SetNearCopiesAllowed), until one cannot be made.
    bool bNearCopies = true;
    std::vector<ODCompiler::NearCopyRequest> nearCopies;
    for (uint32_t nAttempt = 0;; ++nAttempt) {
        bool bRawFailed = false;
        bool bNullFailed = false;
        nearCopies.clear();
        pMaker = new ExecutableModuleMaker;
        tracer.m_nErrors = 0;
        tracer.m_strFirst.AssignText(u"");
        report = Report();
        std::vector<int32_t> requests;
        std::vector<int32_t> requestsB;
        // One version: false with the report's reason set when refused.
        bool bSpeculationFailed = false;
        std::vector<std::u16string> failedLocals;
        auto compileVersion = [&](bool bRegisters, uint32_t* pBoxedCallEnd,
                                  const std::vector<int32_t>& boxedHere,
                                  std::vector<int32_t>& requestsHere, bool bSpeculated) {
            ODCompiler compiler(pContext, pMaker);
            compiler.SetRawResultAllowed(bRawResults || bSpeculated);
            compiler.SetNullResults(bNullResults && !bSpeculated);
            if (bSpeculated) {
                compiler.SetSpeculatedClass(pContext->GetBuiltinClass(ODContext::classInteger));
                compiler.SetSpeculatedLocals(speculatedLocals);
            }
            compiler.SetTracer(&tracer);
            compiler.SetOptions(nOptions);
            compiler.SetBoxedDeclarations(boxedHere);
            compiler.SetRealParametersInRegisters(bRegisters);
            compiler.SetNearCopiesAllowed(bNearCopies);
            const bool bDone = EmitFunction(compiler, pPrototype) && !compiler.IsRefused() &&
                               compiler.FinishPassedVariables();
            for (const ODCompiler::NearCopyRequest& request : compiler.GetNearCopyRequests()) {
                nearCopies.push_back(request);
            }
            if (pBoxedCallEnd != nullptr) {
                // Callers in other modules may pass numbers to a raw entry
                // that takes nothing but numbers and gives an object back,
                // or its number with raw results.
                nRawEntry = bDone && !bRegisters && !bSpeculated && compiler.HasRawSelfEntry() &&
                                    RawEntryLead(compiler, pPrototype) == 0
                                ? t_nDriverRawEntry
                                : 0;
                bRawEntryResult = nRawEntry != 0 && compiler.HasRawResult();
            }
            if (bSpeculated) {
                failedLocals = compiler.GetFailedLocals();
                bSpeculationFailed = !bDone || compiler.HasSpeculationFailed() ||
                                     compiler.HasRawResultFailed() || !compiler.HasRawSelfEntry() ||
                                     !compiler.HasRawResult() ||
                                     !compiler.GetBoxRequests().empty() || tracer.m_nErrors != 0;
                if (bSpeculationFailed) {
                    return false;
                }
            }
            requestsHere.insert(requestsHere.end(), compiler.GetBoxRequests().begin(),
                                compiler.GetBoxRequests().end());
            bRawFailed = bRawFailed || compiler.HasRawResultFailed();
            bNullFailed = bNullFailed || compiler.HasNullResultFailed();
            if (pBoxedCallEnd != nullptr) {
                *pBoxedCallEnd = compiler.GetBoxedCallEnd();
            }
            if (!bDone || tracer.m_nErrors != 0) {
                // The refusal's own reason, else the first error raised, else
                // the construct at the refusal's place.
                const int32_t iAt = compiler.IsRefused() ? compiler.GetRefusalPosition()
                                                         : compiler.GetCurrentPosition();
                report.m_nLine = LineOf(pContext, pPrototype->m_pBody, iAt);
                if (compiler.GetRefusalReason() != nullptr) {
                    report.m_strReason.AssignText(compiler.GetRefusalReason());
                }
            }
            return bDone;
        };
        uint32_t nBoxedCallEnd = 0;
        bCompiled = compileVersion(bRealsInRegisters, &nBoxedCallEnd, boxed, requests, bSpeculate);
        if (bSpeculate && bSpeculationFailed && !failedLocals.empty() &&
            nAttempt < kBoxingAttempts) {
            // Once more, with those locals left as vars.
            for (const std::u16string& name : failedLocals) {
                std::erase(speculatedLocals, name);
            }
            pContext->ClearException();
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        if (bSpeculate && bSpeculationFailed) {
            // Once more, the general version alone.
            bSpeculate = false;
            pContext->ClearException();
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        if (bCompiled && (bRealsInRegisters || bSpeculate)) {
            const uint32_t nBoxedStart = pMaker->GetCodePosition();
            bCompiled = compileVersion(false, nullptr, boxedB, requestsB, false);
            if (bCompiled) {
                pMaker->PatchJump(nBoxedCallEnd, nBoxedCallEnd + nBoxedStart);
            }
        }
        if (bNullFailed && bNullResults && tracer.m_nErrors == 0 &&
            pContext->GetException() == nullptr) {
            // Once more, with every own call's result taken as it comes.
            bNullResults = false;
            bRawResults = true;
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        if (bRawFailed && bRawResults && tracer.m_nErrors == 0 &&
            pContext->GetException() == nullptr) {
            // Once more, with every call's result an object.
            bRawResults = false;
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        if (!bCompiled && (!requests.empty() || !requestsB.empty()) && tracer.m_nErrors == 0 &&
            pContext->GetException() == nullptr && nAttempt < kBoxingAttempts) {
            for (const int32_t iPosition : requests) {
                if (iPosition >= ODCompiler::kParameterBox) {
                    // A parameter that may become integral: the boxed
                    // version alone, with the locals that one boxes.
                    bRealsInRegisters = false;
                    boxed = boxedB;
                } else {
                    boxed.push_back(iPosition);
                }
            }
            std::vector<int32_t>& intoB = bRealsInRegisters ? boxedB : boxed;
            intoB.insert(intoB.end(), requestsB.begin(), requestsB.end());
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        if (bCompiled && tracer.m_nErrors == 0 && !nearCopies.empty() &&
            !EmitNearCopies(pContext, pMaker, nearCopies, nOptions, tracer)) {
            // Once more, every method called in its own module.
            bNearCopies = false;
            pContext->ClearException();
            delete pMaker;
            pMaker = nullptr;
            continue;
        }
        break;
    }
    if (ODObject* pException = pContext->GetException()) {
        if (tracer.m_nErrors++ == 0) {
            pException->ToString(tracer.m_strFirst);
        }
        pContext->ClearException();
    }
    pContext->m_currentGroup = pSavedGroup;
    pContext->m_currentPosition = iSavedPosition;
    if (!bCompiled || tracer.m_nErrors != 0 || pMaker->HasWriteFailed()) {
        if (report.m_strReason.IsEmpty()) {
            if (!tracer.m_strFirst.IsEmpty()) {
                report.m_strReason.AssignText(u"error: ");
                report.m_strReason.Append(tracer.m_strFirst);
            } else if (pMaker->HasWriteFailed()) {
                report.m_strReason.AssignText(u"the code could not be written");
            } else {
                report.m_strReason.AssignText(u"a construct the compiler does not take");
            }
        }
        delete pMaker;
        return resultRefused;
    }

    const char16_t* pwszName = u"";
    if (pPrototype->m_pFunction != nullptr && pPrototype->m_pFunction->m_strName.GetText()) {
        pwszName = pPrototype->m_pFunction->m_strName.GetText();
    }
    // Flag 0x20: the native code compiler compiles the function when the
    // module is attached.
    uint32_t nFunctionFlags = 0;
    if (pVM->GetCompileNative()) {
        vcsJitInstall();
        nFunctionFlags = VCSMirel2::ExecutableModule::FUNCTION_NATIVE;
    }
    pMaker->AddFunction(pwszName, 0, pMaker->GetCodePosition(), nFunctionFlags);
    if (pMaker->BuildModule() != 0 || pMaker->HasWriteFailed()) {
        report.m_strReason.AssignText(u"the module could not be built");
        delete pMaker;
        return resultRefused;
    }
    if (pVM->m_pVM->AttachModule(pMaker, -1) != nullptr || pMaker->GetModuleIndex() < 0) {
        report.m_strReason.AssignText(u"the module could not be attached");
        pVM->m_pVM->DetachModule(pMaker);
        delete pMaker;
        return resultRefused;
    }
    const uint32_t hCode = 0x01000000u | uint32_t(pMaker->GetModuleIndex());
    pPrototype->m_vmCode = uint64_t(hCode) << 32;
    PublishRawEntry(pVM, pPrototype->m_vmCode, bRealsInRegisters || bSpeculate ? 0 : nRawEntry,
                    bRawEntryResult);
    // Native code when the module got some and the function's first
    // instruction (at offset 0) enters it.
    const auto* pImage = pMaker->GetCodeImage();
    report.m_bSpeculated = bSpeculate;
    report.m_bNative = pMaker->GetNativeRegion() != nullptr && pImage != nullptr &&
                       pImage->GetData() != nullptr && pImage->GetData()[0] == 0xFF;
    pVM->AddModule(pMaker);
    return resultCompiled;
}

void odCompileDeclaredPrototype(ODContext* pContext, ODFunctionPrototype* pPrototype) {
    // A declaration that raised an error may have let its prototype go.
    if (pContext == nullptr || pPrototype == nullptr || pContext->GetException() != nullptr) {
        return;
    }
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    if (pVM == nullptr || !pVM->GetCompileFunctions()) {
        return;
    }
    ODCompilerDriver::Report report;
    const int32_t nResult = ODCompilerDriver::CompilePrototype(pContext, pPrototype, 0, &report);
    if (ODVirtualMachine::CompileReportFunction pfnReport = pVM->GetCompileReport()) {
        pfnReport(pVM->GetCompileReportData(), pContext, pPrototype, nResult, report);
    }
    // A declaration that replaced a method may have dropped callers' code.
    odCompileDroppedCode(pContext);
}

}  // namespace Ondrel
