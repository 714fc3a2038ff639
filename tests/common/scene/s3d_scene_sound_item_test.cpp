// The sound item: the channel volumes against the formulas evaluated here in
// long double, the update's choice of camera, and the saved body.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_sound_item.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

namespace {

using namespace MirelGL;
using scene_test::MapperScope;
using scene_test::TableMapper;

// A player that plays nothing and keeps the volumes it is given.
class SoundTestPlayer : public MGLAudioPlayerInterface {
public:
    // Starts as playing so that a plain Update() reaches SetVolume; a test sets it to false to
    // show that an idle player is sent no volumes.
    bool m_bPlaying = true;
    // One entry per SetVolume call, in call order, each holding that call's channel values.
    std::vector<std::vector<float>> m_volumeCalls;

    intptr_t Open(const char16_t*, uint64_t, SSystem::SFileOpener*) override { return 1; }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 1; }
    MGLAudioPlayerInterface* ClonePlayer() override { return nullptr; }
    intptr_t Close() override { return 0; }
    intptr_t Play(uint64_t) override { return 0; }
    intptr_t Stop() override { return 0; }
    intptr_t SetLoop(bool, int64_t, int64_t) override { return 0; }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    intptr_t GetVolume(float*, uint32_t) override { return 1; }
    intptr_t SetVolume(const float* p, uint32_t n) override {
        // Copies the n floats out of the caller's buffer, so the values stay readable after the
        // call and the number of channels can be checked as well.
        m_volumeCalls.emplace_back(p, p + n);
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
};

using LD = long double;

struct SoundVec {
    LD x, y, z;
};
LD SoundDot(SoundVec a, SoundVec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The item's formulas for a listener at the origin looking down +z with an
// identity view (listener space is world space) and an item whose world
// matrix is the identity.
void SoundReference(const S3DScene::SoundItem& item, const S3DScene::Camera& camera, SoundVec p,
                    LD* out) {
    // With the listener at the origin, the length of p is the distance to the item and n is the
    // direction towards it. At distance 0, n stays the zero vector, so every ear cosine below is
    // 0; with an ear angle cosine of -1 a channel then gets (0 + 1) * v / 2, half the volume.
    const LD k = std::sqrt(SoundDot(p, p));
    const SoundVec n = k > 0 ? SoundVec{p.x / k, p.y / k, p.z / k} : p;
    LD v = item.m_volume;
    // Bit 0 of the sound flags switches the cone on; without it the direction and the cone fields
    // have no effect on the result.
    if ((item.m_soundFlags & 1) != 0) {
        SoundVec a = {item.m_direction.x, item.m_direction.y, item.m_direction.z};
        const LD la = std::sqrt(SoundDot(a, a));
        if (la > 0) {
            a = {a.x / la, a.y / la, a.z / la};
        }
        // n runs from the listener to the item, so the sign is turned to get the cosine between
        // the item's facing and the way back to the listener: 1 when it faces the listener, -1
        // when it faces away.
        const LD c = -SoundDot(n, a);
        // The band runs downwards from m_coneCos, because m_coneWidth is negative. From m_coneCos
        // up the full volume holds, below m_coneCos + m_coneWidth the outside volume holds, and
        // between them the volume is blended linearly. With cosine 0, width -1 and outside volume
        // 0.1, c = -0.7071 gives 1 + 0.7071 * (0.1 - 1), about 0.364.
        if (c < item.m_coneCos) {
            v = c < LD(item.m_coneCos) + item.m_coneWidth
                    ? LD(item.m_outsideVolume)
                    : item.m_volume + ((c - item.m_coneCos) / item.m_coneWidth) *
                                          (LD(item.m_outsideVolume) - item.m_volume);
        }
    }
    // The distance floor keeps the division away from zero, so an item at the listener is not
    // attenuated. Closer than the reference distance the factor exceeds 1: reference 1, power 1
    // and distance 0.5 double the volume.
    if (item.m_attenuationPower > 0 && k > 1e-8L) {
        v *= std::pow(LD(item.m_referenceDistance) / k, LD(item.m_attenuationPower));
    }
    // Each channel rises linearly from 0, where the cosine to the ear is e or less, to v, where
    // the sound lies exactly along the ear, and is then capped at 1. The formula divides by 1 - e
    // and by the ear's length, so it can't be used for e = 1 or for a zero ear.
    const LD e = camera.m_earAngleCos;
    const S3DVector ears[2] = {camera.m_leftEar, camera.m_rightEar};
    for (int i = 0; i < 2; ++i) {
        const SoundVec ear = {ears[i].x, ears[i].y, ears[i].z};
        const LD l = SoundDot(n, ear) / std::sqrt(SoundDot(ear, ear));
        out[i] = std::min((std::max(l, e) - e) * (v / (1 - e)), LD(1));
    }
}

// A scene with one camera and one item that has a playing player, built anew for each case so that
// no setting carries over. The scene's space is given pointers to members of this struct, so the
// destructor takes the items out and drops the player before those members are destroyed.
struct SoundScene {
    S3DScene scene;
    S3DScene::Camera camera;
    S3DScene::SoundItem item;
    SoundTestPlayer player;

    SoundScene() {
        scene.GetRootSpace()->AddItem(&camera);
        scene.GetRootSpace()->AddItem(&item);
        scene.m_camera = &camera;
        item.SetPlayer(&player);
    }
    ~SoundScene() {
        item.SetPlayer(nullptr);
        scene.GetRootSpace()->RemoveAllItems();
    }
    // The volumes one update sets (empty when it sets none).
    std::vector<float> Update() {
        // Drops the calls of earlier updates, so an empty result means that this update set
        // nothing.
        player.m_volumeCalls.clear();
        item.Update(nullptr, 16);
        return player.m_volumeCalls.empty() ? std::vector<float>() : player.m_volumeCalls.back();
    }
};

TEST(S3DSceneSoundItem, ClassAndDefaults) {
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DScene::SoundItem");
    ASSERT_NE(pObject, nullptr);
    auto* pItem = vslDynamicCast<S3DScene::SoundItem>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetClassName(), "MirelGL::S3DScene::SoundItem");
    // The list follows the class chain from the sound item up to VSLObject. Each cast has to
    // return the very same address, so these bases must all sit at the start of the object.
    for (const VSLRuntimeClass* pClass :
         {&S3DScene::SoundItem::m_RuntimeClass, &S3DScene::Item::m_RuntimeClass,
          &S3DPhysicsScene::Object::m_RuntimeClass, &MGLObject::m_RuntimeClass,
          &SSystem::SObject::m_RuntimeClass, &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(pItem->IsKindOf(pClass)) << pClass->m_pszClassName;
        EXPECT_EQ(pItem->DynamicCast(pClass), static_cast<void*>(pItem));
    }
    EXPECT_EQ(pItem->m_flags & s3dItemUpdate, s3dItemUpdate);
    EXPECT_EQ(pItem->m_soundFlags, 0u);
    EXPECT_EQ(pItem->m_volume, 1.0);
    EXPECT_EQ(pItem->m_attenuationPower, 1.0);
    EXPECT_EQ(pItem->m_referenceDistance, 1.0);
    EXPECT_TRUE(scene_test::VectorNear(pItem->m_direction, S3DVector(0, 0, 1), 0));
    EXPECT_EQ(pItem->m_coneCos, 0.0);
    // A negative width: with the cone cosine 0 the band covers the cosines from 0 down to -1,
    // which is 90 to 180 degrees off the item's facing.
    EXPECT_EQ(pItem->m_coneWidth, -1.0);
    EXPECT_EQ(pItem->m_outsideVolume, 0.1);
    EXPECT_EQ(pItem->GetPlayer(), nullptr);
    delete pObject;
}

TEST(S3DSceneSoundItem, VolumesAgainstTheFormulas) {
    // The coordinate of a unit vector halfway between two axes, so {r, 0, r} lies at distance 1
    // along the right ear and at a right angle to the left one.
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        const char* name;
        S3DVector position;
        uint32_t flags;
        S3DVector direction;
        double volume;
        double power;
        double reference;
        float left, right;  // < 0: only the reference decides
    } cases[] = {
        {"at the listener: v/2 on both", {0, 0, 0}, 0, {0, 0, 1}, 0.8, 1, 1, 0.4f, 0.4f},
        {"ahead: (1 + 1/sqrt 2) v/2", {0, 0, 1}, 0, {0, 0, 1}, 1, 1, 1, 0.853553f, 0.853553f},
        {"at the right ear: v/2 and v", {r, 0, r}, 0, {0, 0, 1}, 0.6, 1, 1, 0.3f, 0.6f},
        {"cone, 90 degrees off: v", {0, 0, 1}, 1, {1, 0, 0}, 1, 1, 1, 0.853553f, 0.853553f},
        {"cone, behind: 0.1", {0, 0, 1}, 1, {0, 0, 1}, 1, 1, 1, 0.0853553f, 0.0853553f},
        {"cone, 135 degrees off: about 0.36", {0, 0, 1}, 1, {r, 0, r}, 1, 1, 1, -1, -1},
        {"cone, facing the listener: v", {0, 0, 1}, 1, {0, 0, -1}, 1, 1, 1, 0.853553f, 0.853553f},
        {"power 2 at distance 2: a quarter",
         {0, 0, 2},
         0,
         {0, 0, 1},
         1,
         2,
         1,
         0.213388f,
         0.213388f},
        {"closer than the reference: louder, at most 1", {0, 0, 0.5}, 0, {0, 0, 1}, 1, 1, 1, 1, 1},
        {"loud at the right ear: capped at 1", {3 * r, 0, 3 * r}, 0, {0, 0, 1}, 8, 0, 1, 1, 1},
        {"no attenuation for power 0", {0, 0, 10}, 0, {0, 0, 1}, 1, 0, 1, 0.853553f, 0.853553f},
        {"left side, far", {-5, 0, 0}, 0, {0, 0, 1}, 1, 1, 2, -1, -1},
        {"behind the listener", {0.3, 0.2, -4}, 0, {0, 0, 1}, 1, 1.5, 3, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundScene s;
        s.item.m_info.m_position = c.position;
        s.item.m_soundFlags = c.flags;
        s.item.m_direction = c.direction;
        s.item.m_volume = c.volume;
        s.item.m_attenuationPower = c.power;
        s.item.m_referenceDistance = c.reference;
        const std::vector<float> got = s.Update();
        ASSERT_EQ(got.size(), 2u);
        LD want[2];
        // The position can be passed as it is because the fixture's camera is left unmoved, so
        // listener space equals world space here.
        SoundReference(s.item, s.camera, {c.position.x, c.position.y, c.position.z}, want);
        EXPECT_NEAR(got[0], double(want[0]), 1e-6);
        EXPECT_NEAR(got[1], double(want[1]), 1e-6);
        // The literal values are a second check that doesn't depend on SoundReference, so a
        // mistake shared by the item and the reference would still show. For power 2 at distance 2
        // the factor is (1/2)^2, and 0.25 * 0.853553 gives 0.213388.
        if (c.left >= 0) {
            EXPECT_NEAR(got[0], c.left, 1e-6);
            EXPECT_NEAR(got[1], c.right, 1e-6);
        }
        EXPECT_LE(got[0], 1.0f);
        EXPECT_LE(got[1], 1.0f);
    }
}

TEST(S3DSceneSoundItem, ConeBandEndAndMiddle) {
    // Behind reaches the outside volume exactly at the band's end; 135
    // degrees off is 1 - 0.9 / sqrt 2.
    SoundScene s;
    s.item.m_soundFlags = 1;
    s.item.m_info.m_position = S3DVector(0, 0, 1);
    // The ear points straight at the item, so its cosine is 1 and the left channel equals v
    // whatever the ear angle is.
    s.camera.m_leftEar = S3DVector(0, 0, 1);  // straight ahead: the channel is v
    s.item.m_direction = S3DVector(0, 0, 1);
    // Here c is -1, exactly cone cosine 0 plus width -1, so the blend has run its full length: 1 +
    // 1 * (0.1 - 1). The comparison is exact, so the result must round to the float 0.1.
    EXPECT_EQ(s.Update()[0], 0.1f);
    // The direction is deliberately not of unit length. Normalized it gives c = -0.7071 and a
    // volume near 0.364; used raw it would give c = -1 and the outside volume 0.1.
    s.item.m_direction = S3DVector(1, 0, 1);
    EXPECT_NEAR(s.Update()[0], 1.0 - 0.9 / std::sqrt(2.0), 1e-7);
    EXPECT_NEAR(s.Update()[0], 0.36, 0.01);
}

TEST(S3DSceneSoundItem, ListenerFrameAndItemOrientation) {
    // A camera turned and moved, an item turned: the same volumes as the
    // reference in listener space.
    SoundScene s;
    s.camera.m_info.m_position = S3DVector(2, 1, -3);
    s.camera.m_target = S3DVector(1, 0, 1);
    s.camera.m_top = S3DVector(0, -1, 0);
    s.item.m_info.m_position = S3DVector(4, 1.5, 2);
    s.item.m_info.m_matrix = scene_test::RotationMatrix(S3DVector(0, 1, 0), 0.7);
    s.item.m_soundFlags = 1;
    s.item.m_coneCos = 0.5;
    s.item.m_coneWidth = -0.8;
    s.item.m_direction = S3DVector(0, 0, -1);
    const std::vector<float> got = s.Update();
    ASSERT_EQ(got.size(), 2u);
    S3DMatrix R, W;
    S3DVector t, p;
    // R and t take a world position p to R * p - t in listener space, which is the frame
    // SoundReference expects.
    S3DScene::Camera::ComputeViewMatrix(R, t, &s.camera);
    s.item.GetWorldTransform(W, p);
    const S3DVector q = R * p - t;
    // The reference takes the item's facing already in listener space.
    S3DScene::SoundItem listenerItem;
    // This item serves just as a carrier of fields for the reference and is never put in a scene.
    // Volume, outside volume, attenuation power and reference distance stay at their defaults in
    // both items, so they match without being copied; a change to one of them on s.item must be
    // repeated here.
    listenerItem.m_soundFlags = 1;
    listenerItem.m_coneCos = 0.5;
    listenerItem.m_coneWidth = -0.8;
    // W turns the facing from the item's own space to world space and R turns it on into listener
    // space. Directions take no translation, so t is left out.
    listenerItem.m_direction = (R * W) * s.item.m_direction;
    LD want[2];
    SoundReference(listenerItem, s.camera, {q.x, q.y, q.z}, want);
    EXPECT_NEAR(got[0], double(want[0]), 1e-6);
    EXPECT_NEAR(got[1], double(want[1]), 1e-6);
}

// The expected values are written out, since SoundReference would divide by zero for an ear angle
// cosine of 1 or a zero ear. At the listener the direction is the zero vector and lies along
// neither ear, so with audible angle 0 even an infinite volume must give 0 instead of the NaN that
// infinity times 0 would produce.
TEST(S3DSceneSoundItem, DegenerateEarsAndValuesStayFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        const char* name;
        double earAngleCos;
        S3DVector left, position;
        double volume;
        float wantLeft, wantRight;
    } cases[] = {
        // Audible angle 0: min(v, 1) within the ear's direction, else 0.
        {"angle 0, at the right ear", 1.0, {-1, 0, 1}, {r, 0, r}, 0.7, 0.0f, 0.7f},
        {"angle 0, loud, at the right ear", 1.0, {-1, 0, 1}, {r, 0, r}, 3.0, 0.0f, 1.0f},
        {"angle 0, ahead: neither ear", 1.0, {-1, 0, 1}, {0, 0, 1}, 1.0, 0.0f, 0.0f},
        {"zero left ear hears nothing", -1.0, {0, 0, 0}, {0, 0, 1}, 1.0, 0.0f, 0.853553f},
        {"volume not a number", -1.0, {-1, 0, 1}, {0, 0, 1}, nan, 0.0f, 0.0f},
        {"infinite volume, capped", -1.0, {-1, 0, 1}, {0, 0, 1}, inf, 1.0f, 1.0f},
        {"infinite volume at the listener", 1.0, {-1, 0, 1}, {0, 0, 0}, inf, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundScene s;
        s.camera.m_earAngleCos = c.earAngleCos;
        s.camera.m_leftEar = c.left;
        s.item.m_info.m_position = c.position;
        s.item.m_volume = c.volume;
        const std::vector<float> got = s.Update();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(std::isfinite(got[0]) && std::isfinite(got[1]));
        EXPECT_NEAR(got[0], c.wantLeft, 1e-6);
        EXPECT_NEAR(got[1], c.wantRight, 1e-6);
    }
    // A position that is not finite: nothing but finite volumes.
    SoundScene s;
    s.item.m_info.m_position = S3DVector(nan, 0, 1);
    const std::vector<float> got = s.Update();
    ASSERT_EQ(got.size(), 2u);
    // No particular value is demanded for a NaN position, just two finite channels.
    EXPECT_TRUE(std::isfinite(got[0]) && std::isfinite(got[1]));
}

TEST(S3DSceneSoundItem, UpdateNeedsAPlayingPlayerAndACamera) {
    {
        SoundScene s;
        // The player is attached and a camera exists, so the playing state alone has to stop the
        // update.
        s.player.m_bPlaying = false;
        EXPECT_TRUE(s.Update().empty());
    }
    {
        SoundScene s;
        s.scene.m_camera = nullptr;
        EXPECT_TRUE(s.Update().empty());
    }
    {
        SoundScene s;
        // Update() of the fixture isn't needed here: the detached player's list was empty from the
        // start and has to stay so.
        s.item.SetPlayer(nullptr);
        s.item.Update(nullptr, 16);
        EXPECT_TRUE(s.player.m_volumeCalls.empty());
    }
    {
        // An object that is no player.
        SoundScene s;
        S3DScene::Item other;
        // The target is set on the reference itself, as it holds an object of another class.
        // GetPlayer() must then return null, and the update has to treat that like having no
        // player.
        s.item.m_player.SetTarget(&other);
        EXPECT_EQ(s.item.GetPlayer(), nullptr);
        s.item.Update(nullptr, 16);
        EXPECT_TRUE(s.player.m_volumeCalls.empty());
        s.item.m_player.SetTarget(nullptr);
    }
    {
        // Outside any scene.
        S3DScene::SoundItem item;
        SoundTestPlayer player;
        item.SetPlayer(&player);
        item.Update(nullptr, 16);
        EXPECT_TRUE(player.m_volumeCalls.empty());
        item.SetPlayer(nullptr);
    }
    {
        // The sound camera goes before the camera: the sound sits at the
        // sound camera's right ear.
        SoundScene s;
        S3DScene::Camera listener;
        s.scene.GetRootSpace()->AddItem(&listener);
        listener.m_info.m_position = S3DVector(10, 0, 0);
        listener.m_target = S3DVector(10, 0, 1);
        s.scene.m_soundCamera = &listener;
        // The item sits at distance 1 along the right ear of the camera at x = 10, which gives v/2
        // and v. Heard from the scene's other camera at the origin it would be about 10.7 away and
        // both channels would stay below 0.1, so the values tell which camera was used.
        s.item.m_info.m_position = S3DVector(10 + std::sqrt(0.5), 0, std::sqrt(0.5));
        const std::vector<float> got = s.Update();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NEAR(got[0], 0.5f, 1e-6);
        EXPECT_NEAR(got[1], 1.0f, 1e-6);
        // The listener is declared after the fixture and is destroyed before it, so the scene must
        // let go of it here. The fixture's destructor then finds the space already empty.
        s.scene.m_soundCamera = nullptr;
        s.scene.GetRootSpace()->RemoveAllItems();
    }
}

TEST(S3DSceneSoundItem, SaveAndLoad) {
    SoundTestPlayer player;
    S3DScene::Item notAPlayer;
    TableMapper mapper;
    // The player is stored by name, not by content: saving asks the mapper for the object's name
    // and loading asks it for the object of that name.
    mapper.Name(u"music", &player);
    mapper.Name(u"item", &notAPlayer);
    S3DScene::SoundItem item;
    item.SetPlayer(&player);
    item.m_info.m_position = S3DVector(1, 2, 3);
    item.m_soundFlags = 1;
    item.m_volume = 0.75;
    item.m_attenuationPower = 2.0;
    item.m_referenceDistance = 5.0;
    item.m_direction = S3DVector(1, 0, 0);
    item.m_coneCos = 0.25;
    item.m_coneWidth = -0.5;
    item.m_outsideVolume = 0.05;
    s_test::MemoryFile file;
    {
        MapperScope scope(&mapper);
        ASSERT_EQ(item.Save(&file), 0);
    }
    // The name takes a 4 byte length and five 2 byte characters for "music", 14 bytes in all. It
    // follows the 120 byte item body and precedes eight doubles (64 bytes): volume, attenuation
    // power, three direction components, cone cosine, cone width and outside volume. The whole
    // record is 198 bytes.
    const size_t nName = 4 + 2 * 5;
    ASSERT_EQ(file.m_bytes.size(), 120 + nName + 64);
    double volume = 0;
    // The raw bytes are checked so that the layout itself is fixed, not just the round trip. The
    // value starts at offset 134, which isn't a multiple of 8, hence memcpy rather than a cast
    // pointer. The volume comes first and the outside volume last, 56 bytes further on.
    std::memcpy(&volume, file.m_bytes.data() + 120 + nName, 8);
    EXPECT_EQ(volume, 0.75);
    double outside = 0;
    std::memcpy(&outside, file.m_bytes.data() + 120 + nName + 56, 8);
    EXPECT_EQ(outside, 0.05);

    // This mapper stays in force for the rest of the test, so the loads below look names up in it.
    MapperScope scope(&mapper);
    file.m_nPos = 0;
    S3DScene::SoundItem loaded;
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_EQ(loaded.GetPlayer(), &player);
    EXPECT_TRUE(scene_test::VectorNear(loaded.m_info.m_position, S3DVector(1, 2, 3), 0));
    EXPECT_EQ(loaded.m_volume, 0.75);
    EXPECT_EQ(loaded.m_attenuationPower, 2.0);
    EXPECT_TRUE(scene_test::VectorNear(loaded.m_direction, S3DVector(1, 0, 0), 0));
    EXPECT_EQ(loaded.m_coneCos, 0.25);
    EXPECT_EQ(loaded.m_coneWidth, -0.5);
    EXPECT_EQ(loaded.m_outsideVolume, 0.05);
    // not in the record
    EXPECT_EQ(loaded.m_soundFlags, 0u);
    EXPECT_EQ(loaded.m_referenceDistance, 1.0);

    // A name of something that is no player, and a name that finds nothing.
    for (const char16_t* pwszName : {u"item", u"gone"}) {
        // The player is saved under a name that the outer mapper gives to a plain item or doesn't
        // know. The inner scope must end before the load, so that the name is looked up in the
        // outer mapper.
        s_test::MemoryFile renamed;
        TableMapper other;
        other.Name(pwszName, &player);
        {
            MapperScope inner(&other);
            ASSERT_EQ(item.Save(&renamed), 0);
        }
        renamed.m_nPos = 0;
        S3DScene::SoundItem named;
        // A player is set beforehand so that the null afterwards proves that Load() emptied the
        // reference. A name that can't be resolved to a player still counts as a successful load
        // and returns 0.
        named.SetPlayer(&player);
        ASSERT_EQ(named.Load(&renamed), 0);
        EXPECT_EQ(named.GetPlayer(), nullptr);
        named.SetPlayer(nullptr);
    }
    // Cut anywhere after the item's body: an error, no crash.
    for (size_t cut = 120; cut < file.m_bytes.size(); cut += 5) {
        s_test::MemoryFile part(
            std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + cut));
        S3DScene::SoundItem partial;
        EXPECT_EQ(partial.Load(&part), 2) << cut;
    }
    loaded.SetPlayer(nullptr);
    item.SetPlayer(nullptr);
}

TEST(S3DSceneSoundItem, WithoutAMapperOnlyTheItemsBody) {
    S3DScene::SoundItem item;
    s_test::MemoryFile file;
    // Without a mapper the player can't be named, so Save() stops after the item's body and
    // returns 1.
    EXPECT_EQ(item.Save(&file), 1);
    EXPECT_EQ(file.m_bytes.size(), 120u);
    file.m_nPos = 0;
    S3DScene::SoundItem loaded;
    // A value other than the default 1.0, so the check below would notice both a read from the
    // file and a reset.
    loaded.m_volume = 0.5;
    EXPECT_EQ(loaded.Load(&file), 1);
    EXPECT_EQ(loaded.m_volume, 0.5);
}

TEST(S3DSceneSoundItem, PlayerOutlivesNothing) {
    // The reference empties when the player dies first.
    S3DScene::SoundItem item;
    {
        // The inner scope destroys the player while the item still refers to it. GetPlayer() must
        // return null afterwards, and the update that follows must cope with the emptied
        // reference.
        SoundTestPlayer player;
        item.SetPlayer(&player);
        EXPECT_EQ(item.GetPlayer(), &player);
    }
    EXPECT_EQ(item.GetPlayer(), nullptr);
    item.Update(nullptr, 16);
}

}  // namespace
