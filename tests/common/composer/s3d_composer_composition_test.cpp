// The composition document: sub-composition lookup, the scene-object
// serializers (space, light, camera, model), the composition's lookups and
// registration, and the timeline controller with the composition's time
// driver.
#include "common/composer/s3d_composer_composition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_composition_player_controller.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/sprite/mglx_object.h"
#include "s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using composer_test::ReadXml;
using composer_test::RootElement;
using composer_test::XmlText;
using SC = S3DSceneComposer;
using SSystem::SObjectArray;
using SSystem::SString;

// Copies each entry, narrowed, in array order and keeps repeats, so tests can compare a whole
// listing with one vector literal, including its sort order and duplicate names.
std::vector<std::string> Names(const SObjectArray<SString>& names) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        out.push_back(Narrow(names.GetAt(i)->GetText()));
    }
    return out;
}

// A model buffer as the resource object it is stored as.
SSystem::SObject* AsResource(S3DModelBuffer* p) {
    // The cast names the base through which the buffer is turned into an SObject pointer, so every
    // test stores the same base address in the resource table.
    return static_cast<S3DRenderBufferInterface*>(p);
}

// An item that shows a composition, as a sub-composition item does.
class ShowingItem : public SC::ItemSerializer {
public:
    // The item passes the common property table on, so it adds no rows of its own. The shown
    // composition is held as a plain pointer and is not deleted here; whoever creates the item
    // keeps the composition alive for as long as lookups may go through it.
    explicit ShowingItem(SC::Composition* pShown)
        : ItemSerializer(u"showing", &SC::CommonSerializer::kCommonTable), m_pShown(pShown) {}
    // Path lookups reach this when an item is not a composition itself but has an inner one to
    // offer. Returning the stored pointer lets a path such as sub\x continue into it.
    SC::Composition* GetShownComposition() override { return m_pShown; }
    SC::Composition* m_pShown;
};

// ================================================================ sub-compositions

TEST(ComposerCompositionInfo, FindCompositionAndListNames) {
    // Three levels are built: the document's own table with "a" and "m", a direct import "lib"
    // with its own "a" and "b", and an import "deeper" inside that one with "deep". A name can
    // therefore sit at each distance from the starting table, and "a" exists twice to show which
    // one wins.
    SC::CompositionInfo info;
    auto* pOwnA = new SC::Composition();
    info.AddComposition(u"a", pOwnA);
    info.AddComposition(u"m", new SC::Composition());
    auto* pImport = new SC::CompositionInfo();
    auto* pImportA = new SC::Composition();
    auto* pImportB = new SC::Composition();
    pImport->AddComposition(u"a", pImportA);
    pImport->AddComposition(u"b", pImportB);
    auto* pDeep = new SC::CompositionInfo();
    pDeep->AddComposition(u"deep", new SC::Composition());
    pImport->AddImport(u"deeper", pDeep);
    // A null entry takes the place of an import that could not be loaded. It is added before
    // "lib", so finding "b" requires the search to step over it and not stop there.
    info.AddImport(u"failed", nullptr);
    info.AddImport(u"lib", pImport);

    const struct {
        const char16_t* name;
        bool imports;
        SC::Composition* expected;
    } cases[] = {
        {u"a", true, pOwnA},       // own table first
        {u"b", true, pImportB},    // then the import, the failed one skipped
        {u"b", false, nullptr},    // flag false: imports not searched
        {u"deep", true, nullptr},  // an import of an import is not searched
        {u"A", true, nullptr},     // exact names
        {nullptr, true, nullptr},
    };
    // The null name must come back as null like an unknown one. The same info is searched for each
    // row, so the results depend on the name and the flag alone.
    for (const auto& c : cases) {
        EXPECT_EQ(info.FindComposition(c.name, c.imports), c.expected)
            << Narrow(c.name) << " " << c.imports;
    }

    SObjectArray<SString> names;
    info.ListCompositionNames(names, false);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"a", "m"}));
    SObjectArray<SString> all;
    info.ListCompositionNames(all, true);
    // Own names come first and the import's follow. "a" appears twice because the listing does not
    // merge equal names, and "deep" is absent because imports of an import are left out here just
    // as they are in the search.
    EXPECT_EQ(Names(all), (std::vector<std::string>{"a", "m", "a", "b"}));
}

TEST(ComposerCompositionInfo, SecondsToFrames) {
    SC::CompositionInfo info;
    info.m_nRateNumerator = 60;
    info.m_nRateDenominator = 1;
    EXPECT_DOUBLE_EQ(info.SecondsToFrames(2.0), 120.0);
    info.m_nRateNumerator = 30000;
    info.m_nRateDenominator = 1001;
    EXPECT_NEAR(info.SecondsToFrames(1.001), 30.0, 1e-9);
    info.m_nRateDenominator = 0;
    EXPECT_EQ(info.SecondsToFrames(2.0), 0.0);
}

// ================================================================ the two halves

TEST(ComposerSceneItems, KindsAnswerForBothHalvesAndAreRegistered) {
    // Each row pairs a registered class name with the scene class it must also answer for and the
    // element key it is written under. The composition shares the space's scene class, since it is
    // a space with its own type key.
    const struct {
        const char16_t* name;
        const VSLRuntimeClass* scene;
        const char16_t* key;
    } kinds[] = {
        {u"MirelGL::S3DSceneComposer::SpaceSerializer", &S3DScene::Space::m_RuntimeClass, u"space"},
        {u"MirelGL::S3DSceneComposer::Composition", &S3DScene::Space::m_RuntimeClass,
         u"composition"},
        {u"MirelGL::S3DSceneComposer::LightSerializer", &S3DScene::Light::m_RuntimeClass, u"light"},
        {u"MirelGL::S3DSceneComposer::CameraSerializer", &S3DScene::Camera::m_RuntimeClass,
         u"camera"},
        {u"MirelGL::S3DSceneComposer::ModelSerializer", &S3DScene::ModelItem::m_RuntimeClass,
         u"model"},
    };
    for (const auto& k : kinds) {
        // Objects are created by name through the MGLObject factory, as code that has nothing but
        // a class name would do. A class that was not registered gives null here, and the
        // assertion ends the test before the pointer is used.
        std::unique_ptr<VSLObject> p(MGLObject::CreateObject(k.name));
        ASSERT_NE(p, nullptr) << Narrow(k.name);
        EXPECT_TRUE(p->IsKindOf(k.scene));
        EXPECT_TRUE(p->IsKindOf(&MGLObject::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&SC::ItemSerializer::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&SC::CommonSerializer::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&SC::Parameter::m_RuntimeClass));
        // Items and controllers are separate branches over the shared serializer code. An item
        // that answered as a controller could be handed to code expecting the other interface, so
        // both the class test and the cast below must say no.
        EXPECT_FALSE(p->IsKindOf(&SC::Controller::m_RuntimeClass));
        // The scene object and the serializer are two halves of one object, at possibly different
        // addresses. Crossing between them needs this runtime cast; a plain reinterpretation of
        // the pointer would address the wrong part.
        auto* pSerializer = vslDynamicCast<SC::ItemSerializer>(p.get());
        ASSERT_NE(pSerializer, nullptr);
        EXPECT_EQ(Narrow(pSerializer->GetTypeKey()), Narrow(k.key));
        // and back from the serializer half to the scene object
        EXPECT_EQ(static_cast<void*>(vslDynamicCast<MGLObject>(pSerializer)),
                  static_cast<void*>(vslDynamicCast<MGLObject>(p.get())));
        EXPECT_EQ(vslDynamicCast<SC::Controller>(p.get()), nullptr);
    }
    // The shared serializer base has no entry under this name in the factory, so asking for it
    // yields null and not a half-usable object.
    EXPECT_EQ(MGLObject::CreateObject(u"MirelGL::S3DSceneComposer::ItemBasicSerializer"), nullptr);
}

// ================================================================ light

TEST(ComposerLight, AmbientColourScaledByBrightness) {
    // For an ambient light the brightness is multiplied into the stored colour and each channel is
    // cut to 0..255. Half of 255 is 127.5, which truncates to 0x7F; a factor of 2 stays at 0xFF,
    // and a negative factor ends at 0.
    const struct {
        double brightness;
        uint32_t expected;
    } cases[] = {{0.5, 0x7F7F7F}, {2.0, 0xFFFFFF}, {0.0, 0}, {-1.0, 0}, {1.0, 0xFFFFFF}};
    for (const auto& c : cases) {
        SC::LightSerializer light;
        light.SetString(SC::LightSerializer::propLightType, u"ambient");
        light.SetVector(SC::LightSerializer::propLightColor, {255, 255, 255});
        // Brightness is set last, after type and colour, so the entry colour must be worked out
        // again when brightness changes and not just when the colour does.
        light.SetReal(SC::LightSerializer::propLightBrightness, c.brightness);
        EXPECT_EQ(light.m_lightEntry.rgbColor, c.expected) << c.brightness;
    }
    // other types keep the colour itself
    SC::LightSerializer light;
    light.SetReal(SC::LightSerializer::propLightBrightness, 0.5);
    light.SetVector(SC::LightSerializer::propLightColor, {255, 128, 64});
    // The light is still of its default type, so the brightness of 0.5 set before has no effect on
    // the colour: 255, 128 and 64 pack straight into 0xFF8040, with red in the high byte.
    EXPECT_EQ(light.m_lightEntry.rgbColor, 0xFF8040u);
    EXPECT_EQ(light.GetVector(SC::LightSerializer::propLightColor).y, 128.0);
}

TEST(ComposerLight, TypeNamesCodesAndShadowBit) {
    SC::LightSerializer light;
    EXPECT_EQ(Narrow(light.GetString(SC::LightSerializer::propLightType)), "vector");
    // Bit 0 of the shadow flags is set on a fresh light. Later checks on the whole word count on
    // it, which is why they expect 3 and 1 and not 2 and 0.
    EXPECT_EQ(light.m_shadowFlags & 1u, 1u);
    light.SetBoolean(SC::LightSerializer::propLightShadowMap, true);
    light.SetString(SC::LightSerializer::propLightType, u"spot");
    // The mask keeps two parts of the kind word: the type code in the low byte and the shadow map
    // switch in bit 31. The switch was set before the type changed, so changing the type to spot,
    // code 6, must carry bit 31 over.
    EXPECT_EQ(light.GetKindWord() & 0x800000FFu, 6u | 0x80000000u);
    light.SetString(SC::LightSerializer::propLightType, u"laser");
    // An unknown type name is ignored and leaves the light as it was, still a spot.
    EXPECT_EQ(Narrow(light.GetString(SC::LightSerializer::propLightType)), "spot");
    light.SetBoolean(SC::LightSerializer::propLightShadowMap, false);
    // Switching the shadow map off clears bit 31 alone; the type code 6 in the low byte stays.
    EXPECT_EQ(light.GetKindWord() & 0x800000FFu, 6u);
    // The row index used for integers and the code stored in the kind word are different
    // numberings. Index 1, for example, is stored as code 9 and index 5 as code 8, so neither can
    // be used in place of the other.
    const struct {
        int32_t index;
        uint32_t code;
        const char* name;
    } cases[] = {{0, 1, "ambient"}, {1, 9, "ambient_mul"}, {2, 2, "vector"},
                 {3, 4, "point"},   {4, 6, "spot"},        {5, 8, "fog"}};
    for (const auto& c : cases) {
        light.SetInteger(SC::LightSerializer::propLightType, c.index);
        EXPECT_EQ(light.GetKindWord() & 0xFFu, c.code);
        EXPECT_EQ(Narrow(light.GetString(SC::LightSerializer::propLightType)), c.name);
    }
    // indices outside the table leave the light unchanged
    for (int32_t n : {6, -1, 1000}) {
        // The loop above ended on index 5, the fog light. The index just past the table, a
        // negative one and a far one must each leave both that index and its code 8 in place.
        light.SetInteger(SC::LightSerializer::propLightType, n);
        EXPECT_EQ(light.GetInteger(SC::LightSerializer::propLightType), 5) << n;
        EXPECT_EQ(light.GetKindWord() & 0xFFu, 8u) << n;
    }
    SObjectArray<SString> choices;
    EXPECT_TRUE(light.ListChoices(SC::LightSerializer::propLightType, choices));
    // One choice for each of the six types in the table above; a new type needs both a table entry
    // and a matching choice.
    EXPECT_EQ(choices.GetLength(), 6u);
}

TEST(ComposerLight, ConeValuesAndShadowModeWord) {
    SC::LightSerializer light;
    light.SetReal(SC::LightSerializer::propLightAngle, 60.0);
    // An angle of 60 degrees is stored as its cosine, 0.5. The fade width is a difference of
    // cosines, here cos 30 - cos 60, about 0.366, so it is not an angle and cannot be compared
    // with one.
    EXPECT_NEAR(light.m_lightEntry.rConeCosine, 0.5, 1e-6);
    EXPECT_NEAR(light.m_lightEntry.rConeFadeWidth, std::cos(30.0 * M_PI / 180.0) - 0.5, 1e-6);
    // the gradation writes only the second value
    light.m_lightEntry.rConeCosine = 9.0f;
    light.SetReal(SC::LightSerializer::propLightGradation, 90.0);
    // The 9 planted in the entry survives, so setting the gradation did not write the cone cosine.
    // The new width of 0.5 equals cos 0 - cos 60, so it comes from the 60 degree angle set earlier
    // and not from the stored 9, which would have given a negative width.
    EXPECT_EQ(light.m_lightEntry.rConeCosine, 9.0f);
    EXPECT_NEAR(light.m_lightEntry.rConeFadeWidth, 0.5, 1e-6);
    light.SetBoolean(SC::LightSerializer::propShadowMapAdjustByCamera, true);
    // Bit 1 is the camera adjustment and bit 0 was already set on the new light, together 3.
    // Clearing the property takes away bit 1 and leaves 1.
    EXPECT_EQ(light.m_shadowFlags, 3u);
    EXPECT_TRUE(light.GetBoolean(SC::LightSerializer::propShadowMapAdjustByCamera));
    light.SetBoolean(SC::LightSerializer::propShadowMapAdjustByCamera, false);
    EXPECT_EQ(light.m_shadowFlags, 1u);
}

// The numbers are property row indices, sampled for each type. One light is taken through all the
// types in turn, so availability must follow the current type and keep nothing from the one
// before. Row 21, for instance, is hidden for ambient, shown for vector, hidden again for point
// and shown for spot.
TEST(ComposerLight, AvailabilityByType) {
    SC::LightSerializer light;
    const struct {
        const char16_t* type;
        std::vector<int32_t> available;
        std::vector<int32_t> hidden;
    } cases[] = {
        {u"ambient", {0, 6, 12, 18, 19, 20}, {1, 5, 7, 11, 17, 21, 22, 23, 25, 40}},
        {u"ambient_mul", {18, 19}, {20, 21, 22}},
        {u"vector", {20, 21, 25, 30, 40}, {22, 23, 24}},
        {u"point", {20, 22}, {21, 23, 25}},
        {u"spot", {20, 21, 22, 23, 24}, {25, 40}},
        {u"fog", {20, 21}, {22, 23, 25}},
    };
    for (const auto& c : cases) {
        light.SetString(SC::LightSerializer::propLightType, c.type);
        for (int32_t i : c.available) {
            EXPECT_TRUE(light.IsPropertyAvailable(i)) << Narrow(c.type) << " " << i;
        }
        for (int32_t i : c.hidden) {
            EXPECT_FALSE(light.IsPropertyAvailable(i)) << Narrow(c.type) << " " << i;
        }
    }
    // CompareText answers 0 for equal texts. The returned page name is wrapped in an SString to
    // have that comparison on UTF-16 text.
    EXPECT_EQ(SString(light.GetPageName(2)).CompareText(u"シャドウマッピング設定"), 0);
}

// ================================================================ camera

TEST(ComposerCamera, RowsAndWrittenChildren) {
    SC::CameraSerializer camera;
    camera.SetReal(SC::CameraSerializer::propCameraEarAngle, 60.0);
    // The ear angle is kept as a cosine and turned back into degrees when read: 60 is stored as
    // 0.5 and read as about 60. The trip through the cosine loses a little precision, hence the
    // tolerance on both checks.
    EXPECT_NEAR(camera.m_earAngleCos, 0.5, 1e-12);
    EXPECT_NEAR(camera.GetReal(SC::CameraSerializer::propCameraEarAngle), 60.0, 1e-9);
    camera.SetBoolean(SC::CameraSerializer::propForceCameraFieldOfView, true);
    // The forced field of view is bit 0 of the camera flags. The mask keeps the check independent
    // of other bits in that word.
    EXPECT_EQ(camera.m_cameraFlags & 1u, 1u);
    camera.SetVector(SC::CameraSerializer::propCameraTarget, {1, 2, 3});
    EXPECT_EQ(camera.GetCameraTarget().z, 3.0);
    camera.SetVector(SC::CommonSerializer::propPosition, {4, 5, 6});
    // The position is set through the row shared with the other items, while the camera reads it
    // with its own accessor; both must refer to the same stored vector.
    EXPECT_EQ(camera.GetCameraPosition().x, 4.0);

    SSystem::SXMLDocument element;
    // A return of 0 means the element was written. The assertion stops the test otherwise, since
    // the tag list would then say nothing about the row order.
    ASSERT_EQ(camera.WriteXML(nullptr, element), 0);
    std::vector<std::string> tags;
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        tags.push_back(Narrow(element.GetChildAt(i)->GetTag().GetText()));
    }
    // The order of the tags is part of the check. Rows not touched in this test, such as
    // camera_top and camera_hfov, are written as well, and the controllers element closes the list
    // although no controller was added.
    EXPECT_EQ(tags, (std::vector<std::string>{
                        "position", "global_space", "camera_target", "camera_top", "camera_hfov",
                        "force_camera_fov", "camera_left_ear", "camera_right_ear",
                        "camera_ear_angle", "camera_back_volume", "controllers"}));
}

// ================================================================ model

TEST(ComposerModel, RebindsByResourceNameOnlyWhenTheNameChanges) {
    SC::Composition composition;
    auto* pModelA = new S3DModelBuffer();
    auto* pModelB = new S3DModelBuffer();
    composition.GetCompositionInfo()->m_resources.AddResource(u"a", AsResource(pModelA));
    composition.GetCompositionInfo()->m_resources.AddResource(u"b", AsResource(pModelB));
    // The third resource is of another class. It shares the table with the two model buffers so
    // that the list of choices below has something to filter out.
    composition.GetCompositionInfo()->m_resources.AddResource(u"other", new S3DModelPoseLibrary());
    auto* pModel = new SC::ModelSerializer();
    // The model joins the composition before a name is set, because names are resolved through the
    // composition's resources. Without one, as with the loose model at the end, the name is stored
    // but nothing is bound.
    ASSERT_TRUE(composition.AddItem(&composition, pModel, u"m"));
    pModel->SetString(SC::ModelSerializer::propModel, u"a");
    EXPECT_EQ(pModel->GetModelBuffer(), pModelA);
    // The count is taken after the first bind, so the comparison below measures the effect of the
    // repeated assignment alone.
    const uint32_t nRebinds = pModel->GetRebindCount();
    pModel->SetString(SC::ModelSerializer::propModel, u"a");
    EXPECT_EQ(pModel->GetRebindCount(), nRebinds) << "the same name does not reload";
    pModel->SetString(SC::ModelSerializer::propColliderModel, u"b");
    // The collider name is looked up in the same resource table but bound to a pointer of its own,
    // so the visible model and the collision model can differ.
    EXPECT_EQ(pModel->m_pCollisionSource, pModelB);
    pModel->SetString(SC::ModelSerializer::propModel, u"missing");
    // A name that finds nothing drops the earlier binding and does not keep showing the old model.
    // The empty name below does the same.
    EXPECT_EQ(pModel->m_pVertexBuffer, nullptr);
    pModel->SetString(SC::ModelSerializer::propModel, u"");
    EXPECT_EQ(pModel->m_pVertexBuffer, nullptr);

    SObjectArray<SString> choices;
    EXPECT_TRUE(pModel->ListChoices(SC::ModelSerializer::propModel, choices));
    // Just the entries that are model buffers are offered; "other" is a pose library and is left
    // out.
    EXPECT_EQ(Names(choices), (std::vector<std::string>{"a", "b"}));
    // The two rows have nearly the same name and opposite answers for a model: one is hidden, the
    // other is shown.
    EXPECT_FALSE(pModel->IsPropertyAvailable(SC::CommonSerializer::propFreeToon));
    EXPECT_TRUE(pModel->IsPropertyAvailable(SC::CommonSerializer::propForceToon));
    pModel->SetInteger(SC::ModelSerializer::propColliderFlag, 0x105);
    // The integer is taken over as a whole mask, with bits 0, 2 and 8 set, and is not cut to its
    // low byte.
    EXPECT_EQ(pModel->m_collisionGroups, 0x105u);

    // outside a composition the name is kept and nothing is bound
    SC::ModelSerializer loose;
    loose.SetString(SC::ModelSerializer::propModel, u"a");
    EXPECT_EQ(Narrow(loose.GetString(SC::ModelSerializer::propModel)), "a");
    EXPECT_EQ(loose.m_pVertexBuffer, nullptr);
    SObjectArray<SString> none;
    // The call still answers true with no composition, because the row does have choices in
    // principle; there is simply nothing to put in the list.
    EXPECT_TRUE(loose.ListChoices(SC::ModelSerializer::propModel, none));
    EXPECT_EQ(none.GetLength(), 0u);
}

// Two libraries can answer for a model: the one of its bound model buffer and the one shared by
// the composition. The test puts a pose named "walk" in each and follows which is found as the
// model becomes bound.
TEST(ComposerModel, PoseLibraryOfTheModelFirst) {
    SC::Composition composition;
    composition.GetCompositionInfo()->m_pPoseLibrary = new S3DModelPoseLibrary();
    auto* pShared = new S3DModelPose();
    composition.GetCompositionInfo()->m_pPoseLibrary->AddPose(u"walk", pShared);
    auto* pBuffer = new S3DModelBuffer();
    composition.GetCompositionInfo()->m_resources.AddResource(u"hero", AsResource(pBuffer));
    auto* pModel = new SC::ModelSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pModel, u"m"));
    // No model buffer is bound yet, so the composition's library is the one in use and its "walk"
    // is found.
    EXPECT_EQ(pModel->GetSharedPoseLibrary(), composition.GetCompositionInfo()->m_pPoseLibrary);
    EXPECT_EQ(pModel->FindPose(u"walk"), pShared);
    pModel->SetString(SC::ModelSerializer::propModel, u"hero");
    // Once bound, the buffer must offer a pose library, because the next lines compare with it and
    // add a pose to it.
    ASSERT_NE(pBuffer->GetPoseLibrary(), nullptr);
    EXPECT_EQ(pModel->GetSharedPoseLibrary(), pBuffer->GetPoseLibrary());
    auto* pOwn = new S3DModelPose();
    pBuffer->GetPoseLibrary()->AddPose(u"walk", pOwn);
    // Both libraries now hold "walk", and the model's own comes before the composition's.
    EXPECT_EQ(pModel->FindPose(u"walk"), pOwn);
    SString name;
    // The lookup runs the other way here, from a pose pointer to its name, and must find a pose
    // that lives in the model's library.
    EXPECT_TRUE(pModel->GetPoseName(name, pOwn));
    EXPECT_EQ(Narrow(name.GetText()), "walk");
}

// ================================================================ space

TEST(ComposerSpace, RowsBindToTheSpace) {
    SC::SpaceSerializer space;
    space.SetBoolean(SC::SpaceSerializer::propSpaceIgnore, true);
    // The ignore switch is bit 0x1000 of the space flags. Playback tests that bit to skip the
    // children, as the seek test further down shows.
    EXPECT_EQ(space.m_spaceFlags & 0x1000u, 0x1000u);
    space.SetVisible(false);
    // Visibility is stored inverted: bit 0x800 is set when the space is hidden. Code that reads
    // the flags directly must keep this in mind, as the property itself still reads as true for
    // visible.
    EXPECT_EQ(space.m_spaceFlags & 0x800u, 0x800u);
    EXPECT_FALSE(space.GetBoolean(SC::CommonSerializer::propVisible));
    space.SetBoolean(SC::SpaceSerializer::propLayeredSpace, true);
    // Turning the space into a layered one puts the single bit 0x8000 in the forced mask. The
    // layer switches below go to another mask.
    EXPECT_EQ(space.m_forcedLayerMask, 0x8000u);
    // Rows 23 to 29 are seven switches, one bit each from 0x100 up to 0x4000. With all of them on,
    // the sum is 0x7F00.
    for (int32_t i = 23; i <= 29; ++i) {
        space.SetBoolean(i, true);
    }
    EXPECT_EQ(space.m_layeredLayerMask, 0x7F00u);
    space.SetString(SC::SpaceSerializer::propLayeredReflectionMap, u"viewport");
    // The name "viewport" is stored as source 1. The unknown name "mirror" that follows is
    // ignored, so the value is still 1 afterwards.
    EXPECT_EQ(space.m_reflectionMapSource, 1u);
    space.SetString(SC::SpaceSerializer::propLayeredReflectionMap, u"mirror");
    EXPECT_EQ(space.m_reflectionMapSource, 1u);
    // A source number without a name is written straight into the field. Reading it as text must
    // give null and not run past the end of the name table.
    space.m_refractionMapSource = 7;
    EXPECT_EQ(space.GetString(SC::SpaceSerializer::propLayeredRefractionMap), nullptr);
    space.SetInteger(SC::SpaceSerializer::propLayeredPriority, -4);
    EXPECT_EQ(space.GetLayeredPriority(), -4);
    space.SetVector(SC::CommonSerializer::propPosition, {1, 2, 3});
    S3DVector p;
    // The call fills the vector passed in and returns it, so the result can be used in the same
    // expression. The position set through the common row must be the one it reports.
    EXPECT_EQ(space.GetLocalPosition(p).y, 2.0);
    EXPECT_EQ(SString(space.GetPageName(1)).CompareText(u"レイヤード描画"), 0);
}

// A space whose children go to another space answers for that one too.
TEST(ComposerSpace, AnswersForItsTargetSpace) {
    SC::SpaceSerializer space;
    S3DModelBoneSpace target;
    EXPECT_FALSE(space.IsKindOf(&S3DModelBoneSpace::m_RuntimeClass));
    // From here on the space also answers for the class of the space its children go to. The same
    // question was answered with no just before, so the yes below comes from the target alone.
    space.SetTargetSpace(&target);
    EXPECT_TRUE(space.IsKindOf(&S3DModelBoneSpace::m_RuntimeClass));
    // The cast returns the target object itself and not the space it was asked on. The inner casts
    // take the path through the scene half to get an MGLObject pointer to start from.
    EXPECT_EQ(vslDynamicCast<S3DModelBoneSpace>(
                  static_cast<MGLObject*>(static_cast<S3DScene::Space*>(&space))),
              &target);
    EXPECT_EQ(vslDynamicCast<S3DScene::Space>(
                  static_cast<MGLObject*>(static_cast<S3DScene::Space*>(&space))),
              static_cast<S3DScene::Space*>(&space))
        << "its own records first";
    // The target is declared after the space and is therefore destroyed first. Pointing the space
    // back at itself keeps it from holding the address of a dead object while it is torn down.
    space.SetTargetSpace(&space);
}

TEST(ComposerSpace, ChildrenWithoutIdAreSkipped) {
    S3DCompositionLoader loader;
    auto doc = ReadXml(
        "<composition><children>"
        "<light value=\"1\"/>"
        "<space id=\"s\"><children><camera/><camera id=\"c\"/></children></space>"
        "<no_such_kind id=\"x\"/>"
        "</children></composition>");
    std::unique_ptr<SC::Composition> p(loader.Load(*RootElement(*doc)));
    ASSERT_NE(p, nullptr);
    // The two registered items are "s" and "c". The light and the first camera have no id
    // attribute and are dropped, and so is the element of an unknown kind, even though that one
    // has an id. None of these stops the load.
    EXPECT_EQ(p->GetItemCount(), 2u);
    EXPECT_EQ(p->GetChildCount(), 1);
    ASSERT_NE(p->FindItem(u"c"), nullptr);
    // Registration is flat: "c" lies inside the space but is found from the composition by its
    // plain id. Its place in the tree is kept separately, through the parent serializer.
    EXPECT_EQ(p->FindItem(u"c")->GetParentSerializer(), p->FindItem(u"s"));
    EXPECT_EQ(p->FindItem(u"c")->GetComposition(), p.get());
}

// A space element with "children" twice: the second list replaces the
// first one's unnamed children and child spaces, and nothing is left
// pointing at a deleted item (a registered space that left the tree keeps
// its own items until the composition goes).
TEST(ComposerSpace, ChildrenReadTwice) {
    S3DCompositionLoader loader;
    auto doc = ReadXml(
        "<composition><children>"
        "<space id=\"s\"><children><light id=\"\"/><space id=\"t\"><children>"
        "<camera id=\"c\"/></children></space></children>"
        "<children><light id=\"\"/><model id=\"m\"/></children></space>"
        "</children></composition>");
    std::unique_ptr<SC::Composition> p(loader.Load(*RootElement(*doc)));
    ASSERT_NE(p, nullptr);
    auto* pSpace = vslDynamicCast<SC::SpaceSerializer>(p->FindItem(u"s"));
    ASSERT_NE(pSpace, nullptr);
    // One unnamed child is left, the light of the second list. The first list's light has gone,
    // for otherwise there would be two.
    EXPECT_EQ(pSpace->GetChildSerializers().GetLength(), 1u);
    // The child space "t" came from the first list, so the space no longer holds it as a child,
    // although the composition still knows it by id.
    EXPECT_EQ(pSpace->m_spaces.GetLength(), 0u);
    EXPECT_EQ(pSpace->m_items.GetLength(), 2u) << "the new unnamed light and the model";
    EXPECT_NE(p->FindItem(u"t"), nullptr) << "still registered";
    // Applying, updating and writing each walk through the items. Running all three after the
    // replacement would touch a deleted item if some list still pointed at one.
    p->ApplyAt(3.0, 0);
    p->Update(nullptr, 16);
    SSystem::SXMLDocument out;
    EXPECT_EQ(p->WriteDocument(out), 0);
}

TEST(ComposerSpace, SpaceIgnoreSkipsPlaybackButNotSeeks) {
    SC::Composition composition;
    auto* pSpace = new SC::SpaceSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"s"));
    auto* pLight = new SC::LightSerializer();
    ASSERT_TRUE(composition.AddItem(pSpace, pLight, u"l"));
    // An integer row that reads 0 on a new light is used, so an unapplied sequencer can be told
    // apart from an applied one by the value alone.
    const int32_t nRow = SC::LightSerializer::propShadowMapWidth;
    SC::Sequencer* pSequencer = pLight->GetOrCreateSequencer(nRow);
    ASSERT_NE(pSequencer, nullptr);
    SC::KeyFrame key;
    // One key at frame 0 holds its value for every later frame, so applying at frame 5 gives 45
    // without any interpolation. The key structure is used again below for a second sequencer, as
    // the value is set separately by index.
    key.m_nFrame = 0;
    pSequencer->InsertKey(0, key);
    pSequencer->SetInteger(0, 45);
    // The switch is set directly on the property, with no sequencer behind it yet, so it stays on
    // until something changes it.
    pSpace->SetBoolean(SC::SpaceSerializer::propSpaceIgnore, true);

    composition.ApplyComposition(5.0, 0);
    EXPECT_EQ(pLight->GetInteger(nRow), 0) << "skipped in mode 0";
    composition.ApplyComposition(5.0, 2);
    EXPECT_EQ(pLight->GetInteger(nRow), 45) << "applied in mode 2";

    // a sequencer that turns the switch off lets playback in again
    pSequencer->SetInteger(0, 50);
    // The switch now gets a key of its own that says false. The space's own rows must be applied
    // before the switch is tested; with the test first, the switch would stay on in mode 0 and
    // this key could never take effect.
    SC::Sequencer* pIgnore = pSpace->GetOrCreateSequencer(SC::SpaceSerializer::propSpaceIgnore);
    pIgnore->InsertKey(0, key);
    pIgnore->SetBoolean(0, false);
    composition.ApplyComposition(6.0, 0);
    // The light already gets 50 in the same pass that clears the switch, so no extra frame is
    // needed for the children to follow.
    EXPECT_EQ(pLight->GetInteger(nRow), 50);
    EXPECT_EQ(pSpace->m_spaceFlags & 0x1000u, 0u);
}

TEST(ComposerSpace, AddItemRefusesCycles) {
    SC::Composition composition;
    auto* pOuter = new SC::SpaceSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pOuter, u"outer"));
    auto* pInner = new SC::SpaceSerializer();
    ASSERT_TRUE(composition.AddItem(pOuter, pInner, u"inner"));
    // the space itself, its owner and the composition above it
    EXPECT_FALSE(composition.AddItem(pInner, pInner, u"again"));
    // The outer space already contains the inner one, so placing it inside would close a ring. The
    // refusal must leave both spaces where they were, and the count below confirms that no new id
    // was registered.
    EXPECT_FALSE(composition.AddItem(pInner, pOuter, u"again"));
    EXPECT_FALSE(composition.AddItem(pInner, &composition, u"again"));
    EXPECT_EQ(composition.GetItemCount(), 2u);
    // the tree still applies and updates without end
    composition.ApplyAt(1.0, 2);
    // Applying and updating go down the tree, and the transform below goes up through the owners.
    // Either walk would not end if a ring had been let in.
    composition.Update(nullptr, 16);
    S3DMatrix m;
    S3DVector p;
    pInner->GetTransform(m, p);
}

TEST(ComposerSpace, WritesChildrenAndReadsThemBack) {
    SC::Composition composition;
    auto* pSpace = new SC::SpaceSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"s"));
    auto* pLight = new SC::LightSerializer();
    ASSERT_TRUE(composition.AddItem(pSpace, pLight, u"l"));
    pLight->SetString(SC::LightSerializer::propLightType, u"point");
    auto* pUnnamed = new SC::CameraSerializer();
    // An empty id is accepted and makes an unnamed child. The space keeps such a child in a list
    // of its own, because it has no id under which the composition's table could hold it.
    ASSERT_TRUE(composition.AddItem(pSpace, pUnnamed, u""));
    EXPECT_EQ(pSpace->GetChildSerializers().GetLength(), 1u);
    SSystem::SXMLDocument element;
    ASSERT_EQ(composition.WriteDocument(element), 0);
    const std::string text = XmlText(element);
    EXPECT_NE(text.find("<light_type value=\"point\"/>"), std::string::npos) << text;
    // Besides the expected text, the written element must be well formed for an independent
    // parser, which a search for a substring cannot show.
    EXPECT_TRUE(composer_test::XmllintAccepts(element));

    // The written element is given to the loader directly, without going through text, so the test
    // covers the element tree that the writer builds.
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> p(loader.Load(element));
    ASSERT_NE(p, nullptr);
    SSystem::SXMLDocument again;
    p->WriteDocument(again);
    EXPECT_NE(XmlText(again).find("<light_type value=\"point\"/>"), std::string::npos);
    // the unnamed camera comes back (with its empty id) as an unnamed child
    auto* pSpaceAgain = vslDynamicCast<SC::SpaceSerializer>(p->FindItem(u"s"));
    ASSERT_NE(pSpaceAgain, nullptr);
    EXPECT_EQ(pSpaceAgain->GetChildSerializers().GetLength(), 1u);
    // The two children are the light "l" and the unnamed camera. The count includes both kinds,
    // whereas the list checked above holds just the unnamed one.
    EXPECT_EQ(pSpaceAgain->GetChildCount(), 2);
}

// ================================================================ lookups

struct LookupTree {
    SC::Composition root;
    SC::Composition* pInner = nullptr;
    SC::Composition* pShown = nullptr;  // owned here, shown by an item
    std::unique_ptr<SC::Composition> shownOwner;
    // The root holds "sub", which shows a separate composition containing "x", then "plain", the
    // camera "a" and the composition "inner". The inner one has a light also called "a" and an
    // "only_inner". With "a" on both levels, a result tells which level answered.
    LookupTree() {
        shownOwner = std::make_unique<SC::Composition>();
        pShown = shownOwner.get();
        // The parent link is set by hand for the shown composition, as it is for the inner one.
        // Leading backslashes in a path climb through that link, so without it a path could go
        // down but not up.
        pShown->SetParentComposition(&root);
        pShown->RegisterItem(u"x", new SC::LightSerializer());
        root.RegisterItem(u"sub", new ShowingItem(pShown));
        root.RegisterItem(u"plain", new SC::LightSerializer());
        root.RegisterItem(u"a", new SC::CameraSerializer());
        pInner = new SC::Composition();
        root.RegisterItem(u"inner", pInner);
        pInner->SetParentComposition(&root);
        pInner->RegisterItem(u"a", new SC::LightSerializer());
        pInner->RegisterItem(u"only_inner", new SC::LightSerializer());
    }
};

// The expected items are fetched by plain one-part ids, and the paths under test must arrive at
// the same pointers. Leading backslashes climb to the parent, later ones separate the parts. In
// inner\\a the first backslash separates and the second climbs back, so the root's "a" is found.
TEST(ComposerCompositionLookup, FindItemPaths) {
    LookupTree t;
    const struct {
        SC::Composition* from;
        const char16_t* path;
        SC::ItemSerializer* expected;
    } cases[] = {
        {&t.root, u"sub\\x", t.pShown->FindItem(u"x")},    // through a sub-composition
        {&t.root, u"plain\\x", nullptr},                   // through a plain item
        {&t.root, u"inner\\a", t.pInner->FindItem(u"a")},  // through a composition
        {t.pInner, u"\\a", t.root.FindItem(u"a")},         // the parent first
        {t.pInner, u"\\only_inner", t.pInner->FindItem(u"only_inner")},  // else here
        {t.pInner, u"\\", nullptr},                                      // a lone backslash
        {&t.root, u"", nullptr},
        {&t.root, nullptr, nullptr},
        {&t.root, u"\\\\\\a", t.root.FindItem(u"a")},     // climbing past the root
        {&t.root, u"inner\\\\a", t.root.FindItem(u"a")},  // climbing from the inner one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.from->FindItem(c.path), c.expected) << Narrow(c.path);
    }
    // The two items called "a" must be different objects, or the rows above could not tell the
    // parent's from the inner one's.
    EXPECT_NE(t.root.FindItem(u"a"), t.pInner->FindItem(u"a"));
}

TEST(ComposerCompositionLookup, FindSpaceWithBonesAndNoClimbing) {
    S3DModelBuffer model;
    auto* pBone = new S3DModelBoneSpace();
    // The bone is entered in the buffer's table under "arm". A path such as hero@arm has the item
    // id before the @ and the bone name after it.
    model.m_bones.SetAt(u"arm", pBone);
    SC::Composition composition;
    auto* pModel = new SC::ModelSerializer();
    // The buffer is bound directly and not by resource name, so this test needs no resource table.
    pModel->SetVertexBuffer(&model);
    composition.RegisterItem(u"hero", pModel);
    composition.RegisterItem(u"lamp", new SC::LightSerializer());
    auto* pSpace = new SC::SpaceSerializer();
    composition.RegisterItem(u"s", pSpace);
    auto* pInner = new SC::Composition();
    composition.RegisterItem(u"in", pInner);
    auto* pInnerSpace = new SC::SpaceSerializer();
    pInner->RegisterItem(u"t", pInnerSpace);
    pInner->SetParentComposition(&composition);

    // A path ends at a space or at null: "lamp" is a registered item but no space, and lamp@arm
    // has no bones to search. Going down with in\t works as it does for items, but \s from the
    // inner composition finds nothing although its parent holds "s", because this lookup does not
    // climb.
    const struct {
        SC::Composition* from;
        const char16_t* path;
        S3DScene::Space* expected;
    } cases[] = {
        {&composition, u"hero@arm", pBone},
        {&composition, u"hero@leg", nullptr},
        {&composition, u"lamp@arm", nullptr},
        {&composition, u"s", pSpace},
        {&composition, u"lamp", nullptr},
        {&composition, u"in\\t", pInnerSpace},
        {pInner, u"\\s", nullptr},
        {pInner, u"t", pInnerSpace},
        {&composition, u"", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.from->FindSpace(c.path), c.expected) << Narrow(c.path);
    }
    // The buffer is a local of the test and not owned by a resource table, so the model lets go of
    // it before the composition is torn down.
    pModel->SetVertexBuffer(nullptr);
}

TEST(ComposerCompositionLookup, RegisterItemMakesIdsUnique) {
    SC::Composition composition;
    auto* pA = new SC::LightSerializer();
    auto* pB = new SC::LightSerializer();
    auto* pC = new SC::LightSerializer();
    composition.RegisterItem(u"lamp", pA);
    composition.RegisterItem(u"lamp1", pB);
    composition.RegisterItem(u"lamp", pC);
    // The third item asks for "lamp", which is taken, and the first numbered name "lamp1" is taken
    // too, so counting on gives "lamp2". The new name is stored in the item as well as in the
    // table.
    EXPECT_EQ(Narrow(pC->GetName()), "lamp2");
    EXPECT_EQ(composition.FindItem(u"lamp2"), pC);
    EXPECT_EQ(Narrow(composition.GetItemId(pB)), "lamp1");
    // A composition is not an entry in its own table, so asking for its id there gives null.
    EXPECT_EQ(composition.GetItemId(&composition), nullptr);
    // the table stays sorted
    for (uint32_t i = 1; i < composition.GetItemCount(); ++i) {
        // Each id must be strictly less than the next, which proves the order and also that no id
        // occurs twice.
        EXPECT_LT(SString(composition.GetIdAt(i - 1)).CompareText(composition.GetIdAt(i)), 0);
    }
}

TEST(ComposerCompositionLookup, ListItemPathsAndItems) {
    LookupTree t;
    SObjectArray<SString> paths;
    t.root.ListItemPaths(paths, &SC::LightSerializer::m_RuntimeClass, u"");
    // Ids come out in table order, with the contents of a composition right after it. The class
    // filter applies to what is listed and not to what is entered: "inner" and "sub" are no
    // lights, yet the lights inside them appear.
    EXPECT_EQ(Names(paths),
              (std::vector<std::string>{"inner\\a", "inner\\only_inner", "plain", "sub\\x"}));
    SObjectArray<SString> all;
    // The base class matches every item, so containers are now listed before their contents. The
    // prefix is joined with a backslash, while the empty prefix above adds no leading one.
    t.root.ListItemPaths(all, &SC::ItemSerializer::m_RuntimeClass, u"top");
    EXPECT_EQ(Names(all), (std::vector<std::string>{"top\\a", "top\\inner", "top\\inner\\a",
                                                    "top\\inner\\only_inner", "top\\plain",
                                                    "top\\sub", "top\\sub\\x"}));
    SSystem::SPointerArray<SC::ItemSerializer> items;
    t.root.ListItems(items, &SC::CameraSerializer::m_RuntimeClass);
    ASSERT_EQ(items.GetLength(), 1u);
    // The camera is the root's "a". The inner composition's "a" is a light and so does not match,
    // which leaves one entry.
    EXPECT_EQ(items[0], t.root.FindItem(u"a"));
}

TEST(ComposerCompositionLookup, HostReference) {
    SC::Composition composition;
    {
        // The host lives in a block of its own so that it is destroyed while the composition still
        // refers to it.
        auto host = std::make_unique<SC::LightSerializer>();
        composition.SetHost(static_cast<MGLObject*>(host.get()));
        EXPECT_EQ(composition.GetHost(), static_cast<MGLObject*>(host.get()));
        // Setting the same host a second time must leave the reference working, including its
        // being emptied when the host goes.
        composition.SetHost(static_cast<MGLObject*>(host.get()));
        EXPECT_EQ(composition.GetHost(), static_cast<MGLObject*>(host.get()));
    }
    EXPECT_EQ(composition.GetHost(), nullptr) << "the reference empties with its host";
    SC::LightSerializer other;
    composition.SetHost(static_cast<MGLObject*>(&other));
    // Clearing the reference by hand must work while the host is still alive.
    composition.SetHost(nullptr);
    EXPECT_EQ(composition.GetHost(), nullptr);
}

// Each byte is multiplied and truncated, the top one included: 0x56 * 0.25 is 21.5 and becomes
// 0x15, and 0xFF000000 at a half becomes 0x7F000000. Nothing is held at the limits: 0xFF * 2 is
// 0x1FE, of which FE is kept, unlike the ambient light colour, which stops at 0xFF.
TEST(ComposerCompositionHelpers, ScaleColor) {
    const struct {
        uint32_t color;
        double factor;
        uint32_t expected;
    } cases[] = {
        {0xFF8040, 0.5, 0x7F4020},    {0xFFFFFF, 2.0, 0xFEFEFE},  // as the lanes give
        {0x808080, -1.0, 0xFF7F8080}, {0xFFFFFF, 1.0, 0xFFFFFF},     {0xFFFFFF, 0.0, 0},
        {0x123456, 0.25, 0x040D15},   {0xFF000000, 0.5, 0x7F000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SC::Composition::ScaleColor(c.color, c.factor), c.expected)
            << std::hex << c.color << " " << c.factor;
    }
}

TEST(ComposerCompositionHelpers, MaterialNamesThroughParentAndLinks) {
    S3DMaterialLibrary parent;
    parent.AddMaterial(u"p", new S3DMaterial());
    S3DMaterialLibrary link;
    link.AddMaterial(u"l", new S3DMaterial());
    S3DMaterialLibrary library;
    library.AddMaterial(u"z", new S3DMaterial());
    library.AddMaterial(u"", new S3DMaterial());
    library.AddMaterial(u"a", new S3DMaterial());
    // The parent and the link are declared before the library, so they outlive it, as it refers to
    // both of them.
    library.SetParent(&parent);
    library.AddLink(&link);
    SObjectArray<SString> names;
    SC::Composition::ListMaterialNames(names, &library);
    // The library's own names come first and in sorted order, although "z" was added before "a".
    // The entry with the empty name is left out. The parent's names follow, then those of the
    // links.
    EXPECT_EQ(Names(names), (std::vector<std::string>{"a", "z", "p", "l"}));
    SC::Composition::ListMaterialNames(names, nullptr);
    // A null library adds nothing and does not clear the array either, so the four names from the
    // call before are still there.
    EXPECT_EQ(names.GetLength(), 4u);
}

// Poses follow the same order as materials: own names sorted, then the parent, then the links. "b"
// is added before "a" so that sorting shows in the result.
TEST(ComposerCompositionHelpers, PoseNamesThroughParentAndLinks) {
    S3DModelPoseLibrary parent;
    parent.AddPose(u"p", new S3DModelPose());
    S3DModelPoseLibrary link;
    link.AddPose(u"l", new S3DModelPose());
    S3DModelPoseLibrary library;
    library.AddPose(u"b", new S3DModelPose());
    library.AddPose(u"a", new S3DModelPose());
    library.SetParent(&parent);
    library.AddLink(&link);
    SObjectArray<SString> names;
    SC::Composition::ListPoseNames(names, &library);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"a", "b", "p", "l"}));
    SC::Composition::ListPoseNames(names, nullptr);
    EXPECT_EQ(names.GetLength(), 4u);
}

// The structure is initialised before the fields are set, so the ones not named here have defined
// values. With 32 bits a pixel takes 4 bytes, a size the atlas test uses to work out an address.
MGLImageBufferInfo ComposerImageInfo(int32_t nWidth, int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    return info;
}

// A procedure that adds one buffer, or answers "pending".
class ComposerTestProcedure : public SC::ResourceProcedure {
public:
    ComposerTestProcedure(MGLImageBuffer* pBuffer, int nResult)
        : m_pBuffer(pBuffer), m_nResult(nResult) {}
    // A result of 0 means the buffers are ready and one is added. Any other result is passed back
    // with the array untouched, so a caller can ask again later without finding a partial list.
    int CollectDependents(SC::ResourceContainer&,
                          SSystem::SPointerArray<MGLImageBuffer>& buffers) override {
        if (m_nResult == 0) {
            buffers.Add(m_pBuffer);
        }
        return m_nResult;
    }
    // The buffer belongs to the test. The procedure merely hands out its address.
    MGLImageBuffer* m_pBuffer;
    int m_nResult;
};

TEST(ComposerCompositionHelpers, CollectImageFrames) {
    SC::ResourceContainer resources;
    auto* pImage = new MGLImage();
    const MGLImageBufferInfo info = ComposerImageInfo(4, 4);
    ASSERT_EQ(pImage->CreateBuffer(&info, 0, 3, 0), 0);
    ASSERT_EQ(pImage->GetFrameCount(), 3u);
    // Frame 1 is selected before collecting, since a selection of frame 0 could not be told from a
    // reset. Collecting must put the selection back to 1.
    pImage->SelectFrame(1, 0);
    SC::ResourceContainer::Record* pRecord = resources.AddResource(u"pic", pImage);
    // Just the address of this empty buffer matters; it is compared and its pixels are not used.
    MGLImageBuffer extra = {};

    SSystem::SPointerArray<MGLImageBuffer> buffers;
    EXPECT_EQ(resources.CollectImageFrames(buffers, u"pic"), 0);
    ASSERT_EQ(buffers.GetLength(), 3u);
    EXPECT_NE(buffers[0], buffers[1]);
    EXPECT_EQ(pImage->GetSelectedFrame(nullptr), 1) << "the selection is restored";

    // A busy record answers 5, the same value as a pending procedure, and no frame is added while
    // it lasts.
    pRecord->m_bBusy = 1;
    SSystem::SPointerArray<MGLImageBuffer> busy;
    EXPECT_EQ(resources.CollectImageFrames(busy, u"pic"), 5);
    EXPECT_EQ(busy.GetLength(), 0u);
    pRecord->m_bBusy = 0;
    // The procedure replaces the busy mark as the reason to wait, and its 5 must reach the caller
    // unchanged.
    pRecord->m_pProcedure = new ComposerTestProcedure(&extra, 5);
    EXPECT_EQ(resources.CollectImageFrames(busy, u"pic"), 5);
    // The same procedure now reports success, which turns the pending answer into a finished one
    // without registering the resource again.
    static_cast<ComposerTestProcedure*>(pRecord->m_pProcedure)->m_nResult = 0;
    SSystem::SPointerArray<MGLImageBuffer> withProcedure;
    EXPECT_EQ(resources.CollectImageFrames(withProcedure, u"pic"), 0);
    // One buffer from the procedure and the image's three frames make four.
    ASSERT_EQ(withProcedure.GetLength(), 4u);
    EXPECT_EQ(withProcedure[0], &extra) << "the procedure's buffers first";

    SSystem::SPointerArray<MGLImageBuffer> none;
    // An unknown name counts as success with nothing to collect, and so does a resource that is no
    // image. The result 5 thus stays reserved for "not ready yet".
    EXPECT_EQ(resources.CollectImageFrames(none, u"missing"), 0);
    resources.AddResource(u"pose", new S3DModelPoseLibrary());
    EXPECT_EQ(resources.CollectImageFrames(none, u"pose"), 0);
    EXPECT_EQ(none.GetLength(), 0u);

    // linked containers are searched after the own entries, and listed
    SC::ResourceContainer outer;
    EXPECT_TRUE(outer.AddLink(&resources));
    EXPECT_FALSE(resources.AddLink(&outer)) << "a link back would circle";
    EXPECT_EQ(outer.GetImage(u"pic"), pImage);
    SObjectArray<SString> names;
    outer.ListResourcesOfClass(names, &MGLImageObject::m_RuntimeClass);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"pic"}));
}

TEST(ComposerCompositionHelpers, RebindViewsToAtlas) {
    const MGLImageBufferInfo atlasInfo = ComposerImageInfo(64, 64);
    MGLImageBuffer* pAtlas = mglCreateImageBuffer(&atlasInfo, 0);
    ASSERT_NE(pAtlas, nullptr);
    // The rectangle is left 8, top 16, width 10 and height 12, as the checks below on size and
    // pixel address show.
    const MGLRect rect = {8, 16, 10, 12};
    MGLImageBuffer* pView = mglCreateImageBufferView(pAtlas, &rect, 0);
    ASSERT_NE(pView, nullptr);
    const MGLImageBufferInfo otherInfo = ComposerImageInfo(5, 5);
    MGLImageBuffer* pOther = mglCreateImageBuffer(&otherInfo, 0);
    ASSERT_NE(pOther, nullptr);
    // The pixel address is remembered so that the unrelated buffer can be shown to be untouched
    // afterwards.
    uint8_t* pOtherPixels = pOther->pImage;

    // The list mixes a view of the atlas, a buffer with its own pixels, the atlas itself and a
    // null entry. Just the first is to be bound again; the null one must be stepped over.
    SSystem::SPointerArray<MGLImageBuffer> buffers;
    buffers.Add(pView);
    buffers.Add(pOther);
    buffers.Add(pAtlas);
    buffers.Add(nullptr);
    SC::Composition::RebindViewsToAtlas(pAtlas, buffers);
    EXPECT_EQ(pView->pParent, pAtlas);
    EXPECT_EQ(pView->width, 10);
    EXPECT_EQ(pView->height, 12);
    // The view starts 16 lines down and 8 pixels of 4 bytes to the right, measured from the atlas
    // pixels.
    EXPECT_EQ(pView->pImage, pAtlas->pImage + 16 * pAtlas->pitchLine + 8 * 4);
    EXPECT_EQ(pOther->pImage, pOtherPixels) << "a buffer outside the atlas is left";
    // The atlas is in its own list but must not become a view of itself, so its parent stays null.
    EXPECT_EQ(pAtlas->pParent, nullptr);
    // The view goes first because its pixels lie in the atlas, which is released last.
    mglReleaseImageBuffer(pView);
    mglReleaseImageBuffer(pOther);
    mglReleaseImageBuffer(pAtlas);
}

// ---------------------------------------------------------------- path lookup beside the
// recursive rule

// The path rule exactly as written: each leading backslash tries the rest
// in the parent first, recursively.
SC::ItemSerializer* ReferenceLookup(SC::Composition* c, const std::u16string& id) {
    // A plain scan over the table with exact comparison. It avoids the composition's own search,
    // so an error in that search cannot hide by affecting both sides of the comparison.
    for (uint32_t i = 0; i < c->GetItemCount(); ++i) {
        if (id == c->GetIdAt(i)) {
            return c->GetItemAt(i);
        }
    }
    return nullptr;
}

// The path is taken by value because the loop cuts it from the front, while each recursive call
// needs its own remainder. Recursion goes up for leading backslashes and down for the parts, with
// the same rule at each level.
SC::ItemSerializer* ReferenceFind(SC::Composition* c, std::u16string path) {
    while (!path.empty() && path[0] == u'\\') {
        // With no parent the backslash is just dropped, so climbing past the root ends up
        // searching in the root itself. If the parent finds nothing, the search goes on here with
        // one backslash fewer.
        if (SC::Composition* pParent = c->GetParentComposition()) {
            if (SC::ItemSerializer* p = ReferenceFind(pParent, path.substr(1))) {
                return p;
            }
        }
        path = path.substr(1);
    }
    // A path made of nothing but backslashes names no item, and neither does an empty one.
    if (path.empty()) {
        return nullptr;
    }
    // The first character is known not to be a backslash here, so the search for the separator can
    // start at the second.
    const size_t n = path.find(u'\\', 1);
    if (n == std::u16string::npos) {
        return ReferenceLookup(c, path);
    }
    SC::ItemSerializer* pFirst = ReferenceLookup(c, path.substr(0, n));
    if (pFirst == nullptr) {
        return nullptr;
    }
    // An item that is a composition is entered directly; otherwise the one it shows is tried. A
    // plain item gives null, and the path ends without a result.
    SC::Composition* pInner = vslDynamicCast<SC::Composition>(pFirst);
    if (pInner == nullptr) {
        pInner = pFirst->GetShownComposition();
    }
    // Just one separator is removed. Further backslashes stay at the front of the rest and climb
    // again from the inner composition.
    return pInner != nullptr ? ReferenceFind(pInner, path.substr(n + 1)) : nullptr;
}

TEST(ComposerCompositionLookup, FindItemMatchesTheRecursiveRule) {
    // A fixed seed makes the same trees and paths on each run, so a failing path can be
    // reproduced.
    std::mt19937 rng(128);
    const char16_t* const ids[] = {u"a", u"b", u"c", u"d"};
    for (int tree = 0; tree < 30; ++tree) {
        SC::Composition root;
        std::vector<SC::Composition*> all = {&root};
        // These compositions are owned here and not by the tree. The vector is declared after the
        // root and would be destroyed first, which is why the root is cleared at the end of each
        // round.
        std::vector<std::unique_ptr<SC::Composition>> shown;
        for (int k = 0; k < 10; ++k) {
            // The place is drawn from all compositions made so far, which gives trees of varying
            // depth and breadth. With ten items and four ids, names often collide and are
            // registered with a number added, such as "a1".
            SC::Composition* pAt = all[rng() % all.size()];
            const char16_t* id = ids[rng() % 4];
            switch (rng() % 3) {
                case 0: {
                    auto* p = new SC::Composition();
                    p->SetParentComposition(pAt);
                    pAt->RegisterItem(id, p);
                    all.push_back(p);
                    break;
                }
                case 1: {
                    shown.push_back(std::make_unique<SC::Composition>());
                    shown.back()->SetParentComposition(pAt);
                    pAt->RegisterItem(id, new ShowingItem(shown.back().get()));
                    all.push_back(shown.back().get());
                    break;
                }
                default:
                    pAt->RegisterItem(id, new SC::LightSerializer());
                    break;
            }
        }
        for (int q = 0; q < 200; ++q) {
            // Up to eight leading backslashes, often more than there are levels to climb, so
            // running past the root is covered as well.
            std::u16string path(rng() % 9, u'\\');
            const int nSegments = 1 + static_cast<int>(rng() % 3);
            for (int s = 0; s < nSegments; ++s) {
                if (s > 0) {
                    path += u'\\';
                    // About one separator in three may get up to two more backslashes, which makes
                    // the path climb again in the middle.
                    path += std::u16string(rng() % 3 == 0 ? rng() % 3 : 0, u'\\');
                }
                const uint32_t r = rng() % 5;
                // One draw in five is always "a"; the others take any of the four ids, with a "1"
                // added in a quarter of the cases to hit the names changed on collision. Many
                // paths lead nowhere, so null results are compared too.
                path += r < 4 ? std::u16string(ids[r]) + (rng() % 4 == 0 ? u"1" : u"")
                              : std::u16string(ids[0]);
            }
            SC::Composition* pFrom = all[rng() % all.size()];
            EXPECT_EQ(pFrom->FindItem(path.c_str()), ReferenceFind(pFrom, path))
                << Narrow(path.c_str());
        }
        // destroy the shown compositions after the items that show them
        root.ClearSpace();
    }
}

// Forty compositions are nested and the search starts in the innermost. Followed literally, the
// rule has two ways to go at each backslash, up or stay, so a missing name would take about 2 to
// the power of 40 attempts. The lookup must reach the same answer without trying them all.
TEST(ComposerCompositionLookup, ManyBackslashesEndQuickly) {
    SC::Composition root;
    SC::Composition* pAt = &root;
    for (int i = 0; i < 40; ++i) {
        auto* p = new SC::Composition();
        p->SetParentComposition(pAt);
        pAt->RegisterItem(u"deeper", p);
        pAt = p;
    }
    root.RegisterItem(u"top", new SC::LightSerializer());
    const std::u16string path = std::u16string(40, u'\\') + u"missing";
    EXPECT_EQ(pAt->FindItem(path.c_str()), nullptr);
    // Forty backslashes climb exactly from the innermost composition to the root, where "top" is
    // registered.
    const std::u16string found = std::u16string(40, u'\\') + u"top";
    EXPECT_EQ(pAt->FindItem(found.c_str()), root.FindItem(u"top"));
}

// ================================================================ timeline controller

// A composition holding one light with a timeline controller whose label
// and command keys are given.
struct Timeline {
    SC::Composition composition;
    SC::LightSerializer* pLight = nullptr;
    S3DCompositionPlayerController* pController = nullptr;
    // The light is added to the composition before the controller is attached, so commands have a
    // composition to act on when they fire. Keys are added last, through the controller's own
    // sequencers.
    Timeline(std::vector<std::pair<int32_t, const char16_t*>> labels,
             std::vector<std::pair<int32_t, const char16_t*>> commands) {
        pLight = new SC::LightSerializer();
        composition.AddItem(&composition, pLight, u"l");
        pController = new S3DCompositionPlayerController();
        pLight->AddController(pController);
        AddKeys(S3DCompositionPlayerController::propTimeLabel, labels);
        AddKeys(S3DCompositionPlayerController::propPlayerCommand, commands);
    }
    void AddKeys(int32_t nIndex, const std::vector<std::pair<int32_t, const char16_t*>>& keys) {
        // Without keys no sequencer is created, so a case without labels tests a controller whose
        // label row has none at all.
        if (keys.empty()) {
            return;
        }
        SC::Sequencer* p = pController->GetOrCreateSequencer(nIndex);
        for (const auto& k : keys) {
            SC::KeyFrame key;
            key.m_nFrame = k.first;
            // Each key goes in at the end, so the lists must be given in rising frame order. The
            // text is set by the same index afterwards, as the key itself carries just the frame.
            const int32_t i = p->GetKeyCount();
            p->InsertKey(i, key);
            p->SetString(i, k.second);
        }
    }
    // Applies the light alone from frame a to frame b in mode 0.
    void Play(double a, double b) {
        // The first call places the controller at frame a, and whatever it triggered is then wiped
        // by the reset of the playing state and the jump request. The second call covers the
        // stretch from a to b, so the state seen afterwards comes from the keys in between.
        pLight->ApplySequencers(a, 0);
        composition.SetPlaying(true);
        composition.ClearJumpRequest();
        pLight->ApplySequencers(b, 0);
    }
};

TEST(ComposerTimelineController, RowsAndChoices) {
    S3DCompositionPlayerController c;
    EXPECT_TRUE(c.IsKindOf(&SC::Controller::m_RuntimeClass));
    EXPECT_EQ(Narrow(c.GetTypeKey()), "timeline_controller");
    ASSERT_EQ(c.GetPropertyCount(), 2);
    EXPECT_EQ(Narrow(c.GetPropertyKey(1)), "player_command");
    EXPECT_EQ(c.GetPropertyType(1), 10);
    EXPECT_EQ(c.GetPropertyFlags(1), 4u);
    EXPECT_EQ(SString(c.GetPropertyDescription(1))
                  .CompareText(u"pause\njump {<フレーム数> | <ラベル名>}"),
              0);
    SObjectArray<SString> choices;
    // The label row is free text and has no choices; the command row offers its two verbs.
    EXPECT_FALSE(c.ListChoices(0, choices));
    EXPECT_TRUE(c.ListChoices(1, choices));
    EXPECT_EQ(Names(choices), (std::vector<std::string>{"pause", "jump"}));
    c.SetString(0, u"x");
    // Index 2 lies past the two rows. Writing there is ignored and reading gives null, without
    // disturbing row 0.
    c.SetString(2, u"y");
    EXPECT_EQ(Narrow(c.GetString(0)), "x");
    EXPECT_EQ(c.GetString(2), nullptr);
    std::unique_ptr<VSLObject> p(
        MGLObject::CreateObject(u"MirelGL::S3DCompositionPlayerController"));
    EXPECT_NE(vslDynamicCast<S3DCompositionPlayerController>(p.get()), nullptr);
}

TEST(ComposerTimelineController, Commands) {
    // The text is read line by line, and the last jump wins. A jump argument is tried as a label
    // first, with exact case, and then as a number: "Intro" is neither, so it gives 0, while 1e2
    // gives 100. Of two equal labels the earlier frame counts. A bare "jump" looks for an empty
    // label and otherwise goes to 0. Unknown words do nothing.
    const struct {
        std::vector<std::pair<int32_t, const char16_t*>> labels;
        const char16_t* command;
        bool playing;
        bool jump;
        double target;
    } cases[] = {
        {{}, u"pause", false, false, 0.0},
        {{{120, u"intro"}}, u"jump intro", true, true, 120.0},
        {{{120, u"intro"}}, u"jump Intro", true, true, 0.0},
        {{}, u"jump 75.5", true, true, 75.5},
        {{}, u"jump 1e2", true, true, 100.0},
        {{}, u"jump 10\npause", false, true, 10.0},
        {{}, u"jump 10\r\njump 20", true, true, 20.0},
        {{{30, u"x"}, {90, u"x"}}, u"jump x", true, true, 30.0},
        {{}, u"  jump   7  rest", true, true, 7.0},
        {{}, u"Pause", true, false, 0.0},
        {{}, u"stop\n\n", true, false, 0.0},
        {{{4, u""}}, u"jump", true, true, 4.0},
        {{}, u"jump", true, true, 0.0},
    };
    for (const auto& c : cases) {
        // The command key sits at frame 5 and playback goes from 0 to 6, so it is passed once
        // without being landed on.
        Timeline t(c.labels, {{5, c.command}});
        t.Play(0.0, 6.0);
        EXPECT_EQ(t.composition.IsPlaying(), c.playing) << Narrow(c.command);
        EXPECT_EQ(t.composition.IsJumpRequested(), c.jump) << Narrow(c.command);
        // The target is compared just when a jump was requested; in the other rows the 0.0 is a
        // filler.
        if (c.jump) {
            EXPECT_DOUBLE_EQ(t.composition.GetJumpTarget(), c.target) << Narrow(c.command);
        }
    }
}

TEST(ComposerTimelineController, PauseOnceSeeksNeverAndSuppression) {
    Timeline t({}, {{5, u"pause"}});
    t.Play(0.0, 6.0);
    EXPECT_FALSE(t.composition.IsPlaying());
    t.composition.SetPlaying(true);
    // Playback from 6 to 6 covers no new frames, so the key at 5 is not met again and a resumed
    // composition does not stop at once.
    t.pLight->ApplySequencers(6.0, 0);
    EXPECT_TRUE(t.composition.IsPlaying()) << "the same frame again fires nothing";
    // Modes 1 and 2 seek. Even landing exactly on frame 5 leaves the command alone, so moving
    // along the timeline does not pause the player.
    for (int32_t mode : {1, 2}) {
        t.pLight->ApplySequencers(5.0, mode);
        EXPECT_TRUE(t.composition.IsPlaying()) << "a seek onto the key, mode " << mode;
    }
    Timeline s({}, {{5, u"pause"}});
    // With commands suppressed, the same playback that paused the first timeline passes the key
    // without effect.
    s.composition.SetCommandSuppressed(true);
    s.Play(0.0, 6.0);
    EXPECT_TRUE(s.composition.IsPlaying());
    // no composition: nothing happens
    SC::LightSerializer loose;
    auto* pController = new S3DCompositionPlayerController();
    loose.AddController(pController);
    SC::KeyFrame key;
    key.m_nFrame = 5;
    SC::Sequencer* p =
        pController->GetOrCreateSequencer(S3DCompositionPlayerController::propPlayerCommand);
    p->InsertKey(0, key);
    p->SetString(0, u"pause");
    loose.ApplySequencers(0.0, 0);
    loose.ApplySequencers(6.0, 0);
    // With no composition the command has nothing to act on, but the row itself still follows its
    // sequencer, so the text reads "pause" after the key is passed.
    EXPECT_EQ(Narrow(pController->GetString(1)), "pause");
}

TEST(ComposerTimelineController, TimeDriverHonoursJumpsAndCapsChains) {
    Timeline t({{3, u"intro"}}, {{10, u"jump intro"}});
    // Calls 1 to 9 reach frame 9. Call 10 meets the command and ends on the label at 3, and calls
    // 11 and 12 go on to 4 and 5. The jump is carried out within the same call.
    for (int f = 1; f <= 12; ++f) {
        t.composition.Advance(1.0);
    }
    EXPECT_EQ(t.composition.GetCurrentFrame(), 5.0) << "jumped back at 10, then two frames on";
    t.composition.SetPlaying(false);
    t.composition.Advance(1.0);
    EXPECT_EQ(t.composition.GetCurrentFrame(), 5.0) << "a paused composition stays";
    EXPECT_FALSE(t.composition.IsJumpRequested());

    // a composition whose jump targets post jumps again (a loader can make
    // one with a command key at the target frame applied in seek mode by a
    // controller of its own) stops after the cap
    struct Echo : SC::Controller {
        // Each application counts itself and asks for a jump one frame further on, whatever the
        // mode, so the chain would not end by itself.
        Echo() : Controller(u"echo") {}
        void ApplySequencers(SC::ItemSerializer* pItem, double rTime, int32_t) override {
            ++m_nCalls;
            pItem->GetComposition()->PostJump(rTime + 1.0);
        }
        int m_nCalls = 0;
    };
    SC::Composition loop;
    auto* pLight = new SC::LightSerializer();
    loop.AddItem(&loop, pLight, u"l");
    auto* pEcho = new Echo();
    pLight->AddController(pEcho);
    loop.ApplyAt(0.0, 0);
    // One call comes from the application asked for, and one more from each jump followed until
    // the cap is reached.
    EXPECT_EQ(pEcho->m_nCalls, 1 + static_cast<int>(SC::Composition::kMaxChainedJumps));
    // The request still open when the cap is reached is dropped, so it does not fire on a later
    // frame.
    EXPECT_FALSE(loop.IsJumpRequested());
}

// ================================================================ whole documents

const char* const kCompositionDocument =
    "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\">"
    "<styles><style name=\"warm\"><light_color value=\"255 200 100\"/></style></styles>"
    "<children>"
    "<space id=\"stage\"><position value=\"1 2 3\">"
    "<sequencer><keyframe frame=\"0\" value=\"0 0 0\"/><keyframe frame=\"200\" value=\"100 0 0\"/>"
    "</sequencer></position>"
    "<layered_space value=\"true\"/><layered_priority value=\"3\"/>"
    "<children>"
    "<light id=\"sun\" ref_style=\"warm\"><light_type value=\"spot\"/>"
    "<light_angle value=\"40\"/><light_gradation value=\"10\"/></light>"
    "<camera id=\"eye\"><camera_hfov value=\"60\"/><camera_target value=\"0 0 10\"/></camera>"
    "<model id=\"hero\"><model value=\"hero_model\"/><collider_flag value=\"5\"/>"
    "<controllers><timeline_controller id=\"tl\">"
    "<time_label value=\"\"><sequencer><keyframe frame=\"30\" value=\"loop\"/></sequencer>"
    "</time_label>"
    "<player_command value=\"\"><sequencer><keyframe frame=\"40\" value=\"pause\"/>"
    "<keyframe frame=\"100\" value=\"jump loop\"/></sequencer></player_command>"
    "</timeline_controller></controllers></model>"
    "</children></space>"
    "<space id=\"hidden\"><visible value=\"false\"/><space_ignore value=\"true\"/></space>"
    "</children></composition>";

// Writes the element to a temporary file and returns the canonical form made by xmllint, in which
// differences like attribute order vanish. Two documents can then be compared as strings. The name
// keeps the files of different calls apart, and also their failure messages when only one of them
// goes wrong.
std::string C14n(const SSystem::SXMLDocument& element, const std::string& name) {
    qgx_test::TempDirectory dir;
    const std::string path = dir.Path().string() + "/" + name + ".xml";
    {
        // The stream lives in a block of its own, so it is flushed and closed before xmllint opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        SString str;
        element.ToString(str);
        std::string utf8;
        for (const char16_t* p = str.GetText(); *p != 0; ++p) {
            // Characters outside ASCII become a question mark, one for each UTF-16 unit. Both
            // documents go through the same replacement, so the files stay valid UTF-8 and
            // comparable, though such characters are not told apart.
            utf8.push_back(static_cast<char>(*p < 0x80 ? *p : '?'));
        }
        out << utf8;
    }
    const std::string command = "xmllint --c14n '" + path + "' > '" + path + ".c14n' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return "xmllint failed";
    }
    std::ifstream in(path + ".c14n", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ComposerCompositionDocument, LoadsPlaysWritesAndReadsBack) {
    auto doc = ReadXml(kCompositionDocument);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> p(loader.Load(*RootElement(*doc)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(loader.GetErrorCount(), 0u);
    auto* pModelBuffer = new S3DModelBuffer();
    // The resource is added after loading, when the model already holds its name but found nothing
    // to bind. Linking all items afterwards resolves the name.
    p->GetCompositionInfo()->m_resources.AddResource(u"hero_model", AsResource(pModelBuffer));
    p->LinkAllItems();
    auto* pModel = vslDynamicCast<SC::ModelSerializer>(p->FindItem(u"hero"));
    ASSERT_NE(pModel, nullptr);
    EXPECT_EQ(pModel->GetModelBuffer(), pModelBuffer);
    auto* pSun = vslDynamicCast<SC::LightSerializer>(p->FindItem(u"sun"));
    ASSERT_NE(pSun, nullptr);
    // The style's 255, 200 and 100 are the bytes FF, C8 and 64.
    EXPECT_EQ(pSun->GetLightColor(), 0xFFC864u) << "from the style";
    EXPECT_EQ(pSun->GetKindWord() & 0xFFu, 6u);
    EXPECT_NE(p->FindSpace(u"stage"), nullptr);

    // play 300 frames; the player resumes after each pause
    p->ApplyAt(0.0, 2);
    // The first run goes from 0 to 100, stops at 40 on the way and jumps to 30 at the end. After
    // that a round takes 71 passes: 70 frames and one spent on the pause. Jumps come at passes
    // 101, 172 and 243, so 300 passes give at least three of each.
    int nJumps = 0;
    int nPauses = 0;
    double rPrevious = 0.0;
    for (int f = 0; f < 300; ++f) {
        if (!p->IsPlaying()) {
            EXPECT_EQ(p->GetCurrentFrame(), 40.0);
            ++nPauses;
            p->SetPlaying(true);
            // A pass that finds the player stopped just resumes it and does not advance. The next
            // advance starts from 40, so the pause key is not met again.
            continue;
        }
        p->Advance(1.0);
        p->Update(nullptr, 16);
        // Time runs backwards just when a jump was taken. Frame 100 itself is not seen here,
        // because the call that reaches it already ends at 30.
        if (p->GetCurrentFrame() < rPrevious) {
            EXPECT_EQ(p->GetCurrentFrame(), 30.0) << "jumped to the label";
            ++nJumps;
        }
        rPrevious = p->GetCurrentFrame();
        // Frame 0 is left with the first advance and the jumps lead to 30, so each advance must
        // end between 1 and 100. A wrong target or a missed jump would break these bounds at once.
        ASSERT_GE(p->GetCurrentFrame(), 1.0);
        ASSERT_LE(p->GetCurrentFrame(), 100.0);
    }
    EXPECT_GE(nJumps, 3);
    EXPECT_GE(nPauses, 3);

    SSystem::SXMLDocument written;
    ASSERT_EQ(p->WriteDocument(written), 0);
    S3DCompositionLoader loader2;
    std::unique_ptr<SC::Composition> q(loader2.Load(written));
    ASSERT_NE(q, nullptr);
    // The second composition gets a buffer of its own under the same name, since resources are not
    // part of what was written here.
    q->GetCompositionInfo()->m_resources.AddResource(u"hero_model",
                                                     AsResource(new S3DModelBuffer()));
    q->LinkAllItems();
    SSystem::SXMLDocument again;
    ASSERT_EQ(q->WriteDocument(again), 0);
    // What was read back must write the same document again. The first one was written after
    // playing, so this covers the values that playback left and not just those loaded.
    EXPECT_EQ(C14n(written, "first"), C14n(again, "second"));

    // the scene graph sees the same transforms and flags
    for (const char16_t* id : {u"stage", u"hidden", u"sun", u"eye", u"hero"}) {
        SC::ItemSerializer* a = p->FindItem(id);
        SC::ItemSerializer* b = q->FindItem(id);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        S3DMatrix ma;
        S3DMatrix mb;
        S3DVector pa;
        S3DVector pb;
        a->GetTransform(ma, pa);
        b->GetTransform(mb, pb);
        // The second composition has not been applied at any frame, so its positions come from the
        // written values alone. They must match where playback left the first one.
        EXPECT_NEAR(pa.x, pb.x, 1e-9) << Narrow(id);
        EXPECT_NEAR(pa.y, pb.y, 1e-9) << Narrow(id);
        EXPECT_EQ(vslDynamicCast<SC::CommonSerializer>(a)->GetObjectFlags(),
                  vslDynamicCast<SC::CommonSerializer>(b)->GetObjectFlags())
            << Narrow(id);
    }
}

TEST(ComposerCompositionDocument, LoaderRefusesOtherElements) {
    auto doc = ReadXml("<space/>");
    S3DCompositionLoader loader;
    // A root element other than a composition gives null and counts as one error, even when it is
    // a kind that is allowed as a child.
    EXPECT_EQ(loader.Load(*RootElement(*doc)), nullptr);
    EXPECT_EQ(loader.GetErrorCount(), 1u);
}

}  // namespace
