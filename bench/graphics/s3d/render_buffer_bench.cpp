// The render buffer's frame work beside plain C++ doing the same bytes, in
// the same run: a frame of 10,000 small indexed meshes added under one
// transformation (positions copied with their bounds, normals, texture
// coordinates and indices copied, one shared snapshot and state record)
// against memcpy of the same arrays into one preallocated arena plus a plain
// min/max loop over the positions; and SortMeshes over 100,000 mesh keys
// against std::sort of the same mesh pointers by key. One thread; both sides
// use their arrays from the C library's allocator (the buffer's stack heap
// keeps its blocks from frame to frame, the arena is reserved once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

constexpr uint32_t kMeshes = 10000;
constexpr uint32_t kVertices = 24;  // a box with its own normals per face
constexpr uint32_t kIndices = 36;
constexpr uint32_t kKeys = 100000;

struct Frame {
    std::vector<S3DFloatVector4> positions, normals;
    std::vector<float> texCoords;
    std::vector<uint32_t> indices;

    Frame() {
        qgxEnableProcessorType(0);
        std::mt19937 rng(59);
        std::uniform_real_distribution<float> dist(-10, 10);
        positions.resize(size_t(kMeshes) * kVertices);
        normals.resize(positions.size());
        texCoords.resize(positions.size() * 2);
        for (auto& v : positions) {
            v = {dist(rng), dist(rng), dist(rng), 0.0f};
        }
        for (auto& v : normals) {
            v = {0.0f, 0.0f, 1.0f, 0.0f};
        }
        for (float& f : texCoords) {
            f = dist(rng);
        }
        indices.resize(kIndices);
        for (uint32_t i = 0; i < kIndices; ++i) {
            indices[i] = (i * 7) % kVertices;
        }
    }
};

const Frame& TheFrame() {
    static Frame frame;
    return frame;
}

void BM_RenderBufferAddFrame(benchmark::State& state) {
    const Frame& f = TheFrame();
    S3DRenderBuffer buffer;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double offset[3] = {0, 0, 50};
    buffer.SetMatrixTransformation(identity, offset, nullptr, 0);
    if (state.range(0) != 0) {
        buffer.SetBufferUnitSize(static_cast<uint32_t>(state.range(0)));
    }
    const uint32_t nMeshes = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        buffer.ClearBuffer();
        for (uint32_t m = 0; m < nMeshes; ++m) {
            const size_t v = size_t(m) * kVertices;
            buffer.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, kIndices,
                                           kVertices, &f.positions[v], &f.normals[v],
                                           &f.texCoords[2 * v], nullptr, f.indices.data());
        }
        benchmark::DoNotOptimize(buffer.GetMesh(nMeshes - 1));
    }
    state.SetItemsProcessed(state.iterations() * nMeshes);
}
// Heap unit (0: the default 4 KiB), meshes a frame: 10,000 (a frame larger
// than the second-level cache), and 1,000 (one that stays in it).
BENCHMARK(BM_RenderBufferAddFrame)
    ->Args({0, kMeshes})
    ->Args({1 << 16, kMeshes})
    ->Args({0, kMeshes / 10})
    ->Unit(benchmark::kMicrosecond);

// The same bytes with memcpy into a reserved arena and the bounds by a plain
// loop: 16 + 16 + 8 bytes a vertex and 4 an index per mesh.
void BM_MemcpyMinMaxFrame(benchmark::State& state) {
    const Frame& f = TheFrame();
    const size_t nMeshBytes = size_t(kVertices) * 40 + size_t(kIndices) * 4;
    const uint32_t nMeshes = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> arena(nMeshBytes * nMeshes);
    std::vector<float> bounds(size_t(nMeshes) * 6);
    for (auto _ : state) {
        uint8_t* p = arena.data();
        for (uint32_t m = 0; m < nMeshes; ++m) {
            const size_t v = size_t(m) * kVertices;
            std::memcpy(p, &f.positions[v], size_t(kVertices) * 16);
            p += size_t(kVertices) * 16;
            std::memcpy(p, &f.normals[v], size_t(kVertices) * 16);
            p += size_t(kVertices) * 16;
            std::memcpy(p, &f.texCoords[2 * v], size_t(kVertices) * 8);
            p += size_t(kVertices) * 8;
            std::memcpy(p, f.indices.data(), size_t(kIndices) * 4);
            p += size_t(kIndices) * 4;
            float lo[3] = {f.positions[v].x, f.positions[v].y, f.positions[v].z};
            float hi[3] = {lo[0], lo[1], lo[2]};
            for (uint32_t i = 1; i < kVertices; ++i) {
                const S3DFloatVector4& q = f.positions[v + i];
                lo[0] = std::min(lo[0], q.x);
                lo[1] = std::min(lo[1], q.y);
                lo[2] = std::min(lo[2], q.z);
                hi[0] = std::max(hi[0], q.x);
                hi[1] = std::max(hi[1], q.y);
                hi[2] = std::max(hi[2], q.z);
            }
            float* b = &bounds[size_t(m) * 6];
            std::memcpy(b, lo, 12);
            std::memcpy(b + 3, hi, 12);
        }
        benchmark::DoNotOptimize(arena.data());
        benchmark::DoNotOptimize(bounds.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * nMeshes);
}
BENCHMARK(BM_MemcpyMinMaxFrame)->Arg(kMeshes)->Arg(kMeshes / 10)->Unit(benchmark::kMicrosecond);

// Keys as a frame gives them: a few materials and states in the high word,
// the depth in the low word.
struct Keys {
    std::vector<S3DRenderMesh> meshes;
    std::vector<S3DRenderMesh*> order;
    Keys() : meshes(kKeys), order(kKeys) {
        std::mt19937_64 rng(121);
        for (uint32_t i = 0; i < kKeys; ++i) {
            meshes[i].nSortKey = ((rng() % 64) << 32) | (rng() & 0xFFFFFFFFu);
            order[i] = &meshes[i];
        }
        std::shuffle(order.begin(), order.end(), rng);
    }
};

const Keys& TheKeys() {
    static Keys keys;
    return keys;
}

void BM_RenderBufferSortMeshes(benchmark::State& state) {
    const Keys& k = TheKeys();
    S3DRenderBuffer buffer;
    std::vector<S3DRenderMesh*> work(kKeys);
    for (auto _ : state) {
        state.PauseTiming();
        work = k.order;
        state.ResumeTiming();
        buffer.SortMeshes(work.data(), kKeys);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_RenderBufferSortMeshes)->Unit(benchmark::kMicrosecond);

void BM_StdSortMeshes(benchmark::State& state) {
    const Keys& k = TheKeys();
    std::vector<S3DRenderMesh*> work(kKeys);
    for (auto _ : state) {
        state.PauseTiming();
        work = k.order;
        state.ResumeTiming();
        std::sort(work.begin(), work.end(), [](const S3DRenderMesh* a, const S3DRenderMesh* b) {
            return a->nSortKey < b->nSortKey;
        });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_StdSortMeshes)->Unit(benchmark::kMicrosecond);

}  // namespace
