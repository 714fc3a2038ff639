// The view state: fitting, viewports, projections and the z conversions;
// the colour, rectangle and matrix routines.
#include "common/graphics/opengl/mgl_opengl_view_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "support/opengl_test_context.h"
#include "support/shader_test_program.h"

using namespace MirelGL;

namespace {

using Rect = std::array<int32_t, 4>;

// Copies the four values into a std::array, so that one EXPECT_EQ compares the whole viewport with
// an expected Rect; a raw array would be compared by address.
Rect Viewport(const MGLOpenGLViewState& v) {
    return {v.m_viewport[0], v.m_viewport[1], v.m_viewport[2], v.m_viewport[3]};
}

// Records what a program is handed.
class RecordingProgram : public qgx_test::TestShaderProgram {
public:
    RecordingProgram() : TestShaderProgram(nullptr) {}
    // The matrix is copied, so tests can read it after the call. The counters tell the projections
    // apart: the orthographic one sends a matrix but no screen parameters, the perspective one
    // makes one screen parameter call as well.
    void SetPerspectiveMatrix(const float* p) override {
        ++m_nMatrices;
        std::copy(p, p + 16, m_matrix);
    }
    void SetScreenParameter(float x, float y, float f) override {
        ++m_nScreens;
        m_screen[0] = x;
        m_screen[1] = y;
        m_screen[2] = f;
    }
    void SetModelViewMatrix(const float* p, int) override { std::copy(p, p + 16, m_modelView); }
    int m_nMatrices = 0, m_nScreens = 0;
    float m_matrix[16] = {}, m_screen[3] = {}, m_modelView[16] = {};
};

// Clip-space point of (x, y, z, 1).
void Apply(const float* m, float x, float y, float z, float* out) {
    // Matrices are row-major with the translation in elements 3, 7 and 11. The result isn't
    // divided by w, so a caller checking a perspective projection must divide by out[3] itself.
    for (int i = 0; i < 4; ++i) {
        out[i] = m[4 * i] * x + m[4 * i + 1] * y + m[4 * i + 2] * z + m[4 * i + 3];
    }
}

// Tests that read state back with glGet need the live context of this fixture; the plain ViewState
// tests run without it and hand their projections to a RecordingProgram.
class ViewStateGLTest : public qgx_test::OpenGLContextTest {};

}  // namespace

TEST(ViewState, FitsTheRenderAreaIntoTheWindow) {
    struct Case {
        int32_t ww, wh, rw, rh;
        bool rotate;
        Rect viewport;
        bool rotated;
    };
    // The area keeps its aspect ratio and is centred. Without rotation, 640 x 480 in a 480 x 800
    // window scales by 480 / 640 = 0.75 to 480 x 360, leaving (800 - 360) / 2 = 220 below and
    // above. With rotation allowed it turns to 480 x 640 at full scale, leaving 80.
    const Case cases[] = {
        {800, 480, 640, 480, false, {80, 0, 640, 480}, false},
        {640, 960, 640, 480, false, {0, 240, 640, 480}, false},
        {480, 800, 640, 480, true, {0, 80, 480, 640}, true},
        {480, 800, 640, 480, false, {0, 220, 480, 360}, false},
        {800, 480, 0, -3, false, {160, 0, 480, 480}, false},  // render size below 1 becomes 1
    };
    for (const Case& c : cases) {
        MGLOpenGLViewState v;
        v.m_nWindowWidth = c.ww;
        v.m_nWindowHeight = c.wh;
        v.m_nRenderWidth = c.rw;
        v.m_nRenderHeight = c.rh;
        v.m_bRotationAllowed = c.rotate;
        v.UpdateLayout();
        EXPECT_EQ(Viewport(v), c.viewport) << c.ww << "x" << c.wh;
        EXPECT_EQ(v.m_bRotated != 0, c.rotated);
    }
}

TEST(ViewState, WindowToRenderInvertsRenderToWindow) {
    MGLOpenGLViewState v;
    v.m_nWindowWidth = 480;
    v.m_nWindowHeight = 800;
    v.m_bRotationAllowed = 1;
    v.UpdateLayout();
    // Both transforms hold six values: x' = f[0]x + f[2]y + f[4] and y' = f[1]x + f[3]y + f[5].
    // The portrait window with rotation allowed makes the layout turn, so the inverse is tried on
    // more than a scale and an offset.
    const float* f = v.m_renderToWindow;
    const float* g = v.m_windowToRender;
    const float x = 123.0f, y = 45.0f;
    const float wx = f[0] * x + f[2] * y + f[4], wy = f[1] * x + f[3] * y + f[5];
    EXPECT_NEAR(g[0] * wx + g[2] * wy + g[4], x, 1e-3);
    EXPECT_NEAR(g[1] * wx + g[3] * wy + g[5], y, 1e-3);
    EXPECT_EQ(v.m_rotation[4], 480.0f);
}

TEST(ViewState, RoutinesOnColoursRectanglesAndMatrices) {
    EXPECT_EQ(mglAddColorSaturated(0x40302010, 0x04030201), 0x44332211u);
    // Each byte saturates by itself: 0x80 + 0x80 = 0x100 is clamped to 0xFF and no carry reaches
    // the next channel.
    EXPECT_EQ(mglAddColorSaturated(0x80808080, 0x80808080), 0xFFFFFFFFu);
    uint32_t pair[2] = {0x204080FF, 0x204080FF};
    // The factor is in 256ths, so 256 leaves colours as they are, and 128 halves them rounding
    // down: 0xFF * 128 / 256 = 127.5 becomes 0x7F.
    mglScaleColorPair(pair, 256);
    EXPECT_EQ(pair[0], 0x204080FFu);
    mglScaleColorPair(pair, 128);
    EXPECT_EQ(pair[0], 0x1020407Fu);  // (0xFF, 0x80, 0x40, 0x20) -> (0x7F, 0x40, 0x20, 0x10)
    EXPECT_EQ(pair[1], 0x1020407Fu);
    EXPECT_EQ(mglScaleColor(0x204080FF, 128), 0x1020407Fu);
    EXPECT_EQ(mglScaleColor(0x204080FF, 256), 0x204080FFu);
    // Rectangles here are edges, not sizes: the union takes the smaller of the first two values
    // and the larger of the last two, and is written into the first argument.
    int32_t a[4] = {10, 20, 30, 40};
    const int32_t b[4] = {5, 25, 35, 30};
    mglUnionRect(a, b);
    EXPECT_EQ((Rect{a[0], a[1], a[2], a[3]}), (Rect{5, 20, 35, 40}));
    double m[16] = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const double t[16] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
    // The product m * t replaces m. The order matters: t * m would leave 5 in m[3] instead of 17.
    mglMultiplyMatrix4(m, t);
    EXPECT_EQ(m[3], 17.0);  // 1*5 + 2*6
    float f[16];
    mglMatrixToFloat(f, m);
    EXPECT_EQ(f[3], 17.0f);
    const double r[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float g[16];
    // The nine rotation values fill the upper left 3 x 3 part row by row, so r[3] = 4 lands in
    // g[4], and the offsets go into the last column.
    mglMakeMatrixFromRotation(g, r, 10, 11, 12);
    EXPECT_EQ(g[4], 4.0f);
    EXPECT_EQ(g[7], 11.0f);
    EXPECT_EQ(g[15], 1.0f);
    float h[16];
    std::copy(g, g + 16, h);
    EXPECT_FALSE(mglDiffersMatrix3x3(g, h));
    h[3] = 99.0f;  // outside the 3 x 3 part
    EXPECT_FALSE(mglDiffersMatrix3x3(g, h));
    h[10] = 0.5f;
    EXPECT_TRUE(mglDiffersMatrix3x3(g, h));
    // One extra element filled with 7 serves as a guard that shows a write past the block.
    float light[kLightParameterWords + 1];
    std::fill(light, light + kLightParameterWords + 1, 7.0f);
    mglInitLightParameter(light);
    for (uint32_t i = 0; i < kLightParameterWords; ++i) {
        EXPECT_EQ(light[i], i == 3 ? 1.0f : 0.0f) << i;
    }
    EXPECT_EQ(light[kLightParameterWords], 7.0f);  // nothing beyond the block
}

TEST(ViewState, OrthoProjectionMapsTheBoundsToClipSpace) {
    MGLOpenGLViewState v;
    RecordingProgram program;
    v.SetOrthoProjection(&program);
    EXPECT_EQ(program.m_nMatrices, 1);
    EXPECT_EQ(program.m_nScreens, 0);
    EXPECT_EQ(v.m_bOrtho, 1);
    float p[4];
    Apply(v.m_projection, 0, 0, 0, p);
    EXPECT_NEAR(p[0], -1.0f, 1e-6);
    EXPECT_NEAR(p[1], 1.0f, 1e-6);  // top 0 maps to +1
    Apply(v.m_projection, 640, 480, 0, p);
    EXPECT_NEAR(p[0], 1.0f, 1e-6);
    EXPECT_NEAR(p[1], -1.0f, 1e-6);
}

TEST(ViewState, ZAndDepthRoundTrip) {
    for (bool bPerspective : {false, true}) {
        MGLOpenGLViewState v;
        v.m_bZRange = 1;
        v.m_rNear = 10.0f;
        v.m_rFar = 100000.0f;
        RecordingProgram program;
        if (bPerspective) {
            v.SetPerspectiveProjection(&program, 512.0f, 1.0f, 320.0f, 240.0f);
            EXPECT_EQ(program.m_nScreens, 1);
            EXPECT_EQ(v.m_bOrtho, 0);
        } else {
            v.SetOrthoProjection(&program);
        }
        // The values run from the near bound to just short of the far one, so both ends of the
        // range are converted.
        std::vector<float> pixels = {10.0f, 11.5f, 100.0f, 2500.0f, 99999.0f, 42.0f};
        const std::vector<float> original = pixels;
        MGLImageBuffer buffer{};
        buffer.format = formatZ;
        buffer.depth = 32;
        buffer.width = 3;
        buffer.height = 2;
        buffer.pitchPixel = 4;
        // pitchLine is in bytes: three 4-byte floats make 12, so the two rows lie in the vector
        // without a gap.
        buffer.pitchLine = 12;
        buffer.pImage = reinterpret_cast<uint8_t*>(pixels.data());
        ASSERT_EQ(v.ZBufferToDepth(buffer), 0);
        // Without this check, two conversions that did nothing would pass the round trip.
        EXPECT_NE(pixels, original);
        ASSERT_EQ(v.DepthToZBuffer(buffer), 0);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // The tolerance is relative, 0.2 percent of the value, because float depth loses z
            // precision towards the far end: 5 at 2500, but only 0.02 at 10.
            EXPECT_NEAR(pixels[i], original[i], std::fabs(original[i]) * 2e-3) << bPerspective;
        }
        // Only 32-bit formatZ buffers are converted; another depth or format returns 1.
        buffer.depth = 16;
        EXPECT_EQ(v.ZBufferToDepth(buffer), 1);
        buffer.depth = 32;
        buffer.format = formatDefaultRGBA;
        EXPECT_EQ(v.DepthToZBuffer(buffer), 1);
    }
}

TEST(ViewState, PerspectiveCentreLandsInTheMiddle) {
    MGLOpenGLViewState v;
    v.m_bZRange = 1;
    RecordingProgram program;
    v.SetPerspectiveProjection(&program, 512.0f, 1.0f, 320.0f, 240.0f);
    float p[4];
    Apply(v.m_projection, 0, 0, 1000, p);  // on the axis
    EXPECT_NEAR(p[0] / p[3], 0.0f, 1e-6);
    EXPECT_NEAR(p[1] / p[3], 0.0f, 1e-6);
    // At z = 512, equal to the focal length, x = 320 projects 320 pixels right of the centre at
    // 320, which is the edge at 640 and so +1.
    Apply(v.m_projection, 320, 0, 512, p);  // the right edge at the focal distance
    EXPECT_NEAR(p[0] / p[3], 1.0f, 1e-5);
    EXPECT_EQ(program.m_screen[2], 512.0f);
}

TEST_F(ViewStateGLTest, FullRectangleBehavesAsNone) {
    MGLOpenGLViewState v;
    v.UpdateLayout();
    // Rectangles given to SetViewport are x, y, width and height. One covering the whole render
    // area leaves m_bSubRect clear and restores the centred viewport of the layout.
    const int32_t whole[4] = {0, 0, 640, 480};
    v.SetViewport(whole);
    EXPECT_EQ(v.m_bSubRect, 0);
    GLint viewport[4];
    g_mglgl.glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ((Rect{viewport[0], viewport[1], viewport[2], viewport[3]}), (Rect{80, 0, 640, 480}));
    const int32_t part[4] = {10, 20, 320, 240};
    v.SetViewport(part);
    EXPECT_EQ(v.m_bSubRect, 1);
    // The right edge is 10 + 320. The GL viewport takes the part's own x and y, without the
    // layout's offset of 80.
    EXPECT_EQ(v.m_rRight, 330.0f);
    EXPECT_EQ(v.m_subRect[0], 2.0f);
    g_mglgl.glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ((Rect{viewport[0], viewport[1], viewport[2], viewport[3]}), (Rect{10, 20, 320, 240}));
    v.SetViewport(nullptr);
    EXPECT_EQ(v.m_bSubRect, 0);
}

TEST_F(ViewStateGLTest, FixedFunctionStacksAndTheContextHearOfProjections) {
    MGLOpenGLViewState v;
    // A null program sends the matrices to the fixed-function stacks instead.
    v.SetOrthoProjection(nullptr);
    EXPECT_EQ(m_pContext->m_pCurrentViewState, &v);
    float loaded[16];
    g_mglgl.glGetFloatv(GL_PROJECTION_MATRIX, loaded);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // OpenGL returns matrices column by column while m_projection is stored by rows, hence
            // the swapped indices.
            EXPECT_FLOAT_EQ(loaded[4 * j + i], v.m_projection[4 * i + j]);
        }
    }
    // Flipping y mirrors the picture and reverses the winding of triangles, so the front face must
    // change to clockwise along with it, or culling would drop the wrong side.
    v.SetModelView(nullptr, true);
    g_mglgl.glGetFloatv(GL_MODELVIEW_MATRIX, loaded);
    EXPECT_EQ(loaded[5], -1.0f);
    GLint nFront = 0;
    g_mglgl.glGetIntegerv(GL_FRONT_FACE, &nFront);
    EXPECT_EQ(nFront, GL_CW);
    RecordingProgram program;
    // The front face is set when a program takes the matrix too, so the unflipped call brings back
    // counter-clockwise.
    v.SetModelView(&program, false);
    EXPECT_EQ(program.m_modelView[5], 1.0f);
    g_mglgl.glGetIntegerv(GL_FRONT_FACE, &nFront);
    EXPECT_EQ(nFront, GL_CCW);
    EXPECT_TRUE(mglCheckGLCall("view state"));
}
