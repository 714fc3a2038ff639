// The multi-model item: nothing drawn without instances, persistent
// instances before added ones (the drawn triangles compared with the
// instance transforms computed here with glm), the culling margin and its
// effect, particles as instances, runs of meshes under the material-flag
// mask, collision per instance, the rows, and the variant-target choices of
// the dynamic model item.
#include "common/composer/kinds/s3d_multi_model_serializer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <cmath>
#include <glm/glm.hpp>
#include <string>
#include <vector>

#include "../s3d_composer_test_support.h"
#include "common/composer/kinds/s3d_composer_model_fixture.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using namespace composer_model_test;
using SC = S3DSceneComposer;
using MM = S3DMultiModelSerializer;
using Vec = std::array<float, 3>;

// Keeps the instance transformations the draws are given and every drawn
// primitive list's vertices in the composed transformation of the moment.
class MmRecorder : public S3DTest::RecordingContext {
public:
    struct Instance {
        double m[9];
        double o[3];
        uint32_t nMultiply;
        uint32_t nAdd;
    };
    std::vector<Instance> m_instances;
    std::vector<std::vector<Vec>> m_drawn;

    // A draw that places an instance passes a colour transform along with the matrix; calls
    // without one are forwarded but not counted, so m_instances holds one entry for each coloured
    // push in draw order.
    int AddMatrixTransformation(const double* m, const double* o, const S3DColorTransform* c,
                                uint32_t t) override {
        if (c != nullptr) {
            Instance i;
            std::copy(m, m + 9, i.m);
            std::copy(o, o + 3, i.o);
            i.nMultiply = c->m_rgbMul;
            i.nAdd = c->m_rgbAdd;
            m_instances.push_back(i);
        }
        return RecordingContext::AddMatrixTransformation(m, o, c, t);
    }
    // Both indexed entry points are overridden, so a mesh is recorded whichever of the two the
    // model buffer uses to draw it.
    int AddIndexedTriangleList(S3DMaterial* pM, uint32_t f, uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* p, const S3DFloatVector4* n, const float* t,
                               const S3DColorTransform* c, const uint32_t* i) override {
        Keep(nVertices, p);
        return RecordingContext::AddIndexedTriangleList(pM, f, nTriangles, nVertices, p, n, t, c,
                                                        i);
    }
    int AddIndexedPrimitiveList(S3DMaterial* pM, uint32_t f, uint32_t k, uint32_t nIndices,
                                uint32_t nVertices, const S3DFloatVector4* p,
                                const S3DFloatVector4* n, const float* t,
                                const S3DColorTransform* c, const uint32_t* i) override {
        Keep(nVertices, p);
        return RecordingContext::AddIndexedPrimitiveList(pM, f, k, nIndices, nVertices, p, n, t, c,
                                                         i);
    }
    // Clears the base class's recording along with both lists, so one recorder can serve several
    // frames of a test.
    void Reset() {
        Clear();
        m_instances.clear();
        m_drawn.clear();
    }

private:
    // The vertices are transformed when the draw arrives, while its instance matrix is still in
    // force; read after the render, the composed transformation would no longer be that of the
    // draw.
    void Keep(uint32_t nVertices, const S3DFloatVector4* p) {
        double X[9];
        double x[3];
        S3DColorTransform color;
        uint32_t nTransparency = 0;
        GetMatrixTransformation(X, x, &color, &nTransparency);
        std::vector<Vec> v;
        for (uint32_t k = 0; k < nVertices; ++k) {
            Vec w;
            for (int r = 0; r < 3; ++r) {
                // X is a row-major 3x3 and x the offset. With a zoom of 2 along x and an offset of
                // (1, 0, 0), the vertex (1, 0, 0) is kept as (3, 0, 0).
                w[r] =
                    float(X[r * 3] * p[k].x + X[r * 3 + 1] * p[k].y + X[r * 3 + 2] * p[k].z + x[r]);
            }
            v.push_back(w);
        }
        // One entry for each mesh drawn, so m_drawn.size() counts mesh draws, not instances: a
        // model of four meshes with two instances gives eight.
        m_drawn.push_back(v);
    }
};

// The arm model's triangle under an instance matrix (row-major 3x4).
std::vector<Vec> MmExpectedTriangle(const glm::mat3& r, const glm::vec3& t) {
    std::vector<Vec> v;
    // The corners are in the order of the model's own vertices, since MmExpectNear compares the
    // two lists index by index.
    for (const glm::vec3& p : {glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), glm::vec3(0, 1, 0)}) {
        const glm::vec3 w = r * p + t;
        v.push_back({w.x, w.y, w.z});
    }
    return v;
}

void MmExpectNear(const std::vector<Vec>& a, const std::vector<Vec>& b) {
    // A failed ASSERT leaves only this helper, which keeps the loop from reading past the shorter
    // list; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a[i][c], b[i][c], 1e-5f) << i << " " << c;
        }
    }
}

// A binary "instancing" value of instances at the x positions (identity
// 3x3, opaque white).
std::vector<uint8_t> MmInstanceValue(const std::vector<float>& xs) {
    std::vector<uint8_t> b;
    // Words are written lowest byte first whatever the host's byte order, so 256 becomes 00 01 00
    // 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    };
    // The float's bits are copied into an integer and written by u32, so floats and integers share
    // one byte order.
    auto f32 = [&](float r) {
        uint32_t v;
        std::memcpy(&v, &r, 4);
        u32(v);
    };
    u32(256);
    u32(0);
    // The bytes that follow the four leading words: 4 for the count and 72 for each instance,
    // being 16 floats (64) and two colours (8). One instance gives 76 here and 92 bytes in all; no
    // instances give 4 and 20.
    u32(uint32_t(xs.size()) * 72 + 4);
    u32(0);
    u32(uint32_t(xs.size()));
    for (float x : xs) {
        // A row-major 4x4 whose fourth float, the end of the first row, is the x translation.
        for (float r : {1.0f, 0.0f, 0.0f, x, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                        0.0f, 0.0f, 1.0f}) {
            f32(r);
        }
        // The colour pair multiplies by opaque white and adds nothing, which leaves the material's
        // colours as they are.
        u32(0xFFFFFFFFu);
        u32(0);
    }
    return b;
}

// A composition whose resources hold the arm model under the name "arm". It is registered in the
// constructor, before any item can ask for it by name.
struct MmRig {
    SC::Composition composition;
    S3DModelBuffer* pResource = nullptr;

    MmRig() {
        pResource = MakeArmModel();
        composition.GetCompositionInfo()->m_resources.AddResource(
            u"arm", static_cast<S3DRenderBufferInterface*>(pResource));
    }
    template <class T>
    T* Add(const char16_t* pwszId) {
        auto* p = new T();
        EXPECT_TRUE(composition.AddItem(&composition, p, pwszId));
        return p;
    }
    // The item joins the composition before its model is named, because the name is resolved
    // against the composition's resources as soon as it is set; the check stops a failed lookup
    // from passing for an item that draws nothing.
    MM* AddShowing(const char16_t* pwszId) {
        MM* p = Add<MM>(pwszId);
        p->SetString(S3DDynamicModelSerializer::propModel, u"arm");
        EXPECT_NE(p->GetShownModel(), nullptr);
        return p;
    }
};

TEST(S3DMultiModelSerializer, NothingIsDrawnWithoutInstances) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    MmRecorder rc;
    pItem->Prepare(nullptr);
    pItem->Render(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_drawn.empty());
    EXPECT_TRUE(rc.m_instances.empty());
    // an empty persistent list (a 20-byte value) draws nothing either
    const std::vector<uint8_t> none = MmInstanceValue({});
    // SetValue returns the number of bytes it took, so 20 means that the leading words and a count
    // of zero were read as a valid empty list, not refused.
    EXPECT_EQ(pItem->SetValue(MM::propInstancing, none.data(), uint32_t(none.size())), 20u);
    pItem->Render(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_drawn.empty());
    // without a model nothing is drawn, whatever the instances
    MM* pBare = rig.Add<MM>(u"bare");
    const std::vector<uint8_t> one = MmInstanceValue({1.0f});
    // This item was never given a model name, so the one instance it holds has nothing to draw.
    pBare->SetValue(MM::propInstancing, one.data(), uint32_t(one.size()));
    pBare->Render(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_drawn.empty());
}

// Without culling or sorting: the persistent instances in their order, then
// the added ones (entry controllers first, as the pre-render step collects
// them, then the feeders of the frame).
TEST(S3DMultiModelSerializer, PersistentInstancesComeBeforeAddedOnes) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    const std::vector<uint8_t> value = MmInstanceValue({1.0f, 2.0f});
    ASSERT_EQ(pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size())),
              uint32_t(value.size()));
    // The zoom scales the model inside each instance and leaves the translation alone: the first
    // instance stays at x = 1, and its corner (1, 0, 0) lands at x = 3.
    pItem->SetVector(MM::propInstanceZoom, S3DVector(2.0, 1.0, 1.0));
    auto* pEntry = new S3DInstanceEntryController();
    pEntry->SetVector(S3DInstanceEntryController::propPosition, S3DVector(20.0, 0.0, 0.0));
    pItem->AddController(pEntry);
    // Prepare empties the added list and collects the entry controller's instance into it, so a
    // feeder has to add its own afterwards; fed earlier, its instance would be lost.
    pItem->Prepare(nullptr);
    // Row-major, so the translation (10, 5, 0) stands at indices 3, 7 and 11.
    const S3DInstanceMatrix fed = {{1, 0, 0, 10, 0, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1}};
    const S3DInstanceColorPair fedColor = {0x80FF0000u, 0x00000010u};
    static_cast<S3DInstancingItemInterface*>(pItem)->AddInstances(&fed, &fedColor, 1, nullptr);

    MmRecorder rc;
    pItem->Render(nullptr, &rc, 0, 0);
    // The vectors given to glm::mat3 are columns, that is, the images of the x, y and z axes.
    const glm::mat3 zoom(glm::vec3(2, 0, 0), glm::vec3(0, 1, 0), glm::vec3(0, 0, 1));
    // The two persistent instances at x 1 and 2, then the entry's at 20, then the fed one at (10,
    // 5). All four are zoomed, so the item's zoom also reaches instances that come from outside.
    const std::vector<std::vector<Vec>> expected = {
        MmExpectedTriangle(zoom, {1, 0, 0}),
        MmExpectedTriangle(zoom, {2, 0, 0}),
        MmExpectedTriangle(zoom, {20, 0, 0}),
        MmExpectedTriangle(zoom, {10, 5, 0}),
    };
    ASSERT_EQ(rc.m_drawn.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        MmExpectNear(rc.m_drawn[i], expected[i]);
    }
    ASSERT_EQ(rc.m_instances.size(), 4u);
    // Index 3 is the fed instance; its colour pair must arrive unchanged beside its matrix.
    EXPECT_EQ(rc.m_instances[3].nMultiply, 0x80FF0000u);
    EXPECT_EQ(rc.m_instances[3].nAdd, 0x10u);

    // The added instances live for one frame; the entry's comes back.
    pItem->Prepare(nullptr);
    rc.Reset();
    pItem->Render(nullptr, &rc, 0, 0);
    // Two persistent instances and the entry's one; the fed instance went when Prepare emptied the
    // added list.
    EXPECT_EQ(rc.m_drawn.size(), 3u);
    // Feeders past the instance store's limit are dropped for the frame.
    pItem->GetInstancingData().m_nAddedLimit = 2;
    static_cast<S3DInstancingItemInterface*>(pItem)->AddInstances(&fed, &fedColor, 1, nullptr);
    static_cast<S3DInstancingItemInterface*>(pItem)->AddInstances(&fed, &fedColor, 1, nullptr);
    rc.Reset();
    pItem->Render(nullptr, &rc, 0, 0);
    EXPECT_EQ(rc.m_drawn.size(), 4u);
}

TEST(S3DMultiModelSerializer, CullingMarginGrowsWithTheLargestZoom) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    // the arm triangle's box is (0, 0, 0) to (1, 1, 0): diagonal sqrt 2
    const float d = std::sqrt(2.0f);
    struct Case {
        S3DVector zoom;
        double offset;
        float margin;
    };
    // The margin is twice the largest zoom of the three axes times the box's diagonal, plus the
    // offset. A zoom of (0.1, 3, 0.1) gives 2 x 3 x 1.414 = 8.49, and 0.5 with an offset of 1.5
    // gives 1.414 + 1.5 = 2.91. The large zoom moves between axes so that a test of x alone would
    // fail.
    const Case cases[] = {
        {{1, 1, 1}, 0.0, 2 * d},
        {{0.1, 3, 0.1}, 0.0, 6 * d},
        {{0.1, 0.1, 4}, 0.0, 8 * d},
        {{0.5, 0.5, 0.5}, 1.5, d + 1.5f},
    };
    for (const Case& c : cases) {
        pItem->SetVector(MM::propInstanceZoom, c.zoom);
        pItem->SetReal(MM::propCullingOffset, c.offset);
        EXPECT_NEAR(pItem->GetCullingMargin(), c.margin, 1e-5f) << c.zoom.y << " " << c.zoom.z;
    }

    // With "by_z" and near z 20, an instance at z is drawn when z is at
    // least 20 - margin: only the large zoom reaches z = 10.
    pItem->SetReal(MM::propCullingOffset, 0.0);
    pItem->SetString(MM::propCullingMethod, u"by_z");
    pItem->SetReal(MM::propCullingNearZ, 20.0);
    const std::vector<uint8_t> one = MmInstanceValue({0.0f});
    pItem->SetValue(MM::propInstancing, one.data(), uint32_t(one.size()));
    // A reference to the stored matrix itself, taken after SetValue has filled the list, so the
    // loop below can move the instance without a new value; index 11 is its z translation.
    auto& m = pItem->GetInstancingData().m_matrices[0].m;
    struct Drawn {
        S3DVector zoom;
        float z;
        bool bDrawn;
    };
    // The margin lowers the near limit of 20. A zoom of 0.1 gives 0.28 and a limit of 19.72, so z
    // = 10 is dropped; 4 gives 11.31 and 8.69, so 10 is drawn and 8.6 is not; 1 gives 2.83 and
    // 17.17, so 17.2 is drawn and 17.1 is not.
    const Drawn draws[] = {
        {{0.1, 0.1, 0.1}, 10.0f, false},
        {{0.1, 4, 0.1}, 10.0f, true},  // margin 8 sqrt 2 > 10
        {{0.1, 4, 0.1}, 20.0f - 11.4f, false},
        {{1, 1, 1}, 20.0f - 2.8f, true},
        {{1, 1, 1}, 20.0f - 2.9f, false},
        {{1, 1, 1}, 20000.0f, false},  // past far z + margin
    };
    for (const Drawn& c : draws) {
        pItem->SetVector(MM::propInstanceZoom, c.zoom);
        m[11] = c.z;
        MmRecorder rc;
        pItem->Render(nullptr, &rc, 0, 0);
        EXPECT_EQ(rc.m_drawn.size(), c.bDrawn ? 1u : 0u) << c.zoom.y << " " << c.z;
    }
}

TEST(S3DMultiModelSerializer, SortingDrawsTheVisibleListFarToNear) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    pItem->SetString(MM::propSortingMethod, u"all_items");
    const std::vector<uint8_t> value = MmInstanceValue({1.0f, 2.0f, 3.0f});
    pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size()));
    // The depths are in no order, neither rising nor falling, so the list order and its reverse
    // both fail the checks below.
    const float z[3] = {5.0f, 50.0f, 20.0f};
    for (int i = 0; i < 3; ++i) {
        pItem->GetInstancingData().m_matrices[i].m[11] = z[i];
    }
    MmRecorder rc;
    pItem->Render(nullptr, &rc, 0, 0);
    ASSERT_EQ(rc.m_instances.size(), 3u);
    // Each instance kept its x, which tells them apart: z 50 belongs to x = 2, z 20 to x = 3 and z
    // 5 to x = 1.
    EXPECT_EQ(rc.m_instances[0].o[0], 2.0);
    EXPECT_EQ(rc.m_instances[1].o[0], 3.0);
    EXPECT_EQ(rc.m_instances[2].o[0], 1.0);
}

// Particles become added instances: without orientation axis-aligned and
// scaled by their size, with the matrix hand-off the record's matrix at its
// first position.
TEST(S3DMultiModelSerializer, ParticlesBecomeInstances) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    // The particle side sees an item only through the RenderTarget interface, so the test reaches
    // it by the same run-time cast from the object base.
    auto* pTarget = vslDynamicCast<S3DParticleSerializer::RenderTarget>(
        static_cast<SSystem::SObject*>(static_cast<SC::ItemSerializer*>(pItem)));
    ASSERT_NE(pTarget, nullptr);
    EXPECT_TRUE(pTarget->WantsMatrices());
    EXPECT_EQ(pTarget->GetFrameCount(), 1);
    // Starts at a value other than zero, to show that the call writes 0 even though it returns
    // false.
    double rLength = 3.0;
    EXPECT_FALSE(pTarget->GetAnimationLength(rLength));
    EXPECT_EQ(rLength, 0.0);

    pItem->Prepare(nullptr);
    const S3DParticleVector4 positions[2] = {{1, 2, 3, 0}, {-4, 0, 1, 0}};
    const float sizes[2] = {2.5f, 0.5f};
    pTarget->AddParticles(2, positions, nullptr, nullptr, sizes, nullptr);
    MmRecorder rc;
    pItem->Render(nullptr, &rc, 0, 0);
    ASSERT_EQ(rc.m_drawn.size(), 2u);
    // The size becomes a uniform scale and the position the translation: the corner (1, 0, 0) of
    // the first particle lands at (3.5, 2, 3).
    MmExpectNear(rc.m_drawn[0], MmExpectedTriangle(glm::mat3(2.5f), {1, 2, 3}));
    MmExpectNear(rc.m_drawn[1], MmExpectedTriangle(glm::mat3(0.5f), {-4, 0, 1}));
    // No colours were passed with the particles, and the instances then get opaque white and
    // nothing added.
    EXPECT_EQ(rc.m_instances[0].nMultiply, 0xFFFFFFFFu);
    EXPECT_EQ(rc.m_instances[0].nAdd, 0u);

    // Prepare empties the added list, so the two particles from before do not show up beside the
    // one added next.
    pItem->Prepare(nullptr);
    // The record names position 1, so the matrix is placed at (-4, 0, 1) and not at the first
    // element of the array.
    const S3DParticleIndexRecord indices[1] = {{1, 1, 7}};
    S3DParticleMatrix turn = {};
    turn.m[0][1] = -1.0f;  // x <- -y, y <- x
    turn.m[1][0] = 1.0f;
    turn.m[2][2] = 1.0f;
    pTarget->AddParticleMatrices(1, positions, indices, nullptr, nullptr, &turn);
    rc.Reset();
    pItem->Render(nullptr, &rc, 0, 0);
    ASSERT_EQ(rc.m_drawn.size(), 1u);
    // The same turn as columns: x goes to y and y to -x, so the corner (1, 0, 0) lands at (-4, 1,
    // 1).
    const glm::mat3 r(glm::vec3(0, 1, 0), glm::vec3(-1, 0, 0), glm::vec3(0, 0, 1));
    MmExpectNear(rc.m_drawn[0], MmExpectedTriangle(r, {-4, 0, 1}));

    // The world-to-local map inverts the item's transform.
    pItem->SetVector(SC::CommonSerializer::propPosition, S3DVector(3.0, 0.0, 0.0));
    S3DMatrix W;
    S3DVector w;
    pTarget->GetWorldToLocal(W, w);
    // With the item at x = 3, the world's origin lies at -3 in the item's own space.
    EXPECT_NEAR(w.x, -3.0, 1e-12);
}

// Runs of consecutive meshes whose materials meet the mask, each drawn with
// every set.
TEST(S3DMultiModelSerializer, MaterialMaskDrawsRunsOfMeshes) {
    MmRig rig;
    auto* pModel = new S3DModelBuffer();
    S3DMaterial* pA = new S3DMaterial();
    S3DMaterial* pB = new S3DMaterial();
    S3DSurfaceAttribute a;
    // Each material has one flag bit of its own, so a mask can pick either of them or, with 0x4,
    // neither.
    a.nFlags = 0x1;
    pA->SetSurfaceAttribute(a);
    a.nFlags = 0x2;
    pB->SetSurfaceAttribute(a);
    pModel->m_materialLibrary.AddMaterial(u"a", pA);
    pModel->m_materialLibrary.AddMaterial(u"b", pB);
    const uint32_t idx[3] = {0, 1, 2};
    // Four meshes set 10 apart with materials a, a, b, a, so mesh 2 breaks the meshes of material
    // a into two runs, and the first vertex's x tells which mesh was drawn.
    for (int i = 0; i < 4; ++i) {
        const float x = float(i * 10);
        const S3DFloatVector4 p[3] = {{x, 0, 0, 0}, {x + 1, 0, 0, 0}, {x, 1, 0, 0}};
        pModel->AddIndexedTriangleList(i == 2 ? pB : pA, 0, 1, 3, p, nullptr, nullptr, nullptr,
                                       idx);
    }
    rig.composition.GetCompositionInfo()->m_resources.AddResource(
        u"runs", static_cast<S3DRenderBufferInterface*>(pModel));
    MM* pItem = rig.Add<MM>(u"mm");
    pItem->SetString(S3DDynamicModelSerializer::propModel, u"runs");
    const std::vector<uint8_t> value = MmInstanceValue({0.0f, 100.0f});
    // The second instance is 100 to the right, farther than the model is wide, so each x below
    // names one mesh of one instance.
    pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size()));
    struct Case {
        uint64_t mask;
        uint32_t first;
        int32_t end;
        std::vector<float> firstX;  // first vertex x of each drawn mesh, in order
    };
    // Mask 0 takes every mesh as a single run. With 0x1 the runs are meshes 0 to 1 and mesh 3, and
    // each run goes through all instances before the next begins: 0, 10, 100, 110, then 30, 130.
    // An end of -1 means up to the last mesh; otherwise the end is not included, so 1 to 3 covers
    // meshes 1 and 2, of which only 1 has the flag.
    const Case cases[] = {
        {0, 0, -1, {0, 10, 20, 30, 100, 110, 120, 130}},
        {0x1, 0, -1, {0, 10, 100, 110, 30, 130}},
        {0x2, 0, -1, {20, 120}},
        {0x1, 1, 3, {10, 110}},
        {0x4, 0, -1, {}},
    };
    for (const Case& c : cases) {
        pItem->m_materialMask = c.mask;
        pItem->m_firstMesh = c.first;
        pItem->m_endMesh = c.end;
        MmRecorder rc;
        pItem->Render(nullptr, &rc, 0, 0);
        std::vector<float> xs;
        for (const auto& v : rc.m_drawn) {
            xs.push_back(v[0][0]);
        }
        EXPECT_EQ(xs, c.firstX) << c.mask << " " << c.first;
    }
}

TEST(S3DMultiModelSerializer, CollisionOncePerInstance) {
    MmRig rig;
    MM* pItem = rig.AddShowing(u"mm");
    const std::vector<uint8_t> value = MmInstanceValue({0.0f, 5.0f});
    pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size()));
    // Prepare comes before the feed, since it empties the added list that the third instance goes
    // into.
    pItem->Prepare(nullptr);
    const S3DInstanceMatrix fed = {{1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    const S3DInstanceColorPair white = {0xFFFFFFFFu, 0};
    pItem->AddInstances(&fed, &white, 1, nullptr);
    pItem->SetInteger(S3DDynamicModelSerializer::propColliderFlag, 0x5);
    // Runs once with the shown model used as it is and once with a collider built for the item;
    // both must give the same shapes, flags and contact.
    for (const bool bOwnCollider : {false, true}) {
        SCOPED_TRACE(bOwnCollider);
        pItem->SetCollisionSource(pItem->GetShownModel(), bOwnCollider);
        ASSERT_EQ(pItem->m_collisionBuilt, bOwnCollider);
        S3DCollision target;
        pItem->RenderCollisionShape(nullptr, &target);
        // The model's one shape is entered for each instance: two persistent and one added.
        EXPECT_EQ(target.GetShapes().size(), 3u);
        // The collider flag sits in the target's group bits from bit 21 upwards, so the shift
        // brings 0x5 back.
        EXPECT_EQ(target.m_groups >> 21, 0x5u);
        // the third instance's triangle reaches x = 10.5
        S3DCollisionContact contact;
        // The point is (0.25, 0.25) inside the fed instance's triangle, which starts at x = 10.
        // The persistent ones at 0 and 5 end at x = 1 and 6, so a hit can only come from the added
        // instance.
        const double centre[3] = {10.25, 0.25, 0.0};
        EXPECT_TRUE(target.IsSphereColliding(centre, 0.1f, &contact));
    }
    // Without a collision model nothing.
    pItem->SetCollisionSource(nullptr, false);
    S3DCollision target;
    pItem->RenderCollisionShape(nullptr, &target);
    EXPECT_TRUE(target.GetShapes().empty());
}

TEST(S3DMultiModelSerializer, KindRowsAndPages) {
    // Created by its registered class name, so the test also covers the registration; the casts
    // after it check that the run-time type information leads to the base item and to both
    // interfaces.
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DMultiModelSerializer");
    auto* pItem = vslDynamicCast<MM>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_NE(vslDynamicCast<S3DDynamicModelSerializer>(pObject), nullptr);
    EXPECT_NE(vslDynamicCast<S3DInstancingItemInterface>(pObject), nullptr);
    EXPECT_NE(vslDynamicCast<S3DParticleSerializer::RenderTarget>(pObject), nullptr);
    EXPECT_EQ(std::u16string(pItem->GetTypeKey()), u"multi_model");
    EXPECT_NE(pItem->m_flags & s3dItemPrepare, 0u);
    EXPECT_NE(pItem->m_drawLayerMask & (1u << s3dLayerPrerender), 0u);
    const char16_t* const keys[8] = {u"instancing",     u"instance_rotate", u"instance_zoom",
                                     u"sorting_method", u"culling_method",  u"culling_near_z",
                                     u"culling_far_z",  u"culling_offset"};
    // The item's own rows have to be numbered without gaps from propInstancing, in the order of
    // this key list.
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(pItem->FindProperty(keys[i]), MM::propInstancing + i);
    }
    EXPECT_EQ(pItem->FindProperty(u"vdraw_target"), S3DDynamicModelSerializer::propVariantTarget);
    // The inherited row is still found by its key, because the base class's numbering is kept, but
    // it is not available on this item.
    EXPECT_FALSE(pItem->IsPropertyAvailable(S3DDynamicModelSerializer::propVariantTarget));
    EXPECT_FALSE(pItem->IsPropertyAvailable(SC::ItemCommonSerializer::propFreeToon));
    EXPECT_TRUE(pItem->IsPropertyAvailable(MM::propCullingOffset));
    EXPECT_EQ(std::u16string(pItem->GetPageName(3)), u"複数描画");
    EXPECT_EQ(std::u16string(pItem->GetPageName(1)), u"モデル設定");
    // A null name after the last page marks the end of the pages.
    EXPECT_EQ(pItem->GetPageName(4), nullptr);
    EXPECT_EQ(std::u16string(pItem->GetString(MM::propSortingMethod)), u"no_sorting");
    EXPECT_EQ(std::u16string(pItem->GetString(MM::propCullingMethod)), u"no_culling");
    pItem->SetString(MM::propCullingMethod, u"by_frustum");
    // Keys are matched with their case, so "By_z" is not "by_z", and a key that is not known
    // leaves the earlier setting in place.
    pItem->SetString(MM::propCullingMethod, u"By_z");  // unknown: unchanged
    EXPECT_EQ(std::u16string(pItem->GetString(MM::propCullingMethod)), u"by_frustum");
    EXPECT_EQ(pItem->GetReal(MM::propCullingFarZ), 10000.0);
    pItem->SetReal(MM::propCullingOffset, 0.25);
    // Other items get the culling settings through this pointer, which leads to the item's own
    // instancing data and not to a copy, so changes made later are seen through it.
    EXPECT_EQ(pItem->GetVariantCulling(), &pItem->GetInstancingData());
    EXPECT_EQ(pItem->GetVariantCullingOffset(), 0.25f);
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(pItem->ListChoices(MM::propSortingMethod, choices));
    ASSERT_EQ(choices.GetLength(), 3u);
    EXPECT_EQ(choices[1]->CompareText(u"only_transparenct"), 0);
    // a rotation of a quarter turn about z reads back
    S3DMatrix turn;
    // Sine 1 and cosine 0, the quarter turn given directly and so without rounding from sin and
    // cos.
    turn.SetAxisRotation(1.0, 0.0, S3DVector(0.0, 0.0, 1.0));
    pItem->SetMatrix(MM::propInstanceRotate, turn);
    const S3DMatrix back = pItem->GetMatrix(MM::propInstanceRotate);
    // For a turn about z this element holds the sine, so it also shows whether the sign survived
    // being set and read back.
    EXPECT_NEAR(back.m[0][1], turn.m[0][1], 1e-12);
    // the instance list as text and back
    const std::vector<uint8_t> value = MmInstanceValue({4.0f});
    pItem->SetValue(MM::propInstancing, value.data(), uint32_t(value.size()));
    MM other;
    other.SetString(MM::propInstancing, pItem->GetString(MM::propInstancing));
    EXPECT_EQ(other.GetInstancingData().GetCount(), 1u);
    // Called without a buffer, GetValue returns the size it needs, and the vector is made that
    // long. For one instance this is 16 + 4 + 72 = 92 bytes, as the second call confirms.
    std::vector<uint8_t> out(other.GetValue(nullptr, 0, MM::propInstancing));
    EXPECT_EQ(other.GetValue(out.data(), uint32_t(out.size()), MM::propInstancing), 92u);
    EXPECT_EQ(out, value);
    // The item came from CreateObject and was never added to a composition, so the test has to
    // free it.
    delete pItem;
}

// The dynamic model item's "vdraw_target" lists the multi-model items.
TEST(S3DMultiModelSerializer, VariantTargetChoicesListMultiModels) {
    MmRig rig;
    auto* pPlain = rig.Add<S3DDynamicModelSerializer>(u"plain");
    rig.Add<MM>(u"m1");
    rig.Add<S3DDynamicModelSerializer>(u"other");
    rig.Add<MM>(u"m2");
    SSystem::SObjectArray<SSystem::SString> choices;
    // Plain dynamic model items are left out of the choices even though the multi-model item is
    // derived from them; those that remain come in the order of the composition.
    EXPECT_TRUE(pPlain->ListChoices(S3DDynamicModelSerializer::propVariantTarget, choices));
    ASSERT_EQ(choices.GetLength(), 2u);
    EXPECT_EQ(choices[0]->CompareText(u"m1"), 0);
    EXPECT_EQ(choices[1]->CompareText(u"m2"), 0);
}

// A dynamic model item naming the multi-model item is drawn there once as a
// variant, with or without instances, and is forgotten after the draw.
TEST(S3DMultiModelSerializer, VariantsAreDrawnOnceAfterTheInstances) {
    MmRig rig;
    MM* pTarget = rig.AddShowing(u"mm");
    auto* pVariant = rig.Add<S3DDynamicModelSerializer>(u"v");
    pVariant->SetString(S3DDynamicModelSerializer::propModel, u"arm");
    // An offset that no instance uses, so the variant's triangle can be told from theirs.
    pVariant->SetVector(SC::CommonSerializer::propPosition, S3DVector(7.0, 0.0, 0.0));
    pVariant->SetString(S3DDynamicModelSerializer::propVariantTarget, u"mm");
    ASSERT_EQ(pVariant->GetVariantTarget(), static_cast<SC::ItemSerializer*>(pTarget));
    // The run without instances has to come first, because the persistent list set in the second
    // run stays with the item.
    for (const bool bInstances : {false, true}) {
        SCOPED_TRACE(bInstances);
        if (bInstances) {
            const std::vector<uint8_t> one = MmInstanceValue({-3.0f});
            pTarget->SetValue(MM::propInstancing, one.data(), uint32_t(one.size()));
        }
        // The variant draws nothing here: its pre-render pass only enters it with the target,
        // which draws it during its own Render.
        pVariant->OnLayerPass(nullptr, s3dLayerPrerender);
        ASSERT_EQ(pTarget->GetVariantCount(), 1u);
        MmRecorder rc;
        pTarget->Render(nullptr, &rc, 0, 0);
        ASSERT_EQ(rc.m_drawn.size(), bInstances ? 2u : 1u);
        // The variant comes last, after any instances, and at its own position: neither the
        // target's instance list nor its transform moves it.
        MmExpectNear(rc.m_drawn.back(), MmExpectedTriangle(glm::mat3(1.0f), {7, 0, 0}));
        // The target forgets its variants after a draw; otherwise the second run would find two
        // entered where it expects one.
        EXPECT_EQ(pTarget->GetVariantCount(), 0u);
    }
}

// Read by the composition loader: the rows restored, a multi-instance item
// feeding it, and written back with the same instance list.
TEST(S3DMultiModelSerializer, ReadAndWrittenByTheLoader) {
    // This item only serves to turn the binary list into the text form that goes into the
    // document, so the test does not spell out that format itself.
    MM source;
    const std::vector<uint8_t> value = MmInstanceValue({1.0f, 2.0f});
    source.SetValue(MM::propInstancing, value.data(), uint32_t(value.size()));
    const std::string text =
        "<composition><children>"
        "<multi_model id=\"mm\"><instancing value=\"" +
        composer_test::Narrow(source.GetString(MM::propInstancing)) +
        "\"/><instance_zoom value=\"2 2 2\"/><sorting_method value=\"all_items\"/>"
        "<culling_method value=\"by_z\"/><culling_far_z value=\"500\"/>"
        "<culling_offset value=\"0.25\"/></multi_model>"
        "<multi_instance id=\"f\"><instancing_target value=\"mm\"/></multi_instance>"
        "</children></composition>";
    // The parsed document stays in a local because the loader reads from an element inside it.
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    auto* pItem = vslDynamicCast<MM>(pComposition->FindItem(u"mm"));
    ASSERT_NE(pItem, nullptr);
    EXPECT_EQ(pItem->GetInstancingData().GetCount(), 2u);
    // The instance list holds 1 at this place; the 2 comes from the instance_zoom row, which is
    // worked into the stored matrix. The list written back further down is still the one that was
    // read, without the zoom.
    EXPECT_EQ(pItem->GetInstancingData().m_matrices[1].m[0], 2.0f);  // own x zoom
    EXPECT_EQ(std::u16string(pItem->GetString(MM::propSortingMethod)), u"all_items");
    EXPECT_EQ(std::u16string(pItem->GetString(MM::propCullingMethod)), u"by_z");
    EXPECT_EQ(pItem->GetReal(MM::propCullingFarZ), 500.0);
    EXPECT_EQ(pItem->GetReal(MM::propCullingOffset), 0.25);
    auto* pFeeder = vslDynamicCast<S3DMultiInstanceSerializer>(pComposition->FindItem(u"f"));
    ASSERT_NE(pFeeder, nullptr);
    SSystem::SObjectArray<SSystem::SString> targets;
    // The loaded multi-instance item must find the multi-model item as a possible target, which
    // shows that both ended up in one composition.
    pFeeder->ListChoices(S3DMultiInstanceSerializer::propInstancingTarget, targets);
    ASSERT_EQ(targets.GetLength(), 1u);
    EXPECT_EQ(targets[0]->CompareText(u"mm"), 0);

    SSystem::SXMLDocument out;
    ASSERT_EQ(pComposition->WriteDocument(out), 0);
    const std::string written = composer_test::XmlText(out);
    // The item is written under its type key with its id, and the instance text has to match the
    // source's character for character.
    EXPECT_NE(written.find("<multi_model id=\"mm\">"), std::string::npos) << written;
    EXPECT_NE(written.find(composer_test::Narrow(source.GetString(MM::propInstancing))),
              std::string::npos);
}

}  // namespace
