/*
 * Moves bytes through a linked chain of heap blocks: room is asked for at the tail, counted by
 * Commit and consumed at the head. A writer must commit before asking for room again, because
 * uncommitted bytes belong to no count and are overwritten or left behind. The total equals the
 * sum of the blocks' counts, and each method that changes one side changes the other. Pointers
 * handed out hold only until the chain next changes.
 */
#include "common/base/text/vsl_stream_buffer.h"

#include <cstring>

#include "common/base/vsl_file.h"
#include "common/base/vsl_heap.h"

VSL_IMPLEMENT_DYNAMIC(EStreamBuffer, "EStreamBuffer", VSLObject)

namespace {

constexpr uint32_t kStorageStep = 4096;
constexpr uint32_t kFileStep = 8192;
// Largest storage a block may have: the largest multiple of the step.
constexpr uint32_t kMaxStorage = 0xFFFFFFFFu / kStorageStep * kStorageStep;

}  // namespace

// ---------------------------------------------------------------------------
// Block

EStreamBuffer::View EStreamBuffer::Block::GetData(uint32_t nLimit) const {
    View view;
    view.m_pData = m_pStorage != nullptr ? m_pStorage + m_nReadOffset : nullptr;
    view.m_nCount = m_nCount < nLimit ? m_nCount : nLimit;
    return view;
}

uint8_t* EStreamBuffer::Block::GetWriteBuffer(uint32_t n) {
    const uint64_t nNeed = static_cast<uint64_t>(m_nCount) + n;
    if (m_nCapacity < nNeed) {
        // This bound keeps the rounded size within 32 bits.
        if (nNeed > kMaxStorage) {
            return nullptr;
        }
        // Rounds up to whole steps: 100 unread bytes plus 4,096 wanted need 4,196, which gives
        // 8,192.
        const uint32_t nCapacity =
            static_cast<uint32_t>((nNeed + kStorageStep - 1) / kStorageStep * kStorageStep);
        auto* pStorage = static_cast<uint8_t*>(vslHeapAllocate(nullptr, nCapacity, 0));
        if (pStorage == nullptr) {
            return nullptr;
        }
        if (m_nCount != 0) {
            std::memcpy(pStorage, m_pStorage + m_nReadOffset, m_nCount);
        }
        if (m_pStorage != nullptr) {
            vslHeapFree(nullptr, m_pStorage, 0);
        }
        m_pStorage = pStorage;
        m_nCapacity = nCapacity;
    } else if (m_nReadOffset != 0 && m_nCount != 0) {
        // The two ranges can overlap within one storage, which memcpy does not allow.
        std::memmove(m_pStorage, m_pStorage + m_nReadOffset, m_nCount);
    }
    m_nReadOffset = 0;
    return m_pStorage + m_nCount;
}

// ---------------------------------------------------------------------------
// EStreamBuffer

EStreamBuffer::EStreamBuffer() : m_pFirst(nullptr), m_pLast(nullptr), m_nTotal(0) {}

EStreamBuffer::~EStreamBuffer() {
    Clear();
}

EStreamBuffer::Block* EStreamBuffer::NewBlock() {
    auto* pBlock = static_cast<Block*>(vslHeapAllocate(nullptr, sizeof(Block), 0));
    if (pBlock != nullptr) {
        // Zeroed fields make a valid empty block: no next link, no storage, all counts 0.
        std::memset(pBlock, 0, sizeof(Block));
    }
    return pBlock;
}

void EStreamBuffer::FreeBlock(Block* pBlock) {
    if (pBlock->m_pStorage != nullptr) {
        vslHeapFree(nullptr, pBlock->m_pStorage, 0);
    }
    vslHeapFree(nullptr, pBlock, 0);
}

void EStreamBuffer::Clear() {
    Block* pBlock = m_pFirst;
    while (pBlock != nullptr) {
        Block* pNext = pBlock->m_pNext;
        FreeBlock(pBlock);
        pBlock = pNext;
    }
    m_pFirst = nullptr;
    m_pLast = nullptr;
    m_nTotal = 0;
}

uint8_t* EStreamBuffer::GetWriteBuffer(uint32_t n) {
    // Consumed bytes count as room, because the block's own call shifts the unread ones to the
    // start. With capacity 4,096, offset 3,000 and count 500, up to 3,596 bytes fit without a new
    // block.
    if (m_pLast != nullptr && m_pLast->m_nCapacity - m_pLast->m_nCount >= n) {
        return m_pLast->GetWriteBuffer(n);
    }
    Block* pBlock = NewBlock();
    if (pBlock == nullptr) {
        return nullptr;
    }
    uint8_t* pRoom = pBlock->GetWriteBuffer(n);
    if (pRoom == nullptr) {
        FreeBlock(pBlock);
        return nullptr;
    }
    // Linked only once it has storage, so a failure leaves the chain as it was.
    if (m_pLast != nullptr) {
        m_pLast->m_pNext = pBlock;
    } else {
        m_pFirst = pBlock;
    }
    m_pLast = pBlock;
    return pRoom;
}

void EStreamBuffer::Commit(uint32_t k) {
    if (m_pLast == nullptr) {
        return;
    }
    // The count can grow only as far as the storage reaches; the total
    // follows what the block took, so the two never disagree.
    const uint32_t nRoom = m_pLast->m_nCapacity - m_pLast->m_nReadOffset - m_pLast->m_nCount;
    if (k > nRoom) {
        k = nRoom;
    }
    // Keeps the 32-bit total from wrapping.
    if (k > 0xFFFFFFFFu - m_nTotal) {
        k = 0xFFFFFFFFu - m_nTotal;
    }
    m_pLast->m_nCount += k;
    m_nTotal += k;
}

int EStreamBuffer::ReadFromFile(VSLFileObject* pFile) {
    if (pFile == nullptr) {
        return 0;
    }
    for (;;) {
        uint8_t* pRoom = GetWriteBuffer(kFileStep);
        if (pRoom == nullptr) {
            return 1;
        }
        const uint32_t nRead = pFile->Read(pRoom, kFileStep);
        Commit(nRead);
        // 20,000 bytes arrive as 8,192, 8,192 and 3,616, and the short read ends the loop. A
        // length that is an exact multiple of the step needs one more read, which returns 0.
        if (nRead != kFileStep) {
            return 0;
        }
    }
}

uint32_t EStreamBuffer::Read(void* pDestination, uint32_t n) {
    auto* pOut = static_cast<uint8_t*>(pDestination);
    uint32_t nCopied = 0;
    while (nCopied < n && m_pFirst != nullptr) {
        Block* pBlock = m_pFirst;
        uint32_t nTake = n - nCopied;
        if (nTake > pBlock->m_nCount) {
            nTake = pBlock->m_nCount;
        }
        if (nTake != 0) {
            std::memcpy(pOut + nCopied, pBlock->m_pStorage + pBlock->m_nReadOffset, nTake);
            pBlock->m_nReadOffset += nTake;
            pBlock->m_nCount -= nTake;
            m_nTotal -= nTake;
            nCopied += nTake;
        }
        // Also drops blocks that never received bytes, so the loop gets past them. When the last
        // block goes, the tail pointer must be cleared or it would point to freed memory.
        if (pBlock->m_nCount == 0) {
            m_pFirst = pBlock->m_pNext;
            if (m_pFirst == nullptr) {
                m_pLast = nullptr;
            }
            FreeBlock(pBlock);
        }
    }
    return nCopied;
}

EStreamBuffer::View EStreamBuffer::GetBuffer(uint32_t n) {
    View view = {nullptr, 0};
    if (m_nTotal == 0) {
        return view;
    }
    const uint32_t nCount = (n == 0 || n > m_nTotal) ? m_nTotal : n;
    if (m_pFirst->m_nCount >= nCount) {
        return m_pFirst->GetData(nCount);
    }
    Block* pBlock = NewBlock();
    if (pBlock == nullptr) {
        return view;
    }
    uint8_t* pRoom = pBlock->GetWriteBuffer(nCount);
    if (pRoom == nullptr) {
        FreeBlock(pBlock);
        return view;
    }
    const uint32_t nMoved = Read(pRoom, nCount);
    pBlock->m_nCount = nMoved;
    // Read took these bytes off the total, so they are added back. With blocks of 2 and 8 bytes,
    // asking for 5 leaves blocks of 5 and 3 and a total of 10.
    m_nTotal += nMoved;
    pBlock->m_pNext = m_pFirst;
    m_pFirst = pBlock;
    // Read emptied the whole chain, so the new block is also the last.
    if (m_pLast == nullptr) {
        m_pLast = pBlock;
    }
    return pBlock->GetData(nCount);
}
