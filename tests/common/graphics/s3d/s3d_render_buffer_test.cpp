/*
 * Drives a render buffer through its public calls and then reads the stored mesh records, counts
 * and pointers back, so many checks rest on the buffer's inner layout and not just on return
 * codes. Geometry enters either by copying add calls or by an allocate, fill and commit sequence.
 * What is current on the transformation stack at that moment, such as matrix, shading state and
 * shader parameters, is what the new mesh refers to. Flushing reorders meshes, and clearing drops
 * them while the stack stays. Tests build their own buffers, so none depends on another's order.
 */
#include "common/graphics/s3d/s3d_render_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_render_parameter_context.h"

using namespace MirelGL;

namespace {

// Lays n points out in rows of four at depth z: vertex 5 becomes (1, 1, z). With n = 4 the points
// lie on one line, which is enough for tests that only count or compare, but normals need the real
// quads defined further down.
std::vector<S3DFloatVector4> Grid(uint32_t n, float z = 0.0f) {
    std::vector<S3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = {static_cast<float>(i % 4), static_cast<float>(i / 4), z, 0.0f};
    }
    return v;
}

const double kRenderBufferIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Adds one to an outside counter when it is destroyed, which makes the buffer's ownership of
// attached objects visible. The counter must outlive the object, so a test declares it before the
// buffer that will hold the object.
class CountedObject : public SSystem::SObject {
public:
    explicit CountedObject(int* p) : m_p(p) {}
    ~CountedObject() override { ++*m_p; }
    int* m_p;
};

}  // namespace

// A strip of n triangles takes n + 2 vertices, so 5 triangles store 7. The update to 6 triangles
// would need 8 and is refused, and the totals read at the end are still those of the first add.
TEST(S3DRenderBuffer, StripsListsAndPrimitiveCounts) {
    S3DRenderBuffer buffer;
    const auto v = Grid(10);
    ASSERT_EQ(buffer.AddTriangleStrip(nullptr, 0, 5, v.data(), nullptr, nullptr, nullptr), 0);
    S3DRenderMesh* p = buffer.GetMesh(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nKind, 5);
    EXPECT_EQ(p->nVertices, 7u);
    EXPECT_EQ(p->nIndices, 7u);
    EXPECT_EQ(p->nPrimitives, 5u);
    EXPECT_EQ(buffer.UpdateTriangleStrip(0, 0, 5, v.data(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(buffer.UpdateTriangleStrip(0, 0, 6, v.data(), nullptr, nullptr, nullptr), 1);

    // Expected counts per kind for unindexed lists: kind 3 gives n - 1, kind 2 gives n / 2, kind 0
    // gives n and kind 4 gives n / 3 with the tenth vertex left over. The last two rows are too
    // short for one primitive; a plain unsigned 1 - 2 or 0 - 1 would wrap to a huge count instead
    // of 0.
    const struct {
        uint32_t nKind, nVertices, nPrimitives;
    } cases[] = {{3, 10, 9}, {2, 10, 5}, {0, 10, 10}, {4, 10, 3}, {5, 1, 0}, {3, 0, 0}};
    for (const auto& c : cases) {
        S3DRenderBuffer b;
        ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, c.nKind, 0, c.nVertices, v.data(), nullptr,
                                            nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(b.GetMesh(0)->nPrimitives, c.nPrimitives) << c.nKind << " " << c.nVertices;
    }
    EXPECT_EQ(buffer.GetTotalPrimitiveCount(), 5u);
    EXPECT_EQ(buffer.GetTotalVertexCount(), 7u);
}

// Result 3 stands for arguments that make no sense by themselves, such as an unknown kind or a
// count with bit 31 set, and result 1 for data that does not fit together or is too large. A
// refused add must leave no mesh behind, and a refused update must leave the mesh as it was.
TEST(S3DRenderBuffer, ModelDataIsCheckedOnAddAndUpdate) {
    const auto v = Grid(4);
    const uint32_t good[6] = {0, 1, 2, 1, 3, 2};
    const uint32_t outside[6] = {0, 1, 2, 1, 4, 2};
    const uint32_t outsideEarly[6] = {0, 1, 2, 4, 3, 2};
    // Read as a signed number, 0x80000000 is negative and would pass a test for being below 4, so
    // the range check has to work on unsigned values.
    const uint32_t beyondSigned[6] = {0x80000000u, 1, 2, 1, 3, 2};
    const uint32_t largest[6] = {0, 1, 2, 1, 3, 0xFFFFFFFFu};
    const struct {
        uint32_t nKind, nIndices, nVertices;
        const uint32_t* pIndices;
        int nResult;
    } cases[] = {
        {4, 6, 4, good, 0},
        {4, 6, 4, outside, 1},       // index at the vertex count
        {4, 6, 4, outsideEarly, 1},  // among the first four
        {4, 6, 4, beyondSigned, 1},  // indices with bit 31 set
        {4, 6, 4, largest, 1},
        {4, 3, 3, good, 0},  // fewer than four indices
        {4, 3, 2, good, 1},
        {4, 5, 4, good, 1},            // not whole triangles
        {2, 5, 4, good, 1},            // not whole lines
        {0, 5, 4, good, 0},            // points take any count
        {6, 6, 4, good, 3},            // no such kind
        {4, 0x80000000u, 4, good, 3},  // negative counts
        {4, 6, 0xFFFFFFFFu, good, 3},
        {4, 6, 0x7FFFFFFFu, nullptr, 1},  // 48 bytes a vertex beyond the cap
    };
    // The array v holds four vertices only. Rows that claim up to 0xFFFFFFFF must therefore be
    // turned down before any vertex is read.
    for (const auto& c : cases) {
        S3DRenderBuffer b;
        EXPECT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, c.nKind, c.nIndices, c.nVertices, v.data(),
                                            nullptr, nullptr, nullptr, c.pIndices),
                  c.nResult)
            << c.nKind << " " << c.nIndices;
        EXPECT_EQ(b.GetMeshCount(), c.nResult == 0 ? 1u : 0u);
    }
    S3DRenderBuffer b;
    EXPECT_EQ(b.AddIndexedTriangleList(nullptr, 0, 0x80000000u, 4, v.data(), nullptr, nullptr,
                                       nullptr, good),
              3);
    ASSERT_EQ(b.AddIndexedTriangleList(nullptr, 0, 2, 4, v.data(), nullptr, nullptr, nullptr, good),
              0);
    EXPECT_EQ(b.UpdateIndexedTriangleList(0, 0, 2, 4, nullptr, nullptr, nullptr, nullptr, outside),
              1);
    // Element 4 is where the two lists differ: 3 in the stored one, 4 in the refused one. Finding
    // 3 shows that the check comes before the copy.
    EXPECT_EQ(b.GetMesh(0)->pIndices[4], 3u);  // nothing changed
    // Three triangles need 9 indices while the mesh has room for 6. The source also has only 6, so
    // the refusal must come before reading it.
    EXPECT_EQ(b.UpdateIndexedTriangleList(0, 0, 3, 4, nullptr, nullptr, nullptr, nullptr, good),
              1);  // above the capacity
    EXPECT_EQ(b.UpdateIndexedTriangleList(0, 0, 2, 5, nullptr, nullptr, nullptr, nullptr, good),
              1);  // another vertex count
    const float uv[8] = {};
    EXPECT_EQ(b.UpdateIndexedTriangleList(0, 0, 2, 4, nullptr, nullptr, uv, nullptr, nullptr),
              1);  // an array the mesh lacks
    EXPECT_EQ(b.UpdateIndexedTriangleList(7, 0, 2, 4, nullptr, nullptr, nullptr, nullptr, good), 1);
    // A smaller index count lowers the primitive count with it.
    EXPECT_EQ(b.UpdateIndexedTriangleList(0, 0, 1, 4, nullptr, nullptr, nullptr, nullptr, good), 0);
    // The accepted update passed null for the other arrays, so indices can be replaced alone. One
    // triangle leaves 3 indices in use, while the capacity is recorded apart and stays 6.
    EXPECT_EQ(b.GetMesh(0)->nIndices, 3u);
    EXPECT_EQ(b.GetMesh(0)->nPrimitives, 1u);
    EXPECT_EQ(b.GetMesh(0)->nIndexCapacity, 6u);
}

// The buffer starts with a base entry that can be changed but not popped. Each push works on a
// copy of the current entry, and a pop brings back the earlier one with its shading flag and
// derived mode.
TEST(S3DRenderBuffer, TransformationStack) {
    S3DRenderBuffer b;
    EXPECT_EQ(b.PopTransformation(), 1);
    const double offset[3] = {1, 2, 3};
    // A transparency of 300 is limited to 256, the top of the scale.
    b.SetMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 300);
    uint32_t t = 0;
    b.GetMatrixTransformation(nullptr, nullptr, nullptr, &t);
    EXPECT_EQ(t, 256u);
    b.SetMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 128);
    // Adding combines with the current entry instead of replacing it. Offsets add up under the
    // identity matrix, 3 + 3 = 6 for z. For transparency the remaining parts multiply: half of a
    // half leaves 64 of 256, which gives 192 and not the sum 256.
    b.AddMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 128);
    double o[3];
    b.GetMatrixTransformation(nullptr, o, nullptr, &t);
    EXPECT_EQ(t, 192u);
    EXPECT_EQ(o[2], 6.0);

    b.SetShadingFlag(0x2);
    ASSERT_EQ(b.PushTransformation(), 0);
    // This changes the pushed entry only. The flag comes to 0xC, which gives mode 3, and after the
    // pop the outer flag 0x2 and its mode 1 must be back.
    b.SetShadingFlag(0xC | 0x4);
    EXPECT_EQ(b.GetShadingMode(), 3u);
    double m[9];
    b.GetMatrixTransformation(m, o, nullptr, &t);
    EXPECT_EQ(t, 192u);  // the push copies the transformation
    EXPECT_EQ(b.PopTransformation(), 0);
    EXPECT_EQ(b.GetShadingFlag(), 0x2u);
    EXPECT_EQ(b.GetShadingMode(), 1u);
    EXPECT_EQ(b.ResetTransformation(), 0);
    S3DColorTransform c;
    b.GetMatrixTransformation(m, o, &c, &t);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(o[0], 0.0);
    EXPECT_EQ(c.m_rgbMul, 0xFFFFFFu);

    // The depth cap of the parameter context.
    S3DRenderBuffer deep;
    // The cap counts pushes on top of the base entry. A push beyond it fails without harming the
    // stack, since a single pop makes room for exactly one more push.
    for (uint32_t i = 0; i < S3DRenderParameterContext::kMaxTransformationDepth; ++i) {
        ASSERT_EQ(deep.PushTransformation(), 0);
    }
    EXPECT_EQ(deep.PushTransformation(), 1);
    EXPECT_EQ(deep.PopTransformation(), 0);
    EXPECT_EQ(deep.PushTransformation(), 0);
}

// Meshes added under unchanged settings point at the same snapshot and the same state record, so
// nothing is stored twice. The two are cached separately: a change of shading makes a new record
// but keeps the snapshot, and a change of transformation does the reverse. Code that alters a
// shared record through one mesh would alter the others too.
TEST(S3DRenderBuffer, SnapshotsAndStateRecordsAreShared) {
    S3DRenderBuffer b;
    const auto v = Grid(4);
    const double offset[3] = {0, 0, 5};
    // Setting a transformation first matters even with a plain matrix, because the sharing relies
    // on a current stack entry; the buffer at the end of this test has none and shares nothing.
    b.SetMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 0);
    for (int i = 0; i < 2; ++i) {
        b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    }
    EXPECT_NE(b.GetMesh(0)->pSnapshot, nullptr);
    EXPECT_EQ(b.GetMesh(0)->pSnapshot, b.GetMesh(1)->pSnapshot);
    EXPECT_EQ(b.GetMesh(0)->pState, b.GetMesh(1)->pState);
    EXPECT_EQ(b.GetMesh(0)->pSnapshot->offset[2], 5.0);
    b.SetShadingFlag(0x4);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(b.GetMesh(2)->pState, b.GetMesh(1)->pState);
    EXPECT_EQ(b.GetMesh(2)->pState->state.nShadingFlag, 0x4u);
    EXPECT_EQ(b.GetMesh(2)->pSnapshot, b.GetMesh(1)->pSnapshot);  // same transformation
    b.AddMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 0);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(b.GetMesh(3)->pSnapshot, b.GetMesh(2)->pSnapshot);
    EXPECT_EQ(b.GetMesh(3)->pState, b.GetMesh(2)->pState);  // same state: the last record

    // Shader parameters are flattened into the state record.
    const float values[3] = {1, 2, 3};
    // Type 3 with a count of 1 holds three floats, hence the 12 bytes compared below. A parameter
    // without a value is accepted here but left out of the record, and type 9 is refused, so only
    // one of the three calls shows up.
    EXPECT_EQ(b.SetShaderParameter(u"tint", 3, values, 1), 0);
    EXPECT_EQ(b.SetShaderParameter(u"empty", 0, nullptr, 0), 0);
    EXPECT_EQ(b.SetShaderParameter(u"bad", 9, values, 1), 3);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    const S3DRenderStateRecord* s = b.GetMesh(4)->pState;
    ASSERT_EQ(s->nParameters, 1u);  // the one that holds a value
    EXPECT_EQ(std::u16string(s->pParameters[0].pwszName), u"tint");
    EXPECT_EQ(s->pParameters[0].nType, 3u);
    EXPECT_EQ(std::memcmp(s->pParameters[0].pData, values, 12), 0);
    // If the push dropped the cached pointers, the next mesh would get a fresh record with equal
    // contents and the pointer comparison would fail.
    b.PushTransformation();
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(b.GetMesh(5)->pState, s);  // the pushed copy keeps the caches

    // Without a transformation: no snapshot, a new record each time.
    S3DRenderBuffer plain;
    plain.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    plain.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    EXPECT_EQ(plain.GetMesh(0)->pSnapshot, nullptr);
    EXPECT_NE(plain.GetMesh(0)->pState, plain.GetMesh(1)->pState);
}

// Bit 0x4 decides first: alone it gives mode 2, with 0x8 it gives 3, and it wins over 0x2. Bit 0x2
// counts only without it, and 0x8 alone leaves mode 0. A custom shader overrides this derivation
// with mode 4 or 5.
TEST(S3DRenderBuffer, ShadingModes) {
    S3DRenderBuffer b;
    const struct {
        uint64_t nFlag;
        uint32_t nMode;
    } cases[] = {{0x4, 2}, {0xC, 3}, {0x2, 1}, {0x6, 2}, {0x8, 0}, {0, 0}};
    for (const auto& c : cases) {
        b.SetShadingFlag(c.nFlag);
        EXPECT_EQ(b.GetShadingMode(), c.nMode) << c.nFlag;
    }
    SSystem::SObject first, second;
    b.SetCustomShader(&first);
    EXPECT_EQ(b.GetShadingMode(), 4u);
    b.SetShadingFlag(0x4);  // a custom shader keeps its mode
    EXPECT_EQ(b.GetShadingMode(), 4u);
    // Going from one custom shader to another changes the mode between 4 and 5, so the switch is
    // visible in the mode itself. The first shader is set again afterwards, so replacing it must
    // not destroy it.
    b.SetCustomShader(&second);
    EXPECT_EQ(b.GetShadingMode(), 5u);
    b.SetCustomShader(&first);
    EXPECT_EQ(b.GetShadingMode(), 4u);
    // Removing the shader derives the mode from the flag again. The 0x4 set while the shader was
    // active was stored all the same, hence mode 2.
    b.SetCustomShader(nullptr);
    EXPECT_EQ(b.GetShadingMode(), 2u);
    EXPECT_EQ(b.GetCustomShader(), nullptr);
}

// Data sizes must match the feature: 8 bytes for a 4-byte culling value fails with 3, as does a
// cut-off structure. An unknown feature number gives 1 in both directions. Culling is set through
// the plain number argument with no data, but read back through memory.
TEST(S3DRenderBuffer, OptionalFeatures) {
    S3DRenderBuffer b;
    uint64_t eight = 0;
    EXPECT_EQ(b.GetOptionalFeature(s3dFeatureCulling, 0, &eight, 8), 3);
    EXPECT_EQ(b.GetOptionalFeature(7, 0, &eight, 8), 1);
    EXPECT_EQ(b.SetOptionalFeature(7, 0, nullptr, 0), 1);
    EXPECT_EQ(b.SetOptionalFeature(s3dFeatureCulling, 2, nullptr, 0), 0);
    uint32_t w = 0;
    EXPECT_EQ(b.GetOptionalFeature(s3dFeatureCulling, 0, &w, 4), 0);
    EXPECT_EQ(w, 2u);
    S3DOffsetBorder border = {0x123456, 0.5f, 2.0f};
    EXPECT_EQ(b.SetOptionalFeature(s3dFeatureOffsetBorder, 0, &border, 8), 3);
    EXPECT_EQ(b.SetOptionalFeature(s3dFeatureOffsetBorder, 0, &border, sizeof(border)), 0);
    S3DOffsetBorder read;
    EXPECT_EQ(b.GetOptionalFeature(s3dFeatureOffsetBorder, 0, &read, sizeof(read)), 0);
    EXPECT_EQ(read.rgbColor, 0x123456u);
    EXPECT_EQ(read.rCoefficient2, 2.0f);
    S3DRenderState state;
    // Only members named in the mask are taken over. The 9 for culling is ignored and the 2 set
    // earlier must survive.
    state.nMask = s3dStateShadingFlag;
    state.nShadingFlag = 0x4;
    state.nCulling = 9;  // masked out
    EXPECT_EQ(b.SetOptionalFeature(s3dFeatureRenderState, 0, &state, 4), 3);
    EXPECT_EQ(b.SetOptionalFeature(s3dFeatureRenderState, 0, &state, sizeof(state)), 0);
    EXPECT_EQ(b.GetShadingFlag(), 0x4u);
    EXPECT_EQ(b.GetShadingMode(), 0u);  // the mode is not derived again here
    EXPECT_EQ(b.GetRenderState().nCulling, 2u);
}

// The 64-bit key sorts in ascending order. Its high word comes from surface flags, shading mode
// and material, its low word from depth, so depth only decides between meshes whose high words are
// equal.
TEST(S3DRenderBuffer, SortKeys) {
    S3DRenderBuffer b;
    S3DRenderMesh m;
    auto low = [&](float d) {
        b.SetSortKey(&m, d);
        return static_cast<uint32_t>(m.nSortKey);
    };
    // A greater depth gives a smaller key, so far meshes come first. Negative depths come after
    // zero and after every positive depth listed here, including infinity, and move further back
    // as they grow in size.
    EXPECT_LT(low(1.0f), low(0.5f));
    const float positives[] = {0.0f, 1e-30f, 0.5f,
                               1.0f, 1e30f,  std::numeric_limits<float>::infinity()};
    for (float p : positives) {
        EXPECT_GT(low(-0.25f), low(p));
        EXPECT_GT(low(-1e30f), low(p));
    }
    // A float's bits grow with its magnitude whatever the sign: -1 is 0xBF800000 and -2 is
    // 0xC0000000. Negative depths thus already have the wanted order, while positive ones have to
    // be reversed.
    EXPECT_LT(low(-1.0f), low(-2.0f));
    // NaN has no order of its own and its bits would land at an extreme of the range. Both signs
    // are treated as depth 0.
    EXPECT_EQ(low(std::nanf("")), low(0.0f));
    EXPECT_EQ(low(-std::nanf("")), low(0.0f));

    // The high word from the material's flags.
    S3DSurfaceAttribute a;
    S3DMaterial mat;
    m.pMaterial = &mat;
    // Each call sets the flags and builds the key anew before returning it by value, so two calls
    // in one comparison do not disturb each other, in whichever order they run.
    auto high = [&](uint64_t nFlags) {
        a.nFlags = nFlags;
        mat.SetSurfaceAttribute(a);
        b.SetSortKey(&m, 1.0f);
        return static_cast<uint32_t>(m.nSortKey >> 32);
    };
    // The lower 16 bits are measured from a plain material instead of being written as a number.
    // The next check then shows that the upper 16 bits are zero for plain flags in mode 0.
    const uint32_t h = high(0) & 0xFFFF;
    EXPECT_EQ(high(0), h);
    // With this alpha hint the lower half is forced to 0xFFFF, so such meshes are ordered by depth
    // and not grouped by material. The soft-Z exclusion flag brings the material's own bits back.
    EXPECT_EQ(high(s3dSurfaceHintOfAlpha), 0x2000000u | 0xFFFF);
    EXPECT_EQ(high(s3dSurfaceHintOfAlpha | s3dSurfaceHintNoZSoft), 0x2000000u | h);
    EXPECT_EQ(high(s3dSurfaceHintOfFullAlpha), 0x1000000u | h);
    // When both depth flags are set, the one for no depth buffer wins. The lower half is zero
    // here, which again leaves the order to depth.
    EXPECT_EQ(high(s3dSurfaceNoZBuffer | s3dSurfaceNoWriteZBuffer), 0x20000000u);
    EXPECT_EQ(high(s3dSurfaceNoWriteZBuffer), 0x10000000u);
    // Flag 0x4 gives mode 2, which appears in the key as 2 << 16 = 0x20000. It stays below the
    // bits for missing depth writes, so shading never moves an opaque mesh behind those.
    b.SetShadingFlag(0x4);
    EXPECT_EQ(high(s3dSurfaceNoWriteZBuffer | s3dSurfaceHintNoZSoft), 0x10020000u | h);
    EXPECT_EQ(high(0), 0x20000u | h);
    // Opaque geometry sorts before geometry without depth writes.
    EXPECT_LT(high(0), high(s3dSurfaceNoWriteZBuffer));
}

// Sizes run from empty to 20000, in random, sorted, reversed and heavily repeated orders, the
// inputs on which a sort tends to fail or slow down. The fixed seed makes a failure repeatable.
// Equal keys may end in any order, since only their ascending sequence is asked for.
TEST(S3DRenderBuffer, SortMeshesOrdersEveryShape) {
    std::mt19937_64 rng(121);
    for (uint32_t n : {0u, 1u, 3u, 5u, 17u, 1000u, 20000u}) {
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<S3DRenderMesh> meshes(n);
            for (uint32_t i = 0; i < n; ++i) {
                meshes[i].nSortKey = shape == 0   ? rng()
                                     : shape == 1 ? i           // sorted
                                     : shape == 2 ? n - i       // reversed
                                                  : rng() % 3;  // few distinct keys
            }
            std::vector<S3DRenderMesh*> pointers(n);
            for (uint32_t i = 0; i < n; ++i) {
                pointers[i] = &meshes[i];
            }
            S3DRenderBuffer b;
            b.SortMeshes(pointers.data(), n);
            std::vector<S3DRenderMesh*> sorted = pointers;
            // This orders by address, not by key. The elements of one vector lie at rising
            // addresses, so the result must equal the list built below; a lost or doubled pointer
            // would fail here even if the keys were in order.
            std::sort(sorted.begin(), sorted.end());
            std::vector<S3DRenderMesh*> all(n);
            for (uint32_t i = 0; i < n; ++i) {
                all[i] = &meshes[i];
            }
            EXPECT_EQ(sorted, all);  // a permutation
            for (uint32_t i = 1; i < n; ++i) {
                ASSERT_LE(pointers[i - 1]->nSortKey, pointers[i]->nSortKey) << n << " " << shape;
            }
        }
    }
}

// Sorting on flush moves meshes to new positions, so an index obtained before the flush may name
// another mesh afterwards. Depths 0.5, 2 and 1 come back as 2, 1 and 0.5.
TEST(S3DRenderBuffer, FlushSortsTheGroup) {
    S3DRenderBuffer b;
    b.EnableSortOnFlush(true);
    const float depths[] = {0.5f, 2.0f, 1.0f};
    for (float d : depths) {
        // The vertices vanish at the end of each pass, so the mesh has to hold its own copy by the
        // time the flush runs.
        const auto v = Grid(4, d);
        b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    }
    EXPECT_EQ(b.Flush(), 0);
    EXPECT_EQ(b.GetMesh(0)->boxMin[2], 2.0f);  // nearest last: deepest first
    EXPECT_EQ(b.GetMesh(1)->boxMin[2], 1.0f);
    EXPECT_EQ(b.GetMesh(2)->boxMin[2], 0.5f);
    EXPECT_TRUE((b.GetMesh(0)->nFlags & 1) != 0);
    // A mesh added after the flush is a group of its own.
    const auto v = Grid(4, 9.0f);
    // At depth 9 this mesh would move to the front if the whole buffer were sorted again. Staying
    // at index 3 shows that a flush touches only what was added since the last one.
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    b.Flush();
    EXPECT_EQ(b.GetMesh(3)->boxMin[2], 9.0f);
}

TEST(S3DRenderBuffer, MeshInfoAndBounds) {
    S3DRenderBuffer b;
    EXPECT_FALSE(b.GetBoundingBox(nullptr, nullptr));
    std::vector<S3DFloatVector4> v = Grid(8);
    // This vertex supplies the lowest x and the highest y and z, so the box spans -3 to 3, 0 to 7
    // and 0 to 2.
    v[5] = {-3, 7, 2, 0};
    std::vector<S3DColorTransform> colors(8);
    colors[2] = {0x112233, 0x010203};
    const uint32_t idx[6] = {0, 1, 2, 5, 6, 7};
    S3DMaterial mat;
    ASSERT_EQ(
        b.AddIndexedTriangleList(&mat, 0, 2, 8, v.data(), nullptr, nullptr, colors.data(), idx), 0);
    S3DMeshInfo info;
    // Two spare elements filled with 99 reveal a copy that follows the requested 1000 instead of
    // the mesh's 8 vertices. The index array has no spare room and relies on the same limit.
    std::vector<S3DFloatVector4> pos(10, S3DFloatVector4{99, 99, 99, 99});
    std::vector<uint32_t> indices(6);
    S3DFloatVector4 normalsWanted[10];
    info.pPositions = pos.data();
    // A request for an array the mesh does not have is answered by setting the pointer to null, so
    // a caller must look at the pointers after the call and keep its own.
    info.pNormals = normalsWanted;
    info.pIndices = indices.data();
    EXPECT_EQ(b.GetMeshInfoAt(&info, 0, 1000), 0);  // asks for more than the mesh has
    EXPECT_EQ(info.pMaterial, &mat);
    EXPECT_EQ(info.nKind, 4u);
    EXPECT_EQ(info.nPrimitives, 2u);
    EXPECT_EQ(info.nVertices, 8u);
    EXPECT_EQ(info.nIndices, 6u);
    EXPECT_EQ(info.pNormals, nullptr);  // the mesh has none
    EXPECT_EQ(pos[5].x, -3.0f);
    EXPECT_EQ(pos[8].x, 99.0f);  // nothing past the mesh's vertices
    EXPECT_EQ(indices[3], 5u);
    EXPECT_EQ(info.nDensityData, ~uintptr_t(0));
    EXPECT_EQ(info.rDensity, 4.0f);
    EXPECT_EQ(b.GetMeshInfoAt(&info, 1, 0), 1);

    float lo[3], hi[3];
    EXPECT_TRUE(b.GetBoundingBox(lo, hi));
    EXPECT_EQ(lo[0], -3.0f);
    EXPECT_EQ(hi[1], 7.0f);
    float c[3];
    const double r = b.GetCircumscribedSphere(c);
    EXPECT_EQ(c[0], 0.0f);
    // The radius is half the box diagonal, with sides 6, 7 and 2: the root of 89 halved, about
    // 4.72. It encloses the box, so it can be larger than the tightest sphere around the points.
    EXPECT_NEAR(r, std::sqrt(36.0 + 49.0 + 4.0) / 2, 1e-6);

    // A reference keeps the referenced meshes' merged sphere, counts in the
    // bounds through it, and answers GetMeshInfoAt with its material only.
    S3DRenderBuffer other;
    const auto far = Grid(4, 100.0f);
    other.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, far.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    // An end of -1 means up to the last mesh of the other buffer and is stored as the real number,
    // here 1.
    ASSERT_EQ(b.AddVertexBuffer(&mat, 0, &other, 0, -1, 0, nullptr, nullptr), 0);
    S3DMeshInfo ref;
    // The result is 1 although the material has been filled in, so this failure does not mean that
    // the structure is untouched.
    EXPECT_EQ(b.GetMeshInfoAt(&ref, 1, 0), 1);
    EXPECT_EQ(ref.pMaterial, &mat);
    EXPECT_EQ(ref.nVertices, 0u);
    EXPECT_EQ(b.GetMesh(1)->nEndMesh, 1u);
    EXPECT_TRUE(b.GetBoundingBox(lo, hi));
    // The bounds use the reference's sphere, not its points. They reach past the true depth of 100
    // by the radius, so they are loose but still enclose the points.
    EXPECT_EQ(hi[2], 100.0f + b.GetMesh(1)->rRadius);
    EXPECT_EQ(b.GetTotalVertexCount(), 8u);
    EXPECT_EQ(b.AddVertexBuffer(nullptr, 0, nullptr, 0, -1, 0, nullptr, nullptr), 3);
}

TEST(S3DRenderBuffer, ReferenceSpheresMerge) {
    S3DRenderBuffer inner;
    const S3DFloatVector4 a[2] = {{-1, 0, 0, 0}, {1, 0, 0, 0}};
    const S3DFloatVector4 c[2] = {{9, 0, 0, 0}, {11, 0, 0, 0}};
    inner.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 2, a, nullptr, nullptr, nullptr, nullptr);
    inner.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 2, c, nullptr, nullptr, nullptr, nullptr);
    S3DRenderBuffer b;
    const float matrices[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The first sphere spans -1 to 1 on x and the second 9 to 11. Together they span -1 to 11,
    // which gives centre 5 and radius 6. The second matrix shifts its instance by 5 on x, in
    // element 16 + 3 = 19, yet the stored sphere does not include that shift.
    ASSERT_EQ(b.AddVertexBuffer(nullptr, 0, &inner, 0, 2, 2, matrices, nullptr), 0);
    const S3DRenderMesh* p = b.GetMesh(0);
    EXPECT_FLOAT_EQ(p->center[0], 5.0f);
    EXPECT_FLOAT_EQ(p->rRadius, 6.0f);
    EXPECT_EQ(p->nInstances, 2u);
    ASSERT_NE(p->pInstanceMatrices, nullptr);
    EXPECT_EQ(p->pInstanceMatrices[19], 5.0f);
    EXPECT_EQ(p->pInstanceColors, nullptr);
}

TEST(S3DRenderBuffer, ArraysAndDerivedData) {
    S3DRenderBuffer b;
    const auto v = Grid(4);
    const uint32_t idx[6] = {0, 1, 4, 1, 5, 4};
    const S3DFloatVector4 quad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};
    const uint32_t quadIdx[6] = {0, 1, 2, 1, 3, 2};
    const float uv[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    // Computed normals and tangents, a colour array kept without colours.
    ASSERT_EQ(b.AddIndexedTriangleList(nullptr, 0x100 | 0x200 | 0x400, 2, 4, quad, nullptr, uv,
                                       nullptr, quadIdx),
              0);
    S3DRenderMesh* p = b.GetMesh(0);
    ASSERT_NE(p->pNormals, nullptr);
    // The quad lies flat in z = 0, so its normal can only run along z. The absolute value leaves
    // the side open, which depends on the winding.
    EXPECT_FLOAT_EQ(std::fabs(p->pNormals[0].z), 1.0f);
    ASSERT_NE(p->pTangents, nullptr);
    ASSERT_NE(p->pBitangents, nullptr);
    // The u coordinate rises with x, so the tangent points along positive x.
    EXPECT_FLOAT_EQ(p->pTangents[0].x, 1.0f);
    ASSERT_NE(p->pColors, nullptr);
    EXPECT_EQ(p->pColors[3].m_rgbMul, 0xFFFFFFu);
    // The colour array exists and is filled with the neutral multiplier, yet the bit is cleared.
    // It tells whether colours were supplied, so test the pointer to learn whether the array is
    // there.
    EXPECT_EQ(p->nFlags & 0x200, 0u);  // no colours were given
    EXPECT_EQ(b.AddIndexedTriangleList(nullptr, 0, 2, 4, v.data(), nullptr, nullptr, nullptr, idx),
              1);  // indices 4 and 5 over four vertices

    // Sub-index lists start as the main list; an update takes its own array.
    EXPECT_EQ(p->pSubIndices[2], p->pIndices);
    const uint32_t sub[3] = {3, 2, 1};
    // The list must move to its own memory before it is written. While it is still the main list,
    // writing in place would change the mesh's indices and the other sub-lists as well.
    EXPECT_EQ(b.UpdateSubIndexedTriangleList(0, 2, 0, 1, sub), 0);
    EXPECT_NE(p->pSubIndices[2], p->pIndices);
    EXPECT_EQ(p->nSubIndices[2], 3u);
    EXPECT_EQ(p->pSubIndices[2][0], 3u);
    // After the last update this list holds 3 indices, and two triangles would need 6.
    EXPECT_EQ(b.UpdateSubIndexedTriangleList(0, 2, 0, 2, quadIdx), 1);  // beyond its count
    EXPECT_EQ(b.UpdateSubIndexedTriangleList(0, 4, 0, 1, sub), 1);
    const uint32_t bad[3] = {0, 1, 4};
    EXPECT_EQ(b.UpdateSubIndexedTriangleList(0, 1, 0, 1, bad), 1);
    EXPECT_EQ(p->pSubIndices[1], p->pIndices);
    EXPECT_EQ(b.SetSubMeshDensity(0, 2.5f, &b), 0);
    EXPECT_EQ(p->rDensity, 2.5f);
    EXPECT_EQ(b.SetSubMeshDensity(3, 2.5f, &b), 1);
}

// A first frame without reserves takes its arrays from the heap while the demand is counted.
// Clearing turns that demand into a pool for the next frame, where consecutive commits lie side by
// side and can be merged into one mesh.
TEST(S3DRenderBuffer, PoolsReserveForTheNextFrame) {
    S3DRenderBuffer b;
    b.SetUserObject(1);
    std::vector<S3DFloatVector4> v = Grid(300);
    std::vector<uint32_t> idx(450);
    for (uint32_t i = 0; i < 450; ++i) {
        // The wrap at 300 keeps all 450 indices within the vertex count, as the commit requires.
        idx[i] = i % 300;
    }
    S3DPrimitiveArraySet set;
    // An empty request before any reservation is not served from the empty
    // pool.
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&set, 0, 0, 0), 0);
    EXPECT_EQ(set.pPositions, nullptr);
    EXPECT_EQ(set.pTexCoords, nullptr);
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&set, 4, 450, 300), 0);  // nothing reserved yet
    std::memcpy(set.pPositions, v.data(), 300 * 16);
    std::memcpy(set.pIndices, idx.data(), 450 * 4);
    ASSERT_EQ(b.CommitPrimitiveBuffer(nullptr, 0, 4, &set, 450, 300), 0);
    EXPECT_EQ(b.GetMesh(0)->pPositions, set.pPositions);  // used in place
    uint32_t nVertices, nIndices;
    b.GetPoolCapacity(2, &nVertices, &nIndices);
    EXPECT_EQ(nVertices, 300u);
    EXPECT_EQ(nIndices, 450u);
    b.ClearBuffer();
    b.GetPoolCapacity(2, &nVertices, &nIndices);
    // Clearing reserves more than was used: 300 vertices become 512 and 450 indices become 1024,
    // although 512 would have held them.
    EXPECT_EQ(nVertices, 512u);
    EXPECT_EQ(nIndices, 1024u);

    // The next frame is served from the pool and merged into one mesh.
    S3DMaterial fallback;
    b.SetDefaultMaterial(&fallback);
    S3DPrimitiveArraySet first;
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&first, 4, 6, 4), 0);
    S3DPrimitiveArraySet busy;
    // The pool serves one request at a time, since the final size of an open one is not known
    // until its commit. This request gets memory elsewhere and must not start right behind the
    // first.
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&busy, 4, 3, 3), 0);  // the pool is handed out
    EXPECT_NE(busy.pPositions, first.pPositions + 4);
    const S3DFloatVector4 quad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};
    const uint32_t quadIdx[6] = {0, 1, 2, 1, 3, 2};
    std::memcpy(first.pPositions, quad, sizeof(quad));
    std::memcpy(first.pIndices, quadIdx, sizeof(quadIdx));
    ASSERT_EQ(b.CommitPrimitiveBuffer(nullptr, 0, 4, &first, 6, 4), 0);
    ASSERT_EQ(b.GetMeshCount(), 1u);
    EXPECT_EQ(b.GetMesh(0)->pMaterial, &fallback);
    // A second list under a moved transformation lands in the mesh's space.
    const double offset[3] = {10, 0, 0};
    b.SetMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 0);
    S3DPrimitiveArraySet second;
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&second, 5, 3, 3), 0);
    EXPECT_EQ(second.pPositions, first.pPositions + 4);
    std::memcpy(second.pPositions, quad, 3 * 16);
    std::memcpy(second.pIndices, quadIdx, 3 * 4);
    // The 3-index strip becomes one more triangle: 4 + 3 = 7 vertices, 6 + 3 = 9 indices and 2 + 1
    // = 3 primitives. Its indices are raised by the 4 vertices before it, so element 6 turns from
    // 0 into 4. The mesh was begun without an offset, so the new x = 1 is stored as 11 and the box
    // grows with it.
    ASSERT_EQ(b.CommitPrimitiveBuffer(nullptr, 0, 5, &second, 3, 3), 0);
    ASSERT_EQ(b.GetMeshCount(), 1u);
    const S3DRenderMesh* p = b.GetMesh(0);
    EXPECT_EQ(p->nVertices, 7u);
    EXPECT_EQ(p->nIndices, 9u);
    EXPECT_EQ(p->nPrimitives, 3u);
    EXPECT_EQ(p->nSubIndices[3], 9u);
    EXPECT_EQ(p->pIndices[6], 4u);
    EXPECT_EQ(p->pPositions[5].x, 11.0f);
    EXPECT_EQ(p->boxMax[0], 11.0f);
    // A merge with an index past its own vertices fails and keeps the mesh.
    S3DPrimitiveArraySet third;
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&third, 4, 3, 3), 0);
    third.pIndices[0] = 0;
    third.pIndices[1] = 1;
    // Index 3 is one past this list's own three vertices. It has to be checked against those, not
    // against the merged total.
    third.pIndices[2] = 3;
    EXPECT_EQ(b.CommitPrimitiveBuffer(nullptr, 0, 4, &third, 3, 3), 1);
    EXPECT_EQ(b.GetMesh(0)->nVertices, 7u);
    // The pool is free again for the next request.
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&third, 4, 3, 3), 0);
    // The failed commit handed its space back: the next request starts right after the 7 merged
    // vertices.
    EXPECT_EQ(third.pPositions, first.pPositions + 7);
    EXPECT_EQ(b.ReleasePrimitiveBuffer(&third), 0);
}

// Releasing gives space back only while nothing was allocated after it, as the heap is rewound and
// keeps no list of holes. A later release still reports success, but the space stays taken until
// then.
TEST(S3DRenderBuffer, ReleaseGivesHeapSpaceBack) {
    S3DRenderBuffer b;
    S3DPrimitiveArraySet set;
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&set, 4, 6, 4), 0);
    S3DFloatVector4* pFirst = set.pPositions;
    EXPECT_EQ(b.ReleasePrimitiveBuffer(&set), 0);
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&set, 4, 6, 4), 0);
    EXPECT_EQ(set.pPositions, pFirst);
    // After another allocation the space stays taken.
    const auto v = Grid(4);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    const S3DFloatVector4 before = b.GetMesh(0)->pPositions[1];
    EXPECT_EQ(b.ReleasePrimitiveBuffer(&set), 0);
    S3DPrimitiveArraySet again;
    ASSERT_EQ(b.AllocatePrimitiveBuffer(&again, 4, 6, 4), 0);
    EXPECT_NE(again.pPositions, pFirst);
    // This overwrites the full 48 bytes for each of the four vertices, relying on the arrays being
    // one block that starts with the positions. If it overlapped the mesh, the vertex saved above
    // would change.
    std::memset(again.pPositions, 0xFF, 4 * 48);
    EXPECT_EQ(std::memcmp(&b.GetMesh(0)->pPositions[1], &before, 16), 0);
    S3DPrimitiveArraySet big;
    EXPECT_EQ(b.AllocatePrimitiveBuffer(&big, 4, 0, 0x7FFFFFFF), 1);
    EXPECT_EQ(b.AllocatePrimitiveBuffer(&big, 9, 0, 3), 3);
}

// Clearing deletes attached objects and drops meshes and bounds, while transformation and shading
// flag remain set. The counter is declared before the buffer because one more object is attached
// later and is still held when the buffer goes out of scope.
TEST(S3DRenderBuffer, ClearKeepsStackAndDropsFrame) {
    int nDeleted = 0;
    S3DRenderBuffer b;
    b.AttachObject(new CountedObject(&nDeleted));
    b.AttachObject(new CountedObject(&nDeleted));
    const double offset[3] = {1, 1, 1};
    b.SetMatrixTransformation(kRenderBufferIdentity, offset, nullptr, 64);
    b.SetShadingFlag(0x4);
    const auto v = Grid(4);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    b.ClearBuffer();
    EXPECT_EQ(nDeleted, 2);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_FALSE(b.GetBoundingBox(nullptr, nullptr));
    uint32_t t;
    b.GetMatrixTransformation(nullptr, nullptr, nullptr, &t);
    EXPECT_EQ(t, 64u);
    EXPECT_EQ(b.GetShadingFlag(), 0x4u);
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr, nullptr);
    // The cached snapshot from before the clear lay in memory that is now reused. The kept stack
    // entry must forget that pointer and build a new snapshot from its values, here with
    // transparency 64.
    ASSERT_NE(b.GetMesh(0)->pSnapshot, nullptr);  // made again in the rewound heap
    EXPECT_EQ(b.GetMesh(0)->pSnapshot->nTransparency, 64u);
    b.AttachObject(new CountedObject(&nDeleted));
    // The call returns the size really used: at least 256, and rounded up to a multiple of 16, so
    // 1000 becomes 63 * 16 = 1008.
    EXPECT_EQ(b.SetBufferUnitSize(10), 256u);
    EXPECT_EQ(b.SetBufferUnitSize(1000), 1008u);
    EXPECT_EQ(b.GetRenderBuffer(), &b);
    EXPECT_EQ(b.GetInstanceCount(), 0u);
    EXPECT_EQ(b.AddInstance(0, nullptr, S3DColorTransform()), -1);
}

TEST(S3DRenderBuffer, VariantPointerOperations) {
    S3DRenderBuffer b;
    const auto v = Grid(4);
    for (int i = 0; i < 3; ++i) {
        b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, v.data(), nullptr, nullptr, nullptr,
                                  nullptr);
    }
    // Starting at 1 with an end of -1 covers the rest of the buffer, so meshes 1 and 2 are
    // switched off and mesh 0 stays on. Asking about an index past the end answers false instead
    // of failing.
    EXPECT_EQ(b.EnableToRenderMesh(1, -1, false), 0);
    EXPECT_TRUE(b.IsEnabledToRenderMesh(0));
    EXPECT_FALSE(b.IsEnabledToRenderMesh(2));
    EXPECT_FALSE(b.IsEnabledToRenderMesh(9));
    S3DMaterial m;
    EXPECT_EQ(b.SetMeshMaterial(1, &m), 0);
    EXPECT_EQ(b.GetMeshMaterial(1), &m);
    EXPECT_EQ(b.SetMeshMaterial(3, &m), 1);
}
