// A whole frame of the scene renderer beside OpenSceneGraph's update and
// cull traversals of the same tree, and the Bezier animations beside the
// same curves evaluated with glm.
//
// - Frame: 10,000 items in 200 spaces (4 of them layered spaces drawn in the
//   layered pass), 8 point lights and a camera; S3DScene::RenderFrame (the
//   pre-pass, the world light entries, the environment, the view and the
//   walk of the 21 layers) into a render context that keeps nothing and
//   draws nothing, against osgUtil::UpdateVisitor then osgUtil::CullVisitor
//   over a tree of the same shape (a MatrixTransform for each space and
//   item, the items' geodes sharing one triangle, LightSource nodes for the
//   lights), every node in view so that nothing is culled away.
// - Animations: 10,000 MoveBezier and 10,000 RotationBezier animations of 7
//   control points (two segments), endless, each advanced by 16 ms and
//   writing its own block, against a glm loop that keeps the same times,
//   locates the same segment and evaluates the same cubic with glm::dvec3
//   and glm::dquat (the rotation written as glm::mat3_cast).
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/LightSource>
#include <osg/MatrixTransform>
#include <osgUtil/CullVisitor>
#include <osgUtil/RenderStage>
#include <osgUtil/StateGraph>
#include <osgUtil/UpdateVisitor>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/scene/s3d_scene_animation.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"

namespace scene_frame_bench {

using namespace MirelGL;

constexpr int kFrameSpaces = 200;
constexpr int kFrameItemsPerSpace = 50;
constexpr int kFrameLayeredSpaces = 4;
constexpr int kFrameLights = 8;
constexpr int kAnimations = 10000;

struct FramePlacement {
    S3DMatrix m;
    S3DVector p;
};

FramePlacement FrameRandomPlacement(std::mt19937& rng, double rSpread) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double ax = unit(rng), ay = unit(rng), az = unit(rng) + 2.0;
    const double l = std::sqrt(ax * ax + ay * ay + az * az);
    const double angle = 3.0 * unit(rng);
    const double s = std::sin(angle / 2);
    FramePlacement b;
    S3DQuaternion(std::cos(angle / 2), ax / l * s, ay / l * s, az / l * s).GetMatrix(b.m);
    b.p = {rSpread * unit(rng), rSpread * unit(rng), rSpread * unit(rng)};
    return b;
}

osg::Matrixd FrameToOsg(const FramePlacement& b) {
    osg::Matrixd m;
    m.set(b.m.m[0][0], b.m.m[1][0], b.m.m[2][0], 0.0, b.m.m[0][1], b.m.m[1][1], b.m.m[2][1], 0.0,
          b.m.m[0][2], b.m.m[1][2], b.m.m[2][2], 0.0, b.p.x, b.p.y, b.p.z, 1.0);
    return m;
}

// A render context that keeps nothing and draws nothing.
class FrameNullContext : public S3DRenderParameterContext {
public:
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawImage(const MGLPaintParam&, MGLImageObject*, const MGLRect*) override { return 0; }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    int DetachTargetImage() override { return 0; }
    int AddIndexedTriangleList(S3DMaterial*, uint32_t, uint32_t, uint32_t, const S3DFloatVector4*,
                               const S3DFloatVector4*, const float*, const S3DColorTransform*,
                               const uint32_t*) override {
        return 0;
    }
    int AddTriangleStrip(S3DMaterial*, uint32_t, uint32_t, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        return 0;
    }
    int AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface*, uint32_t, int32_t,
                        uint32_t, const float*, const S3DColorTransform*) override {
        return 0;
    }
    int PushTransformation() override { return 0; }
    int PopTransformation() override { return 0; }
    int AddMatrixTransformation(const double*, const double*, const S3DColorTransform*,
                                uint32_t) override {
        return 0;
    }
    int SetMatrixTransformation(const double*, const double*, const S3DColorTransform*,
                                uint32_t) override {
        return 0;
    }
    void SetShadingFlag(uint64_t) override {}
    uint64_t GetShadingFlag() override { return 0; }
    int SetCustomShader(SSystem::SObject*) override { return 0; }
    SSystem::SObject* GetCustomShader() override { return nullptr; }
    int SetShaderParameter(const char16_t*, uint32_t, const void*, uint32_t) override { return 0; }
    void SetCamera(const double*, const double*) override {}
    void SetLightEntries(const S3DLightEntry*, uint32_t) override {}
    int SetShadowMap(uint32_t, MGLImageObject*, const uint32_t*, MGLImageObject*) override {
        return 0;
    }
    void SetFog(uint32_t, double, double) override {}
    void EnableFog(bool) override {}
    void SetEnvironmentMappingImage(MGLImageObject*, uint32_t) override {}
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix&) override {}
    void SetOffsetBorderColor(uint32_t) override {}
    void SetOffsetBorderCoefficient(float, float) override {}
    int Begin3DRenderer(uint64_t) override { return 0; }
    int End3DRenderer(uint64_t) override { return 0; }
};

// The drawn layers of the items: 6 to 19 but the layered pass.
int32_t FrameRandomLayer(std::mt19937& rng) {
    for (;;) {
        const auto n = static_cast<int32_t>(rng() % s3dDrawLayerCount);
        if (n >= s3dLayerBackscape && n <= s3dLayerEffect2 && n != s3dLayerLayeredSpace) {
            return n;
        }
    }
}

// The tree of both libraries, built from the same random placements.
struct FrameTree {
    S3DScene scene;
    S3DScene::Camera camera;
    std::vector<std::unique_ptr<S3DScene::Space>> spaces;
    std::vector<std::unique_ptr<S3DScene::Item>> items;
    osg::ref_ptr<osg::Group> osgRoot = new osg::Group;

    FrameTree() {
        std::mt19937 rng(113);
        osg::ref_ptr<osg::Geometry> triangle = new osg::Geometry;
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        vertices->push_back(osg::Vec3(0, 0, 0));
        vertices->push_back(osg::Vec3(1, 0, 0));
        vertices->push_back(osg::Vec3(0, 1, 0));
        triangle->setVertexArray(vertices.get());
        triangle->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
        S3DScene::Space* pRoot = scene.GetRootSpace();
        for (int s = 0; s < kFrameSpaces; ++s) {
            auto pSpace = std::make_unique<S3DScene::Space>();
            const FramePlacement b = FrameRandomPlacement(rng, 20.0);
            pSpace->m_matrix = b.m;
            pSpace->m_position = b.p;
            osg::ref_ptr<osg::MatrixTransform> osgSpace = new osg::MatrixTransform(FrameToOsg(b));
            if (s < kFrameLayeredSpaces) {
                pSpace->m_forcedLayerMask = s3dDrawLayerBit(s3dLayerLayeredSpace);
                pSpace->m_layeredLayerMask = s3dDrawLayerBit(s3dLayerLayered1);
                pSpace->m_layeredPriority = s;
            }
            pRoot->AddSpace(pSpace.get());
            osgRoot->addChild(osgSpace.get());
            for (int i = 0; i < kFrameItemsPerSpace; ++i) {
                const FramePlacement c = FrameRandomPlacement(rng, 5.0);
                std::unique_ptr<S3DScene::Item> pItem;
                osg::ref_ptr<osg::MatrixTransform> osgItem =
                    new osg::MatrixTransform(FrameToOsg(c));
                const int nIndex = s * kFrameItemsPerSpace + i;
                if (nIndex % (kFrameSpaces * kFrameItemsPerSpace / kFrameLights) == 7) {
                    auto pLight = std::make_unique<S3DScene::Light>();
                    pLight->SetKindWord(s3dLightPoint);
                    pLight->m_lightEntry.rStrength = 1.0f;
                    pItem = std::move(pLight);
                    osg::ref_ptr<osg::LightSource> source = new osg::LightSource;
                    source->getLight()->setLightNum(static_cast<int>(items.size() % 8));
                    osgItem->addChild(source.get());
                } else {
                    pItem = std::make_unique<S3DScene::Item>();
                    pItem->m_drawLayer =
                        s < kFrameLayeredSpaces ? s3dLayerLayered1 : FrameRandomLayer(rng);
                    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
                    geode->addDrawable(triangle.get());
                    osgItem->addChild(geode.get());
                }
                pItem->m_info.m_matrix = c.m;
                pItem->m_info.m_position = c.p;
                pSpace->AddItem(pItem.get());
                osgSpace->addChild(osgItem.get());
                items.push_back(std::move(pItem));
            }
            spaces.push_back(std::move(pSpace));
        }
        camera.m_info.m_position = S3DVector(0, 0, -200);
        camera.m_target = S3DVector(0, 0, 0);
        pRoot->AddItem(&camera);
        scene.m_camera = &camera;
    }
    ~FrameTree() {
        for (auto& s : spaces) {
            s->RemoveAllItems();
        }
        scene.GetRootSpace()->RemoveAllItems();
        scene.GetRootSpace()->RemoveAllSpaces();
    }
};

void BM_SceneRenderFrame10000(benchmark::State& state) {
    FrameTree tree;
    FrameNullContext context;
    for (auto _ : state) {
        tree.scene.RenderFrame(&context, true, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrameSpaces * kFrameItemsPerSpace);
}
BENCHMARK(BM_SceneRenderFrame10000);

void BM_OsgUpdateCull10000(benchmark::State& state) {
    FrameTree tree;
    osg::ref_ptr<osgUtil::UpdateVisitor> update = new osgUtil::UpdateVisitor;
    osg::ref_ptr<osgUtil::CullVisitor> cull = new osgUtil::CullVisitor;
    osg::ref_ptr<osgUtil::StateGraph> graph = new osgUtil::StateGraph;
    osg::ref_ptr<osgUtil::RenderStage> stage = new osgUtil::RenderStage;
    osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0, 0, 640, 480);
    stage->setViewport(viewport.get());
    cull->setStateGraph(graph.get());
    cull->setRenderStage(stage.get());
    cull->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    const osg::Matrixd projection = osg::Matrixd::perspective(90.0, 640.0 / 480.0, 1.0, 10000.0);
    const osg::Matrixd view =
        osg::Matrixd::lookAt(osg::Vec3d(0, 0, -200), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0));
    osg::ref_ptr<osg::RefMatrix> projectionRef = new osg::RefMatrix(projection);
    osg::ref_ptr<osg::RefMatrix> viewRef = new osg::RefMatrix(view);
    for (auto _ : state) {
        update->reset();
        tree.osgRoot->accept(*update);
        cull->reset();
        graph->clean();
        stage->reset();
        cull->pushViewport(viewport.get());
        cull->pushProjectionMatrix(projectionRef.get());
        cull->pushModelViewMatrix(viewRef.get(), osg::Transform::ABSOLUTE_RF);
        tree.osgRoot->accept(*cull);
        cull->popModelViewMatrix();
        cull->popProjectionMatrix();
        cull->popViewport();
        graph->prune();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrameSpaces * kFrameItemsPerSpace);
}
BENCHMARK(BM_OsgUpdateCull10000);

// ------------------------------------------------------------ animations

struct AnimationCurves {
    std::vector<std::vector<S3DBezierVector>> positions;
    std::vector<std::vector<S3DBezierQuaternion>> rotations;
    std::vector<uint32_t> durations;
    AnimationCurves() {
        std::mt19937 rng(103);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::uniform_int_distribution<uint32_t> duration(500, 3000);
        for (int k = 0; k < kAnimations; ++k) {
            std::vector<S3DBezierVector> p(7);
            std::vector<S3DBezierQuaternion> q(7);
            for (int i = 0; i < 7; ++i) {
                p[i] = {10 * unit(rng), 10 * unit(rng), 10 * unit(rng)};
                q[i] = {unit(rng), unit(rng), unit(rng), unit(rng)};
            }
            positions.push_back(p);
            rotations.push_back(q);
            durations.push_back(duration(rng));
        }
    }
};

const AnimationCurves& Curves() {
    static const AnimationCurves curves;
    return curves;
}

template <class Kind>
void BM_SceneBezierAdvance10000(benchmark::State& state) {
    const AnimationCurves& curves = Curves();
    std::vector<std::unique_ptr<Kind>> animations;
    std::vector<S3DScene::SpaceInfo> blocks(kAnimations);
    for (int k = 0; k < kAnimations; ++k) {
        auto p = std::make_unique<Kind>();
        p->m_duration = curves.durations[k];
        p->m_loops = 0xFFFFFFFFu;
        if constexpr (std::is_same_v<Kind, S3DScene::MoveBezier>) {
            for (const auto& v : curves.positions[k]) {
                p->m_points.AddElement(v);
            }
        } else {
            for (const auto& q : curves.rotations[k]) {
                p->m_points.AddElement(q);
            }
        }
        p->SetTarget(&blocks[k]);
        animations.push_back(std::move(p));
    }
    for (auto _ : state) {
        for (auto& p : animations) {
            p->Advance(nullptr, nullptr, 16);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kAnimations);
}
BENCHMARK(BM_SceneBezierAdvance10000<S3DScene::MoveBezier>)->Name("BM_SceneMoveBezier10000");
BENCHMARK(BM_SceneBezierAdvance10000<S3DScene::RotationBezier>)
    ->Name("BM_SceneRotationBezier10000");

// The same curves with glm: the same time keeping and segment search, the
// cubic with glm vectors and quaternions.
template <bool bRotation>
void BM_GlmBezier10000(benchmark::State& state) {
    const AnimationCurves& curves = Curves();
    std::vector<std::vector<glm::dvec3>> positions(kAnimations);
    std::vector<std::vector<glm::dquat>> rotations(kAnimations);
    for (int k = 0; k < kAnimations; ++k) {
        for (const auto& v : curves.positions[k]) {
            positions[k].emplace_back(v.x, v.y, v.z);
        }
        for (const auto& q : curves.rotations[k]) {
            rotations[k].emplace_back(q.w, q.x, q.y, q.z);
        }
    }
    std::vector<uint32_t> times(kAnimations, 0);
    std::vector<glm::dvec3> outPositions(kAnimations);
    std::vector<glm::dmat3> outMatrices(kAnimations);
    for (auto _ : state) {
        for (int k = 0; k < kAnimations; ++k) {
            const uint32_t nDuration = curves.durations[k];
            times[k] = (times[k] + 16) % nDuration;
            double t = static_cast<double>(times[k]) / nDuration;
            const size_t n = bRotation ? rotations[k].size() : positions[k].size();
            const size_t m = (n - 1) / 3;
            size_t s = 0;
            while (s + 1 < m && static_cast<double>(s + 1) / m < t) {
                ++s;
            }
            const double u = (t - static_cast<double>(s) / m) * m;
            const double a = 1.0 - u;
            const double w0 = a * a * a, w1 = 3 * u * a * a, w2 = 3 * u * u * a, w3 = u * u * u;
            if constexpr (bRotation) {
                const glm::dquat* q = rotations[k].data() + 3 * s;
                const glm::dquat r = q[0] * w0 + q[1] * w1 + q[2] * w2 + q[3] * w3;
                outMatrices[k] = glm::mat3_cast(r);
            } else {
                const glm::dvec3* p = positions[k].data() + 3 * s;
                outPositions[k] = w0 * p[0] + w1 * p[1] + w2 * p[2] + w3 * p[3];
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kAnimations);
}
BENCHMARK(BM_GlmBezier10000<false>)->Name("BM_GlmMoveBezier10000");
BENCHMARK(BM_GlmBezier10000<true>)->Name("BM_GlmRotationBezier10000");

}  // namespace scene_frame_bench
