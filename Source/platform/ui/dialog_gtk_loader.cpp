// The program's side of the GTK backend: the backend linked in when the
// program carries it, else the module loaded on first use.
#include <string>

#include "platform/core/backend_module.h"
#include "platform/ui/application.h"
#include "platform/ui/dialog_gtk_module.h"
#include "platform/ui/message_box.h"

// Defined by the qgx_platform_gtk_linked library when the program links the
// backend in; absent (null) otherwise.
extern "C" __attribute__((weak)) Platform::DialogBackend* qgxPlatformGtkLinkedOpen();

namespace Platform {

namespace {

const GtkModuleHost kHost = {
    kGtkModuleVersion,
    sizeof(GtkModuleHost),
    [](int id) { return FindIcon(id); },
    [](const Icon& icon, int size) { return icon.Closest(size); },
    [](DialogEventQueue& queue, DialogEvent event) { queue.Post(event); },
    [](DialogEventQueue& queue) { return queue.Take(); },
    [](const DialogTemplate& layout, size_t index) { return RadioGroupOf(layout, index); },
    [](uint32_t type) { return MessageBoxButtons(type); },
    [](uint32_t type) { return HeadlessMessageBoxAnswer(type); },
    [](const std::string& text, bool noPrefix, char mark) {
        return ShownText(text, noPrefix, mark);
    },
    [] { return ProgramBaseName(); },
    [] { return DialogOwnerSystemWindow(); },
};

}  // namespace

std::unique_ptr<DialogBackend> MakeGtkDialogBackend(std::string* unavailable) {
    if (&qgxPlatformGtkLinkedOpen != nullptr) {
        return std::unique_ptr<DialogBackend>(qgxPlatformGtkLinkedOpen());
    }
    std::string error;
    auto* open =
        reinterpret_cast<GtkModuleOpen*>(FindBackendModuleEntry("gtk", kGtkModuleEntry, &error));
    if (open == nullptr) {
        if (unavailable != nullptr) {
            *unavailable = error;
        }
        return nullptr;
    }
    return std::unique_ptr<DialogBackend>(open(&kHost));
}

}  // namespace Platform

// GTK and the libraries under it keep some allocations until the process
// ends, which the leak checker of sanitizer builds would report at every exit
// of a program that showed a window. Weak, so that a program may give its
// own list. The C library's list of a thread's thread-local destructors is
// also listed: a pooled thread that is ending while the leak check runs has
// already let go of it, and it is freed when the thread is gone.
#if defined(__SANITIZE_ADDRESS__)
#define QGX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QGX_LEAK_CHECKED 1
#endif
#endif
#ifdef QGX_LEAK_CHECKED
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libpango\n"
           "leak:libcairo.so\n"
           "leak:__cxa_thread_atexit_impl\n";
}
#endif
