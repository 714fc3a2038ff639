// The file chooser of the dialog service: scripted answers and paths typed on
// the terminal.
#include "platform/ui/file_chooser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/io/child_process.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"

namespace {

// The terminal test leans on these values: initialFolder completes a typed relative name, and
// title and filters appear word for word in the prompt it looks for. Changing any of them means
// changing the expected transcript below as well.
Platform::FileChooserRequest ImageRequest() {
    Platform::FileChooserRequest request;
    request.mode = Platform::FileChooserMode::SaveFile;
    request.title = "画像を保存";
    request.initialFolder = "/tmp/pictures";
    request.filters = {{"Images", {"*.png", "*.jpg"}}, {"all files", {"*"}}};
    request.confirmOverwrite = true;
    return request;
}

TEST(FileChooser, ScriptedAnswersAreRecorded) {
    ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
              Platform::DialogBackendKind::Scripted);
    auto& script = Platform::DialogScript::Get();
    // The script is reached through Get() and outlives a test, so it is reset before the answers
    // are queued and again at the end. The exact transcript comparison would otherwise see entries
    // from elsewhere.
    script.Reset();
    // Answers are taken in the order they are queued: the first call gets the path, the second the
    // cancel, and the third finds the queue empty.
    script.ChooseFile("/tmp/pictures/a.png");
    script.CancelChooser();
    std::string path = "unchanged";
    EXPECT_TRUE(Platform::ShowFileChooser(ImageRequest(), &path));
    EXPECT_EQ(path, "/tmp/pictures/a.png");
    // A marker value, so the later comparison shows that a chooser without an answer leaves the
    // caller's string alone.
    path = "unchanged";
    Platform::FileChooserRequest folder;
    folder.mode = Platform::FileChooserMode::SelectFolder;
    folder.title = "フォルダ";
    EXPECT_FALSE(Platform::ShowFileChooser(folder, &path));  // cancelled
    EXPECT_FALSE(Platform::ShowFileChooser(folder, &path));  // no answer left
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(script.Transcript(),
              "choose save \"画像を保存\" in \"/tmp/pictures\" [Images: *.png *.jpg] "
              "[all files: *] (confirm overwrite) -> \"/tmp/pictures/a.png\"\n"
              "choose folder \"フォルダ\" in \"\" -> cancel\n"
              "choose folder \"フォルダ\" in \"\" -> cancel\n");
    EXPECT_EQ(script.PendingChoices(), 0u);
    Platform::StopDialogService();
    script.Reset();
}

TEST(FileChooser, TheTerminalTakesATypedPath) {
    struct Case {
        const char* input;
        int code;  // 1 chosen, 0 cancelled
        const char* path;
    } cases[] = {
        {"a.png\n", 1, "/tmp/pictures/a.png"},  // relative to the initial folder
        {"/var/b.jpg\n", 1, "/var/b.jpg"},
        {"\n", 0, ""},  // an empty line cancels
        {"", 0, ""},    // so does the end of input
    };
    for (const Case& c : cases) {
        Platform::ChildProcess child;
        // The chooser runs in a child process, whose standard input can be fed from here. The
        // function's return value comes back through Wait() as the exit code.
        ASSERT_TRUE(child.StartFunction([] {
            Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
            std::string path;
            bool chosen = Platform::ShowFileChooser(ImageRequest(), &path);
            // The angle brackets let an empty path be found too, as "<>".
            std::printf("\n<%s>\n", path.c_str());
            std::fflush(stdout);
            return chosen ? 1 : 0;
        }));
        child.WriteInput(c.input);
        // Closing the pipe is what gives the empty-input case its end of input; without it the
        // child would go on waiting for a line.
        child.CloseInput();
        EXPECT_EQ(child.Wait(20000), c.code) << child.Output();
        EXPECT_NE(child.Output().find(std::string("<") + c.path + ">"), std::string::npos)
            << child.Output();
        EXPECT_NE(child.Output().find("*** 画像を保存 ***\nfile to save (in /tmp/pictures)\n"
                                      "  Images: *.png *.jpg\n  all files: *\n"),
                  std::string::npos)
            << child.Output();
    }
}

}  // namespace
