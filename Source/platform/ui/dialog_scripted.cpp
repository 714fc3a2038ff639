// The scripted backend: records what is shown and answers from the script's
// queues (see dialog_script.h).
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/thread/thread_local_slot.h"
#include "platform/ui/dialog_backend.h"
#include "platform/ui/dialog_script.h"

namespace Platform {

namespace {

// Stands in for a real windowing backend: dialog, message-box and file-chooser calls append
// records and take their replies from queues filled through DialogScript. Queues and records live
// in one process-wide state behind one mutex, which also guards the changing state of open
// windows. A queued action stays unchecked until a window's NextEvent pops it, tests it against
// the layout and current state, records the outcome and turns a fitting one into an event.
// Transcript renders a snapshot of the records as text. Replies must be queued before they are
// asked for, since nothing here waits for them.
struct ScriptAction {
    enum class Kind { Press, System, Cancel, Type, Set, Scroll } kind;
    int id;
    std::string text = {};
    int value = 0;     // Set: the value; Scroll: the code
    int position = 0;  // Scroll
};

// A cancel is stored as chosen == false with an empty path, so it takes a place in the queue just
// as a path does.
struct ScriptChoice {
    bool chosen;
    std::string path;
};

// The mutex is not recursive: code that holds it must not call Add or a DialogScript method that
// locks it, or the thread deadlocks.
struct ScriptState {
    std::mutex mutex;
    std::deque<ScriptAction> actions;
    std::deque<int> answers;
    std::deque<ScriptChoice> choices;
    std::vector<ScriptedRecord> records;
};

// Created on first use and not deleted, so it stays usable while static objects are destroyed at
// exit.
ScriptState& Script() {
    static auto* state = new ScriptState();
    return *state;
}

const char* KindWord(ControlKind kind) {
    switch (kind) {
        case ControlKind::Text:
            return "text";
        case ControlKind::GroupBox:
            return "group";
        case ControlKind::Button:
            return "button";
        case ControlKind::Icon:
            return "icon";
        case ControlKind::Edit:
            return "edit";
        case ControlKind::CheckBox:
            return "check";
        case ControlKind::RadioButton:
            return "radio";
        case ControlKind::ProgressBar:
            return "progress";
        case ControlKind::ScrollBar:
            return "scroll";
        case ControlKind::DropDownList:
            return "list";
    }
    return "?";
}

// Tells Transcript which kinds end in "=value"; for the others the stored value is left out of the
// text.
bool HasValue(ControlKind kind) {
    return kind == ControlKind::CheckBox || kind == ControlKind::RadioButton ||
           kind == ControlKind::ProgressBar || kind == ControlKind::ScrollBar ||
           kind == ControlKind::DropDownList;
}

const char* ModeWord(FileChooserMode mode) {
    switch (mode) {
        case FileChooserMode::OpenFile:
            return "open";
        case FileChooserMode::SaveFile:
            return "save";
        case FileChooserMode::SelectFolder:
            return "folder";
    }
    return "?";
}

// Nothing is escaped: a quote or line break inside the text appears as it is, so a text with a
// line break spreads over two transcript lines.
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The longest result is "0xFFFFFFFF", 10 characters and the terminator, which fits the 16-byte
// buffer. 16 gives "0x10".
std::string Hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", unsigned(value));
    return buffer;
}

// Keeps its own copies of the menu, texts, values and enabled flags, but refers to the caller's
// layout and event queue, which must therefore outlive the window. Control arguments of the
// overrides are indexes into the layout, while script actions name controls by id.
class ScriptedWindow final : public DialogWindow {
public:
    ScriptedWindow(const DialogView& view, DialogEventQueue& queue)
        : m_layout(*view.layout),
          m_depth(view.depth),
          m_menu(view.menu),
          m_texts(view.texts),
          m_values(view.values),
          m_enabled(view.enabled),
          m_queue(queue) {
        // Gives one flag per control whatever the view supplied: missing entries become 1
        // (enabled). With 5 controls and an empty list, all five start enabled. Later code indexes
        // m_enabled without a bounds check and relies on this.
        m_enabled.resize(m_layout.controls.size(), 1);
    }

    // Returns without blocking: first an event already posted to the queue, else the next script
    // action that fits, else closed input.
    DialogEvent NextEvent() override {
        DialogEvent event;
        // Posted events go ahead of the script, and the pending action stays queued for a later
        // call. This runs before the script's mutex is taken, so the two locks are not nested
        // here.
        if (m_queue.TryTake(event)) {
            return event;
        }
        ScriptState& script = Script();
        std::lock_guard<std::mutex> lock(script.mutex);
        // Each turn pops one action and either returns or records a mismatch and goes on, so the
        // loop ends at the latest when the queue is empty.
        for (;;) {
            ScriptedRecord record;
            record.dialog = m_layout.id;
            record.depth = m_depth;
            // Nothing is popped here, so a dialog that keeps asking gets InputClosed again and
            // adds another "closed input" record each time.
            if (script.actions.empty()) {
                record.kind = ScriptedRecord::Kind::Action;
                record.text = "closed input";
                script.records.push_back(record);
                return {DialogEvent::Kind::InputClosed, 0};
            }
            ScriptAction action = script.actions.front();
            script.actions.pop_front();
            // Set before the checks so that a mismatch names the control too: pressing a missing
            // button 9 in dialog 102 gives "mismatch 102 press of a button the dialog lacks (9)".
            record.control = action.id;
            switch (action.kind) {
                case ScriptAction::Kind::Press:
                    if (!HasButton(action.id)) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "press of a button the dialog lacks";
                        script.records.push_back(record);
                        continue;
                    }
                    if (!IsEnabledLocked(action.id)) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "press of a disabled button";
                        script.records.push_back(record);
                        continue;
                    }
                    record.kind = ScriptedRecord::Kind::Action;
                    record.text = "press";
                    script.records.push_back(record);
                    return {DialogEvent::Kind::Command, action.id};
                case ScriptAction::Kind::System:
                    // Checked against the window's current menu, which SetMenu may have replaced
                    // since the dialog was shown.
                    if (!HasMenuItem(action.id)) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "system command the menu lacks";
                        script.records.push_back(record);
                        continue;
                    }
                    record.kind = ScriptedRecord::Kind::Action;
                    record.text = "system";
                    script.records.push_back(record);
                    return {DialogEvent::Kind::SystemCommand, action.id};
                case ScriptAction::Kind::Cancel:
                    record.kind = ScriptedRecord::Kind::Action;
                    record.text = "cancel";
                    // Cancel arrives as the command kIdCancel, the same form as a button press,
                    // but without a test that such a button exists or is enabled. The id is
                    // cleared in the record because it names no control.
                    record.control = kNoControlId;
                    script.records.push_back(record);
                    return {DialogEvent::Kind::Command, kIdCancel};
                case ScriptAction::Kind::Type:
                case ScriptAction::Kind::Set:
                case ScriptAction::Kind::Scroll: {
                    // The kind must fit the action, not just the id: SetValue on an edit, or Type
                    // into a check box, ends as a change of a control the dialog lacks.
                    static const ControlKind kTyped[] = {ControlKind::Edit};
                    static const ControlKind kSet[] = {
                        ControlKind::CheckBox, ControlKind::RadioButton, ControlKind::DropDownList};
                    static const ControlKind kScrolled[] = {ControlKind::ScrollBar};
                    int index = -1;
                    if (action.kind == ScriptAction::Kind::Type) {
                        index = FindControl(action.id, kTyped);
                    } else if (action.kind == ScriptAction::Kind::Set) {
                        index = FindControl(action.id, kSet);
                    } else {
                        index = FindControl(action.id, kScrolled);
                    }
                    if (index < 0) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "change of a control the dialog lacks";
                        script.records.push_back(record);
                        continue;
                    }
                    // The index from FindControl is used here, not the id, so the flag belongs to
                    // the very control that would change.
                    if (m_enabled[size_t(index)] == 0) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "change of a disabled control";
                        script.records.push_back(record);
                        continue;
                    }
                    record.kind = ScriptedRecord::Kind::Action;
                    if (action.kind == ScriptAction::Kind::Type) {
                        record.text = "type";
                        // The record's text already holds the action word, so the typed text
                        // travels in caption, where Transcript picks it up.
                        record.caption = action.text;
                        m_texts[size_t(index)] = action.text;
                    } else if (action.kind == ScriptAction::Kind::Set) {
                        record.text = "set";
                        record.answer = action.value;
                        // The mutex is already held, so the public SetValue, which locks it,
                        // cannot be called here. No ValueChanged record is added either; the "set"
                        // action stands for the change.
                        SetLocked(size_t(index), action.value);
                    } else {
                        record.text = "scroll";
                        record.answer = action.value;
                        // The position goes through the unsigned type field, and Transcript casts
                        // it back to int, so -1 prints as -1. The stored value of the bar is not
                        // moved here; that takes a SetValue call on the window.
                        record.type = uint32_t(action.position);
                    }
                    script.records.push_back(record);
                    if (action.kind == ScriptAction::Kind::Scroll) {
                        return {DialogEvent::Kind::Scroll, action.id, action.value,
                                action.position};
                    }
                    // The event carries just the id; the new text or value is in m_texts or
                    // m_values, where ReadControl finds it.
                    return {DialogEvent::Kind::Changed, action.id};
                }
            }
        }
    }

    // Only recorded: the window keeps no caption of its own.
    void SetCaption(const std::string& caption) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::CaptionChanged;
        record.text = caption;
        Add(std::move(record));
    }

    void SetText(size_t control, const std::string& text) override {
        {
            // Locked in a block of its own, because Add takes the same mutex again below.
            std::lock_guard<std::mutex> lock(Script().mutex);
            m_texts[control] = text;
        }
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::TextChanged;
        record.control = m_layout.controls[control].id;
        record.text = text;
        Add(std::move(record));
    }

    // Leaves no record, so an icon change does not show in the transcript; the icon given at
    // opening does.
    void SetIcon(int) override {}

    // Also unrecorded, but it decides which system commands the script can choose from now on.
    void SetMenu(const std::vector<SystemMenuItem>& menu) override {
        std::lock_guard<std::mutex> lock(Script().mutex);
        m_menu = menu;
    }

    // Fills the record by hand instead of calling Add, so that the value and its record change
    // under one lock. The value is stored as given, without a check against the control's range.
    void SetValue(size_t control, int value) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::ValueChanged;
        record.control = m_layout.controls[control].id;
        record.answer = value;
        record.dialog = m_layout.id;
        record.depth = m_depth;
        record.threadId = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(Script().mutex);
        SetLocked(control, value);
        Script().records.push_back(std::move(record));
    }

    // The range goes into the record and nowhere else; the stored value is neither read nor
    // clamped.
    void SetRange(size_t control, int minimum, int maximum) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::RangeChanged;
        record.control = m_layout.controls[control].id;
        record.text = std::to_string(minimum) + ".." + std::to_string(maximum);
        Add(std::move(record));
    }

    // The flag and its record are written under one lock, so a script action is judged either
    // before both or after both.
    void SetEnabled(size_t control, bool enabled) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::EnabledChanged;
        record.control = m_layout.controls[control].id;
        record.answer = enabled ? 1 : 0;
        record.dialog = m_layout.id;
        record.depth = m_depth;
        record.threadId = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(Script().mutex);
        m_enabled[control] = enabled ? 1 : 0;
        Script().records.push_back(std::move(record));
    }

    // Writes both outputs whatever the kind of control, so neither pointer may be null. The lock
    // keeps the text and value consistent with an action applied by another thread.
    bool ReadControl(size_t control, std::string* text, int* value) override {
        std::lock_guard<std::mutex> lock(Script().mutex);
        *text = m_texts[control];
        *value = m_values[control];
        return true;
    }

    // Actions left in the queue are not dropped when a dialog ends; the next dialog that waits
    // takes them.
    void Ended(int result) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::DialogEnded;
        record.answer = result;
        Add(std::move(record));
    }

private:
    // Stamps the dialog, depth and calling thread on the record, then locks to append it. The
    // caller must not hold the script's mutex.
    void Add(ScriptedRecord record) {
        record.dialog = m_layout.id;
        record.depth = m_depth;
        record.threadId = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(Script().mutex);
        Script().records.push_back(std::move(record));
    }

    // Under the script's mutex.
    bool IsEnabledLocked(int id) const {
        // The first control with the id decides, and an unknown id counts as disabled.
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            if (m_layout.controls[i].id == id) {
                return m_enabled[i] != 0;
            }
        }
        return false;
    }

    bool HasButton(int id) const {
        return std::any_of(m_layout.controls.begin(), m_layout.controls.end(), [&](const auto& c) {
            return c.kind == ControlKind::Button && c.id == id;
        });
    }

    // Returns the index of the first control that has the id and one of the kinds, or -1. A
    // control with the same id but another kind is passed over and the search goes on. The array
    // is taken by reference so that its length N is deduced.
    template <size_t N>
    int FindControl(int id, const ControlKind (&kinds)[N]) const {
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            const ControlTemplate& c = m_layout.controls[i];
            if (c.id == id && std::find(kinds, kinds + N, c.kind) != kinds + N) {
                return int(i);
            }
        }
        return -1;
    }

    // Under the script's mutex. Choosing a radio button clears the others of
    // its group.
    void SetLocked(size_t control, int value) {
        // Other kinds, and a radio button set to 0, end after this store. Choosing the second of
        // three grouped buttons whose values are 1, 0, 0 leaves 0, 1, 0.
        m_values[control] = value;
        if (m_layout.controls[control].kind != ControlKind::RadioButton || value == 0) {
            return;
        }
        for (size_t i : RadioGroupOf(m_layout, control)) {
            // The chosen button is skipped so that its new value survives the clearing.
            if (i != control) {
                m_values[i] = 0;
            }
        }
    }

    // Command 0 marks a menu entry without a command, shown as "-" in the transcript, so it cannot
    // be chosen.
    bool HasMenuItem(int command) const {
        return command != 0 && std::any_of(m_menu.begin(), m_menu.end(), [&](const auto& item) {
                   return item.command == command;
               });
    }

    const DialogTemplate& m_layout;
    const int m_depth;
    std::vector<SystemMenuItem> m_menu;  // guarded by the script's mutex
    std::vector<std::string> m_texts;    // the same
    std::vector<int> m_values;           // the same
    std::vector<uint8_t> m_enabled;      // the same; 0: takes no input
    DialogEventQueue& m_queue;
};

// Has no state of its own: windows, message boxes and choosers all work on the shared script, so a
// new backend sees what is already queued.
class ScriptedBackend final : public DialogBackend {
public:
    DialogBackendKind Kind() const override { return DialogBackendKind::Scripted; }

    // The owner window is ignored; nesting shows through the view's depth alone. Texts, values and
    // ranges are read by control index, so the view must hold an entry of each for every control.
    std::unique_ptr<DialogWindow> Open(const DialogView& view, DialogWindow*,
                                       DialogEventQueue& queue) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::DialogShown;
        record.dialog = view.layout->id;
        record.depth = view.depth;
        record.caption = view.caption;
        record.icon = view.icon;
        record.menu = view.menu;
        for (size_t i = 0; i < view.layout->controls.size(); ++i) {
            const ControlTemplate& control = view.layout->controls[i];
            // An icon has its number stored in place of a text, which Transcript prints without
            // quotes.
            record.controls.push_back(
                {control.kind, control.id,
                 control.kind == ControlKind::Icon ? std::to_string(control.icon) : view.texts[i],
                 control.style, view.values[i], view.ranges[i].first, view.ranges[i].second,
                 control.rect});
        }
        {
            // The record goes in before the window exists, so "show" comes ahead of whatever that
            // window records.
            std::lock_guard<std::mutex> lock(Script().mutex);
            Script().records.push_back(std::move(record));
        }
        return std::make_unique<ScriptedWindow>(view, queue);
    }

    // Text and caption are turned into strings and must not be null. The mutex is held throughout,
    // so a mismatch stands directly before the message it belongs to, and the helpers called
    // meanwhile must not lock the script.
    int MessageBox(const char* text, const char* caption, uint32_t type, DialogWindow*,
                   int ownerDepth) override {
        ScriptState& script = Script();
        std::lock_guard<std::mutex> lock(script.mutex);
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::MessageBox;
        record.text = text;
        record.caption = caption;
        record.type = type;
        record.depth = ownerDepth;
        record.ownerWindow = MessageBoxOwnerWindow();
        record.threadId = GetCurrentThreadId();
        // The fallback is set first and stays in force when the queue is empty or the queued
        // answer does not fit.
        int answer = HeadlessMessageBoxAnswer(type);
        if (!script.answers.empty()) {
            // The answer is used up even if it does not fit, so one message box consumes at most
            // one. A queued kIdYes for a box that offers just OK is lost, and the next box gets
            // the answer after it.
            int wanted = script.answers.front();
            script.answers.pop_front();
            std::vector<int> buttons = MessageBoxButtons(type);
            if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end()) {
                answer = wanted;
            } else {
                ScriptedRecord mismatch;
                mismatch.kind = ScriptedRecord::Kind::Mismatch;
                // The dialog id stays 0, which makes Transcript leave out the dialog number.
                mismatch.text = std::string("answer ") + MessageBoxButtonName(wanted) +
                                " that the message box does not offer";
                mismatch.answer = wanted;
                mismatch.depth = ownerDepth;
                script.records.push_back(std::move(mismatch));
            }
        }
        record.answer = answer;
        script.records.push_back(std::move(record));
        return answer;
    }

    // Writes the path only when a file is chosen; on a cancel the caller's string keeps its
    // content.
    bool ChooseFile(const FileChooserRequest& request, DialogWindow*, std::string* path) override {
        ScriptState& script = Script();
        std::lock_guard<std::mutex> lock(script.mutex);
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::FileChooser;
        record.threadId = GetCurrentThreadId();
        record.caption = request.title;
        // Builds the request part of the line, such as: save "Export" in "/tmp" [Text: *.txt]
        // (confirm overwrite).
        record.text = std::string(ModeWord(request.mode)) + " \"" + request.title + "\" in \"" +
                      request.initialFolder + "\"";
        for (const FileChooserFilter& filter : request.filters) {
            record.text += " [" + filter.name + ":";
            for (const std::string& pattern : filter.patterns) {
                record.text += " " + pattern;
            }
            record.text += "]";
        }
        if (request.confirmOverwrite) {
            record.text += " (confirm overwrite)";
        }
        bool chosen = false;
        if (!script.choices.empty()) {
            ScriptChoice choice = script.choices.front();
            script.choices.pop_front();
            chosen = choice.chosen;
            if (chosen) {
                *path = choice.path;
            }
        }
        record.answer = chosen ? 1 : 0;
        // Added for a cancel too, with an empty text, so that controls[0] exists in every chooser
        // record.
        ScriptedControl chosenPath;
        chosenPath.text = chosen ? *path : "";
        record.controls.push_back(chosenPath);
        script.records.push_back(std::move(record));
        return chosen;
    }

    // Ignores the font and counts characters by their first UTF-8 byte, so layouts come out the
    // same on any machine. "aé" is the bytes 61 C3 A9: 7 for the first, 14 for C3, nothing for the
    // continuation byte A9, 21 in all. A line break counts 7 and does not add height.
    bool MeasureText(const std::string&, int, const std::string& text, int* width,
                     int* height) override {
        int w = 0;
        for (unsigned char c : text) {
            if (c < 0x80) {
                w += 7;
            } else if ((c & 0xC0) != 0x80) {
                w += 14;  // the first byte of a longer character
            }
        }
        *width = w;
        *height = 14;
        return true;
    }
};

}  // namespace

std::unique_ptr<DialogBackend> MakeScriptedDialogBackend() {
    return std::make_unique<ScriptedBackend>();
}

// ---------------------------------------------------------------------------
// DialogScript

DialogScript& DialogScript::Get() {
    // The object holds no data; its methods work on Script(), which is separate so that the
    // backend classes can reach it as well.
    static DialogScript* script = new DialogScript();
    return *script;
}

// Open windows keep their texts, values and flags; just the shared queues and records are emptied.
void DialogScript::Reset() {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().actions.clear();
    Script().answers.clear();
    Script().choices.clear();
    Script().records.clear();
}

void DialogScript::Press(int controlId) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    // Queued without a check, as the dialog it will meet may not be open yet; NextEvent judges it
    // when it is taken.
    Script().actions.push_back({ScriptAction::Kind::Press, controlId});
}

void DialogScript::ChooseSystemCommand(int command) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().actions.push_back({ScriptAction::Kind::System, command});
}

void DialogScript::Cancel() {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().actions.push_back({ScriptAction::Kind::Cancel, kIdCancel});
}

void DialogScript::Type(int controlId, std::string text) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().actions.push_back({ScriptAction::Kind::Type, controlId, std::move(text)});
}

void DialogScript::SetValue(int controlId, int value) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    // The empty braces fill the text member, so that the number lands in value.
    Script().actions.push_back({ScriptAction::Kind::Set, controlId, {}, value});
}

void DialogScript::Scroll(int controlId, int code, int position) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    // The scroll code travels in value and the position in its own member, as NextEvent expects
    // them.
    Script().actions.push_back({ScriptAction::Kind::Scroll, controlId, {}, code, position});
}

void DialogScript::ChooseFile(std::string path) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().choices.push_back({true, std::move(path)});
}

void DialogScript::CancelChooser() {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().choices.push_back({false, {}});
}

size_t DialogScript::PendingChoices() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().choices.size();
}

void DialogScript::Answer(int answer) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().answers.push_back(answer);
}

// Counts what no dialog has taken yet; a mismatching action was already popped and is not
// included.
size_t DialogScript::PendingActions() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().actions.size();
}

size_t DialogScript::PendingAnswers() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().answers.size();
}

// Returns a copy made under the lock, so the caller can read it while dialogs go on recording.
std::vector<ScriptedRecord> DialogScript::Records() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().records;
}

// Formats the copy from Records(), so the mutex is not held while the text is built and later
// records do not appear in it.
std::string DialogScript::Transcript() const {
    std::string out;
    for (const ScriptedRecord& r : Records()) {
        std::string dialog = std::to_string(r.dialog);
        switch (r.kind) {
            case ScriptedRecord::Kind::DialogShown: {
                out += "show " + dialog + " " + Quoted(r.caption) + " depth " +
                       std::to_string(r.depth) + ":";
                // A space before the first control, then " | " between the following ones.
                const char* separator = " ";
                for (const ScriptedControl& c : r.controls) {
                    out += separator;
                    separator = " | ";
                    out += KindWord(c.kind);
                    if (c.kind == ControlKind::Icon) {
                        out += " " + c.text;
                        continue;
                    }
                    if (c.kind == ControlKind::RadioButton && (c.style & kControlGroup) != 0) {
                        out += "+";
                    }
                    if (c.id != kNoControlId) {
                        out += " " + std::to_string(c.id);
                    }
                    if ((c.style & kControlDefault) != 0) {
                        out += "*";
                    }
                    // The entries of a list are separated by line breaks in its text; "a\nb"
                    // becomes "a|b", which keeps the record on one line.
                    std::string shown = c.text;
                    if (c.kind == ControlKind::DropDownList) {
                        std::replace(shown.begin(), shown.end(), '\n', '|');
                    }
                    out += " " + Quoted(shown);
                    // The range brings its own leading space, giving "0..100=40"; the other kinds
                    // with a value need the space added, giving "=1".
                    if (c.kind == ControlKind::ProgressBar || c.kind == ControlKind::ScrollBar) {
                        out += " " + std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
                    } else if (HasValue(c.kind)) {
                        out += " ";
                    }
                    if (HasValue(c.kind)) {
                        out += "=" + std::to_string(c.value);
                    }
                    if (c.kind == ControlKind::Edit) {
                        std::string styles;
                        if ((c.style & kControlMultiLine) != 0) {
                            styles += ", multi-line";
                        }
                        if ((c.style & kControlNumber) != 0) {
                            styles += ", number";
                        }
                        if ((c.style & kControlPassword) != 0) {
                            styles += ", password";
                        }
                        if (!styles.empty()) {
                            // Each style starts with ", ", so the first two characters are cut: ",
                            // number, password" becomes "(number, password)".
                            out += " (" + styles.substr(2) + ")";
                        }
                    }
                }
                if (!r.menu.empty()) {
                    out += " ; menu";
                    for (const SystemMenuItem& item : r.menu) {
                        out += item.command == 0
                                   ? std::string(" -")
                                   : " " + std::to_string(item.command) + " " + Quoted(item.text);
                    }
                }
                if (r.icon != 0) {
                    out += " ; icon " + std::to_string(r.icon);
                }
                break;
            }
            case ScriptedRecord::Kind::CaptionChanged:
                out += "caption " + dialog + " " + Quoted(r.text);
                break;
            case ScriptedRecord::Kind::TextChanged:
                out += "text " + dialog + " " + std::to_string(r.control) + " " + Quoted(r.text);
                break;
            case ScriptedRecord::Kind::MessageBox:
                out += "message " + Quoted(r.text) + " " + Quoted(r.caption) + " " + Hex(r.type) +
                       " -> " + std::to_string(r.answer);
                break;
            case ScriptedRecord::Kind::DialogEnded:
                out += "end " + dialog + " -> " + std::to_string(r.answer);
                break;
            case ScriptedRecord::Kind::Action:
                out += r.text + " " + dialog;
                // The remaining actions, "cancel" and "closed input", concern no control and end
                // after the dialog id.
                if (r.text == "press" || r.text == "system") {
                    out += " " + std::to_string(r.control);
                } else if (r.text == "type") {
                    out += " " + std::to_string(r.control) + " " + Quoted(r.caption);
                } else if (r.text == "set") {
                    out += " " + std::to_string(r.control) + " " + std::to_string(r.answer);
                } else if (r.text == "scroll") {
                    out += " " + std::to_string(r.control) + " " + std::to_string(r.answer) + " " +
                           std::to_string(int(r.type));
                }
                break;
            case ScriptedRecord::Kind::ValueChanged:
                out += "value " + dialog + " " + std::to_string(r.control) + " " +
                       std::to_string(r.answer);
                break;
            case ScriptedRecord::Kind::RangeChanged:
                out += "range " + dialog + " " + std::to_string(r.control) + " " + r.text;
                break;
            case ScriptedRecord::Kind::EnabledChanged:
                out += "enable " + dialog + " " + std::to_string(r.control) + " " +
                       std::to_string(r.answer);
                break;
            case ScriptedRecord::Kind::FileChooser:
                out += "choose " + r.text + " -> " +
                       (r.answer != 0 ? Quoted(r.controls[0].text) : std::string("cancel"));
                break;
            case ScriptedRecord::Kind::Mismatch:
                // Dialog 0 means the mismatch came from a message box, whose line starts directly
                // with the reason.
                out += "mismatch " + (r.dialog != 0 ? dialog + " " : std::string()) + r.text;
                if (r.control != kNoControlId && r.dialog != 0) {
                    out += " (" + std::to_string(r.control) + ")";
                }
                break;
        }
        out += "\n";
    }
    return out;
}

}  // namespace Platform
