/*
 * Checks how a save path is found without a user, where the state folder lies, and how an
 * installed handler replaces the default. The environment decides the folder, so each test first
 * redirects it with a StateHome, whose destructor restores the variable and removes the files. A
 * DebugCapture collects the line in which the headless default names its choice. Environment,
 * debug sink and dialog handler are all shared state, so whatever a test changes is put back.
 */
#include "platform/ui/save_file_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/debug_output.h"

namespace {

// Points XDG_STATE_HOME at a temporary folder for one test.
struct StateHome {
    // The old value is copied, because a later setenv may invalidate the string getenv returned.
    // The clock count gives each instance its own root. No folder is created here, so a test can
    // see the dialog create the whole chain below it.
    StateHome() {
        const char* old = std::getenv("XDG_STATE_HOME");
        if (old != nullptr) {
            previous = old;
            hadPrevious = true;
        }
        root = std::filesystem::temp_directory_path() /
               ("qgx-state-test-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        ::setenv("XDG_STATE_HOME", (root / "deep" / "state").c_str(), 1);
    }
    ~StateHome() {
        // The flag tells a variable that was unset from one that was set to an empty string.
        if (hadPrevious) {
            ::setenv("XDG_STATE_HOME", previous.c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
    std::string previous;
    bool hadPrevious = false;
};

// Hands its own address to the sink as context, so it must stay in place while installed. Captures
// can nest, as each restores the sink it found, provided they end in reverse order.
struct DebugCapture {
    DebugCapture() { previous = Platform::SetDebugOutputSink(&Sink, this, &previousContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(previous, previousContext); }
    static void Sink(void* context, const char* text) {
        static_cast<DebugCapture*>(context)->text += text;
    }
    std::string text;
    Platform::DebugOutputSink previous;
    void* previousContext = nullptr;
};

Platform::SaveFileDialogRequest LogRequest() {
    Platform::SaveFileDialogRequest request{};
    request.title = "ログファイル保存";
    request.filterName = "error log file (*.log)";
    request.filterPattern = "*.log";
    request.defaultExtension = "log";
    request.initialName = "";
    return request;
}

}  // namespace

TEST(SaveFileDialog, HeadlessPicksANewFileInTheStateFolderAndSaysWhich) {
    StateHome home;
    DebugCapture capture;
    char path[1024];
    ASSERT_TRUE(Platform::ShowSaveFileDialog(LogRequest(), path, sizeof(path)));
    std::filesystem::path chosen(path);
    EXPECT_EQ(chosen.parent_path(), home.root / "deep" / "state" / "qgx");
    EXPECT_TRUE(std::filesystem::is_directory(chosen.parent_path()));
    EXPECT_EQ(chosen.extension(), ".log");
    // rfind with position 0 is a prefix test; what follows the hyphen is left open.
    EXPECT_EQ(chosen.filename().string().rfind("qgx_platform_tests-", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(chosen));  // chosen, not yet written
    // One line and nothing else: the title in brackets, then the path.
    EXPECT_EQ(capture.text, std::string("[ログファイル保存] ") + path + "\n");
}

TEST(SaveFileDialog, StateFolderFallsBackToHome) {
    StateHome home;
    // Copied before HOME is replaced, for the same reason as in StateHome.
    std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", (home.root / "home").c_str(), 1);
    char path[1024];
    EXPECT_TRUE(Platform::GetStateDirectory(path, sizeof(path)));
    EXPECT_EQ(std::filesystem::path(path), home.root / "home" / ".local" / "state" / "qgx");
    // A relative XDG_STATE_HOME is ignored, as the convention says.
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_TRUE(Platform::GetStateDirectory(path, sizeof(path)));
    EXPECT_EQ(std::filesystem::path(path), home.root / "home" / ".local" / "state" / "qgx");
    // Eight bytes cannot hold the path, and the call fails instead of giving back a shortened one.
    char tiny[8];
    EXPECT_FALSE(Platform::GetStateDirectory(tiny, sizeof(tiny)));
    ::setenv("HOME", oldHome.c_str(), 1);
}

TEST(SaveFileDialog, AnInstalledHandlerAnswersAndNullRestoresHeadless) {
    StateHome home;
    auto handler = [](void* context, const Platform::SaveFileDialogRequest& request, char* path,
                      size_t size) {
        *static_cast<std::string*>(context) = request.title;
        std::snprintf(path, size, "/chosen/by/user.log");
        return true;
    };
    std::string seen;
    void* previousContext = nullptr;
    auto previous = Platform::SetSaveFileDialogHandler(handler, &seen, &previousContext);
    char path[64];
    ASSERT_TRUE(Platform::ShowSaveFileDialog(LogRequest(), path, sizeof(path)));
    EXPECT_STREQ(path, "/chosen/by/user.log");
    EXPECT_EQ(seen, "ログファイル保存");
    auto cancel = [](void*, const Platform::SaveFileDialogRequest&, char*, size_t) {
        return false;
    };
    // The return value is not needed: previous already holds the handler from before the test.
    Platform::SetSaveFileDialogHandler(cancel, nullptr);
    EXPECT_FALSE(Platform::ShowSaveFileDialog(LogRequest(), path, sizeof(path)));
    // Null puts the headless default back.
    Platform::SetSaveFileDialogHandler(nullptr, nullptr);
    DebugCapture capture;
    // A larger buffer than the 64 bytes above, since the path below the temporary folder may be
    // longer than that.
    char headless[1024];
    ASSERT_TRUE(Platform::ShowSaveFileDialog(LogRequest(), headless, sizeof(headless)));
    EXPECT_EQ(std::filesystem::path(headless).parent_path(), home.root / "deep" / "state" / "qgx");
    // A path that does not fit is no answer.
    EXPECT_FALSE(Platform::ShowSaveFileDialog(LogRequest(), path, 16));
    Platform::SetSaveFileDialogHandler(previous, previousContext);
}
