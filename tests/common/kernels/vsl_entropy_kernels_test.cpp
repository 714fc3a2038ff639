// The entropy-coding kernels against the coders they stand in for, bit for
// bit, with each processor set forced in turn.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "common/base/codec/cipher_test_support.h"
#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/orvix_codec_context.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"

using cipher_test::BytesFile;
using codec_test::Bytes;

namespace {

// One test parameter. nBits is the whole value written to vslEnabledProcessorType for the test,
// and szName serves as the test's suffix, as its printed form and in the skip message.
struct ProcessorSet {
    const char* szName;
    uint32_t nBits;
};

void PrintTo(const ProcessorSet& s, std::ostream* os) {
    *os << s.szName;
}

// Each set holds the bits of the sets before it. "Plain" asks for no bits, so the check in SetUp
// can't fail for it and the unaccelerated path is tested on every machine.
const ProcessorSet kEntropySets[] = {
    {"Plain", 0},
    {"MMX", VSL_PROCESSOR_MMX},
    {"SSE", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE},
    {"SSE2", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2},
    {"SSE3", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2 | VSL_PROCESSOR_SSE3},
};

// Forces one processor set for the length of a test by overwriting the process-wide
// vslEnabledProcessorType. The old value has to come back afterwards, or later tests in the same
// program would run with this test's set.
class EntropyKernels : public testing::TestWithParam<ProcessorSet> {
protected:
    void SetUp() override {
        // Saved before the check below: googletest calls TearDown even for a skipped test, and
        // TearDown would otherwise write the initial 0 into the global.
        m_nSaved = vslEnabledProcessorType;
        // Compares the masked bits with the whole set, so a processor that has only some of them
        // is skipped rather than run with a set it can't execute.
        if ((vslProbeProcessorType() & GetParam().nBits) != GetParam().nBits) {
            GTEST_SKIP() << "the processor lacks " << GetParam().szName;
        }
        vslEnabledProcessorType = GetParam().nBits;
    }
    void TearDown() override { vslEnabledProcessorType = m_nSaved; }

    uint32_t m_nSaved = 0;
};

INSTANTIATE_TEST_SUITE_P(Sets, EntropyKernels, testing::ValuesIn(kEntropySets),
                         [](const testing::TestParamInfo<ProcessorSet>& info) {
                             return std::string(info.param.szName);
                         });

// An order-N decode context reading bytes of a file that the test keeps.
struct KernelReader {
    // The context is given the address of the file member, so a KernelReader has to stay where it
    // was built while ctx is in use. The declaration order matters as well: file is built before
    // ctx and destroyed after it.
    explicit KernelReader(Bytes data, uint32_t nChunk = 0) : file(std::move(data), nChunk) {
        ctx.SetSource(&file);
    }
    BytesFile file;
    OrvixDecodeContext ctx;
};

struct ReferenceReader {
    // The counterpart of KernelReader for the reference bit stream. Tests hand the same data and
    // nChunk to both, so that the two readers get their input under the same conditions. Here too
    // the input is declared first, because the stream keeps using it.
    explicit ReferenceReader(Bytes data, uint32_t nChunk = 0)
        : in(std::move(data), nChunk), bits(0x10000) {
        bits.AttachInputStream(&in);
    }
    codec_test::MemoryInput in;
    Orvix::MGLDecodeBitStream bits;
};

// Runs f on a fresh bit stream and returns the bytes it wrote. The flush comes before the data is
// taken, since bits may still be waiting in the stream. f has finished when this returns, so a
// lambda may also fill variables of the caller.
template <class F>
Bytes EncodeBits(F&& f) {
    codec_test::MemoryOutput out;
    Orvix::MGLEncodeBitStream bits(256);
    bits.AttachOutputStream(&out);
    f(bits);
    bits.Flush();
    return out.m_data;
}

// Compares the entry and child arrays whole, so a stale value in a slot that isn't in use counts
// as a difference too. The reserved fields are left out; the reset test checks them by themselves.
bool SameModel(const OrvixProbabilityModel& a, const OrvixProbabilityModel& b) {
    return a.m_nTotal == b.m_nTotal && a.m_nEntryCount == b.m_nEntryCount &&
           std::memcmp(a.m_entries, b.m_entries, sizeof(a.m_entries)) == 0 &&
           std::memcmp(a.m_children, b.m_children, sizeof(a.m_children)) == 0;
}

// Compares the counters and the symbol table first, then the nodes from m_nNextFree up to ROOT.
// Nodes below m_nNextFree are ignored, so two trees may differ there and still count as the same.
bool SameTree(const OrvixHuffmanTree& a, const OrvixHuffmanTree& b) {
    if (a.m_nNextFree != b.m_nNextFree || a.m_nEscapeNode != b.m_nEscapeNode ||
        std::memcmp(a.m_nSymbolNode, b.m_nSymbolNode, sizeof(a.m_nSymbolNode)) != 0) {
        return false;
    }
    for (int i = a.m_nNextFree; i <= OrvixHuffmanTree::ROOT; ++i) {
        const OrvixHuffmanNode& x = a.m_nodes[i];
        const OrvixHuffmanNode& y = b.m_nodes[i];
        // The parent link of the root is not compared, so the two sides may leave different values
        // in it.
        if (x.m_nWeight != y.m_nWeight || x.m_nLink != y.m_nLink ||
            (i != OrvixHuffmanTree::ROOT && x.m_nParent != y.m_nParent)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- models

TEST_P(EntropyKernels, ResetCountsGivesTheFreshModelOnEveryPath) {
    OrvixProbabilityModel reference;
    reference.Initialize();
    // Aligned and misaligned models (the context store's models are only
    // 4-byte aligned).
    alignas(16) uint8_t storage[sizeof(OrvixProbabilityModel) + 16];
    // Offset 0 is the 16-byte aligned case; the others are aligned to 4 bytes only. At offset 12
    // there are still four bytes of storage behind the model, so the check after its end stays
    // inside the array.
    for (size_t nOffset : {0u, 4u, 8u, 12u}) {
        // The pattern makes a field that ResetCounts forgets show up as a difference, and it also
        // serves as the guard on both sides of the model.
        std::memset(storage, 0x5A, sizeof(storage));
        auto* pModel = reinterpret_cast<OrvixProbabilityModel*>(storage + nOffset);
        pModel->ResetCounts();
        EXPECT_TRUE(SameModel(*pModel, reference)) << nOffset;
        EXPECT_EQ(pModel->m_nReserved1[0], 0u);
        EXPECT_EQ(pModel->m_nReserved1[1], 0u);
        // Read as two 16-bit halves on a little-endian processor, the low half is 0x0001 and the
        // high half is 0xFFFF, which is -1.
        EXPECT_EQ(pModel->m_nReserved2[0], 0xFFFF0001u);  // (1, -1) like the escape
        EXPECT_EQ(pModel->m_nReserved2[1], 0u);
        EXPECT_EQ(pModel->m_nReserved2[2], 0u);
        // Nothing outside the model is touched.
        for (size_t i = 0; i < nOffset; ++i) {
            EXPECT_EQ(storage[i], 0x5A);
        }
        EXPECT_EQ(storage[nOffset + sizeof(OrvixProbabilityModel)], 0x5A);
    }
}

TEST_P(EntropyKernels, IncrementSymbolFollowsIncreaseSymbol) {
    // The seeds in these tests are fixed and std::mt19937 gives the same sequence everywhere, so
    // each processor set sees the same input and a failure can be repeated.
    std::mt19937 rng(3);
    OrvixProbabilityModel a, b;
    a.Initialize();
    b.ResetCounts();
    // Enough increases to halve the counts many times, skewed so that
    // entries move.
    for (int i = 0; i < 200000; ++i) {
        // Three draws in four come from the first 8 indexes, and the fourth from all 257. The
        // frequent ones gather large counts while the rare ones still occur.
        uint32_t nIndex = (rng() % 4 == 0) ? rng() % 257 : rng() % 8;
        uint32_t nNew = a.IncreaseSymbol(nIndex);
        int32_t nKernel = b.IncrementSymbol(nIndex);
        // The kernel returns one less than the reference, so a reference result of 0 has to come
        // back as -1. The conversion to a signed type before the subtraction makes that -1 and not
        // a huge unsigned number.
        ASSERT_EQ(nKernel, int32_t(nNew) - 1);
        // The models are compared after each step, so a failure names the first increase at which
        // they part.
        ASSERT_TRUE(SameModel(a, b)) << i;
    }
}

// ---------------------------------------------------------------- Huffman trees

TEST_P(EntropyKernels, TreeUpdatesMatchTheReference) {
    std::mt19937 rng(4);
    for (int nRound = 0; nRound < 8; ++nRound) {
        auto a = std::make_unique<OrvixHuffmanTree>();
        auto b = std::make_unique<OrvixHuffmanTree>();
        a->Initialize();
        b->Initialize();
        // Gives an alphabet of 2 to 256 symbols, so v below always fits in a byte.
        uint32_t nAlphabet = 2 + rng() % 255;
        for (int i = 0; i < 30000; ++i) {
            uint32_t v = rng() % nAlphabet;
            if (rng() % 3 == 0) {
                // The new value lies between 0 and the old v, so it stays inside the alphabet: v =
                // 9 becomes something from 0 to 9.
                v = rng() % (1 + v);  // skew towards small values
            }
            // An empty tree counts as having no leaf for v, without a look at its symbol table.
            // The first symbol of each round therefore always goes through the insertion branch.
            int32_t nLeaf = a->IsEmpty() ? -1 : a->m_nSymbolNode[v];
            if (nLeaf == OrvixHuffmanTree::NONE || nLeaf < 0) {
                a->AddSymbol(v);
                b->InsertSymbol(v);
            } else {
                // The reference needs separate steps: raise the leaf's weight, update the tree
                // from that leaf, then normalise if the root's weight has passed ROOT_LIMIT. The
                // root is tested last because the update is what changes it. IncrementAndUpdate
                // has to do all of this in one call.
                ++a->m_nodes[nLeaf].m_nWeight;
                a->UpdateNode(nLeaf);
                if (a->m_nodes[OrvixHuffmanTree::ROOT].m_nWeight > OrvixHuffmanTree::ROOT_LIMIT) {
                    a->Normalize();
                }
                // The leaf index was looked up in tree a. It is valid for b as well, because the
                // previous step proved the symbol tables equal.
                b->IncrementAndUpdate(nLeaf);
            }
            ASSERT_TRUE(SameTree(*a, *b)) << nRound << " " << i;
        }
    }
}

// ---------------------------------------------------------------- bit reads

TEST_P(EntropyKernels, BitReadsMatchTheBitReader) {
    std::mt19937 rng(5);
    for (uint32_t nChunk : {0u, 1u, 3u, 4u, 7u}) {
        // 3001 is not a multiple of 4: after 750 whole words one byte is left, so the last word is
        // partly padding.
        Bytes data = codec_test::RandomBytes(3001, nChunk);
        KernelReader k(data, nChunk);
        ReferenceReader r(data, nChunk);
        const uint32_t nAvailable = 3001 * 8;  // the reader pads three more bytes
        uint32_t nConsumed = 0;
        for (;;) {
            // One step in four reads a single bit, one calls FetchWord, and the other two read 1
            // to 32 bits. Mixing them brings the readers to many different positions inside a
            // word.
            uint32_t nKind = rng() % 4;
            if (nKind == 0) {
                int32_t a = k.ctx.GetBit();
                ASSERT_EQ(a, r.bits.GetBit());
                // A result of 1 is taken as the end of the data, the value that GetBit also gives
                // for an empty source in the next test.
                if (a == 1) {
                    break;
                }
                ++nConsumed;
            } else if (nKind == 1) {
                ASSERT_EQ(k.ctx.FetchWord(), r.bits.FetchWord());
            } else {
                int32_t n = 1 + int32_t(rng() % 32);
                // Tells whether the read lies wholly within the real data. With 24,000 bits
                // consumed, n = 8 ends exactly at 24,008 and is whole; n = 9 is not. Past that
                // point the two readers differ on purpose: the reference returns padded bits and
                // the kernel returns 0.
                bool bWhole = nConsumed + uint32_t(n) <= nAvailable;
                nConsumed += uint32_t(n);
                uint32_t a = k.ctx.GetNBits(n);
                uint32_t b = r.bits.GetBits(n);
                if (bWhole) {
                    ASSERT_EQ(a, b);
                } else {
                    EXPECT_EQ(a, 0u);  // the end of the data: nothing, not a part
                    break;
                }
            }
            // Equal results alone could hide a reader that stands at a different place, so the
            // current word and its count of remaining bits have to agree after each step.
            ASSERT_EQ(k.ctx.m_bits.m_nBitsLeft, r.bits.m_nBitsLeft);
            ASSERT_EQ(k.ctx.m_bits.m_nCurrentWord, r.bits.m_nCurrentWord);
        }
    }
}

TEST_P(EntropyKernels, GetNBitsGivesZeroWhenTheDataRunsOut) {
    KernelReader k({0xAB, 0xCD});
    // Only 16 of the 32 bits exist. The kernel drops them and returns 0, while the reference below
    // returns them in the upper half of the result.
    EXPECT_EQ(k.ctx.GetNBits(32), 0u);
    ReferenceReader r({0xAB, 0xCD});
    EXPECT_EQ(r.bits.GetBits(32), 0xABCD0000u);  // padded, as the bit reader sees it
    KernelReader e({});
    // An empty source shows how each call reports the end: GetNBits by 0, GetBit and FetchWord by
    // 1. The 0 from GetNBits can't be told from 32 real zero bits by its value alone.
    EXPECT_EQ(e.ctx.GetNBits(1), 0u);
    EXPECT_EQ(e.ctx.GetBit(), 1);
    EXPECT_EQ(e.ctx.FetchWord(), 1);
}

// ---------------------------------------------------------------- gamma

TEST_P(EntropyKernels, GammaCodesMatchTheGammaDecoder) {
    std::vector<uint32_t> values;
    // Starts at 1 because a gamma code has no form for 0.
    for (uint32_t v = 1; v < 3000; ++v) {
        values.push_back(v);
    }
    // The large values test long codes: 0xFFFF and 0x10000 lie on either side of the step from 16
    // to 17 significant bits, and 0x80000000 needs all 32.
    for (uint32_t v : {0x7FFFFFFFu, 0x80000000u, 0x12345678u, 0xFFFFu, 0x10000u}) {
        values.push_back(v);
    }
    // Leading zero bits shift the codes by 0, 5, 10 and so on up to 30 bits, so that they cross
    // the 32-bit word boundaries at different places.
    for (uint32_t nOffset = 0; nOffset < 32; nOffset += 5) {
        Bytes data = EncodeBits([&](Orvix::MGLEncodeBitStream& bits) {
            if (nOffset != 0) {
                bits.PutBits(0, int32_t(nOffset));
            }
            for (uint32_t v : values) {
                codec_test::PutGamma(bits, v);
            }
        });
        KernelReader k(data);
        ReferenceReader r(data);
        Orvix::MGLGammaDecodeContext gamma(&r.bits);
        // Both readers have to skip the same leading bits, or the first code would be read from
        // the wrong position.
        if (nOffset != 0) {
            k.ctx.GetNBits(int32_t(nOffset));
            r.bits.GetBits(int32_t(nOffset));
        }
        for (uint32_t v : values) {
            ASSERT_EQ(k.ctx.GetGammaCode(), v);
            ASSERT_EQ(gamma.GetGammaCode(), v);
            ASSERT_EQ(k.ctx.m_bits.m_nBitsLeft, r.bits.m_nBitsLeft);
        }
    }
}

TEST_P(EntropyKernels, GammaEndOfDataIsAllOnes) {
    // The data ends inside a code.
    Bytes data = EncodeBits([](Orvix::MGLEncodeBitStream& bits) {
        bits.PutBits(0xFFFFFFFFu, 32);  // a code that never ends within the data
    });
    KernelReader k(data);
    EXPECT_EQ(k.ctx.GetGammaCode(), 0xFFFFFFFFu);
    // The second call checks that the end is reported again. 0xFFFFFFFF is larger than any value
    // the previous test codes, so it can't be mistaken for one of those.
    EXPECT_EQ(k.ctx.GetGammaCode(), 0xFFFFFFFFu);
}

TEST_P(EntropyKernels, GammaRunsMatchTheGammaDecoder) {
    std::mt19937 rng(6);
    for (int nRound = 0; nRound < 6; ++nRound) {
        std::vector<int8_t> values;
        while (values.size() < 20000) {
            // The first three rounds use runs of 1 to 5 values, the later ones runs of up to 300,
            // so both short and long runs are decoded.
            size_t nRun = 1 + rng() % (nRound < 3 ? 5 : 300);
            bool bZero = rng() % 2 == 0;
            for (size_t i = 0; i < nRun; ++i) {
                // Random values lie between -127 and 127, and 0 is replaced by 1. A bZero run is
                // therefore a run of 1s, and neither 0 nor -128 gets into the input.
                int v = bZero ? 0 : int(rng() % 255) - 127;
                values.push_back(int8_t(v == 0 ? 1 : v));
            }
        }
        Bytes data = EncodeBits(
            [&](Orvix::MGLEncodeBitStream& bits) { codec_test::EncodeGammaRuns(bits, values); });
        KernelReader k(data, uint32_t(nRound));
        ASSERT_EQ(k.ctx.PrepareToDecodeGammaCode(), 0);
        ReferenceReader r(data, uint32_t(nRound));
        Orvix::MGLGammaDecodeContext gamma(&r.bits);
        gamma.PrepareToDecode();
        Bytes a(64), b(64);
        for (;;) {
            // Reads of 1 to 60 bytes fit the 64-byte buffers and end at arbitrary places, so a
            // decoder has to carry its state from one call to the next.
            uint32_t n = 1 + rng() % 60;
            uint32_t na = k.ctx.Decode(a.data(), n);
            uint32_t nb = gamma.Read(b.data(), n);
            ASSERT_EQ(na, nb);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), na), 0);
            // Fewer bytes than asked for means the end of the data. The counts were compared
            // first, so both decoders stop at the same place.
            if (na < n) {
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- Huffman

TEST_P(EntropyKernels, HuffmanBytesMatchTheHuffmanDecoder) {
    // The last input is nothing but zeros: in this scheme a zero is followed by a run length, so
    // it leans almost wholly on the length codes.
    std::vector<Bytes> inputs = {codec_test::RepetitiveBytes(60000, 1),
                                 codec_test::RandomBytes(20000, 2), codec_test::RealText(),
                                 Bytes(5000, 0)};
    std::mt19937 rng(7);
    for (const Bytes& input : inputs) {
        Bytes data = EncodeBits([&](Orvix::MGLEncodeBitStream& bits) {
            codec_test::HuffmanEncoder enc(bits, 1);
            enc.Encode(input);
        });
        KernelReader k(data);
        ASSERT_EQ(k.ctx.PrepareToDecodeHuffmanCode(), 0);
        ReferenceReader r(data);
        Orvix::MGLHuffmanDecodeContext huffman(&r.bits);
        ASSERT_EQ(huffman.PrepareToDecode(1), 0);
        Bytes a(4096), b(4096);
        size_t nTotal = 0;
        while (nTotal < input.size()) {
            // At most 4000 bytes and never more than are left, so both decoders have to deliver
            // exactly n. A read can stop inside a run of zeros, and the next one has to go on with
            // the rest of it.
            uint32_t n = uint32_t(std::min<size_t>(1 + rng() % 4000, input.size() - nTotal));
            uint32_t na = k.ctx.Decode(a.data(), n);
            uint32_t nb = huffman.Read(b.data(), n);
            ASSERT_EQ(na, n);
            ASSERT_EQ(nb, n);
            ASSERT_EQ(std::memcmp(a.data(), input.data() + nTotal, n), 0);
            ASSERT_EQ(std::memcmp(b.data(), input.data() + nTotal, n), 0);
            nTotal += n;
        }
        // Trees 0 to 255 are chosen by the preceding byte, and tree 256 codes the run lengths.
        // Equal trees at the end show that both decoders adapted in the same way.
        for (int t = 0; t < 257; ++t) {
            ASSERT_TRUE(SameTree(k.ctx.m_pTreeBlock->m_trees[t], *huffman.GetTree(t))) << t;
        }
    }
}

TEST_P(EntropyKernels, HuffmanSymbolsAndLengthsMatchOneByOne) {
    std::mt19937 rng(8);
    std::vector<uint32_t> symbols, lengths;
    Bytes data = EncodeBits([&](Orvix::MGLEncodeBitStream& bits) {
        // Symbols and lengths through two trees, coded by the reference
        // encoder's steps: a byte tree and a length tree.
        codec_test::HuffmanEncoder enc(bits, 1);
        Bytes input;
        for (int i = 0; i < 30000; ++i) {
            uint8_t b = uint8_t(rng() % 40);
            input.push_back(b);
            if (b == 0) {
                uint32_t nRun = 1 + rng() % 20;
                for (uint32_t j = 1; j < nRun; ++j) {
                    input.push_back(0);
                }
                // The loop counts bytes, so the rest of the run is added to i. A run of 20 that
                // starts at the last index makes the input 19 bytes longer than 30,000.
                i += int(nRun) - 1;
            }
        }
        enc.Encode(input);
        symbols.assign(input.begin(), input.end());
    });
    KernelReader k(data);
    ReferenceReader r(data);
    Orvix::MGLHuffmanDecodeContext huffman(&r.bits);
    ASSERT_EQ(huffman.PrepareToDecode(1), 0);
    ASSERT_EQ(k.ctx.PrepareToDecodeHuffmanCode(), 0);
    // Walk the byte scheme by hand with the single-symbol kernels.
    OrvixHuffmanTree* pTree = k.ctx.m_pTreeBlock->m_pTrees[0];
    OrvixHuffmanTree* pRef = huffman.GetTree(0);
    size_t i = 0;
    while (i < symbols.size()) {
        uint32_t a = k.ctx.DecodeHuffmanSymbol(pTree);
        uint32_t b = huffman.DecodeSymbol(pRef);
        ASSERT_EQ(a, b);
        ASSERT_EQ(a, symbols[i]);
        ++i;
        if (a == 0) {
            uint32_t la = k.ctx.DecodeHuffmanLength(k.ctx.m_pTreeBlock->m_pTrees[256]);
            uint32_t lb = huffman.DecodeLength(huffman.GetTree(256));
            ASSERT_EQ(la, lb);
            // The length includes the zero already counted, hence the 1 less. For a run of 5 zeros
            // starting at i = 10, i is 11 after the symbol and 15 after this line, the first byte
            // behind the run.
            i += la - 1;
        }
        pTree = k.ctx.m_pTreeBlock->m_pTrees[a];
        pRef = huffman.GetTree(int(a));
    }
}

// ---------------------------------------------------------------- arithmetic

TEST_P(EntropyKernels, SymbolDecodingMatchesTheArithmeticDecoder) {
    std::mt19937 rng(9);
    // Entries of two models coded by the order-1 encoder's arithmetic step.
    std::vector<std::pair<int, uint32_t>> coded;  // (model, symbol)
    Bytes data;
    {
        codec_test::MemoryOutput out;
        Orvix::MGLEncodeBitStream bits(0x4000);
        bits.AttachOutputStream(&out);
        Orvix::MGLOrvixEncodeContext enc(&bits);
        OrvixProbabilityModel models[2];
        models[0].Initialize();
        models[1].Initialize();
        for (int i = 0; i < 50000; ++i) {
            // Model 0 gets four symbols in five, from 0 to 15 only, so its counts grow uneven.
            // Model 1 gets symbols from -1 to 255, which covers all 257 entries.
            int m = rng() % 5 == 0 ? 1 : 0;
            int32_t nSymbol = m == 0 ? int32_t(rng() % 16) : int32_t(rng() % 257) - 1;
            enc.EncodeValue(&models[m], nSymbol);
            coded.emplace_back(m, uint32_t(nSymbol));
        }
        enc.Flush();
        data = out.m_data;
    }
    data.insert(data.end(), 4, 0);  // more bytes after the code, as in an archive
    KernelReader k(data, 5);
    ReferenceReader r(data, 5);
    Orvix::MGLOrvixDecodeContext dec(&r.bits);
    OrvixProbabilityModel km[2], rm[2];
    for (int m = 0; m < 2; ++m) {
        // The models have to start out like the encoder's, since each decoded symbol depends on
        // the counts gathered before it.
        km[m].ResetCounts();
        rm[m].Initialize();
    }
    // Starts both decoders by hand: the first 32 bits fill the code register and the range begins
    // at 0xFFFF. This has to come before the first symbol and after nothing else has been read.
    k.ctx.m_nCode = k.ctx.GetNBits(32);
    k.ctx.m_nRange = 0xFFFF;
    dec.m_nCode = r.bits.GetBits(32);
    dec.m_nRange = 0xFFFF;
    for (size_t i = 0; i < coded.size(); ++i) {
        int m = coded[i].first;
        // Even steps decode an index only, so the test has to count it in the model itself. Odd
        // steps use the call that returns the symbol, and no separate count follows it.
        if (i % 2 == 0) {
            int32_t a = k.ctx.DecodeSymbolIndexFast(&km[m]);
            int32_t b = dec.DecodeSymbolIndex(&rm[m]);
            ASSERT_EQ(a, b) << i;
            km[m].IncrementSymbol(uint32_t(a));
            rm[m].IncreaseSymbol(uint32_t(b));
        } else {
            int32_t a = k.ctx.DecodeSymbolFast(&km[m]);
            int32_t b = dec.DecodeSymbol(&rm[m]);
            ASSERT_EQ(a, b) << i;
            // Only the odd steps can be compared with the encoded symbol, because an index is a
            // position in the model and not a symbol. An error in an even step would still upset
            // the steps after it.
            ASSERT_EQ(a, int32_t(coded[i].second)) << i;
        }
        ASSERT_EQ(k.ctx.m_nCode, dec.m_nCode);
        ASSERT_EQ(k.ctx.m_nRange, dec.m_nRange);
    }
}

TEST_P(EntropyKernels, SymbolDecodingFailsAtTheEndInsteadOfPadding) {
    // The code of one likely symbol: the reference decoder pads zero bits
    // past the end, the kernel gives up when no word can be fetched.
    Bytes data = EncodeBits([](Orvix::MGLEncodeBitStream& bits) { bits.PutBits(0, 32); });
    KernelReader k(data);
    ReferenceReader r(data);
    Orvix::MGLOrvixDecodeContext dec(&r.bits);
    OrvixProbabilityModel km, rm;
    km.ResetCounts();
    rm.Initialize();
    // Takes all 32 bits of the data, so the very next bit that is needed forces a fetch, and that
    // fetch fails.
    k.ctx.m_nCode = k.ctx.GetNBits(32);
    k.ctx.m_nRange = 0xFFFF;
    dec.m_nCode = r.bits.GetBits(32);
    dec.m_nRange = 0xFFFF;
    EXPECT_EQ(dec.DecodeSymbolIndex(&rm), 0);
    EXPECT_EQ(k.ctx.DecodeSymbolIndexFast(&km), -1);
    EXPECT_EQ(k.ctx.DecodeSymbolFast(&km), -1);
    // A range of 0 fails at once.
    k.ctx.m_nRange = 0;
    EXPECT_EQ(k.ctx.DecodeSymbolIndexFast(&km), -1);
}

TEST_P(EntropyKernels, ASymbolThatNeedsNoBitIsDecodedAtTheEnd) {
    // A model in which symbol 0 is so likely that decoding it keeps the
    // range at 0x8000 or more: no renormalisation, so no bit is needed.
    OrvixProbabilityModel km;
    km.ResetCounts();
    for (int i = 0; i < 6000; ++i) {
        km.IncrementSymbol(0);
    }
    ASSERT_EQ(km.m_entries[0].m_nSymbol, 0);
    // The share of the entry times the range has to stay at 0x8000 or more. An entry with 3 of 4
    // counts would give 3 * 65535 / 4 = 49151, which is enough. The product is formed in 64 bits
    // so that it can't overflow.
    ASSERT_GE(uint64_t(km.m_entries[0].m_nCount) * 0xFFFF / km.m_nTotal, 0x8000u);
    // The code register takes the only word; nothing follows it.
    KernelReader k(EncodeBits([](Orvix::MGLEncodeBitStream& bits) { bits.PutBits(0, 32); }));
    k.ctx.m_nCode = k.ctx.GetNBits(32);
    k.ctx.m_nRange = 0xFFFF;
    // Confirms that no bit is left in the current word; without this the test could pass on bits
    // that were still there.
    ASSERT_EQ(k.ctx.m_bits.m_nBitsLeft, 0);
    EXPECT_EQ(k.ctx.DecodeSymbolIndexFast(&km), 0);
    EXPECT_EQ(k.ctx.m_nPadding, 0u);
    // The next symbol of a uniform model needs bits, and there are none.
    OrvixProbabilityModel uniform;
    uniform.ResetCounts();
    EXPECT_EQ(k.ctx.DecodeSymbolIndexFast(&uniform), -1);
}

TEST_P(EntropyKernels, OrderNDecodingMatchesTheOrderNDecoder) {
    // Inputs and their codes, made once for every processor set.
    static const std::vector<std::pair<Bytes, Bytes>> s_cases = [] {
        std::vector<std::pair<Bytes, Bytes>> cases;
        Bytes text = codec_test::RealText();
        text.resize(std::min<size_t>(text.size(), 40000));
        for (const Bytes& input :
             {text, codec_test::RepetitiveBytes(40000, 3), codec_test::RandomBytes(15000, 4)}) {
            codec_test::MemoryOutput out;
            Orvix::MGLEncodeBitStream bits(0x4000);
            bits.AttachOutputStream(&out);
            Orvix::MGLOrvixNEncodeContext enc(&bits);
            enc.PrepareToEncode(nullptr);
            enc.Write(input.data(), uint32_t(input.size()));
            enc.Flush();
            cases.emplace_back(input, out.m_data);
        }
        return cases;
    }();
    for (const auto& [input, code] : s_cases) {
        // The four zero bytes let the kernel fetch words past the code's last one. Without them it
        // could give up near the end, since it doesn't pad by itself.
        KernelReader k(cipher_test::Concat(code, {0, 0, 0, 0}), 1000);
        ASSERT_EQ(k.ctx.PrepareToDecodeOrvixCode(), 0);
        Bytes plain(input.size());
        ASSERT_EQ(k.ctx.Decode(plain.data(), uint32_t(plain.size())), plain.size());
        EXPECT_EQ(plain, input);
    }
}

// ---------------------------------------------------------------- bit shuffle

TEST_P(EntropyKernels, DecodeBSHFBlockInvertsEveryKeyPosition) {
    std::mt19937 rng(10);
    for (const char* pw : {"", "k", "a much longer password of more than thirty-two bytes"}) {
        // Two buffers with the same password, because each keeps its own key position and moves it
        // on with every block.
        ZRIBshfBuffer enc, dec;
        ASSERT_TRUE(enc.SetPassword(pw));
        ASSERT_TRUE(dec.SetPassword(pw));
        for (uint32_t n = 0; n < enc.GetKeyLength(); ++n) {
            uint8_t plain[32];
            for (uint8_t& b : plain) {
                b = uint8_t(rng());
            }
            std::memcpy(enc.m_inputBlock, plain, 32);
            enc.EncodeBSHFBlock();
            std::memcpy(dec.m_inputBlock, enc.m_outputBlock, 32);
            dec.DecodeBSHFBlock();
            ASSERT_EQ(std::memcmp(dec.m_outputBlock, plain, 32), 0) << pw << " " << n;
            // Both directions have to advance the key position alike, or the next block would be
            // decoded with the wrong permutation. After as many blocks as the key is long, the
            // position is back at 0.
            ASSERT_EQ(dec.m_nKeyPosition, enc.m_nKeyPosition);
        }
        EXPECT_EQ(enc.m_nKeyPosition, 0);
    }
}

// Both directions against the permutation read bit by bit, in every set (the
// vector path serves keys of up to 1,024 bytes, the bit loop longer ones).
TEST_P(EntropyKernels, BSHFBlocksMoveEachBitWhereThePermutationSays) {
    std::mt19937 rng(11);
    const std::string strLong(1500, 'x');
    for (const char* pw :
         {"", "k", "a much longer password of more than thirty-two bytes", strLong.c_str()}) {
        ZRIBshfBuffer enc, dec, ref;
        ASSERT_TRUE(enc.SetPassword(pw));
        ASSERT_TRUE(dec.SetPassword(pw));
        ASSERT_TRUE(ref.SetPassword(pw));
        // Three blocks more than the key length take the position past its wrap. The cap keeps the
        // 1,500-byte key to 80 blocks.
        const uint32_t nBlocks = std::min<uint32_t>(enc.GetKeyLength() + 3, 80);
        for (uint32_t b = 0; b < nBlocks; ++b) {
            // Read before the block is encoded, because encoding moves the position on. The third
            // buffer computes the permutation, so the state of the two under test is left alone.
            const uint32_t n = uint32_t(enc.m_nKeyPosition);
            uint8_t p[256];
            ref.ComputePermutation(n, p);
            uint8_t input[32];
            for (uint8_t& v : input) {
                v = uint8_t(rng());
            }
            // Bit 0 is the highest bit of byte 0. For j = 10 this reads byte 1 and shifts it right
            // by 7 - 2 = 5.
            auto bit = [](const uint8_t* q, uint32_t j) {
                return (q[j >> 3] >> (7 - (j & 7))) & 1;
            };
            std::memcpy(enc.m_inputBlock, input, 32);
            enc.EncodeBSHFBlock();
            // The decoder gets the raw input and not the encoder's output, so each direction is
            // checked against the permutation alone and a matching error in both can't cancel out.
            std::memcpy(dec.m_inputBlock, input, 32);
            dec.DecodeBSHFBlock();
            for (uint32_t j = 0; j < 256; ++j) {
                // With p[0] = 9, output bit 0 of the encoder is input bit 9, and output bit 9 of
                // the decoder is input bit 0.
                ASSERT_EQ(bit(enc.m_outputBlock, j), bit(input, p[j])) << pw << " block " << b;
                ASSERT_EQ(bit(dec.m_outputBlock, p[j]), bit(input, j)) << pw << " block " << b;
            }
            // After a block each bit of the map has to be set, in the vector path as in the bit
            // loop.
            for (uint8_t used : enc.m_usedMap) {
                ASSERT_EQ(used, 0xFF);
            }
        }
    }
}
