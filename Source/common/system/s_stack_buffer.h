// An arena: small allocations carved out of fixed-size blocks, 16-byte
// aligned, all given back at once by Reset or by destroying the arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SStackBuffer : public SObject {
    VSL_DECLARE_DYNAMIC(SStackBuffer)
public:
    // A block's bytes and the offset of its next free 16-byte boundary.
    struct Block {
        SArray<uint8_t> m_bytes;
        uint32_t m_nUsed = 0;
    };

    explicit SStackBuffer(uint32_t nBlockSize = 4096) : m_nBlockSize(nBlockSize) {}
    SStackBuffer(const SStackBuffer&) = delete;
    SStackBuffer& operator=(const SStackBuffer&) = delete;
    ~SStackBuffer() override;

    // A 16-byte-aligned block of at least nSize bytes, valid until Reset or
    // destruction; null when memory runs out. Requests above half the block
    // size get a block of their own. A new arena block reads as zeros; a
    // rewound one keeps what was written.
    void* Allocate(size_t nSize);
    // Rewinds every arena block (kept for reuse), makes block 0 current and
    // frees the large blocks. Returns 0.
    int Reset();
    // Gives back an allocation of nSize bytes at p when it is the latest one
    // of the current arena block (so a later allocation is never handed out
    // twice); true when its space was given back.
    bool Release(void* p, size_t nSize);

    uint32_t GetBlockSize() const { return m_nBlockSize; }
    void SetBlockSize(uint32_t nBlockSize) { m_nBlockSize = nBlockSize; }
    uint32_t GetArenaBlockCount() const { return m_arena.GetLength(); }
    uint32_t GetLargeBlockCount() const { return m_large.GetLength(); }
    uint32_t GetCurrentBlock() const { return m_nCurrent; }

private:
    static void Rewind(Block& block);

    SObjectArray<Block> m_arena;
    SObjectArray<Block> m_large;
    uint32_t m_nBlockSize;
    uint32_t m_nCurrent = 0;
};

}  // namespace SSystem
