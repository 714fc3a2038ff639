// "SpriteMouseListener" and its adaptor.
#include "common/script_engine_classes/sprite/od_sprite_mouse_listener_class.h"

#include <cstring>

#include "common/image/mgl_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"
#include "common/system/s_array.h"

// Delivers a sprite's mouse events to script methods and lets scripts ask about the pointer states
// kept by the base listener. Events travel from the On... and After... overrides through an
// arguments object, whose Build creates the script values, into the inherited Dispatch. Queries
// travel the other way: a native function checks its this object with CheckThis, then reads the
// listener's state list. Move and leave events update that list before the script is called, so a
// handler can query it during the event. DefineMembers installs a listener as prototype and then
// declares events and queries from one table.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteMouseListener, "Ondrel::ODSpriteMouseListener",
                      Ondrel::ODEventAdaptor, MirelGL::MGLSpriteMouseStateListener)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteMouseListenerClass, "Ondrel::ODSpriteMouseListenerClass",
                      Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLSprite;
using MirelGL::MGLSpriteMouseStateListener;

namespace {

// (sprite, x, y, flags): the button, after and move events.
class MousePointerArguments : public ODEventArguments {
public:
    MousePointerArguments(MGLSprite* pSprite, double x, double y, uint64_t nFlags)
        : m_pSprite(pSprite), m_x(x), m_y(y), m_nFlags(nFlags) {}
    // The four values follow the order of kMousePointerPrototype, which every event using this
    // class declares; a change here must be made there too.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ppArgs[1] = odNewNumber(pContext, m_x);
        ppArgs[2] = odNewNumber(pContext, m_y);
        // The bits are kept, so flags with the top bit set would reach the script as a negative
        // long.
        ppArgs[3] = odNewInteger(pContext, static_cast<int64_t>(m_nFlags));
        return 4;
    }

private:
    MGLSprite* m_pSprite;
    double m_x, m_y;
    uint64_t m_nFlags;
};

// (sprite, flags): the leave event.
class MouseLeaveArguments : public ODEventArguments {
public:
    MouseLeaveArguments(MGLSprite* pSprite, uint64_t nFlags)
        : m_pSprite(pSprite), m_nFlags(nFlags) {}
    // Carries no position, unlike the pointer events, so a leave handler receives just the sprite
    // and the flags.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ppArgs[1] = odNewInteger(pContext, static_cast<int64_t>(m_nFlags));
        return 2;
    }

private:
    MGLSprite* m_pSprite;
    uint64_t m_nFlags;
};

// (sprite, zDelta, x, y, flags): the wheel event.
class MouseWheelArguments : public ODEventArguments {
public:
    MouseWheelArguments(MGLSprite* pSprite, int32_t nDelta, double x, double y, uint64_t nFlags)
        : m_pSprite(pSprite), m_nDelta(nDelta), m_x(x), m_y(y), m_nFlags(nFlags) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        // Widening from int32_t keeps the sign, so a delta of -120 arrives as -120. It stands
        // before the coordinates, as in onMouseWheel's parameter list.
        ppArgs[1] = odNewInteger(pContext, m_nDelta);
        ppArgs[2] = odNewNumber(pContext, m_x);
        ppArgs[3] = odNewNumber(pContext, m_y);
        ppArgs[4] = odNewInteger(pContext, static_cast<int64_t>(m_nFlags));
        return 5;
    }

private:
    MGLSprite* m_pSprite;
    int32_t m_nDelta;
    double m_x, m_y;
    uint64_t m_nFlags;
};

// Text of the exception CheckThis throws when a query is called on an object that is not an
// ODSpriteMouseListener; in Japanese it says that this is not a SpriteMouseStateListener.
constexpr const char16_t* kMouseThisError = u"this が SpriteMouseStateListener ではありません";

// Gives each native function the same signature, so all of them fit the method table. The last two
// parameters are marked as possibly unused because several bodies do not read them.
#define MOUSE_NATIVE(NAME)                                      \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pListener in the enclosing function and returns from that function when the check
// fails, with the exception already thrown by CheckThis. It therefore has to come before any use
// of pListener and can appear once per scope.
#define MOUSE_THIS()                                                                           \
    ODSpriteMouseListener* pListener = ODSpriteMouseListenerClass::CheckThis(pContext, pThis); \
    if (pListener == nullptr) {                                                                \
        return nullptr;                                                                        \
    }

// The record of index argument 0 (compared unsigned), or null.
const MGLSpriteMouseStateListener::PointerState* MouseRecordAt(ODSpriteMouseListener* pListener,
                                                               ODObject** ppArgs,
                                                               int32_t nArgCount) {
    const auto& states = pListener->GetStates();
    // The unsigned conversion lets one comparison reject both ends: -1 becomes
    // 18446744073709551615, which is not below any list length. The narrowing to 32 bits on the
    // next line happens only after that test, so a large index cannot wrap round to a valid one.
    const auto i = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return i < states.GetLength() ? &states[static_cast<uint32_t>(i)] : nullptr;
}

MOUSE_NATIVE(MouseGetPointerCount) {
    MOUSE_THIS();
    // Valid indexes for the ...At queries run from 0 to this count minus 1.
    return odNewInteger(pContext, pListener->GetStates().GetLength());
}

// Searches from the front and returns the first index whose id matches, or -1 when none does. That
// -1 can be passed on to the ...At queries, which treat it as out of range.
MOUSE_NATIVE(MouseFindIndexById) {
    MOUSE_THIS();
    const int64_t id = odArgInteger(ppArgs, nArgCount, 0, 0);
    const auto& states = pListener->GetStates();
    for (uint32_t i = 0; i < states.GetLength(); ++i) {
        // Compared as 64-bit values, so the argument is not cut down first: 4294967297 does not
        // match an id of 1.
        if (static_cast<int64_t>(states[i].id) == id) {
            return odNewInteger(pContext, i);
        }
    }
    return odNewInteger(pContext, -1);
}

MOUSE_NATIVE(MouseGetPointAt) {
    MOUSE_THIS();
    const auto* pState = MouseRecordAt(pListener, ppArgs, nArgCount);
    // An index out of range gives a null result without throwing, so a script has to test the
    // point before using it.
    if (pState == nullptr) {
        return nullptr;
    }
    const ODResultMember members[] = {{u"x", pState->x, false}, {u"y", pState->y, false}};
    return odNewStructure(pContext, u"Vector2D", members);
}

MOUSE_NATIVE(MouseIsLButtonDownAt) {
    MOUSE_THIS();
    const auto* pState = MouseRecordAt(pListener, ppArgs, nArgCount);
    // An index out of range answers false, so the script cannot tell a released button from a
    // missing pointer by this call alone; getPointerCount settles that.
    return odNewBoolean(pContext, pState != nullptr && pState->left != 0);
}

MOUSE_NATIVE(MouseIsRButtonDownAt) {
    MOUSE_THIS();
    const auto* pState = MouseRecordAt(pListener, ppArgs, nArgCount);
    // Same rule as for the left button: no record means false, and no exception is thrown.
    return odNewBoolean(pContext, pState != nullptr && pState->right != 0);
}

// Builds a script array with one Vector2D for each point the listener reports, in the listener's
// order. The points are first gathered into a local list, because the array's length must be known
// before it is created.
MOUSE_NATIVE(MouseEnumerateLDownPoints) {
    MOUSE_THIS();
    SSystem::SArray<MirelGL::MGLRealPoint> points;
    const uint32_t n = pListener->EnumerateLButtonDownPoints(points);
    ODStructuredPointer* pArray = pContext->NewStructureArray(u"Vector2D", n);
    // Returns null if the array could not be created, and a zero-length array if no point was
    // reported; either way there are no elements to fill.
    if (pArray == nullptr || n == 0) {
        return pArray;
    }
    uint8_t* pBytes = pArray->GetWindowBytes(0, uint64_t(n) * sizeof(MirelGL::MGLVector2D));
    // If the element memory cannot be reached, the array is still returned with its length n and
    // its elements as they were created.
    if (pBytes != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            // The coordinates are doubles and the script structure holds floats, so precision is
            // lost above 24 bits: 16777217 becomes 16777216.
            const MirelGL::MGLVector2D v{static_cast<float>(points[i].x),
                                         static_cast<float>(points[i].y)};
            // Copied as bytes at element offset i, which needs no assumption about the alignment
            // of the byte buffer.
            std::memcpy(pBytes + size_t(i) * sizeof(v), &v, sizeof(v));
        }
    }
    return pArray;
}

// The native defaults of the events.
MOUSE_NATIVE(MouseDefaultFalse) {
    static_cast<void>(pThis);
    return odNewBoolean(pContext, false);
}

// Used for onMouseLeave, which is declared without a return type and so has no value to give back.
MOUSE_NATIVE(MouseDefaultNothing) {
    static_cast<void>(pContext);
    static_cast<void>(pThis);
    return nullptr;
}

#undef MOUSE_THIS
#undef MOUSE_NATIVE

// Shared by the move, button and after events, which all build their arguments with
// MousePointerArguments.
constexpr const char16_t* kMousePointerPrototype =
    u"Sprite sprite, double xPos, double yPos, long nFlags";

// Event names must equal the strings the overrides pass to Dispatch, or an override in script
// would not be found. The rows from getPointerCount on are queries with real native bodies, marked
// const because they only read the listener.
constexpr ODNativeMethodEntry kMouseMethods[] = {
    {u"onMouseMove", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onMouseLeave", nullptr, u"Sprite sprite, long nFlags", &MouseDefaultNothing, kODMethodPlain},
    {u"onMouseWheel", u"boolean",
     u"Sprite sprite, int zDelta, double xPos, double yPos, long nFlags", &MouseDefaultFalse,
     kODMethodPlain},
    {u"onLButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onLButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onLButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onRButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onRButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onRButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onMButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onMButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"onMButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterLButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterLButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterLButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterRButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterRButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterRButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterMButtonDown", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterMButtonUp", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"afterMButtonDblClk", u"boolean", kMousePointerPrototype, &MouseDefaultFalse, kODMethodPlain},
    {u"getPointerCount", u"int", u"", &MouseGetPointerCount, kODMethodConst},
    {u"findMouseIndexById", u"int", u"int idMouse", &MouseFindIndexById, kODMethodConst},
    {u"getMousePointAt", u"Vector2D", u"int i", &MouseGetPointAt, kODMethodConst},
    {u"isLButtonDownAt", u"boolean", u"int i", &MouseIsLButtonDownAt, kODMethodConst},
    {u"isRButtonDownAt", u"boolean", u"int i", &MouseIsRButtonDownAt, kODMethodConst},
    {u"enumerateLDownPoints", u"Vector2D", u"", &MouseEnumerateLDownPoints, kODMethodConst},
};

}  // namespace

// --- the adaptor ---

ODSpriteMouseListener::ODSpriteMouseListener(ODVirtualMachine* pVM, ODClass* pClass)
    : ODEventAdaptor(pVM, pClass) {}

ODSpriteMouseListener::~ODSpriteMouseListener() {
    // Runs in the derived destructor's body, while the state listener base and its records still
    // exist. The cast selects that base's address, not the adaptor's.
    BeginDestruction(static_cast<MGLSpriteMouseStateListener*>(this));
}

// The new adaptor is built from the machine and class alone, so it does not take over this one's
// pointer records.
ODEventAdaptor* ODSpriteMouseListener::NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) {
    return new ODSpriteMouseListener(pVM, pClass);
}

// Common path for the events that carry a position and flags. The arguments object is on the stack
// and Dispatch uses it by reference, so it need only live until the call returns.
bool ODSpriteMouseListener::DispatchPointerEvent(const char16_t* pwszMethod, MGLSprite* pSprite,
                                                 double x, double y, uint64_t nFlags) {
    MousePointerArguments arguments(pSprite, x, y, nFlags);
    return Dispatch(pwszMethod, arguments);
}

bool ODSpriteMouseListener::OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags) {
    // The base records the new position first; after the Dispatch below, a handler calling
    // getMousePointAt would otherwise have seen the previous one.
    MGLSpriteMouseStateListener::OnMouseMove(pSprite, x, y, nFlags);
    return DispatchPointerEvent(u"onMouseMove", pSprite, x, y, nFlags);
}

void ODSpriteMouseListener::OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags) {
    // The base handles the leave before the script runs, so a query made inside onMouseLeave sees
    // the state after it.
    MGLSpriteMouseStateListener::OnMouseLeave(pSprite, nFlags);
    MouseLeaveArguments arguments(pSprite, nFlags);
    // Dispatch's answer is dropped because the engine's leave event returns nothing.
    Dispatch(u"onMouseLeave", arguments);
}

bool ODSpriteMouseListener::OnMouseWheel(MGLSprite* pSprite, int32_t nDelta, double x, double y,
                                         uint64_t nFlags) {
    MouseWheelArguments arguments(pSprite, nDelta, x, y, nFlags);
    return Dispatch(u"onMouseWheel", arguments);
}

// Defines one override for each event that differs only in its script name; a new event of this
// shape needs a line here and a row in kMouseMethods.
#define MOUSE_POINTER_EVENT(OPERATION, NAME)                                      \
    bool ODSpriteMouseListener::OPERATION(MGLSprite* pSprite, double x, double y, \
                                          uint64_t nFlags) {                      \
        return DispatchPointerEvent(NAME, pSprite, x, y, nFlags);                 \
    }

// Each pair joins an engine method to the script method of the same name with a lower-case first
// letter.
MOUSE_POINTER_EVENT(OnLButtonDown, u"onLButtonDown")
MOUSE_POINTER_EVENT(OnLButtonUp, u"onLButtonUp")
MOUSE_POINTER_EVENT(OnLButtonDblClk, u"onLButtonDblClk")
MOUSE_POINTER_EVENT(OnRButtonDown, u"onRButtonDown")
MOUSE_POINTER_EVENT(OnRButtonUp, u"onRButtonUp")
MOUSE_POINTER_EVENT(OnRButtonDblClk, u"onRButtonDblClk")
MOUSE_POINTER_EVENT(OnMButtonDown, u"onMButtonDown")
MOUSE_POINTER_EVENT(OnMButtonUp, u"onMButtonUp")
MOUSE_POINTER_EVENT(OnMButtonDblClk, u"onMButtonDblClk")
MOUSE_POINTER_EVENT(AfterLButtonDown, u"afterLButtonDown")
MOUSE_POINTER_EVENT(AfterLButtonUp, u"afterLButtonUp")
MOUSE_POINTER_EVENT(AfterLButtonDblClk, u"afterLButtonDblClk")
MOUSE_POINTER_EVENT(AfterRButtonDown, u"afterRButtonDown")
MOUSE_POINTER_EVENT(AfterRButtonUp, u"afterRButtonUp")
MOUSE_POINTER_EVENT(AfterRButtonDblClk, u"afterRButtonDblClk")
MOUSE_POINTER_EVENT(AfterMButtonDown, u"afterMButtonDown")
MOUSE_POINTER_EVENT(AfterMButtonUp, u"afterMButtonUp")
MOUSE_POINTER_EVENT(AfterMButtonDblClk, u"afterMButtonDblClk")

#undef MOUSE_POINTER_EVENT

// --- the class ---

ODSpriteMouseListenerClass::ODSpriteMouseListenerClass(ODClass* pClassOfClass,
                                                       const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteMouseListenerClass::~ODSpriteMouseListenerClass() = default;

// Follows pThis to its target and checks the target's dynamic type. A null this, a null pointer
// and an object of another type all end in the same exception and a null return. The result is
// borrowed from pThis, so it must not be kept beyond the native call.
ODSpriteMouseListener* ODSpriteMouseListenerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pListener = pTarget != nullptr ? vslDynamicCast<ODSpriteMouseListener>(pTarget) : nullptr;
    if (pListener == nullptr) {
        odThrowThisText(pContext, kMouseThisError);
    }
    return pListener;
}

void ODSpriteMouseListenerClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODSpriteMouseListener(pContext->GetVirtualMachine(), this);
    ODObject* pOld = m_pPrototype;
    // The member is switched before the old prototype is released, so the class does not refer to
    // a released object in between.
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    // Declared once the prototype is in place, the same order the key listener class uses for its
    // methods.
    ODClassDeclaration declaration;
    declaration.methods = kMouseMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
