/*
 * Bridges VM calls to the engine's window class: slot a[0] is `this`, the following slots are
 * arguments, and the outcome goes into the context's result. Texts and records are copied into
 * host locals before the engine call, and output records are copied back after it. Most natives
 * accept any MGLAbstractWindow, while posting procedures and setting callback interfaces need the
 * WindowObject wrapper. GetRenderContext and ReleaseRenderContext form a pair: the first registers
 * a VM object for an engine context, the second gives both back. A non-null return is an error
 * text, and nullptr means the native ran.
 */
#include "common/vm_bindings/graphics/vcs_window_natives.h"

#include <cstring>
#include <new>

#include "common/graphics/window/mgl_window_menu.h"
#include "common/image/mgl_image_object.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"

using namespace VCSMirel2;
using MirelGL::MGLAbstractWindow;
using MirelGL::MGLImageObject;

namespace {

// Gives null when the slot holds no window, which WINDOW_BEGIN turns into the error text.
MGLAbstractWindow* WindowThis(Context* c, const uint64_t* a) {
    return vcsResolveObject<MGLAbstractWindow>(c, a[0]);
}

// An input text argument (a failed check gives an empty text).
SSystem::SString WindowText(Context* c, uint64_t nPointer) {
    // Returned by value, so callers keep it in a local: the pointer from GetText has to stay valid
    // for the whole engine call.
    SSystem::SString str;
    if (vcsReadInputText(c, nPointer, str) == VM_MAP_FAILED) {
        str = u"";
    }
    return str;
}

// A record n! (bRequired) or n? argument copied in: false (with a required
// record) when a non-null pointer does not map; *pbGiven tells whether the
// engine gets the record.
bool WindowRecordIn(Context* c, uint64_t nPointer, void* pRecord, uint32_t nBytes, bool bRequired,
                    bool* pbGiven) {
    // The status has three outcomes: mapped, null pointer and failed. Null is neither OK nor
    // FAILED, so it gives *pbGiven = false and still returns true. With bRequired false a bad
    // pointer is treated exactly like null, which is why such callers can ignore the return value
    // and test *pbGiven alone.
    const VMMapStatus status = vcsCopyFromVM(c, nPointer, pRecord, nBytes);
    *pbGiven = status == VM_MAP_OK;
    return !(bRequired && status == VM_MAP_FAILED);
}

}  // namespace

// Declares pWindow in the native's own scope and returns from the native on failure, so it must
// come first and needs parameters named c and a. Name only ends up in the error text.
#define WINDOW_BEGIN(Name)                                \
    MGLAbstractWindow* pWindow = WindowThis(c, a);        \
    if (pWindow == nullptr) {                             \
        return u"invalid this pointer at Window::" #Name; \
    }
// Stricter than WINDOW_BEGIN: an engine window that is not a WindowObject fails here too, because
// the calls that follow exist on the wrapper.
#define WINDOW_WRAPPER_BEGIN(Name)                            \
    auto* pWrapper = vcsResolveObject<WindowObject>(c, a[0]); \
    if (pWrapper == nullptr) {                                \
        return u"invalid this pointer at Window::" #Name;     \
    }

Object* vcs_new_object_MirelGL_Window(Context* c, uint32_t) {
    // A null context is accepted and gives a window without a VM.
    return new WindowObject(c != nullptr ? c->vm : nullptr);
}

Object* vcs_new_object_MirelGL_Window_RenderContext(Context*, uint32_t) {
    // No context is passed, unlike in GetRenderContext, which constructs the same class around a
    // live engine context.
    return new RenderContextObject(u"MirelGL::Window::RenderContext");
}

const char16_t* vcs_nakedcall_MirelGL_Window_CreateDisplay(Context* c, uint64_t* a) {
    WINDOW_BEGIN(CreateDisplay)
    const SSystem::SString strCaption = WindowText(c, a[1]);
    vcsSetResultInt(c,
                    pWindow->CreateDisplay(strCaption.GetText(), vcsSlotInt(a[2]), vcsSlotInt(a[3]),
                                           vcsSlotInt(a[4]), vcsSlotInt(a[5]), vcsSlotInt(a[6])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_CloseDisplay(Context* c, uint64_t* a) {
    WINDOW_BEGIN(CloseDisplay)
    vcsSetResultInt(c, pWindow->CloseDisplay());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetOptionalFlags(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetOptionalFlags)
    vcsSetResultU64(c, pWindow->GetOptionalFlags());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetOptionalFlags(Context* c, uint64_t* a) {
    // The flags use the full 64-bit slot, and no result is set.
    WINDOW_BEGIN(SetOptionalFlags)
    pWindow->SetOptionalFlags(a[1]);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ChangeCooperationLevel(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ChangeCooperationLevel)
    vcsSetResultInt(c, pWindow->ChangeCooperationLevel(vcsSlotInt(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetCooperationLevel(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetCooperationLevel)
    vcsSetResultInt(c, pWindow->GetCooperationLevel());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ChangeDisplaySize(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ChangeDisplaySize)
    vcsSetResultInt(c, pWindow->ChangeDisplaySize(vcsSlotInt(a[1]), vcsSlotInt(a[2]),
                                                  vcsSlotInt(a[3]), vcsSlotInt(a[4])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetDisplaySize(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetDisplaySize)
    const VMMapStatus status = vcsCheckPointer(c, a[1], 8);
    if (status == VM_MAP_FAILED) {
        return u"invalid pointer for sizeDisplay at Window::GetDisplaySize";
    }
    MirelGL::MGLWindowSize size;
    // With a null record the engine is asked all the same; the size is
    // dropped.
    vcsSetResultInt(c, pWindow->GetDisplaySize(size));
    // The record is written whatever result code the engine gave; VM code has to look at the
    // result to know whether the size means anything.
    if (status == VM_MAP_OK) {
        vcsCopyToVM(c, a[1], &size, 8);
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_EnableChangePhysicalMode(Context* c, uint64_t* a) {
    WINDOW_BEGIN(EnableChangePhysicalMode)
    vcsSetResultInt(c, pWindow->EnableChangePhysicalMode(vcsSlotBool(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_EnableZBuffer(Context* c, uint64_t* a) {
    WINDOW_BEGIN(EnableZBuffer)
    vcsSetResultInt(c, pWindow->EnableZBuffer(vcsSlotBool(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetStereoDisplayMode(Context* c, uint64_t* a) {
    WINDOW_BEGIN(SetStereoDisplayMode)
    const SSystem::SString strName = WindowText(c, a[1]);
    vcsSetResultInt(c, pWindow->SetStereoDisplayMode(strName.GetText(), a[2]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_IsSupportedStereoDisplayMode(Context* c, uint64_t* a) {
    WINDOW_BEGIN(IsSupportedStereoDisplayMode)
    const SSystem::SString strName = WindowText(c, a[1]);
    vcsSetResultBool(c, pWindow->IsSupportedStereoDisplayMode(strName.GetText()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_InitWindowPosition(Context* c, uint64_t* a) {
    WINDOW_BEGIN(InitWindowPosition)
    MirelGL::MGLWindowSize size;
    bool bGiven;
    // The size is optional: a null pointer and one that does not map both reach the engine as
    // nullptr.
    WindowRecordIn(c, a[3], &size, 8, false, &bGiven);
    vcsSetResultInt(c, pWindow->InitWindowPosition(vcsSlotInt(a[1]), vcsSlotInt(a[2]),
                                                   bGiven ? &size : nullptr));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetNormalWindowPosition(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetNormalWindowPosition)
    if (vcsCheckPointer(c, a[1], 8) == VM_MAP_FAILED) {
        return u"invalid pointer for ptWindow at Window::GetNormalWindowPosition";
    }
    MirelGL::MGLWindowPoint pt;
    MirelGL::MGLWindowSize size;
    const bool bSize = vcsCheckPointer(c, a[2], 8) == VM_MAP_OK;
    // The engine fills host locals, so it never writes to VM memory directly; the copies follow
    // after the call.
    vcsSetResultInt(c, pWindow->GetNormalWindowPosition(pt, bSize ? &size : nullptr));
    vcsCopyToVM(c, a[1], &pt, 8);
    if (bSize) {
        vcsCopyToVM(c, a[2], &size, 8);
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetInternalDisplayPosition(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetInternalDisplayPosition)
    if (vcsCheckPointer(c, a[1], 16) == VM_MAP_FAILED) {
        return u"invalid pointer for rctRender at Window::GetInternalDisplayPosition";
    }
    // Both records are checked before the engine call, so a bad second pointer cannot leave the
    // first one already written.
    if (vcsCheckPointer(c, a[2], 16) == VM_MAP_FAILED) {
        return u"invalid pointer for rctDisplay at Window::GetInternalDisplayPosition";
    }
    MirelGL::MGLWindowRect render;
    MirelGL::MGLWindowRect display;
    vcsSetResultInt(c, pWindow->GetInternalDisplayPosition(render, display));
    vcsCopyToVM(c, a[1], &render, 16);
    vcsCopyToVM(c, a[2], &display, 16);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetExteriorBackgroundFrame(Context* c, uint64_t* a) {
    WINDOW_BEGIN(SetExteriorBackgroundFrame)
    MGLImageObject* images[5];
    // The images sit in slots a[3] to a[7]. A slot that does not resolve to an image passes null
    // for that position instead of failing the native.
    for (int i = 0; i < 5; ++i) {
        images[i] = vcsResolveObject<MGLImageObject>(c, a[3 + i]);
    }
    vcsSetResultInt(
        c, pWindow->SetExteriorBackgroundFrame(uint32_t(a[1]), uint32_t(a[2]), images[0], images[1],
                                               images[2], images[3], images[4]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_CreateWindow(Context* c, uint64_t* a) {
    WINDOW_BEGIN(CreateWindow)
    const SSystem::SString strCaption = WindowText(c, a[1]);
    // The parent may be any engine window, not just a wrapper. One that does not resolve is passed
    // on as null rather than reported.
    auto* pParent = vcsResolveObject<MGLAbstractWindow>(c, a[5]);
    vcsSetResultInt(c, pWindow->CreateWindow(strCaption.GetText(), vcsSlotInt(a[2]),
                                             vcsSlotInt(a[3]), uint32_t(a[4]), pParent));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_CloseWindow(Context* c, uint64_t* a) {
    WINDOW_BEGIN(CloseWindow)
    vcsSetResultInt(c, pWindow->CloseWindow());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetWindowLayout(Context* c, uint64_t* a) {
    WINDOW_BEGIN(SetWindowLayout)
    vcsSetResultInt(c,
                    pWindow->SetWindowLayout(uint32_t(a[1]), vcsSlotInt(a[2]), vcsSlotInt(a[3])));
    return nullptr;
}

namespace {

// Shared body of the two conversion natives, which differ in direction and in their error texts.
// The vector is converted in place: copied in, changed by the engine and written back to the same
// VM address.
const char16_t* WindowConvertPoint(Context* c, const uint64_t* a, bool bToScreen,
                                   const char16_t* pwszThis, const char16_t* pwszPointer) {
    MGLAbstractWindow* pWindow = WindowThis(c, a);
    if (pWindow == nullptr) {
        return pwszThis;
    }
    MirelGL::MGLWindowVector v;
    if (vcsCopyFromVM(c, a[1], &v, 16) == VM_MAP_FAILED) {
        return pwszPointer;
    }
    // The result is the VM's own pointer, not a status. It is set before the null test, so a null
    // argument yields 0 and the engine is not called.
    vcsSetResultU64(c, a[1]);
    if (a[1] == 0) {
        return nullptr;
    }
    if (bToScreen) {
        pWindow->ScreenPositionFromClient(v);
    } else {
        pWindow->ClientPositionFromScreen(v);
    }
    vcsCopyToVM(c, a[1], &v, 16);
    return nullptr;
}

}  // namespace

const char16_t* vcs_nakedcall_MirelGL_Window_ScreenPositionFromClient(Context* c, uint64_t* a) {
    return WindowConvertPoint(c, a, true,
                              u"invalid this pointer at Window::ScreenPositionFromClient",
                              u"invalid pointer for vClient at Window::ScreenPositionFromClient");
}

const char16_t* vcs_nakedcall_MirelGL_Window_ClientPositionFromScreen(Context* c, uint64_t* a) {
    return WindowConvertPoint(c, a, false,
                              u"invalid this pointer at Window::ClientPositionFromScreen",
                              u"invalid pointer for vScreen at Window::ClientPositionFromScreen");
}

const char16_t* vcs_nakedcall_MirelGL_Window_PostUpdate(Context* c, uint64_t* a) {
    WINDOW_BEGIN(PostUpdate)
    // The VM's record is inclusive (left, top, right, bottom); the engine
    // takes position and size.
    int32_t rect[4];
    bool bGiven;
    // A rectangle that is null or does not map is not an error: the engine then receives nullptr
    // and neither rect nor r is read.
    WindowRecordIn(c, a[1], rect, 16, false, &bGiven);
    MirelGL::MGLWindowRect r;
    if (bGiven) {
        r.x = rect[0];
        r.y = rect[1];
        // Both edges count as inside, hence the + 1: left 10 and right 109 give a width of 100,
        // and right = left - 1 gives 0. The arithmetic runs in 64 bits because right - left + 1
        // can overflow int32, for example with left 0 and right 2147483647; the cast then keeps
        // the low 32 bits.
        r.w = int32_t(int64_t(rect[2]) - rect[0] + 1);
        r.h = int32_t(int64_t(rect[3]) - rect[1] + 1);
    }
    vcsSetResultInt(c, pWindow->PostUpdate(bGiven ? &r : nullptr));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_UpdateWindow(Context* c, uint64_t* a) {
    WINDOW_BEGIN(UpdateWindow)
    MirelGL::MGLWindowUpdateParameter param;
    bool bGiven;
    // The parameter record goes both ways: it is copied in here and, when it was given, written
    // back after the call so that VM code sees what the engine changed.
    WindowRecordIn(c, a[1], &param, sizeof(param), false, &bGiven);
    vcsSetResultInt(c, pWindow->UpdateWindow(bGiven ? &param : nullptr));
    if (bGiven) {
        vcsCopyToVM(c, a[1], &param, sizeof(param));
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ProcessUserInput(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ProcessUserInput)
    vcsSetResultInt(c, pWindow->ProcessUserInput(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_PostRenderingThread(Context* c, uint64_t* a) {
    WINDOW_WRAPPER_BEGIN(PostRenderingThread)
    vcsSetResultInt(c, pWrapper->PostProcedure(a[1], false));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_PostUIThread(Context* c, uint64_t* a) {
    WINDOW_WRAPPER_BEGIN(PostUIThread)
    vcsSetResultInt(c, pWrapper->PostProcedure(a[1], true));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_IsWindowActive(Context* c, uint64_t* a) {
    WINDOW_BEGIN(IsWindowActive)
    vcsSetResultBool(c, pWindow->IsWindowActive());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetWindowCaption(Context* c, uint64_t* a) {
    WINDOW_BEGIN(SetWindowCaption)
    const SSystem::SString strCaption = WindowText(c, a[1]);
    vcsSetResultInt(c, pWindow->SetWindowCaption(strCaption.GetText()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ShowCursor(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ShowCursor)
    vcsSetResultInt(c, pWindow->ShowCursor(vcsSlotBool(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_IsShowCursor(Context* c, uint64_t* a) {
    WINDOW_BEGIN(IsShowCursor)
    vcsSetResultBool(c, pWindow->IsShowCursor());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_SetCursor(Context* c, uint64_t* a) {
    WINDOW_BEGIN(SetCursor)
    const SSystem::SString strName = WindowText(c, a[1]);
    vcsSetResultInt(c, pWindow->SetCursor(strName.GetText()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_MoveCursorPosition(Context* c, uint64_t* a) {
    WINDOW_BEGIN(MoveCursorPosition)
    vcsSetResultInt(
        c, pWindow->MoveCursorPosition(vcsSlotInt(a[1]), vcsSlotInt(a[2]), vcsSlotInt(a[3])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetCursorPosition(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetCursorPosition)
    if (vcsCheckPointer(c, a[1], 8) == VM_MAP_FAILED) {
        return u"invalid pointer for ptCursor at Window::GetCursorPosition";
    }
    MirelGL::MGLWindowPoint pt;
    vcsSetResultInt(c, pWindow->GetCursorPosition(pt, vcsSlotInt(a[2])));
    vcsCopyToVM(c, a[1], &pt, 8);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetMonitorFrequency(Context* c, uint64_t* a) {
    // The engine's value is converted to int32 for the result.
    WINDOW_BEGIN(GetMonitorFrequency)
    vcsSetResultInt(c, int32_t(pWindow->GetMonitorFrequency()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_AttachMenu(Context* c, uint64_t* a) {
    WINDOW_BEGIN(AttachMenu)
    vcsSetResultInt(c, pWindow->AttachMenu(vcsResolveObject<MirelGL::MGLWindowMenu>(c, a[1])));
    return nullptr;
}

// Generates one native per callback interface. They differ only in the WindowObject constant that
// selects the interface; a[1] is passed on as the raw slot, and the 64-bit value returned by
// SetVMInterface becomes the result.
#define WINDOW_SET_INTERFACE(Name, Which)                                          \
    const char16_t* vcs_nakedcall_MirelGL_Window_##Name(Context* c, uint64_t* a) { \
        WINDOW_WRAPPER_BEGIN(Name)                                                 \
        vcsSetResultU64(c, pWrapper->SetVMInterface(WindowObject::Which, a[1]));   \
        return nullptr;                                                            \
    }
// The first argument forms the exported function name and the error text, the second selects the
// interface. A mismatched pair would still compile but set the wrong interface, so both have to be
// changed together.
WINDOW_SET_INTERFACE(SetPaintInterface, VMI_PAINT)
WINDOW_SET_INTERFACE(SetDirectPaintInterface, VMI_DIRECT_PAINT)
WINDOW_SET_INTERFACE(SetTimerInterface, VMI_TIMER)
WINDOW_SET_INTERFACE(SetMouseInterface, VMI_MOUSE)
WINDOW_SET_INTERFACE(SetDirectMouseInterface, VMI_DIRECT_MOUSE)
WINDOW_SET_INTERFACE(SetKeyInterface, VMI_KEY)
WINDOW_SET_INTERFACE(SetCharInputInterface, VMI_CHAR_INPUT)
WINDOW_SET_INTERFACE(SetCommandInterface, VMI_COMMAND)
#undef WINDOW_SET_INTERFACE

const char16_t* vcs_nakedcall_MirelGL_Window_CaptureMouse(Context* c, uint64_t* a) {
    WINDOW_BEGIN(CaptureMouse)
    vcsSetResultInt(c, pWindow->CaptureMouse());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ReleaseMouse(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ReleaseMouse)
    vcsSetResultInt(c, pWindow->ReleaseMouse());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_GetRenderContext(Context* c, uint64_t* a) {
    WINDOW_BEGIN(GetRenderContext)
    MirelGL::MGLRenderContext* pContext = pWindow->GetRenderContext(uint32_t(a[1]));
    if (pContext == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // The object wraps the context under the interface type the other natives resolve.
    // reinterpret_cast does not adjust the pointer, so ReleaseRenderContext can cast back the same
    // way and give the engine the address it returned here.
    auto* pObject =
        new RenderContextObject(u"MirelGL::Window::RenderContext",
                                reinterpret_cast<MirelGL::S3DRenderContextInterface*>(pContext));
    if (pObject == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    uint64_t nReference;
    {
        // The world lock is taken before the VM's lock and, by scope, released after it; code that
        // needs both has to keep this order to avoid a deadlock. The object is added to the VM
        // while both are held.
        WorldLock world;
        c->vm->Lock();
        nReference = c->vm->AddObject(pObject, 0);
        c->vm->Unlock();
    }
    // Recorded only once the VM has given out a reference. The wrapper's list is what later lets
    // ReleaseRenderContext tell these objects from others; a window that is no WindowObject has no
    // such list.
    if (nReference != 0) {
        if (auto* pWrapper = vslDynamicCast<WindowObject>(pWindow)) {
            pWrapper->AddHandedOutContext(pObject);
        }
    }
    vcsSetResultU64(c, nReference);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Window_ReleaseRenderContext(Context* c, uint64_t* a) {
    WINDOW_BEGIN(ReleaseRenderContext)
    auto* pContext = vcsResolveObject<MirelGL::S3DRenderContextInterface>(c, a[1]);
    pWindow->ReleaseRenderContext(reinterpret_cast<MirelGL::MGLRenderContext*>(pContext));
    // Only an object that GetRenderContext handed out is released: the
    // window's own object and any other VM object stay.
    auto* pObject = vcsResolveObject<RenderContextObject>(c, a[1]);
    bool bHandedOut = false;
    if (pObject != nullptr) {
        if (auto* pWrapper = vslDynamicCast<WindowObject>(pWindow)) {
            bHandedOut = pWrapper->IsHandedOutContext(pObject);
        } else {
            // A window that is no wrapper keeps no list: a borrowing holder
            // in the default heap is one of its handed-out objects.
            bHandedOut = vslDynamicCast<RenderContextOwnerObject>(pObject) == nullptr &&
                         (vcsSlotHandle(a[1]) >> 24) != 8;
        }
    }
    if (bHandedOut) {
        // The reference is rebuilt from the handle alone, with the low half zero: handle
        // 0x01000002 becomes 0x0100000200000000. Whatever else the slot carried does not reach
        // ReleaseObject.
        c->vm->ReleaseObject(uint64_t(vcsSlotHandle(a[1])) << 32, c);
    }
    return nullptr;
}

#undef WINDOW_BEGIN
#undef WINDOW_WRAPPER_BEGIN
