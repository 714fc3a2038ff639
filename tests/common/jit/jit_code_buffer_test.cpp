/*
 * Drives an X86CodeBuffer through its life and checks the chunks and bytes it leaves behind.
 * Asking for a position, writing or allocating a constant brings the first chunk into being; code
 * grows up from the chunk's start while constants come down from its top. When the free space
 * between them shrinks to the margin, the chunk is closed with a jump to the next one, so code
 * reads as one stream. Finalize has to come before generated code is run. Later tests cover a
 * region shared by reference count, running out of space, and ownership of retired buffers.
 */
#include "common/jit/jit_code_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/code_memory.h"

namespace VCSMirel2JIT {
namespace {

TEST(CodeBufferTest, ClassNameAndKinds) {
    X86CodeBuffer buffer;
    EXPECT_STREQ(buffer.GetClassName(), "VCSMirel2JIT::CodeBuffer");
    EXPECT_TRUE(buffer.IsKindOf(&CodeBuffer::m_RuntimeClass));
    EXPECT_TRUE(buffer.IsKindOf(&VSLObject::m_RuntimeClass));
    // Null here shows that construction alone takes no chunk; the tests below rely on this when
    // they request a position first.
    EXPECT_EQ(buffer.GetHead(), nullptr);
}

TEST(CodeBufferTest, FirstPositionIsAlignedCodeStartAfterTheGuardPage) {
    X86CodeBuffer buffer;
    uint8_t* p = buffer.GetPosition();
    ASSERT_NE(buffer.GetHead(), nullptr);
    EXPECT_EQ(p, buffer.GetHead()->m_pCodeStart);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The code start lies at least one page above the region's base, so the first page holds no
    // code.
    EXPECT_GE(p - buffer.GetRegion()->GetBase(), ptrdiff_t(Platform::CodePageSize()));
    EXPECT_EQ(buffer.GetHead()->m_nAllocated % Platform::CodePageSize(), 0u);
    EXPECT_GE(buffer.GetHead()->m_nAllocated, CodeBuffer::DEFAULT_CHUNK_SIZE);
}

TEST(CodeBufferTest, WriteLeavingExactlyTheMarginClosesTheChunk) {
    X86CodeBuffer buffer;
    // GetPosition is called for its side effect of creating the first chunk; the comma expression
    // then yields that chunk.
    CodeChunk* pFirst =
        buffer.GetHead() == nullptr ? (buffer.GetPosition(), buffer.GetHead()) : buffer.GetHead();
    std::vector<uint8_t> bytes(40, 0x90);
    // Fill until one more write of n bytes leaves exactly the margin.
    while (pFirst->Free() - 40 > buffer.GetMargin() + 40) {
        buffer.Write(bytes.data(), 40);
    }
    // The loop stops once Free() is at most margin + 80, and a 40-byte step from above that leaves
    // more than margin + 40, so after looping n is 41 to 80.
    uint32_t n = pFirst->Free() - buffer.GetMargin();
    ASSERT_LE(n, 80u);
    ASSERT_GT(n, 0u);
    uint8_t* pEnd = buffer.GetPosition() + n;
    // The vector holds 40 bytes, so a larger n is split. With n = 64, 24 bytes go first and leave
    // margin + 40, which keeps the chunk open; the last 40 then land exactly on the margin. pEnd
    // is taken before that write because GetPosition moves to the new chunk afterwards.
    if (n > 40) {
        buffer.Write(bytes.data(), n - 40);
        pEnd = buffer.GetPosition() + 40;
        n = 40;
    }
    buffer.Write(bytes.data(), n);
    ASSERT_NE(buffer.GetTail(), pFirst);
    EXPECT_EQ(buffer.GetPosition(), buffer.GetTail()->m_pCodeStart);
    // The old chunk ends with E9 and the displacement to the new code start.
    EXPECT_EQ(pEnd[0], 0xE9);
    int32_t nDisp;
    std::memcpy(&nDisp, pEnd + 1, 4);
    // The displacement counts from the end of the five-byte jump, hence pEnd + 5.
    EXPECT_EQ(pEnd + 5 + nDisp, buffer.GetTail()->m_pCodeStart);
    EXPECT_EQ(pFirst->m_nUsed, uint32_t(pEnd + 5 - pFirst->m_pCodeStart));
}

TEST(CodeBufferTest, WriteLeavingMoreThanTheMarginKeepsTheChunk) {
    X86CodeBuffer buffer;
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t* p = buffer.GetPosition();
    buffer.Write(b, 8);
    EXPECT_EQ(buffer.GetPosition(), p + 8);
    EXPECT_EQ(std::memcmp(p, b, 8), 0);
    EXPECT_EQ(buffer.GetHead(), buffer.GetTail());
}

TEST(CodeBufferTest, AllocateConstantOnAFreshChunk) {
    struct Case {
        uint32_t count, align, below;
    };
    // Sizes round up to the alignment: 4 bytes at 16 sit 16 below the top, 20 bytes at 16 sit 32
    // below. Each case takes a new buffer so that earlier constants don't shift the result.
    for (Case c : {Case{16, 16, 16}, Case{8, 8, 8}, Case{4, 16, 16}, Case{20, 16, 32}}) {
        X86CodeBuffer buffer;
        uint8_t* p = buffer.AllocateConstant(c.count, c.align);
        CodeChunk* pChunk = buffer.GetHead();
        ASSERT_NE(pChunk, nullptr);
        EXPECT_EQ(p, pChunk->Top() - c.below) << c.count << "/" << c.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
    }
}

TEST(CodeBufferTest, ConstantsAndCodeMeetAndMoveOn) {
    X86CodeBuffer buffer;
    buffer.GetPosition();
    CodeChunk* pFirst = buffer.GetHead();
    // Constants eat the chunk from the top until it closes.
    while (buffer.GetTail() == pFirst) {
        buffer.AllocateConstant(16, 16);
    }
    EXPECT_LE(pFirst->Free(), buffer.GetMargin());
    EXPECT_EQ(buffer.GetPosition(), buffer.GetTail()->m_pCodeStart);
}

TEST(CodeBufferTest, FinalizeMakesChunksExecutableAndRunnable) {
    X86CodeBuffer buffer;
    // mov eax, 42; ret
    const uint8_t code[] = {0xB8, 42, 0, 0, 0, 0xC3};
    uint8_t* p = buffer.GetPosition();
    buffer.Write(code, sizeof(code));
    ASSERT_TRUE(buffer.Finalize());
    EXPECT_TRUE(buffer.IsFinalized());
    auto fn = reinterpret_cast<int (*)()>(p);
    EXPECT_EQ(fn(), 42);
}

TEST(CodeBufferTest, LinkedChunksRunAsOneStream) {
    X86CodeBuffer buffer;
    uint8_t* p = buffer.GetPosition();
    // xor eax, eax; then "add eax, 1" until the stream crosses into a
    // second chunk; then ret.
    const uint8_t x[] = {0x31, 0xC0};
    buffer.Write(x, 2);
    const uint8_t add[] = {0x83, 0xC0, 0x01};
    int n = 0;
    // The linking jump leaves eax alone, so the returned sum equals n only if each add ran once
    // and control reached the ret in the second chunk.
    while (buffer.GetTail() == buffer.GetHead()) {
        buffer.Write(add, 3);
        ++n;
    }
    const uint8_t ret[] = {0xC3};
    buffer.Write(ret, 1);
    ASSERT_TRUE(buffer.Finalize());
    EXPECT_EQ(reinterpret_cast<int (*)()>(p)(), n);
}

TEST(CodeBufferTest, TwoBuffersShareOneRegion) {
    auto* pRegion = new CodeRegion();
    ASSERT_TRUE(pRegion->IsValid());
    {
        X86CodeBuffer main(pRegion);
        X86CodeBuffer cold(pRegion);
        uint8_t* a = main.GetPosition();
        uint8_t* b = cold.GetPosition();
        EXPECT_TRUE(pRegion->Contains(a));
        EXPECT_TRUE(pRegion->Contains(b));
        EXPECT_NE(a, b);
        // Drops the creator's reference; each buffer holds its own.
        pRegion->Release();  // the buffers keep it alive
        EXPECT_TRUE(main.GetRegion()->Contains(b));
    }
}

TEST(CodeBufferTest, FullRegionFailsTheBufferWithoutCrashing) {
    auto* pRegion = new CodeRegion(2 * Platform::CodePageSize() + CodeBuffer::DEFAULT_CHUNK_SIZE);
    X86CodeBuffer buffer(pRegion);
    pRegion->Release();
    std::vector<uint8_t> bytes(40, 0x90);
    uint8_t* p = buffer.GetPosition();
    EXPECT_FALSE(buffer.HasFailed());
    for (int i = 0; i < 5000; ++i) {
        buffer.Write(bytes.data(), 40);
    }
    EXPECT_TRUE(buffer.HasFailed());
    EXPECT_TRUE(buffer.GetRegion()->Contains(p));
    // Positions stay usable addresses outside the region.
    uint8_t* q = buffer.GetPosition();
    EXPECT_FALSE(buffer.GetRegion()->Contains(q));
    buffer.AllocateConstant(16, 16);
}

TEST(CodeBufferTest, CommitFailureFailsTheBuffer) {
    // Set before the first write, since that write is what commits the first chunk.
    Platform::SetCodeCommitFailures(1);
    X86CodeBuffer buffer;
    uint8_t b = 0xC3;
    buffer.Write(&b, 1);
    // Reset so that the injected failure can't reach later tests.
    Platform::SetCodeCommitFailures(0);
    EXPECT_TRUE(buffer.HasFailed());
    EXPECT_EQ(buffer.GetHead(), nullptr);
}

TEST(CodeBufferTest, RetiredBuffersLiveWithTheirHeir) {
    auto* pOld = new X86CodeBuffer();
    uint8_t b = 0xC3;
    pOld->Write(&b, 1);
    X86CodeBuffer heir;
    // The heir takes over pOld, so the test must not release it; a null buffer is accepted too.
    heir.Retire(pOld);
    heir.Retire(nullptr);
    SUCCEED();  // the leak checker sees pOld freed with the heir
}

}  // namespace
}  // namespace VCSMirel2JIT
