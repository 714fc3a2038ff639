// Model geometry from outside: vertex and index arrays as a model file gives
// them (indices past the vertices included) through the vertex normal and
// tangent computations, and the same arrays through every vector kernel by
// the plain and the SSE path, whose results must agree bit for bit (a NaN
// matching a NaN).
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/system/s_system_info.h"
#include "fuzz_byte_input.h"

namespace {

// Fills vertex, index and weight arrays from the input and uses them twice. They first go through
// the normal and tangent work objects, with and without indices, where the run itself is the only
// check. Then each vector kernel runs through BothPaths, which starts both runs from equal copies,
// switches the path through the global feature word and has Same abort on a difference.
class Input : public fuzz_support::ByteInput {
public:
    using ByteInput::ByteInput;
    template <class T>
    std::vector<T> Array(size_t n) {
        std::vector<T> out(n);
        for (T& v : out) {
            v = Take<T>();
        }
        return out;
    }
};

// Comparing bits makes 0.0 and -0.0 differ, while two NaNs match whatever their payloads. The loop
// follows the length of a, so b must be at least as long.
void Same(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) {
            continue;
        }
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
            std::abort();
        }
    }
}

// The kernel runs twice, so it may write only through the pointer it gets; a change to anything it
// captures would give the second run different input. It must also stay within the length of
// start.
template <class F>
void BothPaths(const std::vector<float>& start, F&& kernel) {
    const uint64_t saved = SSystem::g_cpuFeatures;
    std::vector<float> plain = start, sse = start;
    SSystem::g_cpuFeatures = saved & ~uint64_t(8);
    kernel(plain.data());
    // The bit is set even if the saved word lacks it, so the second run doesn't depend on what was
    // detected.
    SSystem::g_cpuFeatures = saved | 8;
    kernel(sse.data());
    SSystem::g_cpuFeatures = saved;
    Same(plain, sse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint32_t nVertices = in.Take<uint8_t>();
    const uint32_t nTriangles = in.Take<uint8_t>();
    const uint32_t kind = in.Take<uint8_t>() % 7;
    // One vertex more than nVertices, so the array is never empty and a destination can be cut
    // from it one vertex further on.
    const std::vector<float> pos = in.Array<float>(4 * static_cast<size_t>(nVertices) + 4);
    const std::vector<float> uv = in.Array<float>(2 * static_cast<size_t>(nVertices) + 4);
    const std::vector<uint32_t> indices = in.Array<uint32_t>(3 * static_cast<size_t>(nTriangles));
    const std::vector<float> weights = in.Array<float>(nVertices);

    // Strips take triangles + 2 vertices; keep the unindexed count inside.
    const uint32_t nStrip = nVertices >= 2 ? nVertices - 2 : 0;
    S3DNormalWork normals;
    normals.Compute(kind, nTriangles, nVertices, pos.data(), indices.data());
    // A strip of 8 triangles takes 10 vertices, so 50 triangles over 10 vertices are cut to 8. The
    // same work object serves both calls, so this one runs on whatever the first left in it.
    normals.Compute(kind, nTriangles < nStrip ? nTriangles : nStrip, nVertices, pos.data(),
                    nullptr);
    S3DTangentWork tangents;
    tangents.Compute(kind, nTriangles, nVertices, pos.data(), uv.data(), indices.data());
    tangents.Compute(kind, nTriangles < nStrip ? nTriangles : nStrip, nVertices, pos.data(),
                     uv.data(), nullptr);

    const uint32_t n = nVertices;
    // Exactly 4 * nVertices floats, the most a kernel below may write. The shift by one vertex
    // makes the starting values differ from the source vectors.
    const std::vector<float> dst(pos.begin() + 4, pos.end());
    const float factor = uv.empty() ? 0.5f : uv[0];
    S3DFloatMatrix bones[2];
    // The smaller size guards the read: with no vertices pos holds only 16 bytes.
    std::memcpy(bones, pos.data(), std::min(sizeof(bones), pos.size() * 4));
    std::vector<uint32_t> boneIndex(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Raw input words come first, then the position itself: one triangle and 10 vertices give
        // three input values followed by 3 to 9. Most are far past the two matrices.
        boneIndex[i] = i < indices.size() ? indices[i] : i;
    }
    BothPaths(dst, [&](float* d) { AddScaledVectors(d, pos.data(), factor, n); });
    BothPaths(dst, [&](float* d) { AddScaledFloats(d, pos.data(), factor, 4 * n); });
    BothPaths(dst, [&](float* d) {
        AddScaledVectorsByWeights(d, pos.data(), factor, weights.data(), n);
    });
    BothPaths(dst, [&](float* d) { AddVectorsByRemainder(d, pos.data(), weights.data(), n); });
    BothPaths(dst, [&](float* d) {
        AddBoneTransformedVectors(d, bones, uv.data(), 2, pos.data(), boneIndex.data(),
                                  weights.data(), n);
    });
    BothPaths(dst, [&](float* d) { bones[0].TransformVectors(d, pos.data(), n, uv.data()); });
    BothPaths(dst, [&](float* d) {
        bones[1].TransformVectorsWeighted(d, pos.data(), weights.data(), n, nullptr);
    });
    // The output is two 4-float vectors whatever n is, so this one gets its own zeroed buffer of 8
    // instead of dst.
    BothPaths(std::vector<float>(8), [&](float* d) { GetVectorBounds(d, d + 4, pos.data(), n); });
    BothPaths(dst, [&](float* d) {
        // Each float's storage serves as one 32-bit colour, so 4 * n colours fill dst exactly.
        AddScaledColors(reinterpret_cast<uint32_t*>(d),
                        reinterpret_cast<const uint32_t*>(pos.data()), factor, 4 * n);
    });
    BothPaths(dst, [&](float* d) {
        // n transforms are laid over n four-float vectors, so a transform may take no more than 16
        // bytes.
        AddScaledColorPairsByWeights(reinterpret_cast<S3DColorTransform*>(d),
                                     reinterpret_cast<const S3DColorTransform*>(pos.data()), factor,
                                     weights.data(), n);
    });
    return 0;
}
