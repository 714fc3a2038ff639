// The instance store's visible-list build over 100,000 instances, culled
// "by_frustum" and sorted "all_items" (far to near), beside the same work
// written with glm: each origin taken to camera space with a glm::dmat3,
// the near, far and four side planes tested with glm vectors, the visible
// indices sorted by depth with std::sort and the matrices and colours
// gathered in that order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <glm/glm.hpp>
#include <random>
#include <vector>

#include "common/composer/kinds/s3d_instancing.h"

namespace {

using namespace MirelGL;

// Sizes the serialized value, its header fields and the glm arrays alike, so both benchmarks
// handle the same number of instances.
constexpr uint32_t kInstancingCount = 100000;

// The input both benchmarks read: the serialized instances, the view volume and the camera
// transform. It is filled in the constructor and afterwards reached only as const through
// InstancingData.
struct InstancingBenchData {
    std::vector<uint8_t> value;
    S3DViewVolume volume;
    S3DMatrix view;
    S3DVector offset{0.0, 0.0, 0.0};
    float margin = 1.0f;

    InstancingBenchData() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-400.0f, 400.0f);
        // A header of 20 bytes, five 32-bit words, comes before records of 72 bytes: 7,200,020
        // bytes in all. The glm benchmark uses the same offsets to unpack them.
        value.resize(20 + 72 * size_t(kInstancingCount));
        const uint32_t header[5] = {256, 0, 72 * kInstancingCount + 4, 0, kInstancingCount};
        std::memcpy(value.data(), header, sizeof(header));
        for (uint32_t i = 0; i < kInstancingCount; ++i) {
            // The matrix is stored by rows, with the translation in elements 3, 7 and 11. Adding
            // 400 moves z into 0 to 800, while x and y stay within 400 either way. The index is at
            // most 99,999 and fits in the low 24 bits, leaving the top byte at 0xFF.
            S3DInstanceRecord r = {
                {1, 0, 0, u(rng), 0, 1, 0, u(rng), 0, 0, 1, u(rng) + 400.0f, 0, 0, 0, 1},
                0xFF000000u | i,
                0};
            std::memcpy(value.data() + 20 + 72 * size_t(i), &r, sizeof(r));
        }
        volume.nWidth = 640;
        volume.nHeight = 480;
        volume.rCenterX = 320.0f;
        volume.rCenterY = 240.0f;
        volume.rPerspective = 500.0f;
        volume.rScreenScale = 1.0;
        volume.rHorizontalFactor = 1.0;
        // a slight turn about y
        const double c = std::cos(0.2);
        const double s = std::sin(0.2);
        // Only the x and z entries are written; the rest keep what the S3DMatrix constructor gives
        // them. The glm benchmark copies this matrix, so both sides use the same turn.
        view.m[0][0] = c;
        view.m[0][2] = s;
        view.m[2][0] = -s;
        view.m[2][2] = c;
        offset = {5.0, -3.0, 20.0};
    }
};

// The static is built on the first call and then shared, so the random instances are generated
// only once.
const InstancingBenchData& InstancingData() {
    static const InstancingBenchData data;
    return data;
}

// The value is loaded and the methods are chosen once; each iteration rebuilds the visible list
// from the same input.
void BM_InstancingBuildVisibleList(benchmark::State& state) {
    const InstancingBenchData& d = InstancingData();
    S3DInstancingData data;
    data.SetValue(d.value.data(), static_cast<uint32_t>(d.value.size()));
    data.SetCullingMethod(u"by_frustum");
    data.SetSortingMethod(u"all_items");
    // These limits are repeated as nearZ and farZ in the glm benchmark and must be changed
    // together.
    data.m_nearZ = 1.0f;
    data.m_farZ = 1000.0f;
    S3DViewVolume volume = d.volume;
    for (auto _ : state) {
        data.BuildVisibleList(d.margin, volume, d.view, d.offset);
        benchmark::DoNotOptimize(data.m_visibleMatrices.GetData());
    }
    // Both benchmarks report this counter, so their culling results can be compared.
    state.counters["visible"] = data.GetVisibleCount();
    state.SetItemsProcessed(state.iterations() * kInstancingCount);
}
BENCHMARK(BM_InstancingBuildVisibleList)->Unit(benchmark::kMillisecond);

void BM_InstancingGlmCullAndSort(benchmark::State& state) {
    const InstancingBenchData& d = InstancingData();
    std::vector<S3DInstanceMatrix> matrices(kInstancingCount);
    std::vector<S3DInstanceColorPair> colors(kInstancingCount);
    for (uint32_t i = 0; i < kInstancingCount; ++i) {
        // Splits each 72-byte record into its 64-byte matrix and the 8-byte colour pair behind it.
        std::memcpy(&matrices[i], d.value.data() + 20 + 72 * size_t(i), 64);
        std::memcpy(&colors[i], d.value.data() + 20 + 72 * size_t(i) + 64, 8);
    }
    glm::dmat3 v;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm indexes by column first, so row r, column c of the view matrix goes to v[c][r].
            v[c][r] = d.view.m[r][c];
        }
    }
    const glm::dvec3 t(d.offset.x, d.offset.y, d.offset.z);
    const S3DViewVolume& w = d.volume;
    const float k = static_cast<float>(w.rScreenScale * w.rPerspective);
    const float h = static_cast<float>(w.rHorizontalFactor);
    // Four planes through the camera's origin with normals pointing outwards, so a positive dot
    // product means outside. With nTop 0, the first is (0, -500, -240): a point at y = -300, z =
    // 500 gives 150,000 - 120,000 = 30,000 and lies above the top edge.
    glm::vec3 planes[4] = {
        {0.0f, -k, w.nTop - w.rCenterY},
        {0.0f, k, -(w.nTop + w.nHeight - w.rCenterY)},
        {-k, 0.0f, (w.nLeft - w.rCenterX) * h},
        {k, 0.0f, -(w.nLeft + w.nWidth - w.rCenterX) * h},
    };
    for (glm::vec3& p : planes) {
        // Unit normals turn the dot products into distances, which the margin test needs. The
        // 30,000 of that example becomes about 54 units.
        p = glm::normalize(p);
    }
    const float nearZ = 1.0f;
    const float farZ = 1000.0f;
    const float m = d.margin;
    std::vector<std::pair<float, uint32_t>> keys;
    std::vector<S3DInstanceMatrix> outM;
    std::vector<S3DInstanceColorPair> outC;
    keys.reserve(kInstancingCount);
    outM.reserve(kInstancingCount);
    outC.reserve(kInstancingCount);
    for (auto _ : state) {
        keys.clear();
        for (uint32_t i = 0; i < kInstancingCount; ++i) {
            const float* a = matrices[i].m;
            const glm::vec3 p(v * glm::dvec3(a[3], a[7], a[11]) + t);
            // The margin widens both limits, so depths from 0 to 1001 pass.
            if (p.z < nearZ - m || p.z > farZ + m) {
                continue;
            }
            bool bOutside = false;
            for (const glm::vec3& n : planes) {
                // Once one plane rejects the point, the short circuit skips the remaining dot
                // products.
                bOutside = bOutside || glm::dot(n, p) > m;
            }
            if (!bOutside) {
                keys.emplace_back(p.z, i);
            }
        }
        // Sorting small pairs of depth and index avoids moving the matrices; they are copied once
        // afterwards, in final order. Instances of equal depth may come out in either order.
        std::sort(keys.begin(), keys.end(),
                  [](const auto& x, const auto& y) { return x.first > y.first; });
        // Clearing keeps the reserved capacity, so the timed loop never reallocates these vectors.
        outM.clear();
        outC.clear();
        for (const auto& key : keys) {
            outM.push_back(matrices[key.second]);
            outC.push_back(colors[key.second]);
        }
        benchmark::DoNotOptimize(outM.data());
    }
    state.counters["visible"] = static_cast<double>(keys.size());
    state.SetItemsProcessed(state.iterations() * kInstancingCount);
}
BENCHMARK(BM_InstancingGlmCullAndSort)->Unit(benchmark::kMillisecond);

}  // namespace
