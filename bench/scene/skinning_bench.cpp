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
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace {

using namespace MirelGL;

constexpr int kSkinMeshes = 20;
constexpr int kSkinBones = 60;
constexpr int kSkinVertices = 8;
constexpr int kPoseJoints = 100;
constexpr int kPoseTimes = 1000;
constexpr int kPoseFrames = 30;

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
    std::vector<S3DModelBoneSpace*> bones;
    std::vector<int> parents;
    std::vector<glm::dmat3> matrices;
    std::vector<glm::dvec3> positions;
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
        const std::vector<float> weights(kSkinVertices * kSkinMeshes, 1.0f / kSkinBones);
        for (int i = 0; i < kSkinBones; ++i) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_modelBuffer = &model;
            pBone->m_matrix = SkinBenchRotation(rng);
            pBone->m_position = {unit(rng), unit(rng), unit(rng)};
            const int parent = i % 6 == 0 ? -1 : i - 1;
            if (parent < 0) {
                model.m_rootSpace.AddSpace(pBone);
            } else {
                bones[parent]->AddSpace(pBone);
            }
            model.m_bones.SetAt((u"b" + std::u16string(1, char16_t(0x100 + i))).c_str(), pBone);
            pBone->m_vertexWeights.SetRange(0, static_cast<uint32_t>(weights.size()));
            pBone->m_vertexWeights.SetValues(0, static_cast<uint32_t>(weights.size()),
                                             weights.data());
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
                    g[c][r] = pBone->m_matrix.m[r][c];
                }
            }
            matrices.push_back(g);
            positions.push_back({pBone->m_position.x, pBone->m_position.y, pBone->m_position.z});
        }
        model.BindBones();
        for (int m = 0; m < kSkinMeshes; ++m) {
            const auto* r = model.m_meshes.GetAt(static_cast<uint32_t>(m));
            for (uint32_t b = 0; b < r->m_boneBindings.GetLength(); ++b) {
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

void BM_GlmSkinBoneMatrices20x60(benchmark::State& state) {
    SkinBenchModel bench;
    std::vector<float> matrices(size_t{kSkinBones} * 12);
    std::vector<float> offsets(size_t{kSkinBones} * 3);
    for (auto _ : state) {
        for (int m = 0; m < kSkinMeshes; ++m) {
            for (int i = 0; i < kSkinBones; ++i) {
                glm::dmat3 rot = bench.matrices[i];
                glm::dvec3 t = bench.positions[i];
                for (int q = bench.parents[i]; q >= 0; q = bench.parents[q]) {
                    rot = bench.matrices[q] * rot;
                    t = bench.matrices[q] * t + bench.positions[q];
                }
                glm::mat4 w = glm::mat4(glm::mat3(rot));
                w[3] = glm::vec4(glm::vec3(t), 1.0f);
                const size_t k = size_t(m) * kSkinBones + i;
                const glm::mat4 q = bench.rel[k] * w * bench.inv[k];
                const float s = 1.0f / q[3][3];
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        matrices[i * 12 + r * 4 + c] = q[c][r] * s;
                    }
                    matrices[i * 12 + r * 4 + 3] = 0.0f;
                    offsets[i * 3 + r] = q[3][r] * s;
                }
            }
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
    std::vector<glm::dquat> rotations;  // joint-major, kPoseFrames each
    std::vector<glm::dvec3> offsets;
    std::vector<glm::dvec3> zooms;
};

struct PoseBench {
    S3DModelBuffer model;
    S3DModelPose pose;
    PoseBenchTracks tracks;

    PoseBench() {
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::uniform_real_distribution<double> scale(0.8, 1.2);
        pose.m_metaInfo.m_duration = 1000;
        for (int j = 0; j < kPoseJoints; ++j) {
            const std::u16string name = u"j" + std::u16string(1, char16_t(0x100 + j));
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
    std::vector<glm::dmat3> matrices(kPoseJoints, glm::dmat3(1.0));
    std::vector<glm::dvec3> offsets(kPoseJoints, glm::dvec3(0.0));
    const double w = 0.5;
    for (auto _ : state) {
        for (int i = 0; i < kPoseTimes; ++i) {
            const double x = i * 0.001 * 1000.0 / 1000.0 * (kPoseFrames - 1);
            const int lo = std::min(static_cast<int>(x), kPoseFrames - 1);
            const int hi = std::min(lo + 1, kPoseFrames - 1);
            const double f = lo == hi ? 0.0 : x - lo;
            for (int j = 0; j < kPoseJoints; ++j) {
                const size_t a = size_t(j) * kPoseFrames + lo;
                const size_t b = size_t(j) * kPoseFrames + hi;
                const glm::dquat qa = bench.tracks.rotations[a];
                const glm::dquat qb = bench.tracks.rotations[b];
                glm::dquat q(qa.w + (qb.w - qa.w) * f, qa.x + (qb.x - qa.x) * f,
                             qa.y + (qb.y - qa.y) * f, qa.z + (qb.z - qa.z) * f);
                q = glm::normalize(q);
                const glm::dvec3 z = glm::mix(bench.tracks.zooms[a], bench.tracks.zooms[b], f);
                const glm::dvec3 o = glm::mix(bench.tracks.offsets[a], bench.tracks.offsets[b], f);
                // decompose the current matrix: column lengths and rotation
                glm::dmat3& m = matrices[j];
                const glm::dvec3 s0(glm::length(m[0]), glm::length(m[1]), glm::length(m[2]));
                const glm::dmat3 n(m[0] / s0.x, m[1] / s0.y, m[2] / s0.z);
                const glm::dquat q0 = glm::quat_cast(n);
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

}  // namespace
