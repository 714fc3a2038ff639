// The archive file of the application environment: the maker's archive (a
// chunk file of type 0x02000400 whose directories are "DirEntry" records and
// whose entries are "filedata" records) read, or written, over any
// system-layer file. It is three things at once:
//   - a navigator: a current directory and at most one open entry;
//   - a file opener: any path inside the archive can be opened, tested,
//     queried and listed without moving the navigation (how the environment
//     mounts archives);
//   - a file: reading, writing and seeking the archive object act on the
//     open entry.
// Entry bodies are coded and checked by the base library's entry coder, so
// that archives written here are read by the base library's archive and the
// other way round.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/archive/orvix_entry_coder.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_stack_buffer.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

class QGX_EXPORT MGLArchiveFile : public SSystem::SChunkFile {
    VSL_DECLARE_DYNAMIC(MGLArchiveFile)
public:
    // File type and the description this class writes; archives that the
    // base library wrote ("Orvix-Archive file") are read the same way.
    static constexpr uint32_t kFileType = 0x02000400;
    static constexpr const char* kDescription = "Orvix archive file";

    enum : uint32_t {
        attrNormal = 0,
        attrReadOnly = 0x01,
        attrHidden = 0x02,
        attrSystem = 0x04,
        attrDirectory = 0x10,
        attrEndOfDirectory = 0x20,
        attrNextDirectory = 0x40,
        attrFileNameUTF8 = 0x1000000,
    };
    // The encodings this class opens and writes; any other gives 1.
    enum : uint32_t {
        encodeRaw = 0,
        encodeOrvix = 0x80000010,         // order-N code, then the XOR word
        encodeCrypt32 = 0x20000000,       // 32-bit cipher; CRC-32 in the extra bytes
        encodeOrvixCrypt32 = 0xA0000010,  // order-N, then the 32-bit cipher; CRC-32
    };
    // Coded entries up to this size are decoded into memory by DescendFile
    // (unless streaming is asked for); larger ones are streamed.
    static constexpr uint64_t kLoadLimit = 0x40000000;

    // The 36-byte entry record exactly as stored (little-endian fields).
    struct QGX_EXPORT FILE_INFO {
        static constexpr uint32_t kSize = 36;
        uint8_t m_bytes[kSize];

        uint64_t GetSize() const;
        void SetSize(uint64_t nSize);
        uint32_t GetAttributes() const;
        void SetAttributes(uint32_t nAttributes);
        uint32_t GetEncoding() const;
        void SetEncoding(uint32_t nEncoding);
        // Of the entry's record header, from the header of the directory's
        // own "DirEntry" record.
        uint64_t GetOffset() const;
        void SetOffset(uint64_t nOffset);
        // Byte 0 second, 1 minute, 2 hour, 3 day of week, 4 day, 5 month,
        // 6-7 the year.
        const uint8_t* GetTimeStamp() const { return m_bytes + 24; }
        void SetTimeStamp(const uint8_t stamp[8]);
        // The time stamp as a date and time (milliseconds 0).
        SSystem::DATE_TIME GetDateTime() const;
        void SetDateTime(const SSystem::DATE_TIME& dt);
        uint32_t GetExtraLength() const;
        void SetExtraLength(uint32_t nLength);
    };
    static_assert(sizeof(FILE_INFO) == 36, "FILE_INFO is the 36-byte stored record");

    // One directory level in memory.
    class QGX_EXPORT Directory {
    public:
        // One entry: its record, its extra bytes (null when a read entry has
        // none), its name's length with the terminating zero and its name
        // (UTF-8, zero-terminated). Read entries point into the directory's
        // arena; added ones into a buffer of their own.
        struct Entry {
            FILE_INFO* m_pInfo;
            uint8_t* m_pExtra;
            uint32_t m_nNameLength;
            const char* m_pszName;
        };

        Directory();
        Directory(const Directory& other);
        Directory& operator=(const Directory&) = delete;
        ~Directory();

        // Clears, takes the other's base position and adds each of its
        // entries.
        void Assign(const Directory& other);
        // Deletes every entry.
        void RemoveAll();
        // Adds an entry (a copy of the record, the extra bytes, which may be
        // null, and the name); returns its index in name order. The entry's
        // buffer holds room for max(extra length, 8) extra bytes.
        int AddEntry(const char* pszNameUTF8, const FILE_INFO& info, const void* pExtra);
        // The same with a UTF-16 name and no extra bytes.
        int AddEntry(const char16_t* pwszName, const FILE_INFO& info);
        // The entry whose name equals the name with the ASCII letters
        // folded, or null.
        Entry* FindEntry(const char16_t* pwszName) const;
        // Replaces nothing: appends the entries of a "DirEntry" body of the
        // given length read from the stream. 0, or 1 when the body is cut
        // short or malformed.
        int ReadEntries(SSystem::SInputStream* pStream, uint64_t nLength);
        // Writes the "DirEntry" body. 0, or 1.
        int WriteEntries(SSystem::SOutputStream* pStream) const;

        uint32_t GetEntryCount() const { return uint32_t(m_entries.size()); }
        Entry* GetEntry(uint32_t nIndex) const {
            return nIndex < m_entries.size() ? m_entries[nIndex] : nullptr;
        }
        // Absolute position in the underlying file of the header of this
        // directory's "DirEntry" record; entry offsets count from there.
        uint64_t GetBasePosition() const { return m_nBasePosition; }
        void SetBasePosition(uint64_t nPosition) { m_nBasePosition = nPosition; }

        // Name order: bytes compared unsigned with A-Z folded to a-z; a
        // prefix sorts first.
        static int CompareNames(const char* pszA, const char* pszB);

    private:
        // The insertion index of a name; *pbEqual tells whether the index
        // holds an equal name.
        uint32_t Search(const char* pszName, bool* pbEqual) const;
        int Insert(Entry* pEntry);

        std::vector<Entry*> m_entries;
        uint64_t m_nBasePosition;
        SSystem::SStackBuffer m_arena;
        std::vector<SSystem::SByteBuffer*> m_added;
    };

    MGLArchiveFile();
    ~MGLArchiveFile() override;

    // Opens the archive over the file (owned: deleted when the archive
    // closes). Mode bit 0x01 creates a new archive and writes the root
    // directory given; with bit 0x04 as well the navigation writes
    // (DescendDirectory creates, DescendFile writes the entry). Without bit
    // 0x01 the archive is read and the root directory must be a valid
    // "DirEntry" record. 0, or a failure code; on failure an owned file is
    // not taken over.
    int Open(SSystem::SFileInterface* pFile, bool bOwned, uint32_t nMode, const Directory* pRoot);
    // Closes the open entry, writes back every directory still entered (the
    // writer), deletes the cached directories and closes the chunk file.
    int Close() override;

    // Enters the sub-directory entry of that name of the current directory.
    // Reading: pNewDirectory null. Writing: the listing of the new
    // directory. 0, or 1.
    int DescendDirectory(const char16_t* pwszName, const Directory* pNewDirectory);
    // Returns to the parent directory (written back first in the writer).
    // 1 at the root.
    int AscendDirectory();
    // Opens the entry of that name of the current directory: for reading
    // through the archive object's Read, Seek and GetPosition, or, in the
    // writer, for writing its data. The password keys the 32-bit cipher
    // (null: none). bStream non-zero keeps a coded entry streamed instead of
    // decoding it into memory. 0, or 1.
    int DescendFile(const char16_t* pwszName, const char16_t* pwszPassword, int bStream);
    // Closes the open entry. 1 when a read entry fails its check (also one
    // not read to its end) or a written entry could not be written whole.
    int AscendFile();

    // The cached directory of a path inside the archive ("\" or "/", ASCII
    // letters in any case; null or empty: the root), reading it when it is
    // not cached yet (which moves the current directory). Null when missing.
    Directory* FindDirectory(const char16_t* pwszPath);

    Directory* GetCurrentDirectory() const { return m_pCurrent; }
    // Lower-case path of the current directory ("\"-joined, empty at the
    // root).
    const SSystem::SString& GetCurrentPath() const { return m_strCurrentPath; }
    // The open entry (its record may be read directly), or null.
    Directory::Entry* GetOpenEntry() const { return m_pOpenEntry; }
    bool IsWriter() const;

    // The entry password of the opener operations (empty by default). It is
    // a setting: nothing here prints or copies it.
    void SetPassword(const char16_t* pwszPassword);
    const SSystem::SString& GetPassword() const { return m_strPassword; }

    // Opener operations on paths relative to the archive's root.
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;
    int QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) override;
    void ListFiles(SSystem::SStringArray& names, const char16_t* pwszDirectory) override;
    void ListDirectories(SSystem::SStringArray& names, const char16_t* pwszDirectory) override;

    // File operations on the open entry.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SSystem::SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

private:
    class EWindowOutput;

    int CloseLocked();
    void CloseEntry();
    int AscendFileLocked();
    int AscendDirectoryLocked();
    int DescendDirectoryLocked(const char16_t* pwszName, const Directory* pNewDirectory);
    // Reads the "DirEntry" record at the window's position into the
    // directory (base position: the underlying file's position).
    int ReadDirectoryRecord(Directory* pDirectory);
    // Writes the directory as a "DirEntry" record at the window's position.
    int WriteDirectoryRecord(Directory* pDirectory);
    // Writes the current directory again at the start of its body.
    int RewriteCurrentDirectory();
    Directory* FindDirectoryLocked(const SSystem::SString& strNormalised);
    int WalkToDirectoryLocked(const SSystem::SString& strNormalised);
    // Splits a path at its last separator into its directory (looked up)
    // and its entry (found in it). False when either is missing.
    bool LookUp(const char16_t* pwszPath, Directory** ppDirectory, Directory::Entry** ppEntry);
    // Decodes a coded entry into a new buffer, checking it. Null on failure.
    SSystem::SSmartBuffer* LoadEntry(OrvixEntryCoder& coder, uint64_t nSize);
    void ClearCache();
    void ListEntries(SSystem::SStringArray& names, const char16_t* pwszDirectory,
                     bool bDirectories);

    SSystem::SCriticalSection m_lock;
    SSystem::SStrSortArray<Directory*> m_cache;  // by normalised path; owned
    SSystem::SString m_strCurrentPath;
    Directory* m_pCurrent;
    Directory::Entry* m_pOpenEntry;
    SSystem::SSmartBuffer* m_pLoaded;
    OrvixEntryCoder m_coder;
    EWindowOutput* m_pWindowOutput;
    SSystem::SString m_strPassword;
    uint32_t m_nArchiveMode;
    uint32_t m_bEntryWriteFailed;
};

}  // namespace Orvix
