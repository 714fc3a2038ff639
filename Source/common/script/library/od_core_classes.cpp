// The root class objects: the class operations they override. Their native
// methods and DefineMembers are in od_core_class_natives.cpp.

#include "common/script/library/od_core_classes.h"

#include "common/script/od_context.h"
#include "common/script/od_exception.h"
#include "common/script/od_function.h"
#include "common/script/od_reference.h"
#include "common/system/s_string.h"

// Supplies the operations in which the script language's root classes differ from a plain class:
// how "var" makes and accepts values, which base the function classes get, and how exceptions are
// built. The constructors mostly just pass the name on to ODClass, and the classes that need no
// special operation stop there. For the function classes the base is set up in a separate
// Initialize step, which looks the base up through the context and so depends on that class being
// registered there already. Creation goes through the context too, and hands back null when there
// is none.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODGenricObjectClass, "Ondrel::ODGenricObjectClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDynamicObjectClass, "Ondrel::ODDynamicObjectClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODGenericHashMapClass, "Ondrel::ODGenericHashMapClass",
                      Ondrel::ODDynamicObjectClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODClassClass, "Ondrel::ODClassClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODAbstractPointerClass, "Ondrel::ODAbstractPointerClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFunctionClass, "Ondrel::ODFunctionClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODGenericFunctionClass, "Ondrel::ODGenericFunctionClass",
                      Ondrel::ODFunctionClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODExceptionClass, "Ondrel::ODExceptionClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SString;

// --- "Object" ---

ODGenricObjectClass::ODGenricObjectClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODGenricObjectClass::~ODGenricObjectClass() = default;

// --- "HashMap" and HashMap<T> ---

ODDynamicObjectClass::ODDynamicObjectClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODDynamicObjectClass::~ODDynamicObjectClass() = default;

// The value class is stored as a plain pointer with no reference taken, so it must stay alive for
// as long as GetValueClass may be used.
ODGenericHashMapClass::ODGenericHashMapClass(ODClass* pClassOfClass, const char16_t* pwszName,
                                             ODClass* pValueClass)
    : ODDynamicObjectClass(pClassOfClass, pwszName), m_pValueClass(pValueClass) {}

// Leaves m_pValueClass alone: no reference was taken, so there is none to give back.
ODGenericHashMapClass::~ODGenericHashMapClass() = default;

// --- "Class" ---

ODClassClass::ODClassClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODClassClass::~ODClassClass() = default;

// --- "var" ---

ODAbstractPointerClass::ODAbstractPointerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODAbstractPointerClass::~ODAbstractPointerClass() = default;

// The pointer declares no class, so that assignments to it take any value
// as it is (a pointer typed "var" would test values against "var" by
// derivation and refuse them).
ODObject* ODAbstractPointerClass::NewInstance(ODContext* pContext, ODObject*) {
    // Construction arguments are ignored, so `new` on this class and a declaration without a value
    // both give an equally empty pointer.
    return pContext != nullptr ? pContext->NewPointer(nullptr, nullptr) : nullptr;
}

ODObject* ODAbstractPointerClass::NewDefaultValue(ODContext* pContext) {
    return pContext != nullptr ? pContext->NewPointer(nullptr, nullptr) : nullptr;
}

bool ODAbstractPointerClass::IsInstance(ODObject*, int32_t) {
    // Accepts null as well, since the object is never looked at. This matches CastInstance, which
    // has no refusing path.
    return true;
}

ODObject* ODAbstractPointerClass::CastInstance(ODContext*, ODObject* pObject, int32_t) {
    // No new object is made, so the result is the same object as the input. The extra reference
    // lets the caller release the result like that of any other cast, without taking away the
    // reference held by the owner of the input.
    ODObject::AddRef(pObject);
    return pObject;
}

// --- "Function" and Function<...> ---

ODFunctionClass::ODFunctionClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODFunctionClass::~ODFunctionClass() = default;

void ODFunctionClass::Initialize(ODContext* pContext) {
    if (pContext != nullptr) {
        ODClass* pHashMap = pContext->FindClass(u"HashMap");
        // The comparison with this keeps the class from becoming its own base, which would make a
        // walk up the base classes endless. When "HashMap" is not found, the base stays as it was.
        if (pHashMap != nullptr && pHashMap != this) {
            SetBaseClass(pContext, pHashMap);
        }
    }
    DefineMembers(pContext);
    // Set last, after the base and the members are in place, and also when no base could be found.
    m_flagInitialized = 1;
}

ODGenericFunctionClass::ODGenericFunctionClass(ODClass* pClassOfClass, const char16_t* pwszName,
                                               const ODFunctionPrototype* pPrototype)
    : ODFunctionClass(pClassOfClass, pwszName) {
    // Without a prototype the members keep their defaults (null, 0, null), and GetSignature
    // returns null.
    if (pPrototype != nullptr) {
        // The class owns this new object, while the caller keeps ownership of the prototype passed
        // in. m_pSignature is a second name for the same copy, not another one.
        m_pFunctionPrototype = new ODFunctionPrototype(*pPrototype);
        m_flagHasPrototype = 1;
        m_pSignature = m_pFunctionPrototype;
    }
}

ODGenericFunctionClass::~ODGenericFunctionClass() {
    // Both pointers name one object, so the alias is only cleared and the delete happens once.
    // With no prototype the delete gets null, which does nothing.
    m_pSignature = nullptr;
    delete m_pFunctionPrototype;
    m_pFunctionPrototype = nullptr;
}

// Does not call ODFunctionClass::Initialize, which would look for "HashMap" as the base. A
// signature class derives from "Function" and reaches "HashMap" through it.
void ODGenericFunctionClass::Initialize(ODContext* pContext) {
    if (pContext != nullptr) {
        ODClass* pFunction = pContext->GetBuiltinClass(ODContext::classFunction);
        if (pFunction != nullptr && pFunction != this) {
            SetBaseClass(pContext, pFunction);
        }
    }
    DefineMembers(pContext);
    m_flagInitialized = 1;
}

// --- "Exception" and the named exception classes ---

ODExceptionClass::ODExceptionClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODExceptionClass::~ODExceptionClass() = default;

ODObject* ODExceptionClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    if (pContext == nullptr) {
        return nullptr;
    }
    // A missing argument container counts as no arguments, so it gives an exception without a
    // message.
    const int64_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    ODException* pException = nullptr;
    if (nCount <= 0) {
        pException = pContext->NewDefaultException(nullptr);
    } else if (nCount == 1) {
        ODObject* pArgument = pArguments->GetElementAt(pContext, 0);
        SString strMessage;
        // The text is copied into strMessage before the argument is released, so the message does
        // not depend on the argument afterwards. A null argument takes the same error path as one
        // that has no text.
        const bool bText = pArgument != nullptr && pArgument->ToString(strMessage);
        pContext->ReleaseObject(pArgument);
        if (!bText) {
            // The name is copied first because AppendText changes its string, and m_strClassName
            // must stay as it is. For a class named IOException the error reads "IOException
            // の初期値が不正です".
            SString strError(m_strClassName);
            strError.AppendText(u" の初期値が不正です");
            pContext->ThrowError(strError.GetText());
            return nullptr;
        }
        pException = pContext->NewDefaultException(strMessage.GetText());
    } else {
        SString strError(m_strClassName);
        strError.AppendText(u" の構築引数が多すぎます");
        pContext->ThrowError(strError.GetText());
        return nullptr;
    }
    // "new IOException(...)" gives an IOException, so that catch clauses
    // select it by its class.
    if (pException != nullptr && pException->m_pClass != this) {
        // The context does not know which named class was asked for, so the class is put in here,
        // after creation.
        pException->m_pClass = this;
    }
    return pException;
}

}  // namespace Ondrel
