/*
 * Keeps two levels of storage for the VM: a table that gives objects their handles, and a memory
 * region that is cut into blocks. The table fills free slots from a moving hint, and it saves and
 * reloads its objects as one record per slot, building a loaded table aside before it replaces the
 * current one. The region holds adjoining blocks, each with an 8-byte header giving its own length
 * and that of the block before it, while free blocks also carry list links in their payload.
 * Allocation cuts from the free list, freeing merges with free neighbours, and the public block
 * operations do their work under m_csLock. Block offsets name the payload, 8 bytes past the
 * header.
 */
#include "common/vm/vcs_object_heap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_virtual_machine.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ObjectHeap, "VCSMirel2::ObjectHeap", VCSMirel2::Object)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::HeapBuffer, "HeapBuffer", VCSMirel2::Buffer)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::HeapBufferObject, "HeapBufferObject", VCSMirel2::Object,
                      VCSMirel2::HeapBuffer)

namespace VCSMirel2 {

namespace {

// Skips n bytes of a file: a relative seek when it can, else reads.
bool SkipBytes(SSystem::SFileInterface* pFile, uint32_t n) {
    if (n == 0) {
        return true;
    }
    // Refused before the seek, since a seek may succeed past the end of a file. When the file
    // cannot tell its length the limit is all ones, and the seek result or the short read decides
    // instead.
    if (n > vcsRemainingBytes(pFile)) {
        return false;
    }
    if (pFile->IsSeekable()) {
        uint64_t nTarget = pFile->GetPosition() + n;
        return pFile->Seek(int64_t(n), SSystem::SFILE_SEEK_CURRENT) == nTarget;
    }
    uint8_t buffer[256];
    while (n != 0) {
        uint32_t nPart = std::min<uint32_t>(n, sizeof(buffer));
        if (pFile->Read(buffer, nPart) != nPart) {
            return false;
        }
        n -= nPart;
    }
    return true;
}

// Block header bits.
constexpr uint32_t kFree = 0x80000000u;
// Set on the block that ends exactly at the region's end. It has no successor, so code that
// resizes a block tests this bit before it updates the next header.
constexpr uint32_t kLast = 0x40000000u;
// Set on the block whose header is at offset 0. Its second header word is 0 and is not used to
// step backward.
constexpr uint32_t kFirst = 0x20000000u;
constexpr uint32_t kMark = 0x10000000u;
// Payload length in units of 8 bytes, without the header. The word 0xF000000C is a block of 96
// payload bytes with all four flags set.
constexpr uint32_t kUnits = 0x0FFFFFFFu;
constexpr uint32_t kFlags = kFree | kLast | kFirst | kMark;
// The largest region whose block sizes fit the 28-bit units field.
constexpr uint64_t kMaxRegion = uint64_t(kUnits) * 8 + 8;

// Free and mark are tested together, so a word without the mark, such as zero, counts as neither
// allocated nor free.
inline bool IsAllocatedWord(uint32_t w0) {
    return (w0 & (kFree | kMark)) == kMark;
}
inline bool IsFreeWord(uint32_t w0) {
    return (w0 & (kFree | kMark)) == (kFree | kMark);
}

}  // namespace

// --- ObjectHeap ---

ObjectHeap::ObjectHeap(uint32_t nHeapId) : m_nHeapId(nHeapId) {}

ObjectHeap::~ObjectHeap() = default;

const char16_t* ObjectHeap::GetVMClassName() const {
    return u"ObjectHeap";
}

// Gives the object the first free slot from the hint onward, wrapping to the start, and sets its
// handle. Returns the index, or NO_SLOT when the table can take no more, in which case the handle
// is not touched.
uint32_t ObjectHeap::AddEntry(Object* pObject) {
    uint32_t nCount = GetLength();
    // Growing at three quarters full keeps the scan for a gap short. An empty table gets 16 slots;
    // with 12 of 16 in use it doubles to 32, and the scan starts at 12, the first free slot if the
    // live ones are packed at the front.
    if (uint64_t(m_nLive) >= uint64_t(nCount) * 3 / 4) {
        uint32_t nNew = nCount != 0 ? std::min(nCount * 2, MAX_SLOTS) : 16;
        if (nNew > nCount) {
            SetLength(nNew);
            // The length is read back because the array may not have grown; the scans below must
            // stay inside what is really there.
            nCount = GetLength();
        }
        m_nHint = m_nLive;
    }
    if (m_nHint >= nCount) {
        m_nHint = 0;
    }
    uint32_t i = m_nHint;
    bool bFound = false;
    for (uint32_t k = i; k < nCount; ++k) {
        if (m_pData[k] == nullptr) {
            i = k;
            bFound = true;
            break;
        }
    }
    if (!bFound) {
        for (uint32_t k = 0; k < nCount; ++k) {
            if (m_pData[k] == nullptr) {
                i = k;
                bFound = true;
                break;
            }
        }
    }
    // Reached only when no slot is empty, as when the table could not be doubled. One more slot is
    // then tried before giving up.
    if (!bFound) {
        if (nCount >= MAX_SLOTS) {
            return NO_SLOT;
        }
        SetLength(nCount + 1);
        if (GetLength() != nCount + 1) {
            return NO_SLOT;
        }
        i = nCount;
    }
    m_pData[i] = pObject;
    // Heap 2 and index 5 give the handle 0x02000005.
    pObject->SetHandle(m_nHeapId << 24 | (i & 0xFFFFFF));
    m_nHint = i + 1;
    ++m_nLive;
    return i;
}

// Puts an object at a wanted index, growing the table as needed. If another object holds the slot,
// this one goes wherever AddEntry finds room, so callers must use the returned index and not the
// one they asked for.
uint32_t ObjectHeap::PlaceEntry(uint32_t nIndex, Object* pObject) {
    if (nIndex >= MAX_SLOTS) {
        return NO_SLOT;
    }
    if (nIndex < GetLength()) {
        // Placing the same object again changes nothing; counting it twice would put m_nLive out
        // of step with the slots.
        if (m_pData[nIndex] == pObject) {
            return nIndex;
        }
        if (m_pData[nIndex] != nullptr) {
            return AddEntry(pObject);
        }
    } else {
        SetLength(nIndex + 1);
        if (GetLength() != nIndex + 1) {
            return NO_SLOT;
        }
    }
    m_pData[nIndex] = pObject;
    pObject->SetHandle(m_nHeapId << 24 | nIndex);
    ++m_nLive;
    return nIndex;
}

Object* ObjectHeap::TakeEntry(uint32_t nIndex) {
    // A slot beyond the table holds nothing; the table does not grow for it.
    if (nIndex >= GetLength()) {
        return nullptr;
    }
    Object* pObject = m_pData[nIndex];
    m_pData[nIndex] = nullptr;
    if (pObject != nullptr) {
        --m_nLive;
        // The hint moves only downward here, so that a later AddEntry finds the freed slot before
        // higher ones.
        if (m_nHint > nIndex) {
            m_nHint = nIndex;
        }
    }
    return pObject;
}

// Detaches all objects while the slots still hold them, and only then empties the table.
void ObjectHeap::Reset(VirtualMachine* pVM, Context* pContext) {
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (m_pData[i] != nullptr) {
            m_pData[i]->DetachFromVM(pVM, pContext);
        }
    }
    SetLength(0);
    m_nLive = 0;
    m_nHint = 0;
}

// Registers the class names that SaveRecord later looks up, so it has to run before a save. A
// failing object does not stop the loop: the others are still prepared and the result is 1.
int ObjectHeap::PrepareSave(VirtualMachine* pVM, Context* pContext) {
    int nResult = 0;
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (Object* p = m_pData[i]) {
            pVM->AddClassName(p->GetVMClassName());
            if (p->PrepareSave(pVM, pContext) != 0) {
                nResult = 1;
            }
        }
    }
    return nResult;
}

// Runs after loading, because an object such as a reference keeps only a saved handle until the
// object it names exists.
int ObjectHeap::RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) {
    int nResult = 0;
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (m_pData[i] != nullptr && m_pData[i]->RelinkAfterLoad(pVM, pContext) != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

int ObjectHeap::ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) {
    int nResult = 0;
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (m_pData[i] != nullptr && m_pData[i]->ResumeAfterLoad(pVM, pContext) != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

// Writes a header and then one record per slot: FREE_SLOT_RECORD for an empty one, otherwise the
// class index followed by the object's own state. Errors are gathered in the result while the
// remaining slots are still written.
int ObjectHeap::SaveRecord(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext,
                           bool bFull) {
    uint32_t nCount = GetLength();
    // The leading 12 is the byte count of the three words that follow it. LoadRecord uses it to
    // step over a longer header.
    if (!vcsWriteU32(pFile, 12) || !vcsWriteU32(pFile, m_nLive) || !vcsWriteU32(pFile, m_nHint) ||
        !vcsWriteU32(pFile, nCount)) {
        return 1;
    }
    int nResult = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        Object* p = m_pData[i];
        if (p == nullptr) {
            if (!vcsWriteU32(pFile, FREE_SLOT_RECORD)) {
                nResult = 1;
            }
            continue;
        }
        int32_t nClass = pVM->FindClassName(p->GetVMClassName());
        if (nClass < 0) {
            // Without a class index the record could not be read back; the
            // slot is saved free so that the records after it stay in step.
            vcsWriteU32(pFile, FREE_SLOT_RECORD);
            nResult = 1;
            continue;
        }
        if (!vcsWriteU32(pFile, uint32_t(nClass))) {
            nResult = 1;
            continue;
        }
        int n = bFull ? p->SaveFullState(pFile, pVM, pContext) : p->SaveState(pFile, pVM, pContext);
        if (n != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

int ObjectHeap::SaveAll(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    return SaveRecord(pFile, pVM, pContext, false);
}

int ObjectHeap::SaveAllFull(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                            Context* pContext) {
    return SaveRecord(pFile, pVM, pContext, true);
}

// Reads what SaveRecord wrote into a separate array and replaces the table only when all of it has
// loaded. On failure the current objects stay in their slots and the result is 1.
int ObjectHeap::LoadRecord(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext,
                           bool bFull) {
    uint32_t nHeader, nLive, nHint, nCount;
    if (!vcsReadU32(pFile, nHeader) || !vcsReadU32(pFile, nLive) || !vcsReadU32(pFile, nHint) ||
        !vcsReadU32(pFile, nCount)) {
        return 1;
    }
    // The saved live count is not relied on; the objects really created are counted instead.
    static_cast<void>(nLive);
    // A header length of 20 means 8 extra bytes to skip; one below 12 could not hold the three
    // words just read.
    if (nHeader < 12 || !SkipBytes(pFile, nHeader - 12)) {
        return 1;
    }
    // Every slot record takes at least 4 bytes.
    if (nCount > MAX_SLOTS || uint64_t(nCount) * 4 > vcsRemainingBytes(pFile)) {
        return 1;
    }
    SSystem::SObjectArray<Object> staged;
    staged.SetLength(nCount);
    if (staged.GetLength() != nCount) {
        return 1;
    }
    bool bFailed = false;
    uint32_t nCreated = 0;
    for (uint32_t i = 0; i < nCount && !bFailed; ++i) {
        uint32_t nClass;
        if (!vcsReadU32(pFile, nClass)) {
            bFailed = true;
            break;
        }
        if (nClass == FREE_SLOT_RECORD) {
            continue;
        }
        // The object is made from the class index in the record, then reads its own state. It must
        // consume exactly what its save wrote, since the next slot's record starts right there.
        Object* p = pVM->NewObject(pContext, nClass);
        if (p == nullptr) {
            // Its record cannot be skipped: nothing tells its length.
            bFailed = true;
            break;
        }
        // The handle is set before the state is read, so the object already has its final handle
        // while loading.
        p->SetHandle(m_nHeapId << 24 | i);
        staged[i] = p;
        ++nCreated;
        int n = bFull ? p->LoadFullState(pFile, pVM, pContext) : p->LoadState(pFile, pVM, pContext);
        if (n != 0) {
            bFailed = true;
        }
    }
    // Room for the new table is secured before the old one is cleared, so a lack of memory still
    // leads to the failure path with the old objects in place.
    if (!bFailed) {
        Reserve(nCount);
        bFailed = GetCapacity() < nCount;
    }
    if (bFailed) {
        for (uint32_t i = 0; i < nCount; ++i) {
            if (staged[i] != nullptr) {
                staged[i]->DetachFromVM(pVM, pContext);
            }
        }
        return 1;
    }
    Reset(pVM, pContext);
    SetLength(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        m_pData[i] = staged[i];
        // Clearing the staged slot leaves the table as the only array that holds the object.
        staged[i] = nullptr;
    }
    m_nLive = nCreated;
    // Any saved hint will do: AddEntry starts again at 0 when it lies beyond the table, and skips
    // slots that are taken.
    m_nHint = nHint;
    return 0;
}

int ObjectHeap::LoadAll(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    return LoadRecord(pFile, pVM, pContext, false);
}

int ObjectHeap::LoadAllFull(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                            Context* pContext) {
    return LoadRecord(pFile, pVM, pContext, true);
}

// --- HeapBuffer ---

HeapBuffer::~HeapBuffer() = default;

// The sum is made in 64 bits because an offset near the top of the 32-bit range would wrap and
// pass the test. With a region size of 0 each read fails, which stops the block operations. The
// second word is the length in units of the preceding block.
bool HeapBuffer::ReadHeader(uint32_t nHeader, uint32_t& w0, uint32_t& w1) const {
    if (uint64_t(nHeader) + 8 > m_nRegionSize) {
        return false;
    }
    std::memcpy(&w0, m_pData + nHeader, 4);
    std::memcpy(&w1, m_pData + nHeader + 4, 4);
    return true;
}

void HeapBuffer::WriteHeader(uint32_t nHeader, uint32_t w0, uint32_t w1) {
    if (uint64_t(nHeader) + 8 <= m_nRegionSize) {
        std::memcpy(m_pData + nHeader, &w0, 4);
        std::memcpy(m_pData + nHeader + 4, &w1, 4);
    }
}

void HeapBuffer::SetBackUnits(uint32_t nHeader, uint32_t nUnits) {
    if (uint64_t(nHeader) + 8 <= m_nRegionSize) {
        std::memcpy(m_pData + nHeader + 4, &nUnits, 4);
    }
}

// Links are signed distances from this payload to the neighbour's payload, with 0 meaning no
// neighbour. They need 8 bytes, the smallest payload a block may have.
bool HeapBuffer::ReadLinks(uint32_t nPayload, int32_t& nPrev, int32_t& nNext) const {
    if (uint64_t(nPayload) + 8 > m_nRegionSize) {
        return false;
    }
    std::memcpy(&nPrev, m_pData + nPayload, 4);
    std::memcpy(&nNext, m_pData + nPayload + 4, 4);
    return true;
}

void HeapBuffer::WriteLinks(uint32_t nPayload, int32_t nPrev, int32_t nNext) {
    if (uint64_t(nPayload) + 8 <= m_nRegionSize) {
        std::memcpy(m_pData + nPayload, &nPrev, 4);
        std::memcpy(m_pData + nPayload + 4, &nNext, 4);
    }
}

// Makes the block the new list head. With the old head at 72 and a new block at 8, the new block's
// next link is 64 and the old head's previous link becomes -64.
void HeapBuffer::PushFree(uint32_t nPayload) {
    int32_t nNext = 0;
    if (m_nFreeHead != NO_BLOCK) {
        nNext = int32_t(int64_t(m_nFreeHead) - nPayload);
        int32_t nOldPrev, nOldNext;
        if (ReadLinks(m_nFreeHead, nOldPrev, nOldNext)) {
            WriteLinks(m_nFreeHead, int32_t(int64_t(nPayload) - m_nFreeHead), nOldNext);
        }
    }
    WriteLinks(nPayload, 0, nNext);
    m_nFreeHead = nPayload;
}

// Takes a block out of the list by joining its neighbours. For payloads 8, 72 and 136 in list
// order, removing 72 makes the next link of 8 equal 128 and the previous link of 136 equal -128.
bool HeapBuffer::UnlinkFree(uint32_t nPayload) {
    int32_t nPrev, nNext;
    if (!ReadLinks(nPayload, nPrev, nNext)) {
        return false;
    }
    // Distances become absolute offsets, with -1 for no neighbour; 64 bits are needed so that a
    // bad link cannot wrap back into range.
    int64_t nPrevAbs = nPrev != 0 ? int64_t(nPayload) + nPrev : -1;
    int64_t nNextAbs = nNext != 0 ? int64_t(nPayload) + nNext : -1;
    if (nPrevAbs >= int64_t(m_nRegionSize) || nNextAbs >= int64_t(m_nRegionSize) ||
        (nPrev != 0 && nPrevAbs < 0) || (nNext != 0 && nNextAbs < 0)) {
        return false;
    }
    int32_t a, b;
    if (nPrevAbs >= 0) {
        if (!ReadLinks(uint32_t(nPrevAbs), a, b)) {
            return false;
        }
        WriteLinks(uint32_t(nPrevAbs), a, nNextAbs >= 0 ? int32_t(nNextAbs - nPrevAbs) : 0);
    } else {
        m_nFreeHead = nNextAbs >= 0 ? uint32_t(nNextAbs) : NO_BLOCK;
    }
    if (nNextAbs >= 0) {
        if (!ReadLinks(uint32_t(nNextAbs), a, b)) {
            return false;
        }
        WriteLinks(uint32_t(nNextAbs), nPrevAbs >= 0 ? int32_t(nPrevAbs - nNextAbs) : 0, b);
    }
    return true;
}

// Tells whether an offset names a live block, by checking its own header and that both neighbours
// agree with it on lengths. An offset into the middle of a block is thus very unlikely to pass,
// and a block already freed fails on its free bit.
bool HeapBuffer::IsAllocatedBlock(uint32_t nPayload, uint32_t& w0, uint32_t& w1) const {
    if (nPayload < 8 || (nPayload & 7) != 0) {
        return false;
    }
    uint32_t h = nPayload - 8;
    if (!ReadHeader(h, w0, w1) || !IsAllocatedWord(w0)) {
        return false;
    }
    uint64_t nEnd = uint64_t(nPayload) + uint64_t(w0 & kUnits) * 8;
    if (nEnd > m_nRegionSize) {
        return false;
    }
    if ((w0 & kLast) != 0) {
        if (nEnd != m_nRegionSize) {
            return false;
        }
    } else {
        uint32_t n0, n1;
        if (!ReadHeader(uint32_t(nEnd), n0, n1) || n1 != (w0 & kUnits)) {
            return false;
        }
    }
    if ((w0 & kFirst) != 0) {
        return h == 0;
    }
    // The predecessor's header lies its payload plus 8 bytes back, and its own length must match
    // the one recorded here.
    uint64_t nBack = uint64_t(w1) * 8 + 8;
    uint32_t p0, p1;
    return nBack <= h && ReadHeader(uint32_t(h - nBack), p0, p1) && (p0 & kUnits) == w1;
}

// Makes the whole region one free block, discarding earlier contents. The size includes headers: a
// request for 100 gives a region of 104 bytes, a first word of 0xF000000C and 96 usable bytes. The
// minimum region is 32 bytes.
int HeapBuffer::Allocate(uint32_t nSize, uint32_t nBase) {
    VCSMirel2Processor::NoteMappingChange();
    SSystem::SCriticalSectionLock lock(m_csLock);
    // Cleared first so that a failed allocation leaves no region and no free list.
    m_nRegionSize = 0;
    m_nFreeHead = NO_BLOCK;
    uint64_t nRegion = std::max<uint64_t>((uint64_t(nSize) + 7) & ~uint64_t(7), 32);
    if (nRegion > kMaxRegion) {
        Free();
        return 1;
    }
    if (Buffer::Allocate(uint32_t(nRegion), nBase) != 0) {
        return 1;
    }
    m_nRegionSize = uint32_t(nRegion);
    WriteHeader(0, uint32_t((nRegion - 8) >> 3) | 0xF0000000u, 0);
    WriteLinks(8, 0, 0);
    m_nFreeHead = 8;
    return 0;
}

// Takes the first free block that is large enough; the caller must hold m_csLock. A large block is
// cut at its high end, so the free part keeps its header, its links and its place in the list.
bool HeapBuffer::FirstFit(uint32_t nSize, uint32_t& nOffset) {
    uint32_t p = m_nFreeHead;
    // A damaged list cannot hold more entries than the region has blocks.
    for (uint32_t nSteps = m_nRegionSize / 16 + 1; p != NO_BLOCK && nSteps != 0; --nSteps) {
        uint32_t w0, w1;
        if (p < 8 || !ReadHeader(p - 8, w0, w1) || !IsFreeWord(w0) ||
            uint64_t(p) + uint64_t(w0 & kUnits) * 8 > m_nRegionSize) {
            return false;
        }
        uint32_t h = p - 8;
        uint64_t nPayload = uint64_t(w0 & kUnits) * 8;
        if (nPayload >= nSize) {
            // Rounded up to whole units with a minimum of one, so a request for 0 bytes still gets
            // 8, enough for the links once it is freed.
            uint64_t c = std::max<uint64_t>((uint64_t(nSize) + 7) / 8, 1);
            uint64_t r = nPayload - 8 * c;
            // A remainder of 32 bytes or less, header included, is not split off; the caller gets
            // the whole block, which may be larger than asked.
            if (r <= 32) {
                if (!UnlinkFree(p)) {
                    return false;
                }
                WriteHeader(h, w0 & ~kFree, w1);
                nOffset = p;
                return true;
            }
            // In a 104-byte region with one free block, a request for 20 gives c = 3 and r = 72.
            // The free part keeps 8 units at header 0, and the new block has its header at 72 and
            // its payload at 80.
            WriteHeader(h, uint32_t((r - 8) / 8) | (w0 & (kFlags & ~kLast)), w1);
            uint32_t nNew = uint32_t(h + r);
            WriteHeader(nNew, uint32_t(c) | kMark | (w0 & kLast), uint32_t((r - 8) / 8));
            // The following block now has the new block as its predecessor, so its back length
            // must change too.
            if ((w0 & kLast) == 0) {
                SetBackUnits(uint32_t(nNew + 8 + 8 * c), uint32_t(c));
            }
            nOffset = nNew + 8;
            return true;
        }
        int32_t nPrev, nNext;
        if (!ReadLinks(p, nPrev, nNext) || nNext == 0) {
            return false;
        }
        int64_t nAbs = int64_t(p) + nNext;
        if (nAbs < 8 || nAbs >= int64_t(m_nRegionSize)) {
            return false;
        }
        p = uint32_t(nAbs);
    }
    return false;
}

bool HeapBuffer::AllocateBlock(uint32_t& nOffset, uint32_t nSize) {
    SSystem::SCriticalSectionLock lock(m_csLock);
    return FirstFit(nSize, nOffset);
}

// Frees a block and merges it with free neighbours; the caller must hold m_csLock. An offset that
// is not a live block is ignored, so freeing twice has no effect.
void HeapBuffer::FreeLocked(uint32_t nPayload) {
    uint32_t w0, w1;
    if (!IsAllocatedBlock(nPayload, w0, w1)) {
        return;
    }
    uint32_t h = nPayload - 8;
    w0 |= kFree;
    WriteHeader(h, w0, w1);
    // Listed before merging: absorbing later blocks only lengthens this entry, while a merge into
    // the block before removes it again.
    PushFree(nPayload);
    // Forward: absorb free blocks after this one.
    while ((w0 & kLast) == 0) {
        uint32_t nNext = h + 8 + (w0 & kUnits) * 8;
        uint32_t n0, n1;
        if (!ReadHeader(nNext, n0, n1) || !IsFreeWord(n0) || !UnlinkFree(nNext + 8)) {
            break;
        }
        // The extra unit is the absorbed header, which becomes payload. The flags are joined so
        // that the last bit passes on from the absorbed block.
        uint32_t nUnits = (w0 & kUnits) + (n0 & kUnits) + 1;
        w0 = ((w0 | n0) & kFlags) | nUnits;
        WriteHeader(h, w0, w1);
        if ((w0 & kLast) == 0) {
            SetBackUnits(h + 8 + nUnits * 8, nUnits);
        }
    }
    // Backward: the block before absorbs this one.
    while ((w0 & kFirst) == 0) {
        uint64_t nBack = uint64_t(w1) * 8 + 8;
        if (nBack > h) {
            break;
        }
        uint32_t nPrev = uint32_t(h - nBack);
        uint32_t p0, p1;
        // This block's entry is unlinked, not the predecessor's, which already stands for the
        // merged block. Blocks of 8 and 3 units join to 8 + 3 + 1 = 12.
        if (!ReadHeader(nPrev, p0, p1) || !IsFreeWord(p0) || !UnlinkFree(h + 8)) {
            break;
        }
        uint32_t nUnits = (p0 & kUnits) + (w0 & kUnits) + 1;
        p0 = ((p0 | w0) & kFlags) | nUnits;
        WriteHeader(nPrev, p0, p1);
        if ((p0 & kLast) == 0) {
            SetBackUnits(nPrev + 8 + nUnits * 8, nUnits);
        }
        h = nPrev;
        w0 = p0;
        w1 = p1;
    }
}

void HeapBuffer::FreeBlock(uint32_t nOffset) {
    SSystem::SCriticalSectionLock lock(m_csLock);
    FreeLocked(nOffset);
}

// Grows a block in place when the next one is free and large enough, else moves it and changes the
// offset. A size that already fits returns true without shrinking. On false the offset is
// unchanged and the old block stays allocated.
bool HeapBuffer::ReallocateBlock(uint32_t& nOffset, uint32_t nSize) {
    SSystem::SCriticalSectionLock lock(m_csLock);
    uint32_t w0, w1;
    if (!IsAllocatedBlock(nOffset, w0, w1)) {
        return false;
    }
    uint32_t h = nOffset - 8;
    uint64_t nPayload = uint64_t(w0 & kUnits) * 8;
    if (nSize <= nPayload) {
        return true;
    }
    if ((w0 & kLast) == 0) {
        uint32_t nNext = uint32_t(h + 8 + nPayload);
        uint32_t n0, n1;
        if (ReadHeader(nNext, n0, n1) && IsFreeWord(n0)) {
            // The payload available after a merge counts the next block's header as well. With 24
            // bytes here and 64 free behind, e is 96; for a request of 40 the surplus is 56, which
            // becomes a free block of 6 units.
            uint64_t e = nPayload + 8 + uint64_t(n0 & kUnits) * 8;
            if (e >= nSize && h + 8 + e <= m_nRegionSize && UnlinkFree(nNext + 8)) {
                uint64_t g = (uint64_t(nSize) + 7) & ~uint64_t(7);
                if (e - g > 32) {
                    WriteHeader(h, (w0 & (kFlags & ~kLast)) | uint32_t(g / 8), w1);
                    uint32_t nRest = uint32_t(h + 8 + g);
                    uint32_t nRestUnits = uint32_t((e - g - 8) / 8);
                    WriteHeader(nRest, (n0 & kFlags) | nRestUnits, uint32_t(g / 8));
                    if ((n0 & kLast) == 0) {
                        SetBackUnits(uint32_t(h + 8 + e), nRestUnits);
                    }
                    PushFree(nRest + 8);
                } else {
                    // The surplus is too small to split off, so the whole neighbour is taken,
                    // along with its last bit if it ended the region.
                    WriteHeader(h, (w0 & (kFlags & ~kLast)) | (n0 & kLast) | uint32_t(e / 8), w1);
                    if ((n0 & kLast) == 0) {
                        SetBackUnits(uint32_t(h + 8 + e), uint32_t(e / 8));
                    }
                }
                return true;
            }
        }
    }
    uint32_t nNew;
    if (!FirstFit(nSize, nNew)) {
        return false;
    }
    // The copy must come before the free, which writes list links over the start of the old
    // payload. The new block is larger than the old payload, so all of it fits.
    std::memmove(m_pData + nNew, m_pData + nOffset, size_t(nPayload));
    FreeLocked(nOffset);
    nOffset = nNew;
    return true;
}

// Gives the payload length, which may exceed the size requested because of rounding and unsplit
// remainders, or 0 when the offset is not a live block.
uint32_t HeapBuffer::GetBlockSize(uint32_t nOffset) {
    SSystem::SCriticalSectionLock lock(m_csLock);
    uint32_t w0, w1;
    return IsAllocatedBlock(nOffset, w0, w1) ? (w0 & kUnits) * 8 : 0;
}

bool HeapBuffer::IsEmpty() {
    SSystem::SCriticalSectionLock lock(m_csLock);
    // Freed blocks merge at once, so an empty region is one free block.
    uint32_t w0, w1;
    return ReadHeader(0, w0, w1) && (w0 & kFlags) == kFlags &&
           uint64_t(w0 & kUnits) * 8 + 8 == m_nRegionSize;
}

// Walks the blocks from header 0 to the end, noting where free payloads start, then walks the free
// list against those notes. Load calls it with m_csLock already held, so the lock must allow
// re-entry by the same thread.
bool HeapBuffer::Verify() {
    SSystem::SCriticalSectionLock lock(m_csLock);
    if (m_nRegionSize < 32 || m_pData == nullptr || m_nRegionSize > m_nCapacity) {
        return false;
    }
    std::vector<bool> freeStarts(m_nRegionSize / 8, false);
    uint32_t nFreeBlocks = 0;
    uint32_t h = 0;
    uint32_t nPrevUnits = 0;
    for (;;) {
        uint32_t w0, w1;
        if (!ReadHeader(h, w0, w1) || (w0 & kMark) == 0 || w1 != nPrevUnits ||
            ((w0 & kFirst) != 0) != (h == 0)) {
            return false;
        }
        uint64_t nEnd = uint64_t(h) + 8 + uint64_t(w0 & kUnits) * 8;
        // An empty payload could not hold links; refusing it also means each step moves at least
        // 16 bytes forward, so the walk ends.
        if ((w0 & kUnits) == 0 || nEnd > m_nRegionSize) {
            return false;
        }
        if ((w0 & kFree) != 0) {
            freeStarts[(h + 8) / 8] = true;
            ++nFreeBlocks;
        }
        if ((w0 & kLast) != 0) {
            if (nEnd != m_nRegionSize) {
                return false;
            }
            break;
        }
        nPrevUnits = w0 & kUnits;
        h = uint32_t(nEnd);
    }
    // The free list: every free block once, each link answered by its
    // neighbour's.
    uint32_t nListed = 0;
    uint32_t p = m_nFreeHead;
    int64_t nPrevAbs = -1;
    while (p != NO_BLOCK) {
        if ((p & 7) != 0 || p / 8 >= freeStarts.size() || !freeStarts[p / 8] ||
            nListed >= nFreeBlocks) {
            return false;
        }
        // Each start is cleared when visited, so a list that loops back to an entry fails the test
        // above.
        freeStarts[p / 8] = false;
        ++nListed;
        int32_t nPrev, nNext;
        if (!ReadLinks(p, nPrev, nNext)) {
            return false;
        }
        if ((nPrevAbs < 0 && nPrev != 0) || (nPrevAbs >= 0 && int64_t(p) + nPrev != nPrevAbs)) {
            return false;
        }
        nPrevAbs = p;
        if (nNext == 0) {
            break;
        }
        int64_t nAbs = int64_t(p) + nNext;
        if (nAbs < 0 || nAbs >= int64_t(m_nRegionSize)) {
            return false;
        }
        p = uint32_t(nAbs);
    }
    // A shorter list means that some free block is not reachable from the head.
    return nListed == nFreeBlocks;
}

int HeapBuffer::Save(SSystem::SFileInterface* pFile) {
    SSystem::SCriticalSectionLock lock(m_csLock);
    if (Buffer::Save(pFile) != 0) {
        return 1;
    }
    // A head outside the region is written as NO_BLOCK. The links inside the saved bytes are
    // distances, so they do not depend on the host address.
    uint32_t nHead = m_nFreeHead < m_nRegionSize ? m_nFreeHead : NO_BLOCK;
    return vcsWriteU32(pFile, nHead) && vcsWriteU32(pFile, 0) ? 0 : 1;
}

int HeapBuffer::Load(SSystem::SFileInterface* pFile) {
    VCSMirel2Processor::NoteMappingChange();
    SSystem::SCriticalSectionLock lock(m_csLock);
    uint32_t nHead, nZero;
    if (Buffer::Load(pFile) != 0 || !vcsReadU32(pFile, nHead) || !vcsReadU32(pFile, nZero)) {
        return 1;
    }
    // Stored before the check because Verify walks the list from this member.
    m_nFreeHead = nHead;
    // The region comes from outside: its blocks must tile it and its free
    // list must name each free block once, or no block operation may run.
    if (!Verify()) {
        Free();
        m_nRegionSize = 0;
        m_nFreeHead = NO_BLOCK;
        return 1;
    }
    return 0;
}

// --- HeapBufferObject ---

HeapBufferObject::~HeapBufferObject() = default;

// Gives the whole region, headers and free blocks included, so block offsets add directly to the
// base. The result is 1 even before any allocation, with a null host address.
int HeapBufferObject::GetBufferInfo(BUFFER_INFO& info) {
    info.m_nBase = m_nBase;
    info.m_nSize = GetRegionSize();
    info.m_pHost = m_pData;
    return 1;
}
// PrepareSave registers this text and SaveRecord looks it up, so it must be the same in both
// calls.
const char16_t* HeapBufferObject::GetVMClassName() const {
    return u"SSystem::HeapBuffer";
}
int HeapBufferObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
// Both kinds of save write the same record, since the region's bytes are the object's whole
// content.
int HeapBufferObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
int HeapBufferObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}
int HeapBufferObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}

}  // namespace VCSMirel2

// The new object has handle 0 and no memory. It gets its handle when it enters an ObjectHeap, and
// needs Allocate or a load before blocks can be taken from it.
VCSMirel2::Object* vcs_new_object_SSystem_HeapBuffer(VCSMirel2Processor::Context*, uint32_t) {
    return new VCSMirel2::HeapBufferObject();
}
