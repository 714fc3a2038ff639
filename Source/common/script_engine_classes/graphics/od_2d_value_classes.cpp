// The 2D value structures: their members, constructors and methods.
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/sprite/mglx_sprite_rectangle.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPointClass, "Ondrel::ODPointClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSizeClass, "Ondrel::ODSizeClass", Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRectClass, "Ondrel::ODRectClass", Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRGBColorClass, "Ondrel::ODRGBColorClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVector2DClass, "Ondrel::ODVector2DClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODAffineClass, "Ondrel::ODAffineClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

using MirelGL::MGLAffine;
using MirelGL::MGLRect;
using MirelGL::MGLVector2D;

// The records are the engine's layouts.
static_assert(sizeof(MirelGL::MGLPoint) == 8);
static_assert(sizeof(MGLRect) == 16);
static_assert(sizeof(MGLVector2D) == 8);
static_assert(sizeof(MGLAffine) == 24);
static_assert(offsetof(MGLAffine, m4) == 16);

// --- shared readers and writers ---

namespace {

// The member's value dereferenced (one count on the member for the caller
// in *ppMember), or null; an error of the lookup is taken back when none was
// pending before.
ODObject* ValueMemberLookup(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                            ODObject** ppMember) {
    *ppMember = nullptr;
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr || pContext == nullptr) {
        return nullptr;
    }
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pTarget->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppMember = pMember;
    return pMember != nullptr ? pMember->Dereference() : nullptr;
}

// Sets a member, taking back an error of the store when none was pending.
void ValueSetMemberNumber(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                          double rValue) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget != nullptr) {
        pTarget->SetMemberNumber(pContext, pwszName, rValue);
    }
}

void ValueSetMemberInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                           int64_t nValue) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget != nullptr) {
        pTarget->SetMemberInteger(pContext, pwszName, nValue);
    }
}

ODTypedArrayPointer* ValueTypedPointer(ODObject* pValue) {
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    return pTarget != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pTarget) : nullptr;
}

float ValueLoadFloat(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof(f));
    return f;
}

void ValueStoreFloat(uint8_t* p, float f) {
    std::memcpy(p, &f, sizeof(f));
}

}  // namespace

int64_t odMemberInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    ODObject* pMember = nullptr;
    ODObject* pValue = ValueMemberLookup(pContext, pObject, pwszName, &pMember);
    int64_t nValue = 0;
    if (pValue == nullptr || !pValue->GetInteger(nValue)) {
        nValue = 0;
    }
    if (pMember != nullptr) {
        pContext->ReleaseObject(pMember);
    }
    return nValue;
}

double odMemberNumber(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    ODObject* pMember = nullptr;
    ODObject* pValue = ValueMemberLookup(pContext, pObject, pwszName, &pMember);
    double rValue = 0.0;
    if (pValue == nullptr || !pValue->GetDouble(rValue)) {
        rValue = 0.0;
    }
    if (pMember != nullptr) {
        pContext->ReleaseObject(pMember);
    }
    return rValue;
}

bool odMemberObject(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                    ODObject** ppValue) {
    *ppValue = nullptr;
    ODObject* pMember = nullptr;
    ODObject* pValue = ValueMemberLookup(pContext, pObject, pwszName, &pMember);
    if (pValue == nullptr || ODTypedArrayPointer::IsNullValue(pValue)) {
        if (pMember != nullptr) {
            pContext->ReleaseObject(pMember);
        }
        return false;
    }
    *ppValue = pMember;
    return true;
}

uint8_t* odTypedPointerBytes(ODObject* pValue, uint64_t nBytes) {
    ODTypedArrayPointer* pPointer = ValueTypedPointer(pValue);
    return pPointer != nullptr ? pPointer->GetWindowBytes(0, nBytes) : nullptr;
}

MGLVector2D odReadVector2D(ODContext* pContext, ODObject* pValue) {
    MGLVector2D v{0.0f, 0.0f};
    if (ODTypedArrayPointer* pPointer = ValueTypedPointer(pValue)) {
        // A pointer without data or with a short window reads as (0, 0).
        if (const uint8_t* p = pPointer->GetWindowBytes(0, 8)) {
            v.x = ValueLoadFloat(p);
            v.y = ValueLoadFloat(p + 4);
        }
        return v;
    }
    v.x = static_cast<float>(odMemberNumber(pContext, pValue, u"x"));
    v.y = static_cast<float>(odMemberNumber(pContext, pValue, u"y"));
    return v;
}

void odWriteVector2D(ODContext* pContext, ODObject* pValue, const MGLVector2D& v) {
    if (ODTypedArrayPointer* pPointer = ValueTypedPointer(pValue)) {
        if (uint8_t* p = pPointer->GetWindowBytes(0, 8)) {
            ValueStoreFloat(p, v.x);
            ValueStoreFloat(p + 4, v.y);
        }
        return;
    }
    ValueSetMemberNumber(pContext, pValue, u"x", v.x);
    ValueSetMemberNumber(pContext, pValue, u"y", v.y);
}

MGLAffine odReadAffine(ODContext* pContext, ODObject* pValue) {
    return MGLAffine(static_cast<float>(odMemberNumber(pContext, pValue, u"a11")),
                     static_cast<float>(odMemberNumber(pContext, pValue, u"a21")),
                     static_cast<float>(odMemberNumber(pContext, pValue, u"a12")),
                     static_cast<float>(odMemberNumber(pContext, pValue, u"a22")),
                     static_cast<float>(odMemberNumber(pContext, pValue, u"a13")),
                     static_cast<float>(odMemberNumber(pContext, pValue, u"a23")));
}

void odWriteAffine(ODContext* pContext, ODObject* pValue, const MGLAffine& a) {
    ValueSetMemberNumber(pContext, pValue, u"a11", a.m0);
    ValueSetMemberNumber(pContext, pValue, u"a21", a.m1);
    ValueSetMemberNumber(pContext, pValue, u"a12", a.m2);
    ValueSetMemberNumber(pContext, pValue, u"a22", a.m3);
    ValueSetMemberNumber(pContext, pValue, u"a13", a.m4);
    ValueSetMemberNumber(pContext, pValue, u"a23", a.m5);
}

MGLRect odReadRectMembers(ODContext* pContext, ODObject* pValue) {
    return MGLRect{static_cast<int32_t>(odMemberInteger(pContext, pValue, u"x")),
                   static_cast<int32_t>(odMemberInteger(pContext, pValue, u"y")),
                   static_cast<int32_t>(odMemberInteger(pContext, pValue, u"w")),
                   static_cast<int32_t>(odMemberInteger(pContext, pValue, u"h"))};
}

const MGLRect* odRectFromBytes(ODObject* pValue, MGLRect* pRect) {
    const uint8_t* p = odTypedPointerBytes(pValue, sizeof(MGLRect));
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(pRect, p, sizeof(MGLRect));
    return pRect;
}

ODStructuredPointer* odConstructStructure(ODContext* pContext, ODObject* pThis,
                                          const char16_t* pwszThisText, uint8_t** ppRecord,
                                          int64_t* pnSize) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pPointer = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pPointer == nullptr) {
        odThrowThisText(pContext, pwszThisText);
        return nullptr;
    }
    ODStructuredPointerClass* pStructure = pPointer->GetStructure();
    if (pStructure == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return nullptr;
    }
    ODArrayBuffer* pBuffer = pStructure->NewInitializedBuffer(pContext, 1);
    if (pBuffer == nullptr) {
        return nullptr;
    }
    // The pointer takes over the new buffer's count and lets the old one go.
    pPointer->SetWindow(pContext, pBuffer, odElementStructure,
                        static_cast<uint64_t>(pStructure->GetSize()), 0, -1);
    *pnSize = pStructure->GetSize();
    *ppRecord = pPointer->GetWindowBytes(0, static_cast<uint64_t>(pStructure->GetSize()));
    return *ppRecord != nullptr ? pPointer : nullptr;
}

// --- natives ---

namespace {

// Stores the low 32 bits of each integer argument at 4-byte steps.
void ValueFillIntegers(uint8_t* pRecord, int64_t nSize, ODObject** ppArgs, int32_t nArgCount,
                       int32_t nMembers) {
    for (int32_t i = 0; i < nMembers && (i + 1) * 4 <= nSize; ++i) {
        const auto n = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i, 0));
        std::memcpy(pRecord + 4 * i, &n, 4);
    }
}

ODObject* PointConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis, u"Point 構築関数の this が Structure ではありません",
                             &pRecord, &nSize) != nullptr) {
        ValueFillIntegers(pRecord, nSize, ppArgs, nArgCount, 2);
    }
    return nullptr;
}

ODObject* SizeConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis, u"Size 構築関数の this が Structure ではありません",
                             &pRecord, &nSize) != nullptr) {
        ValueFillIntegers(pRecord, nSize, ppArgs, nArgCount, 2);
    }
    return nullptr;
}

ODObject* RectConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis, u"Rect 構築関数の this が Structure ではありません",
                             &pRecord, &nSize) != nullptr) {
        ValueFillIntegers(pRecord, nSize, ppArgs, nArgCount, 4);
    }
    return nullptr;
}

ODObject* ColorConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis,
                             u"RGBColor 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr &&
        nSize >= 4) {
        // Arguments red, green, blue, alpha; bytes blue, green, red, alpha.
        constexpr int kColorByte[4] = {2, 1, 0, 3};
        for (int32_t i = 0; i < 4; ++i) {
            pRecord[kColorByte[i]] = static_cast<uint8_t>(odArgInteger(ppArgs, nArgCount, i, 0));
        }
    }
    return nullptr;
}

ODObject* VectorConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis,
                             u"Vector2D 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr &&
        nSize >= 8) {
        ValueStoreFloat(pRecord, static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0)));
        ValueStoreFloat(pRecord + 4, static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0)));
    }
    return nullptr;
}

// --- Size and Rect ---

ODObject* SizeIsEmpty(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    return odNewBoolean(pContext, odMemberInteger(pContext, pThis, u"w") == 0 &&
                                      odMemberInteger(pContext, pThis, u"h") == 0);
}

ODObject* RectGetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const ODResultMember members[] = {
        {u"x", static_cast<double>(odMemberInteger(pContext, pThis, u"x")), true},
        {u"y", static_cast<double>(odMemberInteger(pContext, pThis, u"y")), true}};
    return odNewStructure(pContext, u"Point", members);
}

ODObject* RectGetSize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const ODResultMember members[] = {
        {u"w", static_cast<double>(odMemberInteger(pContext, pThis, u"w")), true},
        {u"h", static_cast<double>(odMemberInteger(pContext, pThis, u"h")), true}};
    return odNewStructure(pContext, u"Size", members);
}

ODObject* RectSetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    ValueSetMemberInteger(pContext, pThis, u"x",
                          static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    ValueSetMemberInteger(pContext, pThis, u"y",
                          static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
    return nullptr;
}

ODObject* RectSetSize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    ValueSetMemberInteger(pContext, pThis, u"w",
                          static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    ValueSetMemberInteger(pContext, pThis, u"h",
                          static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
    return nullptr;
}

ODObject* RectClear(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    for (const char16_t* pwszName : {u"x", u"y", u"w", u"h"}) {
        ValueSetMemberInteger(pContext, pThis, pwszName, 0);
    }
    return nullptr;
}

// --- RGBColor ---

// The colour record behind `this`, or null after raising.
uint8_t* ColorCheckThis(ODContext* pContext, ODObject* pThis) {
    ODTypedArrayPointer* pPointer = ValueTypedPointer(pThis);
    if (pPointer == nullptr) {
        odThrowThisError(pContext, u"RGBColor");
        return nullptr;
    }
    uint8_t* p = pPointer->GetWindowBytes(0, 4);
    if (p == nullptr) {
        pContext->ThrowError(u"RGBColor の this ポインタが有効ではありません");
    }
    return p;
}

uint32_t ColorWord(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

ODObject* ColorGetInt(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = ColorCheckThis(pContext, pThis);
    return p != nullptr ? odNewInteger(pContext, ColorWord(p)) : nullptr;
}

template <int Byte>
ODObject* ColorGetChannel(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = ColorCheckThis(pContext, pThis);
    return p != nullptr ? odNewInteger(pContext, p[Byte]) : nullptr;
}

ODObject* ColorReturnThis(ODObject* pThis) {
    ODObject::AddRef(pThis);
    return pThis;
}

ODObject* ColorSetInt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    uint8_t* p = ColorCheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const auto n = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    std::memcpy(p, &n, 4);
    return ColorReturnThis(pThis);
}

ODObject* ColorCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    uint8_t* p = ColorCheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* pSource = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), 4);
    if (pSource == nullptr) {
        pContext->ThrowError(u"RGBColor.copy 関数の引数が不正です");
        return nullptr;
    }
    std::memmove(p, pSource, 4);
    return ColorReturnThis(pThis);
}

ODObject* ColorMul(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    uint8_t* p = ColorCheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    int32_t a = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    a = a < 0 ? 0 : (a > 255 ? 256 : a);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>((static_cast<uint32_t>(p[i]) * static_cast<uint32_t>(a)) >> 8);
    }
    return ColorReturnThis(pThis);
}

ODObject* ColorBlendTo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    const uint8_t* p = ColorCheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const auto nArgument = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    uint32_t nResult = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t d = (nArgument >> (8 * i)) & 0xFF;
        const uint32_t t = p[i];
        nResult |= (((t + 1) * d) >> 8) << (8 * i);
    }
    return odNewInteger(pContext, nResult);
}

// --- Vector2D ---

float VectorLength(const MGLVector2D& v) {
    const float fSum = v.x * v.x + v.y * v.y;
    return static_cast<float>(std::sqrt(static_cast<double>(fSum)));
}

ODObject* VectorEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODObject* pOther = odArgument(ppArgs, nArgCount, 0);
    if (pOther == nullptr || ODTypedArrayPointer::IsNullValue(pOther)) {
        return odNewBoolean(pContext, false);
    }
    const MGLVector2D a = odReadVector2D(pContext, pThis);
    const MGLVector2D b = odReadVector2D(pContext, pOther);
    const float dx = std::fabs(a.x - b.x);
    const float dy = std::fabs(a.y - b.y);
    return odNewBoolean(pContext, dx <= 1e-7 && dy <= 1e-7);
}

ODObject* VectorInnerProduct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    ODObject* pOther = odArgument(ppArgs, nArgCount, 0);
    if (pOther == nullptr || ODTypedArrayPointer::IsNullValue(pOther)) {
        return nullptr;
    }
    const MGLVector2D a = odReadVector2D(pContext, pThis);
    const MGLVector2D b = odReadVector2D(pContext, pOther);
    const float fProduct = a.x * b.x + a.y * b.y;
    return odNewNumber(pContext, fProduct);
}

ODObject* VectorAbsolute(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    return odNewNumber(pContext, VectorLength(odReadVector2D(pContext, pThis)));
}

ODObject* VectorNormalize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLVector2D v = odReadVector2D(pContext, pThis);
    const float fLength = VectorLength(v);
    if (fLength > 0.0f) {
        const auto f = static_cast<float>(1.0 / fLength);
        v.x *= f;
        v.y *= f;
    }
    odWriteVector2D(pContext, pThis, v);
    return nullptr;
}

// --- Affine ---

ODObject* AffineNewVector(ODContext* pContext, float x, float y) {
    const ODResultMember members[] = {{u"x", x, false}, {u"y", y, false}};
    return odNewStructure(pContext, u"Vector2D", members);
}

ODObject* AffineTransformVector(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    ODObject* pVector = odArgument(ppArgs, nArgCount, 0);
    if (pVector == nullptr || ODTypedArrayPointer::IsNullValue(pVector)) {
        pContext->ThrowError(u"Affine.transformVector 引数が null です", u"NullPointerException");
        return nullptr;
    }
    const MGLAffine a = odReadAffine(pContext, pThis);
    const MGLVector2D v = odReadVector2D(pContext, pVector);
    const double x = static_cast<double>(a.m2) * v.y + static_cast<double>(a.m0) * v.x + a.m4;
    const double y = static_cast<double>(a.m3) * v.y + static_cast<double>(a.m1) * v.x + a.m5;
    return AffineNewVector(pContext, static_cast<float>(x), static_cast<float>(y));
}

ODObject* AffineTransformVectors(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    // The byte count in 64 bits: no count can wrap past the length check.
    const auto nCount = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    const uint64_t nBytes = uint64_t{8} * nCount;
    uint8_t* pDst = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), nBytes);
    const uint8_t* pSrc = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 1), nBytes);
    if (pDst == nullptr || pSrc == nullptr) {
        pContext->ThrowError(u"Affine.transformVectors 引数が不正です");
        return nullptr;
    }
    const MGLAffine a = odReadAffine(pContext, pThis);
    if ((reinterpret_cast<uintptr_t>(pDst) | reinterpret_cast<uintptr_t>(pSrc)) %
            alignof(MGLVector2D) ==
        0) {
        MirelGL::mglTransformVectorsByAffine(a, reinterpret_cast<MGLVector2D*>(pDst),
                                             reinterpret_cast<const MGLVector2D*>(pSrc), nCount);
        return nullptr;
    }
    // Records of a byte view off the float alignment: the same steps, one
    // record at a time.
    for (uint32_t i = 0; i < nCount; ++i) {
        MGLVector2D v;
        std::memcpy(&v, pSrc + 8 * uint64_t{i}, 8);
        MirelGL::mglTransformVectorsByAffine(a, &v, &v, 1);
        std::memcpy(pDst + 8 * uint64_t{i}, &v, 8);
    }
    return nullptr;
}

ODObject* AffineInverseOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    ODObject* pSource = odArgument(ppArgs, nArgCount, 0);
    if (pSource == nullptr || ODTypedArrayPointer::IsNullValue(pSource)) {
        pContext->ThrowError(u"Affine.inverseOf 引数が null です", u"NullPointerException");
        return nullptr;
    }
    const MGLAffine s = odReadAffine(pContext, pSource);
    const float fDet = s.m0 * s.m3 - s.m2 * s.m1;
    const double rDet = fDet;
    const float e = (rDet > 1e-8 || rDet < -1e-8) ? 1.0f / fDet : fDet;
    const MGLAffine r(s.m3 * e, -(s.m1 * e), -(s.m2 * e), s.m0 * e, (s.m2 * s.m5 - s.m3 * s.m4) * e,
                      (s.m1 * s.m4 - s.m0 * s.m5) * e);
    odWriteAffine(pContext, pThis, r);
    return nullptr;
}

ODObject* AffineMappingOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    const uint8_t* pDst = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), 24);
    const uint8_t* pSrc = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 1), 24);
    if (pDst == nullptr || pSrc == nullptr) {
        pContext->ThrowError(u"Affine.mappingOf 引数が不正です", u"NullPointerException");
        return nullptr;
    }
    float dst[6];
    float src[6];
    std::memcpy(dst, pDst, sizeof(dst));
    std::memcpy(src, pSrc, sizeof(src));
    MGLAffine a;
    a.MappingOf(dst, src);
    odWriteAffine(pContext, pThis, a);
    return nullptr;
}

ODObject* AffineGetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const MGLAffine a = odReadAffine(pContext, pThis);
    return AffineNewVector(pContext, a.m4, a.m5);
}

ODObject* AffineSetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLAffine a = odReadAffine(pContext, pThis);
    a.m4 = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
    a.m5 = static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0));
    odWriteAffine(pContext, pThis, a);
    return nullptr;
}

ODObject* AffineIsRotation(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const MGLAffine a = odReadAffine(pContext, pThis);
    const bool bRotation = std::fabs(static_cast<double>(a.m3) - 1.0) > 1e-5 ||
                           std::fabs(static_cast<double>(a.m0) - 1.0) > 1e-5 ||
                           std::fabs(static_cast<double>(a.m1)) > 1e-5 ||
                           std::fabs(static_cast<double>(a.m2)) > 1e-5;
    return odNewBoolean(pContext, bRotation);
}

ODObject* AffineSetRotation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLAffine a = odReadAffine(pContext, pThis);
    const double rad = odArgNumber(ppArgs, nArgCount, 0, 0.0);
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    a.m0 = static_cast<float>(c);
    a.m1 = static_cast<float>(s);
    a.m2 = static_cast<float>(-s);
    a.m3 = static_cast<float>(c);
    odWriteAffine(pContext, pThis, a);
    return nullptr;
}

// --- tables ---

constexpr ODStructureMemberEntry kPointMembers[] = {{u"x", u"int", 0, 0}, {u"y", u"int", 0, 0}};
constexpr ODStructureMemberEntry kSizeMembers[] = {{u"w", u"int", 0, 0}, {u"h", u"int", 0, 0}};
constexpr ODStructureMemberEntry kRectMembers[] = {
    {u"x", u"int", 0, 0}, {u"y", u"int", 0, 0}, {u"w", u"int", 0, 0}, {u"h", u"int", 0, 0}};
constexpr ODStructureMemberEntry kColorMembers[] = {{u"blue", u"byte", 0, 0},
                                                    {u"green", u"byte", 0, 0},
                                                    {u"red", u"byte", 0, 0},
                                                    {u"alpha", u"byte", 0, 0}};
constexpr ODStructureMemberEntry kVectorMembers[] = {{u"x", u"float", 0, 0},
                                                     {u"y", u"float", 0, 0}};
constexpr ODStructureMemberEntry kAffineMembers[] = {
    {u"a11", u"float", 0, 0}, {u"a21", u"float", 0, 0}, {u"a12", u"float", 0, 0},
    {u"a22", u"float", 0, 0}, {u"a13", u"float", 0, 0}, {u"a23", u"float", 0, 0}};

// The constructors' prototypes give every argument the default 0 that a
// missing argument reads as, so that a call with fewer arguments (a colour
// from three channels) finds the constructor.
constexpr ODNativeMethodEntry kPointMethods[] = {
    {u"<init>", nullptr, u"int x = 0, int y = 0", &PointConstruct, kODMethodPlain},
};
constexpr ODNativeMethodEntry kSizeMethods[] = {
    {u"<init>", nullptr, u"int w = 0, int h = 0", &SizeConstruct, kODMethodPlain},
    {u"isEmpty", u"boolean", u"", &SizeIsEmpty, kODMethodConst},
};
constexpr ODNativeMethodEntry kRectMethods[] = {
    {u"<init>", nullptr, u"int x = 0, int y = 0, int w = 0, int h = 0", &RectConstruct,
     kODMethodPlain},
    {u"isEmpty", u"boolean", u"", &SizeIsEmpty, kODMethodConst},
    {u"getPosition", u"Point", u"", &RectGetPosition, kODMethodConst},
    {u"getSize", u"Size", u"", &RectGetSize, kODMethodConst},
    {u"setPosition", nullptr, u"int x, int y", &RectSetPosition, kODMethodPlain},
    {u"setSize", nullptr, u"int w, int h", &RectSetSize, kODMethodPlain},
    {u"clear", nullptr, u"", &RectClear, kODMethodPlain},
};
constexpr ODNativeMethodEntry kColorMethods[] = {
    {u"<init>", nullptr, u"int red = 0, int green = 0, int blue = 0, int alpha = 0",
     &ColorConstruct, kODMethodPlain},
    {u"getInt", u"int", u"", &ColorGetInt, kODMethodConst},
    {u"getRed", u"int", u"", &ColorGetChannel<2>, kODMethodConst},
    {u"getGreen", u"int", u"", &ColorGetChannel<1>, kODMethodConst},
    {u"getBlue", u"int", u"", &ColorGetChannel<0>, kODMethodConst},
    {u"getAlpha", u"int", u"", &ColorGetChannel<3>, kODMethodConst},
    {u"setInt", u"RGBColor", u"int argb", &ColorSetInt, kODMethodPlain},
    {u"copy", u"RGBColor", u"RGBColor color", &ColorCopy, kODMethodPlain},
    {u"mul", u"RGBColor", u"int alpha", &ColorMul, kODMethodPlain},
    {u"blendTo", u"int", u"int argb", &ColorBlendTo, kODMethodConst},
};
constexpr ODNativeMethodEntry kVectorMethods[] = {
    {u"<init>", nullptr, u"double x = 0.0, double y = 0.0", &VectorConstruct, kODMethodPlain},
    {u"equals", u"boolean", u"Vector2D v", &VectorEquals, kODMethodConst},
    {u"innerProduct", u"double", u"Vector2D v", &VectorInnerProduct, kODMethodConst},
    {u"absolute", u"double", u"", &VectorAbsolute, kODMethodConst},
    {u"normalize", nullptr, u"", &VectorNormalize, kODMethodPlain},
};
constexpr ODNativeMethodEntry kAffineMethods[] = {
    {u"transformVector", u"Vector2D", u"Vector2D v", &AffineTransformVector, kODMethodConst},
    {u"transformVectors", nullptr, u"Vector2D vDst, Vector2D vSrc, int count",
     &AffineTransformVectors, kODMethodConst},
    {u"inverseOf", nullptr, u"Affine af", &AffineInverseOf, kODMethodPlain},
    {u"mappingOf", nullptr, u"Vector2D vDst, Vector2D vSrc", &AffineMappingOf, kODMethodPlain},
    {u"getPosition", u"Vector2D", u"", &AffineGetPosition, kODMethodConst},
    {u"setPosition", nullptr, u"double x, double y", &AffineSetPosition, kODMethodPlain},
    {u"isRotation", u"boolean", u"", &AffineIsRotation, kODMethodConst},
    {u"setRotation", nullptr, u"double rad", &AffineSetRotation, kODMethodPlain},
};

// Members first (each class's own), then the methods; a class whose methods
// name a later class of the group finds it when the methods are declared.
void ValueDeclare(ODStructuredPointerClass* pClass, ODContext* pContext,
                  std::span<const ODStructureMemberEntry> members,
                  std::span<const ODNativeMethodEntry> methods) {
    ODClassDeclaration declaration;
    declaration.members = members;
    odDeclareClassMembers(pClass, pContext, declaration);
    if (vslDynamicCast<ODAffineClass>(pClass) != nullptr &&
        pClass->GetSize() >= static_cast<int64_t>(sizeof(MGLAffine))) {
        // The identity is the default record of every new value and element.
        const MGLAffine identity;
        pClass->m_image.resize(static_cast<size_t>(pClass->GetSize()), 0);
        std::memcpy(pClass->m_image.data(), &identity, sizeof(identity));
    }
    ODClassDeclaration declarationMethods;
    declarationMethods.methods = methods;
    odDeclareClassMembers(pClass, pContext, declarationMethods);
}

}  // namespace

#define OD_DEFINE_2D_VALUE_CLASS(NAME, SCRIPT, MEMBERS, METHODS)                            \
    NAME::NAME(ODClass* pClassOfClass) : ODStructuredPointerClass(pClassOfClass, SCRIPT) {} \
    NAME::~NAME() = default;                                                                \
    void NAME::DefineMembers(ODContext* pContext) {                                         \
        ODStructuredPointerClass::DefineMembers(pContext);                                  \
        ValueDeclare(this, pContext, MEMBERS, METHODS);                                     \
    }

OD_DEFINE_2D_VALUE_CLASS(ODPointClass, u"Point", kPointMembers, kPointMethods)
OD_DEFINE_2D_VALUE_CLASS(ODSizeClass, u"Size", kSizeMembers, kSizeMethods)
OD_DEFINE_2D_VALUE_CLASS(ODRectClass, u"Rect", kRectMembers, kRectMethods)
OD_DEFINE_2D_VALUE_CLASS(ODRGBColorClass, u"RGBColor", kColorMembers, kColorMethods)
OD_DEFINE_2D_VALUE_CLASS(ODVector2DClass, u"Vector2D", kVectorMembers, kVectorMethods)
OD_DEFINE_2D_VALUE_CLASS(ODAffineClass, u"Affine", kAffineMembers, kAffineMethods)

#undef OD_DEFINE_2D_VALUE_CLASS

}  // namespace Ondrel
