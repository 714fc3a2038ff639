// The game-device service: joysticks and game pads as the engine reads them.
//
// Devices come from a backend: "evdev" (the default) finds them with libudev,
// hears them plugged and unplugged, and reads them through libevdev, in the
// module libqgx_platform_evdev.so on its own epoll thread; "scripted"
// (QGX_INPUT_BACKEND=scripted) has no devices but those a test plugs in.
// Both hand the service the same things: a device's description (its keys
// and absolute axes, as the kernel reports them) and its input events.
//
// A device with the kernel's standard game-pad layout (it reports the south
// face button) is a game pad, read as four users 0 to 3 in the pad form: a
// 16-bit button word, two triggers of 0 to 255 and four signed 16-bit thumb
// axes with up positive. Any other joystick takes one of the joystick slots
// 0 and 1, read with its own axis ranges, 32 buttons and a hat angle. Both
// kinds take the lowest free slot of their kind in order of arrival; a device
// keeps its slot until it is unplugged, and devices beyond the slots wait for
// one to become free.
//
// A window may take a joystick's capture: while it holds it, every change of
// that joystick posts the window a joystick message (kMmJoy1Move or
// kMmJoy2Move), at most one per capture period.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/qgx_export.h"
#include "platform/ui/window_service.h"

namespace Platform {

// Event types and codes of the kernel's input layer that the service reads
// (the same numbers; checked against the kernel's header).
enum : uint16_t {
    kInputEventSync = 0x00,
    kInputEventKey = 0x01,
    kInputEventAbsolute = 0x03,

    kInputSyncReport = 0,
    kInputSyncDropped = 3,

    kInputButtonJoystick = 0x120,  // the first joystick button (trigger)
    kInputButtonSouth = 0x130,
    kInputButtonEast = 0x131,
    kInputButtonC = 0x132,
    kInputButtonNorth = 0x133,
    kInputButtonWest = 0x134,
    kInputButtonZ = 0x135,
    kInputButtonTopLeft = 0x136,
    kInputButtonTopRight = 0x137,
    kInputButtonTopLeft2 = 0x138,
    kInputButtonTopRight2 = 0x139,
    kInputButtonSelect = 0x13A,
    kInputButtonStart = 0x13B,
    kInputButtonMode = 0x13C,
    kInputButtonThumbLeft = 0x13D,
    kInputButtonThumbRight = 0x13E,
    kInputButtonDpadUp = 0x220,
    kInputButtonDpadDown = 0x221,
    kInputButtonDpadLeft = 0x222,
    kInputButtonDpadRight = 0x223,

    kInputAxisX = 0x00,
    kInputAxisY = 0x01,
    kInputAxisZ = 0x02,
    kInputAxisRX = 0x03,
    kInputAxisRY = 0x04,
    kInputAxisRZ = 0x05,
    kInputAxisThrottle = 0x06,
    kInputAxisHat0X = 0x10,
    kInputAxisHat0Y = 0x11,
};

// Key codes below this are kept; absolute axes below kInputAxisCount.
constexpr uint32_t kInputKeyCount = 0x300;
constexpr uint32_t kInputAxisCount = 0x40;

// One event as the kernel's input layer delivers it.
struct InputDeviceEvent {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// One absolute axis: its range and current value.
struct InputAxisInfo {
    bool present = false;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t value = 0;
};

// What a device reports: its name, the keys it has (and which are down) and
// its absolute axes (with their current values).
struct InputDeviceDescription {
    std::string name;
    std::bitset<kInputKeyCount> keys;
    std::bitset<kInputKeyCount> keysDown;
    InputAxisInfo axes[kInputAxisCount];
};

// ---------------------------------------------------------------- forms

// Game-pad form.
struct GamePadState {
    uint32_t packet;  // grows with every change of the pad
    uint16_t buttons;
    uint8_t leftTrigger;
    uint8_t rightTrigger;
    int16_t thumbLX;
    int16_t thumbLY;
    int16_t thumbRX;
    int16_t thumbRY;
};
// Bits of the button word.
enum : uint16_t {
    kGamePadDpadUp = 0x0001,
    kGamePadDpadDown = 0x0002,
    kGamePadDpadLeft = 0x0004,
    kGamePadDpadRight = 0x0008,
    kGamePadStart = 0x0010,
    kGamePadBack = 0x0020,
    kGamePadLeftThumb = 0x0040,
    kGamePadRightThumb = 0x0080,
    kGamePadLeftShoulder = 0x0100,
    kGamePadRightShoulder = 0x0200,
    kGamePadA = 0x1000,
    kGamePadB = 0x2000,
    kGamePadX = 0x4000,
    kGamePadY = 0x8000,
};

// Joystick form: the axis ranges and what the stick has.
struct JoystickCapabilities {
    uint32_t xMin, xMax, yMin, yMax, zMin, zMax, rMin, rMax;
    uint32_t buttonCount;
    uint32_t axisCount;
    uint32_t flags;  // kJoystickHasZ, kJoystickHasR, kJoystickHasPov
};
enum : uint32_t {
    kJoystickHasZ = 0x01,
    kJoystickHasR = 0x02,
    kJoystickHasPov = 0x10,
};
// Joystick form: one reading. Positions are the raw axis values (compare
// them with the capabilities as unsigned 32-bit numbers); pov is the hat in
// hundredths of a degree clockwise from up, kJoystickPovCentred when
// centred; flags has kJoystickReturnPov when the stick has a hat.
struct JoystickPosition {
    uint32_t x, y, z, r;
    uint32_t buttons;
    uint32_t pov;
    uint32_t flags;
};
constexpr uint32_t kJoystickPovCentred = 0xFFFF;
constexpr uint32_t kJoystickReturnPov = 0x40;

// ------------------------------------------------------------ translation
// The pure mapping from a device's description and events to the two forms;
// the service uses it, and it is exposed for tests and measurements.

// Whether the device has the kernel's game-pad layout (the south button).
QGX_EXPORT bool IsGamePadLayout(const InputDeviceDescription& device);
// Whether the device is a joystick of either kind: a game pad, or a device
// with an X and a Y axis or a joystick button.
QGX_EXPORT bool IsGameDevice(const InputDeviceDescription& device);
// Applies one event to the description's current values (keys down, axis
// values); synchronisation events change nothing. True when something
// changed.
QGX_EXPORT bool ApplyInputDeviceEvent(InputDeviceDescription& device,
                                      const InputDeviceEvent& event);
// The pad form of the current values (packet left 0).
QGX_EXPORT GamePadState TranslateGamePad(const InputDeviceDescription& device);
// The joystick form.
QGX_EXPORT JoystickCapabilities TranslateJoystickCapabilities(const InputDeviceDescription& device);
QGX_EXPORT JoystickPosition TranslateJoystickPosition(const InputDeviceDescription& device);

// ---------------------------------------------------------------- service

constexpr uint32_t kJoystickSlots = 2;
constexpr uint32_t kGamePadSlots = 4;

// Answers of the reading and capture calls.
enum : int {
    kInputDeviceOk = 0,
    kInputDeviceBadIndex = 1,
    kInputDeviceUnplugged = 2,
    kInputDeviceCaptureTaken = 3,
    kInputDeviceBadWindow = 4,
};

// The reading of a joystick slot (0 or 1).
QGX_EXPORT int GetJoystickCapabilities(uint32_t slot, JoystickCapabilities* caps);
QGX_EXPORT int ReadJoystickPosition(uint32_t slot, JoystickPosition* position);
// The reading of a game-pad user (0 to 3).
QGX_EXPORT int ReadGamePad(uint32_t user, GamePadState* state);

// Captures joystick slot for the window: while held, a change of the
// joystick posts the window a joystick message, at most one per period
// (milliseconds, at least 10). Messages come only on a change, whatever
// changedOnly says: a resting stick needs no poll. Fails with
// kInputDeviceUnplugged when the slot is empty, kInputDeviceCaptureTaken when
// a window holds it already, kInputDeviceBadWindow for a null window.
QGX_EXPORT int CaptureJoystick(WindowHandle window, uint32_t slot, uint32_t periodMs,
                               bool changedOnly);
QGX_EXPORT int ReleaseJoystickCapture(uint32_t slot);

// The backend's name ("evdev", "scripted", or "none" when the evdev module
// could not be loaded).
QGX_EXPORT std::string InputDeviceBackendName();
// Drops every device and capture and starts the backend that
// QGX_INPUT_BACKEND names again (tests switch backends with it).
QGX_EXPORT void RestartInputDeviceService();

// ---------------------------------------------------------- scripted devices
// Only while the scripted backend runs (0 or false otherwise).

// Plugs a device in; its id (never 0).
QGX_EXPORT uint64_t PlugScriptedInputDevice(const InputDeviceDescription& device);
// Unplugs it; false when no such device is plugged.
QGX_EXPORT bool UnplugScriptedInputDevice(uint64_t id);
// Delivers events as the device's; false when no such device is plugged.
QGX_EXPORT bool SendScriptedInputEvents(uint64_t id, const InputDeviceEvent* events, size_t count);

// ------------------------------------------------------- kernel test devices
// Devices made through the kernel's uinput (/dev/uinput) with libevdev: a
// real device node the evdev backend finds like a plugged device. Needs
// write access to /dev/uinput.

struct UinputDevice;
// Null when the device cannot be made; error says why.
QGX_EXPORT UinputDevice* CreateUinputDevice(const InputDeviceDescription& device,
                                            std::string* error);
// Writes events (end each group with a report); false on failure.
QGX_EXPORT bool WriteUinputEvents(UinputDevice* device, const InputDeviceEvent* events,
                                  size_t count);
QGX_EXPORT void DestroyUinputDevice(UinputDevice* device);

}  // namespace Platform
