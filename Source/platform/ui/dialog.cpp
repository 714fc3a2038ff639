/*
 * Implements modal dialogs as a model with an optional backend window. Setters change the model
 * under m_mutex and pass the change to the window while one is open; getters for text and value
 * first read back what the user entered. RunModal marks the dialog as running, lets OnInit fill
 * the model, opens the window from a snapshot, lists the dialog as active and then handles events
 * until End is called. Handlers run without the lock, so they can call the dialog's own methods.
 * Icons and the list of active dialogs are process-wide, with a mutex of their own each.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/ui/dialog_backend.h"

namespace Platform {

// ---------------------------------------------------------------------------
// Icons

const IconImage* Icon::Closest(int size) const {
    // Compares widths alone and keeps the earlier image on a tie: asked for 24 with 16 and 32
    // present, the first listed wins. Null if the icon has no images.
    const IconImage* best = nullptr;
    for (const auto& image : images) {
        if (best == nullptr || std::abs(image.width - size) < std::abs(best->width - size)) {
            best = &image;
        }
    }
    return best;
}

namespace {

std::mutex g_iconMutex;
std::map<int, std::shared_ptr<const Icon>>& Icons() {
    // Not freed, so icons can still be looked up while the process shuts down.
    static auto* icons = new std::map<int, std::shared_ptr<const Icon>>();
    return *icons;
}

// The dialogs whose modal loops run, innermost last.
struct ActiveEntry {
    // Not owned. RunModal removes the entry before it returns, so the pointer is good for as long
    // as it is listed.
    Dialog* dialog;
    std::shared_ptr<DialogWindow> window;
    // 1 for a dialog without a running owner, otherwise one more than its owner's.
    int depth;
};
// The code here does not hold this together with a dialog's m_mutex, so the two need no order
// between them.
std::mutex g_activeMutex;
std::vector<ActiveEntry>& ActiveDialogs() {
    static auto* active = new std::vector<ActiveEntry>();
    return *active;
}

}  // namespace

void RegisterIcon(int id, Icon icon) {
    std::lock_guard<std::mutex> lock(g_iconMutex);
    // Registering an id again replaces the icon; those who already hold the old one keep it alive
    // through their shared pointer.
    Icons()[id] = std::make_shared<const Icon>(std::move(icon));
}

std::shared_ptr<const Icon> FindIcon(int id) {
    std::lock_guard<std::mutex> lock(g_iconMutex);
    auto it = Icons().find(id);
    return it != Icons().end() ? it->second : nullptr;
}

Dialog* ActiveDialog() {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    return ActiveDialogs().empty() ? nullptr : ActiveDialogs().back().dialog;
}

// The shared pointer keeps the window object alive even if its dialog ends right after the lock is
// released.
std::shared_ptr<DialogWindow> InnermostDialogWindow(int* depth) {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    if (ActiveDialogs().empty()) {
        *depth = 0;
        return nullptr;
    }
    *depth = ActiveDialogs().back().depth;
    return ActiveDialogs().back().window;
}

std::shared_ptr<DialogWindow> RunningDialogWindow(Dialog* dialog, int* depth) {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    const auto& list = ActiveDialogs();
    // Searches from the innermost dialog outwards, so a null dialog matches the innermost one.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (dialog == nullptr || it->dialog == dialog) {
            *depth = it->depth;
            return it->window;
        }
    }
    *depth = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Event queue

void DialogEventQueue::Post(DialogEvent event) {
    std::function<void()> notifier;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        // Copied under the lock but called after it is released, so the notifier may use the queue
        // itself without a deadlock. A Post already under way can still call the previous notifier
        // after SetNotifier has returned.
        notifier = m_notifier;
    }
    m_ready.notify_one();
    if (notifier) {
        notifier();
    }
}

// Does not wait; on an empty queue the caller's event is left unchanged.
bool DialogEventQueue::TryTake(DialogEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty()) {
        return false;
    }
    event = m_events.front();
    m_events.pop_front();
    return true;
}

DialogEvent DialogEventQueue::Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before waiting, so an event posted earlier is not missed, and again
    // after a wakeup without an event.
    m_ready.wait(lock, [this] { return !m_events.empty(); });
    DialogEvent event = m_events.front();
    m_events.pop_front();
    return event;
}

void DialogEventQueue::SetNotifier(std::function<void()> notifier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifier = std::move(notifier);
}

// ---------------------------------------------------------------------------
// Dialog

Dialog::Dialog(DialogTemplate layout) : m_layout(std::move(layout)) {
    // The current state is copied out of the template. Entry i of the four vectors belongs to
    // control i of the layout, and all of them keep this length.
    m_caption = m_layout.caption;
    m_texts.reserve(m_layout.controls.size());
    for (const auto& control : m_layout.controls) {
        m_texts.push_back(control.text);
        m_values.push_back(control.value);
        m_ranges.emplace_back(control.minimum, control.maximum);
        m_enabled.push_back(1);
    }
}

Dialog::~Dialog() = default;

// Controls without an id cannot be addressed, and of several with the same id the first is found.
// It takes no lock, because the layout is not changed after construction.
int Dialog::ControlIndex(int id) const {
    if (id == kNoControlId) {
        return -1;
    }
    for (size_t i = 0; i < m_layout.controls.size(); ++i) {
        if (m_layout.controls[i].id == id) {
            return int(i);
        }
    }
    return -1;
}

void Dialog::SetCaption(std::string_view caption) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caption = caption;
    // The window is set between its opening and the end of the run. Outside that time the model
    // alone changes, and the next opening picks the change up.
    if (m_window != nullptr) {
        m_window->SetCaption(m_caption);
    }
}

std::string Dialog::Caption() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_caption;
}

bool Dialog::SetItemText(int id, std::string_view text) {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts[size_t(index)] = text;
    if (m_window != nullptr) {
        m_window->SetText(size_t(index), m_texts[size_t(index)]);
    }
    return true;
}

// Under m_mutex: the model takes what the user typed or chose.
void Dialog::ReadBack(size_t index) const {
    if (m_window == nullptr) {
        return;
    }
    // Both start from the model's values, so a window that fills in just one of them leaves the
    // other as it was. As this method is const, the two vectors must be mutable.
    std::string text = m_texts[index];
    int value = m_values[index];
    if (m_window->ReadControl(index, &text, &value)) {
        m_texts[index] = std::move(text);
        m_values[index] = value;
    }
}

std::string Dialog::ItemText(int id) const {
    int index = ControlIndex(id);
    if (index < 0) {
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ReadBack(size_t(index));
    return m_texts[size_t(index)];
}

bool Dialog::SetItemValue(int id, int value) {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[size_t(index)] = value;
    if (m_window != nullptr) {
        m_window->SetValue(size_t(index), value);
    }
    return true;
}

int Dialog::ItemValue(int id) const {
    int index = ControlIndex(id);
    if (index < 0) {
        // An unknown id also reads as 0; HasItem tells the two cases apart.
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ReadBack(size_t(index));
    return m_values[size_t(index)];
}

bool Dialog::SetItemRange(int id, int minimum, int maximum) {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stores the bounds without adjusting the control's value to them in the model.
    m_ranges[size_t(index)] = {minimum, maximum};
    if (m_window != nullptr) {
        m_window->SetRange(size_t(index), minimum, maximum);
    }
    return true;
}

bool Dialog::ItemRange(int id, int* minimum, int* maximum) const {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *minimum = m_ranges[size_t(index)].first;
    *maximum = m_ranges[size_t(index)].second;
    return true;
}

bool Dialog::EnableItem(int id, bool enable) {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enabled[size_t(index)] = enable ? 1 : 0;
    if (m_window != nullptr) {
        m_window->SetEnabled(size_t(index), enable);
    }
    return true;
}

bool Dialog::IsItemEnabled(int id) const {
    int index = ControlIndex(id);
    if (index < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enabled[size_t(index)] != 0;
}

bool Dialog::HasItem(int id) const {
    return ControlIndex(id) >= 0;
}

void Dialog::SetIcon(int iconId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_icon = iconId;
    if (m_window != nullptr) {
        m_window->SetIcon(iconId);
    }
}

int Dialog::IconId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icon;
}

void Dialog::AddSystemMenuItem(int command, std::string_view text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // RunModal clears the menu when a run starts, so items have to be added from OnInit on. An
    // open window gets the whole list again, not just the new item.
    m_menu.push_back({command, std::string(text)});
    if (m_window != nullptr) {
        m_window->SetMenu(m_menu);
    }
}

void Dialog::AddSystemMenuSeparator() {
    AddSystemMenuItem(0, {});
}

std::vector<SystemMenuItem> Dialog::SystemMenu() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_menu;
}

// Commands and system commands may share numbers, since the flag is part of the match. An empty
// handler removes the mapping, and an existing one is replaced, so there is at most one per pair.
void Dialog::MapEntryFor(bool system, int id, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_map.begin(), m_map.end(),
                           [&](const MapEntry& e) { return e.system == system && e.id == id; });
    if (it != m_map.end()) {
        if (handler) {
            it->handler = std::move(handler);
        } else {
            m_map.erase(it);
        }
    } else if (handler) {
        m_map.push_back({system, id, std::move(handler)});
    }
}

void Dialog::MapCommand(int id, Handler handler) {
    MapEntryFor(false, id, std::move(handler));
}

void Dialog::MapSystemCommand(int command, Handler handler) {
    MapEntryFor(true, command, std::move(handler));
}

void Dialog::OnOk() {
    End(kIdOk);
}
void Dialog::OnCancel() {
    End(kIdCancel);
}

void Dialog::End(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first result stands: after End(kIdOk), a later End(kIdCancel) in the same run has no
    // effect. Calls outside a run are ignored.
    if (!m_running || m_ended) {
        return;
    }
    m_ended = true;
    m_result = result;
    // Wakes a loop that is waiting for an event so that it checks m_ended. The queue's notifier
    // runs with m_mutex held here and must not call methods of this dialog that lock it.
    if (m_queue != nullptr) {
        m_queue->Post({DialogEvent::Kind::Wake, 0});
    }
}

bool Dialog::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void Dialog::PostCommand(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The queue lives on RunModal's stack, and its pointer is cleared under this same lock, so it
    // cannot vanish during the post. Commands posted outside a run are dropped.
    if (m_queue != nullptr) {
        m_queue->Post({DialogEvent::Kind::Command, id});
    }
}

void Dialog::DispatchCommand(int id) {
    // The handler is copied so that it can run without the lock and may even replace or remove its
    // own mapping.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_map) {
            if (!entry.system && entry.id == id) {
                handler = entry.handler;
                break;
            }
        }
    }
    if (handler) {
        // A mapped handler takes the place of OnOk or OnCancel, so it must call End itself if the
        // dialog is to close.
        handler();
    } else if (id == kIdOk) {
        OnOk();
    } else if (id == kIdCancel) {
        OnCancel();
    }
}

void Dialog::DispatchSystemCommand(int command) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_map) {
            if (entry.system && entry.id == command) {
                handler = entry.handler;
                break;
            }
        }
    }
    if (handler) {
        handler();
    } else {
        OnSystemCommand(command);
    }
}

// Returns the result given to End, or -1 when there is no backend, the dialog is already running
// or its window cannot be opened.
int Dialog::RunModal(Dialog* owner) {
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    if (!backend) {
        return -1;
    }
    // Commands posted from now on wait in the queue until the loop runs.
    DialogEventQueue queue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            return -1;
        }
        m_running = true;
        m_ended = false;
        m_result = 0;
        m_menu.clear();
        m_queue = &queue;
    }

    // Whatever way the run ends (a handler may throw), the dialog leaves the
    // active list, its window closes and it can run again.
    std::shared_ptr<DialogWindow> window;
    // Declared after the queue and the window, so it is destroyed before them and can still use
    // both.
    struct Cleanup {
        Dialog* self;
        std::shared_ptr<DialogWindow>& window;
        bool active = false;
        ~Cleanup() {
            // The entry goes first, so that no new dialog picks the closing window as its owner.
            // The pointers are then cleared under the lock before the window is released, so
            // setters on other threads do not reach it.
            if (active) {
                std::lock_guard<std::mutex> lock(g_activeMutex);
                auto& list = ActiveDialogs();
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const ActiveEntry& e) { return e.dialog == self; }),
                           list.end());
            }
            int result;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_window = nullptr;
                self->m_queue = nullptr;
                self->m_running = false;
                result = self->m_result;
            }
            if (window) {
                window->Ended(result);
                window.reset();
            }
        }
    } cleanup{this, window};

    // The dialog already counts as running but has no window, so changes made here go into the
    // model and End takes effect.
    OnInit();

    std::shared_ptr<DialogWindow> ownerWindow;
    int depth = 1;
    {
        std::lock_guard<std::mutex> lock(g_activeMutex);
        const auto& list = ActiveDialogs();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // A null owner means the innermost running dialog. A named owner that is not running
            // gives no owner window and leaves the depth at 1.
            if (owner == nullptr || it->dialog == owner) {
                ownerWindow = it->window;
                depth = it->depth + 1;
                break;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended) {  // ended while initialising: nothing is shown
            return m_result;
        }
        // The snapshot, the opening and the setting of m_window share one lock, so no setter's
        // change can fall between them. In turn, the backend must not call this dialog's locking
        // methods before Open returns.
        DialogView view;
        view.layout = &m_layout;
        view.caption = m_caption;
        view.texts = m_texts;
        view.values = m_values;
        view.ranges = m_ranges;
        view.enabled = m_enabled;
        view.icon = m_icon;
        view.menu = m_menu;
        view.depth = depth;
        window = backend->Open(view, ownerWindow.get(), queue);
        if (!window) {
            m_result = -1;
            return -1;
        }
        m_window = window.get();
    }
    {
        std::lock_guard<std::mutex> lock(g_activeMutex);
        // Listed once the window exists, so entries have a window, and a dialog run from OnShown
        // or a handler can find this one as its owner.
        ActiveDialogs().push_back({this, window, depth});
        cleanup.active = true;
    }

    OnShown();

    // A dialog that only its owner ends waits for posted events once no
    // input is left.
    bool inputClosed = false;
    for (;;) {
        {
            // Checked before an event is taken, so after End no further event is handled, and
            // those still queued are discarded with the queue.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ended) {
                break;
            }
        }
        // Once the input has closed, the window is no longer asked and events come from the queue
        // alone.
        DialogEvent event = inputClosed ? queue.Take() : window->NextEvent();
        if (event.kind == DialogEvent::Kind::InputClosed &&
            (m_layout.style & kDialogKeepsRunning) != 0) {
            inputClosed = true;
            continue;
        }
        switch (event.kind) {
            case DialogEvent::Kind::Changed: {
                // The model is updated under the lock before OnControlChanged runs without it.
                // Events for ids that the layout does not have are ignored.
                int index = ControlIndex(event.id);
                if (index >= 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        if (m_layout.controls[size_t(index)].kind == ControlKind::RadioButton) {
                            for (size_t i : RadioGroupOf(m_layout, size_t(index))) {
                                ReadBack(i);  // the choice cleared the others
                            }
                        } else {
                            ReadBack(size_t(index));
                        }
                    }
                    OnControlChanged(event.id);
                }
                break;
            }
            case DialogEvent::Kind::Scroll:
                if (ControlIndex(event.id) >= 0) {
                    OnScroll(event.id, event.code, event.position);
                }
                break;
            case DialogEvent::Kind::Command:
                DispatchCommand(event.id);
                break;
            case DialogEvent::Kind::SystemCommand:
                DispatchSystemCommand(event.id);
                break;
            case DialogEvent::Kind::InputClosed:
                // Cancelled; a dialog that refuses to be cancelled still ends,
                // since nobody is left to answer it.
                DispatchCommand(kIdCancel);
                // Has no effect if the cancel handler already ended the dialog, so that handler's
                // own result is kept.
                End(kIdCancel);
                break;
            case DialogEvent::Kind::Wake:
                break;
        }
    }
    // The model keeps what the user left in the controls.
    std::lock_guard<std::mutex> lock(m_mutex);
    // This must happen while m_window is still set, which is before the cleanup runs. The lock was
    // declared after the cleanup object and is released first, so the cleanup can take it again.
    for (size_t i = 0; i < m_layout.controls.size(); ++i) {
        ReadBack(i);
    }
    return m_result;
}

}  // namespace Platform
