// The same small composer meshes drawn by the software renderer and by the
// buffered OpenGL renderer on llvmpipe, under an unlit material that
// multiplies by nothing and adds its own colour: a polyhedron controller's
// solid (vertex pairs white x, + 0) and a beam renderer's band laid into a
// dynamic mesh buffer item (vertex pairs from white to blue added). A
// vertex's colour pair transforms the material's colour, as OpenGL's unlit
// programs draw it: add = vertex add + material add x vertex mul, mul =
// material mul x vertex mul. So the solid shows the material's add colour
// in both, and the band keeps the material's red under the levels' added
// colours. The pictures are kept as artefacts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

constexpr int32_t kSwGlW = 96, kSwGlH = 72;

class MeshBufferSoftwareOpenGLTest : public qgx_test::OpenGLContextTest {};

// The unlit material of both meshes: multiply by nothing, add rgbAdd.
void MeshSwGlMaterial(S3DMaterial& material, uint32_t rgbAdd) {
    material.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
    material.m_face.attribute.rgbColorMul = 0;
    material.m_face.attribute.rgbColorAdd = rgbAdd;
}

// The buffer drawn at (0, 0, nDistance) in front of the eye by the context.
std::vector<uint32_t> MeshSwGlPicture(S3DRenderContextInterface& renderer, S3DMaterial& material,
                                      S3DVertexBufferInterface* pBuffer, double rDistance) {
    S3DTest::PictureImage image(kSwGlW, kSwGlH);
    EXPECT_EQ(renderer.AttachTargetImage(&image, nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000000, 0);
    const S3DProjectionScreen screen{kSwGlW / 2.0f, kSwGlH / 2.0f, 96.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 1000.0);
    renderer.Begin3DRenderer(0);
    // y down, as the scenes' cameras with their top at -y see it
    const double m[9] = {1, 0, 0, 0, -1, 0, 0, 0, 1};
    const double o[3] = {0, 0, rDistance};
    renderer.SetMatrixTransformation(m, o, nullptr, 0);
    renderer.AddVertexBuffer(&material, 0, pBuffer, 0, -1, 0, nullptr, nullptr);
    renderer.End3DRenderer(0);
    renderer.Finish();
    std::vector<uint32_t> pixels = image.Pixels();
    renderer.DetachTargetImage();
    for (uint32_t& p : pixels) {
        p |= 0xFF000000u;
    }
    return pixels;
}

// Both contexts' pictures of the buffer, kept as name_software.png and
// name_llvmpipe.png.
void MeshSwGlCompare(MGLOpenGLContext* pContext, const std::string& name, S3DMaterial& material,
                     S3DVertexBufferInterface* pBuffer, double rDistance,
                     const std::vector<std::pair<int32_t, int32_t>>& spots, uint32_t argbSpot,
                     int32_t nRedRows = 0, uint32_t nRedAtLeast = 0) {
    S3DSoftwareRenderer soft;
    const std::vector<uint32_t> a = MeshSwGlPicture(soft, material, pBuffer, rDistance);
    S3DOpenGLBufferedRenderer gl(pContext);
    const std::vector<uint32_t> b = MeshSwGlPicture(gl, material, pBuffer, rDistance);
    S3DTest::KeepPicture(name + "_software.png", a, kSwGlW, kSwGlH);
    S3DTest::KeepPicture(name + "_llvmpipe.png", b, kSwGlW, kSwGlH);
    for (const auto& [x, y] : spots) {
        const uint32_t pa = a[size_t(y) * kSwGlW + size_t(x)];
        const uint32_t pb = b[size_t(y) * kSwGlW + size_t(x)];
        EXPECT_LE(S3DTest::ChannelDifference(pb, argbSpot), 4)
            << name << " llvmpipe at " << x << " " << y << ": " << std::hex << pb;
        EXPECT_LE(S3DTest::ChannelDifference(pa, argbSpot), 4)
            << name << " software at " << x << " " << y << ": " << std::hex << pa;
    }
    // across the band every pixel keeps the material's added red
    for (int32_t y = kSwGlH / 2 - nRedRows; y < kSwGlH / 2 + nRedRows; ++y) {
        const uint32_t pa = a[size_t(y) * kSwGlW + kSwGlW / 2];
        const uint32_t pb = b[size_t(y) * kSwGlW + kSwGlW / 2];
        EXPECT_GE((pb >> 16) & 0xFF, nRedAtLeast)
            << name << " llvmpipe row " << y << std::hex << ": " << pb;
        EXPECT_GE((pa >> 16) & 0xFF, nRedAtLeast)
            << name << " software row " << y << std::hex << ": " << pa;
    }
    const auto c = S3DTest::ComparePictures(a, b, kSwGlW, kSwGlH, 10);
    EXPECT_EQ(c.nInnerOver, 0u) << name << ": largest inner difference " << c.nInnerMax;
}

TEST_F(MeshBufferSoftwareOpenGLTest, PolyhedronSolidShowsTheMaterialColourInBoth) {
    if (m_pContext == nullptr) {
        return;
    }
    SC::Composition composition;
    auto* pMesh = new S3DMeshBufferItemSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pMesh, u"m"));
    pMesh->Prepare(nullptr);
    S3DMaterial material;
    MeshSwGlMaterial(material, 0x6080C0);
    S3DVertexBuffer& buffer = pMesh->GetVertexBuffer();
    buffer.SetDefaultMaterial(&material);
    S3DPolyhedronMeshController controller;
    controller.SetString(controller.FindProperty(u"shape_type"), u"octahedron");
    controller.BuildMesh(nullptr, static_cast<SC::ItemSerializer*>(pMesh), &buffer);
    ASSERT_GT(buffer.GetTotalVertexCount(), 0u);
    // an octahedron of radius 1 at distance 5: 19 pixels around the centre
    MeshSwGlCompare(m_pContext.get(), "mesh_swgl_solid", material, &buffer, 5.0,
                    {{kSwGlW / 2 - 3, kSwGlH / 2 - 3}, {kSwGlW / 2 + 3, kSwGlH / 2 + 3}},
                    0xFF6080C0u);
}

TEST_F(MeshBufferSoftwareOpenGLTest, BeamBandColourPairsOverTheMaterialInBoth) {
    if (m_pContext == nullptr) {
        return;
    }
    SC::Composition composition;
    auto* pBullets = new S3DBulletItemSerializer();
    auto* pMesh = new S3DMeshBufferItemSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
    ASSERT_TRUE(composition.AddItem(&composition, pMesh, u"m"));
    auto* pBeam = new S3DBulletRenderController();
    pBullets->AddController(pBeam);
    pBeam->SetString(S3DBulletRenderController::propRenderTarget, u"m");
    for (int32_t i :
         {S3DBulletRenderController::propTopThickness, S3DBulletRenderController::propHeadThickness,
          S3DBulletRenderController::propTailThickness,
          S3DBulletRenderController::propEndThickness}) {
        pBeam->SetReal(i, 10.0);
    }
    pBeam->SetReal(S3DBulletRenderController::propTailAlpha, 1.0);
    pBullets->SetMaxTrackCount(6);
    const double p[3] = {0, 0, 0};
    const double v[3] = {0, 0, 0};
    S3DBulletItemInterface::Bullet* b = pBullets->AddBullet(p, v, 1.0f, nullptr);
    b->nTrackCount = 6;
    for (uint32_t i = 0; i <= 6; ++i) {
        b->track[i][0] = 30.0 - 10.0 * i;
        b->track[i][1] = 0.0;
        b->track[i][2] = 0.0;
    }
    S3DMaterial material;
    MeshSwGlMaterial(material, 0x802010);
    pMesh->Prepare(nullptr);
    pMesh->GetVertexBuffer().SetDefaultMaterial(&material);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    ASSERT_GT(pMesh->GetVertexBuffer().GetMeshCount(), 0u);
    // at distance 100 the band is 9.6 pixels either side of the centre
    // row; on the track the level adds white (saturating), 2.5 units off
    // it cyan over the material's red; out to 6 pixels (6.25 units) the
    // red is at least the material's
    MeshSwGlCompare(m_pContext.get(), "mesh_swgl_band", material, &pMesh->GetVertexBuffer(), 100.0,
                    {{kSwGlW / 2 - 8, kSwGlH / 2}, {kSwGlW / 2 + 8, kSwGlH / 2}}, 0xFFFFFFFFu, 6,
                    0x78);
}

}  // namespace
