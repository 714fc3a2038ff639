// The narrow interface between the game-device service (input_device.cpp)
// and the module libqgx_platform_evdev.so, which links libudev and libevdev:
// the module finds and reads the devices on its own epoll thread and hands
// what it reads to a sink, and makes the uinput devices of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/input/input_device.h"

namespace Platform {

// What a backend tells the service. Called on the backend's thread.
class InputDeviceSink {
public:
    virtual void OnInputDeviceAdded(uint64_t id, const InputDeviceDescription& device) = 0;
    virtual void OnInputDeviceEvents(uint64_t id, const InputDeviceEvent* events, size_t count) = 0;
    virtual void OnInputDeviceRemoved(uint64_t id) = 0;

protected:
    ~InputDeviceSink() = default;
};

struct EvdevBackend;

struct EvdevFunctions {
    uint32_t version;
    uint32_t size;  // sizeof(EvdevFunctions)
    // Starts the reading thread: every game device present is added at
    // once, later ones as they are plugged. Null (with error) on failure.
    EvdevBackend* (*start)(InputDeviceSink* sink, std::string* error);
    // Stops the thread and closes every device; the sink hears nothing more.
    void (*stop)(EvdevBackend* backend);
    UinputDevice* (*createUinput)(const InputDeviceDescription& device, std::string* error);
    bool (*writeUinput)(UinputDevice* device, const InputDeviceEvent* events, size_t count);
    void (*destroyUinput)(UinputDevice* device);
};

constexpr uint32_t kEvdevModuleVersion = 1;

extern "C" {
typedef const EvdevFunctions* EvdevModuleFunctions(uint32_t version);
}
constexpr char kEvdevModuleEntry[] = "qgxPlatformEvdevFunctions";

}  // namespace Platform
