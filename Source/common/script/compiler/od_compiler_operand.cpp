// ODCompiler: the conversions of operands between their states (constant,
// local, memory reference, register value) and representations (raw
// integers, doubles and pointers, script objects), the assignment of a
// value to a variable with its reference handling, and casts to a class.
#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/compiler/od_literal_natives.h"
#include "common/script/od_context.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/library/od_number_class.h"
#include "common/script/od_object.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

using namespace ODCompilerCode;

constexpr uint32_t kOpSignExtend32 = 0xAB;
constexpr uint32_t kOpSignExtend16 = 0xAC;
constexpr uint32_t kOpSignExtend8 = 0xAD;
constexpr uint32_t kOpRealNotEqual = 0xC8;
constexpr uint32_t kRegFFFF = 244;

uint64_t OperandAddressOf(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// The operand becomes a plain register value (no variable, no constant).
void OperandBecomeValue(ODCompiler::Operand& o, int32_t r) {
    o.ClearConstant();
    o.m_bVariable = 0;
    o.m_bAssignable = 0;
    o.m_pVariable = nullptr;
    o.m_bInRegister = 1;
    o.m_nValueRegister = r;
    o.m_nDisplacement = 0;
}

const char16_t* ClassName(ODClass* pClass) {
    const char16_t* p = pClass != nullptr ? pClass->GetName().GetText() : nullptr;
    return p != nullptr ? p : u"";
}

bool IsMemoryReference(const ODCompiler::Operand& o) {
    return o.m_bVariable != 0 && o.m_bAssignable == 0 && o.m_bInRegister != 0;
}

bool IsLocal(const ODCompiler::Operand& o) {
    return o.m_bVariable != 0 && o.m_bAssignable != 0 && o.m_bInRegister == 0 &&
           o.m_pVariable != nullptr;
}

}  // namespace

bool ODCompiler::EmitTestNonZero(Operand& o) {
    const bool bAlready = !o.IsPointer() && IsBooleanClass(o.m_pClass);
    if (!LoadOperand(o, true)) {
        return false;
    }
    const auto r = uint32_t(o.m_nValueRegister);
    if (o.IsReal()) {
        m_pMaker->EmitOp2(kOpRealNotEqual, r, regZero);
    } else if (!bAlready) {
        m_pMaker->EmitOp2(kOpNotEqual, r, regZero);
    }
    ReleaseHeldReference(o);
    return true;
}

// ------------------------------------------------------------ shared helpers

ODClass* ODCompiler::BuiltinClass(int32_t nIndex) const {
    return m_pContext != nullptr ? m_pContext->GetBuiltinClass(nIndex) : nullptr;
}

bool ODCompiler::IsBooleanClass(ODClass* pClass) const {
    return pClass != nullptr && (pClass == BuiltinClass(kBooleanClass) ||
                                 pClass == BuiltinClass(ODContext::classBoolean) ||
                                 pClass->IsKindOf(&ODBooleanClass::m_RuntimeClass));
}

bool ODCompiler::KindHolds(int32_t nKind, int32_t nValueKind) {
    // The range of each integer kind, as [low, high] in 64-bit terms.
    static constexpr int64_t kLow[7] = {-128, 0, -32768, 0, INT32_MIN, 0, INT64_MIN};
    static constexpr int64_t kHigh[7] = {127, 255, 32767, 65535, INT32_MAX, UINT32_MAX, INT64_MAX};
    if (nKind < kindInt8 || nKind > kindInt64 || nValueKind < kindInt8 || nValueKind > kindInt64) {
        return false;
    }
    return kLow[nValueKind] >= kLow[nKind] && kHigh[nValueKind] <= kHigh[nKind];
}

void ODCompiler::EmitNarrow(uint32_t d, uint32_t s, int32_t nKind) {
    switch (nKind) {
        case kindInt8:
            m_pMaker->EmitOp2(kOpSignExtend8, d, s);
            return;
        case kindInt16:
            m_pMaker->EmitOp2(kOpSignExtend16, d, s);
            return;
        case kindInt32:
            m_pMaker->EmitOp2(kOpSignExtend32, d, s);
            return;
        default:
            break;
    }
    if (d != s) {
        m_pMaker->EmitMove(d, s);
    }
    if (nKind == kindUint8) {
        m_pMaker->EmitOp2(kOpAnd, d, kRegFF);
    } else if (nKind == kindUint16) {
        m_pMaker->EmitOp2(kOpAnd, d, kRegFFFF);
    } else if (nKind == kindUint32) {
        m_pMaker->EmitOp2(kOpAnd, d, regLow32);
    }
}

// ------------------------------------------------------------------ loading

bool ODCompiler::LoadOperand(Operand& o, bool bPrivate) {
    if (IsMemoryReference(o)) {
        const int32_t rAddress = o.m_nValueRegister;
        int32_t t = rAddress;
        if (o.m_bPinned != 0 || rAddress < int32_t(regTemporaryFirst)) {
            if (o.m_bPinned != 0) {
                UnpinRegister(rAddress);
                o.m_bPinned = 0;
            }
            t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
        }
        m_pMaker->EmitLoad(uint32_t(t), MemoryTypeOfKind(o.m_nKind, o.IsPointer()), regZeroBase,
                           o.m_nDisplacement, rAddress);
        OperandBecomeValue(o, t);
        return true;
    }
    if (o.m_bInRegister != 0) {
        if (bPrivate && o.m_bPinned != 0) {
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitMove(uint32_t(t), uint32_t(o.m_nValueRegister));
            UnpinRegister(o.m_nValueRegister);
            o.m_bPinned = 0;
            o.m_nValueRegister = t;
        }
        return true;
    }
    if (o.m_bVariable != 0 && o.m_pVariable != nullptr) {
        Variable* v = o.m_pVariable;
        if (!bPrivate && v->m_bPointer != 0) {
            const int32_t c = CacheVariable(v);
            if (c >= 0) {
                PinRegister(c);
                OperandBecomeValue(o, c);
                o.m_bPinned = 1;
                o.m_nReferenceRegister = -1;
                return true;
            }
        }
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        LoadVariableTo(v, uint32_t(t));
        if (v->m_bCell != 0) {
            // A cell local's value is the one past its variable.
            EmitCallNative1(u"__nod_variable_target", uint32_t(t));
            m_pMaker->EmitMove(uint32_t(t), regResult);
        }
        OperandBecomeValue(o, t);
        o.m_nReferenceRegister = -1;
        return true;
    }

    ODObject* c = o.m_pConstant;
    if (c == nullptr) {
        RaiseError(u"不正なオブジェクト即値です");
        return false;
    }
    // Booleans, integers and numbers held as objects are raw values in code;
    // an integral Number stays an object (a register real is a real-state
    // value): made when the code runs as the class's cast of its integer.
    if (o.IsObject() && c->m_idType == ODObject::typeNumber && c->IsIntegral()) {
        int64_t n = 0;
        c->GetInteger(n);
        const int32_t r = AllocateTemporary();
        if (r < 0) {
            return false;
        }
        m_pMaker->EmitLoadInteger(uint32_t(r), n);
        ODClass* pClass = o.m_pClass;
        OperandBecomeValue(o, r);
        o.SetClass(m_pContext, BuiltinClass(kLongClass));
        o.m_nReferenceRegister = -1;
        return EmitObjectCast(
            o, IsRealClass(pClass) ? pClass : BuiltinClass(ODContext::classNumber), false);
    }
    if (o.IsObject()) {
        if (c->m_idType == ODObject::typeBoolean) {
            o.SetClass(m_pContext, BuiltinClass(kBooleanClass));
        } else if (c->m_idType == ODObject::typeInteger) {
            o.SetClass(m_pContext, BuiltinClass(kLongClass));
        } else if (c->m_idType == ODObject::typeNumber) {
            o.SetClass(m_pContext, BuiltinClass(kDoubleClass));
        }
    }
    int32_t t = -1;
    int32_t rReference = -1;
    if (o.IsInteger()) {
        int64_t n = 0;
        if (c->m_idType == ODObject::typeBoolean) {
            n = c->IsTrue() ? -1 : 0;
        } else if (!c->GetInteger(n)) {
            RaiseError(u"不正な整数即値です");
            return false;
        }
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitLoadInteger(uint32_t(t), n);
    } else if (o.IsReal()) {
        double r = 0.0;
        if (!c->GetDouble(r)) {
            RaiseError(u"不正な数値即値です");
            return false;
        }
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitLoadReal(uint32_t(t), r);
    } else if (o.IsPointer()) {
        if (c->Dereference() != nullptr || c->m_idType != ODObject::typePointer) {
            RaiseError(u"不正なポインタ即値です");
            return false;
        }
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), regZero);
    } else if (c->m_idType == ODObject::typeClass || c->m_idType == ODObject::typeFunction) {
        // The count taken is held by the operand, so that it is given back.
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitLoadImmediate(uint32_t(t), OperandAddressOf(c));
        EmitCallNative1(u"__nod_add_ref", uint32_t(t));
        rReference = t;
    } else if (c->m_idType == ODObject::typeString) {
        SString strText;
        c->ToString(strText);
        m_pMaker->EmitLoadString(regResult, strText.GetText() != nullptr ? strText.GetText() : u"");
        EmitCallNative1(u"__nod_new_String", regResult);
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), regResult);
        rReference = t;
    } else if (c->m_idType == ODObject::typePointer && c->Dereference() == nullptr) {
        if ((t = AllocateTemporary()) < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), regZero);
    } else {
        RaiseError(u"不正なオブジェクト即値です");
        return false;
    }
    OperandBecomeValue(o, t);
    o.m_nReferenceRegister = rReference;
    o.m_nReferenceKind = rReference >= 0 ? 1 : 0;
    return true;
}

bool ODCompiler::RealizeOperand(Operand& o, bool bReals) {
    if (!o.IsObject() || (!bReals && IsRealClass(o.m_pClass))) {
        // A value of a real class stays an object: it may be integral.
        return true;
    }
    bool bPointer = false;
    const int32_t nKind = KindOfClass(m_pContext, o.m_pClass, &bPointer);
    if (nKind == kindObject && !bPointer) {
        return true;
    }
    if (!LoadOperand(o, false)) {
        return false;
    }
    const auto v = uint32_t(o.m_nValueRegister);
    const bool bReal = !bPointer && (nKind == kindFloat32 || nKind == kindFloat64);
    EmitCallNative1(bPointer ? u"__nod_realize_pointer"
                    : bReal  ? u"__nod_realize_real_number"
                             : u"__nod_realize_integer",
                    v);
    m_pMaker->EmitPush(regResult);
    ReleaseHeldReference(o);
    if (bPointer) {
        const int32_t r = AllocateTemporary();
        if (r < 0) {
            return false;
        }
        m_pMaker->EmitPop(uint32_t(r));
        m_pMaker->EmitMove(v, uint32_t(r));
        o.SetPointerRegisters(int32_t(v), r);
    } else {
        m_pMaker->EmitPop(v);
    }
    o.m_nKind = nKind;
    o.m_bPointer = bPointer ? 1 : 0;
    EmitExceptionCheck();
    return true;
}

bool ODCompiler::ToBoolean(Operand& o) {
    ODClass* pBoolean = BuiltinClass(kBooleanClass);
    if (o.m_bInRegister == 0 && o.m_bVariable == 0 && o.m_pConstant != nullptr) {
        const bool bTrue = o.m_pConstant->IsTrue();
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), bTrue ? regAllOnes : regZero);
        OperandBecomeValue(o, t);
        o.m_nReferenceRegister = -1;
    } else if (o.IsObject()) {
        if (!LoadOperand(o, false)) {
            return false;
        }
        const auto v = uint32_t(o.m_nValueRegister);
        if (o.m_bInRegister != 0 && o.m_nReferenceRegister == int32_t(v) &&
            o.m_nReferenceKind == 1 && odRegisterLiteralNatives()) {
            // The truth and the release of the count held, in one native.
            Settle();
            EmitCallNative1(u"__nod_operator_boolean_release", v);
            NoteExceptionInRegister();
            m_pMaker->EmitMove(v, regResult);
            o.m_nReferenceRegister = -1;
            o.m_nReferenceKind = 0;
        } else {
            EmitCallNative1(u"__nod_operator_boolean", v);
            m_pMaker->EmitPush(regResult);
            ReleaseHeldReference(o);
            m_pMaker->EmitPop(v);
        }
    } else {
        if (!EmitTestNonZero(o)) {
            return false;
        }
    }
    o.m_nKind = kindInt8;
    o.m_bPointer = 0;
    o.m_pClass = pBoolean;
    o.m_nDisplacement = 0;
    return true;
}

bool ODCompiler::MakeCounted(Operand& o) {
    if (!LoadOperand(o, false)) {
        return false;
    }
    if (o.m_nReferenceRegister >= 0) {
        return true;
    }
    const auto v = uint32_t(o.m_nValueRegister);
    if (o.IsPointer()) {
        EmitCallNative1(u"__nod_add_ptr_ref", v);
        const int32_t r = AllocateTemporary();
        if (r < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(r), v);
        o.m_nReferenceRegister = r;
        o.m_nReferenceKind = 0;
    } else if (o.IsObject()) {
        if (!LoadOperand(o, true)) {
            return false;
        }
        EmitCallNative1(u"__nod_add_ref", uint32_t(o.m_nValueRegister));
        o.m_nReferenceRegister = o.m_nValueRegister;
        o.m_nReferenceKind = 1;
    }
    return true;
}

ODClass* ODCompiler::NarrowBoxClass(const Operand& o, bool bOwnClass) const {
    const bool bBoolean = !o.IsPointer() && IsBooleanClass(o.m_pClass);
    if (bOwnClass && !o.IsPointer() && !o.IsReal() && !bBoolean) {
        auto* pInteger = vslDynamicCast<ODIntegerClass>(o.m_pClass);
        if (pInteger != nullptr && pInteger->m_width < 7) {
            return pInteger;
        }
    }
    return nullptr;
}

// A virtual call of a method whose overload found at compile time is a
// native method, whatever its arguments (none, objects, numbers): one call
// of the runtime, which calls the native method of this's class in place or
// whatever overrides it, without asking for code first. The integer and
// real arguments (no boolean, pointer or place in memory) go to
// __nod_call_function_virtual_boxing as numbers, each with
// what ToObject would box it as (1: new_integer's Integer, 2: the bits of a
// real for new_real_number's Number, else its narrow class, as
// new_integer_as), and the native boxes them right before the
// call and releases them after it. Boxing raises nothing and runs no
// script code, so the call sees the arguments ToObject gives and every
// error is where it was; the arguments are released after the call's
// result is taken, as ReleaseArguments releases them. A String literal
// goes as the String kept for its text (kind kODBoxedLiteralString): a
// native that borrows its Strings receives it, any other callee a new
// String of the text, which is what the literal made before. A null this
// calls the prototype found at compile time, as the call by name does.
// Slots: 0 the name, 1 the overload index, 2 this, 3 n, 4 the prototype,
// 5 the n arguments, then their n kinds (0: an object), then the call's
// group and position (what set_currrent_position takes).
bool ODCompiler::CompileBoxingCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                                   int32_t iPrototype, const char16_t* pwszName,
                                   OperandList& arguments, Operand& result, bool& bTaken) {
    bTaken = false;
    constexpr size_t kMaxBoxed = 8;
    const size_t n = arguments.size();
    if (n > kMaxBoxed) {
        return true;
    }
    bTaken = true;
    uint64_t kinds[kMaxBoxed] = {};
    for (size_t i = 0; i < n; ++i) {
        Operand& a = *arguments[i];
        if (a.IsInteger() && !IsMemoryReference(a) && !a.IsPointer() &&
            !IsBooleanClass(a.m_pClass)) {
            ODClass* pNarrow = NarrowBoxClass(a, true);
            if (!LoadOperand(a, true)) {
                return false;
            }
            kinds[i] = pNarrow != nullptr ? OperandAddressOf(pNarrow) : 1;
        } else if (a.IsReal() && !IsMemoryReference(a)) {
            // The bits of its double, boxed as new_real_number boxes them.
            if (!LoadOperand(a, true)) {
                return false;
            }
            kinds[i] = 2;
        } else if (ODObject* pKept = KeptStringLiteral(a)) {
            // A String literal: the String kept for it, which the runtime
            // passes itself to a native that borrows its Strings and copies
            // for any other callee (no String made here).
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitLoadImmediate(uint32_t(t), OperandAddressOf(pKept));
            OperandBecomeValue(a, t);
            a.m_nReferenceRegister = -1;
            a.m_nReferenceKind = 0;
            kinds[i] = kODBoxedLiteralString;
        } else if (!ToObject(a)) {
            return false;
        }
    }
    if (!ToObject(thisOperand)) {
        return false;
    }
    Settle();
    NoteCallPosition();
    const SavedTemporaries saved = SaveTemporaries();
    // The slots from the last to the first: the call's place after the
    // kinds (the native sets it before the call, as set_currrent_position
    // did), the group, the kinds, the arguments, the prototype, n, this, the
    // overload and the name. The constants go into temporaries of their own
    // first, when there are enough, so that the pushes follow one another
    // (native code moves sp once for a run of them); else each goes through
    // the result register right before its push.
    const bool bPositionHeld = m_bPositionInRegister != 0 && m_nPositionRegister >= 0;
    const uint32_t nConstants = uint32_t(n) + 5 + (bPositionHeld ? 0 : 1);
    // (The saved temporaries are free again: the constants go above every
    // register the pushes read.)
    uint32_t nFloor = m_nTemporaries;
    auto above = [&](int32_t r) {
        if (r >= int32_t(regTemporaryFirst) && r < int32_t(regTemporaryEnd)) {
            nFloor = std::max(nFloor, uint32_t(r) + 1 - regTemporaryFirst);
        }
    };
    if (bPositionHeld) {
        above(m_nPositionRegister);
    }
    for (size_t i = 0; i < n; ++i) {
        above(arguments[i]->m_nValueRegister);
    }
    above(thisOperand.m_nValueRegister);
    const bool bHeld = nFloor + regTemporaryFirst + nConstants <= regTemporaryEnd;
    if (bHeld) {
        m_nTemporaries = nFloor;
    }
    std::vector<uint32_t> pushes;
    auto constant = [&](auto load) {
        uint32_t r = regResult;
        if (bHeld) {
            r = uint32_t(AllocateTemporary());
        }
        load(r);
        if (bHeld) {
            pushes.push_back(r);
        } else {
            m_pMaker->EmitPush(r);
        }
    };
    auto push = [&](uint32_t r) {
        if (bHeld) {
            pushes.push_back(r);
        } else {
            m_pMaker->EmitPush(r);
        }
    };
    if (bPositionHeld) {
        push(uint32_t(m_nPositionRegister));
    } else {
        constant([&](uint32_t r) { m_pMaker->EmitLoadInteger(r, m_iCurrentPosition); });
    }
    constant([&](uint32_t r) {
        m_pMaker->EmitLoadImmediate(r, uint64_t(reinterpret_cast<uintptr_t>(m_pGroup)));
    });
    for (size_t i = n; i-- > 0;) {
        constant([&](uint32_t r) {
            if (kinds[i] <= kODBoxedLiteralString) {
                m_pMaker->EmitLoadInteger(r, int64_t(kinds[i]));
            } else {
                m_pMaker->EmitLoadImmediate(r, kinds[i]);
            }
        });
    }
    for (size_t i = n; i-- > 0;) {
        push(uint32_t(arguments[i]->m_nValueRegister));
    }
    constant([&](uint32_t r) { m_pMaker->EmitLoadImmediate(r, HeldPrototypeAddress(pPrototype)); });
    constant([&](uint32_t r) { m_pMaker->EmitLoadInteger(r, int64_t(n)); });
    push(uint32_t(thisOperand.m_nValueRegister));
    constant([&](uint32_t r) {
        if (iPrototype < 0) {
            m_pMaker->EmitMove(r, regAllOnes);
        } else {
            m_pMaker->EmitLoadInteger(r, iPrototype);
        }
    });
    constant([&](uint32_t r) { m_pMaker->EmitLoadImmediate(r, OperandAddressOf(pwszName)); });
    for (const uint32_t r : pushes) {
        m_pMaker->EmitPush(r);
    }
    EmitCallNative(u"__nod_call_function_virtual_boxing", 0);
    m_pMaker->EmitAdjustStack(int32_t(8 * (2 * n + 7)));
    RestoreTemporaries(saved);
    // The context's call gave the value as the interpreter's call gives it:
    // a native method's as it is, a script override's converted by its own
    // return class.
    return TakeCallResult(result, pPrototype->m_pReturnClass, arguments, &thisOperand, nullptr,
                          true, false);
}

// The String kept for the machine (odKeptLiteralString) that a boxing
// call passes for an operand that is a String literal not yet loaded, or
// null for anything else: a text with a zero unit stays with new_String,
// which ends the text there.
ODObject* ODCompiler::KeptStringLiteral(const Operand& o) const {
    if (o.m_bInRegister != 0 || o.m_bVariable != 0 || o.m_pConstant == nullptr || !o.IsObject() ||
        o.m_pConstant->m_idType != ODObject::typeString) {
        return nullptr;
    }
    SString strText;
    o.m_pConstant->ToString(strText);
    const uint32_t nLength = strText.GetLength();
    const char16_t* pText = strText.GetText();
    for (uint32_t i = 0; i < nLength; ++i) {
        if (pText[i] == 0) {
            return nullptr;
        }
    }
    return odKeptLiteralString(m_pContext, pText, nLength);
}

bool ODCompiler::ToObject(Operand& o, bool bOwnClass) {
    if (IsMemoryReference(o) && !o.IsPointer() && o.m_nKind >= kindInt8 &&
        o.m_nKind <= kindFloat64) {
        return PlaceToObject(o);
    }
    if (!LoadOperand(o, false)) {
        return false;
    }
    if (o.IsObject()) {
        return true;
    }
    const auto v = uint32_t(o.m_nValueRegister);
    const bool bBoolean = !o.IsPointer() && IsBooleanClass(o.m_pClass);
    // A value of a narrow integer class (a variable's, a cast's) becomes an
    // Integer of that class and width, as the interpreter hands it on: its
    // negation and complement keep the width.
    ODClass* pNarrow = NarrowBoxClass(o, bOwnClass);
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    if (o.IsPointer()) {
        if (o.m_nDisplacement != 0) {
            m_pMaker->EmitAddImmediate(regResult, v, o.m_nDisplacement);
            m_pMaker->EmitPush(regResult);
        } else {
            m_pMaker->EmitPush(v);
        }
        m_pMaker->EmitLoadImmediate(regResult, OperandAddressOf(o.m_pClass));
        m_pMaker->EmitPush(regResult);
        EmitCallNative(u"__nod_new_pointer", 2);
    } else if (pNarrow != nullptr) {
        // Boxed and cast to the narrow class in one step.
        m_pMaker->EmitPush(v);
        m_pMaker->EmitLoadImmediate(regResult, OperandAddressOf(pNarrow));
        m_pMaker->EmitPush(regResult);
        EmitCallNative(u"__nod_new_integer_as", 2);
    } else {
        m_pMaker->EmitPush(v);
        EmitCallNative(o.IsReal() ? u"__nod_new_real_number" : u"__nod_new_integer", 1);
    }
    RestoreTemporaries(saved);
    ReloadVariables();
    const bool bPointer = o.IsPointer();
    m_pMaker->EmitPush(regResult);
    ReleaseOperand(o);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitPop(uint32_t(t));
    OperandBecomeValue(o, t);
    o.SetObjectRegister(t);
    o.m_bPinned = 0;
    if (bPointer) {
        EmitExceptionCheck();
    }
    if (bBoolean) {
        // A Boolean, as the interpreter's comparisons and literals give.
        return EmitObjectCast(o, BuiltinClass(ODContext::classBoolean), true);
    }
    if (pNarrow != nullptr) {
        o.m_pClass = pNarrow;
        EmitExceptionCheck();
    }
    return true;
}

// An element of a typed pointer or a field of a structure as an object: the
// interpreter's reference to the place, which reads the buffer when it is
// used. The value is read first, so that a place outside the window faults
// where it does as a number.
bool ODCompiler::PlaceToObject(Operand& o) {
    // Element types by kind (the kinds by element type, which is the same
    // table).
    constexpr int32_t kElementTypes[9] = {1, 0, 3, 2, 5, 4, 6, 7, 8};
    const int32_t nType = kElementTypes[o.m_nKind];
    const int32_t a = AllocateTemporary();
    if (a < 0) {
        return false;
    }
    if (o.m_nDisplacement != 0) {
        m_pMaker->EmitAddImmediate(uint32_t(a), uint32_t(o.m_nValueRegister), o.m_nDisplacement);
    } else {
        m_pMaker->EmitMove(uint32_t(a), uint32_t(o.m_nValueRegister));
    }
    if (!LoadOperand(o, false)) {
        FreeTemporary(a);
        return false;
    }
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitLoadInteger(regResult, int64_t(nType));
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitPush(uint32_t(a));
    EmitCallNative(u"__nod_element_reference", 2);
    RestoreTemporaries(saved);
    ReloadVariables();
    m_pMaker->EmitPush(regResult);
    ReleaseOperand(o);
    FreeTemporary(a);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitPop(uint32_t(t));
    BecomeValue(o, t);
    o.SetObjectRegister(t);
    o.m_bPinned = 0;
    return true;
}

bool ODCompiler::EmitObjectCast(Operand& o, ODClass* pClass, bool bExplicit, bool bAssign) {
    // The local whose old value the cast's native releases (see
    // m_pCastOldOf): a counted object slot.
    Variable* pOld = m_pCastOldOf;
    m_pCastOldOf = nullptr;
    m_bCastReleasedOld = 0;
    if (pOld != nullptr && (!bAssign || pOld->m_bReference == 0 || pOld->m_bPointer != 0)) {
        pOld = nullptr;
    }
    // A sum of "__nod_operator_add_target_keep" for this very local.
    Variable* const pKept = m_pKeptSumTarget;
    const int32_t nKeptRegister = m_nKeptSumRegister;
    m_pKeptSumTarget = nullptr;
    m_nKeptSumRegister = -1;
    const bool bKeptSum = pKept != nullptr && pOld == pKept && o.m_bInRegister != 0 &&
                          o.m_nValueRegister == nKeptRegister && HoldsReleasedReference(o) &&
                          o.m_nReferenceRegister == o.m_nValueRegister;
    if (pKept != nullptr && !bKeptSum) {
        Refuse();
        return false;
    }
    if (pOld != nullptr && pOld->m_bUnrecorded != 0) {
        Refuse(u"this rebound");
        return false;
    }
    if (!ToObject(o)) {
        return false;
    }
    const auto v = uint32_t(o.m_nValueRegister);
    Settle();
    // The local's own String appended to in place: the local keeps it, with
    // its count, and nothing is cast or released.
    uint32_t nKeptSkip = 0;
    if (bKeptSum) {
        m_pMaker->EmitLoad(regResult, 0, regFrame, pOld->m_nValueOffset);
        m_pMaker->EmitOp2(kOpEqual, regResult, v);
        nKeptSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
    }
    // A count the operand holds is released by the cast's native itself.
    const bool bReleasing = HoldsReleasedReference(o) || pOld != nullptr;
    const SavedTemporaries saved = SaveTemporaries();
    if (pOld != nullptr) {
        m_pMaker->EmitLoad(regResult, 0, regFrame, pOld->m_nValueOffset);
        m_pMaker->EmitPush(regResult);
        m_pMaker->EmitPush(HoldsReleasedReference(o) ? uint32_t(o.m_nReferenceRegister)
                                                     : uint32_t(regZero));
    } else if (bReleasing) {
        m_pMaker->EmitPush(uint32_t(o.m_nReferenceRegister));
    }
    if (bAssign) {
        m_pMaker->EmitLoadInteger(regResult, int64_t(kCastAssign));
        m_pMaker->EmitPush(regResult);
    } else {
        m_pMaker->EmitPush(bExplicit ? regOne : regZero);
    }
    m_pMaker->EmitPush(v);
    m_pMaker->EmitLoadImmediate(regResult, OperandAddressOf(pClass));
    m_pMaker->EmitPush(regResult);
    if (pOld != nullptr) {
        EmitCallNative(u"__nod_cast_object_assign", 5);
        m_bCastReleasedOld = 1;
    } else if (bReleasing) {
        EmitCallNative(u"__nod_cast_object_release", 4);
    } else {
        EmitCallNative(u"__nod_cast_object", 3);
    }
    RestoreTemporaries(saved);
    if (HoldsReleasedReference(o)) {
        // The native released the operand's count after the cast.
        if (o.m_nReferenceRegister != int32_t(v)) {
            FreeTemporary(o.m_nReferenceRegister);
        }
        m_pMaker->EmitMove(v, regResult);
    } else if (o.m_nReferenceRegister >= 0) {
        m_pMaker->EmitPush(regResult);
        ReleaseHeldReference(o);
        m_pMaker->EmitPop(v);
    } else {
        m_pMaker->EmitMove(v, regResult);
    }
    o.m_nReferenceRegister = int32_t(v);
    o.m_nReferenceKind = 1;
    o.m_nKind = kindObject;
    o.m_bPointer = 0;
    o.m_pClass = pClass;
    EmitExceptionCheck();
    if (bKeptSum) {
        m_pMaker->PatchJump(nKeptSkip, m_pMaker->GetCodePosition());
    }
    return true;
}

bool ODCompiler::CopyOperand(Operand& destination, Operand& source) {
    destination.CopyFrom(source);
    destination.m_nReferenceRegister = -1;
    if (source.m_bInRegister == 0 && source.m_bVariable == 0) {
        if (source.m_pConstant != nullptr) {
            ODObject* pCopy = source.m_pConstant->Duplicate(m_pContext);
            destination.ClearConstant();
            destination.m_pConstant = pCopy;
            if (pCopy == nullptr) {
                RaiseError(u"不正なオブジェクト即値です");
                return false;
            }
        }
        return true;
    }
    if (IsMemoryReference(source)) {
        // The source keeps its address register.
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitLoad(uint32_t(t), MemoryTypeOfKind(source.m_nKind, source.IsPointer()),
                           regZeroBase, source.m_nDisplacement, source.m_nValueRegister);
        destination.m_bPinned = 0;
        OperandBecomeValue(destination, t);
    } else if (source.m_bInRegister != 0) {
        // A register of its own: the source's may change or be freed.
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), uint32_t(source.m_nValueRegister));
        destination.m_bPinned = 0;
        destination.m_nValueRegister = t;
    } else if (!LoadOperand(destination, true)) {
        return false;
    }
    if (destination.IsObject()) {
        const auto v = uint32_t(destination.m_nValueRegister);
        Settle();
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitPush(v);
        EmitCallNative(u"__nod_clone_object", 1);
        RestoreTemporaries(saved);
        m_pMaker->EmitMove(v, regResult);
        destination.m_nReferenceRegister = int32_t(v);
        destination.m_nReferenceKind = 1;
        EmitExceptionCheck();
    }
    return true;
}

// --------------------------------------------------------------- assignment

bool ODCompiler::HoldsRealState(const Operand& o) const {
    if (o.IsPointer()) {
        return true;  // an error of its own
    }
    if (o.IsReal()) {
        return true;
    }
    // An integer constant that no 32-bit Number holds is assigned as its
    // real.
    int64_t n = 0;
    return o.m_bInRegister == 0 && o.m_bVariable == 0 && o.m_pConstant != nullptr &&
           o.m_pConstant->m_idType == ODObject::typeInteger && o.m_pConstant->GetInteger(n) &&
           (n < -2147483647 || n > 2147483647);
}

bool ODCompiler::IsSpeculatedValue(const Operand& value) const {
    return value.IsInteger() && !value.IsPointer() && !IsBooleanClass(value.m_pClass) &&
           value.m_nKind != kindUint16;
}

bool ODCompiler::EmitAssign(Operand& destination, Operand& source) {
    if ((destination.m_nModifiers & 0x400) != 0) {
        RaiseError(u"代入先が const 修飾されています");
        return false;
    }
    const bool bLocal = IsLocal(destination);
    if (bLocal && destination.m_pVariable != nullptr &&
        destination.m_pVariable->m_bSpeculated != 0 && !IsSpeculatedValue(source)) {
        // The general form's var would hold this value as it is.
        NoteSpeculatedLocalFailed(destination.m_pVariable);
    }
    if (bLocal || IsMemoryReference(destination)) {
        Variable* v = destination.m_pVariable;
        if (bLocal && v != nullptr && v->m_bBoxedNumber != 0) {
            return EmitBoxedAssign(v, source);
        }
        if (bLocal && v != nullptr && v->m_bCell != 0) {
            // The interpreter's variable takes the value (Assign): a var
            // takes another variable as it is.
            if (TakesVariableItself(v->m_pClass)) {
                if (Variable* pShared = RegisterLocalRead(source)) {
                    return RequestSharedBox(pShared);
                }
                if (!TakeVariableItself(source)) {
                    return false;
                }
            }
            return EmitBoxedAssign(v, source);
        }
        if (bLocal && v != nullptr && destination.IsReal() && !HoldsRealState(source)) {
            // The interpreter's variable would hold an integral value (or
            // one whose state only the running code knows).
            return RequestBox(v);
        }
        if (destination.IsObject()) {
            if (!bLocal) {
                Refuse();
                return false;
            }
            ODClass* pClass = destination.m_pClass;
            if (TakesObjectItself(pClass) && v != m_pThisVariable) {
                // A var takes a typed local's own object.
                if (Variable* pShared = RegisterLocalRead(source)) {
                    return RequestSharedBox(pShared);
                }
                // A var takes another local's variable.
                if (TakesVariableItself(pClass) && v->m_iDeclaration >= 0 &&
                    !TakeVariableItself(source)) {
                    return false;
                }
            }
            m_bCastReleasedOld = 0;
            if (m_pElementCastDone != nullptr && m_pElementCastDone == v) {
                // Read and cast by cast_element_assign, which released the
                // old value.
                m_pElementCastDone = nullptr;
                m_bCastReleasedOld = 1;
            } else if (pClass != nullptr && pClass != BuiltinClass(ODContext::classVar)) {
                m_pCastOldOf = v;
                const bool bCast = EmitObjectCast(source, pClass, false, true);
                m_pCastOldOf = nullptr;
                if (!bCast) {
                    return false;
                }
            } else if (!ToObject(source)) {
                return false;
            }
            const auto s = uint32_t(source.m_nValueRegister);
            if (m_bCastReleasedOld == 0) {
                ReleaseObjectVariable(v);
            }
            m_bCastReleasedOld = 0;
            WriteVariable(v, s);
            m_pMaker->EmitStore(s, 0, regFrame, v->m_nValueOffset);
            const bool bTakes = m_bAssignTakesCount != 0;
            m_bAssignTakesCount = 0;
            if (!bTakes || !TakeValueCount(source)) {
                EmitCallNative1(u"__nod_add_ref", s);
            }
            return true;
        }
        if (!destination.IsPointer()) {
            if (!LoadOperand(source, false) || !RealizeOperand(source)) {
                return false;
            }
            if (source.IsPointer()) {
                SString strMessage(ClassName(source.m_pClass));
                strMessage.AppendText(u" を ");
                strMessage.AppendText(ClassName(destination.m_pClass));
                strMessage.AppendText(u" へ変換できません");
                RaiseError(strMessage.GetText());
                return false;
            }
            const bool bReal = destination.IsReal();
            if (source.IsObject()) {
                if (!LoadOperand(source, true)) {
                    return false;
                }
                const auto s = uint32_t(source.m_nValueRegister);
                // A store into memory raises the interpreter's text for a
                // value it cannot write there. A boolean takes the value's
                // truth (null, an empty text: false), as its Assign does.
                EmitCallNative1(
                    bLocal && IsBooleanClass(destination.m_pClass) ? u"__nod_operator_boolean"
                    : bLocal ? (bReal ? u"__nod_realize_real_number" : u"__nod_realize_integer")
                    : bReal  ? u"__nod_realize_stored_real_number"
                             : u"__nod_realize_stored_integer",
                    s);
                m_pMaker->EmitPush(regResult);
                ReleaseHeldReference(source);
                m_pMaker->EmitPop(s);
                source.m_nKind = bReal ? kindFloat64 : kindInt64;
                source.m_pClass = BuiltinClass(bReal ? kDoubleClass : kLongClass);
                EmitExceptionCheck();
            }
            uint32_t r = uint32_t(source.m_nValueRegister);
            if (bReal && source.IsInteger()) {
                m_pMaker->EmitOp2(kOpConvertToReal, regResult, r);
                r = regResult;
            } else if (!bReal && source.IsReal() && IsBooleanClass(destination.m_pClass)) {
                // A boolean takes a real's truth (any value but zero, a NaN
                // too), not its integer.
                m_pMaker->EmitMove(regResult, r);
                m_pMaker->EmitOp2(kOpRealNotEqual, regResult, regZero);
                r = regResult;
                source.m_nKind = kindInt8;
                source.m_pClass = BuiltinClass(kBooleanClass);
            } else if (!bReal && source.IsReal()) {
                m_pMaker->EmitOp2(kOpConvertToInteger, regResult, r);
                r = regResult;
                source.m_nKind = kindInt64;
                if (destination.m_nKind == kindInt64) {
                    // A real's integer is its low 32 bits, as the
                    // interpreter's variables take it (narrower variables
                    // keep fewer bits anyway).
                    EmitNarrow(regResult, regResult, kindInt32);
                    source.m_nKind = kindInt32;
                }
            }
            if (!bReal) {
                if (IsBooleanClass(destination.m_pClass)) {
                    if (!IsBooleanClass(source.m_pClass) || r == regResult) {
                        if (r != regResult) {
                            m_pMaker->EmitMove(regResult, r);
                            r = regResult;
                        }
                        m_pMaker->EmitOp2(kOpNotEqual, regResult, regZero);
                    }
                } else if (!KindHolds(destination.m_nKind, source.m_nKind)) {
                    // The value as the variable's width keeps it.
                    EmitNarrow(regResult, r, destination.m_nKind);
                    r = regResult;
                }
            }
            if (bLocal) {
                WriteVariable(v, r);
            } else {
                m_pMaker->EmitStore(r, MemoryTypeOfKind(destination.m_nKind, false),
                                    uint32_t(destination.m_nValueRegister),
                                    destination.m_nDisplacement);
            }
            return true;
        }
        // A pointer variable.
        if (!bLocal) {
            Refuse();
            return false;
        }
        if (source.m_bInRegister == 0 && source.m_bVariable == 0 && source.m_pConstant != nullptr &&
            source.m_pConstant->m_idType == ODObject::typePointer &&
            source.m_pConstant->Dereference() == nullptr) {
            ReleasePointerVariable(v);
            WriteVariable(v, regZero);
            return true;
        }
        if (!LoadOperand(source, true) || !RealizeOperand(source)) {
            return false;
        }
        if (!source.IsPointer()) {
            RaiseError(u"ポインタへの不正な代入です");
            return false;
        }
        if (!LoadOperand(source, true)) {
            return false;
        }
        const auto s = uint32_t(source.m_nValueRegister);
        auto* pTarget = vslDynamicCast<ODTypedArrayPointerClass>(destination.m_pClass);
        auto* pFrom = vslDynamicCast<ODTypedArrayPointerClass>(source.m_pClass);
        auto* pTargetStructure = vslDynamicCast<ODStructuredPointerClass>(destination.m_pClass);
        auto* pFromStructure = vslDynamicCast<ODStructuredPointerClass>(source.m_pClass);
        auto cannotConvert = [&]() {
            SString strMessage(ClassName(source.m_pClass));
            strMessage.AppendText(u" を ");
            strMessage.AppendText(ClassName(destination.m_pClass));
            strMessage.AppendText(u" へ変換できません");
            RaiseError(strMessage.GetText());
            return false;
        };
        if (source.m_nDisplacement != 0) {
            m_pMaker->EmitAddImmediate(s, s, source.m_nDisplacement);
            source.m_nDisplacement = 0;
        }
        if (pTargetStructure != nullptr) {
            const int64_t k =
                pFromStructure != nullptr ? pFromStructure->OffsetOf(pTargetStructure) : -1;
            if (k < 0 || k > INT32_MAX) {
                return cannotConvert();
            }
            if (k > 0) {
                // Only a pointer that is not null moves to the nested record.
                const int32_t c = AllocateTemporary();
                const int32_t b = AllocateTemporary();
                if (c < 0 || b < 0) {
                    return false;
                }
                m_pMaker->EmitMove(uint32_t(c), s);
                m_pMaker->EmitAddImmediate(uint32_t(b), s, int32_t(k));
                m_pMaker->EmitOp2(kOpNotEqual, uint32_t(c), regZero);
                m_pMaker->EmitOp3(kOpMaskMove, s, uint32_t(b), uint32_t(c));
                FreeTemporary(b);
                FreeTemporary(c);
            }
        } else if (pTarget != nullptr) {
            if (pFrom == nullptr || pFromStructure != nullptr ||
                pFrom->GetElementType() != pTarget->GetElementType()) {
                return cannotConvert();
            }
        } else {
            RaiseError(u"不正なポインタへの代入です");
            return false;
        }
        WriteVariable(v, s);
        if (source.m_nReferenceRegister < 0) {
            // A new count only when the slot does not already hold this
            // pointer's buffer.
            const int32_t b = AllocateTemporary();
            if (b < 0) {
                return false;
            }
            m_pMaker->EmitOp3(kOpShiftLeft, uint32_t(b), regLow32, 32);
            m_pMaker->EmitLoad(regResult, 0, regFrame, v->m_nValueOffset);
            m_pMaker->EmitOp2(kOpAnd, uint32_t(b), s);
            m_pMaker->EmitOp2(kOpEqual, regResult, uint32_t(b));
            const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
            FlushVariables(false);
            const SavedTemporaries saved = SaveTemporaries();
            m_pMaker->EmitPush(uint32_t(b));
            EmitCallNative(u"__nod_add_ptr_ref", 1);
            RestoreTemporaries(saved);
            ReloadVariables();
            ReleasePointerVariable(v);
            m_pMaker->EmitStore(uint32_t(b), 0, regFrame, v->m_nValueOffset);
            m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
            FreeTemporary(b);
        } else {
            const int32_t r = source.m_nReferenceRegister;
            ReleasePointerVariable(v);
            m_pMaker->EmitStore(uint32_t(r), 0, regFrame, v->m_nValueOffset);
            if (r != source.m_nValueRegister) {
                FreeTemporary(r);
            }
            source.m_nReferenceRegister = -1;
        }
        return true;
    }
    if (destination.m_bInRegister != 0 && destination.m_bVariable == 0 &&
        destination.m_bAssignable != 0 && destination.IsPointer()) {
        return EmitAssignToWindow(destination, source);
    }
    if (destination.m_bInRegister != 0 && destination.IsObject()) {
        if (TakesObjectItself(destination)) {
            // An untyped element or member takes a typed local's own object,
            // and another local's variable.
            if (Variable* pShared = RegisterLocalRead(source)) {
                return RequestSharedBox(pShared);
            }
            if (!TakeVariableItself(source)) {
                return false;
            }
        }
        if (!ToObject(source)) {
            return false;
        }
        Settle();
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitPush(uint32_t(source.m_nValueRegister));
        m_pMaker->EmitPush(uint32_t(destination.m_nValueRegister));
        EmitCallNative(u"__nod_operator_move", 2);
        RestoreTemporaries(saved);
        m_pMaker->EmitPush(regResult);
        ReleaseHeldReference(destination);
        const auto d = uint32_t(destination.m_nValueRegister);
        m_pMaker->EmitPop(d);
        destination.m_nReferenceRegister = int32_t(d);
        destination.m_nReferenceKind = 1;
        EmitExceptionCheck();
        return true;
    }
    RaiseError(u"代入先が左辺式ではありません");
    return false;
}

// A member of a structure whose type is a pointer (a nested structure, an
// array, a typed pointer) or an element of a structure pointer is a window
// made for the expression: assigning to it, as the interpreter does, binds
// that window to the source's bytes and leaves the record as it was. The
// value is the source's pointer with the destination's class. Sources the
// interpreter converts at run time (another element type, a base or
// derived structure, a buffer) are left to it.
bool ODCompiler::EmitAssignToWindow(Operand& destination, Operand& source) {
    ODClass* pClass = destination.m_pClass;
    const bool bNull = source.m_bInRegister == 0 && source.m_bVariable == 0 &&
                       source.m_pConstant != nullptr &&
                       source.m_pConstant->m_idType == ODObject::typePointer &&
                       source.m_pConstant->Dereference() == nullptr;
    if (!bNull) {
        if (!LoadOperand(source, true) || !RealizeOperand(source)) {
            return false;
        }
        auto* pTo = vslDynamicCast<ODTypedArrayPointerClass>(pClass);
        auto* pFrom = vslDynamicCast<ODTypedArrayPointerClass>(source.m_pClass);
        const bool bStructure =
            pTo != nullptr && pTo->IsKindOf(&ODStructuredPointerClass::m_RuntimeClass);
        if (!source.IsPointer() || pTo == nullptr || pFrom == nullptr ||
            (bStructure ? source.m_pClass != pClass
                        : pFrom->IsKindOf(&ODStructuredPointerClass::m_RuntimeClass) ||
                              pFrom->GetElementType() != pTo->GetElementType())) {
            Refuse();
            return false;
        }
        if (!LoadOperand(source, true) || !MakeCounted(source)) {
            return false;
        }
        if (source.m_nReferenceRegister == source.m_nValueRegister) {
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitMove(uint32_t(t), uint32_t(source.m_nValueRegister));
            source.m_nValueRegister = t;
        }
        if (source.m_nDisplacement != 0) {
            const auto v = uint32_t(source.m_nValueRegister);
            m_pMaker->EmitAddImmediate(v, v, source.m_nDisplacement);
            source.m_nDisplacement = 0;
        }
    }
    ReleaseOperand(destination);
    if (bNull) {
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), regZero);
        destination.SetPointerRegisters(t, -1);
    } else {
        MoveOperand(destination, source);
    }
    destination.ClearConstant();
    destination.m_bVariable = 0;
    destination.m_pVariable = nullptr;
    destination.SetClass(m_pContext, pClass);
    destination.m_bAssignable = 0;
    destination.m_bPinned = 0;
    destination.m_bVirtual = 0;
    destination.m_nDisplacement = 0;
    destination.m_nModifiers = 0;
    return true;
}

// --------------------------------------------------------------------- casts

bool ODCompiler::CompileCast(Operand& o, ODClass* pClass, bool bExplicit) {
    auto cannotCast = [&](const char16_t* pwszType) {
        SString strMessage(pwszType != nullptr ? pwszType : u"");
        strMessage.AppendText(u" から ");
        strMessage.AppendText(ClassName(pClass));
        strMessage.AppendText(u" へキャストできません");
        RaiseError(strMessage.GetText());
        return false;
    };
    if (pClass == nullptr) {
        Refuse();
        return false;
    }
    if (o.m_bInRegister == 0 && o.m_bVariable == 0 && o.m_pConstant != nullptr) {
        ODObject* pResult = pClass->CastInstance(
            m_pContext, o.m_pConstant, bExplicit ? ODClass::castExplicit : ODClass::castImplicit);
        if (pResult == nullptr) {
            return HasError() ? false : cannotCast(o.m_pConstant->GetTypeName());
        }
        const bool bIntegral = IsRealClass(pClass) && pResult->IsIntegral();
        o.SetConstant(m_pContext, pResult, pClass);
        if (bIntegral) {
            // An integral Number: an object, as the operand of a real kind
            // holds a real-state value only.
            o.m_nKind = kindObject;
        }
        return true;
    }
    auto typeName = [&]() -> const char16_t* {
        return o.m_pClass != nullptr ? ClassName(o.m_pClass) : u"";
    };
    if (auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pClass)) {
        if (!LoadOperand(o, true) || !RealizeOperand(o)) {
            return false;
        }
        auto* pFrom = vslDynamicCast<ODStructuredPointerClass>(o.m_pClass);
        if (!o.IsPointer() || pFrom == nullptr) {
            return cannotCast(typeName());
        }
        int64_t k = pFrom->OffsetOf(pStructure);
        if (k < 0 && bExplicit) {
            const int64_t nBack = pStructure->OffsetOf(pFrom);
            k = nBack >= 0 ? -nBack : -1;
            if (nBack < 0) {
                return cannotCast(typeName());
            }
        } else if (k < 0) {
            return cannotCast(typeName());
        }
        if (k < INT32_MIN || k > INT32_MAX) {
            return cannotCast(typeName());
        }
        if (!LoadOperand(o, true)) {
            return false;
        }
        const auto r = uint32_t(o.m_nValueRegister);
        if (o.m_nDisplacement != 0) {
            m_pMaker->EmitAddImmediate(r, r, o.m_nDisplacement);
            o.m_nDisplacement = 0;
        }
        if (k != 0) {
            m_pMaker->EmitMove(regResult, r);
            m_pMaker->EmitAddImmediate(r, r, int32_t(k));
            m_pMaker->EmitOp2(kOpNotEqual, regResult, regZero);
            m_pMaker->EmitOp2(kOpAnd, r, regResult);
        }
        o.SetClass(m_pContext, pClass);
        return true;
    }
    if (o.IsObject() && !RealizeOperand(o)) {
        return false;
    }
    if (IsBooleanClass(pClass)) {
        if (o.IsObject()) {
            return EmitObjectCast(o, pClass, bExplicit);
        }
        if (!EmitTestNonZero(o)) {
            return false;
        }
        o.SetClass(m_pContext, pClass);
        return true;
    }
    if (auto* pInteger = vslDynamicCast<ODIntegerClass>(pClass)) {
        if (o.IsObject()) {
            return EmitObjectCast(o, pClass, bExplicit);
        }
        if (o.IsPointer()) {
            return cannotCast(typeName());
        }
        const int32_t w = pInteger->m_width;
        const int32_t k = o.m_nKind;
        const bool bReal = o.IsReal();
        if (!LoadOperand(o, true)) {
            return false;
        }
        const auto r = uint32_t(o.m_nValueRegister);
        if (bReal && w > 0) {
            m_pMaker->EmitOp2(kOpConvertToInteger, r, r);
        }
        switch (w) {
            case 0:
                m_pMaker->EmitOp2(bReal ? kOpRealNotEqual : kOpNotEqual, r, regZero);
                break;
            case 1:
                if (bReal || k != kindInt8) {
                    m_pMaker->EmitOp2(kOpSignExtend8, r, r);
                }
                break;
            case 2:
                if (bReal || k != kindUint8) {
                    m_pMaker->EmitOp2(kOpAnd, r, kRegFF);
                }
                break;
            case 3:
                if (bReal || k > kindInt16) {
                    m_pMaker->EmitOp2(kOpSignExtend16, r, r);
                }
                break;
            case 4:
                if (bReal || (k != kindUint8 && k != kindUint16)) {
                    m_pMaker->EmitOp2(kOpAnd, r, kRegFFFF);
                }
                break;
            case 5:
                if (bReal || k > kindInt32) {
                    m_pMaker->EmitOp2(kOpSignExtend32, r, r);
                }
                break;
            case 6:
                if (bReal || (k != kindUint8 && k != kindUint16 && k != kindUint32)) {
                    m_pMaker->EmitOp2(kOpAnd, r, regLow32);
                }
                break;
            default:
                break;
        }
        o.SetClass(m_pContext, pClass);
        return true;
    }
    if (pClass->IsKindOf(&ODNumberClass::m_RuntimeClass)) {
        if (o.IsObject()) {
            return EmitObjectCast(o, pClass, bExplicit);
        }
        if (o.IsPointer()) {
            return cannotCast(typeName());
        }
        // The value is read with its own class first: a float element or
        // member read as a double would take eight bytes of a four-byte
        // place.
        if (!LoadOperand(o, true)) {
            return false;
        }
        if (o.IsInteger()) {
            // An integer from -(2^31 - 1) to 2^31 - 1 becomes an integral
            // Number, another the real of its value: the class's cast when
            // the code runs, the result an object.
            return EmitObjectCast(o, pClass, bExplicit);
        }
        o.SetClass(m_pContext, pClass);
        return true;
    }
    if (pClass->IsKindOf(&ODTypedArrayPointerClass::m_RuntimeClass)) {
        if (o.IsPointer()) {
            o.SetClass(m_pContext, pClass);
            return true;
        }
        return EmitObjectCast(o, pClass, bExplicit);
    }
    return EmitObjectCast(o, pClass, bExplicit);
}

}  // namespace Ondrel
