// The parameter context: transform stack, viewport, mesh cutting.
#include "common/image/paint/mgl_paint_parameter_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "paint_test_support.h"

using namespace MirelGL;
using namespace PaintTest;

namespace {

// Keeps every DrawImage call.
class RecordingContext : public MGLPaintParameterContext {
public:
    // One DrawImage call, with everything behind the parameter's pointers copied out. src keeps
    // the first three corners, enough for the triangles used here.
    struct Call {
        uint32_t flags;
        MGLAffine affine;
        MGLVector2D src[3];
        uint32_t count;
        bool clip;
    };
    std::vector<Call> calls;
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    // DrawMesh and DrawTriangle end in this virtual call, which is how their cutting becomes
    // visible. It reads *pAffine without a check, so it suits callers that supply a matrix.
    int DrawImage(const MGLPaintParam& p, MGLImageObject*, const MGLRect* pClip) override {
        Call c{p.nFlags, *p.pAffine, {}, p.countVertex, pClip != nullptr};
        for (uint32_t i = 0; i < 3 && i < p.countVertex; ++i)
            c.src[i] = p.pVertices[i];
        calls.push_back(c);
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
};

}  // namespace

TEST(MGLPaintParameterContext, TransformStack) {
    RecordingContext ctx;
    // Starts with fives to show that an empty stack still writes the identity, although the result
    // is 1.
    MGLAffine a(5, 5, 5, 5, 5, 5);
    EXPECT_EQ(ctx.CurrentAffine(&a), 1);
    EXPECT_EQ(a.m0, 1.0f);
    EXPECT_EQ(a.m4, 0.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 0u);
    EXPECT_EQ(ctx.PopTransformation(), 1);

    // Adding works on an empty stack too, and the transparency of 300 is clamped to 256.
    EXPECT_EQ(ctx.AddTransformation(MGLAffine(2, 0, 0, 2, 0, 0), 300), 0);
    EXPECT_EQ(ctx.CurrentTransparency(), 256u);
    // Setting replaces the top entry: the transparency drops from 256 to 128 instead of combining
    // with it.
    ctx.SetTransformation(MGLAffine(2, 0, 0, 2, 0, 0), 128);
    // The added shift acts before the scale already there, so the origin goes to (10, 0) and then
    // (20, 0). Two transparencies of 128 combine to 192.
    ctx.AddTransformation(MGLAffine(1, 0, 0, 1, 10, 0), 128);
    EXPECT_EQ(ctx.CurrentAffine(&a), 0);
    const MGLVector2D p = a.Map(0, 0);
    EXPECT_EQ(p.x, 20.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(ctx.CurrentTransparency(), 192u);

    // The change to 7 touches only the pushed entry; popping brings back 192.
    EXPECT_EQ(ctx.PushTransformation(), 0);
    ctx.SetTransformation(MGLAffine(), 7);
    EXPECT_EQ(ctx.CurrentTransparency(), 7u);
    EXPECT_EQ(ctx.PopTransformation(), 0);
    EXPECT_EQ(ctx.CurrentTransparency(), 192u);
    EXPECT_EQ(ctx.ResetTransformation(), 0);
    EXPECT_EQ(ctx.CurrentAffine(&a), 1);
    // Push on an empty stack: identity and 0.
    ctx.PushTransformation();
    EXPECT_EQ(ctx.CurrentAffine(&a), 0);
    EXPECT_EQ(a.m0, 1.0f);
    // The value has bit 32 set, so flags cut down to 32 bits would not compare equal.
    ctx.SetPaintFlags(0x123456789ull);
    EXPECT_EQ(ctx.GetPaintFlags(), 0x123456789ull);
}

TEST(MGLPaintParameterContext, Viewports) {
    Image target(20, 10);
    // The wanted viewport is the part of the given rectangle inside the 20 x 10 target. From (5,
    // 2) there remain 15 x 8; from (-5, -5) a 10 x 10 rectangle keeps 5 x 5 at the origin. Nothing
    // in common gives result 1.
    struct {
        bool given;
        MGLRect rect;
        int result;
        MGLRect want;
    } const cases[] = {
        {false, {}, 0, {0, 0, 20, 10}},
        {true, {5, 2, 100, 100}, 0, {5, 2, 15, 8}},
        {true, {-5, -5, 10, 10}, 0, {0, 0, 5, 5}},
        {true, {30, 30, 5, 5}, 1, {0, 0, 0, 0}},
        {true, {0, 0, 0, 5}, 1, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        RecordingContext ctx;
        EXPECT_EQ(ctx.AttachTargetImage(target.get(), nullptr, c.given ? &c.rect : nullptr),
                  c.result);
        // The nines would remain if GetViewPort did not write, even for an empty viewport.
        MGLRect v{9, 9, 9, 9};
        EXPECT_EQ(ctx.GetViewPort(&v), 0);
        EXPECT_EQ(v.x, c.want.x);
        EXPECT_EQ(v.y, c.want.y);
        EXPECT_EQ(v.width, c.want.width);
        EXPECT_EQ(v.height, c.want.height);
        // The target stays attached even when the viewport came out empty.
        EXPECT_EQ(ctx.GetTargetImage(), target.get());
    }
    RecordingContext ctx;
    // A missing target gives 3, yet the z buffer is kept until the detach.
    EXPECT_EQ(ctx.AttachTargetImage(nullptr, target.get(), nullptr), 3);
    EXPECT_EQ(ctx.GetTargetZBuffer(), target.get());
    EXPECT_EQ(ctx.DetachTargetImage(), 0);
    EXPECT_EQ(ctx.GetTargetZBuffer(), nullptr);
}

TEST(MGLPaintParameterContext, MeshIsCutAlongTheRisingDiagonal) {
    Image source(40, 20);
    RecordingContext ctx;
    // Two cells in one row share the middle points, so six points are enough.
    const MGLVector2D dst[6] = {{0, 0}, {10, 0}, {20, 0}, {0, 10}, {10, 10}, {20, 10}};
    MGLPaintParam param{};
    // A flag of the caller's, which has to survive in each triangle.
    param.nFlags = 0x10;
    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 2, 1, param, nullptr, nullptr), 3);
    // A mesh without rows succeeds and draws nothing, while the null source above is refused with
    // 3.
    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 2, 0, param, source.get(), nullptr), 0);
    EXPECT_TRUE(ctx.calls.empty());
    EXPECT_EQ(ctx.DrawMesh(dst, nullptr, 2, 1, param, source.get(), nullptr), 0);
    // Two cells of two triangles each.
    ASSERT_EQ(ctx.calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& c = ctx.calls[i];
        EXPECT_EQ(c.count, 3u);
        EXPECT_FALSE(c.clip);
        EXPECT_TRUE(c.flags & paintPolygonShaped);
        EXPECT_TRUE(c.flags & 0x10);
        // All triangles but the last are marked as delayable and free in their order; the last one
        // carries neither flag.
        EXPECT_EQ((c.flags & paintDelayable) != 0, i < 3) << i;
        EXPECT_EQ((c.flags & paintOrderNoCare) != 0, i < 3) << i;
    }
    // The regular grid over the 40 x 20 source: the first triangle's source
    // corners are (0, 0), (20, 0), (0, 20), mapped onto (0, 0), (10, 0),
    // (0, 10): a scale of one half.
    EXPECT_EQ(ctx.calls[0].src[1].x, 20.0f);
    EXPECT_EQ(ctx.calls[0].src[2].y, 20.0f);
    EXPECT_EQ(ctx.calls[0].affine.m0, 0.5f);
    EXPECT_EQ(ctx.calls[0].affine.m3, 0.5f);
    // The second triangle is (S10, S01, S11).
    EXPECT_EQ(ctx.calls[1].src[0].x, 20.0f);
    EXPECT_EQ(ctx.calls[1].src[2].x, 20.0f);
    EXPECT_EQ(ctx.calls[1].src[2].y, 20.0f);
}

TEST(MGLPaintParameterContext, CollinearSourceGivesADotAndTrianglesKeepTheirFlags) {
    Image source(8, 8);
    RecordingContext ctx;
    const MGLVector2D dst[3] = {{0, 0}, {10, 0}, {0, 10}};
    // Points on one line span no area, so no matrix can map them onto the target triangle. The
    // call still succeeds and draws with zero scale factors.
    const MGLVector2D line[3] = {{0, 0}, {1, 1}, {2, 2}};
    MGLPaintParam param{};
    EXPECT_EQ(ctx.DrawTriangle(dst, line, param, source.get()), 0);
    ASSERT_EQ(ctx.calls.size(), 1u);
    const MGLAffine& a = ctx.calls[0].affine;
    EXPECT_EQ(a.m0, 0.0f);
    EXPECT_EQ(a.m3, 0.0f);
    // A single triangle gets just the polygon flag, without the two that a mesh adds to its
    // leading triangles.
    EXPECT_EQ(ctx.calls[0].flags, uint32_t{paintPolygonShaped});
}
