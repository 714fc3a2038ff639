// Skinning matrices and pose evaluation beside the same arithmetic written
// with glm.
//
// - UpdateBoneMatrices of 20 meshes each bound to 60 bones (the bones' model
//   transforms, Q = R x W x I in single precision, the division by Q(3, 3))
//   against a glm loop that walks the same parent chain in glm::dmat3 /
//   glm::dvec3 and multiplies glm::mat4s.
// - ApplyJointAnimation of 100 joints with rotation, offset and zoom tracks
//   at weight 0.5, at 1,000 times, against a glm loop that samples the same
//   tracks, decomposes the bone matrix (column lengths, glm::quat_cast),
//   blends (glm::slerp, glm::mix) and composes (glm::mat3_cast with the
//   columns scaled).
// - Skinning of 10,000 and 100,000 vertices (positions and normals) weighted
//   by 16 bones as the model buffer hands them to the renderer (one weight
//   array per bone, four non-zero weights a vertex), ApplySkinning against a
//   glm loop of the same sums (for every vertex, in bone order, the weighted
//   M x p + t of each bone whose weight is not zero).
// - ApplyJointAnimation at full weight of 64 and 256 joints with rotation,
//   offset and zoom tracks of 30 frames at 1,000 times, against a glm loop
//   of the same keyframe interpolation (the quaternions mixed and
//   normalised, the zoom and offset mixed) writing each joint's rotation
//   matrix with its columns scaled.
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace {

using namespace MirelGL;

// UpdateBoneMatrices gets 20 x 60 = 1,200 mesh and bone pairs per iteration. The vertex count of 8
// is per mesh, so a bone's weight array, which spans all the meshes, holds 20 x 8 = 160 floats.
constexpr int kSkinMeshes = 20;
constexpr int kSkinBones = 60;
constexpr int kSkinVertices = 8;
constexpr int kPoseJoints = 100;
// The times run from 0 to 0.999 of the pose in steps of 0.001. With 30 frames the largest frame
// position is 0.999 x 29 = 28.971, so the last interval used is frames 28 to 29.
constexpr int kPoseTimes = 1000;
constexpr int kPoseFrames = 30;

// Draws a pure rotation. The w part lies between 1 and 3 before normalising, so the length is
// never near zero, and with the other parts at most 1 in size the angle stays within 120 degrees.
S3DMatrix SkinBenchRotation(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const glm::dquat q =
        glm::normalize(glm::dquat(unit(rng) + 2.0, unit(rng), unit(rng), unit(rng)));
    S3DMatrix m;
    S3DQuaternion(q.w, q.x, q.y, q.z).GetMatrix(m);
    return m;
}

// 60 bones in short chains under the root space, each weighting every
// vertex of every mesh; the same tree kept as parent indices for glm.
struct SkinBenchModel {
    S3DModelBuffer model;
    // Index i means the same bone in bones, parents, matrices and positions. All four are appended
    // together in the constructor, so a new per-bone array has to be filled in the same pass.
    std::vector<S3DModelBoneSpace*> bones;
    std::vector<int> parents;
    std::vector<glm::dmat3> matrices;
    std::vector<glm::dvec3> positions;
    // Laid out mesh by mesh, 60 entries each: the glm loop reads mesh m, bone i at m x 60 + i.
    // That holds as long as each mesh's bindings list all the bones in creation order.
    std::vector<glm::mat4> rel;  // per mesh x bone
    std::vector<glm::mat4> inv;

    SkinBenchModel() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::vector<S3DFloatVector4> p(kSkinVertices, S3DFloatVector4{0, 0, 0, 0});
        std::vector<uint32_t> idx = {0, 1, 2};
        for (int m = 0; m < kSkinMeshes; ++m) {
            model.AddIndexedTriangleList(nullptr, 0, 1, kSkinVertices, p.data(), nullptr, nullptr,
                                         nullptr, idx.data());
        }
        // Each of the 60 bones gives every vertex 1/60, so a vertex's weights add up to 1.
        const std::vector<float> weights(kSkinVertices * kSkinMeshes, 1.0f / kSkinBones);
        for (int i = 0; i < kSkinBones; ++i) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_modelBuffer = &model;
            pBone->m_matrix = SkinBenchRotation(rng);
            pBone->m_position = {unit(rng), unit(rng), unit(rng)};
            // Makes ten chains of six: bones 0, 6, 12 and so on hang from the root space, the
            // others from the bone before. A parent's index is lower than its child's, so
            // bones[parent] already exists when the child is attached.
            const int parent = i % 6 == 0 ? -1 : i - 1;
            if (parent < 0) {
                model.m_rootSpace.AddSpace(pBone);
            } else {
                bones[parent]->AddSpace(pBone);
            }
            // The second character runs from 0x100 to 0x13B, which gives each bone its own key and
            // keeps the keys ascending with i.
            model.m_bones.SetAt((u"b" + std::u16string(1, char16_t(0x100 + i))).c_str(), pBone);
            pBone->m_vertexWeights.SetRange(0, static_cast<uint32_t>(weights.size()));
            pBone->m_vertexWeights.SetValues(0, static_cast<uint32_t>(weights.size()),
                                             weights.data());
            // One map per mesh, each with its own random translation. The matrices are row by row,
            // so element 3 is the x translation and element 7 the y translation; the other
            // elements keep the values the map is constructed with.
            for (int m = 0; m < kSkinMeshes; ++m) {
                S3DBoneWeightMap map;
                map.m_targetMesh = static_cast<uint32_t>(m);
                map.m_relMeshMatrix[3] = static_cast<float>(unit(rng));
                map.m_invMeshMatrix[7] = static_cast<float>(unit(rng));
                pBone->m_weightMaps.AddElement(map);
            }
            bones.push_back(pBone);
            parents.push_back(parent);
            glm::dmat3 g;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    // glm indexes column first, so row r, column c of the engine's matrix goes to
                    // g[c][r]: m[0][2] lands in g[2][0].
                    g[c][r] = pBone->m_matrix.m[r][c];
                }
            }
            matrices.push_back(g);
            positions.push_back({pBone->m_position.x, pBone->m_position.y, pBone->m_position.z});
        }
        // Has to follow the loop that adds bones and weight maps, and precede the read-back below,
        // which takes the matrices from the meshes' bindings rather than from the maps.
        model.BindBones();
        for (int m = 0; m < kSkinMeshes; ++m) {
            const auto* r = model.m_meshes.GetAt(static_cast<uint32_t>(m));
            for (uint32_t b = 0; b < r->m_boneBindings.GetLength(); ++b) {
                // make_mat4 takes 16 floats as four columns, while these are stored by rows, hence
                // the transpose. Element 3, the x translation, ends up in [3][0], where glm
                // expects it.
                rel.push_back(glm::transpose(glm::make_mat4(r->m_boneBindings[b].m_relMeshMatrix)));
                inv.push_back(glm::transpose(glm::make_mat4(r->m_boneBindings[b].m_invMeshMatrix)));
            }
        }
    }
};

void BM_SkinUpdateBoneMatrices20x60(benchmark::State& state) {
    SkinBenchModel bench;
    for (auto _ : state) {
        bench.model.UpdateBoneMatrices();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSkinMeshes * kSkinBones);
}
BENCHMARK(BM_SkinUpdateBoneMatrices20x60);

// Builds its own model from the same seed, so both sides work on equal bones and bindings. The
// output buffers hold one mesh's 60 bones and are reused for each of the 20 meshes.
void BM_GlmSkinBoneMatrices20x60(benchmark::State& state) {
    SkinBenchModel bench;
    std::vector<float> matrices(size_t{kSkinBones} * 12);
    std::vector<float> offsets(size_t{kSkinBones} * 3);
    for (auto _ : state) {
        for (int m = 0; m < kSkinMeshes; ++m) {
            for (int i = 0; i < kSkinBones; ++i) {
                glm::dmat3 rot = bench.matrices[i];
                glm::dvec3 t = bench.positions[i];
                // Climbs from the bone to its chain's root, applying each parent on the left: R =
                // Rp x R, t = Rp x t + pp. Bone 8 takes in bone 7, then bone 6, and stops at
                // parent -1. The climb is repeated for each mesh, 150 parent steps per mesh in
                // all.
                for (int q = bench.parents[i]; q >= 0; q = bench.parents[q]) {
                    rot = bench.matrices[q] * rot;
                    t = bench.matrices[q] * t + bench.positions[q];
                }
                // The chain is accumulated in double precision and narrowed here, so that the
                // products with rel and inv run in single precision.
                glm::mat4 w = glm::mat4(glm::mat3(rot));
                w[3] = glm::vec4(glm::vec3(t), 1.0f);
                const size_t k = size_t(m) * kSkinBones + i;
                // Read from the right: inv is applied first, then the bone's model transform, then
                // rel.
                const glm::mat4 q = bench.rel[k] * w * bench.inv[k];
                const float s = 1.0f / q[3][3];
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        // Written by rows with four floats to a row, the fourth being zero, and
                        // the translation kept apart in offsets. For bone 2, row 1, column 2 the
                        // index is 24 + 4 + 2 = 30.
                        matrices[i * 12 + r * 4 + c] = q[c][r] * s;
                    }
                    matrices[i * 12 + r * 4 + 3] = 0.0f;
                    offsets[i * 3 + r] = q[3][r] * s;
                }
            }
            // Inside the mesh loop because the next mesh overwrites the same buffers; without it
            // the compiler could treat all but the last mesh's results as dead stores.
            benchmark::DoNotOptimize(matrices.data());
            benchmark::DoNotOptimize(offsets.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSkinMeshes * kSkinBones);
}
BENCHMARK(BM_GlmSkinBoneMatrices20x60);

// ------------------------------------------------------------ poses

struct PoseBenchTracks {
    // Frame f of joint j is at j x 30 + f, so joint 3, frame 4 is entry 94. The offsets and zooms
    // use the same index.
    std::vector<glm::dquat> rotations;  // joint-major, kPoseFrames each
    std::vector<glm::dvec3> offsets;
    std::vector<glm::dvec3> zooms;
};

// A pose and a model with one bone per joint, all directly under the root space, plus a plain copy
// of the tracks for glm. Each random key is written to both the joint and the copy, so the two
// sides interpolate equal values.
struct PoseBench {
    S3DModelBuffer model;
    S3DModelPose pose;
    PoseBenchTracks tracks;

    PoseBench() {
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        // Zooms near 1 keep the column lengths well away from zero, which the glm loop relies on
        // when it divides by them to recover the rotation.
        std::uniform_real_distribution<double> scale(0.8, 1.2);
        pose.m_metaInfo.m_duration = 1000;
        for (int j = 0; j < kPoseJoints; ++j) {
            // The bone and the joint are registered under this one name; changing it in one place
            // alone would break the match between them.
            const std::u16string name = u"j" + std::u16string(1, char16_t(0x100 + j));
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_modelBuffer = &model;
            model.m_rootSpace.AddSpace(pBone);
            model.m_bones.SetAt(name.c_str(), pBone);
            auto* pJoint = new S3DModelPose::Joint();
            for (int f = 0; f < kPoseFrames; ++f) {
                // With w at least 1.5 before normalising, the unit quaternion's w stays above
                // 0.65. A component-wise mix of two such keys therefore cannot shrink to zero
                // length before it is normalised.
                const glm::dquat q =
                    glm::normalize(glm::dquat(unit(rng) + 2.5, unit(rng), unit(rng), unit(rng)));
                const glm::dvec3 o(unit(rng), unit(rng), unit(rng));
                const glm::dvec3 z(scale(rng), scale(rng), scale(rng));
                pJoint->m_rotationTrack.AddElement(S3DQuaternion(q.w, q.x, q.y, q.z));
                pJoint->m_offsetTrack.AddElement(S3DVector(o.x, o.y, o.z));
                pJoint->m_zoomTrack.AddElement(S3DVector(z.x, z.y, z.z));
                tracks.rotations.push_back(q);
                tracks.offsets.push_back(o);
                tracks.zooms.push_back(z);
            }
            pose.AddJoint(name.c_str(), pJoint);
        }
        // Comes last, once all the bones are in the model and all the joints in the pose.
        pose.BindModel(&model);
    }
};

void BM_PoseApplyJointAnimation100x1000(benchmark::State& state) {
    PoseBench bench;
    for (auto _ : state) {
        for (int i = 0; i < kPoseTimes; ++i) {
            bench.pose.ApplyJointAnimation(0.5, i * 0.001, &bench.model);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoseJoints * kPoseTimes);
}
BENCHMARK(BM_PoseApplyJointAnimation100x1000);

void BM_GlmPoseJointBlend100x1000(benchmark::State& state) {
    PoseBench bench;
    // These start as identity and zero and are then carried from one time to the next and across
    // iterations, since each blend starts from the previous result. At weight 0.5 an offset
    // heading for 1 goes 0, 0.5, 0.75.
    std::vector<glm::dmat3> matrices(kPoseJoints, glm::dmat3(1.0));
    std::vector<glm::dvec3> offsets(kPoseJoints, glm::dvec3(0.0));
    const double w = 0.5;
    for (auto _ : state) {
        for (int i = 0; i < kPoseTimes; ++i) {
            // Turns the time into a position among 29 intervals. At i = 500, x = 14.5, so lo = 14,
            // hi = 15 and f = 0.5. The clamps would matter at x = 29, where lo and hi coincide and
            // f is set to 0.
            const double x = i * 0.001 * 1000.0 / 1000.0 * (kPoseFrames - 1);
            const int lo = std::min(static_cast<int>(x), kPoseFrames - 1);
            const int hi = std::min(lo + 1, kPoseFrames - 1);
            const double f = lo == hi ? 0.0 : x - lo;
            for (int j = 0; j < kPoseJoints; ++j) {
                const size_t a = size_t(j) * kPoseFrames + lo;
                const size_t b = size_t(j) * kPoseFrames + hi;
                const glm::dquat qa = bench.tracks.rotations[a];
                const glm::dquat qb = bench.tracks.rotations[b];
                // Mixes the components linearly without comparing the signs of the keys; the
                // result is shorter than unit length between keys, so it is normalised before use.
                glm::dquat q(qa.w + (qb.w - qa.w) * f, qa.x + (qb.x - qa.x) * f,
                             qa.y + (qb.y - qa.y) * f, qa.z + (qb.z - qa.z) * f);
                q = glm::normalize(q);
                const glm::dvec3 z = glm::mix(bench.tracks.zooms[a], bench.tracks.zooms[b], f);
                const glm::dvec3 o = glm::mix(bench.tracks.offsets[a], bench.tracks.offsets[b], f);
                // decompose the current matrix: column lengths and rotation
                glm::dmat3& m = matrices[j];
                // The matrix is a rotation with scaled columns, so the column lengths are the
                // scales, and dividing them out leaves the pure rotation quat_cast needs. Since m
                // refers to the stored matrix, this must be read before m is assigned below.
                const glm::dvec3 s0(glm::length(m[0]), glm::length(m[1]), glm::length(m[2]));
                const glm::dmat3 n(m[0] / s0.x, m[1] / s0.y, m[2] / s0.z);
                const glm::dquat q0 = glm::quat_cast(n);
                // slerp takes the shorter arc, so it does not matter which of the two equivalent
                // signs quat_cast returned.
                const glm::dquat qn = glm::slerp(q0, q, w);
                const glm::dvec3 sn = glm::mix(s0, z, w);
                const glm::dmat3 r = glm::mat3_cast(qn);
                m = glm::dmat3(r[0] * sn.x, r[1] * sn.y, r[2] * sn.z);
                offsets[j] = glm::mix(offsets[j], o, w);
            }
        }
        benchmark::DoNotOptimize(matrices.data());
        benchmark::DoNotOptimize(offsets.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoseJoints * kPoseTimes);
}
BENCHMARK(BM_GlmPoseJointBlend100x1000);

// ------------------------------------------------------------ skinning

struct DenseSkinBench {
    uint32_t nVertices;
    uint32_t nBones;
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DFloatVector4> nrm;
    // Dense storage: each bone has a float for every vertex, mostly zeros. With 16 bones and
    // 10,000 vertices that is 160,000 floats.
    std::vector<std::vector<float>> weights;  // per bone
    std::vector<S3DFloatMatrix> matrices;
    std::vector<float> offsets;

    DenseSkinBench(uint32_t nVerts, uint32_t nB) : nVertices(nVerts), nBones(nB) {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        pos.resize(nVertices);
        nrm.resize(nVertices);
        for (uint32_t i = 0; i < nVertices; ++i) {
            pos[i] = {unit(rng) * 10, unit(rng) * 10, unit(rng) * 10, 0};
            nrm[i] = {unit(rng), unit(rng), unit(rng), 0};
        }
        weights.assign(nBones, std::vector<float>(nVertices, 0.0f));
        for (uint32_t i = 0; i < nVertices; ++i) {
            // Hands out 0.5, 0.25, 0.125 and the remaining 0.125, which add up to exactly 1. Bones
            // are drawn with repetition and the shares added: draws of 3, 7, 3, 9 give bone 3 a
            // weight of 0.625, so a vertex may have fewer than four non-zero weights.
            float left = 1.0f;
            for (int k = 0; k < 4; ++k) {
                const uint32_t b = static_cast<uint32_t>(rng() % nBones);
                const float w = k == 3 ? left : left * 0.5f;
                weights[b][i] += w;
                left -= w;
            }
        }
        matrices.resize(nBones);
        offsets.resize(size_t{nBones} * 3);
        for (uint32_t b = 0; b < nBones; ++b) {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 4; ++c) {
                    // Identity with up to 0.2 added to or taken from each element, so the diagonal
                    // lies between 0.8 and 1.2. The fourth column stays zero because the
                    // translation is held in offsets.
                    matrices[b].m[r][c] = c == 3 ? 0.0f : (r == c ? 1.0f : 0.0f) + 0.2f * unit(rng);
                }
                offsets[b * 3 + r] = unit(rng);
            }
        }
    }
};

void BM_SkinDenseApply(benchmark::State& state) {
    // The first benchmark argument is the bone count and the second the vertex count, the reverse
    // of the constructor's order.
    DenseSkinBench bench(static_cast<uint32_t>(state.range(1)),
                         static_cast<uint32_t>(state.range(0)));
    S3DRenderBuffer b;
    // Type, count and indices are left at zero or null: skinning needs the positions and normals,
    // not the primitives.
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, bench.nVertices, bench.pos.data(), bench.nrm.data(),
                              nullptr, nullptr, nullptr);
    std::vector<const float*> arrays;
    // Collects one pointer per bone into bench.weights, which is neither resized nor destroyed
    // while the benchmark runs.
    for (const auto& w : bench.weights) {
        arrays.push_back(w.data());
    }
    b.SetBoneWeightMap(0, bench.nBones, arrays.data());
    b.SetBoneMatrix(0, bench.nBones, bench.matrices.data(), bench.offsets.data());
    S3DRenderMesh* p = b.GetMesh(0);
    for (auto _ : state) {
        // Raised before each call so that no iteration can settle for the positions the previous
        // one left behind.
        p->bSkinDirty = true;
        b.ApplySkinning(p);
        benchmark::DoNotOptimize(p->pCurrentPositions);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * bench.nVertices);
}
BENCHMARK(BM_SkinDenseApply)->Args({16, 10000})->Args({16, 100000})->Unit(benchmark::kMicrosecond);

void BM_GlmSkinDense(benchmark::State& state) {
    DenseSkinBench bench(static_cast<uint32_t>(state.range(1)),
                         static_cast<uint32_t>(state.range(0)));
    std::vector<glm::mat3> m(bench.nBones);
    std::vector<glm::vec3> t(bench.nBones);
    for (uint32_t b = 0; b < bench.nBones; ++b) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Swaps the indices for glm's column-first layout, as row 0, column 2 becomes
                // m[b][2][0]. The fourth column is not copied, being zero.
                m[b][c][r] = bench.matrices[b].m[r][c];
            }
            t[b][r] = bench.offsets[b * 3 + r];
        }
    }
    std::vector<glm::vec4> outPos(bench.nVertices);
    std::vector<glm::vec4> outNrm(bench.nVertices);
    // Reads the engine's vectors in place, which requires S3DFloatVector4 to be four packed floats
    // in x, y, z, w order, like glm::vec4.
    const auto* srcPos = reinterpret_cast<const glm::vec4*>(bench.pos.data());
    const auto* srcNrm = reinterpret_cast<const glm::vec4*>(bench.nrm.data());
    for (auto _ : state) {
        for (uint32_t i = 0; i < bench.nVertices; ++i) {
            const glm::vec3 p(srcPos[i]);
            const glm::vec3 n(srcNrm[i]);
            glm::vec3 sp(0.0f);
            glm::vec3 sn(0.0f);
            // Tests all 16 bones for each vertex, reading from a different weight array each time;
            // at most four of them pass the test below.
            for (uint32_t b = 0; b < bench.nBones; ++b) {
                const float w = bench.weights[b][i];
                if (w != 0.0f) {
                    // The translation is weighted along with the rotated position, while the
                    // normal takes the matrix alone. The summed normal is not normalised.
                    sp += (m[b] * p + t[b]) * w;
                    sn += (m[b] * n) * w;
                }
            }
            outPos[i] = glm::vec4(sp, 0.0f);
            outNrm[i] = glm::vec4(sn, 0.0f);
        }
        benchmark::DoNotOptimize(outPos.data());
        benchmark::DoNotOptimize(outNrm.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * bench.nVertices);
}
BENCHMARK(BM_GlmSkinDense)->Args({16, 10000})->Args({16, 100000})->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ full-weight poses

struct FullPoseBench {
    S3DModelBuffer model;
    S3DModelPose pose;
    PoseBenchTracks tracks;
    int nJoints;

    // Seeded on its own, so two benches with the same joint count hold the same tracks. The joint
    // count is a parameter here, and the glm copy grows to n x 30 entries per track.
    explicit FullPoseBench(int n) : nJoints(n) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::uniform_real_distribution<double> scale(0.8, 1.2);
        pose.m_metaInfo.m_duration = 1000;
        for (int j = 0; j < nJoints; ++j) {
            // The second character already makes the name unique; the third cycles through seven
            // letters, A to G, so joint 9 ends in C.
            const std::u16string name = u"j" + std::u16string(1, char16_t(0x100 + j)) +
                                        std::u16string(1, char16_t(0x41 + j % 7));
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_modelBuffer = &model;
            model.m_rootSpace.AddSpace(pBone);
            model.m_bones.SetAt(name.c_str(), pBone);
            auto* pJoint = new S3DModelPose::Joint();
            for (int f = 0; f < kPoseFrames; ++f) {
                const glm::dquat q =
                    glm::normalize(glm::dquat(unit(rng) + 2.5, unit(rng), unit(rng), unit(rng)));
                const glm::dvec3 o(unit(rng), unit(rng), unit(rng));
                const glm::dvec3 z(scale(rng), scale(rng), scale(rng));
                pJoint->m_rotationTrack.AddElement(S3DQuaternion(q.w, q.x, q.y, q.z));
                pJoint->m_offsetTrack.AddElement(S3DVector(o.x, o.y, o.z));
                pJoint->m_zoomTrack.AddElement(S3DVector(z.x, z.y, z.z));
                tracks.rotations.push_back(q);
                tracks.offsets.push_back(o);
                tracks.zooms.push_back(z);
            }
            pose.AddJoint(name.c_str(), pJoint);
        }
        pose.BindModel(&model);
    }
};

void BM_PoseFullWeight(benchmark::State& state) {
    FullPoseBench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < kPoseTimes; ++i) {
            bench.pose.ApplyJointAnimation(1.0, i * 0.001, &bench.model);
        }
        benchmark::ClobberMemory();
    }
    // Counts one item per joint and time: 64,000 an iteration for 64 joints and 256,000 for 256.
    state.SetItemsProcessed(state.iterations() * bench.nJoints * kPoseTimes);
}
BENCHMARK(BM_PoseFullWeight)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_GlmPoseFullWeight(benchmark::State& state) {
    FullPoseBench bench(static_cast<int>(state.range(0)));
    const int n = bench.nJoints;
    // The initial values have no effect on the results: at full weight each matrix and offset is
    // overwritten from the tracks alone, so there is no decomposing or slerp as in the half-weight
    // loop.
    std::vector<glm::dmat3> matrices(n, glm::dmat3(1.0));
    std::vector<glm::dvec3> offsets(n, glm::dvec3(0.0));
    for (auto _ : state) {
        for (int i = 0; i < kPoseTimes; ++i) {
            // the time's frame position, as every track of every joint
            // has the same frame count
            const double x = i * 0.001 * 1000.0 / 1000.0 * (kPoseFrames - 1);
            const int lo = std::min(static_cast<int>(x), kPoseFrames - 1);
            const int hi = std::min(lo + 1, kPoseFrames - 1);
            const double f = lo == hi ? 0.0 : x - lo;
            for (int j = 0; j < n; ++j) {
                const size_t a = size_t(j) * kPoseFrames + lo;
                const size_t b = size_t(j) * kPoseFrames + hi;
                const glm::dquat qa = bench.tracks.rotations[a];
                const glm::dquat qb = bench.tracks.rotations[b];
                const glm::dquat q =
                    glm::normalize(glm::dquat(qa.w + (qb.w - qa.w) * f, qa.x + (qb.x - qa.x) * f,
                                              qa.y + (qb.y - qa.y) * f, qa.z + (qb.z - qa.z) * f));
                const glm::dvec3 z = glm::mix(bench.tracks.zooms[a], bench.tracks.zooms[b], f);
                const glm::dmat3 r = glm::mat3_cast(q);
                // Scaling the columns equals rotation x scale, so the zoom acts along the joint's
                // own axes before the rotation turns them.
                matrices[j] = glm::dmat3(r[0] * z.x, r[1] * z.y, r[2] * z.z);
                offsets[j] = glm::mix(bench.tracks.offsets[a], bench.tracks.offsets[b], f);
            }
        }
        benchmark::DoNotOptimize(matrices.data());
        benchmark::DoNotOptimize(offsets.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * kPoseTimes);
}
// Takes the same joint counts as BM_PoseFullWeight, so the rows of the two can be compared
// directly.
BENCHMARK(BM_GlmPoseFullWeight)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
