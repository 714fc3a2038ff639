/*
 * Checks the light and camera items of a scene against exact values: how they are created by name,
 * what a new one holds, how they are saved and loaded, and what the camera computes for viewing.
 * The stream tests save an item to memory, load the bytes into a new item, then repeat with a
 * shortened stream to fix which fields survive. The view tests put a camera into a space, since
 * its position, target and up vector are given in that space's frame, and compare the result with
 * glm's. The last group covers the records a camera keeps for each controller key.
 */
#include "common/scene/s3d_scene_light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

namespace s3d_scene_light_test {

using namespace MirelGL;
using scene_test::MatrixNear;
using scene_test::VectorNear;

constexpr double kPi = 3.141592653589793;

// The classes are linked before the first creation by name. Each object comes back as a general
// VSLObject and counts as usable only once the cast to Item succeeds, so the cast is asserted
// before anything reads through the pointer. The test owns the object and deletes it through the
// Item pointer.
TEST(S3DSceneLight, FactoryAndClasses) {
    s3dLinkSceneClasses();
    struct Case {
        const char16_t* pszName;
        const char* pszClassName;
        int32_t nLayer;
    };
    for (const Case& c : {Case{u"MirelGL::S3DScene::Light", "MirelGL::S3DScene::Light", 1},
                          Case{u"MirelGL::S3DScene::Camera", "MirelGL::S3DScene::Camera", 0}}) {
        VSLObject* pObject = MGLObject::CreateObject(c.pszName);
        auto* pItem = vslDynamicCast<S3DScene::Item>(pObject);
        ASSERT_NE(pItem, nullptr);
        EXPECT_STREQ(pItem->GetClassName(), c.pszClassName);
        EXPECT_TRUE(pItem->IsKindOf(&S3DPhysicsScene::Object::m_RuntimeClass));
        EXPECT_FALSE(pItem->IsKindOf(&S3DScene::Space::m_RuntimeClass));
        EXPECT_EQ(pItem->m_drawLayer, c.nLayer);
        delete pItem;
    }
}

TEST(S3DSceneLight, LightDefaults) {
    S3DScene::Light light;
    EXPECT_EQ(light.GetKindWord(), 0u);
    EXPECT_EQ(light.m_lightEntry.rAttenuation, 1.0f);
    EXPECT_EQ(light.m_lightEntry.rStrength, 0.0f);
    EXPECT_EQ(light.m_lightEntry.nIndex, 0u);
    EXPECT_EQ(light.m_shadowMapCount, 0u);
    uint8_t block[64];
    light.GetShadowBlock(block);
    const float expected[16] = {0,        0,      0,      1.0f, 0.5f, 1000.0f, 500.0f, 1.0f,
                                10000.0f, -14.0f, -14.0f, 0,    3.0f, 1.5f,    1.0f,   0.0f};
    // The block is read as sixteen 32-bit words. Words 0, 1, 2 and 11 are compared as raw bits,
    // because a float comparison would also accept negative zero, whose bits are 0x80000000. The
    // other words are compared as floats.
    for (int i = 0; i < 16; ++i) {
        uint32_t n;
        std::memcpy(&n, block + 4 * i, 4);
        float r;
        std::memcpy(&r, &n, 4);
        if (i == 0 || i == 1 || i == 2 || i == 11) {
            EXPECT_EQ(n, 0u) << i;
        } else {
            EXPECT_EQ(r, expected[i]) << i;
        }
    }
    // The second attribute record is checked byte by byte, so a nonzero value in any of these 80
    // bytes shows up whatever field it belongs to.
    const auto* pAttr = reinterpret_cast<const uint8_t*>(&light.m_shadowAttributes[1]);
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(pAttr[i], 0) << i;
    }
}

TEST(S3DSceneLight, ShadowCastingSpot) {
    S3DScene::Light light;
    // The kind word packs two things: the kind in the low bits and shadow casting in bit 31.
    // 0x80000006 is therefore kind 6 with shadows, and nKind must give the kind alone.
    light.SetKindWord(0x80000006u);
    EXPECT_EQ(light.m_lightEntry.nKind, s3dLightSpot);
    // clearing "light_shadowmap": the kind stays, bit 31 goes
    light.SetShadowCasting(false);
    EXPECT_EQ(light.GetKindWord(), 6u);
    light.SetShadowCasting(true);
    EXPECT_EQ(light.GetKindWord(), 0x80000006u);
}

TEST(S3DSceneLight, SpotCosines) {
    struct Case {
        double rAngle;
        double rGradation;
        double rCutOff;
        double rWidth;
    };
    // The cutoff is the cosine of the angle, and the fade width is cos(angle - gradation) minus
    // that cutoff. For 60 and 20 this gives cos 40 - 0.5. For 10 and 30 the inner angle would be
    // -20, so it is held at 0 and the width becomes 1 - cos 10. For 180 and 90 it is cos 90 - (-1)
    // = 1.
    const Case cases[] = {
        {60, 20, 0.5, std::cos(40 * kPi / 180) - 0.5},
        {10, 30, std::cos(10 * kPi / 180), 1 - std::cos(10 * kPi / 180)},
        {90, 0, 0.0, 0.0},
        {180, 90, -1.0, 1.0},
    };
    for (const Case& c : cases) {
        S3DLightEntry e;
        s3dSetLightSpotCosines(e, c.rAngle, c.rGradation);
        EXPECT_NEAR(e.rConeCosine, c.rCutOff, 1e-6) << c.rAngle;
        EXPECT_NEAR(e.rConeFadeWidth, c.rWidth, 1e-6) << c.rAngle;
    }
}

TEST(S3DSceneLight, BodyRoundTripAndShortReads) {
    S3DScene::Light light;
    light.SetKindWord(0x80000004u);
    light.m_lightEntry.rgbColor = 0x123456;
    light.m_lightEntry.vPosition[2] = 7.5f;
    light.m_shadowWidth = 1024;
    light.m_cascadeDistance = 2.5f;
    light.m_shadowMapCount = 2;  // not saved
    s_test::MemoryFile file;
    EXPECT_EQ(light.Save(&file), 0);
    // The item's common part takes 120 bytes, the light entry the next 64 and the shadow block the
    // last 64. The entry thus starts at 120 with the kind word, and the shadow block starts at
    // 184.
    ASSERT_EQ(file.m_bytes.size(), 120u + 64 + 64);
    uint32_t nWord;
    std::memcpy(&nWord, file.m_bytes.data() + 120, 4);
    EXPECT_EQ(nWord, 0x80000004u);
    std::memcpy(&nWord, file.m_bytes.data() + 184 + 4, 4);
    EXPECT_EQ(nWord, 1024u);  // shadow width, the block's second word
    S3DScene::Light back;
    s_test::MemoryFile in(file.m_bytes);
    EXPECT_EQ(back.Load(&in), 0);
    EXPECT_EQ(back.m_lightEntry.rgbColor, 0x123456u);
    EXPECT_EQ(back.m_lightEntry.vPosition[2], 7.5f);
    EXPECT_EQ(back.m_shadowWidth, 1024);
    EXPECT_EQ(back.m_cascadeDistance, 2.5f);
    // The saved light had 2 here, but the count is not in the stream, so the loaded light keeps
    // the 0 it was constructed with.
    EXPECT_EQ(back.m_shadowMapCount, 0u);
    // cut inside the shadow block: 1, the entry read, the block as it was
    std::vector<uint8_t> cut(file.m_bytes.begin(), file.m_bytes.end() - 10);
    // Of the 248 bytes 238 remain, which leaves 54 of the shadow block's 64. The width word at
    // offset 188 is still present, yet the width must stay 0: a block is taken over whole or not
    // at all.
    S3DScene::Light partial;
    s_test::MemoryFile in2(cut);
    EXPECT_EQ(partial.Load(&in2), 1);
    EXPECT_EQ(partial.m_lightEntry.rgbColor, 0x123456u);
    EXPECT_EQ(partial.m_shadowWidth, 0);
    // cut inside the entry: the entry stays as it was
    cut.resize(150);
    S3DScene::Light early;
    s_test::MemoryFile in3(cut);
    EXPECT_EQ(early.Load(&in3), 1);
    EXPECT_EQ(early.GetKindWord(), 0u);
    EXPECT_EQ(early.m_lightEntry.rAttenuation, 1.0f);
    // a stream that takes less than it is given
    s_test::MemoryFile full;
    // The limit lets the 120 common bytes through and stops the write 30 bytes into the entry.
    // Save has to report the short write as 1.
    full.m_nTotalLimit = 150;
    EXPECT_EQ(light.Save(&full), 1);
}

TEST(S3DSceneCamera, Defaults) {
    S3DScene::Camera camera;
    EXPECT_EQ(camera.m_drawLayer, 0);
    EXPECT_EQ(camera.m_cameraFlags, 0u);
    // A tolerance of 0 demands exact values here, as these are stored constants and not results of
    // a calculation.
    EXPECT_TRUE(VectorNear(camera.m_target, S3DVector(0, 0, 1), 0));
    EXPECT_TRUE(VectorNear(camera.m_top, S3DVector(0, -1, 0), 0));
    EXPECT_EQ(camera.m_fieldOfView, 90.0);
    EXPECT_TRUE(VectorNear(camera.m_leftEar, S3DVector(-1, 0, 1), 0));
    EXPECT_TRUE(VectorNear(camera.m_rightEar, S3DVector(1, 0, 1), 0));
    EXPECT_EQ(camera.m_earAngleCos, -1.0);
    EXPECT_EQ(camera.m_backVolume, 0.0);
    for (const auto& info : camera.m_spaceInfo) {
        EXPECT_TRUE(info.m_matrix.IsIdentity());
        EXPECT_EQ(info.m_colorMul, 0u);
        EXPECT_EQ(info.m_transparency, 0u);
    }
    // It looks from its position toward +z with (0, -1, 0) as up: the
    // identity view, and the translation of its position.
    S3DScene::Space space;
    space.AddItem(&camera);
    camera.m_info.m_position = S3DVector(0, 0, -4);
    S3DMatrix view;
    S3DVector translation;
    S3DScene::Camera::ComputeViewMatrix(view, translation, &camera);
    EXPECT_TRUE(MatrixNear(view, S3DMatrix(), 1e-12));
    // The translation is the eye's position in view space and is subtracted from a transformed
    // point. With the eye at z = -4 the world origin lands at 0 - (-4) = 4, in front of the
    // camera.
    EXPECT_TRUE(VectorNear(translation, S3DVector(0, 0, -4), 1e-12));
    space.RemoveAllItems();
}

// The camera stores the cosine of the ear angle, not the angle, so setting and getting go through
// cos and acos. The default -1 reads back as 180 degrees. The comparisons allow for rounding,
// because the cosine of 90 degrees is not exactly 0 in floating point.
TEST(S3DSceneCamera, EarAngleRoundTrip) {
    S3DScene::Camera camera;
    EXPECT_NEAR(camera.GetEarAngle(), 180.0, 1e-12);
    camera.SetEarAngle(90.0);
    EXPECT_NEAR(camera.m_earAngleCos, 0.0, 1e-15);
    EXPECT_NEAR(camera.GetEarAngle(), 90.0, 1e-12);
}

// A camera whose Get operations compute their values, as a dynamic
// camera's do.
class ComputedCamera : public S3DScene::Camera {
public:
    S3DVector m_computed = S3DVector(5, 0, 0);
    // Returns the computed position and leaves m_info.m_position untouched, so code that reads the
    // stored field and code that asks the camera see different eyes until the test makes them
    // equal.
    S3DVector& GetCameraPosition() override { return m_computed; }
};

TEST(S3DSceneCamera, ViewMatrixMatchesGlmLookAt) {
    // Conventions: glm::lookAt maps the forward direction onto -z and up
    // onto +y; this view maps forward onto +z and up onto -y (screen y grows
    // downward), so it is glm's rotation with its y and z rows negated, and
    // its translation is the view of the eye (a world point w is at
    // V.w - translation).
    std::mt19937 rng(110);
    // The generator has a fixed seed, so a round that fails can be repeated.
    std::uniform_real_distribution<double> coord(-20.0, 20.0);
    S3DScene::Space space;
    // The space is both rotated and moved. With an identity frame, a view computation that ignored
    // the parent space would still pass.
    space.m_matrix = scene_test::RotationMatrix(S3DVector(1, 2, 3), 0.7);
    space.m_position = S3DVector(4, -5, 6);
    S3DScene::Camera camera;
    space.AddItem(&camera);
    int nChecked = 0;
    for (int round = 0; round < 300; ++round) {
        camera.m_info.m_position = S3DVector(coord(rng), coord(rng), coord(rng));
        camera.m_target = S3DVector(coord(rng), coord(rng), coord(rng));
        camera.m_top = S3DVector(coord(rng), coord(rng), coord(rng));
        S3DMatrix fm;
        S3DVector fp;
        camera.GetFrameTransform(fm, fp);
        // The eye and target are points and take the frame's rotation and offset. The up vector is
        // a direction and takes the rotation only.
        const S3DVector eye = fm * camera.m_info.m_position + fp;
        const S3DVector target = fm * camera.m_target + fp;
        const S3DVector up = fm * camera.m_top;
        const S3DVector f = target - eye;
        // The cross product's length is |f| |up| times the sine of the angle between them, so the
        // second test drops rounds where the two lie within about 5.7 degrees of the same line.
        // Near that line the sideways axis is poorly defined, and rounding would swamp the
        // tolerances below.
        if (f.Length() < 1.0 || f.Cross(up).Length() < 0.1 * f.Length() * up.Length()) {
            continue;  // too close to the degenerate cases
        }
        const glm::dmat4 g =
            glm::lookAt(glm::dvec3(eye.x, eye.y, eye.z), glm::dvec3(target.x, target.y, target.z),
                        glm::dvec3(up.x, up.y, up.z));
        S3DMatrix expected;
        S3DVector expectedTranslation;
        // glm indexes the column first, so g[c][r] is row r, column c. Its fourth column is minus
        // the rotated eye. Negating it and applying the row's sign gives the eye in this view's
        // axes: for the z row, -(-1) * g[3][2] = g[3][2].
        const double sign[3] = {1.0, -1.0, -1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                expected.m[r][c] = sign[r] * g[c][r];
            }
            expectedTranslation.Data()[r] = -sign[r] * g[3][r];
        }
        S3DMatrix view;
        S3DVector translation;
        S3DScene::Camera::ComputeViewMatrix(view, translation, &camera);
        EXPECT_TRUE(MatrixNear(view, expected, 1e-9)) << round;
        EXPECT_TRUE(VectorNear(translation, expectedTranslation, 1e-8)) << round;
        ++nChecked;
    }
    // Skipped rounds check nothing, so this makes sure that enough rounds got through for the
    // comparison to mean something.
    EXPECT_GT(nChecked, 100);
    // The current form asks the camera's Get operations.
    ComputedCamera computed;
    space.AddItem(&computed);
    S3DMatrix a;
    S3DVector ta;
    S3DMatrix b;
    S3DVector tb;
    S3DScene::Camera::ComputeViewMatrix(a, ta, &computed);
    S3DScene::Camera::ComputeCurrentViewMatrix(b, tb, &computed);
    // ComputeViewMatrix works from the stored position, while the current form gets (5, 0, 0) from
    // the override, so the translations differ. Once the stored position is set to the same value,
    // they must agree.
    EXPECT_FALSE(VectorNear(ta, tb, 1e-6));
    computed.m_info.m_position = computed.m_computed;
    S3DScene::Camera::ComputeViewMatrix(a, ta, &computed);
    EXPECT_TRUE(VectorNear(ta, tb, 1e-12));
    // Both cameras were declared after the space and are destroyed before it, so they are taken
    // out while they still exist.
    space.RemoveAllItems();
}

TEST(S3DSceneCamera, StoreControllerTransform) {
    S3DScene::Camera camera;
    S3DScene::SpaceInfo pair[2];
    pair[0].m_position = S3DVector(1, 0, 0);
    pair[1].m_transparency = 9;
    // Keys that differ only above the low 32 bits are different keys.
    const void* pKeyA = reinterpret_cast<const void*>(uintptr_t{0x100000010});
    // The keys are made-up addresses that serve only as values to compare; nothing may read
    // through them.
    const void* pKeyB = reinterpret_cast<const void*>(uintptr_t{0x200000010});
    S3DScene::SpaceInfo* pFirst = camera.StoreControllerTransform(pKeyA, pair);
    ASSERT_NE(pFirst, nullptr);
    pair[0].m_position = S3DVector(2, 0, 0);
    // Storing under a known key overwrites the record in place: same address, same count, new
    // contents. The stored x becomes 2 because the pair is copied, and later changes to the local
    // pair leave it alone.
    EXPECT_EQ(camera.StoreControllerTransform(pKeyA, pair), pFirst);
    EXPECT_EQ(camera.GetControllerTransformCount(), 1u);
    EXPECT_EQ(pFirst[0].m_position.x, 2.0);
    EXPECT_EQ(pFirst[1].m_transparency, 9u);
    pair[0].m_position = S3DVector(3, 0, 0);
    S3DScene::SpaceInfo* pSecond = camera.StoreControllerTransform(pKeyB, pair);
    EXPECT_NE(pSecond, pFirst);
    EXPECT_EQ(camera.GetControllerTransformCount(), 2u);
    EXPECT_EQ(camera.FindControllerTransform(pKeyA)[0].m_position.x, 2.0);
    EXPECT_EQ(camera.FindControllerTransform(pKeyB)[0].m_position.x, 3.0);
    // 0x10 equals the low 32 bits of both stored keys, so a comparison that cut keys to 32 bits
    // would wrongly find one.
    EXPECT_EQ(camera.FindControllerTransform(reinterpret_cast<const void*>(uintptr_t{0x10})),
              nullptr);
    // a key below the others goes first, and the others stay found
    camera.StoreControllerTransform(nullptr, pair);
    // Null is a key like any other and gets its own entry. The pointer returned for pKeyB must
    // still be the one found afterwards, so inserting in front of a record does not move it.
    EXPECT_EQ(camera.GetControllerTransformCount(), 3u);
    EXPECT_EQ(camera.FindControllerTransform(pKeyB), pSecond);
    // a new entry without a pair starts as the camera's own records do
    S3DScene::SpaceInfo* pBlank =
        camera.StoreControllerTransform(reinterpret_cast<const void*>(uintptr_t{0x5}), nullptr);
    EXPECT_TRUE(pBlank[1].m_matrix.IsIdentity());
    EXPECT_EQ(pBlank[1].m_colorMul, 0u);
}

TEST(S3DSceneCamera, BodyRoundTripAndShortRead) {
    S3DScene::Camera camera;
    // The values set here differ from the defaults wherever those are tested above, so a field
    // that Load skipped would show.
    camera.m_target = S3DVector(1, 2, 3);
    camera.m_top = S3DVector(0, 1, 0);
    camera.m_cameraFlags = 1;
    camera.m_fieldOfView = 45.0;
    camera.m_spaceInfo[1].m_position = S3DVector(7, 8, 9);
    camera.m_spaceInfo[1].m_colorAdd = 0x010203;
    camera.m_leftEar = S3DVector(-2, 0, 0);
    camera.m_rightEar = S3DVector(2, 0, 0);
    camera.m_earAngleCos = 0.25;
    camera.m_backVolume = 0.5;
    s_test::MemoryFile file;
    EXPECT_EQ(camera.Save(&file), 0);
    // After the 120 common bytes come target, top, flags, field of view, the space records, both
    // ears, the ear cosine and the back volume, 468 bytes in all. The field of view therefore sits
    // 24 + 24 + 4 = 52 bytes into the camera's part.
    ASSERT_EQ(file.m_bytes.size(), 120u + 24 + 24 + 4 + 8 + 224 + 24 + 24 + 8 + 8);
    double d;
    std::memcpy(&d, file.m_bytes.data() + 120 + 52, 8);
    EXPECT_EQ(d, 45.0);
    S3DScene::Camera back;
    s_test::MemoryFile in(file.m_bytes);
    EXPECT_EQ(back.Load(&in), 0);
    EXPECT_TRUE(VectorNear(back.m_target, camera.m_target, 0));
    EXPECT_EQ(back.m_spaceInfo[1].m_colorAdd, 0x010203u);
    EXPECT_TRUE(VectorNear(back.m_spaceInfo[1].m_position, S3DVector(7, 8, 9), 0));
    EXPECT_EQ(back.m_earAngleCos, 0.25);
    EXPECT_EQ(back.m_backVolume, 0.5);
    // a stream that ends inside the ears: 1, with the fields before set
    std::vector<uint8_t> cut(file.m_bytes.begin(), file.m_bytes.begin() + 120 + 284 + 30);
    // The fields before the ears take 284 bytes, so the 30 left hold the whole left ear and 6
    // bytes of the right. The camera loads field by field: the left ear is new, while the right
    // ear and the ear cosine keep their defaults.
    S3DScene::Camera partial;
    s_test::MemoryFile in2(cut);
    EXPECT_EQ(partial.Load(&in2), 1);
    EXPECT_TRUE(VectorNear(partial.m_target, S3DVector(1, 2, 3), 0));
    EXPECT_TRUE(VectorNear(partial.m_top, S3DVector(0, 1, 0), 0));
    EXPECT_EQ(partial.m_cameraFlags, 1u);
    EXPECT_EQ(partial.m_fieldOfView, 45.0);
    EXPECT_EQ(partial.m_spaceInfo[1].m_colorAdd, 0x010203u);
    EXPECT_TRUE(VectorNear(partial.m_leftEar, S3DVector(-2, 0, 0), 0));
    EXPECT_TRUE(VectorNear(partial.m_rightEar, S3DVector(1, 0, 1), 0));
    EXPECT_EQ(partial.m_earAngleCos, -1.0);
    // writing into a stream that fills up: 1
    s_test::MemoryFile limited;
    // 200 bytes end 80 into the camera's part, 20 bytes inside the space records.
    limited.m_nTotalLimit = 200;
    EXPECT_EQ(camera.Save(&limited), 1);
}

}  // namespace s3d_scene_light_test
