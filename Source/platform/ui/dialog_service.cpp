/*
 * Keeps the one dialog backend of the process and routes message boxes to it. Starting picks a
 * backend, takes the terminal one when the choice yields nothing, and then hooks ServiceMessageBox
 * in as the message-box handler; stopping puts the earlier handler back and drops the backend. One
 * mutex guards this shared state, and callers get shared_ptr copies, so a backend in use outlives
 * a stop. The later functions are stateless helpers that work out radio groups, button sets and &
 * markers for the backends.
 */
#include "platform/ui/dialog_service.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/debug_output.h"
#include "platform/ui/dialog_backend.h"
#include "platform/ui/message_box.h"

namespace Platform {

namespace {

struct ServiceState {
    std::mutex mutex;
    std::shared_ptr<DialogBackend> backend;
    DialogBackendKind kind = DialogBackendKind::None;
    MessageBoxHandler previousHandler = nullptr;
    void* previousContext = nullptr;
};

ServiceState& State() {
    // Allocated once and not deleted, so the state stays usable for code that runs during static
    // destruction.
    static auto* state = new ServiceState();
    return *state;
}

int ServiceMessageBox(void*, const char* text, const char* caption, uint32_t type) {
    std::shared_ptr<DialogBackend> backend;
    {
        // Only the pointer is copied under the lock. The message box itself runs unlocked, because
        // it can wait long for the user while other threads need the service; the copy keeps the
        // backend alive if the service stops meanwhile.
        std::lock_guard<std::mutex> lock(State().mutex);
        backend = State().backend;
    }
    if (!backend) {
        return HeadlessMessageBoxAnswer(type);
    }
    int depth = 0;
    std::shared_ptr<DialogWindow> owner = InnermostDialogWindow(&depth);
    return backend->MessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "Error",
                               type, owner.get(), depth);
}

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

DialogBackendKind KindFromEnvironment() {
    const char* value = std::getenv("QGX_DIALOG_BACKEND");
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "automatic") == 0) {
        return DialogBackendKind::Automatic;
    }
    if (std::strcmp(value, "gtk") == 0) {
        return DialogBackendKind::Gtk;
    }
    if (std::strcmp(value, "terminal") == 0) {
        return DialogBackendKind::Terminal;
    }
    if (std::strcmp(value, "scripted") == 0) {
        return DialogBackendKind::Scripted;
    }
    DebugOutputFormat(
        "QGX_DIALOG_BACKEND=%s is not gtk, terminal or scripted; choosing by display\n", value);
    return DialogBackendKind::Automatic;
}

// The caller must hold state.mutex; it is not recursive, so locking it again here would hang.
void StopLocked(ServiceState& state) {
    if (state.kind == DialogBackendKind::None) {
        return;
    }
    SetMessageBoxHandler(state.previousHandler, state.previousContext);
    state.previousHandler = nullptr;
    state.previousContext = nullptr;
    state.backend.reset();
    state.kind = DialogBackendKind::None;
}

}  // namespace

DialogBackendKind StartDialogService(DialogBackendKind wanted) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A running service is kept for Automatic or for its own kind. Any other value, None included,
    // stops it and chooses again.
    if (state.kind != DialogBackendKind::None &&
        (wanted == DialogBackendKind::Automatic || wanted == state.kind)) {
        return state.kind;
    }
    StopLocked(state);

    DialogBackendKind kind = wanted;
    if (kind == DialogBackendKind::Automatic || kind == DialogBackendKind::None) {
        kind = KindFromEnvironment();
    }
    std::shared_ptr<DialogBackend> backend;
    std::string unavailable;  // why the GTK module could not be loaded
    if (kind == DialogBackendKind::Automatic) {
        if (EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY")) {
            backend = MakeGtkDialogBackend(&unavailable);
        }
    } else if (kind == DialogBackendKind::Gtk) {
        backend = MakeGtkDialogBackend(&unavailable);
        // An empty reason means that no load error was reported; with a reason, the message
        // further down is printed instead.
        if (!backend && unavailable.empty()) {
            DebugOutput("GTK dialogs are not available here; using the terminal\n");
        }
    } else if (kind == DialogBackendKind::Scripted) {
        backend = MakeScriptedDialogBackend();
    }
    if (!backend && !unavailable.empty()) {
        DebugOutputFormat("GTK dialogs cannot be loaded (%s); using the terminal\n",
                          unavailable.c_str());
    }
    if (!backend) {
        backend = MakeTerminalDialogBackend();
    }
    state.backend = std::move(backend);
    // The kind comes from the backend itself: a Gtk request that fell back is recorded as
    // Terminal, so asking for Gtk again makes a new attempt.
    state.kind = state.backend->Kind();
    // Installed last, when the backend is in place; the old handler and its context are kept for
    // StopLocked.
    state.previousHandler =
        SetMessageBoxHandler(&ServiceMessageBox, nullptr, &state.previousContext);
    return state.kind;
}

void StopDialogService() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    StopLocked(state);
}

DialogBackendKind CurrentDialogBackend() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().kind;
}

std::shared_ptr<DialogBackend> DialogServiceBackend() {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        if (State().backend) {
            return State().backend;
        }
    }
    // The lock is released first because StartDialogService takes the same mutex. If two threads
    // get here together, the second start finds the service running and keeps its backend.
    StartDialogService(DialogBackendKind::Automatic);
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().backend;
}

const char* DialogBackendName(DialogBackendKind kind) {
    switch (kind) {
        case DialogBackendKind::None:
            return "none";
        case DialogBackendKind::Automatic:
            return "automatic";
        case DialogBackendKind::Gtk:
            return "gtk";
        case DialogBackendKind::Terminal:
            return "terminal";
        case DialogBackendKind::Scripted:
            return "scripted";
    }
    return "none";
}

bool DialogServiceHasGtk() {
#ifdef QGX_HAVE_GTK
    return true;
#else
    return false;
#endif
}

#ifndef QGX_HAVE_GTK
std::unique_ptr<DialogBackend> MakeGtkDialogBackend(std::string*) {
    return nullptr;
}
#endif

// ---------------------------------------------------------------------------
// Helpers shared by the backends

std::vector<size_t> RadioGroupOf(const DialogTemplate& layout, size_t index) {
    // Walks back from index to the radio button that carries kControlGroup, or to the first radio
    // button, then collects forward until the next one that carries it. Other kinds of control are
    // skipped both ways. With radio buttons at 0 (group), 1, 3 and 4 (group) and a text at 2,
    // index 3 walks to 1 and 0 and gives {0, 1, 3}.
    const auto& controls = layout.controls;
    auto isRadio = [&](size_t i) { return controls[i].kind == ControlKind::RadioButton; };
    auto starts = [&](size_t i) { return (controls[i].style & kControlGroup) != 0; };
    size_t first = index;
    while (!starts(first)) {
        size_t previous = first;
        while (previous > 0 && !isRadio(previous - 1)) {
            --previous;
        }
        if (previous == 0) {
            break;
        }
        first = previous - 1;
    }
    std::vector<size_t> group;
    for (size_t i = first; i < controls.size(); ++i) {
        if (!isRadio(i)) {
            continue;
        }
        if (i != first && starts(i)) {
            break;
        }
        group.push_back(i);
    }
    return group;
}

std::vector<int> MessageBoxButtons(uint32_t type) {
    // The order matters: the terminal backend lets Enter choose the first entry, so no list may be
    // empty.
    switch (type & kMbButtonMask) {
        case kMbOkCancel:
            return {kIdOk, kIdCancel};
        case kMbAbortRetryIgnore:
            return {kIdAbort, kIdRetry, kIdIgnore};
        case kMbYesNoCancel:
            return {kIdYes, kIdNo, kIdCancel};
        case kMbYesNo:
            return {kIdYes, kIdNo};
        case kMbRetryCancel:
            return {kIdRetry, kIdCancel};
        default:
            return {kIdOk};
    }
}

const char* MessageBoxButtonName(int answer) {
    switch (answer) {
        case kIdOk:
            return "OK";
        case kIdCancel:
            return "Cancel";
        case kIdAbort:
            return "Abort";
        case kIdRetry:
            return "Retry";
        case kIdIgnore:
            return "Ignore";
        case kIdYes:
            return "Yes";
        case kIdNo:
            return "No";
        default:
            return "?";
    }
}

std::string ShownText(const std::string& text, bool noPrefix, char mark) {
    if (noPrefix) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A double & becomes one &, a single & becomes the mark or disappears, and a trailing & is
        // dropped. With mark '_', "&Save && Exit" gives "_Save & Exit"; with mark 0 it gives "Save
        // & Exit".
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < text.size() && mark != 0) {
                out += mark;
            }
            continue;
        }
        if (mark != 0 && c == mark) {
            out += mark;  // a literal mark character is doubled
        }
        out += c;
    }
    return out;
}

}  // namespace Platform
