/*
 * Checks how the area allocator splits, grows and refuses pages. Each test builds its own
 * allocator, sets public limits or flags where it needs them, and then reads the returned nodes
 * and m_pPage directly. A request first tries the free space in the subtree of m_pLast; when
 * nothing there fits, the page grows to the right or down, and the coordinates already handed out
 * stay valid. A null node means a refusal, which leaves m_pPage and m_pLast as they were.
 */
#include "common/image/area/mgl_area_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using MirelGL::MGLAreaAllocator;
using Node = MirelGL::MGLAreaAllocator::Node;

namespace {

struct Box {
    int32_t x, y, w, h;
};

Box BoxOf(const Node* p) {
    return {p->x, p->y, p->nWidth, p->nHeight};
}

bool operator==(const Box& a, const Box& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Tests the used parts as half-open rectangles, so nodes that only touch do not overlap: with a at
// x 0 and 10 wide and b at x 10, 10 < 10 is false.
bool Overlap(const Node* a, const Node* b) {
    return a->x < b->x + b->nUsedWidth && b->x < a->x + a->nUsedWidth &&
           a->y < b->y + b->nUsedHeight && b->y < a->y + a->nUsedHeight;
}

}  // namespace

TEST(MGLAreaAllocator, FirstRequestSplitsTheMinimumPage) {
    MGLAreaAllocator a;
    a.m_nMinWidth = 64;
    a.m_nMinHeight = 64;
    Node* p = a.Allocate(10, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x, 0);
    EXPECT_EQ(p->y, 0);
    EXPECT_EQ(a.m_pPage->nWidth, 64);
    EXPECT_EQ(a.m_pPage->nHeight, 64);
    ASSERT_NE(p->pRight, nullptr);
    ASSERT_NE(p->pBelow, nullptr);
    // The 10 x 10 request leaves a strip as high as itself on its right, 64 - 10 = 54 wide, and
    // the full page width below it, 64 - 10 = 54 high.
    EXPECT_TRUE(BoxOf(p->pRight) == (Box{10, 0, 54, 10}));
    EXPECT_TRUE(BoxOf(p->pBelow) == (Box{0, 10, 64, 54}));
    Node* q = a.Allocate(20, 5);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->x, 10);
    EXPECT_EQ(q->y, 0);
    EXPECT_EQ(q->nUsedWidth, 20);
    EXPECT_EQ(q->nUsedHeight, 5);
}

TEST(MGLAreaAllocator, PowerOfTwoPagesIgnoreTheMinimum) {
    MGLAreaAllocator a;
    a.m_nFlags = MGLAreaAllocator::flagPowerOf2;
    a.m_nMinWidth = 512;
    a.m_nMinHeight = 512;
    ASSERT_NE(a.Allocate(100, 30), nullptr);
    // 100 rounds up to 128 and 30 to 32; had the minimum counted, both sides would be at least
    // 512.
    EXPECT_EQ(a.m_pPage->nWidth, 128);
    EXPECT_EQ(a.m_pPage->nHeight, 32);
}

TEST(MGLAreaAllocator, SquarePagesGrowRightWiderPagesGrowDown) {
    MGLAreaAllocator a;
    Node* p0 = a.Allocate(32, 32);
    ASSERT_NE(p0, nullptr);
    // 32 x 32 page, height >= width: grows right.
    Node* p1 = a.Allocate(16, 40);
    ASSERT_NE(p1, nullptr);
    // The old width becomes the new node's x. The page is then 32 + 16 = 48 wide and as high as
    // the larger of 32 and 40.
    EXPECT_EQ(p1->x, 32);
    EXPECT_EQ(p1->y, 0);
    EXPECT_EQ(a.m_pPage->nWidth, 48);
    EXPECT_EQ(a.m_pPage->nHeight, 40);
    EXPECT_EQ(a.m_pPage->pPrev, p0);
    EXPECT_EQ(p0->pNext, a.m_pPage);
    // 48 x 40, wider than high: grows down.
    Node* p2 = a.Allocate(60, 8);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->x, 0);
    EXPECT_EQ(p2->y, 40);
    EXPECT_EQ(a.m_pPage->nWidth, 60);
    EXPECT_EQ(a.m_pPage->nHeight, 48);
}

TEST(MGLAreaAllocator, BatchPlacesTallestThenWidestFirst) {
    MGLAreaAllocator a;
    // Width and height alternate, and the results follow the order of the requests, not of
    // placement: results[1] is the 30 x 40.
    const int32_t sizes[] = {10, 40, 30, 40, 50, 10};
    Node* results[3] = {};
    EXPECT_EQ(a.AllocateBatch(results, sizes, 3), 3u);
    // 30 x 40 first at the corner, then 10 x 40 to its right, then 50 x 10.
    EXPECT_EQ(results[1]->x, 0);
    EXPECT_EQ(results[1]->y, 0);
    EXPECT_EQ(results[0]->x, 30);
    EXPECT_EQ(results[0]->y, 0);
    // The square 40 x 40 page then grows right for the 50 x 10.
    EXPECT_EQ(results[2]->x, 40);
    EXPECT_EQ(results[2]->y, 0);
    EXPECT_EQ(results[2]->nUsedWidth, 50);
}

TEST(MGLAreaAllocator, FreeSpaceOutsideTheLastSubtreeIsNotReused) {
    MGLAreaAllocator a;
    a.m_nMinWidth = 64;
    a.m_nMinHeight = 64;
    ASSERT_NE(a.Allocate(10, 10), nullptr);
    Node* q = a.Allocate(50, 10);  // the right part, m_pLast moves there
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->x, 10);
    // The bottom part (0, 10, 64, 54) is free but outside q's subtree.
    Node* r = a.Allocate(20, 20);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->x, 64);  // the page grew right instead
    // 64 + 20: a square page prefers to grow right.
    EXPECT_EQ(a.m_pPage->nWidth, 84);
}

TEST(MGLAreaAllocator, GrowthPastTheLimitsFailsAndChangesNothing) {
    struct Case {
        const char* name;
        int32_t maxW, maxH;
        int32_t w, h;
        bool placed;
    };
    // The first request makes a 16 x 16 page, which would rather grow right. In the first case 16
    // + 16 = 32 exceeds the width 16 but fits the height 100; in the second 32 exceeds both 16 and
    // 20; in the third 16 + 8 = 24 exceeds 20 but fits 40.
    const Case cases[] = {
        {"down within the height", 16, 100, 16, 16, true},
        {"down past the height", 16, 20, 16, 16, false},
        {"right limit forces down", 20, 40, 8, 8, true},
        {"beyond 2^30", 0x7FFFFFFF, 0x7FFFFFFF, 0x40000000, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MGLAreaAllocator a;
        a.m_nMaxWidth = c.maxW;
        a.m_nMaxHeight = c.maxH;
        ASSERT_NE(a.Allocate(16, 16), nullptr);
        Node* pPage = a.m_pPage;
        Node* pLast = a.m_pLast;
        Node* p = a.Allocate(c.w, c.h);
        EXPECT_EQ(p != nullptr, c.placed);
        if (!c.placed) {
            EXPECT_EQ(a.m_pPage, pPage);
            EXPECT_EQ(a.m_pLast, pLast);
        }
    }
}

TEST(MGLAreaAllocator, HugeFirstRequestsAndBadSizesAreRefused) {
    MGLAreaAllocator a;
    a.m_nFlags = MGLAreaAllocator::flagPowerOf2;
    EXPECT_EQ(a.Allocate(0x7FFFFFFF, 4), nullptr);  // rounds past 2^30
    EXPECT_EQ(a.Allocate(0, 4), nullptr);
    EXPECT_EQ(a.Allocate(4, -1), nullptr);
    // A refused first request must not leave a page behind.
    EXPECT_EQ(a.m_pPage, nullptr);
}

TEST(MGLAreaAllocator, RandomRequestsNeverOverlapAndStayInThePage) {
    // The fixed seed repeats the same sizes of 1 to 40 on each run.
    std::mt19937 rng(7);
    for (int flags = 0; flags < 2; ++flags) {
        MGLAreaAllocator a;
        a.m_nFlags = static_cast<uint32_t>(flags);
        std::vector<Node*> placed;
        for (int i = 0; i < 400; ++i) {
            Node* p = a.Allocate(1 + static_cast<int32_t>(rng() % 40),
                                 1 + static_cast<int32_t>(rng() % 40));
            if (p == nullptr) {
                // Power-of-two pages double as they grow; only the side
                // limit may refuse these small requests.
                ASSERT_EQ(flags, 1) << i;
                ASSERT_TRUE(a.m_pPage->nWidth == MGLAreaAllocator::kMaxPageSide ||
                            a.m_pPage->nHeight == MGLAreaAllocator::kMaxPageSide);
                continue;
            }
            placed.push_back(p);
        }
        // Checked only after the last request, against the final page, so that a node moved or
        // covered by later growth would show.
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_LE(placed[i]->x + placed[i]->nUsedWidth, a.m_pPage->nWidth);
            EXPECT_LE(placed[i]->y + placed[i]->nUsedHeight, a.m_pPage->nHeight);
            for (size_t j = i + 1; j < placed.size(); ++j) {
                ASSERT_FALSE(Overlap(placed[i], placed[j])) << i << " " << j;
            }
        }
        a.Release();
        EXPECT_EQ(a.m_pPage, nullptr);
        EXPECT_EQ(a.m_pLast, nullptr);
    }
}
