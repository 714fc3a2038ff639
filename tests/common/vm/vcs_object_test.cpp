/*
 * Exercises the VM's memory objects bottom up: plain buffers, buffers with two companion blocks,
 * their object forms, and references that pass questions on to another object. Allocation,
 * resizing, saving and loading report 0 for success and 1 for failure, while the memory queries
 * report nonzero when they filled the record. Save tests write to a memory file, rewind it and
 * read the records back in the same order. Reference tests add a second step, since a loaded
 * reference holds a handle until it is relinked against the VM.
 */
#include "common/vm/vcs_object.h"

#include <gtest/gtest.h>

#include "common/vm/vm_test_support.h"

using namespace VCSMirel2;
using VmTest::MemoryFile;
using VmTest::TestVM;

TEST(VmBuffer, CapacityIsSizeRoundedUpTo16) {
    struct Case {
        uint32_t nSize;
        uint32_t nCapacity;
    };
    // The values sit on both sides of a 16-byte boundary: 16 stays 16, 17 needs a second block and
    // gives 32, 100 gives 7 * 16 = 112. Size 0 succeeds with no capacity.
    for (Case c : {Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{100, 112}, Case{0, 0}}) {
        Buffer buffer;
        ASSERT_EQ(buffer.Allocate(c.nSize, 0x40), 0) << c.nSize;
        EXPECT_EQ(buffer.GetCapacity(), c.nCapacity) << c.nSize;
        EXPECT_EQ(buffer.GetSize(), c.nSize);
        EXPECT_EQ(buffer.GetBase(), 0x40u);
    }
}

TEST(VmBuffer, ResizeAndSetCapacity) {
    Buffer buffer;
    ASSERT_EQ(buffer.Allocate(40, 0), 0);
    std::memset(buffer.GetData(), 0x5A, 40);
    // Smaller: capacity and data stay.
    EXPECT_EQ(buffer.Resize(10, 8), 0);
    // 40 bytes were rounded up to 48, and shrinking to 10 gives none of it back.
    EXPECT_EQ(buffer.GetCapacity(), 48u);
    EXPECT_EQ(buffer.GetSize(), 10u);
    EXPECT_EQ(buffer.GetBase(), 8u);
    // A capacity below the size is ignored.
    EXPECT_EQ(buffer.SetCapacity(5), 0);
    EXPECT_EQ(buffer.GetCapacity(), 48u);
    // Growing keeps the contents.
    EXPECT_EQ(buffer.Resize(100, 8), 0);
    EXPECT_EQ(buffer.GetCapacity(), 112u);
    // Index 9 is the last byte still inside the size after the shrink to 10, so growth must
    // preserve at least that far.
    EXPECT_EQ(buffer.GetData()[9], 0x5A);
    EXPECT_EQ(buffer.SetCapacity(200), 0);
    EXPECT_EQ(buffer.GetCapacity(), 208u);
    EXPECT_EQ(buffer.GetSize(), 100u);
    // A size whose capacity would not fit 32 bits fails and changes nothing.
    EXPECT_EQ(buffer.Resize(0xFFFFFFF8u, 0), 1);
    // 0xFFFFFFF8 rounded up to 16 is 0x100000000, one more than 32 bits hold.
    EXPECT_EQ(buffer.GetSize(), 100u);
    buffer.Free();
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    // Free drops the memory but not the base. The value 8 also shows that the failed resize, which
    // passed base 0, left the base alone.
    EXPECT_EQ(buffer.GetBase(), 8u);
}

TEST(VmBuffer, SaveAndLoadRecords) {
    MemoryFile file;
    Buffer empty;
    Buffer full;
    ASSERT_EQ(full.Allocate(5, 0), 0);
    std::memcpy(full.GetData(), "abcde", 5);
    ASSERT_EQ(empty.Save(file.Get()), 0);
    ASSERT_EQ(full.Save(file.Get()), 0);
    std::vector<uint8_t> bytes = file.Bytes();
    // Each record has an 8-byte header that starts with the size. The empty buffer writes its
    // header alone, so the second record begins at byte 8.
    ASSERT_EQ(bytes.size(), 8u + 8u + 5u);
    EXPECT_EQ(VmTest::GetU32(&bytes[8]), 5u);

    file.Rewind();
    Buffer a;
    Buffer b;
    // Three bytes are allocated first so that a load which wrongly cleared or resized the buffer
    // would show.
    ASSERT_EQ(a.Allocate(3, 7), 0);
    // Size 0: nothing more is read and the buffer stays as it is.
    EXPECT_EQ(a.Load(file.Get()), 0);
    EXPECT_EQ(a.GetSize(), 3u);
    EXPECT_EQ(b.Load(file.Get()), 0);
    ASSERT_EQ(b.GetSize(), 5u);
    EXPECT_EQ(std::memcmp(b.GetData(), "abcde", 5), 0);
    // Short records fail.
    EXPECT_EQ(b.Load(file.Get()), 1);
    std::vector<uint8_t> claim;
    // The header claims 1000 bytes but a single one follows, so the load runs out of data after a
    // valid header.
    VmTest::PutU32(claim, 1000);
    VmTest::PutU32(claim, 0);
    claim.push_back(1);
    MemoryFile shortFile(claim);
    EXPECT_EQ(b.Load(shortFile.Get()), 1);
}

TEST(VmDualBuffer, CompanionsFollowTheMainBuffer) {
    DualBuffer buffer;
    // Success here does not mean that companions exist: without main data the call returns 0 and
    // allocates nothing.
    EXPECT_EQ(buffer.AllocateCompanions(), 0);
    EXPECT_EQ(buffer.GetCompanion(0), nullptr);  // no main data yet
    ASSERT_EQ(buffer.Allocate(20, 0), 0);
    ASSERT_EQ(buffer.AllocateCompanions(), 0);
    ASSERT_NE(buffer.GetCompanion(0), nullptr);
    ASSERT_NE(buffer.GetCompanion(1), nullptr);
    std::memset(buffer.GetCompanion(0), 1, 20);
    std::memset(buffer.GetCompanion(1), 2, 20);
    // Going from 20 to 300 bytes raises the main capacity from 32 to 304. The companions must keep
    // their contents too, checked at index 19, the last byte written.
    ASSERT_EQ(buffer.Resize(300, 0), 0);
    EXPECT_EQ(buffer.GetCompanion(0)[19], 1);
    EXPECT_EQ(buffer.GetCompanion(1)[19], 2);
    buffer.Free();
    EXPECT_EQ(buffer.GetCompanion(0), nullptr);
    EXPECT_EQ(buffer.GetCompanion(1), nullptr);
}

TEST(VmDualBuffer, SaveAndLoadWithCompanions) {
    DualBuffer source;
    ASSERT_EQ(source.Allocate(4, 2), 0);
    std::memcpy(source.GetData(), "main", 4);
    ASSERT_EQ(source.AllocateCompanions(), 0);
    std::memcpy(source.GetCompanion(0), "one!", 4);
    std::memcpy(source.GetCompanion(1), "two!", 4);
    MemoryFile file;
    ASSERT_EQ(source.Save(file.Get()), 0);
    // 24 bytes in all: the plain buffer's 8-byte header and 4 data bytes, two companions of 4
    // bytes each, and 4 bytes more.
    EXPECT_EQ(file.Bytes().size(), 8u + 4u + 4u + 8u);
    file.Rewind();
    // The copy never calls AllocateCompanions; loading creates them from the record.
    DualBuffer copy;
    ASSERT_EQ(copy.Load(file.Get()), 0);
    ASSERT_EQ(copy.GetSize(), 4u);
    EXPECT_EQ(std::memcmp(copy.GetData(), "main", 4), 0);
    EXPECT_EQ(std::memcmp(copy.GetCompanion(0), "one!", 4), 0);
    EXPECT_EQ(std::memcmp(copy.GetCompanion(1), "two!", 4), 0);
}

TEST(VmObject, BufferObjectsDescribeTheirMemory) {
    DualBufferObject object;
    ASSERT_EQ(object.Allocate(32, 0x100), 0);
    ASSERT_EQ(object.AllocateCompanions(), 0);
    BUFFER_INFO info{};
    ASSERT_NE(object.GetBufferInfo(info), 0);
    EXPECT_EQ(info.m_nBase, 0x100u);
    EXPECT_EQ(info.m_nSize, 32u);
    EXPECT_EQ(info.m_pHost, object.GetData());
    EXPECT_EQ(object.GetSubBuffer(0), object.GetCompanion(0));
    EXPECT_EQ(object.GetSubBuffer(1), object.GetCompanion(1));
    EXPECT_EQ(object.GetSubBuffer(2), nullptr);
    EXPECT_TRUE(object.IsKindOf(&Buffer::m_RuntimeClass));
    EXPECT_TRUE(object.IsKindOf(&DualBuffer::m_RuntimeClass));
    EXPECT_TRUE(object.IsKindOf(&Object::m_RuntimeClass));
    // The cast starts from the Object base, and its result is compared with the compiler's own
    // conversion to Buffer, so any offset between the two bases must be right.
    EXPECT_EQ(vslDynamicCast<Buffer>(static_cast<Object*>(&object)), static_cast<Buffer*>(&object));
    EXPECT_STREQ(object.GetClassName(), "VCSMirel2::DualBufferObject");
}

TEST(VmObject, ExportedConstructorsAndClassNames) {
    struct Case {
        Object* (*pfn)(Context*, uint32_t);
        const char16_t* pVMName;
        const char* pClassName;
    };
    for (Case c :
         {Case{&vcs_new_object_SSystem_Buffer, u"SSystem::Buffer", "VCSMirel2::BufferObject"},
          Case{&vcs_new_object_SSystem_DualBuffer, u"SSystem::DualBuffer",
               "VCSMirel2::DualBufferObject"},
          Case{&vcs_new_object_SSystem_Reference, u"SSystem::Reference",
               "VCSMirel2::ReferenceObject"},
          Case{&vcs_new_object_SSystem_HeapBuffer, u"SSystem::HeapBuffer", "HeapBufferObject"}}) {
        Object* p = c.pfn(nullptr, 0);
        ASSERT_NE(p, nullptr);
        // Constructing does not register the object, so its handle is 0 and the test deletes it
        // itself.
        EXPECT_EQ(p->GetHandle(), 0u);
        EXPECT_EQ(SSystem::SString(p->GetVMClassName()), c.pVMName);
        EXPECT_STREQ(p->GetClassName(), c.pClassName);
        BUFFER_INFO info{};
        // A new reference has no target and thus no memory to describe, so the size is checked
        // just for objects that fill the record.
        if (p->GetBufferInfo(info) != 0) {
            EXPECT_EQ(info.m_nSize, 0u);
        }
        delete p;
    }
}

TEST(VmReference, ForwardsKindsCastsAndMemory) {
    BufferObject target;
    ASSERT_EQ(target.Allocate(8, 0), 0);
    ReferenceObject reference;
    EXPECT_FALSE(reference.IsKindOf(&Buffer::m_RuntimeClass));
    BUFFER_INFO info{};
    EXPECT_EQ(reference.GetBufferInfo(info), 0);
    reference.SetTarget(&target);
    EXPECT_TRUE(reference.IsKindOf(&Buffer::m_RuntimeClass));
    EXPECT_TRUE(reference.IsKindOf(&SSystem::SSyncReference::m_RuntimeClass));
    EXPECT_EQ(reference.DynamicCast(&Buffer::m_RuntimeClass), static_cast<Buffer*>(&target));
    // A kind the reference has itself yields the reference, not the target.
    EXPECT_EQ(reference.DynamicCast(&SSystem::SReference::m_RuntimeClass),
              static_cast<SSystem::SReference*>(&reference));
    ASSERT_NE(reference.GetBufferInfo(info), 0);
    EXPECT_EQ(info.m_pHost, target.GetData());
    EXPECT_EQ(info.m_nSize, 8u);
    reference.Detach();
}

TEST(VmReference, StateSaveLoadAndRelink) {
    TestVM vm;
    auto* pTarget = new BufferObject();
    uint64_t nPointer = vm.AddObject(pTarget, 0);
    // The handle is the upper half of a VM pointer and the offset the lower: handle 0x07000000,
    // offset 0.
    ASSERT_EQ(nPointer, 0x0700000000000000ull);

    MemoryFile file;
    ReferenceObject none;
    EXPECT_EQ(none.SaveState(file.Get(), &vm, nullptr), 0);  // no target: 0
    ReferenceObject unregistered;
    BufferObject loose;
    unregistered.SetTarget(&loose);
    // The target has no handle in this VM, so there is nothing to record.
    EXPECT_EQ(unregistered.SaveState(file.Get(), &vm, nullptr), 1);
    unregistered.Detach();
    ReferenceObject linked;
    linked.SetTarget(pTarget);
    EXPECT_EQ(linked.PrepareSave(&vm, nullptr), 0);
    EXPECT_GE(vm.FindClassName(u"SSystem::Buffer"), 0);
    EXPECT_EQ(linked.SaveFullState(file.Get(), &vm, nullptr), 0);
    linked.Detach();
    std::vector<uint8_t> bytes = file.Bytes();
    // Two 4-byte handles: 0 from the reference without a target, then 0x07000000. The failed save
    // added nothing.
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(VmTest::GetU32(&bytes[0]), 0u);
    EXPECT_EQ(VmTest::GetU32(&bytes[4]), 0x07000000u);

    file.Rewind();
    ReferenceObject a;
    ReferenceObject b;
    ASSERT_EQ(a.LoadState(file.Get(), &vm, nullptr), 0);
    ASSERT_EQ(b.LoadFullState(file.Get(), &vm, nullptr), 0);
    // Loading stores just the handle; relinking looks it up in the VM, so it must come after the
    // load. Handle 0 leaves the target null.
    EXPECT_EQ(a.RelinkAfterLoad(&vm, nullptr), 0);
    EXPECT_EQ(b.RelinkAfterLoad(&vm, nullptr), 0);
    EXPECT_EQ(a.GetTarget(), nullptr);
    EXPECT_EQ(b.GetTargetObject(), pTarget);
    EXPECT_EQ(b.GetSavedTargetHandle(), 0x07000000u);
    b.Detach();
    // A record cut short is a failure.
    EXPECT_EQ(a.LoadState(file.Get(), &vm, nullptr), 1);
}

TEST(VmReference, RingsOfReferencesEndTheirForwarding) {
    TestVM vm;
    ReferenceObject a;
    ReferenceObject b;
    // a forwards to b and b back to a, so a question neither can answer would circle forever if
    // forwarding had no end.
    a.SetTarget(static_cast<Object*>(&b));
    b.SetTarget(static_cast<Object*>(&a));
    EXPECT_FALSE(a.IsKindOf(&Buffer::m_RuntimeClass));
    EXPECT_TRUE(a.IsKindOf(&ReferenceObject::m_RuntimeClass));
    EXPECT_EQ(a.DynamicCast(&Buffer::m_RuntimeClass), nullptr);
    BUFFER_INFO info{};
    EXPECT_EQ(a.GetBufferInfo(info), 0);
    EXPECT_EQ(a.GetSubBuffer(0), nullptr);
    EXPECT_EQ(a.PrepareSave(&vm, nullptr), 0);
    // Both links are cut before the two locals are destroyed.
    a.Detach();
    b.Detach();
}
