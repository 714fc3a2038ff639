// The polygon rasteriser: rows produced, span ends and fractions, clipping.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"

namespace {

struct Spans {
    std::vector<uint8_t> block = std::vector<uint8_t>(vslSpanListBytes(512));
    VSLSpanList* list() { return reinterpret_cast<VSLSpanList*>(block.data()); }
    VSLSpanList* run(VSLIntRect clip, std::vector<VSLFloatPoint> pts) {
        return vslRasterizePolygon(list(), &clip, uint32_t(pts.size()), pts.data(), nullptr,
                                   nullptr);
    }
};

TEST(Rasterizer, SquareInsideTheClip) {
    Spans s;
    VSLSpanList* p = s.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nFirstRow, 1);
    EXPECT_EQ(p->nLastRow, 10);
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(p->records[r].nLeftX, 0);
        EXPECT_EQ(p->records[r].nLeftFraction, 0u);
        EXPECT_EQ(p->records[r].nRightX, 9);
        EXPECT_EQ(p->records[r].nRightFraction, 0xFFFFu);
    }
    // Reversed order gives the same spans.
    Spans t;
    VSLSpanList* q = t.run({-100, -100, 100, 100}, {{0, 10}, {10, 10}, {10, 0}, {0, 0}});
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nLastRow, 10);
    EXPECT_EQ(q->records[4].nRightX, 9);
}

TEST(Rasterizer, FlatTopAtTheClip) {
    Spans s;
    VSLSpanList* p = s.run({0, 0, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nFirstRow, 0);
    EXPECT_EQ(p->nLastRow, 10);
    EXPECT_EQ(p->records[0].nLeftX, 0);
    EXPECT_EQ(p->records[0].nRightX, 9);
    EXPECT_EQ(p->records[0].nRightFraction, 0xFFFFu);
}

TEST(Rasterizer, SingleRowPolygon) {
    Spans s;
    VSLSpanList* p = s.run({0, 0, 100, 100}, {{3, 5.2f}, {8, 5.4f}, {4, 5.8f}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nFirstRow, 5);
    EXPECT_EQ(p->nLastRow, 5);
    // The top vertex alone: the right end lies 1/65536 left of the left end.
    EXPECT_EQ(p->records[0].nLeftX, 3);
    EXPECT_EQ(p->records[0].nRightX, 2);
    EXPECT_EQ(p->records[0].nRightFraction, 0xFFFFu);
}

TEST(Rasterizer, WiderThanTheClip) {
    Spans s;
    VSLSpanList* p = s.run({0, 0, 20, 20}, {{-10, 2}, {40, 2}, {40, 8}, {-10, 8}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->records[1].nLeftX, 0);
    EXPECT_EQ(p->records[1].nLeftFraction, 0u);
    EXPECT_EQ(p->records[1].nRightX, 20);
    EXPECT_EQ(p->records[1].nRightFraction, 0xFFFEu);
}

TEST(Rasterizer, NothingToProduce) {
    Spans s;
    EXPECT_EQ(s.run({0, 0, 10, 10}, {{-20, 0}, {-15, 0}, {-15, 5}}), nullptr);
    EXPECT_EQ(s.run({0, 0, 10, 10}, {{0, 0}, {5, 5}}), nullptr);
    VSLFloatPoint pts[3] = {{0, 0}, {5, 0}, {0, 5}};
    EXPECT_EQ(vslRasterizePolygon(s.list(), nullptr, 3, pts, nullptr, nullptr), nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(s.run({0, 0, 10, 10}, {{0, 0}, {nan, 0}, {0, 5}}), nullptr);
    EXPECT_EQ(s.run({0, 0, 10, 10}, {{0, 0}, {1e30f, 0}, {0, 5}}) != nullptr, true);
}

}  // namespace
