// Adaptive Huffman decoding of arbitrary bit streams in both modes: the
// register-held fast reader (Read, and ReadNonZero with only the non-zero
// bytes) and the bit-by-bit decoding give the same bytes and leave the
// reader, the trees and the run state alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_gamma_decode.h"

namespace {

// The trees of both decoders (the nodes in use, the leaf entries) and the
// current tree are the same.
bool HuffmanSameTrees(const Orvix::MGLHuffmanDecodeContext& a,
                      const Orvix::MGLHuffmanDecodeContext& b) {
    using Orvix::MGLHuffmanDecodeContext;
    for (int i = 0; i < MGLHuffmanDecodeContext::TREE_COUNT; ++i) {
        if (a.m_nMode == 0 && i != 0 && i != MGLHuffmanDecodeContext::RUN_LENGTH_TREE) {
            continue;
        }
        const OrvixHuffmanTree& ta = *a.GetTree(i);
        const OrvixHuffmanTree& tb = *b.GetTree(i);
        if (ta.m_nNextFree != tb.m_nNextFree || ta.m_nEscapeNode != tb.m_nEscapeNode ||
            std::memcmp(ta.m_nSymbolNode, tb.m_nSymbolNode, sizeof(ta.m_nSymbolNode)) != 0) {
            return false;
        }
        for (int32_t k = ta.m_nNextFree; k <= OrvixHuffmanTree::ROOT; ++k) {
            if (ta.m_nodes[k].m_nWeight != tb.m_nodes[k].m_nWeight ||
                ta.m_nodes[k].m_nLink != tb.m_nodes[k].m_nLink ||
                ta.m_nodes[k].m_nParent != tb.m_nodes[k].m_nParent) {
                return false;
            }
        }
    }
    return a.m_pCurrentTree - a.GetTree(0) == b.m_pCurrentTree - b.GetTree(0) &&
           a.m_nRunLength == b.m_nRunLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes inFast(data + 1, size - 1, nControl & 7);
    codec_fuzz::InputBytes inPlain(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream bitsFast(0x1000), bitsPlain(0x1000);
    bitsFast.AttachInputStream(&inFast);
    bitsPlain.AttachInputStream(&inPlain);
    Orvix::MGLHuffmanDecodeContext fast(&bitsFast), plain(&bitsPlain);
    if (fast.PrepareToDecode((nControl >> 3) & 1) != 0 ||
        plain.PrepareToDecode((nControl >> 3) & 1) != 0) {
        return 0;
    }
    std::vector<uint8_t> outFast(8192), outPlain(8192);
    std::vector<uint32_t> entries(8192);
    uint32_t nPiece = 1 + ((nControl >> 4) & 15) * 500;
    size_t nTotal = 0;
    for (uint32_t nRead = 0; nTotal < codec_fuzz::kOutputLimit; ++nRead) {
        // Read and ReadNonZero in turn; the latter's non-zero bytes are put
        // back at their places, which must rise.
        uint32_t n;
        if (nRead % 2 == 0) {
            n = fast.Read(outFast.data(), nPiece);
        } else {
            uint32_t nStored = 0;
            n = fast.ReadNonZero(nPiece, entries.data(), &nStored);
            if (nStored > n) {
                std::abort();
            }
            std::memset(outFast.data(), 0, n);
            for (uint32_t k = 0; k < nStored; ++k) {
                const uint32_t nAt = entries[k] >> 8;
                if (nAt >= n || (k != 0 && nAt <= (entries[k - 1] >> 8)) ||
                    (entries[k] & 0xFF) == 0) {
                    std::abort();
                }
                outFast[nAt] = uint8_t(entries[k]);
            }
        }
        uint32_t nPlain = plain.ReadBitByBit(outPlain.data(), nPiece);
        if (n != nPlain || std::memcmp(outFast.data(), outPlain.data(), n) != 0 ||
            bitsFast.m_nBitsLeft != bitsPlain.m_nBitsLeft ||
            bitsFast.m_nCurrentWord != bitsPlain.m_nCurrentWord ||
            bitsFast.m_nBytesLeft != bitsPlain.m_nBytesLeft || !HuffmanSameTrees(fast, plain)) {
            std::abort();
        }
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
