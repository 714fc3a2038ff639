// The virtual input on a window sprite: attached through the window
// sprite's own adapters, headless and in a real window on a virtual X server
// where keys typed with xdotool go through a key assignment file to a
// joystick button and to a command that a sprite of the window receives.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_virtual_input.h"
#include "common/sprite/mglx_window_sprite.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/input_devices.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace MirelGL {
namespace {

// The tests follow both entries from end to end: Z must turn up as a press in GetCounter(4, 0),
// and X as a queued command named ID_FIRE. The command entry gives no priority, and the tests
// expect 0 for it.
constexpr char kVinputKeyAssign[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<filter>
  <key_assign>
    <input device="keyboard" key="Z"/>
    <output device="joystick" device_number="0" key="button:0"/>
  </key_assign>
  <key_assign>
    <input device="keyboard" key="X"/>
    <output device="command" command="ID_FIRE"/>
  </key_assign>
</filter>
)";

// Narrows each UTF-16 unit to one char, which is enough for the ASCII command names compared here.
// A null text gives an empty string.
std::string VinputText(const SSystem::SString& str) {
    std::string s;
    for (const char16_t* p = str.GetText(); p != nullptr && *p != 0; ++p) {
        s += static_cast<char>(*p);
    }
    return s;
}

// Polls every 5 ms on the calling thread. The condition is tried before the deadline is looked at,
// so one that already holds succeeds even with nMs of 0.
template <class F>
bool VinputWaitFor(F condition, int nMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A sprite of the window that records the commands it is given.
class VinputCommandSprite : public MGLSprite {
public:
    // Stores name and priority as one line, such as "ID_FIRE 0", which is the form Has compares in
    // full. The lock is needed because the test thread polls Has while the window is running.
    bool OnCommand(const SSystem::SString& strName, int64_t, int64_t, int32_t nPriority,
                   bool) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(VinputText(strName) + " " + std::to_string(nPriority));
        return true;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& s : m_commands) {
            if (s == line) {
                return true;
            }
        }
        return false;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

// What a game does once per frame: takes the virtual input's commands and
// hands them to a sprite.
class VinputCommandPump : public MGLSpriteTimer {
public:
    VinputCommandPump(MGLVirtualInput* pInput, MGLSprite* pTarget)
        : m_pInput(pInput), m_pTarget(pTarget) {}
    // Empties the queue on each tick: GetCommand returns 0 as long as it delivers a command and 1
    // once nothing is left.
    bool OnTimer(MGLSprite*, int64_t) override {
        MGLVirtualInput::Command command;
        while (m_pInput->GetCommand(command) == 0) {
            m_pTarget->OnCommand(command.strFullID, command.nParam, command.nCode,
                                 command.nPriority, command.bOverwritable != 0);
        }
        return false;
    }

private:
    // Neither object is owned. Both must outlive the time the pump is registered as a timer.
    MGLVirtualInput* m_pInput;
    MGLSprite* m_pTarget;
};

// The stream is a temporary that is flushed and closed at the end of its statement, so the file is
// complete before its path is returned and loaded.
SSystem::SString VinputWriteKeyAssign(const qgx_test::TempDirectory& dir) {
    const std::string path = dir / "keys.xml";
    std::ofstream(path) << kVinputKeyAssign;
    return SSystem::SString(path.c_str());
}

TEST(MGLVirtualInputOnWindowSprite, AttachesThroughTheWindowSpritesAdapters) {
    qgx_test::ScriptedInputDevices devices;
    qgx_test::TempDirectory dir;
    MGLVirtualInput input;
    ASSERT_EQ(input.LoadPostfilter(VinputWriteKeyAssign(dir).GetText()), 0);
    MGLWindowSprite window;
    input.AttachPostListenerToWindow(&window);
    // The casts convert the one filter object to each of its listener bases, so the comparison
    // uses the same base address that the adapter stores.
    EXPECT_EQ(window.m_spiMouse.GetMouseListener(),
              static_cast<MGLSpriteMouseListener*>(&input.GetInputFilter()));
    EXPECT_EQ(window.m_spiKey.GetKeyListener(),
              static_cast<MGLSpriteKeyListener*>(&input.GetInputFilter()));
    EXPECT_EQ(window.GetSpritePart()->GetTimerCount(), 1u);
    // Attaching twice keeps one timer.
    input.AttachPostListenerToWindow(&window);
    EXPECT_EQ(window.GetSpritePart()->GetTimerCount(), 1u);

    // Keys, buttons and commands the tree leaves reach the virtual input.
    EXPECT_FALSE(window.m_spiKey.OnKeyDown(window.GetWindowPart(), 'Z', 0));
    // The top bit is set while the button is held and the low bits count presses: 0x80000001 after
    // the key goes down, 1 after it comes up.
    EXPECT_EQ(input.GetCounter(4, 0), 0x80000001u);
    EXPECT_FALSE(window.m_spiKey.OnKeyUp(window.GetWindowPart(), 'Z', 0));
    EXPECT_EQ(input.GetCounter(4, 0), 1u);
    window.m_spiKey.OnKeyDown(window.GetWindowPart(), 'X', 0);
    window.m_spiMouse.OnButtonDown(window.GetWindowPart(), 5, 5, 0);
    window.m_spiKey.OnCommand(window.GetWindowPart(), u"ID_APP_BACK", 0, 0);
    MGLVirtualInput::Command command;
    // X was pressed before ID_APP_BACK was sent, yet the command with the higher priority comes
    // out first. The third call finds the queue empty and returns 1.
    ASSERT_EQ(input.GetCommand(command), 0);
    EXPECT_EQ(VinputText(command.strFullID), "ID_APP_BACK");  // priority 5 first
    EXPECT_EQ(command.nPriority, 5);
    ASSERT_EQ(input.GetCommand(command), 0);
    EXPECT_EQ(VinputText(command.strFullID), "ID_FIRE");
    EXPECT_EQ(input.GetCommand(command), 1);
    MGLVirtualInput::InputEvent event;
    uint32_t nEvents = 0;
    // Releasing Z adds no event, so the four key and button calls above leave three.
    while (input.GetInputEvent(event) == 0) {
        ++nEvents;
    }
    EXPECT_EQ(nEvents, 3u);  // Z, X and the left button

    // Detaching has to undo everything that attaching did: both listeners, the timer in the sprite
    // tree and the polling timer the input remembers.
    input.DetachPostListenerToWindow(&window, __FILE__, __LINE__);
    EXPECT_EQ(window.m_spiMouse.GetMouseListener(), nullptr);
    EXPECT_EQ(window.m_spiKey.GetKeyListener(), nullptr);
    EXPECT_EQ(window.GetSpritePart()->GetTimerCount(), 0u);
    EXPECT_EQ(input.GetPollingTimer(), nullptr);
    // Null window sprites are ignored.
    input.AttachPostListenerToWindow(static_cast<MGLWindowSprite*>(nullptr));
    input.DetachPostListenerToWindow(static_cast<MGLWindowSprite*>(nullptr));
    EXPECT_EQ(input.GetPollingTimer(), nullptr);
}

TEST(MGLVirtualInputOnWindowSprite, KeysTypedOnX11ReachAButtonAndASprite) {
    qgx_test::WindowDisplay display;
    std::string why;
    // A machine that cannot start the virtual display skips the test instead of failing it.
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    qgx_test::ScriptedInputDevices devices;
    qgx_test::TempDirectory dir;
    MGLVirtualInput input;
    ASSERT_EQ(input.LoadPostfilter(VinputWriteKeyAssign(dir).GetText()), 0);
    // The target and the pump are declared before the window and so outlive it, since the window
    // keeps pointers to both.
    VinputCommandSprite target;
    VinputCommandPump pump(&input, &target);
    MGLWindowSprite window;
    window.AddChild(&target);
    ASSERT_EQ(window.CreateDisplay(u"vinput", 0, 160, 120, 0, 0), 0);
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    const auto handle = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    // A successful capture shows that the window is up, which the search for a visible window
    // below relies on.
    EXPECT_TRUE(
        VinputWaitFor([&] { return Platform::CaptureNativeWindow(handle, &pixels, &w, &h); }));
    {
        // The window is already live, so the listeners and the pump are put in place together
        // under the sprite lock.
        MGLSpriteLockScope lock(window.GetSpritePart(), __LINE__);
        input.AttachPostListenerToWindow(&window);
        window.AddTimer(&pump);
    }
    // The pattern is anchored to the title given to CreateDisplay. Both --sync options wait, so
    // the keys are typed only once the window is found and focused.
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^vinput$",
                 "windowfocus", "--sync", "key", "z", "x"});
    // The mask drops the held bit, so the check passes whether Z is still down or already
    // released.
    EXPECT_TRUE(VinputWaitFor([&] { return (input.GetCounter(4, 0) & 0x7FFFFFFFu) >= 1; }));
    // This line appears only after the whole path has worked: key, filter, command queue, pump and
    // target.
    EXPECT_TRUE(VinputWaitFor([&] { return target.Has("ID_FIRE 0"); }));
    {
        MGLSpriteLockScope lock(window.GetSpritePart(), __LINE__);
        window.RemoveTimer(&pump);
        input.DetachPostListenerToWindow(&window, __FILE__, __LINE__);
    }
    // The picture is only an extra: a failed capture does not fail the test. The top byte is
    // forced to 255 so that the PNG is opaque.
    if (Platform::CaptureNativeWindow(handle, &pixels, &w, &h)) {
        for (uint32_t& pixel : pixels) {
            pixel |= 0xFF000000u;
        }
        qgx_test::SaveArtefactPng("mglx_virtual_input_x11.png", pixels, w, h);
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
    window.RemoveChild(&target);
}

}  // namespace
}  // namespace MirelGL
