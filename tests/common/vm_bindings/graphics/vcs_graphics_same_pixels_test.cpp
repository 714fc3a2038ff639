// A textured, lit mesh drawn through the natives (VM memory, VM images, VM
// objects) gives the same pixels as the same scene drawn by engine calls
// made directly, on the software render contexts.
#include <cstring>

#include <gtest/gtest.h>

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "graphics_bindings_test_support.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using GraphicsBindingsTest::TestImageObject;

constexpr int32_t kSide = 48;
const MirelGL::MGLRect kTextureRect = {0, 0, 4, 4};
const MirelGL::MGLRect kTargetRect = {0, 0, kSide, kSide};

struct Scene {
    S3DFloatVector4 v[4] = {
        {-40, -40, 200, 1}, {40, -40, 200, 1}, {40, 40, 260, 1}, {-40, 40, 260, 1}};
    S3DFloatVector4 n[4] = {
        {0, 0, -1, 0}, {0, 0, -1, 0}, {0, -0.7f, -0.7f, 0}, {0, -0.7f, -0.7f, 0}};
    float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    MirelGL::S3DLightEntry light;
    MirelGL::S3DSurfaceAttribute attribute;
    Scene() {
        light.nKind = MirelGL::s3dLightDirectional;
        light.rgbColor = 0xFFFFFF;
        light.rStrength = 1.0f;
        light.vDirection[2] = 1.0f;
        attribute.nFlags = MirelGL::s3dSurfaceGouraudShading | MirelGL::s3dSurfaceTextureMapping;
        attribute.nAmbient = 64;
        attribute.nDiffusion = 192;
    }
};

void FillTexture(MirelGL::MGLImageObject* pImage) {
    MirelGL::MGLImageBufferInfo info;
    MirelGL::mglInitImageBufferInfo(&info);
    auto* pPixels =
        static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockReadWrite, &kTextureRect));
    ASSERT_NE(pPixels, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pPixels + y * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            row[x] = 0xFF000000u | uint32_t(x * 60) << 16 | uint32_t(y * 60) << 8 | 0x40;
        }
    }
    pImage->UnlockBuffer(MirelGL::lockReadWrite);
}

struct Target {
    Target() {
        MirelGL::MGLImageBufferInfo info{};
        MirelGL::mglInitImageBufferInfo(&info);
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = kSide;
        info.height = kSide;
        image.CreateBuffer(&info, 0, 1, 0);
        depth.CreateBuffer(&info, 0, 1, 0);
    }
    std::vector<uint32_t> Pixels() {
        MirelGL::MGLImageBufferInfo info;
        MirelGL::mglInitImageBufferInfo(&info);
        auto* pPixels =
            static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockRead, &kTargetRect));
        std::vector<uint32_t> v;
        for (int32_t y = 0; pPixels != nullptr && y < info.height; ++y) {
            auto* row = reinterpret_cast<const uint32_t*>(pPixels + y * info.pitchLine);
            v.insert(v.end(), row, row + info.width);
        }
        image.UnlockBuffer(MirelGL::lockRead);
        return v;
    }
    MirelGL::MGLImage image, depth;
};

void Prepare(MirelGL::S3DRenderContextInterface* pContext, Target& target) {
    pContext->AttachTargetImage(&target.image, &target.depth, nullptr);
    pContext->FillClearTarget(0xFF102030, 0);
    MirelGL::S3DProjectionScreen screen{kSide / 2.0f, kSide / 2.0f, 100.0f};
    pContext->SetProjectionScreen(screen, 1.0, 1.0);
}

TEST(VmGraphicsSamePixels, NativesDrawWhatTheEngineDraws) {
    for (uint32_t nKind : {0u, 2u}) {
        GraphicsRig rig;
        Scene scene;
        // Directly.
        Target direct;
        MirelGL::S3DRenderContextInterface* pDirect = MirelGL::CreateRenderContext(nKind);
        ASSERT_NE(pDirect, nullptr);
        Prepare(pDirect, direct);
        MirelGL::MGLImage texture;
        {
            MirelGL::MGLImageBufferInfo info{};
            MirelGL::mglInitImageBufferInfo(&info);
            info.format = MirelGL::formatARGB;
            info.depth = 32;
            info.width = 4;
            info.height = 4;
            texture.CreateBuffer(&info, 0, 1, 0);
        }
        FillTexture(&texture);
        MirelGL::S3DMaterial material;
        material.SetSurfaceAttribute(scene.attribute);
        material.SetTexture(0, &texture, MirelGL::s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        MirelGL::S3DVertexBuffer buffer;
        ASSERT_EQ(buffer.AddIndexedTriangleList(&material, 0, 2, 4, scene.v, scene.n, scene.uv,
                                                nullptr, scene.idx),
                  0);
        pDirect->SetLightEntries(&scene.light, 1);
        pDirect->Begin3DRenderer(0);
        buffer.RenderBufferTo(pDirect, 0, 0, -1, 1, nullptr, nullptr);
        pDirect->End3DRenderer(0);
        pDirect->Flush();
        pDirect->Finish();

        // Through the natives.
        Target through;
        auto* pOwner = new RenderContextOwnerObject(u"MirelGL::RenderContext",
                                                    MirelGL::CreateRenderContext(nKind));
        Prepare(pOwner->GetContext(), through);
        const uint64_t nRc = rig.Add(pOwner);
        auto* pImage = new TestImageObject();
        FillTexture(pImage);
        const uint64_t nImage = rig.Add(pImage);
        const uint64_t nMaterial = rig.Add(vcs_new_object_MirelGL_Material(rig.Ctx(), 0));
        const uint64_t nBuffer = rig.Add(vcs_new_object_MirelGL_VertexBuffer(rig.Ctx(), 0));
        auto put = [&](const void* p, uint32_t n) {
            const uint64_t a = rig.Alloc(n);
            std::memcpy(rig.Host(a, n), p, n);
            return a;
        };
        EXPECT_EQ(rig.Call(u"MirelGL::Material::SetSurfaceAttribute",
                           {nMaterial, put(&scene.attribute, 120)}),
                  u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::Material::SetTexture",
                           {nMaterial, nImage, 0, 0, GraphicsRig::Real(1), GraphicsRig::Real(0)}),
                  u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::AddIndexedTriangleList",
                           {nBuffer, nMaterial, 0, 2, 4, put(scene.v, 64), put(scene.n, 64),
                            put(scene.uv, 32), 0, put(scene.idx, 24)}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        EXPECT_EQ(
            rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, put(&scene.light, 64), 1}),
            u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                           {nBuffer, nRc, 0, 0, ~0ull, 1, 0, 0}),
                  u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
        pOwner->GetContext()->Flush();
        pOwner->GetContext()->Finish();

        const std::vector<uint32_t> a = direct.Pixels();
        const std::vector<uint32_t> b = through.Pixels();
        EXPECT_EQ(a, b) << nKind;
        // Something was drawn: not every pixel is the clear colour.
        size_t nDrawn = 0;
        for (uint32_t px : a) {
            nDrawn += (px & 0xFFFFFF) != 0x102030;
        }
        EXPECT_GT(nDrawn, 100u) << nKind;

        // The texture goes while the material uses it: nothing is left
        // pointing at it, and drawing again is safe.
        rig.Vm().ReleaseObject(nImage, nullptr);
        EXPECT_EQ(rig.ObjectOf<MaterialObject>(nMaterial)->GetTexture(0), nullptr);
        EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                           {nBuffer, nRc, 0, 0, ~0ull, 1, 0, 0}),
                  u"<null>");
        pOwner->GetContext()->Flush();
        pOwner->GetContext()->Finish();
        pOwner->GetContext()->DetachTargetImage();
        pDirect->DetachTargetImage();
        delete pDirect;
    }
}

}  // namespace
