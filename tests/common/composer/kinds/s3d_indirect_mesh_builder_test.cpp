// The indirect mesh builder: a composition with one mesh buffer item and
// two builders, each with a mesh controller that writes one triangle. The
// target's buffer is played into a sink that places every vertex by the
// transformation it was drawn with, so the copies are checked where they
// land, against the builders' transforms written out here with glm.
#include "common/composer/kinds/s3d_indirect_mesh_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using MB = S3DMeshBufferItemSerializer;
using IMB = S3DIndirectMeshBuilderSerializer;

// Writes the triangle (0,0,0), (1,0,0), (0,1,0) and counts the layer
// passes it is given.
class ImbTriangleController : public MB::MeshController {
public:
    ImbTriangleController() : MeshController(u"test_imb_triangle") {
        // The pass counts in the tests rest on this flag: it asks for the layer pass callback that
        // fills m_layers.
        SetCallbackFlags(callbackLayerPass);
    }
    // Notes the item before it asks for space, so m_pBuiltInto shows that the controller was
    // called even if the allocation is refused. A null m_pBuiltInto therefore means that no build
    // was ever attempted through this controller.
    void BuildMesh(S3DScene*, SSystem::SObject* pItem, S3DVertexBufferInterface* pBuffer) override {
        m_pBuiltInto = pItem;
        S3DPrimitiveArraySet a;
        // A nonzero result means the buffer gave no space; the triangle is then dropped and
        // nothing is committed.
        if (pBuffer->AllocatePrimitiveBuffer(&a, 4, 3, 3) != 0) {
            return;
        }
        const float corners[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        for (uint32_t v = 0; v < 3; ++v) {
            a.pPositions[v] = S3DFloatVector4{corners[v][0], corners[v][1], corners[v][2], 1.0f};
            a.pIndices[v] = v;
        }
        // The kind and both counts repeat those of the allocation, so exactly what was reserved
        // and filled above is committed.
        pBuffer->CommitPrimitiveBuffer(nullptr, 0, 4, &a, 3, 3);
    }
    void OnLayerPass(S3DScene*, int32_t nLayer, SC::ItemSerializer*) override {
        // Passes are recorded whatever the layer, including those in which the builder adds no
        // mesh, so the list length tells how often the controller was reached.
        m_layers.push_back(nLayer);
    }
    SSystem::SObject* m_pBuiltInto = nullptr;
    std::vector<int32_t> m_layers;
};

// Places every vertex it is given by the current transformation.
class ImbPlacingSink : public S3DTest::RecordingContext {
public:
    // Collects the placed vertices in vertex order and ignores the indices. This gives whole
    // triangles because each one is written with its own three vertices, indexed 0, 1, 2.
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override {
        // The matrix is read row by row: m[i * 3] to m[i * 3 + 2] make component i, then o[i] is
        // added. With an identity matrix and o = (4, 0, 0), the vertex (1, 0, 0) lands at (5, 0,
        // 0).
        double m[9];
        double o[3];
        GetMatrixTransformation(m, o, nullptr, nullptr);
        for (uint32_t v = 0; v < nVertices; ++v) {
            const double x[3] = {pPositions[v].x, pPositions[v].y, pPositions[v].z};
            glm::dvec3 r;
            for (int i = 0; i < 3; ++i) {
                r[i] = m[i * 3] * x[0] + m[i * 3 + 1] * x[1] + m[i * 3 + 2] * x[2] + o[i];
            }
            m_vertices.push_back(r);
        }
        // The call is passed on with its arguments unchanged, so the base context handles the
        // original vertices and not the placed ones.
        return RecordingContext::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices,
                                                         nVertices, pPositions, pNormals,
                                                         pTexCoords, pColors, pIndices);
    }
    std::vector<glm::dvec3> m_vertices;
};

S3DMatrix ImbRotation(double rDegrees, const S3DVector& axis) {
    S3DMatrix m;
    const double a = rDegrees * M_PI / 180.0;
    // The sine goes before the cosine in this call; swapping them would turn 0 degrees into a
    // quarter turn.
    m.SetAxisRotation(std::sin(a), std::cos(a), axis);
    return m;
}

// The affine map of an item's placement: translation . rotation . zoom.
glm::dmat4 ImbPlacement(const S3DVector& position, const S3DMatrix& rotation,
                        const S3DVector& zoom) {
    glm::dmat4 g(1.0);
    const double z[3] = {zoom.x, zoom.y, zoom.z};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm indexes by column first while S3DMatrix indexes by row first, hence [c][r]
            // against [r][c]. Scaling column c by z[c] applies the zoom before the rotation: with
            // no rotation and zoom (2, 2, 0.5), the point (1, 0, 0) goes to (2, 0, 0).
            g[c][r] = rotation.m[r][c] * z[c];
        }
    }
    // Column 3 of a glm matrix holds the translation. It is set after the 3x3 part and is not
    // scaled by the zoom.
    g[3][0] = position.x;
    g[3][1] = position.y;
    g[3][2] = position.z;
    return g;
}

struct ImbPlace {
    S3DVector position;
    double rDegrees;  // about y
    // Unit zoom by default, so a place can be written with just a position and an angle.
    S3DVector zoom{1.0, 1.0, 1.0};
};

// A composition with the mesh buffer "t" and the builders "a" and "b".
struct ImbRig {
    SC::Composition composition;
    MB* pTarget = new MB();
    IMB* pA = new IMB();
    IMB* pB = new IMB();
    ImbTriangleController* pMeshA = new ImbTriangleController();
    ImbTriangleController* pMeshB = new ImbTriangleController();

    ImbRig() {
        // The items join the composition before their paths are set, because a path can only be
        // followed from an item that is already in one.
        EXPECT_TRUE(composition.AddItem(&composition, pTarget, u"t"));
        EXPECT_TRUE(composition.AddItem(&composition, pA, u"a"));
        EXPECT_TRUE(composition.AddItem(&composition, pB, u"b"));
        pA->AddController(pMeshA);
        pB->AddController(pMeshB);
        // Controllers are applied once here, and Frame() does not repeat it.
        pA->ApplyControllers(0.0, 0);
        pB->ApplyControllers(0.0, 0);
        // Setting the path resolves it at once, so the rig leaves this constructor with both
        // builders linked and no separate LinkReferences call.
        pA->SetString(IMB::propMeshTarget, u"t");
        pB->SetString(IMB::propMeshTarget, u"t");
    }
    // Works for the target and the builders alike. The angle is always taken about the y axis,
    // which ImbPlacement callers must match when they work out the expected result.
    static void Place(SC::ItemSerializer* p, const ImbPlace& place) {
        p->SetVector(SC::CommonSerializer::propPosition, place.position);
        p->SetMatrix(SC::CommonSerializer::propRotation,
                     ImbRotation(place.rDegrees, S3DVector(0.0, 1.0, 0.0)));
        p->SetVector(SC::CommonSerializer::propZoom, place.zoom);
    }
    // One frame: the target's pre-render step, then the "prerender" passes
    // of the target and the builders.
    void Frame() {
        // Has to come first: it empties the dynamic buffer of the last frame's meshes, and the
        // passes below then append to it. Without it a second frame would pile two more triangles
        // onto the first two.
        pTarget->Prepare(nullptr);
        pTarget->OnLayerPass(nullptr, s3dLayerPrerender);
        // Pass order decides buffer order, so the tests can take triangle 0 as the copy of a and
        // triangle 1 as the copy of b.
        pA->OnLayerPass(nullptr, s3dLayerPrerender);
        pB->OnLayerPass(nullptr, s3dLayerPrerender);
    }
    // The triangles of the target's buffer in the target's frame, in the
    // order they were built (the buffer may join them into fewer meshes).
    std::vector<std::vector<glm::dvec3>> Meshes() {
        // A fresh sink for each call, so vertices from an earlier playback are not counted again.
        ImbPlacingSink sink;
        pTarget->GetVertexBuffer().RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr);
        std::vector<std::vector<glm::dvec3>> r;
        // Cutting by three vertices makes the result a count of triangles, however the buffer
        // joined them. The bound keeps a broken tail from being read: 7 vertices give triangles at
        // 0 and 3, and the leftover one fails the check below.
        for (size_t i = 0; i + 3 <= sink.m_vertices.size(); i += 3) {
            r.push_back({sink.m_vertices[i], sink.m_vertices[i + 1], sink.m_vertices[i + 2]});
        }
        EXPECT_EQ(sink.m_vertices.size() % 3, 0u);
        return r;
    }
};

// The world position of the local point under the item's world transform.
glm::dvec3 ImbWorld(SC::ItemSerializer* pItem, const glm::dvec3& local) {
    S3DMatrix m;
    S3DVector p;
    // The matrix must already include the zoom, since only m and p are used to place the point.
    pItem->GetTransform(m, p);
    const S3DVector w = m * S3DVector(local.x, local.y, local.z) + p;
    return {w.x, w.y, w.z};
}

// Vertices are floats, and a copy joined to an earlier mesh is carried into
// that mesh's frame in single precision.
void ImbExpectNear(const glm::dvec3& a, const glm::dvec3& b) {
    // The tolerance is absolute and per component. Floats near 4 are about 5e-7 apart, so 1e-5
    // leaves room for several rounding steps while still catching a wrong placement.
    EXPECT_NEAR(a.x, b.x, 1e-5);
    EXPECT_NEAR(a.y, b.y, 1e-5);
    EXPECT_NEAR(a.z, b.z, 1e-5);
}

// Same corners in the same order as ImbTriangleController writes them; the comparisons go index by
// index, so the two lists must change together.
const glm::dvec3 kImbCorners[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

// The copy of a builder: its corners in the target's frame, from glm.
std::vector<glm::dvec3> ImbExpectedCopy(const glm::dmat4& target, const glm::dmat4& builder) {
    std::vector<glm::dvec3> r;
    // Read from the right: the builder's placement takes a corner to the world, and the inverse of
    // the target's takes it into the target's frame. The target's zoom must have no zero
    // component, or there is no inverse.
    const glm::dmat4 rel = glm::inverse(target) * builder;
    for (const glm::dvec3& c : kImbCorners) {
        r.push_back(glm::dvec3(rel * glm::dvec4(c, 1.0)));
    }
    return r;
}

void ImbExpectCopy(const std::vector<glm::dvec3>& mesh, const std::vector<glm::dvec3>& expected) {
    // A fatal failure here leaves only this helper, not the calling test; it keeps the loop from
    // indexing past the shorter list.
    ASSERT_EQ(mesh.size(), expected.size());
    for (size_t i = 0; i < mesh.size(); ++i) {
        SCOPED_TRACE(i);
        ImbExpectNear(mesh[i], expected[i]);
    }
}

TEST(S3DIndirectMeshBuilder, NewItem) {
    IMB item;
    EXPECT_STREQ(item.GetClassName(), "MirelGL::S3DIndirectMeshBuilderSerializer");
    EXPECT_TRUE(item.IsKindOf(&SC::ItemBasicSerializer::m_RuntimeClass));
    EXPECT_EQ(std::u16string(item.GetTypeKey()), u"mesh_indirect");
    EXPECT_EQ(item.m_drawLayer, s3dLayerPrerender);
    EXPECT_EQ(std::u16string(item.GetString(SC::ItemCommonSerializer::propItemClass)),
              u"prerender");
    // The count includes inherited properties and must agree with the size of the availability
    // table below, which has one entry per property index.
    EXPECT_EQ(item.GetPropertyCount(), 19);
    EXPECT_EQ(std::u16string(item.GetPropertyKey(IMB::propMeshTarget)), u"mesh_target");
    EXPECT_EQ(item.GetPropertyType(IMB::propMeshTarget), SC::typeString);
    EXPECT_EQ(item.GetPropertyFlags(IMB::propMeshTarget), 0x105u);
    EXPECT_EQ(std::u16string(item.GetPropertyLabel(IMB::propMeshTarget)), u"メッシュ出力先");
    EXPECT_EQ(item.GetPropertyDescription(IMB::propMeshTarget), nullptr);
    EXPECT_EQ(item.FindProperty(u"mesh_target"), IMB::propMeshTarget);
    EXPECT_EQ(std::u16string(item.GetString(IMB::propMeshTarget)), u"");
    // Indexed by property number: 0 to 2, 6, 12 to 14 and 18 are available, the rest are not.
    const bool available[19] = {true,  true,  true, false, false, false, true,  false, false, false,
                                false, false, true, true,  true,  false, false, false, true};
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(item.IsPropertyAvailable(i), available[i]) << i;
    }
    EXPECT_EQ(std::u16string(item.GetPageName(0)), u"基本設定");
    EXPECT_EQ(std::u16string(item.GetPageName(1)), u"メッシュ出力");
    // Asking for the page after the last one gives null, which is how the end of the pages is
    // checked.
    EXPECT_EQ(item.GetPageName(2), nullptr);
    // made by name through the object factory and through the loader
    std::unique_ptr<VSLObject> pMade(
        MGLObject::CreateObject(u"MirelGL::S3DIndirectMeshBuilderSerializer"));
    ASSERT_NE(pMade, nullptr);
    EXPECT_NE(vslDynamicCast<IMB>(pMade.get()), nullptr);
    S3DCompositionLoader loader;
    SC::ItemSerializer* pLoaded = loader.CreateItem(u"mesh_indirect");
    // A non-fatal check, so that the delete below is reached even when the type is wrong.
    EXPECT_NE(vslDynamicCast<IMB>(pLoaded), nullptr);
    delete pLoaded;
}

TEST(S3DIndirectMeshBuilder, BuildsOnlyIntoADynamicMeshBuffer) {
    struct Case {
        const char* name;
        const char16_t* pwszMode;  // null: the target is another builder
        size_t nMeshes;
    };
    const Case cases[] = {
        {"static", u"static", 0},
        {"updatable", u"updatable", 0},
        {"dynamic", u"dynamic", 2},
        {"not a mesh buffer", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImbRig rig;
        if (c.pwszMode != nullptr) {
            rig.pTarget->SetString(MB::propDynamicMesh, c.pwszMode);
        } else {
            // The builders name each other, so both paths resolve to real items that are not mesh
            // buffers. The non-null check below shows that the zero count comes from the kind of
            // target and not from an unresolved path.
            rig.pA->SetString(IMB::propMeshTarget, u"b");
            rig.pB->SetString(IMB::propMeshTarget, u"a");
            EXPECT_NE(rig.pA->GetTarget(), nullptr);
        }
        // Three frames show that a dynamic target holds 2 triangles after each one and not 2, 4,
        // 6, while the build count of a goes up by one per frame to 3.
        for (int f = 0; f < 3; ++f) {
            rig.Frame();
            EXPECT_EQ(rig.Meshes().size(), c.nMeshes);
        }
        EXPECT_EQ(rig.pA->GetBuildCount(), c.nMeshes != 0 ? 3u : 0u);
        // the controllers still get every layer pass
        EXPECT_EQ(rig.pMeshA->m_layers.size(), 3u);
        // The cast goes through ItemSerializer so that both sides are compared as the same SObject
        // base. Null is expected where no build took place.
        EXPECT_EQ(rig.pMeshA->m_pBuiltInto, c.nMeshes != 0
                                                ? static_cast<SSystem::SObject*>(
                                                      static_cast<SC::ItemSerializer*>(rig.pTarget))
                                                : nullptr);
    }
}

TEST(S3DIndirectMeshBuilder, TwoBuildersGiveTwoPlacedCopies) {
    ImbRig rig;
    // Rotation, offset and uneven zoom together make a wrong order of the maps show up. The y
    // values are easy to follow, as turns about y leave them alone: corner (0, 1, 0) of b is at 3
    // + 2 * 1 = 5 in the world, and (5 - (-2)) / 2 = 3.5 in the target's frame.
    const ImbPlace target{{1.0, -2.0, 0.5}, 30.0, {1.0, 2.0, 1.0}};
    const ImbPlace a{{4.0, 0.0, 0.0}, 0.0};
    const ImbPlace b{{0.0, 3.0, -1.0}, 90.0, {2.0, 2.0, 0.5}};
    ImbRig::Place(rig.pTarget, target);
    ImbRig::Place(rig.pA, a);
    ImbRig::Place(rig.pB, b);
    rig.Frame();
    const auto meshes = rig.Meshes();
    // Fatal, because the lines below index both triangles.
    ASSERT_EQ(meshes.size(), 2u);
    auto placement = [](const ImbPlace& p) {
        return ImbPlacement(p.position, ImbRotation(p.rDegrees, S3DVector(0.0, 1.0, 0.0)), p.zoom);
    };
    ImbExpectCopy(meshes[0], ImbExpectedCopy(placement(target), placement(a)));
    ImbExpectCopy(meshes[1], ImbExpectedCopy(placement(target), placement(b)));
    // drawn with the target's own transform, each copy stands at its builder
    for (int i = 0; i < 3; ++i) {
        // A second check that does not use the glm placement: here the items' own GetTransform
        // supplies both sides.
        ImbExpectNear(ImbWorld(rig.pTarget, meshes[0][i]), ImbWorld(rig.pA, kImbCorners[i]));
        ImbExpectNear(ImbWorld(rig.pTarget, meshes[1][i]), ImbWorld(rig.pB, kImbCorners[i]));
    }
    // the next frame writes them again, it does not add to them
    rig.Frame();
    EXPECT_EQ(rig.Meshes().size(), 2u);
}

TEST(S3DIndirectMeshBuilder, MovingTheTargetMovesEveryCopyAndABuilderOnlyItsOwn) {
    ImbRig rig;
    ImbRig::Place(rig.pA, {{4.0, 0.0, 0.0}, 0.0});
    ImbRig::Place(rig.pB, {{0.0, 3.0, 0.0}, 45.0});
    rig.Frame();
    const auto before = rig.Meshes();
    ASSERT_EQ(before.size(), 2u);

    // the target moves by d: both copies move by -d in its frame (and stay
    // where their builders stand)
    const glm::dvec3 d(0.5, 0.0, -2.0);
    // The target has no rotation and unit zoom, so its move shows up as a plain subtraction. The
    // first corner of a goes from (4, 0, 0) to (3.5, 0, 2).
    rig.pTarget->SetVector(SC::CommonSerializer::propPosition, S3DVector(d.x, d.y, d.z));
    rig.Frame();
    const auto moved = rig.Meshes();
    ASSERT_EQ(moved.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        for (int i = 0; i < 3; ++i) {
            ImbExpectNear(moved[k][i], before[k][i] - d);
        }
    }
    for (int i = 0; i < 3; ++i) {
        ImbExpectNear(ImbWorld(rig.pTarget, moved[0][i]), ImbWorld(rig.pA, kImbCorners[i]));
    }

    // builder a moves by e: only its own copy moves
    const glm::dvec3 e(0.0, 1.5, 0.0);
    // SetVector replaces the position, so the old x of 4 is written again and e is added to it,
    // giving (4, 1.5, 0). With the target unrotated and unscaled, the copy shifts by e itself.
    rig.pA->SetVector(SC::CommonSerializer::propPosition, S3DVector(4.0 + e.x, e.y, e.z));
    rig.Frame();
    const auto after = rig.Meshes();
    ASSERT_EQ(after.size(), 2u);
    for (int i = 0; i < 3; ++i) {
        ImbExpectNear(after[0][i], moved[0][i] + e);
        ImbExpectNear(after[1][i], moved[1][i]);
    }
}

TEST(S3DIndirectMeshBuilder, PathResolution) {
    ImbRig rig;
    SSystem::SObject* pTarget = static_cast<SC::ItemSerializer*>(rig.pTarget);
    ASSERT_EQ(rig.pA->GetTarget(), pTarget);
    EXPECT_EQ(rig.pA->GetMeshTarget(), rig.pTarget);
    // Bit 0x2 of the result reports a path that could not be followed; zero here means that the
    // link succeeded.
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x2) & 0x2, 0);

    // a path that names nothing keeps the previous reference and reports 2
    rig.pA->SetString(IMB::propMeshTarget, u"nothing");
    EXPECT_EQ(std::u16string(rig.pA->GetString(IMB::propMeshTarget)), u"nothing");
    EXPECT_EQ(rig.pA->GetTarget(), pTarget);
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x2) & 0x2, 0x2);
    // The same broken path, linked with 0x1 instead of 0x2, does not report the failure.
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x1) & 0x2, 0);
    rig.Frame();
    // Still two triangles: the reference kept from before the bad path goes on being used for
    // building.
    EXPECT_EQ(rig.Meshes().size(), 2u);

    // clearing the path releases the target: the builder adds nothing
    rig.pA->SetString(IMB::propMeshTarget, u"");
    EXPECT_EQ(rig.pA->GetTarget(), nullptr);
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x2) & 0x2, 0);
    rig.Frame();
    // Only the copy of b is left.
    EXPECT_EQ(rig.Meshes().size(), 1u);
    // A null string is accepted like an empty one and leaves the target null.
    rig.pA->SetString(IMB::propMeshTarget, nullptr);
    EXPECT_EQ(rig.pA->GetTarget(), nullptr);

    // without a composition the path is kept and followed at the next link
    IMB loose;
    loose.SetString(IMB::propMeshTarget, u"t");
    EXPECT_EQ(loose.GetTarget(), nullptr);
    EXPECT_FALSE(loose.ResolveTarget());
    IMB* pC = new IMB();
    // The path is set before the item joins the composition, so it can only be stored here; the
    // link step after AddItem is what turns it into a target.
    pC->SetString(IMB::propMeshTarget, u"t");
    EXPECT_EQ(pC->GetTarget(), nullptr);
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pC, u"c"));
    EXPECT_EQ(pC->LinkReferences(&rig.composition, 0x2) & 0x2, 0);
    EXPECT_EQ(pC->GetTarget(), pTarget);

    // the choices are the mesh buffer items only
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(rig.pA->ListChoices(IMB::propMeshTarget, choices));
    // By now the composition holds t, a, b and c, and the three builders are left out of the list.
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(std::u16string(choices.GetAt(0)->GetText()), u"t");
    SSystem::SObjectArray<SSystem::SString> none;
    // Without a composition the call still succeeds and gives an empty list.
    EXPECT_TRUE(loose.ListChoices(IMB::propMeshTarget, none));
    EXPECT_EQ(none.GetLength(), 0u);
}

TEST(S3DIndirectMeshBuilder, HiddenBuilderAddsNothingButItsControllersStillPass) {
    ImbRig rig;
    rig.pA->SetBoolean(SC::CommonSerializer::propVisible, false);
    rig.Frame();
    auto meshes = rig.Meshes();
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(rig.pMeshA->m_layers, std::vector<int32_t>{s3dLayerPrerender});
    EXPECT_EQ(rig.pMeshA->m_pBuiltInto, nullptr);
    // other layers build nothing, and the controllers see them too
    rig.pA->SetBoolean(SC::CommonSerializer::propVisible, true);
    // Empties the buffer of the triangle b left in the frame above. No prerender pass follows
    // before the next check, so 0 shows that the two other layers added nothing.
    rig.pTarget->Prepare(nullptr);
    rig.pA->OnLayerPass(nullptr, s3dLayerPrerender2);
    rig.pA->OnLayerPass(nullptr, s3dLayerStaticItem1);
    EXPECT_EQ(rig.Meshes().size(), 0u);
    // One pass from the hidden frame plus the two just made.
    EXPECT_EQ(rig.pMeshA->m_layers.size(), 3u);
    rig.Frame();
    EXPECT_EQ(rig.Meshes().size(), 2u);
}

TEST(S3DIndirectMeshBuilder, FullTransformationStackBuildsNothingAndKeepsTheTop) {
    ImbRig rig;
    ImbRig::Place(rig.pA, {{4.0, 0.0, 0.0}, 0.0});
    rig.pTarget->Prepare(nullptr);
    S3DVertexBuffer& buffer = rig.pTarget->GetVertexBuffer();
    uint32_t nPushed = 0;
    // Zero means the push worked, so the loop runs until the stack refuses another entry and
    // leaves it full.
    while (buffer.PushTransformation() == 0) {
        ++nPushed;
    }
    ASSERT_GT(nPushed, 0u);
    const double marker[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double offset[3] = {7, 8, 9};
    // Set after the last push, so it marks the top entry. If the builder wrote its own
    // transformation in spite of the failed push, the 2 and the 9 read back below would be gone.
    buffer.SetMatrixTransformation(marker, offset, nullptr, 0);
    rig.pA->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_EQ(rig.pA->GetBuildCount(), 0u);
    EXPECT_EQ(buffer.GetMeshCount(), 0u);
    double m[9];
    double o[3];
    buffer.GetMatrixTransformation(m, o, nullptr, nullptr);
    EXPECT_EQ(m[0], 2.0);
    EXPECT_EQ(o[2], 9.0);
    // the stack is as deep as it was
    uint32_t nPopped = 0;
    // Pops until refused. An equal count shows that the builder neither left an entry behind nor
    // removed one it had not pushed.
    while (buffer.PopTransformation() == 0) {
        ++nPopped;
    }
    EXPECT_EQ(nPopped, nPushed);
}

TEST(S3DIndirectMeshBuilder, TargetsOwnMeshesStayInItsFrameWhicheverPassGoesFirst) {
    for (bool bBuilderFirst : {true, false}) {
        SCOPED_TRACE(bBuilderFirst);
        ImbRig rig;
        auto* pOwn = new ImbTriangleController();
        // Gives the target a triangle of its own, so the buffer holds three: one in the target's
        // frame and two carried over from the builders.
        rig.pTarget->AddController(pOwn);
        ImbRig::Place(rig.pA, {{4.0, 0.0, 0.0}, 90.0});
        ImbRig::Place(rig.pB, {{0.0, 3.0, 0.0}, 0.0, {2.0, 2.0, 2.0}});
        rig.pTarget->Prepare(nullptr);
        if (bBuilderFirst) {
            // With a builder going first, its transformation must be gone from the buffer again
            // before the target's pass, or the target's own triangle would be drawn displaced.
            rig.pA->OnLayerPass(nullptr, s3dLayerPrerender);
            rig.pTarget->OnLayerPass(nullptr, s3dLayerPrerender);
            rig.pB->OnLayerPass(nullptr, s3dLayerPrerender);
        } else {
            rig.pTarget->OnLayerPass(nullptr, s3dLayerPrerender);
            rig.pA->OnLayerPass(nullptr, s3dLayerPrerender);
            rig.pB->OnLayerPass(nullptr, s3dLayerPrerender);
        }
        const auto meshes = rig.Meshes();
        ASSERT_EQ(meshes.size(), 3u);
        // Buffer order follows pass order: a, own, b in the first case and own, a, b in the
        // second. The copy of b is last in both, hence the fixed index 2 below.
        const size_t nOwn = bBuilderFirst ? 1 : 0;
        const size_t nA = bBuilderFirst ? 0 : 1;
        for (int i = 0; i < 3; ++i) {
            // The target's own triangle is expected at its raw corners, with no builder
            // transformation applied.
            ImbExpectNear(meshes[nOwn][i], kImbCorners[i]);
            ImbExpectNear(ImbWorld(rig.pTarget, meshes[nA][i]), ImbWorld(rig.pA, kImbCorners[i]));
            ImbExpectNear(ImbWorld(rig.pTarget, meshes[2][i]), ImbWorld(rig.pB, kImbCorners[i]));
        }
    }
}

}  // namespace
