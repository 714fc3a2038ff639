/*
 * Checks a buffer that draws the meshes of a shared S3DRenderBuffer with its own instance list,
 * mesh enable flags and materials. Changes to flags and materials stay in the variant until
 * RenderBufferTo, which copies them into the shared buffer for the meshes being drawn. Because
 * drawing alters shared state, a nestable per-thread guard on the shared buffer keeps a second
 * thread out. Recording contexts log the calls they receive, so counting log lines shows which
 * meshes were drawn.
 */
#include "common/graphics/s3d/s3d_render_variant_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/graphics/s3d/s3d_recording_context.h"

using namespace MirelGL;

namespace {

const S3DFloatVector4 kVariantQuad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, so the
// calling test would go on with fewer meshes.
void AddMeshes(S3DRenderBuffer& b, int n) {
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, kVariantQuad, nullptr, nullptr,
                                            nullptr, nullptr),
                  0);
    }
}

size_t CountAdds(const S3DTest::RecordingContext& sink) {
    size_t n = 0;
    for (const std::string& s : sink.m_log) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        n += s.rfind("AddIndexedPrimitiveList", 0) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(S3DRenderVariantBuffer, InstancesList) {
    S3DRenderBuffer shared;
    std::unique_ptr<S3DRenderVariantBuffer> v(shared.CreateRenderVariantBuffer());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->GetClassName(), "MirelGL::S3DRenderVariantBuffer");
    EXPECT_NE(vslDynamicCast<S3DVertexBuffer>(v.get()), nullptr);
    EXPECT_EQ(v->GetRenderBuffer(), &shared);
    EXPECT_EQ(v->SetInstanceOption(1), 0);
    EXPECT_TRUE(v->GetInstanceOption());
    const float m[16] = {1, 0, 0, 9, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v->AddInstance(10 + i, i == 3 ? nullptr : m, {i, 0}), 0);
    }
    EXPECT_EQ(v->GetInstanceCount(), 4u);
    uint32_t numbers[4] = {};
    float matrices[64] = {};
    S3DColorTransform colors[4];
    // Asks for instances 2 to 4 when the last is 3; the whole request is refused, not cut short.
    EXPECT_EQ(v->GetInstances(numbers, matrices, colors, 2, 3), 0u);
    EXPECT_EQ(numbers[0], 0u);  // nothing copied
    // Results are packed from index 0: instance 2 comes first, and instance 3, numbered 13,
    // second.
    EXPECT_EQ(v->GetInstances(numbers, matrices, colors, 2, 2), 2u);
    EXPECT_EQ(numbers[1], 13u);
    EXPECT_EQ(matrices[3], 9.0f);
    EXPECT_EQ(matrices[16 + 3], 0.0f);  // the identity for a null matrix
    EXPECT_EQ(colors[0].m_rgbMul, 2u);
    EXPECT_EQ(v->ClearInstances(), 0);
    EXPECT_EQ(v->GetInstanceCount(), 0u);
}

TEST(S3DRenderVariantBuffer, OwnStateUntilItDraws) {
    S3DRenderBuffer shared;
    AddMeshes(shared, 4);
    std::unique_ptr<S3DRenderVariantBuffer> v(shared.CreateRenderVariantBuffer());
    // The end is exclusive, so only mesh 1 is switched off and 3 of 4 are drawn below.
    ASSERT_EQ(v->EnableToRenderMesh(1, 2, false), 0);
    EXPECT_FALSE(v->IsEnabledToRenderMesh(1));
    EXPECT_TRUE(shared.IsEnabledToRenderMesh(1));
    S3DTest::RecordingContext direct;
    // Must run before the variant draws, which would switch mesh 1 off here too. The end of -1
    // takes in all four meshes.
    shared.RenderBufferTo(&direct, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(CountAdds(direct), 4u);
    S3DTest::RecordingContext through;
    // 1: a render context keeps no shader parameters and says so.
    EXPECT_EQ(v->RenderBufferTo(&through, 0, 0, -1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(CountAdds(through), 3u);
    EXPECT_FALSE(shared.IsEnabledToRenderMesh(1));  // written into the shared buffer

    // Drawing meshes 1 to 3 copies the variant data of meshes 1 and 2 only.
    std::unique_ptr<S3DRenderVariantBuffer> w(shared.CreateRenderVariantBuffer());
    S3DMaterial m;
    for (uint32_t i = 0; i < 4; ++i) {
        w->SetMeshMaterial(i, &m);
    }
    S3DTest::RecordingContext part;
    w->RenderBufferTo(&part, 0, 1, 3, 0, nullptr, nullptr);
    EXPECT_EQ(shared.GetMeshMaterial(0), nullptr);
    EXPECT_EQ(shared.GetMeshMaterial(1), &m);
    EXPECT_EQ(shared.GetMeshMaterial(2), &m);
    EXPECT_EQ(shared.GetMeshMaterial(3), nullptr);
}

TEST(S3DRenderVariantBuffer, OneDrawerAtATime) {
    S3DRenderBuffer shared;
    ASSERT_TRUE(shared.EnterVariantDrawing());
    EXPECT_TRUE(shared.EnterVariantDrawing());  // the same thread again
    bool bOther = true;
    // The refusal must come back at once: if the call waited, join would hang, as this thread
    // still holds the guard.
    std::thread t([&] { bOther = shared.EnterVariantDrawing(); });
    t.join();
    EXPECT_FALSE(bOther);
    // Two entries need two leaves before another thread can enter.
    shared.LeaveVariantDrawing();
    shared.LeaveVariantDrawing();
    std::thread u([&] {
        bOther = shared.EnterVariantDrawing();
        if (bOther) {
            shared.LeaveVariantDrawing();
        }
    });
    u.join();
    EXPECT_TRUE(bOther);
}
