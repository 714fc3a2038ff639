// The model buffer: runtime class, holdings and pools, the file entry
// points with stub loaders and savers (form choice by MIME type, image
// settings), clearing, drawing in the local space's frame and the
// visibility test.
#include "common/scene/model/s3d_model_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/image/mgl_image.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// What the stub loaders and savers were asked.
struct ModelStubLog {
    // Appended to in call order. The tests expect exactly one entry, which proves that one form
    // was chosen and the other was not tried as well.
    std::vector<std::string> calls;
    S3DModelSaverSettings settings;
    // Every stub returns this value. Tests set it to something other than 0 or 1, such as 7 or 3,
    // so that a result passed through from the stub can be told from the model's own failure code
    // 1.
    int nResult = 0;
};
// Global because the stubs are plain functions and have no other way to reach the test that
// registered them.
ModelStubLog g_modelStubLog;

// Adds its mesh group whatever result it is about to return, so a test can see what remains of a
// load that reports failure.
int ModelStubBinaryLoader(S3DModelBuffer* pModel, SSystem::SFileInterface*) {
    g_modelStubLog.calls.push_back("binary");
    pModel->m_meshGroups.SetAt(u"loaded", new S3DModelBuffer::MeshGroup());
    return g_modelStubLog.nResult;
}

// Leaves the model alone, so after an XML load any mesh group still present would have to come
// from before the clearing.
int ModelStubXmlLoader(S3DModelBuffer*, SSystem::SFileInterface*) {
    g_modelStubLog.calls.push_back("xml");
    return g_modelStubLog.nResult;
}

int ModelStubBinarySaver(SSystem::SFileInterface*, S3DModelBuffer*,
                         const S3DModelSaverSettings& settings) {
    g_modelStubLog.calls.push_back("binary");
    // Copied, because the reference is only good for the duration of the call and the test looks
    // at the settings after WriteModel has returned.
    g_modelStubLog.settings = settings;
    return g_modelStubLog.nResult;
}

int ModelStubXmlSaver(SSystem::SFileInterface*, S3DModelBuffer*,
                      const S3DModelSaverSettings& settings) {
    g_modelStubLog.calls.push_back("xml");
    g_modelStubLog.settings = settings;
    return g_modelStubLog.nResult;
}

// Registers the stubs for a test and puts the previous ones back.
class ModelStubScope {
public:
    ModelStubScope() {
        // Wipes the log, nResult included, so a test has to set nResult after creating the scope.
        g_modelStubLog = ModelStubLog();
        // Registering returns the function that was there before. It is kept for the destructor,
        // index 0 for the binary form and 1 for XML.
        m_loaders[0] = S3DModelBuffer::SetModelLoader(s3dModelFormBinary, &ModelStubBinaryLoader);
        m_loaders[1] = S3DModelBuffer::SetModelLoader(s3dModelFormXML, &ModelStubXmlLoader);
        m_savers[0] = S3DModelBuffer::SetModelSaver(s3dModelFormBinary, &ModelStubBinarySaver);
        m_savers[1] = S3DModelBuffer::SetModelSaver(s3dModelFormXML, &ModelStubXmlSaver);
    }
    // Runs even when a failed ASSERT leaves the test early, so the stubs never stay registered for
    // the tests that follow.
    ~ModelStubScope() {
        S3DModelBuffer::SetModelLoader(s3dModelFormBinary, m_loaders[0]);
        S3DModelBuffer::SetModelLoader(s3dModelFormXML, m_loaders[1]);
        S3DModelBuffer::SetModelSaver(s3dModelFormBinary, m_savers[0]);
        S3DModelBuffer::SetModelSaver(s3dModelFormXML, m_savers[1]);
    }
    // A copy would put the previous functions back a second time, possibly over stubs registered
    // since.
    ModelStubScope(const ModelStubScope&) = delete;
    ModelStubScope& operator=(const ModelStubScope&) = delete;

private:
    S3DModelLoaderFunction m_loaders[2];
    S3DModelSaverFunction m_savers[2];
};

// One triangle list of three vertices around (1, 2, 3).
void ModelAddTriangle(S3DModelBuffer& model) {
    const S3DFloatVector4 positions[3] = {{0, 2, 3, 1}, {2, 2, 3, 1}, {1, 4, 3, 1}};
    const uint32_t indices[3] = {0, 1, 2};
    // A failing ASSERT returns from this helper only, not from the test that called it. That is
    // also why the helper must return void.
    ASSERT_EQ(model.AddIndexedTriangleList(nullptr, 0, 1, 3, positions, nullptr, nullptr, nullptr,
                                           indices),
              0);
}

// A context whose sphere test records what it was asked.
class ModelSphereContext : public S3DTest::RecordingContext {
public:
    double m_center[3] = {};
    // A radius no real sphere has, so a test can tell a context that was never asked.
    double m_radius = -1.0;
    bool IsSphereInView(const double* pCenter, double rRadius) override {
        for (int i = 0; i < 3; ++i) {
            m_center[i] = pCenter[i];
        }
        m_radius = rRadius;
        // Always visible, so a false from IsInView cannot have come from this context.
        return true;
    }
};

// A model with something in every holding.
void ModelFillHoldings(S3DModelBuffer& model, S3DScene::Item& item) {
    ModelAddTriangle(model);
    model.m_meshes.Add(new S3DModelBuffer::MeshRecord());
    model.SetVertexCount(4);
    model.SetNormalCount(4);
    model.m_textureLibrary.AddTexture(u"t", new MGLImage());
    model.m_materialLibrary.AddMaterial(u"m", new S3DMaterial());
    model.m_poseLibrary.AddPose(u"p", new S3DModelPose());
    model.m_meshGroups.SetAt(u"g", new S3DModelBuffer::MeshGroup());
    model.AddMorphMesh(u"smile", new S3DModelBuffer::MorphMesh());
    model.m_physMaterials.SetAt(u"soft", new S3DPhysMaterialEntry());
    model.m_markers.SetAt(u"hand", new S3DModelMarker());
    model.m_clothEntries.SetAt(u"skirt", new S3DModelClothEntry());
    model.m_scene.SetTag(u"scene");
    model.m_localSpace.m_position = {1, 2, 3};
    // The model refers to the caller's item. Tests declare the item before the model, so it is
    // destroyed after it.
    model.m_item.SetTarget(&item);
    auto* pBone = new S3DModelBoneSpace();
    model.m_rootSpace.AddSpace(pBone);
    // The same bone object is reachable twice, through the root space and by name. Clearing has to
    // empty both lists, or one of them would go on pointing at a bone the other has dropped.
    model.m_bones.SetAt(u"hip", pBone);
    // Both indices are nonzero and inside the pools of four, so that a reset to 0 shows.
    model.m_firstChangedVertex = 2;
    model.m_firstChangedNormal = 3;
    model.m_physicsBones = true;
}

}  // namespace

TEST(S3DModelBuffer, RuntimeClass) {
    S3DModelBuffer model;
    EXPECT_STREQ(model.GetClassName(), "MirelGL::S3DModelBuffer");
    EXPECT_TRUE(model.IsKindOf(&S3DModelBuffer::m_RuntimeClass));
    EXPECT_TRUE(model.IsKindOf(&S3DVertexBuffer::m_RuntimeClass));
    // Compared through the base pointer, since DynamicCast gives an untyped address and the base
    // part need not start where the whole object does.
    EXPECT_EQ(model.DynamicCast(&S3DVertexBuffer::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DVertexBuffer*>(&model)));
    EXPECT_EQ(vslDynamicCast<S3DModelBuffer>(static_cast<S3DVertexBuffer*>(&model)), &model);
    EXPECT_NE(model.GetInnerBuffer(), nullptr);
    // Checked at compile time: a field added to MeshGroup that changes its size stops the build
    // here.
    static_assert(sizeof(S3DModelBuffer::MeshGroup) == 32);
}

TEST(S3DModelBuffer, PoolsAndHoldings) {
    S3DModelBuffer model;
    // An empty pool has no valid index, so even 0 gives null.
    EXPECT_EQ(model.GetVertex(0), nullptr);
    EXPECT_EQ(model.SetVertexCount(10), 0);
    EXPECT_EQ(model.SetNormalCount(4), 0);
    ASSERT_NE(model.GetVertex(9), nullptr);
    EXPECT_EQ(model.GetVertex(9)->x, 0.0f);
    EXPECT_EQ(model.GetVertex(10), nullptr);
    EXPECT_NE(model.GetNormal(3), nullptr);
    EXPECT_EQ(model.GetNormal(4), nullptr);

    // the first changed index moves past an update range that holds it
    struct Case {
        // The range runs from nFirst up to, but not including, nFirst + nCount, cut off at the
        // pool's ten vertices.
        uint32_t nChanged, nFirst, nCount, nExpected;
    };
    const Case cases[] = {
        {3, 2, 4, 6},     // inside
        {1, 2, 4, 1},     // before the range
        {6, 2, 4, 6},     // at its end
        {8, 5, 100, 10},  // count clipped to the pool
        {5, 10, 1, 5},    // first at the pool's end: nothing
        {0, 0, 0, 0},     // empty range
    };
    for (const Case& k : cases) {
        // Set afresh for each case because the call moves it. With 8 and the range 5 + 100, the
        // end is clipped to 10; 8 lies inside, so the index becomes 10. With 6 and the range 2 +
        // 4, the end is 6 itself, so nothing moves.
        model.m_firstChangedVertex = k.nChanged;
        model.MarkVerticesUpdated(k.nFirst, k.nCount);
        EXPECT_EQ(model.m_firstChangedVertex, k.nExpected) << k.nChanged << " " << k.nFirst;
    }
    model.m_firstChangedNormal = 1;
    model.MarkNormalsUpdated(0, 100);
    // The normals follow the same rule with their own pool: 0 + 100 is clipped to 4, and 1 lies
    // inside.
    EXPECT_EQ(model.m_firstChangedNormal, 4u);

    auto* pBone = new S3DModelBoneSpace();
    model.m_bones.SetAt(u"arm", pBone);
    EXPECT_EQ(model.FindBoneSpace(u"arm"), pBone);
    // Bone names are matched with case, and a null name is answered with null.
    EXPECT_EQ(model.FindBoneSpace(u"Arm"), nullptr);
    EXPECT_EQ(model.FindBoneSpace(nullptr), nullptr);

    auto* pMorph = new S3DModelBuffer::MorphMesh();
    auto* pMorph2 = new S3DModelBuffer::MorphMesh();
    EXPECT_EQ(model.AddMorphMesh(u"blink", pMorph), pMorph);
    // A name already in use does not replace the earlier morph mesh. Both stay in the list, and
    // the later one comes to stand at index 0.
    EXPECT_EQ(model.AddMorphMesh(u"blink", pMorph2), pMorph2);
    EXPECT_EQ(model.m_morphMeshes.GetLength(), 2u);
    EXPECT_EQ(model.m_morphMeshes.GetAt(0)->m_value, pMorph2);

    S3DModelBuffer::MeshRecord record;
    EXPECT_EQ(record.m_primitiveType, 4u);
    EXPECT_EQ(record.m_density, 4.0f);
    EXPECT_EQ(record.m_firstVertex, -1);
    record.m_morphNames.Add(new SSystem::SString(u"base"));
    record.m_morphNames.Add(new SSystem::SString(u"smile"));
    record.m_morphNames.Add(new SSystem::SString(u"smile"));
    // With a name entered twice the first match wins, so index 1 and not 2. A different case or an
    // empty name gives -1.
    EXPECT_EQ(record.FindMorphName(u"smile"), 1);
    EXPECT_EQ(record.FindMorphName(u"Smile"), -1);
    EXPECT_EQ(record.FindMorphName(u""), -1);
    // The copy must carry the morph names along, not just the plain fields.
    const S3DModelBuffer::MeshRecord copy(record);
    EXPECT_EQ(copy.FindMorphName(u"smile"), 1);
}

TEST(S3DModelBuffer, InstanceReadsTheSourceHoldings) {
    S3DModelBuffer source;
    // Declared after the source, so it is destroyed first and its m_source never outlives the
    // object it points to.
    S3DModelBuffer instance;
    EXPECT_EQ(instance.GetTextureLibrary(), &instance.m_textureLibrary);
    // From here on the getters answer with the source's holdings, while the instance's own members
    // stay in place unused.
    instance.m_source = &source;
    EXPECT_EQ(instance.GetTextureLibrary(), &source.m_textureLibrary);
    EXPECT_EQ(instance.GetMaterialLibrary(), &source.m_materialLibrary);
    EXPECT_EQ(instance.GetPoseLibrary(), &source.m_poseLibrary);
    EXPECT_EQ(instance.GetMeshGroups(), &source.m_meshGroups);
    EXPECT_EQ(instance.GetMarkers(), &source.m_markers);
    EXPECT_EQ(instance.GetClothEntries(), &source.m_clothEntries);

    // clearing an instance leaves it a fresh owned inner buffer, so that
    // geometry added afterwards lands somewhere
    instance.ClearBuffer();
    EXPECT_EQ(instance.m_source, nullptr);
    ASSERT_NE(instance.GetInnerBuffer(), nullptr);
    ModelAddTriangle(instance);
    EXPECT_EQ(instance.GetMeshCount(), 1u);
    // The triangle must not have reached the source, whose geometry the instance was sharing a
    // moment ago.
    EXPECT_EQ(source.GetMeshCount(), 0u);
}

TEST(S3DModelBuffer, ClearBufferKeepsWhatThePartKeeps) {
    S3DScene::Item item;
    S3DModelBuffer model;
    ModelFillHoldings(model, item);
    // Looked up before clearing to confirm that the bone really was registered; otherwise the
    // empty lists below would prove nothing.
    S3DModelBoneSpace* pBone = model.FindBoneSpace(u"hip");
    ASSERT_NE(pBone, nullptr);
    model.ClearBuffer();
    EXPECT_EQ(model.GetMeshCount(), 0u);
    EXPECT_EQ(model.m_meshes.GetLength(), 0u);
    EXPECT_EQ(model.m_vertices.GetLength(), 0u);
    EXPECT_EQ(model.m_normals.GetLength(), 0u);
    EXPECT_EQ(model.m_textureLibrary.GetOwnCount(), 0u);
    EXPECT_EQ(model.m_materialLibrary.m_materials.GetLength(), 0u);
    EXPECT_EQ(model.m_poseLibrary.m_poses.GetLength(), 0u);
    EXPECT_EQ(model.m_meshGroups.GetLength(), 0u);
    EXPECT_EQ(model.m_morphMeshes.GetLength(), 0u);
    EXPECT_EQ(model.m_physMaterials.GetLength(), 0u);
    EXPECT_EQ(model.m_bones.GetLength(), 0u);
    EXPECT_EQ(model.m_rootSpace.m_spaces.GetLength(), 0u);
    EXPECT_EQ(model.m_firstChangedVertex, 0u);
    EXPECT_EQ(model.m_firstChangedNormal, 0u);
    // kept
    EXPECT_EQ(model.m_markers.GetLength(), 1u);
    EXPECT_EQ(model.m_clothEntries.GetLength(), 1u);
    EXPECT_EQ(std::u16string(model.m_scene.GetTag().GetText()), u"scene");
    EXPECT_TRUE(VectorNear(model.m_localSpace.m_position, {1, 2, 3}, 0.0));
    EXPECT_EQ(model.m_item.GetTarget(), static_cast<SSystem::SObject*>(&item));
    EXPECT_TRUE(model.m_physicsBones);
    // geometry can be added again
    ModelAddTriangle(model);
    // One and not two: the first triangle did not come back with the new one.
    EXPECT_EQ(model.GetMeshCount(), 1u);
}

TEST(S3DModelBuffer, LoadOfAMissingPathChangesNothing) {
    // The stubs are registered only so that an empty call log shows no loader or saver was
    // reached.
    ModelStubScope stubs;
    S3DScene::Item item;
    S3DModelBuffer model;
    ModelFillHoldings(model, item);
    EXPECT_EQ(model.LoadModel(u"/nonexistent-folder-for-model-tests/missing.mdfx", nullptr), 1);
    EXPECT_EQ(model.LoadModel(nullptr, nullptr), 1);
    EXPECT_TRUE(g_modelStubLog.calls.empty());
    // ReadModel clears the model before its loader runs, so LoadModel has to find the path
    // unusable before it gets that far. Otherwise a mistyped path would empty a model in use.
    EXPECT_EQ(model.GetMeshCount(), 1u);
    EXPECT_EQ(model.m_meshGroups.GetLength(), 1u);
    EXPECT_EQ(model.m_bones.GetLength(), 1u);
    EXPECT_EQ(model.m_textureLibrary.GetOwnCount(), 1u);
    // a path that cannot be created (its folder would be a device file)
    EXPECT_EQ(model.SaveModel(u"/dev/null/sub/x.mdfx", nullptr, nullptr), 1);
    EXPECT_TRUE(g_modelStubLog.calls.empty());
    model.m_item.Detach();
}

TEST(S3DModelBuffer, ReadModelChoosesTheLoaderByMimeType) {
    struct Case {
        const char16_t* pwszMime;
        const char* expected;
    };
    // Only the exact XML type, compared without regard to case, selects XML. Everything else falls
    // back to binary, including null, a trailing space and a name one letter short.
    const Case cases[] = {
        {nullptr, "binary"},
        {u"application/x-mdfx", "binary"},
        {u"application/x-mdf", "binary"},
        {u"text/xml", "binary"},
        {u"application/x-xmlmdf", "xml"},
        {u"APPLICATION/X-XMLMDF", "xml"},
        {u"Application/X-XmlMdf", "xml"},
        {u"application/x-xmlmdf ", "binary"},
        {u"application/x-xmlmd", "binary"},
    };
    for (const Case& k : cases) {
        // A new scope for each case empties the log, so the count of one call holds every time.
        ModelStubScope stubs;
        S3DModelBuffer model;
        ModelAddTriangle(model);
        // Gives the root space something to lose, so the empty weight map list below shows a
        // reset.
        model.m_rootSpace.SetWeightMapMatrices(1, nullptr, nullptr);
        g_modelStubLog.nResult = 7;
        // A null file will do, as the stubs never touch it.
        EXPECT_EQ(model.ReadModel(nullptr, k.pwszMime), 7);
        ASSERT_EQ(g_modelStubLog.calls.size(), 1u);
        EXPECT_EQ(g_modelStubLog.calls[0], k.expected);
        // cleared before the loader ran; the root space bound to the model
        EXPECT_EQ(model.GetMeshCount(), 0u);
        EXPECT_EQ(model.m_rootSpace.m_modelBuffer, &model);
        EXPECT_EQ(model.m_rootSpace.m_weightMaps.GetLength(), 0u);
        // what a failing loader added stays
        EXPECT_EQ(model.m_meshGroups.GetLength(), std::string(k.expected) == "binary" ? 1u : 0u);
    }
    // no loader registered: 1
    S3DModelLoaderFunction pPrevious = S3DModelBuffer::SetModelLoader(s3dModelFormBinary, nullptr);
    S3DModelBuffer model;
    EXPECT_EQ(model.ReadModel(nullptr, nullptr), 1);
    S3DModelBuffer::SetModelLoader(s3dModelFormBinary, pPrevious);
}

TEST(S3DModelBuffer, WriteModelImageSettings) {
    struct Case {
        const char16_t* pwszMime;
        const char16_t* pwszImage;
        const char* form;
        const char16_t* pwszExpectedType;
        const char16_t* pwszExpectedExtension;
        bool bCleared;
    };
    // An image type is passed on as spelled, in either form. Only the XML form derives the
    // extension from it, ignoring case, and marks the encoding as cleared. So image/gif in XML is
    // cleared yet keeps .zri, while image/png in binary changes nothing but the type. Without an
    // image type the defaults stay.
    const Case cases[] = {
        {u"application/x-xmlmdf", u"image/JPEG", "xml", u"image/JPEG", u".jpg", true},
        {u"application/x-xmlmdf", u"image/jpg", "xml", u"image/jpg", u".jpg", true},
        {u"application/x-xmlmdf", u"IMAGE/PNG", "xml", u"IMAGE/PNG", u".png", true},
        {u"application/x-xmlmdf", u"image/gif", "xml", u"image/gif", u".zri", true},
        {u"application/x-xmlmdf", nullptr, "xml", u"image/x-zri", u".zri", false},
        {nullptr, u"image/png", "binary", u"image/png", u".zri", false},
        {u"application/x-mdfx", nullptr, "binary", u"image/x-zri", u".zri", false},
    };
    for (const Case& k : cases) {
        ModelStubScope stubs;
        S3DModelBuffer model;
        g_modelStubLog.nResult = 3;
        EXPECT_EQ(model.WriteModel(nullptr, k.pwszMime, k.pwszImage), 3);
        ASSERT_EQ(g_modelStubLog.calls.size(), 1u);
        EXPECT_EQ(g_modelStubLog.calls[0], k.form);
        EXPECT_EQ(std::u16string(g_modelStubLog.settings.m_imageMimeType.GetText()),
                  k.pwszExpectedType);
        EXPECT_EQ(std::u16string(g_modelStubLog.settings.m_textureExtension.GetText()),
                  k.pwszExpectedExtension);
        EXPECT_EQ(g_modelStubLog.settings.m_bEncodingCleared, k.bCleared);
    }
    S3DModelSaverFunction pPrevious = S3DModelBuffer::SetModelSaver(s3dModelFormXML, nullptr);
    S3DModelBuffer model;
    EXPECT_EQ(model.WriteModel(nullptr, u"application/x-xmlmdf", nullptr), 1);
    S3DModelBuffer::SetModelSaver(s3dModelFormXML, pPrevious);
}

TEST(S3DModelBuffer, VisibilityTestAroundTheShiftedCentre) {
    S3DModelBuffer model;
    ModelAddTriangle(model);
    float center[3];
    const double r = model.GetCircumscribedSphere(center);
    // With a radius of 0 the scaling by 1.5 could not be seen.
    ASSERT_GT(r, 0.0);
    model.m_localSpace.m_position = {10, 20, 30};
    // Fractions that binary floating point holds exactly, so the sums below bring in no rounding
    // of their own.
    model.m_localSpace.m_positionOffset = {0.5, 0.25, 0.125};
    model.m_localSpace.m_matrix = RotationMatrix({0, 0, 1}, 1.0, 3.0);  // not applied
    ModelSphereContext context;
    EXPECT_TRUE(model.IsInView(&context, 0.5f, 1.0f));
    EXPECT_DOUBLE_EQ(context.m_center[0], double(center[0]) + 10.5);
    EXPECT_DOUBLE_EQ(context.m_center[1], double(center[1]) + 20.25);
    EXPECT_DOUBLE_EQ(context.m_center[2], double(center[2]) + 30.125);
    // The third argument widens the radius in proportion and the fourth adds a fixed amount: a
    // radius of 2 would be asked as 2 * 1.5 + 1 = 4.
    EXPECT_DOUBLE_EQ(context.m_radius, 1.5 * r + 1.0);
    // Without a context there is nothing to ask, and the answer is not visible.
    EXPECT_FALSE(model.IsInView(nullptr, 0.5f, 1.0f));
}

TEST(S3DModelBuffer, DrawsInTheLocalSpaceFrame) {
    S3DModelBuffer model;
    ModelAddTriangle(model);
    model.m_localSpace.m_matrix = RotationMatrix({0, 0, 1}, M_PI / 2);
    model.m_localSpace.m_position = {1, 0, 0};
    model.m_localSpace.m_positionOffset = {0, 2, 0};
    // Set so that the check after drawing shows that drawing deals with pending bone changes
    // itself.
    model.m_bonesChanged = true;
    S3DTest::RecordingContext context;
    // Has to be on before drawing, since the checks read the transformation calls from the log.
    context.m_bLogState = true;
    model.RenderBufferTo(&context, ~uint64_t{0}, 0, -1, 0, nullptr, nullptr);
    EXPECT_FALSE(model.m_bonesChanged);
    // Push, matrix and pop make three entries at least. The ASSERT also guards front, back and
    // index 1 below, which would be undefined on a shorter log.
    ASSERT_GE(context.m_log.size(), 3u);
    EXPECT_EQ(context.m_log.front(), "PushTransformation");
    EXPECT_EQ(context.m_log.back(), "PopTransformation");
    // rfind with position 0 tests for a prefix, so whatever the entry holds after the call's name
    // does not matter.
    EXPECT_EQ(context.m_log[1].rfind("AddMatrixTransformation", 0), 0u) << context.m_log[1];
    bool bDrew = false;
    for (const std::string& line : context.m_log) {
        // Either call counts as drawing; the test does not tie the model to one of them.
        bDrew = bDrew || line.rfind("AddIndexedTriangleList", 0) == 0 ||
                line.rfind("AddIndexedPrimitiveList", 0) == 0;
    }
    EXPECT_TRUE(bDrew);
}

TEST(S3DModelBuffer, BindBonesNotesPhysicsBones) {
    S3DModelBuffer model;
    auto* pBone = new S3DModelBoneSpace();
    model.m_bones.SetAt(u"tail", pBone);
    model.m_rootSpace.AddSpace(pBone);
    model.m_bonesChanged = true;
    model.BindBones();
    EXPECT_FALSE(model.m_physicsBones);
    EXPECT_FALSE(model.m_bonesChanged);
    // The flag is changed without setting m_bonesChanged again, so BindBones must look through the
    // bones on every call and not only when a change is noted.
    pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
    model.BindBones();
    EXPECT_TRUE(model.m_physicsBones);
}
