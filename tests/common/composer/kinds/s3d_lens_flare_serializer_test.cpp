// The lens flare item: its growing rows, image references, the projected
// point (beside glm::project), the corner fade and the ray-tested
// occlusion, and the 2D draws it makes.
#include "common/composer/kinds/s3d_lens_flare_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/image/mgl_image.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;

// Keeps what each flare draw was given.
class FlareRecorder : public S3DTest::RecordingContext {
public:
    // Holds the affine by value, because the pointer in the paint parameters need not stay valid
    // after the call.
    struct Paint {
        uint32_t flags;
        uint32_t transparency;
        MGLAffine affine;
        MGLImageObject* image;
    };
    std::vector<Paint> m_paints;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pImage,
                  const MGLRect* pClip) override {
        // A draw without a transform is recorded with a default MGLAffine. The call then goes on
        // to the base class, so its own recording still takes place.
        m_paints.push_back({param.nFlags, param.nTransparency,
                            param.pAffine != nullptr ? *param.pAffine : MGLAffine(), pImage});
        return RecordingContext::DrawImage(param, pImage, pClip);
    }
};

// The caller takes over the image, either in a unique_ptr or by handing it to the resources of a
// composition. EXPECT is used since the ASSERT macros cannot return a value.
MGLImage* NewFlareImage(int32_t w, int32_t h) {
    auto* p = new MGLImage();
    EXPECT_EQ(p->CreateImage(w, h, 0x4000001, 32, 0, 1, 0), 0);
    return p;
}

// A scene whose camera sits at the origin looking along +z (the view is
// the identity), the default screen (centre (320, 240), distance 1000).
struct FlareScene {
    S3DScene scene;
    S3DScene::Camera camera;
    // The scene refers to the camera beside it, so a copied FlareScene would still refer to the
    // camera of the original.
    FlareScene() { scene.SetCamera(&camera); }
};

// ================================================================ rows

TEST(ComposerLensFlare, RowsGrowAndStay) {
    S3DLensFlareSerializer flare;
    EXPECT_EQ(flare.GetPropertyCount(), 20);
    EXPECT_EQ(flare.m_drawLayer, s3dLayerEffect2);
    flare.SetInteger(S3DLensFlareSerializer::propFlareCount, 3);
    // 20 fixed rows and four for each flare: image, position, zoom and offset, in that order.
    // Three flares make 20 + 4 x 3 = 32.
    ASSERT_EQ(flare.GetPropertyCount(), 32);
    const char* keys[12] = {"flare_image1", "flare_position1", "flare_zoom1", "flare_offset1",
                            "flare_image2", "flare_position2", "flare_zoom2", "flare_offset2",
                            "flare_image3", "flare_position3", "flare_zoom3", "flare_offset3"};
    for (int i = 0; i < 12; ++i) {
        // The names count flares from 1, while rows and GetFlare count from 0: flare k starts at
        // row 20 + 4k.
        EXPECT_EQ(Narrow(flare.GetPropertyKey(20 + i)), keys[i]);
    }
    EXPECT_EQ(flare.GetPropertyType(23), SC::typeVector2);
    EXPECT_EQ(flare.GetPropertyFlags(20), 0x105u);
    EXPECT_EQ(std::u16string(flare.GetPropertyLabel(31)), u"表示オフセット [3]");
    EXPECT_EQ(flare.FindProperty(u"flare_zoom2"), 26);

    flare.SetReal(21 + 8, 2.0);  // position of flare 3
    flare.SetString(20 + 8, u"third");
    flare.SetInteger(S3DLensFlareSerializer::propFlareCount, 1);
    EXPECT_EQ(flare.GetPropertyCount(), 32) << "rows are never removed";
    // The row still exists, but its flare is beyond the count, so reading gives 0 or null instead
    // of the values set above.
    EXPECT_EQ(flare.GetReal(29), 0.0);
    EXPECT_EQ(flare.GetString(28), nullptr);
    // Row 26 is the zoom of the second flare, and the count is 1.
    flare.SetReal(26, 5.0);  // ignored: beyond the count
    EXPECT_EQ(flare.GetReal(26), 0.0);
    flare.SetInteger(S3DLensFlareSerializer::propFlareCount, 3);
    EXPECT_EQ(flare.GetPropertyCount(), 32) << "no rows added again";
    // Growing again starts the flare afresh: the position 2.0 and the name set before the count
    // was lowered do not come back.
    EXPECT_EQ(flare.GetReal(26), 1.0) << "a new flare has the defaults";
    EXPECT_EQ(flare.GetReal(29), 0.0);

    // counts that are not meaningful change nothing
    const int32_t refused[] = {-1, -100, 257, 0x7FFFFFFF};
    for (int32_t n : refused) {
        flare.SetInteger(S3DLensFlareSerializer::propFlareCount, n);
        EXPECT_EQ(flare.GetInteger(S3DLensFlareSerializer::propFlareCount), 3) << n;
    }
    flare.SetInteger(S3DLensFlareSerializer::propFlareCount, 256);
    EXPECT_EQ(flare.GetPropertyCount(), 20 + 4 * 256);

    // the offset as two doubles through the value interface
    const double offset[2] = {1.5, -2.25};
    EXPECT_EQ(flare.SetValue(23, offset, 16), 16u);
    double back[2] = {};
    EXPECT_EQ(flare.GetValue(back, 16, 23), 16u);
    EXPECT_EQ(back[0], 1.5);
    EXPECT_EQ(back[1], -2.25);
    // Two doubles need 16 bytes, so a buffer of 8 is refused. Row 22 is a zoom and not a vector,
    // so it gives 0 as well.
    EXPECT_EQ(flare.GetValue(back, 8, 23), 0u);
    EXPECT_EQ(flare.GetValue(back, 16, 22), 0u);
    flare.SetReal(S3DLensFlareSerializer::propFlareFadeRadius, 12.5);
    EXPECT_EQ(flare.GetReal(19), 12.5);
    // A row that holds a real answers an integer read with 0; nothing is converted.
    EXPECT_EQ(flare.GetInteger(19), 0);
}

TEST(ComposerLensFlare, ImagesResolveFromTheComposition) {
    auto* pComposition = new SC::Composition();
    std::unique_ptr<SC::Composition> owner(pComposition);
    MGLImage* pFirst = NewFlareImage(4, 4);
    pComposition->GetCompositionInfo()->m_resources.AddResource(u"glint", pFirst);
    auto* pFlare = new S3DLensFlareSerializer();
    // The flare must belong to the composition before its image is named, because the name is
    // looked up in the resources of that composition.
    ASSERT_TRUE(pComposition->AddItem(pComposition, pFlare, u"flare"));
    pFlare->SetFlareCount(2);
    pFlare->SetString(20, u"glint");
    EXPECT_EQ(pFlare->GetFlare(0)->m_pImage, pFirst);
    EXPECT_EQ(Narrow(pFlare->GetString(20)), "glint");
    // A name without a resource gives a null image, which drawing later skips.
    pFlare->SetString(24, u"missing");
    EXPECT_EQ(pFlare->GetFlare(1)->m_pImage, nullptr);

    SSystem::SObjectArray<SSystem::SString> choices;
    // Only image rows offer choices, taken from the names of the resources. Row 24 is the image of
    // the second flare, row 25 its position.
    EXPECT_TRUE(pFlare->ListChoices(24, choices));
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(Narrow(choices[0]->GetText()), "glint");
    EXPECT_FALSE(pFlare->ListChoices(25, choices));

    // a replaced resource is picked up only when the links are forced
    MGLImage* pSecond = NewFlareImage(8, 8);
    pComposition->GetCompositionInfo()->m_resources.AddResource(u"glint", pSecond);
    // a stale reference (never read here) stands for the replaced image
    pFlare->GetFlare(0)->m_pImage = reinterpret_cast<MGLImageObject*>(0x10);
    // With 0 as the second argument an image pointer that is already set is kept as it is; with 1
    // the name is looked up again.
    pFlare->LinkReferences(pComposition, 0);
    EXPECT_EQ(pFlare->GetFlare(0)->m_pImage, reinterpret_cast<MGLImageObject*>(0x10));
    pFlare->LinkReferences(pComposition, 1);
    EXPECT_EQ(pFlare->GetFlare(0)->m_pImage, pSecond);
    pFlare->SetString(20, u"");
    EXPECT_EQ(pFlare->GetFlare(0)->m_pImage, nullptr);
}

// ================================================================ drawing

TEST(ComposerLensFlare, ProjectedPointMatchesGlm) {
    FlareScene s;
    std::unique_ptr<MGLImage> image(NewFlareImage(16, 8));
    S3DLensFlareSerializer flare;
    flare.SetFlareCount(1);
    flare.GetFlare(0)->m_pImage = image.get();
    // projection of the screen: m = zoom x distance / z, the horizontal
    // factor dividing x
    s.scene.m_projection[2] = 800.0f;
    s.scene.m_projection[3] = 1.25f;
    s.scene.m_projection[4] = 2.0f;
    const float cx = 320.0f, cy = 240.0f;
    glm::mat4 projection(0.0f);
    // x is scaled by 800 x 1.25 / 2 = 500 and y by 1000. Both are positive, since camera y and
    // screen y both point down.
    projection[0][0] = 800.0f * 1.25f / 2.0f;
    projection[1][1] = 800.0f * 1.25f;
    projection[2][2] = 1.0f;
    projection[2][3] = 1.0f;  // w = z
    // A viewport 2 wide that starts at cx - 1 turns glm's range of -1 to 1 into cx plus the value,
    // so the projected pixels come out unscaled.
    const glm::vec4 viewport(cx - 1.0f, cy - 1.0f, 2.0f, 2.0f);
    // For the second point x is 320 + 500 x 123 / 700, about 407.86, and y is 240 - 1000 x 45 /
    // 700, about 175.71.
    const double points[][3] = {{0, 0, 1000}, {123, -45, 700}, {-60, 80, 2500}, {10, 20, 90}};
    for (const auto& q : points) {
        FlareRecorder rc;
        flare.m_info.m_position = S3DVector(q[0], q[1], q[2]);
        ASSERT_TRUE(flare.DrawFlare(&s.scene, &rc)) << q[0];
        ASSERT_EQ(rc.m_paints.size(), 1u);
        const glm::vec3 expected =
            glm::project(glm::vec3(q[0], q[1], q[2]), glm::mat4(1.0f), projection, viewport);
        const MGLAffine& a = rc.m_paints[0].affine;
        const float s1 = a.m0;
        EXPECT_EQ(s1, 1.25f) << "zoom x screen zoom";
        // The transform places the top left corner, so half of the 16 x 8 image, scaled, is added
        // to get back to the centre that lies on the point.
        EXPECT_NEAR(a.m4 + 8.0f * s1, expected.x, 1e-2f) << q[0];
        EXPECT_NEAR(a.m5 + 4.0f * s1, expected.y, 1e-2f) << q[0];
        EXPECT_EQ(rc.m_paints[0].flags, 0x80000110u);
        EXPECT_EQ(rc.m_paints[0].image, image.get());
    }
    // behind the camera nothing is drawn
    FlareRecorder rc;
    flare.m_info.m_position = S3DVector(0.0, 0.0, -10.0);
    EXPECT_FALSE(flare.DrawFlare(&s.scene, &rc));
    EXPECT_TRUE(rc.m_paints.empty());
    // nor without a camera
    s.scene.m_currentCamera = nullptr;
    flare.m_info.m_position = S3DVector(0.0, 0.0, 100.0);
    EXPECT_FALSE(flare.DrawFlare(&s.scene, &rc));
}

TEST(ComposerLensFlare, PositionsOffsetsAndTheCornerFade) {
    FlareScene s;
    std::unique_ptr<MGLImage> image(NewFlareImage(20, 10));
    S3DLensFlareSerializer flare;
    flare.SetFlareCount(3);
    for (int k = 0; k < 3; ++k) {
        flare.GetFlare(k)->m_pImage = image.get();
    }
    flare.GetFlare(0)->m_position = 0.0f;
    flare.GetFlare(1)->m_position = 1.0f;
    // The position runs along the line from the projected point at 0 through the screen centre at
    // 1 to the mirrored point at 2.
    flare.GetFlare(2)->m_position = 2.0f;
    flare.GetFlare(2)->m_zoom = 2.0f;
    flare.GetFlare(2)->m_offset[0] = 3.0f;
    flare.GetFlare(2)->m_offset[1] = -2.0f;
    // the point projects 100 right of and 50 below the centre
    flare.m_info.m_position = S3DVector(100.0, 50.0, 1000.0);
    FlareRecorder rc;
    ASSERT_TRUE(flare.DrawFlare(&s.scene, &rc));
    ASSERT_EQ(rc.m_paints.size(), 3u);
    // Turns the corner held in the transform back into the centre of the image, using the scale of
    // each axis.
    auto centre = [&](int k, float w, float h) {
        const MGLAffine& a = rc.m_paints[k].affine;
        return std::pair<float, float>(a.m4 + w * 0.5f * a.m0, a.m5 + h * 0.5f * a.m3);
    };
    EXPECT_EQ(centre(0, 20, 10), std::make_pair(420.0f, 290.0f)) << "on the point";
    EXPECT_EQ(centre(1, 20, 10), std::make_pair(320.0f, 240.0f)) << "on the centre";
    // mirrored, then moved by offset x scale
    EXPECT_EQ(centre(2, 20, 10), std::make_pair(220.0f - 3.0f * 2.0f, 190.0f + 2.0f * 2.0f));
    EXPECT_EQ(rc.m_paints[2].affine.m0, 2.0f);
    for (const auto& p : rc.m_paints) {
        EXPECT_EQ(p.transparency, 0u);
    }

    // the corner circle has radius 400: inside it the flare is opaque, at
    // twice that distance it is gone
    const struct {
        double x;
        bool drawn;
        uint32_t transparency;
    } fades[] = {{200, true, 0},   {400, true, 0},    {600, true, 128},
                 {700, true, 192}, {800, false, 256}, {1200, false, 256}};
    for (const auto& f : fades) {
        FlareRecorder r;
        // At depth 1000 the point lands f.x pixels from the centre. The radius 400 is the distance
        // to a corner, so 600 gives (600 - 400) / 400 x 256 = 128 and 700 gives 192.
        flare.m_info.m_position = S3DVector(f.x, 0.0, 1000.0);
        EXPECT_EQ(flare.DrawFlare(&s.scene, &r), f.drawn) << f.x;
        // The value is also kept when nothing is drawn; 256 means fully gone.
        EXPECT_EQ(flare.GetLastTransparency(), f.transparency) << f.x;
        if (f.drawn) {
            ASSERT_EQ(r.m_paints.size(), 3u);
            EXPECT_EQ(r.m_paints[0].transparency, f.transparency);
        }
    }
    // flares without image are skipped
    flare.GetFlare(1)->m_pImage = nullptr;
    FlareRecorder r;
    flare.m_info.m_position = S3DVector(0.0, 0.0, 1000.0);
    EXPECT_TRUE(flare.DrawFlare(&s.scene, &r));
    EXPECT_EQ(r.m_paints.size(), 2u);
}

TEST(ComposerLensFlare, OcclusionByItemsOnly) {
    FlareScene s;
    std::unique_ptr<MGLImage> image(NewFlareImage(4, 4));
    S3DLensFlareSerializer flare;
    flare.SetFlareCount(1);
    flare.GetFlare(0)->m_pImage = image.get();
    flare.m_info.m_position = S3DVector(0.0, 0.0, 1000.0);
    S3DScene::Item blocker;
    // a sphere half way that hides the centre ray but none of the rings'
    S3DCollision byItem;
    // The tag holds the address of an item and marks the collider as belonging to it. The same
    // sphere without a tag must not hide the flare.
    byItem.m_ownerTag = reinterpret_cast<uintptr_t>(&blocker);
    const float centre[3] = {0.0f, 0.0f, 500.0f};
    ASSERT_EQ(byItem.AddSphere(centre, 10.0f), 0);
    S3DCollision bare;
    ASSERT_EQ(bare.AddSphere(centre, 10.0f), 0);

    const struct {
        S3DCollision* collider;
        double fade;
        bool drawn;
        double occlusion;
        uint32_t transparency;
    } cases[] = {{nullptr, 0.0, true, 0.0, 0},    {&byItem, 0.0, false, 1.0, 256},
                 {&byItem, 100.0, true, 0.25, 1}, {&bare, 0.0, true, 0.0, 0},
                 {&bare, 100.0, true, 0.0, 0},    {&byItem, 3.0, false, 1.0, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fade);
        // Without a collider no ray can be blocked, so the occlusion is 0.
        s.scene.m_pRayCollider = c.collider;
        flare.SetReal(S3DLensFlareSerializer::propFlareFadeRadius, c.fade);
        FlareRecorder rc;
        EXPECT_EQ(flare.DrawFlare(&s.scene, &rc), c.drawn);
        // A fade radius of 0 leaves one ray, so the result is 0 or 1. With 100 only the centre ray
        // is hidden, which counts for a quarter. With 3 the rays are at most 1.5 off the axis at
        // the sphere, whose radius is 10, so all are blocked.
        EXPECT_NEAR(flare.GetLastOcclusion(), c.occlusion, 1e-12);
        EXPECT_EQ(flare.GetLastTransparency(), c.transparency);
        EXPECT_EQ(rc.m_paints.size(), c.drawn ? 1u : 0u);
        if (c.drawn) {
            EXPECT_EQ(rc.m_paints[0].transparency, c.transparency);
        }
    }
}

// The loader knows the kind, and the rows of the flares are there by the
// time their values are read (the count comes first); written back, the
// document reads the same.
TEST(ComposerLensFlare, ReadAndWrittenThroughTheLoader) {
    const std::string text =
        "<composition id=\"\"><children>"
        "<lens_flare id=\"flare\"><flare_count value=\"2\"/>"
        "<flare_fade_radius value=\"12.5\"/><flare_position2 value=\"1.5\"/>"
        "<flare_zoom1 value=\"3\"/><flare_offset2 value=\"1 -2\"/></lens_flare>"
        "<delay_light id=\"dl\"><light_type value=\"spot\"/></delay_light>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    // Load hands over the composition, and the unique_ptr deletes it together with its items.
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    auto* pFlare = vslDynamicCast<S3DLensFlareSerializer>(pComposition->FindItem(u"flare"));
    ASSERT_NE(pFlare, nullptr);
    EXPECT_EQ(pFlare->GetFlareCount(), 2);
    EXPECT_EQ(pFlare->GetFadeRadius(), 12.5);
    // The element flare_position2 belongs to GetFlare(1), because the names count from 1.
    EXPECT_EQ(pFlare->GetFlare(1)->m_position, 1.5f);
    EXPECT_EQ(pFlare->GetFlare(0)->m_zoom, 3.0f);
    EXPECT_EQ(pFlare->GetFlare(1)->m_offset[1], -2.0f);
    // The item after the flare is found too, so reading the flare's rows did not disturb what
    // follows it.
    EXPECT_NE(pComposition->FindItem(u"dl"), nullptr);

    SSystem::SXMLDocument out;
    ASSERT_EQ(pComposition->WriteDocument(out), 0);
    const std::string written = composer_test::XmlText(out);
    auto again = composer_test::ReadXml(written);
    std::unique_ptr<SC::Composition> pCopy(loader.Load(*composer_test::RootElement(*again)));
    ASSERT_NE(pCopy, nullptr);
    auto* pRead = vslDynamicCast<S3DLensFlareSerializer>(pCopy->FindItem(u"flare"));
    ASSERT_NE(pRead, nullptr) << written;
    // The copy is checked by its values, not by comparing texts, so a number may be written in
    // another form as long as it reads the same.
    EXPECT_EQ(pRead->GetFlareCount(), 2);
    EXPECT_EQ(pRead->GetFlare(1)->m_position, 1.5f);
    EXPECT_EQ(pRead->GetFlare(1)->m_offset[0], 1.0f);
}

TEST(ComposerLensFlare, DrawsAfterTheItem) {
    FlareScene s;
    std::unique_ptr<MGLImage> image(NewFlareImage(4, 4));
    S3DLensFlareSerializer flare;
    flare.SetFlareCount(1);
    flare.GetFlare(0)->m_pImage = image.get();
    flare.m_info.m_position = S3DVector(0.0, 0.0, 1000.0);
    FlareRecorder rc;
    // DrawFlare is not called here. The one paint shows that the ordinary Draw of the item reaches
    // it, even though this flare belongs to no composition.
    flare.Draw(&s.scene, &rc, 0, 0);
    EXPECT_EQ(rc.m_paints.size(), 1u);
    // Without a create function in its runtime class, the kind could not be made from its class
    // name.
    EXPECT_TRUE(S3DLensFlareSerializer::m_RuntimeClass.m_pfnCreateObject != nullptr);
}

}  // namespace
