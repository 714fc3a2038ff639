#include "common/base/codec/mgl_gamma_decode.h"

#include <emmintrin.h>

#include <array>
#include <cstring>
#include <type_traits>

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

// The bit reader's state held in registers: the bits of the current word
// and of whole words after it, left-aligned in a 64-bit value with zeros
// below, taken from the reader's buffer and given back to it unread.
struct HfdBits {
    uint64_t nBits;       // the next n bits, first bit at the top
    uint32_t n;           // 0 to 64
    const uint8_t* p;     // the next buffered word
    uint32_t nBytesLeft;  // buffered bytes from p on (whole words)

    void Load(const MGLDecodeBitStream& s) {
        n = uint32_t(s.m_nBitsLeft);
        nBits = n == 0 ? 0 : (uint64_t(s.m_nCurrentWord) << 32) & ~(~uint64_t(0) >> n);
        p = s.m_pReadPointer;
        nBytesLeft = s.m_nBytesLeft;
    }
    // At least 33 bits when the buffer holds them.
    void Top() {
        while (n <= 32 && nBytesLeft >= 4) {
            const uint32_t w = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                               (uint32_t(p[2]) << 8) | uint32_t(p[3]);
            nBits |= uint64_t(w) << (32 - n);
            n += 32;
            p += 4;
            nBytesLeft -= 4;
        }
    }
    // The reader in the state that taking the same bits one by one leaves:
    // the whole words not yet begun are back in its buffer.
    void Store(MGLDecodeBitStream& s) const {
        const uint32_t nWords = n >> 5, nRest = n & 31;
        s.m_pReadPointer = p - 4 * nWords;
        s.m_nBytesLeft = nBytesLeft + 4 * nWords;
        s.m_nBitsLeft = int32_t(nRest);
        s.m_nCurrentWord = nRest == 0 ? 0u : uint32_t(nBits >> 32) & (~0u << (32 - nRest));
    }
    uint32_t Take(uint32_t nCount) {
        const uint32_t v = uint32_t(nBits >> (64 - nCount));
        nBits <<= nCount;
        n -= nCount;
        return v;
    }
};

// A whole gamma code at the top of a window of n bits (left-aligned, the
// first bit at the top): true with its value and length when the code ends
// within the window and its value fits in 32 bits. After the leading 1 the
// code's bits pair up as (value bit, continuation bit); the first continuation
// bit of 0 is found by counting leading zeros, and the value bits are
// gathered by unzipping the odd bits of the window.
inline bool GammaWindowCode(uint64_t nWindow, uint32_t n, uint32_t* pValue, uint32_t* pLength) {
    if (n == 0) {
        return false;
    }
    if ((nWindow >> 63) == 0) {
        *pValue = 1;
        *pLength = 1;
        return true;
    }
    const uint64_t nPairs = nWindow << 1;  // value bits at odd places from the top
    const uint64_t nStops = ~nPairs & 0x5555555555555555ull;
    if (nStops == 0) {
        return false;  // no continuation bit of 0 within the window
    }
    const uint32_t k = uint32_t(__builtin_clzll(nStops) + 1) >> 1;  // value bits
    const uint32_t nLength = 1 + 2 * k;
    if (nLength > n || k > 31) {
        return false;
    }
    // The bits at odd places from the top, packed into the top of 32 bits.
    uint64_t x = (nPairs >> 1) & 0x5555555555555555ull;
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
    const uint32_t nBits = uint32_t(x) >> (32 - k);
    *pValue = (1u << k) | nBits;
    *pLength = nLength;
    return true;
}

// Non-zero values of a run while their codes are short: a sign bit and a
// gamma magnitude that ends within the next 8 bits (at most 15), taken from
// the held bits; the first value with a longer code, or with fewer than 9
// bits left in the reader's buffer, is left to the bit-by-bit reader. The
// number of values stored.
template <class T, uint32_t kMask>
uint32_t GammaShortValues(MGLDecodeBitStream& stream, T* pOut, uint32_t nCount) {
    HfdBits b;
    b.Load(stream);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        if (b.n < 9) {
            b.Top();
            if (b.n < 9) {
                break;
            }
        }
        const GammaEntry& e = kGammaTable[uint32_t(b.nBits >> 55) & 0xFF];
        const uint32_t nSign = uint32_t(b.nBits >> 63);
        uint32_t nMagnitude = e.nValue, nLength = e.nBits;
        if (nLength == 0) {
            // A longer code: whole from the window when it ends there, and
            // its value is one that the bit-by-bit reader keeps.
            if (b.n < 33) {
                b.Top();
            }
            if (!GammaWindowCode(b.nBits << 1, b.n - 1, &nMagnitude, &nLength) ||
                (nMagnitude & kMask) == 0) {
                break;
            }
        }
        // Sign and code may fill all 64 bits: two shifts.
        b.nBits = (b.nBits << 1) << nLength;
        b.n -= 1 + nLength;
        pOut[nDone++] = T(nSign != 0 ? 0u - nMagnitude : nMagnitude);
    }
    if (nDone != 0) {
        b.Store(stream);
    }
    return nDone;
}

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
    {
        // A longer code, or one that goes on into the next buffered words:
        // read whole from the held bits and those words when it ends there.
        HfdBits b;
        b.Load(bits);
        b.Top();
        uint32_t nValue, nLength;
        if (GammaWindowCode(b.nBits, b.n, &nValue, &nLength)) {
            b.nBits <<= nLength;
            b.n -= nLength;
            b.Store(bits);
            return nValue;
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
                // Short codes from the buffered bits, then one value bit by bit.
                const uint32_t nShort =
                    GammaShortValues<T, kMask>(*m_pBitStream, pOut + nDone, m - i);
                nDone += nShort;
                i += nShort;
                if (i == m) {
                    break;
                }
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
      m_pTreeBlock(nullptr),
      m_pCodeTables(nullptr) {}

MGLHuffmanDecodeContext::~MGLHuffmanDecodeContext() {
    if (m_pTreeBlock != nullptr) {
        vsl_stub_free(m_pTreeBlock);
    }
    if (m_pCodeTables != nullptr) {
        vsl_stub_free(m_pCodeTables);
    }
}

namespace {

// Bits looked up at once in the code table of a tree that no longer adapts.
constexpr uint32_t kHfdLookupBits = 10;

}  // namespace

// A tree's codes of up to kHfdLookupBits bits by their bits: the leaf, its
// value and its code length, or for a longer code the inner node its first
// bits reach. A valid table follows its tree's changes (it is patched where
// the tree changes shape).
struct MGLHuffmanDecodeContext::CodeTables {
    enum : uint8_t { LEAF = 0, ESCAPE = 1, INNER = 2, NONE = 3 };
    struct Entry {
        uint32_t nValue;  // a leaf's value
        uint16_t nNode;   // the leaf, or the inner node the bits reach
        uint8_t nBits;    // bits taken
        uint8_t nKind;    // LEAF, ESCAPE, INNER (NONE: the table is not valid)
    };
    // Two codes held whole in the table's bits: a leaf of a value whose low
    // byte is not 0 (so no run length follows it) and the leaf after it.
    // nBits 0: the bits do not begin with such a pair.
    struct Pair {
        uint8_t nFirst, nSecond;  // the two values (a byte tree's)
        uint8_t nFirstBits;       // the first code's length
        uint8_t nBits;            // both codes' length
    };
    struct Table {
        Entry entries[1u << kHfdLookupBits];
        Pair pairs[1u << kHfdLookupBits];
        uint32_t nUses;  // symbols decoded since the table was last dropped
        bool bValid;
        // The pairs follow the entries: made once the entries have served
        // kHfdPairsAfter symbols unchanged, dropped whenever they change.
        bool bPairs;
        uint32_t nPairWait;  // symbols the entries have served unchanged
        void Changed() {
            bPairs = false;
            nPairWait = 0;
        }
    };
    Table tables[2];
};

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
    if (m_pCodeTables != nullptr) {
        for (CodeTables::Table& t : m_pCodeTables->tables) {
            t.bValid = false;
            t.nUses = 0;
            t.Changed();
        }
    }
    m_pCurrentTree = block.m_pTrees[0];
    return 0;
}

int MGLHuffmanDecodeContext::TableSlot(const OrvixHuffmanTree* pTree) const {
    if (m_nMode != 0 || m_pTreeBlock == nullptr) {
        return -1;
    }
    if (pTree == &m_pTreeBlock->m_trees[0]) {
        return 0;
    }
    if (pTree == &m_pTreeBlock->m_trees[RUN_LENGTH_TREE]) {
        return 1;
    }
    return -1;
}

void MGLHuffmanDecodeContext::ForgetTable(const OrvixHuffmanTree* pTree) {
    const int nSlot = TableSlot(pTree);
    if (nSlot >= 0 && m_pCodeTables != nullptr) {
        m_pCodeTables->tables[nSlot].bValid = false;
        m_pCodeTables->tables[nSlot].nUses = 0;
        m_pCodeTables->tables[nSlot].Changed();
    }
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
    ForgetTable(pTree);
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
    ForgetTable(pTree);
    return nValue;
}

uint32_t MGLHuffmanDecodeContext::ReadBitByBit(void* pBuffer, uint32_t nCount) {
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

// ---------------------------------------------------------------- Huffman, the fast reader

namespace {

// Walks from node nNode to a leaf with the held bits: the leaf, or -1 when
// the bits run out first (nothing is taken then). Every step goes to a lower
// position, so the walk ends; past the held bits it reads zeros, and such a
// walk is undone.
inline int32_t HfdWalk(const OrvixHuffmanNode* pNodes, int32_t nNode, HfdBits& b) {
    uint64_t v = b.nBits;
    uint32_t nUsed = 0;
    int32_t nLink = pNodes[nNode].m_nLink;
    do {
        nNode = nLink + int32_t(v >> 63);
        v <<= 1;
        ++nUsed;
        nLink = pNodes[nNode].m_nLink;
    } while (nLink >= 0);
    if (nUsed > b.n) {
        return -1;
    }
    b.nBits = v;
    b.n -= nUsed;
    return nNode;
}

// Points what refers to a node back at its position i: its children's
// parent fields, or the escape or symbol entry of a leaf.
inline void HfdRepoint(OrvixHuffmanTree* pTree, int32_t i, int32_t nLink) {
    if (nLink >= 0) {
        pTree->m_nodes[nLink].m_nParent = uint16_t(i);
        pTree->m_nodes[nLink + 1].m_nParent = uint16_t(i);
    } else if (nLink == OrvixHuffmanTree::ESCAPE_LINK) {
        pTree->m_nEscapeNode = i;
    } else {
        pTree->m_nSymbolNode[nLink & 0xFF] = i;
    }
}

// Node i, grown to weight w, trades places with node j: i takes j's weight
// and contents, j takes weight w and i's contents, and the children or
// leaves of both are pointed at their new parents.
inline void HfdSwapNodes(OrvixHuffmanTree* pTree, int32_t i, int32_t j, uint16_t w) {
    OrvixHuffmanNode& a = pTree->m_nodes[i];
    OrvixHuffmanNode& c = pTree->m_nodes[j];
    const int32_t nLinkI = a.m_nLink, nLinkJ = c.m_nLink;
    a.m_nWeight = c.m_nWeight;
    a.m_nLink = nLinkJ;
    c.m_nWeight = w;
    c.m_nLink = nLinkI;
    HfdRepoint(pTree, i, nLinkJ);
    HfdRepoint(pTree, j, nLinkI);
}

// The last position j >= i, at most ROOT - 1, whose node and those between
// are lighter than w (node i itself is not looked at). Mostly the next node
// is not lighter; longer stretches are measured eight nodes at a time by
// their weights, then by doubling steps and halving.
inline int32_t HfdLighterStretchEnd(const OrvixHuffmanNode* pNodes, int32_t i, uint16_t w) {
    constexpr int32_t kLast = OrvixHuffmanTree::ROOT - 1;
    if (i >= kLast || pNodes[i + 1].m_nWeight >= w) {
        return i;
    }
    ++i;  // lighter
    if (i + 8 <= kLast) {
        // Weights are the low 16 bits of each 8-byte node; unsigned order
        // through the sign bit flipped.
        const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
        const __m128i limit = _mm_xor_si128(_mm_set1_epi16(int16_t(w - 1)), flip);
        uint64_t nMask = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(pNodes + i + 1 + 2 * k));
            const __m128i notLighter = _mm_cmpgt_epi16(_mm_xor_si128(v, flip), limit);
            nMask |= uint64_t(uint32_t(_mm_movemask_epi8(notLighter))) << (16 * k);
        }
        // Node i + 1 + m is bit 8 m.
        nMask &= 0x0101010101010101ull;
        if (nMask != 0) {
            return i + (__builtin_ctzll(nMask) >> 3);
        }
        i += 8;
    }
    if (i >= kLast || pNodes[i + 1].m_nWeight >= w) {
        return i;
    }
    int32_t lo = i + 1, nStep = 1, hi;
    for (;;) {
        hi = lo + nStep;
        if (hi > kLast) {
            hi = kLast + 1;
            break;
        }
        if (pNodes[hi].m_nWeight >= w) {
            break;
        }
        lo = hi;
        nStep <<= 1;
    }
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) >> 1;
        if (pNodes[mid].m_nWeight < w) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// OrvixHuffmanTree::UpdateNode for the trees that the tree operations make:
// weights never fall from one position to the next and every inner node
// weighs what its children weigh together, so each parent gains one.
// Positions whose node has changed (a table's patch list); nCount past the
// room tells that there were more.
struct HfdChanged {
    enum { ROOM = 64 };
    int32_t nAt[ROOM];
    uint32_t nCount = 0;
    void Add(int32_t i) {
        if (nCount < ROOM) {
            nAt[nCount] = i;
        }
        ++nCount;
    }
};

// With a list, the positions of the nodes swapped go into it.
[[gnu::always_inline]] inline void HfdUpdateNode(OrvixHuffmanTree* pTree, int32_t i,
                                                 HfdChanged* pChanged = nullptr) {
    OrvixHuffmanNode* const pNodes = pTree->m_nodes;
    constexpr int32_t kRoot = OrvixHuffmanTree::ROOT;
    uint16_t w = pNodes[i].m_nWeight;
    while (i < kRoot) {
        const int32_t j = HfdLighterStretchEnd(pNodes, i, w);
        if (j != i) {
            if (pChanged != nullptr) {
                pChanged->Add(i);
                pChanged->Add(j);
            }
            HfdSwapNodes(pTree, i, j, w);
            i = j;
        }
        const int32_t p = pNodes[i].m_nParent;
        w = uint16_t(pNodes[p].m_nWeight + 1);
        pNodes[p].m_nWeight = w;
        i = p;
    }
}

// OrvixHuffmanTree::AddSymbol with the update above: the lowest node moves
// up one place and its old position becomes the parent of it and the new
// leaf. The empty and the full tree take the tree's own operation.
inline void HfdAddSymbol(OrvixHuffmanTree* pTree, uint32_t nValue, HfdChanged* pChanged = nullptr) {
    if (pTree->m_nNextFree <= 0 || pTree->IsEmpty()) {
        if (pChanged != nullptr) {
            // A full tree renames its lowest leaf that is not the escape.
            pChanged->Add(pTree->m_nNextFree <= 0 ? (pTree->m_nEscapeNode == 0 ? 1 : 0)
                                                  : OrvixHuffmanTree::ROOT);
        }
        pTree->AddSymbol(nValue);
        return;
    }
    OrvixHuffmanNode* const pNodes = pTree->m_nodes;
    const int32_t f = pTree->m_nNextFree;
    pTree->m_nNextFree = f - 2;
    OrvixHuffmanNode& leaf = pNodes[f - 2];
    leaf.m_nWeight = 1;
    leaf.m_nLink = int32_t(nValue | 0x80000000u);
    pTree->m_nSymbolNode[nValue & 0xFF] = f - 2;
    OrvixHuffmanNode& moved = pNodes[f - 1];
    moved = pNodes[f];
    const int32_t nMovedLink = moved.m_nLink;
    if (nMovedLink >= 0) {
        pNodes[nMovedLink].m_nParent = uint16_t(f - 1);
        pNodes[nMovedLink + 1].m_nParent = uint16_t(f - 1);
    } else if (nMovedLink == OrvixHuffmanTree::ESCAPE_LINK) {
        pTree->m_nEscapeNode = f - 1;
    } else {
        pTree->m_nSymbolNode[nMovedLink & 0xFF] = f - 1;
    }
    OrvixHuffmanNode& parent = pNodes[f];
    parent.m_nWeight = uint16_t(moved.m_nWeight + 1);
    parent.m_nLink = f - 2;
    leaf.m_nParent = uint16_t(f);
    moved.m_nParent = uint16_t(f);
    if (pChanged != nullptr) {
        pChanged->Add(f - 2);
        pChanged->Add(f - 1);
        pChanged->Add(f);
    }
    HfdUpdateNode(pTree, f, pChanged);
}

// The table entries under node nNode, whose code is the nDepth bits of nCode
// (nDepth at most kHfdLookupBits).
using HfdEntry = MGLHuffmanDecodeContext::CodeTables::Entry;
using HfdTable = MGLHuffmanDecodeContext::CodeTables::Table;
using HfdKinds = MGLHuffmanDecodeContext::CodeTables;

void HfdFill(const OrvixHuffmanTree* pTree, int32_t nNode, uint32_t nCode, uint32_t nDepth,
             HfdEntry* pEntries) {
    struct Item {
        int32_t nNode;
        uint32_t nCode;
        uint32_t nDepth;
    };
    Item stack[2 * kHfdLookupBits + 2];
    int nTop = 0;
    stack[nTop++] = Item{nNode, nCode, nDepth};
    while (nTop > 0) {
        const Item it = stack[--nTop];
        const int32_t nLink = pTree->m_nodes[it.nNode].m_nLink;
        if (nLink < 0 || it.nDepth == kHfdLookupBits) {
            const uint32_t nSpan = 1u << (kHfdLookupBits - it.nDepth);
            const uint32_t nFirst = it.nCode << (kHfdLookupBits - it.nDepth);
            const uint8_t nKind = nLink >= 0                               ? HfdKinds::INNER
                                  : nLink == OrvixHuffmanTree::ESCAPE_LINK ? HfdKinds::ESCAPE
                                                                           : HfdKinds::LEAF;
            const HfdEntry e{nLink < 0 ? OrvixHuffmanTree::LeafValue(nLink) : 0u,
                             uint16_t(it.nNode), uint8_t(it.nDepth), nKind};
            for (uint32_t k = 0; k < nSpan; ++k) {
                pEntries[nFirst + k] = e;
            }
            continue;
        }
        stack[nTop++] = Item{nLink + 1, (it.nCode << 1) | 1, it.nDepth + 1};
        stack[nTop++] = Item{nLink, it.nCode << 1, it.nDepth + 1};
    }
}

// The codes of a tree's first kHfdLookupBits bits.
void HfdBuildTable(const OrvixHuffmanTree* pTree, HfdEntry* pEntries) {
    HfdFill(pTree, OrvixHuffmanTree::ROOT, 0, 0, pEntries);
}

// The entries under the changed positions filled again, or the table dropped
// when the list ran over. A position's code is read from its parents; one
// deeper than the table's bits has no entries of its own.
void HfdPatchTable(const OrvixHuffmanTree* pTree, HfdTable* pTable, const HfdChanged& changed) {
    pTable->Changed();
    if (changed.nCount > HfdChanged::ROOM) {
        pTable->bValid = false;
        pTable->nUses = 0;
        return;
    }
    for (uint32_t n = 0; n < changed.nCount; ++n) {
        const int32_t nNode = changed.nAt[n];
        uint32_t nCode = 0, nDepth = 0;
        int32_t i = nNode;
        while (i != OrvixHuffmanTree::ROOT && nDepth <= kHfdLookupBits) {
            const int32_t nParent = pTree->m_nodes[i].m_nParent;
            nCode |= uint32_t(i - pTree->m_nodes[nParent].m_nLink) << nDepth;
            ++nDepth;
            i = nParent;
        }
        if (nDepth <= kHfdLookupBits) {
            HfdFill(pTree, nNode, nCode, nDepth, pTable->entries);
        }
    }
}

// The entries of a table that is not valid: every lookup goes the long way.
constexpr std::array<HfdEntry, (1u << kHfdLookupBits)> MakeHfdNoTable() {
    std::array<HfdEntry, (1u << kHfdLookupBits)> a{};
    for (HfdEntry& e : a) {
        e = HfdEntry{0, 0, 0, HfdKinds::NONE};
    }
    return a;
}
constexpr std::array<HfdEntry, (1u << kHfdLookupBits)> kHfdNoTable = MakeHfdNoTable();

// The entries the quick lookup reads for a table.
inline const HfdEntry* HfdQuickEntries(const HfdTable* pTable) {
    return pTable != nullptr && pTable->bValid ? pTable->entries : kHfdNoTable.data();
}

// Symbols a valid table serves unchanged before its pairs are made (making
// them reads the entries twice over).
constexpr uint32_t kHfdPairsAfter = 4096;

using HfdPair = MGLHuffmanDecodeContext::CodeTables::Pair;

// The pairs of a valid table from its entries. The bits after a first code
// of f bits are the index shifted up by f, the f bits shifted in unknown: a
// second code of at most kHfdLookupBits - f bits is the same entry whatever
// they are.
void HfdBuildPairs(HfdTable* pTable) {
    constexpr uint32_t kMask = (1u << kHfdLookupBits) - 1;
    for (uint32_t i = 0; i <= kMask; ++i) {
        const HfdEntry& a = pTable->entries[i];
        HfdPair pair{0, 0, 0, 0};
        if (a.nKind == HfdKinds::LEAF && uint8_t(a.nValue) != 0 && a.nBits < kHfdLookupBits) {
            const HfdEntry& b = pTable->entries[(i << a.nBits) & kMask];
            if (b.nKind == HfdKinds::LEAF && a.nBits + b.nBits <= kHfdLookupBits) {
                pair = HfdPair{uint8_t(a.nValue), uint8_t(b.nValue), a.nBits,
                               uint8_t(a.nBits + b.nBits)};
            }
        }
        pTable->pairs[i] = pair;
    }
    pTable->bPairs = true;
}

// The pairs of a table, or null while it has none.
inline const HfdPair* HfdPairsOf(const HfdTable* pTable) {
    return pTable != nullptr && pTable->bValid && pTable->bPairs ? pTable->pairs : nullptr;
}

constexpr uint32_t kHfdSlow = 0xFFFFFFFFu;  // the bit-by-bit path decodes this symbol
// Symbols a mode-0 tree decodes after it has stopped adapting before its code
// table is built.
constexpr uint32_t kHfdTableAfter = 1;

// One symbol of a tree (a byte, or with kLength a run length) with the held
// bits, or kHfdSlow when the bits run out first (nothing is taken then);
// END_OF_DATA for a length escape whose gamma code ends the data. Mode 0
// trees that have stopped adapting are looked up in their code table, which
// a new symbol patches.
template <bool kLength, bool bAdaptAlways>
inline uint32_t HfdDecode(MGLHuffmanDecodeContext& ctx, OrvixHuffmanTree* pTree, HfdTable* pTable,
                          HfdBits& b) {
    OrvixHuffmanNode* const pNodes = pTree->m_nodes;
    OrvixHuffmanNode& root = pNodes[OrvixHuffmanTree::ROOT];
    // The root's link tells an empty tree (the same as IsEmpty, on the line
    // the walk reads first).
    if (root.m_nLink != OrvixHuffmanTree::NONE) {
        const bool bFrozen = !bAdaptAlways && root.m_nWeight >= OrvixHuffmanTree::ROOT_LIMIT;
        int32_t nLeaf;
        if (bFrozen && pTable != nullptr && !pTable->bValid && ++pTable->nUses >= kHfdTableAfter) {
            HfdBuildTable(pTree, pTable->entries);
            pTable->bValid = true;
            pTable->Changed();
        }
        if (bFrozen && pTable != nullptr && pTable->bValid && b.n >= kHfdLookupBits) {
            const HfdEntry e = pTable->entries[b.nBits >> (64 - kHfdLookupBits)];
            if (e.nKind != HfdKinds::INNER) {
                b.Take(e.nBits);
                nLeaf = e.nNode;
            } else {
                const HfdBits saved = b;
                b.Take(e.nBits);
                nLeaf = HfdWalk(pNodes, e.nNode, b);
                if (nLeaf < 0) {
                    b = saved;
                    return kHfdSlow;
                }
            }
        } else {
            nLeaf = HfdWalk(pNodes, OrvixHuffmanTree::ROOT, b);
            if (nLeaf < 0) {
                return kHfdSlow;
            }
        }
        const int32_t nLink = pNodes[nLeaf].m_nLink;
        if (!bFrozen) {
            ++pNodes[nLeaf].m_nWeight;
            HfdUpdateNode(pTree, nLeaf);
            if (root.m_nWeight > OrvixHuffmanTree::ROOT_LIMIT) {
                pTree->Normalize();
            }
        }
        if (nLink != OrvixHuffmanTree::ESCAPE_LINK) {
            return OrvixHuffmanTree::LeafValue(nLink);
        }
    }
    // A new value: eight raw bits, or a gamma-coded length.
    uint32_t nValue;
    if (!kLength && b.n >= 8) {
        nValue = b.Take(8);
    } else {
        MGLDecodeBitStream& stream = *ctx.m_pBitStream;
        b.Store(stream);
        nValue = kLength ? ctx.GetGammaCode() : stream.GetBits(8);
        b.Load(stream);
        if (kLength && (nValue == 0 || nValue >= MGLHuffmanDecodeContext::END_OF_DATA)) {
            return MGLHuffmanDecodeContext::END_OF_DATA;
        }
    }
    // A valid table (its tree has stopped adapting) is patched where the
    // tree has changed.
    if (pTable != nullptr && pTable->bValid) {
        HfdChanged changed;
        HfdAddSymbol(pTree, nValue, &changed);
        HfdPatchTable(pTree, pTable, changed);
    } else {
        HfdAddSymbol(pTree, nValue);
    }
    return nValue;
}

// A symbol from a code table's entries (of a valid table, or kHfdNoTable): a
// leaf of a value whose code is held whole. kHfdSlow otherwise, with nothing
// taken; HfdDecode then decodes the symbol and does whatever else it needs (a
// table is valid only for a tree that has stopped adapting, so nothing else
// is left to do here). Held bits below n are zeros, so a code of at most n
// bits is looked up right also when fewer than the table's bits are held.
[[gnu::always_inline]] inline uint32_t HfdQuick(const HfdEntry* pEntries, HfdBits& b) {
    const HfdEntry& e = pEntries[b.nBits >> (64 - kHfdLookupBits)];
    if (e.nKind != HfdKinds::LEAF || e.nBits > b.n) {
        return kHfdSlow;
    }
    b.nBits <<= e.nBits;
    b.n -= e.nBits;
    return e.nValue;
}

// The swap of an update step: node i has grown to weight w and the nodes
// above it up to j are lighter (weight w - 1). Node i's contents go to j and
// j's to i; the new position of the grown node.
[[gnu::noinline]] int32_t HfdSwapUp(OrvixHuffmanTree* pTree, int32_t i, uint16_t w) {
    OrvixHuffmanNode* const pNodes = pTree->m_nodes;
    const int32_t j = HfdLighterStretchEnd(pNodes, i, w);
    HfdSwapNodes(pTree, i, j, w);
    return j;
}

// A symbol of a tree that adapts, decoded in the reader's loop with the
// held bits: the walk to its leaf, the leaf's weight grown by one with the
// update of HfdUpdateNode (the swaps out of line: about one symbol in eight
// has one), and the rescaling of a root grown past the limit. kHfdSlow, with
// nothing taken and nothing changed, for an empty tree, the escape, a code
// longer than the held bits, and a tree that has stopped adapting (mode 0);
// HfdSlow then decodes the symbol.
//
// A sound tree keeps every weight at least 1 and every inner node the sum of
// its children, so a node below the root is lighter than the root by at
// least its sibling's weight: at the root's children the node above (the
// root) is never lighter, and the update needs no bound on its position.
//
// The walk down notes the nodes it passes. Until a swap moves a node, the
// parent of each node on the way up is the node the walk passed before it,
// so the update climbs through the notes rather than through each node's
// parent field: the weights along the way no longer wait one on another's
// parent load. From a swap on, and for a walk deeper than the notes hold, it
// climbs by the parent fields.
constexpr uint32_t kHfdPathRoom = 32;

[[gnu::always_inline]] inline uint32_t HfdAdaptive(OrvixHuffmanTree* pTree, HfdBits& b) {
    OrvixHuffmanNode* const pNodes = pTree->m_nodes;
    constexpr int32_t kRoot = OrvixHuffmanTree::ROOT;
    int32_t nLink = pNodes[kRoot].m_nLink;
    if (nLink == OrvixHuffmanTree::NONE) {
        return kHfdSlow;
    }
    uint64_t v = b.nBits;
    uint32_t nUsed = 0;
    int32_t nNode = kRoot;
    uint16_t path[kHfdPathRoom];  // path[k]: the node at depth k (the root at 0)
    do {
        path[nUsed & (kHfdPathRoom - 1)] = uint16_t(nNode);
        nNode = nLink + int32_t(v >> 63);
        v <<= 1;
        ++nUsed;
        nLink = pNodes[nNode].m_nLink;
    } while (nLink >= 0);
    if (nUsed > b.n || nLink == OrvixHuffmanTree::ESCAPE_LINK) {
        return kHfdSlow;
    }
    b.nBits = v;
    b.n -= nUsed;
    int32_t i = nNode;
    uint16_t w = uint16_t(pNodes[i].m_nWeight + 1);
    pNodes[i].m_nWeight = w;
    bool bClimbByParents = nUsed >= kHfdPathRoom;
    if (bClimbByParents) {
        if (pNodes[i + 1].m_nWeight < w) {
            i = HfdSwapUp(pTree, i, w);
        }
    } else {
        for (uint32_t k = nUsed; k != 0;) {
            if (pNodes[i + 1].m_nWeight < w) {
                i = HfdSwapUp(pTree, i, w);
                bClimbByParents = true;
                break;
            }
            i = path[--k];
            w = uint16_t(pNodes[i].m_nWeight + 1);
            pNodes[i].m_nWeight = w;
        }
    }
    if (bClimbByParents) {
        // Node i (weight w) has had its swap, if any.
        for (;;) {
            const int32_t p = pNodes[i].m_nParent;
            w = uint16_t(pNodes[p].m_nWeight + 1);
            pNodes[p].m_nWeight = w;
            i = p;
            if (i == kRoot) {
                break;
            }
            if (pNodes[i + 1].m_nWeight < w) {
                i = HfdSwapUp(pTree, i, w);
            }
        }
    }
    if (w > OrvixHuffmanTree::ROOT_LIMIT) {
        pTree->Normalize();
    }
    return OrvixHuffmanTree::LeafValue(nLink);
}

// HfdAdaptive for a tree of either mode: kHfdSlow for a mode-0 tree that has
// stopped adapting.
template <bool kAdaptAlways>
[[gnu::always_inline]] inline uint32_t HfdAdaptiveIfAdapting(OrvixHuffmanTree* pTree, HfdBits& b) {
    if (!kAdaptAlways &&
        pTree->m_nodes[OrvixHuffmanTree::ROOT].m_nWeight >= OrvixHuffmanTree::ROOT_LIMIT) {
        return kHfdSlow;
    }
    return HfdAdaptive(pTree, b);
}

// A symbol (with kLength a run length) through HfdDecode, or bit by bit when
// the held bits run out first; END_OF_DATA at the end of the data.
template <bool kLength, bool kAdapt>
[[gnu::noinline]] uint32_t HfdSlow(MGLHuffmanDecodeContext& ctx, OrvixHuffmanTree* pTree,
                                   HfdTable* pTable, HfdBits& b) {
    uint32_t v = HfdDecode<kLength, kAdapt>(ctx, pTree, pTable, b);
    if (v == kHfdSlow) {
        MGLDecodeBitStream& stream = *ctx.m_pBitStream;
        b.Store(stream);
        v = kLength ? ctx.DecodeLength(pTree) : ctx.DecodeSymbol(pTree);
        b.Load(stream);
    }
    return v;
}

// Where the fast reader puts its bytes: all of them, or only the non-zero
// ones with their places.
struct HfdDenseOut {
    uint8_t* pOut;
    // Mostly short runs: overlapping stores within the run, no call.
    void Zeros(uint32_t nAt, uint32_t n) {
        uint8_t* p = pOut + nAt;
        if (n >= 8 && n <= 16) {
            std::memset(p, 0, 8);
            std::memset(p + n - 8, 0, 8);
        } else if (n >= 4 && n < 8) {
            std::memset(p, 0, 4);
            std::memset(p + n - 4, 0, 4);
        } else if (n < 4) {
            for (uint32_t k = 0; k < n; ++k) {
                p[k] = 0;
            }
        } else {
            std::memset(p, 0, n);
        }
    }
    void Byte(uint32_t nAt, uint32_t v) { pOut[nAt] = uint8_t(v); }
};

struct HfdSparseOut {
    uint32_t* pNext;  // where the next entry goes
    void Zeros(uint32_t, uint32_t) {}
    void Byte(uint32_t nAt, uint32_t v) {
        if (uint8_t(v) != 0) {
            *pNext++ = (nAt << 8) | uint8_t(v);
        }
    }
};

}  // namespace

template <class Out>
uint32_t MGLHuffmanDecodeContext::ReadFast(Out& out, uint32_t nCount) {
    if (nCount == 0 || m_pTreeBlock == nullptr || m_pCurrentTree == nullptr) {
        return 0;
    }
    uint32_t nDone = m_nRunLength < nCount ? m_nRunLength : nCount;
    out.Zeros(0, nDone);
    m_nRunLength -= nDone;
    if (nDone == nCount) {
        return nDone;
    }
    if (m_nMode == 0 && m_pCodeTables == nullptr) {
        m_pCodeTables = static_cast<CodeTables*>(vsl_stub_malloc(sizeof(CodeTables)));
        if (m_pCodeTables != nullptr) {
            for (CodeTables::Table& t : m_pCodeTables->tables) {
                t.bValid = false;
                t.nUses = 0;
                t.Changed();
            }
        }
    }
    MGLDecodeBitStream& stream = *m_pBitStream;
    OrvixHuffmanTree* const* ppTrees = m_pTreeBlock->m_pTrees;
    OrvixHuffmanTree* const pRunTree = ppTrees[RUN_LENGTH_TREE];
    const bool bAdaptAlways = m_nMode != 0;
    // Mode 0 code tables, each for its own tree only (the shared byte tree
    // and the run length tree).
    CodeTables::Table* const pTables =
        m_nMode == 0 && m_pCodeTables != nullptr ? m_pCodeTables->tables : nullptr;
    OrvixHuffmanTree* const pByteTree = &m_pTreeBlock->m_trees[0];
    CodeTables::Table* const pRunTable =
        pTables != nullptr && pRunTree == &m_pTreeBlock->m_trees[RUN_LENGTH_TREE] ? &pTables[1]
                                                                                  : nullptr;
    auto byteTable = [&](const OrvixHuffmanTree* p) {
        return pTables != nullptr && p == pByteTree ? &pTables[0] : nullptr;
    };
    HfdBits b;
    b.Load(stream);
    OrvixHuffmanTree* pTree = m_pCurrentTree;
    uint32_t nRunLength = m_nRunLength;
    // The loop made three times: trees that always adapt (mode 1) never look
    // at code tables; in mode 0 every byte context mostly shares tree 0.
    // Symbols of trees that have stopped adapting are mostly looked up in
    // their tables by HfdQuick, those of trees that adapt decoded and their
    // trees updated by HfdAdaptive in the loop; the rest (new values, codes
    // longer than the held bits, the first symbols of a frozen tree) goes
    // through HfdSlow, out of the loop, on a copy of the held bits. A table's entries are patched
    // in place; only whether it is valid changes in HfdSlow. The loop works on its own copies of
    // the state, which the compiler keeps in registers. With one shared tree that has stopped
    // adapting, a value that no run length follows and the symbol after it are mostly looked up
    // together in the table's pairs: one lookup where the bits of the first would otherwise be
    // waited for before the second is looked up.
    auto run = [&](auto adapt, auto shared) {
        constexpr bool kAdapt = decltype(adapt)::value;
        constexpr bool kShared = decltype(shared)::value;
        constexpr bool kPairs = kShared && !kAdapt;
        HfdBits bits = b;
        Out o = out;
        uint32_t n = nDone, nRest = nRunLength;
        OrvixHuffmanTree* pAt = pTree;
        const HfdEntry* pByteEntries = HfdQuickEntries(byteTable(pAt));
        const HfdEntry* pRunEntries = HfdQuickEntries(pRunTable);
        HfdTable* const pPairTable = kPairs ? byteTable(pAt) : nullptr;
        const HfdPair* pPairs = kPairs ? HfdPairsOf(pPairTable) : nullptr;
        while (n < nCount) {
            if (bits.n <= 32) {
                bits.Top();
            }
            uint32_t nSymbol = kHfdSlow;
            if (kPairs && pPairs != nullptr && n + 1 < nCount) {
                const HfdPair pair = pPairs[bits.nBits >> (64 - kHfdLookupBits)];
                if (pair.nBits != 0 && pair.nBits <= bits.n) {
                    bits.nBits <<= pair.nBits;
                    bits.n -= pair.nBits;
                    o.Byte(n++, pair.nFirst);
                    nSymbol = pair.nSecond;
                }
            }
            if (!kAdapt && nSymbol == kHfdSlow) {
                nSymbol = HfdQuick(pByteEntries, bits);
                if (kPairs && pPairs == nullptr && nSymbol != kHfdSlow && pPairTable != nullptr &&
                    ++pPairTable->nPairWait >= kHfdPairsAfter) {
                    HfdBuildPairs(pPairTable);
                    pPairs = HfdPairsOf(pPairTable);
                }
            }
            if (nSymbol == kHfdSlow) {
                nSymbol = HfdAdaptiveIfAdapting<kAdapt>(pAt, bits);
            }
            if (nSymbol == kHfdSlow) {
                HfdBits t = bits;
                nSymbol = HfdSlow<false, kAdapt>(*this, pAt, byteTable(pAt), t);
                bits = t;
                if (nSymbol == END_OF_DATA) {
                    break;
                }
                pByteEntries = HfdQuickEntries(byteTable(pAt));
                pRunEntries = HfdQuickEntries(pRunTable);
                if (kPairs) {
                    pPairs = HfdPairsOf(pPairTable);
                }
            }
            o.Byte(n++, nSymbol);
            if (nSymbol == 0) {
                if (bits.n <= 32) {
                    bits.Top();
                }
                uint32_t nRun = kAdapt ? kHfdSlow : HfdQuick(pRunEntries, bits);
                if (nRun == kHfdSlow) {
                    nRun = HfdAdaptiveIfAdapting<kAdapt>(pRunTree, bits);
                }
                if (nRun == kHfdSlow) {
                    HfdBits t = bits;
                    nRun = HfdSlow<true, kAdapt>(*this, pRunTree, pRunTable, t);
                    bits = t;
                    if (nRun == END_OF_DATA) {
                        break;
                    }
                    pByteEntries = HfdQuickEntries(byteTable(pAt));
                    pRunEntries = HfdQuickEntries(pRunTable);
                    if (kPairs) {
                        pPairs = HfdPairsOf(pPairTable);
                    }
                }
                nRest = nRun - 1;
                uint32_t nTake = nCount - n;
                if (nTake > nRest) {
                    nTake = nRest;
                }
                o.Zeros(n, nTake);
                n += nTake;
                nRest -= nTake;
            }
            if (!kShared) {
                pAt = ppTrees[nSymbol & 0xFF];
                if (!kAdapt) {
                    pByteEntries = HfdQuickEntries(byteTable(pAt));
                }
            }
        }
        b = bits;
        out = o;
        nDone = n;
        nRunLength = nRest;
        pTree = pAt;
    };
    bool bShared = !bAdaptAlways;
    for (int i = 0; i < 256 && bShared; ++i) {
        bShared = ppTrees[i] == pTree;
    }
    if (bAdaptAlways) {
        run(std::true_type{}, std::false_type{});
    } else if (bShared) {
        run(std::false_type{}, std::true_type{});
    } else {
        run(std::false_type{}, std::false_type{});
    }
    m_nRunLength = nRunLength;
    m_pCurrentTree = pTree;
    b.Store(stream);
    return nDone;
}

uint32_t MGLHuffmanDecodeContext::Read(void* pBuffer, uint32_t nCount) {
    HfdDenseOut out{static_cast<uint8_t*>(pBuffer)};
    return ReadFast(out, nCount);
}

uint32_t MGLHuffmanDecodeContext::ReadNonZero(uint32_t nCount, uint32_t* pEntries,
                                              uint32_t* pnStored) {
    HfdSparseOut out{pEntries};
    const uint32_t nDone = ReadFast(out, nCount);
    *pnStored = uint32_t(out.pNext - pEntries);
    return nDone;
}

}  // namespace Orvix
