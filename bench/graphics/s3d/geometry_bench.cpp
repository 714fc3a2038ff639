// The geometry kernels of the 3D base beside the same loops written with
// Eigen and with glm, over 100,000 four-float vertices in the same run: the
// 3x3-plus-offset transform, the weighted morph add, four-bone skinning
// (four weighted bone transforms per vertex) and vertex normals of an indexed
// grid; and the sphere visibility test beside a glm sphere-against-planes
// test of the same view and spheres. All sides use the C library's
// allocator for their arrays, one thread.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <glm/glm.hpp>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"

// The same glm loop built with -O3 -mavx2 (geometry_glm_avx2.cpp), the
// instruction set the engine's transform picks at run time on this processor;
// the row above is built as the rest of the program, for the baseline SSE2
// of x86-64.
void GlmTransformWide(const glm::mat3& m, const glm::vec3& o, const glm::vec4* src, glm::vec4* dst,
                      uint32_t n);

namespace {

// Equals 250 rows of 400, so the grid built in Data uses every vertex.
constexpr uint32_t kVertices = 100000;
constexpr uint32_t kBones = 32;

// The input shared by the transform, morph, skinning and normal benchmarks. A vertex takes four
// consecutive floats, so vertex i starts at 4 * i. The benchmarks only read src, while dst is
// overwritten by the transforms and added to by the morph and skinning loops.
struct Data {
    std::vector<float> src, dst, weights4[4], offsets;
    // Morph weights: every fourth zero (a regular pattern that branches
    // predict), and a quarter zero at random (one that they do not).
    std::vector<float> weights[2];
    // One array for each of the four influences: vertex i is moved by bone bones4[k][i] with
    // weight weights4[k][i], for k from 0 to 3.
    std::vector<uint32_t> bones4[4];
    std::vector<S3DFloatMatrix> matrices;
    std::vector<uint32_t> indices;  // a 250 x 400 grid
    S3DFloatMatrix m;
    float offset[3] = {1, 2, 3};

    Data() {
        // The kernels pick their SSE paths from the feature word that the
        // processor detection sets, as an application's set-up does; without
        // it every kernel would time its plain path.
        qgxEnableProcessorType(0);
        // A fixed seed makes the data repeatable. All arrays draw from this one generator, so
        // adding, removing or moving a draw changes everything filled after it.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-1, 1);
        src.resize(4 * kVertices);
        dst.resize(4 * kVertices);
        // The first three floats of each vertex are replaced by the grid at the end of the
        // constructor; only the fourth keeps its value from here.
        for (float& f : src) {
            f = dist(rng);
        }
        for (std::vector<float>& w : weights) {
            w.resize(kVertices);
        }
        for (uint32_t i = 0; i < kVertices; ++i) {
            weights[0][i] = (i % 4 == 0) ? 0.0f : dist(rng);
            // This decides by a fresh random number where the line above goes by position, so
            // about as many weights are zero but their places follow no pattern.
            weights[1][i] = (rng() % 4 == 0) ? 0.0f : dist(rng);
        }
        for (int k = 0; k < 4; ++k) {
            weights4[k].resize(kVertices);
            bones4[k].resize(kVertices);
            for (uint32_t i = 0; i < kVertices; ++i) {
                // The weights lie between 0.15 and 0.35 and are never zero, so the zero tests in
                // the skinning loops do not skip any vertex. The four of a vertex are not made to
                // add up to one.
                weights4[k][i] = 0.25f + 0.1f * dist(rng);
                // The remainder keeps each index below kBones, inside the matrix and offset
                // arrays.
                bones4[k][i] = static_cast<uint32_t>(rng() % kBones);
            }
        }
        matrices.resize(kBones);
        // Offsets are packed three to a bone without padding, unlike the four-float vertices; bone
        // b starts at 3 * b.
        offsets.resize(3 * kBones);
        for (S3DFloatMatrix& b : matrices) {
            for (auto& row : b.m) {
                for (float& f : row) {
                    f = dist(rng);
                }
            }
        }
        for (float& f : offsets) {
            f = dist(rng);
        }
        // The plain transform uses the matrix of bone 0, so its elements also lie between -1 and
        // 1.
        m = matrices[0];
        const uint32_t cols = 400;
        const uint32_t rows = kVertices / cols;
        // Both loops stop one short because a cell needs the next row and column. This gives 249 *
        // 399 cells with two triangles each, 198,702 in all.
        for (uint32_t r = 0; r + 1 < rows; ++r) {
            for (uint32_t c = 0; c + 1 < cols; ++c) {
                const uint32_t a = r * cols + c;
                // The first cell gives (0, 1, 400) and (1, 401, 400). Both triangles wind the same
                // way, so their face normals point to the same side and add up at shared vertices.
                indices.insert(indices.end(), {a, a + 1, a + cols, a + 1, a + cols + 1, a + cols});
            }
        }
        for (uint32_t i = 0; i < kVertices; ++i) {
            src[4 * i + 2] = 0.1f * dist(rng);  // a bumpy grid for the normals
            // The height stays within 0.1 of the plane while neighbours are 1 apart, so no
            // triangle collapses and every face has a normal.
            src[4 * i] = static_cast<float>(i % cols);
            // Vertex 401 has column 401 % 400 = 1 and row 401 / 400 = 1, which matches the
            // numbering used for the indices.
            src[4 * i + 1] = static_cast<float>(i / cols);
        }
    }
};

// Built on the first call and kept for the whole run. The benchmarks call it ahead of their timed
// loops, so the set-up is not measured. What one benchmark leaves in dst is what the next one
// finds.
Data& Shared() {
    static Data data;
    return data;
}

using EMat = Eigen::Matrix3f;
using EVecs = Eigen::Map<Eigen::Matrix<float, 4, Eigen::Dynamic>>;
using ECVecs = Eigen::Map<const Eigen::Matrix<float, 4, Eigen::Dynamic>>;

// Copies by row and column through Eigen's accessor, so the result does not depend on the order in
// which either library stores its elements.
EMat ToEigen(const S3DFloatMatrix& m) {
    EMat e;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            e(r, c) = m.m[r][c];
        }
    }
    return e;
}

// Swapping the subscripts keeps the meaning of the matrix: g * v gives the same vector as the
// row-by-row product with m.
glm::mat3 ToGlm(const S3DFloatMatrix& m) {
    glm::mat3 g;  // column-major: g[c][r]
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// ---- transform

void BM_Transform_Engine(benchmark::State& state) {
    Data& d = Shared();
    for (auto _ : state) {
        d.m.TransformVectors(d.dst.data(), d.src.data(), kVertices, d.offset);
        // Makes the compiler assume that memory is read here, so it can't drop the stores of an
        // iteration that the next one overwrites with equal values.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_Transform_Eigen(benchmark::State& state) {
    Data& d = Shared();
    // The conversion is done once outside the loop, so only the vertex work is timed.
    const EMat m = ToEigen(d.m);
    const Eigen::Vector3f o(d.offset[0], d.offset[1], d.offset[2]);
    // The maps view the shared arrays in place as four rows with one column per vertex; nothing is
    // copied.
    ECVecs src(d.src.data(), 4, kVertices);
    EVecs dst(d.dst.data(), 4, kVertices);
    for (auto _ : state) {
        // noalias promises that the destination doesn't overlap the operands, which holds because
        // src and dst are separate vectors. The offset is added to each column.
        dst.topRows<3>().noalias() = (m * src.topRows<3>()).colwise() + o;
        // Clears the fourth float of each vertex, as the glm loop does with its constant 0.
        dst.row(3).setZero();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_Transform_Glm(benchmark::State& state) {
    Data& d = Shared();
    const glm::mat3 m = ToGlm(d.m);
    const glm::vec3 o(d.offset[0], d.offset[1], d.offset[2]);
    // The cast relies on glm::vec4 being four packed floats, the layout of a vertex in the shared
    // arrays.
    const glm::vec4* src = reinterpret_cast<const glm::vec4*>(d.src.data());
    glm::vec4* dst = reinterpret_cast<glm::vec4*>(d.dst.data());
    for (auto _ : state) {
        for (uint32_t i = 0; i < kVertices; ++i) {
            // The fourth float of the source is dropped before the product and written as 0 in the
            // result.
            dst[i] = glm::vec4(m * glm::vec3(src[i]) + o, 0.0f);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_Transform_GlmAvx2(benchmark::State& state) {
    // Asked before the call, because running AVX2 instructions on a processor without them ends
    // the program with an illegal instruction.
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    Data& d = Shared();
    const glm::mat3 m = ToGlm(d.m);
    const glm::vec3 o(d.offset[0], d.offset[1], d.offset[2]);
    const glm::vec4* src = reinterpret_cast<const glm::vec4*>(d.src.data());
    glm::vec4* dst = reinterpret_cast<glm::vec4*>(d.dst.data());
    for (auto _ : state) {
        GlmTransformWide(m, o, src, dst, kVertices);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

// ---- weighted morph add

void BM_ScaledByWeights_Engine(benchmark::State& state) {
    Data& d = Shared();
    // The argument chooses the weight pattern: 0 for the regular one, 1 for the random one.
    const float* weights = d.weights[state.range(0)].data();
    for (auto _ : state) {
        // The result is added to dst, which is not reset between iterations, so the values keep
        // growing over a run. The factor of 1e-3 makes the steps small: an x of 399 with weight 1
        // adds 0.399 each time.
        AddScaledVectorsByWeights(d.dst.data(), d.src.data(), 1e-3f, weights, kVertices);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_ScaledByWeights_Eigen(benchmark::State& state) {
    Data& d = Shared();
    const float* weights = d.weights[state.range(0)].data();
    ECVecs src(d.src.data(), 4, kVertices);
    EVecs dst(d.dst.data(), 4, kVertices);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kVertices; ++i) {
            const float w = weights[i];
            // A zero weight leaves the vertex untouched and saves the arithmetic, at the price of
            // a branch for each vertex.
            if (w != 0.0f) {
                // The two scalars are multiplied first, so a weight of 0.5 scales the vertex by
                // 0.0005 in one step. All four floats are added, the fourth included.
                dst.col(i) += src.col(i) * (w * 1e-3f);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_ScaledByWeights_Glm(benchmark::State& state) {
    Data& d = Shared();
    const float* weights = d.weights[state.range(0)].data();
    const glm::vec4* src = reinterpret_cast<const glm::vec4*>(d.src.data());
    glm::vec4* dst = reinterpret_cast<glm::vec4*>(d.dst.data());
    for (auto _ : state) {
        for (uint32_t i = 0; i < kVertices; ++i) {
            const float w = weights[i];
            if (w != 0.0f) {
                // The brackets keep this to one scalar product and one vector product per vertex,
                // the same arithmetic as in the Eigen loop.
                dst[i] += src[i] * (w * 1e-3f);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

// ---- four-bone skinning

void BM_SkinBones4_Engine(benchmark::State& state) {
    Data& d = Shared();
    for (auto _ : state) {
        // Each call applies one bone per vertex and adds to dst, so four passes build the full
        // weighted sum.
        for (int k = 0; k < 4; ++k) {
            AddBoneTransformedVectors(d.dst.data(), d.matrices.data(), d.offsets.data(), kBones,
                                      d.src.data(), d.bones4[k].data(), d.weights4[k].data(),
                                      kVertices);
        }
        benchmark::ClobberMemory();
    }
    // One item is a vertex with all four of its bones, not a single bone transform.
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_SkinBones4_Eigen(benchmark::State& state) {
    Data& d = Shared();
    // Matrices and offsets are converted ahead of the loop and indexed by bone number, so the i-th
    // entry of each must belong to the same bone.
    std::vector<EMat> m;
    std::vector<Eigen::Vector3f> o;
    for (uint32_t b = 0; b < kBones; ++b) {
        m.push_back(ToEigen(d.matrices[b]));
        o.emplace_back(d.offsets[3 * b], d.offsets[3 * b + 1], d.offsets[3 * b + 2]);
    }
    ECVecs src(d.src.data(), 4, kVertices);
    EVecs dst(d.dst.data(), 4, kVertices);
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            for (uint32_t i = 0; i < kVertices; ++i) {
                const float w = d.weights4[k][i];
                const uint32_t b = d.bones4[k][i];
                // Both conditions hold for all of the shared data; the test stays in the loop as
                // part of the measured work, and the range check guards the lookups in m and o.
                if (w != 0.0f && b < kBones) {
                    // Adds (M * v + o) * w, so the offset is weighted along with the rotated
                    // vertex. Only three floats are written and the fourth of dst stays as it is.
                    dst.col(i).head<3>() += (m[b] * src.col(i).head<3>() + o[b]) * w;
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_SkinBones4_Glm(benchmark::State& state) {
    Data& d = Shared();
    std::vector<glm::mat3> m;
    std::vector<glm::vec3> o;
    for (uint32_t b = 0; b < kBones; ++b) {
        m.push_back(ToGlm(d.matrices[b]));
        o.emplace_back(d.offsets[3 * b], d.offsets[3 * b + 1], d.offsets[3 * b + 2]);
    }
    const glm::vec4* src = reinterpret_cast<const glm::vec4*>(d.src.data());
    glm::vec4* dst = reinterpret_cast<glm::vec4*>(d.dst.data());
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            for (uint32_t i = 0; i < kVertices; ++i) {
                const float w = d.weights4[k][i];
                const uint32_t b = d.bones4[k][i];
                if (w != 0.0f && b < kBones) {
                    const glm::vec3 p = (m[b] * glm::vec3(src[i]) + o[b]) * w;
                    // Adding a zero fourth component leaves that float of dst at its value, which
                    // lets the sum work on whole four-float vectors.
                    dst[i] += glm::vec4(p, 0.0f);
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

// ---- vertex normals of an indexed triangle list

void BM_Normals_Engine(benchmark::State& state) {
    Data& d = Shared();
    // One work object serves all iterations, so its construction is not part of the timing.
    S3DNormalWork work;
    // Three indices make a triangle, so the grid gives 198,702 of them; the rate below is
    // nevertheless counted in vertices.
    const uint32_t n = static_cast<uint32_t>(d.indices.size() / 3);
    for (auto _ : state) {
        work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, n, kVertices, d.src.data(), d.indices.data());
        benchmark::DoNotOptimize(work.m_arrayNormal.GetData());
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_Normals_Eigen(benchmark::State& state) {
    Data& d = Shared();
    ECVecs src(d.src.data(), 4, kVertices);
    // The normals go to an array of their own, so this benchmark leaves the shared dst alone.
    std::vector<float> out(4 * kVertices);
    EVecs normals(out.data(), 4, kVertices);
    const size_t n = d.indices.size() / 3;
    for (auto _ : state) {
        // The faces are added up in place, so each iteration has to start from zero or it would
        // build on the last result.
        normals.setZero();
        for (size_t t = 0; t < n; ++t) {
            const uint32_t* v = &d.indices[3 * t];
            // A triangle with an index out of range is left out as a whole. None occurs in this
            // grid, but the comparisons are part of the measured loop.
            if (v[0] >= kVertices || v[1] >= kVertices || v[2] >= kVertices) {
                continue;
            }
            const Eigen::Vector3f a = src.col(v[0]).head<3>();
            // The cross product of two edges from the first corner is perpendicular to the face,
            // and the winding decides its side. For (0,0), (1,0), (0,1) in a flat grid it is (0,
            // 0, 1).
            Eigen::Vector3f f = (src.col(v[1]).head<3>() - a).cross(src.col(v[2]).head<3>() - a);
            const float len = f.norm();
            // Scaling to unit length gives every face the same say whatever its area. A face
            // without area has length zero and is left as it is, since dividing would give NaN.
            if (len > 0.0f) {
                f /= len;
            }
            for (int k = 0; k < 3; ++k) {
                // The face normal goes to each of its corners; an inner vertex of the grid
                // collects six of them.
                normals.col(v[k]).head<3>() += f;
            }
        }
        // The second pass turns the sums into unit vectors and can only run once all faces are
        // added. A vertex whose sum is zero keeps the zero vector.
        for (uint32_t i = 0; i < kVertices; ++i) {
            const float len = normals.col(i).head<3>().norm();
            if (len > 0.0f) {
                normals.col(i).head<3>() /= len;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_Normals_Glm(benchmark::State& state) {
    Data& d = Shared();
    const glm::vec4* src = reinterpret_cast<const glm::vec4*>(d.src.data());
    std::vector<glm::vec4> normals(kVertices);
    const size_t n = d.indices.size() / 3;
    for (auto _ : state) {
        // Needed in each iteration for the same reason as in the Eigen version: the sums start
        // from nothing.
        std::fill(normals.begin(), normals.end(), glm::vec4(0.0f));
        for (size_t t = 0; t < n; ++t) {
            const uint32_t* v = &d.indices[3 * t];
            if (v[0] >= kVertices || v[1] >= kVertices || v[2] >= kVertices) {
                continue;
            }
            const glm::vec3 a(src[v[0]]);
            glm::vec3 f = glm::cross(glm::vec3(src[v[1]]) - a, glm::vec3(src[v[2]]) - a);
            const float len = glm::length(f);
            if (len > 0.0f) {
                // Brings the face to unit length before it is added, so large and small triangles
                // weigh the same here too.
                f /= len;
            }
            for (int k = 0; k < 3; ++k) {
                normals[v[k]] += glm::vec4(f, 0.0f);
            }
        }
        for (glm::vec4& nv : normals) {
            const float len = glm::length(glm::vec3(nv));
            if (len > 0.0f) {
                // Only the first three components take part in the length, and the fourth is
                // written as 0.
                nv = glm::vec4(glm::vec3(nv) / len, 0.0f);
            }
        }
        benchmark::DoNotOptimize(normals.data());
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}

// ---- sphere visibility

struct Spheres {
    MirelGL::S3DViewState view;
    // Three doubles per sphere, so sphere i has its centre at 3 * i and its radius at i in the
    // other vector.
    std::vector<double> centres;
    std::vector<double> radii;
    Spheres() {
        view.viewport = {0, 0, 640, 480};
        const double c = std::cos(0.3), s = std::sin(0.3);
        // A rotation by 0.3 radians about the y axis, written row by row: element (r, c) is at 3 *
        // r + c.
        const double camera[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
        std::copy(camera, camera + 9, view.camera);
        // Only z is set here; the fields of the view that this constructor does not touch keep the
        // defaults of S3DViewState.
        view.cameraPosition[2] = 5.0;
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> dist(-800, 800);
        // The count has to stay a power of two and match the mask of 1023 with which the
        // benchmarks step through the spheres.
        for (int i = 0; i < 1024; ++i) {
            // The elements of a braced list are evaluated from left to right, so x, y and z take
            // the random numbers in a fixed order.
            centres.insert(centres.end(), {dist(rng), dist(rng), dist(rng)});
            // The radius is at most 800 / 20 = 40, small beside the range of the centres.
            radii.push_back(std::fabs(dist(rng)) / 20);
        }
    }
};

// The engine's test prepared once for the view, as the glm side prepares its
// planes once.
void BM_SphereInView_Engine(benchmark::State& state) {
    // Each sphere benchmark has its own static copy, but the seed is fixed, so all of them test
    // the same spheres in the same order.
    static Spheres s;
    const MirelGL::S3DSphereCuller culler(s.view);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(culler.IsInView(&s.centres[3 * i], s.radii[i]));
        // Wraps without a division: 1023 + 1 = 1024, and 1024 & 1023 = 0.
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

// The whole call: the view prepared from the state every time.
void BM_SphereInView_EngineUnprepared(benchmark::State& state) {
    static Spheres s;
    size_t i = 0;
    for (auto _ : state) {
        // Takes the same arguments as the prepared test plus the view, so the difference between
        // the two rows is the cost of preparing.
        benchmark::DoNotOptimize(MirelGL::s3dIsSphereInView(s.view, &s.centres[3 * i], s.radii[i]));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

// A context that draws nothing: the parameter context's state only.
class StateContext : public MirelGL::S3DRenderParameterContext {
public:
    using MGL = MirelGL::MGLVector2D;
    // This and the overrides below do no work and return 0, so that the class can be instantiated;
    // SetCamera and IsSphereInView, which the benchmark calls, are inherited.
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGL*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawImage(const MirelGL::MGLPaintParam&, MirelGL::MGLImageObject*,
                  const MirelGL::MGLRect*) override {
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    int AddIndexedTriangleList(MirelGL::S3DMaterial*, uint32_t, uint32_t, uint32_t,
                               const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                               const S3DColorTransform*, const uint32_t*) override {
        return 0;
    }
    int AddTriangleStrip(MirelGL::S3DMaterial*, uint32_t, uint32_t, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        return 0;
    }
    int AddIndexedPrimitiveList(MirelGL::S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        return 0;
    }
    int AddVertexBuffer(MirelGL::S3DMaterial*, uint32_t, MirelGL::S3DVertexBufferInterface*,
                        uint32_t, int32_t, uint32_t, const float*,
                        const S3DColorTransform*) override {
        return 0;
    }
};

// The render context's own IsSphereInView: the state read through its
// getters on every call, the prepared test reused while the state holds.
void BM_SphereInView_Context(benchmark::State& state) {
    static Spheres s;
    StateContext context;
    // Attached without an image, only to hand over the viewport. This and the camera are set once
    // before the loop, so the state holds through all the calls.
    context.AttachTargetImage(nullptr, nullptr, &s.view.viewport);
    context.SetCamera(s.view.camera, s.view.cameraPosition);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(context.IsSphereInView(&s.centres[3 * i], s.radii[i]));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same view as five planes through the eye in view space; the centre
// goes through the model and camera transforms, then each plane rejects the
// sphere when the centre is further out than the radius.
void BM_SphereInView_Glm(benchmark::State& state) {
    static Spheres s;
    const MirelGL::S3DViewState& v = s.view;
    glm::dmat3 camera, model;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The arrays are stored by rows and glm indexes by column first, hence the swapped
            // subscripts, as in ToGlm.
            camera[c][r] = v.camera[3 * r + c];
            model[c][r] = v.model[3 * r + c];
        }
    }
    const glm::dvec3 position(v.cameraPosition[0], v.cameraPosition[1], v.cameraPosition[2]);
    const glm::dvec3 offset(v.modelOffset[0], v.modelOffset[1], v.modelOffset[2]);
    // The scale of the projection: a point in view space lands at y * u / z + cy on the screen.
    const double u = v.rZoom * v.screen.rDistance;
    const double cx = v.screen.xCenter, cy = v.screen.yCenter;
    // The normals point out of the view: behind the eye, then past the top, bottom, left and right
    // edges. For the top, -u * y + (top - cy) * z > 0 means y * u / z + cy < top when z is
    // positive. The horizontal pair carries rDivisor as well. Unit length makes the dot product a
    // distance that can be compared with a radius.
    const glm::dvec3 planes[5] = {
        glm::normalize(glm::dvec3(0, 0, -1)),
        glm::normalize(glm::dvec3(0, -u, v.viewport.y - cy)),
        glm::normalize(glm::dvec3(0, u, -(v.viewport.y + v.viewport.height - cy))),
        glm::normalize(glm::dvec3(-u, 0, (v.viewport.x - cx) * v.rDivisor)),
        glm::normalize(glm::dvec3(u, 0, -(v.viewport.x + v.viewport.width - cx) * v.rDivisor)),
    };
    size_t i = 0;
    for (auto _ : state) {
        const glm::dvec3 centre(s.centres[3 * i], s.centres[3 * i + 1], s.centres[3 * i + 2]);
        // The position is subtracted after the camera rotation, so it is taken in view space. This
        // puts the eye at the origin, which is why the planes need no distance term.
        const glm::dvec3 view = camera * (model * centre + offset) - position;
        bool bIn = true;
        for (const glm::dvec3& n : planes) {
            // With a radius of 40, a centre at z = -50 is rejected by the first plane, as 50 > 40,
            // while one at z = -30 passes on to the others. A sphere counts as in view when no
            // single plane rejects it.
            if (glm::dot(n, view) > s.radii[i]) {
                bIn = false;
                break;
            }
        }
        // Uses the result, so that the compiler can't remove the test as dead code.
        benchmark::DoNotOptimize(bIn);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Transform_Engine);
BENCHMARK(BM_Transform_Eigen);
BENCHMARK(BM_Transform_Glm);
BENCHMARK(BM_Transform_GlmAvx2);
// Each Arg adds a run of its own, so both weight patterns are reported separately; the values
// index the two-element weights array and must stay 0 or 1.
BENCHMARK(BM_ScaledByWeights_Engine)->Arg(0)->Arg(1);
BENCHMARK(BM_ScaledByWeights_Eigen)->Arg(0)->Arg(1);
BENCHMARK(BM_ScaledByWeights_Glm)->Arg(0)->Arg(1);
BENCHMARK(BM_SkinBones4_Engine);
BENCHMARK(BM_SkinBones4_Eigen);
BENCHMARK(BM_SkinBones4_Glm);
BENCHMARK(BM_Normals_Engine);
BENCHMARK(BM_Normals_Eigen);
BENCHMARK(BM_Normals_Glm);
BENCHMARK(BM_SphereInView_Engine);
BENCHMARK(BM_SphereInView_Glm);
BENCHMARK(BM_SphereInView_EngineUnprepared);
BENCHMARK(BM_SphereInView_Context);
