// The generic window: the engine's implementation of the window interface
// on the platform's window service. Each top-level window has a UI thread
// of its own that creates its native window, owns it and pumps its
// messages; a child window made with a parent shares the parent's UI
// thread. Other threads reach the UI thread through two registered
// messages and a synchronous call that gives up the window lock while it
// waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/graphics/window/mgl_display_mode.h"
#include "common/graphics/window/mgl_window_view_framework.h"
#include "common/graphics/window/mgl_window_view_producer.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_stopwatch.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

// The message record PreTranslateMessage sees.
struct MGLWindowMessage {
    void* hWnd = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0;
    int16_t ptX = 0, ptY = 0;  // the cursor at the message, screen pixels
};

// A multi-byte code page for the character messages: the lead-byte test and
// the conversion to UTF-16 (units written, at most nOut). The window layer's
// own is UTF-8, where no byte is a lead byte and the service's character
// messages carry UTF-16 units that pass unchanged.
struct MGLMultiByteCodePage {
    bool (*pfnIsLeadByte)(uint8_t b) = nullptr;
    int (*pfnToUtf16)(const uint8_t* p, int n, char16_t* pOut, int nOut) = nullptr;
};

class QGX_EXPORT MGLGenericWindow : public MGLAbstractWindow {
    VSL_DECLARE_DYNAMIC(MGLGenericWindow)
public:
    // Optional flags.
    enum : uint64_t {
        flagUseDblClick = 0x1,
        flagAllowClose = 0x2,
        flagBlackBack = 0x4,
        flagEnableIME = 0x8,
        flagAllowMinimize = 0x10,
        flagGrantScreenSave = 0x20,
        flagGrantMonitorSave = 0x40,
        flagGrantPowerSuspend = 0x80,
        flagVariableWindowSize = 0x100,
        flagAllowMaximize = 0x200,
        flagChildWindow = 0x1000,
        flagPopupWindow = 0x2000,
        flagInvisibleWindow = 0x4000,
        flagOpenIME = 0x10000,
        flagDoMinimize = 0x20000,
        flagDoMaximize = 0x40000,
        flagDoNormalize = 0x80000,
    };
    // Flags of CreateWindow.
    enum : uint32_t { flagLayeredWindow = 1 };
    // Layout flags.
    enum : uint32_t {
        layoutNothing = 0,
        layoutOffsetClient = 1,
        layoutDockingLeft = 2,
        layoutDockingRight = 3,
        layoutDockingUpper = 4,
        layoutDockingUnder = 5,
        layoutDockingMask = 15,
        layoutAlignLeft = 0,
        layoutAlignTop = 0,
        layoutAlignCenter = 16,
        layoutAlignRight = 32,
        layoutAlignBottom = 32,
        layoutAlignAccording = 48,
        layoutAlignMask = 48,
        layoutTypeClient = 0,
        layoutTypeWindow = 64,
    };
    // Window style bits (the home system's numbers).
    enum : uint32_t {
        styleOverlapped = 0,
        styleMaximizeBox = 0x00010000,
        styleMinimizeBox = 0x00020000,
        styleThickFrame = 0x00040000,
        styleSysMenu = 0x00080000,
        styleCaption = 0x00C00000,
        styleClipChildren = 0x02000000,
        styleClipSiblings = 0x04000000,
        styleVisible = 0x10000000,
        styleChild = 0x40000000,
        stylePopup = 0x80000000,
        exStyleTopmost = 0x00000008,
        exStyleLayered = 0x00080000,
        classDblClks = 0x0008,
        classNoClose = 0x0200,
        classIme = 0x00010000,
    };

    class UIThreadProcedure;
    class CallMethodOnUIThreadProcedure;
    using PFN_UI_METHOD = int (MGLGenericWindow::*)(void* pData);

    explicit MGLGenericWindow(MGLWindowViewProducer* pProducer = nullptr);
    ~MGLGenericWindow() override;

    int CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth, int32_t nHeight,
                      int32_t nBitsPerPixel, int32_t nFrequency) override;
    int CloseDisplay() override;
    uint64_t GetOptionalFlags() override;
    void SetOptionalFlags(uint64_t nFlags) override;
    int ChangeCooperationLevel(int32_t nLevel) override;
    int32_t GetCooperationLevel() override;
    int ChangeDisplaySize(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                          int32_t nFrequency) override;
    int GetDisplaySize(MGLWindowSize& size) override;
    int EnableChangePhysicalMode(bool fEnable) override;
    int EnableZBuffer(bool fEnable) override;
    int SetStereoDisplayMode(const char16_t* pwszMethod, uint64_t nParam) override;
    bool IsSupportedStereoDisplayMode(const char16_t* pwszMethod) override;
    int InitWindowPosition(int32_t x, int32_t y, const MGLWindowSize* pSize) override;
    int GetNormalWindowPosition(MGLWindowPoint& pt, MGLWindowSize* pSize) override;
    int GetInternalDisplayPosition(MGLWindowRect& rectRender, MGLWindowRect& rectDisplay) override;
    int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, MGLImageObject* pTile,
                                   MGLImageObject* pLeft, MGLImageObject* pRight,
                                   MGLImageObject* pUpper, MGLImageObject* pUnder) override;
    int CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight, uint32_t nFlags,
                     MGLAbstractWindow* pParent) override;
    int CloseWindow() override;
    int SetWindowLayout(uint32_t nLayoutFlags, int32_t x, int32_t y) override;
    void ScreenPositionFromClient(MGLWindowVector& v) override;
    void ClientPositionFromScreen(MGLWindowVector& v) override;
    int PostUpdate(const MGLWindowRect* pRect) override;
    int ProcessUserInput(uint64_t nTimeout) override;
    int PostRenderingThread(SSystem::SProcedure* pProcedure) override;
    int PostUIThread(SSystem::SProcedure* pProcedure) override;
    bool IsWindowActive() override;
    int SetWindowCaption(const char16_t* pwszCaption) override;
    int ShowCursor(bool fShow) override;
    bool IsShowCursor() override;
    int SetCursor(const char16_t* pwszName) override;
    int MoveCursorPosition(int32_t x, int32_t y, int32_t nMouseId) override;
    int GetCursorPosition(MGLWindowPoint& pt, int32_t nMouseId) override;
    uint32_t GetMonitorFrequency() override;
    int AttachMenu(MGLWindowMenu* pMenu) override;
    int CaptureMouse() override;
    int ReleaseMouse() override;
    MGLRenderContext* GetRenderContext(uint32_t nFlags) override;
    void ReleaseRenderContext(MGLRenderContext* pContext) override;
    VSLObject* GetRenderDevice() override;
    uint32_t Lock(int64_t nTimeout = -1) override;
    uint32_t LockAt(const char* pszFile, int nLine, int64_t nTimeout = -1) override;
    uint32_t Unlock() override;
    uint32_t ReleaseLockAll() override;
    uint32_t RestoreLock(uint32_t nLevels) override;
    int32_t GetLockDepth() override;
    void* GetWindowHandle() override;

    // Runs fn(pData) on the UI thread and returns its result; a caller that
    // waits longer than 100 ms gives up its window lock until the call ends.
    // 1 when the call cannot reach the UI thread (or its queue ends first).
    int CallMethodOnUIThread(PFN_UI_METHOD pfn, void* pData);

    // Native window (on the UI thread).
    int OnCreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                        int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency);
    int OnCreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                       uint32_t nFlags, MGLAbstractWindow* pParent);
    int RegisterWindowClass();
    uint32_t MakeWindowStyle(uint32_t nStyle, bool fFullScreen) const;
    uint32_t MakeClassStyle(uint32_t nClassStyle) const;
    MGLWindowRect FrameThickness() const;  // left, top, right, bottom in x, y, w, h
    void ApplyWindowStyles(bool fFullScreen);
    void FitWindowToDisplay();
    int EnterFullScreen();
    int LeaveFullScreen();
    int ApplyLayout();
    void AnnounceSizes();
    void PrepareLayeredBuffers();
    void RunMessageLoop();
    // The window procedure: the record for PreTranslateMessage, then
    // HandleMessage or the default handling (on the UI thread).
    virtual intptr_t WindowProc(uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
    virtual bool PreTranslateMessage(const MGLWindowMessage& msg);
    virtual intptr_t HandleMessage(Platform::WindowHandle hWnd, uint32_t nMessage, uintptr_t wParam,
                                   intptr_t lParam);
    virtual bool DispatchMouse(MGLMouseInterface* pMouse, uint32_t nMessage, uintptr_t wParam,
                               int32_t x, int32_t y);
    virtual void OnMouseLeave();
    virtual void OnTouchInput(const Platform::TouchInput& input);
    virtual void OnPaint();
    virtual void OnTimer();
    virtual bool OnKeyDown(uint64_t nKey, uint64_t nModifiers);
    virtual bool OnKeyUp(uint64_t nKey, uint64_t nModifiers);
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual bool OnChar(char16_t wch);
    virtual bool OnImeStartComposition();
    virtual bool OnImeEndComposition();
    virtual bool OnImeComposition(intptr_t lParam);
    virtual void OnSetCursor();
    virtual void OnClose();
    int UpdateWindow(MGLWindowUpdateParameter* pParam) override;
    void UpdateLayeredContent();
    // The modifier word of the key interface from the keys held now.
    static uint64_t CurrentKeyModifiers();
    // The code page of the character messages (null: the window layer's
    // UTF-8); tests inject a double-byte one.
    static void SetMultiByteCodePage(const MGLMultiByteCodePage* pCodePage);
    // Runs on a UI thread of the window's own after its message loop ended,
    // before the thread does.
    virtual void OnUIThreadExit();

    // Read-outs for tests and the layers above.
    uint32_t GetWindowStyle() const { return m_nStyle; }
    uint32_t GetExWindowStyle() const { return m_nExStyle; }
    uint32_t GetClassStyle() const { return m_nClassStyle; }
    const SSystem::SString& GetClassName16() const { return m_strClassName; }
    bool IsNumberedClass() const { return m_fNumberedClass != 0; }
    const SSystem::SString& GetCursorName() const { return m_strCursor; }
    bool IsFullScreen() const { return m_fFullScreen != 0; }
    bool IsLayered() const { return m_fLayered != 0; }
    uint32_t GetUIThreadId() const;
    MGLDisplayMode& GetDisplayMode() { return m_displayMode; }
    // Outer rectangle of the native window (its frame as the window counts it).
    bool GetWindowRect(MGLWindowRect& rect);
    bool GetClientRect(MGLWindowRect& rect);
    int MoveWindow(const MGLWindowRect& rect, bool fRepaint);

    // The two registered messages.
    static uint32_t CallUIMessage();
    static uint32_t CallRenderMessage();
    // The window class name.
    static constexpr const char16_t* kClassName = u"ZavraQGX4_MGLGenericWindow";

    SSystem::SEnvironmentInterface* m_pEnvironment = nullptr;
    MGLWindowViewFramework m_framework;
    int32_t m_nFrameRate = 60;
    Platform::WindowHandle m_hWnd = nullptr;
    std::atomic<uint8_t> m_fExists{0};
    uint8_t m_fDisplay = 0;
    uint8_t m_fFullScreen = 0;
    uint8_t m_fLayered = 0;
    uint8_t m_fChangePhysicalMode = 0;
    uint8_t m_fRestoreFullScreen = 0;
    SSystem::SString m_strCaption;
    int32_t m_nCooperationLevel = 0;
    uint64_t m_nOptionalFlags = 0;
    MGLWindowSize m_sizeDisplay;
    MGLWindowSize m_sizeClient;
    int32_t m_nBitsPerPixel = 0, m_nFrequency = 0;
    uint32_t m_nLayoutFlags = 0;
    MGLWindowPoint m_ptLayoutOffset;
    MGLWindowSize m_sizeLayout;
    uint8_t m_fInitPosition = 0, m_fInitSize = 0;
    MGLWindowPoint m_ptInitPosition;
    MGLWindowSize m_sizeInit;
    int32_t m_rectNormal[4] = {0, 0, 0, 0};
    MGLSmartImage m_imgLayered, m_imgLayeredDepth;
    uint8_t m_fShowCursor = 0;
    SSystem::SString m_strCursor;
    MGLWindowMenu* m_pMenu = nullptr;
    SSystem::SSmartReference<MGLAbstractWindow> m_refParent;
    std::vector<SSystem::SSmartReference<MGLAbstractWindow>> m_children;
    uint8_t m_fPainting = 0, m_fDestroying = 0;
    SSystem::SThread m_thread;
    SSystem::SSignalEvent m_evCreated;
    SSystem::SSignalEvent m_evClosed;
    int32_t m_nCreateResult = 1;
    SSystem::SMutex* m_pLock = nullptr;
    UIThreadProcedure* m_pCreateProcedure = nullptr;
    uint32_t m_msgCallUI = 0, m_msgCallRender = 0;
    MGLDisplayMode m_displayMode;
    SSystem::SString m_strClassName;
    uint8_t m_fNumberedClass = 0;
    Platform::WindowCapabilities m_capabilities;
    uint32_t m_blendLayered = 0;
    uint8_t m_fTrackLeave = 1;
    std::atomic<uint8_t> m_fActive{0};
    uint8_t m_fFirstSize = 0;
    std::atomic<uint8_t> m_fReportFps{0};
    int32_t m_nLeadByte = -1;  // pending lead byte of WM_CHAR, -1 none
    std::atomic<uint32_t> m_nFrameCount{0};
    uint32_t m_nLastFps = 0;  // frames of the last whole second
    SSystem::SStopwatch m_swFps;
    std::vector<uint32_t> m_touchIds;
    int32_t m_nRenderLockDepth = 0;  // lock depth when a render began
    uint8_t m_fHoldingScreenSaver = 0, m_fHoldingSuspend = 0;

private:
    int DestroyStep(void*);
    int CloseStep(void*);
    int ProcessUserInputStep(void* pData);
    int SetOptionalFlagsStep(void*);
    int StereoModeStep(void* pData);
    int CooperationStep(void* pData);
    int DisplaySizeStep(void* pData);
    int LayoutStep(void*);
    int CreateNativeWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                           Platform::WindowHandle hParent);
    void SetIcon();
    Platform::WindowStyle ServiceStyle() const;
    void CompactChildren();
    MGLGenericWindow* RootWindow();
    void RunProcedure(SSystem::SProcedure* pProcedure);
    // Waits for the UI thread to tell how creation went; after a failure on
    // a thread of the window's own, also for that thread to end.
    int WaitForCreation(bool bOwnThread);
    void DispatchCommand(const char16_t* pwszName, uint64_t nParam);
    void OnSizeMessage(uintptr_t wParam);
    void OnActivateMessage(uintptr_t wParam, intptr_t lParam);
    bool OnSizingMessage(uint32_t nEdge, Platform::SizingRect* pRect);
    intptr_t OnSysCommand(uintptr_t wParam, intptr_t lParam);
    void OnTouchMessage(uintptr_t wParam, intptr_t lParam);
    char16_t DecodeCharMessage(uintptr_t wParam, bool* pfPending);
    void RenderAndPresent(bool fVSync);
    void UpdatePowerHolds();

    uint32_t m_nStyle = 0;
    uint32_t m_nExStyle = 0;
    uint32_t m_nClassStyle = 0;
};

// Procedure that creates the window on its UI thread (and, on a thread of
// the window's own, runs its message loop until the window is gone).
class MGLGenericWindow::UIThreadProcedure : public SSystem::SProcedure {
public:
    MGLGenericWindow* m_pWindow = nullptr;
    bool m_fDisplay = false;
    SSystem::SString m_strCaption;
    int32_t m_nLevel = 0, m_nWidth = 0, m_nHeight = 0, m_nBitsPerPixel = 0, m_nFrequency = 0;
    uint32_t m_nFlags = 0;
    MGLAbstractWindow* m_pParent = nullptr;
    uint32_t Run() override;
};

// A call carried to the UI thread. It is shared by the caller and the
// message that carries it, and lives until both have let go, so a caller
// that stops waiting never leaves the UI thread a dangling call.
class MGLGenericWindow::CallMethodOnUIThreadProcedure : public SSystem::SProcedure {
public:
    CallMethodOnUIThreadProcedure(MGLGenericWindow* pWindow, PFN_UI_METHOD pfn, void* pData);
    uint32_t Run() override;
    void OnEnd() override;
    // The message was dropped without running: the call fails with 1.
    void Fail();
    void AddRef() { m_nRefs.fetch_add(1); }
    void Release() {
        if (m_nRefs.fetch_sub(1) == 1) {
            delete this;
        }
    }

    MGLGenericWindow* m_pWindow;
    PFN_UI_METHOD m_pfn;
    void* m_pData;
    SSystem::SSignalEvent m_event;
    std::atomic<int> m_nResult{1};

private:
    std::atomic<int> m_nRefs{1};
};

// The window whose native window the calling thread is making now: the
// first message of a native window comes before its handle is known.
MGLGenericWindow*& t_pCreatingWindow();

// The window library's set-up (once; every generic window's construction
// runs it): the platform's message handlers, the message-box owner of the
// system layer (the given window, else the first listed one) and the wait
// pump that keeps a waiting UI thread's window painted.
QGX_EXPORT void mglInstallWindowMessageHandlers();

// Queues the procedure for the message loop of the UI thread with that id
// when the thread owns one of the program's generic windows: the loop's next
// pump runs it (never at once, not even when called on that thread), whether
// or not that window still exists then. 0 queued; 1 when the thread owns no
// window or its queue has ended. A procedure still queued when the thread's
// queue ends is dropped without running and without its end notification.
QGX_EXPORT int mglPostUIThreadById(uint32_t nThreadId, SSystem::SProcedure* pProcedure);

// The object as a window (the checked cast), or null: what the VM's
// "SSystem::MessageBox" resolver answers (the graphics bindings install it
// with VCSMirel2Processor::SetMessageBoxWindowResolver).
QGX_EXPORT MGLAbstractWindow* mglWindowOfObject(VSLObject* pObject);

}  // namespace MirelGL
