#include "common/base/codec/mgl_gamma_decode.h"

#include <array>
#include <cstring>

#include "common/system/s_allocator_hooks.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLGammaDecodeContext, "Orvix::MGLGammaDecodeContext",
                      Orvix::MGLAbstractDecodeContext)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLHuffmanDecodeContext, "Orvix::MGLHuffmanDecodeContext",
                      Orvix::MGLGammaDecodeContext)

namespace Orvix {

namespace {

// Value and length of every gamma code that ends within 8 bits (its
// continuation bit, or the leading bit, at position 7, 5, 3 or 1 is a 0);
// length 0 where the code runs on.
struct GammaEntry {
    uint8_t nValue;
    uint8_t nBits;
};

constexpr std::array<GammaEntry, 256> MakeGammaTable() {
    std::array<GammaEntry, 256> table{};
    for (uint32_t x = 0; x < 256; ++x) {
        if ((x & 0x80) == 0) {
            table[x] = GammaEntry{1, 1};
            continue;
        }
        uint32_t d = 2, g = 0;
        for (int nPair = 0; nPair < 3; ++nPair) {
            uint32_t nData = (x >> (6 - 2 * nPair)) & 1;
            uint32_t nMore = (x >> (5 - 2 * nPair)) & 1;
            g = (g << 1) | nData;
            if (nMore == 0) {
                table[x] = GammaEntry{uint8_t(d + g), uint8_t(3 + 2 * nPair)};
                break;
            }
            d <<= 1;
        }
    }
    return table;
}

constexpr auto kGammaTable = MakeGammaTable();

}  // namespace

// ---------------------------------------------------------------- gamma

MGLGammaDecodeContext::MGLGammaDecodeContext(MGLDecodeBitStream* pBitStream)
    : m_pBitStream(pBitStream), m_nRunKind(0), m_nRunLength(0) {}

void MGLGammaDecodeContext::PrepareToDecode() {
    int32_t nBit = m_pBitStream->GetBit();
    m_nRunKind = nBit == 0 ? 0 : 1;
    m_nRunLength = 0;
}

uint32_t MGLGammaDecodeContext::GetGammaCode() {
    MGLDecodeBitStream& bits = *m_pBitStream;
    if (bits.m_nBitsLeft >= 8) {
        const GammaEntry& e = kGammaTable[bits.m_nCurrentWord >> 24];
        if (e.nBits != 0) {
            bits.m_nCurrentWord <<= e.nBits;
            bits.m_nBitsLeft -= e.nBits;
            return e.nValue;
        }
    }
    int32_t nBit = bits.GetBit();
    if (nBit == 1) {
        return 0;
    }
    if (nBit == 0) {
        return 1;
    }
    uint32_t d = 2, g = 0;
    for (;;) {
        int32_t nData = bits.GetBit();
        if (nData == 1) {
            return 0;
        }
        g = (g << 1) | uint32_t(nData & 1);
        int32_t nMore = bits.GetBit();
        if (nMore == 1) {
            return 0;
        }
        if (nMore == 0) {
            return d + g;
        }
        if (d == 0x80000000u) {
            return 0;  // a 33rd bit: no 32-bit value has this code
        }
        d <<= 1;
    }
}

template <class T, uint32_t kMask>
uint32_t MGLGammaDecodeContext::ReadRuns(T* pOut, uint32_t nCount) {
    if (nCount == 0) {
        return 0;
    }
    if (m_nRunLength == 0) {
        m_nRunLength = GetGammaCode();
        if (m_nRunLength == 0) {
            return 0;
        }
    }
    uint32_t nDone = 0;
    for (;;) {
        uint32_t m = nCount - nDone;
        if (m > m_nRunLength) {
            m = m_nRunLength;
        }
        m_nRunLength -= m;
        if (m_nRunKind == 0) {
            std::memset(pOut + nDone, 0, m * sizeof(T));
            nDone += m;
        } else {
            for (uint32_t i = 0; i < m; ++i) {
                int32_t nSign = m_pBitStream->GetBit();
                if (nSign == 1) {
                    return nDone;
                }
                uint32_t nMagnitude = GetGammaCode();
                if ((nMagnitude & kMask) == 0) {
                    return nDone;
                }
                pOut[nDone++] = T(nSign != 0 ? 0u - nMagnitude : nMagnitude);
            }
        }
        if (nDone == nCount) {
            if (m_nRunLength == 0) {
                m_nRunKind = m_nRunKind == 0 ? 1 : 0;
            }
            return nDone;
        }
        m_nRunKind = m_nRunKind == 0 ? 1 : 0;
        m_nRunLength = GetGammaCode();
        if (m_nRunLength == 0) {
            return nDone;
        }
    }
}

uint32_t MGLGammaDecodeContext::Read(void* pBuffer, uint32_t nCount) {
    return ReadRuns<uint8_t, 0xFF>(static_cast<uint8_t*>(pBuffer), nCount);
}

uint32_t MGLGammaDecodeContext::ReadWords(int16_t* pBuffer, uint32_t nCount) {
    return ReadRuns<int16_t, 0xFFFF>(pBuffer, nCount);
}

// ---------------------------------------------------------------- Huffman

MGLHuffmanDecodeContext::MGLHuffmanDecodeContext(MGLDecodeBitStream* pBitStream)
    : MGLGammaDecodeContext(pBitStream),
      m_nMode(0),
      m_pCurrentTree(nullptr),
      m_pTreeBlock(nullptr) {}

MGLHuffmanDecodeContext::~MGLHuffmanDecodeContext() {
    if (m_pTreeBlock != nullptr) {
        vsl_stub_free(m_pTreeBlock);
    }
}

int MGLHuffmanDecodeContext::PrepareToDecode(int32_t nMode) {
    if (m_pTreeBlock == nullptr) {
        m_pTreeBlock = static_cast<TreeBlock*>(vsl_stub_malloc(sizeof(TreeBlock)));
        if (m_pTreeBlock == nullptr) {
            m_pCurrentTree = nullptr;
            return 1;
        }
    }
    TreeBlock& block = *m_pTreeBlock;
    for (int i = 0; i < TREE_COUNT; ++i) {
        block.m_pTrees[i] = &block.m_trees[i];
    }
    m_nMode = nMode;
    m_nRunLength = 0;
    if (nMode == 0) {
        block.m_trees[0].Initialize();
        block.m_trees[RUN_LENGTH_TREE].Initialize();
        for (int i = 1; i < 256; ++i) {
            block.m_pTrees[i] = &block.m_trees[0];
        }
    } else {
        for (OrvixHuffmanTree& tree : block.m_trees) {
            tree.Initialize();
        }
    }
    m_pCurrentTree = block.m_pTrees[0];
    return 0;
}

int32_t MGLHuffmanDecodeContext::WalkToLeaf(const OrvixHuffmanTree* pTree) {
    int32_t nNode = OrvixHuffmanTree::ROOT;
    do {
        int32_t nBit = m_pBitStream->GetBit();
        if (nBit == 1) {
            return -1;
        }
        nNode = pTree->m_nodes[nNode].m_nLink + (nBit & 1);
    } while (pTree->m_nodes[nNode].m_nLink >= 0);
    return nNode;
}

void MGLHuffmanDecodeContext::Adapt(OrvixHuffmanTree* pTree, int32_t nLeaf) {
    OrvixHuffmanNode& root = pTree->m_nodes[OrvixHuffmanTree::ROOT];
    if (m_nMode != 0 || root.m_nWeight < OrvixHuffmanTree::ROOT_LIMIT) {
        ++pTree->m_nodes[nLeaf].m_nWeight;
        pTree->UpdateNode(nLeaf);
        if (root.m_nWeight > OrvixHuffmanTree::ROOT_LIMIT) {
            pTree->Normalize();
        }
    }
}

uint32_t MGLHuffmanDecodeContext::DecodeSymbol(OrvixHuffmanTree* pTree) {
    if (!pTree->IsEmpty()) {
        int32_t nLeaf = WalkToLeaf(pTree);
        if (nLeaf < 0) {
            return END_OF_DATA;
        }
        int32_t nLink = pTree->m_nodes[nLeaf].m_nLink;
        Adapt(pTree, nLeaf);
        if (nLink != OrvixHuffmanTree::ESCAPE_LINK) {
            return OrvixHuffmanTree::LeafValue(nLink);
        }
    }
    uint32_t nValue = m_pBitStream->GetBits(8);
    pTree->AddSymbol(nValue);
    return nValue;
}

uint32_t MGLHuffmanDecodeContext::DecodeLength(OrvixHuffmanTree* pTree) {
    if (!pTree->IsEmpty()) {
        int32_t nLeaf = WalkToLeaf(pTree);
        if (nLeaf < 0) {
            return END_OF_DATA;
        }
        int32_t nLink = pTree->m_nodes[nLeaf].m_nLink;
        Adapt(pTree, nLeaf);
        if (nLink != OrvixHuffmanTree::ESCAPE_LINK) {
            return OrvixHuffmanTree::LeafValue(nLink);
        }
    }
    uint32_t nValue = GetGammaCode();
    // 0 is the end of the data; lengths above 0x7FFFFFFE cannot be leaves.
    if (nValue == 0 || nValue >= END_OF_DATA) {
        return END_OF_DATA;
    }
    pTree->AddSymbol(nValue);
    return nValue;
}

uint32_t MGLHuffmanDecodeContext::Read(void* pBuffer, uint32_t nCount) {
    if (nCount == 0 || m_pTreeBlock == nullptr || m_pCurrentTree == nullptr) {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = m_nRunLength < nCount ? m_nRunLength : nCount;
    std::memset(pOut, 0, nDone);
    m_nRunLength -= nDone;
    while (nDone < nCount) {
        uint32_t nSymbol = DecodeSymbol(m_pCurrentTree);
        if (nSymbol == END_OF_DATA) {
            break;
        }
        pOut[nDone++] = uint8_t(nSymbol);
        if (nSymbol == 0) {
            uint32_t nRun = DecodeLength(m_pTreeBlock->m_pTrees[RUN_LENGTH_TREE]);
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
        m_pCurrentTree = m_pTreeBlock->m_pTrees[nSymbol & 0xFF];
    }
    return nDone;
}

}  // namespace Orvix
