#include "common/graphics/s3d/s3d_software_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/image/paint/paint_test_support.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/system/s_system_info.h"
#include "support/artefact_png.h"
#include "s3d_picture_support.h"

using namespace MirelGL;
using PaintTest::DepthImage;
using PaintTest::Image;

namespace {

constexpr int32_t kSceneWidth = 320;
constexpr int32_t kSceneHeight = 240;

// Keeps the picture as a test artefact (opaque).
std::string KeepScene(const std::string& name, Image& image) {
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < image.height(); ++y) {
        for (int32_t x = 0; x < image.width(); ++x) {
            pixels.push_back(image.Get(x, y) | 0xFF000000u);
        }
    }
    return qgx_test::SaveArtefactPng(name, pixels, image.width(), image.height());
}

S3DSurfaceAttribute Attribute(uint64_t flags) {
    S3DSurfaceAttribute a;
    a.nFlags = flags;
    a.nAmbient = 64;
    a.nDiffusion = 256;
    a.nSpecular = 0;
    return a;
}

void SetUpView(S3DSoftwareRenderer& r) {
    S3DProjectionScreen screen;
    screen.xCenter = kSceneWidth / 2.0f;
    screen.yCenter = kSceneHeight / 2.0f;
    screen.rDistance = 200.0f;
    r.SetProjectionScreen(screen, 1.0, 1.0);
    r.SetZClipRange(1.0, 10000.0);
}

struct Mesh {
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DColorTransform> colors;
    std::vector<float> uv;
    std::vector<uint32_t> idx;
    void Tri(S3DFloatVector4 a, S3DFloatVector4 b, S3DFloatVector4 c, uint32_t mul, uint32_t add) {
        const auto base = uint32_t(pos.size());
        for (const auto& p : {a, b, c}) {
            pos.push_back(p);
            colors.push_back({mul, add});
            uv.push_back(p.x / 4.0f);
            uv.push_back(p.y / 4.0f);
        }
        idx.insert(idx.end(), {base, base + 1, base + 2});
    }
    int Draw(S3DSoftwareRenderer& r, S3DMaterial* m, bool bColors, bool bUv) {
        return r.AddIndexedTriangleList(m, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()),
                                        pos.data(), nullptr, bUv ? uv.data() : nullptr,
                                        bColors ? colors.data() : nullptr, idx.data());
    }
};

// The scene: a textured, tiled and smoothed floor, lit overlapping opaque
// triangles, and many overlapping transparent ones on top, drawn through a
// renderer with the given number of worker records.
void RenderScene(Image& target, Image& depth, uint32_t nWorkers, uint64_t* pWorkerLines) {
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(nWorkers);
    SetUpView(r);
    ASSERT_EQ(r.AttachTargetImage(target.get(), depth.get(), nullptr), 0);
    r.FillClearTarget(0xFF203040, 0);

    const S3DLightEntry lights[2] = {[] {
                                         S3DLightEntry e;
                                         e.nKind = 2;
                                         e.rgbColor = 0xFFE0C0;
                                         e.rStrength = 1.0f;
                                         e.vDirection[0] = 0.3f;
                                         e.vDirection[1] = 0.5f;
                                         e.vDirection[2] = 1.0f;
                                         return e;
                                     }(),
                                     [] {
                                         S3DLightEntry e;
                                         e.nKind = 4;
                                         e.rgbColor = 0x4080FF;
                                         e.rStrength = 3000.0f;
                                         e.rAttenuation = 1.5f;
                                         e.vPosition[0] = -40;
                                         e.vPosition[1] = -30;
                                         e.vPosition[2] = 60;
                                         return e;
                                     }()};
    r.Begin3DRenderer(0);
    r.SetLightEntries(lights, 2);

    // Checker texture 8 x 8.
    Image tex(8, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            tex.Set(x, y, ((x ^ y) & 1) ? 0xFFE0E0E0 : 0xFF806040);
        }
    }
    S3DMaterial floor(Attribute(s3dSurfaceGouraudShading | s3dSurfaceTextureMapping |
                                s3dSurfaceTextureTiling | s3dSurfaceTextureSmoothing));
    floor.SetTexture(0, tex.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    {
        Mesh m;
        const S3DFloatVector4 a{-120, 40, 60, 0}, b{120, 40, 60, 0}, c{120, 40, 600, 0},
            d{-120, 40, 600, 0};
        m.pos = {a, b, c, d};
        m.uv = {0, 0, 24, 0, 24, 54, 0, 54};
        m.idx = {0, 1, 2, 0, 2, 3};
        ASSERT_EQ(m.Draw(r, &floor, false, true), 0);
    }
    S3DMaterial lit(Attribute(s3dSurfaceGouraudShading));
    {
        Mesh m;
        for (int i = 0; i < 12; ++i) {
            const float x = -100.0f + 17.0f * i, z = 150.0f + 10.0f * (i % 4);
            m.Tri({x, -60, z, 0}, {x + 50, 30, z + 40, 0}, {x - 20, 35, z - 20, 0}, 0x000000,
                  0x40FF80 + 0x100000u * uint32_t(i));
        }
        ASSERT_EQ(m.Draw(r, &lit, true, false), 0);
    }
    // Untextured triangles draw their add colour over (255 - the grey of
    // the multiply colour): the lit ones have multiply 0 and are opaque.
    // Transparent: multiply colours of grey give partial alpha; a paint
    // transparency of 96 fades the whole command.
    S3DMaterial glass(Attribute(0));
    {
        Mesh m;
        for (int i = 0; i < 40; ++i) {
            const float x = -130.0f + 6.5f * i, y = -80.0f + 3.0f * (i % 7);
            m.Tri({x, y, 90, 0}, {x + 35, y + 12, 95, 0}, {x + 6, y + 45, 100, 0},
                  0x909090 - 0x010203u * uint32_t(i), 0x301000 + 0x000305u * uint32_t(i));
        }
        ASSERT_EQ(m.Draw(r, &glass, true, false), 0);
        r.SetTransformation(MGLAffine(), 96);
        ASSERT_EQ(m.Draw(r, &glass, true, false), 0);
        r.SetTransformation(MGLAffine(), 0);
    }
    r.End3DRenderer(0);
    r.Finish();
    r.DetachTargetImage();
    *pWorkerLines = r.GetWorkerLineCount();
}

// The system layer's processor count is set by library set-up, which the
// test program does not run: while a guard lives it is the machine's count,
// at least 4 (so that workers draw even on a small machine), and it is
// restored afterwards.
class ProcessorCountGuard {
public:
    ProcessorCountGuard() : m_nSaved(SSystem::g_cpuLogicalCount) {
        SSystem::g_cpuLogicalCount = std::max<uint32_t>(vslGetLogicalProcessorCount(), 4);
    }
    ~ProcessorCountGuard() { SSystem::g_cpuLogicalCount = m_nSaved; }
    ProcessorCountGuard(const ProcessorCountGuard&) = delete;
    ProcessorCountGuard& operator=(const ProcessorCountGuard&) = delete;

private:
    uint32_t m_nSaved;
};

}  // namespace

TEST(S3DSoftwareRenderer, CapacityAndBufferSize) {
    S3DSoftwareRenderer r;
    S3DRenderingCapacity cap;
    std::memset(&cap, 0xAB, sizeof(cap));
    r.GetRenderingCapacity(&cap);
    uint32_t words[32];
    std::memcpy(words, &cap, sizeof(words));
    const uint32_t want[10] = {0, 0, 259, 0, 1, 65536, 256, 256, 256, 15};
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(words[i], i < 10 ? want[i] : 0u) << i;
    }
    EXPECT_EQ(r.GetRenderingBufferBlock(), 4096u);
    const struct {
        uint32_t n;
        uint32_t block;
    } sizes[] = {{2, 256}, {10, 560}, {0, 256}, {11, 624}, {0xFFFFFFFFu, 64u << 20}};
    for (const auto& s : sizes) {
        EXPECT_EQ(r.SetRenderingBufferSize(s.n), 0);
        EXPECT_EQ(r.GetRenderingBufferBlock(), s.block) << s.n;
    }
}

TEST(S3DSoftwareRenderer, CommandsDroppedOrRejected) {
    Image target(64, 64);
    auto depth = DepthImage(64, 64);
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(1);
    S3DProjectionScreen screen{32, 32, 64};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    ASSERT_EQ(r.AttachTargetImage(target.get(), depth->get(), nullptr), 0);
    r.FillClearTarget(0xFF000000, 0);
    S3DMaterial red(Attribute(0));
    Mesh m;
    m.Tri({-40, -40, 50, 0}, {40, -40, 50, 0}, {0, 40, 50, 0}, 0, 0xFF0000);

    // Results: 0 for a command taken (even one whose pipeline is refused
    // when it is drawn), 1 for nothing to draw or a failure, 3 for bad
    // input; 1 for success as well would leave a caller no way to tell.
    // Transparency 300: opacity 0, the command is taken and dropped.
    r.SetTransformation(MGLAffine(), 300);
    EXPECT_EQ(m.Draw(r, &red, true, false), 0);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    r.SetTransformation(MGLAffine(), 0);
    // A strip through the primitive list: 1, nothing drawn.
    EXPECT_EQ(r.AddIndexedPrimitiveList(&red, 0, S3D_PRIMITIVE_TRIANGLE_STRIP, 3, 3, m.pos.data(),
                                        nullptr, nullptr, m.colors.data(), m.idx.data()),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // An index at or above the vertex count refuses the list: 3.
    const uint32_t bad[3] = {0, 1, 3};
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 1, 3, m.pos.data(), nullptr, nullptr,
                                       m.colors.data(), bad),
              3);
    // Missing positions or indices: 3; no triangles or no vertices: 1.
    EXPECT_EQ(
        r.AddIndexedTriangleList(&red, 0, 1, 3, nullptr, nullptr, nullptr, nullptr, m.idx.data()),
        3);
    EXPECT_EQ(
        r.AddIndexedTriangleList(&red, 0, 1, 3, m.pos.data(), nullptr, nullptr, nullptr, nullptr),
        3);
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 0, 3, m.pos.data(), nullptr, nullptr, nullptr,
                                       m.idx.data()),
              1);
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 1, 0, m.pos.data(), nullptr, nullptr, nullptr,
                                       m.idx.data()),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // Sizes whose arrays would pass 2 GiB are refused before any vertex or
    // index is read (16 N and 12 F in 64 bits).
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 1, 0x20000000u, m.pos.data(), nullptr, nullptr,
                                       nullptr, m.idx.data()),
              1);
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 0x40000000u, 3, m.pos.data(), nullptr, nullptr,
                                       nullptr, m.idx.data()),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // Texture mapping without a texture: taken, dropped when drawn.
    S3DMaterial textured(Attribute(s3dSurfaceTextureMapping));
    EXPECT_EQ(m.Draw(r, &textured, true, true), 0);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // A white material with no flags and no colours has no colour pairs:
    // add 0 with alpha 0, which leaves the target as it is.
    S3DMaterial white(Attribute(0));
    EXPECT_EQ(m.Draw(r, &white, false, false), 0);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // The good command draws.
    EXPECT_EQ(m.Draw(r, &red, true, false), 0);
    EXPECT_EQ(target.Get(32, 32), 0xFFFF0000u);
    // A strip of one triangle draws the same.
    EXPECT_EQ(r.AddTriangleStrip(&red, 0, 1, m.pos.data(), nullptr, nullptr, m.colors.data()), 0);
    // A null material draws with stock material 5.
    EXPECT_EQ(m.Draw(r, nullptr, true, false), 0);
    r.Finish();
    r.DetachTargetImage();
}

TEST(S3DSoftwareRenderer, QueuedBeforeAttachDrawnAfter) {
    Image target(64, 64);
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(2);
    S3DProjectionScreen screen{32, 32, 64};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    S3DMaterial mat(Attribute(0));
    Mesh m;
    m.Tri({-40, -40, 50, 0}, {40, -40, 50, 0}, {0, 40, 50, 0}, 0, 0x00FF00);
    EXPECT_EQ(m.Draw(r, &mat, true, false), 0);
    target.Fill(0xFF000000);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    ASSERT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    EXPECT_EQ(target.Get(32, 32), 0xFF00FF00u);
    r.Finish();
    r.DetachTargetImage();
}

TEST(S3DSoftwareRenderer, LightsRebuiltInViewSpace) {
    S3DSoftwareRenderer r;
    S3DLightEntry e[2];
    e[0].nKind = 2;
    e[0].rgbColor = 0xFFFFFF;
    e[0].rStrength = 1;
    e[0].vDirection[0] = 1;
    e[1].nKind = 4;
    e[1].rgbColor = 0x808080;
    e[1].rStrength = 1;
    e[1].vPosition[0] = 10;
    e[1].vPosition[2] = 5;
    // A camera turned 90 degrees about y, at x = 10.
    const double cam[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    const double at[3] = {10, 0, 0};
    r.SetCamera(cam, at);
    r.SetLightEntries(e, 2);
    EXPECT_EQ(r.GetShader().GetDirectionalLights().GetLength(), 0u);  // not begun
    r.Begin3DRenderer(0);
    ASSERT_EQ(r.GetShader().GetDirectionalLights().GetLength(), 1u);
    ASSERT_EQ(r.GetShader().GetPointLights().GetLength(), 1u);
    const S3DShaderLightRecord& d = r.GetShader().GetDirectionalLights()[0];
    EXPECT_NEAR(d.vDirection[2], 1.0f, 1e-6f);
    const S3DShaderLightRecord& p = r.GetShader().GetPointLights()[0];
    // Rotated to (-5, 0, 10), then moved by the negated camera offset.
    EXPECT_NEAR(p.vPosition[0], -15.0f, 1e-5f);
    EXPECT_NEAR(p.vPosition[2], 10.0f, 1e-5f);
    r.End3DRenderer(0);
}

// The ambient lights, which the parameter context keeps as one colour
// beside its light lists, reach the shader's ambient sum and light a
// surface: a grey add colour 0x80 under ambient light 0x40 (two entries,
// 0x30 and 0x10 in red) and no other light is drawn 0x80 x 0x40 / 256 =
// 0x20.
TEST(S3DSoftwareRenderer, AmbientLightsReachTheShader) {
    Image target(64, 64);
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(1);
    S3DProjectionScreen screen{32, 32, 64};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    ASSERT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    r.FillClearTarget(0xFF000000, 0);
    S3DLightEntry e[2];
    e[0].nKind = s3dLightAmbient;
    e[0].rgbColor = 0x304040;
    e[1].nKind = s3dLightAmbient;
    e[1].rgbColor = 0x100000;
    r.SetLightEntries(e, 2);
    r.Begin3DRenderer(0);
    EXPECT_EQ(r.GetShader().GetAmbient()[0], 0x40);
    EXPECT_EQ(r.GetShader().GetAmbient()[1], 0x40);
    EXPECT_EQ(r.GetShader().GetAmbient()[2], 0x40);
    S3DSurfaceAttribute a = Attribute(s3dSurfaceGouraudShading);
    a.rgbColorMul = 0;
    a.rgbColorAdd = 0x808080;
    a.nAmbient = 0;
    S3DMaterial grey(a);
    Mesh m;
    m.Tri({-40, -40, 50, 0}, {40, -40, 50, 0}, {0, 40, 50, 0}, 0, 0);
    EXPECT_EQ(m.Draw(r, &grey, false, false), 0);
    r.End3DRenderer(0);
    r.Finish();
    EXPECT_EQ(target.Get(32, 32), 0xFF202020u);
    r.DetachTargetImage();
}

// The paint state's colour transform (a scene item's colours) on what a
// pixel shows, and "blend_add" surfaces added onto the target, drawn over a
// grey target without depth: one triangle's centre pixel per case.
TEST(S3DSoftwareRenderer, PaintColourEffectAndAdditiveSurfaces) {
    struct Case {
        const char* pszName;
        uint64_t nFlags;
        uint32_t rgbMul, rgbAdd;  // the material's colours
        uint32_t rgbEffectMul, rgbEffectAdd;
        uint32_t nExpected;
    } const cases[] = {
        // unlit white under a red multiply: red
        {"unlit, red multiply", 0, 0x000000, 0xFFFFFF, 0xFF0000, 0x000000, 0xFFFF0000u},
        // lit by ambient 64 + 192: (0xC0 x 256 >> 8) x 0x81 >> 8 = 0x60, then
        // + 0x000030
        {"lit, multiply and add", s3dSurfaceGouraudShading, 0x000000, 0xC0C0C0, 0x808080, 0x000030,
         0xFF606090u},
        // the neutral transform changes nothing
        {"neutral", 0, 0x000000, 0x204060, 0xFFFFFF, 0x000000, 0xFF204060u},
        // a surface that lets half through keeps its alpha (0x7F) under the
        // effect and gets the add colour in full: 0x40 + 0x40 red, over
        // 0x80 x 0x81 >> 8 = 0x40 of the grey
        {"half through", 0, 0x808080, 0x404040, 0xFFFFFF, 0x400000, 0xFFC08080u},
        // added onto the grey: 0x80 + 0x60 and 0x80 + 0x20, saturated
        {"blend_add", s3dSurfaceBlendAdd, 0x000000, 0xA06020, 0xFFFFFF, 0x000000, 0xFFFFE0A0u},
        {"blend_add under an effect", s3dSurfaceBlendAdd, 0x000000, 0xA06020, 0x00FFFF, 0x000000,
         0xFF80E0A0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Image target(64, 64);
        S3DSoftwareRenderer r;
        r.SetWorkerLimit(1);
        S3DProjectionScreen screen{32, 32, 64};
        r.SetProjectionScreen(screen, 1.0, 1.0);
        ASSERT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        r.FillClearTarget(0xFF808080, 0);
        S3DLightEntry ambient;
        ambient.nKind = s3dLightAmbient;
        ambient.rgbColor = 0xC0C0C0;
        r.SetLightEntries(&ambient, 1);
        r.Begin3DRenderer(0);
        S3DSurfaceAttribute a = Attribute(c.nFlags);
        a.rgbColorMul = c.rgbMul;
        a.rgbColorAdd = c.rgbAdd;
        S3DMaterial material(a);
        r.PushTransformation();
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, offset[3] = {0, 0, 0};
        S3DColorTransform effect;
        effect.m_rgbMul = c.rgbEffectMul;
        effect.m_rgbAdd = c.rgbEffectAdd;
        r.AddMatrixTransformation(identity, offset, &effect, 0);
        Mesh m;
        m.Tri({-40, -40, 50, 0}, {40, -40, 50, 0}, {0, 40, 50, 0}, 0, 0);
        EXPECT_EQ(m.Draw(r, &material, false, false), 0);
        r.PopTransformation();
        r.End3DRenderer(0);
        r.Finish();
        EXPECT_EQ(target.Get(32, 32), c.nExpected) << std::hex << target.Get(32, 32);
        r.DetachTargetImage();
    }
}

TEST(S3DSoftwareRenderer, SceneSameBitsForEveryThreadCount) {
    const ProcessorCountGuard processors;
    const uint32_t all = std::max<uint32_t>(SSystem::g_cpuLogicalCount, 1);
    std::vector<std::vector<uint8_t>> pictures;
    uint64_t nWorkerLines = 0;
    for (const uint32_t n : {1u, 2u, all, all}) {
        Image target(kSceneWidth, kSceneHeight);
        auto depth = DepthImage(kSceneWidth, kSceneHeight);
        uint64_t nLines = 0;
        RenderScene(target, *depth, n, &nLines);
        if (n == 1) {
            EXPECT_EQ(nLines, 0u);
        }
        nWorkerLines += nLines;
        pictures.push_back(target.Bytes());
        EXPECT_FALSE(
            KeepScene("s3d_software_scene_" + std::to_string(pictures.size()) + ".png", target)
                .empty());
        if (pictures.size() == 1) {
            // Something of every part was drawn.
            EXPECT_LT(target.Count(0xFF203040), kSceneWidth * kSceneHeight / 2);
        }
    }
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == pictures[0]) << "picture " << i << " differs";
    }
    // The pictures with workers were drawn by more than one thread.
    EXPECT_GT(nWorkerLines, 0u);
}

TEST(S3DSoftwareRenderer, SeveralEnqueuingThreads) {
    // Four threads enqueue disjoint triangles at once; whatever thread draws
    // them, the picture is that of one thread drawing them all.
    const ProcessorCountGuard processors;
    auto render = [](bool bThreads) {
        Image target(128, 128);
        S3DSoftwareRenderer r;
        r.SetWorkerLimit(3);
        S3DProjectionScreen screen{64, 64, 64};
        r.SetProjectionScreen(screen, 1.0, 1.0);
        EXPECT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        r.FillClearTarget(0xFF000000, 0);
        S3DMaterial mat(Attribute(0));
        auto work = [&](int k) {
            for (int i = 0; i < 50; ++i) {
                Mesh m;
                const float x = -60.0f + 30.0f * k, y = -60.0f + 2.4f * i;
                m.Tri({x, y, 64, 0}, {x + 25, y, 64, 0}, {x, y + 2, 64, 0}, 0,
                      0x300000u * uint32_t(k + 1) + uint32_t(i));
                m.Draw(r, &mat, true, false);
            }
        };
        if (bThreads) {
            std::vector<std::thread> threads;
            for (int k = 0; k < 4; ++k) {
                threads.emplace_back(work, k);
            }
            for (auto& t : threads) {
                t.join();
            }
        } else {
            for (int k = 0; k < 4; ++k) {
                work(k);
            }
        }
        r.Finish();
        r.DetachTargetImage();
        return target.Bytes();
    };
    const std::vector<uint8_t> want = render(false);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(render(true) == want) << round;
    }
}

namespace {

// The standard render context's scene (2D fills and an image under a
// rotated, translucent paint transform, a lit, fogged mesh of vertex
// colours and a two-sided quad), with a tiled, smoothed texture under it and
// overlapping transparent triangles over it, drawn through a renderer with
// the given number of worker records.
std::vector<uint8_t> RenderGoldenScene(uint32_t nWorkers, int32_t w, int32_t h,
                                       uint64_t* pWorkerLines, std::string* pArtefact) {
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(nWorkers);
    Image target(w, h), source(16, 16), tex(8, 8);
    auto depth = DepthImage(w, h);
    EXPECT_EQ(r.AttachTargetImage(source.get(), nullptr, nullptr), 0);
    r.FillClearTarget(0xFF30C060, 0);
    r.FillRectangle(4, 4, 8, 8, 0xFFE02020, 0, 0);
    r.Finish();
    r.DetachTargetImage();
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            tex.Set(x, y, ((x ^ y) & 1) ? 0xFFE0E0E0 : 0xFF806040);
        }
    }
    EXPECT_EQ(r.AttachTargetImage(target.get(), depth->get(), nullptr), 0);
    S3DTest::SetUpLitView(r, w, h, true);
    r.FillClearTarget(0xFF204060, 0);
    r.Begin3DRenderer(0);

    // A textured floor under everything, tiled and smoothed.
    S3DMaterial floor(Attribute(s3dSurfaceGouraudShading | s3dSurfaceTextureMapping |
                                s3dSurfaceTextureTiling | s3dSurfaceTextureSmoothing));
    floor.SetTexture(0, tex.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    {
        Mesh m;
        m.pos = {
            {-400, 200, 200, 0}, {400, 200, 200, 0}, {400, 200, 1200, 0}, {-400, 200, 1200, 0}};
        m.uv = {0, 0, 40, 0, 40, 50, 0, 50};
        m.idx = {0, 1, 2, 0, 2, 3};
        EXPECT_EQ(m.Draw(r, &floor, false, true), 0);
    }
    // A bumpy grid of 24 x 16 cells.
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
    S3DSurfaceAttribute litAttribute;
    litAttribute.nFlags = s3dSurfaceGouraudShading;
    litAttribute.nDiffusion = 256;
    litAttribute.nSpecular = 64;
    litAttribute.nSpecularSize = 8;
    S3DMaterial mesh(litAttribute);
    EXPECT_EQ(r.AddIndexedTriangleList(&mesh, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()),
                                       pos.data(), nullptr, nullptr, colors.data(), idx.data()),
              0);
    S3DMaterial twoSided(litAttribute);
    twoSided.EnableBackSurfaceAttribute(true);
    const double turn[9] = {0.8, 0, 0.6, 0, 1, 0, -0.6, 0, 0.8};
    const double at[3] = {-60, -40, 300};
    r.PushTransformation();
    r.SetMatrixTransformation(turn, at, nullptr, 0);
    const S3DFloatVector4 quad[4] = {
        {-40, -40, 0, 0}, {40, -40, 0, 0}, {-40, 40, 0, 0}, {40, 40, 0, 0}};
    EXPECT_EQ(r.AddTriangleStrip(&twoSided, 0, 2, quad, nullptr, nullptr, nullptr), 0);
    r.PopTransformation();
    // Overlapping transparent triangles over the mesh and the quad, at
    // depths that interleave with them: grey multiply colours give partial
    // alpha, and a second pass under a paint transparency of 96.
    S3DMaterial glass(Attribute(0));
    {
        Mesh m;
        for (int i = 0; i < 60; ++i) {
            const float x = -200.0f + 6.5f * float(i), y = -120.0f + 5.0f * float(i % 9);
            const float z = 280.0f + 4.0f * float(i % 13);
            m.Tri({x, y, z, 0}, {x + 45, y + 12, z + 30, 0}, {x + 8, y + 55, z + 60, 0},
                  0xA0A0A0 - 0x010203u * uint32_t(i), 0x301000 + 0x000305u * uint32_t(i));
        }
        EXPECT_EQ(m.Draw(r, &glass, true, false), 0);
        r.SetTransformation(MGLAffine(), 96);
        EXPECT_EQ(m.Draw(r, &glass, true, false), 0);
        r.SetTransformation(MGLAffine(), 0);
    }
    r.End3DRenderer(0);
    r.Flush();
    // 2D on top, under a rotated paint transform.
    r.SetTransformation(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, float(w) * 0.7f, 10.0f), 64);
    r.FillRectangle(0, 0, 40, 20, 0xC0FFFF00, 0, 0);
    MGLPaintParam param{};
    param.ptPaint = {10, 30};
    r.DrawImage(param, source.get(), nullptr);
    r.Finish();
    r.DetachTargetImage();
    *pWorkerLines = r.GetWorkerLineCount();
    if (pArtefact != nullptr) {
        std::vector<uint32_t> pixels;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                pixels.push_back(target.Get(x, y) | 0xFF000000u);
            }
        }
        *pArtefact = qgx_test::SaveArtefactPng(*pArtefact, pixels, w, h);
    }
    return target.Bytes();
}

}  // namespace

// The standard context's scene with overlapping transparent triangles gives
// the same bits through 1, 2 and all worker records, every time (the
// workers' pictures drawn three times each).
TEST(S3DSoftwareRenderer, GoldenSceneSameBitsForEveryWorkerCount) {
    const ProcessorCountGuard processors;
    const uint32_t all = std::max<uint32_t>(SSystem::g_cpuLogicalCount, 1);
    uint64_t nLines = 0;
    std::string name = "s3d_software_golden_1.png";
    const std::vector<uint8_t> want = RenderGoldenScene(1, 320, 240, &nLines, &name);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(nLines, 0u);
    // Every part drew: the clear colour covers less than a third.
    size_t nClear = 0;
    for (size_t i = 0; i + 4 <= want.size(); i += 4) {
        uint32_t v;
        std::memcpy(&v, &want[i], 4);
        nClear += (v & 0xFFFFFF) == 0x204060u;
    }
    EXPECT_LT(nClear, want.size() / 4 / 3);
    uint64_t nWorkerLines = 0;
    for (const uint32_t n : {2u, all}) {
        for (int round = 0; round < 3; ++round) {
            std::string artefact =
                round == 0 ? "s3d_software_golden_" + std::to_string(n) + ".png" : "";
            const std::vector<uint8_t> got =
                RenderGoldenScene(n, 320, 240, &nLines, round == 0 ? &artefact : nullptr);
            nWorkerLines += nLines;
            EXPECT_TRUE(got == want) << n << " workers, round " << round;
        }
    }
    EXPECT_GT(nWorkerLines, 0u);
}

// One lit command of 6,000 overlapping translucent triangles over a
// depth-tested opaque one: every worker count gives the
// picture of one thread drawing them in order.
TEST(S3DSoftwareRenderer, LongCommandKeepsTriangleOrderAcrossBatches) {
    const ProcessorCountGuard processors;
    auto render = [](uint32_t nWorkers, uint64_t* pWorkerLines) {
        Image target(160, 120);
        auto depth = DepthImage(160, 120);
        S3DSoftwareRenderer r;
        r.SetWorkerLimit(nWorkers);
        // Batches of 1,000 triangles: the command is set up and drawn in six.
        r.SetBatchLimit(1000);
        S3DProjectionScreen screen{80, 60, 100};
        r.SetProjectionScreen(screen, 1.0, 1.0);
        r.SetZClipRange(1.0, 1000.0);
        EXPECT_EQ(r.AttachTargetImage(target.get(), depth->get(), nullptr), 0);
        r.FillClearTarget(0xFF000000, 0);
        S3DMaterial mat(Attribute(0));
        Mesh opaque;
        opaque.Tri({-60, -40, 120, 0}, {60, -40, 120, 0}, {0, 50, 120, 0}, 0, 0x2060A0);
        EXPECT_EQ(opaque.Draw(r, &mat, true, false), 0);
        // Lit: with more than one worker record, the command's 18,000
        // vertices are transformed and shaded in chunks by several threads.
        S3DLightEntry light;
        light.nKind = s3dLightDirectional;
        light.rgbColor = 0xC0E0FF;
        light.rStrength = 1.0f;
        light.vDirection[0] = 0.4f;
        light.vDirection[2] = 1.0f;
        r.Begin3DRenderer(0);
        r.SetLightEntries(&light, 1);
        S3DMaterial lit(Attribute(s3dSurfaceGouraudShading));
        Mesh m;
        for (uint32_t i = 0; i < 6000; ++i) {
            const float x = -75.0f + float((i * 37) % 140), y = -55.0f + float((i * 53) % 100);
            const float z = 100.0f + float((i * 11) % 40);
            m.Tri({x, y, z, 0}, {x + 14, y + 3, z, 0}, {x + 4, y + 12, z, 0},
                  0x808080 + 0x010101u * (i % 64), (i * 0x0A0703u) & 0x7F7F7Fu);
        }
        EXPECT_EQ(m.Draw(r, &lit, true, false), 0);
        r.End3DRenderer(0);
        r.Finish();
        r.DetachTargetImage();
        *pWorkerLines = r.GetWorkerLineCount();
        return target.Bytes();
    };
    uint64_t nLines = 0;
    const std::vector<uint8_t> want = render(1, &nLines);
    EXPECT_EQ(nLines, 0u);
    uint64_t nWorkerLines = 0;
    for (const uint32_t n : {2u, 3u, 0u}) {
        EXPECT_TRUE(render(n, &nLines) == want) << n << " workers";
        nWorkerLines += nLines;
    }
    EXPECT_GT(nWorkerLines, 0u);
}

namespace {

// A renderer whose projection maps view space at z 50 one to one onto the
// target's pixels.
void SetUpFlatView(S3DSoftwareRenderer& r) {
    S3DProjectionScreen screen{0, 0, 50};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    r.SetZClipRange(1.0, 1000.0);
}

// The 16 x 16 square at the origin, textured in texel units of a 4 x 4
// texture (a quarter texel a pixel), drawn into a fresh 24 x 24 target.
std::vector<uint8_t> DrawTexturedSquare(MGLImageObject* pTexture) {
    Image target(24, 24);
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(1);
    SetUpFlatView(r);
    EXPECT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    r.FillClearTarget(0xFF101010, 0);
    S3DMaterial mat(Attribute(s3dSurfaceTextureMapping));
    mat.SetTexture(0, pTexture, s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    Mesh m;
    const S3DFloatVector4 a{0, 0, 50, 0}, b{16, 0, 50, 0}, c{16, 16, 50, 0}, d{0, 16, 50, 0};
    m.Tri(a, b, c, 0xFFFFFF, 0);
    m.Tri(a, c, d, 0xFFFFFF, 0);
    EXPECT_EQ(m.Draw(r, &mat, false, true), 0);
    r.Finish();
    r.DetachTargetImage();
    return target.Bytes();
}

}  // namespace

// Textures of fewer bits, with a palette or in grey are drawn as the same
// texture in 32 bits would be; before, only 32-bit textures were drawn and
// any other format dropped the command.
TEST(S3DSoftwareRenderer, TexturesOfEveryFormatAreDrawn) {
    // Quadrant colours of the texture, in 32-bit ARGB; one is half
    // transparent (premultiplied), for the formats with alpha.
    const uint32_t colors[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    const uint32_t alphaColors[4] = {0xFFFF0000u, 0x88008800u, 0xFF0000FFu, 0xFFFFFFFFu};
    const uint32_t greys[4] = {0x00u, 0x55u, 0xAAu, 0xFFu};
    auto quadrant = [](int32_t x, int32_t y) { return (y / 2) * 2 + x / 2; };
    auto make = [&](Image& image, const std::function<uint32_t(int)>& value) {
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 4; ++x) {
                image.Set(x, y, value(quadrant(x, y)));
            }
        }
    };
    auto reference = [&](const uint32_t* pColors, uint32_t nFormat) {
        Image tex(4, 4, nFormat, 32);
        make(tex, [&](int q) { return pColors[q]; });
        return DrawTexturedSquare(tex.get());
    };
    const std::vector<uint8_t> wantRgb = reference(colors, MirelGL::formatRGB);
    const std::vector<uint8_t> wantAlpha = reference(alphaColors, MirelGL::formatARGB);
    std::vector<uint32_t> greyColors;
    for (uint32_t g : greys) {
        greyColors.push_back(0xFF000000u | g * 0x010101u);
    }
    const std::vector<uint8_t> wantGrey = reference(greyColors.data(), MirelGL::formatRGB);
    // The reference draws every quadrant's colour and leaves the rest.
    auto at = [&](int32_t x, int32_t y) {
        uint32_t v;
        std::memcpy(&v, &wantRgb[(size_t(y) * 24 + size_t(x)) * 4], 4);
        return v;
    };
    EXPECT_EQ(at(2, 2), colors[0]);
    EXPECT_EQ(at(13, 2), colors[1]);
    EXPECT_EQ(at(2, 13), colors[2]);
    EXPECT_EQ(at(13, 13), colors[3]);
    EXPECT_EQ(at(20, 20), 0xFF101010u);
    auto to565 = [](uint32_t c) {
        return (((c >> 16) & 0xFF) >> 3) << 11 | (((c >> 8) & 0xFF) >> 2) << 5 | (c & 0xFF) >> 3;
    };
    auto to4444 = [](uint32_t c) {
        return (((c >> 16) & 0xFF) >> 4) << 12 | (((c >> 8) & 0xFF) >> 4) << 8 |
               ((c & 0xFF) >> 4) << 4 | (c >> 24) >> 4;
    };
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t depth;
        std::function<uint32_t(int)> value;
        const std::vector<uint8_t>* want;
    } cases[] = {
        {"24-bit", MirelGL::formatRGB, 24, [&](int q) { return colors[q] & 0xFFFFFFu; }, &wantRgb},
        {"24-bit red first", MirelGL::formatBGR, 24,
         [&](int q) {
             const uint32_t c = colors[q];
             return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
         },
         &wantRgb},
        {"16-bit 565", MirelGL::formatRGB, 16, [&](int q) { return to565(colors[q]); }, &wantRgb},
        {"16-bit 4444 with alpha", MirelGL::formatARGB, 16,
         [&](int q) { return to4444(alphaColors[q]); }, &wantAlpha},
        {"8-bit grey", MirelGL::formatGray, 8, [&](int q) { return greys[q]; }, &wantGrey},
        {"8-bit palette", MirelGL::formatRGB | MirelGL::formatFlagPalette, 8,
         [](int q) { return uint32_t(q); }, &wantRgb},
    };
    for (const Case& c : cases) {
        Image tex(4, 4, c.format, c.depth);
        if ((c.format & MirelGL::formatFlagPalette) != 0) {
            tex.get()->SetPaletteTable(colors, 4);
        }
        make(tex, c.value);
        EXPECT_TRUE(DrawTexturedSquare(tex.get()) == *c.want) << c.name;
    }
}

// Two triangles that share the diagonal of a square, and a quad beside it
// sharing its vertical edge at a whole x: every pixel of the 32 x 16 area is
// blended exactly once. The span rule draws x from ceil(left x) up to, not
// including, ceil(right x); ending spans at floor(right x) would blend the
// pixels on the diagonal (x = y on every row) and on the column x = 16
// twice.
TEST(S3DSoftwareRenderer, SharedEdgesAreDrawnOnce) {
    Image target(40, 24);
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(1);
    SetUpFlatView(r);
    ASSERT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    r.FillClearTarget(0xFF404040, 0);
    // Add colour green, multiply grey 0x80: alpha 127, so each draw keeps
    // 129/256 of what is below (0x40 -> 0x20 once, 0x10 twice).
    S3DMaterial glass(Attribute(0));
    Mesh m;
    const uint32_t mul = 0x808080, add = 0x00FF00;
    m.Tri({0, 0, 50, 0}, {16, 0, 50, 0}, {16, 16, 50, 0}, mul, add);
    m.Tri({0, 0, 50, 0}, {16, 16, 50, 0}, {0, 16, 50, 0}, mul, add);
    m.Tri({16, 0, 50, 0}, {32, 0, 50, 0}, {32, 16, 50, 0}, mul, add);
    m.Tri({16, 0, 50, 0}, {32, 16, 50, 0}, {16, 16, 50, 0}, mul, add);
    ASSERT_EQ(m.Draw(r, &glass, true, false), 0);
    r.Finish();
    r.DetachTargetImage();
    int nOnce = 0;
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            const bool inside = x < 32 && y < 16;
            const uint32_t want = inside ? 0xFF20FF20u : 0xFF404040u;
            EXPECT_EQ(target.Get(x, y), want) << x << "," << y;
            nOnce += target.Get(x, y) == 0xFF20FF20u;
        }
    }
    EXPECT_EQ(nOnce, 32 * 16);
}
