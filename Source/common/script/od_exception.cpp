// The exception value.

#include "common/script/od_exception.h"

#include "common/system/s_string.h"

namespace Ondrel {

// Holds an error's message and source position in a generic object, answering the type name, name
// test and text itself.
VSL_IMPLEMENT_DYNAMIC(ODException, "Ondrel::ODException", ODGenericObject)

ODException::ODException(ODClass* pClass, const char16_t* pwszMessage, ODParenthesis* pGroup,
                         int32_t nPosition)
    : ODGenericObject(pClass, typeGenericObject),
      m_pErrorGroup(pGroup),
      m_errorPosition(nPosition) {
    // A null message leaves the text empty, and ToString still succeeds with it.
    if (pwszMessage != nullptr) {
        m_strMessage.AssignText(pwszMessage);
    }
}

ODException::~ODException() = default;

const char16_t* ODException::GetTypeName() {
    return u"Exception";
}

ODObject* ODException::InstanceOfName(const char16_t* pwszName) {
    // A null name skips the comparison and goes to the base class; a match returns this object
    // without adding a reference.
    if (pwszName != nullptr && SSystem::vslCompareText(pwszName, u"Exception") == 0) {
        return this;
    }
    return ODGenericObject::InstanceOfName(pwszName);
}

bool ODException::ToString(SSystem::SString& strText) {
    strText = m_strMessage;
    return true;
}

}  // namespace Ondrel
