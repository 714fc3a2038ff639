// The game-device service: the translation of kernel input devices into the
// pad and joystick forms, the slots, the capture posts and the backends.
#include "platform/input/input_device.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/backend_module.h"
#include "platform/core/debug_output.h"
#include "platform/input/input_evdev_module.h"

namespace Platform {

// The service's own event constants must equal the kernel's, because the code below compares
// events and descriptions with the kernel names directly.
static_assert(kInputEventSync == EV_SYN && kInputEventKey == EV_KEY &&
              kInputEventAbsolute == EV_ABS);
static_assert(kInputSyncReport == SYN_REPORT && kInputSyncDropped == SYN_DROPPED);
static_assert(kInputButtonJoystick == BTN_JOYSTICK && kInputButtonSouth == BTN_SOUTH &&
              kInputButtonEast == BTN_EAST && kInputButtonNorth == BTN_NORTH &&
              kInputButtonWest == BTN_WEST && kInputButtonTopLeft == BTN_TL &&
              kInputButtonTopRight == BTN_TR && kInputButtonTopLeft2 == BTN_TL2 &&
              kInputButtonTopRight2 == BTN_TR2 && kInputButtonSelect == BTN_SELECT &&
              kInputButtonStart == BTN_START && kInputButtonMode == BTN_MODE &&
              kInputButtonThumbLeft == BTN_THUMBL && kInputButtonThumbRight == BTN_THUMBR);
static_assert(kInputButtonDpadUp == BTN_DPAD_UP && kInputButtonDpadDown == BTN_DPAD_DOWN &&
              kInputButtonDpadLeft == BTN_DPAD_LEFT && kInputButtonDpadRight == BTN_DPAD_RIGHT);
static_assert(kInputAxisX == ABS_X && kInputAxisY == ABS_Y && kInputAxisZ == ABS_Z &&
              kInputAxisRX == ABS_RX && kInputAxisRY == ABS_RY && kInputAxisRZ == ABS_RZ &&
              kInputAxisThrottle == ABS_THROTTLE && kInputAxisHat0X == ABS_HAT0X &&
              kInputAxisHat0Y == ABS_HAT0Y);
// These counts bound the codes accepted by ApplyInputDeviceEvent and the button scans, so they
// must cover exactly the kernel's ranges.
static_assert(kInputKeyCount == KEY_CNT && kInputAxisCount == ABS_CNT);

// ------------------------------------------------------------ translation

namespace {

// An axis rescaled onto -32768..32767 (0 without a range).
int32_t RescaleInputAxisToThumb(const InputAxisInfo& axis) {
    // An empty or reversed range is treated like a missing axis, which also keeps the division
    // below from dividing by zero.
    if (!axis.present || axis.maximum <= axis.minimum) {
        return 0;
    }
    // 64 bits are needed: the span of two 32-bit limits, and its product with 65535, can exceed 32
    // bits.
    const int64_t range = int64_t(axis.maximum) - axis.minimum;
    const int64_t t = std::clamp<int64_t>(int64_t(axis.value) - axis.minimum, 0, range);
    // Adding half the range rounds to the nearest step. On a 0..255 axis, 0 gives -32768, 128
    // gives 128 and 255 gives 32767.
    return int32_t((t * 65535 + range / 2) / range - 32768);
}

int16_t ThumbOfInputAxis(const InputAxisInfo& axis, bool negate) {
    int32_t v = RescaleInputAxisToThumb(axis);
    if (negate) {
        // Negating -32768 gives 32768, which does not fit 16 bits and would wrap to the opposite
        // end, so it is held at 32767.
        v = std::min<int32_t>(-v, 32767);
    }
    return int16_t(v);
}

// The same rounding onto 0..255: on a 0..1023 axis the value 512 gives (130560 + 511) / 1023 =
// 128. Values outside the range are clamped first.
uint8_t TriggerOfInputAxis(const InputAxisInfo& axis) {
    if (!axis.present || axis.maximum <= axis.minimum) {
        return 0;
    }
    const int64_t range = int64_t(axis.maximum) - axis.minimum;
    const int64_t t = std::clamp<int64_t>(int64_t(axis.value) - axis.minimum, 0, range);
    return uint8_t((t * 255 + range / 2) / range);
}

}  // namespace

// This single button decides whether the hub numbers a device among the pads or among the
// joysticks.
bool IsGamePadLayout(const InputDeviceDescription& device) {
    return device.keys.test(BTN_SOUTH);
}

// Accepts a device by its buttons: a pad's south button, one of the 16 codes from BTN_JOYSTICK, or
// the extra trigger range below. Axes alone do not qualify.
bool IsGameDevice(const InputDeviceDescription& device) {
    if (IsGamePadLayout(device)) {
        return true;
    }
    for (uint32_t code = BTN_JOYSTICK; code < BTN_JOYSTICK + 16; ++code) {
        if (device.keys.test(code)) {
            return true;
        }
    }
    // The BTN_TRIGGER_HAPPY codes count just on a device that also has both an X and a Y axis.
    if (device.axes[ABS_X].present && device.axes[ABS_Y].present) {
        for (uint32_t code = BTN_TRIGGER_HAPPY; code <= BTN_TRIGGER_HAPPY40; ++code) {
            if (device.keys.test(code)) {
                return true;
            }
        }
    }
    return false;
}

// Folds one event into the stored state and tells whether anything changed. Codes the device did
// not declare are ignored, and so are sync events. The bound is tested before the code is used as
// an index.
bool ApplyInputDeviceEvent(InputDeviceDescription& device, const InputDeviceEvent& event) {
    if (event.type == EV_KEY && event.code < kInputKeyCount && device.keys.test(event.code)) {
        // The kernel reports auto-repeat as value 2; it counts as down, so a repeat of a held key
        // is no change.
        const bool down = event.value != 0;
        if (device.keysDown.test(event.code) == down) {
            return false;
        }
        device.keysDown.set(event.code, down);
        return true;
    }
    if (event.type == EV_ABS && event.code < kInputAxisCount && device.axes[event.code].present) {
        if (device.axes[event.code].value == event.value) {
            return false;
        }
        device.axes[event.code].value = event.value;
        return true;
    }
    return false;
}

// Builds the whole pad state from the stored description. The packet number is not known here; Pad
// fills it in afterwards.
GamePadState TranslateGamePad(const InputDeviceDescription& device) {
    struct ButtonBit {
        uint16_t code;
        uint16_t bit;
    };
    static constexpr ButtonBit kPadButtons[] = {
        {BTN_DPAD_UP, kGamePadDpadUp},
        {BTN_DPAD_DOWN, kGamePadDpadDown},
        {BTN_DPAD_LEFT, kGamePadDpadLeft},
        {BTN_DPAD_RIGHT, kGamePadDpadRight},
        {BTN_START, kGamePadStart},
        {BTN_SELECT, kGamePadBack},
        {BTN_THUMBL, kGamePadLeftThumb},
        {BTN_THUMBR, kGamePadRightThumb},
        {BTN_TL, kGamePadLeftShoulder},
        {BTN_TR, kGamePadRightShoulder},
        {BTN_SOUTH, kGamePadA},
        {BTN_EAST, kGamePadB},
        {BTN_WEST, kGamePadX},
        {BTN_NORTH, kGamePadY},
    };
    GamePadState state{};
    for (const ButtonBit& b : kPadButtons) {
        if (device.keysDown.test(b.code)) {
            state.buttons |= b.bit;
        }
    }
    const InputAxisInfo& hatX = device.axes[ABS_HAT0X];
    const InputAxisInfo& hatY = device.axes[ABS_HAT0Y];
    // The hat is merged with any D-pad buttons found above, so either source works. A hat at (-1,
    // -1) sets both left and up.
    if (hatX.present) {
        state.buttons |= hatX.value < 0 ? kGamePadDpadLeft : hatX.value > 0 ? kGamePadDpadRight : 0;
    }
    if (hatY.present) {
        state.buttons |= hatY.value < 0 ? kGamePadDpadUp : hatY.value > 0 ? kGamePadDpadDown : 0;
    }
    state.thumbLX = ThumbOfInputAxis(device.axes[ABS_X], false);
    // The kernel's Y axes grow downward, so both are negated to make a stick pushed up read as
    // positive.
    state.thumbLY = ThumbOfInputAxis(device.axes[ABS_Y], true);
    state.thumbRX = ThumbOfInputAxis(device.axes[ABS_RX], false);
    state.thumbRY = ThumbOfInputAxis(device.axes[ABS_RY], true);
    // Pads with digital triggers only report them as the second shoulders.
    state.leftTrigger = device.axes[ABS_Z].present      ? TriggerOfInputAxis(device.axes[ABS_Z])
                        : device.keysDown.test(BTN_TL2) ? 255
                                                        : 0;
    // An analog axis wins over the button: with ABS_RZ present and at its minimum, a pressed
    // BTN_TR2 still gives 0.
    state.rightTrigger = device.axes[ABS_RZ].present     ? TriggerOfInputAxis(device.axes[ABS_RZ])
                         : device.keysDown.test(BTN_TR2) ? 255
                                                         : 0;
    return state;
}

namespace {

// The axis that serves as the rudder: the Z rotation, else the throttle.
const InputAxisInfo* RudderInputAxis(const InputDeviceDescription& device) {
    // The result points into the description and is valid as long as that is. Capabilities and
    // position both ask here, so they agree on which axis is the rudder.
    if (device.axes[ABS_RZ].present) {
        return &device.axes[ABS_RZ];
    }
    if (device.axes[ABS_THROTTLE].present) {
        return &device.axes[ABS_THROTTLE];
    }
    return nullptr;
}

}  // namespace

JoystickCapabilities TranslateJoystickCapabilities(const InputDeviceDescription& device) {
    JoystickCapabilities caps{};
    // Copies the limits and counts the axis; a missing one leaves its fields at 0. Negative limits
    // wrap to unsigned, -1 becoming 4294967295, just as the positions do.
    auto range = [&caps](const InputAxisInfo* axis, uint32_t& lo, uint32_t& hi) {
        if (axis != nullptr && axis->present) {
            lo = uint32_t(axis->minimum);
            hi = uint32_t(axis->maximum);
            ++caps.axisCount;
        }
    };
    range(&device.axes[ABS_X], caps.xMin, caps.xMax);
    range(&device.axes[ABS_Y], caps.yMin, caps.yMax);
    if (device.axes[ABS_Z].present) {
        caps.flags |= kJoystickHasZ;
        range(&device.axes[ABS_Z], caps.zMin, caps.zMax);
    }
    if (const InputAxisInfo* rudder = RudderInputAxis(device)) {
        caps.flags |= kJoystickHasR;
        range(rudder, caps.rMin, caps.rMax);
    }
    // The hat sets a flag of its own and is not added to axisCount.
    if (device.axes[ABS_HAT0X].present || device.axes[ABS_HAT0Y].present) {
        caps.flags |= kJoystickHasPov;
    }
    // The start, the D-pad exclusion and the limit of 32 must match the scan in
    // TranslateJoystickPosition, or the count would not fit the reported button bits.
    for (uint32_t code = BTN_JOYSTICK; code < kInputKeyCount && caps.buttonCount < 32; ++code) {
        if (device.keys.test(code) && (code < BTN_DPAD_UP || code > BTN_DPAD_RIGHT)) {
            ++caps.buttonCount;
        }
    }
    return caps;
}

// Axis values are passed on unscaled; a reader interprets them with the limits from
// TranslateJoystickCapabilities.
JoystickPosition TranslateJoystickPosition(const InputDeviceDescription& device) {
    JoystickPosition pos{};
    pos.x = uint32_t(device.axes[ABS_X].value);
    pos.y = uint32_t(device.axes[ABS_Y].value);
    pos.z = device.axes[ABS_Z].present ? uint32_t(device.axes[ABS_Z].value) : 0;
    const InputAxisInfo* rudder = RudderInputAxis(device);
    pos.r = rudder != nullptr ? uint32_t(rudder->value) : 0;
    // Buttons: the device's keys from the joystick range upward, in order
    // (a D-pad reported as buttons is left to the hat).
    uint32_t n = 0;
    for (uint32_t code = BTN_JOYSTICK; code < kInputKeyCount && n < 32; ++code) {
        if (device.keys.test(code) && (code < BTN_DPAD_UP || code > BTN_DPAD_RIGHT)) {
            if (device.keysDown.test(code)) {
                pos.buttons |= 1u << n;
            }
            // Advances for released buttons too, so a button keeps its bit. With keys at
            // BTN_JOYSTICK + 0, + 1 and + 3, holding the last one sets bit 2, giving 4.
            ++n;
        }
    }
    pos.pov = kJoystickPovCentred;
    const InputAxisInfo& hatX = device.axes[ABS_HAT0X];
    const InputAxisInfo& hatY = device.axes[ABS_HAT0Y];
    if (hatX.present || hatY.present) {
        pos.flags |= kJoystickReturnPov;
        // Reduces the hat to its sign, -1, 0 or 1, so that adding 1 gives a valid table index
        // whatever values the device reports.
        const int x = hatX.present ? (hatX.value > 0) - (hatX.value < 0) : 0;
        const int y = hatY.present ? (hatY.value > 0) - (hatY.value < 0) : 0;
        // Angles clockwise from up, in hundredths of a degree, by (x, y).
        static constexpr uint32_t kHatAngles[3][3] = {
            // y = -1 (up), 0, 1 (down); rows by x = -1, 0, 1
            {31500, 27000, 22500},
            {0, kJoystickPovCentred, 18000},
            {4500, 9000, 13500},
        };
        // Up and right is x = 1, y = -1, so entry [2][0] gives 4500, or 45 degrees. A hat at rest
        // reads entry [1][1], the centred value.
        pos.pov = kHatAngles[x + 1][y + 1];
    }
    return pos;
}

// ---------------------------------------------------------------- service

namespace {

// The steady clock is used so that setting the system time does not disturb the capture periods.
uint64_t InputMonotonicMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Loads the module on the first call and shares its function table afterwards. A non-empty
// loadError marks a failed attempt, which is reported again and not repeated.
const EvdevFunctions* EvdevModule(std::string* error) {
    static std::mutex mutex;
    static const EvdevFunctions* functions = nullptr;
    static std::string loadError;
    std::lock_guard<std::mutex> lock(mutex);
    if (functions == nullptr && loadError.empty()) {
        auto* entry = reinterpret_cast<EvdevModuleFunctions*>(
            FindBackendModuleEntry("evdev", kEvdevModuleEntry, &loadError));
        functions = entry != nullptr ? entry(kEvdevModuleVersion) : nullptr;
        // A null table after a found entry comes without a reason. One is set here, both for the
        // caller and because an empty loadError would cause another attempt.
        if (functions == nullptr && loadError.empty()) {
            loadError = "the evdev module is of another version";
        }
    }
    if (functions == nullptr && error != nullptr) {
        *error = loadError;
    }
    return functions;
}

// A device as the hub knows it. The pad flag is fixed on arrival and selects the kind of slot;
// packet grows by one per batch of events that changed something.
struct HubDevice {
    uint64_t id;
    InputDeviceDescription description;
    bool pad;
    int slot;  // -1 while waiting for a free slot
    uint32_t packet;
};

// A window's claim on one joystick slot. A lastPostMs of 0 means nothing was posted yet, and
// pending means a change is waiting for the period to end.
struct HubCapture {
    bool held = false;
    WindowHandle window = nullptr;
    uint32_t periodMs = 0;
    uint64_t lastPostMs = 0;
    bool pending = false;
};

// A message chosen while the mutex is held and sent after it is released. A null window means
// there is nothing to send.
struct HubPost {
    WindowHandle window;
    uint32_t message;
};

// Holds the connected devices and answers readers from their stored state. The backend feeds
// events in, readers translate on demand, and a poster thread sends the capture messages that came
// too soon. Methods ending in Locked expect m_mutex to be held; it is not recursive, so they must
// not call the public ones.
class InputDeviceHub final : public InputDeviceSink {
public:
    // The members are initialised before this body runs, so the backend may call in as soon as
    // Start hands it this object.
    InputDeviceHub() { Start(); }

    // -------------------------------------------------- backend side
    void OnInputDeviceAdded(uint64_t id, const InputDeviceDescription& device) override {
        // A rejected device is not stored, so later events or a removal for its id find nothing
        // and are dropped.
        if (!IsGameDevice(device)) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices.push_back(HubDevice{id, device, IsGamePadLayout(device), -1, 0});
        AssignSlotsLocked();
    }

    void OnInputDeviceEvents(uint64_t id, const InputDeviceEvent* events, size_t count) override {
        HubPost post{nullptr, 0};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            HubDevice* device = FindLocked(id);
            if (device == nullptr) {
                return;
            }
            bool changed = false;
            for (size_t i = 0; i < count; ++i) {
                // The |= has no short cut, so the remaining events are still applied once one of
                // them has changed something.
                changed |= ApplyInputDeviceEvent(device->description, events[i]);
            }
            if (!changed) {
                return;
            }
            ++device->packet;
            // Captures exist for joystick slots alone, and a joystick still waiting for a slot has
            // no capture to notify.
            if (!device->pad && device->slot >= 0) {
                post = NoteChangeLocked(uint32_t(device->slot));
            }
        }
        // Posted after the lock is released, so the window service is not entered with the hub's
        // mutex held.
        if (post.window != nullptr) {
            PostNativeMessage(post.window, post.message, 0, 0);
        }
    }

    void OnInputDeviceRemoved(uint64_t id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [id](const HubDevice& d) { return d.id == id; });
        if (it != m_devices.end()) {
            m_devices.erase(it);
            // The freed slot goes to the first waiting device of that kind; the others keep
            // theirs. A capture belongs to the slot, not the device, and stays in place.
            AssignSlotsLocked();
        }
    }

    // -------------------------------------------------- reader side
    int Joystick(uint32_t slot, JoystickCapabilities* caps, JoystickPosition* position) {
        if (slot >= kJoystickSlots) {
            return kInputDeviceBadIndex;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const HubDevice* device = InSlotLocked(false, slot);
        if (device == nullptr) {
            return kInputDeviceUnplugged;
        }
        if (caps != nullptr) {
            *caps = TranslateJoystickCapabilities(device->description);
        }
        if (position != nullptr) {
            *position = TranslateJoystickPosition(device->description);
        }
        return kInputDeviceOk;
    }

    int Pad(uint32_t user, GamePadState* state) {
        if (user >= kGamePadSlots) {
            return kInputDeviceBadIndex;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const HubDevice* device = InSlotLocked(true, user);
        if (device == nullptr) {
            return kInputDeviceUnplugged;
        }
        if (state != nullptr) {
            *state = TranslateGamePad(device->description);
            // Set after the translation, which overwrites the whole structure. An unchanged number
            // tells a reader that the pad has not changed since its last read.
            state->packet = device->packet;
        }
        return kInputDeviceOk;
    }

    // Fails in a fixed order: bad slot, no window, no device in the slot, then a capture already
    // held. A held capture is not replaced, even for the same window.
    int Capture(WindowHandle window, uint32_t slot, uint32_t periodMs) {
        if (slot >= kJoystickSlots) {
            return kInputDeviceBadIndex;
        }
        if (window == nullptr) {
            return kInputDeviceBadWindow;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (InSlotLocked(false, slot) == nullptr) {
            return kInputDeviceUnplugged;
        }
        HubCapture& capture = m_captures[slot];
        if (capture.held) {
            return kInputDeviceCaptureTaken;
        }
        // Periods below 10 ms are raised to 10. The last post time of 0 lets the first change go
        // out at once.
        capture = HubCapture{true, window, std::max<uint32_t>(periodMs, 10), 0, false};
        // The first capture starts the thread, which then serves all slots until Restart joins it.
        // The stop flag is cleared first because Restart leaves it set.
        if (!m_poster.joinable()) {
            m_bPosterStop = false;
            m_poster = std::thread([this] { PosterLoop(); });
        }
        return kInputDeviceOk;
    }

    int Release(uint32_t slot) {
        if (slot >= kJoystickSlots) {
            return kInputDeviceBadIndex;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Also drops a change still waiting to be posted. Releasing a slot nobody holds succeeds,
        // and the poster needs no wake since it rechecks the captures itself.
        m_captures[slot] = HubCapture{};
        return kInputDeviceOk;
    }

    // -------------------------------------------------- scripted devices
    uint64_t PlugScripted(const InputDeviceDescription& device) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_backendName != "scripted") {
                return 0;
            }
            // Counting starts at 1, which leaves 0 to mean refused. The counter is not reset by
            // Restart, so an old id does not match a newer device.
            id = ++m_nextScriptedId;
        }
        // Called outside the block above because it takes the same mutex. A description that is no
        // game device still gets an id, but later calls with that id return false.
        OnInputDeviceAdded(id, device);
        return id;
    }

    bool UnplugScripted(uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_backendName != "scripted" || FindLocked(id) == nullptr) {
                return false;
            }
        }
        OnInputDeviceRemoved(id);
        return true;
    }

    // True means that the device was found when checked, not that the events changed anything. The
    // events then take the same path as a backend's.
    bool SendScripted(uint64_t id, const InputDeviceEvent* events, size_t count) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_backendName != "scripted" || FindLocked(id) == nullptr) {
                return false;
            }
        }
        OnInputDeviceEvents(id, events, count);
        return true;
    }

    // -------------------------------------------------- backends
    std::string BackendName() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_backendName;
    }

    // Takes the poster and backend out under the lock, ends both without it, then clears the state
    // and starts again. Holding the lock while joining would deadlock, since the poster needs it
    // to leave its wait.
    void Restart() {
        EvdevBackend* backend;
        std::thread poster;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            backend = m_pEvdevBackend;
            m_pEvdevBackend = nullptr;
            m_bPosterStop = true;
            poster = std::move(m_poster);
        }
        // The stop flag was set under the mutex, so the poster either sees it before waiting or is
        // woken here.
        m_cvPoster.notify_all();
        if (poster.joinable()) {
            poster.join();
        }
        if (backend != nullptr) {
            m_pEvdev->stop(backend);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared after the backend is stopped, so devices it added up to then go as well.
            // Captures are lost too and must be taken again.
            m_devices.clear();
            for (HubCapture& capture : m_captures) {
                capture = HubCapture{};
            }
        }
        Start();
    }

private:
    // Picks the backend from the environment; unset and empty both mean evdev. A failed start or
    // an unknown name leaves the service running as "none", where slots read as unplugged.
    void Start() {
        const char* wanted = std::getenv("QGX_INPUT_BACKEND");
        std::string name = wanted != nullptr && *wanted != 0 ? wanted : "evdev";
        EvdevBackend* backend = nullptr;
        if (name == "evdev") {
            std::string error;
            m_pEvdev = EvdevModule(&error);
            // Runs without m_mutex, because the sink methods that the backend calls on this object
            // take it.
            backend = m_pEvdev != nullptr ? m_pEvdev->start(this, &error) : nullptr;
            if (backend == nullptr) {
                DebugOutputFormat("Game devices are not read: %s\n", error.c_str());
                name = "none";
            }
        } else if (name != "scripted") {
            DebugOutputFormat("QGX_INPUT_BACKEND=%s names no input backend\n", name.c_str());
            name = "none";
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_backendName = name;
        m_pEvdevBackend = backend;
    }

    // The pointer is good just while the lock is held: adding or removing a device can move the
    // vector's elements.
    HubDevice* FindLocked(uint64_t id) {
        for (HubDevice& device : m_devices) {
            if (device.id == id) {
                return &device;
            }
        }
        return nullptr;
    }

    // Pads and joysticks are numbered separately, so slot 0 can hold one of each.
    const HubDevice* InSlotLocked(bool pad, uint32_t slot) const {
        for (const HubDevice& device : m_devices) {
            if (device.pad == pad && device.slot == int(slot)) {
                return &device;
            }
        }
        return nullptr;
    }

    // Devices without a slot take the lowest free one of their kind, in
    // order of arrival.
    void AssignSlotsLocked() {
        for (HubDevice& device : m_devices) {
            // A device keeps its slot for as long as it is connected. If joysticks hold 0 and 1
            // and the first leaves, the other stays at 1 and the next arrival gets 0.
            if (device.slot >= 0) {
                continue;
            }
            const uint32_t slots = device.pad ? kGamePadSlots : kJoystickSlots;
            for (uint32_t s = 0; s < slots; ++s) {
                // When no slot is free the loop ends with the slot still at -1, and the device is
                // tried again at the next arrival or removal.
                if (InSlotLocked(device.pad, s) == nullptr) {
                    device.slot = int(s);
                    break;
                }
            }
        }
    }

    // A change of a joystick: post now when the period has passed since the
    // last post, else leave it to the poster thread.
    HubPost NoteChangeLocked(uint32_t slot) {
        HubCapture& capture = m_captures[slot];
        if (!capture.held) {
            return HubPost{nullptr, 0};
        }
        const uint64_t now = InputMonotonicMs();
        // With a period of 50 and a post at 1000, a change at 1030 is held back and posted by the
        // thread at about 1050; a change at 1060 then waits until about 1100.
        if (capture.lastPostMs == 0 || now - capture.lastPostMs >= capture.periodMs) {
            capture.lastPostMs = now;
            // This post covers a change held back earlier, so the poster must not send it again.
            capture.pending = false;
            return HubPost{capture.window, uint32_t(kMmJoy1Move + slot)};
        }
        // Further changes within the period join the one already waiting, so the thread is woken
        // once and a single message stands for them all.
        if (!capture.pending) {
            capture.pending = true;
            m_cvPoster.notify_all();
        }
        return HubPost{nullptr, 0};
    }

    // Sleeps until the earliest held-back change is due, posts what is due, and looks again. The
    // mutex is held except while waiting and posting.
    void PosterLoop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bPosterStop) {
            // The largest value stands for no pending capture, in which case the thread waits
            // without a time limit.
            uint64_t due = UINT64_MAX;
            for (const HubCapture& capture : m_captures) {
                if (capture.held && capture.pending) {
                    due = std::min(due, capture.lastPostMs + capture.periodMs);
                }
            }
            if (due == UINT64_MAX) {
                // After a wake the loop starts over, so a spurious wake does no harm and the stop
                // flag is tested again.
                m_cvPoster.wait(lock);
                continue;
            }
            const uint64_t now = InputMonotonicMs();
            if (now < due) {
                // A notify can end this sleep early, for instance when another slot's change falls
                // due sooner or Restart asks for a stop.
                m_cvPoster.wait_for(lock, std::chrono::milliseconds(due - now));
                continue;
            }
            // Several slots can be due together, so their messages are collected under the lock
            // and sent in one unlocked stretch below.
            HubPost posts[kJoystickSlots] = {};
            for (uint32_t s = 0; s < kJoystickSlots; ++s) {
                HubCapture& capture = m_captures[s];
                if (capture.held && capture.pending &&
                    now - capture.lastPostMs >= capture.periodMs) {
                    capture.pending = false;
                    // Counts as a post like those of NoteChangeLocked, so the next change waits a
                    // full period from here.
                    capture.lastPostMs = now;
                    posts[s] = HubPost{capture.window, uint32_t(kMmJoy1Move + s)};
                }
            }
            lock.unlock();
            for (const HubPost& post : posts) {
                if (post.window != nullptr) {
                    PostNativeMessage(post.window, post.message, 0, 0);
                }
            }
            // Locked again before the loop condition reads the stop flag and the captures are
            // scanned.
            lock.lock();
        }
    }

    // Guards the devices, the captures, the backend name and the poster's stop flag against the
    // backend, the readers and the poster thread.
    std::mutex m_mutex;
    std::vector<HubDevice> m_devices;  // in order of arrival
    HubCapture m_captures[kJoystickSlots];
    std::string m_backendName;
    // Set by Start before it obtains a backend, so it is not null whenever m_pEvdevBackend is set.
    const EvdevFunctions* m_pEvdev = nullptr;
    EvdevBackend* m_pEvdevBackend = nullptr;
    uint64_t m_nextScriptedId = 0;
    std::thread m_poster;
    std::condition_variable m_cvPoster;
    bool m_bPosterStop = false;
};

// The service lives until the process ends (its reading thread with it).
InputDeviceHub& Hub() {
    // Not deleted, because destroying a std::thread that is still joinable would terminate the
    // process at exit. The first call also starts the backend.
    static InputDeviceHub* hub = new InputDeviceHub();
    return *hub;
}

}  // namespace

int GetJoystickCapabilities(uint32_t slot, JoystickCapabilities* caps) {
    return Hub().Joystick(slot, caps, nullptr);
}

int ReadJoystickPosition(uint32_t slot, JoystickPosition* position) {
    return Hub().Joystick(slot, nullptr, position);
}

int ReadGamePad(uint32_t user, GamePadState* state) {
    return Hub().Pad(user, state);
}

int CaptureJoystick(WindowHandle window, uint32_t slot, uint32_t periodMs, bool) {
    return Hub().Capture(window, slot, periodMs);
}

int ReleaseJoystickCapture(uint32_t slot) {
    return Hub().Release(slot);
}

std::string InputDeviceBackendName() {
    return Hub().BackendName();
}

void RestartInputDeviceService() {
    Hub().Restart();
}

uint64_t PlugScriptedInputDevice(const InputDeviceDescription& device) {
    return Hub().PlugScripted(device);
}

bool UnplugScriptedInputDevice(uint64_t id) {
    return Hub().UnplugScripted(id);
}

bool SendScriptedInputEvents(uint64_t id, const InputDeviceEvent* events, size_t count) {
    return Hub().SendScripted(id, events, count);
}

// Goes straight to the evdev module and not through the hub, so it does not depend on which
// backend is selected.
UinputDevice* CreateUinputDevice(const InputDeviceDescription& device, std::string* error) {
    const EvdevFunctions* evdev = EvdevModule(error);
    return evdev != nullptr ? evdev->createUinput(device, error) : nullptr;
}

bool WriteUinputEvents(UinputDevice* device, const InputDeviceEvent* events, size_t count) {
    const EvdevFunctions* evdev = EvdevModule(nullptr);
    // A missing module or a null device gives false, and the module's function is not called.
    return evdev != nullptr && device != nullptr && evdev->writeUinput(device, events, count);
}

void DestroyUinputDevice(UinputDevice* device) {
    const EvdevFunctions* evdev = EvdevModule(nullptr);
    if (evdev != nullptr && device != nullptr) {
        evdev->destroyUinput(device);
    }
}

}  // namespace Platform
