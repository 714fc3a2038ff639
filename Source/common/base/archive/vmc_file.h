// The chunk-file container: a 64-byte file header ("Zavra", 0x1A, 0, 0, the
// file type, a zero word, a description) followed by nested records, each an
// 8-byte tag, a 64-bit body length and the body. VMCFile reads and writes it
// over another file object; while a record is entered, reads, writes, seeks
// and lengths act within that record's body as if it were the whole file.
#pragma once

#include <cstdint>

#include "common/base/vsl_file.h"

// File types that the header builder knows.
enum : uint32_t {
    VMC_FILE_TYPE_ARCHIVE = 0x02000400,       // "Orvix-Archive file"
    VMC_FILE_TYPE_RASTER_IMAGE = 0x03000100,  // "Zavra Rasterized Image format"
    VMC_FILE_TYPE_SURFACE_ATTR = 0x03001100,  // "ZGL-3D surface attribute file"
    VMC_FILE_TYPE_MODEL_OBJECT = 0x03001200,  // "ZGL-3D model object file"
};

class VMCFile : public VSLFileObject {
    VSL_DECLARE_DYNAMIC(VMCFile)

public:
    static constexpr uint32_t HEADER_SIZE = 64;
    static constexpr uint32_t RECORD_HEADER_SIZE = 16;
    static constexpr uint32_t TAG_SIZE = 8;
    // A body length of all ones: the body extends to the end of the file.
    static constexpr uint64_t LENGTH_TO_END = ~uint64_t(0);

    VMCFile();
    ~VMCFile() override;

    // Opens the container over the file, which must be at the container's
    // first byte. With a header and a file opened with the create bit, the
    // header is written and the container is written; otherwise the header
    // is read and checked (signature, zero word) and the container is read.
    // 0 on success, 1 on failure (the file stays attached, no record open).
    int Open(VSLFileObject* pFile, const void* pHeader);
    // Leaves every entered record (patching the headers of written ones),
    // deletes the owned duplicate and detaches. 0, or 1 when a record header
    // could not be patched.
    int Close();

    // Fills a 64-byte header: signature, type, zero word, the description
    // (the type's default when null) of at most 41 characters, zeros.
    static void MakeFileHeader(void* pHeader, uint32_t nFileType, const char* pszDescription);
    // The 8 bytes of a tag text: its characters, at most 8, padded with
    // spaces.
    static void MakeTag(uint8_t tag[TAG_SIZE], const char* pszTag);

    VSLFileObject* GetFile() const { return m_pFile; }
    const uint8_t* GetFileHeader() const { return m_header; }
    bool IsOpen() const { return m_pFile != nullptr; }
    bool IsWriting() const { return (m_nOpenMode & VSL_FILE_CREATE) != 0; }
    // Records entered, the root counted.
    uint32_t GetRecordDepth() const;
    // The innermost record's tag (8 bytes), or null when none is entered.
    const uint8_t* GetRecordTag() const {
        return m_pRecord != nullptr ? m_pRecord->m_tag : nullptr;
    }
    // Absolute position of the innermost record's body; 0 when none.
    uint64_t GetRecordBodyStart() const {
        return m_pRecord != nullptr ? m_pRecord->m_nBodyStart : 0;
    }

    // An independent container over a duplicate of the file; null when the
    // file cannot be duplicated.
    VSLFileObject* Duplicate() override;
    // Within the innermost record.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Clipped to the innermost record when reading; whole when writing.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override;
    uint32_t GetPosition() override;
    int SetEndOfFile() override;
    uint64_t GetLargeLength() override;
    // Record-relative. Reading: the target stays within the record's body;
    // writing: a target beyond its length extends it. A negative target is 0.
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override;
    uint64_t GetLargePosition() override;

    // Enters a record. Writing: a header with the tag and length 0 is
    // written at the position. Reading: headers are read from the position
    // on, bodies skipped, until the tag matches (null: the next record); the
    // search never leaves the enclosing record, and the body's length is
    // clamped to what the enclosing record has left. 0, or 1 when no record
    // is entered.
    virtual int DescendRecord(const char* pszTag);
    // Leaves the innermost record: a written one gets its header patched
    // with its length; the position moves to the record's end. 0, or 1 when
    // the header could not be patched.
    virtual int AscendRecord();

protected:
    struct RecordNode {
        RecordNode* m_pOuter;
        uint32_t m_bWriting;
        uint64_t m_nBodyStart;  // absolute position of the body
        uint8_t m_tag[TAG_SIZE];
        uint64_t m_nLength;  // written records: the furthest extent reached so far
    };

    // Raises a written record's length to the position when it is beyond.
    void TrackWrittenLength();
    void FreeRecords();

    VSLFileObject* m_pFile;       // not owned, unless it is m_pOwnedFile
    VSLFileObject* m_pOwnedFile;  // the duplicate a Duplicate copy works on
    RecordNode* m_pRecord;        // innermost entered record
    uint8_t m_header[HEADER_SIZE];
};
