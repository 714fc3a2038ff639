// The adaptive Huffman tree of the codec family: at most 257 leaves (the byte
// values, or run lengths, and the escape) in 513 nodes kept in sibling order.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

struct OrvixHuffmanNode {
    uint16_t m_nWeight;
    uint16_t m_nParent;  // 0x8000: none (the root)
    int32_t m_nLink;     // >= 0: first child (the second is the next node);
                         // -1: the escape leaf; else a leaf's value | 0x80000000
};

struct OrvixHuffmanTree {
    enum : int32_t {
        ROOT = 512,
        NODE_COUNT = 513,
        NONE = 0x8000,
        ESCAPE_LINK = -1,
        ROOT_LIMIT = 0x3FFF,  // a root heavier than this is normalised
    };

    OrvixHuffmanNode m_nodes[NODE_COUNT];
    int32_t m_nSymbolNode[256];  // leaf of each byte value (low 8 bits), NONE when absent
    int32_t m_nEscapeNode;       // leaf of the escape, NONE while the tree is empty
    int32_t m_nNextFree;         // lowest node in use: 512 when empty, 0 when full

    // The empty tree.
    QGX_EXPORT void Initialize();
    // Restores sibling order after node i's weight has grown and sums the
    // weights of its ancestors up to the root.
    QGX_EXPORT void UpdateNode(int32_t i);
    // The walk of UpdateNode in the form of the tuned kernel: each ancestor
    // gains 1 instead of being summed (the same result on a sound tree).
    QGX_EXPORT void UpdateNodeFast(int32_t i);
    // A new leaf of weight 1 for the value (the escape too when the tree is empty).
    QGX_EXPORT void AddSymbol(uint32_t nValue);
    // AddSymbol with the kernel update.
    QGX_EXPORT void InsertSymbol(uint32_t nValue);
    // Halves the leaves' weights and rebuilds the tree in sibling order.
    QGX_EXPORT void Normalize();
    // A tuned kernel: the leaf gains 1, UpdateNodeFast, then Normalize when
    // the root's weight has reached 0x4000.
    QGX_EXPORT void IncrementAndUpdate(int32_t nLeaf);

    bool IsEmpty() const { return m_nEscapeNode == NONE; }
    static bool IsLeaf(int32_t nLink) { return nLink < 0; }
    static uint32_t LeafValue(int32_t nLink) { return uint32_t(nLink) & 0x7FFFFFFF; }

private:
    // Points whatever refers to the node at position i back at it: its
    // children's parent fields, or the symbol or escape entry of a leaf.
    void Repoint(int32_t i);
    void SwapWithLighter(int32_t i, int32_t j);
    int32_t FindLighterStretchEnd(int32_t i, bool bBounded) const;
    template <bool kFast>
    void AddSymbolImpl(uint32_t nValue);
};

static_assert(sizeof(OrvixHuffmanNode) == 8);
static_assert(sizeof(OrvixHuffmanTree) == 513 * 8 + 256 * 4 + 8);
