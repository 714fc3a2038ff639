/*
 * Queues bytes in a list of heap blocks: appends go to the last block, reads and peeks take from
 * the first. Outside a reservation, a block's byte count equals its read offset plus its data
 * length, and m_nTotal is the sum of the data lengths. Appending in place is a two-step affair:
 * ReserveWrite lengthens the last block, and Commit decides how much of that counts as queued.
 * Taking without copying is the mirror image, with PeekContiguous recording how much was shown and
 * Consume removing at most that much. Each of these steps changes m_nReserved or m_nPeeked, so
 * their order matters.
 */
#include "common/system/s_queue_buffer.h"

#include <cstring>

VSL_IMPLEMENT_DYNAMIC(SSystem::SQueueBuffer, "SSystem::SQueueBuffer", SSystem::SFileInterface)

namespace SSystem {

namespace {
// Smallest storage a new block gets; larger requests are rounded up in ReserveWrite.
constexpr uint32_t kBlockSize = 1024;
// Bytes asked of a stream per read. A full piece fits exactly into one new block of the smallest
// size.
constexpr uint32_t kPiece = 1024;
}  // namespace

// Success of both the storage request and the list insertion is checked by its effect, on capacity
// and on length. On either failure the block is deleted here, because no list owns it yet.
SQueueBuffer::Block* SQueueBuffer::NewBlock(uint32_t nCapacity) {
    Block* pBlock = new Block;
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->m_bytes.Reserve(nCapacity);
    if (pBlock->m_bytes.GetCapacity() < nCapacity) {
        delete pBlock;
        return nullptr;
    }
    uint32_t nOld = m_blocks.GetLength();
    m_blocks.Add(pBlock);
    if (m_blocks.GetLength() == nOld) {
        delete pBlock;
        return nullptr;
    }
    return pBlock;
}

// Ends the current reservation, which is always the tail of the last block. With 1024 bytes
// reserved and nCount 300, 300 bytes join the queue and the other 724 are cut off again. Without a
// reservation nothing is added.
void SQueueBuffer::Commit(uint32_t nCount) {
    if (m_nReserved == 0 || m_blocks.GetLength() == 0) {
        m_nReserved = 0;
        return;
    }
    if (nCount > m_nReserved) {
        nCount = m_nReserved;
    }
    Block* pLast = m_blocks.GetAt(m_blocks.GetLength() - 1);
    pLast->m_nDataLength += nCount;
    m_nTotal += nCount;
    // Restores the rule that the byte count is read offset plus data length; the next append
    // starts at this count.
    pLast->m_bytes.SetCount(pLast->m_nReadOffset + pLast->m_nDataLength);
    m_nReserved = 0;
    // A block made for a reservation that brought nothing is not kept.
    if (pLast->m_nDataLength == 0 && m_nPeeked == 0) {
        m_blocks.RemoveAt(m_blocks.GetLength() - 1);
    }
}

void SQueueBuffer::DropFrontBlock() {
    m_blocks.RemoveAt(0);
}

uint8_t* SQueueBuffer::ReserveWrite(uint32_t nBytes) {
    Commit(0);  // a reservation that was never committed is given back
    Block* pLast = m_blocks.GetLength() != 0 ? m_blocks.GetAt(m_blocks.GetLength() - 1) : nullptr;
    // A pending peek forces a new block, so the reservation stays apart from the peeked one. The
    // sum is taken in 64 bits because a 32-bit one could wrap and seem to fit.
    if (pLast == nullptr || m_nPeeked != 0 ||
        static_cast<uint64_t>(pLast->m_bytes.GetLength()) + nBytes > pLast->m_bytes.GetCapacity()) {
        uint64_t nCapacity = kBlockSize;
        // Rounds up to a multiple of 64: 1500 becomes 1536, while 1024 stays 1024.
        if (nBytes >= kBlockSize) {
            nCapacity = (static_cast<uint64_t>(nBytes) + 63) & ~uint64_t(63);
        }
        // Rounding a size close to 4 GiB can pass the 32-bit range that NewBlock accepts.
        if (nCapacity > 0xFFFFFFFFu) {
            return nullptr;
        }
        pLast = NewBlock(static_cast<uint32_t>(nCapacity));
        if (pLast == nullptr) {
            return nullptr;
        }
    }
    uint32_t nStart = pLast->m_bytes.GetLength();
    // Only the byte count grows here. m_nDataLength and m_nTotal wait for Commit, so the reserved
    // bytes are not yet readable.
    pLast->m_bytes.SetCount(nStart + nBytes);
    m_nReserved = nBytes;
    return pLast->m_bytes.GetData() + nStart;
}

uint32_t SQueueBuffer::Write(const void* pBuffer, uint32_t nBytes) {
    // Write accepts an open reservation in full, so bytes placed there come before the new ones.
    // ReserveWrite, Read and PeekContiguous discard it instead.
    Commit(m_nReserved);
    // m_nTotal is 32 bits wide; a write that would overflow it is refused whole, before anything
    // is copied.
    if (nBytes > 0xFFFFFFFFu - m_nTotal) {
        return 0;
    }
    const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    // The spare room is filled even while a peek is pending: filling it
    // never moves the block's storage, so the peeked bytes stay in place.
    if (m_blocks.GetLength() != 0) {
        Block* pLast = m_blocks.GetAt(m_blocks.GetLength() - 1);
        // With 1000 of 1024 bytes used, a write of 100 puts 24 here and the remaining 76 into a
        // new block.
        uint32_t nSpare = pLast->m_bytes.GetCapacity() - pLast->m_bytes.GetLength();
        uint32_t nCopy = nSpare < nBytes ? nSpare : nBytes;
        if (nCopy != 0) {
            uint32_t nStart = pLast->m_bytes.GetLength();
            pLast->m_bytes.SetCount(nStart + nCopy);
            std::memcpy(pLast->m_bytes.GetData() + nStart, pBytes, nCopy);
            pLast->m_nDataLength += nCopy;
            m_nTotal += nCopy;
            nDone = nCopy;
        }
    }
    if (nDone < nBytes) {
        uint8_t* pDest = ReserveWrite(nBytes - nDone);
        // The part already copied into the spare room stays queued, and the return value tells its
        // size.
        if (pDest == nullptr) {
            return nDone;
        }
        std::memcpy(pDest, pBytes + nDone, nBytes - nDone);
        Commit(nBytes - nDone);
    }
    return nBytes;
}

uint32_t SQueueBuffer::Read(void* pBuffer, uint32_t nBytes) {
    Commit(0);
    // Reading can delete the peeked block, so the peek ends here and a later Consume removes
    // nothing.
    m_nPeeked = 0;
    auto* pDest = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes && m_blocks.GetLength() != 0) {
        Block* pFirst = m_blocks.GetAt(0);
        uint32_t nCopy = pFirst->m_nDataLength;
        if (nCopy > nBytes - nDone) {
            nCopy = nBytes - nDone;
        }
        if (nCopy != 0) {
            std::memcpy(pDest + nDone, pFirst->m_bytes.GetData() + pFirst->m_nReadOffset, nCopy);
        }
        pFirst->m_nReadOffset += nCopy;
        pFirst->m_nDataLength -= nCopy;
        m_nTotal -= nCopy;
        nDone += nCopy;
        // Also drops a block that was empty from the start, which keeps the loop moving when nCopy
        // is 0.
        if (pFirst->m_nDataLength == 0) {
            DropFrontBlock();
        }
    }
    return nDone;
}

SFileInterface* SQueueBuffer::Duplicate() {
    return new SQueueBuffer;
}

bool SQueueBuffer::IsSeekable() {
    return false;
}

uint64_t SQueueBuffer::GetLength() {
    return m_nTotal;
}

uint64_t SQueueBuffer::Seek(int64_t, int32_t) {
    return 0;
}

uint64_t SQueueBuffer::GetPosition() {
    return 0;
}

int SQueueBuffer::SetEndOfFile() {
    return 1;
}

uint64_t SQueueBuffer::FillFromStream(SInputStream* pStream, int64_t nBytes) {
    uint64_t nRead = 0;
    if (pStream == nullptr) {
        return 0;
    }
    for (;;) {
        uint32_t nPiece = kPiece;
        if (nBytes >= 0) {
            // A limit of 2500 gives pieces of 1024, 1024 and 452 when the stream fills each one.
            // Short reads only add rounds; a read of 0 ends the loop.
            uint64_t nLeft = static_cast<uint64_t>(nBytes) - nRead;
            if (nLeft == 0) {
                break;
            }
            if (nLeft < nPiece) {
                nPiece = static_cast<uint32_t>(nLeft);
            }
        }
        if (nPiece > 0xFFFFFFFFu - m_nTotal) {
            break;  // the queue holds at most 4 GiB - 1
        }
        uint8_t* pDest = ReserveWrite(nPiece);
        if (pDest == nullptr) {
            break;
        }
        uint32_t nGot = pStream->Read(pDest, nPiece);
        // A count above the requested size cannot be a valid length, so it is treated as an empty
        // read and ends the loop.
        if (nGot > nPiece) {
            nGot = 0;
        }
        // Must run even for 0 bytes: it gives the reservation back and removes a block made just
        // for it.
        Commit(nGot);
        nRead += nGot;
        if (nGot == 0) {
            break;
        }
    }
    return nRead;
}

void SQueueBuffer::FillTextFromStream(SInputStream* pStream) {
    if (pStream == nullptr) {
        return;
    }
    for (;;) {
        if (kPiece > 0xFFFFFFFFu - m_nTotal) {
            break;
        }
        uint8_t* pDest = ReserveWrite(kPiece);
        if (pDest == nullptr) {
            break;
        }
        uint32_t nGot = pStream->Read(pDest, kPiece);
        if (nGot > kPiece) {
            nGot = 0;
        }
        // With the mark at index 10 of a 1024-byte read, 10 bytes are kept. The 1013 after it have
        // left the stream but never reach the queue.
        const void* pMark = nGot != 0 ? std::memchr(pDest, 0x1A, nGot) : nullptr;
        uint32_t nKeep = pMark != nullptr
                             ? static_cast<uint32_t>(static_cast<const uint8_t*>(pMark) - pDest)
                             : nGot;
        Commit(nKeep);
        if (pMark != nullptr || nKeep == 0) {
            break;
        }
    }
}

// Returns at once when the first block already holds enough. Otherwise it merges following blocks
// into the first; m_nTotal stays the same because bytes only move.
uint8_t* SQueueBuffer::PeekContiguous(uint32_t& nBytes) {
    Commit(0);
    if (m_blocks.GetLength() == 0) {
        nBytes = 0;
        m_nPeeked = 0;
        return nullptr;
    }
    Block* pFirst = m_blocks.GetAt(0);
    if (pFirst->m_nDataLength < nBytes) {
        // Sliding the data to the start reclaims the space of bytes already taken, and lets the
        // merge below append at the byte count with offset 0.
        if (pFirst->m_nReadOffset != 0) {
            std::memmove(pFirst->m_bytes.GetData(),
                         pFirst->m_bytes.GetData() + pFirst->m_nReadOffset, pFirst->m_nDataLength);
            pFirst->m_nReadOffset = 0;
            pFirst->m_bytes.SetCount(pFirst->m_nDataLength);
        }
        if (nBytes > m_nTotal) {
            nBytes = m_nTotal;
        }
        pFirst->m_bytes.Reserve(nBytes);
        if (pFirst->m_bytes.GetCapacity() < nBytes) {
            nBytes = pFirst->m_nDataLength;  // no memory to join more
        }
        // Blocks are merged whole, so the first may end up with more than was asked. Peeking 200
        // with blocks of 100 and 1024 bytes joins 1124, yet reports and records 200.
        while (pFirst->m_nDataLength < nBytes && m_blocks.GetLength() > 1) {
            Block* pSecond = m_blocks.GetAt(1);
            uint32_t nStart = pFirst->m_bytes.GetLength();
            uint32_t nMove = pSecond->m_nDataLength;
            pFirst->m_bytes.Reserve(nStart + nMove);
            if (pFirst->m_bytes.GetCapacity() < nStart + nMove) {
                nBytes = pFirst->m_nDataLength;
                break;
            }
            pFirst->m_bytes.SetCount(nStart + nMove);
            std::memcpy(pFirst->m_bytes.GetData() + nStart,
                        pSecond->m_bytes.GetData() + pSecond->m_nReadOffset, nMove);
            pFirst->m_nDataLength += nMove;
            m_blocks.RemoveAt(1);
        }
    }
    // Doubles as the flag for a pending peek that ReserveWrite and Commit test.
    m_nPeeked = nBytes;
    return pFirst->m_bytes.GetData() + pFirst->m_nReadOffset;
}

int SQueueBuffer::Consume(int64_t nBytes) {
    // The peeked count is the upper limit, so without a preceding peek nothing is taken.
    uint32_t nTake = m_nPeeked;
    if (nBytes >= 0 && static_cast<uint64_t>(nBytes) < nTake) {
        nTake = static_cast<uint32_t>(nBytes);
    }
    m_nPeeked = 0;
    if (m_blocks.GetLength() == 0) {
        return 1;
    }
    Block* pFirst = m_blocks.GetAt(0);
    pFirst->m_nReadOffset += nTake;
    pFirst->m_nDataLength -= nTake;
    m_nTotal -= nTake;
    if (pFirst->m_nDataLength == 0) {
        DropFrontBlock();
        return 0;
    }
    return 1;
}

}  // namespace SSystem
