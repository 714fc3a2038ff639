// The argument list of native methods.
#include "common/script/od_arg_list.h"

#include "common/script/od_native_object.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Stands in for an argument that is missing or gives no text when the formatter asks for a string.
// The indexed GetString falls back to the caller's default instead.
constexpr const char16_t* kNullText = u"(null)";

}  // namespace

// A null vector or a count of 0 or less gives the count 0, so the range checks in GetAt and Next
// also keep a null vector from being read.
ODContext::SArgList::SArgList(ODObject** ppArgs, int32_t nCount)
    : m_ppArgs(ppArgs),
      m_nCount(ppArgs != nullptr && nCount > 0 ? static_cast<uint32_t>(nCount) : 0) {}

ODObject* ODContext::SArgList::GetAt(int32_t nIndex) const {
    // The sign is tested first, because a negative index cast to unsigned would be a very large
    // number.
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= m_nCount) {
        return nullptr;
    }
    return m_ppArgs[nIndex];
}

int32_t ODContext::SArgList::GetInteger(int32_t nIndex, int32_t nDefault) const {
    ODObject* pArg = GetAt(nIndex);
    int64_t nValue = 0;
    if (pArg == nullptr || !pArg->GetInteger(nValue)) {
        return nDefault;
    }
    // Going through unsigned types keeps the low 32 bits: 0x100000005 gives 5, and 0xFFFFFFFF
    // gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
}

SString& ODContext::SArgList::GetString(SString& strText, int32_t nIndex,
                                        const char16_t* pwszDefault) const {
    ODObject* pArg = GetAt(nIndex);
    // A reference whose target is null counts as missing, so the caller's default is used and not
    // whatever text the reference would give.
    if (pArg != nullptr && pArg->Dereference() != nullptr) {
        SString strValue;
        if (pArg->ToString(strValue)) {
            // The text is built in a local and moved over on success, so a failed conversion
            // leaves no partial text behind.
            strText = static_cast<SString&&>(strValue);
            return strText;
        }
    }
    strText.AssignText(pwszDefault != nullptr ? pwszDefault : u"");
    return strText;
}

SSystem::SObject* ODContext::SArgList::GetNativeObject(int32_t nIndex) const {
    ODObject* pArg = GetAt(nIndex);
    ODObject* pTarget = pArg != nullptr ? pArg->Dereference() : nullptr;
    auto* pNative = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    // The native object unwraps a smart-object holder itself.
    return pNative != nullptr ? pNative->GetNativeObject() : nullptr;
}

void* ODContext::SArgList::GetTypedPointer(int32_t, uint32_t* pnLength) const {
    // SEAM(typed-pointers): typed and structured pointers hand out their
    // buffer window here once they exist; until then no argument is one.
    if (pnLength != nullptr) {
        *pnLength = 0;
    }
    return nullptr;
}

void* ODContext::SArgList::GetTypedPointerOfSize(int32_t nIndex, uint32_t nMinimum) const {
    uint32_t nLength = 0;
    void* pData = GetTypedPointer(nIndex, &nLength);
    // With no typed pointer the data is null, so even a minimum of 0 gives null.
    return pData != nullptr && nLength >= nMinimum ? pData : nullptr;
}

bool ODContext::SArgList::Next(ODObject*& pEntry) {
    // The cursor stays at the end once it is there, so further calls keep giving the fallback
    // values.
    if (static_cast<uint32_t>(m_nCursor) >= m_nCount) {
        pEntry = nullptr;
        return false;
    }
    pEntry = m_ppArgs[m_nCursor++];
    return true;
}

int64_t ODContext::SArgList::NextInteger() {
    ODObject* pEntry;
    int64_t nValue = 0;
    // A null or non-numeric entry gives 0 but has still been consumed, which keeps later format
    // fields in line with their arguments.
    if (!Next(pEntry) || pEntry == nullptr || !pEntry->GetInteger(nValue)) {
        return 0;
    }
    return nValue;
}

double ODContext::SArgList::NextDouble() {
    ODObject* pEntry;
    double rValue = 0.0;
    if (!Next(pEntry) || pEntry == nullptr || !pEntry->GetDouble(rValue)) {
        return 0.0;
    }
    return rValue;
}

char16_t ODContext::SArgList::NextCharacter() {
    ODObject* pEntry;
    int64_t nValue = 0;
    if (!Next(pEntry) || pEntry == nullptr || !pEntry->GetInteger(nValue)) {
        return 0;
    }
    // Keeps the low 16 bits as one UTF-16 unit: 0x10041 gives 0x41, the letter A.
    return static_cast<char16_t>(static_cast<uint64_t>(nValue) & 0xFFFF);
}

const char16_t* ODContext::SArgList::NextString(SString& strText) {
    ODObject* pEntry;
    // The text is emptied first, so nothing from the previous format field can remain in a buffer
    // that is used again.
    strText.Resize(0);
    if (!Next(pEntry) || pEntry == nullptr || !pEntry->ToString(strText)) {
        strText.AssignText(kNullText);
    }
    return strText.GetText();
}

}  // namespace Ondrel
