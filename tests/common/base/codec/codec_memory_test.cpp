// The coders when their buffers and tables cannot be had.
#include <gtest/gtest.h>

#include <memory>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/system/s_allocator_hooks.h"

using namespace codec_test;

namespace {

// Replaces the allocation hook for the life of the object (each test runs in
// a process of its own).
class NoMemory {
public:
    NoMemory() : m_pfnSaved(vsl_stub_malloc) {
        // A lambda without captures converts to the plain function pointer the hook needs. From
        // here on, requests through the hook get null.
        vsl_stub_malloc = [](size_t) -> void* { return nullptr; };
    }
    // Puts the saved hook back, so leaving the scope restores memory even when a test returns
    // early.
    ~NoMemory() { vsl_stub_malloc = m_pfnSaved; }

private:
    void* (*m_pfnSaved)(size_t);
};

}  // namespace

TEST(CodecMemory, BitStreamsWithoutBuffersSeeNoDataAndFailWrites) {
    MemoryInput in(RandomBytes(16, 1));
    MemoryOutput out;
    std::unique_ptr<Orvix::MGLDecodeBitStream> reader;
    std::unique_ptr<Orvix::MGLEncodeBitStream> writer;
    {
        // Only construction happens without memory. The stream objects themselves are still
        // created, but the buffers they request through the hook are missing for good, even after
        // the scope ends.
        NoMemory none;
        reader = std::make_unique<Orvix::MGLDecodeBitStream>(64);
        writer = std::make_unique<Orvix::MGLEncodeBitStream>(64);
    }
    reader->AttachInputStream(&in);
    // Sixteen input bytes are waiting, yet without a buffer none of them reach the caller.
    EXPECT_EQ(reader->GetBit(), 1);
    EXPECT_EQ(reader->GetBits(32), 0u);
    writer->AttachOutputStream(&out);
    EXPECT_EQ(writer->PutBits(0xFFFFFFFFu, 32), 1);
    EXPECT_EQ(writer->Flush(), 1);
    // The failed writes must not have passed anything on to the attached output.
    EXPECT_TRUE(out.m_data.empty());
}

TEST(CodecMemory, PreparationsReportMissingTablesAndCodeNothing) {
    // The bit streams are built while memory is available, so the failures below come from the
    // coders' own tables.
    MemoryInput in(RandomBytes(4096, 2));
    Orvix::MGLDecodeBitStream rbits(64);
    rbits.AttachInputStream(&in);
    MemoryOutput out;
    Orvix::MGLEncodeBitStream wbits(64);
    wbits.AttachOutputStream(&out);
    Orvix::MGLHuffmanDecodeContext huffman(&rbits);
    Orvix::MGLOrvixDecodeContext order1(&rbits);
    Orvix::MGLOrvixEncodeContext order1Encoder(&wbits);
    auto orderN = std::make_unique<Orvix::MGLOrvixNDecodeContext>(&rbits);
    auto orderNEncoder = std::make_unique<Orvix::MGLOrvixNEncodeContext>(&wbits);
    {
        // Each preparation must return 1 when it gets no table.
        NoMemory none;
        EXPECT_EQ(huffman.PrepareToDecode(1), 1);
        EXPECT_EQ(order1.PrepareToDecode(), 1);
        EXPECT_EQ(order1Encoder.PrepareToEncode(), 1);
        EXPECT_EQ(orderN->PrepareToDecode(), 1);
        EXPECT_EQ(orderNEncoder->PrepareToEncode(nullptr), 1);
    }
    uint8_t buf[64] = {};
    // After a failed preparation the coders must stay callable and report 0 bytes.
    EXPECT_EQ(huffman.Read(buf, 64), 0u);
    EXPECT_EQ(order1.Read(buf, 64), 0u);
    EXPECT_EQ(order1Encoder.Write(buf, 64), 0u);
    EXPECT_EQ(orderN->Read(buf, 64), 0u);
    EXPECT_EQ(orderNEncoder->Write(buf, 64), 0u);
    // With memory back, the same objects prepare and work.
    EXPECT_EQ(orderNEncoder->PrepareToEncode(nullptr), 0);
    EXPECT_EQ(orderNEncoder->Write(buf, 64), 64u);
    EXPECT_EQ(huffman.PrepareToDecode(0), 0);
}
