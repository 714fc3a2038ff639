// The render engine object: creation, the operation table of each processor
// set, attaching, cloning, the state operations and the 2D part.
#include "common/kernels/render/vsl_render_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "render_test_support.h"

using namespace RenderTest;

namespace {

// Each TEST_P below runs once for each entry of kProcessorSets. The fixture's ProcessorWord is
// built from that entry before the test body starts, so an engine created in the body already
// picks its entries for that set, and the word stays in force until the test ends. IsSSE() lets a
// body choose the expected result where the plain and the SSE set differ.
class RenderEngineTest : public testing::TestWithParam<ProcessorSet> {
protected:
    RenderEngineTest() : m_word(GetParam().nWord) {}
    bool IsSSE() const { return (GetParam().nWord & VSL_PROCESSOR_SSE) != 0; }
    ProcessorWord m_word;
};

INSTANTIATE_TEST_SUITE_P(Sets, RenderEngineTest, testing::ValuesIn(kProcessorSets), SetName);

TEST_P(RenderEngineTest, CreationFillsTheTableAndTheInitialState) {
    Engine e;
    ASSERT_NE(e.get(), nullptr);
    // Aligned SSE loads and stores need addresses that are multiples of 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.get()) % 16, 0u);
    // The table is read as a flat array of pointers, so the test depends on the order of the
    // entries: 0 to 29 are filled, 30 to 35 are null. Adding, removing or moving an entry shifts
    // these limits and the position of the 2D table checked below.
    const void* const* table = reinterpret_cast<const void* const*>(&e->ops);
    for (int i = 0; i < 36; ++i) {
        if (i >= 30)
            EXPECT_EQ(table[i], nullptr) << i;
        else
            EXPECT_NE(table[i], nullptr) << i;
    }
    // Entries 36 to 52 are the embedded 2D engine's table, right behind.
    EXPECT_EQ(static_cast<const void*>(table + 36), static_cast<const void*>(&e->engine2D.ops));
    EXPECT_EQ(e->engine2D.ops.pReserved7, nullptr);
    EXPECT_EQ(e->engine2D.ops.pReserved10, nullptr);
    // 0xFFFFFF8F clears bits 0x70 and lets all others through; with an OR mask of 0 no bit is
    // added.
    EXPECT_EQ(e->nMaterialAndMask, 0xFFFFFF8Fu);
    EXPECT_EQ(e->nMaterialOrMask, 0u);
    EXPECT_EQ(e->fNear, 1.0f);
    // This is 2 to the power 32, which a float holds exactly, so the comparison needs no
    // tolerance.
    EXPECT_EQ(e->fFar, 4294967296.0f);
    EXPECT_EQ(e->hPolygonHeap, nullptr);
    EXPECT_EQ(e->ops.pfnGet2DEngine(e.get()), &e->engine2D);
    EXPECT_EQ(e->ops.pfnGetViewRecord(e.get()), &e->view);
    // Run entries before any set-up.
    EXPECT_EQ(e->ops.pfnRunPrimitiveDraw(e.get()), 1);
    // With nothing prepared, the image entry answers -1 while the primitive and shape entries
    // answer 1, so callers cannot test for one common code.
    EXPECT_EQ(e->engine2D.ops.pfnRunImageDraw(&e->engine2D), -1);
    EXPECT_EQ(e->engine2D.ops.pfnFillShape(&e->engine2D), 1);
    EXPECT_EQ(e->engine2D.ops.pfnFrameShape(&e->engine2D), 1);
    // The embedded 2D engine's Destroy and AttachTarget do nothing.
    EXPECT_EQ(e->engine2D.ops.pfnDestroy(&e->engine2D), 0);
    EXPECT_EQ(e->engine2D.ops.pfnAttachTarget(&e->engine2D, nullptr, nullptr, nullptr), 0);
}

TEST_P(RenderEngineTest, ProcessorEntriesFollowTheWordAtEveryAttach) {
    Engine e;
    Image target(16, 8);
    // Chosen at creation under the fixture's word; the comparisons below use it to see which set
    // the table holds.
    const auto chosen = e->ops.pfnTransformPoints;
    {
        // The opposite kind of set, in force only inside this block. The attach within it must
        // replace the entry.
        ProcessorWord other(IsSSE() ? 0 : kProcessorSets[1].nWord);
        ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, nullptr, nullptr), 0);
        EXPECT_NE(e->ops.pfnTransformPoints, chosen);
    }
    // The end of the block brings the fixture's word back, but the table changes only with an
    // attach, so this second attach is needed before the original entry is expected again.
    ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(e->ops.pfnTransformPoints, chosen);
    // The plain set has no ray-traced mode: its entries answer 1. The SSE set
    // traces (an empty scene: every pixel black).
    const int nExpected = IsSSE() ? 0 : 1;
    EXPECT_EQ(e->ops.pfnSetTraceRegion(e.get(), nullptr), nExpected);
    EXPECT_EQ(e->ops.pfnTraceRegion(e.get(), nullptr), nExpected);
    EXPECT_EQ(e->ops.pfnAbortTrace(e.get()), nExpected);
}

TEST_P(RenderEngineTest, SetRenderFlagsDerivesTheMaterialMasks) {
    Engine e;
    struct Case {
        uint32_t nFlags, nAnd, nOr;
    };
    // Flag 0x2 decides whether bit 0x400 survives the AND mask: without it the mask is 0xFFFFFB8F,
    // with it 0xFFFFFF8F. In the last case 0x74 lacks 0x2, so 0x400 is cleared, and only its bit
    // 0x4 reaches the OR mask.
    const Case cases[] = {
        {0, 0xFFFFFB8Fu, 0},
        {0x2, 0xFFFFFF8Fu, 0},
        {0x74, 0xFFFFFB8Fu, 0x04},  // ray bits need the trace parameters
    };
    // One engine serves all cases, so each call has to derive the masks afresh: the first case
    // clears 0x400 and the second must bring it back. The flags themselves read back unchanged,
    // even the ray bits that have no effect on the masks here.
    for (const Case& c : cases) {
        e->ops.pfnSetRenderFlags(e.get(), c.nFlags);
        EXPECT_EQ(e->nMaterialAndMask, c.nAnd) << c.nFlags;
        EXPECT_EQ(e->nMaterialOrMask, c.nOr) << c.nFlags;
        EXPECT_EQ(e->ops.pfnGetRenderFlags(e.get()), c.nFlags);
    }
}

TEST(RenderEngine, PixelShadingFlagNeedsSSE2) {
    for (uint32_t word : {uint32_t(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE),
                          uint32_t(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2)}) {
        // The word has to be set before the engine is created.
        ProcessorWord w(word);
        Engine e;
        // 0x103 asks for bit 0x100 along with 0x3. Without SSE2 only 0x100 is dropped, which
        // leaves 0x003.
        e->ops.pfnSetRenderFlags(e.get(), 0x103);
        EXPECT_EQ(e->ops.pfnGetRenderFlags(e.get()), (word & VSL_PROCESSOR_SSE2) ? 0x103u : 0x003u);
    }
}

TEST_P(RenderEngineTest, AttachClipsTheRectangleInAnyOrder) {
    Engine e;
    Image target(100, 50);
    // Both pairs are reversed. Sorting gives x 5 to 10 and y -3 to 20, and the target's edge then
    // raises the top to 0. The edges are inclusive, which is why a whole target of 100 by 50 ends
    // at 99 and 49 further down.
    const VSLIntRect clip{10, 20, 5, -3};
    const VSLViewRecord view{50, 25, 100};
    ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), &clip, nullptr, &view), 0);
    VSLTargetRecord t{};
    EXPECT_EQ(e->engine2D.ops.pfnGetTarget(&e->engine2D, &t), 0);
    EXPECT_EQ(t.pTarget, target.get());
    EXPECT_EQ(t.left, 5);
    EXPECT_EQ(t.top, 0);
    EXPECT_EQ(t.right, 10);
    EXPECT_EQ(t.bottom, 20);
    EXPECT_EQ(t.pDepth, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->pColumns) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->pPixelPairs) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->pTracePositions) % 16, 0u);
    // The distance is taken in bytes: 40 * 116 = 4640. The 100 is the width of the target, not of
    // the clip, which covers only 6 columns here.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(e->pTraceTexels) -
                  reinterpret_cast<const uint8_t*>(e->pTracePositions),
              40 * (100 + 16));
    // Without a rectangle: the whole target.
    ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, nullptr, &view), 0);
    e->engine2D.ops.pfnGetTarget(&e->engine2D, &t);
    EXPECT_EQ(t.right, 99);
    EXPECT_EQ(t.bottom, 49);
}

TEST_P(RenderEngineTest, AttachRefusesMismatchedDepthAndHugeClips) {
    Engine e;
    // The first depth image differs from the target in height only, so comparing widths alone
    // would let it through.
    Image target(32, 16), depth(32, 8), goodDepth(32, 16);
    const VSLViewRecord view{16, 8, 32};
    // A depth image of another size: 1, no buffers, nothing is drawn.
    EXPECT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, depth.get(), &view), 1);
    EXPECT_EQ(e->pColumns, nullptr);
    EXPECT_EQ(e->ops.pfnRunPrimitiveDraw(e.get()), 1);
    // A zeroed record is enough here, since the failed attach already makes the set-up answer 1.
    VSLPreparedPrimitive p{};
    EXPECT_EQ(e->ops.pfnSetUpPrimitiveDraw(e.get(), &p), 1);
    // No target.
    EXPECT_EQ(e->ops.pfnAttachTarget(e.get(), nullptr, nullptr, nullptr, &view), 1);
    // A matching depth image.
    EXPECT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, goodDepth.get(), &view), 0);
    EXPECT_NE(e->pColumns, nullptr);
    // Clip rectangles beyond 32,768 are refused and change nothing.
    const VSLIntRect huge[] = {{-32769, 0, 5, 5}, {0, 0, 32769, 5}, {0, INT32_MIN, 5, 5}};
    // Result 3 leaves the previous attachment in place, unlike result 1 above, after which the
    // buffers are gone. INT32_MIN is included because it has no positive counterpart in 32 bits,
    // so a range check that negates it would overflow.
    for (const VSLIntRect& r : huge)
        EXPECT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), &r, nullptr, &view), 3);
    EXPECT_NE(e->pColumns, nullptr);
    // Exactly 32,768 on each side is still accepted; the clip is then cut to the target, whose
    // last column is 31.
    const VSLIntRect edge{-32768, -32768, 32768, 32768};
    EXPECT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), &edge, nullptr, &view), 0);
    EXPECT_EQ(e->engine2D.state.clip.right, 31);
}

TEST_P(RenderEngineTest, OriginMovesTheProjectionCentre) {
    Engine e;
    Image target(320, 240);
    const VSLViewRecord view{160, 120, 256};
    ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, nullptr, &view), 0);
    EXPECT_EQ(e->projectionCx, 160.0f);
    const VSLIntPoint origin{3, 4};
    // The call goes to the embedded 2D engine but must also update the projection of the engine
    // around it: 160 + 3 = 163 and 120 + 4 = 124. The distance is not affected.
    e->engine2D.ops.pfnSetOrigin(&e->engine2D, &origin);
    EXPECT_EQ(e->projectionCx, 163.0f);
    EXPECT_EQ(e->projectionCy, 124.0f);
    EXPECT_EQ(e->projectionDistance, 256.0f);
    VSLIntPoint out{};
    e->engine2D.ops.pfnGetOrigin(&e->engine2D, &out);
    EXPECT_EQ(out.x, 3);
    EXPECT_EQ(out.y, 4);
    // A later attach keeps the origin and adds it to the new centre.
    const VSLViewRecord other{100, 50, 256};
    ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, nullptr, &other), 0);
    EXPECT_EQ(e->projectionCx, 103.0f);
    EXPECT_EQ(e->projectionCy, 54.0f);
    // The view record keeps the centre without the origin. If the sum were stored here, a later
    // update would add the origin twice.
    EXPECT_EQ(e->view.cx, 100.0f);
}

TEST_P(RenderEngineTest, PaintFlagsKeepOnlyTheStretchBits) {
    Engine e;
    // The setter returns the flags it kept, not the ones it was given: 0xFF & 0x30 = 0x30.
    EXPECT_EQ(e->engine2D.ops.pfnSetPaintFlags(&e->engine2D, 0xFF), 0x30u);
    EXPECT_EQ(e->engine2D.ops.pfnGetPaintFlags(&e->engine2D), 0x30u);
}

TEST_P(RenderEngineTest, TransformPointsInPlaceWithNullTranslation) {
    Engine e;
    // Three rows of four floats. The 99s in the fourth column must be ignored; if they were taken
    // as a translation, every result below would be off by 99.
    const float m[12] = {0, -1, 0, 99, 1, 0, 0, 99, 0, 0, 2, 99};
    const float t[3] = {10, 20, 30};
    VSLPoint4 pts[3] = {{1, 2, 3, 7}, {-1, 0.5f, 4, 7}, {0, 0, 0, 7}};
    e->ops.pfnSetModelTransform(e.get(), m, nullptr, nullptr);
    // Source and destination are the same array, so a point must be read whole before it is
    // written. For (1, 2, 3) the rows give x = -2, y = 1, z = 6; with x overwritten first, y would
    // come out as -2.
    e->ops.pfnTransformPoints(e.get(), pts, pts, 3);
    EXPECT_EQ(pts[0].x, -2.0f);
    EXPECT_EQ(pts[0].y, 1.0f);
    EXPECT_EQ(pts[0].z, 6.0f);
    EXPECT_EQ(pts[1].x, -0.5f);
    EXPECT_EQ(pts[2].z, 0.0f);
    // The plain set leaves the fourth float, the SSE set writes 0.
    EXPECT_EQ(pts[0].w, IsSSE() ? 0.0f : 7.0f);
    // The translation is added after the matrix: (-2, 1, 6) + (10, 20, 30) = (8, 21, 36).
    e->ops.pfnSetModelTransform(e.get(), m, t, nullptr);
    VSLPoint4 q{1, 2, 3, 0}, r{};
    e->ops.pfnTransformPoints(e.get(), &r, &q, 1);
    EXPECT_EQ(r.x, 8.0f);
    EXPECT_EQ(r.y, 21.0f);
    EXPECT_EQ(r.z, 36.0f);
}

TEST_P(RenderEngineTest, ScaleAppliesBeforeOrAfterTheMatrixBySet) {
    Engine e;
    // Only off-diagonal elements can tell the two orders apart, since the diagonal is scaled alike
    // by rows and by columns. Scaling rows gives 2 * 2 = 4 and 3 * 3 = 9; scaling columns gives 2
    // * 3 = 6 and 3 * 2 = 6. As points are multiplied by rows, scaled columns mean the scale acts
    // before the matrix, and scaled rows after it.
    const float m[12] = {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0};
    const float s[3] = {2, 3, 1};
    e->ops.pfnSetModelTransform(e.get(), m, nullptr, s);
    if (IsSSE()) {  // rows scaled
        EXPECT_EQ(e->modelMatrix[0][1], 4.0f);
        EXPECT_EQ(e->modelMatrix[1][0], 9.0f);
    } else {  // columns scaled
        EXPECT_EQ(e->modelMatrix[0][1], 6.0f);
        EXPECT_EQ(e->modelMatrix[1][0], 6.0f);
    }
}

TEST_P(RenderEngineTest, EnvironmentMappingStoresTheInverse) {
    Engine e;
    // The 5s in the fourth column must not reach the stored inverse, whose fourth column is
    // expected to be 0.
    const float identity[12] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5};
    const VSLEnvironmentRecord rec{nullptr, {1, 2, 3, 4, 5}};
    e->ops.pfnSetEnvironmentMapping(e.get(), identity, &rec);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(e->environmentInverse[i][j], (i == j) ? 1.0f : 0.0f);
    EXPECT_EQ(e->environment.nValues[4], 5u);
    // The lower block {4, 1; 0, 0.5} has determinant 2 and so the inverse {0.25, -0.5; 0, 2}. The
    // -0.5 at [1][2] also shows that the result is not transposed.
    const float m[12] = {2, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0.5f, 0};
    e->ops.pfnSetEnvironmentMapping(e.get(), m, nullptr);
    EXPECT_EQ(e->environmentInverse[0][0], 0.5f);
    EXPECT_EQ(e->environmentInverse[1][1], 0.25f);
    EXPECT_EQ(e->environmentInverse[1][2], -0.5f);
    EXPECT_EQ(e->environmentInverse[2][2], 2.0f);
    EXPECT_EQ(e->environment.nValues[4], 5u);  // kept without a record
}

TEST_P(RenderEngineTest, DepthRangeIsStored) {
    Engine e;
    EXPECT_EQ(e->ops.pfnSetDepthRange(e.get(), 2.0f, 500.0f), 0);
    EXPECT_EQ(e->fNear, 2.0f);
    EXPECT_EQ(e->fFar, 500.0f);
}

TEST_P(RenderEngineTest, CloneStateCopiesTheStateWithABand) {
    Engine src, dst;
    Image target(64, 32), depth(64, 32);
    const VSLIntRect clip{8, 4, 55, 27};
    const VSLViewRecord view{32, 16, 64};
    ASSERT_EQ(src->ops.pfnAttachTarget(src.get(), target.get(), &clip, depth.get(), &view), 0);
    src->ops.pfnSetRenderFlags(src.get(), 0x2);
    src->ops.pfnSetDepthRange(src.get(), 3.0f, 300.0f);
    const VSLIntPoint origin{2, -1};
    src->engine2D.ops.pfnSetOrigin(&src->engine2D, &origin);
    src->engine2D.ops.pfnSetPaintFlags(&src->engine2D, 0x10);

    // The band is intersected with the source's clip: x 0 to 100 is cut to 8 to 55, while y 10 to
    // 12 lies inside 4 to 27 and is kept.
    const VSLIntRect band{0, 10, 100, 12};
    EXPECT_EQ(dst->ops.pfnCloneState(dst.get(), src.get(), &band), 0);
    const VSLIntRect& c = dst->engine2D.state.clip;
    EXPECT_EQ(c.left, 8);
    EXPECT_EQ(c.top, 10);
    EXPECT_EQ(c.right, 55);
    EXPECT_EQ(c.bottom, 12);
    EXPECT_EQ(dst->engine2D.state.pDepth, depth.get());
    EXPECT_EQ(dst->nRenderFlags, 0x2u);
    EXPECT_EQ(dst->nMaterialAndMask, src->nMaterialAndMask);
    EXPECT_EQ(dst->fNear, 3.0f);
    EXPECT_EQ(dst->fFar, 300.0f);
    EXPECT_EQ(dst->engine2D.state.nPaintFlags, 0x10u);
    // The projection centre is copied with the origin already in it: 32 + 2 = 34 and 16 - 1 = 15.
    EXPECT_EQ(dst->projectionCx, 34.0f);
    EXPECT_EQ(dst->projectionCy, 15.0f);
    // The flag says that the light records belong to the source, so the clone must not free them.
    // It is set even though the source has no records here.
    EXPECT_TRUE(dst->lights.bSharedRecords);

    // A band left of the clip: one column at the clip's left edge, result 1.
    const VSLIntRect left{0, 0, 3, 31};
    // The band ends at 3, left of the clip's edge at 8. The right edge is raised to 8 instead of
    // staying below the left one, so the rectangle never becomes inverted, and the result 1
    // reports the missing overlap.
    EXPECT_EQ(dst->ops.pfnCloneState(dst.get(), src.get(), &left), 1);
    EXPECT_EQ(dst->engine2D.state.clip.left, 8);
    EXPECT_EQ(dst->engine2D.state.clip.right, 8);
    // Attaching the clone again does not free the records it reads in place.
    EXPECT_EQ(dst->ops.pfnAttachTarget(dst.get(), target.get(), nullptr, nullptr, &view), 0);
    EXPECT_FALSE(dst->lights.bSharedRecords);
}

TEST_P(RenderEngineTest, ClonedLightRecordsStayWithTheirOwner) {
    Engine src, dst;
    Image target(16, 16);
    const VSLViewRecord view{8, 8, 16};
    ASSERT_EQ(src->ops.pfnAttachTarget(src.get(), target.get(), nullptr, nullptr, &view), 0);
    HVSLHEAP heap = src->engine2D.state.hHeap;
    // The block comes from the source engine's own heap because the source's attach is going to
    // free it there. Its length of 160 is used below to see that it is still allocated.
    void* records = vslHeapAllocate(heap, 160, VSL_HEAP_ZERO_INIT);
    src->lights.pDirectional = records;
    src->lights.nDirectionalCount = 1;
    // Only the pointer and the count are copied, so both engines now refer to one block.
    ASSERT_EQ(dst->ops.pfnCloneState(dst.get(), src.get(), nullptr), 0);
    EXPECT_EQ(dst->lights.pDirectional, records);
    EXPECT_EQ(dst->lights.nDirectionalCount, 1u);
    // The clone lets go of the shared records before the owner frees them. In the opposite order
    // the clone would keep a pointer to freed memory.
    ASSERT_EQ(dst->ops.pfnAttachTarget(dst.get(), target.get(), nullptr, nullptr, &view), 0);
    EXPECT_EQ(dst->lights.pDirectional, nullptr);
    EXPECT_EQ(vslHeapGetLength(heap, records), 160);  // still the source's block
    // The owner's attach frees its own records.
    ASSERT_EQ(src->ops.pfnAttachTarget(src.get(), target.get(), nullptr, nullptr, &view), 0);
    EXPECT_EQ(src->lights.pDirectional, nullptr);
    EXPECT_EQ(src->lights.nDirectionalCount, 0u);
}

TEST(RenderEngine2D, AloneAttachesDrawsAndDestroys) {
    // This engine is a plain pointer without the Engine wrapper, so the test has to call Destroy
    // itself at the end. With no owner there is no view either, and AttachTarget takes one
    // argument fewer.
    VSLRenderEngine2D* e = vslCreateRenderEngine2D();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pOwner, nullptr);
    Image target(100, 50), source(4, 4), badDepth(10, 10);
    vslFillImage(source.get(), 0xFF112233);
    const VSLIntRect clip{10, 20, 5, -3};
    EXPECT_EQ(e->ops.pfnAttachTarget(e, target.get(), nullptr, badDepth.get()), 1);
    EXPECT_EQ(e->ops.pfnAttachTarget(e, target.get(), &clip, nullptr), 0);
    VSLTargetRecord t{};
    e->ops.pfnGetTarget(e, &t);
    EXPECT_EQ(t.left, 5);
    EXPECT_EQ(t.top, 0);
    EXPECT_EQ(t.right, 10);
    EXPECT_EQ(t.bottom, 20);

    VSLDrawImageParam d{};
    d.x = 6;
    d.y = 1;
    d.pSource = source.get();
    // 256 is fully transparent: both calls succeed, yet the pixel stays 0.
    d.nTransparency = 256;
    EXPECT_EQ(e->ops.pfnPrepareImageDraw(e, &d), 0);
    EXPECT_EQ(e->ops.pfnRunImageDraw(e), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 6, 1), 0u);

    d.nTransparency = 0;
    // A polygon needs at least three vertices. The refusal also discards the draw prepared before
    // it, so the run below answers -1 instead of repeating the old one.
    d.nFlags = paintPolygon;
    d.countVertex = 2;
    const VSLFloatPoint v[2] = {{0, 0}, {1, 1}};
    d.pVertices = v;
    EXPECT_EQ(e->ops.pfnPrepareImageDraw(e, &d), 3);
    EXPECT_EQ(e->ops.pfnRunImageDraw(e), -1);

    // The vertex fields still hold the old values; without the polygon flag they play no part.
    d.nFlags = 0;
    const VSLIntPoint origin{1, 0};
    // The origin shifts the 4 by 4 image from x = 6 to 7, so it covers columns 7 to 10 and ends on
    // the clip's last column. Pixel 6 is therefore expected to stay empty.
    e->ops.pfnSetOrigin(e, &origin);
    EXPECT_EQ(e->ops.pfnPrepareImageDraw(e, &d), 0);
    EXPECT_EQ(e->ops.pfnRunImageDraw(e), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 7, 1), 0xFF112233u);
    EXPECT_EQ(vslGetPixel(target.get(), 6, 1), 0u);
    EXPECT_EQ(vslGetPixel(target.get(), 10, 1), 0xFF112233u);
    EXPECT_EQ(vslGetPixel(target.get(), 11, 1), 0u);  // beyond the clip

    // The origin still applies, so the rectangle starts at x = 1 and the clip narrows it to
    // columns 5 to 10. The checked pixel is the leftmost one inside the clip.
    const VSLIntRect r{0, 10, 20, 12};
    EXPECT_EQ(e->ops.pfnSetUpRectangle(e, &r, 0xFF0000FF, 0, 0), 0);
    EXPECT_EQ(e->ops.pfnFillShape(e), 0);
    // The mask leaves the alpha byte out of the comparison.
    EXPECT_EQ(vslGetPixel(target.get(), 5, 11) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(e->ops.pfnDestroy(e), 0);
}

}  // namespace
