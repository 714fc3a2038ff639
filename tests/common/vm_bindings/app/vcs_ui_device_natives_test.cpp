// The clipboard, vibrator and joystick natives: the clipboard's text through
// string records, the vibrator's pattern and base answers, and a joystick
// whose capture of a VM window is saved, loaded and taken again by handle.
#include "common/vm_bindings/app/vcs_ui_device_natives.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "platform/ui/window_service.h"
#include "support/input_devices.h"
#include "support/window_display.h"

namespace {

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

class DeviceRig : public BindingRig<> {
public:
    DeviceRig() { EXPECT_TRUE(vcsRegisterAppBindings()); }
    // nBytes at the very end of a memory object of their own.
    uint64_t AtEnd(uint32_t nBytes) { return Alloc(4096) + 4096 - nBytes; }

    qgx_test::HeadlessWindows m_headless;
};

// An engine window that is a VM object; its UI thread runs procedures at
// once and counts them.
class VmTestWindow : public Object, public MirelGL::MGLWindow {
public:
    const char16_t* GetVMClassName() const override { return u"Test::Window"; }
    bool IsKindOf(const VSLRuntimeClass* pClass) const override {
        return Object::IsKindOf(pClass) || MGLWindow::IsKindOf(pClass);
    }
    void* DynamicCast(const VSLRuntimeClass* pClass) override {
        if (void* p = Object::DynamicCast(pClass)) {
            return p;
        }
        return MGLWindow::DynamicCast(pClass);
    }
    int PostUIThread(SSystem::SProcedure* pProcedure) override {
        ++m_nPosts;
        pProcedure->OnBegin();
        pProcedure->Run();
        pProcedure->OnEnd();
        return 0;
    }
    int m_nPosts = 0;
};

// The devices' rows are in the VM's tables; WaitReadyCapture is exported
// without a row.
TEST(VmDeviceBindings, RowsAndTheExportOnlyNative) {
    ASSERT_TRUE(vcsRegisterAppBindings());
    for (const char16_t* name :
         {u"MirelGL_UI_Clipboard_GetPlaneText", u"MirelGL_UI_Clipboard_HasPlaneText",
          u"MirelGL_UI_Clipboard_SetPlaneText", u"MirelGL_UI_JoyStick_BeginCapture",
          u"MirelGL_UI_JoyStick_PollJoyStick", u"MirelGL_UI_JoyStick_ReleaseCapture",
          u"MirelGL_UI_Vibrator_IsInstalled", u"MirelGL_UI_Vibrator_SetPattern",
          u"MirelGL_UI_Vibrator_Start", u"MirelGL_UI_Vibrator_Stop"}) {
        EXPECT_NE(NativeBinding::FindBuiltinNative(name), nullptr);
    }
    EXPECT_NE(NativeBinding::FindBuiltinConstructor(u"MirelGL_UI_JoyStick"), nullptr);
    EXPECT_NE(NativeBinding::FindBuiltinConstructor(u"MirelGL_UI_Vibrator"), nullptr);
    EXPECT_EQ(NativeBinding::FindBuiltinNative(u"MirelGL_UI_JoyStick_WaitReadyCapture"), nullptr);
    uint32_t nExportOnly = 0;
    const NativeFunction* pExportOnly = vcsGetAppExportOnlyNatives(&nExportOnly);
    ASSERT_EQ(nExportOnly, 1u);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "vcs_nakedcall_MirelGL_UI_JoyStick_WaitReadyCapture"),
              reinterpret_cast<void*>(pExportOnly[0]));
}

TEST(VmClipboardNatives, TextThroughRecords) {
    DeviceRig rig;
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::SetPlaneText", {rig.Text(u"h\u00e9llo \u65e5")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::HasPlaneText"), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    const uint64_t nRecord = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::GetPlaneText", {nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.RecordText(nRecord), u"h\u00e9llo \u65e5");
    // A null text is an empty one.
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::SetPlaneText", {0}), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));

    const struct {
        const char16_t* native;
        uint64_t nArg;
        const char16_t* error;
    } bad[] = {
        {u"MirelGL::UI::Clipboard::GetPlaneText", rig.AtEnd(8),
         u"invalid pointer for strText at UI::Clipboard::GetPlaneText"},
        {u"MirelGL::UI::Clipboard::GetPlaneText", 0xBAD0000000000000ull,
         u"invalid pointer for strText at UI::Clipboard::GetPlaneText"},
        {u"MirelGL::UI::Clipboard::SetPlaneText", 0xBAD0000000000000ull,
         u"invalid pointer for pszText at UI::Clipboard::SetPlaneText"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(rig.Call(b.native, {b.nArg}), b.error);
    }
}

// A null record is passed on: the clipboard is read, r0 says whether it held
// a text, and nothing is written anywhere.
TEST(VmClipboardNatives, NullRecordReadsTheClipboardOnly) {
    DeviceRig rig;
    const struct {
        std::string text;
        uint64_t nR0;
    } cases[] = {
        {"held", ~uint64_t(0)},
        {std::string(Platform::kClipboardTextLimit + 1, 'x'), 0},  // unreadable
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(Platform::SetClipboardText(k.text));
        rig.R0() = 55;
        EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::GetPlaneText", {0}), u"<null>");
        EXPECT_EQ(rig.R0(), k.nR0) << k.text.size();
    }
    ASSERT_TRUE(Platform::SetClipboardText(""));
}

// A clipboard that cannot be read (a text longer than the service takes):
// HasPlaneText answers 0 and GetPlaneText leaves the record as it was.
TEST(VmClipboardNatives, UnreadableClipboard) {
    DeviceRig rig;
    ASSERT_TRUE(Platform::SetClipboardText(std::string(Platform::kClipboardTextLimit + 1, 'x')));
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::HasPlaneText"), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    const uint64_t nRecord = rig.Alloc(16);
    const VMArrayRecord before{0x0123456789ABCDEFull, 7, 9};
    std::memcpy(rig.Host(nRecord, 16), &before, 16);
    rig.R0() = 55;
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Clipboard::GetPlaneText", {nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(std::memcmp(rig.Host(nRecord, 16), &before, 16), 0);
    ASSERT_TRUE(Platform::SetClipboardText(""));
}

TEST(VmVibratorNatives, PatternAndTheBaseAnswers) {
    DeviceRig rig;
    const uint64_t v = rig.Add(vcs_new_object_MirelGL_UI_Vibrator(rig.Ctx(), 0));
    auto* pVibrator = rig.ObjectOf<VibratorObject>(v);
    ASSERT_NE(pVibrator, nullptr);
    EXPECT_EQ(pVibrator->GetPattern().GetLength(), 0u);
    EXPECT_EQ(pVibrator->GetFlag(), 1u);
    EXPECT_EQ(pVibrator->GetValue(), 0);

    const uint64_t nValues = rig.AtEnd(12);
    const int32_t values[3] = {100, -200, 300};
    std::memcpy(rig.Host(nValues, 12), values, 12);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::SetPattern", {v, nValues, 3, 0, 7}), u"<null>");
    ASSERT_EQ(pVibrator->GetPattern().GetLength(), 3u);
    EXPECT_EQ(pVibrator->GetPattern()[1], -200);
    EXPECT_EQ(pVibrator->GetFlag(), 0u);
    EXPECT_EQ(pVibrator->GetValue(), 7);
    // Count 0 with an unmappable pointer passes null.
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::SetPattern", {v, 0xBAD0000000000000ull, 0, 1, 5}),
              u"<null>");
    EXPECT_EQ(pVibrator->GetPattern().GetLength(), 0u);
    EXPECT_EQ(pVibrator->GetValue(), 5);
    // count x 4 is checked: four values do not fit in twelve bytes.
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::SetPattern", {v, nValues, 4, 1, 5}),
              u"invalid pointer for Vibrator::SetPattern");
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::SetPattern", {v, nValues, 0x40000003ull, 1, 5}),
              u"invalid pointer for Vibrator::SetPattern");

    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::Start", {v}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::Stop", {v}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::UI::Vibrator::IsInstalled", {v}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    for (const char16_t* name : {u"SetPattern", u"Start", u"Stop", u"IsInstalled"}) {
        EXPECT_EQ(rig.Call((u"MirelGL::UI::Vibrator::" + std::u16string(name)).c_str(), {0}),
                  u"invalid this pointer at Vibrator::" + std::u16string(name));
    }
}

TEST(VmJoyStickNatives, CaptureSurvivesSaveAndLoadByHandle) {
    qgx_test::ScriptedInputDevices devices;
    DeviceRig rig;
    const uint64_t j = rig.Add(vcs_new_object_MirelGL_UI_JoyStick(rig.Ctx(), 0));
    auto* pJoyStick = rig.ObjectOf<JoyStickObject>(j);
    auto* pWindow = new VmTestWindow;
    const uint64_t w = rig.Add(pWindow);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::BeginCapture", {j, w, 3}), u"<null>");
    EXPECT_EQ(pWindow->m_nPosts, 1);
    EXPECT_EQ(pJoyStick->GetCaptureWindow(), uint32_t(w >> 32));
    EXPECT_EQ(pJoyStick->GetCaptureValue(), 3u);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::WaitReadyCapture", {j, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    VmTest::MemoryFile file;
    ASSERT_EQ(pJoyStick->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    const std::vector<uint8_t> bytes = file.Bytes();
    ASSERT_EQ(bytes.size(), 8u);
    // Loaded: the same window is captured again.
    {
        JoyStickObject loaded;
        file.Rewind();
        ASSERT_EQ(loaded.LoadState(file.Get(), &rig.Vm(), nullptr), 0);
        EXPECT_EQ(loaded.ResumeAfterLoad(&rig.Vm(), nullptr), 0);
        EXPECT_EQ(pWindow->m_nPosts, 2);
        EXPECT_EQ(loaded.GetCaptureWindow(), uint32_t(w >> 32));
        loaded.ReleaseCapture(pWindow);
        EXPECT_EQ(loaded.GetCaptureWindow(), 0u);
    }
    // A short record fails.
    {
        JoyStickObject shortLoad;
        VmTest::MemoryFile shortFile(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6));
        EXPECT_EQ(shortLoad.LoadState(shortFile.Get(), &rig.Vm(), nullptr), 1);
    }
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::ReleaseCapture", {j, w}), u"<null>");
    EXPECT_EQ(pJoyStick->GetCaptureWindow(), 0u);
    // A window released before the load stays uncaptured.
    rig.Vm().ReleaseObject(w, rig.Ctx());
    {
        JoyStickObject loaded;
        VmTest::MemoryFile again(bytes);
        ASSERT_EQ(loaded.LoadState(again.Get(), &rig.Vm(), nullptr), 0);
        EXPECT_EQ(loaded.ResumeAfterLoad(&rig.Vm(), nullptr), 0);
        EXPECT_EQ(loaded.GetCaptureWindow(), 0u);
        EXPECT_EQ(loaded.GetCapturedMask(), 0u);
    }
    // An engine window that is no VM object is captured but recorded as 0.
    MirelGL::MGLWindow engineWindow;
    JoyStickObject direct;
    direct.BeginCapture(&engineWindow, 1);
    EXPECT_EQ(direct.GetCaptureWindow(), 0u);
    EXPECT_EQ(direct.GetCaptureValue(), 1u);
    direct.ReleaseCapture(&engineWindow);
}

TEST(VmJoyStickNatives, PollRecordAndErrors) {
    qgx_test::ScriptedInputDevices devices;
    DeviceRig rig;
    const uint64_t j = rig.Add(vcs_new_object_MirelGL_UI_JoyStick(rig.Ctx(), 0));
    const uint64_t nState = rig.AtEnd(56);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::PollJoyStick", {j, nState, 0}), u"<null>");
    MirelGL::UI::MGLJoyStick::JoyState state{};
    EXPECT_EQ(int32_t(rig.R0()), MirelGL::UI::MGLJoyStick().PollJoyStick(&state, 0));
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::PollJoyStick", {j, nState + 8, 0}),
              u"invalid pointer for joyState at JoyStick::PollJoyStick");
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::PollJoyStick", {j, 0xBAD0000000000000ull, 0}),
              u"invalid pointer for joyState at JoyStick::PollJoyStick");
    // A window slot that is no window passes null: the engine's 1.
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::BeginCapture", {j, j, 1}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    for (const char16_t* name :
         {u"BeginCapture", u"WaitReadyCapture", u"ReleaseCapture", u"PollJoyStick"}) {
        EXPECT_EQ(rig.Call((u"MirelGL::UI::JoyStick::" + std::u16string(name)).c_str(), {0}),
                  u"invalid this pointer at JoyStick::" + std::u16string(name));
    }
}

// A null record reaches the engine as null: a captured pad is polled (r0 0,
// the engine's reading kept by the joystick) and nothing is written; devices
// that are not captured give the engine's own answers.
TEST(VmJoyStickNatives, PollWithNullRecord) {
    qgx_test::ScriptedInputDevices devices;
    ASSERT_NE(qgx_test::ScriptedInputDevices::Plug(qgx_test::StandardPadDescription()), 0u);
    DeviceRig rig;
    const uint64_t j = rig.Add(vcs_new_object_MirelGL_UI_JoyStick(rig.Ctx(), 0));
    auto* pWindow = new VmTestWindow;
    const uint64_t w = rig.Add(pWindow);
    // The first pad (device 2).
    ASSERT_EQ(rig.Call(u"MirelGL::UI::JoyStick::BeginCapture", {j, w, 4}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const uint64_t nState = rig.Alloc(56);
    std::memset(rig.Host(nState, 56), 0x5A, 56);
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::PollJoyStick", {j, nState, 2}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    MirelGL::UI::MGLJoyStick::JoyState state;
    std::memcpy(&state, rig.Host(nState, 56), 56);
    EXPECT_EQ(state.buttons, 0u);  // written by the poll
    const struct {
        uint64_t nDevice;
        int32_t nR0;
    } cases[] = {
        {2, 0},  // the captured pad
        {3, 3},  // a device outside the capture's mask
        {0, 3},  // the first joystick, not asked for
    };
    for (const auto& k : cases) {
        rig.R0() = 55;
        EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::PollJoyStick", {j, 0, k.nDevice}), u"<null>");
        EXPECT_EQ(int32_t(rig.R0()), k.nR0) << k.nDevice;
    }
    EXPECT_EQ(rig.Call(u"MirelGL::UI::JoyStick::ReleaseCapture", {j, w}), u"<null>");
}

// A wait for a capture on one VM thread while another releases the
// joystick: the release does not wait for the whole wait, and the wait ends
// as a time-out once the joystick is gone.
TEST(VmJoyStickNatives, ReleaseEndsAWaitForCapture) {
    for (const uint64_t nTimeout : {~uint64_t(0), uint64_t(60000)}) {
        SCOPED_TRACE(nTimeout);
        DeviceRig rig;
        const uint64_t j = rig.Add(vcs_new_object_MirelGL_UI_JoyStick(rig.Ctx(), 0));
        std::u16string strError;
        uint64_t nResult = 0;
        std::future<void> wait = std::async(std::launch::async, [&] {
            Context other;
            other.vm = &rig.Vm();
            std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
            strError =
                rig.CallOn(&other, u"MirelGL::UI::JoyStick::WaitReadyCapture", {j, nTimeout});
            nResult = other.regs[VCSMirel2Processor::REG_ACC];
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        rig.Vm().ReleaseObject(j, nullptr);
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(strError, u"<null>");
        EXPECT_EQ(nResult, uint64_t(SSystem::SWAIT_TIMEOUT));
        EXPECT_EQ(rig.ObjectOf<Object>(j), nullptr);
    }
}

// Natives called over and over on one VM thread while another releases the
// object: every call finds the object alive or fails with its error.
TEST(VmDeviceBindings, ReleaseDuringCallsOfAnotherThread) {
    struct Case {
        bool bJoyStick;
        const char16_t* native;
        const char16_t* error;
    };
    const Case cases[] = {
        {false, u"MirelGL::UI::Vibrator::Start", u"invalid this pointer at Vibrator::Start"},
        {false, u"MirelGL::UI::Vibrator::Stop", u"invalid this pointer at Vibrator::Stop"},
        {false, u"MirelGL::UI::Vibrator::IsInstalled",
         u"invalid this pointer at Vibrator::IsInstalled"},
        {false, u"MirelGL::UI::Vibrator::SetPattern",
         u"invalid this pointer at Vibrator::SetPattern"},
        {true, u"MirelGL::UI::JoyStick::PollJoyStick",
         u"invalid this pointer at JoyStick::PollJoyStick"},
        {true, u"MirelGL::UI::JoyStick::WaitReadyCapture",
         u"invalid this pointer at JoyStick::WaitReadyCapture"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (&k - cases));
        for (int nRound = 0; nRound < 20; ++nRound) {
            DeviceRig rig;
            const uint64_t h =
                rig.Add(k.bJoyStick ? vcs_new_object_MirelGL_UI_JoyStick(rig.Ctx(), 0)
                                    : vcs_new_object_MirelGL_UI_Vibrator(rig.Ctx(), 0));
            const uint64_t nRecord = rig.Alloc(64);
            std::atomic<bool> bStarted{false};
            std::u16string strLast;
            std::thread caller([&] {
                Context other;
                other.vm = &rig.Vm();
                std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
                for (int i = 0; i < 100000; ++i) {
                    bStarted = true;
                    strLast = rig.CallOn(&other, k.native, {h, nRecord, 2, 0, 1});
                    if (strLast != u"<null>") {
                        break;
                    }
                }
            });
            while (!bStarted) {
                std::this_thread::yield();
            }
            rig.Vm().ReleaseObject(h, nullptr);
            caller.join();
            EXPECT_EQ(strLast, k.error);
        }
    }
}

}  // namespace
