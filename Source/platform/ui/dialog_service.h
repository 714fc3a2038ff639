// The dialog service: one backend for every dialog and message box of the
// process. The backend is chosen when the service starts:
//   - forced by the caller, else by QGX_DIALOG_BACKEND (gtk, terminal or
//     scripted);
//   - otherwise GTK when a display is available (DISPLAY or WAYLAND_DISPLAY
//     set and GTK starts on it), else the terminal.
// A GTK choice that cannot start falls back to the terminal. GTK is loaded
// with its module (libqgx_platform_gtk.so, see core/backend_module.h) when the
// service first chooses it; a module that cannot be loaded means the terminal
// too, with the reason on the debug output. Starting the
// service installs its message-box handler behind ShowMessageBox; stopping it
// restores the previous handler.
#pragma once

namespace Platform {

enum class DialogBackendKind {
    None,       // the service is not started
    Automatic,  // choose as described above
    Gtk,
    Terminal,
    Scripted,
};

// Starts the service (a running one is stopped first when a different kind is
// forced) and returns the backend in use.
DialogBackendKind StartDialogService(DialogBackendKind wanted = DialogBackendKind::Automatic);

// Stops the service; call it when no dialog is running. Safe when stopped.
void StopDialogService();

// The backend in use (None when the service is stopped). Dialogs start the
// service on first use.
DialogBackendKind CurrentDialogBackend();

// "gtk", "terminal", "scripted", "automatic" or "none".
const char* DialogBackendName(DialogBackendKind kind);

// True when this build carries the GTK backend.
bool DialogServiceHasGtk();

}  // namespace Platform
