// S3DCollision: the collision buffer. It is a render buffer that scene items
// render their collision geometry into: every triangle mesh, sphere, box or
// nested collider that arrives becomes a shape with its own transform, owner
// tag, group bits and bounding sphere, kept in a tree of bounding spheres
// that grows by insertion. The collider queries walk the tree, filter shapes
// by group bits and owner, carry the query into each shape's coordinates and
// run the shape kind's test there (s3d_collision_shapes.cpp).
//
// Mesh shapes carry their triangles four to a block, component by
// component, under group spheres of about the square root of the triangle
// count; the mesh contact and swept tests have an SSE form, chosen per call
// by the SSE bit (0x8) of SSystem::g_cpuFeatures, that gives bit-equal
// answers to the plain form.
//
// The buffer has no lock: it must not be built while it is queried.
// Queries with their own contact records may run together; the one lazy
// step of a query, the box hierarchy of a large mesh, is built once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/scene/collision/s3d_collider.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT S3DCollision : public S3DRenderBuffer, public S3DCollider {
    VSL_DECLARE_DYNAMIC(S3DCollision)
public:
    // Shape kinds.
    enum : uint32_t {
        shapeMesh = 0,
        shapeCollider = 1,
        shapeSphere = 2,
        shapeBox = 3,
        shapeLineList = 4,
        shapeLineStrip = 5,
        shapePoints = 6,
    };

    // Four group bounding spheres, component by component.
    struct alignas(16) GroupSphereBlock {
        float x[4];
        float y[4];
        float z[4];
        float radius[4];
    };
    static_assert(sizeof(GroupSphereBlock) == 64);

    // Four triangles, component by component: A (0-2), B (3-5), C (6-8),
    // the unit normal (9-11), |AB|, |AC|, |BC|, the cosines at B and C, and
    // the rotation (a u32: which source vertex became A).
    struct alignas(16) TriangleBlock {
        float f[18][4];
        uint32_t Rotation(uint32_t nLane) const;
    };
    static_assert(sizeof(TriangleBlock) == 288);

    struct SphereNode;

    // A box hierarchy over the triangles of a large mesh shape, which the
    // swept and contact tests descend instead of scanning the groups. A node's box holds
    // its triangles' vertices; reachLo and reachHi widen it per unit of the
    // in-triangle margin by as far as that test reaches outside them (plus a
    // fixed slack for rounding). A leaf holds `count` triangles from
    // order[first]; an internal node (count 0) is followed by its first child
    // and names its second in `first`.
    struct MeshTreeNode {
        float lo[3];
        float hi[3];
        float reachLo[3];
        float reachHi[3];
        uint32_t first;
        uint32_t count;
        // The lowest triangle index under the node.
        uint32_t lowest;
        uint32_t reserved;
    };
    static_assert(sizeof(MeshTreeNode) == 64);

    // The same hierarchy in 32-byte nodes for the swept test, so that its
    // descent reads half the memory: each box and reach widening rounded
    // outwards (by two steps more, which covers the query's rounding) to
    // 16-bit steps of a grid over the mesh, and the two children of a node
    // side by side in one 64-byte line. Node 0 is the root (1 is unused);
    // an inner node (count & packedCount 0) names its children's pair in
    // `first`, a leaf holds `count & packedCount` triangles from
    // order[first]. A node whose box has no finite bounds carries
    // packedAlways and is always entered.
    struct MeshTreePackedNode {
        uint16_t lo[3];
        uint16_t hi[3];
        int16_t reachLo[3];
        int16_t reachHi[3];
        uint32_t first;
        uint32_t count;
    };
    static_assert(sizeof(MeshTreePackedNode) == 32);
    static constexpr uint32_t packedAlways = 0x80000000u;
    // On an inner node: its children's pair starts a run of up to seven
    // pairs, those of the three levels below it.
    static constexpr uint32_t packedTreelet = 0x40000000u;
    static constexpr uint32_t packedCount = 0x3fffffffu;

    // The buffer reserves a mesh's hierarchy when the mesh enters and fills
    // it on the first query that reaches the mesh (AcquireMeshTree), so
    // that meshes nobody queries never pay for one.
    struct MeshTree {
        MeshTreeNode* nodes;
        uint32_t* order;
        // Per entry of order: the triangle's A and unit normal (6 floats),
        // so that a leaf's plane tests read one run of memory.
        float* planes;
        uint32_t nodeCount;
        // The largest |coordinate| of the triangles (sizes rounding slack).
        float extent;
        // MeshTreePackedNodeCount nodes, or null: the swept test then
        // descends the full nodes. A packed box is base + q * step on each
        // axis, a packed reach q * reachStep.
        MeshTreePackedNode* packed;
        float packedBase[3];
        float packedStep[3];
        float packedReachStep;
        // Whether the packed nodes could be made (a grid over the mesh).
        bool packedUsable;
        // meshTreeEmpty, meshTreeBuilding or meshTreeBuilt.
        std::atomic<uint32_t> state;
    };
    enum : uint32_t {
        meshTreeEmpty = 0,
        meshTreeBuilding = 1,
        meshTreeBuilt = 2,
    };

    struct Shape {
        uint32_t kind;
        double position[3];
        float normalMatrix[9];
        float inverseMatrix[9];
        float scale;
        float centre[3];
        float radius;
        float margin;
        SphereNode* node;
        int32_t groupLevel;
        GroupSphereBlock* groupSpheres;
        TriangleBlock* triangles;
        S3DCollider* collider;
        uint32_t id;
        uint32_t entry;
        // Kinds 0, 4, 5, 6: the mesh record giving the vertices, the index
        // array and the primitive count.
        const S3DRenderMesh* mesh;
        uint32_t count;
        uintptr_t owner;
        uint64_t groups;
        // Mesh shapes: the transformation record of the mesh (null: none).
        const S3DRenderSnapshot* snapshot;
        // Large mesh shapes: the box hierarchy of the swept and contact
        // tests, filled on first use (null: none).
        MeshTree* tree;
    };

    struct SphereNode {
        double centre[3];
        double radius;
        Shape* shape;
        SphereNode* parent;
        SphereNode* children[2];
        // The group bits of the shapes in the node's subtree, or-ed.
        uint64_t groups;
    };

    // A collider of one shape already in the collider's coordinates, with one
    // owned memory block. Its queries run the kind tests directly.
    class QGX_EXPORT MeshCollision : public S3DCollider {
        VSL_DECLARE_DYNAMIC(MeshCollision)
    public:
        MeshCollision() = default;
        ~MeshCollision() override = default;
    };

    class QGX_EXPORT MeshObject : public MeshCollision {
        VSL_DECLARE_DYNAMIC(MeshObject)
    public:
        MeshObject();
        ~MeshObject() override;
        MeshObject(const MeshObject&) = delete;
        MeshObject& operator=(const MeshObject&) = delete;

        bool GetBoundingSphere(double* pCentre, double* pRadius) override;
        bool IsSphereColliding(const double* pCentre, float rRadius,
                               S3DCollisionContact* pContact) override;
        bool FindSphereContact(const double* pCentre, float rRadius,
                               S3DCollisionContact* pContact) override;
        bool FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                    S3DCollisionContact* pContact) override;

        // A block of nBytes (16-byte aligned, zeroed) that the object owns
        // from now on, replacing the one it had; null when memory runs out.
        void* AllocateBlock(size_t nBytes);

        Shape m_shape;
        void* m_pBlock = nullptr;
    };

    S3DCollision();
    ~S3DCollision() override;
    S3DCollision(const S3DCollision&) = delete;
    S3DCollision& operator=(const S3DCollision&) = delete;

    // Render-buffer operations.
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    // A collision buffer as source with flags 0 and a first mesh that is
    // negative (as a signed value) or not below its mesh count is nested as
    // collider(s); another render buffer renders its meshes (first to end)
    // into this one; anything else is the render buffer's reference.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;
    int UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                   uint32_t nVertices, const S3DFloatVector4* pPositions,
                                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                                   const S3DColorTransform* pColors,
                                   const uint32_t* pIndices) override;
    void ClearBuffer() override;
    // The mesh hook: triangle lists and strips make mesh shapes; point and
    // line meshes entered while m_margin (the line radius) is above 0 make
    // point sets and chains of capsules of that radius; others are refused.
    bool SetupMesh(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                   const S3DColorTransform* pColors) override;

    // 0 on success; 1, adding nothing, for a radius not above 0 or a
    // transformation that cannot be inverted.
    virtual int AddSphere(const float* pCentre, float rRadius);
    // 0 on success; 1, adding nothing, for a half size below 1e-8 or a
    // transformation that cannot be inverted.
    virtual int AddBox(const float* pCentre, const float* pHalfSize);
    // A nested collider (not owned), placed by the current transformation
    // and the optional row-major 4 x 4 instance matrix. 0, or 1 when the
    // transformation cannot be inverted.
    int AddColliderShape(S3DCollider* pCollider, const float* pInstanceMatrix, uint32_t nId);

    // Collider operations.
    bool GetBoundingSphere(double* pCentre, double* pRadius) override;
    bool IsSphereColliding(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    bool FindSphereContact(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    bool FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                S3DCollisionContact* pContact) override;

    // The collider sub-object.
    S3DCollider* GetCollider() { return this; }

    // Tree operations.
    void InsertShapeNode(Shape* pShape, const double* pMatrix, const double* pOffset);
    void RefitShapeNode(SphereNode* pNode);
    const SphereNode* GetRoot() const { return m_root; }
    const std::vector<Shape*>& GetShapes() const { return m_shapes; }
    const std::vector<uint32_t>& GetEntryShapes() const { return m_entryShapes; }

    // The shape's world sphere from its own transform.
    static void ShapeWorldSphere(const Shape* pShape, double* pCentre, double* pRadius);

    // Triangle data of a mesh shape.
    static int32_t CalcTriangleGroupLevel(uint32_t nTriangles);
    static uint32_t TriangleBlockCount(uint32_t nTriangles) { return (nTriangles + 3) / 4; }
    static uint32_t GroupSphereBlockCount(uint32_t nTriangles, int32_t nGroupLevel);
    // Fills the blocks (zeroed first) from the vertex array (16 bytes a
    // vertex) and the index triples. A triple with an index at or above
    // nVertices becomes a zero lane.
    static void BuildTriangleBlocks(const S3DFloatVector4* pVertices, uint32_t nVertices,
                                    const uint32_t* pIndices, uint32_t nTriangles,
                                    int32_t nGroupLevel, TriangleBlock* pTriangles,
                                    GroupSphereBlock* pGroups);

    // The kind tests, in shape coordinates (s3d_collision_shapes.cpp).
    static bool OverlapShape(const Shape* pShape, const float* q, float r,
                             S3DCollisionContact* pContact);
    static bool ContactShape(const Shape* pShape, const float* q, float r,
                             S3DCollisionContact* pContact);
    static bool SweepShape(const Shape* pShape, const float* S, const float* E, float r,
                           S3DCollisionContact* pContact);
    // The mesh tests, plain and SSE forms.
    static bool MeshContactPlain(const Shape* pShape, const float* q, float r,
                                 S3DCollisionContact* pContact);
    static bool MeshContactSse(const Shape* pShape, const float* q, float r,
                               S3DCollisionContact* pContact);
    static bool MeshSweepPlain(const Shape* pShape, const float* S, const float* u, float L,
                               float r, S3DCollisionContact* pContact);
    static bool MeshSweepSse(const Shape* pShape, const float* S, const float* u, float L, float r,
                             S3DCollisionContact* pContact);
    // The swept test of a mesh shape with a box hierarchy: the same answer
    // as MeshSweepPlain, bit for bit, from the triangles near the path.
    static bool MeshSweepTree(const Shape* pShape, const float* S, const float* u, float L, float r,
                              S3DCollisionContact* pContact);
    // The same swept test descending the full 64-byte nodes (the packed
    // walk's fallback for queries its grid cannot bound: an unbounded radius,
    // a direction with a component too small to invert; a negative radius
    // scans the groups).
    static bool MeshSweepTreeFull(const Shape* pShape, const float* S, const float* u, float L,
                                  float r, S3DCollisionContact* pContact);
    // The contact test of a mesh shape with a box hierarchy: the same
    // answer as MeshContactPlain (the first triangle in group order), bit
    // for bit, from the triangles near the sphere.
    static bool MeshContactTree(const Shape* pShape, const float* q, float r,
                                S3DCollisionContact* pContact);
    // Meshes of at least this many triangles get a box hierarchy.
    static constexpr uint32_t kMeshTreeMinTriangles = 64;
    static uint32_t MeshTreeNodeCount(uint32_t nTriangles);
    // Meshes of at least this many triangles also get the packed nodes:
    // below it the full nodes stay in the caches, where the packed ones'
    // extra arithmetic makes the descent slower.
    static constexpr uint32_t kMeshTreePackedMinTriangles = 32768;
    static uint32_t MeshTreePackedNodeCount(uint32_t nTriangles) {
        return MeshTreeNodeCount(nTriangles) + 1;
    }
    // Fills the hierarchy (its node count from MeshTreeNodeCount) from the
    // shape's triangle blocks and marks it built.
    static void BuildMeshTree(const Shape* pShape, MeshTree* pTree);
    // The shape's hierarchy, built by the first caller (others wait for
    // it, so concurrent queries may call it); null when the shape has none.
    static const MeshTree* AcquireMeshTree(const Shape* pShape);
    static bool TestPointCapsule(const float* A, const float* B, float R, const float* q);
    static bool FindSegmentContact(const float* A, const float* B, float R, const float* q,
                                   S3DCollisionContact* pContact);
    static bool SweepSphereToPoint(const float* S, const float* u, float L, const float* C, float R,
                                   S3DCollisionContact* pContact);
    static bool SweepSphereToSegment(const float* A, const float* B, float R,
                                     S3DCollisionContact* pContact, float L, const float* S,
                                     const float* u);
    // Sets the shape's transform from a row-major 3 x 3 matrix and an offset
    // (null: the identity); false when the matrix is singular or anything
    // is not finite.
    static bool SetShapeTransform(Shape* pShape, const double* pMatrix, const double* pOffset);

    // From this many shapes on, swept queries find the shapes near the path
    // through a balanced hierarchy over the tree's shape nodes, built on the
    // first swept query after the tree changed, and then run the tree walk's
    // steps on those shapes in the walk's order: the same answers as the
    // walk, which for a tree built by insertion can be as deep as it has
    // shapes. ~0u: never.
    uint32_t m_sweepIndexShapes = 32;
    // Mesh shapes of at least this many triangles entering the buffer get
    // the packed nodes beside their box hierarchy (kMeshTreePackedMinTriangles).
    uint32_t m_meshPackedMinTriangles = kMeshTreePackedMinTriangles;

    // The current state copied into every new shape.
    uintptr_t m_ownerTag = 0;
    uint64_t m_groups = 0x200000;
    float m_margin = 0.0f;

protected:
    struct StateEntry {
        uintptr_t owner;
        float margin;
        uint64_t groups;
    };

    Shape* NewShape(uint32_t nKind, const double* pMatrix, const double* pOffset);
    // The current transformation (null matrix and offset: none).
    void CurrentTransformation(const double** ppMatrix, const double** ppOffset) const;
    bool WalkFirstHit(const SphereNode* pNode, const double* pCentre, float rRadius,
                      S3DCollisionContact* pContact, bool bContact);
    bool WalkSwept(const SphereNode* pNode, const double* pStart, const double* pEnd,
                   const double* u, float rRadius, S3DCollisionContact* pContact, double rLength,
                   double rInverseLength);
    // WalkSwept from the root through the sweep index (see m_sweepIndexShapes).
    bool WalkSweptIndexed(const double* pStart, const double* pEnd, const double* u, float rRadius,
                          S3DCollisionContact* pContact, double rLength);
    // The sweep index, built once after the tree changed; false when it
    // cannot be had (the walk serves then).
    bool AcquireSweepIndex();
    void BuildSweepIndex();
    // The tree changed: the index is built again when next needed.
    void InvalidateSweepIndex() {
        m_sweepIndexState.store(sweepIndexEmpty, std::memory_order_relaxed);
    }
    bool RestingStep(const Shape* pShape, const double* pCentre, float rRadius,
                     S3DCollisionContact* pContact, bool bContact);
    bool SweptStep(const Shape* pShape, const double* pStart, const double* pEnd, float rRadius,
                   S3DCollisionContact* pContact, double rLength);
    // A point or line mesh entered under a line radius: a point set or a
    // chain of capsules reading the mesh's vertices.
    bool SetupLineShape(S3DRenderMesh* pMesh);
    bool BuildMeshData(Shape* pShape, const S3DFloatVector4* pVertices, uint32_t nVertices,
                       const uint32_t* pIndices, uint32_t nTriangles);

    // The sweep index: a hierarchy of spheres over the tree's shape nodes
    // (the root's excepted), each entry with its place in the walk's order.
    // An internal node (count 0) names its two children, `first` and the
    // one after it; a leaf holds `count` entries from `first`.
    struct SweepIndexNode {
        double centre[3];
        double radius;
        uint64_t groups;  // the entries' shapes' group bits, or-ed
        uint32_t first;
        uint32_t count;
    };
    // An entry's sphere is its node's; for a shape without a transformation
    // the shape's own sphere, widened far past any rounding of the shape's
    // own test, so that what it culls that test culls too.
    struct SweepIndexEntry {
        double centre[3];
        double radius;
        const SphereNode* node;
        uint32_t rank;
    };
    enum : uint32_t {
        sweepIndexEmpty = 0,
        sweepIndexBuilding = 1,
        sweepIndexBuilt = 2,
    };
    std::vector<SweepIndexNode> m_sweepNodes;
    std::vector<SweepIndexEntry> m_sweepEntries;
    std::vector<SweepIndexEntry> m_sweepLoose;  // spheres not finite: always taken
    std::atomic<uint32_t> m_sweepIndexState{sweepIndexEmpty};

    SphereNode* m_root = nullptr;
    std::vector<Shape*> m_shapes;
    std::vector<uint32_t> m_entryShapes;
    std::vector<uint32_t> m_stripIndices;
    std::vector<StateEntry> m_stateStack;
    // Render-buffer mesh index -> index in m_shapes (~0: no shape).
    std::vector<uint32_t> m_meshShapes;
};

// The query and answer record of every collider query (owned by the caller).
struct QGX_EXPORT S3DCollisionContact {
    float m_localPoint[3] = {};
    float m_point[3] = {};
    float m_triangleNormal[3] = {};
    float m_normal[3] = {};
    float m_reflection[3] = {};
    float m_distance = 1e30f;
    uint32_t m_shapeId = ~0u;
    uint32_t m_shapeEntry = ~0u;
    uint32_t m_primitive = ~0u;
    const S3DCollision::Shape* m_shape = nullptr;
    const S3DCollision::TriangleBlock* m_triangleBlock = nullptr;
    uint64_t m_excludeGroups = 0;
    uint64_t m_includeGroups = ~uint64_t(0);
    // Shapes whose owner tag equals this are skipped; the record's own
    // address by default, which no shape carries.
    uintptr_t m_ignoreOwner;
    const S3DCollision::Shape* const* m_ignoreShapes = nullptr;
    uint32_t m_ignoreShapeCount = 0;

    S3DCollisionContact() : m_ignoreOwner(reinterpret_cast<uintptr_t>(this)) {}
};

}  // namespace MirelGL
