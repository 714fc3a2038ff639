/*
 * Drives the software 3D renderer through its public calls and checks the results by reading
 * pixels, return codes and shader light lists. Meshes are built in memory and drawn into test
 * images, mostly in the order view, attach, clear, draw, Finish, detach, though one test queues a
 * draw before attaching. The larger tests rest on one rule: the picture depends on neither the
 * number of worker records nor the thread that enqueues a command. They therefore render the same
 * content several ways and compare the raw bytes.
 */
#include "common/s3d/s3d_software_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../mirelgl/image/paint/paint_test_support.h"
#include "common/s3d/s3d_material.h"
#include "common/system/s_system_info.h"
#include "support/artefact_png.h"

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
            // Only the copied pixel gets its alpha forced to 255. The image itself stays as drawn,
            // so its bytes can still be compared after it has been saved.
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
    // The distance of 200 goes with scene depths of about 60 to 600, all inside the clip range set
    // below, so no triangle is lost to z clipping.
    screen.rDistance = 200.0f;
    r.SetProjectionScreen(screen, 1.0, 1.0);
    r.SetZClipRange(1.0, 10000.0);
}

// Parallel vertex arrays plus an index list. Tri keeps pos, colors and uv in step, with two uv
// floats to a vertex. A mesh filled by hand may leave colors empty, but must then be drawn with
// bColors false.
struct Mesh {
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DColorTransform> colors;
    std::vector<float> uv;
    std::vector<uint32_t> idx;
    void Tri(S3DFloatVector4 a, S3DFloatVector4 b, S3DFloatVector4 c, uint32_t mul, uint32_t add) {
        // Taken before the vertices are pushed, so the indices point at this triangle's own three.
        // The second triangle gets base 3 and the indices 3, 4, 5; no vertex is shared between
        // triangles.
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
        // Both counts come from the arrays, so they can't drift from the data: the floor's 6
        // indices and 4 positions give 2 triangles and 4 vertices. An unwanted stream is passed as
        // null, not as an unused array.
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
    // A fatal assertion only returns from this helper, and the caller carries on. The caller's
    // line count then keeps its initial 0, because it is written at the very end.
    ASSERT_EQ(r.AttachTargetImage(target.get(), depth.get(), nullptr), 0);
    // SceneSameBitsForEveryThreadCount counts pixels of this exact colour to find how much was
    // left undrawn, so the two values must change together.
    r.FillClearTarget(0xFF203040, 0);

    const S3DLightEntry lights[2] = {[] {
                                         S3DLightEntry e;
                                         // Kind 2 lands in the shader's directional list and kind
                                         // 4 in its point list, as LightsRebuiltInViewSpace
                                         // checks. The scene has one of each, so both lighting
                                         // paths affect the compared pixels.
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
    // The materials and the texture are declared outside the mesh blocks, so they are still alive
    // when Finish runs; the meshes are gone by then.
    S3DMaterial floor(Attribute(s3dSurfaceGouraudShading | s3dSurfaceTextureMapping |
                                s3dSurfaceTextureTiling | s3dSurfaceTextureSmoothing));
    floor.SetTexture(0, tex.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    {
        Mesh m;
        const S3DFloatVector4 a{-120, 40, 60, 0}, b{120, 40, 60, 0}, c{120, 40, 600, 0},
            d{-120, 40, 600, 0};
        m.pos = {a, b, c, d};
        // One uv unit covers 10 scene units: 240 / 10 = 24 across and 540 / 10 = 54 in depth. Both
        // run well past the texture's 8 texels, so the floor can't be filled without tiling.
        m.uv = {0, 0, 24, 0, 24, 54, 0, 54};
        m.idx = {0, 1, 2, 0, 2, 3};
        ASSERT_EQ(m.Draw(r, &floor, false, true), 1);
    }
    S3DMaterial lit(Attribute(s3dSurfaceGouraudShading));
    {
        Mesh m;
        for (int i = 0; i < 12; ++i) {
            const float x = -100.0f + 17.0f * i, z = 150.0f + 10.0f * (i % 4);
            // Each triangle spans 70 units in x but the next starts only 17 further on, so
            // neighbours overlap at differing depths. The add colour's red grows from 0x40 to 0xF0
            // at i = 11, so it never carries out of its byte.
            m.Tri({x, -60, z, 0}, {x + 50, 30, z + 40, 0}, {x - 20, 35, z - 20, 0}, 0x000000,
                  0x40FF80 + 0x100000u * uint32_t(i));
        }
        ASSERT_EQ(m.Draw(r, &lit, true, false), 1);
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
            // The steps keep each channel within its byte: at i = 39 the multiply colour is
            // 0x69421B and the add colour 0x3085C3. Blending overlapping transparent triangles
            // depends on their order, so a worker that drew them out of turn would change the
            // picture.
            m.Tri({x, y, 90, 0}, {x + 35, y + 12, 95, 0}, {x + 6, y + 45, 100, 0},
                  0x909090 - 0x010203u * uint32_t(i), 0x301000 + 0x000305u * uint32_t(i));
        }
        ASSERT_EQ(m.Draw(r, &glass, true, false), 1);
        r.SetTransformation(MGLAffine(), 96);
        ASSERT_EQ(m.Draw(r, &glass, true, false), 1);
        // The paint transparency stays set until the next call, so it is put back once the faded
        // pass is queued.
        r.SetTransformation(MGLAffine(), 0);
    }
    r.End3DRenderer(0);
    r.Finish();
    r.DetachTargetImage();
    *pWorkerLines = r.GetWorkerLineCount();
}

}  // namespace

TEST(S3DSoftwareRenderer, CapacityAndBufferSize) {
    S3DSoftwareRenderer r;
    S3DRenderingCapacity cap;
    // Filling with a non-zero pattern first shows up any field the call leaves unwritten, since
    // the words from index 10 on must read 0.
    std::memset(&cap, 0xAB, sizeof(cap));
    r.GetRenderingCapacity(&cap);
    uint32_t words[32];
    std::memcpy(words, &cap, sizeof(words));
    const uint32_t want[10] = {0, 0, 259, 0, 1, 65536, 256, 256, 256, 15};
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(words[i], i < 10 ? want[i] : 0u) << i;
    }
    EXPECT_EQ(r.GetRenderingBufferBlock(), 4096u);
    // The rows for 10 and 11 fit 64 n - 80: 640 - 80 = 560 and 704 - 80 = 624. For 2 that would
    // give 48, and for 0 a negative number, so both rows expect the floor of 256; the largest
    // request expects the ceiling of 64 MiB.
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

    // Transparency 300: opacity 0, the command is dropped.
    r.SetTransformation(MGLAffine(), 300);
    // The return value is 1 for a dropped command and for a drawn one, so it can't tell them
    // apart. The proof is the count: all 4096 pixels must still have the clear colour.
    EXPECT_EQ(m.Draw(r, &red, true, false), 1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // Without this reset the later draws would be dropped for their transparency, and the checks
    // below would pass for the wrong reason.
    r.SetTransformation(MGLAffine(), 0);
    // A strip through the primitive list: 1, nothing drawn.
    EXPECT_EQ(r.AddIndexedPrimitiveList(&red, 0, S3D_PRIMITIVE_TRIANGLE_STRIP, 3, 3, m.pos.data(),
                                        nullptr, nullptr, m.colors.data(), m.idx.data()),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // An index at or above the vertex count drops the triangle.
    const uint32_t bad[3] = {0, 1, 3};
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 1, 3, m.pos.data(), nullptr, nullptr,
                                       m.colors.data(), bad),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // Sizes whose arrays would pass 2 GiB are refused before any vertex is
    // read (16 N and 12 F in 64 bits).
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 1, 0x20000000u, m.pos.data(), nullptr, nullptr,
                                       nullptr, m.idx.data()),
              1);
    EXPECT_EQ(r.AddIndexedTriangleList(&red, 0, 0x40000000u, 3, m.pos.data(), nullptr, nullptr,
                                       nullptr, m.idx.data()),
              1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // Texture mapping without a texture: dropped.
    S3DMaterial textured(Attribute(s3dSurfaceTextureMapping));
    EXPECT_EQ(m.Draw(r, &textured, true, true), 1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // A white material with no flags and no colours has no colour pairs:
    // add 0 with alpha 0, which leaves the target as it is.
    S3DMaterial white(Attribute(0));
    EXPECT_EQ(m.Draw(r, &white, false, false), 1);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    // The good command draws.
    EXPECT_EQ(m.Draw(r, &red, true, false), 1);
    // This shows that the earlier commands were dropped for their own faults, as the same mesh,
    // material and view do reach the centre pixel.
    EXPECT_EQ(target.Get(32, 32), 0xFFFF0000u);
    // A null material draws with stock material 5.
    EXPECT_EQ(m.Draw(r, nullptr, true, false), 1);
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
    EXPECT_EQ(m.Draw(r, &mat, true, false), 1);
    target.Fill(0xFF000000);
    EXPECT_EQ(target.Count(0xFF000000), 64 * 64);
    ASSERT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    // Read before Finish, so attaching must itself have drawn the queued triangle by the time it
    // returned.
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
    // The offset is subtracted after the rotation and is not rotated itself: x is -5 - 10 = -15
    // while z stays 10. Subtracting it first would give (-5, 0, 0) instead.
    EXPECT_NEAR(p.vPosition[2], 10.0f, 1e-5f);
    r.End3DRenderer(0);
}

TEST(S3DSoftwareRenderer, SceneSameBitsForEveryThreadCount) {
    const uint32_t all = std::max<uint32_t>(SSystem::g_cpuLogicalCount, 1);
    std::vector<std::vector<uint8_t>> pictures;
    uint64_t nWorkerLines = 0;
    // The single-worker picture comes first and is the reference for the rest. The full count runs
    // twice because thread timing may differ between two runs with the same setting.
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
    if (SSystem::g_cpuLogicalCount > 1) {
        EXPECT_GT(nWorkerLines, 0u);
    }
}

TEST(S3DSoftwareRenderer, SeveralEnqueuingThreads) {
    // Four threads enqueue disjoint triangles at once; whatever thread draws
    // them, the picture is that of one thread drawing them all.
    auto render = [](bool bThreads) {
        Image target(128, 128);
        S3DSoftwareRenderer r;
        r.SetWorkerLimit(3);
        S3DProjectionScreen screen{64, 64, 64};
        r.SetProjectionScreen(screen, 1.0, 1.0);
        // The lambda returns a value, and a fatal gtest assertion needs a void function, so this
        // check is a non-fatal one.
        EXPECT_EQ(r.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        r.FillClearTarget(0xFF000000, 0);
        S3DMaterial mat(Attribute(0));
        auto work = [&](int k) {
            for (int i = 0; i < 50; ++i) {
                Mesh m;
                // The columns start 30 apart and are 25 wide; the rows start 2.4 apart and are 2
                // high. No two triangles touch, so the order in which the threads enqueue them
                // can't show. Without a depth image, overlapping ones would depend on it.
                const float x = -60.0f + 30.0f * k, y = -60.0f + 2.4f * i;
                // Red comes from k and blue from i, so all 200 triangles differ in colour and a
                // lost or misplaced one changes the bytes.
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
            // All enqueuing must end before Finish and the detach below, and the threads use r and
            // mat by reference.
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
    // Repeated because each round may interleave the four threads differently.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(render(true) == want) << round;
    }
}
