/*
 * Turns a grid of heights into square tiles of triangles that can be drawn and tested for contact
 * with spheres. BuildFromHeightGrid makes the layers, then the tiles with their collision data,
 * then a tree of bounding spheres over the tiles, the drawing order and the vertex buffer. The
 * contact queries walk that tree and leave the exact test to the colliders of the tiles they
 * reach. Render finds or makes one ground shader per device, records the buffer again when the
 * shader has changed, and draws layer by layer. The tree and the drawing list only point to tiles
 * held in the tile array, so Clear drops them first. The scene item passes drawing and collision
 * on to its mesh and then to its listener.
 */
#include "common/scene/s3d_ground_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_shader_parameter.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DGroundMesh, "MirelGL::S3DGroundMesh", S3DCollider)
VSL_IMPLEMENT_DYNAMIC(S3DGroundMeshItem, "MirelGL::S3DGroundMeshItem", S3DScene::Item)

namespace {

// Keeps a ground shader that the ground made for a device: the registry
// does not own its shaders, so this node deletes it when the device goes.
class GroundShaderKeeper : public S3DRenderDevice::Notify {
public:
    explicit GroundShaderKeeper(S3DCustomShader* pShader) : m_pShader(pShader) {}
    void OnDeviceLost(S3DRenderDevice*) override {
        // The program is released while the shader still exists, then the shader goes, then the
        // keeper itself. The keeper must therefore come from new, and nothing may touch its
        // members after the last step.
        m_pShader->ReleaseProgram();
        delete m_pShader;
        delete this;
    }

private:
    S3DCustomShader* m_pShader;
};

// The smallest sphere-like bound the walks accept for a set of points: the
// box centre and the farthest point, widened a little so that rounding to
// float never leaves a point outside.
void GroundEnclosePoints(const S3DFloatVector4* p, size_t n, double* pCentre, double* pRadius) {
    // Reads the first point without a test, so n must be at least 1; a tile passes at least the
    // four corners of one cell.
    double lo[3] = {p[0].x, p[0].y, p[0].z};
    double hi[3] = {p[0].x, p[0].y, p[0].z};
    for (size_t i = 1; i < n; ++i) {
        const double v[3] = {p[i].x, p[i].y, p[i].z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v[k]);
            hi[k] = std::max(hi[k], v[k]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        pCentre[k] = 0.5 * (lo[k] + hi[k]);
    }
    // The farthest point is found by comparing squares, which leaves a single root to take at the
    // end.
    double r2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d[3] = {p[i].x - pCentre[0], p[i].y - pCentre[1], p[i].z - pCentre[2]};
        r2 = std::max(r2, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    // A radius of 100 becomes 100.0011: the factor covers rounding that grows with size, and the
    // small constant keeps the bound above zero for tiny sets.
    const double r = std::sqrt(r2);
    *pRadius = r * (1.0 + 1e-5) + 1e-4;
}

float GroundDot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer

S3DGroundMesh::Layer::~Layer() {
    // The block is given back with free, so whatever is stored in m_pBlock has to come from malloc
    // or its relatives; a null pointer is fine.
    std::free(m_pBlock);
}

// ---------------------------------------------------------------------------
// S3DGroundMesh

S3DGroundMesh::S3DGroundMesh() {
    // These defaults reach the materials in BuildFromHeightGrid, which passes m_surface to each
    // new layer, so a different surface has to be set before building.
    m_surface.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureTiling |
                       s3dSurfaceTextureSmoothing | s3dSurfaceTextureMapping;
    m_surface.rgbColorMul = 0xFFFFFF;
    m_surface.rgbColorAdd = 0;
    m_surface.nDiffusion = 256;
}

S3DGroundMesh::~S3DGroundMesh() {
    Clear();
}

// Whatever refers to tiles and layers goes before them: the vertex buffer was given their arrays
// and materials, and the drawing list and tree leaves hold tile pointers. Afterwards the null root
// makes the queries answer false and the empty drawing list makes Render return at once, so a
// failed build leaves a usable empty mesh.
void S3DGroundMesh::Clear() {
    m_vertexBuffer.ClearBuffer();
    // Forgetting the shader makes the next Render with tiles record the buffer again, since a
    // shader it has found is never null.
    m_pRecordedShader = nullptr;
    m_drawTiles.SetCount(0);
    DeleteQuadNode(m_quadRoot);
    m_quadRoot = nullptr;
    m_tiles.RemoveAt(0, m_tiles.GetLength());
    m_layers.RemoveAt(0, m_layers.GetLength());
    m_objects.RemoveAt(0, m_objects.GetLength());
    m_mixImage.SetImageObject(nullptr, false);
    m_extraImage.SetImageObject(nullptr, false);
    m_cellCount[0] = m_cellCount[1] = 0;
    m_tileCount[0] = m_tileCount[1] = 0;
    m_tileCells = 0;
}

void S3DGroundMesh::DeleteQuadNode(QuadNode* pNode) {
    if (pNode == nullptr) {
        return;
    }
    // Children go before their parent. The tile a leaf points to is not deleted here, because
    // m_tiles holds it.
    for (QuadNode* pChild : pNode->children) {
        DeleteQuadNode(pChild);
    }
    delete pNode;
}

bool S3DGroundMesh::GetBoundingSphere(double* pCentre, double* pRadius) {
    // Without a built ground the outputs are left untouched, so callers have to look at the result
    // first.
    if (m_quadRoot == nullptr) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        pCentre[k] = m_quadRoot->centre[k];
    }
    *pRadius = m_quadRoot->radius;
    return true;
}

bool S3DGroundMesh::IsSphereColliding(const double*, float, S3DCollisionContact*) {
    return false;
}

bool S3DGroundMesh::FindSphereContact(const double* pCentre, float rRadius,
                                      S3DCollisionContact* pContact) {
    if (m_quadRoot == nullptr) {
        return false;
    }
    // The walk runs in float; the centre is narrowed once here and not at each node.
    const float q[3] = {static_cast<float>(pCentre[0]), static_cast<float>(pCentre[1]),
                        static_cast<float>(pCentre[2])};
    // The answer is the first contact met in tree order, which need not be the deepest or nearest
    // one.
    return ContactWalk(m_quadRoot, q, rRadius, pContact);
}

bool S3DGroundMesh::ContactWalk(const QuadNode* pNode, const float* q, float r,
                                S3DCollisionContact* pContact) {
    // A node is passed over when the two spheres do not meet, compared in squares to save the
    // root: node radius 5 and query radius 1 reject a squared distance above 36. This holds for
    // whole subtrees because a node's sphere encloses those of its children.
    const float d[3] = {q[0] - static_cast<float>(pNode->centre[0]),
                        q[1] - static_cast<float>(pNode->centre[1]),
                        q[2] - static_cast<float>(pNode->centre[2])};
    const float e = static_cast<float>(pNode->radius) + r;
    if (GroundDot3(d, d) > e * e) {
        return false;
    }
    if (pNode->tile != nullptr) {
        // A leaf hands the question to its tile's collider, which takes doubles, and that answer
        // is final for this branch.
        const double qd[3] = {q[0], q[1], q[2]};
        return pNode->tile->m_collider.FindSphereContact(qd, r, pContact);
    }
    // The first child with a contact ends the search; the siblings after it are not asked.
    for (const QuadNode* pChild : pNode->children) {
        if (pChild != nullptr && ContactWalk(pChild, q, r, pContact)) {
            return true;
        }
    }
    return false;
}

bool S3DGroundMesh::FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                           S3DCollisionContact* pContact) {
    if (m_quadRoot == nullptr) {
        return false;
    }
    const float S[3] = {static_cast<float>(pStart[0]), static_cast<float>(pStart[1]),
                        static_cast<float>(pStart[2])};
    float E[3] = {static_cast<float>(pEnd[0]), static_cast<float>(pEnd[1]),
                  static_cast<float>(pEnd[2])};
    // Starts as the plain difference and becomes the unit direction below. If start and end
    // coincide it stays zero, and SweptWalk then comes down to a plain test of two spheres.
    float u[3] = {E[0] - S[0], E[1] - S[1], E[2] - S[2]};
    // The length in double: the squares of a far end overflow a float.
    const double rLengthD =
        std::sqrt(double(u[0]) * u[0] + double(u[1]) * u[1] + double(u[2]) * u[2]);
    if (rLengthD > 0.0) {
        for (float& c : u) {
            c = static_cast<float>(c / rLengthD);
        }
        const float rLength = static_cast<float>(rLengthD);
        // No contact lies beyond the far side of the root sphere: the end is
        // brought back there, so that a segment that reaches far out (a
        // nested query runs to the contact's m_distance, 1e30 by default)
        // stays within the range the tiles' float tests can measure.
        const float d[3] = {static_cast<float>(m_quadRoot->centre[0]) - S[0],
                            static_cast<float>(m_quadRoot->centre[1]) - S[1],
                            static_cast<float>(m_quadRoot->centre[2]) - S[2]};
        // The distance along the path to the far side of the root sphere, widened by the moving
        // sphere. With the centre 100 ahead, a root radius of 50 and a sphere of 1 it is 151, and
        // an end beyond 302 is brought back to 302.
        const float rFar = GroundDot3(u, d) + static_cast<float>(m_quadRoot->radius) + rRadius;
        // A negative rFar means the root sphere lies wholly behind the start; the end can then
        // stay as it is, because SweptWalk turns the query away at the root. The factor 2 leaves
        // room for rounding.
        if (rFar > 0.0f && rLength > 2.0f * rFar) {
            for (int k = 0; k < 3; ++k) {
                E[k] = S[k] + u[k] * (2.0f * rFar);
            }
        }
    }
    return SweptWalk(m_quadRoot, S, E, u, rRadius, pContact);
}

bool S3DGroundMesh::SweptWalk(const QuadNode* pNode, const float* S, const float* E, const float* u,
                              float r, S3DCollisionContact* pContact) {
    const float d[3] = {static_cast<float>(pNode->centre[0]) - S[0],
                        static_cast<float>(pNode->centre[1]) - S[1],
                        static_cast<float>(pNode->centre[2]) - S[2]};
    // m is how far along the path the node's centre comes closest. The node is rejected when that
    // lies beyond the contact's present distance, behind the start, or too far to the side. With d
    // = (3, 4, 0) and u = (1, 0, 0), m is 3 and the squared side distance is 25 - 9 = 16, so a
    // combined radius of 3 misses. The contact's m_distance is read here, so it must be set before
    // the query.
    const float m = GroundDot3(u, d);
    const float e = static_cast<float>(pNode->radius) + r;
    if (m > pContact->m_distance + e || m < -e || GroundDot3(d, d) - m * m > e * e) {
        return false;
    }
    if (pNode->tile != nullptr) {
        const double Sd[3] = {S[0], S[1], S[2]};
        const double Ed[3] = {E[0], E[1], E[2]};
        return pNode->tile->m_collider.FindSweptSphereContact(Sd, Ed, r, pContact);
    }
    // Unlike in ContactWalk, a hit does not end the loop, since a later tile may hold a nearer
    // contact. The same contact goes to the remaining children, and its m_distance is read afresh
    // at each node.
    bool bHit = false;
    for (const QuadNode* pChild : pNode->children) {
        if (pChild != nullptr && SweptWalk(pChild, S, E, u, r, pContact)) {
            bHit = true;
        }
    }
    return bHit;
}

void S3DGroundMesh::GetMixDensity(float* pDensity) const {
    for (int k = 0; k < 2; ++k) {
        // A zero count (or size) would give an infinite density: 0 instead.
        const float rSpan = static_cast<float>(m_cellCount[k]) * m_cellSize[k];
        // The mix extent is spread over the whole ground: 64 cells of size 2 span 128, so an
        // extent of 1 gives a density of 1/128.
        pDensity[k] = rSpan != 0.0f ? m_mixExtent[k] / rSpan : 0.0f;
    }
}

// ---------------------------------------------------------------------------
// Filling

S3DGroundMesh::QuadNode* S3DGroundMesh::BuildQuadNode(int32_t x0, int32_t y0, int32_t x1,
                                                      int32_t y1) {
    // An empty range has no node. This happens regularly, because a strip one tile wide still
    // splits into four quarters, two of them empty.
    if (x0 >= x1 || y0 >= y1) {
        return nullptr;
    }
    auto* pNode = new (std::nothrow) QuadNode;
    if (pNode == nullptr) {
        return nullptr;
    }
    // A leaf covers one tile and takes over the sphere of its collision shape, so the shapes have
    // to be complete before the tree is built. The tile array is read row by row, with
    // m_tileCount[0] as the row length.
    if (x1 - x0 == 1 && y1 - y0 == 1) {
        Tile* pTile = m_tiles[static_cast<uint32_t>(y0 * m_tileCount[0] + x0)];
        pNode->tile = pTile;
        const S3DCollision::Shape& s = pTile->m_collider.m_shape;
        for (int k = 0; k < 3; ++k) {
            pNode->centre[k] = s.centre[k];
        }
        pNode->radius = s.radius;
        return pNode;
    }
    // The split rounds up: three tiles part into two and one. A width of 1 puts the middle at x1,
    // which leaves the right half empty, while a width of 2 or more shrinks on both sides, so the
    // recursion ends.
    const int32_t xm = x0 + (x1 - x0 + 1) / 2;
    const int32_t ym = y0 + (y1 - y0 + 1) / 2;
    pNode->children[0] = BuildQuadNode(x0, y0, xm, ym);
    pNode->children[1] = BuildQuadNode(xm, y0, x1, ym);
    pNode->children[2] = BuildQuadNode(x0, ym, xm, y1);
    pNode->children[3] = BuildQuadNode(xm, ym, x1, y1);
    // The box of the children's spheres, then the farthest sphere from its
    // centre.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool bFirst = true;
    for (const QuadNode* c : pNode->children) {
        if (c == nullptr) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // A child reaches from centre minus radius to centre plus radius on each axis; the
            // first one present sets the box, so the zeros it was initialised with do not count.
            const double a = c->centre[k] - c->radius, b = c->centre[k] + c->radius;
            lo[k] = bFirst ? a : std::min(lo[k], a);
            hi[k] = bFirst ? b : std::max(hi[k], b);
        }
        bFirst = false;
    }
    for (int k = 0; k < 3; ++k) {
        pNode->centre[k] = 0.5 * (lo[k] + hi[k]);
    }
    double r = 0.0;
    for (const QuadNode* c : pNode->children) {
        if (c == nullptr) {
            continue;
        }
        const double d[3] = {c->centre[0] - pNode->centre[0], c->centre[1] - pNode->centre[1],
                             c->centre[2] - pNode->centre[2]};
        // Distance to the child's centre plus the child's radius is the farthest that child
        // reaches. Two children of radius 6 at x = 0 and x = 10 give a box from -6 to 16, a centre
        // of 5 and a radius of 11.
        r = std::max(r, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + c->radius);
    }
    // Widened slightly so that rounding does not let a child stick out; the walks rely on this
    // when they drop a whole subtree.
    pNode->radius = r * (1.0 + 1e-6);
    return pNode;
}

int S3DGroundMesh::BuildFromHeightGrid(const float* pHeights, int32_t nColumns, int32_t nRows,
                                       float rCellSize, int32_t nTileCells,
                                       MGLImageObject* const* ppGroundImages, uint32_t nLayers,
                                       const uint32_t* pTileLayers, MGLImageObject* pMixImage) {
    // The old ground goes before the arguments are looked at, so a refused call also leaves an
    // empty mesh. The result is 0 for success, 1 for unusable arguments and 2 when building fails
    // later on.
    Clear();
    // Cells lie between samples, so a side needs at least two of them.
    if (pHeights == nullptr || nColumns < 2 || nRows < 2 || !std::isfinite(rCellSize) ||
        !(rCellSize > 0.0f) || nTileCells < 1 || nColumns > (1 << 20) || nRows > (1 << 20)) {
        return 1;
    }
    const size_t nSamples = size_t(nColumns) * size_t(nRows);
    // One infinite or undefined height would spread into the normals, the bounding spheres and the
    // tree above them, so the whole grid is checked before anything is built.
    for (size_t i = 0; i < nSamples; ++i) {
        if (!std::isfinite(pHeights[i])) {
            return 1;
        }
    }
    const int32_t cellsX = nColumns - 1, cellsY = nRows - 1;
    // Rounded up so that leftover cells get a tile of their own: 10 cells in tiles of 4 make (10 +
    // 3) / 4 = 3 tiles.
    const int32_t tilesX = (cellsX + nTileCells - 1) / nTileCells;
    const int32_t tilesY = (cellsY + nTileCells - 1) / nTileCells;
    auto height = [&](int32_t i, int32_t j) {
        // Clamping lets the normals ask for neighbours one step outside the grid; they get the
        // nearest edge sample.
        i = std::clamp(i, 0, nColumns - 1);
        j = std::clamp(j, 0, nRows - 1);
        return pHeights[size_t(j) * size_t(nColumns) + size_t(i)];
    };
    for (uint32_t l = 0; l < nLayers; ++l) {
        auto* pLayer = new (std::nothrow) Layer;
        if (pLayer == nullptr) {
            Clear();
            return 2;
        }
        pLayer->m_material.SetSurfaceAttribute(m_surface);
        MGLImageObject* pImage = ppGroundImages != nullptr ? ppGroundImages[l] : nullptr;
        pLayer->m_groundImage.SetImageObject(pImage, false);
        if (pImage != nullptr) {
            pLayer->m_material.SetTexture(0, pImage, 0, 1.0f, 0.0f, nullptr);
        }
        // Layers keep the order of ppGroundImages, because the numbers in pTileLayers are
        // positions in this array.
        m_layers.AddElement(pLayer);
    }
    for (int32_t ty = 0; ty < tilesY; ++ty) {
        for (int32_t tx = 0; tx < tilesX; ++tx) {
            auto* pTile = new (std::nothrow) Tile;
            if (pTile == nullptr) {
                Clear();
                return 2;
            }
            // The tile joins the array before it is filled, so that Clear reaches it on the error
            // returns below.
            m_tiles.AddElement(pTile);
            const uint32_t nIndex = uint32_t(ty * tilesX + tx);
            // pTileLayers needs one number per tile, row by row, that is tilesX times tilesY of
            // them; without it the tiles use layer 0.
            pTile->m_layer = pTileLayers != nullptr ? pTileLayers[nIndex] : 0;
            pTile->m_firstCell[0] = tx * nTileCells;
            pTile->m_firstCell[1] = ty * nTileCells;
            // The last tile of a row or column takes what is left: with 10 cells and tiles of 4
            // the third one starts at cell 8 and is 2 wide.
            const int32_t cw = std::min(nTileCells, cellsX - pTile->m_firstCell[0]);
            const int32_t ch = std::min(nTileCells, cellsY - pTile->m_firstCell[1]);
            pTile->m_cells[0] = cw;
            pTile->m_cells[1] = ch;
            // A side has one more vertex than cells, and neighbouring tiles each keep their own
            // copy of the shared edge. A tile of 2 by 4 cells has 15 vertices and 16 triangles.
            const size_t nVertices = size_t(cw + 1) * size_t(ch + 1);
            const uint32_t nTriangles = uint32_t(cw) * uint32_t(ch) * 2;
            try {
                // The vectors report lack of memory by throwing; this is turned into the same
                // result code as the other failures.
                pTile->m_positions.resize(nVertices);
                pTile->m_normals.resize(nVertices);
                pTile->m_texCoords.resize(nVertices * 2);
                pTile->m_indices.resize(size_t(nTriangles) * 3);
            } catch (const std::bad_alloc&) {
                Clear();
                return 2;
            }
            for (int32_t j = 0; j <= ch; ++j) {
                for (int32_t i = 0; i <= cw; ++i) {
                    const int32_t gi = pTile->m_firstCell[0] + i, gj = pTile->m_firstCell[1] + j;
                    const size_t v = size_t(j) * size_t(cw + 1) + size_t(i);
                    // The grid lies in x and z with the height as y. Positions carry 1 in the
                    // fourth component, the normals below 0.
                    pTile->m_positions[v] = {float(gi) * rCellSize, height(gi, gj),
                                             float(gj) * rCellSize, 1.0f};
                    // The slope comes from the samples on both sides, two cells apart. It is read
                    // from the whole grid and not from the tile, so the copies of an edge vertex
                    // in two tiles get the same normal and no seam shows in the lighting.
                    const float dx = (height(gi + 1, gj) - height(gi - 1, gj)) / (2 * rCellSize);
                    const float dz = (height(gi, gj + 1) - height(gi, gj - 1)) / (2 * rCellSize);
                    const float l = std::sqrt(dx * dx + 1.0f + dz * dz);
                    // The normal is (-dx, 1, -dz) brought to length 1: a slope of 0.75 along x
                    // gives l = 1.25 and the normal (-0.6, 0.8, 0).
                    pTile->m_normals[v] = {-dx / l, 1.0f / l, -dz / l, 0.0f};
                    // One texture unit per cell, counted over the whole ground, so that the image
                    // runs on across tile borders.
                    pTile->m_texCoords[v * 2] = float(gi);
                    pTile->m_texCoords[v * 2 + 1] = float(gj);
                }
            }
            uint32_t* pIndex = pTile->m_indices.data();
            for (int32_t j = 0; j < ch; ++j) {
                for (int32_t i = 0; i < cw; ++i) {
                    // Indices count within the tile. In a tile 2 cells wide, the second cell of
                    // the first row has a = 1, b = 2, c = 4 and d = 5, which gives the triangles
                    // (1, 4, 2) and (2, 4, 5).
                    const uint32_t a = uint32_t(j * (cw + 1) + i), b = a + 1;
                    const uint32_t c = a + uint32_t(cw + 1), d = c + 1;
                    // upward faces: (a, c, b) and (b, c, d)
                    *pIndex++ = a;
                    *pIndex++ = c;
                    *pIndex++ = b;
                    *pIndex++ = b;
                    *pIndex++ = c;
                    *pIndex++ = d;
                }
            }
            S3DCollision::Shape& s = pTile->m_collider.m_shape;
            s.kind = S3DCollision::shapeMesh;
            s.count = nTriangles;
            s.groupLevel = S3DCollision::CalcTriangleGroupLevel(nTriangles);
            // Triangles and group spheres share a single block, the triangles first. Both sizes
            // come from the same triangle count and group level that BuildTriangleBlocks gets
            // below, and they have to stay in step.
            const size_t nTriangleBytes = size_t(S3DCollision::TriangleBlockCount(nTriangles)) *
                                          sizeof(S3DCollision::TriangleBlock);
            const size_t nGroupBytes =
                size_t(S3DCollision::GroupSphereBlockCount(nTriangles, s.groupLevel)) *
                sizeof(S3DCollision::GroupSphereBlock);
            auto* pBlock = static_cast<uint8_t*>(
                pTile->m_collider.AllocateBlock(nTriangleBytes + nGroupBytes));
            if (pBlock == nullptr) {
                Clear();
                return 2;
            }
            s.triangles = reinterpret_cast<S3DCollision::TriangleBlock*>(pBlock);
            // Small tiles may need no group spheres; the pointer is then null and does not point
            // just past the triangles.
            s.groupSpheres =
                nGroupBytes != 0
                    ? reinterpret_cast<S3DCollision::GroupSphereBlock*>(pBlock + nTriangleBytes)
                    : nullptr;
            S3DCollision::BuildTriangleBlocks(pTile->m_positions.data(), uint32_t(nVertices),
                                              pTile->m_indices.data(), nTriangles, s.groupLevel,
                                              s.triangles, s.groupSpheres);
            double centre[3], radius;
            GroundEnclosePoints(pTile->m_positions.data(), nVertices, centre, &radius);
            for (int k = 0; k < 3; ++k) {
                s.centre[k] = static_cast<float>(centre[k]);
            }
            // Rounded up so that the float sphere still encloses the tile.
            s.radius = std::nextafter(static_cast<float>(radius), 1e30f);
        }
    }
    // The tile counts have to be set before the tree is built, because BuildQuadNode finds its
    // tiles with them.
    m_tileCount[0] = tilesX;
    m_tileCount[1] = tilesY;
    m_tileCells = nTileCells;
    m_quadRoot = BuildQuadNode(0, 0, tilesX, tilesY);
    if (m_quadRoot == nullptr) {
        Clear();
        return 2;
    }
    // Drawing order: by layer, in tile order within a layer, so that the
    // tiles of one layer follow one another.
    for (uint32_t i = 0; i < m_tiles.GetLength(); ++i) {
        // A second list is sorted, since the tree and pTileLayers count on the grid order of
        // m_tiles.
        m_drawTiles.AddElement(m_tiles[i]);
    }
    // A stable sort keeps equal layers in tile order: tiles 0 to 3 on layers 1, 0, 1, 0 are drawn
    // as 1, 3, 0, 2.
    std::stable_sort(m_drawTiles.GetData(), m_drawTiles.GetData() + m_drawTiles.GetLength(),
                     [](const Tile* a, const Tile* b) { return a->m_layer < b->m_layer; });
    // The length check catches a list that could not grow. No device is known yet, so the meshes
    // are recorded without a shader; the first Render that finds one records them again.
    if (m_drawTiles.GetLength() != m_tiles.GetLength() || !RecordMeshes(nullptr)) {
        Clear();
        return 2;
    }
    m_cellCount[0] = cellsX;
    m_cellCount[1] = cellsY;
    m_cellSize[0] = m_cellSize[1] = rCellSize;
    m_mixImage.SetImageObject(pMixImage, false);
    return 0;
}

bool S3DGroundMesh::RecordMeshes(S3DCustomShader* pShader) {
    // The buffer is emptied and given its shader before the first mesh goes in. The tiles' mesh
    // numbers are assigned anew in the loop, so earlier ones are void from here on.
    m_vertexBuffer.ClearBuffer();
    m_vertexBuffer.SetCustomShader(pShader);
    m_pRecordedShader = pShader;
    for (uint32_t i = 0; i < m_tiles.GetLength(); ++i) {
        Tile* pTile = m_tiles[i];
        // A layer number outside the array gives null here, and the tile is then recorded without
        // a material.
        Layer* pLayer = m_layers.GetAt(pTile->m_layer);
        pTile->m_mesh = m_vertexBuffer.GetMeshCount();
        const uint32_t nTriangles = uint32_t(pTile->m_indices.size() / 3);
        // A tile must become exactly one mesh, because Render draws by the number kept in m_mesh;
        // the count is compared afterwards to make sure that none was split or left out.
        if (m_vertexBuffer.AddIndexedTriangleList(
                pLayer != nullptr ? &pLayer->m_material : nullptr, 0, nTriangles,
                uint32_t(pTile->m_positions.size()), pTile->m_positions.data(),
                pTile->m_normals.data(), pTile->m_texCoords.data(), nullptr,
                pTile->m_indices.data()) != 0 ||
            m_vertexBuffer.GetMeshCount() != pTile->m_mesh + 1) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Drawing

S3DCustomShader* S3DGroundMesh::FindGroundShader(SSystem::SObject* pDeviceObject) {
    auto* pDevice = vslDynamicCast<S3DRenderDevice>(pDeviceObject);
    if (pDevice == nullptr) {
        return nullptr;
    }
    // The lock spans both the search and the registration, so two threads drawing their first
    // ground on one device do not each register a shader.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (S3DCustomShader* pFound = pDevice->FindCustomShader(g_wszMixedGroundShaderName)) {
        return pFound;
    }
    // Only an OpenGL device has a ground shader to make.
    if (vslDynamicCast<MGLOpenGLContext>(pDeviceObject) == nullptr) {
        return nullptr;
    }
    auto* pShader = new MGLOpenGLMixedGroundShader(pDevice);  // null when memory runs out
    if (pShader == nullptr) {
        return nullptr;
    }
    MGL_CUSTOM_SHADER_DEFINITION definition;
    mglInitMixedGroundDefinition(&definition);
    // Until registration succeeds the shader belongs to this method, which therefore releases and
    // deletes it on failure.
    if (pDevice->RegisterCustomShader(g_wszMixedGroundShaderName, pShader, &definition) != 0) {
        pShader->ReleaseProgram();
        delete pShader;
        return nullptr;
    }
    // Only a shader made here gets a keeper. One found in the registry returned earlier, so it is
    // not given a second owner that would delete it again.
    auto* pKeeper = new (std::nothrow) GroundShaderKeeper(pShader);
    if (pKeeper != nullptr) {
        pDevice->AddNotify(pKeeper);
    }
    return pShader;
}

int S3DGroundMesh::Render(S3DRenderContextInterface* pContext, uint32_t a, uint32_t b) {
    // An empty ground counts as drawn, even without a context.
    if (m_drawTiles.GetLength() == 0) {
        return 0;
    }
    if (pContext == nullptr) {
        return 1;
    }
    S3DCustomShader* pShader = FindGroundShader(pContext->GetRenderDevice(0, 0));
    if (pShader == nullptr) {
        return 1;
    }
    float density[2];
    GetMixDensity(density);
    auto* pGL = vslDynamicCast<MGLOpenGLMixedGroundShader>(pShader);
    MGLImageObject* pMix = &m_mixImage;
    // The known shader class takes the mix image and density through its own setters; another
    // shader registered under the same name is served through its named uniforms.
    if (pGL != nullptr) {
        pGL->SetMixTexture(pMix);
        pGL->SetMixDensity(density[0], density[1]);
    } else {
        pShader->SetUniform(pShader->FindUniform(u"u_samplerMix"), s3dShaderTexture, &pMix, 1);
        pShader->SetUniform(pShader->FindUniform(u"u_vMixDensity"), s3dShaderVec2, density, 1);
    }
    // The buffer was recorded for one particular shader, so another device, with another shader,
    // makes it record again; the tiles' mesh numbers are renewed with it.
    if (pShader != m_pRecordedShader && !RecordMeshes(pShader)) {
        return 1;
    }
    // The caller's shader is saved after the last early return, so the failure paths above leave
    // the context's shader as it was.
    SSystem::SObject* pSaved = pContext->GetCustomShader();
    pContext->SetCustomShader(pShader);
    const int nGroundIndex = pGL != nullptr ? -1 : pShader->FindUniform(u"u_samplerGround");
    // b forms the upper half of the flags and a the lower: a = 2 and b = 1 give 0x100000002.
    const uint64_t nFlags = (uint64_t(b) << 32) | a;
    bool bBound = false;
    uint32_t nBoundLayer = 0;
    for (uint32_t i = 0; i < m_drawTiles.GetLength(); ++i) {
        const Tile* pTile = m_drawTiles[i];
        // The list is sorted by layer, so a ground image is bound once per layer and not per tile.
        // bBound is needed for the first tile, since the initial layer number 0 would otherwise
        // look as if layer 0 were already bound.
        if (!bBound || pTile->m_layer != nBoundLayer) {
            Layer* pLayer = m_layers.GetAt(pTile->m_layer);
            MGLImageObject* pGround = pLayer != nullptr ? &pLayer->m_groundImage : nullptr;
            if (pGL != nullptr) {
                pGL->SetGroundTexture(pGround);
            } else {
                pShader->SetUniform(nGroundIndex, s3dShaderTexture, &pGround, 1);
            }
            bBound = true;
            nBoundLayer = pTile->m_layer;
        }
        // The pair m_mesh and m_mesh + 1 selects the one mesh that RecordMeshes made for this
        // tile.
        m_vertexBuffer.RenderBufferTo(static_cast<S3DRenderBufferInterface*>(pContext), nFlags,
                                      pTile->m_mesh, static_cast<int32_t>(pTile->m_mesh + 1), 0,
                                      nullptr, nullptr);
    }
    pContext->SetCustomShader(pSaved);
    return 0;
}

// ---------------------------------------------------------------------------
// S3DGroundMeshItem

void S3DGroundMeshItem::RenderCollisionShape(S3DScene* pRenderer,
                                             S3DRenderBufferInterface* pCollision) {
    // The ground adds its shape only when the buffer really is a collision; the listener is called
    // in either case, after the ground.
    if (auto* pBuffer = vslDynamicCast<S3DCollision>(pCollision)) {
        pBuffer->AddColliderShape(&m_groundMesh, nullptr, 0);
    }
    if (m_listener != nullptr) {
        m_listener->OnCollision(pRenderer, pCollision);
    }
}

void S3DGroundMeshItem::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                               uint32_t b) {
    // The result is dropped, so the listener gets its call even when the ground could not be
    // drawn, and what it draws comes after the ground.
    m_groundMesh.Render(pContext, a, b);
    if (m_listener != nullptr) {
        m_listener->OnRender(pRenderer, pContext, a, b);
    }
}

}  // namespace MirelGL
