// "Sprite" and "Sprite.Parameter".
#include "common/script_engine_classes/sprite/od_sprite_class.h"

#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_object.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/system/s_string.h"

// Exposes the engine's MGLSprite to scripts as the class "Sprite", with the nested class
// "Sprite.Parameter" as a script-side copy of a sprite's drawing parameters. A method callback
// turns the script's this into an MGLSprite through CheckThis, converts its arguments with a
// default for those not given, calls the engine and wraps the result as a script value. The
// sprite's state stays in the engine object; the script object holds only a reference to it, owned
// when a script constructed the sprite and borrowed when a getter hands out a parent, child or hit
// sprite. ReadParameter and WriteParameter carry the parameters between the two forms by member
// name. The constant tables tie script names and signatures to the callbacks, and DefineMembers
// installs them on the class.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteClass, "Ondrel::ODSpriteClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteClass::ParameterClass,
                      "Ondrel::ODSpriteClass::ParameterClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLBoundRect;
using MirelGL::MGLRealPoint;
using MirelGL::MGLRect;
using MirelGL::MGLSize;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteAnimator;
using MirelGL::MGLVector2D;
using SSystem::SString;

namespace {

// The script name of the class, shared by the constructor check, the this check, the borrowed
// objects and the argument errors, so that they agree on one spelling.
constexpr const char16_t* kSpriteName = u"Sprite";

// The sprite fields the setters write under the sprite's lock; the sprite
// core keeps them to its own kinds, so they are reached through a member
// pointer of a kind of sprite.
struct SpriteFields : MGLSprite {
    // Naming the field through SpriteFields satisfies the access check, while the resulting member
    // pointer still has the type of the class that declares the field. It therefore applies to a
    // plain MGLSprite without a cast, and no SpriteFields object is ever created.
    static Parameter& Param(MGLSprite* p) { return p->*(&SpriteFields::m_param); }
    static MGLRect& Clickable(MGLSprite* p) { return p->*(&SpriteFields::m_rectClickable); }
    static uint64_t& UIFlags(MGLSprite* p) { return p->*(&SpriteFields::m_flags); }
};

// Holds the sprite's lock for a setter (the caller's source position
// names it), and releases it at the end of the scope.
class SpriteSetterLock {
public:
    SpriteSetterLock(MGLSprite* pSprite, int32_t nLine) : m_pSprite(pSprite) {
        // A result of 0 means the lock was taken. The outcome is remembered so that the destructor
        // does not unlock a sprite whose lock was refused.
        m_bLocked = pSprite->LockAtSource(__FILE__, nLine, -1) == 0;
    }
    ~SpriteSetterLock() {
        if (m_bLocked) {
            m_pSprite->Unlock();
        }
    }
    // A copy would unlock the same sprite a second time, so copying is ruled out.
    SpriteSetterLock(const SpriteSetterLock&) = delete;
    SpriteSetterLock& operator=(const SpriteSetterLock&) = delete;

private:
    MGLSprite* m_pSprite;
    bool m_bLocked;
};

// The vector is returned by value: changing x or y of the result in a script does not move the
// sprite. The flag after each value is false here and true for Rect and Size, whose members start
// out as integers.
ODObject* SpriteVector(ODContext* pContext, double x, double y) {
    const ODResultMember members[] = {{u"x", x, false}, {u"y", y, false}};
    return odNewStructure(pContext, u"Vector2D", members);
}

ODObject* SpriteRect(ODContext* pContext, int64_t x, int64_t y, int64_t w, int64_t h) {
    const ODResultMember members[] = {{u"x", static_cast<double>(x), true},
                                      {u"y", static_cast<double>(y), true},
                                      {u"w", static_cast<double>(w), true},
                                      {u"h", static_cast<double>(h), true}};
    return odNewStructure(pContext, u"Rect", members);
}

// A borrowed Sprite object for an engine sprite, or null.
ODObject* SpriteBorrowed(ODContext* pContext, MGLSprite* pSprite) {
    // The last argument false marks the sprite as not owned, so the engine's tree keeps control of
    // its lifetime. A null sprite becomes a null script result, which lets callers pass a lookup
    // result straight in.
    return pSprite != nullptr ? odNewNativeObject(pContext, kSpriteName, pSprite, false) : nullptr;
}

// Integer of a method's argument i truncated to 32 bits.
int32_t SpriteArg32(ODObject** ppArgs, int32_t nArgCount, int32_t i, int64_t nDefault) {
    // Only the low 32 bits survive: a script value of 4294967297 arrives as 1. The default is
    // truncated in the same way when the argument is absent.
    return static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, nDefault));
}

// Declares pSprite in the function that uses it, so it cannot be wrapped in a block of its own and
// has to stand as a full statement at the top level of the body. When this is not a usable sprite
// the callback returns null before it touches any engine state.
#define SPRITE_THIS()                                               \
    MGLSprite* pSprite = ODSpriteClass::CheckThis(pContext, pThis); \
    if (pSprite == nullptr) {                                       \
        return nullptr;                                             \
    }

// Expands to the head of a callback with the signature the method table expects; the body follows
// in braces. The unnamed void pointer is not used by these callbacks, and the argument names are
// marked as possibly unused because many methods take none.
#define SPRITE_NATIVE(NAME)                                     \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// --- constructor ---

SPRITE_NATIVE(SpriteConstruct) {
    // The sprite is created only after this has been accepted, so a refused call allocates nothing
    // that would have to be freed. The new sprite is attached as owned, which is the case
    // CheckThis later meets as a sprite inside a holder.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kSpriteName)) {
        odAttachOwned(pObject, new MGLSprite);
    }
    return nullptr;
}

// --- flags, rectangle, parameters ---

SPRITE_NATIVE(SpriteGetUIFlag) {
    SPRITE_THIS();
    // The 64 flag bits are passed on unchanged as a signed script long, so a set top bit shows up
    // as a negative number.
    return odNewInteger(pContext, static_cast<int64_t>(pSprite->GetUIFlags()));
}

SPRITE_NATIVE(SpriteModifyUIFlag) {
    SPRITE_THIS();
    const auto nAdd = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    const auto nRemove = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    uint64_t& flags = SpriteFields::UIFlags(pSprite);
    // Bits are added first and removed second, so a bit named in both arguments ends up clear.
    // With flags 5, nAdd 2 and nRemove 3 the steps give 7 and then 4. Calling with no arguments
    // changes nothing and just returns the current flags.
    flags = (flags | nAdd) & ~nRemove;
    return odNewInteger(pContext, static_cast<int64_t>(flags));
}

SPRITE_NATIVE(SpriteGetClickableRect) {
    SPRITE_THIS();
    const MGLRect& r = SpriteFields::Clickable(pSprite);
    return SpriteRect(pContext, r.x, r.y, r.width, r.height);
}

SPRITE_NATIVE(SpriteSetClickableRect) {
    SPRITE_THIS();
    // Anything but a structure of at least 16 bytes leaves the rectangle.
    MGLRect rect{};
    if (odRectFromBytes(odArgument(ppArgs, nArgCount, 0), &rect) == nullptr) {
        return nullptr;
    }
    // The rectangle is converted before the lock is taken, so the lock covers only the assignment.
    // If the lock is refused, the old rectangle stays and the script gets no error.
    if (pSprite->Lock(-1) == 0) {
        SpriteFields::Clickable(pSprite) = rect;
        pSprite->Unlock();
    }
    return nullptr;
}

SPRITE_NATIVE(SpriteGetParameter) {
    SPRITE_THIS();
    // Builds a fresh object and fills it from the sprite, so the script holds a snapshot. Edits to
    // it reach the sprite only when it is given back through setParameter. If the object cannot be
    // created the result is null.
    ODObject* pObject = pContext->NewObject(u"Sprite.Parameter");
    if (pObject != nullptr) {
        ODSpriteClass::ParameterClass::WriteParameter(pContext, pObject, pSprite->GetParameter());
    }
    return pObject;
}

SPRITE_NATIVE(SpriteGetPosition) {
    SPRITE_THIS();
    const MGLSprite::Parameter& param = pSprite->GetParameter();
    return SpriteVector(pContext, param.vDst.x, param.vDst.y);
}

SPRITE_NATIVE(SpriteGetCenterPosition) {
    SPRITE_THIS();
    const MGLSprite::Parameter& param = pSprite->GetParameter();
    return SpriteVector(pContext, param.vCenter.x, param.vCenter.y);
}

SPRITE_NATIVE(SpriteGetZoom) {
    SPRITE_THIS();
    const MGLSprite::Parameter& param = pSprite->GetParameter();
    return SpriteVector(pContext, param.vZoom.x, param.vZoom.y);
}

SPRITE_NATIVE(SpriteGetRotation) {
    SPRITE_THIS();
    return odNewNumber(pContext, pSprite->GetParameter().zAngle);
}

SPRITE_NATIVE(SpriteGetTransparency) {
    SPRITE_THIS();
    return odNewInteger(pContext, pSprite->GetParameter().nTransparency);
}

SPRITE_NATIVE(SpriteGetFilterParameter) {
    SPRITE_THIS();
    return odNewInteger(pContext, pSprite->GetParameter().paramFilter);
}

SPRITE_NATIVE(SpriteGetFilter2Parameter) {
    SPRITE_THIS();
    return odNewInteger(pContext, pSprite->GetParameter().paramFilter2);
}

SPRITE_NATIVE(SpriteIsVisible) {
    SPRITE_THIS();
    return odNewBoolean(pContext, pSprite->IsVisible());
}

SPRITE_NATIVE(SpriteGetPriority) {
    SPRITE_THIS();
    return odNewInteger(pContext, pSprite->GetPriority());
}

SPRITE_NATIVE(SpriteGetID) {
    SPRITE_THIS();
    return odNewString(pContext, pSprite->GetID());
}

SPRITE_NATIVE(SpriteGetRectangle) {
    SPRITE_THIS();
    // Right and bottom are inclusive, so this start value describes an empty rectangle: -1 - 0 + 1
    // gives a width of 0. A sprite without bounds yields null rather than an empty Rect.
    MGLBoundRect rect{0, 0, -1, -1};
    if (!pSprite->GetBounds(&rect)) {
        return nullptr;
    }
    // Inclusive edges are turned into a size by adding 1: left 10 and right 19 give a width of 10.
    // Widening to 64 bits before the subtraction keeps edges that lie far apart from overflowing.
    return SpriteRect(pContext, rect.left, rect.top,
                      static_cast<int64_t>(rect.right) - rect.left + 1,
                      static_cast<int64_t>(rect.bottom) - rect.top + 1);
}

SPRITE_NATIVE(SpriteSetParameter) {
    SPRITE_THIS();
    ODObject* pObject = odArgument(ppArgs, nArgCount, 0);
    // Two kinds of null are turned away: no argument object at all, and a script pointer that
    // exists but points to nothing. In both cases the sprite keeps its parameters.
    if (pObject == nullptr || ODTypedArrayPointer::IsNullValue(pObject)) {
        return nullptr;
    }
    MGLSprite::Parameter param;
    // ReadParameter leaves param.pVertices pointing into this array, so it is declared here,
    // outside that call, and has to live until SetParameter has returned.
    SSystem::SArray<MGLVector2D> vertices;
    ODSpriteClass::ParameterClass::ReadParameter(pContext, pObject, param, vertices);
    pSprite->SetParameter(param);
    return nullptr;
}

// The number setters: the callback reads its arguments as numbers, and
// its numbers entry (odSetNumbersEntries) receives them as values; both run
// the same setter.
#define SPRITE_NUMBERS_NATIVE(NAME)                                                    \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, const double* pValues, \
                   int32_t nCount)

// Argument i of a numbers entry, as odArgNumber gives it.
inline double SpriteValue(const double* pValues, int32_t nCount, int32_t i) {
    // A call with too few numbers reads 0.0 instead of running past the end of the array, matching
    // the fallback that the ordinary callbacks pass to odArgNumber.
    return i < nCount ? pValues[i] : 0.0;
}

// A setter of two numbers (position, centre, zoom).
template <int (MGLSprite::*Set)(double, double)>
ODObject* SpriteSetPair(ODContext* pContext, ODObject* pThis, double x, double y) {
    // The engine setter is a template argument, so one body serves position, centre and zoom. Its
    // int result is dropped because the script methods return nothing.
    SPRITE_THIS();
    (pSprite->*Set)(x, y);
    return nullptr;
}

// The ordinary entry, which takes its arguments as script objects and converts them. It must use
// the same defaults as the numbers entry below, or the same script call would behave differently
// depending on which entry runs.
template <int (MGLSprite::*Set)(double, double)>
SPRITE_NATIVE(SpriteSetPairNative) {
    return SpriteSetPair<Set>(pContext, pThis, odArgNumber(ppArgs, nArgCount, 0, 0.0),
                              odArgNumber(ppArgs, nArgCount, 1, 0.0));
}

template <int (MGLSprite::*Set)(double, double)>
SPRITE_NUMBERS_NATIVE(SpriteSetPairNumbers) {
    return SpriteSetPair<Set>(pContext, pThis, SpriteValue(pValues, nCount, 0),
                              SpriteValue(pValues, nCount, 1));
}

// These names exist because the same callback is listed twice, in kSpriteMethods and in
// kSpriteNumbersEntries. Using one constant in both tables keeps the two rows on the same template
// instance.
constexpr auto SpriteSetPosition = &SpriteSetPairNative<&MGLSprite::SetPosition>;
constexpr auto SpriteSetCenterPosition = &SpriteSetPairNative<&MGLSprite::SetCenterPosition>;
constexpr auto SpriteSetZoom = &SpriteSetPairNative<&MGLSprite::SetZoom>;

// Both rotation entries end here. An unchanged angle returns before the lock, so setting the same
// value on every frame costs no redraw. A NaN compares unequal even to itself and so never takes
// that early exit.
ODObject* SpriteSetRotationTo(ODContext* pContext, ODObject* pThis, double zAngle) {
    SPRITE_THIS();
    if (pSprite->GetParameter().zAngle == zAngle) {
        return nullptr;
    }
    SpriteSetterLock lock(pSprite, __LINE__);
    // The bounds are invalidated on both sides of the assignment because turning the sprite
    // changes the area it covers. The first call marks the area under the old angle and the second
    // the area under the new one; without the first, the old picture could remain where the turned
    // sprite no longer reaches.
    pSprite->InvalidateBounds();
    SpriteFields::Param(pSprite).zAngle = zAngle;
    pSprite->InvalidateBounds();
    return nullptr;
}

SPRITE_NATIVE(SpriteSetRotation) {
    return SpriteSetRotationTo(pContext, pThis, odArgNumber(ppArgs, nArgCount, 0, 0.0));
}

SPRITE_NUMBERS_NATIVE(SpriteSetRotationNumbers) {
    return SpriteSetRotationTo(pContext, pThis, SpriteValue(pValues, nCount, 0));
}

SPRITE_NATIVE(SpriteSetTransparency) {
    SPRITE_THIS();
    const int32_t n = SpriteArg32(ppArgs, nArgCount, 0, 0);
    if (pSprite->GetParameter().nTransparency == n) {
        return nullptr;
    }
    SpriteSetterLock lock(pSprite, __LINE__);
    // Transparency does not alter the area the sprite covers, so one invalidation after the write
    // is enough, unlike the rotation setter.
    SpriteFields::Param(pSprite).nTransparency = n;
    pSprite->InvalidateBounds();
    return nullptr;
}

// Both filter setters: the whole sprite is redrawn.
template <int32_t MGLSprite::Parameter::*Field>
SPRITE_NATIVE(SpriteSetFilterField) {
    // The parameter field is a template argument, so paramFilter and paramFilter2 each get their
    // own callback from this body. As with transparency, an equal value returns early and causes
    // neither a lock nor a redraw.
    SPRITE_THIS();
    const int32_t n = SpriteArg32(ppArgs, nArgCount, 0, 0);
    if (pSprite->GetParameter().*Field == n) {
        return nullptr;
    }
    SpriteSetterLock lock(pSprite, __LINE__);
    SpriteFields::Param(pSprite).*Field = n;
    pSprite->Invalidate(nullptr);
    return nullptr;
}

SPRITE_NATIVE(SpriteRegulateCenter) {
    SPRITE_THIS();
    // The flags are the reg constants of the class combined with or; no arguments means 0, centred
    // both ways with no offset. The boolean tells the script what RegulateCenter reported.
    const auto nFlags = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return odNewBoolean(pContext,
                        pSprite->RegulateCenter(nFlags, odArgNumber(ppArgs, nArgCount, 1, 0.0),
                                                odArgNumber(ppArgs, nArgCount, 2, 0.0)));
}

SPRITE_NATIVE(SpriteSetVisible) {
    SPRITE_THIS();
    const bool bVisible = odArgBoolean(ppArgs, nArgCount, 0, false);
    // Visibility that already matches is left alone, so repeated calls do not take the lock. A
    // call without an argument hides the sprite, because the fallback is false.
    if (pSprite->IsVisible() == bVisible) {
        return nullptr;
    }
    SpriteSetterLock lock(pSprite, __LINE__);
    pSprite->SetVisible(bVisible);
    return nullptr;
}

SPRITE_NATIVE(SpriteChangePriority) {
    SPRITE_THIS();
    pSprite->ChangePriority(SpriteArg32(ppArgs, nArgCount, 0, 0));
    return nullptr;
}

SPRITE_NATIVE(SpriteSetID) {
    SPRITE_THIS();
    SString strID;
    odArgString(ppArgs, nArgCount, 0, strID);
    pSprite->SetID(strID);
    return nullptr;
}

SPRITE_NATIVE(SpritePostUpdate) {
    SPRITE_THIS();
    // A null argument stands for the whole sprite, as in the filter setters. This lets a script
    // ask for a redraw without changing a property.
    pSprite->Invalidate(nullptr);
    return nullptr;
}

// --- tree ---

SPRITE_NATIVE(SpriteAddChild) {
    SPRITE_THIS();
    MGLSprite* pChild = odGetNative<MGLSprite>(odArgument(ppArgs, nArgCount, 0));
    // An argument that yields no sprite raises an argument-null error naming the method, and the
    // tree stays untouched. detachChild below applies the same rule.
    if (pChild == nullptr) {
        odThrowArgumentNullError(pContext, kSpriteName, u"addChild");
        return nullptr;
    }
    pSprite->AddChild(pChild);
    return nullptr;
}

SPRITE_NATIVE(SpriteDetachChild) {
    SPRITE_THIS();
    MGLSprite* pChild = odGetNative<MGLSprite>(odArgument(ppArgs, nArgCount, 0));
    if (pChild == nullptr) {
        odThrowArgumentNullError(pContext, kSpriteName, u"detachChild");
        return nullptr;
    }
    // A child the parent owned passes to nobody: it dies here.
    bool bOwned = false;
    // Ownership is looked up before the removal because it is stored by child index, and the child
    // has no index once it has left the list. If the sprite is not a child of this one, the search
    // ends with bOwned still false.
    for (uint32_t i = 0; i < pSprite->GetChildCount(); ++i) {
        if (pSprite->GetChild(i) == pChild) {
            bOwned = pSprite->IsChildOwned(i);
            break;
        }
    }
    MGLSprite* pTaken = pSprite->RemoveChild(pChild);
    // Both conditions matter: a child that was only borrowed belongs to someone else and must
    // survive, and a null result means nothing was removed, so there is nothing to delete.
    if (bOwned && pTaken != nullptr) {
        delete pTaken;
    }
    return nullptr;
}

SPRITE_NATIVE(SpriteDetachAllChildren) {
    SPRITE_THIS();
    pSprite->RemoveAllChildren();
    return nullptr;
}

SPRITE_NATIVE(SpriteGetParent) {
    SPRITE_THIS();
    return SpriteBorrowed(pContext, pSprite->GetParent());
}

SPRITE_NATIVE(SpriteGetItemAs) {
    SPRITE_THIS();
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // A path that matches nothing comes back as null and passes through SpriteBorrowed as a null
    // script value, so a failed lookup is not an error.
    return SpriteBorrowed(pContext, pSprite->FindItemByPath(strPath.GetText()));
}

SPRITE_NATIVE(SpriteGetHitSpriteAt) {
    SPRITE_THIS();
    MGLRealPoint pt{odArgNumber(ppArgs, nArgCount, 0, 0.0), odArgNumber(ppArgs, nArgCount, 1, 0.0)};
    return SpriteBorrowed(pContext, pSprite->HitTestChild(&pt));
}

SPRITE_NATIVE(SpriteIsHitSprite) {
    SPRITE_THIS();
    return odNewBoolean(pContext, pSprite->IsHit(odArgNumber(ppArgs, nArgCount, 0, 0.0),
                                                 odArgNumber(ppArgs, nArgCount, 1, 0.0)));
}

SPRITE_NATIVE(SpriteGetChildCount) {
    SPRITE_THIS();
    return odNewInteger(pContext, pSprite->GetChildCount());
}

SPRITE_NATIVE(SpriteGetChildAt) {
    SPRITE_THIS();
    const auto i = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    // The unsigned conversion lets one comparison reject both ends: an index of -1 becomes
    // 4294967295 and fails the test just as an index past the last child does. Either gives null
    // rather than an error.
    return i < pSprite->GetChildCount() ? SpriteBorrowed(pContext, pSprite->GetChild(i)) : nullptr;
}

// --- image and animation ---

SPRITE_NATIVE(SpriteLoadImage) {
    SPRITE_THIS();
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // LoadImage returns 0 on success. A failure is reported with the path and answered with false
    // instead of a script exception, so scripts have to check the result themselves.
    if (pSprite->LoadImage(strPath) != 0) {
        odReportLoadFailure(pContext, "Sprite.loadImage", strPath.GetText(),
                            "no image decoder reads it");
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, true);
}

SPRITE_NATIVE(SpriteAttachAnimation) {
    SPRITE_THIS();
    pSprite->AttachAnimation(odGetNative<MirelGL::MGLImageObject>(odArgument(ppArgs, nArgCount, 0)),
                             nullptr);
    return nullptr;
}

// The animator if the sprite's imager is one, otherwise null. The animation methods rely on this
// to do nothing, without an error, on a sprite that has no imager or one of another class.
MGLSpriteAnimator* SpriteAnimator(MGLSprite* pSprite) {
    return pSprite->GetImager() != nullptr ? vslDynamicCast<MGLSpriteAnimator>(pSprite->GetImager())
                                           : nullptr;
}

SPRITE_NATIVE(SpriteBeginAnimation) {
    SPRITE_THIS();
    if (MGLSpriteAnimator* pAnimator = SpriteAnimator(pSprite)) {
        // Loop settings, start position and duration are set together, and arguments left out fall
        // back to -1 for the loop count and 0 for the rest. Earlier settings are therefore
        // replaced rather than kept.
        pAnimator->m_nLoop = SpriteArg32(ppArgs, nArgCount, 0, -1);
        pAnimator->m_iLoopStart = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 1, 0));
        pAnimator->m_iLoopEnd = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 2, 0));
        pAnimator->m_iPosition = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 3, 0));
        pAnimator->m_msecDuration = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 4, 0));
        // Time left over from an earlier run is dropped, so that it is not counted towards the new
        // one.
        pAnimator->m_msecRemainder = 0;
    }
    return nullptr;
}

SPRITE_NATIVE(SpriteSetLoopAnimation) {
    SPRITE_THIS();
    if (MGLSpriteAnimator* pAnimator = SpriteAnimator(pSprite)) {
        // Changes only the loop count and range. Position, duration and leftover time stay as they
        // are, so a running animation carries on from where it is. Arguments left out still reset
        // their fields: calling it with no arguments sets the loop count to -1 and both ends to 0.
        pAnimator->m_nLoop = SpriteArg32(ppArgs, nArgCount, 0, -1);
        pAnimator->m_iLoopStart = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 1, 0));
        pAnimator->m_iLoopEnd = static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 2, 0));
    }
    return nullptr;
}

SPRITE_NATIVE(SpriteGetImageSize) {
    SPRITE_THIS();
    const MGLSize size = pSprite->GetImageSize();
    const ODResultMember members[] = {{u"w", static_cast<double>(size.width), true},
                                      {u"h", static_cast<double>(size.height), true}};
    return odNewStructure(pContext, u"Size", members);
}

// --- buffer ---

SPRITE_NATIVE(SpriteCreateBuffer) {
    SPRITE_THIS();
    // Seven arguments come from the script and the last is fixed at 1. The fallbacks apply when
    // fewer are passed: with width and height alone the depth is 32 and both flags are false.
    // CreateBuffer returns 0 on success, which becomes true below.
    const int nResult = pSprite->CreateBuffer(
        SpriteArg32(ppArgs, nArgCount, 0, 0), SpriteArg32(ppArgs, nArgCount, 1, 0),
        static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 2, 0)),
        static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 3, 32)),
        static_cast<uint32_t>(SpriteArg32(ppArgs, nArgCount, 4, 0)),
        odArgBoolean(ppArgs, nArgCount, 5, false), odArgBoolean(ppArgs, nArgCount, 6, false), 1);
    return odNewBoolean(pContext, nResult == 0);
}

SPRITE_NATIVE(SpriteReleaseBuffer) {
    SPRITE_THIS();
    pSprite->ReleaseBuffer();
    return nullptr;
}

SPRITE_NATIVE(SpriteIsBuffered) {
    SPRITE_THIS();
    return odNewBoolean(pContext, pSprite->IsBuffered());
}

SPRITE_NATIVE(SpriteSetFillBackColor) {
    SPRITE_THIS();
    // The cast keeps the 32 colour bits whatever their sign, so a script value of -1 is passed as
    // 0xFFFFFFFF. The second argument falls back to true, so giving only a colour also passes the
    // fill flag as set.
    pSprite->SetFillBackColor(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                              odArgBoolean(ppArgs, nArgCount, 1, true));
    return nullptr;
}

// --- text, enable, scroll, button, commands ---

SPRITE_NATIVE(SpriteGetText) {
    SPRITE_THIS();
    return odNewString(pContext, pSprite->GetText());
}

SPRITE_NATIVE(SpriteSetText) {
    SPRITE_THIS();
    SString strText;
    odArgString(ppArgs, nArgCount, 0, strText);
    pSprite->SetText(strText);
    return nullptr;
}

SPRITE_NATIVE(SpriteSetTextFont) {
    SPRITE_THIS();
    SString strFont;
    odArgString(ppArgs, nArgCount, 0, strFont);
    pSprite->SetTextFont(strFont, SpriteArg32(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

SPRITE_NATIVE(SpriteIsEnabled) {
    SPRITE_THIS();
    return odNewBoolean(pContext, pSprite->IsEnabled());
}

SPRITE_NATIVE(SpriteSetEnable) {
    SPRITE_THIS();
    pSprite->SetEnable(odArgBoolean(ppArgs, nArgCount, 0, false));
    return nullptr;
}

// The scroll getters take the direction as argument 0, the setters the
// value as argument 0 and the direction as argument 1; results are the
// engine's 32-bit values, zero-extended.
template <int32_t (MGLSprite::*Get)(int32_t)>
SPRITE_NATIVE(SpriteScrollGet) {
    SPRITE_THIS();
    // Going through an unsigned type is what makes the extension fill with zeros: an engine value
    // of -1 becomes 4294967295 in the script integer, not -1. Without the cast the sign would be
    // carried into the upper half.
    return odNewInteger(
        pContext, static_cast<uint32_t>((pSprite->*Get)(SpriteArg32(ppArgs, nArgCount, 0, 0))));
}

template <void (MGLSprite::*Set)(int32_t, int32_t)>
SPRITE_NATIVE(SpriteScrollSet) {
    // One body serves position, range and page size. A missing direction becomes 0, which is the
    // value of Sprite.scrollDefault named in the signatures.
    SPRITE_THIS();
    (pSprite->*Set)(SpriteArg32(ppArgs, nArgCount, 0, 0), SpriteArg32(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

SPRITE_NATIVE(SpriteIsButtonChecked) {
    SPRITE_THIS();
    return odNewBoolean(pContext, pSprite->IsButtonChecked());
}

SPRITE_NATIVE(SpriteCheckButton) {
    SPRITE_THIS();
    pSprite->CheckButton(odArgBoolean(ppArgs, nArgCount, 0, false));
    return nullptr;
}

SPRITE_NATIVE(SpriteInvokeCommands) {
    SPRITE_THIS();
    SString strXML;
    odArgString(ppArgs, nArgCount, 0, strXML);
    pSprite->InvokeCommands(strXML);
    return nullptr;
}

#undef SPRITE_THIS

// Classes created inside Sprite, each with a factory that receives the class-of-class and the
// name. The entry name has to stay in step with the "Sprite.Parameter" that getParameter asks the
// context for and that the method signatures mention.
constexpr ODNestedClassEntry kSpriteNested[] = {
    {u"Parameter",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODSpriteClass::ParameterClass(pClassOfClass, pwszName);
     }},
};

// The horizontal and vertical reg values use separate bits so that they can be combined: regRight
// with regBottom gives 2 + 32 = 34. Centring is the absence of a bit on that axis, which is why
// regCenter and regVCenter are both 0. The scroll values are the directions taken by the scroll
// methods.
constexpr ODIntegerConstantEntry kSpriteConstants[] = {
    {u"regCenter", 0},     {u"regLeft", 1},      {u"regRight", 2},    {u"regVCenter", 0},
    {u"regTop", 16},       {u"regBottom", 32},   {u"flagZScale", 1},  {u"scrollDefault", 0},
    {u"scrollHorz", 1},    {u"scrollVert", 2},   {u"commandLow", -5}, {u"commandBelow", -1},
    {u"commandNormal", 0}, {u"commandAbove", 1}, {u"commandHigh", 5},
};

// Query methods are listed with the const kind and methods that act on the sprite with the plain
// kind. A new row should follow the same split.
constexpr uint32_t kSpriteConst = kODMethodConst;
constexpr uint32_t kSpritePlain = kODMethodPlain;

// Each row gives the script name, the return type or null for none, the parameter list as script
// text, the callback and the kind. Defaults appear twice, in the parameter text and as the
// fallback in the callback, so a change has to be made in both: beginAnimation, for instance, has
// loop = -1 here and -1 in its SpriteArg32 call.
constexpr ODNativeMethodEntry kSpriteMethods[] = {
    {u"<init>", nullptr, u"", &SpriteConstruct, kSpritePlain},
    {u"getUIFlag", u"long", u"", &SpriteGetUIFlag, kSpriteConst},
    {u"modifyUIFlag", u"long", u"long nAddFlags, long nRemoveFlags = 0", &SpriteModifyUIFlag,
     kSpritePlain},
    {u"getClickableRect", u"Rect", u"", &SpriteGetClickableRect, kSpriteConst},
    {u"setClickableRect", nullptr, u"Rect rect", &SpriteSetClickableRect, kSpritePlain},
    {u"getParameter", u"Sprite.Parameter", u"", &SpriteGetParameter, kSpriteConst},
    {u"getPosition", u"Vector2D", u"", &SpriteGetPosition, kSpriteConst},
    {u"getCenterPosition", u"Vector2D", u"", &SpriteGetCenterPosition, kSpriteConst},
    {u"getZoom", u"Vector2D", u"", &SpriteGetZoom, kSpriteConst},
    {u"getRotation", u"double", u"", &SpriteGetRotation, kSpriteConst},
    {u"getTransparency", u"int", u"", &SpriteGetTransparency, kSpriteConst},
    {u"getFilterParameter", u"int", u"", &SpriteGetFilterParameter, kSpriteConst},
    {u"getFilter2Parameter", u"int", u"", &SpriteGetFilter2Parameter, kSpriteConst},
    {u"isVisible", u"boolean", u"", &SpriteIsVisible, kSpriteConst},
    {u"getPriority", u"int", u"", &SpriteGetPriority, kSpriteConst},
    {u"getID", u"String", u"", &SpriteGetID, kSpriteConst},
    {u"getRectangle", u"Rect", u"", &SpriteGetRectangle, kSpriteConst},
    {u"setParameter", nullptr, u"Sprite.Parameter param", &SpriteSetParameter, kSpritePlain},
    {u"setPosition", nullptr, u"double x, double y", SpriteSetPosition, kSpritePlain},
    {u"setCenterPosition", nullptr, u"double x, double y", SpriteSetCenterPosition, kSpritePlain},
    {u"setZoom", nullptr, u"double x, double y", SpriteSetZoom, kSpritePlain},
    {u"setRotation", nullptr, u"double zAngle", &SpriteSetRotation, kSpritePlain},
    {u"setTransparency", nullptr, u"int nTransparency", &SpriteSetTransparency, kSpritePlain},
    {u"setFilterParameter", nullptr, u"int paramFilter",
     &SpriteSetFilterField<&MGLSprite::Parameter::paramFilter>, kSpritePlain},
    {u"setFilter2Parameter", nullptr, u"int paramFilter",
     &SpriteSetFilterField<&MGLSprite::Parameter::paramFilter2>, kSpritePlain},
    {u"regulateCenter", u"boolean", u"int nFlags = 0, double xOffset = 0.0, double yOffset = 0.0",
     &SpriteRegulateCenter, kSpritePlain},
    {u"setVisible", nullptr, u"boolean visible", &SpriteSetVisible, kSpritePlain},
    {u"changePriority", nullptr, u"int nPriority", &SpriteChangePriority, kSpritePlain},
    {u"setID", nullptr, u"String id", &SpriteSetID, kSpritePlain},
    {u"postUpdate", nullptr, u"", &SpritePostUpdate, kSpritePlain},
    {u"addChild", nullptr, u"Sprite sprite", &SpriteAddChild, kSpritePlain},
    {u"detachChild", nullptr, u"Sprite sprite", &SpriteDetachChild, kSpritePlain},
    {u"detachAllChildren", nullptr, u"", &SpriteDetachAllChildren, kSpritePlain},
    {u"getParent", u"Sprite", u"", &SpriteGetParent, kSpriteConst},
    {u"getItemAs", u"Sprite", u"String id", &SpriteGetItemAs, kSpriteConst},
    {u"getHitSpriteAt", u"Sprite", u"double x, double y", &SpriteGetHitSpriteAt, kSpriteConst},
    {u"isHitSprite", u"boolean", u"double x, double y", &SpriteIsHitSprite, kSpriteConst},
    {u"getChildCount", u"int", u"", &SpriteGetChildCount, kSpriteConst},
    {u"getChildAt", u"Sprite", u"int i", &SpriteGetChildAt, kSpriteConst},
    {u"loadImage", u"boolean", u"String file", &SpriteLoadImage, kSpritePlain},
    {u"attachAnimation", nullptr, u"Image image", &SpriteAttachAnimation, kSpritePlain},
    {u"beginAnimation", nullptr,
     u"int loop = -1, int iLoopStart = 0, int iLoopEnd = 0,int iAnimeStart = 0, "
     u"int msecDuration = 0",
     &SpriteBeginAnimation, kSpritePlain},
    {u"setLoopAnimation", nullptr, u"int loop = -1, int iLoopStart = 0, int iLoopEnd = 0",
     &SpriteSetLoopAnimation, kSpritePlain},
    {u"getImageSize", u"Size", u"", &SpriteGetImageSize, kSpriteConst},
    {u"createBuffer", u"boolean",
     u"int width, int height, int format = Image.formatDefaultRGBA,int depth = 32, "
     u"int nFlags = Image.bufferOnMemory,boolean flagZBuffer = false, "
     u"boolean flagStereo3D = false",
     &SpriteCreateBuffer, kSpritePlain},
    {u"releaseBuffer", nullptr, u"", &SpriteReleaseBuffer, kSpritePlain},
    {u"isBuffered", u"boolean", u"", &SpriteIsBuffered, kSpriteConst},
    {u"setFillBackColor", nullptr, u"int argbFill, boolean flagFillBack = true",
     &SpriteSetFillBackColor, kSpritePlain},
    {u"getText", u"String", u"", &SpriteGetText, kSpriteConst},
    {u"setText", nullptr, u"String text", &SpriteSetText, kSpritePlain},
    {u"setTextFont", nullptr, u"String font, int nSize = 0", &SpriteSetTextFont, kSpritePlain},
    {u"isEnabled", u"boolean", u"", &SpriteIsEnabled, kSpriteConst},
    {u"setEnable", nullptr, u"boolean fEnable", &SpriteSetEnable, kSpritePlain},
    {u"getScrollPos", u"int", u"int scrlDir = Sprite.scrollDefault",
     &SpriteScrollGet<&MGLSprite::GetScrollPos>, kSpriteConst},
    {u"setScrollPos", nullptr, u"int nPos, int scrlDir = Sprite.scrollDefault",
     &SpriteScrollSet<&MGLSprite::SetScrollPos>, kSpritePlain},
    {u"getScrollRange", u"int", u"int scrlDir = Sprite.scrollDefault",
     &SpriteScrollGet<&MGLSprite::GetScrollRange>, kSpriteConst},
    {u"setScrollRange", nullptr, u"int nRange, int scrlDir = Sprite.scrollDefault",
     &SpriteScrollSet<&MGLSprite::SetScrollRange>, kSpritePlain},
    {u"getScrollPageSize", u"int", u"int scrlDir = Sprite.scrollDefault",
     &SpriteScrollGet<&MGLSprite::GetScrollPageSize>, kSpriteConst},
    {u"setScrollPageSize", nullptr, u"int nPageSize, int scrlDir = Sprite.scrollDefault",
     &SpriteScrollSet<&MGLSprite::SetScrollPageSize>, kSpritePlain},
    {u"isButtonChecked", u"boolean", u"", &SpriteIsButtonChecked, kSpriteConst},
    {u"checkButton", nullptr, u"boolean check", &SpriteCheckButton, kSpritePlain},
    {u"invokeCommands", nullptr, u"String xmlCommands", &SpriteInvokeCommands, kSpritePlain},
};

// A row pairs a method already listed in kSpriteMethods, by name and callback, with the variant
// that takes plain doubles. Only methods whose parameters are all double are listed.
const ODNumbersEntry kSpriteNumbersEntries[] = {
    {u"setPosition", SpriteSetPosition, &SpriteSetPairNumbers<&MGLSprite::SetPosition>},
    {u"setCenterPosition", SpriteSetCenterPosition,
     &SpriteSetPairNumbers<&MGLSprite::SetCenterPosition>},
    {u"setZoom", SpriteSetZoom, &SpriteSetPairNumbers<&MGLSprite::SetZoom>},
    {u"setRotation", &SpriteSetRotation, &SpriteSetRotationNumbers},
};

// The methods that copy the text of their String argument and keep, change
// or return no String they are given (odSetBorrowedStrings).
const ODBorrowedStringsEntry kSpriteBorrowedStrings[] = {
    {u"setID", &SpriteSetID},
    {u"getItemAs", &SpriteGetItemAs},
    {u"loadImage", &SpriteLoadImage},
    {u"setText", &SpriteSetText},
    {u"setTextFont", &SpriteSetTextFont},
};

#undef SPRITE_NATIVE

// --- Sprite.Parameter helpers ---

// The member's value dereferenced with one count on the member for the
// caller (*ppMember), or null; a lookup error is taken back when none was
// pending.
ODObject* ParamMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                      ODObject** ppMember) {
    *ppMember = nullptr;
    // Callers may pass a pointer to the parameter object or the object itself, so the lookup is
    // made on the dereferenced target. With no target, both the result and *ppMember are null.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return nullptr;
    }
    // Notes whether an exception was already waiting, so that only an error raised by this lookup
    // is cleared. An absent member thus counts as a default, while an earlier script error still
    // reaches the script.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pTarget->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppMember = pMember;
    // The returned value carries no count of its own and is reached through the member. Callers
    // must finish with it before they release *ppMember.
    return pMember != nullptr ? pMember->Dereference() : nullptr;
}

// Field := 0, then the member's integer when it has one.
int64_t ParamInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    ODObject* pMember = nullptr;
    ODObject* pValue = ParamMember(pContext, pObject, pwszName, &pMember);
    int64_t n = 0;
    if (pValue == nullptr || !pValue->GetInteger(n)) {
        // Resets the result in case a failed conversion left something in it. A missing or
        // unsuitable member therefore reads as 0 and does not keep the field's former value,
        // unlike the vector components below.
        n = 0;
    }
    // Released only after the conversion, because the value read may live no longer than the
    // member that holds it.
    pContext->ReleaseObject(pMember);
    return n;
}

double ParamNumber(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    ODObject* pMember = nullptr;
    ODObject* pValue = ParamMember(pContext, pObject, pwszName, &pMember);
    double r = 0.0;
    if (pValue == nullptr || !pValue->GetDouble(r)) {
        r = 0.0;
    }
    pContext->ReleaseObject(pMember);
    return r;
}

// The components of a vector member that exist and convert replace the
// values; others keep them.
void ParamReadVector(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                     double* pValues, uint32_t nCount) {
    // The names fix the order of the values and limit nCount to 3. Callers pass 3 for vDst and 2
    // for vCenter and vZoom.
    static constexpr const char16_t* kComponents[] = {u"x", u"y", u"z"};
    ODObject* pMember = nullptr;
    ODObject* pVector = ParamMember(pContext, pObject, pwszName, &pMember);
    if (pVector != nullptr && !ODTypedArrayPointer::IsNullValue(pVector)) {
        for (uint32_t i = 0; i < nCount; ++i) {
            ODObject* pComponent = nullptr;
            ODObject* pValue = ParamMember(pContext, pVector, kComponents[i], &pComponent);
            double r = 0.0;
            // The conversion goes to a local first, so a component that fails leaves its value
            // alone. For a vZoom object with x = 2 and no y, the horizontal zoom becomes 2 and the
            // vertical zoom stays as the caller supplied it.
            if (pValue != nullptr && pValue->GetDouble(r)) {
                pValues[i] = r;
            }
            pContext->ReleaseObject(pComponent);
        }
    }
    pContext->ReleaseObject(pMember);
}

void ParamWriteVector(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                      const double* pValues, uint32_t nCount) {
    static constexpr const char16_t* kComponents[] = {u"x", u"y", u"z"};
    ODObject* pMember = nullptr;
    ODObject* pVector = ParamMember(pContext, pObject, pwszName, &pMember);
    // The components are written into the vector object the member already refers to; no new
    // vector is put in its place. If the member is missing or points to nothing, the values are
    // silently skipped, so DefineMembers has to give the prototype real vectors.
    if (pVector != nullptr && !ODTypedArrayPointer::IsNullValue(pVector)) {
        for (uint32_t i = 0; i < nCount; ++i) {
            pVector->SetMemberNumber(pContext, kComponents[i], pValues[i]);
        }
    }
    pContext->ReleaseObject(pMember);
}

// A pointer member holding a new object of the class (for "Vector3D"
// before that class is installed: a plain object with the members).
void ParamDefineVector(ODContext* pContext, ODGenericObject* pPrototype, const char16_t* pwszName,
                       const char16_t* pwszClass, const double* pValues, uint32_t nCount) {
    static constexpr const char16_t* kComponents[] = {u"x", u"y", u"z"};
    ODPointer* pPointer = pContext->NewObjectPointer(pwszClass);
    if (pPointer == nullptr) {
        // A failed creation by class name is expected here, so its error is dropped and a plain
        // object stands in. Readers look up x, y and z by name, so they work with either kind of
        // object.
        pContext->ClearException();
        ODObject* pPlain = pContext->NewObject(u"Object");
        if (pPlain == nullptr) {
            pContext->ClearException();
            return;
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            // A plain object has no components yet, so they are defined here, while an instance of
            // the vector class in the other branch already has them and only needs them set.
            pPlain->DefineMemberNumber(pContext, kComponents[i], 0, pValues[i]);
        }
        pPointer = pContext->NewPointer(pPlain, pContext->FindClass(u"Object"));
    } else if (ODObject* pTarget = pPointer->Dereference()) {
        for (uint32_t i = 0; i < nCount; ++i) {
            pTarget->SetMemberNumber(pContext, kComponents[i], pValues[i]);
        }
    }
    // Whatever DefineMember hands back is released at once. The error state is then cleared so
    // that a problem with one member does not disturb the definition of the next.
    pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pPointer));
    pContext->ClearException();
}

}  // namespace

// --- ODSpriteClass::ParameterClass ---

ODSpriteClass::ParameterClass::ParameterClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteClass::ParameterClass::~ParameterClass() = default;

// Builds the prototype that supplies the members and start values of a new Sprite.Parameter. The
// neutral values are a zoom of 1 on both axes and an xyCross of 90, with the position, centre and
// angle at 0. The member names must match those used by ReadParameter and WriteParameter, which
// find the fields by name alone.
void ODSpriteClass::ParameterClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nFlags", 16, 0);
    pPrototype->DefineMemberInteger(pContext, u"nSpriteFlags", 0, 0);
    const double aZero[] = {0.0, 0.0, 0.0};
    const double aOne[] = {1.0, 1.0};
    ParamDefineVector(pContext, pPrototype, u"vDst", u"Vector3D", aZero, 3);
    ParamDefineVector(pContext, pPrototype, u"vCenter", u"Vector2D", aZero, 2);
    ParamDefineVector(pContext, pPrototype, u"vZoom", u"Vector2D", aOne, 2);
    pPrototype->DefineMemberNumber(pContext, u"zAngle", 0, 0.0);
    pPrototype->DefineMemberNumber(pContext, u"xyCross", 0, 90.0);
    pPrototype->DefineMemberInteger(pContext, u"nTransparency", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"paramFilter", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"paramFilter2", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"rgbColorParam", 0, 0);
    // pVertices starts as a pointer typed for Vector2D with no target, which ReadParameter takes
    // to mean no vertices.
    pContext->ReleaseObject(pPrototype->DefineMember(
        pContext, u"pVertices", pContext->NewPointer(nullptr, pContext->FindClass(u"Vector2D"))));
    pContext->ClearException();
    // The finished prototype is put in place before the old one is released, so m_pPrototype never
    // refers to a released object, and calling this again replaces the prototype without leaking
    // the first.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

void ODSpriteClass::ParameterClass::ReadParameter(ODContext* pContext, ODObject* pObject,
                                                  MGLSprite::Parameter& param,
                                                  SSystem::SArray<MGLVector2D>& vertices) {
    // The plain fields are overwritten in every case: a member that is missing or does not convert
    // sets its field to 0. The casts keep the low 32 bits of the script's 64-bit integers.
    param.nFlags = static_cast<uint32_t>(ParamInteger(pContext, pObject, u"nFlags"));
    param.nSpriteFlags = static_cast<uint32_t>(ParamInteger(pContext, pObject, u"nSpriteFlags"));
    param.nTransparency = static_cast<int32_t>(ParamInteger(pContext, pObject, u"nTransparency"));
    param.paramFilter = static_cast<int32_t>(ParamInteger(pContext, pObject, u"paramFilter"));
    param.paramFilter2 = static_cast<int32_t>(ParamInteger(pContext, pObject, u"paramFilter2"));
    param.rgbColorParam = static_cast<uint32_t>(ParamInteger(pContext, pObject, u"rgbColorParam"));
    param.zAngle = ParamNumber(pContext, pObject, u"zAngle");
    param.xyCross = ParamNumber(pContext, pObject, u"xyCross");

    // The vectors start from the values already in param, because ParamReadVector replaces only
    // the components it can read. The caller must therefore pass an initialised param.
    double aDst[] = {param.vDst.x, param.vDst.y, param.vDst.z};
    ParamReadVector(pContext, pObject, u"vDst", aDst, 3);
    param.vDst = {aDst[0], aDst[1], aDst[2]};
    double aCenter[] = {param.vCenter.x, param.vCenter.y};
    ParamReadVector(pContext, pObject, u"vCenter", aCenter, 2);
    param.vCenter = {aCenter[0], aCenter[1]};
    double aZoom[] = {param.vZoom.x, param.vZoom.y};
    ParamReadVector(pContext, pObject, u"vZoom", aZoom, 2);
    param.vZoom = {aZoom[0], aZoom[1]};

    // Vertices only from an array of Vector2D: 8 bytes an element are
    // copied, which a smaller record would not hold.
    param.countVertex = 0;
    // Count and pointer are cleared first and set together only after a completed copy. Any check
    // that fails below leaves the parameter without vertices instead of with a count that does not
    // match its data.
    param.pVertices = nullptr;
    ODObject* pMember = nullptr;
    ODObject* pValue = ParamMember(pContext, pObject, u"pVertices", &pMember);
    auto* pArray = pValue != nullptr ? vslDynamicCast<ODStructuredPointer>(pValue) : nullptr;
    ODStructuredPointerClass* pStructure = pArray != nullptr ? pArray->GetStructure() : nullptr;
    if (pStructure != nullptr && pStructure->GetName() == SString(u"Vector2D") &&
        pArray->GetElementSize() == sizeof(MGLVector2D)) {
        // The usable length is in bytes, and the division drops an incomplete last element: with
        // 8-byte elements, 28 bytes give 3 vertices and the last 4 bytes are ignored.
        const uint64_t nCount = pArray->GetUsableLength() / sizeof(MGLVector2D);
        const uint8_t* pBytes =
            nCount != 0 ? pArray->GetWindowBytes(0, nCount * sizeof(MGLVector2D)) : nullptr;
        // countVertex is a signed 32-bit field, so a larger count is refused rather than wrapped
        // to a negative number. An empty array has a null pBytes and stops here too.
        if (pBytes != nullptr && nCount <= 0x7FFFFFFF) {
            vertices.SetCount(static_cast<uint32_t>(nCount));
            // Confirms that the array really reached the requested length before anything is
            // copied into it; if it did not grow, the vertices are left out.
            if (vertices.GetLength() == nCount) {
                std::memcpy(vertices.GetData(), pBytes, nCount * sizeof(MGLVector2D));
                param.countVertex = static_cast<int32_t>(nCount);
                // Points into the caller's array, so that array must neither be resized nor
                // destroyed while param is in use.
                param.pVertices = vertices.GetData();
            }
        }
    }
    // Released after the copy, since the bytes belong to an array reached through this member.
    pContext->ReleaseObject(pMember);
}

void ODSpriteClass::ParameterClass::WriteParameter(ODContext* pContext, ODObject* pObject,
                                                   const MGLSprite::Parameter& param) {
    // Expects an object made from the prototype, where the vector members already have targets for
    // ParamWriteVector to fill.
    pObject->SetMemberInteger(pContext, u"nFlags", param.nFlags);
    pObject->SetMemberInteger(pContext, u"nSpriteFlags", param.nSpriteFlags);
    const double aDst[] = {param.vDst.x, param.vDst.y, param.vDst.z};
    ParamWriteVector(pContext, pObject, u"vDst", aDst, 3);
    const double aCenter[] = {param.vCenter.x, param.vCenter.y};
    ParamWriteVector(pContext, pObject, u"vCenter", aCenter, 2);
    const double aZoom[] = {param.vZoom.x, param.vZoom.y};
    ParamWriteVector(pContext, pObject, u"vZoom", aZoom, 2);
    pObject->SetMemberNumber(pContext, u"zAngle", param.zAngle);
    pObject->SetMemberNumber(pContext, u"xyCross", param.xyCross);
    pObject->SetMemberInteger(pContext, u"nTransparency", param.nTransparency);
    pObject->SetMemberInteger(pContext, u"paramFilter", param.paramFilter);
    pObject->SetMemberInteger(pContext, u"paramFilter2", param.paramFilter2);
    pObject->SetMemberInteger(pContext, u"rgbColorParam", param.rgbColorParam);

    ODClass* pVectorClass = pContext->FindClass(u"Vector2D");
    ODObject* pVertices = nullptr;
    // Both are checked because the count says nothing about the pointer; without either one, the
    // script receives a null vertex pointer.
    if (param.countVertex > 0 && param.pVertices != nullptr) {
        ODStructuredPointer* pArray = pContext->NewStructureArray(u"Vector2D", param.countVertex);
        // The count is widened before the multiplication, so a large vertex count cannot overflow
        // 32-bit arithmetic: 300 million vertices of 8 bytes already need 2.4 billion bytes.
        uint8_t* pBytes =
            pArray != nullptr
                ? pArray->GetWindowBytes(0, uint64_t(param.countVertex) * sizeof(MGLVector2D))
                : nullptr;
        if (pBytes != nullptr) {
            std::memcpy(pBytes, param.pVertices, size_t(param.countVertex) * sizeof(MGLVector2D));
            // On success the array is handed to the new pointer without a release here. On the
            // other branch nothing refers to it, so it has to be released to avoid a leak.
            pVertices = pContext->NewPointer(pArray, pVectorClass);
        } else {
            pContext->ReleaseObject(pArray);
        }
    }
    // No vertices, or a failed allocation, still stores a pointer, typed but without a target, so
    // the member does not keep an older vertex array.
    if (pVertices == nullptr) {
        pVertices = pContext->NewPointer(nullptr, pVectorClass);
    }
    // The same rule as in ParamMember: an error from storing this member is dropped, but an
    // exception that was waiting beforehand is left for the script.
    const bool bPending = pContext->GetException() != nullptr;
    pContext->ReleaseObject(pObject->SetMember(pContext, u"pVertices", pVertices));
    if (!bPending) {
        pContext->ClearException();
    }
}

// --- ODSpriteClass ---

ODSpriteClass::ODSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteClass::~ODSpriteClass() = default;

MGLSprite* ODSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    // The common cases answered by class records instead of checked casts:
    // `this` a bound object itself (its own target) whose reference holds a
    // sprite of exactly MGLSprite, directly (borrowed) or through a holder of
    // exactly SSmartObject (owned). An object whose record is exactly a
    // class's answers every cast through that class's own overrides, so the
    // casts below give what odCheckThis's checked casts give. Anything else
    // (another class, an empty reference, a pointer) takes the checked way.
    if (pThis != nullptr && pThis->GetRuntimeClass() == &ODNativeObject::m_RuntimeClass) {
        SSystem::SObject* pTarget = static_cast<ODNativeObject*>(pThis)->m_native.GetTarget();
        if (pTarget != nullptr) {
            const VSLRuntimeClass* pType = pTarget->GetRuntimeClass();
            if (pType == &SSystem::SSmartObject::m_RuntimeClass) {
                // A holder may be empty, in which case the type becomes null, the comparison below
                // fails and the checked path decides the outcome.
                pTarget = static_cast<SSystem::SSmartObject*>(pTarget)->GetHeldSObject();
                pType = pTarget != nullptr ? pTarget->GetRuntimeClass() : nullptr;
            }
            if (pType == &MGLSprite::m_RuntimeClass) {
                // The unchecked cast is valid only because the record was compared for equality
                // with that of MGLSprite. Widening the test to derived classes would need a
                // checked cast here.
                return static_cast<MGLSprite*>(pTarget);
            }
        }
    }
    return odCheckThis<MGLSprite>(pContext, pThis, kSpriteName);
}

void ODSpriteClass::DefineMembers(ODContext* pContext) {
    // The prototype comes first and the members are declared after it. The number entries and
    // borrowed strings refer to methods by name, so they follow the declaration that introduces
    // those methods.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kSpriteNested;
    declaration.integers = kSpriteConstants;
    declaration.methods = kSpriteMethods;
    odDeclareClassMembers(this, pContext, declaration);
    odSetNumbersEntries(this, kSpriteNumbersEntries);
    odSetBorrowedStrings(this, kSpriteBorrowedStrings);
    ODClassDeclaration items;
    // A second set of methods, kept in tables of its own, is added to the same class, so scripts
    // see it as part of Sprite. Its borrowed strings and kept calls follow its declaration in the
    // same way.
    items.methods = odSpriteItemMethods();
    odDeclareClassMembers(this, pContext, items);
    odSetBorrowedStrings(this, odSpriteItemBorrowedStrings());
    odSetKeptCalls(this, odSpriteItemKeptCalls());
}

}  // namespace Ondrel
