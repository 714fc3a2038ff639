// Openers that route paths: the table of URL-style prefixes with the opener
// serving each (one process-wide instance, g_defURLOpener), the opener that
// forwards to it, the opener rooted at a base directory; the file over a
// memory block; and the path functions that go through the default
// environment when one is set.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

// Paths that begin with a registered prefix go to that prefix's opener with
// the rest of the path; all others go to the plain file system.
class QGX_EXPORT SVirtualURLOpener : public SFileOpener {
    VSL_DECLARE_DYNAMIC(SVirtualURLOpener)
public:
    enum : uint32_t {
        URL_FLAG_NETWORK = 0x01,  // its files are fetched over the network
    };
    struct Entry {
        const char16_t* m_pwszPrefix;  // not owned; null matches every path
        uint32_t m_nFlags;
        SFileOpener* m_pOpener;  // owned, may be null
    };

    SVirtualURLOpener() = default;
    SVirtualURLOpener(const SVirtualURLOpener&) = delete;
    SVirtualURLOpener& operator=(const SVirtualURLOpener&) = delete;
    // Deletes every entry's opener.
    ~SVirtualURLOpener() override;

    // Appends an entry. The prefix text must outlive the entry; the opener
    // (may be null) becomes the table's. Fill the table before other threads
    // route paths through it.
    void AddURLOpener(const char16_t* pwszPrefix, uint32_t nFlags, SFileOpener* pOpener);
    // Takes the first entry with exactly this prefix out of the table and
    // deletes its opener. 0 when one was removed, 1 otherwise.
    int RemoveURLOpener(const char16_t* pwszPrefix);
    // Deletes every entry and its opener. Closing the library does this to
    // the default table before it frees the heaps the openers live on.
    void RemoveAllURLOpeners();
    uint32_t GetEntryCount() const { return m_entries.GetLength(); }
    const Entry* GetEntry(uint32_t nIndex) const {
        return nIndex < m_entries.GetLength() ? &m_entries[nIndex] : nullptr;
    }

    // The first entry whose prefix begins the path (ASCII letters compared
    // ignoring case), or null. *ppwszRest (may be null) receives the text
    // after the prefix with its leading '/' and '\' skipped.
    const Entry* FindPrefix(const char16_t* pwszPath, const char16_t** ppwszRest) const;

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

private:
    SArray<Entry> m_entries;
};

// The process-wide prefix table (empty until prefixes are registered).
QGX_EXPORT extern const SProcessGlobal<SVirtualURLOpener> g_defURLOpener;

// Forwards every path operation to g_defURLOpener; GetFullPath gives the
// path unchanged.
class QGX_EXPORT SStandardFileOpener : public SFileOpener {
    VSL_DECLARE_DYNAMIC(SStandardFileOpener)
public:
    SStandardFileOpener() = default;
    ~SStandardFileOpener() override = default;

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
};

// An opener rooted at a base directory: each path, its leading separators
// dropped, is joined to the base with the separator and handed to the inner
// opener. Without an inner opener everything fails.
class QGX_EXPORT SOffsetFileOpener : public SFileOpener {
    VSL_DECLARE_DYNAMIC(SOffsetFileOpener)
public:
    SOffsetFileOpener(const char16_t* pwszBase, char16_t wchSeparator, SFileOpener* pInner,
                      bool bOwned);
    SOffsetFileOpener(const SOffsetFileOpener&) = delete;
    SOffsetFileOpener& operator=(const SOffsetFileOpener&) = delete;
    // Deletes the inner opener when it owns it.
    ~SOffsetFileOpener() override;

    SString MakeInnerPath(const char16_t* pwszPath) const;
    // The full base directory through nested offset openers.
    SString GetBaseDirectory() const;
    SFileOpener* GetInnerOpener() const { return m_pInner; }
    char16_t GetSeparator() const { return static_cast<char16_t>(m_nSeparator); }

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

private:
    SString m_strBase;
    uint32_t m_nSeparator;
    SFileOpener* m_pInner;
    uint32_t m_bOwned;
};

// A file over a memory block that it does not own: reads and writes stay
// inside the block, the file never grows.
class QGX_EXPORT SMemoryReferenceFile : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SMemoryReferenceFile)
public:
    SMemoryReferenceFile() = default;
    SMemoryReferenceFile(void* pMemory, uint32_t nLength)
        : m_pMemory(static_cast<uint8_t*>(pMemory)), m_nLength(nLength) {}
    ~SMemoryReferenceFile() override = default;

    // Shows the block from now on; the position is kept.
    virtual void AttachMemory(void* pMemory, uint32_t nLength);

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    // Clipped to 0 and to the length.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    // Shrinks the file to the position; 1 when the position lies beyond it.
    int SetEndOfFile() override;

private:
    uint8_t* m_pMemory = nullptr;
    uint32_t m_nLength = 0;
    uint32_t m_nPosition = 0;
};

// Opens a path: through the default environment when one is set (its answer
// is final), else as a plain file. A new file owned by the caller, or null.
QGX_EXPORT SFileInterface* vslOpenFile(const char16_t* pwszPath, uint32_t nMode);
// Removes a file: from the environment's save directory when that holds it,
// else from the file system.
QGX_EXPORT void vslRemoveFile(const char16_t* pwszPath);
// The full form of a path as the environment resolves it (the path itself
// without an environment). 0 on success.
QGX_EXPORT int vslGetFullPath(SString& strFull, const char16_t* pwszPath);
// The environment's opener that holds the path (the save directory, then,
// unless bSaveDirectoryOnly, the mounts), or null. Owned by the environment.
QGX_EXPORT SFileOpener* vslFindFileOpener(const char16_t* pwszPath, int bSaveDirectoryOnly);
// A new opener rooted at a directory or at a path under a registered prefix,
// owned by the caller; null when it cannot be made.
QGX_EXPORT SOffsetFileOpener* vslCreateDirectoryOpener(const char16_t* pwszPath);

}  // namespace SSystem
