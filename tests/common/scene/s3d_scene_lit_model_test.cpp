// What a directional light needs to light a model drawn through
// S3DScene::RenderFrame by the software renderer: a strength (the entry's
// rStrength scales its colour, and a new light's is 0), a material with a
// shading bit and a diffusion; normals come from the model or, missing,
// from the mesh's triangles. A white cube of one lit
// material under an ambient light of 0x40 and a directional light of
// 0x80: the side the light faces shows 0xFF x (0x40 + 0x80) / 256 = 0xBF,
// the other sides 0xFF x 0x40 / 256 = 0x3F. The pictures are kept as
// artefacts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_space.h"

using namespace MirelGL;

namespace {

// A cube of side 2 about the origin: four vertices a face, each with the
// face's normal (none when bNormals is false).
void LitModelAddCube(S3DModelBuffer& model, S3DMaterial* pMaterial, bool bNormals) {
    std::vector<S3DFloatVector4> positions, normals;
    std::vector<uint32_t> indices;
    const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const auto& f : faces) {
        // two axes in the face's plane
        const float u[3] = {f[1] != 0 || f[2] != 0 ? 1.0f : 0.0f, f[0] != 0 ? 1.0f : 0.0f, 0.0f};
        const float v[3] = {u[1] * f[2] - u[2] * f[1], u[2] * f[0] - u[0] * f[2],
                            u[0] * f[1] - u[1] * f[0]};
        const uint32_t nBase = static_cast<uint32_t>(positions.size());
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto& c : corners) {
            positions.push_back({f[0] + c[0] * u[0] + c[1] * v[0], f[1] + c[0] * u[1] + c[1] * v[1],
                                 f[2] + c[0] * u[2] + c[1] * v[2], 1.0f});
            normals.push_back({f[0], f[1], f[2], 0.0f});
        }
        for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) {
            indices.push_back(nBase + k);
        }
    }
    ASSERT_EQ(model.AddIndexedTriangleList(
                  pMaterial, 0, 12, static_cast<uint32_t>(positions.size()), positions.data(),
                  bNormals ? normals.data() : nullptr, nullptr, nullptr, indices.data()),
              0);
    model.Flush();
}

struct LitModelCase {
    const char* pszName;
    float rStrength;
    float rDirectionX;   // the way the light travels along x
    bool bTurnedLight;   // the light item turned half round about y
    uint64_t nFlags;     // the material's surface flags
    int32_t nDiffusion;  // the material's diffusion, 1/256
    bool bNormals;
    int nLitExpected;         // 0xBF pixels: many (1) or none (0)
    uint32_t nPlainExpected;  // the value of the other sides
};

// The picture's pixel values and how many pixels show each (the black
// background left out).
std::map<uint32_t, int> LitModelHistogram(const LitModelCase& c) {
    S3DModelBuffer model;
    S3DSurfaceAttribute a;
    a.nFlags = c.nFlags;
    a.rgbColorMul = 0;  // untextured: the surface shows its lit add colour
    a.rgbColorAdd = 0xFFFFFF;
    a.nDiffusion = c.nDiffusion;
    auto* pMaterial = new S3DMaterial(a);
    model.GetMaterialLibrary()->AddMaterial(u"white", pMaterial);
    LitModelAddCube(model, pMaterial, c.bNormals);

    S3DScene scene;
    S3DScene::Camera camera;  // sees the +x, -y and -z sides
    camera.m_info.m_position = S3DVector(4, -3, -5);
    camera.m_target = S3DVector(0, 0, 0);
    S3DScene::Light sun;
    sun.m_lightEntry.nKind = s3dLightDirectional;
    sun.m_lightEntry.rgbColor = 0x808080;
    sun.m_lightEntry.rStrength = c.rStrength;
    sun.m_lightEntry.vDirection[0] = c.rDirectionX;
    if (c.bTurnedLight) {
        sun.m_info.m_matrix.SetAxisRotation(0.0, -1.0, S3DVector(0, 1, 0));
    }
    S3DScene::Light sky;
    sky.m_lightEntry.nKind = s3dLightAmbient;
    sky.m_lightEntry.rgbColor = 0x404040;
    S3DScene::ModelItem item;
    item.SetVertexBuffer(&model);
    for (S3DScene::Item* p : std::vector<S3DScene::Item*>{&camera, &sun, &sky, &item}) {
        scene.GetRootSpace()->AddItem(p);
    }
    scene.m_camera = &camera;
    scene.m_clearColor = 0xFF000000u;

    constexpr int32_t kW = 160, kH = 120;
    S3DSoftwareRenderer renderer;
    S3DTest::PictureImage image(kW, kH);
    S3DTest::PictureImage depth(kW, kH, formatZ);
    EXPECT_EQ(renderer.AttachTargetImage(&image, &depth, nullptr), 0);
    renderer.SetProjectionScreen(S3DProjectionScreen{kW / 2.0f, kH / 2.0f, 120.0f}, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 100.0);
    scene.RenderFrame(&renderer, true, 0, 0);
    scene.GetRootSpace()->RemoveAllItems();

    const std::vector<uint32_t> pixels = image.Pixels();
    S3DTest::KeepPicture(std::string("lit_model_") + c.pszName + ".png", pixels, kW, kH);
    std::map<uint32_t, int> histogram;
    for (uint32_t p : pixels) {
        if ((p & 0xFFFFFF) != 0) {
            ++histogram[p & 0xFFFFFF];
        }
    }
    return histogram;
}

}  // namespace

TEST(S3DSceneLitModel, DirectionalLightNeedsStrengthShadingDiffusionAndNormals) {
    constexpr uint64_t kGouraud = s3dSurfaceGouraudShading;
    constexpr uint64_t kPhong = s3dSurfacePhongShading;
    const LitModelCase cases[] = {
        // the light travels toward -x: the +x side faces it
        {"lit", 1.0f, -1.0f, false, kGouraud, 256, true, 1, 0x3F3F3F},
        {"phong", 1.0f, -1.0f, false, kPhong, 256, true, 1, 0x3F3F3F},
        // toward +x it lights the -x side, which the camera does not see
        {"other_sign", 1.0f, 1.0f, false, kGouraud, 256, true, 0, 0x3F3F3F},
        // the light item's own frame turns its direction into world space
        {"turned_light", 1.0f, 1.0f, true, kGouraud, 256, true, 1, 0x3F3F3F},
        // a new light's strength is 0: no light, whatever the direction
        {"no_strength", 0.0f, -1.0f, false, kGouraud, 256, true, 0, 0x3F3F3F},
        // the diffusion scales what a directional light gives
        {"no_diffusion", 1.0f, -1.0f, false, kGouraud, 0, true, 0, 0x3F3F3F},
        // a mesh without normals is lit by the normals the software
        // renderer makes from its triangles (flat sides)
        {"no_normals", 1.0f, -1.0f, false, kGouraud, 256, false, 1, 0x3F3F3F},
        // without a shading bit neither light counts: the colour as it is
        {"unshaded", 1.0f, -1.0f, false, 0, 256, true, 0, 0xFFFFFF},
    };
    for (const LitModelCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::map<uint32_t, int> histogram = LitModelHistogram(c);
        int nOther = 0;
        for (const auto& [value, n] : histogram) {
            nOther += value != 0xBFBFBF && value != c.nPlainExpected ? n : 0;
        }
        EXPECT_GE(histogram[c.nPlainExpected], 1000);
        if (c.nLitExpected != 0) {
            EXPECT_GE(histogram[0xBFBFBF], 300);
        } else {
            EXPECT_EQ(histogram[0xBFBFBF], 0);
        }
        // the sides are flat: nothing but the two values (a few edge
        // pixels aside)
        EXPECT_LE(nOther, 40);
    }
}
