// Bones, decomposed transforms and library lookups beside glm and std::map
// doing the same work.
//
// - Model transforms of every bone of a 200-bone tree
//   (S3DModelBoneSpace::GetModelTransform) against the same walk up a
//   parent-index array of glm::dmat3 and glm::dvec3.
// - Decompose, Interpolate and Compose of 10,000 rotation x scale matrices
//   (S3DDecomposedTransform) against glm::decompose, glm::slerp with a mix
//   of the scales, and glm::mat3_cast with the columns scaled.
// - FindTexture and FindPose over 1,000 names against
//   std::map<std::u16string, ...>::find.
#include <benchmark/benchmark.h>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtx/matrix_decompose.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace {

using namespace MirelGL;

// Times groups of equivalent work on random data, with fixed seeds so that the sides of a group
// see the same values. ModelBenchTree and ModelBenchTransforms hold their inputs twice, in the S3D
// types and in glm's, the glm copy derived from the S3D one. Each benchmark builds its own data
// before the timed loop, so setup is not measured. DoNotOptimize keeps the compiler from dropping
// results that nothing reads, and the item counts turn the rates into bones, transforms or names
// per second.
constexpr int kModelBones = 200;
constexpr int kModelTransforms = 10000;
constexpr int kModelNames = 1000;

// Returns a rotation R times a scale S. The axis has a z component between 1 and 3, so its length
// is never zero and the division by l is defined.
S3DMatrix ModelBenchRotationScale(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> scale(0.5, 2.0);
    const double ax = unit(rng), ay = unit(rng), az = unit(rng) + 2.0;
    const double l = std::sqrt(ax * ax + ay * ay + az * az);
    const double angle = 3.0 * unit(rng);
    const double s = std::sin(angle / 2);
    // Axis and angle to quaternion, w first: cos(angle / 2), then the unit axis times sin(angle /
    // 2). The angle stays within 3 radians either way, just short of a half turn.
    const S3DQuaternion q(std::cos(angle / 2), ax / l * s, ay / l * s, az / l * s);
    S3DMatrix m;
    q.GetMatrix(m);
    const double k[3] = {scale(rng), scale(rng), scale(rng)};
    for (auto& row : m.m) {
        // Column c takes the factor k[c], so on a column vector the scale acts before the
        // rotation. The factors are positive (0.5 to 2), so the determinant is too and no matrix
        // mirrors.
        for (int c = 0; c < 3; ++c) {
            row[c] *= k[c];
        }
    }
    return m;
}

glm::dmat3 ModelBenchGlm(const S3DMatrix& m) {
    glm::dmat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm indexes by column first and m.m by row first; swapping the indices keeps the
            // same mathematical matrix, so m.m[0][2] lands in g[2][0].
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// ------------------------------------------------------------ bones

struct ModelBenchTree {
    S3DModelBuffer model;
    // Index i means the same bone in bones, parents, matrices and positions.
    std::vector<S3DModelBoneSpace*> bones;
    std::vector<int> parents;  // -1: the root space
    std::vector<glm::dmat3> matrices;
    std::vector<glm::dvec3> positions;  // position + offset

    ModelBenchTree() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (int i = 0; i < kModelBones; ++i) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_matrix = ModelBenchRotationScale(rng);
            pBone->m_position = {unit(rng), unit(rng), unit(rng)};
            pBone->m_positionOffset = {unit(rng), unit(rng), unit(rng)};
            // chains of a few bones hanging off each other, as skeletons do
            const int parent =
                i == 0 ? -1 : (i % 12 == 0 ? -1 : i - 1 - static_cast<int>(rng() % 2));
            // A parent index is below i, so bones[parent] already exists. Every twelfth bone goes
            // to the root; the others hang from i - 1 or i - 2, and bone 1 may draw 1 - 1 - 1 = -1
            // and join the root too. Bone 13 can take 12 or 11, so a branch may run on from the
            // previous twelve and grow deeper than that.
            if (parent < 0) {
                model.m_rootSpace.AddSpace(pBone);
            } else {
                bones[parent]->AddSpace(pBone);
            }
            // The last character tells the bones apart: U+0100 for bone 0 up to U+01C7 for bone
            // 199.
            model.m_bones.SetAt((u"bone" + std::u16string(1, char16_t(0x100 + i))).c_str(), pBone);
            bones.push_back(pBone);
            parents.push_back(parent);
            matrices.push_back(ModelBenchGlm(pBone->m_matrix));
            positions.push_back({pBone->m_position.x + pBone->m_positionOffset.x,
                                 pBone->m_position.y + pBone->m_positionOffset.y,
                                 pBone->m_position.z + pBone->m_positionOffset.z});
        }
    }
};

void BM_ModelBoneModelTransform200(benchmark::State& state) {
    ModelBenchTree tree;
    S3DMatrix m;
    S3DVector t;
    for (auto _ : state) {
        for (S3DModelBoneSpace* pBone : tree.bones) {
            pBone->GetModelTransform(m, t);
            benchmark::DoNotOptimize(m);
            benchmark::DoNotOptimize(t);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelBones);
}
BENCHMARK(BM_ModelBoneModelTransform200);

// The same walk: the bone's own (matrix, position), then each ancestor's
// up to the root space (identity, not composed).
void BM_GlmBoneModelTransform200(benchmark::State& state) {
    ModelBenchTree tree;
    for (auto _ : state) {
        for (int i = 0; i < kModelBones; ++i) {
            glm::dmat3 m = tree.matrices[i];
            glm::dvec3 t = tree.positions[i];
            // No result is kept from one bone to the next, so a bone with n ancestors costs n
            // compositions.
            for (int q = tree.parents[i]; q >= 0; q = tree.parents[q]) {
                // The ancestor multiplies from the left, and t passes through its matrix before
                // its position is added. With parent 1 and grandparent 0 this yields M0 M1 M and
                // M0 (M1 t + p1) + p0.
                m = tree.matrices[q] * m;
                t = tree.matrices[q] * t + tree.positions[q];
            }
            benchmark::DoNotOptimize(m);
            benchmark::DoNotOptimize(t);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelBones);
}
BENCHMARK(BM_GlmBoneModelTransform200);

// ------------------------------------------------------------ decomposition

struct ModelBenchTransforms {
    std::vector<S3DMatrix> matrices;
    std::vector<glm::dmat4> glmMatrices;
    std::vector<S3DDecomposedTransform> decomposed;
    std::vector<glm::dquat> glmRotations;
    std::vector<glm::dvec3> glmScales;

    ModelBenchTransforms() {
        std::mt19937 rng(8);
        for (int i = 0; i < kModelTransforms; ++i) {
            matrices.push_back(ModelBenchRotationScale(rng));
            // Widening to 4 x 4, the size glm::decompose takes, fills the rest from the identity,
            // so the translation is zero.
            glmMatrices.push_back(glm::dmat4(ModelBenchGlm(matrices.back())));
            S3DDecomposedTransform d;
            // The rotations and scales of both sides come from this one Decompose, so
            // interpolation and composition start from equal values.
            d.Decompose(matrices.back());
            decomposed.push_back(d);
            glmRotations.push_back(
                glm::dquat(d.m_rotation.w, d.m_rotation.x, d.m_rotation.y, d.m_rotation.z));
            glmScales.push_back({d.m_scale[0], d.m_scale[1], d.m_scale[2]});
        }
    }
};

void BM_ModelDecompose10000(benchmark::State& state) {
    ModelBenchTransforms data;
    S3DDecomposedTransform d;
    for (auto _ : state) {
        for (const S3DMatrix& m : data.matrices) {
            d.Decompose(m);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_ModelDecompose10000);

void BM_GlmDecompose10000(benchmark::State& state) {
    ModelBenchTransforms data;
    glm::dvec3 scale, translation, skew;
    glm::dquat rotation;
    glm::dvec4 perspective;
    for (auto _ : state) {
        for (const glm::dmat4& m : data.glmMatrices) {
            // glm::decompose also fills translation, skew and perspective, so their cost is part
            // of this time; only the scale and rotation have counterparts in the S3D result.
            glm::decompose(m, scale, rotation, translation, skew, perspective);
            benchmark::DoNotOptimize(scale);
            benchmark::DoNotOptimize(rotation);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_GlmDecompose10000);

void BM_ModelInterpolate10000(benchmark::State& state) {
    ModelBenchTransforms data;
    S3DDecomposedTransform d;
    for (auto _ : state) {
        for (int i = 0; i < kModelTransforms; ++i) {
            // Blends neighbours with the factor 0.375. The modulo pairs index 9999 with 0, so
            // there are as many pairs as transforms.
            d.Interpolate(0.375, data.decomposed[i], data.decomposed[(i + 1) % kModelTransforms]);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_ModelInterpolate10000);

// glm's slerp of the rotations, a mix of the scales and the composed matrix.
void BM_GlmInterpolate10000(benchmark::State& state) {
    ModelBenchTransforms data;
    for (auto _ : state) {
        for (int i = 0; i < kModelTransforms; ++i) {
            const int j = (i + 1) % kModelTransforms;
            const glm::dquat q = glm::slerp(data.glmRotations[i], data.glmRotations[j], 0.375);
            const glm::dvec3 s = glm::mix(data.glmScales[i], data.glmScales[j], 0.375);
            glm::dmat3 m = glm::mat3_cast(q);
            // m[0] is a column in glm, so these three lines multiply the rotation by the scale
            // from the right, the same R x S form that ModelBenchRotationScale builds.
            m[0] *= s.x;
            m[1] *= s.y;
            m[2] *= s.z;
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_GlmInterpolate10000);

// The same with the slerped rotation normalised, as S3DQuaternion::Slerp
// returns it (glm::slerp leaves it as computed).
void BM_GlmInterpolateNormalised10000(benchmark::State& state) {
    ModelBenchTransforms data;
    for (auto _ : state) {
        for (int i = 0; i < kModelTransforms; ++i) {
            const int j = (i + 1) % kModelTransforms;
            const glm::dquat q =
                glm::normalize(glm::slerp(data.glmRotations[i], data.glmRotations[j], 0.375));
            const glm::dvec3 s = glm::mix(data.glmScales[i], data.glmScales[j], 0.375);
            glm::dmat3 m = glm::mat3_cast(q);
            m[0] *= s.x;
            m[1] *= s.y;
            m[2] *= s.z;
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_GlmInterpolateNormalised10000);

void BM_ModelCompose10000(benchmark::State& state) {
    ModelBenchTransforms data;
    S3DMatrix m;
    for (auto _ : state) {
        for (const S3DDecomposedTransform& d : data.decomposed) {
            d.Compose(m);
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_ModelCompose10000);

void BM_GlmCompose10000(benchmark::State& state) {
    ModelBenchTransforms data;
    for (auto _ : state) {
        for (int i = 0; i < kModelTransforms; ++i) {
            // The same closing steps as in BM_GlmInterpolate10000, without the slerp and the mix
            // before them.
            glm::dmat3 m = glm::mat3_cast(data.glmRotations[i]);
            m[0] *= data.glmScales[i].x;
            m[1] *= data.glmScales[i].y;
            m[2] *= data.glmScales[i].z;
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelTransforms);
}
BENCHMARK(BM_GlmCompose10000);

// ------------------------------------------------------------ lookups

std::vector<std::u16string> ModelBenchNames() {
    // The fixed seed gives the three lookup benchmarks the same names in the same order.
    std::mt19937 rng(12);
    std::vector<std::u16string> names;
    for (int i = 0; i < kModelNames; ++i) {
        // With this common start, a comparison from the front passes eight equal characters before
        // two names can differ.
        std::u16string name = u"texture_";
        for (int k = 0; k < 8; ++k) {
            name += static_cast<char16_t>(u'a' + rng() % 26);
        }
        names.push_back(name);
    }
    return names;
}

void BM_ModelFindTexture1000(benchmark::State& state) {
    const std::vector<std::u16string> names = ModelBenchNames();
    S3DTextureLibrary library;
    // The names are all added before timing starts, and the loop asks for no others, so misses are
    // not measured.
    for (const std::u16string& name : names) {
        library.AddTexture(name.c_str(), new MGLImage());
    }
    for (auto _ : state) {
        for (const std::u16string& name : names) {
            benchmark::DoNotOptimize(library.FindTexture(name.c_str(), true));
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelNames);
}
BENCHMARK(BM_ModelFindTexture1000);

void BM_ModelFindPose1000(benchmark::State& state) {
    const std::vector<std::u16string> names = ModelBenchNames();
    S3DModelPoseLibrary library;
    for (const std::u16string& name : names) {
        library.AddPose(name.c_str(), new S3DModelPose());
    }
    for (auto _ : state) {
        for (const std::u16string& name : names) {
            benchmark::DoNotOptimize(library.FindPose(name.c_str(), true));
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelNames);
}
BENCHMARK(BM_ModelFindPose1000);

// The same lookups in a std::map.
void BM_StdMapFindName1000(benchmark::State& state) {
    const std::vector<std::u16string> names = ModelBenchNames();
    std::map<std::u16string, MGLImageObject*> map;
    // The map stores plain pointers, so this vector keeps the images alive through the loop. When
    // it grows it moves the unique_ptrs, not the images, and the pointers in the map stay valid.
    std::vector<std::unique_ptr<MGLImage>> images;
    for (const std::u16string& name : names) {
        images.push_back(std::make_unique<MGLImage>());
        map.emplace(name, images.back().get());
    }
    for (auto _ : state) {
        for (const std::u16string& name : names) {
            // find takes the std::u16string as it is, while the two libraries are handed c_str(),
            // a pointer without the length.
            auto it = map.find(name);
            benchmark::DoNotOptimize(it != map.end() ? it->second : nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kModelNames);
}
BENCHMARK(BM_StdMapFindName1000);

}  // namespace
