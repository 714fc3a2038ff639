// Markers and cloth entries: their XML forms, the model's tables and the
// markers rendered as collision shapes.
#include <gtest/gtest.h>

#include <cmath>

#include "common/scene/collision/s3d_collider.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_xml_document.h"

namespace {

using namespace MirelGL;
using SSystem::SXMLDocument;

// A section read from XML text.
struct ParsedSection {
    SXMLDocument document;
    SXMLDocument* section = nullptr;
    // The section points into the document held beside it, so it is valid only while this object
    // lives, and a copy would still point into the first one's document.
    explicit ParsedSection(const char* pszText, const char16_t* pwszTag) {
        document.ReadBytes(reinterpret_cast<const uint8_t*>(pszText),
                           static_cast<uint32_t>(std::strlen(pszText)));
        section = document.GetChildElement(pwszTag);
    }
};

TEST(ModelMarkers, ReadTakesKindShapeAndAttributes) {
    ParsedSection xml(
        "<markers>"
        "<collider id='box' shape='cube' sx='2'/>"
        "<collision id='odd' shape='cone' collider_index='x' radius='2.5' "
        "extra='keep'><c/></collision>"
        "<unknown_tag id='plain' x='1' ref_bone='arm'/>"
        "<position id='twice' radius='1'/><effector id='twice' radius='3'/>"
        "<position radius='9'/>"
        "</markers>",
        u"markers");
    ASSERT_NE(xml.section, nullptr);
    S3DModelBuffer model;
    EXPECT_EQ(model.ReadMarkers(xml.section), 0);
    auto* pTable = model.GetMarkers();
    // Six elements give four records. The one without an id is not stored, and the two named
    // "twice" share one record.
    ASSERT_EQ(pTable->GetLength(), 4u);

    const S3DModelMarker* pBox = pTable->Lookup(u"box");
    ASSERT_NE(pBox, nullptr);
    // The tag decides the kind, so collider gives 3, and the shape attribute cube gives 1. Only sx
    // is set: the other scale axes and the radius stay at 1, the collider index at -1.
    EXPECT_EQ(pBox->m_kind, 3);
    EXPECT_EQ(pBox->m_shape, 1);
    EXPECT_EQ(pBox->m_colliderIndex, -1);
    EXPECT_FLOAT_EQ(pBox->m_rotation[0], 1.0f);
    EXPECT_FLOAT_EQ(pBox->m_scale[0], 2.0f);
    EXPECT_FLOAT_EQ(pBox->m_scale[1], 1.0f);
    EXPECT_FLOAT_EQ(pBox->m_radius, 1.0f);

    const S3DModelMarker* pOdd = pTable->Lookup(u"odd");
    EXPECT_EQ(pOdd->m_kind, 2);
    // A shape that is not known falls back to 0, which is written out below as "sphere". The index
    // "x" does not parse and leaves -1, while the valid radius beside it is still taken.
    EXPECT_EQ(pOdd->m_shape, 0);
    EXPECT_EQ(pOdd->m_colliderIndex, -1);
    EXPECT_FLOAT_EQ(pOdd->m_radius, 2.5f);

    const S3DModelMarker* pPlain = pTable->Lookup(u"plain");
    // An unknown tag is no error: the record is kept with kind 0 and its attributes are read as
    // usual.
    EXPECT_EQ(pPlain->m_kind, 0);
    EXPECT_EQ(pPlain->m_refBone.CompareText(u"arm"), 0);
    EXPECT_FLOAT_EQ(pPlain->m_position[0], 1.0f);

    // For a repeated id the later element wins as a whole, in kind as well as in radius.
    EXPECT_EQ(pTable->Lookup(u"twice")->m_kind, 4);
    EXPECT_FLOAT_EQ(pTable->Lookup(u"twice")->m_radius, 3.0f);

    // written back: the unknown tag becomes "position", unknown attributes
    // and children stay
    SXMLDocument out;
    EXPECT_EQ(model.WriteMarkers(&out), 0);
    EXPECT_EQ(out.GetTag().CompareText(u"markers"), 0);
    ASSERT_EQ(out.GetChildCount(), 4u);
    const SXMLDocument* pOddOut = nullptr;
    // The records are looked for by id, so this test does not depend on the order in which the
    // table is written.
    for (uint32_t i = 0; i < out.GetChildCount(); ++i) {
        const SXMLDocument* p = out.GetChildAt(i);
        if (p->GetAttribute(u"id").CompareText(u"plain") == 0) {
            EXPECT_EQ(p->GetTag().CompareText(u"position"), 0);
        }
        if (p->GetAttribute(u"id").CompareText(u"odd") == 0) {
            pOddOut = p;
        }
    }
    ASSERT_NE(pOddOut, nullptr);
    EXPECT_EQ(pOddOut->GetAttribute(u"extra").CompareText(u"keep"), 0);
    EXPECT_EQ(pOddOut->GetAttribute(u"shape").CompareText(u"sphere"), 0);
    EXPECT_NE(pOddOut->GetChildElement(u"c"), nullptr);

    // read again: the same records
    S3DModelBuffer again;
    // The written element is itself the section, so it is passed on directly. In the parsed text
    // the section had to be fetched as a child of the document.
    again.ReadMarkers(&out);
    EXPECT_FLOAT_EQ(again.GetMarkers()->Lookup(u"box")->m_scale[0], 2.0f);
    EXPECT_EQ(again.GetMarkers()->Lookup(u"odd")->m_kind, 2);
}

TEST(ModelClothEntries, DefaultsPaletteNameAndControlType) {
    ParsedSection xml(
        "<cloth_entries>"
        "<cloth_info id='plain' control_type='bone'><material attenuation='0.5'/></cloth_info>"
        "<cloth_info id='gen' control_type='other'>"
        "<bone_gen_param weft_per_thread='7' mesh_unit='x'/></cloth_info>"
        "<other id='skipped'/>"
        "</cloth_entries>",
        u"cloth_entries");
    S3DModelBuffer model;
    EXPECT_EQ(model.ReadClothEntries(xml.section), 0);
    auto* pTable = model.GetClothEntries();
    // The element with another tag is not taken although it has an id.
    ASSERT_EQ(pTable->GetLength(), 2u);
    const S3DModelClothEntry* pPlain = pTable->Lookup(u"plain");
    EXPECT_FLOAT_EQ(pPlain->m_cloth.m_attenuation, 0.5f);
    // Only attenuation was given; each value checked from here on is a default. For "gen" below,
    // the unparsable mesh_unit keeps its default 5 while weft_per_thread in the same element is
    // read.
    EXPECT_FLOAT_EQ(pPlain->m_cloth.m_framePerSec, 60.0f);
    EXPECT_EQ(pPlain->m_weftPerThread, 2);
    EXPECT_EQ(pPlain->m_meshMaxDiv, 2);
    EXPECT_FLOAT_EQ(pPlain->m_weftReach, 10.0f);
    EXPECT_FLOAT_EQ(pPlain->m_meshUnit, 5.0f);
    const S3DModelClothEntry* pGen = pTable->Lookup(u"gen");
    EXPECT_EQ(pGen->m_weftPerThread, 7);
    EXPECT_FLOAT_EQ(pGen->m_meshUnit, 5.0f);
    EXPECT_EQ(pGen->m_bonePhysMaterial.GetLength(), 0u);

    S3DModelClothEntry entry;
    entry.m_controlType = 1;
    SXMLDocument element;
    // The element already carries the attribute before the write. For control type 1 writing must
    // remove it, not merely leave it out, or the old value would survive in a reused element.
    element.SetAttribute(u"control_type", u"bone");
    entry.Write(&element);
    EXPECT_EQ(element.FindAttribute(u"control_type"), nullptr);
    ASSERT_NE(element.GetChildElement(u"material"), nullptr);
    EXPECT_NE(element.GetChildElement(u"material")->FindAttribute(u"frame_per_sec"), nullptr);
    EXPECT_NE(element.GetChildElement(u"bone_gen_param")->FindAttribute(u"mesh_unit"), nullptr);

    SXMLDocument out;
    model.WriteClothEntries(&out);
    S3DModelBuffer again;
    again.ReadClothEntries(&out);
    EXPECT_FLOAT_EQ(again.GetClothEntries()->Lookup(u"plain")->m_cloth.m_attenuation, 0.5f);
    EXPECT_EQ(again.GetClothEntries()->Lookup(u"gen")->m_weftPerThread, 7);
}

TEST(ModelMarkerColliders, BoxScaleGroupsAndBones) {
    S3DModelBuffer model;
    auto* pBox = new S3DModelMarker();
    pBox->m_kind = 3;
    pBox->m_shape = 1;
    pBox->m_scale[0] = 2.0f;
    pBox->m_colliderIndex = 3;
    // A bone name that the model does not have must not drop the marker: the box is still
    // rendered, placed in the model frame.
    pBox->m_refBone.AssignText(u"no such bone");
    model.GetMarkers()->SetAt(u"box", pBox);
    auto* pSphere = new S3DModelMarker();
    pSphere->m_kind = 0;
    pSphere->m_position[1] = 10.0f;
    model.GetMarkers()->SetAt(u"ball", pSphere);
    auto* pFlat = new S3DModelMarker();  // refused by the buffer, still counted
    pFlat->m_kind = 3;
    pFlat->m_radius = 0.0f;
    model.GetMarkers()->SetAt(u"flat", pFlat);

    S3DCollision collision;
    // Three separate fields are filled: the low 21 bits, the 32 class bits from 21 to 52, and some
    // bits at the very top. This shows which of them survive the rendering.
    const uint64_t nBefore = (uint64_t{0xABCDE} << 21) | 0x1234 | (uint64_t{0x7} << 60);
    collision.m_groups = nBefore;
    // The second argument selects the markers by kind. Box and flat are of kind 3 and both count,
    // though the flat one with radius 0 adds no shape; hence a result of 2 but one shape.
    EXPECT_EQ(model.RenderMarkerColliders(&collision, 3), 2u);
    const uint64_t kClass = ((uint64_t{1} << 32) - 1) << 21;
    EXPECT_EQ(collision.m_groups & kClass, nBefore & kClass);
    EXPECT_EQ(collision.m_groups & 0x1FFFFF, nBefore & 0x1FFFFF);
    // The class bits and the low bits are put back after the rendering, while everything from bit
    // 53 upwards comes back as zero.
    EXPECT_EQ(collision.m_groups >> 53, 0u);
    ASSERT_EQ(collision.GetShapes().size(), 1u);
    // The shape's class bit comes from the marker's collider index: 21 + 3 = 24. The low bits are
    // those the collision had before.
    EXPECT_EQ(collision.GetShapes()[0]->groups, (uint64_t{1} << 24) | 0x1234);

    // the box reaches 4 along x (scaled once by the transform and once by
    // the half size), 1 along y, in the model frame
    S3DCollisionContact contact{};
    // With a probe radius of 0.05 the point at 3.9 touches only because the scale counts twice: 2
    // * 2 = 4, where one scaling would end at 2. The others stay clear, as 4.2 - 0.05 is beyond 4
    // and 1.2 - 0.05 beyond 1.
    const double inside[3] = {3.9, 0.0, 0.0};
    const double outside[3] = {4.2, 0.0, 0.0};
    const double above[3] = {0.0, 1.2, 0.0};
    EXPECT_TRUE(collision.IsSphereColliding(inside, 0.05f, &contact));
    EXPECT_FALSE(collision.IsSphereColliding(outside, 0.05f, &contact));
    EXPECT_FALSE(collision.IsSphereColliding(above, 0.05f, &contact));

    S3DCollision spheres;
    EXPECT_EQ(model.RenderMarkerColliders(&spheres, 0), 1u);
    // The ball is centred at y = 10, so this probe lies 0.9 from its centre. The group checked
    // next is 1 << 21, the lowest class bit.
    const double centre[3] = {0.0, 10.9, 0.0};
    EXPECT_TRUE(spheres.IsSphereColliding(centre, 0.05f, &contact));
    EXPECT_EQ(spheres.GetShapes()[0]->groups, uint64_t{0x200000});
}

TEST(ModelMarkerHelpers, ChildTextAndFloatMatrix) {
    SXMLDocument document;
    const char* psz = "<r a='attr'><a>text</a><b><c/></b><a>second</a></r>";
    document.ReadBytes(reinterpret_cast<const uint8_t*>(psz), uint32_t(std::strlen(psz)));
    const SXMLDocument* pRoot = document.GetChildElement(u"r");
    ASSERT_NE(pRoot, nullptr);
    // The lookup takes child elements, not attributes: the root's attribute "a" is ignored, and of
    // the two children of that name the first one counts. A child holding only another element has
    // no text and gives null, as does a missing one.
    ASSERT_NE(pRoot->GetChildText(u"a"), nullptr);
    EXPECT_EQ(pRoot->GetChildText(u"a")->CompareText(u"text"), 0);
    EXPECT_EQ(pRoot->GetChildText(u"b"), nullptr);
    EXPECT_EQ(pRoot->GetChildText(u"none"), nullptr);

    float values[16];
    for (int i = 0; i < 16; ++i) {
        values[i] = float(i) * 0.5f;
    }
    S3DDoubleMatrix4 m;
    // A value that differs from the input, so the check on m[3] fails if FromFloats leaves the
    // element alone. Halves are exact in float and double, for example 3 * 0.5 = 1.5.
    m.m[3] = 99.0;
    m.FromFloats(values);
    EXPECT_DOUBLE_EQ(m.m[3], 1.5);
    EXPECT_DOUBLE_EQ(m.m[15], 7.5);
}

}  // namespace
