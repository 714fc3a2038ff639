// Reads the resource directory of a Windows executable (the 32-bit and the
// 64-bit form) through a file object, selects one resource by type, name and
// language, and then reads as a read-only file whose contents are exactly
// that resource's data. Only the headers and the directory tree are held in
// memory; the data is read from the source on demand.
#pragma once

#include <cstdint>

#include "common/base/vsl_file.h"
#include "common/base/vsl_ptr_array.h"
#include "common/base/vsl_string.h"

// A resource identifier given in place of a type or name text (Win32
// convention: a value up to 0xFFFF is an identifier, anything above a text).
inline const char* vslResourceId(uint16_t nId) {
    return reinterpret_cast<const char*>(uintptr_t(nId));
}

class EXEImageFileObject : public VSLFileObject {
    VSL_DECLARE_DYNAMIC(EXEImageFileObject)

public:
    // The results of OpenPEImageFile and OpenResource (null is success).
    static const char* const kNotPEImage;         // not an executable, truncated, no resources
    static const char* const kImageNotOpen;       // OpenResource before OpenPEImageFile
    static const char* const kNoResourceSection;  // OpenResource after a failed open
    static const char* const kTypeNotFound;
    static const char* const kNameNotFound;
    static const char* const kLanguageNotFound;
    static const char* const kBadDataEntry;      // data beyond the section or the file
    static const char* const kDirectoryOutside;  // directory offset outside the loaded headers

    // Nodes of the resource tree (kept for derived readers; nothing here
    // fills them).
    struct ERsrcDataEntry {
        uint32_t m_nDataAddress;
        uint32_t m_nSize;
        uint32_t m_nCodePage;
        uint32_t m_nReserved;
    };
    struct ERsrcDataList {
        uint32_t m_nId = 0;
        EWideString m_wstrName;
        EObjArray<ERsrcDataEntry> m_entries;
    };
    struct ERsrcNameList {
        uint32_t m_nId = 0;
        EWideString m_wstrName;
        EObjArray<ERsrcDataList> m_lists;
    };

    // Most directory entries OpenPEImageFile visits; a file with more is
    // not taken as an executable.
    static constexpr uint32_t kMaxVisitedEntries = 0x10000;

    EXEImageFileObject();
    ~EXEImageFileObject() override;

    // Reads the headers and the resource directory of the executable in the
    // source (read from its start). Null on success, else kNotPEImage. The
    // source is not owned and must outlive the reader.
    const char* OpenPEImageFile(VSLFileObject* pSource);
    // Selects a resource: type and name are texts (compared exactly with the
    // stored names) or identifiers (vslResourceId); language 0 takes the
    // first language of the name. Null on success, else one of the messages.
    // A failure leaves the previous selection as it was.
    const char* OpenResource(const char* pszType, const char* pszName, uint16_t nLanguage);
    // Frees the headers, detaches the source and clears the selection.
    void CloseImage();

    VSLFileObject* GetSource() const { return m_pSource; }
    uint32_t GetWindowStart() const { return m_nWindowStart; }
    uint32_t GetWindowSize() const { return m_nWindowSize; }
    // Bytes of the executable held in memory (headers and directory).
    uint32_t GetHeaderCopySize() const { return m_nHeaderCopySize; }
    const uint8_t* GetFileHeader() const { return m_pFileHeader; }
    const uint8_t* GetOptionalHeader() const { return m_pOptionalHeader; }
    const uint8_t* GetSectionTable() const { return m_pSectionTable; }
    const uint8_t* GetResourceSection() const { return m_pResourceSection; }

    VSLFileObject* Duplicate() override;  // null
    // Reads within the selected resource's data.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;  // 0
    uint32_t GetLength() override;
    // Window-relative; the target is clamped to the window.
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override;
    uint32_t GetPosition() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override;
    uint64_t GetLargePosition() override;

    // Reserved for derived readers: no effect, returns 0.
    virtual int ReservedOperation(uint32_t nA, uint32_t nB, uint32_t nC, uint32_t nD);

private:
    // The bytes [nOffset, nOffset + nSize) of the header copy, or null when
    // they are not all inside it.
    const uint8_t* CopyAt(uint64_t nOffset, uint64_t nSize) const;
    // Whether the named entry's stored name equals the text.
    int MatchName(uint32_t nNameField, const char16_t* pwszText, uint32_t nTextLength) const;

    VSLFileObject* m_pSource;  // not owned
    uint8_t* m_pHeaderCopy;    // global heap
    uint32_t m_nHeaderCopySize;
    uint32_t m_nImageLength;
    const uint8_t* m_pFileHeader;
    const uint8_t* m_pOptionalHeader;
    const uint8_t* m_pSectionTable;
    const uint8_t* m_pResourceSection;
    uint32_t m_nWindowStart;
    uint32_t m_nWindowSize;
    EObjArray<ERsrcNameList> m_resourceTree;
};
