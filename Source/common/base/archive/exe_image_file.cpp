/*
 * Presents one resource of a Windows PE executable as a read-only file. OpenPEImageFile checks the
 * headers, walks the type, name and language levels of the resource tree, and copies the start of
 * the file, up to the furthest structure it read, to the heap. OpenResource then searches that
 * copy alone and sets a window, a start and a size within the source. Read and SeekLarge work
 * inside the window but keep no position of their own: the source's position is the position, so
 * moving the source elsewhere moves this file too.
 */
#include "common/base/archive/exe_image_file.h"

#include <cstring>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_byte_order.h"

VSL_IMPLEMENT_DYNAMIC(EXEImageFileObject, "EXEImageFileObject", VSLFileObject)

using Platform::CriticalSectionLock;

// OpenPEImageFile returns this one text for every failure, a null source and a failed allocation
// included, so a caller cannot tell the causes apart.
const char* const EXEImageFileObject::kNotPEImage = "有効な PE イメージファイルではありません。";
const char* const EXEImageFileObject::kImageNotOpen =
    "OpenPEImageFile 関数でイメージファイルが開かれていません。";
const char* const EXEImageFileObject::kNoResourceSection = "リソースセクションがありません。";
const char* const EXEImageFileObject::kTypeNotFound = "リソースタイプが見つかりません。";
const char* const EXEImageFileObject::kNameNotFound = "リソース識別子が見つかりません。";
const char* const EXEImageFileObject::kLanguageNotFound = "言語識別子が見つかりません。";
const char* const EXEImageFileObject::kBadDataEntry = "データエントリが不正です。";
const char* const EXEImageFileObject::kDirectoryOutside = "リソースデータが見つかりませんでした。";

namespace {

// Layout of the executable's headers.
constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kPEOffsetField = 60;
constexpr uint32_t kMinimumHeaders = 228;  // signature, file header, a 32-bit optional header
constexpr uint32_t kPESignature = 0x00004550;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDirectorySize = 16;
constexpr uint32_t kDirectoryEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;
// In an entry's first field this bit marks the rest as the offset of a stored name instead of an
// identifier. In the second field the code masks it off without testing it, because the level
// already tells what the offset leads to.
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
constexpr uint32_t kOffsetMask = 0x7FFFFFFFu;
// Compared over the full eight bytes, zero padding included, so a longer name that merely starts
// with ".rsrc" does not match.
const uint8_t kResourceSectionName[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};

// A null pointer counts as identifier 0, so a null type or name is looked up as a number and is
// not dereferenced.
bool IsIdentifier(const char* p) {
    return uintptr_t(p) <= 0xFFFF;
}

// Reads the source at absolute offsets, every range checked against the
// file's length first.
class SourceReader {
public:
    // The length is taken once, here; later range checks use this value and do not ask the source
    // again.
    explicit SourceReader(VSLFileObject* pSource)
        : m_pSource(pSource), m_nLength(pSource->GetLargeLength()) {}

    uint64_t Length() const { return m_nLength; }

    bool Fits(uint64_t nOffset, uint64_t nSize) const {
        // Written as a subtraction after the first comparison so that no sum can wrap: with length
        // 100, offset 90 and size 20 the test is 20 <= 10, which fails.
        return nOffset <= m_nLength && nSize <= m_nLength - nOffset;
    }

    // All or nothing: a range past the end, a seek that lands elsewhere and a short read each give
    // false. The buffer may be partly filled then, so callers must not use it. The source's
    // position is moved.
    bool ReadAt(uint64_t nOffset, void* pBuffer, uint32_t nSize) {
        if (!Fits(nOffset, nSize) || nOffset > uint64_t(INT64_MAX)) {
            return false;
        }
        if (m_pSource->SeekLarge(int64_t(nOffset), VSL_FILE_BEGIN) != nOffset) {
            return false;
        }
        return m_pSource->Read(pBuffer, nSize) == nSize;
    }

private:
    VSLFileObject* m_pSource;
    uint64_t m_nLength;
};

// The walk over the whole directory tree when the image is opened: it finds
// whether any data entry is readable, and how far into the file the headers
// and the directory structures reach.
class DirectoryWalk {
public:
    DirectoryWalk(SourceReader& reader, uint64_t nRoot)
        : m_reader(reader), m_nRoot(nRoot), m_nExtent(0) {}

    // Reads the directory at nOffset and its entries; false when it cannot
    // be read whole or the entry budget is spent (*pbOverBudget then set).
    bool ReadDirectory(uint64_t nOffset, std::vector<uint8_t>& entries, bool* pbOverBudget) {
        uint8_t directory[kDirectorySize];
        if (!m_reader.ReadAt(nOffset, directory, kDirectorySize)) {
            return false;
        }
        // The two counts are the named entries and the identifier entries. They follow each other
        // in one array, so the sum covers both; two 16-bit values cannot overflow the 32-bit sum.
        uint32_t nCount = uint32_t(vslLoadLE16(directory + 12)) + vslLoadLE16(directory + 14);
        // The visited total never passes the limit, so this subtraction cannot wrap. The budget
        // bounds the work for a tree whose directories point at each other or share children,
        // where the same entries are counted again on each visit.
        if (nCount > EXEImageFileObject::kMaxVisitedEntries - m_nVisited) {
            *pbOverBudget = true;
            return false;
        }
        m_nVisited += nCount;
        uint64_t nEntriesOffset = nOffset + kDirectorySize;
        if (!m_reader.Fits(nEntriesOffset, uint64_t(nCount) * kDirectoryEntrySize)) {
            return false;
        }
        entries.resize(size_t(nCount) * kDirectoryEntrySize);
        if (nCount != 0 &&
            !m_reader.ReadAt(nEntriesOffset, entries.data(), nCount * kDirectoryEntrySize)) {
            return false;
        }
        // Reached only after the range was read, so the extent stays inside the file. An empty
        // directory still counts its own 16 bytes.
        Extend(nEntriesOffset + uint64_t(nCount) * kDirectoryEntrySize);
        return true;
    }

    // Counts a named entry's string into the extent when it can be read.
    void NoteName(uint32_t nNameField) {
        if ((nNameField & kSubdirectoryBit) == 0) {
            return;
        }
        uint64_t nOffset = m_nRoot + (nNameField & kOffsetMask);
        uint8_t length[2];
        if (!m_reader.ReadAt(nOffset, length, 2)) {
            return;
        }
        uint64_t nEnd = nOffset + 2 + 2 * uint64_t(vslLoadLE16(length));
        if (m_reader.Fits(0, nEnd)) {
            Extend(nEnd);
        }
    }

    // Reads a data entry; true when it was read.
    bool ReadDataEntry(uint32_t nOffsetField) {
        uint64_t nOffset = m_nRoot + (nOffsetField & kOffsetMask);
        uint8_t entry[kDataEntrySize];
        if (!m_reader.ReadAt(nOffset, entry, kDataEntrySize)) {
            return false;
        }
        Extend(nOffset + kDataEntrySize);
        return true;
    }

    // The extent only grows, so structures may be visited in whatever order the tree gives them.
    void Extend(uint64_t nEnd) {
        if (nEnd > m_nExtent) {
            m_nExtent = nEnd;
        }
    }

    uint64_t Extent() const { return m_nExtent; }
    uint64_t Root() const { return m_nRoot; }

private:
    SourceReader& m_reader;
    uint64_t m_nRoot;
    uint64_t m_nExtent;
    uint32_t m_nVisited = 0;
};

}  // namespace

EXEImageFileObject::EXEImageFileObject()
    : m_pSource(nullptr),
      m_pHeaderCopy(nullptr),
      m_nHeaderCopySize(0),
      m_nImageLength(0),
      m_pFileHeader(nullptr),
      m_pOptionalHeader(nullptr),
      m_pSectionTable(nullptr),
      m_pResourceSection(nullptr),
      m_nWindowStart(0),
      m_nWindowSize(0) {}

EXEImageFileObject::~EXEImageFileObject() {
    CloseImage();
}

void EXEImageFileObject::CloseImage() {
    // OpenPEImageFile calls this with the lock already held, so the lock has to allow the same
    // thread to enter again.
    CriticalSectionLock lock(m_csLock);
    m_resourceTree.RemoveAll();
    if (m_pHeaderCopy != nullptr) {
        vslHeapFree(nullptr, m_pHeaderCopy, 0);
        m_pHeaderCopy = nullptr;
    }
    m_nHeaderCopySize = 0;
    m_nImageLength = 0;
    m_pSource = nullptr;
    // These four point into the header copy freed above and must not outlive it.
    m_pFileHeader = nullptr;
    m_pOptionalHeader = nullptr;
    m_pSectionTable = nullptr;
    m_pResourceSection = nullptr;
    // A window of start 0 and size 0 means that no resource is selected; Read and SeekLarge test
    // for exactly this pair.
    m_nWindowStart = 0;
    m_nWindowSize = 0;
}

const char* EXEImageFileObject::OpenPEImageFile(VSLFileObject* pSource) {
    CriticalSectionLock lock(m_csLock);
    CloseImage();
    if (pSource == nullptr) {
        return kNotPEImage;
    }
    // The source is kept even when a check below fails. OpenResource then finds a source but no
    // resource section and answers kNoResourceSection instead of kImageNotOpen.
    m_pSource = pSource;
    m_nOpenMode = VSL_FILE_READ;

    SourceReader reader(pSource);
    if (reader.Length() > 0xFFFFFFFFu) {
        return kNotPEImage;  // offsets and sizes of an executable are 32-bit
    }
    uint8_t dos[kDosHeaderSize];
    if (!reader.ReadAt(0, dos, kDosHeaderSize)) {
        return kNotPEImage;
    }
    uint64_t nPEOffset = vslLoadLE32(dos + kPEOffsetField);
    // The offset is held in 64 bits, so the sum cannot wrap even for a stored offset near
    // 0xFFFFFFFF.
    if (reader.Length() < nPEOffset + kMinimumHeaders) {
        return kNotPEImage;
    }
    uint8_t signature[4];
    if (!reader.ReadAt(nPEOffset, signature, 4) || vslLoadLE32(signature) != kPESignature) {
        return kNotPEImage;
    }
    uint8_t fileHeader[kFileHeaderSize];
    uint64_t nFileHeader = nPEOffset + 4;
    if (!reader.ReadAt(nFileHeader, fileHeader, kFileHeaderSize)) {
        return kNotPEImage;
    }
    uint32_t nSections = vslLoadLE16(fileHeader + 2);
    // The optional header's size comes from the file header, which lets the 32-bit and 64-bit
    // forms share this code. With the signature at 0x80 the file header is at 0x84, and an
    // optional header of 0xE0 bytes puts the section table at 0x84 + 0x14 + 0xE0 = 0x178.
    uint64_t nSectionTable = nFileHeader + kFileHeaderSize + vslLoadLE16(fileHeader + 16);

    uint8_t section[kSectionHeaderSize];
    uint64_t nResourceHeader = 0;
    bool bFound = false;
    // The first matching section wins. An unreadable header before it fails the open, while
    // headers after it are not looked at. On the break, the section buffer still holds the
    // matching header, which is read again below.
    for (uint32_t i = 0; i < nSections; ++i) {
        uint64_t nAt = nSectionTable + uint64_t(i) * kSectionHeaderSize;
        if (!reader.ReadAt(nAt, section, kSectionHeaderSize)) {
            return kNotPEImage;
        }
        if (std::memcmp(section, kResourceSectionName, sizeof(kResourceSectionName)) == 0) {
            nResourceHeader = nAt;
            bFound = true;
            break;
        }
    }
    if (!bFound) {
        return kNotPEImage;
    }
    // The section's raw data offset is also the root directory's place in the file, and the
    // offsets inside the tree are relative to it.
    uint64_t nRaw = vslLoadLE32(section + 20);

    // The root directory must be readable whole; below it, unreadable
    // directories and data entries are skipped.
    DirectoryWalk walk(reader, nRaw);
    // Puts the section table up to and including the resource header into the copy, wherever the
    // tree itself lies. The file header and optional header pointers come before that point and
    // are covered as well.
    walk.Extend(nResourceHeader + kSectionHeaderSize);
    bool bOverBudget = false;
    std::vector<uint8_t> types;
    if (!walk.ReadDirectory(nRaw, types, &bOverBudget)) {
        return kNotPEImage;
    }
    bool bDataFound = false;
    std::vector<uint8_t> names;
    std::vector<uint8_t> languages;
    for (size_t t = 0; t < types.size(); t += kDirectoryEntrySize) {
        walk.NoteName(vslLoadLE32(&types[t]));
        if (!walk.ReadDirectory(nRaw + (vslLoadLE32(&types[t + 4]) & kOffsetMask), names,
                                &bOverBudget)) {
            // An unreadable directory is merely skipped, but a spent budget ends the walk;
            // otherwise the remaining entries would still be tried one after another.
            if (bOverBudget) {
                return kNotPEImage;
            }
            continue;
        }
        for (size_t n = 0; n < names.size(); n += kDirectoryEntrySize) {
            walk.NoteName(vslLoadLE32(&names[n]));
            if (!walk.ReadDirectory(nRaw + (vslLoadLE32(&names[n + 4]) & kOffsetMask), languages,
                                    &bOverBudget)) {
                if (bOverBudget) {
                    return kNotPEImage;
                }
                continue;
            }
            for (size_t l = 0; l < languages.size(); l += kDirectoryEntrySize) {
                // The third level is taken as data entries by its depth alone. One readable entry
                // is enough to accept the image.
                if (walk.ReadDataEntry(vslLoadLE32(&languages[l + 4]))) {
                    bDataFound = true;
                }
            }
        }
    }
    if (!bDataFound) {
        return kNotPEImage;
    }

    // The copy holds the headers and every directory structure read above,
    // all of which lie inside the file.
    uint64_t nCopySize = walk.Extent();
    if (nCopySize > 0xFFFFFFFFu) {
        return kNotPEImage;
    }
    // The copy starts at file offset 0, so an offset in the file is also the offset in the copy,
    // and CopyAt can take file offsets unchanged.
    uint8_t* pCopy = static_cast<uint8_t*>(vslHeapAllocate(nullptr, size_t(nCopySize), 0));
    if (pCopy == nullptr) {
        return kNotPEImage;
    }
    if (!reader.ReadAt(0, pCopy, uint32_t(nCopySize))) {
        vslHeapFree(nullptr, pCopy, 0);
        return kNotPEImage;
    }
    // Members are set only after the whole read succeeded; until then the buffer belongs to this
    // function. The casts lose nothing, because a source longer than 0xFFFFFFFF was refused at the
    // start.
    m_pHeaderCopy = pCopy;
    m_nHeaderCopySize = uint32_t(nCopySize);
    m_nImageLength = uint32_t(reader.Length());
    m_pFileHeader = pCopy + nFileHeader;
    m_pOptionalHeader = pCopy + nFileHeader + kFileHeaderSize;
    m_pSectionTable = pCopy + nSectionTable;
    m_pResourceSection = pCopy + nResourceHeader;
    return nullptr;
}

const uint8_t* EXEImageFileObject::CopyAt(uint64_t nOffset, uint64_t nSize) const {
    // The size is compared with what remains after the offset, so large values read from the file
    // cannot wrap past the test. A missing copy also gives null.
    if (m_pHeaderCopy == nullptr || nOffset > m_nHeaderCopySize ||
        nSize > m_nHeaderCopySize - nOffset) {
        return nullptr;
    }
    return m_pHeaderCopy + nOffset;
}

// 1 when the stored name equals the text, 0 when not, -1 when the name lies
// outside the copy.
int EXEImageFileObject::MatchName(uint32_t nNameField, const char16_t* pwszText,
                                  uint32_t nTextLength) const {
    uint64_t nOffset = uint64_t(vslLoadLE32(m_pResourceSection + 20)) + (nNameField & kOffsetMask);
    // The name is tested for lying in the copy before its length is compared, so a name that the
    // opening walk could not read gives -1 even where the lengths would differ.
    const uint8_t* pLength = CopyAt(nOffset, 2);
    if (pLength == nullptr) {
        return -1;
    }
    uint32_t nLength = vslLoadLE16(pLength);
    const uint8_t* pUnits = CopyAt(nOffset + 2, 2 * uint64_t(nLength));
    if (pUnits == nullptr) {
        return -1;
    }
    if (nLength != nTextLength) {
        return 0;
    }
    // Compares UTF-16 code units exactly, with no case folding.
    for (uint32_t i = 0; i < nLength; ++i) {
        if (vslLoadLE16(pUnits + 2 * i) != pwszText[i]) {
            return 0;
        }
    }
    return 1;
}

// Goes down three levels in the header copy: type, name, language. The window and the source's
// position are changed only after the last check, which is what keeps the previous selection
// intact on failure.
const char* EXEImageFileObject::OpenResource(const char* pszType, const char* pszName,
                                             uint16_t nLanguage) {
    CriticalSectionLock lock(m_csLock);
    if (m_pSource == nullptr) {
        return kImageNotOpen;
    }
    if (m_pResourceSection == nullptr) {
        return kNoResourceSection;
    }
    const uint64_t nRaw = vslLoadLE32(m_pResourceSection + 20);
    const uint64_t nVirtual = vslLoadLE32(m_pResourceSection + 12);
    const uint64_t nRawSize = vslLoadLE32(m_pResourceSection + 16);

    // Finds the entry matching a type or name argument in the directory at
    // nDirectory; gives the entry's offset field.
    auto findEntry = [&](uint64_t nDirectory, const char* pszWanted, const char* pszNotFound,
                         uint32_t* pnOffsetField) -> const char* {
        const uint8_t* pDirectory = CopyAt(nDirectory, kDirectorySize);
        if (pDirectory == nullptr) {
            return kDirectoryOutside;
        }
        uint32_t nCount = uint32_t(vslLoadLE16(pDirectory + 12)) + vslLoadLE16(pDirectory + 14);
        EWideString wstrWanted;
        // An identifier is a number in pointer form, so only a real text may be converted; reading
        // through the identifier would access an invalid address.
        if (!IsIdentifier(pszWanted)) {
            wstrWanted = EWideString(pszWanted);
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            const uint8_t* pEntry =
                CopyAt(nDirectory + kDirectorySize + uint64_t(i) * kDirectoryEntrySize,
                       kDirectoryEntrySize);
            if (pEntry == nullptr) {
                return kDirectoryOutside;
            }
            uint32_t nNameField = vslLoadLE32(pEntry);
            bool bMatch;
            if ((nNameField & kSubdirectoryBit) != 0) {
                if (IsIdentifier(pszWanted)) {
                    bMatch = false;
                } else {
                    int nMatch =
                        MatchName(nNameField, wstrWanted.GetText(), wstrWanted.GetLength());
                    // A text search stops with an error at a stored name outside the copy, even if
                    // a later entry would match. A search by identifier does not look at stored
                    // names and passes such an entry.
                    if (nMatch < 0) {
                        return kDirectoryOutside;
                    }
                    bMatch = nMatch == 1;
                }
            } else {
                // Text never matches a numbered entry, not even text made of the same digits.
                bMatch = IsIdentifier(pszWanted) && nNameField == uint32_t(uintptr_t(pszWanted));
            }
            if (bMatch) {
                *pnOffsetField = vslLoadLE32(pEntry + 4);
                return nullptr;
            }
        }
        return pszNotFound;
    };

    uint32_t nTypeField = 0;
    const char* pszResult = findEntry(nRaw, pszType, kTypeNotFound, &nTypeField);
    if (pszResult != nullptr) {
        return pszResult;
    }
    uint32_t nNameField = 0;
    pszResult = findEntry(nRaw + (nTypeField & kOffsetMask), pszName, kNameNotFound, &nNameField);
    if (pszResult != nullptr) {
        return pszResult;
    }

    uint64_t nLanguageDirectory = nRaw + (nNameField & kOffsetMask);
    const uint8_t* pDirectory = CopyAt(nLanguageDirectory, kDirectorySize);
    if (pDirectory == nullptr) {
        return kDirectoryOutside;
    }
    uint32_t nCount = uint32_t(vslLoadLE16(pDirectory + 12)) + vslLoadLE16(pDirectory + 14);
    const uint8_t* pChosen = nullptr;
    // Language 0 accepts the first entry, in stored order. Otherwise the whole first field has to
    // equal the language.
    for (uint32_t i = 0; i < nCount && pChosen == nullptr; ++i) {
        const uint8_t* pEntry =
            CopyAt(nLanguageDirectory + kDirectorySize + uint64_t(i) * kDirectoryEntrySize,
                   kDirectoryEntrySize);
        if (pEntry == nullptr) {
            return kDirectoryOutside;
        }
        if (nLanguage == 0 || vslLoadLE32(pEntry) == nLanguage) {
            pChosen = pEntry;
        }
    }
    if (pChosen == nullptr) {
        return kLanguageNotFound;
    }
    const uint8_t* pData = CopyAt(nRaw + (vslLoadLE32(pChosen + 4) & kOffsetMask), kDataEntrySize);
    if (pData == nullptr) {
        return kDirectoryOutside;
    }
    // The data must lie inside the section's raw data and inside the file.
    int64_t nStart = int64_t(vslLoadLE32(pData)) - int64_t(nVirtual);
    uint64_t nSize = vslLoadLE32(pData + 4);
    // The data address is a virtual one, so the section's virtual start is taken off first.
    // Address 0x3120 in a section at 0x3000 gives start 0x120; with raw data at 0x1800 the window
    // begins at 0x1920. The signed type catches an address below the section.
    if (nStart < 0 || uint64_t(nStart) + nSize > nRawSize) {
        return kBadDataEntry;
    }
    uint64_t nWindowStart = nRaw + uint64_t(nStart);
    if (nWindowStart + nSize > m_nImageLength) {
        return kBadDataEntry;
    }
    m_nWindowStart = uint32_t(nWindowStart);
    m_nWindowSize = uint32_t(nSize);
    // The new selection starts at its first byte, since the source's position serves as this
    // file's position.
    m_pSource->SeekLarge(int64_t(nWindowStart), VSL_FILE_BEGIN);
    return nullptr;
}

VSLFileObject* EXEImageFileObject::Duplicate() {
    return nullptr;
}

uint32_t EXEImageFileObject::Read(void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pSource == nullptr || (m_nWindowStart == 0 && m_nWindowSize == 0)) {
        return 0;
    }
    uint64_t p = m_pSource->GetLargePosition();
    uint64_t nEnd = uint64_t(m_nWindowStart) + m_nWindowSize;
    // The source's position is absolute and may have been moved by its owner. Outside the window,
    // or at its end, nothing is read; an empty resource gives 0 the same way.
    if (p < m_nWindowStart || p >= nEnd) {
        return 0;
    }
    // Cuts the request at the window's end: at position 90 of a 100-byte resource, a request for
    // 50 reads 10.
    if (nBytes > nEnd - p) {
        nBytes = uint32_t(nEnd - p);
    }
    return m_pSource->Read(pBuffer, nBytes);
}

uint32_t EXEImageFileObject::Write(const void*, uint32_t) {
    return 0;
}

uint32_t EXEImageFileObject::GetLength() {
    return m_nWindowSize;
}

uint64_t EXEImageFileObject::GetLargeLength() {
    return m_nWindowSize;
}

uint32_t EXEImageFileObject::Seek(int32_t nOffset, int32_t nMethod) {
    return uint32_t(SeekLarge(nOffset, nMethod));
}

uint64_t EXEImageFileObject::SeekLarge(int64_t nOffset, int32_t nMethod) {
    CriticalSectionLock lock(m_csLock);
    if (m_pSource == nullptr || (m_nWindowStart == 0 && m_nWindowSize == 0)) {
        return 0;
    }
    int64_t nBase = 0;
    if (nMethod == VSL_FILE_CURRENT) {
        nBase = int64_t(GetLargePosition());
    } else if (nMethod == VSL_FILE_END) {
        nBase = m_nWindowSize;
    }
    int64_t nTarget;
    // A sum beyond the 64-bit range is replaced by the nearest limit, and the clamp below then
    // brings it into the window. For 100 bytes, -30 from the end gives 70 and +10 from the end
    // gives 100.
    if (__builtin_add_overflow(nBase, nOffset, &nTarget)) {
        nTarget = nOffset < 0 ? 0 : INT64_MAX;
    }
    if (nTarget < 0) {
        nTarget = 0;
    } else if (nTarget > int64_t(m_nWindowSize)) {
        nTarget = m_nWindowSize;
    }
    uint64_t nNew = m_pSource->SeekLarge(int64_t(m_nWindowStart) + nTarget, VSL_FILE_BEGIN);
    // Turns the source's answer back into a window position; an answer before the window becomes
    // 0.
    return nNew >= m_nWindowStart ? nNew - m_nWindowStart : 0;
}

uint32_t EXEImageFileObject::GetPosition() {
    return uint32_t(GetLargePosition());
}

uint64_t EXEImageFileObject::GetLargePosition() {
    CriticalSectionLock lock(m_csLock);
    if (m_pSource == nullptr) {
        return 0;
    }
    uint64_t p = m_pSource->GetLargePosition();
    // A source position before the window reads as 0, but one past the window's end is returned as
    // it is, unclamped.
    return p >= m_nWindowStart ? p - m_nWindowStart : 0;
}

int EXEImageFileObject::ReservedOperation(uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
