// The default program set's stages on llvmpipe: what the vertex and
// geometry stages compute (read through transform feedback) and what the
// fragment stage writes (small frame buffers read back), by the examples of
// the stages' description.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "default_shader_stage_harness.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using qgx_test::PixelNear;

namespace {

// Both fixtures are empty: they add nothing to the shared harness and exist to sort the tests into
// a vertex and a fragment suite by name.
class DefaultShaderVertexStageTest : public qgx_test::DefaultShaderStageTest {};
class DefaultShaderFragmentStageTest : public qgx_test::DefaultShaderStageTest {};

// A lean program of the kind (no texture features, shadow maps, morphing
// or bones beyond what a test turns on): llvmpipe compiles it quickly.
MGL_SHADER_SWITCHES Switches(uint32_t nProgram) {
    MGL_SHADER_SWITCHES sw;
    sw.nProgram = nProgram;
    // With no bones, shadow maps or morphing, a test that needs one of them sets that field again
    // after this call and before Build, as the morph test does with bMorphing. The feature bits
    // are or-ed in, so whatever the switches hold by default stays set.
    sw.nMaxBone = 0;
    sw.nShadowMaps = 0;
    sw.bMorphing = false;
    sw.nFeatures |= kShaderFeatureNoEnvironment | kShaderFeatureNoNormalTexture |
                    kShaderFeatureNoHeightTexture | kShaderFeatureNoSpecularTexture;
    return sw;
}

// The tolerance is absolute. Near 100, where the bone test compares 100.25, neighbouring floats
// lie about 0.0000076 apart, so 1e-5 forgives a single rounding step there and many more for
// values around one.
bool Near(float a, float b) {
    return std::fabs(a - b) < 1e-5f;
}

}  // namespace

TEST_F(DefaultShaderVertexStageTest, MorphApplicationZeroKeepsTheBaseAndOneGivesTheTarget) {
    MGL_SHADER_SWITCHES sw = Switches(kDefaultProgramPhong);
    sw.bMorphing = true;
    // The order of these names fixes the layout of a captured vertex: four floats of position, two
    // of texture coordinate and three of colour, nine in all. Adding or reordering a name moves
    // each index used below.
    ASSERT_TRUE(Build(sw, {"v_vPosition", "v_vTextureCoord", "v_vVertexMulColor"}));
    const float base[3] = {1, 2, 3}, morph[3] = {4, 5, 6};
    Attribute("a_vVertexPosition", 3, base);
    Attribute("a_vMorphPosition", 3, morph);
    Constant("a_vTextureCoord", 10, 20, 0, 1);
    Constant("a_vMorphTextureCoord", 30, 40, 0, 1);
    Constant("a_vVertexMulColor", 0.25f, 0.5f, 0.75f, 1);  // blue first
    // A white target colour cannot show a mixed-up channel order at application 1, so the order is
    // proved by the cases 0 and 0.5, where red, green and blue differ.
    Constant("a_vMorphMulColor", 1, 1, 1, 1);
    // The last row is the midpoint of the first two: x = (1 + 4) / 2 = 2.5, the first coordinate
    // (10 + 30) / 2 = 20, and red (0.75 + 1) / 2 = 0.875. It would fail if one attribute were
    // switched over instead of blended.
    const struct {
        float t;
        float position[3];
        float coord[2];
        float mul[3];
    } kCases[] = {
        {0.0f, {1, 2, 3}, {10, 20}, {0.75f, 0.5f, 0.25f}},
        {1.0f, {4, 5, 6}, {30, 40}, {1, 1, 1}},
        {0.5f, {2.5f, 3.5f, 4.5f}, {20, 30}, {0.875f, 0.75f, 0.625f}},
    };
    for (const auto& c : kCases) {
        F("u_fpMorphApplication", c.t);
        const std::vector<float> out = Capture(GL_POINTS, 1, 9);
        EXPECT_TRUE(Near(out[0], c.position[0]) && Near(out[1], c.position[1]) &&
                    Near(out[2], c.position[2]) && Near(out[3], 1.0f))
            << c.t << ": " << out[0] << " " << out[1] << " " << out[2];
        EXPECT_TRUE(Near(out[4], c.coord[0]) && Near(out[5], c.coord[1])) << c.t;
        EXPECT_TRUE(Near(out[6], c.mul[0]) && Near(out[7], c.mul[1]) && Near(out[8], c.mul[2]))
            << c.t;
    }
}

TEST_F(DefaultShaderVertexStageTest, BoneCountLimitsTheBonesAndZeroWeightsLandAtTheOrigin) {
    MGL_SHADER_SWITCHES sw = Switches(kDefaultProgramGouraud);
    sw.nMaxBone = 4;
    ASSERT_TRUE(Build(sw, {"v_vPosition"}));
    // Bones 0, 1 and 2 each move along an axis of their own, so every output component names the
    // bone it came from. Bone 3 moves by 100 on all three, which makes its share unmistakable:
    // 0.25 x 1 + 1 x 100 = 100.25. The vertex lies at the origin, so rotations have nothing to
    // turn and the translations alone decide the result.
    const float translate[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 100, 100, 100};
    g_mglgl.glUniform3fv(U("u_vBoneTranslate"), 4, translate);
    const float position[3] = {0, 0, 0};
    Attribute("a_vVertexPosition", 3, position);
    const struct {
        int nBones;
        float weights[4];
        float expected[3];
    } kCases[] = {
        {3, {0.25f, 0.25f, 0.25f, 1.0f}, {0.25f, 0.25f, 0.25f}},  // bone 3 ignored
        {4, {0.25f, 0.25f, 0.25f, 1.0f}, {100.25f, 100.25f, 100.25f}},
        {2, {0, 0, 0, 0}, {0, 0, 0}},  // not normalised: all-zero weights give the origin
        {0, {0, 0, 0, 0}, {0, 0, 0}},  // no skinning: the position stays
    };
    // The case without skinning needs a vertex away from the origin. At the origin, a position
    // that stays and one that collapses under zero weights would look the same.
    const float moved[3] = {7, 8, 9};
    for (const auto& c : kCases) {
        I("u_nBoneCount", c.nBones);
        Constant("a_vVertexBoneWeight0", c.weights[0], c.weights[1], c.weights[2], c.weights[3]);
        // The vertex is sent in every round because the bone count decides which of the two is
        // drawn and which result is compared.
        Attribute("a_vVertexPosition", 3, c.nBones == 0 ? moved : position);
        const std::vector<float> out = Capture(GL_POINTS, 1, 4);
        const float* want = c.nBones == 0 ? moved : c.expected;
        EXPECT_TRUE(Near(out[0], want[0]) && Near(out[1], want[1]) && Near(out[2], want[2]))
            << c.nBones << ": " << out[0] << " " << out[1] << " " << out[2];
    }
}

TEST_F(DefaultShaderVertexStageTest, OutlineShellMovesOutAlongTheUnflippedNormal) {
    ASSERT_TRUE(Build(Switches(kDefaultProgramUnlit), {"v_vPosition", "v_vNormal"}));
    const float position[3] = {0, 0, 5};
    Attribute("a_vVertexPosition", 3, position);
    Constant("a_vVertexNormal", 0, 1, 0, 0);
    // Outline pass: inverse normal -1 and offset -(A/d z + B) = -0.3.
    F("u_fpInverseNormal", -1.0f);
    F("u_fpBorderOffset", -0.3f);
    // Seven floats per vertex: position in 0 to 3, normal in 4 to 6, so out[5] is the normal's y.
    // The flipped normal (0, -1, 0) times the offset -0.3 moves the vertex by +0.3 in y: the two
    // signs cancel, and the shell grows outward although its normal points in.
    std::vector<float> out = Capture(GL_POINTS, 1, 7);
    EXPECT_TRUE(Near(out[0], 0) && Near(out[1], 0.3f) && Near(out[2], 5)) << out[1];
    EXPECT_TRUE(Near(out[5], -1.0f)) << "the shell's faces turn inward";
    // The surface offset of a front face moves along the normal as it is.
    F("u_fpInverseNormal", 1.0f);
    F("u_fpBorderOffset", 0.5f);
    // Neither sign is turned this time: 1 x 0.5 moves the vertex to y = 0.5 and the normal keeps
    // its y of 1.
    out = Capture(GL_POINTS, 1, 7);
    EXPECT_TRUE(Near(out[1], 0.5f) && Near(out[5], 1.0f));
}

TEST_F(DefaultShaderVertexStageTest, InstanceStrideZeroReadsTheFirstInstanceBlock) {
    MGL_SHADER_SWITCHES sw = Switches(kDefaultProgramUnlit);
    sw.bVertexTexture = true;
    ASSERT_TRUE(Build(sw, {"v_vPosition"}));
    // A 4 x 4 float vertex texture: row 1 the position deltas of target 0,
    // row 2 the normal deltas, row 3 the instance blocks (weights, then
    // target numbers): instance 0 weight 1 of target 0, instance 1 weight 2.
    std::vector<float> texels(4 * 4 * 4, 0.0f);
    // Writes one RGBA texel. Rows follow one another without padding, four floats to a texel, so
    // texel (1, 3) starts at float (3 x 4 + 1) x 4 = 52.
    auto texel = [&](int x, int y, float a, float b, float c, float d) {
        float* p = &texels[size_t(y * 4 + x) * 4];
        p[0] = a, p[1] = b, p[2] = c, p[3] = d;
    };
    // The delta (1, 2, 3) differs in each component, so the weight and the component order can
    // both be read from the captured position.
    texel(0, 1, 1, 2, 3, 0);
    texel(0, 3, 1, 0, 0, 0);
    texel(1, 3, 0, 0, 0, 0);
    // A weight of 2 makes the second instance's block differ from the first one's. With equal
    // weights the test could not tell which block an instance had read.
    texel(2, 3, 2, 0, 0, 0);
    texel(3, 3, 0, 0, 0, 0);
    MakeTexture(4, 4, GL_RGBA32F, GL_FLOAT, texels.data(), 2);
    I("u_samplerVertex", 2);
    // One texel is 1/4 of the texture in both directions. The row positions below are in the same
    // unit: 0.25 is row 1, 0.5 row 2 and 0.75 row 3.
    F2("u_vVertexTextureScale", 0.25f, 0.25f);
    I("u_bVertexMorphing", 1);
    F("u_yVertexMorphingFirst", 0.25f);
    F("u_yNormalMorphingFirst", 0.5f);
    F("u_yVertexMorphingStride", 1.0f);
    F("u_yVertexMorphingInstance", 0.75f);
    const float position[3] = {10, 10, 10};
    Attribute("a_vVertexPosition", 3, position);
    F("u_xVertexMorphingInstanceStride", 0.0f);
    // One vertex of four floats for each of two instances gives eight floats, the second instance
    // starting at out[4]. With stride 0 both add 1 x (1, 2, 3) to (10, 10, 10), giving (11, 12,
    // 13).
    std::vector<float> out = Capture(GL_POINTS, 1, 4, 2);
    ASSERT_EQ(out.size(), 8u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(Near(out[i * 4 + 0], 11) && Near(out[i * 4 + 1], 12) &&
                    Near(out[i * 4 + 2], 13))
            << "instance " << i << ": " << out[i * 4 + 0];
    }
    // With a stride of two texels the second instance reads its own block.
    F("u_xVertexMorphingInstanceStride", 0.5f);
    // A stride of 0.5 is two of the four texels, so instance 1 starts at x = 2 and finds weight 2:
    // (10, 10, 10) + 2 x (1, 2, 3) = (12, 14, 16). Instance 0 must stay where it was.
    out = Capture(GL_POINTS, 1, 4, 2);
    EXPECT_TRUE(Near(out[0], 11) && Near(out[4], 12) && Near(out[5], 14) && Near(out[6], 16))
        << out[4] << " " << out[5] << " " << out[6];
}

TEST_F(DefaultShaderVertexStageTest, GeometryStageGivesTextureAxesAndZeroForCollinearCoordinates) {
    MGL_SHADER_SWITCHES sw = Switches(kDefaultProgramPhong);
    sw.bGeometry = true;
    ASSERT_TRUE(Build(sw, {"v_vTextureAxisX", "v_vTextureAxisY"}));
    // The edges from the first corner are (2, 0, 0) and (0, 4, 0), and the coordinates below step
    // by one in u along the first and by one in v along the second. One unit of u therefore spans
    // two units of space and one unit of v spans four, which are the axes expected.
    const float positions[9] = {0, 0, 1, 2, 0, 1, 0, 4, 1};
    Attribute("a_vVertexPosition", 3, positions);
    Constant("a_vVertexNormal", 0, 0, -1, 0);
    const float coords[6] = {0, 0, 1, 0, 0, 1};
    Attribute("a_vTextureCoord", 2, coords);
    // The geometry stage hands out whole triangles, so the capture holds three vertices of two
    // three-float axes, 18 floats.
    std::vector<float> out = Capture(GL_TRIANGLES, 3, 6);
    ASSERT_EQ(out.size(), 18u);
    for (int v = 0; v < 3; ++v) {  // one pair per triangle: X = (2, 0, 0), Y = (0, 4, 0)
        const float* p = &out[size_t(v) * 6];
        EXPECT_TRUE(Near(p[0], 2) && Near(p[1], 0) && Near(p[2], 0) && Near(p[3], 0) &&
                    Near(p[4], 4) && Near(p[5], 0))
            << v << ": " << p[0] << " " << p[4];
    }
    // The coordinate steps are (1, 1) and (2, 2), whose determinant 1 x 2 - 1 x 2 is zero, so no
    // texture axes can be solved for.
    const float collinear[6] = {0, 0, 1, 1, 2, 2};
    Attribute("a_vTextureCoord", 2, collinear);
    out = Capture(GL_TRIANGLES, 3, 6);
    for (float f : out) {
        // The comparison is exact on purpose: an infinity or a not-a-number from dividing by the
        // zero determinant would fail it.
        EXPECT_EQ(f, 0.0f);
    }
}

// ---- fragment stage ---------------------------------------------------------

TEST_F(DefaultShaderFragmentStageTest, AdderAndAlphaBelowOneOver128AreDiscarded) {
    for (uint32_t nProgram : {kDefaultProgramUnlit, kDefaultProgramPhong}) {
        SCOPED_TRACE(nProgram);
        ASSERT_TRUE(Build(Switches(nProgram)));
        Constant("a_vVertexMulColor", 1, 1, 1, 1);  // alpha max(1 - 3 x 0.33334, 0) = 0
        Constant("a_vVertexAddColor", 0, 0, 0, 0);
        // The vertex colours leave alpha at 0, so the effect's adder alone decides. Summed over
        // three channels, 0.002 gives 0.006, below 1/128 (about 0.0078), while 0.0035 gives
        // 0.0105, above it.
        const struct {
            float add;
            bool bDrawn;
        } kCases[] = {{0.002f, false}, {0.0035f, true}};
        for (const auto& c : kCases) {
            // A background with four different channel values makes a discarded fragment
            // recognisable: every channel must still hold its own value afterwards.
            MakeFrameBuffer(1, 1, 0.2f, 0.4f, 0.6f, 0.8f);
            F3("u_vEffectAddColor", c.add, c.add, c.add);
            DrawQuad(1.0f);
            const uint32_t nPixel = ReadPixels()[0];
            if (c.bDrawn) {
                EXPECT_TRUE(PixelNear(nPixel, c.add, c.add, c.add, 0.0f));
            } else {
                // Zero tolerance, since a discarded fragment must leave the pixel untouched. A
                // blend with a nearly black colour would still shift it.
                EXPECT_TRUE(PixelNear(nPixel, 0.2f, 0.4f, 0.6f, 0.8f, 0));
            }
            // Each round makes a frame buffer of its own, so the old one goes here, and the member
            // is cleared so that it does not keep the name of a deleted object.
            g_mglgl.glDeleteFramebuffers(1, &m_nFrameBuffer);
            m_nFrameBuffer = 0;
        }
    }
}

TEST_F(DefaultShaderFragmentStageTest, UnlitDrawWithoutTextureHasAlphaZeroAndAddsItsAdder) {
    ASSERT_TRUE(Build(Switches(kDefaultProgramUnlit)));
    MakeFrameBuffer(1, 1);
    Constant("a_vVertexMulColor", 1, 1, 1, 1);
    Constant("a_vVertexAddColor", 0, 0.25f, 0.5f, 0);  // blue first
    DrawQuad(1.0f);
    // The full multiplier takes alpha down to 0, yet the adder still arrives, with red 0.5 and
    // blue 0 once the vertex order is turned round.
    EXPECT_TRUE(PixelNear(ReadPixels()[0], 0.5f, 0.25f, 0.0f, 0.0f));
}

// An untextured colour and the effect's adder fade together under the
// effect alpha (premultiplied): an opaque fill whose colour is the adder
// alone, at half transparency, gives half the colour with alpha one half.
TEST_F(DefaultShaderFragmentStageTest, EffectAdderFadesWithTheUntexturedColour) {
    ASSERT_TRUE(Build(Switches(kDefaultProgramUnlit)));
    MakeFrameBuffer(1, 1);
    Constant("a_vVertexMulColor", 0, 0, 0, 1);     // opaque
    Constant("a_vVertexAddColor", 0.2f, 0, 0, 0);  // blue first
    // The vertex adder is (0, 0, 0.2) in red, green, blue. With the effect's it makes (0.6, 0.4,
    // 0.4), and the effect alpha 0.5 scales the sum to (0.3, 0.2, 0.2). Were the effect's adder
    // left out of the fade, red would come out as 0.6.
    F3("u_vEffectAddColor", 0.6f, 0.4f, 0.2f);
    F("u_fpEffectAlpha", 0.5f);
    DrawQuad(1.0f);
    const uint32_t nPixel = ReadPixels()[0];
    EXPECT_TRUE(PixelNear(nPixel, 0.3f, 0.2f, 0.2f, 0.5f)) << std::hex << nPixel;
}

TEST_F(DefaultShaderFragmentStageTest, TrimmingDropsAlphaBelowOneHalfAndMakesTheRestOpaque) {
    for (uint32_t nProgram : {kDefaultProgramUnlit, kDefaultProgramGouraud, kDefaultProgramPhong}) {
        SCOPED_TRACE(nProgram);
        ASSERT_TRUE(Build(Switches(nProgram)));
        MakeFrameBuffer(2, 1, 0.2f, 0.4f, 0.6f, 0.8f);
        // Alpha 125/255 (0.49) and 128/255 (0.5).
        const uint8_t texels[8] = {200, 100, 50, 125, 200, 100, 50, 128};
        MakeTexture(2, 1, GL_RGBA8, GL_UNSIGNED_BYTE, texels, 0);
        I("u_samplerMaterialTexture", 0);
        I("u_bMaterialTexture", 1);
        I("u_bMaterialTriming", 1);
        // Texture coordinates are given in texels, and the scale turns them into the 0 to 1 range:
        // 1/2 for the width of two texels, 1/1 for the height.
        F2("u_vMaterialTextureScale", 0.5f, 1.0f);
        F2("u_vMaterialTextureBase", 0.0f, 0.0f);
        Constant("a_vVertexMulColor", 1, 1, 1, 1);
        Constant("a_vVertexAddColor", 0, 0, 0, 0);
        // Six corners for the quad's two triangles, spanning 2 x 1 texels over 2 x 1 pixels. Each
        // pixel centre then falls on a texel centre, so pixel 0 sees just the texel of alpha 125
        // and pixel 1 just that of 128.
        const float coords[12] = {0, 0, 2, 0, 2, 1, 0, 0, 2, 1, 0, 1};
        Attribute("a_vTextureCoord", 2, coords);
        DrawQuad(1.0f);
        const std::vector<uint32_t> pixels = ReadPixels();
        EXPECT_TRUE(PixelNear(pixels[0], 0.2f, 0.4f, 0.6f, 0.8f, 0));
        // The kept texel's colour is not scaled by its alpha of about 0.5: it is written as
        // opaque, with its full 200, 100 and 50.
        EXPECT_TRUE(PixelNear(pixels[1], 200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1.0f));
        ReleaseAll();
    }
}

// A camera-space surface at depth 1 facing the camera, one light in slot 0,
// the material adder colour 0.25 and no multiplier: the output is 0.25
// times the light that reaches the surface.
class DefaultShaderLightTest : public qgx_test::DefaultShaderStageTest {
protected:
    // Returns nothing because the ASSERT macros need a void function. Tests that loop over
    // programs call it once for each program, and it sets up the frame buffer, material and light
    // anew each time.
    void Prepare(uint32_t nProgram = kDefaultProgramPhong, uint32_t nShadows = 0) {
        MGL_SHADER_SWITCHES sw = Switches(nProgram);
        sw.nShadowMaps = nShadows;
        ASSERT_TRUE(Build(sw));
        MakeFrameBuffer(1, 1);
        Constant("a_vVertexNormal", 0, 0, -1, 0);
        Constant("a_vVertexMulColor", 1, 1, 1, 1);
        Constant("a_vVertexAddColor", 0, 0, 0, 0);
        I("u_bMaterialShading", 1);
        F3("u_vMaterialMulColor", 0, 0, 0);
        F3("u_vMaterialAddColor", 0.25f, 0.25f, 0.25f);
        I("u_countLight", 1);
        F3("u_vLightColor", 1, 1, 1);
        F("u_fpLightBrightness", 1.0f);
    }
    // Draws the quad and gives back one channel in the range 0 to 1. One is enough, since the
    // light and the material's adder are grey and the three channels agree.
    float Draw() {
        DrawQuad(1.0f);
        const uint32_t nPixel = ReadPixels()[0];
        return float((nPixel >> 16) & 0xFF) / 255.0f;
    }
};

TEST_F(DefaultShaderLightTest, PointLightStrengthAboveOneIsRootedAndCappedAtTwo) {
    Prepare();
    I("u_typeLighting", 4);
    // A power of 2 makes the strength k fall with the square of the distance. The surface lies at
    // depth 1, so a light at 0.75 has k = 1 / (0.25 x 0.25) = 16. The expected value is 0.25 times
    // the strength after root and cap.
    F("u_fpLightAttenuationPower", 2.0f);
    const struct {
        float zLight;
        float expected;
    } kCases[] = {
        {0.75f, 0.5f},     // 0.25 away: k = 16, min(sqrt 16, 2) = 2
        {-1.0f, 0.0625f},  // 2 away: k = 1/4
        {0.0f, 0.25f},     // 1 away: k = 1
    };
    for (const auto& c : kCases) {
        F3("u_vLightPosition", 0, 0, c.zLight);
        // One step of an 8-bit channel is allowed for, as the value went through the frame buffer.
        EXPECT_NEAR(Draw(), c.expected, 1.0f / 255) << c.zLight;
    }
}

TEST_F(DefaultShaderLightTest, SpotLightAtItsConeLimitAddsNothingAndGrowsThroughTheBand) {
    Prepare();
    I("u_typeLighting", 6);
    F3("u_vLightPosition", 0, 0, 0);
    F3("u_vLightDirection", 0, 0, 1);
    // Anything to the power 0 is 1, so distance drops out and the cone alone shapes the result.
    F("u_fpLightAttenuationPower", 0.0f);
    // The pixel lies on the light's axis, where the cosine is 1. With angle 0.5 the difference to
    // the cone limit is 0.5: over a band of 1 that is half the light, 0.125, and over a band of
    // 0.5 all of it, 0.25. The band of 0 checks that a hard edge does not turn into a division by
    // zero.
    const struct {
        float angle, gradation, expected;
    } kCases[] = {
        {1.0f, 0.0f, 0.0f},    // cone cosine difference exactly 0
        {0.5f, 0.0f, 0.25f},   // inside, no soft edge: full
        {0.5f, 1.0f, 0.125f},  // halfway through the band
        {0.5f, 0.5f, 0.25f},   // at the band's edge: full
    };
    for (const auto& c : kCases) {
        F("u_fpLightAngle", c.angle);
        F("u_fpLightGradation", c.gradation);
        EXPECT_NEAR(Draw(), c.expected, 1.0f / 255) << c.angle << " " << c.gradation;
    }
}

TEST_F(DefaultShaderLightTest, SurfaceOutsideTheShadowMapOrOverAClearedMapIsFullyLit) {
    for (uint32_t nProgram : {kDefaultProgramGouraud, kDefaultProgramPhong}) {
        SCOPED_TRACE(nProgram);
        Prepare(nProgram, 1);
        I("u_typeLighting", 2);
        F3("u_vLightDirection", 0, 0, 1);
        I("u_iEnableShadowmap", 0);
        I("u_samplerShadowmap", 1);
        F2("u_vShadowmapUnit", 0.25f, 0.25f);
        F("u_fpShadowmapFixErrorGap", 0.99f);
        F("u_fpShadowmapVarErrorGap", 0.0f);
        // The point (0, 0, 1) falls at (0.5, 0.5) of the map with depth 1.
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // The fourth element of the first row is a shift along x: by 3 it carries the surface far
        // past the map's edge while its depth stays 1.
        const float outside[16] = {1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        M4("u_mat4PerspectiveShadowmap", identity);
        std::vector<float> depths(4 * 4 * 4, 0.0f);  // an occluder over the whole map
        MakeTexture(4, 4, GL_RGBA32F, GL_FLOAT, depths.data(), 1);
        M4("u_mat4ModelViewShadowmap", identity);
        // The shadowed case comes first because it shows that the map is really sampled. Without
        // it, the lit results that follow would also pass with shadows switched off.
        EXPECT_NEAR(Draw(), 0.0f, 1.0f / 255) << "in shadow";
        M4("u_mat4ModelViewShadowmap", outside);
        EXPECT_NEAR(Draw(), 0.25f, 1.0f / 255) << "outside the map";
        // The largest depth, 1, stands for a map nothing was drawn into. The surface also has
        // depth 1, so it must not count as lying behind it.
        std::vector<float> cleared(4 * 4 * 4, 1.0f);
        MakeTexture(4, 4, GL_RGBA32F, GL_FLOAT, cleared.data(), 1);
        M4("u_mat4ModelViewShadowmap", identity);
        EXPECT_NEAR(Draw(), 0.25f, 1.0f / 255) << "cleared map";
        I("u_iEnableShadowmap", -1);
        EXPECT_NEAR(Draw(), 0.25f, 1.0f / 255) << "no shadow map";
        ReleaseAll();
    }
}

TEST_F(DefaultShaderLightTest, FogStartsAtTheNearDepth) {
    for (uint32_t nProgram : {kDefaultProgramGouraud, kDefaultProgramPhong}) {
        SCOPED_TRACE(nProgram);
        Prepare(nProgram);
        // Without a light, white ambient light times the adder colour gives an even 0.25 to be
        // fogged.
        I("u_countLight", 0);
        F3("u_vLightAmbientColor", 1, 1, 1);  // the adder colour alone: 0.25
        I("u_bEnableFog", 1);
        F3("u_rgbFogColor", 1, 0, 0);
        // The surface lies beyond the near depth by 0, 0.5 and 6 in the three draws, so with a
        // distance of 1 the fog's share is 0, one half, and 6 held down to 1.
        F("u_zFogDistance", 1.0f);
        F("u_zFogNear", 1.0f);  // the surface lies at depth 1
        DrawQuad(1.0f);
        EXPECT_TRUE(PixelNear(ReadPixels()[0], 0.25f, 0.25f, 0.25f, 1.0f));
        F("u_zFogNear", 0.5f);  // half way: 0.25 x 0.5 + red x 0.5
        DrawQuad(1.0f);
        EXPECT_TRUE(PixelNear(ReadPixels()[0], 0.625f, 0.125f, 0.125f, 1.0f));
        F("u_zFogNear", -5.0f);  // beyond the far distance: the fog colour
        DrawQuad(1.0f);
        EXPECT_TRUE(PixelNear(ReadPixels()[0], 1.0f, 0.0f, 0.0f, 1.0f));
        ReleaseAll();
    }
}

// ---- golden pictures ----------------------------------------------------------

namespace {

// The scene in camera space (the camera looks along +z from the origin):
// a textured ground at y = -2 and a textured square at y = -1 above it, lit
// by a light shining straight down that casts shadow map 1 (made here from
// the two surfaces' depths as seen from above), with fog from depth 3.
constexpr int32_t kGoldenSize = 64;
// The map spans four units, so a texel is 4 / 32 = 0.125 units wide and the square of one unit
// covers 8 x 8 texels.
constexpr int32_t kGoldenMapSize = 32;

// Shadow-map space from camera space: x over [-2, 2] and z over [2, 6]
// across the map, depth (3 - y) / 8.
const float kGoldenMapView[16] = {0.5f, 0, 0, 0, 0, 0, 0.5f, -2, 0, -0.25f, 0, -0.25f, 0, 0, 0, 1};

std::vector<float> GoldenShadowMap() {
    std::vector<float> texels(size_t(kGoldenMapSize) * kGoldenMapSize * 4, 0.0f);
    for (int32_t j = 0; j < kGoldenMapSize; ++j) {
        for (int32_t i = 0; i < kGoldenMapSize; ++i) {
            // Sampled at texel centres: column 12 lies at x = -0.4375, inside the square, and
            // column 11 at -0.5625, outside. The square fills columns 12 to 19 and rows 8 to 15,
            // with no centre on its edge.
            const float x = 4.0f * (float(i) + 0.5f) / kGoldenMapSize - 2.0f;
            const float z = 4.0f * (float(j) + 0.5f) / kGoldenMapSize + 2.0f;
            const bool bSquare = std::fabs(x) <= 0.5f && z >= 3.0f && z <= 4.0f;
            // Depth (3 - y) / 8 gives 4/8 for the square at y = -1 and 5/8 for the ground at y =
            // -2. Changing either height in the scene means changing these two as well. Depth goes
            // into red, and the other channels stay 0.
            texels[(size_t(j) * kGoldenMapSize + i) * 4] = bSquare ? 0.5f : 0.625f;
        }
    }
    return texels;
}

std::vector<uint8_t> GoldenChecker() {
    std::vector<uint8_t> texels;
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            // Whole-number division groups the texels in cells of 2 x 2: texel (1, 1) counts 0 + 0
            // and is light, texel (2, 1) counts 1 + 0 and is dark.
            const bool bLight = ((x / 2) + (y / 2)) % 2 == 0;
            const uint8_t c[4] = {uint8_t(bLight ? 230 : 60), uint8_t(bLight ? 200 : 90),
                                  uint8_t(bLight ? 120 : 160), 255};
            texels.insert(texels.end(), c, c + 4);
        }
    }
    return texels;
}

// At most 0.5% of the pixels more than 2/255 away in a channel.
void CheckDefaultShaderGolden(const std::string& name, const std::vector<uint32_t>& pixels) {
    SCOPED_TRACE(name);
    // The picture is saved before any comparison, so it is there to look at when the comparison
    // fails and to be copied when the golden is renewed.
    const std::string artefact = qgx_test::SaveArtefactPng(name, pixels, kGoldenSize, kGoldenSize);
    ASSERT_FALSE(artefact.empty());
    const std::filesystem::path golden =
        std::filesystem::path(QGX_TEST_DATA_DIR) / "common/graphics/opengl/golden" / name;
    // With the variable set to exactly 1 the saved picture becomes the new golden and the function
    // returns without comparing, so such a run proves nothing about the picture.
    const char* pszUpdate = std::getenv("QGX_UPDATE_GOLDEN");
    if (pszUpdate != nullptr && std::string(pszUpdate) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        std::filesystem::copy_file(artefact, golden,
                                   std::filesystem::copy_options::overwrite_existing);
        return;
    }
    const std::vector<uint32_t> expected =
        qgx_test::ReadArtefactPng(golden.string(), kGoldenSize, kGoldenSize);
    // A result of another size than the drawn picture stops the check here, before the loop
    // indexes both by the same i.
    ASSERT_EQ(expected.size(), pixels.size()) << "no golden " << golden;
    size_t nBeyond = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int d =
                std::abs(int((pixels[i] >> shift) & 0xFF) - int((expected[i] >> shift) & 0xFF));
            if (d > 2) {
                ++nBeyond;
                // Leaving at the first channel that is off counts a pixel once, however many of
                // its four channels differ.
                break;
            }
        }
    }
    // The half percent in whole numbers: of 64 x 64 = 4096 pixels, 20 may differ (20 x 200 = 4000)
    // and 21 may not (4200).
    EXPECT_LE(nBeyond * 200, pixels.size()) << nBeyond << " pixels differ";
}

}  // namespace

TEST_F(DefaultShaderFragmentStageTest, GoldenLitTexturedFoggedSceneWithAShadowMap) {
    // Indexed by the program number at the end of the loop, so the order must follow the values of
    // the three program constants.
    const char* kNames[3] = {"default_shader_unlit.png", "default_shader_gouraud.png",
                             "default_shader_phong.png"};
    for (uint32_t nProgram : {kDefaultProgramUnlit, kDefaultProgramGouraud, kDefaultProgramPhong}) {
        SCOPED_TRACE(nProgram);
        MGL_SHADER_SWITCHES sw = Switches(nProgram);
        sw.nShadowMaps = 1;
        ASSERT_TRUE(Build(sw));
        MakeFrameBuffer(kGoldenSize, kGoldenSize, 0.1f, 0.1f, 0.15f, 1.0f, true);
        // Perspective: focal 1.5, depths 1 to 10 (depth grows with z).
        const float perspective[16] = {1.5f, 0, 0,         0,          0, 1.5f, 0, 0,
                                       0,    0, 11.0f / 9, -20.0f / 9, 0, 0,    1, 0};
        const std::vector<uint8_t> checker = GoldenChecker();
        MakeTexture(8, 8, GL_RGBA8, GL_UNSIGNED_BYTE, checker.data(), 0);
        const std::vector<float> map = GoldenShadowMap();
        MakeTexture(kGoldenMapSize, kGoldenMapSize, GL_RGBA32F, GL_FLOAT, map.data(), 1);
        I("u_bMaterialShading", 1);
        I("u_bMaterialTexture", 1);
        I("u_samplerMaterialTexture", 0);
        // The checker has eight texels a side, and the coordinates below count texels.
        F2("u_vMaterialTextureScale", 1.0f / 8, 1.0f / 8);
        F3("u_vMaterialMulColor", 0.9f, 0.9f, 0.9f);
        F3("u_vMaterialAddColor", 0, 0, 0);
        F("u_fMaterialAmbient", 0.25f);
        F("u_fMaterialSpecular", 0.5f);
        F("u_fMaterialSpecularPow", 8.0f);
        I("u_countLight", 1);
        I("u_typeLighting", 2);
        F3("u_vLightColor", 1.0f, 0.95f, 0.85f);
        F("u_fpLightBrightness", 0.8f);
        F3("u_vLightDirection", 0, -1, 0);
        I("u_iEnableShadowmap", 0);
        I("u_samplerShadowmap", 1);
        F2("u_vShadowmapUnit", 1.0f / kGoldenMapSize, 1.0f / kGoldenMapSize);
        F("u_fpShadowmapFixErrorGap", 0.99f);
        F("u_fpShadowmapVarErrorGap", 0.0f);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        M4("u_mat4PerspectiveShadowmap", identity);
        M4("u_mat4ModelViewShadowmap", kGoldenMapView);
        I("u_bEnableFog", 1);
        F3("u_rgbFogColor", 0.55f, 0.6f, 0.7f);
        F("u_zFogNear", 3.0f);
        F("u_zFogDistance", 1.0f / 5);
        // The third row gives depth (11/9 z - 20/9) / z, which is -1 at z = 1 and 1 at z = 10, the
        // ends of the clip range.
        m_pShader->SetPerspectiveMatrix(perspective);
        Constant("a_vVertexNormal", 0, 1, 0, 0);
        Constant("a_vVertexMulColor", 1, 1, 1, 1);
        Constant("a_vVertexAddColor", 0, 0, 0, 0);
        // Ground, then the square above it.
        const float ground[18] = {-2, -2, 2, 2, -2, 2, 2, -2, 6, -2, -2, 2, 2, -2, 6, -2, -2, 6};
        const float square[18] = {-0.5f, -1, 3, 0.5f, -1, 3, 0.5f,  -1, 4,
                                  -0.5f, -1, 3, 0.5f, -1, 4, -0.5f, -1, 4};
        // The ground's 16 texels run twice through the 8-texel checker, so the texture has to
        // repeat. The square shows it once over one unit, at twice the ground's texel density.
        const float groundCoords[12] = {0, 0, 16, 0, 16, 16, 0, 0, 16, 16, 0, 16};
        const float squareCoords[12] = {0, 0, 8, 0, 8, 8, 0, 0, 8, 8, 0, 8};
        Attribute("a_vVertexPosition", 3, ground);
        Attribute("a_vTextureCoord", 2, groundCoords);
        m_gl.DrawArrays(GL_TRIANGLES, 0, 6);
        // The attributes are replaced after the ground's draw has been issued. Everything else,
        // the upward normal included, serves both surfaces.
        Attribute("a_vVertexPosition", 3, square);
        Attribute("a_vTextureCoord", 2, squareCoords);
        m_gl.DrawArrays(GL_TRIANGLES, 0, 6);
        CheckDefaultShaderGolden(kNames[nProgram], ReadPixels());
        ReleaseAll();
    }
}
