// The files that one patch puts into the game's folders, staged so that they
// go in together or not at all.
//
// Each new file is first written to a temporary file in the folder of the
// file it replaces. Install then puts the temporaries in place one after
// the other, each in one step, keeping every replaced file under a backup
// name; when one of them cannot go in, the files already put in place are
// taken out again and the old ones restored. After Install, Rollback undoes
// it the same way, and Commit removes the backups. Temporaries and backups
// are hidden files named ".~qgx" followed by hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"

class EPatchStage {
public:
    EPatchStage() = default;
    EPatchStage(const EPatchStage&) = delete;
    EPatchStage& operator=(const EPatchStage&) = delete;
    // Rolls back an install that was not committed and removes temporaries.
    ~EPatchStage();

    // Opens a new temporary file for writing in the folder of the target (a
    // path of the file layer: '\' or '/' separators, names looked up ignoring
    // case). It is the target's new content once Stage is called; until then,
    // and when the patch does not go in, Discard removes it. 0 on success,
    // 1 when no temporary file can be made there.
    int CreateTemporary(const char* pszTarget, ERawFile* pFile);
    // The temporary file made last is complete: it replaces its target at
    // Install.
    void Stage();

    // Puts every staged file in place in the order staged. 0 when all went
    // in; 1 when one could not, in which case every file is as it was
    // before and the temporaries are gone.
    int Install();
    // After a successful Install: puts the replaced files back and removes
    // the files that were new. The folders end as they were.
    void Rollback();
    // After a successful Install: removes the backups; the new files stay.
    void Commit();
    // Removes the temporaries that were not put in place and forgets them.
    void Discard();

    // The number of files staged (complete temporaries).
    size_t GetStagedCount() const;

private:
    enum class State { Writing, Staged, Installed };
    struct Entry {
        std::string target;     // the file it replaces or creates
        std::string temporary;  // the new content until it is installed
        std::string backup;     // the replaced file once installed; empty for a new one
        State state = State::Writing;
    };

    // A fresh name for a hidden file in the folder of the path.
    static std::string NameBeside(const std::string& path, const char* pszSuffix);
    void Undo();

    std::vector<Entry> m_entries;
    bool m_bInstalled = false;
};
