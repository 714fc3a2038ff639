/*
 * Exercises the VM's handle tables and its block allocator through their public calls. The
 * ObjectHeap tests add, take and place objects and check the slot index, the handle and the table
 * growth that result. The HeapBuffer tests carve blocks out of one contiguous region, whose
 * headers and free links lie inside the region itself, and refer to blocks by payload offset
 * rather than by pointer. Later tests save a region to a MemoryFile, rewind it and load it into a
 * second buffer, or overwrite the bookkeeping bytes and expect calls to fail cleanly.
 */
#include "common/vm/vcs_object_heap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/vm/vm_test_support.h"

using namespace VCSMirel2;
using VmTest::MemoryFile;
using VmTest::TestVM;

TEST(VmObjectHeap, FirstAdditionMakes16Slots) {
    ObjectHeap heap(VM_TABLE_HEAP);
    auto* p = new BufferObject();
    EXPECT_EQ(heap.AddEntry(p), 0u);
    // The table id fills the top byte and the slot index the rest, so slot 0 of table 0x07 gives
    // 0x07000000.
    EXPECT_EQ(p->GetHandle(), 0x07000000u);
    EXPECT_EQ(heap.GetSlotCount(), 16u);
    EXPECT_EQ(heap.GetLiveCount(), 1u);
    EXPECT_EQ(heap.GetNextFreeHint(), 1u);
}

TEST(VmObjectHeap, DoublesWhenThreeQuartersFull) {
    ObjectHeap heap(VM_TABLE_SHARED_HEAP);
    for (uint32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(heap.AddEntry(new BufferObject()), i);
    }
    EXPECT_EQ(heap.GetSlotCount(), 16u);
    // Twelve live entries are three quarters of 16, so the thirteenth doubles the table first.
    // Existing indexes stay as they are, and the new object gets slot 12, handle 0x0800000C.
    auto* p = new BufferObject();
    EXPECT_EQ(heap.AddEntry(p), 12u);
    EXPECT_EQ(heap.GetSlotCount(), 32u);
    EXPECT_EQ(p->GetHandle(), 0x0800000Cu);
}

TEST(VmObjectHeap, ReleasedSlotIsReused) {
    ObjectHeap heap(VM_TABLE_HEAP);
    for (int i = 0; i < 6; ++i) {
        heap.AddEntry(new BufferObject());
    }
    Object* p = heap.TakeEntry(3);
    ASSERT_NE(p, nullptr);
    // TakeEntry empties the slot but leaves the object alive, so the caller has to delete it.
    delete p;
    // The hint drops back from the end of the used slots to the freed one, which is why the next
    // addition lands in slot 3.
    EXPECT_EQ(heap.GetNextFreeHint(), 3u);
    EXPECT_EQ(heap.GetLiveCount(), 5u);
    EXPECT_EQ(heap.AddEntry(new BufferObject()), 3u);
    // Taking a free slot, or one beyond the table, touches nothing.
    EXPECT_EQ(heap.TakeEntry(10), nullptr);
    EXPECT_EQ(heap.TakeEntry(5000), nullptr);
    EXPECT_EQ(heap.GetSlotCount(), 16u);
    EXPECT_EQ(heap.GetLiveCount(), 6u);
}

TEST(VmObjectHeap, PlaceAtAnIndex) {
    ObjectHeap heap(VM_TABLE_THREAD_HEAP);
    auto* a = new BufferObject();
    auto* b = new BufferObject();
    EXPECT_EQ(heap.PlaceEntry(40, a), 40u);
    // Placing grows the table just far enough to hold the index, 40 + 1 slots, instead of doubling
    // it.
    EXPECT_EQ(heap.GetSlotCount(), 41u);
    EXPECT_EQ(a->GetHandle(), 0x09000028u);
    EXPECT_EQ(heap.PlaceEntry(40, a), 40u);  // already there
    EXPECT_EQ(heap.GetLiveCount(), 1u);
    uint32_t i = heap.PlaceEntry(40, b);  // taken: a new slot
    EXPECT_NE(i, 40u);
    EXPECT_EQ(heap.GetAt(i), b);
    // Indexes run from 0 to MAX_SLOTS - 1, so MAX_SLOTS itself is refused.
    EXPECT_EQ(heap.PlaceEntry(ObjectHeap::MAX_SLOTS, a), ObjectHeap::NO_SLOT);
}

TEST(VmHeapBuffer, FreshRegionIsOneFreeBlock) {
    HeapBuffer buffer;
    ASSERT_EQ(buffer.Allocate(10, 0), 0);
    EXPECT_EQ(buffer.GetRegionSize(), 32u);
    EXPECT_EQ(buffer.GetSize(), 32u);
    EXPECT_EQ(buffer.GetCapacity(), 32u);
    // The request of 10 became a 32-byte region. Its first header word holds the payload size in
    // units of 8, (32 - 8) / 8 = 3, with the free block's mark in the top four bits.
    EXPECT_EQ(VmTest::GetU32(buffer.GetData()), ((32u - 8) >> 3) | 0xF0000000u);
    // The second header word is the size of the block before, 0 for the first block.
    EXPECT_EQ(VmTest::GetU32(buffer.GetData() + 4), 0u);
    // The list head is a payload offset, so it points past the 8-byte header at offset 0.
    EXPECT_EQ(buffer.GetFreeListHead(), 8u);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_TRUE(buffer.Verify());
}

TEST(VmHeapBuffer, AllocateSplitFreeAndMerge) {
    HeapBuffer buffer;
    ASSERT_EQ(buffer.Allocate(1024, 0), 0);
    uint32_t a, b, c;
    ASSERT_TRUE(buffer.AllocateBlock(a, 100));
    ASSERT_TRUE(buffer.AllocateBlock(b, 8));
    ASSERT_TRUE(buffer.AllocateBlock(c, 200));
    // Sizes round up to a multiple of 8, so 100 becomes 104.
    EXPECT_EQ(buffer.GetBlockSize(a), 104u);
    EXPECT_EQ(buffer.GetBlockSize(b), 8u);
    EXPECT_EQ(buffer.GetBlockSize(c), 200u);
    // Carved from the high end of the free block.
    EXPECT_EQ(a + 104, 1024u);
    EXPECT_LT(c, b);
    // Not a block start. A payload is the owner's bytes and may hold what
    // looks like a header (the memory of an earlier buffer of the same
    // layout does): cleared here, so the answer depends on the blocks only.
    std::memset(buffer.GetData() + a, 0, 104);
    EXPECT_EQ(buffer.GetBlockSize(a + 8), 0u);
    EXPECT_FALSE(buffer.IsEmpty());
    EXPECT_TRUE(buffer.Verify());
    // b is freed while both neighbours are in use, then a joins it, then c closes the gap to the
    // low free block. IsEmpty holds only once all of them have merged into one block.
    buffer.FreeBlock(b);
    buffer.FreeBlock(a);
    EXPECT_TRUE(buffer.Verify());
    buffer.FreeBlock(c);
    EXPECT_TRUE(buffer.Verify());
    EXPECT_TRUE(buffer.IsEmpty());
    // A request larger than the region fails.
    uint32_t d;
    EXPECT_FALSE(buffer.AllocateBlock(d, 2000));
    // Rounding this size up to 8 in 32 bits would wrap to 0, so it must be rejected and not
    // treated as a tiny request.
    EXPECT_FALSE(buffer.AllocateBlock(d, 0xFFFFFFFFu));
}

TEST(VmHeapBuffer, SmallRemainderIsHandedOutWhole) {
    HeapBuffer buffer;
    ASSERT_EQ(buffer.Allocate(80, 0), 0);  // one free block of 72 bytes
    uint32_t a;
    // Splitting would leave 72 - 40 = 32 bytes, header included. That is too little for a block of
    // its own, so the caller gets all 72 and the free list becomes empty.
    ASSERT_TRUE(buffer.AllocateBlock(a, 40));  // remainder 32: whole
    EXPECT_EQ(buffer.GetBlockSize(a), 72u);
    EXPECT_EQ(buffer.GetFreeListHead(), HeapBuffer::NO_BLOCK);
    uint32_t b;
    EXPECT_FALSE(buffer.AllocateBlock(b, 1));
}

TEST(VmHeapBuffer, ReallocateInPlaceAndMoving) {
    HeapBuffer buffer;
    ASSERT_EQ(buffer.Allocate(512, 0), 0);
    uint32_t a, b;
    ASSERT_TRUE(buffer.AllocateBlock(a, 64));
    ASSERT_TRUE(buffer.AllocateBlock(b, 64));  // b below a
    std::memset(buffer.GetData() + b, 0x33, 64);
    uint32_t nOld = b;
    // Shrinking keeps the block.
    ASSERT_TRUE(buffer.ReallocateBlock(b, 10));
    EXPECT_EQ(b, nOld);
    // a follows b and is in use: growing b moves it.
    ASSERT_TRUE(buffer.ReallocateBlock(b, 100));
    EXPECT_NE(b, nOld);
    // Byte 63 is the last of the original 64. It survives because the shrink to 10 gave up no
    // bytes and the move copied the full old payload.
    EXPECT_EQ(buffer.GetData()[b + 63], 0x33);
    EXPECT_TRUE(buffer.Verify());
    // a is last; free b: the block before a is free now and a grows into... a
    // cannot grow past the region end, so it moves into the low free space.
    buffer.FreeBlock(b);
    std::memset(buffer.GetData() + a, 0x44, 64);
    uint32_t nA = a;
    ASSERT_TRUE(buffer.ReallocateBlock(a, 200));
    EXPECT_NE(a, nA);
    EXPECT_EQ(buffer.GetData()[a + 63], 0x44);
    EXPECT_TRUE(buffer.Verify());
    // Growing into the free block that follows keeps the offset.
    uint32_t c;
    ASSERT_TRUE(buffer.AllocateBlock(c, 16));
    buffer.FreeBlock(a);
    ASSERT_TRUE(buffer.AllocateBlock(a, 16));
    uint32_t nKeep = a;
    buffer.FreeBlock(c);
    EXPECT_TRUE(buffer.Verify());
    ASSERT_TRUE(buffer.ReallocateBlock(a, 48));
    EXPECT_TRUE(buffer.Verify());
    EXPECT_FALSE(buffer.ReallocateBlock(a, 100000));
    // ReallocateBlock updates the offset it is given, so it needs a variable. An offset 4 bytes
    // into a payload is no block start and is refused.
    uint32_t nInside = nKeep + 4;
    EXPECT_FALSE(buffer.ReallocateBlock(nInside, 8));
}

TEST(VmHeapBuffer, SaveAndLoadKeepBlocks) {
    HeapBufferObject source;
    ASSERT_EQ(source.Allocate(256, 0), 0);
    uint32_t a;
    ASSERT_TRUE(source.AllocateBlock(a, 24));
    std::memcpy(source.GetData() + a, "payload", 7);
    MemoryFile file;
    ASSERT_EQ(source.SaveState(file.Get(), nullptr, nullptr), 0);
    file.Rewind();
    HeapBufferObject copy;
    ASSERT_EQ(copy.LoadState(file.Get(), nullptr, nullptr), 0);
    EXPECT_EQ(copy.GetRegionSize(), 256u);
    EXPECT_EQ(copy.GetFreeListHead(), source.GetFreeListHead());
    EXPECT_EQ(copy.GetBlockSize(a), 24u);
    EXPECT_EQ(std::memcmp(copy.GetData() + a, "payload", 7), 0);
    BUFFER_INFO info{};
    // GetBufferInfo reports success with a nonzero value, unlike Allocate and LoadState, which
    // return 0.
    ASSERT_NE(copy.GetBufferInfo(info), 0);
    EXPECT_EQ(info.m_nSize, 256u);
}

TEST(VmHeapBuffer, FullRegionSavesNoFreeList) {
    HeapBuffer source;
    ASSERT_EQ(source.Allocate(32, 0), 0);
    uint32_t a;
    ASSERT_TRUE(source.AllocateBlock(a, 24));
    MemoryFile file;
    ASSERT_EQ(source.Save(file.Get()), 0);
    std::vector<uint8_t> bytes = file.Bytes();
    // The file holds 8 leading bytes, the 32-byte region, then 8 bytes for the free list, so the
    // list head is at byte 40.
    ASSERT_EQ(bytes.size(), 8u + 32u + 8u);
    EXPECT_EQ(VmTest::GetU32(&bytes[40]), 0xFFFFFFFFu);
    EXPECT_EQ(VmTest::GetU32(&bytes[44]), 0u);
    file.Rewind();
    HeapBuffer copy;
    ASSERT_EQ(copy.Load(file.Get()), 0);
    EXPECT_EQ(copy.GetFreeListHead(), HeapBuffer::NO_BLOCK);
    uint32_t b;
    EXPECT_FALSE(copy.AllocateBlock(b, 1));
}

TEST(VmHeapBuffer, DamagedRegionsFailToLoad) {
    HeapBuffer source;
    ASSERT_EQ(source.Allocate(128, 0), 0);
    uint32_t a;
    ASSERT_TRUE(source.AllocateBlock(a, 24));
    MemoryFile file;
    ASSERT_EQ(source.Save(file.Get()), 0);
    const std::vector<uint8_t> good = file.Bytes();
    struct Case {
        const char* pWhat;
        size_t nAt;
        uint32_t nValue;
    };
    // Offsets count from the start of the file, so region byte n is at 8 + n. With 24 bytes carved
    // from the high end, a is 128 - 24 = 104 and its header starts at a - 8. Size 0x100 means 2048
    // bytes in a 128-byte region, while 3 is the right size for a but lacks the mark.
    for (Case c :
         {Case{"block size beyond the region", 8, 0xF0000100u}, Case{"back size", 8 + 4, 5},
          Case{"free list head outside", 8 + 128, 400},
          Case{"free list head on a used block", 8 + 128, a},
          Case{"free link outside", 8 + 8 + 4, 0x1000}, Case{"mark bit missing", 8 + a - 8, 3}}) {
        std::vector<uint8_t> bad = good;
        std::memcpy(&bad[c.nAt], &c.nValue, 4);
        MemoryFile badFile(bad);
        HeapBuffer copy;
        EXPECT_EQ(copy.Load(badFile.Get()), 1) << c.pWhat;
        uint32_t b;
        // A failed load must leave a buffer that hands out no blocks.
        EXPECT_FALSE(copy.AllocateBlock(b, 8)) << c.pWhat;
    }
}

TEST(VmHeapBuffer, VMWritesIntoHeadersCannotEscapeTheRegion) {
    HeapBuffer buffer;
    ASSERT_EQ(buffer.Allocate(256, 0), 0);
    uint32_t a, b;
    ASSERT_TRUE(buffer.AllocateBlock(a, 32));
    ASSERT_TRUE(buffer.AllocateBlock(b, 32));
    // VM code scribbles over every header and link of the region.
    std::memset(buffer.GetData(), 0xFF, buffer.GetRegionSize());
    uint32_t c;
    buffer.FreeBlock(a);
    EXPECT_FALSE(buffer.AllocateBlock(c, 8));
    EXPECT_FALSE(buffer.ReallocateBlock(b, 64));
    EXPECT_EQ(buffer.GetBlockSize(b), 0u);
    EXPECT_FALSE(buffer.IsEmpty());
    EXPECT_FALSE(buffer.Verify());
}
