// The collision test object: a small self-contained mesh built from the
// render engine's primitive records (meshes and single polygons), reduced to
// triangles with precomputed normals, edge lengths and corner cosines, with a
// bounding box and a bounding sphere. It answers whether a sphere lies inside
// the closed mesh, which face a moving sphere touches and which face a segment
// crosses first. Like the render engine it begins with a table of operations,
// filled at creation with the SSE set (single precision, 16-byte aligned
// triangles) or the plain set (extended precision); the choice never changes.
//
// Queries only read the object and may run on several threads at once, but
// not while Build runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

// One triangle in five 16-byte groups.
struct VSLCollisionTriangle {
    float p0[3];
    float fEdge01;  // |p0 - p1|
    float p1[3];
    float fEdge21;  // |p2 - p1|
    float p2[3];
    float fEdge20;  // |p2 - p0|
    float normal[3];
    float fNormalW;  // 0
    float fCos1;     // cosine of the angle at p1
    float fCos2;     // cosine of the angle at p2
    float fUnused[2];
};
static_assert(sizeof(VSLCollisionTriangle) == 80, "collision triangle layout");

struct VSLCollisionMesh;

// Result words of the queries: -1 (all bits) for a hit or inside, 0 otherwise.
enum : int32_t {
    VSL_COLLISION_HIT = -1,
    VSL_COLLISION_NONE = 0,
};

using PFN_VSL_COLLISION_RELEASE = int32_t (*)(VSLCollisionMesh* pMesh);
// Records: pointers to primitive records of the render engine (null entries
// allowed). 0, or 1 when the triangle array could not be allocated (the
// object is then left without triangles).
using PFN_VSL_COLLISION_BUILD = int32_t (*)(VSLCollisionMesh* pMesh, const void* const* ppRecords,
                                            uint32_t nCount);
using PFN_VSL_COLLISION_TEST_SPHERE = int32_t (*)(VSLCollisionMesh* pMesh, const float* pCentre,
                                                  float fRadius, int32_t* pResult);
// The direction (or null) is read and, on a hit, replaced by its reflection.
using PFN_VSL_COLLISION_SPHERE_CONTACT = int32_t (*)(VSLCollisionMesh* pMesh, const float* pCentre,
                                                     float fRadius, int32_t* pResult,
                                                     float* pContact, float* pNormal,
                                                     float* pDirection);
using PFN_VSL_COLLISION_SEGMENT_CONTACT = int32_t (*)(VSLCollisionMesh* pMesh, const float* pStart,
                                                      const float* pEnd, float fSlack,
                                                      int32_t* pResult, float* pContact,
                                                      float* pNormal, float* pReflected);

struct VSLCollisionMesh {
    PFN_VSL_COLLISION_RELEASE pfnRelease;
    PFN_VSL_COLLISION_BUILD pfnBuild;
    PFN_VSL_COLLISION_TEST_SPHERE pfnTestSphere;
    PFN_VSL_COLLISION_SPHERE_CONTACT pfnFindSphereContact;
    PFN_VSL_COLLISION_SEGMENT_CONTACT pfnFindSegmentContact;
    float sphereCentre[3];
    float fSphereRadius;
    float boundsMin[4];  // fourth component kept by the SSE set only
    float boundsMax[4];
    int32_t nBoundsStarted;
    uint32_t nTriangleCount;
    VSLCollisionTriangle* pTriangles;  // 16-byte aligned in the SSE set
    void* pAllocation;                 // the triangle array's block, or null
};

extern "C" {

// A new, empty object from the image heap, or null when it gives no memory.
QGX_EXPORT VSLCollisionMesh* vslCreateCollisionMesh();

}  // extern "C"
