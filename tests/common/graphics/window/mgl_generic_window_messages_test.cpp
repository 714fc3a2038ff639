// The generic window's message handling on the headless window service:
// input reaches the callback interfaces with the encodings the interfaces
// promise, and the window's own rules (activation, sizing, system commands,
// power) hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/graphics/window/ui_thread_test_support.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/window/mgl_window_display_method.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/system/s_system_info.h"
#include "platform/gfx/font_service.h"
#include "platform/ui/composition_window.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/captured_debug_output.h"
#include "support/input_devices.h"
#include "support/window_display.h"
#include "support/xwd_image.h"

namespace {

using namespace MirelGL;
using Clock = std::chrono::steady_clock;

// Waits for a condition that another thread makes true; generous, since
// the machine may be loaded.
bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
    // The condition is tried before the clock is read, so it runs at least once even with a limit
    // of 0 seconds, and false comes back only after a failed try past the deadline.
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Packs two client or screen coordinates the way mouse messages carry them: x in the low 16 bits,
// y in the next 16. The masks keep a negative x from spilling into y: Pack(-3, 7) gives
// 0x0007FFFD.
intptr_t Pack(int x, int y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(x) & 0xFFFF) |
                                 ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

// Everything the interfaces are told, as text lines.
class Recorder : public MGLMouseInterface,
                 public MGLKeyInterface,
                 public MGLCharInputInterface,
                 public MGLCommandInterface {
public:
    bool OnMouseMove(MGLAbstractWindow*, int32_t x, int32_t y, uint64_t f) override {
        return Add("move", x, y, f);
    }
    void OnMouseLeave(MGLAbstractWindow*, uint64_t f) override { Add("leave", 0, 0, f); }
    bool OnMouseWheel(MGLAbstractWindow*, int32_t d, int32_t x, int32_t y, uint64_t f) override {
        // Four values have to be kept, one more than Add takes, so the line is built here. The
        // flags come out in decimal, while Add writes them in hexadecimal.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back("wheel " + std::to_string(d) + " " + std::to_string(x) + "," +
                          std::to_string(y) + " " + std::to_string(f));
        return true;
    }
    bool OnButtonDown(MGLAbstractWindow*, int32_t x, int32_t y, uint64_t f) override {
        return Add("down", x, y, f);
    }
    bool OnButtonUp(MGLAbstractWindow*, int32_t x, int32_t y, uint64_t f) override {
        return Add("up", x, y, f);
    }
    bool OnButtonDblClk(MGLAbstractWindow*, int32_t x, int32_t y, uint64_t f) override {
        return Add("dbl", x, y, f);
    }
    bool OnKeyDown(MGLAbstractWindow*, uint64_t k, uint64_t f) override {
        // Key lines have a fixed 0 as their second number, so F12 with Shift held reads "keydown
        // 123 0 100000".
        return Add("keydown", static_cast<int64_t>(k), 0, f);
    }
    bool OnKeyUp(MGLAbstractWindow*, uint64_t k, uint64_t f) override {
        return Add("keyup", static_cast<int64_t>(k), 0, f);
    }
    bool OnChar(MGLAbstractWindow*, char16_t wch) override { return Add("char", wch, 0, 0); }
    // Records the start first, then gives one of three answers: false with the request untouched,
    // the request a test has prepared, or the fixed caret point and font below.
    bool OnImeStartComposition(MGLAbstractWindow*, MGLImeCompositionRequest* pRequest) override {
        Add("imestart", 0, 0, 0);
        if (!askForm) {
            return false;
        }
        // useRequest and request are plain members read when the composition starts, so a test
        // must set them before it scripts that start.
        if (useRequest) {
            *pRequest = request;
            return true;
        }
        pRequest->flags =
            MGLImeCompositionRequest::flagCaretPoint | MGLImeCompositionRequest::flagFont;
        pRequest->ptCaret = MGLWindowPoint{30, 40};
        pRequest->pwszFontFace = u"Noto Sans CJK JP";
        // Given as a negative height; the composition form read back in the sequence test holds
        // 16.
        pRequest->nFontHeight = -16;
        return true;
    }
    void OnImeEndComposition(MGLAbstractWindow*) override { Add("imeend", 0, 0, 0); }
    bool OnImeComposition(MGLAbstractWindow*, const MGLImeComposition* p) override {
        // The text is taken by its length, so no terminating zero is relied on.
        std::u16string text(p->pwszText, p->nLength);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back((p->fResult ? "result " : "compose ") + Utf8(text));
        // An unfinished composition is answered with false whatever the setting. For a result,
        // false makes the window deliver the text again as single characters, and true keeps those
        // characters from coming.
        return p->fResult != 0 && handleResult.load();
    }
    bool OnCommand(MGLAbstractWindow*, const char16_t* name, uint64_t p1, uint64_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first parameter is added only when it is not 0, so a plain command can be compared
        // as its bare name.
        m_lines.push_back("command " + Utf8(name) + (p1 != 0 ? " " + std::to_string(p1) : ""));
        return true;
    }

    std::vector<std::string> Lines() {
        // Hands out a copy made under the lock, so the caller can walk through it while the
        // window's thread goes on adding lines.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // Compares whole lines, flags included; a caller that cannot know the flags uses
    // WaitForPrefix.
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    bool WaitFor(const std::string& line) {
        return WaitUntil([&] { return Has(line); });
    }
    bool WaitForPrefix(const std::string& prefix) {
        // The lock is taken anew for each try and is free during the sleep in WaitUntil; holding
        // it across the wait would block the very callback that is waited for.
        return WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return std::any_of(m_lines.begin(), m_lines.end(),
                               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        });
    }

    std::atomic<bool> handleResult{false};
    std::atomic<bool> askForm{false};
    // The request given when useRequest is set (else a caret point and a
    // 16-pixel face).
    bool useRequest = false;
    MGLImeCompositionRequest request;

private:
    // Encodes each UTF-16 unit by itself in one to three bytes. For example か, U+304B, takes the
    // last branch and gives E3 81 8B.
    static std::string Utf8(const std::u16string& text) {
        std::string out;
        for (char16_t c : text) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    // Writes a name, two signed decimal numbers and the flags in hexadecimal, so a right button
    // release at (-3, 7) reads "up -3 7 10000". The result is true in every case, which lets the
    // callbacks return it directly as "handled".
    bool Add(const char* what, int64_t a, int64_t b, uint64_t c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        char line[128];
        std::snprintf(line, sizeof line, "%s %lld %lld %llx", what, static_cast<long long>(a),
                      static_cast<long long>(b), static_cast<unsigned long long>(c));
        m_lines.push_back(line);
        return true;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Joins one window to one Recorder that serves as all four of its interfaces. A test queues
// messages with Script, waits with Sync and then reads Input, while Send calls the window directly
// and returns its answer. The recorder is declared before the window and so is destroyed after it,
// which keeps the interface pointers valid for the window's whole life.
class MGLWindowMessagesTest : public testing::Test {
protected:
    // Sets the flags before the display is created, because they shape the window. A test may call
    // this again after CloseDisplay, which is why the handle is fetched anew each time.
    void Open(uint64_t flags = 0, int32_t level = 0, int32_t w = 640, int32_t h = 480) {
        m_window.m_nOptionalFlags = flags;
        ASSERT_EQ(m_window.CreateDisplay(u"messages", level, w, h, 0, 0), 0);
        m_window.SetMouseInterface(&m_recorder);
        m_window.SetKeyInterface(&m_recorder);
        m_window.SetCharInputInterface(&m_recorder);
        m_window.SetCommandInterface(&m_recorder);
        m_hWnd = static_cast<Platform::WindowHandle>(m_window.GetWindowHandle());
    }
    void TearDown() override {
        // Some tests close the display themselves and one never opens it, so it is closed here
        // only if it still exists.
        if (m_window.m_fExists) {
            EXPECT_EQ(m_window.CloseDisplay(), 0);
        }
        // The held modifiers belong to the headless service, not to the window; left set, they
        // would show up in the flags of a later test.
        Platform::SetHeadlessKeyModifiers(0);
    }
    void Script(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        Platform::ScriptHeadlessInput(Platform::ScriptedInput{m_hWnd, message, wParam, lParam});
    }
    // Input is taken in order: once this marker arrives, everything
    // scripted before it has been handled.
    void Sync() {
        // The counter is static and starts far above the key codes the tests use, so a marker is
        // not repeated within the process and an old line cannot end a new wait. The first one
        // waits for "keyup 1001 0 ". The flags are left out of the prefix because modifiers may be
        // held at the time.
        static std::atomic<int> s_marker{1000};
        int key = ++s_marker;
        Script(Platform::kWmKeyUp, static_cast<uintptr_t>(key), 0);
        ASSERT_TRUE(m_recorder.WaitForPrefix("keyup " + std::to_string(key) + " 0 "));
    }
    // Leaves out every key release, since Sync's markers are among them, and the activation and
    // size commands that the window gives of its own accord. A test that cares about one of those
    // has to look for it with Has.
    std::vector<std::string> Input() {
        std::vector<std::string> lines;
        for (const std::string& line : m_recorder.Lines()) {
            if (line.rfind("keyup ", 0) != 0 && line != "command ID_WINDOW_ACTIVE" &&
                line != "command ID_WINDOW_INACTIVE" &&
                line.rfind("command ID_WINDOW_SIZE_CHANGED", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Goes past the input queue and returns the handler's answer. Since the call ends after the
    // message is handled, a structure on the test's stack can be passed through lParam and read
    // straight afterwards.
    intptr_t Send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return Platform::SendNativeMessage(m_hWnd, message, wParam, lParam);
    }

    qgx_test::HeadlessWindows m_headless;
    Recorder m_recorder;
    MGLGenericWindow m_window;
    Platform::WindowHandle m_hWnd = nullptr;
};

TEST_F(MGLWindowMessagesTest, MouseMessageMadeFromTouchIsSwallowed) {
    Open();
    // The two presses differ in their extra value, and that value decides: the first is taken as
    // made from touch and leaves no line, the second is reported.
    Platform::ScriptHeadlessMouse(
        Platform::ScriptedInput{m_hWnd, Platform::kWmLButtonDown, 1, Pack(10, 20)}, 0xFF515780u);
    Platform::ScriptHeadlessMouse(
        Platform::ScriptedInput{m_hWnd, Platform::kWmLButtonDown, 1, Pack(11, 21)}, 0xFF000000u);
    // The negative x checks that the packed 16 bits are read back as signed: 0xFFFD has to arrive
    // as -3, not 65533.
    Script(Platform::kWmRButtonUp, 0, Pack(-3, 7));
    Script(Platform::kWmMButtonDown, 0, Pack(1, 2));
    Sync();
    EXPECT_EQ(Input(),
              (std::vector<std::string>{"down 11 21 0", "up -3 7 10000", "down 1 2 20000"}));
}

TEST_F(MGLWindowMessagesTest, WheelNotchesReachTheClientIn256ths) {
    Open();
    // Wheel messages carry screen coordinates, but the callback is given client ones. The origin
    // is added when scripting, so "5,6" must come out wherever the window stands.
    Platform::WindowPoint origin{0, 0};
    Platform::ClientToScreen(m_hWnd, &origin);
    // A notch of 120 becomes 256, so the value is delta * 256 / 120 cut towards zero: 1 gives 2.13
    // and so 2, and -1 gives -2, not -3.
    const struct {
        int16_t delta;
        int expected;
    } cases[] = {{120, 256}, {-120, -256}, {60, 128}, {1, 2}, {-1, -2}};
    for (const auto& c : cases) {
        // The delta sits in the upper half of the low 32 bits. Going through uint16_t turns -120
        // into 0xFF88 first; otherwise its sign bits would fill everything above as well.
        Script(Platform::kWmMouseWheel,
               static_cast<uintptr_t>(static_cast<uint16_t>(c.delta)) << 16,
               Pack(origin.x + 5, origin.y + 6));
    }
    Sync();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        expected.push_back("wheel " + std::to_string(c.expected) + " 5,6 0");
    }
    EXPECT_EQ(Input(), expected);
}

TEST_F(MGLWindowMessagesTest, F12WithoutModifiersTogglesTheReport) {
    Open();
    // The held modifiers, the flags the callback must see for them, and whether the report may
    // switch. Caps Lock is held together with Ctrl, and both bits must reach the client.
    const struct {
        uint32_t held;
        uint64_t flags;
        bool toggles;
    } cases[] = {
        {0, 0, true},
        {Platform::kModShift, keyShift, false},
        {Platform::kModCtrl | Platform::kModCapsLock, keyCtrl | keyCapsLock, false},
        {Platform::kModAlt, keyAlt, false},
    };
    for (const auto& c : cases) {
        // The first case flips the report, so each round compares with the state it found rather
        // than with a fixed one.
        bool before = m_window.m_fReportFps != 0;
        Platform::SetHeadlessKeyModifiers(c.held);
        Script(Platform::kWmKeyDown, 123, 0);
        // The key must be handled before the next round changes the held modifiers, or it could be
        // reported with the wrong flags.
        Sync();
        char line[64];
        std::snprintf(line, sizeof line, "keydown 123 0 %llx",
                      static_cast<unsigned long long>(c.flags));
        EXPECT_TRUE(m_recorder.Has(line)) << line;
        // "before != toggles" is the state expected afterwards: with toggles true it is the
        // opposite of before, with false it is before itself.
        EXPECT_EQ(m_window.m_fReportFps != 0, before != c.toggles) << c.held;
        m_recorder.Clear();
    }
}

// A double-byte code page of two characters: 0x82 0xA0 is "あ", 0x88 0x9F
// is "亜"; lead bytes 0x81-0x9F and 0xE0-0xFC; a single byte of 0xA1-0xDF is a
// half-width katakana.
bool TestLeadByte(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
// Returns how many UTF-16 units were written, which is 1 for anything this table knows and 0 for
// bytes it cannot convert. The size of the output is not looked at, since one unit is the most it
// writes.
int TestToUtf16(const uint8_t* p, int n, char16_t* out, int) {
    if (n == 2 && p[0] == 0x82 && p[1] == 0xA0) {
        out[0] = u'あ';
        return 1;
    }
    if (n == 2 && p[0] == 0x88 && p[1] == 0x9F) {
        out[0] = u'亜';
        return 1;
    }
    if (n == 1 && p[0] >= 0xA1 && p[0] <= 0xDF) {
        // The half-width katakana run in the same order in both encodings, so an offset is enough:
        // 0xB1 gives 0xFF61 + 0x10 = 0xFF71, the 65393 expected below.
        out[0] = static_cast<char16_t>(0xFF61 + (p[0] - 0xA1));
        return 1;
    }
    return 0;
}
const MGLMultiByteCodePage kTestCodePage{&TestLeadByte, &TestToUtf16};

// The code page is set through a static function and so is not tied to one window. Clearing it in
// the destructor means that a failed assertion, which leaves the test early, cannot carry it into
// the next test.
class ScopedCodePage {
public:
    explicit ScopedCodePage(const MGLMultiByteCodePage* p) {
        MGLGenericWindow::SetMultiByteCodePage(p);
    }
    ~ScopedCodePage() { MGLGenericWindow::SetMultiByteCodePage(nullptr); }
};

TEST_F(MGLWindowMessagesTest, LeadByteAloneGivesNoCharacter) {
    Open();
    {
        ScopedCodePage codePage(&kTestCodePage);
        Script(Platform::kWmChar, 0x82, 0);
        Sync();
        EXPECT_EQ(Input(), std::vector<std::string>{});
        // Completes the pair begun before the Sync, giving あ (12354). The marker's key release
        // came in between, so the window must keep a waiting lead byte across other messages.
        Script(Platform::kWmChar, 0xA0, 0);  // the trail byte
        Script(Platform::kWmChar, 'A', 0);
        Script(Platform::kWmChar, 0xB1, 0);  // a single-byte katakana
        // The window takes 0x88 as a lead byte and so uses up the 0x41 after it. The pair converts
        // to nothing, and a single character 0 is reported, not an "A".
        Script(Platform::kWmChar, 0x88, 0);
        Script(Platform::kWmChar, 0x41, 0);  // a pair the code page cannot convert
        // This message brings both bytes at once, the lead byte in the upper half, and gives 亜
        // (20124).
        Script(Platform::kWmImeChar, 0x889F, 0);
        Sync();
        EXPECT_EQ(Input(),
                  (std::vector<std::string>{"char 12354 0 0", "char 65 0 0", "char 65393 0 0",
                                            "char 0 0 0", "char 20124 0 0"}));
    }
    // UTF-8: the service's units pass unchanged.
    m_recorder.Clear();
    // With the code page gone, 0x82 is no longer held back as a lead byte but arrives at once as
    // 130.
    Script(Platform::kWmChar, 0x82, 0);
    Script(Platform::kWmChar, u'漢', 0);
    Script(Platform::kWmImeChar, u'字', 0);
    Sync();
    EXPECT_EQ(Input(),
              (std::vector<std::string>{"char 130 0 0", "char 28450 0 0", "char 23383 0 0"}));
}

TEST_F(MGLWindowMessagesTest, DeactivationKeepsFullScreenForAWindowOfThisProcess) {
    // Level 3 opens the window in full screen; the other tests mostly use level 0, an ordinary
    // window.
    Open(0, 3);
    ASSERT_TRUE(m_window.IsFullScreen());
    Platform::NativeWindowParams params;
    // A second native window of this process. Its handle goes into the deactivation message below,
    // and that is how the window can tell that the activation stays within the program.
    params.className = "OtherWindow";
    params.client = Platform::WindowRect{0, 0, 100, 100};
    Platform::WindowHandle other = Platform::CreateNativeWindow(params);
    ASSERT_NE(other, nullptr);
    Script(Platform::kWmActivate, 1, 0);
    Sync();
    EXPECT_TRUE(m_recorder.Has("command ID_WINDOW_ACTIVE"));
    // Another window of this process: nothing changes.
    Script(Platform::kWmActivate, 0, reinterpret_cast<intptr_t>(other));
    Sync();
    EXPECT_TRUE(m_window.IsFullScreen());
    EXPECT_TRUE(m_window.IsWindowActive());
    EXPECT_FALSE(m_recorder.Has("command ID_WINDOW_INACTIVE"));
    // Another process's window: full screen is left and the window minimised,
    // then given back at the next activation.
    Script(Platform::kWmActivate, 0, 0);
    Sync();
    EXPECT_TRUE(m_recorder.Has("command ID_WINDOW_INACTIVE"));
    EXPECT_FALSE(m_window.IsFullScreen());
    EXPECT_TRUE(Platform::IsNativeWindowMinimized(m_hWnd));
    EXPECT_FALSE(m_window.IsWindowActive());
    // The first activation already left an ID_WINDOW_ACTIVE line; without clearing, Has would find
    // that one.
    m_recorder.Clear();
    Script(Platform::kWmActivate, 1, 0);
    Sync();
    EXPECT_TRUE(m_recorder.Has("command ID_WINDOW_ACTIVE"));
    EXPECT_TRUE(m_window.IsFullScreen());
    // The note to return to full screen is used up by the activation that acted on it.
    EXPECT_EQ(m_window.m_fRestoreFullScreen, 0);
    EXPECT_TRUE(Platform::DestroyNativeWindow(other));
}

TEST_F(MGLWindowMessagesTest, SuspendAndScreenSaverAreHeldUnlessGranted) {
    // The answer to the suspend query depends on the suspend grant alone. The third case grants
    // the screen saver but not the monitor's power saving, and the saver is still held; the last
    // case gives both and it is let go.
    const struct {
        uint64_t flags;
        intptr_t answer;
        bool saverHeld, suspendHeld;
    } cases[] = {
        {0, Platform::kBroadcastQueryDeny, true, true},
        {MGLGenericWindow::flagGrantPowerSuspend, 1, true, false},
        {MGLGenericWindow::flagGrantScreenSave, Platform::kBroadcastQueryDeny, true, true},
        {MGLGenericWindow::flagGrantScreenSave | MGLGenericWindow::flagGrantMonitorSave |
             MGLGenericWindow::flagGrantPowerSuspend,
         1, false, false},
    };
    for (const auto& c : cases) {
        Open(c.flags);
        EXPECT_EQ(Send(Platform::kWmPowerBroadcast, Platform::kPbtApmQuerySuspend, 0), c.answer)
            << c.flags;
        EXPECT_EQ(Platform::IsScreenSaverHeld(), c.saverHeld) << c.flags;
        EXPECT_EQ(Platform::IsSystemSuspendHeld(), c.suspendHeld) << c.flags;
        // Closing inside the loop lets the next case open the same window object with other flags,
        // and it shows that the holds end with the display.
        ASSERT_EQ(m_window.CloseDisplay(), 0);
        EXPECT_FALSE(Platform::IsScreenSaverHeld());
        EXPECT_FALSE(Platform::IsSystemSuspendHeld());
    }
    // A grant given later lets go of the hold.
    Open(0);
    EXPECT_TRUE(Platform::IsSystemSuspendHeld());
    // Changes the flags of a window that is already open, so the hold has to be looked at again
    // without creating the display anew.
    m_window.SetOptionalFlags(MGLGenericWindow::flagGrantPowerSuspend);
    EXPECT_FALSE(Platform::IsSystemSuspendHeld());
}

TEST_F(MGLWindowMessagesTest, SizingKeepsTheDisplaysAspectRatio) {
    Open(MGLGenericWindow::flagVariableWindowSize, 0, 640, 480);
    MGLWindowRect window, client;
    ASSERT_TRUE(m_window.GetWindowRect(window));
    ASSERT_TRUE(m_window.GetClientRect(client));
    // The sizing rectangles are those of the whole window, while the 4:3 ratio applies to the
    // client area. The frame's width and height are measured here and added to each edge in the
    // table.
    int32_t fw = window.w - client.w, fh = window.h - client.h;
    int32_t l = window.x, t = window.y;
    // The client sizes follow 640:480. A width of 800 needs a height of 600, and a height of 300
    // needs a width of 400. At the bottom right corner 900 / 640 is more than 500 / 480, so the
    // height becomes 675. At the top right 600 / 480 is more than 400 / 640, so the width becomes
    // 800.
    const struct {
        uint32_t edge;
        Platform::SizingRect proposed, expected;
    } cases[] = {
        // the right edge dragged to 800 pixels: the height follows, downwards
        {Platform::kWmszRight,
         {l, t, l + 800 + fw, t + 480 + fh},
         {l, t, l + 800 + fw, t + 600 + fh}},
        // the left edge: the height follows and the top moves up
        {Platform::kWmszLeft,
         {l - 160, t, l + 640 + fw, t + 480 + fh},
         {l - 160, t - 120, l + 640 + fw, t + 480 + fh}},
        // the bottom edge: the width follows to the right
        {Platform::kWmszBottom,
         {l, t, l + 640 + fw, t + 300 + fh},
         {l, t, l + 400 + fw, t + 300 + fh}},
        // a corner: the larger share wins (the width here)
        {Platform::kWmszBottomRight,
         {l, t, l + 900 + fw, t + 500 + fh},
         {l, t, l + 900 + fw, t + 675 + fh}},
        // and here the height, the right edge moving
        {Platform::kWmszTopRight,
         {l, t - 120, l + 400 + fw, t + 480 + fh},
         {l, t - 120, l + 800 + fw, t + 480 + fh}},
    };
    for (const auto& c : cases) {
        // The handler writes the corrected edges back through the pointer, so it is given a copy
        // and the table stays as it is.
        Platform::SizingRect rect = c.proposed;
        EXPECT_EQ(Send(Platform::kWmSizing, c.edge, reinterpret_cast<intptr_t>(&rect)), 1);
        EXPECT_EQ(rect.left, c.expected.left) << c.edge;
        EXPECT_EQ(rect.top, c.expected.top) << c.edge;
        EXPECT_EQ(rect.right, c.expected.right) << c.edge;
        EXPECT_EQ(rect.bottom, c.expected.bottom) << c.edge;
    }
    // The minimum tracking size is half the display.
    Platform::MinMaxInfo info;
    EXPECT_EQ(Send(Platform::kWmGetMinMaxInfo, 0, reinterpret_cast<intptr_t>(&info)), 0);
    EXPECT_EQ(info.minTrackWidth, 320);
    EXPECT_EQ(info.minTrackHeight, 240);
}

TEST_F(MGLWindowMessagesTest, SystemCommandsFollowTheFlags) {
    using G = MGLGenericWindow;
    // The mouse menu is refused whatever the flags; the second case sets nearly all of them,
    // leaving out those that would make another kind of window or change its state at once.
    // Maximising is refused with a variable size alone, carried out once it is allowed too, and
    // refused again in full screen (level 3).
    const struct {
        uint64_t flags;
        int32_t level;
        uint32_t command;
        bool carriedOut;
    } cases[] = {
        {0, 0, Platform::kScMouseMenu, false},
        {~0ull & ~uint64_t{G::flagInvisibleWindow | G::flagChildWindow | G::flagPopupWindow |
                           G::flagDoMinimize | G::flagDoMaximize | G::flagDoNormalize},
         0, Platform::kScMouseMenu, false},
        {0, 3, Platform::kScMouseMenu, false},
        {0, 0, Platform::kScClose, false},
        {G::flagAllowClose, 0, Platform::kScClose, true},
        {0, 0, Platform::kScMinimize, false},
        {G::flagAllowMinimize, 0, Platform::kScMinimize, true},
        {G::flagVariableWindowSize, 0, Platform::kScMaximize, false},
        {G::flagVariableWindowSize | G::flagAllowMaximize, 0, Platform::kScMaximize, true},
        {G::flagVariableWindowSize | G::flagAllowMaximize, 3, Platform::kScMaximize, false},
    };
    for (const auto& c : cases) {
        Open(c.flags, c.level);
        m_recorder.Clear();
        // Taking the remembered command also clears it, so one left over from opening or from an
        // earlier case cannot pass for the one sent next.
        Platform::TakeLastDefaultSystemCommand();
        Send(Platform::kWmSysCommand, c.command, 0);
        // True when the window handed the command on to the default handling. The switch then
        // checks that the visible effect agrees with this, and the last check that it is what the
        // table expects.
        bool done = Platform::TakeLastDefaultSystemCommand() == c.command;
        switch (c.command) {
            case Platform::kScClose:
                EXPECT_EQ(m_recorder.Has("command ID_APP_EXIT"), done);
                break;
            case Platform::kScMinimize:
                EXPECT_EQ(Platform::IsNativeWindowMinimized(m_hWnd), done);
                break;
            case Platform::kScMaximize:
                EXPECT_EQ(Platform::IsNativeWindowMaximized(m_hWnd), done);
                break;
            default:
                break;
        }
        EXPECT_EQ(done, c.carriedOut)
            << std::hex << c.command << " flags " << c.flags << " level " << c.level;
        ASSERT_EQ(m_window.CloseDisplay(), 0);
    }
}

TEST_F(MGLWindowMessagesTest, TouchPointsGetIndicesAndReleaseCopiesEntryZero) {
    Open();
    Platform::WindowPoint origin{0, 0};
    Platform::ClientToScreen(m_hWnd, &origin);
    // Touch positions come in hundredths of a screen pixel. Adding 49 still rounds to the same
    // column, and 50 below row 7 is exactly 6.5 rows, which must round up.
    auto at = [&](int x) { return (origin.x + x) * 100 + 49; };  // rounds to the pixel
    int32_t y = (origin.y + 7) * 100 - 50;                       // rounds up to row 7
    // The identifiers 10 and 20 take entries 0 and 1 of the window's list, and the entry number is
    // what shows in the low digits of the flags.
    Platform::ScriptHeadlessTouch(
        m_hWnd, {Platform::TouchInput{at(3), y, 10,
                                      Platform::kTouchEventDown | Platform::kTouchEventPrimary},
                 Platform::TouchInput{at(50), y, 20, Platform::kTouchEventDown}});
    Sync();
    EXPECT_EQ(Input(), (std::vector<std::string>{"down 3 7 1000000", "down 50 7 1000001"}));
    std::vector<uint32_t> ids;
    // The list is used by the window's own thread while it handles touches, so it is copied there
    // rather than read from the test's thread.
    qgx_test::RunOnUIThread(m_window, [&] { ids = m_window.m_touchIds; });
    EXPECT_EQ(ids, (std::vector<uint32_t>{10, 20}));
    m_recorder.Clear();
    // Identifier 20 is still found at entry 1, so both events carry index 1. A release is followed
    // by a leave with the same flags, and afterwards the list {10, 20} has become {10, 10}.
    Platform::ScriptHeadlessTouch(m_hWnd,
                                  {Platform::TouchInput{at(51), y, 20, Platform::kTouchEventMove},
                                   Platform::TouchInput{at(52), y, 20, Platform::kTouchEventUp}});
    Sync();
    EXPECT_EQ(Input(), (std::vector<std::string>{"move 51 7 1000001", "up 52 7 1000001",
                                                 "leave 0 0 1000001"}));
    // Entry 1 took entry 0's identifier; all equal, so the list is emptied.
    qgx_test::RunOnUIThread(m_window, [&] { ids = m_window.m_touchIds; });
    EXPECT_TRUE(ids.empty());
}

TEST_F(MGLWindowMessagesTest, InputMethodSequenceGivesCompositionThenCharacters) {
    // The same sequence runs twice. If the client does not take the result, 漢 and 字 must follow as
    // the characters 28450 and 23383; if it does, nothing may follow.
    for (bool handled : {false, true}) {
        Open();
        m_recorder.handleResult = handled;
        m_recorder.askForm = true;
        Platform::ScriptHeadlessImeStart(m_hWnd);
        Platform::ScriptHeadlessImePreedit(m_hWnd, u"か");
        Platform::ScriptHeadlessImePreedit(m_hWnd, u"かんじ");
        Platform::ScriptHeadlessImeEnd(m_hWnd);
        Platform::ScriptHeadlessImeCommit(m_hWnd, u"漢字");
        // The first marker may overtake the characters, which join the queue only while the result
        // is being handled. The second is queued after that and so comes behind them.
        Sync();
        Sync();  // the characters are posted while the result is handled
        std::vector<std::string> expected = {"imestart 0 0 0", "compose か", "compose かんじ",
                                             "imeend 0 0 0", "result 漢字"};
        if (!handled) {
            expected.push_back("char 28450 0 0");
            expected.push_back("char 23383 0 0");
        }
        EXPECT_EQ(Input(), expected) << handled;
        // The composition window sits at the caret in the requested font.
        Platform::ImeCompositionForm form = Platform::GetImeCompositionForm(m_hWnd);
        EXPECT_EQ(form.style, Platform::kCfsPoint);
        EXPECT_EQ(form.rect.x, 30);
        EXPECT_EQ(form.rect.y, 40);
        EXPECT_EQ(form.fontFace, "Noto Sans CJK JP");
        EXPECT_EQ(form.fontHeight, 16);
        ASSERT_EQ(m_window.CloseDisplay(), 0);
        m_recorder.Clear();
    }
}

// Dark pixels of a drawn composition window (the text and its dotted line).
int CompositionInk(const Platform::CompositionImage& image) {
    // Only the lowest byte of a pixel is looked at, and values below 0x80 count as dark.
    int ink = 0;
    for (uint32_t p : image.pixels) {
        ink += (p & 0xFF) < 0x80 ? 1 : 0;
    }
    return ink;
}

TEST_F(MGLWindowMessagesTest, TheCompositionWindowIsDrawnWhereAndHowTheClientAsks) {
    // The expected place and layout for each request. The cell is the height asked of the font;
    // the height really used is worked out from the opened font below.
    struct Case {
        const char* name;
        MGLImeCompositionRequest request;
        int32_t x, y;   // where it shows, client pixels
        int32_t cell;   // the cell height of its font
        int32_t lines;  // lines of "かんじ"
        int32_t width;  // the area's width, 0 for a point
    };
    MGLImeCompositionRequest point;
    point.flags = MGLImeCompositionRequest::flagCaretPoint | MGLImeCompositionRequest::flagFont;
    point.ptCaret = MGLWindowPoint{30, 40};
    point.pwszFontFace = u"Noto Sans CJK JP";
    point.nFontHeight = 24;
    // The area is as wide as the font is high, so each full-width character fills a line and the
    // three of かんじ need three lines.
    MGLImeCompositionRequest area;
    area.flags = MGLImeCompositionRequest::flagArea | MGLImeCompositionRequest::flagFont;
    area.rectArea = MGLWindowRect{100, 200, 20, 60};  // room for one character a line
    area.pwszFontFace = u"Noto Sans CJK JP";
    area.nFontHeight = 20;
    MGLImeCompositionRequest none;  // the client asks nothing: the client origin
    const Case cases[] = {
        {"point", point, 30, 40, 24, 1, 0},
        {"area", area, 100, 200, 20, 3, 20},
        {"default", none, 0, 0, Platform::kCompositionDefaultCell, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case makes the count of draws start again.
        Open();
        m_recorder.askForm = true;
        m_recorder.useRequest = true;
        m_recorder.request = c.request;
        Platform::ScriptHeadlessImeStart(m_hWnd);
        Platform::ScriptHeadlessImePreedit(m_hWnd, u"か");
        Platform::ScriptHeadlessImePreedit(m_hWnd, u"かんじ");
        Sync();
        Platform::DrawnComposition drawn = Platform::GetDrawnComposition(m_hWnd);
        ASSERT_TRUE(drawn.shown);
        // One draw for each of the two texts. The count is checked again after the commit, where
        // it must still be 2.
        EXPECT_EQ(drawn.draws, 2u);
        EXPECT_EQ(drawn.image.text, u"かんじ");
        EXPECT_EQ(drawn.image.rect.x, c.x);
        EXPECT_EQ(drawn.image.rect.y, c.y);
        // The cell is the height of the font opened with that request.
        Platform::FontRequest asked;
        // Opens the same font as the request to learn its true height, which may differ from the
        // asked one by up to 2 pixels. Without a face name the family is left at its default, as
        // in the request.
        if (c.request.pwszFontFace != nullptr) {
            asked.family = "Noto Sans CJK JP";
        }
        asked.size = c.cell;
        Platform::FontTextMetrics metrics{};
        Platform::FontFace* face = Platform::OpenFont(asked, &metrics);
        ASSERT_NE(face, nullptr);
        // The metrics have been copied out by now, so the face can be closed before they are
        // compared.
        Platform::CloseFont(face);
        EXPECT_EQ(drawn.image.cellHeight, metrics.height);
        EXPECT_LE(std::abs(metrics.height - c.cell), 2);
        EXPECT_EQ(drawn.image.lines, c.lines);
        // Only an area fixes the width; for a point it depends on the text and is not checked.
        if (c.width != 0) {
            EXPECT_EQ(drawn.image.rect.width, c.width);
        }
        if (c.request.pwszFontFace != nullptr) {
            EXPECT_EQ(drawn.image.fontFamily, "Noto Sans CJK JP");
        }
        // Each line takes the font's height plus 2, with 2 more for the whole picture: a height of
        // 24 gives 28 for one line, and a height of 20 gives 68 for three.
        EXPECT_EQ(drawn.image.rect.height, c.lines * (metrics.height + 2) + 2);
        ASSERT_EQ(drawn.image.pixels.size(),
                  static_cast<size_t>(drawn.image.rect.width) * drawn.image.rect.height);
        // Text was drawn: more ink than the dotted line alone.
        EXPECT_GT(CompositionInk(drawn.image), drawn.image.rect.width);
        // On the screen: over the client area at that point.
        Platform::WindowPoint origin{c.x, c.y};
        ASSERT_TRUE(Platform::ClientToScreen(m_hWnd, &origin));
        EXPECT_EQ(drawn.screen.x, origin.x);
        EXPECT_EQ(drawn.screen.y, origin.y);
        EXPECT_EQ(drawn.screen.width, drawn.image.rect.width);
        qgx_test::SaveArtefactPng(std::string("mgl_composition_") + c.name + ".png",
                                  drawn.image.pixels, drawn.image.rect.width,
                                  drawn.image.rect.height);
        // The composition ends: the window goes; the commit draws nothing.
        Platform::ScriptHeadlessImeEnd(m_hWnd);
        Platform::ScriptHeadlessImeCommit(m_hWnd, u"漢字");
        Sync();
        Sync();
        // The value is a snapshot taken earlier, so it must be fetched again to show the end of
        // the composition.
        drawn = Platform::GetDrawnComposition(m_hWnd);
        EXPECT_FALSE(drawn.shown);
        EXPECT_EQ(drawn.draws, 2u);
        ASSERT_EQ(m_window.CloseDisplay(), 0);
        m_recorder.Clear();
    }
}

TEST_F(MGLWindowMessagesTest, CommandsJoystickAndCloseReachTheCommandInterface) {
    Open(MGLGenericWindow::flagAllowClose);
    // Numbers given to command names lie at 4096 or above, so 4095 below can stand for a number
    // that belongs to no name.
    uint32_t id = MGLWindowMenu::CommandIdFromName(u"ID_MESSAGES_TEST_COMMAND");
    ASSERT_GE(id, 4096u);
    Script(Platform::kWmCommand, id, 0);
    Script(Platform::kWmCommand, 4095, 0);  // no such number: nothing
    Script(Platform::kMmJoy2ButtonDown, 0, 0);
    // Send does not wait its turn in the queue. Without this the close command could be recorded
    // before the scripted input and the order below would not hold.
    Sync();
    Send(Platform::kWmSysCommand, Platform::kScClose, 0);
    EXPECT_EQ(Input(), (std::vector<std::string>{"command ID_MESSAGES_TEST_COMMAND",
                                                 "command ID_WINDOW_POLL_JOY_STICK",
                                                 "command ID_APP_EXIT"}));
    EXPECT_TRUE(m_window.m_fExists);  // closing asks; the window stays
}

// A producer whose render throws.
class ThrowingProducer : public MGLWindowViewProducer {
public:
    int BeginRender(MGLGenericWindow*) override { return 0; }
    void EndRender(MGLGenericWindow*) override { ++ended; }
    MGLRenderContext* BeginPaint(MGLGenericWindow*, uint32_t, const MGLWindowRect*, MGLImageObject*,
                                 MGLImageObject*, MGLImageObject*, MGLImageObject*) override {
        // Only the first paint throws. Later ones return no context, which is enough to count a
        // second frame without drawing anything.
        if (++painted == 1) {
            throw std::runtime_error("render failed: no target");
        }
        return nullptr;
    }
    void Present(MGLGenericWindow*, bool, uint32_t) override { ++presented; }
    // Atomic because the window's own thread may render as well while the test reads the counts.
    std::atomic<int> painted{0}, ended{0}, presented{0};
};

TEST_F(MGLWindowMessagesTest, ExceptionInARenderIsReportedAndTheFrameFinished) {
    QgxTest::CapturedDebugOutput output;
    // The test does not delete the producer after handing it to the window, and it reads the
    // counters only while the window is still open.
    auto* producer = new ThrowingProducer;
    MGLGenericWindow window(producer);
    ASSERT_EQ(window.CreateDisplay(u"throws", 0, 320, 240, 0, 0), 0);
    MGLWindowUpdateParameter param;
    // The first frame throws; the window keeps going and renders the next.
    ASSERT_TRUE(WaitUntil([&] {
        window.UpdateWindow(&param);
        return producer->painted >= 2;
    }));
    // The exception's text must appear within the report, after the heading lines, with each line
    // ended by CR LF.
    EXPECT_NE(output.Text().find("例外エラーコード：E06D7363\r\nレジスタダンプ；\r\n"
                                 "render failed: no target\r\n\r\n\r\n"),
              std::string::npos)
        << output.Text();
    EXPECT_GE(producer->ended.load(), 2);
    EXPECT_GE(producer->presented.load(), 2);  // the failed frame was shown too
    // A frame that throws must still give back the lock it took, or the next frame could be held
    // up.
    EXPECT_EQ(window.GetLockDepth(), 0);
    // The timer moves the frame count into m_nLastFps and sets it back to 0, so the sum finds the
    // frame whether or not a report came in between.
    EXPECT_GE(window.m_nFrameCount.load() + window.m_nLastFps, 1u);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// A producer with a render device; both log the calls made on the test's
// thread (the window's UI thread paints too, and is not logged).
class DeviceProducer : public MGLWindowViewProducer {
public:
    class Device : public S3DRenderDevice {
    public:
        explicit Device(DeviceProducer* pOwner) : m_pOwner(pOwner) {}
        void BeginFrame() override { m_pOwner->Log("begin-frame"); }
        void EndFrame() override { m_pOwner->Log("end-frame"); }
        // Writes to the debug output instead of the call log, so the report test can find it
        // between the rule lines.
        void ReportStatistics() override { vslDebugPrintf("device statistics\n"); }
        DeviceProducer* m_pOwner;
    };
    // With this flag the UpdateWindow steps below see the calls on the test's own thread, the one
    // that Log records.
    uint32_t GetProducerFlags() override { return producerRenderAnyThread; }
    int BeginRender(MGLGenericWindow*) override {
        // Logged before the answer is given, so a render that is refused still leaves its line.
        Log("begin-render");
        return nBeginRender;
    }
    void EndRender(MGLGenericWindow*) override { Log("end-render"); }
    void Present(MGLGenericWindow*, bool, uint32_t) override { Log("present"); }
    S3DRenderDevice* GetRenderDevice() override { return bDevice ? &device : nullptr; }
    void Log(const char* pszCall) {
        // Calls from the window's thread are dropped, since they come at times the test cannot
        // foresee and would break the exact lists.
        if (std::this_thread::get_id() == thread) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(pszCall);
        }
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns the log and leaves it empty in one step under the lock, so each check sees just
        // the calls made since the last one.
        return std::exchange(calls, {});
    }
    Device device{this};
    bool bDevice = true;
    std::atomic<int> nBeginRender{0};
    // Taken when the producer is constructed, so it has to be made on the thread whose calls are
    // to be logged.
    std::thread::id thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> calls;
};

// The device's begin-frame and end-frame enclose every frame the window
// renders: around the lock and the producer's render in a paint, inside the
// producer's render in UpdateWindow; the window hands the device out.
TEST(MGLGenericWindowDevice, FrameOperationsEncloseEveryFrame) {
    qgx_test::HeadlessWindows headless;
    auto* producer = new DeviceProducer;
    MGLGenericWindow window(producer);
    EXPECT_EQ(window.GetRenderDevice(), &producer->device);
    // Called directly before any display exists, so the paint runs on this thread and its calls
    // are logged.
    window.OnPaint();
    EXPECT_EQ(producer->Take(), (std::vector<std::string>{"begin-frame", "begin-render", "present",
                                                          "end-render", "end-frame"}));
    // A render that cannot begin still ends the device's frame.
    producer->nBeginRender = 1;
    window.OnPaint();
    EXPECT_EQ(producer->Take(),
              (std::vector<std::string>{"begin-frame", "begin-render", "end-frame"}));
    // Without a device the frame is rendered as before.
    producer->nBeginRender = 0;
    producer->bDevice = false;
    EXPECT_EQ(window.GetRenderDevice(), nullptr);
    window.OnPaint();
    EXPECT_EQ(producer->Take(),
              (std::vector<std::string>{"begin-render", "present", "end-render"}));

    producer->bDevice = true;
    ASSERT_EQ(window.CreateDisplay(u"device", 0, 64, 48, 0, 0), 0);
    MGLWindowUpdateParameter param;
    ASSERT_EQ(window.UpdateWindow(&param), 0);
    EXPECT_EQ(producer->Take(), (std::vector<std::string>{"begin-render", "begin-frame", "present",
                                                          "end-render", "end-frame"}));
    // UpdateWindow begins the device's frame only once the render began.
    producer->nBeginRender = 1;
    // A render that cannot begin is no error for the caller: the result is 0, and neither the
    // device nor Present is called.
    ASSERT_EQ(window.UpdateWindow(&param), 0);
    EXPECT_EQ(producer->Take(), (std::vector<std::string>{"begin-render"}));
    EXPECT_EQ(window.CloseDisplay(), 0);

    // The display-method producer hands out its inner producer's device.
    auto* inner = new DeviceProducer;
    MGLWindowDisplayMethodProducer wrapper(nullptr, inner);
    EXPECT_EQ(wrapper.GetRenderDevice(), &inner->device);
}

// The frames-per-second report: the count between its rule lines, with the
// device's statistics after it.
TEST(MGLGenericWindowDevice, FrameRateReportCarriesTheDeviceStatistics) {
    qgx_test::HeadlessWindows headless;
    auto* producer = new DeviceProducer;
    MGLGenericWindow window(producer);
    const struct {
        bool report;
        bool device;
        uint32_t frames;
        const char* text;
    } cases[] = {
        {true, true, 7,
         "--------------------\nFrame Per Second 7\ndevice statistics\n"
         "--------------------\n\n"},
        {true, false, 12, "--------------------\nFrame Per Second 12\n--------------------\n\n"},
        {true, true, 0, ""},   // no frame: no report
        {false, true, 9, ""},  // the report is off
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the whole text can be compared and not just searched.
        QgxTest::CapturedDebugOutput output;
        window.m_fReportFps = c.report ? 1 : 0;
        producer->bDevice = c.device;
        window.m_nFrameCount = c.frames;
        // Setting the stopwatch to a full second makes the rate equal to the count: 7 frames give
        // "Frame Per Second 7".
        window.m_swFps.SetElapsedMs(1000);
        window.OnTimer();
        EXPECT_EQ(output.Text(), c.text) << c.frames;
        // The count moves to m_nLastFps and starts again at 0 even when nothing is printed, so
        // switching the report on later does not show frames gathered long before.
        EXPECT_EQ(window.m_nLastFps, c.frames);
        EXPECT_EQ(window.m_nFrameCount.load(), 0u);
    }
}

TEST_F(MGLWindowMessagesTest, UpdateWindowWithoutANativeWindowFails) {
    // Open is not called, so there is no native window, and the result is 1 with or without a
    // parameter.
    MGLWindowUpdateParameter param;
    EXPECT_EQ(m_window.UpdateWindow(&param), 1);
    EXPECT_EQ(m_window.UpdateWindow(nullptr), 1);
}

}  // namespace

namespace {

// Real input on a virtual X server: xdotool moves, clicks, turns the wheel
// and presses keys (the Japanese keyboard's too), and the interfaces get
// the encodings they promise.
TEST(MGLWindowMessagesX11, XdotoolInputReachesTheInterfaces) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    Recorder recorder;
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"input", 0, 320, 240, 0, 0), 0);
    window.SetMouseInterface(&recorder);
    window.SetKeyInterface(&recorder);
    window.SetCharInputInterface(&recorder);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    // Waits until the window can be captured from the server before asking for its position, from
    // which the pointer's target is worked out.
    ASSERT_TRUE(WaitUntil([&] { return Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h); }));
    Platform::WindowPoint origin{0, 0};
    ASSERT_TRUE(Platform::ClientToScreen(hWnd, &origin));
    auto xdotool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        display.Run(arguments);
    };
    xdotool({"mousemove", std::to_string(origin.x + 10), std::to_string(origin.y + 20)});
    // The pointer must have arrived before the first click, because every button and wheel line
    // below expects it at (10, 20).
    ASSERT_TRUE(recorder.WaitFor("move 10 20 0"));
    // On X the wheel comes as buttons 4 and 5. An X event carries the modifiers from just before
    // it, so with shift+F12 the press of Shift still shows no flag, its release still shows
    // 100000, and the later release of F12 shows none.
    const struct {
        std::vector<std::string> command;
        std::vector<std::string> lines;  // what arrives, in order
    } cases[] = {
        {{"click", "1"}, {"down 10 20 0", "up 10 20 0"}},
        {{"click", "3"}, {"down 10 20 10000", "up 10 20 10000"}},
        {{"click", "2"}, {"down 10 20 20000", "up 10 20 20000"}},
        {{"click", "4"}, {"wheel 256 10,20 0"}},
        {{"click", "5"}, {"wheel -256 10,20 0"}},
        {{"key", "F12"}, {"keydown 123 0 0", "keyup 123 0 0"}},
        {{"key", "shift+F12"},
         {"keydown 16 0 0", "keydown 123 0 100000", "keyup 16 0 100000", "keyup 123 0 0"}},
        {{"key", "a"}, {"keydown 65 0 0", "char 97 0 0", "keyup 65 0 0"}},
        {{"key", "Return"}, {"keydown 13 0 0", "char 13 0 0", "keyup 13 0 0"}},
        {{"key", "Henkan_Mode"}, {"keydown 28 0 0", "keyup 28 0 0"}},
        {{"key", "Muhenkan"}, {"keydown 29 0 0", "keyup 29 0 0"}},
        {{"key", "Kanji"}, {"keydown 25 0 0", "keyup 25 0 0"}},
        {{"key", "Hiragana_Katakana"}, {"keydown 242 0 0", "keyup 242 0 0"}},
        {{"key", "Zenkaku_Hankaku"}, {"keydown 243 0 0", "keyup 243 0 0"}},
    };
    for (const auto& c : cases) {
        // A keysym missing from the server's keymap is sent by xdotool through
        // a scratch keycode that it binds and unbinds around the key; on a
        // loaded machine the mapping can change again before this client has
        // looked the key up, so such a key is sent again (at most twice more)
        // before its lines count as wrong. A shift or F12 case is not retried:
        // F12 toggles the report below.
        const bool retried = c.command[0] == "key" && c.command[1].find("F12") == std::string::npos;
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < (retried ? 3 : 1); ++attempt) {
            // Cleared for each attempt, so the lines of a failed one do not mix with those of the
            // next.
            recorder.Clear();
            xdotool(c.command);
            // Waiting for the last expected line is enough because input arrives in order; a
            // missing or extra line is caught when the whole lists are compared.
            const bool arrived = recorder.WaitFor(c.lines.back());
            lines.clear();
            for (const std::string& line : recorder.Lines()) {
                // Pointer moves are dropped, as the server may report one around a click without
                // it being part of the case.
                if (line.rfind("move ", 0) != 0) {
                    lines.push_back(line);
                }
            }
            if (arrived && lines == c.lines) {
                break;
            }
        }
        // These positions serve only the failure message, to tell a window or pointer that has
        // moved from a wrong encoding.
        Platform::WindowPoint now{0, 0};
        Platform::ClientToScreen(hWnd, &now);
        Platform::WindowPoint pointer;
        Platform::GetScreenCursorPosition(&pointer);
        EXPECT_EQ(lines, c.lines) << c.command.back() << " origin " << origin.x << "," << origin.y
                                  << " now " << now.x << "," << now.y << " pointer " << pointer.x
                                  << "," << pointer.y;
    }
    // F12 alone toggled the report once; with Shift it did not.
    EXPECT_EQ(window.m_fReportFps.load(), 1);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace

namespace {

// A size that another client forces on a display window that keeps its
// aspect ratio is corrected (the size hints carry the ratio too).
TEST(MGLWindowMessagesX11, ResizedDisplayWindowKeepsItsAspectRatio) {
    qgx_test::WindowDisplay display;
    std::string why;
    // A screen larger than the default request, with room for the 800x600 client area that the
    // correction leads to.
    if (!display.Start(&why, "1280x1024x24")) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    MGLGenericWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"aspect", 0, 640, 480, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(WaitUntil([&] { return Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h); }));
    // The command line tools name a window by its X identifier, written here as a decimal number.
    char id[32];
    std::snprintf(id, sizeof id, "%llu",
                  static_cast<unsigned long long>(Platform::GetNativeWindowSystemId(hWnd)));
    std::string props = display.Run({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    EXPECT_NE(props.find("program specified minimum aspect ratio: 640/480"), std::string::npos)
        << props;
    // Asks for a size that breaks the ratio. 800 / 640 is 1.25 and 480 / 480 is 1, so the larger
    // share, the width, is kept and the height must grow to 600.
    display.Run({"xdotool", "windowsize", id, "800", "480"});
    MGLWindowRect client;
    // The correction follows the forced resize as a separate step, so the height is polled until
    // it is right.
    EXPECT_TRUE(WaitUntil([&] { return window.GetClientRect(client) && client.h == 600; }))
        << client.w << " x " << client.h;
    EXPECT_EQ(client.w, 800);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace

// A captured joystick that changes posts the window its joystick message,
// which the window gives on as the poll command.
TEST_F(MGLWindowMessagesTest, CapturedJoystickChangeBecomesThePollCommand) {
    // The scripted devices are set up before the stick is plugged in and captured; the capture
    // names the window, so Open has to come before it too.
    qgx_test::ScriptedInputDevices devices;
    Open();
    const uint64_t stick = devices.Plug(qgx_test::PlainJoystickDescription());
    ASSERT_EQ(Platform::CaptureJoystick(m_hWnd, 0, 15, false), Platform::kInputDeviceOk);
    ASSERT_TRUE(devices.Send(stick, {qgx_test::KeyEvent(Platform::kInputButtonJoystick, 1)}));
    // The marker is queued after the button event was sent, so the poll command should be recorded
    // by the time it arrives.
    Sync();
    EXPECT_EQ(Input(), (std::vector<std::string>{"command ID_WINDOW_POLL_JOY_STICK"}));
    EXPECT_EQ(Platform::ReleaseJoystickCapture(0), Platform::kInputDeviceOk);
}

namespace {

// The composition window on a virtual X server: the input method's
// sequence (scripted into the window's queue, since no input method server
// runs there) shows the drawn window over the client area at the caret, and
// the screen holds exactly what was drawn.
TEST(MGLWindowMessagesX11, TheCompositionWindowShowsOnTheScreen) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xwd").empty()) {
        GTEST_SKIP() << "xwd is not installed";
    }
    Recorder recorder;
    recorder.askForm = true;
    recorder.useRequest = true;
    recorder.request.flags =
        MGLImeCompositionRequest::flagCaretPoint | MGLImeCompositionRequest::flagFont;
    recorder.request.ptCaret = MGLWindowPoint{40, 60};
    recorder.request.pwszFontFace = u"Noto Sans CJK JP";
    recorder.request.nFontHeight = 24;
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"composition", 0, 320, 240, 0, 0), 0);
    window.SetKeyInterface(&recorder);
    window.SetCharInputInterface(&recorder);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(WaitUntil([&] { return Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h); }));
    Platform::ScriptHeadlessImeStart(hWnd);
    Platform::ScriptHeadlessImePreedit(hWnd, u"かんじ");
    // One text was scripted, so one draw means the picture read next is complete.
    ASSERT_TRUE(WaitUntil([&] { return Platform::GetDrawnComposition(hWnd).draws == 1; }));
    Platform::DrawnComposition drawn = Platform::GetDrawnComposition(hWnd);
    ASSERT_TRUE(drawn.shown);
    Platform::WindowPoint caret{40, 60};
    ASSERT_TRUE(Platform::ClientToScreen(hWnd, &caret));
    EXPECT_EQ(drawn.screen.x, caret.x);
    EXPECT_EQ(drawn.screen.y, caret.y);
    // A height of 24 was asked for; the bounds leave room for the font's own metrics.
    EXPECT_GE(drawn.image.cellHeight, 23);
    EXPECT_LE(drawn.image.cellHeight, 26);
    // The screen shows the drawn pixels exactly (once the server drew them).
    qgx_test::XwdImage screen;
    std::string file = testing::TempDir() + "composition_screen.xwd";
    // Stays at -1 until a capture has been compared, so the check after the wait fails if no
    // usable picture of the screen ever came.
    int32_t differ = -1;
    WaitUntil(
        [&] {
            // The composition must lie within the captured screen, since the loops below read the
            // screen at each of its pixels.
            if (!qgx_test::CaptureScreenWithXwd(display.Name(), file, &screen) ||
                drawn.screen.x + drawn.screen.width > screen.width ||
                drawn.screen.y + drawn.screen.height > screen.height) {
                return false;
            }
            // Counted anew for each capture; a difference from a picture taken too early must not
            // add to a later one.
            differ = 0;
            for (int32_t y = 0; y < drawn.screen.height; ++y) {
                for (int32_t x = 0; x < drawn.screen.width; ++x) {
                    // The top byte is forced to FF on the drawn side, so that the comparison with
                    // the screen's pixels rests on the colours alone.
                    uint32_t want =
                        drawn.image.pixels[static_cast<size_t>(y) * drawn.screen.width + x] |
                        0xFF000000u;
                    differ += screen.At(drawn.screen.x + x, drawn.screen.y + y) != want ? 1 : 0;
                }
            }
            return differ == 0;
        },
        10);
    EXPECT_EQ(differ, 0);
    // Ends the test if no screen was captured, so that an empty picture is not saved.
    ASSERT_GT(screen.width, 0);
    qgx_test::SaveArtefactPng("mgl_composition_x11_screen.png", screen.pixels, screen.width,
                              screen.height);
    // The composition ends: the window is gone from the screen.
    Platform::ScriptHeadlessImeEnd(hWnd);
    // The window is taken down by its own thread, so the end has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return !Platform::GetDrawnComposition(hWnd).shown; }));
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
