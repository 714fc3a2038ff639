// A bullet scene with beams and particles played for 300 frames: a battery fires volleys into a
// bullet item whose beam renderer lays bands into a dynamic mesh buffer and
// whose bullet particle controllers spawn sparks in an emitter, while two
// indirect builders with polyhedron controllers feed a second dynamic mesh
// buffer (one hidden for a while, one moved). The composition is read from
// its document by the composition loader and drawn by the scene renderer
// into a recording context every frame. The per-frame counts (bullets, beam
// vertices, solid vertices, particles, vertex buffers drawn) are checked
// against the trace recorded in data/beam_particle_scene_trace.txt, and against
// what holds whatever the trace says.
//
// QGX_RECORD_BEAM_PARTICLE_SCENE=1 writes the trace anew (and skips the check).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_bullet_particle_controller.h"
#include "common/composer/kinds/s3d_indirect_mesh_builder.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_xml_document.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using MB = S3DMeshBufferItemSerializer;

const char kBulletSceneDocument[] =
    "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
    "<camera id=\"cam\"><position value=\"0 0 -6\"/><camera_target value=\"0 0 8\"/>"
    "<camera_top value=\"0 -1 0\"/></camera>"
    "<mesh_buffer id=\"beams\"><dynamic_mesh value=\"dynamic\"/><material value=\"beam\"/>"
    "</mesh_buffer>"
    "<mesh_buffer id=\"solids\"><dynamic_mesh value=\"dynamic\"/><material value=\"solid\"/>"
    "</mesh_buffer>"
    "<particle_emitter id=\"sparks\"><use_duration value=\"true\"/>"
    "<life_duration value=\"0.4\"/><emission_count value=\"0\"/>"
    "<emission_speed value=\"2\"/></particle_emitter>"
    "<bullet id=\"shots\"><max_track_count value=\"10\"/><bullet_life value=\"1.2\"/>"
    "<bullet_fadeout value=\"0.3\"/><controllers>"
    "<beam_renderer id=\"beam\"><render_target value=\"beams\"/>"
    "<shape_type value=\"band\"/></beam_renderer>"
    "<bullet_particle id=\"trail\"><particle_target value=\"sparks\"/>"
    "<timing value=\"flight\"/><gen_count value=\"40\"/><flight_tracks value=\"3\"/>"
    "</bullet_particle>"
    "<bullet_particle id=\"muzzle\"><particle_target value=\"sparks\"/>"
    "<timing value=\"fire\"/><gen_count value=\"4\"/><dir_type value=\"option\"/>"
    "<direction value=\"0 1 0\"/></bullet_particle>"
    "</controllers></bullet>"
    "<battery id=\"gun\"><position value=\"0 2 0\"/><bullet_item value=\"shots\"/>"
    "<interval value=\"20\"/><fire_count value=\"3\"/><scatter_type value=\"odd_x_way\"/>"
    "<direction value=\"0 0 1\"/><sub_direction value=\"1 0 0\"/><speed value=\"12\"/>"
    "<scatter_angle value=\"30\"/></battery>"
    "<mesh_indirect id=\"left\"><position value=\"-4 0 8\"/><mesh_target value=\"solids\"/>"
    "<controllers><polyhedron id=\"oct\"><shape_type value=\"octahedron\"/>"
    "<zoom value=\"2 2 2\"/></polyhedron>"
    "</controllers></mesh_indirect>"
    "<mesh_indirect id=\"right\"><position value=\"4 0 8\"/><mesh_target value=\"solids\"/>"
    "<controllers><polyhedron id=\"ico\"><shape_type value=\"icosahedron\"/>"
    "<zoom value=\"2 2 2\"/></polyhedron>"
    "</controllers></mesh_indirect>"
    "</children></composition>";

struct BulletSceneFrame {
    uint32_t nBullets = 0;
    uint32_t nBeamVertices = 0;
    uint32_t nSolidVertices = 0;
    uint32_t nParticles = 0;
    uint32_t nDrawnBuffers = 0;
    bool operator==(const BulletSceneFrame&) const = default;
};

std::string BulletSceneTracePath() {
    return std::string(QGX_TEST_DATA_DIR) +
           "/common/composer/kinds/data/beam_particle_scene_trace.txt";
}

std::vector<BulletSceneFrame> ReadBulletSceneTrace() {
    std::vector<BulletSceneFrame> frames;
    std::ifstream in(BulletSceneTracePath());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        int nFrame = 0;
        BulletSceneFrame f;
        fields >> nFrame >> f.nBullets >> f.nBeamVertices >> f.nSolidVertices >> f.nParticles >>
            f.nDrawnBuffers;
        frames.push_back(f);
    }
    return frames;
}

void WriteBulletSceneTrace(const std::vector<BulletSceneFrame>& frames) {
    std::ofstream out(BulletSceneTracePath());
    out << "# frame bullets beam_vertices solid_vertices particles drawn_buffers\n";
    for (size_t i = 0; i < frames.size(); ++i) {
        const BulletSceneFrame& f = frames[i];
        out << i << ' ' << f.nBullets << ' ' << f.nBeamVertices << ' ' << f.nSolidVertices << ' '
            << f.nParticles << ' ' << f.nDrawnBuffers << '\n';
    }
}

// Counts the vertex buffers the items hand to the context.
class BulletSceneRecorder : public S3DTest::RecordingContext {
public:
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nFlags, S3DVertexBufferInterface* pBuffer,
                        uint32_t nFirst, int32_t nMeshes, uint32_t nInstances,
                        const float* pMatrices, const S3DColorTransform* pColors) override {
        ++m_nBuffers;
        return RecordingContext::AddVertexBuffer(pMaterial, nFlags, pBuffer, nFirst, nMeshes,
                                                 nInstances, pMatrices, pColors);
    }
    uint32_t m_nBuffers = 0;
};

// The vertices one polyhedron controller of the shape builds.
uint32_t BulletSceneSolidVertices(const char16_t* pwszShape) {
    S3DPolyhedronMeshController controller;
    controller.SetString(controller.FindProperty(u"shape_type"), pwszShape);
    S3DVertexBuffer buffer;
    buffer.SetUserObject(3);
    controller.BuildMesh(nullptr, nullptr, &buffer);
    return buffer.GetTotalVertexCount();
}

// The scene: the composition (owned by the scene's root space) and the
// items the frames look at.
struct BulletScene {
    S3DMaterialLibrary library;  // outlives the scene's items
    S3DScene scene;
    S3DCompositionLoader loader;
    SC::Composition* pComposition = nullptr;
    MB* pBeams = nullptr;
    MB* pSolids = nullptr;
    S3DParticleSerializer* pSparks = nullptr;
    S3DBulletItemSerializer* pShots = nullptr;
    SC::ItemSerializer* pLeft = nullptr;
    SC::ItemSerializer* pRight = nullptr;

    BulletScene() {
        // unlit colours: beams orange, solids blue-grey
        auto* pBeam = new S3DMaterial();
        auto* pSolid = new S3DMaterial();
        pBeam->m_face.attribute.rgbColorMul = 0;
        pBeam->m_face.attribute.rgbColorAdd = 0xFF9020;
        pSolid->m_face.attribute.rgbColorMul = 0;
        pSolid->m_face.attribute.rgbColorAdd = 0x6080C0;
        library.AddMaterial(u"beam", pBeam);
        library.AddMaterial(u"solid", pSolid);
        SSystem::SXMLDocument document;
        document.ReadBytes(reinterpret_cast<const uint8_t*>(kBulletSceneDocument),
                           sizeof(kBulletSceneDocument) - 1);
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
        // the battery's spread draws from the composition's random word
        pComposition->GetCompositionInfo()->m_nRandomState = 20261216;
        EXPECT_EQ(pComposition->LinkAllItems() & 0x2, 0);
        scene.GetRootSpace()->AddSpace(pComposition);
        scene.m_camera = vslDynamicCast<S3DScene::Camera>(pComposition->FindItem(u"cam"));
        EXPECT_NE(scene.m_camera, nullptr);
        pBeams = vslDynamicCast<MB>(pComposition->FindItem(u"beams"));
        pSolids = vslDynamicCast<MB>(pComposition->FindItem(u"solids"));
        pSparks = vslDynamicCast<S3DParticleSerializer>(pComposition->FindItem(u"sparks"));
        pShots = vslDynamicCast<S3DBulletItemSerializer>(pComposition->FindItem(u"shots"));
        pLeft = pComposition->FindItem(u"left");
        pRight = pComposition->FindItem(u"right");
        if (pSparks != nullptr) {
            pSparks->SetRandomState(1234567);
        }
    }
    bool IsComplete() const {
        return pComposition != nullptr && pBeams != nullptr && pSolids != nullptr &&
               pSparks != nullptr && pShots != nullptr && pLeft != nullptr && pRight != nullptr &&
               pBeams->GetMaterial() != nullptr && pSolids->GetMaterial() != nullptr;
    }
    // What the test does to the scene before a frame: the right builder
    // hidden for frames 100 to 199, the left one moved from frame 150.
    void Direct(int nFrame) {
        if (nFrame == 100 || nFrame == 200) {
            pRight->SetBoolean(SC::CommonSerializer::propVisible, nFrame == 200);
        }
        if (nFrame >= 150) {
            pLeft->SetVector(SC::CommonSerializer::propPosition,
                             S3DVector(-4.0 + 0.02 * (nFrame - 150), 0.0, 8.0));
        }
    }
    BulletSceneFrame Frame(S3DRenderContextInterface* pContext) {
        pComposition->Update(nullptr, 16);
        scene.RenderFrame(pContext, true, 0, 0);
        BulletSceneFrame f;
        f.nBullets = pShots->GetBulletCount();
        f.nBeamVertices = pBeams->GetVertexBuffer().GetTotalVertexCount();
        f.nSolidVertices = pSolids->GetVertexBuffer().GetTotalVertexCount();
        f.nParticles = pSparks->GetParticleCount();
        return f;
    }
};

TEST(S3DBeamParticleScene, ThreeHundredFramesFollowTheRecordedTrace) {
    BulletScene s;
    ASSERT_TRUE(s.IsComplete());
    const uint32_t nOctahedron = BulletSceneSolidVertices(u"octahedron");
    const uint32_t nIcosahedron = BulletSceneSolidVertices(u"icosahedron");
    ASSERT_GT(nOctahedron, 0u);
    ASSERT_GT(nIcosahedron, 0u);

    std::vector<BulletSceneFrame> frames;
    uint32_t nMostBullets = 0;
    uint32_t nMostParticles = 0;
    for (int nFrame = 0; nFrame < 300; ++nFrame) {
        s.Direct(nFrame);
        BulletSceneRecorder context;
        BulletSceneFrame f = s.Frame(&context);
        f.nDrawnBuffers = context.m_nBuffers;
        frames.push_back(f);
        SCOPED_TRACE(nFrame);
        // what holds whatever the trace says: both solids while both
        // builders show, beams exactly while a bullet has flown a step
        const bool bRightShown = nFrame < 100 || nFrame >= 200;
        EXPECT_EQ(f.nSolidVertices, nOctahedron + (bRightShown ? nIcosahedron : 0u));
        bool bTracks = false;
        for (uint32_t i = 0; i < f.nBullets; ++i) {
            bTracks = bTracks || s.pShots->GetBullet(i)->nTrackCount != 0;
        }
        EXPECT_EQ(f.nBeamVertices != 0, bTracks);
        nMostBullets = std::max(nMostBullets, f.nBullets);
        nMostParticles = std::max(nMostParticles, f.nParticles);
    }
    // volleys of three every 20 frames living 1.5 s
    EXPECT_GE(nMostBullets, 12u);
    EXPECT_GT(nMostParticles, 10u);

    const char* pszRecord = std::getenv("QGX_RECORD_BEAM_PARTICLE_SCENE");
    if (pszRecord != nullptr && std::string(pszRecord) == "1") {
        WriteBulletSceneTrace(frames);
        GTEST_SKIP() << "trace written to " << BulletSceneTracePath();
    }
    const std::vector<BulletSceneFrame> recorded = ReadBulletSceneTrace();
    ASSERT_EQ(recorded.size(), frames.size()) << BulletSceneTracePath();
    for (size_t i = 0; i < frames.size(); ++i) {
        const BulletSceneFrame& a = frames[i];
        const BulletSceneFrame& b = recorded[i];
        ASSERT_TRUE(a == b) << "frame " << i << ": bullets " << a.nBullets << "/" << b.nBullets
                            << ", beam vertices " << a.nBeamVertices << "/" << b.nBeamVertices
                            << ", solid vertices " << a.nSolidVertices << "/" << b.nSolidVertices
                            << ", particles " << a.nParticles << "/" << b.nParticles << ", buffers "
                            << a.nDrawnBuffers << "/" << b.nDrawnBuffers;
    }
}

// One frame of the scene (after 90 played) drawn on llvmpipe by the
// buffered OpenGL renderer and kept as an artefact. The solids stand on the
// view's horizontal axis, 4 units either side at depth 14 from the eye, so
// their centres fall 96 x 4 / 14 pixels either side of the picture's
// centre, drawn in their unlit colour; the beams fly below that axis.
class BeamParticleScenePictureTest : public qgx_test::OpenGLContextTest {};

constexpr int32_t kBulletSceneW = 160, kBulletSceneH = 120;

std::vector<uint32_t> BulletScenePicture(BulletScene& s, S3DRenderContextInterface& renderer) {
    S3DTest::PictureImage image(kBulletSceneW, kBulletSceneH);
    EXPECT_EQ(renderer.AttachTargetImage(&image, nullptr, nullptr), 0);
    const S3DProjectionScreen screen{kBulletSceneW / 2.0f, kBulletSceneH / 2.0f, 96.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 100.0);
    s.scene.RenderFrame(&renderer, true, 0, 0);
    return image.Pixels();
}

TEST_F(BeamParticleScenePictureTest, OneFrameOnLlvmpipe) {
    if (m_pContext == nullptr) {
        return;
    }
    BulletScene s;
    ASSERT_TRUE(s.IsComplete());
    s.scene.m_clearColor = 0xFF000000u;
    for (int nFrame = 0; nFrame < 90; ++nFrame) {
        s.Direct(nFrame);
        BulletSceneRecorder context;
        s.Frame(&context);
    }
    ASSERT_GT(s.pShots->GetBulletCount(), 0u);
    S3DOpenGLBufferedRenderer gl(m_pContext.get());
    const std::vector<uint32_t> a = BulletScenePicture(s, gl);
    S3DTest::KeepPicture("beam_particle_scene_llvmpipe.png", a, kBulletSceneW, kBulletSceneH);
    const auto at = [&a](int32_t x, int32_t y) {
        return a[size_t(y) * kBulletSceneW + size_t(x)] | 0xFF000000u;
    };
    // the solids' centres, in their colour within 4 per channel
    const int32_t dx = int32_t(std::lround(96.0 * 4.0 / 14.0));
    for (int32_t x : {kBulletSceneW / 2 - dx, kBulletSceneW / 2 + dx}) {
        EXPECT_LE(S3DTest::ChannelDifference(at(x, kBulletSceneH / 2), 0xFF6080C0u), 4)
            << x << ": " << std::hex << at(x, kBulletSceneH / 2);
    }
    // the beams: lit pixels of another colour, away from the axis and all
    // on one side of it
    size_t nAbove = 0, nBelow = 0;
    for (int32_t y = 0; y < kBulletSceneH; ++y) {
        for (int32_t x = 0; x < kBulletSceneW; ++x) {
            const uint32_t p = at(x, y);
            if (S3DTest::ChannelDifference(p, 0xFF000000u) <= 16 ||
                S3DTest::ChannelDifference(p, 0xFF6080C0u) <= 16) {
                continue;
            }
            if (y < kBulletSceneH / 2 - 4) {
                ++nAbove;
            } else if (y > kBulletSceneH / 2 + 4) {
                ++nBelow;
            }
        }
    }
    EXPECT_GT(nAbove + nBelow, 30u);
    EXPECT_TRUE(nAbove == 0 || nBelow == 0) << nAbove << " above, " << nBelow << " below";
    // drawn again, the frame is the same picture
    const std::vector<uint32_t> b = BulletScenePicture(s, gl);
    const auto c = S3DTest::ComparePictures(a, b, kBulletSceneW, kBulletSceneH, 0);
    EXPECT_EQ(c.nInnerOver + c.nEdgeDiffering, 0u);
}

}  // namespace
