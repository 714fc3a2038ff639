// The direct OpenGL renderer on llvmpipe: clears, fills, images and meshes
// into texture targets read back into their images; blend functions, draw
// buffers, front faces and program choice through recorded entry points;
// the fixed-function fallback.
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/s3d/s3d_material.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using renderer_test::CallRecorder;
using renderer_test::TestImage;

namespace {

// These tests check the direct renderer in two ways: by the pixels that reach a 16 by 16 image and
// by the OpenGL calls made on the way. The fixture supplies a renderer and a target, and a test
// attaches them, paints, then reads through At, which finishes the frame first. A CallRecorder
// logs entry points while it lives, so its place in a test decides which calls are counted. Image
// and triangle batches hold drawing back, so several checks depend on whether a finish or another
// operation has already sent them. The tests of the fixed-function path build their own renderers
// after changing the global GLSL switch.
constexpr int32_t kDirectSize = 16;

class DirectRendererTest : public qgx_test::OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        // Without a context no renderer is created, and TearDown has to cope with the null
        // pointer.
        if (m_pContext == nullptr) {
            return;
        }
        ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
        m_pRenderer = std::make_unique<S3DOpenGLDirectlyRenderer>();
        m_pTarget = std::make_unique<TestImage>(kDirectSize, kDirectSize);
        m_pTarget->Fill(0);
    }
    void TearDown() override {
        if (m_pRenderer != nullptr) {
            // The renderer lets go of the target image while that image still exists.
            m_pRenderer->DetachTargetImage();
        }
        // Destroyed before the base tear-down, because the renderer works on the fixture's
        // context.
        m_pRenderer.reset();
        OpenGLContextTest::TearDown();
    }
    void Attach() {
        // A fatal assertion needs a function returning void, and it leaves this helper, not the
        // calling test.
        ASSERT_EQ(m_pRenderer->AttachTargetImage(m_pTarget->get(), nullptr, nullptr), 0);
    }
    // Finishes and returns the target's pixel.
    uint32_t At(int32_t x, int32_t y) {
        // Batched drawing and the read-back into the image are complete only after the finish.
        // Once At has run, further pixels of the same frame can be read with Get directly.
        m_pRenderer->Finish();
        return m_pTarget->Get(x, y);
    }

    // Members are destroyed in reverse order, so the target would go before the renderer. TearDown
    // resets the renderer explicitly to avoid that.
    std::unique_ptr<S3DOpenGLDirectlyRenderer> m_pRenderer;
    std::unique_ptr<TestImage> m_pTarget;
};

// An image of one premultiplied colour.
std::unique_ptr<TestImage> SolidImage(int32_t w, int32_t h, uint32_t argb) {
    auto p = std::make_unique<TestImage>(w, h);
    p->Fill(argb);
    return p;
}

}  // namespace

TEST_F(DirectRendererTest, ClearFlagsSelectColourAndDepth) {
    Attach();
    struct Row {
        uint64_t nFlags;
        GLbitfield nMask;
    };
    // Flags of 0 mean both buffers, the same as naming both. A single flag limits the clear to its
    // buffer.
    const Row rows[] = {
        {0, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT},
        {clearTargetColor, GL_COLOR_BUFFER_BIT},
        {clearTargetZBuffer, GL_DEPTH_BUFFER_BIT},
        {clearTargetColor | clearTargetZBuffer, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nFlags);
        // One recorder per row, made after the attach: the check for exactly one clear needs a log
        // free of other calls.
        CallRecorder recorder;
        recorder.RecordAll();
        EXPECT_EQ(m_pRenderer->FillClearTarget(0xFF102030, row.nFlags), 0);
        const auto clears = CallRecorder::Of(CallRecorder::tagClear);
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0][0], uint64_t(row.nMask));
    }
    // The colour reaches the image.
    m_pRenderer->FillClearTarget(0xFF102030, clearTargetColor);
    EXPECT_EQ(At(3, 5), 0xFF102030u);
    // White is passed but the flag selects depth alone, so the pixel must keep the colour of the
    // clear before.
    m_pRenderer->FillClearTarget(0xFFFFFFFF, clearTargetZBuffer);
    EXPECT_EQ(At(3, 5), 0xFF102030u);
}

TEST_F(DirectRendererTest, FillsBlendPremultipliedAndHonourTheTransformation) {
    Attach();
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    // Red covers pixels 0 to 7. The green square covers 4 to 11, so (5, 5) tests the blend over
    // red and (10, 10) the blend over black.
    m_pRenderer->FillRectangle(0, 0, 8, 8, 0xFFFF0000, 0, 0);
    // Half-transparent green (premultiplied) over red.
    m_pRenderer->FillRectangle(4, 4, 8, 8, 0x80008000, 0, 0);
    m_pRenderer->PushTransformation();
    // Moves drawing 10 pixels to the right: the square at 0 to 1 lands on columns 10 and 11, which
    // leaves (13, 1) black.
    m_pRenderer->SetTransformation(MGLAffine(1, 0, 0, 1, 10, 0), 0);
    m_pRenderer->FillRectangle(0, 0, 2, 2, 0xFF0000FF, 0, 0);
    m_pRenderer->PopTransformation();
    EXPECT_EQ(At(1, 1), 0xFFFF0000u);
    // Red keeps 255 * (1 - 128/255) = 127, or 0x7F, and green adds 0x80. The tolerance of 1 allows
    // for rounding in the driver.
    EXPECT_LE(renderer_test::ChannelDifference(m_pTarget->Get(5, 5), 0xFF7F8000u), 1);
    EXPECT_LE(renderer_test::ChannelDifference(m_pTarget->Get(10, 10), 0xFF008000u), 1);
    EXPECT_EQ(m_pTarget->Get(10, 1), 0xFF0000FFu);
    EXPECT_EQ(m_pTarget->Get(13, 1), 0xFF000000u);
    qgx_test::SaveArtefactPng("opengl_direct_fills.png", m_pTarget->Pixels(), kDirectSize,
                              kDirectSize);
}

TEST_F(DirectRendererTest, TextureTargetFlipsThePictureAndTurnsFrontFacesClockwise) {
    // Created before the attach, because the front face is set while the target is being attached.
    CallRecorder recorder;
    recorder.RecordAll();
    Attach();
    const auto faces = CallRecorder::Of(CallRecorder::tagFrontFace);
    ASSERT_FALSE(faces.empty());
    // Turning the picture upside down reverses the winding of every triangle, so front faces must
    // be declared clockwise to stay front faces.
    EXPECT_EQ(faces.back()[0], uint64_t(GL_CW));
    EXPECT_TRUE(m_pRenderer->IsFlipped());
    // The image's top row stays its top row.
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    // Only the two top rows are filled. An unwanted flip would show as white in row 15 and black
    // in row 0.
    m_pRenderer->FillRectangle(0, 0, kDirectSize, 2, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(At(7, 0), 0xFFFFFFFFu);
    EXPECT_EQ(m_pTarget->Get(7, 1), 0xFFFFFFFFu);
    EXPECT_EQ(m_pTarget->Get(7, 2), 0xFF000000u);
    EXPECT_EQ(m_pTarget->Get(7, kDirectSize - 1), 0xFF000000u);
}

TEST_F(DirectRendererTest, ZOrderedFillAtHalfDepthInsideA3DBlockDrawsNothing) {
    Attach();
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    // The z order matters inside a 3D block, so the fill below is made between Begin and End.
    m_pRenderer->Begin3DRenderer(0);
    {
        CallRecorder recorder;
        recorder.RecordAll();
        // Drawing nothing is still a success: the return value is 0 and only the empty log shows
        // that the fill was dropped.
        EXPECT_EQ(m_pRenderer->FillRectangle(0, 0, 8, 8, 0xFFFFFFFF, 0.5, paintWithZOrder), 0);
        EXPECT_TRUE(CallRecorder::Of(CallRecorder::tagDrawArrays).empty());
        // Without the z order the fill lands at the screen distance.
        EXPECT_EQ(m_pRenderer->FillRectangle(0, 0, 8, 8, 0xFFFFFFFF, 0.5, 0), 0);
        EXPECT_EQ(CallRecorder::Of(CallRecorder::tagDrawArrays).size(), 1u);
    }
    m_pRenderer->End3DRenderer(0);
    // The white comes from the second fill, the one without the z order.
    EXPECT_EQ(At(2, 2), 0xFFFFFFFFu);
}

TEST_F(DirectRendererTest, PaintFunctionsBecomeBlendFunctions) {
    Attach();
    auto pImage = SolidImage(4, 4, 0xFF808080);
    struct Row {
        uint32_t nFlags;
        GLenum nSource, nDestination;
        uint32_t argbExpected;  // over 0xFF40C0FF
    };
    // Worked over 0xFF40C0FF with grey 0x80: multiplying gives 0x40 * 0x80 / 0xFF = 0x20 for red,
    // adding gives 0x40 + 0x80 = 0xC0, and green and blue saturate at 0xFF. The opaque source
    // makes flags 0 and the move give the same pixel, as it does for the two add rows, so only the
    // recorded factors tell those apart.
    const Row rows[] = {
        {0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, 0xFF808080},
        {paintFunctionMul, GL_ZERO, GL_SRC_COLOR, 0xFF206080},
        {paintFunctionAdd, GL_ONE, GL_ONE, 0xFFC0FFFF},
        {paintFunctionMove, GL_ONE, GL_ZERO, 0xFF808080},
        {paintFunctionAdd | paintApplyAlphaMul, GL_SRC_ALPHA, GL_ONE, 0xFFC0FFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nFlags);
        m_pRenderer->FillClearTarget(0xFF40C0FF, 0);
        CallRecorder recorder;
        recorder.RecordAll();
        MGLPaintParam param{};
        param.nFlags = row.nFlags;
        // The 4 by 4 image covers pixels 2 to 5, so (3, 3) is blended and (0, 0) keeps the
        // background.
        param.ptPaint = MGLPoint{2, 2};
        ASSERT_EQ(m_pRenderer->DrawImage(param, pImage->get(), nullptr), 0);
        // Read before At finishes the frame: the blend function is set during DrawImage itself.
        // The last entry counts, as it is the one in force for the image.
        const auto blends = CallRecorder::Of(CallRecorder::tagBlend);
        ASSERT_FALSE(blends.empty());
        EXPECT_EQ(blends.back()[0], uint64_t(row.nSource));
        EXPECT_EQ(blends.back()[1], uint64_t(row.nDestination));
        EXPECT_LE(renderer_test::ChannelDifference(At(3, 3), row.argbExpected), 1)
            << std::hex << m_pTarget->Get(3, 3);
        EXPECT_EQ(m_pTarget->Get(0, 0), 0xFF40C0FFu);
    }
}

TEST_F(DirectRendererTest, ColourMulApplyTintsTheImage) {
    Attach();
    auto pImage = SolidImage(4, 4, 0xFFFFFFFF);
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    MGLPaintParam param{};
    param.nFlags = paintApplyColorMul;
    // White multiplied by this colour leaves red. Its top byte is 0, yet the result stays opaque,
    // so the tint does not touch alpha.
    param.rgbColorParam = 0x00FF0000;
    ASSERT_EQ(m_pRenderer->DrawImage(param, pImage->get(), nullptr), 0);
    EXPECT_EQ(At(1, 1), 0xFFFF0000u);
    // The paint point is zero from the initialiser, so the image ends at pixel 3 and this one is
    // background.
    EXPECT_EQ(m_pTarget->Get(5, 5), 0xFF000000u);
}

TEST_F(DirectRendererTest, MeshOfTwoByOneCellsDrawsTwelveIndices) {
    Attach();
    auto pImage = SolidImage(8, 4, 0xFF00FF00);
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    // A grid of 2 by 1 cells needs 3 by 2 points, given row by row from the top.
    const MGLVector2D mesh[6] = {{0, 0}, {4, 0}, {8, 0}, {0, 4}, {4, 4}, {8, 4}};
    CallRecorder recorder;
    recorder.RecordAll();
    MGLPaintParam param{};
    ASSERT_EQ(m_pRenderer->DrawMesh(mesh, nullptr, 2, 1, param, pImage->get(), nullptr), 0);
    const auto draws = CallRecorder::Of(CallRecorder::tagDrawElements);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0][0], uint64_t(GL_TRIANGLES));
    // Two cells of two triangles with three corners each: 2 * 2 * 3 = 12. The call is in the log
    // before any finish, so this mesh was not held back.
    EXPECT_EQ(draws[0][1], 12u);
    EXPECT_EQ(draws[0][2], uint64_t(GL_UNSIGNED_INT));
    EXPECT_EQ(At(6, 2), 0xFF00FF00u);
    EXPECT_EQ(m_pTarget->Get(9, 2), 0xFF000000u);
    // Empty grids and missing points are refused.
    EXPECT_EQ(m_pRenderer->DrawMesh(mesh, nullptr, 0, 1, param, pImage->get(), nullptr), 3);
    EXPECT_EQ(m_pRenderer->DrawMesh(nullptr, nullptr, 2, 1, param, pImage->get(), nullptr), 3);
    EXPECT_EQ(m_pRenderer->DrawMesh(mesh, nullptr, 2, 1, param, nullptr, nullptr), 3);
}

TEST_F(DirectRendererTest, ShapedImageNeedsThreeVertices) {
    Attach();
    auto pImage = SolidImage(4, 4, 0xFFFFFFFF);
    const MGLVector2D two[2] = {{0, 0}, {4, 0}};
    MGLPaintParam param{};
    param.nFlags = paintPolygonShaped;
    param.pVertices = two;
    param.countVertex = 2;
    // Two points enclose no area, and the draw is refused before the target is touched.
    EXPECT_EQ(m_pRenderer->DrawImage(param, pImage->get(), nullptr), 3);
    // The slanted edge runs along x + y = 4. The centre of (0, 0) sums to 1 and is inside; that of
    // (3, 3) sums to 7 and is outside, although the 4 by 4 image itself would cover it.
    const MGLVector2D tri[3] = {{0, 0}, {4, 0}, {0, 4}};
    param.pVertices = tri;
    param.countVertex = 3;
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    EXPECT_EQ(m_pRenderer->DrawImage(param, pImage->get(), nullptr), 0);
    EXPECT_EQ(At(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(m_pTarget->Get(3, 3), 0xFF000000u);
}

TEST_F(DirectRendererTest, ShadingFlagChoosesTheProgram) {
    Attach();
    m_pRenderer->Begin3DRenderer(0);
    struct Row {
        uint64_t nFlag;
        uint32_t nProgram;
    };
    // Flag 0x6 combines 0x2 and 0x4 and gets program 2, so the higher choice wins. 0x400 on its
    // own does not select a lit program.
    const Row rows[] = {{0, 0}, {0x2, 1}, {0x4, 2}, {0x8, 2}, {0x6, 2}, {0x400, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nFlag);
        m_pRenderer->SetShadingFlag(row.nFlag);
        EXPECT_EQ(m_pRenderer->GetCurrentProgram(), m_pContext->GetDefaultProgram(row.nProgram));
        // The renderer's choice and the program bound on the context are compared separately,
        // since a choice that was not bound would draw with the old program.
        EXPECT_EQ(m_pContext->m_pCurrentProgram, m_pContext->GetDefaultProgram(row.nProgram));
    }
    // Without the lit programs every flag takes the unlit one.
    m_pContext->SetDefaultProgram(1, nullptr);
    m_pContext->SetDefaultProgram(2, nullptr);
    m_pRenderer->SetShadingFlag(0x4);
    EXPECT_EQ(m_pRenderer->GetCurrentProgram(), m_pContext->GetDefaultProgram(0));
    m_pRenderer->End3DRenderer(0);
}

TEST_F(DirectRendererTest, FogOutsideA3DBlockWaitsForBegin) {
    Attach();
    MGLOpenGLDefaultShader* pProgram = m_pContext->GetDefaultProgram(0);
    const GLint nLocation = pProgram->GetUniformLocation(uni_u_bEnableFog);
    ASSERT_GE(nLocation, 0);
    {
        // Counts OpenGL calls in this block alone. Outside a 3D block the fog settings are stored
        // in the renderer and nothing is sent.
        qgx_test::GLCallCounter counter;
        m_pRenderer->SetFog(0x808080, 10, 100);
        m_pRenderer->EnableFog(true);
        EXPECT_EQ(counter.Calls(), 0u);
    }
    // The value is asked from the driver, so the test sees what the program really holds and not
    // the renderer's own copy.
    auto getiv = reinterpret_cast<void (*)(GLuint, GLint, GLint*)>(
        Platform::GetGLProcAddress("glGetUniformiv"));
    ASSERT_NE(getiv, nullptr);
    // Neither expected value is -1, so a query that writes nothing fails the check.
    GLint nOn = -1;
    getiv(pProgram->GetProgram(), nLocation, &nOn);
    EXPECT_EQ(nOn, 0);
    // Entering the block passes the stored fog state on to the program.
    m_pRenderer->Begin3DRenderer(0);
    getiv(pProgram->GetProgram(), nLocation, &nOn);
    EXPECT_EQ(nOn, 1);
    m_pRenderer->End3DRenderer(0);
}

TEST_F(DirectRendererTest, OptionalFeatureZeroSwitchesSRGB) {
    Attach();
    GLint nOn = -1;
    // The return value alone would not prove a change, so the state is read back from OpenGL after
    // each switch.
    EXPECT_EQ(m_pRenderer->SetOptionalFeature(s3dFeatureSwitch, 1, nullptr, 0), 0);
    g_mglgl.glGetIntegerv(GL_FRAMEBUFFER_SRGB, &nOn);
    EXPECT_EQ(nOn, 1);
    EXPECT_EQ(m_pRenderer->SetOptionalFeature(s3dFeatureSwitch, 0, nullptr, 0), 0);
    g_mglgl.glGetIntegerv(GL_FRAMEBUFFER_SRGB, &nOn);
    EXPECT_EQ(nOn, 0);
    // An unknown feature number gives -1, unlike the 0 of an accepted one.
    EXPECT_EQ(m_pRenderer->SetOptionalFeature(77, 0, nullptr, 0), -1);
}

TEST_F(DirectRendererTest, StereoViewsUseTheBackBuffersOnlyWhereTheyExist) {
    // Drawing to the context's own frame buffer (no texture target).
    CallRecorder recorder;
    recorder.RecordAll();
    // Calls are logged without being forwarded, so the test does not need a context that has
    // stereo buffers.
    renderer_test::CallLog::bPassOn = false;  // the stereo buffers are asked for, not used
    struct Row {
        bool bStereo;
        int32_t nView;
        std::vector<uint64_t> buffers;
    };
    // With stereo, view 0 draws to the right back buffer, view 1 to the left and -1 to both.
    // Without it no draw buffer is selected at all, which the empty lists express.
    const Row rows[] = {{true, 0, {GL_BACK_RIGHT}},
                        {true, 1, {GL_BACK_LEFT}},
                        {true, -1, {GL_BACK}},
                        {false, 0, {}},
                        {false, 1, {}},
                        {false, -1, {}}};
    // The rows overwrite the context's own flag, so it is saved here and put back after the loop.
    const bool bSaved = m_pContext->m_bStereo;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.bStereo << " " << row.nView);
        m_pContext->m_bStereo = row.bStereo;
        // One recorder serves all rows, so the log is emptied before each to keep their buffers
        // apart.
        renderer_test::CallLog::calls.clear();
        EXPECT_EQ(m_pRenderer->SelectParallaxView(row.nView), 0);
        std::vector<uint64_t> got;
        for (const auto& c : CallRecorder::Of(CallRecorder::tagDrawBuffer)) {
            got.push_back(c[0]);
        }
        EXPECT_EQ(got, row.buffers);
        // The view is remembered even without stereo, where no buffer was selected.
        EXPECT_EQ(m_pRenderer->CurrentParallaxView(), row.nView);
    }
    m_pContext->m_bStereo = bSaved;
    // Accepted views are -1, 0 and 1; this one is refused with 1.
    EXPECT_EQ(m_pRenderer->SelectParallaxView(2), 1);
}

TEST_F(DirectRendererTest, FixedFunctionPathPaintsTheSamePixels) {
    // Without GLSL the renderer draws through the fixed-function pipeline.
    g_mglglSwitch.bGLSL = false;
    // Built after the switch is cleared, so it starts on the fixed-function path. The fixture's
    // own renderer is not attached in this test, which leaves the target free for this one.
    S3DOpenGLDirectlyRenderer fixed;
    ASSERT_EQ(fixed.AttachTargetImage(m_pTarget->get(), nullptr, nullptr), 0);
    EXPECT_EQ(fixed.GetCurrentProgram(), nullptr);
    auto pImage = SolidImage(4, 4, 0xFF00FF00);
    fixed.FillClearTarget(0xFF000000, 0);
    // These two fills repeat those of the blending test, so the overlap must again come out as
    // 0xFF7F8000 within rounding.
    fixed.FillRectangle(0, 0, 8, 8, 0xFFFF0000, 0, 0);
    fixed.FillRectangle(4, 4, 8, 8, 0x80008000, 0, 0);
    MGLPaintParam param{};
    // Places the image on columns 12 to 15 and rows 0 to 3: (13, 1) is inside it, (13, 5) just
    // below.
    param.ptPaint = MGLPoint{12, 0};
    EXPECT_EQ(fixed.DrawImage(param, pImage->get(), nullptr), 0);
    fixed.Finish();
    EXPECT_EQ(m_pTarget->Get(1, 1), 0xFFFF0000u);
    EXPECT_LE(renderer_test::ChannelDifference(m_pTarget->Get(5, 5), 0xFF7F8000u), 1);
    EXPECT_EQ(m_pTarget->Get(13, 1), 0xFF00FF00u);
    EXPECT_EQ(m_pTarget->Get(13, 5), 0xFF000000u);
    fixed.DetachTargetImage();
}

TEST_F(DirectRendererTest, UnlitTriangleListDrawsItsMaterialColour) {
    // A triangle list in front of the camera, drawn through the program and
    // through the fixed-function path: both cover the centre in the material's
    // add colour.
    const S3DFloatVector4 positions[3] = {{-25, -25, 100, 0}, {25, -25, 100, 0}, {0, 30, 100, 0}};
    const uint32_t indices[3] = {0, 1, 2};
    S3DMaterial material;
    // The colour pair (multiply 0: opaque, add red), unshaded.
    material.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
    material.m_face.attribute.rgbColorMul = 0;
    material.m_face.attribute.rgbColorAdd = 0xFF0000;
    // The renderer is created inside the loop, after the switch is set, so each pass starts afresh
    // on its own path.
    for (bool bGLSL : {true, false}) {
        SCOPED_TRACE(bGLSL);
        g_mglglSwitch.bGLSL = bGLSL;
        S3DOpenGLDirectlyRenderer renderer;
        // Wipes the first pass's picture, which would otherwise let the second pass succeed
        // without drawing.
        m_pTarget->Fill(0);
        ASSERT_EQ(renderer.AttachTargetImage(m_pTarget->get(), nullptr, nullptr), 0);
        renderer.FillClearTarget(0xFF000000, 0);
        const S3DProjectionScreen screen{8.0f, 8.0f, 16.0f};
        // Set before the 3D block begins, so the triangle is projected with this screen.
        renderer.SetProjectionScreen(screen, 1.0, 1.0);
        renderer.Begin3DRenderer(0);
        EXPECT_EQ(renderer.AddIndexedTriangleList(&material, 0, 1, 3, positions, nullptr, nullptr,
                                                  nullptr, indices),
                  0);
        // A null material is refused with 3. The triangle accepted just before must still appear,
        // as the pixel check below shows.
        EXPECT_EQ(renderer.AddIndexedTriangleList(nullptr, 0, 1, 3, positions, nullptr, nullptr,
                                                  nullptr, indices),
                  3);
        renderer.End3DRenderer(0);
        renderer.Finish();
        EXPECT_EQ(m_pTarget->Get(8, 8), 0xFFFF0000u);
        // The corner lies outside the triangle, so it shows that the shape was drawn and not a
        // full-screen fill.
        EXPECT_EQ(m_pTarget->Get(0, 0), 0xFF000000u);
        qgx_test::SaveArtefactPng(
            bGLSL ? "opengl_direct_triangle_glsl.png" : "opengl_direct_triangle_fixed.png",
            m_pTarget->Pixels(), kDirectSize, kDirectSize);
        renderer.DetachTargetImage();
    }
}

TEST_F(DirectRendererTest, ImagesInARowWithOneStateDrawAsOneList) {
    Attach();
    auto pRed = SolidImage(4, 4, 0xFFFF0000);
    auto pBlue = SolidImage(4, 4, 0xFF0000FF);
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    CallRecorder recorder;
    recorder.RecordAll();
    MGLPaintParam param{};
    for (int i = 0; i < 3; ++i) {
        // The images start at columns 0, 2 and 4, so together they cover columns 0 to 7.
        param.ptPaint = MGLPoint{i * 2, 0};  // each overlaps the one before
        ASSERT_EQ(m_pRenderer->DrawImage(param, pRed->get(), nullptr), 0);
    }
    EXPECT_EQ(m_pRenderer->GetBatchedImageCount(), 3u);
    // Three images are waiting and no draw call has been made yet.
    EXPECT_TRUE(CallRecorder::Of(CallRecorder::tagDrawElements).empty());
    // Another image (or any other operation) sends the batch first.
    param.ptPaint = MGLPoint{3, 2};
    ASSERT_EQ(m_pRenderer->DrawImage(param, pBlue->get(), nullptr), 0);
    auto draws = CallRecorder::Of(CallRecorder::tagDrawElements);
    ASSERT_EQ(draws.size(), 1u);
    // Three images of two triangles each go out in one call: 3 * 6 = 18 indices. The blue image is
    // not part of it and starts a new batch.
    EXPECT_EQ(draws[0][1], 18u);
    // A changed transparency is another state.
    param.nTransparency = 128;
    param.ptPaint = MGLPoint{12, 12};
    ASSERT_EQ(m_pRenderer->DrawImage(param, pBlue->get(), nullptr), 0);
    EXPECT_EQ(CallRecorder::Of(CallRecorder::tagDrawElements).size(), 2u);
    // A fill is not an image, so it sends the last batch, one image with 6 indices, and leaves
    // none waiting.
    m_pRenderer->FillRectangle(15, 0, 1, 1, 0xFFFFFFFF, 0, 0);
    draws = CallRecorder::Of(CallRecorder::tagDrawElements);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[2][1], 6u);
    EXPECT_EQ(m_pRenderer->GetBatchedImageCount(), 0u);
    // Drawn in order: the blue image over the red ones.
    EXPECT_EQ(At(1, 1), 0xFFFF0000u);
    // Red and blue overlap here: the red at columns 4 to 7 came first, and the blue at columns 3
    // to 6 and rows 2 to 5 covers it.
    EXPECT_EQ(m_pTarget->Get(4, 3), 0xFF0000FFu);
    EXPECT_EQ(m_pTarget->Get(7, 1), 0xFFFF0000u);
    EXPECT_EQ(m_pTarget->Get(9, 1), 0xFF000000u);
    // Transparency 128 leaves about half of the blue over the black background: 0x80.
    EXPECT_LE(renderer_test::ChannelDifference(m_pTarget->Get(13, 13), 0xFF000080u), 1);
    EXPECT_EQ(m_pTarget->Get(15, 0), 0xFFFFFFFFu);
}

TEST_F(DirectRendererTest, UnlitListsWithOneStateDrawAsOneList) {
    Attach();
    m_pRenderer->FillClearTarget(0xFF000000, 0);
    const S3DProjectionScreen screen{8.0f, 8.0f, 16.0f};
    m_pRenderer->SetProjectionScreen(screen, 1.0, 1.0);
    m_pRenderer->Begin3DRenderer(0);
    S3DMaterial red, lit;
    red.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
    red.m_face.attribute.rgbColorMul = 0;
    red.m_face.attribute.rgbColorAdd = 0xFF0000;
    // The lit material differs from the red one in the shading flag alone, so that flag is what
    // keeps it out of the batch.
    lit.m_face.attribute = red.m_face.attribute;
    lit.m_face.attribute.nFlags |= s3dSurfaceGouraudShading;
    // The two triangles leave a gap from x = -10 to 10, which is why the centre pixel must stay
    // black at the end.
    const S3DFloatVector4 left[3] = {{-40, -40, 100, 0}, {-10, -40, 100, 0}, {-40, 40, 100, 0}};
    const S3DFloatVector4 right[3] = {{10, -40, 100, 0}, {40, -40, 100, 0}, {40, 40, 100, 0}};
    const uint32_t indices[3] = {0, 1, 2};
    // Taken after the clear, so only draw calls made by the lists are counted.
    const uint64_t nDraws = m_pContext->m_statistics.nDrawCalls;
    ASSERT_EQ(m_pRenderer->AddIndexedTriangleList(&red, 0, 1, 3, left, nullptr, nullptr, nullptr,
                                                  indices),
              0);
    // Given without indices, the vertices are taken in order. The list still joins the batch of
    // the indexed one: 3 + 3 = 6 vertices.
    ASSERT_EQ(m_pRenderer->AddIndexedTriangleList(&red, 0, 1, 3, right, nullptr, nullptr, nullptr,
                                                  nullptr),
              0);
    EXPECT_EQ(m_pRenderer->GetBatchedMeshVertexCount(), 6u);
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws);
    // A lit material is drawn at once, after the batch.
    ASSERT_EQ(m_pRenderer->AddIndexedTriangleList(&lit, 0, 1, 3, left, nullptr, nullptr, nullptr,
                                                  indices),
              0);
    EXPECT_EQ(m_pRenderer->GetBatchedMeshVertexCount(), 0u);
    // One draw for the waiting batch of both red lists and one for the lit list itself. The batch
    // has to go first to keep the drawing order.
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 2);
    // An index beyond the vertices is refused.
    const uint32_t bad[3] = {0, 1, 3};
    EXPECT_EQ(
        m_pRenderer->AddIndexedTriangleList(&red, 0, 1, 3, left, nullptr, nullptr, nullptr, bad),
        3);
    m_pRenderer->End3DRenderer(0);
    // This pixel belongs to the right triangle, so it also proves that the list without indices
    // was drawn.
    EXPECT_EQ(At(12, 4), 0xFFFF0000u);
    EXPECT_EQ(m_pTarget->Get(8, 8), 0xFF000000u);
}
