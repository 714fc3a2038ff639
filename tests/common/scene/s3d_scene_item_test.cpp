/*
 * Checks how a scene item places, locks, draws and saves itself, alone and inside spaces. The
 * tests write the public fields of items and spaces directly, then compare what the item computes:
 * world and relative transforms, the calls logged by a recording context, the events logged by a
 * listener, or the bytes put into a memory file. An item reaches its space through two references,
 * the owner and the frame parent; the owner decides which lock it uses, and the frame parent with
 * its offset decides its world transform. Without a living space the item falls back to its own
 * transform and to the process-wide mutex. Spaces, scenes and items are mostly stack objects, so
 * the order of declaration and the explicit removals decide what is still linked when something is
 * destroyed.
 */
#include "common/scene/s3d_scene_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_test_memory_file.h"
#include "platform/thread/thread_local_slot.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// A memory file that also keeps the size of every write.
class WriteSizesFile : public s_test::MemoryFile {
public:
    std::vector<uint32_t> m_writes;
    // The size is noted before the base class runs, so a write that the base turns down would be
    // counted too. The result passed back is the base's.
    uint32_t Write(const void* p, uint32_t n) override {
        m_writes.push_back(n);
        return s_test::MemoryFile::Write(p, n);
    }
};

// A space placed by a rotation, scale and position.
void PlaceSpace(S3DScene::Space& space, const S3DMatrix& m, const S3DVector& p) {
    space.m_matrix = m;
    space.m_position = p;
}

}  // namespace

TEST(S3DSceneItem, ClassRecordAndFactory) {
    uint32_t nCount = 0;
    const VSLRuntimeClass* const* ppClasses = s3dLinkSceneClasses(&nCount);
    // Must hold before going on, because the next lines read entries 0 and 1 of the table.
    ASSERT_GE(nCount, 2u);
    EXPECT_EQ(ppClasses[0], &S3DScene::Item::m_RuntimeClass);
    EXPECT_EQ(ppClasses[1], &S3DScene::Space::m_RuntimeClass);
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DScene::Item");
    ASSERT_NE(pObject, nullptr);
    auto* pItem = vslDynamicCast<S3DScene::Item>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetClassName(), "MirelGL::S3DScene::Item");
    // Walks the inheritance chain from the item up to the root class. The cast must give back the
    // item's own address for each class, so these bases have to start at the same address as the
    // item; a base placed at an offset would fail here.
    for (const VSLRuntimeClass* pClass :
         {&S3DScene::Item::m_RuntimeClass, &S3DPhysicsScene::Object::m_RuntimeClass,
          &MGLObject::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(pItem->IsKindOf(pClass)) << pClass->m_pszClassName;
        EXPECT_EQ(pItem->DynamicCast(pClass), static_cast<void*>(pItem)) << pClass->m_pszClassName;
    }
    EXPECT_FALSE(pItem->IsKindOf(&S3DScene::Space::m_RuntimeClass));
    EXPECT_EQ(pItem->DynamicCast(&S3DScene::Space::m_RuntimeClass), nullptr);
    EXPECT_EQ(pItem->PhysicsQuery(), nullptr);
    EXPECT_EQ(pItem->Duplicate(), nullptr);
    EXPECT_EQ(pItem->Reset(), 0);
    // the defaults
    EXPECT_TRUE(pItem->m_info.m_matrix.IsIdentity());
    EXPECT_EQ(pItem->m_info.m_colorMul, 0xFFFFFFu);
    EXPECT_EQ(pItem->m_drawLayer, 9);
    // Bit 1 is visibility: DrawCallSequence shows that an item with flags 0 draws nothing, so a
    // new item is drawable as it stands. Its default layer 9 is the one the table calls
    // static_item1.
    EXPECT_EQ(pItem->m_flags, 1u);
    EXPECT_EQ(pItem->m_drawLayerMask, 0u);
    delete pItem;
}

TEST(S3DSceneItem, DrawLayerTable) {
    EXPECT_EQ(s3dFindDrawLayer(u"camera"), 0);
    EXPECT_EQ(s3dFindDrawLayer(u"static_item1"), 9);
    EXPECT_EQ(s3dFindDrawLayer(u"layered_space"), 15);
    EXPECT_EQ(s3dFindDrawLayer(u"end_frame"), 20);
    // The lookup compares whole names and respects case: neither a different capital nor a mere
    // prefix matches. A miss and a null name both give -1, so the result has to be checked before
    // it is used as an index or a shift count.
    EXPECT_EQ(s3dFindDrawLayer(u"Camera"), -1);
    EXPECT_EQ(s3dFindDrawLayer(u"camer"), -1);
    EXPECT_EQ(s3dFindDrawLayer(nullptr), -1);
    // A layer's bit is 1 shifted left by its index: 1 << 12 = 0x1000.
    EXPECT_EQ(s3dDrawLayerBit(12), 0x1000u);
}

TEST(S3DSceneItem, NewItemOutsideAnySpace) {
    S3DScene::Item item;
    item.m_info.m_matrix = RotationMatrix({1, 2, 3}, 0.7, 2.0);
    item.m_info.m_position = {4, 5, 6};
    S3DMatrix m;
    S3DVector p;
    item.GetWorldTransform(m, p);
    // Tolerance 0: with no space to compose with, the local values must come back bit for bit
    // equal in value, without a round of arithmetic on them.
    EXPECT_TRUE(MatrixNear(m, item.m_info.m_matrix, 0));
    EXPECT_TRUE(VectorNear(p, item.m_info.m_position, 0));
    // the process-wide mutex serves the lock
    EXPECT_EQ(item.GetLockDepth(), 0);
    ASSERT_EQ(item.Lock(-1), 0);
    EXPECT_EQ(SSystem::g_mutexGlobal->GetOwnerThreadId(), Platform::GetCurrentThreadId());
    // The same thread may lock again without blocking. Each lock needs its own unlock, so the
    // depth goes 1, 2, then 1 and 0 below.
    ASSERT_EQ(item.Lock(-1), 0);
    EXPECT_EQ(item.GetLockDepth(), 2);
    // Starts at a value the call cannot be expected to return, so the check fails if the thread
    // does not store a result. The depth is that of the calling thread: the other thread sees 0
    // while this one holds the lock twice.
    int nOtherDepth = -1;
    std::thread([&] { nOtherDepth = item.GetLockDepth(); }).join();
    EXPECT_EQ(nOtherDepth, 0);
    EXPECT_EQ(item.Unlock(), 0);
    EXPECT_EQ(item.GetLockDepth(), 1);
    EXPECT_EQ(item.Unlock(), 0);
    EXPECT_EQ(item.GetLockDepth(), 0);
}

TEST(S3DSceneItem, ComposesWithItsSpace) {
    S3DScene::Space space;
    const S3DMatrix ms = RotationMatrix({0, 0, 1}, M_PI / 2, 2.0);
    PlaceSpace(space, ms, {10, 0, 0});
    S3DScene::Item item;
    space.AddItem(&item);
    EXPECT_EQ(item.GetOwnerSpace(), &space);
    // Adding an item to a space sets both references; the frame parent differs from the owner only
    // after it is set separately.
    EXPECT_EQ(item.GetFrameParentSpace(), &space);
    item.m_info.m_position = {1, 0, 0};
    item.m_info.m_matrix = RotationMatrix({1, 0, 0}, 0.3);
    S3DMatrix m;
    S3DVector p;
    item.GetWorldTransform(m, p);
    // The space's matrix stands on the left, so the item's own rotation is applied first. Swapping
    // the factors would give another matrix here, since the two rotations have different axes.
    EXPECT_TRUE(MatrixNear(m, ms * item.m_info.m_matrix, 1e-15));
    // (a quarter turn about z, doubled: x goes to 2y)
    EXPECT_TRUE(VectorNear(p, {10, 2, 0}, 1e-12));
    S3DVector wp;
    EXPECT_TRUE(VectorNear(item.GetWorldPosition(wp), {10, 2, 0}, 1e-12));
    // Removal has to clear both references in the item as well as the list in the space.
    space.RemoveAllItems();
    EXPECT_EQ(item.GetOwnerSpace(), nullptr);
    EXPECT_EQ(item.GetFrameParentSpace(), nullptr);
    EXPECT_TRUE(space.m_items.GetLength() == 0);
}

TEST(S3DSceneItem, AbsoluteFlagsGiveTheLocalTransform) {
    S3DScene::Space space;
    PlaceSpace(space, RotationMatrix({0, 1, 0}, 0.9, 3.0), {1, 2, 3});
    // Any of the bits 0x10, 0x20 and 0x40 makes the world transform equal the local one. For
    // setting a position 0x10 wins over the other two, which is why 0x70 behaves like 0x10.
    const struct {
        uint32_t nFlags;
        bool bSetThroughFrame;  // SetWorldPosition goes through the frame
    } cases[] = {{0x10, false}, {0x20, true}, {0x40, true}, {0x70, false}};
    for (const auto& c : cases) {
        S3DScene::Item item;
        space.AddItem(&item);
        item.m_flags = 1 | c.nFlags;
        item.m_info.m_matrix = RotationMatrix({1, 1, 0}, 0.4);
        item.m_info.m_position = {7, 8, 9};
        S3DMatrix m;
        S3DVector p;
        item.GetWorldTransform(m, p);
        EXPECT_TRUE(MatrixNear(m, item.m_info.m_matrix, 0)) << c.nFlags;
        EXPECT_TRUE(VectorNear(p, {7, 8, 9}, 0)) << c.nFlags;
        // Setting the world position: straight for 0x10; through the frame
        // for the camera bits alone, so the world position read back is the
        // local one, not the one set.
        item.SetWorldPosition({-1, -2, -3});
        S3DVector w;
        item.GetWorldPosition(w);
        if (c.bSetThroughFrame) {
            EXPECT_TRUE(VectorNear(w, item.m_info.m_position, 0)) << c.nFlags;
            // Going through the frame subtracts the space's position and undoes its rotation and
            // its scale of 3. The rotation is about y, so y is stored as (-2 - 2) / 3 = -1.33,
            // while reading ignores the space and returns that instead of -2.
            EXPECT_FALSE(VectorNear(w, {-1, -2, -3}, 1e-6)) << c.nFlags;
        } else {
            EXPECT_TRUE(VectorNear(w, {-1, -2, -3}, 0)) << c.nFlags;
        }
        space.RemoveAllItems();
    }
}

TEST(S3DSceneItem, SetWorldPositionAndOrientationRoundTrip) {
    S3DScene::Space outer;
    S3DScene::Space inner;
    PlaceSpace(outer, RotationMatrix({1, -2, 0.5}, 1.1, 0.7), {3, -4, 5});
    PlaceSpace(inner, RotationMatrix({0.2, 1, 3}, -2.0, 1.9), {-1, 6, 2});
    // Two nested spaces with different axes and scales, plus a frame offset on the item, so the
    // setters must invert the whole chain; an inverse that skipped one link or took them in the
    // wrong order would miss the targets.
    outer.AddSpace(&inner);
    S3DScene::Item item;
    inner.AddItem(&item);
    item.m_frameMatrix = RotationMatrix({3, 1, 1}, 0.25);
    item.m_framePosition = {0.5, 0.25, -2};
    const S3DVector targets[] = {{0, 0, 0}, {1e3, -2e3, 5}, {-0.125, 7, 1e-3}};
    for (const S3DVector& t : targets) {
        item.SetWorldPosition(t);
        S3DVector w;
        // The allowed error grows with the size of the target, as rounding does: for {1e3, -2e3,
        // 5} the length is about 2236, which allows about 2.2e-9.
        EXPECT_TRUE(VectorNear(item.GetWorldPosition(w), t, 1e-12 * (1 + t.Length())));
    }
    const S3DFloatQuaternion quaternions[] = {{1, 0, 0, 0},
                                              {0.5f, 0.5f, 0.5f, 0.5f},
                                              {0.0f, 0.6f, 0.8f, 0.0f},
                                              {0.8f, 0.0f, 0.0f, -0.6f}};
    for (const S3DFloatQuaternion& q : quaternions) {
        item.SetWorldOrientation(q);
        S3DMatrix m;
        S3DVector p;
        item.GetWorldTransform(m, p);
        S3DMatrix r;
        S3DQuaternion(q.w, q.x, q.y, q.z).GetMatrix(r);
        // The expected matrix is a rotation without scale, although the spaces scale by 0.7 * 1.9
        // = 1.33. Setting the orientation therefore replaces the item's matrix by one that also
        // cancels the scale of its parents.
        EXPECT_TRUE(MatrixNear(m, r, 1e-12));
        S3DFloatQuaternion back;
        item.GetWorldOrientation(back);
        // the same rotation (q or -q), at float precision
        const float rDot = back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z;
        // The dot product of two unit quaternions is 1 or -1 only when they stand for the same
        // rotation, so its absolute value covers both signs.
        EXPECT_NEAR(std::fabs(rDot), 1.0f, 1e-5f);
    }
}

TEST(S3DSceneItem, SingularFrameLeavesTheStateAlone) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    S3DMatrix flat;
    // A zero on the diagonal squeezes space onto a plane, so the determinant is 0 and there is no
    // inverse.
    flat.m[2][2] = 0.0;
    S3DMatrix nonFinite;
    // A NaN needs its own case: it compares unequal to everything, so a plain test of the
    // determinant against 0 would let it through and spread it into the item.
    nonFinite.m[0][1] = kNaN;
    for (const S3DMatrix& bad : {flat, nonFinite}) {
        S3DScene::Space space;
        space.m_matrix = bad;
        S3DScene::Item item;
        space.AddItem(&item);
        item.m_info.m_position = {1, 2, 3};
        item.m_info.m_matrix = RotationMatrix({0, 0, 1}, 0.5);
        const S3DMatrix before = item.m_info.m_matrix;
        // Both setters need the inverse of the frame. Without one they must leave the item as it
        // was, not store a half-computed or non-finite transform.
        item.SetWorldPosition({5, 5, 5});
        item.SetWorldOrientation({0.5f, 0.5f, 0.5f, 0.5f});
        EXPECT_TRUE(VectorNear(item.m_info.m_position, {1, 2, 3}, 0));
        EXPECT_TRUE(MatrixNear(item.m_info.m_matrix, before, 0));
        // keeping the world transform under a singular new parent: unchanged
        S3DScene::Space good;
        S3DScene::Item other;
        good.AddItem(&other);
        other.m_frameMatrix = RotationMatrix({1, 0, 0}, 0.1);
        // Keeping the world transform needs the inverse of the new parent. The change is turned
        // down as a whole: the parent reference and the offset both stay, since switching only one
        // of them would move the item.
        other.SetFrameParentKeepingWorldTransform(&space);
        EXPECT_EQ(other.GetFrameParentSpace(), &good);
        EXPECT_TRUE(MatrixNear(other.m_frameMatrix, RotationMatrix({1, 0, 0}, 0.1), 0));
        // the relative transform to a singular frame uses the identity
        S3DMatrix m;
        S3DVector p;
        other.GetRelativeTransform(m, p, bad, {1, 1, 1});
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_TRUE(std::isfinite(m.m[r][c]));
            }
        }
        // Only the matrix of the reference frame is replaced by the identity; its position still
        // counts. The item sits at the origin, so the result is 0 - 1 = -1 on each axis.
        EXPECT_TRUE(VectorNear(p, {-1, -1, -1}, 0));
        good.RemoveAllItems();
        space.RemoveAllItems();
    }
}

TEST(S3DSceneItem, SetFrameParentKeepingWorldTransform) {
    S3DScene::Space owner;
    S3DScene::Space turned;
    PlaceSpace(owner, RotationMatrix({0, 1, 0}, 0.3), {1, 0, 0});
    PlaceSpace(turned, RotationMatrix({1, 2, 3}, 1.3, 0.5), {4, -2, 7});
    S3DScene::Item item;
    owner.AddItem(&item);
    item.m_info.m_matrix = RotationMatrix({0, 0, 1}, 0.2);
    item.m_info.m_position = {2, 3, 4};
    S3DMatrix m0;
    S3DVector p0;
    item.GetWorldTransform(m0, p0);

    // to a rotated and translated space: the world transform stays
    item.SetFrameParentKeepingWorldTransform(&turned);
    EXPECT_EQ(item.GetFrameParentSpace(), &turned);
    S3DMatrix m;
    S3DVector p;
    item.GetWorldTransform(m, p);
    EXPECT_TRUE(MatrixNear(m, m0, 1e-12));
    EXPECT_TRUE(VectorNear(p, p0, 1e-12));

    // to the same parent: nothing changes
    const S3DMatrix frameMatrix = item.m_frameMatrix;
    const S3DVector framePosition = item.m_framePosition;
    item.SetFrameParentKeepingWorldTransform(&turned);
    // Tolerance 0 because nothing may be recomputed: working the offset out again would add a
    // little rounding on each repeated call, and the item would drift.
    EXPECT_TRUE(MatrixNear(item.m_frameMatrix, frameMatrix, 0));
    EXPECT_TRUE(VectorNear(item.m_framePosition, framePosition, 0));

    // null: the owner becomes the frame parent, still the same world
    item.SetFrameParentKeepingWorldTransform(nullptr);
    EXPECT_EQ(item.GetFrameParentSpace(), &owner);
    item.GetWorldTransform(m, p);
    EXPECT_TRUE(MatrixNear(m, m0, 1e-12));
    EXPECT_TRUE(VectorNear(p, p0, 1e-12));
    owner.RemoveAllItems();
}

TEST(S3DSceneItem, SetFrameParentResetsTheOffset) {
    S3DScene::Space owner;
    S3DScene::Space other;
    S3DScene::Item item;
    owner.AddItem(&item);
    item.SetFrameParent(&other);
    item.m_frameMatrix = RotationMatrix({1, 0, 0}, 1.0);
    item.m_framePosition = {1, 2, 3};
    // Unlike the variant that keeps the world transform, this one throws the offset away, so the
    // item may jump. Null again stands for the owner.
    item.SetFrameParent(nullptr);
    EXPECT_EQ(item.GetFrameParentSpace(), &owner);
    EXPECT_TRUE(item.m_frameMatrix.IsIdentity());
    EXPECT_TRUE(VectorNear(item.m_framePosition, {0, 0, 0}, 0));
    owner.RemoveAllItems();
}

TEST(S3DSceneItem, DestroyedFrameParentIsNoFrameParent) {
    S3DScene::Item item;
    item.m_info.m_position = {1, 1, 1};
    {
        S3DScene::Space space;
        space.m_position = {5, 5, 5};
        space.AddItem(&item);
        S3DVector w;
        EXPECT_TRUE(VectorNear(item.GetWorldPosition(w), {6, 6, 6}, 0));
        // The list is emptied behind the item's back, so no removal code clears its references.
        // The space's destruction alone must make them read as null, otherwise the checks below
        // would follow a dangling pointer.
        space.m_items.SetCount(0);  // (left in the item's references)
    }
    EXPECT_EQ(item.m_owner.GetTarget(), nullptr);
    EXPECT_EQ(item.m_frameParent.GetTarget(), nullptr);
    S3DVector w;
    // With no frame parent left the world position drops from {6, 6, 6} to the local {1, 1, 1}.
    EXPECT_TRUE(VectorNear(item.GetWorldPosition(w), {1, 1, 1}, 0));
}

TEST(S3DSceneItem, RelativeTransforms) {
    S3DScene::Space a;
    S3DScene::Space b;
    PlaceSpace(a, RotationMatrix({1, 0, 1}, 0.8, 2.0), {1, 2, 3});
    PlaceSpace(b, RotationMatrix({0, 1, 1}, -0.6, 0.5), {-3, 0, 9});
    S3DScene::Item item;
    a.AddItem(&item);
    item.m_info.m_matrix = RotationMatrix({1, 1, 1}, 0.3);
    item.m_info.m_position = {0.5, -1, 2};
    S3DMatrix wm;
    S3DVector wp;
    item.GetWorldTransform(wm, wp);
    S3DMatrix m;
    S3DVector p;
    // The result is the world transform seen from b: m = inverse(b matrix) * wm and p = inverse(b
    // matrix) * (wp - b position). The item need not belong to b.
    item.GetTransformInSpace(m, p, &b);
    // placing the result in b gives the world transform back
    EXPECT_TRUE(MatrixNear(b.m_matrix * m, wm, 1e-12));
    EXPECT_TRUE(VectorNear(b.m_matrix * p + b.m_position, wp, 1e-12));
    // A null space means the world itself, so the values must match exactly.
    item.GetTransformInSpace(m, p, nullptr);
    EXPECT_TRUE(MatrixNear(m, wm, 0));
    EXPECT_TRUE(VectorNear(p, wp, 0));
    a.RemoveAllItems();
}

TEST(S3DSceneItem, DrawCallSequence) {
    S3DScene scene;
    S3DTest::RecordingContext rc;
    rc.m_bLogState = true;
    std::vector<std::string> events;
    LoggingListener listener(&events, "item");
    S3DScene::Item item;
    item.m_listener = &listener;
    item.m_info.m_position = {1, 2, 3};
    item.m_info.m_colorMul = 0x808080;
    item.m_info.m_colorAdd = 0x010203;
    item.m_info.m_transparency = 64;

    item.m_flags = 0;  // not visible: no push, no pop
    // The last two arguments are passed on unchanged to the listener, as "OnRender 7 8" below
    // shows.
    item.Draw(&scene, &rc, 7, 8);
    EXPECT_TRUE(rc.m_log.empty());
    EXPECT_TRUE(events.empty());

    item.m_flags = 1;
    item.Draw(&scene, &rc, 7, 8);
    // The logged line holds the nine matrix entries, the position, then multiply colour, add
    // colour and transparency. An item without absolute bits adds its transform to the current
    // one, and the push and pop keep that from reaching whatever is drawn next.
    const std::vector<std::string> expected = {
        "PushTransformation",
        "AddMatrixTransformation 1 0 0 0 1 0 0 0 1 / 1 2 3 / 808080 010203 64",
        "PopTransformation"};
    EXPECT_EQ(rc.m_log, expected);
    EXPECT_EQ(events, (std::vector<std::string>{"item OnBeforeDraw", "item OnRender 7 8",
                                                "item OnAfterDraw"}));
}

TEST(S3DSceneItem, AbsoluteDrawPlacement) {
    S3DScene scene;
    // a quarter turn about z, exactly
    scene.m_cameraMatrix.m[0][0] = 0;
    scene.m_cameraMatrix.m[0][1] = -1;
    scene.m_cameraMatrix.m[1][0] = 1;
    scene.m_cameraMatrix.m[1][1] = 0;
    scene.m_eyeWorld = {100, 0, 0};
    scene.m_originOffset = {0, 0, 1000};
    // Absolute items set the transformation instead of adding to it. With 0x10 the position is {1,
    // 0, 0} plus the origin offset: 1 0 1000. With 0x20 the eye is added too: 1 + 100 = 101. With
    // 0x40 the camera matrix first turns {1, 0, 0} into {0, 1, 0}, then eye and offset give 100 1
    // 1000, and the camera matrix itself becomes the matrix part.
    const struct {
        uint32_t nFlags;
        const char* pszExpected;
    } cases[] = {
        {0x10, "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 1 0 1000 / ffffff 000000 0"},
        {0x20, "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 101 0 1000 / ffffff 000000 0"},
        {0x40, "SetMatrixTransformation 0 -1 0 1 0 0 0 0 1 / 100 1 1000 / ffffff 000000 0"},
    };
    for (const auto& c : cases) {
        S3DTest::RecordingContext rc;
        rc.m_bLogState = true;
        S3DScene::Item item;
        item.m_flags = 1 | c.nFlags;
        item.m_info.m_position = {1, 0, 0};
        item.Draw(&scene, &rc, 0, 0);
        ASSERT_EQ(rc.m_log.size(), 3u) << c.nFlags;
        EXPECT_EQ(rc.m_log[1], c.pszExpected) << c.nFlags;
    }
}

TEST(S3DSceneItem, NearAndFarTests) {
    S3DScene scene;
    scene.m_nearDistance = 5.0;
    scene.m_farDistance = 20.0;
    // the camera at (0, 0, -5) looking along +z: view translation (0, 0, -5)
    scene.m_viewTranslation = {0, 0, -5};
    // The limits themselves count as hidden: at z = 0 the distance is 0 + 5 = 5, equal to near,
    // and at z = 15 it is 20, equal to far. Each limit applies only if its own bit is set, 0x200
    // for near and 0x400 for far, and an absolute bit turns both off.
    const struct {
        uint32_t nFlags;
        double z;  // the item's position along z (distance z + 5)
        bool bDrawn;
    } cases[] = {
        {0x200, 0.0, false},    // distance = near: hidden
        {0x200, 1e-9, true},    // just beyond near
        {0x400, 15.0, false},   // distance = far: hidden
        {0x400, 14.999, true},  // just within far
        {0x600, 7.0, true},     // between the two
        {0x000, 0.0, true},     // no hide flag
        {0x210, 0.0, true},     // absolute: never hidden
        {0x420, 15.0, true},
    };
    for (const auto& c : cases) {
        S3DTest::RecordingContext rc;
        rc.m_bLogState = true;
        std::vector<std::string> events;
        LoggingListener listener(&events, "item");
        S3DScene::Item item;
        item.m_listener = &listener;
        item.m_flags = 1 | c.nFlags;
        item.m_info.m_position = {0, 0, c.z};
        item.Draw(&scene, &rc, 0, 0);
        EXPECT_EQ(!events.empty(), c.bDrawn) << c.nFlags << " " << c.z;
        // A hidden item still logs its push and pop, unlike an invisible one, which logs nothing.
        // The two must stay paired on the hidden path too, or the transformation stack would be
        // left one level too deep.
        ASSERT_GE(rc.m_log.size(), 2u);
        EXPECT_EQ(rc.m_log.front(), "PushTransformation");
        EXPECT_EQ(rc.m_log.back(), "PopTransformation");
    }
}

TEST(S3DSceneItem, RenderCollision) {
    S3DScene scene;
    S3DTest::RecordingContext rc;
    rc.m_bLogState = true;
    std::vector<std::string> events;
    LoggingListener listener(&events, "item");
    S3DScene::Item item;
    item.m_listener = &listener;
    item.m_info.m_position = {4, 5, 6};
    item.m_info.m_colorMul = 0x123456;
    item.m_info.m_transparency = 100;
    S3DRenderBufferInterface* pBuffer = &rc;
    item.RenderCollision(&scene, pBuffer);  // flag 0x2 clear
    EXPECT_TRUE(rc.m_log.empty());
    EXPECT_TRUE(events.empty());
    // Bit 0x2 alone opens the collision pass, so an item that is not drawn can still collide.
    item.m_flags = 0x2;  // (visibility is not asked)
    item.RenderCollision(&scene, pBuffer);
    // Colour and transparency are set on the item but left out of the call: the log shows "none 0"
    // rather than 123456 and 100. The listener gets one event, with no before and after pair.
    EXPECT_EQ(rc.m_log, (std::vector<std::string>{
                            "PushTransformation",
                            "AddMatrixTransformation 1 0 0 0 1 0 0 0 1 / 4 5 6 / none 0",
                            "PopTransformation"}));
    EXPECT_EQ(events, std::vector<std::string>{"item OnCollision"});
    rc.Clear();
    // 0x12 is the collision bit with the absolute bit 0x10, which turns the add into a set, as in
    // drawing.
    item.m_flags = 0x12;
    item.RenderCollision(&scene, pBuffer);
    ASSERT_EQ(rc.m_log.size(), 3u);
    EXPECT_EQ(rc.m_log[1], "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 4 5 6 / none 0");
}

TEST(S3DSceneItem, ListenerForwarding) {
    std::vector<std::string> events;
    LoggingListener listener(&events, "item");
    S3DScene::Item item;
    // Runs before a listener is attached and must simply return; only the later calls may show up
    // in the events.
    item.EnumerateResources(nullptr, 3);  // no listener: nothing
    item.m_listener = &listener;
    item.EnumerateResources(nullptr, 3);
    item.OnLayerPass(nullptr, 4);
    EXPECT_EQ(events, (std::vector<std::string>{"item OnResources 3", "item OnLayerPass 4"}));
}

namespace {

// The golden image of the saved body of an item whose matrix is
// diag(2, 1, 1) with m[0][1] = -0.5, position (1, 2, -0.5), shading override
// 0x00020001, transparency 128, colours 0x112233 and 0x445566, draw layer 12
// and flags 0x43.
std::vector<uint8_t> GoldenItemBody() {
    // Numbers are stored low byte first and the matrix row by row: -0.5 is 0xBFE0000000000000 and
    // ends in e0bf. The size is 12 doubles, 96 bytes, plus 6 integers of 4 bytes, 120 in total.
    const char* const kHex =
        "0000000000000040"  // m[0][0] 2.0
        "000000000000e0bf"  // m[0][1] -0.5
        "0000000000000000"  // m[0][2]
        "0000000000000000"  // m[1][0]
        "000000000000f03f"  // m[1][1] 1.0
        "0000000000000000"  // m[1][2]
        "0000000000000000"  // m[2][0]
        "0000000000000000"  // m[2][1]
        "000000000000f03f"  // m[2][2] 1.0
        "000000000000f03f"  // x 1.0
        "0000000000000040"  // y 2.0
        "000000000000e0bf"  // z -0.5
        "01000200"          // shading override
        "80000000"          // transparency
        "33221100"          // multiply colour
        "66554400"          // add colour
        "0c000000"          // draw layer
        "43000000";         // flags
    std::vector<uint8_t> bytes;
    // Takes two hex digits per byte, so the digit count must stay even. "33221100" becomes the
    // bytes 33 22 11 00, which read back as 0x112233.
    for (const char* p = kHex; p[0] != 0; p += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return bytes;
}

// Sets just two matrix entries and relies on the rest being the identity, so it has to be given a
// freshly made item.
void SetGoldenState(S3DScene::Item& item) {
    item.m_info.m_matrix.m[0][0] = 2.0;
    item.m_info.m_matrix.m[0][1] = -0.5;
    item.m_info.m_position = {1.0, 2.0, -0.5};
    item.m_info.m_shadingOverride = 0x00020001;
    item.m_info.m_transparency = 128;
    item.m_info.m_colorMul = 0x112233;
    item.m_info.m_colorAdd = 0x445566;
    item.m_drawLayer = 12;
    item.m_flags = 0x43;
}

}  // namespace

TEST(S3DSceneItem, SavedBodyMatchesTheGoldenImage) {
    S3DScene::Item item;
    SetGoldenState(item);
    // the unsaved fields
    S3DScene::Space space;
    space.AddItem(&item);
    item.m_frameMatrix.m[1][1] = 3.0;
    item.m_drawLayerMask = 0xF0;
    WriteSizesFile file;
    EXPECT_EQ(item.Save(&file), 0);
    // The transform, shading, transparency and colours go out as one block of 96 + 16 = 112 bytes,
    // followed by the draw layer and the flags with 4 bytes each. Splitting the writes differently
    // fails here even if the bytes agree.
    EXPECT_EQ(file.m_writes, (std::vector<uint32_t>{112, 4, 4}));
    ASSERT_EQ(file.m_bytes.size(), S3DScene::Item::kSavedBytes);
    EXPECT_EQ(file.m_bytes, GoldenItemBody());
    space.RemoveAllItems();
}

TEST(S3DSceneItem, LoadRestoresExactlyTheSavedFields) {
    s_test::MemoryFile file(GoldenItemBody());
    S3DScene::Item item;
    EXPECT_EQ(item.Load(&file), 0);
    // Loading must stop exactly at the end of the body, because whatever follows in the same file
    // starts there.
    EXPECT_EQ(file.m_nPos, 120u);
    S3DScene::Item golden;
    SetGoldenState(golden);
    // Compares the bits, not the values, so even a 0 that turned into -0 would show.
    EXPECT_EQ(std::memcmp(&item.m_info.m_matrix, &golden.m_info.m_matrix, sizeof(S3DMatrix)), 0);
    EXPECT_TRUE(VectorNear(item.m_info.m_position, golden.m_info.m_position, 0));
    EXPECT_EQ(item.m_info.m_shadingOverride, 0x00020001u);
    EXPECT_EQ(item.m_info.m_transparency, 128u);
    EXPECT_EQ(item.m_info.m_colorMul, 0x112233u);
    EXPECT_EQ(item.m_info.m_colorAdd, 0x445566u);
    EXPECT_EQ(item.m_drawLayer, 12);
    EXPECT_EQ(item.m_flags, 0x43u);
    // and nothing else
    EXPECT_TRUE(item.m_frameMatrix.IsIdentity());
    EXPECT_EQ(item.m_drawLayerMask, 0u);
    EXPECT_EQ(item.m_owner.GetTarget(), nullptr);

    // a body cut short: the pieces that did not arrive stay as they were
    std::vector<uint8_t> cut = GoldenItemBody();
    // 116 = 112 + 4 bytes: the block and the draw layer arrive, the flags do not. Loading still
    // returns 0, so the result does not tell a caller that the body was short; the flags keep
    // their default of 1.
    cut.resize(116);
    s_test::MemoryFile shortFile(cut);
    S3DScene::Item partial;
    EXPECT_EQ(partial.Load(&shortFile), 0);
    EXPECT_EQ(partial.m_drawLayer, 12);
    EXPECT_EQ(partial.m_flags, 1u);
}

TEST(S3DSceneItem, ObjectRecordRoundTrip) {
    s3dLinkSceneClasses();
    S3DScene::Item item;
    SetGoldenState(item);
    s_test::MemoryFile file;
    // The body alone begins with the matrix and does not name its class. The record must add that,
    // since reading gets nothing but the file and still has to create an Item.
    ASSERT_EQ(MGLObject::WriteObject(&item, &file), 0);
    // Reading starts at the file's current position, so it is wound back to the start of the
    // record.
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    auto* pItem = vslDynamicCast<S3DScene::Item>(pRead);
    ASSERT_NE(pItem, nullptr);
    EXPECT_EQ(pItem->m_flags, 0x43u);
    EXPECT_EQ(pItem->m_info.m_colorAdd, 0x445566u);
    delete pRead;
}

TEST(S3DSceneItem, SceneLockAcrossThreads) {
    // The scene and the child space are made with new so that the test can destroy the child while
    // the item and the scene are still alive.
    auto* pScene = new S3DScene();
    S3DScene::Space* pRoot = pScene->GetRootSpace();
    auto* pChild = new S3DScene::Space();
    pRoot->AddSpace(pChild);
    S3DScene::Item item;
    pChild->AddItem(&item);

    ASSERT_EQ(item.Lock(-1), 0);
    ASSERT_EQ(pChild->Lock(-1), 0);
    // Item, child and scene share one lock: one lock through the item and one through the child
    // count as depth 2 wherever it is asked.
    EXPECT_EQ(item.GetLockDepth(), 2);
    EXPECT_EQ(pScene->GetLockDepth(), 2);
    // the process-wide mutex is not the one taken: another thread gets it
    uint32_t nGlobalWait = 1;
    // Asked from another thread because a thread that already owned the mutex could take it again,
    // which would prove nothing. A result of 0 means it was obtained, and then it must be
    // released.
    std::thread([&] {
        nGlobalWait = SSystem::g_mutexGlobal->Wait(0);
        if (nGlobalWait == 0) {
            SSystem::g_mutexGlobal->Release();
        }
    }).join();
    EXPECT_EQ(nGlobalWait, 0u);

    // 0 means the other thread has not tried yet, 1 that its try without waiting is over, 2 that
    // it got the lock with depth 1, and 3 that the depth was wrong.
    std::atomic<int> nState{0};
    int nOtherDepth = -1;
    int nTimedOut = -1;
    std::thread other([&] {
        nOtherDepth = item.GetLockDepth();
        nTimedOut = item.Lock(0);
        nState = 1;
        // waits until the first thread lets go
        if (item.Lock(-1) == 0) {
            nState = item.GetLockDepth() == 1 ? 2 : 3;
            item.Unlock();
        }
    });
    // The lock must stay held until the other thread has made its try, or Lock(0) could succeed.
    // Seeing a value other than 0 also makes the two plain integers written before it readable
    // here without a race.
    while (nState.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(nOtherDepth, 0);
    EXPECT_NE(nTimedOut, 0);
    // Both unlocks are needed before the other thread can go on, since the depth is 2; it does not
    // matter that they go through different objects.
    EXPECT_EQ(item.Unlock(), 0);
    EXPECT_EQ(pChild->Unlock(), 0);
    other.join();
    EXPECT_EQ(nState.load(), 2);
    EXPECT_EQ(item.GetLockDepth(), 0);

    // the owner space destroyed: the process-wide mutex serves the item
    pRoot->RemoveAllSpaces();
    // The item is still in the child's list at this point, so this also covers an item that
    // outlives its owner without being removed first.
    delete pChild;
    EXPECT_EQ(item.m_owner.GetTarget(), nullptr);
    ASSERT_EQ(item.Lock(-1), 0);
    // Starts at 0, the value for success, so the check fails if the thread does not store a
    // result. This time the wait has to fail, because the item now locks the process-wide mutex.
    uint32_t nHeldWait = 0;
    std::thread([&] {
        nHeldWait = SSystem::g_mutexGlobal->Wait(0);
        if (nHeldWait == 0) {
            SSystem::g_mutexGlobal->Release();
        }
    }).join();
    EXPECT_NE(nHeldWait, 0u);
    EXPECT_EQ(pScene->GetLockDepth(), 0);
    EXPECT_EQ(item.GetLockDepth(), 1);
    item.Unlock();
    delete pScene;
}

TEST(S3DSceneItem, ExampleOfTheScenePage) {
    S3DScene scene;
    S3DScene::Space arm;
    scene.GetRootSpace()->AddSpace(&arm);
    arm.m_position = {0, 1, 0};
    S3DScene::Item lamp;
    arm.AddItem(&lamp);
    lamp.SetWorldPosition({2, 3, 4});
    // The arm only shifts by {0, 1, 0}, so the local position is {2, 3 - 1, 4}, exact in floating
    // point and checked with tolerance 0.
    EXPECT_TRUE(VectorNear(lamp.m_info.m_position, {2, 2, 4}, 0));
    ASSERT_EQ(lamp.Lock(-1), 0);
    EXPECT_EQ(scene.GetLockDepth(), 1);
    lamp.Unlock();
    // The lamp and the arm are destroyed before the scene, in reverse order of declaration. Taking
    // them out of the lists first leaves the scene with no pointers to them.
    arm.RemoveAllItems();
    scene.GetRootSpace()->RemoveAllSpaces();
}
