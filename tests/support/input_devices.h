// Game devices for tests: the scripted backend of the game-device service
// for a test's scope, and the descriptions of a standard pad and a plain
// joystick as the kernel reports them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/input/input_device.h"
#include "support/scoped_environment.h"

namespace qgx_test {

// The scripted backend while it lives (no devices at the start); the backend
// the environment named before, started again, afterwards.
class ScriptedInputDevices {
public:
    ScriptedInputDevices() {
        m_backend.emplace("QGX_INPUT_BACKEND", "scripted");
        Platform::RestartInputDeviceService();
    }
    ~ScriptedInputDevices() {
        m_backend.reset();
        Platform::RestartInputDeviceService();
    }
    ScriptedInputDevices(const ScriptedInputDevices&) = delete;
    ScriptedInputDevices& operator=(const ScriptedInputDevices&) = delete;

    static uint64_t Plug(const Platform::InputDeviceDescription& device) {
        return Platform::PlugScriptedInputDevice(device);
    }
    static bool Unplug(uint64_t id) { return Platform::UnplugScriptedInputDevice(id); }
    // Sends the events followed by a report.
    static bool Send(uint64_t id, std::initializer_list<Platform::InputDeviceEvent> events) {
        std::vector<Platform::InputDeviceEvent> all(events);
        all.push_back({Platform::kInputEventSync, Platform::kInputSyncReport, 0});
        return Platform::SendScriptedInputEvents(id, all.data(), all.size());
    }

private:
    std::optional<ScopedEnvironmentVariable> m_backend;
};

inline Platform::InputDeviceEvent KeyEvent(uint16_t code, int32_t value) {
    return {Platform::kInputEventKey, code, value};
}
inline Platform::InputDeviceEvent AxisEvent(uint16_t code, int32_t value) {
    return {Platform::kInputEventAbsolute, code, value};
}

inline void AddInputAxis(Platform::InputDeviceDescription& device, uint16_t code, int32_t minimum,
                         int32_t maximum, int32_t value) {
    device.axes[code] = Platform::InputAxisInfo{true, minimum, maximum, value};
}

// A pad with the kernel's game-pad layout: the face, shoulder, thumb and
// menu buttons, a D-pad of buttons, sticks of -32768..32767 and analog
// triggers of 0..255.
inline Platform::InputDeviceDescription StandardPadDescription(bool hatDpad = false) {
    using namespace Platform;
    InputDeviceDescription pad;
    pad.name = "qgx test pad";
    for (uint16_t code :
         {kInputButtonSouth, kInputButtonEast, kInputButtonNorth, kInputButtonWest,
          kInputButtonTopLeft, kInputButtonTopRight, kInputButtonSelect, kInputButtonStart,
          kInputButtonMode, kInputButtonThumbLeft, kInputButtonThumbRight}) {
        pad.keys.set(code);
    }
    if (hatDpad) {
        AddInputAxis(pad, kInputAxisHat0X, -1, 1, 0);
        AddInputAxis(pad, kInputAxisHat0Y, -1, 1, 0);
    } else {
        for (uint16_t code : {kInputButtonDpadUp, kInputButtonDpadDown, kInputButtonDpadLeft,
                              kInputButtonDpadRight}) {
            pad.keys.set(code);
        }
    }
    for (uint16_t code : {kInputAxisX, kInputAxisY, kInputAxisRX, kInputAxisRY}) {
        AddInputAxis(pad, code, -32768, 32767, 0);
    }
    AddInputAxis(pad, kInputAxisZ, 0, 255, 0);
    AddInputAxis(pad, kInputAxisRZ, 0, 255, 0);
    return pad;
}

// A joystick without the pad layout: 12 buttons from the trigger, X and Y
// of 0..1023, a rudder (Z rotation) of 0..255, a throttle and a hat.
inline Platform::InputDeviceDescription PlainJoystickDescription() {
    using namespace Platform;
    InputDeviceDescription stick;
    stick.name = "qgx test joystick";
    for (uint16_t code = kInputButtonJoystick; code < kInputButtonJoystick + 12; ++code) {
        stick.keys.set(code);
    }
    AddInputAxis(stick, kInputAxisX, 0, 1023, 512);
    AddInputAxis(stick, kInputAxisY, 0, 1023, 512);
    AddInputAxis(stick, kInputAxisRZ, 0, 255, 128);
    AddInputAxis(stick, kInputAxisThrottle, 0, 255, 0);
    AddInputAxis(stick, kInputAxisHat0X, -1, 1, 0);
    AddInputAxis(stick, kInputAxisHat0Y, -1, 1, 0);
    return stick;
}

}  // namespace qgx_test
