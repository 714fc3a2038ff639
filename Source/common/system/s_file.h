// The operating-system file of the system layer, the plain path operations
// every opener falls back on, directory trees, special folders and the
// file-name wildcard match.
#pragma once

#include <cstdint>
#include <string>

#include "common/system/s_date_time.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"
#include "platform/io/file.h"

namespace SSystem {

// A file of the file system, or one of the process's standard streams
// ("<stdout>", "<stdin>"). Paths accept '\' and '/'. Used as an opener it
// resolves paths against the folder of its own file.
class QGX_EXPORT SFile : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SFile)
public:
    SFile();
    // Adopts an open handle (the file closes it).
    SFile(const SString& strPath, Platform::FileHandle hFile, uint32_t nMode);
    SFile(const SFile&) = delete;
    SFile& operator=(const SFile&) = delete;
    ~SFile() override;

    // Opens the path with the open-mode bits (SFILE_OPEN_*), closing any file
    // held before. A null or empty path, "<stdout>" or "<stdin>" selects a
    // standard stream: "<stdout>" needs the write bit; "<stdin>" is standard
    // input in any mode. With SFILE_OPEN_CREATE and SFILE_OPEN_CREATE_DIRS the
    // missing folders of the path are made first. 0 on success, 1 on failure.
    virtual int Open(const char16_t* pwszPath, uint32_t nMode);
    // Closes the handle; path and mode stay.
    virtual void Close();
    // The last-write time in local time. 0 on success, 1 on failure.
    virtual int GetFileTime(DATE_TIME& dt);
    // Sets the last-write time from local time. 0 on success, 1 on failure.
    virtual int SetFileTime(const DATE_TIME& dt);

    bool IsOpen() const { return m_hFile != nullptr; }
    const SString& GetPath() const { return m_strPath; }
    uint32_t GetMode() const { return m_nMode; }

    // The folder of this file's path joined with the path (as given when this
    // file has no path; absolute and rooted paths are kept).
    SString ResolvePath(const char16_t* pwszPath) const;

    // Path operations, on paths resolved with ResolvePath.
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;
    int QueryFileState(const char16_t* pwszPath, FILE_STATE& state) override;
    void ListFiles(SStringArray& names, const char16_t* pwszDirectory) override;
    void ListDirectories(SStringArray& names, const char16_t* pwszDirectory) override;
    int RemoveFile(const char16_t* pwszPath) override;
    int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) override;
    int RemoveDirectory(const char16_t* pwszPath) override;
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) override;
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override;

    // File operations.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

    // --- plain operations (no object) ---
    // A new open file, or null.
    static SFile* OpenPlainFile(const char16_t* pwszPath, uint32_t nMode);
    // Fills the state of the entry the path names; the last component may
    // hold '*' and '?'. 0 when exactly one entry matches; 1 when none does
    // (record untouched) or when more than one does (record of the first, in
    // name order).
    static int PlainQueryFileState(const char16_t* pwszPath, FILE_STATE& state);
    // The files (or the folders, "." and ".." first) of a folder, in name
    // order; the array is emptied first.
    static void PlainListFiles(SStringArray& names, const char16_t* pwszDirectory);
    static void PlainListDirectories(SStringArray& names, const char16_t* pwszDirectory);
    static int PlainRemoveFile(const char16_t* pwszPath);
    static int PlainCreateDirectory(const char16_t* pwszPath);
    static int PlainRemoveDirectory(const char16_t* pwszPath);
    // Fails when the new name exists.
    static int PlainRenameFile(const char16_t* pwszExisting, const char16_t* pwszNew);
    // 0 when the folder exists or was made, with its missing parents.
    static int CreateDirectoryTree(const char16_t* pwszPath);
    // The folder of a special name ("Current", "AppData", "UserDocuments",
    // ..., "AppInstalled" with the placement id). 0 on success; 1 for an
    // unknown name (string untouched) or a key that cannot be opened.
    static int GetDefaultDirectory(SString& strPath, const char16_t* pwszName,
                                   const char16_t* pwszPlacementId);

protected:
    SString m_strPath;
    Platform::FileHandle m_hFile;
    uint32_t m_nMode;
};

// True when the name matches the pattern: '*' and '?' as in file names,
// ASCII letters compared ignoring case. After a '*' the name is searched for
// the next pattern unit exactly, without going back.
QGX_EXPORT bool vslMatchWildcard(const char16_t* pwszPattern, const char16_t* pwszName);

// The UTF-8 form of a UTF-16 path (empty for null).
std::string SFileNarrowPath(const char16_t* pwszPath);

}  // namespace SSystem
