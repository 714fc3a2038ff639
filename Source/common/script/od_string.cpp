// String values: conversions, operators, copies and record bodies.

#include "common/script/od_string.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {

using SSystem::SString;

namespace {

enum Relation { relGreaterOrEqual, relGreater, relLessOrEqual, relLess };

ODObject* CountedString(ODObject* pObject) {
    ODObject::AddRef(pObject);
    return pObject;
}

// The operand's text (its ToString); false when it has none.
bool OperandText(ODObject* pObject, SString& strText) {
    return pObject != nullptr && pObject->ToString(strText);
}

ODObject* TooLong(ODContext* pContext) {
    pContext->ThrowError(kODStringTooLong);
    return nullptr;
}

// Room for n units in the string, or false when no memory could be had.
bool Reserve(SString& str, uint64_t nLength) {
    if (nLength > kODMaxStringLength) {
        return false;
    }
    char16_t* p = str.ReserveBuffer(static_cast<uint32_t>(nLength));
    return p != nullptr && str.GetCapacity() > nLength;
}

// True when a digit comes before the first unit that ends an integer:
// units of code 32 or below are skipped, one sign is taken.
bool HasLeadingDigit(const SString& strText) {
    bool bSign = false;
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        char16_t wch = strText.GetBuffer()[i];
        if (wch >= u'0' && wch <= u'9') {
            return true;
        }
        if (wch <= 0x20) {
            continue;
        }
        if ((wch == u'-' || wch == u'+') && !bSign) {
            bSign = true;
            continue;
        }
        return false;
    }
    return false;
}

// The String the calling thread's evaluator holds as its own (see
// ODString::MarkOwnResult), or null.
thread_local ODObject* t_pODStringOwnResult = nullptr;

// The String the calling thread's evaluator assigns the next + to (see
// ODString::MarkAssignTarget), or null.
thread_local ODObject* t_pODStringAssignTarget = nullptr;

// A String whose text may be written in place: of the class itself, not
// const.
bool IsPlainWritableString(ODObject* pObject) {
    return pObject != nullptr && pObject->m_idType == ODObject::typeString &&
           (pObject->m_attributes & ODObject::attrConst) == 0 &&
           pObject->GetRuntimeClass() == &ODString::m_RuntimeClass;
}

// Copies n units; the short pieces of a text built in a loop one unit at a
// time, the rest by memcpy.
inline void CopyUnits(char16_t* pTo, const char16_t* pFrom, uint32_t n) {
    if (n > 8) {
        std::memcpy(pTo, pFrom, n * sizeof(char16_t));
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        pTo[i] = pFrom[i];
    }
}

// Spare room a concatenation leaves after its text (an eighth, at least 16
// units), so that a String built by further appends to its own result is
// not copied again at the first one.
uint64_t ConcatenationRoom(uint64_t nLength) {
    uint64_t nRoom = nLength + nLength / 8 + 16;
    return nRoom > kODMaxStringLength ? kODMaxStringLength : nRoom;
}

}  // namespace

// --- ODContext's String factory ---

ODObject* ODContext::NewString(const SString& strText) {
    ODObject* pPooled = TakePooled(ODObject::typeString);
    if (pPooled != nullptr) {
        auto* pString = static_cast<ODString*>(pPooled);
        pString->m_pClass = m_classes[classString];
        // A pooled String is empty and may keep a buffer (see Reset): an
        // empty text without one leaves that buffer for what is written
        // next.
        if (strText.GetBuffer() != nullptr) {
            pString->m_strValue.Assign(strText);
        }
        return pString;
    }
    return new ODString(m_classes[classString], strText);
}

ODObject* ODContext::NewStringOfUnits(const char16_t* pText, int32_t nLength) {
    ODObject* pPooled = TakePooled(ODObject::typeString);
    if (pPooled != nullptr) {
        auto* pString = static_cast<ODString*>(pPooled);
        pString->m_pClass = m_classes[classString];
        pString->m_strValue.AssignText(pText, nLength);
        return pString;
    }
    return new ODString(m_classes[classString], SString(pText, nLength));
}

// --- ODString ---

VSL_IMPLEMENT_DYNAMIC(ODString, "Ondrel::ODString", ODObject)

ODString::ODString(ODClass* pClass, const SString& strText)
    : ODObject(pClass, typeString), m_strValue(strText) {}

ODString::~ODString() = default;

ODObject* ODString::NewConcatenation(ODContext* pContext, const SString& a, const SString& b) {
    uint64_t nLength = static_cast<uint64_t>(a.GetLength()) + b.GetLength();
    if (nLength > kODMaxStringLength) {
        return TooLong(pContext);
    }
    // The parts are copied straight into the new String's own buffer (a
    // loop that builds a text pays one copy of it per step, not two); a
    // pooled String comes with the buffer it kept.
    static const SString s_strNoText;
    ODObject* pResult = pContext->NewString(s_strNoText);
    auto* pString = vslDynamicCast<ODString>(pResult);
    if (pString == nullptr) {
        return pResult;
    }
    SString& strResult = pString->m_strValue;
    if (strResult.GetCapacity() <= nLength) {
        strResult.FreeBuffer();  // too small: not copied into a larger one
        if (!Reserve(strResult, ConcatenationRoom(nLength)) && !Reserve(strResult, nLength)) {
            pContext->ReleaseObject(pResult);
            return TooLong(pContext);
        }
    }
    char16_t* p = strResult.GetBuffer();
    CopyUnits(p, a.GetBuffer(), a.GetLength());
    CopyUnits(p + a.GetLength(), b.GetBuffer(), b.GetLength());
    strResult.SetBufferLength(static_cast<int>(nLength));
    return pResult;
}

bool ODString::SetConcatenation(const SString& a, const SString& b) {
    const uint64_t nLength = static_cast<uint64_t>(a.GetLength()) + b.GetLength();
    if (nLength > kODMaxStringLength || &a == &m_strValue || &b == &m_strValue) {
        return false;
    }
    if (m_strValue.GetCapacity() <= nLength) {
        // A larger buffer made first: without one the text stays.
        SString strRoom;
        if (!Reserve(strRoom, ConcatenationRoom(nLength)) && !Reserve(strRoom, nLength)) {
            return false;
        }
        std::swap(m_strValue, strRoom);
    }
    char16_t* p = m_strValue.GetBuffer();
    CopyUnits(p, a.GetBuffer(), a.GetLength());
    CopyUnits(p + a.GetLength(), b.GetBuffer(), b.GetLength());
    m_strValue.SetBufferLength(static_cast<int>(nLength));
    return true;
}

ODObject* ODString::NewRepetition(ODContext* pContext, const SString& strText, int32_t nCount) {
    uint64_t nTimes = nCount < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(nCount))
                                 : static_cast<uint64_t>(nCount);
    uint64_t nUnit = strText.GetLength();
    uint64_t nLength = nTimes * nUnit;  // at most 2^31 * 2^32
    if (nTimes == 0 || nUnit == 0) {
        return pContext->NewString(SString());
    }
    // Room for the whole result first, then the copy that Repeat works on.
    SString strResult;
    if (!Reserve(strResult, nLength > nUnit ? nLength : nUnit)) {
        return TooLong(pContext);
    }
    std::memcpy(strResult.GetBuffer(), strText.GetBuffer(), nUnit * sizeof(char16_t));
    strResult.SetBufferLength(static_cast<int>(nUnit));
    strResult.Repeat(nCount);
    return pContext->NewString(strResult);
}

const SString* ODString::GetTextOf(ODObject* pObject, SString& strTemp) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget != nullptr && pTarget->m_idType == typeString) {
        if (auto* pString = vslDynamicCast<ODString>(pTarget)) {
            return &pString->m_strValue;
        }
    }
    return OperandText(pObject, strTemp) ? &strTemp : nullptr;
}

const char16_t* ODString::GetTypeName() {
    return u"String";
}

ODObject* ODString::InstanceOfName(const char16_t* pwszName) {
    return pwszName != nullptr && SSystem::vslCompareText(pwszName, u"String") == 0 ? this
                                                                                    : nullptr;
}

bool ODString::IsString() {
    return true;
}
bool ODString::IsObject() {
    return true;
}

bool ODString::GetInteger(int64_t& nValue) {
    // The system parser starts from 2^63 and keeps it when no digit comes;
    // the value read so far is then 0.
    nValue = HasLeadingDigit(m_strValue) ? m_strValue.ParseInteger(10, true) : 0;
    return true;
}

bool ODString::GetDouble(double& rValue) {
    rValue = m_strValue.ParseReal();
    return true;
}

bool ODString::IsTrue() {
    return m_strValue.GetLength() != 0;
}

bool ODString::ToString(SString& strText) {
    strText.Assign(m_strValue);
    return true;
}

bool ODString::Equals(ODObject* pOther) {
    SString strOther;
    return OperandText(pOther, strOther) && m_strValue.Compare(strOther) == 0;
}

void ODString::Dump(SSystem::SOutputStream* pStream, int32_t, const char16_t*) {
    if (pStream == nullptr) {
        return;
    }
    pStream->WriteText(u"\"", 1, 1);
    pStream->WriteText(m_strValue.GetText(), m_strValue.GetLength(), 1);
    pStream->WriteText(u"\"", 1, 1);
}

void ODString::Reset(ODContext* pContext) {
    if (m_strValue.GetCapacity() != 0 && m_strValue.GetCapacity() <= kODStringKeptCapacity) {
        m_strValue.SetBufferLength(0);
    } else {
        m_strValue.FreeBuffer();
    }
    m_pMonitorOwner = nullptr;
    ODObject::Reset(pContext);
}

ODObject* ODString::Duplicate(ODContext* pContext) {
    return pContext->NewString(m_strValue);
}

// A String's copies are all the same new String.
ODObject* ODString::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODString::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODString::UnaryPlus(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODString::UnaryMinus(ODContext* pContext) {
    SString strReversed(m_strValue);
    strReversed.Reverse();
    return pContext->NewString(strReversed);
}

ODObject* ODString::Multiply(ODContext* pContext, ODObject* pRight) {
    int64_t nCount;
    if (pRight == nullptr || !pRight->GetInteger(nCount)) {
        return nullptr;
    }
    // The count is a signed 32-bit number; one that does not fit would give
    // a result longer than any string may be.
    if (nCount < INT32_MIN || nCount > INT32_MAX) {
        return TooLong(pContext);
    }
    return NewRepetition(pContext, m_strValue, static_cast<int32_t>(nCount));
}

void ODString::MarkOwnResult(ODObject* pObject) {
    t_pODStringOwnResult = pObject;
}

void ODString::MarkAssignTarget(ODObject* pObject) {
    t_pODStringAssignTarget = pObject;
}

bool ODString::HasAssignTarget() {
    return t_pODStringAssignTarget != nullptr;
}

bool ODString::AppendInPlace(ODContext* pContext, const SString& strText) {
    const uint64_t nLength = static_cast<uint64_t>(m_strValue.GetLength()) + strText.GetLength();
    if (nLength > kODMaxStringLength) {
        TooLong(pContext);
        return false;
    }
    const uint32_t nOld = m_strValue.GetLength();
    const uint32_t nText = strText.GetLength();
    char16_t* p = m_strValue.GetBuffer();
    if (p == nullptr || m_strValue.GetCapacity() <= nLength) {
        p = m_strValue.ReserveAppendBuffer(static_cast<uint32_t>(nLength));
        if (p == nullptr || m_strValue.GetCapacity() <= nLength) {
            TooLong(pContext);
            return false;
        }
    }
    // The text may be this String's own (its units end where the copy
    // starts, so the short copy reads none it wrote).
    if (nText > 8) {
        std::memmove(p + nOld, strText.GetBuffer(), nText * sizeof(char16_t));
    } else {
        CopyUnits(p + nOld, strText.GetBuffer(), nText);
    }
    m_strValue.SetBufferLength(static_cast<int>(nLength));
    return true;
}

ODObject* ODString::Add(ODContext* pContext, ODObject* pRight) {
    // The target mark is taken first: script code run for the right
    // operand's text must not find it.
    ODObject* pTarget = t_pODStringAssignTarget;
    t_pODStringAssignTarget = nullptr;
    // A variable that binds to the sum and holds this String alone: the
    // String takes the right operand's text in place and is bound again.
    // A count is held while that text is had (script code may rebind the
    // variable); afterwards the variable must still hold it alone.
    ODPointer* pVariable = nullptr;
    if (pTarget != nullptr && pTarget->m_idType == typePointer &&
        pTarget->GetRuntimeClass() == &ODPointer::m_RuntimeClass &&
        static_cast<ODPointer*>(pTarget)->GetTarget() == this && GetRefCount() == 1 &&
        ((pTarget->m_attributes | m_attributes) & attrConst) == 0 &&
        GetRuntimeClass() == &ODString::m_RuntimeClass) {
        pVariable = static_cast<ODPointer*>(pTarget);
        AddRef(this);
    }
    SString strTemp;
    const SString* pRightText = GetTextOf(pRight, strTemp);
    if (pVariable != nullptr) {
        const bool bAlone = pRightText != nullptr && pRightText != &m_strValue &&
                            pVariable->GetTarget() == this && GetRefCount() == 2 &&
                            ((pVariable->m_attributes | m_attributes) & attrConst) == 0;
        if (bAlone) {
            pContext->ReleaseObject(this);
            return AppendInPlace(pContext, *pRightText) ? CountedString(this) : nullptr;
        }
        ODObject* pResult =
            pRightText != nullptr ? NewConcatenation(pContext, m_strValue, *pRightText) : nullptr;
        pContext->ReleaseObject(this);
        return pResult;
    }
    if (pRightText == nullptr) {
        return nullptr;
    }
    // The marks are tested after the right operand's text is had: that may
    // run script code, which may mark (and clear) results of its own.
    const bool bOwn = t_pODStringOwnResult == this;
    if (bOwn) {
        t_pODStringOwnResult = nullptr;
    }
    if (pTarget != nullptr && IsPlainWritableString(pTarget) &&
        GetRuntimeClass() == &ODString::m_RuntimeClass) {
        auto* pTargetString = static_cast<ODString*>(pTarget);
        if (pRightText != &pTargetString->m_strValue) {
            if (pTarget == this) {
                // s = s + t: t goes after the target's own text.
                return AppendInPlace(pContext, *pRightText) ? CountedString(this) : nullptr;
            }
            const uint64_t nLength =
                static_cast<uint64_t>(m_strValue.GetLength()) + pRightText->GetLength();
            if (nLength > kODMaxStringLength) {
                return TooLong(pContext);
            }
            if (bOwn && GetRefCount() == 1 && pRightText != &m_strValue) {
                // The evaluator's own result: its buffer, with room to
                // spare, becomes the target's, and the target's old one
                // goes with the result when it is let go.
                std::swap(m_strValue, pTargetString->m_strValue);
            } else {
                // The target's buffer is written over with the left text;
                // nothing is changed when there is no room for the whole.
                if (!Reserve(pTargetString->m_strValue, nLength)) {
                    return TooLong(pContext);
                }
                pTargetString->m_strValue.Assign(m_strValue);
            }
            return pTargetString->AppendInPlace(pContext, *pRightText) ? CountedString(pTarget)
                                                                       : nullptr;
        }
    }
    if (bOwn && GetRefCount() == 1 && pRightText != &m_strValue &&
        GetRuntimeClass() == &ODString::m_RuntimeClass) {
        return AppendInPlace(pContext, *pRightText) ? CountedString(this) : nullptr;
    }
    return NewConcatenation(pContext, m_strValue, *pRightText);
}

ODObject* ODString::IsEqual(ODContext* pContext, ODObject* pRight) {
    ODObject* pTarget = pRight != nullptr ? pRight->Dereference() : nullptr;
    SString strRight;
    if (!OperandText(pTarget, strRight)) {
        return pContext->NewBoolean(false);
    }
    return pContext->NewBoolean(m_strValue.Compare(strRight) == 0);
}

ODObject* ODString::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    ODObject* pTarget = pRight != nullptr ? pRight->Dereference() : nullptr;
    SString strRight;
    if (!OperandText(pTarget, strRight)) {
        return pContext->NewBoolean(true);
    }
    return pContext->NewBoolean(m_strValue.Compare(strRight) != 0);
}

ODObject* ODString::Compare(ODContext* pContext, ODObject* pRight, int nRelation) {
    SString strRight;
    if (!OperandText(pRight, strRight)) {
        return pContext->NewBoolean(false);
    }
    int nOrder = m_strValue.Compare(strRight);
    switch (nRelation) {
        case relGreaterOrEqual:
            return pContext->NewBoolean(nOrder >= 0);
        case relGreater:
            return pContext->NewBoolean(nOrder > 0);
        case relLessOrEqual:
            return pContext->NewBoolean(nOrder <= 0);
        default:
            return pContext->NewBoolean(nOrder < 0);
    }
}

ODObject* ODString::IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreaterOrEqual);
}
ODObject* ODString::IsGreater(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreater);
}
ODObject* ODString::IsLessOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLessOrEqual);
}
ODObject* ODString::IsLess(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLess);
}

ODObject* ODString::Assign(ODContext* pContext, ODObject* pRight) {
    // The text is written straight into this String; a failed conversion
    // leaves whatever it wrote.
    if (pRight == nullptr) {
        pContext->ThrowError(u"文字列へ変換できません");
        return nullptr;
    }
    if (pRight == this) {
        return CountedString(this);
    }
    if (!pRight->ToString(m_strValue)) {
        pContext->ThrowError(u"文字列へ変換できません");
        return nullptr;
    }
    return CountedString(this);
}

// --- record bodies ---

int32_t ODString::WriteBinary(ODContext*, SSystem::SOutputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    uint32_t n = m_strValue.GetLength();
    uint8_t abCount[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    if (pStream->Write(abCount, 4) != 4) {
        return 1;
    }
    if (n == 0) {
        return 0;
    }
    // Units little-endian, in pieces so that a count of bytes never wraps.
    constexpr uint32_t kPiece = 4096;
    uint8_t abPiece[kPiece * 2];
    const char16_t* p = m_strValue.GetBuffer();
    for (uint32_t nDone = 0; nDone < n;) {
        uint32_t nUnits = n - nDone < kPiece ? n - nDone : kPiece;
        for (uint32_t i = 0; i < nUnits; ++i) {
            abPiece[2 * i] = static_cast<uint8_t>(p[nDone + i]);
            abPiece[2 * i + 1] = static_cast<uint8_t>(p[nDone + i] >> 8);
        }
        if (pStream->Write(abPiece, nUnits * 2) != nUnits * 2) {
            return 1;
        }
        nDone += nUnits;
    }
    return 0;
}

int32_t ODString::ReadBinary(ODContext*, SSystem::SInputStream* pStream) {
    // The reader sizes its buffer by the data that arrives, not by the count.
    if (pStream == nullptr) {
        return 1;
    }
    return pStream->ReadString(m_strValue) != 0 ? 1 : 0;
}

int32_t ODString::WriteXML(ODContext*, SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    int32_t i = pElement->FindChild(SSystem::SXMLDocument::nodeText, nullptr, 0);
    if (i >= 0) {
        pElement->GetChildAt(static_cast<uint32_t>(i))->SetText(m_strValue.GetText());
    } else {
        pElement->AppendText(m_strValue.GetText());
    }
    return 0;
}

int32_t ODString::ReadXML(ODContext*, SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    const SString* pText = pElement->FindTextContent();
    if (pText != nullptr) {
        m_strValue.Assign(*pText);
    } else {
        m_strValue.FreeBuffer();
    }
    return 0;
}

int32_t ODString::CopyFrom(ODContext* pContext, ODObject* pSource) {
    ODObjectRef::ReleaseThrough(pContext, Assign(pContext, pSource));
    return 0;
}

}  // namespace Ondrel

// --- ODStringClass ---

namespace Ondrel {

VSL_IMPLEMENT_DYNAMIC(ODStringClass, "Ondrel::ODStringClass", ODClass)

ODStringClass::ODStringClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODStringClass::~ODStringClass() = default;

namespace {

ODObject* RaiseNamed(ODContext* pContext, const SString& strName, const char16_t* pwszText) {
    SString strMessage(strName);
    strMessage.AppendText(pwszText);
    pContext->ThrowError(strMessage.GetText());
    return nullptr;
}

}  // namespace

ODObject* ODStringClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    int64_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    if (nCount <= 0) {
        return pContext->NewString(SString());
    }
    if (m_pConstructor != nullptr) {
        ODObject* pString = pContext->NewString(SString());
        bool bMatched = false;
        ODObject* pResult =
            pContext->CallFunctionWithArray(m_pConstructor, pString, pArguments, 0, &bMatched);
        if (!bMatched) {
            pContext->ThrowError(u"構築関数の呼び出しで引数がプロトタイプに一致しません");
        }
        if (pResult != nullptr) {
            pContext->ReleaseObject(pString);
            return pResult;
        }
        return pString;
    }
    if (nCount >= 2) {
        return RaiseNamed(pContext, m_strClassName, u" の構築引数が多すぎます");
    }
    // A missing or null item comes as a placeholder with no target.
    ODObject* pArgument = pArguments->GetElementAt(pContext, 0);
    SString strText;
    bool bText = pArgument != nullptr && pArgument->Dereference() != nullptr &&
                 OperandText(pArgument, strText);
    pContext->ReleaseObject(pArgument);
    if (!bText) {
        return RaiseNamed(pContext, m_strClassName, u" の初期値が不正です");
    }
    return pContext->NewString(strText);
}

bool ODStringClass::IsInstance(ODObject* pObject, int32_t nKind) {
    if (nKind == castExplicit || pObject == nullptr) {
        return true;
    }
    ODObject* pTarget = pObject->Dereference();
    if (pTarget == nullptr) {
        return true;
    }
    return pTarget->m_pClass != nullptr && pTarget->m_pClass->IsDerivedFrom(this);
}

ODObject* ODStringClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) {
    if (nKind != castExplicit) {
        return ODClass::CastInstance(pContext, pObject, nKind);
    }
    if (pObject == nullptr) {
        return pContext->NewString(SString(u"null"));
    }
    SString strText;
    if (!pObject->ToString(strText)) {
        return nullptr;
    }
    return pContext->NewString(strText);
}

}  // namespace Ondrel
