#include "common/system/s_fragment_file.h"

#include <algorithm>
#include <cstring>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFile, "SSystem::SFragmentFile", SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFile::CacheEntry, "SSystem::SFragmentFile::CacheEntry",
                      VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFragmentFileOpener, "SSystem::SFragmentFileOpener",
                      SSystem::SFileOpener)

namespace SSystem {

namespace {

// Most bytes an encoded fragment may give per byte of its file.
constexpr uint64_t kMaxExpansion = 1024;

// Reads up to nCount bytes from the stream into a new block, growing it only
// as bytes arrive, so that a size taken from the list never allocates more
// than the data present.
std::shared_ptr<const std::vector<uint8_t>> ReadUpTo(SInputStream* pStream, uint64_t nCount) {
    auto pData = std::make_shared<std::vector<uint8_t>>();
    constexpr uint32_t kStep = 65536;
    while (pData->size() < nCount) {
        uint64_t nWant = nCount - pData->size();
        uint32_t nAsk = nWant < kStep ? static_cast<uint32_t>(nWant) : kStep;
        size_t nOld = pData->size();
        pData->resize(nOld + nAsk);
        uint32_t nGot = pStream->Read(pData->data() + nOld, nAsk);
        pData->resize(nOld + nGot);
        if (nGot == 0) {
            break;
        }
    }
    return pData;
}

// Opens the names of one folder through another opener.
class FolderOpener : public SFileOpener {
public:
    FolderOpener(SFileOpener* pInner, const SString& strFolder)
        : m_pInner(pInner), m_strFolder(strFolder) {
        uint32_t n = m_strFolder.GetLength();
        if (n != 0 && (m_strFolder.GetAt(n - 1) == u'/' || m_strFolder.GetAt(n - 1) == u'\\')) {
            m_strFolder.Resize(n - 1);
        }
    }

    SFileInterface* NewOpen(const char16_t* p, uint32_t nMode) override {
        return m_pInner->NewOpen(Join(p).GetText(), nMode);
    }
    bool IsExistingFile(const char16_t* p) override {
        return m_pInner->IsExistingFile(Join(p).GetText());
    }
    int QueryFileState(const char16_t* p, FILE_STATE& state) override {
        return m_pInner->QueryFileState(Join(p).GetText(), state);
    }
    void ListFiles(SStringArray& names, const char16_t* p) override {
        m_pInner->ListFiles(names, Join(p).GetText());
    }
    void ListDirectories(SStringArray& names, const char16_t* p) override {
        m_pInner->ListDirectories(names, Join(p).GetText());
    }
    int RemoveFile(const char16_t* p) override { return m_pInner->RemoveFile(Join(p).GetText()); }
    int CreateDirectory(const char16_t* p, uint32_t nFlags) override {
        return m_pInner->CreateDirectory(Join(p).GetText(), nFlags);
    }
    int RemoveDirectory(const char16_t* p) override {
        return m_pInner->RemoveDirectory(Join(p).GetText());
    }
    int RenameFile(const char16_t* pA, const char16_t* pB) override {
        return m_pInner->RenameFile(Join(pA).GetText(), Join(pB).GetText());
    }
    int GetFullPath(SString& strFull, const char16_t* p) override {
        return m_pInner->GetFullPath(strFull, Join(p).GetText());
    }

private:
    SString Join(const char16_t* p) const {
        SString str(m_strFolder);
        str.AppendChar(u'/');
        str.AppendText(p != nullptr ? p : u"");
        return str;
    }
    SFileOpener* m_pInner;
    SString m_strFolder;
};

}  // namespace

// ---------------------------------------------------------------------------

SFragmentFile::SFragmentFile() = default;

SFragmentFile::~SFragmentFile() {
    ReleaseCache();
}

void SFragmentFile::ReleaseCache() {
    if (m_pCache != nullptr && m_pCache->m_nRefs.fetch_sub(1) == 1) {
        delete m_pCache;
    }
    m_pCache = nullptr;
}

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
    m_pOwnedOpener = std::move(pOpener);
    return nResult;
}

int SFragmentFile::Open(SFileInterface* pList, SFileOpener* pOpener) {
    ReleaseCache();
    m_pCache = new SharedCache;
    m_pCurrent.reset();
    m_nCurrentPos = 0;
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
    return SeekFragment(0);
}

std::shared_ptr<const std::vector<uint8_t>> SFragmentFile::LoadData(const Fragment& fragment) {
    if (m_pOpener == nullptr) {
        return nullptr;
    }
    SFileInterface* pFile =
        m_pOpener->NewOpen(fragment.m_strPath.GetText(), SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return nullptr;
    }
    std::shared_ptr<const std::vector<uint8_t>> pData;
    if (fragment.m_bEncoded != 0) {
        Orvix::MGLDecodeBitStream bits(65536);
        bits.AttachInputStream(pFile->GetInputStream());
        Orvix::MGLHuffmanDecodeContext decoder(&bits);
        if (decoder.PrepareToDecode(1) == 0) {
            // Runs of zeros let a few bytes stand for very many: a list that
            // claims a huge size for a small file gets at most kMaxExpansion
            // times the file's bytes.
            uint64_t nFileBytes = pFile->GetLength();
            uint64_t nBound = nFileBytes < (UINT64_MAX - 65536) / kMaxExpansion
                                  ? nFileBytes * kMaxExpansion + 65536
                                  : UINT64_MAX;
            pData = ReadUpTo(&decoder, fragment.m_nSize < nBound ? fragment.m_nSize : nBound);
        } else {
            pData = std::make_shared<std::vector<uint8_t>>();
        }
    } else {
        pData = ReadUpTo(pFile->GetInputStream(), fragment.m_nSize);
    }
    delete pFile;
    return pData;
}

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
    if (nTarget == nCount) {
        m_nCurrentStart = nStart;
        return 1;
    }
    m_nCurrentStart = nStart;
    std::shared_ptr<const std::vector<uint8_t>> pData;
    {
        SCriticalSectionLock lock(m_pCache->m_cs);
        auto& entries = m_pCache->m_entries;
        for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k]->m_nIndex == nTarget) {
                pData = entries[k]->m_pData;
                std::rotate(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(k),
                            entries.begin() + static_cast<ptrdiff_t>(k) + 1);
                break;
            }
        }
    }
    if (pData == nullptr) {
        pData = LoadData(*m_fragments[nTarget]);
        if (pData == nullptr) {
            return 1;
        }
        auto pEntry = std::make_unique<CacheEntry>();
        pEntry->m_pData = pData;
        pEntry->m_nOffset = nStart;
        pEntry->m_nIndex = nTarget;
        SCriticalSectionLock lock(m_pCache->m_cs);
        auto& entries = m_pCache->m_entries;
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
    m_pCurrent = std::move(pData);
    uint64_t nWithin = nPosition - nStart;
    m_nCurrentPos = nWithin < m_pCurrent->size() ? nWithin : m_pCurrent->size();
    return 0;
}

int SFragmentFile::SeekFragment(uint64_t nPosition) {
    m_pCurrent.reset();
    m_nCurrentPos = 0;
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
        if (m_pCurrent != nullptr && m_nCurrentPos < m_pCurrent->size()) {
            uint64_t nHave = m_pCurrent->size() - m_nCurrentPos;
            uint32_t nTake = nHave < nBytes - nDone ? static_cast<uint32_t>(nHave) : nBytes - nDone;
            std::memcpy(pOut + nDone, m_pCurrent->data() + m_nCurrentPos, nTake);
            m_nCurrentPos += nTake;
            nDone += nTake;
            continue;
        }
        uint64_t nPos = GetPosition();
        if (nPos >= m_nTotal || m_pCache == nullptr) {
            break;
        }
        m_pCurrent.reset();
        m_nCurrentPos = 0;
        if (LoadFragmentAt(nPos) != 0 || m_nCurrentPos >= m_pCurrent->size()) {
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
        m_pCache->m_nRefs.fetch_add(1);
    }
    p->m_pCache = m_pCache;
    p->m_pCurrent = m_pCurrent;
    p->m_nCurrentPos = m_nCurrentPos;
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
    uint64_t nTarget = nBase + static_cast<uint64_t>(nOffset);
    if (m_pCurrent != nullptr && nTarget >= m_nCurrentStart &&
        nTarget - m_nCurrentStart <= m_pCurrent->size()) {
        m_nCurrentPos = nTarget - m_nCurrentStart;
    } else {
        SeekFragment(nTarget);
    }
    return GetPosition();
}

uint64_t SFragmentFile::GetPosition() {
    return m_nCurrentStart + m_nCurrentPos;
}

int SFragmentFile::SetEndOfFile() {
    return 1;
}

// ---------------------------------------------------------------------------

SFragmentFileOpener::SFragmentFileOpener(SFileOpener* pInner, bool bOwned, int32_t nCacheLimit)
    : m_pInner(pInner), m_bOwned(bOwned), m_nCacheLimit(nCacheLimit) {}

SFragmentFileOpener::~SFragmentFileOpener() {
    if (m_bOwned) {
        delete m_pInner;
    }
}

SFileInterface* SFragmentFileOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    if (m_pInner == nullptr || pwszPath == nullptr) {
        return nullptr;
    }
    SFileInterface* pList = m_pInner->NewOpen(pwszPath, nMode);
    if (pList == nullptr) {
        return nullptr;
    }
    auto* pFile = new SFragmentFile;
    SString strFolder = SString(pwszPath).GetDirectoryPart();
    int nResult;
    if (!strFolder.IsEmpty() && strFolder.CompareText(u"/") != 0 &&
        strFolder.CompareText(u"\\") != 0) {
        nResult = pFile->Open(pList, std::make_shared<FolderOpener>(m_pInner, strFolder));
    } else {
        nResult = pFile->Open(pList, m_pInner);
    }
    delete pList;
    if (nResult != 0) {
        delete pFile;
        return nullptr;
    }
    if (m_nCacheLimit >= 1) {
        pFile->SetCacheLimit(m_nCacheLimit);
    }
    return pFile;
}

bool SFragmentFileOpener::IsExistingFile(const char16_t* p) {
    return m_pInner != nullptr && m_pInner->IsExistingFile(p);
}
int SFragmentFileOpener::QueryFileState(const char16_t* p, FILE_STATE& state) {
    return m_pInner != nullptr ? m_pInner->QueryFileState(p, state) : 1;
}
void SFragmentFileOpener::ListFiles(SStringArray& names, const char16_t* p) {
    if (m_pInner != nullptr) {
        m_pInner->ListFiles(names, p);
    }
}
void SFragmentFileOpener::ListDirectories(SStringArray& names, const char16_t* p) {
    if (m_pInner != nullptr) {
        m_pInner->ListDirectories(names, p);
    }
}
int SFragmentFileOpener::RemoveFile(const char16_t* p) {
    return m_pInner != nullptr ? m_pInner->RemoveFile(p) : 1;
}
int SFragmentFileOpener::CreateDirectory(const char16_t* p, uint32_t nFlags) {
    return m_pInner != nullptr ? m_pInner->CreateDirectory(p, nFlags) : 1;
}
int SFragmentFileOpener::RemoveDirectory(const char16_t* p) {
    return m_pInner != nullptr ? m_pInner->RemoveDirectory(p) : 1;
}
int SFragmentFileOpener::RenameFile(const char16_t* pA, const char16_t* pB) {
    return m_pInner != nullptr ? m_pInner->RenameFile(pA, pB) : 1;
}
int SFragmentFileOpener::GetFullPath(SString& strFull, const char16_t* p) {
    return m_pInner != nullptr ? m_pInner->GetFullPath(strFull, p) : 1;
}

}  // namespace SSystem
