#include "common/script/compiler/od_literal_natives.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/script/compiler/od_native_slots.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_code.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"

namespace Ondrel {

namespace {

using VCSMirel2Processor::Context;
using LiteralOperation = ODObject* (ODObject::*)(ODContext*, ODObject*);

using namespace Ondrel::NativeSlots;

// The literal as __nod_new_integer makes it.
ODObject* LiteralInteger(ODContext* pScript, uint64_t nSlot) {
    return pScript->NewInteger(int64_t(nSlot), 7);
}

// A number of the built-in classes, also behind an untyped variable of the
// built-in kinds (which hands every operator but == and != to its target):
// its operators with an Integer run no script code and raise nothing.
bool LiteralPlainNumberValue(ODObject* p) {
    if (p != nullptr &&
        (p->m_idType == ODObject::typePointer || p->m_idType == ODObject::typeReference)) {
        const VSLRuntimeClass* pType = p->GetRuntimeClass();
        if (pType == &ODPointer::m_RuntimeClass || pType == &ODReference::m_RuntimeClass) {
            p = static_cast<ODReference*>(p)->GetTarget();
        }
    }
    return p != nullptr && p->m_bPlainReset &&
           (p->m_idType == ODObject::typeInteger || p->m_idType == ODObject::typeNumber);
}

template <LiteralOperation Op>
const char16_t* LiteralNative(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return g_odNoScriptContext;
    }
    ODObject* pLiteral = LiteralInteger(pScript, pArgs[1]);
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0])) {
        pScript->ReleaseObject(pLiteral);
        return g_odInvalidScriptObject;
    }
#endif
    ODObject* pLeft = Obj(pArgs[0]);
    if (pLeft == nullptr) {
        SetResult(pContext, nullptr);
    } else {
        // The operator's own count of its right operand, as the object
        // operator natives take it (an empty pointer for no literal).
        ODObject* pRight = pLiteral;
        if (pRight == nullptr) {
            pRight = pScript->NewPointer(nullptr, nullptr);
        } else {
            ODObject::AddRef(pRight);
        }
        ODObject* pResult = (pLeft->*Op)(pScript, pRight);
        pScript->ReleaseObject(pRight);
        SetResult(pContext, pResult);
    }
    pScript->ReleaseObject(pLiteral);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

template <LiteralOperation Op>
const char16_t* LiteralInline(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0])) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#endif
    ODObject* pLeft = Obj(pArgs[0]);
    if (!LiteralPlainNumberValue(pLeft)) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    ODObject* pLiteral = LiteralInteger(pScript, pArgs[1]);
    if (pLiteral == nullptr) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    SetResult(pContext, (pLeft->*Op)(pScript, pLiteral));
    pScript->ReleaseObject(pLiteral);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// A condition's object: its truth as __nod_operator_boolean gives it, then
// the count the condition held released as __nod_release_ref releases it.
const char16_t* LiteralBooleanRelease(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return g_odNoScriptContext;
    }
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0])) {
        return g_odInvalidScriptObject;
    }
#endif
    ODObject* p = Obj(pArgs[0]);
    SetFlag(pContext, p != nullptr && p->IsTrue());
    pScript->ReleaseObject(p);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// The same for a null, or an object whose truth and release run no script
// code: a number, Boolean or other object reset in place into its pool.
const char16_t* LiteralBooleanReleaseInline(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0])) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#endif
    ODObject* p = Obj(pArgs[0]);
    if (p != nullptr && !p->m_bPlainReset) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    SetFlag(pContext, p != nullptr && p->IsTrue());
    pScript->ReleaseObject(p);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

#define OD_LITERAL_NATIVE(name, op)                                            \
    const char16_t* LiteralNative_##name(Context* pContext, uint64_t* pArgs) { \
        return LiteralNative<&ODObject::op>(pContext, pArgs);                  \
    }                                                                          \
    const char16_t* LiteralInline_##name(Context* pContext, uint64_t* pArgs) { \
        return LiteralInline<&ODObject::op>(pContext, pArgs);                  \
    }

// == and != of two objects as a condition takes them: the truth of what
// __nod_operator_equal (__nod_operator_not_equal) gives, that Boolean
// released, as a flag in r0 (1: the operator gave nothing); the exception
// register answers as __nod_is_exception would.
template <bool EQUAL>
const char16_t* EqualityTruth(Context* pContext, ODContext* pScript, ODObject* pLeft,
                              ODObject* pRight) {
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    if (pLeft == nullptr) {
        const bool bNull = pRight == nullptr || pRight->Dereference() == nullptr;
        SetFlag(pContext, bNull == EQUAL);
        return nullptr;
    }
    // A null right operand is an empty pointer, as the operator takes it.
    ODObject* pOperand = pRight;
    if (pOperand == nullptr) {
        pOperand = pScript->NewPointer(nullptr, nullptr);
    } else {
        ODObject::AddRef(pOperand);
    }
    ODObject* pResult =
        EQUAL ? pLeft->IsEqual(pScript, pOperand) : pLeft->IsNotEqual(pScript, pOperand);
    pScript->ReleaseObject(pOperand);
    if (pResult == nullptr) {
        pContext->regs[VCSMirel2Processor::REG_ACC] = 1;
        return nullptr;
    }
    SetFlag(pContext, pResult->IsTrue());
    pScript->ReleaseObject(pResult);
    return nullptr;
}

template <bool EQUAL>
const char16_t* EqualityTruthNative(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return g_odNoScriptContext;
    }
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0]) || !SlotIsLive(pArgs[1])) {
        return g_odInvalidScriptObject;
    }
#endif
    return EqualityTruth<EQUAL>(pContext, pScript, Obj(pArgs[0]), Obj(pArgs[1]));
}

// An operand whose comparison and Dereference run no script code and raise
// nothing: null, a script class's or a bound class's instance (compared by
// identity), a typed or structured pointer (by its window), each exactly
// that class.
bool ComparesByIdentity(const ODObject* p) {
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    return pType == &ODGenericObject::m_RuntimeClass || pType == &ODNativeObject::m_RuntimeClass;
}

bool ComparesWithoutScriptCode(const ODObject* p) {
    if (p == nullptr || ComparesByIdentity(p)) {
        return true;
    }
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    return pType == &ODStructuredPointer::m_RuntimeClass ||
           pType == &ODTypedArrayPointer::m_RuntimeClass;
}

// The virtual tables of exactly ODStructuredPointer and ODTypedArrayPointer,
// each taken from the first object whose runtime class the virtual call
// confirmed (relaxed: any table kept is one a test confirmed).
std::atomic<const void*> g_pEqualityStructuredTable{nullptr};
std::atomic<const void*> g_pEqualityTypedTable{nullptr};

// A typed or structured pointer, exactly that class (the type id first: no
// virtual call for the other objects; the kept tables next: none for these
// once one of each class has been seen).
__attribute__((always_inline)) inline bool IsPointerOfItsOwnClass(const ODObject* p) {
    if (p->m_idType != ODObject::typeTypedPointer &&
        p->m_idType != ODObject::typeStructuredPointer) {
        return false;
    }
    return odIsExactClassOfTwo(p, &ODStructuredPointer::m_RuntimeClass, g_pEqualityStructuredTable,
                               &ODTypedArrayPointer::m_RuntimeClass, g_pEqualityTypedTable);
}

template <bool EQUAL>
const char16_t* EqualityTruthInline(Context* pContext, uint64_t* pArgs) {
    ODContext* pScript = ScriptContext(pContext);
    if (pScript == nullptr) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#ifndef NDEBUG
    if (!SlotIsLive(pArgs[0]) || !SlotIsLive(pArgs[1])) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
#endif
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    if (pRight == nullptr && pLeft != nullptr && IsPointerOfItsOwnClass(pLeft)) {
        // A typed or structured pointer against null (a record a native
        // returned, tested at once): its Equals finds null equal when it
        // has no buffer, as below.
        const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
        const bool bEqual = static_cast<const ODTypedArrayPointer*>(pLeft)->m_pBuffer == nullptr;
        SetFlag(pContext, bEqual == EQUAL);
        return nullptr;
    }
    if (!ComparesWithoutScriptCode(pLeft) || !ComparesWithoutScriptCode(pRight)) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    if (pLeft != nullptr && pRight == nullptr) {
        // ODObject's own comparison never finds an empty pointer equal; a
        // typed or structured pointer's Equals takes it as it takes null.
        const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
        const bool bEqual = !ComparesByIdentity(pLeft) && pLeft->Equals(nullptr);
        SetFlag(pContext, bEqual == EQUAL);
        return nullptr;
    }
    return EqualityTruth<EQUAL>(pContext, pScript, pLeft, pRight);
}

OD_LITERAL_NATIVE(add, Add)
OD_LITERAL_NATIVE(sub, Subtract)
OD_LITERAL_NATIVE(less_than, IsLess)
OD_LITERAL_NATIVE(less_equal, IsLessOrEqual)
OD_LITERAL_NATIVE(grater_than, IsGreater)
OD_LITERAL_NATIVE(grater_equal, IsGreaterOrEqual)

#undef OD_LITERAL_NATIVE

// Sorted by name.
const VCSMirel2::NATIVE_ENTRY g_literalNatives[] = {
    {u"__nod_operator_add_integer", &LiteralNative_add, 2},
    {u"__nod_operator_boolean_release", &LiteralBooleanRelease, 1},
    {u"__nod_operator_equal_truth", &EqualityTruthNative<true>, 2},
    {u"__nod_operator_grater_equal_integer", &LiteralNative_grater_equal, 2},
    {u"__nod_operator_grater_than_integer", &LiteralNative_grater_than, 2},
    {u"__nod_operator_less_equal_integer", &LiteralNative_less_equal, 2},
    {u"__nod_operator_less_than_integer", &LiteralNative_less_than, 2},
    {u"__nod_operator_not_equal_truth", &EqualityTruthNative<false>, 2},
    {u"__nod_operator_sub_integer", &LiteralNative_sub, 2},
};

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_literalInlineNatives[] = {
    {&LiteralNative_add, &LiteralInline_add, 2},
    {&LiteralBooleanRelease, &LiteralBooleanReleaseInline, 1},
    {&EqualityTruthNative<true>, &EqualityTruthInline<true>, 2},
    {&EqualityTruthNative<false>, &EqualityTruthInline<false>, 2},
    {&LiteralNative_grater_equal, &LiteralInline_grater_equal, 2},
    {&LiteralNative_grater_than, &LiteralInline_grater_than, 2},
    {&LiteralNative_less_equal, &LiteralInline_less_equal, 2},
    {&LiteralNative_less_than, &LiteralInline_less_than, 2},
    {&LiteralNative_sub, &LiteralInline_sub, 2},
};

std::once_flag g_literalNativesOnce;
bool g_bLiteralNatives = false;

}  // namespace

const char16_t* odLiteralOperatorNative(int32_t idOperator) {
    switch (idOperator) {
        case operatorAdd:
            return u"__nod_operator_add_integer";
        case operatorSubtract:
            return u"__nod_operator_sub_integer";
        case operatorLess:
            return u"__nod_operator_less_than_integer";
        case operatorLessOrEqual:
            return u"__nod_operator_less_equal_integer";
        case operatorGreater:
            return u"__nod_operator_grater_than_integer";
        case operatorGreaterOrEqual:
            return u"__nod_operator_grater_equal_integer";
        default:
            return nullptr;
    }
}

bool odRegisterLiteralNatives() {
    std::call_once(g_literalNativesOnce, [] {
        if (!VCSMirel2::NativeBinding::RegisterNatives(g_literalNatives,
                                                       uint32_t(std::size(g_literalNatives)))) {
            return;
        }
        if (!VCSMirel2::NativeBinding::RegisterInlineNatives(
                g_literalInlineNatives, uint32_t(std::size(g_literalInlineNatives)))) {
            VCSMirel2::NativeBinding::WithdrawNatives(g_literalNatives);
            return;
        }
        // The Boolean release's variant runs no script code (it releases
        // only objects reset in place) and writes r0 and the exception
        // register: native code keeps its frame across it.
        static VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS s_booleanRelease = {};
        s_booleanRelease.m_pfnInline = &LiteralBooleanReleaseInline;
        s_booleanRelease.m_nOperation = VCSMirel2::NativeBinding::DIRECT_KEPT_CALL;
        s_booleanRelease.m_nExceptionRegister = kNumberNativeExceptionRegister;
        s_booleanRelease.m_bKeepsRegisters = true;
        VCSMirel2::NativeBinding::RegisterDirectElementAccess(u"__nod_operator_boolean_release",
                                                              &s_booleanRelease);
        // The equality truths' variants likewise: they take only operands
        // whose comparison runs no script code (every other pair is
        // refused, and the general call runs it) and write r0 and the
        // exception register.
        static VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS s_equalityTruth[2] = {};
        const std::pair<const char16_t*, VCSMirel2::NativeFunction> truths[] = {
            {u"__nod_operator_equal_truth", &EqualityTruthInline<true>},
            {u"__nod_operator_not_equal_truth", &EqualityTruthInline<false>},
        };
        static_assert(std::size(truths) == std::size(s_equalityTruth));
        for (size_t i = 0; i < std::size(truths); ++i) {
            VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d = s_equalityTruth[i];
            d.m_pfnInline = truths[i].second;
            d.m_nOperation = VCSMirel2::NativeBinding::DIRECT_KEPT_CALL;
            d.m_nExceptionRegister = kNumberNativeExceptionRegister;
            d.m_bKeepsRegisters = true;
            VCSMirel2::NativeBinding::RegisterDirectElementAccess(truths[i].first, &d);
        }
        g_bLiteralNatives = true;
    });
    return g_bLiteralNatives;
}

}  // namespace Ondrel
