// The model buffer's geometry: the add and update operations that keep a
// source record of every mesh beside the inner buffer, triangle
// orientation by normals, and instances that share another model's
// geometry with a copy of its bones.
#include <cmath>
#include <cstring>
#include <vector>

#include "common/graphics/s3d/s3d_render_variant_buffer.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"

namespace MirelGL {

namespace {

// Vertices per primitive of the primitive-list types 0 to 5; other types
// count one vertex a primitive.
uint32_t GeometryVerticesPerPrimitive(uint32_t nKind) {
    // The result serves as a divisor in AddIndexedPrimitiveList and is at least 1. Twelve indices
    // give 4 primitives for type 4, 6 for type 2 and 12 for type 0.
    switch (nKind) {
        case 2:
        case 3:
            return 2;
        case 4:
        case 5:
            return 3;
        default:
            return 1;
    }
}

// Where a caller's array of count vectors lies in a pool: the index of its
// first element when its whole run [start, start + count) is inside the
// pool's current elements, else -1.
int64_t GeometryPoolIndex(const SSystem::SArray<S3DFloatVector4>& pool, const S3DFloatVector4* p,
                          uint32_t nCount) {
    const S3DFloatVector4* pBase = pool.GetData();
    if (p == nullptr || pBase == nullptr) {
        return -1;
    }
    // The addresses are compared as integers because C++ gives no dependable order to pointers
    // into different arrays, and p may come from anywhere.
    const auto nAddress = reinterpret_cast<uintptr_t>(p);
    const auto nBase = reinterpret_cast<uintptr_t>(pBase);
    const uint64_t nBytes = uint64_t{pool.GetLength()} * sizeof(S3DFloatVector4);
    // The first test must come first: it keeps nAddress - nBase from wrapping below zero. The
    // remainder test refuses a pointer into the middle of an element.
    if (nAddress < nBase || nAddress - nBase >= nBytes ||
        (nAddress - nBase) % sizeof(S3DFloatVector4) != 0) {
        return -1;
    }
    const uint64_t nIndex = (nAddress - nBase) / sizeof(S3DFloatVector4);
    // In a pool of 10 elements a run at index 7 fits with a count of 3 (7 + 3 = 10) but gives -1
    // with a count of 4. The sum is 64 bits wide, so a huge count cannot wrap into range.
    if (nIndex + nCount > pool.GetLength()) {
        return -1;
    }
    return static_cast<int64_t>(nIndex);
}

// Whether [p, p + count) overlaps the pool's storage.
bool GeometryOverlapsPool(const SSystem::SArray<S3DFloatVector4>& pool, const S3DFloatVector4* p,
                          uint32_t nCount) {
    const auto nAddress = reinterpret_cast<uintptr_t>(p);
    const auto nBase = reinterpret_cast<uintptr_t>(pool.GetData());
    // Measured by capacity, not length, so that a run in the reserved tail counts as well: growth
    // can release that storage too.
    const uint64_t nBytes = uint64_t{pool.GetCapacity()} * sizeof(S3DFloatVector4);
    // Two half-open ranges overlap when each starts before the other ends, so a run that begins
    // exactly where the pool's storage ends does not count.
    return pool.GetData() != nullptr && nAddress < nBase + nBytes &&
           nBase < nAddress + uint64_t{nCount} * sizeof(S3DFloatVector4);
}

// Step 3 of adding a mesh: the first index of the positions (or normals)
// in the pool, appending a caller's own array; -1 without an array or when
// the pool cannot grow.
int32_t GeometryPlaceInPool(SSystem::SArray<S3DFloatVector4>& pool, const S3DFloatVector4* p,
                            uint32_t nCount) {
    if (p == nullptr) {
        return -1;
    }
    // A run already whole in the pool is reused without a copy. Meshes may therefore share
    // vertices, and an update through one of them changes the others.
    const int64_t nInside = GeometryPoolIndex(pool, p, nCount);
    if (nInside >= 0) {
        return static_cast<int32_t>(nInside);
    }
    const uint32_t nFirst = pool.GetLength();
    // Places are kept as int32_t with -1 for none, so the pool's length has to stay within
    // 0x7FFFFFFF.
    if (uint64_t{nFirst} + nCount > 0x7FFFFFFFu) {
        return -1;
    }
    // a run that reaches into the pool is copied out first: growing the
    // pool may move it
    std::vector<S3DFloatVector4> copy;
    if (GeometryOverlapsPool(pool, p, nCount)) {
        copy.assign(p, p + nCount);
        p = copy.data();
    }
    pool.SetCount(nFirst + nCount);
    // The length is read back because it is the sign used here that the pool could not grow;
    // without the test the copy below would write past its end.
    if (pool.GetLength() != nFirst + nCount) {
        return -1;
    }
    if (nCount != 0) {
        std::memcpy(static_cast<void*>(pool.GetData() + nFirst), p,
                    size_t{nCount} * sizeof(S3DFloatVector4));
    }
    return static_cast<int32_t>(nFirst);
}

// Replaces the array's contents with count elements; a null source or a zero count leaves it
// empty. The elements are copied as raw bytes, so T has to be a type that memcpy can copy.
template <class T>
void GeometryCopyArray(SSystem::SArray<T>& out, const T* p, uint32_t nCount) {
    out.SetCount(0);
    if (p == nullptr || nCount == 0) {
        return;
    }
    out.SetCount(nCount);
    // After a failed growth nothing is copied. Callers that must know compare the array's length
    // with the count they asked for.
    if (out.GetLength() == nCount) {
        std::memcpy(static_cast<void*>(out.GetData()), p, size_t{nCount} * sizeof(T));
    }
}

// Lengthens the array to count when shorter and overwrites its first count
// elements.
template <class T>
void GeometryOverwriteArray(SSystem::SArray<T>& out, const T* p, uint32_t nCount) {
    // The array is not shortened: overwriting 6 elements with 4 leaves the last two as they were.
    // The source must not be null when the count is above zero, which the callers test first.
    if (out.GetLength() < nCount) {
        out.SetCount(nCount);
        if (out.GetLength() < nCount) {
            return;
        }
    }
    if (nCount != 0) {
        std::memcpy(static_cast<void*>(out.GetData()), p, size_t{nCount} * sizeof(T));
    }
}

// Copies count vectors into the pool at first (clipped to the pool; the
// source may lie inside it) and lowers the first changed index.
void GeometryUpdatePool(SSystem::SArray<S3DFloatVector4>& pool, int32_t nFirst,
                        const S3DFloatVector4* p, uint32_t nCount, uint32_t& rFirstChanged) {
    // A first index of -1 marks a mesh without such an array, and a null source means the caller
    // leaves that data unchanged. In both cases the changed index stays put too.
    if (p == nullptr || nFirst < 0 || static_cast<uint32_t>(nFirst) >= pool.GetLength()) {
        return;
    }
    const uint32_t nStart = static_cast<uint32_t>(nFirst);
    // With 10 elements in the pool, a run of 5 starting at 8 is cut to 2. The test above
    // guarantees nStart < length, so the subtraction cannot wrap.
    const uint32_t nRun = std::min(nCount, pool.GetLength() - nStart);
    if (nRun != 0) {
        std::memmove(static_cast<void*>(pool.GetData() + nStart), p,
                     size_t{nRun} * sizeof(S3DFloatVector4));
    }
    // Taking the minimum lets several updates add up: starts of 40, 12 and 30 leave the index at
    // 12 or lower.
    rFirstChanged = std::min(rFirstChanged, nStart);
}

}  // namespace

// Orients the record's triangles by its normals; true when one swapped.
// Triples with an index at or past the vertex count, and meshes whose
// positions or normals are not whole in the pools, are left as they are.
static bool s3dOrientMeshTriangles(S3DModelBuffer& model, S3DModelBuffer::MeshRecord& r) {
    // The sign tests come before the casts, since -1 would turn into a huge unsigned value. The
    // sums are 64 bits wide so that they cannot wrap.
    if (r.m_firstVertex < 0 || r.m_firstNormal < 0 ||
        uint64_t(r.m_firstVertex) + r.m_vertexCount > model.m_vertices.GetLength() ||
        uint64_t(r.m_firstNormal) + r.m_vertexCount > model.m_normals.GetLength()) {
        return false;
    }
    const S3DFloatVector4* pP = model.m_vertices.GetData() + r.m_firstVertex;
    const S3DFloatVector4* pN = model.m_normals.GetData() + r.m_firstNormal;
    // The smaller of the two counts bounds the loop, so a record whose indices are missing or
    // incomplete is not read past its end: 7 indices allow 2 triangles.
    const uint32_t nTriangles =
        static_cast<uint32_t>(std::min<uint64_t>(r.m_primitiveCount, r.m_indices.GetLength() / 3));
    uint32_t* pIdx = r.m_indices.GetData();
    bool bChanged = false;
    for (uint32_t t = 0; t < nTriangles; ++t) {
        // The three indices count from the mesh's own first vertex, not from the start of the
        // pool, which is why pP and pN are already moved to the mesh's runs.
        uint32_t* q = pIdx + size_t{t} * 3;
        if (q[0] >= r.m_vertexCount || q[1] >= r.m_vertexCount || q[2] >= r.m_vertexCount) {
            continue;
        }
        const S3DFloatVector4& p0 = pP[q[0]];
        const S3DFloatVector4& p1 = pP[q[1]];
        const S3DFloatVector4& p2 = pP[q[2]];
        const float e1x = p1.x - p0.x, e1y = p1.y - p0.y, e1z = p1.z - p0.z;
        const float e2x = p2.x - p0.x, e2y = p2.y - p0.y, e2z = p2.z - p0.z;
        // The cross product of the two edges from the first corner: a face normal whose direction
        // follows from the order of the corners.
        const float cx = e1y * e2z - e1z * e2y;
        const float cy = e1z * e2x - e1x * e2z;
        const float cz = e1x * e2y - e1y * e2x;
        // The corner normals are summed without dividing by three, as the sign of the dot product
        // is what matters.
        const float sx = pN[q[0]].x + pN[q[1]].x + pN[q[2]].x;
        const float sy = pN[q[0]].y + pN[q[1]].y + pN[q[2]].y;
        const float sz = pN[q[0]].z + pN[q[1]].z + pN[q[2]].z;
        const float d = cx * sx + cy * sy + cz * sz;
        // Corners (0,0,0), (1,0,0), (0,1,0) give a face normal of (0,0,1). With corner normals of
        // (0,0,-1) the sum is (0,0,-3) and d is -3, so the triangle is turned. A triangle without
        // area gives 0 and stays.
        if (d < 0.0f) {  // false for a NaN
            // Exchanging the last two corners reverses the winding and keeps the first corner in
            // its place.
            std::swap(q[1], q[2]);
            bChanged = true;
        }
    }
    return bChanged;
}

// The position and normal runs of an add as the inner buffer is to read
// them. Growing a pool frees the storage that a run beginning inside it
// pointed at, so a run placed in a pool is handed on from its place there,
// and a run that a pool's growth could move (one reaching into either pool
// without lying whole in its own) is copied out before either pool grows.
struct GeometryRuns {
    // These point into the caller's memory, into the copies below or into the model's pools. They
    // hold as long as this struct lives and neither pool grows or shrinks.
    const S3DFloatVector4* pPositions = nullptr;
    const S3DFloatVector4* pNormals = nullptr;
    // The copies stay empty unless a run had to be moved out of a pool. They must outlive the call
    // to the inner buffer, which reads from them when the run could not be placed.
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> normals;
};

// Steps 1 to 6 of adding a mesh; the record, or null when it could not be
// made. The runs receive what the inner buffer is to read.
static S3DModelBuffer::MeshRecord* s3dAddMeshRecord(
    S3DModelBuffer& model, S3DMaterial* pMaterial, uint32_t nType, uint32_t nPrimitives,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices,
    uint32_t nIndices, bool bOrient, GeometryRuns& runs) {
    runs.pPositions = pPositions;
    runs.pNormals = pNormals;
    auto keep = [&](const S3DFloatVector4*& p, std::vector<S3DFloatVector4>& copy,
                    const SSystem::SArray<S3DFloatVector4>& own) {
        // Each run is checked against both pools, not just its own. If the normals were given as a
        // run inside the vertex pool, placing the positions could move that pool before the
        // normals are read.
        if (p != nullptr && nVertices != 0 && GeometryPoolIndex(own, p, nVertices) < 0 &&
            (GeometryOverlapsPool(model.m_vertices, p, nVertices) ||
             GeometryOverlapsPool(model.m_normals, p, nVertices))) {
            copy.assign(p, p + nVertices);
            p = copy.data();
        }
    };
    // Both runs are secured before the first GeometryPlaceInPool call below, because that call may
    // already free the storage either of them points into.
    keep(runs.pPositions, runs.positions, model.m_vertices);
    keep(runs.pNormals, runs.normals, model.m_normals);
    auto* r = new S3DModelBuffer::MeshRecord();
    const uint32_t nOld = model.m_meshes.GetLength();
    // From here the list owns the record. If the list did not grow, the record was not taken and
    // is deleted here, with both pools still untouched.
    model.m_meshes.Add(r);
    if (model.m_meshes.GetLength() != nOld + 1) {
        delete r;
        return nullptr;
    }
    r->m_material = pMaterial;
    r->m_primitiveType = nType;
    r->m_primitiveCount = nPrimitives;
    r->m_vertexCount = nVertices;
    // A result of -1 does not fail the add: the record then has no place for that array, and
    // orientation and later updates of it are skipped.
    r->m_firstVertex = GeometryPlaceInPool(model.m_vertices, runs.pPositions, nVertices);
    r->m_firstNormal = GeometryPlaceInPool(model.m_normals, runs.pNormals, nVertices);
    // The caller's pointer may have gone stale when the pool grew, so the address is taken afresh
    // from the pool. A run that was not placed keeps its earlier pointer. Growing the normals pool
    // does not move the vertex pool, so the order of these two blocks does not matter.
    if (r->m_firstVertex >= 0) {
        runs.pPositions = model.m_vertices.GetData() + r->m_firstVertex;
    }
    if (r->m_firstNormal >= 0) {
        runs.pNormals = model.m_normals.GetData() + r->m_firstNormal;
    }
    GeometryCopyArray(r->m_uvs, reinterpret_cast<const S3DModelBuffer::TexCoord*>(pTexCoords),
                      nVertices);
    GeometryCopyArray(r->m_colors, pColors, nVertices);
    GeometryCopyArray(r->m_indices, pIndices, nIndices);
    // This has to follow the placing of both runs, since orientation reads them from the pools. It
    // works on the record's copy of the indices and leaves the caller's array unchanged.
    if (bOrient && pIndices != nullptr) {
        s3dOrientMeshTriangles(model, *r);
    }
    return r;
}

// Keeps the records in step with the inner buffer after an add: when the
// inner buffer took no mesh, the record appended for it (the last one) is
// deleted and the pools lose what the add appended to them, so that record i
// stays the record of the inner buffer's mesh i.
static void s3dDropRefusedMesh(S3DModelBuffer& model, uint32_t nRecords, uint32_t nInnerMeshes,
                               uint32_t nVertices, uint32_t nNormals) {
    // An unchanged mesh count is taken as the refusal, whatever result the inner call returned.
    // The second test keeps earlier records from being cut off.
    if (model.GetMeshCount() != nInnerMeshes || model.m_meshes.GetLength() <= nRecords) {
        return;
    }
    model.m_meshes.SetLength(nRecords);
    // If the pool held 100 vectors and the refused mesh appended 24, it goes back to 100. A run
    // that was already in the pool added nothing, and the length then needs no change.
    if (model.m_vertices.GetLength() > nVertices) {
        model.m_vertices.SetCount(nVertices);
    }
    if (model.m_normals.GetLength() > nNormals) {
        model.m_normals.SetCount(nNormals);
    }
}

// Makes the record first and then feeds the inner buffer from the record's own copies, so that
// both hold the same triangles. Returns 1 when no record could be made, otherwise the inner
// buffer's result.
int S3DModelBuffer::AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                           uint32_t nTriangles, uint32_t nVertices,
                                           const S3DFloatVector4* pPositions,
                                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                                           const S3DColorTransform* pColors,
                                           const uint32_t* pIndices) {
    // Computed in 64 bits: 0x55555555 triangles need 0xFFFFFFFF indices, the most a 32-bit count
    // can hold, and one more triangle would wrap. Past that limit the record is made without
    // indices.
    const uint64_t nIndices = uint64_t{nTriangles} * 3;
    // These four lengths describe the state before the add. They must be read before
    // s3dAddMeshRecord, or s3dDropRefusedMesh would have nothing to return to.
    const uint32_t nRecords = m_meshes.GetLength();
    const uint32_t nInner = GetMeshCount();
    const uint32_t nPoolV = m_vertices.GetLength();
    const uint32_t nPoolN = m_normals.GetLength();
    GeometryRuns runs;
    // The record gets primitive type 4, the one that OrientTriangles later looks for. Bit 0x800 of
    // the flags asks for orientation during the add.
    MeshRecord* r =
        s3dAddMeshRecord(*this, pMaterial, 4, nTriangles, nVertices, pPositions, pNormals,
                         pTexCoords, pColors, nIndices <= 0xFFFFFFFFu ? pIndices : nullptr,
                         static_cast<uint32_t>(nIndices), (nPrimitiveFlags & 0x800) != 0, runs);
    const uint32_t* pPassed = pIndices;
    // The inner buffer gets the record's indices because orientation may have changed them. If
    // they could not be copied the lengths differ, and the caller's indices are passed on as they
    // came.
    if (r != nullptr && pIndices != nullptr && r->m_indices.GetLength() == nIndices) {
        pPassed = r->m_indices.GetData();
    }
    if (r == nullptr) {
        return 1;  // no record could be made: the mesh is not added
    }
    const int nResult = S3DVertexBuffer::AddIndexedTriangleList(
        pMaterial, nPrimitiveFlags, nTriangles, nVertices, runs.pPositions, runs.pNormals,
        pTexCoords, pColors, pPassed);
    s3dDropRefusedMesh(*this, nRecords, nInner, nPoolV, nPoolN);
    return nResult;
}

int S3DModelBuffer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                     uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                     const S3DFloatVector4* pNormals, const float* pTexCoords,
                                     const S3DColorTransform* pColors) {
    const uint32_t nRecords = m_meshes.GetLength();
    const uint32_t nInner = GetMeshCount();
    const uint32_t nPoolV = m_vertices.GetLength();
    const uint32_t nPoolN = m_normals.GetLength();
    GeometryRuns runs;
    // A strip of n triangles uses n + 2 vertices, so 10 triangles read 12 positions. It has no
    // indices, so there is nothing to orient and the flags are not consulted for it.
    if (s3dAddMeshRecord(*this, pMaterial, 5, nTriangles, nTriangles + 2, pPositions, pNormals,
                         pTexCoords, pColors, nullptr, 0, false, runs) == nullptr) {
        return 1;
    }
    const int nResult =
        S3DVertexBuffer::AddTriangleStrip(pMaterial, nPrimitiveFlags, nTriangles, runs.pPositions,
                                          runs.pNormals, pTexCoords, pColors);
    s3dDropRefusedMesh(*this, nRecords, nInner, nPoolV, nPoolN);
    return nResult;
}

// Works like AddIndexedTriangleList, but takes a number of indices and derives the primitives from
// it.
int S3DModelBuffer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    const uint32_t nPer = GeometryVerticesPerPrimitive(nKind);
    const uint32_t nRecords = m_meshes.GetLength();
    const uint32_t nInner = GetMeshCount();
    const uint32_t nPoolV = m_vertices.GetLength();
    const uint32_t nPoolN = m_normals.GetLength();
    GeometryRuns runs;
    // The division drops an incomplete last primitive from the count, while the record still
    // stores the full index list: 17 indices of type 4 count as 5 primitives. Orientation is
    // limited to the types with three vertices, 4 and 5.
    MeshRecord* r = s3dAddMeshRecord(*this, pMaterial, nKind, nIndices / nPer, nVertices,
                                     pPositions, pNormals, pTexCoords, pColors, pIndices, nIndices,
                                     (nPrimitiveFlags & 0x800) != 0 && nPer == 3, runs);
    const uint32_t* pPassed = pIndices;
    if (r != nullptr && pIndices != nullptr && r->m_indices.GetLength() == nIndices) {
        pPassed = r->m_indices.GetData();
    }
    if (r == nullptr) {
        return 1;
    }
    const int nResult = S3DVertexBuffer::AddIndexedPrimitiveList(
        pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices, runs.pPositions, runs.pNormals,
        pTexCoords, pColors, pPassed);
    s3dDropRefusedMesh(*this, nRecords, nInner, nPoolV, nPoolN);
    return nResult;
}

// Changes the record in place and then passes the caller's own pointers to the inner buffer. A
// null array means that this part of the record stays as it is.
int S3DModelBuffer::UpdateIndexedTriangleList(
    uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    MeshRecord* r = m_meshes.GetAt(nMesh);
    // The record is touched when both counts equal those it was added with, as its runs in the
    // pools have a fixed size. On a mismatch the inner buffer still gets the call, and its result
    // is what the caller sees.
    if (r != nullptr && r->m_primitiveCount == nTriangles && r->m_vertexCount == nVertices) {
        // The data goes to the place the mesh already has and is not appended. Other meshes whose
        // runs share those elements change with it.
        GeometryUpdatePool(m_vertices, r->m_firstVertex, pPositions, nVertices,
                           m_firstChangedVertex);
        GeometryUpdatePool(m_normals, r->m_firstNormal, pNormals, nVertices, m_firstChangedNormal);
        if (pTexCoords != nullptr) {
            GeometryOverwriteArray(r->m_uvs, reinterpret_cast<const TexCoord*>(pTexCoords),
                                   nVertices);
        }
        if (pColors != nullptr) {
            GeometryOverwriteArray(r->m_colors, pColors, nVertices);
        }
        const uint64_t nIndices = uint64_t{nTriangles} * 3;
        // Indices are stored as given. No orientation takes place here, so a caller who wants it
        // runs OrientTriangles afterwards.
        if (pIndices != nullptr && nIndices <= 0xFFFFFFFFu) {
            GeometryOverwriteArray(r->m_indices, pIndices, static_cast<uint32_t>(nIndices));
        }
    }
    return S3DVertexBuffer::UpdateIndexedTriangleList(nMesh, nReserved, nTriangles, nVertices,
                                                      pPositions, pNormals, pTexCoords, pColors,
                                                      pIndices);
}

int S3DModelBuffer::UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                        const S3DFloatVector4* pPositions,
                                        const S3DFloatVector4* pNormals, const float* pTexCoords,
                                        const S3DColorTransform* pColors) {
    MeshRecord* r = m_meshes.GetAt(nMesh);
    // The sum is 64 bits wide, so a triangle count near the 32-bit limit cannot wrap to a small
    // number and match a small mesh by accident.
    const uint64_t nVertices = uint64_t{nTriangles} + 2;
    if (r != nullptr && r->m_primitiveCount == nTriangles && r->m_vertexCount == nVertices) {
        const uint32_t n = r->m_vertexCount;
        GeometryUpdatePool(m_vertices, r->m_firstVertex, pPositions, n, m_firstChangedVertex);
        GeometryUpdatePool(m_normals, r->m_firstNormal, pNormals, n, m_firstChangedNormal);
        if (pTexCoords != nullptr) {
            GeometryCopyArray(r->m_uvs, reinterpret_cast<const TexCoord*>(pTexCoords), n);
        }
        if (pColors != nullptr) {
            GeometryCopyArray(r->m_colors, pColors, n);
        }
    }
    return S3DVertexBuffer::UpdateTriangleStrip(nMesh, nReserved, nTriangles, pPositions, pNormals,
                                                pTexCoords, pColors);
}

int S3DModelBuffer::UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList,
                                                 uint32_t nReserved, uint32_t nTriangles,
                                                 const uint32_t* pIndices) {
    MeshRecord* r = m_meshes.GetAt(nMesh);
    const uint64_t nIndices = uint64_t{nTriangles} * 3;
    // A record has four sub-lists, numbered 0 to 3. For a higher number the record stays
    // unchanged, and the inner buffer decides what to return.
    if (r != nullptr && nSubList < 4 && nIndices <= 0xFFFFFFFFu) {
        // The count is stored even when pIndices is null. The copy below then empties the
        // sub-list, so the count and the length of the list need not agree.
        r->m_subTriangleCounts[nSubList] = nTriangles;
        GeometryCopyArray(r->m_subIndices[nSubList], pIndices, static_cast<uint32_t>(nIndices));
    }
    return S3DVertexBuffer::UpdateSubIndexedTriangleList(nMesh, nSubList, nReserved, nTriangles,
                                                         pIndices);
}

int S3DModelBuffer::SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) {
    MeshRecord* r = m_meshes.GetAt(nMesh);
    if (r != nullptr) {
        r->m_density = rDensity;
        // The pointer is kept as a plain number cut to 32 bits, and the data behind it is not read
        // here. On a 64-bit platform the number cannot be turned back into the address.
        r->m_densityParam = static_cast<int32_t>(reinterpret_cast<intptr_t>(pDensityData));
    }
    return S3DVertexBuffer::SetSubMeshDensity(nMesh, rDensity, pDensityData);
}

int S3DModelBuffer::SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                           const float* pWeights, uint32_t nCount) {
    MeshRecord* r = m_meshes.GetAt(nMesh);
    if (r != nullptr) {
        r->m_morphTargetIndices.SetCount(nCount);
        r->m_morphWeights.SetCount(nCount);
        // Elements are written once both arrays have the full length, so the loop cannot run past
        // the shorter one. A null source array gives zeros, and a count of 0 clears both lists.
        if (r->m_morphTargetIndices.GetLength() == nCount &&
            r->m_morphWeights.GetLength() == nCount) {
            for (uint32_t i = 0; i < nCount; ++i) {
                r->m_morphTargetIndices[i] = pTargets != nullptr ? pTargets[i] : 0;
                r->m_morphWeights[i] = pWeights != nullptr ? pWeights[i] : 0.0f;
            }
        }
    }
    return S3DVertexBuffer::SetMorphingApplication(nMesh, pTargets, pWeights, nCount);
}

// Orients the meshes that are already in the model. The result counts the meshes in which at least
// one triangle was turned, not the triangles.
uint32_t S3DModelBuffer::OrientTriangles() {
    uint32_t nChanged = 0;
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i) {
        MeshRecord* r = m_meshes.GetAt(i);
        // The type test stands before the call, because s3dOrientMeshTriangles reads the indices
        // as separate triples and changes them at once.
        if (r == nullptr || r->m_primitiveType != 4 || !s3dOrientMeshTriangles(*this, *r)) {
            continue;
        }
        // The null arrays restrict the update to the indices. The counts come from the record
        // itself, so they match it, and this call is what carries the new order to the inner
        // buffer.
        UpdateIndexedTriangleList(i, 0, r->m_primitiveCount, r->m_vertexCount, nullptr, nullptr,
                                  nullptr, nullptr, r->m_indices.GetData());
        ++nChanged;
    }
    return nChanged;
}

// ------------------------------------------------------------ instances

namespace {

using GeometryBoneMap = std::vector<std::pair<const S3DModelBoneSpace*, S3DModelBoneSpace*>>;

// The name under which a source bone is listed first, or null.
const SSystem::SString* GeometrySourceBoneName(const S3DModelBuffer& source,
                                               const S3DModelBoneSpace* pBone) {
    // A linear search in table order: if a bone is listed under several names, the first one is
    // used.
    for (uint32_t i = 0; i < source.m_bones.GetLength(); ++i) {
        const auto* e = source.m_bones.GetAt(i);
        if (e != nullptr && e->m_value == pBone) {
            return &e->m_strName;
        }
    }
    return nullptr;
}

// Walks the source's bones depth first, starting below sourceParent, and hangs each copy under the
// copy of its parent, so the new tree has the same shape. The map collects pairs of source bone
// and copy for the mesh bindings.
void GeometryCopyBones(S3DModelBuffer& model, const S3DModelBuffer& source,
                       const S3DScene::Space& sourceParent, S3DScene::Space& newParent,
                       GeometryBoneMap& map) {
    for (uint32_t i = 0; i < sourceParent.m_spaces.GetLength(); ++i) {
        const S3DModelBoneSpace* pFrom = S3DModelBoneSpace::FromObject(sourceParent.m_spaces[i]);
        // A child that is not a bone is passed over together with whatever hangs below it.
        if (pFrom == nullptr) {
            continue;
        }
        SSystem::SString name;
        const SSystem::SString* pName = GeometrySourceBoneName(source, pFrom);
        if (pName != nullptr && pName->GetLength() != 0) {
            name.AssignText(pName->GetText(), -1);
        } else {
            // A bone without a usable name gets the first free one of bone1, bone2 and so on. The
            // search looks in the new model's table and starts at 1 for each such bone; with bone1
            // and bone2 taken the result is bone3.
            for (uint32_t n = 1;; ++n) {
                const std::u16string text = u"bone" + [n] {
                    std::u16string digits;
                    // Digits come out lowest first and are put in front: for 12 the text is "2"
                    // and then "12".
                    for (uint32_t v = n; v != 0; v /= 10) {
                        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
                    }
                    return digits;
                }();
                if (model.m_bones.Lookup(text.c_str()) == nullptr) {
                    name.AssignText(text.c_str(), -1);
                    break;
                }
            }
        }
        auto* pBone = new S3DModelBoneSpace();
        pBone->m_matrix = pFrom->m_matrix;
        pBone->m_position = pFrom->m_position;
        pBone->m_transparency = pFrom->m_transparency;
        pBone->m_colorMul = pFrom->m_colorMul;
        pBone->m_colorAdd = pFrom->m_colorAdd;
        pBone->m_boneFlags = pFrom->m_boneFlags;
        pBone->m_positionOffset = pFrom->m_positionOffset;
        pBone->m_handle = pFrom->m_handle;
        pBone->m_ikFlags = pFrom->m_ikFlags;
        pBone->m_ikWeight = pFrom->m_ikWeight;
        pBone->m_minBent = pFrom->m_minBent;
        pBone->m_maxBent = pFrom->m_maxBent;
        for (int k = 0; k < 3; ++k) {
            pBone->m_bendDirection[k] = pFrom->m_bendDirection[k];
        }
        pBone->m_physMaterial = pFrom->m_physMaterial;
        pBone->m_physMaterialRef.AssignText(pFrom->m_physMaterialRef.GetText(), -1);
        // The back pointer names the new model, not the source the other fields come from.
        pBone->m_modelBuffer = &model;
        // After a failed insertion the pointer is dead, so it must not be attached or mapped. The
        // bones below it in the source are left out as well.
        if (s3dInsertBeforeEqual(model.m_bones, name.GetText(), pBone) < 0) {
            continue;  // the table deleted the bone
        }
        // The bone joins the tree before the recursion, so that its children are added below a
        // parent that is already in place.
        newParent.AddSpace(pBone);
        if ((pBone->m_boneFlags & S3DModelBoneSpace::boneFlagPhysics) != 0) {
            model.m_physicsBones = true;
        }
        map.emplace_back(pFrom, pBone);
        GeometryCopyBones(model, source, *pFrom, *pBone, map);
    }
}

}  // namespace

// Takes over the source's geometry through a variant of its render buffer, copies its bones and
// builds reduced mesh records bound to those copies. Returns 1, with this model unchanged, for a
// null source or for the model itself.
int S3DModelBuffer::CreateInstanceOf(S3DModelBuffer* pSource) {
    // The test for the model itself has to precede ClearBuffer, which would otherwise clear the
    // source before it is read.
    if (pSource == nullptr || pSource == this) {
        return 1;
    }
    ClearBuffer();
    m_source = pSource;
    S3DRenderVariantBuffer* pVariant = pSource->CreateRenderVariantBuffer();
    // Without a variant the inner buffer is not replaced, yet bones and records are still copied
    // and the result is 0.
    if (pVariant != nullptr) {
        ReplaceInnerBuffer(pVariant, true);
    }
    // The libraries are linked to the source's as their parents instead of being copied entry by
    // entry.
    m_textureLibrary.SetParent(&pSource->m_textureLibrary);
    m_materialLibrary.SetParent(&pSource->m_materialLibrary);
    m_poseLibrary.SetParent(&pSource->m_poseLibrary);
    m_rootSpace.m_modelBuffer = this;
    GeometryBoneMap map;
    // The bones come before the meshes, because the bindings below are translated through the map
    // this call fills.
    GeometryCopyBones(*this, *pSource, pSource->m_rootSpace, m_rootSpace, map);

    const uint32_t nMeshes = pSource->m_meshes.GetLength();
    // The list gets the source's length, so mesh i here matches mesh i there. A slot whose source
    // record is null is skipped but keeps its number.
    m_meshes.SetLength(nMeshes);
    for (uint32_t i = 0; i < nMeshes && i < m_meshes.GetLength(); ++i) {
        const MeshRecord* s = pSource->m_meshes.GetAt(i);
        if (s == nullptr) {
            continue;
        }
        // Texture coordinates, colors and index lists are not copied into the new record; their
        // counts are.
        auto* r = new MeshRecord();
        r->m_material = s->m_material;
        r->m_primitiveType = s->m_primitiveType;
        r->m_primitiveCount = s->m_primitiveCount;
        for (int k = 0; k < 4; ++k) {
            r->m_subTriangleCounts[k] = s->m_subTriangleCounts[k];
        }
        r->m_density = s->m_density;
        r->m_vertexCount = s->m_vertexCount;
        // These are places in the source's pools, taken over as numbers. No positions or normals
        // are copied along with them.
        r->m_firstVertex = s->m_firstVertex;
        r->m_firstNormal = s->m_firstNormal;
        r->m_morphNames.InsertCopies(0, s->m_morphNames);
        r->m_morphTargetIndices = s->m_morphTargetIndices;
        r->m_morphWeights = s->m_morphWeights;
        for (uint32_t b = 0; b < s->m_boneBindings.GetLength(); ++b) {
            const BoneBinding& from = s->m_boneBindings[b];
            // A binding whose bone has no copy in the map is dropped, so the new list can be
            // shorter than the source's.
            for (const auto& pair : map) {
                if (pair.first == from.m_pBone) {
                    // The binding is copied whole before its bone is exchanged, which keeps its
                    // other values.
                    BoneBinding to = from;
                    to.m_pBone = pair.second;
                    r->m_boneBindings.AddElement(to);
                    break;
                }
            }
        }
        // The slot may already hold a record, which would leak if it were just overwritten;
        // deleting a null pointer does nothing.
        delete m_meshes.GetAt(i);
        m_meshes[i] = r;
    }
    ++m_generation;
    return 0;
}

}  // namespace MirelGL
