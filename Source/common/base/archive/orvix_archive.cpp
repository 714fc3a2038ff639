// The archive's directories: the "DirEntry" listings, the directory levels
// and the archive's opening and closing. The entries themselves are in
// orvix_archive_entry.cpp.
#include "common/base/archive/orvix_archive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_heap.h"
#include "common/base/vsl_result.h"
#include "common/base/vsl_byte_order.h"

VSL_IMPLEMENT_DYNAMIC(OrvixArchive, "OrvixArchive", VMCFile)
VSL_IMPLEMENT_DYNAMIC(OrvixArchive::EFileName, "OrvixArchive::EFileName", EString)

using Platform::CriticalSectionLock;

namespace {

// Marks the record that holds a level's listing; ReadDirectory refuses a record with another tag.
constexpr const char* kDirEntryTag = "DirEntry";
constexpr const char* kFileDataTag = "filedata";
// Size, attributes, encoding, offset, time stamp, extra-info length.
constexpr uint32_t kEntryFixedSize = 36;
// The smallest entry: the fixed part and the name length.
constexpr uint32_t kEntryMinimumSize = kEntryFixedSize + 4;

// Writes the low byte first whatever the machine's own order: 0x00010203 becomes 03 02 01 00.
// ReadDirectory reads the fields back in the same order.
void AppendLE32(std::vector<uint8_t>& out, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(n >> (8 * i)));
    }
}

void AppendLE64(std::vector<uint8_t>& out, uint64_t n) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(uint8_t(n >> (8 * i)));
    }
}

// The caller owns the result and frees it with vslHeapFree. Null means that the allocation failed.
char* DuplicateBytes(const void* pBytes, size_t nLength) {
    char* p = static_cast<char*>(vslHeapAllocate(nullptr, nLength, 0));
    if (p != nullptr && nLength != 0) {
        std::memcpy(p, pBytes, nLength);
    }
    return p;
}

// MakeLevel dereferences every element and its value without a test, so a listing from a caller
// has to pass here first. One bad name refuses the whole listing.
bool IsListingValid(const OrvixArchive::EFileEntries* pListing) {
    for (uint32_t i = 0; i < pListing->GetCount(); ++i) {
        const OrvixArchive::EFileEntry* pElement = pListing->GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr ||
            !OrvixArchive::IsValidEntryName(pElement->GetText())) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// FILE_INFO

OrvixArchive::FILE_INFO::FILE_INFO(const FILE_INFO& other) {
    // The pointers have to be null before CopyFrom runs, because its setters free whatever
    // non-null pointer they find.
    Clear();
    CopyFrom(other);
}

OrvixArchive::FILE_INFO::~FILE_INFO() {
    if (m_pExtraInfo != nullptr) {
        vslHeapFree(nullptr, m_pExtraInfo, 0);
    }
    if (m_pszName != nullptr) {
        vslHeapFree(nullptr, m_pszName, 0);
    }
}

// Drops both pointers without freeing them, so it is meant for an object that owns no buffers yet.
void OrvixArchive::FILE_INFO::Clear() {
    m_nSize = 0;
    m_nAttributes = 0;
    m_nEncoding = 0;
    m_nOffset = 0;
    m_timeStamp = TIME_STAMP{};
    m_nExtraInfoLength = 0;
    m_pExtraInfo = nullptr;
    m_nNameLength = 0;
    m_pszName = nullptr;
}

// Makes deep copies of the name and the extra info. False means that a buffer could not be
// allocated; the plain fields are copied even then.
bool OrvixArchive::FILE_INFO::CopyFrom(const FILE_INFO& other) {
    // Copying onto itself would free the buffers that are about to be copied.
    if (this == &other) {
        return true;
    }
    m_nSize = other.m_nSize;
    m_nAttributes = other.m_nAttributes;
    m_nEncoding = other.m_nEncoding;
    m_nOffset = other.m_nOffset;
    m_timeStamp = other.m_timeStamp;
    bool bDone = SetExtraInfo(other.m_pExtraInfo, other.m_nExtraInfoLength);
    if (other.m_pszName != nullptr) {
        // SetName stands first in the condition so that the name is still copied when the extra
        // info failed.
        bDone = SetName(other.m_pszName) && bDone;
    } else {
        if (m_pszName != nullptr) {
            vslHeapFree(nullptr, m_pszName, 0);
        }
        m_pszName = nullptr;
        m_nNameLength = 0;
    }
    return bDone;
}

bool OrvixArchive::FILE_INFO::SetExtraInfo(const void* pBytes, uint32_t nLength) {
    // The old buffer goes before the new bytes are copied, so pBytes must not point into this
    // object's own extra info.
    if (m_pExtraInfo != nullptr) {
        vslHeapFree(nullptr, m_pExtraInfo, 0);
        m_pExtraInfo = nullptr;
    }
    // Set to 0 before the copy, so a failed allocation leaves a null pointer with length 0. A null
    // pBytes or a zero length just clears the field and counts as success.
    m_nExtraInfoLength = 0;
    if (nLength == 0 || pBytes == nullptr) {
        return true;
    }
    m_pExtraInfo = reinterpret_cast<uint8_t*>(DuplicateBytes(pBytes, nLength));
    if (m_pExtraInfo == nullptr) {
        return false;
    }
    m_nExtraInfoLength = nLength;
    return true;
}

bool OrvixArchive::FILE_INFO::SetName(const char* pszName) {
    if (m_pszName != nullptr) {
        vslHeapFree(nullptr, m_pszName, 0);
        m_pszName = nullptr;
    }
    m_nNameLength = 0;
    if (pszName == nullptr) {
        return true;
    }
    // The stored length counts the terminator: "abc" gives 4. As with the extra info, pszName must
    // not be this object's own name, which has just been freed.
    size_t nLength = std::strlen(pszName) + 1;
    if (nLength > 0xFFFFFFFFu) {
        return false;
    }
    m_pszName = DuplicateBytes(pszName, nLength);
    if (m_pszName == nullptr) {
        return false;
    }
    m_nNameLength = uint32_t(nLength);
    return true;
}

// ---------------------------------------------------------------------------
// Listings

uint32_t OrvixArchive::EFileEntries::FindPlace(const EFileName& name, bool* pbEqual) const {
    // Binary search over the listing, which has to be sorted by CompareTags. The result is where
    // the name is or where it would have to be inserted.
    return LowerBound([&name](const EFileName& tag) { return EFileName::CompareTags(name, tag); },
                      pbEqual);
}

OrvixArchive::FILE_INFO* OrvixArchive::EFileEntries::Find(const EFileName& name) const {
    bool bEqual = false;
    uint32_t nIndex = FindPlace(name, &bEqual);
    // The result still belongs to the listing and is valid only as long as its element is.
    return bEqual ? GetAt(nIndex)->GetValue() : nullptr;
}

// Keeps names unique: an equal name gets the new value in place and keeps its existing tag,
// another name is inserted in sorted order. Returns the index, or -1 when the listing could not
// grow.
int OrvixArchive::EFileEntries::SetTagged(FILE_INFO* pInfo, const EFileName& name) {
    bool bEqual = false;
    uint32_t nIndex = FindPlace(name, &bEqual);
    if (bEqual) {
        GetAt(nIndex)->SetValue(pInfo);
        return int(nIndex);
    }
    return InsertElementAt(nIndex, pInfo, name);
}

// Inserts even if an equal name is already there. A caller that needs unique names asks FindPlace
// first, as ReadDirectory does.
int OrvixArchive::EFileEntries::InsertTagged(FILE_INFO* pInfo, const EFileName& name) {
    bool bEqual = false;
    return InsertElementAt(FindPlace(name, &bEqual), pInfo, name);
}

// Takes over pElement in each case: it is deleted when the array cannot grow, and otherwise
// replaces the old element, which is deleted. An index equal to the count appends, which is how
// ReadDirectory adds entries that arrive in order.
bool OrvixArchive::EFileEntries::SetAt(uint32_t nIndex, EFileEntry* pElement) {
    if (nIndex >= GetCount() && !SetSize(nIndex + 1)) {
        delete pElement;
        return false;
    }
    EFileEntry* pOld = GetAt(nIndex);
    EPtrArray::SetAt(nIndex, pElement);
    delete pOld;
    return true;
}

// Takes over pInfo from the start, so callers must not delete it after a result of -1.
int OrvixArchive::EFileEntries::InsertElementAt(uint32_t nIndex, FILE_INFO* pInfo,
                                                const EFileName& name) {
    EFileEntry* pElement = new EFileEntry(name, pInfo);
    if (pElement == nullptr) {
        delete pInfo;
        return -1;
    }
    uint32_t nCount = GetCount();
    InsertAt(nIndex, pElement);
    // The count shows whether the insertion took place; if it did not, the element is still this
    // function's to delete.
    if (GetCount() != nCount + 1) {
        delete pElement;
        return -1;
    }
    return int(nIndex);
}

// ---------------------------------------------------------------------------
// Names

bool OrvixArchive::IsValidEntryName(const char* pszName) {
    // A valid name is a single path component: not empty, not "." or "..", and free of separators,
    // colons and control characters, so a name cannot lead out of its folder.
    if (pszName == nullptr || pszName[0] == '\0') {
        return false;
    }
    if (std::strcmp(pszName, ".") == 0 || std::strcmp(pszName, "..") == 0) {
        return false;
    }
    // The bytes are read as unsigned; with a signed char, bytes from 0x80 up would be negative and
    // fail the test against 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pszName); *p != 0; ++p) {
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') {
            return false;
        }
        // The C1 controls U+0080 to U+009F in UTF-8.
        if (c == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The archive

OrvixArchive::OrvixArchive()
    : m_pDirectory(nullptr),
      m_pOpenEntry(nullptr),
      m_bEntryWriting(0),
      m_pWholeEntry(nullptr),
      m_pEntryFile(nullptr),
      m_bWriteFailed(0) {}

OrvixArchive::~OrvixArchive() {
    Close();
    ReleaseEntryCoding();
    ReleaseWholeEntry();
}

// Counts the levels above the current one: 0 at the root or with no directory open, 2 inside a
// folder of a folder of the root.
uint32_t OrvixArchive::GetDirectoryDepth() const {
    uint32_t nDepth = 0;
    for (const EDirectory* p = m_pDirectory; p != nullptr && p->m_pOuter != nullptr;
         p = p->m_pOuter) {
        ++nDepth;
    }
    return nDepth;
}

// Builds a level from deep copies, so the caller keeps its listing. The listing must have passed
// IsListingValid. The new level is not yet linked to m_pDirectory; the callers do that.
OrvixArchive::EDirectory* OrvixArchive::MakeLevel(EFileEntries* pListing, const char* pszName,
                                                  uint32_t bWritten) {
    EDirectory* pLevel = new EDirectory;
    if (pLevel == nullptr) {
        return nullptr;
    }
    pLevel->m_strName = EString(pszName);
    pLevel->m_bWritten = bWritten;
    if (pListing != nullptr) {
        for (uint32_t i = 0; i < pListing->GetCount(); ++i) {
            const EFileEntry* pElement = pListing->GetAt(i);
            FILE_INFO* pCopy = new FILE_INFO(*pElement->GetValue());
            // Goes through the sorted insertion, so the caller's listing may be in a different
            // order; of two equal names the later one replaces the earlier.
            if (pLevel->SetTagged(pCopy, *pElement) < 0) {
                delete pLevel;
                return nullptr;
            }
        }
    }
    return pLevel;
}

// Removes only the innermost level in memory. It does not leave the level's record, so the caller
// has to pair it with AscendRecord for a level other than the root.
void OrvixArchive::DeleteLevel() {
    EDirectory* pLevel = m_pDirectory;
    if (pLevel != nullptr) {
        m_pDirectory = pLevel->m_pOuter;
        delete pLevel;
    }
}

// Reads the listing record at the current position and, if everything in it is valid, puts a new
// level on top of m_pDirectory. On failure m_pDirectory is unchanged, but the position is not
// restored. The record entered here is left again on each path.
int OrvixArchive::ReadDirectory() {
    if (DescendRecord(nullptr) != 0) {
        return 1;
    }
    uint8_t tag[TAG_SIZE];
    MakeTag(tag, kDirEntryTag);
    if (std::memcmp(GetRecordTag(), tag, TAG_SIZE) != 0) {
        AscendRecord();
        return 1;
    }
    // Every count and length is bounded by what the record holds; a short
    // read or an invalid name fails the whole listing.
    const uint64_t nRecordLength = VMCFile::GetLargeLength();
    // Gives 0 instead of a wrapped difference if the position is ever past the record's end.
    auto bytesLeft = [&]() -> uint64_t {
        uint64_t p = VMCFile::GetLargePosition();
        return p < nRecordLength ? nRecordLength - p : 0;
    };
    EDirectory* pLevel = new EDirectory;
    bool bGood = pLevel != nullptr;
    uint8_t countBytes[4];
    if (bGood) {
        bGood = VMCFile::Read(countBytes, 4) == 4;
    }
    uint32_t nCount = bGood ? vslLoadLE32(countBytes) : 0;
    // Checks the count against the bytes that are really there before memory is reserved for it.
    // With 100 bytes left, at most 100 / 40 = 2 entries are believed.
    if (bGood && nCount > bytesLeft() / kEntryMinimumSize) {
        bGood = false;
    }
    if (bGood && nCount != 0) {
        bGood = pLevel->SetCapacity(nCount);
    }
    std::vector<uint8_t> extra;
    std::vector<char> name;
    for (uint32_t i = 0; bGood && i < nCount; ++i) {
        uint8_t fixed[kEntryFixedSize];
        if (VMCFile::Read(fixed, kEntryFixedSize) != kEntryFixedSize) {
            bGood = false;
            break;
        }
        FILE_INFO* pInfo = new FILE_INFO;
        if (pInfo == nullptr) {
            bGood = false;
            break;
        }
        pInfo->m_nSize = vslLoadLE64(fixed);
        pInfo->m_nAttributes = vslLoadLE32(fixed + 8);
        pInfo->m_nEncoding = vslLoadLE32(fixed + 12);
        pInfo->m_nOffset = vslLoadLE64(fixed + 16);
        pInfo->m_timeStamp.m_nSecond = fixed[24];
        pInfo->m_timeStamp.m_nMinute = fixed[25];
        pInfo->m_timeStamp.m_nHour = fixed[26];
        pInfo->m_timeStamp.m_nDayOfWeek = fixed[27];
        pInfo->m_timeStamp.m_nDay = fixed[28];
        pInfo->m_timeStamp.m_nMonth = fixed[29];
        pInfo->m_timeStamp.m_nYear = uint16_t(fixed[30] | fixed[31] << 8);
        uint32_t nExtraLength = vslLoadLE32(fixed + 32);
        uint8_t nameLength[4];
        // The length is compared with the remaining bytes before the buffer is resized, so a
        // damaged length cannot cause a huge allocation.
        bGood = nExtraLength <= bytesLeft();
        if (bGood && nExtraLength != 0) {
            extra.resize(nExtraLength);
            bGood = VMCFile::Read(extra.data(), nExtraLength) == nExtraLength &&
                    pInfo->SetExtraInfo(extra.data(), nExtraLength);
        }
        bGood = bGood && VMCFile::Read(nameLength, 4) == 4;
        uint32_t nNameLength = bGood ? vslLoadLE32(nameLength) : 0;
        bGood = bGood && nNameLength <= bytesLeft();
        if (bGood) {
            // WriteDirectory stores names with their terminator; the extra byte here ends a name
            // that was stored without one. A length of 0 gives an empty name, which
            // IsValidEntryName refuses below.
            name.resize(size_t(nNameLength) + 1);
            bGood = VMCFile::Read(name.data(), nNameLength) == nNameLength;
            name[nNameLength] = '\0';
        }
        if (bGood) {
            EString strName;
            // Flagged names are decoded from UTF-8 and converted to the string's own form; names
            // without the flag are taken byte for byte. The validity check comes after the
            // conversion, on the text that lookups will use.
            if ((pInfo->m_nAttributes & ORVIX_ATTRIBUTE_UTF8_NAME) != 0) {
                EWideString wstrName;
                vslDecodeString(wstrName, EString(name.data(), int(nNameLength)),
                                VSL_ENCODING_UTF8);
                strName.AssignWide(wstrName.GetText());
            } else {
                strName = EString(name.data());
            }
            bGood = IsValidEntryName(strName.GetText()) && pInfo->SetName(strName.GetText());
        }
        if (!bGood) {
            // No element holds pInfo yet, so it has to be deleted here.
            delete pInfo;
            break;
        }
        // Listings are stored sorted; an entry that sorts after the last one
        // is appended, any other is inserted in its place. Two names that
        // are equal with a-z folded make the listing damaged: a lookup would
        // find only one of them and the other would never be listed,
        // checked or extracted.
        EFileName tag(pInfo->m_pszName);
        uint32_t nLast = pLevel->GetCount();
        // An empty level counts as "sorts after the last", so the first entry is appended without
        // a comparison.
        int nOrder = nLast != 0 ? EFileName::CompareTags(*pLevel->GetAt(nLast - 1), tag) : -1;
        if (nOrder == 0) {
            bGood = false;
        } else if (nOrder < 0) {
            EFileEntry* pElement = new EFileEntry(tag, pInfo);
            bGood = pElement != nullptr ? pLevel->SetAt(nLast, pElement) : (delete pInfo, false);
            // The element owns the entry from here on, and SetAt deletes the element if it cannot
            // grow. Clearing the pointer keeps the delete below from freeing it twice.
            pInfo = nullptr;
        } else {
            // Out of order, so the duplicate may be anywhere and has to be searched for. If one is
            // found, pInfo was not handed over and is deleted below.
            bool bEqual = false;
            pLevel->FindPlace(tag, &bEqual);
            bGood = !bEqual && pLevel->InsertTagged(pInfo, tag) >= 0;
            if (!bEqual) {
                pInfo = nullptr;  // owned by the level, also when it could not grow
            }
        }
        if (!bGood) {
            delete pInfo;
        }
    }
    AscendRecord();
    // Back in the body that holds the listing, just after it.
    if (bGood) {
        // Has to come after AscendRecord: the entries' offsets count from the start of the
        // enclosing body, and only there is the current position the end of the listing.
        bGood = AreEntryRecordsDisjoint(*pLevel, VMCFile::GetLargePosition());
    }
    if (!bGood) {
        delete pLevel;
        return 1;
    }
    pLevel->m_pOuter = m_pDirectory;
    m_pDirectory = pLevel;
    return 0;
}

bool OrvixArchive::AreEntryRecordsDisjoint(const EDirectory& level, uint64_t nListingEnd) {
    // Every entry owns one record of the body that holds the listing: the
    // record lies after the listing, within the body, and overlaps no other
    // entry's. Folders that shared records would be walked again at every
    // level (a few kilobytes can list 2^60 folders), and files that shared
    // one would each be extracted from it; with records disjoint, every
    // folder is a part of its parent's body that no other folder has, and a
    // walk of the whole archive stays within its size.
    struct Extent {
        // The range is half open and starts at the record's header, so the end of one record may
        // be the start of the next.
        uint64_t m_nStart;
        uint64_t m_nEnd;
    };
    const uint64_t nBodyLength = VMCFile::GetLargeLength();
    std::vector<Extent> extents;
    extents.reserve(level.GetCount());
    bool bSorted = true;
    for (uint32_t i = 0; i < level.GetCount(); ++i) {
        const uint64_t nOffset = level.GetAt(i)->GetValue()->m_nOffset;
        // The body is first checked to hold a record header, so the subtraction after it cannot
        // wrap. An offset of 0, the listing's own place, is refused by the first test.
        if (nOffset < nListingEnd || nBodyLength < RECORD_HEADER_SIZE ||
            nOffset > nBodyLength - RECORD_HEADER_SIZE) {
            return false;
        }
        uint8_t header[RECORD_HEADER_SIZE];
        VMCFile::SeekLarge(int64_t(nOffset), VSL_FILE_BEGIN);
        if (VMCFile::Read(header, RECORD_HEADER_SIZE) != RECORD_HEADER_SIZE) {
            return false;
        }
        // As entering the record does: a length beyond the body (also the
        // all-ones length) is the rest of the body.
        const uint64_t nLeft = nBodyLength - nOffset - RECORD_HEADER_SIZE;
        uint64_t nLength = vslLoadLE64(header + TAG_SIZE);
        // In a body of 1000 bytes, a record at 600 is given at most 400 - RECORD_HEADER_SIZE bytes
        // of content, so its end never passes 1000 and the sum below cannot overflow.
        if (nLength > nLeft) {
            nLength = nLeft;
        }
        Extent extent{nOffset, nOffset + RECORD_HEADER_SIZE + nLength};
        // Listings are sorted by name, not by offset. Noting whether the offsets happen to rise
        // saves the sort when they do.
        if (!extents.empty() && extents.back().m_nStart > nOffset) {
            bSorted = false;
        }
        extents.push_back(extent);
    }
    // Puts the position back just after the listing, where the reader continues. The failure
    // returns above skip this, and ReadDirectory then discards the level.
    VMCFile::SeekLarge(int64_t(nListingEnd), VSL_FILE_BEGIN);
    if (!bSorted) {
        std::sort(extents.begin(), extents.end(),
                  [](const Extent& a, const Extent& b) { return a.m_nStart < b.m_nStart; });
    }
    // Once sorted by start, comparing neighbours is enough. 100 to 200 followed by 200 to 260
    // passes; 100 to 200 followed by 150 to 260 does not.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].m_nStart < extents[i - 1].m_nEnd) {
            return false;
        }
    }
    return true;
}

bool OrvixArchive::AreAllEntriesWritten(const EDirectory& level) {
    // A listed entry that was never written keeps offset 0, the listing's
    // own record: a reader refuses such a listing.
    for (uint32_t i = 0; i < level.GetCount(); ++i) {
        if (level.GetAt(i)->GetValue()->m_nOffset == 0) {
            return false;
        }
    }
    return true;
}

// Writes the current level's listing as one record at the current position. It runs first when the
// level is created, with the offsets not yet known, and again over the same place when the level
// is left. The two listings must have equal length, or the second would run into the records
// behind it.
int OrvixArchive::WriteDirectory() {
    if (m_pDirectory == nullptr || DescendRecord(kDirEntryTag) != 0) {
        return 1;
    }
    std::vector<uint8_t> body;
    const EDirectory& level = *m_pDirectory;
    AppendLE32(body, level.GetCount());
    for (uint32_t i = 0; i < level.GetCount(); ++i) {
        const FILE_INFO& info = *level.GetAt(i)->GetValue();
        AppendLE64(body, info.m_nSize);
        // Names are always written as UTF-8, so the flag is set in the file whatever the entry
        // holds; the entry in memory is not changed.
        AppendLE32(body, info.m_nAttributes | ORVIX_ATTRIBUTE_UTF8_NAME);
        AppendLE32(body, info.m_nEncoding);
        AppendLE64(body, info.m_nOffset);
        const TIME_STAMP& t = info.m_timeStamp;
        // The year is split low byte first, as ReadDirectory joins it: 2024 is 0x07E8 and is
        // stored as E8 07.
        const uint8_t stamp[8] = {
            t.m_nSecond, t.m_nMinute, t.m_nHour,          t.m_nDayOfWeek,
            t.m_nDay,    t.m_nMonth,  uint8_t(t.m_nYear), uint8_t(t.m_nYear >> 8)};
        body.insert(body.end(), stamp, stamp + 8);
        if ((info.m_nEncoding & ORVIX_ENCODING_CRC_EXTRA_BIT) != 0 && info.m_nExtraInfoLength < 8) {
            // Room for the check words, so that the listing written again
            // when the level is left keeps its length.
            AppendLE32(body, 8);
            body.insert(body.end(), 8, 0);
        } else {
            AppendLE32(body, info.m_nExtraInfoLength);
            if (info.m_nExtraInfoLength != 0) {
                body.insert(body.end(), info.m_pExtraInfo,
                            info.m_pExtraInfo + info.m_nExtraInfoLength);
            }
        }
        if (info.m_nNameLength != 0 && info.m_pszName != nullptr) {
            EString strUTF8;
            vslEncodeString(strUTF8, EWideString(info.m_pszName), VSL_ENCODING_UTF8);
            // The stored length includes the terminator: the name "a" is written as length 2 and
            // the bytes 61 00.
            AppendLE32(body, strUTF8.GetLength() + 1);
            body.insert(body.end(), strUTF8.GetText(), strUTF8.GetText() + strUTF8.GetLength());
            body.push_back(0);
        } else {
            AppendLE32(body, 0);
        }
    }
    int nResult = 0;
    if (body.size() > 0xFFFFFFFFu ||
        VMCFile::Write(body.data(), uint32_t(body.size())) != body.size()) {
        nResult = 1;
    }
    // The record is left even after a failed write, so that the file is back in the enclosing body
    // for the caller.
    if (AscendRecord() != 0) {
        nResult = 1;
    }
    return nResult;
}

// Writes a new archive when the file was opened for creation and a listing is given; otherwise the
// file is read as an existing archive, also in creation mode without a listing.
int OrvixArchive::Open(VSLFileObject* pFile, EFileEntries* pListing) {
    CriticalSectionLock lock(m_csLock);
    Close();
    if (pFile == nullptr) {
        return 1;
    }
    if ((pFile->GetOpenMode() & VSL_FILE_CREATE) != 0 && pListing != nullptr) {
        // Checked before the header goes out, so a bad listing leaves the file without a single
        // byte written by this call.
        if (!IsListingValid(pListing)) {
            return 1;
        }
        uint8_t header[HEADER_SIZE];
        MakeFileHeader(header, VMC_FILE_TYPE_ARCHIVE, nullptr);
        if (VMCFile::Open(pFile, header) != 0) {
            return 1;
        }
        m_pDirectory = MakeLevel(pListing, "", 1);
        if (m_pDirectory == nullptr) {
            return 1;
        }
        return WriteDirectory();
    }
    if (VMCFile::Open(pFile, nullptr) != 0) {
        return 1;
    }
    return ReadDirectory();
}

int OrvixArchive::Close() {
    CriticalSectionLock lock(m_csLock);
    int nResult = 0;
    if (m_pOpenEntry != nullptr) {
        // Noted before CloseFile ends the entry. Only a failure of an entry being written counts
        // for the result; one of an entry being read does not.
        bool bWriting = m_bEntryWriting != 0;
        int nClosed = CloseFile();
        if (bWriting && nClosed != 0) {
            nResult = 1;
        }
    }
    ReleaseWholeEntry();
    bool bWriteBack = true;
    // Unwinds from the innermost level to the root. A written level is listed again, now with the
    // offsets and sizes its entries received, and then its record is left. The root has no
    // enclosing record, so two open folders mean three listings but two AscendRecord calls.
    while (m_pDirectory != nullptr) {
        if (m_pDirectory->m_bWritten != 0 && bWriteBack) {
            // Positions count from the start of the current body, and the listing is the first
            // record in it.
            VMCFile::SeekLarge(0, VSL_FILE_BEGIN);
            if (WriteDirectory() != 0) {
                nResult = 1;
                // After one failed listing no other is attempted, but the levels are still
                // released and their records left.
                bWriteBack = false;
            }
            if (!AreAllEntriesWritten(*m_pDirectory)) {
                nResult = 1;
            }
        }
        DeleteLevel();
        if (m_pDirectory != nullptr && AscendRecord() != 0) {
            nResult = 1;
        }
    }
    if (VMCFile::Close() != 0) {
        nResult = 1;
    }
    return nResult;
}

int OrvixArchive::GetFileEntries(EFileEntries& entries) {
    CriticalSectionLock lock(m_csLock);
    if (m_pDirectory == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < m_pDirectory->GetCount(); ++i) {
        const EFileEntry* pElement = m_pDirectory->GetAt(i);
        // The caller's listing receives its own copies. It is not emptied first: other names in it
        // stay, and equal ones take the new value.
        entries.SetTagged(new FILE_INFO(*pElement->GetValue()), *pElement);
    }
    return 0;
}

// Finds a name in the current level only, and only if it is of the wanted kind: a folder is not
// found as a file, nor a file as a folder. The result belongs to the level and is invalid once
// that is deleted.
OrvixArchive::FILE_INFO* OrvixArchive::FindEntry(const char* pszName, bool bDirectory) {
    if (m_pDirectory == nullptr || pszName == nullptr) {
        return nullptr;
    }
    FILE_INFO* pInfo = m_pDirectory->Find(EFileName(pszName));
    if (pInfo == nullptr ||
        ((pInfo->m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) != bDirectory) {
        vslTrace("\"%s\" は現在のディレクトリエントリには存在しません。\n", pszName);
        return nullptr;
    }
    return pInfo;
}

int OrvixArchive::DescendDirectory(const char* pszName, EFileEntries* pListing) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry != nullptr) {
        CloseFile();
    }
    FILE_INFO* pInfo = FindEntry(pszName, true);
    // The limit counts before the descent, so the deepest level that can be reached is
    // kMaxDirectoryDepth itself.
    if (pInfo == nullptr || GetDirectoryDepth() >= kMaxDirectoryDepth) {
        return 1;
    }
    if (IsWritingLevel()) {
        if (pListing == nullptr || !IsListingValid(pListing)) {
            return 1;
        }
        // Taken before DescendRecord, because an entry's offset has to point at the start of its
        // record, not into its body.
        uint64_t nOffset = VMCFile::GetLargePosition();
        // The level is built before the record is begun, so a failure here leaves nothing written.
        EDirectory* pLevel = MakeLevel(pListing, pszName, 1);
        if (pLevel == nullptr) {
            return 1;
        }
        if (DescendRecord(kFileDataTag) != 0) {
            delete pLevel;
            return 1;
        }
        // Changes the entry in the outer level. The file receives this offset when that level is
        // left and its listing is written again.
        pInfo->m_nOffset = nOffset;
        pLevel->m_pOuter = m_pDirectory;
        m_pDirectory = pLevel;
        return WriteDirectory();
    }
    if (pListing != nullptr) {
        return 1;  // a read archive takes no listings
    }
    if (pInfo->m_nOffset > uint64_t(INT64_MAX)) {
        return 1;
    }
    // The offset is relative to the body of the current level, which is why the seek has to come
    // before the new record is entered.
    VMCFile::SeekLarge(int64_t(pInfo->m_nOffset), VSL_FILE_BEGIN);
    if (DescendRecord(nullptr) != 0) {
        return 1;
    }
    if (ReadDirectory() != 0) {
        // ReadDirectory added no level, so the folder's record has to be left here to keep levels
        // and records in step.
        AscendRecord();
        return 1;
    }
    m_pDirectory->m_strName = EString(pszName);
    return 0;
}

int OrvixArchive::AscendDirectory() {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry != nullptr) {
        CloseFile();
    }
    if (m_pDirectory == nullptr) {
        return 0;
    }
    if (m_pDirectory->m_pOuter == nullptr) {
        return 1;  // the root is left only by closing the archive
    }
    int nResult = 0;
    if (m_pDirectory->m_bWritten != 0) {
        // Goes back to the start of this folder's body, to write the listing again over the first
        // one with the offsets now known.
        VMCFile::SeekLarge(0, VSL_FILE_BEGIN);
        if (WriteDirectory() != 0) {
            // Returns with the level and its record still open, so the archive stays in this
            // folder.
            return 1;
        }
        // An entry that was listed but never written makes the result 1, yet the folder is left as
        // usual.
        if (!AreAllEntriesWritten(*m_pDirectory)) {
            nResult = 1;
        }
    }
    DeleteLevel();
    return AscendRecord() != 0 ? 1 : nResult;
}

// Gives a separate file object standing inside the entry's record, so reading it does not move the
// archive itself. The lookup does not test the kind, so a folder's record can be opened too.
VSLFileObject* OrvixArchive::OpenRelativeFile(const char16_t* pwszName, uint32_t) {
    CriticalSectionLock lock(m_csLock);
    if (m_pDirectory == nullptr || pwszName == nullptr) {
        return nullptr;
    }
    EString strName(pwszName);
    FILE_INFO* pInfo = m_pDirectory->Find(EFileName(strName.GetText()));
    if (pInfo == nullptr || pInfo->m_nOffset > uint64_t(INT64_MAX)) {
        return nullptr;
    }
    VMCFile* pCopy = static_cast<VMCFile*>(VMCFile::Duplicate());
    if (pCopy == nullptr) {
        return nullptr;
    }
    if (m_pOpenEntry != nullptr) {
        // With an entry open, the duplicate starts inside that entry's record. It has to step out
        // once, since the offset counts from the directory's body.
        pCopy->AscendRecord();
    }
    pCopy->SeekLarge(int64_t(pInfo->m_nOffset), VSL_FILE_BEGIN);
    if (pCopy->DescendRecord(nullptr) != 0) {
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}

VSLFileObject* OrvixArchive::Duplicate() {
    CriticalSectionLock lock(m_csLock);
    // While a whole entry is held, the duplicate is made from it and not from the archive's
    // record.
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->Duplicate();
    }
    return VMCFile::Duplicate();
}
