// The paint records and flags, affine composition, transparency combination
// and the default shapes of the draw interface, recorded through a context
// that keeps every primitive call.
#include "common/image/paint/mgl_paint_context_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using namespace MirelGL;

namespace {

// Arguments of one primitive call, copied because the default shapes may pass a buffer that is
// gone once the call returns. For lines, pts holds one entry more than count; for polygons the two
// agree.
struct Call {
    char kind;  // 'L' thin lines, 'P' polygon
    std::vector<MGLVector2D> pts;
    uint32_t count;
};

class RecordingDraw : public MGLDrawContextInterface {
public:
    std::vector<Call> calls;
    int DrawPoints(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawThinLines(const MGLVector2D* p, uint32_t n, uint32_t, double, uint32_t) override {
        // n counts segments, not points, so n + 1 points are read: five segments need six points.
        calls.push_back({'L', std::vector<MGLVector2D>(p, p + n + 1), n});
        return 0;
    }
    int FillPolygon(const MGLVector2D* p, uint32_t n, uint32_t, double, uint32_t) override {
        // Here n counts corners, so exactly n points are copied.
        calls.push_back({'P', std::vector<MGLVector2D>(p, p + n), n});
        return 0;
    }
    int SetSolidFill() override { return 0; }
    int SetLinearGradient(float, float, float, float, const uint32_t*, uint32_t) override {
        return 0;
    }
    int SetConicGradient(float, float, float, const uint32_t*, uint32_t) override { return 0; }
};

}  // namespace

TEST(MGLPaintRecords, FlagValuesAndFields) {
    EXPECT_EQ(paintApplyColorAdd & paintMaskApply, 0x800000u);
    EXPECT_EQ((paintApplyColorMask >> paintApplyShifter) & 0xF, 9u);
    EXPECT_EQ((paintDstAlphaMask >> paintFunctionShifter) & 0xF, 10u);
    EXPECT_EQ(paintNoBlendAlpha, paintFunctionMove);
    EXPECT_EQ(paintNoProductOfAlpha, paintApplyAlphaMul);
    MGLPaintParam param{};
    // Tests that paint with a bare param{} rely on these zeros: no matrix and no polygon corners.
    EXPECT_EQ(param.pAffine, nullptr);
    EXPECT_EQ(param.countVertex, 0u);
}

TEST(MGLPaintRecords, AffineComposesWithTheAddedOneFirst) {
    const MGLAffine scale(2, 0, 0, 2, 0, 0);
    const MGLAffine shift(1, 0, 0, 1, 10, 0);
    // The argument acts on the point before the matrix it is composed onto: (0, 0) shifts to (10,
    // 0), then doubles to (20, 0).
    const MGLVector2D p = scale.ComposedWith(shift).Map(0, 0);
    EXPECT_EQ(p.x, 20.0f);
    EXPECT_EQ(p.y, 0.0f);
    // The other order scales first: (1, 1) becomes (2, 2), then moves by 10 to (12, 2).
    const MGLVector2D q = shift.ComposedWith(scale).Map(1, 1);
    EXPECT_EQ(q.x, 12.0f);
    EXPECT_EQ(q.y, 2.0f);
}

TEST(MGLPaintRecords, TransparencyClampsAndCombines) {
    struct {
        uint32_t t1, t2, want;
    } const cases[] = {{128, 128, 192}, {0, 0, 0}, {256, 0, 256}, {300, 0, 256}, {0, 77, 77}};
    // What two transparencies let through multiplies: 128 of 256 twice leaves 64 of 256, hence
    // 192. The case of 300 shows that inputs above 256 are clamped before they are combined.
    for (const auto& c : cases) {
        EXPECT_EQ(mglCombineTransparency(c.t1, c.t2), c.want) << c.t1 << " " << c.t2;
    }
    EXPECT_EQ(mglClampTransparency(300), 256u);
}

TEST(MGLDrawDefaults, EllipseSegmentCounts) {
    struct {
        float rx, ry;
        uint32_t want;
    } const cases[] = {{0, 0, 32}, {60, 60, 44}, {1e30f, 1e30f, 90}, {NAN, 1, 32}, {-50, 0, 32}};
    // A zero size, a NaN radius and a negative radius all get 32 segments, and a huge radius stops
    // at 90, so no input makes the point count run away.
    for (const auto& c : cases) {
        RecordingDraw d;
        EXPECT_EQ(d.DrawEllipse(5, 6, c.rx, c.ry, 0xFFFFFFFF, 0, 0), 0);
        // Must be an ASSERT: calls[0] below would read past an empty vector.
        ASSERT_EQ(d.calls.size(), 1u);
        EXPECT_EQ(d.calls[0].count, c.want) << c.rx;
    }
    RecordingDraw d;
    // With zero radii the outline collapses, and each point has to land on the centre exactly,
    // without a tolerance.
    d.DrawEllipse(5, 6, 0, 0, 0xFFFFFFFF, 0, 0);
    for (const auto& p : d.calls[0].pts) {
        EXPECT_EQ(p.x, 5.0f);
        EXPECT_EQ(p.y, 6.0f);
    }
}

TEST(MGLDrawDefaults, ArcIsAClosedPieWhateverTheAngleOrder) {
    RecordingDraw a, b;
    // The same sweep with its end angles swapped. Both recordings must hold equal points in equal
    // order, not just the same outline.
    a.DrawArc(10, 10, 20, 20, 0.5f, 2.0f, 0xFF000000, 0, 0);
    b.DrawArc(10, 10, 20, 20, 2.0f, 0.5f, 0xFF000000, 0, 0);
    ASSERT_EQ(a.calls.size(), 1u);
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].count, 14u);  // 12 arc segments and two radii
    ASSERT_EQ(a.calls[0].pts.size(), b.calls[0].pts.size());
    for (size_t i = 0; i < a.calls[0].pts.size(); ++i) {
        EXPECT_EQ(a.calls[0].pts[i].x, b.calls[0].pts[i].x);
        EXPECT_EQ(a.calls[0].pts[i].y, b.calls[0].pts[i].y);
    }
    // The path leaves the centre (10, 10) and comes back to it, so 14 segments carry 15 points.
    // One coordinate is checked at each end.
    EXPECT_EQ(a.calls[0].pts.front().x, 10.0f);
    EXPECT_EQ(a.calls[0].pts.back().y, 10.0f);
}

TEST(MGLDrawDefaults, BezierPiecesAndTooFewPoints) {
    RecordingDraw d;
    const MGLVector2D six[6] = {{0, 0}, {4, 0}, {8, 0}, {12, 0}, {100, 100}, {200, 200}};
    // A cubic piece needs four points; three give result 1 and draw nothing.
    EXPECT_EQ(d.DrawBezier(six, 3, 0xFF000000, 0, 0), 1);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(d.DrawBezier(six, 6, 0xFF000000, 0, 0), 0);
    ASSERT_EQ(d.calls.size(), 1u);
    // One piece of 8 steps (legs of 12 pixels in all): the fifth and sixth
    // points are ignored.
    EXPECT_EQ(d.calls[0].count, 8u);
    EXPECT_EQ(d.calls[0].pts.back().x, 12.0f);
    EXPECT_EQ(d.calls[0].pts.back().y, 0.0f);
    RecordingDraw seven;
    // Each piece after the first adds three points and starts on the last point of the one before,
    // here (120, 0). The legs add up to 120 pixels and then 12, giving 30 and 8 steps in a single
    // polyline call.
    const MGLVector2D pts[7] = {{0, 0}, {40, 0}, {80, 0}, {120, 0}, {120, 4}, {120, 8}, {120, 12}};
    seven.DrawBezier(pts, 7, 0xFF000000, 0, 0);
    EXPECT_EQ(seven.calls[0].count, 30u + 8u);
}

TEST(MGLDrawDefaults, FillShapes) {
    RecordingDraw d;
    // A half turn at radius 10 takes 10 steps, so 11 points on the rim and the centre make 12.
    d.FillArc(0, 0, 10, 10, 0, static_cast<float>(2 * std::numbers::pi), 0xFF000000, 0, 0);
    ASSERT_EQ(d.calls.size(), 2u);  // two half pies
    for (const auto& c : d.calls) {
        EXPECT_EQ(c.kind, 'P');
        EXPECT_EQ(c.count, 10u + 2u);  // n = round(pi * 10 / pi) and the centre
    }
    RecordingDraw e;
    // The point count is capped by a constant, whatever the radius.
    e.FillEllipse(0, 0, 1e30f, 1e30f, 0xFF000000, 0, 0);
    ASSERT_EQ(e.calls.size(), 1u);
    EXPECT_EQ(e.calls[0].count, MGLDrawContextInterface::kMaxFillEllipsePoints);
    RecordingDraw small;
    // Even an ellipse without size still issues a polygon, of 12 points.
    small.FillEllipse(0, 0, 0, 0, 0xFF000000, 0, 0);
    EXPECT_EQ(small.calls[0].count, 12u);
    RecordingDraw r;
    r.FillRectangle(1, 2, 3, 4, 0xFF000000, 0, 0);
    ASSERT_EQ(r.calls[0].count, 4u);
    // The last two rectangle arguments are width and height: 1 + 3 = 4 and 2 + 4 = 6. The corners
    // go round the outline in this order.
    const float want[4][2] = {{1, 2}, {4, 2}, {4, 6}, {1, 6}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.calls[0].pts[i].x, want[i][0]);
        EXPECT_EQ(r.calls[0].pts[i].y, want[i][1]);
    }
}

// A sweep of more than a turn goes on piece after piece: one and a half
// turns are three half-turn pies, the third over the first.
TEST(MGLDrawDefaults, FillArcSweepsPastAFullTurn) {
    constexpr double kPi = std::numbers::pi;
    // Angles with the expected result and number of pies. Up to 128 half turns are drawn; 129, or
    // an angle that is not finite, gives 3 and draws nothing. Equal angles succeed with no pie.
    struct Case {
        float first, end;
        int result;
        size_t pieces;
    } const cases[] = {
        {0.0f, static_cast<float>(3 * kPi), 0, 3},
        {static_cast<float>(3 * kPi), 0.0f, 0, 3},
        {-10.0f, static_cast<float>(-10 + 5 * kPi), 0, 5},
        {0.0f, static_cast<float>(128 * kPi), 0, 128},
        {0.0f, static_cast<float>(129 * kPi), 3, 0},
        {0.0f, 1e30f, 3, 0},
        {0.0f, INFINITY, 3, 0},
        {NAN, 1.0f, 3, 0},
        {1.0f, 1.0f, 0, 0},
    };
    for (const Case& c : cases) {
        RecordingDraw d;
        EXPECT_EQ(d.FillArc(0, 0, 10, 10, c.first, c.end, 0xFF000000, 0, 0), c.result)
            << c.first << " " << c.end;
        ASSERT_EQ(d.calls.size(), c.pieces) << c.first << " " << c.end;
        // Sweeps run upward from the smaller angle, so swapped ends give the same pies. In the
        // refused cases the value goes unused, since the loop below has no calls to visit.
        const double start = std::min(c.first, c.end);
        // Worked out from the float angles as passed, so their rounding is included. Zero pieces
        // would divide by zero.
        const double w = c.pieces > 0 ? (double(std::max(c.first, c.end)) - start) / c.pieces : 0;
        for (size_t k = 0; k < d.calls.size(); ++k) {
            // Each piece starts where the one before it ended.
            const MGLVector2D& p = d.calls[k].pts[0];
            // The first point of a pie lies on the rim, not at the centre. The tolerance covers
            // float points compared with double arithmetic.
            EXPECT_NEAR(p.x, 10 * std::cos(start + k * w), 1e-3) << k;
            EXPECT_NEAR(p.y, 10 * std::sin(start + k * w), 1e-3) << k;
            EXPECT_EQ(d.calls[k].count, 12u);
        }
    }
}
