// ODCompiler: expressions. The term at the cursor, then postfix and binary
// operators folded in by precedence climbing over the operator table the
// interpreter uses; numbers and pointers are computed inline, script
// objects through the runtime natives, two constants at compile time by
// the context's own operators.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/compiler/od_literal_natives.h"
#include "common/script/library/od_number_class.h"
#include "common/script/od_context.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

constexpr int32_t kPrefixPrecedence = 15;
constexpr int32_t kAndPrecedence = 6;
constexpr int32_t kOrPrecedence = 5;
constexpr int32_t kConditionalPrecedence = 4;
constexpr int32_t kBranchPrecedence = 2;
constexpr int32_t kTypeKeywordToClass = 18;

using namespace ODCompilerCode;

constexpr int32_t kShortClass = 15;
constexpr int32_t kIntClass = 17;

constexpr uint32_t kOpNegate = 0x9C;
constexpr uint32_t kOpNot = 0x9D;
constexpr uint32_t kOpRealNegate = 0x9E;
constexpr uint32_t kExprOpAdd = 0xA0;
constexpr uint32_t kOpSubtract = 0xA1;
constexpr uint32_t kOpOr = 0xA6;
constexpr uint32_t kOpRealEqual = 0xC9;

// Deepest nesting of the compiler's recursive descent; a deeper expression
// is left to the interpreter, which has its own limit.
constexpr int32_t kMaxExpressionDepth = 200;
thread_local int32_t t_nExpressionDepth = 0;

struct DepthGuard {
    DepthGuard() { ++t_nExpressionDepth; }
    ~DepthGuard() { --t_nExpressionDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// The interpreter's text, raised by compiled code by its address.
constexpr char16_t kDivisionByZero[] = u"零除算エラー";
// A pointer moved out of its window gives nothing, which the operator
// reports.
constexpr char16_t kAddNotEvaluated[] = u"+ 演算子は評価されませんでした";
constexpr char16_t kSubtractNotEvaluated[] = u"- 演算子は評価されませんでした";
constexpr char16_t kAddAssignNotEvaluated[] = u"+= 演算子は評価されませんでした";
constexpr char16_t kSubtractAssignNotEvaluated[] = u"-= 演算子は評価されませんでした";

const char16_t* OperatorText(int32_t id) {
    const char16_t* p = odOperatorText(id);
    return p != nullptr ? p : u"";
}

bool IsConstant(const ODCompiler::Operand& o) {
    return o.m_bInRegister == 0 && o.m_bVariable == 0 && o.m_pConstant != nullptr;
}

ODClass* ConstantClass(const ODCompiler::Operand& o) {
    return IsConstant(o) && o.m_pConstant->m_idType == ODObject::typeClass
               ? static_cast<ODClass*>(o.m_pConstant)
               : nullptr;
}

bool IsAssignment(int32_t id) {
    return id >= operatorAssign && id <= operatorShiftRightAssign;
}

bool IsNumber(const ODCompiler::Operand& o) {
    return o.IsInteger() || o.IsReal();
}

// The binary operators whose right side, with a number on the left, is
// loaded and realized before anything else uses it.
bool RealizesRight(int32_t id) {
    return (id >= operatorAdd && id <= operatorBitXor) ||
           (id >= operatorShiftRightUnsigned && id <= operatorShiftRight) ||
           (id >= operatorEqual && id <= operatorGreater) ||
           (id >= operatorAssign && id <= operatorShiftRightAssign);
}

// A number local not yet loaded: its value is in its frame slot or in the
// cache.
bool IsNumericLocal(const ODCompiler::Operand& o) {
    return o.m_bVariable != 0 && o.m_bInRegister == 0 && o.m_pVariable != nullptr &&
           o.m_pVariable->m_bReference == 0 && o.m_pVariable->m_bPointer == 0 &&
           (o.IsInteger() || o.IsReal());
}

// The operand becomes a plain register value.
void BecomeValue(ODCompiler::Operand& o, int32_t r) {
    o.ClearConstant();
    o.m_bVariable = 0;
    o.m_bAssignable = 0;
    o.m_pVariable = nullptr;
    o.m_bInRegister = 1;
    o.m_nValueRegister = r;
    o.m_nDisplacement = 0;
}

// Integer opcodes of the operators (0 for none), by operator id.
uint32_t IntegerOpcode(int32_t id) {
    switch (id) {
        case operatorAdd:
        case operatorAddAssign:
            return 0xA0;
        case operatorSubtract:
        case operatorSubtractAssign:
            return 0xA1;
        case operatorMultiply:
        case operatorMultiplyAssign:
            return 0xA2;
        case operatorDivide:
        case operatorDivideAssign:
            return 0xA3;
        case operatorModulo:
        case operatorModuloAssign:
            return 0xA4;
        case operatorBitAnd:
        case operatorBitAndAssign:
            return 0xA5;
        case operatorBitOr:
        case operatorBitOrAssign:
            return 0xA6;
        case operatorBitXor:
        case operatorBitXorAssign:
            return 0xA7;
        case operatorShiftRightUnsigned:
        case operatorShiftRightUnsignedAssign:
            return 0xA8;
        case operatorShiftLeft:
        case operatorShiftLeftAssign:
            return 0xAA;
        case operatorShiftRight:
        case operatorShiftRightAssign:
            return 0xA9;
        default:
            return 0;
    }
}

// The natives of the object operators, by operator id.
const char16_t* ObjectNative(int32_t id) {
    switch (id) {
        case operatorAdd:
            return u"__nod_operator_add";
        case operatorSubtract:
            return u"__nod_operator_sub";
        case operatorMultiply:
            return u"__nod_operator_mul";
        case operatorDivide:
            return u"__nod_operator_div";
        case operatorModulo:
            return u"__nod_operator_mod";
        case operatorBitAnd:
            return u"__nod_operator_bit_and";
        case operatorBitOr:
            return u"__nod_operator_bit_or";
        case operatorBitXor:
            return u"__nod_operator_bit_xor";
        case operatorShiftRightUnsigned:
            return u"__nod_operator_shift_right";
        case operatorShiftLeft:
            return u"__nod_operator_shift_left";
        case operatorShiftRight:
            return u"__nod_operator_shift_right_arithmetic";
        case operatorEqual:
            return u"__nod_operator_equal";
        case operatorNotEqual:
            return u"__nod_operator_not_equal";
        case operatorLessOrEqual:
            return u"__nod_operator_less_equal";
        case operatorLess:
            return u"__nod_operator_less_than";
        case operatorGreaterOrEqual:
            return u"__nod_operator_grater_equal";
        case operatorGreater:
            return u"__nod_operator_grater_than";
        case operatorIdentical:
            return u"__nod_operator_pointer_equal";
        case operatorNotIdentical:
            return u"__nod_operator_pointer_not_equal";
        case operatorLogicalAnd:
            return u"__nod_operator_logical_and";
        case operatorLogicalOr:
            return u"__nod_operator_logical_or";
        case operatorAssign:
            return u"__nod_operator_move";
        case operatorAddAssign:
            return u"__nod_operator_move_add";
        case operatorSubtractAssign:
            return u"__nod_operator_move_sub";
        case operatorMultiplyAssign:
            return u"__nod_operator_move_mul";
        case operatorDivideAssign:
            return u"__nod_operator_move_div";
        case operatorModuloAssign:
            return u"__nod_operator_move_mod";
        case operatorBitAndAssign:
            return u"__nod_operator_move_bit_and";
        case operatorBitOrAssign:
            return u"__nod_operator_move_bit_or";
        case operatorBitXorAssign:
            return u"__nod_operator_move_bit_xor";
        case operatorShiftRightUnsignedAssign:
            return u"__nod_operator_move_shift_right";
        case operatorShiftLeftAssign:
            return u"__nod_operator_move_shift_left";
        case operatorShiftRightAssign:
            return u"__nod_operator_move_shift_left_arithmetic";
        default:
            return nullptr;
    }
}

// The plain operator of a compound assignment (+= gives +).
int32_t PlainOperator(int32_t id) {
    switch (id) {
        case operatorAddAssign:
            return operatorAdd;
        case operatorSubtractAssign:
            return operatorSubtract;
        case operatorMultiplyAssign:
            return operatorMultiply;
        case operatorDivideAssign:
            return operatorDivide;
        case operatorModuloAssign:
            return operatorModulo;
        case operatorBitAndAssign:
            return operatorBitAnd;
        case operatorBitOrAssign:
            return operatorBitOr;
        case operatorBitXorAssign:
            return operatorBitXor;
        case operatorShiftRightUnsignedAssign:
            return operatorShiftRightUnsigned;
        case operatorShiftLeftAssign:
            return operatorShiftLeft;
        case operatorShiftRightAssign:
            return operatorShiftRight;
        default:
            return -1;
    }
}

// The interpreter's texts for an operator that gave no value, made once
// for the process (compiled code raises them by address).
const char16_t* NotEvaluatedText(int32_t id, bool bUnary) {
    static const std::vector<std::u16string> s_texts = [] {
        std::vector<std::u16string> texts;
        for (int32_t i = 0; i < kODOperatorCount; ++i) {
            texts.push_back(std::u16string(OperatorText(i)) + u" 演算子は評価されませんでした");
            texts.push_back(std::u16string(OperatorText(i)) + u" 単項演算子は評価されませんでした");
        }
        return texts;
    }();
    return s_texts[size_t(id) * 2 + (bUnary ? 1 : 0)].c_str();
}

bool IsDefinedBinary(int32_t id) {
    return (id >= 0 && id <= 7) || (id >= 9 && id <= 11) || (id >= 14 && id <= 23) ||
           (id >= 25 && id <= 36);
}

}  // namespace

// ----------------------------------------------------------- shared helpers

void ODCompiler::EmitZeroDivisionCheck(uint32_t r) {
    m_pMaker->EmitMove(regResult, r);
    m_pMaker->EmitOp2(kOpNotEqual, regResult, regZero);
    const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
    EmitRaiseAndReturn(kDivisionByZero);
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
}

// d = d / s or d % s (nOp) after the zero test. With bWide (a 64-bit
// operand), a divisor of -1 does not divide: the machine's division traps on
// INT64_MIN / -1, where the quotient wraps to the negated dividend and the
// remainder is 0, as the interpreter's.
void ODCompiler::EmitIntegerDivide(uint32_t nOp, uint32_t d, uint32_t s, bool bWide,
                                   bool bSafeDivisor) {
    if (bSafeDivisor) {
        m_pMaker->EmitOp2(nOp, d, s);
        return;
    }
    EmitZeroDivisionCheck(s);
    if (!bWide) {
        m_pMaker->EmitOp2(nOp, d, s);
        return;
    }
    m_pMaker->EmitMove(regResult, s);
    m_pMaker->EmitOp2(kOpEqual, regResult, regAllOnes);
    const uint32_t nDivide = m_pMaker->EmitJumpIfFalse(regResult);
    if (nOp == IntegerOpcode(operatorDivide)) {
        m_pMaker->EmitOp1(kOpNegate, d);
    } else {
        m_pMaker->EmitMove(d, regZero);
    }
    const uint32_t nEnd = m_pMaker->EmitJump(0);
    m_pMaker->PatchJump(nDivide, m_pMaker->GetCodePosition());
    m_pMaker->EmitOp2(nOp, d, s);
    m_pMaker->PatchJump(nEnd, m_pMaker->GetCodePosition());
}

void ODCompiler::EmitIntegerOperation(uint32_t nOp, uint32_t d, uint32_t s, int32_t nKnownCount) {
    if (nOp != kOpShiftLeftBy && nOp != kOpShiftRightArithmetic && nOp != kOpShiftRightUnsigned) {
        m_pMaker->EmitOp2(nOp, d, s);
        return;
    }
    if (nKnownCount >= 0 && nKnownCount < 64) {
        // s holds the constant, whose low 6 bits are the count.
        m_pMaker->EmitOp2(nOp, d, s);
        return;
    }
    if (nKnownCount >= 64) {
        if (nOp == kOpShiftRightArithmetic) {
            const auto t = uint32_t(ScratchRegister());
            m_pMaker->EmitAddImmediate(t, regZero, 63);
            m_pMaker->EmitOp2(nOp, d, t);
        } else {
            m_pMaker->EmitMove(d, regZero);
        }
        return;
    }
    // The VM's shifts take the count modulo 64: the count is cut to its low
    // 8 bits first, and a count above 63 gives 0 (a left or logical right
    // shift) or shifts by 63 (the arithmetic right shift: the sign).
    const auto t = uint32_t(ScratchRegister());
    m_pMaker->EmitMove(t, s);
    m_pMaker->EmitOp2(kOpAnd, t, kRegFF);
    m_pMaker->EmitAddImmediate(t + 1, regZero, 63);
    m_pMaker->EmitMove(regResult, t);
    m_pMaker->EmitOp2(kOpGreater, regResult, t + 1);
    if (nOp == kOpShiftRightArithmetic) {
        m_pMaker->EmitOp3(kOpMaskMove, t, t + 1, regResult);
        m_pMaker->EmitOp2(nOp, d, t);
        return;
    }
    m_pMaker->EmitOp2(nOp, d, t);
    m_pMaker->EmitOp3(kOpMaskMove, d, regZero, regResult);
}

int32_t ODCompiler::IntegerResultKind(int32_t, int32_t, int32_t) {
    // Every binary result is 64-bit wide in the interpreter, whose
    // negation and complement keep that width.
    return kindInt64;
}

void ODCompiler::EmitPointerMoveCheck(uint32_t rPointer, int32_t nDisplacement, int32_t rBytes,
                                      int64_t nBytes, int32_t idOperator) {
    const bool bBack = idOperator == operatorSubtract || idOperator == operatorSubtractAssign;
    m_pMaker->EmitLoadInteger(regResult, bBack ? 1 : 0);
    m_pMaker->EmitPush(regResult);
    if (rBytes >= 0) {
        m_pMaker->EmitPush(uint32_t(rBytes));
    } else {
        m_pMaker->EmitLoadInteger(regResult, nBytes);
        m_pMaker->EmitPush(regResult);
    }
    if (nDisplacement != 0) {
        m_pMaker->EmitAddImmediate(regResult, rPointer, nDisplacement);
    } else {
        m_pMaker->EmitMove(regResult, rPointer);
    }
    m_pMaker->EmitPush(regResult);
    EmitCallNative(u"__nod_pointer_move", 3);
    const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
    switch (idOperator) {
        case operatorAdd:
            EmitRaiseAndReturn(kAddNotEvaluated);
            break;
        case operatorSubtract:
            EmitRaiseAndReturn(kSubtractNotEvaluated);
            break;
        case operatorAddAssign:
            EmitRaiseAndReturn(kAddAssignNotEvaluated);
            break;
        default:
            EmitRaiseAndReturn(kSubtractAssignNotEvaluated);
            break;
    }
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
}

namespace {
bool IsValueOperator(int32_t id);
}  // namespace

const char16_t* ODCompiler::ReleasingNative(const char16_t* pwszNative) {
    static const char16_t* const kRows[][2] = {
        {u"__nod_operator_add", u"__nod_operator_add_release"},
        {u"__nod_operator_add_own", u"__nod_operator_add_own_release"},
        {u"__nod_operator_add_target", u"__nod_operator_add_target_release"},
        {u"__nod_operator_add_target_keep", u"__nod_operator_add_target_keep_release"},
        {u"__nod_operator_move", u"__nod_operator_move_release"},
    };
    for (const auto& row : kRows) {
        if (pwszNative == row[0] || std::u16string_view(pwszNative) == row[0]) {
            return row[1];
        }
    }
    return nullptr;
}

bool ODCompiler::HoldsReleasedReference(const Operand& operand) {
    return operand.m_bInRegister != 0 && operand.m_nReferenceRegister >= 0 &&
           operand.m_nReferenceKind == 1;
}

void ODCompiler::ReleaseOperandReleased(Operand& operand) {
    if (operand.m_bInRegister != 0) {
        FreeOperandValueRegister(operand);
        if (operand.m_nReferenceRegister >= 0 &&
            operand.m_nReferenceRegister != operand.m_nValueRegister) {
            FreeTemporary(operand.m_nReferenceRegister);
        }
    }
    operand.m_nReferenceRegister = -1;
    operand.m_nReferenceKind = 0;
    operand.m_nValueRegister = -1;
    operand.m_bInRegister = 0;
}

bool ODCompiler::TakeValueCount(Operand& value) {
    if (value.m_bInRegister == 0 || value.m_nReferenceKind != 1 ||
        value.m_nReferenceRegister != value.m_nValueRegister || value.m_pConstant != nullptr) {
        return false;
    }
    value.m_nReferenceRegister = -1;
    value.m_nReferenceKind = 0;
    return true;
}

bool ODCompiler::EmitObjectOperator(Operand& a, Operand* b, const char16_t* pwszNative,
                                    int32_t idOperator) {
    const bool bDiscarded = m_bDiscardedResult != 0;
    m_bDiscardedResult = 0;
    Settle();
    // Operands whose counts are released right after the operator: one
    // native does both (and releases the result of an assignment nobody
    // reads).
    const char16_t* pwszReleasing = b != nullptr ? ReleasingNative(pwszNative) : nullptr;
    const bool bDiscard = bDiscarded && pwszReleasing != nullptr && idOperator == operatorAssign &&
                          std::u16string_view(pwszReleasing) == u"__nod_operator_move_release";
    if (bDiscard) {
        pwszReleasing = u"__nod_operator_move_discard";
    }
    const bool bHeldA = HoldsReleasedReference(a);
    const bool bHeldB = b != nullptr && HoldsReleasedReference(*b);
    if (pwszReleasing != nullptr && (bHeldA || bHeldB || bDiscard) &&
        (a.m_bInRegister == 0 || a.m_nReferenceRegister < 0 || bHeldA) &&
        (b->m_bInRegister == 0 || b->m_nReferenceRegister < 0 || bHeldB)) {
        const auto s = uint32_t(ScratchRegister());
        if (HasError()) {
            return false;
        }
        m_pMaker->EmitMove(s, uint32_t(a.m_nValueRegister));
        m_pMaker->EmitMove(s + 1, uint32_t(b->m_nValueRegister));
        const uint32_t rHeldA = bHeldA ? uint32_t(a.m_nReferenceRegister) : regZero;
        const uint32_t rHeldB = bHeldB ? uint32_t(b->m_nReferenceRegister) : regZero;
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitPush(rHeldB);
        m_pMaker->EmitPush(rHeldA);
        m_pMaker->EmitPushRange(s, 2);
        EmitCallNative(pwszReleasing, 4);
        RestoreTemporaries(saved);
        return FinishObjectOperator(a, b, idOperator, bDiscard ? 2 : 1);
    }
    uint32_t s = 0;
    if (b != nullptr) {
        s = uint32_t(ScratchRegister());
        if (HasError()) {
            return false;
        }
        m_pMaker->EmitMove(s, uint32_t(a.m_nValueRegister));
        m_pMaker->EmitMove(s + 1, uint32_t(b->m_nValueRegister));
    }
    const SavedTemporaries saved = SaveTemporaries();
    if (b != nullptr) {
        m_pMaker->EmitPushRange(s, 2);
    } else {
        m_pMaker->EmitPush(uint32_t(a.m_nValueRegister));
    }
    EmitCallNative(pwszNative, b != nullptr ? 2 : 1);
    RestoreTemporaries(saved);
    return FinishObjectOperator(a, b, idOperator);
}

bool ODCompiler::EmitObjectEquality(Operand& a, Operand& b, int32_t idOperator) {
    m_bDiscardedResult = 0;
    Settle();
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    m_pMaker->EmitMove(s, uint32_t(a.m_nValueRegister));
    m_pMaker->EmitMove(s + 1, uint32_t(b.m_nValueRegister));
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(idOperator == operatorEqual ? u"__nod_operator_equal_truth"
                                               : u"__nod_operator_not_equal_truth",
                   2);
    RestoreTemporaries(saved);
    // The flag kept while the operands' counts go.
    m_pMaker->EmitPush(regResult);
    ReleaseOperand(a);
    ReleaseOperand(b);
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitPop(uint32_t(t));
    BecomeValue(a, t);
    a.m_nReferenceRegister = -1;
    a.m_nReferenceKind = 0;
    a.m_bPinned = 0;
    a.m_nModifiers = 0;
    a.m_nKind = kindInt8;
    a.m_bPointer = 0;
    a.m_pClass = BuiltinClass(kBooleanClass);
    m_nOwnResultRegister = -1;
    EmitExceptionCheck();
    // The interpreter's error for an operator that gave nothing (1).
    m_pMaker->EmitMove(regResult, uint32_t(t));
    m_pMaker->EmitOp2(kOpEqual, regResult, regOne);
    const uint32_t nSkip = m_pMaker->EmitJumpIfFalse(regResult);
    EmitRaiseAndReturn(NotEvaluatedText(idOperator, false));
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    return true;
}

bool ODCompiler::EmitLiteralOperator(Operand& a, Operand& b, int32_t idOperator, bool& ok) {
    ok = false;
    const char16_t* pwszNative = odLiteralOperatorNative(idOperator);
    ODObject* c = b.m_pConstant;
    if (pwszNative == nullptr || b.m_bInRegister != 0 || b.m_bVariable != 0 || c == nullptr ||
        c->m_idType != ODObject::typeInteger || !odRegisterLiteralNatives()) {
        return false;
    }
    // LoadOperand loads such a constant's integer (an untyped one as a
    // long); ToObject makes an Integer of it with no further cast unless
    // the class is a narrower integer class or Boolean.
    if (!b.IsObject()) {
        if (!b.IsInteger() || IsBooleanClass(b.m_pClass)) {
            return false;
        }
        auto* pInteger = vslDynamicCast<ODIntegerClass>(b.m_pClass);
        if (pInteger != nullptr && pInteger->m_width < 7) {
            return false;
        }
    }
    int64_t n = 0;
    if (!c->GetInteger(n)) {
        return false;
    }
    if (!ToObject(a)) {
        return true;
    }
    Settle();
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return true;
    }
    m_pMaker->EmitMove(s, uint32_t(a.m_nValueRegister));
    m_pMaker->EmitLoadInteger(s + 1, n);
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(pwszNative, 2);
    // The native leaves what __nod_is_exception would answer in its
    // register.
    NoteExceptionInRegister();
    RestoreTemporaries(saved);
    ok = FinishObjectOperator(a, &b, idOperator);
    return true;
}

bool ODCompiler::FinishObjectOperator(Operand& a, Operand* b, int32_t idOperator, int nReleased) {
    int32_t t = -1;
    if (nReleased != 0) {
        ReleaseOperandReleased(a);
        if (b != nullptr) {
            ReleaseOperandReleased(*b);
        }
        t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitMove(uint32_t(t), regResult);
    } else {
        m_pMaker->EmitPush(regResult);
        ReleaseOperand(a);
        if (b != nullptr) {
            ReleaseOperand(*b);
        }
        t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitPop(uint32_t(t));
    }
    BecomeValue(a, t);
    a.SetObjectRegister(t);
    a.m_bPinned = 0;
    a.m_nModifiers = 0;
    a.m_pClass = nullptr;
    // The result of a value operator is this code's own, with its own count.
    m_nOwnResultRegister = b != nullptr && IsValueOperator(idOperator) ? t : -1;
    if (nReleased == 2) {
        // The native released the result too: its value is only tested
        // for null below, and nobody reads it after.
        a.m_nReferenceRegister = -1;
        a.m_nReferenceKind = 0;
        m_nOwnResultRegister = -1;
    }
    EmitExceptionCheck();
    if (idOperator >= 0 && idOperator < kODOperatorCount) {
        // The interpreter's error for an operator whose value is null.
        m_pMaker->EmitMove(regResult, uint32_t(t));
        m_pMaker->EmitOp2(kOpEqual, regResult, regZero);
        const uint32_t nSkip = m_pMaker->EmitJumpIfFalse(regResult);
        EmitRaiseAndReturn(NotEvaluatedText(idOperator, b == nullptr));
        m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    }
    return true;
}

// ------------------------------------------------------------- expressions

// Whether the token after a term ends the expression compiled at that
// precedence (nothing follows, or an operator that binds less).
bool ODCompiler::EndsTerm(ODCode* pCode, int32_t nMinPrecedence) {
    if (pCode == nullptr) {
        return true;
    }
    if (pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
    const ODOperatorProperty& property = g_odOperatorProperties[id];
    if ((property.m_flags & operatorFlagPostfix) != 0) {
        return nMinPrecedence >= property.m_postfixPrecedence;
    }
    return (property.m_flags & operatorFlagBinary) != 0 &&
           property.m_binaryPrecedence <= nMinPrecedence;
}

namespace {

// The operators after which an element of numbers on their left is only
// read: arithmetic, bit operations, shifts and comparisons of values (not
// identity, which compares objects).
bool IsValueOperator(int32_t id) {
    return (id >= operatorAdd && id <= operatorBitXor) ||
           (id >= operatorShiftRightUnsigned && id <= operatorShiftRight) ||
           (id >= operatorEqual && id <= operatorGreater);
}

// The operators that may follow in a plain tail: none assigns, steps, calls
// or reaches a member (whose read may run code).
bool IsPlainOperator(int32_t id) {
    return (id >= operatorAdd && id <= operatorShiftRight) ||
           (id >= operatorEqual && id <= operatorLogicalNot) || id == operatorConditional ||
           id == operatorColon;
}

}  // namespace

bool ODCompiler::IsIntegerClass(ODClass* pClass) const {
    bool bPointer = false;
    const int32_t nKind = KindOfClass(m_pContext, pClass, &bPointer);
    return nKind >= kindInt8 && nKind <= kindInt64 && !bPointer && !IsBooleanClass(pClass);
}

bool ODCompiler::IsPlainTail(const ODCodeStream& stream, int32_t nFrom, int32_t nDepth,
                             bool bIntegers, bool bMembers) const {
    if (nDepth > 8) {
        return false;
    }
    ODCodeStream cursor(stream);
    // Whether the token at n + 1 may follow a member read.
    const auto bEndsRead = [&cursor](int32_t n) {
        ODCode* pAfter = cursor.PeekToken(n + 1);
        return pAfter == nullptr ||
               (pAfter->m_type == ODCode::codeOperator &&
                static_cast<ODCodeOperator*>(pAfter)->m_idOperator != operatorMember &&
                static_cast<ODCodeOperator*>(pAfter)->m_idOperator != operatorScope);
    };
    for (int32_t n = nFrom;; ++n) {
        ODCode* pCode = cursor.PeekToken(n);
        if (pCode == nullptr || pCode->IsStatementMarker()) {
            return true;
        }
        switch (pCode->m_type) {
            case ODCode::codeLiteral:
                if (bIntegers && vslDynamicCast<ODInteger>(
                                     static_cast<ODCodeLiteral*>(pCode)->m_pValue) == nullptr) {
                    return false;
                }
                break;
            case ODCode::codeOperator: {
                const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
                if (id == operatorComma || id == operatorSemicolon) {
                    // What follows runs after the operator.
                    return true;
                }
                if (!IsPlainOperator(id)) {
                    return false;
                }
                break;
            }
            case ODCode::codeSymbol: {
                const char16_t* pwszName = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
                const Variable* pVariable = FindLocal(pwszName);
                ODCode* pNext = cursor.PeekToken(n + 1);
                if (pVariable == nullptr) {
                    // With bMembers, an integer member of this by its name.
                    if (!bMembers || m_pThisVariable == nullptr ||
                        m_pThisVariable->m_bPointer != 0 ||
                        !IsPlainInstanceClass(m_pThisVariable->m_pClass) ||
                        !IsIntegerMemberOf(m_pThisVariable->m_pClass, pwszName) || !bEndsRead(n)) {
                        return false;
                    }
                    break;
                }
                if (pVariable->m_bPointer != 0) {
                    return false;
                }
                if (bMembers && pNext != nullptr && pNext->m_type == ODCode::codeOperator &&
                    static_cast<ODCodeOperator*>(pNext)->m_idOperator == operatorMember) {
                    // local.member
                    ODCode* pName = cursor.PeekToken(n + 2);
                    if (pName == nullptr || pName->m_type != ODCode::codeSymbol ||
                        !IsPlainInstanceClass(pVariable->m_pClass) ||
                        !IsIntegerMemberOf(
                            pVariable->m_pClass,
                            static_cast<ODCodeSymbol*>(pName)->m_strName.GetText()) ||
                        !bEndsRead(n + 2)) {
                        return false;
                    }
                    n += 2;
                    break;
                }
                auto* pArrayClass = vslDynamicCast<ODGenericArrayClass>(pVariable->m_pClass);
                const bool bElement =
                    pNext != nullptr && pNext->IsParenthesis(ODParenthesis::bracketSquare);
                if (bIntegers && !bElement && !IsIntegerClass(pVariable->m_pClass)) {
                    return false;
                }
                if (pNext != nullptr && pNext->m_type == ODCode::codeParenthesis) {
                    // Only an element of an array local; a call is not plain.
                    auto* pGroup = static_cast<ODParenthesis*>(pNext);
                    if (pGroup->m_bracket != ODParenthesis::bracketSquare ||
                        pArrayClass == nullptr ||
                        (bIntegers && !IsIntegerClass(pArrayClass->GetElementClass())) ||
                        !IsPlainTail(ODCodeStream(pGroup), 0, nDepth + 1, false)) {
                        return false;
                    }
                    ++n;
                    ODCode* pAfter = cursor.PeekToken(n + 1);
                    if (pAfter != nullptr && pAfter->m_type == ODCode::codeParenthesis) {
                        return false;
                    }
                }
                break;
            }
            case ODCode::codeParenthesis: {
                // A grouping (a call follows a symbol, refused above).
                auto* pGroup = static_cast<ODParenthesis*>(pCode);
                if (pGroup->m_bracket != ODParenthesis::bracketParenthesis ||
                    !IsPlainTail(ODCodeStream(pGroup), 0, nDepth + 1, bIntegers, bMembers)) {
                    return false;
                }
                ODCode* pAfter = cursor.PeekToken(n + 1);
                if (pAfter != nullptr && pAfter->m_type == ODCode::codeParenthesis) {
                    return false;
                }
                break;
            }
            default:
                return false;
        }
    }
}

bool ODCompiler::IsQuietIndex(ODParenthesis* pGroup, int32_t nDepth) const {
    if (pGroup == nullptr || nDepth > 4) {
        return false;
    }
    ODCodeStream cursor(pGroup);
    bool bTerm = false;  // the token before ended a term
    for (int32_t n = 0;; ++n) {
        ODCode* pCode = cursor.PeekToken(n);
        if (pCode == nullptr) {
            return bTerm;
        }
        switch (pCode->m_type) {
            case ODCode::codeLiteral: {
                const ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
                if (bTerm || pValue == nullptr || pValue->m_idType != ODObject::typeInteger) {
                    return false;
                }
                bTerm = true;
                break;
            }
            case ODCode::codeSymbol: {
                const Variable* pVariable =
                    FindLocal(static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText());
                ODCode* pNext = cursor.PeekToken(n + 1);
                if (bTerm || pVariable == nullptr || pVariable->m_bPointer != 0 ||
                    pVariable->m_bReference != 0 || pVariable->m_bCell != 0 ||
                    pVariable->m_bBoxedNumber != 0 || pVariable->m_nKind == kindUint16 ||
                    !IsIntegerClass(pVariable->m_pClass) ||
                    (pNext != nullptr && pNext->m_type == ODCode::codeParenthesis)) {
                    return false;
                }
                bTerm = true;
                break;
            }
            case ODCode::codeParenthesis: {
                auto* pInner = static_cast<ODParenthesis*>(pCode);
                if (bTerm || pInner->m_bracket != ODParenthesis::bracketParenthesis ||
                    !IsQuietIndex(pInner, nDepth + 1)) {
                    return false;
                }
                bTerm = true;
                break;
            }
            case ODCode::codeOperator: {
                const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
                const bool bQuiet = (id >= operatorAdd && id <= operatorMultiply) ||
                                    (id >= operatorBitAnd && id <= operatorBitXor) ||
                                    (id >= operatorShiftRightUnsigned && id <= operatorShiftRight);
                bool bDivision = id == operatorDivide || id == operatorModulo;
                if (bDivision) {
                    // Only by a positive literal, which neither is zero nor
                    // overflows.
                    ODCode* pNext = cursor.PeekToken(n + 1);
                    int64_t nDivisor = 0;
                    ODObject* pValue = pNext != nullptr && pNext->m_type == ODCode::codeLiteral
                                           ? static_cast<ODCodeLiteral*>(pNext)->m_pValue
                                           : nullptr;
                    bDivision = pValue != nullptr && pValue->m_idType == ODObject::typeInteger &&
                                pValue->GetInteger(nDivisor) && nDivisor > 0;
                }
                if (!bTerm || (!bQuiet && !bDivision) ||
                    (g_odOperatorProperties[id].m_flags & operatorFlagBinary) == 0) {
                    return false;
                }
                bTerm = false;
                break;
            }
            default:
                return false;
        }
    }
}

bool ODCompiler::EmitElementSumStore(const ODCodeStream& stream, uint32_t& rJump) {
    if (m_pContext == nullptr) {
        return false;
    }
    ODCodeStream cursor(stream);
    // X [ a ] = Y [ b ] + Z [ c ] and the end of the statement.
    ODCode* tokens[9] = {};
    for (int32_t n = 0; n < 9; ++n) {
        tokens[n] = cursor.PeekToken(n);
    }
    if (tokens[8] != nullptr && !tokens[8]->IsOperator(operatorSemicolon)) {
        return false;
    }
    if (tokens[2] == nullptr || !tokens[2]->IsOperator(operatorAssign) || tokens[5] == nullptr ||
        !tokens[5]->IsOperator(operatorAdd)) {
        return false;
    }
    Variable* arrays[3] = {};
    ODParenthesis* indexes[3] = {};
    for (int32_t k = 0; k < 3; ++k) {
        ODCode* pName = tokens[3 * k];
        ODCode* pIndex = tokens[3 * k + 1];
        if (pName == nullptr || pName->m_type != ODCode::codeSymbol || pIndex == nullptr ||
            !pIndex->IsParenthesis(ODParenthesis::bracketSquare)) {
            return false;
        }
        Variable* pVariable = FindLocal(static_cast<ODCodeSymbol*>(pName)->m_strName.GetText());
        if (pVariable == nullptr || pVariable->m_bPointer != 0 || pVariable->m_bCell != 0 ||
            pVariable->m_bBoxedNumber != 0 || pVariable == m_pThisVariable ||
            vslDynamicCast<ODGenericArrayClass>(pVariable->m_pClass) == nullptr) {
            return false;
        }
        arrays[k] = pVariable;
        indexes[k] = static_cast<ODParenthesis*>(pIndex);
        if (!IsQuietIndex(indexes[k], 0)) {
            return false;
        }
    }
    Operand arrayOperands[3] = {Operand(this), Operand(this), Operand(this)};
    Operand indexOperands[3] = {Operand(this), Operand(this), Operand(this)};
    for (int32_t k = 0; k < 3; ++k) {
        arrayOperands[k].SetLocal(arrays[k]);
        if (!arrayOperands[k].IsObject() || arrayOperands[k].IsPointer()) {
            return false;
        }
    }
    Settle();
    bool ok = true;
    for (int32_t k = 0; k < 3 && ok; ++k) {
        ODCodeStream inner(indexes[k]);
        ok = CompileExpression(indexOperands[k], inner, 0) && !IsRefused() &&
             LoadOperand(indexOperands[k], true) && IsRawElementIndex(indexOperands[k]) &&
             ToObject(arrayOperands[k]) && arrayOperands[k].m_bInRegister != 0;
    }
    if (!ok || HasError()) {
        // (Quiet code only: left as it is, the statement compiles on.)
        for (int32_t k = 0; k < 3; ++k) {
            ReleaseOperand(indexOperands[k]);
            ReleaseOperand(arrayOperands[k]);
        }
        return false;
    }
    for (int32_t k = 2; k >= 0; --k) {
        m_pMaker->EmitPush(uint32_t(indexOperands[k].m_nValueRegister));
        m_pMaker->EmitPush(uint32_t(arrayOperands[k].m_nValueRegister));
    }
    for (int32_t k = 0; k < 3; ++k) {
        ReleaseOperand(indexOperands[k]);
        ReleaseOperand(arrayOperands[k]);
    }
    // The native changes no register but r0 and the exception register.
    EmitCallNative(u"__nod_element_sum_store", 6);
    Settle();
    rJump = m_pMaker->EmitJumpIfTrue(regResult, 0);
    return true;
}

void ODCompiler::EndElementSumStore(uint32_t nJump) {
    Settle();
    m_pMaker->PatchJump(nJump, m_pMaker->GetCodePosition());
    // The two ways meet: nothing is known of the exception state.
    m_nExceptionInRegister = ~uint32_t(0);
    ForgetNoException();
}

bool ODCompiler::IsElementStore(ODCodeStream& stream, int32_t nMinPrecedence) {
    ODCodeStream cursor(stream);
    const int32_t nBefore = cursor.GetPosition();
    ODCode* pCode = cursor.PeekToken(0);
    return pCode != nullptr && cursor.GetPosition() == nBefore &&
           pCode->IsOperator(operatorAssign) &&
           g_odOperatorProperties[operatorAssign].m_binaryPrecedence > nMinPrecedence;
}

bool ODCompiler::ReadsElementLeftOperand(const ODCodeStream& stream, int32_t nMinPrecedence,
                                         bool bMembers) const {
    ODCodeStream cursor(stream);
    const int32_t nBefore = cursor.GetPosition();
    ODCode* pCode = cursor.PeekToken(0);
    if (pCode == nullptr || cursor.GetPosition() != nBefore ||
        pCode->m_type != ODCode::codeOperator) {
        // (A statement marker ends the expression.)
        return false;
    }
    const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
    const ODOperatorProperty& property = g_odOperatorProperties[id];
    if (!IsValueOperator(id) || (property.m_flags & operatorFlagBinary) == 0 ||
        property.m_binaryPrecedence <= nMinPrecedence) {
        return false;
    }
    const bool bIntegers = id == operatorModulo || (id >= operatorBitAnd && id <= operatorBitXor) ||
                           (id >= operatorShiftRightUnsigned && id <= operatorShiftRight);
    return IsPlainTail(cursor, 1, 0, bIntegers, bMembers);
}

bool ODCompiler::IsPendingElement(const Operand& o) {
    return o.m_bVariable != 0 && o.m_bAssignable == 0 && o.m_bInRegister != 0 &&
           (o.IsInteger() || o.IsReal());
}

bool ODCompiler::IsQuietOperand(const ODCodeStream& stream, int32_t nMinPrecedence) const {
    ODCodeStream cursor(stream);
    bool bTerm = false;  // the token before ended a term
    for (int32_t n = 0;; ++n) {
        ODCode* pCode = cursor.PeekToken(n);
        if (pCode == nullptr || pCode->IsStatementMarker()) {
            return true;
        }
        switch (pCode->m_type) {
            case ODCode::codeLiteral: {
                const ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
                if (bTerm || pValue == nullptr ||
                    (pValue->m_idType != ODObject::typeInteger &&
                     pValue->m_idType != ODObject::typeNumber)) {
                    return false;
                }
                bTerm = true;
                break;
            }
            case ODCode::codeSymbol: {
                const Variable* pVariable =
                    FindLocal(static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText());
                if (bTerm || pVariable == nullptr || pVariable->m_bPointer != 0 ||
                    pVariable->m_bReference != 0 || pVariable->m_nKind < kindInt8 ||
                    pVariable->m_nKind > kindFloat64) {
                    return false;
                }
                // Not an element, a call or a member.
                ODCode* pNext = cursor.PeekToken(n + 1);
                if (pNext != nullptr && pNext->m_type == ODCode::codeParenthesis) {
                    return false;
                }
                bTerm = true;
                break;
            }
            case ODCode::codeOperator: {
                const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
                if (id == operatorComma || id == operatorSemicolon) {
                    return true;
                }
                const ODOperatorProperty& property = g_odOperatorProperties[id];
                if (bTerm && (property.m_flags & operatorFlagBinary) != 0 &&
                    property.m_binaryPrecedence <= nMinPrecedence) {
                    // The operand ended.
                    return true;
                }
                // Operators of numbers that cannot raise (no division, no
                // remainder, no step, no assignment, no branch).
                const bool bQuiet = (id >= operatorAdd && id <= operatorMultiply) ||
                                    (id >= operatorBitAnd && id <= operatorShiftRight) ||
                                    (id >= operatorEqual && id <= operatorGreater) ||
                                    id == operatorLogicalNot;
                if (!bQuiet) {
                    return false;
                }
                bTerm = false;
                break;
            }
            default:
                return false;
        }
    }
}

bool ODCompiler::MayRebindLocal(const ODCodeStream& stream, const Variable* pVariable) const {
    // A cell's variable and a boxed local's object are seen by the vars
    // and calls given them; this is the caller's.
    if (pVariable == nullptr || pVariable->m_bCell != 0 || pVariable->m_bBoxedNumber != 0 ||
        pVariable->m_bUnrecorded != 0 || pVariable == m_pThisVariable) {
        return true;
    }
    ODCodeStream cursor(stream);
    int32_t nIndex = 0;
    cursor.PeekToken(0, &nIndex);
    return cursor.m_pGroup == nullptr || AssignsLocal(cursor.m_pGroup, nIndex, true, pVariable);
}

namespace {

// An assignment operator or a step (++, --): what rebinds a name beside it.
bool IsRebindingOperator(const ODCode* pCode) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<const ODCodeOperator*>(pCode)->m_idOperator;
    return (id >= operatorAssign && id <= operatorShiftRightAssign) || id == operatorIncrement ||
           id == operatorDecrement;
}

}  // namespace

bool ODCompiler::AssignsLocal(ODParenthesis* pGroup, int32_t nStart, bool bStatement,
                              const Variable* pVariable) const {
    const uint32_t nCount = pGroup->GetCount();
    for (uint32_t i = uint32_t(std::max(nStart, 0)); i < nCount; ++i) {
        ODCode* pCode = pGroup->GetAt(i);
        if (pCode == nullptr) {
            continue;
        }
        if (bStatement && (pCode->IsStatementMarker() || pCode->IsOperator(operatorSemicolon))) {
            return false;
        }
        if (pCode->m_type == ODCode::codeParenthesis) {
            // (A group is read whole.)
            if (AssignsLocal(static_cast<ODParenthesis*>(pCode), 0, false, pVariable)) {
                return true;
            }
        } else if (pCode->m_type == ODCode::codeSymbol &&
                   FindLocal(static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText()) == pVariable) {
            // The name assigned or stepped; or last in its group, which an
            // assignment may follow ((a) = b).
            const ODCode* pNext = i + 1 < nCount ? pGroup->GetAt(i + 1) : nullptr;
            const ODCode* pBefore = i > 0 ? pGroup->GetAt(i - 1) : nullptr;
            if (pNext == nullptr || IsRebindingOperator(pNext) ||
                (pBefore != nullptr && (pBefore->IsOperator(operatorIncrement) ||
                                        pBefore->IsOperator(operatorDecrement)))) {
                return true;
            }
        }
    }
    return false;
}

bool ODCompiler::HoldPendingPlace(Operand& place, const ODCodeStream& stream) {
    if (place.m_nReferenceRegister >= 0 || !MayRebindLocal(stream, place.m_pPlaceLocal)) {
        return true;
    }
    // The count add_ptr_ref takes by the address (any address inside the
    // window finds it), given back by release_ptr_ref with the operand.
    const int32_t r = AllocateTemporary();
    if (r < 0) {
        return false;
    }
    const auto v = uint32_t(place.m_nValueRegister);
    EmitCallNative1(u"__nod_add_ptr_ref", v);
    m_pMaker->EmitMove(uint32_t(r), v);
    place.m_nReferenceRegister = r;
    place.m_nReferenceKind = 0;
    return true;
}

bool ODCompiler::EmitElementProbe(const Operand& element) {
    const int32_t rProbe = AllocateTemporary();
    if (rProbe < 0) {
        return false;
    }
    m_pMaker->EmitLoad(uint32_t(rProbe), MemoryTypeOfKind(element.m_nKind, false), regZeroBase,
                       element.m_nDisplacement, element.m_nValueRegister);
    FreeTemporary(rProbe);
    return true;
}

namespace {

// True when the expression loop at that minimum precedence ends at the
// token: nothing more applies to its value.
bool EndsExpression(ODCode* pCode, int32_t nMinPrecedence) {
    if (pCode == nullptr) {
        return true;
    }
    if (pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const ODOperatorProperty& property =
        g_odOperatorProperties[static_cast<ODCodeOperator*>(pCode)->m_idOperator];
    if ((property.m_flags & operatorFlagPostfix) != 0) {
        return nMinPrecedence >= property.m_postfixPrecedence;
    }
    return (property.m_flags & operatorFlagBinary) != 0 &&
           property.m_binaryPrecedence <= nMinPrecedence;
}

}  // namespace

bool ODCompiler::CompileExpression(Operand& a, ODCodeStream& stream, int32_t nMinPrecedence) {
    // Whether this term's value is only realized (see m_bNumberTerm).
    const bool bNumberTerm = m_bNumberTerm != 0;
    m_bNumberTerm = 0;
    const bool bRealTerm = m_bRealTerm != 0;
    m_bRealTerm = 0;
    const uint8_t nNumberAssignTerm = m_nNumberAssignTerm;
    m_nNumberAssignTerm = 0;
    // Whether this expression's value is handed to a var as it is.
    const uint8_t nObjectTaken = m_bObjectTaken;
    const bool bObjectTaken = nObjectTaken != 0;
    m_bObjectTaken = 0;
    // The String local this expression's value is assigned to (see
    // m_pAssignTarget).
    Variable* const pAssignTarget = m_pAssignTarget;
    m_pAssignTarget = nullptr;
    // Whether nothing reads this expression's value (see m_bStatementValue).
    const bool bStatementValue = m_bStatementValue != 0;
    m_bStatementValue = 0;
    DepthGuard depth;
    if (t_nExpressionDepth > kMaxExpressionDepth) {
        Refuse();
        return false;
    }
    ReleaseMemberOperand();

    // The term.
    ODCode* pCode = stream.PeekToken(0);
    if (pCode == nullptr) {
        RaiseError(u"数式の解釈中に文末に到達しました");
        return false;
    }
    stream.NextToken(0);
    SetCurrentPosition(pCode->m_iSource);
    // The previous step left a member of an integer class (see
    // m_bIntegerMemberRead), and the name of one left unread.
    uint8_t bIntegerMember = 0;
    const char16_t* pwszDeferredMember = nullptr;
    switch (pCode->m_type) {
        case ODCode::codeLiteral: {
            ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
            ODObject* pCopy = pValue != nullptr ? pValue->Clone(m_pContext) : nullptr;
            if (pCopy == nullptr) {
                RaiseError(u"内部エラー：未定義コードを解釈できません");
                return false;
            }
            a.SetConstant(m_pContext, pCopy, pCopy->GetClass());
            break;
        }
        case ODCode::codeControl: {
            const int32_t id = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
            if (id == keywordFunction) {
                Refuse();
                return false;
            }
            if (id == keywordThis) {
                if (m_pThisVariable == nullptr) {
                    Refuse();
                    return false;
                }
                // Without an object (a function called as a function) the
                // interpreter has no this to give: its error, here.
                Operand check(this);
                check.SetLocal(m_pThisVariable);
                if (!EmitNullThisError(check, u"this は存在しません")) {
                    return false;
                }
                ReleaseOperand(check);
                a.SetLocal(m_pThisVariable);
                break;
            }
            if (id == keywordSuper) {
                if (!CompileSuper(a, stream)) {
                    return false;
                }
                break;
            }
            if (id >= keywordBoolean && id <= keywordDouble) {
                ODClass* pClass = BuiltinClass(id - kTypeKeywordToClass);
                if (pClass == nullptr) {
                    RaiseNameError(odKeywordText(id), u" は定義されていない基本型です");
                    return false;
                }
                ODObject::AddRef(pClass);
                a.SetConstant(m_pContext, pClass, pClass->GetClass());
                break;
            }
            RaiseError(u"数式中に不正な予約語が含まれています");
            return false;
        }
        case ODCode::codeOperator: {
            const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
            if ((g_odOperatorProperties[id].m_flags & operatorFlagPrefix) == 0) {
                RaiseNameError(OperatorText(id), u" 演算子には左辺が必要です");
                return false;
            }
            if (id == operatorNew) {
                if (!CompileNew(a, stream)) {
                    return false;
                }
                break;
            }
            // The operator's errors are reported where its operand ended, as
            // the interpreter reports them.
            if (!CompileExpression(a, stream, kPrefixPrecedence) || IsRefused()) {
                return false;
            }
            if ((id == operatorIncrement || id == operatorDecrement) && bObjectTaken &&
                EndsTerm(stream.PeekToken(0), nMinPrecedence)) {
                // A prefix step's value is the local's own object.
                if (Variable* pShared = RegisterLocalRead(a)) {
                    return RequestSharedBox(pShared);
                }
            }
            if (!CompileUnary(a, id)) {
                return false;
            }
            break;
        }
        case ODCode::codeParenthesis: {
            auto* pGroup = static_cast<ODParenthesis*>(pCode);
            if (pGroup->m_bracket != ODParenthesis::bracketParenthesis) {
                Refuse();
                return false;
            }
            ODCodeStream inner(pGroup);
            // A parenthesised value that is the whole expression is handed
            // on as it is too.
            m_bObjectTaken =
                bObjectTaken && EndsTerm(stream.PeekToken(0), nMinPrecedence) ? nObjectTaken : 0;
            if (!CompileExpression(a, inner, 0) || IsRefused()) {
                return false;
            }
            if (ODClass* pClass = ConstantClass(a)) {
                // A cast: the class applies to the next term.
                Operand term(this);
                if (!CompileExpression(term, stream, kPrefixPrecedence) || IsRefused()) {
                    return false;
                }
                if (!CompileCast(term, pClass, true)) {
                    return false;
                }
                MoveOperand(a, term);
            }
            break;
        }
        case ODCode::codeSymbol: {
            const char16_t* pwszSymbol = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            bool bRead = false;
            if (!CompileThisIntegerMember(a, pwszSymbol, stream, nMinPrecedence,
                                          nNumberAssignTerm != 0 ? nNumberAssignTerm
                                          : bNumberTerm          ? 4
                                                                 : 0,
                                          bRead)) {
                return false;
            }
            if (!bRead && !CompileSymbol(a, pwszSymbol)) {
                return false;
            }
            bIntegerMember = m_bIntegerMemberRead;
            pwszDeferredMember = m_pwszDeferredMember;
            m_bIntegerMemberRead = 0;
            break;
        }
        default:
            RaiseError(u"内部エラー：未定義コードを解釈できません");
            return false;
    }
    if (IsRefused()) {
        return false;
    }

    // Postfix and binary operators. bOwnResult: the value is the result of
    // the previous step, a value operator of this loop (see
    // m_nOwnResultRegister).
    bool bOwnResult = false;
    bool bFirstStep = true;
    for (;;) {
        const bool bOwnLeft = bOwnResult;
        bOwnResult = false;
        const uint8_t bIntegerMemberLeft = bIntegerMember;
        bIntegerMember = 0;
        const char16_t* const pwszDeferredLeft =
            bIntegerMemberLeft == 2 ? pwszDeferredMember : nullptr;
        const bool bFirst = bFirstStep;
        bFirstStep = false;
        pCode = stream.PeekToken(0);
        if (pCode == nullptr) {
            return true;
        }
        if (pCode->m_type == ODCode::codeOperator) {
            const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
            const ODOperatorProperty& property = g_odOperatorProperties[id];
            if ((property.m_flags & operatorFlagPostfix) != 0) {
                if (nMinPrecedence >= property.m_postfixPrecedence) {
                    return true;
                }
                stream.NextToken(0);
                SetCurrentPosition(pCode->m_iSource);
                Operand old(this);
                if (!CopyOperand(old, a)) {
                    return false;
                }
                m_bPostfixStep = 1;
                const bool bStepped = CompileUnary(a, id);
                m_bPostfixStep = 0;
                if (!bStepped) {
                    return false;
                }
                ReleaseOperand(a);
                MoveOperand(a, old);
                continue;
            }
            if ((property.m_flags & operatorFlagBinary) == 0) {
                SetCurrentPosition(pCode->m_iSource);
                RaiseError(u"数式の書式エラー：単項演算子の用法が不正です");
                return false;
            }
            if (property.m_binaryPrecedence <= nMinPrecedence) {
                return true;
            }
            stream.NextToken(0);
            SetCurrentPosition(pCode->m_iSource);
            if ((property.m_flags & operatorFlagSpecial) != 0) {
                bool bDone = false;
                switch (id) {
                    case operatorScope:
                    case operatorMember:
                        m_nNumberMember = id == operatorMember ? nNumberAssignTerm : 0;
                        if (id == operatorMember && m_nNumberMember == 0 && bNumberTerm) {
                            // Only realized: a member of an integer class
                            // may be read as a number (see CompileMember).
                            m_nNumberMember = 4;
                        }
                        m_nNumberMemberPrecedence = nMinPrecedence;
                        bDone = CompileMember(a, stream, id);
                        m_nNumberMember = 0;
                        bIntegerMember = m_bIntegerMemberRead;
                        pwszDeferredMember = m_pwszDeferredMember;
                        m_bIntegerMemberRead = 0;
                        break;
                    case operatorLogicalAnd:
                    case operatorLogicalOr: {
                        // The right side runs only when the left does not
                        // decide. The cache is settled on both sides of the
                        // jump, so both paths leave it alike.
                        if (!ToBoolean(a)) {
                            return false;
                        }
                        Settle();
                        // The left side that decides leaves the position at
                        // the operator, the right side at its own end.
                        BeginPathPositions();
                        EmitPathPosition();
                        const auto r = uint32_t(a.m_nValueRegister);
                        const uint32_t nSkip = id == operatorLogicalAnd
                                                   ? m_pMaker->EmitJumpIfFalse(r)
                                                   : m_pMaker->EmitJumpIfTrue(r, 0);
                        Operand right(this);
                        if (!CompileExpression(
                                right, stream,
                                id == operatorLogicalAnd ? kAndPrecedence : kOrPrecedence) ||
                            IsRefused() || !ToBoolean(right)) {
                            return false;
                        }
                        m_pMaker->EmitMove(r, uint32_t(right.m_nValueRegister));
                        ReleaseOperand(right);
                        Settle();
                        EmitPathPosition();
                        m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
                        EndPathPositions();
                        bDone = true;
                        break;
                    }
                    case operatorConditional:
                        bDone = CompileConditional(a, stream, nObjectTaken);
                        break;
                    default: {
                        SString strMessage(u"内部エラー：");
                        strMessage.AppendText(OperatorText(id));
                        strMessage.AppendText(u" は未定義の特殊演算子です");
                        RaiseError(strMessage.GetText());
                        return false;
                    }
                }
                if (!bDone || IsRefused()) {
                    return false;
                }
                continue;
            }
            ReleaseMemberOperand();
            // The assignment's own String local read as the term (s = s + t).
            const bool bTargetLeft = bFirst && pAssignTarget != nullptr && id == operatorAdd &&
                                     a.m_bVariable != 0 && a.m_bInRegister == 0 &&
                                     a.m_pVariable == pAssignTarget && a.m_pConstant == nullptr;
            // A value left in a cache register (a pointer local) gets a
            // register of its own: the right side may call script code,
            // which leaves the cache registers as it likes.
            if (a.m_bPinned != 0 && !LoadOperand(a, true)) {
                return false;
            }
            int32_t nRight = property.m_binaryPrecedence;
            if ((property.m_flags & operatorFlagRightAssociative) != 0) {
                --nRight;
            }
            Operand right(this);
            m_bNumberTerm = (a.IsInteger() || a.IsReal()) && RealizesRight(id);
            // A real element may be read as a real only where its state
            // cannot matter: on the right of a real-state left side, not
            // assigned.
            m_bRealTerm = m_bNumberTerm != 0 && a.IsReal() && id != operatorAssign;
            if (m_bNumberTerm != 0 && IsAssignment(id)) {
                // As the assignment realizes an untyped right side: a real
                // destination computes +, -, * and / in reals whatever the
                // member holds; an integer one the same with an integer
                // member only (an Integer computes with a real in reals);
                // a member assigned to a real keeps its state (an object).
                const bool bArithmetic = id != operatorAssign && id < operatorModuloAssign;
                if (a.IsReal()) {
                    m_nNumberAssignTerm = bArithmetic ? 2 : id == operatorAssign ? 0 : 1;
                } else {
                    m_nNumberAssignTerm = bArithmetic ? 3 : 1;
                }
            }
            // = to a member of an integer class: its Integer's Assign
            // realizes the right side as an integer local's assignment
            // does, so the right side is compiled as for one.
            // (A target left unread: a is the object that holds it.)
            const bool bDeferredTarget = pwszDeferredLeft != nullptr && id == operatorAssign;
            const bool bIntegerMemberTarget =
                bDeferredTarget || (bIntegerMemberLeft == 1 && id == operatorAssign &&
                                    a.IsObject() && (a.m_nModifiers & 0x400) == 0);
            if (bIntegerMemberTarget) {
                m_bNumberTerm = 1;
                m_bRealTerm = 0;
                m_nNumberAssignTerm = 1;
            }
            if (IsPendingElement(a) && !IsQuietOperand(stream, nRight)) {
                // An element or a field read or assigned: the interpreter
                // reads the element (or finds the place, and raises for one
                // outside the window) before the right side runs, whose
                // errors and calls come after, and whose own elements add
                // places to the code-to-source map. A read of the place
                // faults as that does, where the element's index ended.
                if (!EmitElementProbe(a) || !HoldPendingPlace(a, stream)) {
                    return false;
                }
            }
            // The right side of = for a String local may append to it.
            m_pAssignTarget = nullptr;
            if (id == operatorAssign && a.m_bVariable != 0 && a.m_bAssignable != 0 &&
                a.m_bInRegister == 0 && a.m_pVariable != nullptr && a.IsObject() &&
                a.m_pClass == BuiltinClass(ODContext::classString) &&
                a.m_pVariable->m_bBoxedNumber == 0 && a.m_pVariable->m_bCell == 0 &&
                a.m_pVariable != m_pThisVariable && (a.m_nModifiers & 0x400) == 0) {
                m_pAssignTarget = a.m_pVariable;
            }
            // The right side of = for a var or Object local is handed to it
            // as it is.
            m_bObjectTaken = 0;
            if (id == operatorAssign && TakesObjectItself(a)) {
                // A var local, an untyped element or member: 2 (see
                // m_bObjectTaken).
                const bool bLocal = a.m_bVariable != 0 && a.m_bInRegister == 0;
                m_bObjectTaken = !bLocal || TakesVariableItself(a.m_pClass) ? 2 : 1;
            }
            if (bIntegerMemberTarget) {
                m_bObjectTaken = 0;
            }
            // A String local assigned an element of a String[] alone: read
            // and cast in one call (see m_pElementCastLocal).
            m_pElementCastDone = nullptr;
            if (m_pAssignTarget != nullptr && m_bObjectTaken == 0 &&
                m_pAssignTarget->m_bReference != 0 && m_pAssignTarget->m_bPointer == 0 &&
                m_pAssignTarget->m_bUnrecorded == 0 && stream.PeekToken(0) != nullptr &&
                stream.PeekToken(0)->m_type == ODCode::codeSymbol &&
                stream.PeekToken(1) != nullptr &&
                stream.PeekToken(1)->IsParenthesis(ODParenthesis::bracketSquare)) {
                ODCode* pEnd = stream.PeekToken(2);
                if (pEnd == nullptr || pEnd->IsOperator(operatorSemicolon) ||
                    EndsExpression(pEnd, nRight)) {
                    m_pElementCastLocal = m_pAssignTarget;
                }
            }
            // Its errors are reported where the right side ended.
            const bool bRight = CompileExpression(right, stream, nRight);
            m_pElementCastLocal = nullptr;
            if (!bRight || IsRefused()) {
                m_pAssignTarget = nullptr;
                m_pElementCastDone = nullptr;
                return false;
            }
            m_pAssignTarget = nullptr;
            m_bTargetLeftOperand =
                bTargetLeft && EndsExpression(stream.PeekToken(0), nMinPrecedence) ? 1 : 0;
            m_bOwnLeftOperand = bOwnLeft && id == operatorAdd ? 1 : 0;
            m_bDiscardedAssignment = bStatementValue && id == operatorAssign &&
                                             EndsExpression(stream.PeekToken(0), nMinPrecedence)
                                         ? 1
                                         : 0;
            m_nOwnResultRegister = -1;
            m_bDeferredFirstRead = 0;
            const bool bInPlace =
                bIntegerMemberTarget && m_bDiscardedAssignment != 0 && IsIntegerMemberValue(right);
            bool bCompiled = false;
            if (bInPlace) {
                bCompiled = bDeferredTarget ? EmitDeferredMemberAssign(a, pwszDeferredLeft, right)
                                            : EmitIntegerMemberAssign(a, right);
            } else {
                bCompiled = (!bDeferredTarget || ReadDeferredMemberTarget(a, pwszDeferredLeft)) &&
                            CompileBinary(a, right, id);
            }
            m_bDiscardedAssignment = 0;
            m_bOwnLeftOperand = 0;
            m_bTargetLeftOperand = 0;
            m_pElementCastDone = nullptr;
            if (id == operatorAssign && m_pKeptSumTarget != nullptr) {
                // A sum whose count the assignment's cast did not settle.
                m_pKeptSumTarget = nullptr;
                m_nKeptSumRegister = -1;
                Refuse();
                return false;
            }
            // Only this step's own operator result counts: an assignment
            // gives back its target.
            bOwnResult = bCompiled && !IsAssignment(id) && m_nOwnResultRegister >= 0 &&
                         a.IsObject() && a.m_bInRegister != 0 && a.m_bVariable == 0 &&
                         a.m_pConstant == nullptr && a.m_nValueRegister == m_nOwnResultRegister;
            m_nOwnResultRegister = -1;
            if (!bCompiled) {
                return false;
            }
            ReleaseOperand(right);
            if (IsRefused()) {
                return false;
            }
            continue;
        }
        if (pCode->m_type == ODCode::codeParenthesis) {
            auto* pGroup = static_cast<ODParenthesis*>(pCode);
            SetCurrentPosition(pCode->m_iSource);
            if (pGroup->m_bracket == ODParenthesis::bracketSquare) {
                stream.NextToken(0);
                m_pElementStore = IsElementStore(stream, nMinPrecedence) ? &stream : nullptr;
                m_bRealElement = 0;
                if (bNumberTerm && EndsTerm(stream.PeekToken(0), nMinPrecedence)) {
                    m_bNumberElement = 1;
                    m_bRealElement = bRealTerm ? 1 : 0;
                } else if (ReadsElementLeftOperand(stream, nMinPrecedence)) {
                    m_bNumberElement = 2;
                } else {
                    m_bNumberElement = 0;
                }
                if (!CompileElement(a, pGroup)) {
                    return false;
                }
            } else if (pGroup->m_bracket == ODParenthesis::bracketParenthesis) {
                stream.NextToken(0);
                if (!CompileCall(a, pGroup)) {
                    return false;
                }
            } else {
                RaiseError(u"数式の書式エラー：{} 括弧が不正です");
                return false;
            }
            if (IsRefused()) {
                return false;
            }
            continue;
        }
        SetCurrentPosition(pCode->m_iSource);
        RaiseError(u"数式の書式エラー：項間に演算子がありません");
        return false;
    }
}

// ---------------------------------------------------------- the conditional

bool ODCompiler::CompileConditional(Operand& a, ODCodeStream& stream, uint8_t nObjectTaken) {
    const bool bObjectTaken = nObjectTaken != 0;
    if (!ToBoolean(a)) {
        return false;
    }
    Settle();
    BeginPathPositions();
    const auto r = uint32_t(a.m_nValueRegister);
    const uint32_t nFalse = m_pMaker->EmitJumpIfFalse(r);
    const int32_t rReference = AllocateTemporary();
    if (rReference < 0) {
        return false;
    }
    bool bReferenceUsed = false;

    // A branch's value. Handed to a var as it is, a number or an object
    // is an object of its own (the branch's own object: a typed local read
    // there is boxed, and a boxed local's object is taken itself).
    auto compileBranch = [&](Operand& o, int32_t nPrecedence) {
        m_bObjectTaken = nObjectTaken;
        if (!CompileExpression(o, stream, nPrecedence) || IsRefused()) {
            return false;
        }
        if (bObjectTaken) {
            if (Variable* pShared = RegisterLocalRead(o)) {
                return RequestSharedBox(pShared);
            }
            // A var takes a local's variable as it is.
            if (nObjectTaken == 2 && !TakeVariableItself(o)) {
                return false;
            }
            if (o.IsObject() || o.IsInteger() || o.IsReal()) {
                return ToObject(o) && MakeCounted(o);
            }
        }
        return LoadOperand(o, false) && RealizeOperand(o) && MakeCounted(o);
    };

    // The true branch.
    Operand t(this);
    if (!compileBranch(t, kBranchPrecedence)) {
        return false;
    }
    a.CopyType(t);
    const int32_t nTrueDisplacement = t.m_nDisplacement;
    if (nTrueDisplacement != 0) {
        m_pMaker->EmitAddImmediate(r, uint32_t(t.m_nValueRegister), nTrueDisplacement);
    } else if (uint32_t(t.m_nValueRegister) != r) {
        m_pMaker->EmitMove(r, uint32_t(t.m_nValueRegister));
    }
    // A branch's reference moves to the shared reference register.
    auto takeReference = [&](Operand& o) {
        m_pMaker->EmitMove(uint32_t(rReference), uint32_t(o.m_nReferenceRegister));
        bReferenceUsed = true;
        if (o.m_nReferenceRegister != o.m_nValueRegister) {
            FreeTemporary(o.m_nReferenceRegister);
        }
        o.m_nReferenceRegister = -1;
    };
    const bool bTrueCounted = t.m_nReferenceRegister >= 0;
    const uint8_t nReferenceKind = t.m_nReferenceKind;
    if (bTrueCounted) {
        takeReference(t);
    }
    ReleaseOperand(t);
    Settle();
    // Each branch leaves the position at its own end (the one not taken is
    // passed over unread).
    EmitPathPosition();
    const uint32_t nEnd = m_pMaker->EmitJump(0);
    m_pMaker->PatchJump(nFalse, m_pMaker->GetCodePosition());

    if (stream.PassOperator(operatorColon) == nullptr) {
        RaiseError(u"数式の書式エラー：? に対応する : が見つかりません");
        return false;
    }

    // The false branch, which must agree with the true one.
    Operand f(this);
    if (!compileBranch(f, kConditionalPrecedence)) {
        return false;
    }
    const bool bFalseCounted = f.m_nReferenceRegister >= 0;
    const auto v = uint32_t(f.m_nValueRegister);
    bool bConvertTrue = false;
    bool bMoveReference = false;
    if (a.IsInteger() && f.IsInteger() && !bTrueCounted && !bFalseCounted) {
        auto widen = [](int32_t k) {
            return k == kindUint8 || k == kindUint16 || k == kindUint32 ? k + 1 : k;
        };
        if (a.m_nKind != f.m_nKind) {
            const int32_t nKind = widen(a.m_nKind > f.m_nKind ? a.m_nKind : f.m_nKind);
            if (nKind != a.m_nKind) {
                a.m_nKind = nKind;
                a.m_pClass = nKind == f.m_nKind   ? f.m_pClass
                             : nKind == kindInt16 ? BuiltinClass(kShortClass)
                             : nKind == kindInt32 ? BuiltinClass(kIntClass)
                                                  : BuiltinClass(kLongClass);
            }
        }
        if (v != r) {
            m_pMaker->EmitMove(r, v);
        }
    } else if (a.IsReal() && f.IsInteger()) {
        m_pMaker->EmitOp2(kOpConvertToReal, r, v);
    } else if (a.IsInteger() && f.IsReal() && !bTrueCounted) {
        // The true branch's integer becomes a real where both paths meet.
        bConvertTrue = true;
        a.CopyType(f);
        if (v != r) {
            m_pMaker->EmitMove(r, v);
        }
    } else if (a.IsReal() && f.IsReal()) {
        a.m_nKind = kindFloat64;
        a.m_pClass = BuiltinClass(kDoubleClass);
        if (v != r) {
            m_pMaker->EmitMove(r, v);
        }
    } else if ((a.IsPointer() && f.IsPointer() && a.m_pClass == f.m_pClass &&
                bTrueCounted == bFalseCounted) ||
               (a.IsObject() && f.IsObject() && (a.m_pClass == f.m_pClass || bObjectTaken))) {
        if (a.IsObject() && a.m_pClass != f.m_pClass) {
            // Objects of two classes, handed on as they are: untyped.
            a.m_pClass = nullptr;
        }
        if (f.m_nDisplacement != 0) {
            m_pMaker->EmitAddImmediate(r, v, f.m_nDisplacement);
        } else if (v != r) {
            m_pMaker->EmitMove(r, v);
        }
        bMoveReference = bFalseCounted;
    } else {
        RaiseError(u"? : 演算子で各項の評価型が一致しません");
        return false;
    }
    if (bMoveReference) {
        takeReference(f);
    }
    ReleaseOperand(f);
    Settle();
    EmitPathPosition();
    if (bConvertTrue) {
        const uint32_t nJoin = m_pMaker->EmitJump(0);
        m_pMaker->PatchJump(nEnd, m_pMaker->GetCodePosition());
        m_pMaker->EmitOp2(kOpConvertToReal, r, r);
        m_pMaker->PatchJump(nJoin, m_pMaker->GetCodePosition());
    } else {
        m_pMaker->PatchJump(nEnd, m_pMaker->GetCodePosition());
    }
    a.m_nDisplacement = 0;
    if (bReferenceUsed && (bTrueCounted || bMoveReference)) {
        a.m_nReferenceRegister = rReference;
        a.m_nReferenceKind = nReferenceKind;
    } else {
        FreeTemporary(rReference);
        a.m_nReferenceRegister = -1;
    }
    EndPathPositions();
    return true;
}

// -------------------------------------------------------------- unary

bool ODCompiler::CompileUnary(Operand& a, int32_t id) {
    const bool bStep = id == operatorIncrement || id == operatorDecrement;
    if (a.IsObject()) {
        if (!bStep && (!LoadOperand(a, false) || !RealizeOperand(a))) {
            return false;
        }
    }
    auto checkStep = [&](const char16_t* pwszConstIncrement, const char16_t* pwszConstDecrement,
                         const char16_t* pwszNotIncrement, const char16_t* pwszNotDecrement) {
        if ((a.m_nModifiers & 0x400) != 0) {
            RaiseError(id == operatorIncrement ? pwszConstIncrement : pwszConstDecrement);
            return false;
        }
        if (a.m_bVariable == 0) {
            RaiseError(id == operatorIncrement ? pwszNotIncrement : pwszNotDecrement);
            return false;
        }
        return true;
    };

    if (a.IsPointer()) {
        if (bStep) {
            if (!checkStep(u"const オブジェクトへのインクリメントです",
                           u"const オブジェクトへのデクリメントです",
                           u"左辺式ではないオブジェクトのインクリメントです",
                           u"左辺式ではないオブジェクトのデクリメントです")) {
                return false;
            }
            if (a.m_bAssignable == 0 || a.m_bInRegister != 0 || a.m_pVariable == nullptr) {
                RaiseError(id == operatorIncrement
                               ? u"左辺式ではないオブジェクトのインクリメントです"
                               : u"左辺式ではないオブジェクトのデクリメントです");
                return false;
            }
            auto* pClass = vslDynamicCast<ODTypedArrayPointerClass>(a.m_pClass);
            const auto nSize = int32_t(pClass != nullptr ? pClass->GetElementSize() : 1);
            Variable* v = a.m_pVariable;
            if (!LoadOperand(a, true)) {
                return false;
            }
            const auto r = uint32_t(a.m_nValueRegister);
            m_pMaker->EmitAddImmediate(r, r, id == operatorIncrement ? nSize : -nSize);
            WriteVariable(v, r);
            return true;
        }
        if (id == operatorLogicalNot) {
            if (!LoadOperand(a, true)) {
                return false;
            }
            m_pMaker->EmitOp2(kOpEqual, uint32_t(a.m_nValueRegister), regZero);
            ReleaseHeldReference(a);
            a.m_nKind = kindInt8;
            a.m_bPointer = 0;
            a.m_pClass = BuiltinClass(kBooleanClass);
            a.m_nDisplacement = 0;
            return true;
        }
        SString strMessage(u"ポインタエラー：");
        strMessage.AppendText(OperatorText(id));
        strMessage.AppendText(u" は定義されない単項演算子です");
        RaiseError(strMessage.GetText());
        return false;
    }

    if (a.IsObject()) {
        const char16_t* pwszNative = nullptr;
        switch (id) {
            case operatorAdd:
                pwszNative = u"__nod_operator_plus";
                break;
            case operatorSubtract:
                pwszNative = u"__nod_operator_negate";
                break;
            case operatorBitNot:
                pwszNative = u"__nod_operator_bit_not";
                break;
            case operatorIncrement:
                pwszNative = u"__nod_operator_increment";
                break;
            case operatorDecrement:
                pwszNative = u"__nod_operator_decrement";
                break;
            case operatorLogicalNot:
                pwszNative = u"__nod_operator_logical_not";
                break;
            default: {
                RaiseNameError(OperatorText(id), u" は定義されない単項演算子です");
                return false;
            }
        }
        if (bStep && (a.m_nModifiers & 0x400) != 0) {
            RaiseError(id == operatorIncrement ? u"const オブジェクトへのインクリメントです"
                                               : u"const オブジェクトへのデクリメントです");
            return false;
        }
        if (!LoadOperand(a, false)) {
            return false;
        }
        if (id == operatorLogicalNot) {
            // The native answers with a flag, not an object.
            const auto v = uint32_t(a.m_nValueRegister);
            Settle();
            const SavedTemporaries saved = SaveTemporaries();
            m_pMaker->EmitPush(v);
            EmitCallNative(pwszNative, 1);
            RestoreTemporaries(saved);
            m_pMaker->EmitPush(regResult);
            ReleaseOperand(a);
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitPop(uint32_t(t));
            BecomeValue(a, t);
            a.m_nReferenceRegister = -1;
            a.m_nKind = kindInt8;
            a.m_pClass = BuiltinClass(kBooleanClass);
            return true;
        }
        return EmitObjectOperator(a, nullptr, pwszNative, id);
    }

    // Numbers.
    if (!IsNumber(a) && !(a.m_pConstant != nullptr && a.m_bInRegister == 0)) {
        RaiseNameError(OperatorText(id), u" は定義されない単項演算子です");
        return false;
    }
    if (bStep) {
        if (!checkStep(u"const オブジェクトへのインクリメントです",
                       u"const オブジェクトへのデクリメントです",
                       u"左辺式ではないオブジェクトのインクリメントです",
                       u"左辺式ではないオブジェクトのデクリメントです")) {
            return false;
        }
        if (IsBooleanClass(a.m_pClass)) {
            // A boolean stepped becomes a number in the interpreter's
            // variable: left to it.
            Refuse();
            return false;
        }
        if (a.IsReal() && a.m_bInRegister == 0 && a.m_pVariable != nullptr) {
            // A step makes the interpreter's Number integral.
            return RequestBox(a.m_pVariable);
        }
        if (a.IsReal()) {
            RaiseError(id == operatorIncrement ? u"不正な浮動小数点のインクリメントです"
                                               : u"不正な浮動小数点のデクリメントです");
            return false;
        }
        const uint32_t nOp = id == operatorIncrement ? kExprOpAdd : kOpSubtract;
        const int32_t nKind = a.m_nKind;
        if (a.m_bInRegister == 0 && UseLoopForms() && IsNumericLocal(a)) {
            // In place on the variable's cache register.
            Variable* v = a.m_pVariable;
            const int32_t c = FreeCacheRegisterOf(v);
            if (c >= 0) {
                const auto rc = uint32_t(c);
                m_pMaker->EmitOp2(nOp, rc, regOne);
                if (nKind < kindInt64 && v != m_pSteppedCounter) {
                    EmitNarrow(rc, rc, nKind);
                }
                WriteVariable(v, rc);
                // A postfix step's own value is dropped at once (the copy
                // made before is the result); a prefix step's value gets a
                // register of its own, which later code cannot change.
                int32_t r = c;
                if (m_bPostfixStep == 0) {
                    r = AllocateTemporary();
                    if (r < 0) {
                        return false;
                    }
                    m_pMaker->EmitMove(uint32_t(r), rc);
                } else {
                    PinRegister(c);
                }
                BecomeValue(a, r);
                a.m_bPinned = m_bPostfixStep;
                a.m_nReferenceRegister = -1;
                return true;
            }
        }
        if (a.m_bInRegister == 0) {
            Variable* v = a.m_pVariable;
            if (!LoadOperand(a, true)) {
                return false;
            }
            const auto r = uint32_t(a.m_nValueRegister);
            m_pMaker->EmitOp2(nOp, r, regOne);
            if (nKind < kindInt64) {
                EmitNarrow(r, r, nKind);
            }
            WriteVariable(v, r);
            return true;
        }
        // A memory reference: loaded, stepped and stored at its address.
        const auto rAddress = uint32_t(a.m_nValueRegister);
        const uint32_t nType = MemoryTypeOfKind(nKind, false);
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        m_pMaker->EmitLoad(uint32_t(t), nType, regZeroBase, a.m_nDisplacement, int32_t(rAddress));
        m_pMaker->EmitOp2(nOp, uint32_t(t), regOne);
        m_pMaker->EmitStore(uint32_t(t), nType, rAddress, a.m_nDisplacement);
        ReleaseOperand(a);
        BecomeValue(a, t);
        a.m_bPinned = 0;
        a.m_nReferenceRegister = -1;
        return true;
    }
    // A variable's value (or a cast's) has the width of its class, which
    // its negation and complement keep; an operation's result or an element
    // read through a pointer is 64-bit wide.
    const bool bOwnWidth = !(a.m_bVariable != 0 && a.m_bAssignable == 0 && a.m_bInRegister != 0);
    if (!LoadOperand(a, true)) {
        return false;
    }
    const auto r = uint32_t(a.m_nValueRegister);
    switch (id) {
        case operatorAdd:
            return true;
        case operatorSubtract:
            if (IsBooleanClass(a.m_pClass)) {
                // A boolean's negation is the integer of its stored value (1
                // for true) negated: the register's -1 or 0 already.
                a.SetClass(m_pContext, BuiltinClass(kLongClass));
                return true;
            }
            m_pMaker->EmitOp1(a.IsReal() ? kOpRealNegate : kOpNegate, r);
            if (!bOwnWidth && a.IsInteger()) {
                a.SetClass(m_pContext, BuiltinClass(kLongClass));
            } else if (a.IsInteger() && a.m_nKind < kindInt64) {
                // An integer's negation keeps its own width.
                EmitNarrow(r, r, a.m_nKind);
            }
            return true;
        case operatorBitNot:
            if (a.IsReal()) {
                // A real's integer is its low 32 bits, as the interpreter
                // takes it.
                m_pMaker->EmitOp2(kOpConvertToInteger, r, r);
                EmitNarrow(r, r, kindInt32);
                a.SetClass(m_pContext, BuiltinClass(kLongClass));
            }
            m_pMaker->EmitOp1(kOpNot, r);
            if (IsBooleanClass(a.m_pClass)) {
                // The complement of its integer (-1 for true) is an integer.
                a.SetClass(m_pContext, BuiltinClass(kLongClass));
            } else if (!bOwnWidth) {
                a.SetClass(m_pContext, BuiltinClass(kLongClass));
            } else if (a.IsInteger() && a.m_nKind < kindInt64) {
                // So does its complement (an unsigned kind stays unsigned).
                EmitNarrow(r, r, a.m_nKind);
            }
            return true;
        case operatorLogicalNot:
            m_pMaker->EmitOp2(a.IsReal() ? kOpRealEqual : kOpEqual, r, regZero);
            a.m_nKind = kindInt8;
            a.m_pClass = BuiltinClass(kBooleanClass);
            return true;
        default:
            RaiseNameError(OperatorText(id), u" は定義されない単項演算子です");
            return false;
    }
}

// -------------------------------------------------------------- binary

bool ODCompiler::CompileBinary(Operand& a, Operand& b, int32_t id) {
    // Set by the expression loop for this call only.
    const bool bOwnLeft = m_bOwnLeftOperand != 0;
    m_bOwnLeftOperand = 0;
    const bool bTargetLeft = m_bTargetLeftOperand != 0 && id == operatorAdd;
    m_bTargetLeftOperand = 0;
    Variable* const pTargetLocal = bTargetLeft ? a.m_pVariable : nullptr;
    const bool bDiscarded = m_bDiscardedAssignment != 0 && id == operatorAssign;
    m_bDiscardedAssignment = 0;
    // Two constants: the context's own operator, at compile time.
    if (IsConstant(a) && IsConstant(b) && id != operatorMemberPointer && id != operatorScope &&
        id != operatorMember) {
        ODObject* pLeft = a.m_pConstant;
        ODObject* pRight = b.m_pConstant;
        ODObject::AddRef(pLeft);
        ODObject::AddRef(pRight);
        ODObject* pResult = m_pContext->ApplyBinaryOperator(pLeft, pRight, id);
        if (pResult == nullptr) {
            return !HasError();
        }
        a.SetConstant(m_pContext, pResult, pResult->GetClass());
        return !HasError();
    }
    if ((a.m_nModifiers & 0x400) != 0 && IsAssignment(id)) {
        RaiseError(u"const オブジェクトへの代入です");
        return false;
    }
    switch (id) {
        case operatorScope:
        case operatorMember: {
            SString strMessage(u"内部エラー：");
            strMessage.AppendText(OperatorText(id));
            strMessage.AppendText(u" は定義されない二項演算子です");
            RaiseError(strMessage.GetText());
            return false;
        }
        case operatorMemberPointer: {
            auto* pOwner = new Operand(this);
            MoveOperand(*pOwner, a);
            SetMemberOperand(pOwner);
            MoveOperand(a, b);
            return true;
        }
        case operatorComma:
            ReleaseOperand(a);
            MoveOperand(a, b);
            return true;
        case operatorInstanceOf: {
            ODClass* pClass = ConstantClass(b);
            if (pClass == nullptr) {
                RaiseError(u"instanceof の右辺が型指定ではありません");
                Refuse();
                return false;
            }
            if (!ToObject(a)) {
                return false;
            }
            Settle();
            const auto s = uint32_t(ScratchRegister());
            if (HasError()) {
                return false;
            }
            m_pMaker->EmitMove(s, uint32_t(a.m_nValueRegister));
            m_pMaker->EmitLoadImmediate(s + 1, uint64_t(reinterpret_cast<uintptr_t>(pClass)));
            const SavedTemporaries saved = SaveTemporaries();
            m_pMaker->EmitPushRange(s, 2);
            EmitCallNative(u"__nod_operator_instance_of", 2);
            RestoreTemporaries(saved);
            m_pMaker->EmitPush(regResult);
            ReleaseOperand(a);
            ReleaseOperand(b);
            const int32_t t = AllocateTemporary();
            if (t < 0) {
                return false;
            }
            m_pMaker->EmitPop(uint32_t(t));
            BecomeValue(a, t);
            a.m_nReferenceRegister = -1;
            a.m_bPinned = 0;
            a.m_bPointer = 0;
            a.m_nKind = kindInt8;
            a.m_pClass = BuiltinClass(kBooleanClass);
            return true;
        }
        default:
            if (!IsDefinedBinary(id)) {
                RaiseNameError(OperatorText(id), u" は定義されない二項演算子です");
                return false;
            }
            break;
    }

    // Objects.
    if (a.IsObject()) {
        const bool bLocal = a.m_bVariable != 0 && a.m_bAssignable != 0 && a.m_bInRegister == 0 &&
                            a.m_pVariable != nullptr;
        if (bLocal && IsAssignment(id)) {
            NoteAssignedLocal(a.m_pVariable);
            if (id >= operatorAddAssign && id < operatorModuloAssign &&
                a.m_pVariable->m_bBoxedNumber != 0 && IsRealClass(a.m_pVariable->m_pClass) &&
                IsRealStateValue(b)) {
                // The boxed Number steps in place: with a real right side
                // its operator computes in reals, and its Assign takes the
                // real result.
                return EmitBoxedRealStep(a.m_pVariable, b, uint32_t(id - operatorAddAssign + 1));
            }
            if (id == operatorAssign &&
                (a.m_pVariable->m_bBoxedNumber != 0 || a.m_pVariable->m_bCell != 0)) {
                // The boxed Number takes the value in place.
                return EmitAssign(a, b);
            }
            if (id == operatorAssign) {
                // The variable drops its old value and holds the new one,
                // which must be an instance of its class.
                // (Every value is an Object.)
                ODClass* pClass = a.m_pClass;
                if (TakesObjectItself(pClass) && a.m_pVariable != m_pThisVariable) {
                    // A var takes a typed local's own object.
                    if (Variable* pShared = RegisterLocalRead(b)) {
                        return RequestSharedBox(pShared);
                    }
                    // A var takes another local's variable.
                    if (TakesVariableItself(pClass) && !TakeVariableItself(b)) {
                        return false;
                    }
                }
                m_bCastReleasedOld = 0;
                if (m_pElementCastDone != nullptr && m_pElementCastDone == a.m_pVariable) {
                    // Read and cast by cast_element_assign, which released
                    // the old value.
                    m_pElementCastDone = nullptr;
                    m_bCastReleasedOld = 1;
                } else if (pClass != nullptr && pClass != BuiltinClass(ODContext::classVar) &&
                           pClass != BuiltinClass(ODContext::classObject)) {
                    // The cast's native releases the local's old value.
                    m_pCastOldOf = a.m_pVariable;
                    const bool bCast = EmitObjectCast(b, pClass, false, true);
                    m_pCastOldOf = nullptr;
                    if (!bCast) {
                        return false;
                    }
                } else if (!ToObject(b)) {
                    return false;
                }
                Settle();
                Variable* v = a.m_pVariable;
                const auto s = uint32_t(b.m_nValueRegister);
                if (m_bCastReleasedOld == 0) {
                    ReleaseObjectVariable(v);
                }
                m_bCastReleasedOld = 0;
                WriteVariable(v, s);
                m_pMaker->EmitStore(s, 0, regFrame, v->m_nValueOffset);
                // The right side is released after this step and never read
                // again (the step's value is the local): the local takes
                // its count when it has one of its own.
                if (!TakeValueCount(b)) {
                    EmitCallNative1(u"__nod_add_ref", s);
                }
                return true;
            }
            // The operator's result becomes the variable's value.
            Operand value(this);
            value.CopyFrom(a);
            // An operator without a value names the compound operator, as
            // the interpreter's error does.
            if (!ToObject(value) || !ToObject(b) ||
                !EmitObjectOperator(value, &b, ObjectNative(PlainOperator(id)), id)) {
                return false;
            }
            if (!EmitAssign(a, value)) {
                return false;
            }
            ReleaseOperand(value);
            return true;
        }
        // == and != on an object local: the interpreter's local variable
        // compares the value it holds through Equals (a var holding
        // undefined is equal to null).
        const bool bVariableCompare =
            (id == operatorEqual || id == operatorNotEqual) && a.m_bVariable != 0 &&
            a.m_bInRegister == 0 && a.m_pVariable != nullptr && a.m_pVariable != m_pThisVariable &&
            a.m_pVariable->m_bBoxedNumber == 0;
        if (id == operatorAssign && TakesObjectItself(a)) {
            // An untyped element or member takes a typed local's own object,
            // and another local's variable.
            if (Variable* pShared = RegisterLocalRead(b)) {
                return RequestSharedBox(pShared);
            }
            if (!TakeVariableItself(b)) {
                return false;
            }
        }
        if (!bVariableCompare && !(bOwnLeft && id == operatorAdd) && !bTargetLeft &&
            IsConstant(b)) {
            // An integer literal on the right: one native makes it and lets
            // it go.
            bool ok = false;
            if (EmitLiteralOperator(a, b, id, ok)) {
                return ok;
            }
        }
        if (!ToObject(a) || !ToObject(b)) {
            return false;
        }
        if ((id == operatorEqual || id == operatorNotEqual) && !bVariableCompare &&
            odRegisterLiteralNatives()) {
            return EmitObjectEquality(a, b, id);
        }
        const char16_t* pwszNative = ObjectNative(id);
        if (bVariableCompare) {
            pwszNative = id == operatorEqual ? u"__nod_operator_variable_equal"
                                             : u"__nod_operator_variable_not_equal";
        } else if (bOwnLeft && id == operatorAdd && a.m_bVariable == 0 && a.m_bInRegister != 0 &&
                   a.m_pConstant == nullptr && a.m_nReferenceRegister == a.m_nValueRegister) {
            // The left side is the previous operator's result, held by this
            // code alone: a String appends in place.
            pwszNative = u"__nod_operator_add_own";
        } else if (bTargetLeft) {
            // The left side is the String local the assignment ending this
            // expression stores the result into: held by it alone, it
            // appends in place.
            pwszNative = u"__nod_operator_add_target";
            // The local's own String comes back without a count, and the
            // assignment's cast leaves the local as it is (see
            // m_pKeptSumTarget).
            if (pTargetLocal != nullptr && pTargetLocal->m_bReference != 0 &&
                pTargetLocal->m_bPointer == 0) {
                pwszNative = u"__nod_operator_add_target_keep";
            }
        }
        // The value of an assignment statement is read by nobody.
        m_bDiscardedResult = bDiscarded ? 1 : 0;
        const bool bKeep = pwszNative == std::u16string_view(u"__nod_operator_add_target_keep");
        if (!EmitObjectOperator(a, &b, pwszNative, id)) {
            return false;
        }
        if (bKeep) {
            m_pKeptSumTarget = pTargetLocal;
            m_nKeptSumRegister = a.m_nValueRegister;
        }
        return true;
    }

    // Pointers (a constant count stays a displacement).
    if (a.IsPointer()) {
        if (!IsConstant(b) && (!LoadOperand(b, false) || !RealizeOperand(b))) {
            return false;
        }
        auto* pClass = vslDynamicCast<ODTypedArrayPointerClass>(a.m_pClass);
        const auto nSize = int64_t(pClass != nullptr ? pClass->GetElementSize() : 1);
        switch (id) {
            case operatorAssign:
                return EmitAssign(a, b);
            case operatorEqual:
            case operatorNotEqual:
            case operatorIdentical:
            case operatorNotIdentical: {
                // Two VM addresses (null is 0) compare as numbers.
                if (!b.IsPointer() && !(b.IsObject() && b.m_nReferenceRegister < 0)) {
                    Refuse();
                    return false;
                }
                if (!LoadOperand(a, true) || !LoadOperand(b, true)) {
                    return false;
                }
                const auto ra = uint32_t(a.m_nValueRegister);
                const auto rb = uint32_t(b.m_nValueRegister);
                if (a.m_nDisplacement != 0) {
                    m_pMaker->EmitAddImmediate(ra, ra, a.m_nDisplacement);
                }
                if (b.m_nDisplacement != 0) {
                    m_pMaker->EmitAddImmediate(rb, rb, b.m_nDisplacement);
                }
                const bool bEqual = id == operatorEqual || id == operatorIdentical;
                m_pMaker->EmitOp2(bEqual ? kOpEqual : kOpNotEqual, ra, rb);
                ReleaseHeldReference(a);
                a.m_nKind = kindInt8;
                a.m_bPointer = 0;
                a.m_pClass = BuiltinClass(kBooleanClass);
                a.m_nDisplacement = 0;
                return true;
            }
            case operatorAdd:
            case operatorSubtract:
            case operatorAddAssign:
            case operatorSubtractAssign: {
                if (!b.IsInteger()) {
                    if (IsConstant(b)) {
                        RaiseError(u"整数ではないポインタ加算です");
                    } else {
                        RaiseError(u"不正なポインタへの演算です");
                    }
                    return false;
                }
                const bool bMinus = id == operatorSubtract || id == operatorSubtractAssign;
                const bool bCompound = id == operatorAddAssign || id == operatorSubtractAssign;
                Variable* v = nullptr;
                if (bCompound) {
                    if (a.m_bVariable == 0 || a.m_bAssignable == 0 || a.m_bInRegister != 0 ||
                        a.m_pVariable == nullptr) {
                        RaiseError(u"左辺式ではないポインタへの代入です");
                        return false;
                    }
                    v = a.m_pVariable;
                }
                int32_t rCount = -1;
                int64_t nBytes = 0;
                int64_t nMoved = 0;  // the count times the size, as the check takes it
                if (IsConstant(b)) {
                    int64_t n = 0;
                    if (!b.m_pConstant->GetInteger(n)) {
                        RaiseError(u"整数ではないポインタ加算です");
                        return false;
                    }
                    nBytes = (bMinus ? -n : n) * nSize;
                    nMoved = n * nSize;
                    if (nBytes < INT32_MIN || nBytes > INT32_MAX) {
                        Refuse();
                        return false;
                    }
                } else {
                    if (!LoadOperand(b, true)) {
                        return false;
                    }
                    rCount = b.m_nValueRegister;
                    const auto rb = uint32_t(rCount);
                    switch (nSize) {
                        case 1:
                            break;
                        case 2:
                            m_pMaker->EmitOp3(kOpShiftLeft, rb, rb, 1);
                            break;
                        case 4:
                            m_pMaker->EmitOp3(kOpShiftLeft, rb, rb, 2);
                            break;
                        case 8:
                            m_pMaker->EmitOp3(kOpShiftLeft, rb, rb, 3);
                            break;
                        case 16:
                            m_pMaker->EmitOp3(kOpShiftLeft, rb, rb, 4);
                            break;
                        default:
                            m_pMaker->EmitMultiplyImmediate(rb, rb, int32_t(nSize));
                            break;
                    }
                }
                // A move out of the pointer's window gives nothing, which the
                // operator reports: checked where the pointer is before it.
                if (!bCompound) {
                    if (rCount < 0) {
                        // A value now, no longer the variable.
                        if (!LoadOperand(a, false)) {
                            return false;
                        }
                        if (nMoved != 0) {
                            EmitPointerMoveCheck(uint32_t(a.m_nValueRegister), a.m_nDisplacement,
                                                 -1, nMoved, id);
                        }
                        a.m_nDisplacement += int32_t(nBytes);
                        return true;
                    }
                    if (!LoadOperand(a, true)) {
                        return false;
                    }
                    EmitPointerMoveCheck(uint32_t(a.m_nValueRegister), a.m_nDisplacement, rCount, 0,
                                         id);
                    m_pMaker->EmitOp2(bMinus ? kOpSubtract : kExprOpAdd,
                                      uint32_t(a.m_nValueRegister), uint32_t(rCount));
                    return true;
                }
                const int32_t n = AllocateTemporary();
                if (n < 0) {
                    return false;
                }
                LoadVariableTo(v, uint32_t(n));
                if (rCount >= 0 || nMoved != 0) {
                    EmitPointerMoveCheck(uint32_t(n), 0, rCount, nMoved, id);
                }
                if (rCount < 0) {
                    m_pMaker->EmitAddImmediate(uint32_t(n), uint32_t(n), int32_t(nBytes));
                } else {
                    m_pMaker->EmitOp2(bMinus ? kOpSubtract : kExprOpAdd, uint32_t(n),
                                      uint32_t(rCount));
                }
                WriteVariable(v, uint32_t(n));
                FreeTemporary(n);
                return true;
            }
            default:
                RaiseError(u"不正なポインタへの演算です");
                return false;
        }
    }

    // A compound assignment to a boolean computes with its stored value and
    // keeps the truth of the result; identity of two numbers is identity of
    // the interpreter's objects: both left to the interpreter.
    if ((IsAssignment(id) && id != operatorAssign && IsBooleanClass(a.m_pClass)) ||
        ((id == operatorIdentical || id == operatorNotIdentical) && (IsNumber(a) || IsNumber(b)))) {
        Refuse();
        return false;
    }

    // A constant added to or taken from an integer local: in place on its
    // cache register, the constant as an immediate.
    if ((id == operatorAddAssign || id == operatorSubtractAssign) && UseLoopForms() &&
        IsNumericLocal(a) && a.IsInteger() && IsConstant(b) &&
        b.m_pConstant->m_idType == ODObject::typeInteger) {
        int64_t n = 0;
        if (b.m_pConstant->GetInteger(n) && n > INT32_MIN && n <= INT32_MAX) {
            const int32_t c = FreeCacheRegisterOf(a.m_pVariable);
            if (c >= 0) {
                const auto rc = uint32_t(c);
                m_pMaker->EmitAddImmediate(rc, rc, int32_t(id == operatorAddAssign ? n : -n));
                if (a.m_nKind < kindInt64 && a.m_pVariable != m_pSteppedCounter) {
                    EmitNarrow(rc, rc, a.m_nKind);
                }
                WriteVariable(a.m_pVariable, rc);
                return true;
            }
        }
    }

    // A compound assignment of one number local to another of the same
    // sort: both read where the cache holds them, the result made in place.
    if (id > operatorAssign && id <= operatorShiftRightAssign && UseLoopForms() &&
        IsNumericLocal(a) && IsNumericLocal(b) && a.m_nKind != kindFloat32 &&
        ((a.IsInteger() && b.IsInteger()) ||
         (a.IsReal() && b.IsReal() && id < operatorModuloAssign))) {
        const int32_t c = FreeCacheRegisterOf(a.m_pVariable);
        if (c >= 0) {
            PinRegister(c);
            const int32_t cb = CacheVariable(b.m_pVariable);
            UnpinRegister(c);
            if (cb >= 0) {
                const auto rc = uint32_t(c);
                const bool bReal = a.IsReal();
                if (!bReal && (id == operatorDivideAssign || id == operatorModuloAssign)) {
                    EmitZeroDivisionCheck(uint32_t(cb));
                }
                if (bReal) {
                    m_pMaker->EmitOp2(IntegerOpcode(id) + 0x10, rc, uint32_t(cb));
                } else {
                    EmitIntegerOperation(IntegerOpcode(id), rc, uint32_t(cb));
                }
                if (!bReal && a.m_nKind < kindInt64) {
                    EmitNarrow(rc, rc, a.m_nKind);
                }
                WriteVariable(a.m_pVariable, rc);
                return true;
            }
        }
    }

    // A constant count of a shift: its low 8 bits, known now; a constant
    // divisor other than 0 and -1 needs no test.
    int32_t nKnownCount = -1;
    bool bSafeDivisor = false;
    if (IsConstant(b) && b.m_pConstant != nullptr &&
        b.m_pConstant->m_idType == ODObject::typeInteger) {
        int64_t n = 0;
        if (b.m_pConstant->GetInteger(n)) {
            nKnownCount = int32_t(n & 0xFF);
            bSafeDivisor = n != 0 && n != -1;
        }
    }
    if (!LoadOperand(b, false) || !RealizeOperand(b)) {
        return false;
    }

    // Assignment to a number.
    if (IsAssignment(id)) {
        if (a.m_bVariable == 0 || a.m_pVariable == nullptr) {
            if (!(a.m_bVariable != 0 && a.m_bInRegister != 0)) {
                RaiseError(u"左辺式ではない数値の代入です");
                return false;
            }
        }
        if (id == operatorAssign) {
            return EmitAssign(a, b);
        }
        if (!a.IsReal() && id < operatorModuloAssign && (b.IsReal() || b.IsObject()) &&
            !b.IsPointer()) {
            // An integer with a real (or a value only the running code
            // knows): the interpreter's Integer computes it (in reals with
            // a real, as integers with an integral value) and the variable
            // takes the result's integer.
            Operand value(this);
            value.CopyFrom(a);
            if (!ToObject(value) || !ToObject(b) ||
                !EmitObjectOperator(value, &b, ObjectNative(PlainOperator(id)), id)) {
                return false;
            }
            if (!EmitAssign(a, value)) {
                return false;
            }
            ReleaseOperand(value);
            return true;
        }
        if (a.IsReal() && id >= operatorModuloAssign && a.m_bInRegister == 0 &&
            a.m_pVariable != nullptr) {
            // A remainder, bits or a shift give an Integer, which makes the
            // interpreter's Number integral.
            return RequestBox(a.m_pVariable);
        }
        if (b.IsObject() && !b.IsPointer()) {
            // An untyped value: its number, as the variable's kind takes it.
            const bool bRealValue = a.IsReal() && id < operatorModuloAssign;
            if (!LoadOperand(b, true)) {
                return false;
            }
            const auto rb = uint32_t(b.m_nValueRegister);
            EmitCallNative1(bRealValue ? u"__nod_realize_real_number" : u"__nod_realize_integer",
                            rb);
            m_pMaker->EmitPush(regResult);
            ReleaseHeldReference(b);
            m_pMaker->EmitPop(rb);
            b.SetClass(m_pContext, BuiltinClass(bRealValue ? kDoubleClass : kLongClass));
            EmitExceptionCheck();
        }
        if (!IsNumber(b)) {
            RaiseError(u"数値演算の不正な右辺式です");
            return false;
        }
        const bool bIntegerOnly = id >= operatorModuloAssign;
        const bool bReal = a.IsReal();
        if ((!bReal || bIntegerOnly) && b.IsReal()) {
            if (!LoadOperand(b, true)) {
                return false;
            }
            m_pMaker->EmitOp2(kOpConvertToInteger, uint32_t(b.m_nValueRegister),
                              uint32_t(b.m_nValueRegister));
            if (bIntegerOnly) {
                // A remainder, bits or a shift take a Number's integer:
                // rounded, its low 32 bits.
                EmitNarrow(uint32_t(b.m_nValueRegister), uint32_t(b.m_nValueRegister), kindInt32);
            }
            b.SetClass(m_pContext, BuiltinClass(kLongClass));
        } else if (bReal && !bIntegerOnly && b.IsInteger()) {
            if (!LoadOperand(b, true)) {
                return false;
            }
            m_pMaker->EmitOp2(kOpConvertToReal, uint32_t(b.m_nValueRegister),
                              uint32_t(b.m_nValueRegister));
            b.SetClass(m_pContext, BuiltinClass(kDoubleClass));
        }
        uint32_t nOp = IntegerOpcode(id);
        if (nOp == 0) {
            RaiseError(u"不正な代入演算子です");
            return false;
        }
        if (bReal && !bIntegerOnly) {
            nOp += 0x10;  // 0xB0 ... 0xB3
        }
        const bool bLocal = a.m_bInRegister == 0;
        if (bLocal && UseLoopForms() && !(bIntegerOnly && bReal) && b.m_bInRegister != 0) {
            // In place on the variable's cache register.
            const int32_t c = FreeCacheRegisterOf(a.m_pVariable);
            if (c >= 0 && c != b.m_nValueRegister) {
                const auto rc = uint32_t(c);
                if ((id == operatorDivideAssign && !bReal) || id == operatorModuloAssign) {
                    EmitZeroDivisionCheck(uint32_t(b.m_nValueRegister));
                }
                EmitIntegerOperation(nOp, rc, uint32_t(b.m_nValueRegister), nKnownCount);
                if (!bReal && a.m_nKind < kindInt64) {
                    EmitNarrow(rc, rc, a.m_nKind);
                }
                WriteVariable(a.m_pVariable, rc);
                return true;
            }
        }
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            return false;
        }
        const uint32_t nType = MemoryTypeOfKind(a.m_nKind, false);
        if (bLocal) {
            LoadVariableTo(a.m_pVariable, uint32_t(t));
        } else {
            m_pMaker->EmitLoad(uint32_t(t), nType, regZeroBase, a.m_nDisplacement,
                               a.m_nValueRegister);
        }
        if (bIntegerOnly && bReal) {
            m_pMaker->EmitOp2(kOpConvertToInteger, uint32_t(t), uint32_t(t));
            EmitNarrow(uint32_t(t), uint32_t(t), kindInt32);
        }
        if ((id == operatorDivideAssign && !bReal) || id == operatorModuloAssign) {
            EmitIntegerDivide(nOp, uint32_t(t), uint32_t(b.m_nValueRegister),
                              bReal || a.m_nKind >= kindInt64 || b.m_nKind >= kindInt64,
                              bSafeDivisor && !b.IsReal());
        } else {
            EmitIntegerOperation(nOp, uint32_t(t), uint32_t(b.m_nValueRegister), nKnownCount);
        }
        if (bIntegerOnly && bReal) {
            m_pMaker->EmitOp2(kOpConvertToReal, uint32_t(t), uint32_t(t));
        }
        if (!bReal && a.m_nKind < kindInt64) {
            EmitNarrow(uint32_t(t), uint32_t(t), a.m_nKind);
        }
        if (bLocal) {
            WriteVariable(a.m_pVariable, uint32_t(t));
        } else {
            m_pMaker->EmitStore(uint32_t(t), nType, uint32_t(a.m_nValueRegister),
                                a.m_nDisplacement);
        }
        FreeTemporary(t);
        return true;
    }

    // Numbers. A comparison of a local with a value in a temporary reads
    // the local where the cache holds it: the relation turned round, the
    // result in the temporary.
    if (id >= operatorEqual && id <= operatorNotIdentical && UseLoopForms() && IsNumericLocal(a) &&
        !IsBooleanClass(a.m_pClass) && b.m_bInRegister != 0 && b.m_bPinned == 0 &&
        b.m_nReferenceRegister < 0 && b.m_nValueRegister >= int32_t(regTemporaryFirst) &&
        ((a.IsInteger() && b.IsInteger()) || (a.IsReal() && b.IsReal()))) {
        const int32_t c = CacheVariable(a.m_pVariable);
        if (c >= 0) {
            uint32_t nOp = a.IsInteger() ? kOpEqual : kOpRealEqual;
            switch (id) {
                case operatorNotEqual:
                case operatorNotIdentical:
                    nOp -= 1;
                    break;
                case operatorLess:  // a < b: b > a
                    nOp += 3;
                    break;
                case operatorLessOrEqual:
                    nOp += 4;
                    break;
                case operatorGreater:
                    nOp += 1;
                    break;
                case operatorGreaterOrEqual:
                    nOp += 2;
                    break;
                default:
                    break;
            }
            const int32_t r = b.m_nValueRegister;
            m_pMaker->EmitOp2(nOp, uint32_t(r), uint32_t(c));
            b.m_bInRegister = 0;
            b.m_nValueRegister = -1;
            BecomeValue(a, r);
            a.m_bPinned = 0;
            a.m_nReferenceRegister = -1;
            a.m_nKind = kindInt8;
            a.m_pClass = BuiltinClass(kBooleanClass);
            return true;
        }
    }
    if (IsNumber(a) && a.m_bVariable != 0 && a.m_bAssignable == 0 && a.m_bInRegister != 0 &&
        b.IsObject()) {
        // An element or a field before an untyped right side: the
        // interpreter's reference to the place, whose operator decides.
        if (!ToObject(a) || !ToObject(b)) {
            return false;
        }
        return EmitObjectOperator(a, &b, ObjectNative(id), id);
    }
    if (!LoadOperand(a, true) || !RealizeOperand(a)) {
        return false;
    }
    if (IsNumber(a) && b.IsObject()) {
        // An untyped right side: the number's own operator, as objects.
        if (!ToObject(a) || !ToObject(b)) {
            return false;
        }
        return EmitObjectOperator(a, &b, ObjectNative(id), id);
    }
    if (!IsNumber(a) || !IsNumber(b)) {
        RaiseError(u"数値演算の不正な右辺式です");
        return false;
    }
    auto convert = [&](Operand& o, uint32_t nOp, int32_t nClass) {
        if (!LoadOperand(o, true)) {
            return false;
        }
        m_pMaker->EmitOp2(nOp, uint32_t(o.m_nValueRegister), uint32_t(o.m_nValueRegister));
        o.SetClass(m_pContext, BuiltinClass(nClass));
        return true;
    };
    auto convertReal = [&](Operand& o) {
        if (!convert(o, kOpConvertToInteger, kLongClass)) {
            return false;
        }
        EmitNarrow(uint32_t(o.m_nValueRegister), uint32_t(o.m_nValueRegister), kindInt32);
        return true;
    };
    const auto ra = uint32_t(a.m_nValueRegister);
    if (IsBooleanClass(a.m_pClass) && a.IsInteger() &&
        (id <= operatorDivide || (id >= operatorEqual && id <= operatorGreater))) {
        // A boolean's own sums, products, quotients and comparisons take its
        // stored value, 1 for true (its integer elsewhere is -1, as the
        // register holds it); its quotient is always real.
        m_pMaker->EmitOp1(kOpNegate, ra);
        a.SetClass(m_pContext, BuiltinClass(kLongClass));
        if (id == operatorDivide && !convert(a, kOpConvertToReal, kDoubleClass)) {
            return false;
        }
    }
    if (id >= operatorEqual && id <= operatorNotIdentical) {
        uint32_t nBase = kOpEqual;
        if (!(a.IsInteger() && b.IsInteger())) {
            nBase = kOpRealEqual;
            if (a.IsInteger() && !convert(a, kOpConvertToReal, kDoubleClass)) {
                return false;
            }
            if (b.IsInteger() && !convert(b, kOpConvertToReal, kDoubleClass)) {
                return false;
            }
        }
        uint32_t nOp = nBase;
        switch (id) {
            case operatorNotEqual:
            case operatorNotIdentical:
                nOp = nBase - 1;
                break;
            case operatorLess:
                nOp = nBase + 1;
                break;
            case operatorLessOrEqual:
                nOp = nBase + 2;
                break;
            case operatorGreater:
                nOp = nBase + 3;
                break;
            case operatorGreaterOrEqual:
                nOp = nBase + 4;
                break;
            default:
                break;
        }
        m_pMaker->EmitOp2(nOp, ra, uint32_t(b.m_nValueRegister));
        ReleaseOperand(b);
        a.m_nKind = kindInt8;
        a.m_pClass = BuiltinClass(kBooleanClass);
        return true;
    }
    if (id == operatorLogicalAnd || id == operatorLogicalOr) {
        if (!ToBoolean(a) || !ToBoolean(b)) {
            return false;
        }
        m_pMaker->EmitOp2(id == operatorLogicalAnd ? kOpAnd : kOpOr, uint32_t(a.m_nValueRegister),
                          uint32_t(b.m_nValueRegister));
        return true;
    }
    const bool bIntegerOperator = id >= operatorModulo || (a.IsInteger() && b.IsInteger());
    if (bIntegerOperator) {
        // A real's integer here is a Number's: rounded, its low 32 bits.
        if (a.IsReal() && !convertReal(a)) {
            return false;
        }
        if (b.IsReal() && !convertReal(b)) {
            return false;
        }
        if (id == operatorDivide || id == operatorModulo) {
            EmitIntegerDivide(IntegerOpcode(id), ra, uint32_t(b.m_nValueRegister),
                              a.m_nKind >= kindInt64 || b.m_nKind >= kindInt64, bSafeDivisor);
        } else {
            EmitIntegerOperation(IntegerOpcode(id), ra, uint32_t(b.m_nValueRegister), nKnownCount);
        }
        // The value is no longer bounded by a narrow operand's range unless
        // the operation keeps it there: a narrow variable it is assigned to
        // reduces it.
        if (IntegerResultKind(id, a.m_nKind, b.m_nKind) != a.m_nKind ||
            IsBooleanClass(a.m_pClass)) {
            a.SetClass(m_pContext, BuiltinClass(kLongClass));
        }
        return true;
    }
    if (a.IsInteger() && !convert(a, kOpConvertToReal, kDoubleClass)) {
        return false;
    }
    if (b.IsInteger() && !convert(b, kOpConvertToReal, kDoubleClass)) {
        return false;
    }
    m_pMaker->EmitOp2(IntegerOpcode(id) + 0x10, ra, uint32_t(b.m_nValueRegister));
    a.SetClass(m_pContext, BuiltinClass(kDoubleClass));
    return true;
}

}  // namespace Ondrel

// ------------------------------------------- members of integer classes

namespace Ondrel {

bool ODCompiler::IsIntegerMemberOf(ODClass* pClass, const char16_t* pwszName) const {
    if (pClass == nullptr || pClass->m_pPrototype == nullptr || pwszName == nullptr ||
        m_pContext == nullptr) {
        return false;
    }
    ODContext* pContext = m_pContext;
    ODObject* pMethod = ODObject::FindClassMethod(pClass, pwszName);
    const bool bMethod = pMethod != nullptr;
    pContext->ReleaseObject(pMethod);
    if (bMethod) {
        return false;
    }
    ODObject* pStatic = pClass->GetMember(pContext, pwszName);
    if (pStatic != nullptr) {
        pContext->ReleaseObject(pStatic);
        return false;
    }
    ODObject* pMember = pClass->m_pPrototype->GetMember(pContext, pwszName);
    const bool bInteger = pMember != nullptr && pMember->m_idType == ODObject::typeInteger;
    pContext->ReleaseObject(pMember);
    return bInteger;
}

bool ODCompiler::ReadsMemberLeftOperand(const ODCodeStream& stream, int32_t nMinPrecedence) const {
    return ReadsElementLeftOperand(stream, nMinPrecedence, true);
}

bool ODCompiler::IsPlainInstanceClass(ODClass* pClass) const {
    return pClass != nullptr && pClass->m_pPrototype != nullptr &&
           pClass->m_pPrototype->m_idType == ODObject::typeGenericObject &&
           pClass->m_pPrototype->GetRuntimeClass() == &ODGenericObject::m_RuntimeClass;
}

bool ODCompiler::CompileThisIntegerMember(Operand& operand, const char16_t* pwszName,
                                          ODCodeStream& stream, int32_t nMinPrecedence,
                                          uint8_t nNumberAssignTerm, bool& bRead) {
    bRead = false;
    m_bIntegerMemberRead = 0;
    if (pwszName == nullptr || FindLocal(pwszName) != nullptr || m_pThisVariable == nullptr ||
        m_pThisVariable->m_bPointer != 0) {
        return true;
    }
    std::u16string strHidden(1, kHiddenMark);
    strHidden += pwszName;
    if (FindLocal(strHidden.c_str()) != nullptr ||
        !IsIntegerMemberOf(m_pThisVariable->m_pClass, pwszName)) {
        return true;
    }
    TakeDeferredPosition(nullptr, pwszName);
    if (DefersMemberTarget(stream, nullptr, pwszName, nMinPrecedence)) {
        // this is tested as CompileSymbol tests it before the read.
        operand.SetLocal(m_pThisVariable);
        if (!EmitThisMissingCheck(operand, pwszName)) {
            return false;
        }
        bRead = true;
        m_bIntegerMemberRead = 2;
        return true;
    }
    // CompileSymbol reads it with get_member_as: the place of an
    // assignment.
    m_bIntegerMemberRead = 1;
    const bool bRealized = nNumberAssignTerm != 0 && EndsTerm(stream.PeekToken(0), nMinPrecedence);
    if (!bRealized && !ReadsMemberLeftOperand(stream, nMinPrecedence)) {
        return true;
    }
    m_bIntegerMemberRead = 0;
    bRead = true;
    operand.SetLocal(m_pThisVariable);
    return EmitThisMissingCheck(operand, pwszName) &&
           EmitNumberMember(operand, pwszName, bRealized && nNumberAssignTerm == 2);
}

bool ODCompiler::DefersMemberTarget(const ODCodeStream& stream, const Variable* pOwner,
                                    const char16_t* pwszName, int32_t nMinPrecedence) {
    if (m_nPathPositionsOpen != 0 || m_bPositionInRegister != 0 || pwszName == nullptr ||
        g_odOperatorProperties[operatorAssign].m_binaryPrecedence <= nMinPrecedence) {
        return false;
    }
    ODCodeStream cursor(stream);
    const auto bOperator = [&cursor](int32_t n, int32_t id) {
        ODCode* p = cursor.PeekToken(n);
        return p != nullptr && p->m_type == ODCode::codeOperator &&
               static_cast<ODCodeOperator*>(p)->m_idOperator == id;
    };
    const auto bName = [&cursor](int32_t n, const char16_t* pwsz) {
        ODCode* p = cursor.PeekToken(n);
        return p != nullptr && p->m_type == ODCode::codeSymbol &&
               std::u16string_view(static_cast<ODCodeSymbol*>(p)->m_strName.GetText() != nullptr
                                       ? static_cast<ODCodeSymbol*>(p)->m_strName.GetText()
                                       : u"") == pwsz;
    };
    if (!bOperator(0, operatorAssign)) {
        return false;
    }
    // The right side starts with the same member.
    int32_t n = 1;
    if (pOwner != nullptr) {
        ODCode* p = cursor.PeekToken(1);
        if (p == nullptr || p->m_type != ODCode::codeSymbol ||
            FindLocal(static_cast<ODCodeSymbol*>(p)->m_strName.GetText()) != pOwner ||
            !bOperator(2, operatorMember) || !bName(3, pwszName)) {
            return false;
        }
        n = 4;
    } else {
        if (!bName(1, pwszName)) {
            return false;
        }
        n = 2;
    }
    ODCode* pNext = cursor.PeekToken(n);
    if (pNext == nullptr || pNext->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<ODCodeOperator*>(pNext)->m_idOperator;
    if (!IsValueOperator(id) || (g_odOperatorProperties[id].m_flags & operatorFlagBinary) == 0 ||
        !IsPlainTail(cursor, 1, 0, false, true)) {
        return false;
    }
    m_pwszDeferredMember = pwszName;
    m_pDeferredOwner = pOwner;
    m_iDeferredPosition = m_iCurrentPosition;
    m_bDeferredFirstRead = 1;
    return true;
}

void ODCompiler::TakeDeferredPosition(const Variable* pOwner, const char16_t* pwszName) {
    if (m_bDeferredFirstRead == 0) {
        return;
    }
    m_bDeferredFirstRead = 0;
    if (pOwner == m_pDeferredOwner && m_pwszDeferredMember != nullptr && pwszName != nullptr &&
        std::u16string_view(pwszName) == m_pwszDeferredMember) {
        SetCurrentPosition(m_iDeferredPosition);
    }
}

bool ODCompiler::IsIntegerMemberValue(const Operand& value) const {
    if (!value.IsInteger() || value.m_nKind != kindInt64 || IsBooleanClass(value.m_pClass)) {
        return false;
    }
    auto* pInteger = vslDynamicCast<ODIntegerClass>(value.m_pClass);
    return pInteger != nullptr && pInteger->m_width >= 7;
}

bool ODCompiler::EmitIntegerMemberAssign(Operand& target, Operand& value) {
    if (!LoadOperand(value, false)) {
        return false;
    }
    Settle();
    const auto s = uint32_t(ScratchRegister());
    if (HasError()) {
        return false;
    }
    const bool bHeld = HoldsReleasedReference(target);
    m_pMaker->EmitMove(s, uint32_t(target.m_nValueRegister));
    m_pMaker->EmitMove(s + 1, uint32_t(value.m_nValueRegister));
    const uint32_t rHeld = bHeld ? uint32_t(target.m_nReferenceRegister) : regZero;
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(rHeld);
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(u"__nod_assign_integer_discard", 3);
    RestoreTemporaries(saved);
    // As FinishObjectOperator after operator_move_discard: the target's
    // count and the result are gone, the result only tested for null.
    if (bHeld) {
        ReleaseOperandReleased(target);
    } else {
        ReleaseOperand(target);
    }
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        return false;
    }
    m_pMaker->EmitMove(uint32_t(t), regResult);
    BecomeValue(target, t);
    target.SetObjectRegister(t);
    target.m_bPinned = 0;
    target.m_nModifiers = 0;
    target.m_pClass = nullptr;
    target.m_nReferenceRegister = -1;
    target.m_nReferenceKind = 0;
    m_nOwnResultRegister = -1;
    EmitExceptionCheck();
    m_pMaker->EmitMove(regResult, uint32_t(t));
    m_pMaker->EmitOp2(kOpEqual, regResult, regZero);
    const uint32_t nSkip = m_pMaker->EmitJumpIfFalse(regResult);
    EmitRaiseAndReturn(NotEvaluatedText(operatorAssign, false));
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    return true;
}

}  // namespace Ondrel
