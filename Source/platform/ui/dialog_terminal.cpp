// The terminal backend: a dialog is printed on standard output and its
// buttons become keys read from standard input.
//
//   === Quillmere ===
//   --- Quillmere - 修正プログラム 1.02 ---
//   開始ボタンを押すと「Quillmere」修正プログラムを適用します。
//   [Enter/1] 開始  [2] 終了  [Esc/q] close
//   [a] Quillmereパッチのバージョン
//   >
//
// On a terminal each key acts at once; from a pipe or file one line is one
// key (an empty line is Enter). Enter presses the default button (kIdOk
// when the dialog has none), a digit the button of that place, a letter the
// window-menu item of that letter, Escape or q cancels. End of input cancels
// every dialog and gives message boxes their cautious answer.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ui/dialog_backend.h"

namespace Platform {

namespace {

std::mutex g_inputMutex;    // one dialog or message box reads at a time; guards below
// Once set it stays set, so later waits report the end at once.
bool g_inputEnded = false;  // end of standard input was seen
std::string g_pendingLine;  // a line read in part before a wake
// Keeps each text whole when several threads print; taken last, after g_inputMutex and m_mutex
// where those are held.
std::mutex g_outputMutex;
// Counts what was printed (dialogs, message boxes): a dialog whose last
// printing is no longer the latest prints itself again before it waits.
std::atomic<unsigned> g_printed{0};

// Writes the whole text, since write() may take only part of it: the loop goes on from done and
// repeats a call interrupted by a signal. Any other failure drops the rest without telling the
// caller.
void WriteOut(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

// Keys of window-menu items: letters, leaving out q (cancel).
char MenuKey(size_t index) {
    static const char kKeys[] = "abcdefghijklmnoprstuvwxyz";
    // sizeof counts the closing zero byte, so 25 letters remain. Index 15 gives p and index 16
    // gives r; from 25 on the result is 0, which KeyHelp takes as no key left.
    return index < sizeof kKeys - 1 ? kKeys[index] : 0;
}

// Raw mode for single keys while waiting, restored afterwards.
class RawTerminal {
public:
    // An fd of -1 makes tcgetattr fail, which leaves the object inactive; ReadToken passes it when
    // it reads lines.
    explicit RawTerminal(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &m_saved) == 0) {
            termios raw = m_saved;
            // Without ICANON a key is delivered before Enter is pressed, and without ECHO it does
            // not appear on the screen. ISIG is left alone, so Ctrl-C acts as it did before.
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
            // A read then blocks until one byte is there, with no timer.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            m_active = ::tcsetattr(fd, TCSANOW, &raw) == 0;
        }
    }
    ~RawTerminal() {
        if (m_active) {
            ::tcsetattr(m_fd, TCSANOW, &m_saved);
        }
    }

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

// Token means that a key or line was stored, Wake that wakeFd became readable while the input was
// left alone, and Ended that no more input will come.
enum class ReadResult { Token, Wake, Ended };

// Reads one key (terminal) or one line (pipe, or wholeLine) into `token`:
// "" for Enter, "\x1b" for Escape. wakeFd (or -1) interrupts the wait.
ReadResult ReadToken(int wakeFd, std::string& token, bool wholeLine = false) {
    // The caller holds g_inputMutex, which protects both g_inputEnded and g_pendingLine.
    if (g_inputEnded) {
        return ReadResult::Ended;
    }
    // A whole line is left to the terminal's own line mode, so the user can see and correct it
    // before Enter; RawTerminal then does nothing.
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && !wholeLine;
    RawTerminal raw(terminal ? STDIN_FILENO : -1);
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            g_inputEnded = true;
            return ReadResult::Ended;
        }
        // The wake is checked before the input, so a key that arrived at the same time stays in
        // standard input for the next call. The drain loop needs a non-blocking wakeFd: it ends
        // when read() finds the pipe empty, so many pending bytes count as one wake.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wakeFd, drain, sizeof drain) > 0) {
            }
            return ReadResult::Wake;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        char c;
        // One byte at a time, so that nothing after the line end is taken from a pipe and the next
        // reader finds its own line there.
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            g_inputEnded = true;
            // The collected text is still delivered once; the call after it returns Ended.
            if (!terminal && !g_pendingLine.empty()) {  // a last line without its end
                token.swap(g_pendingLine);
                g_pendingLine.clear();
                return ReadResult::Token;
            }
            return ReadResult::Ended;
        }
        if (terminal) {
            if (c == '\x1b') {
                // A lone Escape, or the start of a key sequence (arrows...)?
                pollfd more = {STDIN_FILENO, POLLIN, 0};
                // An arrow key sends Escape followed directly by more bytes. If something follows
                // within 30 ms, up to 16 bytes are dropped and the wait goes on; otherwise the
                // Escape counts as a key of its own.
                if (::poll(&more, 1, 30) > 0) {
                    char rest[16];
                    (void)::read(STDIN_FILENO, rest, sizeof rest);
                    continue;
                }
            }
            // Enter may arrive as \r or \n; both pass through a zero byte to become the empty
            // token.
            token.assign(1, c == '\r' || c == '\n' ? '\0' : c);
            if (token[0] == '\0') {
                token.clear();
            }
            // Echo is off, so without this the next output would continue on the prompt line.
            WriteOut("\n");
            return ReadResult::Token;
        }
        if (c == '\n') {
            // The swap leaves the old content of token in g_pendingLine, which is why it is
            // cleared afterwards.
            token.swap(g_pendingLine);
            g_pendingLine.clear();
            // Lines that end in \r\n lose the \r, so an empty one still counts as Enter.
            if (!token.empty() && token.back() == '\r') {
                token.pop_back();
            }
            return ReadResult::Token;
        }
        g_pendingLine += c;
    }
}

std::string Trimmed(const std::string& text) {
    // Only blanks and tabs are removed. A text made of nothing else becomes empty, which Interpret
    // and MessageBox take as Enter and ChooseFile takes as cancel.
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Keys of value controls (edits, boxes, lists, bars): capital letters,
// leaving out Q (cancel).
char ControlKey(size_t index) {
    static const char kKeys[] = "ABCDEFGHIJKLMNOPRSTUVWXYZ";
    // Works like MenuKey but in capitals, so both sets of keys can be valid in one dialog without
    // a clash.
    return index < sizeof kKeys - 1 ? kKeys[index] : 0;
}

// Controls that only show something are left out because the user cannot change them, and buttons
// because they are reached by digits.
bool IsValueControl(ControlKind kind) {
    return kind == ControlKind::Edit || kind == ControlKind::CheckBox ||
           kind == ControlKind::RadioButton || kind == ControlKind::ScrollBar ||
           kind == ControlKind::DropDownList;
}

std::vector<std::string> ListEntries(const std::string& text) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        // Text without a newline is one entry, even when empty, and a closing newline adds an
        // empty entry: "a\nb" gives two entries, "a\nb\n" gives three.
        entries.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return entries;
        }
        start = end + 1;
    }
}

// "[########            ]  40%": the bar drawn on one line of 20 cells.
std::string ProgressLine(int value, int minimum, int maximum) {
    // Computed in long long because the difference of two ints, or its product with 100, may
    // overflow an int. For 130 in 50..250, done is 80 of 200, which is 40 percent and 8 of the 20
    // cells. An empty or reversed range shows 0.
    long long span = (long long)maximum - minimum;
    long long done = (long long)value - minimum;
    int percent = span > 0 ? int(std::clamp(done * 100 / span, 0LL, 100LL)) : 0;
    int cells = percent / 5;
    std::string line =
        "[" + std::string(size_t(cells), '#') + std::string(size_t(20 - cells), ' ') + "] ";
    std::string number = std::to_string(percent);
    // Padded to three digits, so the line is 27 characters long at any percentage and a redraw
    // covers the old one completely.
    line += std::string(3 - number.size(), ' ') + number + "%";
    return line;
}

// One open dialog. Setters change its state under m_mutex, possibly while NextEvent waits on
// another thread; those that change what is printed mark it dirty and write to a pipe, which ends
// the wait so that the dialog prints itself again. Locks are taken in the order g_inputMutex,
// m_mutex, g_outputMutex.
class TerminalWindow final : public DialogWindow {
public:
    TerminalWindow(const DialogView& view, DialogEventQueue& queue)
        : m_layout(*view.layout),
          m_caption(view.caption),
          m_texts(view.texts),
          m_values(view.values),
          m_ranges(view.ranges),
          m_enabled(view.enabled),
          m_menu(view.menu),
          m_queue(queue) {
        // Controls for which the view has no flag count as enabled.
        m_enabled.resize(m_layout.controls.size(), 1);
        int fds[2];
        // Both ends are non-blocking: the reader drains the pipe until it is empty, and a writer
        // must not hang on a full one. A byte lost that way does no harm, since a full pipe
        // already ends the wait. Without a pipe, m_wake stays at -1 and ReadToken watches the
        // input alone.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_wake[0] = fds[0];
            m_wake[1] = fds[1];
            int wakeFd = m_wake[1];
            // The descriptor is captured by value, so the notifier does not touch the window.
            // Ended() must remove it before the destructor closes the pipe.
            m_queue.SetNotifier([wakeFd] {
                char one = 1;
                (void)::write(wakeFd, &one, 1);
            });
        }
    }

    ~TerminalWindow() override {
        for (int fd : m_wake) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    DialogEvent NextEvent() override {
        for (;;) {
            DialogEvent event;
            // Queued events come before keys. One that is posted after this check leaves a byte in
            // the pipe, so the wait below ends at once.
            if (m_queue.TryTake(event)) {
                return event;
            }
            // Held for one round of printing, reading and interpreting, and released on return, so
            // that the code handling the event can open a message box or another dialog, which
            // needs the same mutex.
            std::lock_guard<std::mutex> input(g_inputMutex);
            {
                // Released again before the wait; otherwise setters on other threads would hang
                // until a key came.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_dirty || m_printedAs != g_printed.load()) {
                    Print();
                }
            }
            std::string token;
            switch (ReadToken(m_wake[0], token)) {
                case ReadResult::Wake:
                    // Starts over, to take the queued event or to print the change that caused the
                    // wake.
                    continue;
                case ReadResult::Ended:
                    return {DialogEvent::Kind::InputClosed, 0};
                case ReadResult::Token:
                    break;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            // The lock is passed along because AskLine has to release it while the user types.
            if (Interpret(Trimmed(token), event, lock)) {
                return event;
            }
            WriteOut("? " + KeyHelp() + "\n> ");
        }
    }

    // A progress bar redraws its line in place; other values show when the
    // dialog next waits.
    void SetValue(size_t control, int value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The control must be a valid index into the controls of the template.
        m_values[control] = value;
        if (m_layout.controls[control].kind == ControlKind::ProgressBar) {
            DrawProgress(control);
        } else {
            Changed();
        }
    }

    void SetRange(size_t control, int minimum, int maximum) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ranges[control] = {minimum, maximum};
        if (m_layout.controls[control].kind == ControlKind::ProgressBar) {
            DrawProgress(control);
        } else {
            Changed();
        }
    }

    // A disabled control ignores its key.
    void SetEnabled(size_t control, bool enabled) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changed() is not called, because the printed dialog does not show this flag; it is
        // looked up when a key is interpreted.
        m_enabled[control] = enabled ? 1 : 0;
    }

    bool ReadControl(size_t control, std::string* text, int* value) override {
        // Text and value are copied under one lock, so they belong to the same moment. Both
        // pointers must be valid.
        std::lock_guard<std::mutex> lock(m_mutex);
        *text = m_texts[control];
        *value = m_values[control];
        return true;
    }

    // Changes are shown when the dialog next waits for input; a wait in
    // progress is woken to show them.
    void SetCaption(const std::string& caption) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_caption = caption;
        Changed();
    }

    void SetText(size_t control, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts[control] = text;
        Changed();
    }

    void SetIcon(int) override {}

    void SetMenu(const std::vector<SystemMenuItem>& menu) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_menu = menu;
        Changed();
    }

    // The queue ends with the run; the window may be held a little longer.
    void Ended(int) override { m_queue.SetNotifier(nullptr); }

private:
    // Under m_mutex. Only the dialog's last printed line is the bar, so it is
    // redrawn in place while nothing else was printed since.
    void DrawProgress(size_t control) {
        std::string line =
            ProgressLine(m_values[control], m_ranges[control].first, m_ranges[control].second);
        // Saves output for steps too small to see: 401 and 404 in 0..1000 both give the 40% line.
        if (line == m_progressShown) {
            return;
        }
        if (m_dirty || m_printedAs != g_printed.load()) {
            return;  // the next printing shows it
        }
        m_progressShown = line;
        WriteOut("\r" + line);
    }

    void Changed() {
        // The caller holds m_mutex, so the woken wait cannot look at the flag before it is set.
        m_dirty = true;
        if (m_wake[1] >= 0) {
            char one = 1;
            (void)::write(m_wake[1], &one, 1);
        }
    }

    // Buttons that send a command, in template order.
    std::vector<size_t> Buttons() const {
        // Digits count within this list. KeyHelp and Interpret both use it, so the digit printed
        // is the digit accepted.
        std::vector<size_t> buttons;
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            const ControlTemplate& c = m_layout.controls[i];
            if (c.kind == ControlKind::Button && c.id != kNoControlId) {
                buttons.push_back(i);
            }
        }
        return buttons;
    }

    int DefaultCommand() const {
        // If several buttons are marked as default, the first in the template counts.
        for (const ControlTemplate& c : m_layout.controls) {
            if (c.kind == ControlKind::Button && (c.style & kControlDefault) != 0 &&
                c.id != kNoControlId) {
                return c.id;
            }
        }
        return kIdOk;
    }

    std::string KeyHelp() const {
        std::string line;
        std::vector<size_t> buttons = Buttons();
        for (size_t place = 0; place < buttons.size(); ++place) {
            const ControlTemplate& c = m_layout.controls[buttons[place]];
            // The first nine buttons get digits. A default button in second place shows as
            // Enter/2, and one past the ninth as Enter alone; other buttons past the ninth have no
            // key and are not listed.
            std::string key = place < 9 ? std::to_string(place + 1) : std::string();
            if (c.id == DefaultCommand() && (c.style & kControlDefault) != 0) {
                key = key.empty() ? "Enter" : "Enter/" + key;
            }
            if (key.empty()) {
                continue;
            }
            line += "[" + key + "] " + ShownText(m_texts[buttons[place]], false, 0) + "  ";
        }
        line += "[Esc/q] close";
        for (const auto& [index, key] : ValueControls()) {
            line += std::string("  [") + key + "] " + ControlLine(index);
        }
        size_t letter = 0;
        for (const SystemMenuItem& item : m_menu) {
            // Items with command 0 take no letter. Interpret skips them in the same way, and the
            // two loops must stay in step, or a letter would start a different item than the one
            // printed.
            if (item.command == 0) {
                continue;
            }
            char key = MenuKey(letter++);
            if (key == 0) {
                break;
            }
            // letter has already moved on, so 1 means the first item, which begins a new line.
            line += letter == 1 ? "\n" : "  ";
            line += std::string("[") + key + "] " + item.text;
        }
        return line;
    }

    // Value controls with their keys, in template order.
    std::vector<std::pair<size_t, char>> ValueControls() const {
        std::vector<std::pair<size_t, char>> list;
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            if (IsValueControl(m_layout.controls[i].kind) &&
                m_layout.controls[i].id != kNoControlId) {
                // The size of the list is the number of keys given so far. Disabled controls are
                // counted too, so the keys do not shift when a control is disabled.
                char key = ControlKey(list.size());
                if (key == 0) {
                    break;
                }
                list.emplace_back(i, key);
            }
        }
        return list;
    }

    std::string ControlLine(size_t index) const {
        const ControlTemplate& c = m_layout.controls[index];
        std::string text = ShownText(m_texts[index], (c.style & kControlNoPrefix) != 0, 0);
        switch (c.kind) {
            case ControlKind::Edit:
                if ((c.style & kControlPassword) != 0) {
                    // Four stars for any length, so the output does not tell how long the password
                    // is.
                    text = std::string(m_texts[index].empty() ? 0 : 4, '*');
                }
                return "\"" + text + "\"";
            case ControlKind::CheckBox:
                return std::string(m_values[index] != 0 ? "[x] " : "[ ] ") + text;
            case ControlKind::RadioButton:
                return std::string(m_values[index] != 0 ? "(o) " : "( ) ") + text;
            case ControlKind::ScrollBar:
                return std::to_string(m_values[index]) + " (" +
                       std::to_string(m_ranges[index].first) + ".." +
                       std::to_string(m_ranges[index].second) + ")";
            case ControlKind::DropDownList: {
                std::vector<std::string> entries = ListEntries(m_texts[index]);
                int chosen = m_values[index];
                // The stored choice counts from 0 and the shown one from 1: value 1 with entries
                // a, b and c prints "b (2/3)". A value outside the list, such as -1, prints "-
                // (0/3)".
                return chosen >= 0 && size_t(chosen) < entries.size()
                           ? entries[size_t(chosen)] + " (" + std::to_string(chosen + 1) + "/" +
                                 std::to_string(entries.size()) + ")"
                           : "- (0/" + std::to_string(entries.size()) + ")";
            }
            default:
                return text;
        }
    }

    // Reads a line for a value control (the dialog's input lock is held).
    bool AskLine(const std::string& prompt, std::string* line, std::unique_lock<std::mutex>& lock) {
        // m_mutex is given up while the user types, so setters on other threads can go on; the
        // caller must therefore look at changeable state after this call, not before. g_inputMutex
        // stays held. With a wakeFd of -1, queued events wait until the line is finished.
        lock.unlock();
        WriteOut(prompt);
        std::string token;
        ReadResult result = ReadToken(-1, token, true);
        lock.lock();
        if (result != ReadResult::Token) {
            return false;
        }
        *line = token;
        return true;
    }

    // Needs m_mutex, since it reads the texts and values and updates the printing state.
    void Print() {
        std::string out = "\n=== " + m_caption + " ===\n";
        // Top to bottom, left to right, so a group box comes before what it
        // holds whatever the order of the template.
        std::vector<size_t> order(m_layout.controls.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        // The sort is stable, so controls at the same position keep the order of the template.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const DialogRect& ra = m_layout.controls[a].rect;
            const DialogRect& rb = m_layout.controls[b].rect;
            return ra.y != rb.y ? ra.y < rb.y : ra.x < rb.x;
        });
        for (size_t i : order) {
            const ControlTemplate& c = m_layout.controls[i];
            std::string text = ShownText(m_texts[i], (c.style & kControlNoPrefix) != 0, 0);
            switch (c.kind) {
                case ControlKind::GroupBox:
                    out += "--- " + text + " ---\n";
                    break;
                case ControlKind::Text:
                    if (!text.empty()) {
                        out += text + "\n";
                    }
                    break;
                default:
                    break;
            }
        }
        out += KeyHelp() + "\n> ";
        m_progressShown.clear();
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            if (m_layout.controls[i].kind == ControlKind::ProgressBar) {
                m_progressShown = ProgressLine(m_values[i], m_ranges[i].first, m_ranges[i].second);
                out += "\n" + m_progressShown;  // last, so it can be redrawn in place
                break;
            }
        }
        WriteOut(out);
        // From here the dialog counts as up to date, until a change marks it again or other output
        // raises g_printed.
        m_dirty = false;
        m_printedAs = ++g_printed;
    }

    // Turns a trimmed token into an event. A false result makes NextEvent print the key help and
    // wait again.
    bool Interpret(const std::string& token, DialogEvent& event,
                   std::unique_lock<std::mutex>& lock) {
        if (token.empty()) {
            const int id = DefaultCommand();
            // Enter is refused while the control with the default id is disabled. If no control
            // has that id, the command is still sent.
            for (size_t i = 0; i < m_layout.controls.size(); ++i) {
                if (m_layout.controls[i].id == id && m_enabled[i] == 0) {
                    return false;
                }
            }
            event = {DialogEvent::Kind::Command, id};
            return true;
        }
        // Sent without a look at the enabled flags, so a disabled cancel button does not block
        // these keys.
        if (token == "\x1b" || token == "q" || token == "Q") {
            event = {DialogEvent::Kind::Command, kIdCancel};
            return true;
        }
        if (token.size() != 1) {
            return false;
        }
        char c = token[0];
        if (c >= '1' && c <= '9') {
            std::vector<size_t> buttons = Buttons();
            // '1' stands for place 0, so '3' asks for the third button.
            size_t place = size_t(c - '1');
            if (place < buttons.size() && m_enabled[buttons[place]] != 0) {
                event = {DialogEvent::Kind::Command, m_layout.controls[buttons[place]].id};
                return true;
            }
            return false;
        }
        for (const auto& [index, key] : ValueControls()) {
            if (key == c) {
                return ChangeControl(index, event, lock);
            }
        }
        size_t letter = 0;
        for (const SystemMenuItem& item : m_menu) {
            if (item.command == 0) {
                continue;
            }
            if (MenuKey(letter++) == c) {
                event = {DialogEvent::Kind::SystemCommand, item.command};
                return true;
            }
        }
        return false;
    }

    // Applies a key to a value control: boxes and radio buttons change at once, the others first
    // ask for a line. False means that the control is disabled or the answer was refused, and then
    // its stored value is unchanged.
    bool ChangeControl(size_t index, DialogEvent& event, std::unique_lock<std::mutex>& lock) {
        const ControlTemplate& c = m_layout.controls[index];
        if (m_enabled[index] == 0) {
            return false;
        }
        std::string line;
        // Set before a question is asked, so the dialog is printed again even when the answer is
        // refused.
        m_dirty = true;
        switch (c.kind) {
            case ControlKind::Edit:
                if (!AskLine("text> ", &line, lock)) {
                    return false;
                }
                m_texts[index] = line;
                break;
            case ControlKind::CheckBox:
                m_values[index] = m_values[index] != 0 ? 0 : 1;
                break;
            case ControlKind::RadioButton: {
                // Clearing the whole group first leaves just the chosen button set.
                for (size_t i : RadioGroupOf(m_layout, index)) {
                    m_values[i] = 0;
                }
                m_values[index] = 1;
                break;
            }
            case ControlKind::DropDownList: {
                if (!AskLine("entry number> ", &line, lock)) {
                    return false;
                }
                // Counted after the line was read, because the text may have been replaced while
                // m_mutex was free.
                size_t count = ListEntries(m_texts[index]).size();
                char* end = nullptr;
                long n = std::strtol(line.c_str(), &end, 10);
                // Refuses a line without digits, one with something after the number, and a place
                // outside the list. With three entries, 3 is stored as 2, while 0, 4 and 2x are
                // refused. The test for n < 1 comes before the cast, which would turn a negative
                // number into a huge one.
                if (end == line.c_str() || *end != '\0' || n < 1 || size_t(n) > count) {
                    return false;
                }
                m_values[index] = int(n - 1);
                break;
            }
            case ControlKind::ScrollBar: {
                if (!AskLine("value> ", &line, lock)) {
                    return false;
                }
                char* end = nullptr;
                long n = std::strtol(line.c_str(), &end, 10);
                if (end == line.c_str() || *end != '\0' || n < -32768 || n > 32767) {
                    return false;
                }
                // The position is only reported here; m_values keeps the old one until SetValue is
                // called. The limits above are those of a signed 16-bit number, not the range of
                // the control.
                event = {DialogEvent::Kind::Scroll, c.id, kScrollThumbPosition, int(n)};
                return true;
            }
            default:
                return false;
        }
        // The new state is stored before the event is returned, so ReadControl already gives it
        // when the event is handled.
        event = {DialogEvent::Kind::Changed, c.id};
        return true;
    }

    // A reference, so the template must outlive the window; the texts, values and ranges below are
    // copies that the window may change.
    const DialogTemplate& m_layout;
    std::mutex m_mutex;  // guards the texts, the menu and m_dirty
    std::string m_caption;
    std::vector<std::string> m_texts;
    // One per control: zero or not for check boxes and radio buttons, the entry counted from 0 for
    // lists, the position for bars.
    std::vector<int> m_values;
    std::vector<std::pair<int, int>> m_ranges;
    std::vector<uint8_t> m_enabled;  // 0: the control ignores its key
    std::vector<SystemMenuItem> m_menu;
    DialogEventQueue& m_queue;
    // The read end, then the write end; -1 when there is no pipe.
    int m_wake[2] = {-1, -1};
    bool m_dirty = true;
    // The count in g_printed after this dialog's last printing; a different count now means that
    // something else was printed since.
    unsigned m_printedAs = 0;
    std::string m_progressShown;
};

char AnswerKey(int answer) {
    // The letters are lower case and differ for each answer, because MessageBox folds the typed
    // letter to lower case and takes the first match.
    switch (answer) {
        case kIdOk:
            return 'o';
        case kIdCancel:
            return 'c';
        case kIdAbort:
            return 'a';
        case kIdRetry:
            return 'r';
        case kIdIgnore:
            return 'i';
        case kIdYes:
            return 'y';
        case kIdNo:
            return 'n';
        default:
            return 0;
    }
}

// Has no state of its own; its windows, message boxes and file questions share the input and
// output globals above.
class TerminalBackend final : public DialogBackend {
public:
    DialogBackendKind Kind() const override { return DialogBackendKind::Terminal; }

    std::unique_ptr<DialogWindow> Open(const DialogView& view, DialogWindow*,
                                       DialogEventQueue& queue) override {
        return std::make_unique<TerminalWindow>(view, queue);
    }

    int MessageBox(const char* text, const char* caption, uint32_t type, DialogWindow*,
                   int) override {
        // Held until the answer is given, so no dialog reads the keys meant for this box. Text and
        // caption must not be null; ServiceMessageBox replaces null before it calls.
        std::lock_guard<std::mutex> input(g_inputMutex);
        std::vector<int> buttons = MessageBoxButtons(type);
        // The answer for Escape, q and end of input; the prompt shows its name beside those keys.
        const int cautious = HeadlessMessageBoxAnswer(type);
        std::string out = "\n*** " + std::string(caption) + " ***\n";
        switch (type & kMbIconMask) {
            case kMbIconError:
                out += "(error) ";
                break;
            case kMbIconQuestion:
                out += "(question) ";
                break;
            case kMbIconWarning:
                out += "(warning) ";
                break;
            case kMbIconInformation:
                out += "(information) ";
                break;
            default:
                break;
        }
        out += std::string(text) + "\n";
        for (size_t i = 0; i < buttons.size(); ++i) {
            out += "[";
            if (i == 0) {
                out += "Enter/";
            }
            out += AnswerKey(buttons[i]);
            out += std::string("] ") + MessageBoxButtonName(buttons[i]) + "  ";
        }
        out += "[Esc/q] " + std::string(MessageBoxButtonName(cautious)) + "\n> ";
        WriteOut(out);
        // Tells open dialogs that their printing is no longer the latest, so they print themselves
        // again before they wait.
        ++g_printed;
        for (;;) {
            std::string token;
            if (ReadToken(-1, token) != ReadResult::Token) {
                return cautious;
            }
            token = Trimmed(token);
            if (token.empty()) {
                // MessageBoxButtons gives at least one button, so the first one exists; the prompt
                // marks it with Enter.
                return buttons[0];
            }
            if (token == "\x1b" || token == "q" || token == "Q") {
                return cautious;
            }
            if (token.size() == 1) {
                // Setting bit 0x20 turns a capital into its small letter: Y (0x59) becomes y
                // (0x79).
                char c = char(token[0] | 0x20);
                for (int answer : buttons) {
                    if (AnswerKey(answer) == c) {
                        return answer;
                    }
                }
            }
            WriteOut("?\n> ");
        }
    }

    // The path is typed on a line; an empty line cancels.
    bool ChooseFile(const FileChooserRequest& request, DialogWindow*, std::string* path) override {
        std::lock_guard<std::mutex> input(g_inputMutex);
        std::string out = "\n*** " + request.title + " ***\n";
        switch (request.mode) {
            case FileChooserMode::OpenFile:
                out += "file to open";
                break;
            case FileChooserMode::SaveFile:
                out += "file to save";
                break;
            case FileChooserMode::SelectFolder:
                out += "folder";
                break;
        }
        if (!request.initialFolder.empty()) {
            out += " (in " + request.initialFolder + ")";
        }
        for (const FileChooserFilter& filter : request.filters) {
            out += "\n  " + filter.name + ":";
            for (const std::string& pattern : filter.patterns) {
                out += " " + pattern;
            }
        }
        out += "\nEmpty line: cancel\npath> ";
        WriteOut(out);
        ++g_printed;
        std::string line;
        // The path is left untouched on each way out that returns false.
        if (ReadToken(-1, line, true) != ReadResult::Token) {
            return false;
        }
        line = Trimmed(line);
        if (line.empty()) {
            return false;
        }
        // A relative name is taken to lie in the initial folder: b.txt with /data or with /data/
        // gives /data/b.txt. Without an initial folder it is returned as typed.
        if (line[0] != '/' && !request.initialFolder.empty()) {
            line = request.initialFolder + (request.initialFolder.back() == '/' ? "" : "/") + line;
        }
        *path = line;
        return true;
    }
};

}  // namespace

std::unique_ptr<DialogBackend> MakeTerminalDialogBackend() {
    // The result is not null, which StartDialogService relies on when it falls back to the
    // terminal and asks the backend for its kind.
    return std::make_unique<TerminalBackend>();
}

}  // namespace Platform
