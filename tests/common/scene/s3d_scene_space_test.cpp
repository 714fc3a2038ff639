/*
 * Runs scene spaces against logging doubles and compares the exact calls that come out: tree
 * links, transforms, timers, updates, drawing, compositing and the saved form. Timers, spaces and
 * items append text to a log owned by the test, while a recording context keeps the graphics
 * calls, so an expected list fixes both what happened and in which order. A parent draws a child
 * space by its effective flags and layer mask, which a pre-pass would fill in; tests that need a
 * child drawn set them by hand. Save and Load refer to other objects by name and fail unless a
 * mapper is in scope. Most objects are locals or members, so tests detach them from their space
 * before they are destroyed.
 */
#include "common/scene/s3d_scene_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// A timer that finishes on its n-th Advance (0: never), logging its calls
// and its destruction.
class CountingTimer : public S3DScene::Timer {
public:
    CountingTimer(std::vector<std::string>* pLog, std::string name, int nFinishAfter,
                  bool bAutoDelete)
        : m_pLog(pLog), m_name(std::move(name)), m_nFinishAfter(nFinishAfter) {
        // Decides who frees the timer: with true the space deletes it when it finishes or when the
        // space dies, with false the test keeps that duty.
        m_autoDelete = bAutoDelete;
    }
    // The log entry makes the moment and the number of deletions visible, so the log has to
    // outlive the timer.
    ~CountingTimer() override { m_pLog->push_back(m_name + " deleted"); }
    bool Advance(S3DScene::UpdateContext*, S3DScene::Space*, uint32_t nElapsed) override {
        m_pLog->push_back(m_name + " advance " + std::to_string(nElapsed));
        // The count is raised before the comparison, so the first call compares 1. With 2 the
        // calls give false, then true; with 0 no call matches, and the timer runs on.
        return ++m_nCalls == m_nFinishAfter;
    }
    bool Finish(S3DScene::UpdateContext*, S3DScene::Space*) override {
        m_pLog->push_back(m_name + " finish");
        // A timer built with 0 also refuses to finish here, which lets a test see that
        // FinishTimers keeps such a timer in the list.
        return m_nFinishAfter != 0;
    }

private:
    std::vector<std::string>* m_pLog;
    std::string m_name;
    int m_nFinishAfter;
    int m_nCalls = 0;
};

// Counts the notifications a space sends after advancing its timers, to tell one per update from
// one per timer.
class CountingContext : public S3DScene::UpdateContext {
public:
    int m_nAdvanced = 0;
    void OnTimersAdvanced() override { ++m_nAdvanced; }
};

// A space that logs its updates and draws.
class LoggingSpace : public S3DScene::Space {
public:
    LoggingSpace(std::vector<std::string>* pLog, std::string name)
        : m_pLog(pLog), m_name(std::move(name)) {}
    void Update(S3DScene::UpdateContext* p, uint32_t n) override {
        // Logged before the base class runs, so this entry stands ahead of whatever the base
        // update does to timers, child spaces and items.
        m_pLog->push_back(m_name + " update");
        S3DScene::Space::Update(p, n);
    }
    void RenderContents(S3DScene*, S3DRenderContextInterface*, int32_t nLayer, uint32_t,
                        uint32_t) override {
        // Takes the place of the base class's own contents and does not call it, so a logging
        // space adds just this line when it is drawn.
        m_pLog->push_back(m_name + " contents " + std::to_string(nLayer));
    }

private:
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

// An item whose overrides do nothing but log. Because none of them calls the base class, an entry
// shows exactly that the owning space reached the item in that pass.
class LoggingItem : public S3DScene::Item {
public:
    LoggingItem(std::vector<std::string>* pLog, std::string name)
        : m_pLog(pLog), m_name(std::move(name)) {}
    void Update(S3DScene::UpdateContext*, uint32_t) override {
        m_pLog->push_back(m_name + " update");
    }
    void Render(S3DScene*, S3DRenderContextInterface*, uint32_t, uint32_t) override {
        m_pLog->push_back(m_name + " render");
    }
    void RenderCollisionShape(S3DScene*, S3DRenderBufferInterface*) override {
        m_pLog->push_back(m_name + " collision");
    }
    // Records the layer number as well, since this notification follows the drawing layers rather
    // than the collision layer.
    void OnLayerPass(S3DScene*, int32_t nLayer) override {
        m_pLog->push_back(m_name + " layer " + std::to_string(nLayer));
    }

private:
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

// Marks a child as the pre-pass would: visible, with collision, drawing on
// the layers of the mask.
void AsPrepared(S3DScene::Space& space, uint32_t nLayerMask) {
    // Bits 0x1 and 0x2 stand for visible and with collision. The space's own flags are merged in,
    // so a child marked 0x800 or 0x1000 carries that mark into its effective flags too; set
    // m_spaceFlags before calling this.
    space.m_effectiveFlags = 0x3 | space.m_spaceFlags;
    // Replaces the mask instead of adding to it, so the child takes part in just the layers given
    // here.
    space.m_effectiveLayerMask = nLayerMask;
}

}  // namespace

TEST(S3DSceneSpace, ClassRecordAndFactory) {
    // Comes before the lookup by name, which needs the scene classes to be known to the factory.
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DScene::Space");
    auto* pSpace = vslDynamicCast<S3DScene::Space>(pObject);
    // The later checks go through this pointer, so a failed creation or cast has to stop the test
    // here.
    ASSERT_NE(pSpace, nullptr);
    EXPECT_STREQ(pSpace->GetClassName(), "MirelGL::S3DScene::Space");
    for (const VSLRuntimeClass* pClass :
         {&S3DScene::Space::m_RuntimeClass, &MGLObject::m_RuntimeClass,
          &SSystem::SObject::m_RuntimeClass, &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(pSpace->IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    EXPECT_TRUE(pSpace->IsKindOf(&S3DScene::LocalShader::m_RuntimeClass));
    // DynamicCast returns an untyped pointer, so it must already point at the requested base part.
    // With several bases these parts can lie at different addresses, which is why the expected
    // value is cast to the base first and to void* second.
    EXPECT_EQ(pSpace->DynamicCast(&S3DScene::LocalShader::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::LocalShader*>(pSpace)));
    EXPECT_EQ(pSpace->DynamicCast(&MGLObject::m_RuntimeClass),
              static_cast<void*>(static_cast<MGLObject*>(pSpace)));
    EXPECT_FALSE(pSpace->IsKindOf(&S3DScene::Item::m_RuntimeClass));
    // A new space is visible but has an empty layer mask, so a parent draws it on no layer until
    // the mask is filled in.
    EXPECT_EQ(pSpace->m_effectiveFlags, 1u);
    EXPECT_EQ(pSpace->m_effectiveLayerMask, 0u);
    EXPECT_EQ(pSpace->m_colorMul, 0xFFFFFFu);
    // A space does not support copying through this call; callers must be ready for null.
    EXPECT_EQ(pSpace->Duplicate(), nullptr);
    delete static_cast<MGLObject*>(pSpace);
}

TEST(S3DSceneSpace, AddSpaceRefusesLoops) {
    S3DScene::Space a;
    S3DScene::Space b;
    S3DScene::Space c;
    // Builds the chain a, b, c, with a at the top, which the refused calls below would close into
    // a ring.
    a.AddSpace(&b);
    b.AddSpace(&c);
    EXPECT_TRUE(a.IsAncestorOf(&c));
    EXPECT_TRUE(b.IsAncestorOf(&c));
    EXPECT_FALSE(c.IsAncestorOf(&a));
    // The relation is strict: a space does not count as its own ancestor.
    EXPECT_FALSE(a.IsAncestorOf(&a));
    c.AddSpace(&a);  // an ancestor
    c.AddSpace(&c);  // itself
    c.AddSpace(nullptr);
    // Refused calls leave the list empty and report nothing, so the list and the owner are what
    // shows the refusal.
    EXPECT_EQ(c.m_spaces.GetLength(), 0u);
    EXPECT_EQ(a.GetOwnerSpace(), nullptr);
    // a space that this one's frame follows cannot become its child either
    S3DScene::Space d;
    S3DScene::Space e;
    // Following another space's frame is a link of its own, separate from ownership, and the loop
    // check has to cover both kinds.
    d.SetFrameParent(&e);
    e.AddSpace(&d);
    // Accepted, because owner and frame parent then point the same way: d hangs below e and also
    // follows it.
    EXPECT_EQ(e.m_spaces.GetLength(), 1u);
    d.AddSpace(&e);
    // The reverse is refused: e would follow d as its owner while d already follows e, and a walk
    // up the frames would not end.
    EXPECT_EQ(d.m_spaces.GetLength(), 0u);
    // nor can a frame parent be one that follows this space
    c.SetFrameParent(&c);
    // After the refusal c still follows b, its owner, since a space without a frame parent of its
    // own falls back to the owner.
    EXPECT_EQ(c.GetFrameParentSpace(), &b);
    a.SetFrameParent(&c);
    // Refused because c follows b and b follows a; a is the top of the chain and so keeps no frame
    // parent.
    EXPECT_EQ(a.GetFrameParentSpace(), nullptr);
    S3DMatrix m;
    S3DVector p;
    // There is no result to compare: the call walks up the frame parents, and returning at all
    // proves that no ring was made.
    c.GetWorldTransform(m, p);  // ends
    b.RemoveAllSpaces();
    a.RemoveAllSpaces();
    e.RemoveAllSpaces();
    // Removing a child clears its owner, and with it the frame parent that came from the owner.
    EXPECT_EQ(c.GetOwnerSpace(), nullptr);
    EXPECT_EQ(c.GetFrameParentSpace(), nullptr);
}

TEST(S3DSceneSpace, WorldPositionAndRelativeTransforms) {
    S3DScene::Space root;
    S3DScene::Space mid;
    S3DScene::Space leaf;
    S3DScene::Space other;
    // The rotations use different axes, so they do not commute and a product taken in the wrong
    // order would miss the tolerances below.
    root.m_matrix = RotationMatrix({0, 0, 1}, 0.5, 2.0);
    root.m_position = {1, 2, 3};
    mid.m_matrix = RotationMatrix({1, 0, 0}, -0.4);
    mid.m_position = {0, 5, 0};
    leaf.m_matrix = RotationMatrix({0, 1, 0}, 1.2, 0.5);
    leaf.m_position = {3, 0, -1};
    other.m_matrix = RotationMatrix({1, 1, 1}, 0.9, 1.5);
    other.m_position = {-2, 4, 8};
    root.AddSpace(&mid);
    mid.AddSpace(&leaf);

    S3DMatrix wm;
    S3DVector wp;
    // These world values are the reference for the rest of the test, taken while the frame offsets
    // are still identity.
    leaf.GetWorldTransform(wm, wp);
    S3DVector p;
    // identity frame offsets: the position through the local blocks agrees
    EXPECT_TRUE(VectorNear(leaf.GetWorldPosition(p), wp, 1e-12));
    // a frame offset is not applied by GetWorldPosition
    mid.m_framePosition = {100, 0, 0};
    // Compared with the value taken before the offset of 100 was set, so the match shows that the
    // offset had no influence.
    EXPECT_TRUE(VectorNear(leaf.GetWorldPosition(p), wp, 1e-12));
    // Taken out again because the transforms checked next do include frame offsets.
    mid.m_framePosition = {};

    S3DMatrix m;
    // For a space on the chain the walk stops below it: root's own matrix and position stay out,
    // and the result is mid's transform applied to leaf's.
    leaf.GetTransformRelativeTo(m, p, &root);  // on the chain
    EXPECT_TRUE(MatrixNear(m, mid.m_matrix * leaf.m_matrix, 1e-15));
    EXPECT_TRUE(VectorNear(p, mid.m_matrix * leaf.m_position + mid.m_position, 1e-15));
    // Other is not above leaf, so the world transform has to be brought into its frame. The checks
    // multiply the result by other's transform again and expect leaf's world values, which avoids
    // computing an inverse here.
    leaf.GetTransformRelativeTo(m, p, &other);  // off the chain
    EXPECT_TRUE(MatrixNear(other.m_matrix * m, wm, 1e-12));
    EXPECT_TRUE(VectorNear(other.m_matrix * p + other.m_position, wp, 1e-12));
    leaf.GetTransformRelativeTo(m, p, nullptr);  // none: the world transform
    // A tolerance of 0 asks for exact equality, since with no reference space the world transform
    // itself should come back.
    EXPECT_TRUE(MatrixNear(m, wm, 0));
    EXPECT_TRUE(VectorNear(p, wp, 0));

    // 0x10 in the space's own flags is not seen before the pre-pass
    leaf.m_spaceFlags = 0x10;
    leaf.GetWorldTransform(m, p);
    EXPECT_TRUE(MatrixNear(m, wm, 0));
    // Bit 0x10 makes the space absolute: its local transform is used as the world transform and
    // the parents are left out. It counts once it is in the effective flags; 0x11 keeps the
    // visible bit next to it.
    leaf.m_effectiveFlags = 0x11;
    leaf.GetWorldTransform(m, p);
    EXPECT_TRUE(MatrixNear(m, leaf.m_matrix, 0));
    EXPECT_TRUE(VectorNear(p, leaf.m_position, 0));
    // The position query obeys the same effective bit, so both ways of asking agree.
    EXPECT_TRUE(VectorNear(leaf.GetWorldPosition(p), leaf.m_position, 0));
    mid.RemoveAllSpaces();
    root.RemoveAllSpaces();
}

// Changing the frame parent normally moves a space. This variant makes up for it with the child's
// frame transform, leaving its world transform where it was.
TEST(S3DSceneSpace, SetFrameParentKeepingWorldTransform) {
    S3DScene::Space owner;
    S3DScene::Space turned;
    S3DScene::Space child;
    owner.m_matrix = RotationMatrix({0, 1, 0}, 0.3);
    owner.m_position = {1, 0, 0};
    turned.m_matrix = RotationMatrix({1, 2, 3}, 1.3, 0.5);
    turned.m_position = {4, -2, 7};
    owner.AddSpace(&child);
    child.m_matrix = RotationMatrix({0, 0, 1}, 0.2);
    child.m_position = {2, 3, 4};
    S3DMatrix m0;
    S3DVector p0;
    // The placement under the owner, kept for comparison with the one under the new frame parent.
    child.GetWorldTransform(m0, p0);
    child.SetFrameParentKeepingWorldTransform(&turned);
    EXPECT_EQ(child.GetFrameParentSpace(), &turned);
    S3DMatrix m;
    S3DVector p;
    child.GetWorldTransform(m, p);
    // Compared with a small tolerance because the correction passes through an inverse and two
    // products, which round.
    EXPECT_TRUE(MatrixNear(m, m0, 1e-12));
    EXPECT_TRUE(VectorNear(p, p0, 1e-12));
    // Null returns the child to its owner's frame and resets the correcting matrix to identity, so
    // this call does not keep the world transform.
    child.SetFrameParent(nullptr);
    EXPECT_EQ(child.GetFrameParentSpace(), &owner);
    EXPECT_TRUE(child.m_frameMatrix.IsIdentity());
    owner.RemoveAllSpaces();
}

// Separates two marks on a child space: 0x800 takes it out of drawing, collision and layer passes
// but lets it update, while 0x1000 stops the update as well.
TEST(S3DSceneSpace, IgnoredAndHiddenSpaces) {
    const struct {
        uint32_t nFlags;
        bool bUpdated;
        bool bWalked;  // drawn, collided, notified
    } cases[] = {{0, true, true}, {0x800, true, false}, {0x1000, false, false}};
    for (const auto& c : cases) {
        std::vector<std::string> log;
        S3DScene::Space parent;
        LoggingSpace child(&log, "child");
        LoggingItem item(&log, "item");
        // Bit 0x4 asks for updates; 0x3 makes the item visible and gives it collision. With them
        // set, an empty log can be blamed on the child space.
        item.m_flags = 0x3 | 0x4;
        parent.AddSpace(&child);
        child.AddItem(&item);
        child.m_spaceFlags = c.nFlags;
        // Runs after the flags are set, so they reach the effective flags, and gives the child
        // layer 9, where an item draws by default.
        AsPrepared(child, s3dDrawLayerBit(9));
        CountingContext context;
        parent.Update(&context, 16);
        EXPECT_EQ(!log.empty(), c.bUpdated) << c.nFlags;
        // Drops the update entries so that the next comparison sees the drawing walk alone.
        log.clear();
        S3DTest::RecordingContext rc;
        // The parent itself was not prepared, yet its children are reached: the gate is applied by
        // a parent to its children, not by a space to itself when it is called directly.
        parent.Render(nullptr, &rc, 0, 9, 0, 0);
        parent.RenderCollision(nullptr, &rc, 9);
        parent.OnLayerPass(nullptr, 9);
        if (c.bWalked) {
            // Within a space the items are drawn before its own contents. The collision walk and
            // the layer pass then add one entry each.
            EXPECT_EQ(log, (std::vector<std::string>{"item render", "child contents 9",
                                                     "item collision", "item layer 9"}));
        } else {
            EXPECT_TRUE(log.empty()) << c.nFlags;
        }
        // The item is declared last and dies first, so the links are cut here while both ends
        // still exist.
        child.RemoveAllItems();
        parent.RemoveAllSpaces();
    }
}

TEST(S3DSceneSpace, TimersFinishingOnTheirFirstAdvance) {
    for (bool bAutoDelete : {true, false}) {
        std::vector<std::string> log;
        S3DScene::Space space;
        auto* pTimer = new CountingTimer(&log, "t", 1, bAutoDelete);
        space.AttachTimer(pTimer);
        CountingContext context;
        space.Update(&context, 40);
        // A timer that finishes during the walk has left the list by the time Update returns,
        // whoever frees it.
        EXPECT_EQ(space.m_timers.GetLength(), 0u);
        // The notification goes out although the list is already empty again: what counts is that
        // timers were there to advance.
        EXPECT_EQ(context.m_nAdvanced, 1);
        if (bAutoDelete) {
            // There is no "t finish" entry. A timer ending through its own Advance does not get a
            // Finish call.
            EXPECT_EQ(log, (std::vector<std::string>{"t advance 40", "t deleted"}));
        } else {
            EXPECT_EQ(log, (std::vector<std::string>{"t advance 40"}));
            // Without auto-delete the space merely drops its pointer, so the test has to free the
            // timer.
            delete pTimer;
        }
    }
}

// The notification belongs to the update, not to the timer: two timers over two updates make four
// advances but two notifications.
TEST(S3DSceneSpace, OneNotificationPerUpdateWithTimers) {
    std::vector<std::string> log;
    S3DScene::Space space;
    CountingContext context;
    space.Update(&context, 1);  // no timers: no notification
    EXPECT_EQ(context.m_nAdvanced, 0);
    space.AttachTimer(new CountingTimer(&log, "a", 0, true));
    space.AttachTimer(new CountingTimer(&log, "b", 0, true));
    space.Update(&context, 1);
    space.Update(&context, 1);
    EXPECT_EQ(context.m_nAdvanced, 2);  // even though none finished
    EXPECT_EQ(space.m_timers.GetLength(), 2u);
}

// Removes an entry from the middle of the list while it is being walked. The neighbours must keep
// their order, and the one behind the gap must not be skipped.
TEST(S3DSceneSpace, TheMiddleOfThreeTimersFinishes) {
    std::vector<std::string> log;
    // Held by pointer so that the space can be destroyed inside the test and the log read
    // afterwards.
    auto space = std::make_unique<S3DScene::Space>();
    auto* pFirst = new CountingTimer(&log, "first", 0, true);
    auto* pMiddle = new CountingTimer(&log, "middle", 2, true);
    auto* pLast = new CountingTimer(&log, "last", 0, true);
    space->AttachTimer(pFirst);
    space->AttachTimer(pMiddle);
    space->AttachTimer(pLast);
    CountingContext context;
    space->Update(&context, 5);
    // The middle timer finishes at its second advance, so the first update still leaves three.
    EXPECT_EQ(space->m_timers.GetLength(), 3u);
    space->Update(&context, 5);
    ASSERT_EQ(space->m_timers.GetLength(), 2u);
    EXPECT_EQ(space->m_timers.GetAt(0), pFirst);
    EXPECT_EQ(space->m_timers.GetAt(1), pLast);
    // Ending with this entry shows that the last timer was advanced in the same update that
    // removed the middle one.
    EXPECT_EQ(log.back(), "last advance 5");
    EXPECT_NE(std::find(log.begin(), log.end(), "middle deleted"), log.end());
    // FinishTimers: no notification, finished timers leave
    log.clear();
    space->FinishTimers(&context);
    // Still the 2 from the two updates; finishing timers adds nothing to the count.
    EXPECT_EQ(context.m_nAdvanced, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"first finish", "last finish"}));
    // Both were built with 0, so their Finish returned false and they stay listed.
    EXPECT_EQ(space->m_timers.GetLength(), 2u);
    // the space deletes its auto-delete timers when it dies
    space.reset();
    EXPECT_EQ(log.back(), "last deleted");
}

// Fixes the order inside one update: the space itself, its timers, its child spaces, then its
// items. Code in a timer can rely on children and items not having been updated yet.
TEST(S3DSceneSpace, UpdateOrder) {
    std::vector<std::string> log;
    LoggingSpace root(&log, "root");
    LoggingSpace child(&log, "child");
    LoggingItem updated(&log, "updated");
    LoggingItem quiet(&log, "quiet");
    // This is 0x1 with 0x4, the bit that asks for updates. The quiet item keeps its default flags
    // and gets no call even though it was added first.
    updated.m_flags = 0x5;
    root.AddSpace(&child);
    root.AddItem(&quiet);
    root.AddItem(&updated);
    root.AttachTimer(new CountingTimer(&log, "timer", 0, true));
    CountingContext context;
    root.Update(&context, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"root update", "timer advance 3", "child update",
                                             "updated update"}));
    root.RemoveAllItems();
    root.RemoveAllSpaces();
}

// An item draws on its own layer and on the extra layers in its mask, but takes part in collision
// on its own layer alone. The layer pass goes by the drawing rule.
TEST(S3DSceneSpace, ExtraLayerBitsDrawButDoNotCollide) {
    std::vector<std::string> log;
    S3DScene::Space space;
    LoggingItem item(&log, "item");
    item.m_flags = 0x3;
    // With layer 9 and mask bit 12 the cases are: on 9 drawn and collided, on 12 only drawn, on 10
    // neither.
    item.m_drawLayer = 9;
    item.m_drawLayerMask = s3dDrawLayerBit(12);
    space.AddItem(&item);
    S3DTest::RecordingContext rc;
    const struct {
        int32_t nLayer;
        bool bDrawn;
        bool bCollided;
    } cases[] = {{9, true, true}, {12, true, false}, {10, false, false}};
    for (const auto& c : cases) {
        log.clear();
        space.Render(nullptr, &rc, 0, c.nLayer, 0, 0);
        // The whole log is compared, so a missing entry and an unexpected extra one both turn the
        // left side false.
        EXPECT_EQ(log == std::vector<std::string>{"item render"}, c.bDrawn) << c.nLayer;
        log.clear();
        space.RenderCollision(nullptr, &rc, c.nLayer);
        EXPECT_EQ(log == std::vector<std::string>{"item collision"}, c.bCollided) << c.nLayer;
        log.clear();
        space.OnLayerPass(nullptr, c.nLayer);
        EXPECT_EQ(log.size(), c.bDrawn ? 1u : 0u) << c.nLayer;
    }
    // flag 0x1000 on an item: passed over in drawing
    item.m_flags |= 0x1000;
    log.clear();
    space.Render(nullptr, &rc, 0, 9, 0, 0);
    EXPECT_TRUE(log.empty());
    space.RemoveAllItems();
}

// Child spaces start with an empty effective layer mask, so a walk made too early reaches none of
// them, even if their items are fully visible.
TEST(S3DSceneSpace, NoChildVisitedBeforeThePrePass) {
    std::vector<std::string> log;
    S3DScene::Space parent;
    LoggingSpace child(&log, "child");
    LoggingItem item(&log, "item");
    item.m_flags = 0x3;
    parent.AddSpace(&child);
    child.AddItem(&item);
    S3DTest::RecordingContext rc;
    // Goes through the full range of layers, since an empty mask has to keep the child out
    // whichever one is asked for.
    for (int32_t nLayer = 0; nLayer < s3dDrawLayerCount; ++nLayer) {
        parent.Render(nullptr, &rc, 0, nLayer, 0, 0);
        parent.RenderCollision(nullptr, &rc, nLayer);
        parent.OnLayerPass(nullptr, nLayer);
    }
    EXPECT_TRUE(log.empty());
    // a child with effective flags without bit 0x1 is not drawn either
    child.m_effectiveLayerMask = s3dDrawLayerBit(9);
    // The mask now allows layer 9, so the absent visible bit is the one thing left that can hold
    // the child back; 0x2 stands for collision and does not help.
    child.m_effectiveFlags = 0x2;
    parent.Render(nullptr, &rc, 0, 9, 0, 0);
    EXPECT_TRUE(log.empty());
    child.RemoveAllItems();
    parent.RemoveAllSpaces();
}

// Pins down the graphics calls of one space from push to pop: transform, shader, shading flags,
// parameters, items, then the old state in reverse.
TEST(S3DSceneSpace, RenderCallSequence) {
    std::vector<std::string> events;
    NullShader shader;
    S3DScene::Space space;
    LoggingListener listener(&events, "space");
    space.m_listener = &listener;
    space.m_position = {1, 2, 3};
    space.m_colorAdd = 0x000010;
    space.m_transparency = 32;
    space.SetCustomShader(&shader);
    const float rAlpha = 0.5f;
    const int32_t anPair[2] = {7, 8};
    // Set in reverse name order, to show that the parameters are sent sorted by name and not in
    // the order they were set.
    space.SetParameter(u"zeta", 1, &rAlpha, 1);
    space.SetParameter(u"alpha", 0, anPair, 2);
    LoggingItem item(&events, "item");
    space.AddItem(&item);
    S3DTest::RecordingContext rc;
    // Done before logging starts, so this call is absent from the expected list, but it supplies
    // the 0 that is put back at the end.
    rc.SetShadingFlag(0);
    rc.m_bLogState = true;
    // The arguments are the inherited shading bits 0x1, the layer 9, and two values that arrive
    // unchanged at the listener's OnRender as 5 and 6.
    space.Render(nullptr, &rc, 0x1, 9, 5, 6);
    char szShader[64];
    // The expected text needs the address of the shader's SObject part, because a pointer to
    // another base of the same shader could print differently.
    std::snprintf(szShader, sizeof(szShader), "SetCustomShader %p",
                  static_cast<void*>(static_cast<SSystem::SObject*>(&shader)));
    const std::vector<std::string> expected = {
        "PushTransformation",
        "AddMatrixTransformation 1 0 0 0 1 0 0 0 1 / 1 2 3 / ffffff 000010 32", szShader,
        "SetShadingFlag 8",                       // the inherited 0x1 turns toon shading on
        "SetShaderParameter alpha 0 2 00000007",  // name order
        "SetShaderParameter zeta 1 1 3f000000",
        // the item
        "PushTransformation", "AddMatrixTransformation 1 0 0 0 1 0 0 0 1 / 0 0 0 / ffffff 000000 0",
        "PopTransformation",
        // back to the state before
        "SetCustomShader (nil)", "SetShadingFlag 0", "PopTransformation"};
    EXPECT_EQ(rc.m_log, expected);
    // The item is drawn before the space's own contents, around which the listener gets its before
    // and after calls.
    EXPECT_EQ(events, (std::vector<std::string>{"item render", "space OnBeforeDraw",
                                                "space OnRender 5 6", "space OnAfterDraw"}));
    space.RemoveAllItems();
}

// State changed by one child must not leak into the next. A space remembers the shading flags and
// shader it found, changes them only where they differ, and puts them back when done.
TEST(S3DSceneSpace, ShadingStateRestoredBetweenSiblings) {
    NullShader shader;
    S3DScene::Space parent;
    S3DScene::Space first;
    S3DScene::Space second;
    parent.AddSpace(&first);
    parent.AddSpace(&second);
    AsPrepared(first, s3dDrawLayerBit(9));
    AsPrepared(second, s3dDrawLayerBit(9));
    // In the flag word these two bits become 0x80000 and, in its upper 32 bits, 0x10, which
    // together print as 1000080000.
    first.m_shadingOverride = 0x2 | 0x4;  // border and high 0x10 forced on
    first.SetCustomShader(&shader);
    S3DTest::RecordingContext rc;
    rc.SetShadingFlag(0x8);  // toon shading on from outside
    rc.m_bLogState = true;
    parent.Render(nullptr, &rc, 0, 9, 0, 0);
    std::vector<std::string> state;
    for (const std::string& line : rc.m_log) {
        if (line.rfind("SetShadingFlag", 0) == 0 || line.rfind("SetCustomShader", 0) == 0) {
            // Keeps the call name and replaces a shader address by a fixed word, since an address
            // differs from run to run and cannot be written into the expected list.
            state.push_back(line.substr(0, line.find(' ') + 1) +
                            (line.rfind("SetCustomShader", 0) == 0
                                 ? (line.find("nil") != std::string::npos ? "none" : "shader")
                                 : line.substr(line.find(' ') + 1)));
        }
    }
    // the parent (no override) clears toon; the first child changes and
    // restores; the second finds the parent's state and changes nothing
    EXPECT_EQ(state, (std::vector<std::string>{"SetShadingFlag 0", "SetCustomShader shader",
                                               "SetShadingFlag 1000080000", "SetCustomShader none",
                                               "SetShadingFlag 0", "SetShadingFlag 8"}));
    // The context ends with the toon flag it was given before the parent was drawn.
    EXPECT_EQ(rc.GetShadingFlag(), 0x8u);
    EXPECT_EQ(rc.GetCustomShader(), nullptr);
    parent.RemoveAllSpaces();
}

// An override can force the same bit on and off at once. The space itself then draws without it,
// while its children still inherit it as forced on.
TEST(S3DSceneSpace, ForcedOnAndOffClearsToon) {
    S3DScene::Space space;
    S3DScene::Space child;
    space.AddSpace(&child);
    AsPrepared(child, s3dDrawLayerBit(9));
    // The low 16 bits force on and the high 16 bits force off, so 0x10001 names bit 0x1 in both
    // halves.
    space.m_shadingOverride = 0x10001;
    S3DTest::RecordingContext rc;
    rc.SetShadingFlag(0x8);
    rc.m_bLogState = true;
    space.Render(nullptr, &rc, 0, 9, 0, 0);
    std::vector<std::string> flags;
    for (const std::string& line : rc.m_log) {
        if (line.rfind("SetShadingFlag", 0) == 0) {
            flags.push_back(line);
        }
    }
    // the space clears toon (both forced on and off); its child gets c = 0x1
    // and turns it on again, then everything is put back
    EXPECT_EQ(flags, (std::vector<std::string>{"SetShadingFlag 0", "SetShadingFlag 8",
                                               "SetShadingFlag 0", "SetShadingFlag 8"}));
    space.RemoveAllSpaces();
}

// The resource walk goes depth first, children, then items, then the space itself. It serves
// hidden and ignored spaces too, so their resources are reported before they are ever shown.
TEST(S3DSceneSpace, EnumerateResourcesAndEffectorMask) {
    std::vector<std::string> events;
    S3DScene::Space root;
    S3DScene::Space child;
    LoggingListener rootListener(&events, "root");
    LoggingListener childListener(&events, "child");
    LoggingListener itemListener(&events, "item");
    root.m_listener = &rootListener;
    child.m_listener = &childListener;
    S3DScene::Item item;
    item.m_listener = &itemListener;
    root.AddSpace(&child);
    root.AddItem(&item);
    // Combines 0x800 and 0x1000, the two marks that keep a child out of drawing.
    child.m_spaceFlags = 0x1800;  // no flag is consulted
    root.EnumerateResources(nullptr, 9);
    EXPECT_EQ(events, (std::vector<std::string>{"child OnResources 9", "item OnResources 9",
                                                "root OnResources 9"}));
    child.m_effectorLayerMask = 0x100;
    root.m_effectorLayerMask = 0x1;
    root.m_effectors.Add(&child);
    root.m_layerEffector = &child;
    root.m_layeredPriority = -4;
    // The masks are joined bit by bit: the root's 0x1 with the child's 0x100. The child is both a
    // listed effector and the layer effector, but its bit still counts once.
    EXPECT_EQ(root.GetEffectLayerMask(), 0x101u);
    EXPECT_EQ(root.GetLayeredPriority(), -4);
    // The list holds a plain pointer to a local, so it is emptied before the child is destroyed.
    root.m_effectors.SetCount(0);
    root.RemoveAllItems();
    root.RemoveAllSpaces();
}

// ------------------------------------------------------------ saved body

namespace {

// A tree to save: two child spaces, two items, a timer, a shader and
// parameters of three types.
struct SavedTree {
    // Declared first because the timer member logs from its destructor; members die in reverse
    // order, so the log is still there.
    std::vector<std::string> log;
    TableMapper mapper;
    NullShader shader;
    S3DScene::Space space;
    S3DScene::Space childA;
    S3DScene::Space childB;
    S3DScene::Item itemA;
    S3DScene::Item itemB;
    // No auto-delete, because the timer is a member of this struct and a space must not free it.
    CountingTimer timer{&log, "timer", 0, false};

    SavedTree() {
        // References are saved as names, so the objects the space refers to need an entry here.
        // The cast chooses one base, so that the same address is used for a space with several
        // bases.
        mapper.Name(u"space", static_cast<MGLObject*>(&space));
        mapper.Name(u"childA", static_cast<MGLObject*>(&childA));
        mapper.Name(u"childB", static_cast<MGLObject*>(&childB));
        mapper.Name(u"itemA", &itemA);
        mapper.Name(u"itemB", &itemB);
        mapper.Name(u"timer", &timer);
        mapper.Name(u"shader", &shader);
        // The saved fields get values that differ from one another almost throughout, so two words
        // exchanged between Save and Load would show up.
        space.m_effectiveFlags = 0x13;
        space.m_effectiveLayerMask = 0x200;
        space.m_forcedLayerMask = 0x8000;
        space.m_layeredLayerMask = 0x1800;
        space.m_layeredPriority = -7;
        space.m_effectorLayerMask = 0x40000;
        space.m_layeredParam = 0.25f;
        space.m_reflectionMapSource = 1;
        space.m_refractionMapSource = 0;
        // The own flags and the position are not part of the saved body. They are set away from
        // their defaults so that a load can prove it.
        space.m_spaceFlags = 0x400;
        space.m_position = {9, 9, 9};
        space.AddSpace(&childA);
        space.AddSpace(&childB);
        space.AddItem(&itemA);
        space.AddItem(&itemB);
        space.AttachTimer(&timer);
        space.SetCustomShader(&shader);
        const float arVector[4] = {1.0f, -2.0f, 0.5f, 8.0f};
        space.SetParameter(u"u_color", 4, arVector, 1);
        const int32_t anInts[2] = {3, -1};
        space.SetParameter(u"u_counts", 0, anInts, 2);
        // Type 8 holds image pointers, and null data with a count of 2 gives two null entries.
        space.SetParameter(u"u_images", 8, nullptr, 2);
    }
    ~SavedTree() {
        // The children, items and timer are declared after the space and die before it, so its
        // lists are emptied first.
        space.RemoveAllItems();
        space.RemoveAllSpaces();
        space.m_timers.SetCount(0);
    }
};

std::vector<uint8_t> Saved(S3DScene::Space& space) {
    s_test::MemoryFile file;
    // A non-fatal check is needed here, as the fatal kind cannot be used in a function that
    // returns a value.
    EXPECT_EQ(space.Save(&file), 0);
    return file.m_bytes;
}

}  // namespace

// A body names its children, items, timers and shader instead of containing them, so loading under
// the same mapper links the new space to the very same objects.
TEST(S3DSceneSpace, SaveThenLoadUnderOneMapper) {
    SavedTree tree;
    MapperScope scope(&tree.mapper);
    const std::vector<uint8_t> bytes = Saved(tree.space);
    // the nine words and the three lists at the head of the body
    ASSERT_GE(bytes.size(), 44u);
    // Words are stored low byte first, so 0x13 is the first byte. Nine words of 4 bytes take 36,
    // which puts the count of child spaces at index 36.
    EXPECT_EQ(bytes[0], 0x13);
    EXPECT_EQ(bytes[36], 2);  // two child spaces
    S3DScene::Space loaded;
    s_test::MemoryFile file(bytes);
    ASSERT_EQ(loaded.Load(&file), 0);
    // The load has to use up the whole body; bytes left over would mean that the two sides
    // disagree about the layout.
    EXPECT_EQ(file.m_nPos, bytes.size());
    EXPECT_EQ(loaded.m_effectiveFlags, 0x13u);
    EXPECT_EQ(loaded.m_effectiveLayerMask, 0x200u);
    EXPECT_EQ(loaded.m_forcedLayerMask, 0x8000u);
    EXPECT_EQ(loaded.m_layeredLayerMask, 0x1800u);
    EXPECT_EQ(loaded.m_layeredPriority, -7);
    EXPECT_EQ(loaded.m_effectorLayerMask, 0x40000u);
    EXPECT_EQ(loaded.m_layeredParam, 0.25f);
    EXPECT_EQ(loaded.m_reflectionMapSource, 1u);
    ASSERT_EQ(loaded.m_spaces.GetLength(), 2u);
    EXPECT_EQ(loaded.m_spaces.GetAt(0), &tree.childA);
    EXPECT_EQ(loaded.m_spaces.GetAt(1), &tree.childB);
    // Loading attaches the child for real: its owner is now the loaded space and no longer the one
    // that was saved.
    EXPECT_EQ(tree.childA.GetOwnerSpace(), &loaded);
    ASSERT_EQ(loaded.m_items.GetLength(), 2u);
    EXPECT_EQ(loaded.m_items.GetAt(1), &tree.itemB);
    EXPECT_EQ(tree.itemB.GetFrameParentSpace(), &loaded);
    ASSERT_EQ(loaded.m_timers.GetLength(), 1u);
    EXPECT_EQ(loaded.m_timers.GetAt(0), &tree.timer);
    EXPECT_EQ(loaded.GetCustomShader(), &tree.shader);
    ASSERT_EQ(loaded.m_parameters.GetLength(), 3u);
    const S3DShaderParameter* pColor = loaded.FindParameter(u"u_color");
    ASSERT_NE(pColor, nullptr);
    EXPECT_EQ(pColor->GetType(), 4u);
    // The second of the four components, 1, -2, 0.5 and 8, which shows that the whole vector was
    // stored and not just its first value.
    EXPECT_EQ(static_cast<const float*>(pColor->GetData())[1], -2.0f);
    const S3DShaderParameter* pImages = loaded.FindParameter(u"u_images");
    ASSERT_NE(pImages, nullptr);
    EXPECT_EQ(pImages->GetCount(), 2u);
    EXPECT_EQ(static_cast<void* const*>(pImages->GetData())[1], nullptr);
    // not saved: the local block and the own flags keep their defaults
    EXPECT_EQ(loaded.m_spaceFlags, 0u);
    EXPECT_TRUE(VectorNear(loaded.m_position, {0, 0, 0}, 0));
    // the loaded space saves the same bytes
    EXPECT_EQ(Saved(loaded), bytes);
    // The listed objects belong to the tree, so the loaded space lets go of them before either is
    // destroyed.
    loaded.RemoveAllItems();
    loaded.RemoveAllSpaces();
    loaded.m_timers.SetCount(0);
}

// Fixes the bytes of a parameter entry: name length, name in 2-byte units, type, count, data. For
// "k" that is 4 + 2 + 4 + 4 + 4, or 18 bytes.
TEST(S3DSceneSpace, SavedParameterEntries) {
    TableMapper mapper;
    MapperScope scope(&mapper);
    S3DScene::Space space;
    // Four different bytes make the order visible; the word is stored as 44 33 22 11.
    const uint32_t nWord = 0x11223344;
    space.SetParameter(u"k", 0, &nWord, 1);
    // Any address that is not null will do here: the test shows that it does not reach the file,
    // since an address has no meaning in a later run.
    void* apImages[1] = {&space};  // an image pointer is saved as 4 zero bytes
    space.SetParameter(u"t", 8, apImages, 1);
    const std::vector<uint8_t> bytes = Saved(space);
    const std::vector<uint8_t> tail = {0, 0, 0,    0,  // no shader
                                       2, 0, 0,    0,  // two parameters
                                       1, 0, 0,    0,    'k',  0,    0, 0, 0, 0, 1,   0,
                                       0, 0, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 't', 0,
                                       8, 0, 0,    0,    1,    0,    0, 0, 0, 0, 0,   0};
    // The tail starts after nine head words and three empty list counts, 12 words or 48 bytes. The
    // size is checked first because the slice below would otherwise run past the end.
    ASSERT_EQ(bytes.size(), 48u + tail.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 48, bytes.end()), tail);
}

TEST(S3DSceneSpace, SaveAndLoadFailures) {
    S3DScene::Space space;
    s_test::MemoryFile file;
    EXPECT_EQ(space.Save(&file), 1);  // no mapper
    // The missing mapper is noticed before anything is written, so a failed save of this kind
    // leaves the file empty.
    EXPECT_TRUE(file.m_bytes.empty());
    // Zeros alone would form a complete empty body: 36 bytes of head and five zero counts make 56,
    // less than the 64 given. The failure therefore comes from the missing mapper.
    s_test::MemoryFile input(std::vector<uint8_t>(64, 0));
    EXPECT_EQ(space.Load(&input), 1);

    SavedTree tree;
    MapperScope scope(&tree.mapper);
    const std::vector<uint8_t> bytes = Saved(tree.space);
    // every cut of the body fails, and quickly
    for (size_t n = 0; n < bytes.size(); ++n) {
        s_test::MemoryFile cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
        S3DScene::Space loaded;
        EXPECT_EQ(loaded.Load(&cut), 1) << n;
        // A load that fails late has already attached what it read before, so the links into the
        // tree are cut before this space dies.
        loaded.RemoveAllItems();
        loaded.RemoveAllSpaces();
        loaded.m_timers.SetCount(0);
    }
    // a stream that takes less than it is given
    s_test::MemoryFile full;
    // The body is longer than 60 bytes, so a write comes up short partway through, and Save has to
    // report it instead of returning success.
    full.m_nTotalLimit = 60;
    EXPECT_EQ(tree.space.Save(&full), 1);
}

// Feeds hand-built bodies to one space. Unusable names are skipped and the load goes on, while
// broken counts, types or sizes end it with 1.
TEST(S3DSceneSpace, LoadOfMalformedBodies) {
    TableMapper mapper;
    S3DScene::Space owner;
    S3DScene::Space space;
    S3DScene::Item item;
    owner.AddSpace(&space);
    mapper.Name(u"me", static_cast<MGLObject*>(&space));
    mapper.Name(u"up", static_cast<MGLObject*>(&owner));
    mapper.Name(u"item", &item);
    MapperScope scope(&mapper);
    // Appends a word low byte first, the order the loader reads.
    auto word = [](std::vector<uint8_t>& v, uint32_t n) {
        for (int k = 0; k < 4; ++k) {
            v.push_back(static_cast<uint8_t>(n >> (8 * k)));
        }
    };
    // Writes the length in characters and then a zero byte after each one, which gives correct
    // 2-byte units for plain ASCII names.
    auto name = [&](std::vector<uint8_t>& v, const char* psz) {
        word(v, static_cast<uint32_t>(std::strlen(psz)));
        for (const char* p = psz; *p != 0; ++p) {
            v.push_back(static_cast<uint8_t>(*p));
            v.push_back(0);
        }
    };
    // The nine head words, all zero, since these cases are about the lists behind them.
    std::vector<uint8_t> head(36, 0);
    {
        // this space, its owner and an item named as children are skipped;
        // an unknown name too
        std::vector<uint8_t> v = head;
        // Four child names follow. The four zero words after them close the body: no items, no
        // timers, no shader, no parameters.
        word(v, 4);
        name(v, "me");
        name(v, "up");
        name(v, "item");
        name(v, "nobody");
        word(v, 0);
        word(v, 0);
        word(v, 0);
        word(v, 0);
        s_test::MemoryFile file(v);
        // Success although none of the names could be used. Linking the space to itself or to its
        // owner would make a ring, and the item is not a space.
        EXPECT_EQ(space.Load(&file), 0);
        EXPECT_EQ(space.m_spaces.GetLength(), 0u);
        EXPECT_EQ(space.GetOwnerSpace(), &owner);
    }
    {
        // a huge count with nothing behind it ends at once
        std::vector<uint8_t> v = head;
        word(v, 0xFFFFFFFF);
        s_test::MemoryFile file(v);
        // The count is not believed: the first name is already missing, so the load stops there
        // instead of looping or reserving memory for four billion entries.
        EXPECT_EQ(space.Load(&file), 1);
    }
    {
        // a parameter type above 8 ends the load
        std::vector<uint8_t> v = head;
        word(v, 0);
        word(v, 0);
        word(v, 0);
        word(v, 0);
        word(v, 1);
        name(v, "p");
        word(v, 9);
        // One value and 4 bytes of data follow, so the entry is complete and its type is the one
        // thing that can be refused.
        word(v, 1);
        word(v, 0);
        s_test::MemoryFile file(v);
        EXPECT_EQ(space.Load(&file), 1);
        EXPECT_EQ(space.m_parameters.GetLength(), 0u);
    }
    {
        // a parameter whose data would be 4 GiB, with 8 bytes behind it
        std::vector<uint8_t> v = head;
        word(v, 0);
        word(v, 0);
        word(v, 0);
        word(v, 0);
        word(v, 1);
        name(v, "p");
        word(v, 7);
        // Type 7 takes 64 bytes per value, and 0x04000000 times 64 is 2 to the power 32. In 32
        // bits that product wraps to 0 and would look like an entry without data, so the size has
        // to be worked out in a wider type.
        word(v, 0x04000000);
        word(v, 0);
        word(v, 0);
        s_test::MemoryFile file(v);
        EXPECT_EQ(space.Load(&file), 1);
        // A refused entry is not stored in part either; the parameter list stays empty.
        EXPECT_EQ(space.m_parameters.GetLength(), 0u);
    }
    owner.RemoveAllSpaces();
}

// Bit 0x200 hides a space at or before the near distance and 0x400 one at or beyond the far
// distance. The limits themselves count as hidden: 5.0 is not drawn, 5.5 is.
TEST(S3DSceneSpace, NearAndFarHideSpacesEvenWhenAbsolute) {
    S3DScene scene;
    scene.m_nearDistance = 5.0;
    scene.m_farDistance = 100.0;
    const struct {
        uint32_t nFlags;
        double z;
        bool bDrawn;
    } cases[] = {{0x200, 5.0, false},   {0x210, 5.0, false},   {0x200, 5.5, true},
                 {0x400, 100.0, false}, {0x410, 100.0, false}, {0x010, 5.0, true}};
    for (const auto& c : cases) {
        std::vector<std::string> log;
        S3DScene::Space space;
        LoggingItem item(&log, "item");
        space.AddItem(&item);
        // Set in the own flags alone, without a pre-pass, so drawing reads these two bits from
        // there.
        space.m_spaceFlags = c.nFlags;
        space.m_position = {0, 0, c.z};
        S3DTest::RecordingContext rc;
        rc.m_bLogState = true;
        space.Render(&scene, &rc, 0, 9, 0, 0);
        EXPECT_EQ(!log.empty(), c.bDrawn) << c.nFlags << " " << c.z;
        // A hidden space has already pushed its transformation when it finds that it is hidden, so
        // it must still pop it, or whatever is drawn next would inherit it.
        EXPECT_EQ(rc.m_log.back(), "PopTransformation");
        space.RemoveAllItems();
    }
}

namespace {

// Keeps the transparency of the images it is asked to draw.
class CompositeSink : public S3DTest::RecordingContext {
public:
    std::vector<uint32_t> m_transparencies;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* p, const MGLRect* pClip) override {
        // Noted before the call is passed on, so the recording context still sees the image as
        // usual.
        m_transparencies.push_back(param.nTransparency);
        return RecordingContext::DrawImage(param, p, pClip);
    }
};

// Stands in for another object that takes over compositing. It keeps the image count it was given,
// to show whether the arguments arrive unchanged.
class CountingEffector : public S3DScene::DrawLayerEffector {
public:
    int m_nComposites = 0;
    uint32_t m_nImages = 0;
    int32_t GetLayeredPriority() override { return 3; }
    uint32_t GetEffectLayerMask() override { return 0x20000; }
    void CompositeLayer(S3DScene*, S3DRenderContextInterface*, MGLImageObject* const*,
                        uint32_t nImages, MGLImageObject*) override {
        ++m_nComposites;
        m_nImages = nImages;
    }
};

}  // namespace

// Without an effector the space draws the layer image itself. It needs a count above 0 and a first
// image that is not null.
TEST(S3DSceneSpace, CompositeLayer) {
    S3DScene::Space space;
    space.m_layeredParam = 0.5f;
    CompositeSink rc;
    // The context just records the pointer, so any distinct address serves as an image and nothing
    // is read through it.
    auto* pImage = reinterpret_cast<MGLImageObject*>(&space);  // (only passed on)
    MGLImageObject* apImages[2] = {pImage, nullptr};
    space.CompositeLayer(nullptr, &rc, apImages, 0, nullptr);  // no image: nothing
    MGLImageObject* apNone[1] = {nullptr};
    space.CompositeLayer(nullptr, &rc, apNone, 1, nullptr);
    EXPECT_TRUE(rc.m_transparencies.empty());
    space.CompositeLayer(nullptr, &rc, apImages, 2, nullptr);
    // One draw for two slots, with the parameter 0.5 turned into a transparency of 128. The null
    // second slot adds no draw.
    EXPECT_EQ(rc.m_transparencies, std::vector<uint32_t>{128});
    // an effector of the layer composites instead
    CountingEffector effector;
    space.m_layerEffector = &effector;
    space.CompositeLayer(nullptr, &rc, apImages, 2, nullptr);
    EXPECT_EQ(effector.m_nComposites, 1);
    // The count is handed on as given, with the null slot included, so an effector has to check
    // the entries itself.
    EXPECT_EQ(effector.m_nImages, 2u);
    // Still the one draw from before: once an effector is set, the space does not draw the image
    // in addition.
    EXPECT_EQ(rc.m_transparencies.size(), 1u);
    // The layer effector's mask is included even though the effector list is empty and the space
    // has no bits of its own.
    EXPECT_EQ(space.GetEffectLayerMask(), 0x20000u);
}

// ------------------------------------------------------------ timer owners

namespace {

void TimerRecordWord(std::vector<uint8_t>& v, uint32_t n) {
    for (int k = 0; k < 4; ++k) {
        v.push_back(static_cast<uint8_t>(n >> (8 * k)));
    }
}

// The saved body of a space with no children, items, shader or parameters
// whose timer list names the given timers.
std::vector<uint8_t> TimerRecord(const std::vector<const char*>& names) {
    // The nine head words are zero, so a space loaded from this has effective flags of 0; its
    // timers still run when Update is called on it directly.
    std::vector<uint8_t> v(36, 0);
    TimerRecordWord(v, 0);  // spaces
    TimerRecordWord(v, 0);  // items
    TimerRecordWord(v, static_cast<uint32_t>(names.size()));
    for (const char* psz : names) {
        TimerRecordWord(v, static_cast<uint32_t>(std::strlen(psz)));
        for (const char* p = psz; *p != 0; ++p) {
            v.push_back(static_cast<uint8_t>(*p));
            v.push_back(0);
        }
    }
    TimerRecordWord(v, 0);  // no custom shader
    TimerRecordWord(v, 0);  // no parameters
    return v;
}

size_t TimerLogCount(const std::vector<std::string>& log, const std::string& entry) {
    return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

}  // namespace

// A record that names one auto-delete timer twice lists it once: each
// update advances it once, and it is deleted once when it finishes (the
// second entry used to advance it after the first had deleted it).
TEST(S3DSceneSpace, ARecordNamingATimerTwiceListsItOnce) {
    for (const bool bAutoDelete : {true, false}) {
        std::vector<std::string> log;
        // Finishing at the second advance tells the cases apart: listed twice, the timer would
        // reach its end within the first update.
        auto* pTimer = new CountingTimer(&log, "t", 2, bAutoDelete);
        auto* pOther = new CountingTimer(&log, "u", 0, true);
        TableMapper mapper;
        mapper.Name(u"t", pTimer);
        mapper.Name(u"u", pOther);
        MapperScope scope(&mapper);
        S3DScene::Space space;
        // The five names shrink to two entries in the order of first appearance, t and then u.
        s_test::MemoryFile file(TimerRecord({"t", "u", "t", "t", "u"}));
        ASSERT_EQ(space.Load(&file), 0);
        ASSERT_EQ(space.m_timers.GetLength(), 2u);
        EXPECT_EQ(space.m_timers.GetAt(0), pTimer);
        EXPECT_EQ(space.m_timers.GetAt(1), pOther);
        // A null context is accepted; the timers advance and the notification is left out.
        space.Update(nullptr, 10);
        space.Update(nullptr, 20);
        space.Update(nullptr, 30);
        EXPECT_EQ(TimerLogCount(log, "t advance 10"), 1u) << bAutoDelete;
        EXPECT_EQ(TimerLogCount(log, "t advance 20"), 1u) << bAutoDelete;
        EXPECT_EQ(TimerLogCount(log, "t advance 30"), 0u) << "finished at its second advance";
        // Counted after three updates, while the space still lives, so the deletion came from
        // finishing and not from the space's destructor.
        EXPECT_EQ(TimerLogCount(log, "t deleted"), bAutoDelete ? 1u : 0u);
        EXPECT_EQ(TimerLogCount(log, "u advance 30"), 1u);
        ASSERT_EQ(space.m_timers.GetLength(), 1u);
        if (!bAutoDelete) {
            // The space dropped its pointer when the timer finished, so in this round the test
            // frees it.
            delete pTimer;
        }
    }
}

// Two spaces whose records list one auto-delete timer: the first to load
// owns it, the second leaves it out, and it is deleted once. A timer that
// is not deleted by a space may run in several.
TEST(S3DSceneSpace, AnAutoDeleteTimerHasOneOwningSpace) {
    std::vector<std::string> log;
    auto* pOwned = new CountingTimer(&log, "owned", 0, true);
    // Without auto-delete no space frees it, so it can sit on the stack and be listed in both
    // spaces.
    CountingTimer shared(&log, "shared", 0, false);
    TableMapper mapper;
    mapper.Name(u"owned", pOwned);
    mapper.Name(u"shared", &shared);
    MapperScope scope(&mapper);
    {
        auto pFirst = std::make_unique<S3DScene::Space>();
        auto pSecond = std::make_unique<S3DScene::Space>();
        s_test::MemoryFile a(TimerRecord({"owned", "shared"}));
        s_test::MemoryFile b(TimerRecord({"shared", "owned"}));
        ASSERT_EQ(pFirst->Load(&a), 0);
        ASSERT_EQ(pSecond->Load(&b), 0);
        ASSERT_EQ(pFirst->m_timers.GetLength(), 2u);
        // The name of the owned timer is passed over and the load still succeeds, leaving just the
        // shared one.
        ASSERT_EQ(pSecond->m_timers.GetLength(), 1u);
        EXPECT_EQ(pSecond->m_timers.GetAt(0), &shared);
        // the second space cannot take it by attaching either
        EXPECT_FALSE(pSecond->AttachTimer(pOwned));
        EXPECT_FALSE(pFirst->AttachTimer(pOwned)) << "already listed";
        EXPECT_FALSE(pFirst->AttachTimer(&shared)) << "already listed";
        EXPECT_FALSE(pFirst->AttachTimer(nullptr));
        pSecond->Update(nullptr, 5);
        // Being left out of the list also means that the second space does not drive a timer it
        // does not own.
        EXPECT_EQ(TimerLogCount(log, "owned advance 5"), 0u);
        // loading the first space again keeps its timer: the record may
        // name it again
        s_test::MemoryFile again(TimerRecord({"owned"}));
        ASSERT_EQ(pFirst->Load(&again), 0);
        // The new record replaces the old list, so the shared timer is gone from it. The owned one
        // was kept alive through the reload, as the deletion counts below confirm.
        ASSERT_EQ(pFirst->m_timers.GetLength(), 1u);
        EXPECT_EQ(pFirst->m_timers.GetAt(0), pOwned);
        pSecond.reset();
        // The second space dies first and must leave alone a timer that it was refused.
        EXPECT_EQ(TimerLogCount(log, "owned deleted"), 0u);
        pFirst.reset();
        EXPECT_EQ(TimerLogCount(log, "owned deleted"), 1u);
    }
    // a space that finished an owned timer gives it up: another space may
    // then take a new one
    auto* pNext = new CountingTimer(&log, "next", 1, true);
    S3DScene::Space one;
    S3DScene::Space two;
    ASSERT_TRUE(one.AttachTimer(pNext));
    // Refused while the first space owns it, although the timer has not run yet.
    EXPECT_FALSE(two.AttachTimer(pNext));
    one.Update(nullptr, 1);
    // It was built to finish at its first advance, so this one update both ends and frees it.
    EXPECT_EQ(TimerLogCount(log, "next deleted"), 1u);
    EXPECT_EQ(one.m_timers.GetLength(), 0u);
    EXPECT_EQ(two.m_timers.GetLength(), 0u);
    // a timer kept by its space (no auto-delete) is released when it
    // finishes and may be attached elsewhere
    CountingTimer kept(&log, "kept", 1, false);
    ASSERT_TRUE(one.AttachTimer(&kept));
    // Both calls succeed because sharing is allowed as long as no space would delete the timer.
    ASSERT_TRUE(two.AttachTimer(&kept));
    // Built with 1, the timer's Finish returns true, so it leaves this list while the other space
    // still has it.
    one.FinishTimers(nullptr);
    // The timer is declared after both spaces and dies before them, so the remaining entries are
    // dropped by hand, here and at the end.
    two.m_timers.SetCount(0);
    // Succeeds because finishing took the timer off the list; while still listed it would have
    // been turned down.
    ASSERT_TRUE(one.AttachTimer(&kept));
    one.m_timers.SetCount(0);
}
