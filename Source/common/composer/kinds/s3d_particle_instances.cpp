// Particles as instances for the items that draw one copy per particle.
#include "common/composer/kinds/s3d_particle_instances.h"

#include <algorithm>
#include <cmath>

namespace MirelGL {

namespace {

// Sets both counts to n; false (counts 0) when the memory is not there.
bool ParticleInstancesResize(uint32_t n, SSystem::SArray<S3DInstanceMatrix>& matrices,
                             SSystem::SArray<S3DInstanceColorPair>& colors) {
    // Both arrays are sized before either is checked, and a failed SetCount shows only as a length
    // that differs from n. Emptying both then keeps them in step and stops instances of an earlier
    // feed from being read again.
    matrices.SetCount(n);
    colors.SetCount(n);
    if (matrices.GetLength() != n || colors.GetLength() != n) {
        matrices.SetCount(0);
        colors.SetCount(0);
        return false;
    }
    return true;
}

}  // namespace

uint32_t S3DParticleInstances::FromParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                                             const S3DInstanceColorPair* pColors,
                                             const float* pSizes,
                                             const S3DParticleVector4* pOrientations,
                                             SSystem::SArray<S3DInstanceMatrix>& matrices,
                                             SSystem::SArray<S3DInstanceColorPair>& colors) {
    // Null positions count as no particles, so the arrays are emptied as well. Above the limit the
    // first kMaxInstances particles are kept and the tail is dropped.
    const uint32_t n =
        pPositions != nullptr ? std::min(nCount, S3DInstancingData::kMaxInstances) : 0;
    if (!ParticleInstancesResize(n, matrices, colors)) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const float s = pSizes != nullptr ? pSizes[i] : 1.0f;
        // q[r][k]: row r of the 3x3 part before the size
        float q[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (pOrientations != nullptr) {
            // The orientation's x, y, z hold the direction, which need not be of unit length, and
            // w holds the angle in radians. A zero direction leaves the frame at the identity.
            const float d[3] = {pOrientations[i].x, pOrientations[i].y, pOrientations[i].z};
            S3DParticleSerializer::DirectionFrame(d, q);
            // then about the local z axis by the angle: columns 0 and 1 turn
            const float c = std::cos(pOrientations[i].w);
            const float sn = std::sin(pOrientations[i].w);
            for (int r = 0; r < 3; ++r) {
                // Both old values are saved first, because column 0 is overwritten before column 1
                // is computed. With the identity and a quarter turn (c = 0, sn = 1), column 0
                // becomes (0, 1, 0) and column 1 becomes (-1, 0, 0).
                const float x = q[r][0];
                const float y = q[r][1];
                q[r][0] = x * c + y * sn;
                q[r][1] = y * c - x * sn;
            }
        }
        S3DInstanceMatrix& m = matrices[i];
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                m.m[r * 4 + k] = q[r][k] * s;
            }
        }
        // The matrix is stored row by row, so the translation sits at 3, 7 and 11, and the size
        // does not scale it. All sixteen elements are written, so nothing left in the scratch
        // array survives.
        m.m[3] = pPositions[i].x;
        m.m[7] = pPositions[i].y;
        m.m[11] = pPositions[i].z;
        m.m[12] = 0.0f;
        m.m[13] = 0.0f;
        m.m[14] = 0.0f;
        m.m[15] = 1.0f;
        colors[i] = pColors != nullptr ? pColors[i] : S3DInstanceColorPair{0xFFFFFFFFu, 0};
    }
    return n;
}

uint32_t S3DParticleInstances::FromParticleMatrices(
    uint32_t nCount, const S3DParticleVector4* pPositions, const S3DParticleIndexRecord* pIndices,
    const S3DInstanceColorPair* pColors, const S3DParticleMatrix* pMatrices,
    SSystem::SArray<S3DInstanceMatrix>& matrices, SSystem::SArray<S3DInstanceColorPair>& colors) {
    // Positions and index records are both required, while matrices and colours may be null. The
    // size has no parameter here because it is already part of each matrix.
    const uint32_t n = pPositions != nullptr && pIndices != nullptr
                           ? std::min(nCount, S3DInstancingData::kMaxInstances)
                           : 0;
    if (!ParticleInstancesResize(n, matrices, colors)) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        S3DInstanceMatrix& m = matrices[i];
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                m.m[r * 4 + k] =
                    pMatrices != nullptr ? pMatrices[i].m[r][k] : (r == k ? 1.0f : 0.0f);
            }
        }
        // The position is found through the record and not by i, since a particle also owns slots
        // for its past positions. If the first particle has 4 past positions, the second one's
        // nFirst is 5. nFirst must lie inside pPositions; it is not checked here.
        const S3DParticleVector4& p = pPositions[pIndices[i].nFirst];
        m.m[3] = p.x;
        m.m[7] = p.y;
        m.m[11] = p.z;
        m.m[12] = 0.0f;
        m.m[13] = 0.0f;
        m.m[14] = 0.0f;
        m.m[15] = 1.0f;
        colors[i] = pColors != nullptr ? pColors[i] : S3DInstanceColorPair{0xFFFFFFFFu, 0};
    }
    return n;
}

void S3DParticleInstances::WorldToLocal(S3DScene::Item& item, S3DMatrix& matrix,
                                        S3DVector& translation) {
    S3DMatrix M;
    S3DVector p;
    item.GetWorldTransform(M, p);
    // World = M x + p, so local = M^-1 x - M^-1 p. The inverse has to be written first because the
    // translation is computed with it. For a scale of 2 and p = (4, 0, 0), the translation is (-2,
    // 0, 0), and world x = 6 maps to 3 - 2 = 1.
    M.GetInverse(matrix);
    translation = matrix * (S3DVector() - p);
}

void S3DParticleInstances::Feed::AddMade(uint32_t nMade) {
    // nMade must not exceed the length of the scratch arrays; both feeders pass the count they
    // have just written, which is 0 after a failed resize.
    data.AddInstances(matrices.GetData(), colors.GetData(), nMade, pOwner);
}

void S3DParticleInstances::Feed::AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                                              const S3DInstanceColorPair* pColors,
                                              const float* pSizes,
                                              const S3DParticleVector4* pOrientations) {
    // The argument is evaluated before AddMade runs, so GetData is called there only after the
    // arrays have been resized and filled.
    AddMade(FromParticles(nCount, pPositions, pColors, pSizes, pOrientations, matrices, colors));
}

void S3DParticleInstances::Feed::AddParticleMatrices(uint32_t nCount,
                                                     const S3DParticleVector4* pPositions,
                                                     const S3DParticleIndexRecord* pIndices,
                                                     const S3DInstanceColorPair* pColors,
                                                     const S3DParticleMatrix* pMatrices) {
    AddMade(
        FromParticleMatrices(nCount, pPositions, pIndices, pColors, pMatrices, matrices, colors));
}

}  // namespace MirelGL
