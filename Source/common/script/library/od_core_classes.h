// The language's root class objects, made by the script machine: "Object",
// "HashMap" and the typed maps HashMap<T>, "Class", the untyped "var",
// "Function" and the signature classes Function<...>, and "Exception" with
// the named exception classes. Each differs from a plain class only in a
// few class operations and in the native methods it registers.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODFunctionPrototype;

// "Object".
class QGX_EXPORT ODGenricObjectClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODGenricObjectClass)
public:
    ODGenricObjectClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODGenricObjectClass() override;

    void DefineMembers(ODContext* pContext) override;
};

// "HashMap": instances are dynamic objects.
class QGX_EXPORT ODDynamicObjectClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODDynamicObjectClass)
public:
    ODDynamicObjectClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODDynamicObjectClass() override;

    void DefineMembers(ODContext* pContext) override;
};

// "HashMap<" + value class + ">".
class QGX_EXPORT ODGenericHashMapClass : public ODDynamicObjectClass {
    VSL_DECLARE_DYNAMIC(ODGenericHashMapClass)
public:
    // The value class is not counted.
    ODGenericHashMapClass(ODClass* pClassOfClass, const char16_t* pwszName, ODClass* pValueClass);
    ~ODGenericHashMapClass() override;

    void DefineMembers(ODContext* pContext) override;
    ODClass* GetValueClass() const { return m_pValueClass; }

    ODClass* m_pValueClass;  // not counted
};

// "Class".
class QGX_EXPORT ODClassClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODClassClass)
public:
    ODClassClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODClassClass() override;

    void DefineMembers(ODContext* pContext) override;
};

// "var": a variable of this class accepts anything.
class QGX_EXPORT ODAbstractPointerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODAbstractPointerClass)
public:
    ODAbstractPointerClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODAbstractPointerClass() override;

    // A null pointer.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    // A null pointer.
    ODObject* NewDefaultValue(ODContext* pContext) override;
    // True for every value.
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    // The value itself with one more reference.
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;
};

// "Function": based on "HashMap".
class QGX_EXPORT ODFunctionClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODFunctionClass)
public:
    ODFunctionClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODFunctionClass() override;

    // Base class "HashMap" (found through the context), then DefineMembers;
    // marks the class initialised.
    void Initialize(ODContext* pContext) override;
};

// Function<return,this,arguments...>: keeps a copy of the prototype whose
// signature it names.
class QGX_EXPORT ODGenericFunctionClass : public ODFunctionClass {
    VSL_DECLARE_DYNAMIC(ODGenericFunctionClass)
public:
    // Copies the prototype (none: no signature).
    ODGenericFunctionClass(ODClass* pClassOfClass, const char16_t* pwszName,
                           const ODFunctionPrototype* pPrototype);
    // Deletes the copy.
    ~ODGenericFunctionClass() override;

    // Base class the context's "Function", then DefineMembers; marks the
    // class initialised.
    void Initialize(ODContext* pContext) override;
    const ODFunctionPrototype* GetSignature() const { return m_pSignature; }

    ODFunctionPrototype* m_pFunctionPrototype = nullptr;  // owned
    uint8_t m_flagHasPrototype = 0;
    ODFunctionPrototype* m_pSignature = nullptr;  // the same copy
};

// "Exception" and every named exception class.
class QGX_EXPORT ODExceptionClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODExceptionClass)
public:
    ODExceptionClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODExceptionClass() override;

    // No arguments: an exception without message; one: its text is the
    // message (" の初期値が不正です" after the class name when it has
    // none); more: " の構築引数が多すぎます" after the class name, null.
    // An instance of a named exception class is of that class.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
};

}  // namespace Ondrel
