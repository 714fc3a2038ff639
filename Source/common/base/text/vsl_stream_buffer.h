// A first-in, first-out byte buffer made of a chain of heap blocks: writers
// ask for room at the end, fill it and count what they wrote; readers take
// bytes from the front or look at the first bytes as one contiguous piece.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"

class VSLFileObject;

class EStreamBuffer : public VSLObject {
    VSL_DECLARE_DYNAMIC(EStreamBuffer)

public:
    // A run of bytes: where they are and how many.
    struct View {
        uint8_t* m_pData;
        uint32_t m_nCount;
    };

    // One link of the chain, a plain record of the global heap. The unread
    // bytes are m_nCount bytes from m_pStorage + m_nReadOffset.
    struct Block {
        Block* m_pNext;
        uint8_t* m_pStorage;
        uint32_t m_nReadOffset;
        uint32_t m_nCount;
        uint32_t m_nCapacity;

        // The unread bytes, at most nLimit of them.
        View GetData(uint32_t nLimit) const;
        // Room for n bytes behind the unread ones: the storage grows to
        // count + n rounded up to 4,096 when it lacks room, otherwise the
        // unread bytes move to its start. Null when the heap cannot supply
        // the storage (the block is then unchanged).
        uint8_t* GetWriteBuffer(uint32_t n);
    };

    EStreamBuffer();
    EStreamBuffer(const EStreamBuffer&) = delete;
    EStreamBuffer& operator=(const EStreamBuffer&) = delete;
    ~EStreamBuffer() override;

    // Frees every block, first to last.
    void Clear();
    // Room for n bytes behind the last byte, in the last block when it has
    // that much room, else in a new block. Nothing is counted until Commit.
    // Null when memory runs out.
    uint8_t* GetWriteBuffer(uint32_t n);
    // Counts k bytes written into the room just returned (never more than
    // the last block can hold).
    void Commit(uint32_t k);
    // Appends the file's bytes from its position, 8,192 at a time, until a
    // read returns fewer. 0; 1 when memory runs out (what was read stays).
    int ReadFromFile(VSLFileObject* pFile);
    // Copies up to n bytes from the front and consumes them; emptied blocks
    // are freed. Returns the count copied.
    uint32_t Read(void* pDestination, uint32_t n);
    // The first n bytes (all of them for 0 or more than there are) as one
    // piece, without consuming them; they are gathered into a new front block
    // when they span blocks. Null and 0 when empty (or when the heap cannot
    // supply the gathering block). Valid until the buffer changes.
    View GetBuffer(uint32_t n);

    // The number of unread bytes.
    uint32_t GetCount() const { return m_nTotal; }
    bool IsEmpty() const { return m_nTotal == 0; }
    // The chain, first block first (for inspection).
    const Block* GetFirstBlock() const { return m_pFirst; }

private:
    Block* NewBlock();
    static void FreeBlock(Block* pBlock);

    Block* m_pFirst;
    Block* m_pLast;
    uint32_t m_nTotal;
};
