// A fragment file: one large read-only file assembled from smaller files laid
// end to end, as an XML list names them:
//
//   <fragments>
//     <fragment file="part0.bin" size="1048576"/>
//     <fragment file="part1.bin" size="524288" encode="quvan"/>
//   </fragments>
//
// One fragment at a time is loaded whole into memory; the most recently used
// fragments stay in a cache shared by a file and all its duplicates.
// "quvan" fragments hold data packed with the adaptive Huffman coder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SFragmentFile : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SFragmentFile)
public:
    static constexpr int32_t kDefaultCacheLimit = 4;

    // One "fragment" element of the list.
    struct Fragment {
        uint32_t m_bEncoded = 0;  // 1 for "quvan"
        uint64_t m_nOffset = 0;   // in the assembled file
        uint64_t m_nSize = 0;
        SString m_strPath;
    };

    // The whole data of one loaded fragment, shared by the cache and by the
    // files reading it.
    class QGX_EXPORT CacheEntry : public VSLObject {
        VSL_DECLARE_DYNAMIC(CacheEntry)
    public:
        CacheEntry() = default;
        CacheEntry(const CacheEntry& other) = default;
        std::shared_ptr<const std::vector<uint8_t>> m_pData;
        uint64_t m_nOffset = 0;
        uint32_t m_nIndex = 0;
    };

    // The cache of one family of duplicated files.
    struct SharedCache {
        SCriticalSection m_cs;
        std::atomic<int32_t> m_nRefs{1};
        int32_t m_nLimit = kDefaultCacheLimit;
        std::vector<std::unique_ptr<CacheEntry>> m_entries;  // most recent first
    };

    SFragmentFile();
    SFragmentFile(const SFragmentFile&) = delete;
    SFragmentFile& operator=(const SFragmentFile&) = delete;
    ~SFragmentFile() override;

    // Reads the list from the stream; fragment paths are opened through the
    // opener, which must outlive the file and its duplicates. 0, or 1 when
    // the list cannot be read, has no "fragments" root or holds no data.
    int Open(SFileInterface* pList, SFileOpener* pOpener);
    // As Open; the file (and its duplicates) share ownership of the opener.
    int Open(SFileInterface* pList, std::shared_ptr<SFileOpener> pOpener);
    // Loads the fragment holding the position. 0, or 1 at or past the end or
    // when the fragment cannot be opened.
    int SeekFragment(uint64_t nPosition);

    void SetCacheLimit(int32_t nLimit);
    int32_t GetCacheLimit() const { return m_pCache != nullptr ? m_pCache->m_nLimit : 0; }
    // Fragment indices held by the cache, most recent first.
    std::vector<uint32_t> GetCachedIndices() const;
    uint32_t GetFragmentCount() const { return m_fragments.GetLength(); }
    const Fragment* GetFragment(uint32_t nIndex) const { return m_fragments.GetAt(nIndex); }

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;  // 0: read only
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;  // 1: not supported

private:
    void ReleaseCache();
    // Steps of SeekFragment after the current buffer was emptied.
    int LoadFragmentAt(uint64_t nPosition);
    // The fragment's data read from its file, or null when it cannot be opened.
    std::shared_ptr<const std::vector<uint8_t>> LoadData(const Fragment& fragment);

    SharedCache* m_pCache = nullptr;
    std::shared_ptr<const std::vector<uint8_t>> m_pCurrent;  // the current fragment's data
    uint64_t m_nCurrentPos = 0;                              // within the current data
    uint64_t m_nCurrentStart = 0;  // the current fragment's start in the assembled file
    SObjectArray<Fragment> m_fragments;
    uint64_t m_nTotal = 0;
    SFileOpener* m_pOpener = nullptr;
    std::shared_ptr<SFileOpener> m_pOwnedOpener;
};

// Opens every path as a fragment list; the fragments named by a list are
// opened relative to the list's folder through the inner opener.
class QGX_EXPORT SFragmentFileOpener : public SFileOpener {
    VSL_DECLARE_DYNAMIC(SFragmentFileOpener)
public:
    // The inner opener (owned when bOwned) and the cache limit of the files
    // opened (-1: the default).
    SFragmentFileOpener(SFileOpener* pInner, bool bOwned, int32_t nCacheLimit = -1);
    SFragmentFileOpener(const SFragmentFileOpener&) = delete;
    SFragmentFileOpener& operator=(const SFragmentFileOpener&) = delete;
    ~SFragmentFileOpener() override;

    // A new SFragmentFile read from the list at the path, or null.
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;
    int QueryFileState(const char16_t* pwszPath, FILE_STATE& state) override;
    void ListFiles(SStringArray& names, const char16_t* pwszDirectory) override;
    void ListDirectories(SStringArray& names, const char16_t* pwszDirectory) override;
    int RemoveFile(const char16_t* pwszPath) override;
    int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) override;
    int RemoveDirectory(const char16_t* pwszPath) override;
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) override;
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override;

private:
    SFileOpener* m_pInner;
    bool m_bOwned;
    int32_t m_nCacheLimit;
};

}  // namespace SSystem
