// The engine window as a VM object. VM code creates it, drives it through
// the window natives and registers VM objects as its paint, mouse, timer,
// key, character-input and command interfaces; the window's events reach
// them as virtual calls on the VM's host-call thread under
// SSystem::g_mutexGlobal. The wrapper records how the window was created
// and configured, so that a saved VM state recreates the same window.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class StandardVM;

class QGX_EXPORT WindowObject : public Object,
                                public MirelGL::MGLWindow,
                                public MirelGL::MGLTimerInterface,
                                public MirelGL::MGLKeyInterface,
                                public MirelGL::MGLCharInputInterface,
                                public MirelGL::MGLCommandInterface {
    VSL_DECLARE_DYNAMIC(WindowObject)
public:
    // The recorded arguments of the creating and configuring calls, saved
    // as they are (little-endian).
    struct CreationSettings {
        int32_t nMode;  // 0 none, 1 full-screen display, 2 window
        int32_t nLevel;
        int32_t nWidth;
        int32_t nHeight;
        int32_t nThird;
        int32_t nFourth;
        uint32_t nWindowFlags;
        uint32_t nReserved;
        uint64_t nOptionalFlags;
        uint32_t hParent;
        uint32_t nLayout[3];
        uint8_t fPhysicalMode;
        uint8_t fZBuffer;
        uint8_t nReserved2[6];
    };
    static_assert(sizeof(CreationSettings) == 64, "the creation settings are 64 bytes");

    // Modes of the settings.
    enum : int32_t { MODE_NONE = 0, MODE_DISPLAY = 1, MODE_WINDOW = 2 };
    // The VM interface table's entries.
    enum : uint32_t {
        VMI_PAINT = 0,
        VMI_DIRECT_PAINT,
        VMI_TIMER,
        VMI_MOUSE,
        VMI_DIRECT_MOUSE,
        VMI_KEY,
        VMI_CHAR_INPUT,
        VMI_COMMAND,
        VMI_COUNT
    };
    // The input-method block handed to VM code, and its text limits.
    static constexpr uint32_t IME_BLOCK_SIZE = 176;
    static constexpr uint32_t IME_FACE_UNITS = 32;

    class MGLPaintCaller : public MirelGL::MGLPaintInterface {
    public:
        void Paint(MirelGL::MGLAbstractWindow* pWindow,
                   MirelGL::MGLRenderContext* pContext) override;
        void PreparePaint(MirelGL::MGLAbstractWindow* pWindow) override;
        WindowObject* m_pWindow = nullptr;
        uint64_t m_nObject = 0;
        uint64_t m_nRenderContext = 0;
    };
    class MGLMouseCaller : public MirelGL::MGLMouseInterface {
    public:
        bool OnMouseMove(MirelGL::MGLAbstractWindow*, int32_t x, int32_t y,
                         uint64_t flags) override;
        void OnMouseLeave(MirelGL::MGLAbstractWindow*, uint64_t flags) override;
        bool OnMouseWheel(MirelGL::MGLAbstractWindow*, int32_t delta, int32_t x, int32_t y,
                          uint64_t flags) override;
        bool OnButtonDown(MirelGL::MGLAbstractWindow*, int32_t x, int32_t y,
                          uint64_t flags) override;
        bool OnButtonUp(MirelGL::MGLAbstractWindow*, int32_t x, int32_t y, uint64_t flags) override;
        bool OnButtonDblClk(MirelGL::MGLAbstractWindow*, int32_t x, int32_t y,
                            uint64_t flags) override;
        WindowObject* m_pWindow = nullptr;
        uint64_t m_nObject = 0;
    };
    class MGLProcedureCaller : public SSystem::SProcedure {
    public:
        MGLProcedureCaller(WindowObject* pWindow, uint64_t nObject)
            : m_pWindow(pWindow), m_nObject(nObject) {}
        void OnBegin() override;
        uint32_t Run() override;
        void OnEnd() override;
        WindowObject* m_pWindow;
        uint64_t m_nObject;
    };

    explicit WindowObject(VirtualMachine* pVM);
    ~WindowObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::Window"; }
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override {
        return SaveState(pFile, pVM, pContext);
    }
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override {
        return LoadState(pFile, pVM, pContext);
    }
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;

    // The overridden window operations, which record their arguments.
    int CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth, int32_t nHeight,
                      int32_t nBitsPerPixel, int32_t nFrequency) override;
    int CloseDisplay() override;
    void SetOptionalFlags(uint64_t nFlags) override;
    int ChangeCooperationLevel(int32_t nLevel) override;
    int ChangeDisplaySize(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                          int32_t nFrequency) override;
    int EnableChangePhysicalMode(bool fEnable) override;
    int EnableZBuffer(bool fEnable) override;
    int SetStereoDisplayMode(const char16_t* pwszMethod, uint64_t nParam) override;
    int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor,
                                   MirelGL::MGLImageObject* pTile, MirelGL::MGLImageObject* pLeft,
                                   MirelGL::MGLImageObject* pRight, MirelGL::MGLImageObject* pUpper,
                                   MirelGL::MGLImageObject* pUnder) override;
    int CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight, uint32_t nFlags,
                     MirelGL::MGLAbstractWindow* pParent) override;
    int CloseWindow() override;
    int SetWindowLayout(uint32_t nLayoutFlags, int32_t x, int32_t y) override;

    // The timer, key, character-input and command interfaces.
    void OnTimer(MirelGL::MGLAbstractWindow*, uint64_t nCount) override;
    bool OnKeyDown(MirelGL::MGLAbstractWindow*, uint64_t nKey, uint64_t flags) override;
    bool OnKeyUp(MirelGL::MGLAbstractWindow*, uint64_t nKey, uint64_t flags) override;
    void OnSetFocus(MirelGL::MGLAbstractWindow*) override;
    void OnKillFocus(MirelGL::MGLAbstractWindow*) override;
    bool OnChar(MirelGL::MGLAbstractWindow*, char16_t wch) override;
    bool OnImeStartComposition(MirelGL::MGLAbstractWindow*,
                               MirelGL::MGLImeCompositionRequest* pRequest) override;
    void OnImeEndComposition(MirelGL::MGLAbstractWindow*) override;
    bool OnImeComposition(MirelGL::MGLAbstractWindow*,
                          const MirelGL::MGLImeComposition* pComp) override;
    bool OnCommand(MirelGL::MGLAbstractWindow*, const char16_t* pwszCommand, uint64_t nParam1,
                   uint64_t nParam2) override;
    // The generic window's own handlers of the same names stay reachable.
    using MGLGenericWindow::OnChar;
    using MGLGenericWindow::OnImeComposition;
    using MGLGenericWindow::OnImeEndComposition;
    using MGLGenericWindow::OnImeStartComposition;
    using MGLGenericWindow::OnKeyDown;
    using MGLGenericWindow::OnKeyUp;
    using MGLGenericWindow::OnKillFocus;
    using MGLGenericWindow::OnSetFocus;
    using MGLGenericWindow::OnTimer;

    // Stores a VM interface pointer (under SSystem::g_mutexGlobal) and
    // returns the previous one.
    uint64_t SetVMInterface(uint32_t nWhich, uint64_t nObject);
    uint64_t GetVMInterface(uint32_t nWhich) const { return m_nInterfaces[nWhich]; }
    // Posts a new procedure caller to the rendering or UI thread; the
    // engine's result (the caller is deleted when the post is refused).
    int PostProcedure(uint64_t nObject, bool bUIThread);

    // The render-context objects handed out by GetRenderContext: they are
    // kept, and lose their context when the window closes or goes.
    void AddHandedOutContext(RenderContextObject* pObject);
    bool IsHandedOutContext(Object* pObject);
    void ClearHandedOutContexts();

    const CreationSettings& GetSettings() const { return m_settings; }
    const SSystem::SString& GetRecordedCaption() const { return m_strCaption; }
    const SSystem::SString& GetStereoName() const { return m_strStereo; }
    const uint32_t* GetStereoArguments() const { return m_nStereo; }
    const uint32_t* GetExteriorFrame() const { return m_nExteriorFrame; }
    uint32_t GetRenderContextHandle() const { return m_hRenderContext; }
    // The event calls into VM code go here: virtual nIndex of the object
    // with the object as `this` and then the slots (at most 7); r0 of the
    // call, 0 when nothing was called. pbCalled tells whether VM code ran.
    uint64_t CallEvent(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs, uint32_t nCount,
                       bool* pbCalled = nullptr);
    uint64_t WindowReference() const { return uint64_t(GetHandle()) << 32; }

private:
    StandardVM* GetStandardVM() const;
    void InstallCallers();
    void RefreshCallers();
    bool CallWithInterface(uint32_t nWhich, uint32_t nIndex, const uint64_t* pArgs,
                           uint32_t nCount);
    static void OnFrameImageReleased(KeptObject* pKeeper, Object* pKept, void* pUser);

    SSystem::SString m_strCaption;
    CreationSettings m_settings{};
    SSystem::SString m_strStereo;
    uint32_t m_nStereo[2] = {};
    uint32_t m_nExteriorFrame[7] = {};
    VirtualMachine* m_pVM;
    uint32_t m_hRenderContext = 0;
    MGLPaintCaller m_paint, m_directPaint;
    MGLMouseCaller m_mouse, m_directMouse;
    uint64_t m_nInterfaces[VMI_COUNT] = {};

    KeptObject m_ownContext;
    std::vector<KeptObject*> m_handedOut;
    KeptObject* m_pFrameKeeps[5] = {};
    MirelGL::MGLImageObject* m_pFrameImages[5] = {};
    char16_t m_wszImeFace[IME_FACE_UNITS + 1] = {};
};

}  // namespace VCSMirel2
