// The module libqgx_platform_evdev.so: game devices through libudev (the
// devices present, and those plugged and unplugged later) and libevdev (their
// keys, axes and events), read on one epoll thread; and the uinput devices of
// the tests.
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/input_evdev_module.h"

namespace Platform {

namespace {

// A description from what libevdev read of the device.
InputDeviceDescription DescribeEvdevDevice(libevdev* dev) {
    // Both bitsets start clear and every axis starts as not present, so the loops fill in only
    // what the device has. The key and axis values read here are libevdev's cached state, so a
    // button already held when the device is opened appears in keysDown.
    InputDeviceDescription device;
    const char* name = libevdev_get_name(dev);
    device.name = name != nullptr ? name : "";
    for (uint32_t code = 0; code < kInputKeyCount; ++code) {
        if (libevdev_has_event_code(dev, EV_KEY, code)) {
            device.keys.set(code);
            device.keysDown.set(code, libevdev_get_event_value(dev, EV_KEY, code) != 0);
        }
    }
    for (uint32_t code = 0; code < kInputAxisCount; ++code) {
        if (libevdev_has_event_code(dev, EV_ABS, code)) {
            const input_absinfo* info = libevdev_get_abs_info(dev, code);
            if (info != nullptr) {
                device.axes[code] = InputAxisInfo{true, info->minimum, info->maximum, info->value};
            }
        }
    }
    return device;
}

// One open event node. The struct has no destructor of its own, so fd and dev must go through
// CloseDevice exactly once before it is dropped.
struct EvdevOpenDevice {
    uint64_t id;
    std::string node;
    int fd;
    libevdev* dev;
};

}  // namespace

// State of the running backend, used without a lock because one thread at a time touches it: the
// starting thread up to the end of Enumerate, then the epoll thread in Run, then the stopping
// thread once it has joined. The sink is borrowed, never deleted here, and is called from the
// first two of these threads, so it must stay valid until StopEvdev returns.
struct EvdevBackend {
    InputDeviceSink* sink = nullptr;
    udev* pUdev = nullptr;
    udev_monitor* monitor = nullptr;
    int epoll = -1;
    int stopEvent = -1;
    // Pre-incremented for each device, so ids start at 1 and are not reused while the backend
    // lives; a late epoll entry for a removed device therefore cannot match a newer one.
    uint64_t nextId = 0;
    std::vector<std::unique_ptr<EvdevOpenDevice>> devices;
    std::thread thread;

    // Runs only when no thread is using the backend: after the join in StopEvdev, or when
    // StartEvdev gives up early. Each handle is tested because a failed start leaves some unset.
    // Devices still open are closed without a removal call to the sink.
    ~EvdevBackend() {
        for (auto& d : devices) {
            CloseDevice(*d);
        }
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (pUdev != nullptr) {
            udev_unref(pUdev);
        }
        if (stopEvent >= 0) {
            close(stopEvent);
        }
        if (epoll >= 0) {
            close(epoll);
        }
    }

    // libevdev_free leaves the descriptor open, so it has to be closed separately.
    static void CloseDevice(EvdevOpenDevice& d) {
        libevdev_free(d.dev);
        close(d.fd);
    }

    // Whether udev counts the device as a joystick; without udev's data
    // (no udev daemon) the service decides by the device's keys and axes.
    static bool IsCandidate(udev_device* device) {
        const char* node = udev_device_get_devnode(device);
        const char* sysname = udev_device_get_sysname(device);
        // Only event nodes can be read through libevdev: "event5" passes, while "js0" or an input
        // parent with no device node is turned away.
        if (node == nullptr || sysname == nullptr || std::strncmp(sysname, "event", 5) != 0) {
            return false;
        }
        const char* joystick = udev_device_get_property_value(device, "ID_INPUT_JOYSTICK");
        if (joystick != nullptr) {
            return std::strcmp(joystick, "1") == 0;
        }
        // ID_INPUT without ID_INPUT_JOYSTICK means udev has classified the device as something
        // else, such as a keyboard. With neither property set there is no verdict, and the device
        // is let through.
        return udev_device_get_property_value(device, "ID_INPUT") == nullptr;
    }

    void Open(const char* node) {
        // The same node can arrive twice, since the monitor is already receiving when Enumerate
        // runs: a device plugged in at that moment is found by the scan and also queued as an
        // "add". The second call stops here.
        for (auto& d : devices) {
            if (d->node == node) {
                return;
            }
        }
        // Non-blocking mode is what lets the read loop in OnDevice end with -EAGAIN instead of
        // hanging the thread that serves all devices.
        const int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return;  // not ours to read (permissions) or gone already
        }
        libevdev* dev = nullptr;
        if (libevdev_new_from_fd(fd, &dev) != 0) {
            close(fd);
            return;
        }
        // The node path is copied into a string because the caller's pointer belongs to a
        // udev_device that is released soon afterwards.
        auto d = std::make_unique<EvdevOpenDevice>(EvdevOpenDevice{++nextId, node, fd, dev});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = d->id;
        // Watching comes before announcing, so a device that epoll refuses is never reported to
        // the sink and needs no matching removal.
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            CloseDevice(*d);
            return;
        }
        sink->OnInputDeviceAdded(d->id, DescribeEvdevDevice(dev));
        devices.push_back(std::move(d));
    }

    // Takes the descriptor out of epoll while it is still open, tells the sink, then frees the
    // handles. The erase destroys the entry and shifts later indices down, so callers must not use
    // the index or a reference to the device afterwards.
    void Remove(size_t index) {
        EvdevOpenDevice& d = *devices[index];
        epoll_ctl(epoll, EPOLL_CTL_DEL, d.fd, nullptr);
        sink->OnInputDeviceRemoved(d.id);
        CloseDevice(d);
        devices.erase(devices.begin() + long(index));
    }

    // A node is open at most once, so the search can stop at the first match. A node that was
    // never opened, such as a keyboard's, matches nothing and is ignored.
    void RemoveNode(const char* node) {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (devices[i]->node == node) {
                Remove(i);
                return;
            }
        }
    }

    // Opens the devices already present. Each udev_device is released within its own pass, and the
    // list entries belong to the enumeration, so that is released last.
    void Enumerate() {
        udev_enumerate* e = udev_enumerate_new(pUdev);
        if (e == nullptr) {
            return;
        }
        udev_enumerate_add_match_subsystem(e, "input");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* device =
                udev_device_new_from_syspath(pUdev, udev_list_entry_get_name(entry));
            if (device != nullptr) {
                if (IsCandidate(device)) {
                    Open(udev_device_get_devnode(device));
                }
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(e);
    }

    void OnMonitor() {
        // Takes one notification per wake-up. The epoll registration is level-triggered, so if
        // more are queued the next epoll_wait returns at once for them.
        udev_device* device = udev_monitor_receive_device(monitor);
        if (device == nullptr) {
            return;
        }
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        if (action != nullptr && node != nullptr) {
            // Removal skips the IsCandidate test, because the node path alone decides whether
            // there is anything to close.
            if (std::strcmp(action, "remove") == 0) {
                RemoveNode(node);
            } else if (std::strcmp(action, "add") == 0 && IsCandidate(device)) {
                Open(node);
            }
        }
        udev_device_unref(device);
    }

    // Reads everything the device has pending and hands it to the sink in a single call. A press
    // of the south button, for example, gives a key event (0x130, value 1) and a sync report, so
    // the sink gets two events together.
    void OnDevice(uint64_t id) {
        size_t index = 0;
        while (index < devices.size() && devices[index]->id != id) {
            ++index;
        }
        // Reached when an earlier entry of the same epoll batch, such as a monitor "remove", has
        // already closed this device.
        if (index == devices.size()) {
            return;
        }
        EvdevOpenDevice& d = *devices[index];
        std::vector<InputDeviceEvent> events;
        unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            input_event ev;
            const int rc = libevdev_next_event(d.dev, flags, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped: libevdev hands the differences.
                flags = LIBEVDEV_READ_FLAG_SYNC;
                events.push_back(InputDeviceEvent{ev.type, ev.code, ev.value});
                continue;
            }
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                events.push_back(InputDeviceEvent{ev.type, ev.code, ev.value});
                continue;
            }
            // In sync mode -EAGAIN means only that the differences are used up, not that the
            // device is idle. Reading goes back to normal mode to collect what arrived meanwhile;
            // the loop ends on an -EAGAIN in that mode.
            if (rc == -EAGAIN && flags == LIBEVDEV_READ_FLAG_SYNC) {
                flags = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            }
            // Delivered before any removal below, so the last events of an unplugged device still
            // reach the sink while its id is known.
            if (!events.empty()) {
                sink->OnInputDeviceEvents(d.id, events.data(), events.size());
            }
            if (rc != -EAGAIN) {
                Remove(index);  // unplugged, or no longer readable
            }
            return;
        }
    }

    // The thread's loop, waiting without a timeout. More than 16 ready descriptors are no problem,
    // as the rest are returned by the next wait.
    void Run() {
        epoll_event ready[16];
        for (;;) {
            const int n = epoll_wait(epoll, ready, 16, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            for (int i = 0; i < n; ++i) {
                // Two keys at the top of the range are reserved, UINT64_MAX for the stop event and
                // UINT64_MAX - 1 for the monitor. Every other value is a device id, counted up
                // from 1.
                const uint64_t key = ready[i].data.u64;
                if (key == UINT64_MAX) {
                    return;  // stop
                }
                if (key == UINT64_MAX - 1) {
                    OnMonitor();
                } else {
                    OnDevice(key);
                }
            }
        }
    }
};

// The type the header only declares. It holds the description (dev) and the kernel device made
// from it (uinput); DestroyUinput frees both.
struct UinputDevice {
    libevdev* dev = nullptr;
    libevdev_uinput* uinput = nullptr;
};

namespace {

EvdevBackend* StartEvdev(InputDeviceSink* sink, std::string* error) {
    auto backend = std::make_unique<EvdevBackend>();
    backend->sink = sink;
    backend->pUdev = udev_new();
    backend->epoll = epoll_create1(EPOLL_CLOEXEC);
    backend->stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returning here lets the unique_ptr destroy the half-built backend, whose destructor skips
    // the handles that were not obtained.
    if (backend->pUdev == nullptr || backend->epoll < 0 || backend->stopEvent < 0) {
        if (error != nullptr) {
            *error = "libudev or epoll could not be set up";
        }
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    epoll_ctl(backend->epoll, EPOLL_CTL_ADD, backend->stopEvent, &ev);
    // Hot-plug: udev's own events when its daemon runs, else the kernel's.
    const bool daemon = access("/run/udev/control", F_OK) == 0;
    backend->monitor = udev_monitor_new_from_netlink(backend->pUdev, daemon ? "udev" : "kernel");
    // Hot-plug is optional: if any step fails, the start goes on with just the devices found by
    // the scan. The monitor must be receiving before Enumerate, or a device plugged in between the
    // two would be missed.
    if (backend->monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(backend->monitor, "input", nullptr) == 0 &&
        udev_monitor_enable_receiving(backend->monitor) == 0) {
        ev.data.u64 = UINT64_MAX - 1;
        epoll_ctl(backend->epoll, EPOLL_CTL_ADD, udev_monitor_get_fd(backend->monitor), &ev);
    }
    backend->Enumerate();
    EvdevBackend* raw = backend.release();
    // Started last, when every field Run uses is set. The raw pointer stays valid because
    // StopEvdev joins the thread before deleting the backend.
    raw->thread = std::thread([raw] { raw->Run(); });
    return raw;
}

void StopEvdev(EvdevBackend* backend) {
    if (backend == nullptr) {
        return;
    }
    const uint64_t one = 1;
    if (write(backend->stopEvent, &one, sizeof(one)) < 0) {
        // the thread reads nothing more either way once the descriptor closes
    }
    if (backend->thread.joinable()) {
        // Must come before the delete: destroying a std::thread that is still joinable ends the
        // process, and Run would be using freed state.
        backend->thread.join();
    }
    delete backend;
}

UinputDevice* CreateUinput(const InputDeviceDescription& device, std::string* error) {
    auto u = std::make_unique<UinputDevice>();
    u->dev = libevdev_new();
    if (u->dev == nullptr) {
        return nullptr;
    }
    libevdev_set_name(u->dev, device.name.empty() ? "qgx test device" : device.name.c_str());
    libevdev_set_id_bustype(u->dev, 0x06);  // virtual
    libevdev_enable_event_type(u->dev, EV_SYN);
    for (uint32_t code = 0; code < kInputKeyCount; ++code) {
        if (device.keys.test(code)) {
            libevdev_enable_event_code(u->dev, EV_KEY, code, nullptr);
        }
    }
    for (uint32_t code = 0; code < kInputAxisCount; ++code) {
        const InputAxisInfo& a = device.axes[code];
        if (a.present) {
            // Fields not copied from the description, such as fuzz, flat and resolution, stay
            // zero. Unlike a key, an absolute axis cannot be enabled without this data.
            input_absinfo info{};
            info.minimum = a.minimum;
            info.maximum = a.maximum;
            info.value = a.value;
            libevdev_enable_event_code(u->dev, EV_ABS, code, &info);
        }
    }
    // In managed mode libevdev opens /dev/uinput itself and closes it again in
    // libevdev_uinput_destroy. Failure comes back as a negative errno, hence strerror(-rc) below.
    const int rc =
        libevdev_uinput_create_from_device(u->dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &u->uinput);
    if (rc != 0) {
        if (error != nullptr) {
            *error = std::string("uinput: ") + std::strerror(-rc);
        }
        libevdev_free(u->dev);
        return nullptr;
    }
    return u.release();
}

// Stops at the first failure, with the events before it already written. A count of 0 succeeds
// without touching events.
bool WriteUinput(UinputDevice* device, const InputDeviceEvent* events, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (libevdev_uinput_write_event(device->uinput, events[i].type, events[i].code,
                                        events[i].value) != 0) {
            return false;
        }
    }
    return true;
}

// The device must not be null, as it is dereferenced at once.
void DestroyUinput(UinputDevice* device) {
    libevdev_uinput_destroy(device->uinput);
    libevdev_free(device->dev);
    delete device;
}

// Filled by position, so the entries must stay in the order in which EvdevFunctions declares its
// members.
const EvdevFunctions kEvdevFunctions = {
    kEvdevModuleVersion, sizeof(EvdevFunctions), &StartEvdev,    &StopEvdev,
    &CreateUinput,       &WriteUinput,           &DestroyUinput,
};

}  // namespace

}  // namespace Platform

// The module's entry point. C linkage and default visibility keep the plain name available for a
// lookup at run time; a caller asking for another version gets null instead of a table it might
// misread.
extern "C" __attribute__((visibility("default"))) const Platform::EvdevFunctions*
qgxPlatformEvdevFunctions(uint32_t version) {
    return version == Platform::kEvdevModuleVersion ? &Platform::kEvdevFunctions : nullptr;
}
