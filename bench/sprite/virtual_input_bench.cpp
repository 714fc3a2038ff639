// The virtual input's mapping: lookups in a table of 1,000 entries whose
// chains run three links deep, half of them with modifier bits that fall
// back to the bare key, beside std::map holding the same pairs and looked up
// the same way (the same fallback and chain, the same comparison).
//
// The game-device service's translation of evdev state: four pads' kernel
// state turned into the pad form and the joystick reader's state per poll,
// beside libevdev reading the same four pads' values through its own
// queries and building the same pad form.
#include <benchmark/benchmark.h>
#include <libevdev/libevdev.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sprite/mglx_input_device.h"
#include "common/sprite/mglx_virtual_input.h"
#include "platform/input/input_device.h"

namespace {

using MirelGL::MGLVirtualInput;
using InputEvent = MGLVirtualInput::InputEvent;

// FillChains adds one unrelated pair to the 999, which makes the 1,000 entries.
constexpr int kChains = 333;  // 999 entries, chains of three links
constexpr uint32_t kMaxLookupsBench = MGLVirtualInput::kMaxChainLookups;

// Fields other than the type and the code keep their defaults, so two events built from the same
// arguments compare equal.
InputEvent BenchKey(int32_t type, int64_t code) {
    InputEvent e;
    e.nDeviceType = type;
    e.nKeyCode = code;
    return e;
}

// Chain c: keyboard c -> mouse c -> joystick c -> command "c".
void FillChains(std::vector<std::pair<InputEvent, InputEvent>>& pairs) {
    // For c = 5 the pairs are (0, 0x105) to (1, 5), (1, 5) to (2, 5), and (2, 5) to the command
    // "5". A lookup of the first key therefore has to pass through all three entries.
    for (int c = 0; c < kChains; ++c) {
        InputEvent command = BenchKey(3, 0);
        command.strCommand = SSystem::SString(std::to_string(c).c_str());
        pairs.emplace_back(BenchKey(0, 0x100 + c), BenchKey(1, c));
        pairs.emplace_back(BenchKey(1, c), BenchKey(2, c));
        pairs.emplace_back(BenchKey(2, c), command);
    }
    // The thousandth entry. Its type 4 occurs in no query and in no chain, so it only adds to the
    // table's size.
    pairs.emplace_back(BenchKey(4, 0), BenchKey(4, 1));
}

std::vector<InputEvent> Queries() {
    std::vector<InputEvent> q;
    for (int c = 0; c < kChains; ++c) {
        // Odd chains get 0x100000 added, a bit inside the 0xFF0000 mask of the fallback. Chain 1
        // asks for 0x100101, which is not in the table, and is found only as 0x101. The highest
        // bare code is 0x100 + 332 = 0x24C, so the added bit never mixes with the code.
        q.push_back(BenchKey(0, 0x100 + c + ((c & 1) != 0 ? 0x100000 : 0)));
    }
    return q;
}

// Orders the std::map by the sign of InputEvent::Compare, so key equality there means that neither
// event compares below the other.
struct EventLess {
    bool operator()(const InputEvent& a, const InputEvent& b) const {
        return InputEvent::Compare(a, b) < 0;
    }
};

void BM_VirtualInputMapInputEvent(benchmark::State& state) {
    std::vector<std::pair<InputEvent, InputEvent>> pairs;
    FillChains(pairs);
    MGLVirtualInput input;
    for (const auto& [in, out] : pairs) {
        // The table is filled before the timed loop, so only lookups are measured.
        input.SetMapEntry(input.GetInputMap(), in, out);
    }
    const std::vector<InputEvent> queries = Queries();
    // One output event is reused for all the lookups, so building a fresh one is not part of the
    // measured cost.
    InputEvent out;
    for (auto _ : state) {
        for (const InputEvent& q : queries) {
            benchmark::DoNotOptimize(input.MapInputEvent(q, out));
        }
    }
    // An item is one lookup, 333 per iteration, which lets the two map benchmarks be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * int64_t(queries.size()));
}
BENCHMARK(BM_VirtualInputMapInputEvent);

// The same lookups through std::map, under the same lock.
void BM_StdMapInputEvent(benchmark::State& state) {
    std::vector<std::pair<InputEvent, InputEvent>> pairs;
    FillChains(pairs);
    std::map<InputEvent, InputEvent, EventLess> table;
    for (const auto& [in, out] : pairs) {
        table[in] = out;
    }
    // Nothing is put into this object's table; it only lends its lock, so that each std::map
    // lookup also pays for locking and unlocking.
    MGLVirtualInput lockOwner;
    const std::vector<InputEvent> queries = Queries();
    auto map = [&table, &lockOwner](const InputEvent& event, InputEvent& output) {
        lockOwner.Lock(-1);
        auto it = table.find(event);
        // The bare key is tried only after the exact key has missed, so an entry with modifier
        // bits of its own would win over the bare one.
        if (it == table.end() && (event.nKeyCode & 0xFF0000) != 0) {
            InputEvent bare = event;
            bare.nKeyCode = event.nKeyCode & 0xFFFF;
            it = table.find(bare);
        }
        bool found = it != table.end();
        if (found) {
            // Follows the links until an output is no longer a key. From a keyboard entry, two
            // hops reach the command, and a third find misses and ends the walk. The limit also
            // stops a table whose entries form a cycle.
            for (uint32_t n = 0; n < kMaxLookupsBench; ++n) {
                auto next = table.find(it->second);
                if (next == table.end()) {
                    break;
                }
                it = next;
            }
            // Written only when something was found; after a miss the caller's event is left as it
            // was.
            output = it->second;
        }
        lockOwner.Unlock();
        return found;
    };
    InputEvent out;
    for (auto _ : state) {
        for (const InputEvent& q : queries) {
            benchmark::DoNotOptimize(map(q, out));
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(queries.size()));
}
BENCHMARK(BM_StdMapInputEvent);

// ----------------------------------------------------------------- pads

Platform::InputDeviceDescription BenchPad(int i) {
    using namespace Platform;
    // Builds the state that both pad benchmarks start from, so they translate the same buttons and
    // axes.
    InputDeviceDescription pad;
    for (uint16_t code :
         {kInputButtonSouth, kInputButtonEast, kInputButtonNorth, kInputButtonWest,
          kInputButtonTopLeft, kInputButtonTopRight, kInputButtonSelect, kInputButtonStart,
          kInputButtonThumbLeft, kInputButtonThumbRight, kInputButtonDpadUp, kInputButtonDpadDown,
          kInputButtonDpadLeft, kInputButtonDpadRight}) {
        pad.keys.set(code);
        // A button is down when code + i is odd, so neighbouring pads hold opposite sets of
        // buttons.
        pad.keysDown.set(code, ((code + i) & 1) != 0);
    }
    for (uint16_t code : {kInputAxisX, kInputAxisY, kInputAxisRX, kInputAxisRY}) {
        // Stick values differ by pad and axis but stay in range: axis code 4 on pad 3 gives 1000 *
        // 4 * 5 = 20000, below 32767.
        pad.axes[code] = InputAxisInfo{true, -32768, 32767, 1000 * (i + 1) * (code + 1)};
    }
    // The left trigger rises with the pad number (0, 40, 80, 120) while the right one falls (255,
    // 215, 175, 135).
    pad.axes[kInputAxisZ] = InputAxisInfo{true, 0, 255, 40 * i};
    pad.axes[kInputAxisRZ] = InputAxisInfo{true, 0, 255, 255 - 40 * i};
    return pad;
}

void BM_PadTranslationFourPads(benchmark::State& state) {
    // The pads are built once, outside the loop, so only the translation and the PadState
    // conversion are timed.
    Platform::InputDeviceDescription pads[4] = {BenchPad(0), BenchPad(1), BenchPad(2), BenchPad(3)};
    for (auto _ : state) {
        for (const Platform::InputDeviceDescription& pad : pads) {
            const Platform::GamePadState s = Platform::TranslateGamePad(pad);
            benchmark::DoNotOptimize(MirelGL::UI::MGLJoyStick::PadState(s));
        }
    }
    // An item is one pad, so the rate is in pads per second and not in polls.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_PadTranslationFourPads);

// The same values kept and queried by libevdev.
int16_t LibevdevThumb(libevdev* dev, unsigned code, bool negate) {
    // The axis must have been enabled on the device, since libevdev returns null for an axis it
    // does not have and the result is used at once.
    const input_absinfo* info = libevdev_get_abs_info(dev, code);
    // 64-bit arithmetic is needed because t * 65535 can reach about 4.29 billion. The range is a
    // divisor below, so the maximum must differ from the minimum.
    const int64_t range = int64_t(info->maximum) - info->minimum;
    const int64_t t = int64_t(libevdev_get_event_value(dev, EV_ABS, code)) - info->minimum;
    // Rescales the axis to -32768..32767, with range / 2 added to round to the nearest step. For
    // limits -32768 and 32767, a value of 1000 gives t = 33768 and comes back as 1000.
    int32_t v = int32_t((t * 65535 + range / 2) / range - 32768);
    if (negate) {
        // Negating -32768 gives 32768, which does not fit an int16_t, so it is held at 32767.
        v = -v > 32767 ? 32767 : -v;
    }
    return int16_t(v);
}

void BM_LibevdevPadStateFourPads(benchmark::State& state) {
    libevdev* devs[4];
    for (int i = 0; i < 4; ++i) {
        const Platform::InputDeviceDescription pad = BenchPad(i);
        devs[i] = libevdev_new();
        for (uint32_t code = 0; code < Platform::kInputKeyCount; ++code) {
            if (pad.keys.test(code)) {
                // The code has to be enabled first, because libevdev refuses to set a value for a
                // code the device does not have.
                libevdev_enable_event_code(devs[i], EV_KEY, code, nullptr);
                libevdev_set_event_value(devs[i], EV_KEY, code, pad.keysDown.test(code));
            }
        }
        for (uint32_t code = 0; code < Platform::kInputAxisCount; ++code) {
            if (pad.axes[code].present) {
                input_absinfo info{};
                info.minimum = pad.axes[code].minimum;
                info.maximum = pad.axes[code].maximum;
                info.value = pad.axes[code].value;
                // For an absolute axis libevdev takes the limits and the current value from the
                // info, so no separate call sets the value.
                libevdev_enable_event_code(devs[i], EV_ABS, code, &info);
            }
        }
    }
    static constexpr std::pair<unsigned, uint16_t> kButtons[] = {
        {BTN_DPAD_UP, 0x1}, {BTN_DPAD_DOWN, 0x2}, {BTN_DPAD_LEFT, 0x4}, {BTN_DPAD_RIGHT, 0x8},
        {BTN_START, 0x10},  {BTN_SELECT, 0x20},   {BTN_THUMBL, 0x40},   {BTN_THUMBR, 0x80},
        {BTN_TL, 0x100},    {BTN_TR, 0x200},      {BTN_SOUTH, 0x1000},  {BTN_EAST, 0x2000},
        {BTN_WEST, 0x4000}, {BTN_NORTH, 0x8000},
    };
    for (auto _ : state) {
        for (libevdev* dev : devs) {
            // Cleared for each pad because the buttons are only ever OR-ed in; bits from the
            // previous pad would otherwise remain.
            Platform::GamePadState s{};
            for (const auto& [code, bit] : kButtons) {
                if (libevdev_get_event_value(dev, EV_KEY, code) != 0) {
                    s.buttons |= bit;
                }
            }
            s.thumbLX = LibevdevThumb(dev, ABS_X, false);
            // Evdev's vertical axes grow downwards, so both Y values are negated while the X
            // values are not.
            s.thumbLY = LibevdevThumb(dev, ABS_Y, true);
            s.thumbRX = LibevdevThumb(dev, ABS_RX, false);
            s.thumbRY = LibevdevThumb(dev, ABS_RY, true);
            // The trigger axes were set up with the range 0 to 255, so they fit a byte without
            // rescaling.
            s.leftTrigger = uint8_t(libevdev_get_event_value(dev, EV_ABS, ABS_Z));
            s.rightTrigger = uint8_t(libevdev_get_event_value(dev, EV_ABS, ABS_RZ));
            benchmark::DoNotOptimize(MirelGL::UI::MGLJoyStick::PadState(s));
        }
    }
    for (libevdev* dev : devs) {
        libevdev_free(dev);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_LibevdevPadStateFourPads);

}  // namespace
