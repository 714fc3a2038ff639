// The class objects of numbers, integers and booleans.

#include "common/script/library/od_number_class.h"

#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Makes, tests and converts the script's numbers, integers and booleans, and offers static
// functions that swap a number for its bit pattern. The NewInstance methods share one path: count
// the arguments, refuse two or more, fetch the single one as a counted object, read it and release
// it. Bad constructor arguments raise a script error under the class name, while a refused cast
// just returns null and leaves the reaction to the caller. IsInstance is a cheap test that does
// not look at the range of a value, so CastInstance has the final word.
constexpr const char16_t* kBadInitialValue = u" の初期値が不正です";
constexpr const char16_t* kTooManyArguments = u" の構築引数が多すぎます";

ODObject* RaiseNumberError(ODContext* pContext, const SString& strName, const char16_t* pwszText) {
    // Works on a copy, because strName is the m_strClassName of the calling class and must not
    // grow with each error. The null result lets callers raise and return in one statement.
    SString strMessage(strName);
    strMessage.AppendText(pwszText);
    pContext->ThrowError(strMessage.GetText());
    return nullptr;
}

int64_t ArgumentCount(ODObject* pArguments) {
    int64_t n = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    // A negative count is treated as none, so callers need to tell apart only 0, 1 and more.
    return n > 0 ? n : 0;
}

int32_t Low32(int64_t nValue) {
    // Going through unsigned types keeps exactly the low 32 bits: 4294967297 gives 1, and
    // 3212836864 gives -1082130432.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
}

// Argument i of an argument container (counted), or null when it is
// missing or null: a container hands out a placeholder for a null item.
ODObject* Argument(ODContext* pContext, ODObject* pArguments, int64_t i) {
    // pArguments is not checked here. Callers must first have seen ArgumentCount return at least
    // 1, which a null container cannot do.
    ODObject* pArgument = pArguments->GetElementAt(pContext, i);
    if (pArgument != nullptr && pArgument->Dereference() == nullptr) {
        // The placeholder is counted as well. It is released here because the caller gets null and
        // could no longer do it.
        pContext->ReleaseObject(pArgument);
        return nullptr;
    }
    return pArgument;
}

// The value with this class, or null.
ODObject* WithClass(ODObject* pValue, ODClass* pClass) {
    // Passes null through, so a failed creation can be wrapped directly in the return statement.
    if (pValue != nullptr) {
        pValue->m_pClass = pClass;
    }
    return pValue;
}

// The argument's value, 0 when missing or not convertible.
double RealArgument(ODObject** ppArgs, int32_t nArgCount) {
    double rValue = 0.0;
    // The order matters: ppArgs[0] is read only once the count and the array are known to be good.
    if (nArgCount < 1 || ppArgs == nullptr || ppArgs[0] == nullptr ||
        !ppArgs[0]->GetDouble(rValue)) {
        // Returns a literal zero and not rValue, so nothing that a failed GetDouble may have
        // stored gets out.
        return 0.0;
    }
    return rValue;
}

int64_t IntegerArgument(ODObject** ppArgs, int32_t nArgCount) {
    int64_t nValue = 0;
    if (nArgCount < 1 || ppArgs == nullptr || ppArgs[0] == nullptr ||
        !ppArgs[0]->GetInteger(nValue)) {
        return 0;
    }
    return nValue;
}

// Shared by the DefineMembers of the number and integer classes, which register the same native
// functions for the names they have in common. Types and parameters are given as script text, such
// as "double a".
void DefineStatic(ODContext* pContext, ODClass* pClass, const char16_t* pwszName,
                  const char16_t* pwszReturnType, const char16_t* pwszArguments,
                  PFN_OD_NATIVE pfnNative) {
    SSystem::SParserErrorTracer tracer;
    pClass->DefineNativeStaticFunction(pContext, &tracer, pwszName, pwszReturnType, pwszArguments,
                                       nullptr, pfnNative, nullptr);
}

}  // namespace

// --- static conversion functions ---

ODObject* odNumberDoubleToLongBits(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                   int32_t nArgCount) {
    double rValue = RealArgument(ppArgs, nArgCount);
    int64_t nBits;
    // Copying the bytes reinterprets the value without breaking the aliasing rules, as a pointer
    // cast would. 1.0 gives 4607182418800017408, and a missing argument gives 0.
    std::memcpy(&nBits, &rValue, sizeof nBits);
    return pContext->NewInteger(nBits, ODInteger::widthS64);
}

ODObject* odNumberFloatToIntBits(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                 int32_t nArgCount) {
    // The narrowing to single precision comes first, since the bits wanted are those of the float:
    // 1.0 gives 1065353216.
    float fValue = static_cast<float>(RealArgument(ppArgs, nArgCount));
    int32_t nBits;
    std::memcpy(&nBits, &fValue, sizeof nBits);
    // The signed 32-bit value is widened to 64 bits with its sign, so -1.0 (bits 0xBF800000) gives
    // -1082130432 and not 3212836864.
    return pContext->NewInteger(nBits, ODInteger::widthS64);
}

ODObject* odNumberLongBitsToDouble(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                   int32_t nArgCount) {
    int64_t nBits = IntegerArgument(ppArgs, nArgCount);
    double rValue;
    std::memcpy(&rValue, &nBits, sizeof rValue);
    return pContext->NewNumber(rValue);
}

ODObject* odNumberIntBitsToFloat(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                 int32_t nArgCount) {
    // Only the low 32 bits count, so -1082130432 and 3212836864 both give -1.0.
    int32_t nBits = Low32(IntegerArgument(ppArgs, nArgCount));
    float fValue;
    std::memcpy(&fValue, &nBits, sizeof fValue);
    return pContext->NewNumber(static_cast<double>(fValue));
}

// --- ODNumberClass ---

VSL_IMPLEMENT_DYNAMIC(ODNumberClass, "Ondrel::ODNumberClass", ODClass)

ODNumberClass::ODNumberClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODNumberClass::~ODNumberClass() = default;

void ODNumberClass::DefineMembers(ODContext* pContext) {
    DefineStatic(pContext, this, u"doubleToLongBits", u"long", u"double a",
                 odNumberDoubleToLongBits);
    DefineStatic(pContext, this, u"floatToIntBits", u"int", u"float a", odNumberFloatToIntBits);
    DefineStatic(pContext, this, u"longBitsToDouble", u"double", u"long bits",
                 odNumberLongBitsToDouble);
    DefineStatic(pContext, this, u"intBitsToFloat", u"float", u"int bits", odNumberIntBitsToFloat);
}

ODObject* ODNumberClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    int64_t nCount = ArgumentCount(pArguments);
    if (nCount >= 2) {
        return RaiseNumberError(pContext, m_strClassName, kTooManyArguments);
    }
    // The number gets its class before the argument is assigned, so Assign already works on an
    // object of this class.
    ODObject* pNumber = WithClass(pContext->NewNumber(0.0), this);
    if (nCount == 0) {
        return pNumber;
    }
    ODObject* pArgument = Argument(pContext, pArguments, 0);
    // A null argument skips the assignment and ends in the same error as a value that Assign
    // refuses.
    ODObject* pAssigned =
        pArgument != nullptr && pNumber != nullptr ? pNumber->Assign(pContext, pArgument) : nullptr;
    pContext->ReleaseObject(pArgument);
    if (pAssigned == nullptr) {
        // The unfinished number is dropped before the error is raised, since the caller only gets
        // null.
        pContext->ReleaseObject(pNumber);
        return RaiseNumberError(pContext, m_strClassName, kBadInitialValue);
    }
    // What Assign returns is a reference of its own. It is released here, and pNumber is the one
    // handed out.
    pContext->ReleaseObject(pAssigned);
    return pNumber;
}

ODObject* ODNumberClass::NewDefaultValue(ODContext* pContext) {
    return WithClass(pContext->NewNumber(0.0), this);
}

bool ODNumberClass::IsInstance(ODObject* pObject, int32_t) {
    double rValue;
    // The kind of cast plays no part: any value that is integral or readable as a double passes.
    // The double itself is thrown away.
    return pObject != nullptr && (pObject->IsIntegral() || pObject->GetDouble(rValue));
}

ODObject* ODNumberClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t) {
    if (pObject == nullptr) {
        return nullptr;
    }
    // An integral value that a 32-bit Number holds stays integral; any
    // other, cast explicitly or not, becomes the real of its whole value
    // (its low 32 bits alone would be another number).
    int64_t nValue;
    // nValue is read only after GetInteger has succeeded. 2147483647 stays integral, while
    // 2147483648 goes on to GetDouble and becomes 2147483648.0, where its low 32 bits would have
    // read as -2147483648.
    if (pObject->IsIntegral() && pObject->GetInteger(nValue) && nValue >= -2147483647 &&
        nValue <= 2147483647) {
        return pContext->NewNumberFromInt32(Low32(nValue));
    }
    double rValue;
    if (pObject->GetDouble(rValue)) {
        return pContext->NewNumber(rValue);
    }
    return nullptr;
}

// --- ODIntegerClass ---

VSL_IMPLEMENT_DYNAMIC(ODIntegerClass, "Ondrel::ODIntegerClass", ODClass)

ODIntegerClass::ODIntegerClass(ODClass* pClassOfClass, const char16_t* pwszName, int32_t nWidth)
    : ODClass(pClassOfClass, pwszName), m_width(nWidth) {}

ODIntegerClass::~ODIntegerClass() = default;

int32_t ODIntegerClass::WidthOfName(const char16_t* pwszName) {
    static const struct {
        const char16_t* pwszName;
        int32_t nWidth;
    } kWidths[] = {
        {u"Integer", ODInteger::widthS64}, {u"byte", ODInteger::widthS8},
        {u"short", ODInteger::widthS16},   {u"char", ODInteger::widthU16},
        {u"int", ODInteger::widthS32},     {u"long", ODInteger::widthS64},
    };
    for (const auto& entry : kWidths) {
        // A null name matches no entry and ends in -1. Of these widths only "char" is unsigned.
        if (pwszName != nullptr && SSystem::vslCompareText(pwszName, entry.pwszName) == 0) {
            return entry.nWidth;
        }
    }
    return -1;
}

void ODIntegerClass::DefineMembers(ODContext* pContext) {
    DefineStatic(pContext, this, u"longBitsToDouble", u"double", u"long bits",
                 odNumberLongBitsToDouble);
    DefineStatic(pContext, this, u"intBitsToFloat", u"float", u"int bits", odNumberIntBitsToFloat);
}

ODObject* ODIntegerClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    int64_t nCount = ArgumentCount(pArguments);
    if (nCount >= 2) {
        return RaiseNumberError(pContext, m_strClassName, kTooManyArguments);
    }
    int64_t nValue = 0;
    if (nCount == 1) {
        ODObject* pArgument = Argument(pContext, pArguments, 0);
        // nValue stays 0 when there is no argument. With one, success is noted before the release,
        // because the argument must not be used afterwards.
        bool bValue = pArgument != nullptr && pArgument->GetInteger(nValue);
        pContext->ReleaseObject(pArgument);
        if (!bValue) {
            return RaiseNumberError(pContext, m_strClassName, kBadInitialValue);
        }
    }
    // The value is passed on whole, and the width given to NewInteger does the reduction.
    return WithClass(pContext->NewInteger(nValue, m_width), this);
}

ODObject* ODIntegerClass::NewDefaultValue(ODContext* pContext) {
    return WithClass(pContext->NewInteger(0, m_width), this);
}

bool ODIntegerClass::IsInstance(ODObject* pObject, int32_t nKind) {
    if (pObject == nullptr) {
        return false;
    }
    if (pObject->IsIntegral()) {
        // The size is not compared with m_width: 300 passes for "byte" even though an implicit
        // CastInstance then refuses it.
        return true;
    }
    double rValue;
    // Reals count only for an explicit cast, so 1.5 is no instance when an integer is expected
    // implicitly.
    return nKind == castExplicit && pObject->GetDouble(rValue);
}

ODObject* ODIntegerClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) {
    if (pObject == nullptr) {
        return nullptr;
    }
    int64_t nValue;
    // A value that is its own reduction fits the width. For "byte", 100 passes either way, while
    // 300 gives null implicitly and 44 explicitly.
    if (pObject->IsIntegral() && pObject->GetInteger(nValue)) {
        // Implicitly only a value that the width keeps as it is.
        if (nKind != castExplicit && ODInteger::Reduce(nValue, m_width) != nValue) {
            return nullptr;
        }
        return WithClass(pContext->NewInteger(nValue, m_width), this);
    }
    double rValue;
    // Reached by values that are not integral. An explicit cast of 2.7 gives 3, and the implicit
    // one falls through to null.
    if (nKind == castExplicit && pObject->GetDouble(rValue)) {
        return WithClass(pContext->NewInteger(odRealToInteger(rValue), m_width), this);
    }
    return nullptr;
}

// --- ODBooleanClass ---

VSL_IMPLEMENT_DYNAMIC(ODBooleanClass, "Ondrel::ODBooleanClass", ODClass)

ODBooleanClass::ODBooleanClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODBooleanClass::~ODBooleanClass() = default;

ODObject* ODBooleanClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    int64_t nCount = ArgumentCount(pArguments);
    if (nCount >= 2) {
        return RaiseNumberError(pContext, m_strClassName, kTooManyArguments);
    }
    if (nCount == 0) {
        return pContext->NewBoolean(false);
    }
    ODObject* pArgument = Argument(pContext, pArguments, 0);
    // Null is an error here, although CastInstance turns null into false: a constructor argument
    // has to be a real value.
    if (pArgument == nullptr) {
        return RaiseNumberError(pContext, m_strClassName, kBadInitialValue);
    }
    // The truth value is taken before the release, after which the argument may be gone.
    bool bValue = pArgument->IsTrue();
    pContext->ReleaseObject(pArgument);
    return pContext->NewBoolean(bValue);
}

ODObject* ODBooleanClass::NewDefaultValue(ODContext* pContext) {
    return pContext->NewBoolean(false);
}

bool ODBooleanClass::IsInstance(ODObject*, int32_t) {
    // Even a value that an implicit CastInstance refuses passes this test, so a true result does
    // not promise that the cast succeeds.
    return true;
}

ODObject* ODBooleanClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) {
    // Looks through a pointer to its target, so a pointer to nothing becomes false just as a plain
    // null does, for implicit casts too.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return pContext->NewBoolean(false);
    }
    // An explicit cast takes the truth of any value. Implicitly, this path is open only to values
    // that are booleans already.
    if (nKind == castExplicit || pTarget->m_pClass == this) {
        return pContext->NewBoolean(pObject->IsTrue());
    }
    int64_t nValue;
    // Implicitly an integer also converts, by comparison with zero: 5 gives true and 0 gives
    // false. Anything else, such as a real, is refused with null.
    if (pObject->IsIntegral() && pObject->GetInteger(nValue)) {
        return pContext->NewBoolean(nValue != 0);
    }
    return nullptr;
}

}  // namespace Ondrel
