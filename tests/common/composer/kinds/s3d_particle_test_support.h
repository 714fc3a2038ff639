// Test items for the particle kinds: a render target that records what an
// emitter hands over, and an instancing target that records what feeders
// add.
#pragma once

#include <vector>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_scene_items.h"

namespace particle_test {

using namespace MirelGL;
using SC = S3DSceneComposer;

// One hand-over, as received.
struct HandOver {
    // Number of particles in the call. The frames and colors have this length on both paths; the
    // positions have it only when the call came through AddParticles.
    uint32_t nCount = 0;
    std::vector<S3DParticleVector4> positions;
    std::vector<uint32_t> frames;
    std::vector<S3DInstanceColorPair> colors;
    // Stays empty when the emitter passes a null pointer, and after a matrix hand-over, so a test
    // can tell absent sizes from sizes of zero. The orientations follow the same rule.
    std::vector<float> sizes;
    std::vector<S3DParticleVector4> orientations;
    // Filled together with the matrices by AddParticleMatrices; AddParticles leaves both empty,
    // which shows a test the path that was taken.
    std::vector<S3DParticleIndexRecord> indices;
    std::vector<S3DParticleMatrix> matrices;
};

class ParticleRecordingTarget : public SC::ItemBasicSerializer,
                                public S3DParticleSerializer::RenderTarget {
    VSL_DECLARE_DYNAMIC(ParticleRecordingTarget)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    ParticleRecordingTarget()
        : ItemBasicSerializer(u"test_particle_target", &SC::ItemCommonSerializer::kItemTable) {}

    bool GetAnimationLength(double& rLength) override {
        // The length is written even when the result is false, so a caller that ignores the result
        // still reads m_rLength.
        rLength = m_rLength;
        return m_bAnimated;
    }
    int GetFrameCount() override { return m_nFrames; }
    void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) override {
        matrix = m_worldToLocal;
        translation = S3DVector();
    }
    void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                      const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                      const float* pSizes, const S3DParticleVector4* pOrientations) override {
        HandOver h;
        h.nCount = nCount;
        // Copying lets a test look at the data after the caller's arrays are gone. Positions,
        // frames and colors are read without a null test, so they must point at nCount entries.
        h.positions.assign(pPositions, pPositions + nCount);
        h.frames.assign(pFrames, pFrames + nCount);
        h.colors.assign(pColors, pColors + nCount);
        if (pSizes != nullptr) {
            h.sizes.assign(pSizes, pSizes + nCount);
        }
        if (pOrientations != nullptr) {
            h.orientations.assign(pOrientations, pOrientations + nCount);
        }
        m_handOvers.push_back(h);
    }
    bool WantsMatrices() override { return m_bMatrices; }
    void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t* pFrames,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) override {
        HandOver h;
        h.nCount = nCount;
        h.indices.assign(pIndices, pIndices + nCount);
        uint32_t nPositions = 0;
        for (uint32_t i = 0; i < nCount; ++i) {
            // A particle may have several positions here, so the length of the position array is
            // the sum of the records' counts: two records with counts 2 and 3 make five positions,
            // while the other arrays hold two entries.
            nPositions += pIndices[i].nCount;
        }
        h.positions.assign(pPositions, pPositions + nPositions);
        h.frames.assign(pFrames, pFrames + nCount);
        h.colors.assign(pColors, pColors + nCount);
        h.matrices.assign(pMatrices, pMatrices + nCount);
        m_handOvers.push_back(h);
    }

    bool m_bAnimated = false;
    double m_rLength = 0.0;
    int m_nFrames = 1;
    // The answer of WantsMatrices. The target records both kinds of hand-over whatever this says.
    bool m_bMatrices = false;
    S3DMatrix m_worldToLocal;
    std::vector<HandOver> m_handOvers;
};

// One AddInstances call, as received.
struct InstanceBatch {
    std::vector<S3DInstanceMatrix> matrices;
    std::vector<S3DInstanceColorPair> colors;
    // A bare pointer for comparison with the expected feeder; the batch neither owns it nor
    // extends its life.
    SSystem::SObject* pOwner = nullptr;
};

class InstanceRecordingTarget : public SC::ItemBasicSerializer, public S3DInstancingItemInterface {
    VSL_DECLARE_DYNAMIC(InstanceRecordingTarget)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    InstanceRecordingTarget()
        : ItemBasicSerializer(u"test_instance_target", &SC::ItemCommonSerializer::kItemTable) {}

    int AddInstances(const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors,
                     uint32_t nCount, SSystem::SObject* pOwner) override {
        InstanceBatch b;
        b.matrices.assign(pMatrices, pMatrices + nCount);
        b.colors.assign(pColors, pColors + nCount);
        b.pOwner = pOwner;
        // Batches stay apart in call order, so a test can check how many calls were made as well
        // as what they carried.
        m_batches.push_back(b);
        return 0;
    }

    std::vector<InstanceBatch> m_batches;
};

}  // namespace particle_test
