// The standard mesh controller building a 256 x 256 sphere, torus and
// cylinder (257 x 257 = 66,049 vertices, 393,216 indices, with normals,
// texture coordinates and colour pairs) into a pooled vertex buffer, beside
// OpenSceneGraph's shape tessellation (osg::ShapeDrawable with
// osg::TessellationHints) building a sphere and a cylinder of about the same
// vertex count (the detail ratio is searched for the count nearest ours).
// Each round builds the whole mesh again, as the mesh buffer item's
// "dynamic" mode does every frame.
#include <benchmark/benchmark.h>

#include <osg/Array>
#include <osg/Shape>
#include <osg/ShapeDrawable>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/composer/kinds/s3d_standard_mesh_controller.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"

namespace {

using namespace MirelGL;
using SMC = S3DStandardMeshController;

constexpr int32_t kStandardMeshDivisions = 256;
constexpr uint64_t kStandardMeshVertices =
    uint64_t(kStandardMeshDivisions + 1) * (kStandardMeshDivisions + 1);

void StandardMeshBuild(benchmark::State& state, const char16_t* pwszShape, double rLongitude) {
    SMC controller;
    controller.SetString(SMC::propShapeType, pwszShape);
    controller.SetInteger(SMC::propHorzDiv, kStandardMeshDivisions);
    controller.SetInteger(SMC::propVertDiv, kStandardMeshDivisions);
    controller.SetReal(SMC::propRangeLongitude, rLongitude);
    S3DVertexBuffer buffer;
    buffer.SetUserObject(3);  // pools on, as the mesh buffer item has them
    for (auto _ : state) {
        buffer.ClearBuffer();
        controller.BuildMesh(nullptr, nullptr, &buffer);
        benchmark::DoNotOptimize(buffer.GetTotalVertexCount());
    }
    if (buffer.GetTotalVertexCount() != kStandardMeshVertices) {
        state.SkipWithError("the grid was not built");
    }
    state.counters["vertices"] = double(buffer.GetTotalVertexCount());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kStandardMeshVertices));
}

void BM_StandardMeshSphere(benchmark::State& state) {
    StandardMeshBuild(state, u"sphere", 180.0);
}
BENCHMARK(BM_StandardMeshSphere)->Unit(benchmark::kMicrosecond);

void BM_StandardMeshTorus(benchmark::State& state) {
    StandardMeshBuild(state, u"torus", 360.0);
}
BENCHMARK(BM_StandardMeshTorus)->Unit(benchmark::kMicrosecond);

void BM_StandardMeshCylinder(benchmark::State& state) {
    StandardMeshBuild(state, u"cylinder", 180.0);
}
BENCHMARK(BM_StandardMeshCylinder)->Unit(benchmark::kMicrosecond);

// The number of vertices the drawable of the shape has at the ratio.
uint64_t OsgShapeVertices(osg::Shape* pShape, osg::TessellationHints* pHints) {
    osg::ref_ptr<osg::ShapeDrawable> drawable = new osg::ShapeDrawable(pShape, pHints);
    const osg::Array* pVertices = drawable->getVertexArray();
    return pVertices != nullptr ? pVertices->getNumElements() : 0;
}

// Hints whose detail ratio gives the vertex count nearest ours.
osg::ref_ptr<osg::TessellationHints> OsgMatchingHints(osg::Shape* pShape, bool bCaps) {
    osg::ref_ptr<osg::TessellationHints> hints = new osg::TessellationHints();
    hints->setTessellationMode(osg::TessellationHints::USE_SHAPE_DEFAULTS);
    hints->setCreateTop(bCaps);
    hints->setCreateBottom(bCaps);
    hints->setCreateTextureCoords(true);
    hints->setCreateNormals(true);
    // the count grows with the ratio: double it past our count, then halve
    // the bracket, keeping the nearest
    float rBest = 1.0f;
    uint64_t nBestGap = UINT64_MAX;
    auto consider = [&](float r) {
        hints->setDetailRatio(r);
        const uint64_t n = OsgShapeVertices(pShape, hints.get());
        const uint64_t gap =
            n > kStandardMeshVertices ? n - kStandardMeshVertices : kStandardMeshVertices - n;
        if (gap < nBestGap) {
            nBestGap = gap;
            rBest = r;
        }
        return n;
    };
    float lo = 1.0f;
    float hi = 1.0f;
    while (hi < 65536.0f && consider(hi) < kStandardMeshVertices) {
        lo = hi;
        hi *= 2.0f;
    }
    for (int i = 0; i < 24; ++i) {
        const float mid = 0.5f * (lo + hi);
        if (consider(mid) < kStandardMeshVertices) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    hints->setDetailRatio(rBest);
    return hints;
}

void OsgShapeBuild(benchmark::State& state, osg::Shape* pShape, bool bCaps) {
    osg::ref_ptr<osg::Shape> shape = pShape;
    osg::ref_ptr<osg::TessellationHints> hints = OsgMatchingHints(shape.get(), bCaps);
    uint64_t nVertices = 0;
    for (auto _ : state) {
        osg::ref_ptr<osg::ShapeDrawable> drawable =
            new osg::ShapeDrawable(shape.get(), hints.get());
        nVertices = drawable->getVertexArray()->getNumElements();
        benchmark::DoNotOptimize(drawable.get());
    }
    state.counters["vertices"] = double(nVertices);
    state.counters["detail_ratio"] = hints->getDetailRatio();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(nVertices));
}

void BM_OsgShapeDrawableSphere(benchmark::State& state) {
    OsgShapeBuild(state, new osg::Sphere(osg::Vec3(0, 0, 0), 1.0f), false);
}
BENCHMARK(BM_OsgShapeDrawableSphere)->Unit(benchmark::kMicrosecond);

// The tube without its caps, as the standard mesh's cylinder.
void BM_OsgShapeDrawableCylinder(benchmark::State& state) {
    OsgShapeBuild(state, new osg::Cylinder(osg::Vec3(0, 0, 0), 1.0f, 1.0f), false);
}
BENCHMARK(BM_OsgShapeDrawableCylinder)->Unit(benchmark::kMicrosecond);

}  // namespace
