// Modal dialogs built from a template of controls. A dialog object holds its
// template, the current texts of its controls and a message map (command id ->
// handler). RunModal shows it through the dialog service's backend (a GTK
// window, the terminal, or the scripted backend of tests) and dispatches the
// user's commands to the handlers on the calling thread until a handler or a
// default handling ends it with a result.
//
// Texts are UTF-8. Positions and sizes are dialog units: a quarter of the
// dialog font's average character width horizontally, an eighth of its height
// vertically.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/message_box.h"

namespace Platform {

class DialogWindow;
class DialogEventQueue;

// Id of a control that has none (it can be shown but not addressed).
constexpr int kNoControlId = -1;

enum class ControlKind : uint8_t {
    Text,          // static text
    GroupBox,      // a frame with a title around other controls
    Button,        // push button; pressing it sends its id as a command
    Icon,          // a picture of a registered icon
    Edit,          // a text field (its text is what the user typed)
    CheckBox,      // value 0 or 1
    RadioButton,   // value 0 or 1; one of a group is chosen
    ProgressBar,   // value within minimum..maximum, shown only
    ScrollBar,     // horizontal; value within minimum..maximum
    DropDownList,  // text: the entries separated by line feeds; value: the chosen one (-1 none)
};

// Control styles.
enum : uint32_t {
    kControlDefault = 0x01,    // the default push button (Enter presses it)
    kControlNoPrefix = 0x02,   // "&" is shown as is instead of marking a mnemonic
    kControlCenter = 0x04,     // text centred (static text)
    kControlRight = 0x08,      // text right-aligned (static text)
    kControlGroup = 0x10,      // radio buttons: starts a new group
    kControlMultiLine = 0x20,  // edit: several lines, Enter makes a new line
    kControlNumber = 0x40,     // edit: digits only
    kControlPassword = 0x80,   // edit: the text is not shown
};

// What the user did to a scroll bar (DialogEvent::Kind::Scroll), with the
// classic values.
enum : int {
    kScrollLineLeft = 0,
    kScrollLineRight = 1,
    kScrollPageLeft = 2,
    kScrollPageRight = 3,
    kScrollThumbPosition = 4,  // the thumb was dropped at a position
    kScrollThumbTrack = 5,     // the thumb is being dragged
    kScrollLeft = 6,           // to the minimum
    kScrollRight = 7,          // to the maximum
    kScrollEndScroll = 8,
};

// Dialog styles.
enum : uint32_t {
    kDialogSystemMenu = 0x01,    // a window menu (the place of system-menu items)
    kDialogMinimizeBox = 0x02,   // the window can be minimised from its frame
    kDialogTaskbar = 0x04,       // shown on the task bar as an application window
    kDialogPixels = 0x08,        // sizes and positions are pixels, not dialog units
    kDialogKeepsRunning = 0x10,  // ended by its owner only: closed input cancels nothing
};

struct DialogRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ControlTemplate {
    ControlKind kind = ControlKind::Text;
    int id = kNoControlId;
    std::string text;
    DialogRect rect;
    uint32_t style = 0;
    int icon = 0;                    // Icon controls: the registered icon's id
    int value = 0;                   // check state, position or chosen entry
    int minimum = 0, maximum = 100;  // range of progress and scroll bars
};

struct DialogTemplate {
    int id = 0;  // the template's own number (shown in transcripts)
    std::string caption;
    int width = 0, height = 0;  // client area, dialog units
    std::string fontName;       // empty: the backend's default font
    int fontPoints = 0;
    uint32_t style = kDialogSystemMenu;
    std::vector<ControlTemplate> controls;
};

// An icon: one or more square images of the same picture, 32-bit 0xAARRGGBB
// pixels, rows top to bottom.
struct IconImage {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
struct Icon {
    std::vector<IconImage> images;
    // The image closest in size to the wanted one (null for an empty icon).
    const IconImage* Closest(int size) const;
};

// The program's icons by number. Registering a number again replaces it.
void RegisterIcon(int id, Icon icon);
std::shared_ptr<const Icon> FindIcon(int id);

// An item of the window menu: a command id and its text; id 0 is a separator.
struct SystemMenuItem {
    int command = 0;
    std::string text;
};

class Dialog {
public:
    using Handler = std::function<void()>;

    explicit Dialog(DialogTemplate layout);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Shows the dialog modally and returns the result given to End: kIdOk
    // when the default OK handling ended it, kIdCancel for quit, Escape, the
    // close box or closed input; -1 when the dialog cannot be shown (it is
    // already running, or the backend failed). The owner is the dialog it is
    // modal to; null means the innermost dialog running at the time.
    int RunModal(Dialog* owner = nullptr);

    // Ends the modal loop with a result once the current handler returns.
    // May be called from any thread.
    void End(int result);
    bool IsRunning() const;

    // Sends a command to the dialog as if the control had been pressed; the
    // handler runs on the thread of the modal loop. Any thread; ignored when
    // the dialog is not running (a command posted while it starts waits for
    // its loop).
    void PostCommand(int id);

    const DialogTemplate& Layout() const { return m_layout; }

    // Texts. The model keeps them across runs; while shown, changes appear at
    // once. SetItemText returns false for an id that no control has.
    void SetCaption(std::string_view caption);
    std::string Caption() const;
    bool SetItemText(int id, std::string_view text);
    std::string ItemText(int id) const;
    bool HasItem(int id) const;

    // Values of check boxes, radio buttons, bars and lists, and the range of
    // bars. While shown, ItemText and ItemValue read the control first (what
    // the user typed or chose), and setters show the change at once. False
    // for an id that no control has.
    bool SetItemValue(int id, int value);
    int ItemValue(int id) const;
    bool SetItemRange(int id, int minimum, int maximum);
    bool ItemRange(int id, int* minimum, int* maximum) const;

    // Whether a control takes input (all do at first). The model keeps it
    // across runs; while shown, the control changes at once. False for an id
    // that no control has.
    bool EnableItem(int id, bool enable);
    bool IsItemEnabled(int id) const;

    // The window's icon (a registered icon id; 0 for none).
    void SetIcon(int iconId);
    int IconId() const;

    // Window-menu items. The menu starts empty with every run, so OnInit is
    // the place to add them.
    void AddSystemMenuItem(int command, std::string_view text);
    void AddSystemMenuSeparator();
    std::vector<SystemMenuItem> SystemMenu() const;

    // Message map. A command of a mapped id runs its handler; otherwise
    // kIdOk runs OnOk and kIdCancel runs OnCancel. Mapping an id again
    // replaces its handler; a null handler removes the entry.
    void MapCommand(int id, Handler handler);
    void MapSystemCommand(int command, Handler handler);

protected:
    // Called when a run starts, before the dialog appears.
    virtual void OnInit() {}
    // Called on the loop's thread once the dialog has appeared (not when it
    // could not be shown).
    virtual void OnShown() {}
    // The user changed a control's value (an edit left with a new text, a
    // box checked, an entry chosen); the model holds the new value.
    virtual void OnControlChanged(int /*id*/) {}
    // The user moved a scroll bar (kScroll* code; the position for the thumb
    // codes). The bar does not move by itself: set its value.
    virtual void OnScroll(int /*id*/, int /*code*/, int /*position*/) {}
    // Default handling of the OK and cancel commands: End(kIdOk / kIdCancel).
    virtual void OnOk();
    virtual void OnCancel();
    // Called for a system command that has no entry in the map.
    virtual void OnSystemCommand(int /*command*/) {}

private:
    struct MapEntry {
        bool system = false;
        int id = 0;
        Handler handler;
    };

    // Sets, replaces or (handler empty) removes the map's entry for a
    // command or a system command.
    void MapEntryFor(bool system, int id, Handler handler);
    void DispatchCommand(int id);
    void DispatchSystemCommand(int command);
    int ControlIndex(int id) const;

    void ReadBack(size_t index) const;

    const DialogTemplate m_layout;
    mutable std::mutex m_mutex;  // guards the model below and m_window
    std::string m_caption;
    mutable std::vector<std::string> m_texts;  // one per control of the template
    mutable std::vector<int> m_values;
    std::vector<std::pair<int, int>> m_ranges;
    std::vector<uint8_t> m_enabled;
    int m_icon = 0;
    std::vector<SystemMenuItem> m_menu;
    std::vector<MapEntry> m_map;
    DialogWindow* m_window = nullptr;     // while shown
    DialogEventQueue* m_queue = nullptr;  // while running
    bool m_running = false;
    bool m_ended = false;
    int m_result = 0;
};

// The dialog whose modal loop is innermost (null when none runs).
Dialog* ActiveDialog();

}  // namespace Platform
