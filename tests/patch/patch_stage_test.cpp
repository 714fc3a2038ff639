// Staged files: written beside their targets, put in place together, and
// taken out again when something fails.
#include "patch/patch_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patch/patch_test_support.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using PatchTestSupport::ReadText;
using PatchTestSupport::Snapshot;
using PatchTestSupport::WriteText;
using qgx_test::TempDirectory;

// Stages a file with the content for the target.
void StageText(EPatchStage& stage, const std::string& target, const std::string& text) {
    ERawFile file;
    ASSERT_EQ(stage.CreateTemporary(target.c_str(), &file), 0) << target;
    ASSERT_EQ(file.Write(text.data(), uint32_t(text.size())), text.size());
    file.Close();
    stage.Stage();
}

TEST(EPatchStage, FilesGoInTogetherAndBackupsGoOnCommit) {
    TempDirectory dir;
    fs::create_directory(dir.Path() / "data");
    WriteText(dir.Path() / "game.exe", "old game");
    WriteText(dir.Path() / "data/a.bin", "old a");
    fs::permissions(dir.Path() / "game.exe", fs::perms(0755));

    EPatchStage stage;
    StageText(stage, dir / "game.exe", "new game");
    StageText(stage, dir / "data/a.bin", "new a");
    StageText(stage, dir / "data/new.bin", "brand new");
    EXPECT_EQ(stage.GetStagedCount(), 3u);
    // Nothing has changed yet but the hidden temporaries.
    EXPECT_EQ(ReadText(dir.Path() / "game.exe"), "old game");
    EXPECT_FALSE(fs::exists(dir.Path() / "data/new.bin"));

    ASSERT_EQ(stage.Install(), 0);
    EXPECT_EQ(ReadText(dir.Path() / "game.exe"), "new game");
    EXPECT_EQ(fs::status(dir.Path() / "game.exe").permissions(), fs::perms(0755));
    stage.Commit();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{
                                        "data/",
                                        "data/a.bin=new a",
                                        "data/new.bin=brand new",
                                        "game.exe=new game",
                                    }));
}

TEST(EPatchStage, RollbackPutsTheOldFilesBack) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    WriteText(dir.Path() / "b.txt", "old b");
    const auto before = Snapshot(dir.Path());
    {
        EPatchStage stage;
        StageText(stage, dir / "a.txt", "new a");
        StageText(stage, dir / "c.txt", "new c");
        ASSERT_EQ(stage.Install(), 0);
        EXPECT_EQ(ReadText(dir.Path() / "c.txt"), "new c");
        stage.Rollback();
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
    {
        // An install that is neither committed nor rolled back is undone
        // when the stage goes.
        EPatchStage stage;
        StageText(stage, dir / "b.txt", "new b");
        ASSERT_EQ(stage.Install(), 0);
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(EPatchStage, AFileThatCannotGoInUndoesTheOthers) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    WriteText(dir.Path() / "c.txt", "old c");
    EPatchStage stage;
    StageText(stage, dir / "a.txt", "new a");
    StageText(stage, dir / "b.txt", "new b");
    StageText(stage, dir / "c.txt", "new c");
    // After staging, c.txt becomes a folder, which no file can replace.
    fs::remove(dir.Path() / "c.txt");
    fs::create_directory(dir.Path() / "c.txt");
    EXPECT_EQ(stage.Install(), 1);
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"a.txt=old a", "c.txt/"}));
}

TEST(EPatchStage, DiscardRemovesTheTemporaries) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    EPatchStage stage;
    StageText(stage, dir / "a.txt", "new a");
    ERawFile file;
    ASSERT_EQ(stage.CreateTemporary((dir / "b.txt").c_str(), &file), 0);  // never staged
    file.Close();
    EXPECT_EQ(stage.GetStagedCount(), 1u);
    EXPECT_EQ(Snapshot(dir.Path()).size(), 3u);
    stage.Discard();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"a.txt=old a"}));
    EXPECT_EQ(stage.GetStagedCount(), 0u);
}

TEST(EPatchStage, TemporariesNeedAWritableExistingFolder) {
    TempDirectory dir;
    EPatchStage stage;
    ERawFile file;
    EXPECT_EQ(stage.CreateTemporary((dir / "missing/a.txt").c_str(), &file), 1);
    WriteText(dir.Path() / "plain", "a file, not a folder");
    EXPECT_EQ(stage.CreateTemporary((dir / "plain/a.txt").c_str(), &file), 1);
    EXPECT_EQ(stage.CreateTemporary(nullptr, &file), 1);
    stage.Discard();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"plain=a file, not a folder"}));
}

TEST(EPatchStage, NamesAreLookedUpIgnoringCaseAndLinksAreReplacedNotFollowed) {
    TempDirectory dir;
    fs::create_directory(dir.Path() / "Data");
    WriteText(dir.Path() / "Data/Table.BIN", "old");
    WriteText(dir.Path() / "outside.txt", "outside");
    fs::create_symlink(dir.Path() / "outside.txt", dir.Path() / "Data/link.txt");
    EPatchStage stage;
    StageText(stage, (dir / "data") + "\\table.bin", "new");
    StageText(stage, dir / "data/link.txt", "replaced link");
    ASSERT_EQ(stage.Install(), 0);
    stage.Commit();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{
                                        "Data/",
                                        "Data/Table.BIN=new",
                                        "Data/link.txt=replaced link",
                                        "outside.txt=outside",
                                    }));
}

}  // namespace
