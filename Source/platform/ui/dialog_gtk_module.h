// The narrow interface between the dialog service and the GTK backend, which
// lives in the module libqgx_platform_gtk.so so that only programs that show
// a dialog load GTK and X11. The module exports one C entry; it calls back
// into the program only through the table the program gives it, so the
// state of the platform layer (icons, the event queues of running dialogs)
// stays the program's. A program may instead link the backend in (the
// qgx_platform_gtk_linked library), as one that is copied alone must.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog_backend.h"

namespace Platform {

// What the module calls in the program. Filled by the program; lives until
// the process ends.
struct GtkModuleHost {
    uint32_t version;
    uint32_t size;  // sizeof(GtkModuleHost)
    std::shared_ptr<const Icon> (*findIcon)(int id);
    const IconImage* (*closestImage)(const Icon& icon, int size);
    void (*postEvent)(DialogEventQueue& queue, DialogEvent event);
    DialogEvent (*takeEvent)(DialogEventQueue& queue);
    std::vector<size_t> (*radioGroupOf)(const DialogTemplate& layout, size_t index);
    std::vector<int> (*messageBoxButtons)(uint32_t type);
    int (*headlessMessageBoxAnswer)(uint32_t type);
    std::string (*shownText)(const std::string& text, bool noPrefix, char mark);
    std::string (*programBaseName)();
    uint64_t (*dialogOwnerSystemWindow)();
};

// Raised whenever the table changes: a module of another version refuses to
// open.
constexpr uint32_t kGtkModuleVersion = 2;

// The module's entry, exported as kGtkModuleEntry: a new backend, or null
// when GTK cannot start (no display) or the table is not of this version.
extern "C" {
typedef DialogBackend* GtkModuleOpen(const GtkModuleHost* host);
}
constexpr char kGtkModuleEntry[] = "qgxPlatformGtkOpen";

// The backend itself (dialog_gtk.cpp), in the module or linked in; null
// when GTK cannot start.
std::unique_ptr<DialogBackend> OpenGtkDialogBackend();

}  // namespace Platform
