#include "common/base/codec/orvix_huffman_tree.h"

void OrvixHuffmanTree::Initialize() {
    for (int32_t& n : m_nSymbolNode) {
        n = NONE;
    }
    m_nEscapeNode = NONE;
    m_nNextFree = ROOT;
    m_nodes[ROOT].m_nWeight = 0;
    m_nodes[ROOT].m_nParent = NONE;
    m_nodes[ROOT].m_nLink = NONE;
}

void OrvixHuffmanTree::Repoint(int32_t i) {
    int32_t nLink = m_nodes[i].m_nLink;
    if (nLink >= 0) {
        m_nodes[nLink].m_nParent = uint16_t(i);
        m_nodes[nLink + 1].m_nParent = uint16_t(i);
    } else if (nLink == ESCAPE_LINK) {
        m_nEscapeNode = i;
    } else {
        m_nSymbolNode[nLink & 0xFF] = i;
    }
}

int32_t OrvixHuffmanTree::FindLighterStretchEnd(int32_t i, bool bBounded) const {
    uint16_t w = m_nodes[i].m_nWeight;
    int32_t j = i;
    int32_t nLimit = bBounded ? ROOT - 1 : ROOT;
    while (j < nLimit && m_nodes[j + 1].m_nWeight < w) {
        ++j;
    }
    return j;
}

void OrvixHuffmanTree::SwapWithLighter(int32_t i, int32_t j) {
    OrvixHuffmanNode& a = m_nodes[i];
    OrvixHuffmanNode& b = m_nodes[j];
    uint16_t w = a.m_nWeight;
    int32_t l = a.m_nLink;
    a.m_nWeight = b.m_nWeight;
    a.m_nLink = b.m_nLink;
    b.m_nWeight = w;
    b.m_nLink = l;
    Repoint(i);
    Repoint(j);
}

void OrvixHuffmanTree::UpdateNode(int32_t i) {
    while (i < ROOT) {
        int32_t j = FindLighterStretchEnd(i, true);
        if (j != i) {
            SwapWithLighter(i, j);
            i = j;
        }
        int32_t p = m_nodes[i].m_nParent;
        int32_t c = m_nodes[p].m_nLink;
        m_nodes[p].m_nWeight = uint16_t(m_nodes[c].m_nWeight + m_nodes[c + 1].m_nWeight);
        i = p;
    }
}

void OrvixHuffmanTree::UpdateNodeFast(int32_t i) {
    while (i < ROOT) {
        int32_t j = FindLighterStretchEnd(i, false);
        if (j != i) {
            SwapWithLighter(i, j);
            i = j;
        }
        int32_t p = m_nodes[i].m_nParent;
        ++m_nodes[p].m_nWeight;
        i = p;
    }
}

template <bool kFast>
void OrvixHuffmanTree::AddSymbolImpl(uint32_t nValue) {
    int32_t nLeafLink = int32_t(nValue | 0x80000000u);
    if (m_nNextFree <= 0) {
        // Every node is in use: the lowest leaf that is not the escape takes
        // the value and nothing else changes.
        m_nodes[m_nEscapeNode == 0 ? 1 : 0].m_nLink = nLeafLink;
        return;
    }
    int32_t f = m_nNextFree;
    m_nNextFree = f - 2;
    OrvixHuffmanNode& leaf = m_nodes[f - 2];
    leaf.m_nWeight = 1;
    leaf.m_nLink = nLeafLink;
    m_nSymbolNode[nValue & 0xFF] = f - 2;
    if (IsEmpty()) {
        OrvixHuffmanNode& esc = m_nodes[f - 1];
        esc.m_nWeight = 1;
        esc.m_nLink = ESCAPE_LINK;
        leaf.m_nParent = uint16_t(f);
        esc.m_nParent = uint16_t(f);
        m_nodes[f].m_nWeight = 2;
        m_nodes[f].m_nLink = f - 2;
        m_nEscapeNode = f - 1;
        return;
    }
    // The lowest node (always a leaf) moves up one place and its old position
    // becomes the parent of it and the new leaf.
    OrvixHuffmanNode& moved = m_nodes[f - 1];
    moved = m_nodes[f];
    Repoint(f - 1);
    OrvixHuffmanNode& parent = m_nodes[f];
    parent.m_nWeight = uint16_t(moved.m_nWeight + 1);
    parent.m_nLink = f - 2;
    leaf.m_nParent = uint16_t(f);
    moved.m_nParent = uint16_t(f);
    if (kFast) {
        UpdateNodeFast(f);
    } else {
        UpdateNode(f);
    }
}

void OrvixHuffmanTree::AddSymbol(uint32_t nValue) {
    AddSymbolImpl<false>(nValue);
}

void OrvixHuffmanTree::InsertSymbol(uint32_t nValue) {
    AddSymbolImpl<true>(nValue);
}

void OrvixHuffmanTree::Normalize() {
    // Halve the leaves and pack them, in order, into the top positions.
    int32_t nTop = ROOT;
    for (int32_t i = ROOT - 1; i >= m_nNextFree; --i) {
        if (IsLeaf(m_nodes[i].m_nLink)) {
            --nTop;
            m_nodes[nTop].m_nWeight = uint16_t((m_nodes[i].m_nWeight + 1) >> 1);
            m_nodes[nTop].m_nLink = m_nodes[i].m_nLink;
        }
    }
    int32_t nLeaves = ROOT - nTop;
    if (nLeaves == 0) {
        return;
    }
    // The queue of items still to be placed, lightest first: a leaf (its
    // link) or a placed pair (the position of its first child).
    struct Item {
        uint16_t nWeight;
        int32_t nLink;
    };
    Item queue[257];
    int32_t nHead = 0;
    int32_t nCount = 0;
    for (int32_t i = nTop; i < ROOT; ++i) {
        queue[nCount++] = Item{m_nodes[i].m_nWeight, m_nodes[i].m_nLink};
    }
    int32_t nPlace = m_nNextFree;
    while (nCount - nHead > 1) {
        // The two lightest items become a pair at the next free positions.
        for (int k = 0; k < 2; ++k) {
            const Item& it = queue[nHead++];
            m_nodes[nPlace + k].m_nWeight = it.nWeight;
            m_nodes[nPlace + k].m_nLink = it.nLink;
            Repoint(nPlace + k);
        }
        Item parent{uint16_t(m_nodes[nPlace].m_nWeight + m_nodes[nPlace + 1].m_nWeight), nPlace};
        nPlace += 2;
        // Insert before the first item that is not lighter. The consumed head
        // makes room: shift the lighter items down by one.
        int32_t k = nHead;
        while (k < nCount && queue[k].nWeight < parent.nWeight) {
            ++k;
        }
        for (int32_t m = nHead; m < k; ++m) {
            queue[m - 1] = queue[m];
        }
        --nHead;
        queue[k - 1] = parent;
    }
    // The last item is the root.
    m_nodes[ROOT].m_nWeight = queue[nHead].nWeight;
    m_nodes[ROOT].m_nLink = queue[nHead].nLink;
    m_nodes[ROOT].m_nParent = NONE;
    Repoint(ROOT);
}
