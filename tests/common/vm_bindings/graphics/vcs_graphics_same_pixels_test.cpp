// A textured, lit mesh drawn through the natives (VM memory, a VM image of
// the image bindings as texture, VM objects) gives the same pixels as the
// same scene drawn by engine calls made directly: exactly on the software
// render contexts and on the buffered OpenGL context (llvmpipe); and the
// OpenGL picture matches the software one within the two rasterisers'
// differences. The pictures are kept as artefacts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "graphics_bindings_test_support.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using GraphicsBindingsTest::NewVMImage;

constexpr int32_t kSide = 64;
constexpr int32_t kTextureSide = 16;
constexpr uint32_t kClearColour = 0xFF102030u;
const MirelGL::MGLRect kTextureRect = {0, 0, kTextureSide, kTextureSide};
const MirelGL::MGLRect kTargetRect = {0, 0, kSide, kSide};

// A quad leaning away from the viewer, lit from the front.
struct Scene {
    S3DFloatVector4 v[4] = {
        {-40, -40, 160, 1}, {40, -40, 160, 1}, {40, 40, 220, 1}, {-40, 40, 220, 1}};
    S3DFloatVector4 n[4] = {
        {0, 0, -1, 0}, {0, 0, -1, 0}, {0, -0.6f, -0.8f, 0}, {0, -0.6f, -0.8f, 0}};
    // Texture coordinates in texels.
    float uv[8] = {0, 0, kTextureSide, 0, kTextureSide, kTextureSide, 0, kTextureSide};
    uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    MirelGL::S3DLightEntry light;
    MirelGL::S3DSurfaceAttribute attribute;
    Scene() {
        light.nKind = MirelGL::s3dLightDirectional;
        light.rgbColor = 0xFFFFFF;
        light.rStrength = 1.0f;
        light.vDirection[2] = 1.0f;
        attribute.nFlags = MirelGL::s3dSurfaceGouraudShading | MirelGL::s3dSurfaceTextureMapping |
                           MirelGL::s3dSurfaceNoFogEffect;
        attribute.nAmbient = 64;
        attribute.nDiffusion = 192;
    }
};

// A smooth gradient, so that the two rasterisers' texel positions differ
// by little.
void FillTexture(MirelGL::MGLImageObject* pImage) {
    MirelGL::MGLImageBufferInfo info;
    MirelGL::mglInitImageBufferInfo(&info);
    auto* pPixels =
        static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockReadWrite, &kTextureRect));
    ASSERT_NE(pPixels, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pPixels + y * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            row[x] =
                0xFF000000u | uint32_t(0x30 + x * 12) << 16 | uint32_t(0x30 + y * 12) << 8 | 0x60;
        }
    }
    pImage->UnlockBuffer(MirelGL::lockReadWrite);
}

// The target and a depth image in the depth format.
struct Target {
    Target() {
        MirelGL::MGLImageBufferInfo info{};
        MirelGL::mglInitImageBufferInfo(&info);
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = kSide;
        info.height = kSide;
        image.CreateBuffer(&info, 0, 1, 0);
        info.format = MirelGL::formatZ;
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

// What both paths set before the geometry: the target cleared, the
// projection, the depth range and (for OpenGL, whose programs light only
// when asked) the shading flag of the software renderer.
void Prepare(MirelGL::S3DRenderContextInterface* pContext, Target& target) {
    ASSERT_EQ(pContext->AttachTargetImage(&target.image, &target.depth, nullptr), 0);
    pContext->FillClearTarget(kClearColour, 3);
    MirelGL::S3DProjectionScreen screen{kSide / 2.0f, kSide / 2.0f, 80.0f};
    pContext->SetProjectionScreen(screen, 1.0, 1.0);
    pContext->SetZClipRange(1.0, 1000.0);
}

constexpr uint64_t kShadingFlag = 0x402;  // Gouraud, texture smoothing

std::vector<uint32_t> DrawDirectly(uint32_t nKind, const Scene& scene) {
    Target direct;
    MirelGL::S3DRenderContextInterface* pDirect = MirelGL::CreateRenderContext(nKind);
    EXPECT_NE(pDirect, nullptr);
    if (pDirect == nullptr) {
        return {};
    }
    Prepare(pDirect, direct);
    pDirect->SetShadingFlag(kShadingFlag);
    MirelGL::MGLImage texture;
    {
        MirelGL::MGLImageBufferInfo info{};
        MirelGL::mglInitImageBufferInfo(&info);
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = kTextureSide;
        info.height = kTextureSide;
        texture.CreateBuffer(&info, 0, 1, 0);
    }
    FillTexture(&texture);
    MirelGL::S3DMaterial material;
    material.SetSurfaceAttribute(scene.attribute);
    material.SetTexture(0, &texture, MirelGL::s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    MirelGL::S3DVertexBuffer buffer;
    EXPECT_EQ(buffer.AddIndexedTriangleList(&material, 0, 2, 4, scene.v, scene.n, scene.uv, nullptr,
                                            scene.idx),
              0);
    pDirect->SetLightEntries(&scene.light, 1);
    pDirect->Begin3DRenderer(0);
    buffer.RenderBufferTo(pDirect, 0, 0, -1, 1, nullptr, nullptr);
    pDirect->End3DRenderer(0);
    pDirect->Flush();
    pDirect->Finish();
    pDirect->DetachTargetImage();
    delete pDirect;
    return direct.Pixels();
}

// The same scene through the natives; the texture is then released while
// the material still uses it, and the buffer drawn again: nothing is left
// pointing at the image.
std::vector<uint32_t> DrawThroughNatives(uint32_t nKind, const Scene& scene) {
    GraphicsRig rig;
    Target through;
    auto* pOwner = new RenderContextOwnerObject(u"MirelGL::RenderContext",
                                                MirelGL::CreateRenderContext(nKind));
    EXPECT_NE(pOwner->GetContext(), nullptr);
    Prepare(pOwner->GetContext(), through);
    const uint64_t nRc = rig.Add(pOwner);
    auto* pImage = NewVMImage(kTextureSide, kTextureSide);
    FillTexture(pImage);
    const uint64_t nImage = rig.Add(pImage);
    const uint64_t nMaterial = rig.Add(vcs_new_object_MirelGL_Material(rig.Ctx(), 0));
    const uint64_t nBuffer = rig.Add(vcs_new_object_MirelGL_VertexBuffer(rig.Ctx(), 0));
    auto put = [&](const void* p, uint32_t n) {
        const uint64_t a = rig.Alloc(n);
        std::memcpy(rig.Host(a, n), p, n);
        return a;
    };
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetShadingFlag", {nRc, kShadingFlag}), u"<null>");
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
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, put(&scene.light, 64), 1}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
    EXPECT_EQ(
        rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo", {nBuffer, nRc, 0, 0, ~0ull, 1, 0, 0}),
        u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
    pOwner->GetContext()->Flush();
    pOwner->GetContext()->Finish();
    const std::vector<uint32_t> pixels = through.Pixels();

    rig.Vm().ReleaseObject(nImage, nullptr);
    EXPECT_EQ(rig.ObjectOf<MaterialObject>(nMaterial)->GetTexture(0), nullptr);
    EXPECT_EQ(
        rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo", {nBuffer, nRc, 0, 0, ~0ull, 1, 0, 0}),
        u"<null>");
    pOwner->GetContext()->Flush();
    pOwner->GetContext()->Finish();
    pOwner->GetContext()->DetachTargetImage();
    return pixels;
}

// The red channel across the middle row rises with the texture (u in
// texels runs left to right): first drawn pixel against the last.
int RedRiseAcross(const std::vector<uint32_t>& pixels) {
    const uint32_t* row = pixels.data() + size_t(kSide / 2) * kSide;
    int32_t first = 0, last = kSide - 1;
    while (first < kSide && row[first] == kClearColour) {
        ++first;
    }
    while (last > first && row[last] == kClearColour) {
        --last;
    }
    return first < last ? int((row[last] >> 16) & 0xFF) - int((row[first] >> 16) & 0xFF) : 0;
}

size_t DrawnPixels(const std::vector<uint32_t>& pixels) {
    return size_t(std::count_if(pixels.begin(), pixels.end(),
                                [](uint32_t px) { return px != kClearColour; }));
}

int ChannelDifference(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int x = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        d = std::max(d, x < 0 ? -x : x);
    }
    return d;
}

// A pixel whose 3 x 3 neighbourhood in either picture jumps by more than
// 24/255 in a channel: on the quad's outline, where the rasterisers sample
// differently (the software renderer at whole coordinates, OpenGL at pixel
// centres).
bool IsEdgeInEither(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int32_t x,
                    int32_t y) {
    for (const std::vector<uint32_t>* p : {&a, &b}) {
        const uint32_t c = (*p)[size_t(y) * kSide + x];
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t xx = x + dx, yy = y + dy;
                if (xx >= 0 && yy >= 0 && xx < kSide && yy < kSide &&
                    ChannelDifference(c, (*p)[size_t(yy) * kSide + xx]) > 24) {
                    return true;
                }
            }
        }
    }
    return false;
}

TEST(VmGraphicsSamePixels, NativesDrawWhatTheEngineDraws) {
    const Scene scene;
    for (uint32_t nKind : {0u, 2u}) {
        const std::vector<uint32_t> a = DrawDirectly(nKind, scene);
        const std::vector<uint32_t> b = DrawThroughNatives(nKind, scene);
        EXPECT_EQ(a, b) << nKind;
        EXPECT_GT(DrawnPixels(a), 500u) << nKind;
        EXPECT_GT(RedRiseAcross(a), 96) << nKind;
        qgx_test::SaveArtefactPng("vm_graphics_kind" + std::to_string(nKind) + ".png", b, kSide,
                                  kSide);
    }
}

class VmGraphicsSamePixelsOpenGL : public qgx_test::OpenGLContextTest {};

// Kind 3, the buffered OpenGL context on llvmpipe: the natives draw what the
// engine calls draw, pixel for pixel; against the buffered software context
// the lit, textured quad agrees inside within 16/255 a channel and on
// average within 4/255 (measured: 11 and about 1.6; the software renderer
// keeps light in whole 1/256 steps and interpolates linearly on the screen,
// OpenGL in perspective); the pixels beyond that lie on its outline.
TEST_F(VmGraphicsSamePixelsOpenGL, NativesDrawWhatTheSoftwareContextDraws) {
    if (m_pContext == nullptr) {
        return;
    }
    const Scene scene;
    const std::vector<uint32_t> direct = DrawDirectly(3, scene);
    const std::vector<uint32_t> gl = DrawThroughNatives(3, scene);
    const std::vector<uint32_t> soft = DrawThroughNatives(2, scene);
    ASSERT_EQ(gl.size(), size_t(kSide) * kSide);
    ASSERT_EQ(soft.size(), gl.size());
    EXPECT_EQ(direct, gl);
    EXPECT_GT(DrawnPixels(gl), 500u);
    EXPECT_GT(RedRiseAcross(gl), 96);

    uint32_t nEdges = 0, nInterior = 0;
    int nWorst = 0;
    double rSum = 0.0;
    std::vector<uint32_t> difference(gl.size(), 0xFF000000u);
    for (int32_t y = 0; y < kSide; ++y) {
        for (int32_t x = 0; x < kSide; ++x) {
            const size_t i = size_t(y) * kSide + x;
            if (IsEdgeInEither(soft, gl, x, y)) {
                ++nEdges;
                continue;
            }
            const int d = ChannelDifference(soft[i], gl[i]);
            const uint32_t v = uint32_t(std::min(255, d * 16));
            difference[i] = 0xFF000000u | v << 16 | v << 8 | v;
            ++nInterior;
            rSum += d;
            nWorst = std::max(nWorst, d);
        }
    }
    qgx_test::SaveArtefactPng("vm_graphics_opengl.png", gl, kSide, kSide);
    qgx_test::SaveArtefactPng("vm_graphics_software.png", soft, kSide, kSide);
    qgx_test::SaveArtefactPng("vm_graphics_software_opengl_difference.png", difference, kSide,
                              kSide);
    const double rMean = nInterior != 0 ? rSum / nInterior : 0.0;
    std::printf(
        "software against OpenGL: %u edge pixels, %u inside: mean %.2f/255, largest %d/255\n",
        nEdges, nInterior, rMean, nWorst);
    EXPECT_LT(double(nEdges) / double(gl.size()), 0.15);
    EXPECT_LE(nWorst, 16);
    EXPECT_LE(rMean, 4.0);
}

}  // namespace
