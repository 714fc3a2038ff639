// The polyhedron mesh controller building all ten shapes (curved bevels,
// swollen faces of 16 rings) into a pooled vertex buffer, beside
// OpenSceneGraph's shape tessellation (osg::ShapeDrawable with
// osg::TessellationHints) building spheres and cylinders of about the same
// number of vertices. Both report vertices per second; the ratio is
// OpenSceneGraph's time per vertex over ours.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <osg/Array>
#include <osg/Geometry>
#include <osg/ShapeDrawable>
#include <vector>

#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"

namespace {

using namespace MirelGL;
using PM = S3DPolyhedronMeshController;

constexpr int32_t kPolyBenchRings = 16;

// Builds one controller per entry of kShapeNames, with the same settings for each apart from the
// shape and its UV projection. The vertex count and the timed build both start from this list, so
// the reported number matches the work done.
std::vector<std::unique_ptr<PM>> PolyBenchControllers() {
    std::vector<std::unique_ptr<PM>> out;
    for (const char16_t* pwszShape : PM::kShapeNames) {
        auto p = std::make_unique<PM>();
        p->SetString(PM::propShapeType, pwszShape);
        p->SetString(PM::propBevelType, u"curved");
        p->SetReal(PM::propBevelSize, 0.05);
        p->SetReal(PM::propSwelling, 0.3);
        p->SetInteger(PM::propSwellDiv, kPolyBenchRings);
        // The choice goes by the first letter of the shape name alone: names starting with h get
        // the cube projection, the others the orthogonal one.
        p->SetString(PM::propUVProjection, pwszShape[0] == u'h' ? u"cube" : u"orthogonal");
        S3DMatrix r;
        // A turn of 0.3 radians about the y axis. Only the four entries in x and z are written;
        // the others keep what the matrix's constructor gave them.
        r.m[0][0] = r.m[2][2] = std::cos(0.3);
        r.m[0][2] = std::sin(0.3);
        r.m[2][0] = -std::sin(0.3);
        p->SetMatrix(PM::propRotation, r);
        p->SetVector(PM::propPosition, S3DVector(1.0, 2.0, 3.0));
        out.push_back(std::move(p));
    }
    return out;
}

uint64_t PolyBenchVertexCount(S3DVertexBuffer& buffer) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i) {
        S3DMeshInfo info;
        // A mesh counts only if its info call returns 0; otherwise it is left out of the sum.
        if (buffer.GetMeshInfoAt(&info, i, 0) == 0) {
            n += info.nVertices;
        }
    }
    return n;
}

// The vertices of all ten shapes, as written.
uint64_t PolyBenchVertices() {
    // The shapes are built once, on the first call, and later calls return the stored count. This
    // buffer is separate from the timed one and is not switched to pooled lists.
    static const uint64_t n = [] {
        auto controllers = PolyBenchControllers();
        S3DVertexBuffer buffer;
        for (auto& p : controllers) {
            p->BuildMesh(nullptr, nullptr, &buffer);
        }
        return PolyBenchVertexCount(buffer);
    }();
    return n;
}

void BM_PolyhedronBuildAll(benchmark::State& state) {
    auto controllers = PolyBenchControllers();
    S3DVertexBuffer buffer;
    buffer.SetUserObject(3);  // pooled lists, as the mesh buffer item has it
    for (auto _ : state) {
        // Without this the meshes of every earlier iteration would stay in the buffer, and it
        // would grow by ten shapes each time.
        buffer.ClearBuffer();
        for (auto& p : controllers) {
            p->BuildMesh(nullptr, nullptr, &buffer);
        }
        benchmark::ClobberMemory();
    }
    // The count is asked for after the timed loop, so the extra build it may trigger does not
    // enter the measurement.
    state.counters["vertices"] = double(PolyBenchVertices());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(PolyBenchVertices()));
}
BENCHMARK(BM_PolyhedronBuildAll)->Unit(benchmark::kMicrosecond);

uint64_t PolyBenchOsgVertices(osg::Geometry* pGeometry) {
    const osg::Array* p = pGeometry != nullptr ? pGeometry->getVertexArray() : nullptr;
    // A missing geometry or vertex array counts as 0. getNumElements counts whole vertices, not
    // single floats.
    return p != nullptr ? p->getNumElements() : 0;
}

osg::ref_ptr<osg::ShapeDrawable> PolyBenchOsgShape(bool bSphere, float rDetail) {
    osg::ref_ptr<osg::TessellationHints> hints = new osg::TessellationHints();
    hints->setDetailRatio(rDetail);
    hints->setCreateTextureCoords(true);
    osg::ref_ptr<osg::Shape> shape;
    if (bSphere) {
        shape = new osg::Sphere(osg::Vec3(1.0f, 2.0f, 3.0f), 1.0f);
    } else {
        shape = new osg::Cylinder(osg::Vec3(1.0f, 2.0f, 3.0f), 1.0f, 2.0f);
    }
    // The drawable holds its own references to the shape and the hints, so both outlive the local
    // pointers here.
    return new osg::ShapeDrawable(shape.get(), hints.get());
}

// The detail ratio whose sphere and cylinder together come nearest to the
// polyhedra's vertex count.
float PolyBenchOsgDetail() {
    static const float r = [] {
        const uint64_t target = PolyBenchVertices();
        float best = 1.0f;
        // Starting from the largest 64-bit value lets the first candidate replace it.
        uint64_t bestDiff = ~uint64_t(0);
        // Tries ratios from 0.25 up to about 8 in steps of 0.05, tessellating both shapes for
        // each. The search runs once, and the result is kept in the static.
        for (float d = 0.25f; d <= 8.0f; d += 0.05f) {
            const uint64_t n = PolyBenchOsgVertices(PolyBenchOsgShape(true, d).get()) +
                               PolyBenchOsgVertices(PolyBenchOsgShape(false, d).get());
            // The counts are unsigned, so the smaller is taken from the larger: for a target of
            // 1000, both 940 and 1060 give 60. On a tie the strict comparison below keeps the
            // lower ratio.
            const uint64_t diff = n > target ? n - target : target - n;
            if (diff < bestDiff) {
                bestDiff = diff;
                best = d;
            }
        }
        return best;
    }();
    return r;
}

void BM_OsgShapeTessellation(benchmark::State& state) {
    // The search and the vertex count are finished before the loop starts, so only the
    // tessellation at the chosen ratio is timed.
    const float d = PolyBenchOsgDetail();
    const uint64_t n = PolyBenchOsgVertices(PolyBenchOsgShape(true, d).get()) +
                       PolyBenchOsgVertices(PolyBenchOsgShape(false, d).get());
    for (auto _ : state) {
        // Both drawables are released at the end of each iteration, so the time includes freeing
        // their arrays as well as building them.
        osg::ref_ptr<osg::ShapeDrawable> sphere = PolyBenchOsgShape(true, d);
        osg::ref_ptr<osg::ShapeDrawable> cylinder = PolyBenchOsgShape(false, d);
        benchmark::DoNotOptimize(sphere->getVertexArray());
        benchmark::DoNotOptimize(cylinder->getVertexArray());
    }
    state.counters["vertices"] = double(n);
    state.counters["detail"] = d;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OsgShapeTessellation)->Unit(benchmark::kMicrosecond);

}  // namespace
