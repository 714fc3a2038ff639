/*
 * Checks the state keeping of S3DRenderParameterContext through Context, a subclass of the
 * recording context that exposes protected fields. A test either reads the state back through
 * getters or hands the context a second recording context, whose m_log then lists the calls it
 * received; mesh drawing is read from m_draws in the same way. Transformations live on a stack
 * whose nodes carry the 3D matrix, the 2D affine, colour and transparency together. Two rules run
 * through the later tests: shadow maps must be set after the lights, and the prepared sphere test
 * must follow each change of the view.
 */
#include "common/graphics/s3d/s3d_render_parameter_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_recording_context.h"

namespace {

using namespace MirelGL;
using S3DTest::Format;
using S3DTest::RecordingContext;

// Reads the protected state the interfaces have no getter for.
class Context : public RecordingContext {
public:
    double Near() const { return m_rNear; }
    double Far() const { return m_rFar; }
    uint32_t Ambient() const { return m_rgbAmbient; }
    uint32_t Multiplier() const { return m_rgbAmbientMultiplier; }
    uint32_t ShadowCount() const { return m_arrayShadow.GetLength(); }
};

TEST(S3DRenderParameterContext, NewContextDefaults) {
    Context c;
    S3DProjectionScreen screen;
    double zoom = 0, divisor = 0;
    EXPECT_EQ(c.GetProjectionScreen(&screen, &zoom, &divisor), 0);
    EXPECT_EQ(screen.xCenter, 320.0f);
    EXPECT_EQ(screen.yCenter, 240.0f);
    EXPECT_EQ(screen.rDistance, 512.0f);
    EXPECT_EQ(zoom, 1.0);
    EXPECT_EQ(divisor, 1.0);
    EXPECT_EQ(c.Near(), 10.0);
    EXPECT_EQ(c.Far(), 100000.0);
    EXPECT_EQ(c.GetShadingFlag(), 0x402u);
    EXPECT_EQ(c.GetPaintFlags(), 16u);
    EXPECT_EQ(c.CurrentParallaxView(), -1);
    EXPECT_EQ(c.Ambient(), 0u);
    EXPECT_EQ(c.Multiplier(), 0xFFFFFFu);
    // The two interface pointers answer the kind test and the cast.
    S3DRenderBufferInterface* pSink = &c;
    EXPECT_TRUE(c.IsKindOf(&S3DRenderBufferInterface::m_RuntimeClass));
    EXPECT_TRUE(c.IsKindOf(&MGLPaintContextInterface::m_RuntimeClass));
    // DynamicCast returns a plain void pointer, so it must already point at the requested base
    // part of the object. The context has two interface bases, whose addresses can differ, hence
    // the conversion to the base type before the one to void.
    EXPECT_EQ(c.DynamicCast(&S3DRenderBufferInterface::m_RuntimeClass), static_cast<void*>(pSink));
    EXPECT_EQ(c.DynamicCast(&MGLPaintContextInterface::m_RuntimeClass),
              static_cast<void*>(static_cast<MGLPaintContextInterface*>(&c)));
    EXPECT_EQ(c.DynamicCast(&S3DVertexVariantBuffer::m_RuntimeClass), nullptr);
}

TEST(S3DRenderParameterContext, EmptyStack) {
    Context c;
    EXPECT_EQ(c.PopTransformation(), 1);
    double m[9], o[3];
    S3DColorTransform color{1, 2};
    uint32_t t = 99;
    // An empty stack is not an error here, unlike for PopTransformation and CurrentAffine, which
    // answer 1. The outputs start with other values so that the identity and the neutral colour
    // must really be written over them.
    EXPECT_EQ(c.GetMatrixTransformation(m, o, &color, &t), 0);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m[i], identity[i]);
    }
    EXPECT_EQ(o[0], 0.0);
    EXPECT_EQ(o[2], 0.0);
    EXPECT_EQ(color.m_rgbMul, 0xFFFFFFu);
    EXPECT_EQ(color.m_rgbAdd, 0u);
    EXPECT_EQ(t, 0u);
    MGLAffine a(2, 2, 2, 2, 2, 2);
    EXPECT_EQ(c.CurrentAffine(&a), 1);
    EXPECT_EQ(a.m0, 1.0f);
}

// The paint interface's out records may be null (a VM program passes a null
// pointer through): the answers stay, nothing is written.
TEST(S3DRenderParameterContext, NullOutRecordsAnswerWithoutWriting) {
    Context c;
    EXPECT_EQ(c.GetViewPort(nullptr), 0);
    EXPECT_EQ(c.CurrentAffine(nullptr), 1);  // empty stack
    // Setting on an empty stack creates the node, so from here CurrentAffine answers 0.
    ASSERT_EQ(c.SetTransformation(MGLAffine(2, 0, 0, 2, 5, 6), 256), 0);
    EXPECT_EQ(c.CurrentAffine(nullptr), 0);
    MGLAffine a;
    EXPECT_EQ(c.CurrentAffine(&a), 0);
    EXPECT_EQ(a.m0, 2.0f);
}

TEST(S3DRenderParameterContext, PopRestoresRenderStateOnlyWhenANodeRemains) {
    struct Case {
        bool bOneNodeFirst;
        uint64_t nExpected;
    };
    // Without an earlier node the pop empties the stack and 0x1234 stays in force. With one, a
    // node remains after the pop and the flags go back to 0x402, the value before the change.
    for (const Case& k : {Case{false, 0x1234}, Case{true, 0x402}}) {
        Context c;
        if (k.bOneNodeFirst) {
            ASSERT_EQ(c.PushTransformation(), 0);
        }
        ASSERT_EQ(c.PushTransformation(), 0);
        c.SetShadingFlag(0x1234);
        ASSERT_EQ(c.PopTransformation(), 0);
        EXPECT_EQ(c.GetShadingFlag(), k.nExpected) << k.bOneNodeFirst;
    }
}

TEST(S3DRenderParameterContext, StackIsCapped) {
    Context c;
    for (uint32_t i = 0; i < S3DRenderParameterContext::kMaxTransformationDepth; ++i) {
        ASSERT_EQ(c.PushTransformation(), 0) << i;
    }
    EXPECT_EQ(c.PushTransformation(), 1);
    EXPECT_EQ(c.GetTransformationDepth(), S3DRenderParameterContext::kMaxTransformationDepth);
    EXPECT_EQ(c.ResetTransformation(), 0);
    EXPECT_EQ(c.GetTransformationDepth(), 0u);
    EXPECT_EQ(c.PushTransformation(), 0);  // nodes come back from the free list
}

TEST(S3DRenderParameterContext, TransformationsComposeAndShareOneStack) {
    Context c;
    const double scale[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double offset[3] = {1, 2, 3};
    ASSERT_EQ(c.AddMatrixTransformation(scale, offset, nullptr, 64), 0);  // acts as Set
    // The push starts the new node with the values of the one below, so the additions that follow
    // compose with them while the lower node keeps its own for the pop.
    ASSERT_EQ(c.PushTransformation(), 0);
    const S3DColorTransform red{0xFF0000, 0};
    ASSERT_EQ(c.AddMatrixTransformation(scale, offset, &red, 128), 0);
    ASSERT_EQ(c.AddTransformation(MGLAffine(1, 0, 0, 1, 5, 6), 0), 0);
    double m[9], o[3];
    S3DColorTransform color;
    uint32_t t = 0;
    c.GetMatrixTransformation(m, o, &color, &t);
    EXPECT_EQ(m[0], 4.0);
    EXPECT_EQ(o[0], 3.0);  // 1 + 2 x 1
    // Opacities multiply: (256 - 64) x (256 - 128) >> 8 is 96, so the transparency is 160. The 2D
    // addition with transparency 0 changes nothing in it, and its offset of 5 stays out of the 3D
    // offset.
    EXPECT_EQ(t, 256u - ((192u * 128u) >> 8));
    EXPECT_EQ(color.m_rgbMul, 0xFF0000u);
    MGLAffine a;
    EXPECT_EQ(c.CurrentAffine(&a), 0);
    EXPECT_EQ(a.m4, 5.0f);
    ASSERT_EQ(c.PopTransformation(), 0);
    c.GetMatrixTransformation(m, o, &color, &t);
    EXPECT_EQ(m[0], 2.0);
    EXPECT_EQ(t, 64u);
    c.CurrentAffine(&a);
    EXPECT_EQ(a.m4, 0.0f);  // the 2D part of the node below is untouched
}

TEST(S3DRenderParameterContext, LightsAmbientAndShadowMaps) {
    Context c;
    S3DLightEntry lights[4];
    lights[0].nKind = s3dLightAmbient;
    lights[0].rgbColor = 0x00808080;
    lights[1].nKind = s3dLightDirectional;
    lights[1].rgbColor = 0x123456;
    lights[2].nKind = s3dLightAmbient;
    lights[2].rgbColor = 0x00808080;
    lights[3].nKind = s3dLightAmbientMultiplier;
    lights[3].rgbColor = 0x007F7F7F;
    // The ambient entries are summed with saturation in each channel: 0x80 + 0x80 stops at 0xFF,
    // where a plain sum would carry into the next channel and give 0x01010100. The directional
    // light adds nothing, and the multiplier is kept apart.
    c.SetLightEntries(lights, 4);
    EXPECT_EQ(c.Ambient(), 0x00FFFFFFu);
    EXPECT_EQ(c.Multiplier(), 0x007F7F7Fu);

    uint32_t parameter[30] = {};
    MGLSmartImage image;
    c.SetShadowMap(1, &image, parameter, nullptr);
    EXPECT_EQ(c.ShadowCount(), 1u);  // after the lights: kept
    // Setting lights drops the shadow maps, so a caller has to set the lights first and the maps
    // second. CopyParametersTo keeps the same order.
    c.SetLightEntries(lights, 1);
    EXPECT_EQ(c.ShadowCount(), 0u);  // lights after the map: dropped
    c.SetShadowMap(1, &image, parameter, nullptr);
    c.SetShadowMap(2, &image, parameter, nullptr);
    // Setting number 1 again replaces its map instead of adding a third, and the null image then
    // removes it, which leaves the map of number 2.
    c.SetShadowMap(1, &image, parameter, nullptr);
    c.SetShadowMap(1, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.ShadowCount(), 1u);
}

TEST(S3DRenderParameterContext, OptionalFeatures) {
    Context c;
    // Feature 1 gives back the matrix it was given.
    S3DEnvironmentMap map;
    map.nFlags = 7;
    // The determinant is 0.5 x 6 + 0.25 = 3.25, so this matrix can be inverted and is not replaced
    // by the identity like the singular one further down.
    const float given[3][3] = {{0.5f, 1, 0}, {0, 2, 0.25f}, {1, 0, 3}};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            map.matrix.m[r][k] = given[r][k];
        }
    }
    EXPECT_EQ(c.SetOptionalFeature(1, 0x100, &map, sizeof(map)), 0);
    S3DEnvironmentMap back;
    EXPECT_EQ(c.GetOptionalFeature(1, 0x100, &back, sizeof(back)), 0);
    EXPECT_EQ(back.nFlags, 7u);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(back.matrix.m[r][k], given[r][k], 1e-6);
        }
    }
    EXPECT_EQ(c.SetOptionalFeature(1, 0, &map, sizeof(map) - 1), 3);
    // A singular matrix is stored as the identity.
    S3DEnvironmentMap flat = {};
    EXPECT_EQ(c.SetOptionalFeature(1, 0, &flat, sizeof(flat)), 0);
    EXPECT_EQ(c.GetOptionalFeature(1, 0, &back, sizeof(back)), 0);
    EXPECT_EQ(back.matrix.m[0][0], 1.0f);
    EXPECT_EQ(back.matrix.m[0][1], 0.0f);

    // Feature 5: one byte short, then mask 2 changes only the shader.
    S3DRenderState state;
    // The mask names the fields to take over. Others are given values that differ from the
    // defaults, so a copy that ignored the mask would show in the shading flag.
    state.nMask = s3dStateCustomShader;
    state.nShadingFlag = 0x999;
    SSystem::SObject shader;
    state.pCustomShader = &shader;
    state.nCulling = 3;
    // A record one byte short is refused as a whole with 3, before the shader is stored, as the
    // null getter shows.
    EXPECT_EQ(c.SetOptionalFeature(5, 0, &state, sizeof(state) - 1), 3);
    EXPECT_EQ(c.GetCustomShader(), nullptr);
    EXPECT_EQ(c.SetOptionalFeature(5, 0, &state, sizeof(state)), 0);
    EXPECT_EQ(c.GetCustomShader(), &shader);
    EXPECT_EQ(c.GetShadingFlag(), 0x402u);
    uint32_t word = 9;
    EXPECT_EQ(c.GetOptionalFeature(3, 0, &word, 4), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(c.SetOptionalFeature(6, 0, nullptr, 0), -1);
    // Feature 0 is set without any data and read back as one byte. Asking for two bytes gives 3,
    // so the size must match and not merely suffice.
    EXPECT_EQ(c.SetOptionalFeature(0, 1, nullptr, 0), 0);
    uint8_t byte = 0;
    EXPECT_EQ(c.GetOptionalFeature(0, 0, &byte, 1), 0);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(c.GetOptionalFeature(0, 0, &word, 2), 3);
    EXPECT_EQ(c.SetShaderParameter(u"x", 8, &word, 1), 1);
    EXPECT_EQ(c.SetShaderParameter(u"x", 9, &word, 1), 3);
}

TEST(S3DRenderParameterContext, RenderStateEquals) {
    S3DRenderState a, b;
    EXPECT_TRUE(S3DRenderParameterContext::RenderStateEquals(a, b));
    b.rgbBorderColor = 5;
    EXPECT_TRUE(S3DRenderParameterContext::RenderStateEquals(a, b));  // border not compared
    // With 0x80000 alone two identical states count as different, so comparing a state with its
    // own copy can fail. Setting bit 37 as well lifts this, and the other fields, such as the
    // depth test, decide again.
    a.nShadingFlag = b.nShadingFlag = 0x80000;
    EXPECT_FALSE(S3DRenderParameterContext::RenderStateEquals(a, b));
    a.nShadingFlag = b.nShadingFlag = 0x80000 | (uint64_t(1) << 37);
    EXPECT_TRUE(S3DRenderParameterContext::RenderStateEquals(a, b));
    b.nDepthTest = 1;
    EXPECT_FALSE(S3DRenderParameterContext::RenderStateEquals(a, b));
}

TEST(S3DRenderParameterContext, AttachTargetClipsTheViewport) {
    MGLSmartImage image;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = 100;
    info.height = 50;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 0, 0), 0);
    struct Case {
        MGLRect clip;
        MGLRect expected;
    };
    // The clip is cut to the 100 x 50 image: 90 + 20 = 110 becomes 100, which leaves width 10. A
    // negative start moves to 0 and loses that part of the size, -5 + 10 = 5. A clip wholly
    // outside gives all zeros, not an empty rectangle at x = 200.
    const Case cases[] = {
        {{90, 40, 20, 20}, {90, 40, 10, 10}},
        {{-5, -5, 10, 10}, {0, 0, 5, 5}},
        {{200, 0, 10, 10}, {0, 0, 0, 0}},
        // Far edges past the 32-bit range (a clip from a VM program).
        {{10, 10, INT32_MAX, INT32_MAX}, {10, 10, 90, 40}},
        {{1633771873, 1633771873, 1633771873, 1633771873}, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        Context c;
        EXPECT_EQ(c.AttachTargetImage(&image, nullptr, &k.clip), 0);
        MGLRect vp;
        c.GetViewPort(&vp);
        EXPECT_EQ(vp.x, k.expected.x);
        EXPECT_EQ(vp.y, k.expected.y);
        EXPECT_EQ(vp.width, k.expected.width);
        EXPECT_EQ(vp.height, k.expected.height);
    }
    Context c;
    c.AttachTargetImage(&image, nullptr, nullptr);
    MGLRect vp;
    c.GetViewPort(&vp);
    EXPECT_EQ(vp.width, 100);
    EXPECT_EQ(c.GetTargetImage(), &image);
    c.DetachTargetImage();
    EXPECT_EQ(c.GetTargetImage(), nullptr);
}

TEST(S3DRenderParameterContext, DrawMeshTriangles) {
    MGLSmartImage image;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = 64;
    info.height = 32;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 0, 0), 0);
    const MGLVector2D dst[6] = {{0, 0}, {10, 0}, {20, 0}, {0, 10}, {10, 10}, {20, 10}};
    MGLPaintParam param = {};
    param.nFlags = paintSmoothStretch;
    Context c;
    // A mesh of 2 x 1 cells has 3 x 2 points, stored row by row. Without source points the image
    // is divided evenly, here into cells of 64 / 2 = 32 by 32 / 1 = 32 pixels.
    EXPECT_EQ(c.DrawMesh(dst, nullptr, 2, 1, param, &image, nullptr), 0);
    ASSERT_EQ(c.m_draws.size(), 4u);
    // Each triangle is shaped by its source points, which its affine places
    // onto its destination points.
    const MGLVector2D sources[4][3] = {{{0, 0}, {32, 0}, {0, 32}},
                                       {{32, 0}, {0, 32}, {32, 32}},
                                       {{32, 0}, {64, 0}, {32, 32}},
                                       {{64, 0}, {32, 32}, {64, 32}}};
    // These are indices into dst. Each cell is split along the diagonal from its upper right to
    // its lower left point, 1 to 3 in the first cell, so its two triangles share that edge.
    const int corners[4][3] = {{0, 1, 3}, {1, 3, 4}, {1, 2, 4}, {2, 4, 5}};
    const uint32_t nShaped = paintSmoothStretch | paintPolygonShaped;
    for (size_t i = 0; i < 4; ++i) {
        // The bits 0x300 are on each draw of the batch but the last, which goes without them and
        // so ends the batch.
        EXPECT_EQ(c.m_draws[i].nFlags, i < 3 ? nShaped | 0x300 : nShaped);
        EXPECT_EQ(c.m_draws[i].nVertices, 3u);
        EXPECT_FALSE(c.m_draws[i].bClip);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(c.m_draws[i].vertices[k].x, sources[i][k].x) << i << " " << k;
            EXPECT_EQ(c.m_draws[i].vertices[k].y, sources[i][k].y) << i << " " << k;
            const MGLVector2D p = c.m_draws[i].affine.Map(sources[i][k].x, sources[i][k].y);
            EXPECT_NEAR(p.x, dst[corners[i][k]].x, 1e-4) << i << " " << k;
            EXPECT_NEAR(p.y, dst[corners[i][k]].y, 1e-4) << i << " " << k;
        }
    }

    // A source rectangle chooses the regular source points; the draws get
    // no clip, since the points are already image coordinates.
    const MGLRect area = {8, 4, 32, 16};
    c.Clear();
    EXPECT_EQ(c.DrawMesh(dst, nullptr, 2, 1, param, &image, &area), 0);
    ASSERT_EQ(c.m_draws.size(), 4u);
    EXPECT_FALSE(c.m_draws[0].bClip);
    EXPECT_EQ(c.m_draws[3].vertices[2].x, 40.0f);
    EXPECT_EQ(c.m_draws[3].vertices[2].y, 20.0f);

    // A last cell with a degenerate source is skipped, and the last triangle
    // drawn still ends the batch with the caller's flags.
    const MGLVector2D src[6] = {{0, 0}, {8, 0}, {8, 0}, {0, 8}, {8, 8}, {8, 8}};
    c.Clear();
    EXPECT_EQ(c.DrawMesh(dst, src, 2, 1, param, &image, nullptr), 0);
    ASSERT_EQ(c.m_draws.size(), 2u);
    EXPECT_EQ(c.m_draws[1].nFlags, nShaped);
    EXPECT_EQ(c.m_draws[0].nFlags, nShaped | 0x300);

    c.Clear();
    EXPECT_EQ(c.DrawMesh(dst, nullptr, 2, 1, param, nullptr, nullptr), 3);
    // Counts whose point total leaves 32 bits are refused, although dst has just 6 points:
    // 0xFFFFFFFF + 1 and 0x10000 x 0x10000 would both wrap to 0.
    EXPECT_EQ(c.DrawMesh(dst, nullptr, 0xFFFFFFFFu, 1, param, &image, nullptr), 3);
    EXPECT_EQ(c.DrawMesh(dst, nullptr, 0x10000, 0x10000, param, &image, nullptr), 3);
    EXPECT_TRUE(c.m_draws.empty());

    const MGLVector2D tri[3] = {{0, 0}, {4, 0}, {0, 4}};
    const MGLVector2D line[3] = {{0, 0}, {4, 0}, {8, 0}};
    const MGLVector2D big[3] = {{10, 10}, {18, 10}, {10, 18}};
    // The destination comes first and the source second. The affine scales by 8 / 4 = 2 and moves
    // by 10, so (4, 0) lands on 10 + 2 x 4 = 18. The collinear source in the next call gives 1 and
    // records no draw.
    EXPECT_EQ(c.DrawImageTriangle(big, tri, param, &image), 0);
    EXPECT_EQ(c.DrawImageTriangle(tri, line, param, &image), 1);
    ASSERT_EQ(c.m_draws.size(), 1u);
    EXPECT_EQ(c.m_draws[0].nFlags, nShaped);
    EXPECT_EQ(c.m_draws[0].vertices[1].x, 4.0f);
    const MGLVector2D q = c.m_draws[0].affine.Map(4, 0);
    EXPECT_NEAR(q.x, 18.0f, 1e-4);
    EXPECT_NEAR(q.y, 10.0f, 1e-4);
}

TEST(S3DRenderParameterContext, CopyParametersToInOrder) {
    Context from;
    from.SetPaintFlags(0x12);
    S3DLightEntry lights[3];
    lights[0].nKind = s3dLightDirectional;
    lights[0].rgbColor = 0x010203;
    lights[1].nKind = s3dLightAmbient;
    lights[1].rgbColor = 0x101010;
    lights[2].nKind = s3dLightAmbientMultiplier;
    lights[2].rgbColor = 0x7F7F7F;
    // The ambient colour and its multiplier are folded into fields of the context, so the copy has
    // to rebuild a list from them instead of passing this one on.
    from.SetLightEntries(lights, 3);
    uint32_t parameter[30] = {};
    MGLSmartImage shadow;
    from.SetShadowMap(4, &shadow, parameter, nullptr);
    from.SetFog(0x405060, 1, 2);
    from.EnableFog(true);
    from.SelectParallaxView(1);
    Context to;
    from.CopyParametersTo(&to);
    const std::vector<std::string> expected = {
        "SetPaintFlags 12",
        "SetRayTracingParameter 0 1000 10000 3 1",
        "SetEnvironmentMappingImage (nil) 0",
        "SetEnvironmentMappingMatrix 1 0 0 0 1 0 0 0 1",
        Format("SetOptionalFeature 1 100 %zu", sizeof(S3DEnvironmentMap)),
        Format("SetOptionalFeature 5 0 %zu", sizeof(S3DRenderState)),
        "SetOptionalFeature 0 0 0",
        "SetProjectionScreen 320 240 512 1 1",
        "SetCamera 1 0 0 0 1 0 0 0 1 / 0 0 0",
        "SetParallax 0 1 0",
        "SetZClipRange 10 100000",
        "EnablePerspectiveMatrix 0",
        // directional at its index 0, the ambient in the empty slot 1, the
        // multiplier appended
        "SetLightEntries 3 [2 010203] [1 101010] [9 7f7f7f]",
        Format("SetShadowMap 4 %p (nil)", static_cast<void*>(&shadow)),
        "SetFog 405060 1 2",
        "EnableFog 1",
        "SelectParallaxView 1",
    };
    // The whole log is compared, so an added, missing or reordered call fails. The order matters
    // to the target: maps sent before the lights would be dropped.
    EXPECT_EQ(to.m_log, expected);
    EXPECT_EQ(to.ShadowCount(), 1u);  // set after the lights, so kept
}

TEST(S3DRenderParameterContext, ApplyPaintTransformation) {
    Context c;
    RecordingContext sink;
    c.ApplyPaintTransformation(0, &sink, 0);
    // Paint pixel (x, y) goes to (x - 320, y - 240, 512). At depth 512, the screen distance, the
    // projection gives x - 320 + 320 = x, so the drawing lands on the same pixel.
    EXPECT_EQ(sink.m_log.back(),
              "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / -320 -240 512 / none 0");
    c.SetTransformation(MGLAffine(1, 0, 0, 1, 10, 20), 32);
    // On the screen plane: (x + 10, y + 20) projects where the 2D paint goes.
    c.ApplyPaintTransformation(0, &sink, 0);
    EXPECT_EQ(sink.m_log.back(),
              "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / -310 -220 512 / ffffff 000000 32");
    // The plane outside the clip range moves to the middle of it, scaled.
    c.SetZClipRange(600, 1000);
    c.ApplyPaintTransformation(0, &sink, 0);
    // Depth 512 lies in front of the near distance 600, so the plane goes to (600 + 1000) / 2 =
    // 800. The factor 800 / 512 = 1.5625 keeps the picture in place: -310 x 1.5625 = -484.375 and
    // -220 x 1.5625 = -343.75.
    EXPECT_EQ(sink.m_log.back(),
              "SetMatrixTransformation 1.5625 0 0 0 1.5625 0 0 0 1 / -484.375 -343.75 800 / ffffff "
              "000000 32");
    // With a z order: g = 1024 / 512.
    c.ApplyPaintTransformation(1024, &sink, paintWithZOrder);
    // The depth is 1024 + 2 x 512 = 2048, four screen distances, so the centre is scaled by 4 and
    // the 2D offset by 2: -4 x 320 + 2 x 10 = -1260 and -4 x 240 + 2 x 20 = -920. The clip range
    // up to 1000 does not move this plane.
    EXPECT_EQ(sink.m_log.back(),
              "SetMatrixTransformation 2 0 0 0 2 0 0 0 2 / -1260 -920 2048 / ffffff 000000 32");
}

TEST(S3DRenderParameterContext, ParallaxTurnsInOppositeSenses) {
    Context c;
    c.SetParallax(10, 1, 5);
    // This is the length of the line from an eye shifted by 10 to the screen centre at distance
    // 512. Dividing by it gives the cosine 512 / l and the sine 10 / l of the turn.
    const double l = std::sqrt(10.0 * 10.0 + 512.0 * 512.0);
    RecordingContext target;
    c.ApplyParallaxCamera(&target, 0);
    ASSERT_EQ(target.m_log.size(), 2u);
    EXPECT_EQ(target.m_log[0], Format("SetCamera %.6g 0 %.6g 0 1 0 %.6g 0 %.6g / 10 0 0", 512 / l,
                                      -10 / l, 10 / l, 512 / l));
    EXPECT_EQ(target.m_log[1], "SetProjectionScreen 325 240 512 1 1");
    target.Clear();
    c.ApplyParallaxCamera(&target, 1);
    EXPECT_EQ(target.m_log[0], Format("SetCamera %.6g 0 %.6g 0 1 0 %.6g 0 %.6g / -10 0 0", 512 / l,
                                      10 / l, -10 / l, 512 / l));
    EXPECT_EQ(target.m_log[1], "SetProjectionScreen 315 240 512 1 1");

    // The model-view transform of view 0 turns the other way: +s'/l.
    double m[9], o[3];
    c.GetModelViewTransform(m, o);  // no view selected: the camera alone
    EXPECT_EQ(m[2], 0.0);
    c.SelectParallaxView(0);
    c.GetModelViewTransform(m, o);
    EXPECT_DOUBLE_EQ(m[0], 512 / l);
    EXPECT_DOUBLE_EQ(m[2], 10 / l);
    EXPECT_DOUBLE_EQ(m[6], -10 / l);
    // The offset is -10 where the camera call above has position 10, because the camera position
    // is subtracted when points go to eye space.
    EXPECT_DOUBLE_EQ(o[0], -10.0);
    c.SelectParallaxView(1);
    c.GetModelViewTransform(m, o);
    EXPECT_DOUBLE_EQ(m[2], -10 / l);
    EXPECT_DOUBLE_EQ(o[0], 10.0);
}

TEST(S3DRenderParameterContext, SphereAndProjectionThroughTheContext) {
    Context c;
    MGLSmartImage image;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = 640;
    info.height = 480;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 0, 0), 0);
    c.AttachTargetImage(&image, nullptr, nullptr);
    const double behind[3] = {0, 0, -1};
    EXPECT_TRUE(c.IsSphereInView(behind, 2.0));
    EXPECT_FALSE(c.IsSphereInView(behind, 0.5));
    // Under a model transformation that moves the sphere in front.
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double forward[3] = {0, 0, 100};
    // The model offset takes the centre from z = -1 to z = 99. It still lies on the axis, so it
    // projects to the screen centre.
    c.SetMatrixTransformation(identity, forward, nullptr, 0);
    EXPECT_TRUE(c.IsSphereInView(behind, 0.5));
    double screen[2];
    EXPECT_TRUE(c.ProjectPoint(screen, behind, 1e9));
    EXPECT_DOUBLE_EQ(screen[0], 320.0);
    float m[16];
    EXPECT_TRUE(c.GetPerspectiveMatrix(m));
    EXPECT_FLOAT_EQ(m[0], 1.6f);
}

// The view state read through the public getters, for the unprepared test.
S3DViewState ViewOf(S3DRenderParameterContext& c) {
    S3DViewState s;
    c.GetViewPort(&s.viewport);
    c.GetProjectionScreen(&s.screen, &s.rZoom, &s.rDivisor);
    c.GetCamera(s.camera, s.cameraPosition);
    c.GetMatrixTransformation(s.model, s.modelOffset, nullptr, nullptr);
    return s;
}

// The context keeps its sphere test prepared between calls; each change of
// the view must be seen by the very next call, and every answer must equal
// the test prepared afresh from the getters.
TEST(S3DRenderParameterContext, SphereTestFollowsEveryViewChange) {
    struct Probe {
        double centre[3];
        double r;
    };
    // The grid has 4 x 7 x 9 x 2 = 504 spheres, reaching behind the eye and past the sides of the
    // view, so that a moved plane flips the answer for some of them.
    std::vector<Probe> probes;
    for (double z : {-50.0, 50.0, 300.0, 1000.0}) {
        for (double y = -450; y <= 450; y += 150) {
            for (double x = -600; x <= 600; x += 150) {
                for (double r : {1.0, 40.0}) {
                    probes.push_back({{x, y, z}, r});
                }
            }
        }
    }
    // Static storage lets the lambdas below use these without capturing them. Only lambdas without
    // captures convert to the plain function pointer Step.
    static constexpr double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double zero[3] = {0, 0, 0};
    static constexpr double half[9] = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
    static constexpr double forward[3] = {0, 0, 400};
    static constexpr double turn[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};  // a quarter turn about y
    static constexpr double side[3] = {300, 0, 0};
    using Step = void (*)(Context&);
    struct Case {
        const char* name;
        Step setup;  // before the test is prepared
        Step change;
        // False for steps that need not alter an answer, such as the clip range, the 2D part or a
        // push that repeats the top node. Those rows still demand agreement with the fresh test.
        bool bChangesAnswers;
    };
    const Case cases[] = {
        {"AttachTargetImage", nullptr,
         [](Context& c) {
             const MGLRect vp = {100, 50, 200, 150};
             c.AttachTargetImage(nullptr, nullptr, &vp);
         },
         true},
        {"SetProjectionScreen centre and zoom", nullptr,
         [](Context& c) {
             c.SetProjectionScreen({100.0f, 240.0f, 512.0f}, 2.0, 1.0);
         },
         true},
        {"SetProjectionScreen divisor", nullptr,
         [](Context& c) {
             c.SetProjectionScreen({320.0f, 240.0f, 512.0f}, 1.0, 4.0);
         },
         true},
        {"SetProjectionScreen parallel", nullptr,
         [](Context& c) {
             c.SetProjectionScreen({320.0f, 240.0f, 0.0f}, 1.0, 1.0);
         },
         true},
        {"SetCamera matrix", nullptr, [](Context& c) { c.SetCamera(turn, zero); }, true},
        {"SetCamera position", nullptr, [](Context& c) { c.SetCamera(identity, side); }, true},
        {"SetZClipRange", nullptr, [](Context& c) { c.SetZClipRange(1.0, 50.0); }, false},
        {"SetMatrixTransformation", nullptr,
         [](Context& c) { c.SetMatrixTransformation(identity, forward, nullptr, 0); }, true},
        {"AddMatrixTransformation",
         [](Context& c) { c.SetMatrixTransformation(identity, forward, nullptr, 0); },
         [](Context& c) { c.AddMatrixTransformation(half, side, nullptr, 0); }, true},
        {"AddMatrixTransformation on an empty stack", nullptr,
         [](Context& c) { c.AddMatrixTransformation(half, forward, nullptr, 0); }, true},
        {"SetTransformation", nullptr, [](Context& c) { c.SetTransformation(MGLAffine(), 256); },
         false},
        {"AddTransformation", nullptr, [](Context& c) { c.AddTransformation(MGLAffine(), 256); },
         false},
        {"PushTransformation",
         [](Context& c) { c.SetMatrixTransformation(turn, side, nullptr, 0); },
         [](Context& c) { c.PushTransformation(); }, false},
        {"PopTransformation",
         [](Context& c) {
             c.SetMatrixTransformation(identity, forward, nullptr, 0);
             c.PushTransformation();
             c.AddMatrixTransformation(turn, side, nullptr, 0);
         },
         [](Context& c) { c.PopTransformation(); }, true},
        {"PopTransformation of the last node",
         [](Context& c) { c.SetMatrixTransformation(half, forward, nullptr, 0); },
         [](Context& c) { c.PopTransformation(); }, true},
        {"ResetTransformation",
         [](Context& c) {
             c.SetMatrixTransformation(identity, forward, nullptr, 0);
             c.PushTransformation();
             c.AddMatrixTransformation(turn, side, nullptr, 0);
         },
         [](Context& c) { c.ResetTransformation(); }, true},
        {"DetachTargetImage", nullptr, [](Context& c) { c.DetachTargetImage(); }, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Context c;
        const MGLRect vp = {0, 0, 640, 480};
        c.AttachTargetImage(nullptr, nullptr, &vp);
        if (t.setup != nullptr) {
            t.setup(c);
        }
        std::vector<bool> before;
        for (const Probe& p : probes) {
            before.push_back(c.IsSphereInView(p.centre, p.r));  // prepares the test
        }
        t.change(c);
        // Read after the change and through getters, so the reference is built from current values
        // and cannot inherit planes prepared for the old view.
        const S3DViewState fresh = ViewOf(c);
        size_t nChanged = 0;
        size_t nWrong = 0;
        for (size_t i = 0; i < probes.size(); ++i) {
            const Probe& p = probes[i];
            const bool bIn = c.IsSphereInView(p.centre, p.r);
            // The count goes up for each wrong answer, as nWrong++ runs whenever the two differ,
            // but only the first one is printed. A stale test could fail for hundreds of probes.
            if (bIn != s3dIsSphereInView(fresh, p.centre, p.r) && nWrong++ == 0) {
                ADD_FAILURE() << "first wrong answer at " << p.centre[0] << " " << p.centre[1]
                              << " " << p.centre[2] << " radius " << p.r;
            }
            nChanged += bIn != before[i] ? 1 : 0;
        }
        EXPECT_EQ(nWrong, 0u);
        if (t.bChangesAnswers) {
            EXPECT_GT(nChanged, 0u);  // else the row shows nothing
        }
    }
}

}  // namespace

namespace {

// Matrices that cannot be inverted are never divided by their determinant.
TEST(S3DRenderParameterContext, SingularMatricesGiveTheIdentity) {
    Context c;
    // The last row is zero, so the determinant is 0. The identity then stands in for the inverse
    // camera, and the call logged below is the same as for a new context.
    const double flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    const double position[3] = {0, 0, 0};
    c.SetCamera(flat, position);
    RecordingContext sink;
    c.ApplyPaintTransformation(0, &sink, 0);
    EXPECT_EQ(sink.m_log.back(),
              "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / -320 -240 512 / none 0");
    S3DFloatMatrix zero = {};
    c.SetEnvironmentMappingMatrix(zero);
    S3DEnvironmentMap back;
    ASSERT_EQ(c.GetOptionalFeature(1, 0, &back, sizeof(back)), 0);
    EXPECT_EQ(back.matrix.m[0][0], 1.0f);
    EXPECT_EQ(back.matrix.m[1][1], 1.0f);
    EXPECT_EQ(back.matrix.m[2][2], 1.0f);
    EXPECT_EQ(back.matrix.m[0][1], 0.0f);
}

}  // namespace
