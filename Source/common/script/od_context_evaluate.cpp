// Expression evaluation straight from the token tree: one operand by token
// kind, then postfix and binary operators folded in by precedence climbing
// over the operator property table. Every operator is routed to an
// operation of its left operand, so each value type decides what "+" or
// "<" means for it. Also the skipping of an expression without evaluating
// it, member and element access, calls, and the two operator appliers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_string.h"
#include "common/script/od_function.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "platform/thread/thread.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Precedences the evaluator passes itself.
constexpr int32_t kPrefixPrecedence = 15;
constexpr int32_t kAndPrecedence = 6;
constexpr int32_t kOrPrecedence = 5;
constexpr int32_t kConditionalPrecedence = 4;
constexpr int32_t kBranchPrecedence = 2;

// The first keyword of the primitive types and its index in the built-in
// class table.
constexpr int32_t kTypeKeywordToClass = 18;

// Indexes at and above this are refused by element access.
constexpr int64_t kIndexLimit = int64_t{1} << 31;

const char16_t* OperatorText(int32_t idOperator) {
    const char16_t* pwsz = odOperatorText(idOperator);
    return pwsz != nullptr ? pwsz : u"";
}

ODClass* AsClass(ODObject* pObject) {
    return pObject != nullptr && pObject->m_idType == ODObject::typeClass
               ? static_cast<ODClass*>(pObject)
               : nullptr;
}

// The cursor reads of the evaluator's loops, inline: the next token after
// any statement markers (which are passed), and the next token as it is.
inline ODCode* PeekPastMarkers(ODCodeStream& stream) {
    const ODCodeList* pCodes = stream.m_pCodes;
    if (pCodes == nullptr) {
        return nullptr;
    }
    const auto nCount = static_cast<int32_t>(pCodes->GetLength());
    const int32_t nLimit = stream.m_iEnd < nCount ? stream.m_iEnd : nCount;
    for (;;) {
        const int32_t i = stream.m_iStart + stream.m_iPos;
        if (i < 0 || i >= nLimit) {
            return nullptr;
        }
        ODCode* pCode = (*pCodes)[static_cast<uint32_t>(i)];
        if (pCode->m_type != ODCode::codeControl ||
            static_cast<ODCodeControl*>(pCode)->m_idKeyword != keywordStatementMarker) {
            return pCode;
        }
        ++stream.m_iPos;
    }
}

inline ODCode* TakeToken(ODCodeStream& stream) {
    const ODCodeList* pCodes = stream.m_pCodes;
    if (pCodes == nullptr) {
        return nullptr;
    }
    const auto nCount = static_cast<int32_t>(pCodes->GetLength());
    const int32_t nLimit = stream.m_iEnd < nCount ? stream.m_iEnd : nCount;
    const int32_t i = stream.m_iStart + stream.m_iPos;
    if (i < 0 || i >= nLimit) {
        return nullptr;
    }
    ++stream.m_iPos;
    return (*pCodes)[static_cast<uint32_t>(i)];
}

// HasStackRoom in the form the evaluator asks it at every level: the
// lowest frame address that still leaves the margin, found once per thread.
thread_local uintptr_t t_nStackFloor = 0;

// The String an assignment writes the value of the expression that the
// next Evaluate of this thread reads into (see EvaluateAssignTarget), or
// null; taken by that Evaluate as it starts.
thread_local ODObject* t_pODEvaluateAssignTarget = nullptr;

// The target of a plain = that a + may write into (see
// ODString::MarkAssignTarget): a plain, non-const String, whose Assign
// writes the text into itself, or a variable (a plain pointer, not const)
// holding one, which Assign binds to the sum; else null.
ODObject* EvaluateAssignTarget(ODObject* pTarget, int32_t idOperator) {
    if (idOperator != operatorAssign || pTarget == nullptr ||
        (pTarget->m_attributes & ODObject::attrConst) != 0) {
        return nullptr;
    }
    if (pTarget->m_idType == ODObject::typePointer &&
        pTarget->GetRuntimeClass() == &ODPointer::m_RuntimeClass) {
        ODObject* pString = static_cast<ODPointer*>(pTarget)->GetTarget();
        return pString != nullptr && pString->m_idType == ODObject::typeString ? pTarget : nullptr;
    }
    return pTarget->m_idType == ODObject::typeString &&
                   pTarget->GetRuntimeClass() == &ODString::m_RuntimeClass
               ? pTarget
               : nullptr;
}

bool EvaluateEndsHere(ODCodeStream& stream, int32_t nMinPrecedence);

// The assignment target a + writes into: the loop's own, when the + is the
// last step of the loop.
ODObject* FinalTarget(ODCodeStream& stream, int32_t nMinPrecedence, ODObject* pAssignTarget,
                      int32_t idOperator) {
    return pAssignTarget != nullptr && idOperator == operatorAdd &&
                   EvaluateEndsHere(stream, nMinPrecedence)
               ? pAssignTarget
               : nullptr;
}

// True when the evaluator's loop at that minimum precedence ends at the
// next token (past statement markers): nothing more applies to its value.
bool EvaluateEndsHere(ODCodeStream& stream, int32_t nMinPrecedence) {
    ODCode* pCode = PeekPastMarkers(stream);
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

inline bool HasRoomHere() {
    const auto nHere = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (t_nStackFloor == 0) [[unlikely]] {
        const size_t nLeft = Platform::CurrentThreadStackLeft();
        if (nLeft == SIZE_MAX) {
            t_nStackFloor = 1;  // bounds unknown: never refuse
        } else {
            const uintptr_t nLow = nHere > nLeft ? nHere - nLeft : 0;
            t_nStackFloor = nLow + ODContext::kStackMargin;
        }
    }
    return nHere > t_nStackFloor;
}

// True when the group is nested as deeply as the parser keeps groups, so
// that groups opened in it were dropped.
bool IsAtGroupDepthLimit(const ODParenthesis* pGroup) {
    int32_t nDepth = 0;
    for (const ODParenthesis* p = pGroup; p != nullptr && p->m_pParent != nullptr;
         p = p->m_pParent) {
        if (++nDepth >= kODMaxGroupDepth) {
            return true;
        }
    }
    return false;
}

// The token at the cursor when it alone is all of the operand that
// Evaluate(stream, nMinPrecedence) would read there (nothing after it
// binds tighter) and it is a number literal or a name; else null. The
// cursor stays where it was.
ODCode* EvaluateLoneOperand(ODCodeStream& stream, int32_t nMinPrecedence) {
    const int32_t iSaved = stream.m_iPos;
    ODCode* pCode = TakeToken(stream);
    if (pCode == nullptr) {
        stream.m_iPos = iSaved;
        return nullptr;
    }
    if (pCode->m_type == ODCode::codeLiteral) {
        ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
        if (pValue == nullptr || (pValue->m_idType != ODObject::typeInteger &&
                                  pValue->m_idType != ODObject::typeNumber)) {
            stream.m_iPos = iSaved;
            return nullptr;
        }
    } else if (pCode->m_type != ODCode::codeSymbol) {
        stream.m_iPos = iSaved;
        return nullptr;
    }
    ODCode* pNext = PeekPastMarkers(stream);
    bool bAlone = pNext == nullptr;
    if (pNext != nullptr && pNext->m_type == ODCode::codeOperator) {
        const ODOperatorProperty& property =
            g_odOperatorProperties[static_cast<ODCodeOperator*>(pNext)->m_idOperator];
        if ((property.m_flags & operatorFlagPostfix) != 0) {
            bAlone = nMinPrecedence >= property.m_postfixPrecedence;
        } else if ((property.m_flags & operatorFlagBinary) != 0) {
            bAlone = property.m_binaryPrecedence <= nMinPrecedence;
        }
    }
    stream.m_iPos = iSaved;
    return bAlone ? pCode : nullptr;
}

// A quick look at the next two tokens as they stand: a name or a literal,
// then a binary operator that the number fast paths may take at this
// precedence (EvaluateNumberPair checks the rest).
inline bool MayBeNumberPair(const ODCodeStream& stream, int32_t nMinPrecedence) {
    const ODCodeList* pCodes = stream.m_pCodes;
    if (pCodes == nullptr) {
        return false;
    }
    const auto nCount = static_cast<int32_t>(pCodes->GetLength());
    const int32_t nLimit = stream.m_iEnd < nCount ? stream.m_iEnd : nCount;
    const int32_t i = stream.m_iStart + stream.m_iPos;
    if (i < 0 || i + 1 >= nLimit) {
        return false;
    }
    const ODCode* pFirst = (*pCodes)[static_cast<uint32_t>(i)];
    const ODCode* pSecond = (*pCodes)[static_cast<uint32_t>(i + 1)];
    if ((pFirst->m_type != ODCode::codeSymbol && pFirst->m_type != ODCode::codeLiteral) ||
        pSecond->m_type != ODCode::codeOperator) {
        return false;
    }
    const ODOperatorProperty& property =
        g_odOperatorProperties[static_cast<const ODCodeOperator*>(pSecond)->m_idOperator];
    if ((property.m_flags & (operatorFlagBinary | operatorFlagPostfix | operatorFlagSpecial)) !=
            operatorFlagBinary ||
        property.m_binaryPrecedence <= nMinPrecedence || i + 2 >= nLimit) {
        return false;
    }
    // The right operand: a name or a literal that nothing after it binds
    // tighter to.
    const ODCode* pThird = (*pCodes)[static_cast<uint32_t>(i + 2)];
    if (pThird->m_type != ODCode::codeSymbol && pThird->m_type != ODCode::codeLiteral) {
        return false;
    }
    if (i + 3 >= nLimit) {
        return true;
    }
    const ODCode* pFourth = (*pCodes)[static_cast<uint32_t>(i + 3)];
    if (pFourth->m_type != ODCode::codeOperator) {
        // Only a statement marker may stand between the operand and what
        // follows it.
        return pFourth->m_type == ODCode::codeControl;
    }
    int32_t nRight = property.m_binaryPrecedence;
    if ((property.m_flags & operatorFlagRightAssociative) != 0) {
        --nRight;
    }
    const ODOperatorProperty& next =
        g_odOperatorProperties[static_cast<const ODCodeOperator*>(pFourth)->m_idOperator];
    if ((next.m_flags & operatorFlagPostfix) != 0) {
        return nRight >= next.m_postfixPrecedence;
    }
    return (next.m_flags & operatorFlagBinary) == 0 || next.m_binaryPrecedence <= nRight;
}

// The operand of the number fast paths: an Integer or a Number, seen
// through References and Pointers, whose arithmetic and relational
// operators pass to their target; null for anything else.
inline ODObject* EvaluateNumberView(ODObject* pValue) {
    for (int32_t n = 0; n < 4 && pValue != nullptr; ++n) {
        const int32_t id = pValue->m_idType;
        if (id == ODObject::typeInteger || id == ODObject::typeNumber) {
            return pValue;
        }
        if (id != ODObject::typeReference && id != ODObject::typePointer) {
            return nullptr;
        }
        pValue = static_cast<ODReference*>(pValue)->GetTarget();
    }
    return nullptr;
}

// What an Integer or a Number gives to the operators: integral or not,
// the integer (for an integral one) and the double.
struct EvaluateNumberValue {
    bool m_bIntegral;
    int64_t m_nValue;
    double m_rValue;
};

inline EvaluateNumberValue EvaluateReadNumber(ODObject* pNumber) {
    if (pNumber->m_idType == ODObject::typeInteger) {
        const int64_t n = static_cast<ODInteger*>(pNumber)->m_nValue;
        return {true, n, static_cast<double>(n)};
    }
    auto* p = static_cast<ODNumber*>(pNumber);
    return {p->m_flagIntegral != 0, p->m_nValue, p->RealValue()};
}

template <class T>
bool EvaluateRelation(T a, T b, int32_t idOperator) {
    switch (idOperator) {
        case operatorEqual:
            return a == b;
        case operatorNotEqual:
            return a != b;
        case operatorLessOrEqual:
            return a <= b;
        case operatorLess:
            return a < b;
        case operatorGreaterOrEqual:
            return a >= b;
        default:
            return a > b;
    }
}

// The arithmetic, relational and assignment operators between Integers
// and Numbers, giving what the number classes' own operators give, without
// their virtual calls; false (nothing done) for every other case, which
// then goes to the left operand's operator.
bool EvaluateNumberOperator(ODContext* pContext, ODObject* pLeft, ODObject* pRight,
                            int32_t idOperator, ODObject*& pResult, bool bBorrowTarget = false) {
    if (idOperator > operatorMultiplyAssign) {
        return false;
    }
    ODObject* pB = EvaluateNumberView(pRight);
    if (pB == nullptr) {
        return false;
    }
    const EvaluateNumberValue b = EvaluateReadNumber(pB);
    if (idOperator >= operatorAssign) {
        // Assignments store into the left operand itself (a Pointer would
        // be bound again): only a plain Integer or Number.
        const int32_t idLeft = pLeft->m_idType;
        if (idLeft == ODObject::typeInteger) {
            if (!b.m_bIntegral ||
                (idOperator != operatorAssign &&
                 (pContext->GetOptions() & ODContext::optionIntegersAsNumbers) != 0)) {
                return false;
            }
            auto* pInteger = static_cast<ODInteger*>(pLeft);
            const int64_t a = pInteger->m_nValue;
            int64_t nValue = b.m_nValue;
            if (idOperator == operatorAddAssign) {
                nValue = odWrapAdd(a, nValue);
            } else if (idOperator == operatorSubtractAssign) {
                nValue = odWrapSubtract(a, nValue);
            } else if (idOperator == operatorMultiplyAssign) {
                nValue = odWrapMultiply(a, nValue);
            }
            pInteger->m_nValue = ODInteger::Reduce(nValue, pInteger->m_width);
            if (!bBorrowTarget) {
                ODObject::AddRef(pLeft);
            }
            pResult = pLeft;
            return true;
        }
        if (idLeft == ODObject::typeNumber && idOperator == operatorAssign) {
            auto* pNumber = static_cast<ODNumber*>(pLeft);
            if (b.m_bIntegral && b.m_nValue >= -2147483647 && b.m_nValue <= 2147483647) {
                pNumber->SetInt32(static_cast<int32_t>(b.m_nValue));
            } else if (b.m_bIntegral) {
                pNumber->SetReal(static_cast<double>(b.m_nValue));
            } else {
                pNumber->SetReal(b.m_rValue);
            }
            if (!bBorrowTarget) {
                ODObject::AddRef(pLeft);
            }
            pResult = pLeft;
            return true;
        }
        return false;
    }
    if ((idOperator >= operatorIdentical && idOperator <= operatorLogicalNot) ||
        (idOperator >= operatorBitAnd && idOperator <= operatorDecrement)) {
        return false;
    }
    // A Pointer answers == and != itself.
    ODObject* pA =
        (idOperator == operatorEqual || idOperator == operatorNotEqual)
            ? ((pLeft->m_idType == ODObject::typeInteger || pLeft->m_idType == ODObject::typeNumber)
                   ? pLeft
                   : nullptr)
            : EvaluateNumberView(pLeft);
    if (pA == nullptr) {
        return false;
    }
    const bool bLeftInteger = pA->m_idType == ODObject::typeInteger;
    const EvaluateNumberValue a = EvaluateReadNumber(pA);
    const bool bIntegral = a.m_bIntegral && b.m_bIntegral;
    switch (idOperator) {
        case operatorAdd:
            pResult = bIntegral ? pContext->NewInteger(odWrapAdd(a.m_nValue, b.m_nValue),
                                                       ODInteger::widthS64)
                                : pContext->NewNumber(a.m_rValue + b.m_rValue);
            return true;
        case operatorSubtract:
            pResult = bIntegral ? pContext->NewInteger(odWrapSubtract(a.m_nValue, b.m_nValue),
                                                       ODInteger::widthS64)
                                : pContext->NewNumber(a.m_rValue - b.m_rValue);
            return true;
        case operatorMultiply:
            pResult = bIntegral ? pContext->NewInteger(odWrapMultiply(a.m_nValue, b.m_nValue),
                                                       ODInteger::widthS64)
                                : pContext->NewNumber(a.m_rValue * b.m_rValue);
            return true;
        case operatorDivide:
            // A Number divides as reals; an Integer by an integral value as
            // integers (division by zero raises there).
            if (bLeftInteger && b.m_bIntegral) {
                if (b.m_nValue == 0) {
                    return false;
                }
                pResult =
                    pContext->NewInteger(odWrapDivide(a.m_nValue, b.m_nValue), ODInteger::widthS64);
                return true;
            }
            pResult = pContext->NewNumber(a.m_rValue / b.m_rValue);
            return true;
        case operatorModulo:
            if (!bLeftInteger || !b.m_bIntegral || b.m_nValue == 0) {
                return false;
            }
            pResult =
                pContext->NewInteger(odWrapModulo(a.m_nValue, b.m_nValue), ODInteger::widthS64);
            return true;
        default:
            pResult = pContext->NewBoolean(
                bIntegral ? EvaluateRelation<int64_t>(a.m_nValue, b.m_nValue, idOperator)
                          : EvaluateRelation<double>(a.m_rValue, b.m_rValue, idOperator));
            return true;
    }
}

}  // namespace

// ------------------------------------------------------------- evaluation

ODObject* ODContext::ApplyOwnBinaryOperator(ODObject* pLeft, ODObject* pRight, int32_t id,
                                            const ODObject* pOwnResult, ODObject* pAssignTarget) {
    if (pAssignTarget != nullptr && id == operatorAdd &&
        (pLeft->m_idType == ODObject::typeString ||
         (pLeft->m_idType == ODObject::typePointer && pLeft->Dereference() != nullptr &&
          pLeft->Dereference()->m_idType == ODObject::typeString))) [[unlikely]] {
        // The result goes into the assignment's target at once: it is
        // written there (the String's Add, which a variable's pointer
        // passes the operator to, takes the mark first).
        ODString::MarkOwnResult(pLeft == pOwnResult ? pLeft : nullptr);
        ODString::MarkAssignTarget(pAssignTarget);
        ODObject* pResult = ApplyBinaryOperator(pLeft, pRight, id);
        ODString::MarkOwnResult(nullptr);
        ODString::MarkAssignTarget(nullptr);
        return pResult;
    }
    if (id == operatorAdd && pLeft == pOwnResult && pLeft->m_idType == ODObject::typeString)
        [[unlikely]] {
        // A String that an operator of the same expression made is appended
        // to in place.
        ODString::MarkOwnResult(pLeft);
        ODObject* pResult = ApplyBinaryOperator(pLeft, pRight, id);
        ODString::MarkOwnResult(nullptr);
        return pResult;
    }
    return ApplyBinaryOperator(pLeft, pRight, id);
}

bool ODContext::EvaluateNumberPair(ODCodeStream& stream, int32_t nMinPrecedence, ODObject*& pResult,
                                   bool& bOwnResult, bool bDropped) {
    // Every check comes before anything is done: a remembered variable is
    // read without a reference of its own (the scope's record holds it), as
    // nothing runs between the reading and the operator, which only reads
    // the operands' numbers (an assignment stores into the left one).
    const int32_t iSaved = stream.m_iPos;
    ODCode* pFirst = TakeToken(stream);
    const bool bLeftLiteral = pFirst != nullptr && pFirst->m_type == ODCode::codeLiteral;
    if (pFirst == nullptr || (pFirst->m_type != ODCode::codeSymbol && !bLeftLiteral)) {
        stream.m_iPos = iSaved;
        return false;
    }
    // The operator first: the lookups come only when it qualifies.
    ODCode* pCode = PeekPastMarkers(stream);
    if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
        stream.m_iPos = iSaved;
        return false;
    }
    const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
    const ODOperatorProperty& property = g_odOperatorProperties[id];
    const bool bAssignment = id >= operatorAssign && id <= operatorShiftRightAssign;
    if ((property.m_flags & (operatorFlagPostfix | operatorFlagSpecial)) != 0 ||
        (property.m_flags & operatorFlagBinary) == 0 ||
        property.m_binaryPrecedence <= nMinPrecedence || (bAssignment && bLeftLiteral) ||
        t_nODExpressionDepth >= kODMaxExpressionDepth || !HasRoomHere()) {
        stream.m_iPos = iSaved;
        return false;
    }
    int32_t nRight = property.m_binaryPrecedence;
    if ((property.m_flags & operatorFlagRightAssociative) != 0) {
        --nRight;
    }
    ++stream.m_iPos;
    ODCode* pLone = EvaluateLoneOperand(stream, nRight);
    if (pLone == nullptr) {
        stream.m_iPos = iSaved;
        return false;
    }
    ODObject* pLeft = nullptr;
    if (bLeftLiteral) {
        // The literal itself where Evaluate would take a copy: the number
        // operators other than assignments do not change their left operand.
        pLeft = static_cast<ODCodeLiteral*>(pFirst)->m_pValue;
        if (pLeft != nullptr && pLeft->m_idType != ODObject::typeInteger &&
            pLeft->m_idType != ODObject::typeNumber) {
            pLeft = nullptr;
        }
    } else {
        pLeft =
            LookupRememberedValue(pFirst, static_cast<ODCodeSymbol*>(pFirst)->m_strName.GetText());
    }
    ODObject* pRight = nullptr;
    if (pLeft != nullptr && (!bAssignment || (pLeft->m_attributes & ODObject::attrConst) == 0)) {
        pRight = pLone->m_type == ODCode::codeSymbol
                     ? LookupRememberedValue(pLone,
                                             static_cast<ODCodeSymbol*>(pLone)->m_strName.GetText())
                     : static_cast<ODCodeLiteral*>(pLone)->m_pValue;
    }
    if (pRight == nullptr) {
        stream.m_iPos = iSaved;
        return false;
    }
    if (bDropped) {
        // Only an assignment that is the whole expression: Evaluate would
        // end right after it (past any statement markers) and its caller
        // drop the target's reference it gives back.
        ++stream.m_iPos;
        ODCode* pAfter = bAssignment ? PeekPastMarkers(stream) : nullptr;
        if (!bAssignment || (pAfter != nullptr && !pAfter->IsOperator(operatorSemicolon))) {
            stream.m_iPos = iSaved;
            return false;
        }
        const int32_t iAfter = stream.m_iPos;
        m_currentPosition = pLone->m_iSource;
        if (!EvaluateNumberOperator(this, pLeft, pRight, id, pResult, true)) {
            stream.m_iPos = iSaved;
            return false;
        }
        stream.m_iPos = iAfter;
        bOwnResult = false;
        return true;
    }
    // Where the operator would be applied.
    m_currentPosition = pLone->m_iSource;
    if (!EvaluateNumberOperator(this, pLeft, pRight, id, pResult)) {
        stream.m_iPos = iSaved;
        return false;
    }
    ++stream.m_iPos;
    bOwnResult = !bAssignment;
    return true;
}

void ODContext::EvaluateDropped(ODCodeStream& stream) {
    if (m_pNameCache != nullptr && MayBeNumberPair(stream, 0)) {
        DropMemberOwner();
        const ODDepthGuard depth(t_nODExpressionDepth, kODMaxExpressionDepth);
        ODObject* pTarget = nullptr;
        bool bOwnResult = false;
        if (depth.IsEntered() && HasRoomHere() &&
            EvaluateNumberPair(stream, 0, pTarget, bOwnResult, true)) {
            return;  // the target stays its variable's, no reference taken
        }
    }
    if (m_pNameCache != nullptr && EvaluateDroppedStep(stream)) {
        return;
    }
    ReleaseObject(Evaluate(stream, 0));
}

bool ODContext::EvaluateDroppedStep(ODCodeStream& stream) {
    // "name++" or "name--" that is the whole expression, on a remembered
    // plain Integer (a variable or a member of this): stepped in place, as
    // the operator steps it, without the copy of the old value that
    // Evaluate makes for a result nobody takes.
    const ODCodeList* pCodes = stream.m_pCodes;
    if (pCodes == nullptr) {
        return false;
    }
    const auto nCount = static_cast<int32_t>(pCodes->GetLength());
    const int32_t nLimit = stream.m_iEnd < nCount ? stream.m_iEnd : nCount;
    const int32_t i = stream.m_iStart + stream.m_iPos;
    if (i < 0 || i + 1 >= nLimit) {
        return false;
    }
    ODCode* pName = (*pCodes)[static_cast<uint32_t>(i)];
    ODCode* pStep = (*pCodes)[static_cast<uint32_t>(i + 1)];
    if (pName->m_type != ODCode::codeSymbol || pStep->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<ODCodeOperator*>(pStep)->m_idOperator;
    if (id != operatorIncrement && id != operatorDecrement) {
        return false;
    }
    DropMemberOwner();
    const ODDepthGuard depth(t_nODExpressionDepth, kODMaxExpressionDepth);
    if (!depth.IsEntered() || !HasRoomHere()) {
        return false;
    }
    const int32_t iSaved = stream.m_iPos;
    stream.m_iPos += 2;
    if (!EvaluateEndsHere(stream, 0)) {
        stream.m_iPos = iSaved;
        return false;
    }
    ODObject* pValue =
        LookupRememberedValue(pName, static_cast<ODCodeSymbol*>(pName)->m_strName.GetText());
    if (pValue == nullptr || pValue->GetRuntimeClass() != &ODInteger::m_RuntimeClass ||
        (pValue->m_attributes & ODObject::attrConst) != 0) {
        stream.m_iPos = iSaved;
        return false;
    }
    m_currentPosition = pStep->m_iSource;
    ReleaseObject(id == operatorIncrement ? pValue->Increment(this) : pValue->Decrement(this));
    return true;
}

ODObject* ODContext::Evaluate(ODCodeStream& stream, int32_t nMinPrecedence) {
    // Set by the assignment whose right side this is, for this loop only.
    ODObject* const pAssignTarget = t_pODEvaluateAssignTarget;
    t_pODEvaluateAssignTarget = nullptr;
    DropMemberOwner();
    const ODDepthGuard depth(t_nODExpressionDepth, kODMaxExpressionDepth);
    if (!depth.IsEntered() || !HasRoomHere()) [[unlikely]] {
        ThrowError(kExpressionTooDeep);
        return nullptr;
    }

    // The result of the last binary operator of this loop: while it is
    // pValue, nothing but this loop has been given it.
    const ODObject* pOwnResult = nullptr;
    ODObject* pValue = nullptr;
    bool bPairOwnResult = false;
    if (m_pNameCache != nullptr && MayBeNumberPair(stream, nMinPrecedence) &&
        EvaluateNumberPair(stream, nMinPrecedence, pValue, bPairOwnResult, false)) {
        if (m_exception != nullptr) {
            return pValue;
        }
        if (pValue == nullptr) {
            pValue = NewPointer(nullptr, nullptr);
        } else if (bPairOwnResult) {
            pOwnResult = pValue;
        }
    } else {
        pValue = EvaluateOperand(stream);
        if (m_exception != nullptr) {
            return pValue;
        }
        if (pValue == nullptr) {
            pValue = NewPointer(nullptr, nullptr);
        }
    }

    // The element step that gave nothing: pValue is then a stand-in null
    // Pointer, and an assignment to it would store into that stand-in and
    // report success. It raises instead, after its right side has run.
    bool bNullElement = false;
    for (;;) {
        ODCode* pCode = PeekPastMarkers(stream);
        if (pCode == nullptr) {
            return pValue;
        }
        ODObject* pNext = nullptr;
        bool bOwnResult = false;
        bool bElementStep = false;
        switch (pCode->m_type) {
            case ODCode::codeOperator: {
                const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
                const ODOperatorProperty& property = g_odOperatorProperties[id];
                if ((property.m_flags & operatorFlagPostfix) != 0) {
                    if (nMinPrecedence >= property.m_postfixPrecedence) {
                        return pValue;
                    }
                    ++stream.m_iPos;
                    m_currentPosition = pCode->m_iSource;
                    pNext = pValue->Duplicate(this);
                    ReleaseObject(ApplyUnaryOperator(pValue, id));
                    break;
                }
                if ((property.m_flags & operatorFlagBinary) == 0) {
                    m_currentPosition = pCode->m_iSource;
                    ThrowError(u"数式の書式エラー：二項演算子の用法が不正です");
                    return pValue;
                }
                if (property.m_binaryPrecedence <= nMinPrecedence) {
                    return pValue;
                }
                ++stream.m_iPos;
                m_currentPosition = pCode->m_iSource;
                if ((property.m_flags & operatorFlagSpecial) != 0) {
                    pNext = EvaluateSpecialOperator(stream, pValue, id);
                    break;
                }
                DropMemberOwner();
                // An assignment gives back its target, which is not its own;
                // every other operator makes its result.
                const bool bOperatorOwnsResult =
                    id < operatorAssign || id > operatorShiftRightAssign;
                const bool bNullTarget = bNullElement && !bOperatorOwnsResult;
                // The right side has run and given pRight: the stand-in
                // target refuses it.
                auto refuseNullTarget = [&](ODObject* pRight) {
                    ReleaseObject(pRight);
                    ThrowError(u"null への代入です");
                    return pValue;
                };
                int32_t nRight = property.m_binaryPrecedence;
                if ((property.m_flags & operatorFlagRightAssociative) != 0) {
                    --nRight;
                }
                // A number literal or a name that is the whole right operand
                // is read here, as Evaluate would read it; a literal in place:
                // no copy of it is made when the number operators take it (it
                // is copied, as Evaluate would, when they do not).
                if (t_nODExpressionDepth < kODMaxExpressionDepth && HasRoomHere()) {
                    if (ODCode* pLone = EvaluateLoneOperand(stream, nRight)) {
                        ++stream.m_iPos;
                        m_currentPosition = pLone->m_iSource;
                        if (pLone->m_type == ODCode::codeSymbol) {
                            const char16_t* pwszName =
                                static_cast<ODCodeSymbol*>(pLone)->m_strName.GetText();
                            // A remembered variable is read in place when the
                            // number operators answer (no reference taken and
                            // given back; a const target takes the applier,
                            // which refuses it).
                            if (m_pNameCache != nullptr && !bNullTarget &&
                                (!(id >= operatorAssign && id <= operatorShiftRightAssign) ||
                                 (pValue->m_attributes & ODObject::attrConst) == 0)) {
                                if (ODObject* pVariable = LookupRememberedValue(pLone, pwszName)) {
                                    ODObject* pResult = nullptr;
                                    if (EvaluateNumberOperator(this, pValue, pVariable, id,
                                                               pResult)) {
                                        ReleaseObject(pValue);
                                        pNext = pResult;
                                        bOwnResult = bOperatorOwnsResult;
                                        break;
                                    }
                                }
                            }
                            ODObject* pRight = EvaluateName(pwszName, pLone);
                            if (m_exception != nullptr) {
                                ReleaseObject(pRight);
                                return pValue;
                            }
                            if (pRight == nullptr) {
                                pRight = NewPointer(nullptr, nullptr);
                            }
                            if (bNullTarget) {
                                return refuseNullTarget(pRight);
                            }
                            pNext = ApplyOwnBinaryOperator(
                                pValue, pRight, id, pOwnResult,
                                FinalTarget(stream, nMinPrecedence, pAssignTarget, id));
                            bOwnResult = bOperatorOwnsResult;
                            break;
                        }
                        ODObject* pLiteral = static_cast<ODCodeLiteral*>(pLone)->m_pValue;
                        if (bNullTarget) {
                            return refuseNullTarget(nullptr);
                        }
                        const bool bConstTarget = id >= operatorAssign &&
                                                  id <= operatorShiftRightAssign &&
                                                  (pValue->m_attributes & ODObject::attrConst) != 0;
                        ODObject* pResult = nullptr;
                        if (!bConstTarget &&
                            EvaluateNumberOperator(this, pValue, pLiteral, id, pResult)) {
                            ReleaseObject(pValue);
                            pNext = pResult;
                        } else {
                            pNext = ApplyOwnBinaryOperator(
                                pValue, pLiteral->Clone(this), id, pOwnResult,
                                FinalTarget(stream, nMinPrecedence, pAssignTarget, id));
                        }
                        bOwnResult = bOperatorOwnsResult;
                        break;
                    }
                }
                // The right side of = on a plain String: its last + writes
                // into that String.
                t_pODEvaluateAssignTarget = EvaluateAssignTarget(pValue, id);
                ODObject* pRight = Evaluate(stream, nRight);
                t_pODEvaluateAssignTarget = nullptr;
                if (m_exception != nullptr) {
                    ReleaseObject(pRight);
                    return pValue;
                }
                if (bNullTarget) {
                    return refuseNullTarget(pRight);
                }
                pNext =
                    ApplyOwnBinaryOperator(pValue, pRight, id, pOwnResult,
                                           FinalTarget(stream, nMinPrecedence, pAssignTarget, id));
                bOwnResult = bOperatorOwnsResult;
                break;
            }
            case ODCode::codeParenthesis: {
                auto* pGroup = static_cast<ODParenthesis*>(pCode);
                if (pGroup->m_bracket == ODParenthesis::bracketSquare) {
                    ++stream.m_iPos;
                    m_currentPosition = pCode->m_iSource;
                    pNext = EvaluateElement(pValue, pGroup);
                    bElementStep = true;
                } else if (pGroup->m_bracket == ODParenthesis::bracketParenthesis) {
                    ++stream.m_iPos;
                    m_currentPosition = pCode->m_iSource;
                    pNext = EvaluateCall(pValue, pGroup);
                } else {
                    m_currentPosition = pCode->m_iSource;
                    ThrowError(u"数式の書式エラー：{} 括弧が不正です");
                    return pValue;
                }
                break;
            }
            default:
                m_currentPosition = pCode->m_iSource;
                ThrowError(u"数式の書式エラー：項間に演算子がありません");
                return pValue;
        }
        if (m_exception != nullptr) {
            return pNext;
        }
        // Only the result of this step's own operator counts: any other step
        // may hand over an object that someone else holds.
        pOwnResult = bOwnResult ? pNext : nullptr;
        bNullElement = bElementStep && pNext == nullptr;
        pValue = pNext != nullptr ? pNext : NewPointer(nullptr, nullptr);
    }
}

ODObject* ODContext::EvaluateOperand(ODCodeStream& stream) {
    ODCode* pCode = TakeToken(stream);
    if (pCode == nullptr) {
        if (m_exception == nullptr) {
            // A group as deep as groups may nest lost what was opened in it
            // (the parser dropped it): that is the nesting error, not an
            // expression cut short.
            ThrowError(IsAtGroupDepthLimit(stream.m_pGroup) ? kODGroupTooDeep
                                                            : u"数式の解釈中に文末に到達しました");
        }
        return nullptr;
    }
    m_currentPosition = pCode->m_iSource;

    switch (pCode->m_type) {
        case ODCode::codeLiteral:
            return static_cast<ODCodeLiteral*>(pCode)->m_pValue->Clone(this);

        case ODCode::codeSymbol:
            return EvaluateName(static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText(), pCode);

        case ODCode::codeOperator: {
            const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
            if ((g_odOperatorProperties[id].m_flags & operatorFlagPrefix) == 0) {
                SString strMessage(OperatorText(id));
                strMessage.AppendText(u" 演算子には左辺が必要です");
                ThrowError(strMessage.GetText());
                return nullptr;
            }
            if (id == operatorNew) {
                return EvaluateNew(stream);
            }
            ODObject* pOperand = Evaluate(stream, kPrefixPrecedence);
            if (m_exception != nullptr) {
                return pOperand;
            }
            if (pOperand == nullptr) {
                return nullptr;
            }
            return ApplyUnaryOperator(pOperand, id);
        }

        case ODCode::codeParenthesis: {
            auto* pGroup = static_cast<ODParenthesis*>(pCode);
            if (pGroup->m_bracket == ODParenthesis::bracketSquare) {
                return EvaluateArrayLiteral(pGroup);
            }
            if (pGroup->m_bracket == ODParenthesis::bracketCurly) {
                return EvaluateMapLiteral(pGroup);
            }
            ODCodeStream inner(pGroup);
            ODObject* pValue = Evaluate(inner, 0);
            ODClass* pClass = AsClass(pValue);
            if (pClass == nullptr || m_exception != nullptr) {
                return pValue;
            }
            return EvaluateCast(stream, pClass);
        }

        case ODCode::codeControl:
            return EvaluateKeyword(stream, static_cast<ODCodeControl*>(pCode)->m_idKeyword);

        default:
            ThrowError(u"内部エラー：未定義コードを解釈できません");
            return nullptr;
    }
}

ODObject* ODContext::EvaluateCast(ODCodeStream& stream, ODClass* pClass) {
    ODObject* pOperand = Evaluate(stream, kPrefixPrecedence);
    if (pOperand == nullptr || m_exception != nullptr) {
        ReleaseObject(pOperand);
        ReleaseObject(pClass);
        return nullptr;
    }
    ODObject* pResult = pClass->CastInstance(this, pOperand, ODClass::castExplicit);
    if (pResult == nullptr) {
        SString strMessage(pOperand->GetTypeName());
        strMessage.AppendText(u" から ");
        strMessage.Append(pClass->GetName());
        strMessage.AppendText(u" へキャストできません");
        ThrowError(strMessage.GetText());
    }
    ReleaseObject(pOperand);
    ReleaseObject(pClass);
    return pResult;
}

ODObject* ODContext::EvaluateName(const char16_t* pwszName, const void* pKey) {
    ODObject* pValue = LookupNameKeyed(pKey, pwszName);
    if (pValue != nullptr || m_exception != nullptr) {
        return pValue;
    }
    if (m_vm != nullptr) {
        ODClass* pClass = FindMachineClassCached(pwszName);
        if (pClass != nullptr) {
            ODObject::AddRef(pClass);
            return pClass;
        }
    }
    // The constant names, compared in place (a null, true or false met in
    // a loop makes no string).
    const std::u16string_view name =
        pwszName != nullptr ? std::u16string_view(pwszName) : std::u16string_view();
    if (name == u"null") {
        return NewPointer(nullptr, nullptr);
    }
    if (name == u"true") {
        return NewBoolean(true);
    }
    if (name == u"false") {
        return NewBoolean(false);
    }
    if (name == u"undefined") {
        return NewReference(nullptr);
    }
    SString strMessage(u"未定義シンボル '");
    strMessage.AppendText(pwszName != nullptr ? pwszName : u"");
    strMessage.AppendChar(u'\'');
    ThrowError(strMessage.GetText());
    return nullptr;
}

ODObject* ODContext::EvaluateKeyword(ODCodeStream& stream, int32_t idKeyword) {
    if (idKeyword == keywordFunction) {
        return EvaluateFunctionLiteral(stream);
    }
    if (idKeyword == keywordThis) {
        if (m_this == nullptr) {
            ThrowError(u"this は存在しません");
            return nullptr;
        }
        ODObject::AddRef(m_this);
        return m_this;
    }
    if (idKeyword == keywordSuper) {
        ODCode* pNext = stream.PeekToken(0);
        if (pNext != nullptr && (pNext->IsParenthesis(ODParenthesis::bracketParenthesis) ||
                                 pNext->IsOperator(operatorMember))) {
            return EvaluateSuper(stream);
        }
    } else if (idKeyword >= keywordBoolean && idKeyword <= keywordDouble) {
        ODClass* pClass = GetBuiltinClass(idKeyword - kTypeKeywordToClass);
        if (pClass == nullptr) {
            SString strMessage(odKeywordText(idKeyword));
            strMessage.AppendText(u" は定義されていない基本型です");
            ThrowError(strMessage.GetText());
            return nullptr;
        }
        ODObject::AddRef(pClass);
        return pClass;
    }
    ThrowError(u"数式中に不正な予約語が含まれています");
    return nullptr;
}

ODObject* ODContext::EvaluateSuper(ODCodeStream& stream) {
    if (m_this == nullptr) {
        ThrowError(u"this は存在しません");
        return nullptr;
    }
    ODClass* pBase = m_currentClass != nullptr ? m_currentClass->m_pBaseClass : nullptr;
    if (pBase == nullptr) {
        ThrowError(u"super は存在しません");
        return nullptr;
    }
    ODCode* pNext = stream.NextToken(0);
    if (pNext->m_type == ODCode::codeParenthesis) {
        ODFunctionObject* pConstructor = pBase->m_pConstructor;
        if (pConstructor == nullptr) {
            ThrowError(u"super クラスにコンストラクタは存在しません");
            return nullptr;
        }
        ODObject::AddRef(pConstructor);
        ODObject* pArguments = NewArray(kODArrayDefaultMaxLength, nullptr);
        EvaluateArgumentGroup(pArguments, static_cast<ODParenthesis*>(pNext));
        ODObject* pResult = nullptr;
        if (m_exception == nullptr) {
            ODObject* pThis = m_this;
            ODObject::AddRef(pThis);
            pResult = CallFunctionWithArray(pConstructor, pThis, pArguments, 0, nullptr);
            ReleaseObject(pThis);
        }
        ReleaseObject(pArguments);
        ReleaseObject(pConstructor);
        return pResult;
    }
    // "." and a member name.
    ODCode* pName = TakeToken(stream);
    if (pName == nullptr || pName->m_type != ODCode::codeSymbol) {
        ThrowError(u"super メンバが指定されていません");
        return nullptr;
    }
    const char16_t* pwszName = static_cast<ODCodeSymbol*>(pName)->m_strName.GetText();
    ODObject* pMember = pBase->GetMember(this, pwszName);
    ODObject* pOwner = pBase;
    if (pMember == nullptr) {
        pMember = pBase->FindMethod(pwszName);
        pOwner = m_this;
    }
    if (pMember == nullptr) {
        SString strMessage(pwszName);
        strMessage.AppendText(u" メンバが見つかりません");
        ThrowError(strMessage.GetText());
        return nullptr;
    }
    ODObject::AddRef(pOwner);
    ReplaceMemberOwner(pOwner);
    return pMember;
}

ODObject* ODContext::EvaluateSpecialOperator(ODCodeStream& stream, ODObject* pValue,
                                             int32_t idOperator) {
    switch (idOperator) {
        case operatorLogicalAnd: {
            if (pValue->IsTrue()) {
                ReleaseObject(pValue);
                ODObject* pRight = Evaluate(stream, kAndPrecedence);
                const bool bTrue = pRight != nullptr && pRight->IsTrue();
                ReleaseObject(pRight);
                return m_exception == nullptr ? NewBoolean(bTrue) : nullptr;
            }
            ReleaseObject(pValue);
            SkipExpression(stream, kAndPrecedence);
            return NewBoolean(false);
        }
        case operatorLogicalOr: {
            if (pValue->IsTrue()) {
                ReleaseObject(pValue);
                SkipExpression(stream, kOrPrecedence);
                return NewBoolean(true);
            }
            ReleaseObject(pValue);
            ODObject* pRight = Evaluate(stream, kOrPrecedence);
            const bool bTrue = pRight != nullptr && pRight->IsTrue();
            ReleaseObject(pRight);
            return m_exception == nullptr ? NewBoolean(bTrue) : nullptr;
        }
        case operatorConditional: {
            const bool bCondition = pValue->IsTrue();
            ReleaseObject(pValue);
            ODObject* pResult = nullptr;
            if (bCondition) {
                pResult = Evaluate(stream, kBranchPrecedence);
                if (m_exception != nullptr) {
                    return pResult;
                }
            } else {
                SkipExpression(stream, kBranchPrecedence);
            }
            if (stream.PassOperator(operatorColon) == nullptr) {
                ThrowError(u"数式の書式エラー：? に対応する : が見つかりません");
                return pResult;
            }
            if (bCondition) {
                SkipExpression(stream, kConditionalPrecedence);
                return pResult;
            }
            return Evaluate(stream, kConditionalPrecedence);
        }
        case operatorMember:
        case operatorScope:
            return EvaluateMember(stream, pValue, idOperator == operatorScope);
        default:
            ReleaseObject(pValue);
            return nullptr;
    }
}

ODObject* ODContext::EvaluateMember(ODCodeStream& stream, ODObject* pValue, bool bScope) {
    ODCode* pName = TakeToken(stream);
    if (pName == nullptr || pName->m_type != ODCode::codeSymbol) {
        ThrowError(u"数式の書式エラー：メンバが指定されていません");
        return pValue;
    }
    const char16_t* pwszName = static_cast<ODCodeSymbol*>(pName)->m_strName.GetText();

    // The value becomes the member owner ("::" only when it is a class),
    // taking over the value's reference, which keeps it alive while its
    // member is looked up.
    ODClass* pSearched = nullptr;
    DropMemberOwner();
    bool bOwned = false;
    if (bScope) {
        pSearched = AsClass(pValue);
        bOwned = pSearched != nullptr;
    } else {
        pSearched = pValue->GetClass();
        bOwned = true;
    }
    if (bOwned) {
        m_memberOwner = pValue;
    }

    ODObject* pMember =
        pSearched != nullptr ? ODObject::FindClassMethod(pSearched, pwszName) : nullptr;
    if (pMember == nullptr) {
        pMember = pValue->GetMember(this, pwszName);
    }
    if (pMember == nullptr) {
        if (m_exception == nullptr) {
            SString strMessage(pwszName);
            strMessage.AppendText(u" メンバが見つかりません");
            ThrowError(strMessage.GetText());
        }
    } else if (pMember->GetAccess() != 0) {
        CheckProtectedAccess(pValue, pMember, pwszName);
    }
    if (!bOwned) {
        ReleaseObject(pValue);
    }
    return pMember;
}

ODObject* ODContext::EvaluateElement(ODObject* pValue, ODParenthesis* pGroup) {
    if (pValue == nullptr) {
        ThrowError(u"null の要素を参照しようとしています");
        return nullptr;
    }
    ODClass* pClass = AsClass(pValue);
    if (pClass != nullptr && pGroup->GetCount() == 0) {
        ODClass* pArrayClass = GetArrayClass(pClass);
        ODObject::AddRef(pArrayClass);
        ReleaseObject(pValue);
        return pArrayClass;
    }

    // A name alone that is a remembered Integer (a variable or a member of
    // this) is read in place, as Evaluate would read it there, without a
    // reference of its own: nothing runs before its number is read.
    if (m_pNameCache != nullptr && pGroup->GetCount() == 1 &&
        t_nODExpressionDepth < kODMaxExpressionDepth && HasRoomHere()) {
        ODCode* pCode = pGroup->GetAt(0);
        if (pCode != nullptr && pCode->m_type == ODCode::codeSymbol) {
            ODObject* pRemembered = LookupRememberedValue(
                pCode, static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText());
            if (pRemembered != nullptr &&
                pRemembered->GetRuntimeClass() == &ODInteger::m_RuntimeClass) {
                t_pODEvaluateAssignTarget = nullptr;
                DropMemberOwner();
                m_currentPosition = pCode->m_iSource;
                return EvaluateElementAt(pValue, static_cast<ODInteger*>(pRemembered)->m_nValue);
            }
        }
    }
    ODCodeStream inner(pGroup);
    ODObject* pIndex = Evaluate(inner, 0);
    if (m_exception != nullptr) {
        ReleaseObject(pIndex);
        return pValue;
    }
    // An index that is null, or a variable holding nothing, is a null index
    // (as compiled code, which holds such a variable as null, reports it).
    if (pIndex == nullptr || pIndex->Dereference() == nullptr) {
        ThrowError(u"要素の参照で指標が null です");
        ReleaseObject(pIndex);
        return pValue;
    }
    // A variable holding nothing has no elements: reading one is an error,
    // and so is storing one (which would otherwise store into a temporary
    // and report success), as compiled code's element access raises; an
    // index that holds nothing either is named first.
    if (pValue->Dereference() == nullptr) {
        ThrowError(pIndex->Dereference() == nullptr ? u"要素の参照で指標が null です"
                                                    : u"null への要素参照です");
        ReleaseObject(pIndex);
        return pValue;
    }

    ODObject* pElement = nullptr;
    if (pIndex->IsIntegral()) {
        int64_t nIndex = 0;
        pIndex->GetInteger(nIndex);
        if (nIndex < 0 || nIndex >= kIndexLimit || nIndex > pValue->GetMaxLength()) {
            ThrowError(u"指標が範囲を超えています");
            ReleaseObject(pIndex);
            return pValue;
        }
        pElement = pValue->GetElementAt(this, nIndex);
    } else {
        SString strKey;
        if (!pIndex->ToString(strKey)) {
            ThrowError(u"要素の参照で指標型が不正です");
            ReleaseObject(pIndex);
            return pValue;
        }
        pElement = pValue->GetMember(this, strKey.GetText());
        if (pElement != nullptr && pElement->GetAccess() != 0) {
            CheckProtectedAccess(pValue, pElement, strKey.GetText());
        }
    }
    ReleaseObject(pIndex);
    ReleaseObject(pValue);
    return pElement;
}

ODObject* ODContext::EvaluateElementAt(ODObject* pValue, int64_t nIndex) {
    // As for an index evaluated: a variable holding nothing first, then the
    // range.
    if (pValue->Dereference() == nullptr) {
        ThrowError(u"null への要素参照です");
        return pValue;
    }
    if (nIndex < 0 || nIndex >= kIndexLimit || nIndex > pValue->GetMaxLength()) {
        ThrowError(u"指標が範囲を超えています");
        return pValue;
    }
    ODObject* pElement = pValue->GetElementAt(this, nIndex);
    ReleaseObject(pValue);
    return pElement;
}

ODObject* ODContext::EvaluateCall(ODObject* pValue, ODParenthesis* pGroup) {
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr) {
        ThrowError(u"null を関数として呼び出そうとしています");
        return pValue;
    }
    ODObject::AddRef(pTarget);
    ReleaseObject(pValue);

    if (pTarget->m_idType == ODObject::typeFunction) {
        ODObject* pThis = m_memberOwner;
        m_memberOwner = nullptr;
        // The arguments, each with the reference Evaluate gave, in a frame
        // of this call: no argument array is made, filled and read back for
        // the usual few. Past the frame they go on in an array (which takes
        // over those already evaluated), as every call's did before.
        constexpr int32_t kFrameArguments = 8;
        ODObject* frame[kFrameArguments];
        int32_t nFrame = 0;
        ODObject* pSpill = nullptr;
        int64_t nIndex = 0;
        ODCodeStream stream(pGroup);
        while (!stream.IsEnd() && m_exception == nullptr) {
            m_currentGroup = stream.m_pGroup;
            ODObject* pArgument = Evaluate(stream, 1);
            if (m_exception != nullptr) {
                ReleaseObject(pArgument);
                break;
            }
            if (pSpill == nullptr && nFrame < kFrameArguments) {
                frame[nFrame++] = pArgument;
            } else {
                if (pSpill == nullptr) {
                    pSpill = NewArray(kODArrayDefaultMaxLength, nullptr);
                    for (int32_t i = 0; i < nFrame; ++i) {
                        ReleaseObject(pSpill->SetElementAt(this, i, frame[i]));
                    }
                    nFrame = 0;
                }
                ReleaseObject(pSpill->SetElementAt(this, nIndex, pArgument));
            }
            ++nIndex;
            ODCode* pNext = stream.PeekToken(0);
            if (pNext == nullptr || !pNext->IsOperator(operatorComma)) {
                if (pNext != nullptr) {
                    ThrowError(u"引数の書式が不正です");
                }
                break;
            }
            stream.NextToken(0);
        }
        ODObject* pResult = nullptr;
        if (m_exception == nullptr) {
            pResult = pSpill != nullptr ? CallFunctionWithArray(pTarget, pThis, pSpill, 1, nullptr)
                                        : CallFunction(pTarget, pThis, frame, nFrame, 1, nullptr);
        }
        for (int32_t i = 0; i < nFrame; ++i) {
            ReleaseObject(frame[i]);
        }
        ReleaseObject(pSpill);
        ReleaseObject(pThis);
        ReleaseObject(pTarget);
        return pResult;
    }
    if (pTarget->m_idType == ODObject::typeClass) {
        DropMemberOwner();
        ODObject* pArguments = NewArray(kODArrayDefaultMaxLength, nullptr);
        EvaluateArgumentGroup(pArguments, pGroup);
        ODObject* pResult = nullptr;
        if (m_exception == nullptr) {
            pResult = static_cast<ODClass*>(pTarget)->NewInstance(this, pArguments);
        }
        ReleaseObject(pArguments);
        ReleaseObject(pTarget);
        return pResult;
    }
    ThrowError(u"関数ではないオブジェクトの関数の呼び出しです");
    ReleaseObject(pTarget);
    return nullptr;
}

bool ODContext::CheckProtectedAccess(ODObject* pObject, ODObject* pMember,
                                     const char16_t* pwszName) {
    if (pMember == nullptr || pMember->GetAccess() == 0 || pObject == nullptr) {
        return true;
    }
    if (pObject == m_this || pObject == m_currentClass) {
        return true;
    }
    ODClass* pClass = pObject->GetClass();
    if (pClass != nullptr && m_currentClass != nullptr && pClass->IsDerivedFrom(m_currentClass)) {
        return true;
    }
    SString strMessage(pwszName);
    strMessage.AppendText(u" は保護されたメンバです");
    ThrowError(strMessage.GetText());
    return false;
}

// -------------------------------------------------------------- arguments

void ODContext::EvaluateArguments(ODObject* pArray, ODCodeStream& stream) {
    int64_t nIndex = 0;
    while (!stream.IsEnd() && m_exception == nullptr) {
        m_currentGroup = stream.m_pGroup;
        ODObject* pArgument = Evaluate(stream, 1);
        if (m_exception != nullptr) {
            ReleaseObject(pArgument);
            return;
        }
        // The array takes over the argument's reference.
        if (pArray != nullptr) {
            ReleaseObject(pArray->SetElementAt(this, nIndex++, pArgument));
        } else {
            ReleaseObject(pArgument);
        }
        ODCode* pNext = stream.PeekToken(0);
        if (pNext == nullptr || !pNext->IsOperator(operatorComma)) {
            break;
        }
        stream.NextToken(0);
    }
    if (m_exception == nullptr && stream.PeekToken(0) != nullptr) {
        ThrowError(u"引数の書式が不正です");
    }
}

void ODContext::EvaluateArgumentGroup(ODObject* pArray, ODParenthesis* pGroup) {
    ODCodeStream stream(pGroup);
    EvaluateArguments(pArray, stream);
}

// ---------------------------------------------------------------- skipping

void ODContext::SkipExpression(ODCodeStream& stream, int32_t nMinPrecedence) {
    const ODDepthGuard depth(t_nODExpressionDepth, kODMaxExpressionDepth);
    if (!depth.IsEntered() || !HasRoomHere()) [[unlikely]] {
        ThrowError(kExpressionTooDeep);
        stream.SetPosition(stream.m_iEnd - stream.m_iStart);
        return;
    }
    ODCode* pCode = stream.NextToken(0);
    if (pCode == nullptr) {
        return;
    }
    if (pCode->m_type == ODCode::codeControl) {
        const int32_t id = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
        if (id == keywordFunction) {
            stream.PassParenthesis(ODParenthesis::bracketParenthesis);
            for (ODCode* pNext = stream.NextToken(0); pNext != nullptr;
                 pNext = stream.NextToken(0)) {
                if (pNext->IsParenthesis(ODParenthesis::bracketCurly) ||
                    pNext->IsOperator(operatorSemicolon)) {
                    break;
                }
            }
        } else if (id != keywordThis && id != keywordSuper) {
            return;
        }
    } else if (pCode->m_type == ODCode::codeOperator) {
        const int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
        const ODOperatorProperty& property = g_odOperatorProperties[id];
        if ((property.m_flags & operatorFlagPrefix) == 0) {
            return;
        }
        SkipExpression(stream, property.m_prefixPrecedence);
    } else if (pCode->IsParenthesis(ODParenthesis::bracketParenthesis)) {
        // A group followed by an operand that cannot go on an expression
        // (a name, a literal, this, super, an operator that is only a
        // prefix, or another group) is a cast of that operand, which the
        // evaluator reads at prefix precedence. A group after a group may
        // be a call instead; skipping it either way takes the same tokens.
        ODCode* pNext = stream.PeekToken(0);
        bool bCast = false;
        if (pNext != nullptr) {
            if (pNext->m_type == ODCode::codeOperator) {
                const ODOperatorProperty& property =
                    g_odOperatorProperties[static_cast<ODCodeOperator*>(pNext)->m_idOperator];
                bCast = (property.m_flags & operatorFlagPrefix) != 0 &&
                        (property.m_flags & operatorFlagBinary) == 0 &&
                        (property.m_flags & operatorFlagPostfix) == 0;
            } else {
                bCast = pNext->m_type == ODCode::codeSymbol ||
                        pNext->m_type == ODCode::codeLiteral || pNext->IsControl(keywordThis) ||
                        pNext->IsControl(keywordSuper) ||
                        pNext->IsParenthesis(ODParenthesis::bracketParenthesis);
            }
        }
        if (bCast) {
            SkipExpression(stream, kPrefixPrecedence);
        }
    }

    for (;;) {
        ODCode* pNext = stream.PeekToken(0);
        if (pNext == nullptr) {
            return;
        }
        if (pNext->m_type == ODCode::codeOperator) {
            const int32_t id = static_cast<ODCodeOperator*>(pNext)->m_idOperator;
            const ODOperatorProperty& property = g_odOperatorProperties[id];
            if ((property.m_flags & operatorFlagPostfix) != 0) {
                if (nMinPrecedence >= property.m_postfixPrecedence) {
                    return;
                }
                stream.NextToken(0);
                continue;
            }
            if ((property.m_flags & operatorFlagBinary) == 0 ||
                nMinPrecedence >= property.m_binaryPrecedence) {
                return;
            }
            stream.NextToken(0);
            if (id == operatorMember || id == operatorScope) {
                stream.NextToken(0);
            } else if (id == operatorConditional) {
                SkipExpression(stream, kBranchPrecedence);
                stream.PassOperator(operatorColon);
                SkipExpression(stream, kConditionalPrecedence);
            } else {
                int32_t nRight = property.m_binaryPrecedence;
                if ((property.m_flags & operatorFlagRightAssociative) != 0) {
                    --nRight;
                }
                SkipExpression(stream, nRight);
            }
            continue;
        }
        if (pNext->IsParenthesis(ODParenthesis::bracketParenthesis) ||
            pNext->IsParenthesis(ODParenthesis::bracketSquare)) {
            stream.NextToken(0);
            continue;
        }
        return;
    }
}

// -------------------------------------------------------- operator appliers

ODObject* ODContext::ApplyUnaryOperator(ODObject* pOperand, int32_t idOperator) {
    if (pOperand == nullptr) {
        if (m_exception == nullptr) {
            SString strMessage(u"null への演算子 ");
            strMessage.AppendText(OperatorText(idOperator));
            strMessage.AppendText(u" は定義されていません");
            ThrowError(strMessage.GetText());
        }
        return nullptr;
    }
    ODObject* pResult = nullptr;
    switch (idOperator) {
        case operatorAdd:
            pResult = pOperand->UnaryPlus(this);
            break;
        case operatorSubtract:
            pResult = pOperand->UnaryMinus(this);
            break;
        case operatorBitNot:
            pResult = pOperand->BitNot(this);
            break;
        case operatorIncrement:
            if ((pOperand->m_attributes & ODObject::attrConst) != 0) {
                ThrowError(u"const オブジェクトへのインクリメントです");
            } else {
                pResult = pOperand->Increment(this);
            }
            break;
        case operatorDecrement:
            if ((pOperand->m_attributes & ODObject::attrConst) != 0) {
                ThrowError(u"const オブジェクトへのデクリメントです");
            } else {
                pResult = pOperand->Decrement(this);
            }
            break;
        case operatorLogicalNot:
            pResult = NewBoolean(!pOperand->IsTrue());
            break;
        case operatorNew:
            ODObject::AddRef(pOperand);
            pResult = pOperand;
            break;
        default:
            if (m_exception == nullptr) {
                SString strMessage(u"内部エラー：");
                strMessage.AppendText(OperatorText(idOperator));
                strMessage.AppendText(u" は定義されない単項演算子です");
                ThrowError(strMessage.GetText());
            }
            break;
    }
    if (pResult == nullptr && m_exception == nullptr) {
        SString strMessage(OperatorText(idOperator));
        strMessage.AppendText(u" 単項演算子は評価されませんでした");
        ThrowError(strMessage.GetText());
    }
    ReleaseObject(pOperand);
    return pResult;
}

ODObject* ODContext::ApplyBinaryOperator(ODObject* pLeft, ODObject* pRight, int32_t idOperator) {
    if (pLeft == nullptr || pRight == nullptr) {
        ODObject* pPresent = pLeft != nullptr ? pLeft : pRight;
        ODObject* pResult = nullptr;
        if (idOperator == operatorIdentical) {
            pResult = NewBoolean(false);
        } else if (idOperator == operatorNotIdentical) {
            pResult = NewBoolean(true);
        } else {
            SString strMessage(u"null への演算子 ");
            strMessage.AppendText(OperatorText(idOperator));
            strMessage.AppendText(u" は定義されていません");
            ThrowError(strMessage.GetText());
        }
        ReleaseObject(pPresent);
        return pResult;
    }

    ODObject* pResult = nullptr;
    bool bDefined = true;
    if (idOperator >= operatorAssign && idOperator <= operatorShiftRightAssign &&
        (pLeft->m_attributes & ODObject::attrConst) != 0) {
        ThrowError(u"const オブジェクトへの代入です");
        ReleaseObject(pLeft);
        ReleaseObject(pRight);
        return nullptr;
    }
    if (EvaluateNumberOperator(this, pLeft, pRight, idOperator, pResult)) {
        ReleaseObject(pLeft);
        ReleaseObject(pRight);
        return pResult;
    }
    switch (idOperator) {
        case operatorAdd:
            pResult = pLeft->Add(this, pRight);
            break;
        case operatorSubtract:
            pResult = pLeft->Subtract(this, pRight);
            break;
        case operatorMultiply:
            pResult = pLeft->Multiply(this, pRight);
            break;
        case operatorDivide:
            pResult = pLeft->Divide(this, pRight);
            break;
        case operatorModulo:
            pResult = pLeft->Modulo(this, pRight);
            break;
        case operatorBitAnd:
            pResult = pLeft->BitAnd(this, pRight);
            break;
        case operatorBitOr:
            pResult = pLeft->BitOr(this, pRight);
            break;
        case operatorBitXor:
            pResult = pLeft->BitXor(this, pRight);
            break;
        case operatorShiftRightUnsigned:
            pResult = pLeft->ShiftRightUnsigned(this, pRight);
            break;
        case operatorShiftLeft:
            pResult = pLeft->ShiftLeft(this, pRight);
            break;
        case operatorShiftRight:
            pResult = pLeft->ShiftRight(this, pRight);
            break;
        case operatorEqual:
            pResult = pLeft->IsEqual(this, pRight);
            break;
        case operatorNotEqual:
            pResult = pLeft->IsNotEqual(this, pRight);
            break;
        case operatorLessOrEqual:
            pResult = pLeft->IsLessOrEqual(this, pRight);
            break;
        case operatorLess:
            pResult = pLeft->IsLess(this, pRight);
            break;
        case operatorGreaterOrEqual:
            pResult = pLeft->IsGreaterOrEqual(this, pRight);
            break;
        case operatorGreater:
            pResult = pLeft->IsGreater(this, pRight);
            break;
        case operatorIdentical:
            pResult = NewBoolean(pLeft->Dereference() == pRight->Dereference());
            break;
        case operatorNotIdentical:
            pResult = NewBoolean(pLeft->Dereference() != pRight->Dereference());
            break;
        case operatorLogicalAnd:
            pResult = NewBoolean(pLeft->IsTrue() && pRight->IsTrue());
            break;
        case operatorLogicalOr:
            pResult = NewBoolean(pLeft->IsTrue() || pRight->IsTrue());
            break;
        case operatorAssign:
            pResult = pLeft->Assign(this, pRight);
            break;
        case operatorAddAssign:
            pResult = pLeft->AddAssign(this, pRight);
            break;
        case operatorSubtractAssign:
            pResult = pLeft->SubtractAssign(this, pRight);
            break;
        case operatorMultiplyAssign:
            pResult = pLeft->MultiplyAssign(this, pRight);
            break;
        case operatorDivideAssign:
            pResult = pLeft->DivideAssign(this, pRight);
            break;
        case operatorModuloAssign:
            pResult = pLeft->ModuloAssign(this, pRight);
            break;
        case operatorBitAndAssign:
            pResult = pLeft->BitAndAssign(this, pRight);
            break;
        case operatorBitOrAssign:
            pResult = pLeft->BitOrAssign(this, pRight);
            break;
        case operatorBitXorAssign:
            pResult = pLeft->BitXorAssign(this, pRight);
            break;
        case operatorShiftRightUnsignedAssign:
            pResult = pLeft->ShiftRightUnsignedAssign(this, pRight);
            break;
        case operatorShiftLeftAssign:
            pResult = pLeft->ShiftLeftAssign(this, pRight);
            break;
        case operatorShiftRightAssign:
            pResult = pLeft->ShiftRightAssign(this, pRight);
            break;
        case operatorMemberPointer:
            // The left becomes the owner of the member the right selects.
            ODObject::AddRef(pLeft);
            ReplaceMemberOwner(pLeft);
            ODObject::AddRef(pRight);
            pResult = pRight;
            break;
        case operatorInstanceOf: {
            ODClass* pClass = AsClass(pRight->Dereference());
            if (pClass == nullptr) {
                ThrowError(u"instanceof の右辺が型指定ではありません");
            } else {
                pResult = NewBoolean(pLeft->InstanceOf(pClass) != nullptr);
            }
            break;
        }
        case operatorComma:
            ODObject::AddRef(pRight);
            pResult = pRight;
            break;
        case operatorScope:
        case operatorMember: {
            SString strMessage(u"内部エラー：");
            strMessage.AppendText(OperatorText(idOperator));
            strMessage.AppendText(u" は定義されない二項演算子です");
            ThrowError(strMessage.GetText());
            bDefined = false;
            break;
        }
        default: {
            SString strMessage(OperatorText(idOperator));
            strMessage.AppendText(u" は定義されない二項演算子です");
            ThrowError(strMessage.GetText());
            bDefined = false;
            break;
        }
    }
    if (bDefined && pResult == nullptr && m_exception == nullptr) {
        SString strMessage(OperatorText(idOperator));
        strMessage.AppendText(u" 演算子は評価されませんでした");
        ThrowError(strMessage.GetText());
    }
    ReleaseObject(pLeft);
    ReleaseObject(pRight);
    return pResult;
}

}  // namespace Ondrel
