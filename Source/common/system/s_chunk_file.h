// File windows and the chunk-file container.
//
// SFileDomainInterface shows a byte range of another file as a file: reads,
// writes, seeks and lengths are clipped and counted from the window's start.
// A writable window grows with what is written past its end.
//
// SChunkFile reads and writes the container (a 64-byte file header, then
// nested records of an 8-byte tag, a 64-bit body length and the body) as a
// window that always shows the body of the innermost entered record.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SFileDomainInterface : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SFileDomainInterface)
public:
    // Mode bit 0: writable and growing; clear: fixed, read only.
    enum : uint32_t { modeWrite = 1 };

    SFileDomainInterface() = default;
    // A window over the file, which it owns when bOwned is set.
    SFileDomainInterface(SFileInterface* pFile, bool bOwned, uint32_t nMode, uint64_t nOffset,
                         uint64_t nLength);
    ~SFileDomainInterface() override;
    static SFileDomainInterface* SFileDomainInterfaceFromFile(SFileInterface* pFile, uint32_t nMode,
                                                              uint64_t nOffset, uint64_t nLength) {
        return new SFileDomainInterface(pFile, true, nMode, nOffset, nLength);
    }

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

    SFileInterface* GetFile() const { return m_pFile; }
    uint64_t GetWindowOffset() const { return m_nOffset; }
    uint64_t GetWindowLength() const { return m_nLength; }
    bool IsWriteMode() const { return (m_nMode & modeWrite) != 0; }

protected:
    // Deletes the file when owned; then no file.
    void DropFile();

    SFileInterface* m_pFile = nullptr;
    uint8_t m_bOwned = 0;
    uint32_t m_nMode = 0;
    uint64_t m_nOffset = 0;
    uint64_t m_nLength = 0;
};

class QGX_EXPORT SChunkFile : public SFileDomainInterface {
    VSL_DECLARE_DYNAMIC(SChunkFile)
public:
    static constexpr uint32_t kHeaderSize = 64;
    static constexpr uint32_t kRecordHeaderSize = 16;
    static constexpr uint32_t kTagSize = 8;

    // The 64-byte file header, read and written field by field.
    struct FILE_HEADER {
        uint8_t m_signature[8];  // "Zavra", 0x1A, 0, 0
        uint32_t m_nFileType;
        uint32_t m_nReserved;  // 0
        uint8_t m_description[48];

        // Signature, type, a zero word and up to 48 bytes of the description
        // (zero-filled; a 48-byte description has no terminator).
        void Initialize(uint32_t nFileType, const char* pszDescription);
        void Store(uint8_t bytes[kHeaderSize]) const;
        void Load(const uint8_t bytes[kHeaderSize]);
    };
    static_assert(sizeof(FILE_HEADER) == 64, "FILE_HEADER is a 64-byte record");

    // One entered record.
    struct CHUNK_RECORD {
        uint8_t m_tag[kTagSize];
        uint64_t m_nLength;  // body length
        uint64_t m_nStart;   // position of the body's first byte
    };

    SChunkFile() = default;
    ~SChunkFile() override;

    // Opens the container at the file's position: mode bit 0 writes the
    // header (which must be given), else reads and checks the signature.
    // 0, or 1 (the file is then not taken over).
    int Open(SFileInterface* pFile, bool bOwned, uint32_t nMode, const FILE_HEADER* pHeader);
    // Leaves every entered record (writing mode: patching their lengths),
    // deletes the file when owned. 0, or 1 when a length could not be written.
    virtual int Close();
    // Enters a record: writing, a new one with the tag (up to 8 characters);
    // reading, the next one with the tag, or the next one at all for null.
    virtual int DescendChunk(const char* pszTag);
    // Leaves the innermost record; 0 also when none is entered.
    virtual int AscendChunk();

    // True when the stored tag equals the name's first 8 characters padded
    // with spaces.
    static bool MatchChunkId(const uint8_t tag[kTagSize], const char* pszName);

    const FILE_HEADER& GetFileHeader() const { return m_header; }
    // The innermost record (the bottom one stands for the whole body), or
    // null when closed.
    const CHUNK_RECORD* GetCurrentRecord() const { return m_pCurrent; }
    uint32_t GetDepth() const { return m_records.GetLength(); }
    // Reading: true once a record entered or skipped since Open declared a
    // body running past the end of the record holding it (the body is cut
    // there), or the file ended inside a record header: the file is cut
    // short or broken, and what its records hold is incomplete.
    bool IsCutShort() const { return m_bCutShort; }

private:
    void SetWindowToTop();

    SArray<CHUNK_RECORD> m_records;  // outermost first
    FILE_HEADER m_header{};
    CHUNK_RECORD* m_pCurrent = nullptr;
    bool m_bCutShort = false;
};

}  // namespace SSystem
