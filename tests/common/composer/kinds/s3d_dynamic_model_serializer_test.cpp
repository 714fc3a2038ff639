// The dynamic model item and its pose controllers: a new item, models by
// name in the own instance, marker collision, variant drawing through a
// target (culled with the instancing data of a target that has some), the
// pose value with its selectors, the pose track's weights against the pose
// applied directly, the IK track against its target, and a 120-frame run
// against the model layer's pose evaluation and IK solve run directly.
#include "common/composer/kinds/s3d_dynamic_model_serializer.h"

#include <gtest/gtest.h>

#include "common/composer/kinds/s3d_space_reference_controller.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/model/s3d_model_ik.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"
#include "common/composer/kinds/s3d_composer_model_fixture.h"

namespace {

using namespace MirelGL;
using namespace composer_model_test;
using SC = S3DSceneComposer;
using DM = S3DDynamicModelSerializer;

// Null comes out as "", so the checks for a missing text below compare the pointer and do not go
// through this function.
std::string DmText(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

// The conversion goes through the render buffer interface, which settles which base of the model
// buffer is handed to the resource table as the object.
SSystem::SObject* DmResource(S3DModelBuffer* p) {
    return static_cast<S3DRenderBufferInterface*>(p);
}

// Covers the 3 by 3 part only, so positions need their own check. The row and column are printed
// after the label to show which element is off.
void DmExpectMatrixNear(const S3DMatrix& a, const S3DMatrix& b, double e, const char* what) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a.m[r][c], b.m[r][c], e) << what << " " << r << c;
        }
    }
}

// A composition with the arm model as resource "arm".
struct DmRig {
    SC::Composition composition;
    S3DModelBuffer* pResource = nullptr;
    S3DMaterial* pRed = nullptr;

    DmRig() {
        // MakeArmModel also hands back the material "red". The tests compare mesh 0 with this
        // pointer to see whether a pose's selector took effect.
        pResource = MakeArmModel(&pRed);
        // Registered before items are added, so that setting the model name on an item can load
        // the model at once.
        composition.GetCompositionInfo()->m_resources.AddResource(u"arm", DmResource(pResource));
    }
    DM* Add(const char16_t* pwszId) {
        // The item is handed to the composition, and the returned pointer is for use only while
        // the rig lives.
        auto* p = new DM();
        EXPECT_TRUE(composition.AddItem(&composition, p, pwszId));
        return p;
    }
};

TEST(S3DDynamicModelSerializer, NewItem) {
    DM item;
    EXPECT_EQ(DmText(item.GetTypeKey()), "dynamic_model");
    EXPECT_EQ(item.GetShownModel(), nullptr);
    EXPECT_EQ(DmText(item.GetString(DM::propMarkerCollision)), "nothing");
    // The visible row is checked against the flag itself, so the default can be either value as
    // long as both agree.
    EXPECT_EQ(item.GetBoolean(SC::CommonSerializer::propVisible),
              (item.m_flags & s3dItemVisible) != 0);
    EXPECT_FALSE(item.IsPropertyAvailable(9));
    EXPECT_FALSE(item.IsPropertyAvailable(10));
    EXPECT_TRUE(item.IsPropertyAvailable(18));
    // With 28 rows the last index is 27, whose key is checked below. A row inserted before it
    // would shift the numbers used throughout these tests.
    EXPECT_EQ(item.GetPropertyCount(), 28);
    EXPECT_EQ(DmText(item.GetPropertyKey(18)), "model");
    EXPECT_EQ(DmText(item.GetPropertyKey(27)), "border_thickness_b");
    EXPECT_EQ(item.GetPropertyFlags(20), 0x121u);
    EXPECT_EQ(item.GetPropertyType(22), SC::typePose);
    EXPECT_EQ(item.m_drawLayer, s3dLayerDynamicItem1);
    EXPECT_NE(item.m_flags & s3dItemUpdate, 0u);
    // Null ends the list of pages: page 2 still has a name and page 3 has none.
    EXPECT_EQ(item.GetPageName(3), nullptr);
    EXPECT_NE(item.GetPageName(2), nullptr);
    // Made through its registered name, as happens when only a type name is known. The two casts
    // check that the runtime class reaches both the item itself and its common base.
    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::S3DDynamicModelSerializer");
    auto* pItem = vslDynamicCast<DM>(pMade);
    ASSERT_NE(pItem, nullptr);
    EXPECT_NE(vslDynamicCast<SC::ItemCommonSerializer>(pMade), nullptr);
    delete pItem;
    for (const char16_t* pwsz : {u"MirelGL::S3DDynamicModelSerializer::PoseTrack",
                                 u"MirelGL::S3DDynamicModelSerializer::IKBoneTrack"}) {
        VSLObject* p = MGLObject::CreateObject(pwsz);
        auto* pController = vslDynamicCast<DM::PoseConntoller>(p);
        // Both kinds of track have to be reachable as the shared controller base, the type through
        // which they are deleted here. A failed cast gives null, for which the delete does
        // nothing.
        EXPECT_NE(pController, nullptr) << DmText(pwsz);
        delete pController;
    }
}

TEST(S3DDynamicModelSerializer, OwnInstanceLoadedOnce) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    ASSERT_NE(pItem->GetShownModel(), nullptr);
    EXPECT_EQ(pItem->GetModelLoadCount(), 1u);
    EXPECT_EQ(pItem->GetModelInstance().m_source, rig.pResource);
    // The same bone name leads to different objects in the item and in the resource. The item can
    // therefore be posed without bending the resource or other items made from it.
    EXPECT_NE(pItem->GetShownModel()->FindBoneSpace(u"fore"),
              rig.pResource->FindBoneSpace(u"fore"));
    // Setting the name already in use must not build a new instance, since that would throw away
    // the pose and any bone pointers held by others.
    pItem->SetString(DM::propModel, u"arm");
    EXPECT_EQ(pItem->GetModelLoadCount(), 1u);
    pItem->LinkReferences(&rig.composition, 0x1);
    EXPECT_EQ(pItem->GetModelLoadCount(), 1u) << "linking keeps the model shown";
    // a second item poses its own skeleton
    DM* pOther = rig.Add(u"dm2");
    pOther->SetString(DM::propModel, u"arm");
    EXPECT_NE(pOther->GetShownModel(), pItem->GetShownModel());

    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(pItem->ListChoices(DM::propModel, choices));
    ASSERT_EQ(choices.GetLength(), 1u);
    SSystem::SObjectArray<SSystem::SString> poses;
    EXPECT_TRUE(pItem->ListChoices(DM::propPose, poses));
    EXPECT_EQ(poses.GetLength(), 2u);
    // Unlike the bones, the poses are shared: the item finds the very object stored in the
    // resource's library. Such a pose has to be bound to a model before it is applied to it.
    EXPECT_EQ(pItem->FindPose(u"wave"), rig.pResource->m_poseLibrary.FindPose(u"wave", true));

    // A name that is not found drops the old model but counts as no load, so the count goes from 1
    // to 2 only when "arm" is set again below.
    pItem->SetString(DM::propModel, u"missing");
    EXPECT_EQ(pItem->GetShownModel(), nullptr);
    EXPECT_EQ(pItem->GetModelInstance().m_source, nullptr);
    pItem->SetString(DM::propModel, u"arm");
    EXPECT_EQ(pItem->GetModelLoadCount(), 2u);
    pItem->SetString(DM::propModel, u"");
    EXPECT_EQ(pItem->m_pVertexBuffer, nullptr);
    pItem->SetString(DM::propCollision, u"arm");
    // For collision the resource itself is used, not an instance, so its pointer must be the same
    // one.
    EXPECT_EQ(pItem->m_pCollisionSource, static_cast<S3DVertexBufferInterface*>(rig.pResource));

    // outside a composition the name is kept and nothing loads
    DM loose;
    loose.SetString(DM::propModel, u"arm");
    EXPECT_EQ(DmText(loose.GetString(DM::propModel)), "arm");
    EXPECT_EQ(loose.GetShownModel(), nullptr);
}

TEST(S3DDynamicModelSerializer, MarkerCollisionNames) {
    struct Case {
        const char16_t* text;
        int32_t index;
        uint32_t bits;
        const char* reads;
    };
    const Case cases[] = {
        {u"position", 0, 1, "position"},   {u"bone_collider", 1, 2, "bone_collider"},
        {u"collision", 2, 4, "collision"}, {u"collider", 3, 8, "collider"},
        {u"effector", 4, 16, "effector"},  {u"Collider", -1, 0, "nothing"},
        {u"nothing", -1, 0, "nothing"},    {u"", -1, 0, "nothing"},
    };
    for (const Case& c : cases) {
        DM item;
        // Gives every case an earlier choice to overwrite. An unknown name must then reset the
        // index to -1 and the bits to 0 and not leave "effector" in place.
        item.SetString(DM::propMarkerCollision, u"effector");
        item.SetString(DM::propMarkerCollision, c.text);
        EXPECT_EQ(item.GetMarkerCollisionIndex(), c.index) << c.reads;
        // The bits are 1 shifted by the index, so "collider" at index 3 gives 8, and no choice
        // gives 0. The capitalised "Collider" is not recognised, as the names are case-sensitive.
        EXPECT_EQ(item.m_collisionKinds, c.bits) << c.reads;
        EXPECT_EQ(DmText(item.GetString(DM::propMarkerCollision)), c.reads);
    }
}

TEST(S3DDynamicModelSerializer, OtherRows) {
    DM item;
    item.SetInteger(DM::propColliderFlag, 0x105);
    EXPECT_EQ(item.GetInteger(DM::propColliderFlag), 0x105);
    // Asking a text row for an integer gives 0 and no error.
    EXPECT_EQ(item.GetInteger(DM::propModel), 0);
    item.SetVector(DM::propBorderColor, {255, 16.4, 1});
    // The components are packed as whole bytes with x on top: 255, 16.4 and 1 become FF, 10 and
    // 01. The fraction is lost in storing, so the next line reads back 16.
    EXPECT_EQ(item.m_offsetBorderColor, 0xFF1001u);
    EXPECT_EQ(item.GetVector(DM::propBorderColor).y, 16.0);
    item.SetReal(DM::propBorderThicknessB, 2.5);
    // The second thickness sits at index 1 and is stored as a float. The value 2.5 is exact in
    // that type, so a plain comparison works.
    EXPECT_EQ(item.m_offsetBorderCoefficient[1], 2.5f);
    item.SetBoolean(DM::propBorderSettings, true);
    EXPECT_TRUE(item.m_offsetBorderEnabled);
    // An index beyond the last row gives null instead of reading past the table.
    EXPECT_EQ(item.GetString(40), nullptr);
}

TEST(S3DDynamicModelSerializer, VariantDrawnOnlyThroughItsTarget) {
    DmRig rig;
    DM* pTarget = rig.Add(u"t");
    pTarget->SetString(DM::propModel, u"arm");
    DM* pItem = rig.Add(u"v");
    pItem->SetString(DM::propModel, u"arm");
    pItem->SetVector(SC::CommonSerializer::propPosition, {1, 2, 3});
    pItem->SetReal(SC::CommonSerializer::propTransparency, 0.25);
    pItem->SetString(DM::propVariantTarget, u"t");
    EXPECT_EQ(pItem->GetVariantTarget(), static_cast<SC::ItemSerializer*>(pTarget));
    // Having a target puts the item into the prerender layer, where it hands itself over. Without
    // this bit OnLayerPass would not be reached for that layer.
    EXPECT_NE(pItem->m_drawLayerMask & (1u << s3dLayerPrerender), 0u);
    pItem->SetBoolean(SC::CommonSerializer::propVisible, true);
    // The row keeps reporting what was asked for, although the draw flag stays off while a target
    // is set. Code that wants to know whether the item draws itself has to look at the flag.
    EXPECT_TRUE(pItem->GetBoolean(SC::CommonSerializer::propVisible));
    EXPECT_EQ(pItem->m_flags & s3dItemVisible, 0u) << "not drawn by itself";
    // Bit 2 reports a target that could not be found, so it must be clear here and set further
    // down, where the name leads nowhere.
    EXPECT_EQ(pItem->LinkReferences(&rig.composition, 0x2) & 2, 0);

    // Any layer other than the prerender one adds nothing, so the item is recorded once and not
    // once for each layer.
    pItem->OnLayerPass(nullptr, s3dLayerPrerender + 1);
    EXPECT_EQ(pTarget->GetVariantCount(), 0u);
    pItem->OnLayerPass(nullptr, s3dLayerPrerender);
    ASSERT_EQ(pTarget->GetVariantCount(), 1u);
    const DM::Variant& v = pTarget->GetVariant(0);
    EXPECT_EQ(v.m_pModel, pItem->GetShownModel());
    // The position (1, 2, 3) lies in the fourth element of each row of four, at 3, 7 and 11, with
    // 1 in the last corner.
    EXPECT_EQ(v.m_matrix[3], 1.0f);
    EXPECT_EQ(v.m_matrix[7], 2.0f);
    EXPECT_EQ(v.m_matrix[11], 3.0f);
    EXPECT_EQ(v.m_matrix[15], 1.0f);
    // A transparency of 0.25 takes 64 from 255 and leaves 191 in the top byte.
    EXPECT_EQ(v.m_colors.nMultiply >> 24, 255u - 64u);
    // a target not drawn in that frame forgets them at its next update
    pTarget->Update(nullptr, 16);
    EXPECT_EQ(pTarget->GetVariantCount(), 0u);

    // the target names nothing: bit 2 of the link result, nothing drawn
    pItem->SetString(DM::propVariantTarget, u"nobody");
    EXPECT_EQ(pItem->GetVariantTarget(), nullptr);
    EXPECT_NE(pItem->LinkReferences(&rig.composition, 0x2) & 2, 0);
    pItem->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_EQ(pTarget->GetVariantCount(), 0u);
    // back to drawing itself
    pItem->SetString(DM::propVariantTarget, u"");
    EXPECT_EQ(pItem->m_drawLayerMask & (1u << s3dLayerPrerender), 0u);
    // Visibility is set again after the target is gone, and now it reaches the flag that the
    // target had kept off.
    pItem->SetBoolean(SC::CommonSerializer::propVisible, true);
    EXPECT_NE(pItem->m_flags & s3dItemVisible, 0u);
}

// A target that culls its variants with instancing data of its own, as the
// multi-model kind does.
class DmCullingTarget : public DM {
public:
    S3DInstancingData* GetVariantCulling() override { return &m_data; }
    // The margin the cases below count on: it widens the view by 0.5 on each tested side.
    float GetVariantCullingOffset() override { return 0.5f; }
    S3DInstancingData m_data;
};

TEST(S3DDynamicModelSerializer, VariantCullingAgainstTheTargetsView) {
    S3DViewVolume v;
    // The view's size follows from its centre: 320 and 240 doubled give 640 by 480, starting at 0.
    const float projection[7] = {320, 240, 1000, 1, 1, 10, 10000};
    DM::FillVariantView(v, projection);
    EXPECT_EQ(v.nLeft, 0);
    EXPECT_EQ(v.nTop, 0);
    EXPECT_EQ(v.nWidth, 640);
    EXPECT_EQ(v.nHeight, 480);

    DmRig rig;
    auto* pTarget = new DmCullingTarget();
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pTarget, u"t"));
    pTarget->SetString(DM::propModel, u"arm");
    pTarget->m_data.SetCullingMethod(u"by_frustum");
    pTarget->m_data.m_nearZ = 10.0f;
    DM* pItem = rig.Add(u"v");
    pItem->SetString(DM::propModel, u"arm");
    pItem->SetString(DM::propVariantTarget, u"t");
    S3DScene scene;  // identity view, centre (320, 240), distance 1000
    float centre[3];
    // The radius of the sphere around the model, needed to place one case right at the near limit.
    // An object is kept as long as part of this sphere, plus the margin, reaches into the view.
    const double r = pItem->GetShownModel()->GetCircumscribedSphere(centre);
    struct Case {
        S3DVector position;
        bool drawn;
    };
    // x / z at the right edge: 320 / 1000 of the distance
    const Case cases[] = {
        {{0, 0, 100}, true},
        {{0, 0, 5}, false},                   // nearer than near z - margin
        {{0, 0, 10 - 0.5 - r + 0.01}, true},  // just inside the margin
        {{200, 0, 100}, false},               // right of the view
        {{32 + 0.4, 0, 100}, true},           // right edge, within the margin
        {{0, -24 - 0.1, 100}, true},          // top edge
        {{0, 0, 20000}, false},               // beyond far z
    };
    for (const Case& c : cases) {
        pItem->SetVector(SC::CommonSerializer::propPosition, c.position);
        // Passes add to the list, so without clearing it a variant kept in one case would be
        // counted again in the next.
        pTarget->ClearVariants();
        // Culling needs the scene's view, so a real scene is passed here and not null.
        pItem->OnLayerPass(&scene, s3dLayerPrerender);
        EXPECT_EQ(pTarget->GetVariantCount(), c.drawn ? 1u : 0u)
            << c.position.x << " " << c.position.y << " " << c.position.z;
    }
}

TEST(S3DDynamicModelSerializer, PoseValueSelectors) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    S3DModelBuffer* pModel = pItem->GetShownModel();
    ASSERT_NE(pModel, nullptr);
    struct Case {
        const char16_t* text;
        bool selected;  // "red" set on mesh 0
        bool bent;
    };
    // "bend" selects red; "wave" selects red as well but as the second pose
    // at 0.5 its selectors stay off
    const Case cases[] = {
        {u"bend,1.000", true, true},
        {u"wave,1.000,bend,1.000,0.500", true, true},  // wave first: its selector
        {u"tail", false, false},                       // no such pose
    };
    for (const Case& c : cases) {
        pItem->SetString(DM::propVariantTarget, u"");
        pItem->SetString(DM::propModel, u"");
        // The name was changed away and is now set back, which gives every case a new instance.
        // Otherwise the red material and the bent bone of an earlier case would still be there.
        // The old pModel is stale after this and is fetched again.
        pItem->SetString(DM::propModel, u"arm");
        pModel = pItem->GetShownModel();
        ASSERT_NE(pModel, nullptr);
        pItem->SetString(DM::propPose, c.text);
        // The text must read back unchanged even for "tail", which is no pose.
        EXPECT_EQ(DmText(pItem->GetString(DM::propPose)), DmText(c.text));
        pItem->ApplyAnimators(pModel);
        EXPECT_EQ(pModel->GetMeshMaterial(0) == rig.pRed, c.selected) << DmText(c.text);
        // The poses that bend the arm turn the bone "fore", so a matrix other than the identity
        // shows that one was applied.
        EXPECT_EQ(!pModel->FindBoneSpace(u"fore")->m_matrix.IsIdentity(), c.bent) << DmText(c.text);
    }
    // a second pose at 0.5 leaves its selectors off: "bend" (second)
    // would select red, the first pose has none
    pItem->SetString(DM::propModel, u"");
    pItem->SetString(DM::propModel, u"arm");
    pModel = pItem->GetShownModel();
    S3DModelPose* pPlain = TurnPose(u"arm", {0, 1, 0}, 0.5);
    // Added to the resource after the item has loaded its instance. The item still finds it,
    // because the library is shared and not copied.
    rig.pResource->m_poseLibrary.AddPose(u"plain", pPlain);
    pItem->SetString(DM::propPose, u"plain,0.000,bend,1.000,0.500");
    pItem->ApplyAnimators(pModel);
    // At weight 0.5 the joints already move while the material stays as it was: a selector
    // switches and cannot be blended, so it waits for full weight.
    EXPECT_NE(pModel->GetMeshMaterial(0), rig.pRed);
    EXPECT_FALSE(pModel->FindBoneSpace(u"fore")->m_matrix.IsIdentity());
    pItem->SetString(DM::propPose, u"plain,0.000,bend,1.000,1.000");
    pItem->ApplyAnimators(pModel);
    EXPECT_EQ(pModel->GetMeshMaterial(0), rig.pRed) << "second pose at full weight";
}

TEST(S3DDynamicModelSerializer, PoseTrackWeights) {
    struct Case {
        const char* name;
        const char16_t* text;
        double blend;
        double expectWeight;  // of "wave" on "arm", 0: untouched
        bool selected;
    };
    const Case cases[] = {
        {"weight 0", u"wave,1.000", 0.0, 0.0, false},
        {"weight below 1e-8", u"wave,1.000", 5e-9, 0.0, false},
        {"weight 1", u"wave,1.000", 1.0, 1.0, true},
        {"weight 0.5", u"wave,1.000", 0.5, 0.5, false},
        {"second pose 0.5 under 0.5", u"bend,0.000,wave,1.000,0.500", 0.5, 0.25, false},
    };
    // A new rig for each case, so that no turn or material carries over from the one before.
    for (const Case& c : cases) {
        DmRig rig;
        DM* pItem = rig.Add(u"dm");
        pItem->SetString(DM::propModel, u"arm");
        auto* pTrack = new DM::PoseTrack();
        pItem->AddController(pTrack);
        pTrack->SetString(DM::PoseTrack::propPose, c.text);
        // This weight multiplies the one written in the text: 0.5 for the second pose and 0.5 here
        // give 0.25, the weight expected of "wave".
        pTrack->SetReal(DM::PoseTrack::propBlendWeight, c.blend);
        S3DModelBuffer* pModel = pItem->GetShownModel();
        pItem->ApplyAnimators(pModel);
        // the pose applied directly with the expected weight on a fresh
        // instance
        S3DModelBuffer reference;
        reference.CreateInstanceOf(rig.pResource);
        S3DModelPose* pWave = rig.pResource->m_poseLibrary.FindPose(u"wave", true);
        // With an expected weight of 0 the reference stays as created, so the check then says that
        // the track moved nothing. That covers 5e-9 too, which is small enough to count as zero.
        if (c.expectWeight > 0.0) {
            // The pose object is the one the item has just used for its own instance, so it is
            // bound to the reference before being applied there.
            pWave->BindModel(&reference);
            pWave->ApplyJointAnimation(c.expectWeight, 1.0, &reference);
        }
        DmExpectMatrixNear(pModel->FindBoneSpace(u"arm")->m_matrix,
                           reference.FindBoneSpace(u"arm")->m_matrix, 1e-12, c.name);
        EXPECT_EQ(pModel->GetMeshMaterial(0) == rig.pRed, c.selected) << c.name;
    }
}

TEST(S3DDynamicModelSerializer, PoseTrackTextAndChoices) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    auto* pTrack = new DM::PoseTrack();
    EXPECT_EQ(DmText(pTrack->GetTypeKey()), "pose_track");
    // The track has no poses of its own. It can list and find them only through the item it
    // belongs to, so it is added before the rows are used.
    pItem->AddController(pTrack);
    SC::PoseValue pose;
    pose.m_pPose = rig.pResource->m_poseLibrary.FindPose(u"bend", true);
    pose.m_rTime = 0.5;
    pTrack->SetPose(DM::PoseTrack::propPose, pose);
    // The value is turned into text with the time at three decimals. No weight is written for a
    // single pose.
    EXPECT_EQ(DmText(pTrack->GetString(DM::PoseTrack::propPose)), "bend,0.500");
    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(pTrack->ListChoices(0, names));
    EXPECT_EQ(names.GetLength(), 2u);
    // Only the pose row offers choices. The weight row answers false.
    EXPECT_FALSE(pTrack->ListChoices(1, names));
    EXPECT_EQ(pTrack->GetReal(DM::PoseTrack::propBlendWeight), 1.0);
    // the text read again at a link with 0x1
    pTrack->SetString(DM::PoseTrack::propPose, u"wave");
    SC::PoseValue cleared;
    // A pose value without a pose clears the row, although text had been set just before.
    pTrack->SetPose(0, cleared);
    EXPECT_EQ(pTrack->GetPose(0).m_pPose, nullptr);
}

TEST(S3DDynamicModelSerializer, IKTrack) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    S3DModelBuffer* pModel = pItem->GetShownModel();
    auto* pIK = new DM::IKBoneTrack();
    EXPECT_EQ(DmText(pIK->GetTypeKey()), "bone_ik");
    pItem->AddController(pIK);
    SSystem::SObjectArray<SSystem::SString> bones;
    EXPECT_TRUE(pIK->ListChoices(0, bones));
    ASSERT_EQ(bones.GetLength(), 4u);
    EXPECT_EQ(DmText(bones[0]->GetText()), "arm");
    EXPECT_EQ(DmText(bones[3]->GetText()), "tail");
    EXPECT_EQ(pIK->GetMatrix(5).m[0][0], 1.0);
    EXPECT_EQ(pIK->GetString(1), nullptr);
    EXPECT_EQ(pIK->GetReal(3), 0.5);
    EXPECT_EQ(pIK->GetInteger(5), 1);

    pIK->SetString(0, u"hand");
    // The target is given relative to the shoulder. The offset (1.2, 1.9, 0.7) is about 2.35 long,
    // well within what bones of 2 and 1.5 can reach.
    const S3DVector origin = BoneOrigin(*pModel, u"arm");
    const S3DVector target = origin + S3DVector(1.2, 1.9, 0.7);
    S3DMatrix targetRotation;
    // The sine and cosine of 45 degrees are both sqrt(0.5), so the entries below make a turn of 45
    // degrees about y.
    const double s = std::sqrt(0.5);
    targetRotation.m[0][0] = s;
    targetRotation.m[0][2] = s;
    targetRotation.m[2][0] = -s;
    targetRotation.m[2][2] = s;
    pIK->SetVector(1, target);
    pIK->SetMatrix(2, targetRotation);

    // weight 0: nothing moves
    pIK->SetReal(4, 0.0);
    pItem->ApplyAnimators(pModel);
    EXPECT_TRUE(pModel->FindBoneSpace(u"arm")->m_matrix.IsIdentity());
    EXPECT_TRUE(pModel->FindBoneSpace(u"hand")->m_matrix.IsIdentity());
    // weight 1: the hand at the target with exactly the target rotation
    pIK->SetReal(4, 1.0);
    pItem->ApplyAnimators(pModel);
    const S3DVector reached = BoneOrigin(*pModel, u"hand");
    // The position has a looser tolerance than the rotation below: it results from turning two
    // bones, whereas the hand's rotation is simply made equal to the target's.
    EXPECT_NEAR(reached.x, target.x, 1e-6);
    EXPECT_NEAR(reached.y, target.y, 1e-6);
    EXPECT_NEAR(reached.z, target.z, 1e-6);
    DmExpectMatrixNear(BoneModelMatrix(*pModel, u"hand"), targetRotation, 1e-12, "rotation");

    // effect_joints 0: only the bone turns
    DmRig rig2;
    DM* pItem2 = rig2.Add(u"dm");
    pItem2->SetString(DM::propModel, u"arm");
    auto* pIK2 = new DM::IKBoneTrack();
    pItem2->AddController(pIK2);
    pIK2->SetString(0, u"hand");
    pIK2->SetVector(1, target);
    pIK2->SetMatrix(2, targetRotation);
    pIK2->SetInteger(5, 0);
    S3DModelBuffer* pModel2 = pItem2->GetShownModel();
    pItem2->ApplyAnimators(pModel2);
    EXPECT_TRUE(pModel2->FindBoneSpace(u"arm")->m_matrix.IsIdentity());
    EXPECT_TRUE(pModel2->FindBoneSpace(u"fore")->m_matrix.IsIdentity());
    // Only the rotation is compared. With the other joints held still the hand cannot be brought
    // to the target's position.
    DmExpectMatrixNear(BoneModelMatrix(*pModel2, u"hand"), targetRotation, 1e-12, "bone only");

    // an unknown bone does nothing
    pIK2->SetString(0, u"nobody");
    // Put back to the identity first, since the hand still holds the turn from the last solve and
    // a track that did nothing could not be recognised.
    pModel2->FindBoneSpace(u"hand")->m_matrix = S3DMatrix();
    pItem2->ApplyAnimators(pModel2);
    EXPECT_TRUE(pModel2->FindBoneSpace(u"hand")->m_matrix.IsIdentity());
}

// A weakened IK target blends the bone's rotation toward the target's the
// short way round: q and -q are one rotation, so a bone at +170 degrees
// about z blended half way toward -170 degrees turns to 180 degrees (10
// degrees on), not back through 0. Beside it, the case whose quaternions
// need no sign change, and weights at both ends.
TEST(S3DDynamicModelSerializer, IKWeakeningTakesTheShortWayRound) {
    auto aboutZ = [](double rDegrees) {
        const double a = rDegrees * M_PI / 180.0;
        S3DMatrix m;
        m.m[0][0] = std::cos(a);
        m.m[0][1] = -std::sin(a);
        m.m[1][0] = std::sin(a);
        m.m[1][1] = std::cos(a);
        return m;
    };
    // the angle of the rotation that takes a to b
    auto angleBetween = [](const S3DMatrix& a, const S3DMatrix& b) {
        // Sums the products of matching elements, which is the trace of a transposed times b. For
        // a turn by an angle x this trace is 1 + 2 cos x, so equal matrices give 3 and an angle of
        // 0.
        double rTrace = 0.0;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                rTrace += a.m[r][c] * b.m[r][c];
            }
        }
        // Rounding can push the cosine slightly beyond 1 for nearly equal matrices, and acos would
        // then return NaN, so it is held within range.
        const double x = std::clamp((rTrace - 1.0) / 2.0, -1.0, 1.0);
        return std::acos(x) * 180.0 / M_PI;
    };
    const struct {
        double from, to, weight;
        double expected;  // degrees about z
    } cases[] = {
        {170, -170, 0.5, 180}, {-170, 170, 0.5, 180},  {150, -150, 0.5, 180},
        {20, 60, 0.5, 40},     {170, -170, 1.0, -170},
    };
    for (const auto& c : cases) {
        DmRig rig;
        DM* pItem = rig.Add(u"dm");
        pItem->SetString(DM::propModel, u"arm");
        S3DModelBuffer* pModel = pItem->GetShownModel();
        auto* pIK = new DM::IKBoneTrack();
        pItem->AddController(pIK);
        pIK->SetString(0, u"hand");
        pIK->SetInteger(5, 0);  // only the bone turns
        // Written straight into the bone to set the starting angle. With no pose on the item,
        // nothing replaces it before the track runs.
        pModel->FindBoneSpace(u"hand")->m_matrix = aboutZ(c.from);
        // Makes sure the parent bones add no turn of their own. If they did, the angles in the
        // table could not be compared with the hand's rotation in the model.
        ASSERT_LT(angleBetween(BoneModelMatrix(*pModel, u"hand"), aboutZ(c.from)), 1e-4)
            << "the hand's rotation in the model is its own";
        // The target is put where the hand already is, so the weight affects nothing but the
        // rotation.
        pIK->SetVector(1, BoneOrigin(*pModel, u"hand"));
        pIK->SetMatrix(2, aboutZ(c.to));
        pIK->SetReal(4, c.weight);
        pItem->ApplyAnimators(pModel);
        const S3DMatrix got = BoneModelMatrix(*pModel, u"hand");
        // (degrees; acos near 1 leaves about 1e-6 of rounding)
        EXPECT_LT(angleBetween(got, aboutZ(c.expected)), 1e-4)
            << c.from << " -> " << c.to << " at " << c.weight << ": "
            << angleBetween(got, aboutZ(c.from)) << " degrees from the start";
    }
}

// Reachable targets in every direction: the hand ends on the target.
TEST(S3DDynamicModelSerializer, IKTrackReachesReachableTargets) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    S3DModelBuffer* pModel = pItem->GetShownModel();
    auto* pIK = new DM::IKBoneTrack();
    pItem->AddController(pIK);
    pIK->SetString(0, u"hand");
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // The two bones can reach from 2 - 1.5 = 0.5 to 2 + 1.5 = 3.5. The range stays 0.2 inside both
    // ends, away from the fully folded and fully stretched arm.
    std::uniform_real_distribution<double> reach(0.7, 3.3);  // bones of 2 and 1.5
    // Taken once before the loop, because turning the arm about its own origin does not move that
    // point.
    const S3DVector origin = BoneOrigin(*pModel, u"arm");
    for (int i = 0; i < 100; ++i) {
        S3DVector dir(unit(rng), unit(rng), unit(rng));
        const double l = std::sqrt(dir.Dot(dir));
        // A very short vector has a poorly defined direction, and dividing by its length would
        // magnify the error, so such draws are skipped.
        if (l < 0.1) {
            continue;
        }
        // Dividing by l scales the direction to length 1, so the target lies exactly at the drawn
        // distance.
        const S3DVector target = origin + dir * (reach(rng) / l);
        pIK->SetVector(1, target);
        pItem->ApplyAnimators(pModel);
        const S3DVector got = BoneOrigin(*pModel, u"hand");
        ASSERT_NEAR(got.x, target.x, 1e-6) << i;
        ASSERT_NEAR(got.y, target.y, 1e-6) << i;
        ASSERT_NEAR(got.z, target.z, 1e-6) << i;
    }
}

TEST(S3DDynamicModelSerializer, InitialApplyResetsTheClock) {
    DM item;
    // Values that differ from a fresh item's, so that both outcomes can be seen: an ordinary call
    // leaves the clock alone, and the initial one resets it.
    item.m_elapsedMs = 500;
    item.m_preRollCount = 3;
    item.m_preRollStep = 0.5;
    item.ApplyControllers(0.0, 0);
    EXPECT_EQ(item.m_elapsedMs, 500u);
    item.ApplyControllers(0.0, 2);
    EXPECT_EQ(item.m_elapsedMs, 0u);
    EXPECT_EQ(item.m_preRollCount, 0u);
    EXPECT_TRUE(item.m_resetPending);
    EXPECT_DOUBLE_EQ(item.m_preRollStep, 0.016667);
}

// 120 frames of the item's pose value, a pose track, an IK track and a
// space reference, beside the same evaluation run directly on a second
// instance.
TEST(S3DDynamicModelSerializer, FramesMatchTheDirectEvaluation) {
    DmRig rig;
    DM* pItem = rig.Add(u"dm");
    pItem->SetString(DM::propModel, u"arm");
    // Wave at time 0 with full weight, then bend at time 0.5 with weight 0.3. The direct
    // evaluation below repeats exactly these numbers.
    pItem->SetString(DM::propPose, u"wave,0.000,bend,0.500,0.300");
    auto* pTrack = new DM::PoseTrack();
    pItem->AddController(pTrack);
    pTrack->SetString(0, u"bend");
    pTrack->SetReal(1, 0.6);
    auto* pIK = new DM::IKBoneTrack();
    // Added after the pose track on purpose: controllers run in the order they were added, and the
    // solve has to start from the finished pose.
    pItem->AddController(pIK);
    pIK->SetString(0, u"hand");
    pIK->SetReal(4, 0.7);
    pIK->SetInteger(5, 2);
    // and a space reference: the item follows a moving space
    auto* pSpace = new SC::SpaceSerializer();
    ASSERT_TRUE(rig.composition.AddItem(&rig.composition, pSpace, u"s"));
    pItem->SetVector(SC::CommonSerializer::propPosition, {1, 2, 3});
    auto* pReference = new S3DSpaceReferenceController();
    pItem->AddController(pReference);
    pReference->SetString(S3DSpaceReferenceController::propRefSpace, u"s");
    // The initial apply comes after the item and the space have their starting places. From then
    // on the item keeps its distance of (1, 2, 3) from the space.
    pItem->ApplyControllers(0.0, 2);
    S3DModelBuffer* pModel = pItem->GetShownModel();
    S3DModelBuffer reference;
    reference.CreateInstanceOf(rig.pResource);
    S3DModelPose* pWave = rig.pResource->m_poseLibrary.FindPose(u"wave", true);
    S3DModelPose* pBend = rig.pResource->m_poseLibrary.FindPose(u"bend", true);
    for (int frame = 0; frame < 120; ++frame) {
        const double t = frame / 60.0;
        pSpace->SetVector(SC::CommonSerializer::propPosition, {t, -t, 2 * t});
        S3DVector world;
        pItem->GetWorldPosition(world);
        // The space moves to (t, -t, 2t) and the item stays (1, 2, 3) away from it, so at t = 0.5
        // it is at (1.5, 1.5, 4).
        ASSERT_NEAR(world.x, 1 + t, 1e-12);
        ASSERT_NEAR(world.y, 2 - t, 1e-12);
        ASSERT_NEAR(world.z, 3 + 2 * t, 1e-12);
        SC::PoseValue pose;
        pose.m_pPose = pBend;
        // Keeps the time within one second: frame 90 has t = 1.5 and uses 0.5. The direct
        // evaluation uses the same expression, so both sides get the same bits.
        pose.m_rTime = std::fmod(t, 1.0);
        pTrack->SetPose(0, pose);
        const S3DVector target(0.5 + std::sin(t), 1.5 + 0.5 * std::cos(2 * t), 0.25 + 0.3 * t);
        pIK->SetVector(1, target);
        pItem->ApplyAnimators(pModel);
        // directly
        pWave->BindModel(&reference);
        pWave->ApplyJointAnimation(1.0, 0.0, &reference);
        pWave->ApplyMorphing(1.0, 0.0, &reference);
        // Selectors run for "wave" alone. The weights of the two others, 0.3 and 0.6, are below
        // full weight, so theirs stay off.
        pWave->ApplyMeshSelector(0.0, &reference);
        pWave->ApplyMaterialSelector(0.0, &reference);
        pBend->BindModel(&reference);
        pBend->ApplyJointAnimation(0.3, 0.5, &reference);
        pBend->ApplyMorphing(0.3, 0.5, &reference);
        // The track's pose comes after both poses of the item and blends onto their result, so
        // these calls cannot be reordered.
        pBend->ApplyJointAnimation(0.6, std::fmod(t, 1.0), &reference);
        pBend->ApplyMorphing(0.6, std::fmod(t, 1.0), &reference);
        S3DModelBoneSpace* pHand = reference.FindBoneSpace(u"hand");
        S3DMatrix rc;
        S3DVector pc;
        // Read after all poses are applied and before the solve, since this is the transform from
        // which the weakened target is blended.
        pHand->GetModelTransform(rc, pc);
        S3DQuaternion qc;
        qc.SetFromMatrix(rc);
        // The track's target rotation was never set, so the direct side uses the quaternion of no
        // rotation.
        const S3DQuaternion qt(1, 0, 0, 0);
        const double k = 0.7;
        S3DQuaternion q;
        S3DQuaternion::Blend(q, k, qc, qt);
        S3DMatrix targetMatrix;
        q.GetMatrix(targetMatrix);
        // The weight pulls the target back toward the hand: 0.3 of its present place plus 0.7 of
        // the wanted one. The 2 is the joint count set on the track, and 0.5 is the default of its
        // row 3.
        SolveIK(pHand, pc * (1 - k) + target * k, targetMatrix, 2, 0.5);
        for (const char16_t* pwsz : {u"arm", u"fore", u"hand", u"tail"}) {
            const S3DMatrix& a = pModel->FindBoneSpace(pwsz)->m_matrix;
            const S3DMatrix& b = reference.FindBoneSpace(pwsz)->m_matrix;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    // The check stops at the first bone that differs. Neither skeleton is reset
                    // between frames, so an early difference could carry on into later ones and
                    // hide where it began.
                    ASSERT_NEAR(a.m[r][c], b.m[r][c], 1e-12) << frame << " " << DmText(pwsz);
                }
            }
        }
    }
}

}  // namespace
