// The scripted backend: records what is shown and answers from the script's
// queues (see dialog_script.h).
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/ui/dialog_backend.h"
#include "platform/ui/dialog_script.h"

namespace Platform {

namespace {

struct ScriptAction {
    enum class Kind { Press, System, Cancel } kind;
    int id;
};

struct ScriptState {
    std::mutex mutex;
    std::deque<ScriptAction> actions;
    std::deque<int> answers;
    std::vector<ScriptedRecord> records;
};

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
    }
    return "?";
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", unsigned(value));
    return buffer;
}

class ScriptedWindow final : public DialogWindow {
public:
    ScriptedWindow(const DialogView& view, DialogEventQueue& queue)
        : m_layout(*view.layout), m_depth(view.depth), m_menu(view.menu), m_queue(queue) {}

    DialogEvent NextEvent() override {
        DialogEvent event;
        if (m_queue.TryTake(event)) {
            return event;
        }
        ScriptState& script = Script();
        std::lock_guard<std::mutex> lock(script.mutex);
        for (;;) {
            ScriptedRecord record;
            record.dialog = m_layout.id;
            record.depth = m_depth;
            if (script.actions.empty()) {
                record.kind = ScriptedRecord::Kind::Action;
                record.text = "closed input";
                script.records.push_back(record);
                return {DialogEvent::Kind::InputClosed, 0};
            }
            ScriptAction action = script.actions.front();
            script.actions.pop_front();
            record.control = action.id;
            switch (action.kind) {
                case ScriptAction::Kind::Press:
                    if (!HasButton(action.id)) {
                        record.kind = ScriptedRecord::Kind::Mismatch;
                        record.text = "press of a button the dialog lacks";
                        script.records.push_back(record);
                        continue;
                    }
                    record.kind = ScriptedRecord::Kind::Action;
                    record.text = "press";
                    script.records.push_back(record);
                    return {DialogEvent::Kind::Command, action.id};
                case ScriptAction::Kind::System:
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
                    record.control = kNoControlId;
                    script.records.push_back(record);
                    return {DialogEvent::Kind::Command, kIdCancel};
            }
        }
    }

    void SetCaption(const std::string& caption) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::CaptionChanged;
        record.text = caption;
        Add(std::move(record));
    }

    void SetText(size_t control, const std::string& text) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::TextChanged;
        record.control = m_layout.controls[control].id;
        record.text = text;
        Add(std::move(record));
    }

    void SetIcon(int) override {}

    void SetMenu(const std::vector<SystemMenuItem>& menu) override {
        std::lock_guard<std::mutex> lock(Script().mutex);
        m_menu = menu;
    }

    void Ended(int result) override {
        ScriptedRecord record;
        record.kind = ScriptedRecord::Kind::DialogEnded;
        record.answer = result;
        Add(std::move(record));
    }

private:
    void Add(ScriptedRecord record) {
        record.dialog = m_layout.id;
        record.depth = m_depth;
        std::lock_guard<std::mutex> lock(Script().mutex);
        Script().records.push_back(std::move(record));
    }

    bool HasButton(int id) const {
        return std::any_of(m_layout.controls.begin(), m_layout.controls.end(), [&](const auto& c) {
            return c.kind == ControlKind::Button && c.id == id;
        });
    }

    bool HasMenuItem(int command) const {
        return command != 0 && std::any_of(m_menu.begin(), m_menu.end(), [&](const auto& item) {
                   return item.command == command;
               });
    }

    const DialogTemplate& m_layout;
    const int m_depth;
    std::vector<SystemMenuItem> m_menu;  // guarded by the script's mutex
    DialogEventQueue& m_queue;
};

class ScriptedBackend final : public DialogBackend {
public:
    DialogBackendKind Kind() const override { return DialogBackendKind::Scripted; }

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
            record.controls.push_back(
                {control.kind, control.id,
                 control.kind == ControlKind::Icon ? std::to_string(control.icon) : view.texts[i],
                 control.style});
        }
        {
            std::lock_guard<std::mutex> lock(Script().mutex);
            Script().records.push_back(std::move(record));
        }
        return std::make_unique<ScriptedWindow>(view, queue);
    }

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
        int answer = HeadlessMessageBoxAnswer(type);
        if (!script.answers.empty()) {
            int wanted = script.answers.front();
            script.answers.pop_front();
            std::vector<int> buttons = MessageBoxButtons(type);
            if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end()) {
                answer = wanted;
            } else {
                ScriptedRecord mismatch;
                mismatch.kind = ScriptedRecord::Kind::Mismatch;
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
};

}  // namespace

std::unique_ptr<DialogBackend> MakeScriptedDialogBackend() {
    return std::make_unique<ScriptedBackend>();
}

// ---------------------------------------------------------------------------
// DialogScript

DialogScript& DialogScript::Get() {
    static DialogScript* script = new DialogScript();
    return *script;
}

void DialogScript::Reset() {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().actions.clear();
    Script().answers.clear();
    Script().records.clear();
}

void DialogScript::Press(int controlId) {
    std::lock_guard<std::mutex> lock(Script().mutex);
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

void DialogScript::Answer(int answer) {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().answers.push_back(answer);
}

size_t DialogScript::PendingActions() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().actions.size();
}

size_t DialogScript::PendingAnswers() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().answers.size();
}

std::vector<ScriptedRecord> DialogScript::Records() const {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().records;
}

std::string DialogScript::Transcript() const {
    std::string out;
    for (const ScriptedRecord& r : Records()) {
        std::string dialog = std::to_string(r.dialog);
        switch (r.kind) {
            case ScriptedRecord::Kind::DialogShown: {
                out += "show " + dialog + " " + Quoted(r.caption) + " depth " +
                       std::to_string(r.depth) + ":";
                const char* separator = " ";
                for (const ScriptedControl& c : r.controls) {
                    out += separator;
                    separator = " | ";
                    out += KindWord(c.kind);
                    if (c.kind == ControlKind::Icon) {
                        out += " " + c.text;
                        continue;
                    }
                    if (c.id != kNoControlId) {
                        out += " " + std::to_string(c.id);
                    }
                    if ((c.style & kControlDefault) != 0) {
                        out += "*";
                    }
                    out += " " + Quoted(c.text);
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
                if (r.text == "press" || r.text == "system") {
                    out += " " + std::to_string(r.control);
                }
                break;
            case ScriptedRecord::Kind::Mismatch:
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
