// The collision buffer: shapes made from what is rendered into it, the tree
// of bounding spheres over them, and the three collider queries.
#include "common/scene/collision/s3d_collision.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/scene/collision/s3d_collision_math.h"

// Turns submitted geometry into shapes, each placed by a matrix whose inverse it keeps, so that a
// query sphere is carried into the shape's coordinates and tested there. A shape gets a node in a
// binary tree of spheres. Resting queries walk that tree to the first hit; sweeps go on to the
// nearest one, over the tree or, from m_sweepIndexShapes shapes on, over a flat index that the
// first such sweep builds. Inserting or refitting a node invalidates the index. In a sweep the
// contact's m_distance is the limit on entry and the best distance so far.
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DCollider, "MirelGL::S3DCollider", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DCollision, "MirelGL::S3DCollision", MirelGL::S3DRenderBuffer,
                      MirelGL::S3DCollider)
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DCollision::MeshCollision, "MirelGL::S3DCollision::MeshCollision",
                      MirelGL::S3DCollider)
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DCollision::MeshObject, "MirelGL::S3DCollision::MeshObject",
                      MirelGL::S3DCollision::MeshCollision)

namespace MirelGL {

using namespace S3DCollisionMath;

namespace {

// Stands in where a matrix pointer is null, which means "no transformation" throughout this code.
constexpr double kCollisionIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The inverse by cofactors over the determinant, in f32; the determinant.
float ColInvert(float* out, const float* m) {
    // The three cofactors serve twice, for the determinant and as the first column of the inverse.
    // A zero determinant is not tested here, so SetShapeTransform checks it before calling. out
    // must not alias m: out[0] is written while m[0] is still to be read.
    const float c0 = m[4] * m[8] - m[5] * m[7];
    const float c1 = m[5] * m[6] - m[3] * m[8];
    const float c2 = m[3] * m[7] - m[4] * m[6];
    const float det = m[0] * c0 + m[1] * c1 + m[2] * c2;
    out[0] = c0 / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = c1 / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = c2 / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return det;
}

// The same expansion as in ColInvert but without a division, so a singular matrix can be
// recognised before it is inverted.
float ColDeterminant(const float* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// q = M (v - t), in f32 after the subtraction in f64.
void ColToShape(float* q, const S3DCollision::Shape* s, const double* v) {
    // Subtracting in f64 keeps small offsets far from the origin. With v at 100000000.25 and the
    // position at 100000000 the difference is 0.25; rounded to f32 first, where neighbours lie 8
    // apart, it would be 0.
    const float d[3] = {static_cast<float>(v[0] - s->position[0]),
                        static_cast<float>(v[1] - s->position[1]),
                        static_cast<float>(v[2] - s->position[2])};
    const float* m = s->inverseMatrix;
    for (int i = 0; i < 3; ++i) {
        q[i] = m[3 * i] * d[0] + m[3 * i + 1] * d[1] + m[3 * i + 2] * d[2];
    }
}

// The world sphere of (centre, r) under (M, t): M c + t and |M (r, r, r)|.
template <class T>
void ColWorldSphere(const T* M, const double* t, const float* c, float r, double* out,
                    double* pRadius) {
    // With M twice the identity and r = 1 each row gives rv = 2, so the radius is sqrt(12), about
    // 3.46, where the scaled sphere itself has radius 2. A pure rotation likewise gives about 1.73
    // r.
    double rv2 = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double m0 = M[3 * i];
        const double m1 = M[3 * i + 1];
        const double m2 = M[3 * i + 2];
        out[i] = m0 * c[0] + m1 * c[1] + m2 * c[2] + (t != nullptr ? t[i] : 0.0);
        const double rv = (m0 + m1 + m2) * r;
        rv2 += rv * rv;
    }
    *pRadius = std::sqrt(rv2);
}

// Stays in f64 because tree centres are in the buffer's coordinates and may be large.
double ColDistance(const double* a, const double* b) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// A shape takes part when it shares an included group bit, has no excluded one and belongs to
// another owner than the ignored one. A shape whose groups are 0 is therefore skipped by every
// query.
bool ColSkipped(const S3DCollision::Shape* s, const S3DCollisionContact* c) {
    if ((c->m_includeGroups & s->groups) == 0 || (c->m_excludeGroups & s->groups) != 0 ||
        s->owner == c->m_ignoreOwner) {
        return true;
    }
    // The ignore list is compared by address. A null list counts as empty whatever its count says.
    for (uint32_t i = 0; i < c->m_ignoreShapeCount && c->m_ignoreShapes != nullptr; ++i) {
        if (c->m_ignoreShapes[i] == s) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the render-buffer operations

S3DCollision::S3DCollision() = default;

S3DCollision::~S3DCollision() = default;

// Owner tag, margin and groups are saved along with the transformation, so what is set between a
// push and its pop ends with the pop. Shapes already made keep the values they copied.
int S3DCollision::PushTransformation() {
    m_stateStack.push_back({m_ownerTag, m_margin, m_groups});
    return S3DRenderBuffer::PushTransformation();
}

int S3DCollision::PopTransformation() {
    // With nothing saved the current owner, margin and groups stay as they are, and the base class
    // alone handles the pop.
    if (!m_stateStack.empty()) {
        const StateEntry& e = m_stateStack.back();
        m_ownerTag = e.owner;
        m_margin = e.margin;
        m_groups = e.groups;
        m_stateStack.pop_back();
    }
    return S3DRenderBuffer::PopTransformation();
}

int S3DCollision::ResetTransformation() {
    // The saved states go together with the transformations they belonged to; owner and margin
    // return to zero, while m_groups keeps its value.
    m_stateStack.clear();
    m_ownerTag = 0;
    m_margin = 0.0f;
    return S3DRenderBuffer::ResetTransformation();
}

int S3DCollision::AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                          uint32_t nKind, uint32_t nIndices, uint32_t nVertices,
                                          const S3DFloatVector4* pPositions,
                                          const S3DFloatVector4* pNormals, const float* pTexCoords,
                                          const S3DColorTransform* pColors,
                                          const uint32_t* pIndices) {
    // Taken before the base call, since that call may add a shape: the count now is the index of
    // the first shape this entry makes. It is recorded only on success, so a failed call leaves no
    // entry behind.
    const auto nBefore = static_cast<uint32_t>(m_shapes.size());
    const int nResult = S3DRenderBuffer::AddIndexedPrimitiveList(
        pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices, pPositions, pNormals, pTexCoords,
        pColors, pIndices);
    if (nResult == 0) {
        m_entryShapes.push_back(nBefore);
    }
    return nResult;
}

int S3DCollision::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                  S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh,
                                  int32_t nMeshes, uint32_t nInstances,
                                  const float* pInstanceMatrices,
                                  const S3DColorTransform* pInstanceColors) {
    // Another collision buffer added whole, without flags, is not copied: it becomes a nested
    // collider, one shape for each instance. Whole means a first mesh that is negative as a signed
    // number, such as ~0u, or one past the last mesh.
    S3DCollision* pSource = vslDynamicCast<S3DCollision>(pBuffer);
    if (pSource != nullptr && nPrimitiveFlags == 0 &&
        (static_cast<int32_t>(nFirstMesh) < 0 || nFirstMesh >= pSource->GetMeshCount())) {
        if (nInstances != 0 && pInstanceMatrices != nullptr) {
            // Instance matrices lie 16 floats apart. The instance number becomes the shape's id,
            // so a hit can tell which instance it met.
            for (uint32_t i = 0; i < nInstances; ++i) {
                AddColliderShape(pSource->GetCollider(), pInstanceMatrices + size_t(i) * 16, i);
            }
        } else {
            AddColliderShape(pSource->GetCollider(), nullptr, 0);
        }
        return 0;
    }
    // Any other render buffer is asked to render itself into this one, so its meshes arrive
    // through the ordinary calls. This buffer itself is excluded, as it would be adding to the
    // list it is reading; it goes to the base class.
    S3DRenderBuffer* pRender = vslDynamicCast<S3DRenderBuffer>(pBuffer);
    if (pRender != nullptr && pRender != this) {
        return pRender->RenderBufferTo(this, 0, nFirstMesh, nMeshes, nInstances, pInstanceMatrices,
                                       pInstanceColors);
    }
    return S3DRenderBuffer::AddVertexBuffer(pMaterial, nPrimitiveFlags, pBuffer, nFirstMesh,
                                            nMeshes, nInstances, pInstanceMatrices,
                                            pInstanceColors);
}

int S3DCollision::UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                             uint32_t nVertices, const S3DFloatVector4* pPositions,
                                             const S3DFloatVector4* pNormals,
                                             const float* pTexCoords,
                                             const S3DColorTransform* pColors,
                                             const uint32_t* pIndices) {
    const int nResult = S3DRenderBuffer::UpdateIndexedPrimitiveList(
        nMesh, nReserved, nIndices, nVertices, pPositions, pNormals, pTexCoords, pColors, pIndices);
    // A mesh without a shape has ~0u in m_meshShapes, which is never below the shape count, so
    // this test stops it as well as an index out of range.
    if (nResult != 0 || nMesh >= m_meshShapes.size() || m_meshShapes[nMesh] >= m_shapes.size()) {
        return nResult;
    }
    Shape* s = m_shapes[m_meshShapes[nMesh]];
    const S3DRenderMesh* pMesh = GetMesh(nMesh);
    // Only the shape made from this very mesh, with as many triangles, is
    // rebuilt in place: its blocks were sized for that count.
    if (s->mesh == pMesh &&
        (s->kind == shapeLineList || s->kind == shapeLineStrip || s->kind == shapePoints)) {
        // The segments read the mesh's vertices; only the sphere moves.
        Copy3(s->centre, pMesh->center);
        // The same formula as when the shape was made; the two must stay equal, or an update would
        // change how far the shape reaches.
        s->radius = (2.0f * s->margin + pMesh->rRadius) * 1.001f;
        RefitShapeNode(s->node);
        return nResult;
    }
    // The blocks can be refilled only from an indexed triangle list with an unchanged triangle
    // count. More triangles would run past the end of blocks allocated for s->count.
    if (pIndices == nullptr || s->kind != shapeMesh || s->mesh != pMesh ||
        pMesh->nKind != S3D_PRIMITIVE_TRIANGLE_LIST || s->count != nIndices / 3) {
        return nResult;
    }
    // Writes over the existing blocks with the group level they were sized for. These are plain
    // writes, so no query may run during an update.
    BuildTriangleBlocks(pMesh->pPositions, pMesh->nVertices, pMesh->pIndices, s->count,
                        s->groupLevel, s->triangles, s->groupSpheres);
    if (s->tree != nullptr) {
        // as many triangles: as many nodes; refilled by the next query
        s->tree->state.store(meshTreeEmpty, std::memory_order_relaxed);
    }
    // The mesh's bounds follow the new vertices; so does the shape's sphere.
    Copy3(s->centre, pMesh->center);
    s->radius = (2.0f * s->margin + pMesh->rRadius) * 1.001f;
    // The node's ancestors enclose its old sphere, so they have to be recomputed up to the root;
    // otherwise a walk could cull the moved mesh too early.
    RefitShapeNode(s->node);
    return nResult;
}

// Shapes and tree nodes came from HeapArray and are not freed one by one here; the pointers are
// just dropped. The sweep vectors hold node pointers too, so they must be emptied along with the
// tree. Margin and groups are kept.
void S3DCollision::ClearBuffer() {
    S3DRenderBuffer::ClearBuffer();
    InvalidateSweepIndex();
    m_sweepNodes.clear();
    m_sweepEntries.clear();
    m_sweepLoose.clear();
    m_root = nullptr;
    m_shapes.clear();
    m_entryShapes.clear();
    m_meshShapes.clear();
    m_ownerTag = 0;
}

// ---------------------------------------------------------------------------
// Shapes

bool S3DCollision::SetShapeTransform(Shape* s, const double* pMatrix, const double* pOffset) {
    // Fills the position, both matrices and the scale of s, and returns false for a transform that
    // cannot carry a shape. A null matrix counts as the identity and a null offset as zero. On
    // failure s is left partly written, which is why NewShape works on a probe.
    const double* m = pMatrix != nullptr ? pMatrix : kCollisionIdentity;
    bool bFinite = true;
    for (int i = 0; i < 3; ++i) {
        s->position[i] = pOffset != nullptr ? pOffset[i] : 0.0;
        bFinite &= std::isfinite(s->position[i]);
    }
    for (int i = 0; i < 9; ++i) {
        // normalMatrix holds the placing matrix itself in f32; SweptStep turns normals with it.
        // The finite test comes after the conversion, so a double too large for f32, such as 1e39,
        // is refused as well.
        s->normalMatrix[i] = static_cast<float>(m[i]);
        bFinite &= std::isfinite(s->normalMatrix[i]);
    }
    if (!bFinite) {
        return false;
    }
    // The determinant is formed in f32, which bounds the usable scales. A uniform scale of 1e-16
    // gives 1e-48, which becomes 0, and one of 1e16 gives 1e48, which becomes infinite; both are
    // refused.
    const float det = ColDeterminant(s->normalMatrix);
    if (det == 0.0f || !std::isfinite(det)) {
        return false;
    }
    ColInvert(s->inverseMatrix, s->normalMatrix);
    for (float v : s->inverseMatrix) {
        bFinite &= std::isfinite(v);
    }
    const float detInverse = ColDeterminant(s->inverseMatrix);
    // The cube root of the inverse's volume factor turns a radius into shape coordinates. A matrix
    // that doubles has determinant 8, its inverse 0.125, so the scale is 0.5 and a query radius of
    // 4 becomes 2. Under an uneven scale this is the geometric mean of the three factors.
    s->scale = std::pow(std::fabs(detInverse), 0.33333334f);
    return bFinite && std::isfinite(s->scale) && s->scale > 0.0f;
}

void S3DCollision::CurrentTransformation(const double** ppMatrix, const double** ppOffset) const {
    *ppMatrix = m_pTop != nullptr ? m_pTop->matrix : nullptr;
    *ppOffset = m_pTop != nullptr ? m_pTop->offset : nullptr;
}

S3DCollision::Shape* S3DCollision::NewShape(uint32_t nKind, const double* pMatrix,
                                            const double* pOffset) {
    // The transform is checked on a local first, so a refused one takes no heap storage. Callers
    // get null both for a bad transform and for lack of memory.
    Shape probe{};
    if (!SetShapeTransform(&probe, pMatrix, pOffset)) {
        return nullptr;  // a singular or non-finite transform: no shape
    }
    auto* s = static_cast<Shape*>(HeapArray(1, sizeof(Shape)));
    if (s == nullptr) {
        return nullptr;
    }
    *s = probe;
    // Owner, groups and margin are copied from the buffer's state of this moment; changing that
    // state later affects new shapes only.
    s->kind = nKind;
    s->owner = m_ownerTag;
    s->groups = m_groups;
    s->margin = m_margin;
    return s;
}

int S3DCollision::AddSphere(const float* pCentre, float rRadius) {
    // Written as a negated comparison so that a NaN radius is refused along with zero and negative
    // ones.
    if (pCentre == nullptr || !(rRadius > 0.0f)) {
        return 1;
    }
    const double* m;
    const double* t;
    CurrentTransformation(&m, &t);
    Shape* s = NewShape(shapeSphere, m, t);
    if (s == nullptr) {
        return 1;
    }
    Copy3(s->centre, pCentre);
    // The margin widens the sphere itself, in the coordinates before the current transformation.
    s->radius = rRadius + s->margin;
    // The entry is the slot about to be taken in m_entryShapes, and that slot receives the index
    // about to be taken in m_shapes. Both sizes must be read before their own push_back.
    s->entry = static_cast<uint32_t>(m_entryShapes.size());
    m_entryShapes.push_back(static_cast<uint32_t>(m_shapes.size()));
    m_shapes.push_back(s);
    InsertShapeNode(s, m, t);
    return 0;
}

// A box is stored as the cube [-1, 1]^3 under an extra transformation that scales by the half
// sizes and moves to the centre, so the shape test needs to know one cube only.
int S3DCollision::AddBox(const float* pCentre, const float* pHalfSize) {
    if (pCentre == nullptr || pHalfSize == nullptr) {
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        // The sign of a half size does not matter, since mirroring the cube changes nothing.
        // Near-zero and NaN sizes are refused: they would flatten the cube and leave no inverse.
        if (!(std::fabs(pHalfSize[i]) >= 1e-8f)) {
            return 1;
        }
    }
    // The base class's push and pop are called directly, so m_stateStack is not touched and the
    // margin, owner and groups in force apply to the box.
    if (S3DRenderBuffer::PushTransformation() != 0) {
        return 1;
    }
    const double diag[9] = {pHalfSize[0], 0, 0, 0, pHalfSize[1], 0, 0, 0, pHalfSize[2]};
    const double offset[3] = {pCentre[0], pCentre[1], pCentre[2]};
    AddMatrixTransformation(diag, offset, nullptr, 0);
    // These pointers lead into the top of the transformation stack. They are fetched after the
    // box's matrix is added and must not be used after the pop below.
    const double* m;
    const double* t;
    CurrentTransformation(&m, &t);
    Shape* s = NewShape(shapeBox, m, t);
    int nResult = 1;
    if (s != nullptr) {
        // The cube [-1, 1]^3 widened by the margin in the box's own
        // coordinates: a margin of the placing coordinates is at most
        // margin x (largest row length of the inverse) here.
        float nRow = 0.0f;
        // The longest row of the inverse tells how much a length can grow on its way into the
        // cube's coordinates.
        for (int i = 0; i < 3; ++i) {
            const float* row = s->inverseMatrix + 3 * i;
            nRow = std::max(nRow, std::sqrt(Dot3(row, row)));
        }
        // 1.7320508 is the distance from the cube's centre to a corner. For half sizes of 2 and a
        // margin of 0.5 the longest inverse row is 0.5, so the radius is (1.732 + 0.5) x 1.001,
        // about 2.234.
        s->radius = (1.7320508f + 2.0f * s->margin * nRow) * 1.001f;
        s->entry = static_cast<uint32_t>(m_entryShapes.size());
        m_entryShapes.push_back(static_cast<uint32_t>(m_shapes.size()));
        m_shapes.push_back(s);
        InsertShapeNode(s, m, t);
        nResult = 0;
    }
    // Reached whether or not a shape was made, so the push above is matched in both cases.
    S3DRenderBuffer::PopTransformation();
    return nResult;
}

int S3DCollision::AddColliderShape(S3DCollider* pCollider, const float* pInstanceMatrix,
                                   uint32_t nId) {
    // A buffer nested in itself would have its queries call themselves without end.
    if (pCollider == nullptr || pCollider == GetCollider()) {
        return 1;
    }
    const double* m;
    const double* t;
    CurrentTransformation(&m, &t);
    double matrix[9];
    double offset[3];
    if (pInstanceMatrix != nullptr) {
        const double* cm = m != nullptr ? m : kCollisionIdentity;
        // Element 15 is the homogeneous scale, and the other elements are divided by it: with w =
        // 2 a translation of 6 becomes 3.
        double w = pInstanceMatrix[15];
        if (w == 0.0 || !std::isfinite(w)) {
            w = 1.0;  // no scale to divide by
        }
        double im[9];
        double it[3];
        // Takes the 4 x 4 matrix row by row, the translation being the fourth column, that is
        // elements 3, 7 and 11.
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                im[3 * r + k] = pInstanceMatrix[4 * r + k] / w;
            }
            it[r] = pInstanceMatrix[4 * r + 3] / w;
        }
        // The instance matrix applies first and the current transformation after it. With a
        // current scale of 2 and offset 1, an instance translation of 3 ends up at 2 x 3 + 1 = 7.
        for (int r = 0; r < 3; ++r) {
            offset[r] = cm[3 * r] * it[0] + cm[3 * r + 1] * it[1] + cm[3 * r + 2] * it[2] +
                        (t != nullptr ? t[r] : 0.0);
            for (int k = 0; k < 3; ++k) {
                matrix[3 * r + k] =
                    cm[3 * r] * im[k] + cm[3 * r + 1] * im[3 + k] + cm[3 * r + 2] * im[6 + k];
            }
        }
        m = matrix;
        t = offset;
    }
    Shape* s = NewShape(shapeCollider, m, t);
    if (s == nullptr) {
        return 1;
    }
    double centre[3] = {0, 0, 0};
    double rNested = 0.0;
    // An empty collider is still added, with a sphere at the origin as wide as the margin asks.
    // The sphere is read once, here: shapes put into the nested collider later do not widen it, so
    // fill the collider before adding it.
    if (!pCollider->GetBoundingSphere(centre, &rNested)) {
        centre[0] = centre[1] = centre[2] = 0.0;
        rNested = 0.0;
    }
    for (int i = 0; i < 3; ++i) {
        s->centre[i] = static_cast<float>(centre[i]);
    }
    // Computed in f64 and then narrowed; the factor 1.001 far exceeds what the narrowing can lose
    // of the radius.
    s->radius = static_cast<float>((2.0 * s->margin + rNested) * 1.001);
    s->collider = pCollider;
    s->id = nId;
    s->entry = static_cast<uint32_t>(m_entryShapes.size());
    m_entryShapes.push_back(static_cast<uint32_t>(m_shapes.size()));
    m_shapes.push_back(s);
    InsertShapeNode(s, m, t);
    return 0;
}

// Allocates and fills the data that the triangle tests read. False means the triangle blocks could
// not be allocated, and SetupMesh then fails before the shape is listed anywhere.
bool S3DCollision::BuildMeshData(Shape* s, const S3DFloatVector4* pVertices, uint32_t nVertices,
                                 const uint32_t* pIndices, uint32_t nTriangles) {
    s->count = nTriangles;
    s->groupLevel = CalcTriangleGroupLevel(nTriangles);
    // A mesh without triangles is valid and simply has no blocks.
    if (nTriangles == 0) {
        return true;
    }
    s->triangles = static_cast<TriangleBlock*>(
        HeapArray(TriangleBlockCount(nTriangles), sizeof(TriangleBlock)));
    s->groupSpheres = static_cast<GroupSphereBlock*>(
        HeapArray(GroupSphereBlockCount(nTriangles, s->groupLevel), sizeof(GroupSphereBlock)));
    if (s->triangles == nullptr || s->groupSpheres == nullptr) {
        return false;
    }
    BuildTriangleBlocks(pVertices, nVertices, pIndices, nTriangles, s->groupLevel, s->triangles,
                        s->groupSpheres);
    if (nTriangles >= kMeshTreeMinTriangles) {
        // One block for the hierarchy, filled by the first query that reaches
        // the mesh; without room for it the tests scan the groups.
        const uint64_t nNodes = MeshTreeNodeCount(nTriangles);
        // The header is rounded up to a multiple of 64, so the nodes start at such an offset: 72
        // bytes would become 128, and 64 would stay 64.
        const uint64_t nHead = (sizeof(MeshTree) + 63) / 64 * 64;
        const uint64_t nPacked =
            nTriangles >= m_meshPackedMinTriangles ? MeshTreePackedNodeCount(nTriangles) : 0;
        // The sum must match the pointers set below: header, nodes, packed nodes, then six floats
        // and one index for each triangle. That tail takes 28 bytes a triangle, so 28000 for a
        // mesh of 1000.
        const uint64_t nBytes = nHead + nNodes * sizeof(MeshTreeNode) +
                                nPacked * sizeof(MeshTreePackedNode) +
                                uint64_t(nTriangles) * (6 * sizeof(float) + sizeof(uint32_t));
        auto* pBlock = static_cast<uint8_t*>(HeapArray(nBytes, 1));
        // Failing to get this block is not an error: s->tree just stays unset.
        if (pBlock != nullptr) {
            auto* pTree = new (pBlock) MeshTree{};
            pTree->nodes = reinterpret_cast<MeshTreeNode*>(pBlock + nHead);
            // 64-byte nodes before it: the pairs stay on 64-byte lines
            if (nPacked != 0) {
                pTree->packed = reinterpret_cast<MeshTreePackedNode*>(
                    pBlock + nHead + nNodes * sizeof(MeshTreeNode));
            }
            // The parts follow each other without gaps. Moving or resizing one means changing the
            // offsets of all that come after it as well as nBytes.
            pTree->planes =
                reinterpret_cast<float*>(pBlock + nHead + nNodes * sizeof(MeshTreeNode) +
                                         nPacked * sizeof(MeshTreePackedNode));
            pTree->order = reinterpret_cast<uint32_t*>(pTree->planes + size_t(nTriangles) * 6);
            s->tree = pTree;
        }
    }
    return true;
}

bool S3DCollision::SetupMesh(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                             const S3DFloatVector4* pNormals, const float* pTexCoords,
                             const S3DColorTransform* pColors) {
    if (pMesh->nKind != S3D_PRIMITIVE_TRIANGLE_LIST &&
        pMesh->nKind != S3D_PRIMITIVE_TRIANGLE_STRIP) {
        // Points and lines entered under a line radius become point sets
        // and chains of capsules of that radius; without one they are refused.
        if (!(m_margin > 0.0f) || pMesh->nKind < int32_t(S3D_PRIMITIVE_POINTS) ||
            pMesh->nKind > int32_t(S3D_PRIMITIVE_LINE_STRIP)) {
            return false;
        }
        // The base call must come first: SetupLineShape reads the mesh's bounds, snapshot and
        // indices.
        return S3DRenderBuffer::SetupMesh(pMesh, pPositions, pNormals, pTexCoords, pColors) &&
               SetupLineShape(pMesh);
    }
    if (!S3DRenderBuffer::SetupMesh(pMesh, pPositions, pNormals, pTexCoords, pColors)) {
        return false;
    }
    // The shape takes its transformation from the mesh's own snapshot rather than from the stack.
    // No snapshot means the mesh is not transformed, and RestingStep relies on that.
    const double* m = pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->matrix : nullptr;
    const double* t = pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->offset : nullptr;
    Shape* s = NewShape(shapeMesh, m, t);
    if (s == nullptr) {
        return true;  // under a singular transform the mesh gets no shape
    }
    const uint32_t n = pMesh->nPrimitives;
    const uint32_t* pIndices = pMesh->pIndices;
    if (pMesh->nKind == S3D_PRIMITIVE_TRIANGLE_STRIP || pIndices == nullptr) {
        // Strips become triangle i = (i, i+1, i+2), odd ones (i, i+2, i+1);
        // an unindexed list takes its vertices in order.
        m_stripIndices.resize(size_t(n) * 3);
        // Neighbouring triangles of a strip run in opposite directions, so the last two corners of
        // each odd one are swapped to keep one winding. Four vertices give (0, 1, 2) and (1, 3,
        // 2).
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t* tri = m_stripIndices.data() + size_t(i) * 3;
            if (pMesh->nKind == S3D_PRIMITIVE_TRIANGLE_STRIP) {
                tri[0] = i;
                tri[1] = (i & 1) == 0 ? i + 1 : i + 2;
                tri[2] = (i & 1) == 0 ? i + 2 : i + 1;
            } else {
                tri[0] = 3 * i;
                tri[1] = 3 * i + 1;
                tri[2] = 3 * i + 2;
            }
        }
        pIndices = m_stripIndices.data();
    }
    s->mesh = pMesh;
    s->snapshot = pMesh->pSnapshot;
    s->entry = static_cast<uint32_t>(m_shapes.size());
    Copy3(s->centre, pMesh->center);
    // The radius is the mesh's own plus twice the margin, widened by a thousandth: a margin of 0.5
    // on a mesh of radius 10 gives 11.011.
    s->radius = (2.0f * s->margin + pMesh->rRadius) * 1.001f;
    if (!BuildMeshData(s, pMesh->pPositions, pMesh->nVertices, pIndices, n)) {
        return false;
    }
    const uint32_t nMesh = GetMeshCount();  // the index the mesh is about to take
    // Fills any gap up to this mesh with ~0u, the mark of a mesh that has no shape.
    if (m_meshShapes.size() <= nMesh) {
        m_meshShapes.resize(size_t(nMesh) + 1, ~0u);
    }
    // The index is noted before the shape is pushed, so that it names this shape and not the one
    // after it.
    m_meshShapes[nMesh] = static_cast<uint32_t>(m_shapes.size());
    m_shapes.push_back(s);
    InsertShapeNode(s, m, t);
    return true;
}

bool S3DCollision::SetupLineShape(S3DRenderMesh* pMesh) {
    const double* m = pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->matrix : nullptr;
    const double* t = pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->offset : nullptr;
    const bool bIndexed = pMesh->pIndices != nullptr;
    // Indexed meshes are counted by their indices, others by their vertices.
    const uint32_t n = bIndexed ? pMesh->nIndices : pMesh->nVertices;
    uint32_t nKind;
    uint32_t nCount;
    if (pMesh->nKind == S3D_PRIMITIVE_LINE_STRIP) {
        nKind = shapeLineStrip;
        // Five vertices make four segments of a strip. The test for zero keeps the unsigned
        // subtraction from wrapping round to a huge count.
        nCount = n >= 1 ? n - 1 : 0;
    } else if (pMesh->nKind == S3D_PRIMITIVE_LINE_LIST) {
        nKind = shapeLineList;
        // Two vertices make one segment, and an odd last one is dropped: five vertices give two
        // segments.
        nCount = n / 2;
    } else {
        nKind = shapePoints;
        nCount = n;
    }
    Shape* s = NewShape(nKind, m, t);
    if (s == nullptr) {
        return true;  // under a singular transform the list gets no shape
    }
    // Unlike a triangle mesh, this shape gets no blocks of its own. It refers to the mesh, which
    // therefore has to live as long as the shape is queried.
    s->mesh = pMesh;
    s->snapshot = pMesh->pSnapshot;
    s->count = nCount;
    s->entry = static_cast<uint32_t>(m_shapes.size());
    Copy3(s->centre, pMesh->center);
    s->radius = (2.0f * s->margin + pMesh->rRadius) * 1.001f;
    const uint32_t nMesh = GetMeshCount();  // the index the mesh is about to take
    if (m_meshShapes.size() <= nMesh) {
        m_meshShapes.resize(size_t(nMesh) + 1, ~0u);
    }
    m_meshShapes[nMesh] = static_cast<uint32_t>(m_shapes.size());
    m_shapes.push_back(s);
    InsertShapeNode(s, m, t);
    return true;
}

// ---------------------------------------------------------------------------
// The sphere tree

void S3DCollision::ShapeWorldSphere(const Shape* s, double* pCentre, double* pRadius) {
    // Recovers the placing matrix by inverting the stored inverse. ColWorldSphere also widens the
    // radius by about 1.73 under an identity matrix, so a refitted node can be larger than it was
    // when inserted without a matrix.
    float M[9];
    ColInvert(M, s->inverseMatrix);
    ColWorldSphere(M, s->position, s->centre, s->radius, pCentre, pRadius);
}

// Places the shape's node in the tree by one greedy descent from the root, then refits the spheres
// above it. The root can be a shape's own node, and its sphere then covers that shape and the
// whole tree.
void S3DCollision::InsertShapeNode(Shape* s, const double* pMatrix, const double* pOffset) {
    auto* node = static_cast<SphereNode*>(HeapArray(1, sizeof(SphereNode)));
    if (node == nullptr) {
        return;
    }
    // The index holds node pointers and spheres of the tree as it was, so it must be dropped
    // before the tree changes.
    InvalidateSweepIndex();
    *node = SphereNode{};
    node->shape = s;
    node->groups = s->groups;
    s->node = node;
    // Matrix and offset come as a pair from the callers, both null or both set, so the other
    // branch needs no offset.
    if (pMatrix != nullptr) {
        ColWorldSphere(pMatrix, pOffset, s->centre, s->radius, node->centre, &node->radius);
    } else {
        for (int i = 0; i < 3; ++i) {
            node->centre[i] = s->centre[i];
        }
        node->radius = s->radius;
    }
    if (m_root == nullptr) {
        m_root = node;
        return;
    }
    // Puts the new node into slot i of parent and hangs the former occupant, if any, below it as
    // child 0. The callers refit afterwards, because no sphere is updated here.
    auto adopt = [node](SphereNode* parent, int i, SphereNode* child) {
        parent->children[i] = node;
        node->parent = parent;
        node->children[0] = child;
        if (child != nullptr) {
            child->parent = node;
        }
    };
    // At each level the new node takes a free slot, slips in above a child it encloses, or
    // descends into a child that encloses it. When none of these applies, the nearest child
    // decides. Each pass moves one level down, so the loop ends.
    SphereNode* N = m_root;
    for (;;) {
        double rBest = 1e8;
        int nBest = -1;
        bool bDescend = false;
        for (int i = 0; i < 2; ++i) {
            SphereNode* ch = N->children[i];
            if (ch == nullptr) {
                adopt(N, i, nullptr);
                RefitShapeNode(node);
                return;
            }
            const double d = ColDistance(ch->centre, node->centre);
            // Strict enclosure: a node of radius 5 at distance 3 from a child of radius 1 goes
            // above it, as 5 > 1 + 3.
            if (node->radius > ch->radius + d) {
                adopt(N, i, ch);
                RefitShapeNode(node);
                return;
            }
            if (ch->radius > d + node->radius) {
                N = ch;
                bDescend = true;
                break;
            }
            // The first child is taken whatever its distance, so nBest is valid after the loop
            // even when both lie beyond 1e8.
            if (nBest < 0 || d < rBest) {
                nBest = i;
                rBest = d;
            }
        }
        if (bDescend) {
            continue;
        }
        // Both children exist here, since a free slot would have been taken above. If the new node
        // is farther from the nearer child than the children are from each other, it does not
        // belong among them: with children 2 apart and the node 10 away, it becomes a sibling of
        // N.
        const double sep = ColDistance(N->children[0]->centre, N->children[1]->centre);
        if (rBest > sep) {
            auto* join = static_cast<SphereNode*>(HeapArray(1, sizeof(SphereNode)));
            if (join == nullptr) {
                return;
            }
            *join = SphereNode{};
            // A joining node has no shape, so every walk must test for that. N's slot in its old
            // parent is found before N->parent is changed, and a missing parent means the join
            // becomes the root.
            SphereNode* parent = N->parent;
            join->parent = parent;
            if (parent == nullptr) {
                m_root = join;
            } else {
                parent->children[parent->children[0] == N ? 0 : 1] = join;
            }
            join->children[0] = N;
            join->children[1] = node;
            N->parent = join;
            node->parent = join;
            RefitShapeNode(node);
            return;
        }
        SphereNode* best = N->children[nBest];
        // The larger of the two goes on top, so big spheres stay near the root; a smaller node
        // carries on below its nearest child.
        if (node->radius > best->radius) {
            adopt(N, nBest, best);
            RefitShapeNode(node);
            return;
        }
        N = best;
    }
}

// Recomputes the spheres and group bits from pNode up to the root. The order matters, as each
// parent reads what was just written into its child. A null node does nothing beyond dropping the
// index.
void S3DCollision::RefitShapeNode(SphereNode* pNode) {
    InvalidateSweepIndex();
    for (SphereNode* p = pNode; p != nullptr; p = p->parent) {
        bool bEmpty = true;
        double c[3] = {0, 0, 0};
        double r = 0.0;
        uint64_t nGroups = 0;
        if (p->shape != nullptr) {
            ShapeWorldSphere(p->shape, c, &r);
            bEmpty = false;
            nGroups = p->shape->groups;
        }
        for (SphereNode* ch : p->children) {
            if (ch == nullptr) {
                continue;
            }
            // The union of the groups below lets a walk leave a whole subtree with one test. It
            // has to include the node's own shape.
            nGroups |= ch->groups;
            if (bEmpty) {
                std::memcpy(c, ch->centre, sizeof(c));
                r = ch->radius;
                bEmpty = false;
                continue;
            }
            // Along the line between the centres the spheres cover [-r, r] and [d - rc, d + rc],
            // and the new sphere spans both. For two radii of 1 at distance 4 that is -1 to 5: the
            // centre moves by 2 and the radius is 6 x 0.50005 = 3.0003.
            const double dv[3] = {ch->centre[0] - c[0], ch->centre[1] - c[1], ch->centre[2] - c[2]};
            const double d = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
            const double hi = std::max(r, d + ch->radius);
            const double lo = std::min(-r, d - ch->radius);
            // Concentric spheres have no direction to move in; the centre stays and the larger
            // radius wins. The same holds for a child that lies inside, where hi + lo is 0.
            if (d > 0.0) {
                const double k = (hi + lo) / 2.0 / d;
                for (int i = 0; i < 3; ++i) {
                    c[i] += dv[i] * k;
                }
            }
            // Slightly more than half, so that rounding cannot leave a child sticking out of its
            // parent.
            r = (hi - lo) * 0.50005;
        }
        std::memcpy(p->centre, c, sizeof(c));
        p->radius = r;
        p->groups = nGroups;
        // The smaller child comes first, which settles the order in which the walks and the
        // insertion look at the two.
        if (p->children[1] != nullptr && p->children[0] != nullptr &&
            p->children[0]->radius > p->children[1]->radius) {
            std::swap(p->children[0], p->children[1]);
        }
    }
}

// ---------------------------------------------------------------------------
// Queries

bool S3DCollision::RestingStep(const Shape* s, const double* pCentre, float rRadius,
                               S3DCollisionContact* c, bool bContact) {
    // Tests one shape against a resting sphere and, with bContact, brings the contact back to the
    // buffer's coordinates.
    float q[3];
    ColToShape(q, s, pCentre);
    const float r = s->scale * rRadius;
    float dc[3];
    Sub3(dc, q, s->centre);
    const float o = s->radius + r;
    // The negated comparison makes a NaN count as a miss. The bounding spheres are compared first
    // because the exact shape test costs more.
    if (!(o * o >= Dot3(dc, dc))) {
        return false;
    }
    // A mere overlap query needs no point or normal, so the hit is named here and nothing is
    // transformed back.
    if (!bContact) {
        if (!OverlapShape(s, q, r, c)) {
            return false;
        }
        c->m_shapeId = s->id;
        c->m_shapeEntry = s->entry;
        c->m_shape = s;
        c->m_triangleBlock = nullptr;
        return true;
    }
    if (!ContactShape(s, q, r, c)) {
        return false;
    }
    double p[3];
    double n[3];
    // A shape with a snapshot uses the snapshot's f64 matrix. A mesh without one was placed by the
    // identity, so its point and normal are already right; other shapes recover their matrix from
    // the inverse.
    if (s->kind == shapeMesh || s->snapshot != nullptr) {
        if (s->snapshot != nullptr) {
            const double* M = s->snapshot->matrix;
            for (int i = 0; i < 3; ++i) {
                p[i] = M[3 * i] * c->m_point[0] + M[3 * i + 1] * c->m_point[1] +
                       M[3 * i + 2] * c->m_point[2] + s->snapshot->offset[i];
                // The normal is a direction, so it takes no offset.
                n[i] = M[3 * i] * c->m_normal[0] + M[3 * i + 1] * c->m_normal[1] +
                       M[3 * i + 2] * c->m_normal[2];
            }
            for (int i = 0; i < 3; ++i) {
                c->m_point[i] = static_cast<float>(p[i]);
                c->m_normal[i] = static_cast<float>(n[i]);
            }
        }
    } else {
        float M[9];
        ColInvert(M, s->inverseMatrix);
        for (int i = 0; i < 3; ++i) {
            p[i] = double(M[3 * i]) * c->m_point[0] + double(M[3 * i + 1]) * c->m_point[1] +
                   double(M[3 * i + 2]) * c->m_point[2] + s->position[i];
            n[i] = double(M[3 * i]) * c->m_normal[0] + double(M[3 * i + 1]) * c->m_normal[1] +
                   double(M[3 * i + 2]) * c->m_normal[2];
        }
        for (int i = 0; i < 3; ++i) {
            c->m_point[i] = static_cast<float>(p[i]);
            c->m_normal[i] = static_cast<float>(n[i]);
        }
    }
    // The matrix may have scaled the normal, so its length is restored to 1.
    Normalize3(c->m_normal);
    c->m_shapeEntry = s->entry;
    return true;
}

bool S3DCollision::SweptStep(const Shape* s, const double* pStart, const double* pEnd,
                             float rRadius, S3DCollisionContact* c, double rLength) {
    // The whole sweep is carried into the shape's coordinates, where lengths differ by L /
    // rLength. Under a scale of 2 a sweep of 10 becomes 5, a limit of 8 becomes 4, and a hit found
    // at 3 is reported as 6.
    float S[3], E[3];
    ColToShape(S, s, pStart);
    ColToShape(E, s, pEnd);
    const float r = s->scale * rRadius;
    float d[3];
    Sub3(d, E, S);
    const double L = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
    double u[3] = {0, 0, 0};
    if (L > 0.0) {
        for (int i = 0; i < 3; ++i) {
            u[i] = static_cast<float>(d[i] / L);
        }
    }
    // Kept so that a miss can put back exactly the old limit; scaling there and back would let
    // rounding creep in from shape to shape.
    const float rSaved = c->m_distance;
    const bool bScale = L > 0.0 && rLength > 0.0;
    if (bScale) {
        c->m_distance = static_cast<float>(double(rSaved) * L / rLength);
    }
    const double cs[3] = {double(s->centre[0]) - S[0], double(s->centre[1]) - S[1],
                          double(s->centre[2]) - S[2]};
    // m is how far along the path the centre's nearest point lies. The shape is passed over when
    // that is beyond the limit, behind the start, or when the squared distance from the line,
    // |cs|^2 - m^2, exceeds e^2. A sweep of zero length has m = 0 and is left with a plain
    // distance test.
    const double m = u[0] * cs[0] + u[1] * cs[1] + u[2] * cs[2];
    const double e = double(s->radius) + r;
    if (m > double(c->m_distance) + e || m < -e ||
        cs[0] * cs[0] + cs[1] * cs[1] + cs[2] * cs[2] - m * m > e * e ||
        !SweepShape(s, S, E, r, c)) {
        c->m_distance = rSaved;
        return false;
    }
    float n[3];
    for (int i = 0; i < 3; ++i) {
        // Turns the normal by the placing matrix. The point is not set here, as
        // FindSweptSphereContact derives it from the final distance.
        const float* row = s->normalMatrix + 3 * i;
        n[i] = row[0] * c->m_normal[0] + row[1] * c->m_normal[1] + row[2] * c->m_normal[2];
    }
    Normalize3(n);
    Copy3(c->m_normal, n);
    if (bScale) {
        c->m_distance = static_cast<float>(double(c->m_distance) * rLength / L);
    }
    return true;
}

// The walks go depth first, a node's own shape before child 0's subtree and
// child 0's before child 1's, on a stack of their own rather than by
// recursion: a tree built from shapes that each contain the last is as deep
// as it has shapes. A child is tested when its turn comes, so the swept walk
// culls it with the best distance found in the subtrees before it. A subtree
// whose shapes share no group bit with the query's included groups is left
// whole: every shape in it would be skipped (shapes piled at one spot, whose
// spheres all overlap the query, would otherwise be visited one by one).
namespace {

// Holds the pending nodes of a walk without touching the heap until more than 16 wait at once.
class ColWalkStack {
public:
    void Push(const S3DCollision::SphereNode* p) {
        if (m_nFixed < kFixed) {
            m_fixed[m_nFixed++] = p;
        } else {
            m_more.push_back(p);
        }
    }
    const S3DCollision::SphereNode* Pop() {
        // The vector is filled only while the array is full, so its nodes are newer and must come
        // off first to keep last-in, first-out order. Null means that nothing is left, which ends
        // the walks.
        if (!m_more.empty()) {
            const S3DCollision::SphereNode* p = m_more.back();
            m_more.pop_back();
            return p;
        }
        return m_nFixed != 0 ? m_fixed[--m_nFixed] : nullptr;
    }
    // Children in reverse, so that child 0 comes off first.
    void PushChildren(const S3DCollision::SphereNode* p) {
        for (int i = 1; i >= 0; --i) {
            if (p->children[i] != nullptr) {
                Push(p->children[i]);
            }
        }
    }

private:
    static constexpr size_t kFixed = 16;
    const S3DCollision::SphereNode* m_fixed[kFixed];
    size_t m_nFixed = 0;
    std::vector<const S3DCollision::SphereNode*> m_more;  // beyond 16 pending nodes
};

}  // namespace

// Stops at the first shape that answers, which need not be the nearest. Nodes below pNode are
// tested against the query sphere, while pNode itself is checked by groups alone.
bool S3DCollision::WalkFirstHit(const SphereNode* pNode, const double* pCentre, float rRadius,
                                S3DCollisionContact* c, bool bContact) {
    ColWalkStack stack;
    const SphereNode* p = pNode;
    while (p != nullptr) {
        if ((p->groups & c->m_includeGroups) == 0) {
            p = stack.Pop();
            continue;
        }
        if (p != pNode) {
            const double o = p->radius + rRadius;
            const double dd = ColDistance(p->centre, pCentre);
            // A NaN distance or radius fails the comparison and the subtree is left out, in
            // contrast to the swept walk, which keeps such nodes.
            if (!(o * o >= dd * dd)) {
                p = stack.Pop();
                continue;
            }
        }
        if (p->shape != nullptr && !ColSkipped(p->shape, c) &&
            RestingStep(p->shape, pCentre, rRadius, c, bContact)) {
            return true;
        }
        stack.PushChildren(p);
        p = stack.Pop();
    }
    return false;
}

// Visits all shapes it cannot cull rather than stopping at a hit, because a later one may be
// nearer. Each hit shortens c->m_distance, and so the subtrees still waiting are culled more
// sharply.
bool S3DCollision::WalkSwept(const SphereNode* pNode, const double* pStart, const double* pEnd,
                             const double* u, float rRadius, S3DCollisionContact* c, double rLength,
                             double) {
    ColWalkStack stack;
    bool bHit = false;
    const SphereNode* p = pNode;
    while (p != nullptr) {
        if ((p->groups & c->m_includeGroups) == 0) {
            p = stack.Pop();
            continue;
        }
        if (p != pNode) {
            const double cs[3] = {p->centre[0] - pStart[0], p->centre[1] - pStart[1],
                                  p->centre[2] - pStart[2]};
            const double m = u[0] * cs[0] + u[1] * cs[1] + u[2] * cs[2];
            const double e = double(rRadius) + p->radius;
            if (m > double(c->m_distance) + e || m < -e ||
                cs[0] * cs[0] + cs[1] * cs[1] + cs[2] * cs[2] - m * m > e * e) {
                p = stack.Pop();
                continue;
            }
        }
        if (p->shape != nullptr && !ColSkipped(p->shape, c)) {
            // Collected with |= so that a later miss does not undo an earlier hit.
            bHit |= SweptStep(p->shape, pStart, pEnd, rRadius, c, rLength);
        }
        stack.PushChildren(p);
        p = stack.Pop();
    }
    return bHit;
}

// ---------------------------------------------------------------------------
// The sweep index

namespace {

// The sweep index's relative widening of spheres, distances and radii: far
// above the rounding of single precision.
constexpr double kSweepIndexSlack = 1e-4;

// Whether the swept walk skips a sphere: beyond the best distance, behind
// the start or away from the line (the walk's own test).
inline bool ColSweptCulls(const double* pCentre, double rSphere, const double* pStart,
                          const double* u, double rRadius, double rDistance) {
    // From the origin along x, a centre at (5, 3, 0) has m = 5 and a squared distance from the
    // line of 34 - 25 = 9; with e = 2 it is culled, as 9 > 4. Comparisons with NaN are false, so a
    // sphere that is not finite is kept.
    const double cs[3] = {pCentre[0] - pStart[0], pCentre[1] - pStart[1], pCentre[2] - pStart[2]};
    const double m = u[0] * cs[0] + u[1] * cs[1] + u[2] * cs[2];
    const double e = rRadius + rSphere;
    return m > rDistance + e || m < -e ||
           cs[0] * cs[0] + cs[1] * cs[1] + cs[2] * cs[2] - m * m > e * e;
}

}  // namespace

// Flattens the tree's shape nodes into entries and builds a balanced tree of spheres over them. An
// entry's rank is its place in the walk's order, by which WalkSweptIndexed later sorts what it
// finds.
void S3DCollision::BuildSweepIndex() {
    m_sweepNodes.clear();
    m_sweepEntries.clear();
    m_sweepLoose.clear();
    // the shape nodes in the walk's order: a node's own shape, then child
    // 0's subtree, then child 1's
    std::vector<const SphereNode*> stack;
    uint32_t nRank = 0;
    if (m_root != nullptr) {
        stack.push_back(m_root);
    }
    while (!stack.empty()) {
        const SphereNode* p = stack.back();
        stack.pop_back();
        if (p->shape != nullptr) {
            // The root's shape is counted but not entered, since the walk never culls the root by
            // its sphere; WalkSweptIndexed adds it itself with rank 0.
            if (p != m_root) {
                const Shape* sh = p->shape;
                SweepIndexEntry e{{p->centre[0], p->centre[1], p->centre[2]}, p->radius, p, nRank};
                static constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
                // Under an exact identity matrix the shape's own sphere is simply moved by its
                // position. It can be much tighter than the node's, which also covers the subtree
                // below.
                if (sh->scale == 1.0f &&
                    std::memcmp(sh->inverseMatrix, kIdentity, sizeof(kIdentity)) == 0) {
                    double rMagnitude = sh->radius;
                    for (int a = 0; a < 3; ++a) {
                        e.centre[a] = double(sh->centre[a]) + sh->position[a];
                        rMagnitude += std::fabs(e.centre[a]);
                    }
                    // The slack grows with the coordinates, as f32 rounding does: radius 1 at
                    // (100, 0, 0) gives 1 + 0.0001 x 101 = 1.0101.
                    e.radius = double(sh->radius) + kSweepIndexSlack * rMagnitude;
                    // Falls back to the node's sphere when the widened one is no smaller, or is
                    // NaN.
                    if (!(e.radius < p->radius)) {
                        std::memcpy(e.centre, p->centre, sizeof(e.centre));
                        e.radius = p->radius;
                    }
                }
                // Entries that are not finite would upset the bounds and the ordering by centre
                // below, so they are kept apart and handed to every indexed sweep.
                bool bFinite = std::isfinite(e.radius);
                for (int a = 0; a < 3; ++a) {
                    bFinite = bFinite && std::isfinite(e.centre[a]);
                }
                (bFinite ? m_sweepEntries : m_sweepLoose).push_back(e);
            }
            // Counts the root's shape too, so ranks are unique and follow the walk without gaps.
            ++nRank;
        }
        for (int i = 1; i >= 0; --i) {
            if (p->children[i] != nullptr) {
                stack.push_back(p->children[i]);
            }
        }
    }
    if (m_sweepEntries.empty()) {
        return;
    }
    // Top-down: each range split at the median of its centres along their
    // widest axis; leaves of up to four entries. A node's sphere holds its
    // entries' spheres with a margin for rounding, so that it culls only
    // what every entry's own test would cull.
    struct Range {
        uint32_t node;
        uint32_t begin;
        uint32_t end;
    };
    std::vector<Range> ranges;
    m_sweepNodes.reserve(2 * m_sweepEntries.size() / 3 + 2);
    m_sweepNodes.push_back({});
    ranges.push_back({0, 0, static_cast<uint32_t>(m_sweepEntries.size())});
    while (!ranges.empty()) {
        const Range r = ranges.back();
        ranges.pop_back();
        double lo[3] = {INFINITY, INFINITY, INFINITY};
        double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        double clo[3] = {INFINITY, INFINITY, INFINITY};
        double chi[3] = {-INFINITY, -INFINITY, -INFINITY};
        uint64_t nGroups = 0;
        for (uint32_t k = r.begin; k < r.end; ++k) {
            const SweepIndexEntry& p = m_sweepEntries[k];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p.centre[a] - p.radius);
                hi[a] = std::max(hi[a], p.centre[a] + p.radius);
                clo[a] = std::min(clo[a], p.centre[a]);
                chi[a] = std::max(chi[a], p.centre[a]);
            }
            nGroups |= p.node->shape->groups;
        }
        SweepIndexNode n{};
        double rMagnitude = 0.0;
        // The centre is the middle of the box around the entries' spheres, and the radius then
        // reaches the farthest of them. The sum of coordinates scales the allowance for rounding.
        for (int a = 0; a < 3; ++a) {
            n.centre[a] = (lo[a] + hi[a]) * 0.5;
            rMagnitude += std::fabs(n.centre[a]);
        }
        double rRadius = 0.0;
        for (uint32_t k = r.begin; k < r.end; ++k) {
            const SweepIndexEntry& p = m_sweepEntries[k];
            rRadius = std::max(rRadius, ColDistance(n.centre, p.centre) + p.radius);
        }
        n.radius = rRadius * (1.0 + 1e-9) + 1e-9 * rMagnitude;
        n.groups = nGroups;
        const uint32_t nCount = r.end - r.begin;
        if (!std::isfinite(n.radius) || !std::isfinite(rMagnitude)) {
            n.radius = INFINITY;  // beyond the doubles: culls nothing
        }
        // A range whose bounds overflow becomes one leaf whatever its size, since splitting it
        // could not help a sphere that culls nothing.
        if (nCount <= 4 || n.radius == INFINITY) {
            n.first = r.begin;
            n.count = nCount;
            m_sweepNodes[r.node] = n;
            continue;
        }
        int nAxis = 0;
        for (int a = 1; a < 3; ++a) {
            if (chi[a] - clo[a] > chi[nAxis] - clo[nAxis]) {
                nAxis = a;
            }
        }
        // Splitting by count and not by position makes the loop end even if all centres coincide.
        // Ten entries split into 5 and 5, and each five into 2 and 3, which are leaves.
        const uint32_t nMid = r.begin + nCount / 2;
        // Reorders entries within their own range only, so each leaf ends up as one contiguous
        // run. The walk's order is lost here, and the ranks bring it back.
        std::nth_element(m_sweepEntries.begin() + r.begin, m_sweepEntries.begin() + nMid,
                         m_sweepEntries.begin() + r.end,
                         [nAxis](const SweepIndexEntry& a, const SweepIndexEntry& b) {
                             return a.centre[nAxis] < b.centre[nAxis];
                         });
        // The two children are allocated side by side, so one index names both, and a count of 0
        // marks an inner node. The node is written back by index, because push_back may have moved
        // the array.
        const auto nChild = static_cast<uint32_t>(m_sweepNodes.size());
        m_sweepNodes.push_back({});
        m_sweepNodes.push_back({});
        n.first = nChild;
        n.count = 0;
        m_sweepNodes[r.node] = n;
        ranges.push_back({nChild, r.begin, nMid});
        ranges.push_back({nChild + 1, nMid, r.end});
    }
}

// Lets any number of concurrent sweeps share one build: the first to change the state from empty
// to building does the work and the others wait. False means that memory ran out and the caller
// must use the tree walk.
bool S3DCollision::AcquireSweepIndex() {
    // The acquire pairs with the release that stores the built state, so a query that sees it also
    // sees the finished vectors.
    uint32_t nState = m_sweepIndexState.load(std::memory_order_acquire);
    while (nState != sweepIndexBuilt) {
        if (nState == sweepIndexBuilding) {
            // another query is building it
            m_sweepIndexState.wait(sweepIndexBuilding, std::memory_order_acquire);
            // Read again after waking, because the builder may have failed and left the state
            // empty; this query then tries the build itself.
            nState = m_sweepIndexState.load(std::memory_order_acquire);
            continue;
        }
        // On failure the exchange puts the state it saw into nState, and the loop decides anew
        // from that.
        if (!m_sweepIndexState.compare_exchange_strong(nState, sweepIndexBuilding,
                                                       std::memory_order_acquire)) {
            continue;
        }
        try {
            BuildSweepIndex();
        } catch (const std::bad_alloc&) {
            // The vectors may be half filled, so they are emptied before the state goes back to
            // empty. Waiting queries must be woken here too, or they would sleep on.
            m_sweepNodes.clear();
            m_sweepEntries.clear();
            m_sweepLoose.clear();
            m_sweepIndexState.store(sweepIndexEmpty, std::memory_order_release);
            m_sweepIndexState.notify_all();
            return false;
        }
        m_sweepIndexState.store(sweepIndexBuilt, std::memory_order_release);
        m_sweepIndexState.notify_all();
        return true;
    }
    return true;
}

bool S3DCollision::WalkSweptIndexed(const double* pStart, const double* pEnd, const double* u,
                                    float rRadius, S3DCollisionContact* c, double rLength) {
    // Gather the shape nodes whose spheres the path reaches with the
    // distance at the start (which only shrinks), then take them in the
    // walk's order with the walk's own tests at the distance of their turn.
    // A node the walk would not reach lies inside an ancestor's sphere
    // that the walk culled at a distance no shorter, so its own test culls
    // it as well: the same shapes are stepped in the same order.
    // the gathering's distance and radius widened as the entries are
    const double rStartDistance =
        double(c->m_distance) + kSweepIndexSlack * std::fabs(double(c->m_distance));
    // For a start at (1000, 0, 0) and a radius of 1 this gives 1 + 0.0001 x 1002 = 1.1002.
    // Gathering too much is harmless, as the exact tests follow; gathering too little would lose
    // hits.
    const double rGatherRadius =
        double(rRadius) + kSweepIndexSlack * (std::fabs(pStart[0]) + std::fabs(pStart[1]) +
                                              std::fabs(pStart[2]) + 2.0 * std::fabs(rRadius));
    std::vector<SweepIndexEntry> found;
    if (m_root->shape != nullptr) {
        // A joining node at the root has no shape and is left out. The empty sphere is not read,
        // since the final loop exempts the root from culling.
        found.push_back({{}, 0.0, m_root, 0});
    }
    // spheres that are not finite are never culled by the walk's test
    found.insert(found.end(), m_sweepLoose.begin(), m_sweepLoose.end());
    const uint64_t nInclude = c->m_includeGroups;
    // The order in which index nodes are taken is of no importance, because the results are sorted
    // afterwards. The vector takes over when 128 nodes are pending.
    uint32_t stack[128];
    std::vector<uint32_t> more;
    uint32_t nTop = 0;
    if (!m_sweepNodes.empty()) {
        stack[nTop++] = 0;
    }
    while (nTop != 0 || !more.empty()) {
        uint32_t k;
        if (!more.empty()) {
            k = more.back();
            more.pop_back();
        } else {
            k = stack[--nTop];
        }
        const SweepIndexNode& n = m_sweepNodes[k];
        if ((n.groups & nInclude) == 0 ||
            ColSweptCulls(n.centre, n.radius, pStart, u, rGatherRadius, rStartDistance)) {
            continue;
        }
        if (n.count == 0) {
            for (const uint32_t nChild : {n.first, n.first + 1}) {
                if (nTop < 128) {
                    stack[nTop++] = nChild;
                } else {
                    more.push_back(nChild);
                }
            }
            continue;
        }
        for (uint32_t j = n.first; j < n.first + n.count; ++j) {
            const SweepIndexEntry& p = m_sweepEntries[j];
            // The node's groups cover its whole subtree, so this is a coarse filter; ColSkipped
            // checks the shape's own groups later.
            if ((p.node->groups & nInclude) != 0 &&
                !ColSweptCulls(p.centre, p.radius, pStart, u, rGatherRadius, rStartDistance)) {
                found.push_back(p);
            }
        }
    }
    // Shapes must be stepped in the walk's order: each hit changes the limit for the next, so
    // another order could settle near ties differently.
    std::sort(found.begin(), found.end(),
              [](const SweepIndexEntry& a, const SweepIndexEntry& b) { return a.rank < b.rank; });
    bool bHit = false;
    for (const SweepIndexEntry& e : found) {
        const SphereNode* p = e.node;
        // This time the node's own sphere is used without widening and with the distance as it
        // stands now, exactly as WalkSwept would.
        if (p != m_root && ColSweptCulls(p->centre, p->radius, pStart, u, double(rRadius),
                                         double(c->m_distance))) {
            continue;
        }
        if (!ColSkipped(p->shape, c)) {
            bHit |= SweptStep(p->shape, pStart, pEnd, rRadius, c, rLength);
        }
    }
    return bHit;
}

// The root's sphere encloses the tree, because each refit runs up to the root. For an empty buffer
// the outputs are not written.
bool S3DCollision::GetBoundingSphere(double* pCentre, double* pRadius) {
    if (m_root == nullptr) {
        return false;
    }
    std::memcpy(pCentre, m_root->centre, sizeof(m_root->centre));
    *pRadius = m_root->radius;
    return true;
}

bool S3DCollision::IsSphereColliding(const double* pCentre, float rRadius, S3DCollisionContact* c) {
    // The null test comes first because the walk reads the root's groups at once. On a miss the
    // shape and block are cleared, so a reused contact does not keep an older hit.
    if (m_root == nullptr || !WalkFirstHit(m_root, pCentre, rRadius, c, false)) {
        c->m_shape = nullptr;
        c->m_triangleBlock = nullptr;
        return false;
    }
    return true;
}

bool S3DCollision::FindSphereContact(const double* pCentre, float rRadius, S3DCollisionContact* c) {
    if (m_root == nullptr || !WalkFirstHit(m_root, pCentre, rRadius, c, true)) {
        c->m_shape = nullptr;
        c->m_triangleBlock = nullptr;
        return false;
    }
    // Relies on ContactShape having set m_shape on a hit; the entry written by RestingStep is
    // replaced by that shape's.
    c->m_shapeId = c->m_shape->id;
    c->m_shapeEntry = c->m_shape->entry;
    return true;
}

bool S3DCollision::FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                          S3DCollisionContact* c) {
    // On a miss nothing in the contact is cleared, unlike in the two resting queries, so the
    // caller must go by the return value.
    if (m_root == nullptr) {
        return false;
    }
    const double d[3] = {pEnd[0] - pStart[0], pEnd[1] - pStart[1], pEnd[2] - pStart[2]};
    const double L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A sweep of zero length keeps a zero direction: the point is then the start, and the
    // reflection comes out as zero.
    double u[3] = {0, 0, 0};
    if (L > 0.0) {
        for (int i = 0; i < 3; ++i) {
            u[i] = d[i] / L;
        }
    }
    // Small buffers skip the index, and a failed build falls back to the tree walk; both ways meet
    // the same shapes in the same order.
    const bool bIndexed = m_shapes.size() >= m_sweepIndexShapes && AcquireSweepIndex();
    if (bIndexed ? !WalkSweptIndexed(pStart, pEnd, u, rRadius, c, L)
                 : !WalkSwept(m_root, pStart, pEnd, u, rRadius, c, L, L > 0.0 ? 1.0 / L : 0.0)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        // This is where the sphere's centre stands at the hit, m_distance along the path from the
        // start, not the spot where the surfaces touch.
        c->m_point[i] = static_cast<float>(pStart[i] + u[i] * double(c->m_distance));
    }
    // The reflection formula below holds for a unit normal only, so this has to come first.
    Normalize3(c->m_normal);
    const double nu = double(c->m_normal[0]) * u[0] + double(c->m_normal[1]) * u[1] +
                      double(c->m_normal[2]) * u[2];
    for (int i = 0; i < 3; ++i) {
        // Mirrors the direction in the contact plane. For u = (1, 0, 0) and n = (-1, 0, 0), nu is
        // -1 and the result is (-1, 0, 0), straight back.
        c->m_reflection[i] = static_cast<float>(u[i] - 2.0 * nu * c->m_normal[i]);
    }
    if (c->m_shape != nullptr) {
        c->m_shapeId = c->m_shape->id;
        c->m_shapeEntry = c->m_shape->entry;
    }
    return true;
}

// ---------------------------------------------------------------------------
// MeshObject

S3DCollision::MeshObject::MeshObject() : m_shape{} {
    // An identity placement gives a scale of 1, so the queries below can hand their arguments to
    // the shape tests without transforming them.
    SetShapeTransform(&m_shape, nullptr, nullptr);
}

S3DCollision::MeshObject::~MeshObject() {
    // The alignment given here must equal the one used in AllocateBlock, as the language requires
    // of aligned new and delete.
    if (m_pBlock != nullptr) {
        ::operator delete(m_pBlock, std::align_val_t(16));
    }
}

// Owns one block at a time. A new request frees the previous block first, even if it then fails,
// so pointers into the old one must not be used again. Zero bytes just frees it.
void* S3DCollision::MeshObject::AllocateBlock(size_t nBytes) {
    if (m_pBlock != nullptr) {
        ::operator delete(m_pBlock, std::align_val_t(16));
        m_pBlock = nullptr;
    }
    if (nBytes == 0) {
        return nullptr;
    }
    m_pBlock = ::operator new(nBytes, std::align_val_t(16), std::nothrow);
    if (m_pBlock != nullptr) {
        // The block starts out zeroed, so whoever fills it may leave unused parts untouched.
        std::memset(m_pBlock, 0, nBytes);
    }
    return m_pBlock;
}

bool S3DCollision::MeshObject::GetBoundingSphere(double* pCentre, double* pRadius) {
    // Succeeds whatever the shape holds, so an enclosing buffer gets this sphere even for a mesh
    // without triangles.
    for (int i = 0; i < 3; ++i) {
        pCentre[i] = m_shape.centre[i];
    }
    *pRadius = m_shape.radius;
    return true;
}

bool S3DCollision::MeshObject::IsSphereColliding(const double* pCentre, float rRadius,
                                                 S3DCollisionContact* c) {
    // Narrowing to f32 is the entire conversion, as the mesh lies in the collider's own
    // coordinates. Groups, owner and the ignore list are not looked at here; the walks of an
    // enclosing buffer apply them to the shape that nests this collider.
    const float q[3] = {static_cast<float>(pCentre[0]), static_cast<float>(pCentre[1]),
                        static_cast<float>(pCentre[2])};
    if (!OverlapShape(&m_shape, q, rRadius, c)) {
        c->m_shape = nullptr;
        c->m_triangleBlock = nullptr;
        return false;
    }
    return true;
}

bool S3DCollision::MeshObject::FindSphereContact(const double* pCentre, float rRadius,
                                                 S3DCollisionContact* c) {
    const float q[3] = {static_cast<float>(pCentre[0]), static_cast<float>(pCentre[1]),
                        static_cast<float>(pCentre[2])};
    // The point and normal stay as ContactShape leaves them. When the collider is nested, the
    // RestingStep of the enclosing buffer carries them outwards.
    if (!ContactShape(&m_shape, q, rRadius, c)) {
        c->m_shape = nullptr;
        c->m_triangleBlock = nullptr;
        return false;
    }
    return true;
}

bool S3DCollision::MeshObject::FindSweptSphereContact(const double* pStart, const double* pEnd,
                                                      float rRadius, S3DCollisionContact* c) {
    const float S[3] = {static_cast<float>(pStart[0]), static_cast<float>(pStart[1]),
                        static_cast<float>(pStart[2])};
    const float E[3] = {static_cast<float>(pEnd[0]), static_cast<float>(pEnd[1]),
                        static_cast<float>(pEnd[2])};
    // m_distance is taken and returned in these coordinates. An enclosing SweptStep has already
    // scaled it on the way in and scales it back afterwards.
    return SweepShape(&m_shape, S, E, rRadius, c);
}

}  // namespace MirelGL
