// Gamma and adaptive Huffman decoders over a bit reader.
//
// Interleaved gamma code of a value v >= 1: v = 1 is the bit 0; otherwise,
// with v = 1 b(k-1) ... b(0) in binary, the code is 1 b(k-1), then 1 b(i) for
// each further bit, and a final 0 (2 = 100, 3 = 110, 4 = 10100, 7 = 11110).
#pragma once

#include <cstdint>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_coder_context.h"
#include "common/base/codec/orvix_huffman_tree.h"

namespace Orvix {

// Alternating runs of zeros and of non-zero values; each run length is a
// gamma code, each non-zero value a sign bit (1 negative) and a gamma magnitude.
class MGLGammaDecodeContext : public MGLAbstractDecodeContext {
    VSL_DECLARE_DYNAMIC(MGLGammaDecodeContext)
public:
    QGX_EXPORT explicit MGLGammaDecodeContext(MGLDecodeBitStream* pBitStream);

    // Reads the kind of the first run (1 also when the data has ended).
    QGX_EXPORT void PrepareToDecode();
    // The next gamma value; 0 at the end of the data or for a code whose value
    // does not fit in 32 bits.
    QGX_EXPORT uint32_t GetGammaCode();
    // Decoded bytes; fewer than asked at the end of the data.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;
    // The same runs stored as signed 16-bit values.
    QGX_EXPORT uint32_t ReadWords(int16_t* pBuffer, uint32_t nCount);

    MGLDecodeBitStream* m_pBitStream;  // not owned
    int32_t m_nRunKind;                // 0: a run of zeros; otherwise of non-zero values
    uint32_t m_nRunLength;  // values left in the run (pending zeros of the Huffman decoder)

private:
    template <class T, uint32_t kMask>
    uint32_t ReadRuns(T* pOut, uint32_t nCount);
};

// Bytes coded with adaptive Huffman trees: one per preceding byte (mode not 0,
// rescaled as they grow) or one shared tree that stops adapting (mode 0); a
// zero byte is followed by a run length from a further tree.
class MGLHuffmanDecodeContext : public MGLGammaDecodeContext {
    VSL_DECLARE_DYNAMIC(MGLHuffmanDecodeContext)
public:
    enum : uint32_t { END_OF_DATA = 0x7FFFFFFF };
    enum { TREE_COUNT = 257, RUN_LENGTH_TREE = 256 };

    struct TreeBlock {
        OrvixHuffmanTree* m_pTrees[TREE_COUNT];  // the tree of each context
        OrvixHuffmanTree m_trees[TREE_COUNT];
    };

    QGX_EXPORT explicit MGLHuffmanDecodeContext(MGLDecodeBitStream* pBitStream);
    QGX_EXPORT ~MGLHuffmanDecodeContext() override;
    MGLHuffmanDecodeContext(const MGLHuffmanDecodeContext&) = delete;
    MGLHuffmanDecodeContext& operator=(const MGLHuffmanDecodeContext&) = delete;

    // Allocates the trees on first use and resets them; 0, or 1 when the
    // trees cannot be allocated (every read then produces nothing).
    QGX_EXPORT int PrepareToDecode(int32_t nMode);
    // A byte symbol, or END_OF_DATA.
    QGX_EXPORT uint32_t DecodeSymbol(OrvixHuffmanTree* pTree);
    // A run length (1 to 0x7FFFFFFE), or END_OF_DATA.
    QGX_EXPORT uint32_t DecodeLength(OrvixHuffmanTree* pTree);
    // Decoded bytes with the reader's bits held in a 64-bit register and, for
    // a mode-0 tree that has stopped adapting, a code table looked up ten
    // bits at a time; fewer than asked at the end of the data.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;
    // Read without writing the zero bytes: each non-zero byte of the nCount
    // is stored as its place among them (bits 8 and up, so nCount is below
    // 2^24) and its value (low 8 bits), in order, and *pnStored tells how
    // many; pEntries has room for nCount. The bytes produced, the reader, the
    // trees and the run state are as Read leaves them.
    QGX_EXPORT uint32_t ReadNonZero(uint32_t nCount, uint32_t* pEntries, uint32_t* pnStored);
    // The same bytes decoded one bit at a time through DecodeSymbol and
    // DecodeLength: the reference that Read keeps to.
    QGX_EXPORT uint32_t ReadBitByBit(void* pBuffer, uint32_t nCount);

    OrvixHuffmanTree* GetTree(int nIndex) const { return m_pTreeBlock->m_pTrees[nIndex]; }

    // The code tables of Read (defined where Read is).
    struct CodeTables;

    int32_t m_nMode;
    OrvixHuffmanTree* m_pCurrentTree;
    TreeBlock* m_pTreeBlock;  // owned, from vsl_stub_malloc

private:
    CodeTables* m_pCodeTables;  // owned, made by the first mode-0 Read

    // Read and ReadNonZero, by where the bytes go.
    template <class Out>
    uint32_t ReadFast(Out& out, uint32_t nCount);

    // The code table slot of a mode-0 tree (the shared byte tree 0, the run
    // length tree 1), or -1.
    int TableSlot(const OrvixHuffmanTree* pTree) const;
    // Drops the code table of a tree whose shape has changed.
    void ForgetTable(const OrvixHuffmanTree* pTree);
    // Walks from the root to a leaf: the leaf's index, or -1 at the end of the data.
    int32_t WalkToLeaf(const OrvixHuffmanTree* pTree);
    // The weight update of a decoded leaf.
    void Adapt(OrvixHuffmanTree* pTree, int32_t nLeaf);
};

}  // namespace Orvix
