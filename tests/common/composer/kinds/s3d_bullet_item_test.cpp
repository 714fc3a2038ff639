// The bullet interface and the bullet item: motion, swept and point tests,
// retries, pierce, stopping, beams and lasers, the track length row.
#include "common/composer/kinds/s3d_bullet_item.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <memory>
#include <vector>

#include "common/scene/collision/s3d_collider.h"
#include "common/scene/collision/s3d_collision.h"

namespace MirelGL {
namespace {

using BI = S3DBulletItemInterface;
using BS = S3DBulletItemSerializer;

// Keeps values and the bullet's id instead of pointers, because a hit is often read after its
// bullet has been removed.
struct BtHit {
    float position[3];
    float normal[3];
    uint32_t id;
    uint32_t index;
};

class BtRecorder : public BI::BulletListener {
public:
    void OnBulletAdded(BI*, BI::Bullet*) override { ++nAdded; }
    // The index tells which point of the track was hit; the tests expect 0 for the head, whether a
    // sweep or a point test found it.
    void OnBulletHit(BI*, S3DSceneComposer::ItemSerializer*, uint32_t, uint32_t, const float* p,
                     const float* n, BI::Bullet* b, uint32_t nIndex) override {
        hits.push_back({{p[0], p[1], p[2]}, {n[0], n[1], n[2]}, b->nId, nIndex});
    }
    void OnStep(BI*, float, BI::Bullet**, uint32_t) override { ++nSteps; }
    void OnRenderCollision(S3DScene*, S3DRenderBufferInterface*, BI*, BI::Bullet**,
                           uint32_t) override {}
    void OnDraw(S3DScene*, BI*, BI::Bullet**, uint32_t n) override { nDrawn = n; }
    std::vector<BtHit> hits;
    int nAdded = 0;
    int nSteps = 0;
    uint32_t nDrawn = 0;
};

// The plane z = 0 (normal +z), 20 units square, class 1.
struct BtPlane {
    S3DCollision buffer;
    // Both triangles run counter-clockwise seen from above: (20, 0, 0) x (20, 20, 0) points along
    // +z. Reversing the index order would turn the surface away from the bullets the tests drop on
    // it.
    BtPlane() {
        const S3DFloatVector4 v[4] = {
            {-10, -10, 0, 1}, {10, -10, 0, 1}, {10, 10, 0, 1}, {-10, 10, 0, 1}};
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        buffer.AddIndexedTriangleList(nullptr, 0, 2, 4, v, nullptr, nullptr, nullptr, idx);
    }
    S3DCollider* Collider() { return buffer.GetCollider(); }
};

// Counts the swept calls and answers every one with a contact whose normal
// faces along the motion (a sphere leaving a surface).
class BtLeavingCollider : public S3DCollider {
public:
    bool GetBoundingSphere(double*, double*) override { return false; }
    bool IsSphereColliding(const double*, float, S3DCollisionContact*) override { return false; }
    bool FindSphereContact(const double*, float, S3DCollisionContact*) override {
        ++nPoint;
        return false;
    }
    // Keeps the z of each start so that a test can see how far a retry moved. The normal (0, 0,
    // -1) points the same way as a bullet falling along -z, which marks the contact as one of
    // leaving.
    bool FindSweptSphereContact(const double* S, const double*, float,
                                S3DCollisionContact* c) override {
        starts.push_back(S[2]);
        c->m_normal[0] = 0.0f;
        c->m_normal[1] = 0.0f;
        c->m_normal[2] = -1.0f;
        return true;
    }
    std::vector<double> starts;
    int nPoint = 0;
};

struct BtRig {
    BS* pItem = new BS();
    BtRecorder listener;
    BtRig() { pItem->AddListener(&listener); }
    // The item is deleted in the destructor's body, which runs before the members are destroyed,
    // so the item never outlives the listener it points to.
    ~BtRig() { delete pItem; }
    // The returned pointer belongs to the item and holds only until the bullet is removed, so
    // tests that run a bullet to its end go back to GetBullet or to the count.
    BI::Bullet* Fire(double x, double y, double z, double vx, double vy, double vz) {
        const double p[3] = {x, y, z};
        const double v[3] = {vx, vy, vz};
        return pItem->AddBullet(p, v, 1.0f, nullptr);
    }
    // Gives no matrix and no translation, so bullets and collider share one space. Only the test
    // of bullet coordinates passes a transform of its own.
    void Step(S3DCollider* pCollider, float dt = 1.0f / 60.0f) {
        pItem->BI::Update(pCollider, nullptr, nullptr, dt);
    }
};

TEST(S3DBulletItem, DefaultsRowsAndPages) {
    BtRig rig;
    BS& b = *rig.pItem;
    EXPECT_EQ(b.GetInteger(BS::propMaxTrackCount), 2);
    EXPECT_EQ(b.GetInteger(BS::propColliderTrackCount), 1);
    EXPECT_EQ(b.GetInteger(BS::propColliderClasses), 3);
    EXPECT_EQ(b.GetInteger(BS::propCollisionClasses), 4);
    // Compared as float, unlike the double rows below, so a 0.1 that was rounded to float still
    // matches.
    EXPECT_FLOAT_EQ(float(b.GetReal(BS::propColliderRadius)), 0.1f);
    EXPECT_DOUBLE_EQ(b.GetReal(BS::propBulletLife), 2.0);
    EXPECT_DOUBLE_EQ(b.GetReal(BS::propBulletFadeout), 0.5);
    EXPECT_DOUBLE_EQ(b.GetReal(BS::propHitInterval), 0.033);
    EXPECT_DOUBLE_EQ(b.GetReal(BS::propBeamMaxLength), 100.0);
    EXPECT_EQ(std::u16string(b.GetPageName(1)), u"弾設定");
    EXPECT_EQ(b.GetPageName(2), nullptr);
    EXPECT_FALSE(b.IsPropertyAvailable(3));
    EXPECT_TRUE(b.IsPropertyAvailable(6));
    EXPECT_TRUE(b.IsPropertyAvailable(BS::propHitInterval));
    // One row drives two things, the item's collision flag and the flags the interface reports.
    // Turning it off again must clear the item's flag too.
    b.SetBoolean(BS::propEnableCollision, true);
    EXPECT_NE(b.m_flags & s3dItemCollision, 0u);
    EXPECT_EQ(b.GetInterfaceFlags(), uint32_t(BI::flagCollision));
    b.SetBoolean(BS::propEnableCollision, false);
    EXPECT_EQ(b.m_flags & s3dItemCollision, 0u);
    // The interface is a second base of the item, so a cast from the scene item has to arrive at
    // that base's own address, which the static cast supplies for comparison.
    EXPECT_EQ(vslDynamicCast<BI>(static_cast<S3DScene::Item*>(&b)), static_cast<BI*>(&b));
}

TEST(S3DBulletItem, ClassMaskPlacesClassesAtBit21) {
    // Class value 3 has its two low bits set, so bits 21 and 22 are on. The bits from 42 upward
    // are on as well, whatever the classes are.
    EXPECT_EQ(BI::ClassMask(3), (uint64_t(3) << 21) | (~uint64_t(0) << 42));
    // Even with all 32 class bits set, the low 21 bits stay clear, so classes never spill into the
    // groups kept there.
    EXPECT_EQ(BI::ClassMask(0xFFFFFFFF) & 0x1FFFFF, 0u);
}

TEST(S3DBulletItem, ShotFillsTrackUpToMaxAndIdsAreUnique) {
    BtRig rig;
    BI::Bullet* b = rig.Fire(0, 0, 0, 60, 0, 0);
    BI::Bullet* c = rig.Fire(0, 0, 0, 0, 60, 0);
    EXPECT_EQ(b->nId, 1u);
    EXPECT_EQ(c->nId, 2u);
    EXPECT_EQ(rig.listener.nAdded, 2);
    EXPECT_EQ(b->nTrackCount, 0u);
    for (int i = 1; i <= 3; ++i) {
        rig.Step(nullptr);
        // The count runs 1, 2, 2: it grows by one a step until it meets the default maximum of 2,
        // after which the oldest point is dropped.
        EXPECT_EQ(b->nTrackCount, uint32_t(std::min(i, 2)));
        // The head is track[0] and moves one unit a step, 60 units a second over 1/60 s. Older
        // points follow at rising indices.
        EXPECT_NEAR(b->track[0][0], double(i), 1e-5);
    }
    // head and two past points
    EXPECT_NEAR(b->track[1][0], 2.0, 1e-5);
    EXPECT_NEAR(b->track[2][0], 1.0, 1e-5);
    EXPECT_EQ(rig.listener.nSteps, 3);
}

TEST(S3DBulletItem, FirstStepSweepsFromFiringPointToHead) {
    struct Case {
        double z;    // firing height above the plane z = 0
        bool moved;  // flag 0x100 before the first step
        bool expectHit;
    };
    const Case cases[] = {
        {0.5, false, true},   // sweeps from 0.5 down to -0.5 through the plane
        {0.05, true, false},  // not moved, track count 0: not tested
        {3.0, false, false},  // one unit a step: stays above
    };
    for (const Case& c : cases) {
        BtPlane plane;
        BtRig rig;
        rig.pItem->SetBoolean(BS::propEnableCollider, true);
        BI::Bullet* b = rig.Fire(0, 0, c.z, 0, 0, -60);
        // With the flag set beforehand the step leaves the bullet at its firing point, so there is
        // no segment to sweep. The second case would otherwise cross the plane on its way down to
        // -0.95.
        if (c.moved) {
            b->nFlags |= BI::bulletMoved;
        }
        rig.Step(plane.Collider());
        ASSERT_EQ(rig.listener.hits.size(), c.expectHit ? 1u : 0u) << c.z;
        if (c.expectHit) {
            EXPECT_EQ(rig.listener.hits[0].index, 0u);
            // The reported normal faces against the bullet's motion. As pierce is off, this one
            // hit is also enough to stop the bullet.
            EXPECT_NEAR(rig.listener.hits[0].normal[2], 1.0f, 1e-4f);
            EXPECT_NE(b->nFlags & BI::bulletStopped, 0u);
        }
    }
}

TEST(S3DBulletItem, PointTestOfHeadWithColliderTrackCountOne) {
    BtPlane plane;
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableCollider, true);
    // the head lies within the radius of the plane but the swept segment
    // runs parallel to it
    rig.Fire(0, 0, 0.05, 60, 0, 0);
    rig.Step(plane.Collider());
    ASSERT_FALSE(rig.listener.hits.empty());
    EXPECT_EQ(rig.listener.hits[0].index, 0u);
}

TEST(S3DBulletItem, LeavingContactIsRetriedFourTimesFromPointsMovedForward) {
    BtLeavingCollider collider;
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableCollider, true);
    // A collider track count of 0 switches the point tests off, so the swept calls alone decide
    // the outcome.
    rig.pItem->SetInteger(BS::propColliderTrackCount, 0);
    rig.Fire(0, 0, 1, 0, 0, -60);
    rig.Step(&collider);
    ASSERT_EQ(collider.starts.size(), 4u);
    // each start moves by min(|E - S| / 8, r / 2) = 0.05 towards the head
    for (size_t i = 0; i < 4; ++i) {
        // The path is 1 long, so an eighth is 0.125 and half the radius of 0.1 is the smaller at
        // 0.05. The starts are 1.0, 0.95, 0.9 and 0.85, and the remaining path stays long enough
        // for 0.05 to win each time.
        EXPECT_NEAR(collider.starts[i], 1.0 - 0.05 * double(i), 1e-6);
    }
    // When the fourth answer is still a leaving contact the step gives up, and the listener hears
    // of no hit.
    EXPECT_TRUE(rig.listener.hits.empty());
}

TEST(S3DBulletItem, StoppedBulletWithTrackFiveLastsTwoMoreFrames) {
    BtPlane plane;
    BtRig rig;
    // Set before firing, because a change of the maximum clears the live bullets. With 8 the track
    // is not cut short before it reaches 5.
    rig.pItem->SetInteger(BS::propMaxTrackCount, 8);
    rig.pItem->SetBoolean(BS::propEnableCollider, true);
    BI::Bullet* b = rig.Fire(0, 0, 4.5, 0, 0, -60);
    // Four steps of one unit bring the head from 4.5 to 0.5, just above the plane, so the fifth
    // step is the one that crosses it.
    for (int i = 0; i < 4; ++i) {
        rig.Step(plane.Collider());
    }
    ASSERT_TRUE(rig.listener.hits.empty());
    rig.Step(plane.Collider());  // crosses z = 0: stopped with track count 5
    ASSERT_EQ(rig.listener.hits.size(), 1u);
    ASSERT_EQ(b->nTrackCount, 5u);
    rig.Step(plane.Collider());
    // A stopped bullet loses one track point a step, so its trail shrinks towards the hit. It goes
    // 5, 4, 3 and is removed by the next step instead of being seen with 2.
    EXPECT_EQ(rig.pItem->GetBullet(0)->nTrackCount, 4u);
    rig.Step(plane.Collider());
    EXPECT_EQ(rig.pItem->GetBullet(0)->nTrackCount, 3u);
    rig.Step(plane.Collider());
    EXPECT_EQ(rig.pItem->GetBulletCount(), 0u);
    // The plane is still passed to these steps, so an unchanged count shows that a stopped bullet
    // is not tested again.
    EXPECT_EQ(rig.listener.hits.size(), 1u);
}

TEST(S3DBulletItem, PiercingBulletReportsOneHitPerInterval) {
    // a thick slab of planes every 0.25 units; the bullet flies 0.5 a step
    S3DCollision slab;
    // The planes run from z = 0 down to -9.75. Twelve steps of 0.5 take the bullet from 0.3 to
    // -5.7, so it stays within the slab and has a plane to cross in every step.
    for (int k = 0; k < 40; ++k) {
        const float z = -float(k) * 0.25f;
        const S3DFloatVector4 v[4] = {
            {-10, -10, z, 1}, {10, -10, z, 1}, {10, 10, z, 1}, {-10, 10, z, 1}};
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        slab.AddIndexedTriangleList(nullptr, 0, 2, 4, v, nullptr, nullptr, nullptr, idx);
    }
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableCollider, true);
    rig.pItem->SetBoolean(BS::propEnablePierce, true);
    rig.Fire(0, 0, 0.3, 0, 0, -30);
    const float dt = 1.0f / 60.0f;
    for (int i = 0; i < 12; ++i) {
        rig.Step(slab.GetCollider(), dt);
    }
    // at 60 steps a second a 0.033 s pause covers the next step: hits on
    // every other step at most
    ASSERT_GE(rig.listener.hits.size(), 2u);
    // A step lasts about 0.0167 s, so the step after a hit still falls within the 0.033 s pause
    // and the second one after it, at 0.0333 s, is past it. Twelve steps can thus give at most six
    // hits.
    EXPECT_LE(rig.listener.hits.size(), 6u);
    EXPECT_EQ(rig.pItem->GetBulletCount(), 1u);
}

TEST(S3DBulletItem, LaserReachesMaxLengthOrTheHit) {
    struct Case {
        bool direction;  // enable_direction besides enable_laser
        bool plane;
        double expected;
    };
    const Case cases[] = {
        {false, false, 100.0}, {true, false, 100.0}, {false, true, 7.0}, {true, true, 7.0}};
    for (const Case& c : cases) {
        BtPlane plane;
        BtRig rig;
        rig.pItem->SetBoolean(BS::propEnableLaser, true);
        rig.pItem->SetBoolean(BS::propEnableDirection, c.direction);
        rig.pItem->SetBoolean(BS::propEnableCollider, c.plane);
        // At speed 0.5 and a step of 0.001 s plain motion would cover only 0.0005 units, so a
        // reach of 100 or 7 has to come from the laser.
        BI::Bullet* b = rig.Fire(0, 0, 7, 0, 0, -0.5);
        // The collider is handed over in every case, so the cases without the plane also show that
        // the enable_collider row decides whether it is used.
        rig.Step(plane.Collider(), 0.001f);
        EXPECT_EQ(b->nTrackCount, 1u);
        const double reach = 7.0 - b->track[0][2];
        // a hit stops the head where the sphere touches the plane
        EXPECT_NEAR(reach, c.expected, c.plane ? 0.11 : 1e-9) << c.direction;
        // The tail stays at the firing point while the head jumps ahead, so the beam is one
        // segment held by a track count of 1.
        EXPECT_DOUBLE_EQ(b->track[1][2], 7.0);
    }
}

TEST(S3DBulletItem, DirectedBeamGrowsByItsSpeedEachStep) {
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableDirection, true);
    BI::Bullet* b = rig.Fire(1, 0, 0, 2, 0, 0);
    // Two steps of very different length add the same 2 units each, which shows that growth is per
    // step and not per second. The length becomes 4, so the head is at 1 + 4 = 5 and the tail
    // stays at 1.
    rig.Step(nullptr, 0.5f);
    rig.Step(nullptr, 0.001f);
    EXPECT_FLOAT_EQ(b->rLength, 4.0f);
    EXPECT_NEAR(b->track[0][0], 5.0, 1e-9);
    EXPECT_NEAR(b->track[1][0], 1.0, 1e-9);
}

TEST(S3DBulletItem, MaxTrackCountChangeClearsZeroAndHugeAreIgnored) {
    struct Case {
        int32_t value;
        uint32_t expectedCount;
        uint32_t expectedBullets;
    };
    // Only a valid new value, here 8, takes effect and clears the bullet. Setting the present
    // value of 2 changes nothing, and 0, 4097 and -1 leave both the count and the bullet as they
    // were.
    const Case cases[] = {{8, 8, 0}, {0, 2, 1}, {2, 2, 1}, {4097, 2, 1}, {-1, 2, 1}};
    for (const Case& c : cases) {
        BtRig rig;
        rig.Fire(0, 0, 0, 1, 0, 0);
        rig.pItem->SetInteger(BS::propMaxTrackCount, c.value);
        EXPECT_EQ(rig.pItem->GetMaxTrackCount(), c.expectedCount) << c.value;
        EXPECT_EQ(rig.pItem->GetBulletCount(), c.expectedBullets) << c.value;
    }
}

TEST(S3DBulletItem, HitPositionsAreInBulletCoordinates) {
    BtPlane plane;
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableCollider, true);
    rig.Fire(2, 3, 10.5, 0, 0, -60);
    // bullet space sits 10 units above the collider's
    const double M[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double T[3] = {0, 0, -10};
    // M and T carry bullet space into collider space: the path from 10.5 to 9.5 becomes 0.5 to
    // -0.5 there and crosses the plane.
    rig.pItem->BI::Update(plane.Collider(), M, T, 1.0f / 60.0f);
    ASSERT_EQ(rig.listener.hits.size(), 1u);
    EXPECT_NEAR(rig.listener.hits[0].position[0], 2.0f, 1e-4f);
    EXPECT_NEAR(rig.listener.hits[0].position[1], 3.0f, 1e-4f);
    // The contact at z = 0 has to be carried back to 10. The tolerance is a little over the radius
    // of 0.1, so either the sphere's centre or the touching point would pass.
    EXPECT_NEAR(rig.listener.hits[0].position[2], 10.0f, 0.11f);
}

TEST(S3DBulletItem, FadeOutThenDeletion) {
    BtRig rig;
    rig.pItem->SetReal(BS::propBulletLife, 0.1);
    rig.pItem->SetReal(BS::propBulletFadeout, 0.2);
    BI::Bullet* b = rig.Fire(0, 0, 0, 1, 0, 0);
    // The life of 0.1 ends within this step and the fade begins. The next step leaves the 0.2 s
    // fade half done, and the third completes it, which removes the bullet.
    rig.Step(nullptr, 0.1f);
    EXPECT_NE(b->nFlags & BI::bulletFading, 0u);
    rig.Step(nullptr, 0.1f);
    EXPECT_EQ(rig.pItem->GetBulletCount(), 1u);
    rig.Step(nullptr, 0.1f);
    EXPECT_EQ(rig.pItem->GetBulletCount(), 0u);
}

TEST(S3DBulletItem, RemovalFlagAndSharedObjectRelease) {
    struct Shared : BI::SharedObject {
        explicit Shared(bool* p) : pDeleted(p) {}
        ~Shared() override { *pDeleted = true; }
        bool* pDeleted;
    };
    bool bDeleted = false;
    // The test never deletes this object. Each bullet that carries it holds one reference, and the
    // last release destroys it, which the flag reports.
    auto* pShared = new Shared(&bDeleted);
    BtRig rig;
    const double p[3] = {0, 0, 0};
    const double v[3] = {1, 0, 0};
    BI::Bullet* a = rig.pItem->AddBullet(p, v, 1.0f, pShared);
    rig.pItem->AddBullet(p, v, 1.0f, pShared);
    rig.Fire(0, 0, 0, 1, 0, 0);
    // Two bullets carry the object and the creator adds no reference of its own, so the count is
    // exactly 2.
    EXPECT_EQ(pShared->GetRefCount(), 2);
    // Setting the flag removes nothing by itself; the next step does. One of the two references
    // goes with the bullet, so the object must still be alive after it.
    a->nFlags |= BI::bulletDelete;
    rig.Step(nullptr);
    EXPECT_EQ(rig.pItem->GetBulletCount(), 2u);
    // Bullets 2 and 3 remain. Filling the gap with the last bullet would put id 3 first, so this
    // checks that the later ones move up instead.
    EXPECT_EQ(rig.pItem->GetBullet(0)->nId, 2u);  // order kept
    EXPECT_FALSE(bDeleted);
    rig.pItem->ClearBullets();
    EXPECT_TRUE(bDeleted);
    // Deleting a null bullet is allowed and does nothing here.
    rig.pItem->DeleteBullet(nullptr);
}

// Records what the bullets enter besides adding it.
class BtRecordingCollision : public S3DCollision {
public:
    struct Entry {
        uint32_t kind;  // 0 sphere, else the primitive kind
        uint32_t vertices;
        float margin;
        uint64_t groups;
        float first[3];
    };
    // Margin and groups are read at the moment of the call, since they are state of the buffer
    // that the bullets set around each entry. The call then goes on to the base, so real shapes
    // exist for the sweep later.
    int AddSphere(const float* c, float r) override {
        entries.push_back({0, 1, m_margin, m_groups, {c[0], c[1], c[2]}});
        radius = r;
        return S3DCollision::AddSphere(c, r);
    }
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override {
        // Only the first position is kept, which for a track is the head.
        entries.push_back({nKind,
                           nVertices,
                           m_margin,
                           m_groups,
                           {pPositions[0].x, pPositions[0].y, pPositions[0].z}});
        return S3DCollision::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices, nVertices,
                                                     pPositions, pNormals, pTexCoords, pColors,
                                                     pIndices);
    }
    std::vector<Entry> entries;
    float radius = 0.0f;
};

TEST(S3DBulletItem, RenderCollisionEntersSpheresAndCapsuleChains) {
    BtRig rig;
    rig.pItem->SetBoolean(BS::propEnableCollision, true);
    rig.pItem->SetInteger(BS::propCollisionClasses, 8);
    rig.pItem->SetInteger(BS::propColliderTrackCount, 2);
    rig.Fire(0, 0, 0, 60, 0, 0);
    rig.Fire(0, 5, 0, 60, 0, 0);  // never moved, track count 0: a sphere
    for (int i = 0; i < 2; ++i) {
        // The flag is set again before each step, because one setting holds the bullet back for
        // one step only. Bullet 1 so stays at its firing point while bullet 0 builds up its track.
        rig.pItem->GetBullet(1)->nFlags |= BI::bulletMoved;
        rig.Step(nullptr);
    }
    ASSERT_EQ(rig.pItem->GetBullet(0)->nTrackCount, 2u);
    // The flag holds for a single pass: the first buffer gets the sphere alone, and the second
    // gets both bullets though nothing resets the flag in between.
    rig.pItem->GetBullet(0)->nFlags |= BI::bulletSkipCollisionOnce;
    BtRecordingCollision first;
    first.m_groups = 0x5;
    rig.pItem->BI::RenderCollision(nullptr, &first);
    ASSERT_EQ(first.entries.size(), 1u);  // the skipped one is out once
    EXPECT_EQ(first.entries[0].kind, 0u);
    EXPECT_EQ(first.entries[0].margin, 0.0f);
    // The collision classes are moved up to bit 21 and joined with the groups the buffer already
    // had, so the caller's 0x5 survives.
    EXPECT_EQ(first.entries[0].groups, (uint64_t(8) << 21) | 0x5);
    EXPECT_FLOAT_EQ(first.entries[0].first[1], 5.0f);
    EXPECT_FLOAT_EQ(first.radius, 0.1f);
    ASSERT_EQ(first.GetShapes().size(), 1u);
    BtRecordingCollision second;
    rig.pItem->BI::RenderCollision(nullptr, &second);
    ASSERT_EQ(second.entries.size(), 2u);
    // a line strip of the head and the previous point with the line radius
    EXPECT_EQ(second.entries[0].kind, 3u);
    EXPECT_EQ(second.entries[0].vertices, 2u);
    // A strip has no radius argument and carries its thickness in the margin. A sphere gets its
    // radius directly, so its margin is 0; a margin left over from the strip would thicken it.
    EXPECT_FLOAT_EQ(second.entries[0].margin, 0.1f);
    EXPECT_FLOAT_EQ(second.entries[0].first[0], 2.0f);
    EXPECT_EQ(second.entries[1].kind, 0u);
    EXPECT_EQ(second.entries[1].margin, 0.0f);
    // the strip is a capsule of the line radius from (1, 0, 0) to (2, 0, 0)
    ASSERT_EQ(second.GetShapes().size(), 2u);
    EXPECT_EQ(second.GetShapes()[0]->kind, S3DCollision::shapeLineStrip);
    const double across[2][3] = {{1.5, 1, 0}, {1.5, -1, 0}};
    S3DCollisionContact c;
    // The query has to include the class that the bullets were entered with, 8 moved up to bit 21.
    c.m_includeGroups = uint64_t(8) << 21;
    ASSERT_TRUE(second.FindSweptSphereContact(across[0], across[1], 0.0f, &c));
    // A point moving down from y = 1 meets the capsule at y = 0.1, so it has travelled 0.9. A
    // strip without its thickness would give 1.0.
    EXPECT_NEAR(c.m_distance, 0.9f, 1e-5f);
    EXPECT_EQ(c.m_shape, second.GetShapes()[0]);
    // nothing without enable_collision
    rig.pItem->SetBoolean(BS::propEnableCollision, false);
    BtRecordingCollision third;
    rig.pItem->BI::RenderCollision(nullptr, &third);
    EXPECT_TRUE(third.entries.empty());
}

// A holder whose records run out after a number of bullets.
class BtScarceBullets : public BS {
public:
    // After two records the counter keeps falling below zero, so every later request fails too,
    // including the single AddBullet in the test.
    BI::Bullet* NewBullet() override { return nLeft-- > 0 ? BS::NewBullet() : nullptr; }
    int nLeft = 2;
};

TEST(S3DBulletItem, RecordsThatCannotBeMadeGiveNoBullet) {
    BtScarceBullets holder;
    BtRecorder listener;
    holder.AddListener(&listener);
    const double p[4][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const double v[4][3] = {};
    // Four bullets are asked for and two can be made. The batch keeps those two and tells the
    // listener of them alone; the two null arrays are optional.
    holder.AddBullets(p, v, nullptr, nullptr, 4);
    EXPECT_EQ(holder.GetBulletCount(), 2u);
    EXPECT_EQ(listener.nAdded, 2);
    EXPECT_EQ(holder.AddBullet(p[0], v[0], 1.0f, nullptr), nullptr);
    // A step after the failed requests must find no empty entries in the list. The 0.1 s is well
    // under the default life of 2 s, so both bullets remain.
    holder.BI::Update(nullptr, nullptr, nullptr, 0.1f);
    EXPECT_EQ(holder.GetBulletCount(), 2u);
}

TEST(S3DBulletItem, LiveBulletsStopAtTheLimit) {
    S3DBulletItemSerializer item;
    // Lowers the limit for this item so that a hundred bullets are enough to reach it.
    item.m_nLiveLimit = 100;
    const double p[3] = {0, 0, 0};
    const double v[3] = {1, 0, 0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(item.AddBullet(p, v, 1.0f, nullptr), nullptr) << i;
    }
    EXPECT_EQ(item.AddBullet(p, v, 1.0f, nullptr), nullptr);
    const double ps[2][3] = {};
    const double vs[2][3] = {};
    // The batch call obeys the same limit as the single one, and at the limit it adds nothing.
    item.AddBullets(ps, vs, nullptr, nullptr, 2);
    EXPECT_EQ(item.GetBulletCount(), 100u);
}

// A bumpy 20 x 20 mesh, for ours and for Bullet's sweeps.
struct BtTerrain {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    S3DCollision buffer;
    BtTerrain() {
        constexpr int kSide = 20;
        for (int j = 0; j <= kSide; ++j) {
            for (int i = 0; i <= kSide; ++i) {
                vertices.push_back(
                    {float(i), float(j), 0.8f * std::sin(i * 0.4f) * std::cos(j * 0.3f), 1.0f});
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                // The corners are a (i, j), b (i + 1, j), c (i, j + 1) and d (i + 1, j + 1), in
                // rows of 21 vertices. For i = 2, j = 1 they are 23, 24, 44 and 45. Both triangles
                // share the diagonal from a to d, which HeightAt relies on.
                const uint32_t a = j * (kSide + 1) + i, b = a + 1, c = a + kSide + 1, d = c + 1;
                indices.insert(indices.end(), {a, b, d, a, d, c});
            }
        }
        buffer.AddIndexedTriangleList(nullptr, 0, uint32_t(indices.size() / 3),
                                      uint32_t(vertices.size()), vertices.data(), nullptr, nullptr,
                                      nullptr, indices.data());
    }
    // The mesh's height under (x, y).
    float HeightAt(float x, float y) const {
        // Clamped to 0..19 so that the corner at i + 1 or j + 1 is at most 20, the last vertex of
        // a row or column.
        const int i = std::min(19, std::max(0, int(std::floor(x))));
        const int j = std::min(19, std::max(0, int(std::floor(y))));
        const float fx = x - float(i);
        const float fy = y - float(j);
        auto z = [this](int ii, int jj) { return vertices[size_t(jj) * 21 + size_t(ii)].z; };
        // The diagonal splits the cell where fx = fy; below it lies triangle a, b, d. For fx =
        // 0.75 and fy = 0.25 the height is a's plus 0.75 of the rise from a to b plus 0.25 of the
        // rise from b to d, exactly on that triangle's plane.
        if (fx >= fy) {
            return z(i, j) + fx * (z(i + 1, j) - z(i, j)) + fy * (z(i + 1, j + 1) - z(i + 1, j));
        }
        // Above the diagonal the way goes from a to c and then to d, for triangle a, d, c.
        // Changing how the cells are split means changing both branches.
        return z(i, j) + fy * (z(i, j + 1) - z(i, j)) + fx * (z(i + 1, j + 1) - z(i, j + 1));
    }
};

// Bullet's answers for one sweep of a sphere of radius 0.1: the swept
// sphere (convexSweepTest) and the centre line (rayTest, with the triangle
// it crossed).
struct BtReference {
    bool bSweepHit = false;
    bool bRayHit = false;
    int nRayTriangle = -1;
    double rRayDistance = 0.0;
    // Set only when bRayHit is true; a default btVector3 is left uninitialised.
    btVector3 rayPoint;
};

struct BtTriangleRay : btCollisionWorld::ClosestRayResultCallback {
    using ClosestRayResultCallback::ClosestRayResultCallback;
    int nTriangle = -1;
    // Bullet calls this for each hit closer than the best so far, so the triangle kept at the end
    // belongs to the nearest hit. The base call must stay, as it stores the fraction by which
    // later hits are judged.
    btScalar addSingleResult(btCollisionWorld::LocalRayResult& r, bool bWorld) override {
        nTriangle = r.m_localShapeInfo != nullptr ? r.m_localShapeInfo->m_triangleIndex : -1;
        return ClosestRayResultCallback::addSingleResult(r, bWorld);
    }
};

struct BtWorld {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher{&config};
    btDbvtBroadphase broadphase;
    // The world keeps pointers to the three members above it, so they have to be declared first:
    // they are then built before it and destroyed after it.
    btCollisionWorld world{&dispatcher, &broadphase, &config};
    btSphereShape sphere{0.1f};

    BtReference Sweep(const double* P, const double* E) {
        btTransform from, to;
        from.setIdentity();
        to.setIdentity();
        from.setOrigin(btVector3(btScalar(P[0]), btScalar(P[1]), btScalar(P[2])));
        to.setOrigin(btVector3(btScalar(E[0]), btScalar(E[1]), btScalar(E[2])));
        btCollisionWorld::ClosestConvexResultCallback sweep(from.getOrigin(), to.getOrigin());
        world.convexSweepTest(&sphere, from, to, sweep);
        BtTriangleRay ray(from.getOrigin(), to.getOrigin());
        world.rayTest(from.getOrigin(), to.getOrigin(), ray);
        BtReference out;
        out.bSweepHit = sweep.hasHit();
        out.bRayHit = ray.hasHit();
        if (out.bRayHit) {
            out.nRayTriangle = ray.nTriangle;
            // Bullet gives the hit as a fraction of the path, while our contact holds a distance.
            // A fraction of 0.25 on a path of length 2 becomes 0.5.
            out.rRayDistance =
                (to.getOrigin() - from.getOrigin()).length() * ray.m_closestHitFraction;
            out.rayPoint = ray.m_hitPointWorld;
        }
        return out;
    }
};

// Ours beside Bullet over random shots and lasers at a bumpy mesh. Our mesh
// sweep is the sphere's centre crossing the surface, each triangle widened
// sideways by the radius (its angles at B and C opened), so:
// - a miss of Bullet's swept sphere is our miss, and a hit of Bullet's
//   centre line is our hit, no farther along than Bullet's;
// - where we hit the triangle Bullet's centre line crossed, the hit points
//   agree within 1e-4;
// - otherwise the centre crossed the widened rim of a neighbour first: our
//   point lies on that triangle's plane, outside each of its edges by at
//   most the radius over the smaller sine at B and C (or cos 45, if less);
// - Bullet's sphere touching the surface while its centre does not reach
//   it within the path is our miss unless a rim was crossed.
TEST(S3DBulletItem, HitsAgreeWithBulletConvexSweep) {
    BtTerrain terrain;
    std::vector<btScalar> points;
    for (const auto& v : terrain.vertices) {
        points.insert(points.end(), {v.x, v.y, v.z});
    }
    std::vector<int> triangles(terrain.indices.begin(), terrain.indices.end());
    // The array refers to the point and index vectors without copying them, so both must stay
    // alive and unchanged for as long as the shape is used.
    btTriangleIndexVertexArray array(int(triangles.size() / 3), triangles.data(),
                                     3 * int(sizeof(int)), int(terrain.vertices.size()),
                                     points.data(), 3 * int(sizeof(btScalar)));
    btBvhTriangleMeshShape shape(&array, true);
    // A margin would thicken Bullet's mesh and shift its contacts away from the bare triangles
    // that ours is compared with.
    shape.setMargin(0);
    BtWorld bt;
    btCollisionObject object;
    object.setCollisionShape(&shape);
    bt.world.addCollisionObject(&object);
    bt.world.updateAabbs();
    auto vertex = [&terrain](size_t nTriangle, int k) {
        const S3DFloatVector4& v = terrain.vertices[terrain.indices[nTriangle * 3 + size_t(k)]];
        return btVector3(v.x, v.y, v.z);
    };
    uint32_t x = 777;
    // A fixed seed and wrapping 32-bit arithmetic give the same shots on every run, so the number
    // printed on a failure finds its shot again. The top 24 bits divided by 2^24 lie in [0, 1), so
    // the result stays below hi apart from rounding.
    auto draw = [&x](double lo, double hi) {
        x = x * 1664525u + 1013904223u;
        return lo + (hi - lo) * double(x >> 8) / 16777216.0;
    };
    int nSame = 0;
    int nRim = 0;
    int nGraze = 0;
    int nMisses = 0;
    for (int n = 0; n < 1200; ++n) {
        const bool bLaser = (n & 1) != 0;
        // Braces evaluate their entries from left to right, so the order of the draws is fixed. In
        // a function's argument list it would not be.
        const double P[3] = {draw(2, 18), draw(2, 18), draw(1.0, 3.0)};
        const double V[3] = {draw(-30, 30), draw(-30, 30), draw(-150, -20)};
        BtRig rig;
        rig.pItem->SetBoolean(BS::propEnableCollider, true);
        // Without point tests a hit can come only from the sweep, which is the part compared here.
        rig.pItem->SetInteger(BS::propColliderTrackCount, 0);
        rig.pItem->SetBoolean(BS::propEnableLaser, bLaser);
        rig.pItem->SetReal(BS::propBeamMaxLength, 2.0);
        rig.Fire(P[0], P[1], P[2], V[0], V[1], V[2]);
        rig.Step(terrain.buffer.GetCollider());
        // the segment the step swept
        double E[3];
        const double len = std::sqrt(V[0] * V[0] + V[1] * V[1] + V[2] * V[2]);
        for (int k = 0; k < 3; ++k) {
            // Must repeat how the step finds its end point: a shot's head is rounded to float, a
            // laser's is not. A different end would make the direct query below disagree with the
            // listener in close cases.
            E[k] = bLaser ? P[k] + V[k] / len * 2.0 : double(float(P[k] + V[k] / 60.0));
        }
        const double L = std::sqrt((E[0] - P[0]) * (E[0] - P[0]) + (E[1] - P[1]) * (E[1] - P[1]) +
                                   (E[2] - P[2]) * (E[2] - P[2]));
        S3DCollisionContact c;
        // The distance goes in as the length of the path and comes out as the distance to the hit.
        c.m_distance = float(L);
        const bool bOurs = terrain.buffer.GetCollider()->FindSweptSphereContact(P, E, 0.1f, &c);
        // The same sweep is asked of the collider directly, so a mismatch here points at the
        // bullet item and not at the geometry. The contact also supplies the triangle number,
        // which the listener does not record.
        ASSERT_EQ(!rig.listener.hits.empty(), bOurs) << n;
        const BtReference ref = bt.Sweep(P, E);
        if (!ref.bSweepHit) {
            EXPECT_FALSE(bOurs) << n;
            // The centre line lies inside the swept sphere, so a ray hit without a sweep hit would
            // mean that the reference contradicts itself.
            EXPECT_FALSE(ref.bRayHit) << n;
            ++nMisses;
            continue;
        }
        if (ref.bRayHit) {
            ASSERT_TRUE(bOurs) << n;
            // The widened triangles contain the real ones, so ours may be met earlier but not
            // later; the 1e-4 allows for rounding.
            EXPECT_LE(c.m_distance, ref.rRayDistance + 1e-4) << n;
        }
        if (!bOurs) {
            // the sphere touches, its centre stops short of the surface
            EXPECT_GT(E[2], terrain.HeightAt(float(E[0]), float(E[1]))) << n;
            ++nGraze;
            continue;
        }
        const BtHit& h = rig.listener.hits[0];
        const btVector3 q(h.position[0], h.position[1], h.position[2]);
        EXPECT_LT((q - btVector3(c.m_point[0], c.m_point[1], c.m_point[2])).length(), 1e-5) << n;
        // Points are compared only when both sides name the same triangle. Our mesh and Bullet's
        // are built from one index list, so the numbers match.
        if (ref.bRayHit && int(c.m_primitive) == ref.nRayTriangle) {
            EXPECT_LT((q - ref.rayPoint).length(), 1e-4) << n;
            ++nSame;
            continue;
        }
        ++nRim;
        const btVector3 a = vertex(c.m_primitive, 0);
        const btVector3 b = vertex(c.m_primitive, 1);
        const btVector3 d = vertex(c.m_primitive, 2);
        const btVector3 N = (b - a).cross(d - a).normalized();
        EXPECT_NEAR((q - a).dot(N), 0.0, 1e-4) << n;
        // the smaller sine of the two angles beside the longest edge
        double rSine = 1.0;
        for (int k = 0; k < 3; ++k) {
            const btVector3 v[3] = {a, b, d};
            const btVector3 e1 = (v[(k + 1) % 3] - v[k]).normalized();
            const btVector3 e2 = (v[(k + 2) % 3] - v[k]).normalized();
            // For unit vectors the length of the cross product is the sine of the angle between
            // them. A right angle has sine 1 and cannot lower the minimum, while an obtuse one has
            // to be left out because its sine could be small.
            if (e1.dot(e2) > -1e-6) {  // not the obtuse or right angle
                rSine = std::min(rSine, double(e1.cross(e2).length()));
            }
        }
        // A smaller sine of 0.5 allows a rim of 0.1 / 0.5 = 0.2. For sines above about 0.707 the
        // cap takes over and the rim is about 0.141.
        const double rRim = 0.1 / std::min(rSine, std::sqrt(0.5)) + 1e-4;
        const btVector3 v[3] = {a, b, d};
        for (int k = 0; k < 3; ++k) {
            // outside the edge's line by at most the rim
            btVector3 out = (v[(k + 1) % 3] - v[k]).cross(N).normalized();
            // Which side the cross product points to depends on the winding. The third vertex is
            // always on the inner side, so a positive product with it means that the direction has
            // to be turned round.
            if (out.dot(v[(k + 2) % 3] - v[k]) > 0) {
                out = -out;
            }
            // The distance is signed and negative inside the edge, so points within the triangle
            // pass as well.
            EXPECT_LE(out.dot(q - v[k]), rRim) << n << " edge " << k;
        }
    }
    // Each outcome must occur often enough; otherwise a change in the random shots could leave one
    // of the branches above untested while the test still passed.
    EXPECT_GT(nSame, 150);
    EXPECT_GT(nRim, 30);
    EXPECT_GT(nGraze, 5);
    EXPECT_GT(nMisses, 150);
}

// Static spheres: our sweep is the true swept sphere, so hit or miss agrees
// with Bullet's and the centres at contact agree to Bullet's own stopping
// gap (it ends its cast once the shapes are within 0.001). Starts that
// already touch a sphere are left out: Bullet reports no hit for them.
TEST(S3DBulletItem, SphereSweepsAgreeWithBulletConvexSweep) {
    S3DCollision buffer;
    BtWorld bt;
    std::vector<std::unique_ptr<btSphereShape>> shapes;
    std::vector<std::unique_ptr<btCollisionObject>> objects;
    std::vector<std::pair<btVector3, double>> spheres;
    uint32_t x = 99;
    auto draw = [&x](double lo, double hi) {
        x = x * 1664525u + 1013904223u;
        return lo + (hi - lo) * double(x >> 8) / 16777216.0;
    };
    for (int i = 0; i < 12; ++i) {
        // The centre and radius are rounded to float once and given to both sides, so the two
        // worlds hold the same spheres.
        const float c[3] = {float(draw(0, 10)), float(draw(0, 10)), float(draw(0, 10))};
        const float r = float(draw(0.3, 1.0));
        ASSERT_EQ(buffer.AddSphere(c, r), 0);
        shapes.push_back(std::make_unique<btSphereShape>(r));
        objects.push_back(std::make_unique<btCollisionObject>());
        btTransform t;
        t.setIdentity();
        t.setOrigin(btVector3(c[0], c[1], c[2]));
        objects.back()->setWorldTransform(t);
        // The object keeps a bare pointer to the shape. Holding the shapes by unique_ptr keeps
        // their addresses fixed while the vector grows.
        objects.back()->setCollisionShape(shapes.back().get());
        bt.world.addCollisionObject(objects.back().get());
        spheres.push_back({t.getOrigin(), double(r)});
    }
    bt.world.updateAabbs();
    int nHits = 0;
    int nMisses = 0;
    for (int n = 0; n < 3000; ++n) {
        const double P[3] = {draw(-1, 11), draw(-1, 11), draw(-1, 11)};
        const double E[3] = {P[0] + draw(-3, 3), P[1] + draw(-3, 3), P[2] + draw(-3, 3)};
        const btVector3 start{btScalar(P[0]), btScalar(P[1]), btScalar(P[2])};
        if (std::any_of(spheres.begin(), spheres.end(), [&](const auto& s) {
                // The two spheres touch when their centres are a radius plus 0.1 apart. The extra
                // 0.001 also leaves out starts within the gap at which Bullet ends its cast.
                return (s.first - start).length() < s.second + 0.1 + 1e-3;
            })) {
            continue;
        }
        S3DCollisionContact c;
        const bool bOurs = buffer.GetCollider()->FindSweptSphereContact(P, E, 0.1f, &c);
        btTransform from, to;
        from.setIdentity();
        to.setIdentity();
        from.setOrigin(start);
        to.setOrigin(btVector3(btScalar(E[0]), btScalar(E[1]), btScalar(E[2])));
        btCollisionWorld::ClosestConvexResultCallback sweep(from.getOrigin(), to.getOrigin());
        bt.world.convexSweepTest(&bt.sphere, from, to, sweep);
        // An ASSERT, because a disagreement here leaves no pair of contact points to compare.
        ASSERT_EQ(bOurs, sweep.hasHit()) << n;
        if (!bOurs) {
            ++nMisses;
            continue;
        }
        ++nHits;
        // The fraction of the path gives the sphere's centre at contact, which is what m_point
        // holds for a sweep, and not the point where the surfaces meet.
        const btVector3 centre = from.getOrigin().lerp(to.getOrigin(), sweep.m_closestHitFraction);
        // Wider than the 0.001 gap, since on a glancing path the centre travels farther than the
        // gap itself while closing it.
        EXPECT_LT((centre - btVector3(c.m_point[0], c.m_point[1], c.m_point[2])).length(), 5e-3)
            << n;
    }
    // Both outcomes must be well represented, as starts too close to a sphere are skipped and do
    // not count towards either.
    EXPECT_GT(nHits, 100);
    EXPECT_GT(nMisses, 100);
}

}  // namespace
}  // namespace MirelGL
