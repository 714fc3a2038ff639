// The multi-model item drawing a 12-triangle box once per instance for
// 100,000 persistent instances into a render context that keeps nothing and
// draws nothing (no culling, no sorting: the item's instanced draw hands
// the box's primitive list with the 100,000 instance matrices to the
// context in one call, which this context takes whole; the "Expanded"
// variant keeps the default expansion into a transformation and the list
// per instance, as contexts that do not take the call whole get it),
// beside OpenSceneGraph drawing the same box through one osg::Geometry with
// instanced arrays (DrawElements with 100,000 instances, the instance
// matrix as four vertex attributes and the colour pair as two, each with a
// divisor of 1), headless: every frame the instance arrays are refilled
// from the same instance list (as the item hands its list to the context
// every frame) and an osgUtil::CullVisitor builds the draw list.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/StateSet>
#include <osg/VertexAttribDivisor>
#include <osgUtil/CullVisitor>
#include <osgUtil/RenderStage>
#include <osgUtil/StateGraph>
#include <random>
#include <vector>

#include "common/composer/kinds/s3d_multi_model_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/scene/model/s3d_model_buffer.h"

namespace multi_model_bench {

using namespace MirelGL;
using MM = S3DMultiModelSerializer;

constexpr uint32_t kInstances = 100000;

// The box: 8 corners, 12 triangles.
const float kBoxCorners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
const uint32_t kBoxIndices[36] = {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1,
                                  3, 2, 6, 3, 6, 7, 0, 3, 7, 0, 7, 4, 1, 5, 6, 1, 6, 2};

// Instance placements: a position in a 200-unit cube in front of the
// camera, a zoom of 0.5 to 1.5 and a colour pair.
struct Placement {
    float x, y, z, s;
    uint32_t nMultiply, nAdd;
};

std::vector<Placement> MakePlacements() {
    std::mt19937 rng(134);
    std::uniform_real_distribution<float> spread(-100.0f, 100.0f);
    std::uniform_real_distribution<float> zoom(0.5f, 1.5f);
    std::vector<Placement> p(kInstances);
    for (Placement& q : p) {
        q = {spread(rng),
             spread(rng),
             spread(rng) + 300.0f,
             zoom(rng),
             0xFF000000u | uint32_t(rng() >> 8),
             uint32_t(rng() >> 8)};
    }
    return p;
}

// A render context that keeps nothing and draws nothing.
class NullContext : public S3DRenderParameterContext {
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
        ++m_nLists;
        return 0;
    }
    int AddTriangleStrip(S3DMaterial*, uint32_t, uint32_t, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        ++m_nLists;
        return 0;
    }
    int AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface*, uint32_t, int32_t,
                        uint32_t, const float*, const S3DColorTransform*) override {
        return 0;
    }
    // Taken whole: the drawn lists once per instance that can be drawn (a
    // finite, non-zero w), as the expansion would give them one by one.
    int AddInstancedPrimitiveLists(const S3DPrimitiveListEntry* pLists, uint32_t nLists,
                                   uint32_t nInstances, const float* pMatrices,
                                   const S3DColorTransform*) override {
        uint64_t nDrawnLists = 0;
        for (uint32_t j = 0; j < nLists; ++j) {
            nDrawnLists += pLists[j].bDrawn ? 1 : 0;
        }
        uint64_t nDrawn = 0;
        for (uint32_t k = 0; k < nInstances; ++k) {
            const float w = pMatrices[size_t(k) * 16 + 15];
            nDrawn += (w != 0.0f && std::isfinite(w)) ? 1 : 0;
        }
        m_nLists += nDrawn * nDrawnLists;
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
    void SetOffsetBorderColor(uint32_t) override {}
    void SetOffsetBorderCoefficient(float, float) override {}

    // The primitive lists given (one per drawn instance of the box).
    uint64_t m_nLists = 0;
};

// The same context keeping the sinks' default expansion of instanced
// lists (what every context that does not take them whole gets).
class ExpandingNullContext : public NullContext {
public:
    int AddInstancedPrimitiveLists(const S3DPrimitiveListEntry* pLists, uint32_t nLists,
                                   uint32_t nInstances, const float* pMatrices,
                                   const S3DColorTransform* pColors) override {
        return S3DRenderBufferInterface::AddInstancedPrimitiveLists(pLists, nLists, nInstances,
                                                                    pMatrices, pColors);
    }
};

// The instance list's binary form of the placements.
std::vector<uint8_t> InstanceValue(const std::vector<Placement>& placements) {
    std::vector<uint8_t> b(S3DInstancingData::kHeaderBytes +
                           placements.size() * sizeof(S3DInstanceRecord));
    const uint32_t head[5] = {S3DInstancingData::kFormatWord, 0,
                              uint32_t(placements.size() * sizeof(S3DInstanceRecord) + 4), 0,
                              uint32_t(placements.size())};
    std::memcpy(b.data(), head, sizeof(head));
    uint8_t* p = b.data() + S3DInstancingData::kHeaderBytes;
    for (const Placement& q : placements) {
        const S3DInstanceRecord r = {
            {q.s, 0, 0, q.x, 0, q.s, 0, q.y, 0, 0, q.s, q.z, 0, 0, 0, 1}, q.nMultiply, q.nAdd};
        std::memcpy(p, &r, sizeof(r));
        p += sizeof(r);
    }
    return b;
}

template <class Context>
void MultiModelDraw(benchmark::State& state) {
    S3DSceneComposer::Composition composition;
    auto* pBox = new S3DModelBuffer();
    S3DFloatVector4 corners[8];
    for (int i = 0; i < 8; ++i) {
        corners[i] = {kBoxCorners[i][0], kBoxCorners[i][1], kBoxCorners[i][2], 1.0f};
    }
    pBox->AddIndexedTriangleList(nullptr, 0, 12, 8, corners, nullptr, nullptr, nullptr,
                                 kBoxIndices);
    composition.GetCompositionInfo()->m_resources.AddResource(
        u"box", static_cast<S3DRenderBufferInterface*>(pBox));
    auto* pItem = new MM();
    composition.AddItem(&composition, pItem, u"boxes");
    pItem->SetString(S3DDynamicModelSerializer::propModel, u"box");
    const std::vector<uint8_t> value = InstanceValue(MakePlacements());
    if (pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size())) == 0 ||
        pItem->GetShownModel() == nullptr) {
        state.SkipWithError("the item did not take the instances or the model");
        return;
    }
    Context context;
    for (auto _ : state) {
        pItem->Render(nullptr, &context, 0, 0);
        benchmark::ClobberMemory();
    }
    if (context.m_nLists != uint64_t(state.iterations()) * kInstances) {
        state.SkipWithError("not every instance was drawn");
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}
// The null context takes the instanced lists whole.
void BM_MultiModelDraw100000(benchmark::State& state) {
    MultiModelDraw<NullContext>(state);
}
BENCHMARK(BM_MultiModelDraw100000)->Unit(benchmark::kMillisecond);

void BM_MultiModelDrawExpanded100000(benchmark::State& state) {
    MultiModelDraw<ExpandingNullContext>(state);
}
BENCHMARK(BM_MultiModelDrawExpanded100000)->Unit(benchmark::kMillisecond);

void BM_OsgInstancedCull100000(benchmark::State& state) {
    const std::vector<Placement> placements = MakePlacements();
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (const auto& c : kBoxCorners) {
        vertices->push_back(osg::Vec3(c[0], c[1], c[2]));
    }
    geometry->setVertexArray(vertices.get());
    osg::ref_ptr<osg::DrawElementsUInt> elements =
        new osg::DrawElementsUInt(GL_TRIANGLES, std::begin(kBoxIndices), std::end(kBoxIndices));
    elements->setNumInstances(kInstances);
    geometry->addPrimitiveSet(elements.get());
    // rows 0 to 2 of the instance matrix, then the colour pair
    osg::ref_ptr<osg::Vec4Array> rows[3];
    osg::ref_ptr<osg::Vec4ubArray> colors[2];
    osg::StateSet* pState = geometry->getOrCreateStateSet();
    for (unsigned i = 0; i < 5; ++i) {
        osg::Array* pArray = nullptr;
        if (i < 3) {
            rows[i] = new osg::Vec4Array(kInstances);
            pArray = rows[i].get();
        } else {
            colors[i - 3] = new osg::Vec4ubArray(kInstances);
            pArray = colors[i - 3].get();
        }
        pArray->setBinding(osg::Array::BIND_PER_VERTEX);
        geometry->setVertexAttribArray(1 + i, pArray);
        pState->setAttribute(new osg::VertexAttribDivisor(1 + i, 1));
    }
    geometry->setUseDisplayList(false);
    geometry->setUseVertexBufferObjects(true);
    geometry->setCullingActive(false);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    geode->setCullingActive(false);
    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->addChild(geode.get());

    osg::ref_ptr<osgUtil::CullVisitor> cull = new osgUtil::CullVisitor;
    osg::ref_ptr<osgUtil::StateGraph> graph = new osgUtil::StateGraph;
    osg::ref_ptr<osgUtil::RenderStage> stage = new osgUtil::RenderStage;
    osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0, 0, 640, 480);
    stage->setViewport(viewport.get());
    cull->setStateGraph(graph.get());
    cull->setRenderStage(stage.get());
    cull->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    osg::ref_ptr<osg::RefMatrix> projection =
        new osg::RefMatrix(osg::Matrixd::perspective(90.0, 640.0 / 480.0, 1.0, 10000.0));
    osg::ref_ptr<osg::RefMatrix> view = new osg::RefMatrix(osg::Matrixd::identity());
    for (auto _ : state) {
        for (uint32_t k = 0; k < kInstances; ++k) {
            const Placement& q = placements[k];
            (*rows[0])[k].set(q.s, 0.0f, 0.0f, q.x);
            (*rows[1])[k].set(0.0f, q.s, 0.0f, q.y);
            (*rows[2])[k].set(0.0f, 0.0f, q.s, q.z);
            (*colors[0])[k].set(uint8_t(q.nMultiply >> 16), uint8_t(q.nMultiply >> 8),
                                uint8_t(q.nMultiply), uint8_t(q.nMultiply >> 24));
            (*colors[1])[k].set(uint8_t(q.nAdd >> 16), uint8_t(q.nAdd >> 8), uint8_t(q.nAdd), 0);
        }
        for (auto& r : rows) {
            r->dirty();
        }
        for (auto& c : colors) {
            c->dirty();
        }
        cull->reset();
        graph->clean();
        stage->reset();
        cull->pushViewport(viewport.get());
        cull->pushProjectionMatrix(projection.get());
        cull->pushModelViewMatrix(view.get(), osg::Transform::ABSOLUTE_RF);
        root->accept(*cull);
        cull->popModelViewMatrix();
        cull->popProjectionMatrix();
        cull->popViewport();
        graph->prune();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_OsgInstancedCull100000)->Unit(benchmark::kMillisecond);

}  // namespace multi_model_bench
