// Ray queries over the scene's packets and the surface at a hit.
#include "common/kernels/render/vsl_ray_trace.h"

namespace VSLRender {

void QueryPacketList(const VSLSpherePacket* const*, uint32_t, VSLHitRecord* pHits, const float*,
                     const float*) {
    pHits->nCount = 0;
}

void QueryPacketArray(const VSLSpherePacket*, uint32_t, VSLHitRecord* pHits, const float*,
                      const float*) {
    pHits->nCount = 0;
}

void QueryObject(const VSLPreparedPrimitive*, VSLHitRecord* pHits, const float*, const float*) {
    pHits->nCount = 0;
}

uint32_t CollectNearPackets(const VSLSpherePacket** ppOut, const VSLSpherePacket* pPackets,
                            uint32_t nObjects, const float* pPoint, float fRadius) {
    uint32_t nOut = 0;
    const uint32_t nPackets = (nObjects + 3) / 4;
    for (uint32_t k = 0; k < nPackets; ++k) {
        const VSLSpherePacket& s = pPackets[k];
        const uint32_t nLanes = (k + 1 == nPackets && (nObjects & 3)) ? (nObjects & 3) : 4;
        for (uint32_t i = 0; i < nLanes; ++i) {
            const float dx = s.x[i] - pPoint[0], dy = s.y[i] - pPoint[1], dz = s.z[i] - pPoint[2];
            const float r = s.r[i] + fRadius;
            if (dx * dx + dy * dy + dz * dz < r * r) {
                ppOut[nOut++] = &s;
                break;
            }
        }
    }
    return nOut;
}

void EvaluateHit(const VSLRenderEngine*, VSLHitSurface*, const VSLHitEntry*) {}

bool BuildTrianglePackets(HVSLSTACKHEAP, VSLPreparedPrimitive*) {
    return false;
}

}  // namespace VSLRender
