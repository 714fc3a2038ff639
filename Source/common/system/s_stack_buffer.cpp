/*
 * Hands out memory by advancing an offset through the current arena block and moving on to the
 * next block when a request doesn't fit. Requests above half the block size bypass this and get a
 * block in m_large. Release can only step the current offset back, while Reset rewinds the arena
 * blocks for reuse and drops the large ones, ending the life of everything handed out.
 */
#include "common/system/s_stack_buffer.h"

#include <cstdint>

VSL_IMPLEMENT_DYNAMIC(SSystem::SStackBuffer, "SSystem::SStackBuffer", SSystem::SObject)

namespace SSystem {

namespace {

// The offset of the first 16-byte boundary after the block's first byte (a
// block that starts on a boundary leaves its first 16 bytes unused).
uint32_t FirstBoundary(const uint8_t* pBytes) {
    return 16 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pBytes) % 16);
}

}  // namespace

SStackBuffer::~SStackBuffer() {
    m_large.RemoveAll();
    m_arena.RemoveAll();
}

// Needs the bytes to be allocated already, since the offset depends on where they lie.
void SStackBuffer::Rewind(Block& block) {
    block.m_nUsed = FirstBoundary(block.m_bytes.GetData());
}

void* SStackBuffer::Allocate(size_t nSize) {
    if (nSize > m_nBlockSize / 2) {
        // Keeps the 16 bytes added below, which cover the largest first offset, from wrapping the
        // 32-bit size.
        if (nSize > 0xFFFFFFFFu - 16) {
            return nullptr;
        }
        Block* pBlock = new Block;
        if (pBlock == nullptr) {
            return nullptr;
        }
        uint32_t nBytes = static_cast<uint32_t>(nSize) + 16;
        pBlock->m_bytes.SetCount(nBytes);
        uint32_t nOld = m_large.GetLength();
        // SetCount and Add are judged by the resulting lengths. Add runs only if the bytes were
        // obtained, and until it succeeds the block is still owned here and must be deleted.
        if (pBlock->m_bytes.GetLength() != nBytes ||
            (m_large.Add(pBlock), m_large.GetLength()) == nOld) {
            delete pBlock;
            return nullptr;
        }
        Rewind(*pBlock);
        return pBlock->m_bytes.GetData() + pBlock->m_nUsed;
    }
    // Rounding up to a multiple of 16 keeps the next offset aligned: 20 becomes 32. A size of 0
    // stays 0 and takes no space.
    const uint32_t nRounded = (static_cast<uint32_t>(nSize) + 15) & ~15u;
    for (;;) {
        bool bFresh = false;
        if (m_nCurrent >= m_arena.GetLength()) {
            Block* pBlock = new Block;
            if (pBlock == nullptr) {
                return nullptr;
            }
            pBlock->m_bytes.SetCount(m_nBlockSize);
            uint32_t nOld = m_arena.GetLength();
            if (pBlock->m_bytes.GetLength() != m_nBlockSize ||
                (m_arena.Add(pBlock), m_arena.GetLength()) == nOld) {
                delete pBlock;
                return nullptr;
            }
            Rewind(*pBlock);
            m_nCurrent = m_arena.GetLength() - 1;
            bFresh = true;
        }
        Block* pBlock = m_arena.GetAt(m_nCurrent);
        // Read from the block, not from m_nBlockSize, because SetBlockSize may have changed that
        // since the block was made.
        uint32_t nLength = pBlock->m_bytes.GetLength();
        // The first test guards the unsigned subtraction, which would wrap if the offset lay past
        // the end.
        if (pBlock->m_nUsed <= nLength && nRounded <= nLength - pBlock->m_nUsed) {
            void* p = pBlock->m_bytes.GetData() + pBlock->m_nUsed;
            pBlock->m_nUsed += nRounded;
            return p;
        }
        // Without this stop the loop would add blocks forever. With a block size of 16, at most 15
        // bytes follow the first boundary, so an 8-byte request, rounded to 16, never fits.
        if (bFresh) {
            return nullptr;  // no block of this size can hold the request
        }
        // The space left in this block stays unused until Reset.
        ++m_nCurrent;
    }
}

bool SStackBuffer::Release(void* p, size_t nSize) {
    Block* pBlock = m_arena.GetAt(m_nCurrent);
    if (p == nullptr || pBlock == nullptr || nSize > m_nBlockSize / 2) {
        return false;
    }
    const uint8_t* pBase = pBlock->m_bytes.GetData();
    const uint8_t* pStart = static_cast<const uint8_t*>(p);
    const uint32_t nRounded = (static_cast<uint32_t>(nSize) + 15) & ~15u;
    // The allocation must end exactly at the used offset. One of 20 bytes at offset 16 ends at 48
    // and is released only while m_nUsed is 48, so releases must run in reverse order with the
    // original sizes.
    if (pStart < pBase || pStart >= pBase + pBlock->m_bytes.GetLength() ||
        static_cast<uint32_t>(pStart - pBase) + nRounded != pBlock->m_nUsed) {
        return false;
    }
    pBlock->m_nUsed = static_cast<uint32_t>(pStart - pBase);
    return true;
}

int SStackBuffer::Reset() {
    for (Block* pBlock : m_arena) {
        if (pBlock != nullptr) {
            Rewind(*pBlock);
        }
    }
    m_nCurrent = 0;
    m_large.RemoveAll();
    return 0;
}

}  // namespace SSystem
