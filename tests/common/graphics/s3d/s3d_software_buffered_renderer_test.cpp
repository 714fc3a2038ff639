// The buffered software renderer: recorded frames replayed into the inner
// software renderer before 2D painting, settings handed on, factory kind 2,
// and the scene of the standard context drawn through kinds 0 and 2.
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "s3d_picture_support.h"
#include "s3d_recording_context.h"

namespace {

using namespace MirelGL;
using S3DTest::PictureImage;
using S3DTest::RecordingContext;

S3DMaterial* FlatMaterial() {
    static S3DMaterial* pMaterial = [] {
        S3DSurfaceAttribute a;
        a.nFlags = 0;
        return new S3DMaterial(a);
    }();
    return pMaterial;
}

// An opaque triangle of one colour covering the middle of a 64 x 64 target
// seen through the default projection (centre 320, 240 moved to 32, 32).
int AddMiddleTriangle(S3DRenderBufferInterface& context, uint32_t rgb) {
    const S3DFloatVector4 pos[3] = {{-30, -30, 512, 0}, {30, -30, 512, 0}, {0, 30, 512, 0}};
    const S3DColorTransform colors[3] = {{0, rgb}, {0, rgb}, {0, rgb}};
    const uint32_t idx[3] = {0, 1, 2};
    return context.AddIndexedTriangleList(FlatMaterial(), 0, 1, 3, pos, nullptr, nullptr, colors,
                                          idx);
}

void SetSmallScreen(S3DRenderContextInterface& context) {
    S3DProjectionScreen screen{32, 32, 512};
    context.SetProjectionScreen(screen, 1.0, 1.0);
}

TEST(S3DSoftwareBufferedRenderer, PaintingAfterAClearOrGeometryReplaysTheFrameFirst) {
    struct Row {
        const char* pszName;
        bool bGeometry;
    };
    for (const Row& row : {Row{"clear", false}, Row{"triangle", true}}) {
        SCOPED_TRACE(row.pszName);
        PictureImage target(64, 64);
        S3DSoftwareBufferedRenderer renderer;
        SetSmallScreen(renderer);
        ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
        EXPECT_EQ(renderer.FillClearTarget(0xFF400000, 0), 0);
        EXPECT_TRUE(renderer.IsPending());
        if (row.bGeometry) {
            AddMiddleTriangle(renderer, 0x00C000);
        }
        // Nothing reached the target yet.
        EXPECT_EQ(target.Pixel(32, 32), 0u);
        EXPECT_EQ(renderer.FillRectangle(28, 28, 8, 8, 0xFF0000FF, 0, 0), 0);
        EXPECT_FALSE(renderer.IsPending());
        EXPECT_TRUE(renderer.IsQueueIdle());
        renderer.Finish();
        // The rectangle lies over the replayed frame, not under it.
        EXPECT_EQ(target.Pixel(32, 32), 0xFF0000FFu);
        EXPECT_EQ(target.Pixel(2, 60), 0xFF400000u);
        EXPECT_EQ(target.Pixel(32, 20), row.bGeometry ? 0xFF00C000u : 0xFF400000u);
        renderer.DetachTargetImage();
    }
}

TEST(S3DSoftwareBufferedRenderer, PaintingTakesTheCurrentTransformation) {
    PictureImage target(64, 64);
    S3DSoftwareBufferedRenderer renderer;
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000000, 0);
    renderer.PushTransformation();
    renderer.SetTransformation(MGLAffine(1, 0, 0, 1, 20, 10), 128);
    renderer.FillRectangle(0, 0, 4, 4, 0xFFFFFFFF, 0, 0);
    renderer.PopTransformation();
    const MGLVector2D line[2] = {{0, 40}, {10, 40}};
    EXPECT_EQ(renderer.DrawThinLines(line, 1, 0xFF00FF00, 0, 0), 0);
    renderer.Finish();
    // Half transparent white over black at the moved place.
    EXPECT_LE(S3DTest::ChannelDifference(target.Pixel(21, 11), 0xFF808080u), 1);
    EXPECT_EQ(target.Pixel(1, 1), 0xFF000000u);
    // The line was drawn without the popped transformation.
    EXPECT_EQ(target.Pixel(5, 40), 0xFF00FF00u);
    renderer.DetachTargetImage();
}

TEST(S3DSoftwareBufferedRenderer, DetachReplaysWhatIsLeft) {
    PictureImage target(64, 64);
    S3DSoftwareBufferedRenderer renderer;
    SetSmallScreen(renderer);
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000040, 0);
    AddMiddleTriangle(renderer, 0xC0C000);
    EXPECT_FALSE(renderer.IsQueueIdle());
    EXPECT_EQ(renderer.DetachTargetImage(), 0);
    EXPECT_TRUE(renderer.IsQueueIdle());
    EXPECT_FALSE(renderer.IsPending());
    EXPECT_EQ(target.Pixel(32, 30), 0xFFC0C000u);
    EXPECT_EQ(target.Pixel(1, 1), 0xFF000040u);
    EXPECT_EQ(renderer.GetTargetImage(), nullptr);
}

// A vertex buffer is recorded as a reference and replayed into the inner
// renderer, which draws its meshes.
TEST(S3DSoftwareBufferedRenderer, VertexBuffersAreDrawn) {
    S3DRenderBuffer model;
    ASSERT_EQ(AddMiddleTriangle(model, 0x30A050), 0);
    model.Flush();
    PictureImage target(64, 64);
    S3DSoftwareBufferedRenderer renderer;
    SetSmallScreen(renderer);
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000000, 0);
    EXPECT_EQ(renderer.AddVertexBuffer(nullptr, 0, &model, 0, -1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(renderer.GetRecordingBuffer()->GetMeshCount(), 1u);
    renderer.Finish();
    EXPECT_EQ(target.Pixel(32, 30), 0xFF30A050u);
    // A buffer that refers to itself stops at a bounded depth.
    S3DRenderBuffer loop;
    loop.AddVertexBuffer(nullptr, 0, &loop, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(
        renderer.GetInnerRenderer().AddVertexBuffer(nullptr, 0, &loop, 0, -1, 0, nullptr, nullptr),
        1);
    EXPECT_EQ(renderer.GetInnerRenderer().AddVertexBuffer(nullptr, 0, nullptr, 0, -1, 0, nullptr,
                                                          nullptr),
              3);
    renderer.DetachTargetImage();
}

// A textured, lit mesh drawn through the buffered renderer gives the bits
// the software renderer gives when drawing it directly.
template <class Renderer>
std::vector<uint32_t> DrawLitMesh(Renderer& r, S3DSoftwareRenderer& inner) {
    PictureImage target(96, 64), texture(8, 8);
    auto depth = std::make_unique<PictureImage>(96, 64, MirelGL::formatZ);
    {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(texture.LockBuffer(&info, lockWrite, nullptr));
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                const uint32_t v = ((x ^ y) & 1) != 0 ? 0xFFE0E0E0u : 0xFF806040u;
                std::memcpy(p + y * info.pitchLine + 4 * x, &v, 4);
            }
        }
        texture.UnlockBuffer(lockWrite);
    }
    S3DSurfaceAttribute attr;
    attr.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureMapping | s3dSurfaceTextureTiling;
    attr.nAmbient = 64;
    attr.nDiffusion = 256;
    S3DMaterial material(attr);
    material.SetTexture(0, &texture, s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    inner.SetWorkerLimit(2);
    S3DProjectionScreen screen{48, 32, 100};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    r.SetZClipRange(1.0, 10000.0);
    EXPECT_EQ(r.AttachTargetImage(&target, depth.get(), nullptr), 0);
    r.FillClearTarget(0xFF000000, 0);
    S3DLightEntry light;
    light.nKind = s3dLightDirectional;
    light.rgbColor = 0xFFFFFF;
    light.rStrength = 1.0f;
    light.vDirection[1] = 0.5f;
    light.vDirection[2] = 1.0f;
    r.Begin3DRenderer(0);
    r.SetLightEntries(&light, 1);
    std::vector<S3DFloatVector4> pos;
    std::vector<float> uv;
    std::vector<uint32_t> idx;
    for (int i = 0; i < 40; ++i) {
        const float x = -45.0f + 2.2f * float(i), y = -30.0f + float(i % 9) * 5.0f;
        const float z = 100.0f + float(i % 5) * 7.0f;
        for (const auto& q : {S3DFloatVector4{x, y, z, 0}, S3DFloatVector4{x + 14, y + 3, z + 9, 0},
                              S3DFloatVector4{x + 2, y + 16, z - 6, 0}}) {
            pos.push_back(q);
            uv.push_back(q.x / 3.0f);
            uv.push_back(q.y / 3.0f);
            idx.push_back(uint32_t(idx.size()));
        }
    }
    r.AddIndexedTriangleList(&material, 0, 40, uint32_t(pos.size()), pos.data(), nullptr, uv.data(),
                             nullptr, idx.data());
    r.End3DRenderer(0);
    r.Finish();
    r.DetachTargetImage();
    return target.Pixels();
}

TEST(S3DSoftwareBufferedRenderer, LitTexturedMeshGivesTheDirectRenderersBits) {
    S3DSoftwareRenderer direct;
    S3DSoftwareBufferedRenderer buffered;
    const std::vector<uint32_t> a = DrawLitMesh(direct, direct);
    const std::vector<uint32_t> b = DrawLitMesh(buffered, buffered.GetInnerRenderer());
    size_t nDrawn = 0;
    for (uint32_t v : a) {
        nDrawn += v != 0xFF000000u;
    }
    EXPECT_GT(nDrawn, a.size() / 4);
    EXPECT_TRUE(a == b);
    S3DTest::KeepPicture("s3d_buffered_lit_mesh.png", b, 96, 64);
}

TEST(S3DSoftwareBufferedRenderer, CapacityIsTheInnerOnesWithWordZeroThree) {
    S3DSoftwareBufferedRenderer renderer;
    S3DRenderingCapacity mine;
    S3DRenderingCapacity inner;
    renderer.GetRenderingCapacity(&mine);
    renderer.GetInnerRenderer().GetRenderingCapacity(&inner);
    EXPECT_EQ(uint32_t(mine.nFlags), 3u);
    EXPECT_EQ(mine.nFlags >> 32, inner.nFlags >> 32);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(mine.nWord[i], inner.nWord[i]) << i;
    }
    EXPECT_EQ(mine.nWord[0], 259u);
    // The buffer size reaches the inner renderer's arena.
    EXPECT_EQ(renderer.SetRenderingBufferSize(10), 0);
    EXPECT_EQ(renderer.GetInnerRenderer().GetRenderingBufferBlock(), 560u);
}

// Every setting is kept here and by the inner renderer, but the lights and
// shadow maps only by the inner renderer.
TEST(S3DSoftwareBufferedRenderer, SettingsAreKeptAndHandedOn) {
    S3DSoftwareBufferedRenderer renderer;
    S3DProjectionScreen screen{100, 80, 300};
    renderer.SetProjectionScreen(screen, 2.0, 1.5);
    const double camera[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    const double position[3] = {4, 5, 6};
    renderer.SetCamera(camera, position);
    renderer.SetParallax(3.0, 0.5, 1.0);
    renderer.SetZClipRange(2.0, 500.0);
    renderer.SetFog(0x102030, 10.0, 90.0);
    renderer.EnableFog(true);
    S3DRayTracingParameter ray;
    ray.nParam0 = 7;
    renderer.SetRayTracingParameter(ray);
    renderer.SetPaintFlags(0x12345);
    S3DFloatMatrix m = {};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 2.0f;
    renderer.SetEnvironmentMappingMatrix(m);
    renderer.SetShadingFlag(0x80402);
    renderer.SetOffsetBorderColor(0x445566);
    renderer.SetOffsetBorderCoefficient(0.25f, 3.0f);
    S3DLightEntry light;
    light.nKind = s3dLightDirectional;
    light.rgbColor = 0xFFFFFF;
    light.vDirection[2] = 1.0f;
    renderer.SetLightEntries(&light, 1);

    RecordingContext fromMine;
    RecordingContext fromInner;
    renderer.CopyParametersTo(&fromMine);
    renderer.GetInnerRenderer().CopyParametersTo(&fromInner);
    std::vector<std::string> mine = fromMine.m_log;
    std::vector<std::string> inner = fromInner.m_log;
    auto take = [](std::vector<std::string>& log, const char* pszWord) {
        std::string found;
        for (auto it = log.begin(); it != log.end(); ++it) {
            if (it->rfind(pszWord, 0) == 0) {
                found = *it;
                log.erase(it);
                break;
            }
        }
        return found;
    };
    EXPECT_EQ(take(mine, "SetLightEntries"), "SetLightEntries 0");
    EXPECT_EQ(take(inner, "SetLightEntries"), "SetLightEntries 1 [2 ffffff]");
    EXPECT_EQ(mine, inner);
    EXPECT_EQ(renderer.GetInnerRenderer().GetPaintFlags(), 0x12345u);
    // Lights reach the inner renderer's shader when 3D begins.
    renderer.Begin3DRenderer(0);
    EXPECT_EQ(renderer.GetInnerRenderer().GetShader().GetDirectionalLights().GetLength(), 1u);
    renderer.End3DRenderer(0);
}

TEST(S3DSoftwareBufferedRenderer, GeometryWithoutRecordingBufferFailsAndKindsAnswer) {
    S3DSoftwareBufferedRenderer renderer;
    EXPECT_TRUE(renderer.IsKindOf(&S3DRenderBufferedContext::m_RuntimeClass));
    EXPECT_TRUE(renderer.IsKindOf(&S3DRenderParameterContext::m_RuntimeClass));
    EXPECT_TRUE(renderer.IsKindOf(&MGLDrawContextInterface::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<MGLDrawContextInterface>(&renderer),
              static_cast<MGLDrawContextInterface*>(&renderer));
    EXPECT_FALSE(renderer.IsKindOf(&S3DSoftwareRenderer::m_RuntimeClass));
    EXPECT_EQ(AddMiddleTriangle(renderer, 0xFF), 0);
    EXPECT_TRUE(renderer.IsPending());
    renderer.Flush();
    EXPECT_FALSE(renderer.IsPending());
}

// ---- the standard context's scene through factory kinds 0 and 2 ----

constexpr int32_t kCrossWidth = 320;
constexpr int32_t kCrossHeight = 240;

// The standard context's scene: 2D fills and an image under a rotated paint
// transform, a mesh of vertex colours and a two-sided quad, drawn through a
// context of the factory. The two renderers light surfaces by different
// models, so the cross-check draws them with the surface flags given (0:
// unlit, the vertex colours).
//
// The 2D parts are painted by the standard context itself for kind 0 and
// by the paint engine for kind 2: once with a translation and opaque
// colours, once with the standard context's own rotated, translucent paint.
std::vector<uint32_t> RenderFactoryScene(uint32_t nKind, uint64_t nSurfaceFlags,
                                         const MGLAffine& paint, uint32_t nTransparency) {
    S3DRenderContextInterface* pContext = CreateRenderContext(nKind);
    EXPECT_NE(pContext, nullptr);
    if (pContext == nullptr) {
        return {};
    }
    S3DRenderContextInterface& context = *pContext;
    const int32_t w = kCrossWidth;
    const int32_t h = kCrossHeight;
    PictureImage target(w, h), source(16, 16);
    auto depth = std::make_unique<PictureImage>(w, h, MirelGL::formatZ);
    EXPECT_EQ(context.AttachTargetImage(&source, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF30C060, 0);
    context.FillRectangle(4, 4, 8, 8, 0xFFE02020, 0, 0);
    context.Finish();
    context.DetachTargetImage();
    EXPECT_EQ(context.AttachTargetImage(&target, depth.get(), nullptr), 0);
    S3DTest::SetUpLitView(context, w, h, false);
    context.FillClearTarget(0xFF204060, 0);
    context.Begin3DRenderer(0);

    const int nx = 24, ny = 16;
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DColorTransform> colors;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const float x = float(i - nx / 2) * 20.0f, y = float(j - ny / 2) * 20.0f;
            pos.push_back({x, y + 40.0f * std::sin(float(i) * 0.4f),
                           420.0f + 15.0f * float(j) + 30.0f * std::cos(float(j) * 0.7f), 0});
            colors.push_back({0, 0x103050u + uint32_t(i * 8) * 0x10000u});
        }
    }
    std::vector<uint32_t> idx = S3DTest::GridTriangleIndices(nx, ny);
    S3DSurfaceAttribute lit;
    lit.nFlags = nSurfaceFlags;
    lit.nDiffusion = 256;
    S3DMaterial mesh(lit);
    context.AddIndexedTriangleList(&mesh, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()),
                                   pos.data(), nullptr, nullptr, colors.data(), idx.data());
    S3DMaterial twoSided(lit);
    twoSided.EnableBackSurfaceAttribute(true);
    const double turn[9] = {0.8, 0, 0.6, 0, 1, 0, -0.6, 0, 0.8};
    const double at[3] = {-60, -40, 300};
    context.PushTransformation();
    context.SetMatrixTransformation(turn, at, nullptr, 0);
    const S3DFloatVector4 quad[4] = {
        {-40, -40, 0, 0}, {40, -40, 0, 0}, {-40, 40, 0, 0}, {40, 40, 0, 0}};
    context.AddTriangleStrip(&twoSided, 0, 2, quad, nullptr, nullptr, nullptr);
    context.PopTransformation();
    context.End3DRenderer(0);
    context.Flush();
    // 2D on top, under a paint transform and transparency.
    context.SetTransformation(paint, nTransparency);
    context.FillRectangle(0, 0, 40, 20, 0xFFC0C000, 0, 0);
    MGLPaintParam param{};
    param.ptPaint = {10, 30};
    context.DrawImage(param, &source, nullptr);
    context.Finish();
    context.DetachTargetImage();
    delete pContext;
    return target.Pixels();
}

void CrossCheckFactoryKinds(const MGLAffine& paint, uint32_t nTransparency, const char* pszName) {
    const std::vector<uint32_t> standard = RenderFactoryScene(0, 0, paint, nTransparency);
    const std::vector<uint32_t> buffered = RenderFactoryScene(2, 0, paint, nTransparency);
    ASSERT_EQ(standard.size(), buffered.size());
    const std::string name = pszName;
    EXPECT_FALSE(S3DTest::KeepPicture("s3d_factory_" + name + "_kind0.png", standard, kCrossWidth,
                                      kCrossHeight)
                     .empty());
    EXPECT_FALSE(S3DTest::KeepPicture("s3d_factory_" + name + "_kind2.png", buffered, kCrossWidth,
                                      kCrossHeight)
                     .empty());
    // Colour channels only: the polygon renderer leaves the target's alpha
    // as it was, the software rasteriser writes it.
    std::vector<uint32_t> a(standard), b(buffered);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] &= 0xFFFFFF;
        b[i] &= 0xFFFFFF;
    }
    // The rasterisers interpolate vertex colours with their own rounding
    // (up to 5/255 apart across the mesh's colour ramp); the limit leaves
    // room for a few inner pixels beyond that.
    const S3DTest::PictureComparison c =
        S3DTest::ComparePictures(a, b, kCrossWidth, kCrossHeight, 5);
    std::printf(
        "factory kinds 0 and 2 (%s): %zu of %zu inner pixels beyond 5/255 (largest %d), "
        "%zu of %zu edge pixels differ (%.1f%%)\n",
        pszName, c.nInnerOver, c.nInner, c.nInnerMax, c.nEdgeDiffering, c.nEdge,
        c.nEdge != 0 ? 100.0 * double(c.nEdgeDiffering) / double(c.nEdge) : 0.0);
    EXPECT_GT(c.nInner, size_t(kCrossWidth * kCrossHeight) / 2);
    EXPECT_LE(c.nInnerOver, c.nInner / 1000) << "largest inner difference " << c.nInnerMax;
}

TEST(S3DSoftwareBufferedRenderer, FactorySceneAgreesWithTheStandardContext) {
    CrossCheckFactoryKinds(MGLAffine(1, 0, 0, 1, float(kCrossWidth) * 0.7f, 10.0f), 0, "scene");
}

TEST(S3DSoftwareBufferedRenderer, FactorySceneUnderARotatedTranslucentPaint) {
    CrossCheckFactoryKinds(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, float(kCrossWidth) * 0.7f, 10.0f), 64,
                           "rotated");
}

}  // namespace
