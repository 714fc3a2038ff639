// The ray-traced mode: row claims, region tracing, abort and counters, the
// same picture from 1, 2, 4 and 8 threads, and a golden image.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/kernels/render/vsl_render_engine_internal.h"
#include "platform/thread/thread.h"
#include "ray_scene_support.h"

namespace {

using namespace RenderTest;

// ---- row claims ----

TEST(ClaimRows, HandsOutEveryRowOnce) {
    RayScene s(16, 10);
    VSLRenderEngine* e = s.e;
    const VSLIntRect one{0, 4, 15, 4};
    ASSERT_EQ(e->ops.pfnSetTraceRegion(e, &one), 0);
    VSLIntRect out{};
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 5, 0), 1);  // reserve 0, one row
    EXPECT_EQ(out.top, 4);
    EXPECT_EQ(out.bottom, 4);
    EXPECT_EQ(out.left, 0);
    EXPECT_EQ(out.right, 15);
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 5, 0), 0);

    ASSERT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
    for (int32_t y = 0; y < 10; ++y) {
        ASSERT_EQ(e->ops.pfnClaimRows(e, &out, 1, 0), 1);
        EXPECT_EQ(out.top, y);
        EXPECT_EQ(out.bottom, y);
    }
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 1, 0), 0);

    // A reserve beyond the bottom claims nothing; runs stop at taken rows.
    ASSERT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 1, 10), 0);
    e->pRowClaims[3] = 1;  // row 3 taken by someone else
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 8, 0), 3);
    EXPECT_EQ(out.top, 0);
    EXPECT_EQ(out.bottom, 2);
    EXPECT_EQ(e->ops.pfnClaimRows(e, &out, 8, 0), 6);
    EXPECT_EQ(out.top, 4);
    EXPECT_EQ(out.bottom, 9);
}

struct ClaimWork {
    VSLRenderEngine* pEngine;
    std::vector<int32_t> rows;
};

uint32_t ClaimAll(void* p) {
    auto* w = static_cast<ClaimWork*>(p);
    VSLIntRect out;
    while (w->pEngine->ops.pfnClaimRows(w->pEngine, &out, 1, 0) == 1)
        w->rows.push_back(out.top);
    return 0;
}

TEST(ClaimRows, EnginesSharingOneTableNeverGetTheSameRow) {
    RayScene s(8, 4000);
    VSLRenderEngine* e = s.e;
    ASSERT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
    // Four engines on one table: they share the claim words (the cursor is
    // each engine's own).
    std::vector<std::unique_ptr<Engine>> engines;
    ClaimWork work[4];
    Platform::Handle threads[4];
    uint32_t* own[4];
    for (int i = 0; i < 4; ++i) {
        engines.push_back(std::make_unique<Engine>());
        VSLRenderEngine* c = engines.back()->get();
        ASSERT_EQ(c->ops.pfnCloneState(c, e, nullptr), 0);
        c->traceRegion = e->traceRegion;
        own[i] = c->pRowClaims;
        c->pRowClaims = e->pRowClaims;  // borrowed for the test, handed back below
        work[i].pEngine = c;
    }
    for (int i = 0; i < 4; ++i)
        threads[i] = Platform::CreateThread(ClaimAll, &work[i]);
    for (auto h : threads) {
        Platform::WaitForSingleObject(h, Platform::kInfinite);
        Platform::CloseHandle(h);
    }
    std::vector<int> seen(4000, 0);
    for (auto& w : work)
        for (int32_t y : w.rows)
            ++seen[y];
    for (int y = 0; y < 4000; ++y)
        ASSERT_EQ(seen[y], 1) << y;
    for (int i = 0; i < 4; ++i)
        work[i].pEngine->pRowClaims = own[i];
}

// ---- region tracing ----

TEST(TraceRegion, MissesAreBlackAndClaimedRowsAreSkipped) {
    RayScene s(12, 6);
    VSLSurfaceRecord m = LitMaterial();
    MeshData q;
    q.AddRectZ(-100, -100, 100, 100, 50);  // fills the view
    s.Add(q, &m);
    s.Build();
    std::memset(s.Target()->m_pPixels, 0x7F, size_t(s.Target()->m_nStride) * 6);
    VSLRenderEngine* e = s.e;
    const VSLIntRect region{2, 1, 9, 4};
    ASSERT_EQ(e->ops.pfnSetTraceRegion(e, &region), 0);
    e->pRowClaims[1] = 1;  // row 2 handed out already
    ASSERT_EQ(e->ops.pfnTraceRegion(e, nullptr), 0);
    uint32_t n = 0;
    ASSERT_EQ(e->ops.pfnGetTraceCount(e, &n), 0);
    EXPECT_EQ(n, 8u * 3u);
    EXPECT_EQ(s.Pixel(1, 1), 0x7F7F7F7Fu);  // outside the region
    EXPECT_EQ(s.Pixel(2, 2), 0x7F7F7F7Fu);  // claimed row
    EXPECT_EQ(s.Pixel(2, 1) >> 24, 0xFFu);  // traced: opaque
    // Every row claimed: nothing is traced.
    ASSERT_EQ(e->ops.pfnTraceRegion(e, nullptr), 0);
    ASSERT_EQ(e->ops.pfnGetTraceCount(e, &n), 0);
    EXPECT_EQ(n, 0u);

    // An empty scene: every pixel black with alpha 0, and counted.
    RayScene empty(5, 3);
    std::memset(empty.Target()->m_pPixels, 0x55, size_t(empty.Target()->m_nStride) * 3);
    empty.Build();
    ASSERT_EQ(empty.Trace(), 0);
    ASSERT_EQ(empty.e->ops.pfnGetTraceCount(empty.e, &n), 0);
    EXPECT_EQ(n, 15u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(empty.Pixel(x, y), 0u);
}

TEST(TraceRegion, WithoutTargetAndPlainSet) {
    ProcessorWord w(kSSEWord);
    Engine e;
    EXPECT_EQ(e->ops.pfnTraceRegion(e.get(), nullptr), 1);  // no claim table
    ProcessorWord plain(0);
    Engine p;
    Image target(4, 4);
    ASSERT_EQ(p->ops.pfnAttachTarget(p.get(), target.get(), nullptr, nullptr, nullptr), 0);
    const VSLRayTraceParameters params{0x31, 10, 10, 1, 0};
    EXPECT_EQ(p->ops.pfnSetRayTraceParameters(p.get(), &params), 1);
    EXPECT_EQ(p->ops.pfnTraceRegion(p.get(), nullptr), 1);
    EXPECT_EQ(p->ops.pfnGetTraceCount(p.get(), nullptr), 1);
}

// A one-sided wall seen from behind in front of a lit wall: the ray goes
// through the back face and meets the wall behind it.
TEST(TraceRegion, BacksOfOneSidedSurfacesAreSeenThrough) {
    RayScene s(8, 8);
    s.SetLights({DirectionalLight(0, 0, 1)});
    VSLSurfaceRecord front = LitMaterial(0x10004);  // AddRectZ faces +z: its back to the eye
    VSLSurfaceRecord wall = LitMaterial(0x4);
    wall.rgbColorB = 0x00FFFFFF;
    MeshData a, b;
    a.AddRectZ(-100, -100, 100, 100, 10);
    b.AddRectZ(-100, -100, 100, 100, 20);
    s.Add(a, &front);
    s.Add(b, &wall);
    s.Build();
    ASSERT_EQ(s.Trace(), 0);
    // Two-sided front: it would be the one seen.
    const uint32_t seenThrough = s.Pixel(4, 4);
    RayScene t(8, 8);
    t.SetLights({DirectionalLight(0, 0, 1)});
    VSLSurfaceRecord twoSided = LitMaterial(0x4);
    t.Add(a, &twoSided);
    t.Add(b, &wall);
    t.Build();
    ASSERT_EQ(t.Trace(), 0);
    EXPECT_NE(seenThrough, t.Pixel(4, 4));
    RayScene u(8, 8);
    u.SetLights({DirectionalLight(0, 0, 1)});
    u.Add(b, &wall);
    u.Build();
    ASSERT_EQ(u.Trace(), 0);
    EXPECT_EQ(seenThrough, u.Pixel(4, 4));
}

// ---- the shared test scene ----

// A sphere of n rings and 2n segments with vertex normals.
MeshData Sphere(float cx, float cy, float cz, float r, int n) {
    MeshData m;
    const float pi = 3.14159265f;
    for (int i = 0; i <= n; ++i) {
        const float th = pi * float(i) / float(n);
        for (int j = 0; j < 2 * n; ++j) {
            const float ph = pi * float(j) / float(n);
            const float nx = std::sin(th) * std::cos(ph), ny = -std::cos(th),
                        nz = std::sin(th) * std::sin(ph);
            m.AddVertex(cx + r * nx, cy + r * ny, cz + r * nz);
            m.normals.push_back({nx, ny, nz, 0});
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2 * n; ++j) {
            const uint32_t a = uint32_t(i * 2 * n + j), b = uint32_t(i * 2 * n + (j + 1) % (2 * n));
            const uint32_t c = a + uint32_t(2 * n), d = b + uint32_t(2 * n);
            if (i > 0)
                m.AddTriangle(a, b, d);
            if (i < n - 1)
                m.AddTriangle(a, d, c);
        }
    return m;
}

// A box of six quads, each turned to face outwards.
MeshData Box(float x0, float y0, float z0, float x1, float y1, float z1) {
    MeshData m;
    const float xs[2] = {x0, x1}, ys[2] = {y0, y1}, zs[2] = {z0, z1};
    for (int i = 0; i < 8; ++i)
        m.AddVertex(xs[i & 1], ys[(i >> 1) & 1], zs[(i >> 2) & 1]);
    const uint32_t quads[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                  {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    const float c[3] = {(x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2};
    for (const auto& q : quads) {
        const VSLPoint4 &a = m.positions[q[0]], &b = m.positions[q[1]], &d = m.positions[q[2]];
        const float e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z},
                    e2[3] = {d.x - a.x, d.y - a.y, d.z - a.z};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        const float out = n[0] * (a.x - c[0]) + n[1] * (a.y - c[1]) + n[2] * (a.z - c[2]);
        if (out > 0)
            m.AddQuad(q[0], q[1], q[2], q[3]);
        else
            m.AddQuad(q[3], q[2], q[1], q[0]);
    }
    return m;
}

// The scene: a floor (y = 2, the camera's y points down) with ray shadows, a
// mirror sphere, a matt sphere, a glass box, a directional and a point light,
// ambient light and fog; the engine traces with shadows, reflections and
// refractions to depth 2.
struct TestScene {
    VSLSurfaceRecord floor = LitMaterial(0x14);
    VSLSurfaceRecord mirror = LitMaterial(0x34);
    VSLSurfaceRecord matt = LitMaterial(0x14);
    VSLSurfaceRecord glass = LitMaterial(0x54);
    MeshData meshes[4];
    RayScene s;

    TestScene(int32_t w, int32_t h) : s(w, h, 0x31, 2, 40.0f, 60.0f) {
        // Colour 2 of the vertices is the lit colour, colour B of the
        // material the colour in the dark.
        floor.rgbColor2 = 0x00B0A080;
        floor.rgbColorB = 0x00100C08;
        mirror.rgbColor2 = 0x00404040;
        mirror.nReflection = 200;
        mirror.nSpecular = 256;
        mirror.nSharpness = 200;
        matt.rgbColor2 = 0x002060E0;
        matt.rgbColorB = 0x00020610;
        glass.rgbColor2 = 0x00103010;
        glass.rgbColor1 = 0x00E0F0E0;
        glass.nTransparency = 100;
        glass.fRefraction = 0.3f;
        VSLLightEntry ambient{};
        ambient.nKind = VSL_LIGHT_AMBIENT;
        ambient.color[0] = ambient.color[1] = ambient.color[2] = 40;
        VSLLightEntry point{};
        point.nKind = VSL_LIGHT_POINT;
        point.color[0] = 60, point.color[1] = 90, point.color[2] = 120;
        point.fIntensity = 6.0f;
        point.vector[0] = 3, point.vector[1] = -3, point.vector[2] = 8;
        VSLLightEntry fog{};
        fog.nKind = VSL_LIGHT_FOG;
        fog.color[0] = fog.color[1] = fog.color[2] = 70;
        fog.fIntensity = 40.0f;
        fog.fFogStart = 14.0f;
        s.SetLights({ambient, DirectionalLight(-0.4f, 1.0f, 0.6f, 230), point, fog});
        MeshData f;
        const uint32_t a = f.AddVertex(-30, 2, 1), b = f.AddVertex(30, 2, 1),
                       c = f.AddVertex(30, 2, 60), d = f.AddVertex(-30, 2, 60);
        f.AddQuad(a, b, c, d);
        meshes[0] = f;
        meshes[1] = Sphere(-1.6f, 0.6f, 9.0f, 1.4f, 10);
        meshes[2] = Sphere(2.2f, 1.0f, 11.0f, 1.0f, 8);
        meshes[3] = Box(0.0f, 0.4f, 6.5f, 1.2f, 1.96f, 7.7f);
        s.Add(meshes[0], &floor);
        s.Add(meshes[1], &mirror);
        s.Add(meshes[2], &matt);
        s.Add(meshes[3], &glass);
        s.Build();
    }
};

struct TraceWork {
    VSLRenderEngine* pEngine;
    VSLRenderEngine* pSource;
    int nResult;
    uint32_t nCount;
};

uint32_t TraceOnThread(void* p) {
    auto* w = static_cast<TraceWork*>(p);
    w->nResult = w->pEngine->ops.pfnTraceRegion(w->pEngine, w->pSource);
    w->pEngine->ops.pfnGetTraceCount(w->pEngine, &w->nCount);
    return 0;
}

// Traces the scene with n threads: the scene's engine and n - 1 copies.
std::vector<uint8_t> TraceWithThreads(TestScene& t, int n, uint32_t* pRays) {
    VSLRenderEngine* e = t.s.e;
    const VSLImageInfo* img = t.s.Target();
    std::memset(img->m_pPixels, 0x33, size_t(img->m_nStride) * img->m_nHeight);
    EXPECT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
    std::vector<std::unique_ptr<Engine>> copies;
    std::vector<TraceWork> work(static_cast<size_t>(n));
    work[0] = {e, nullptr, -1, 0};
    for (int i = 1; i < n; ++i) {
        copies.push_back(std::make_unique<Engine>());
        VSLRenderEngine* c = copies.back()->get();
        EXPECT_EQ(c->ops.pfnCloneState(c, e, nullptr), 0);
        work[size_t(i)] = {c, e, -1, 0};
    }
    std::vector<Platform::Handle> threads;
    for (int i = 1; i < n; ++i)
        threads.push_back(Platform::CreateThread(TraceOnThread, &work[size_t(i)]));
    TraceOnThread(&work[0]);
    for (auto h : threads) {
        Platform::WaitForSingleObject(h, Platform::kInfinite);
        Platform::CloseHandle(h);
    }
    *pRays = 0;
    for (const auto& w : work) {
        EXPECT_EQ(w.nResult, 0);
        *pRays += w.nCount;
    }
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < img->m_nHeight; ++y) {
        const uint8_t* row = img->m_pPixels + intptr_t(y) * img->m_nStride;
        pixels.insert(pixels.end(), row, row + 4 * img->m_nWidth);
    }
    return pixels;
}

TEST(TraceRegion, OneTwoFourAndEightThreadsGiveTheSamePicture) {
    TestScene t(64, 48);
    uint32_t nRays = 0;
    const std::vector<uint8_t> one = TraceWithThreads(t, 1, &nRays);
    EXPECT_EQ(nRays, 64u * 48u);
    for (int n : {2, 4, 8}) {
        const std::vector<uint8_t> many = TraceWithThreads(t, n, &nRays);
        EXPECT_EQ(nRays, 64u * 48u) << n;
        EXPECT_TRUE(many == one) << n << " threads";
    }
}

TEST(TraceRegion, AbortStopsTheTraceOfThatEngine) {
    TestScene t(48, 32);
    VSLRenderEngine* e = t.s.e;
    // Set before the trace: cleared when the trace starts.
    ASSERT_EQ(e->ops.pfnAbortTrace(e), 0);
    ASSERT_EQ(t.s.Trace(), 0);
    // From another thread while tracing: the trace stops after a pixel and
    // the rows it had claimed stay claimed. Retried: a trace may finish
    // before the abort arrives.
    int nResult = 0;
    for (int attempt = 0; attempt < 50 && nResult != 2; ++attempt) {
        ASSERT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
        struct Aborter {
            VSLRenderEngine* e;
            std::atomic<int> stop{0};
        } ab{e};
        Platform::Handle h = Platform::CreateThread(
            [](void* p) -> uint32_t {
                auto* a = static_cast<Aborter*>(p);
                while (!a->stop.load()) {
                    a->e->ops.pfnAbortTrace(a->e);
                    Platform::Sleep(0);
                }
                return 0;
            },
            &ab);
        nResult = e->ops.pfnTraceRegion(e, nullptr);
        ab.stop = 1;
        Platform::WaitForSingleObject(h, Platform::kInfinite);
        Platform::CloseHandle(h);
    }
    EXPECT_EQ(nResult, 2);
    uint32_t n = 0;
    e->ops.pfnGetTraceCount(e, &n);
    EXPECT_LT(n, 48u * 32u);
    // The rows it had claimed stay claimed: tracing again does no more.
    const VSLIntRect region = e->traceRegion;
    int32_t nClaimed = 0;
    for (int32_t y = region.top; y <= region.bottom; ++y)
        nClaimed += int32_t(e->pRowClaims[y - region.top]);
    ASSERT_EQ(e->ops.pfnTraceRegion(e, nullptr), 0);
    e->ops.pfnGetTraceCount(e, &n);
    EXPECT_EQ(n, uint32_t(32 - nClaimed) * 48u);
}

// ---- golden image ----

bool WritePng(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(png);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, bgra.data() + size_t(y) * 4 * size_t(w));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

bool ReadPng(const std::string& path, std::vector<uint8_t>* pBgra, int* pw, int* ph) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_BGRA;
    pBgra->resize(PNG_IMAGE_SIZE(image));
    *pw = int(image.width), *ph = int(image.height);
    return png_image_finish_read(&image, nullptr, pBgra->data(), 0, nullptr) != 0;
}

// The scene at 160 x 120, written into the build tree for a person to look
// at, compared with the reference kept beside the tests (a channel may differ
// by 2, as the approximate and exact reciprocals may round apart).
TEST(TraceRegion, GoldenImage) {
    TestScene t(160, 120);
    uint32_t nRays = 0;
    const std::vector<uint8_t> pixels = TraceWithThreads(t, 4, &nRays);
    const std::string out = std::string(QGX_TEST_BINARY_DIR) + "/ray_trace_scene.png";
    ASSERT_TRUE(WritePng(out, pixels, 160, 120));
    const std::string ref =
        std::string(QGX_TEST_DATA_DIR) + "/common/kernels/render/data/ray_trace_scene.png";
    std::vector<uint8_t> expected;
    int w = 0, h = 0;
    ASSERT_TRUE(ReadPng(ref, &expected, &w, &h)) << ref;
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 120);
    int nOff = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        nOff += std::abs(int(pixels[i]) - int(expected[i])) > 2;
    EXPECT_EQ(nOff, 0) << "see " << out;
}

}  // namespace
