/*
 * Wraps an engine window so that VM code can own it, receive its events and have it saved and
 * recreated. Engine callbacks come in through the small caller members or the wrapper itself, take
 * SSystem::g_mutexGlobal, and go through CallEvent to a numbered virtual method of a VM object
 * held in m_nInterfaces. In the other direction, operations such as CreateDisplay and
 * SetWindowLayout pass the request to the engine and record its arguments. SaveState writes those
 * records, LoadState reads them back, and RelinkAfterLoad must follow to build the window again
 * from them. Tables tied to kept objects, such as the frame images and handed-out contexts, are
 * guarded by SSystem::g_csmutexGlobal instead.
 */
#include "common/vm_bindings/graphics/vcs_window_object.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/image/mgl_image_object.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::WindowObject, "VCSMirel2::WindowObject", VCSMirel2::Object,
                      MirelGL::MGLWindow)

using MirelGL::MGLAbstractWindow;
using MirelGL::MGLImageObject;

namespace VCSMirel2 {

namespace {

// The render context behind a frame's context handle.
MirelGL::S3DRenderContextInterface* WindowContextOf(MirelGL::MGLRenderContext* p) {
    return reinterpret_cast<MirelGL::S3DRenderContextInterface*>(p);
}

// Sign-extends a coordinate to a full VM slot: -1 becomes 0xFFFFFFFFFFFFFFFF, where a plain
// unsigned widening would give 4294967295.
uint64_t WindowSigned(int32_t n) {
    return uint64_t(int64_t(n));
}

// Stores the count of 16-bit units and then the units without a terminator, so "ab" takes 4 + 4
// bytes and an empty text only the 4 bytes of its count.
bool WindowWriteString(SSystem::SFileInterface* pFile, const SSystem::SString& str) {
    const uint32_t n = str.GetLength();
    if (!vcsWriteU32(pFile, n)) {
        return false;
    }
    return n == 0 || pFile->Write(str.GetText(), n * 2) == n * 2;
}

// A saved text: its count must fit the bytes that remain.
bool WindowReadString(SSystem::SFileInterface* pFile, SSystem::SString& str) {
    uint32_t n;
    // The limit keeps n * 2 within 32 bits for the read below (0x3FFFFFFF units are 0x7FFFFFFE
    // bytes), and the test against the remaining bytes comes before the allocation, so a damaged
    // count cannot ask for a huge buffer.
    if (!vcsReadU32(pFile, n) || n > 0x3FFFFFFF || uint64_t(n) * 2 > vcsRemainingBytes(pFile)) {
        return false;
    }
    // The extra unit stays zero and terminates the text, which the file stores without a
    // terminator.
    std::vector<char16_t> units(size_t(n) + 1, 0);
    if (n != 0 && pFile->Read(units.data(), n * 2) != n * 2) {
        return false;
    }
    str = units.data();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// callers

void WindowObject::MGLPaintCaller::Paint(MGLAbstractWindow*, MirelGL::MGLRenderContext* pContext) {
    // A cheap exit without the lock for windows that have no paint object. The same test is
    // repeated under the mutex because SetVMInterface may change the object while this thread
    // waits.
    if (m_pWindow == nullptr || m_nObject == 0) {
        return;
    }
    SSystem::g_mutexGlobal->Wait(-1);
    if (m_pWindow != nullptr && m_nObject != 0) {
        // The window's own render-context object shows this frame's context.
        if (auto* pObject =
                vslDynamicCast<RenderContextObject>(m_pWindow->m_ownContext.GetKept())) {
            pObject->SetContext(WindowContextOf(pContext));
        }
        // Both arguments are VM pointers. The context one has the object's handle in its upper 32
        // bits and offset 0.
        const uint64_t args[2] = {m_pWindow->WindowReference(), m_nRenderContext};
        m_pWindow->CallEvent(m_nObject, 0, args, 2);
    }
    SSystem::g_mutexGlobal->Release();
}

// Uses method 1 of the same VM object whose method 0 is Paint, with the window as the only
// argument.
void WindowObject::MGLPaintCaller::PreparePaint(MGLAbstractWindow*) {
    if (m_pWindow == nullptr || m_nObject == 0) {
        return;
    }
    SSystem::g_mutexGlobal->Wait(-1);
    if (m_pWindow != nullptr && m_nObject != 0) {
        const uint64_t args[1] = {m_pWindow->WindowReference()};
        m_pWindow->CallEvent(m_nObject, 1, args, 1);
    }
    SSystem::g_mutexGlobal->Release();
}

// Declares nResult in the calling function, so it can be used once per function body and the
// result read after it. nResult stays 0 when no VM object is set, which the handlers return as
// "not handled". The argument count comes from the array: a mouse move passes the window, x, y and
// flags, which is 4, and CallEvent adds the object as a fifth slot.
#define WINDOW_MOUSE_CALL(nIndex, ...)                                                      \
    SSystem::g_mutexGlobal->Wait(-1);                                                       \
    uint64_t nResult = 0;                                                                   \
    if (m_pWindow != nullptr && m_nObject != 0) {                                           \
        const uint64_t args[] = {m_pWindow->WindowReference(), __VA_ARGS__};                \
        nResult = m_pWindow->CallEvent(m_nObject, nIndex, args, uint32_t(std::size(args))); \
    }                                                                                       \
    SSystem::g_mutexGlobal->Release();

// The mouse methods of the VM object are numbered 0 move, 1 leave, 2 wheel, 3 button down, 4
// button up and 5 double click. VM classes depend on this order, so a number must not be reused or
// shifted.
bool WindowObject::MGLMouseCaller::OnMouseMove(MGLAbstractWindow*, int32_t x, int32_t y,
                                               uint64_t flags) {
    WINDOW_MOUSE_CALL(0, WindowSigned(x), WindowSigned(y), flags)
    return nResult != 0;
}

void WindowObject::MGLMouseCaller::OnMouseLeave(MGLAbstractWindow*, uint64_t flags) {
    WINDOW_MOUSE_CALL(1, flags)
    (void)nResult;
}

// The longest mouse call: five arguments with the window, six slots with the object, still within
// the eight that CallEvent provides.
bool WindowObject::MGLMouseCaller::OnMouseWheel(MGLAbstractWindow*, int32_t delta, int32_t x,
                                                int32_t y, uint64_t flags) {
    WINDOW_MOUSE_CALL(2, WindowSigned(delta), WindowSigned(x), WindowSigned(y), flags)
    return nResult != 0;
}

bool WindowObject::MGLMouseCaller::OnButtonDown(MGLAbstractWindow*, int32_t x, int32_t y,
                                                uint64_t flags) {
    WINDOW_MOUSE_CALL(3, WindowSigned(x), WindowSigned(y), flags)
    return nResult != 0;
}

bool WindowObject::MGLMouseCaller::OnButtonUp(MGLAbstractWindow*, int32_t x, int32_t y,
                                              uint64_t flags) {
    WINDOW_MOUSE_CALL(4, WindowSigned(x), WindowSigned(y), flags)
    return nResult != 0;
}

bool WindowObject::MGLMouseCaller::OnButtonDblClk(MGLAbstractWindow*, int32_t x, int32_t y,
                                                  uint64_t flags) {
    WINDOW_MOUSE_CALL(5, WindowSigned(x), WindowSigned(y), flags)
    return nResult != 0;
}

#undef WINDOW_MOUSE_CALL

// The method numbers do not follow the order of the calls: OnBegin is method 1, Run is method 0
// and OnEnd is method 2.
void WindowObject::MGLProcedureCaller::OnBegin() {
    SSystem::g_mutexGlobal->Wait(-1);
    m_pWindow->CallEvent(m_nObject, 1, nullptr, 0);
    SSystem::g_mutexGlobal->Release();
}

uint32_t WindowObject::MGLProcedureCaller::Run() {
    SSystem::g_mutexGlobal->Wait(-1);
    m_pWindow->CallEvent(m_nObject, 0, nullptr, 0);
    SSystem::g_mutexGlobal->Release();
    return 0;
}

// Ends the life of a posted caller. Once PostProcedure has succeeded, this is where the caller is
// freed, so nothing may use the pointer after OnEnd.
void WindowObject::MGLProcedureCaller::OnEnd() {
    SSystem::g_mutexGlobal->Wait(-1);
    m_pWindow->CallEvent(m_nObject, 2, nullptr, 0);
    SSystem::g_mutexGlobal->Release();
    // Comes after the mutex is released and must stay the last statement, since m_pWindow and
    // m_nObject are gone after it.
    delete this;
}

// ---------------------------------------------------------------------------
// the wrapper

WindowObject::WindowObject(VirtualMachine* pVM) : m_pVM(pVM) {
    // Made before the early returns below, so the five keepers exist even without a VM and
    // SetExteriorBackgroundFrame can use them without a null test.
    for (uint32_t i = 0; i < 5; ++i) {
        m_pFrameKeeps[i] = new KeptObject(&OnFrameImageReleased, this);
    }
    if (pVM == nullptr) {
        return;
    }
    auto* pObject = new RenderContextObject(u"MirelGL::Window::RenderContext");
    if (pObject == nullptr) {
        return;
    }
    // Locks are nested in this order: the world lock first, then the VM's own lock.
    WorldLock world;
    pVM->Lock();
    const uint64_t nReference = pVM->AddObject(pObject, VM_HEAP_KIND_SHARED);
    pVM->Unlock();
    if (nReference != 0) {
        // AddObject returns a VM pointer whose upper half is the handle: 0x0000000500000000 gives
        // handle 5. Shifting it left by 32 again, as RefreshCallers does, restores the pointer. On
        // failure the handle stays 0 and nothing is kept.
        m_hRenderContext = uint32_t(nReference >> 32);
        m_ownContext.Keep(pObject);
    }
}

WindowObject::~WindowObject() {
    // The engine's close functions are called directly, because the recorded settings are no
    // longer needed. nMode tells which kind of window is open, and MODE_NONE means there is
    // nothing to close.
    if (m_settings.nMode == MODE_DISPLAY) {
        MGLGenericWindow::CloseDisplay();
    } else if (m_settings.nMode == MODE_WINDOW) {
        MGLGenericWindow::CloseWindow();
    }
    ClearHandedOutContexts();
    // The engine window must not reach this wrapper's parts once they are
    // gone.
    SetPaintInterface(nullptr);
    SetDirectPaintInterface(nullptr);
    SetMouseInterface(nullptr);
    SetDirectMouseInterface(nullptr);
    SetTimerInterface(nullptr);
    SetKeyInterface(nullptr);
    SetCharInputInterface(nullptr);
    SetCommandInterface(nullptr);
    // OnFrameImageReleased looks through m_pFrameKeeps with this lock held, so the keepers are
    // deleted under the same lock.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (KeptObject*& p : m_pFrameKeeps) {
        delete p;
        p = nullptr;
    }
}

StandardVM* WindowObject::GetStandardVM() const {
    return dynamic_cast<StandardVM*>(m_pVM);
}

// Runs with the keepers' lock held when a frame image is about to go. The keeper's position gives
// the image's slot, and the saved handle sits two places further on because entries 0 and 1 hold
// the flags and the colour: the right image, slot 2, has its handle in entry 4.
void WindowObject::OnFrameImageReleased(KeptObject* pKeeper, Object*, void* pUser) {
    auto* pWindow = static_cast<WindowObject*>(pUser);
    for (uint32_t i = 0; i < 5; ++i) {
        if (pWindow->m_pFrameKeeps[i] == pKeeper) {
            pWindow->m_pFrameImages[i] = nullptr;
            pWindow->m_nExteriorFrame[2 + i] = 0;
        }
    }
    // The frame is set again without the image before the image goes. That
    // takes the window's lock, which the UI thread holds while it paints
    // and may then wait for SSystem::g_csmutexGlobal (image memory): the
    // keepers' lock is left for the call and taken again after it.
    MGLImageObject* images[5];
    // The images, flags and colour are copied while the lock is still held, since another thread
    // may change the members once the gap below opens.
    std::memcpy(images, pWindow->m_pFrameImages, sizeof(images));
    const uint32_t nFlags = pWindow->m_nExteriorFrame[0];
    const uint32_t rgbColor = pWindow->m_nExteriorFrame[1];
    KeepersLockGap gap;
    pWindow->MGLGenericWindow::SetExteriorBackgroundFrame(nFlags, rgbColor, images[0], images[1],
                                                          images[2], images[3], images[4]);
}

// Remembers a render-context object given to VM code, so that ClearHandedOutContexts can cut it
// off from the engine context when the window closes.
void WindowObject::AddHandedOutContext(RenderContextObject* pObject) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // Keepers whose object was released are reused.
    for (KeptObject* p : m_handedOut) {
        // A keeper without a target has lost its object. Taking it over keeps the list from
        // growing with every context handed out.
        if (p->GetTarget() == nullptr) {
            p->Keep(pObject);
            return;
        }
    }
    auto* pKeeper = new KeptObject();
    pKeeper->Keep(pObject);
    m_handedOut.push_back(pKeeper);
}

bool WindowObject::IsHandedOutContext(Object* pObject) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // The null test comes first because a keeper whose object is gone could otherwise match a null
    // argument.
    return pObject != nullptr &&
           std::any_of(m_handedOut.begin(), m_handedOut.end(),
                       [pObject](KeptObject* p) { return p->GetKept() == pObject; });
}

// VM code may still hold these objects after the window closes, so their engine context is set to
// null before the keepers are dropped. The window's own context object is only emptied and stays
// kept, ready for a later window of the same wrapper.
void WindowObject::ClearHandedOutContexts() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (KeptObject* p : m_handedOut) {
        if (auto* pObject = vslDynamicCast<RenderContextObject>(p->GetKept())) {
            pObject->SetContext(nullptr);
        }
        delete p;
    }
    m_handedOut.clear();
    if (auto* pOwn = vslDynamicCast<RenderContextObject>(m_ownContext.GetKept())) {
        pOwn->SetContext(nullptr);
    }
}

// Connects the engine's events after a window has been created. Paint and mouse events go to the
// separate caller members, while timer, key, character and command events arrive at the wrapper's
// own On... methods.
void WindowObject::InstallCallers() {
    SetPaintInterface(&m_paint);
    SetDirectPaintInterface(&m_directPaint);
    SetMouseInterface(&m_mouse);
    SetDirectMouseInterface(&m_directMouse);
    SetTimerInterface(this);
    SetKeyInterface(this);
    SetCharInputInterface(this);
    SetCommandInterface(this);
}

// Rebuilds the four callers from m_nInterfaces. LoadState fills that table directly, without
// SetVMInterface, so the callers would otherwise keep the objects from before the load.
void WindowObject::RefreshCallers() {
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t nContext = uint64_t(m_hRenderContext) << 32;
    m_paint = MGLPaintCaller();
    m_paint.m_pWindow = this;
    m_paint.m_nObject = m_nInterfaces[VMI_PAINT];
    m_paint.m_nRenderContext = nContext;
    m_directPaint.m_pWindow = this;
    m_directPaint.m_nObject = m_nInterfaces[VMI_DIRECT_PAINT];
    m_directPaint.m_nRenderContext = nContext;
    m_mouse.m_pWindow = this;
    m_mouse.m_nObject = m_nInterfaces[VMI_MOUSE];
    m_directMouse.m_pWindow = this;
    m_directMouse.m_nObject = m_nInterfaces[VMI_DIRECT_MOUSE];
    SSystem::g_mutexGlobal->Release();
}

// Exchanges one VM event object and returns the one before it. An index outside the table changes
// nothing and returns 0, the same value as for an empty entry.
uint64_t WindowObject::SetVMInterface(uint32_t nWhich, uint64_t nObject) {
    if (nWhich >= VMI_COUNT) {
        return 0;
    }
    // The table entry and the matching caller change under one hold of the mutex, so an event sees
    // either the old object in both or the new one in both.
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t nPrevious = m_nInterfaces[nWhich];
    m_nInterfaces[nWhich] = nObject;
    const uint64_t nContext = uint64_t(m_hRenderContext) << 32;
    switch (nWhich) {
        case VMI_PAINT:
            m_paint.m_pWindow = this;
            m_paint.m_nObject = nObject;
            m_paint.m_nRenderContext = nContext;
            break;
        case VMI_DIRECT_PAINT:
            m_directPaint.m_pWindow = this;
            m_directPaint.m_nObject = nObject;
            m_directPaint.m_nRenderContext = nContext;
            break;
        case VMI_MOUSE:
            m_mouse.m_pWindow = this;
            m_mouse.m_nObject = nObject;
            break;
        case VMI_DIRECT_MOUSE:
            m_directMouse.m_pWindow = this;
            m_directMouse.m_nObject = nObject;
            break;
        // Timer, key, character and command handlers read m_nInterfaces when their event comes, so
        // they have no second copy to update.
        default:
            break;
    }
    SSystem::g_mutexGlobal->Release();
    return nPrevious;
}

// The common way into the VM for all events, entered with SSystem::g_mutexGlobal held. A missing
// object, a VM that is not a StandardVM and a failed call all give 0, which a caller can tell from
// a real result of 0 only through pbCalled.
uint64_t WindowObject::CallEvent(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                                 uint32_t nCount, bool* pbCalled) {
    if (pbCalled != nullptr) {
        *pbCalled = false;
    }
    StandardVM* pVM = GetStandardVM();
    if (nObject == 0 || pVM == nullptr) {
        return 0;
    }
    // The VM object is the call's first slot (its `this`).
    uint64_t slots[8] = {nObject};
    // The object takes slot 0, which leaves seven of the eight slots. Arguments past the seventh
    // are dropped so the copy stays inside the array.
    nCount = nCount > 7 ? 7 : nCount;
    if (nCount != 0) {
        std::memcpy(slots + 1, pArgs, nCount * sizeof(uint64_t));
    }
    const char16_t* pwszError = nullptr;
    const uint64_t n = pVM->CallVirtual(nObject, nIndex, slots, nCount + 1, &pwszError);
    if (pbCalled != nullptr) {
        *pbCalled = pwszError == nullptr;
    }
    // A value returned along with an error is not used.
    return pwszError == nullptr ? n : 0;
}

bool WindowObject::CallWithInterface(uint32_t nWhich, uint32_t nIndex, const uint64_t* pArgs,
                                     uint32_t nCount) {
    // The object is looked up with the mutex already held, so DetachFromVM or SetVMInterface
    // cannot replace it between the lookup and the call.
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t n = CallEvent(m_nInterfaces[nWhich], nIndex, pArgs, nCount);
    SSystem::g_mutexGlobal->Release();
    return n != 0;
}

// Queues a VM object to run on the UI or the rendering thread and returns the engine's code, 0 on
// success. On success the caller object belongs to the queue and frees itself in OnEnd.
int WindowObject::PostProcedure(uint64_t nObject, bool bUIThread) {
    auto* pCaller = new MGLProcedureCaller(this, nObject);
    if (pCaller == nullptr) {
        return 1;
    }
    const int n = bUIThread ? MGLGenericWindow::PostUIThread(pCaller)
                            : MGLGenericWindow::PostRenderingThread(pCaller);
    // The post failed, so OnEnd will not come and the caller must be freed here.
    if (n != 0) {
        delete pCaller;
    }
    return n;
}

// ---------------------------------------------------------------------------
// events

void WindowObject::OnTimer(MGLAbstractWindow*, uint64_t nCount) {
    const uint64_t args[2] = {WindowReference(), nCount};
    CallWithInterface(VMI_TIMER, 0, args, 2);
}

// Keyboard and focus events share one VM object: method 0 is key down, 1 key up, 2 focus gained
// and 3 focus lost.
bool WindowObject::OnKeyDown(MGLAbstractWindow*, uint64_t nKey, uint64_t flags) {
    const uint64_t args[3] = {WindowReference(), nKey, flags};
    return CallWithInterface(VMI_KEY, 0, args, 3);
}

bool WindowObject::OnKeyUp(MGLAbstractWindow*, uint64_t nKey, uint64_t flags) {
    const uint64_t args[3] = {WindowReference(), nKey, flags};
    return CallWithInterface(VMI_KEY, 1, args, 3);
}

void WindowObject::OnSetFocus(MGLAbstractWindow*) {
    const uint64_t args[1] = {WindowReference()};
    CallWithInterface(VMI_KEY, 2, args, 1);
}

void WindowObject::OnKillFocus(MGLAbstractWindow*) {
    const uint64_t args[1] = {WindowReference()};
    CallWithInterface(VMI_KEY, 3, args, 1);
}

// Methods of the character-input object are 0 for a character, 1 for the start of a composition, 2
// for its end and 3 for its text.
bool WindowObject::OnChar(MGLAbstractWindow*, char16_t wch) {
    const uint64_t args[2] = {WindowReference(), uint64_t(uint16_t(wch))};
    return CallWithInterface(VMI_CHAR_INPUT, 0, args, 2);
}

void WindowObject::OnImeEndComposition(MGLAbstractWindow*) {
    const uint64_t args[1] = {WindowReference()};
    CallWithInterface(VMI_CHAR_INPUT, 2, args, 1);
}

// The input-method request as VM code sees it: the engine's fields in the
// first 40 bytes (flags, caret x and y, area x, y, width and height, font
// height), the VM pointer of the font face at byte 40, the rest zero.
bool WindowObject::OnImeStartComposition(MGLAbstractWindow*,
                                         MirelGL::MGLImeCompositionRequest* pRequest) {
    if (pRequest == nullptr) {
        return false;
    }
    StandardVM* pVM = GetStandardVM();
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t nObject = m_nInterfaces[VMI_CHAR_INPUT];
    if (pVM == nullptr || nObject == 0) {
        SSystem::g_mutexGlobal->Release();
        return false;
    }
    // The fields copied below end at byte 32 (28 + 4). The rest goes in as zero, including the
    // face pointer at byte 40, so VM code receives no face and can only supply one.
    uint8_t block[IME_BLOCK_SIZE] = {};
    std::memcpy(block, &pRequest->flags, 4);
    std::memcpy(block + 4, &pRequest->ptCaret, 8);
    std::memcpy(block + 12, &pRequest->rectArea, 16);
    std::memcpy(block + 28, &pRequest->nFontHeight, 4);
    // The block lies on the host thread's stack, so that thread stays locked from the push until
    // the results are read and the stack is released.
    VMThread* pHost = pVM->LockHostThread();
    auto* pShell =
        pHost != nullptr ? dynamic_cast<VCSMirel2Processor::ContextShell*>(pHost) : nullptr;
    bool bResult = false;
    uint32_t nSlots = 0;
    const char16_t* pwszPush =
        pShell != nullptr ? pShell->PushData(nSlots, block, sizeof(block)) : u"no callback context";
    // A failed push leaves nothing to release. The error is reported, the request stays as it was,
    // and the method returns false.
    if (pwszPush != nullptr) {
        pVM->ReportUnhandledException(pHost != nullptr ? pHost->GetThreadContext() : nullptr,
                                      pwszPush);
    } else {
        // After the push the stack pointer is the VM address of the block. It is saved here
        // because the same address is needed again after the call.
        const uint64_t nBlock = pShell->regs[VCSMirel2Processor::REG_SP];
        const uint64_t args[2] = {WindowReference(), nBlock};
        bResult = CallEvent(nObject, 1, args, 2) != 0;
        // The block comes back: its fields, and the face text copied into
        // the wrapper's own buffer, bounded by its memory and by the field.
        const auto* pBack = static_cast<const uint8_t*>(
            pVM->GetHostPointer(vcsPointerOffset(nBlock), vcsPointerHandle(nBlock), sizeof(block)));
        // The fields are copied back whatever the method returned. If the block cannot be reached
        // any more, the engine's request keeps its values.
        if (pBack != nullptr) {
            std::memcpy(&pRequest->flags, pBack, 4);
            std::memcpy(&pRequest->ptCaret, pBack + 4, 8);
            std::memcpy(&pRequest->rectArea, pBack + 12, 16);
            std::memcpy(&pRequest->nFontHeight, pBack + 28, 4);
            uint64_t nFace;
            std::memcpy(&nFace, pBack + 40, 8);
            pRequest->pwszFontFace = nullptr;
            std::memset(m_wszImeFace, 0, sizeof(m_wszImeFace));
            if (nFace != 0) {
                uint32_t nUnits = 0;
                // Looks up two bytes at a time, so a text that ends close to the limit of its
                // memory can be read without asking for more than exists. Reading stops at a zero
                // unit, at unreachable memory or after IME_FACE_UNITS units.
                for (; nUnits < IME_FACE_UNITS; ++nUnits) {
                    const void* pUnit = pVM->GetHostPointer(vcsPointerOffset(nFace) + nUnits * 2,
                                                            vcsPointerHandle(nFace), 2);
                    if (pUnit == nullptr) {
                        break;
                    }
                    char16_t wch;
                    std::memcpy(&wch, pUnit, 2);
                    if (wch == 0) {
                        break;
                    }
                    m_wszImeFace[nUnits] = wch;
                }
                // Separates an empty face text from a pointer that leads nowhere: the first gives
                // the engine an empty string, the second leaves pwszFontFace null.
                if (nUnits != 0 || pVM->GetHostPointer(vcsPointerOffset(nFace),
                                                       vcsPointerHandle(nFace), 2) != nullptr) {
                    // The engine gets a pointer into the wrapper, so the text holds only until the
                    // next composition request overwrites it.
                    pRequest->pwszFontFace = m_wszImeFace;
                }
            }
        }
        // Must come after the copy back, since it gives up the stack space that holds the block.
        pShell->ReleaseStack(int32_t(nSlots));
    }
    pVM->UnlockHostThread(pHost);
    SSystem::g_mutexGlobal->Release();
    return bResult;
}

// The composition as VM code sees it (24 bytes): the result flag and 0, the
// VM pointer of the text, the length and 0.
bool WindowObject::OnImeComposition(MGLAbstractWindow*, const MirelGL::MGLImeComposition* pComp) {
    if (pComp == nullptr) {
        return false;
    }
    StandardVM* pVM = GetStandardVM();
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t nObject = m_nInterfaces[VMI_CHAR_INPUT];
    if (pVM == nullptr || nObject == 0) {
        SSystem::g_mutexGlobal->Release();
        return false;
    }
    VMThread* pHost = pVM->LockHostThread();
    auto* pShell =
        pHost != nullptr ? dynamic_cast<VCSMirel2Processor::ContextShell*>(pHost) : nullptr;
    bool bResult = false;
    uint32_t nTextSlots = 0;
    uint32_t nRecordSlots = 0;
    const char16_t* pwszPush = u"no callback context";
    if (pShell != nullptr) {
        // The length parameter is signed, so it is capped at 0x7FFFFFFF; a length of 0x80000000 or
        // more would otherwise turn negative. A null text is pushed with length 0.
        pwszPush = pShell->PushString(nTextSlots, pComp->pwszText,
                                      pComp->pwszText != nullptr
                                          ? int32_t(std::min<uint32_t>(pComp->nLength, 0x7FFFFFF))
                                          : 0);
    }
    if (pwszPush == nullptr) {
        uint8_t record[24] = {};
        std::memcpy(record, &pComp->fResult, 4);
        // Read before the record is pushed, because that push moves the stack pointer away from
        // the text.
        const uint64_t nText = pShell->regs[VCSMirel2Processor::REG_SP];
        std::memcpy(record + 8, &nText, 8);
        std::memcpy(record + 16, &pComp->nLength, 4);
        pwszPush = pShell->PushData(nRecordSlots, record, sizeof(record));
        if (pwszPush == nullptr) {
            const uint64_t args[2] = {WindowReference(), pShell->regs[VCSMirel2Processor::REG_SP]};
            bResult = CallEvent(nObject, 3, args, 2) != 0;
            // Released in the reverse order of the pushes: the record first, then the text below
            // it. The text is also released when only the record's push failed.
            pShell->ReleaseStack(int32_t(nRecordSlots));
        }
        pShell->ReleaseStack(int32_t(nTextSlots));
    }
    // Reached by all three failures: no callback context, a failed text push and a failed record
    // push.
    if (pwszPush != nullptr) {
        pVM->ReportUnhandledException(pHost != nullptr ? pHost->GetThreadContext() : nullptr,
                                      pwszPush);
    }
    pVM->UnlockHostThread(pHost);
    SSystem::g_mutexGlobal->Release();
    return bResult;
}

bool WindowObject::OnCommand(MGLAbstractWindow*, const char16_t* pwszCommand, uint64_t nParam1,
                             uint64_t nParam2) {
    StandardVM* pVM = GetStandardVM();
    SSystem::g_mutexGlobal->Wait(-1);
    const uint64_t nObject = m_nInterfaces[VMI_COMMAND];
    if (pVM == nullptr || nObject == 0) {
        SSystem::g_mutexGlobal->Release();
        return false;
    }
    // Turns a null command into an empty one, so VM code gets a string pointer in either case.
    const SSystem::SString strName(pwszCommand != nullptr ? pwszCommand : u"");
    VMThread* pHost = pVM->LockHostThread();
    auto* pShell =
        pHost != nullptr ? dynamic_cast<VCSMirel2Processor::ContextShell*>(pHost) : nullptr;
    bool bResult = false;
    uint32_t nSlots = 0;
    const char16_t* pwszPush = pShell != nullptr ? pShell->PushString(nSlots, strName.GetText(), -1)
                                                 : u"no callback context";
    if (pwszPush == nullptr) {
        // The two command parameters pass through as raw 64-bit slots without conversion.
        const uint64_t args[4] = {WindowReference(), pShell->regs[VCSMirel2Processor::REG_SP],
                                  nParam1, nParam2};
        bResult = CallEvent(nObject, 0, args, 4) != 0;
        pShell->ReleaseStack(int32_t(nSlots));
    } else {
        pVM->ReportUnhandledException(pHost != nullptr ? pHost->GetThreadContext() : nullptr,
                                      pwszPush);
    }
    pVM->UnlockHostThread(pHost);
    SSystem::g_mutexGlobal->Release();
    return bResult;
}

// ---------------------------------------------------------------------------
// recorded operations

int WindowObject::CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                                int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency) {
    // The engine goes first and the records follow only on success, so a failed creation leaves
    // the earlier settings for SaveState untouched.
    const int n = MGLGenericWindow::CreateDisplay(pwszCaption, nLevel, nWidth, nHeight,
                                                  nBitsPerPixel, nFrequency);
    if (n != 0) {
        return n;
    }
    m_strCaption = pwszCaption != nullptr ? pwszCaption : u"";
    m_settings.nMode = MODE_DISPLAY;
    m_settings.nLevel = nLevel;
    m_settings.nWidth = nWidth;
    m_settings.nHeight = nHeight;
    m_settings.nThird = nBitsPerPixel;
    m_settings.nFourth = nFrequency;
    // Read back from the engine, so the record holds what is in force for the new window rather
    // than what was last asked for.
    m_settings.nOptionalFlags = GetOptionalFlags();
    // These options may have been set before there was a window. They were only recorded then, and
    // are now applied to the new display.
    MGLGenericWindow::EnableChangePhysicalMode(m_settings.fPhysicalMode != 0);
    MGLGenericWindow::EnableZBuffer(m_settings.fZBuffer != 0);
    if (!m_strStereo.IsEmpty()) {
        MGLGenericWindow::SetStereoDisplayMode(
            m_strStereo.GetText(), uint64_t(m_nStereo[0]) | uint64_t(m_nStereo[1]) << 32);
    }
    InstallCallers();
    return 0;
}

// The records are reset whatever the engine returns. MODE_NONE keeps the destructor and
// DetachFromVM from closing the window a second time, and the cleared frame keeps its image
// handles out of a later save.
int WindowObject::CloseDisplay() {
    const int n = MGLGenericWindow::CloseDisplay();
    m_settings.nMode = MODE_NONE;
    std::memset(m_nExteriorFrame, 0, sizeof(m_nExteriorFrame));
    ClearHandedOutContexts();
    return n;
}

void WindowObject::SetOptionalFlags(uint64_t nFlags) {
    m_settings.nOptionalFlags = nFlags;
    MGLGenericWindow::SetOptionalFlags(nFlags);
}

// Without a window there is no level to change, so this returns 1 and records nothing. A level the
// engine refuses is not recorded either.
int WindowObject::ChangeCooperationLevel(int32_t nLevel) {
    if (!m_fExists) {
        return 1;
    }
    const int n = MGLGenericWindow::ChangeCooperationLevel(nLevel);
    if (n == 0) {
        m_settings.nLevel = nLevel;
    }
    return n;
}

int WindowObject::ChangeDisplaySize(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                                    int32_t nFrequency) {
    if (!m_fExists) {
        return 1;
    }
    const int n = MGLGenericWindow::ChangeDisplaySize(nWidth, nHeight, nBitsPerPixel, nFrequency);
    if (n == 0) {
        m_settings.nWidth = nWidth;
        m_settings.nHeight = nHeight;
        m_settings.nThird = nBitsPerPixel;
        m_settings.nFourth = nFrequency;
    }
    return n;
}

int WindowObject::EnableChangePhysicalMode(bool fEnable) {
    // Compared before the setting is overwritten, since only a real change has to restart the
    // display level below.
    const bool bChanged = (m_settings.fPhysicalMode != 0) != fEnable;
    m_settings.fPhysicalMode = fEnable ? 1 : 0;
    const int n = MGLGenericWindow::EnableChangePhysicalMode(fEnable);
    if (bChanged && m_fExists && m_settings.nMode == MODE_DISPLAY && m_settings.nLevel > 2) {
        // An open display above level 2 goes down to level 0 and back, for example 3, 0, 3, to
        // enter its level again under the new setting. The engine's own function is used so that
        // the recorded level stays 3.
        const int32_t nLevel = m_settings.nLevel;
        MGLGenericWindow::ChangeCooperationLevel(0);
        MGLGenericWindow::ChangeCooperationLevel(nLevel);
    }
    return n;
}

int WindowObject::EnableZBuffer(bool fEnable) {
    m_settings.fZBuffer = fEnable ? 1 : 0;
    return MGLGenericWindow::EnableZBuffer(fEnable);
}

// A null method is recorded as an empty text, which CreateDisplay and RelinkAfterLoad take as no
// stereo mode to apply. The parameter is split low half first: 0x0000000100000002 is kept as 2 and
// 1.
int WindowObject::SetStereoDisplayMode(const char16_t* pwszMethod, uint64_t nParam) {
    m_strStereo = pwszMethod != nullptr ? pwszMethod : u"";
    m_nStereo[0] = uint32_t(nParam);
    m_nStereo[1] = uint32_t(nParam >> 32);
    return MGLGenericWindow::SetStereoDisplayMode(pwszMethod, nParam);
}

int WindowObject::SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor,
                                             MGLImageObject* pTile, MGLImageObject* pLeft,
                                             MGLImageObject* pRight, MGLImageObject* pUpper,
                                             MGLImageObject* pUnder) {
    MGLImageObject* images[5] = {pTile, pLeft, pRight, pUpper, pUnder};
    {
        // The handles, pointers and keepers change together under the lock that
        // OnFrameImageReleased relies on, so a release cannot find them half updated.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_nExteriorFrame[0] = nFlags;
        m_nExteriorFrame[1] = rgbColor;
        for (uint32_t i = 0; i < 5; ++i) {
            auto* pObject = vslDynamicCast<Object>(images[i]);
            // The handle is what a save can carry. An image that is not a VM object is still shown
            // but gets handle 0, so it does not come back after a load.
            m_nExteriorFrame[2 + i] = pObject != nullptr ? pObject->GetHandle() : 0;
            m_pFrameImages[i] = images[i];
            m_pFrameKeeps[i]->Keep(pObject);
        }
    }
    // Called after the keepers' lock is left: the engine takes the window's lock, and holding both
    // here could deadlock with the UI thread while it paints.
    return MGLGenericWindow::SetExteriorBackgroundFrame(nFlags, rgbColor, pTile, pLeft, pRight,
                                                        pUpper, pUnder);
}

int WindowObject::CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                               uint32_t nFlags, MGLAbstractWindow* pParent) {
    const int n = MGLGenericWindow::CreateWindow(pwszCaption, nWidth, nHeight, nFlags, pParent);
    if (n != 0) {
        return n;
    }
    m_strCaption = pwszCaption != nullptr ? pwszCaption : u"";
    m_settings.nMode = MODE_WINDOW;
    m_settings.nWidth = nWidth;
    m_settings.nHeight = nHeight;
    m_settings.nWindowFlags = nFlags;
    m_settings.nOptionalFlags = GetOptionalFlags();
    auto* pParentObject = vslDynamicCast<Object>(pParent);
    // The parent is recorded by handle, because a pointer would mean nothing after a load. A
    // parent that is not a VM object is recorded as 0.
    m_settings.hParent = pParentObject != nullptr ? pParentObject->GetHandle() : 0;
    // A new window starts without a recorded layout until SetWindowLayout is called.
    m_settings.nLayout[0] = 0;
    MGLGenericWindow::EnableZBuffer(m_settings.fZBuffer != 0);
    InstallCallers();
    return 0;
}

int WindowObject::CloseWindow() {
    const int n = MGLGenericWindow::CloseWindow();
    m_settings.nMode = MODE_NONE;
    std::memset(m_nExteriorFrame, 0, sizeof(m_nExteriorFrame));
    ClearHandedOutContexts();
    return n;
}

// Positions are kept as raw 32-bit patterns and cast back in RelinkAfterLoad: -10 is stored as
// 0xFFFFFFF6 and returns as -10.
int WindowObject::SetWindowLayout(uint32_t nLayoutFlags, int32_t x, int32_t y) {
    m_settings.nLayout[0] = nLayoutFlags;
    m_settings.nLayout[1] = uint32_t(x);
    m_settings.nLayout[2] = uint32_t(y);
    return MGLGenericWindow::SetWindowLayout(nLayoutFlags, x, y);
}

// ---------------------------------------------------------------------------
// the VM's operations

void WindowObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // No event reaches the VM from here on. The VM may be reset with its
    // lock held (Shutdown holds it and SSystem::g_mutexGlobal, the window's
    // lock), and closing the window gives the window lock up while it waits
    // for the UI thread: an event taken then would wait for the VM's lock
    // for ever.
    SetVMInterface(VMI_PAINT, 0);
    SetVMInterface(VMI_DIRECT_PAINT, 0);
    SetVMInterface(VMI_MOUSE, 0);
    SetVMInterface(VMI_DIRECT_MOUSE, 0);
    SSystem::g_mutexGlobal->Wait(-1);
    // Clears the entries not handled above. With m_pVM null as well, GetStandardVM returns null
    // and CallEvent gives 0 for events that still arrive.
    std::memset(m_nInterfaces, 0, sizeof(m_nInterfaces));
    m_pVM = nullptr;
    SSystem::g_mutexGlobal->Release();
    if (m_settings.nMode == MODE_DISPLAY) {
        CloseDisplay();
    } else if (m_settings.nMode == MODE_WINDOW) {
        CloseWindow();
    }
    ClearHandedOutContexts();
    KeptObject::NotifyKeepers(this);
    // The window's own render-context object goes with it, when its handle
    // still names that object.
    Object* pOwn = m_ownContext.GetKept();
    if (m_hRenderContext != 0 && pVM != nullptr && pOwn != nullptr) {
        pVM->Lock();
        // The handle may have been released and given to another object by now, so the object
        // behind it is compared with the kept one before it is released.
        const bool bSame = pVM->GetObject(m_hRenderContext) == pOwn;
        pVM->Unlock();
        if (bSame) {
            pVM->ReleaseObject(uint64_t(m_hRenderContext) << 32, pContext);
        }
    }
    m_ownContext.Keep(nullptr);
    m_hRenderContext = 0;
    // The base class comes last, after the window is closed and the own context object is
    // released.
    Object::DetachFromVM(pVM, pContext);
}

// Writes the settings block, caption, stereo method, two stereo words, seven frame words and then
// the interface table. LoadState reads in exactly this order, so both must change together. Any
// failed write returns 1.
int WindowObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    uint8_t bytes[64];
    std::memcpy(bytes, &m_settings, 64);
    if (pFile == nullptr || pFile->Write(bytes, 64) != 64 ||
        !WindowWriteString(pFile, m_strCaption) || !WindowWriteString(pFile, m_strStereo)) {
        return 1;
    }
    for (uint32_t n : m_nStereo) {
        if (!vcsWriteU32(pFile, n)) {
            return 1;
        }
    }
    for (uint32_t n : m_nExteriorFrame) {
        if (!vcsWriteU32(pFile, n)) {
            return 1;
        }
    }
    for (uint64_t n : m_nInterfaces) {
        // VM pointers are stored as two 32-bit words, low half first, and LoadState joins them the
        // same way.
        if (!vcsWriteU32(pFile, uint32_t(n)) || !vcsWriteU32(pFile, uint32_t(n >> 32))) {
            return 1;
        }
    }
    return 0;
}

// Reads into locals and takes them over only when the whole record is valid, so a short or damaged
// file returns 1 and leaves the wrapper unchanged. No window is created here, because the objects
// named by the handles may not be loaded yet.
int WindowObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    CreationSettings settings;
    SSystem::SString strCaption;
    SSystem::SString strStereo;
    uint32_t stereo[2];
    uint32_t frame[7];
    uint64_t interfaces[VMI_COUNT];
    if (pFile == nullptr || pFile->Read(&settings, 64) != 64 ||
        !WindowReadString(pFile, strCaption) || !WindowReadString(pFile, strStereo)) {
        return 1;
    }
    // The mode decides which window RelinkAfterLoad creates, so a value outside the known range is
    // refused.
    if (settings.nMode < MODE_NONE || settings.nMode > MODE_WINDOW) {
        return 1;
    }
    for (uint32_t& n : stereo) {
        if (!vcsReadU32(pFile, n)) {
            return 1;
        }
    }
    for (uint32_t& n : frame) {
        if (!vcsReadU32(pFile, n)) {
            return 1;
        }
    }
    for (uint64_t& n : interfaces) {
        uint32_t lo;
        uint32_t hi;
        if (!vcsReadU32(pFile, lo) || !vcsReadU32(pFile, hi)) {
            return 1;
        }
        n = uint64_t(lo) | uint64_t(hi) << 32;
    }
    m_settings = settings;
    m_strCaption = strCaption;
    m_strStereo = strStereo;
    std::memcpy(m_nStereo, stereo, sizeof(stereo));
    std::memcpy(m_nExteriorFrame, frame, sizeof(frame));
    // The event handlers read this table under the mutex, so it is replaced under it too.
    SSystem::g_mutexGlobal->Wait(-1);
    std::memcpy(m_nInterfaces, interfaces, sizeof(interfaces));
    SSystem::g_mutexGlobal->Release();
    return 0;
}

int WindowObject::RelinkAfterLoad(VirtualMachine* pVM, Context*) {
    // Copies are needed because the calls below record again into the same members. CreateWindow,
    // for instance, sets m_settings.nLayout[0] to 0, which would lose the loaded layout before
    // SetWindowLayout could use it.
    const CreationSettings settings = m_settings;
    const SSystem::SString strCaption = m_strCaption;
    const SSystem::SString strStereo = m_strStereo;
    uint32_t frame[7];
    std::memcpy(frame, m_nExteriorFrame, sizeof(frame));
    // The paint and mouse callers follow the loaded table at once.
    RefreshCallers();
    // Turns a saved handle into its object. Handle 0 or a missing VM gives null, which then stands
    // for no parent or no image.
    auto objectOf = [pVM](uint32_t hObject) -> Object* {
        if (hObject == 0 || pVM == nullptr) {
            return nullptr;
        }
        pVM->Lock();
        Object* p = pVM->GetObject(hObject);
        pVM->Unlock();
        return p;
    };
    if (settings.nMode == MODE_DISPLAY) {
        // Set before the display exists, so CreateDisplay applies the setting while it creates the
        // window.
        EnableChangePhysicalMode(settings.fPhysicalMode != 0);
        SetOptionalFlags(settings.nOptionalFlags);
        CreateDisplay(strCaption.GetText(), settings.nLevel, settings.nWidth, settings.nHeight,
                      settings.nThird, settings.nFourth);
        // Set again because CreateDisplay replaced the recorded flags with those it read from the
        // engine.
        SetOptionalFlags(settings.nOptionalFlags);
    } else if (settings.nMode == MODE_WINDOW) {
        SetOptionalFlags(settings.nOptionalFlags);
        CreateWindow(strCaption.GetText(), settings.nWidth, settings.nHeight, settings.nWindowFlags,
                     vslDynamicCast<MGLAbstractWindow>(objectOf(settings.hParent)));
        SetWindowLayout(settings.nLayout[0], int32_t(settings.nLayout[1]),
                        int32_t(settings.nLayout[2]));
    } else {
        // No window was open when the state was saved, so there is nothing to build and the loaded
        // records stay as they are.
        return 0;
    }
    EnableZBuffer(settings.fZBuffer != 0);
    if (!strStereo.IsEmpty()) {
        SetStereoDisplayMode(strStereo.GetText(), uint64_t(m_nStereo[0]) | uint64_t(m_nStereo[1])
                                                                               << 32);
    }
    MGLImageObject* images[5];
    for (uint32_t i = 0; i < 5; ++i) {
        // The first two frame words are flags and colour, so the image handles start at entry 2,
        // in the order tile, left, right, upper, under. A handle that no longer names an image
        // gives null for that part.
        images[i] = vslDynamicCast<MGLImageObject>(objectOf(frame[2 + i]));
    }
    // Goes through the wrapper's own version, which also fills the pointers and keepers that
    // LoadState could not restore.
    SetExteriorBackgroundFrame(frame[0], frame[1], images[0], images[1], images[2], images[3],
                               images[4]);
    return 0;
}

}  // namespace VCSMirel2
