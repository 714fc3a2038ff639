// The billboard item: its rows and defaults, the z-buffer operation, the
// image lookup, the image metrics, the instances of a frame (own quad,
// particles with and without their arrays, the computed direction with and
// without a camera), the quads drawn (compared with the mesh shaper driven
// directly with the same record), a particle emitter feeding it in a
// composition, and the target path into a dynamic mesh buffer item.
#include "common/composer/kinds/s3d_billboard_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_mesh_shaper.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/image/mgl_image.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;
using BB = S3DBillboardSerializer;

// Returns a raw pointer that the caller must hand to an owner. The creation result is checked with
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value, so the pointer
// comes back even when the creation fails.
MGLImage* NewBillboardImage(int32_t w, int32_t h) {
    auto* p = new MGLImage();
    EXPECT_EQ(p->CreateImage(w, h, 0x4000001, 32, 0, 1, 0), 0);
    return p;
}

// Keeps every triangle list it is given: vertices, normals, texture
// coordinates, colours and indices.
class BbRecorder : public S3DTest::RecordingContext {
public:
    // One recorded call. An optional array passed as null stays an empty vector here, so a list
    // drawn without normals, for example, differs in size from one drawn with them.
    struct List {
        uint32_t nTriangles;
        std::vector<S3DFloatVector4> positions;
        std::vector<S3DFloatVector4> normals;
        std::vector<float> texCoords;
        std::vector<S3DColorTransform> colors;
        std::vector<uint32_t> indices;
    };
    std::vector<List> m_lists;
    // Copies the arrays, so a list can be compared after the drawing call has returned, then
    // forwards the call with the same arguments so that the base class still does its own
    // recording and supplies the result.
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nTriangles,
                               uint32_t nVertices, const S3DFloatVector4* pPositions,
                               const S3DFloatVector4* pNormals, const float* pTex,
                               const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override {
        List l;
        l.nTriangles = nTriangles;
        l.positions.assign(pPositions, pPositions + nVertices);
        if (pNormals != nullptr) {
            l.normals.assign(pNormals, pNormals + nVertices);
        }
        if (pTex != nullptr) {
            // Two floats per vertex, so a quad with 4 vertices yields 8 values. The indices
            // further down come three per triangle, 6 for the same quad.
            l.texCoords.assign(pTex, pTex + 2 * nVertices);
        }
        if (pColors != nullptr) {
            l.colors.assign(pColors, pColors + nVertices);
        }
        l.indices.assign(pIndices, pIndices + 3 * nTriangles);
        m_lists.push_back(std::move(l));
        return RecordingContext::AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices,
                                                        pPositions, pNormals, pTex, pColors,
                                                        pIndices);
    }
};

// A composition that answers the scene context its items ask for.
class BbComposition : public SC::Composition {
public:
    S3DScene* GetSceneContext() override { return m_pScene; }
    // Borrowed, not owned. Null is the starting state and stands for a composition without a scene
    // context, so a test that wants the camera looked up has to set it before Prepare.
    S3DScene* m_pScene = nullptr;
};

// A composition holding a billboard "bb" and an image resource "sheet".
struct BbRig {
    BbComposition composition;
    // Created here but never deleted by the tests: the constructor passes the billboard to the
    // composition as an item and the sheet as a resource. The pointers stay in the rig for direct
    // access.
    BB* pBillboard = new BB();
    // The sides differ on purpose. With the default centre of 0.5 the origin is (50, 25), and with
    // zoom 1 both scales are 1/100, so mixing up width and height shows in the expected numbers.
    MGLImage* pSheet = NewBillboardImage(100, 50);
    BbRig() {
        composition.GetCompositionInfo()->m_resources.AddResource(u"sheet", pSheet);
        EXPECT_TRUE(composition.AddItem(&composition, pBillboard, u"bb"));
    }
};

// Builds a rotation about the axis by an angle in radians, then multiplies every entry by the
// scale. SetAxisRotation takes the sine first and the cosine second; swapping them would give a
// different angle.
S3DMatrix BbRotation(double ax, double ay, double az, double angle, double scale = 1.0) {
    S3DMatrix m;
    m.SetAxisRotation(std::sin(angle), std::cos(angle), S3DVector(ax, ay, az));
    for (auto& row : m.m) {
        for (double& v : row) {
            v *= scale;
        }
    }
    return m;
}

void BbExpectListsEqual(const BbRecorder::List& a, const BbRecorder::List& b, const char* name) {
    // The sizes are asserted before any element is read, so the loops cannot run past the shorter
    // list. As with any ASSERT in a helper, a failure leaves this function but not the test that
    // called it.
    ASSERT_EQ(a.positions.size(), b.positions.size()) << name;
    EXPECT_EQ(a.nTriangles, b.nTriangles) << name;
    for (size_t i = 0; i < a.positions.size(); ++i) {
        // Float comparison with a few units of rounding tolerance, since both sides are computed.
        // Texture coordinates, colours and indices are compared exactly below.
        EXPECT_FLOAT_EQ(a.positions[i].x, b.positions[i].x) << name << " vertex " << i;
        EXPECT_FLOAT_EQ(a.positions[i].y, b.positions[i].y) << name << " vertex " << i;
        EXPECT_FLOAT_EQ(a.positions[i].z, b.positions[i].z) << name << " vertex " << i;
    }
    ASSERT_EQ(a.normals.size(), b.normals.size()) << name;
    for (size_t i = 0; i < a.normals.size(); ++i) {
        EXPECT_FLOAT_EQ(a.normals[i].x, b.normals[i].x) << name;
        EXPECT_FLOAT_EQ(a.normals[i].y, b.normals[i].y) << name;
        EXPECT_FLOAT_EQ(a.normals[i].z, b.normals[i].z) << name;
    }
    EXPECT_EQ(a.texCoords, b.texCoords) << name;
    ASSERT_EQ(a.colors.size(), b.colors.size()) << name;
    for (size_t i = 0; i < a.colors.size(); ++i) {
        EXPECT_EQ(a.colors[i].m_rgbMul, b.colors[i].m_rgbMul) << name;
        EXPECT_EQ(a.colors[i].m_rgbAdd, b.colors[i].m_rgbAdd) << name;
    }
    EXPECT_EQ(a.indices, b.indices) << name;
}

// ================================================================ rows

TEST(ComposerBillboard, RowsAndDefaults) {
    BB bb;
    EXPECT_STREQ(BB::m_RuntimeClass.m_pszClassName, "MirelGL::S3DBillboardSerializer");
    EXPECT_EQ(Narrow(bb.GetTypeKey()), "billboard");
    // Rows 0 to 17 come before the billboard's own rows, which run from 18 to 28, so a row
    // inserted earlier shifts every index in the table below.
    ASSERT_EQ(bb.GetPropertyCount(), 29);
    // Expected values for one row. The limits lo and hi are read only when the flags contain 0x40;
    // the other rows leave them at 0.
    struct Row {
        int32_t index;
        const char* key;
        int32_t type;
        uint32_t flags;
        const char16_t* label;
        const char16_t* description;
        double lo, hi;
    };
    const Row rows[] = {
        {18, "image", 9, 0x104, u"画像", nullptr, 0, 0},
        {19, "billboard_center_x", 6, 0x140, u"画像中心ｘ座標", u"0.0～1.0 範囲のｘ座標", 0, 1},
        {20, "billboard_center_y", 6, 0x140, u"画像中心ｙ座標", u"0.0～1.0 範囲のｙ座標", 0, 1},
        {21, "billboard_zoom_x", 6, 0x100, u"画像ｘ拡大率", nullptr, 0, 0},
        {22, "billboard_zoom_y", 6, 0x100, u"画像ｙ拡大率", nullptr, 0, 0},
        {23, "billboard_angle", 6, 0x100, u"画像回転角", nullptr, 0, 0},
        {24, "billboard_z_bias", 6, 0x100, u"ｚバイアス", nullptr, 0, 0},
        {25, "billboard_z_operation", 9, 0x10c, u"ｚバッファ操作", nullptr, 0, 0},
        {26, "billboard_visible", 8, 0x100, u"ビルボード表示", nullptr, 0, 0},
        {27, "billboard_auto_dir", 8, 0x100, u"ビルボード常時正面", nullptr, 0, 0},
        {28, "billboard_normal", 2, 0x100, u"ビルボード向き", nullptr, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Narrow(bb.GetPropertyKey(r.index)), r.key);
        // The key has to lead back to the index it was read from, so the lookup by name and the
        // lookup by index agree.
        EXPECT_EQ(bb.FindProperty(composer_test::Wide(r.key).c_str()), r.index) << r.key;
        EXPECT_EQ(bb.GetPropertyType(r.index), r.type) << r.key;
        EXPECT_EQ(bb.GetPropertyFlags(r.index), r.flags) << r.key;
        EXPECT_EQ(std::u16string(bb.GetPropertyLabel(r.index)), r.label) << r.key;
        // A missing description is a null pointer, not an empty string, and is tested as such
        // before a std::u16string is built, because constructing one from null is undefined.
        if (r.description == nullptr) {
            EXPECT_EQ(bb.GetPropertyDescription(r.index), nullptr) << r.key;
        } else {
            EXPECT_EQ(std::u16string(bb.GetPropertyDescription(r.index)), r.description);
        }
        // Bit 0x40 marks a row with a range. In this table the two centre rows have it: 0x140 is
        // 0x100 plus 0x40.
        if (r.flags & 0x40) {
            // Both start at -1, a value no row expects, so a call that returned true without
            // filling them would still fail the comparisons.
            double lo = -1, hi = -1;
            EXPECT_TRUE(bb.GetPropertyRange(r.index, lo, hi)) << r.key;
            EXPECT_EQ(lo, r.lo);
            EXPECT_EQ(hi, r.hi);
        }
    }
    // a fresh item
    EXPECT_EQ(bb.m_flags, 0x9u) << "drawn, with the pre-draw call, without updates";
    // The bit behind "no_z_write", which is why the text read from the z operation row on the next
    // line is that one.
    EXPECT_EQ(bb.m_shadingFlags, 0x40000u);
    EXPECT_EQ(Narrow(bb.GetString(BB::propZOperation)), "no_z_write");
    EXPECT_EQ(Narrow(bb.GetString(BB::propImage)), "");
    EXPECT_EQ(bb.GetReal(BB::propCenterX), 0.5);
    EXPECT_EQ(bb.GetReal(BB::propCenterY), 0.5);
    EXPECT_EQ(bb.GetReal(BB::propZoomX), 1.0);
    EXPECT_EQ(bb.GetReal(BB::propZoomY), 1.0);
    EXPECT_EQ(bb.GetReal(BB::propAngle), 0.0);
    EXPECT_EQ(bb.GetReal(BB::propZBias), 0.0);
    EXPECT_TRUE(bb.GetBoolean(BB::propBillboardVisible));
    EXPECT_TRUE(bb.GetBoolean(BB::propAutoDirection));
    const S3DVector n = bb.GetVector(BB::propNormal);
    EXPECT_EQ(n.x, 0.0);
    EXPECT_EQ(n.y, 0.0);
    EXPECT_EQ(n.z, -1.0);
    EXPECT_EQ(bb.GetInstanceCount(), 0u);
    EXPECT_EQ(bb.GetImage(), nullptr);
    EXPECT_DOUBLE_EQ(bb.GetReal(SC::CommonSerializer::propTransparency), 0.0);
    EXPECT_EQ(bb.GetReal(SC::CommonSerializer::propPosition), 0.0) << "not a real row";

    // rows 23 and 24 live in the image record, as floats
    bb.SetReal(BB::propAngle, 0.1);
    bb.SetReal(BB::propZBias, -2.5);
    EXPECT_EQ(bb.m_parameter.rAngle, 0.1f);
    // The value passes through a float, so what comes back is 0.1f widened to double, about
    // 0.1000000015, and a comparison with the double 0.1 would fail. The bias of -2.5 is exact in
    // a float and shows no such difference.
    EXPECT_EQ(bb.GetReal(BB::propAngle), double(0.1f));
    EXPECT_EQ(bb.m_parameter.rDistanceOffset, -2.5f);
    bb.SetReal(SC::CommonSerializer::propTransparency, 0.5);
    // The real value from 0 to 1 is held as an integer in the item's info: 0.5 becomes 128.
    EXPECT_EQ(bb.m_info.m_transparency, 128u);
    bb.SetVector(BB::propNormal, S3DVector(1.0, 2.0, 3.0));
    EXPECT_EQ(bb.GetVector(BB::propNormal).y, 2.0);
    bb.SetBoolean(BB::propAutoDirection, false);
    EXPECT_FALSE(bb.GetBoolean(BB::propAutoDirection));
    // Switching one boolean row off must leave the other as it was; both were true in the fresh
    // item.
    EXPECT_TRUE(bb.GetBoolean(BB::propBillboardVisible));

    // availability and pages
    for (int32_t i = 0; i < 29; ++i) {
        // Ten of the 29 rows are hidden, all of them below 18, so each of the billboard's own rows
        // stays available.
        const bool bHidden =
            i == 2 || i == 4 || i == 5 || (i >= 7 && i <= 11) || i == 15 || i == 16;
        EXPECT_EQ(bb.IsPropertyAvailable(i), !bHidden) << i;
    }
    EXPECT_EQ(std::u16string(bb.GetPageName(0)), u"基本設定");
    EXPECT_EQ(std::u16string(bb.GetPageName(1)), u"ビルボード設定");
    // Asking for a page past the last one gives null, which is how the end of the pages can be
    // recognised.
    EXPECT_EQ(bb.GetPageName(2), nullptr);
    // the draw layer through row 17
    bb.SetString(17, u"effect1");
    EXPECT_EQ(bb.m_drawLayer, s3dLayerEffect1);
    EXPECT_EQ(Narrow(bb.GetString(17)), "effect1");
}

TEST(ComposerBillboard, FactoryClassesAndLoader) {
    // The object is made from its class name alone and held through the common base, so the cast
    // that follows depends on the runtime class information and not on a static type.
    std::unique_ptr<VSLObject> p(MGLObject::CreateObject(u"MirelGL::S3DBillboardSerializer"));
    ASSERT_NE(p, nullptr);
    auto* pBillboard = vslDynamicCast<BB>(p.get());
    ASSERT_NE(pBillboard, nullptr);
    const VSLRuntimeClass* kinds[] = {
        &BB::m_RuntimeClass,
        &S3DScene::BillboardItem::m_RuntimeClass,
        &S3DScene::Item::m_RuntimeClass,
        &SC::ItemCommonSerializer::m_RuntimeClass,
        &SC::CommonSerializer::m_RuntimeClass,
        &SC::ItemSerializer::m_RuntimeClass,
        &S3DParticleSerializer::RenderTarget::m_RuntimeClass,
    };
    for (const VSLRuntimeClass* k : kinds) {
        // The check goes through the item part because the billboard has several bases, and the
        // cast picks which of them answers. The list includes the particle render target, which
        // lies on another branch than the item.
        EXPECT_TRUE(static_cast<S3DScene::Item*>(pBillboard)->IsKindOf(k)) << k->m_pszClassName;
    }
    EXPECT_FALSE(
        static_cast<S3DScene::Item*>(pBillboard)->IsKindOf(&S3DParticleSerializer::m_RuntimeClass));
    // the render-target part and the serializer part are reached from the
    // item part
    auto* pTarget = vslDynamicCast<S3DParticleSerializer::RenderTarget>(
        static_cast<S3DScene::Item*>(pBillboard));
    // With several bases, each part may sit at a different address. The static cast gives the
    // correct address of the render-target part, and the runtime cast from the item part has to
    // arrive at the same one.
    EXPECT_EQ(pTarget, static_cast<S3DParticleSerializer::RenderTarget*>(pBillboard));
    // The billboard is its own event listener: the item part points back at the listener part of
    // the same object.
    EXPECT_EQ(pBillboard->m_listener, static_cast<S3DScene::ItemEventListener*>(pBillboard));

    S3DCompositionLoader loader;
    // The loader creates the item from its type key, the same text GetTypeKey returns, and not
    // from the class name used above.
    std::unique_ptr<SC::ItemSerializer> pItem(loader.CreateItem(u"billboard"));
    ASSERT_NE(pItem, nullptr);
    EXPECT_NE(vslDynamicCast<BB>(pItem.get()), nullptr);
}

TEST(ComposerBillboard, ZOperation) {
    // Flags before the text is set, flags afterwards, and the text then read back. The last can
    // differ from the text given, since unknown texts are turned into a known one.
    struct Case {
        const char16_t* text;
        uint32_t before;
        uint32_t after;
        const char* reads;
    };
    // Setting the row clears bits 0x20000 and 0x40000 and then sets at most one of them, leaving
    // other bits alone: 0x60001 with "z_write" becomes 0x1. Matching is case sensitive, so
    // "No_Z_Write" is not recognised and, like empty and null, ends as "z_write" with both bits
    // clear.
    const Case cases[] = {
        {u"z_write", 0x40000, 0, "z_write"},
        {u"z_write", 0x60001, 0x1, "z_write"},
        {u"no_z_write", 0x20000, 0x40000, "no_z_write"},
        {u"no_z_operation", 0x40000, 0x20000, "no_z_operation"},
        {u"No_Z_Write", 0x40000, 0, "z_write"},
        {u"", 0x20000, 0, "z_write"},
        {nullptr, 0x40000, 0, "z_write"},
    };
    for (const Case& k : cases) {
        BB bb;
        bb.m_shadingFlags = k.before;
        bb.SetString(BB::propZOperation, k.text);
        EXPECT_EQ(bb.m_shadingFlags, k.after) << k.reads;
        EXPECT_EQ(Narrow(bb.GetString(BB::propZOperation)), k.reads);
    }
    // both flags set read as "no_z_operation"
    BB bb;
    // 0x60000 is 0x20000 and 0x40000 together, a state the setter does not produce, so it is
    // written directly. The getter must give 0x20000 precedence.
    bb.m_shadingFlags = 0x60000;
    EXPECT_EQ(Narrow(bb.GetString(BB::propZOperation)), "no_z_operation");
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(bb.ListChoices(BB::propZOperation, choices));
    ASSERT_EQ(choices.GetLength(), 3u);
    EXPECT_EQ(Narrow(choices[0]->GetText()), "no_z_operation");
    EXPECT_EQ(Narrow(choices[1]->GetText()), "no_z_write");
    EXPECT_EQ(Narrow(choices[2]->GetText()), "z_write");
}

// Read through the loader, written back and read again: the same rows.
TEST(ComposerBillboard, ReadAndWrittenThroughTheLoader) {
    // Almost each value differs from the default of a fresh item, so a row that was skipped on
    // reading shows up. The vertical centre is left out deliberately to see its default kept.
    const std::string text =
        "<composition id=\"\"><children>"
        "<billboard id=\"bb\"><image value=\"sheet\"/><billboard_center_x value=\"0.25\"/>"
        "<billboard_zoom_y value=\"3\"/><billboard_angle value=\"45\"/>"
        "<billboard_z_bias value=\"-2\"/><billboard_z_operation value=\"z_write\"/>"
        "<billboard_visible value=\"false\"/><billboard_auto_dir value=\"false\"/>"
        "<billboard_normal value=\"0 1 0\"/></billboard>"
        "</children></composition>";
    // Run once on the loaded composition and once on the copy read from the written text. An
    // ASSERT here only leaves the lambda; the text is passed along so that a failed lookup prints
    // the document it came from.
    auto check = [](SC::Composition* pComposition, const std::string& written) {
        auto* pBillboard = vslDynamicCast<BB>(pComposition->FindItem(u"bb"));
        ASSERT_NE(pBillboard, nullptr) << written;
        EXPECT_EQ(Narrow(pBillboard->GetString(BB::propImage)), "sheet");
        EXPECT_EQ(pBillboard->GetReal(BB::propCenterX), 0.25);
        // Not present in the text, so this is the default of 0.5 surviving both passes.
        EXPECT_EQ(pBillboard->GetReal(BB::propCenterY), 0.5);
        EXPECT_EQ(pBillboard->GetReal(BB::propZoomY), 3.0);
        EXPECT_EQ(pBillboard->m_parameter.rAngle, 45.0f);
        EXPECT_EQ(pBillboard->m_parameter.rDistanceOffset, -2.0f);
        // "z_write" is the absence of both z bits, so the initial 0x40000 must be gone and the
        // whole word is 0.
        EXPECT_EQ(pBillboard->m_shadingFlags, 0u);
        EXPECT_FALSE(pBillboard->GetBoolean(BB::propBillboardVisible));
        EXPECT_FALSE(pBillboard->GetBoolean(BB::propAutoDirection));
        EXPECT_EQ(pBillboard->GetVector(BB::propNormal).y, 1.0);
        // The default normal is (0, 0, -1), so a z of 0 proves that the whole vector was replaced
        // and not just its y.
        EXPECT_EQ(pBillboard->GetVector(BB::propNormal).z, 0.0);
    };
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    check(pComposition.get(), text);
    SSystem::SXMLDocument out;
    // The first composition is still alive while its written text is loaded into a second one. A
    // row that is read but not written back would pass the first check and fail the second.
    ASSERT_EQ(pComposition->WriteDocument(out), 0);
    const std::string written = composer_test::XmlText(out);
    EXPECT_TRUE(composer_test::XmllintAccepts(out));
    auto again = composer_test::ReadXml(written);
    std::unique_ptr<SC::Composition> pCopy(loader.Load(*composer_test::RootElement(*again)));
    ASSERT_NE(pCopy, nullptr);
    check(pCopy.get(), written);
}

// ================================================================ image

TEST(ComposerBillboard, ImageLookup) {
    BbRig rig;
    BB& bb = *rig.pBillboard;
    bb.SetString(BB::propImage, u"sheet");
    EXPECT_EQ(bb.GetImage(), rig.pSheet);
    // Setting the name resolves it at once and counts as one lookup. The counter makes the caching
    // below visible, which the returned pointer alone could not prove.
    EXPECT_EQ(bb.GetImageLookupCount(), 1u);
    EXPECT_EQ(Narrow(bb.GetString(BB::propImage)), "sheet");

    // the same name is not looked up again: a replaced resource is not seen
    MGLImage* pOther = NewBillboardImage(8, 8);
    rig.composition.GetCompositionInfo()->m_resources.AddResource(u"sheet", pOther);
    bb.SetString(BB::propImage, u"sheet");
    // Still 1: the name equals the one already held, so the setter does not go to the resources
    // again.
    EXPECT_EQ(bb.GetImageLookupCount(), 1u);
    EXPECT_EQ(bb.GetImage(), rig.pSheet);

    // linking with flag 1 looks it up again; without, nothing changes
    EXPECT_EQ(bb.LinkReferences(&rig.composition, 0), 0);
    EXPECT_EQ(bb.GetImage(), rig.pSheet);
    EXPECT_EQ(bb.LinkReferences(&rig.composition, 1), 0);
    EXPECT_EQ(bb.GetImage(), pOther);

    // a name without a resource leaves no image
    bb.SetString(BB::propImage, u"missing");
    EXPECT_EQ(bb.GetImage(), nullptr);
    // Starts at a value no length can have. The getter reports the missing image through its
    // return value, and the frame count is then 0.
    double rLength = -1.0;
    EXPECT_FALSE(bb.GetAnimationLength(rLength));
    EXPECT_EQ(bb.GetFrameCount(), 0);
    bb.SetString(BB::propImage, u"sheet");
    EXPECT_EQ(bb.GetImage(), pOther);
    EXPECT_TRUE(bb.GetAnimationLength(rLength));
    // The image counts its total time in thousandths, and the item reports seconds, so 1500 would
    // read as 1.5.
    EXPECT_EQ(rLength, double(pOther->GetTotalTime()) / 1000.0);
    EXPECT_EQ(bb.GetFrameCount(), int(pOther->GetFrameCount()));

    // the choices are the image resources
    rig.composition.GetCompositionInfo()->m_resources.AddResource(u"words", new S3DScene::Camera());
    rig.composition.GetCompositionInfo()->m_resources.AddResource(u"tile", NewBillboardImage(4, 4));
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(bb.ListChoices(BB::propImage, choices));
    ASSERT_EQ(choices.GetLength(), 2u);
    EXPECT_EQ(Narrow(choices[0]->GetText()), "sheet");
    EXPECT_EQ(Narrow(choices[1]->GetText()), "tile");

    // without a composition: no image and no choices
    BB lone;
    // There are no resources to search, yet the name is kept and reads back unchanged. Only the
    // image pointer stays null.
    lone.SetString(BB::propImage, u"sheet");
    EXPECT_EQ(lone.GetImage(), nullptr);
    EXPECT_EQ(Narrow(lone.GetString(BB::propImage)), "sheet");
    SSystem::SObjectArray<SSystem::SString> none;
    EXPECT_TRUE(lone.ListChoices(BB::propImage, none));
    EXPECT_EQ(none.GetLength(), 0u);
    // Linking without a composition returns 0, so a missing composition does not count as a failed
    // reference here.
    EXPECT_EQ(lone.LinkReferences(nullptr, 1), 0);
    EXPECT_EQ(lone.GetImage(), nullptr);
}

TEST(ComposerBillboard, ImageMetrics) {
    // The origin is the image size times the centre, and each scale is the zoom divided by the
    // longer side. For 50 x 100 with centre (0, 1) and zoom (1, 3) this gives origin (0, 100) and
    // scales 1/100 and 3/100. Dividing both by the same side keeps the image's proportions.
    // Centres outside 0 to 1 are not clamped: 8 times 1.5 is 12.
    struct Case {
        const char* name;
        int32_t w, h;
        double cx, cy, zx, zy;
        float ox, oy, sx, sy;
    };
    const Case cases[] = {
        {"100 x 50, zoom 2, centre 0.5", 100, 50, 0.5, 0.5, 2, 2, 50, 25, 0.02f, 0.02f},
        {"50 x 100, corner, zoom (1, 3)", 50, 100, 0.0, 1.0, 1, 3, 0, 100, 0.01f, 0.03f},
        {"square, centre outside", 8, 8, 1.5, -0.25, 4, 0.5, 12, -2, 0.5f, 0.0625f},
    };
    for (const Case& k : cases) {
        std::unique_ptr<MGLImage> image(NewBillboardImage(k.w, k.h));
        BB bb;
        // The image goes straight into the record, so no composition or name lookup is needed. The
        // owner is declared before the item and therefore outlives it, which keeps this borrowed
        // pointer valid.
        bb.m_parameter.pImage = image.get();
        bb.SetReal(BB::propCenterX, k.cx);
        bb.SetReal(BB::propCenterY, k.cy);
        bb.SetReal(BB::propZoomX, k.zx);
        bb.SetReal(BB::propZoomY, k.zy);
        bb.UpdateImageMetrics();
        EXPECT_EQ(bb.m_parameter.xOrigin, k.ox) << k.name;
        EXPECT_EQ(bb.m_parameter.yOrigin, k.oy) << k.name;
        EXPECT_EQ(bb.m_parameter.xScale, k.sx) << k.name;
        EXPECT_EQ(bb.m_parameter.yScale, k.sy) << k.name;
    }
    // an image without pixels spans nothing (no division by 0)
    {
        MGLImage empty;
        BB bb;
        bb.m_parameter.pImage = &empty;
        // Width and height are 0, so the longer side is 0 too and cannot be a divisor. The scales
        // must become 0 instead of infinity or NaN.
        bb.UpdateImageMetrics();
        EXPECT_EQ(bb.m_parameter.xOrigin, 0.0f);
        EXPECT_EQ(bb.m_parameter.xScale, 0.0f);
        EXPECT_EQ(bb.m_parameter.yScale, 0.0f);
    }
    // without an image nothing changes
    BB bb;
    // A marker value that no calculation here would produce. Together with the scale staying at 1
    // although the zoom is now 3, it shows that the update leaves the record alone.
    bb.m_parameter.xOrigin = 7.0f;
    bb.SetReal(BB::propZoomX, 3.0);
    bb.UpdateImageMetrics();
    EXPECT_EQ(bb.m_parameter.xOrigin, 7.0f);
    EXPECT_EQ(bb.m_parameter.xScale, 1.0f);
}

// ================================================================ instances

TEST(ComposerBillboard, OwnQuadAndEmitterDefaults) {
    BB bb;
    // With the automatic direction off, each default orientation is the normal itself, which makes
    // the expected values independent of any camera.
    bb.SetBoolean(BB::propAutoDirection, false);
    // These components are exactly representable as floats, so the conversion loses nothing and
    // the orientations can be compared with exact equality.
    bb.SetVector(BB::propNormal, S3DVector(0.25, -0.5, 2.0));
    // Prepare begins a frame: it empties the instance arrays and adds the item's own quad, at its
    // local origin, when the billboard is visible. No scene is needed for this.
    bb.Prepare(nullptr);
    ASSERT_EQ(bb.GetInstanceCount(), 1u);
    EXPECT_EQ(bb.m_positions[0].x, 0.0f);
    EXPECT_EQ(bb.m_positions[0].y, 0.0f);
    EXPECT_EQ(bb.m_positions[0].z, 0.0f);

    // an emitter that passes positions only
    const S3DParticleVector4 at[2] = {{1, 2, 3, 9}, {-4, 5, -6, 0}};
    // Arrays the emitter leaves out are filled with defaults so that all five stay the same
    // length: frame 0, multiply colour white, add colour 0, scale 1 and the item's direction.
    // Drawing passes several of them side by side with one count, so a shorter one would be read
    // past its end.
    bb.AddParticles(2, at, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(bb.GetInstanceCount(), 3u);
    ASSERT_EQ(bb.m_frameIndices.GetLength(), 3u);
    ASSERT_EQ(bb.m_colors.GetLength(), 3u);
    ASSERT_EQ(bb.m_scales.GetLength(), 3u);
    ASSERT_EQ(bb.m_orientations.GetLength(), 3u);
    // The loop starts at 0 because the own quad carries the same defaults as the two particles
    // behind it.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bb.m_frameIndices[i], 0u) << i;
        EXPECT_EQ(bb.m_colors[i].m_rgbMul, 0xFFFFFFFFu) << i;
        EXPECT_EQ(bb.m_colors[i].m_rgbAdd, 0u) << i;
        EXPECT_EQ(bb.m_scales[i], 1.0f) << i;
        EXPECT_EQ(bb.m_orientations[i].x, 0.25f) << i;
        EXPECT_EQ(bb.m_orientations[i].y, -0.5f) << i;
        EXPECT_EQ(bb.m_orientations[i].z, 2.0f) << i;
        EXPECT_EQ(bb.m_orientations[i].w, 0.0f) << i;
    }
    EXPECT_EQ(bb.m_positions[1].y, 2.0f);
    EXPECT_EQ(bb.m_positions[2].z, -6.0f);

    // one that passes every array: copied as given
    const uint32_t frames[1] = {7};
    const S3DInstanceColorPair colors[1] = {{0x80102030u, 0x00010203u}};
    const float sizes[1] = {2.5f};
    const S3DParticleVector4 dirs[1] = {{0, 1, 0, 0.75f}};
    bb.AddParticles(1, at, frames, colors, sizes, dirs);
    // Each call appends: one own quad, two particles, then this one at index 3.
    ASSERT_EQ(bb.GetInstanceCount(), 4u);
    EXPECT_EQ(bb.m_frameIndices[3], 7u);
    EXPECT_EQ(bb.m_colors[3].m_rgbMul, 0x80102030u);
    EXPECT_EQ(bb.m_colors[3].m_rgbAdd, 0x00010203u);
    EXPECT_EQ(bb.m_scales[3], 2.5f);
    EXPECT_EQ(bb.m_orientations[3].y, 1.0f);
    EXPECT_EQ(bb.m_orientations[3].w, 0.75f);

    // nothing for count 0, no positions, or a count past the frame's limit
    bb.AddParticles(0, at, nullptr, nullptr, nullptr, nullptr);
    bb.AddParticles(2, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Added to the 4 instances present, this count wraps around to 3 in 32 bits, so a limit check
    // on the plain sum would let it through. The position array holds just two records, so
    // accepting either of these counts would also read far beyond it.
    bb.AddParticles(0xFFFFFFFFu, at, nullptr, nullptr, nullptr, nullptr);
    // This many would fit an empty frame, but 4 instances are already there. The call is refused
    // as a whole and not cut down to what fits.
    bb.AddParticles(BB::kMaxInstances, at, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(bb.GetInstanceCount(), 4u);

    // the next frame starts again; hidden, without the own quad
    bb.Prepare(nullptr);
    EXPECT_EQ(bb.GetInstanceCount(), 1u);
    bb.SetBoolean(BB::propBillboardVisible, false);
    bb.Prepare(nullptr);
    // Being hidden removes the own quad but does not keep Prepare from emptying the arrays.
    // Particles added afterwards would then be the only instances.
    EXPECT_EQ(bb.GetInstanceCount(), 0u);
    EXPECT_EQ(bb.m_orientations.GetLength(), 0u);
}

// Checks which source the direction comes from and into which space it is taken: the current
// camera, then the default camera, then the item's normal, each as a world direction brought into
// the item's space by the inverse of its matrix.
TEST(ComposerBillboard, AutomaticDirection) {
    // the camera sits in a space turned a quarter about y, looking along its
    // +z from (1, 2, 3) to (1, 2, 13)
    S3DScene::Space cameraSpace;
    cameraSpace.m_matrix = BbRotation(0, 1, 0, M_PI / 2);
    // A large offset that must have no influence, because a direction is turned by the space's
    // matrix and not moved by its position.
    cameraSpace.m_position = S3DVector(100, 0, 0);
    S3DScene::Camera camera;
    cameraSpace.AddItem(&camera);
    camera.m_info.m_position = S3DVector(1, 2, 3);
    camera.m_target = S3DVector(1, 2, 13);
    // The target minus the position is (0, 0, 10), which is +z at unit length. The space's matrix
    // then turns it into the world direction expected below.
    const S3DVector view = cameraSpace.m_matrix * S3DVector(0, 0, 1);
    S3DScene::Camera other;
    other.m_target = S3DVector(0, 5, 0);  // looks along +y

    // Includes a scale of 2 so that the matrix is not a pure rotation. Using its transpose as the
    // inverse would pass for a rotation but fails here.
    const S3DMatrix itemMatrix = BbRotation(1, 1, 0, 0.7, 2.0);
    const S3DVector normal(0.3, -0.4, 0.5);
    // The last field is the fourth component of the orientation: 1 when the direction comes from a
    // camera, 0 when it is the normal.
    struct Case {
        const char* name;
        bool bAuto;
        bool bScene;
        S3DScene::Camera* pCurrent;
        S3DScene::Camera* pDefault;
        S3DVector world;  // the expected direction in world space
        float w;
    };
    const Case cases[] = {
        {"camera: its view direction", true, true, &camera, nullptr, view, 1.0f},
        {"default camera when none is current", true, true, nullptr, &camera, view, 1.0f},
        {"the current camera first", true, true, &other, &camera, S3DVector(0, 1, 0), 1.0f},
        {"scene without a camera: the normal in world space", true, true, nullptr, nullptr, normal,
         0.0f},
        {"no scene context", true, false, nullptr, nullptr, normal, 0.0f},
    };
    for (const Case& k : cases) {
        BbRig rig;
        S3DScene scene;
        scene.m_currentCamera = k.pCurrent;
        scene.m_camera = k.pDefault;
        // The scene is found through the composition. Prepare below receives the scene in every
        // case, yet without this pointer the result is the normal, so the argument does not
        // replace the context.
        rig.composition.m_pScene = k.bScene ? &scene : nullptr;
        BB& bb = *rig.pBillboard;
        bb.m_info.m_matrix = itemMatrix;
        bb.SetVector(BB::propNormal, normal);
        bb.SetBoolean(BB::propAutoDirection, k.bAuto);
        bb.Prepare(&scene);
        ASSERT_EQ(bb.GetInstanceCount(), 1u) << k.name;
        const S3DFloatVector4 d = bb.m_orientations[0];
        EXPECT_EQ(d.w, k.w) << k.name;
        // the direction is in the item's space: the item's matrix takes it
        // back to the world direction
        const S3DVector back = itemMatrix * S3DVector(d.x, d.y, d.z);
        EXPECT_NEAR(back.x, k.world.x, 1e-5) << k.name;
        EXPECT_NEAR(back.y, k.world.y, 1e-5) << k.name;
        EXPECT_NEAR(back.z, k.world.z, 1e-5) << k.name;
    }
    // off: the normal as given, whatever the item's matrix and the camera
    BbRig rig;
    S3DScene scene;
    scene.m_currentCamera = &camera;
    rig.composition.m_pScene = &scene;
    BB& bb = *rig.pBillboard;
    bb.m_info.m_matrix = itemMatrix;
    bb.SetVector(BB::propNormal, normal);
    bb.SetBoolean(BB::propAutoDirection, false);
    // Called directly, without a Prepare. A current camera is set and the item's matrix is scaled,
    // so the plain normal coming back shows that neither is used.
    const S3DFloatVector4 d = bb.ComputeDirection();
    EXPECT_EQ(d.x, 0.3f);
    EXPECT_EQ(d.y, -0.4f);
    EXPECT_EQ(d.z, 0.5f);
    EXPECT_EQ(d.w, 0.0f);
    // a flat item keeps the direction unturned rather than making it NaN
    bb.SetBoolean(BB::propAutoDirection, true);
    scene.m_currentCamera = nullptr;
    bb.m_info.m_matrix = S3DMatrix();
    // With this diagonal entry at 0 the matrix has determinant 0 and no inverse. The camera was
    // removed just before, so the direction to be turned is the normal, which has to come back
    // unchanged.
    bb.m_info.m_matrix.m[1][1] = 0.0;
    const S3DFloatVector4 flat = bb.ComputeDirection();
    EXPECT_EQ(flat.x, 0.3f);
    EXPECT_EQ(flat.y, -0.4f);
    EXPECT_EQ(flat.z, 0.5f);
}

// Uses two nested levels, each with a rotation, a scale and an offset, so that a wrong order of
// multiplication or an offset left untransformed cannot cancel out.
TEST(ComposerBillboard, WorldToLocal) {
    S3DScene::Space space;
    space.m_matrix = BbRotation(0, 0, 1, 0.4, 3.0);
    space.m_position = S3DVector(-2, 7, 1);
    BB bb;
    // The cast names the item part, since that is what the space holds and the billboard has
    // further bases.
    space.AddItem(static_cast<S3DScene::Item*>(&bb));
    bb.m_info.m_matrix = BbRotation(1, 2, 3, 1.1, 0.5);
    bb.m_info.m_position = S3DVector(4, -5, 6);
    S3DMatrix W;
    S3DVector w;
    // The result is used as W times the world point plus w. Here w is an offset in local units,
    // added after the matrix and not before it.
    bb.GetWorldToLocal(W, w);
    // a local point placed in the world and brought back
    const S3DVector local(1.5, -2.0, 0.25);
    S3DMatrix M;
    S3DVector p;
    bb.GetWorldTransform(M, p);
    // The inner bracket takes the local point to the world, the rest takes it back. The
    // calculation is in doubles, which allows the narrow tolerance of 1e-9.
    const S3DVector back = W * (M * local + p) + w;
    EXPECT_NEAR(back.x, local.x, 1e-9);
    EXPECT_NEAR(back.y, local.y, 1e-9);
    EXPECT_NEAR(back.z, local.z, 1e-9);
    EXPECT_FALSE(bb.WantsMatrices());
}

// ================================================================ drawing

// A scene whose camera matrix is turned, the eye away from the origin.
struct BbDrawScene {
    S3DScene scene;
    BbDrawScene() {
        // The camera matrix and the eye are set on the scene directly, with no camera object. The
        // rigs used with it have no scene context either, so their automatic direction falls back
        // to the normal.
        scene.m_cameraMatrix = BbRotation(0, 1, 0, 0.6);
        scene.m_eyeWorld = S3DVector(3, -1, -20);
    }
    // The shaper driven directly with the record, the item's instances and
    // the view the item is seen with (the item at the identity).
    BbRecorder::List Expected(const S3DBillboardShape& shape, const BB& bb, uint64_t nFlags) {
        S3DFloatMatrix view;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                view.m[r][c] = float(scene.m_cameraMatrix.m[r][c]);
            }
            // The matrix carries the rotation alone, and the translation column is 0. The position
            // of the eye reaches the shaper as its own argument.
            view.m[r][3] = 0.0f;
        }
        const float eye[3] = {float(scene.m_eyeWorld.x), float(scene.m_eyeWorld.y),
                              float(scene.m_eyeWorld.z)};
        S3DMeshShaper shaper;
        BbRecorder direct;
        EXPECT_EQ(shaper.AddBillboards(&direct, view, eye, nFlags, shape, bb.GetInstanceCount(),
                                       bb.m_positions.GetData(), bb.m_colors.GetData(),
                                       bb.m_scales.GetData(), bb.m_orientations.GetData()),
                  0);
        EXPECT_EQ(direct.m_lists.size(), 1u);
        // An empty list stands in when nothing was recorded. It avoids reading a missing element,
        // and the size comparison in the caller then fails cleanly.
        return direct.m_lists.empty() ? BbRecorder::List{} : direct.m_lists[0];
    }
};

// Draws the item by itself and compares the result with the shaper, then checks independently
// where the quad lies, so that an error common to both sides would still be noticed.
TEST(ComposerBillboard, VisibleOwnQuadMatchesTheShaper) {
    BbDrawScene s;
    BbRig rig;
    BB& bb = *rig.pBillboard;
    bb.SetString(BB::propImage, u"sheet");
    bb.SetReal(BB::propZoomX, 2.0);
    bb.SetReal(BB::propZoomY, 2.0);
    bb.SetReal(BB::propAngle, 30.0);
    bb.SetReal(BB::propZBias, 1.5);

    // hidden, no emitter: nothing drawn
    bb.SetBoolean(BB::propBillboardVisible, false);
    // Visibility takes effect in Prepare, which decides whether the own quad is added. That is why
    // Prepare is repeated after each change of the row.
    bb.Prepare(&s.scene);
    BbRecorder hidden;
    bb.Render(&s.scene, &hidden, 0, 0);
    EXPECT_TRUE(hidden.m_lists.empty());

    // visible: one quad at the origin, the shaper's quad for the record
    bb.SetBoolean(BB::propBillboardVisible, true);
    bb.Prepare(&s.scene);
    BbRecorder drawn;
    bb.Render(&s.scene, &drawn, 0, 0);
    ASSERT_EQ(drawn.m_lists.size(), 1u);
    EXPECT_EQ(drawn.m_lists[0].positions.size(), 4u);
    EXPECT_EQ(drawn.m_lists[0].nTriangles, 2u);
    // The record written out by hand: origin (100 * 0.5, 50 * 0.5), both scales 2 / 100, then the
    // angle and the z bias as set above.
    const S3DBillboardShape shape = {rig.pSheet, 50.0f, 25.0f, 0.02f, 0.02f, 30.0f, 1.5f};
    BbExpectListsEqual(drawn.m_lists[0], s.Expected(shape, bb, bb.m_shadingFlags), "own quad");
    // the quad's centre is the item's origin (the image centre is the
    // anchor), pushed along the eye ray by the z bias only
    S3DVector centre;
    for (const S3DFloatVector4& v : drawn.m_lists[0].positions) {
        // Adds a quarter of each of the four corners, which gives their average. As the image
        // centre is the anchor, the rotation and the zoom cancel out of it.
        centre += S3DVector(v.x, v.y, v.z) * 0.25;
    }
    const S3DVector toEye = s.scene.m_eyeWorld * -1.0;
    const double len = toEye.Length();
    // The length of the cross product divided by the length of the ray is the distance of the
    // centre from that ray. It must be 0 however far along the ray the bias has moved the quad.
    EXPECT_NEAR(centre.Cross(toEye).Length() / len, 0.0, 1e-4);
    EXPECT_NEAR(centre.Length(), 1.5, 1e-4);
}

// Fills one frame once and draws it repeatedly under different z operations. The operation is read
// at drawing time, so no new Prepare is needed between the cases.
TEST(ComposerBillboard, ParticlesAndZOperationThroughTheDraw) {
    BbDrawScene s;
    BbRig rig;
    BB& bb = *rig.pBillboard;
    bb.SetString(BB::propImage, u"sheet");
    bb.SetBoolean(BB::propAutoDirection, false);
    bb.Prepare(&s.scene);
    const S3DParticleVector4 at[3] = {{1, 0, 5, 0}, {-2, 3, 4, 0}, {0, -1, 8, 0}};
    const S3DInstanceColorPair colors[3] = {{0xFF112233u, 0x10}, {0x80FFFFFFu, 0}, {0, 0x20}};
    const float sizes[3] = {1.0f, 0.5f, 3.0f};
    // Frames and directions are left out and filled with defaults, while colours and sizes are the
    // emitter's own.
    bb.AddParticles(3, at, nullptr, colors, sizes, nullptr);
    ASSERT_EQ(bb.GetInstanceCount(), 4u);

    // The third argument of Render acts as a mask of shading flags to leave out. An item whose
    // flags share a bit with it is skipped: "no_z_write" has 0x40000 and is skipped by 0x40000,
    // while "z_write" has neither bit and is drawn with both masks.
    struct Case {
        const char16_t* op;
        uint32_t passA;
        bool bDrawn;
    };
    const Case cases[] = {
        {u"no_z_write", 0, true},
        {u"no_z_write", 0x40000, false},
        {u"z_write", 0x40000, true},
        {u"z_write", 0x20000, true},
        {u"no_z_operation", 0x20000, false},
        {u"no_z_operation", 0x40000, true},
    };
    for (const Case& k : cases) {
        bb.SetString(BB::propZOperation, k.op);
        BbRecorder drawn;
        bb.Render(&s.scene, &drawn, k.passA, 0);
        ASSERT_EQ(drawn.m_lists.size(), k.bDrawn ? 1u : 0u) << Narrow(k.op) << " " << k.passA;
        if (!k.bDrawn) {
            continue;
        }
        // The zoom is still 1, so both scales are 1 / 100, with no angle and no bias.
        const S3DBillboardShape shape = {rig.pSheet, 50.0f, 25.0f, 0.01f, 0.01f, 0.0f, 0.0f};
        BbExpectListsEqual(drawn.m_lists[0], s.Expected(shape, bb, bb.m_shadingFlags),
                           "own quad and particles");
        // Four instances of four corners each. Vertex 4 is therefore the first corner of the first
        // particle and carries its colour, while vertex 0 belongs to the white own quad.
        EXPECT_EQ(drawn.m_lists[0].positions.size(), 16u);
        EXPECT_EQ(drawn.m_lists[0].colors[4].m_rgbMul, 0xFF112233u);
        EXPECT_EQ(drawn.m_lists[0].colors[0].m_rgbMul, 0xFFFFFFFFu);
    }

    // no image, or a target path set: nothing drawn here
    bb.SetString(BB::propZOperation, u"z_write");
    // The path is not linked here. Its text alone is enough to stop the item from drawing itself.
    bb.GetTargetPath().m_strPath.AssignText(u"elsewhere");
    BbRecorder withPath;
    bb.Render(&s.scene, &withPath, 0, 0);
    EXPECT_TRUE(withPath.m_lists.empty());
    // Cleared again so that the missing image is the only reason left for nothing being drawn
    // next.
    bb.GetTargetPath().m_strPath.AssignText(u"");
    bb.SetString(BB::propImage, u"missing");
    BbRecorder noImage;
    bb.Render(&s.scene, &noImage, 0, 0);
    EXPECT_TRUE(noImage.m_lists.empty());
}

// Runs the chain from the emitter to the drawn quads. The emitter finds its target by name in the
// shared composition, so both items have to be added before the name is set.
TEST(ComposerBillboard, EmitterFeedsTheBillboard) {
    BbDrawScene s;
    BbRig rig;
    BB& bb = *rig.pBillboard;
    bb.SetString(BB::propImage, u"sheet");
    // Moves the item off the origin to separate the two kinds of position: the own quad stays at
    // local 0, while particles emitted around x = 10 are stored unconverted.
    bb.m_info.m_position = S3DVector(10, 0, 0);
    auto* pEmitter = new S3DParticleSerializer();
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pEmitter, u"e"));
    pEmitter->SetString(S3DParticleSerializer::propRenderTarget, u"bb");
    ASSERT_EQ(pEmitter->GetRenderTarget(), static_cast<S3DParticleSerializer::RenderTarget*>(&bb));
    const float p[3] = {10.0f, 2.0f, 0.0f};
    ASSERT_EQ(pEmitter->Emit(5, p, nullptr, nullptr, nullptr, nullptr), 5);

    // one frame: the pre-draw step, the "prerender" pass, the draw
    bb.Prepare(&s.scene);
    pEmitter->OnLayerPass(&s.scene, s3dLayerPrerender);
    ASSERT_EQ(bb.GetInstanceCount(), 6u);
    EXPECT_EQ(bb.m_positions[0].x, 0.0f) << "the own quad comes first";
    for (uint32_t i = 1; i < 6; ++i) {
        // the emitter hands world positions over; they are copied as given
        const S3DParticleRecord& r = pEmitter->GetParticle(i - 1);
        EXPECT_EQ(bb.m_positions[i].x, r.position[0]);
        EXPECT_EQ(bb.m_positions[i].y, r.position[1]);
        EXPECT_EQ(bb.m_positions[i].z, r.position[2]);
        EXPECT_EQ(bb.m_colors[i].m_rgbAdd, r.colors.nAdd);
    }
    BbRecorder drawn;
    bb.Render(&s.scene, &drawn, 0, 0);
    ASSERT_EQ(drawn.m_lists.size(), 1u);
    // Six instances, the own quad and five particles, with four corners each.
    EXPECT_EQ(drawn.m_lists[0].positions.size(), 24u);
    // the next frame starts from the own quad again
    bb.Prepare(&s.scene);
    EXPECT_EQ(bb.GetInstanceCount(), 1u);
}

// ================================================================ target path

TEST(ComposerBillboard, TargetPathIntoADynamicMeshBuffer) {
    BbDrawScene s;
    BbRig rig;
    BB& bb = *rig.pBillboard;
    bb.SetString(BB::propImage, u"sheet");
    auto* pMesh = new S3DMeshBufferItemSerializer();
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pMesh, u"mesh"));
    ASSERT_EQ(Narrow(pMesh->GetString(S3DMeshBufferItemSerializer::propDynamicMesh)), "dynamic");
    // Each layer has one bit in the mask, at the position given by its number. Linking sets or
    // clears this bit to decide whether the billboard takes part in the pass.
    const uint32_t nBit = uint32_t(1) << s3dLayerPrerender2;

    // a path naming nothing is a link failure
    bb.GetTargetPath().m_strPath.AssignText(u"nowhere");
    // The result is a set of bits, so the failure is tested with a mask. Bit 2 reports the failed
    // path, and the pass stays switched off.
    EXPECT_EQ(bb.LinkReferences(&rig.composition, 2) & 2, 2);
    EXPECT_EQ(bb.m_drawLayerMask & nBit, 0u);

    bb.GetTargetPath().m_strPath.AssignText(u"mesh");
    EXPECT_EQ(bb.LinkReferences(&rig.composition, 2), 0);
    EXPECT_NE(bb.m_drawLayerMask & nBit, 0u) << "the billboard takes the prerender2 pass";
    EXPECT_EQ(bb.GetDynamicMeshTarget(), pMesh);

    // The two items stand at different places, so the quads must be converted: a point local to
    // the billboard becomes that point plus (5, 0, 0) - (0, 0, 2) = (5, 0, -2) in the mesh
    // buffer's space.
    bb.m_info.m_position = S3DVector(5, 0, 0);
    pMesh->m_info.m_position = S3DVector(0, 0, 2);
    bb.SetReal(BB::propZBias, 1.5);
    bb.Prepare(&s.scene);
    const S3DParticleVector4 at[2] = {{1, 0, 5, 0}, {-2, 3, 4, 0}};
    bb.AddParticles(2, at, nullptr, nullptr, nullptr, nullptr);
    pMesh->Prepare(&s.scene);
    // Counted after the mesh item has been prepared, so that any difference later comes from the
    // billboard's pass. The count also serves as the index of the mesh about to be added.
    const uint32_t nBefore = pMesh->GetVertexBuffer().GetMeshCount();
    bb.OnLayerPass(&s.scene, s3dLayerPrerender);
    EXPECT_EQ(pMesh->GetVertexBuffer().GetMeshCount(), nBefore) << "only in prerender2";
    bb.OnLayerPass(&s.scene, s3dLayerPrerender2);
    ASSERT_EQ(pMesh->GetVertexBuffer().GetMeshCount(), nBefore + 1);
    // Three quads, the own one and two particles: 3 * 4 = 12 vertices and 3 * 2 * 3 = 18 indices.
    std::vector<S3DFloatVector4> written(12);
    // Zeroed first, so every pointer except the one for the positions is null when the mesh is
    // read out.
    S3DMeshInfo info{};
    info.pPositions = written.data();
    ASSERT_EQ(pMesh->GetVertexBuffer().GetMeshInfoAt(&info, nBefore, 12), 0);
    EXPECT_EQ(info.nVertices, 12u);
    EXPECT_EQ(info.nIndices, 18u);
    // the quads are the shaper's for the record, seen from the target's
    // space: the billboard stands 5 along x and the target 2 along z
    BB shifted;
    // The three local positions moved by (5, 0, -2): the origin gives (5, 0, -2), (1, 0, 5) gives
    // (6, 0, 3) and (-2, 3, 4) gives (3, 3, 2).
    const S3DParticleVector4 moved[3] = {{5, 0, -2, 0}, {6, 0, 3, 0}, {3, 3, 2, 0}};
    // Without its own quad, so that the first entry of the moved positions takes that place and
    // the count stays at three.
    shifted.SetBoolean(BB::propBillboardVisible, false);
    shifted.Prepare(nullptr);
    shifted.AddParticles(3, moved, nullptr, nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        // The directions are copied from the drawn billboard. Both items stand unrotated, so the
        // move changes positions but not directions.
        shifted.m_orientations[i] = bb.m_orientations[i];
    }
    const S3DBillboardShape shape = {rig.pSheet, 50.0f, 25.0f, 0.01f, 0.01f, 0.0f, 1.5f};
    // The eye has to be seen from the target as well: (3, -1, -20) becomes (3, -1, -22). This
    // changes the shared scene, so it must come after the billboard's pass has run.
    s.scene.m_eyeWorld = s.scene.m_eyeWorld + S3DVector(0, 0, -2);
    const BbRecorder::List expected = s.Expected(shape, shifted, 0);
    ASSERT_EQ(expected.positions.size(), 12u);
    ASSERT_NE(info.pPositions, nullptr);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_NEAR(written[i].x, expected.positions[i].x, 1e-5) << i;
        EXPECT_NEAR(written[i].y, expected.positions[i].y, 1e-5) << i;
        EXPECT_NEAR(written[i].z, expected.positions[i].z, 1e-5) << i;
    }
    // the billboard does not draw itself meanwhile
    BbRecorder drawn;
    bb.Render(&s.scene, &drawn, 0, 0);
    EXPECT_TRUE(drawn.m_lists.empty());

    // a static mesh buffer takes nothing
    pMesh->SetString(S3DMeshBufferItemSerializer::propDynamicMesh, u"static");
    // The target stops counting as soon as the mesh is static, without linking again, so the
    // following pass adds no mesh.
    EXPECT_EQ(bb.GetDynamicMeshTarget(), nullptr);
    const uint32_t nStatic = pMesh->GetVertexBuffer().GetMeshCount();
    bb.OnLayerPass(&s.scene, s3dLayerPrerender2);
    EXPECT_EQ(pMesh->GetVertexBuffer().GetMeshCount(), nStatic);

    // an empty path releases the target and the pass
    bb.GetTargetPath().m_strPath.AssignText(u"");
    // An empty path is a valid state and not a failure, so the result is 0, unlike the path that
    // named nothing.
    EXPECT_EQ(bb.LinkReferences(&rig.composition, 2), 0);
    EXPECT_EQ(bb.m_drawLayerMask & nBit, 0u);
    EXPECT_EQ(bb.GetTargetPath().GetTarget(), nullptr);
}

}  // namespace
