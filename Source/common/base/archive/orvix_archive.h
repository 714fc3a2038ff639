// The archive: a chunk file whose root body holds a "DirEntry" record (the
// root directory's listing) and one "filedata" record per entry; a
// subdirectory's "filedata" body holds its own listing and entries the same
// way. OrvixArchive lists the current directory, enters and leaves
// subdirectories, and opens one file entry at a time: while an entry is
// open, the archive object's own Read, Write, length, position and seek act
// on the entry's plain contents, decoded or coded on the way as its encoding
// says and checked with its check word.
#pragma once

#include <cstdint>

#include "common/base/archive/orvix_entry_coder.h"
#include "common/base/archive/vmc_file.h"
#include "common/base/vsl_string.h"
#include "common/base/vsl_tag_array.h"

class SVSLFileInterface;

// Entry encodings.
enum : uint32_t {
    ORVIX_ENCODING_STORED = 0x00000000,       // plain bytes
    ORVIX_ENCODING_CIPHER32 = 0x20000000,     // 32-bit stream cipher; CRC-32 in the extra info
    ORVIX_ENCODING_BIT_SHUFFLE = 0x40000000,  // bit-shuffle cipher; XOR word after the data
    ORVIX_ENCODING_ORDER_N = 0x80000010,      // order-N arithmetic code; XOR word after the data
    ORVIX_ENCODING_ORDER_N_CIPHER32 = 0xA0000010,  // order-N, then the 32-bit cipher; CRC-32
    ORVIX_ENCODING_ORDER_N_SHUFFLE = 0xC0000010,   // order-N, then the bit-shuffle cipher; XOR word
    // Encodings with this bit keep 8 bytes of extra info: the CRC-32 of the
    // plain bytes and the cipher word.
    ORVIX_ENCODING_CRC_EXTRA_BIT = 0x20000000,
};

// Entry attributes.
enum : uint32_t {
    ORVIX_ATTRIBUTE_READONLY = 0x00000001,
    ORVIX_ATTRIBUTE_HIDDEN = 0x00000002,
    ORVIX_ATTRIBUTE_DIRECTORY = 0x00000010,
    ORVIX_ATTRIBUTE_ARCHIVE = 0x00000020,
    ORVIX_ATTRIBUTE_NORMAL = 0x00000080,
    ORVIX_ATTRIBUTE_UTF8_NAME = 0x01000000,  // the stored name is UTF-8
};

class OrvixArchive : public VMCFile {
    VSL_DECLARE_DYNAMIC(OrvixArchive)

public:
    // Time stamp of an entry, stored as 8 bytes.
    struct TIME_STAMP {
        uint8_t m_nSecond;
        uint8_t m_nMinute;
        uint8_t m_nHour;
        uint8_t m_nDayOfWeek;  // 0 Sunday
        uint8_t m_nDay;
        uint8_t m_nMonth;  // 1 to 12
        uint16_t m_nYear;
    };
    static_assert(sizeof(TIME_STAMP) == 8, "TIME_STAMP is an 8-byte record");

    // One entry of a listing.
    struct FILE_INFO {
        uint64_t m_nSize;  // plain bytes
        uint32_t m_nAttributes;
        uint32_t m_nEncoding;
        uint64_t m_nOffset;  // of the "filedata" header, from the listing's body
        TIME_STAMP m_timeStamp;
        uint32_t m_nExtraInfoLength;
        uint8_t* m_pExtraInfo;   // owned, global heap; null when none
        uint32_t m_nNameLength;  // bytes of the name with its terminator
        char* m_pszName;         // owned, global heap (UTF-8)

        FILE_INFO() { Clear(); }
        FILE_INFO(const FILE_INFO& other);
        FILE_INFO& operator=(const FILE_INFO&) = delete;
        ~FILE_INFO();

        // Every field 0 (owned blocks are not freed: call on fresh records).
        void Clear();
        // The fixed fields copied, extra info and name duplicated. False when
        // memory is short.
        bool CopyFrom(const FILE_INFO& other);
        // Keeps a copy of the bytes (none when nLength is 0).
        bool SetExtraInfo(const void* pBytes, uint32_t nLength);
        // Keeps a copy of the text; length = characters + 1.
        bool SetName(const char* pszName);
    };

    // An entry's name; names compare with ASCII letters folded.
    class EFileName : public EString {
        VSL_DECLARE_DYNAMIC(EFileName)
    public:
        EFileName() = default;
        EFileName(const EFileName& other) : EString(other) {}
        EFileName(const char* pszText) : EString(pszText) {}
        EFileName(const char* pChars, int nLength) : EString(pChars, nLength) {}
        ~EFileName() override = default;
        EFileName& operator=(const EFileName& other) {
            AssignString(other);
            return *this;
        }
        // The order of listings: bytes compared unsigned with a-z folded.
        static int CompareTags(const EFileName& a, const EFileName& b) {
            return a.CompareNoCase(b.GetText());
        }
    };

    using EFileEntry = ETaggedElement<EFileName, FILE_INFO>;

    // A listing: entries kept in ascending order of their names (a-z folded).
    class EFileEntries : public ETagSortArray<EFileName, FILE_INFO> {
    public:
        EFileEntries() = default;
        ~EFileEntries() override = default;

        // The index of an element whose name equals the name (with several,
        // any of them), or of the place where the name belongs; *pbEqual
        // tells which.
        uint32_t FindPlace(const EFileName& name, bool* pbEqual) const;
        // The record of the entry of that name, or null.
        FILE_INFO* Find(const EFileName& name) const;
        // Replaces the record of the entry with an equal name (the old one is
        // deleted) or inserts a new entry at its sorted place. The index, or
        // -1 when the array cannot grow (the record is then deleted).
        int SetTagged(FILE_INFO* pInfo, const EFileName& name);
        // Inserts a new entry at its sorted place, also beside an equal name.
        // The index, or -1 (the record deleted).
        int InsertTagged(FILE_INFO* pInfo, const EFileName& name);
        // Deletes the element at the index, if any, and puts the given one
        // there; an index at or beyond the end grows the array. False when it
        // cannot grow (the element is then deleted).
        bool SetAt(uint32_t nIndex, EFileEntry* pElement);

    private:
        int InsertElementAt(uint32_t nIndex, FILE_INFO* pInfo, const EFileName& name);
    };

    // One directory level.
    class EDirectory : public EFileEntries {
    public:
        EDirectory() = default;
        ~EDirectory() override = default;
        EString m_strName;               // empty for the root
        EDirectory* m_pOuter = nullptr;  // the enclosing level (the archive owns the chain)
        uint32_t m_bWritten = 0;         // written back before it is left
    };

    // Deepest directory nesting that is entered.
    static constexpr uint32_t kMaxDirectoryDepth = 256;
    // Whole-entry decoding and writing move this many bytes per step.
    static constexpr uint32_t kBlockSize = 16384;

    OrvixArchive();
    ~OrvixArchive() override;

    // Whether entries of the encoding can be read and written by this build.
    static bool IsEncodingAvailable(uint32_t nEncoding);
    // Whether a name may be an entry's name: not empty, not "." or "..", and
    // without '\', '/', ':' or control characters.
    static bool IsValidEntryName(const char* pszName);

    // Opens the archive. With a file opened with the create bit and a root
    // listing: a new archive is written (the listing's names must be valid).
    // Otherwise the archive is read: its first record must be a valid
    // "DirEntry" listing. 0 on success, 1 on failure.
    int Open(VSLFileObject* pFile, EFileEntries* pListing);
    // Closes any entry, writes back the levels being written and closes the
    // container. 0, or 1 when something could not be written or a listed
    // entry was never written (a reader would refuse its listing).
    int Close();

    // Copies of the current level's entries, added to the caller's array
    // (which owns them). 0, or 1 without a current level.
    int GetFileEntries(EFileEntries& entries);
    // The current level itself (null when none); owned by the archive.
    const EDirectory* GetCurrentDirectory() const { return m_pDirectory; }
    // Levels entered below the root.
    uint32_t GetDirectoryDepth() const;

    // Enters the subdirectory entry of the name. Reading: without a listing;
    // writing: with the subdirectory's listing. 0, or 1 (the current level
    // unchanged).
    int DescendDirectory(const char* pszName, EFileEntries* pListing);
    // Leaves the current subdirectory (a written one is written back).
    // 0, or 1 (also when a listed entry of a written one was never written;
    // the level is left all the same).
    int AscendDirectory();

    // Opens the file entry of the name. The password (null: none) keys the
    // ciphers of the enciphered encodings; they obscure the data, they do not
    // protect it. bStreaming: decode while reading; else the whole entry is
    // decoded (and checked) at once, except entries of 4 GiB or more, which
    // are always streamed. An entry with the CRC bit needs its 8 bytes of
    // extra info to be read. 0 on success, 1 on failure, or OnProgress's
    // non-zero value.
    int OpenFile(const char* pszName, const char* pszPassword = nullptr, int bStreaming = 1);
    // Closes the open entry: 1 when a read entry fails its check or a written
    // entry could not be written whole, else 0.
    int CloseFile();
    // Writing: takes back the entry of the current folder written last (a
    // closed entry whose record ends what the folder holds so far) so that it
    // can be written again with the encoding given: the folder and the file
    // are cut back to where its record began. 0, or 1 when that is not so.
    int RewriteEntry(const char* pszName, uint32_t nEncoding);
    bool IsFileOpen() const { return m_pOpenEntry != nullptr; }
    // The open entry's record, or null.
    const FILE_INFO* GetOpenEntry() const { return m_pOpenEntry; }

    // Progress of whole-entry decoding, after each block: 0 goes on, any
    // other value aborts OpenFile with it.
    virtual int OnProgress(uint32_t nDone, uint32_t nTotal);

    // A plain container on the named entry's "filedata" body as stored (not
    // decoded); the mode is not used. Null when there is no such entry.
    VSLFileObject* OpenRelativeFile(const char16_t* pwszName, uint32_t nMode) override;

    // With a whole entry in memory: a duplicate of it; otherwise a plain
    // container copy.
    VSLFileObject* Duplicate() override;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override;
    uint32_t GetPosition() override;
    uint64_t GetLargeLength() override;
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override;
    uint64_t GetLargePosition() override;

private:
    int ReadDirectory();
    // Whether every entry of the level has a record of its own after the
    // listing (which ends at nListingEnd) in the current body.
    bool AreEntryRecordsDisjoint(const EDirectory& level, uint64_t nListingEnd);
    // Whether every entry of a written level has been written (has a record).
    static bool AreAllEntriesWritten(const EDirectory& level);
    int WriteDirectory();
    EDirectory* MakeLevel(EFileEntries* pListing, const char* pszName, uint32_t bWritten);
    void DeleteLevel();
    bool IsWritingLevel() const { return m_pDirectory != nullptr && m_pDirectory->m_bWritten != 0; }
    FILE_INFO* FindEntry(const char* pszName, bool bDirectory);

    int OpenForWriting(FILE_INFO* pEntry, const char* pszPassword);
    int OpenForReading(FILE_INFO* pEntry, const char* pszPassword, int bStreaming);
    int DecodeWhole(FILE_INFO* pEntry);
    void ReleaseEntryCoding();
    void ReleaseWholeEntry();
    bool IsCodedEntryOpen() const { return m_coder.IsActive(); }

    EDirectory* m_pDirectory;  // current level, owning its outer levels
    FILE_INFO* m_pOpenEntry;   // in the current level
    uint32_t m_bEntryWriting;

    // Entry coding state.
    EMemoryFile* m_pWholeEntry;
    // The archive's file as a system-layer file, under the coder's chains.
    SVSLFileInterface* m_pEntryFile;
    OrvixEntryCoder m_coder;
    uint32_t m_bWriteFailed;
};
