// The save-file dialog. Library code asks through this one hook; the dialog
// service installs a real backend. The default, with nothing installed, is
// headless: it picks a new file in the program's state folder
// ($XDG_STATE_HOME/qgx, by default ~/.local/state/qgx), creating the folder,
// and says which file through the debug output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

// Options, with the classic values.
enum : uint32_t {
    kOfnOverwritePrompt = 0x00000002,
    kOfnHideReadOnly = 0x00000004,
    kOfnPathMustExist = 0x00000800,
};

struct SaveFileDialogRequest {
    const char* title;             // dialog title
    const char* filterName;        // e.g. "error log file (*.log)"
    const char* filterPattern;     // e.g. "*.log"
    const char* defaultExtension;  // without the dot, e.g. "log"
    const char* initialName;       // may be empty
    uint32_t options;
};

// Fills path (zero-terminated, at most size bytes) and returns true, or
// returns false when the user cancels.
using SaveFileDialogHandler = bool (*)(void* context, const SaveFileDialogRequest& request,
                                       char* path, size_t size);

bool ShowSaveFileDialog(const SaveFileDialogRequest& request, char* path, size_t size);

// Installs a handler; null restores the headless default. Returns the old one.
SaveFileDialogHandler SetSaveFileDialogHandler(SaveFileDialogHandler handler, void* context,
                                               void** previousContext = nullptr);

// The program's state folder ($XDG_STATE_HOME/qgx or ~/.local/state/qgx),
// created when missing. Returns false when it cannot be made.
bool GetStateDirectory(char* path, size_t size);

}  // namespace Platform
