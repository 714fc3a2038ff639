// The memory of XML document nodes: an arena of a few large blocks from which
// the nodes of a read, their tags, attribute records, names, values and short
// texts are cut, and the string form that points into it. An arena is
// counted: every node whose strings or own memory come from it holds it, so
// a node taken out of its tree stays valid after the rest of the tree is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QGX_XML_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QGX_XML_ARENA_ASAN)
#define QGX_XML_ARENA_ASAN 1
#endif

namespace SSystem {

class QGX_EXPORT SXMLArena {
public:
    // A new arena (one holder) whose first block has about nFirstBytes; with
    // bIntern, names copied with InternName are kept once.
    static SXMLArena* Create(size_t nFirstBytes, bool bIntern);
    // A new arena (one holder) placed in the caller's room of nBytes, which
    // must stay until the arena is released and is not freed with it; null
    // when the room is too small.
    static SXMLArena* CreateIn(void* pRoom, size_t nBytes);
    // Placed in a node's own room: no other node may hold it.
    bool IsInline() const { return m_bInline; }

    // Counted atomically: nodes of one read may be released on several
    // threads (a node taken out of its tree and handed on).
    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    // The last release frees every block at once.
    void Release() {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            Destroy();
        }
    }

    // Room for n bytes aligned to 8; null when out of memory.
    void* Allocate(size_t nBytes) {
        nBytes = (nBytes + 7) & ~size_t(7);
        if (static_cast<size_t>(m_pEnd - m_pNext) >= nBytes) {
            void* p = m_pNext;
            m_pNext += nBytes;
            return p;
        }
        return AllocateSlow(nBytes);
    }
    // A zero-terminated copy of n units; null when out of memory.
    char16_t* CopyText(const char16_t* p, uint32_t n);
    // As CopyText; a name already interned here is shared instead. The units
    // of an interned name must never be written.
    char16_t* InternName(const char16_t* p, uint32_t n);

    // Marks the room of an object that is gone (under the address
    // sanitizer: any later access is reported until the arena goes).
    static void Retire(void* p, size_t nBytes);

    // Bytes given out and then dropped (a replaced text, an array that grew);
    // past a bound, replacements go to the heap instead.
    void AddWaste(size_t nBytes) { m_nWaste += nBytes; }

    // Takes a block from TakeReadBlock (the bytes a read was made from,
    // which texts of its nodes still point into); it is given back with the
    // arena. At most one block: false, with nothing taken, when there is one.
    bool KeepBlock(void* p) {
        if (m_pKept != nullptr) {
            return false;
        }
        m_pKept = p;
        return true;
    }
    bool WasteExceeded() const { return m_nWaste > 4096 + m_nTotal / 2; }

    // The blocks a file's bytes are read into: room for nBytes (null when
    // out of memory), given back with GiveReadBlock. A large block given
    // back waits, one at a time in the process, for the next read of about
    // its size, so that reading large files one after another neither maps
    // nor faults their pages in again; small ones come from the allocator
    // hooks and go back there at once.
    static void* TakeReadBlock(size_t nBytes);
    static void GiveReadBlock(void* p);
    // Gives the waiting block back to the system.
    static void ReleaseReadBlocks();
    // The bytes of the block waiting now (0 when none).
    static size_t WaitingReadBlockBytes();

private:
    SXMLArena() = default;
    SXMLArena(const SXMLArena&) = delete;
    SXMLArena& operator=(const SXMLArena&) = delete;
    void* AllocateSlow(size_t nBytes);
    void Destroy();
    bool GrowNames();

    struct Block {
        Block* m_pNext;
        size_t m_nBytes;
    };
    Block* m_pBlocks = nullptr;  // newest first; the first block holds this arena
    uint8_t* m_pNext = nullptr;
    uint8_t* m_pEnd = nullptr;
    size_t m_nNextBlock = 0;
    size_t m_nTotal = 0;
    size_t m_nWaste = 0;
    std::atomic<uint32_t> m_nRefs{1};
    void* m_pKept = nullptr;  // see KeepBlock
    bool m_bIntern = false;
    bool m_bInline = false;  // the first block is the caller's room
    // Interned names: open addressing over pointers to the units, whose
    // length is the 32-bit word before them.
    char16_t** m_ppNames = nullptr;
    uint32_t m_nNameSlots = 0;
    uint32_t m_nNames = 0;
};

// A string of a document node: either its own buffer, as any SString, or
// units borrowed from the node's arena (never freed or grown through the
// string; the node replaces a borrowed string as a whole).
class QGX_EXPORT SXMLText : public SString {
public:
    SXMLText() = default;
    SXMLText(const SXMLText&) = delete;
    SXMLText& operator=(const SXMLText&) = delete;
    // Borrowed units stay with their arena; a buffer of its own is freed
    // with the string.
    ~SXMLText() {
        if (m_bBorrowed) {
            Forget();
        }
    }

    bool IsBorrowed() const { return m_bBorrowed; }
    // Points at n units (zero-terminated, with room for nRoom units) that
    // outlive the string.
    void Borrow(char16_t* p, uint32_t n, uint32_t nRoom) {
        Clear();
        m_pData = p;
        m_nLength = n;
        m_nCapacity = nRoom;
        m_bBorrowed = true;
    }
    // Empty, without storage.
    void Clear() {
        if (m_bBorrowed) {
            Forget();
        } else if (m_pData != nullptr) {
            FreeBuffer();
        }
    }
    // Takes the other string's buffer.
    void Take(SString&& other) {
        Clear();
        SString::operator=(static_cast<SString&&>(other));
    }
    // A buffer of its own holding a copy of n units.
    void AssignOwned(const char16_t* p, uint32_t n) {
        if (m_bBorrowed) {
            Forget();
        }
        AssignText(p, static_cast<int>(n));
    }
    // Over a borrowed buffer of its own with room: the units copied in place.
    bool Overwrite(const char16_t* p, uint32_t n) {
        if (!m_bBorrowed || n + 1 > m_nCapacity) {
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) {
            m_pData[k] = p[k];
        }
        m_pData[n] = 0;
        m_nLength = n;
        return true;
    }

private:
    void Forget() {
        m_pData = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
        m_bBorrowed = false;
    }
    bool m_bBorrowed = false;
};

}  // namespace SSystem
