// The GTK backend is a module loaded when the dialog service first wants it;
// without its module the service uses the terminal and says why.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/backend_module.h"
#include "platform/ui/dialog_service.h"
#include "support/captured_debug_output.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using Platform::DialogBackendKind;

// Each row starts the service afresh against an empty module folder, and must end at the terminal
// with the reason printed, whether GTK was asked for by argument, by environment or by the
// automatic choice.
TEST(GtkDialogModule, WithoutItsModuleTheServiceUsesTheTerminalAndSaysWhy) {
    if (!Platform::DialogServiceHasGtk()) {
        GTEST_SKIP() << "this build has no GTK backend";
    }
    struct Case {
        DialogBackendKind wanted;
        const char* environment;  // QGX_DIALOG_BACKEND
    };
    static const Case cases[] = {
        {DialogBackendKind::Gtk, nullptr},
        {DialogBackendKind::Automatic, "gtk"},
        {DialogBackendKind::Automatic, nullptr},  // a display is set
    };
    qgx_test::TempDirectory empty;
    // No server has to answer on this display: loading the module fails first, and the variable
    // only makes the automatic choice want GTK.
    qgx_test::ScopedEnvironmentVariable display("DISPLAY", ":97");
    qgx_test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", nullptr);
    // A service left running by an earlier test would keep its backend, so it is stopped before
    // the folder changes.
    Platform::StopDialogService();
    Platform::SetBackendModuleFolderForTesting(empty.Path().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::DialogBackendName(c.wanted) + std::string(" ") +
                     (c.environment != nullptr ? c.environment : "-"));
        qgx_test::ScopedEnvironmentVariable backend("QGX_DIALOG_BACKEND", c.environment);
        QgxTest::CapturedDebugOutput output;
        EXPECT_EQ(Platform::StartDialogService(c.wanted), DialogBackendKind::Terminal);
        // Stopping within the row makes the next row choose and load again, so its own captured
        // output holds the messages.
        Platform::StopDialogService();
        EXPECT_NE(output.Text().find("GTK dialogs cannot be loaded"), std::string::npos)
            << output.Text();
        EXPECT_NE(output.Text().find("libqgx_platform_gtk.so cannot be loaded: no such file in "
                                     "the folders searched (" +
                                     empty.Path().string() + ")"),
                  std::string::npos)
            << output.Text();
        EXPECT_NE(output.Text().find("using the terminal"), std::string::npos) << output.Text();
    }
    // The folder setting outlasts this test, so it is put back by hand. The checks in the loop are
    // EXPECTs, which let a failing row still reach this line.
    Platform::SetBackendModuleFolderForTesting({});
}

// Without a display the module is not even looked for.
TEST(GtkDialogModule, WithoutADisplayTheTerminalIsChosenSilently) {
    qgx_test::ScopedEnvironmentVariable display("DISPLAY", nullptr);
    qgx_test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", nullptr);
    // Cleared as well, since a backend named here would replace the automatic choice under test.
    qgx_test::ScopedEnvironmentVariable backend("QGX_DIALOG_BACKEND", nullptr);
    qgx_test::TempDirectory empty;
    Platform::StopDialogService();
    Platform::SetBackendModuleFolderForTesting(empty.Path().string());
    QgxTest::CapturedDebugOutput output;
    EXPECT_EQ(Platform::StartDialogService(), DialogBackendKind::Terminal);
    Platform::StopDialogService();
    Platform::SetBackendModuleFolderForTesting({});
    // A failed load prints its reason, as the test above shows, so empty output means that no load
    // was tried.
    EXPECT_EQ(output.Text(), "");
}

}  // namespace
