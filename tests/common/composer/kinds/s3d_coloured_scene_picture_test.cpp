// A composed scene of known colours: a camera, a vector light and an
// ambient light, a red sphere, a green icosahedron, a blue floor and a
// fountain of orange particles (an unlit add-colour material on instanced
// drops), read from its document by the composition loader and drawn by the
// software renderer, the buffered software renderer and the buffered OpenGL
// renderer on llvmpipe. Each object's colour is checked at a pixel inside it
// in every renderer, and the renderers against each other. The pictures are
// kept as artefacts.
//
// The materials follow the engine's colour rule: an untextured surface shows
// its lit add colour ("color_add"); its multiply colour ("color_mul") is
// what it lets through of the texture and of what lies behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_xml_document.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

// The camera looks from (0, -1, -8) at the origin with -y up, so +y is
// down on the screen; the sphere's centre projects to about (56, 60), the
// icosahedron's to about (104, 60) in the 160 x 120 picture.
std::string ColouredSceneDocument(const char* pszLightDirection, const char* pszBallColour,
                                  const char* pszGemColour, bool bSunBrightness) {
    return std::string(
               "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
               "<camera id=\"cam\"><position value=\"0 -1 -8\"/>"
               "<camera_target value=\"0 0 0\"/><camera_top value=\"0 -1 0\"/></camera>"
               "<light id=\"sun\"><light_type value=\"vector\"/>"
               "<light_color value=\"255 255 255\"/>") +
           (bSunBrightness ? "<light_brightness value=\"1\"/>" : "") + "<light_direction value=\"" +
           pszLightDirection +
           "\"/></light>"
           "<light id=\"sky\"><light_type value=\"ambient\"/><light_color value=\"64 64 64\"/>"
           "<light_brightness value=\"1\"/></light>"
           "<mesh_buffer id=\"ball\"><dynamic_mesh value=\"static\"/>"
           "<material value=\"red\"/><color_mul value=\"" +
           pszBallColour +
           "\"/><controllers><simple_mesh_builder id=\"s\"><shape_type value=\"sphere\"/>"
           "<position value=\"-2 0 0\"/><horz_div value=\"24\"/><vert_div value=\"12\"/>"
           "</simple_mesh_builder></controllers></mesh_buffer>"
           "<mesh_buffer id=\"gem\"><dynamic_mesh value=\"static\"/>"
           "<material value=\"green\"/><color_mul value=\"" +
           pszGemColour +
           "\"/><controllers><polyhedron id=\"p\"><shape_type value=\"icosahedron\"/>"
           "<position value=\"2 0 0\"/></polyhedron></controllers></mesh_buffer>"
           "<mesh_buffer id=\"floor\"><dynamic_mesh value=\"static\"/>"
           "<material value=\"blue\"/><controllers><simple_mesh_builder id=\"f\">"
           "<shape_type value=\"plane\"/><position value=\"0 1.5 0\"/>"
           "<zoom value=\"10 10 10\"/></simple_mesh_builder></controllers></mesh_buffer>"
           "<mesh_buffer id=\"drops\"><dynamic_mesh value=\"static\"/>"
           "<material value=\"glow\"/><enable_instancing value=\"true\"/><controllers>"
           "<polyhedron id=\"d\"><shape_type value=\"octahedron\"/>"
           "<zoom value=\"0.12 0.12 0.12\"/></polyhedron></controllers></mesh_buffer>"
           "<particle_emitter id=\"fountain\"><position value=\"0 1.5 -2\"/>"
           "<render_target value=\"drops\"/><use_duration value=\"true\"/>"
           "<life_duration value=\"1.6\"/><emission_count value=\"80\"/>"
           "<emission_direction value=\"0 -1 0\"/><emission_angle value=\"15\"/>"
           "<emission_speed value=\"6\"/><acceleration_direction value=\"0 1 0\"/>"
           "<acceleration_velocity value=\"6\"/></particle_emitter>"
           "</children></composition>";
}

// The materials: lit by vertex (ambient 0, full diffusion) in their add
// colour, or white where the items colour them; the drops unlit, added.
S3DMaterial* LitMaterial(uint32_t rgb) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    a.rgbColorMul = 0;
    a.rgbColorAdd = rgb;
    a.nDiffusion = 256;
    return new S3DMaterial(a);
}

constexpr uint32_t kRed = 0xE02020, kGreen = 0x20C020, kBlue = 0x2040E0, kGlow = 0xFF9020;

struct ColouredScene {
    S3DMaterialLibrary library;  // outlives the scene's items
    S3DScene scene;
    S3DCompositionLoader loader;
    SC::Composition* pComposition = nullptr;

    ColouredScene(const char* pszLightDirection, bool bWhiteMaterials,
                  const char* pszBallColour = "255 255 255",
                  const char* pszGemColour = "255 255 255", bool bSunBrightness = true) {
        library.AddMaterial(u"red", LitMaterial(bWhiteMaterials ? 0xFFFFFF : kRed));
        library.AddMaterial(u"green", LitMaterial(bWhiteMaterials ? 0xFFFFFF : kGreen));
        library.AddMaterial(u"blue", LitMaterial(kBlue));
        S3DSurfaceAttribute glow;
        glow.nFlags = s3dSurfaceBlendAdd | s3dSurfaceNoWriteZBuffer;
        glow.rgbColorMul = 0;
        glow.rgbColorAdd = kGlow;
        library.AddMaterial(u"glow", new S3DMaterial(glow));
        const std::string text =
            ColouredSceneDocument(pszLightDirection, pszBallColour, pszGemColour, bSunBrightness);
        SSystem::SXMLDocument document;
        document.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        SSystem::SXMLDocument* pRoot = nullptr;
        for (uint32_t i = 0; i < document.GetChildCount() && pRoot == nullptr; ++i) {
            SSystem::SXMLDocument* p = document.GetChildAt(i);
            if (p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
                pRoot = p;
            }
        }
        if (pRoot == nullptr) {
            ADD_FAILURE() << "the document has no element";
            return;
        }
        pComposition = loader.Load(*pRoot);
        if (pComposition == nullptr) {
            ADD_FAILURE() << "the document is no composition";
            return;
        }
        EXPECT_EQ(loader.GetErrorCount(), 0u);
        pComposition->GetCompositionInfo()->m_pMaterialLibrary = &library;
        EXPECT_EQ(pComposition->LinkAllItems() & 0x2, 0);
        scene.GetRootSpace()->AddSpace(pComposition);
        scene.m_camera = vslDynamicCast<S3DScene::Camera>(pComposition->FindItem(u"cam"));
        EXPECT_NE(scene.m_camera, nullptr);
        auto* pFountain =
            vslDynamicCast<S3DParticleSerializer>(pComposition->FindItem(u"fountain"));
        EXPECT_NE(pFountain, nullptr);
        if (pFountain != nullptr) {
            pFountain->SetRandomState(20261218);
        }
        scene.m_clearColor = 0xFF000000u;
        // a second of play: the fountain full
        for (int i = 0; i < 60; ++i) {
            pComposition->Update(nullptr, 16);
        }
    }
    uint32_t ParticleCount() {
        auto* p = vslDynamicCast<S3DParticleSerializer>(pComposition->FindItem(u"fountain"));
        return p != nullptr ? p->GetParticleCount() : 0;
    }
};

constexpr int32_t kW = 160, kH = 120;

std::vector<uint32_t> ScenePicture(ColouredScene& s, S3DRenderContextInterface& renderer) {
    S3DTest::PictureImage image(kW, kH);
    S3DTest::PictureImage depth(kW, kH, formatZ);
    EXPECT_EQ(renderer.AttachTargetImage(&image, &depth, nullptr), 0);
    const S3DProjectionScreen screen{kW / 2.0f, kH / 2.0f, 96.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 100.0);
    s.scene.RenderFrame(&renderer, true, 0, 0);
    std::vector<uint32_t> pixels = image.Pixels();
    for (uint32_t& p : pixels) {
        p |= 0xFF000000u;
    }
    return pixels;
}

// Each renderer's picture of the scene, by name (OpenGL only with a
// context).
struct NamedPicture {
    std::string name;
    std::vector<uint32_t> pixels;
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * kW + size_t(x)]; }
};

std::vector<NamedPicture> AllPictures(ColouredScene& s, MGLOpenGLContext* pContext,
                                      const std::string& tag) {
    std::vector<NamedPicture> out;
    {
        S3DSoftwareRenderer renderer;
        out.push_back({"software", ScenePicture(s, renderer)});
    }
    {
        S3DSoftwareBufferedRenderer renderer;
        out.push_back({"software_buffered", ScenePicture(s, renderer)});
    }
    if (pContext != nullptr) {
        S3DOpenGLBufferedRenderer renderer(pContext);
        out.push_back({"opengl", ScenePicture(s, renderer)});
    }
    for (const NamedPicture& p : out) {
        S3DTest::KeepPicture("coloured_scene_" + tag + "_" + p.name + ".png", p.pixels, kW, kH);
    }
    return out;
}

int Channel(uint32_t c, int nShift) {
    return int((c >> nShift) & 0xFF);
}

// A colour of the hue of 0xRRGGBB: its strongest channel is the hue's and
// stands well above the others, and it is not dark.
bool HasHue(uint32_t c, uint32_t rgbHue) {
    int nTop = 0;
    for (int s : {0, 8, 16}) {
        if (Channel(rgbHue, s) > Channel(rgbHue, nTop)) {
            nTop = s;
        }
    }
    for (int s : {0, 8, 16}) {
        if (s != nTop && Channel(c, nTop) < Channel(c, s) + 0x50) {
            return false;
        }
    }
    return Channel(c, nTop) >= 0x70;
}

// The software renderers draw whether or not an OpenGL context can be made;
// the OpenGL picture joins them where one can.
class ColouredScenePictureTest : public testing::Test {
protected:
    void SetUp() override {
        m_savedSwitches = g_mglglSwitch;
        m_savedSettings = g_mglglSettings;
        m_pContext = std::make_unique<MGLOpenGLContext>();
        if (m_pContext->Create(MGLOpenGLContextParams{}) != 0) {
            std::printf("no OpenGL context (%s): software renderers only\n",
                        m_pContext->GetError().c_str());
            m_pContext.reset();
        }
    }
    void TearDown() override {
        m_pContext.reset();
        g_mglglSwitch = m_savedSwitches;
        g_mglglSettings = m_savedSettings;
    }
    MGLOpenGLContext* Context() { return m_pContext.get(); }

    qgx_test::SoftwareGL m_software;
    std::unique_ptr<MGLOpenGLContext> m_pContext;
    MGLOpenGLSwitches m_savedSwitches;
    MGLOpenGLSettings m_savedSettings;
};

// Pixels inside each object, and the colour each must have.
struct Probe {
    const char* pszName;
    int32_t x, y;
    uint32_t rgbHue;
};

constexpr Probe kProbes[] = {
    {"sphere", 56, 56, kRed},
    {"icosahedron", 104, 58, kGreen},
    {"floor", 30, 110, kBlue},
};

}  // namespace

TEST_F(ColouredScenePictureTest, LitMaterialsKeepTheirColoursInEveryRenderer) {
    ColouredScene s("0 1 1", false);
    ASSERT_NE(s.pComposition, nullptr);
    const std::vector<NamedPicture> pictures = AllPictures(s, Context(), "lit");
    for (const NamedPicture& p : pictures) {
        for (const Probe& probe : kProbes) {
            const uint32_t c = p.At(probe.x, probe.y);
            EXPECT_TRUE(HasHue(c, probe.rgbHue))
                << p.name << ", " << probe.pszName << ": " << std::hex << c;
        }
    }
    // the renderers agree inside the objects
    for (size_t i = 1; i < pictures.size(); ++i) {
        for (const Probe& probe : kProbes) {
            EXPECT_LE(S3DTest::ChannelDifference(pictures[0].At(probe.x, probe.y),
                                                 pictures[i].At(probe.x, probe.y)),
                      12)
                << pictures[i].name << ", " << probe.pszName;
        }
    }
}

TEST_F(ColouredScenePictureTest, ItemColoursReachEveryRenderer) {
    // white materials under the items' colour transforms
    ColouredScene s("0 1 1", true, "255 0 0", "0 255 0");
    ASSERT_NE(s.pComposition, nullptr);
    const std::vector<NamedPicture> pictures = AllPictures(s, Context(), "items");
    for (const NamedPicture& p : pictures) {
        for (const Probe& probe : kProbes) {
            const uint32_t c = p.At(probe.x, probe.y);
            EXPECT_TRUE(HasHue(c, probe.rgbHue))
                << p.name << ", " << probe.pszName << ": " << std::hex << c;
        }
    }
    for (size_t i = 1; i < pictures.size(); ++i) {
        for (const Probe& probe : kProbes) {
            EXPECT_LE(S3DTest::ChannelDifference(pictures[0].At(probe.x, probe.y),
                                                 pictures[i].At(probe.x, probe.y)),
                      12)
                << pictures[i].name << ", " << probe.pszName;
        }
    }
}

// "light_direction" is the way the light travels: (0, 0, 1) runs from the
// camera into the scene and lights the faces turned to the camera; (0, 0,
// -1) lights their backs, so the faces seen get the ambient light alone. The
// direction's length does not count; a light whose brightness was never set
// gives no light.
TEST_F(ColouredScenePictureTest, LightDirectionIsTheWayTheLightTravels) {
    ColouredScene away("0 0 1", false), toward("0 0 -1", false), longer("0 0 3", false),
        unset("0 0 1", false, "255 255 255", "255 255 255", false);
    ASSERT_NE(away.pComposition, nullptr);
    ASSERT_NE(toward.pComposition, nullptr);
    ASSERT_NE(longer.pComposition, nullptr);
    ASSERT_NE(unset.pComposition, nullptr);
    const std::vector<NamedPicture> lit = AllPictures(away, Context(), "into_scene");
    const std::vector<NamedPicture> dark = AllPictures(toward, Context(), "toward_camera");
    const std::vector<NamedPicture> same = AllPictures(longer, Context(), "longer_direction");
    const std::vector<NamedPicture> none = AllPictures(unset, Context(), "no_brightness");
    ASSERT_EQ(lit.size(), dark.size());
    // the sphere's centre faces the camera: 0xE0 x (64 + 256) / 256 red
    // (saturated), lit from the front; 0xE0 x 64 / 256 = 0x38 with the
    // ambient light alone
    for (size_t i = 0; i < lit.size(); ++i) {
        SCOPED_TRACE(lit[i].name);
        const uint32_t a = lit[i].At(56, 60), b = dark[i].At(56, 60);
        EXPECT_GE(Channel(a, 16), 0xD0) << std::hex << a;
        EXPECT_LE(Channel(b, 16), 0x40) << std::hex << b;
        EXPECT_GE(Channel(b, 16), 0x30) << std::hex << b;
        EXPECT_LE(S3DTest::ChannelDifference(same[i].At(56, 60), a), 2);
        EXPECT_LE(S3DTest::ChannelDifference(none[i].At(56, 60), b), 2);
    }
}

// The fountain's drops: an unlit material whose colour is its add colour,
// over the white colour pairs of the particles, added onto what lies behind
// ("blend_add"): orange over the black sky, orange plus blue over the floor,
// in every renderer (the software renderer drew nothing of it).
TEST_F(ColouredScenePictureTest, AddColourParticlesShowInEveryRenderer) {
    ColouredScene s("0 1 1", false);
    ASSERT_NE(s.pComposition, nullptr);
    ASSERT_GT(s.ParticleCount(), 40u);
    const std::vector<NamedPicture> pictures = AllPictures(s, Context(), "fountain");
    std::vector<size_t> counts;
    for (const NamedPicture& p : pictures) {
        size_t nDrops = 0, nSky = 0, nWrong = 0;
        for (uint32_t c : p.pixels) {
            // no object of the scene has this much red and green together
            if (Channel(c, 16) < 0xF0 || Channel(c, 8) < 0x70) {
                continue;
            }
            ++nDrops;
            if (Channel(c, 0) <= 0x80) {
                // over the black sky: the drops' colour added up as many
                // times as drops overlap there
                ++nSky;
                bool bSum = false;
                for (uint32_t k = 1; k <= 8 && !bSum; ++k) {
                    const uint32_t g = std::min(0x90u * k, 0xFFu), b = 0x20u * k;
                    bSum = S3DTest::ChannelDifference(c, 0xFFFF0000u | g << 8 | b) <= 8;
                }
                nWrong += bSum ? 0 : 1;
            } else {
                // over the lit floor (blue, red 0x20 to 0x28): the sum
                nWrong += Channel(c, 0) < 0xC0 ? 1 : 0;
            }
        }
        std::printf("%s: %zu drop pixels, %zu over the sky, %zu of another colour\n",
                    p.name.c_str(), nDrops, nSky, nWrong);
        counts.push_back(nDrops);
        EXPECT_GE(nDrops, 40u) << p.name;
        EXPECT_GE(nSky, 10u) << p.name;
        EXPECT_LE(nWrong, nDrops / 10) << p.name;
    }
    for (size_t i = 1; i < counts.size(); ++i) {
        EXPECT_LE(counts[i], counts[0] * 3 / 2 + 10) << pictures[i].name;
        EXPECT_GE(counts[i], counts[0] * 2 / 3) << pictures[i].name;
    }
}
