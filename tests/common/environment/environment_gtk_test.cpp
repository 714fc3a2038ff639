// The environment's dialogs on GTK, on a virtual X server of the test's own:
// a child process shows them, xdotool types into them, and the child saves
// screenshots (kept under the test binary folder, "screenshots/") when the
// test asks through its standard input. Skipped when this build has no GTK
// backend or Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment/s_custom_dialog.h"
#include "common/environment/s_environment_text.h"
#include "common/environment/s_progressive_dialog.h"
#include "common/environment/s_shell_dialogs.h"
#include "platform/io/child_process.h"
#include "platform/ui/desktop.h"
#include "platform/ui/dialog_service.h"
#include "support/temp_directory.h"
#include "support/virtual_display.h"

namespace {

// Shows the dialogs in one process and operates them from another. The test process starts a child
// on the virtual display; the child calls a blocking dialog function and prints its result, while
// the parent focuses the window by its caption, types keys and waits for the printed line.
// Commands enter through the child's standard input and answers leave through its standard output.
// A test therefore starts the child, waits for a window or a line, types, expects the result and
// ends with Finish, which demands exit code 0.
constexpr int kTimeoutMs = 20000;
// Exit code of a child whose dialog service did not start with GTK. It differs from the 0 that
// Finish accepts and from the 2 and 3 that the progress test returns for its own failures.
constexpr int kNoGtk = 99;

std::string ScreenshotFolder() {
    std::string folder = std::string(QGX_TEST_BINARY_DIR) + "/screenshots";
    // Does nothing when the folder is already there, so it can run again for each picture.
    std::filesystem::create_directories(folder);
    return folder;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is a pipe here and so fully buffered; without the flush the line would stay
    // in the child while the parent waits for it.
    std::fflush(stdout);
}

// The child's command reader: "shot NAME" saves the screen, "activate"
// raises the custom dialog by class, "go" releases the main thread.
class Commands {
public:
    Commands() {
        // The main thread is blocked inside a modal dialog for most of the child's life, so
        // commands have to be served by a thread of their own while the dialog is on screen.
        m_thread = std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                // rfind with position 0 can match only at the start of the line. The prefix has
                // five characters, so "shot progress-35" leaves "progress-35" as the name.
                if (line.rfind("shot ", 0) == 0) {
                    std::string name = line.substr(5);
                    // Let the windows take in the last keys and redraw.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    bool saved =
                        Platform::SaveScreenPicture(ScreenshotFolder() + "/" + name + ".png");
                    // A failed picture is reported as well: the parent's wait for "saved" then
                    // runs out, and its message shows this line among the child's output.
                    Say("shot " + name + (saved ? " saved" : " failed"));
                } else if (line == "activate") {
                    // The lookups go by class and title, by title alone, and by class with an
                    // empty title. Their results share one line, which the custom dialog test
                    // expects to read "activate 0 0 1".
                    int byClass = SSystem::ActivateWindow(u"qgx-custom", u"qgx_environment_tests");
                    int byTitleOnly = SSystem::ActivateWindow(nullptr, u"qgx_environment_tests");
                    int gameWindow = SSystem::ActivateWindow(u"qgx-custom", u"");
                    Say("activate " + std::to_string(byClass) + " " + std::to_string(byTitleOnly) +
                        " " + std::to_string(gameWindow));
                } else if (line == "go") {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // A counter instead of a flag: a "go" that arrives before the main thread
                    // waits is kept, and two of them release two waits.
                    ++m_go;
                    m_ready.notify_all();
                }
            }
        });
        m_thread.detach();  // the child ends with _exit
    }
    void WaitForGo() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers both a "go" that came earlier, when the notification found nobody
        // waiting, and a wake-up without cause. The decrement then uses up exactly one "go".
        m_ready.wait(lock, [this] { return m_go > 0; });
        --m_go;
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    int m_go = 0;
};

class EnvironmentGtk : public qgx_test::VirtualDisplayTest {
protected:
    void TearDown() override {
        // A test that stopped at a failed assertion can leave its child waiting in a dialog. It is
        // ended before the base class takes down its own part.
        if (m_child.Running()) {
            m_child.Kill();
        }
        VirtualDisplayTest::TearDown();
    }

    // Runs body in a child on the display; its settings and recent files
    // stay in the test's folder.
    void StartChild(std::function<int()> body) {
        // The body is copied into the child's function. The memory settings backend and the fixed
        // theme keep the desktop's own configuration out of the dialogs, and the two XDG folders
        // lie inside m_home.
        ASSERT_TRUE(m_child.StartFunction(
            [body] {
                if (Platform::StartDialogService() != Platform::DialogBackendKind::Gtk) {
                    return kNoGtk;
                }
                return body();
            },
            {m_display.Variable(), "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=gtk", "NO_AT_BRIDGE=1",
             "GSETTINGS_BACKEND=memory", "GTK_THEME=Adwaita", "XDG_DATA_HOME=" + (m_home / "data"),
             "XDG_CONFIG_HOME=" + (m_home / "config")}));
    }

    void Expect(const std::string& line) {
        // A fatal assertion in a helper returns from the helper only; the calling test goes on
        // with its next step. The child's output and errors are printed because the parent has no
        // other view of what went wrong there.
        ASSERT_TRUE(m_child.WaitForOutput(line, kTimeoutMs))
            << "waiting for: " << line << "\n"
            << m_child.Output() << m_child.Errors();
    }

    void Shot(const std::string& name) {
        m_child.WriteInput("shot " + name + "\n");
        // Waiting for the answer keeps the keys that follow from changing the window before its
        // picture is taken.
        Expect("shot " + name + " saved");
    }

    void Finish() {
        int code = m_child.Wait(kTimeoutMs);
        // A negative result counts as a child that did not end in time. It is killed, and the
        // comparison with 0 below still fails the test.
        if (code < 0) {
            m_child.Kill();
        }
        EXPECT_EQ(code, 0) << m_child.Output() << m_child.Errors();
    }

    // Declared before m_child and so destroyed after it: the folder outlives the object that runs
    // the child using it.
    qgx_test::TempDirectory m_home;
    Platform::ChildProcess m_child;
};

TEST_F(EnvironmentGtk, AFileIsChosenInTheGtkFileChooser) {
    std::filesystem::path pictures = m_home.Path() / "写真";
    std::filesystem::create_directories(pictures);
    std::ofstream(pictures / "photo.png") << "png";
    std::ofstream(pictures / "notes.txt") << "text";  // hidden by the filter
    std::string folder = pictures.string();
    StartChild([folder] {
        Commands commands;
        // Pairs of a label and its extensions, separated by semicolons; the null pointer ends the
        // list.
        static const char16_t* const kFilters[] = {u"画像ファイル", u"png;jpg", nullptr};
        SSystem::SString path;
        SSystem::SString initial = SSystem::EnvironmentWide(folder);
        int result = SSystem::BrowseOpenFileDialog(path, u"qgx-chooser", initial.GetText(),
                                                   kFilters, nullptr);
        Say("chooser -> " + std::to_string(result) + " " +
            SSystem::EnvironmentNarrow(path.GetText()));
        return 0;
    });
    ASSERT_TRUE(m_display.Focus("qgx-chooser"));
    Shot("file-chooser");
    // Ctrl+L opens the location field of the GTK file chooser, so the name can be typed without
    // picking a row in the list.
    m_display.Type("qgx-chooser", "ctrl+l");
    m_display.TypeText("qgx-chooser", "photo.png");
    m_display.Type("qgx-chooser", "Return");
    // The closing newline makes the match cover the whole line, so a longer path with the same
    // beginning would not pass.
    Expect("chooser -> 0 " + (pictures / "photo.png").string() + "\n");
    Finish();
}

TEST_F(EnvironmentGtk, ACustomDialogIsFilledInAndConfirmed) {
    StartChild([] {
        Commands commands;
        using SSystem::SCustomDialog;
        // The zero initialisation matters: the helper below writes five fields only, and minWidth
        // and value are filled in just for the items that need them.
        SCustomDialog::ELEMENT_INFO items[7] = {};
        auto set = [&](int i, const char16_t* id, uint32_t type, uint32_t flags,
                       const char16_t* text) {
            items[i].id = id;
            items[i].type = type;
            items[i].flags = flags;
            items[i].text = text;
            items[i].maximum = 100;
        };
        set(0, u"label", SCustomDialog::itemText, 0, u"名前:");
        set(1, u"name", SCustomDialog::itemEdit,
            SCustomDialog::flagEndOfLine | SCustomDialog::flagMinWidth, u"");
        items[1].minWidth = 180;
        set(2, u"check", SCustomDialog::itemCheck, SCustomDialog::flagEndOfLine, u"更新を確認する");
        set(3, u"volume", SCustomDialog::itemScroll,
            SCustomDialog::flagEndOfLine | SCustomDialog::flagFullWidth, u"");
        // The parent presses Right once on the scroll bar, which moves it from 50 to the 51
        // expected in the result line.
        items[3].value = 50;
        set(4, u"ok", SCustomDialog::itemButton, SCustomDialog::flagPositiveButton, u"OK");
        set(5, u"cancel", SCustomDialog::itemButton,
            SCustomDialog::flagNegativeButton | SCustomDialog::flagEndOfLine |
                SCustomDialog::flagLineRight,
            u"キャンセル");
        SCustomDialog dialog;
        dialog.SetCustomItems(items, 6);
        dialog.m_strCaption = SSystem::SString(u"qgx-custom");
        int result = dialog.DoModal(0, 0, nullptr);
        Say("custom -> " + std::to_string(result) +
            " name=" + SSystem::EnvironmentNarrow(dialog.GetInputStringAs(u"name")) +
            " check=" + std::to_string(dialog.GetInputIntegerAs(u"check")) +
            " volume=" + std::to_string(dialog.GetInputIntegerAs(u"volume")));
        // Again: Escape cancels.
        result = dialog.DoModal(0, 0, nullptr);
        Say("custom again -> " + std::to_string(result));
        return 0;
    });
    ASSERT_TRUE(m_display.Focus("qgx-custom"));
    // Sent while the child's main thread is inside DoModal; the reader thread answers it.
    m_child.WriteInput("activate\n");
    Expect("activate 0 0 1\n");
    Shot("custom-dialog");
    // Focus order: the name, the check box, the scroll bar, OK, cancel.
    m_display.TypeText("qgx-custom", "Quillmere");
    // Tab leaves the name for the check box, space ticks it, the next Tab reaches the scroll bar,
    // and one more brings the focus to OK for Return.
    m_display.Type("qgx-custom", "Tab");
    m_display.Type("qgx-custom", "space");
    m_display.Type("qgx-custom", "Tab");
    m_display.Type("qgx-custom", "Right");
    Shot("custom-dialog-filled");
    m_display.Type("qgx-custom", "Tab");
    m_display.Type("qgx-custom", "Return");
    Expect("custom -> 0 name=Quillmere check=1 volume=51\n");
    m_display.Type("qgx-custom", "Escape");
    Expect("custom again -> 1\n");
    Finish();
}

TEST_F(EnvironmentGtk, TheProgressDialogAdvancesAndIsCancelled) {
    StartChild([] {
        Commands commands;
        SSystem::SProgressiveDialog dialog;
        dialog.SetCaption(u"qgx-progress");
        dialog.SetMessage(u"ファイルをコピーしています…");
        if (dialog.Create() != 0) {
            return 2;
        }
        // Eight calls, from 0 to 35000 in steps of 5000; the last one leaves the bar at 35000 of
        // 100000, or 35 percent.
        for (uint32_t done = 0; done <= 35000; done += 5000) {
            dialog.SetStatus(done, 100000);
        }
        Say("at 35");
        // Holds the dialog at 35 percent until the parent has its picture.
        commands.WaitForGo();
        // At most 2000 waits of 10 ms, about 20 seconds, so a cancel that does not arrive ends the
        // child with code 3 instead of hanging it.
        for (int i = 0; i < 2000 && !dialog.IsCanceled(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!dialog.IsCanceled()) {
            return 3;
        }
        // Cancel is a request: the dialog stays until the work stops.
        int status = dialog.SetStatus(70000, 100000);
        dialog.SetMessage(u"中止しています");
        Say("cancelled, status " + std::to_string(status));
        // The second "go" keeps the window open after the cancel, so that the parent can focus it
        // again and save the second picture.
        commands.WaitForGo();
        dialog.Close();
        Say("closed");
        return 0;
    });
    Expect("at 35\n");
    ASSERT_TRUE(m_display.Focus("qgx-progress"));
    Shot("progress-35");
    m_child.WriteInput("go\n");
    m_display.Type("qgx-progress", "Escape");
    Expect("cancelled, status 0\n");
    ASSERT_TRUE(m_display.Focus("qgx-progress"));  // still shown
    Shot("progress-cancelled");
    m_child.WriteInput("go\n");
    Expect("closed\n");
    Finish();
}

TEST_F(EnvironmentGtk, TheTextInputReturnsWhatWasTyped) {
    StartChild([] {
        Commands commands;
        SSystem::SString text(u"初期値");
        int result = SSystem::MessageEditBox(text, u"新しい名前を入力してください", u"qgx-input", 0,
                                             nullptr);
        Say("input -> " + std::to_string(result) + " " +
            SSystem::EnvironmentNarrow(text.GetText()));
        // The text still holds the first answer, and the message is null this time. Escape makes
        // the call return 1, where OK returned 0.
        result = SSystem::MessageEditBox(text, nullptr, u"qgx-input-2", 0, nullptr);
        Say("input again -> " + std::to_string(result));
        return 0;
    });
    ASSERT_TRUE(m_display.Focus("qgx-input"));
    Shot("text-input");
    // The field has the focus, its text selected: typing replaces it.
    m_display.TypeText("qgx-input", "Zavra");
    m_display.Type("qgx-input", "Return");  // Enter presses OK
    Expect("input -> 0 Zavra\n");
    ASSERT_TRUE(m_display.Focus("qgx-input-2"));
    m_display.Type("qgx-input-2", "Escape");
    Expect("input again -> 1\n");
    Finish();
}

}  // namespace
