// The mesh shaper's billboards: 100,000 oriented billboards of one image
// made and added to a render buffer (and made into plain arrays), beside the same corner arithmetic
// (the corner template, the roll, the turn onto the direction, the position) written with glm into
// plain arrays, with the bounds of the corners that the render buffer keeps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_mesh_shaper.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

namespace {

constexpr uint32_t kBillboards = 100000;

struct ShaperBenchInput {
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> orientations;
    ShaperBenchInput() : positions(kBillboards), orientations(kBillboards) {
        for (uint32_t i = 0; i < kBillboards; ++i) {
            const float a = float(i) * 0.001f;
            positions[i] = {std::cos(a) * 100.0f, float(i % 100), std::sin(a) * 100.0f, 0.0f};
            orientations[i] = {std::sin(a * 3.0f), 0.5f, std::cos(a * 3.0f), a};
        }
    }
};

void BM_S3DMeshShaper_AddBillboards(benchmark::State& state) {
    const ShaperBenchInput input;
    MirelGL::MGLImage image;
    image.CreateImage(32, 32, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::S3DBillboardShape shape;
    shape.pImage = &image;
    shape.xOrigin = 16;
    shape.yOrigin = 16;
    const S3DFloatMatrix view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    const float eye[3] = {0, 0, -200};
    MirelGL::S3DMeshShaper shaper;
    MirelGL::S3DRenderBuffer buffer;
    // One frame before the timing: a render buffer and a shaper are kept
    // from frame to frame, and their first frame takes their arrays from
    // the system (as the plain arrays of the other benchmarks are taken and
    // touched before their timing).
    shaper.AddBillboards(&buffer, view, eye, 0, shape, kBillboards, input.positions.data(), nullptr,
                         nullptr, input.orientations.data());
    for (auto _ : state) {
        buffer.ClearBuffer();
        shaper.AddBillboards(&buffer, view, eye, 0, shape, kBillboards, input.positions.data(),
                             nullptr, nullptr, input.orientations.data());
        benchmark::ClobberMemory();
    }
    state.counters["billboards/s"] =
        benchmark::Counter(double(state.iterations()) * kBillboards, benchmark::Counter::kIsRate);
}

// The same billboards made into plain arrays (the shaper's frame form with
// one rectangle: no render buffer).
void BM_S3DMeshShaper_MakeFrameBillboards(benchmark::State& state) {
    const ShaperBenchInput input;
    MirelGL::S3DBillboardShape shape;
    shape.xOrigin = 16;
    shape.yOrigin = 16;
    const S3DFloatMatrix view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    const float eye[3] = {0, 0, -200};
    const MirelGL::MGLRect rect = {0, 0, 32, 32};
    std::vector<S3DFloatVector4> positions(size_t(kBillboards) * 4), normals(positions.size());
    std::vector<float> tex(positions.size() * 2);
    std::vector<S3DColorTransform> colors(positions.size());
    std::vector<uint32_t> indices(size_t(kBillboards) * 6);
    const MirelGL::S3DPrimitiveArraySet set{positions.data(), normals.data(), tex.data(),
                                            colors.data(), indices.data()};
    MirelGL::S3DMeshShaper shaper;
    for (auto _ : state) {
        shaper.MakeFrameBillboards(set, view, eye, shape, &rect, 1, kBillboards,
                                   input.positions.data(), nullptr, nullptr, nullptr,
                                   input.orientations.data());
        benchmark::DoNotOptimize(positions.data());
        benchmark::ClobberMemory();
    }
    state.counters["billboards/s"] =
        benchmark::Counter(double(state.iterations()) * kBillboards, benchmark::Counter::kIsRate);
}

// kBounds: with the bounds of the corners, as the render buffer keeps them
// (the same work as the shaper's); without them for comparison.
template <bool kBounds>
void BM_glm_billboard_corners(benchmark::State& state) {
    const ShaperBenchInput input;
    std::vector<glm::vec4> positions(size_t(kBillboards) * 4), normals(positions.size());
    std::vector<glm::vec2> tex(positions.size());
    std::vector<uint32_t> colors(positions.size() * 2), indices(size_t(kBillboards) * 6);
    const glm::vec3 corners[4] = {{-16, -16, 0}, {16, -16, 0}, {-16, 16, 0}, {16, 16, 0}};
    glm::vec3 lo(0.0f), hi(0.0f);
    for (auto _ : state) {
        lo = glm::vec3(INFINITY);
        hi = glm::vec3(-INFINITY);
        for (uint32_t k = 0; k < kBillboards; ++k) {
            const S3DFloatVector4& o = input.orientations[k];
            const float cr = std::cos(o.w), sr = std::sin(o.w);
            // glm matrices are column-major: columns listed.
            const glm::mat3 z(glm::vec3(cr, sr, 0), glm::vec3(-sr, cr, 0), glm::vec3(0, 0, 1));
            const float h = std::sqrt(o.x * o.x + o.z * o.z);
            const float n = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
            glm::mat3 b(1.0f), e(1.0f);
            if (h > 1e-10f) {
                b = glm::mat3(glm::vec3(o.z / h, 0, -o.x / h), glm::vec3(0, 1, 0),
                              glm::vec3(o.x / h, 0, o.z / h));
            }
            if (n > 1e-10f) {
                e = glm::mat3(glm::vec3(1, 0, 0), glm::vec3(0, h / n, -o.y / n),
                              glm::vec3(0, o.y / n, h / n));
            }
            const glm::mat3 r = b * e * z;
            const glm::vec3 p(input.positions[k].x, input.positions[k].y, input.positions[k].z);
            for (uint32_t i = 0; i < 4; ++i) {
                const size_t v = size_t(k) * 4 + i;
                const glm::vec3 c = r * corners[i] + p;
                positions[v] = glm::vec4(c, 0.0f);
                if constexpr (kBounds) {
                    lo = glm::min(lo, c);
                    hi = glm::max(hi, c);
                }
                normals[v] = glm::vec4(0, 0, -1, 0);
                tex[v] = glm::vec2(i & 1 ? 32 : 0, i & 2 ? 32 : 0);
                colors[2 * v] = 0xFFFFFFFFu;
                colors[2 * v + 1] = 0;
            }
            uint32_t* q = &indices[size_t(k) * 6];
            const uint32_t base = k * 4;
            q[0] = base;
            q[1] = base + 1;
            q[2] = base + 2;
            q[3] = base + 1;
            q[4] = base + 3;
            q[5] = base + 2;
        }
        benchmark::DoNotOptimize(positions.data());
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
        benchmark::ClobberMemory();
    }
    state.counters["billboards/s"] =
        benchmark::Counter(double(state.iterations()) * kBillboards, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_S3DMeshShaper_AddBillboards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3DMeshShaper_MakeFrameBillboards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_glm_billboard_corners, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_glm_billboard_corners, false)->Unit(benchmark::kMillisecond)->UseRealTime();
