// "WindowSprite", "WindowSprite.UpdateParameter" and "WindowSprite.Stereo3D".
#include "common/script_engine_classes/sprite/od_window_sprite_class.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_thread.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/thread/thread_local_slot.h"

// Gives scripts a window that is at once a sprite, by binding native functions to a native object
// held inside the script object. A script call enters through the method table, checks its this
// object, turns the script arguments into native values and calls either the window part or the
// sprite part of that object. Native result codes come back as booleans, and script structures are
// copied in and out as raw bytes, so their layouts have to match the native records. The class
// objects at the end publish the tables of constants, nested classes and methods to the script
// machine. The lock functions differ from the rest: they go on to a process-wide mutex when there
// is no valid this object.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODWindowSpriteClass, "Ondrel::ODWindowSpriteClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODWindowSpriteClass::UpdateParameterClass,
                      "Ondrel::ODWindowSpriteClass::UpdateParameterClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODWindowSpriteClass::Stereo3DClass,
                      "Ondrel::ODWindowSpriteClass::Stereo3DClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLAbstractWindow;
using MirelGL::MGLImageObject;
using MirelGL::MGLWindowPoint;
using MirelGL::MGLWindowRect;
using MirelGL::MGLWindowSize;
using MirelGL::MGLWindowSprite;
using MirelGL::MGLWindowUpdateParameter;
using MirelGL::MGLWindowVector;
using SSystem::SString;

// The script structure is the window's record byte for byte.
static_assert(sizeof(MGLWindowUpdateParameter) == 32);
// These offsets pin the record that updateWindow hands to the window straight from script memory.
// Moving, resizing or inserting a field in the native record stops the build here, and the script
// member table below then has to change along with it.
static_assert(offsetof(MGLWindowUpdateParameter, flagsUpdate) == 0);
static_assert(offsetof(MGLWindowUpdateParameter, framesPerSec) == 8);
static_assert(offsetof(MGLWindowUpdateParameter, framesPast) == 12);
static_assert(offsetof(MGLWindowUpdateParameter, msecLastUpdate) == 16);
static_assert(offsetof(MGLWindowUpdateParameter, msecRendering) == 24);
static_assert(offsetof(MGLWindowUpdateParameter, msecFrameError) == 28);
// These sizes are also the minimum byte counts asked of script arguments and the lengths of the
// copies. A larger native type would turn down script structures that are accepted today, so a
// change must be made on both sides.
static_assert(sizeof(MGLWindowSize) == 8 && sizeof(MGLWindowPoint) == 8 &&
              sizeof(MGLWindowRect) == 16);

namespace {

constexpr const char16_t* kWindowSpriteName = u"WindowSprite";

// The bytes of a structure argument when it holds at least nBytes, else null.
uint8_t* WindowSpriteStruct(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t nBytes) {
    // A missing argument and one that is too short both come back as null, so a caller can't tell
    // them apart. Each caller decides what null means: an optional structure is left out of the
    // call, a required one makes the method return false. The pointer leads into the script's own
    // memory, so what is written through it is seen by the script.
    ODObject* pValue = odArgument(ppArgs, nArgCount, i);
    return pValue != nullptr ? odTypedPointerBytes(pValue, nBytes) : nullptr;
}

// Window calls report success as 0, the reverse of a script boolean. Calls that already return a
// yes or no, such as IsWindowActive, must go to odNewBoolean directly, or their answer would be
// inverted.
ODObject* WindowSpriteOk(ODContext* pContext, int nResult) {
    return odNewBoolean(pContext, nResult == 0);
}

// Script integers arrive as 64 bits and only the low 32 are kept, so 4294967297 reaches the window
// as 1. The default of 0 agrees with the "= 0" defaults written in the method table for bpp,
// frequency, xPos, yPos and idMouse.
int32_t WindowSpriteInt(ODObject** ppArgs, int32_t nArgCount, int32_t i, int64_t nDefault = 0) {
    return static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, nDefault));
}

// A missing argument gives null, which is how the optional border images of
// setExteriorBackgroundFrame reach the window when the script leaves them out.
MGLImageObject* WindowSpriteImage(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    ODObject* pValue = odArgument(ppArgs, nArgCount, i);
    return pValue != nullptr ? odGetNative<MGLImageObject>(pValue) : nullptr;
}

// Every native in the method table has to have this exact signature. The two argument parameters
// are marked as possibly unused because methods without parameters, such as closeWindow, never
// read them.
#define WINDOW_SPRITE_NATIVE(NAME)                              \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pSprite and pWindow in the function that uses it and returns null from that function
// when this is not a window sprite. It therefore has to stand as a statement of its own at the top
// of a body, not under an if, and those two names can't be used again there. The caller supplies
// the final semicolon.
#define WINDOW_SPRITE_THIS                                                      \
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis); \
    if (pSprite == nullptr) {                                                   \
        return nullptr;                                                         \
    }                                                                           \
    [[maybe_unused]] MirelGL::MGLWindow* pWindow = pSprite->GetWindowPart()

// The native object is made only after the this check has passed, so a failed check leaves nothing
// to free. It is attached through its sprite part, while CheckThis later asks for it as the whole
// window sprite. The result is null either way, since a constructor has no value to return.
WINDOW_SPRITE_NATIVE(WindowSpriteConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kWindowSpriteName)) {
        auto* pNew = new MGLWindowSprite;
        odAttachOwned(pObject, pNew->GetSpritePart());
    }
    return nullptr;
}

WINDOW_SPRITE_NATIVE(WindowSpriteCreateDisplay) {
    WINDOW_SPRITE_THIS;
    // The string object has to live until the native call returns, because GetText hands out text
    // that belongs to it. The other string methods here keep a local for the same reason.
    SString strName;
    odArgString(ppArgs, nArgCount, 0, strName);
    // Creation goes through the whole sprite object, while closing and the later display changes
    // go to its window part. The indexes follow the script signature: name, mode, width, height,
    // bpp, frequency.
    return WindowSpriteOk(
        pContext, pSprite->CreateDisplay(strName.GetText(), WindowSpriteInt(ppArgs, nArgCount, 1),
                                         WindowSpriteInt(ppArgs, nArgCount, 2),
                                         WindowSpriteInt(ppArgs, nArgCount, 3),
                                         WindowSpriteInt(ppArgs, nArgCount, 4),
                                         WindowSpriteInt(ppArgs, nArgCount, 5)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteCloseDisplay) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext, pWindow->CloseDisplay());
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetOptionalFlags) {
    WINDOW_SPRITE_THIS;
    return odNewInteger(pContext, static_cast<int64_t>(pWindow->GetOptionalFlags()));
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetOptionalFlags) {
    WINDOW_SPRITE_THIS;
    // The script long is taken as an unsigned 64-bit word with the same bits, and a missing
    // argument counts as 0. getOptionalFlags makes the opposite cast, so a value read there can be
    // written back here unchanged.
    pWindow->SetOptionalFlags(static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    return nullptr;
}

WINDOW_SPRITE_NATIVE(WindowSpriteChangeCooperationLevel) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext,
                          pWindow->ChangeCooperationLevel(WindowSpriteInt(ppArgs, nArgCount, 0)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteChangeDisplaySize) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext,
                          pWindow->ChangeDisplaySize(WindowSpriteInt(ppArgs, nArgCount, 0),
                                                     WindowSpriteInt(ppArgs, nArgCount, 1),
                                                     WindowSpriteInt(ppArgs, nArgCount, 2),
                                                     WindowSpriteInt(ppArgs, nArgCount, 3)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetDisplaySize) {
    WINDOW_SPRITE_THIS;
    // The structure is optional here, unlike in getWindowClientRect: without it the window is
    // still asked and the script learns only whether the query succeeded.
    uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowSize));
    MGLWindowSize size;
    // The script's values are copied in before the call, so that fields the window leaves alone
    // come back as they were. The copy out runs even when the call fails, and without this first
    // copy it would overwrite the script's structure with the local's starting contents.
    if (pBytes != nullptr) {
        std::memcpy(&size, pBytes, sizeof(size));
    }
    const int nResult = pWindow->GetDisplaySize(size);
    if (pBytes != nullptr) {
        std::memcpy(pBytes, &size, sizeof(size));
    }
    return WindowSpriteOk(pContext, nResult);
}

WINDOW_SPRITE_NATIVE(WindowSpriteEnableChangePhysicalMode) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(
        pContext, pWindow->EnableChangePhysicalMode(odArgBoolean(ppArgs, nArgCount, 0, false)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteEnableZBuffer) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext,
                          pWindow->EnableZBuffer(odArgBoolean(ppArgs, nArgCount, 0, false)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetStereoDisplayMode) {
    WINDOW_SPRITE_THIS;
    SString strId;
    odArgString(ppArgs, nArgCount, 0, strId);
    return WindowSpriteOk(
        pContext, pWindow->SetStereoDisplayMode(strId.GetText(), static_cast<uint64_t>(odArgInteger(
                                                                     ppArgs, nArgCount, 1, 0))));
}

WINDOW_SPRITE_NATIVE(WindowSpriteIsSupportedStereoDisplayMode) {
    WINDOW_SPRITE_THIS;
    SString strId;
    odArgString(ppArgs, nArgCount, 0, strId);
    return odNewBoolean(pContext, pWindow->IsSupportedStereoDisplayMode(strId.GetText()));
}

WINDOW_SPRITE_NATIVE(WindowSpriteInitWindowPosition) {
    WINDOW_SPRITE_THIS;
    // A missing or too small size argument becomes a null pointer in the call below, not a size of
    // zero, so the window can tell "no size given" from "0 by 0".
    const uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 2, sizeof(MGLWindowSize));
    MGLWindowSize size;
    if (pBytes != nullptr) {
        std::memcpy(&size, pBytes, sizeof(size));
    }
    return WindowSpriteOk(pContext,
                          pWindow->InitWindowPosition(WindowSpriteInt(ppArgs, nArgCount, 0),
                                                      WindowSpriteInt(ppArgs, nArgCount, 1),
                                                      pBytes != nullptr ? &size : nullptr));
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetNormalWindowPosition) {
    WINDOW_SPRITE_THIS;
    uint8_t* pPoint = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowPoint));
    // The point is required and the size is optional. The check comes before the window is asked,
    // so a missing point gives false with nothing changed. The size pointer is tested again at
    // each later use, because the script may leave that argument out.
    if (pPoint == nullptr) {
        return odNewBoolean(pContext, false);
    }
    uint8_t* pSize = WindowSpriteStruct(ppArgs, nArgCount, 1, sizeof(MGLWindowSize));
    MGLWindowPoint pt;
    MGLWindowSize size;
    std::memcpy(&pt, pPoint, sizeof(pt));
    if (pSize != nullptr) {
        std::memcpy(&size, pSize, sizeof(size));
    }
    const int nResult = pWindow->GetNormalWindowPosition(pt, pSize != nullptr ? &size : nullptr);
    std::memcpy(pPoint, &pt, sizeof(pt));
    if (pSize != nullptr) {
        std::memcpy(pSize, &size, sizeof(size));
    }
    return WindowSpriteOk(pContext, nResult);
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetInternalDisplayPosition) {
    WINDOW_SPRITE_THIS;
    uint8_t* pRender = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowRect));
    uint8_t* pDisplay = WindowSpriteStruct(ppArgs, nArgCount, 1, sizeof(MGLWindowRect));
    // Both rectangles are required, and neither is written unless both are there. If a script
    // passes the same object twice, the display rectangle is copied out last and is the one that
    // remains.
    if (pRender == nullptr || pDisplay == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLWindowRect render, display;
    std::memcpy(&render, pRender, sizeof(render));
    std::memcpy(&display, pDisplay, sizeof(display));
    const int nResult = pWindow->GetInternalDisplayPosition(render, display);
    std::memcpy(pRender, &render, sizeof(render));
    std::memcpy(pDisplay, &display, sizeof(display));
    return WindowSpriteOk(pContext, nResult);
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetExteriorBackgroundFrame) {
    WINDOW_SPRITE_THIS;
    // The flags and the colour are script ints passed on as unsigned 32-bit words with their bits
    // kept, so a script value of -1 arrives as 0xFFFFFFFF. Arguments 2 to 6 are the tile, left,
    // right, upper and under images, in the order of the script signature.
    return WindowSpriteOk(
        pContext,
        pWindow->SetExteriorBackgroundFrame(
            static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
            static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)),
            WindowSpriteImage(ppArgs, nArgCount, 2), WindowSpriteImage(ppArgs, nArgCount, 3),
            WindowSpriteImage(ppArgs, nArgCount, 4), WindowSpriteImage(ppArgs, nArgCount, 5),
            WindowSpriteImage(ppArgs, nArgCount, 6)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteCreateWindow) {
    WINDOW_SPRITE_THIS;
    SString strName;
    odArgString(ppArgs, nArgCount, 0, strName);
    // The parent comes as a script object, but the window layer takes an abstract window, so the
    // parent's window part is what gets passed. With no parent argument the pointer stays null and
    // the window is created without one.
    ODObject* pParentValue = odArgument(ppArgs, nArgCount, 4);
    MGLWindowSprite* pParent =
        pParentValue != nullptr ? odGetNative<MGLWindowSprite>(pParentValue) : nullptr;
    MGLAbstractWindow* pParentWindow = pParent != nullptr ? pParent->GetWindowPart() : nullptr;
    return WindowSpriteOk(
        pContext, pSprite->CreateWindow(
                      strName.GetText(), WindowSpriteInt(ppArgs, nArgCount, 1),
                      WindowSpriteInt(ppArgs, nArgCount, 2),
                      static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 3, 0)), pParentWindow));
}

WINDOW_SPRITE_NATIVE(WindowSpriteCloseWindow) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext, pWindow->CloseWindow());
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetWindowLayout) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(
        pContext,
        pWindow->SetWindowLayout(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                                 WindowSpriteInt(ppArgs, nArgCount, 1),
                                 WindowSpriteInt(ppArgs, nArgCount, 2)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteChangeWindowSize) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext,
                          pWindow->ChangeWindowSize(WindowSpriteInt(ppArgs, nArgCount, 0),
                                                    WindowSpriteInt(ppArgs, nArgCount, 1)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetWindowClientRect) {
    WINDOW_SPRITE_THIS;
    uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowRect));
    // The rectangle is the only place the answer can go, so the method returns false without
    // asking the window when there is none.
    if (pBytes == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLWindowRect rect;
    std::memcpy(&rect, pBytes, sizeof(rect));
    const int nResult = pWindow->GetWindowClientRect(rect);
    std::memcpy(pBytes, &rect, sizeof(rect));
    return WindowSpriteOk(pContext, nResult);
}

// The Vector2D argument converted in place and given back.
ODObject* WindowSpriteConvert(ODContext* pContext, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount, bool bToScreen) {
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    ODObject* pVector = odArgument(ppArgs, nArgCount, 0);
    uint8_t* pBytes =
        pVector != nullptr ? odTypedPointerBytes(pVector, 2 * sizeof(float)) : nullptr;
    // With no usable vector there is nothing to convert or give back, so the result is null
    // instead of a new vector.
    if (pBytes == nullptr) {
        return nullptr;
    }
    // The script vector is two packed floats, while the window converts a vector type of its own.
    // The values therefore go through a local one and are cast back to float on the way out, which
    // rounds any result a float can't hold exactly.
    float xy[2];
    std::memcpy(xy, pBytes, sizeof(xy));
    MGLWindowVector v;
    v.x = xy[0];
    v.y = xy[1];
    if (bToScreen) {
        pSprite->GetWindowPart()->ScreenPositionFromClient(v);
    } else {
        pSprite->GetWindowPart()->ClientPositionFromScreen(v);
    }
    xy[0] = static_cast<float>(v.x);
    xy[1] = static_cast<float>(v.y);
    std::memcpy(pBytes, xy, sizeof(xy));
    // The object returned is the argument itself, so the result needs a reference of its own.
    // Without it the argument and the result would share one count, and releasing both would free
    // the vector too early. The script sees its own vector changed, not a copy.
    ODObject::AddRef(pVector);
    return pVector;
}

WINDOW_SPRITE_NATIVE(WindowSpriteScreenPositionFromClient) {
    return WindowSpriteConvert(pContext, pThis, ppArgs, nArgCount, true);
}

WINDOW_SPRITE_NATIVE(WindowSpriteClientPositionFromScreen) {
    return WindowSpriteConvert(pContext, pThis, ppArgs, nArgCount, false);
}

WINDOW_SPRITE_NATIVE(WindowSpritePostUpdate) {
    WINDOW_SPRITE_THIS;
    const uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowRect));
    // A missing rectangle is a valid call: null is passed on, and the correction to inclusive
    // edges is skipped because there is nothing to correct.
    if (pBytes == nullptr) {
        pWindow->PostUpdate(nullptr);
        return nullptr;
    }
    MGLWindowRect rect;
    std::memcpy(&rect, pBytes, sizeof(rect));
    // The script gives a position and a size, while PostUpdate is given inclusive edges. The
    // converted rectangle is a local that ends with this call, so the pointer passed below is good
    // only while PostUpdate runs.
    const MGLWindowRect inclusive = ODWindowSpriteClass::InclusiveUpdateRect(rect);
    pWindow->PostUpdate(&inclusive);
    return nullptr;
}

WINDOW_SPRITE_NATIVE(WindowSpriteUpdateWindow) {
    WINDOW_SPRITE_THIS;
    // The window gets the script's own bytes here, not a local copy, so what it writes to the
    // record shows up in the script structure with no copy back. That works only while the layout
    // checks at the top of the file hold. A missing or short argument becomes null.
    uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowUpdateParameter));
    return WindowSpriteOk(
        pContext, pWindow->UpdateWindow(reinterpret_cast<MGLWindowUpdateParameter*>(pBytes)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteProcessUserInput) {
    WINDOW_SPRITE_THIS;
    // The default of 1 repeats the one in the script signature, and the two must be changed
    // together. The timeout is passed as unsigned, so a script value of -1 turns into the largest
    // 64-bit number.
    return WindowSpriteOk(
        pContext,
        pWindow->ProcessUserInput(static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 1))));
}

// A procedure that runs the runnable's "run" on a thread of the window. A
// procedure the window refuses is deleted here (its end hook), with its
// counts on the machine and the runnable.
ODObject* WindowSpritePost(ODContext* pContext, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount, bool bRendering) {
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    ODObject* pRunnable = odArgument(ppArgs, nArgCount, 0);
    // Three cases are turned down before anything is allocated: no argument, a pointer object that
    // stands for null, and a context without a virtual machine, which the procedure needs to run
    // script code.
    if (pRunnable == nullptr || ODTypedArrayPointer::IsNullValue(pRunnable) ||
        pContext->GetVirtualMachine() == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // The procedure is created on the heap because it has to outlive this call: the window runs it
    // later on one of its threads. Once a post succeeds it must not be touched here again, as it
    // may already be running or finished.
    auto* pProcedure =
        new ODThread::RunnableProcedure(pContext->GetVirtualMachine(), nullptr, pRunnable, nullptr);
    MirelGL::MGLWindow* pWindow = pSprite->GetWindowPart();
    const int nResult =
        bRendering ? pWindow->PostRenderingThread(pProcedure) : pWindow->PostUIThread(pProcedure);
    // Only a refused procedure is ended here. Calling the end hook after a successful post would
    // delete an object that the window still holds.
    if (nResult != 0) {
        pProcedure->OnEnd();
    }
    return odNewBoolean(pContext, nResult == 0);
}

WINDOW_SPRITE_NATIVE(WindowSpritePostRenderingThread) {
    return WindowSpritePost(pContext, pThis, ppArgs, nArgCount, true);
}

WINDOW_SPRITE_NATIVE(WindowSpritePostUIThread) {
    return WindowSpritePost(pContext, pThis, ppArgs, nArgCount, false);
}

WINDOW_SPRITE_NATIVE(WindowSpriteIsWindowActive) {
    WINDOW_SPRITE_THIS;
    return odNewBoolean(pContext, pWindow->IsWindowActive());
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetWindowCaption) {
    WINDOW_SPRITE_THIS;
    SString strName;
    odArgString(ppArgs, nArgCount, 0, strName);
    return WindowSpriteOk(pContext, pWindow->SetWindowCaption(strName.GetText()));
}

WINDOW_SPRITE_NATIVE(WindowSpriteShowCursor) {
    WINDOW_SPRITE_THIS;
    // A call without the argument counts as false and so hides the cursor. The other boolean
    // switches, for the Z buffer and the physical mode, default to false in the same way.
    return WindowSpriteOk(pContext, pWindow->ShowCursor(odArgBoolean(ppArgs, nArgCount, 0, false)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteIsShowCursor) {
    WINDOW_SPRITE_THIS;
    return odNewBoolean(pContext, pWindow->IsShowCursor());
}

WINDOW_SPRITE_NATIVE(WindowSpriteSetCursor) {
    WINDOW_SPRITE_THIS;
    SString strId;
    odArgString(ppArgs, nArgCount, 0, strId);
    return WindowSpriteOk(pContext, pWindow->SetCursor(strId.GetText()));
}

WINDOW_SPRITE_NATIVE(WindowSpriteMoveCursorPosition) {
    WINDOW_SPRITE_THIS;
    return WindowSpriteOk(pContext,
                          pWindow->MoveCursorPosition(WindowSpriteInt(ppArgs, nArgCount, 0),
                                                      WindowSpriteInt(ppArgs, nArgCount, 1),
                                                      WindowSpriteInt(ppArgs, nArgCount, 2)));
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetCursorPosition) {
    WINDOW_SPRITE_THIS;
    uint8_t* pBytes = WindowSpriteStruct(ppArgs, nArgCount, 0, sizeof(MGLWindowPoint));
    if (pBytes == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLWindowPoint pt;
    std::memcpy(&pt, pBytes, sizeof(pt));
    // The point is copied in, passed by reference and copied out again like the other structures.
    // The second argument picks the mouse and falls back to 0, as the script signature says.
    const int nResult = pWindow->GetCursorPosition(pt, WindowSpriteInt(ppArgs, nArgCount, 1));
    std::memcpy(pBytes, &pt, sizeof(pt));
    return WindowSpriteOk(pContext, nResult);
}

WINDOW_SPRITE_NATIVE(WindowSpriteGetMonitorFrequency) {
    WINDOW_SPRITE_THIS;
    return odNewInteger(pContext, static_cast<int64_t>(pWindow->GetMonitorFrequency()));
}

// The process-wide mutex the lock methods fall back on, or null.
SSystem::SMutex* WindowSpriteGlobalMutex() {
    return SSystem::g_mutexGlobal;
}

// The calling thread's depth on a mutex: 0 unless it owns it.
int64_t WindowSpriteDepthOf(SSystem::SMutex* pMutex) {
    // The order of these tests matters. The null and handle tests guard the calls after them, and
    // the owner test comes before Wait, so a mutex held by another thread is left alone and
    // reported as 0. As the caller is the owner, Wait(0) takes one more level at once, and the
    // count is then read while the mutex is held.
    if (pMutex == nullptr || pMutex->GetHandle() == nullptr ||
        pMutex->GetOwnerThreadId() != Platform::GetCurrentThreadId() || pMutex->Wait(0) != 0) {
        return 0;
    }
    // The count includes the level that Wait(0) has just added, so it is given back and
    // subtracted. For a thread that had locked twice, the count reads 3, one level is released and
    // the result is 2.
    const int32_t nDepth = pMutex->GetLockCount();
    pMutex->Release();
    return nDepth - 1;
}

// The three lock methods check this by hand instead of using the shared macro, because a failed
// check must go on to the global mutex and not return early. Each lock adds a level that needs its
// own unlock.
WINDOW_SPRITE_NATIVE(WindowSpriteLock) {
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis);
    if (pSprite != nullptr) {
        pSprite->GetSpritePart()->Lock(-1);
    } else if (SSystem::SMutex* pMutex = WindowSpriteGlobalMutex()) {
        pMutex->Wait(-1);
    }
    return nullptr;
}

WINDOW_SPRITE_NATIVE(WindowSpriteUnlock) {
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis);
    // Only a level the calling thread holds is released: releasing the
    // mutex of another thread would break that thread's lock.
    if (pSprite != nullptr) {
        if (pSprite->GetSpritePart()->GetLockDepth() > 0) {
            pSprite->GetSpritePart()->Unlock();
        }
    } else if (SSystem::SMutex* pMutex = WindowSpriteGlobalMutex()) {
        // An unlock too many finds depth 0 and does nothing. After two locks, the first two
        // unlocks release one level each and a third leaves the mutex as it is.
        if (WindowSpriteDepthOf(pMutex) > 0) {
            pMutex->Release();
        }
    }
    return nullptr;
}

WINDOW_SPRITE_NATIVE(WindowSpriteTestLocked) {
    MGLWindowSprite* pSprite = ODWindowSpriteClass::CheckThis(pContext, pThis);
    if (pSprite != nullptr) {
        return odNewInteger(pContext,
                            static_cast<int64_t>(pSprite->GetSpritePart()->GetLockDepth()));
    }
    // Without a valid this object the answer is about the global mutex, the same one lock and
    // unlock would use in that case. It counts the calling thread's levels only, and is 0 when no
    // global mutex exists.
    return odNewInteger(pContext, WindowSpriteDepthOf(WindowSpriteGlobalMutex()));
}

#undef WINDOW_SPRITE_THIS
#undef WINDOW_SPRITE_NATIVE

// Order and types decide where each member lies in the script structure. With 8-byte longs and
// 4-byte ints they fall at 0, 8, 12, 16, 24 and 28 and end at 32, just as the checks at the top of
// the file demand of the native record. Swapping two entries would make scripts read the wrong
// field without any error from the compiler.
constexpr ODStructureMemberEntry kWindowSpriteUpdateMembers[] = {
    {u"flagsUpdate", u"long", 0, 0},  {u"framesPerSec", u"int", 0, 0},
    {u"framesPast", u"int", 0, 0},    {u"msecLastUpdate", u"long", 0, 0},
    {u"msecRendering", u"int", 0, 0}, {u"msecFrameError", u"int", 0, 0},
};

// These strings are the method ids meant for setStereoDisplayMode and
// isSupportedStereoDisplayMode. Both natives pass on whatever text they are given, so it is the
// window that decides which ids it knows.
constexpr ODStringConstantEntry kWindowSpriteStereoConstants[] = {
    {u"AnaglyphView", u"AnaglyphView"},         {u"DDStereoscopic", u"DDStereoscopic"},
    {u"OpenGLQuadBuffer", u"OpenGLQuadBuffer"}, {u"NVStereoBLT", u"NVStereoBLT"},
    {u"InterleavedView", u"InterleavedView"},   {u"MonoView", u""},
};

// Each entry pairs a nested class name with a function that creates its class object. The lambdas
// capture nothing, which lets them serve as plain function pointers in a constant table.
constexpr ODNestedClassEntry kWindowSpriteNested[] = {
    {u"UpdateParameter",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODWindowSpriteClass::UpdateParameterClass(pClassOfClass, pwszName);
     }},
    {u"Stereo3D",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODWindowSpriteClass::Stereo3DClass(pClassOfClass, pwszName);
     }},
};

// Values are distinct only within the argument they are meant for, so names from different groups
// may share a number. The modes build on each other's bits: 1, then 3, then 7. A layout word is
// split into docking in the low four bits, alignment in 0x30 and type in 0x40. For example,
// layoutDockingRight, layoutAlignCenter and layoutTypeWindow combine to 0x53, from which the masks
// give back 3 and 0x10.
constexpr ODIntegerConstantEntry kWindowSpriteConstants[] = {
    {u"modeWindow", 0},
    {u"modeNormal", 1},
    {u"modeFullScreen", 3},
    {u"modeExclusive", 7},
    {u"flagUseDblClick", 0x1},
    {u"flagAllowClose", 0x2},
    {u"flagBlackBack", 0x4},
    {u"flagEnableIME", 0x8},
    {u"flagAllowMinimize", 0x10},
    {u"flagGrantScreenSave", 0x20},
    {u"flagGrantMonitorSave", 0x40},
    {u"flagGrantPowerSuspend", 0x80},
    {u"flagVariableWindowSize", 0x100},
    {u"flagAllowMaximize", 0x200},
    {u"flagChildWindow", 0x1000},
    {u"flagPopupWindow", 0x2000},
    {u"flagInvisibleWindow", 0x4000},
    {u"flagOpenIME", 0x10000},
    {u"flagDoMinimize", 0x20000},
    {u"flagDoMaximize", 0x40000},
    {u"flagDoNormalize", 0x80000},
    {u"flagLayeredWindow", 0x1},
    {u"layoutNothing", 0},
    {u"layoutOffsetClient", 1},
    {u"layoutDockingLeft", 2},
    {u"layoutDockingRight", 3},
    {u"layoutDockingUpper", 4},
    {u"layoutDockingUnder", 5},
    {u"layoutDockingMask", 0xF},
    {u"layoutAlignLeft", 0},
    {u"layoutAlignTop", 0},
    {u"layoutAlignCenter", 0x10},
    {u"layoutAlignRight", 0x20},
    {u"layoutAlignBottom", 0x20},
    {u"layoutAlignAccording", 0x30},
    {u"layoutAlignMask", 0x30},
    {u"layoutTypeClient", 0},
    {u"layoutTypeWindow", 0x40},
    {u"exteriorFillColor", 1},
    {u"exteriorStretch", 2},
    {u"updateVSync", 1},
    {u"updateWaitFrames", 2},
};

// Only getOptionalFlags is marked const in the table below. The other queries, such as
// isWindowActive and getMonitorFrequency, are entered as plain methods.
constexpr uint32_t kWsConst = kODMethodConst;
constexpr uint32_t kWsPlain = kODMethodPlain;

// Each row gives the script name, the result type (null for none), the parameter list, the native
// function and the method flags. The natives read arguments by position and apply their own
// defaults, so a change to a parameter list here has to be repeated in the function it names.
constexpr ODNativeMethodEntry kWindowSpriteMethods[] = {
    {u"<init>", nullptr, u"", &WindowSpriteConstruct, kWsPlain},
    {u"createDisplay", u"boolean",
     u"String name, int mode, int width, int height, int bpp = 0, int frequency = 0",
     &WindowSpriteCreateDisplay, kWsPlain},
    {u"closeDisplay", u"boolean", u"", &WindowSpriteCloseDisplay, kWsPlain},
    {u"getOptionalFlags", u"long", u"", &WindowSpriteGetOptionalFlags, kWsConst},
    {u"setOptionalFlags", nullptr, u"long nFlags", &WindowSpriteSetOptionalFlags, kWsPlain},
    {u"changeCooperationLevel", u"boolean", u"int mode", &WindowSpriteChangeCooperationLevel,
     kWsPlain},
    {u"changeDisplaySize", u"boolean", u"int width, int height, int bpp = 0, int frequency = 0",
     &WindowSpriteChangeDisplaySize, kWsPlain},
    {u"getDisplaySize", u"boolean", u"Size sizeDisplay", &WindowSpriteGetDisplaySize, kWsPlain},
    {u"enableChangePhysicalMode", u"boolean", u"boolean flagEnable",
     &WindowSpriteEnableChangePhysicalMode, kWsPlain},
    {u"enableZBuffer", u"boolean", u"boolean flagZBuffer", &WindowSpriteEnableZBuffer, kWsPlain},
    {u"setStereoDisplayMode", u"boolean", u"String sMethodID, long nParam = 0",
     &WindowSpriteSetStereoDisplayMode, kWsPlain},
    {u"isSupportedStereoDisplayMode", u"boolean", u"String sMethodID",
     &WindowSpriteIsSupportedStereoDisplayMode, kWsPlain},
    {u"initWindowPosition", u"boolean", u"int xPos, int yPos, Size pInitExSize = null",
     &WindowSpriteInitWindowPosition, kWsPlain},
    {u"getNormalWindowPosition", u"boolean", u"Point ptWindow, Size sizeWindow = null",
     &WindowSpriteGetNormalWindowPosition, kWsPlain},
    {u"getInternalDisplayPosition", u"boolean", u"Rect rectRender, Rect rectDisplay",
     &WindowSpriteGetInternalDisplayPosition, kWsPlain},
    {u"setExteriorBackgroundFrame", u"boolean",
     u"int nFlags, int rgbColor, Image pTile, Image pLeft = null, Image pRight = null,"
     u"Image pUpper = null, Image pUnder = null",
     &WindowSpriteSetExteriorBackgroundFrame, kWsPlain},
    {u"createWindow", u"boolean",
     u"String name, int width, int height, int flags, WindowSprite parent = null",
     &WindowSpriteCreateWindow, kWsPlain},
    {u"closeWindow", u"boolean", u"", &WindowSpriteCloseWindow, kWsPlain},
    {u"setWindowLayout", u"boolean", u"int nFlags, int xPos = 0, int yPos = 0",
     &WindowSpriteSetWindowLayout, kWsPlain},
    {u"changeWindowSize", u"boolean", u"int width, int height", &WindowSpriteChangeWindowSize,
     kWsPlain},
    {u"getWindowClientRect", u"boolean", u"Rect rectClient", &WindowSpriteGetWindowClientRect,
     kWsPlain},
    {u"screenPositionFromClient", u"Vector2D", u"Vector2D vClient",
     &WindowSpriteScreenPositionFromClient, kWsPlain},
    {u"clientPositionFromScreen", u"Vector2D", u"Vector2D vScreen",
     &WindowSpriteClientPositionFromScreen, kWsPlain},
    {u"postUpdate", nullptr, u"Rect pUpdate = null", &WindowSpritePostUpdate, kWsPlain},
    {u"updateWindow", u"boolean", u"WindowSprite.UpdateParameter pUpdate = null",
     &WindowSpriteUpdateWindow, kWsPlain},
    {u"processUserInput", u"boolean", u"long msecTimeout = 1", &WindowSpriteProcessUserInput,
     kWsPlain},
    {u"postRenderingThread", u"boolean", u"Runnable proc", &WindowSpritePostRenderingThread,
     kWsPlain},
    {u"postUIThread", u"boolean", u"Runnable proc", &WindowSpritePostUIThread, kWsPlain},
    {u"isWindowActive", u"boolean", u"", &WindowSpriteIsWindowActive, kWsPlain},
    {u"setWindowCaption", u"boolean", u"String name", &WindowSpriteSetWindowCaption, kWsPlain},
    {u"showCursor", u"boolean", u"boolean fShow", &WindowSpriteShowCursor, kWsPlain},
    {u"isShowCursor", u"boolean", u"", &WindowSpriteIsShowCursor, kWsPlain},
    {u"setCursor", u"boolean", u"String sCursorID", &WindowSpriteSetCursor, kWsPlain},
    {u"moveCursorPosition", u"boolean", u"int xPos, int yPos, int idMouse = 0",
     &WindowSpriteMoveCursorPosition, kWsPlain},
    {u"getCursorPosition", u"boolean", u"Point ptCursor, int idMouse = 0",
     &WindowSpriteGetCursorPosition, kWsPlain},
    {u"getMonitorFrequency", u"int", u"", &WindowSpriteGetMonitorFrequency, kWsPlain},
    {u"lock", nullptr, u"", &WindowSpriteLock, kWsPlain},
    {u"unlock", nullptr, u"", &WindowSpriteUnlock, kWsPlain},
    {u"testLocked", u"long", u"", &WindowSpriteTestLocked, kWsPlain},
};

}  // namespace

// --- UpdateParameter ---

ODWindowSpriteClass::UpdateParameterClass::UpdateParameterClass(ODClass* pClassOfClass,
                                                                const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}

ODWindowSpriteClass::UpdateParameterClass::~UpdateParameterClass() = default;

void ODWindowSpriteClass::UpdateParameterClass::DefineMembers(ODContext* pContext) {
    // The base class sets up its part first, and the window's fields are then declared on top of
    // it.
    ODStructuredPointerClass::DefineMembers(pContext);
    ODClassDeclaration declaration;
    declaration.members = kWindowSpriteUpdateMembers;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- Stereo3D ---

ODWindowSpriteClass::Stereo3DClass::Stereo3DClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODWindowSpriteClass::Stereo3DClass::~Stereo3DClass() = default;

void ODWindowSpriteClass::Stereo3DClass::DefineMembers(ODContext* pContext) {
    // This class only carries constants, so a generic object is enough as its prototype. The new
    // one is stored before the old one is released, so m_pPrototype never points to a released
    // object, even when the method runs a second time.
    auto* pPrototype = new ODGenericObject(this);
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    ODClassDeclaration declaration;
    declaration.strings = kWindowSpriteStereoConstants;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- WindowSprite ---

ODWindowSpriteClass::ODWindowSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODWindowSpriteClass::~ODWindowSpriteClass() = default;

// The Window interface is added before the class is set up as derived from Sprite. If the context
// is null or knows no Window class, that step is skipped silently and the class is still derived
// from Sprite, but without the interface.
void ODWindowSpriteClass::Initialize(ODContext* pContext) {
    if (pContext != nullptr) {
        if (ODClass* pWindow = pContext->FindClass(u"Window")) {
            AddInterface(pContext, pWindow);
        }
    }
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

void ODWindowSpriteClass::DefineMembers(ODContext* pContext) {
    // The prototype is put in place before the members are declared, the same order the Stereo3D
    // class follows. Here it is a native one, since instances carry a window sprite and not just
    // script values.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kWindowSpriteNested;
    declaration.integers = kWindowSpriteConstants;
    declaration.methods = kWindowSpriteMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// In the result w and h no longer hold a size but the last column and row inside the rectangle. A
// script rectangle at 10, 20 that is 100 wide and 50 high becomes 10, 20, 109, 69. An empty one at
// the same place gives 9 and 19, edges that lie before the start. Don't pass the result to code
// that expects a width and height.
MGLWindowRect ODWindowSpriteClass::InclusiveUpdateRect(const MGLWindowRect& rect) {
    MGLWindowRect inclusive;
    inclusive.x = rect.x;
    inclusive.y = rect.y;
    inclusive.w = rect.x + rect.w - 1;
    inclusive.h = rect.y + rect.h - 1;
    return inclusive;
}

// All natives above except the constructor reach their object through this check. Null means that
// this holds no window sprite: most callers then return null at once, while the lock methods turn
// to the global mutex.
MGLWindowSprite* ODWindowSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLWindowSprite>(pContext, pThis, kWindowSpriteName);
}

}  // namespace Ondrel
