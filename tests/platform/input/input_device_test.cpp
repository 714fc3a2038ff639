/*
 * Checks how raw device events turn into pad and joystick readings, first by translation alone and
 * then through the running service. The early tests change a description held in the test and
 * translate it, so no backend takes part. Later ones plug scripted devices, send events to the id
 * they got back and read the result by user or slot number; one of them captures a joystick and
 * counts the window messages it causes. The last makes uinput devices and reads them through the
 * evdev backend, skipping where the machine does not allow it.
 */
#include "platform/input/input_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/message_queue.h"
#include "platform/ui/window_service.h"
#include "support/input_devices.h"
#include "support/window_display.h"

namespace {

using namespace Platform;
using qgx_test::AxisEvent;
using qgx_test::KeyEvent;
using qgx_test::PlainJoystickDescription;
using qgx_test::ScriptedInputDevices;
using qgx_test::StandardPadDescription;

// The pad is taken by value, so the events change a private copy and the caller's description
// stays as it was. Events are applied in list order, so a press followed by a release ends up
// released.
GamePadState PadAfter(InputDeviceDescription pad, std::initializer_list<InputDeviceEvent> events) {
    for (const InputDeviceEvent& e : events) {
        ApplyInputDeviceEvent(pad, e);
    }
    return TranslateGamePad(pad);
}

// Each case starts from a fresh description and compares the whole button word, so a press that
// set a second bit as well would fail. The kInputButtonMode row pins that this key adds nothing to
// the word.
TEST(PlatformInputDevice, PadButtonsFillTheButtonWordBitForBit) {
    struct Case {
        uint16_t code;
        uint16_t bit;
    };
    const Case cases[] = {
        {kInputButtonDpadUp, kGamePadDpadUp},
        {kInputButtonDpadDown, kGamePadDpadDown},
        {kInputButtonDpadLeft, kGamePadDpadLeft},
        {kInputButtonDpadRight, kGamePadDpadRight},
        {kInputButtonStart, kGamePadStart},
        {kInputButtonSelect, kGamePadBack},
        {kInputButtonThumbLeft, kGamePadLeftThumb},
        {kInputButtonThumbRight, kGamePadRightThumb},
        {kInputButtonTopLeft, kGamePadLeftShoulder},
        {kInputButtonTopRight, kGamePadRightShoulder},
        {kInputButtonSouth, kGamePadA},
        {kInputButtonEast, kGamePadB},
        {kInputButtonWest, kGamePadX},
        {kInputButtonNorth, kGamePadY},
        {kInputButtonMode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(PadAfter(StandardPadDescription(), {KeyEvent(c.code, 1)}).buttons, c.bit);
        // Released again: nothing.
        EXPECT_EQ(
            PadAfter(StandardPadDescription(), {KeyEvent(c.code, 1), KeyEvent(c.code, 0)}).buttons,
            0);
    }
    // A key the device does not have changes nothing.
    InputDeviceDescription pad = StandardPadDescription();
    EXPECT_FALSE(ApplyInputDeviceEvent(pad, KeyEvent(kInputButtonC, 1)));
    // 0xFFFF lies far above the codes in the tables, so it must be refused rather than used as an
    // index into keys or axes.
    EXPECT_FALSE(ApplyInputDeviceEvent(pad, KeyEvent(0xFFFF, 1)));
    EXPECT_FALSE(ApplyInputDeviceEvent(pad, AxisEvent(0xFFFF, 1)));
}

// The vertical hat axis grows downwards, so -1 is up. The two axes are translated separately and
// joined: x = 1 with y = -1 gives the up and right bits together.
TEST(PlatformInputDevice, PadHatFillsTheDpadBits) {
    struct Case {
        int32_t x, y;
        uint16_t bits;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, -1, kGamePadDpadUp},
        {0, 1, kGamePadDpadDown},
        {-1, 0, kGamePadDpadLeft},
        {1, -1, kGamePadDpadUp | kGamePadDpadRight},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PadAfter(StandardPadDescription(true),
                           {AxisEvent(kInputAxisHat0X, c.x), AxisEvent(kInputAxisHat0Y, c.y)})
                      .buttons,
                  c.bits);
    }
}

// Device Y grows downwards and the reading grows upwards, so Y is negated. A signed 16-bit result
// cannot hold 32768, the negation of -32768, so that end reads 32767, while 32767 becomes -32767.
// X is not negated and keeps -32768.
TEST(PlatformInputDevice, PadSticksAreRescaledWithUpPositive) {
    struct Case {
        int32_t value;
        int16_t x;  // as ABS_X
        int16_t y;  // as ABS_Y (negated)
    };
    const Case cases[] = {
        {-32768, -32768, 32767}, {32767, 32767, -32767}, {0, 0, 0}, {100, 100, -100}};
    for (const Case& c : cases) {
        const GamePadState s =
            PadAfter(StandardPadDescription(),
                     {AxisEvent(kInputAxisX, c.value), AxisEvent(kInputAxisY, c.value),
                      AxisEvent(kInputAxisRX, c.value), AxisEvent(kInputAxisRY, c.value)});
        EXPECT_EQ(s.thumbLX, c.x) << c.value;
        EXPECT_EQ(s.thumbLY, c.y) << c.value;
        EXPECT_EQ(s.thumbRX, c.x) << c.value;
        EXPECT_EQ(s.thumbRY, c.y) << c.value;
    }
    // Other ranges: 0..255 with the top meaning full right and full down.
    InputDeviceDescription pad = StandardPadDescription();
    // The three numbers are the lowest, the highest and the current value. 255 is the top of
    // 0..255, so X stretches to 32767.
    qgx_test::AddInputAxis(pad, kInputAxisX, 0, 255, 255);
    qgx_test::AddInputAxis(pad, kInputAxisY, 0, 255, 255);
    GamePadState s = TranslateGamePad(pad);
    EXPECT_EQ(s.thumbLX, 32767);
    EXPECT_EQ(s.thumbLY, -32767);
    // A range of one value reads 0; values outside the range are held to it.
    qgx_test::AddInputAxis(pad, kInputAxisX, 5, 5, 5);
    qgx_test::AddInputAxis(pad, kInputAxisY, 0, 255, 1000);
    s = TranslateGamePad(pad);
    // The span is 5 - 5 = 0, which a plain rescale would divide by.
    EXPECT_EQ(s.thumbLX, 0);
    EXPECT_EQ(s.thumbLY, -32767);
}

TEST(PlatformInputDevice, PadTriggersAreRescaledTo255OrTakenFromTheSecondShoulders) {
    GamePadState s = PadAfter(StandardPadDescription(),
                              {AxisEvent(kInputAxisZ, 30), AxisEvent(kInputAxisRZ, 255)});
    EXPECT_EQ(s.leftTrigger, 30);
    EXPECT_EQ(s.rightTrigger, 255);
    InputDeviceDescription pad = StandardPadDescription();
    // The top of a wider range, 1023 of 0..1023, has to come down to 255.
    qgx_test::AddInputAxis(pad, kInputAxisZ, 0, 1023, 1023);
    EXPECT_EQ(TranslateGamePad(pad).leftTrigger, 255);
    // Digital triggers only.
    pad.axes[kInputAxisZ] = InputAxisInfo{};
    // With both axis entries cleared the pad has no analogue triggers, which lets the shoulder
    // keys stand in for them. Setting a bit in keys declares that the device has the key; without
    // it the press below would be ignored.
    pad.axes[kInputAxisRZ] = InputAxisInfo{};
    pad.keys.set(kInputButtonTopLeft2);
    pad.keys.set(kInputButtonTopRight2);
    s = PadAfter(pad, {KeyEvent(kInputButtonTopLeft2, 1)});
    // A key has no travel to measure, so pressed reads as the full 255 and the untouched right one
    // as 0.
    EXPECT_EQ(s.leftTrigger, 255);
    EXPECT_EQ(s.rightTrigger, 0);
}

// A plain stick is a game device without the pad layout, so it is read in the joystick form. There
// the device's own ranges pass through unscaled: X runs from 0 to 1023.
TEST(PlatformInputDevice, JoystickCapabilitiesAndPosition) {
    InputDeviceDescription stick = PlainJoystickDescription();
    EXPECT_FALSE(IsGamePadLayout(stick));
    EXPECT_TRUE(IsGameDevice(stick));
    const JoystickCapabilities caps = TranslateJoystickCapabilities(stick);
    EXPECT_EQ(caps.xMin, 0u);
    EXPECT_EQ(caps.xMax, 1023u);
    EXPECT_EQ(caps.rMax, 255u);  // the Z rotation before the throttle
    EXPECT_EQ(caps.flags, kJoystickHasR | kJoystickHasPov);
    EXPECT_EQ(caps.buttonCount, 12u);
    // X, Y and the Z rotation are the three; the hat is reported by its flag and not counted here.
    EXPECT_EQ(caps.axisCount, 3u);

    ApplyInputDeviceEvent(stick, KeyEvent(kInputButtonJoystick, 1));
    ApplyInputDeviceEvent(stick, KeyEvent(kInputButtonJoystick + 11, 1));
    ApplyInputDeviceEvent(stick, AxisEvent(kInputAxisX, 1023));
    ApplyInputDeviceEvent(stick, AxisEvent(kInputAxisRZ, 7));
    JoystickPosition pos = TranslateJoystickPosition(stick);
    // Bits are counted from kInputButtonJoystick: the first button gives 0x001 and the one at +11
    // gives 0x800, together 0x801.
    EXPECT_EQ(pos.buttons, 0x801u);
    EXPECT_EQ(pos.x, 1023u);
    // No Y event was sent, so this is the value the description started with.
    EXPECT_EQ(pos.y, 512u);
    EXPECT_EQ(pos.r, 7u);
    EXPECT_EQ(pos.flags, kJoystickReturnPov);

    // Without the Z rotation the throttle is the rudder; negative ranges
    // keep their bits.
    stick.axes[kInputAxisRZ] = InputAxisInfo{};
    qgx_test::AddInputAxis(stick, kInputAxisThrottle, -100, 100, -5);
    // The fields are unsigned, so negative values wrap: -100 becomes 4294967196 and the -5 below
    // becomes 4294967291. Casting back to a signed 32-bit integer restores them.
    EXPECT_EQ(TranslateJoystickCapabilities(stick).rMin, uint32_t(-100));
    EXPECT_EQ(TranslateJoystickPosition(stick).r, uint32_t(-5));
}

// Angles are hundredths of a degree, clockwise from up: x = 1 with y = -1 is 45 degrees, so 4500.
// Up itself is 0, which is why a centred hat needs a value of its own.
TEST(PlatformInputDevice, JoystickHatAngles) {
    struct Case {
        int32_t x, y;
        uint32_t pov;
    };
    const Case cases[] = {{0, 0, kJoystickPovCentred},
                          {0, -1, 0},
                          {1, -1, 4500},
                          {1, 0, 9000},
                          {1, 1, 13500},
                          {0, 1, 18000},
                          {-1, 1, 22500},
                          {-1, 0, 27000},
                          {-1, -1, 31500}};
    for (const Case& c : cases) {
        InputDeviceDescription stick = PlainJoystickDescription();
        ApplyInputDeviceEvent(stick, AxisEvent(kInputAxisHat0X, c.x));
        ApplyInputDeviceEvent(stick, AxisEvent(kInputAxisHat0Y, c.y));
        EXPECT_EQ(TranslateJoystickPosition(stick).pov, c.pov) << c.x << "," << c.y;
    }
}

// X and Y axes alone do not make a game device. Plugging still succeeds with a non-zero id, but
// the device takes no joystick slot, so slot 0 reads as unplugged.
TEST(PlatformInputDevice, DevicesThatAreNotJoysticksAreLeftOut) {
    InputDeviceDescription touch;
    qgx_test::AddInputAxis(touch, kInputAxisX, 0, 100, 0);
    qgx_test::AddInputAxis(touch, kInputAxisY, 0, 100, 0);
    touch.keys.set(0x14A);  // touch
    EXPECT_FALSE(IsGameDevice(touch));
    ScriptedInputDevices devices;
    EXPECT_NE(ScriptedInputDevices::Plug(touch), 0u);
    EXPECT_EQ(ReadJoystickPosition(0, nullptr), kInputDeviceUnplugged);
}

// There are four pad users, so the fifth pad is accepted but has to wait for one to come free.
TEST(PlatformInputDevice, PadsTakeUsersInOrderOfArrival) {
    ScriptedInputDevices devices;
    EXPECT_EQ(InputDeviceBackendName(), "scripted");
    uint64_t pads[5];
    for (uint64_t& id : pads) {
        id = ScriptedInputDevices::Plug(StandardPadDescription());
        ASSERT_NE(id, 0u);
    }
    // Joysticks are numbered apart from pads: this one gets joystick slot 0 although five pads
    // came before it.
    const uint64_t stick = ScriptedInputDevices::Plug(PlainJoystickDescription());
    // Pad i presses its own number of buttons: A, then A+B, ...
    const uint16_t faces[] = {kInputButtonSouth, kInputButtonEast, kInputButtonWest,
                              kInputButtonNorth, kInputButtonStart};
    // Each pad presses one button that no other pad presses, so the button word tells which pad a
    // user number reads. The fifth presses Start while it has no user, and that state must be kept
    // until it gets one.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ScriptedInputDevices::Send(pads[i], {KeyEvent(faces[i], 1)}));
    }
    const uint16_t bits[] = {kGamePadA, kGamePadB, kGamePadX, kGamePadY};
    for (uint32_t user = 0; user < 4; ++user) {
        GamePadState s{};
        ASSERT_EQ(ReadGamePad(user, &s), kInputDeviceOk);
        EXPECT_EQ(s.buttons, bits[user]);
        EXPECT_EQ(s.packet, 1u);
    }
    EXPECT_EQ(ReadGamePad(4, nullptr), kInputDeviceBadIndex);
    JoystickPosition pos{};
    EXPECT_EQ(ReadJoystickPosition(0, &pos), kInputDeviceOk);
    // Slot 1 exists but is empty, while slot 2 is past the end, and the two results differ.
    EXPECT_EQ(ReadJoystickPosition(1, &pos), kInputDeviceUnplugged);
    EXPECT_EQ(ReadJoystickPosition(2, &pos), kInputDeviceBadIndex);

    // The second pad goes: the fifth, waiting, takes its user.
    ASSERT_TRUE(ScriptedInputDevices::Unplug(pads[1]));
    // The id is dead after the first unplug, so a second unplug and a later Send both report
    // failure.
    EXPECT_FALSE(ScriptedInputDevices::Unplug(pads[1]));
    EXPECT_FALSE(ScriptedInputDevices::Send(pads[1], {KeyEvent(kInputButtonSouth, 1)}));
    GamePadState s{};
    ASSERT_EQ(ReadGamePad(1, &s), kInputDeviceOk);
    EXPECT_EQ(s.buttons, kGamePadStart);
    // The first pad goes: its user stays empty until another pad comes.
    ASSERT_TRUE(ScriptedInputDevices::Unplug(pads[0]));
    EXPECT_EQ(ReadGamePad(0, &s), kInputDeviceUnplugged);
    // The newcomer gets the free user 0 and starts with no buttons down.
    const uint64_t late = ScriptedInputDevices::Plug(StandardPadDescription());
    ASSERT_EQ(ReadGamePad(0, &s), kInputDeviceOk);
    EXPECT_EQ(s.buttons, 0);
    ASSERT_TRUE(ScriptedInputDevices::Unplug(late));
    ASSERT_TRUE(ScriptedInputDevices::Unplug(stick));
    EXPECT_EQ(ReadJoystickPosition(0, &pos), kInputDeviceUnplugged);
}

// A recorded session: a pad plugged, every button pressed, the sticks at
// their extremes, then unplugged.
TEST(PlatformInputDevice, RecordedPadSessionThroughTheService) {
    ScriptedInputDevices devices;
    const uint64_t pad = ScriptedInputDevices::Plug(StandardPadDescription());
    GamePadState s{};
    ASSERT_EQ(ReadGamePad(0, &s), kInputDeviceOk);
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.thumbLX, 0);
    ASSERT_TRUE(ScriptedInputDevices::Send(
        pad, {KeyEvent(kInputButtonSouth, 1), KeyEvent(kInputButtonEast, 1),
              KeyEvent(kInputButtonNorth, 1), KeyEvent(kInputButtonWest, 1),
              KeyEvent(kInputButtonTopLeft, 1), KeyEvent(kInputButtonTopRight, 1),
              KeyEvent(kInputButtonSelect, 1), KeyEvent(kInputButtonStart, 1),
              KeyEvent(kInputButtonThumbLeft, 1), KeyEvent(kInputButtonThumbRight, 1),
              KeyEvent(kInputButtonDpadUp, 1), KeyEvent(kInputButtonDpadLeft, 1),
              AxisEvent(kInputAxisX, -32768), AxisEvent(kInputAxisY, -32768),
              AxisEvent(kInputAxisRX, 32767), AxisEvent(kInputAxisRY, 32767),
              AxisEvent(kInputAxisZ, 255), AxisEvent(kInputAxisRZ, 29)}));
    ASSERT_EQ(ReadGamePad(0, &s), kInputDeviceOk);
    // Twelve keys were pressed and 0xF3F5 has twelve bits set; of the pad's mapped buttons, D-pad
    // down and right stay clear.
    EXPECT_EQ(s.buttons, 0xF3F5);
    EXPECT_EQ(s.thumbLX, -32768);
    // Raw -32768 is fully up and reads 32767 after the negation. The right stick was pushed fully
    // down, so its Y reads -32767.
    EXPECT_EQ(s.thumbLY, 32767);
    EXPECT_EQ(s.thumbRX, 32767);
    EXPECT_EQ(s.thumbRY, -32767);
    EXPECT_EQ(s.leftTrigger, 255);
    EXPECT_EQ(s.rightTrigger, 29);
    // An event that changes nothing does not count as a packet.
    const uint32_t packet = s.packet;
    // The trigger already stands at 255. Send still returns true, so its result means delivered,
    // not changed.
    ASSERT_TRUE(ScriptedInputDevices::Send(pad, {AxisEvent(kInputAxisZ, 255)}));
    ASSERT_EQ(ReadGamePad(0, &s), kInputDeviceOk);
    EXPECT_EQ(s.packet, packet);
    ASSERT_TRUE(ScriptedInputDevices::Unplug(pad));
    EXPECT_EQ(ReadGamePad(0, &s), kInputDeviceUnplugged);
}

TEST(PlatformInputDevice, ScriptedCallsFailUnderAnotherBackend) {
    qgx_test::ScopedEnvironmentVariable backend("QGX_INPUT_BACKEND", "no-such-backend");
    // The restart comes after the variable is set, so that the service picks its backend by the
    // new value. An unknown name leaves it with no backend, where plugging returns 0 and reads say
    // unplugged.
    RestartInputDeviceService();
    EXPECT_EQ(InputDeviceBackendName(), "none");
    EXPECT_EQ(PlugScriptedInputDevice(StandardPadDescription()), 0u);
    EXPECT_EQ(ReadGamePad(0, nullptr), kInputDeviceUnplugged);
}

// Counts the joystick messages that reach the thread's queue.
int CountJoystickMessages(WindowHandle window) {
    int n = 0;
    ThreadMessage message;
    // kPeekRemove takes each message off the queue, so a call counts what came since the last one
    // and callers add the results up.
    while (PeekWindowMessage(&message, window, kMmJoy1Move, kMmJoy2Move, kPeekRemove)) {
        ++n;
    }
    return n;
}

TEST(PlatformInputDevice, CapturePostsAtMostOncePerPeriod) {
    qgx_test::HeadlessWindows headless;
    ScriptedInputDevices devices;
    NativeWindowParams params;
    params.className = "QgxInputDeviceTest";
    params.title = "capture";
    params.client = {0, 0, 64, 64};
    WindowHandle window = CreateNativeWindow(params);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(CaptureJoystick(window, 0, 15, false), kInputDeviceUnplugged);
    // The slot is empty here too, yet the window error is expected, so the window is checked
    // before the device.
    EXPECT_EQ(CaptureJoystick(nullptr, 0, 15, false), kInputDeviceBadWindow);
    const uint64_t stick = ScriptedInputDevices::Plug(PlainJoystickDescription());
    ASSERT_EQ(CaptureJoystick(window, 0, 15, false), kInputDeviceOk);
    // A joystick has one capture at a time, and even the window that holds it is refused a second
    // one.
    EXPECT_EQ(CaptureJoystick(window, 0, 15, false), kInputDeviceCaptureTaken);
    EXPECT_EQ(CaptureJoystick(window, 1, 15, false), kInputDeviceUnplugged);

    // Nothing changes: nothing is posted.
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {AxisEvent(kInputAxisX, 512)}));
    EXPECT_EQ(CountJoystickMessages(window), 0);
    // A change posts at once; a burst within the period posts once more at
    // its end.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {AxisEvent(kInputAxisX, 0)}));
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(ScriptedInputDevices::Send(stick, {AxisEvent(kInputAxisX, i)}));
    }
    // Taken after the last Send, because the exact count of two holds when the whole burst fits
    // into one 15 ms period.
    const bool withinPeriod =
        std::chrono::steady_clock::now() - start < std::chrono::milliseconds(15);
    int posted = CountJoystickMessages(window);
    if (withinPeriod) {
        EXPECT_EQ(posted, 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The second message comes with time and not with a call, so the loop polls for it. The limit
    // of 5 seconds makes a lost message fail the test instead of hanging it.
    while (posted < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        posted += CountJoystickMessages(window);
    }
    // 40 ms is more than two periods, long enough for a surplus third message to show up before
    // the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    posted += CountJoystickMessages(window);
    if (withinPeriod) {
        EXPECT_EQ(posted, 2);
    } else {
        // A slow machine spread the burst over more than one period.
        EXPECT_GE(posted, 2);
        // Six changes were sent, X to 0 and then 1 to 5, so even one message for each gives no
        // more than six.
        EXPECT_LE(posted, 6);
    }

    // Released: changes post nothing.
    EXPECT_EQ(ReleaseJoystickCapture(0), kInputDeviceOk);
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {KeyEvent(kInputButtonJoystick, 1)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CountJoystickMessages(window), 0);
    EXPECT_TRUE(DestroyNativeWindow(window));
}

// Kernel devices through uinput, read back through the evdev backend.
TEST(PlatformInputDevice, UinputPadAndJoystickThroughTheKernel) {
    qgx_test::ScopedEnvironmentVariable backend("QGX_INPUT_BACKEND", "evdev");
    RestartInputDeviceService();
    struct Restart {
        ~Restart() { RestartInputDeviceService(); }
    } restartAfter;
    if (InputDeviceBackendName() != "evdev") {
        GTEST_SKIP() << "the evdev backend is not available";
    }
    std::string error;
    // Devices already plugged into this machine take slots first.
    GamePadState before{};
    uint32_t user = 0;
    // Stops at the first user without a pad, which is the one the new pad should get.
    while (user < kGamePadSlots && ReadGamePad(user, &before) == kInputDeviceOk) {
        ++user;
    }
    UinputDevice* pad = CreateUinputDevice(StandardPadDescription(), &error);
    if (pad == nullptr) {
        GTEST_SKIP() << "no uinput device can be made here (" << error
                     << "); the kernel path is not tested";
    }
    if (user == kGamePadSlots) {
        // The pad was made before this check, so it has to be destroyed before the skip returns
        // from the test.
        DestroyUinputDevice(pad);
        GTEST_SKIP() << "every pad user is taken by a real pad";
    }
    // Nodes appear and events arrive in their own time, so results are polled. The condition runs
    // once more after the loop, even when it already held, so it must be fit to be repeated.
    auto waitFor = [](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    GamePadState s{};
    if (!waitFor([&] { return ReadGamePad(user, &s) == kInputDeviceOk; })) {
        DestroyUinputDevice(pad);
        GTEST_SKIP() << "the uinput pad was made but its node cannot be read here";
    }
    const InputDeviceEvent events[] = {KeyEvent(kInputButtonSouth, 1),
                                       KeyEvent(kInputButtonDpadDown, 1),
                                       AxisEvent(kInputAxisY, -32768),
                                       AxisEvent(kInputAxisRZ, 255),
                                       {kInputEventSync, kInputSyncReport, 0}};
    // The kernel hands events to readers as a group once the sync report comes, so the list has to
    // end with one.
    ASSERT_TRUE(WriteUinputEvents(pad, events, std::size(events)));
    // The trigger is the last change in the report, so once it shows, the buttons sent before it
    // are in as well.
    EXPECT_TRUE(waitFor([&] {
        return ReadGamePad(user, &s) == kInputDeviceOk && s.rightTrigger == 255 &&
               s.thumbLY == 32767;
    }));
    EXPECT_EQ(s.buttons, kGamePadA | kGamePadDpadDown);
    DestroyUinputDevice(pad);
    EXPECT_TRUE(waitFor([&] { return ReadGamePad(user, &s) == kInputDeviceUnplugged; }));

    // A plain joystick: the joystick form.
    uint32_t slot = 0;
    while (slot < kJoystickSlots && ReadJoystickPosition(slot, nullptr) == kInputDeviceOk) {
        ++slot;
    }
    if (slot == kJoystickSlots) {
        return;
    }
    // Failing here is an error and not a skip, because the pad above already showed that uinput
    // works on this machine.
    UinputDevice* stick = CreateUinputDevice(PlainJoystickDescription(), &error);
    ASSERT_NE(stick, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return ReadJoystickPosition(slot, nullptr) == kInputDeviceOk; }));
    const InputDeviceEvent moves[] = {KeyEvent(kInputButtonJoystick + 1, 1),
                                      AxisEvent(kInputAxisHat0X, 1),
                                      {kInputEventSync, kInputSyncReport, 0}};
    ASSERT_TRUE(WriteUinputEvents(stick, moves, std::size(moves)));
    JoystickPosition pos{};
    EXPECT_TRUE(waitFor(
        [&] { return ReadJoystickPosition(slot, &pos) == kInputDeviceOk && pos.pov == 9000; }));
    // The button at +1 is bit 1, so the word is 2.
    EXPECT_EQ(pos.buttons, 2u);
    DestroyUinputDevice(stick);
}

}  // namespace
