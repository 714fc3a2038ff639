/*
 * Joins a window and a sprite tree: window events arrive at the adapters, which translate them
 * into calls on the bound root sprite and, for input the root declines, on the attached listener.
 * The window sprite owns the adapters and a second, direct tree, and hands them to the window only
 * after the window has been created; its destructor withdraws them before they are destroyed. Both
 * trees share one pointer-id table and one key listener. Tree and window lock calls all end at the
 * window's lock, while listener references and the tick clock are read under the global mutex.
 */
#include "common/sprite/mglx_window_sprite.h"

#include <atomic>

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/system/s_tick_count.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

namespace {

// Command priorities of the tree.
constexpr int32_t kWindowCommandHigh = 5;
constexpr int32_t kWindowCommandNormal = 0;

// Null selects the system counter. The constant initializer makes the value valid before any
// dynamic initialization, so an adapter constructed that early can already read the clock.
std::atomic<MGLSpriteWindowPaintInterface::ClockFunction> g_pfnWindowSpriteClock{nullptr};

// The parallax values of a sprite's perspective record, each read under a
// lock level of its own; 0, 1 and 0 without a record.
double WindowSpriteParallax(MGLSprite* pSprite, int iValue) {
    // The record pointer is used only between Lock and Unlock; the chosen value is copied into r
    // first, so nothing refers to the record once the lock is given back.
    pSprite->Lock(-1);
    const MGLSprite::Perspective* p = pSprite->GetPerspective();
    double r = iValue == 1 ? 1.0 : 0.0;
    if (p != nullptr) {
        r = iValue == 0 ? p->aParallax : iValue == 1 ? p->bParallax : p->cParallax;
    }
    pSprite->Unlock();
    return r;
}

// Fetches the listener under the same mutex SetMouseListener holds, so a read cannot fall in the
// middle of a re-pointing. The lock ends with this function, so the listener's callbacks run
// without it.
MGLSpriteMouseListener* WindowSpriteMouseListenerOf(
    const SSystem::SSmartReference<MGLSpriteMouseListener>& ref) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return ref.Get();
}

MGLSpriteKeyListener* WindowSpriteKeyListenerOf(
    const SSystem::SSmartReference<MGLSpriteKeyListener>& ref) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return ref.Get();
}

MGLRealPoint WindowSpritePoint(int32_t x, int32_t y) {
    return MGLRealPoint{static_cast<double>(x), static_cast<double>(y)};
}

// The object is handed out through its sprite side, so the VSLObject pointer is the one belonging
// to the MGLSprite base, and code that casts it back has to start from there.
VSLObject* NewWindowSpriteObject() {
    return static_cast<MGLSprite*>(new MGLWindowSprite());
}
VSLObject* NewWindowSpritePaintAdapter() {
    return new MGLSpriteWindowPaintInterface();
}
VSLObject* NewWindowSpriteMouseAdapter() {
    return new MGLSpriteWindowMouseInterface();
}
VSLObject* NewWindowSpriteKeyAdapter() {
    return new MGLSpriteWindowKeyInterface();
}

// Stores in each class record the creation function that RegisterNewObjectFunc returns for its
// name. The constant true exists so that the call can initialize a namespace-scope variable and
// thereby run at start-up.
bool RegisterWindowSpriteClasses() {
    MGLWindowSprite::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        MGLWindowSprite::m_RuntimeClass.m_pszClassName, &NewWindowSpriteObject);
    MGLSpriteWindowPaintInterface::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            MGLSpriteWindowPaintInterface::m_RuntimeClass.m_pszClassName,
            &NewWindowSpritePaintAdapter);
    MGLSpriteWindowMouseInterface::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            MGLSpriteWindowMouseInterface::m_RuntimeClass.m_pszClassName,
            &NewWindowSpriteMouseAdapter);
    MGLSpriteWindowKeyInterface::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(MGLSpriteWindowKeyInterface::m_RuntimeClass.m_pszClassName,
                                         &NewWindowSpriteKeyAdapter);
    return true;
}

}  // namespace

// These interface records carry neither a base nor a creation function. The adapters compare only
// their addresses, so there must be exactly one definition of each in the program.
VSLRuntimeClass MGLWindowInterfaceClasses::m_PaintInterface = {"MirelGL::MGLPaintInterface",
                                                               nullptr, nullptr};
VSLRuntimeClass MGLWindowInterfaceClasses::m_TimerInterface = {"MirelGL::MGLTimerInterface",
                                                               nullptr, nullptr};
VSLRuntimeClass MGLWindowInterfaceClasses::m_MouseInterface = {"MirelGL::MGLMouseInterface",
                                                               nullptr, nullptr};
VSLRuntimeClass MGLWindowInterfaceClasses::m_KeyInterface = {"MirelGL::MGLKeyInterface", nullptr,
                                                             nullptr};
VSLRuntimeClass MGLWindowInterfaceClasses::m_CharInputInterface = {"MirelGL::MGLCharInputInterface",
                                                                   nullptr, nullptr};
VSLRuntimeClass MGLWindowInterfaceClasses::m_CommandInterface = {"MirelGL::MGLCommandInterface",
                                                                 nullptr, nullptr};

// ================================================================ paint adapter

VSLRuntimeClass MGLSpriteWindowPaintInterface::m_RuntimeClass = {
    "MirelGL::MGLSpriteWindowPaintInterface", &VSLObject::m_RuntimeClass, nullptr};
const VSLRuntimeClass* MGLSpriteWindowPaintInterface::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* MGLSpriteWindowPaintInterface::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}
bool MGLSpriteWindowPaintInterface::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || pClass == &MGLWindowInterfaceClasses::m_PaintInterface ||
           pClass == &MGLWindowInterfaceClasses::m_TimerInterface;
}
// Each interface is a separate base sub-object with its own address, and void* carries no type to
// adjust by. The static_cast therefore has to happen here, and the caller must convert the result
// back to exactly the type it asked for. The records accepted here must stay the same as in
// IsKindOf.
void* MGLSpriteWindowPaintInterface::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &MGLWindowInterfaceClasses::m_PaintInterface) {
        return static_cast<MGLPaintInterface*>(this);
    }
    if (pClass == &MGLWindowInterfaceClasses::m_TimerInterface) {
        return static_cast<MGLTimerInterface*>(this);
    }
    return nullptr;
}

// Starting from the current time keeps the first timer event from measuring the whole age of the
// clock as elapsed time.
MGLSpriteWindowPaintInterface::MGLSpriteWindowPaintInterface() : m_msecLastTick(ReadTickClock()) {}

MGLSpriteWindowPaintInterface::ClockFunction MGLSpriteWindowPaintInterface::SetTickClock(
    ClockFunction pfnClock) {
    // The exchange swaps the function and yields the previous one in a single atomic step, so a
    // caller can put back exactly what it replaced.
    return g_pfnWindowSpriteClock.exchange(pfnClock);
}

uint64_t MGLSpriteWindowPaintInterface::ReadTickClock() {
    // An installed clock function is called with the global mutex held, so it must not wait for
    // another thread that needs this mutex.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ClockFunction pfn = g_pfnWindowSpriteClock.load();
    return pfn != nullptr ? pfn() : vslGetTickCount64();
}

// Anything that changes the sprite should go through here rather than assign m_pSprite, because
// otherwise the new sprite's first tick would include time that passed before it was bound.
void MGLSpriteWindowPaintInterface::Bind(MGLSprite* pSprite) {
    m_pSprite = pSprite;
    m_msecLastTick = ReadTickClock();
}

// Shared by the adapter's own paint and the direct paint, which differ only in the tree and in
// fClear. A null sprite or context makes the call do nothing, which is how an unbound adapter gets
// through Paint.
void MGLSpriteWindowPaintInterface::PaintTree(MGLSprite* pSprite, MGLRenderContext* pContext,
                                              bool fClear) {
    if (pSprite == nullptr || pContext == nullptr) {
        return;
    }
    S3DRenderContext facade(mglRenderContextInterfaceOf(pContext), false);
    uint32_t argbFill = 0;
    // The sprite is asked for its colour only when clearing is wanted, and its return value
    // decides whether the target is filled: a window sprite set with bFill false is painted
    // without a clear.
    if (fClear && pSprite->GetFillBackColor(&argbFill)) {
        facade.FillClearTarget(argbFill, 0);
    }
    // Only views 0 and 1 are passed on as they are; every other value becomes -1, so a current
    // view of 2 reaches the sprite as -1. The same iView must go to all three paint calls below.
    int32_t iView = facade.CurrentParallaxView();
    if (iView != 0 && iView != 1) {
        iView = -1;
    }
    const double a = WindowSpriteParallax(pSprite, 0);
    const double b = WindowSpriteParallax(pSprite, 1);
    const double c = WindowSpriteParallax(pSprite, 2);
    facade.SetParallax(a, b, c);
    pSprite->PreparePaint(iView);
    pSprite->Paint(&facade, nullptr, iView);
    pSprite->EndPaint(iView);
}

void MGLSpriteWindowPaintInterface::Paint(MGLAbstractWindow*, MGLRenderContext* pContext) {
    PaintTree(m_pSprite, pContext, true);
}

void MGLSpriteWindowPaintInterface::PreparePaint(MGLAbstractWindow*) {
    if (m_pSprite != nullptr) {
        m_pSprite->PrepareFrame();
    }
}

// The event's own count is ignored; elapsed time comes from the tick clock, so late or merged
// timer events still advance the tree by real time, up to the cap below.
void MGLSpriteWindowPaintInterface::OnTimer(MGLAbstractWindow*, uint64_t) {
    if (m_pSprite == nullptr) {
        return;
    }
    const uint64_t now = ReadTickClock();
    // The unsigned difference read as signed turns a clock that stepped back into a negative
    // number: with a last tick of 1000 and now 900 it gives -100. Such an event is dropped and the
    // last tick stays at 1000, so ticking resumes once the clock has passed it.
    int64_t elapsed = static_cast<int64_t>(now - m_msecLastTick);
    if (elapsed < 1) {
        return;
    }
    // The full current time is stored before the cap is applied, so time above one second is
    // discarded and not carried over. After a pause of 5000 ms the tree gets one tick of 1000, and
    // the next event counts from now.
    m_msecLastTick = now;
    if (elapsed > 1000) {
        elapsed = 1000;
    }
    m_pSprite->TickFrame(elapsed);
}

// ================================================================ mouse adapter

VSLRuntimeClass MGLSpriteWindowMouseInterface::m_RuntimeClass = {
    "MirelGL::MGLSpriteWindowMouseInterface", &VSLObject::m_RuntimeClass, nullptr};
const VSLRuntimeClass* MGLSpriteWindowMouseInterface::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* MGLSpriteWindowMouseInterface::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}
bool MGLSpriteWindowMouseInterface::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || pClass == &MGLWindowInterfaceClasses::m_MouseInterface;
}
void* MGLSpriteWindowMouseInterface::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &MGLWindowInterfaceClasses::m_MouseInterface) {
        return static_cast<MGLMouseInterface*>(this);
    }
    return nullptr;
}

void MGLSpriteWindowMouseInterface::SetMouseListener(MGLSpriteMouseListener* pListener) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // Setting the listener that is already attached leaves the reference untouched.
    if (m_refListener.Get() != pListener) {
        m_refListener.SetObject(pListener);
    }
}

// Looks the id up first and enters it only when it is new, so a pointer keeps its index from its
// first event until it is released. Starting from a table of just the mouse, id 7 gets place 1 and
// id 9 place 2; after 7 is released, a new id 11 takes place 1 again while 9 keeps place 2.
uint32_t MGLSpriteWindowMouseInterface::MapPointerId(uint32_t nId) {
    const uint32_t nLength = m_arrayMouseID.GetLength();
    for (uint32_t i = 0; i < nLength; ++i) {
        // (a free place holds 0, which only the mouse's place 0 may mean)
        if (m_arrayMouseID[i] == nId && (nId != 0 || i == 0)) {
            return i;
        }
    }
    // Reached only by an id that is not in the table. At 256 places the whole table is emptied, so
    // every pointer known before loses its index and is entered anew at its next event. This keeps
    // indices within 0 to 255.
    if (nLength >= kMaxPointerIds) {
        vslDebugPrintf("too much mouse IDs.\n");
        m_arrayMouseID.SetCount(0);
    }
    if (nId == 0) {
        if (m_arrayMouseID.GetLength() == 0) {
            m_arrayMouseID.SetCount(1);
        }
        m_arrayMouseID[0] = 0;
        return 0;
    }
    // The search starts at 1 because place 0 belongs to the mouse. It stops at the first freed
    // place, or at the end, where the table then grows by one.
    uint32_t i = 1;
    while (i < m_arrayMouseID.GetLength() && m_arrayMouseID[i] != 0) {
        ++i;
    }
    if (i >= m_arrayMouseID.GetLength()) {
        m_arrayMouseID.SetCount(i + 1);
        if (m_arrayMouseID.GetLength() != i + 1) {
            return 0;  // no memory: the pointer shares the mouse's index
        }
    }
    m_arrayMouseID[i] = nId;
    return i;
}

// An id that is not in the table changes nothing. Places are never shifted, because the index of
// every pointer still in use must stay what the tree has already seen.
void MGLSpriteWindowMouseInterface::ReleasePointerId(uint32_t nId) {
    const uint32_t nLength = m_arrayMouseID.GetLength();
    uint32_t i = 0;
    while (i < nLength && !(m_arrayMouseID[i] == nId && (nId != 0 || i == 0))) {
        ++i;
    }
    if (i >= nLength) {
        return;
    }
    // A later place in use means this one can only be marked free. With 0, 7, 9 in the table,
    // releasing 7 leaves 0, 0, 9; releasing 9 after that finds nothing behind it and cuts the
    // table to two places.
    for (uint32_t j = i + 1; j < nLength; ++j) {
        if (m_arrayMouseID[j] != 0) {
            m_arrayMouseID[i] = 0;
            return;
        }
    }
    m_arrayMouseID.SetCount(i);
}

// Everything above the low 16 bits passes through unchanged. With id 7 at place 1, flags 0x50007
// become 0x50001. The call also enters an unknown id in the table, so it is not a pure conversion.
uint64_t MGLSpriteWindowMouseInterface::MapPointerFlags(uint64_t flags) {
    const uint32_t nIndex = MapPointerId(static_cast<uint32_t>(flags & 0xFFFF));
    return (flags & ~uint64_t(0xFFFF)) | nIndex;
}

// Common path of the button and wheel events. The tree gets the first chance with coordinates in
// the root's local space; only if it declines is the listener called, and its answer becomes the
// result. Without a bound sprite the event counts as not handled and its id is not entered in the
// table.
bool MGLSpriteWindowMouseInterface::Dispatch(Button kind, int32_t delta, int32_t x, int32_t y,
                                             uint64_t flags) {
    if (m_pSprite == nullptr) {
        return false;
    }
    MGLRealPoint p = WindowSpritePoint(x, y);
    // Converts the point in place, from the window's coordinates to the root sprite's own, so p
    // must not be used as a window position afterwards.
    m_pSprite->ParentToLocal(&p);
    const uint64_t f = MapPointerFlags(flags);
    bool bHandled = false;
    switch (kind) {
        case Button::kDown:
            bHandled = m_pSprite->OnButtonDown(p.x, p.y, f);
            break;
        case Button::kUp:
            bHandled = m_pSprite->OnButtonUp(p.x, p.y, f);
            break;
        case Button::kDblClk:
            bHandled = m_pSprite->OnButtonDblClk(p.x, p.y, f);
            break;
        case Button::kWheel:
            bHandled = m_pSprite->OnMouseWheel(delta, p.x, p.y, f);
            break;
    }
    if (bHandled) {
        return true;
    }
    MGLSpriteMouseListener* pListener = WindowSpriteMouseListenerOf(m_refListener);
    if (pListener == nullptr) {
        return false;
    }
    // The listener receives the window position as it arrived, not the converted point, but the
    // same mapped flags as the tree.
    const double wx = x, wy = y;
    switch (kind) {
        case Button::kDown:
            return pListener->OnButtonDown(m_pSprite, wx, wy, f);
        case Button::kUp:
            return pListener->OnButtonUp(m_pSprite, wx, wy, f);
        case Button::kDblClk:
            return pListener->OnButtonDblClk(m_pSprite, wx, wy, f);
        case Button::kWheel:
            return pListener->OnMouseWheel(m_pSprite, delta, wx, wy, f);
    }
    return false;
}

bool MGLSpriteWindowMouseInterface::OnMouseMove(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                                                uint64_t flags) {
    if (m_pSprite == nullptr) {
        return false;
    }
    MGLRealPoint p = WindowSpritePoint(x, y);
    m_pSprite->ParentToLocal(&p);
    const uint64_t f = MapPointerFlags(flags);
    // The cursor is looked up and set at each move before the tree handles it, so it follows the
    // position whether or not the move is then consumed. A null window only skips the setting.
    void* pCursor = m_pSprite->GetCursorAt(p.x, p.y, f);
    if (pWindow != nullptr) {
        pWindow->SetCursor(static_cast<const char16_t*>(pCursor));
    }
    if (m_pSprite->OnMouseMove(p.x, p.y, f)) {
        return true;
    }
    MGLSpriteMouseListener* pListener = WindowSpriteMouseListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnMouseMove(m_pSprite, x, y, f);
}

void MGLSpriteWindowMouseInterface::OnMouseLeave(MGLAbstractWindow*, uint64_t flags) {
    // The raw id is kept because the mapped flags hold the table index, while ReleasePointerId
    // searches by id.
    const uint32_t nId = static_cast<uint32_t>(flags & 0xFFFF);
    if (m_pSprite != nullptr) {
        const uint64_t f = MapPointerFlags(flags);
        m_pSprite->OnMouseLeave(f);
        // A leave has no handled result, so the listener is told as well, whatever the tree did
        // with it.
        if (MGLSpriteMouseListener* pListener = WindowSpriteMouseListenerOf(m_refListener)) {
            pListener->OnMouseLeave(m_pSprite, f);
        }
    }
    // The release has to follow the calls above: done first, the mapping would enter the id again.
    // It also runs without a sprite, so a place taken earlier is freed even after the adapter was
    // unbound.
    ReleasePointerId(nId);
}

bool MGLSpriteWindowMouseInterface::OnMouseWheel(MGLAbstractWindow*, int32_t delta, int32_t x,
                                                 int32_t y, uint64_t flags) {
    return Dispatch(Button::kWheel, delta, x, y, flags);
}
bool MGLSpriteWindowMouseInterface::OnButtonDown(MGLAbstractWindow*, int32_t x, int32_t y,
                                                 uint64_t flags) {
    return Dispatch(Button::kDown, 0, x, y, flags);
}
bool MGLSpriteWindowMouseInterface::OnButtonUp(MGLAbstractWindow*, int32_t x, int32_t y,
                                               uint64_t flags) {
    return Dispatch(Button::kUp, 0, x, y, flags);
}
bool MGLSpriteWindowMouseInterface::OnButtonDblClk(MGLAbstractWindow*, int32_t x, int32_t y,
                                                   uint64_t flags) {
    return Dispatch(Button::kDblClk, 0, x, y, flags);
}

// ================================================================ key adapter

VSLRuntimeClass MGLSpriteWindowKeyInterface::m_RuntimeClass = {
    "MirelGL::MGLSpriteWindowKeyInterface", &VSLObject::m_RuntimeClass, nullptr};
const VSLRuntimeClass* MGLSpriteWindowKeyInterface::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* MGLSpriteWindowKeyInterface::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}
bool MGLSpriteWindowKeyInterface::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || pClass == &MGLWindowInterfaceClasses::m_KeyInterface ||
           pClass == &MGLWindowInterfaceClasses::m_CharInputInterface ||
           pClass == &MGLWindowInterfaceClasses::m_CommandInterface;
}
// One adapter stands behind three window interfaces, each at its own address within the object, so
// the cast must name the requested one. A record that is not listed gives null.
void* MGLSpriteWindowKeyInterface::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &MGLWindowInterfaceClasses::m_KeyInterface) {
        return static_cast<MGLKeyInterface*>(this);
    }
    if (pClass == &MGLWindowInterfaceClasses::m_CharInputInterface) {
        return static_cast<MGLCharInputInterface*>(this);
    }
    if (pClass == &MGLWindowInterfaceClasses::m_CommandInterface) {
        return static_cast<MGLCommandInterface*>(this);
    }
    return nullptr;
}

void MGLSpriteWindowKeyInterface::SetKeyListener(MGLSpriteKeyListener* pListener) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (m_refListener.Get() != pListener) {
        m_refListener.SetObject(pListener);
    }
}

int32_t MGLSpriteWindowKeyInterface::CommandPriority(const SSystem::SString& strName) {
    return strName == u"ID_APP_EXIT" || strName == u"ID_APP_BACK" || strName == u"ID_APP_SUSPEND"
               ? kWindowCommandHigh
               : kWindowCommandNormal;
}

// Sets the pattern for keys, characters and composition: the tree is asked first, and the listener
// hears of the event only when the tree returned false. True from either one means handled.
bool MGLSpriteWindowKeyInterface::OnKeyDown(MGLAbstractWindow*, uint64_t nVirtKey, uint64_t flags) {
    if (m_pSprite == nullptr) {
        return false;
    }
    if (m_pSprite->OnKeyDown(nVirtKey, flags)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnKeyDown(m_pSprite, nVirtKey, flags);
}

bool MGLSpriteWindowKeyInterface::OnKeyUp(MGLAbstractWindow*, uint64_t nVirtKey, uint64_t flags) {
    if (m_pSprite == nullptr) {
        return false;
    }
    if (m_pSprite->OnKeyUp(nVirtKey, flags)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnKeyUp(m_pSprite, nVirtKey, flags);
}

// Focus changes go to the tree alone; the key listener is not told of them here.
void MGLSpriteWindowKeyInterface::OnSetFocus(MGLAbstractWindow*) {
    if (m_pSprite != nullptr) {
        m_pSprite->OnSetFocus();
    }
}

void MGLSpriteWindowKeyInterface::OnKillFocus(MGLAbstractWindow*) {
    if (m_pSprite != nullptr) {
        m_pSprite->OnKillFocus();
    }
}

bool MGLSpriteWindowKeyInterface::OnChar(MGLAbstractWindow*, char16_t wch) {
    if (m_pSprite == nullptr) {
        return false;
    }
    if (m_pSprite->OnChar(wch)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnChar(m_pSprite, wch);
}

bool MGLSpriteWindowKeyInterface::OnImeStartComposition(MGLAbstractWindow*,
                                                        MGLImeCompositionRequest* pRequest) {
    if (m_pSprite == nullptr) {
        return false;
    }
    if (m_pSprite->OnStartComposition(pRequest)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnStartComposition(m_pSprite, pRequest);
}

// The window expects no result, but the tree's return value still matters: true ends the event
// here and keeps it from the listener.
void MGLSpriteWindowKeyInterface::OnImeEndComposition(MGLAbstractWindow*) {
    if (m_pSprite == nullptr || m_pSprite->OnEndComposition()) {
        return;
    }
    if (MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener)) {
        pListener->OnEndComposition(m_pSprite);
    }
}

bool MGLSpriteWindowKeyInterface::OnImeComposition(MGLAbstractWindow*,
                                                   const MGLImeComposition* pComp) {
    if (m_pSprite == nullptr) {
        return false;
    }
    if (m_pSprite->OnCompositionString(pComp)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr && pListener->OnCompositionString(m_pSprite, pComp);
}

bool MGLSpriteWindowKeyInterface::OnCommand(MGLAbstractWindow*, const char16_t* pwszCommand,
                                            uint64_t nParam1, uint64_t nParam2) {
    if (m_pSprite == nullptr) {
        return false;
    }
    // A null command becomes an empty string, which matches none of the high-priority names and so
    // gets priority 0.
    const SSystem::SString strName(pwszCommand != nullptr ? pwszCommand : u"");
    const int32_t nPriority = CommandPriority(strName);
    // The parameters keep their bits and only change to signed, so a window parameter of
    // 0xFFFFFFFFFFFFFFFF reaches the tree as -1.
    const int64_t nParam = static_cast<int64_t>(nParam1);
    const int64_t nCode = static_cast<int64_t>(nParam2);
    if (m_pSprite->OnCommand(strName, nParam, nCode, nPriority, false)) {
        return true;
    }
    MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_refListener);
    return pListener != nullptr &&
           pListener->OnCommand(m_pSprite, strName, nParam, nCode, nPriority, false);
}

// ================================================================ window sprite

VSL_IMPLEMENT_DYNAMIC(MGLWindowSprite, "MirelGL::MGLWindowSprite", MGLSprite, MGLWindow)

namespace {
// Must stay below the class records defined above: initialization within a source file follows the
// order of definition, and the registration reads names from those records and writes the creation
// functions into them.
const bool g_bWindowSpriteClassesRegistered = RegisterWindowSpriteClasses();
}  // namespace

MGLWindowSprite::MGLWindowSprite() {
    // Bind also restarts the tick clock, which a plain assignment would not. The other two
    // adapters have no clock, so setting their pointer is enough.
    m_spiPaint.Bind(GetSpritePart());
    m_spiMouse.m_pSprite = GetSpritePart();
    m_spiKey.m_pSprite = GetSpritePart();
    // The direct tree's parts have no window, listener or id table of their own and reach the
    // owner's through these pointers.
    m_spriteDirect.m_pOwner = this;
    m_directPaint.m_pOwner = this;
    m_directMouse.m_pOwner = this;
    // The sprite part's own lock pointer serves while the sprite part is
    // destroyed, after the window part: it is the window's lock too.
    MGLSprite::SetLockObject(MGLGenericWindow::m_pLock);
}

MGLWindowSprite::~MGLWindowSprite() {
    // The UI thread calls the interfaces under the window lock: once they
    // are out, none of the members below is reached again.
    MGLWindowSpriteWindowSide::Lock(-1);
    // The body runs before the members are destroyed, so the adapters still exist while the window
    // lets go of them. The list must mirror InstallInterfaces: an interface added there has to be
    // taken out here too.
    SetPaintInterface(nullptr);
    SetDirectPaintInterface(nullptr);
    SetTimerInterface(nullptr);
    SetMouseInterface(nullptr);
    SetDirectMouseInterface(nullptr);
    SetKeyInterface(nullptr);
    SetCharInputInterface(nullptr);
    SetCommandInterface(nullptr);
    // Gives back the one lock level taken above; the base destructors that follow run without it.
    UnlockWindow();
}

// The window receives pointers to members of this object. One adapter fills several roles:
// m_spiPaint serves paint and timer, and m_spiKey serves keys, characters and commands.
void MGLWindowSprite::InstallInterfaces() {
    SetPaintInterface(&m_spiPaint);
    SetDirectPaintInterface(&m_directPaint);
    SetTimerInterface(&m_spiPaint);
    SetMouseInterface(&m_spiMouse);
    SetDirectMouseInterface(&m_directMouse);
    SetKeyInterface(&m_spiKey);
    SetCharInputInterface(&m_spiKey);
    SetCommandInterface(&m_spiKey);
}

// The window's UI thread may have handled its first paint before the paint
// interface was installed (it runs as soon as the window exists), showing an
// empty frame that a tree which never changes would not replace: one more
// paint, now that the tree is the window's.
void MGLWindowSprite::RepaintWithInterfaces() {
    PostUpdate(nullptr);
}

int MGLWindowSprite::CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                                   int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency) {
    const int nResult =
        MGLWindow::CreateDisplay(pwszCaption, nLevel, nWidth, nHeight, nBitsPerPixel, nFrequency);
    // Zero is success. On any other result no interface is installed and the code goes back to the
    // caller as it is. Installing comes before the repaint, so that the posted paint finds the
    // tree.
    if (nResult == 0) {
        InstallInterfaces();
        RepaintWithInterfaces();
    }
    return nResult;
}

int MGLWindowSprite::CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                                  uint32_t nFlags, MGLAbstractWindow* pParent) {
    const int nResult = MGLWindow::CreateWindow(pwszCaption, nWidth, nHeight, nFlags, pParent);
    if (nResult == 0) {
        InstallInterfaces();
        RepaintWithInterfaces();
    }
    return nResult;
}

// The timer adapter is bound to the root only, so the direct tree gets its time here. Both trees
// advance by the same, already capped, number of milliseconds.
void MGLWindowSprite::TickFrame(int64_t nMilliSec) {
    m_spriteDirect.TickFrame(nMilliSec);
    MGLSprite::TickFrame(nMilliSec);
}

// The base sprite handles the rectangle; the window is asked for an update without one, whatever
// pRect was.
void MGLWindowSprite::Invalidate(const MGLBoundRect* pRect) {
    MGLSprite::Invalidate(pRect);
    PostUpdate(nullptr);
}

// The colour is written even when filling is off, so a caller must go by the return value, as
// PaintTree does. A null pointer asks only whether to fill.
bool MGLWindowSprite::GetFillBackColor(uint32_t* pArgb) {
    if (pArgb != nullptr) {
        *pArgb = m_argbFillBack;
    }
    return m_fillBack;
}

int MGLWindowSprite::SetFillBackColor(uint32_t argb, bool bFill) {
    m_argbFillBack = argb;
    m_fillBack = bFill;
    return 0;
}

int MGLWindowSprite::SetMouseCapture() {
    // The tree's side of the capture comes first and happens even without a window; 1 then says
    // that only the window's capture could not be taken.
    MGLSprite::SetMouseCapture();
    if (!m_fExists || m_hWnd == nullptr) {
        return 1;
    }
    CaptureMouse();
    return 0;
}

int MGLWindowSprite::ReleaseMouseCapture() {
    MGLSprite::ReleaseMouseCapture();
    // Either tree may hold the capture, so both let go of it before the window does. The result is
    // the window's.
    m_spriteDirect.ReleaseMouseCapture();
    return ReleaseMouse();
}

// The tree records the focus chain; the window then asks for the keys,
// without being raised (the window service's focus, not an activation).
int MGLWindowSprite::SetKeyFocus() {
    const int nResult = MGLSprite::SetKeyFocus();
    // A missing or no longer valid native handle only skips the window's part; the tree's focus is
    // set either way and its result is what the caller gets.
    if (m_hWnd != nullptr && Platform::IsNativeWindow(m_hWnd)) {
        Platform::SetNativeWindowFocus(m_hWnd);
    }
    return nResult;
}

// Handles a command that has climbed to the root. With a listener attached its answer is final,
// even false; the base class is asked only when there is none.
bool MGLWindowSprite::PassCommandUp(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                                    int32_t nPriority, bool bOverwritable) {
    if (MGLSpriteKeyListener* pListener = WindowSpriteKeyListenerOf(m_spiKey.m_refListener)) {
        return pListener->OnCommand(GetSpritePart(), strName, nParam, nCode, nPriority,
                                    bOverwritable);
    }
    return MGLSprite::PassCommandUp(strName, nParam, nCode, nPriority, bOverwritable);
}

// ---------------------------------------------------------------- locks

uint32_t MGLWindowSprite::Lock(int64_t nTimeout) {
    // This one override serves both base classes, so locking through a sprite pointer or a window
    // pointer takes the same lock and adds to the same depth.
    return LockMutex(MGLGenericWindow::m_pLock, nTimeout);
}
// The source position is not used; the call is the same as Lock.
uint32_t MGLWindowSprite::LockAtSource(const char*, int32_t, int64_t nTimeout) {
    return Lock(nTimeout);
}
uint32_t MGLWindowSprite::LockAt(const char*, int, int64_t nTimeout) {
    return Lock(nTimeout);
}
uint32_t MGLWindowSprite::ReleaseLockAll() {
    return MGLGenericWindow::m_pLock->ReleaseAll();
}
int MGLWindowSprite::UnlockTree() {
    MGLGenericWindow::m_pLock->Release();
    return 0;
}
void MGLWindowSprite::RestoreTreeLock(uint32_t nDepth) {
    MGLGenericWindow::m_pLock->Reacquire(nDepth);
}
uint32_t MGLWindowSprite::TreeLockDepth() {
    // A depth below zero is reported as 0; cast directly, -1 would turn into 4294967295.
    const int32_t n = LockDepthOf(MGLGenericWindow::m_pLock);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}
// The window-side operations go through the tree-side ones, so there is one implementation behind
// the two signatures. The result is 0 in each case.
uint32_t MGLWindowSprite::UnlockWindow() {
    return static_cast<uint32_t>(UnlockTree());
}
uint32_t MGLWindowSprite::RestoreWindowLock(uint32_t nLevels) {
    RestoreTreeLock(nLevels);
    return 0;
}
int32_t MGLWindowSprite::WindowLockDepth() {
    return static_cast<int32_t>(TreeLockDepth());
}

// ---------------------------------------------------------------- others

void MGLWindowSprite::UpdateMouseHover() {
    MGLSpriteLockScope lock(GetSpritePart(), __LINE__);
    MGLWindowPoint pt;
    // Zero means the position was obtained; otherwise the hover state stays as it is. The base
    // move is called directly, so the mouse adapter, with its listener and its id table, takes no
    // part.
    if (GetCursorPosition(pt, 0) == 0) {
        MGLSprite::OnMouseMove(static_cast<double>(pt.x), static_cast<double>(pt.y), 0);
    }
}

MGLWindowSprite* MGLWindowSprite::FindWindowSprite(VSLObject* pObject, MGLRealPoint* pPoint) {
    MGLSprite* pSprite = vslDynamicCast<MGLSprite>(pObject);
    if (pSprite == nullptr) {
        // An object that does not cast to a sprite gets one direct attempt, and the point is left
        // alone.
        return vslDynamicCast<MGLWindowSprite>(pObject);
    }
    // (a cycle of parents cannot be made, but a walk is bounded anyway)
    for (uint32_t nSteps = 0; pSprite != nullptr && nSteps < 0x100000; ++nSteps) {
        // The test comes before the mapping, so on success the point is in the space of the window
        // sprite found, not in that of its parent. If no window sprite turns up, the point has
        // already been moved up to the topmost sprite's space.
        if (MGLWindowSprite* pFound = vslDynamicCast<MGLWindowSprite>(pSprite)) {
            return pFound;
        }
        MGLSprite* pParent = pSprite->GetParent();
        if (pParent != nullptr && pPoint != nullptr) {
            pSprite->LocalToParent(pPoint);
        }
        pSprite = pParent;
    }
    return nullptr;
}

// ---------------------------------------------------------------- direct tree

void MGLWindowSprite::DirectSprite::Invalidate(const MGLBoundRect* pRect) {
    MGLSprite::Invalidate(pRect);
    // The owner is null until the window sprite's constructor body has set it, so an invalidation
    // before that has no window to update.
    if (m_pOwner != nullptr) {
        m_pOwner->PostUpdate(nullptr);
    }
}

bool MGLWindowSprite::DirectSprite::PassCommandUp(const SSystem::SString& strName, int64_t nParam,
                                                  int64_t nCode, int32_t nPriority,
                                                  bool bOverwritable) {
    if (m_pOwner != nullptr) {
        // The direct tree shares the key listener of the main tree, which can tell them apart by
        // the sprite it is given: here the direct root, there the window sprite.
        if (MGLSpriteKeyListener* pListener =
                WindowSpriteKeyListenerOf(m_pOwner->m_spiKey.m_refListener)) {
            return pListener->OnCommand(this, strName, nParam, nCode, nPriority, bOverwritable);
        }
    }
    return MGLSprite::PassCommandUp(strName, nParam, nCode, nPriority, bOverwritable);
}

void MGLWindowSprite::DirectPaint::Paint(MGLAbstractWindow*, MGLRenderContext* pContext) {
    if (m_pOwner != nullptr) {
        // No clear is requested, because a fill would wipe out what has been painted beneath this
        // tree.
        MGLSpriteWindowPaintInterface::PaintTree(&m_pOwner->m_spriteDirect, pContext, false);
    }
}

void MGLWindowSprite::DirectPaint::PreparePaint(MGLAbstractWindow*) {
    if (m_pOwner != nullptr) {
        m_pOwner->m_spriteDirect.PrepareFrame();
    }
}

bool MGLWindowSprite::DirectMouse::OnMouseMove(MGLAbstractWindow*, int32_t x, int32_t y,
                                               uint64_t flags) {
    // The id table is the main adapter's, so a pointer has the same index in both trees. The
    // coordinates go on without ParentToLocal, only widened to floating point.
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    return m_pOwner->m_spriteDirect.OnMouseMove(x, y, f);
}

void MGLWindowSprite::DirectMouse::OnMouseLeave(MGLAbstractWindow*, uint64_t flags) {
    // Mapping comes before the release, so the tree is told the index it knows the pointer by. The
    // release takes the raw id from the original flags.
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    m_pOwner->m_spriteDirect.OnMouseLeave(f);
    m_pOwner->m_spiMouse.ReleasePointerId(static_cast<uint32_t>(flags & 0xFFFF));
}

bool MGLWindowSprite::DirectMouse::OnMouseWheel(MGLAbstractWindow*, int32_t delta, int32_t x,
                                                int32_t y, uint64_t flags) {
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    return m_pOwner->m_spriteDirect.OnMouseWheel(delta, x, y, f);
}

bool MGLWindowSprite::DirectMouse::OnButtonDown(MGLAbstractWindow*, int32_t x, int32_t y,
                                                uint64_t flags) {
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    return m_pOwner->m_spriteDirect.OnButtonDown(x, y, f);
}

bool MGLWindowSprite::DirectMouse::OnButtonUp(MGLAbstractWindow*, int32_t x, int32_t y,
                                              uint64_t flags) {
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    return m_pOwner->m_spriteDirect.OnButtonUp(x, y, f);
}

bool MGLWindowSprite::DirectMouse::OnButtonDblClk(MGLAbstractWindow*, int32_t x, int32_t y,
                                                  uint64_t flags) {
    // Mapping enters an id not seen before, so a pointer whose first event is a click already has
    // its place when the tree sees it.
    const uint64_t f = m_pOwner->m_spiMouse.MapPointerFlags(flags);
    return m_pOwner->m_spriteDirect.OnButtonDblClk(x, y, f);
}

}  // namespace MirelGL
