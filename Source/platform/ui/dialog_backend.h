// Inside of the dialog service: what a backend implements. Not for use
// outside Source/platform.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/file_chooser.h"

namespace Platform {

struct DialogEvent {
    enum class Kind {
        Command,        // a button was pressed (id), Escape or the close box (kIdCancel)
        SystemCommand,  // a window-menu item was chosen (id)
        InputClosed,    // no further input will come (end of stdin, end of a script)
        Wake,           // nothing to do; the loop looks at its end flag again
        Changed,        // the user changed the value of control id
        Scroll,         // the user moved scroll bar id: code, position
    };
    Kind kind = Kind::Wake;
    int id = 0;
    int code = 0;
    int position = 0;
};

// The events of one shown dialog, posted by the backend (any thread) and
// taken by the modal loop.
class DialogEventQueue {
public:
    void Post(DialogEvent event);
    bool TryTake(DialogEvent& event);
    DialogEvent Take();
    // Called after each Post (the terminal backend wakes its poll with it).
    void SetNotifier(std::function<void()> notifier);

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<DialogEvent> m_events;
    std::function<void()> m_notifier;
};

// What a backend shows of a dialog when it opens.
struct DialogView {
    const DialogTemplate* layout = nullptr;
    std::string caption;
    std::vector<std::string> texts;  // one per control of the template
    std::vector<int> values;
    std::vector<std::pair<int, int>> ranges;
    std::vector<uint8_t> enabled;  // one per control: 0 when it takes no input
    int icon = 0;
    std::vector<SystemMenuItem> menu;
    int depth = 1;  // 1 without owner, owner's depth + 1 otherwise
};

// One shown dialog. Destroying it closes the window.
class DialogWindow {
public:
    virtual ~DialogWindow() = default;
    // Waits for the next event: one posted to the queue, or the user's next
    // action. Called only by the thread of the modal loop.
    virtual DialogEvent NextEvent() = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void SetText(size_t control, const std::string& text) = 0;
    virtual void SetIcon(int icon) = 0;
    virtual void SetMenu(const std::vector<SystemMenuItem>& menu) = 0;
    virtual void SetValue(size_t /*control*/, int /*value*/) {}
    virtual void SetRange(size_t /*control*/, int /*minimum*/, int /*maximum*/) {}
    // A control that takes no input any more, or again.
    virtual void SetEnabled(size_t /*control*/, bool /*enabled*/) {}
    // What the user has typed or chosen in a control: true with the text or
    // the value filled when the window knows better than the model.
    virtual bool ReadControl(size_t /*control*/, std::string* /*text*/, int* /*value*/) {
        return false;
    }
    // Told when the loop ends, before the window closes.
    virtual void Ended(int /*result*/) {}
};

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    virtual DialogBackendKind Kind() const = 0;
    // Shows a dialog; null when it cannot be shown. The queue outlives the
    // window.
    virtual std::unique_ptr<DialogWindow> Open(const DialogView& view, DialogWindow* owner,
                                               DialogEventQueue& queue) = 0;
    // Shows a message box owned by a shown dialog (or none) and returns the
    // answer.
    virtual int MessageBox(const char* text, const char* caption, uint32_t type,
                           DialogWindow* owner, int ownerDepth) = 0;
    // Lets the user pick a file or folder; false when cancelled.
    virtual bool ChooseFile(const FileChooserRequest& request, DialogWindow* owner,
                            std::string* path) = 0;
    // Size in pixels of a text in a font (empty name: the default font);
    // false when this backend cannot measure.
    virtual bool MeasureText(const std::string& /*font*/, int /*points*/,
                             const std::string& /*text*/, int* /*width*/, int* /*height*/) {
        return false;
    }
    // The smallest size at which this backend's control shows the text.
    virtual bool MeasureControl(ControlKind /*kind*/, const std::string& /*font*/, int /*points*/,
                                const std::string& /*text*/, uint32_t /*style*/, int* /*width*/,
                                int* /*height*/) {
        return false;
    }
    // Brings a top-level window to the front: matched by its class (exactly)
    // and, unless null, its title. False when none was found.
    virtual bool ActivateWindow(const char* /*title*/, const std::string& /*windowClass*/) {
        return false;
    }
    // Saves a picture of the whole screen as PNG (false when this backend
    // has no screen).
    virtual bool SaveScreen(const std::string& /*path*/) { return false; }
};

std::unique_ptr<DialogBackend> MakeScriptedDialogBackend();
std::unique_ptr<DialogBackend> MakeTerminalDialogBackend();
// Null when GTK cannot start (no display, or a build without GTK), or when
// its module cannot be loaded: `unavailable` (when given) then says why.
std::unique_ptr<DialogBackend> MakeGtkDialogBackend(std::string* unavailable = nullptr);

// The backend of the service, starting the service on first use (null when
// none can be had).
std::shared_ptr<DialogBackend> DialogServiceBackend();

// The innermost shown dialog's window and its depth (null and 0 when none).
std::shared_ptr<DialogWindow> InnermostDialogWindow(int* depth);
// The window of a running dialog (null: the innermost one) and its depth.
std::shared_ptr<DialogWindow> RunningDialogWindow(Dialog* dialog, int* depth);

// Helpers shared by the backends.

// The display system's id of the window (the X window) that a dialog, a
// message box or a chooser shown now by the calling thread belongs to, when
// no dialog owns it: the owner given to ShowOwnedMessageBox, else the oldest
// top-level window of the calling thread (a window's UI thread shows its
// dialogs); the top-level window of a child. 0 when there is none, or when
// the windows are not on X11 (never chooses a window backend).
uint64_t DialogOwnerSystemWindow();

// The radio buttons of the group of radio button `index`, in template order:
// a group runs from a radio button with kControlGroup (or the first one) to
// the next such, whatever controls lie between.
std::vector<size_t> RadioGroupOf(const DialogTemplate& layout, size_t index);

// The buttons of a message-box type, in order, the first being the default.
std::vector<int> MessageBoxButtons(uint32_t type);
// "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No".
const char* MessageBoxButtonName(int answer);
// The text a control shows: "&x" marks a mnemonic and "&&" stands for "&",
// unless the control is kControlNoPrefix (the text is then returned as is).
// The mnemonic mark becomes `mark` (0: dropped), and a literal `mark` in the
// text is doubled.
std::string ShownText(const std::string& text, bool noPrefix, char mark);

}  // namespace Platform
