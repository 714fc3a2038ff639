/*
 * Exercises the standard VM's heap through its public calls: the table of lists, blocks shared
 * inside heap buffers, reallocation, freeing, and saving and loading. Every test builds its own
 * TestVM and works with 64-bit pointers whose upper half is a handle and whose lower half is an
 * offset; the handle's top byte selects the table. GetObject resolves a handle and GetHostPointer
 * resolves a pointer to host memory, so a test can compare both with what it stored. The load
 * tests pass bytes from one VM to another through a MemoryFile, which has to be rewound or rebuilt
 * between saving and loading.
 */
#include "common/vm/vcs_standard_vm.h"

#include <gtest/gtest.h>

#include "common/vm/vcs_context.h"
#include "common/vm/vm_test_support.h"

using namespace VCSMirel2;
using VmTest::MemoryFile;
using VmTest::TestEnvironment;
using VmTest::TestVM;

namespace {

// Counts the objects detached from the VM.
class CountingObject : public BufferObject {
public:
    // The counter is borrowed, so it must stay alive for as long as the VM may still detach the
    // object, because DetachFromVM writes through this pointer.
    explicit CountingObject(int* pDetached) : m_pDetached(pDetached) {}
    void DetachFromVM(VirtualMachine*, Context*) override { ++*m_pDetached; }

private:
    int* m_pDetached;
};

}  // namespace

// The VM's stop-the-world lock is the processor's: it stops every context
// and counts its holders.
TEST(VmStandardVM, StopTheWorldIsTheProcessorLock) {
    TestVM vm;
    vm.LockStopTheWorld();
    // The mask is narrowed to the one flag here, while after the unlock the whole mask must be
    // zero.
    EXPECT_EQ(VCSMirel2Processor::maskGlobalInterrupt & VCSMirel2Processor::FLAG_STOP_THE_WORLD,
              VCSMirel2Processor::FLAG_STOP_THE_WORLD);
    EXPECT_EQ(VCSMirel2Processor::countAssertLocked, 1u);
    vm.UnlockStopTheWorld();
    EXPECT_EQ(VCSMirel2Processor::maskGlobalInterrupt, 0u);
    EXPECT_EQ(VCSMirel2Processor::countAssertLocked, 0u);
}

TEST(VmStandardVM, TableOfListsAfterReset) {
    TestVM vm;
    // List 7 belongs to heap kind 0, list 8 to kind 2 and list 9 to kind 3. Kind 1 and the unknown
    // kind 77 fall back to the heap of kind 0.
    EXPECT_EQ(vm.GetList(7), vm.GetHeap(0));
    EXPECT_EQ(vm.GetList(8), vm.GetHeap(2));
    EXPECT_EQ(vm.GetList(9), vm.GetHeap(3));
    EXPECT_EQ(vm.GetHeap(1), vm.GetHeap(0));
    EXPECT_EQ(vm.GetHeap(77), vm.GetHeap(0));
    EXPECT_EQ(vm.GetList(2), vm.GetList(200));  // the always-empty list
    EXPECT_NE(vm.GetList(1), vm.GetList(4));
    EXPECT_EQ(vm.GetObject(0x01000000u), nullptr);
}

TEST(VmStandardVM, AddAtAndRelease) {
    TestVM vm;
    int nDetached = 0;
    auto* p = new CountingObject(&nDetached);
    // Handle 0x08000005 means table 8, slot 5. The returned pointer carries the handle in its
    // upper 32 bits and offset 0 below.
    EXPECT_EQ(vm.AddObjectAt(0x08000005u, p), 0x0800000500000000ull);
    EXPECT_EQ(vm.GetObject(0x08000005u), p);
    EXPECT_EQ(vm.AddObjectAt(0x05000001u, p), 0u);     // not a heap table
    vm.ReleaseObject(0x0800000600000000ull, nullptr);  // free slot: nothing
    // Apart from the top bit this is p's own pointer, so the zero count that follows shows that
    // the bit alone stops the release.
    vm.ReleaseObject(0x8800000500000000ull, nullptr);  // top bit set: ignored
    EXPECT_EQ(nDetached, 0);
    vm.ReleaseObject(0x0800000500000000ull, nullptr);
    EXPECT_EQ(nDetached, 1);
    EXPECT_EQ(vm.GetObject(0x08000005u), nullptr);
}

TEST(VmStandardVM, SmallBlocksShareAHeapBuffer) {
    TestVM vm;
    uint64_t a = vm.AllocateMemory(100, 0);
    uint64_t b = vm.AllocateMemory(1024, 0);  // exactly the maximum block
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Both blocks lie in one heap buffer object, so their handles are equal and only the offsets
    // tell them apart.
    EXPECT_EQ(vcsPointerHandle(a), vcsPointerHandle(b));
    EXPECT_NE(vm.GetHostPointer(b, 1024), nullptr);
    auto* pHeap = vslDynamicCast<HeapBufferObject>(vm.GetObject(vcsPointerHandle(a)));
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(pHeap->GetRegionSize(), 61440u);
    uint64_t c = vm.AllocateMemory(1025, 0);  // one byte more: its own object
    ASSERT_NE(c, 0u);
    EXPECT_EQ(vcsPointerOffset(c), 0u);
    // The runtime class is compared directly because a cast to BufferObject would also accept a
    // derived class.
    EXPECT_EQ(vm.GetObject(vcsPointerHandle(c))->GetRuntimeClass(), &BufferObject::m_RuntimeClass);
    uint64_t s = vm.AllocateMemory(16, VM_HEAP_KIND_SHARED);
    EXPECT_EQ(vcsHandleTable(vcsPointerHandle(s)), VM_TABLE_SHARED_HEAP);
    EXPECT_EQ(vm.GetHeapBufferHandles(VM_HEAP_KIND_SHARED).GetLength(), 1u);
    // Still one local buffer: the 1025-byte block c is a plain object and is not entered in this
    // list, and the shared block went to the other kind.
    EXPECT_EQ(vm.GetHeapBufferHandles(VM_HEAP_KIND_LOCAL).GetLength(), 1u);
}

TEST(VmStandardVM, LargeRequestGetsARegionOfItsOwnSize) {
    TestVM vm;
    TestEnvironment environment;
    // The maximum block is raised above 70000 so that the request is still served from a heap
    // buffer and does not become an object of its own. The heap size of 4096 is far too small for
    // it, which forces the region to follow the request.
    environment.m_nMaxBlock = 100000;
    environment.m_nHeap = 4096;
    vm.m_pEnvironment = &environment;
    uint64_t p = vm.AllocateMemory(70000, 0);
    ASSERT_NE(p, 0u);
    auto* pHeap = vslDynamicCast<HeapBufferObject>(vm.GetObject(vcsPointerHandle(p)));
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(pHeap->GetRegionSize(), 70400u);
    EXPECT_NE(vm.GetHostPointer(p, 70000), nullptr);
}

TEST(VmStandardVM, ReallocateMovesBeyondTheMaximumBlockInTheSameKind) {
    TestVM vm;
    for (uint32_t nKind : {uint32_t(VM_HEAP_KIND_LOCAL), uint32_t(VM_HEAP_KIND_SHARED)}) {
        uint64_t p = vm.AllocateMemory(64, nKind);
        ASSERT_NE(p, 0u);
        std::memcpy(vm.GetHostPointer(p, 8), "contents", 8);
        // 80 bytes are still below the maximum block, but the block may move, so only q is used
        // from here on.
        uint64_t q = vm.ReallocateMemory(p, 64 + 16);  // within the region
        ASSERT_NE(q, 0u);
        EXPECT_EQ(std::memcmp(vm.GetHostPointer(q, 8), "contents", 8), 0);
        // 5000 bytes exceed the maximum block of 1024, so the contents move to an object of their
        // own, which starts at offset 0 and stays in the table of its kind.
        uint64_t r = vm.ReallocateMemory(q, 5000);
        ASSERT_NE(r, 0u);
        EXPECT_EQ(vcsPointerOffset(r), 0u);
        EXPECT_EQ(vcsHandleTable(vcsPointerHandle(r)),
                  nKind == VM_HEAP_KIND_SHARED ? VM_TABLE_SHARED_HEAP : VM_TABLE_HEAP);
        EXPECT_EQ(std::memcmp(vm.GetHostPointer(r, 8), "contents", 8), 0);
        // A block with an object of its own is resized in place.
        EXPECT_EQ(vm.ReallocateMemory(r, 9000), r);
        EXPECT_NE(vm.GetHostPointer(r, 9000), nullptr);
        vm.FreeMemory(r, nullptr);
        EXPECT_EQ(vm.GetObject(vcsPointerHandle(r)), nullptr);
    }
    EXPECT_EQ(vm.ReallocateMemory(0x0700007700000000ull, 8), 0u);  // no object
    uint64_t n = vm.ReallocateMemory(0, 8);                        // null: allocate
    EXPECT_NE(n, 0u);
    EXPECT_EQ(vm.ReallocateMemory(n + 4, 16), 0u);  // not a block start
}

TEST(VmStandardVM, FreeingTheLastBlockReleasesAnEmptyHeapBuffer) {
    TestVM vm;
    uint64_t a = vm.AllocateMemory(32, 0);
    uint64_t b = vm.AllocateMemory(32, 0);
    uint32_t h = vcsPointerHandle(a);
    vm.FreeMemory(a, nullptr);
    // Block b still lives in the same buffer, so freeing a alone must not release the object.
    EXPECT_NE(vm.GetObject(h), nullptr);
    vm.FreeMemory(b, nullptr);
    EXPECT_EQ(vm.GetObject(h), nullptr);
    // The stale handle is dropped by the next allocation's scan.
    uint64_t c = vm.AllocateMemory(32, 0);
    EXPECT_NE(c, 0u);
    // The count covers only the buffer that holds c; a leftover entry for the released buffer
    // would make it 2.
    EXPECT_EQ(vm.GetHeapBufferHandles(VM_HEAP_KIND_LOCAL).GetLength(), 1u);
}

TEST(VmStandardVM, HeapStateRoundTripKeepsHandles) {
    TestVM vm;
    uint64_t nBlock = vm.AllocateMemory(40, 0);
    std::memcpy(vm.GetHostPointer(nBlock, 5), "block", 5);
    auto* pBuffer = new BufferObject();
    ASSERT_EQ(pBuffer->Allocate(3, 0), 0);
    std::memcpy(pBuffer->GetData(), "buf", 3);
    uint64_t nBuffer = vm.AddObject(pBuffer, 0);
    auto* pDual = new DualBufferObject();
    ASSERT_EQ(pDual->Allocate(2, 0), 0);
    uint64_t nDual = vm.AddObjectAt(0x07000009u, pDual);
    auto* pReference = new ReferenceObject();
    pReference->SetTarget(pBuffer);
    uint64_t nReference = vm.AddObject(pReference, 0);
    vm.ReleaseObject(vm.AddObject(new BufferObject(), 0), nullptr);  // leaves a free slot

    MemoryFile file;
    ASSERT_EQ(vm.SaveHeapState(file.Get(), nullptr), 0);
    const std::vector<uint8_t> saved = file.Bytes();
    EXPECT_EQ(VmTest::GetU32(&saved[0]), 12u);
    EXPECT_EQ(VmTest::GetU32(&saved[4]), 4u);

    // Load into a second VM that knows the same class names.
    TestVM other;
    // Saved objects name their class by index, so the names are added in index order to give both
    // VMs the same numbering.
    for (uint32_t i = 0; i < vm.GetClassNames().GetCount(); ++i) {
        other.AddClassName(vm.GetClassNames().GetName(i)->GetText());
    }
    file.Rewind();
    ASSERT_EQ(other.LoadHeapState(file.Get(), nullptr), 0);
    // The four are the heap buffer holding nBlock, the plain buffer, the dual buffer and the
    // reference; the released object is not counted.
    EXPECT_EQ(other.GetHeap(0)->GetLiveCount(), 4u);
    EXPECT_EQ(std::memcmp(other.GetHostPointer(nBlock, 5), "block", 5), 0);
    EXPECT_EQ(std::memcmp(other.GetHostPointer(nBuffer, 3), "buf", 3), 0);
    EXPECT_NE(other.GetHostPointer(nDual, 2), nullptr);
    auto* pLoaded = vslDynamicCast<ReferenceObject>(other.GetObject(vcsPointerHandle(nReference)));
    ASSERT_NE(pLoaded, nullptr);
    // The target must be the buffer loaded into this VM, not pBuffer, which belongs to the first
    // one.
    EXPECT_EQ(pLoaded->GetTargetObject(), other.GetObject(vcsPointerHandle(nBuffer)));
    // Reference memory is the buffer's.
    EXPECT_EQ(other.GetHostPointer(nReference, 3), other.GetHostPointer(nBuffer, 3));
    // The loaded heap buffer serves new blocks.
    EXPECT_EQ(vcsPointerHandle(other.AllocateMemory(8, 0)), vcsPointerHandle(nBlock));
    // Both references are detached while the two VMs and the target buffers still exist.
    pLoaded->Detach();
    pReference->Detach();
}

TEST(VmStandardVM, FailedHeapLoadLeavesTheHeapAsItWas) {
    TestVM vm;
    auto* pBuffer = new BufferObject();
    ASSERT_EQ(pBuffer->Allocate(4, 0), 0);
    vm.AddObject(pBuffer, 0);
    MemoryFile file;
    ASSERT_EQ(vm.SaveHeapState(file.Get(), nullptr), 0);
    const std::vector<uint8_t> good = file.Bytes();

    TestVM other;
    int nDetached = 0;
    auto* pKeep = new CountingObject(&nDetached);
    uint64_t nKeep = other.AddObject(pKeep, 0);
    // The good file refers to the buffer's class by index, so this VM has to know the name before
    // the last load can succeed.
    other.AddClassName(u"SSystem::Buffer");
    std::vector<std::vector<uint8_t>> bad;
    bad.emplace_back(good.begin(), good.end() - 1);     // cut short
    bad.emplace_back(good.begin(), good.begin() + 10);  // header cut
    bad.push_back(good);
    bad.back()[0] = 4;  // header length below 12
    bad.push_back(good);
    // Byte 12 is the first one after the 12-byte header and the low byte of the slot count, so the
    // count becomes at least 255.
    bad.back()[12] = 0xFF;  // slot count beyond the bytes
    bad.push_back(good);
    bad.back()[16] = 7;  // class without constructor
    for (const auto& bytes : bad) {
        MemoryFile badFile(bytes);
        // Every damaged copy must be refused before the present heap is touched: the load returns
        // 1, the same object stays in its slot and nothing is detached.
        EXPECT_EQ(other.LoadHeapState(badFile.Get(), nullptr), 1);
        EXPECT_EQ(other.GetObject(vcsPointerHandle(nKeep)), pKeep);
        EXPECT_EQ(other.GetHeap(0)->GetLiveCount(), 1u);
        EXPECT_EQ(nDetached, 0);
    }
    MemoryFile goodFile(good);
    EXPECT_EQ(other.LoadHeapState(goodFile.Get(), nullptr), 0);
    // Only a load that succeeds replaces the heap, and that detaches the object kept so far.
    EXPECT_EQ(nDetached, 1);
}

TEST(VmStandardVM, ObjectWithoutClassIndexIsSavedAsFreeSlot) {
    TestVM vm;
    vm.AddObject(new BufferObject(), 0);
    MemoryFile file;
    EXPECT_EQ(vm.GetHeap(0)->SaveAll(file.Get(), &vm, nullptr), 1);  // no PrepareSave
    std::vector<uint8_t> bytes = file.Bytes();
    // All 16 + 64 = 80 bytes are written although the call reports 1, and the object's entry at
    // offset 16 reads as a free slot.
    ASSERT_EQ(bytes.size(), 16u + 16u * 4);
    EXPECT_EQ(VmTest::GetU32(&bytes[16]), 0xFFFFFFFFu);
}
