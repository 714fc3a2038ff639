#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/graphics/window/mgl_window_menu.h"
#include "common/vm_bindings/graphics/vcs_window_natives.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "graphics_bindings_test_support.h"
#include "support/window_display.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using MirelGL::MGLAbstractWindow;

// An engine window that is a VM object but no window wrapper.
class PlainWindowObject : public Object, public MirelGL::MGLWindow {
public:
    const char16_t* GetVMClassName() const override { return u"Test::PlainWindow"; }
    bool IsKindOf(const VSLRuntimeClass* pClass) const override {
        return Object::IsKindOf(pClass) || MGLWindow::IsKindOf(pClass);
    }
    void* DynamicCast(const VSLRuntimeClass* pClass) override {
        if (void* p = Object::DynamicCast(pClass)) {
            return p;
        }
        return MGLWindow::DynamicCast(pClass);
    }
};

class WindowRig : public GraphicsRig {
public:
    WindowRig() {
        m_nWindow = Add(vcs_new_object_MirelGL_Window(Ctx(), 0));
        m_pWindow = ObjectOf<WindowObject>(m_nWindow);
    }
    std::u16string Create() {
        return Call(u"MirelGL::Window::CreateWindow", {m_nWindow, Text(u"test"), 64, 48, 0, 0});
    }
    uint64_t m_nWindow;
    WindowObject* m_pWindow;

private:
    qgx_test::HeadlessWindows m_headless;
};

// The window lock for a scope. Drawing outside a frame (GetRenderContext to
// ReleaseRenderContext) is done under it, as VM code running under the global
// mutex does; without it the UI thread's paint uses the same producer at once.
class HoldWindowLock {
public:
    explicit HoldWindowLock(WindowObject* pWindow) : m_pWindow(pWindow) { m_pWindow->Lock(-1); }
    ~HoldWindowLock() { m_pWindow->Unlock(); }
    HoldWindowLock(const HoldWindowLock&) = delete;
    HoldWindowLock& operator=(const HoldWindowLock&) = delete;

private:
    WindowObject* m_pWindow;
};

uint64_t Signed(int32_t n) {
    return uint64_t(int64_t(n));
}

// Events before any interface, or with a 0 pointer, are unhandled and call
// nothing; with an interface they reach its virtual functions with the
// slots of the table (sign-extended coordinates, the engine's wheel delta);
// a failing VM function reports unhandled.
TEST(VmWindowObject, EventsReachTheVMInterfaces) {
    WindowRig rig;
    ASSERT_EQ(rig.Create(), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    MGLAbstractWindow* pWindow = rig.m_pWindow;
    const uint64_t nWindowRef = rig.m_nWindow;
    ASSERT_NE(pWindow->m_pMouseInterface, nullptr);
    EXPECT_FALSE(pWindow->m_pMouseInterface->OnMouseMove(pWindow, 1, 2, 0));
    EXPECT_FALSE(pWindow->m_pKeyInterface->OnKeyDown(pWindow, 65, 0));
    EXPECT_TRUE(rig.Calls().empty());

    const uint64_t nMouse = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetMouseInterface", {rig.m_nWindow, nMouse}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    const uint64_t nFlags = 0x10000;
    struct Case {
        std::function<bool()> event;
        uint32_t nVirtual;
        std::vector<uint64_t> args;
    } cases[] = {
        {[&] { return pWindow->m_pMouseInterface->OnMouseMove(pWindow, -5, 7, nFlags); },
         0,
         {nMouse, nWindowRef, Signed(-5), 7, nFlags}},
        {[&] {
             pWindow->m_pMouseInterface->OnMouseLeave(pWindow, nFlags);
             return true;
         },
         1,
         {nMouse, nWindowRef, nFlags}},
        {[&] {
             return pWindow->m_pMouseInterface->OnMouseWheel(pWindow, MirelGL::MGLWheelDelta(-120),
                                                             3, -4, 0);
         },
         2,
         {nMouse, nWindowRef, Signed(MirelGL::MGLWheelDelta(-120)), 3, Signed(-4), 0}},
        {[&] { return pWindow->m_pMouseInterface->OnButtonDown(pWindow, 1, 2, nFlags); },
         3,
         {nMouse, nWindowRef, 1, 2, nFlags}},
        {[&] { return pWindow->m_pMouseInterface->OnButtonUp(pWindow, 1, 2, 0); },
         4,
         {nMouse, nWindowRef, 1, 2, 0}},
        {[&] { return pWindow->m_pMouseInterface->OnButtonDblClk(pWindow, 1, 2, 0); },
         5,
         {nMouse, nWindowRef, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        rig.Clear();
        EXPECT_TRUE(c.event()) << c.nVirtual;
        EXPECT_EQ(rig.Calls(), std::vector<uint32_t>{c.nVirtual});
        EXPECT_EQ(rig.LastArgs(), c.args) << c.nVirtual;
    }

    // Key, timer and character interfaces read the table.
    const uint64_t nKey = rig.VirtualObject(8, 1);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetKeyInterface", {rig.m_nWindow, nKey}), u"<null>");
    rig.Clear();
    EXPECT_TRUE(pWindow->m_pKeyInterface->OnKeyDown(pWindow, 65, 0x100000));
    EXPECT_EQ(rig.LastArgs(), (std::vector<uint64_t>{nKey, nWindowRef, 65, 0x100000}));
    // Virtual 1 fails: unhandled.
    EXPECT_FALSE(pWindow->m_pKeyInterface->OnKeyUp(pWindow, 65, 0));
    pWindow->m_pKeyInterface->OnKillFocus(pWindow);
    EXPECT_EQ(rig.Calls().back(), 3u);
    const uint64_t nTimer = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetTimerInterface", {rig.m_nWindow, nTimer}), u"<null>");
    rig.Clear();
    pWindow->m_pTimerInterface->OnTimer(pWindow, 0x100000001ull);
    EXPECT_EQ(rig.LastArgs(), (std::vector<uint64_t>{nTimer, nWindowRef, 0x100000001ull}));
    const uint64_t nChar = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetCharInputInterface", {rig.m_nWindow, nChar}),
              u"<null>");
    rig.Clear();
    EXPECT_TRUE(pWindow->m_pCharInputInterface->OnChar(pWindow, char16_t(0xFF21)));
    EXPECT_EQ(rig.LastArgs(), (std::vector<uint64_t>{nChar, nWindowRef, 0xFF21}));

    // Setting returns the previous pointer; a 0 pointer calls nothing.
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetMouseInterface", {rig.m_nWindow, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), nMouse);
    rig.Clear();
    EXPECT_FALSE(pWindow->m_pMouseInterface->OnMouseMove(pWindow, 1, 2, 0));
    EXPECT_TRUE(rig.Calls().empty());
}

// A paint event points the window's own render-context object at the
// paint's context before virtual 0 runs; the VM then draws through it.
TEST(VmWindowObject, PaintHandsOverTheFramesContext) {
    WindowRig rig;
    ASSERT_EQ(rig.Create(), u"<null>");
    const uint64_t nPaint = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetPaintInterface", {rig.m_nWindow, nPaint}), u"<null>");
    const uint64_t nOwn = uint64_t(rig.m_pWindow->GetRenderContextHandle()) << 32;
    ASSERT_NE(nOwn, 0u);
    EXPECT_EQ(nOwn >> 56, 8u);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nOwn}),
              u"invalid this pointer at RenderContext::GetParallax");
    std::optional<HoldWindowLock> lock(rig.m_pWindow);
    auto* pContext = rig.m_pWindow->GetRenderContext(0);
    ASSERT_NE(pContext, nullptr);
    rig.Clear();
    rig.m_pWindow->m_pPaintInterface->Paint(rig.m_pWindow, pContext);
    EXPECT_EQ(rig.Calls(), std::vector<uint32_t>{0});
    EXPECT_EQ(rig.LastArgs(), (std::vector<uint64_t>{nPaint, rig.m_nWindow, nOwn}));
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nOwn}), u"<null>");
    rig.m_pWindow->m_pPaintInterface->PreparePaint(rig.m_pWindow);
    EXPECT_EQ(rig.Calls(), (std::vector<uint32_t>{0, 1}));
    rig.m_pWindow->ReleaseRenderContext(pContext);
    lock.reset();
    // Closing takes the context away from the object.
    EXPECT_EQ(rig.Call(u"MirelGL::Window::CloseWindow", {rig.m_nWindow}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nOwn}),
              u"invalid this pointer at RenderContext::GetParallax");
}

// A refused post deletes its caller; a run shows before, run and after in
// that order.
TEST(VmWindowObject, PostedProceduresRunInOrder) {
    WindowRig rig;
    const uint64_t nProcedure = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::PostUIThread", {rig.m_nWindow, nProcedure}), u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_TRUE(rig.Calls().empty());
    ASSERT_EQ(rig.Create(), u"<null>");
    for (const char16_t* pwszName :
         {u"MirelGL::Window::PostUIThread", u"MirelGL::Window::PostRenderingThread"}) {
        SSystem::g_mutexGlobal->Wait(-1);
        rig.Clear();
        SSystem::g_mutexGlobal->Release();
        EXPECT_EQ(rig.Call(pwszName, {rig.m_nWindow, nProcedure}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        std::vector<uint32_t> calls;
        for (int i = 0; i < 500 && calls.size() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            SSystem::g_mutexGlobal->Wait(-1);
            calls = rig.Calls();
            SSystem::g_mutexGlobal->Release();
        }
        EXPECT_EQ(calls, (std::vector<uint32_t>{1, 0, 2}));
    }
}

// The natives' particulars: null and short records, the point returned as
// its own pointer, the stereo argument split, a menu handle that is none,
// two render-context objects over one context, the Set...Interface natives
// on a window that is no wrapper.
TEST(VmWindowNatives, RecordsAndCasts) {
    WindowRig rig;
    ASSERT_EQ(rig.Create(), u"<null>");
    const uint64_t w = rig.m_nWindow;
    const uint64_t nBlock = rig.AtEnd(64);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {w, 0}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {w, nBlock + 60}),
              u"invalid pointer for sizeDisplay at Window::GetDisplaySize");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {w, nBlock}), u"<null>");
    EXPECT_EQ(rig.Get<int32_t>(nBlock), 64);
    EXPECT_EQ(rig.Get<int32_t>(nBlock + 4), 48);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetInternalDisplayPosition", {w, nBlock, nBlock + 56}),
              u"invalid pointer for rctDisplay at Window::GetInternalDisplayPosition");

    rig.Put<double>(nBlock, 3.0);
    rig.Put<double>(nBlock + 8, 4.0);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::ScreenPositionFromClient", {w, nBlock}), u"<null>");
    EXPECT_EQ(rig.R0(), nBlock);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::ClientPositionFromScreen", {w, nBlock + 56}),
              u"invalid pointer for vScreen at Window::ClientPositionFromScreen");

    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetStereoDisplayMode",
                       {w, rig.Text(u"side"), 0x0000000700000003ull}),
              u"<null>");
    EXPECT_EQ(rig.m_pWindow->GetStereoName(), SSystem::SString(u"side"));
    EXPECT_EQ(rig.m_pWindow->GetStereoArguments()[0], 3u);
    EXPECT_EQ(rig.m_pWindow->GetStereoArguments()[1], 7u);

    auto* pMenu = new MirelGL::MGLWindowMenu();
    rig.m_pWindow->AttachMenu(pMenu);
    EXPECT_EQ(rig.m_pWindow->m_pMenu, pMenu);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::AttachMenu", {w, w}), u"<null>");
    EXPECT_EQ(rig.m_pWindow->m_pMenu, nullptr);
    delete pMenu;

    EXPECT_EQ(rig.Call(u"MirelGL::Window::IsWindowActive", {w}), u"<null>");
    EXPECT_EQ(rig.R0(), rig.m_pWindow->IsWindowActive() ? ~0ull : 0ull);

    std::optional<HoldWindowLock> lock(rig.m_pWindow);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetRenderContext", {w, 0}), u"<null>");
    const uint64_t nFirst = rig.R0();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetRenderContext", {w, 0}), u"<null>");
    const uint64_t nSecond = rig.R0();
    ASSERT_NE(nFirst, 0u);
    EXPECT_NE(nFirst, nSecond);
    EXPECT_EQ(rig.ObjectOf<RenderContextObject>(nFirst)->GetContext(),
              rig.ObjectOf<RenderContextObject>(nSecond)->GetContext());
    // The window's own object is not released by ReleaseRenderContext; a
    // handed-out one is.
    const uint64_t nOwn = uint64_t(rig.m_pWindow->GetRenderContextHandle()) << 32;
    EXPECT_EQ(rig.Call(u"MirelGL::Window::ReleaseRenderContext", {w, nOwn}), u"<null>");
    EXPECT_NE(rig.ObjectOf<RenderContextObject>(nOwn), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::ReleaseRenderContext", {w, nFirst}), u"<null>");
    EXPECT_EQ(rig.ObjectOf<RenderContextObject>(nFirst), nullptr);
    lock.reset();
    // Closing the window leaves the second object without a context.
    EXPECT_EQ(rig.Call(u"MirelGL::Window::CloseWindow", {w}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nSecond}),
              u"invalid this pointer at RenderContext::GetParallax");

    const uint64_t nPlain = rig.Add(new PlainWindowObject());
    EXPECT_EQ(rig.Call(u"MirelGL::Window::CreateWindow", {nPlain, rig.Text(u"p"), 32, 32, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {nPlain, nBlock}), u"<null>");
    EXPECT_EQ(rig.Get<int32_t>(nBlock), 32);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetPaintInterface", {nPlain, 0}),
              u"invalid this pointer at Window::SetPaintInterface");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::PostUIThread", {nPlain, 0}),
              u"invalid this pointer at Window::PostUIThread");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::CloseWindow", {nPlain}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {nBlock, 0}),
              u"invalid this pointer at Window::GetDisplaySize");
}

// A full-screen display saved and loaded is made again with its caption,
// level, size, z-buffer, stereo mode and exterior frame; a window saved in
// mode 0 is not; a saved mode out of range or a caption longer than the
// state fails the load.
TEST(VmWindowObject, SaveAndLoadRecreatesTheDisplay) {
    WindowRig rig;
    const uint64_t w = rig.m_nWindow;
    const uint64_t nImage = rig.Add(GraphicsBindingsTest::NewVMImage());
    EXPECT_EQ(rig.Call(u"MirelGL::Window::EnableZBuffer", {w, 1}), u"<null>");
    EXPECT_EQ(
        rig.Call(u"MirelGL::Window::CreateDisplay", {w, rig.Text(u"saved"), 1, 80, 60, 32, 0}),
        u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetStereoDisplayMode", {w, rig.Text(u"anaglyph"), 5}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetExteriorBackgroundFrame",
                       {w, 1, 0x102030, nImage, 0, 0, 0, 0}),
              u"<null>");
    const uint64_t nKey = rig.VirtualObject();
    EXPECT_EQ(rig.Call(u"MirelGL::Window::SetMouseInterface", {w, nKey}), u"<null>");
    VmTest::MemoryFile file;
    ASSERT_EQ(rig.m_pWindow->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    const std::vector<uint8_t> bytes = file.Bytes();

    WindowObject loaded(&rig.Vm());
    file.Rewind();
    ASSERT_EQ(loaded.LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    // Close the first so the display is made again by the loaded one.
    EXPECT_EQ(rig.Call(u"MirelGL::Window::CloseDisplay", {w}), u"<null>");
    ASSERT_EQ(loaded.RelinkAfterLoad(&rig.Vm(), nullptr), 0);
    EXPECT_TRUE(loaded.m_fExists != 0);
    EXPECT_EQ(loaded.GetSettings().nMode, WindowObject::MODE_DISPLAY);
    EXPECT_EQ(loaded.GetRecordedCaption(), SSystem::SString(u"saved"));
    EXPECT_EQ(loaded.GetCooperationLevel(), 1);
    MirelGL::MGLWindowSize size;
    loaded.GetDisplaySize(size);
    EXPECT_EQ(size.w, 80);
    EXPECT_EQ(size.h, 60);
    EXPECT_EQ(loaded.GetSettings().fZBuffer, 1);
    EXPECT_EQ(loaded.GetStereoName(), SSystem::SString(u"anaglyph"));
    EXPECT_EQ(loaded.GetExteriorFrame()[2], uint32_t(nImage >> 32));
    EXPECT_EQ(loaded.GetVMInterface(WindowObject::VMI_MOUSE), nKey);
    // The mouse caller follows the loaded table at once.
    rig.Clear();
    EXPECT_TRUE(loaded.m_pMouseInterface->OnMouseMove(&loaded, 1, 1, 0));
    EXPECT_EQ(rig.Calls(), std::vector<uint32_t>{0});
    // The frame image goes: the frame is set again without it.
    rig.Vm().ReleaseObject(nImage, nullptr);
    EXPECT_EQ(loaded.GetExteriorFrame()[2], 0u);
    loaded.CloseDisplay();

    WindowObject idle(&rig.Vm());
    VmTest::MemoryFile idleFile;
    ASSERT_EQ(idle.SaveState(idleFile.Get(), &rig.Vm(), nullptr), 0);
    idleFile.Rewind();
    WindowObject idleLoaded(&rig.Vm());
    ASSERT_EQ(idleLoaded.LoadState(idleFile.Get(), &rig.Vm(), nullptr), 0);
    ASSERT_EQ(idleLoaded.RelinkAfterLoad(&rig.Vm(), nullptr), 0);
    EXPECT_FALSE(idleLoaded.m_fExists != 0);

    std::vector<uint8_t> badMode = bytes;
    badMode[0] = 3;
    std::vector<uint8_t> longCaption = bytes;
    longCaption[64] = 0xFF;
    longCaption[65] = 0xFF;
    for (const auto& bad :
         {badMode, longCaption, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)}) {
        VmTest::MemoryFile badFile(bad);
        WindowObject refused(&rig.Vm());
        EXPECT_EQ(refused.LoadState(badFile.Get(), &rig.Vm(), nullptr), 1);
    }
    for (WindowObject* p : {&loaded, &idle, &idleLoaded}) {
        p->DetachFromVM(&rig.Vm(), nullptr);
    }
}

}  // namespace

namespace {

// A window released while its render-context objects live: they lose their
// context (their natives fail the `this` check instead of reaching a
// destroyed context) and the window's own heap-8 object goes with it.
TEST(VmWindowObject, ReleasedWindowLeavesItsContextObjectsEmpty) {
    WindowRig rig;
    ASSERT_EQ(rig.Create(), u"<null>");
    const uint64_t nOwn = uint64_t(rig.m_pWindow->GetRenderContextHandle()) << 32;
    std::optional<HoldWindowLock> lock(rig.m_pWindow);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetRenderContext", {rig.m_nWindow, 0}), u"<null>");
    const uint64_t nHanded = rig.R0();
    ASSERT_NE(nHanded, 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nHanded}), u"<null>");
    lock.reset();
    rig.Vm().ReleaseObject(rig.m_nWindow, nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nHanded}),
              u"invalid this pointer at RenderContext::GetParallax");
    EXPECT_EQ(rig.ObjectOf<RenderContextObject>(nOwn), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::Window::GetDisplaySize", {rig.m_nWindow, 0}),
              u"invalid this pointer at Window::GetDisplaySize");
}

}  // namespace
