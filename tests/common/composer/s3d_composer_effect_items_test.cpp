// The effect items: the environment map's request and mask rows, the
// common effector's registration in the scene's lists by pass class and
// priority, the glow and depth-of-field rows and the focus depth.
#include "common/composer/s3d_composer_effect_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "common/sprite/mglx_object.h"
#include "s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;
using SSystem::SObjectArray;
using SSystem::SString;

// Copies the pointers into a vector so that one comparison checks both content and order.
std::vector<S3DScene::DrawLayerEffector*> ListOf(
    const SSystem::SPointerArray<S3DScene::DrawLayerEffector>& list) {
    std::vector<S3DScene::DrawLayerEffector*> out;
    for (uint32_t i = 0; i < list.GetLength(); ++i) {
        out.push_back(list.GetAt(i));
    }
    return out;
}

// The scene's lists hold the effector part of an item, not the item pointer, so expected entries
// have to go through GetEffector.
S3DScene::DrawLayerEffector* EffectorOf(S3DCommonEffectorItemSerializer& item) {
    return item.GetEffector();
}

// ================================================================ registration

TEST(ComposerEffectItems, GlowItemsLandBelowInPriorityOrder) {
    S3DScene scene;
    S3DGlowEffectSerializer g1, g2, g3;
    // Two equal priorities around a lower one test the sort and the handling of ties together.
    g1.SetInteger(S3DCommonEffectorItemSerializer::propEffectorPriority, 20);
    g2.SetInteger(S3DCommonEffectorItemSerializer::propEffectorPriority, 10);
    g3.SetInteger(S3DCommonEffectorItemSerializer::propEffectorPriority, 20);
    // These are the values a new glow item starts with. The test relies on them, since it sets
    // nothing but the priority.
    for (auto* p : {&g1, &g2, &g3}) {
        EXPECT_EQ(Narrow(p->GetString(S3DCommonEffectorItemSerializer::propEffectorClass)),
                  "below");
        EXPECT_EQ(p->m_drawLayer, s3dLayerPrerender);
        scene.GetRootSpace()->AddItem(p);
    }
    // other passes register nothing
    scene.GetRootSpace()->OnLayerPass(&scene, s3dLayerPrerender2);
    EXPECT_EQ(scene.m_belowEffectors.GetLength(), 0u);
    scene.GetRootSpace()->OnLayerPass(&scene, s3dLayerPrerender);
    // Lower priorities come first and equal ones keep the order of arrival: g2 with 10, then g1
    // and g3 with 20 each.
    EXPECT_EQ(ListOf(scene.m_belowEffectors), (std::vector<S3DScene::DrawLayerEffector*>{
                                                  EffectorOf(g2), EffectorOf(g1), EffectorOf(g3)}));
    EXPECT_EQ(scene.m_aboveEffectors.GetLength(), 0u);

    // the frame driver empties the lists before the pre-pass
    S3DScene::Space* pRoot = scene.GetRootSpace();
    // The entry is put in by hand, since glow items of class "below" do not register in the
    // space's own list. PrepareSpace must then clear it.
    pRoot->m_effectors.Add(EffectorOf(g1));
    scene.PrepareSpace(pRoot, true);
    EXPECT_EQ(pRoot->m_effectors.GetLength(), 0u);
}

TEST(ComposerEffectItems, PassClassesChooseTheList) {
    // The first two rows are valid class names. The last two are not, and show that unknown text
    // ends as "below" and that the match is case-sensitive, as "Above" is not taken for "above".
    const struct {
        const char16_t* text;
        const char* stored;
        int list;  // 0 above, 1 below, 2 the space's, -1 none
    } cases[] = {{u"above", "above", 0},
                 {u"local_space", "local_space", 2},
                 {u"sideways", "below", 1},
                 {u"Above", "below", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Scene, space and item are new in each round, so a count of 1 can only come from the
        // current case.
        S3DScene scene;
        S3DScene::Space space;
        S3DScene::Space* pSpace = &space;
        scene.GetRootSpace()->AddSpace(pSpace);
        S3DDepthOfFieldEffectSerializer item;
        pSpace->AddItem(&item);
        item.SetString(S3DCommonEffectorItemSerializer::propEffectorClass, c.text);
        EXPECT_EQ(Narrow(item.GetString(S3DCommonEffectorItemSerializer::propEffectorClass)),
                  c.stored);
        // The pass is called on the item directly. The item still knows the space it was added to,
        // which the local_space case needs.
        item.OnLayerPass(&scene, s3dLayerPrerender);
        EXPECT_EQ(scene.m_aboveEffectors.GetLength(), c.list == 0 ? 1u : 0u);
        EXPECT_EQ(scene.m_belowEffectors.GetLength(), c.list == 1 ? 1u : 0u);
        EXPECT_EQ(pSpace->m_effectors.GetLength(), c.list == 2 ? 1u : 0u);
        // The root's own list stays empty in all four cases, so local_space means the space that
        // directly owns the item and not the root above it.
        EXPECT_EQ(scene.GetRootSpace()->m_effectors.GetLength(), 0u);
        // The lists point at objects on the stack. They are emptied while those objects still
        // exist, because the item is destroyed before the space and the space before the scene.
        pSpace->m_items.SetCount(0);
        scene.GetRootSpace()->m_spaces.SetCount(0);
    }
    // "local_space" without an owner space registers nowhere
    S3DScene scene;
    // This item is not added to any space, so it has no list of its own to register in.
    S3DGlowEffectSerializer loose;
    loose.SetString(S3DCommonEffectorItemSerializer::propEffectorClass, u"local_space");
    loose.OnLayerPass(&scene, s3dLayerPrerender);
    EXPECT_EQ(scene.m_aboveEffectors.GetLength() + scene.m_belowEffectors.GetLength(), 0u);
}

TEST(ComposerEffectItems, CommonRowsChoicesAndKinds) {
    S3DGlowEffectSerializer glow;
    // The literal row numbers below pin the layout: 17 is the last row shown of the basic item, 18
    // and 19 are the effector class and priority, and the glow rows follow up to 24.
    EXPECT_EQ(glow.GetPropertyCount(), 25);
    EXPECT_EQ(Narrow(glow.GetPropertyKey(18)), "effector_class");
    EXPECT_EQ(glow.GetPropertyFlags(18), 0x11Du);
    EXPECT_EQ(Narrow(glow.GetPropertyKey(24)), "effect_alpha");
    SObjectArray<SString> choices;
    EXPECT_TRUE(glow.ListChoices(18, choices));
    ASSERT_EQ(choices.GetLength(), 3u);
    EXPECT_EQ(Narrow(choices[2]->GetText()), "local_space");
    // The array is emptied between the two queries so that the second length counts the choices of
    // row 20 alone.
    choices.RemoveAll();
    EXPECT_TRUE(glow.ListChoices(20, choices));
    ASSERT_EQ(choices.GetLength(), 2u);
    EXPECT_EQ(Narrow(choices[0]->GetText()), "composed");

    EXPECT_EQ(Narrow(glow.GetString(20)), "emission");
    glow.SetString(20, u"composed");
    EXPECT_EQ(glow.m_glowSource, 0);
    // Unknown text leaves the current choice in place. The value stays at 0 for "composed" and
    // does not return to the initial "emission".
    glow.SetString(20, u"nothing");
    EXPECT_EQ(glow.m_glowSource, 0);
    EXPECT_EQ(glow.GetReal(24), 1.0) << "the item makes the effect fully applied";
    EXPECT_EQ(glow.GetReal(21), 12.0);
    glow.SetReal(22, 3.5);
    EXPECT_EQ(glow.m_samplingScale, 3.5f);
    EXPECT_EQ(glow.GetInteger(19), 20);
    EXPECT_EQ(Narrow(glow.GetString(17)), "prerender");
    // Row 3 is listed as unavailable for a glow item in the table below, yet it still stores and
    // returns a value. Availability does not block the setters.
    glow.SetReal(3, 0.5);
    EXPECT_EQ(glow.GetReal(3), 0.5);

    // Each entry gives a row number and whether that row is available for the glow, depth-of-field
    // and environment map items. Rows 12 and 13 apply to the map alone, row 6 to the two effectors
    // alone.
    const struct {
        int32_t index;
        bool glow, dof, envmap;
    } availability[] = {
        {0, false, true, true},    {3, false, false, false}, {6, true, true, false},
        {12, false, false, true},  {13, false, false, true}, {14, true, true, true},
        {17, false, false, false}, {18, true, true, true},   {24, true, true, true}};
    S3DDepthOfFieldEffectSerializer dof;
    S3DCubeEnvironmentMapSerializer envmap;
    for (const auto& a : availability) {
        EXPECT_EQ(glow.IsPropertyAvailable(a.index), a.glow) << a.index;
        EXPECT_EQ(dof.IsPropertyAvailable(a.index), a.dof) << a.index;
        EXPECT_EQ(envmap.IsPropertyAvailable(a.index), a.envmap) << a.index;
    }

    // kinds: the item first, the effector part last
    EXPECT_TRUE(glow.IsKindOf(&S3DCommonEffectorItemSerializer::m_RuntimeClass));
    EXPECT_TRUE(glow.IsKindOf(&SC::ItemBasicSerializer::m_RuntimeClass));
    // The items have several bases, so DynamicCast must return the address of the requested base
    // part. The static casts give the expected address, and the comparison as void pointers would
    // expose a missing adjustment.
    EXPECT_EQ(glow.DynamicCast(&S3DScene::EmissiveGlowEffector::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::EmissiveGlowEffector*>(&glow)));
    // The cast goes through EmissiveGlowEffector to name the path by which the Effector part is
    // reached.
    EXPECT_EQ(glow.DynamicCast(&S3DScene::Effector::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::Effector*>(
                  static_cast<S3DScene::EmissiveGlowEffector*>(&glow))));
    EXPECT_EQ(glow.DynamicCast(&S3DScene::Item::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::Item*>(&glow)));
    EXPECT_EQ(dof.DynamicCast(&S3DScene::DepthOfFieldEffector::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::DepthOfFieldEffector*>(&dof)));
    EXPECT_EQ(dof.DynamicCast(&S3DScene::EmissiveGlowEffector::m_RuntimeClass), nullptr);

    // the three kinds are made by the object factory
    for (const VSLRuntimeClass* pClass : {&S3DCubeEnvironmentMapSerializer::m_RuntimeClass,
                                          &S3DGlowEffectSerializer::m_RuntimeClass,
                                          &S3DDepthOfFieldEffectSerializer::m_RuntimeClass}) {
        // The function pointer is asserted before the call, since a class without a factory has
        // null here, as the last check of this test shows for the common base.
        ASSERT_NE(pClass->m_pfnCreateObject, nullptr) << pClass->m_pszClassName;
        VSLObject* p = pClass->m_pfnCreateObject();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->IsKindOf(pClass));
        // The factory returns a VSLObject pointer that the caller has to delete. It is cast to the
        // item base first, so the delete goes through that type.
        delete vslDynamicCast<SC::ItemBasicSerializer>(p);
    }
    EXPECT_EQ(S3DCommonEffectorItemSerializer::m_RuntimeClass.m_pfnCreateObject, nullptr);
}

// ================================================================ depth of field

TEST(ComposerEffectItems, DepthOfFieldRowsAndFocus) {
    S3DDepthOfFieldEffectSerializer dof;
    // Setting one depth must leave the other two at their starting values of 2000 and 1000.
    dof.SetReal(S3DDepthOfFieldEffectSerializer::propNearDepth, 250.0);
    EXPECT_EQ(dof.m_nearDepth, 250.0f);
    EXPECT_EQ(dof.m_farDepth, 2000.0f);
    EXPECT_EQ(dof.m_focusDistance, 1000.0f);
    EXPECT_EQ(dof.GetReal(S3DDepthOfFieldEffectSerializer::propFarDepth), 2000.0);
    EXPECT_EQ(dof.GetReal(S3DDepthOfFieldEffectSerializer::propBlurGauss), 4.0);
    // The lists sort by ascending priority, so with the defaults a depth-of-field item at 22 comes
    // after a glow item at 20.
    EXPECT_EQ(dof.GetInteger(S3DCommonEffectorItemSerializer::propEffectorPriority), 22);

    S3DScene scene;
    S3DScene::Camera camera;
    // the camera in a frame moved by (5, 0, -5): eye and target move with it
    S3DScene::Space frame;
    frame.m_position = S3DVector(5.0, 0.0, -5.0);
    frame.AddItem(&camera);
    camera.SetCameraPosition(S3DVector(10.0, 20.0, 30.0));
    camera.SetCameraTarget(S3DVector(13.0, 20.0, 34.0));  // direction (0.6, 0, 0.8)
    // The camera position plus the frame's offset: (10, 20, 30) + (5, 0, -5). The target moves by
    // the same amount, so the view direction is unchanged.
    const S3DVector eye(15.0, 20.0, 25.0);
    // 500 along the view, 70 across it
    dof.m_info.m_position = eye + S3DVector(0.6, 0.0, 0.8) * 500.0 + S3DVector(0.0, 70.0, 0.0);
    // The first pass runs without a current camera. The item still registers as an effector, and
    // just the focus update is skipped.
    dof.OnLayerPass(&scene, s3dLayerPrerender);
    EXPECT_EQ(dof.m_focusDistance, 1000.0f) << "no camera: the focus stays";
    EXPECT_EQ(scene.m_belowEffectors.GetLength(), 1u);
    scene.m_currentCamera = &camera;
    dof.OnLayerPass(&scene, s3dLayerPrerender2);
    EXPECT_EQ(dof.m_focusDistance, 1000.0f) << "only the prerender pass";
    dof.OnLayerPass(&scene, s3dLayerPrerender);
    // The focus is the depth along the view direction, not the straight distance. The 70 across
    // the view drop out, where the straight distance would be about 504.9.
    EXPECT_NEAR(dof.m_focusDistance, 500.0f, 1e-3f);
    // behind the camera the depth is the same distance
    dof.m_info.m_position = eye - S3DVector(0.6, 0.0, 0.8) * 40.0;
    dof.OnLayerPass(&scene, s3dLayerPrerender);
    // The projection onto the view direction is -40 here, and its absolute value is stored.
    EXPECT_NEAR(dof.m_focusDistance, 40.0f, 1e-3f);
    frame.m_items.SetCount(0);
}

// ================================================================ environment map

TEST(ComposerEffectItems, EnvironmentMapRequest) {
    S3DScene scene;
    S3DCubeEnvironmentMapSerializer envmap;
    EXPECT_NE(envmap.m_flags & s3dItemPrepare, 0u);
    envmap.m_info.m_position = S3DVector(1.0, 2.0, 3.0);
    envmap.SetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth, 512);
    envmap.SetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth, 0);
    EXPECT_EQ(envmap.GetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth), 512)
        << "a size below 1 is refused";
    envmap.Prepare(&scene);
    // A reference to the scene's own request, so the checks further down see what later calls of
    // Prepare and the release change.
    const S3DScene::EnvironmentMapRequest& r = scene.m_envMapRequest;
    EXPECT_TRUE(r.m_bPresent);
    EXPECT_TRUE(r.m_bRenderAgain);
    EXPECT_TRUE(r.m_bSecond);
    // The request holds the addresses of the item's own images and not copies, so they are usable
    // only as long as the item lives or until the request is withdrawn.
    EXPECT_EQ(r.m_pColorImage, &envmap.GetColorImage());
    EXPECT_EQ(r.m_pDepthImage, &envmap.GetDepthImage());
    EXPECT_EQ(r.m_requestFlags, 0x4000000u);
    // The default mask has bits 6 to 13 set.
    EXPECT_EQ(r.m_layerMask, 0x3FC0u);
    EXPECT_EQ(r.m_centre[0], 1.0);
    EXPECT_EQ(r.m_centre[2], 3.0);
    EXPECT_EQ(envmap.GetColorImage().GetImageWidth(), 512);
    EXPECT_EQ(envmap.GetColorImage().GetImageHeight(), 512);
    EXPECT_EQ(envmap.GetDepthImage().GetImageHeight(), 512);
    // Remembered so that the second Prepare can be shown to reuse the image instead of creating it
    // anew.
    MGLImageBuffer* pBuffer = envmap.GetColorImage().GetImageBuffer();

    // without updates and with the same images the flag is left alone
    envmap.SetBoolean(S3DCubeEnvironmentMapSerializer::propUpdateEnvmap, false);
    // Cleared by hand, so a later true can only have been set by Prepare.
    scene.m_envMapRequest.m_bRenderAgain = false;
    envmap.Prepare(&scene);
    EXPECT_TRUE(r.m_bPresent);
    EXPECT_FALSE(r.m_bRenderAgain);
    EXPECT_EQ(envmap.GetColorImage().GetImageBuffer(), pBuffer) << "not made again";
    envmap.SetBoolean(S3DCubeEnvironmentMapSerializer::propUpdateEnvmap, true);
    envmap.Prepare(&scene);
    EXPECT_TRUE(r.m_bRenderAgain);

    // withdrawal through the keyed release
    scene.m_envMapRequest.m_bRenderAgain = false;
    // The key carries the address of the scene as an integer. The release clears the request and
    // both image pointers, and asks for another rendering.
    envmap.PassKeyedRelease(reinterpret_cast<intptr_t>(&scene), u"key");
    EXPECT_FALSE(r.m_bPresent);
    EXPECT_TRUE(r.m_bRenderAgain);
    EXPECT_EQ(r.m_pColorImage, nullptr);
    EXPECT_EQ(r.m_pDepthImage, nullptr);
    // A zero in place of the scene address must be accepted without effect.
    envmap.PassKeyedRelease(0, u"key");

    // a size the image layer refuses makes no map and fills nothing
    S3DScene other;
    // The setter is called with 40000, and the refusal shows up later, when Prepare tries to
    // create the images.
    envmap.SetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth, 40000);
    envmap.Prepare(&other);
    EXPECT_FALSE(other.m_envMapRequest.m_bPresent);
    EXPECT_EQ(other.m_envMapRequest.m_pColorImage, nullptr);
}

// The scene's set-up of a context uses a present request's colour image,
// with the identity matrix, before its own environment image.
TEST(ComposerEffectItems, EnvironmentMapRequestReachesTheContext) {
    S3DScene scene;
    MGLImage own;
    scene.m_envImage = &own;
    scene.m_envFlags = 5;
    // Makes the scene's matrix differ from the identity, so the log can tell which of the two was
    // set.
    scene.m_envMatrix.m[0][0] = 2;
    S3DCubeEnvironmentMapSerializer envmap;
    envmap.SetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth, 8);
    envmap.Prepare(&scene);
    S3DTest::RecordingContext context;
    // The environment calls are read back from the log, so state logging is turned on before
    // ApplyEnvironment.
    context.m_bLogState = true;
    scene.ApplyEnvironment(&context, false);
    // The recording context writes images as addresses, so the expected text is built from the
    // pointer in the same format.
    const std::string sMap = S3DTest::Format("%p", static_cast<void*>(&envmap.GetColorImage()));
    // Asserted, not merely expected, because the following lines index entries 1 to 3.
    ASSERT_GE(context.m_log.size(), 4u);
    EXPECT_EQ(context.m_log[1], "SetEnvironmentMappingMatrix 1 0 0 0 1 0 0 0 1");
    EXPECT_EQ(context.m_log[2], "SetEnvironmentMappingImage " + sMap + " 5");
    // The image is set twice in a row, and the two calls differ in their flags.
    EXPECT_EQ(context.m_log[3], "SetEnvironmentMappingImage " + sMap + " 105");
    // withdrawn, the scene's own image is back
    envmap.WithdrawRequest(&scene);
    // Emptied so that the entries of the second call start at index 0 again.
    context.Clear();
    scene.ApplyEnvironment(&context, false);
    const std::string sOwn = S3DTest::Format("%p", static_cast<void*>(&own));
    EXPECT_EQ(context.m_log[2], "SetEnvironmentMappingImage " + sOwn + " 5");
}

TEST(ComposerEffectItems, EnvironmentMapMaskRows) {
    S3DCubeEnvironmentMapSerializer envmap;
    EXPECT_EQ(envmap.GetPropertyCount(), 28);
    EXPECT_EQ(Narrow(envmap.GetPropertyKey(27)), "envmap_layered_item");
    // Row 26 starts switched off and row 20 switched on, which is why the steps below turn one on
    // and another off.
    EXPECT_FALSE(envmap.GetBoolean(26));
    EXPECT_TRUE(envmap.GetBoolean(20));
    envmap.SetBoolean(S3DCubeEnvironmentMapSerializer::propEnvmapLayered, true);
    // Each row controls one bit of the mask. The layered row adds 0x10000 to 0x3FC0, switching the
    // field row off removes 0x100, and row 26 adds 0x4000, which gives 0x17EC0.
    EXPECT_EQ(envmap.GetLayerMask(), 0x13FC0u);
    envmap.SetBoolean(S3DCubeEnvironmentMapSerializer::propEnvmapField, false);
    EXPECT_EQ(envmap.GetLayerMask(), 0x13EC0u);
    envmap.SetBoolean(26, true);
    EXPECT_EQ(envmap.GetLayerMask(), 0x17EC0u);
    EXPECT_EQ(std::u16string(envmap.GetPageName(2)), u"環境マップ反映対象");
    // Unlike the glow item, which moves itself to the prerender layer, the map stays on the layer
    // of a plain item.
    EXPECT_EQ(envmap.m_drawLayer, S3DScene::Item().m_drawLayer) << "the item default";
}

}  // namespace
