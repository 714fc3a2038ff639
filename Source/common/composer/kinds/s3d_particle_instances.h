// Particles as instances: what the items that draw a copy of their geometry
// per particle (the multi-model item, the mesh buffer item) do with the
// particles an emitter hands them.
//
// A particle given with a size and an optional orientation (direction and
// angle) becomes an instance whose 3x3 part is the size, turned so that
// its z axis points along the direction and then about that axis by the
// angle; a particle without orientation stays axis-aligned. A particle
// given with a matrix takes the matrix's 3x3 part and its first position.
// Positions arrive in the item's local space already (the emitter maps
// them with GetWorldToLocal), so they are the instances' translations.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_array.h"

namespace MirelGL {

struct QGX_EXPORT S3DParticleInstances {
    // One instance per particle into the arrays (their counts set to the
    // particle count, at most S3DInstancingData::kMaxInstances); colour
    // pairs default to (0xFFFFFFFF, 0) and sizes to 1 when absent. Frames
    // are not used. The count written.
    static uint32_t FromParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                                  const S3DInstanceColorPair* pColors, const float* pSizes,
                                  const S3DParticleVector4* pOrientations,
                                  SSystem::SArray<S3DInstanceMatrix>& matrices,
                                  SSystem::SArray<S3DInstanceColorPair>& colors);
    // One instance per index record: the record's matrix (identity when
    // there are none) and the position at its first index.
    static uint32_t FromParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                                         const S3DParticleIndexRecord* pIndices,
                                         const S3DInstanceColorPair* pColors,
                                         const S3DParticleMatrix* pMatrices,
                                         SSystem::SArray<S3DInstanceMatrix>& matrices,
                                         SSystem::SArray<S3DInstanceColorPair>& colors);
    // The inverse of the item's world transform (M^-1 and -M^-1 p; the
    // identity for a singular M).
    static void WorldToLocal(S3DScene::Item& item, S3DMatrix& matrix, S3DVector& translation);

    // The particle render target's feeders of such an item: the particles
    // become instances in the item's scratch arrays, which are then added
    // to its instancing data for this frame with pOwner as their owner.
    struct QGX_EXPORT Feed {
        S3DInstancingData& data;
        SSystem::SArray<S3DInstanceMatrix>& matrices;
        SSystem::SArray<S3DInstanceColorPair>& colors;
        SSystem::SObject* pOwner;

        void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                          const S3DInstanceColorPair* pColors, const float* pSizes,
                          const S3DParticleVector4* pOrientations);
        void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                                 const S3DParticleIndexRecord* pIndices,
                                 const S3DInstanceColorPair* pColors,
                                 const S3DParticleMatrix* pMatrices);
        // The first nMade instances of the scratch arrays, added.
        void AddMade(uint32_t nMade);
    };
};

}  // namespace MirelGL
