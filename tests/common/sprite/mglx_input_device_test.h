// A window for the game-device tests: a headless native window for the
// capture, and a UI thread that runs procedures at once, later, or never.
#pragma once

#include <vector>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_thread.h"
#include "platform/ui/window_service.h"
#include "support/window_display.h"

namespace qgx_test {

class JoyStickTestWindow : public MirelGL::MGLAbstractWindow {
public:
    // Now runs a procedure inside PostUIThread, Later queues it and still reports success, and
    // Never reports failure without keeping it.
    enum class Mode { Now, Later, Never };

    JoyStickTestWindow() {
        Platform::NativeWindowParams params;
        params.className = "QgxJoyStickTest";
        params.title = "joystick";
        params.client = {0, 0, 32, 32};
        m_hWnd = Platform::CreateNativeWindow(params);
    }
    ~JoyStickTestWindow() override {
        // Queued procedures run while the native window still exists, because a capture may need
        // its handle.
        RunLater();
        if (m_hWnd != nullptr) {
            Platform::DestroyNativeWindow(m_hWnd);
        }
    }

    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MirelGL::MGLRenderContext* GetRenderContext(uint32_t) override { return nullptr; }
    void ReleaseRenderContext(MirelGL::MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return m_hWnd; }

    // Returns 0 when the procedure was run or queued. The queue holds plain pointers that this
    // class does not delete, so a procedure must stay valid until RunLater.
    int PostUIThread(SSystem::SProcedure* pProcedure) override {
        switch (m_mode) {
            case Mode::Now:
                Run(pProcedure);
                return 0;
            case Mode::Later:
                m_later.push_back(pProcedure);
                return 0;
            case Mode::Never:
            default:
                return 1;
        }
    }
    // Runs the procedures held back.
    void RunLater() {
        std::vector<SSystem::SProcedure*> later;
        // Swapping first keeps the loop valid if a procedure posts another one; that one waits for
        // the next call.
        later.swap(m_later);
        for (SSystem::SProcedure* p : later) {
            Run(p);
        }
    }

    void SetMode(Mode mode) { m_mode = mode; }
    Platform::WindowHandle GetNative() const { return m_hWnd; }

private:
    static void Run(SSystem::SProcedure* p) {
        p->OnBegin();
        p->Run();
        p->OnEnd();
    }

    // Being a member, this is built before the constructor body creates the native window and
    // destroyed after the destructor body has closed it.
    HeadlessWindows m_headless;
    Platform::WindowHandle m_hWnd = nullptr;
    Mode m_mode = Mode::Now;
    std::vector<SSystem::SProcedure*> m_later;
};

}  // namespace qgx_test
