#include "common/system/s_xml_arena.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "common/system/s_allocator_hooks.h"
#include "platform/core/page_memory.h"

#ifdef QGX_XML_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace SSystem {

namespace {

constexpr size_t kArenaLargestBlock = size_t(4) << 20;
// Names longer than this are copied, not interned.
constexpr uint32_t kArenaLongestName = 64;
// Interning stops when the table would grow past this many slots.
constexpr uint32_t kArenaMostNameSlots = 1u << 16;

// A hash of the length and the first and last four units (names are short;
// the table compares whole names anyway).
inline uint32_t ArenaNameHash(const char16_t* p, uint32_t n) {
    uint64_t a;
    uint64_t b;
    if (n >= 4) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 4, 8);
    } else {
        a = n != 0 ? p[0] : 0;
        b = n != 0 ? (static_cast<uint64_t>(p[n - 1]) << 16 | p[n / 2]) : 0;
    }
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
    h ^= h >> 29;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(h >> 32);
}

// Read blocks: the room given out follows a head that tells where the block
// came from (the bytes of its pages; 0 for the allocator hooks).
constexpr size_t kReadBlockHead = 64;
// Blocks of at least this many bytes are whole pages of their own and may
// wait for the next read; a block of more than kReadBlockMostKept is never
// kept waiting.
constexpr size_t kReadBlockLeastPaged = size_t(4) << 20;
constexpr size_t kReadBlockMostKept = size_t(256) << 20;

struct ReadBlockHead {
    size_t m_nPaged;
};

struct WaitingReadBlock {
    std::mutex m_mutex;
    void* m_pPages = nullptr;
    size_t m_nBytes = 0;

    // Takes the waiting block when `fits` accepts its size (none: null);
    // its size in nBytes.
    template <class Fits>
    void* Take(size_t& nBytes, Fits fits) {
        std::lock_guard<std::mutex> lock(m_mutex);
        void* pPages = nullptr;
        nBytes = 0;
        if (m_pPages != nullptr && fits(m_nBytes)) {
            pPages = m_pPages;
            nBytes = m_nBytes;
            m_pPages = nullptr;
            m_nBytes = 0;
        }
        return pPages;
    }
};

WaitingReadBlock& TheWaitingReadBlock() {
    static auto* s_pWaiting = new WaitingReadBlock;  // never destroyed: usable during exit
    return *s_pWaiting;
}

// Asks for large pages under the whole large pages that fresh pages span (a
// hint only): touching a 64 MB block 4 KiB at a time costs more than reading
// it.
void AdviseLargeReadPages(void* pPages, size_t nBytes) {
    constexpr uintptr_t kMask = Platform::kLargePageSize - 1;
    const uintptr_t nStart = (reinterpret_cast<uintptr_t>(pPages) + kMask) & ~kMask;
    const uintptr_t nEnd = (reinterpret_cast<uintptr_t>(pPages) + nBytes) & ~kMask;
    if (nEnd > nStart) {
        Platform::PageAdviseLarge(reinterpret_cast<void*>(nStart), nEnd - nStart);
    }
}

}  // namespace

void* SXMLArena::TakeReadBlock(size_t nBytes) {
    if (nBytes > SIZE_MAX - kReadBlockHead - Platform::kLargePageSize) {
        return nullptr;
    }
    const size_t nWhole = nBytes + kReadBlockHead;
    if (nWhole >= kReadBlockLeastPaged) {
        const size_t nPaged = (nWhole + Platform::kPageSize - 1) & ~(Platform::kPageSize - 1);
        // the waiting block when it holds the bytes and is not more than
        // twice their size (a read of a few megabytes does not keep a far
        // larger block from the next large read)
        size_t nTaken = 0;
        void* pPages = TheWaitingReadBlock().Take(nTaken, [nPaged](size_t nWaiting) {
            return nWaiting >= nPaged && nWaiting / 2 <= nPaged;
        });
        if (pPages != nullptr) {
#ifdef QGX_XML_ARENA_ASAN
            ASAN_UNPOISON_MEMORY_REGION(pPages, nTaken);
#else
            static_cast<void>(nTaken);
#endif
        } else {
            pPages = Platform::PageAllocate(nPaged);
            if (pPages != nullptr) {
                AdviseLargeReadPages(pPages, nPaged);
                static_cast<ReadBlockHead*>(pPages)->m_nPaged = nPaged;
            }
        }
        if (pPages != nullptr) {
            return static_cast<uint8_t*>(pPages) + kReadBlockHead;
        }
        // no pages of its own: the allocator hooks may still have the room
    }
    auto* pBlock = static_cast<uint8_t*>(vsl_stub_malloc(nWhole));
    if (pBlock == nullptr) {
        return nullptr;
    }
    reinterpret_cast<ReadBlockHead*>(pBlock)->m_nPaged = 0;
    return pBlock + kReadBlockHead;
}

void SXMLArena::GiveReadBlock(void* p) {
    if (p == nullptr) {
        return;
    }
    uint8_t* const pBlock = static_cast<uint8_t*>(p) - kReadBlockHead;
    const size_t nPaged = reinterpret_cast<ReadBlockHead*>(pBlock)->m_nPaged;
    if (nPaged == 0) {
        vsl_stub_free(pBlock);
        return;
    }
    if (nPaged > kReadBlockMostKept) {
        Platform::PageFree(pBlock, nPaged);
        return;
    }
    void* pOld = nullptr;
    size_t nOld = 0;
    {
        // the block given back last waits: the reads to come are most
        // likely of its size
        WaitingReadBlock& waiting = TheWaitingReadBlock();
        std::lock_guard<std::mutex> lock(waiting.m_mutex);
        pOld = waiting.m_pPages;
        nOld = waiting.m_nBytes;
        waiting.m_pPages = pBlock;
        waiting.m_nBytes = nPaged;
#ifdef QGX_XML_ARENA_ASAN
        // what it holds is dead until the next read takes it
        ASAN_POISON_MEMORY_REGION(pBlock, nPaged);
#endif
    }
    if (pOld != nullptr) {
#ifdef QGX_XML_ARENA_ASAN
        ASAN_UNPOISON_MEMORY_REGION(pOld, nOld);
#endif
        Platform::PageFree(pOld, nOld);
    }
}

void SXMLArena::ReleaseReadBlocks() {
    size_t nOld = 0;
    void* pOld = TheWaitingReadBlock().Take(nOld, [](size_t) { return true; });
    if (pOld != nullptr) {
#ifdef QGX_XML_ARENA_ASAN
        ASAN_UNPOISON_MEMORY_REGION(pOld, nOld);
#endif
        Platform::PageFree(pOld, nOld);
    }
}

size_t SXMLArena::WaitingReadBlockBytes() {
    WaitingReadBlock& waiting = TheWaitingReadBlock();
    std::lock_guard<std::mutex> lock(waiting.m_mutex);
    return waiting.m_nBytes;
}

SXMLArena* SXMLArena::Create(size_t nFirstBytes, bool bIntern) {
    size_t nBytes = (sizeof(Block) + sizeof(SXMLArena) + 15) & ~size_t(15);
    size_t nRoom = nFirstBytes < 256 ? 256 : nFirstBytes;
    if (nRoom > kArenaLargestBlock) {
        nRoom = kArenaLargestBlock;
    }
    auto* pBlock = static_cast<Block*>(vsl_stub_malloc(nBytes + nRoom));
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->m_pNext = nullptr;
    pBlock->m_nBytes = nBytes + nRoom;
    auto* pArena = new (reinterpret_cast<uint8_t*>(pBlock) + sizeof(Block)) SXMLArena;
    pArena->m_pBlocks = pBlock;
    pArena->m_pNext = reinterpret_cast<uint8_t*>(pBlock) + nBytes;
    pArena->m_pEnd = pArena->m_pNext + nRoom;
    pArena->m_nNextBlock = nRoom * 2;
    pArena->m_nTotal = nRoom;
    pArena->m_bIntern = bIntern;
    return pArena;
}

SXMLArena* SXMLArena::CreateIn(void* pRoom, size_t nBytes) {
    size_t nHead = (sizeof(Block) + sizeof(SXMLArena) + 15) & ~size_t(15);
    if (nBytes < nHead + 64) {
        return nullptr;
    }
    auto* pBlock = static_cast<Block*>(pRoom);
    pBlock->m_pNext = nullptr;
    pBlock->m_nBytes = nBytes;
    auto* pArena = new (static_cast<uint8_t*>(pRoom) + sizeof(Block)) SXMLArena;
    pArena->m_pBlocks = pBlock;
    pArena->m_pNext = static_cast<uint8_t*>(pRoom) + nHead;
    pArena->m_pEnd = static_cast<uint8_t*>(pRoom) + nBytes;
    pArena->m_nNextBlock = 1024;
    pArena->m_nTotal = nBytes - nHead;
    pArena->m_bInline = true;
    return pArena;
}

void SXMLArena::Retire(void* p, size_t nBytes) {
#ifdef QGX_XML_ARENA_ASAN
    ASAN_POISON_MEMORY_REGION(p, nBytes);
#else
    static_cast<void>(p);
    static_cast<void>(nBytes);
#endif
}

void SXMLArena::Destroy() {
    Block* p = m_pBlocks;
    const bool bInline = m_bInline;
    void* const pKept = m_pKept;
    this->~SXMLArena();
    GiveReadBlock(pKept);
    // The first block holds this arena, which is not read again.
    if (bInline && p != nullptr) {
        p = p->m_pNext;
    }
    while (p != nullptr) {
#ifdef QGX_XML_ARENA_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, p->m_nBytes);
#endif
        Block* pNext = p->m_pNext;
        vsl_stub_free(p);
        p = pNext;
    }
}

void* SXMLArena::AllocateSlow(size_t nBytes) {
    size_t nRoom = m_nNextBlock;
    if (nRoom < nBytes) {
        nRoom = nBytes;
    }
    auto* pBlock = static_cast<Block*>(vsl_stub_malloc(sizeof(Block) + nRoom));
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->m_nBytes = sizeof(Block) + nRoom;
    // The new block goes second in the chain: the first one holds the arena.
    pBlock->m_pNext = m_pBlocks->m_pNext;
    m_pBlocks->m_pNext = pBlock;
    m_nTotal += nRoom;
    if (m_nNextBlock < kArenaLargestBlock) {
        m_nNextBlock *= 2;
    }
    auto* pStart = reinterpret_cast<uint8_t*>(pBlock) + sizeof(Block);
    if (nRoom - nBytes >= static_cast<size_t>(m_pEnd - m_pNext)) {
        // The new block has more left over than the old one: bump from it.
        m_pNext = pStart + nBytes;
        m_pEnd = pStart + nRoom;
    }
    return pStart;
}

char16_t* SXMLArena::CopyText(const char16_t* p, uint32_t n) {
    auto* pOut = static_cast<char16_t*>(Allocate((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
    if (pOut == nullptr) {
        return nullptr;
    }
    if (n != 0) {
        std::memcpy(pOut, p, static_cast<size_t>(n) * sizeof(char16_t));
    }
    pOut[n] = 0;
    return pOut;
}

bool SXMLArena::GrowNames() {
    uint32_t nSlots = m_nNameSlots == 0 ? 64 : m_nNameSlots * 2;
    if (nSlots > kArenaMostNameSlots) {
        return false;
    }
    auto** ppNew = static_cast<char16_t**>(Allocate(sizeof(char16_t*) * nSlots));
    if (ppNew == nullptr) {
        return false;
    }
    std::memset(static_cast<void*>(ppNew), 0, sizeof(char16_t*) * nSlots);
    for (uint32_t k = 0; k < m_nNameSlots; ++k) {
        char16_t* pName = m_ppNames[k];
        if (pName == nullptr) {
            continue;
        }
        uint32_t n;
        std::memcpy(&n, reinterpret_cast<uint8_t*>(pName) - sizeof(uint32_t), sizeof(n));
        uint32_t i = ArenaNameHash(pName, n) & (nSlots - 1);
        while (ppNew[i] != nullptr) {
            i = (i + 1) & (nSlots - 1);
        }
        ppNew[i] = pName;
    }
    AddWaste(sizeof(char16_t*) * m_nNameSlots);
    m_ppNames = ppNew;
    m_nNameSlots = nSlots;
    return true;
}

char16_t* SXMLArena::InternName(const char16_t* p, uint32_t n) {
    if (!m_bIntern || n > kArenaLongestName) {
        return CopyText(p, n);
    }
    if (m_nNames * 2 >= m_nNameSlots && !GrowNames()) {
        m_bIntern = false;
        return CopyText(p, n);
    }
    const uint32_t nMask = m_nNameSlots - 1;
    uint32_t i = ArenaNameHash(p, n) & nMask;
    for (;; i = (i + 1) & nMask) {
        char16_t* pName = m_ppNames[i];
        if (pName == nullptr) {
            break;
        }
        uint32_t nLength;
        std::memcpy(&nLength, reinterpret_cast<uint8_t*>(pName) - sizeof(uint32_t),
                    sizeof(nLength));
        if (nLength == n) {
            // names are short: compared here four units a step
            uint32_t k = 0;
            for (; k + 4 <= n; k += 4) {
                uint64_t a;
                uint64_t b;
                std::memcpy(&a, pName + k, sizeof(a));
                std::memcpy(&b, p + k, sizeof(b));
                if (a != b) {
                    break;
                }
            }
            if (k + 4 > n) {
                while (k < n && pName[k] == p[k]) {
                    ++k;
                }
                if (k == n) {
                    return pName;
                }
            }
        }
    }
    // The length word, then the units: 8 bytes before the units keep them
    // aligned as every other piece.
    auto* pBlock = static_cast<uint8_t*>(Allocate(8 + (static_cast<size_t>(n) + 1) * 2));
    if (pBlock == nullptr) {
        return nullptr;
    }
    std::memcpy(pBlock + 8 - sizeof(uint32_t), &n, sizeof(n));
    auto* pName = reinterpret_cast<char16_t*>(pBlock + 8);
    if (n != 0) {
        std::memcpy(pName, p, static_cast<size_t>(n) * sizeof(char16_t));
    }
    pName[n] = 0;
    m_ppNames[i] = pName;
    ++m_nNames;
    return pName;
}

}  // namespace SSystem
