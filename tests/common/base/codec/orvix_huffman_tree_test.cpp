/*
 * Drives an adaptive Huffman tree through growth, weight updates and halving, and checks its raw
 * node and lookup tables along the way. Tests build trees with NewTree and, once a symbol is in,
 * walk them with ExpectSound. Order matters: a symbol first enters by AddSymbol or InsertSymbol;
 * later occurrences look up its leaf, add 1 to the weight and then call UpdateNode or
 * UpdateNodeFast. Those calls may move leaves, so the index is looked up afresh each time. The
 * caller also watches the root weight and calls Normalize.
 */
#include "common/base/codec/orvix_huffman_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using HuffTree = OrvixHuffmanTree;

// Sibling order, parent links, summed weights and the leaf tables.
void ExpectSound(const HuffTree& t, bool bByteTree = true) {
    // The tree must already hold a symbol: an empty root carries the link 0x8000, which the walk
    // would take for a child index. A failed ASSERT leaves just this helper, and the calling test
    // goes on.
    const int32_t nFree = t.m_nNextFree;
    // A new symbol takes two nodes, so the free mark goes 512, 510, 508 and so on.
    ASSERT_EQ((HuffTree::ROOT - nFree) % 2, 0);
    ASSERT_EQ(t.m_nodes[HuffTree::ROOT].m_nParent, HuffTree::NONE);
    int nLeaves = 0;
    for (int32_t i = nFree; i <= HuffTree::ROOT; ++i) {
        const OrvixHuffmanNode& n = t.m_nodes[i];
        if (i > nFree) {
            ASSERT_LE(t.m_nodes[i - 1].m_nWeight, n.m_nWeight) << "sibling order at " << i;
        }
        if (i < HuffTree::ROOT) {
            const OrvixHuffmanNode& p = t.m_nodes[n.m_nParent];
            ASSERT_GT(n.m_nParent, i);
            ASSERT_TRUE(p.m_nLink == i || p.m_nLink + 1 == i) << i;
        }
        if (n.m_nLink >= 0) {
            ASSERT_LT(n.m_nLink + 1, i);
            ASSERT_GE(n.m_nLink, nFree);
            ASSERT_EQ(t.m_nodes[n.m_nLink].m_nParent, i);
            ASSERT_EQ(t.m_nodes[n.m_nLink + 1].m_nParent, i);
            ASSERT_EQ(n.m_nWeight,
                      t.m_nodes[n.m_nLink].m_nWeight + t.m_nodes[n.m_nLink + 1].m_nWeight);
        } else {
            ++nLeaves;
            ASSERT_GE(n.m_nWeight, 1);
            // The escape link is -1, whose low byte is 255, so it must be told apart before the
            // low byte serves as a table index. Trees with run lengths skip the table check, since
            // 256 would land on slot 0.
            if (n.m_nLink == HuffTree::ESCAPE_LINK) {
                ASSERT_EQ(t.m_nEscapeNode, i);
            } else if (bByteTree) {
                ASSERT_EQ(t.m_nSymbolNode[n.m_nLink & 0xFF], i);
            }
        }
    }
    // With the free mark at 508, five nodes are in use and (512 - 508) / 2 + 1 = 3 are leaves: two
    // symbols and the escape.
    ASSERT_EQ(nLeaves, (HuffTree::ROOT - nFree) / 2 + 1);
}

std::unique_ptr<HuffTree> NewTree() {
    auto t = std::make_unique<HuffTree>();
    // The fill makes any field that Initialize leaves alone show up, and gives two trees the same
    // bytes everywhere, which a memcmp of them needs.
    std::memset(t.get(), 0x5A, sizeof(HuffTree));
    t->Initialize();
    return t;
}

}  // namespace

TEST(OrvixHuffmanTree, InitializeGivesAnEmptyTree) {
    auto t = NewTree();
    EXPECT_TRUE(t->IsEmpty());
    EXPECT_EQ(t->m_nNextFree, 512);
    EXPECT_EQ(t->m_nodes[512].m_nWeight, 0);
    EXPECT_EQ(t->m_nodes[512].m_nParent, 0x8000);
    EXPECT_EQ(t->m_nodes[512].m_nLink, 0x8000);
    for (int32_t n : t->m_nSymbolNode) {
        EXPECT_EQ(n, 0x8000);
    }
}

TEST(OrvixHuffmanTree, FirstSymbolBringsTheEscape) {
    auto t = NewTree();
    t->AddSymbol('Q');
    EXPECT_EQ(t->m_nNextFree, 510);
    // A set top bit makes a leaf's link negative, while an inner node holds the index of its lower
    // child.
    EXPECT_EQ(t->m_nodes[510].m_nLink, int32_t(0x80000000u | 'Q'));
    EXPECT_EQ(t->m_nodes[510].m_nWeight, 1);
    EXPECT_EQ(t->m_nodes[511].m_nLink, -1);
    EXPECT_EQ(t->m_nodes[511].m_nWeight, 1);
    EXPECT_EQ(t->m_nodes[512].m_nWeight, 2);
    EXPECT_EQ(t->m_nodes[512].m_nLink, 510);
    EXPECT_EQ(t->m_nEscapeNode, 511);
    EXPECT_EQ(t->m_nSymbolNode[static_cast<int>('Q')], 510);
    ExpectSound(*t);
}

TEST(OrvixHuffmanTree, SecondSymbolSplitsTheLowestLeaf) {
    auto t = NewTree();
    t->AddSymbol(1);
    t->AddSymbol(2);
    // The lowest leaf (symbol 1) moved up one; its old place is the new parent.
    EXPECT_EQ(t->m_nNextFree, 508);
    // Symbol 1, symbol 2 and the escape weigh 1 each.
    EXPECT_EQ(t->m_nodes[512].m_nWeight, 3);
    ExpectSound(*t);
    EXPECT_EQ(t->m_nodes[t->m_nSymbolNode[2]].m_nWeight, 1);
    EXPECT_EQ(t->m_nodes[t->m_nSymbolNode[1]].m_nWeight, 1);
}

TEST(OrvixHuffmanTree, RandomGrowthKeepsSiblingOrder) {
    std::mt19937 rng(11);
    for (int round = 0; round < 4; ++round) {
        auto t = NewTree();
        bool bSeen[256] = {};
        for (int step = 0; step < 20000; ++step) {
            // Round 0 keeps to 16 symbols, so a small tree gets heavy weights; the other rounds
            // fill the tree with up to 256.
            uint32_t s = rng() % (round == 0 ? 16 : 256);
            if (!bSeen[s]) {
                bSeen[s] = true;
                t->AddSymbol(s);
            } else {
                int32_t nLeaf = t->m_nSymbolNode[s];
                ++t->m_nodes[nLeaf].m_nWeight;
                t->UpdateNode(nLeaf);
                if (t->m_nodes[512].m_nWeight > 0x3FFF) {
                    t->Normalize();
                }
            }
            if (step % 503 == 0) {
                ExpectSound(*t);
            }
        }
        ExpectSound(*t);
    }
}

TEST(OrvixHuffmanTree, FastUpdateMatchesUpdateOnSoundTrees) {
    std::mt19937 rng(12);
    auto a = NewTree();
    auto b = NewTree();
    bool bSeen[256] = {};
    for (int step = 0; step < 30000; ++step) {
        // The mean is 20, so low symbols repeat often while rare high ones still arrive late,
        // mixing insertions with updates.
        uint32_t s = uint32_t(std::min<double>(255, std::exponential_distribution<>(0.05)(rng)));
        if (!bSeen[s]) {
            bSeen[s] = true;
            a->AddSymbol(s);
            b->InsertSymbol(s);
        } else {
            int32_t nLeaf = a->m_nSymbolNode[s];
            ASSERT_EQ(nLeaf, b->m_nSymbolNode[s]);
            ++a->m_nodes[nLeaf].m_nWeight;
            ++b->m_nodes[nLeaf].m_nWeight;
            a->UpdateNode(nLeaf);
            b->UpdateNodeFast(nLeaf);
            if (a->m_nodes[512].m_nWeight > 0x3FFF) {
                a->Normalize();
                b->Normalize();
            }
        }
        // Comparing whole objects also covers the lookup table and unused nodes, and doing so at
        // each step names the first one that differs.
        ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(HuffTree)), 0) << "step " << step;
    }
}

TEST(OrvixHuffmanTree, NormalizeHalvesLeavesAndRebuilds) {
    auto t = NewTree();
    for (uint32_t s = 0; s < 10; ++s) {
        t->AddSymbol(s);
        // The squares spread the weights widely: symbol 0 gets no extra counts and symbol 9 gets
        // 567.
        for (uint32_t k = 0; k < s * s * 7; ++k) {
            int32_t nLeaf = t->m_nSymbolNode[s];
            ++t->m_nodes[nLeaf].m_nWeight;
            t->UpdateNode(nLeaf);
        }
    }
    ExpectSound(*t);
    uint16_t nWeights[10];
    for (uint32_t s = 0; s < 10; ++s) {
        nWeights[s] = t->m_nodes[t->m_nSymbolNode[s]].m_nWeight;
    }
    uint16_t nEscape = t->m_nodes[t->m_nEscapeNode].m_nWeight;
    int32_t nFree = t->m_nNextFree;
    t->Normalize();
    ExpectSound(*t);
    EXPECT_EQ(t->m_nNextFree, nFree);
    uint32_t nSum = 0;
    for (uint32_t s = 0; s < 10; ++s) {
        // Rounding up keeps a weight of 1 at 1, so no leaf drops to 0. The leaf is looked up again
        // because the rebuild may have moved it.
        EXPECT_EQ(t->m_nodes[t->m_nSymbolNode[s]].m_nWeight, (nWeights[s] + 1) >> 1) << s;
        nSum += (nWeights[s] + 1) >> 1;
    }
    EXPECT_EQ(t->m_nodes[t->m_nEscapeNode].m_nWeight, (nEscape + 1) >> 1);
    // The root is the sum of the halved leaves, not half its old weight: two leaves of 1 still
    // give 2.
    EXPECT_EQ(t->m_nodes[512].m_nWeight, nSum + ((nEscape + 1) >> 1));
}

TEST(OrvixHuffmanTree, AFullTreeOverwritesItsLowestLeaf) {
    auto t = NewTree();
    for (uint32_t s = 1; s <= 256; ++s) {
        t->AddSymbol(s);  // run lengths 1 to 256
    }
    // 256 symbols use up 512 nodes below the root, leaving no pair for another.
    EXPECT_EQ(t->m_nNextFree, 0);
    ExpectSound(*t, false);
    HuffTree before = *t;
    t->AddSymbol(1000);
    // Nodes 0 and 1 are both leaves, as neither has two lower nodes for children. If the escape
    // sits at 0, its sibling is overwritten instead, so the escape survives.
    int32_t nVictim = t->m_nEscapeNode == 0 ? 1 : 0;
    EXPECT_EQ(t->m_nodes[nVictim].m_nLink, int32_t(0x80000000u | 1000));
    // Nothing else changed.
    before.m_nodes[nVictim].m_nLink = t->m_nodes[nVictim].m_nLink;
    EXPECT_EQ(std::memcmp(&before, t.get(), sizeof(HuffTree)), 0);
}
