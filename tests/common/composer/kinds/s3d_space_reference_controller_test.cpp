// The space reference controller: re-parenting keeps the world transform
// and the initial apply snaps onto the new frame, the same text binds once,
// a bone change hands the old bone back, the choice lists, and a space that
// depends on the subject is refused.
#include "common/composer/kinds/s3d_space_reference_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_composer_model_fixture.h"
#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/s3d_composer_test_support.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using namespace composer_model_test;
using SC = S3DSceneComposer;
using DM = S3DDynamicModelSerializer;
using SR = S3DSpaceReferenceController;

// Narrows UTF-16 text so that it compares with plain literals. A null pointer gives the empty
// string, so null and empty text look alike here, and each code unit from 0x80 up becomes one '?'.
std::string SrText(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

// Sets the upper-left 2 x 2 block and leaves the rest to the default matrix. The result maps x to
// -y and y to x and keeps z, so (1, 2, 3) turns into (-2, 1, 3).
S3DMatrix SrQuarterTurnZ() {
    S3DMatrix m;
    m.m[0][0] = 0;
    m.m[0][1] = -1;
    m.m[1][0] = 1;
    m.m[1][1] = 0;
    return m;
}

// One composition holding the space "s" and the item "dm", which shows the arm model and carries
// the controller. The pointers are made here and handed to the composition or the item, and the
// rig deletes none of them, so use them only while the rig lives.
struct SrRig {
    SC::Composition composition;
    S3DModelBuffer* pResource;
    SC::SpaceSerializer* pSpace;
    DM* pItem;
    SR* pController;

    SrRig() {
        pResource = MakeArmModel();
        // The model is registered before the item names "arm" further down, because the
        // constructor runs no link pass that could resolve the name later.
        composition.GetCompositionInfo()->m_resources.AddResource(
            u"arm", static_cast<S3DRenderBufferInterface*>(pResource));
        pSpace = new SC::SpaceSerializer();
        EXPECT_TRUE(composition.AddItem(&composition, pSpace, u"s"));
        // The space is both turned and shifted, so an item that keeps its world place and one that
        // is taken relative to the space end up at clearly different points, (1, 2, 3) against (8,
        // 1, 3).
        pSpace->SetMatrix(SC::CommonSerializer::propRotation, SrQuarterTurnZ());
        pSpace->SetVector(SC::CommonSerializer::propPosition, {10, 0, 0});
        pItem = new DM();
        EXPECT_TRUE(composition.AddItem(&composition, pItem, u"dm"));
        pItem->SetString(DM::propModel, u"arm");
        pItem->SetVector(SC::CommonSerializer::propPosition, {1, 2, 3});
        pController = new SR();
        // The controller joins an item that is already in the composition and has no text set yet.
        // Each test does its own binding, so the state before binding can still be measured.
        pItem->AddController(pController);
    }
    S3DVector ItemWorld() {
        S3DMatrix m;
        S3DVector p;
        pItem->GetWorldTransform(m, p);
        return p;
    }
};

void SrExpectNear(const S3DVector& a, const S3DVector& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
    EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

// Takes one controller through its life: binding with the world transform kept, an apply in mode 1
// that changes nothing, the apply in mode 2 that drops the kept offset, following, and release by
// a path that does not resolve.
TEST(S3DSpaceReferenceController, KeepsTheWorldThenFollowsAfterTheInitialApply) {
    SrRig rig;
    EXPECT_EQ(SrText(rig.pController->GetTypeKey()), "space_referencer");
    EXPECT_EQ(rig.pController->GetPropertyFlags(1), 0x05u);
    // Must be read before the reference is set, as it is the yardstick for both the binding and
    // the mode 1 apply.
    const S3DVector before = rig.ItemWorld();
    rig.pController->SetString(SR::propRefSpace, u"s");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pSpace->GetTargetSpace());
    SrExpectNear(rig.ItemWorld(), before, "unchanged at binding");
    S3DMatrix m;
    S3DVector p;
    rig.pItem->GetWorldTransform(m, p);
    // The rotation is kept as well: the new parent is turned by 90 degrees, yet the item's world
    // matrix stays the identity.
    EXPECT_TRUE(m.IsIdentity());
    // the initial apply: the item's own (1, 2, 3) taken in the turned space
    rig.pController->ApplySequencers(rig.pItem, 0.0, 1);
    SrExpectNear(rig.ItemWorld(), before, "other modes keep the offset");
    rig.pController->ApplySequencers(rig.pItem, 0.0, 2);
    // The turn takes the item's own (1, 2, 3) to (-2, 1, 3), and adding the space's position (10,
    // 0, 0) gives (8, 1, 3).
    SrExpectNear(rig.ItemWorld(), {10 - 2, 1, 3}, "relative to the space");
    // it follows the space from now on
    for (int frame = 0; frame < 120; ++frame) {
        // No apply runs inside this loop, so the movement reaches the item through its frame
        // parent alone. The steps of 0.25 and 0.5 are exact in binary; frame 119 puts the space at
        // (39.75, 59.5, 0) and expects the item at (37.75, 60.5, 3).
        const double x = 10 + 0.25 * frame;
        rig.pSpace->SetVector(SC::CommonSerializer::propPosition, {x, frame * 0.5, 0});
        SrExpectNear(rig.ItemWorld(), {x - 2, frame * 0.5 + 1, 3}, "following");
    }
    // The text rows are 0 and 1, so index 2 yields null, while row 0 gives back the path as it was
    // set.
    EXPECT_EQ(rig.pController->GetString(2), nullptr);
    EXPECT_EQ(SrText(rig.pController->GetString(0)), "s");
    // an unknown path hands the item back to its owner space
    rig.pController->SetString(SR::propRefSpace, u"nowhere");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pItem->GetOwnerSpace());
}

// Setting a path that is already stored is a no-op, even when the binding has been undone
// elsewhere. Only a link with 0x2 makes the controller bind again from the same text.
TEST(S3DSpaceReferenceController, SameTextBindsOnce) {
    SrRig rig;
    auto* pLoose = new SR();
    DM loose;
    loose.AddController(pLoose);
    pLoose->SetString(SR::propRefSpace, u"s");  // no composition: nothing bound
    // The controller has an item here, but without a composition the path cannot be resolved, and
    // then it holds no subject either.
    EXPECT_EQ(pLoose->GetSubject(), nullptr);
    // moved into the composition, the same text again does not bind
    SR* pController = rig.pController;
    // From here on the rig's own controller is used, not pLoose. It sits in a composition, so this
    // first text binds.
    pController->SetString(SR::propRefSpace, u"s");
    ASSERT_NE(pController->GetSubject(), nullptr);
    // This changes the item alone, and the controller still stores "s". That mismatch is what
    // shows whether the next SetString binds or returns early.
    rig.pItem->SetFrameParent(nullptr);  // taken back by hand
    pController->SetString(SR::propRefSpace, u"s");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pItem->GetOwnerSpace());
    // a link with 0x2 binds again
    EXPECT_EQ(pController->LinkReferences(&rig.composition, rig.pItem, 0x2) & 2, 0);
    // The link binds although the text has not changed, and the cleared 0x2 bit in its result
    // reports that the reference was resolved.
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pSpace->GetTargetSpace());
}

// The subject moves from the item to "fore", then to "tail", then to nothing. At each change the
// earlier subject must be back in its owner space, or two frames would follow the reference at
// once.
TEST(S3DSpaceReferenceController, BoneChangeHandsTheOldBoneBack) {
    SrRig rig;
    S3DModelBuffer* pModel = rig.pItem->GetShownModel();
    ASSERT_NE(pModel, nullptr);
    S3DModelBoneSpace* pFore = pModel->FindBoneSpace(u"fore");
    S3DModelBoneSpace* pTail = pModel->FindBoneSpace(u"tail");
    rig.pController->SetString(SR::propRefSpace, u"s");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pSpace->GetTargetSpace());
    rig.pItem->SetFrameParent(nullptr);
    // Only the bone text changes here, yet the stored path is applied to the new subject: setting
    // either text binds again.
    rig.pController->SetString(SR::propTargetBone, u"fore");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pItem->GetOwnerSpace())
        << "the item handed back";
    EXPECT_EQ(pFore->GetFrameParentSpace(), rig.pSpace->GetTargetSpace());
    rig.pController->SetString(SR::propTargetBone, u"tail");
    EXPECT_EQ(pFore->GetFrameParentSpace(), pFore->GetOwnerSpace());
    EXPECT_EQ(pTail->GetFrameParentSpace(), rig.pSpace->GetTargetSpace());
    // an unknown bone holds nothing
    rig.pController->SetString(SR::propTargetBone, u"nobody");
    // A bone name that is not found does not fall back to the item; the controller is left without
    // a subject.
    EXPECT_EQ(rig.pController->GetSubject(), nullptr);
    EXPECT_EQ(pTail->GetFrameParentSpace(), pTail->GetOwnerSpace());

    SSystem::SObjectArray<SSystem::SString> bones;
    EXPECT_TRUE(rig.pController->ListChoices(1, bones));
    ASSERT_EQ(bones.GetLength(), 4u);
    EXPECT_EQ(SrText(bones[1]->GetText()), "fore");
}

// Row 0 offers the reference spaces and row 1 the bones. Both need an item in a composition, so
// the loose controller returns false for them, and an index past the two rows is refused even on
// an attached one.
TEST(S3DSpaceReferenceController, ListOrder) {
    SrRig rig;
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(rig.pController->ListChoices(0, choices));
    std::vector<std::string> got;
    for (uint32_t i = 0; i < choices.GetLength(); ++i) {
        got.push_back(SrText(choices[i]->GetText()));
    }
    // A plain space is listed under its id and a model's bones as "item@bone", in bone order. The
    // item's own bones appear too, although binding the item to one of them is refused, so the
    // list is no promise that a choice will bind.
    EXPECT_EQ(got, (std::vector<std::string>{"s", "dm@arm", "dm@fore", "dm@hand", "dm@tail"}));
    SR loose;
    EXPECT_FALSE(loose.ListChoices(0, choices));
    EXPECT_FALSE(loose.ListChoices(1, choices));
    EXPECT_FALSE(rig.pController->ListChoices(2, choices));
    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::S3DSpaceReferenceController");
    auto* pController = vslDynamicCast<SR>(pMade);
    // The object made from the class name belongs to the caller, hence the delete below; deleting
    // a null pointer after a failed cast does nothing.
    EXPECT_NE(pController, nullptr);
    delete pController;
}

// A space that follows the subject (the owner's own bones) cannot become
// its frame parent: nothing moves and the link reports 2.
TEST(S3DSpaceReferenceController, RefusesASpaceThatFollowsTheSubject) {
    struct Case {
        const char* name;
        const char16_t* bone;
        const char16_t* path;
        bool holdsSubject;
    };
    const Case cases[] = {
        {"the item to its own bone", u"", u"dm@hand", false},
        // a bone already held (bound to its owner space) stays held
        {"a bone to a bone below it", u"fore", u"dm@hand", true},
        {"a bone to itself", u"fore", u"dm@fore", true},
    };
    for (const Case& c : cases) {
        SrRig rig;
        S3DModelBuffer* pModel = rig.pItem->GetShownModel();
        // The bone is chosen first, so that the path is judged against the intended subject and
        // not against the item as a whole.
        rig.pController->SetString(SR::propTargetBone, c.bone);
        rig.pController->SetString(SR::propRefSpace, c.path);
        // A refused item leaves the controller with no subject, while a bone stays the subject but
        // keeps its owner space as parent.
        EXPECT_EQ(rig.pController->GetSubject() != nullptr, c.holdsSubject) << c.name;
        EXPECT_EQ(rig.pItem->GetFrameParentSpace(), rig.pItem->GetOwnerSpace()) << c.name;
        S3DModelBoneSpace* pFore = pModel->FindBoneSpace(u"fore");
        EXPECT_EQ(pFore->GetFrameParentSpace(), pFore->GetOwnerSpace()) << c.name;
        // The refusal shows in the result as the 0x2 bit, the bit that is clear after a successful
        // bind.
        EXPECT_NE(rig.pController->LinkReferences(&rig.composition, rig.pItem, 0x2) & 2, 0)
            << c.name;
        S3DVector p;
        rig.pItem->GetWorldPosition(p);
        // An exact comparison is right here: no binding took place, so no transform arithmetic may
        // have touched the position.
        EXPECT_EQ(p.z, 3.0) << c.name;
    }
    // a bone of another item is fine
    SrRig rig;
    // Both items show the resource "arm", but the bone is looked up in the model shown by the
    // named item. "other@hand" therefore does not depend on the rig's item, unlike "dm@hand".
    auto* pOther = new DM();
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pOther, u"other"));
    pOther->SetString(DM::propModel, u"arm");
    rig.pController->SetString(SR::propRefSpace, u"other@hand");
    EXPECT_EQ(rig.pItem->GetFrameParentSpace(), pOther->GetShownModel()->FindBoneSpace(u"hand"));
    EXPECT_EQ(rig.pController->LinkReferences(&rig.composition, rig.pItem, 0x2) & 2, 0);
}

}  // namespace

namespace {

using composer_test::ReadXml;
using composer_test::RootElement;

// A document with every new kind, read by the composition loader, written
// and read again.
TEST(S3DComposerKindsDocument, ReadWriteAndReadAgain) {
    // The controllers are later fetched by position, 0 to 3, so their order in this text matters
    // to the checks below.
    const char* const kDocument =
        "<composition><children>"
        "<space id=\"s\"/>"
        "<dynamic_model id=\"t\"/>"
        "<dynamic_model id=\"d\"><marker_collision value=\"collider\"/>"
        "<vdraw_target value=\"t\"/><collider_flag value=\"5\"/>"
        "<controllers>"
        "<pose_track id=\"p\"><blend_weight value=\"0.25\"/></pose_track>"
        "<bone_ik id=\"k\"><bone_id value=\"hand\"/><ik_weight value=\"0.5\"/>"
        "<effect_joints value=\"3\"/></bone_ik>"
        "<space_referencer id=\"r\"><ref_space value=\"s\"/></space_referencer>"
        "<instance_entry id=\"e\"><transparency value=\"0.5\"/></instance_entry>"
        "</controllers></dynamic_model>"
        "</children></composition>";
    std::string text = kDocument;
    // Round 0 reads the literal and round 1 reads what round 0 wrote. Running the same checks
    // twice shows that the writer loses none of the values tested.
    for (int nRound = 0; nRound < 2; ++nRound) {
        S3DCompositionLoader loader;
        auto doc = ReadXml(text);
        std::unique_ptr<SC::Composition> p(loader.Load(*RootElement(*doc)));
        ASSERT_NE(p, nullptr);
        auto* pItem = vslDynamicCast<DM>(p->FindItem(u"d"));
        ASSERT_NE(pItem, nullptr) << nRound;
        // The marker collision is written as a name in the document and held as an index, here 3
        // for "collider".
        EXPECT_EQ(pItem->GetMarkerCollisionIndex(), 3);
        EXPECT_EQ(pItem->GetInteger(DM::propColliderFlag), 5);
        EXPECT_EQ(pItem->GetVariantTarget(), p->FindItem(u"t"));
        ASSERT_EQ(pItem->GetControllerCount(), 4);
        auto* pTrack = vslDynamicCast<DM::PoseTrack>(pItem->GetController(0));
        auto* pIK = vslDynamicCast<DM::IKBoneTrack>(pItem->GetController(1));
        auto* pReference = vslDynamicCast<SR>(pItem->GetController(2));
        auto* pEntry = vslDynamicCast<S3DInstanceEntryController>(pItem->GetController(3));
        ASSERT_TRUE(pTrack != nullptr && pIK != nullptr && pReference != nullptr &&
                    pEntry != nullptr);
        EXPECT_EQ(pTrack->GetReal(1), 0.25);
        EXPECT_EQ(SrText(pIK->GetString(0)), "hand");
        EXPECT_EQ(pIK->GetReal(4), 0.5);
        EXPECT_EQ(pIK->GetInteger(5), 3);
        // A transparency of 0.5 has to arrive as 128 in the top byte of the multiply colour, about
        // half of the byte's range.
        EXPECT_EQ(pEntry->GetColorPair().nMultiply >> 24, 128u);
        // the loader's link bound the reference
        EXPECT_EQ(pItem->GetFrameParentSpace(),
                  vslDynamicCast<SC::SpaceSerializer>(p->FindItem(u"s"))->GetTargetSpace());
        // A frame is run before writing, so values changed by applying or updating would show up
        // in the next round.
        p->ApplyAt(0.0, 2);
        p->Update(nullptr, 16);
        SSystem::SXMLDocument out;
        ASSERT_EQ(p->WriteDocument(out), 0);
        text = composer_test::XmlText(out);
    }
}

}  // namespace
