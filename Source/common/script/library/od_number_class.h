// The class objects of the numeric values: "Number", "float" and "double"
// (ODNumberClass), the integer classes of one width each ("Integer", "byte",
// "short", "char", "int", "long": ODIntegerClass) and "boolean"
// (ODBooleanClass). They create values for new and declarations, and test
// and convert values for casts, assignments and argument passing.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_function.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// The static conversion functions of the numeric classes (a missing or
// unconvertible argument counts as 0).
// long doubleToLongBits(double a): the IEEE 754 bits of the double.
QGX_EXPORT ODObject* odNumberDoubleToLongBits(ODContext* pContext, void* pUserData, ODObject* pThis,
                                              ODObject** ppArgs, int32_t nArgCount);
// int floatToIntBits(float a): the bits of the value rounded to single
// precision, sign-extended.
QGX_EXPORT ODObject* odNumberFloatToIntBits(ODContext* pContext, void* pUserData, ODObject* pThis,
                                            ODObject** ppArgs, int32_t nArgCount);
// double longBitsToDouble(long bits): the 64 bits read as a double.
QGX_EXPORT ODObject* odNumberLongBitsToDouble(ODContext* pContext, void* pUserData, ODObject* pThis,
                                              ODObject** ppArgs, int32_t nArgCount);
// float intBitsToFloat(int bits): the low 32 bits read as a single, widened.
QGX_EXPORT ODObject* odNumberIntBitsToFloat(ODContext* pContext, void* pUserData, ODObject* pThis,
                                            ODObject** ppArgs, int32_t nArgCount);

class QGX_EXPORT ODNumberClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODNumberClass)
public:
    ODNumberClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODNumberClass() override;

    // The four static conversion functions.
    void DefineMembers(ODContext* pContext) override;
    // None: 0.0; one: 0.0 assigned the argument; the result has this class.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    ODObject* NewDefaultValue(ODContext* pContext) override;
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;
};

class QGX_EXPORT ODIntegerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODIntegerClass)
public:
    // nWidth: the width index of ODInteger (0-7).
    ODIntegerClass(ODClass* pClassOfClass, const char16_t* pwszName, int32_t nWidth);
    ~ODIntegerClass() override;

    // The static functions "longBitsToDouble" and "intBitsToFloat".
    void DefineMembers(ODContext* pContext) override;
    // The width of the classes the machine registers: "Integer" and "long"
    // 7, "byte" 1, "short" 3, "char" 4, "int" 5; -1 for another name.
    static int32_t WidthOfName(const char16_t* pwszName);

    // None: 0; one: the argument's integer; reduced to the width, the
    // result has this class.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    ODObject* NewDefaultValue(ODContext* pContext) override;
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    // Implicitly only values that the width holds unchanged; explicitly any
    // integral value reduced, and reals rounded to the nearest.
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;

    int32_t m_width;
};

class QGX_EXPORT ODBooleanClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODBooleanClass)
public:
    ODBooleanClass(ODClass* pClassOfClass, const char16_t* pwszName = u"boolean");
    ~ODBooleanClass() override;

    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    ODObject* NewDefaultValue(ODContext* pContext) override;
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;
};

}  // namespace Ondrel
