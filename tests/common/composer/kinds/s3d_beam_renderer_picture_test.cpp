// The beam renderer's band drawn on llvmpipe: a straight beam across the
// view laid into a dynamic mesh buffer item, whose vertex buffer the direct
// OpenGL renderer draws (an unshaded material that adds nothing, so the
// vertices' colour pairs show). The picture is kept as an artefact and
// compared with the colour levels' profile across the band: it must face
// the camera (not culled), cover the thickness around the track and
// nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/opengl/s3d_opengl_renderer_support.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BR = S3DBulletRenderController;

constexpr int32_t kBeamPicW = 64, kBeamPicH = 48;

class BeamPictureTest : public qgx_test::OpenGLContextTest {};

TEST_F(BeamPictureTest, BandFacesTheCameraAtItsThickness) {
    if (m_pContext == nullptr) {
        return;
    }
    ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
    SC::Composition composition;
    auto* pBullets = new S3DBulletItemSerializer();
    auto* pMesh = new S3DMeshBufferItemSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
    ASSERT_TRUE(composition.AddItem(&composition, pMesh, u"m"));
    auto* pBeam = new BR();
    pBullets->AddController(pBeam);
    pBeam->SetString(BR::propRenderTarget, u"m");
    // a constant thickness of 10 and full opacity along the whole track
    for (int32_t i : {BR::propTopThickness, BR::propHeadThickness, BR::propTailThickness,
                      BR::propEndThickness}) {
        pBeam->SetReal(i, 10.0);
    }
    pBeam->SetReal(BR::propTailAlpha, 1.0);
    pBullets->SetMaxTrackCount(6);
    const double p[3] = {0, 0, 100};
    const double v[3] = {0, 0, 0};
    S3DBulletItemInterface::Bullet* b = pBullets->AddBullet(p, v, 1.0f, nullptr);
    b->nTrackCount = 6;
    for (uint32_t i = 0; i <= 6; ++i) {
        b->track[i][0] = 30.0 - 10.0 * i;
        b->track[i][1] = 0.0;
        b->track[i][2] = 100.0;
    }
    S3DMaterial material;
    material.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
    material.m_face.attribute.rgbColorMul = 0;
    material.m_face.attribute.rgbColorAdd = 0;
    pMesh->Prepare(nullptr);
    pMesh->GetVertexBuffer().SetDefaultMaterial(&material);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    ASSERT_GT(pMesh->GetVertexBuffer().GetMeshCount(), 0u);

    renderer_test::TestImage target(kBeamPicW, kBeamPicH);
    target.Fill(0);
    S3DOpenGLDirectlyRenderer renderer;
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000000, 0);
    const S3DProjectionScreen screen{32.0f, 24.0f, 64.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.Begin3DRenderer(0);
    renderer.AddVertexBuffer(&material, 0, &pMesh->GetVertexBuffer(), 0, -1, 0, nullptr, nullptr);
    renderer.End3DRenderer(0);
    renderer.Finish();
    const std::vector<uint32_t> got = target.Pixels();
    S3DTest::KeepPicture("beam_band_llvmpipe.png", got, kBeamPicW, kBeamPicH);
    renderer.DetachTargetImage();
    // the track spans x from -30 to 30 at distance 100 (screen 12.8 to
    // 51.2) and the band 10 either side of it (screen 17.6 to 30.4); across
    // it the added colour runs from white at the track through cyan (2.5
    // units) and blue (5 units) to none at the edge (10 units)
    std::vector<uint32_t> expected(size_t(kBeamPicW) * kBeamPicH, 0xFF000000u);
    const double levels[4] = {0.0, 2.5, 5.0, 10.0};
    const double colors[4][3] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 255}, {0, 0, 0}};
    for (int32_t y = 0; y < kBeamPicH; ++y) {
        const double d = std::abs(double(y) + 0.5 - 24.0) / 0.64;
        if (d >= 10.0) {
            continue;
        }
        int k = 0;
        while (d > levels[k + 1]) {
            ++k;
        }
        const double f = (d - levels[k]) / (levels[k + 1] - levels[k]);
        uint32_t argb = 0xFF000000u;
        for (int c = 0; c < 3; ++c) {
            const double v = colors[k][c] + (colors[k + 1][c] - colors[k][c]) * f;
            argb |= uint32_t(std::lround(v)) << (16 - 8 * c);
        }
        for (int32_t x = 13; x < 51; ++x) {
            expected[size_t(y) * kBeamPicW + size_t(x)] = argb;
        }
    }
    std::vector<uint32_t> opaque(got);
    for (uint32_t& px : opaque) {
        px |= 0xFF000000u;
    }
    const auto c = S3DTest::ComparePictures(opaque, expected, kBeamPicW, kBeamPicH, 4);
    EXPECT_EQ(c.nInnerOver, 0u) << "largest difference " << c.nInnerMax;
    EXPECT_LE(c.nEdgeDiffering, c.nEdge / 4);
    auto covered = [&](int32_t x, int32_t y) {
        return (got[size_t(y) * kBeamPicW + size_t(x)] & 0xFFFFFFu) != 0;
    };
    for (int32_t x : {16, 32, 48}) {
        for (int32_t y : {20, 24, 28}) {
            EXPECT_TRUE(covered(x, y)) << x << " " << y;
        }
        EXPECT_FALSE(covered(x, 15)) << x;
        EXPECT_FALSE(covered(x, 33)) << x;
    }
    EXPECT_FALSE(covered(10, 24));
    EXPECT_FALSE(covered(54, 24));
}

}  // namespace
