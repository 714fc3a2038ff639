// File objects of the base library: the abstract random-access file with its
// own lock and open-mode word, the operating-system file and the in-memory
// file.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/base/vsl_string.h"
#include "platform/thread/critical_section.h"
#include "platform/io/file.h"

// Open-mode bits, one word shared by every file object.
enum : uint32_t {
    VSL_FILE_CREATE = 0x01,  // make a new file, replacing an existing one
    VSL_FILE_READ = 0x02,
    VSL_FILE_WRITE = 0x04,        // for EMemoryFile: the object owns a growable buffer
    VSL_FILE_SHARE_READ = 0x10,   // other openers may read meanwhile
    VSL_FILE_SHARE_WRITE = 0x20,  // other openers may write meanwhile
};

// Seek methods.
enum : int32_t {
    VSL_FILE_BEGIN = 0,
    VSL_FILE_CURRENT = 1,
    VSL_FILE_END = 2,
};

class VSLFileObject : public VSLObject {
    VSL_DECLARE_DYNAMIC(VSLFileObject)

public:
    VSLFileObject();
    VSLFileObject(const VSLFileObject&) = delete;
    VSLFileObject& operator=(const VSLFileObject&) = delete;
    ~VSLFileObject() override;

    // A new file object over the same data, owned by the caller (null when
    // none can be made).
    virtual VSLFileObject* Duplicate() = 0;
    // Return the count of bytes moved; short at the end or on failure.
    virtual uint32_t Read(void* pBuffer, uint32_t nBytes) = 0;
    virtual uint32_t Write(const void* pBuffer, uint32_t nBytes) = 0;
    virtual uint32_t GetLength() = 0;
    // Moves the position (VSL_FILE_BEGIN, _CURRENT, _END) and returns it.
    virtual uint32_t Seek(int32_t nOffset, int32_t nMethod) = 0;
    virtual uint32_t GetPosition() = 0;
    // Cuts (or extends) the file at the position: 0 on success, 1 on failure.
    // Here: 1.
    virtual int SetEndOfFile();
    // 64-bit forms; here the 32-bit operations widened (SeekLarge passes the
    // low 32 bits of the offset).
    virtual uint64_t GetLargeLength();
    virtual uint64_t SeekLarge(int64_t nOffset, int32_t nMethod);
    virtual uint64_t GetLargePosition();
    // Opens a file named relative to this one: a new object owned by the
    // caller, or null. Here: forwarded to the opener, null without one.
    virtual VSLFileObject* OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode);

    uint32_t GetOpenMode() const { return m_nOpenMode; }
    VSLFileObject* GetOpener() const { return m_pOpener; }

protected:
    // Held by the implementations around each operation; re-entrant.
    Platform::CriticalSection m_csLock;
    uint32_t m_nOpenMode;
    VSLFileObject* m_pOpener;  // not owned
};

// A file of the operating system.
class ERawFile : public VSLFileObject {
    VSL_DECLARE_DYNAMIC(ERawFile)

public:
    ERawFile();
    ~ERawFile() override;

    // Opens the file at a narrow path with the open-mode bits: 0x01 creates
    // or replaces it (else it must exist), 0x02 and 0x04 ask for reading and
    // writing, 0x10 and 0x20 let other openers read and write meanwhile. Any
    // handle held before is closed first. A path with a drive letter names an
    // unknown drive. 0 on success; 1 on failure, with the object closed and
    // the open mode 0.
    int Open(const char* pszPath, uint32_t nMode);
    // Opens the section called pszSection of the executable file at the path
    // for reading, as a file of its own (Platform::OpenFileSection): length,
    // positions and reads stay within the section. The mode must be 0x02
    // with share bits (0x10, 0x20) at most. 0 on success; 1 on failure, as
    // for Open.
    int OpenSection(const char* pszPath, const char* pszSection, uint32_t nMode);
    // Copies nCount bytes of this file, from nOffset on (its position does
    // not move; for a section, counted from the section's start), to the
    // target at its position, which moves past them: inside the system where
    // it can, so the bytes need not pass through this process. Returns the
    // count copied (less on failure).
    uint64_t CopyRangeTo(ERawFile* pTarget, uint64_t nOffset, uint64_t nCount);
    // Takes over a handle opened by the platform layer (closed with this
    // object), as if opened at the path with the mode.
    void Attach(Platform::FileHandle hFile, const char* pszPath, uint32_t nMode);
    // The handle, or null when closed.
    Platform::FileHandle GetHandle() const { return m_hFile; }
    // Closes the handle; the open mode and path stay.
    void Close();
    bool IsOpen() const { return m_hFile != nullptr; }

    // The absolute path of the file opened last, and where its last
    // component begins.
    const EString& GetFullPath() const { return m_strFullPath; }
    const char* GetFileName() const { return m_strFullPath.GetText() + m_nFileNamePos; }

    VSLFileObject* Duplicate() override;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override;
    uint32_t GetPosition() override;
    int SetEndOfFile() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override;
    uint64_t GetLargePosition() override;
    // Opens a path relative to this file's folder.
    VSLFileObject* OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode) override;

private:
    Platform::FileHandle m_hFile;  // null when closed
    EString m_strFullPath;
    EString m_strSection;     // the section opened by OpenSection, else empty
    uint32_t m_nFileNamePos;  // offset of the last component in the full path
};

// A file held in a buffer of the global heap.
class EMemoryFile : public VSLFileObject {
    VSL_DECLARE_DYNAMIC(EMemoryFile)

public:
    EMemoryFile();
    ~EMemoryFile() override;

    // Discards any contents and starts empty with a buffer of the given
    // capacity, open mode 7 (create, read, write). Returns 0.
    int Create(uint32_t nCapacity);

    uint32_t GetCapacity() const { return m_nCapacity; }
    const uint8_t* GetBuffer() const { return m_pBuffer; }

    VSLFileObject* Duplicate() override;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Grows the buffer when needed to (count + new length + capacity/2)
    // rounded up to 4,096 bytes. Returns the count, or 0 when the file owns
    // no buffer or the buffer cannot grow.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    // A position beyond the end makes the file that long, the new bytes
    // zero; when the buffer cannot grow, the position stops at the end.
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override;
    uint32_t GetPosition() override;
    int SetEndOfFile() override;

private:
    // Makes the buffer hold at least nLength bytes; false when it cannot.
    bool Reserve(uint64_t nLength, uint64_t nCount);

    uint8_t* m_pBuffer;
    uint32_t m_nLength;
    uint32_t m_nPosition;
    uint32_t m_nCapacity;
};
