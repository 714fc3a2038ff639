// Growable containers of generated machine code.
//
// All code of one module lives in one CodeRegion: address space reserved
// with no access (256 MiB by default), inside which chunks are committed as
// read-write pages. Because every chunk of a module lies in the same region,
// every rel32 branch between main and cold code, every link jump between
// chunks and every rip-relative constant reaches its target, and a native
// entry is the 32-bit offset of its stub from the region's base. The first
// page of a region is never committed, so no stub ever sits at offset 0
// (which the entry table reserves for "no entry").
//
// A CodeBuffer hands out chunks of its region one after the other. Code
// grows upwards from a chunk's 16-byte aligned code start, constants grow
// downwards from its top; a chunk is closed as soon as no more than the
// reserve margin is free, and ends with a jump into the next one, so
// consecutive writes form one executable stream as long as each single
// Write is at most margin - 16 bytes (48 with the default margin of 64: the
// x86-64 link jump and its alignment always fit).
//
// Finalize makes every chunk read-execute; nothing may be written after it.
// When a chunk cannot be had (the system refuses the pages or the region is
// full), the buffer turns "failed": further code goes to a scratch area that
// is never executed, positions stay valid addresses, and HasFailed tells the
// driver to drop what was generated since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2JIT {

// Reserved address space for one module's code. Shared by that module's
// buffers through a reference count.
class QGX_EXPORT CodeRegion {
public:
    static constexpr size_t DEFAULT_SIZE = size_t(256) << 20;

    // Reserves the space; IsValid tells whether the system gave it.
    explicit CodeRegion(size_t nSize = DEFAULT_SIZE);
    CodeRegion(const CodeRegion&) = delete;
    CodeRegion& operator=(const CodeRegion&) = delete;

    bool IsValid() const { return m_pBase != nullptr; }
    uint8_t* GetBase() const { return m_pBase; }
    size_t GetSize() const { return m_nSize; }
    // Bytes handed out so far (the guard page included).
    size_t GetUsed() const { return m_nUsed; }

    // Commits the next nSize bytes (whole pages) read-write; null when the
    // region is full or the system refuses.
    uint8_t* Commit(size_t nSize);
    // Returns pages to no access (the address space stays used).
    void Decommit(uint8_t* p, size_t nSize);
    // Makes committed pages read-execute.
    bool ProtectExecute(uint8_t* p, size_t nSize);
    // True when [p, p + n) lies inside the region.
    bool Contains(const void* p, size_t n = 1) const;

    void AddRef() { ++m_nRefs; }
    // Releases the reservation with the last reference.
    void Release();

private:
    ~CodeRegion();

    uint8_t* m_pBase = nullptr;
    size_t m_nSize = 0;
    size_t m_nUsed = 0;
    uint32_t m_nRefs = 1;
};

// One committed piece of a code buffer.
struct CodeChunk {
    CodeChunk* m_pNext = nullptr;
    uint8_t* m_pBase = nullptr;       // what the page allocator returned
    uint8_t* m_pCodeStart = nullptr;  // base rounded up to 16
    uint32_t m_nAllocated = 0;        // committed bytes (whole pages)
    uint32_t m_nUsable = 0;           // allocated minus the alignment skip
    uint32_t m_nUsed = 0;             // code bytes from the code start up
    uint32_t m_nConstBytes = 0;       // constant bytes from the top down

    uint32_t Free() const { return m_nUsable - m_nConstBytes - m_nUsed; }
    uint8_t* Top() const { return m_pCodeStart + m_nUsable; }
};

class QGX_EXPORT CodeBuffer : public VSLObject {
    VSL_DECLARE_DYNAMIC(CodeBuffer)
public:
    static constexpr uint32_t DEFAULT_CHUNK_SIZE = 65536;
    static constexpr uint32_t DEFAULT_MARGIN = 64;
    // The largest single Write that never splits across chunks.
    static constexpr uint32_t MAX_WRITE = DEFAULT_MARGIN - 16;

    // The buffer takes a reference on the region (null: a region of its
    // own of the default size).
    explicit CodeBuffer(CodeRegion* pRegion = nullptr, uint32_t nChunkSize = DEFAULT_CHUNK_SIZE,
                        uint32_t nMargin = DEFAULT_MARGIN);
    ~CodeBuffer() override;
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;

    // Page level (in and out: the size rounded up to whole pages).
    virtual uint8_t* AllocatePages(uint32_t& nSize);
    virtual void FreePages(uint8_t* p, uint32_t nSize);
    virtual bool FinalizePages(uint8_t* p, uint32_t nSize);
    // Chunk level.
    virtual CodeChunk* NewChunk();
    virtual void FreeChunks(CodeChunk* pFirst);
    // Ends the chunk's code with a jump to the target; the displacement.
    virtual int32_t LinkChunks(CodeChunk* pFrom, uint8_t* pTarget) = 0;
    // False when no chunk could be had (the buffer has failed).
    virtual bool AddChunk();
    // The address at which the next byte of code will be written.
    virtual uint8_t* GetPosition();
    virtual void Write(const void* pBytes, uint32_t nCount);
    // Room for count bytes of constants at the given alignment (a power of
    // two up to 16), from the top of the tail chunk down.
    virtual uint8_t* AllocateConstant(uint32_t nCount, uint32_t nAlignment);
    // Every chunk read-execute; false when the system refused.
    virtual bool Finalize();

    CodeRegion* GetRegion() const { return m_pRegion; }
    CodeChunk* GetHead() const { return m_pHead; }
    CodeChunk* GetTail() const { return m_pTail; }
    uint32_t GetChunkSize() const { return m_nChunkSize; }
    uint32_t GetMargin() const { return m_nMargin; }
    bool HasFailed() const { return m_bFailed; }
    bool IsFinalized() const { return m_bFinalized; }
    // True when p lies in the code or constants of one of the chunks.
    bool Contains(const void* p) const;

    // A buffer kept alive because code of an earlier compilation may still
    // run in it; freed with this one.
    void Retire(CodeBuffer* pOld);
    // nCount zeroed bytes (at most DATA_BLOCK_SIZE) of writable data that
    // the code reads and writes, 16-byte aligned, at an address that stays
    // while the buffer lives; null when no memory is left.
    static constexpr uint32_t DATA_BLOCK_SIZE = 4096;
    void* AllocateData(uint32_t nCount);

protected:
    CodeRegion* m_pRegion = nullptr;
    CodeChunk* m_pHead = nullptr;
    CodeChunk* m_pTail = nullptr;
    uint32_t m_nChunkSize;
    uint32_t m_nMargin;
    bool m_bFailed = false;
    bool m_bFinalized = false;
    // Where code goes once the buffer has failed: never executed.
    CodeChunk m_scratch;
    CodeBuffer* m_pRetired = nullptr;
    // Blocks of AllocateData, each led by the pointer to the one before.
    uint8_t* m_pDataBlock = nullptr;
    uint32_t m_nDataUsed = DATA_BLOCK_SIZE;

private:
    bool EnsureChunk();
    CodeChunk& Current();
    void EnterFailed();
};

class QGX_EXPORT X86CodeBuffer : public CodeBuffer {
public:
    using CodeBuffer::CodeBuffer;
    // E9 rel32 at the end of the chunk's code.
    int32_t LinkChunks(CodeChunk* pFrom, uint8_t* pTarget) override;
};

}  // namespace VCSMirel2JIT
