// ODCompiler: the forms that name or reach script objects. Identifiers
// (locals, members of this, the function's closure scope, the script
// machine's namespace, null/true/false/undefined), super, the member
// operators "." and "::", structure fields, elements, calls (by prototype,
// by name at run time, through a function object, and the Math class's
// functions inline) and new.
//
// What is known when the function is compiled becomes a frame access, a
// memory reference or a constant; everything else becomes a call of a
// runtime-support native that looks it up when the code runs.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <mutex>
#include <set>
#include <string>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script/library/od_system_classes.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"

namespace Ondrel {

namespace {

constexpr uint32_t kOpAdd = 0xA0;
constexpr uint32_t kOpUnsignedLess = 0xC6;

// The interpreter's text for an element index beyond every window, raised
// by compiled code by its address.
constexpr char16_t kIndexBeyondRange[] = u"指標が範囲を超えています";

using ODCompilerCode::kOpNotEqual;
using ODCompilerCode::kOpShiftLeft;

// A name the compiled code passes to a native by its address: kept for the
// life of the process, one copy per distinct text.
const char16_t* InternName(const char16_t* pwszName) {
    static std::mutex s_mutex;
    static std::set<std::u16string>* s_pNames = new std::set<std::u16string>;
    const std::lock_guard<std::mutex> lock(s_mutex);
    return s_pNames->insert(std::u16string(pwszName != nullptr ? pwszName : u"")).first->c_str();
}

uint64_t AddressOf(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

bool IsFunctionObject(const ODObject* p) {
    return p != nullptr && p->m_idType == ODObject::typeFunction;
}

bool IsClassObject(const ODObject* p) {
    return p != nullptr && p->m_idType == ODObject::typeClass;
}

// A value the compiled code may keep as a constant: it never changes while
// the function lives.
bool IsConstantValue(ODObject* p) {
    if (p == nullptr) {
        return false;
    }
    if (IsClassObject(p) || IsFunctionObject(p)) {
        return true;
    }
    if ((p->m_attributes & ODObject::attrConst) == 0) {
        return false;
    }
    switch (p->m_idType) {
        case ODObject::typeNumber:
        case ODObject::typeInteger:
        case ODObject::typeBoolean:
        case ODObject::typeFunction:
            return true;
        default:
            return false;
    }
}

// The operand's address in a register of its own when the register also
// holds its counted reference, so that moving the address, or loading
// through it, keeps the reference for its release.
// The local whose bare read the operand still is (not loaded), or null.
ODCompiler::Variable* PointerLocalRead(const ODCompiler::Operand& operand) {
    return operand.m_bVariable != 0 && operand.m_bAssignable != 0 && operand.m_bInRegister == 0
               ? operand.m_pVariable
               : nullptr;
}

bool SeparateAddress(ODCompiler& compiler, ODCompiler::Operand& operand) {
    if (operand.m_nReferenceRegister < 0 ||
        operand.m_nReferenceRegister != operand.m_nValueRegister) {
        return true;
    }
    const int32_t t = compiler.AllocateTemporary();
    if (t < 0) {
        return false;
    }
    compiler.GetMaker()->EmitMove(uint32_t(t), uint32_t(operand.m_nValueRegister));
    operand.m_nValueRegister = t;
    return true;
}

// Whether a pointer argument selects the constructor of a typed pointer
// class (its own, or the nearest base class's) that takes a byte pointer:
// the first prototype of one parameter (or more with defaults) whose
// parameter class the argument's derives from. A number parameter never
// takes a pointer.
bool SelectsBytePointerConstructor(ODContext* pContext, ODClass* pClass,
                                   const ODCompiler::Operand& argument) {
    ODFunctionObject* pFunction = nullptr;
    for (ODClass* p = pClass; p != nullptr && pFunction == nullptr; p = p->m_pBaseClass) {
        pFunction = p->m_pConstructor;
    }
    if (pFunction == nullptr || argument.m_pClass == nullptr) {
        return false;
    }
    ODClass* pBytePointer =
        pContext->GetBuiltinClass(int32_t(ODContext::classTypedPointerFirst) + odElementUint8);
    ODClass* pVar = pContext->GetBuiltinClass(ODContext::classVar);
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
        const uint32_t n = pPrototype != nullptr ? pPrototype->GetArgumentCount() : 0;
        if (n == 0) {
            continue;
        }
        bool bDefaults = true;
        for (uint32_t k = 1; k < n; ++k) {
            bDefaults = bDefaults && pPrototype->GetDefault(k) != nullptr;
        }
        ODClass* pParameter = pPrototype->m_argClasses.GetAt(0);
        if (!bDefaults) {
            continue;
        }
        if (pParameter == nullptr || pParameter == pVar) {
            return false;
        }
        if (argument.m_pClass->IsDerivedFrom(pParameter)) {
            return pParameter == pBytePointer && n == 1;
        }
    }
    return false;
}

// The context's class of a value of a number kind read from memory (the
// kind itself says how it is read).
ODClass* ClassOfElementKind(ODContext* pContext, int32_t nKind) {
    switch (nKind) {
        case ODCompiler::kindInt8:
            return pContext->GetBuiltinClass(14);
        case ODCompiler::kindInt16:
            return pContext->GetBuiltinClass(15);
        case ODCompiler::kindUint16:
            return pContext->GetBuiltinClass(16);
        case ODCompiler::kindInt32:
            return pContext->GetBuiltinClass(17);
        case ODCompiler::kindFloat32:
            return pContext->GetBuiltinClass(19);
        case ODCompiler::kindFloat64:
            return pContext->GetBuiltinClass(20);
        default:
            return pContext->GetBuiltinClass(18);
    }
}

}  // namespace

// ------------------------------------------------------------ symbols

bool ODCompiler::CompileSymbol(Operand& operand, const char16_t* pwszName) {
    // 1. A local.
    if (Variable* pVariable = FindLocal(pwszName)) {
        operand.SetLocal(pVariable);
        return true;
    }
    if (pwszName != nullptr) {
        // A switch block's variable whose definition a label passed over:
        // only the interpreter knows whether it ran.
        std::u16string strHidden(1, kHiddenMark);
        strHidden += pwszName;
        if (FindLocal(strHidden.c_str()) != nullptr) {
            Refuse();
            return false;
        }
    }
    ODContext* pContext = m_pContext;
    if (pContext == nullptr || pwszName == nullptr) {
        Refuse();
        return false;
    }

    // 2. A member or a method of this.
    if (m_pThisVariable != nullptr && m_pThisVariable->m_pClass != nullptr) {
        ODClass* pClass = m_pThisVariable->m_pClass;
        if (m_pThisVariable->m_bPointer != 0) {
            // Fields and methods of a structure's this stay with the
            // interpreter.
            if (auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pClass)) {
                ODObject* pMethod = ODObject::FindClassMethod(pClass, pwszName);
                const bool bFound = pStructure->FindMember(pwszName) != nullptr || pMethod;
                pContext->ReleaseObject(pMethod);
                if (bFound) {
                    Refuse();
                    return false;
                }
            }
        } else {
            ODObject* pMember = pClass->GetMember(pContext, pwszName);
            if (pMember == nullptr && pClass->m_pPrototype != nullptr) {
                pMember = pClass->m_pPrototype->GetMember(pContext, pwszName);
            }
            if (pMember != nullptr) {
                pContext->ReleaseObject(pMember);
                Operand self(this);
                self.SetLocal(m_pThisVariable);
                return EmitThisMissingCheck(self, pwszName) &&
                       EmitGetMember(operand, self, pwszName);
            }
            ODObject* pMethod = ODObject::FindClassMethod(pClass, pwszName);
            if (IsFunctionObject(pMethod)) {
                auto* pSelf = new Operand(this);
                pSelf->SetLocal(m_pThisVariable);
                SetMemberOperand(pSelf);
                operand.SetConstant(pContext, pMethod, pMethod->GetClass());
                operand.m_bVirtual = 1;
                operand.m_iMemberPosition = -1;
                return true;
            }
            pContext->ReleaseObject(pMethod);
        }
    }

    // 3. The closure scope of the function, which ends at the machine's
    // namespace.
    ODNamespace* pScope = m_pPrototype != nullptr ? m_pPrototype->m_pScope : nullptr;
    ODObject* pValue = pScope != nullptr ? pScope->GetMember(pContext, pwszName) : nullptr;
    if (pValue == nullptr && HasError()) {
        Refuse();
        return false;
    }
    // 4. A class of the machine.
    if (pValue == nullptr) {
        if (ODVirtualMachine* pVM = pContext->GetVirtualMachine()) {
            if (ODClass* pClass = pVM->FindClass(pwszName)) {
                ODObject::AddRef(pClass);
                pValue = pClass;
            }
        }
    }
    if (pValue != nullptr) {
        if (IsConstantValue(pValue)) {
            operand.SetConstant(pContext, pValue, pValue->GetClass());
            return true;
        }
        // A variable of an enclosing scope: its object is held by the
        // scope (and so by the prototype) for as long as the code lives;
        // the code holds a count of its own while it uses it.
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            pContext->ReleaseObject(pValue);
            Refuse();
            return false;
        }
        m_pMaker->EmitLoadImmediate(uint32_t(t), AddressOf(pValue));
        EmitCallNative1(u"__nod_add_ref", uint32_t(t));
        operand.SetType(pContext, pValue->GetClass());
        operand.SetObjectRegister(t);
        operand.m_nKind = kindObject;
        operand.m_bPointer = 0;
        operand.m_bAssignable = 1;
        operand.m_nModifiers = pValue->m_attributes;
        pContext->ReleaseObject(pValue);
        return true;
    }

    // 5. The words of the language.
    ODObject* pWord = nullptr;
    if (std::u16string_view(pwszName) == u"null") {
        pWord = pContext->NewPointer(nullptr, nullptr);
    } else if (std::u16string_view(pwszName) == u"true") {
        pWord = pContext->NewBoolean(true);
    } else if (std::u16string_view(pwszName) == u"false") {
        pWord = pContext->NewBoolean(false);
    } else if (std::u16string_view(pwszName) == u"undefined") {
        return LoadUndefined(operand);
    }
    if (pWord != nullptr) {
        operand.SetConstant(pContext, pWord, pWord->GetClass());
        return true;
    }
    SSystem::SString strMessage(u"自明でないシンボル '");
    strMessage.AppendText(pwszName);
    strMessage.AppendText(u"'");
    RaiseError(strMessage.GetText());
    Refuse();
    return false;
}

// undefined: a reference to nothing. It has no class and nothing changes a
// reference without a target, so one such object serves every use (kept
// for the process); each use holds a count of it.
bool ODCompiler::LoadUndefined(Operand& operand) {
    static ODObject* const s_pUndefined = new ODReference(nullptr);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        Refuse();
        return false;
    }
    m_pMaker->EmitLoadImmediate(uint32_t(t), AddressOf(s_pUndefined));
    EmitCallNative1(u"__nod_add_ref", uint32_t(t));
    operand.SetType(m_pContext, nullptr);
    operand.SetObjectRegister(t);
    operand.m_nKind = kindObject;
    operand.m_bPointer = 0;
    operand.m_bAssignable = 0;
    operand.m_nModifiers = 0;
    return true;
}

// The member of that name of the object (which stays the caller's): a
// counted object in a new temporary, looked up when the code runs.
bool ODCompiler::EmitGetMember(Operand& result, Operand& object, const char16_t* pwszName) {
    if (!ToObject(object)) {
        return false;
    }
    Settle();
    const auto s = uint32_t(ScratchRegister());
    m_pMaker->EmitMove(s, uint32_t(object.m_nValueRegister));
    m_pMaker->EmitLoadImmediate(s + 1, AddressOf(InternName(pwszName)));
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(u"__nod_get_member_as", 2);
    RestoreTemporaries(saved);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitMove(uint32_t(t), regResult);
    if (&result != &object) {
        result.ClearConstant();
        result.m_bVariable = 0;
        result.m_pVariable = nullptr;
    }
    result.SetType(m_pContext, nullptr);
    result.SetObjectRegister(t);
    result.m_bAssignable = 1;
    result.m_bVirtual = 0;
    result.m_nDisplacement = 0;
    EmitExceptionCheck();
    return true;
}

// A method may run without this (called through a null object): the
// interpreter then looks the name up further and finds nothing. The code
// raises the same error when this is null; a name that the enclosing scopes
// or the machine know is left to the interpreter.
bool ODCompiler::EmitThisMissingCheck(Operand& self, const char16_t* pwszName) {
    ODNamespace* pScope = m_pPrototype != nullptr ? m_pPrototype->m_pScope : nullptr;
    ODObject* pOuter = pScope != nullptr ? pScope->GetMember(m_pContext, pwszName) : nullptr;
    ODVirtualMachine* pVM = m_pContext->GetVirtualMachine();
    const bool bKnown = pOuter != nullptr || (pVM != nullptr && pVM->FindClass(pwszName));
    m_pContext->ReleaseObject(pOuter);
    const std::u16string_view name(pwszName);
    if (bKnown || HasError() || name == u"null" || name == u"true" || name == u"false" ||
        name == u"undefined") {
        Refuse();
        return false;
    }
    std::u16string strMessage(u"未定義シンボル '");
    strMessage += pwszName;
    strMessage += u"'";
    return EmitNullThisError(self, strMessage.c_str());
}

// Raises the message and returns when this (the operand) is null. this
// never changes within a call: after a test that every path to here ran,
// it is known not to be null and the test is left out.
bool ODCompiler::EmitNullThisError(Operand& self, const char16_t* pwszMessage) {
    const bool bThis =
        m_pThisVariable != nullptr && self.m_bVariable != 0 && self.m_pVariable == m_pThisVariable;
    if (!LoadOperand(self, true)) {
        return false;
    }
    // Both paths leave the cache alike.
    Settle();
    if (bThis && m_pThisTestedMaker == m_pMaker &&
        m_nThisTestedAt == m_pMaker->GetObservedCount()) {
        return true;
    }
    m_pMaker->EmitMove(regResult, uint32_t(self.m_nValueRegister));
    m_pMaker->EmitOp2(0xC1, regResult, regZero);
    const uint32_t nSkip = m_pMaker->EmitJumpIfFalse(regResult);
    EmitRaiseAndReturn(InternName(pwszMessage));
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    if (bThis) {
        m_pThisTestedMaker = m_pMaker;
        m_nThisTestedAt = m_pMaker->GetObservedCount();
    }
    return true;
}

void ODCompiler::BindMember(Operand& operand, ODObject* pValue, bool bVirtual) {
    auto* pOwner = new Operand(this);
    MoveOperand(*pOwner, operand);
    SetMemberOperand(pOwner);
    operand.SetConstant(m_pContext, pValue, pValue->GetClass());
    operand.m_bVirtual = bVirtual ? 1 : 0;
    operand.m_iMemberPosition = bVirtual && m_bPositionInRegister == 0 ? m_iCurrentPosition : -1;
}

// The position the runtime reports an error of a call at. For a call of a
// method found by name, the runtime learns where the name was read too: an
// object whose class has no such method is reported there.
void ODCompiler::EmitCallPosition() {
    NoteCallPosition();
    EmitPositionNative(uint32_t(ScratchRegister()), u"__nod_set_currrent_position");
}

void ODCompiler::NoteCallPosition() {
    if (m_pwszCalledMember != nullptr) {
        const bool bKnown = m_bPositionInRegister == 0;
        odNoteMissingMethodPosition(m_pGroup, m_iCurrentPosition, InternName(m_pwszCalledMember),
                                    bKnown ? m_iCalledMemberPosition : -1,
                                    bKnown ? m_iCalledGroupPosition : -1);
    }
}

// ------------------------------------------------------------ super

bool ODCompiler::CompileSuper(Operand& operand, ODCodeStream& stream) {
    ODContext* pContext = m_pContext;
    ODClass* pClass = m_pThisVariable != nullptr ? m_pThisVariable->m_pClass : nullptr;
    ODClass* pBase = pClass != nullptr ? pClass->m_pBaseClass : nullptr;
    ODCode* pNext = stream.PeekToken(0);
    if (pNext == nullptr || !(pNext->IsOperator(operatorMember) ||
                              pNext->IsParenthesis(ODParenthesis::bracketParenthesis))) {
        RaiseError(u"数式中に不正な予約語が含まれています");
        Refuse();
        return false;
    }
    if (pBase == nullptr || m_pThisVariable->m_bPointer != 0) {
        if (pBase == nullptr) {
            RaiseError(u"super は存在しません");
        }
        Refuse();
        return false;
    }
    if (!pNext->IsOperator(operatorMember)) {
        return CompileSuperConstructor(operand, stream, pBase);
    }
    stream.NextToken(0);
    ODCode* pName = stream.PeekToken(0);
    if (pName == nullptr || pName->m_type != ODCode::codeSymbol) {
        RaiseError(u"super メンバが指定されていません");
        Refuse();
        return false;
    }
    stream.NextToken(0);
    const char16_t* pwszName = static_cast<ODCodeSymbol*>(pName)->m_strName.GetText();
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    ODObject* pMember = pBase->GetMember(pContext, pwszName);
    if (pMember != nullptr) {
        // A member of the base class: its owner is the base class.
        if (!IsConstantValue(pMember)) {
            pContext->ReleaseObject(pMember);
            Refuse();
            return false;
        }
        auto* pOwner = new Operand(this);
        ODObject::AddRef(pBase);
        pOwner->SetConstant(pContext, pBase, pBase->GetClass());
        SetMemberOperand(pOwner);
        operand.SetConstant(pContext, pMember, pMember->GetClass());
        operand.m_bVirtual = 0;
        return true;
    }
    ODFunctionObject* pMethod = pBase->FindMethod(pwszName);
    if (pMethod == nullptr) {
        return RefuseWithNameError(pwszName, u" メンバが見つかりません");
    }
    // The base class's own method, called directly with this; the
    // interpreter first asks for this.
    Operand check(this);
    check.SetLocal(m_pThisVariable);
    if (!EmitNullThisError(check, u"this は存在しません")) {
        return false;
    }
    ReleaseOperand(check);
    auto* pSelf = new Operand(this);
    pSelf->SetLocal(m_pThisVariable);
    SetMemberOperand(pSelf);
    operand.SetConstant(pContext, pMethod, pMethod->GetClass());
    operand.m_bVirtual = 0;
    return true;
}

// super(...): the base class's constructor run on this, the overload chosen
// by the arguments' values when the code runs, as the interpreter does (which
// allows it in any method of the class).
bool ODCompiler::CompileSuperConstructor(Operand& operand, ODCodeStream& stream, ODClass* pBase) {
    ODContext* pContext = m_pContext;
    ODFunctionObject* pConstructor = pBase->m_pConstructor;
    if (pConstructor == nullptr) {
        // The interpreter raises that when the statement runs.
        Refuse();
        return false;
    }
    auto* pGroup = static_cast<ODParenthesis*>(stream.NextToken(0));
    // The interpreter first asks for this.
    Operand check(this);
    check.SetLocal(m_pThisVariable);
    if (!EmitNullThisError(check, u"this は存在しません")) {
        return false;
    }
    ReleaseOperand(check);
    ReleaseMemberOperand();
    Operand self(this);
    self.SetLocal(m_pThisVariable);
    Operand function(this);
    ODObject::AddRef(pConstructor);
    function.SetConstant(pContext, pConstructor, pConstructor->GetClass());
    std::vector<std::unique_ptr<Operand>> owned;
    OperandList arguments;
    Operand result(this);
    if (!CompileArgumentList(owned, arguments, pGroup) || IsRefused() ||
        !ShareArguments(pConstructor, arguments) ||
        !CompileObjectCall(self, function, arguments, result)) {
        ReleaseArguments(arguments);
        ReleaseOperand(self);
        ReleaseOperand(function);
        return false;
    }
    ReleaseOperand(operand);
    operand.ClearConstant();
    MoveOperand(operand, result);
    return true;
}

// ------------------------------------------------------------ members

// The member of that name of the object, read straight as a number through
// "__nod_get_member_integer" or "__nod_get_member_real_number" (what
// get_member_as and then realize_integer or realize_real_number give, with
// their errors), into a new temporary; the object is released. The member
// natives keep the temporaries: none saved around them.
bool ODCompiler::EmitNumberMember(Operand& operand, const char16_t* pwszName, bool bReal) {
    if (!ToObject(operand)) {
        return false;
    }
    Settle();
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    // The object and the name in two registers in a row: the object's own
    // when the scratch register follows it, else copies.
    const auto v = uint32_t(operand.m_nValueRegister);
    if (v + 1 == s) {
        m_pMaker->EmitLoadImmediate(s, AddressOf(InternName(pwszName)));
        m_pMaker->EmitPushRange(v, 2);
    } else {
        m_pMaker->EmitMove(s, v);
        m_pMaker->EmitLoadImmediate(s + 1, AddressOf(InternName(pwszName)));
        m_pMaker->EmitPushRange(s, 2);
    }
    EmitCallNative(bReal ? u"__nod_get_member_real_number" : u"__nod_get_member_integer", 2);
    NoteExceptionInRegister();
    ODClass* pClass =
        BuiltinClass(bReal ? ODCompilerCode::kDoubleClass : ODCompilerCode::kLongClass);
    OperandList none;
    if (!TakeCallResult(operand, pClass, none, nullptr, &operand, false, false)) {
        return false;
    }
    operand.SetClass(m_pContext, pClass);
    operand.m_nReferenceRegister = -1;
    return true;
}

bool ODCompiler::CompileMember(Operand& operand, ODCodeStream& stream, int32_t idOperator) {
    // Read as a number when the caller asked for it and the member ends the
    // term (see m_nNumberMember).
    const uint8_t nNumberMember = m_nNumberMember;
    m_nNumberMember = 0;
    m_bIntegerMemberRead = 0;
    ODCode* pName = stream.PeekToken(0);
    if (pName == nullptr || pName->m_type != ODCode::codeSymbol) {
        RaiseError(u"数式の書式エラー：メンバが指定されていません");
        return false;
    }
    stream.NextToken(0);
    const char16_t* pwszName = static_cast<ODCodeSymbol*>(pName)->m_strName.GetText();
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    ODContext* pContext = m_pContext;
    ODObject* pConstant =
        operand.m_bInRegister == 0 && operand.m_bVariable == 0 ? operand.m_pConstant : nullptr;
    const bool bClassConstant = IsClassObject(pConstant);
    if (idOperator == operatorScope && !bClassConstant) {
        RaiseError(u":: 演算子の左辺がクラスではありません");
        Refuse();
        return false;
    }
    ODClass* pThisClass = m_pThisVariable != nullptr ? m_pThisVariable->m_pClass : nullptr;

    if (bClassConstant) {
        auto* pClass = static_cast<ODClass*>(pConstant);
        // "." asks the class's own class for a method first, "::" the class.
        ODObject* pMethod = ODObject::FindClassMethod(
            idOperator == operatorScope ? pClass : pClass->GetClass(), pwszName);
        if (pMethod != nullptr) {
            if (idOperator != operatorScope || !IsFunctionObject(pMethod)) {
                pContext->ReleaseObject(pMethod);
                Refuse();
                return false;
            }
            if (pMethod->GetAccess() != 0 && pThisClass != pClass) {
                pContext->ReleaseObject(pMethod);
                return RefuseWithNameError(pwszName, u" は保護されたメンバです");
            }
            BindMember(operand, pMethod, false);
            return true;
        }
        ODObject* pMember = pClass->GetMember(pContext, pwszName);
        if (pMember == nullptr) {
            if (!HasError()) {
                RaiseNameError(pwszName, u" メンバが見つかりません");
            }
            Refuse();
            return false;
        }
        if (pMember->GetAccess() != 0 && pThisClass != pClass) {
            pContext->ReleaseObject(pMember);
            return RefuseWithNameError(pwszName, u" は保護されたメンバです");
        }
        if (IsConstantValue(pMember) || ((pMember->m_attributes & ODObject::attrConst) != 0 &&
                                         pMember->m_idType == ODObject::typeString)) {
            ODObject* pValue = pMember;
            if (!IsClassObject(pMember) && !IsFunctionObject(pMember)) {
                pValue = pMember->Clone(pContext);
                pContext->ReleaseObject(pMember);
                if (pValue == nullptr) {
                    Refuse();
                    return false;
                }
            }
            BindMember(operand, pValue, false);
            return true;
        }
        pContext->ReleaseObject(pMember);
        auto* pOwner = new Operand(this);
        MoveOperand(*pOwner, operand);
        if (!EmitGetMember(operand, *pOwner, pwszName)) {
            delete pOwner;
            return false;
        }
        SetMemberOperand(pOwner);
        return true;
    }

    ODClass* pClass = operand.m_pClass;
    if (pClass == pContext->GetBuiltinClass(ODContext::classVar)) {
        pClass = nullptr;
    }
    if (pClass != nullptr && operand.IsPointer()) {
        auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pClass);
        if (pStructure != nullptr && pStructure->FindMember(pwszName) != nullptr) {
            return CompileStructMember(operand, pwszName, pStructure);
        }
        // A method of a structure is called directly, with the pointer as
        // this.
        ODObject* pMethod =
            pStructure != nullptr ? ODObject::FindClassMethod(pStructure, pwszName) : nullptr;
        if (IsFunctionObject(pMethod)) {
            if (pMethod->GetAccess() != 0 && pThisClass != pClass) {
                pContext->ReleaseObject(pMethod);
                return RefuseWithNameError(pwszName, u" は保護されたメンバです");
            }
            BindMember(operand, pMethod, false);
            return true;
        }
        pContext->ReleaseObject(pMethod);
    }
    if (pClass == nullptr || !operand.IsObject()) {
        if (pClass == nullptr) {
            RaiseError(u"抽象オブジェクトのメンバ参照です");
        }
        // Fields of structures and members of raw values stay with the
        // interpreter.
        Refuse();
        return false;
    }
    ODObject* pMethod = ODObject::FindClassMethod(pClass, pwszName);
    if (IsFunctionObject(pMethod)) {
        if (pMethod->GetAccess() != 0 && pThisClass != pClass) {
            pContext->ReleaseObject(pMethod);
            return RefuseWithNameError(pwszName, u" は保護されたメンバです");
        }
        BindMember(operand, pMethod, true);
        return true;
    }
    pContext->ReleaseObject(pMethod);
    ODObject* pMember = pClass->GetMember(pContext, pwszName);
    if (pMember == nullptr && pClass->m_pPrototype != nullptr) {
        pMember = pClass->m_pPrototype->GetMember(pContext, pwszName);
    }
    if (pMember == nullptr) {
        if (!HasError()) {
            RaiseNameError(pwszName, u" メンバが見つかりません");
        }
        Refuse();
        return false;
    }
    const bool bProtected = pMember->GetAccess() != 0;
    // A member of an integer class holds an Integer, whatever is assigned.
    const bool bIntegerMember = pMember->m_idType == ODObject::typeInteger;
    pContext->ReleaseObject(pMember);
    if (bProtected && pThisClass != pClass) {
        return RefuseWithNameError(pwszName, u" は保護されたメンバです");
    }
    if (nNumberMember != 0 && nNumberMember != 4 && (nNumberMember != 3 || bIntegerMember) &&
        EndsTerm(stream.PeekToken(0), m_nNumberMemberPrecedence)) {
        return EmitNumberMember(operand, pwszName, nNumberMember == 2);
    }
    // A member of an integer class of the instance: read as a number where
    // only its value is used, else marked for an assignment to it.
    const bool bInstanceInteger = bIntegerMember && IsIntegerMemberOf(pClass, pwszName);
    const Variable* pOwnerLocal =
        operand.m_bVariable != 0 && operand.m_bInRegister == 0 && operand.m_pVariable != nullptr &&
                operand.m_pVariable->m_bPointer == 0 && (operand.m_nModifiers & 0x400) == 0
            ? operand.m_pVariable
            : nullptr;
    if (bInstanceInteger && pOwnerLocal != nullptr) {
        TakeDeferredPosition(pOwnerLocal, pwszName);
        if (DefersMemberTarget(stream, pOwnerLocal, pwszName, m_nNumberMemberPrecedence)) {
            m_bIntegerMemberRead = 2;
            return true;
        }
    }
    if (bInstanceInteger &&
        ((nNumberMember == 4 && EndsTerm(stream.PeekToken(0), m_nNumberMemberPrecedence)) ||
         ReadsMemberLeftOperand(stream, m_nNumberMemberPrecedence))) {
        return EmitNumberMember(operand, pwszName, false);
    }
    auto* pOwner = new Operand(this);
    MoveOperand(*pOwner, operand);
    if (!EmitGetMember(operand, *pOwner, pwszName)) {
        delete pOwner;
        return false;
    }
    SetMemberOperand(pOwner);
    m_bIntegerMemberRead = bInstanceInteger ? 1 : 0;
    return true;
}

// A field of a structure pointer. pField is the structure class whose
// member record of that name is used. A field of a number type is a memory
// reference at the pointer's displacement plus the field's offset. A nested
// structure or array (a field of a typed pointer class) is a pointer bounded
// to the field's bytes, as the interpreter's member pointer is; with the
// unbounded option it is the same pointer moved to the field.
bool ODCompiler::CompileStructMember(Operand& operand, const char16_t* pwszName, ODObject* pField) {
    auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pField);
    const ODStructuredMember* pMember =
        pStructure != nullptr ? pStructure->FindMember(pwszName) : nullptr;
    if (pMember == nullptr) {
        return RefuseWithNameError(pwszName, u" メンバが見つかりません");
    }
    ODClass* pThisClass = m_pThisVariable != nullptr ? m_pThisVariable->m_pClass : nullptr;
    if ((pMember->m_attributes & 3) != 0 && pThisClass != pStructure) {
        return RefuseWithNameError(pwszName, u" はプライベートなメンバ参照です");
    }
    constexpr int32_t kElementKinds[9] = {1, 0, 3, 2, 5, 4, 6, 7, 8};
    const int32_t nType = pMember->m_nElementType;
    const int64_t nDisplacement = int64_t(operand.m_nDisplacement) + pMember->m_nOffset;
    // A member of object type has no value the code could reach.
    ODClass* pFieldClass =
        nType == odElementStructure && pMember->m_pClass != nullptr &&
                pMember->m_pClass->IsKindOf(&ODTypedArrayPointerClass::m_RuntimeClass)
            ? pMember->m_pClass
            : nullptr;
    if ((pFieldClass == nullptr && (nType < 0 || nType > 8)) || pMember->m_nOffset < 0 ||
        nDisplacement > INT32_MAX || pMember->m_nSize < 0 || pMember->m_nSize > INT32_MAX) {
        Refuse();
        return false;
    }
    ReleaseMemberOperand();
    Variable* const pPlaceLocal = PointerLocalRead(operand);
    if (!LoadOperand(operand, true) || !RealizeOperand(operand) || !LoadOperand(operand, true) ||
        !SeparateAddress(*this, operand)) {
        return false;
    }
    const uint32_t nConst = operand.m_nModifiers & ODObject::attrConst;
    if (pFieldClass != nullptr) {
        if ((m_nOptions & optionUnboundedStructures) != 0) {
            operand.m_nDisplacement = int32_t(nDisplacement);
            operand.SetClass(m_pContext, pFieldClass);
            operand.m_bAssignable = 1;
        } else if (!EmitBoundPointer(operand, -1, pMember->m_nOffset, pMember->m_nSize, pFieldClass,
                                     ODStructuredPointer::kShortPointer)) {
            return false;
        }
        operand.m_bVirtual = 0;
        operand.m_nModifiers = nConst | pMember->m_attributes;
        return true;
    }
    const int32_t nKind = kElementKinds[nType];
    operand.m_nDisplacement = int32_t(nDisplacement);
    operand.m_pClass = ClassOfElementKind(m_pContext, nKind);
    operand.m_nKind = nKind;
    operand.m_bPointer = 0;
    operand.m_bVariable = 1;
    operand.m_bAssignable = 0;
    operand.m_pVariable = nullptr;
    operand.m_pPlaceLocal = operand.m_nReferenceRegister < 0 ? pPlaceLocal : nullptr;
    operand.m_bVirtual = 0;
    operand.m_nModifiers = nConst | pMember->m_attributes;
    return true;
}

bool ODCompiler::EmitBoundPointer(Operand& operand, int32_t rIndex, int64_t nOffset, int64_t nSize,
                                  ODClass* pClass, const char16_t* pwszMissing) {
    const int64_t nAt = int64_t(operand.m_nDisplacement) + nOffset;
    if (nAt < INT32_MIN || nAt > INT32_MAX || nSize < 0 || nSize > INT32_MAX) {
        Refuse();
        return false;
    }
    Settle();
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    m_pMaker->EmitAddImmediate(s, uint32_t(operand.m_nValueRegister), int32_t(nAt));
    if (rIndex >= 0) {
        m_pMaker->EmitOp2(kOpAdd, s, uint32_t(rIndex));
    }
    m_pMaker->EmitAddImmediate(s + 1, regZero, int32_t(nSize));
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(u"__nod_bound_pointer", 2);
    RestoreTemporaries(saved);
    // No window: the interpreter's error where it raises one.
    m_pMaker->EmitMove(s, regResult);
    m_pMaker->EmitOp2(kOpNotEqual, s, regZero);
    const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(s, 0);
    EmitRaiseAndReturn(pwszMissing);
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    // The new window's count replaces the one the operand held.
    m_pMaker->EmitPush(regResult);
    ReleaseHeldReference(operand);
    const int32_t r = AllocateTemporary();
    if (r < 0) {
        return false;
    }
    const auto v = uint32_t(operand.m_nValueRegister);
    m_pMaker->EmitPop(uint32_t(r));
    m_pMaker->EmitMove(v, uint32_t(r));
    operand.ClearConstant();
    operand.m_bVariable = 0;
    operand.m_bAssignable = 0;
    operand.m_pVariable = nullptr;
    operand.SetClass(m_pContext, pClass);
    operand.SetPointerRegisters(int32_t(v), r);
    operand.m_bPinned = 0;
    operand.m_nDisplacement = 0;
    // An assignment to the window binds it and leaves the record.
    operand.m_bAssignable = 1;
    return true;
}

void ODCompiler::EmitScaledIndex(uint32_t r, int64_t nSize) {
    // No window is longer than 0x7FFFFFFF bytes: an index at or beyond the
    // limit (a negative one too, compared without sign) is out of range
    // wherever the pointer points, and the scaled index stays below 2^31.
    const int64_t nLimit = 0x7FFFFFFF / nSize;
    const auto s = uint32_t(ScratchRegister());
    m_pMaker->EmitAddImmediate(s, regZero, int32_t(nLimit));
    m_pMaker->EmitMove(regResult, r);
    m_pMaker->EmitOp2(kOpUnsignedLess, regResult, s);
    const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
    EmitPositionNative(s, u"__nod_set_currrent_position");
    m_pMaker->EmitLoadImmediate(s, AddressOf(kIndexBeyondRange));
    m_pMaker->EmitMove(s + 1, regZero);
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(u"__nod_throw_exception", 2);
    m_pMaker->EmitMove(regResult, regZero);
    EmitReturn(regResult);
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    switch (nSize) {
        case 1:
            break;
        case 2:
        case 4:
        case 8:
        case 16:
            m_pMaker->EmitOp3(kOpShiftLeft, r, r, uint32_t(std::countr_zero(uint64_t(nSize))));
            break;
        default:
            m_pMaker->EmitMultiplyImmediate(r, r, int32_t(nSize));
            break;
    }
}

// ------------------------------------------------------------ elements

ODCompiler::SavedTemporaries ODCompiler::SaveElementTemporaries(const Operand& array,
                                                                const Operand& index,
                                                                bool bRawIndex) {
    if (bRawIndex) {
        // get_element_at keeps the temporaries itself.
        static_assert(regTemporaryFirst == kODElementNativeKeptFirst &&
                          regTemporaryEnd == kODElementNativeKeptEnd,
                      "get_element_at keeps every temporary");
        SavedTemporaries saved;
        saved.m_nCount = m_nTemporaries;
        saved.m_map[0] = m_temporaryMap[0];
        saved.m_map[1] = m_temporaryMap[1];
        saved.m_nPushed = 0;
        return saved;
    }
    return SaveTemporariesExcept(DeadAfterElementCall(array, index));
}

void ODCompiler::EmitPushArrayAndIndex(uint32_t a, uint32_t i) {
    if (a + 1 == i) {
        m_pMaker->EmitPushRange(a, 2);
        return;
    }
    m_pMaker->EmitPush(i);
    m_pMaker->EmitPush(a);
}

std::vector<int32_t> ODCompiler::DeadAfterElementCall(const Operand& array,
                                                      const Operand& index) const {
    std::vector<int32_t> dead;
    for (const Operand* o : {&array, &index}) {
        if (o->m_bInRegister == 0 || o->m_nReferenceRegister >= 0 || o->m_bPinned != 0) {
            continue;
        }
        const int32_t r = o->m_nValueRegister;
        bool bShared = false;
        for (const Operand* p = m_pLiveOperands; p != nullptr && !bShared; p = p->m_pNext) {
            bShared = p != o && p->m_bInRegister != 0 &&
                      (p->m_nValueRegister == r || p->m_nReferenceRegister == r);
        }
        if (!bShared) {
            dead.push_back(r);
        }
    }
    return dead;
}

// The element of an array of numbers at an integer index, read straight as
// a number through "__nod_get_element_integer" or
// "__nod_get_element_real_number": the value realize_integer or
// realize_real_number would give of the element get_element_as gives, with
// the same errors, in a new temporary. The array and the index are
// released.
bool ODCompiler::EmitNumberElement(Operand& operand, Operand& index, ODClass* pElementClass) {
    static_assert(regTemporaryFirst == kODElementNativeKeptFirst &&
                      regTemporaryEnd == kODElementNativeKeptEnd,
                  "the element natives keep every temporary");
    if (!ToObject(operand) || !LoadOperand(index, false)) {
        ReleaseOperand(index);
        return false;
    }
    bool bPointer = false;
    const int32_t nKind = KindOfClass(m_pContext, pElementClass, &bPointer);
    const bool bReal = nKind == kindFloat32 || nKind == kindFloat64;
    Settle();
    ScratchRegister();
    if (HasError()) {
        ReleaseOperand(index);
        return false;
    }
    // The element natives keep the temporaries: none saved around them.
    // The array lands at the stack pointer, the index above it.
    EmitPushArrayAndIndex(uint32_t(operand.m_nValueRegister), uint32_t(index.m_nValueRegister));
    EmitCallNative(bReal ? u"__nod_get_element_real_number" : u"__nod_get_element_integer", 2);
    NoteExceptionInRegister();
    return TakeNumberResult(operand, index, pElementClass);
}

// The number a number native left in r0 goes straight into a temporary of
// its own, taken before the array and the index are released (a release
// keeps the temporaries); then the exception check.
bool ODCompiler::TakeNumberResult(Operand& operand, Operand& index, ODClass* pElementClass) {
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        ReleaseOperand(index);
        return false;
    }
    m_pMaker->EmitMove(uint32_t(t), regResult);
    ReleaseOperand(index);
    ReleaseOperand(operand);
    BecomeObjectInTemporary(operand, pElementClass, t);
    operand.m_nModifiers = 0;
    EmitExceptionCheck(false);
    // The number itself, not an object of its class.
    operand.SetClass(m_pContext, pElementClass);
    operand.m_nReferenceRegister = -1;
    return true;
}

bool ODCompiler::HoldStoredArray(Operand& operand, const ODCodeStream& stream, Variable* pArray) {
    const bool bPlainLocal = pArray != nullptr && operand.m_nReferenceRegister < 0 &&
                             pArray->m_bCell == 0 && pArray->m_bBoxedNumber == 0 &&
                             pArray->m_bPointer == 0 && pArray->m_bUnrecorded == 0 &&
                             pArray != m_pThisVariable;
    if (bPlainLocal) {
        // The local's slot holds the array itself, and only this code sees
        // the slot: a right side that names the local may rebind it and so
        // release the array, which a count of the store's own keeps.
        return !MayRebindLocal(stream, pArray) || MakeCounted(operand);
    }
    // A variable (a global, a cell, an element of an array of arrays) is
    // read through when the store is made, after the right side, which may
    // give it another array or release it: the store takes the array past
    // the variable now, with a count of its own, in place of the variable.
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    EmitCallNative1(u"__nod_variable_target", uint32_t(operand.m_nValueRegister));
    m_pMaker->EmitMove(uint32_t(t), regResult);
    EmitCallNative1(u"__nod_add_ref", uint32_t(t));
    ODClass* pClass = operand.m_pClass;
    ReleaseOperand(operand);
    BecomeObjectInTemporary(operand, pClass, t);
    return true;
}

void ODCompiler::BecomeObjectInTemporary(Operand& operand, ODClass* pClass, int32_t t) {
    operand.ClearConstant();
    operand.m_bVariable = 0;
    operand.m_pVariable = nullptr;
    operand.SetType(m_pContext, pClass);
    operand.SetObjectRegister(t);
    operand.m_bPinned = 0;
    operand.m_bAssignable = 0;
    operand.m_bVirtual = 0;
    operand.m_nDisplacement = 0;
}

bool ODCompiler::EmitNumberElementStore(Operand& operand, Operand& index, ODClass* pElementClass,
                                        ODCodeStream& stream, Variable* pArray, Variable* pIndex) {
    // The array and the index in registers of their own: the right side
    // may assign the variables they came from.
    if (!ToObject(operand) || !LoadOperand(operand, true) || !LoadOperand(index, true)) {
        ReleaseOperand(index);
        return false;
    }
    bool bPointer = false;
    const bool bReal = KindOfClass(m_pContext, pElementClass, &bPointer) == kindFloat64;
    const auto a = uint32_t(operand.m_nValueRegister);
    const auto i = uint32_t(index.m_nValueRegister);
    // The element's reference: its errors come before the right side's.
    Settle();
    ScratchRegister();
    if (HasError()) {
        ReleaseOperand(index);
        return false;
    }
    ODCode* pAssign = stream.NextToken(0);
    // A right side that cannot fail, call or change anything (number
    // literals and locals) leaves the element's errors to the store itself,
    // reported where the read would report them: nothing can tell the two
    // apart.
    const bool bQuietRight =
        m_bPositionInRegister == 0 &&
        IsQuietOperand(stream, g_odOperatorProperties[operatorAssign].m_binaryPrecedence - 1);
    const int32_t iElementPosition = m_iCurrentPosition;
    if (!bQuietRight) {
        EmitPushArrayAndIndex(a, i);
        EmitCallNative(bReal ? u"__nod_get_element_real_number" : u"__nod_get_element_integer", 2);
        NoteExceptionInRegister();
    }
    // The number read, kept for a right side that starts by reading the
    // same element again.
    Operand probed(this);
    const ProbedElement outer = m_probedElement;
    m_probedElement = ProbedElement();
    if (!bQuietRight) {
        ODCode* pSecond = stream.PeekToken(1);
        if (pArray != nullptr && pIndex != nullptr && pSecond != nullptr &&
            pSecond->m_type == ODCode::codeParenthesis &&
            static_cast<ODParenthesis*>(pSecond)->m_bracket == ODParenthesis::bracketSquare) {
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                ReleaseOperand(index);
                return false;
            }
            m_pMaker->EmitMove(uint32_t(t), regResult);
            probed.SetValueRegister(t);
            probed.SetClass(m_pContext, pElementClass);
            probed.m_nReferenceRegister = -1;
            m_probedElement.m_pGroup = static_cast<ODParenthesis*>(pSecond);
            m_probedElement.m_pArray = pArray;
            m_probedElement.m_pIndex = pIndex;
            m_probedElement.m_pValue = &probed;
        }
    }
    if (!bQuietRight) {
        EmitExceptionCheck();
    }
    // The store goes to the array referred to before the right side runs
    // (a quiet one changes nothing).
    if (!bQuietRight && !HoldStoredArray(operand, stream, pArray)) {
        ReleaseOperand(probed);
        m_probedElement = outer;
        ReleaseOperand(index);
        return false;
    }
    // The right side, its last element read as a number.
    SetCurrentPosition(pAssign->m_iSource);
    Operand right(this);
    m_bNumberTerm = 1;
    const bool bRight =
        CompileExpression(right, stream,
                          g_odOperatorProperties[operatorAssign].m_binaryPrecedence - 1) &&
        !IsRefused() && LoadOperand(right, false);
    m_probedElement = outer;
    ReleaseOperand(probed);
    if (!bRight) {
        ReleaseOperand(right);
        ReleaseOperand(index);
        return false;
    }
    const bool bNumber =
        !right.IsPointer() && !IsBooleanClass(right.m_pClass) &&
        (bReal ? right.m_nKind == kindFloat64 : right.IsInteger() && right.m_nKind != kindUint16);
    if (!bNumber) {
        // The element object, then the move as for any element.
        const bool bRawIndex = IsRawElementIndex(index);
        if (bRawIndex ? !LoadOperand(index, true) : !ToObject(index)) {
            ReleaseOperand(right);
            ReleaseOperand(index);
            return false;
        }
        Settle();
        const SavedTemporaries saved = SaveElementTemporaries(operand, index, bRawIndex);
        EmitPushArrayAndIndex(uint32_t(operand.m_nValueRegister), uint32_t(index.m_nValueRegister));
        EmitCallNative(bRawIndex ? u"__nod_get_element_at" : u"__nod_get_element_as", 2);
        RestoreTemporaries(saved);
        OperandList none;
        // Not read first: the element's errors at its own position.
        const int32_t iRightPosition = m_iCurrentPosition;
        const uint8_t bRightInRegister = m_bPositionInRegister;
        if (bQuietRight) {
            m_iCurrentPosition = iElementPosition;
            m_bPositionInRegister = 0;
        }
        const bool bTaken =
            TakeCallResult(operand, pElementClass, none, &index, &operand, false, true);
        m_iCurrentPosition = iRightPosition;
        m_bPositionInRegister = bRightInRegister;
        if (!bTaken) {
            ReleaseOperand(right);
            return false;
        }
        const bool bDone = CompileBinary(operand, right, operatorAssign);
        ReleaseOperand(right);
        return bDone;
    }
    Settle();
    if (m_nTemporaries + 3 > regTemporaryEnd) {
        RaiseError(kTooComplex);
    }
    ScratchRegister();
    if (HasError()) {
        ReleaseOperand(right);
        ReleaseOperand(index);
        return false;
    }
    // The array at the stack pointer, then the index and the number (one
    // push of the three when they lie in a row).
    const auto nArray = uint32_t(operand.m_nValueRegister);
    if (nArray + 1 == uint32_t(index.m_nValueRegister) &&
        nArray + 2 == uint32_t(right.m_nValueRegister)) {
        m_pMaker->EmitPushRange(nArray, 3);
    } else {
        m_pMaker->EmitPush(uint32_t(right.m_nValueRegister));
        m_pMaker->EmitPush(uint32_t(index.m_nValueRegister));
        m_pMaker->EmitPush(nArray);
    }
    ReleaseOperand(right);
    EmitCallNative(bReal ? u"__nod_set_element_real_number" : u"__nod_set_element_integer", 3);
    NoteExceptionInRegister();
    // With a quiet right side, the store's errors are the element's read's,
    // at its position.
    const int32_t iRightPosition = m_iCurrentPosition;
    const uint8_t bRightInRegister = m_bPositionInRegister;
    if (bQuietRight) {
        m_iCurrentPosition = iElementPosition;
        m_bPositionInRegister = 0;
    }
    const bool bTaken = TakeNumberResult(operand, index, pElementClass);
    m_iCurrentPosition = iRightPosition;
    m_bPositionInRegister = bRightInRegister;
    return bTaken;
}

bool ODCompiler::CompileElement(Operand& operand, ODParenthesis* pIndex) {
    // Read as a number when the caller asked for it (the element ends a
    // term whose value only a number operation uses).
    const bool bNumberRead = m_bNumberElement != 0;
    // The left operand of a number operator: the operator takes the value
    // as it takes a local's of the element class, which only integers other
    // than characters and doubles are known to share.
    const bool bLeftOperand = m_bNumberElement == 2;
    m_bNumberElement = 0;
    // A real element read as a real loses its integral state: only where
    // the state cannot matter.
    const bool bRealRead = m_bRealElement != 0 && !bLeftOperand;
    m_bRealElement = 0;
    ODCodeStream* pStore = m_pElementStore;
    m_pElementStore = nullptr;
    Variable* const pCastLocal = m_pElementCastLocal;
    m_pElementCastLocal = nullptr;
    if (pIndex == nullptr) {
        Refuse();
        return false;
    }
    ODContext* pContext = m_pContext;
    ODObject* pConstant =
        operand.m_bInRegister == 0 && operand.m_bVariable == 0 ? operand.m_pConstant : nullptr;
    if (IsClassObject(pConstant)) {
        // A type: Foo[] names the class of arrays of Foo.
        ODCodeStream inner(pIndex);
        if (inner.PeekToken(0) != nullptr) {
            Refuse();
            return false;
        }
        ODClass* pArrayClass = pContext->GetArrayClass(static_cast<ODClass*>(pConstant));
        if (pArrayClass == nullptr) {
            Refuse();
            return false;
        }
        ODObject::AddRef(pArrayClass);
        ReleaseMemberOperand();
        operand.SetConstant(pContext, pArrayClass, pArrayClass->GetClass());
        return true;
    }
    if (operand.IsPointer()) {
        return CompilePointerElement(operand, pIndex);
    }
    if (!operand.IsObject()) {
        Refuse();
        return false;
    }
    // The locals the array and the index are read from, if they are.
    Variable* pArrayVariable = operand.m_bVariable != 0 ? operand.m_pVariable : nullptr;
    ODCodeStream inner(pIndex);
    Operand index(this);
    if (!CompileExpression(index, inner, 0) || IsRefused()) {
        ReleaseOperand(index);
        return false;
    }
    if (inner.PeekToken(0) != nullptr) {
        ReleaseOperand(index);
        Refuse();
        return false;
    }
    Variable* pIndexVariable = index.m_bVariable != 0 ? index.m_pVariable : nullptr;
    ReleaseMemberOperand();
    // The elements of a typed array or map are of its element class.
    ODClass* pElementClass = nullptr;
    if (auto* pArrayClass = vslDynamicCast<ODGenericArrayClass>(operand.m_pClass)) {
        pElementClass = pArrayClass->GetElementClass();
    } else if (auto* pMapClass = vslDynamicCast<ODGenericHashMapClass>(operand.m_pClass)) {
        pElementClass = pMapClass->GetValueClass();
    }
    // An array held by a local (not a cell) is read into its temporary
    // before an index still to be loaded: the two then lie in a row, array
    // first, as the element natives take them. Reading a local has no
    // effect and cannot fail, so the order of the two reads is not seen.
    // (Not for the element a store just read: nothing is read again.)
    const bool bTypedArray = vslDynamicCast<ODGenericArrayClass>(operand.m_pClass) != nullptr;
    const bool bProbed = m_probedElement.m_pValue != nullptr && m_probedElement.m_pGroup == pIndex;
    if (bTypedArray && (pStore != nullptr || bNumberRead) && !bProbed && operand.m_bVariable != 0 &&
        operand.m_bAssignable != 0 && operand.m_bInRegister == 0 && pArrayVariable != nullptr &&
        pArrayVariable->m_bCell == 0 && pArrayVariable->m_bPointer == 0 &&
        index.m_bInRegister == 0 && !LoadOperand(operand, false)) {
        ReleaseOperand(index);
        return false;
    }
    if (pStore != nullptr && vslDynamicCast<ODGenericArrayClass>(operand.m_pClass) != nullptr) {
        bool bElementPointer = false;
        const int32_t nElementKind = KindOfClass(pContext, pElementClass, &bElementPointer);
        const bool bKind =
            nElementKind == kindFloat64 ||
            (nElementKind >= kindInt8 && nElementKind <= kindInt64 && nElementKind != kindUint16);
        if (bKind && !bElementPointer && !IsBooleanClass(pElementClass) &&
            LoadOperand(index, false) && index.IsInteger() && !IsBooleanClass(index.m_pClass) &&
            index.m_nKind != kindUint16) {
            return EmitNumberElementStore(operand, index, pElementClass, *pStore, pArrayVariable,
                                          pIndexVariable);
        }
        if (HasError()) {
            ReleaseOperand(index);
            return false;
        }
    }
    if (bNumberRead && vslDynamicCast<ODGenericArrayClass>(operand.m_pClass) != nullptr) {
        bool bElementPointer = false;
        const int32_t nElementKind = KindOfClass(pContext, pElementClass, &bElementPointer);
        const bool bLeftKind = nElementKind != kindUint16 && nElementKind != kindFloat32;
        const bool bRealElement = nElementKind == kindFloat32 || nElementKind == kindFloat64;
        if (nElementKind != kindObject && !bElementPointer && !IsBooleanClass(pElementClass) &&
            (!bLeftOperand || bLeftKind) && (!bRealElement || bRealRead) &&
            LoadOperand(index, false) && index.IsInteger() && !IsBooleanClass(index.m_pClass) &&
            index.m_nKind != kindUint16) {
            // (A char index stays an object: a character, not an integer.)
            const ProbedElement& probed = m_probedElement;
            if (probed.m_pValue != nullptr && probed.m_pGroup == pIndex &&
                probed.m_pArray == pArrayVariable && probed.m_pIndex == pIndexVariable &&
                probed.m_pValue->m_pClass == pElementClass) {
                // The same element just read by the store this right side
                // belongs to, nothing run in between: its number.
                ReleaseOperand(index);
                ReleaseOperand(operand);
                MoveOperand(operand, *probed.m_pValue);
                m_probedElement = ProbedElement();
                return true;
            }
            return EmitNumberElement(operand, index, pElementClass);
        }
        if (HasError()) {
            ReleaseOperand(index);
            return false;
        }
    }
    // An integer index goes as its number: the native reads the element the
    // Integer of it would (no index object made and released).
    const bool bRawIndex = IsRawElementIndex(index);
    if (!ToObject(operand) || (bRawIndex ? !LoadOperand(index, true) : !ToObject(index))) {
        ReleaseOperand(index);
        return false;
    }
    if (bRawIndex && pCastLocal != nullptr && pElementClass != nullptr &&
        pElementClass == pCastLocal->m_pClass && bTypedArray) {
        return EmitElementCastAssign(operand, index, pElementClass, pCastLocal);
    }
    // An array whose class is known only when the code runs (a member read
    // by name, an untyped local): the same call, cast to the local's class.
    // Its native reads the element and casts it as the two calls did.
    if (bRawIndex && pCastLocal != nullptr && pElementClass == nullptr &&
        operand.m_pClass == nullptr && pCastLocal->m_pClass != nullptr &&
        pCastLocal->m_pClass != BuiltinClass(ODContext::classVar) &&
        pCastLocal->m_pClass != BuiltinClass(ODContext::classObject)) {
        return EmitElementCastAssign(operand, index, pCastLocal->m_pClass, pCastLocal);
    }
    Settle();
    const SavedTemporaries saved = SaveElementTemporaries(operand, index, bRawIndex);
    EmitPushArrayAndIndex(uint32_t(operand.m_nValueRegister), uint32_t(index.m_nValueRegister));
    EmitCallNative(bRawIndex ? u"__nod_get_element_at" : u"__nod_get_element_as", 2);
    RestoreTemporaries(saved);
    OperandList none;
    return TakeCallResult(operand, pElementClass, none, &index, &operand, false, true);
}

// The element at a raw index cast into the local (pLocal, of the element
// class) in one call: cast_element_assign takes the array, the index, the
// class and the local's old value, and gives what get_element_at and then
// cast_object_assign gave, with the element read's errors at its position.
bool ODCompiler::EmitElementCastAssign(Operand& operand, Operand& index, ODClass* pElementClass,
                                       Variable* pLocal) {
    Settle();
    const SavedTemporaries saved = SaveElementTemporaries(operand, index, true);
    m_pMaker->EmitLoad(regResult, 0, regFrame, pLocal->m_nValueOffset);
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitLoadImmediate(regResult, OperandAddressOf(pElementClass));
    m_pMaker->EmitPush(regResult);
    EmitPushArrayAndIndex(uint32_t(operand.m_nValueRegister), uint32_t(index.m_nValueRegister));
    EmitCallNative(u"__nod_cast_element_assign", 4);
    RestoreTemporaries(saved);
    OperandList none;
    if (!TakeCallResult(operand, pElementClass, none, &index, &operand, false, false)) {
        return false;
    }
    operand.m_nReferenceRegister = operand.m_nValueRegister;
    operand.m_nReferenceKind = 1;
    operand.m_nKind = kindObject;
    operand.m_bPointer = 0;
    operand.m_pClass = pElementClass;
    m_pElementCastDone = pLocal;
    return true;
}

// An element of a typed pointer. Of numbers: a memory reference at the
// pointer's displacement plus the index times the element size, with no
// instruction until it is used for a constant index, the scaled index added
// to the address for a computed one. Of structures: a pointer bounded to
// the record (with the unbounded option, the pointer moved to it).
// Negative constant indices stay with the interpreter.
bool ODCompiler::CompilePointerElement(Operand& operand, ODParenthesis* pIndex) {
    auto* pClass = vslDynamicCast<ODTypedArrayPointerClass>(operand.m_pClass);
    auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(operand.m_pClass);
    if (pClass == nullptr || (pStructure == nullptr && operand.m_nKind == kindObject)) {
        Refuse();
        return false;
    }
    const int64_t nSize =
        pStructure != nullptr ? pStructure->GetSize() : int64_t(pClass->GetElementSize());
    if (nSize < 1 || nSize > INT32_MAX) {
        Refuse();
        return false;
    }
    const bool bBounded = pStructure != nullptr && (m_nOptions & optionUnboundedStructures) == 0;
    Variable* const pPlaceLocal = PointerLocalRead(operand);
    ODCodeStream inner(pIndex);
    Operand index(this);
    if (!CompileExpression(index, inner, 0) || IsRefused()) {
        ReleaseOperand(index);
        return false;
    }
    if (inner.PeekToken(0) != nullptr) {
        ReleaseOperand(index);
        Refuse();
        return false;
    }
    ODObject* pConstant =
        index.m_bInRegister == 0 && index.m_bVariable == 0 ? index.m_pConstant : nullptr;
    // The interpreter reports an element outside the window where its index
    // ended; compiled code meets it as a memory fault of the access that
    // follows, whose place is looked up from here on.
    const int32_t iIndexEnd = GetCurrentPosition();
    // An index that ended in a conditional: its end is the path's, kept in a
    // register of its own for the faults of the access.
    const int32_t nIndexEndRegister = HoldPathPositionForFaults();
    auto markFaults = [&]() {
        m_pMaker->AddSourcePosition(m_pMaker->GetCodePosition(), m_pGroup, iIndexEnd,
                                    nIndexEndRegister);
    };
    auto becomeElement = [&](int32_t nDisplacement) {
        markFaults();
        operand.m_nDisplacement = nDisplacement;
        if (pStructure != nullptr) {
            return;
        }
        const int32_t nKind = operand.m_nKind;
        operand.m_pClass = ClassOfElementKind(m_pContext, nKind);
        operand.m_nKind = nKind;
        operand.m_bPointer = 0;
        operand.m_bVariable = 1;
        operand.m_bAssignable = 0;
        operand.m_pVariable = nullptr;
        operand.m_pPlaceLocal = operand.m_nReferenceRegister < 0 ? pPlaceLocal : nullptr;
        operand.m_bVirtual = 0;
    };
    if (pConstant != nullptr) {
        int64_t nIndex = 0;
        if ((pConstant->m_idType != ODObject::typeInteger &&
             pConstant->m_idType != ODObject::typeNumber) ||
            !pConstant->IsIntegral() || !pConstant->GetInteger(nIndex)) {
            ReleaseOperand(index);
            RaiseError(u"ポインタの不正な添え字です");
            Refuse();
            return false;
        }
        ReleaseOperand(index);
        const int64_t nOffset = nIndex >= 0 && nIndex <= 0x7FFFFFFF ? nSize * nIndex : -1;
        const int64_t nDisplacement = int64_t(operand.m_nDisplacement) + nOffset;
        // A negative offset would leave the pointer's window for the memory
        // before it: left to the interpreter, which refuses it.
        if (nOffset < 0 || nDisplacement < 0 || nDisplacement > INT32_MAX) {
            Refuse();
            return false;
        }
        ReleaseMemberOperand();
        // The address in a register of the reference's own, not a cache
        // register that the variable's next write would change.
        if (!LoadOperand(operand, true) || !RealizeOperand(operand) ||
            !LoadOperand(operand, true) || !SeparateAddress(*this, operand)) {
            return false;
        }
        if (bBounded) {
            const bool bDone =
                EmitBoundPointer(operand, -1, nOffset, nSize, pStructure, kIndexBeyondRange);
            markFaults();
            return bDone;
        }
        becomeElement(int32_t(nDisplacement));
        return true;
    }
    if (!LoadOperand(index, true) || !RealizeOperand(index) || !index.IsInteger() ||
        IsBooleanClass(index.m_pClass) || !LoadOperand(index, true)) {
        ReleaseOperand(index);
        Refuse();
        return false;
    }
    ReleaseMemberOperand();
    if (!LoadOperand(operand, true) || !RealizeOperand(operand) || !LoadOperand(operand, true) ||
        !SeparateAddress(*this, operand)) {
        ReleaseOperand(index);
        return false;
    }
    const auto i = uint32_t(index.m_nValueRegister);
    EmitScaledIndex(i, nSize);
    if (bBounded) {
        const bool bDone =
            EmitBoundPointer(operand, int32_t(i), 0, nSize, pStructure, kIndexBeyondRange);
        ReleaseOperand(index);
        markFaults();
        return bDone;
    }
    m_pMaker->EmitOp2(kOpAdd, uint32_t(operand.m_nValueRegister), i);
    ReleaseOperand(index);
    becomeElement(operand.m_nDisplacement);
    return true;
}

// ------------------------------------------------------------ calls

namespace {

// FindPrototype's index when only the arguments' values can choose.
constexpr int32_t kIndexByValues = -2;

}  // namespace

// Before the arguments of a method call on an instance of a class that
// gained methods after a class derived from it: the test of this's class
// (__nod_check_member_call), which raises the call's error there when the
// class lacks the method and the member of that name is not to be called,
// as the interpreter raises it before it evaluates the arguments. Nothing
// for other calls.
bool ODCompiler::EmitMemberCallCheck(Operand& self, const Operand& operand,
                                     ODParenthesis* pArguments) {
    ODObject* pConstant =
        operand.m_bInRegister == 0 && operand.m_bVariable == 0 ? operand.m_pConstant : nullptr;
    if (!IsFunctionObject(pConstant) || operand.m_bVirtual == 0 || operand.m_iMemberPosition < 0 ||
        m_bPositionInRegister != 0 || self.m_pClass == nullptr ||
        self.m_pClass->m_flagMethodsAfterDerived == 0 || self.IsPointer() ||
        (self.m_bInRegister == 0 && self.m_bVariable == 0)) {
        return true;
    }
    if (!ToObject(self)) {
        return false;
    }
    Settle();
    const char16_t* pwszName =
        InternName(static_cast<ODFunctionObject*>(pConstant)->m_strName.GetText());
    const char16_t* pwszOuterMember = m_pwszCalledMember;
    const int32_t iOuterMemberPosition = m_iCalledMemberPosition;
    const int32_t iOuterGroupPosition = m_iCalledGroupPosition;
    m_pwszCalledMember = pwszName;
    m_iCalledMemberPosition = operand.m_iMemberPosition;
    m_iCalledGroupPosition = pArguments != nullptr ? pArguments->m_iSource : -1;
    EmitCallPosition();
    m_pwszCalledMember = pwszOuterMember;
    m_iCalledMemberPosition = iOuterMemberPosition;
    m_iCalledGroupPosition = iOuterGroupPosition;
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(uint32_t(self.m_nValueRegister));
    m_pMaker->EmitLoadImmediate(regResult, AddressOf(pwszName));
    m_pMaker->EmitPush(regResult);
    EmitCallNative(u"__nod_check_member_call", 2);
    RestoreTemporaries(saved);
    EmitExceptionCheck(true);
    return true;
}

bool ODCompiler::CompileCall(Operand& operand, ODParenthesis* pArguments) {
    ODContext* pContext = m_pContext;
    ODClass* pClass = operand.m_pClass;
    const bool bFunction =
        IsFunctionObject(operand.m_bInRegister == 0 && operand.m_bVariable == 0
                             ? operand.m_pConstant
                             : nullptr) ||
        (pClass != nullptr && pClass->IsKindOf(&ODFunctionClass::m_RuntimeClass));
    if (!bFunction || !operand.IsObject()) {
        RaiseError(u"関数ではないオブジェクトの関数呼び出しです");
        Refuse();
        return false;
    }
    Operand self(this);
    if (m_pMemberOperand != nullptr) {
        MoveOperand(self, *m_pMemberOperand);
        ReleaseMemberOperand();
    } else {
        self.SetConstant(pContext, pContext->NewPointer(nullptr, nullptr), nullptr);
    }
    std::vector<std::unique_ptr<Operand>> owned;
    OperandList arguments;
    ODObject* pConstant =
        operand.m_bInRegister == 0 && operand.m_bVariable == 0 ? operand.m_pConstant : nullptr;
    if (!EmitMemberCallCheck(self, operand, pArguments)) {
        ReleaseOperand(self);
        return false;
    }
    if (!CompileArgumentList(owned, arguments, pArguments) ||
        !ShareArguments(pConstant, arguments, operand.m_bVirtual != 0)) {
        ReleaseArguments(arguments);
        ReleaseOperand(self);
        return false;
    }
    Operand result(this);
    bool bDone = false;
    if (IsFunctionObject(pConstant) &&
        static_cast<ODFunctionObject*>(pConstant)->GetPrototypeCount() > 0) {
        const char16_t* pwszOuterMember = m_pwszCalledMember;
        const int32_t iOuterMemberPosition = m_iCalledMemberPosition;
        const int32_t iOuterGroupPosition = m_iCalledGroupPosition;
        m_pwszCalledMember = nullptr;
        if (operand.m_bVirtual != 0 && operand.m_iMemberPosition >= 0) {
            m_pwszCalledMember = static_cast<ODFunctionObject*>(pConstant)->m_strName.GetText();
            m_iCalledMemberPosition = operand.m_iMemberPosition;
            m_iCalledGroupPosition = pArguments != nullptr ? pArguments->m_iSource : -1;
        }
        bDone = CompileProtoCall(self, operand, operand.m_bVirtual != 0, arguments, true, result);
        m_pwszCalledMember = pwszOuterMember;
        m_iCalledMemberPosition = iOuterMemberPosition;
        m_iCalledGroupPosition = iOuterGroupPosition;
        if (bDone) {
            ReleaseOperand(operand);
            operand.ClearConstant();
        }
    } else {
        bDone = CompileObjectCall(self, operand, arguments, result);
    }
    if (!bDone) {
        ReleaseArguments(arguments);
        ReleaseOperand(self);
        return false;
    }
    MoveOperand(operand, result);
    return true;
}

bool ODCompiler::ShareArguments(ODObject* pCallee, OperandList& arguments, bool bVirtual) {
    auto* pFunction = IsFunctionObject(pCallee) ? static_cast<ODFunctionObject*>(pCallee) : nullptr;
    if (pFunction != nullptr && pFunction->GetPrototypeCount() == 0) {
        pFunction = nullptr;
    }
    // A method called by name whose overload the arguments' values choose
    // is chosen among the overloads of the object's class, where a derived
    // class (one declared later too) may add one that takes any argument
    // as it is. An overload chosen now keeps its signature in every
    // derived class, which may only replace its body.
    bool bAnyOverload = false;
    if (bVirtual && pFunction != nullptr) {
        int32_t iPrototype = -1;
        FindPrototype(pFunction, arguments, &iPrototype);
        bAnyOverload = iPrototype == kIndexByValues;
    }
    ODClass* pObjectClass = BuiltinClass(ODContext::classObject);
    for (size_t i = 0; i < arguments.size(); ++i) {
        Operand& a = *arguments[i];
        Variable* pShared = RegisterLocalRead(a);
        Variable* pLocal = pShared == nullptr ? ObjectLocalRead(a) : nullptr;
        if (pShared == nullptr && pLocal == nullptr) {
            continue;
        }
        // Whether a parameter may take the argument as it is: an untyped
        // or var parameter takes a typed local's own object and another
        // local's variable, an Object parameter a typed local's object (a
        // native's Object parameter the variable too: natives are given the
        // arguments as they are); so do the extra arguments of a variadic
        // prototype and every parameter of a callee not known when
        // compiling.
        // A script function's parameter can only hand the variable on (as
        // the target of a variable of its own); a native may keep it where
        // code can assign to it.
        bool bTakes = pFunction == nullptr || bAnyOverload;
        bool bNative = pFunction == nullptr;
        for (uint32_t k = 0; pFunction != nullptr && k < pFunction->GetPrototypeCount(); ++k) {
            ODFunctionPrototype* pPrototype = pFunction->GetPrototype(k);
            bool bHere = false;
            if (pPrototype == nullptr) {
                bHere = true;
                bNative = true;
            } else if (i < pPrototype->GetArgumentCount()) {
                ODClass* pParameter = pPrototype->m_argClasses.GetAt(uint32_t(i));
                bHere = TakesVariableItself(pParameter) ||
                        (pParameter == pObjectClass &&
                         (pShared != nullptr || pPrototype->m_pfnNative != nullptr));
            } else {
                bHere = pPrototype->IsVariadic();
            }
            if (bHere) {
                bTakes = true;
                bNative = bNative || pPrototype->m_pfnNative != nullptr;
            }
        }
        if (!bTakes) {
            continue;
        }
        if (pShared != nullptr) {
            return RequestSharedBox(pShared);
        }
        if (pLocal->m_bCell == 0 && !bNative) {
            // What the callee keeps follows the local only when the local
            // is assigned again: decided when the function is compiled
            // (FinishPassedVariables).
            if (pLocal->m_iDeclaration >= 0 &&
                std::find(m_passedLocals.begin(), m_passedLocals.end(), pLocal->m_iDeclaration) ==
                    m_passedLocals.end()) {
                m_passedLocals.push_back(pLocal->m_iDeclaration);
            }
            continue;
        }
        // An object local passes its variable (a cell).
        if (!TakeVariableItself(a)) {
            return false;
        }
    }
    return true;
}

bool ODCompiler::CompileArguments(OperandList& arguments, ODParenthesis* pGroup) {
    if (pGroup == nullptr) {
        return true;
    }
    ODCodeStream stream(pGroup);
    while (stream.PeekToken(0) != nullptr) {
        auto* pOperand = new Operand(this);
        arguments.push_back(pOperand);
        if (!CompileExpression(*pOperand, stream, 1) || IsRefused()) {
            return false;
        }
        if (stream.PeekToken(0) == nullptr) {
            break;
        }
        if (stream.PassOperator(operatorComma) == nullptr) {
            RaiseError(u"引数が ',' で区切られていません");
            return false;
        }
        // An element argument is read before the next argument runs.
        if (IsPendingElement(*pOperand) && !IsQuietOperand(stream, 1) &&
            !EmitElementProbe(*pOperand)) {
            return false;
        }
    }
    return true;
}

// CompileArguments with the operands owned by the caller's list.
bool ODCompiler::CompileArgumentList(std::vector<std::unique_ptr<Operand>>& owned,
                                     OperandList& arguments, ODParenthesis* pGroup) {
    const size_t nBefore = arguments.size();
    const bool bDone = CompileArguments(arguments, pGroup);
    for (size_t i = nBefore; i < arguments.size(); ++i) {
        owned.emplace_back(arguments[i]);
    }
    return bDone;
}

namespace {

enum class Match { no, yes, unknown };

bool IsNumberClass(ODContext* pContext, ODClass* pClass) {
    bool bPointer = false;
    const int32_t nKind = ODCompiler::KindOfClass(pContext, pClass, &bPointer);
    return !bPointer && nKind >= ODCompiler::kindInt8 && nKind <= ODCompiler::kindFloat64 &&
           pClass != pContext->GetBuiltinClass(13);
}

// Whether the interpreter's check of the arguments' values against the
// prototype gives the same answer for every value the operands can hold:
// no and yes are certain, unknown is left to the values.
Match MatchArguments(ODContext* pContext, ODFunctionPrototype* pPrototype,
                     const ODCompiler::OperandList& arguments) {
    const uint32_t n = pPrototype->GetArgumentCount();
    const auto nGiven = uint32_t(arguments.size());
    if (nGiven > n && !pPrototype->IsVariadic()) {
        return Match::no;
    }
    for (uint32_t i = nGiven; i < n; ++i) {
        if (pPrototype->GetDefault(i) == nullptr) {
            return Match::no;
        }
    }
    ODClass* pVar = pContext->GetBuiltinClass(ODContext::classVar);
    for (uint32_t i = 0; i < nGiven && i < n; ++i) {
        ODClass* pParameter = pPrototype->m_argClasses.GetAt(i);
        if (pParameter == nullptr || pParameter == pVar) {
            continue;
        }
        const ODCompiler::Operand& a = *arguments[i];
        ODClass* pArgument = a.m_pClass;
        if (pArgument == nullptr || pArgument == pVar) {
            return Match::unknown;
        }
        if (pArgument->IsDerivedFrom(pParameter)) {
            continue;
        }
        const bool bNumber =
            !a.IsPointer() && (IsNumberClass(pContext, pArgument) ||
                               pArgument == pContext->GetBuiltinClass(ODContext::classNumber) ||
                               pArgument == pContext->GetBuiltinClass(ODContext::classInteger));
        if (bNumber && IsNumberClass(pContext, pParameter)) {
            // An integer class takes an integral value only: a real operand
            // holds a real-state Number, which the interpreter refuses, and
            // an object (a boxed real local, an integral constant of a real
            // class) may hold either; the values decide, as the interpreter
            // decides. A real class takes every number.
            if (ODCompiler::KindOfClass(pContext, pParameter, nullptr) <= ODCompiler::kindInt64 &&
                !a.IsInteger()) {
                return Match::unknown;
            }
            continue;
        }
        return Match::unknown;
    }
    return Match::yes;
}

}  // namespace

bool ODCompiler::MatchPrototype(ODFunctionPrototype* pPrototype, const OperandList& arguments) {
    return pPrototype != nullptr && MatchArguments(m_pContext, pPrototype, arguments) == Match::yes;
}

ODFunctionPrototype* ODCompiler::FindPrototype(ODFunctionObject* pFunction,
                                               const OperandList& arguments, int32_t* pIndex) {
    if (pIndex != nullptr) {
        *pIndex = -1;
    }
    if (pFunction == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
        const Match match = MatchArguments(m_pContext, pPrototype, arguments);
        if (match == Match::unknown) {
            // The interpreter decides by the values: so must the code
            // (kIndexByValues tells the caller).
            if (pIndex != nullptr) {
                *pIndex = kIndexByValues;
            }
            return nullptr;
        }
        if (match == Match::yes) {
            if (pIndex != nullptr) {
                *pIndex = int32_t(i);
            }
            return pPrototype;
        }
    }
    return nullptr;
}

void ODCompiler::PushArguments(const OperandList& arguments) {
    const auto n = uint32_t(arguments.size());
    bool bConsecutive = n > 0;
    for (uint32_t i = 0; i < n && bConsecutive; ++i) {
        bConsecutive =
            arguments[i]->m_bInRegister != 0 &&
            arguments[i]->m_nValueRegister == arguments[0]->m_nValueRegister + int32_t(i);
    }
    if (bConsecutive) {
        m_pMaker->EmitPushRange(uint32_t(arguments[0]->m_nValueRegister), n);
    } else {
        for (uint32_t i = n; i-- > 0;) {
            m_pMaker->EmitPush(uint32_t(arguments[i]->m_nValueRegister));
        }
    }
    m_pMaker->EmitLoadInteger(regResult, int64_t(n));
    m_pMaker->EmitPush(regResult);
}

bool ODCompiler::ArgumentsToObjects(OperandList& arguments, ODFunctionPrototype* pTyped) {
    const uint32_t nTyped = pTyped != nullptr ? pTyped->GetArgumentCount() : 0;
    for (uint32_t i = 0; i < arguments.size(); ++i) {
        ODClass* pParameter = i < nTyped ? pTyped->m_argClasses.GetAt(i) : nullptr;
        const bool bConverted = pParameter != nullptr && IsNumberClass(m_pContext, pParameter);
        if (!ToObject(*arguments[i], !bConverted)) {
            return false;
        }
    }
    return true;
}

void ODCompiler::ReleaseArguments(OperandList& arguments) {
    for (Operand* pOperand : arguments) {
        ReleaseOperand(*pOperand);
    }
}

// The counted object in r0 after a call, taken into a new temporary as the
// result once the arguments, this and the function are released.
bool ODCompiler::TakeCallResult(Operand& result, ODClass* pClass, OperandList& arguments,
                                Operand* pThis, Operand* pFunction, bool bWithoutPosition,
                                bool bAssignable) {
    m_pMaker->EmitPush(regResult);
    ReleaseArguments(arguments);
    if (pThis != nullptr) {
        ReleaseOperand(*pThis);
    }
    if (pFunction != nullptr) {
        ReleaseOperand(*pFunction);
    }
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitPop(uint32_t(t));
    result.ClearConstant();
    result.m_bVariable = 0;
    result.m_pVariable = nullptr;
    result.SetType(m_pContext, pClass);
    result.SetObjectRegister(t);
    result.m_bPinned = 0;
    result.m_bAssignable = bAssignable ? 1 : 0;
    result.m_bVirtual = 0;
    result.m_nDisplacement = 0;
    result.m_nModifiers = 0;
    EmitExceptionCheck(bWithoutPosition);
    return true;
}

// Whether a call of the prototype found at compile time can be a VM call
// that stays in the VM: compiled code (or the function being compiled
// itself), no native, not synchronized, no more arguments than declared,
// and every missing one with a default that is its own value.
bool ODCompiler::CanCallVMCode(ODFunctionPrototype* pPrototype, size_t nGiven) const {
    if (pPrototype == nullptr || pPrototype->m_pfnNative != nullptr ||
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        pPrototype->IsVariadic()) {
        return false;
    }
    if (pPrototype != m_pPrototype && pPrototype->m_vmCode == ODFunctionPrototype::kNoVMCode) {
        return false;
    }
    const uint32_t nDeclared = pPrototype->GetArgumentCount();
    if (nGiven > nDeclared || nDeclared > 0xFFFF) {
        return false;
    }
    for (uint32_t i = uint32_t(nGiven); i < nDeclared; ++i) {
        ODObject* pDefault = pPrototype->GetDefault(i);
        if (pDefault == nullptr || pDefault->Dereference() != pDefault) {
            return false;
        }
    }
    return true;
}

// EmitVMCall's code address: the prototype's, as an immediate.
constexpr int32_t kCodeOfPrototype = -2;
// EmitVMCall's code address: the raw entry of the function being compiled
// (its offset written by the driver).
constexpr int32_t kRawSelfEntry = -3;
// EmitVMCall's code address: the raw entry of the copy of the prototype's
// code in this module (its offset written by the driver, see
// SetNearCopiesAllowed).
constexpr int32_t kNearCopyEntry = -4;
// EmitVMCall's code address: the raw entry of the function being compiled
// that takes its trusted leading parameters without their casts (see
// SetRawTrustedParameter).
constexpr int32_t kRawTrustedEntry = -5;

bool ODCompiler::IsRawElementIndex(const Operand& index) const {
    // (A char index stays an object, a character; a place in memory a
    // reference to it.)
    const bool bMemory =
        index.m_bVariable != 0 && index.m_bAssignable == 0 && index.m_bInRegister != 0;
    return !bMemory && index.IsInteger() && !index.IsPointer() && !IsBooleanClass(index.m_pClass) &&
           index.m_nKind != kindUint16;
}

bool ODCompiler::CanCallRawSelfEntry(ODFunctionPrototype* pPrototype,
                                     const OperandList& arguments) const {
    if (m_bRawSelfEntry == 0 || pPrototype != m_pPrototype || pPrototype == nullptr ||
        arguments.size() != pPrototype->GetArgumentCount()) {
        return false;
    }
    for (uint32_t i = m_nRawLead; i < arguments.size(); ++i) {
        const Operand* a = arguments[i];
        // An integer value (a boolean, a real, a pointer's element and any
        // object keep the boxed path, whose conversions differ).
        const bool bMemory = a->m_bVariable != 0 && a->m_bAssignable == 0 && a->m_bInRegister != 0;
        if (!a->IsInteger() || bMemory || IsBooleanClass(a->m_pClass)) {
            return false;
        }
    }
    return true;
}

// D4 with the 4-byte code offset: a call inside this module.
void ODCompiler::EmitBareCall(uint32_t nOffset) {
    m_nExceptionInRegister = ~uint32_t(0);
    ForgetNoException();
    const uint8_t bytes[5] = {0xD4, uint8_t(nOffset), uint8_t(nOffset >> 8), uint8_t(nOffset >> 16),
                              uint8_t(nOffset >> 24)};
    auto& code = m_pMaker->GetCodeFile();
    const uint64_t nPosition = code.GetPosition();
    if (nPosition + 5 > code.GetLength()) {
        code.SetLength(uint32_t(nPosition + 5));
    }
    if (code.GetLength() < nPosition + 5 || code.Write(bytes, 5) != 5) {
        Refuse();
    }
}

// The call of compiled code on the VM's own stack, after Settle and
// SaveTemporaries, with nAbove bytes pushed since: the argument slots as
// the compiled prologue reads them (argument i at r9 + 24 + 8 i once the
// callee has saved r9 and r10), below them one unwind record for each
// default made for a missing argument (a Duplicate of the default, as the
// invocation makes it, released after the call), and above those one
// record for each counted reference the caller's operands hold,
// so that an error text ending the run anywhere in the callee releases
// them with the frames' own records (the chain goes on in the callee,
// whose prologue keeps r14). The code address is the 64-bit slot nCodeSlot
// above the sequence (from the top of the nAbove bytes), the prototype's
// own (at nEntryOffset from it) for kCodeOfPrototype, or the function being compiled for -1;
// this is the slot nThisSlot
// likewise, or null when negative. r0 holds the counted result after it.
// The nDropAfter bytes above the sequence (the caller's own words, which
// nothing reads after the call) go with the call's own drop.
void ODCompiler::EmitVMCall(ODFunctionPrototype* pPrototype, const OperandList& arguments,
                            int32_t nAbove, int32_t nCodeSlot, int32_t nThisSlot,
                            uint32_t nEntryOffset, int32_t nDropAfter) {
    const auto nGiven = uint32_t(arguments.size());
    const uint32_t nDeclared = std::max(nGiven, pPrototype->GetArgumentCount());
    const uint32_t nMade = nDeclared - nGiven;
    // A stack that runs out from here to the callee's frame raises the
    // error of a call nested too deep at the call's position, as the
    // interpreter does (a position held in a register is the statement's).
    CODE_CALL_SITE site;
    site.m_nStart = uint32_t(m_pMaker->GetCodeFile().GetPosition());
    site.m_pGroup = m_bPositionInRegister == 0 ? m_pGroup : nullptr;
    site.m_iSource = m_iCurrentPosition;
    std::vector<const Operand*> counted;
    for (const Operand* p = m_pLiveOperands; p != nullptr; p = p->m_pNext) {
        if (p->m_bInRegister != 0 && p->m_nReferenceRegister >= 0) {
            counted.push_back(p);
        }
    }
    const auto nRecords = uint32_t(nMade + counted.size());
    const int32_t nArgs = int32_t(8 * nDeclared);
    // The callee uses r1-r7 as it likes (and r1 carries the code address):
    // loop residents go to their slots now and come back after the call.
    ResidentsAway away(*this);
    const int32_t nReserved = nArgs + int32_t(24 * nRecords);
    // Sequence offsets from the stack pointer once the room is reserved:
    // arguments at 0, made records from nArgs, operand records after them.
    const int32_t nSaved = nReserved + nAbove;
    if (nRecords == 0) {
        // The arguments alone: pushed from the last, the first lands at the
        // stack pointer.
        for (uint32_t i = nGiven; i-- > 0;) {
            m_pMaker->EmitPush(uint32_t(arguments[i]->m_nValueRegister));
        }
    } else {
        m_pMaker->EmitAdjustStack(-nReserved);
        for (uint32_t i = 0; i < nGiven; ++i) {
            m_pMaker->EmitStore(uint32_t(arguments[i]->m_nValueRegister), 0, regStack,
                                int32_t(8 * i));
        }
    }
    // The records, linked from the highest: each one's next is r14.
    for (size_t q = counted.size(); q-- > 0;) {
        const Operand* p = counted[q];
        const int32_t f = nArgs + int32_t(24 * (nMade + q));
        const int32_t k = p->m_nReferenceRegister;
        if (k >= int32_t(regTemporaryFirst)) {
            m_pMaker->EmitLoad(regResult, 0, regStack,
                               nSaved + (k - int32_t(regTemporaryFirst)) * 8);
        } else {
            m_pMaker->EmitMove(regResult, uint32_t(k));
        }
        m_pMaker->EmitStore(regResult, 0, regStack, f + 16);
        m_pMaker->EmitStore(p->m_nReferenceKind == 1 ? regOne : regZero, 0, regStack, f + 8);
        m_pMaker->EmitStore(regUnwind, 0, regStack, f);
        m_pMaker->EmitAddImmediate(regUnwind, regStack, f);
    }
    for (uint32_t j = nMade; j-- > 0;) {
        const int32_t f = nArgs + int32_t(24 * j);
        m_pMaker->EmitStore(regZero, 0, regStack, f + 16);
        m_pMaker->EmitStore(regOne, 0, regStack, f + 8);
        m_pMaker->EmitStore(regUnwind, 0, regStack, f);
        m_pMaker->EmitAddImmediate(regUnwind, regStack, f);
    }
    if (nMade != 0) {
        // The defaults belong to the prototype.
        HeldPrototypeAddress(pPrototype);
    }
    for (uint32_t j = 0; j < nMade; ++j) {
        const int32_t f = nArgs + int32_t(24 * j);
        m_pMaker->EmitLoadImmediate(regResult, AddressOf(pPrototype->GetDefault(nGiven + j)));
        m_pMaker->EmitPush(regResult);
        EmitCallNative(u"__nod_clone_object", 1);
        m_pMaker->EmitStore(regResult, 0, regStack, f + 16);
        m_pMaker->EmitStore(regResult, 0, regStack, int32_t(8 * (nGiven + j)));
    }
    // this, then the call; the callee gives r9 and r10 back.
    if (nThisSlot >= 0) {
        m_pMaker->EmitLoad(regThis, 0, regStack, nReserved + nThisSlot);
    } else {
        m_pMaker->EmitMove(regThis, regZero);
    }
    if (nCodeSlot >= 0 || nCodeSlot == kCodeOfPrototype) {
        if (nCodeSlot >= 0) {
            m_pMaker->EmitLoad(regCacheFirst, 0, regStack, nReserved + nCodeSlot);
        } else {
            m_pMaker->EmitLoadImmediate(regCacheFirst, pPrototype->m_vmCode + nEntryOffset);
        }
        m_pMaker->EmitOp1(0xD5, regCacheFirst);
    } else {
        if (nCodeSlot == kRawSelfEntry) {
            EmitBareCall(0);
            m_rawEntryCalls.push_back(m_pMaker->GetCodePosition());
        } else if (nCodeSlot == kRawTrustedEntry) {
            EmitBareCall(0);
            m_rawTrustedCalls.push_back(m_pMaker->GetCodePosition());
        } else if (nCodeSlot == kNearCopyEntry) {
            EmitBareCall(0);
            for (NearCopyRequest& request : m_nearCopies) {
                if (request.m_pPrototype == pPrototype) {
                    request.m_callEnds.push_back(m_pMaker->GetCodePosition());
                }
            }
        } else {
            EmitBareCall(m_nFunctionStart);
        }
    }
    if (site.m_pGroup != nullptr) {
        site.m_nReturn = uint32_t(m_pMaker->GetCodeFile().GetPosition());
        m_pMaker->AddCallSite(site);
    }
    // The callee leaves the exception register as its own code left it.
    m_nExceptionInRegister = ~uint32_t(0);
    ForgetNoException();
    if (nRecords == 0) {
        if (nArgs + nDropAfter != 0) {
            m_pMaker->EmitAdjustStack(nArgs + nDropAfter);
        }
        return;
    }
    if (nArgs != 0) {
        m_pMaker->EmitAdjustStack(nArgs);
    }
    // The records leave the chain (r14 = the highest one's next); the made
    // values go, with the result kept in the first record meanwhile.
    m_pMaker->EmitLoad(regUnwind, 0, regStack, int32_t(24 * (nRecords - 1)));
    if (nMade != 0) {
        m_pMaker->EmitStore(regResult, 0, regStack, 0);
        for (uint32_t j = 0; j < nMade; ++j) {
            m_pMaker->EmitLoad(regCacheFirst, 0, regStack, int32_t(24 * j + 16));
            m_pMaker->EmitPush(regCacheFirst);
            EmitCallNative(u"__nod_release_ref", 1);
        }
        m_pMaker->EmitLoad(regResult, 0, regStack, 0);
    }
    m_pMaker->EmitAdjustStack(int32_t(24 * nRecords) + nDropAfter);
}

bool ODCompiler::CompileProtoCall(Operand& thisOperand, Operand& function, bool bVirtual,
                                  OperandList& arguments, bool bCastThis, Operand& result) {
    auto* pFunction = vslDynamicCast<ODFunctionObject>(function.m_pConstant);
    int32_t iPrototype = -1;
    ODFunctionPrototype* pPrototype = FindPrototype(pFunction, arguments, &iPrototype);
    const char16_t* pwszName = pFunction != nullptr && pFunction->m_strName.GetText() != nullptr
                                   ? pFunction->m_strName.GetText()
                                   : u"";
    if (pPrototype == nullptr && iPrototype == kIndexByValues) {
        return CompileCallByValues(thisOperand, function, pFunction, bVirtual, arguments, bCastThis,
                                   result);
    }
    if (pPrototype == nullptr) {
        return RefuseWithNameError(pwszName, u" 関数の呼び出しで引数がプロトタイプに一致しません");
    }
    if ((thisOperand.m_nModifiers & ODObject::attrConst) != 0 &&
        (pPrototype->m_flags & ODFunctionPrototype::flagConst) == 0) {
        RaiseError(u"const ポインタから非 const な関数を呼び出しています");
        Refuse();
        return false;
    }
    ODClass* pDeclaring = pPrototype->m_pClass;
    if (bCastThis && pDeclaring != nullptr &&
        pDeclaring->IsKindOf(&ODStructuredPointerClass::m_RuntimeClass)) {
        // A method of a structure gets the pointer to its own record (a
        // base record inside the pointer's); a this of another kind, or one
        // whose layout holds no such record ("Structure" itself), is left
        // to the interpreter.
        auto* pFrom = thisOperand.IsPointer()
                          ? vslDynamicCast<ODStructuredPointerClass>(thisOperand.m_pClass)
                          : nullptr;
        if (pFrom == nullptr ||
            pFrom->OffsetOf(static_cast<ODStructuredPointerClass*>(pDeclaring)) < 0) {
            Refuse();
            return false;
        }
        if (!CompileCast(thisOperand, pDeclaring, false)) {
            return false;
        }
    }
    ODObject* pThisConstant = thisOperand.m_bInRegister == 0 && thisOperand.m_bVariable == 0
                                  ? thisOperand.m_pConstant
                                  : nullptr;
    if (IsClassObject(pThisConstant) && pPrototype->m_pfnNative != nullptr) {
        bool bApplied = false;
        if (!CompileMathCall(thisOperand, pPrototype, arguments, result, bApplied)) {
            return false;
        }
        if (bApplied) {
            ReleaseOperand(thisOperand);
            thisOperand.ClearConstant();
            return true;
        }
    }
    const auto n = uint32_t(arguments.size());
    const bool bDirect = CanCallVMCode(pPrototype, n);
    // A function called without an object: this is null in the callee.
    const bool bNullThis = pThisConstant != nullptr && pThisConstant->Dereference() == nullptr &&
                           (pThisConstant->m_attributes & ODObject::attrConst) == 0;
    if (bDirect && bNullThis && CanCallRawSelfEntry(pPrototype, arguments)) {
        // The function calls itself: the numbers go as they are to the
        // entry that stores them into its parameters (no Integer made,
        // converted and released per argument).
        // Leading object parameters take their arguments as objects, as
        // any call gives them. A call that passes each trusted parameter
        // its own value enters where those take it without their casts.
        bool bTrusted = false;
        for (uint32_t i = 0; i < m_rawTrusted.size() && i < m_nRawLead; ++i) {
            if (m_rawTrusted[i] != nullptr) {
                const Operand& a = *arguments[i];
                bTrusted = a.m_bVariable != 0 && a.m_bInRegister == 0 && a.m_pConstant == nullptr &&
                           a.m_pVariable == m_rawTrusted[i];
                if (!bTrusted) {
                    break;
                }
            }
        }
        for (uint32_t i = 0; i < arguments.size(); ++i) {
            Operand& a = *arguments[i];
            if (i < m_nRawLead) {
                const bool bConverted =
                    IsNumberClass(m_pContext, pPrototype->m_argClasses.GetAt(i));
                if (!ToObject(a, !bConverted)) {
                    return false;
                }
            } else if (!LoadOperand(a, true)) {
                return false;
            }
        }
        Settle();
        // The numbers' registers are not needed after the call (their
        // operands are released without code): unless another operand
        // holds one too, they are not saved around it.
        std::vector<int32_t> dead;
        for (uint32_t i = m_nRawLead; i < arguments.size(); ++i) {
            const int32_t r = arguments[i]->m_nValueRegister;
            bool bShared = arguments[i]->m_nReferenceRegister >= 0;
            for (const Operand* p = m_pLiveOperands; p != nullptr && !bShared; p = p->m_pNext) {
                const bool bArgument =
                    std::find(arguments.begin(), arguments.end(), p) != arguments.end();
                bShared = p->m_bInRegister != 0 && (p->m_nReferenceRegister == r ||
                                                    (!bArgument && p->m_nValueRegister == r));
            }
            for (uint32_t j = 0; j < arguments.size() && !bShared; ++j) {
                bShared = j != i && arguments[j]->m_nValueRegister == r;
            }
            if (!bShared) {
                dead.push_back(r);
            }
        }
        const SavedTemporaries saved = SaveTemporariesExcept(dead);
        EmitVMCall(pPrototype, arguments, 0, bTrusted ? kRawTrustedEntry : kRawSelfEntry, -1);
        const uint32_t nNatives = m_pMaker->GetNativeCallCount();
        RestoreTemporaries(saved);
        if (HasRawResult()) {
            return TakeRawCallResult(result, pPrototype, arguments, &thisOperand);
        }
        if (HasNullResults()) {
            return TakeNullCallResult(result, pPrototype, arguments, &thisOperand,
                                      m_pMaker->GetNativeCallCount() == nNatives);
        }
        return TakeCallResult(result, nullptr, arguments, &thisOperand, nullptr, true, false) &&
               CastReturnedValue(result, pPrototype->m_pReturnClass);
    }
    if (bVirtual && !bNullThis && pPrototype->m_pfnNative != nullptr) {
        bool bTaken = false;
        if (!CompileBoxingCall(thisOperand, pPrototype, iPrototype, InternName(pwszName), arguments,
                               result, bTaken)) {
            return false;
        }
        if (bTaken) {
            return true;
        }
    }
    if (bDirect && !bNullThis) {
        bool bRawResult = false;
        const uint32_t nEntry = RawMethodEntryOf(pPrototype, arguments, &bRawResult);
        if (nEntry != 0 && IsRawResultCallKept(thisOperand, pPrototype, iPrototype, pwszName,
                                               bVirtual, bRawResult)) {
            return CompileRawMethodCall(thisOperand, pPrototype, iPrototype, pwszName, bVirtual,
                                        arguments, nEntry, bRawResult, result);
        }
    }
    if (!ArgumentsToObjects(arguments, bDirect && bNullThis ? pPrototype : nullptr)) {
        return false;
    }
    if (bDirect && bNullThis) {
        // Compiled code calls compiled code on the VM's own stack: no
        // native, no nested run.
        Settle();
        const SavedTemporaries saved = SaveTemporaries();
        // The callee's code at its address: this function's code goes when
        // the callee's does.
        odNoteCodeCall(m_pPrototype, m_pContext->GetVirtualMachine(), pPrototype);
        EmitVMCall(pPrototype, arguments, 0, pPrototype == m_pPrototype ? -1 : kCodeOfPrototype,
                   -1);
        const uint32_t nNatives = m_pMaker->GetNativeCallCount();
        RestoreTemporaries(saved);
        if (pPrototype == m_pPrototype && HasNullResults()) {
            // (Made defaults are released after the call, which leaves the
            // register as those releases do.)
            const bool bKept = arguments.size() >= pPrototype->GetArgumentCount() &&
                               m_pMaker->GetNativeCallCount() == nNatives;
            return TakeNullCallResult(result, pPrototype, arguments, &thisOperand, bKept);
        }
        return TakeCallResult(result, nullptr, arguments, &thisOperand, nullptr, true, false) &&
               CastReturnedValue(result, pPrototype->m_pReturnClass);
    }
    if (!ToObject(thisOperand)) {
        return false;
    }
    Settle();
    // With an object, the runtime answers whether the target (the method
    // of its class for a virtual call) is compiled code to call directly.
    const bool bAsk = !bNullThis && (bVirtual || bDirect);
    if (!bAsk) {
        EmitCallPosition();
    }
    const SavedTemporaries saved = SaveTemporaries();
    uint32_t nToNative = 0;
    uint32_t nToJoin = 0;
    if (bAsk) {
        nToNative = EmitAskFunctionCode(thisOperand, n, pPrototype, iPrototype, pwszName, bVirtual);
        EmitVMCall(pPrototype, arguments, 40, 0, 32);
        m_pMaker->EmitAdjustStack(40);
        // Compiled code of the declared return class: its value is
        // converted by that class (TakeAskedCallResult).
        m_pMaker->EmitMove(kNumberNativeExceptionRegister, regOne);
        nToJoin = m_pMaker->EmitJump(0);
        m_pMaker->PatchJump(nToNative, m_pMaker->GetCodePosition());
        m_pMaker->EmitAdjustStack(40);
        // The position's scratch pair goes above the saved temporaries,
        // whose registers still hold the operands.
        const uint32_t nTemporaries = m_nTemporaries;
        m_nTemporaries = saved.m_nCount;
        EmitCallPosition();
        m_nTemporaries = nTemporaries;
    }
    PushArguments(arguments);
    m_pMaker->EmitPush(uint32_t(thisOperand.m_nValueRegister));
    // A virtual call with a null this has no class to ask: the interpreter
    // calls the method of the declared class, found now.
    EmitProtoCall(uint32_t(thisOperand.m_nValueRegister), pPrototype, iPrototype, pwszName, n,
                  bVirtual);
    if (bAsk) {
        // The runtime's call converted the value as the interpreter does.
        m_pMaker->EmitMove(kNumberNativeExceptionRegister, regZero);
        m_pMaker->PatchJump(nToJoin, m_pMaker->GetCodePosition());
    }
    RestoreTemporaries(saved);
    if (!bAsk) {
        // The context's call converted the value already.
        return TakeCallResult(result, pPrototype->m_pReturnClass, arguments, &thisOperand, nullptr,
                              true, false);
    }
    return TakeAskedCallResult(result, pPrototype->m_pReturnClass, arguments, thisOperand);
}

bool ODCompiler::TakeNullCallResult(Operand& result, ODFunctionPrototype* pPrototype,
                                    OperandList& arguments, Operand* pThis, bool bRegisterKept) {
    const uint32_t nNatives = m_pMaker->GetNativeCallCount();
    ReleaseArguments(arguments);
    if (pThis != nullptr) {
        ReleaseOperand(*pThis);
    }
    // 0 in the exception register: the callee returned with no exception
    // pending; anything else asks the runtime.
    uint32_t nSkip = 0;
    if (bRegisterKept && m_pMaker->GetNativeCallCount() == nNatives) {
        Settle();
        nSkip = m_pMaker->EmitJumpIfFalse(kNumberNativeExceptionRegister);
    }
    EmitExceptionCheck(true);
    if (nSkip != 0) {
        m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
        m_nExceptionInRegister = ~uint32_t(0);
        NoteNoException();
    }
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    // No value, as the declared class's cast gives it.
    m_pMaker->EmitMove(uint32_t(t), regZero);
    ODClass* pClass = pPrototype->m_pReturnClass;
    result.ClearConstant();
    result.m_bVariable = 0;
    result.m_pVariable = nullptr;
    result.SetType(m_pContext, pClass);
    result.SetObjectRegister(t);
    result.m_nReferenceRegister = -1;
    result.m_nKind = kindObject;
    result.m_bPointer = 0;
    result.m_pClass = pClass;
    result.m_bPinned = 0;
    result.m_bAssignable = 0;
    result.m_bVirtual = 0;
    result.m_nDisplacement = 0;
    result.m_nModifiers = 0;
    return true;
}

bool ODCompiler::TakeRawCallResult(Operand& result, ODFunctionPrototype* pPrototype,
                                   OperandList& arguments, Operand* pThis) {
    // Whether an argument or this holds a reference, whose release runs a
    // native: r0 and the exception register wait on the stack meanwhile.
    bool bHeld = pThis != nullptr && pThis->m_bInRegister != 0 && pThis->m_nReferenceRegister >= 0;
    for (const Operand* a : arguments) {
        bHeld = bHeld || (a->m_bInRegister != 0 && a->m_nReferenceRegister >= 0);
    }
    if (bHeld) {
        m_pMaker->EmitPush(regResult);
        m_pMaker->EmitPush(kNumberNativeExceptionRegister);
    }
    const uint32_t nBefore = m_pMaker->GetCodePosition();
    ReleaseArguments(arguments);
    if (pThis != nullptr) {
        ReleaseOperand(*pThis);
    }
    if (!bHeld && m_pMaker->GetCodePosition() != nBefore) {
        Refuse(u"a release after a raw call");
        return false;
    }
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    // The number goes past the boxed path, which follows.
    uint32_t nToJoin = 0;
    if (bHeld) {
        const int32_t m = AllocateTemporary();
        if (m < 0) {
            return false;
        }
        m_pMaker->EmitPop(uint32_t(m));
        m_pMaker->EmitPop(uint32_t(t));
        Settle();
        nToJoin = m_pMaker->EmitJumpIfFalse(uint32_t(m));
        FreeTemporary(m);
    } else {
        m_pMaker->EmitMove(uint32_t(t), regResult);
        Settle();
        nToJoin = m_pMaker->EmitJumpIfFalse(kNumberNativeExceptionRegister);
    }
    {
        // The boxed path: what any call of VM code does with its result,
        // then the number of the converted object, in the same register.
        Operand boxed(this);
        boxed.SetType(m_pContext, nullptr);
        boxed.SetObjectRegister(t);
        boxed.m_nReferenceRegister = t;
        boxed.m_nReferenceKind = 1;
        EmitExceptionCheck(true);
        if (!CastReturnedValue(boxed, ReturnClassOf(pPrototype)) || !RealizeOperand(boxed, false)) {
            return false;
        }
        if (boxed.m_bInRegister == 0 || boxed.m_nValueRegister != t || !boxed.IsInteger()) {
            Refuse();
            return false;
        }
        boxed.m_nValueRegister = -1;
        boxed.m_bInRegister = 0;
        Settle();
    }
    m_pMaker->PatchJump(nToJoin, m_pMaker->GetCodePosition());
    // Both paths end with no exception pending: the callee said so, or the
    // boxed path tested it.
    m_nExceptionInRegister = ~uint32_t(0);
    NoteNoException();
    result.ClearConstant();
    result.m_bVariable = 0;
    result.m_pVariable = nullptr;
    result.SetType(m_pContext, ReturnClassOf(pPrototype));
    result.SetValueRegister(t);
    result.m_bPinned = 0;
    result.m_bAssignable = 0;
    result.m_bVirtual = 0;
    result.m_nDisplacement = 0;
    result.m_nModifiers = 0;
    return true;
}

// The value a call of VM code gave, converted by the declared return class
// (the callee's return leaves that to the call), an error reported here.
bool ODCompiler::CastReturnedValue(Operand& result, ODClass* pReturnClass) {
    if (pReturnClass == nullptr) {
        return true;
    }
    return EmitObjectCast(result, pReturnClass, false);
}

bool ODCompiler::TakeAskedCallResult(Operand& result, ODClass* pReturnClass, OperandList& arguments,
                                     Operand& thisOperand) {
    if (pReturnClass == nullptr) {
        return TakeCallResult(result, nullptr, arguments, &thisOperand, nullptr, true, false);
    }
    // The way the call went waits on the stack with the value while the
    // arguments and this are released.
    m_nExceptionInRegister = ~uint32_t(0);
    m_pMaker->EmitPush(kNumberNativeExceptionRegister);
    m_pMaker->EmitPush(regResult);
    ReleaseArguments(arguments);
    ReleaseOperand(thisOperand);
    const int32_t t = AllocateTemporary();
    const int32_t m = t >= 0 ? AllocateTemporary() : -1;
    if (m < 0) {
        return false;
    }
    m_pMaker->EmitPop(uint32_t(t));
    m_pMaker->EmitPop(uint32_t(m));
    result.ClearConstant();
    result.m_bVariable = 0;
    result.m_pVariable = nullptr;
    result.SetType(m_pContext, nullptr);
    result.SetObjectRegister(t);
    result.m_bPinned = 0;
    result.m_bAssignable = 0;
    result.m_bVirtual = 0;
    result.m_nDisplacement = 0;
    result.m_nModifiers = 0;
    EmitExceptionCheck(true);
    Settle();
    const uint32_t nToConverted = m_pMaker->EmitJumpIfFalse(uint32_t(m));
    FreeTemporary(m);
    if (!CastReturnedValue(result, pReturnClass)) {
        return false;
    }
    Settle();
    m_pMaker->PatchJump(nToConverted, m_pMaker->GetCodePosition());
    // Both ways end with no exception pending.
    m_nExceptionInRegister = ~uint32_t(0);
    NoteNoException();
    return true;
}

// The null test of this (in rThis) and, for an object, the call of the
// method named pwszName on this's class through the virtual-call native,
// overload iPrototype (-1: the native chooses by the arguments' values).
// A null this jumps to the code that follows, the caller's other branch;
// nToEnd is the jump past that branch, for the caller to patch.
void ODCompiler::EmitVirtualCallByName(uint32_t rThis, int32_t iPrototype, const char16_t* pwszName,
                                       uint32_t nArguments, uint32_t& nToEnd) {
    m_pMaker->EmitMove(regResult, rThis);
    m_pMaker->EmitOp2(0xC1, regResult, regZero);
    const uint32_t nToNull = m_pMaker->EmitJumpIfTrue(regResult, 0);
    if (iPrototype < 0) {
        m_pMaker->EmitMove(regResult, regAllOnes);
    } else {
        m_pMaker->EmitLoadInteger(regResult, iPrototype);
    }
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitLoadImmediate(regResult, AddressOf(InternName(pwszName)));
    m_pMaker->EmitPush(regResult);
    EmitCallNative(u"__nod_call_function_virtual", 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * nArguments + 32));
    nToEnd = m_pMaker->EmitJump(0);
    m_pMaker->PatchJump(nToNull, m_pMaker->GetCodePosition());
}

// A call whose overload only the arguments' values decide, as the
// interpreter decides it: a method found by name on this's class when the
// code runs (the overload chosen there), else the function object itself.
bool ODCompiler::CompileCallByValues(Operand& thisOperand, Operand& function,
                                     ODFunctionObject* pFunction, bool bVirtual,
                                     OperandList& arguments, bool bCastThis, Operand& result) {
    if (pFunction == nullptr) {
        Refuse();
        return false;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        ODClass* pDeclaring = pFunction->GetPrototype(i)->m_pClass;
        if (bCastThis && pDeclaring != nullptr &&
            pDeclaring->IsKindOf(&ODStructuredPointerClass::m_RuntimeClass)) {
            // Methods of structures stay with the interpreter.
            Refuse();
            return false;
        }
    }
    if (!bVirtual) {
        return CompileObjectCall(thisOperand, function, arguments, result);
    }
    const char16_t* pwszName =
        pFunction->m_strName.GetText() != nullptr ? pFunction->m_strName.GetText() : u"";
    if (!ArgumentsToObjects(arguments) || !ToObject(thisOperand) || !ToObject(function)) {
        return false;
    }
    Settle();
    EmitCallPosition();
    const SavedTemporaries saved = SaveTemporaries();
    PushArguments(arguments);
    m_pMaker->EmitPush(uint32_t(thisOperand.m_nValueRegister));
    const auto n = uint32_t(arguments.size());
    // A null this has no class to ask: the declared class's function.
    uint32_t nToEnd = 0;
    EmitVirtualCallByName(uint32_t(thisOperand.m_nValueRegister), -1, pwszName, n, nToEnd);
    m_pMaker->EmitPush(uint32_t(function.m_nValueRegister));
    EmitCallNative(u"__nod_call_function_obj", 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * n + 24));
    m_pMaker->PatchJump(nToEnd, m_pMaker->GetCodePosition());
    RestoreTemporaries(saved);
    return TakeCallResult(result, nullptr, arguments, &thisOperand, &function, true, false);
}

bool ODCompiler::CompileObjectCall(Operand& thisOperand, Operand& function, OperandList& arguments,
                                   Operand& result) {
    if (!ToObject(function) || !ToObject(thisOperand) || !ArgumentsToObjects(arguments)) {
        return false;
    }
    Settle();
    EmitCallPosition();
    const SavedTemporaries saved = SaveTemporaries();
    PushArguments(arguments);
    m_pMaker->EmitPush(uint32_t(thisOperand.m_nValueRegister));
    m_pMaker->EmitPush(uint32_t(function.m_nValueRegister));
    EmitCallNative(u"__nod_call_function_obj", 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * arguments.size() + 24));
    RestoreTemporaries(saved);
    // The position was set before the call: an error raised in the called
    // code keeps its own.
    return TakeCallResult(result, nullptr, arguments, &thisOperand, &function, true, false);
}

// ------------------------------------------------------------ Math

namespace {

// The Math functions compiled inline, by name: the E1 sub-operation (or one
// of the forms below) and whether the function takes two arguments.
struct MathForm {
    const char16_t* pwszName;
    int32_t nCode;
    bool bBinary;
};
constexpr int32_t kFormRint = -1;
constexpr int32_t kFormRound = -2;
constexpr int32_t kFormMax = -3;
constexpr int32_t kFormMin = -4;
constexpr int32_t kFormAtan = -5;
constexpr int32_t kFormFloor = -6;
constexpr int32_t kFormLog10 = -7;
// floor is not the VM's ffloor (a 64-bit integer): see EmitRealFloor. log10
// has no VM instruction (the logarithm times 1/ln 10 is not always the
// library's log10): one runtime call of the double, no Number made.
constexpr MathForm kMathForms[] = {
    {u"floor", kFormFloor, false}, {u"log10", kFormLog10, false}, {u"abs", 0x00, false},
    {u"log", 0x01, false},         {u"pow", 0x02, true},          {u"sqrt", 0x03, false},
    {u"sin", 0x04, false},         {u"cos", 0x05, false},         {u"tan", 0x06, false},
    {u"asin", 0x07, false},        {u"acos", 0x08, false},        {u"atan", kFormAtan, false},
    {u"atan2", 0x09, true},        {u"rint", kFormRint, false},   {u"round", kFormRound, false},
    {u"max", kFormMax, true},      {u"min", kFormMin, true},
};

const MathForm* FindMathForm(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    for (const MathForm& form : kMathForms) {
        if (std::u16string_view(form.pwszName) == pwszName) {
            return &form;
        }
    }
    return nullptr;
}

}  // namespace

bool ODCompiler::EmitRealFloor(uint32_t r) {
    // The library's floor of any double, without leaving the code: below
    // 2^52 the value rounded to the nearest integer, less one where that
    // went up, with the argument's sign (so -0 stays -0 and -0.25 gives -1);
    // from 2^52 on, infinities and NaN are their own floor.
    const int32_t t = AllocateTemporary();
    const int32_t u = AllocateTemporary();
    if (t < 0 || u < 0) {
        FreeTemporary(u);
        FreeTemporary(t);
        return false;
    }
    const auto rt = uint32_t(t);
    const auto ru = uint32_t(u);
    m_pMaker->EmitOp2(kOpConvertToInteger, rt, r);
    m_pMaker->EmitOp2(kOpConvertToReal, rt, rt);
    m_pMaker->EmitMove(ru, rt);
    m_pMaker->EmitOp2(0xCC, ru, r);  // all ones where the rounding went up
    m_pMaker->EmitOp2(kOpAnd, ru, regRealOne);
    m_pMaker->EmitOp2(0xB1, rt, ru);
    m_pMaker->EmitLoadImmediate(ru, uint64_t(1) << 63);
    m_pMaker->EmitOp2(kOpAnd, ru, r);
    m_pMaker->EmitOp2(0xA6, rt, ru);
    m_pMaker->EmitMathOp(0x00, ru, r);
    const int32_t v = AllocateTemporary();
    if (v < 0) {
        FreeTemporary(u);
        FreeTemporary(t);
        return false;
    }
    m_pMaker->EmitLoadReal(uint32_t(v), 4503599627370496.0);  // 2^52
    m_pMaker->EmitOp2(0xCA, ru, uint32_t(v));                 // |x| < 2^52, not NaN
    m_pMaker->EmitOp3(kOpMaskMove, r, rt, ru);
    FreeTemporary(v);
    FreeTemporary(u);
    FreeTemporary(t);
    return true;
}

bool ODCompiler::CompileMathCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                                 OperandList& arguments, Operand& result, bool& bApplied) {
    bApplied = false;
    ODContext* pContext = m_pContext;
    if (!IsClassObject(thisOperand.m_pConstant) ||
        !thisOperand.m_pConstant->IsKindOf(&ODMathClass::m_RuntimeClass) || pPrototype == nullptr ||
        pPrototype->m_pfnNative == nullptr || pPrototype->m_pFunction == nullptr ||
        arguments.empty()) {
        return true;
    }
    const char16_t* pwszName = pPrototype->m_pFunction->m_strName.GetText();
    // Constants: the class's own native gives the value now.
    bool bConstants = true;
    for (Operand* p : arguments) {
        double r = 0.0;
        if (p->m_bInRegister != 0 || p->m_bVariable != 0 || p->m_pConstant == nullptr ||
            (p->m_pConstant->m_idType != ODObject::typeNumber &&
             p->m_pConstant->m_idType != ODObject::typeInteger) ||
            !p->m_pConstant->GetDouble(r)) {
            bConstants = false;
            break;
        }
    }
    if (bConstants) {
        std::vector<ODObject*> values;
        for (Operand* p : arguments) {
            values.push_back(p->m_pConstant);
        }
        ODObject* pValue =
            pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, thisOperand.m_pConstant,
                                    values.data(), int32_t(values.size()));
        if (pValue == nullptr || HasError()) {
            pContext->ReleaseObject(pValue);
            Refuse();
            return false;
        }
        ReleaseArguments(arguments);
        result.ClearConstant();
        result.m_bVariable = 0;
        result.m_pVariable = nullptr;
        result.SetConstant(pContext, pValue, pValue->GetClass());
        bApplied = true;
        return true;
    }
    const MathForm* pForm = FindMathForm(pwszName);
    if (pForm == nullptr || arguments.size() < (pForm->bBinary ? 2u : 1u)) {
        return true;
    }
    ODClass* pNumber = pContext->GetBuiltinClass(ODContext::classNumber);
    const size_t nUsed = pForm->bBinary ? 2 : 1;
    for (size_t i = 0; i < nUsed; ++i) {
        Operand& a = *arguments[i];
        // The functions take the argument's real: its state does not
        // matter, and the result is a real-state Number.
        if (!LoadOperand(a, true) || !RealizeOperand(a, true)) {
            return false;
        }
        if (a.IsInteger()) {
            // The function takes the integer's real (its state does not
            // matter here).
            if (!LoadOperand(a, true)) {
                return false;
            }
            m_pMaker->EmitOp2(ODCompilerCode::kOpConvertToReal, uint32_t(a.m_nValueRegister),
                              uint32_t(a.m_nValueRegister));
            a.SetClass(pContext, pNumber);
        } else if (!CompileCast(a, pNumber, false) || !LoadOperand(a, true)) {
            return false;
        }
        if (!a.IsReal() || a.m_nKind != kindFloat64 || a.m_bInRegister == 0) {
            Refuse();
            return false;
        }
    }
    const auto r = uint32_t(arguments[0]->m_nValueRegister);
    const uint32_t s = pForm->bBinary ? uint32_t(arguments[1]->m_nValueRegister) : r;
    switch (pForm->nCode) {
        case kFormAtan:
            m_pMaker->EmitMathOp(0x09, r, regRealOne);
            break;
        case kFormRint:
            m_pMaker->EmitOp2(0x92, r, r);
            m_pMaker->EmitOp2(0x93, r, r);
            break;
        case kFormRound:
            m_pMaker->EmitOp2(0x92, r, r);
            break;
        case kFormFloor:
            if (!EmitRealFloor(r)) {
                return false;
            }
            break;
        case kFormLog10:
            EmitCallNative1(u"__nod_math_log10", r);
            m_pMaker->EmitMove(r, regResult);
            break;
        case kFormMax:
        case kFormMin:
            // r = r > s ? r : s for max, r < s ? r : s for min: the
            // library's choice for equal values, signed zeros and NaN.
            m_pMaker->EmitMove(regResult, r);
            m_pMaker->EmitOp2(pForm->nCode == kFormMax ? 0xCC : 0xCA, regResult, s);
            m_pMaker->EmitOp3(0x97, s, r, regResult);
            m_pMaker->EmitMove(r, s);
            break;
        default:
            m_pMaker->EmitMathOp(uint32_t(pForm->nCode), r, s);
            break;
    }
    // The first argument's register becomes the result.
    MoveOperand(result, *arguments[0]);
    result.m_bVariable = 0;
    result.m_pVariable = nullptr;
    result.m_bAssignable = 0;
    result.m_nReferenceRegister = -1;
    result.m_nDisplacement = 0;
    result.SetClass(pContext, pForm->nCode == kFormRound
                                  ? pContext->GetBuiltinClass(ODContext::classInteger)
                                  : pNumber);
    for (size_t i = 1; i < arguments.size(); ++i) {
        ReleaseOperand(*arguments[i]);
    }
    bApplied = true;
    return true;
}

// ------------------------------------------------------------ new

bool ODCompiler::CompileNew(Operand& operand, ODCodeStream& stream) {
    ODContext* pContext = m_pContext;
    // The type's name is the last token the interpreter has met when no
    // argument follows: the position its reading leaves is the one the
    // errors after it report (a cast of the new object, the constructor's
    // refusal). A keyword type leaves the position as it is.
    const int32_t iSavedPosition = pContext->m_currentPosition;
    pContext->m_currentPosition = -1;
    ODObject* pType = pContext->ParseTypeName(stream);
    const int32_t iTypePosition = pContext->m_currentPosition;
    pContext->m_currentPosition = iSavedPosition;
    if (pType != nullptr && iTypePosition >= 0) {
        SetCurrentPosition(iTypePosition);
    }
    if (pType == nullptr) {
        if (!HasError()) {
            RaiseError(u"new 演算子の型指定が不正です");
        }
        Refuse();
        return false;
    }
    if (!IsClassObject(pType)) {
        pContext->ReleaseObject(pType);
        Refuse();
        return false;
    }
    auto* pClass = static_cast<ODClass*>(pType);
    // The machine's class table holds the class while the code lives.
    pContext->ReleaseObject(pType);
    ODParenthesis* pFirst = nullptr;
    int32_t nDimensions = 0;
    while (ODCode* pCode = stream.PeekToken(0)) {
        if (!pCode->IsParenthesis(ODParenthesis::bracketSquare)) {
            break;
        }
        stream.NextToken(0);
        if (nDimensions == 0) {
            pFirst = static_cast<ODParenthesis*>(pCode);
        }
        ++nDimensions;
    }
    ODParenthesis* pArgumentGroup = nullptr;
    if (ODCode* pCode = stream.PeekToken(0)) {
        if (pCode->IsParenthesis(ODParenthesis::bracketParenthesis)) {
            stream.NextToken(0);
            pArgumentGroup = static_cast<ODParenthesis*>(pCode);
        }
    }

    if (nDimensions > 0) {
        if (pArgumentGroup != nullptr) {
            // The interpreter evaluates those arguments too, before the
            // length.
            Refuse();
            return false;
        }
        ODClass* pElement = pClass;
        if (nDimensions > 1) {
            ODVirtualMachine* pVM = pContext->GetVirtualMachine();
            pElement = pVM != nullptr ? pVM->GetArrayClass(pClass, nDimensions - 1)
                                      : pContext->GetBuiltinClass(ODContext::classArray);
        }
        Operand length(this);
        ODCodeStream inner(pFirst);
        if (inner.PeekToken(0) == nullptr) {
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitAddImmediate(uint32_t(t), regZero, 0x7FFFFFFF);
            length.SetClass(pContext, pContext->GetBuiltinClass(ODContext::classInteger));
            length.SetValueRegister(t);
        } else {
            if (!CompileExpression(length, inner, 0) || IsRefused()) {
                ReleaseOperand(length);
                return false;
            }
            if (inner.PeekToken(0) != nullptr || !LoadOperand(length, true) ||
                !RealizeOperand(length) || !length.IsInteger()) {
                ReleaseOperand(length);
                Refuse();
                return false;
            }
        }
        Settle();
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitPush(uint32_t(length.m_nValueRegister));
        m_pMaker->EmitLoadImmediate(regResult, AddressOf(pElement));
        m_pMaker->EmitPush(regResult);
        EmitCallNative(u"__nod_new_Array", 2);
        RestoreTemporaries(saved);
        OperandList none;
        return TakeCallResult(operand, pContext->GetArrayClass(pElement), none, &length, nullptr,
                              false, false);
    }

    if (pClass->IsKindOf(&ODTypedArrayPointerClass::m_RuntimeClass)) {
        return CompileNewPointer(operand, static_cast<ODTypedArrayPointerClass*>(pClass),
                                 pArgumentGroup);
    }
    std::vector<std::unique_ptr<Operand>> owned;
    OperandList arguments;
    if (!CompileArgumentList(owned, arguments, pArgumentGroup) ||
        !ShareArguments(pClass->m_pConstructor, arguments) || !ArgumentsToObjects(arguments)) {
        ReleaseArguments(arguments);
        return false;
    }
    EmitNewByClass(u"__nod_new_Object", pClass, arguments);
    // The constructor's own errors keep their position.
    return TakeCallResult(operand, pClass, arguments, nullptr, nullptr, true, false);
}

// The call of a constructing native (pwszNative) with the arguments and the
// class: the temporaries kept around it, r0 the native's result.
void ODCompiler::EmitNewByClass(const char16_t* pwszNative, ODClass* pClass,
                                OperandList& arguments) {
    Settle();
    EmitCallPosition();
    const SavedTemporaries saved = SaveTemporaries();
    PushArguments(arguments);
    m_pMaker->EmitLoadImmediate(regResult, AddressOf(pClass));
    m_pMaker->EmitPush(regResult);
    EmitCallNative(pwszNative, 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * arguments.size() + 16));
    RestoreTemporaries(saved);
}

// The operand of a new typed pointer: its value and reference registers,
// not assignable, after the exception check of the call that made it.
bool ODCompiler::TakeNewPointer(Operand& operand, ODClass* pClass, int32_t v, int32_t r) {
    operand.ClearConstant();
    operand.m_bVariable = 0;
    operand.m_pVariable = nullptr;
    operand.SetType(m_pContext, pClass);
    operand.SetPointerRegisters(v, r);
    operand.m_bPinned = 0;
    operand.m_bAssignable = 0;
    operand.m_bVirtual = 0;
    operand.m_nDisplacement = 0;
    operand.m_nModifiers = 0;
    EmitExceptionCheck();
    return true;
}

// new of a typed pointer class. The count form (a typed pointer of numbers
// with an integer count; a structure without initial values with an
// integer count, or none for one record) is a zeroed buffer of count times
// the element size: a count outside 0 ... 0x7FFFFFFF becomes -1, which the
// runtime refuses as the constructor does (a product that wraps must not
// pass for a small size). Every other constructor (a byte pointer, a
// buffer with offset and length, a structure whose records start with
// initial values) is run by the class through "__nod_new_Pointer", and the
// window it makes is the pointer's.
bool ODCompiler::CompileNewPointer(Operand& operand, ODTypedArrayPointerClass* pClass,
                                   ODParenthesis* pArgumentGroup) {
    ODContext* pContext = m_pContext;
    auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pClass);
    const bool bCountForm = pStructure != nullptr
                                ? pStructure->GetImage().empty() && pStructure->GetSize() >= 1
                                : KindOfClass(pContext, pClass, nullptr) != kindObject;
    std::vector<std::unique_ptr<Operand>> owned;
    OperandList arguments;
    if (!CompileArgumentList(owned, arguments, pArgumentGroup)) {
        ReleaseArguments(arguments);
        return false;
    }
    bool bCount = false;
    if (arguments.size() == 1) {
        Operand& argument = *arguments[0];
        if (!RealizeOperand(argument)) {
            ReleaseArguments(arguments);
            return false;
        }
        bCount = bCountForm && argument.IsInteger() && !IsBooleanClass(argument.m_pClass);
        if (argument.IsPointer() && SelectsBytePointerConstructor(pContext, pClass, argument)) {
            // The byte pointer's window read with this class's elements,
            // which must start at an address of their alignment. A
            // structure takes any window, as its constructor does.
            if (!LoadOperand(argument, true)) {
                ReleaseArguments(arguments);
                return false;
            }
            const auto r = uint32_t(argument.m_nValueRegister);
            if (argument.m_nDisplacement != 0) {
                m_pMaker->EmitAddImmediate(r, r, argument.m_nDisplacement);
                argument.m_nDisplacement = 0;
            }
            if (pStructure == nullptr) {
                EmitAlignmentCheck(r, uint32_t(pClass->GetElementSize()));
            }
            operand.ClearConstant();
            MoveOperand(operand, argument);
            operand.SetClass(pContext, pClass);
            operand.m_bVirtual = 0;
            operand.m_nModifiers = 0;
            ReleaseArguments(arguments);
            return true;
        }
    } else if (bCountForm && arguments.empty()) {
        bCount = pStructure != nullptr;
    }
    if (!bCount) {
        if (!ArgumentsToObjects(arguments)) {
            ReleaseArguments(arguments);
            return false;
        }
        EmitNewByClass(u"__nod_new_Pointer", pClass, arguments);
        m_pMaker->EmitPush(regResult);
        ReleaseArguments(arguments);
        const int32_t v = AllocateTemporary();
        const int32_t r = AllocateTemporary();
        if (v < 0 || r < 0) {
            return false;
        }
        m_pMaker->EmitPop(uint32_t(r));
        m_pMaker->EmitMove(uint32_t(v), uint32_t(r));
        return TakeNewPointer(operand, pClass, v, r);
    }
    if (pStructure != nullptr && arguments.empty()) {
        // One record.
        auto* pOne = new Operand(this);
        owned.emplace_back(pOne);
        arguments.push_back(pOne);
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitAddImmediate(uint32_t(t), regZero, 1);
        pOne->SetClass(pContext, pContext->GetBuiltinClass(ODContext::classInteger));
        pOne->SetValueRegister(t);
    }
    if (!LoadOperand(*arguments[0], true)) {
        ReleaseArguments(arguments);
        return false;
    }
    const auto t = uint32_t(arguments[0]->m_nValueRegister);
    const auto nSize =
        int32_t(pStructure != nullptr ? pStructure->GetSize() : int64_t(pClass->GetElementSize()));
    m_pMaker->EmitAddImmediate(regResult, regZero, 0x7FFFFFFF);
    m_pMaker->EmitOp2(0xC6, regResult, t);
    m_pMaker->EmitOp3(0x97, t, regAllOnes, regResult);
    if (nSize >= 2) {
        m_pMaker->EmitMultiplyImmediate(t, t, nSize);
    }
    Settle();
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(t);
    EmitCallNative(u"__nod_create_pointer", 1);
    RestoreTemporaries(saved);
    ReleaseArguments(arguments);
    const int32_t v = AllocateTemporary();
    const int32_t r = AllocateTemporary();
    if (v < 0 || r < 0) {
        return false;
    }
    m_pMaker->EmitMove(uint32_t(v), regResult);
    m_pMaker->EmitMove(uint32_t(r), regResult);
    return TakeNewPointer(operand, pClass, v, r);
}

uint64_t ODCompiler::HeldPrototypeAddress(ODFunctionPrototype* pPrototype) const {
    odNotePrototypeHeld(m_pPrototype, m_pContext->GetVirtualMachine(), pPrototype);
    return AddressOf(pPrototype);
}

// The call of a prototype's code by the runtime (this and the arguments
// pushed): a virtual call first looks its method up by name on this's class
// (EmitVirtualCallByName), else the prototype found at compile time.
void ODCompiler::EmitProtoCall(uint32_t rThis, ODFunctionPrototype* pPrototype, int32_t iPrototype,
                               const char16_t* pwszName, uint32_t n, bool bVirtual) {
    uint32_t nToEnd = 0;
    if (bVirtual) {
        EmitVirtualCallByName(rThis, iPrototype, pwszName, n, nToEnd);
    }
    m_pMaker->EmitLoadImmediate(regResult, HeldPrototypeAddress(pPrototype));
    m_pMaker->EmitPush(regResult);
    EmitCallNative(u"__nod_call_function_proto", 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * n + 24));
    if (bVirtual) {
        m_pMaker->PatchJump(nToEnd, m_pMaker->GetCodePosition());
    }
}

// The question of a call's code (__nod_get_function_code with this, the
// argument count, the prototype, its index and, for a virtual call, the
// name), and the jump taken when no code answers.
uint32_t ODCompiler::EmitAskFunctionCode(const Operand& thisOperand, uint32_t n,
                                         ODFunctionPrototype* pPrototype, int32_t iPrototype,
                                         const char16_t* pwszName, bool bVirtual) {
    EmitFunctionCodeQuestion(thisOperand, n, pPrototype, iPrototype, pwszName, bVirtual);
    m_pMaker->EmitOp2(kOpNotEqual, regResult, regZero);
    return m_pMaker->EmitJumpIfFalse(regResult);
}

void ODCompiler::EmitFunctionCodeQuestion(const Operand& thisOperand, uint32_t n,
                                          ODFunctionPrototype* pPrototype, int32_t iPrototype,
                                          const char16_t* pwszName, bool bVirtual, int32_t rFirst) {
    // The runtime gives this call another overload's code only when that
    // one declares the return class the value is converted by here.
    odNoteCallReturnClass(pPrototype, pPrototype != nullptr ? pPrototype->m_pReturnClass : nullptr);
    const auto rThis = uint32_t(thisOperand.m_nValueRegister);
    if (rFirst >= 0) {
        // The slots from the lowest: the name, the index, the prototype,
        // the count and this, as the pushes below leave them.
        // Each a 64-bit constant, which native code compiles the site's
        // tests of these words away with; the pushed words right before the
        // native (loop residents go to their slots first).
        std::optional<ResidentsAway> away;
        if (!m_residentLoops.empty() && m_nResidentsAway == 0) {
            away.emplace(*this);
        }
        const auto r = uint32_t(rFirst);
        m_pMaker->EmitLoadImmediate(r, bVirtual ? AddressOf(InternName(pwszName)) : 0);
        m_pMaker->EmitLoadImmediate(r + 1, uint64_t(int64_t(iPrototype)));
        m_pMaker->EmitLoadImmediate(r + 2, HeldPrototypeAddress(pPrototype));
        m_pMaker->EmitLoadImmediate(r + 3, uint64_t(n));
        m_pMaker->EmitMove(r + 4, rThis);
        m_pMaker->EmitPushRange(r, 5);
        EmitCallNative(u"__nod_get_function_code", 0);
        return;
    }
    m_pMaker->EmitPush(rThis);
    m_pMaker->EmitLoadInteger(regResult, int64_t(n));
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitLoadImmediate(regResult, HeldPrototypeAddress(pPrototype));
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitLoadInteger(regResult, iPrototype);
    m_pMaker->EmitPush(regResult);
    if (bVirtual) {
        m_pMaker->EmitLoadImmediate(regResult, AddressOf(InternName(pwszName)));
    } else {
        m_pMaker->EmitMove(regResult, regZero);
    }
    m_pMaker->EmitPush(regResult);
    EmitCallNative(u"__nod_get_function_code", 0);
}

// ------------------------------------------------------------ raw method calls

uint32_t ODCompiler::RawMethodEntryOf(ODFunctionPrototype* pPrototype, const OperandList& arguments,
                                      bool* pRawResult) const {
    *pRawResult = false;
    if (pPrototype == nullptr || pPrototype == m_pPrototype ||
        pPrototype->m_vmCode == ODFunctionPrototype::kNoVMCode || arguments.empty() ||
        arguments.size() != pPrototype->GetArgumentCount()) {
        return 0;
    }
    for (uint32_t i = 0; i < arguments.size(); ++i) {
        // An integer value for a parameter of its own kind or a 64-bit
        // one: the boxed path's Integer (of the value's class), its cast to
        // the parameter's class and the callee's realization give the same
        // number. Anything else (a boolean, a char, a real, a place in
        // memory, an object, a value wider than its parameter) keeps the
        // boxed path.
        const Operand* a = arguments[i];
        const bool bMemory = a->m_bVariable != 0 && a->m_bAssignable == 0 && a->m_bInRegister != 0;
        if (!a->IsInteger() || bMemory || a->m_nKind == kindUint16 || IsBooleanClass(a->m_pClass)) {
            return 0;
        }
        bool bPointer = false;
        ODClass* pParameter = pPrototype->m_argClasses.GetAt(i);
        const int32_t nKind =
            pParameter != nullptr ? KindOfClass(m_pContext, pParameter, &bPointer) : kindObject;
        if (pParameter == nullptr || IsRealClass(pParameter) || IsBooleanClass(pParameter) ||
            bPointer || nKind < kindInt8 || nKind > kindInt64 || nKind == kindUint16 ||
            (nKind != a->m_nKind && nKind != kindInt64)) {
            return 0;
        }
    }
    return ODCompilerDriver::RawEntryOffset(m_pContext->GetVirtualMachine(), pPrototype->m_vmCode,
                                            pRawResult);
}

bool ODCompiler::EmitRawMemberReturn(const ODCodeStream& stream) {
    if (m_pRawResultFlag == nullptr || IsSpeculating() || m_pThisVariable == nullptr ||
        m_pThisVariable->m_bPointer != 0 || m_nPathPositionsOpen != 0 ||
        m_bPositionInRegister != 0) {
        return true;
    }
    ODCodeStream cursor(stream);
    ODCode* pName = cursor.PeekToken(0);
    ODCode* pEnd = cursor.PeekToken(1);
    if (pName == nullptr || pName->m_type != ODCode::codeSymbol || pEnd == nullptr ||
        pEnd->m_type != ODCode::codeOperator ||
        static_cast<ODCodeOperator*>(pEnd)->m_idOperator != operatorSemicolon) {
        return true;
    }
    // The name as CompileThisIntegerMember finds it: no local, a member of
    // this's class holding an Integer.
    const char16_t* pwszName = static_cast<ODCodeSymbol*>(pName)->m_strName.GetText();
    if (pwszName == nullptr || FindLocal(pwszName) != nullptr) {
        return true;
    }
    std::u16string strHidden(1, kHiddenMark);
    strHidden += pwszName;
    if (FindLocal(strHidden.c_str()) != nullptr ||
        !IsIntegerMemberOf(m_pThisVariable->m_pClass, pwszName)) {
        return true;
    }
    // On a call through the raw entry, the member's plain Integer gives its
    // number (as integer_of_return_class gives it from the member read);
    // anything else, and the boxed entry, read it as the statement does.
    const bool bNoException = IsNoExceptionKnown();
    Operand self(this);
    self.SetLocal(m_pThisVariable);
    if (!LoadOperand(self, true)) {
        return false;
    }
    Settle();
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitLoad(uint32_t(t), MemoryTypeOf(m_pRawResultFlag), regFrame,
                       m_pRawResultFlag->m_nFrameOffset);
    const uint32_t nToBoxed = m_pMaker->EmitJumpIfFalse(uint32_t(t));
    // this and the flag are not needed past the native (the number takes
    // the flag's register; the boxed return reads this again): only other
    // temporaries are kept around it.
    const SavedTemporaries saved = SaveTemporariesExcept({self.m_nValueRegister, t});
    // The three slots in scratch registers (this read before either of the
    // others is written), pushed as one range: this, the name, the class.
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    m_pMaker->EmitMove(s, uint32_t(self.m_nValueRegister));
    m_pMaker->EmitLoadImmediate(s + 1, AddressOf(InternName(pwszName)));
    m_pMaker->EmitLoadImmediate(s + 2, AddressOf(ReturnClassOf(m_pPrototype)));
    m_pMaker->EmitPushRange(s, 3);
    EmitCallNative(u"__nod_get_member_return_integer", 3);
    RestoreTemporaries(saved);
    EmitRawNumberReturn(uint32_t(t), nToBoxed, bNoException);
    FreeTemporary(t);
    ReleaseOperand(self);
    return true;
}

void ODCompiler::EmitRawArgumentsBoxed(const OperandList& arguments, uint32_t rFirst) {
    const auto n = uint32_t(arguments.size());
    m_pMaker->EmitAdjustStack(-int32_t(24 * n));
    // The records first, empty and linked from the highest, so that an
    // error text ending the run releases whatever is made.
    for (uint32_t j = n; j-- > 0;) {
        const int32_t f = int32_t(24 * j);
        m_pMaker->EmitStore(regZero, 0, regStack, f + 16);
        m_pMaker->EmitStore(regOne, 0, regStack, f + 8);
        m_pMaker->EmitStore(regUnwind, 0, regStack, f);
        m_pMaker->EmitAddImmediate(regUnwind, regStack, f);
    }
    for (uint32_t j = 0; j < n; ++j) {
        const Operand* a = arguments[j];
        m_pMaker->EmitPush(uint32_t(a->m_nValueRegister));
        EmitCallNative(u"__nod_new_integer", 1);
        auto* pNarrow = vslDynamicCast<ODIntegerClass>(a->m_pClass);
        if (pNarrow != nullptr && pNarrow->m_width < 7) {
            // A value of a narrow class is an Integer of that class, as
            // ToObject makes it (the cast releases the first one).
            m_pMaker->EmitPush(regResult);
            m_pMaker->EmitPush(regOne);
            m_pMaker->EmitPush(regResult);
            m_pMaker->EmitLoadImmediate(regResult, AddressOf(pNarrow));
            m_pMaker->EmitPush(regResult);
            EmitCallNative(u"__nod_cast_object_release", 4);
        }
        m_pMaker->EmitStore(regResult, 0, regStack, int32_t(24 * j + 16));
        m_pMaker->EmitMove(rFirst + j, regResult);
    }
}

void ODCompiler::EmitBoxedRelease(uint32_t nCount) {
    // The records leave the chain; the result waits in the first one.
    m_pMaker->EmitLoad(regUnwind, 0, regStack, int32_t(24 * (nCount - 1)));
    m_pMaker->EmitStore(regResult, 0, regStack, 0);
    // A scratch register above the boxed ones (r1 and up may hold loop
    // residents between natives).
    const auto rScratch = uint32_t(ScratchRegister());
    for (uint32_t j = 0; j < nCount; ++j) {
        m_pMaker->EmitLoad(rScratch, 0, regStack, int32_t(24 * j + 16));
        m_pMaker->EmitPush(rScratch);
        EmitCallNative(u"__nod_release_ref", 1);
    }
    m_pMaker->EmitLoad(regResult, 0, regStack, 0);
    m_pMaker->EmitAdjustStack(int32_t(24 * nCount));
}

// Whether a method call may take the raw entry's number: always when it
// takes an object; for a virtual call, unless the class of this gained
// methods after a class derived from it (an instance of that class may
// find no method there) or a class derived from it overrides the method
// with a native or another return class. The call is noted, so that this function's code
// goes when a method that it may find there declares another return class.
bool ODCompiler::IsRawResultCallKept(const Operand& thisOperand, ODFunctionPrototype* pPrototype,
                                     int32_t iPrototype, const char16_t* pwszName, bool bVirtual,
                                     bool bRawResult) {
    if (!bRawResult || !bVirtual) {
        return true;
    }
    ODClass* pClass = thisOperand.m_pClass;
    if (pClass == nullptr || iPrototype < 0 || pClass->m_flagMethodsAfterDerived != 0 ||
        odIsMethodOverridden(pClass, pwszName)) {
        return false;
    }
    odNoteRawResultCall(m_pPrototype, m_pContext->GetVirtualMachine(), pClass, pwszName,
                        uint32_t(iPrototype), pPrototype->m_pReturnClass);
    return true;
}

// Whether a raw method call calls the copy of the method's code in this
// module: when the driver asked for copies, for a method of another
// prototype; a few methods at most per function. The call is noted, so
// that this function's code (with the copy) goes when the method's does.
bool ODCompiler::UseNearCopy(ODFunctionPrototype* pPrototype, bool bRawResult) {
    constexpr size_t kMostCopies = 8;
    if (m_bNearCopiesAllowed == 0 || pPrototype == nullptr || pPrototype == m_pPrototype ||
        pPrototype->m_pBody == nullptr || pPrototype->m_pfnNative != nullptr) {
        return false;
    }
    bool bFound = false;
    for (NearCopyRequest& request : m_nearCopies) {
        if (request.m_pPrototype == pPrototype) {
            if (request.m_bRawResult != bRawResult) {
                return false;
            }
            bFound = true;
        }
    }
    if (!bFound) {
        if (m_nearCopies.size() >= kMostCopies) {
            return false;
        }
        NearCopyRequest request;
        request.m_pPrototype = pPrototype;
        request.m_bRawResult = bRawResult;
        m_nearCopies.push_back(std::move(request));
    }
    odNoteCodeCall(m_pPrototype, m_pContext->GetVirtualMachine(), pPrototype);
    return true;
}

// As CompileProtoCall's call with an object, but the runtime's answer is
// compared with the code compiled against: the same code takes the
// numbers at its raw entry (no Integer made, cast and realized per
// argument); any other answer gets them boxed, as before.
bool ODCompiler::CompileRawMethodCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                                      int32_t iPrototype, const char16_t* pwszName, bool bVirtual,
                                      OperandList& arguments, uint32_t nEntry, bool bRawResult,
                                      Operand& result) {
    const auto n = uint32_t(arguments.size());
    for (Operand* a : arguments) {
        if (!LoadOperand(*a, true)) {
            return false;
        }
    }
    if (!ToObject(thisOperand)) {
        return false;
    }
    for (const Operand* a : arguments) {
        if (a->m_bInRegister == 0 || a->m_nValueRegister < 0) {
            Refuse();
            return false;
        }
    }
    Settle();
    const SavedTemporaries saved = SaveTemporaries();
    // Scratch registers above the saved ones, which still hold the operands.
    const uint32_t rFirst = regTemporaryFirst + saved.m_nCount;
    if (rFirst + n + 2 >= regTemporaryEnd) {
        RaiseError(kTooComplex);
        Refuse();
        return false;
    }
    const auto rThis = uint32_t(thisOperand.m_nValueRegister);
    // The answer (in r0 and slot 0) is first taken for the code compiled
    // against (never 0); any other answer, 0 included, goes on below.
    EmitFunctionCodeQuestion(thisOperand, n, pPrototype, iPrototype, pwszName, bVirtual,
                             rFirst + 5 <= regTemporaryEnd ? int32_t(rFirst) : -1);
    m_pMaker->EmitLoadImmediate(rFirst, pPrototype->m_vmCode);
    m_pMaker->EmitOp2(kOpEqual, rFirst, regResult);
    const uint32_t nToOther = m_pMaker->EmitJumpIfFalse(rFirst);
    // The code compiled against: its raw entry, the numbers as they are;
    // or the raw entry of its copy in this module, which the driver makes
    // from the same body (this function's code goes when the method's
    // does, so the copy never outlives the code it was made as).
    // The question's words go with the arguments.
    if (UseNearCopy(pPrototype, bRawResult)) {
        EmitVMCall(pPrototype, arguments, 40, kNearCopyEntry, 32, 0, 40);
    } else {
        EmitVMCall(pPrototype, arguments, 40, kCodeOfPrototype, 32, nEntry, 40);
    }
    if (!bRawResult) {
        // An object of the declared return class's code (TakeAskedCallResult).
        m_pMaker->EmitMove(kNumberNativeExceptionRegister, regOne);
    }
    const uint32_t nRawToJoin = m_pMaker->EmitJump(0);
    m_pMaker->PatchJump(nToOther, m_pMaker->GetCodePosition());
    m_pMaker->EmitOp2(kOpNotEqual, regResult, regZero);
    const uint32_t nToNative = m_pMaker->EmitJumpIfFalse(regResult);

    // Other compiled code: the arguments boxed, held by records below the
    // answer's slots.
    std::vector<std::unique_ptr<Operand>> boxed;
    OperandList boxedList;
    for (uint32_t j = 0; j < n; ++j) {
        boxed.push_back(std::make_unique<Operand>(this));
        boxed.back()->SetType(m_pContext, nullptr);
        boxed.back()->SetObjectRegister(int32_t(rFirst + j));
        boxed.back()->m_nReferenceRegister = -1;
        boxedList.push_back(boxed.back().get());
    }
    m_nTemporaries = saved.m_nCount + n;
    EmitRawArgumentsBoxed(arguments, rFirst);
    EmitVMCall(pPrototype, boxedList, int32_t(40 + 24 * n), int32_t(24 * n), int32_t(24 * n + 32));
    EmitBoxedRelease(n);
    m_pMaker->EmitAdjustStack(40);
    // An object in r0, as a boxed return of the raw entry leaves it (of
    // the declared return class's code).
    m_pMaker->EmitMove(kNumberNativeExceptionRegister, regOne);
    const uint32_t nBoxedToJoin = m_pMaker->EmitJump(0);

    // No compiled code: the runtime calls it, the arguments boxed likewise.
    m_pMaker->PatchJump(nToNative, m_pMaker->GetCodePosition());
    m_pMaker->EmitAdjustStack(40);
    EmitRawArgumentsBoxed(arguments, rFirst);
    EmitCallPosition();
    PushArguments(boxedList);
    m_pMaker->EmitPush(rThis);
    EmitProtoCall(rThis, pPrototype, iPrototype, pwszName, n, bVirtual);
    EmitBoxedRelease(n);
    // An object; without a raw result, converted already as the
    // interpreter converts it.
    m_pMaker->EmitMove(kNumberNativeExceptionRegister, bRawResult ? regOne : regZero);
    for (auto& p : boxed) {
        p->m_bInRegister = 0;
        p->m_nValueRegister = -1;
    }
    m_nTemporaries = 0;
    m_pMaker->PatchJump(nRawToJoin, m_pMaker->GetCodePosition());
    m_pMaker->PatchJump(nBoxedToJoin, m_pMaker->GetCodePosition());
    RestoreTemporaries(saved);
    // Each way leaves r0 the counted result; what the exception register
    // holds differs.
    m_nExceptionInRegister = ~uint32_t(0);
    ForgetNoException();
    if (bRawResult) {
        // The raw entry's number (0 in the exception register), else the
        // object every way leaves, converted as the function's own raw
        // calls convert it.
        return TakeRawCallResult(result, pPrototype, arguments, &thisOperand);
    }
    return TakeAskedCallResult(result, pPrototype->m_pReturnClass, arguments, thisOperand);
}

}  // namespace Ondrel

// ------------------------------------------- members of integer classes

namespace Ondrel {

bool ODCompiler::EmitDeferredMemberAssign(Operand& owner, const char16_t* pwszName,
                                          Operand& value) {
    if (!ToObject(owner) || !LoadOperand(value, false)) {
        return false;
    }
    // The member natives keep the temporaries: none saved around them.
    Settle();
    if (m_nTemporaries + 3 > regTemporaryEnd) {
        RaiseError(kTooComplex);
    }
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    // The object, the name and the value in three registers in a row: the
    // object's own when the scratch register follows it, else a copy.
    const auto o = uint32_t(owner.m_nValueRegister);
    if (o + 1 == s) {
        m_pMaker->EmitLoadImmediate(s, AddressOf(InternName(pwszName)));
        m_pMaker->EmitMove(s + 1, uint32_t(value.m_nValueRegister));
        m_pMaker->EmitPushRange(o, 3);
    } else {
        m_pMaker->EmitMove(s, o);
        m_pMaker->EmitLoadImmediate(s + 1, AddressOf(InternName(pwszName)));
        m_pMaker->EmitMove(s + 2, uint32_t(value.m_nValueRegister));
        m_pMaker->EmitPushRange(s, 3);
    }
    EmitCallNative(u"__nod_set_member_integer", 3);
    NoteExceptionInRegister();
    ReleaseOperand(owner);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitMove(uint32_t(t), regResult);
    owner.SetValueRegister(t);
    owner.ClearConstant();
    owner.m_bVariable = 0;
    owner.m_bAssignable = 0;
    owner.m_pVariable = nullptr;
    owner.m_nDisplacement = 0;
    owner.SetClass(m_pContext, BuiltinClass(ODCompilerCode::kLongClass));
    owner.m_nReferenceRegister = -1;
    owner.m_nReferenceKind = 0;
    owner.m_bPinned = 0;
    owner.m_nModifiers = 0;
    EmitExceptionCheck();
    return true;
}

bool ODCompiler::ReadDeferredMemberTarget(Operand& owner, const char16_t* pwszName) {
    Operand object(this);
    MoveOperand(object, owner);
    const bool bRead = EmitGetMember(owner, object, pwszName);
    ReleaseOperand(object);
    return bRead;
}

}  // namespace Ondrel
