// The ground mesh: a collider for a large ground surface cut into tiles.
// Each tile holds its triangles as a mesh collider in the ground's own
// coordinates; a quadtree of bounding spheres leads the contact queries to
// the tiles near them. For drawing the ground keeps a vertex buffer with one
// mesh per tile, its layers (a material and a ground texture each) and a mix
// image, and draws through the render device's custom shader
// "MIXED_GROUND", which blends the layers' ground textures by the mix image.
// S3DGroundMeshItem shows one ground mesh in a scene and puts it into the
// scene's collision buffer.
//
// BuildFromHeightGrid fills a ground mesh from a grid of heights; a ground
// mesh that has not been filled is empty: it draws nothing and collides with
// nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/image/mgl_image.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DCustomShader;

class QGX_EXPORT S3DGroundMesh : public S3DCollider {
    VSL_DECLARE_DYNAMIC(S3DGroundMesh)
public:
    class Layer;
    class Tile;
    struct QuadNode;

    S3DGroundMesh();
    ~S3DGroundMesh() override;
    S3DGroundMesh(const S3DGroundMesh&) = delete;
    S3DGroundMesh& operator=(const S3DGroundMesh&) = delete;

    // The root node's sphere; false when the ground is empty.
    bool GetBoundingSphere(double* pCentre, double* pRadius) override;
    // Always false: the ground answers no overlap queries.
    bool IsSphereColliding(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    // The first tile that touches the resting sphere (the centre rounded to
    // float), through the quadtree; false when empty.
    bool FindSphereContact(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    // The nearest contact of the moving sphere over every tile the sweep
    // may reach (closer than the contact's m_distance; the contact stays in
    // the ground's coordinates and gets no reflection); false when empty.
    bool FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                S3DCollisionContact* pContact) override;

    // Draws the tiles of m_drawTiles through the device's "MIXED_GROUND"
    // shader (made and registered once per device), a and b passed on to
    // the vertex buffer's draw. 0 when drawn or nothing to draw (an empty
    // ground touches no context), 1 when the context offers no render
    // device or the shader cannot be had.
    int Render(S3DRenderContextInterface* pContext, uint32_t a, uint32_t b);

    // The mix density m_mixExtent / (m_cellCount x m_cellSize), component by
    // component in float; a component whose denominator is 0 gives 0.
    void GetMixDensity(float* pDensity) const;

    // Fills the ground from a grid of nColumns x nRows heights (row by row;
    // sample (i, j) stands at (i x cell, height, j x cell)) cut into tiles
    // of nTileCells x nTileCells cells (smaller at the far edges). The
    // layers take the ground images (not owned; null allowed) with a
    // material of m_surface; pTileLayers gives each tile's layer, tiles
    // row by row (null: layer 0). The mix image is held, not owned. Any
    // previous content goes first. 0 filled; 1 for a grid below 2 x 2, a
    // cell size that is not a positive finite number, a tile size below 1,
    // a height that is not finite or a null height array (the ground is
    // left empty); 2 when memory runs out (empty too).
    int BuildFromHeightGrid(const float* pHeights, int32_t nColumns, int32_t nRows, float rCellSize,
                            int32_t nTileCells, MGLImageObject* const* ppGroundImages,
                            uint32_t nLayers, const uint32_t* pTileLayers,
                            MGLImageObject* pMixImage);
    // Releases every tile, layer, node and mesh: the ground is empty again.
    void Clear();

    // The parameter block.
    float m_cellSize[2] = {16.0f, 16.0f};
    float m_mixExtent[2] = {1024.0f, 1024.0f};
    float m_detailScale[2] = {16.0f, 16.0f};
    uint32_t m_detailFlags[4] = {0, 0, 1, 1};
    int32_t m_detailCells[2] = {16, 16};
    uint32_t m_detailMode = 0;
    float m_detailFactor = 1.0f;
    // The cell counts that multiply m_cellSize in the mix density, and the
    // filler's state words.
    int32_t m_cellCount[2] = {0, 0};
    int32_t m_tileCount[2] = {0, 0};
    int32_t m_tileCells = 0;

    MGLImage m_mixImage;    // bound to "u_samplerMix"
    MGLImage m_extraImage;  // only released here
    SSystem::SObjectArray<SSystem::SObject> m_objects;
    S3DSurfaceAttribute m_surface;
    SSystem::SObjectArray<Layer> m_layers;
    SSystem::SObjectArray<Tile> m_tiles;
    SSystem::SPointerArray<Tile> m_drawTiles;
    QuadNode* m_quadRoot = nullptr;
    S3DVertexBuffer m_vertexBuffer;

private:
    bool ContactWalk(const QuadNode* pNode, const float* q, float r, S3DCollisionContact* pContact);
    bool SweptWalk(const QuadNode* pNode, const float* S, const float* E, const float* u, float r,
                   S3DCollisionContact* pContact);
    QuadNode* BuildQuadNode(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    static void DeleteQuadNode(QuadNode* pNode);
    // Records the tiles' meshes into the vertex buffer with the shader as
    // their custom shader; false when a mesh cannot be added.
    bool RecordMeshes(S3DCustomShader* pShader);
    // The device's ground shader, made and registered when missing; null
    // when it cannot be had.
    static S3DCustomShader* FindGroundShader(SSystem::SObject* pDevice);

    // The shader the vertex buffer's meshes carry.
    S3DCustomShader* m_pRecordedShader = nullptr;
};

// A ground layer: its material, its ground texture and one owned block.
class QGX_EXPORT S3DGroundMesh::Layer {
public:
    Layer() = default;
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    S3DMaterial m_material;
    MGLImage m_groundImage;
    void* m_pBlock = nullptr;  // freed with std::free
};

// A tile: its layer, its place in the grid, its mesh in the vertex buffer,
// its drawing geometry and its collision shape (a triangle mesh in the
// ground's coordinates).
class QGX_EXPORT S3DGroundMesh::Tile {
public:
    Tile() = default;
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    uint32_t m_layer = 0;
    uint32_t m_mesh = 0;
    int32_t m_firstCell[2] = {0, 0};
    int32_t m_cells[2] = {0, 0};
    std::vector<S3DFloatVector4> m_positions;
    std::vector<S3DFloatVector4> m_normals;
    std::vector<float> m_texCoords;
    std::vector<uint32_t> m_indices;
    S3DCollision::MeshObject m_collider;
};

// A quadtree node: its four children (null where absent), the sphere that
// encloses them or its tile's shape, and the tile of a leaf.
struct S3DGroundMesh::QuadNode {
    QuadNode* children[4] = {nullptr, nullptr, nullptr, nullptr};
    double centre[3] = {0.0, 0.0, 0.0};
    double radius = 0.0;
    Tile* tile = nullptr;
};

// The scene item that shows a ground mesh.
class QGX_EXPORT S3DGroundMeshItem : public S3DScene::Item {
    VSL_DECLARE_DYNAMIC(S3DGroundMeshItem)
public:
    S3DGroundMeshItem() = default;
    ~S3DGroundMeshItem() override = default;

    // The ground as one nested collider with id 0 (no instance matrix),
    // then the listener's OnCollision.
    void RenderCollisionShape(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) override;
    // The ground's Render, then the listener's OnRender.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;

    S3DGroundMesh m_groundMesh;
};

}  // namespace MirelGL
