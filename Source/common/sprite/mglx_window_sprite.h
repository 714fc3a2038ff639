// The window sprite: a game window whose client area is a sprite tree. One
// object is the root sprite of the tree and a complete window; three small
// adapters turn the window's paint, timer, mouse, key, character and command
// events into sprite operations on the root, and offer what the tree does not
// handle to a listener a client attached. A second tree, the direct sprite,
// is painted over the whole client area after the views and gets mouse input
// first, in raw client pixels.
//
// The window and the root of the tree share one lock: the window's.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DRenderContextInterface;
class MGLWindowSprite;

// The render context a window hands to its paint interfaces is a 3D render
// context (a paint context first).
inline S3DRenderContextInterface* mglRenderContextInterfaceOf(MGLRenderContext* pContext) {
    return reinterpret_cast<S3DRenderContextInterface*>(pContext);
}

// The runtime-class records of the window's callback interfaces, which the
// adapters answer kind tests and casts for.
struct QGX_EXPORT MGLWindowInterfaceClasses {
    static VSLRuntimeClass m_PaintInterface;
    static VSLRuntimeClass m_TimerInterface;
    static VSLRuntimeClass m_MouseInterface;
    static VSLRuntimeClass m_KeyInterface;
    static VSLRuntimeClass m_CharInputInterface;
    static VSLRuntimeClass m_CommandInterface;
};

// Paint and timer adapter: paints the bound sprite's tree and ticks it.
class QGX_EXPORT MGLSpriteWindowPaintInterface : public MGLPaintInterface,
                                                 public MGLTimerInterface,
                                                 public VSLObject {
public:
    MGLSpriteWindowPaintInterface();
    MGLSpriteWindowPaintInterface(const MGLSpriteWindowPaintInterface&) = delete;
    MGLSpriteWindowPaintInterface& operator=(const MGLSpriteWindowPaintInterface&) = delete;

    void Paint(MGLAbstractWindow* pWindow, MGLRenderContext* pContext) override;
    void PreparePaint(MGLAbstractWindow* pWindow) override;
    void OnTimer(MGLAbstractWindow* pWindow, uint64_t nCount) override;

    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // True for the adapter's class and each interface it implements.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    // The sub-object of an interface, the adapter for its own class.
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Binds the adapter to a sprite (null: unbound) and restarts the tick
    // clock from now.
    void Bind(MGLSprite* pSprite);
    MGLSprite* GetSprite() const { return m_pSprite; }
    uint64_t GetLastTick() const { return m_msecLastTick; }

    // The process-wide tick clock (null: the system's 64-bit millisecond
    // counter); tests install one of their own. Returns the previous one.
    using ClockFunction = uint64_t (*)();
    static ClockFunction SetTickClock(ClockFunction pfnClock);
    // Reads the clock under SSystem::g_csmutexGlobal.
    static uint64_t ReadTickClock();

    // The paint of one tree through a render context: optionally cleared
    // with the sprite's fill colour, the parallax view and values, then the
    // sprite's PreparePaint, Paint and EndPaint.
    static void PaintTree(MGLSprite* pSprite, MGLRenderContext* pContext, bool fClear);

    MGLSprite* m_pSprite = nullptr;
    uint64_t m_msecLastTick = 0;
};

// Mouse adapter; also keeps the table that maps pointer ids to the small
// indices the sprite tree sees, for both mouse paths of a window sprite.
class QGX_EXPORT MGLSpriteWindowMouseInterface : public MGLMouseInterface, public VSLObject {
public:
    static constexpr uint32_t kMaxPointerIds = 256;

    MGLSpriteWindowMouseInterface() = default;
    MGLSpriteWindowMouseInterface(const MGLSpriteWindowMouseInterface&) = delete;
    MGLSpriteWindowMouseInterface& operator=(const MGLSpriteWindowMouseInterface&) = delete;

    bool OnMouseMove(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;
    void OnMouseLeave(MGLAbstractWindow* pWindow, uint64_t flags) override;
    bool OnMouseWheel(MGLAbstractWindow* pWindow, int32_t delta, int32_t x, int32_t y,
                      uint64_t flags) override;
    bool OnButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;
    bool OnButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;
    bool OnButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;

    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // True for the adapter's class and each interface it implements.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    // The sub-object of an interface, the adapter for its own class.
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Re-points the listener (null: none) under SSystem::g_csmutexGlobal.
    void SetMouseListener(MGLSpriteMouseListener* pListener);
    MGLSpriteMouseListener* GetMouseListener() const { return m_refListener.Get(); }

    // The index of a pointer id (the low 16 bits of the pointer flags): its
    // place in the table, entered at the lowest free place from 1 when new
    // (the mouse, id 0, always has place 0).
    uint32_t MapPointerId(uint32_t nId);
    // Frees the place of an id: the table ends before it when no later
    // place is in use, else the place holds 0.
    void ReleasePointerId(uint32_t nId);
    // The pointer flags with the id replaced by its index.
    uint64_t MapPointerFlags(uint64_t flags);
    const SSystem::SArray<uint32_t>& GetPointerIds() const { return m_arrayMouseID; }

    MGLSprite* m_pSprite = nullptr;
    SSystem::SArray<uint32_t> m_arrayMouseID;
    SSystem::SSmartReference<MGLSpriteMouseListener> m_refListener;

private:
    enum class Button { kDown, kUp, kDblClk, kWheel };
    bool Dispatch(Button kind, int32_t delta, int32_t x, int32_t y, uint64_t flags);
};

// Key, character and command adapter.
class QGX_EXPORT MGLSpriteWindowKeyInterface : public MGLKeyInterface,
                                               public MGLCharInputInterface,
                                               public MGLCommandInterface,
                                               public VSLObject {
public:
    MGLSpriteWindowKeyInterface() = default;
    MGLSpriteWindowKeyInterface(const MGLSpriteWindowKeyInterface&) = delete;
    MGLSpriteWindowKeyInterface& operator=(const MGLSpriteWindowKeyInterface&) = delete;

    bool OnKeyDown(MGLAbstractWindow* pWindow, uint64_t nVirtKey, uint64_t flags) override;
    bool OnKeyUp(MGLAbstractWindow* pWindow, uint64_t nVirtKey, uint64_t flags) override;
    void OnSetFocus(MGLAbstractWindow* pWindow) override;
    void OnKillFocus(MGLAbstractWindow* pWindow) override;
    bool OnChar(MGLAbstractWindow* pWindow, char16_t wch) override;
    bool OnImeStartComposition(MGLAbstractWindow* pWindow,
                               MGLImeCompositionRequest* pRequest) override;
    void OnImeEndComposition(MGLAbstractWindow* pWindow) override;
    bool OnImeComposition(MGLAbstractWindow* pWindow, const MGLImeComposition* pComp) override;
    bool OnCommand(MGLAbstractWindow* pWindow, const char16_t* pwszCommand, uint64_t nParam1,
                   uint64_t nParam2) override;

    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // True for the adapter's class and each interface it implements.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    // The sub-object of an interface, the adapter for its own class.
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Re-points the listener (null: none) under SSystem::g_csmutexGlobal.
    void SetKeyListener(MGLSpriteKeyListener* pListener);
    MGLSpriteKeyListener* GetKeyListener() const { return m_refListener.Get(); }

    // The priority a window command reaches the tree with: commandHigh (5)
    // for "ID_APP_EXIT", "ID_APP_BACK" and "ID_APP_SUSPEND", else 0.
    static int32_t CommandPriority(const SSystem::SString& strName);

    MGLSprite* m_pSprite = nullptr;
    SSystem::SSmartReference<MGLSpriteKeyListener> m_refListener;
};

// The two sides of the window sprite whose lock operations share names but
// not result types: each forwards to an operation of its own name.
class QGX_EXPORT MGLWindowSpriteTreeSide : public MGLSprite {
public:
    int Unlock() override { return UnlockTree(); }
    void RestoreLock(uint32_t nDepth) override { RestoreTreeLock(nDepth); }
    uint32_t GetLockDepth() override { return TreeLockDepth(); }

protected:
    virtual int UnlockTree() = 0;
    virtual void RestoreTreeLock(uint32_t nDepth) = 0;
    virtual uint32_t TreeLockDepth() = 0;
};

class QGX_EXPORT MGLWindowSpriteWindowSide : public MGLWindow {
public:
    uint32_t Unlock() override { return UnlockWindow(); }
    uint32_t RestoreLock(uint32_t nLevels) override { return RestoreWindowLock(nLevels); }
    int32_t GetLockDepth() override { return WindowLockDepth(); }

protected:
    virtual uint32_t UnlockWindow() = 0;
    virtual uint32_t RestoreWindowLock(uint32_t nLevels) = 0;
    virtual int32_t WindowLockDepth() = 0;
};

class QGX_EXPORT MGLWindowSprite : public MGLWindowSpriteTreeSide,
                                   public MGLWindowSpriteWindowSide {
    VSL_DECLARE_DYNAMIC(MGLWindowSprite)
public:
    // The root of the direct tree.
    class QGX_EXPORT DirectSprite : public MGLSprite {
    public:
        void Invalidate(const MGLBoundRect* pRect) override;
        bool PassCommandUp(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                           int32_t nPriority, bool bOverwritable) override;
        MGLWindowSprite* m_pOwner = nullptr;
    };

    // The direct paint interface: paints the direct tree, never cleared.
    class QGX_EXPORT DirectPaint : public MGLPaintInterface {
    public:
        void Paint(MGLAbstractWindow* pWindow, MGLRenderContext* pContext) override;
        void PreparePaint(MGLAbstractWindow* pWindow) override;
        MGLWindowSprite* m_pOwner = nullptr;
    };

    // The direct mouse interface: feeds the direct tree raw client pixels,
    // through the mouse adapter's pointer-id table, with no listener.
    class QGX_EXPORT DirectMouse : public MGLMouseInterface {
    public:
        bool OnMouseMove(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;
        void OnMouseLeave(MGLAbstractWindow* pWindow, uint64_t flags) override;
        bool OnMouseWheel(MGLAbstractWindow* pWindow, int32_t delta, int32_t x, int32_t y,
                          uint64_t flags) override;
        bool OnButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                          uint64_t flags) override;
        bool OnButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags) override;
        bool OnButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                            uint64_t flags) override;
        MGLWindowSprite* m_pOwner = nullptr;
    };

    using MGLSprite::operator new;
    using MGLSprite::operator delete;

    MGLWindowSprite();
    MGLWindowSprite(const MGLWindowSprite&) = delete;
    MGLWindowSprite& operator=(const MGLWindowSprite&) = delete;
    // Takes the interfaces out of the window first (under its lock), so
    // that no event reaches the adapters once they are gone.
    ~MGLWindowSprite() override;

    // The two halves.
    MGLSprite* GetSpritePart() { return static_cast<MGLSprite*>(this); }
    MGLWindow* GetWindowPart() { return static_cast<MGLWindow*>(this); }

    // ------------------------------------------------ sprite part
    void TickFrame(int64_t nMilliSec) override;
    void Invalidate(const MGLBoundRect* pRect) override;
    bool GetFillBackColor(uint32_t* pArgb) override;
    int SetFillBackColor(uint32_t argb, bool bFill) override;
    int SetMouseCapture() override;
    int ReleaseMouseCapture() override;
    int SetKeyFocus() override;
    bool PassCommandUp(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                       int32_t nPriority, bool bOverwritable) override;
    // Both sides: the window's lock.
    uint32_t Lock(int64_t nTimeout) override;
    uint32_t LockAtSource(const char* pszFile, int32_t nLine, int64_t nTimeout) override;
    uint32_t ReleaseLockAll() override;

    // ------------------------------------------------ window part
    int CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth, int32_t nHeight,
                      int32_t nBitsPerPixel, int32_t nFrequency) override;
    int CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight, uint32_t nFlags,
                     MGLAbstractWindow* pParent) override;
    uint32_t LockAt(const char* pszFile, int nLine, int64_t nTimeout) override;

    // ------------------------------------------------ others
    // Under the sprite lock: the base mouse move at the cursor (mouse id 0),
    // so hover states follow a tree that moved under a still cursor.
    void UpdateMouseHover();
    // The first object from pObject up the parents that is a window
    // sprite; the point, when given, is mapped into each parent's space on
    // the way. Null when there is none.
    static MGLWindowSprite* FindWindowSprite(VSLObject* pObject, MGLRealPoint* pPoint = nullptr);

    MGLSpriteWindowPaintInterface m_spiPaint;
    MGLSpriteWindowMouseInterface m_spiMouse;
    MGLSpriteWindowKeyInterface m_spiKey;
    DirectSprite m_spriteDirect;
    DirectPaint m_directPaint;
    DirectMouse m_directMouse;
    bool m_fillBack = true;
    uint32_t m_argbFillBack = 0;

protected:
    int UnlockTree() override;
    void RestoreTreeLock(uint32_t nDepth) override;
    uint32_t TreeLockDepth() override;
    uint32_t UnlockWindow() override;
    uint32_t RestoreWindowLock(uint32_t nLevels) override;
    int32_t WindowLockDepth() override;

private:
    void InstallInterfaces();
    void RepaintWithInterfaces();
};

}  // namespace MirelGL
