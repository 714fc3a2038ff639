// The value of a script exception: a message text and the source position
// where it was made.
#pragma once

#include <cstdint>

#include "common/script/od_generic_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODParenthesis;

// Type id 14 (not pooled). A generic object: it may carry members like any
// instance of a script class, and everything but its type name, name test and
// text is the generic object's (a copy is a plain generic object of the same
// class with the members copied; the message is not carried over).
class QGX_EXPORT ODException : public ODGenericObject {
    VSL_DECLARE_DYNAMIC(ODException)
public:
    // Count 1, attribute word 0, no members; the message is copied.
    ODException(ODClass* pClass, const char16_t* pwszMessage, ODParenthesis* pGroup,
                int32_t nPosition);
    ~ODException() override;

    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    // The message; always succeeds.
    bool ToString(SSystem::SString& strText) override;

    const SSystem::SString& GetMessage() const { return m_strMessage; }

    SSystem::SString m_strMessage;
    ODParenthesis* m_pErrorGroup;  // not counted
    int32_t m_errorPosition;
};

}  // namespace Ondrel
