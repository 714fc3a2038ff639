// The application object and the choice of the dialog backend.
#include "platform/ui/application.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/io/child_process.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/dialog_test_support.h"

namespace {

using namespace DialogTestSupport;

// Runs its own dialog inside Initialize and keeps what it saw in public fields for the test to
// read after Execute. With runPhase false, Initialize returns false, so everything shown happens
// before any run phase.
class SampleApplication : public Platform::Application {
public:
    using Application::Application;
    bool runPhase = false;
    int exitCode = 0;
    int dialogResult = 0;
    bool sawCurrent = false;

protected:
    bool Initialize() override {
        // Current must already point to this object while Initialize runs.
        sawCurrent = Current() == this;
        Platform::Dialog dialog(StartTemplate());
        // Command 1 shows a message first and then ends the dialog, so RunModal returns kIdOk only
        // after the message has been answered.
        dialog.MapCommand(1, [&] {
            ShowMessage("終わりました。", Platform::kMbIconInformation);
            dialog.End(Platform::kIdOk);
        });
        SetMainDialog(&dialog);
        dialogResult = dialog.RunModal();
        // The dialog is a local, so the pointer is cleared before it goes out of scope.
        SetMainDialog(nullptr);
        return runPhase;
    }
    // Adding to the code passed in shows that Execute returns what Exit gives: 0 + 3 = 3 in the
    // test below.
    int Exit(int code) override { return code + exitCode; }
};

TEST(Application, RunsItsDialogWithTheServiceAndGivesTheExitCode) {
    auto& script = Platform::DialogScript::Get();
    // The script is one shared object, so it is cleared before use and again at the end, to keep
    // presses and transcript out of other cases.
    script.Reset();
    // The press is queued in advance, because Execute does not return until the dialog has ended.
    script.Press(1);
    SampleApplication app("見本");
    app.exitCode = 3;
    // Writable arrays and a closing null, in the form main receives its arguments.
    char arg0[] = "/opt/sample/sample", arg1[] = "--x";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(app.Execute(2, argv, Platform::DialogBackendKind::Scripted), 3);
    EXPECT_TRUE(app.sawCurrent);
    EXPECT_EQ(app.dialogResult, Platform::kIdOk);
    EXPECT_EQ(app.Arguments(), (std::vector<std::string>{"/opt/sample/sample", "--x"}));
    // ShowMessage was given no title, so the title in the transcript is the application's name.
    EXPECT_NE(script.Transcript().find("message \"終わりました。\" \"見本\" 0x40 -> 1\n"),
              std::string::npos)
        << script.Transcript();
    // Afterwards the service is stopped and nothing is current.
    EXPECT_EQ(Platform::CurrentDialogBackend(), Platform::DialogBackendKind::None);
    EXPECT_EQ(Platform::Application::Current(), nullptr);
    script.Reset();
}

class MainDialogApplication : public Platform::Application {
public:
    // Keeps only a reference, so the dialog must outlive the application.
    explicit MainDialogApplication(Platform::Dialog& dialog) : m_dialog(dialog) {}

protected:
    bool Initialize() override {
        SetMainDialog(&m_dialog);
        return true;  // the default Run shows it
    }

private:
    Platform::Dialog& m_dialog;
};

TEST(Application, DefaultRunShowsTheMainDialog) {
    auto& script = Platform::DialogScript::Get();
    script.Reset();
    script.Press(2);
    Platform::Dialog dialog(StartTemplate());
    MainDialogApplication app(dialog);
    // The dialog ends with 2, as the transcript shows, yet Execute returns 0: the dialog's result
    // does not become the exit code. No arguments and a null argv are accepted.
    EXPECT_EQ(app.Execute(0, nullptr, Platform::DialogBackendKind::Scripted), 0);
    EXPECT_NE(script.Transcript().find("end 102 -> 2"), std::string::npos);
    script.Reset();
}

// Fails in Initialize, after Execute has been asked to use the scripted backend.
class ThrowingApplication : public Platform::Application {
protected:
    bool Initialize() override { throw std::runtime_error("no"); }
};

TEST(Application, AnExceptionStillStopsTheService) {
    ThrowingApplication app;
    // The exception reaches the caller of Execute unchanged in type, and the service and the
    // current application are already cleared by then.
    EXPECT_THROW(app.Execute(0, nullptr, Platform::DialogBackendKind::Scripted),
                 std::runtime_error);
    EXPECT_EQ(Platform::CurrentDialogBackend(), Platform::DialogBackendKind::None);
    EXPECT_EQ(Platform::Application::Current(), nullptr);
}

TEST(Application, NameDefaultsToTheProgramFile) {
    EXPECT_EQ(Platform::ProgramBaseName(), "qgx_platform_tests");
    // Built without a name, so Name falls back to the program's base name.
    SampleApplication app;
    EXPECT_EQ(app.Name(), "qgx_platform_tests");
}

// The backend chosen for an environment, found in a child process so the
// environment of the tests stays untouched.
int ChosenBackend(std::vector<std::string> environment, Platform::DialogBackendKind wanted) {
    // The child starts the service, stops it and returns the chosen kind as its exit code, which
    // Wait hands back. A child that cannot be started gives -1.
    Platform::ChildProcess child;
    if (!child.StartFunction(
            [wanted] {
                int kind = int(Platform::StartDialogService(wanted));
                Platform::StopDialogService();
                return kind;
            },
            environment)) {
        return -1;
    }
    return child.Wait(20000);
}

TEST(DialogService, ChoosesTheBackendFromTheEnvironment) {
    using K = Platform::DialogBackendKind;
    // An environment entry with an equals sign sets a variable, while a bare name takes it out, so
    // the result does not depend on the desktop the tests run on.
    struct Case {
        std::vector<std::string> environment;
        K wanted;
        K chosen;
    } cases[] = {
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND"}, K::Automatic, K::Terminal},
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=scripted"}, K::Automatic, K::Scripted},
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=terminal"}, K::Automatic, K::Terminal},
        // GTK wanted without a display falls back to the terminal.
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=gtk"}, K::Automatic, K::Terminal},
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND"}, K::Gtk, K::Terminal},
        // A display that cannot be opened.
        {{"DISPLAY=:9999", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND"}, K::Automatic, K::Terminal},
        {{"DISPLAY", "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=nonsense"}, K::Automatic, K::Terminal},
        // A forced kind wins over the environment.
        {{"QGX_DIALOG_BACKEND=terminal"}, K::Scripted, K::Scripted},
    };
    for (const Case& c : cases) {
        // The last entry of each case is the one about QGX_DIALOG_BACKEND, so printing it with the
        // wanted kind identifies a failing case.
        EXPECT_EQ(ChosenBackend(c.environment, c.wanted), int(c.chosen))
            << c.environment.back() << " wanted " << Platform::DialogBackendName(c.wanted);
    }
}

TEST(DialogService, RestartingWithAnotherKindReplacesTheBackend) {
    EXPECT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
              Platform::DialogBackendKind::Scripted);
    // Automatic keeps what runs; a different forced kind replaces it.
    EXPECT_EQ(Platform::StartDialogService(), Platform::DialogBackendKind::Scripted);
    // Replaces the running backend without a StopDialogService in between.
    EXPECT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Terminal),
              Platform::DialogBackendKind::Terminal);
    EXPECT_EQ(Platform::CurrentDialogBackend(), Platform::DialogBackendKind::Terminal);
    Platform::StopDialogService();
    // A second stop with nothing running is allowed and changes nothing.
    Platform::StopDialogService();
    EXPECT_EQ(Platform::CurrentDialogBackend(), Platform::DialogBackendKind::None);
    EXPECT_STREQ(Platform::DialogBackendName(Platform::DialogBackendKind::Gtk), "gtk");
}

}  // namespace
