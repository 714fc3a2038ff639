// The scripted dialog backend, for tests: it records everything shown
// (dialogs with their texts, text changes, message boxes, results) and
// answers from two queues that the test fills beforehand: the actions taken
// in dialogs (button presses, system commands, cancel) and the answers of
// message boxes.
//
// A dialog that waits when no action is left gets closed input (it is
// cancelled); a message box with no answer left gets the cautious answer of
// HeadlessMessageBoxAnswer. An action that does not fit what is shown (a
// press of a button the dialog lacks, an answer the box does not offer) is
// recorded as a mismatch and skipped (a mismatching answer gives the cautious
// one).
//
//   Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
//   auto& script = Platform::DialogScript::Get();
//   script.Reset();
//   script.Press(1);
//   script.Answer(Platform::kIdOk);
//   ... run the dialog ...
//   EXPECT_EQ(script.Transcript(), "...");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace Platform {

struct ScriptedControl {
    ControlKind kind = ControlKind::Text;
    int id = kNoControlId;
    std::string text;
    uint32_t style = 0;
    int value = 0;
    int minimum = 0, maximum = 0;
    DialogRect rect;
};

struct ScriptedRecord {
    enum class Kind {
        DialogShown,     // template, caption, controls, menu, icon, depth
        CaptionChanged,  // text
        TextChanged,     // control, text
        MessageBox,      // text, caption, type, answer, depth (of its owner)
        DialogEnded,     // result
        Action,          // what the script did: control = id, text = "press",
                         // "system", "cancel", "closed input", "type", "set" or
                         // "scroll"
        Mismatch,        // an action or answer that did not fit; text says why
        ValueChanged,    // control, answer = value
        RangeChanged,    // control, text = "min..max"
        FileChooser,     // caption = title, text = mode, answer 1 chosen (path in
                         // controls[0].text) or 0 cancelled
        EnabledChanged,  // control, answer = 1 enabled or 0 disabled
    };
    Kind kind = Kind::DialogShown;
    int dialog = 0;               // template id of the dialog concerned (0 for none)
    int depth = 0;                // 1 for a dialog with no owner, 2 for one owned by it...
    void* ownerWindow = nullptr;  // a message box's window-service owner, or null
    uint32_t threadId = 0;        // the thread that showed it
    std::string caption;
    std::string text;
    int control = kNoControlId;
    uint32_t type = 0;
    int answer = 0;  // message-box answer or dialog result
    int icon = 0;
    std::vector<ScriptedControl> controls;
    std::vector<SystemMenuItem> menu;
};

class DialogScript {
public:
    // The process's script (it exists whether or not the scripted backend
    // is the one in use).
    static DialogScript& Get();

    // Forgets the queues and the records.
    void Reset();

    // Dialog actions, taken in order by whichever dialog waits next.
    void Press(int controlId);
    void ChooseSystemCommand(int command);
    void Cancel();  // Escape or the close box
    // Types a text into an edit and leaves it (a change of its value).
    void Type(int controlId, std::string text);
    // Checks, unchecks or chooses (check box, radio button, list entry).
    void SetValue(int controlId, int value);
    // Moves a scroll bar (kScroll* code; position for the thumb codes).
    void Scroll(int controlId, int code, int position = 0);

    // Answers of file choosers, taken in order: a path, or a cancel. A
    // chooser with no answer left is cancelled.
    void ChooseFile(std::string path);
    void CancelChooser();
    size_t PendingChoices() const;

    // Message-box answers, taken in order (kIdOk, kIdYes...).
    void Answer(int answer);

    size_t PendingActions() const;
    size_t PendingAnswers() const;

    std::vector<ScriptedRecord> Records() const;
    // The records as text, one line each, for compact expectations:
    //   show 102 "caption" depth 1: group 1000 "..." | text 1001 "..." |
    //     button 1* "..." | button 2 "..." | icon 128 ; menu 16 "..."
    //   caption 102 "..."
    //   text 102 1001 "..."
    //   message "text" "caption" 0x10 -> 1
    //   end 102 -> 1
    //   press 102 1 / system 102 16 / cancel 102 / closed input 102
    //   mismatch ...
    //   value 300 1001 17500 / range 300 1001 0..25000
    //   type 300 1005 "text" / set 300 4 1 / scroll 300 5 3 0
    //   choose open "title" in "folder" [Images: *.png *.jpg] -> "path" / -> cancel
    //   enable 300 1001 0 (a control disabled; 1: enabled again)
    // A press or change of a disabled control is a mismatch.
    // Controls beyond buttons and texts show as: edit 1005 "x" (password),
    // check 4 "label" =1, radio+ 5 "label" =0 (+: starts a group),
    // progress 1001 "" 0..100=0, scroll 6 "" 0..100=0, list 7 "a|b" =1.
    // Script-made sizes are measured as 7 pixels per ASCII character and 14
    // for any other, 14 pixels high.
    std::string Transcript() const;

private:
    DialogScript() = default;
};

}  // namespace Platform
