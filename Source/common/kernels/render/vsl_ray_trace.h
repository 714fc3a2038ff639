// Rays in the software render engine: the scene's packet formats, the ray
// queries over them, the hit record the queries fill and the evaluation of the
// surface at a hit.
//
// A scene is made of prepared meshes of triangles (VSLPreparedPrimitive). Each
// scene list keeps its objects four to a sphere packet; each mesh keeps its
// triangles four to a triangle packet, and one group sphere per 8 triangle
// packets (32 triangles). Every test runs on four spheres or four triangles at
// once. Directions are unit vectors and t is the distance along them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kernels/render/vsl_render_engine.h"

// Four objects side by side: centres, radii and the objects (null: unused).
struct alignas(16) VSLSpherePacket {
    float x[4], y[4], z[4], r[4];
    const VSLPreparedPrimitive* pObject[4];
};

// Four spheres side by side (group spheres of a mesh: one per 32 triangles).
struct alignas(16) VSLGroupSpheres {
    float x[4], y[4], z[4], r[4];
};
static_assert(sizeof(VSLGroupSpheres) == 64, "group sphere block");

// Four triangles side by side; each field holds one float per triangle.
struct alignas(16) VSLTrianglePacket {
    float c[3][4];   // reference point: in the plane, centre of the bounding sphere
    float n[3][4];   // plane normal (not normalised)
    float a[3][4];   // vertex A
    float b[3][4];   // vertex B
    float g1[3][4];  // edge vector tested at A
    float g2[3][4];  // edge vector tested at B
    float w[3][4];   // shared edge vector
    float r2[4];     // squared radius of the bounding sphere
    float m[4];      // tolerance
    float sA[4];
    float sB[4];
    float unused[4];
};
static_assert(sizeof(VSLTrianglePacket) == 416, "triangle packet");

// One hit: position, object, triangle index within the object, distance.
struct VSLHitEntry {
    float p[3];
    const VSLPreparedPrimitive* pObject;
    uint32_t nTriangle;
    float t;
};

// The header of a hit record; nMax entries follow it in the caller's memory
// (VSLHitRecordOf). Every query operation sets nCount to 0 when it starts.
struct VSLHitRecord {
    float tMin;  // lower limit for the marked object's own triangles
    float tMax;  // hits at t >= tMax are ignored
    const VSLPreparedPrimitive* pMarked;
    uint32_t nMarkedTriangle;
    const VSLPreparedPrimitive* pExcluded;  // never hit
    uint32_t nUnused;
    uint32_t nCount;
    uint32_t nMax;
    VSLHitEntry* Entries() { return reinterpret_cast<VSLHitEntry*>(this + 1); }
    const VSLHitEntry* Entries() const { return reinterpret_cast<const VSLHitEntry*>(this + 1); }
};
static_assert(sizeof(VSLHitRecord) % alignof(VSLHitEntry) == 0, "entries follow the header");

// A hit record with room for N entries.
template <uint32_t N>
struct VSLHitRecordOf {
    VSLHitRecord header;
    VSLHitEntry entries[N];
};

// The surface at a hit, as EvaluateHit writes it.
struct alignas(16) VSLHitSurface {
    float normal[4];      // interpolated, unit length
    float faceNormal[4];  // (B - A) x (C - A), turned to the side of the normal
    float wB, wC;         // weights of vertices B and C
    float uv[2];
    VSLVertexColor color;
    const VSLSurfaceRecord* pMaterial;
    uint32_t nFlags;  // effective flags
    uint32_t nTexel;  // B, G, R, alpha; 0 without a texel
    int32_t nTransparency;
    int32_t nAngleTransparency;
};

// Bounded retries of a ray that meets the back of one-sided surfaces in the
// ray-traced mode's primary rays.
inline constexpr uint32_t kVslMaxBackFaceRetries = 64;

namespace VSLRender {

// Tests the four lanes of every packet of a list of packet pointers.
void QueryPacketList(const VSLSpherePacket* const* ppList, uint32_t nCount, VSLHitRecord* pHits,
                     const float* pDirection, const float* pOrigin);

// Tests the packets of an array of nObjects objects (the last packet only in
// its first nObjects & 3 lanes when that is not 0).
void QueryPacketArray(const VSLSpherePacket* pPackets, uint32_t nObjects, VSLHitRecord* pHits,
                      const float* pDirection, const float* pOrigin);

// Tests the triangles of one object.
void QueryObject(const VSLPreparedPrimitive* pObject, VSLHitRecord* pHits, const float* pDirection,
                 const float* pOrigin);

// Appends to ppOut every packet of the array (nObjects objects) in which some
// sphere comes nearer to pPoint than its radius plus fRadius; returns the
// number of packets written (at most (nObjects + 3) / 4).
uint32_t CollectNearPackets(const VSLSpherePacket** ppOut, const VSLSpherePacket* pPackets,
                            uint32_t nObjects, const float* pPoint, float fRadius);

// The surface at a hit of the engine's scene.
void EvaluateHit(const VSLRenderEngine* e, VSLHitSurface* pSurface, const VSLHitEntry* pHit);

// Builds the triangle packets and group spheres of a prepared mesh of
// triangles on the stack heap (rotating triangles in its polygon list as the
// packets need). False when the heap is out of room.
bool BuildTrianglePackets(HVSLSTACKHEAP h, VSLPreparedPrimitive* p);

}  // namespace VSLRender
