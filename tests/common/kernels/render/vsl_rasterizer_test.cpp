// The polygon rasteriser: rows produced, span ends and fractions, clipping,
// colour and normal interpolation, in both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/vsl_processor.h"
#include "vsl_rasterizer_fingerprint.h"

namespace {

using Rasterizer = VSLSpanList* (*)(VSLSpanList*, const VSLIntRect*, uint32_t, const VSLFloatPoint*,
                                    const uint8_t*, const float*);

struct Spans {
    Rasterizer pfn = vslRasterizePolygon;
    std::vector<uint8_t> block = std::vector<uint8_t>(vslSpanListBytes(512), 0xCD);
    VSLSpanList* list() { return reinterpret_cast<VSLSpanList*>(block.data()); }
    VSLSpanList* run(VSLIntRect clip, std::vector<VSLFloatPoint> pts,
                     const std::vector<uint8_t>* pColors = nullptr,
                     const std::vector<float>* pNormals = nullptr) {
        return pfn(list(), &clip, uint32_t(pts.size()), pts.data(),
                   pColors ? pColors->data() : nullptr, pNormals ? pNormals->data() : nullptr);
    }
};

struct Variant {
    const char* pName;
    Rasterizer pfn;
    bool bSSE;
};

const Variant kVariants[] = {{"x87", vslRasterizePolygonX87, false},
                             {"sse", vslRasterizePolygonSSE, true}};

TEST(Rasterizer, SquareInsideTheClip) {
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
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
        Spans t{var.pfn};
        VSLSpanList* q = t.run({-100, -100, 100, 100}, {{0, 10}, {10, 10}, {10, 0}, {0, 0}});
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->nFirstRow, 1);
        EXPECT_EQ(q->nLastRow, 10);
        for (int r = 0; r < 10; ++r) {
            EXPECT_EQ(q->records[r].nLeftX, 0);
            EXPECT_EQ(q->records[r].nRightX, 9);
        }
    }
}

TEST(Rasterizer, ChoosesTheVariantByProcessorType) {
    const uint32_t nSaved = vslEnabledProcessorType;
    Spans s;
    const std::vector<VSLFloatPoint> tri = {{3, 5.2f}, {8, 5.4f}, {4, 5.8f}};
    vslEnabledProcessorType = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE;
    EXPECT_NE(s.run({0, 0, 100, 100}, tri), nullptr);
    vslEnabledProcessorType = VSL_PROCESSOR_MMX;
    EXPECT_EQ(s.run({0, 0, 100, 100}, tri), nullptr);
    vslEnabledProcessorType = nSaved;
}

TEST(Rasterizer, FlatTopAtTheClip) {
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p = s.run({0, 0, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nFirstRow, 0);
        EXPECT_EQ(p->nLastRow, 10);
        EXPECT_EQ(p->records[0].nLeftX, 0);
        EXPECT_EQ(p->records[0].nRightX, 9);
        EXPECT_EQ(p->records[0].nRightFraction, 0xFFFFu);
        // The flat-top row always writes its normals (zeros here).
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(p->records[0].leftNormal[i], 0);
    }
}

TEST(Rasterizer, SingleRowPolygon) {
    Spans s{vslRasterizePolygonSSE};
    VSLSpanList* p = s.run({0, 0, 100, 100}, {{3, 5.2f}, {8, 5.4f}, {4, 5.8f}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nFirstRow, 5);
    EXPECT_EQ(p->nLastRow, 5);
    // The top vertex alone: the right end lies 1/65536 left of the left end.
    EXPECT_EQ(p->records[0].nLeftX, 3);
    EXPECT_EQ(p->records[0].nRightX, 2);
    EXPECT_EQ(p->records[0].nRightFraction, 0xFFFFu);
    // The plain variant has no single-row case.
    Spans t{vslRasterizePolygonX87};
    EXPECT_EQ(t.run({0, 0, 100, 100}, {{3, 5.2f}, {8, 5.4f}, {4, 5.8f}}), nullptr);
}

TEST(Rasterizer, WiderThanTheClip) {
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p = s.run({0, 0, 20, 20}, {{-10, 2}, {40, 2}, {40, 8}, {-10, 8}});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->records[1].nLeftX, 0);
        EXPECT_EQ(p->records[1].nLeftFraction, 0u);
        EXPECT_EQ(p->records[1].nRightX, 20);
        EXPECT_EQ(p->records[1].nRightFraction, 0xFFFEu);
    }
}

TEST(Rasterizer, NothingToProduce) {
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        EXPECT_EQ(s.run({0, 0, 10, 10}, {{-20, 0}, {-15, 0}, {-15, 5}}), nullptr);
        EXPECT_EQ(s.run({0, 0, 10, 10}, {{0, 0}, {5, 5}}), nullptr);
        VSLFloatPoint pts[3] = {{0, 0}, {5, 0}, {0, 5}};
        EXPECT_EQ(var.pfn(s.list(), nullptr, 3, pts, nullptr, nullptr), nullptr);
        EXPECT_EQ(var.pfn(nullptr, nullptr, 3, pts, nullptr, nullptr), nullptr);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(s.run({0, 0, 10, 10}, {{0, 0}, {nan, 0}, {0, 5}}), nullptr);
        EXPECT_NE(s.run({0, 0, 10, 10}, {{0, 0}, {1e30f, 0}, {0, 5}}), nullptr);
        // Ends at the float limits, as a point at depth 0 projects.
        VSLSpanList* w = s.run({0, 0, 10, 10}, {{-FLT_MAX, 2}, {FLT_MAX, 2}, {FLT_MAX, 8}});
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->records[0].nLeftX, 0);
        // A rectangle whose 16.16 positions would not fit in 32 bits.
        EXPECT_EQ(s.run({0, 0, 40000, 10}, {{0, 0}, {5, 0}, {0, 5}}), nullptr);
        EXPECT_EQ(s.run({-40000, 0, 10, 10}, {{0, 0}, {5, 0}, {0, 5}}), nullptr);
    }
}

// A vertical colour ramp: colour 1 byte 0 goes from 0 at y 0 to 255 at y 10,
// byte 3 from 0 to 200 (read by the SSE variant only), colour 2 stays 40.
TEST(Rasterizer, InterpolatesColoursDownTheEdges) {
    std::vector<uint8_t> colors = {
        0,   0, 0, 0,   40, 40, 40, 40,  // (0, 0)
        0,   0, 0, 0,   40, 40, 40, 40,  // (10, 0)
        255, 0, 0, 200, 40, 40, 40, 40,  // (10, 10)
        255, 0, 0, 200, 40, 40, 40, 40,  // (0, 10)
    };
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p =
            s.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, &colors);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->nLastRow, 10);
        int nPrev = -1;
        for (int r = 0; r < 10; ++r) {
            const VSLSpanRecord& rec = p->records[r];
            // Row r + 1 is evaluated just above y = r + 1: value 25.5 (r + 1).
            const double want = 25.5 * (r + 1);
            EXPECT_NEAR(rec.leftColors[0], want, 1.5) << "row " << r + 1;
            EXPECT_EQ(rec.leftColors[0], rec.rightColors[0]);
            EXPECT_GE(rec.leftColors[0], nPrev);
            nPrev = rec.leftColors[0];
            EXPECT_EQ(rec.leftColors[1], 0);
            EXPECT_EQ(rec.leftColors[4], 40);
            EXPECT_EQ(rec.rightColors[6], 40);
            if (var.bSSE) {
                EXPECT_NEAR(rec.leftColors[3], 20.0 * (r + 1), 1.5);
                EXPECT_EQ(rec.leftColors[7], 40);
            } else {
                EXPECT_EQ(rec.leftColors[3], 0);
                EXPECT_EQ(rec.leftColors[7], 0);
            }
        }
        EXPECT_GE(p->records[9].leftColors[0], 254);
    }
}

// A horizontal ramp: the left edge carries 0, the right 250; every row's
// ends carry the edge values.
TEST(Rasterizer, ColoursAtBothEnds) {
    std::vector<uint8_t> colors = {
        0,   0, 0, 0, 0, 0, 0, 0, 250, 0, 0, 0, 0, 0, 0, 0,
        250, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0,
    };
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p =
            s.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, &colors);
        ASSERT_NE(p, nullptr);
        for (int r = 0; r < 10; ++r) {
            EXPECT_EQ(p->records[r].leftColors[0], 0);
            EXPECT_EQ(p->records[r].rightColors[0], 250);
        }
    }
}

// Clipping interpolates the colours at the cut: a ramp from 0 at x 0 to 200 at
// x 20, clipped at x 10, gives 100 at the left end.
TEST(Rasterizer, ClippingInterpolatesColours) {
    std::vector<uint8_t> colors = {
        0,   0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0,
        200, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0,
    };
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p = s.run({10, 0, 100, 100}, {{0, 2}, {20, 2}, {20, 8}, {0, 8}}, &colors);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->records[0].nLeftX, 10);
        EXPECT_NEAR(p->records[0].leftColors[0], 100, 1);
        EXPECT_EQ(p->records[0].rightColors[0], 200);
    }
}

TEST(Rasterizer, NormalsOnTheSSEVariantOnly) {
    // Normals of length 2 along x on the left, along y on the right.
    std::vector<float> normals = {2, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 2, 0, 0, 0};
    Spans s{vslRasterizePolygonSSE};
    VSLSpanList* p =
        s.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, nullptr, &normals);
    ASSERT_NE(p, nullptr);
    for (int r = 0; r < 10; ++r) {
        EXPECT_NEAR(p->records[r].leftNormal[0], 16384, 2);
        EXPECT_EQ(p->records[r].leftNormal[1], 0);
        EXPECT_EQ(p->records[r].rightNormal[0], 0);
        EXPECT_NEAR(p->records[r].rightNormal[1], 16384, 2);
    }
    // The plain variant leaves the normal fields as they were.
    Spans t{vslRasterizePolygonX87};
    VSLSpanList* q =
        t.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, nullptr, &normals);
    ASSERT_NE(q, nullptr);
    uint8_t untouched[8];
    std::memset(untouched, 0xCD, 8);
    EXPECT_EQ(std::memcmp(q->records[3].leftNormal, untouched, 8), 0);
    // A zero normal stays zero.
    std::vector<float> zero(16, 0.0f);
    VSLSpanList* z =
        s.run({-100, -100, 100, 100}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, nullptr, &zero);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->records[0].leftNormal[0], 0);
}

// Where the two chains meet in a point, the plain variant writes the backward
// walker's end on the left: its colour is the one of the backward chain.
TEST(Rasterizer, MeetingChainsOrder) {
    // A diamond: top (5, 0), right (10, 5), bottom (5, 10), left (0, 5). At row
    // 10 both chains end at the bottom vertex.
    std::vector<uint8_t> colors(32, 0);
    colors[8] = 200;   // right vertex, reached by the forward walker
    colors[24] = 100;  // left vertex, reached by the backward walker
    for (const Variant& var : kVariants) {
        SCOPED_TRACE(var.pName);
        Spans s{var.pfn};
        VSLSpanList* p = s.run({-100, -100, 100, 100}, {{5, 0}, {10, 5}, {5, 10}, {0, 5}}, &colors);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nFirstRow, 1);
        EXPECT_EQ(p->nLastRow, 10);
        const VSLSpanRecord& mid = p->records[4];  // row 5
        EXPECT_EQ(mid.nLeftX, 0);
        EXPECT_NEAR(mid.leftColors[0], 100, 1);
        EXPECT_NEAR(mid.rightColors[0], 200, 1);
    }
}

}  // namespace

namespace {

// Columns that a record covers: x with left <= x * 65536 <= right (16.16).
bool CoversAColumn(const VSLSpanRecord& r) {
    const int64_t l = int64_t(r.nLeftX) * 65536 + r.nLeftFraction;
    const int64_t h = int64_t(r.nRightX) * 65536 + r.nRightFraction;
    return h >= l && ((l + 65535) >> 16) <= (h >> 16);
}

// A row on a line (the clip's top row, or the SSE variant's single row) whose
// polygon touches the line in one point only, at the clip's left or right
// bound: the record stays empty rather than becoming the pixel at the bound.
TEST(Rasterizer, EmptyLineRowsAtTheClipBoundsStayEmpty) {
    struct Case {
        const char* pName;
        VSLIntRect clip;
        std::vector<VSLFloatPoint> pts;
        bool bSSEOnly;
        int32_t nOnlyRow;  // the row to look at; INT32_MIN for every row
    };
    const Case cases[] = {
        // Touches the clip's top row at its left corner only.
        {"top-left corner", {10, 10, 100, 100}, {{10, 10}, {20, 30}, {5, 30}}, false, 10},
        // Lies right of the clip and touches its right bound (x 201) only.
        {"right bound",
         {37, 21, 200, 230},
         {{201, 161.5f}, {243, 161.5f}, {243, 104.5f}},
         true,
         INT32_MIN},
        // Crosses no row line and is cut by the clip's left bound.
        {"left bound",
         {37, 21, 200, 230},
         {{36.8492203f, 43.6446342f}, {36.7832222f, 43.9022789f}, {37.0901108f, 43.6872368f}},
         true,
         INT32_MIN},
    };
    for (const Variant& var : kVariants) {
        for (const Case& c : cases) {
            if (c.bSSEOnly && !var.bSSE)
                continue;
            SCOPED_TRACE(std::string(var.pName) + " " + c.pName);
            Spans s{var.pfn};
            VSLSpanList* p = s.run(c.clip, c.pts);
            if (p == nullptr)
                continue;
            for (int32_t r = p->nFirstRow; r <= p->nLastRow; ++r)
                if (c.nOnlyRow == INT32_MIN || r == c.nOnlyRow)
                    EXPECT_FALSE(CoversAColumn(p->records[r - p->nFirstRow])) << "row " << r;
        }
    }
}

// A band of rows holds the whole list's rows bit for bit, for every split of
// the clip rectangle into bands, and names the whole list's first row.
TEST(Rasterizer, BandsRecordTheRowsOfTheWholeList) {
    struct Case {
        const char* pName;
        VSLIntRect clip;
        std::vector<VSLFloatPoint> pts;
    };
    const Case cases[] = {
        {"long triangle", {0, 0, 99, 79}, {{10.3f, 2.7f}, {90.1f, 30.2f}, {35.6f, 77.9f}}},
        {"top on a row line", {0, 0, 99, 79}, {{20, 16}, {70.5f, 40.25f}, {12.2f, 61.7f}}},
        {"flat top on the clip", {0, 0, 99, 79}, {{5, 0}, {60, 0}, {40.5f, 50.5f}}},
        {"beyond the clip", {10, 5, 89, 69}, {{-20.5f, -10.2f}, {120.7f, 20.1f}, {50.3f, 95.6f}}},
        {"single row", {0, 0, 99, 79}, {{5.1f, 30.2f}, {40.7f, 30.4f}, {22.2f, 30.8f}}},
    };
    std::vector<uint8_t> colors;
    std::vector<float> normals;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 8; ++k)
            colors.push_back(uint8_t(37 * i + 91 * k + 13));
        normals.insert(normals.end(), {float(i) - 1.0f, 0.5f, 1.0f + float(i), 0.0f});
    }
    for (const Variant& var : kVariants) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(var.pName) + " " + c.pName);
            Spans whole{var.pfn};
            const VSLSpanList* w = whole.run(c.clip, c.pts, &colors, &normals);
            for (int32_t nHeight : {1, 3, 7, 16}) {
                for (int32_t t = c.clip.top; t <= c.clip.bottom; t += nHeight) {
                    const int32_t b = std::min(t + nHeight - 1, c.clip.bottom);
                    Spans band;
                    int32_t nFrameFirst = INT32_MIN;
                    const VSLSpanList* p = vslRasterizePolygonBand(
                        band.list(), &c.clip, t, b, &nFrameFirst, var.bSSE, uint32_t(c.pts.size()),
                        c.pts.data(), colors.data(), normals.data());
                    const bool bRows = w && w->nFirstRow <= b && w->nLastRow >= t;
                    ASSERT_EQ(p != nullptr, bRows) << "band " << t << ".." << b;
                    if (!p)
                        continue;
                    EXPECT_EQ(nFrameFirst, w->nFirstRow);
                    EXPECT_EQ(p->nFirstRow, std::max(t, w->nFirstRow));
                    EXPECT_EQ(p->nLastRow, std::min(b, w->nLastRow));
                    for (int32_t r = p->nFirstRow; r <= p->nLastRow; ++r)
                        EXPECT_EQ(std::memcmp(&p->records[r - p->nFirstRow],
                                              &w->records[r - w->nFirstRow], sizeof(VSLSpanRecord)),
                                  0)
                            << "band " << t << ".." << b << ", row " << r;
                }
            }
        }
    }
    // A band outside the clip has no rows.
    Spans s;
    const VSLIntRect clip{0, 0, 99, 79};
    const VSLFloatPoint tri[3] = {{10, 10}, {50, 10}, {10, 50}};
    EXPECT_EQ(
        vslRasterizePolygonBand(s.list(), &clip, 80, 90, nullptr, true, 3, tri, nullptr, nullptr),
        nullptr);
}

}  // namespace

// Every bit of the output of seeded random polygons (all variants, with and
// without colours and normals, in bands) against the value this rasteriser
// has always produced for them: the set-up's shortcuts (no clipping pass for
// a polygon inside the rectangle, the ends limited to the clip columns by
// comparison) must give the same records as the general steps.
TEST(Rasterizer, RandomPolygonsKeepTheirFingerprint) {
    EXPECT_EQ(RasterizerFingerprint::Compute(20000), 0x206e1dd539328afbull);
}
