// The engine object of a RandomAccessFile opened by path: the opened plain
// file with bytes read ahead, so that line reading (a chunk read, then a seek
// back to just after the line) and short reads cost no system call each.
//
// Everything that uses the object (the class's methods, its stream views,
// an archive opened over it) sees the file as if nothing were read ahead:
// GetPosition is the position the next read starts at, a seek inside the
// bytes read ahead moves only within them, and every other operation (a
// write, SetEndOfFile, a seek elsewhere, Duplicate) first puts the file's
// own position back there and drops them. Bytes read ahead are dropped too
// when anything in this process changed any file's bytes or length since
// they were read (Platform::GetFileChangeCount), so a write through another
// object is seen by the next read.
//
// Nothing is read ahead when the position is at or past the end of the file
// (a pipe, a device or an empty file reads as before, straight through),
// nor after Duplicate (the copy may share the file's position).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/system/s_smart_file.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODReadAheadFile : public SSystem::SSmartFile {
    VSL_DECLARE_DYNAMIC(ODReadAheadFile)
public:
    static constexpr uint32_t kAheadSize = 64 * 1024;

    // Owns pFile (deletes it with itself).
    explicit ODReadAheadFile(SSystem::SFileInterface* pFile);
    ODReadAheadFile(const ODReadAheadFile&) = delete;
    ODReadAheadFile& operator=(const ODReadAheadFile&) = delete;
    ~ODReadAheadFile() override;

    void ReleaseFile() override;

    // The file's own opener operations, as before it was wrapped.
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;
    int QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) override;
    void ListFiles(SSystem::SStringArray& names, const char16_t* pwszDirectory) override;
    void ListDirectories(SSystem::SStringArray& names, const char16_t* pwszDirectory) override;
    int RemoveFile(const char16_t* pwszPath) override;
    int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) override;
    int RemoveDirectory(const char16_t* pwszPath) override;
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) override;
    int GetFullPath(SSystem::SString& strFull, const char16_t* pwszPath) override;

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    // The file's own copy (not wrapped); nothing is read ahead afterwards.
    SSystem::SFileInterface* Duplicate() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

    // The bytes read ahead from the position on (null and 0 when none are
    // held), for a reader that scans them in place; Seek moves past them.
    const uint8_t* PeekAhead(uint32_t& nBytes);
    // Reads ahead when nothing is held and the file has bytes left; true
    // when bytes are held afterwards.
    bool FillAhead();
    // One step of line reading in the bytes held (read ahead first when
    // none are): pBytes[0..nBytes) are the bytes up to the first '\n' or
    // '\r' (valid until the next read ahead), and the position moves past
    // them and the line ending. The result: lineNone when nothing is held
    // (the end of the data, or nothing is read ahead); lineOpen when no
    // ending was among the bytes held; lineEnded after "\n", "\r\n" or a
    // '\r' and another byte; lineReturn after a '\r' that was the last
    // byte held (a '\n' after it also belongs to the ending).
    enum LineStep : uint32_t { lineNone, lineOpen, lineEnded, lineReturn };
    LineStep TakeLineBytes(const uint8_t*& pBytes, uint32_t& nBytes);

private:
    // The unlocked forms of the operations above.
    bool FillHeld();
    const uint8_t* PeekHeld(uint32_t& nBytes);
    // True when the bytes held still hold; else drops them (the file's
    // position put back first).
    bool HoldsAhead();
    // Puts the file's position where the next read starts and drops the
    // bytes held.
    void DropAhead();

    // Taken by every operation: an object used from two threads at once
    // runs their operations one after the other.
    std::atomic_flag m_lock = ATOMIC_FLAG_INIT;
    std::unique_ptr<uint8_t[]> m_pAhead;
    uint64_t m_nAheadStart = 0;   // file offset of m_pAhead[0]
    uint64_t m_nChangeCount = 0;  // Platform::GetFileChangeCount at the read
    uint32_t m_nAheadLength = 0;
    uint32_t m_nAheadPos = 0;
    bool m_bAhead = false;    // bytes held: the file's position is their end
    bool m_bNoAhead = false;  // after Duplicate
};

// A plain file (SSystem::SFile) wrapped in a new ODReadAheadFile that owns
// it; any other file (an archive's entry, an opener's own) as it is.
QGX_EXPORT SSystem::SFileInterface* odReadAheadPlainFile(SSystem::SFileInterface* pFile);

}  // namespace Ondrel
