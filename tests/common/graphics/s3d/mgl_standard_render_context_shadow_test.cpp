// Shadow maps of the standard render context: the light extensions it makes
// in view space, the polygon renderer's copies of them, and a shadow on the
// ground.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/graphics/s3d/e3d_render_polygon.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "s3d_picture_support.h"
#include "support/processor_word.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature couldn't
// parse the call in a joint condition. Should both branches apply, the second definition is
// identical and therefore allowed.
#define SHADOW_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SHADOW_TEST_ASAN 1
#endif
#if defined(SHADOW_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace MirelGL;

// Marks a VSLLightEntry whose pShadowMap is in use. On the S3DLightEntry side the request is the
// 0x80 that ShadowLight puts into nReserved[2].
constexpr uint32_t kShadowBit = 0x80000000u;

// A 32-bit image whose pixels hold floats (depths along the light's axis).
class ShadowDepthImage : public MGLImage {
public:
    ShadowDepthImage(int32_t w, int32_t h) { CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0); }
    // Calls pDepth once for each pixel with x as the column and y as the row, and stores the
    // float's bits unconverted. The buffer pointer is used only between the lock and the unlock.
    void Fill(float (*pDepth)(int32_t x, int32_t y)) {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(LockBuffer(&info, lockReadWrite, nullptr));
        for (int32_t y = 0; y < info.height; ++y) {
            for (int32_t x = 0; x < info.width; ++x) {
                const float d = pDepth(x, y);
                // Rows are pitchLine bytes apart, which need not be 4 * width. The widening to 64
                // bits keeps the row offset from overflowing, and memcpy stores a float into byte
                // memory without an aliasing problem.
                std::memcpy(p + int64_t(y) * info.pitchLine + 4 * x, &d, 4);
            }
        }
        UnlockBuffer(lockReadWrite);
    }
};

// The first word of a light entry with the shadow-map flag.
S3DLightEntry ShadowLight(uint8_t nKind, bool bShadow, float x, float y, float z) {
    S3DLightEntry e;
    e.nKind = nKind;
    e.nReserved[2] = bShadow ? 0x80 : 0;
    e.rgbColor = 0xFFFFFF;
    e.rStrength = 1.0f;
    // Only a directional light takes x, y, z as a direction. Every other kind, ambient included,
    // gets them as its position.
    float* v = nKind == s3dLightDirectional ? e.vDirection : e.vPosition;
    v[0] = x;
    v[1] = y;
    v[2] = z;
    return e;
}

// The parameter block as raw 32-bit words: vectors start at words 0, 4, 8, 12 and 16, single
// floats sit at 20 and 21. Set writes three words and leaves the fourth of each group alone, so
// words that are never set stay zero.
struct ShadowParameter {
    uint32_t words[kS3DShadowParameterWords] = {};
    void Set(uint32_t nWord, float x, float y, float z) {
        std::memcpy(&words[nWord], &x, 4);
        std::memcpy(&words[nWord + 1], &y, 4);
        std::memcpy(&words[nWord + 2], &z, 4);
    }
    void SetFloat(uint32_t nWord, float v) { std::memcpy(&words[nWord], &v, 4); }
};

// The axis is stored as given, without normalising, so that a caller can hand over a long or a
// zero one. The other values differ from each other so that mixed-up fields show.
ShadowParameter MakeShadowParameter(float dx, float dy, float dz) {
    ShadowParameter p;
    p.Set(0, 1, 2, 3);         // the light's position
    p.words[3] = 0x12345u;     // carried along, not read
    p.Set(4, dx, dy, dz);      // its axis
    p.Set(8, -4, 5, 6);        // the map's reference point
    p.Set(12, 0.5f, 0, 0.1f);  // the map's rows
    p.Set(16, 0, 0.25f, -0.2f);
    p.SetFloat(20, 0.05f);
    p.SetFloat(21, 0.125f);
    return p;
}

// m v - offset, in doubles.
void ShadowExpectVector(const float* pActual, const double* m, const double* v,
                        const double* pOffset, const char* pszWhat) {
    for (int r = 0; r < 3; ++r) {
        double s = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
        if (pOffset != nullptr) {
            s -= pOffset[r];
        }
        // The tolerance grows with the value because float results are compared with doubles: near
        // 0 it is 1e-4, at 20 it is 0.0021.
        EXPECT_NEAR(pActual[r], s, 1e-4 * (1.0 + std::fabs(s))) << pszWhat << " " << r;
    }
    EXPECT_EQ(pActual[3], 0.0f) << pszWhat;
}

// A camera turned about two axes and moved.
void ShadowCamera(double* m, double* p) {
    const double a = 0.5, b = -0.3;  // radians
    const double ry[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    const double rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The product is rx times ry, so a vector is turned about y first and then about x.
            // Each element is cleared before its sum is built, as the caller passes uninitialised
            // arrays.
            m[3 * i + j] = 0;
            for (int k = 0; k < 3; ++k) {
                m[3 * i + j] += rx[3 * i + k] * ry[3 * k + j];
            }
        }
    }
    // This offset is in view space: it is subtracted after the turn, as ShadowExpectVector does.
    p[0] = 5;
    p[1] = -7;
    p[2] = 11;
}

float ShadowFlatDepth(int32_t, int32_t) {
    return 100.0f;
}

TEST(MGLStandardRenderContextShadow, ExtensionsAreMadeInViewSpaceFromTheMatchingMap) {
    MGLStandardRenderContext context;
    ShadowDepthImage shadow(8, 8), other(4, 4);
    shadow.Fill(ShadowFlatDepth);
    other.Fill(ShadowFlatDepth);
    double camera[9], offset[3];
    ShadowCamera(camera, offset);
    context.SetCamera(camera, offset);
    const S3DLightEntry lights[5] = {
        ShadowLight(s3dLightDirectional, true, 0, 1, 0),   // map 0
        ShadowLight(s3dLightDirectional, true, 1, 0, 0),   // no map 1
        ShadowLight(s3dLightDirectional, false, 0, 0, 1),  // map 2, not asked for
        ShadowLight(s3dLightPoint, true, 10, 20, 30),      // map 3, zero axis
        ShadowLight(s3dLightAmbient, false, 0, 0, 0),
    };
    // The light entries have to come before the maps, since setting them drops every map. Maps and
    // lights are paired by index.
    context.SetLightEntries(lights, 5);
    // The axis (0, 3, 4) has length 5, so the record must hold (0, 0.6, 0.8) before the camera's
    // turn.
    const ShadowParameter param = MakeShadowParameter(0, 3, 4);
    const ShadowParameter flat = MakeShadowParameter(0, 0, 0);
    EXPECT_EQ(context.SetShadowMap(0, &shadow, param.words, nullptr), 0);
    EXPECT_EQ(context.SetShadowMap(0, &other, flat.words, nullptr), 0);  // the first one wins
    EXPECT_EQ(context.SetShadowMap(2, &shadow, param.words, nullptr), 0);
    // The second image passed here must not become the map's image; z.pImage is checked against
    // shadow further down.
    EXPECT_EQ(context.SetShadowMap(3, &shadow, flat.words, &other), 0);

    uint32_t n = 0;
    const VSLLightEntry* r = context.GetLightRecords(&n);
    ASSERT_EQ(n, 5u);
    // An extension needs both the light's flag and a map of the same index. Light 1 asks but has
    // no map, so its bit is cleared; light 2 has a map but doesn't ask, so it gets none.
    const uint32_t kinds[5] = {VSL_LIGHT_DIRECTIONAL | kShadowBit, VSL_LIGHT_DIRECTIONAL,
                               VSL_LIGHT_DIRECTIONAL, VSL_LIGHT_POINT | kShadowBit,
                               VSL_LIGHT_AMBIENT};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r[i].nKind, kinds[i]) << i;
        EXPECT_EQ(r[i].pShadowMap != nullptr, (kinds[i] & kShadowBit) != 0) << i;
    }
    ASSERT_NE(r[0].pShadowMap, nullptr);
    const VSLShadowMapRecord& x = *r[0].pShadowMap;
    const double position[3] = {1, 2, 3}, axis[3] = {0, 0.6, 0.8}, reference[3] = {-4, 5, 6};
    const double uRow[3] = {0.5, 0, 0.1}, vRow[3] = {0, 0.25, -0.2};
    // Position and reference are points and take the camera's offset. The axis and both rows are
    // directions and are only turned; an offset on them would skew the lookup into the map.
    ShadowExpectVector(x.position, camera, position, offset, "position");
    ShadowExpectVector(x.axis, camera, axis, nullptr, "axis, normalised");
    ShadowExpectVector(x.reference, camera, reference, offset, "reference");
    ShadowExpectVector(x.uRow, camera, uRow, nullptr, "u row");
    ShadowExpectVector(x.vRow, camera, vRow, nullptr, "v row");
    const VSLImageInfo* pEngineImage = MGLImageE3DTexture::EngineImageOf(&shadow);
    ASSERT_NE(pEngineImage, nullptr);
    EXPECT_EQ(x.pImage, pEngineImage);
    // The width 8 belongs to shadow; other is 4 wide, so this also shows which of the two calls
    // for map 0 counted.
    EXPECT_EQ(pEngineImage->m_nWidth, 8);
    EXPECT_EQ(x.fBias1, 0.05f);
    EXPECT_EQ(x.fBias2, 0.125f);
    // The light's own vector goes to view space as before.
    const double down[3] = {0, 1, 0};
    // Copied into four floats because ShadowExpectVector also reads a fourth one and requires it
    // to be zero.
    float vector[4] = {r[0].vector[0], r[0].vector[1], r[0].vector[2], 0};
    ShadowExpectVector(vector, camera, down, nullptr, "direction");

    // A zero-length axis stays zero; the positions still move.
    ASSERT_NE(r[3].pShadowMap, nullptr);
    const VSLShadowMapRecord& z = *r[3].pShadowMap;
    // Dividing by the zero length would leave NaN here, which never compares equal to 0.
    EXPECT_EQ(z.axis[0], 0.0f);
    EXPECT_EQ(z.axis[1], 0.0f);
    EXPECT_EQ(z.axis[2], 0.0f);
    ShadowExpectVector(z.position, camera, position, offset, "position of the zero-axis map");
    EXPECT_EQ(z.pImage, pEngineImage);

    // The polygon renderer keeps its own copies, moved by its view point
    // (the context's is the identity).
    uint32_t nCopies = 0;
    // The pointers must differ while the contents match to the byte. The byte comparison only
    // works because an identity view point changes none of the numbers.
    const VSLLightEntry* c = context.GetPolygonRenderer().GetLights(&nCopies);
    ASSERT_EQ(nCopies, 5u);
    EXPECT_EQ(c[0].nKind, VSL_LIGHT_DIRECTIONAL | kShadowBit);
    ASSERT_NE(c[0].pShadowMap, nullptr);
    EXPECT_NE(c[0].pShadowMap, r[0].pShadowMap);
    EXPECT_EQ(std::memcmp(c[0].pShadowMap, r[0].pShadowMap, sizeof(VSLShadowMapRecord)), 0);
    EXPECT_EQ(c[1].pShadowMap, nullptr);

    // Removing map 0 takes light 0's extension away.
    context.SetShadowMap(0, nullptr, nullptr, nullptr);
    // The records are fetched again after each change, because a rebuild frees the extensions that
    // the old ones point to.
    r = context.GetLightRecords(&n);
    EXPECT_EQ(r[0].nKind, uint32_t(VSL_LIGHT_DIRECTIONAL));
    EXPECT_EQ(r[0].pShadowMap, nullptr);
    EXPECT_NE(r[3].pShadowMap, nullptr);
    c = context.GetPolygonRenderer().GetLights(&nCopies);
    EXPECT_EQ(c[0].nKind, uint32_t(VSL_LIGHT_DIRECTIONAL));
    EXPECT_EQ(c[0].pShadowMap, nullptr);
    // New light entries drop every map.
    context.SetLightEntries(lights, 5);
    r = context.GetLightRecords(&n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(r[i].nKind & kShadowBit, 0u) << i;
        EXPECT_EQ(r[i].pShadowMap, nullptr) << i;
    }
}

// Every light change rebuilds the records and frees the extensions of the
// build before.
TEST(MGLStandardRenderContextShadow, ExtensionsOfTheLastBuildAreFreedOnEveryRebuild) {
    MGLStandardRenderContext context;
    ShadowDepthImage shadow(4, 4);
    shadow.Fill(ShadowFlatDepth);
    const S3DLightEntry light = ShadowLight(s3dLightDirectional, true, 0, 1, 0);
    const ShadowParameter param = MakeShadowParameter(0, 1, 0);
    // A change is a plain function pointer, so the lambdas can't capture anything and receive the
    // image and the parameter words as arguments. bKeepsMap tells whether light 0 should still
    // have an extension afterwards.
    struct Row {
        const char* pszName;
        void (*pChange)(MGLStandardRenderContext&, MGLImageObject*, const uint32_t*);
        bool bKeepsMap;
    };
    const Row rows[] = {
        {"fog",
         [](MGLStandardRenderContext& c, MGLImageObject*, const uint32_t*) {
             c.SetFog(0x102030, 10, 20);
         },
         true},
        {"fog switch",
         [](MGLStandardRenderContext& c, MGLImageObject*, const uint32_t*) { c.EnableFog(true); },
         true},
        {"another map",
         [](MGLStandardRenderContext& c, MGLImageObject* p, const uint32_t* w) {
             c.SetShadowMap(7, p, w, nullptr);
         },
         true},
        {"light entries",
         [](MGLStandardRenderContext& c, MGLImageObject*, const uint32_t*) {
             const S3DLightEntry l = ShadowLight(s3dLightDirectional, true, 0, 1, 0);
             c.SetLightEntries(&l, 1);
         },
         false},
    };
    for (const Row& row : rows) {
        // Starts each row from the same state: the light entries clear the maps left by the row
        // before, then map 0 is set again.
        context.SetLightEntries(&light, 1);
        context.SetShadowMap(0, &shadow, param.words, nullptr);
        uint32_t n = 0;
        const VSLShadowMapRecord* pBefore = context.GetLightRecords(&n)[0].pShadowMap;
        ASSERT_NE(pBefore, nullptr) << row.pszName;
        row.pChange(context, &shadow, param.words);
        // From here on pBefore may point to freed memory, so only its address is used. Comparing
        // it with pAfter would prove nothing, as an allocator may hand out the same address again.
        // AddressSanitizer instead marks freed memory as poisoned and delays its reuse.
        const VSLShadowMapRecord* pAfter = context.GetLightRecords(&n)[0].pShadowMap;
        EXPECT_EQ(pAfter != nullptr, row.bKeepsMap) << row.pszName;
#if defined(SHADOW_TEST_ASAN)
        EXPECT_TRUE(__asan_address_is_poisoned(pBefore)) << row.pszName;
#endif
    }
}

// The renderer's copies: a directional light's vector and its extension's
// five vectors turned by the view point, positions also moved; the caller's
// records and extensions stay as they were.
TEST(E3DRenderPolygonLights, CopiesAndExtensionsAreMovedByTheViewPoint) {
    E3DRenderPolygon renderer;
    const float eye[3] = {10, -5, 30}, target[3] = {40, 10, 90};
    renderer.SetViewPoint(20.0, eye, target);
    const E3DViewPointJoint& vp = renderer.GetViewPointJoint();
    // The rotation has four floats to a row, hence the 4 * r in turned below. The position is
    // added to the turned vector here, whereas the context's camera offset is subtracted.
    const float* m = vp.m_rotationF;
    const float* t = vp.m_positionF;
    // With an identity rotation the turned and unturned vectors would be the same, and the checks
    // below would pass without any turn.
    ASSERT_NE(m[0], 1.0f);  // a real turn

    VSLShadowMapRecord x{};
    // Listed in the order position, axis, reference, u row, v row. The pointer arrays xv and cv
    // follow the same order, so one index k picks the same field in the source, the copy and the
    // expected value.
    const float xs[5][3] = {{1, 2, 3}, {0, 1, 0}, {-4, 5, 6}, {0.5f, 0, 0}, {0, 0, 0.25f}};
    float* xv[5] = {x.position, x.axis, x.reference, x.uRow, x.vRow};
    for (int k = 0; k < 5; ++k) {
        std::memcpy(xv[k], xs[k], sizeof(xs[k]));
    }
    VSLImageInfo* pImage = vslCreateImage(0, 4, 4, 32, 0);
    x.pImage = pImage;
    x.fBias1 = 0.25f;
    x.fBias2 = 0.5f;
    const VSLShadowMapRecord saved = x;

    // Flag and extension must come together: light 0 has both, light 1 only the flag, light 2 only
    // the extension. Light 3 checks that a point light's vector is moved as well as turned.
    VSLLightEntry in[5] = {};
    in[0].nKind = VSL_LIGHT_DIRECTIONAL | kShadowBit;
    in[0].vector[1] = 1;
    in[0].pShadowMap = &x;
    in[1].nKind = VSL_LIGHT_DIRECTIONAL | kShadowBit;  // no extension: the bit goes
    in[1].vector[0] = 1;
    in[2].nKind = VSL_LIGHT_DIRECTIONAL;  // an extension without the bit is dropped
    in[2].vector[2] = 1;
    in[2].pShadowMap = &x;
    in[3].nKind = VSL_LIGHT_POINT;
    in[3].vector[0] = 7;
    in[3].vector[1] = 8;
    in[3].vector[2] = 9;
    in[4].nKind = VSL_LIGHT_FOG;
    in[4].vector[0] = 3;  // other kinds are copied as they are
    renderer.SetLights(5, in);

    auto turned = [&](const float* v, bool bMove, int r) {
        return m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + (bMove ? t[r] : 0.0f);
    };
    uint32_t n = 0;
    const VSLLightEntry* c = renderer.GetLights(&n);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(c[0].nKind, VSL_LIGHT_DIRECTIONAL | kShadowBit);
    ASSERT_NE(c[0].pShadowMap, nullptr);
    EXPECT_NE(c[0].pShadowMap, &x);
    const VSLShadowMapRecord& cx = *c[0].pShadowMap;
    const float* cv[5] = {cx.position, cx.axis, cx.reference, cx.uRow, cx.vRow};
    for (int k = 0; k < 5; ++k) {
        // Indices 0 and 2 are the position and the reference, the only points among the five.
        const bool bMove = k == 0 || k == 2;
        for (int r = 0; r < 3; ++r) {
            EXPECT_FLOAT_EQ(cv[k][r], turned(xs[k], bMove, r)) << k << " " << r;
        }
    }
    EXPECT_EQ(cx.pImage, pImage);
    EXPECT_EQ(cx.fBias1, 0.25f);
    EXPECT_EQ(cx.fBias2, 0.5f);
    // The extension is shared with the caller, so turning it in place would turn it again at the
    // next SetLights.
    EXPECT_EQ(std::memcmp(&x, &saved, sizeof(x)), 0);
    for (int r = 0; r < 3; ++r) {
        EXPECT_FLOAT_EQ(c[0].vector[r], turned(in[0].vector, false, r)) << r;
        EXPECT_FLOAT_EQ(c[3].vector[r], turned(in[3].vector, true, r)) << r;
    }
    EXPECT_EQ(c[1].nKind, uint32_t(VSL_LIGHT_DIRECTIONAL));
    EXPECT_EQ(c[1].pShadowMap, nullptr);
    EXPECT_EQ(c[2].nKind, uint32_t(VSL_LIGHT_DIRECTIONAL));
    EXPECT_EQ(c[2].pShadowMap, nullptr);
    EXPECT_EQ(c[4].vector[0], 3.0f);
    // The caller's entries must also be untouched: the pointer still leads to x, and light 1 keeps
    // the flag that its copy lost.
    EXPECT_EQ(in[0].pShadowMap, &x);
    EXPECT_EQ(in[1].nKind, VSL_LIGHT_DIRECTIONAL | kShadowBit);

    // More lights than before: the arrays grow and the copy follows.
    VSLLightEntry more[8] = {};
    for (VSLLightEntry& l : more) {
        l = in[0];
    }
    renderer.SetLights(8, more);
    c = renderer.GetLights(&n);
    ASSERT_EQ(n, 8u);
    EXPECT_NE(c[7].pShadowMap, c[0].pShadowMap);
    EXPECT_EQ(std::memcmp(c[7].pShadowMap, c[0].pShadowMap, sizeof(VSLShadowMapRecord)), 0);
    // The renderer's copies hold the same image pointer as x, so the renderer is released before
    // the image.
    renderer.Release();
    vslReleaseImage(pImage);
}

// A lit triangle drawn through the context; lights set before or after the
// projection screen.
uint32_t ShadowLitCentre(bool bLightsFirst) {
    MGLStandardRenderContext context;
    context.SetThreadMode(1);
    S3DTest::PictureImage target(64, 48);
    EXPECT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    const S3DLightEntry lights[2] = {ShadowLight(s3dLightDirectional, false, 0, 0, 1),
                                     ShadowLight(s3dLightAmbient, false, 0, 0, 0)};
    S3DLightEntry dim[2] = {lights[0], lights[1]};
    // ShadowLight makes every light white. A white ambient light would brighten the triangle by
    // itself and hide the loss of the directional one.
    dim[1].rgbColor = 0x202020;
    if (bLightsFirst) {
        context.SetLightEntries(dim, 2);
    }
    context.SetProjectionScreen(S3DProjectionScreen{32.0f, 24.0f, 64.0f}, 1.0, 1.0);
    if (!bLightsFirst) {
        context.SetLightEntries(dim, 2);
    }
    context.FillClearTarget(0xFF000000, 0);
    S3DSurfaceAttribute a;
    a.nFlags = 0x1;
    a.nDiffusion = 256;
    a.rgbColorMul = 0;  // an untextured surface shows its lit added colour
    a.rgbColorAdd = 0xFFFFFF;
    S3DMaterial material(a);
    // At depth 400 with a screen distance of 64, 50 units become 50 * 64 / 400 = 8 pixels, so the
    // triangle lies around (32, 24) and covers the pixel that is read.
    const S3DFloatVector4 positions[3] = {{-50, -50, 400, 0}, {50, -50, 400, 0}, {0, 50, 400, 0}};
    // The normals point against the light's direction (0, 0, 1), so the directional light falls on
    // the surface head on.
    const S3DFloatVector4 normals[3] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
    const uint32_t indices[3] = {0, 1, 2};
    EXPECT_EQ(context.AddIndexedTriangleList(&material, 0, 1, 3, positions, normals, nullptr,
                                             nullptr, indices),
              0);
    // The pixel is read only after the drawing is flushed and the target is detached.
    context.Flush();
    context.DetachTargetImage();
    return target.Pixel(32, 24) & 0xFFFFFF;
}

// Re-attaching for a new projection screen drops the engines' directional
// lights; the context hands its records over again.
TEST(MGLStandardRenderContextShadow, LightsSurviveANewProjectionScreen) {
    const uint32_t after = ShadowLitCentre(false);
    EXPECT_GT(after & 0xFF, 0xC0u) << std::hex << after;  // lit, not just the ambient 0x20
    EXPECT_EQ(ShadowLitCentre(true), after);
}

// ---- a shadow on the ground ----

constexpr int32_t kShadowWidth = 320, kShadowHeight = 240;
constexpr int32_t kShadowMapSize = 64;

// The occluder plate (y = 0, x and z within 80 of (0, 500)) seen from the
// light at (0, -400, 500) looking down, projected onto the plane y = -200
// with the map's corner at (-128, -200, 372) and four units a texel: texels
// 22 to 41 hold its depth 400, the others lie far beyond the ground.
float ShadowPlateDepth(int32_t x, int32_t y) {
    // The plane lies halfway between light and plate, so the plate's half width of 80 shrinks to
    // 40 there: (-40 + 128) / 4 = 22 and (40 + 128) / 4 = 42, the latter excluded. The ground is
    // at depth 500, behind the plate's 400 but well before 1.0e6, so only these texels can shade
    // it.
    return x >= 22 && x < 42 && y >= 22 && y < 42 ? 400.0f : 1.0e6f;
}

// A grid of quads over x0..x1, z0..z1 at height y, facing up (-y).
void ShadowAddPlane(MGLStandardRenderContext& context, S3DMaterial& material, float y, float x0,
                    float x1, float z0, float z1, int nCells) {
    // Cells share their corners, so the grid has (nCells + 1) squared vertices; 64 cells a side
    // give 4225 vertices and 8192 triangles. nCells must be at least 1, as it is a divisor.
    std::vector<S3DFloatVector4> pos, nrm;
    for (int j = 0; j <= nCells; ++j) {
        for (int i = 0; i <= nCells; ++i) {
            pos.push_back({x0 + (x1 - x0) * float(i) / float(nCells), y,
                           z0 + (z1 - z0) * float(j) / float(nCells), 0});
            nrm.push_back({0, -1, 0, 0});
        }
    }
    std::vector<uint32_t> idx;
    for (int j = 0; j < nCells; ++j) {
        for (int i = 0; i < nCells; ++i) {
            // With nCells 4, j 1 and i 2 the corners are a = 7, b = 8, c = 12 and d = 13, giving
            // the triangles 7, 8, 12 and 8, 13, 12. Both run the same way round, so they face the
            // same side.
            const uint32_t a = uint32_t(j * (nCells + 1) + i);
            const uint32_t b = a + 1, c = a + uint32_t(nCells + 1), d = c + 1;
            idx.insert(idx.end(), {a, b, c, b, d, c});
        }
    }
    EXPECT_EQ(
        context.AddIndexedTriangleList(&material, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()),
                                       pos.data(), nrm.data(), nullptr, nullptr, idx.data()),
        0);
}

std::vector<uint32_t> RenderShadowScene(uint32_t nThreadMode, bool bShadow) {
    // The result is compared exactly with a stored picture, so the processor word is given
    // explicitly. As a named local it lasts until the function returns and covers all the drawing.
    QgxTest::ProcessorWord word(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2);
    MGLStandardRenderContext context;
    context.SetThreadMode(nThreadMode);
    S3DTest::PictureImage target(kShadowWidth, kShadowHeight), depth(kShadowWidth, kShadowHeight);
    EXPECT_EQ(context.AttachTargetImage(&target, &depth, nullptr), 0);
    context.SetProjectionScreen(
        S3DProjectionScreen{kShadowWidth / 2.0f, kShadowHeight / 2.0f, 300.0f}, 1.0, 1.0);
    context.SetZClipRange(1.0, 10000.0);
    // The eye at (40, -300, -50), turned 10 degrees to the left and
    // looking 32 degrees down.
    const double yaw = -10.0 * 3.14159265358979 / 180.0, tilt = 32.0 * 3.14159265358979 / 180.0;
    const double turn[9] = {std::cos(yaw), 0, -std::sin(yaw), 0, 1, 0,
                            std::sin(yaw), 0, std::cos(yaw)};
    const double down[9] = {
        1, 0, 0, 0, std::cos(tilt), -std::sin(tilt), 0, std::sin(tilt), std::cos(tilt)};
    double camera[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            camera[3 * i + j] = 0;
            for (int k = 0; k < 3; ++k) {
                // The turn to the left is applied first and the tilt after it. In the other order
                // the horizon would lean.
                camera[3 * i + j] += down[3 * i + k] * turn[3 * k + j];
            }
        }
    }
    const double eye[3] = {40, -300, -50};
    double offset[3];
    for (int i = 0; i < 3; ++i) {
        // The offset is the turned eye, so that the camera matrix times the eye, minus the offset,
        // is zero.
        offset[i] =
            camera[3 * i] * eye[0] + camera[3 * i + 1] * eye[1] + camera[3 * i + 2] * eye[2];
    }
    context.SetCamera(camera, offset);
    const S3DLightEntry lights[2] = {ShadowLight(s3dLightDirectional, true, 0, 1, 0),
                                     ShadowLight(s3dLightAmbient, false, 0, 0, 0)};
    S3DLightEntry set[2] = {lights[0], lights[1]};
    // The ambient light of 0x40 remains inside the shadow, so the ground there gets darker but not
    // black.
    set[0].rStrength = 0.7f;
    set[1].rgbColor = 0x404040;
    context.SetLightEntries(set, 2);
    ShadowDepthImage shadow(kShadowMapSize, kShadowMapSize);
    shadow.Fill(ShadowPlateDepth);
    ShadowParameter param;
    param.Set(0, 0, -400, 500);
    param.Set(4, 0, 1, 0);
    param.Set(8, -128, -200, 372);
    // One texel covers four units, hence rows of 0.25. The point (-40, -200, 460) lies 88 units
    // from the reference in both x and z, and 88 * 0.25 = 22 is the first texel of the plate.
    param.Set(12, 0.25f, 0, 0);
    param.Set(16, 0, 0, 0.25f);
    param.SetFloat(20, 0.05f);
    param.SetFloat(21, 0.0f);
    // The light asks for a shadow in both pictures. Without a map the request has no effect, so
    // the map is the only difference between the two.
    if (bShadow) {
        context.SetShadowMap(0, &shadow, param.words, nullptr);
    }
    context.FillClearTarget(0xFF283848, 0);
    S3DSurfaceAttribute a;
    a.nFlags = 0x1;
    a.nDiffusion = 256;
    a.rgbColorMul = 0;  // an untextured surface shows its lit added colour
    a.rgbColorAdd = 0xD0B888;
    S3DMaterial ground(a);
    a.rgbColorAdd = 0x5070D0;
    S3DMaterial plate(a);
    // The ground is 500 below the light and the plate 400, so the shadow is 1.25 times the plate's
    // size: x from -100 to 100 and z from 400 to 600, well inside the ground.
    ShadowAddPlane(context, ground, 100, -320, 320, 180, 820, 64);
    ShadowAddPlane(context, plate, 0, -80, 80, 420, 580, 4);
    context.Flush();
    context.DetachTargetImage();
    return target.Pixels();
}

// The ground under the plate lies in the plate's shadow; every thread mode
// gives the same bits, and the picture is the kept one.
TEST(MGLStandardRenderContextShadow, ShadowMapDarkensTheGround) {
    const std::vector<uint32_t> lit = RenderShadowScene(1, false);
    const std::vector<uint32_t> shadowed = RenderShadowScene(1, true);
    S3DTest::KeepPicture("standard_shadow_map.png", shadowed, kShadowWidth, kShadowHeight);
    size_t nDarker = 0, nLighter = 0;
    for (size_t i = 0; i < lit.size(); ++i) {
        const uint32_t g0 = (lit[i] >> 8) & 0xFF, g1 = (shadowed[i] >> 8) & 0xFF;
        // Only the green channel is compared. A pixel counts as darker when it drops by more than
        // 32: from 150, 118 doesn't count but 117 does. A single lighter pixel is already a
        // failure, since a shadow may only take light away.
        nDarker += g1 + 32 < g0;
        nLighter += g1 > g0;
    }
    EXPECT_GT(nDarker, size_t(1000));
    EXPECT_EQ(nLighter, 0u);
    // Compares whole pixels, alpha included, between thread modes 0 and 1. The kept picture below
    // is compared by colour only.
    EXPECT_EQ(shadowed, RenderShadowScene(0, true));
    const std::vector<uint32_t> kept = qgx_test::ReadArtefactPng(
        std::string(QGX_TEST_DATA_DIR) + "/common/graphics/s3d/golden/standard_shadow_map.png",
        kShadowWidth, kShadowHeight);
    // Has to stop the test on a mismatch, because the loop below indexes shadowed by the size of
    // kept.
    ASSERT_EQ(kept.size(), shadowed.size()) << "standard_shadow_map.png is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        // Differences are counted rather than reported one by one, so that a changed picture gives
        // one number instead of up to 76800 messages.
        nDiffer += (kept[i] & 0xFFFFFF) != (shadowed[i] & 0xFFFFFF);
    }
    EXPECT_EQ(nDiffer, 0u);
}

}  // namespace
