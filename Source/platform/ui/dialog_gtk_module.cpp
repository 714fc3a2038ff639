// The entry of the GTK module, and the services of the platform layer that
// the backend calls, forwarded to the program that loaded the module.
#include "platform/ui/application.h"
#include "platform/ui/dialog_gtk_module.h"
#include "platform/ui/message_box.h"

namespace {

// Lends the backend code the platform functions it calls by sending each one through a single
// function table. The entry at the end checks the table, stores it and then opens the backend, so
// g_host must be set before any forwarder runs; a forwarder called earlier would dereference null.
const Platform::GtkModuleHost* g_host = nullptr;

}  // namespace

namespace Platform {

std::shared_ptr<const Icon> FindIcon(int id) {
    return g_host->findIcon(id);
}

const IconImage* Icon::Closest(int size) const {
    return g_host->closestImage(*this, size);
}

void DialogEventQueue::Post(DialogEvent event) {
    g_host->postEvent(*this, event);
}

DialogEvent DialogEventQueue::Take() {
    return g_host->takeEvent(*this);
}

std::vector<size_t> RadioGroupOf(const DialogTemplate& layout, size_t index) {
    return g_host->radioGroupOf(layout, index);
}

std::vector<int> MessageBoxButtons(uint32_t type) {
    return g_host->messageBoxButtons(type);
}

int HeadlessMessageBoxAnswer(uint32_t type) {
    return g_host->headlessMessageBoxAnswer(type);
}

std::string ShownText(const std::string& text, bool noPrefix, char mark) {
    return g_host->shownText(text, noPrefix, mark);
}

std::string ProgramBaseName() {
    return g_host->programBaseName();
}

uint64_t DialogOwnerSystemWindow() {
    return g_host->dialogOwnerSystemWindow();
}

}  // namespace Platform

extern "C" __attribute__((visibility("default"))) Platform::DialogBackend* qgxPlatformGtkOpen(
    const Platform::GtkModuleHost* host) {
    // Checked before any function pointer is used, since another table layout would send calls
    // through the wrong slots.
    if (host == nullptr || host->version != Platform::kGtkModuleVersion ||
        host->size != sizeof(Platform::GtkModuleHost)) {
        return nullptr;
    }
    // Set first, because opening the backend may already need the forwarders.
    g_host = host;
    return Platform::OpenGtkDialogBackend().release();
}
