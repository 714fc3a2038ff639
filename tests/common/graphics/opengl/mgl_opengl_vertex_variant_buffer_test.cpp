// The OpenGL vertex variant buffer: its runs handed to a target (itself for
// the runs that morph or skin), its enable flags, materials and weights in
// the shared buffer, a target that hands it back, a shared buffer of another
// kind, and a variant drawn on llvmpipe and read back.
#include "common/graphics/opengl/mgl_opengl_vertex_variant_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;

namespace {

const uint32_t kVariantQuadIndices[6] = {0, 1, 2, 2, 1, 3};

// A quad from x0 to x1 (y from -25 to 25) at depth 100.
std::vector<S3DFloatVector4> VariantQuad(float x0, float x1) {
    return {{x0, -25, 100, 1}, {x1, -25, 100, 1}, {x0, 25, 100, 1}, {x1, 25, 100, 1}};
}

// Records what reaches it: the buffers handed over, and the positions and
// materials of the primitive lists.
class VariantSink : public S3DTest::RecordingContext {
public:
    struct Handed {
        S3DVertexBufferInterface* pBuffer;
        uint32_t nFirst;
        int32_t nEnd;
    };
    struct List {
        S3DMaterial* pMaterial;
        std::vector<S3DFloatVector4> positions;
    };
    std::vector<Handed> m_handed;
    std::vector<List> m_lists;
    // Draws every handed buffer through its own RenderBufferTo, as a target
    // that has no way of its own to draw it.
    bool m_bHandBack = false;

    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nFlags, S3DVertexBufferInterface* pBuffer,
                        uint32_t nFirst, int32_t nEnd, uint32_t nInstances, const float* pMatrices,
                        const S3DColorTransform* pColors) override {
        m_handed.push_back({pBuffer, nFirst, nEnd});
        if (m_bHandBack) {
            return pBuffer->RenderBufferTo(this, 0, nFirst, nEnd, nInstances, pMatrices, pColors);
        }
        return RecordingContext::AddVertexBuffer(pMaterial, nFlags, pBuffer, nFirst, nEnd,
                                                 nInstances, pMatrices, pColors);
    }
    // Shader parameters are taken (the recording context refuses them).
    int ClearShaderParameters() override { return 0; }
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices, const S3DFloatVector4* p,
                                const S3DFloatVector4* n, const float* t,
                                const S3DColorTransform* c, const uint32_t* i) override {
        m_lists.push_back({pMaterial, std::vector<S3DFloatVector4>(p, p + nVertices)});
        return RecordingContext::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices,
                                                         nVertices, p, n, t, c, i);
    }
};

// Three quads side by side: the left and middle ones of material A (red),
// the right one of material B (red) with one morph target that moves it 40
// to the left (onto the middle one); material C is green.
struct VariantScene {
    S3DMaterial a, b, c;
    MGLOpenGLVertexBuffer shared;

    VariantScene() {
        a.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
        a.m_face.attribute.rgbColorMul = 0;
        a.m_face.attribute.rgbColorAdd = 0xFF0000;
        b.m_face.attribute = a.m_face.attribute;
        c.m_face.attribute = a.m_face.attribute;
        c.m_face.attribute.rgbColorAdd = 0x00FF00;
        const float x[3][2] = {{-45, -20}, {-12, 12}, {28, 52}};
        for (int i = 0; i < 3; ++i) {
            const auto v = VariantQuad(x[i][0], x[i][1]);
            EXPECT_EQ(shared.AddIndexedPrimitiveList(i < 2 ? &a : &b, 0, 4, 6, 4, v.data(), nullptr,
                                                     nullptr, nullptr, kVariantQuadIndices),
                      0);
        }
        EXPECT_EQ(shared.AllocateMorphing(2, 1), 0);
        const auto moved = VariantQuad(-12, 12);
        EXPECT_EQ(shared.SetMorphingTargetMesh(2, 0, 4, moved.data(), nullptr, nullptr, nullptr),
                  0);
        shared.Flush();
    }
    // A variant that hides the middle quad, gives the right one material C
    // and applies its morph target fully.
    std::unique_ptr<S3DRenderVariantBuffer> Variant() {
        std::unique_ptr<S3DRenderVariantBuffer> p(shared.CreateRenderVariantBuffer());
        EXPECT_EQ(p->EnableToRenderMesh(1, 2, false), 0);
        EXPECT_EQ(p->SetMeshMaterial(2, &c), 0);
        const uint32_t target = 0;
        const float weight = 1.0f;
        EXPECT_EQ(p->SetMorphingApplication(2, &target, &weight, 1), 0);
        return p;
    }
};

}  // namespace

TEST(OpenGLVertexVariantBuffer, MadeByTheOpenGLBuffer) {
    MGLOpenGLVertexBuffer shared;
    std::unique_ptr<S3DRenderVariantBuffer> p(shared.CreateRenderVariantBuffer());
    auto* pVariant = vslDynamicCast<MGLOpenGLVertexVariantBuffer>(p.get());
    ASSERT_NE(pVariant, nullptr);
    EXPECT_EQ(pVariant->GetSharedBuffer(), &shared);
    EXPECT_STREQ(pVariant->GetClassName(), "MGLOpenGLVertexVariantBuffer");
}

TEST(OpenGLVertexVariantBuffer, ASharedBufferOfAnotherKindGivesOne) {
    S3DRenderBuffer plain;
    const auto v = VariantQuad(0, 1);
    ASSERT_EQ(plain.AddIndexedPrimitiveList(nullptr, 0, 4, 6, 4, v.data(), nullptr, nullptr,
                                            nullptr, kVariantQuadIndices),
              0);
    plain.Flush();
    MGLOpenGLVertexVariantBuffer variant(&plain);
    EXPECT_EQ(variant.GetSharedBuffer(), nullptr);
    VariantSink sink;
    EXPECT_EQ(variant.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(sink.m_log.empty());
}

TEST(OpenGLVertexVariantBuffer, RunsGoToTheTargetWithTheVariantForMorphingOnes) {
    VariantScene scene;
    std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
    // Drawn directly, the shared buffer still has all three meshes.
    EXPECT_TRUE(scene.shared.GetMesh(1)->bEnabled);
    VariantSink sink;
    EXPECT_EQ(variant->RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sink.m_handed.size(), 2u);
    // Meshes 0 and 1 (one material) from the shared buffer, mesh 2 (morph
    // target) as the variant itself.
    EXPECT_EQ(sink.m_handed[0].pBuffer, &scene.shared);
    EXPECT_EQ(sink.m_handed[0].nFirst, 0u);
    EXPECT_EQ(sink.m_handed[0].nEnd, 2);
    EXPECT_EQ(sink.m_handed[1].pBuffer, variant.get());
    EXPECT_EQ(sink.m_handed[1].nFirst, 2u);
    EXPECT_EQ(sink.m_handed[1].nEnd, 3);
    // The variant's enable flags, material and weights are in the shared
    // buffer now.
    EXPECT_FALSE(scene.shared.GetMesh(1)->bEnabled);
    EXPECT_EQ(scene.shared.GetMesh(2)->pMaterial, &scene.c);
    EXPECT_EQ(scene.shared.GetMesh(2)->nApplied, 1u);
}

TEST(OpenGLVertexVariantBuffer, EnableFlagsOfEveryMeshWhateverTheRange) {
    VariantScene scene;
    std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
    ASSERT_EQ(variant->EnableToRenderMesh(0, 1, false), 0);
    VariantSink sink;
    // Only mesh 2 is drawn; the flags of meshes 0 and 1 are copied all the
    // same, the rest of the variant data only for mesh 2.
    EXPECT_EQ(variant->RenderBufferTo(&sink, 0, 2, 3, 0, nullptr, nullptr), 0);
    EXPECT_FALSE(scene.shared.GetMesh(0)->bEnabled);
    EXPECT_FALSE(scene.shared.GetMesh(1)->bEnabled);
    EXPECT_TRUE(scene.shared.GetMesh(2)->bEnabled);
    EXPECT_EQ(scene.shared.GetMesh(2)->pMaterial, &scene.c);
    ASSERT_EQ(sink.m_handed.size(), 1u);
    EXPECT_EQ(sink.m_handed[0].pBuffer, variant.get());
    // An end below the first means to the last mesh.
    VariantSink toLast;
    EXPECT_EQ(variant->RenderBufferTo(&toLast, 0, 2, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(toLast.m_handed.size(), 1u);
}

TEST(OpenGLVertexVariantBuffer, ATargetThatHandsItBackGetsTheMeshesOneByOne) {
    VariantScene scene;
    std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
    VariantSink sink;
    sink.m_bHandBack = true;
    EXPECT_EQ(variant->RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    // Each run once (no endless hand-back), then the meshes as lists: the
    // left quad, and the right one morphed onto the middle in material C.
    ASSERT_EQ(sink.m_handed.size(), 2u);
    ASSERT_EQ(sink.m_lists.size(), 2u);
    EXPECT_EQ(sink.m_lists[0].pMaterial, &scene.a);
    EXPECT_EQ(sink.m_lists[0].positions[0].x, -45.0f);
    EXPECT_EQ(sink.m_lists[1].pMaterial, &scene.c);
    EXPECT_EQ(sink.m_lists[1].positions[0].x, -12.0f);
    EXPECT_EQ(sink.m_lists[1].positions[3].x, 12.0f);
}

TEST(OpenGLVertexVariantBuffer, TheVariantsOwnMaterialReachesARunOfTheSharedBuffer) {
    VariantScene scene;
    std::unique_ptr<S3DRenderVariantBuffer> variant(scene.shared.CreateRenderVariantBuffer());
    ASSERT_EQ(variant->SetMeshMaterial(0, &scene.c), 0);
    VariantSink sink;
    sink.m_bHandBack = true;
    EXPECT_EQ(variant->RenderBufferTo(&sink, 0, 0, 1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sink.m_handed.size(), 1u);
    EXPECT_EQ(sink.m_handed[0].pBuffer, &scene.shared);
    ASSERT_EQ(sink.m_lists.size(), 1u);
    EXPECT_EQ(sink.m_lists[0].pMaterial, &scene.c);
}

TEST(OpenGLVertexVariantBuffer, TwoThreadsDrawingVariantsOfOneBufferTakeTurns) {
    // Both variants write the shared meshes' materials: the second thread
    // waits until the first has drawn, in every build.
    VariantScene scene;
    std::unique_ptr<S3DRenderVariantBuffer> first(scene.shared.CreateRenderVariantBuffer());
    std::unique_ptr<S3DRenderVariantBuffer> second(scene.shared.CreateRenderVariantBuffer());
    ASSERT_EQ(first->SetMeshMaterial(0, &scene.b), 0);
    ASSERT_EQ(second->SetMeshMaterial(0, &scene.c), 0);
    struct TurnSink : VariantSink {
        std::function<void()> onHanded;
        int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nFlags,
                            S3DVertexBufferInterface* pBuffer, uint32_t nFirst, int32_t nEnd,
                            uint32_t nInstances, const float* pMatrices,
                            const S3DColorTransform* pColors) override {
            onHanded();
            return VariantSink::AddVertexBuffer(pMaterial, nFlags, pBuffer, nFirst, nEnd,
                                                nInstances, pMatrices, pColors);
        }
    };
    std::atomic<bool> bFirstInside{false}, bSecondStarted{false};
    std::vector<S3DMaterial*> firstSaw, secondSaw;
    // The order of every hand-off: the second's all come after the first's
    // (the first's RenderBufferTo lets go of the buffer before it returns,
    // so a flag set after its return would race with the second's turn).
    std::atomic<int> nHandOffs{0};
    std::vector<int> firstTurns, secondTurns;
    TurnSink firstSink, secondSink;
    firstSink.onHanded = [&] {
        if (!bFirstInside.exchange(true)) {
            // Give the second thread every chance to come in now.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!bSecondStarted && std::chrono::steady_clock::now() < limit) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        firstSaw.push_back(scene.shared.GetMesh(0)->pMaterial);
        firstTurns.push_back(nHandOffs.fetch_add(1));
    };
    secondSink.onHanded = [&] {
        secondTurns.push_back(nHandOffs.fetch_add(1));
        secondSaw.push_back(scene.shared.GetMesh(0)->pMaterial);
    };
    std::thread secondThread([&] {
        while (!bFirstInside) {
            std::this_thread::yield();
        }
        bSecondStarted = true;
        EXPECT_EQ(second->RenderBufferTo(&secondSink, 0, 0, -1, 0, nullptr, nullptr), 0);
    });
    EXPECT_EQ(first->RenderBufferTo(&firstSink, 0, 0, -1, 0, nullptr, nullptr), 0);
    secondThread.join();
    ASSERT_FALSE(firstSaw.empty());
    ASSERT_FALSE(secondSaw.empty());
    for (S3DMaterial* p : firstSaw) {
        EXPECT_EQ(p, &scene.b);
    }
    for (S3DMaterial* p : secondSaw) {
        EXPECT_EQ(p, &scene.c);
    }
    for (int nSecond : secondTurns) {
        for (int nFirst : firstTurns) {
            EXPECT_LT(nFirst, nSecond);
        }
    }
    // The plain render variant buffer takes turns the same way.
    S3DRenderBuffer plain;
    const auto v = VariantQuad(0, 1);
    ASSERT_EQ(plain.AddIndexedPrimitiveList(&scene.a, 0, 4, 6, 4, v.data(), nullptr, nullptr,
                                            nullptr, kVariantQuadIndices),
              0);
    plain.Flush();
    S3DRenderVariantBuffer plainVariant(&plain);
    ASSERT_TRUE(plain.EnterVariantDrawing());
    std::atomic<bool> bPlainDrawn{false};
    std::thread plainThread([&] {
        VariantSink sink;
        plainVariant.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr);
        bPlainDrawn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bPlainDrawn);
    plain.LeaveVariantDrawing();
    plainThread.join();
    EXPECT_TRUE(bPlainDrawn);
}

// The OpenGL buffer itself hands runs of one material and transformation
// to its target; a target that hands a run back gets its meshes one by one.
TEST(OpenGLVertexBufferRuns, RunsGoToTheTargetAndComeBackMeshByMesh) {
    VariantScene scene;
    VariantSink sink;
    EXPECT_EQ(scene.shared.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sink.m_handed.size(), 2u);
    EXPECT_EQ(sink.m_handed[0].pBuffer, &scene.shared);
    EXPECT_EQ(sink.m_handed[0].nFirst, 0u);
    EXPECT_EQ(sink.m_handed[0].nEnd, 2);
    EXPECT_EQ(sink.m_handed[1].pBuffer, &scene.shared);
    EXPECT_EQ(sink.m_handed[1].nFirst, 2u);
    EXPECT_EQ(sink.m_handed[1].nEnd, 3);
    EXPECT_TRUE(sink.m_lists.empty());

    VariantSink back;
    back.m_bHandBack = true;
    EXPECT_EQ(scene.shared.RenderBufferTo(&back, 0, 1, 3, 0, nullptr, nullptr), 0);
    ASSERT_EQ(back.m_handed.size(), 2u);
    ASSERT_EQ(back.m_lists.size(), 2u);
    EXPECT_EQ(back.m_lists[0].positions[0].x, -12.0f);
    EXPECT_EQ(back.m_lists[1].positions[0].x, 28.0f);
}

namespace {

constexpr int32_t kVariantSize = 16;

class VariantPictureTest : public qgx_test::OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
    }

    // Draws through the direct renderer into a 16 x 16 target (black) and
    // reads it back.
    std::vector<uint32_t> Draw(S3DVertexBufferInterface* pBuffer, bool bAsVariant,
                               uint32_t nInstances = 0, const float* pMatrices = nullptr) {
        renderer_test::TestImage target(kVariantSize, kVariantSize);
        target.Fill(0);
        S3DOpenGLDirectlyRenderer renderer;
        EXPECT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        renderer.FillClearTarget(0xFF000000, 0);
        const S3DProjectionScreen screen{8.0f, 8.0f, 16.0f};
        renderer.SetProjectionScreen(screen, 1.0, 1.0);
        renderer.Begin3DRenderer(0);
        if (bAsVariant) {
            // Not checked: the renderer hands the morphing run back, and the
            // renderer's refusal of shader parameters comes back with the
            // meshes drawn one by one.
            pBuffer->RenderBufferTo(&renderer, 0, 0, -1, 0, nullptr, nullptr);
        } else {
            EXPECT_EQ(renderer.AddVertexBuffer(nullptr, 0, pBuffer, 0, -1, nInstances, pMatrices,
                                               nullptr),
                      0);
        }
        renderer.End3DRenderer(0);
        renderer.Finish();
        std::vector<uint32_t> pixels = target.Pixels();
        renderer.DetachTargetImage();
        return pixels;
    }
    static uint32_t At(const std::vector<uint32_t>& pixels, int32_t x, int32_t y) {
        return pixels[size_t(y) * kVariantSize + size_t(x)];
    }
};

}  // namespace

TEST_F(VariantPictureTest, AVariantThatHidesAMeshIsDrawnAndReadBack) {
    for (bool bVertexTexture : {false, true}) {
        SCOPED_TRACE(bVertexTexture);
        const bool bCapable = g_mglglSwitch.bVertexTexture;
        if (bVertexTexture && !bCapable) {
            continue;
        }
        g_mglglSwitch.bVertexTexture = bVertexTexture;
        VariantScene scene;
        std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
        // The shared buffer drawn before the variant: the left and middle
        // quads red (the right one unmorphed, red too, on the right).
        const std::vector<uint32_t> shared = Draw(&scene.shared, false);
        EXPECT_EQ(At(shared, 3, 8), 0xFFFF0000u);
        EXPECT_EQ(At(shared, 8, 8), 0xFFFF0000u);
        EXPECT_EQ(At(shared, 14, 8), 0xFFFF0000u);
        // The variant: the middle quad hidden, the right one morphed onto
        // the middle in green.
        const std::vector<uint32_t> drawn = Draw(variant.get(), true);
        EXPECT_EQ(At(drawn, 3, 8), 0xFFFF0000u);
        EXPECT_EQ(At(drawn, 8, 8), 0xFF00FF00u);
        EXPECT_EQ(At(drawn, 14, 8), 0xFF000000u);
        qgx_test::SaveArtefactPng(
            bVertexTexture ? "opengl_vertex_variant_texture.png" : "opengl_vertex_variant.png",
            drawn, kVariantSize, kVariantSize);
        // Hiding the left quad too: only the morphed one is left.
        ASSERT_EQ(variant->EnableToRenderMesh(0, 1, false), 0);
        const std::vector<uint32_t> hidden = Draw(variant.get(), true);
        EXPECT_EQ(At(hidden, 3, 8), 0xFF000000u);
        EXPECT_EQ(At(hidden, 8, 8), 0xFF00FF00u);
        g_mglglSwitch.bVertexTexture = bCapable;
    }
}

TEST_F(VariantPictureTest, TheVariantIsAnInstanceSourceOfTheFloatTexture) {
    // A renderer that draws variants as instances reads each one's weights
    // into the mesh's instance block: the variant answers with its own.
    g_mglglSwitch.bVertexTexture = true;
    VariantScene scene;
    ASSERT_EQ(scene.shared.GetLayouts()[2].bVertexTexture, 1);
    std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
    S3DVertexVariantBuffer* sources[2] = {variant.get(), nullptr};
    ASSERT_TRUE(scene.shared.WriteInstanceBlock(2, sources, 2));
    const MESH_GL_LAYOUT& layout = scene.shared.GetLayouts()[2];
    MGLImageBuffer* pRecord = scene.shared.GetVertexTexture(2)->GetImageBuffer();
    const float* q = reinterpret_cast<const float*>(pRecord->pImage +
                                                    int64_t(layout.words[13]) * pRecord->pitchLine);
    // The variant: target 0 at full weight; the shared buffer: nothing applied.
    const float expected[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(q[i], expected[i]) << i;
    }
    // A new weight of the variant shows at the next write.
    const uint32_t targets[1] = {0};
    const float half = 0.5f;
    ASSERT_EQ(variant->SetMorphingApplication(2, targets, &half, 1), 0);
    ASSERT_TRUE(scene.shared.WriteInstanceBlock(2, sources, 1));
    EXPECT_EQ(q[0], 0.5f);
    EXPECT_EQ(scene.shared.GetMesh(2)->nApplied, 0u);  // the shared buffer is untouched
}

TEST_F(VariantPictureTest, TheRendererDrawsTheVariantsOwnInstanceList) {
    // Handed to the renderer, a variant shows its data through its own
    // instance list: each listed instance is the variant (its hidden meshes,
    // its material, its morph weights) at the instance's place, after the
    // instances the call gives.
    const float kAt[3][16] = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},    // in place
        {1, 0, 0, -40, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},  // to the left
        {1, 0, 0, 40, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},   // to the right
    };
    for (bool bVertexTexture : {false, true}) {
        SCOPED_TRACE(bVertexTexture ? "float-texture path" : "attribute path");
        const bool bCapable = g_mglglSwitch.bVertexTexture;
        if (bVertexTexture && !bCapable) {
            continue;
        }
        g_mglglSwitch.bVertexTexture = bVertexTexture;
        VariantScene scene;
        std::unique_ptr<S3DRenderVariantBuffer> variant = scene.Variant();
        // Only the morphed quad (onto the middle, green) is left.
        ASSERT_EQ(variant->EnableToRenderMesh(0, 1, false), 0);
        ASSERT_EQ(variant->AddInstance(7, kAt[0], S3DColorTransform()), 0);
        ASSERT_EQ(variant->AddInstance(8, kAt[1], S3DColorTransform()), 0);
        const std::vector<uint32_t> listed = Draw(variant.get(), false);
        EXPECT_EQ(At(listed, 8, 8), 0xFF00FF00u);   // the first listed instance
        EXPECT_EQ(At(listed, 2, 8), 0xFF00FF00u);   // the second one
        EXPECT_EQ(At(listed, 14, 8), 0xFF000000u);  // the unmorphed place stays empty
        EXPECT_EQ(At(listed, 5, 8), 0xFF000000u);
        qgx_test::SaveArtefactPng(
            bVertexTexture ? "opengl_variant_list_texture.png" : "opengl_variant_list.png", listed,
            kVariantSize, kVariantSize);
        // A given instance is drawn too, showing the variant.
        const std::vector<uint32_t> given = Draw(variant.get(), false, 1, kAt[2]);
        EXPECT_EQ(At(given, 14, 8), 0xFF00FF00u);
        EXPECT_EQ(At(given, 8, 8), 0xFF00FF00u);
        EXPECT_EQ(At(given, 2, 8), 0xFF00FF00u);
        g_mglglSwitch.bVertexTexture = bCapable;
    }
}
