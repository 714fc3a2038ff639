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
#include "platform/io/directory.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using PatchTestSupport::ReadText;
using PatchTestSupport::Snapshot;
using PatchTestSupport::WriteText;
using qgx_test::TempDirectory;

// Stages a file with the content for the target.
void StageText(EPatchStage& stage, const std::string& target, const std::string& text) {
    // An ASSERT that fails in this helper returns from the helper only. The calling test runs on,
    // and its own later checks see the file missing.
    ERawFile file;
    ASSERT_EQ(stage.CreateTemporary(target.c_str(), &file), 0) << target;
    ASSERT_EQ(file.Write(text.data(), uint32_t(text.size())), text.size());
    // Stage takes no name, so every CreateTemporary is paired with its own Stage here before the
    // next temporary is made. The file is closed first, when all its bytes are written.
    file.Close();
    stage.Stage();
}

// Two targets exist and one is new. The folder is checked after staging, after Install and after
// Commit, so a change that comes too early shows up at its own step.
TEST(EPatchStage, FilesGoInTogetherAndBackupsGoOnCommit) {
    TempDirectory dir;
    fs::create_directory(dir.Path() / "data");
    WriteText(dir.Path() / "game.exe", "old game");
    WriteText(dir.Path() / "data/a.bin", "old a");
    // The mode is set on the old file so that the check after Install can tell whether the new
    // file took it over.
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
    // Snapshot lists hidden files too, so this exact comparison also proves that Commit left no
    // temporary and no backup behind.
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{
                                        "data/",
                                        "data/a.bin=new a",
                                        "data/new.bin=brand new",
                                        "game.exe=new game",
                                    }));
}

// Both ways of undoing an install are covered: the explicit Rollback call, and the destructor in
// the second block.
TEST(EPatchStage, RollbackPutsTheOldFilesBack) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    WriteText(dir.Path() / "b.txt", "old b");
    // Taken before anything is staged, this list is the reference for both blocks. The second
    // block therefore starts from what the first one restored.
    const auto before = Snapshot(dir.Path());
    {
        EPatchStage stage;
        StageText(stage, dir / "a.txt", "new a");
        // c.txt has no old version, so undoing it means removing the new file, while a.txt needs
        // its old content back.
        StageText(stage, dir / "c.txt", "new c");
        ASSERT_EQ(stage.Install(), 0);
        EXPECT_EQ(ReadText(dir.Path() / "c.txt"), "new c");
        stage.Rollback();
        // Checked while the stage is still alive, so the restoring is the work of Rollback and not
        // of the destructor.
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
    {
        // An install that is neither committed nor rolled back is undone
        // when the stage goes.
        EPatchStage stage;
        StageText(stage, dir / "b.txt", "new b");
        ASSERT_EQ(stage.Install(), 0);
    }
    // The comparison has to stand after the closing brace, because the undoing happens in the
    // destructor.
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(EPatchStage, AFileThatCannotGoInUndoesTheOthers) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    WriteText(dir.Path() / "c.txt", "old c");
    EPatchStage stage;
    // Of the files that can go in, a.txt replaces an old one and b.txt is new, so the failed
    // install has to restore the one and remove the other.
    StageText(stage, dir / "a.txt", "new a");
    StageText(stage, dir / "b.txt", "new b");
    StageText(stage, dir / "c.txt", "new c");
    // After staging, c.txt becomes a folder, which no file can replace.
    fs::remove(dir.Path() / "c.txt");
    fs::create_directory(dir.Path() / "c.txt");
    // Install reports the failure with 1 and has already undone its work when it returns; no
    // Rollback call follows here.
    EXPECT_EQ(stage.Install(), 1);
    // The slash marks c.txt as the folder the test made, which must stay. Its old text is gone
    // because the test itself removed that file.
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"a.txt=old a", "c.txt/"}));
}

TEST(EPatchStage, DiscardRemovesTheTemporaries) {
    TempDirectory dir;
    WriteText(dir.Path() / "a.txt", "old a");
    EPatchStage stage;
    StageText(stage, dir / "a.txt", "new a");
    ERawFile file;
    // StageText would stage the file as well, so the temporary is created directly to get one that
    // is open but not staged.
    ASSERT_EQ(stage.CreateTemporary((dir / "b.txt").c_str(), &file), 0);  // never staged
    file.Close();
    EXPECT_EQ(stage.GetStagedCount(), 1u);
    // The three entries are a.txt and two hidden temporaries, one staged and one not. Discard has
    // to remove both, though the staged count is only 1.
    EXPECT_EQ(Snapshot(dir.Path()).size(), 3u);
    stage.Discard();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"a.txt=old a"}));
    EXPECT_EQ(stage.GetStagedCount(), 0u);
}

TEST(EPatchStage, TemporariesNeedAWritableExistingFolder) {
    TempDirectory dir;
    EPatchStage stage;
    ERawFile file;
    // A missing folder is an error and is not created on the way; the snapshot at the end would
    // show it.
    EXPECT_EQ(stage.CreateTemporary((dir / "missing/a.txt").c_str(), &file), 1);
    WriteText(dir.Path() / "plain", "a file, not a folder");
    // Here the parent exists but is a regular file, so no entry can be made below it.
    EXPECT_EQ(stage.CreateTemporary((dir / "plain/a.txt").c_str(), &file), 1);
    EXPECT_EQ(stage.CreateTemporary(nullptr, &file), 1);
    // Discard is called although no temporary was ever created, and it must leave the folder as it
    // was.
    stage.Discard();
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"plain=a file, not a folder"}));
}

TEST(EPatchStage, NamesAreLookedUpIgnoringCaseAndLinksAreReplacedNotFollowed) {
    TempDirectory dir;
    fs::create_directory(dir.Path() / "Data");
    WriteText(dir.Path() / "Data/Table.BIN", "old");
    WriteText(dir.Path() / "outside.txt", "outside");
    // The link leads to a file whose content is known. If the install wrote through the link,
    // outside.txt would read "replaced link" at the end.
    fs::create_symlink(dir.Path() / "outside.txt", dir.Path() / "Data/link.txt");
    EPatchStage stage;
    // The target differs from the file on disk in case and uses a backslash before the last name.
    // It still has to find Data/Table.BIN instead of making a second file.
    StageText(stage, (dir / "data") + "\\table.bin", "new");
    StageText(stage, dir / "data/link.txt", "replaced link");
    ASSERT_EQ(stage.Install(), 0);
    stage.Commit();
    // The names on disk keep their spelling. Snapshot writes a link with "->", so the "=" after
    // link.txt shows that a regular file took the link's place. Upper case sorts before lower
    // case, which puts Table.BIN first.
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{
                                        "Data/",
                                        "Data/Table.BIN=new",
                                        "Data/link.txt=replaced link",
                                        "outside.txt=outside",
                                    }));
}

// A temporary is opened once: a link put at its name afterwards leads
// nothing that is written anywhere else.
TEST(EPatchStage, ALinkAtATemporarysNameIsNotFollowed) {
    TempDirectory dir;
    WriteText(dir.Path() / "game.exe", "old game");
    WriteText(dir.Path() / "outside.txt", "outside");
    // A mode that a newly created file would not get by itself, so finding it on the temporary
    // shows that it was copied from game.exe.
    fs::permissions(dir.Path() / "game.exe", fs::perms(0750));
    EPatchStage stage;
    ERawFile file;
    ASSERT_EQ(stage.CreateTemporary((dir / "game.exe").c_str(), &file), 0);
    std::string temporary;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        // rfind with position 0 only matches at the start, so this tests for the prefix. The rest
        // of the temporary's name is not known to the test and has to be looked up.
        if (entry.path().filename().string().rfind(".~qgx", 0) == 0) {
            temporary = entry.path().string();
        }
    }
    ASSERT_FALSE(temporary.empty());
    // The temporary already has the replaced file's permissions.
    EXPECT_EQ(fs::status(temporary).permissions(), fs::perms(0750));
    // Removing the name does not close the file: the open handle still refers to the unlinked
    // file, and the name is free for the link.
    fs::remove(temporary);
    fs::create_symlink(dir.Path() / "outside.txt", temporary);
    const std::string text = "new game";
    // The write must succeed in full and go to the file opened earlier, not through the link that
    // now has its name.
    EXPECT_EQ(file.Write(text.data(), uint32_t(text.size())), text.size());
    file.Close();
    stage.Stage();
    EXPECT_EQ(ReadText(dir.Path() / "outside.txt"), "outside");
    stage.Discard();
    // Checked again because Discard meets the link at the temporary's name: it may remove the link
    // but not touch what it leads to.
    EXPECT_EQ(ReadText(dir.Path() / "outside.txt"), "outside");
    EXPECT_EQ(ReadText(dir.Path() / "game.exe"), "old game");
}

TEST(EPatchStage, OnlyRegularFilesAreOpenedAndOpeningNeverWaits) {
    TempDirectory dir;
    WriteText(dir.Path() / "plain.txt", "text");
    // A plain open of a pipe for reading waits until a writer comes. No writer ever comes here, so
    // an open that waits would hang the test.
    ASSERT_EQ(PatchTestSupport::RunProgram({"mkfifo", (dir / "pipe")}), 0);
    fs::create_directory(dir.Path() / "folder");
    EPatchStage stage;
    ERawFile file;
    EXPECT_EQ(stage.OpenExisting((dir / "pipe").c_str(), VSL_FILE_READ, &file), 2);
    EXPECT_EQ(stage.OpenExisting((dir / "pipe").c_str(), VSL_FILE_READ | VSL_FILE_WRITE, &file), 2);
    EXPECT_NE(stage.GetFailure().find("pipe"), std::string::npos) << stage.GetFailure();
    // A folder gives 1, the result for a failed open, while the pipe above gives 2: callers can
    // tell the two apart.
    EXPECT_EQ(stage.OpenExisting((dir / "folder").c_str(), VSL_FILE_READ, &file), 1);
    EXPECT_FALSE(stage.CanReplace((dir / "pipe").c_str()));
    // The file on disk is plain.txt, so this open also relies on the lookup that ignores case.
    EXPECT_EQ(stage.OpenExisting((dir / "PLAIN.txt").c_str(), VSL_FILE_READ, &file), 0);
    char buffer[8] = {};
    // The buffer has room for 8 bytes and the file holds 4, so the read returns the shorter count.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "text");
}

TEST(EPatchStage, TheGameFolderTakesOnePatchAtATime) {
    TempDirectory dir;
    EPatchStage first, second;
    // The first stage stays alive and begun while the second tries, so the folder must be held
    // even against another stage in the same process.
    ASSERT_EQ(first.Begin(dir.Path().c_str()), EPatchStage::kBegun);
    EXPECT_EQ(second.Begin(dir.Path().c_str()), EPatchStage::kFolderBusy);
    EXPECT_NE(second.GetFailure().find("another patch program"), std::string::npos);
    EXPECT_EQ(second.Begin((dir / "missing").c_str()), EPatchStage::kFolderFailed);
    first.Discard();
}

// A journal names only plain names inside the game folder; anything else in
// it is passed over.
TEST(EPatchStage, RecoveryTouchesOnlyWhatTheJournalRightlyNames) {
    TempDirectory dir;
    fs::create_directory(dir.Path() / "sub");
    WriteText(dir.Path() / "keep.txt", "keep");
    WriteText(dir.Path() / "sub/.~qgx00000000000000aa", "stale temporary");
    // Gives the device and the id of an entry, joined by a tab, in the form of the last two fields
    // of a journal line.
    const auto id = [](const fs::path& path) {
        Platform::DirectoryHandle folder = nullptr;
        Platform::OpenDirectory(path.parent_path().c_str(), &folder);
        Platform::EntryInformation info;
        Platform::QueryEntryAt(folder, path.filename().c_str(), &info);
        Platform::CloseDirectory(folder);
        return std::to_string(info.device) + "\t" + std::to_string(info.id);
    };
    // Only the first line is valid, and its temporary must be removed. The second leads out
    // through "..". The third gives keep.txt as its own temporary with its true device and id, so
    // only the name can rule it out. The last one breaks off before its fields are complete.
    WriteText(dir.Path() / EPatchStage::kJournalName,
              "T\tsub\ta.txt\t.~qgx00000000000000aa\t" +
                  id(dir.Path() / "sub/.~qgx00000000000000aa") +
                  "\nT\t..\tkeep.txt\t.~qgx00000000000000bb\t1\t2\nT\t\tkeep.txt\tkeep.txt\t" +
                  id(dir.Path() / "keep.txt") + "\nT\tcut short");
    EPatchStage stage;
    ASSERT_EQ(stage.Begin(dir.Path().c_str()), EPatchStage::kBegun);
    ASSERT_EQ(stage.Recover(), 0) << stage.GetFailure();
    EXPECT_FALSE(stage.RecoveredFinished());
    // The journal is gone as well, since Snapshot would list it. The folder sub stays, without its
    // stale temporary.
    EXPECT_EQ(Snapshot(dir.Path()), (std::vector<std::string>{"keep.txt=keep", "sub/"}));
}

}  // namespace

// Whoever may change the game's folder may put a link, or a file of their
// own, in a temporary's place between its writing and its rename. The name
// is checked after the rename (it must hold the file that was written): the
// install fails and everything is put back; the file outside stays as it is.
TEST(EPatchStage, ATemporarySwappedBeforeItsRenameFailsTheInstall) {
    struct Swap {
        const char* what;
        bool link;
        const char* says;
    };
    const Swap swaps[] = {{"a link to a file outside", true, "(a link was put"},
                          {"a file of another", false, "(another file was put"}};
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        TempDirectory dir;
        TempDirectory outside;
        WriteText(dir.Path() / "a.txt", "old a");
        WriteText(dir.Path() / "b.txt", "old b");
        WriteText(outside.Path() / "secret", "outside");
        const auto before = Snapshot(dir.Path());

        EPatchStage stage;
        ASSERT_EQ(stage.Begin(dir.Path().c_str()), EPatchStage::kBegun);
        StageText(stage, dir / "a.txt", "new a");
        StageText(stage, dir / "b.txt", "new b");
        StageText(stage, dir / "c.txt", "new c");
        // The swap, just before b.txt's rename.
        static const Swap* s_pSwap;
        static fs::path s_outside;
        // The hook's lambda captures nothing, so it reaches the current case through these
        // statics. They are assigned in every round because a static's initializer would run only
        // once.
        s_pSwap = &swap;
        s_outside = outside.Path() / "secret";
        const auto previous = EPatchStage::SetBeforePlaceHook(
            [](const std::string& folder, const std::string& temporary, const std::string& target) {
                if (target != "b.txt") {
                    return;
                }
                const fs::path path = fs::path(folder) / temporary;
                // The name has to be freed first: a link cannot be made over an existing entry,
                // and opening the old file for writing would only change its content and leave it
                // the same file.
                fs::remove(path);
                if (s_pSwap->link) {
                    fs::create_symlink(s_outside, path);
                } else {
                    std::ofstream(path, std::ios::binary) << "planted";
                }
            });
        EXPECT_EQ(stage.Install(), 1);
        // The hook is shared by all stages, so the previous one is put back at once. The check on
        // Install is an EXPECT because an ASSERT would return with this hook still set.
        EPatchStage::SetBeforePlaceHook(previous);
        // Comparing rfind at position 0 with 0 asks for a message that starts with this text; what
        // follows the opening of the reason is left open.
        EXPECT_EQ(stage.GetFailure().rfind(
                      "putting in place: " + (dir.Path() / "b.txt").string() +
                          ": the name does not hold the file that was written " + swap.says,
                      0),
                  0u)
            << stage.GetFailure();
        // Equality also means that the planted entry is gone, a.txt is old again and c.txt does
        // not exist, all before the stage is destroyed.
        EXPECT_EQ(Snapshot(dir.Path()), before);
        EXPECT_EQ(ReadText(outside.Path() / "secret"), "outside");
    }
}
