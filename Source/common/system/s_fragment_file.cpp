/*
 * Reads several smaller files as one continuous stream. Opening parses the XML list into an array
 * of fragments with running offsets and loads the first one that has data. Reads and seeks then
 * turn a position into a fragment, take its data from the shared cache or load it, and share the
 * pages with the file's current buffer. The position is the current fragment's start plus the
 * position in that buffer, so the two must change together. A lock guards the cache entries that
 * duplicates have in common; each file's buffer and position have no lock.
 */
#include "common/system/s_fragment_file.h"

#include <algorithm>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFile, "SSystem::SFragmentFile", SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFile::CacheEntry, "SSystem::SFragmentFile::CacheEntry",
                      SSystem::SSmartBuffer)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFileOpener, "SSystem::SFragmentFileOpener",
                      SSystem::SOffsetFileOpener)

namespace SSystem {

namespace {

// Most bytes an encoded fragment may give per byte of its file.
constexpr uint64_t kMaxExpansion = 1024;

}  // namespace

// ---------------------------------------------------------------------------

SFragmentFile::SFragmentFile() = default;

SFragmentFile::~SFragmentFile() {
    ReleaseCache();
}

// The holder whose decrement finds a count of 1 is the last one and deletes the cache; the others
// just drop their pointer.
void SFragmentFile::ReleaseCache() {
    if (m_pCache != nullptr && m_pCache->m_nRefs.fetch_sub(1) == 1) {
        delete m_pCache;
    }
    m_pCache = nullptr;
}

// Limits below 1 are ignored. The new limit holds for all duplicates, and a lower one evicts
// nothing here: surplus entries go at the next insertion in LoadFragmentAt.
void SFragmentFile::SetCacheLimit(int32_t nLimit) {
    if (m_pCache != nullptr && nLimit >= 1) {
        SCriticalSectionLock lock(m_pCache->m_cs);
        m_pCache->m_nLimit = nLimit;
    }
}

std::vector<uint32_t> SFragmentFile::GetCachedIndices() const {
    std::vector<uint32_t> indices;
    if (m_pCache != nullptr) {
        SCriticalSectionLock lock(m_pCache->m_cs);
        for (const auto& p : m_pCache->m_entries) {
            indices.push_back(p->m_nIndex);
        }
    }
    return indices;
}

int SFragmentFile::Open(SFileInterface* pList, std::shared_ptr<SFileOpener> pOpener) {
    int nResult = Open(pList, pOpener.get());
    // Stored after the inner call because that call resets m_pOwnedOpener; until then the
    // parameter keeps the opener alive.
    m_pOwnedOpener = std::move(pOpener);
    return nResult;
}

int SFragmentFile::Open(SFileInterface* pList, SFileOpener* pOpener) {
    ReleaseCache();
    // Cache entries are keyed by index in the list, so a new list needs a new cache. Earlier
    // duplicates keep the old cache along with their old list.
    m_pCache = new SharedCache;
    m_current.RemoveAll();
    m_nCurrentStart = 0;
    m_fragments.RemoveAll();
    m_nTotal = 0;
    m_pOpener = pOpener;
    m_pOwnedOpener.reset();

    SXMLDocument list;
    SParserErrorInterface quiet;
    if (pList == nullptr || list.Read(pList, &quiet) != 0) {
        return 1;
    }
    SXMLDocument* pRoot = list.GetChildElement(u"fragments");
    if (pRoot == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
        SXMLDocument* p = pRoot->GetChildAt(i);
        // Text nodes and elements with other tags are skipped without an error.
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement ||
            p->GetTag().CompareText(u"fragment") != 0) {
            continue;
        }
        auto* pFragment = new Fragment;
        pFragment->m_nOffset = m_nTotal;
        const SString* pSize = p->FindAttribute(u"size");
        if (pSize != nullptr) {
            SStringParser parser;
            parser.AttachBuffer(pSize->GetText(), static_cast<int>(pSize->GetLength()));
            int nCode = parser.CheckNumber();
            int64_t nSize = nCode == SStringParser::numberInvalid ? 0 : parser.ReadInteger(nCode);
            // A negative size contributes nothing; the total never wraps.
            uint64_t nAdd = nSize > 0 ? static_cast<uint64_t>(nSize) : 0;
            // Capping the total at UINT64_MAX / 2 also keeps offsets and sizes convertible to the
            // signed values that Seek and FillFromStream take.
            if (nAdd > UINT64_MAX / 2 - m_nTotal) {
                nAdd = UINT64_MAX / 2 - m_nTotal;
            }
            pFragment->m_nSize = nAdd;
            m_nTotal += nAdd;
        }
        const SString* pFile = p->FindAttribute(u"file");
        if (pFile != nullptr) {
            pFragment->m_strPath = *pFile;
        }
        const SString* pEncode = p->FindAttribute(u"encode");
        pFragment->m_bEncoded = (pEncode != nullptr && pEncode->CompareText(u"quvan") == 0) ? 1 : 0;
        m_fragments.Add(pFragment);
    }
    // Loading the first data now makes Open fail for a list whose sizes add up to 0 and for a
    // first file that cannot be opened. Later fragments are not checked until they are reached.
    return SeekFragment(0);
}

SFragmentFile::CacheEntry* SFragmentFile::LoadEntry(const Fragment& fragment) {
    if (m_pOpener == nullptr) {
        return nullptr;
    }
    SFileInterface* pFile =
        m_pOpener->NewOpen(fragment.m_strPath.GetText(), SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return nullptr;
    }
    // The entry's pages are made as bytes arrive, so a size taken from the
    // list never allocates more than the data present.
    auto* pEntry = new CacheEntry;
    if (fragment.m_bEncoded != 0) {
        Orvix::MGLDecodeBitStream bits(65536);
        bits.AttachInputStream(pFile->GetInputStream());
        Orvix::MGLHuffmanDecodeContext decoder(&bits);
        // If the decoder cannot start, the entry stays empty but is still returned and cached;
        // Read then treats the fragment as the end of the data.
        if (decoder.PrepareToDecode(1) == 0) {
            // Runs of zeros let a few bytes stand for very many: a list that
            // claims a huge size for a small file gets at most kMaxExpansion
            // times the file's bytes.
            uint64_t nFileBytes = pFile->GetLength();
            // A 100-byte file may give at most 100 * 1024 + 65536 = 167936 bytes. The comparison
            // comes first so that the multiplication cannot overflow.
            uint64_t nBound = nFileBytes < (UINT64_MAX - 65536) / kMaxExpansion
                                  ? nFileBytes * kMaxExpansion + 65536
                                  : UINT64_MAX;
            uint64_t nCount = fragment.m_nSize < nBound ? fragment.m_nSize : nBound;
            pEntry->FillFromStream(&decoder, static_cast<int64_t>(nCount));
        }
    } else {
        pEntry->FillFromStream(pFile->GetInputStream(), static_cast<int64_t>(fragment.m_nSize));
    }
    // The bit stream and decoder read from this file, so it is deleted after their scope has
    // closed.
    delete pFile;
    return pEntry;
}

// Walks the sizes to find the fragment. With sizes 100, 0 and 50, position 120 gives index 2,
// start 100 and offset 20 in the buffer. The caller must have emptied m_current and made sure that
// m_pCache is set.
int SFragmentFile::LoadFragmentAt(uint64_t nPosition) {
    uint32_t nCount = m_fragments.GetLength();
    uint32_t nTarget = nCount;
    uint64_t nStart = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const Fragment* p = m_fragments[i];
        if (p->m_nSize != 0 && nStart + p->m_nSize > nPosition) {
            nTarget = i;
            break;
        }
        nStart += p->m_nSize;
    }
    // Set even when nothing was found: the start is then the total, so with an empty buffer
    // GetPosition reports the end of the file.
    m_nCurrentStart = nStart;
    if (nTarget == nCount) {
        return 1;
    }
    bool bCached = false;
    {
        SCriticalSectionLock lock(m_pCache->m_cs);
        auto& entries = m_pCache->m_entries;
        for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k]->m_nIndex == nTarget) {
                m_current.SharePages(*entries[k]);
                // Moves the hit to the front and keeps the order of the rest: A, B, C with a hit
                // on C becomes C, A, B.
                std::rotate(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(k),
                            entries.begin() + static_cast<ptrdiff_t>(k) + 1);
                bCached = true;
                break;
            }
        }
    }
    if (!bCached) {
        // Opened and decoded outside the lock.
        std::unique_ptr<CacheEntry> pEntry(LoadEntry(*m_fragments[nTarget]));
        if (pEntry == nullptr) {
            return 1;
        }
        pEntry->m_nOffset = nStart;
        pEntry->m_nIndex = nTarget;
        // Must come before the entry is moved into the cache, where another file may evict it once
        // the lock is released.
        m_current.SharePages(*pEntry);
        SCriticalSectionLock lock(m_pCache->m_cs);
        auto& entries = m_pCache->m_entries;
        // Another duplicate may have loaded the same fragment while the lock was not held;
        // removing its entry keeps one per index.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::unique_ptr<CacheEntry>& e) {
                                         return e->m_nIndex == nTarget;
                                     }),
                      entries.end());
        entries.insert(entries.begin(), std::move(pEntry));
        size_t nLimit = m_pCache->m_nLimit >= 1 ? static_cast<size_t>(m_pCache->m_nLimit) : 1;
        if (entries.size() > nLimit) {
            entries.resize(nLimit);
        }
    }
    m_current.Seek(static_cast<int64_t>(nPosition - nStart), SFILE_SEEK_BEGIN);
    return 0;
}

int SFragmentFile::SeekFragment(uint64_t nPosition) {
    m_current.RemoveAll();
    m_nCurrentStart = 0;
    if (m_pCache == nullptr) {
        return 1;
    }
    return LoadFragmentAt(nPosition);
}

uint32_t SFragmentFile::Read(void* pBuffer, uint32_t nBytes) {
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        nDone += m_current.Read(pOut + nDone, nBytes - nDone);
        if (nDone == nBytes) {
            break;
        }
        // Taken before the buffer is emptied, since the position depends on it. With fragments of
        // 100 and 50 bytes, reading 30 at position 90 takes 10 bytes, gets 100 here, and takes the
        // other 20 from the second fragment.
        uint64_t nPos = GetPosition();
        if (nPos >= m_nTotal || m_pCache == nullptr) {
            break;
        }
        m_current.RemoveAll();
        if (LoadFragmentAt(nPos) != 0 || m_current.GetPosition() >= m_current.GetLength()) {
            // No fragment, or one whose file holds fewer bytes than listed:
            // the data ends here.
            break;
        }
    }
    return nDone;
}

uint32_t SFragmentFile::Write(const void*, uint32_t) {
    return 0;
}

SFileInterface* SFragmentFile::Duplicate() {
    auto* p = new SFragmentFile;
    if (m_pCache != nullptr) {
        // The duplicate's reference is counted before it gets the pointer, and its destructor
        // gives it back.
        m_pCache->m_nRefs.fetch_add(1);
    }
    p->m_pCache = m_pCache;
    p->m_current.SharePages(m_current);
    p->m_nCurrentStart = m_nCurrentStart;
    p->m_fragments.InsertCopies(0, m_fragments);
    p->m_nTotal = m_nTotal;
    p->m_pOpener = m_pOpener;
    p->m_pOwnedOpener = m_pOwnedOpener;
    return p;
}

bool SFragmentFile::IsSeekable() {
    return true;
}

uint64_t SFragmentFile::GetLength() {
    return m_nTotal;
}

uint64_t SFragmentFile::Seek(int64_t nOffset, int32_t nOrigin) {
    uint64_t nBase = nOrigin == SFILE_SEEK_CURRENT ? GetPosition()
                     : nOrigin == SFILE_SEEK_END   ? m_nTotal
                                                   : 0;
    // A negative offset works through unsigned wraparound: position 10 with offset -4 gives 6.
    uint64_t nTarget = nBase + static_cast<uint64_t>(nOffset);
    // The end of the loaded data counts as inside, so seeking there loads nothing; the next Read
    // moves on to the following fragment.
    if (nTarget >= m_nCurrentStart && nTarget - m_nCurrentStart <= m_current.GetLength()) {
        m_current.Seek(static_cast<int64_t>(nTarget - m_nCurrentStart), SFILE_SEEK_BEGIN);
    } else {
        SeekFragment(nTarget);
    }
    return GetPosition();
}

uint64_t SFragmentFile::GetPosition() {
    return m_nCurrentStart + m_current.GetPosition();
}

int SFragmentFile::SetEndOfFile() {
    return 1;
}

// ---------------------------------------------------------------------------

SFragmentFileOpener::SFragmentFileOpener(const char16_t* pwszBase, char16_t wchSeparator,
                                         SFileOpener* pInner, bool bOwned, int32_t nCacheLimit)
    : SOffsetFileOpener(pwszBase, wchSeparator, pInner, bOwned),
      m_fragmentOpener(pwszBase, wchSeparator, pInner, false),
      m_nCacheLimit(nCacheLimit) {}

// For the path "data/big.xml", a fragment "part0.bin" is opened as "data/part0.bin" under the
// base. The returned file and its duplicates refer to m_fragmentOpener, so this opener must
// outlive them.
SFileInterface* SFragmentFileOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    SFileInterface* pList = SOffsetFileOpener::NewOpen(pwszPath, nMode);
    if (pList == nullptr) {
        return nullptr;
    }
    auto* pFile = new SFragmentFile;
    SString strFolder = SString(pwszPath).GetDirectoryPart();
    int nResult;
    if (!strFolder.IsEmpty() && strFolder.CompareText(u"/") != 0 &&
        strFolder.CompareText(u"\\") != 0) {
        // The folder's opener lives as long as the file and its duplicates.
        nResult = pFile->Open(pList, std::make_shared<SOffsetFileOpener>(strFolder.GetText(), u'/',
                                                                         &m_fragmentOpener, false));
    } else {
        nResult = pFile->Open(pList, &m_fragmentOpener);
    }
    delete pList;
    if (nResult != 0) {
        delete pFile;
        return nullptr;
    }
    // Has to follow Open, which creates a cache with the default limit; a value below 1 keeps that
    // default.
    if (m_nCacheLimit >= 1) {
        pFile->SetCacheLimit(m_nCacheLimit);
    }
    return pFile;
}

}  // namespace SSystem
