/*
 * Replaces a set of files as one unit, by writing each new file beside its target under a
 * temporary name and swapping the names at the end. The order is Begin, Recover, then
 * CreateTemporary, writing and Stage for each file, then Install, and last Commit or Rollback.
 * These share one list of entries, each writing, staged or installed, and a cache of open folder
 * handles. With a game folder begun, a journal in it records entries and phases, from which
 * Recover finishes or undoes a patch that was cut off; without one, no journal is kept.
 */
#include "patch/patch_stage.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "platform/core/error_code.h"
#include "platform/io/file.h"

namespace {

constexpr int kNameAttempts = 16;
constexpr uint32_t kNewFileMode = 0644;

uint64_t RandomWord() {
    static std::mt19937_64 s_generator{std::random_device{}()};
    return s_generator();
}

// For the tests that kill the program part way: QGX_PATCH_KILL_AT=N ends
// the process with SIGKILL at the N-th step of the journal (a line written,
// a file renamed or removed), as a crash or a kill would.
void Step() {
    // Read once per process; unset, not a number, zero or negative leaves the steps uncounted.
    static const long s_killAt = [] {
        const char* psz = std::getenv("QGX_PATCH_KILL_AT");
        return psz != nullptr ? std::strtol(psz, nullptr, 10) : 0L;
    }();
    static long s_step = 0;
    if (s_killAt > 0 && ++s_step == s_killAt) {
        std::raise(SIGKILL);
    }
}

EPatchStage::BeforePlaceHook g_pfnBeforePlace = nullptr;

// The result has at least one field, so fields[0] may be read even for an empty line. Empty fields
// are kept, because an empty folder in a T line stands for the game folder itself.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// A name the stage may touch: one component, no control characters.
bool IsPlainName(const std::string& name) {
    // Tab and line feed count as control characters here; either would break the journal, where a
    // tab parts the fields and a line feed ends the entry. Refusing separators and dot names keeps
    // a name read back from the journal from pointing to another folder.
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// Matches what FreshName makes: five fixed characters and 16 lower-case hex digits, 21 in all.
// Recover renames and deletes by this name, so a journal line with any other form is not acted on.
bool IsTemporaryName(const std::string& name) {
    return name.size() == 5 + 16 && name.compare(0, 5, ".~qgx") == 0 &&
           name.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

}  // namespace

// Rollback and Discard need the folder handles and the journal, so Close comes last. A stage
// destroyed after Install but without Commit puts the old files back.
EPatchStage::~EPatchStage() {
    if (m_bInstalled) {
        Rollback();
    }
    Discard();
    Close();
}

// The root is never in m_folders, because Folder returns it directly, and so is closed on its own.
void EPatchStage::Close() {
    for (auto& [folder, handle] : m_folders) {
        Platform::CloseDirectory(handle);
    }
    m_folders.clear();
    if (m_hJournal != nullptr) {
        Platform::CloseFile(m_hJournal);
        m_hJournal = nullptr;
    }
    if (m_hRoot != nullptr) {
        Platform::CloseDirectory(m_hRoot);
        m_hRoot = nullptr;
    }
}

// Returns 1 so that a caller can fail in one statement. With kErrorSuccess no reason is added and
// the caller appends its own, as in "checking: /g/a.dat: not a regular file".
int EPatchStage::Fail(const std::string& step, const std::string& file, uint32_t error) {
    m_strFailure = step + ": " + file;
    if (error != Platform::kErrorSuccess) {
        m_strFailure += ": " + Platform::ErrorCodeText(error);
    }
    return 1;
}

// Used for messages and for the name given to an ERawFile. With root /g, folder Data and name
// a.dat it gives /g/Data/a.dat; an empty folder gives /g/a.dat.
std::string EPatchStage::Display(const std::string& folder, const std::string& name) const {
    std::string path = m_hRoot != nullptr ? m_strRoot : std::string();
    if (!folder.empty()) {
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += folder;
    }
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path + name;
}

EPatchStage::BeginResult EPatchStage::Begin(const char* pszFolder) {
    // The folder cache is keyed by the path as given without a root and by the relative path with
    // one, so it is emptied before the root changes.
    Close();
    Platform::DirectoryHandle hRoot = nullptr;
    const uint32_t error = Platform::OpenDirectory(pszFolder, &hRoot);
    if (error != Platform::kErrorSuccess) {
        Fail("opening the game folder", pszFolder != nullptr ? pszFolder : "", error);
        return kFolderFailed;
    }
    const uint32_t lockError = Platform::TryLockDirectory(hRoot);
    if (lockError != Platform::kErrorSuccess) {
        Platform::CloseDirectory(hRoot);
        if (lockError == Platform::kErrorSharingViolation) {
            Fail("locking the game folder", pszFolder, Platform::kErrorSuccess);
            m_strFailure += ": another patch program is patching this folder";
            return kFolderBusy;
        }
        Fail("locking the game folder", pszFolder, lockError);
        return kFolderFailed;
    }
    m_hRoot = hRoot;
    m_strRoot = Platform::DirectoryPath(hRoot);
    return kBegun;
}

void EPatchStage::Release(Entry& entry) {
    if (entry.held != nullptr) {
        Platform::CloseFile(entry.held);
        entry.held = nullptr;
    }
}

// Returns the hook it replaces so that a caller can put it back; null turns the hook off. The hook
// is shared by all stages in the process.
EPatchStage::BeforePlaceHook EPatchStage::SetBeforePlaceHook(BeforePlaceHook hook) {
    const BeforePlaceHook previous = g_pfnBeforePlace;
    g_pfnBeforePlace = hook;
    return previous;
}

// With a root, opens one component at a time from its parent's handle, calling itself for the
// parent: for Data/Map it opens Data from the root, then Map from Data. Handles stay cached and
// belong to the stage, so callers must not close them. On null, m_strFolderFailed and
// m_nFolderError describe the folder that failed, which may be a parent of the one asked for.
Platform::DirectoryHandle EPatchStage::Folder(const std::string& folder) {
    auto found = m_folders.find(folder);
    if (found != m_folders.end()) {
        return found->second;
    }
    Platform::DirectoryHandle handle = nullptr;
    if (m_hRoot == nullptr) {
        const uint32_t error = Platform::OpenDirectory(folder.c_str(), &handle);
        if (error != Platform::kErrorSuccess) {
            m_strFolderFailed = folder;
            m_nFolderError = error;
            return nullptr;
        }
    } else if (folder.empty()) {
        return m_hRoot;
    } else {
        const size_t slash = folder.find_last_of('/');
        Platform::DirectoryHandle parent =
            Folder(slash == std::string::npos ? std::string() : folder.substr(0, slash));
        if (parent == nullptr) {
            return nullptr;  // the failure is the parent's
        }
        const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
        uint32_t error = Platform::OpenDirectoryAt(parent, name.c_str(), &handle);
        if (error != Platform::kErrorSuccess) {
            // The system's reason for what is there: nothing, a link, a file.
            Platform::EntryInformation info;
            const std::string entry = Platform::FindNameAt(parent, name.c_str());
            if (Platform::QueryEntryAt(parent, entry.c_str(), &info) == Platform::kErrorSuccess) {
                error = !info.exists      ? Platform::kErrorFileNotFound
                        : info.link       ? Platform::kErrorCantResolveFilename
                        : !info.directory ? Platform::kErrorPathNotFound
                                          : error;
            }
            m_strFolderFailed = folder;
            m_nFolderError = error;
            return nullptr;
        }
    }
    m_folders[folder] = handle;
    return handle;
}

int EPatchStage::FailFolder(const std::string& step) {
    std::string path = m_strFolderFailed;
    if (m_hRoot != nullptr) {
        path = Display(m_strFolderFailed, "");
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
    }
    return Fail(step, path, m_nFolderError);
}

// Turns a path into a key for Folder and a last component. Without a root, a/b/ gives a and b, a
// bare x gives . and x, and /x gives / and x. With root /g, /g/Data/x.dat gives Data and x.dat,
// and a path outside /g is refused. Use the results only when this returns true.
bool EPatchStage::Split(const char* pszPath, std::string* pFolder, std::string* pName) {
    if (pszPath == nullptr || pszPath[0] == '\0') {
        return false;
    }
    std::string path = pszPath;
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.find_last_of('/');
    *pName = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (folder.empty()) {
        folder = "/";
    }
    if (!IsPlainName(*pName)) {
        return false;
    }
    if (m_hRoot == nullptr) {
        *pFolder = folder;
        return true;
    }
    // Inside the game folder: the folder path relative to it, each
    // component as the folder spells it.
    std::string full;
    if (Platform::GetFullPathName(folder.c_str(), &full, nullptr) != Platform::kErrorSuccess) {
        return false;
    }
    while (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    std::string root;
    Platform::GetFullPathName(m_strRoot.c_str(), &root, nullptr);
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (full == root) {
        pFolder->clear();
        return true;
    }
    // The added slash makes the comparison end at a whole component, so that with root /g the
    // folder /g2/Data is refused.
    const std::string prefix = root == "/" ? root : root + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::string relative;
    std::string rest = full.substr(prefix.size());
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string component = rest.substr(start, end - start);
        if (!IsPlainName(component)) {
            return false;
        }
        Platform::DirectoryHandle parent = Folder(relative);
        if (parent == nullptr) {
            return false;
        }
        relative += (relative.empty() ? "" : "/") + Platform::FindNameAt(parent, component.c_str());
        start = end + 1;
    }
    *pFolder = relative;
    return true;
}

std::string EPatchStage::FreshName() {
    char name[40];
    std::snprintf(name, sizeof name, ".~qgx%016llx", static_cast<unsigned long long>(RandomWord()));
    return name;
}

// Appends one line; without a root there is no journal and this succeeds. The file is made with
// the first line and must not exist yet, so a journal left by an interrupted patch has to go
// through Recover first. A flush also carries the earlier, unflushed lines to disk.
bool EPatchStage::Journal(const std::string& line, bool bFlush) {
    if (m_hRoot == nullptr) {
        return true;
    }
    if (m_hJournal == nullptr) {
        const uint32_t error = Platform::CreateNewFileAt(m_hRoot, kJournalName, 0600, &m_hJournal);
        if (error != Platform::kErrorSuccess) {
            Fail("writing the journal", Display("", kJournalName), error);
            return false;
        }
    }
    const std::string text = line + "\n";
    uint32_t written = 0;
    uint32_t error =
        Platform::WriteFile(m_hJournal, text.data(), static_cast<uint32_t>(text.size()), &written);
    if (error == Platform::kErrorSuccess && bFlush) {
        error = Platform::FlushFile(m_hJournal);
        if (error == Platform::kErrorSuccess) {
            // The folder is flushed too, so that the journal's name is on disk and not just its
            // content.
            error = Platform::FlushDirectory(m_hRoot);
        }
    }
    if (error != Platform::kErrorSuccess || written != text.size()) {
        Fail("writing the journal", Display("", kJournalName), error);
        return false;
    }
    Step();
    return true;
}

// Does nothing unless this stage opened the journal, so one left by an interrupted patch stays for
// Recover.
void EPatchStage::EndJournal() {
    if (m_hJournal != nullptr) {
        Platform::CloseFile(m_hJournal);
        m_hJournal = nullptr;
        Platform::DeleteFileAt(m_hRoot, kJournalName);
        Platform::FlushDirectory(m_hRoot);
    }
}

// Reads the journal into entries, then compares what each name holds now with the recorded device
// and id, since the kill may have fallen between any two steps. A failure returns before the
// journal is deleted, so a later call can start over. 0 also covers the case of no journal;
// m_bRecovered tells whether one was handled.
int EPatchStage::Recover() {
    m_bRecoveredFinished = false;
    m_bRecovered = false;
    if (m_hRoot == nullptr) {
        return 0;
    }
    Platform::FileHandle hJournal = nullptr;
    uint32_t error =
        Platform::OpenRegularFileAt(m_hRoot, kJournalName, Platform::kFileAccessRead, 0, &hJournal);
    if (error == Platform::kErrorFileNotFound) {
        return 0;
    }
    if (error != Platform::kErrorSuccess) {
        return Fail("reading the journal of an interrupted patch", Display("", kJournalName),
                    error);
    }
    std::string text;
    char buffer[8192];
    for (uint32_t got = 0;
         Platform::ReadFile(hJournal, buffer, sizeof buffer, &got) == Platform::kErrorSuccess &&
         got != 0;) {
        text.append(buffer, got);
        if (text.size() > (64u << 20)) {
            break;
        }
    }
    Platform::CloseFile(hJournal);

    std::vector<Entry> entries;
    bool bInstalling = false;
    bool bCommitting = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = SplitFields(line);
        if (fields[0] == "I" && fields.size() == 1) {
            bInstalling = true;
        } else if (fields[0] == "C" && fields.size() == 1) {
            bCommitting = true;
        } else if (fields[0] == "U" && fields.size() == 1) {
            bCommitting = false;  // the patch was being taken back after all
        } else if (fields[0] == "T" && fields.size() == 6) {
            Entry entry;
            entry.folder = fields[1];
            entry.target = fields[2];
            entry.temporary = fields[3];
            entry.device = std::strtoull(fields[4].c_str(), nullptr, 10);
            entry.id = std::strtoull(fields[5].c_str(), nullptr, 10);
            // The folder is checked component by component and the entry dropped if one is not
            // plain; an empty folder means the root and passes.
            bool bValid = IsPlainName(entry.target) && IsTemporaryName(entry.temporary);
            size_t start = 0;
            while (bValid && !entry.folder.empty() && start <= entry.folder.size()) {
                size_t end = entry.folder.find('/', start);
                if (end == std::string::npos) {
                    end = entry.folder.size();
                }
                bValid = IsPlainName(entry.folder.substr(start, end - start));
                start = end + 1;
            }
            if (bValid) {
                entries.push_back(entry);
            }
        }
        // Anything else (a line cut short by the kill) is passed over.
    }

    // Undone in reverse order, finished in any.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        Platform::DirectoryHandle folder = Folder(it->folder);
        if (folder == nullptr) {
            continue;  // the folder went away, and its files with it
        }
        Platform::EntryInformation target, temporary;
        Platform::QueryEntryAt(folder, it->target.c_str(), &target);
        Platform::QueryEntryAt(folder, it->temporary.c_str(), &temporary);
        // Say the old file has id 40 and the new one 50. Before the swap the target is 40 and the
        // temporary 50, so the temporary is deleted. After it the target is 50 and the temporary
        // 40, so the rename brings 40 back. Once that is done the target is 40 and the temporary
        // gone; nothing matches and the entry is left alone, which lets recovery itself be
        // interrupted and repeated.
        const bool bNewInPlace =
            target.exists && target.device == it->device && target.id == it->id;
        const bool bNewAtTemporary =
            temporary.exists && temporary.device == it->device && temporary.id == it->id;
        if (bCommitting) {
            // The patch went in: what is left under a temporary name is a
            // backup (or a temporary never installed, which cannot be).
            if (temporary.exists && !bNewAtTemporary && temporary.regular) {
                error = Platform::DeleteFileAt(folder, it->temporary.c_str());
            }
        } else if (bInstalling && bNewInPlace) {
            // Put back: the old file under the temporary name, or nothing.
            if (temporary.exists && temporary.regular) {
                error = Platform::RenameAt(folder, it->temporary.c_str(), it->target.c_str());
            } else {
                error = Platform::DeleteFileAt(folder, it->target.c_str());
            }
        } else if (bNewAtTemporary) {
            error = Platform::DeleteFileAt(folder, it->temporary.c_str());
        } else {
            error = Platform::kErrorSuccess;
        }
        if (error != Platform::kErrorSuccess && error != Platform::kErrorFileNotFound) {
            return Fail("recovering an interrupted patch", Display(it->folder, it->target), error);
        }
        Step();
    }
    // The subfolders' renames and deletions must reach the disk before the journal goes; otherwise
    // a crash could lose some of them with nothing left to redo them from.
    for (auto& [path, handle] : m_folders) {
        Platform::FlushDirectory(handle);
    }
    error = Platform::DeleteFileAt(m_hRoot, kJournalName);
    if (error != Platform::kErrorSuccess) {
        return Fail("removing the journal of an interrupted patch", Display("", kJournalName),
                    error);
    }
    Platform::FlushDirectory(m_hRoot);
    // True when the last C line was not followed by a U line, which lets the caller tell a
    // finished patch from one that was undone.
    m_bRecoveredFinished = bCommitting;
    m_bRecovered = true;
    return 0;
}

bool EPatchStage::CanEnter(const char* pszFolder) {
    std::string folder, name;
    if (!Split(pszFolder, &folder, &name)) {
        Fail("entering the folder", pszFolder != nullptr ? pszFolder : "",
             Platform::kErrorBadPathname);
        return false;
    }
    Platform::DirectoryHandle parent = Folder(folder);
    if (parent == nullptr) {
        FailFolder("entering the folder");
        return false;
    }
    Platform::EntryInformation info;
    const std::string found = Platform::FindNameAt(parent, name.c_str());
    if (Platform::QueryEntryAt(parent, found.c_str(), &info) != Platform::kErrorSuccess) {
        return false;
    }
    if (!info.exists) {
        return true;  // fails at its first file, as nothing is created
    }
    const std::string path = (m_hRoot != nullptr && folder.empty()) ? found : folder + "/" + found;
    if (Folder(path) == nullptr) {
        FailFolder("entering the folder");
        return false;
    }
    return true;
}

// Returns 0 with the handle attached to pFile, 2 for something that is neither file, link nor
// folder, such as a pipe, and 1 for other failures. A missing file gives 1 but leaves m_strFailure
// as it was.
int EPatchStage::OpenExisting(const char* pszPath, uint32_t nMode, ERawFile* pFile) {
    std::string folder, name;
    if (pFile == nullptr || !Split(pszPath, &folder, &name)) {
        return 1;
    }
    Platform::DirectoryHandle handle = Folder(folder);
    if (handle == nullptr) {
        return 1;
    }
    const std::string found = Platform::FindNameAt(handle, name.c_str());
    Platform::EntryInformation info;
    if (Platform::QueryEntryAt(handle, found.c_str(), &info) == Platform::kErrorSuccess &&
        info.exists && !info.regular && !info.link && !info.directory) {
        Fail("opening", Display(folder, found), Platform::kErrorSuccess);
        m_strFailure += ": not a regular file";
        return 2;
    }
    uint32_t access = 0;
    access |= (nMode & VSL_FILE_READ) ? Platform::kFileAccessRead : 0u;
    access |= (nMode & VSL_FILE_WRITE) ? Platform::kFileAccessWrite : 0u;
    Platform::FileHandle hFile = nullptr;
    const uint32_t error = Platform::OpenRegularFileAt(handle, found.c_str(), access, 0, &hFile);
    if (error != Platform::kErrorSuccess) {
        if (error != Platform::kErrorFileNotFound) {
            Fail("opening", Display(folder, found), error);
        }
        return 1;
    }
    pFile->Attach(hFile, Display(folder, found).c_str(), nMode);
    return 0;
}

bool EPatchStage::CanReplace(const char* pszTarget) {
    std::string folder, name;
    if (!Split(pszTarget, &folder, &name)) {
        Fail("checking", pszTarget != nullptr ? pszTarget : "", Platform::kErrorBadPathname);
        return false;
    }
    Platform::DirectoryHandle handle = Folder(folder);
    if (handle == nullptr) {
        FailFolder("opening the folder");
        return false;
    }
    const std::string found = Platform::FindNameAt(handle, name.c_str());
    Platform::EntryInformation info;
    uint32_t error = Platform::QueryEntryAt(handle, found.c_str(), &info);
    if (error != Platform::kErrorSuccess) {
        Fail("checking", Display(folder, found), error);
        return false;
    }
    if (!info.exists || info.link) {
        return true;
    }
    if (!info.regular) {
        Fail("checking", Display(folder, found), Platform::kErrorSuccess);
        m_strFailure += ": not a regular file";
        return false;
    }
    // Tested on its own because a privileged user can open a read-only file for writing, so the
    // probe below would not stop at it. Mode 0444 shares no bit with 0222 and is refused; 0644 has
    // the owner's write bit and goes on.
    if ((info.mode & 0222) == 0) {
        Fail("checking", Display(folder, found), Platform::kErrorSuccess);
        m_strFailure += ": the file is read-only";
        return false;
    }
    Platform::FileHandle hProbe = nullptr;
    error =
        Platform::OpenRegularFileAt(handle, found.c_str(), Platform::kFileAccessWrite, 0, &hProbe);
    if (error != Platform::kErrorSuccess) {
        Fail("opening for writing", Display(folder, found), error);
        return false;
    }
    Platform::CloseFile(hProbe);
    return true;
}

// Makes an empty file under a fresh name, hands its open handle to pFile for the caller to write,
// and lists an entry for it. Call Stage when the file is complete and before making the next one,
// since Stage looks only at the last entry and Install passes over those not staged.
int EPatchStage::CreateTemporary(const char* pszTarget, ERawFile* pFile) {
    std::string folder, name;
    if (pFile == nullptr || !Split(pszTarget, &folder, &name)) {
        return Fail("making a temporary file for", pszTarget != nullptr ? pszTarget : "",
                    Platform::kErrorBadPathname);
    }
    Platform::DirectoryHandle handle = Folder(folder);
    if (handle == nullptr) {
        return FailFolder("opening the folder");
    }
    const std::string target = Platform::FindNameAt(handle, name.c_str());
    // The new file takes the permissions of the one it replaces.
    Platform::EntryInformation old;
    Platform::QueryEntryAt(handle, target.c_str(), &old);
    const bool bKeepsOld = old.exists && old.regular;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = FreshName();
        Platform::FileHandle hNew = nullptr;
        uint32_t error = Platform::CreateNewFileAt(handle, temporary.c_str(), 0600, &hNew);
        if (error == Platform::kErrorFileExists) {
            continue;
        }
        if (error != Platform::kErrorSuccess) {
            return Fail("making a temporary file for", Display(folder, target), error);
        }
        Entry entry;
        entry.folder = folder;
        entry.target = target;
        entry.temporary = temporary;
        Platform::GetFileId(hNew, &entry.device, &entry.id);
        // An open copy of the handle keeps the system from giving the file's id to another file,
        // and Install compares by that id. At most kMaxHeldFiles copies are open at a time;
        // further entries go without one.
        size_t held = 0;
        for (const Entry& other : m_entries) {
            held += other.held != nullptr ? 1 : 0;
        }
        if (held < kMaxHeldFiles) {
            Platform::DuplicateFileHandle(hNew, &entry.held);
        }
        // The entry is listed before the steps that can fail, so that Discard also deletes a
        // temporary whose permissions or journal line failed.
        m_entries.push_back(entry);
        error = Platform::SetFileOwnership(hNew, bKeepsOld ? old.mode : kNewFileMode,
                                           bKeepsOld ? &old : nullptr);
        pFile->Attach(hNew, Display(folder, temporary).c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE);
        if (error != Platform::kErrorSuccess) {
            return Fail("setting the permissions of", Display(folder, temporary), error);
        }
        if (!Journal("T\t" + folder + "\t" + target + "\t" + temporary + "\t" +
                         std::to_string(entry.device) + "\t" + std::to_string(entry.id),
                     false)) {
            return 1;
        }
        return 0;
    }
    return Fail("making a temporary file for", Display(folder, target), Platform::kErrorFileExists);
}

void EPatchStage::Stage() {
    if (!m_entries.empty() && m_entries.back().state == State::Writing) {
        m_entries.back().state = State::Staged;
    }
}

size_t EPatchStage::GetStagedCount() const {
    size_t count = 0;
    for (const Entry& entry : m_entries) {
        count += entry.state != State::Writing ? 1 : 0;
    }
    return count;
}

// Swaps the staged files in, in the order they were made. m_bInstalled is set only when all of
// them are in; a failure on the way takes back those already swapped and drops the rest. After
// success the old files remain as backups until Commit or Rollback.
int EPatchStage::Install() {
    // The journal says that renames begin before the first one does.
    if (!Journal("I", true)) {
        Discard();
        return 1;
    }
    for (Entry& entry : m_entries) {
        if (entry.state != State::Staged) {
            continue;
        }
        Platform::DirectoryHandle folder = Folder(entry.folder);
        Platform::EntryInformation target;
        uint32_t error = folder != nullptr
                             ? Platform::QueryEntryAt(folder, entry.target.c_str(), &target)
                             : Platform::kErrorPathNotFound;
        if (error == Platform::kErrorSuccess && target.exists && !target.regular && !target.link) {
            error = Platform::kErrorAccessDenied;
        }
        if (error == Platform::kErrorSuccess && g_pfnBeforePlace != nullptr) {
            g_pfnBeforePlace(Platform::DirectoryPath(folder), entry.temporary, entry.target);
        }
        if (error == Platform::kErrorSuccess) {
            // The old file and the new one trade names in one step: the old
            // one stays as the backup under the temporary's name.
            entry.replaces = target.exists;
            error =
                target.exists
                    ? Platform::ExchangeAt(folder, entry.target.c_str(), entry.temporary.c_str())
                    : Platform::RenameAt(folder, entry.temporary.c_str(), entry.target.c_str());
        }
        if (error != Platform::kErrorSuccess) {
            Fail("putting in place", Display(entry.folder, entry.target), error);
            const std::string failure = m_strFailure;
            // Undo must come before Discard, which empties the list that Undo finds the backups
            // by. If the third of three files fails, the second and the first are put back in that
            // order, then the third's temporary is deleted.
            Undo();
            Discard();
            m_strFailure = failure;
            return 1;
        }
        // Marked before the check below, so that Undo takes this entry back too when the check
        // fails.
        entry.state = State::Installed;
        Step();
        // The name must now hold the file that was written: whoever may
        // change the folder could have put a link or another file in the
        // temporary's place between its writing and the rename. Then the
        // patch does not go in (the name is put back as it was).
        Platform::EntryInformation placed;
        error = Platform::QueryEntryAt(folder, entry.target.c_str(), &placed);
        Release(entry);
        if (error != Platform::kErrorSuccess || !placed.exists || !placed.regular ||
            placed.device != entry.device || placed.id != entry.id) {
            Fail("putting in place", Display(entry.folder, entry.target),
                 error != Platform::kErrorSuccess ? error : Platform::kErrorSuccess);
            if (error == Platform::kErrorSuccess) {
                m_strFailure += ": the name does not hold the file that was written (" +
                                std::string(placed.link ? "a link" : "another file") +
                                " was put in the temporary's place)";
            }
            const std::string failure = m_strFailure;
            Undo();
            Discard();
            m_strFailure = failure;
            return 1;
        }
    }
    m_bInstalled = true;
    return 0;
}

// Goes backwards because one target may have been installed twice. The first temporary then holds
// the original and the second holds the first new file, so only undoing the second one first ends
// with the original.
void EPatchStage::Undo() {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->state != State::Installed) {
            continue;
        }
        Platform::DirectoryHandle folder = Folder(it->folder);
        if (folder != nullptr) {
            if (it->replaces) {
                Platform::RenameAt(folder, it->temporary.c_str(), it->target.c_str());
            } else {
                Platform::DeleteFileAt(folder, it->target.c_str());
            }
        }
        // Nothing of this entry is left to remove.
        Release(*it);
        it->temporary.clear();
        it->state = State::Staged;
        Step();
    }
}

// From here on an interruption makes Recover finish the patch instead of undoing it, but the
// backups are still there, so Rollback remains possible. A repeated call writes no second line.
// Gives 1 when nothing is installed or the line cannot be written.
int EPatchStage::MarkCommitted() {
    if (!m_bInstalled) {
        return 1;
    }
    if (!m_bCommitMarked) {
        if (!Journal("C", true)) {
            return 1;
        }
        m_bCommitMarked = true;
    }
    return 0;
}

void EPatchStage::Rollback() {
    if (!m_bInstalled) {
        return;
    }
    if (m_bCommitMarked) {
        // The U line is written before any backup is moved. If the program died during Undo with C
        // as the last word, Recover would delete the remaining backups and leave some files new
        // and some old.
        Journal("U", true);
        m_bCommitMarked = false;
    }
    Undo();
    // Cleared before Discard, which returns at once while it is set.
    m_bInstalled = false;
    Discard();
}

// Makes the patch final by deleting the backups. The C line goes first unless MarkCommitted wrote
// it: without it, Recover would take a new file whose backup is gone for one that had replaced
// nothing, and delete it.
void EPatchStage::Commit() {
    if (!m_bCommitMarked) {
        Journal("C", true);
    }
    m_bCommitMarked = false;
    for (Entry& entry : m_entries) {
        // Only a swapped entry has a backup; one that replaced nothing was renamed away from its
        // temporary name.
        if (entry.state == State::Installed && entry.replaces) {
            if (Platform::DirectoryHandle folder = Folder(entry.folder)) {
                Platform::DeleteFileAt(folder, entry.temporary.c_str());
            }
            Step();
        }
        Release(entry);
    }
    m_entries.clear();
    m_bInstalled = false;
    // The journal goes last, so that after an interruption among the deletions Recover can remove
    // the remaining backups.
    EndJournal();
}

void EPatchStage::Discard() {
    if (m_bInstalled) {
        return;  // installed files are undone by Rollback or kept by Commit
    }
    for (Entry& entry : m_entries) {
        // An empty temporary name marks an entry that Undo has already dealt with.
        if (entry.state != State::Installed && !entry.temporary.empty()) {
            if (Platform::DirectoryHandle folder = Folder(entry.folder)) {
                Platform::DeleteFileAt(folder, entry.temporary.c_str());
            }
        }
        Release(entry);
    }
    m_entries.clear();
    EndJournal();
}
