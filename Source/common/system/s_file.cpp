/*
 * Implements a file object over a platform handle, together with path operations that need no open
 * file. Wide paths are narrowed to UTF-8 for the platform calls, and platform error codes come
 * back as 0 or 1, a count, or null. The member path operations first resolve their argument
 * against the folder of the path the object was opened with, then go to the Plain functions or to
 * a new open. The handle is the central state: Open replaces it, Close and the destructor release
 * it, and file operations without one report 0, 1, null or false. Wildcard matching serves state
 * queries whose last component is a pattern.
 */
#include "common/system/s_file.h"

#include <string>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_registry_key.h"
#include "platform/core/clock.h"
#include "platform/core/error_code.h"
#include "platform/io/directory.h"
#include "platform/io/user_folders.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SFile, "SSystem::SFile", SSystem::SFileInterface)

namespace SSystem {

namespace {

bool IsSeparator(char16_t wch) {
    return wch == u'\\' || wch == u'/';
}

bool TextEquals(const char16_t* pA, const char16_t* pB) {
    return vslCompareText(pA, pB) == 0;
}

Platform::FileShare ShareOf(uint32_t nMode) {
    uint32_t nShare = 0;
    if (nMode & SFILE_OPEN_SHARE_READ) {
        nShare |= Platform::kFileShareRead;
    }
    if (nMode & SFILE_OPEN_SHARE_WRITE) {
        nShare |= Platform::kFileShareWrite;
    }
    return static_cast<Platform::FileShare>(nShare);
}

// Only the read and write bits count here; a mode with neither asks the platform for no access at
// all.
uint32_t AccessOf(uint32_t nMode) {
    uint32_t nAccess = 0;
    if (nMode & SFILE_OPEN_READ) {
        nAccess |= Platform::kFileAccessRead;
    }
    if (nMode & SFILE_OPEN_WRITE) {
        nAccess |= Platform::kFileAccessWrite;
    }
    return nAccess;
}

void ToDateTime(const Platform::LocalTime& t, DATE_TIME& dt) {
    dt.m_nYear = t.year;
    dt.m_nMonth = t.month;
    dt.m_nDay = t.day;
    dt.m_nDayOfWeek = t.dayOfWeek;
    dt.m_nHour = t.hour;
    dt.m_nMinute = t.minute;
    dt.m_nSecond = t.second;
    dt.m_nMillisecond = t.millisecond;
}

// Fills a state record from what the file system says of an entry.
void FillState(const Platform::FileInformation& info, FILE_STATE& state) {
    // Attributes and size are filled for every entry, but each time only when it converts to local
    // time. A time without its flag keeps whatever the record held before, so readers must test
    // m_nValidFlags first.
    state.m_nValidFlags = SFILE_STATE_ATTRIBUTES | SFILE_STATE_SIZE;
    state.m_nAttributes = SFILE_ATTRIBUTE_OWNER_RWX;
    if (info.attributes & Platform::kFileAttributeDirectory) {
        state.m_nAttributes |= SFILE_ATTRIBUTE_DIRECTORY;
    }
    state.m_nSize = info.size;
    Platform::LocalTime t{};
    if (Platform::UnixTimeToLocalTime(info.lastAccessNanoseconds, t)) {
        ToDateTime(t, state.m_dtAccess);
        state.m_nValidFlags |= SFILE_STATE_ACCESS_TIME;
    }
    if (Platform::UnixTimeToLocalTime(info.lastWriteNanoseconds, t)) {
        ToDateTime(t, state.m_dtWrite);
        state.m_nValidFlags |= SFILE_STATE_WRITE_TIME;
    }
    if (Platform::UnixTimeToLocalTime(info.creationNanoseconds, t)) {
        ToDateTime(t, state.m_dtCreation);
        state.m_nValidFlags |= SFILE_STATE_CREATION_TIME;
    }
}

// The scan starts at nFrom, the start of the last component in the one call made here, so a '*' or
// '?' in a folder name does not turn the path into a pattern.
bool HasWildcard(const char16_t* pText, uint32_t nFrom) {
    for (uint32_t i = nFrom; pText[i] != 0; ++i) {
        if (pText[i] == u'*' || pText[i] == u'?') {
            return true;
        }
    }
    return false;
}

// Lists a folder ("" is the current one).
bool ListEntries(const char16_t* pwszDirectory, std::vector<Platform::DirectoryEntry>& entries) {
    std::string strDir = SFileNarrowPath(pwszDirectory);
    if (strDir.empty()) {
        strDir = ".";
    }
    return Platform::ListDirectoryEntries(strDir.c_str(), &entries) == Platform::kErrorSuccess;
}

void AddName(SStringArray& names, const char* pszName) {
    // The array receives a pointer to a newly allocated string, and nothing here keeps or frees it
    // afterwards.
    SString* pName = new SString(pszName);
    if (pName != nullptr) {
        names.Add(pName);
    }
}

}  // namespace

// Converts in two passes: the first call, with no buffer, yields the byte count, and the second
// fills a string of that size. An empty result stands both for an empty path and for a failed
// conversion, and ListEntries reads it as the current folder.
std::string SFileNarrowPath(const char16_t* pwszPath) {
    std::string str;
    uint32_t nUnits = vslTextLength(pwszPath);
    if (nUnits == 0) {
        return str;
    }
    int nBytes = vslUnicodeToUTF8(pwszPath, static_cast<int>(nUnits), nullptr, 0);
    if (nBytes <= 0) {
        return str;
    }
    str.resize(static_cast<size_t>(nBytes));
    vslUnicodeToUTF8(pwszPath, static_cast<int>(nUnits), str.data(), nBytes);
    return str;
}

// ---------------------------------------------------------------------------
// the object

SFile::SFile() : m_hFile(nullptr), m_nMode(0) {}

// Takes over a handle that is already open, which the destructor will close. Duplicate builds its
// copies this way.
SFile::SFile(const SString& strPath, Platform::FileHandle hFile, uint32_t nMode)
    : m_strPath(strPath), m_hFile(hFile), m_nMode(nMode) {}

SFile::~SFile() {
    if (m_hFile != nullptr) {
        Platform::CloseFile(m_hFile);
        m_hFile = nullptr;
    }
}

// Any file already open is closed first, so a failed Open leaves the object without a handle. The
// path and mode are stored only on success; after a failure they still describe the previous open,
// and ResolvePath goes on using that older path.
int SFile::Open(const char16_t* pwszPath, uint32_t nMode) {
    Close();
    const Platform::FileCreation creation = (nMode & SFILE_OPEN_CREATE)
                                                ? Platform::FileCreation::CreateAlways
                                                : Platform::FileCreation::OpenExisting;
    const uint32_t nAccess = AccessOf(nMode);
    const uint32_t nShare = ShareOf(nMode);
    Platform::FileHandle hFile = nullptr;
    // Creating overrides the regular-file restriction: with both bits set the flag is false and
    // the ordinary open with CreateAlways is used.
    const bool bRegularOnly =
        (nMode & SFILE_OPEN_REGULAR_ONLY) != 0 && (nMode & SFILE_OPEN_CREATE) == 0;
    if (pwszPath == nullptr || pwszPath[0] == 0 || TextEquals(pwszPath, u"<stdout>") ||
        TextEquals(pwszPath, u"<stdin>")) {
        if (bRegularOnly) {
            return 1;
        }
        // Selects the stream number: 1 for "<stdout>", provided the mode includes writing, and 0
        // for "<stdin>". A null or empty path also enters this branch, but only to be refused,
        // which is why the pointer is tested again before each comparison.
        uint32_t nWhich;
        if (pwszPath != nullptr && TextEquals(pwszPath, u"<stdout>") &&
            (nMode & SFILE_OPEN_WRITE)) {
            nWhich = 1;
        } else if (pwszPath != nullptr && TextEquals(pwszPath, u"<stdin>")) {
            nWhich = 0;
        } else {
            return 1;
        }
        if (Platform::OpenStandardStream(nWhich, nAccess, &hFile) != Platform::kErrorSuccess) {
            return 1;
        }
    } else {
        // Reading the second character is within bounds because an empty path was turned away
        // above; for a one-letter path it is the terminator. With a drive prefix, a drive that is
        // unknown or has no root ends the open before folders are created or a file is touched. A
        // letter outside ASCII is replaced by '?' for this test.
        if (pwszPath[1] == u':') {
            char szRoot[4] = {static_cast<char>(pwszPath[0] < 0x80 ? pwszPath[0] : '?'), ':', '\\',
                              0};
            uint32_t nType = Platform::GetDriveType(szRoot);
            if (nType == Platform::kDriveUnknown || nType == Platform::kDriveNoRootDir) {
                return 1;
            }
        }
        // Folders are made only when both the create and the create-folders bits are set. The
        // result is not looked at: if the folder is still missing, the open that follows is what
        // reports it.
        if ((nMode & SFILE_OPEN_CREATE) && (nMode & SFILE_OPEN_CREATE_DIRS)) {
            SString strDir = SString(pwszPath).GetDirectoryPart(u'\\');
            CreateDirectoryTree(strDir.GetData());
        }
        std::string strPath = SFileNarrowPath(pwszPath);
        const uint32_t nError =
            bRegularOnly ? Platform::OpenRegularFile(strPath.c_str(), nAccess, nShare, &hFile)
                         : Platform::OpenFile(strPath.c_str(), nAccess, nShare, creation, &hFile);
        if (nError != Platform::kErrorSuccess) {
            return 1;
        }
    }
    // Reached only with a valid handle, so the three members change together and always describe
    // the same open.
    m_hFile = hFile;
    m_strPath.AssignText(pwszPath);
    m_nMode = nMode;
    return 0;
}

void SFile::Close() {
    if (m_hFile != nullptr) {
        Platform::CloseFile(m_hFile);
        m_hFile = nullptr;
    }
}

// The stored time is the last write time, given as local time. The record is written only after
// both the query and the conversion succeed, so on 1 it is unchanged.
int SFile::GetFileTime(DATE_TIME& dt) {
    int64_t nTime = 0;
    Platform::LocalTime t{};
    if (m_hFile == nullptr ||
        Platform::GetFileWriteTime(m_hFile, &nTime) != Platform::kErrorSuccess ||
        !Platform::UnixTimeToLocalTime(nTime, t)) {
        return 1;
    }
    ToDateTime(t, dt);
    return 0;
}

// The reverse of GetFileTime: the fields are taken as local time and set as the last write time. A
// date the platform cannot convert gives 1 before the file is touched, thanks to the order of the
// tests.
int SFile::SetFileTime(const DATE_TIME& dt) {
    Platform::LocalTime t{};
    t.year = dt.m_nYear;
    t.month = dt.m_nMonth;
    t.day = dt.m_nDay;
    t.dayOfWeek = dt.m_nDayOfWeek;
    t.hour = dt.m_nHour;
    t.minute = dt.m_nMinute;
    t.second = dt.m_nSecond;
    t.millisecond = dt.m_nMillisecond;
    int64_t nTime = 0;
    if (m_hFile == nullptr || !Platform::LocalTimeToUnixTime(t, &nTime) ||
        Platform::SetFileWriteTime(m_hFile, nTime) != Platform::kErrorSuccess) {
        return 1;
    }
    return 0;
}

// Relative names are looked up beside this file: for an object opened as "data\list.txt" the base
// is the folder part of that path, not the current folder. An object never opened passes the path
// through as it is. Close does not clear m_strPath, so the base survives it.
SString SFile::ResolvePath(const char16_t* pwszPath) const {
    if (m_strPath.IsEmpty()) {
        return SString(pwszPath);
    }
    return m_strPath.GetDirectoryPart(u'\\').CombinePath(pwszPath, u'\\');
}

// --- path operations ---

SFileInterface* SFile::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    // The new object is independent of this one, which only lends its folder for resolving the
    // path. The caller owns the result.
    SFile* pFile = new SFile;
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->Open(ResolvePath(pwszPath).GetData(), nMode) != 0) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

bool SFile::IsExistingFile(const char16_t* pwszPath) {
    FILE_STATE state{};
    // Any entry whose state can be read counts, folders included. A pattern in the last component
    // counts only when it picks out a single entry, as PlainQueryFileState requires.
    return PlainQueryFileState(ResolvePath(pwszPath).GetData(), state) == 0;
}

int SFile::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    return PlainQueryFileState(ResolvePath(pwszPath).GetData(), state);
}

void SFile::ListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    PlainListFiles(names, ResolvePath(pwszDirectory).GetData());
}

void SFile::ListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    PlainListDirectories(names, ResolvePath(pwszDirectory).GetData());
}

int SFile::RemoveFile(const char16_t* pwszPath) {
    return PlainRemoveFile(ResolvePath(pwszPath).GetData());
}

int SFile::CreateDirectory(const char16_t* pwszPath, uint32_t) {
    return PlainCreateDirectory(ResolvePath(pwszPath).GetData());
}

int SFile::RemoveDirectory(const char16_t* pwszPath) {
    return PlainRemoveDirectory(ResolvePath(pwszPath).GetData());
}

int SFile::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    return PlainRenameFile(ResolvePath(pwszExisting).GetData(), ResolvePath(pwszNew).GetData());
}

int SFile::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    // Only resolves the text; the file system is not asked, so 0 does not mean that the path
    // exists.
    strFull = ResolvePath(pwszPath);
    return 0;
}

// --- file operations ---

uint32_t SFile::Read(void* pBuffer, uint32_t nBytes) {
    // The platform's status is dropped, so a caller can judge the read only by the count returned;
    // without a handle that count is 0. Write works the same way.
    uint32_t nDone = 0;
    if (m_hFile != nullptr) {
        Platform::ReadFile(m_hFile, pBuffer, nBytes, &nDone);
    }
    return nDone;
}

uint32_t SFile::Write(const void* pBuffer, uint32_t nBytes) {
    uint32_t nDone = 0;
    if (m_hFile != nullptr) {
        Platform::WriteFile(m_hFile, pBuffer, nBytes, &nDone);
    }
    return nDone;
}

// Tries to open the path a second time, and falls back to duplicating the handle when that fails
// or when the object stands for a standard stream, which has no path to reopen. A copy made by the
// fallback keeps this object's mode unchanged; a reopened one gets the adjusted mode. The caller
// owns the copy.
SFileInterface* SFile::Duplicate() {
    if (m_hFile == nullptr) {
        return nullptr;
    }
    Platform::FileHandle hCopy = nullptr;
    uint32_t nMode = m_nMode;
    const bool bStandard =
        m_strPath.IsEmpty() || m_strPath == u"<stdout>" || m_strPath == u"<stdin>";
    if (!bStandard) {
        // A second, independent open of the same file, sharing what it asks.
        uint32_t nAccess = 0;
        uint32_t nShare = 0;
        // The create bit must go from the recorded mode, since the copy opens the existing file
        // and must not stand for one that creates it anew. The share bits are then added to match
        // the sharing the second open asks for: a read and write file shares both.
        uint32_t nNewMode = m_nMode & ~static_cast<uint32_t>(SFILE_OPEN_CREATE);
        if (m_nMode & SFILE_OPEN_READ) {
            nAccess |= Platform::kFileAccessRead;
            nShare |= Platform::kFileShareRead;
            nNewMode |= SFILE_OPEN_SHARE_READ;
        }
        if (m_nMode & SFILE_OPEN_WRITE) {
            nAccess |= Platform::kFileAccessWrite;
            nShare |= Platform::kFileShareWrite;
            nNewMode |= SFILE_OPEN_SHARE_WRITE;
        }
        std::string strPath = SFileNarrowPath(m_strPath.GetData());
        if (Platform::OpenFile(strPath.c_str(), nAccess, nShare,
                               Platform::FileCreation::OpenExisting,
                               &hCopy) == Platform::kErrorSuccess) {
            nMode = nNewMode;
        } else {
            hCopy = nullptr;
        }
    }
    if (hCopy == nullptr &&
        Platform::DuplicateFileHandle(m_hFile, &hCopy) != Platform::kErrorSuccess) {
        return nullptr;
    }
    SFile* pCopy = new SFile(m_strPath, hCopy, nMode);
    if (pCopy == nullptr) {
        Platform::CloseFile(hCopy);
    }
    return pCopy;
}

bool SFile::IsSeekable() {
    return m_hFile != nullptr;
}

uint64_t SFile::GetLength() {
    uint64_t nSize = 0;
    if (m_hFile == nullptr || Platform::GetFileSize(m_hFile, &nSize) != Platform::kErrorSuccess) {
        return 0;
    }
    return nSize;
}

uint64_t SFile::Seek(int64_t nOffset, int32_t nOrigin) {
    // An origin other than current or end counts from the beginning. The result 0 is both a real
    // position and the answer on failure or without a handle, so it proves nothing by itself; the
    // same goes for GetPosition.
    uint32_t nMethod = nOrigin == SFILE_SEEK_CURRENT ? Platform::kFileCurrent
                       : nOrigin == SFILE_SEEK_END   ? Platform::kFileEnd
                                                     : Platform::kFileBegin;
    uint64_t nPosition = 0;
    if (m_hFile == nullptr ||
        Platform::SeekFile(m_hFile, nOffset, nMethod, &nPosition) != Platform::kErrorSuccess) {
        return 0;
    }
    return nPosition;
}

uint64_t SFile::GetPosition() {
    uint64_t nPosition = 0;
    if (m_hFile == nullptr || Platform::SeekFile(m_hFile, 0, Platform::kFileCurrent, &nPosition) !=
                                  Platform::kErrorSuccess) {
        return 0;
    }
    return nPosition;
}

int SFile::SetEndOfFile() {
    if (m_hFile == nullptr || Platform::SetEndOfFile(m_hFile) != Platform::kErrorSuccess) {
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// plain operations

SFile* SFile::OpenPlainFile(const char16_t* pwszPath, uint32_t nMode) {
    SFile* pFile = new SFile;
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->Open(pwszPath, nMode) != 0) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

// Fills the state of one entry, named directly or by a pattern in the last component. A pattern
// must match a single entry: none or several give 1.
int SFile::PlainQueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    if (pwszPath == nullptr || pwszPath[0] == 0) {
        return 1;
    }
    SString strPath(pwszPath);
    uint32_t nName = static_cast<uint32_t>(strPath.FindFileNameIndex(u'\\'));
    if (!HasWildcard(pwszPath, nName)) {
        Platform::FileInformation info;
        std::string strNarrow = SFileNarrowPath(pwszPath);
        if (Platform::QueryFileInformation(strNarrow.c_str(), &info) != Platform::kErrorSuccess) {
            return 1;
        }
        FillState(info, state);
        return 0;
    }
    // A pattern in the last component: the entries of its folder that match,
    // in name order.
    SString strDir = strPath.GetDirectoryPart(u'\\');
    std::vector<Platform::DirectoryEntry> entries;
    if (!ListEntries(strDir.GetData(), entries)) {
        return 1;
    }
    const char16_t* pwszPattern = pwszPath + nName;
    int nFound = 0;
    for (const Platform::DirectoryEntry& entry : entries) {
        SString strName(entry.name.c_str());
        if (!vslMatchWildcard(pwszPattern, strName.GetData())) {
            continue;
        }
        // The first match supplies the state. If its information cannot be read it is passed over
        // uncounted, and the next match takes its place. The folder part is joined to the name
        // without a separator, so this relies on GetDirectoryPart keeping the trailing one.
        if (nFound == 0) {
            std::string strFull = SFileNarrowPath(strDir.GetData()) + entry.name;
            Platform::FileInformation info;
            if (Platform::QueryFileInformation(strFull.c_str(), &info) != Platform::kErrorSuccess) {
                continue;
            }
            FillState(info, state);
        }
        // A second match settles the answer, so the loop stops there. With "a.txt" and "b.txt" in
        // the folder, "*.txt" fills the state from "a.txt", counts to 2 and returns 1; after a
        // failure the state may therefore already be overwritten.
        if (++nFound > 1) {
            break;
        }
    }
    return nFound == 1 ? 0 : 1;
}

void SFile::PlainListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    // Cleared before the folder is read, so a folder that cannot be listed leaves an empty array
    // rather than the old names.
    names.RemoveAll();
    std::vector<Platform::DirectoryEntry> entries;
    if (!ListEntries(pwszDirectory, entries)) {
        return;
    }
    for (const Platform::DirectoryEntry& entry : entries) {
        if (!entry.isDirectory) {
            AddName(names, entry.name.c_str());
        }
    }
}

void SFile::PlainListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    names.RemoveAll();
    std::vector<Platform::DirectoryEntry> entries;
    if (!ListEntries(pwszDirectory, entries)) {
        return;
    }
    // The two dot names are put in by hand, ahead of the real folders, and only once the listing
    // has succeeded. An empty array therefore means the folder could not be read, while one
    // without subfolders still yields these two.
    AddName(names, ".");
    AddName(names, "..");
    for (const Platform::DirectoryEntry& entry : entries) {
        if (entry.isDirectory) {
            AddName(names, entry.name.c_str());
        }
    }
}

int SFile::PlainRemoveFile(const char16_t* pwszPath) {
    std::string strPath = SFileNarrowPath(pwszPath);
    return Platform::DeleteFile(strPath.c_str()) == Platform::kErrorSuccess ? 0 : 1;
}

int SFile::PlainCreateDirectory(const char16_t* pwszPath) {
    std::string strPath = SFileNarrowPath(pwszPath);
    return Platform::CreateDirectory(strPath.c_str()) == Platform::kErrorSuccess ? 0 : 1;
}

int SFile::PlainRemoveDirectory(const char16_t* pwszPath) {
    std::string strPath = SFileNarrowPath(pwszPath);
    return Platform::RemoveDirectory(strPath.c_str()) == Platform::kErrorSuccess ? 0 : 1;
}

int SFile::PlainRenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    std::string strFrom = SFileNarrowPath(pwszExisting);
    std::string strTo = SFileNarrowPath(pwszNew);
    return Platform::MoveFile(strFrom.c_str(), strTo.c_str()) == Platform::kErrorSuccess ? 0 : 1;
}

// Creates the missing folders from the top down by calling itself on the parent first. For
// "C:\a\b\" it strips the trailing separator, recurses to "C:\a" and then to "C:", where it stops,
// and creates "C:\a" and "C:\a\b" on the way back.
int SFile::CreateDirectoryTree(const char16_t* pwszPath) {
    SString strPath(pwszPath);
    while (!strPath.IsEmpty() && IsSeparator(strPath[strPath.GetLength() - 1])) {
        strPath.Resize(strPath.GetLength() - 1);
    }
    // Ends the recursion: an empty path or a bare drive such as "C:" has nothing to create and
    // counts as success.
    if (strPath.IsEmpty() || strPath[strPath.GetLength() - 1] == u':') {
        return 0;
    }
    FILE_STATE state{};
    if (PlainQueryFileState(strPath.GetData(), state) == 0) {
        return 0;
    }
    SString strParent = strPath.GetDirectoryPart(u'\\');
    // The parent must be shorter than the path, or the recursion would not end. Its result is
    // ignored; the return value is that of creating this folder alone.
    if (strParent.GetLength() < strPath.GetLength()) {
        CreateDirectoryTree(strParent.GetData());
    }
    return PlainCreateDirectory(strPath.GetData());
}

// Looks the name up in three steps: "Current", the table of user folders, then "AppInstalled";
// other names give 1. The output path is assigned only after the lookup behind it succeeded, so it
// stays as it was on 1.
int SFile::GetDefaultDirectory(SString& strPath, const char16_t* pwszName,
                               const char16_t* pwszPlacementId) {
    if (pwszName == nullptr) {
        return 1;
    }
    struct FolderName {
        const char16_t* m_pwszName;
        Platform::UserFolder m_folder;
    };
    static const FolderName kFolders[] = {
        {u"Windows", Platform::UserFolder::System},
        {u"WindowsSystem", Platform::UserFolder::SystemLibraries},
        {u"WindowsStartMenu", Platform::UserFolder::Applications},
        {u"WindowsDesktop", Platform::UserFolder::Desktop},
        {u"AppData", Platform::UserFolder::Data},
        {u"UserDocuments", Platform::UserFolder::Documents},
        {u"UserMusic", Platform::UserFolder::Music},
        {u"UserPictures", Platform::UserFolder::Pictures},
        {u"UserVideos", Platform::UserFolder::Videos},
        {u"WindowsCommonStartMenu", Platform::UserFolder::AllApplications},
        {u"WindowsProgramFiles", Platform::UserFolder::Programs},
    };
    std::string strFolder;
    if (TextEquals(pwszName, u"Current")) {
        if (Platform::GetCurrentDirectory(&strFolder) != Platform::kErrorSuccess) {
            return 1;
        }
        strPath.AssignAnsi(strFolder.c_str());
        return 0;
    }
    for (const FolderName& folder : kFolders) {
        if (TextEquals(pwszName, folder.m_pwszName)) {
            if (Platform::GetUserFolder(folder.m_folder, &strFolder) != Platform::kErrorSuccess) {
                return 1;
            }
            strPath.AssignAnsi(strFolder.c_str());
            return 0;
        }
    }
    // The only name that uses pwszPlacementId: it completes the name of the uninstall key whose
    // InstallLocation value is the answer.
    if (TextEquals(pwszName, u"AppInstalled")) {
        std::string strKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                             SFileNarrowPath(pwszPlacementId);
        ERegistryKey key;
        if (key.Open(Platform::kRegistryLocalMachine, strKey.c_str(), Platform::kRegistryRead) !=
            0) {
            return 1;
        }
        EString strValue = key.GetString("InstallLocation", "");
        strPath.AssignAnsi(strValue.GetText());
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// wildcards

bool vslMatchWildcard(const char16_t* pwszPattern, const char16_t* pwszName) {
    // Null counts as empty text here, and the two match only when both are empty. Even the pattern
    // "*" does not match a null name.
    if (pwszPattern == nullptr || pwszName == nullptr) {
        return pwszPattern == nullptr || pwszPattern[0] == 0
                   ? (pwszName == nullptr || pwszName[0] == 0)
                   : false;
    }
    const char16_t* p = pwszPattern;
    const char16_t* n = pwszName;
    size_t i = 0;
    size_t j = 0;
    auto same = [](char16_t a, char16_t b) { return vslToUpperAscii(a) == vslToUpperAscii(b); };
    // '.' followed by "*" and the end of the pattern.
    auto dotStarEnd = [p](size_t k) { return p[k] == u'.' && p[k + 1] == u'*' && p[k + 2] == 0; };
    // i is the place in the pattern and j the place in the name. The pattern drives the loop, and
    // j moves only when a character of the name is used up.
    while (p[i] != 0) {
        char16_t c = p[i++];
        if (c == u'*') {
            char16_t d = p[i];
            // A closing "*.*" accepts whatever is left of the name, with or without a dot, so
            // "*.*" matches "readme".
            if (dotStarEnd(i)) {
                return true;
            }
            // The star swallows characters up to the one that follows it in the pattern. At the
            // end of the pattern that is the terminator, so a last '*' takes the rest of the name.
            while (n[j] != 0 && n[j] != d) {
                ++j;
            }
            if (n[j] == 0 && d != 0) {
                return false;
            }
            if (d != u'*') {
                // Looks ahead with its own indexes and leaves i and j alone, since the main loop
                // matches the same text again. For "*.txt" and "a.txt" the star stops at the dot,
                // the look-ahead agrees on it and ends, and the main loop then goes through
                // ".txt".
                for (size_t k = i, m = j;; ++k, ++m) {
                    char16_t pc = p[k];
                    if (pc == u'?' || pc == u'*' || pc == 0) {
                        break;
                    }
                    if (!same(pc, n[m])) {
                        // The name ended just where the pattern has its final ".*", which may
                        // stand for no extension: "a*b.*" matches "ab".
                        if (n[m] == 0 && dotStarEnd(k)) {
                            return true;
                        }
                        return false;
                    }
                    if (pc == u'.') {
                        break;
                    }
                }
            }
        } else if (c == u'?') {
            char16_t d = p[i];
            if (n[j] == 0) {
                // At the end of the name the '?' matches nothing.
                continue;
            }
            // A '?' normally takes one character. When the name already shows the character after
            // the '?', the literal run that follows is compared first: if it fits here, the '?'
            // takes nothing, so "a?b" matches "ab"; if not, it takes one, so "?bc" matches "bbc".
            if (!same(n[j], d)) {
                ++j;
            } else {
                bool bRunMatches = true;
                for (size_t k = i, m = j;; ++k, ++m) {
                    char16_t pc = p[k];
                    if (pc == 0 || pc == u'.' || pc == u'*' || pc == u'?') {
                        break;
                    }
                    if (!same(pc, n[m])) {
                        bRunMatches = false;
                        break;
                    }
                }
                if (!bRunMatches) {
                    ++j;
                }
            }
        } else if (c == u'.' && n[j] == 0 && p[i] == u'*' && p[i + 1] == 0) {
            // A final ".*" also matches a name that has no extension, so "readme.*" accepts
            // "readme".
            return true;
        } else {
            if (n[j] == 0 || !same(c, n[j])) {
                return false;
            }
            ++j;
        }
    }
    // The pattern is used up, so the name must be as well: "ab" does not match "abc".
    return n[j] == 0;
}

}  // namespace SSystem
