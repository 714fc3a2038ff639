/*
 * Reads and writes an archive of nested records, in which a directory is a "DirEntry" listing and
 * each entry's body a "filedata" record; a subdirectory's body starts with a listing of its own.
 * Navigation descends and ascends through these records, keeping the current path, the open entry
 * and a cache of listings by path. The path-based calls look entries up through that cache and
 * walk the navigation when a listing is not loaded. A writer stores a listing first and rewrites
 * it on leaving, once offsets and sizes are known. Methods named Locked expect m_lock to be held.
 */
#include "common/environment/mgl_archive_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_result.h"
#include "common/system/s_smart_file.h"
#include "common/base/vsl_byte_order.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLArchiveFile, "Orvix::MGLArchiveFile", SSystem::SChunkFile)

namespace Orvix {

using SSystem::SCriticalSectionLock;
using SSystem::SFileDomainInterface;
using SSystem::SFileInterface;
using SSystem::SString;

namespace {

constexpr const char* kDirEntryTag = "DirEntry";
// Wraps file contents and subdirectories alike, so the tag alone does not tell which of the two an
// entry is.
constexpr const char* kFileDataTag = "filedata";
// The smallest stored entry: the record, a name length and a one-byte name.
constexpr uint32_t kEntryMinimumSize = MGLArchiveFile::FILE_INFO::kSize + 4 + 1;
// The block size for reading listings and decoding entries. It bounds how much memory is taken
// ahead of the data that has really arrived.
constexpr uint32_t kReadStep = 0x10000;
// What Seek and GetPosition return while a coder is running, when the entry has no usable
// position.
constexpr uint64_t kSeekFailed = ~uint64_t(0);

// Writes the low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void StoreLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void StoreLE64(uint8_t* p, uint64_t v) {
    StoreLE32(p, uint32_t(v));
    StoreLE32(p + 4, uint32_t(v >> 32));
}

// Folds ASCII letters alone, so the bytes of multi-byte UTF-8 characters keep their values and
// their order.
unsigned char FoldByte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// UTF-16 to UTF-8 (the archive's names).
std::string ToUTF8(const char16_t* pwsz) {
    if (pwsz == nullptr) {
        return std::string();
    }
    // The first call measures, the second fills the string. A failed or empty conversion leaves
    // the result empty.
    int n = vslUnicodeToUTF8(pwsz, -1, nullptr, 0);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) {
        vslUnicodeToUTF8(pwsz, -1, s.data(), n);
    }
    // The count may include the terminator.
    while (!s.empty() && s.back() == '\0') {
        s.pop_back();
    }
    return s;
}

// Folds A-Z, turns "/" into "\" and drops one trailing separator.
SString NormalisePath(const char16_t* pwszPath) {
    SString str;
    if (pwszPath == nullptr) {
        return str;
    }
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        char16_t c = *p;
        if (c >= u'A' && c <= u'Z') {
            c = char16_t(c + (u'a' - u'A'));
        } else if (c == u'/') {
            c = u'\\';
        }
        str.AppendChar(c);
    }
    // Index 0 from the end is the last character. "Data/Image/" becomes "data\image", and a lone
    // "/" becomes the empty path, which is the root.
    if (str.GetLength() != 0 && str.GetAtFromEnd(0) == u'\\') {
        str = str.Left(int(str.GetLength()) - 1);
    }
    return str;
}

// A-Z folded only.
SString LowerAscii(const char16_t* pwsz) {
    SString str;
    for (const char16_t* p = pwsz; p != nullptr && *p != 0; ++p) {
        char16_t c = *p;
        str.AppendChar(c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c);
    }
    return str;
}

// Accepts both separators, since LookUp passes the path as given. Without a separator the result
// is -1, so the name starts at -1 + 1 = 0.
int LastSeparator(const char16_t* pwsz) {
    int nLast = -1;
    for (int i = 0; pwsz != nullptr && pwsz[i] != 0; ++i) {
        if (pwsz[i] == u'\\' || pwsz[i] == u'/') {
            nLast = i;
        }
    }
    return nLast;
}

}  // namespace

// The archive's own window as a byte sink: entry data written through it
// lengthens the "filedata" record that is entered.
class MGLArchiveFile::EWindowOutput : public SSystem::SOutputStream {
public:
    explicit EWindowOutput(MGLArchiveFile* pArchive) : m_pArchive(pArchive) {}
    // Calls the base class's Write on purpose. The archive's own Write hands bytes to the coder
    // while it is writing, and the coder writes through this sink, so going that way would loop.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        return m_pArchive->SFileDomainInterface::Write(pBuffer, nBytes);
    }

private:
    // Not owned: the archive creates this sink and deletes it in its destructor.
    MGLArchiveFile* m_pArchive;
};

// ---------------------------------------------------------------------------
// FILE_INFO

uint64_t MGLArchiveFile::FILE_INFO::GetSize() const {
    // The record is a plain byte block with little-endian fields at fixed places: size at 0,
    // attributes at 8, encoding at 12, offset at 16, time stamp at 24 and extra length at 32. The
    // accessors work on bytes and do not depend on the host's byte order.
    return vslLoadLE64(m_bytes);
}
void MGLArchiveFile::FILE_INFO::SetSize(uint64_t nSize) {
    StoreLE64(m_bytes, nSize);
}
uint32_t MGLArchiveFile::FILE_INFO::GetAttributes() const {
    return vslLoadLE32(m_bytes + 8);
}
void MGLArchiveFile::FILE_INFO::SetAttributes(uint32_t nAttributes) {
    StoreLE32(m_bytes + 8, nAttributes);
}
uint32_t MGLArchiveFile::FILE_INFO::GetEncoding() const {
    return vslLoadLE32(m_bytes + 12);
}
void MGLArchiveFile::FILE_INFO::SetEncoding(uint32_t nEncoding) {
    StoreLE32(m_bytes + 12, nEncoding);
}
// Counted from the base position of the directory that lists the entry, not from the start of the
// file; NewOpen adds the two.
uint64_t MGLArchiveFile::FILE_INFO::GetOffset() const {
    return vslLoadLE64(m_bytes + 16);
}
void MGLArchiveFile::FILE_INFO::SetOffset(uint64_t nOffset) {
    StoreLE64(m_bytes + 16, nOffset);
}
void MGLArchiveFile::FILE_INFO::SetTimeStamp(const uint8_t stamp[8]) {
    std::memcpy(m_bytes + 24, stamp, 8);
}
SSystem::DATE_TIME MGLArchiveFile::FILE_INFO::GetDateTime() const {
    const uint8_t* p = GetTimeStamp();
    SSystem::DATE_TIME dt{};
    dt.m_nSecond = p[0];
    dt.m_nMinute = p[1];
    dt.m_nHour = p[2];
    dt.m_nDayOfWeek = p[3];
    dt.m_nDay = p[4];
    dt.m_nMonth = p[5];
    // The year is stored low byte first: E8 07 reads as 0x07E8, which is 2024.
    dt.m_nYear = int16_t(uint16_t(p[6] | p[7] << 8));
    dt.m_nMillisecond = 0;
    return dt;
}
// The stamp has no room for milliseconds, so they are dropped here and read back as 0.
void MGLArchiveFile::FILE_INFO::SetDateTime(const SSystem::DATE_TIME& dt) {
    const uint8_t stamp[8] = {uint8_t(dt.m_nSecond),
                              uint8_t(dt.m_nMinute),
                              uint8_t(dt.m_nHour),
                              uint8_t(dt.m_nDayOfWeek),
                              uint8_t(dt.m_nDay),
                              uint8_t(dt.m_nMonth),
                              uint8_t(uint16_t(dt.m_nYear)),
                              uint8_t(uint16_t(dt.m_nYear) >> 8)};
    SetTimeStamp(stamp);
}
// The number of extra bytes that follow the record in a listing. Set it before AddEntry, which
// copies that many bytes and sizes the entry's buffer by it.
uint32_t MGLArchiveFile::FILE_INFO::GetExtraLength() const {
    return vslLoadLE32(m_bytes + 32);
}
void MGLArchiveFile::FILE_INFO::SetExtraLength(uint32_t nLength) {
    StoreLE32(m_bytes + 32, nLength);
}

// ---------------------------------------------------------------------------
// Directory

MGLArchiveFile::Directory::Directory() : m_nBasePosition(0), m_arena(4096) {}

MGLArchiveFile::Directory::Directory(const Directory& other) : Directory() {
    Assign(other);
}

MGLArchiveFile::Directory::~Directory() {
    RemoveAll();
}

// Frees the entries and the memory that their records, extra bytes and names lie in, be it an
// added buffer or the arena. Pointers obtained from FindEntry or GetEntry are dead afterwards.
void MGLArchiveFile::Directory::RemoveAll() {
    for (Entry* p : m_entries) {
        delete p;
    }
    m_entries.clear();
    for (SSystem::SByteBuffer* p : m_added) {
        delete p;
    }
    m_added.clear();
    m_arena.Reset();
}

// A deep copy: AddEntry copies the record, the extra bytes and the name, so the source may be
// destroyed later. Copying onto itself must stop early, because RemoveAll would empty the source
// first.
void MGLArchiveFile::Directory::Assign(const Directory& other) {
    if (this == &other) {
        return;
    }
    RemoveAll();
    m_nBasePosition = other.m_nBasePosition;
    for (const Entry* p : other.m_entries) {
        AddEntry(p->m_pszName, *p->m_pInfo, p->m_pExtra);
    }
}

// Orders names by their bytes with A-Z folded, a null name counting as empty. Bytes are compared
// unsigned, so non-ASCII names sort after ASCII ones. "ABC" against "abd" gives 'c' - 'd' = -1.
// Search and the sorted lists rely on this one order.
int MGLArchiveFile::Directory::CompareNames(const char* pszA, const char* pszB) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(pszA != nullptr ? pszA : "");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(pszB != nullptr ? pszB : "");
    for (;; ++a, ++b) {
        int ca = FoldByte(*a);
        int cb = FoldByte(*b);
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

// Binary search that returns the match or, without one, the place to insert. In a, c, e a search
// for d tests c, then e, and returns 2. The signed bounds let an empty list start with hi at -1
// and return 0.
uint32_t MGLArchiveFile::Directory::Search(const char* pszName, bool* pbEqual) const {
    int64_t lo = 0;
    int64_t hi = int64_t(m_entries.size()) - 1;
    *pbEqual = false;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        int nOrder = CompareNames(m_entries[size_t(mid)]->m_pszName, pszName);
        if (nOrder == 0) {
            *pbEqual = true;
            return uint32_t(mid);
        }
        if (nOrder < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return uint32_t(lo);
}

// Keeps the list sorted. A name that is already present is not replaced: the new entry goes in
// front of the one the search found.
int MGLArchiveFile::Directory::Insert(Entry* pEntry) {
    bool bEqual = false;
    uint32_t nIndex = Search(pEntry->m_pszName, &bEqual);
    m_entries.insert(m_entries.begin() + nIndex, pEntry);
    return int(nIndex);
}

// Copies an entry into one buffer laid out as record, extra bytes, name length and name with its
// terminator. Returns the index in the sorted list, or -1 when the entry is too large or memory
// runs out. Later insertions may shift that index.
int MGLArchiveFile::Directory::AddEntry(const char* pszNameUTF8, const FILE_INFO& info,
                                        const void* pExtra) {
    const char* pszName = pszNameUTF8 != nullptr ? pszNameUTF8 : "";
    const uint64_t nNameLength = uint64_t(std::strlen(pszName)) + 1;
    const uint32_t nExtraLength = info.GetExtraLength();
    // At least 8 extra bytes are reserved even when the record claims fewer. A name "a.txt" with
    // no extra data takes the record plus 8 + 4 + 6 bytes.
    const uint64_t nRoom = std::max<uint64_t>(nExtraLength, 8);
    const uint64_t nTotal = FILE_INFO::kSize + nRoom + 4 + nNameLength;
    if (nTotal > 0x7FFFFFFFu) {
        return -1;
    }
    SSystem::SByteBuffer* pBuffer = new SSystem::SByteBuffer;
    pBuffer->SetLength(uint32_t(nTotal));
    // A failed allocation shows as a length that differs from the one asked for.
    if (pBuffer->GetLength() != nTotal) {
        delete pBuffer;
        return -1;
    }
    uint8_t* p = pBuffer->GetBuffer();
    std::memset(p, 0, size_t(nTotal));
    std::memcpy(p, info.m_bytes, FILE_INFO::kSize);
    uint8_t* pExtraRoom = p + FILE_INFO::kSize;
    // Without source bytes the extra area keeps the zeros set above.
    if (pExtra != nullptr && nExtraLength != 0) {
        std::memcpy(pExtraRoom, pExtra, nExtraLength);
    }
    uint8_t* pName = pExtraRoom + nRoom;
    StoreLE32(pName, uint32_t(nNameLength));
    std::memcpy(pName + 4, pszName, size_t(nNameLength));
    // The directory now owns the buffer; the entry below merely points into it.
    m_added.push_back(pBuffer);
    Entry* pEntry = new Entry{reinterpret_cast<FILE_INFO*>(p), pExtraRoom, uint32_t(nNameLength),
                              reinterpret_cast<const char*>(pName + 4)};
    return Insert(pEntry);
}

int MGLArchiveFile::Directory::AddEntry(const char16_t* pwszName, const FILE_INFO& info) {
    return AddEntry(ToUTF8(pwszName).c_str(), info, nullptr);
}

// Returns the directory's own entry, not a copy, so changes to its record appear in the listing
// that is written later. It stays valid until the directory is cleared or destroyed.
MGLArchiveFile::Directory::Entry* MGLArchiveFile::Directory::FindEntry(
    const char16_t* pwszName) const {
    std::string strName = ToUTF8(pwszName);
    bool bEqual = false;
    uint32_t nIndex = Search(strName.c_str(), &bEqual);
    return bEqual ? m_entries[nIndex] : nullptr;
}

// Parses a count followed by record, extra bytes, name length and terminated name for each entry.
// Returns 0 on success and 1 on bad data. Entries read before an error remain in the list and are
// freed with the directory.
int MGLArchiveFile::Directory::ReadEntries(SSystem::SInputStream* pStream, uint64_t nLength) {
    if (pStream == nullptr) {
        return 1;
    }
    // The body is read as far as it is there: every later step is bounded by
    // the bytes actually read, never by a length or count the data claims.
    std::vector<uint8_t> body;
    while (body.size() < nLength) {
        uint32_t nStep = uint32_t(std::min<uint64_t>(kReadStep, nLength - body.size()));
        size_t nHave = body.size();
        body.resize(nHave + nStep);
        uint32_t nRead = pStream->Read(body.data() + nHave, nStep);
        // Cut back to the bytes delivered, so that a short read ends the data at its true length.
        body.resize(nHave + nRead);
        if (nRead < nStep) {
            break;
        }
    }
    const size_t nData = body.size();
    if (nData < 4) {
        return 1;
    }
    // The entries point straight into this copy, so it lives in the arena, as long as the
    // directory does.
    uint8_t* pData = static_cast<uint8_t*>(m_arena.Allocate(nData));
    if (pData == nullptr) {
        return 1;
    }
    std::memcpy(pData, body.data(), nData);
    body.clear();
    body.shrink_to_fit();

    const uint32_t nCount = vslLoadLE32(pData);
    // Checked before the reserve below, so that a false count cannot ask for a huge list.
    if (nCount > (nData - 4) / kEntryMinimumSize) {
        return 1;  // promises more records than the data can hold
    }
    m_entries.reserve(m_entries.size() + nCount);
    size_t nPos = 4;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (nData - nPos < FILE_INFO::kSize) {
            return 1;
        }
        const uint32_t nExtraLength = vslLoadLE32(pData + nPos + 32);
        // Written as a subtraction because the sum of position and claimed length could wrap. The
        // test above has made sure that the remainder is not negative.
        if (nExtraLength > nData - nPos - FILE_INFO::kSize) {
            return 1;
        }
        uint8_t* pInfo = pData + nPos;
        if (nPos % 8 != 0) {
            // Records off an 8-byte boundary are used from an aligned copy.
            const size_t nCopy = FILE_INFO::kSize + size_t(nExtraLength);
            uint8_t* pCopy = static_cast<uint8_t*>(m_arena.Allocate(nCopy));
            if (pCopy == nullptr) {
                return 1;
            }
            // The extra bytes are copied along with the record, since the entry finds them
            // directly behind it.
            std::memcpy(pCopy, pInfo, nCopy);
            pInfo = pCopy;
        }
        nPos += FILE_INFO::kSize + size_t(nExtraLength);
        if (nData - nPos < 4) {
            return 1;
        }
        const uint32_t nNameLength = vslLoadLE32(pData + nPos);
        nPos += 4;
        // The length counts the terminator, so an empty name has length 1. CompareNames runs until
        // a zero byte and would leave the data if the last byte were not checked here.
        if (nNameLength < 1 || nNameLength > nData - nPos || pData[nPos + nNameLength - 1] != 0) {
            return 1;
        }
        Entry* pEntry = new Entry{reinterpret_cast<FILE_INFO*>(pInfo),
                                  nExtraLength != 0 ? pInfo + FILE_INFO::kSize : nullptr,
                                  nNameLength, reinterpret_cast<const char*>(pData + nPos)};
        nPos += nNameLength;
        // Listings are stored sorted: an entry at or after the last one is
        // appended, any other goes to its place.
        if (m_entries.empty() ||
            CompareNames(pEntry->m_pszName, m_entries.back()->m_pszName) >= 0) {
            m_entries.push_back(pEntry);
        } else {
            Insert(pEntry);
        }
    }
    return 0;
}

// Builds the listing in memory in the layout that ReadEntries expects and then writes it out. An
// entry without its record or its extra bytes is thus refused before a byte reaches the stream.
int MGLArchiveFile::Directory::WriteEntries(SSystem::SOutputStream* pStream) const {
    if (pStream == nullptr) {
        return 1;
    }
    std::vector<uint8_t> body(4);
    StoreLE32(body.data(), uint32_t(m_entries.size()));
    for (const Entry* p : m_entries) {
        if (p == nullptr || p->m_pInfo == nullptr) {
            return 1;
        }
        body.insert(body.end(), p->m_pInfo->m_bytes, p->m_pInfo->m_bytes + FILE_INFO::kSize);
        const uint32_t nExtraLength = p->m_pInfo->GetExtraLength();
        if (nExtraLength != 0) {
            if (p->m_pExtra == nullptr) {
                return 1;
            }
            body.insert(body.end(), p->m_pExtra, p->m_pExtra + nExtraLength);
        }
        uint8_t length[4];
        StoreLE32(length, p->m_nNameLength);
        body.insert(body.end(), length, length + 4);
        const uint8_t* pName = reinterpret_cast<const uint8_t*>(p->m_pszName);
        body.insert(body.end(), pName, pName + p->m_nNameLength);
    }
    size_t nDone = 0;
    while (nDone < body.size()) {
        // Write takes a 32-bit count, so a large listing goes out in steps of at most 1 GiB.
        uint32_t nStep = uint32_t(std::min<size_t>(body.size() - nDone, 0x40000000u));
        if (pStream->Write(body.data() + nDone, nStep) != nStep) {
            return 1;
        }
        nDone += nStep;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The archive

MGLArchiveFile::MGLArchiveFile()
    : m_pCurrent(nullptr),
      m_pOpenEntry(nullptr),
      m_pLoaded(nullptr),
      m_pWindowOutput(new EWindowOutput(this)),
      m_nArchiveMode(0),
      m_bEntryWriteFailed(0) {}

// Close comes first because a writer may still finish an entry and rewrite its listings. Both go
// through m_pWindowOutput, which is therefore deleted last.
MGLArchiveFile::~MGLArchiveFile() {
    Close();
    m_coder.Release();
    delete m_pLoaded;
    m_pLoaded = nullptr;
    ClearCache();
    delete m_pWindowOutput;
}

bool MGLArchiveFile::IsWriter() const {
    // Writing navigation needs a created archive: over an archive that is
    // read, it would overwrite the records in place.
    return (m_nArchiveMode & 0x04) != 0 && (m_nArchiveMode & 0x01) != 0 && m_pFile != nullptr;
}

// Sets the password that NewOpen uses; DescendFile takes its own as an argument. Null clears it.
void MGLArchiveFile::SetPassword(const char16_t* pwszPassword) {
    SCriticalSectionLock lock(m_lock);
    m_strPassword.AssignText(pwszPassword != nullptr ? pwszPassword : u"");
}

// The map holds plain pointers, so the directories are deleted by hand before it is emptied.
// m_pCurrent and m_pOpenEntry point into them and must not be used afterwards.
void MGLArchiveFile::ClearCache() {
    for (uint32_t i = 0; i < m_cache.GetLength(); ++i) {
        delete m_cache[i]->m_value;
        m_cache[i]->m_value = nullptr;
    }
    m_cache.RemoveAll();
}

int MGLArchiveFile::ReadDirectoryRecord(Directory* pDirectory) {
    // Taken before the descent, at the start of the "DirEntry" record, since the listed offsets
    // count from there.
    pDirectory->SetBasePosition(m_pFile->GetPosition());
    int nResult = DescendChunk(nullptr);
    if (nResult != 0) {
        return nResult;
    }
    if (!MatchChunkId(GetCurrentRecord()->m_tag, kDirEntryTag)) {
        // Once a descent has succeeded, the error paths ascend too; otherwise the next operation
        // would work inside the wrong record.
        AscendChunk();
        return 1;
    }
    nResult = pDirectory->ReadEntries(GetInputStream(), m_nLength);
    AscendChunk();
    return nResult;
}

int MGLArchiveFile::WriteDirectoryRecord(Directory* pDirectory) {
    int nResult = DescendChunk(kDirEntryTag);
    if (nResult != 0) {
        return nResult;
    }
    // Goes through the sink so that the bytes lengthen the record just entered. The record is left
    // even when writing fails.
    nResult = pDirectory->WriteEntries(m_pWindowOutput);
    if (AscendChunk() != 0) {
        nResult = 1;
    }
    return nResult;
}

// Overwrites the listing at the start of the directory's window. This fits because navigation
// changes just the offsets, sizes and extra bytes of existing entries. Adding an entry or
// lengthening a name after the first write would make the listing run over the first body.
int MGLArchiveFile::RewriteCurrentDirectory() {
    if (m_pCurrent == nullptr) {
        return 1;
    }
    SFileDomainInterface::Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return WriteDirectoryRecord(m_pCurrent);
}

// Opens an archive or creates one, closing what was open before. Creation needs pRoot, whose
// entries must name what will be written, because DescendFile and DescendDirectory look names up
// and do not add them.
int MGLArchiveFile::Open(SFileInterface* pFile, bool bOwned, uint32_t nMode,
                         const Directory* pRoot) {
    SCriticalSectionLock lock(m_lock);
    CloseLocked();
    if (pFile == nullptr) {
        return 1;
    }
    const bool bCreate = (nMode & 0x01) != 0;
    if (bCreate && pRoot == nullptr) {
        return 1;
    }
    FILE_HEADER header{};
    header.Initialize(kFileType, kDescription);
    int nResult = SChunkFile::Open(pFile, bOwned, nMode, bCreate ? &header : nullptr);
    if (nResult != 0) {
        return nResult;
    }
    m_nArchiveMode = nMode;
    m_strCurrentPath = SString();
    Directory* pDirectory = bCreate ? new Directory(*pRoot) : new Directory;
    pDirectory->SetBasePosition(m_pFile->GetPosition());
    // The root is cached under the empty path, and the cache owns it; m_pCurrent merely points to
    // it.
    m_cache.SetAt(u"", pDirectory);
    m_pCurrent = pDirectory;
    nResult = bCreate ? WriteDirectoryRecord(pDirectory) : ReadDirectoryRecord(pDirectory);
    if (nResult != 0) {
        // The caller keeps its file.
        m_bOwned = 0;
        CloseLocked();
    }
    return nResult;
}

int MGLArchiveFile::Close() {
    SCriticalSectionLock lock(m_lock);
    return CloseLocked();
}

// Ends the open entry, then the entered directories, then the file, and goes on after a failure so
// that everything is released. Closing an archive that is not open just resets the state, which
// lets Open call this first.
int MGLArchiveFile::CloseLocked() {
    int nResult = 0;
    if (m_pOpenEntry != nullptr && AscendFileLocked() != 0) {
        nResult = 1;
    }
    if (IsWriter() && m_pCurrent != nullptr) {
        // Every directory still entered is written again, innermost first,
        // so that its entries' offsets and sizes are stored.
        while (!m_strCurrentPath.IsEmpty()) {
            if (AscendDirectoryLocked() != 0) {
                nResult = 1;
                break;
            }
        }
        // The path is tested again because the loop may have stopped early. The root's listing may
        // be rewritten only when its own window is current.
        if (m_strCurrentPath.IsEmpty() && m_pCurrent != nullptr && RewriteCurrentDirectory() != 0) {
            nResult = 1;
        }
    }
    // The coder was given m_pFile to read from or the window to write to, so it is released before
    // the file is closed.
    m_coder.Release();
    delete m_pLoaded;
    m_pLoaded = nullptr;
    ClearCache();
    m_strCurrentPath = SString();
    m_pCurrent = nullptr;
    m_pOpenEntry = nullptr;
    if (SChunkFile::Close() != 0) {
        nResult = 1;
    }
    // Cleared last, since IsWriter depends on it during the steps above.
    m_nArchiveMode = 0;
    return nResult;
}

// Ends an entry left open before the navigation moves. The result is dropped here; a caller that
// needs it calls AscendFile itself.
void MGLArchiveFile::CloseEntry() {
    if (m_pOpenEntry != nullptr) {
        AscendFileLocked();
    }
}

int MGLArchiveFile::DescendDirectory(const char16_t* pwszName, const Directory* pNewDirectory) {
    SCriticalSectionLock lock(m_lock);
    return DescendDirectoryLocked(pwszName, pNewDirectory);
}

// Enters a directory named in the current listing. With pNewDirectory a writer starts the
// directory's record and listing at the present position; without it the stored record is entered
// and its listing read or taken from the cache.
int MGLArchiveFile::DescendDirectoryLocked(const char16_t* pwszName,
                                           const Directory* pNewDirectory) {
    CloseEntry();
    if (m_pCurrent == nullptr || m_pFile == nullptr) {
        return 1;
    }
    Directory::Entry* pEntry = m_pCurrent->FindEntry(pwszName);
    if (pEntry == nullptr) {
        vslTrace("not found '%s' directory entry.\n", ToUTF8(pwszName).c_str());
        return 1;
    }
    // The cache key is the path with A-Z folded, the same folding that FindEntry uses, so "Data"
    // and "DATA" share one directory.
    SString strPath = m_strCurrentPath;
    if (!strPath.IsEmpty()) {
        strPath.AppendChar(u'\\');
    }
    strPath.Append(LowerAscii(pwszName));
    if (pNewDirectory != nullptr) {
        if (!IsWriter()) {
            return 1;
        }
        // Asks the base class for the position within the parent's window. The offset is kept in
        // the parent's entry and reaches the file when that listing is rewritten.
        pEntry->m_pInfo->SetOffset(SFileDomainInterface::GetPosition());
        int nResult = DescendChunk(kFileDataTag);
        if (nResult != 0) {
            return nResult;
        }
        Directory* pDirectory = new Directory(*pNewDirectory);
        // The new listing starts at the beginning of the "filedata" body, and the offsets of the
        // children count from there.
        pDirectory->SetBasePosition(m_pFile->GetPosition());
        Directory* pOld = nullptr;
        if (auto* pElement = m_cache.Find(strPath.GetText())) {
            pOld = pElement->m_value;
        }
        m_cache.SetAt(strPath.GetText(), pDirectory);
        // Deleted after the map has its replacement, so the map does not hold a freed pointer in
        // between.
        delete pOld;
        m_strCurrentPath = strPath;
        m_pCurrent = pDirectory;
        // A first version that reserves the room; offsets and sizes of the children are filled in
        // when the directory is left.
        return WriteDirectoryRecord(pDirectory);
    }
    if (SFileDomainInterface::Seek(int64_t(pEntry->m_pInfo->GetOffset()),
                                   SSystem::SFILE_SEEK_BEGIN) != pEntry->m_pInfo->GetOffset()) {
        return 1;
    }
    int nResult = DescendChunk(nullptr);
    if (nResult != 0) {
        return nResult;
    }
    if (!MatchChunkId(GetCurrentRecord()->m_tag, kFileDataTag)) {
        AscendChunk();
        return 1;
    }
    // A cached listing is reused with the record already entered, so the parsing is skipped and
    // pointers to its entries stay valid.
    if (auto* pElement = m_cache.Find(strPath.GetText())) {
        m_strCurrentPath = strPath;
        m_pCurrent = pElement->m_value;
        return 0;
    }
    Directory* pDirectory = new Directory;
    nResult = ReadDirectoryRecord(pDirectory);
    if (nResult != 0) {
        // The parent stays current, with its path and record.
        delete pDirectory;
        AscendChunk();
        return nResult;
    }
    m_cache.SetAt(strPath.GetText(), pDirectory);
    m_strCurrentPath = strPath;
    m_pCurrent = pDirectory;
    return 0;
}

int MGLArchiveFile::AscendDirectory() {
    SCriticalSectionLock lock(m_lock);
    return AscendDirectoryLocked();
}

// Returns to the parent directory, and fails at the root, which has none. A writer's listing must
// be rewritten before AscendChunk, because RewriteCurrentDirectory seeks within the directory's
// own window.
int MGLArchiveFile::AscendDirectoryLocked() {
    CloseEntry();
    if (m_strCurrentPath.IsEmpty() || m_pFile == nullptr) {
        return 1;
    }
    int nResult = 0;
    if (IsWriter() && RewriteCurrentDirectory() != 0) {
        nResult = 1;
    }
    if (AscendChunk() != 0) {
        nResult = 1;
    }
    // In "data\image" the last name starts at 5, so the first 4 characters, "data", remain. For
    // "data" alone the parent is the empty path.
    int nCut = m_strCurrentPath.FindFileNameIndex(u'\\');
    m_strCurrentPath = nCut > 0 ? m_strCurrentPath.Left(nCut - 1) : SString();
    // The parent was cached on the way down, so no listing is read again.
    auto* pElement = m_cache.Find(m_strCurrentPath.GetText());
    m_pCurrent = pElement != nullptr ? pElement->m_value : nullptr;
    return m_pCurrent != nullptr ? nResult : 1;
}

// Opens a file entry of the current directory for Read or Write. A writer appends a new record at
// the present position; a reader enters the stored one. The paths that fail after the descent
// leave the record again, and m_pOpenEntry is kept just on success.
int MGLArchiveFile::DescendFile(const char16_t* pwszName, const char16_t* pwszPassword,
                                int bStream) {
    SCriticalSectionLock lock(m_lock);
    CloseEntry();
    if (m_pCurrent == nullptr || m_pFile == nullptr) {
        return 1;
    }
    Directory::Entry* pEntry = m_pCurrent->FindEntry(pwszName);
    if (pEntry == nullptr) {
        vslTrace("not found '%s' file entry.\n", ToUTF8(pwszName).c_str());
        return 1;
    }
    FILE_INFO& info = *pEntry->m_pInfo;
    const uint32_t nEncoding = info.GetEncoding();
    if (nEncoding != encodeRaw && nEncoding != encodeOrvix && nEncoding != encodeCrypt32 &&
        nEncoding != encodeOrvixCrypt32) {
        return 1;
    }
    const bool bCrcExtra = OrvixEntryCoder::HasCrcExtraInfo(nEncoding);
    const bool bHasExtra8 = info.GetExtraLength() >= 8 && pEntry->m_pExtra != nullptr;
    // These encodings keep their check data in the first 8 extra bytes: the CRC at 0 and a word
    // from the coder at 4. Without that room the entry can be neither checked nor written.
    if (bCrcExtra && !bHasExtra8) {
        return 1;
    }
    const std::string strPassword = ToUTF8(pwszPassword);
    m_bEntryWriteFailed = 0;
    if (IsWriter()) {
        info.SetOffset(SFileDomainInterface::GetPosition());
        // Starts from zero, as Write adds up the bytes handed to the coder.
        info.SetSize(0);
        int nResult = DescendChunk(kFileDataTag);
        if (nResult != 0) {
            return nResult;
        }
        if (nEncoding != encodeRaw) {
            if (bHasExtra8) {
                // Clears old check data before the coder supplies its word, so values copied from
                // a source listing do not survive.
                std::memset(pEntry->m_pExtra, 0, 8);
            }
            uint32_t nCipherWord = 0;
            if (m_coder.BeginWrite(m_pWindowOutput, nEncoding, strPassword.c_str(), &nCipherWord) !=
                0) {
                AscendChunk();
                return 1;
            }
            if (bCrcExtra) {
                StoreLE32(pEntry->m_pExtra + 4, nCipherWord);
            }
        }
        m_pOpenEntry = pEntry;
        return 0;
    }
    if (SFileDomainInterface::Seek(int64_t(info.GetOffset()), SSystem::SFILE_SEEK_BEGIN) !=
        info.GetOffset()) {
        return 1;
    }
    int nResult = DescendChunk(nullptr);
    if (nResult != 0) {
        return nResult;
    }
    if (!MatchChunkId(GetCurrentRecord()->m_tag, kFileDataTag)) {
        AscendChunk();
        return 1;
    }
    if (nEncoding == encodeRaw) {
        m_pOpenEntry = pEntry;
        return 0;
    }
    // The coder reads the file directly between the record's body offset and length and does not
    // go through this class's Read.
    if (m_coder.BeginRead(m_pFile, m_nOffset, m_nLength, nEncoding, pEntry->m_pExtra,
                          info.GetExtraLength(), info.GetSize(), strPassword.c_str()) != 0) {
        AscendChunk();
        return 1;
    }
    m_pOpenEntry = pEntry;
    // Small entries are decoded at once into memory, which makes them seekable. With bStream set,
    // or above kLoadLimit, they are decoded as they are read and cannot seek.
    if (bStream == 0 && info.GetSize() <= kLoadLimit) {
        m_pLoaded = LoadEntry(m_coder, info.GetSize());
        if (m_pLoaded == nullptr) {
            m_pOpenEntry = nullptr;
            m_coder.Release();
            AscendChunk();
            return 1;
        }
    }
    return 0;
}

// Decodes an entry completely into a new buffer that the caller owns, or returns null. A size of
// 0x18000 is read as 0x10000 and then 0x8000; a short block ends the loop. An empty entry skips
// the loop but still goes through EndRead.
SSystem::SSmartBuffer* MGLArchiveFile::LoadEntry(OrvixEntryCoder& coder, uint64_t nSize) {
    SSystem::SSmartBuffer* pBuffer = new SSystem::SSmartBuffer;
    std::vector<uint8_t> block(kReadStep);
    uint64_t nDone = 0;
    while (nDone < nSize) {
        uint32_t nStep = uint32_t(std::min<uint64_t>(kReadStep, nSize - nDone));
        uint32_t nRead = coder.Read(block.data(), nStep);
        if (nRead != 0 && pBuffer->Write(block.data(), nRead) != nRead) {
            break;
        }
        nDone += nRead;
        if (nRead < nStep) {
            break;
        }
    }
    // The check covers every byte: a short or damaged entry is not kept.
    if (coder.EndRead() != 0 || nDone != nSize) {
        delete pBuffer;
        return nullptr;
    }
    // Writing left the position at the end; readers expect to start at 0.
    pBuffer->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return pBuffer;
}

int MGLArchiveFile::AscendFile() {
    SCriticalSectionLock lock(m_lock);
    return AscendFileLocked();
}

// Finishes the open entry: a writer stores its size and check value in the listing, a reader gets
// the coder's final check. The entry is closed even when a step fails. Without an open entry the
// result is 0.
int MGLArchiveFile::AscendFileLocked() {
    int nResult = 0;
    if (m_pOpenEntry != nullptr) {
        FILE_INFO& info = *m_pOpenEntry->m_pInfo;
        if (IsWriter()) {
            if (m_coder.IsWriting()) {
                // Kind and total are taken while the coder is still writing, before EndWrite ends
                // that state.
                const bool bCrc = m_coder.GetCheckKind() == OrvixEntryCoder::CHECK_CRC;
                const uint64_t nTotal = m_coder.GetTotal();
                uint32_t nCrc = 0;
                if (m_coder.EndWrite(&nCrc) != 0) {
                    nResult = 1;
                }
                if (bCrc && info.GetExtraLength() >= 8 && m_pOpenEntry->m_pExtra != nullptr) {
                    // Changes the listing in memory; the value reaches the file when the directory
                    // is rewritten.
                    StoreLE32(m_pOpenEntry->m_pExtra, nCrc);
                }
                // The coder's total replaces the running sum that Write kept.
                info.SetSize(nTotal);
            } else {
                // A raw entry has no coder to count its bytes, but its record grew with them, so
                // the window's length is the size.
                info.SetSize(m_nLength);
            }
            if (m_bEntryWriteFailed != 0) {
                nResult = 1;
            }
        } else if (m_coder.IsReading()) {
            nResult = m_coder.EndRead();
        }
        m_coder.Release();
        // Comes after EndWrite, whose last bytes still belong to the record being left.
        if (AscendChunk() != 0) {
            nResult = 1;
        }
        m_pOpenEntry = nullptr;
    }
    delete m_pLoaded;
    m_pLoaded = nullptr;
    return nResult;
}

// The directory returned belongs to the cache. It is valid until the archive is closed or opened
// again, or a writer enters a new directory under the same path.
MGLArchiveFile::Directory* MGLArchiveFile::FindDirectory(const char16_t* pwszPath) {
    SCriticalSectionLock lock(m_lock);
    return FindDirectoryLocked(NormalisePath(pwszPath));
}

MGLArchiveFile::Directory* MGLArchiveFile::FindDirectoryLocked(const SString& strNormalised) {
    if (auto* pElement = m_cache.Find(strNormalised.GetText())) {
        return pElement->m_value;
    }
    // The root is cached as long as an archive is open, so an empty path that was not found has
    // nothing to walk to.
    if (m_pFile == nullptr || strNormalised.IsEmpty()) {
        return nullptr;
    }
    // A directory not read yet is reached by walking the navigation to it.
    // A reader enters the directory that was current again afterwards, so
    // the opener operations leave the navigation where it was (an entry open
    // through the navigation is still ended). Every directory walked through
    // stays cached, so the one found outlives the walk back.
    const SString strSaved = m_strCurrentPath;
    // Taken before the walk back changes m_pCurrent.
    Directory* pFound = WalkToDirectoryLocked(strNormalised) == 0 ? m_pCurrent : nullptr;
    if (!IsWriter() && m_strCurrentPath != strSaved) {
        WalkToDirectoryLocked(strSaved);
    }
    return pFound;
}

// Climbs to the root and then enters one component after another: "data\image" descends into
// "data", then "image". After a failure the navigation stays at the last directory reached.
int MGLArchiveFile::WalkToDirectoryLocked(const SString& strNormalised) {
    CloseEntry();
    while (!m_strCurrentPath.IsEmpty()) {
        if (AscendDirectoryLocked() != 0) {
            return 1;
        }
    }
    const char16_t* p = strNormalised.GetText();
    while (*p != 0) {
        const char16_t* pEnd = p;
        while (*pEnd != 0 && *pEnd != u'\\') {
            ++pEnd;
        }
        SString strComponent = SString::FromPart(p, int(pEnd - p));
        if (DescendDirectoryLocked(strComponent.GetText(), nullptr) != 0) {
            return 1;
        }
        // Steps over the separator, or stays on the terminator so that the loop ends.
        p = *pEnd != 0 ? pEnd + 1 : pEnd;
    }
    return 0;
}

// Splits at the last separator: "Data/Image/a.png" looks in "data\image" for "a.png". The name
// needs no folding, as FindEntry ignores ASCII case. The outputs are set on success only.
bool MGLArchiveFile::LookUp(const char16_t* pwszPath, Directory** ppDirectory,
                            Directory::Entry** ppEntry) {
    if (pwszPath == nullptr) {
        return false;
    }
    const int nSeparator = LastSeparator(pwszPath);
    SString strDirectory = nSeparator >= 0
                               ? NormalisePath(SString::FromPart(pwszPath, nSeparator).GetText())
                               : SString();
    Directory* pDirectory = FindDirectoryLocked(strDirectory);
    if (pDirectory == nullptr) {
        return false;
    }
    Directory::Entry* pEntry = pDirectory->FindEntry(pwszPath + nSeparator + 1);
    if (pEntry == nullptr) {
        return false;
    }
    *ppDirectory = pDirectory;
    *ppEntry = pEntry;
    return true;
}

// Opens an entry by path without entering its record. A raw entry is read through a window on a
// duplicated file, an encoded one is decoded into memory whatever its size. The caller owns the
// object returned; null means not found, damaged or wrong password settings for the check.
SFileInterface* MGLArchiveFile::NewOpen(const char16_t* pwszPath, uint32_t) {
    SCriticalSectionLock lock(m_lock);
    Directory* pDirectory = nullptr;
    Directory::Entry* pEntry = nullptr;
    if (m_pFile == nullptr || !LookUp(pwszPath, &pDirectory, &pEntry)) {
        return nullptr;
    }
    const FILE_INFO& info = *pEntry->m_pInfo;
    const uint32_t nEncoding = info.GetEncoding();
    if (nEncoding != encodeRaw && nEncoding != encodeOrvix && nEncoding != encodeCrypt32 &&
        nEncoding != encodeOrvixCrypt32) {
        return nullptr;
    }
    const uint64_t nRecord = pDirectory->GetBasePosition() + info.GetOffset();
    // An unsigned sum below one of its parts has wrapped. The upper limit is there because Seek
    // takes a signed position.
    if (nRecord < pDirectory->GetBasePosition() || nRecord > uint64_t(INT64_MAX)) {
        return nullptr;
    }
    // A record header that would lie past the end is refused before any
    // seek: a file in memory grows to where it is sought.
    const uint64_t nFileLength = m_pFile->GetLength();
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (nRecord > nFileLength || nFileLength - nRecord < kRecordHeaderSize) {
        return nullptr;
    }
    // The navigation reads through the same file: its position is put back.
    const uint64_t nSaved = m_pFile->GetPosition();
    uint8_t header[kRecordHeaderSize];
    const bool bHeader =
        m_pFile->Seek(int64_t(nRecord), SSystem::SFILE_SEEK_BEGIN) == nRecord &&
        m_pFile->GetInputStream()->Read(header, kRecordHeaderSize) == kRecordHeaderSize;
    // Restored before the result is tested, so a failed read does not disturb the navigation
    // either.
    m_pFile->Seek(int64_t(nSaved), SSystem::SFILE_SEEK_BEGIN);
    if (!bHeader) {
        return nullptr;
    }
    const uint64_t nData = nRecord + kRecordHeaderSize;
    // The body is no longer than its record says nor than the file holds.
    uint64_t nBodyLength = vslLoadLE64(header + kTagSize);
    nBodyLength = std::min(nBodyLength, nFileLength > nData ? nFileLength - nData : 0);
    if (nEncoding == encodeRaw) {
        SFileInterface* pCopy = m_pFile->Duplicate();
        if (pCopy == nullptr) {
            return nullptr;
        }
        pCopy->Seek(int64_t(nData), SSystem::SFILE_SEEK_BEGIN);
        // The window owns the duplicate, whose position is separate from the navigation's. Its
        // length is the smaller of the listed size and the stored body, so reads stay within this
        // record.
        SFileDomainInterface* pWindow = new SFileDomainInterface(
            pCopy, true, m_nArchiveMode & 0x06, nData, std::min(info.GetSize(), nBodyLength));
        return new SSystem::SSmartFile(this, pWindow, true);
    }
    SFileInterface* pCopy = m_pFile->Duplicate();
    // Without a duplicate the archive's own file is read, and its position must then be put back
    // below.
    SFileInterface* pSource = pCopy != nullptr ? pCopy : m_pFile;
    pSource->Seek(int64_t(nData), SSystem::SFILE_SEEK_BEGIN);
    const std::string strPassword = ToUTF8(m_strPassword.GetText());
    SSystem::SSmartBuffer* pLoaded = nullptr;
    OrvixEntryCoder coder;
    if (coder.BeginRead(pSource, nData, nBodyLength, nEncoding, pEntry->m_pExtra,
                        info.GetExtraLength(), info.GetSize(), strPassword.c_str()) == 0) {
        pLoaded = LoadEntry(coder, info.GetSize());
    }
    coder.Release();
    delete pCopy;
    if (pCopy == nullptr) {
        m_pFile->Seek(int64_t(nSaved), SSystem::SFILE_SEEK_BEGIN);
    }
    if (pLoaded == nullptr) {
        return nullptr;
    }
    return new SSystem::SSmartFile(this, pLoaded, true);
}

// True for directories as well, since their entries are found the same way. The lookup may walk to
// an unread listing, which ends an open entry.
bool MGLArchiveFile::IsExistingFile(const char16_t* pwszPath) {
    SCriticalSectionLock lock(m_lock);
    Directory* pDirectory = nullptr;
    Directory::Entry* pEntry = nullptr;
    return LookUp(pwszPath, &pDirectory, &pEntry);
}

// Answers from the listing alone, without opening the entry's record. The flags tell the caller
// that size and write time are filled in; a failed lookup leaves the state unchanged.
int MGLArchiveFile::QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) {
    SCriticalSectionLock lock(m_lock);
    Directory* pDirectory = nullptr;
    Directory::Entry* pEntry = nullptr;
    if (!LookUp(pwszPath, &pDirectory, &pEntry)) {
        return 1;
    }
    state = SSystem::FILE_STATE{};
    state.m_nValidFlags = SSystem::SFILE_STATE_SIZE | SSystem::SFILE_STATE_WRITE_TIME;
    state.m_nAttributes = 0;
    state.m_nSize = pEntry->m_pInfo->GetSize();
    state.m_dtWrite = pEntry->m_pInfo->GetDateTime();
    return 0;
}

// Lists one kind of entry, in the directory's sorted order. The array is emptied first, so an
// unknown directory or a closed archive gives an empty list.
void MGLArchiveFile::ListEntries(SSystem::SStringArray& names, const char16_t* pwszDirectory,
                                 bool bDirectories) {
    SCriticalSectionLock lock(m_lock);
    names.RemoveAll();
    if (m_pFile == nullptr) {
        return;
    }
    Directory* pDirectory = FindDirectoryLocked(NormalisePath(pwszDirectory));
    if (pDirectory == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pDirectory->GetEntryCount(); ++i) {
        const Directory::Entry* pEntry = pDirectory->GetEntry(i);
        if (((pEntry->m_pInfo->GetAttributes() & attrDirectory) != 0) != bDirectories) {
            continue;
        }
        const char* pszName = pEntry->m_pszName;
        // The stored length counts the terminator and is at least 1, so the result is not
        // negative.
        int nBytes = int(pEntry->m_nNameLength - 1);
        // A leading UTF-8 byte order mark is left out of the name shown.
        if (nBytes >= 3 && std::memcmp(pszName, "\xEF\xBB\xBF", 3) == 0) {
            pszName += 3;
            nBytes -= 3;
        }
        // UTF-8 needs at least one byte for each UTF-16 unit, so the byte count is room enough.
        std::u16string text(size_t(nBytes) + 1, u'\0');
        int nUnits = vslUTF8ToUnicode(text.data(), int(text.size()), pszName, nBytes);
        SString* pName = new SString(text.data(), std::max(nUnits, 0));
        names.Add(pName);
    }
}

void MGLArchiveFile::ListFiles(SSystem::SStringArray& names, const char16_t* pwszDirectory) {
    ListEntries(names, pwszDirectory, false);
}

void MGLArchiveFile::ListDirectories(SSystem::SStringArray& names, const char16_t* pwszDirectory) {
    ListEntries(names, pwszDirectory, true);
}

// ---------------------------------------------------------------------------
// The open entry as the archive's file contents

uint32_t MGLArchiveFile::Read(void* pBuffer, uint32_t nBytes) {
    SCriticalSectionLock lock(m_lock);
    // The decoded buffer comes first, then a running coder, then the plain window. Reading the
    // window of an encoded entry would return its stored bytes.
    if (m_pLoaded != nullptr) {
        return m_pLoaded->Read(pBuffer, nBytes);
    }
    if (m_coder.IsReading()) {
        return m_coder.Read(pBuffer, nBytes);
    }
    return SFileDomainInterface::Read(pBuffer, nBytes);
}

uint32_t MGLArchiveFile::Write(const void* pBuffer, uint32_t nBytes) {
    SCriticalSectionLock lock(m_lock);
    if (IsWriter() && m_pOpenEntry == nullptr) {
        // Bytes of an archive being written belong to an entry: outside one
        // (no entry entered, or its descent failed) they would land among
        // the archive's records and damage it.
        return 0;
    }
    if (m_coder.IsWriting()) {
        uint32_t nDone = m_coder.Write(pBuffer, nBytes);
        if (m_pOpenEntry != nullptr) {
            // Keeps GetLength current while the entry is written.
            m_pOpenEntry->m_pInfo->SetSize(m_pOpenEntry->m_pInfo->GetSize() + nDone);
        }
        if (nDone < nBytes) {
            // Remembered until the entry ends, so that AscendFile reports the failure even if the
            // caller ignored the short count.
            m_bEntryWriteFailed = 1;
        }
        return nDone;
    }
    uint32_t nDone = SFileDomainInterface::Write(pBuffer, nBytes);
    if (nDone < nBytes && m_pOpenEntry != nullptr) {
        m_bEntryWriteFailed = 1;
    }
    return nDone;
}

SFileInterface* MGLArchiveFile::Duplicate() {
    SCriticalSectionLock lock(m_lock);
    // A coder's progress cannot be shared between two readers, and a writer must stay the one that
    // moves the file.
    if (IsWriter() || m_coder.IsActive()) {
        return nullptr;
    }
    SFileInterface* pCopy =
        m_pLoaded != nullptr ? m_pLoaded->Duplicate() : SFileDomainInterface::Duplicate();
    if (pCopy == nullptr) {
        return nullptr;
    }
    return new SSystem::SSmartFile(this, pCopy, true);
}

bool MGLArchiveFile::IsSeekable() {
    SCriticalSectionLock lock(m_lock);
    return !m_coder.IsActive();
}

uint64_t MGLArchiveFile::GetLength() {
    SCriticalSectionLock lock(m_lock);
    if (m_pOpenEntry != nullptr) {
        // The listed size is what a reader gets after decoding; m_nLength is the stored length of
        // the window and can differ for an encoded entry.
        return m_pOpenEntry->m_pInfo->GetSize();
    }
    return m_nLength;
}

uint64_t MGLArchiveFile::Seek(int64_t nOffset, int32_t nOrigin) {
    SCriticalSectionLock lock(m_lock);
    // Tested before the coder, because a loaded entry is served from memory and can seek although
    // its encoding needed a coder.
    if (m_pLoaded != nullptr) {
        return m_pLoaded->Seek(nOffset, nOrigin);
    }
    if (m_coder.IsActive()) {
        return kSeekFailed;
    }
    return SFileDomainInterface::Seek(nOffset, nOrigin);
}

uint64_t MGLArchiveFile::GetPosition() {
    SCriticalSectionLock lock(m_lock);
    if (m_pLoaded != nullptr) {
        return m_pLoaded->GetPosition();
    }
    // Fails with the same value as Seek, since a streamed entry has no position in the window that
    // matches its decoded bytes.
    if (m_coder.IsActive()) {
        return kSeekFailed;
    }
    return SFileDomainInterface::GetPosition();
}

int MGLArchiveFile::SetEndOfFile() {
    return 0;
}

}  // namespace Orvix
