// The polygon renderer's thread and slab plans and its frame states.
#include "common/graphics/s3d/e3d_render_polygon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/kernels/image/vsl_image.h"

namespace {

using MirelGL::E3DRenderPolygon;

TEST(E3DRenderPolygon, ThreadCountOfEachMode) {
    struct Row {
        uint32_t nMode, nProcessors, nThreads;
    };
    const Row rows[] = {{1, 8, 1}, {2, 1, 2}, {2, 8, 2}, {0, 8, 8}, {3, 6, 6}, {0, 0, 1}};
    for (const Row& row : rows) {
        EXPECT_EQ(E3DRenderPolygon::ThreadCountForMode(row.nMode, row.nProcessors), row.nThreads)
            << row.nMode << " on " << row.nProcessors;
    }
}

TEST(E3DRenderPolygon, ThreadsBeyondTheProcessorsRunAtLowestPriority) {
    // Thread mode 2 on one processor: the second thread at lowest priority.
    EXPECT_EQ(E3DRenderPolygon::ThreadCountForMode(2, 1), 2u);
    EXPECT_FALSE(E3DRenderPolygon::IsLowPriorityThread(0, 1));
    EXPECT_TRUE(E3DRenderPolygon::IsLowPriorityThread(1, 1));
    EXPECT_FALSE(E3DRenderPolygon::IsLowPriorityThread(1, 2));
    // One thread per processor: none is lowered.
    VSLImageInfo* target = vslCreateImage(0, 16, 16, 32, 0);
    const VSLViewRecord view{8, 8, 16};
    E3DRenderPolygon renderer;
    renderer.Attach(target, nullptr, nullptr, &view, 1 << 16, 4, 0);
    renderer.Draw(nullptr, false, 1);  // bands of one line start every thread
    EXPECT_EQ(renderer.GetStartedThreadCount(), renderer.GetThreadCount());
    for (uint32_t i = 0; i < renderer.GetThreadCount(); ++i) {
        EXPECT_FALSE(renderer.GetThread(i)->bLowPriority) << i;
    }
    renderer.Release();
    vslReleaseImage(target);
}

TEST(E3DRenderPolygon, ThreadsAndHeapsAreMadeWhenAFrameNeedsThem) {
    // A target of one slab (a sprite's buffer) draws on the calling thread
    // alone: the other planned threads never start.
    VSLImageInfo* small = vslCreateImage(0, 120, 34, 32, 0);
    VSLImageInfo* large = vslCreateImage(0, 1000, 100, 32, 0);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    const VSLViewRecord view{60, 17, 100};
    E3DRenderPolygon renderer;
    ASSERT_EQ(renderer.Attach(small, nullptr, nullptr, &view, 1 << 16, 16, 2), 0);
    EXPECT_EQ(renderer.GetThreadCount(), 2u);
    EXPECT_EQ(renderer.GetStartedThreadCount(), 1u);
    EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
    EXPECT_EQ(renderer.GetLastDrawPieces(), 1u);
    EXPECT_EQ(renderer.GetStartedThreadCount(), 1u);
    renderer.ResetFrame();
    // Nor are the heaps of primitives made before a primitive needs them.
    EXPECT_FALSE(renderer.HasPrimitiveHeaps());
    EXPECT_NE(renderer.GetFrameStackHeap(), nullptr);
    EXPECT_TRUE(renderer.HasPrimitiveHeaps());
    // Two slabs start the second thread; jobs use the threads that run.
    renderer.Attach(large, nullptr, nullptr, &view, 1 << 16, 16, 2);
    EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
    EXPECT_EQ(renderer.GetLastDrawPieces(), 2u);
    EXPECT_EQ(renderer.GetStartedThreadCount(), 2u);
    renderer.Begin(true, 0);
    renderer.End();
    EXPECT_EQ(renderer.GetStartedThreadCount(), 2u);
    renderer.Release();
    EXPECT_EQ(renderer.GetStartedThreadCount(), 0u);
    // Bands start every thread at once.
    renderer.Attach(large, nullptr, nullptr, &view, 1 << 16, 16, 0);
    const uint32_t nThreads = renderer.GetThreadCount();
    EXPECT_EQ(renderer.GetStartedThreadCount(), 1u);
    EXPECT_EQ(renderer.Draw(nullptr, false, 8), 0);
    EXPECT_EQ(renderer.GetStartedThreadCount(), nThreads);
    renderer.Release();
    vslReleaseImage(small);
    vslReleaseImage(large);
}

TEST(E3DRenderPolygon, SlabCounts) {
    struct Row {
        int32_t w, h;
        uint32_t nThreads, nSlabs;
    };
    const Row rows[] = {
        {1000, 100, 4, 4},                 // 4 lines a unit: four slabs of 25 lines
        {5000, 100, 4, 4},                 // one line a unit
        {5000, 3, 8, 3},                   // no more slabs than lines
        {100, 40, 8, 1},                   // 40 lines a unit: one slab
        {4096, 1, 8, 1},   {0, 10, 4, 0},  // empty clip
        {10, 0, 4, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(E3DRenderPolygon::SlabCount(row.w, row.h, row.nThreads), row.nSlabs)
            << row.w << "x" << row.h;
    }
}

// Slab edges by row weights: equal weights give equal slabs, the work's
// share decides otherwise, and every slab keeps its fewest lines.
TEST(E3DRenderPolygon, SlabsSplitRowsByWeight) {
    struct Row {
        std::vector<uint64_t> weights;
        uint32_t nSlabs;
        int32_t nMinLines;
        std::vector<int32_t> lines;
    };
    const Row rows[] = {
        {std::vector<uint64_t>(100, 5), 4, 4, {0, 25, 50, 75, 100}},
        {{9, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 1, {0, 1, 10}},             // one heavy row
        {{9, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 3, {0, 3, 10}},             // at least 3 lines
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 50}, 3, 2, {0, 8, 10, 12}},  // heavy last row
        {std::vector<uint64_t>(6, 0), 3, 2, {0, 2, 4, 6}},              // no weight at all
        {{4, 4, 4, 4}, 1, 1, {0, 4}},
    };
    for (const Row& row : rows) {
        std::vector<int32_t> lines(row.nSlabs + 1, -1);
        E3DRenderPolygon::SplitRowsByWeight(row.weights.data(), int32_t(row.weights.size()),
                                            row.nSlabs, row.nMinLines, lines.data());
        EXPECT_EQ(lines, row.lines) << row.weights.size() << " rows, " << row.nSlabs << " slabs";
    }
}

TEST(E3DRenderPolygon, AttachDrawAndFrameStates) {
    E3DRenderPolygon renderer;
    EXPECT_EQ(renderer.Draw(nullptr, false, 0), 1);  // no engine yet
    VSLImageInfo* target = vslCreateImage(0, 1000, 100, 32, 0);
    ASSERT_NE(target, nullptr);
    const VSLViewRecord view{500, 50, 400};
    EXPECT_EQ(renderer.Attach(nullptr, nullptr, nullptr, &view, 1 << 16, 16, 1), 3);
    EXPECT_EQ(renderer.Attach(target, nullptr, nullptr, nullptr, 1 << 16, 16, 1), 3);
    EXPECT_EQ(renderer.GetThreadCount(), 1u);
    renderer.Release();
    // Four threads on a 1000 x 100 target: four slabs.
    renderer.Attach(target, nullptr, nullptr, &view, 1 << 16, 16, 0);
    const uint32_t nThreads = renderer.GetThreadCount();
    EXPECT_GE(nThreads, 1u);
    EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
    EXPECT_EQ(renderer.GetLastDrawPieces(), std::min(nThreads, 25u));
    // Bands of 8 lines when a slab would be taller.
    if (nThreads > 1) {
        EXPECT_EQ(renderer.Draw(nullptr, false, 8), 0);
        EXPECT_EQ(renderer.GetLastDrawPieces(), 13u);  // 100 lines in bands of 8
    }
    // SetBufferIndex ends a begun frame.
    renderer.Begin(false, 0x10);
    EXPECT_TRUE(renderer.IsBegun());
    renderer.SetBufferIndex(1);
    EXPECT_FALSE(renderer.IsBegun());
    EXPECT_EQ(renderer.GetBufferIndex(), 1u);
    renderer.Release();
    EXPECT_EQ(renderer.GetThreadCount(), 0u);
    EXPECT_EQ(renderer.GetThreadMode(), 1u);
    vslReleaseImage(target);
}

}  // namespace

namespace {

using MirelGL::E3DModelJoint;
using MirelGL::E3DPolygonModel;
using MirelGL::E3DViewPointJoint;

TEST(E3DModelJoint, ComposeWithParentAndTransformModel) {
    E3DModelJoint parent;
    // A quarter turn about z: x goes to y.
    const double turn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(parent.m_localRotation, turn, sizeof(turn));
    parent.m_localPosition[2] = 10.0;
    parent.ResetToLocal();
    auto* child = new E3DModelJoint();
    child->m_localPosition[0] = 2.0;
    parent.AddChild(child);
    child->ResetToLocal();
    child->ComposeWithParent(&parent);
    EXPECT_DOUBLE_EQ(child->m_position[0], 0.0);
    EXPECT_DOUBLE_EQ(child->m_position[1], 2.0);
    EXPECT_DOUBLE_EQ(child->m_position[2], 10.0);
    EXPECT_FLOAT_EQ(child->m_rotationF[1], -1.0f);
    const VSLPoint4 src[1] = {{1, 0, 0, 0}};
    VSLPoint4 dst[1] = {};
    VSLPoint4 nrm[1] = {};
    E3DPolygonModel model;
    model.nVertices = 1;
    model.pSourceVertices = src;
    model.pVertices = dst;
    model.nNormals = 1;
    model.pSourceNormals = src;
    model.pNormals = nrm;
    child->TransformModel(&model);
    EXPECT_FLOAT_EQ(dst[0].x, 0.0f);
    EXPECT_FLOAT_EQ(dst[0].y, 3.0f);
    EXPECT_FLOAT_EQ(dst[0].z, 10.0f);
    EXPECT_FLOAT_EQ(nrm[0].y, 1.0f);  // normals are only rotated
    EXPECT_FLOAT_EQ(nrm[0].z, 0.0f);
}

TEST(E3DViewPointJoint, LookingAlongZIsTheIdentityAndPositionIsNegated) {
    E3DViewPointJoint eye;
    eye.m_viewPosition[0] = 1.0;
    eye.m_viewPosition[2] = -5.0;
    eye.ResetToLocal();
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(eye.m_rotation[i], identity[i], 1e-12) << i;
    }
    EXPECT_NEAR(eye.m_position[0], -1.0, 1e-12);
    EXPECT_NEAR(eye.m_position[2], 5.0, 1e-12);
    // A roll of 90 degrees turns x onto y.
    eye.m_rRoll = 90.0;
    eye.ResetToLocal();
    EXPECT_NEAR(eye.m_rotation[3], 1.0, 1e-12);
}

// A triangle model at depth 100 in front of the eye.
struct JointTestModel {
    VSLPoint4 source[3] = {{-10, -10, 100, 0}, {10, -10, 100, 0}, {0, 10, 100, 0}};
    VSLPoint4 normals[3] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
    VSLPoint4 positions[3] = {};
    VSLPoint4 turned[3] = {};
    VSLSurfaceRecord surface = {};
    std::vector<uint32_t> block;
    const void* record = nullptr;
    E3DPolygonModel model;
    JointTestModel() {
        block.assign(64, 0);
        auto* r = reinterpret_cast<VSLMeshRecord*>(block.data());
        r->nKind = VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS;
        r->pMaterial = &surface;
        r->nVertexCount = 3;
        r->pPositions = positions;
        r->pNormals = turned;
        auto* at = reinterpret_cast<uint32_t*>(r + 1) + 6;
        at[0] = 24;
        at[1] = 1;
        at[2] = 3, at[3] = 0, at[4] = 1, at[5] = 2;
        record = r;
        model.nVertices = 3;
        model.pSourceVertices = source;
        model.pVertices = positions;
        model.nNormals = 3;
        model.pSourceNormals = normals;
        model.pNormals = turned;
        model.nPrimitives = 1;
        model.ppPrimitives = &record;
    }
};

TEST(E3DRenderPolygon, JointsAddTheirModelsDirectlyOrAsJobs) {
    VSLImageInfo* target = vslCreateImage(0, 64, 64, 32, 0);
    const VSLViewRecord view{32, 32, 64};
    for (uint32_t nMode : {1u, 2u, 0u}) {
        SCOPED_TRACE(nMode);
        E3DRenderPolygon renderer;
        ASSERT_EQ(renderer.Attach(target, nullptr, nullptr, &view, 1 << 16, 4, nMode), 0);
        JointTestModel a, b;
        b.surface.nFlags = 0x4;  // hidden by a hide mask of 4
        E3DModelJoint root;
        root.AddModel(&a.model);
        auto* child = new E3DModelJoint();
        child->AddModel(&b.model);
        root.AddChild(child);
        // Forty copies of the tree: the list grows past its capacity of 4.
        renderer.Begin(true, 0);
        for (int i = 0; i < 40; ++i) {
            renderer.RenderJoint(&root, nullptr, 0, true, 0);
        }
        renderer.End();
        EXPECT_EQ(renderer.GetQueuedJobCount(), 0u);
        EXPECT_FALSE(renderer.IsBegun());
        EXPECT_EQ(renderer.GetListCount(E3DRenderPolygon::kDrawList), 80u);
        renderer.ResetFrame();
        // The frame flags hide b's primitive.
        renderer.Begin(true, 0x4);
        renderer.RenderJoint(&root, nullptr, 0, true, 0);
        renderer.End();
        EXPECT_EQ(renderer.GetListCount(E3DRenderPolygon::kDrawList), 1u);
        renderer.SortPrimitives();
        EXPECT_EQ(renderer.Draw(nullptr, false, 0), 0);
        renderer.ResetFrame();
    }
    vslReleaseImage(target);
}

}  // namespace
