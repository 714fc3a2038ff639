// The inner loops of the older codec contexts and of the adaptive models:
// bit-shuffle block decryption, model reset and increase, bit reads,
// arithmetic symbol decoding, Huffman tree updates, gamma and Huffman decoding.
// Each gives the results of the operation it stands in for (only the end of
// the data is met differently, as noted); only the model reset depends on
// the processor.
#include <immintrin.h>

#include <cstddef>

#include <cstring>

#include "common/base/codec/orvix_codec_context.h"
#include "common/kernels/vsl_processor.h"

// ---------------------------------------------------------------- bit shuffle

void ZRIBshfBuffer::DecodeBSHFBlock() {
    if (GetKeyLength() == 0) {
        return;
    }
    if (const uint8_t* pTable = NextGather(1)) {
        GatherBlock(pTable, m_inputBlock, m_outputBlock);
        return;
    }
    // Input bit j goes to position p(j), without branches.
    uint8_t scratch[BLOCK_BITS];
    const uint8_t* p = NextPermutation(scratch);
    uint8_t out[BLOCK_BYTES] = {};
    for (uint32_t j = 0; j < BLOCK_BITS; ++j) {
        uint32_t q = p[j];
        uint32_t nBit = (uint32_t(m_inputBlock[j >> 3]) >> (7 - (j & 7))) & 1;
        out[q >> 3] = uint8_t(out[q >> 3] | (nBit << (7 - (q & 7))));
    }
    std::memcpy(m_outputBlock, out, sizeof(out));
}

void ZRIBshfBuffer::DecodeBSHFBlocks(const uint8_t* pIn, uint8_t* pOut, uint32_t nBlocks) {
    if (nBlocks == 0) {
        return;
    }
    for (uint32_t b = 0; b + 1 < nBlocks; ++b, pIn += BLOCK_BYTES, pOut += BLOCK_BYTES) {
        const uint8_t* pTable = GetKeyLength() != 0 ? NextGather(1) : nullptr;
        if (pTable != nullptr) {
            GatherBlock(pTable, pIn, pOut);
        } else {
            std::memcpy(m_inputBlock, pIn, BLOCK_BYTES);
            DecodeBSHFBlock();
            std::memcpy(pOut, m_outputBlock, BLOCK_BYTES);
        }
    }
    std::memcpy(m_inputBlock, pIn, BLOCK_BYTES);
    DecodeBSHFBlock();
    std::memcpy(pOut, m_outputBlock, BLOCK_BYTES);
}

// ---------------------------------------------------------------- models

namespace {

constexpr uint32_t kEntriesOffset = offsetof(OrvixProbabilityModel, m_entries);
constexpr uint32_t kChildrenOffset = offsetof(OrvixProbabilityModel, m_children);
static_assert(kEntriesOffset % 16 == 0 && kChildrenOffset % 16 == 0);
static_assert(offsetof(OrvixProbabilityModel, m_nReserved2) == kEntriesOffset + 256 * 4 + 4);

// One entry or child slot as a 32-bit word: count below, symbol or child above.
constexpr uint32_t Slot(uint32_t nCount, int32_t nUpper) {
    return nCount | (uint32_t(nUpper) << 16);
}

void ResetCountsPlain(OrvixProbabilityModel* m) {
    uint8_t* p = reinterpret_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t w = Slot(1, int32_t(i));
        std::memcpy(p + kEntriesOffset + 4 * i, &w, 4);
    }
    uint32_t nEscape = Slot(1, -1);
    std::memcpy(p + kEntriesOffset + 4 * 256, &nEscape, 4);
    std::memcpy(p + kEntriesOffset + 4 * 257, &nEscape, 4);
    uint32_t nChild = Slot(0, -1);
    for (uint32_t i = 0; i < OrvixProbabilityModel::CHILD_SLOTS; ++i) {
        std::memcpy(p + kChildrenOffset + 4 * i, &nChild, 4);
    }
}

// Entries four at a time, 16 bytes per store, past the caches when the model
// is aligned for it; the escape and the reserved word after it in one 8-byte
// store; then the child slots; a fence ends the streamed stores.
void ResetCountsStreaming(OrvixProbabilityModel* m) {
    uint8_t* p = reinterpret_cast<uint8_t*>(m);
    const bool bAligned = (reinterpret_cast<uintptr_t>(p) & 15) == 0;
    auto store = [bAligned](uint8_t* q, __m128i v) {
        if (bAligned) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(q), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
        }
    };
    __m128i v = _mm_setr_epi32(int(Slot(1, 0)), int(Slot(1, 1)), int(Slot(1, 2)), int(Slot(1, 3)));
    const __m128i step = _mm_set1_epi32(4 << 16);
    for (uint32_t i = 0; i < 256; i += 4) {
        store(p + kEntriesOffset + 4 * i, v);
        v = _mm_add_epi32(v, step);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + kEntriesOffset + 4 * 256),
                     _mm_set1_epi32(int(Slot(1, -1))));
    const __m128i child = _mm_set1_epi32(int(Slot(0, -1)));
    for (uint32_t i = 0; i < OrvixProbabilityModel::CHILD_SLOTS; i += 4) {
        store(p + kChildrenOffset + 4 * i, child);
    }
    _mm_sfence();
}

}  // namespace

void OrvixProbabilityModel::ResetCounts() {
    m_nTotal = ENTRY_LIMIT;
    m_nEntryCount = ENTRY_LIMIT;
    m_nReserved1[0] = m_nReserved1[1] = 0;
    m_nReserved2[1] = m_nReserved2[2] = 0;
    if ((vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0) {
        ResetCountsStreaming(this);
    } else {
        ResetCountsPlain(this);
    }
}

int32_t OrvixProbabilityModel::IncrementSymbol(uint32_t nIndex) {
    return int32_t(IncreaseSymbol(nIndex)) - 1;
}

void OrvixHuffmanTree::IncrementAndUpdate(int32_t nLeaf) {
    ++m_nodes[nLeaf].m_nWeight;
    UpdateNodeFast(nLeaf);
    if (m_nodes[ROOT].m_nWeight >= 0x4000) {
        Normalize();
    }
}

// ---------------------------------------------------------------- bit reads

int OrvixDecodeContext::FetchWord() {
    return m_bits.FetchWord();
}

int32_t OrvixDecodeContext::GetBit() {
    return m_bits.GetBit();
}

uint32_t OrvixDecodeContext::GetNBits(int32_t n) {
    if (n > 32) {
        n = 32;
    }
    int32_t nLeft = m_bits.m_nBitsLeft;
    uint32_t nWord = m_bits.m_nCurrentWord;
    uint32_t nResult = 0;
    while (n > 0) {
        if (nLeft == 0) {
            m_bits.m_nBitsLeft = 0;
            if (m_bits.FetchWord() != 0) {
                return 0;
            }
            nLeft = m_bits.m_nBitsLeft;
            nWord = m_bits.m_nCurrentWord;
        }
        // Once the data has ended, the zero bytes that completed its last
        // word are no data: a request reaching into them gets nothing.
        uint32_t nPadding = m_source.PaddingBytes();
        if (nPadding != 0 &&
            uint64_t(nLeft) + 8 * uint64_t(m_bits.m_nBytesLeft) < uint64_t(n) + 8 * nPadding) {
            m_bits.m_nBitsLeft = 0;
            m_bits.m_nBytesLeft = 0;
            return 0;
        }
        int32_t m = n < nLeft ? n : nLeft;
        if (m == 32) {
            nResult = nWord;
            nWord = 0;
        } else {
            nResult = (nResult << m) | (nWord >> (32 - m));
            nWord <<= m;
        }
        nLeft -= m;
        n -= m;
    }
    m_bits.m_nBitsLeft = nLeft;
    m_bits.m_nCurrentWord = nWord;
    return nResult;
}

// ---------------------------------------------------------------- gamma

uint32_t OrvixDecodeContext::GetGammaCode() {
    constexpr uint32_t kEnd = 0xFFFFFFFF;
    // Within the current word: the first continuation bit that is 0 (they
    // sit at every second place after the leading 1) ends the code.
    if (m_bits.m_nBitsLeft > 0) {
        uint32_t w = m_bits.m_nCurrentWord;
        if ((w >> 31) == 0) {
            m_bits.m_nCurrentWord = w << 1;
            --m_bits.m_nBitsLeft;
            return 1;
        }
        uint32_t nStops = ~w & 0x2AAAAAAAu;
        if (nStops != 0) {
            int32_t nEnd = __builtin_clz(nStops);  // place of the final 0, from the top
            if (nEnd < m_bits.m_nBitsLeft) {
                uint32_t v = 1;
                for (int32_t k = 1; k < nEnd; k += 2) {
                    v = (v << 1) | ((w >> (31 - k)) & 1);
                }
                m_bits.m_nCurrentWord = nEnd == 31 ? 0 : w << (nEnd + 1);
                m_bits.m_nBitsLeft -= nEnd + 1;
                return v;
            }
        }
    }
    // Across words, bit by bit.
    int32_t nBit = GetBit();
    if (nBit == 1) {
        return kEnd;
    }
    if (nBit == 0) {
        return 1;
    }
    uint32_t v = 1;
    for (int nData = 0;; ++nData) {
        int32_t d = GetBit();
        int32_t c = d == 1 ? 1 : GetBit();
        if (d == 1 || c == 1 || nData == 31) {
            return kEnd;
        }
        v = (v << 1) | uint32_t(d & 1);
        if (c == 0) {
            return v;
        }
    }
}

uint32_t OrvixDecodeContext::DecodeGammaRuns(void* pBuffer, uint32_t nCount) {
    constexpr uint32_t kEnd = 0xFFFFFFFF;
    if (nCount == 0 || m_pfnDecode != &OrvixDecodeContext::DecodeGammaRuns) {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    if (m_nRunLength == 0) {
        uint32_t n = GetGammaCode();
        if (n == kEnd) {
            return 0;
        }
        m_nRunLength = n;
    }
    uint32_t nDone = 0;
    for (;;) {
        uint32_t m = nCount - nDone;
        if (m > m_nRunLength) {
            m = m_nRunLength;
        }
        m_nRunLength -= m;
        if (m_nRunKind == 0) {
            std::memset(pOut + nDone, 0, m);
            nDone += m;
        } else {
            for (uint32_t i = 0; i < m; ++i) {
                int32_t nSign = GetBit();
                if (nSign == 1) {
                    return nDone;
                }
                uint32_t nMagnitude = GetGammaCode();
                if (nMagnitude == kEnd || (nMagnitude & 0xFF) == 0) {
                    return nDone;
                }
                pOut[nDone++] = uint8_t((nMagnitude ^ uint32_t(nSign)) - uint32_t(nSign));
            }
        }
        m_nRunKind = ~m_nRunKind;
        if (nDone == nCount) {
            if (m_nRunLength != 0) {
                m_nRunKind = ~m_nRunKind;  // the run goes on in the next call
            }
            return nDone;
        }
        uint32_t n = GetGammaCode();
        if (n == kEnd) {
            m_nRunLength = 0;
            return nDone;
        }
        m_nRunLength = n;
    }
}

// ---------------------------------------------------------------- Huffman

int32_t OrvixDecodeContext::WalkToLeaf(const OrvixHuffmanTree* pTree) {
    int32_t nLeft = m_bits.m_nBitsLeft;
    uint32_t nWord = m_bits.m_nCurrentWord;
    int32_t nNode = OrvixHuffmanTree::ROOT;
    do {
        if (nLeft == 0) {
            m_bits.m_nBitsLeft = 0;
            if (m_bits.FetchWord() != 0) {
                return -1;
            }
            nLeft = m_bits.m_nBitsLeft;
            nWord = m_bits.m_nCurrentWord;
        }
        nNode = pTree->m_nodes[nNode].m_nLink + int32_t(nWord >> 31);
        nWord <<= 1;
        --nLeft;
    } while (pTree->m_nodes[nNode].m_nLink >= 0);
    m_bits.m_nBitsLeft = nLeft;
    m_bits.m_nCurrentWord = nWord;
    return nNode;
}

uint32_t OrvixDecodeContext::DecodeHuffmanSymbol(OrvixHuffmanTree* pTree) {
    if (pTree->m_nodes[OrvixHuffmanTree::ROOT].m_nLink != OrvixHuffmanTree::NONE) {
        int32_t nLeaf = WalkToLeaf(pTree);
        if (nLeaf < 0) {
            return END_OF_DATA;
        }
        int32_t nLink = pTree->m_nodes[nLeaf].m_nLink;
        pTree->IncrementAndUpdate(nLeaf);
        if (nLink != OrvixHuffmanTree::ESCAPE_LINK) {
            return OrvixHuffmanTree::LeafValue(nLink);
        }
    }
    // Escape: 8 raw bits, all of which must be there.
    uint32_t nValue = 0;
    for (int32_t nNeed = 8; nNeed > 0;) {
        if (m_bits.m_nBitsLeft == 0 && m_bits.FetchWord() != 0) {
            return END_OF_DATA;
        }
        int32_t m = nNeed < m_bits.m_nBitsLeft ? nNeed : m_bits.m_nBitsLeft;
        nValue = (nValue << m) | (m_bits.m_nCurrentWord >> (32 - m));
        m_bits.m_nCurrentWord <<= m;
        m_bits.m_nBitsLeft -= m;
        nNeed -= m;
    }
    pTree->InsertSymbol(nValue);
    return nValue;
}

uint32_t OrvixDecodeContext::DecodeHuffmanLength(OrvixHuffmanTree* pTree) {
    if (pTree->m_nodes[OrvixHuffmanTree::ROOT].m_nLink != OrvixHuffmanTree::NONE) {
        int32_t nLeaf = WalkToLeaf(pTree);
        if (nLeaf < 0) {
            return END_OF_DATA;
        }
        int32_t nLink = pTree->m_nodes[nLeaf].m_nLink;
        pTree->IncrementAndUpdate(nLeaf);
        if (nLink != OrvixHuffmanTree::ESCAPE_LINK) {
            return OrvixHuffmanTree::LeafValue(nLink);
        }
    }
    uint32_t nValue = GetGammaCode();
    if (nValue >= END_OF_DATA) {
        return END_OF_DATA;  // the end of the data, or a length no leaf can hold
    }
    pTree->InsertSymbol(nValue);
    return nValue;
}

uint32_t OrvixDecodeContext::DecodeHuffmanBytes(void* pBuffer, uint32_t nCount) {
    if (nCount == 0 || m_pfnDecode != &OrvixDecodeContext::DecodeHuffmanBytes ||
        m_pTreeBlock == nullptr || m_pCurrentTree == nullptr) {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = m_nRunLength < nCount ? m_nRunLength : nCount;
    std::memset(pOut, 0, nDone);
    m_nRunLength -= nDone;
    OrvixHuffmanTree* const* ppTrees = m_pTreeBlock->m_pTrees;
    while (nDone < nCount) {
        uint32_t nSymbol = DecodeHuffmanSymbol(m_pCurrentTree);
        if (nSymbol == END_OF_DATA) {
            break;
        }
        pOut[nDone++] = uint8_t(nSymbol);
        if (nSymbol == 0) {
            uint32_t nRun =
                DecodeHuffmanLength(ppTrees[Orvix::MGLHuffmanDecodeContext::RUN_LENGTH_TREE]);
            if (nRun == END_OF_DATA) {
                break;
            }
            m_nRunLength = nRun - 1;
            uint32_t nTake = nCount - nDone;
            if (nTake > m_nRunLength) {
                nTake = m_nRunLength;
            }
            std::memset(pOut + nDone, 0, nTake);
            nDone += nTake;
            m_nRunLength -= nTake;
        }
        m_pCurrentTree = ppTrees[nSymbol & 0xFF];
    }
    return nDone;
}

// ---------------------------------------------------------------- arithmetic

int32_t OrvixDecodeContext::DecodeSymbolIndexFast(OrvixProbabilityModel* pModel) {
    const uint32_t nTotal = pModel->m_nTotal;
    uint32_t nRange = m_nRange;
    if (nRange == 0 || nTotal == 0) {
        return -1;
    }
    uint32_t t = (m_nCode * nTotal) / nRange;
    // The next word is fetched ahead, but its absence fails the symbol only
    // when the renormalisation below needs a bit: a code that ends on a word
    // boundary, with nothing after it, still yields its last symbol.
    if (m_bits.m_nBitsLeft == 0) {
        m_bits.FetchWord();
    }
    uint32_t nCumulative = 0;
    uint32_t nCount = 0;
    const int32_t i = pModel->LocateTarget(t, &nCumulative, &nCount);
    if (i < 0) {
        return -1;
    }
    uint32_t nCode = m_nCode - ((nCumulative & 0xFFFF) * nRange + nTotal - 1) / nTotal;
    nRange = (nCount * nRange) / nTotal;
    if (nRange == 0) {
        return -1;
    }
    if (nRange < 0x8000) {
        // Shift code and range together until the range's top bit is bit
        // 15, taking as many bits at a time as the current word holds.
        int32_t nShift = __builtin_clz(nRange) - 16;
        nRange <<= nShift;
        int32_t nLeft = m_bits.m_nBitsLeft;
        uint32_t nWord = m_bits.m_nCurrentWord;
        while (nShift > 0) {
            if (nLeft == 0) {
                m_bits.m_nBitsLeft = 0;
                if (m_bits.FetchWord() != 0) {
                    m_nPadding += 32;
                    return -1;
                }
                nLeft = m_bits.m_nBitsLeft;
                nWord = m_bits.m_nCurrentWord;
            }
            int32_t m = nShift < nLeft ? nShift : nLeft;
            nCode = (nCode << m) | (nWord >> (32 - m));
            nWord <<= m;
            nLeft -= m;
            nShift -= m;
        }
        m_bits.m_nBitsLeft = nLeft;
        m_bits.m_nCurrentWord = nWord;
    }
    m_nCode = nCode;
    m_nRange = nRange;
    return i;
}

int32_t OrvixDecodeContext::DecodeSymbolFast(OrvixProbabilityModel* pModel) {
    int32_t nIndex = DecodeSymbolIndexFast(pModel);
    if (nIndex < 0) {
        return -1;
    }
    int32_t nSymbol = pModel->m_entries[nIndex].m_nSymbol;
    pModel->IncrementSymbol(uint32_t(nIndex));
    return nSymbol;
}
