/*
 * Checks the joystick, vibrator and posture sensor classes, first through pure conversions and
 * then through a scripted device service. The conversion tests fill platform structs by hand and
 * compare the resulting JoyState exactly. The service tests plug devices, begin a capture through
 * a JoyStickTestWindow, send events and poll. The window decides when the posted capture procedure
 * runs, so the same BeginCapture call can finish at once, stay pending or be refused. Devices,
 * window and joystick are declared in that order, so the joystick is destroyed first and the
 * scripted service last.
 */
#include "common/sprite/mglx_input_device.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "mglx_input_device_test.h"
#include "support/input_devices.h"

namespace {

using MirelGL::UI::MGLJoyStick;
using MirelGL::UI::MGLPostureSensor;
using MirelGL::UI::MGLVibrator;
using qgx_test::AxisEvent;
using qgx_test::JoyStickTestWindow;
using qgx_test::KeyEvent;
using qgx_test::ScriptedInputDevices;
using JoyState = MGLJoyStick::JoyState;

TEST(MGLJoyStick, JoyStateIsTheFiftySixByteRecord) {
    EXPECT_EQ(sizeof(JoyState), 56u);
    EXPECT_EQ(offsetof(JoyState, x), 0u);
    EXPECT_EQ(offsetof(JoyState, y), 4u);
    EXPECT_EQ(offsetof(JoyState, z), 8u);
    EXPECT_EQ(offsetof(JoyState, r), 12u);
    EXPECT_EQ(offsetof(JoyState, buttons), 16u);
    EXPECT_EQ(offsetof(JoyState, analog), 24u);
    const JoyState initial = MGLJoyStick::InitialState();
    // The resting r is 1, not 0, which lets later tests use it as a mark that a failed poll wrote
    // nothing.
    EXPECT_EQ(initial.r, 1.0f);
    EXPECT_EQ(initial.x, 0.0f);
}

TEST(MGLJoyStick, HatAnglesGiveTheDirectionBits) {
    struct Case {
        uint32_t pov;
        uint64_t bits;
    };
    // Angles are hundredths of a degree clockwise from up, so 4500 is 45 degrees and sets two
    // bits. Zero is a real direction, up; the centred hat is 0xFFFF and must give no bits.
    const Case cases[] = {
        {4500, MGLJoyStick::buttonUp | MGLJoyStick::buttonRight},
        {18000, MGLJoyStick::buttonDown},
        {27000, MGLJoyStick::buttonLeft},
        {0, MGLJoyStick::buttonUp},
        {0xFFFF, 0},
        {9000, MGLJoyStick::buttonRight},
        {31500, MGLJoyStick::buttonUp | MGLJoyStick::buttonLeft},
        {13500, MGLJoyStick::buttonDown | MGLJoyStick::buttonRight},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MGLJoyStick::HatBits(c.pov), c.bits) << c.pov;
    }
}

TEST(MGLJoyStick, StickStateScalesAxesAndShiftsButtons) {
    Platform::JoystickCapabilities caps{};
    // Each axis maps its range onto -1 to 1: x = 1000 at the top of its range gives 1, and y = 200
    // in 100 to 300 gives 2 * 100 / 200 - 1 = 0.
    caps.xMax = 1000;
    caps.yMin = 100;
    caps.yMax = 300;
    // The negative limit wraps to a huge unsigned value, yet the differences come out right: rMax
    // - rMin is 200 and pos.r - rMin is 0, giving -1. Converting to float before subtracting would
    // break this.
    caps.rMin = uint32_t(-100);
    caps.rMax = 100;
    caps.flags = Platform::kJoystickHasR;
    Platform::JoystickPosition pos{};
    pos.x = 1000;
    pos.y = 200;
    // Set to a nonzero value so that the 0 expected for z shows the raw reading is ignored when
    // the capabilities lack the axis.
    pos.z = 77;
    pos.r = uint32_t(-100);
    pos.buttons = 1u;
    pos.pov = 0xFFFF;
    pos.flags = Platform::kJoystickReturnPov;
    JoyState s = MGLJoyStick::StickState(pos, caps);
    EXPECT_EQ(s.x, 1.0f);
    EXPECT_EQ(s.y, 0.0f);
    EXPECT_EQ(s.z, 0.0f);   // no Z in the capabilities
    EXPECT_EQ(s.r, -1.0f);  // differences as unsigned numbers
    // Stick buttons move up four places, so bit 0 becomes 0x10 and leaves the low four bits to the
    // hat.
    EXPECT_EQ(s.buttons, 0x10u);
    // The top button goes from bit 31 to bit 35, so the value has to be widened to 64 bits before
    // the shift or the button is lost.
    pos.buttons = 0x80000000u;
    pos.pov = 4500;
    s = MGLJoyStick::StickState(pos, caps);
    EXPECT_EQ(s.buttons, (uint64_t(1) << 35) | MGLJoyStick::buttonUp | MGLJoyStick::buttonRight);
    // Without the hat flag the angle is not read.
    pos.flags = 0;
    // pos.pov still holds 4500 here, so only the cleared flag can keep the direction bits out.
    EXPECT_EQ(MGLJoyStick::StickState(pos, caps).buttons, uint64_t(1) << 35);
    // An axis whose range is one value reads 0 (no division by zero).
    EXPECT_EQ(MGLJoyStick::ScaleAxis(5, 5, 5), 0.0f);
    EXPECT_EQ(MGLJoyStick::ScaleAxis(0, 0, 0), 0.0f);
}

TEST(MGLJoyStick, PadStateAppliesDeadZonesAndTriggerThreshold) {
    struct Case {
        int16_t lx, ly, rx, ry;
        uint8_t lt;
        float x, y, z, r, a0;
        uint64_t buttons;
    };
    // Rows sit on both sides of each limit. A left stick value counts from 7849, a right one from
    // 8689 and a trigger from 30. Past the dead zone the value is divided by 32768 without being
    // rescaled, so 7849 jumps straight to about 0.24. Both vertical axes change sign: ly = 32767
    // gives -32767/32768, and ry = -32768 gives exactly 1, which needs the negation done in more
    // than 16 bits.
    const Case cases[] = {
        {7848, 0, 0, 0, 29, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
        {7849, 7848, 8688, 8688, 30, 7849.0f / 32768.0f, 0.0f, 0.0f, 0.0f, 30.0f / 255.0f,
         MGLJoyStick::buttonLeftTrigger},
        {-7849, 7849, 8689, -8689, 255, -7849.0f / 32768.0f, -7849.0f / 32768.0f,
         8689.0f / 32768.0f, 8689.0f / 32768.0f, 1.0f, MGLJoyStick::buttonLeftTrigger},
        {0, 32767, 0, -32768, 0, 0.0f, -32767.0f / 32768.0f, 0.0f, 1.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        Platform::GamePadState pad{};
        pad.thumbLX = c.lx;
        pad.thumbLY = c.ly;
        pad.thumbRX = c.rx;
        pad.thumbRY = c.ry;
        pad.leftTrigger = c.lt;
        const JoyState s = MGLJoyStick::PadState(pad);
        // Exact comparison is sound for the sticks, since a 16-bit integer divided by a power of
        // two has an exact float value.
        EXPECT_EQ(s.x, c.x) << c.lx;
        EXPECT_EQ(s.y, c.y) << c.ly;
        EXPECT_EQ(s.z, c.z) << c.rx;
        EXPECT_EQ(s.r, c.r) << c.ry;
        EXPECT_EQ(s.analog[0], c.a0) << int(c.lt);
        EXPECT_EQ(s.buttons, c.buttons);
    }
    Platform::GamePadState pad{};
    // Pad buttons keep their own bit positions, 0x1000 and 0x0001 here, unlike stick buttons,
    // which are shifted by four.
    pad.buttons = Platform::kGamePadA | Platform::kGamePadDpadUp;
    pad.rightTrigger = 30;
    const JoyState s = MGLJoyStick::PadState(pad);
    EXPECT_EQ(s.buttons, 0x1001u | MGLJoyStick::buttonRightTrigger);
    EXPECT_EQ(s.analog[1], 30.0f / 255.0f);
    EXPECT_EQ(s.analog[0], 0.0f);
}

TEST(MGLJoyStick, CaptureAndPollThroughTheDeviceService) {
    ScriptedInputDevices devices;
    JoyStickTestWindow window;
    ASSERT_NE(window.GetNative(), nullptr);
    const uint64_t stick = ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    MGLJoyStick joystick;
    // Without a window the capture is refused, and nothing becomes ready to wait for.
    EXPECT_EQ(joystick.BeginCapture(nullptr, 3), 1u);
    EXPECT_NE(joystick.WaitReadyCapture(0), 0u);
    // The window starts in mode Now, so the capture procedure runs inside this call and the answer
    // is already final. Mask 3 asks for indices 0 and 1, and one joystick being present is enough
    // for success.
    ASSERT_EQ(joystick.BeginCapture(&window, 3), 0u);
    EXPECT_EQ(joystick.WaitReadyCapture(0), 0u);
    EXPECT_EQ(joystick.GetCapturedMask(), 1u);  // only the first joystick is there
    // A second capture on the same object is refused while the first is held.
    EXPECT_EQ(joystick.BeginCapture(&window, 3), 1u);

    // Button 2 must arrive as bit 2 + 4 = 6. The r axis gets no event and reads its resting 128 of
    // 255, about 0.0039 instead of a true zero.
    ASSERT_TRUE(ScriptedInputDevices::Send(
        stick, {AxisEvent(Platform::kInputAxisX, 0), AxisEvent(Platform::kInputAxisY, 1023),
                KeyEvent(Platform::kInputButtonJoystick + 2, 1),
                AxisEvent(Platform::kInputAxisHat0Y, -1)}));
    JoyState state = MGLJoyStick::InitialState();
    ASSERT_EQ(joystick.PollJoyStick(&state, 0), 0);
    EXPECT_EQ(state.x, -1.0f);
    EXPECT_EQ(state.y, 1.0f);
    EXPECT_EQ(state.z, 0.0f);
    EXPECT_EQ(state.r, static_cast<float>(2.0 * 128.0 / 255.0 - 1.0));  // in double, then float
    EXPECT_EQ(state.buttons, (uint64_t(1) << 6) | MGLJoyStick::buttonUp);
    // Index 1 is asked for but not captured; 7 lies past the devices.
    JoyState untouched = MGLJoyStick::InitialState();
    // The two failures differ: -1 means the index was asked for but has no device to read, 3 means
    // it was never in the requested mask. Neither writes to the state.
    EXPECT_EQ(joystick.PollJoyStick(&untouched, 1), -1);
    EXPECT_EQ(joystick.PollJoyStick(&untouched, 7), 3);  // bit 7 not in the mask
    EXPECT_EQ(untouched.r, 1.0f);

    // The capture posts the window a joystick message on a change.
    Platform::ThreadMessage message;
    EXPECT_TRUE(Platform::PeekWindowMessage(&message, window.GetNative(), Platform::kMmJoy1Move,
                                            Platform::kMmJoy2Move, Platform::kPeekRemove));
    // A refused release leaves the capture in place, which is why the next call can still succeed.
    EXPECT_EQ(joystick.ReleaseCapture(nullptr), 1u);
    EXPECT_EQ(joystick.ReleaseCapture(&window), 0u);
    EXPECT_EQ(joystick.GetCapturedMask(), 0u);
    EXPECT_EQ(joystick.PollJoyStick(&state, 0), -1);
    // Released in the service: another joystick object may take it.
    MGLJoyStick other;
    EXPECT_EQ(other.BeginCapture(&window, 1), 0u);
    EXPECT_EQ(other.GetCapturedMask(), 1u);
    EXPECT_EQ(other.ReleaseCapture(&window), 0u);
}

TEST(MGLJoyStick, MaskAndIndexAnswers) {
    ScriptedInputDevices devices;
    JoyStickTestWindow window;
    ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    ScriptedInputDevices::Plug(qgx_test::StandardPadDescription());
    MGLJoyStick full;
    ASSERT_EQ(full.BeginCapture(&window, 0xFFFFFFFFu), 0u);
    JoyState state{};
    // With every mask bit set, the answer depends on the device alone: 2 holds the pad, 3 is an
    // empty pad place, and 6 and 7 lie past the pads.
    EXPECT_EQ(full.PollJoyStick(&state, 7), -1);
    EXPECT_EQ(full.PollJoyStick(&state, 6), -1);
    EXPECT_EQ(full.PollJoyStick(&state, 2), 0);
    EXPECT_EQ(full.PollJoyStick(&state, 3), -1);
    // Bit 0 of this mask stands for joystick index 2, the first pad.
    EXPECT_EQ(full.GetPadConnectedMask(), 1u);
    full.ReleaseCapture(&window);

    MGLJoyStick first;
    ASSERT_EQ(first.BeginCapture(&window, 1), 0u);
    // The mask is tested before the device, so index 2 answers 3 although a pad is plugged there.
    EXPECT_EQ(first.PollJoyStick(&state, 2), 3);
    EXPECT_EQ(first.PollJoyStick(&state, 33), 3);   // bit 33 modulo 32 is not in the mask
    EXPECT_EQ(first.PollJoyStick(&state, 32), -1);  // bit 0 is, but there is no device 32
    first.ReleaseCapture(&window);
}

TEST(MGLJoyStick, PadsReadThroughTheDeviceService) {
    ScriptedInputDevices devices;
    JoyStickTestWindow window;
    const uint64_t pad = ScriptedInputDevices::Plug(qgx_test::StandardPadDescription());
    MGLJoyStick joystick;
    // 0x3C covers indices 2 to 5, the pads. They are read without being captured, so BeginCapture
    // succeeds while the captured mask stays 0.
    ASSERT_EQ(joystick.BeginCapture(&window, 0x3C), 0u);
    EXPECT_EQ(joystick.GetCapturedMask(), 0u);
    EXPECT_EQ(joystick.GetPadConnectedMask(), 1u);
    ASSERT_TRUE(ScriptedInputDevices::Send(
        pad, {KeyEvent(Platform::kInputButtonSouth, 1), KeyEvent(Platform::kInputButtonWest, 1),
              AxisEvent(Platform::kInputAxisY, -32768), AxisEvent(Platform::kInputAxisRZ, 255)}));
    JoyState state{};
    ASSERT_EQ(joystick.PollJoyStick(&state, 2), 0);
    EXPECT_EQ(state.buttons, 0x5000u | MGLJoyStick::buttonRightTrigger);
    // The device reports up as -32768. The result equals what PadState gives for thumbLY = 32767,
    // the largest positive 16-bit value, negated once more.
    EXPECT_EQ(state.y, -32767.0f / 32768.0f);  // pushed up
    EXPECT_EQ(state.analog[1], 1.0f);
    // A second pad is index 3; with the first gone, a third takes index 2.
    const uint64_t second = ScriptedInputDevices::Plug(qgx_test::StandardPadDescription());
    ASSERT_TRUE(ScriptedInputDevices::Send(second, {KeyEvent(Platform::kInputButtonStart, 1)}));
    ASSERT_EQ(joystick.PollJoyStick(&state, 3), 0);
    EXPECT_EQ(state.buttons, 0x10u);
    EXPECT_EQ(joystick.GetPadConnectedMask(), 3u);
    // Unplugging must not renumber the remaining pad: it keeps index 3 and its pressed button, and
    // the connected mask drops from 3 to 2. The pad that fills the gap starts with no buttons.
    ScriptedInputDevices::Unplug(pad);
    EXPECT_EQ(joystick.PollJoyStick(&state, 2), -1);
    EXPECT_EQ(joystick.GetPadConnectedMask(), 2u);
    ScriptedInputDevices::Plug(qgx_test::StandardPadDescription());
    ASSERT_EQ(joystick.PollJoyStick(&state, 2), 0);
    EXPECT_EQ(state.buttons, 0u);
    ASSERT_EQ(joystick.PollJoyStick(&state, 3), 0);
    EXPECT_EQ(state.buttons, 0x10u);
    joystick.ReleaseCapture(&window);
}

TEST(MGLJoyStick, LateUIThreadAnswersFiveAndReportsThroughTheReadyEvent) {
    ScriptedInputDevices devices;
    JoyStickTestWindow window;
    ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    MGLJoyStick joystick;
    window.SetMode(JoyStickTestWindow::Mode::Later);
    // Answer 5 means the procedure was posted but has not run. Until it does, the wait fails and
    // polling gives -1.
    ASSERT_EQ(joystick.BeginCapture(&window, 1), 5u);
    EXPECT_NE(joystick.WaitReadyCapture(0), 0u);
    JoyState state{};
    EXPECT_EQ(joystick.PollJoyStick(&state, 0), -1);
    window.RunLater();
    EXPECT_EQ(joystick.WaitReadyCapture(0), 0u);
    EXPECT_EQ(joystick.PollJoyStick(&state, 0), 0);
    // A window that runs nothing: the capture is still released.
    window.SetMode(JoyStickTestWindow::Mode::Never);
    EXPECT_EQ(joystick.ReleaseCapture(&window), 0u);
    // Capturing directly in the service proves index 0 is free. It is released again so that the
    // refusal below can only come from the window.
    EXPECT_EQ(Platform::CaptureJoystick(window.GetNative(), 0, 15, false),
              Platform::kInputDeviceOk);
    Platform::ReleaseJoystickCapture(0);
    // Nor is a capture begun through it.
    EXPECT_EQ(joystick.BeginCapture(&window, 1), 1u);
    EXPECT_EQ(joystick.GetCapturedMask(), 0u);
}

TEST(MGLJoyStick, ACaptureProcedureRunningAfterItsJoystickIsGoneDoesNothing) {
    ScriptedInputDevices devices;
    JoyStickTestWindow window;
    ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    window.SetMode(JoyStickTestWindow::Mode::Later);
    {
        // The scope ends with the procedure still queued in the window, so that procedure must
        // outlive the joystick and find out that it is gone before touching it.
        MGLJoyStick joystick;
        ASSERT_EQ(joystick.BeginCapture(&window, 1), 5u);
    }
    window.RunLater();
    // Nothing was captured for the joystick that is gone.
    EXPECT_EQ(Platform::CaptureJoystick(window.GetNative(), 0, 15, false),
              Platform::kInputDeviceOk);
    Platform::ReleaseJoystickCapture(0);
}

TEST(MGLVibrator, StoresThePatternAndNeverVibrates) {
    MGLVibrator vibrator;
    EXPECT_EQ(vibrator.GetFlag(), 1u);
    const int32_t pattern[] = {100, -5, 200};
    vibrator.SetPattern(pattern, 3, false, 42);
    ASSERT_EQ(vibrator.GetPattern().GetLength(), 3u);
    EXPECT_EQ(vibrator.GetPattern()[1], -5);
    EXPECT_EQ(vibrator.GetFlag(), 0u);
    EXPECT_EQ(vibrator.GetValue(), 42);
    EXPECT_EQ(vibrator.Start(), 1);
    vibrator.Stop();
    EXPECT_FALSE(vibrator.IsInstalled());
    // A null pattern empties the stored one, whatever length is passed with it.
    vibrator.SetPattern(nullptr, 5, true, 0);
    EXPECT_EQ(vibrator.GetPattern().GetLength(), 0u);
}

TEST(MGLPostureSensor, StartsWithIdentitiesAndGravity) {
    MGLPostureSensor sensor;
    for (uint32_t m = 0; m < 3; ++m) {
        for (uint32_t i = 0; i < 9; ++i) {
            // Entries 0, 4 and 8 are the diagonal of a 3 by 3 matrix stored as nine numbers in a
            // row.
            EXPECT_EQ(sensor.GetMatrix(m)[i], i % 4 == 0 ? 1.0 : 0.0);
        }
    }
    EXPECT_EQ(sensor.GetGravity(), 9.80665);
}

TEST(MGLJoyStick, ClassesAreMadeByName) {
    struct Case {
        const char16_t* name;
        const char* className;
    };
    const Case cases[] = {{u"MirelGL::UI::MGLJoyStick", "MirelGL::UI::MGLJoyStick"},
                          {u"MirelGL::UI::MGLVibrator", "MirelGL::UI::MGLVibrator"},
                          {u"MirelGL::UI::MGLPostureSensor", "MirelGL::UI::MGLPostureSensor"}};
    for (const Case& c : cases) {
        // The caller owns the created object and deletes it through the VSLObject base.
        std::unique_ptr<VSLObject> object(MirelGL::MGLObject::CreateObject(c.name));
        ASSERT_NE(object, nullptr) << c.className;
        EXPECT_STREQ(object->GetClassName(), c.className);
    }
}

}  // namespace
