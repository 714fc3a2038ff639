// "SpriteAction".
#include "common/script_engine_classes/sprite/od_sprite_action_class.h"

#include <cstdint>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_array.h"

// Lets scripts fill a native sprite action with Bezier curves. The "To" methods read a sprite's
// current parameter and build one four-point segment to the target, while the curve methods
// convert 32-bit floats taken from a script pointer. Both paths lay the points out as doubles, one
// point after another, and hand them to SetCurve with the number of points and the offset flag.
// The sprite is only read here, at the time of the call, so a later change to it does not move the
// start of a segment already made.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteActionClass, "Ondrel::ODSpriteActionClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLSprite;
using MirelGL::MGLSpriteAction;
using Curve = MirelGL::MGLSpriteAction::Curve;

namespace {

constexpr const char16_t* kActionName = u"SpriteAction";

#define ACTION_NATIVE(NAME)                                     \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

ACTION_NATIVE(ActionConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kActionName)) {
        // The script object holds the action as its own from here, until a sprite takes it over.
        odAttachOwned(pObject, new MGLSpriteAction);
    }
    return nullptr;
}

// The four points of one segment from a to b for nWidth values a point.
void ActionSegment(double* pPoints, const double* a, const double* b, uint32_t nWidth, double a0,
                   double a1) {
    // pPoints needs room for 4 * nWidth values, stored point by point. For one value from 0 to 90,
    // d is 30: a0 = a1 = 1 gives 0, 30, 60, 90, evenly spaced and so of constant speed, while a0 =
    // a1 = 0 gives 0, 0, 90, 90, which starts and ends slowly. Where a and b are equal, d is 0 and
    // the four points coincide.
    for (uint32_t k = 0; k < nWidth; ++k) {
        const double d = (b[k] - a[k]) / 3.0;
        pPoints[k] = a[k];
        pPoints[nWidth + k] = a[k] + d * a0;
        pPoints[2 * nWidth + k] = b[k] - d * a1;
        pPoints[3 * nWidth + k] = b[k];
    }
}

// The action and the sprite of a "To" method, or null after raising.
MGLSpriteAction* ActionToTarget(ODContext* pContext, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount, const char16_t* pwszMethod,
                                MGLSprite** ppSprite) {
    // `this` is checked before the sprite, so a call that is wrong in both raises a single error.
    MGLSpriteAction* pAction = ODSpriteActionClass::CheckThis(pContext, pThis);
    if (pAction == nullptr) {
        return nullptr;
    }
    *ppSprite = odGetNative<MGLSprite>(odArgument(ppArgs, nArgCount, 0));
    // Whatever made the lookup yield no sprite, the script sees a null argument error under the
    // method's own name. Callers take a null result as "already raised" and leave the action
    // alone.
    if (*ppSprite == nullptr) {
        odThrowArgumentNullError(pContext, kActionName, pwszMethod);
        return nullptr;
    }
    return pAction;
}

ACTION_NATIVE(ActionSetMoveTo) {
    MGLSprite* pSprite = nullptr;
    MGLSpriteAction* pAction =
        ActionToTarget(pContext, pThis, ppArgs, nArgCount, u"setMoveTo", &pSprite);
    if (pAction != nullptr) {
        const MGLSprite::Parameter& param = pSprite->GetParameter();
        // The target repeats the sprite's own z, so the move stays at its depth. From (0, 0, 5) to
        // (90, 30) with a0 = a1 = 1 the points are (0, 0, 5), (30, 10, 5), (60, 20, 5) and (90,
        // 30, 5).
        const double a[] = {param.vDst.x, param.vDst.y, param.vDst.z};
        const double b[] = {odArgNumber(ppArgs, nArgCount, 1, 0.0),
                            odArgNumber(ppArgs, nArgCount, 2, 0.0), param.vDst.z};
        // Four points of three values; the size must follow the width given to ActionSegment.
        double points[12];
        ActionSegment(points, a, b, 3, odArgNumber(ppArgs, nArgCount, 3, 0.0),
                      odArgNumber(ppArgs, nArgCount, 4, 0.0));
        // The 4 counts points, not doubles, and false marks the curve as absolute.
        pAction->SetCurve(MGLSpriteAction::curvePosition, points, 4, false);
    }
    return nullptr;
}

ACTION_NATIVE(ActionSetZoomTo) {
    MGLSprite* pSprite = nullptr;
    MGLSpriteAction* pAction =
        ActionToTarget(pContext, pThis, ppArgs, nArgCount, u"setZoomTo", &pSprite);
    if (pAction != nullptr) {
        const MGLSprite::Parameter& param = pSprite->GetParameter();
        // Zoom has no third value, so a point is two doubles wide and the buffer holds eight. From
        // (1, 1) to (4, 7) with a0 = a1 = 1 the inner points are (2, 3) and (3, 5).
        const double a[] = {param.vZoom.x, param.vZoom.y};
        const double b[] = {odArgNumber(ppArgs, nArgCount, 1, 0.0),
                            odArgNumber(ppArgs, nArgCount, 2, 0.0)};
        double points[8];
        ActionSegment(points, a, b, 2, odArgNumber(ppArgs, nArgCount, 3, 0.0),
                      odArgNumber(ppArgs, nArgCount, 4, 0.0));
        pAction->SetCurve(MGLSpriteAction::curveZoom, points, 4, false);
    }
    return nullptr;
}

ACTION_NATIVE(ActionSetRotationTo) {
    MGLSprite* pSprite = nullptr;
    MGLSpriteAction* pAction =
        ActionToTarget(pContext, pThis, ppArgs, nArgCount, u"setRotationTo", &pSprite);
    if (pAction != nullptr) {
        // A single value needs no array: its address serves as one of width 1. The angle is not
        // wrapped, so going from 350 to 10 runs down through 340 units instead of up through 20.
        const double a = pSprite->GetParameter().zAngle;
        const double b = odArgNumber(ppArgs, nArgCount, 1, 0.0);
        double points[4];
        ActionSegment(points, &a, &b, 1, odArgNumber(ppArgs, nArgCount, 2, 0.0),
                      odArgNumber(ppArgs, nArgCount, 3, 0.0));
        pAction->SetCurve(MGLSpriteAction::curveAngle, points, 4, false);
    }
    return nullptr;
}

// Transparency and filters: start as the sprite holds it (transparency
// unsigned, filters signed), target unsigned, a0 = a1 = 1.
template <Curve kCurve>
ODObject* ActionSetScalarTo(ODContext* pContext, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount, const char16_t* pwszMethod) {
    MGLSprite* pSprite = nullptr;
    MGLSpriteAction* pAction =
        ActionToTarget(pContext, pThis, ppArgs, nArgCount, pwszMethod, &pSprite);
    if (pAction != nullptr) {
        const MGLSprite::Parameter& param = pSprite->GetParameter();
        double a = 0.0;
        // The start value is picked at compile time. The last branch takes whatever is neither
        // transparency nor the first filter, so another curve kind would read paramFilter2 unless
        // it gets a branch of its own.
        if constexpr (kCurve == MGLSpriteAction::curveTransparency) {
            a = static_cast<uint32_t>(param.nTransparency);
        } else if constexpr (kCurve == MGLSpriteAction::curveFilter) {
            a = param.paramFilter;
        } else {
            a = param.paramFilter2;
        }
        // The cast makes a script's -1 the target 4294967295; a double holds each 32-bit value
        // exactly.
        const double b = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
        double points[4];
        // Factors of 1 space the points evenly: 0 to 255 gives 0, 85, 170, 255, a linear change.
        ActionSegment(points, &a, &b, 1, 1.0, 1.0);
        pAction->SetCurve(kCurve, points, 4, false);
    }
    return nullptr;
}

// The wrappers exist because the method table takes functions of the plain native signature, with
// no room for the method name that the error needs.
ACTION_NATIVE(ActionSetTransparencyTo) {
    return ActionSetScalarTo<MGLSpriteAction::curveTransparency>(pContext, pThis, ppArgs, nArgCount,
                                                                 u"setTransparencyTo");
}
ACTION_NATIVE(ActionSetFilterTo) {
    return ActionSetScalarTo<MGLSpriteAction::curveFilter>(pContext, pThis, ppArgs, nArgCount,
                                                           u"setFilterTo");
}
ACTION_NATIVE(ActionSetFilter2To) {
    return ActionSetScalarTo<MGLSpriteAction::curveFilter2>(pContext, pThis, ppArgs, nArgCount,
                                                            u"setFilter2To");
}

// The data and byte length of a typed or structured pointer argument;
// null (length 0) for anything else.
const uint8_t* ActionPointerBytes(ODObject** ppArgs, int32_t nArgCount, uint64_t* pnBytes) {
    *pnBytes = 0;
    ODObject* pValue = odArgument(ppArgs, nArgCount, 0);
    // The null test comes before the cast, so a missing argument ends like one of the wrong class:
    // no bytes and no error.
    auto* pPointer = pValue != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pValue) : nullptr;
    if (pPointer == nullptr) {
        return nullptr;
    }
    const uint64_t nBytes = pPointer->GetUsableLength();
    const uint8_t* pBytes = nBytes != 0 ? pPointer->GetWindowBytes(0, nBytes) : nullptr;
    // The length is set only together with a pointer, so a caller never sees a length without
    // bytes behind it.
    if (pBytes != nullptr) {
        *pnBytes = nBytes;
    }
    return pBytes;
}

float ActionFloat(const uint8_t* p) {
    float f;
    // Copied bytewise because the script's data need not be aligned for a float, and reading it
    // through a cast pointer would be undefined.
    std::memcpy(&f, p, sizeof(f));
    return f;
}

// The Vector2D curves (position with z 0.0, centre, zoom) and the float
// curves: the points read from the argument's bytes replace the curve.
template <Curve kCurve>
ACTION_NATIVE(ActionSetCurve) {
    MGLSpriteAction* pAction = ODSpriteActionClass::CheckThis(pContext, pThis);
    if (pAction == nullptr) {
        return nullptr;
    }
    uint64_t nBytes = 0;
    const uint8_t* pBytes = ActionPointerBytes(ppArgs, nArgCount, &nBytes);
    const bool bOffset = odArgBoolean(ppArgs, nArgCount, 1, false);
    // Decides how the argument is read: two floats a point for these three curves, one float for
    // the others.
    constexpr bool kVector = kCurve == MGLSpriteAction::curvePosition ||
                             kCurve == MGLSpriteAction::curveCenter ||
                             kCurve == MGLSpriteAction::curveZoom;
    constexpr uint64_t kBytesPerPoint = kVector ? 8 : 4;
    // This is the width of a point in the output, separate from the input size: a position point
    // is read as two floats but stored as three doubles.
    const uint32_t nWidth = MGLSpriteAction::CurveWidth(kCurve);
    // A tail shorter than a point is dropped: 20 bytes of Vector2D make 2 points. An argument
    // without usable bytes makes 0 points.
    uint64_t nPoints = pBytes != nullptr ? nBytes / kBytesPerPoint : 0;
    // Keeps the value count within 32 bits for SetCount: at three values a point the largest count
    // gives 805306365. A longer array is treated as empty, not cut short.
    if (nPoints > 0x0FFFFFFF) {
        nPoints = 0;
    }
    SSystem::SArray<double> values;
    values.SetCount(static_cast<uint32_t>(nPoints * nWidth));
    // If the array did not reach the requested length, the points are given up, so the loop below
    // cannot write past its end.
    if (values.GetLength() != nPoints * nWidth) {
        nPoints = 0;
    }
    for (uint64_t i = 0; i < nPoints; ++i) {
        const uint8_t* p = pBytes + i * kBytesPerPoint;
        double* pOut = values.GetData() + i * nWidth;
        if constexpr (kVector) {
            pOut[0] = ActionFloat(p);
            pOut[1] = ActionFloat(p + 4);
            // Only the three-wide position curve has this slot. The value is fixed, unlike in
            // setMoveTo, which carries over the sprite's z.
            if (nWidth == 3) {
                pOut[2] = 0.0;
            }
        } else {
            pOut[0] = ActionFloat(p);
        }
    }
    // Reached with 0 points too, so an unusable argument still goes through SetCurve instead of
    // being skipped.
    pAction->SetCurve(kCurve, values.GetData(), static_cast<uint32_t>(nPoints), bOffset);
    return nullptr;
}

#undef ACTION_NATIVE

// The template argument alone selects the curve, so name and constant must be paired with care.
// The pointer type in the signature has to agree with kVector in ActionSetCurve: Vector2D for the
// curves read 8 bytes a point, Float32Pointer for those read 4 bytes a point.
constexpr ODNativeMethodEntry kActionMethods[] = {
    {u"<init>", nullptr, u"", &ActionConstruct, kODMethodPlain},
    {u"setMoveTo", nullptr, u"Sprite sprite, double x, double y, double a0 = 0.0, double a1 = 0.0",
     &ActionSetMoveTo, kODMethodPlain},
    {u"setZoomTo", nullptr, u"Sprite sprite, double x, double y, double a0 = 0.0, double a1 = 0.0",
     &ActionSetZoomTo, kODMethodPlain},
    {u"setRotationTo", nullptr, u"Sprite sprite, double z, double a0 = 0.0, double a1 = 0.0",
     &ActionSetRotationTo, kODMethodPlain},
    {u"setTransparencyTo", nullptr, u"Sprite sprite, int nTransparency", &ActionSetTransparencyTo,
     kODMethodPlain},
    {u"setFilterTo", nullptr, u"Sprite sprite, int paramFilter", &ActionSetFilterTo,
     kODMethodPlain},
    {u"setFilter2To", nullptr, u"Sprite sprite, int paramFilter", &ActionSetFilter2To,
     kODMethodPlain},
    {u"setBezierCurve", nullptr, u"Vector2D bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curvePosition>, kODMethodPlain},
    {u"setCenterCurve", nullptr, u"Vector2D bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveCenter>, kODMethodPlain},
    {u"setZoomCurve", nullptr, u"Vector2D bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveZoom>, kODMethodPlain},
    {u"setAngleCurve", nullptr, u"Float32Pointer bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveAngle>, kODMethodPlain},
    {u"setTransparencyCurve", nullptr, u"Float32Pointer bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveTransparency>, kODMethodPlain},
    {u"setFilterParamCurve", nullptr, u"Float32Pointer bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveFilter>, kODMethodPlain},
    {u"setFilter2ParamCurve", nullptr, u"Float32Pointer bzCurve, boolean fOffset = false",
     &ActionSetCurve<MGLSpriteAction::curveFilter2>, kODMethodPlain},
};

}  // namespace

ODSpriteActionClass::ODSpriteActionClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteActionClass::~ODSpriteActionClass() = default;

// The "To" methods, through ActionToTarget, and the curve methods both get their action here, so a
// `this` without a live action is stopped before any curve is touched.
MGLSpriteAction* ODSpriteActionClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteAction>(pContext, pThis, kActionName);
}

void ODSpriteActionClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kActionMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
