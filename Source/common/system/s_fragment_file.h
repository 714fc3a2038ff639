// A fragment file: one large read-only file assembled from smaller files laid
// end to end, as an XML list names them:
//
//   <fragments>
//     <fragment file="part0.bin" size="1048576"/>
//     <fragment file="part1.bin" size="524288" encode="quvan"/>
//   </fragments>
//
// One fragment at a time is loaded whole into paged memory; the most recently
// used fragments stay in a cache shared by a file and all its duplicates, and
// the file reading a fragment shares the pages of its cache entry.
// "quvan" fragments hold data packed with the adaptive Huffman coder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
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

    // The whole data of one loaded fragment, in pages shared by the cache
    // and by the files reading it. A duplicate shares the pages too.
    class QGX_EXPORT CacheEntry : public SSmartBuffer {
        VSL_DECLARE_DYNAMIC(CacheEntry)
    public:
        CacheEntry() = default;
        CacheEntry(const CacheEntry& other)
            : SSmartBuffer(other), m_nOffset(other.m_nOffset), m_nIndex(other.m_nIndex) {}
        SFileInterface* Duplicate() override { return new CacheEntry(*this); }

        uint64_t m_nOffset = 0;  // the fragment's start in the assembled file
        uint32_t m_nIndex = 0;   // in the fragment list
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
    // A new cache entry holding the fragment's data read from its file, or
    // null when the file cannot be opened.
    CacheEntry* LoadEntry(const Fragment& fragment);

    SharedCache* m_pCache = nullptr;
    SSmartBuffer m_current;        // the current fragment's data, shared with its entry
    uint64_t m_nCurrentStart = 0;  // the current fragment's start in the assembled file
    SObjectArray<Fragment> m_fragments;
    uint64_t m_nTotal = 0;
    SFileOpener* m_pOpener = nullptr;
    std::shared_ptr<SFileOpener> m_pOwnedOpener;
};

// Opens every path as a fragment list. As an offset opener it joins each
// path to its base and hands it to the inner opener; the fragments a list
// names are opened relative to the list's folder through a second offset
// opener over the same inner opener.
class QGX_EXPORT SFragmentFileOpener : public SOffsetFileOpener {
    VSL_DECLARE_DYNAMIC(SFragmentFileOpener)
public:
    // The base, the separator, the inner opener (owned when bOwned) and the
    // cache limit of the files opened (-1: the default).
    SFragmentFileOpener(const char16_t* pwszBase, char16_t wchSeparator, SFileOpener* pInner,
                        bool bOwned, int32_t nCacheLimit = -1);
    // The form mounts use: an empty base and the separator '/'.
    SFragmentFileOpener(SFileOpener* pInner, bool bOwned, int32_t nCacheLimit = -1)
        : SFragmentFileOpener(u"", u'/', pInner, bOwned, nCacheLimit) {}
    SFragmentFileOpener(const SFragmentFileOpener&) = delete;
    SFragmentFileOpener& operator=(const SFragmentFileOpener&) = delete;
    ~SFragmentFileOpener() override = default;

    // A new SFragmentFile read from the list at the path, or null. The other
    // path operations are the offset opener's.
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;

    int32_t GetCacheLimit() const { return m_nCacheLimit; }

private:
    SOffsetFileOpener m_fragmentOpener;  // over the same inner opener, not owning it
    int32_t m_nCacheLimit;
};

}  // namespace SSystem
