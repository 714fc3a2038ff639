// A whole frame of the scene renderer beside OpenSceneGraph's update and
// cull traversals of the same tree, and the Bezier animations beside the
// same curves evaluated with glm.
//
// - Frame: 1,000 items directly under the root (flat) and 10,000 items in
//   200 spaces (4 of them layered spaces drawn in the layered pass), 8 point
//   lights and a camera. Every other item is a model item showing one shared
//   triangle, and every one of them moves each frame (its base position plus
//   one of 64 offsets). S3DScene::RenderFrame (the pre-pass, the world light
//   entries, the environment, the view and the walk of the 21 layers) into a
//   render context that composes every transformation on the parameter
//   context's stack and tests every model's bounds against the view with its
//   sphere culler, and draws nothing; against osgUtil::UpdateVisitor (an
//   update callback on every item's MatrixTransform sets the same moved
//   matrix) then osgUtil::CullVisitor (its view-frustum culling, the render
//   graph built) over a tree of the same shape (a MatrixTransform for each
//   space and item, the items' geodes sharing one triangle geometry,
//   LightSource nodes for the lights), with the same 640 x 480 frustum.
//   Everything is in view on both sides.
// - Animations: 10,000 MoveBezier and 10,000 RotationBezier animations of 7
//   control points (two segments), endless, each advanced by 16 ms and
//   writing its own block, against a glm loop that keeps the same times,
//   locates the same segment and evaluates the same cubic with glm::dvec3
//   and glm::dquat (the rotation written as glm::mat3_cast).
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <algorithm>
#include <cmath>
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

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/scene/s3d_scene_animation.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_space.h"

namespace scene_frame_bench {

using namespace MirelGL;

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

// A render context that keeps the parameter context's transformation stack
// and its sphere culler (every item's bounds tested against the view as the
// context composes it) and draws nothing; the viewport is 640 x 480.
class FrameStackContext : public S3DRenderParameterContext {
public:
    FrameStackContext() { m_rectViewPort = {0, 0, 640, 480}; }
    int64_t nMeshes = 0;  // meshes handed over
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
        ++nMeshes;
        return 0;
    }
    int AddTriangleStrip(S3DMaterial*, uint32_t, uint32_t, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        ++nMeshes;
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        ++nMeshes;
        return 0;
    }
    int AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface*, uint32_t, int32_t,
                        uint32_t, const float*, const S3DColorTransform*) override {
        ++nMeshes;
        return 0;
    }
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

// The offsets the items move by, one per frame in a cycle of 64.
constexpr int kFrameMoves = 64;

const std::vector<S3DVector>& FrameMoves() {
    static const std::vector<S3DVector> moves = [] {
        std::vector<S3DVector> v;
        for (int k = 0; k < kFrameMoves; ++k) {
            const double a = k * 0.1;
            v.emplace_back(std::sin(a), std::cos(a), 0.5 * std::sin(2 * a));
        }
        return v;
    }();
    return moves;
}

// OpenSceneGraph's side of the move: an update callback that places its
// transform at the base position plus the frame's offset.
class FrameMoveCallback : public osg::NodeCallback {
public:
    FrameMoveCallback(const osg::Matrixd& base, const int* pFrame, int nIndex)
        : m_base(base), m_pFrame(pFrame), m_nIndex(nIndex) {}
    void operator()(osg::Node* pNode, osg::NodeVisitor* pVisitor) override {
        const S3DVector& d = FrameMoves()[(*m_pFrame + m_nIndex) % kFrameMoves];
        osg::Matrixd m = m_base;
        m.setTrans(m_base.getTrans() + osg::Vec3d(d.x, d.y, d.z));
        static_cast<osg::MatrixTransform*>(pNode)->setMatrix(m);
        traverse(pNode, pVisitor);
    }

private:
    osg::Matrixd m_base;
    const int* m_pFrame;
    int m_nIndex;
};

// The tree of both libraries, built from the same random placements: nSpaces
// spaces of nItems items under the root (0 spaces: nItems items directly
// under the root, flat). Every item but the lights is a model item showing
// one shared triangle (OSG: a geode of one shared triangle geometry).
struct FrameTree {
    S3DScene scene;
    S3DScene::Camera camera;
    S3DRenderBuffer triangleBuffer;
    std::vector<std::unique_ptr<S3DScene::Space>> spaces;
    std::vector<std::unique_ptr<S3DScene::Item>> items;
    std::vector<S3DVector> basePositions;
    std::vector<S3DScene::Item*> moving;  // every item but the lights
    osg::ref_ptr<osg::Group> osgRoot = new osg::Group;
    int frame = 0;
    int nItems;

    FrameTree(int nSpaces, int nItemsPerSpace) : nItems(std::max(nSpaces, 1) * nItemsPerSpace) {
        std::mt19937 rng(113);
        const S3DFloatVector4 corners[3] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
        const uint32_t indices[3] = {0, 1, 2};
        triangleBuffer.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, 3, 3,
                                               corners, nullptr, nullptr, nullptr, indices);
        osg::ref_ptr<osg::Geometry> triangle = new osg::Geometry;
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        vertices->push_back(osg::Vec3(0, 0, 0));
        vertices->push_back(osg::Vec3(1, 0, 0));
        vertices->push_back(osg::Vec3(0, 1, 0));
        triangle->setVertexArray(vertices.get());
        triangle->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
        S3DScene::Space* pRoot = scene.GetRootSpace();
        const int nLightEvery = nItems / kFrameLights;
        for (int s = 0; s < std::max(nSpaces, 1); ++s) {
            S3DScene::Space* pSpace = pRoot;
            osg::Group* osgParent = osgRoot.get();
            const bool bLayered = nSpaces > 0 && s < kFrameLayeredSpaces;
            if (nSpaces > 0) {
                auto pNew = std::make_unique<S3DScene::Space>();
                const FramePlacement b = FrameRandomPlacement(rng, 20.0);
                pNew->m_matrix = b.m;
                pNew->m_position = b.p;
                osg::ref_ptr<osg::MatrixTransform> osgSpace =
                    new osg::MatrixTransform(FrameToOsg(b));
                if (bLayered) {
                    pNew->m_forcedLayerMask = s3dDrawLayerBit(s3dLayerLayeredSpace);
                    pNew->m_layeredLayerMask = s3dDrawLayerBit(s3dLayerLayered1);
                    pNew->m_layeredPriority = s;
                }
                pRoot->AddSpace(pNew.get());
                osgRoot->addChild(osgSpace.get());
                pSpace = pNew.get();
                osgParent = osgSpace.get();
                spaces.push_back(std::move(pNew));
            }
            for (int i = 0; i < nItemsPerSpace; ++i) {
                const FramePlacement c = FrameRandomPlacement(rng, nSpaces > 0 ? 5.0 : 25.0);
                std::unique_ptr<S3DScene::Item> pItem;
                const osg::Matrixd base = FrameToOsg(c);
                osg::ref_ptr<osg::MatrixTransform> osgItem = new osg::MatrixTransform(base);
                const int nIndex = s * nItemsPerSpace + i;
                if (nIndex % nLightEvery == 7) {
                    auto pLight = std::make_unique<S3DScene::Light>();
                    pLight->SetKindWord(s3dLightPoint);
                    pLight->m_lightEntry.rStrength = 1.0f;
                    pItem = std::move(pLight);
                    osg::ref_ptr<osg::LightSource> source = new osg::LightSource;
                    source->getLight()->setLightNum(static_cast<int>(items.size() % 8));
                    osgItem->addChild(source.get());
                } else {
                    auto pModel = std::make_unique<S3DScene::ModelItem>();
                    pModel->SetVertexBuffer(&triangleBuffer);
                    pModel->m_drawLayer = bLayered ? s3dLayerLayered1 : FrameRandomLayer(rng);
                    moving.push_back(pModel.get());
                    basePositions.push_back(c.p);
                    osgItem->setUpdateCallback(
                        new FrameMoveCallback(base, &frame, static_cast<int>(moving.size() - 1)));
                    pItem = std::move(pModel);
                    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
                    geode->addDrawable(triangle.get());
                    osgItem->addChild(geode.get());
                }
                pItem->m_info.m_matrix = c.m;
                pItem->m_info.m_position = c.p;
                pSpace->AddItem(pItem.get());
                osgParent->addChild(osgItem.get());
                items.push_back(std::move(pItem));
            }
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
    // The engine's side of the move: every model item at its base position
    // plus the frame's offset.
    void Move() {
        const std::vector<S3DVector>& moves = FrameMoves();
        for (size_t i = 0; i < moving.size(); ++i) {
            moving[i]->m_info.m_position = basePositions[i] + moves[(frame + i) % kFrameMoves];
        }
    }
};

// Arguments: spaces, items per space (0 spaces: flat).
void BM_SceneFrame(benchmark::State& state) {
    FrameTree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    FrameStackContext context;
    tree.scene.SetProjection(nullptr, &context);
    for (auto _ : state) {
        ++tree.frame;
        tree.Move();
        tree.scene.RenderFrame(&context, true, 0, 0);
        benchmark::ClobberMemory();
    }
    state.counters["drawn"] = double(context.nMeshes) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * tree.nItems);
}
BENCHMARK(BM_SceneFrame)->Args({0, 1000})->Args({200, 50})->Unit(benchmark::kMicrosecond);

// The same frame as a 640 x 480 view whose projection matches the scene's
// (screen distance 1,000 from a centred viewport).
void BM_OsgUpdateCull(benchmark::State& state) {
    FrameTree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    osg::ref_ptr<osgUtil::UpdateVisitor> update = new osgUtil::UpdateVisitor;
    osg::ref_ptr<osgUtil::CullVisitor> cull = new osgUtil::CullVisitor;
    osg::ref_ptr<osgUtil::StateGraph> graph = new osgUtil::StateGraph;
    osg::ref_ptr<osgUtil::RenderStage> stage = new osgUtil::RenderStage;
    osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0, 0, 640, 480);
    stage->setViewport(viewport.get());
    cull->setStateGraph(graph.get());
    cull->setRenderStage(stage.get());
    cull->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    const double fovy = 2.0 * std::atan(240.0 / 1000.0) * 180.0 / 3.14159265358979323846;
    const osg::Matrixd projection = osg::Matrixd::perspective(fovy, 640.0 / 480.0, 10.0, 10000.0);
    const osg::Matrixd view =
        osg::Matrixd::lookAt(osg::Vec3d(0, 0, -200), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0));
    osg::ref_ptr<osg::RefMatrix> projectionRef = new osg::RefMatrix(projection);
    osg::ref_ptr<osg::RefMatrix> viewRef = new osg::RefMatrix(view);
    for (auto _ : state) {
        ++tree.frame;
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
    state.counters["drawn"] =
        double(stage->computeNumberOfDynamicRenderLeaves() + graph->_leaves.size());
    state.SetItemsProcessed(state.iterations() * tree.nItems);
}
BENCHMARK(BM_OsgUpdateCull)->Args({0, 1000})->Args({200, 50})->Unit(benchmark::kMicrosecond);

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
