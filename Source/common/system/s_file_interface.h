// The byte source, the byte sink, the path-based opener and the file, which
// is an opener and both streams at once. Plain files, memory files, routing
// openers, file wrappers, coders, ciphers and archives all implement these.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_date_time.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SFileInterface;

// Open-mode bits of NewOpen and of every open operation.
enum : uint32_t {
    SFILE_OPEN_CREATE = 0x01,  // a new file replaces any existing one
    SFILE_OPEN_READ = 0x02,
    SFILE_OPEN_WRITE = 0x04,
    SFILE_OPEN_SHARE_READ = 0x10,   // others may read while it is open
    SFILE_OPEN_SHARE_WRITE = 0x20,  // others may write while it is open
    SFILE_OPEN_CREATE_DIRS = 0x80,  // with SFILE_OPEN_CREATE: make missing folders
    // Without SFILE_OPEN_CREATE: only an existing regular file, and opening
    // never waits (a pipe, device, socket or folder is refused).
    SFILE_OPEN_REGULAR_ONLY = 0x100,
};

// Seek origins; any other value counts as from the start.
enum : int32_t {
    SFILE_SEEK_BEGIN = 0,
    SFILE_SEEK_CURRENT = 1,
    SFILE_SEEK_END = 2,
};

// Valid-field flags and attribute bits of FILE_STATE.
enum : uint32_t {
    SFILE_STATE_ATTRIBUTES = 0x01,
    SFILE_STATE_SIZE = 0x02,
    SFILE_STATE_ACCESS_TIME = 0x10,
    SFILE_STATE_WRITE_TIME = 0x20,
    SFILE_STATE_CREATION_TIME = 0x40,

    SFILE_ATTRIBUTE_DIRECTORY = 0x80000000u,
    SFILE_ATTRIBUTE_HIDDEN = 0x40000000u,
    SFILE_ATTRIBUTE_OWNER_RWX = 0x1C0,
};

// What a state query tells about a path (times are local).
struct FILE_STATE {
    uint32_t m_nValidFlags;
    uint32_t m_nAttributes;
    uint64_t m_nSize;
    DATE_TIME m_dtAccess;
    DATE_TIME m_dtWrite;
    DATE_TIME m_dtCreation;
};
static_assert(sizeof(FILE_STATE) == 64, "FILE_STATE is a 64-byte record");

// Owning array of names filled by the listings (bare entry names).
using SStringArray = SObjectArray<SString>;

// A byte source.
class SInputStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(SInputStream)
public:
    SInputStream() = default;
    SInputStream(const SInputStream&) = default;
    SInputStream& operator=(const SInputStream&) = default;
    ~SInputStream() override = default;

    // Places up to nBytes in pBuffer; returns how many. Fewer than asked at
    // the end of the data (0 when nothing is left), and possibly before.
    virtual uint32_t Read(void* pBuffer, uint32_t nBytes) = 0;

    // Reads a string in the binary string format: a 32-bit little-endian
    // unit count (0xFFFFFFFF: a null string) and the UTF-16 units.
    // 0 on success, 1 on failure.
    int ReadString(SString& str);
};

// A byte sink.
class SOutputStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(SOutputStream)
public:
    SOutputStream() = default;
    SOutputStream(const SOutputStream&) = default;
    SOutputStream& operator=(const SOutputStream&) = default;
    ~SOutputStream() override = default;

    // Accepts up to nBytes from pBuffer; returns how many. Fewer than
    // offered means that the sink failed.
    virtual uint32_t Write(const void* pBuffer, uint32_t nBytes) = 0;

    // Writes a string in the binary string format (an empty string as the
    // count 0). 0 on success, 1 on failure.
    int WriteString(const SString& str);
    // Writes UTF-16 text (nLength -1: up to its zero) converted to the
    // numbered encoding; returns the count of bytes written.
    uint32_t WriteText(const char16_t* pwszText, int64_t nLength, int32_t nEncoding);
};

// Path operations. Every path is UTF-16 text; 0 is success and non-zero
// failure where a result code is given.
class SFileOpener : public SObject {
    VSL_DECLARE_DYNAMIC(SFileOpener)
public:
    SFileOpener() = default;
    ~SFileOpener() override = default;

    // A new file owned by the caller, or null.
    virtual SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) = 0;
    virtual bool IsExistingFile(const char16_t* pwszPath) = 0;
    virtual int QueryFileState(const char16_t* pwszPath, FILE_STATE& state) = 0;
    virtual void ListFiles(SStringArray& names, const char16_t* pwszDirectory) = 0;
    virtual void ListDirectories(SStringArray& names, const char16_t* pwszDirectory) = 0;
    virtual int RemoveFile(const char16_t* pwszPath) = 0;
    virtual int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) = 0;
    virtual int RemoveDirectory(const char16_t* pwszPath) = 0;
    virtual int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) = 0;
    virtual int GetFullPath(SString& strFull, const char16_t* pwszPath) = 0;

    // The same as NewOpen, under the name the base library uses.
    SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nMode) {
        return NewOpen(pwszPath, nMode);
    }
};

// A file: an opener and both streams. A cast to SInputStream or
// SOutputStream yields that part, and every call made through a part acts on
// the whole file.
class SFileInterface : public SFileOpener, public SInputStream, public SOutputStream {
    VSL_DECLARE_DYNAMIC(SFileInterface)
public:
    SFileInterface() = default;
    SFileInterface(const SFileInterface&) = delete;
    SFileInterface& operator=(const SFileInterface&) = delete;
    ~SFileInterface() override = default;

    // Default path operations, for files that do not route paths: opening
    // goes to the process's default opener (see SetDefaultFileOpen); the
    // others touch nothing.
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;                       // false
    int QueryFileState(const char16_t* pwszPath, FILE_STATE& state) override;     // 1
    void ListFiles(SStringArray& names, const char16_t* pwszDirectory) override;  // emptied
    void ListDirectories(SStringArray& names, const char16_t* pwszDirectory) override;
    int RemoveFile(const char16_t* pwszPath) override;                               // 1
    int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) override;         // 1
    int RemoveDirectory(const char16_t* pwszPath) override;                          // 1
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) override;  // 1
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override;            // 1

    // The object itself.
    virtual SFileInterface* GetFileInterface();
    // A new, independent file on the same data, owned by the caller, or null.
    virtual SFileInterface* Duplicate() = 0;
    virtual bool IsSeekable() = 0;
    virtual uint64_t GetLength() = 0;
    // Returns the new position. Origins: SFILE_SEEK_*.
    virtual uint64_t Seek(int64_t nOffset, int32_t nOrigin) = 0;
    virtual uint64_t GetPosition() = 0;
    // Cuts (or extends) the file at the position; 0 on success.
    virtual int SetEndOfFile() = 0;

    // The stream parts.
    SInputStream* GetInputStream() { return this; }
    SOutputStream* GetOutputStream() { return this; }
};

// How files open paths when nothing routes them: the environment when one is
// the default, else the plain file system (vslOpenFile, which library set-up
// installs and which also serves while nothing is installed). A program or a
// test may install another. Returns the previous function.
using PFN_SFILE_DEFAULT_OPEN = SFileInterface* (*)(const char16_t* pwszPath, uint32_t nMode);
QGX_EXPORT PFN_SFILE_DEFAULT_OPEN SetDefaultFileOpen(PFN_SFILE_DEFAULT_OPEN pfnOpen);
QGX_EXPORT PFN_SFILE_DEFAULT_OPEN GetDefaultFileOpen();

}  // namespace SSystem
