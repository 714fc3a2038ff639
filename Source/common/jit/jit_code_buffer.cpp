/*
 * Reserves address space for machine code, commits it chunk by chunk and appends code and
 * constants to the current tail. Buffers sharing a region take their pages from one forward-moving
 * offset, and a reference count decides when the reservation goes. Write and AllocateConstant pick
 * the tail through Current, and AddChunk closes it by linking it to a fresh chunk. When that
 * fails, the same calls carry on in a scratch chunk, so emitting code need not test each result.
 * Finalize belongs after the last write, since a later request for a chunk turns the buffer
 * failed.
 */
#include "common/jit/jit_code_buffer.h"

#include <cstring>
#include <new>

#include "common/base/vsl_heap.h"
#include "platform/core/code_memory.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2JIT::CodeBuffer, "VCSMirel2JIT::CodeBuffer", VSLObject)

namespace VCSMirel2JIT {

namespace {
// Adds the distance to the next multiple instead of building a new pointer from an integer. With
// alignment 16, an address ending in 0x09 moves up by 7 and one ending in 0x10 stays. nAlign must
// not be zero.
uint8_t* AlignUp(uint8_t* p, uintptr_t nAlign) {
    uintptr_t n = reinterpret_cast<uintptr_t>(p);
    return p + ((n + nAlign - 1) / nAlign * nAlign - n);
}
}  // namespace

// ---------------------------------------------------------------------------
// CodeRegion

CodeRegion::CodeRegion(size_t nSize) {
    size_t nPage = Platform::CodePageSize();
    nSize = (nSize + nPage - 1) / nPage * nPage;
    // One page is lost to the guard, so a region needs a second one to hold code. With 4096-byte
    // pages a request of 100 bytes becomes 8192.
    if (nSize < 2 * nPage) {
        nSize = 2 * nPage;
    }
    m_pBase = static_cast<uint8_t*>(Platform::CodeReserve(nSize));
    if (m_pBase != nullptr) {
        m_nSize = nSize;
        m_nUsed = nPage;  // the guard page: no stub at offset 0
    }
}

CodeRegion::~CodeRegion() {
    Platform::CodeRelease(m_pBase, m_nSize);
}

uint8_t* CodeRegion::Commit(size_t nSize) {
    size_t nPage = Platform::CodePageSize();
    nSize = (nSize + nPage - 1) / nPage * nPage;
    // m_nUsed starts at one page and grows only by sizes that passed this test, so the subtraction
    // cannot wrap. It advances only after a successful commit, which leaves the same pages next in
    // line when the system refuses.
    if (m_pBase == nullptr || nSize == 0 || nSize > m_nSize - m_nUsed) {
        return nullptr;
    }
    uint8_t* p = m_pBase + m_nUsed;
    if (!Platform::CodeCommit(p, nSize)) {
        return nullptr;
    }
    m_nUsed += nSize;
    return p;
}

void CodeRegion::Decommit(uint8_t* p, size_t nSize) {
    if (Contains(p, nSize)) {
        Platform::CodeDecommit(p, nSize);
    }
}

bool CodeRegion::ProtectExecute(uint8_t* p, size_t nSize) {
    return Contains(p, nSize) && Platform::CodeProtectExecute(p, nSize);
}

bool CodeRegion::Contains(const void* p, size_t n) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(m_pBase);
    // Testing n against the region size first keeps m_nSize - n from wrapping, and p + n, which
    // could overflow, is never formed. In a region of 0x2000 bytes, a range of 0x1000 fits at
    // offset 0x1000 but not at 0x1001.
    return m_pBase != nullptr && a >= b && n <= m_nSize && a - b <= m_nSize - n;
}

void CodeRegion::Release() {
    if (--m_nRefs == 0) {
        delete this;
    }
}

// ---------------------------------------------------------------------------
// CodeBuffer

CodeBuffer::CodeBuffer(CodeRegion* pRegion, uint32_t nChunkSize, uint32_t nMargin)
    : m_nChunkSize(nChunkSize), m_nMargin(nMargin < 16 ? 16 : nMargin) {
    // A new region already counts one reference for its creator, so only a region passed in needs
    // AddRef. Either way the single Release in the destructor balances it.
    if (pRegion != nullptr) {
        pRegion->AddRef();
        m_pRegion = pRegion;
    } else {
        m_pRegion = new CodeRegion();
    }
}

CodeBuffer::~CodeBuffer() {
    // Chunks go back first, because FreePages needs m_pRegion, which is released last. Other
    // buffers may keep the region alive, so its release alone would not decommit these pages.
    FreeChunks(m_pHead);
    m_pHead = m_pTail = nullptr;
    if (m_scratch.m_pBase != nullptr) {
        vslHeapFree(nullptr, m_scratch.m_pBase, 0);
    }
    // Each retired buffer deletes its own m_pRetired in turn, so this frees the whole chain.
    delete m_pRetired;
    while (m_pDataBlock != nullptr) {
        uint8_t* pPrevious = nullptr;
        std::memcpy(&pPrevious, m_pDataBlock, sizeof(pPrevious));
        ::operator delete(m_pDataBlock, std::align_val_t(16));
        m_pDataBlock = pPrevious;
    }
    m_pRegion->Release();
}

void* CodeBuffer::AllocateData(uint32_t nCount) {
    // The first 16 bytes of a block link it to the one before.
    constexpr uint32_t kHeader = 16;
    // Rounds up to 16, so 20 takes 32 bytes. Zero stays zero, and counts within 15 of the 32-bit
    // limit wrap to zero; both return null below. The largest request that fits is 4096 - 16 =
    // 4080.
    nCount = (nCount + 15u) & ~15u;
    if (nCount == 0 || nCount > DATA_BLOCK_SIZE - kHeader) {
        return nullptr;
    }
    // m_nDataUsed counts within the newest block only. What is left of the previous block is not
    // used again.
    if (m_pDataBlock == nullptr || DATA_BLOCK_SIZE - m_nDataUsed < nCount) {
        auto* pBlock = static_cast<uint8_t*>(
            ::operator new(DATA_BLOCK_SIZE, std::align_val_t(16), std::nothrow));
        if (pBlock == nullptr) {
            return nullptr;
        }
        // Clearing once per block is enough, since pieces are not handed back and reused one by
        // one.
        std::memset(pBlock, 0, DATA_BLOCK_SIZE);
        std::memcpy(pBlock, &m_pDataBlock, sizeof(m_pDataBlock));
        m_pDataBlock = pBlock;
        m_nDataUsed = kHeader;
    }
    void* p = m_pDataBlock + m_nDataUsed;
    m_nDataUsed += nCount;
    return p;
}

uint8_t* CodeBuffer::AllocatePages(uint32_t& nSize) {
    size_t nPage = Platform::CodePageSize();
    if (nPage != 0) {
        nSize = uint32_t((size_t(nSize) + nPage - 1) / nPage * nPage);
    }
    return m_pRegion->Commit(nSize);
}

void CodeBuffer::FreePages(uint8_t* p, uint32_t nSize) {
    m_pRegion->Decommit(p, nSize);
}

bool CodeBuffer::FinalizePages(uint8_t* p, uint32_t nSize) {
    return m_pRegion->ProtectExecute(p, nSize);
}

CodeChunk* CodeBuffer::NewChunk() {
    uint32_t nSize = m_nChunkSize;
    uint8_t* p = AllocatePages(nSize);
    if (p == nullptr) {
        return nullptr;
    }
    auto* pChunk = new CodeChunk;
    pChunk->m_pBase = p;
    pChunk->m_pCodeStart = AlignUp(p, 16);
    pChunk->m_nAllocated = nSize;
    // Taking the skip off keeps Top at the end of the committed pages, wherever the aligned start
    // falls.
    pChunk->m_nUsable = nSize - uint32_t(pChunk->m_pCodeStart - p);
    return pChunk;
}

void CodeBuffer::FreeChunks(CodeChunk* pFirst) {
    while (pFirst != nullptr) {
        CodeChunk* pNext = pFirst->m_pNext;
        FreePages(pFirst->m_pBase, pFirst->m_nAllocated);
        delete pFirst;
        pFirst = pNext;
    }
}

bool CodeBuffer::AddChunk() {
    if (m_bFailed) {
        // The scratch area starts over: its code never runs.
        m_scratch.m_nUsed = 0;
        m_scratch.m_nConstBytes = 0;
        return false;
    }
    // After Finalize the pages are no longer writable, so a request for more room counts as a
    // failure.
    CodeChunk* pChunk = m_bFinalized ? nullptr : NewChunk();
    if (pChunk == nullptr) {
        EnterFailed();
        return false;
    }
    if (m_pHead == nullptr) {
        m_pHead = m_pTail = pChunk;
        return true;
    }
    CodeChunk* pOld = m_pTail;
    m_pTail->m_pNext = pChunk;
    m_pTail = pChunk;
    // The jump goes in at the old chunk's m_nUsed, so that chunk must still have its 5 bytes free.
    LinkChunks(pOld, pChunk->m_pCodeStart);
    return true;
}

void CodeBuffer::EnterFailed() {
    m_bFailed = true;
    if (m_scratch.m_pBase == nullptr) {
        // The 16 extra bytes requested below let the start be aligned while the full nSize stays
        // usable.
        uint32_t nSize = m_nChunkSize < 4096 ? 4096 : m_nChunkSize;
        auto* p = static_cast<uint8_t*>(vslHeapAllocate(nullptr, nSize + 16, 0));
        if (p == nullptr) {
            // Without even a scratch area there is nothing left to write to:
            // a fixed static one serves (its contents never matter).
            static uint8_t s_sink[4096 + 16];
            p = s_sink;
            nSize = 4096;
        } else {
            m_scratch.m_nAllocated = nSize + 16;
        }
        m_scratch.m_pBase = p;
        m_scratch.m_pCodeStart = AlignUp(p, 16);
        m_scratch.m_nUsable = nSize;
        if (m_scratch.m_nAllocated == 0) {
            // The static sink is not ours to free.
            m_scratch.m_pBase = nullptr;
        }
    }
    m_scratch.m_nUsed = 0;
    m_scratch.m_nConstBytes = 0;
}

bool CodeBuffer::EnsureChunk() {
    if (m_pTail == nullptr && !m_bFailed) {
        return AddChunk();
    }
    return !m_bFailed;
}

CodeChunk& CodeBuffer::Current() {
    EnsureChunk();
    // EnsureChunk leaves either a tail or the failed state, so the tail is not null when it is
    // dereferenced.
    return m_bFailed ? m_scratch : *m_pTail;
}

uint8_t* CodeBuffer::GetPosition() {
    CodeChunk& c = Current();
    return c.m_pCodeStart + c.m_nUsed;
}

void CodeBuffer::Write(const void* pBytes, uint32_t nCount) {
    CodeChunk* c = &Current();
    if (nCount > c->Free()) {
        // Only a caller that breaks the write limit gets here: the bytes
        // cannot be placed, so the buffer fails rather than overflowing.
        if (!m_bFailed) {
            EnterFailed();
        }
        c = &m_scratch;
        // The scratch area is rewound when full, and a write larger than all of it is dropped.
        if (nCount > c->Free()) {
            m_scratch.m_nUsed = 0;
            m_scratch.m_nConstBytes = 0;
            if (nCount > c->Free()) {
                return;
            }
        }
    }
    std::memcpy(c->m_pCodeStart + c->m_nUsed, pBytes, nCount);
    c->m_nUsed += nCount;
    // Closing right after the write, not before the next one, keeps GetPosition equal to where the
    // next byte lands. With margin 64, a chunk with 65 bytes free stays open; a 48-byte write then
    // leaves 17, enough for the 5-byte link jump.
    if (c->Free() <= m_nMargin) {
        AddChunk();
    }
}

uint8_t* CodeBuffer::AllocateConstant(uint32_t nCount, uint32_t nAlignment) {
    CodeChunk* c = &Current();
    if (nAlignment == 0 || nAlignment > 16 || (nAlignment & (nAlignment - 1)) != 0) {
        nAlignment = 16;
    }
    // nTotal is the new distance from the top, earlier constants and padding included, so it
    // replaces m_nConstBytes. With 4 bytes in use, 8 more at alignment 8 give (4 + 8 + 7) / 8 * 8
    // = 16, and the constant starts 16 below Top. This aligns the address because Top is itself
    // aligned in committed chunks.
    uint32_t nTotal = (c->m_nConstBytes + nCount + nAlignment - 1) / nAlignment * nAlignment;
    if (nTotal > c->m_nUsable - c->m_nUsed) {
        if (!m_bFailed) {
            EnterFailed();
        }
        c = &m_scratch;
        c->m_nUsed = 0;
        c->m_nConstBytes = 0;
        nTotal = (nCount + nAlignment - 1) / nAlignment * nAlignment;
        if (nTotal > c->m_nUsable) {
            return c->m_pCodeStart;
        }
    }
    c->m_nConstBytes = nTotal;
    uint8_t* p = c->Top() - nTotal;
    // The constant stays in the chunk it was taken from, but code may now continue in another one.
    // A position read before this call may therefore no longer be where the next Write goes.
    if (c->Free() <= m_nMargin) {
        AddChunk();
    }
    return p;
}

bool CodeBuffer::Finalize() {
    bool bOk = true;
    for (CodeChunk* c = m_pHead; c != nullptr; c = c->m_pNext) {
        // The whole committed range: code start and usable size lie inside.
        if (!FinalizePages(c->m_pBase, c->m_nAllocated)) {
            // The loop goes on after a refusal so the remaining chunks are still made executable,
            // and the buffer counts as finalized either way.
            bOk = false;
        }
    }
    m_bFinalized = true;
    return bOk;
}

bool CodeBuffer::Contains(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (CodeChunk* c = m_pHead; c != nullptr; c = c->m_pNext) {
        auto b = reinterpret_cast<uintptr_t>(c->m_pCodeStart);
        // The whole usable range counts, including the gap between code and constants. The scratch
        // area, data blocks and retired buffers are not searched.
        if (a >= b && a - b < c->m_nUsable) {
            return true;
        }
    }
    return false;
}

void CodeBuffer::Retire(CodeBuffer* pOld) {
    if (pOld == nullptr || pOld == this) {
        return;
    }
    // Takes ownership and appends at the end of the chain, so buffers that pOld had itself retired
    // come along with it. pOld must not be in the chain already, or the list would loop.
    CodeBuffer** pp = &m_pRetired;
    while (*pp != nullptr) {
        pp = &(*pp)->m_pRetired;
    }
    *pp = pOld;
}

// ---------------------------------------------------------------------------
// X86CodeBuffer

int32_t X86CodeBuffer::LinkChunks(CodeChunk* pFrom, uint8_t* pTarget) {
    uint8_t* pAt = pFrom->m_pCodeStart + pFrom->m_nUsed;
    // rel32 counts from the end of the 5-byte jump. From offset 0x10FE0 to a chunk at 0x11000 it
    // is 0x11000 - 0x10FE5 = 27. The cast to 32 bits relies on both chunks lying in one region
    // smaller than 2 GiB.
    auto nDisp = int32_t(int64_t(pTarget - (pAt + 5)));
    pAt[0] = 0xE9;
    std::memcpy(pAt + 1, &nDisp, 4);
    pFrom->m_nUsed += 5;
    return nDisp;
}

}  // namespace VCSMirel2JIT
