// A first-in first-out byte queue that is a file: bytes written at the end
// are read from the front. No size limit, never blocks (an empty queue
// reads 0 bytes at once).
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SQueueBuffer : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SQueueBuffer)
public:
    // One piece of the queue: its storage, the bytes at the front already
    // taken and the bytes after them still queued.
    struct Block {
        SArray<uint8_t> m_bytes;
        uint32_t m_nReadOffset = 0;
        uint32_t m_nDataLength = 0;
    };

    SQueueBuffer() = default;
    SQueueBuffer(const SQueueBuffer&) = delete;
    SQueueBuffer& operator=(const SQueueBuffer&) = delete;
    ~SQueueBuffer() override = default;

    // Takes up to nBytes from the front.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Appends the bytes; returns nBytes (0 when memory runs out).
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    // A new, empty queue.
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;                // false
    uint64_t GetLength() override;             // the queued bytes
    uint64_t Seek(int64_t, int32_t) override;  // 0, nothing moves
    uint64_t GetPosition() override;           // 0
    int SetEndOfFile() override;               // 1

    // n writable bytes at the end of the queue, counted as queued once the
    // next append operation commits them; null when memory runs out.
    uint8_t* ReserveWrite(uint32_t nBytes);
    // Appends n bytes read from the stream (everything up to its end when n is
    // negative); returns how many were read.
    uint64_t FillFromStream(SInputStream* pStream, int64_t nBytes);
    // Appends the stream's bytes up to its end or its first 0x1A byte (the
    // end-of-file mark of text files), which is dropped with the rest of
    // that read.
    void FillTextFromStream(SInputStream* pStream);
    // The first n queued bytes, made contiguous; n is lowered to what is
    // queued. Null (and n = 0) for an empty queue.
    uint8_t* PeekContiguous(uint32_t& nBytes);
    // Removes min(n, peeked) bytes from the front (all peeked bytes when n is
    // negative). 0 when that used up and removed the first block.
    int Consume(int64_t nBytes);

    uint32_t GetBlockCount() const { return m_blocks.GetLength(); }

private:
    Block* NewBlock(uint32_t nCapacity);
    // Adds min(count, reserved) reserved bytes to the queue; the rest of the
    // reservation is given back.
    void Commit(uint32_t nCount);
    void DropFrontBlock();

    SObjectArray<Block> m_blocks;
    uint32_t m_nTotal = 0;
    uint32_t m_nPeeked = 0;
    uint32_t m_nReserved = 0;
};

}  // namespace SSystem
