// The ground mesh: the empty ground, the filler, the contact and swept
// walks against brute force over every tile, the mix density, the draw
// through the device's ground shader (a logging shader on a device of the
// tests' own, and the real one on llvmpipe) and the ground item.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_ground_mesh.h"
#include "common/scene/s3d_scene_classes.h"
#include "s3d_scene_test_support.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;

float GroundTestHeight(int32_t i, int32_t j) {
    // Made from sample indices, not from world positions, so a test can work out the expected
    // height for any cell size. The term i + 2j makes (i, j) and (j, i) differ, which would show
    // up swapped axes. The height never goes beyond 3.7 either way.
    return 3.0f * std::sin(float(i) * 0.31f) * std::cos(float(j) * 0.23f) +
           0.7f * std::sin(float(i + 2 * j) * 0.9f);
}

std::vector<float> GroundTestHeights(int32_t nColumns, int32_t nRows) {
    // The samples go row by row: (i, j) is at j x nColumns + i, so in a grid 9 wide the index 40
    // is the sample (4, 4).
    std::vector<float> h;
    for (int32_t j = 0; j < nRows; ++j) {
        for (int32_t i = 0; i < nColumns; ++i) {
            h.push_back(GroundTestHeight(i, j));
        }
    }
    return h;
}

// A shader of a device of the tests' own: its uniforms by name, every
// value set logged.
class GroundTestShader : public scene_test::NullShader {
public:
    // One line for each value set: name, type, count, and then what the value holds. The tests
    // compare the whole list, so the order of the calls counts as well.
    std::vector<std::string> m_log;
    std::vector<std::string> m_names = {"u_samplerMix", "u_samplerGround", "u_vMixDensity"};

    int FindUniform(const char16_t* pwszName) override {
        const std::string name = Narrow(pwszName);
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (m_names[i] == name) {
                return int(i);
            }
        }
        // An unknown name gives the index one past the last, 3 here. SetUniform refuses it as out
        // of range and logs "unknown", so a misspelt uniform shows in the log.
        return int(m_names.size());
    }
    int SetUniform(int nIndex, uint32_t nType, const void* p, uint32_t nCount) override {
        if (nIndex < 0 || size_t(nIndex) >= m_names.size()) {
            m_log.push_back("unknown");
            return 1;
        }
        // The meaning of p depends on the type: two floats for a vec2, a pointer to an image
        // pointer for a texture. For a texture only the presence of an image is logged, not which
        // image it is.
        std::string line =
            m_names[size_t(nIndex)] + " " + std::to_string(nType) + " " + std::to_string(nCount);
        if (nType == s3dShaderVec2) {
            const auto* f = static_cast<const float*>(p);
            line += " " + std::to_string(f[0]) + " " + std::to_string(f[1]);
        } else if (nType == s3dShaderTexture) {
            line += *static_cast<MGLImageObject* const*>(p) != nullptr ? " image" : " none";
        }
        m_log.push_back(line);
        return 0;
    }
    static std::string Narrow(const char16_t* p) {
        std::string s;
        for (; p != nullptr && *p != 0; ++p) {
            // Each character is cut down to a char, which is enough for the ASCII names of the
            // uniforms. A null pointer gives the empty string.
            s += char(*p);
        }
        return s;
    }
};

// A recording context that hands out a device and notes the custom shader
// in force at every mesh it is given.
class GroundTestContext : public S3DTest::RecordingContext {
public:
    // Null until a test sets it, which stands for a context without a device. The context does not
    // own it.
    SSystem::SObject* m_pDevice = nullptr;
    std::vector<SSystem::SObject*> m_drawShaders;

    SSystem::SObject* GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices, const S3DFloatVector4* p,
                                const S3DFloatVector4* n, const float* t,
                                const S3DColorTransform* c, const uint32_t* i) override {
        // Noted before the base class handles the mesh, so the list has one entry for each mesh,
        // with the shader that was set at that moment.
        m_drawShaders.push_back(GetCustomShader());
        return RecordingContext::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices,
                                                         nVertices, p, n, t, c, i);
    }
};

// Every tile's collider, the quadtree left out.
bool GroundBruteContact(S3DGroundMesh& g, const double* q, float r) {
    // The centre is rounded to float and widened again, so the tiles are asked at float precision.
    // The contact check in WalksAgreeWithEveryTile measures from the same rounded centre.
    const float qf[3] = {float(q[0]), float(q[1]), float(q[2])};
    const double qd[3] = {qf[0], qf[1], qf[2]};
    for (uint32_t i = 0; i < g.m_tiles.GetLength(); ++i) {
        S3DCollisionContact c;
        if (g.m_tiles[i]->m_collider.FindSphereContact(qd, r, &c)) {
            return true;
        }
    }
    return false;
}

bool GroundBruteSwept(S3DGroundMesh& g, const double* S, const double* E, float r,
                      S3DCollisionContact* pContact) {
    const double Sd[3] = {float(S[0]), float(S[1]), float(S[2])};
    const double Ed[3] = {float(E[0]), float(E[1]), float(E[2])};
    bool bHit = false;
    for (uint32_t i = 0; i < g.m_tiles.GetLength(); ++i) {
        // The call stands before bHit because || would otherwise skip every tile after the first
        // hit, and a later tile may be nearer. All tiles share one contact, which is compared with
        // the ground's own answer at the end.
        bHit = g.m_tiles[i]->m_collider.FindSweptSphereContact(Sd, Ed, r, pContact) || bHit;
    }
    return bHit;
}

// Every node's sphere holds its children's spheres, and a leaf's holds
// every vertex of its tile.
void GroundCheckNode(const S3DGroundMesh::QuadNode* p, uint32_t* pLeaves) {
    // A node with a tile is a leaf and ends the descent. Counting the leaves lets the caller see
    // that the tree reaches every tile; the spheres alone would not show a lost one.
    if (p->tile != nullptr) {
        ++*pLeaves;
        for (const S3DFloatVector4& v : p->tile->m_positions) {
            const double d[3] = {v.x - p->centre[0], v.y - p->centre[1], v.z - p->centre[2]};
            ASSERT_LE(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), p->radius);
        }
        return;
    }
    // A node need not use all its child places, so empty ones are skipped.
    for (const S3DGroundMesh::QuadNode* c : p->children) {
        if (c == nullptr) {
            continue;
        }
        const double d[3] = {c->centre[0] - p->centre[0], c->centre[1] - p->centre[1],
                             c->centre[2] - p->centre[2]};
        // A sphere lies inside another if the distance of the centres plus the inner radius is no
        // more than the outer radius: with centres 3 apart and an inner radius of 2, the outer one
        // needs 5. The factor leaves room for rounding in double.
        ASSERT_LE(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + c->radius,
                  p->radius * (1 + 1e-12));
        GroundCheckNode(c, pLeaves);
    }
}

TEST(S3DGroundMesh, FreshGroundIsEmpty) {
    S3DGroundMesh g;
    EXPECT_STREQ(g.GetClassName(), "MirelGL::S3DGroundMesh");
    for (const VSLRuntimeClass* p :
         {&S3DGroundMesh::m_RuntimeClass, &S3DCollider::m_RuntimeClass,
          &SSystem::SObject::m_RuntimeClass, &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(g.IsKindOf(p)) << p->m_pszClassName;
    }
    EXPECT_EQ(g.m_cellSize[0], 16.0f);
    EXPECT_EQ(g.m_mixExtent[1], 1024.0f);
    EXPECT_EQ(g.m_detailFlags[3], 1u);
    EXPECT_EQ(g.m_detailCells[0], 16);
    EXPECT_EQ(g.m_detailFactor, 1.0f);
    EXPECT_EQ(g.m_surface.nFlags, 0x1502u);
    EXPECT_EQ(g.m_surface.rgbColorMul, 0xFFFFFFu);
    EXPECT_EQ(g.m_surface.nDiffusion, 256);
    double centre[3], radius;
    EXPECT_FALSE(g.GetBoundingSphere(centre, &radius));
    // A sphere of radius 100 about the origin would reach a ground lying there, so false comes
    // from the ground being empty and not from a miss.
    const double q[3] = {0, 0, 0}, e[3] = {0, -10, 0};
    S3DCollisionContact c;
    EXPECT_FALSE(g.IsSphereColliding(q, 100.0f, &c));
    EXPECT_FALSE(g.FindSphereContact(q, 100.0f, &c));
    EXPECT_FALSE(g.FindSweptSphereContact(q, e, 100.0f, &c));
    GroundTestContext context;
    context.m_bLogState = true;
    // The context has no device, yet the result is 0 and not the 1 that a filled ground gives in
    // RenderWithoutDeviceOrShader: an empty ground has nothing to draw and is no failure.
    EXPECT_EQ(g.Render(&context, 0, 0), 0);
    EXPECT_TRUE(context.m_log.empty());
}

TEST(S3DGroundMesh, MixDensity) {
    struct Case {
        int32_t cx, cy;
        float sx, sy;
        float want[2];
    } cases[] = {
        {64, 32, 16, 16, {1.0f, 2.0f}},
        {128, 64, 2, 4, {4.0f, 4.0f}},
        // a zero count gives 0 in its component, not infinity
        {0, 32, 16, 16, {0.0f, 2.0f}},
        {0, 0, 16, 16, {0.0f, 0.0f}},
        {64, 32, 0, 16, {0.0f, 2.0f}},
    };
    // The density is the mix extent over the size of the ground, 1024 / (cells x cell size) with
    // the default extent: 1024 / (64 x 16) = 1 and 1024 / (32 x 16) = 2. These are powers of two,
    // so the results are exact and compared for equality. The fields are set directly, as no tiles
    // are needed for this.
    for (const Case& c : cases) {
        S3DGroundMesh g;
        g.m_cellCount[0] = c.cx;
        g.m_cellCount[1] = c.cy;
        g.m_cellSize[0] = c.sx;
        g.m_cellSize[1] = c.sy;
        float d[2];
        g.GetMixDensity(d);
        EXPECT_EQ(d[0], c.want[0]) << c.cx << " " << c.cy;
        EXPECT_EQ(d[1], c.want[1]) << c.cx << " " << c.cy;
        EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]));
    }
}

TEST(S3DGroundMesh, FillerRefusesBadGrids) {
    const std::vector<float> h = GroundTestHeights(9, 9);
    std::vector<float> bad = h;
    // The bad height is the middle sample of the 9 x 9 grid, so it is found only if the heights
    // themselves are looked at and not just the sizes.
    bad[40] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        const float* heights;
        int32_t cols, rows;
        float cell;
        int32_t tile;
    } cases[] = {
        {"no heights", nullptr, 9, 9, 1.0f, 4},
        {"one column", h.data(), 1, 9, 1.0f, 4},
        {"one row", h.data(), 9, 1, 1.0f, 4},
        {"negative size", h.data(), -9, 9, 1.0f, 4},
        {"cell 0", h.data(), 9, 9, 0.0f, 4},
        {"cell not a number", h.data(), 9, 9, std::numeric_limits<float>::quiet_NaN(), 4},
        {"cell infinite", h.data(), 9, 9, std::numeric_limits<float>::infinity(), 4},
        {"tile 0", h.data(), 9, 9, 1.0f, 0},
        {"height not a number", bad.data(), 9, 9, 1.0f, 4},
    };
    for (const Case& c : cases) {
        S3DGroundMesh g;
        // Every case starts from a ground that was filled with success. Only then do the checks
        // below show that a refused filling also clears the tiles, meshes, tree and counts that
        // were there before.
        ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 9, 9, 1.0f, 4, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(g.BuildFromHeightGrid(c.heights, c.cols, c.rows, c.cell, c.tile, nullptr, 0,
                                        nullptr, nullptr),
                  1)
            << c.name;
        double centre[3], radius;
        EXPECT_FALSE(g.GetBoundingSphere(centre, &radius)) << c.name;
        EXPECT_EQ(g.m_tiles.GetLength(), 0u) << c.name;
        EXPECT_EQ(g.m_vertexBuffer.GetMeshCount(), 0u) << c.name;
        EXPECT_EQ(g.m_cellCount[0], 0) << c.name;
    }
}

TEST(S3DGroundMesh, FillerMakesTilesTreeMeshesAndDrawList) {
    // 38 x 21 cells in tiles of 8: 5 x 3 tiles, the last column 6 wide and
    // the last row 4 high.
    const std::vector<float> h = GroundTestHeights(39, 22);
    std::vector<uint32_t> layers(15);
    for (size_t i = 0; i < layers.size(); ++i) {
        // Tiles 0, 3, 6, 9 and 12 get layer 1, tiles 7 and 14 get layer 5, and the other eight get
        // layer 0. With two images given, layer 5 has none, and its tiles must still be built and
        // listed.
        layers[i] = uint32_t(i % 3 == 0 ? 1 : (i % 7 == 0 ? 5 : 0));  // 5: no such layer
    }
    MGLImage ground[2];
    MGLImage* groundPointers[2] = {&ground[0], &ground[1]};
    MGLImageObject* images[2] = {groundPointers[0], groundPointers[1]};
    MGLImage mix;
    S3DGroundMesh g;
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 39, 22, 2.0f, 8, images, 2, layers.data(), &mix), 0);
    EXPECT_EQ(g.m_tileCount[0], 5);
    EXPECT_EQ(g.m_tileCount[1], 3);
    EXPECT_EQ(g.m_cellCount[0], 38);
    EXPECT_EQ(g.m_cellCount[1], 21);
    EXPECT_EQ(g.m_cellSize[0], 2.0f);
    ASSERT_EQ(g.m_tiles.GetLength(), 15u);
    ASSERT_EQ(g.m_layers.GetLength(), 2u);
    EXPECT_EQ(g.m_layers[1]->m_groundImage.GetHeldImage(), &ground[1]);
    EXPECT_EQ(g.m_mixImage.GetHeldImage(), &mix);
    // Tile 4 is the last of the first row and gets the remaining columns: 38 - 4 x 8 = 6.
    EXPECT_EQ(g.m_tiles[4]->m_cells[0], 6);
    // Tiles 10 and 14 are in the third row, which gets the remaining cells: 21 - 2 x 8 = 5.
    EXPECT_EQ(g.m_tiles[14]->m_cells[1], 5);
    EXPECT_EQ(g.m_tiles[10]->m_cells[1], 5);
    // Each cell makes two triangles, so a full tile has 8 x 8 x 2 = 128.
    EXPECT_EQ(g.m_tiles[0]->m_collider.m_shape.count, 128u);
    EXPECT_EQ(g.m_tiles[4]->m_collider.m_shape.count, 6u * 8 * 2);
    EXPECT_EQ(g.m_vertexBuffer.GetMeshCount(), 15u);
    uint32_t nLeaves = 0;
    ASSERT_NE(g.m_quadRoot, nullptr);
    GroundCheckNode(g.m_quadRoot, &nLeaves);
    EXPECT_EQ(nLeaves, 15u);
    // The draw list: every tile once, grouped by layer in tile order.
    ASSERT_EQ(g.m_drawTiles.GetLength(), 15u);
    for (uint32_t i = 1; i < 15; ++i) {
        const S3DGroundMesh::Tile* a = g.m_drawTiles[i - 1];
        const S3DGroundMesh::Tile* b = g.m_drawTiles[i];
        // The order is strict, so no tile can stand in the list twice, and 15 entries are 15
        // different tiles.
        EXPECT_TRUE(a->m_layer < b->m_layer || (a->m_layer == b->m_layer && a->m_mesh < b->m_mesh));
    }
    // A vertex stands at (i x cell, height, j x cell).
    const S3DFloatVector4& v = g.m_tiles[6]->m_positions[3];  // tile (1, 1), sample (3, 0)
    // Tile 6 is 1 x 5 + 1, and its sample 3 is column 8 + 3 = 11 of the whole grid. With cells of
    // 2 that gives x = 22, and row 8 gives z = 16.
    EXPECT_EQ(v.x, 22.0f);
    EXPECT_EQ(v.y, GroundTestHeight(11, 8));
    EXPECT_EQ(v.z, 16.0f);
    // Filling again replaces everything.
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 3, 3, 1.0f, 8, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(g.m_tiles.GetLength(), 1u);
    EXPECT_EQ(g.m_layers.GetLength(), 0u);
    // Two by two cells fit into one tile of 8, so the root of the tree is itself the leaf.
    EXPECT_NE(g.m_quadRoot->tile, nullptr);
}

TEST(S3DGroundMesh, WalksAgreeWithEveryTile) {
    // 69 x 44 cells in tiles of 7 give 10 x 7 tiles, with a last column 6 wide and a last row 2
    // high, so the tree is searched over uneven tiles.
    const std::vector<float> h = GroundTestHeights(70, 45);
    S3DGroundMesh g;
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 70, 45, 1.5f, 7, nullptr, 0, nullptr, nullptr), 0);
    std::mt19937 rng(130);
    // The points reach 5 units past the edges on each side, so that some queries miss the ground.
    std::uniform_real_distribution<double> x(-5.0, 69 * 1.5 + 5.0), z(-5.0, 44 * 1.5 + 5.0);
    std::uniform_real_distribution<double> y(-5.0, 5.0), radius(0.05, 3.0);
    int nContacts = 0, nSweeps = 0;
    for (int k = 0; k < 3000; ++k) {
        const double q[3] = {x(rng), y(rng), z(rng)};
        const float r = float(radius(rng));
        S3DCollisionContact c;
        const bool bHit = g.FindSphereContact(q, r, &c);
        // Only yes or no is compared, as the brute force stops at the first tile that touches and
        // hands back no contact. The contact point is checked on its own below.
        ASSERT_EQ(bHit, GroundBruteContact(g, q, r)) << k;
        if (bHit) {
            ++nContacts;
            // The contact point lies within the sphere.
            const double d[3] = {c.m_point[0] - float(q[0]), c.m_point[1] - float(q[1]),
                                 c.m_point[2] - float(q[2])};
            EXPECT_LE(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), r * 1.001 + 1e-4);
        }
        // The sweep starts between 3 and 13 and ends between -13 and -3 in height, with a sideways
        // drift of up to 15, so most sweeps over the ground cross its surface at a slant and can
        // pass several tiles.
        const double S[3] = {x(rng), 8.0 + y(rng), z(rng)};
        const double E[3] = {S[0] + y(rng) * 3, -8.0 + y(rng), S[2] + y(rng) * 3};
        S3DCollisionContact swept, brute;
        const bool bSwept = g.FindSweptSphereContact(S, E, r, &swept);
        ASSERT_EQ(bSwept, GroundBruteSwept(g, S, E, r, &brute)) << k;
        if (bSwept) {
            ++nSweeps;
            EXPECT_FLOAT_EQ(swept.m_distance, brute.m_distance) << k;
            EXPECT_FLOAT_EQ(swept.m_point[1], brute.m_point[1]) << k;
        }
    }
    // Both kinds of answer occur.
    EXPECT_GT(nContacts, 300);
    // With nearly all answers alike, the comparison with the brute force would prove little;
    // between 300 and 2700 of the 3000 queries must touch.
    EXPECT_LT(nContacts, 2700);
    EXPECT_GT(nSweeps, 1000);
    // A sweep straight down lands on the surface; the overlap query still
    // answers false.
    const double S[3] = {10.25, 20.0, 10.75}, E[3] = {10.25, -20.0, 10.75};
    S3DCollisionContact c;
    ASSERT_TRUE(g.FindSweptSphereContact(S, E, 0.0f, &c));
    // The sweep goes straight down from 20 with radius 0, so the distance is just the drop: the
    // contact is at 20 minus the distance.
    EXPECT_NEAR(c.m_point[1], 20.0 - c.m_distance, 1e-4);
    EXPECT_GT(c.m_normal[1], 0.0f);
    // An end far beyond the ground (1e30 away, as a nested query gives):
    // the same contact.
    const double Far[3] = {10.25, 20.0 - 1e30, 10.75};
    // The square of 1e30 is beyond the range of a float, whose largest value is about 3.4e38. The
    // same distance as before shows that such a long sweep loses neither the hit nor its
    // precision.
    S3DCollisionContact far;
    ASSERT_TRUE(g.FindSweptSphereContact(S, Far, 0.0f, &far));
    EXPECT_FLOAT_EQ(far.m_distance, c.m_distance);
    EXPECT_FLOAT_EQ(far.m_point[1], c.m_point[1]);
    // A sphere of radius 100 around a point 20 up surely overlaps the ground, so this false is the
    // query's fixed answer and no miss. FindSphereContact is the one that asks the tiles.
    EXPECT_FALSE(g.IsSphereColliding(S, 100.0f, &c));
    double centre[3], rad;
    ASSERT_TRUE(g.GetBoundingSphere(centre, &rad));
    // The bounding sphere is that of the tree's root, unchanged.
    EXPECT_EQ(centre[0], g.m_quadRoot->centre[0]);
    EXPECT_EQ(rad, g.m_quadRoot->radius);
}

TEST(S3DGroundMesh, RenderThroughTheDevicesShader) {
    const std::vector<float> h = GroundTestHeights(17, 9);
    // 4 x 2 tiles of 4 cells; layers 0 0 1 1 / 0 7 1 1 (7: none).
    const uint32_t layers[8] = {0, 0, 1, 1, 0, 7, 1, 1};
    MGLImage ground[2], mix;
    MGLImageObject* images[2] = {&ground[0], &ground[1]};
    S3DGroundMesh g;
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 17, 9, 4.0f, 4, images, 2, layers, &mix), 0);
    g.m_mixExtent[0] = 128.0f;  // 16 cells of 4: density 2 and 1024 / 32
    S3DRenderDevice device;
    GroundTestShader shader;
    // The ground looks its shader up on the device under this name. With one in place it uses that
    // one, and no OpenGL context is needed.
    device.AddCustomShader(u"MIXED_GROUND", &shader);
    GroundTestContext context;
    context.m_pDevice = &device;
    context.m_bLogState = true;
    scene_test::NullShader previous;
    context.SetCustomShader(&previous);
    // Clearing drops the SetCustomShader call just made, so the first entry of the log is the
    // ground's own.
    context.Clear();
    ASSERT_EQ(g.Render(&context, 0, 0), 0);
    // Mix image and density once, then the ground image once per run of one
    // layer: layer 0 (tiles 0 1 4), 1 (2 3 6 7), 7 (5).
    const std::vector<std::string> want = {
        "u_samplerMix 8 1 image",    "u_vMixDensity 2 1 2.000000 32.000000",
        "u_samplerGround 8 1 image", "u_samplerGround 8 1 image",
        "u_samplerGround 8 1 none",
    };
    // The tiles of layer 7 have no ground image, and the sampler is set to null for them. Without
    // that call they would be drawn with the image of the run before.
    EXPECT_EQ(shader.m_log, want);
    ASSERT_EQ(context.m_drawShaders.size(), 8u);
    for (SSystem::SObject* p : context.m_drawShaders) {
        EXPECT_EQ(p, &shader);
    }
    EXPECT_EQ(context.GetCustomShader(), &previous);
    ASSERT_FALSE(context.m_log.empty());
    EXPECT_EQ(context.m_log.front(), S3DTest::Format("SetCustomShader %p", (void*)&shader));
    EXPECT_EQ(context.m_log.back(), S3DTest::Format("SetCustomShader %p", (void*)&previous));
    // Drawn a second time: the same.
    shader.m_log.clear();
    context.m_drawShaders.clear();
    ASSERT_EQ(g.Render(&context, 0, 0), 0);
    // The same five lines again: the values are set at every Render and not remembered from the
    // last one.
    EXPECT_EQ(shader.m_log, want);
    EXPECT_EQ(context.m_drawShaders.size(), 8u);
    // previous is declared after the context and destroyed before it, so the context must let go
    // of it first.
    context.SetCustomShader(nullptr);
}

TEST(S3DGroundMesh, RenderWithoutDeviceOrShader) {
    const std::vector<float> h = GroundTestHeights(5, 5);
    S3DGroundMesh g;
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 5, 5, 1.0f, 4, nullptr, 0, nullptr, nullptr), 0);
    GroundTestContext context;
    context.m_bLogState = true;
    // no device
    EXPECT_EQ(g.Render(&context, 0, 0), 1);
    // The failure comes before the context is touched: no shader was set and nothing was drawn.
    EXPECT_TRUE(context.m_log.empty());
    // a device that is no OpenGL context and has no ground shader
    S3DRenderDevice device;
    context.m_pDevice = &device;
    EXPECT_EQ(g.Render(&context, 0, 0), 1);
    EXPECT_TRUE(context.m_log.empty());
    // The failed attempt leaves no entry on the device, so a later search does not find a
    // half-made shader.
    EXPECT_EQ(device.FindCustomShader(u"MIXED_GROUND"), nullptr);
    EXPECT_EQ(g.Render(nullptr, 0, 0), 1);
}

TEST(S3DGroundMeshItem, CollisionAndRender) {
    // Called before CreateObject looks the class up by its name.
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DGroundMeshItem");
    ASSERT_NE(pObject, nullptr);
    auto* pItem = vslDynamicCast<S3DGroundMeshItem>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::Item::m_RuntimeClass));
    EXPECT_EQ(pItem->m_groundMesh.m_cellSize[0], 16.0f);
    const std::vector<float> h = GroundTestHeights(20, 20);
    ASSERT_EQ(pItem->m_groundMesh.BuildFromHeightGrid(h.data(), 20, 20, 1.0f, 5, nullptr, 0,
                                                      nullptr, nullptr),
              0);
    std::vector<std::string> log;
    scene_test::LoggingListener listener(&log, "ground");
    pItem->m_listener = &listener;
    S3DCollision buffer;
    const double at[3] = {0, 100, 0};
    // The placement holds between push and pop, and the shape keeps it: the queries below run
    // after the pop and still find the ground 100 higher.
    buffer.PushTransformation();
    buffer.SetMatrixTransformation(S3DMatrix().Data(), at, nullptr, 0);
    pItem->RenderCollisionShape(nullptr, &buffer);
    buffer.PopTransformation();
    ASSERT_EQ(buffer.GetShapes().size(), 1u);
    EXPECT_EQ(buffer.GetShapes()[0]->kind, S3DCollision::shapeCollider);
    EXPECT_EQ(buffer.GetShapes()[0]->id, 0u);
    // The shape points at the item's own ground and not at a copy, so the queries must run before
    // the item is deleted.
    EXPECT_EQ(buffer.GetShapes()[0]->collider, &pItem->m_groundMesh);
    EXPECT_EQ(log, std::vector<std::string>{"ground OnCollision"});
    // A query through the buffer reaches the tiles (placed 100 higher).
    const double S[3] = {7.3, 130, 7.6}, E[3] = {7.3, 70, 7.6};
    S3DCollisionContact c;
    // (The buffer hands the ground an end as far as the contact's distance,
    // 1e30 here.)
    ASSERT_TRUE(buffer.FindSweptSphereContact(S, E, 0.0f, &c));
    // The point is inside the cell that starts at sample (7, 7), but it is compared with the
    // height at that corner. The tolerance of 2 covers the slope within the cell.
    EXPECT_NEAR(c.m_point[1], 100 + GroundTestHeight(7, 7), 2.0);
    EXPECT_NEAR(c.m_distance, 130 - c.m_point[1], 1e-3);
    EXPECT_EQ(c.m_shapeId, 0u);
    S3DCollisionContact resting;
    // The centre is exactly on the sample (7, 7), so the surface passes through it and even a
    // small radius must touch.
    const double q[3] = {7, 100 + GroundTestHeight(7, 7), 7};
    EXPECT_TRUE(buffer.FindSphereContact(q, 0.5f, &resting));
    EXPECT_EQ(resting.m_shapeId, 0u);
    // Render: the ground (no device: nothing drawn), then the listener.
    GroundTestContext context;
    // The ground cannot draw without a device, but the listener is still called, with the two
    // numbers passed through.
    pItem->Render(nullptr, &context, 3, 4);
    EXPECT_EQ(log.back(), "ground OnRender 3 4");
    // The listener is a local of the test and is unhooked before the item is deleted.
    pItem->m_listener = nullptr;
    delete pObject;
}

class GroundMeshOpenGLTest : public qgx_test::OpenGLContextTest {};

TEST_F(GroundMeshOpenGLTest, MakesTheGroundShaderOncePerDevice) {
    const std::vector<float> h = GroundTestHeights(9, 9);
    S3DGroundMesh g;
    ASSERT_EQ(g.BuildFromHeightGrid(h.data(), 9, 9, 1.0f, 4, nullptr, 0, nullptr, nullptr), 0);
    auto pRenderer = std::make_unique<S3DOpenGLBufferedRenderer>(m_pContext.get());
    ASSERT_EQ(m_pContext->FindCustomShader(u"MIXED_GROUND"), nullptr);
    const uint32_t nNotify = m_pContext->GetNotifyCount();
    EXPECT_EQ(g.Render(pRenderer.get(), 0, 0), 0);
    S3DCustomShader* pShader = m_pContext->FindCustomShader(u"MIXED_GROUND");
    auto* pGround = vslDynamicCast<MGLOpenGLMixedGroundShader>(pShader);
    ASSERT_NE(pGround, nullptr);
    EXPECT_NE(pGround->GetProgram(), 0u);
    EXPECT_GT(m_pContext->GetNotifyCount(), nNotify);
    // The stock program reads the mix sampler and density.
    EXPECT_LT(uint32_t(pGround->m_nMixIndex), pGround->GetUniformCount());
    // An index below the count means that the uniform was found. The cast to unsigned also turns a
    // negative index into a large number, which fails the check.
    EXPECT_LT(uint32_t(pGround->m_nDensityIndex), pGround->GetUniformCount());
    // Found, not made, the second time; another ground finds it too.
    EXPECT_EQ(g.Render(pRenderer.get(), 0, 0), 0);
    S3DGroundMesh other;
    ASSERT_EQ(other.BuildFromHeightGrid(h.data(), 9, 9, 1.0f, 4, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(other.Render(pRenderer.get(), 0, 0), 0);
    // The same pointer after three calls from two grounds: the shader belongs to the device, not
    // to the ground that made it.
    EXPECT_EQ(m_pContext->FindCustomShader(u"MIXED_GROUND"), pShader);
    EXPECT_EQ(pRenderer->GetCustomShader(), nullptr);
    // The renderer works on the fixture's context, so it is released while that context is still
    // there.
    pRenderer.reset();
    // The shader goes with the context (the sanitiser's leak check).
}

}  // namespace
