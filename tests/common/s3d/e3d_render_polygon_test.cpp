// The polygon renderer's thread and slab plans and its frame states.
#include "common/s3d/e3d_render_polygon.h"

#include <gtest/gtest.h>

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
