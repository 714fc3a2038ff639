// The files that one patch puts into the game's folders, staged so that they
// go in together or not at all.
//
// Each new file is first written to a temporary file in the folder of the
// file it replaces. Every folder is held open while the patch runs, and
// everything in it is done through that open folder: a temporary is made
// once, exclusively, never through a link, written and given the replaced
// file's permissions through the handle it was made with, and put in place
// by renaming it; nothing is opened by name twice. Install then puts the
// temporaries in place one after the other, each in one step (the old file
// and the new one trade names, so the old one stays as the backup); when one
// of them cannot go in, the files already put in place are taken out again
// and the old ones restored. After Install, Rollback undoes it the same way,
// and Commit removes the backups. Temporaries and backups are hidden files
// named ".~qgx" followed by hexadecimal digits.
//
// With Begin, the stage works for one game folder: it holds the folder's
// lock for the whole patch (one patch at a time per folder), only fills
// folders inside it, and keeps a journal there (".~qgx-journal") of every
// temporary it makes and of where Install and Commit got to. A patch that
// was killed leaves its journal; Recover, on the next run, finishes it (when
// it had got as far as Commit) or undoes it, and removes its temporaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"
#include "platform/io/directory.h"

class EPatchStage {
public:
    enum BeginResult { kBegun = 0, kFolderFailed = 1, kFolderBusy = 2 };

    EPatchStage() = default;
    EPatchStage(const EPatchStage&) = delete;
    EPatchStage& operator=(const EPatchStage&) = delete;
    // Rolls back an install that was not committed and removes temporaries.
    ~EPatchStage();

    // Opens the game folder and takes its lock (kFolderBusy while another
    // patch holds it).
    BeginResult Begin(const char* pszFolder);
    // After Begin: finishes or undoes the patch that the folder's journal
    // tells of, if any, and removes its temporaries and the journal. 0; 1
    // when that could not be done (the journal then stays).
    int Recover();
    // After Recover: true when it found a journal and finished or undid that
    // patch.
    bool Recovered() const { return m_bRecovered; }
    // After Recover found a journal: true when it finished that patch (the
    // caller records the version again).
    bool RecoveredFinished() const { return m_bRecoveredFinished; }

    // Opens an existing regular file (no link, pipe or device; the open
    // never waits) for the access of the open-mode bits (VSL_FILE_READ,
    // VSL_FILE_WRITE; no sharing), through its folder. 0; 2 when a pipe,
    // device or socket has the name; 1 on any other failure (none there, a
    // link, a folder, no access).
    int OpenExisting(const char* pszPath, uint32_t nMode, ERawFile* pFile);
    // True when the file may be replaced: none is there, or a link, or a
    // regular file that is not read-only and not held open without sharing
    // by this process.
    bool CanReplace(const char* pszTarget);
    // True when the path leads to a folder inside the game folder (after
    // Begin), reached without following a link.
    bool CanEnter(const char* pszFolder);

    // Opens a new temporary file for writing in the folder of the target (a
    // path of the file layer: '\' or '/' separators, names looked up ignoring
    // case). It is the target's new content once Stage is called; until then,
    // and when the patch does not go in, Discard removes it. 0 on success,
    // 1 when no temporary file can be made there.
    int CreateTemporary(const char* pszTarget, ERawFile* pFile);
    // The temporary file made last is complete: it replaces its target at
    // Install.
    void Stage();

    // Puts every staged file in place in the order staged, and checks that
    // each name then holds the file that was written (not a link or another
    // file put in the temporary's place meanwhile). 0 when all went in; 1
    // when one could not, in which case every file is as it was before and
    // the temporaries are gone.
    int Install();

    // For tests: called in Install before each staged file is renamed into
    // place, with the folder's path, the temporary's name and the target's
    // name (null: none). Tests restore the hook they change.
    using BeforePlaceHook = void (*)(const std::string& folder, const std::string& temporary,
                                     const std::string& target);
    static BeforePlaceHook SetBeforePlaceHook(BeforePlaceHook hook);
    // After a successful Install: puts the replaced files back and removes
    // the files that were new. The folders end as they were.
    void Rollback();
    // After a successful Install: notes in the journal that the patch is to
    // stay, so that a run after a kill finishes it rather than undoing it
    // (Rollback takes the note back). 0; 1 when the journal cannot be
    // written.
    int MarkCommitted();
    // After a successful Install: removes the backups; the new files stay.
    void Commit();
    // Removes the temporaries that were not put in place and forgets them.
    void Discard();

    // The number of files staged (complete temporaries).
    size_t GetStagedCount() const;

    // What went wrong last: the step, the file and the system's reason.
    const std::string& GetFailure() const { return m_strFailure; }

    // The journal's name in the game folder.
    static constexpr char kJournalName[] = ".~qgx-journal";

private:
    enum class State { Writing, Staged, Installed };
    struct Entry {
        std::string folder;           // relative to the game folder ("" for it), '/' between
        std::string target;           // the name it replaces or creates
        std::string temporary;        // its name until installed; the backup's after
        bool replaces = false;        // a file was there when installed
        uint64_t device = 0, id = 0;  // the temporary's file
        // The temporary's file held open until it is checked in place, so
        // that its number cannot pass to another file meanwhile.
        Platform::FileHandle held = nullptr;
        State state = State::Writing;
    };
    // At most this many temporaries are held open at once (beyond them the
    // check relies on the number alone).
    static constexpr size_t kMaxHeldFiles = 256;
    static void Release(Entry& entry);

    // The open folder for a relative folder path (opened on first use).
    // When it cannot be opened, FailFolder reports why.
    Platform::DirectoryHandle Folder(const std::string& folder);
    // Records the failure of the last Folder that gave null: the step, the
    // folder that could not be opened and the system's reason. Returns 1.
    int FailFolder(const std::string& step);
    // Splits a path into its folder (relative to the game folder, or
    // absolute without Begin) and name; false when it is outside.
    bool Split(const char* pszPath, std::string* pFolder, std::string* pName);
    int Fail(const std::string& step, const std::string& file, uint32_t error);
    std::string Display(const std::string& folder, const std::string& name) const;
    static std::string FreshName();
    bool Journal(const std::string& line, bool bFlush);
    void EndJournal();
    void Undo();
    void Close();

    std::vector<Entry> m_entries;
    bool m_bInstalled = false;
    bool m_bCommitMarked = false;
    bool m_bRecoveredFinished = false;
    bool m_bRecovered = false;
    // The folder (relative, or absolute without Begin) that Folder could not
    // open last, and why.
    std::string m_strFolderFailed;
    uint32_t m_nFolderError = 0;
    std::string m_strRoot;  // the game folder after Begin
    Platform::DirectoryHandle m_hRoot = nullptr;
    Platform::FileHandle m_hJournal = nullptr;
    std::map<std::string, Platform::DirectoryHandle> m_folders;
    std::string m_strFailure;
};
