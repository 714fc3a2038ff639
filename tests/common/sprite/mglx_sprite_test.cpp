/*
 * Exercises the sprite tree and the single sprite through their public calls and compares the
 * outcome with fixed numbers. Parents hold two kinds of entry: AttachChild makes the parent the
 * owner, AddChild only links, so the tests either leave deletion to the parent or take linked
 * sprites out and free them themselves. Changes travel from a sprite up to its root, where a
 * RecordingSprite collects the rectangles that arrive. Later tests copy sprites with running
 * actions, destroy the originals, and then tick and paint the copies, which shows that nothing is
 * shared between the two.
 */
#include "common/sprite/mglx_sprite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_synchronism.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLBoundRect;
using MirelGL::MGLSprite;
using sprite_test::RecordingSprite;
using sprite_test::SameRect;
using sprite_test::TestImage;

namespace {

// The priority is set before the sprite has a parent, so the later insertion already sorts by it.
// The caller has to hand the sprite to AttachChild or delete it.
MGLSprite* NewSprite(int32_t nPriority, const char16_t* pwszID = u"") {
    auto* p = new MGLSprite();
    p->ChangePriority(nPriority);
    p->SetID(SSystem::SString(pwszID));
    return p;
}

// Each entry is dereferenced, so the parent must have no empty entries, such as the one a child
// leaves when it is destroyed under a foreign lock.
std::vector<int32_t> Priorities(const MGLSprite& parent) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < parent.GetChildCount(); ++i) {
        v.push_back(parent.GetChild(i)->GetPriority());
    }
    return v;
}

// Compares addresses, not IDs or priorities, so a copy of p does not count as p. The answer is -1
// when p is not a direct child.
int32_t IndexOf(const MGLSprite& parent, const MGLSprite* p) {
    for (uint32_t i = 0; i < parent.GetChildCount(); ++i) {
        if (parent.GetChild(i) == p) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

}  // namespace

TEST(SpriteTree, AddingToTheSameParentChangesNothing) {
    RecordingSprite parent;
    MGLSprite child;
    parent.AddChild(&child);
    // The first AddChild has reported to the parent already; clearing the list makes sure that
    // what is checked below can only come from the repeated calls.
    parent.m_invalidated.clear();
    parent.AddChild(&child);
    // AttachChild makes a copy of a child that sits in another parent, but here the parent is the
    // same one, so neither a copy nor a second entry may appear.
    parent.AttachChild(&child);
    EXPECT_EQ(parent.GetChildCount(), 1u);
    EXPECT_TRUE(parent.m_invalidated.empty());
    // Adding to another parent moves it.
    MGLSprite other;
    other.AddChild(&child);
    EXPECT_EQ(parent.GetChildCount(), 0u);
    EXPECT_EQ(child.GetParent(), &other);
    other.RemoveChild(&child);
}

TEST(SpriteTree, PriorityInsertion) {
    struct Case {
        const char* name;
        std::vector<int32_t> existing;
        int32_t nNew;
        int32_t nPosition;
    };
    // nPosition is the index right after insertion. With {0, 0, 0} a fourth 0 lands at index 1, in
    // front of the middle one, so equal priorities do not keep their order of arrival. With {1, 2,
    // 2, 2, 8} a 3 passes the four lower ones and lands at 4, in front of the 8.
    const Case cases[] = {
        // the search meets the middle one of the equal children first
        {"three of 0, a fourth of 0", {0, 0, 0}, 0, 1},
        {"5 between 3 and 7", {3, 7}, 5, 1},
        {"above every other", {3, 7}, 9, 2},
        {"below every other", {3, 7}, 1, 0},
        {"into an empty list", {}, 4, 0},
        {"before the first of higher priority", {1, 2, 2, 2, 8}, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MGLSprite parent;
        for (int32_t n : c.existing) {
            parent.AttachChild(NewSprite(n));
        }
        MGLSprite* pNew = NewSprite(c.nNew);
        parent.AttachChild(pNew);
        EXPECT_EQ(IndexOf(parent, pNew), c.nPosition);
        // The index alone would not show whether the other children kept their order, so the whole
        // list is checked as well.
        std::vector<int32_t> sorted = Priorities(parent);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    }
}

TEST(SpriteTree, RemoveChildHandsBackAnOwnedChild) {
    MGLSprite parent;
    MGLSprite* pOwned = NewSprite(0);
    parent.AttachChild(pOwned);
    EXPECT_TRUE(parent.IsChildOwned(0));
    // Removal ends the parent's ownership without deleting: the pointer comes back, and from here
    // on the test must free it. A second removal finds no entry and gives null.
    EXPECT_EQ(parent.RemoveChild(pOwned), pOwned);
    EXPECT_EQ(pOwned->GetParent(), nullptr);
    EXPECT_EQ(parent.GetChildCount(), 0u);
    pOwned->SetPosition(1, 2);  // still alive
    EXPECT_EQ(parent.RemoveChild(pOwned), nullptr);
    delete pOwned;
}

TEST(SpriteTree, OwnedChildrenDieWithTheirParent) {
    struct Probe : MGLSprite {
        // The count lives outside the probe, because it is read after the probe has been
        // destroyed.
        int* m_pDied;
        explicit Probe(int* p) : m_pDied(p) {}
        ~Probe() override { ++*m_pDied; }
    };
    int nDied = 0;
    MGLSprite shared;
    {
        MGLSprite parent;
        parent.AttachChild(new Probe(&nDied));
        parent.AttachChild(new Probe(&nDied));
        parent.AddChild(&shared);
        // Both kinds of entry are in the list: the two owned probes are deleted, while the linked
        // sprite is only released and loses its parent.
        parent.RemoveAllChildren();
        EXPECT_EQ(nDied, 2);
        EXPECT_EQ(shared.GetParent(), nullptr);
        // The tree is filled again so that the parent's destructor, at the end of this block, has
        // the same mixed work to do: the count goes from 2 to 3, and the linked sprite outlives
        // the block.
        parent.AttachChild(new Probe(&nDied));
        parent.AddChild(&shared);
    }
    EXPECT_EQ(nDied, 3);
    EXPECT_EQ(shared.GetParent(), nullptr);
    // Deleting an owned child itself takes it out of its parent.
    MGLSprite parent;
    Probe* pProbe = new Probe(&nDied);
    parent.AttachChild(pProbe);
    // The entry must go along with the child. If it stayed, the parent's destructor would delete
    // the same sprite a second time.
    delete pProbe;
    EXPECT_EQ(nDied, 4);
    EXPECT_EQ(parent.GetChildCount(), 0u);
}

TEST(SpriteTree, AttachingAChildOfAnotherParentAttachesACopy) {
    MGLSprite first, second;
    MGLSprite child;
    child.SetID(SSystem::SString(u"c"));
    child.SetPosition(3, 4);
    first.AddChild(&child);
    // The child already belongs to the first parent, so it stays there and the second parent gets
    // a duplicate with the same ID and position. Code that keeps using its own pointer after such
    // a call does not reach the sprite in the second tree.
    second.AttachChild(&child);
    EXPECT_EQ(child.GetParent(), &first);
    ASSERT_EQ(second.GetChildCount(), 1u);
    MGLSprite* pCopy = second.GetChild(0);
    EXPECT_NE(pCopy, &child);
    EXPECT_EQ(pCopy->GetID(), SSystem::SString(u"c"));
    EXPECT_EQ(pCopy->GetParameter().vDst.x, 3);
    EXPECT_EQ(pCopy->GetDirty(), 2);
    first.RemoveChild(&child);
}

TEST(SpriteTree, LoopsAreRefused) {
    MGLSprite a, b, c;
    a.AddChild(&b);
    b.AddChild(&c);
    // With a above b above c, a is offered to itself and then to its grandchild, by both kinds of
    // call. Each would close a ring, and a walk up the parents would then never end.
    a.AddChild(&a);
    c.AddChild(&a);
    c.AttachChild(&a);
    EXPECT_EQ(a.GetParent(), nullptr);
    EXPECT_EQ(c.GetChildCount(), 0u);
    b.RemoveChild(&c);
    a.RemoveChild(&b);
}

TEST(SpriteTree, FindItemByPath) {
    MGLSprite root;
    MGLSprite* a = NewSprite(0, u"a");
    MGLSprite* b = NewSprite(0, u"b");
    MGLSprite* ab = NewSprite(0, u"ab");
    // The sprite named "ab" stands beside "a" to show that a path step must match the full ID and
    // not just its beginning.
    root.AttachChild(ab);
    root.AttachChild(a);
    a->AttachChild(b);
    struct Case {
        const char16_t* path;
        MGLSprite* found;
    };
    // A trailing separator still means the sprite before it, and an empty or null path means the
    // starting sprite itself. Letter case counts, and a plain "b" finds nothing because b is a
    // child of a, not of the root.
    const Case cases[] = {
        {u"a\\b", b},       {u"a\\", a},     {u"", &root},    {nullptr, &root}, {u"ab", ab},
        {u"a\\c", nullptr}, {u"x", nullptr}, {u"A", nullptr}, {u"b", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root.FindItemByPath(c.path), c.found);
    }
}

TEST(SpriteTree, ChangePriorityKeepsTheEntryKind) {
    MGLSprite parent, shared;
    MGLSprite* pOwned = NewSprite(5);
    parent.AttachChild(pOwned);
    parent.AddChild(&shared);
    EXPECT_EQ(IndexOf(parent, &shared), 0);
    // The priorities start as shared 0 and owned 5. Raising shared to 9 moves it behind the 5, and
    // raising the owned one to 10 moves it behind the 9. The ownership mark has to travel with
    // each entry, or the parent would end up deleting a sprite that lives on the stack.
    shared.ChangePriority(9);
    EXPECT_EQ(IndexOf(parent, &shared), 1);
    EXPECT_FALSE(parent.IsChildOwned(1));
    pOwned->ChangePriority(10);
    EXPECT_EQ(IndexOf(parent, pOwned), 1);
    EXPECT_TRUE(parent.IsChildOwned(1));
    parent.RemoveChild(&shared);
}

TEST(SpriteTree, RegulateCenterKeepsTheImageInPlace) {
    TestImage image(100, 50);
    MGLSprite sprite;
    sprite.SetImage(&image);
    sprite.SetPosition(10, 20);
    MGLBoundRect before, after;
    ASSERT_TRUE(sprite.GetBounds(&before));
    ASSERT_TRUE(sprite.RegulateCenter(MGLSprite::regRight | MGLSprite::regBottom, 0, 0));
    // Right and bottom mean the last pixel, not the edge beyond it: a 100 x 50 image gives 100 - 1
    // = 99 and 50 - 1 = 49.
    EXPECT_EQ(sprite.GetParameter().vCenter.x, 99);
    EXPECT_EQ(sprite.GetParameter().vCenter.y, 49);
    ASSERT_TRUE(sprite.GetBounds(&after));
    EXPECT_TRUE(SameRect(before, after));
    // Turned and zoomed, the image still stays where it was.
    sprite.SetZoom(2, 3);
    MGLSprite::Parameter p = sprite.GetParameter();
    p.zAngle = 30;
    sprite.SetParameter(p);
    ASSERT_TRUE(sprite.GetBounds(&before));
    ASSERT_TRUE(sprite.RegulateCenter(MGLSprite::regCenter | MGLSprite::regVCenter, 1, 2));
    // The last two arguments are added to the chosen point: 100 / 2 + 1 = 51 and 50 / 2 + 2 = 27.
    // Zoom and angle have to be taken into account when the centre moves, or the bounds would
    // shift.
    EXPECT_EQ(sprite.GetParameter().vCenter.x, 51);
    EXPECT_EQ(sprite.GetParameter().vCenter.y, 27);
    ASSERT_TRUE(sprite.GetBounds(&after));
    EXPECT_TRUE(SameRect(before, after));
}

TEST(SpriteTree, DestroyingWhileTheLockIsHeldElsewhereLeavesAnEmptyEntry) {
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    MGLSprite parent;
    auto* pChild = new MGLSprite();
    // AddChild is used so that the parent does not own the sprite and the test can delete it at a
    // moment of its own choosing.
    parent.AddChild(pChild);
    pChild->SetLockObject(&lock);
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bRelease{false};
    std::thread holder([&] {
        lock.Wait(-1);
        bHeld = true;
        while (!bRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lock.Release();
    });
    // The delete must not start before the other thread really has the mutex, otherwise the
    // destructor would get the lock at once and remove its entry in the usual way.
    while (!bHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    delete pChild;
    // The destructor waits for the lock for a while and then goes on without it. Only a lower
    // bound is checked, since a busy machine can make the wait longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    // The holder loops until this is set, so setting it after the join would hang the test.
    bRelease = true;
    holder.join();
    ASSERT_EQ(parent.GetChildCount(), 1u);
    // Without the lock the dying child cannot change the parent's list, so only its pointer is
    // cleared and the count stays 1. Loops over children must expect null here until PrepareFrame
    // drops the empty entry.
    EXPECT_EQ(parent.GetChild(0), nullptr);
    parent.PrepareFrame();
    EXPECT_EQ(parent.GetChildCount(), 0u);
}

TEST(SpriteTree, LockDepthAndFullRelease) {
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    MGLSprite sprite;
    sprite.SetLockObject(&lock);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    ASSERT_EQ(sprite.Lock(-1), 0u);
    ASSERT_EQ(sprite.LockAtSource(MirelGL::kSpriteSourceFile, __LINE__, -1), 0u);
    EXPECT_EQ(sprite.GetLockDepth(), 2u);
    // 99 is neither success nor the timeout code, so the checks can tell whether the thread stored
    // a result at all.
    uint32_t nOther = 99;
    std::thread([&] { nOther = sprite.Lock(10); }).join();
    EXPECT_EQ(nOther, SSystem::SWAIT_TIMEOUT);
    // Returns how many times this thread held the lock, here 2, and gives up all of them in one
    // call. RestoreLock takes that same number to get back to the old depth.
    EXPECT_EQ(sprite.ReleaseLockAll(), 2u);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    std::thread([&] {
        nOther = sprite.Lock(1000);
        // The helper thread has to give the lock back itself before it ends; the RestoreLock below
        // needs the mutex free again.
        sprite.Unlock();
    }).join();
    EXPECT_EQ(nOther, 0u);
    sprite.RestoreLock(2);
    EXPECT_EQ(sprite.GetLockDepth(), 2u);
    sprite.Unlock();
    sprite.Unlock();
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    // By default the tree's lock is the process-wide mutex.
    MGLSprite plain;
    EXPECT_EQ(plain.GetLockObject(), static_cast<SSystem::SMutex*>(SSystem::g_mutexGlobal));
}

TEST(SpriteNode, ParameterVerticesLiveInTheSprite) {
    MirelGL::MGLVector2D points[3] = {{0, 0}, {10, 0}, {0, 10}};
    MGLSprite::Parameter p;
    p.pVertices = points;
    p.countVertex = 3;
    MGLSprite sprite;
    sprite.SetParameter(p);
    // Changing the caller's array after the call shows that the points were copied: the sprite
    // must still hold 10, not 99.
    points[1].x = 99;
    ASSERT_NE(sprite.GetParameter().pVertices, points);
    ASSERT_EQ(sprite.GetParameter().countVertex, 3);
    EXPECT_EQ(sprite.GetParameter().pVertices[1].x, 10);
    // Setting the sprite's own record again keeps its points.
    sprite.SetParameter(sprite.GetParameter());
    EXPECT_EQ(sprite.GetParameter().pVertices[1].x, 10);
    // A copy has its own storage.
    MGLSprite* pCopy = vslDynamicCast<MGLSprite>(sprite.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_NE(pCopy->GetParameter().pVertices, sprite.GetParameter().pVertices);
    EXPECT_EQ(pCopy->GetParameter().pVertices[2].y, 10);
    delete pCopy;
}

TEST(SpriteNode, DuplicateCopiesTheTreeAndTheDrawerFilter) {
    MGLSprite root;
    root.SetID(SSystem::SString(u"root"));
    root.ModifyUIFlags(0, MGLSprite::uiTabStop);
    root.SetPerspectiveParallax(3, 4, 5);
    auto* pFilter = new MirelGL::MGLSpriteFilter();
    root.AddFilter(pFilter);
    // One object now serves in two roles, and the copy must get a drawer of its own that is still
    // a filter, not a pointer back to the original's.
    root.SetDrawer(pFilter, true);  // the drawer is the sprite's filter
    root.AttachChild(NewSprite(1, u"x"));
    root.AttachChild(NewSprite(2, u"y"));
    MirelGL::MGLSpriteTimer timer;
    root.AddTimer(&timer);

    MGLSprite* pCopy = vslDynamicCast<MGLSprite>(root.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetID(), SSystem::SString(u"root"));
    EXPECT_EQ(pCopy->GetUIFlags(), uint64_t{MGLSprite::uiTabStop});
    ASSERT_NE(pCopy->GetPerspective(), nullptr);
    EXPECT_EQ(pCopy->GetPerspective()->cParallax, 5.0f);
    EXPECT_NE(pCopy->FindItemByPath(u"y"), nullptr);
    // The copied child has the same ID but is another object, so changes to one tree do not show
    // up in the other.
    EXPECT_NE(pCopy->FindItemByPath(u"y"), root.FindItemByPath(u"y"));
    ASSERT_NE(pCopy->GetDrawer(), nullptr);
    EXPECT_NE(pCopy->GetDrawer(), pFilter);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLSpriteFilter>(pCopy->GetDrawer()), nullptr);
    // A timer is not copied: its entry stays, empty.
    EXPECT_EQ(pCopy->GetTimerCount(), 1u);
    delete pCopy;
}

TEST(SpriteNode, ByPathOperations) {
    MGLSprite root;
    MGLSprite* a = NewSprite(0, u"a");
    root.AttachChild(a);
    EXPECT_TRUE(root.IsSpriteVisible(u"a"));
    root.SetSpriteVisible(u"a", false);
    EXPECT_FALSE(a->IsVisible());
    root.SetSpriteTransparency(u"a", 128);
    EXPECT_EQ(root.GetSpriteTransparency(u"a"), 128);
    root.SetSpriteEnable(u"a", false);
    EXPECT_FALSE(root.IsSpriteEnabled(u"a"));
    root.ChangeSpritePriority(u"a", 4);
    EXPECT_EQ(root.GetSpritePriority(u"a"), 4);
    // Paths that lead nowhere do nothing and answer nothing.
    root.SetSpriteVisible(u"missing", false);
    EXPECT_FALSE(root.IsSpriteVisible(u"missing"));
    // A missing sprite answers 0, which is also a valid priority. A caller that must tell the two
    // apart has to look the path up with FindItemByPath first.
    EXPECT_EQ(root.GetSpritePriority(u"missing"), 0);
    MGLBoundRect r;
    EXPECT_FALSE(root.GetSpriteRectangle(u"missing", &r));
    EXPECT_TRUE(root.GetSpriteText(u"a").IsEmpty());
}

TEST(SpriteNode, PerspectiveRecordDefaults) {
    MGLSprite sprite;
    // The record does not exist until a perspective setter first needs it. That setter fills in
    // its own values, here zScreen = 3, and leaves the rest at the defaults checked below.
    EXPECT_EQ(sprite.GetPerspective(), nullptr);
    sprite.SetPerspectiveScreen(1, 2, 3, 4, 5);
    const MGLSprite::Perspective* p = sprite.GetPerspective();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->zScreen, 3.0f);
    EXPECT_EQ(p->aParallax, 10.0f);
    EXPECT_EQ(p->bParallax, 1.0f);
    EXPECT_EQ(p->cParallax, 0.0f);
    EXPECT_EQ(p->vTarget.z, 512.0);
    // Only the camera invalidates.
    EXPECT_EQ(sprite.GetDirty(), 0);
    sprite.SetPerspectiveCamera({0, 0, 0}, {0, 0, 100});
    EXPECT_EQ(sprite.GetDirty(), 2);
}

TEST(SpriteTree, OperationsTakeTheLockOnlyWhenNotHeld) {
    struct Counting : MGLSprite {
        int m_nLocks = 0;
        uint32_t LockAtSource(const char* pszFile, int32_t nLine, int64_t nTimeout) override {
            ++m_nLocks;
            // The sprite's own operations pass this fixed text as the place of the call, so the
            // override also checks what they report.
            EXPECT_STREQ(pszFile, "Source/common/sprite/mglx_sprite");
            return MGLSprite::LockAtSource(pszFile, nLine, nTimeout);
        }
    };
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    Counting sprite;
    sprite.SetLockObject(&lock);
    sprite.SetPosition(1, 1);
    // An operation may take the lock more than once, so the exact count is left open. What matters
    // is that the depth is back at 0 afterwards.
    EXPECT_GT(sprite.m_nLocks, 0);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    sprite.m_nLocks = 0;
    ASSERT_EQ(sprite.Lock(-1), 0u);
    sprite.SetPosition(2, 2);
    sprite.SetPerspectiveParallax(1, 2, 3);
    // The explicit Lock does not pass through LockAtSource, so the count stays 0 unless one of the
    // two setters locks again although this thread already holds the lock.
    EXPECT_EQ(sprite.m_nLocks, 0);
    EXPECT_EQ(sprite.GetLockDepth(), 1u);
    sprite.Unlock();
}

namespace {

// Every pixel of a 32-bit image set to one colour.
void SpriteNodeFill(MirelGL::MGLImage& image, uint32_t argb) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    MirelGL::MGLImageBuffer* p = image.GetImageBuffer();
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < p->height; ++y) {
        for (int32_t x = 0; x < p->width; ++x) {
            // The position comes from the buffer's own line and pixel pitches, so rows may be
            // padded. Four bytes are written for each pixel, which is why the image must have 32
            // bits per pixel.
            std::memcpy(p->pImage + y * p->pitchLine + x * p->pitchPixel, &argb, 4);
        }
    }
}

uint32_t SpriteNodePixel(MirelGL::MGLImage& image, int32_t x, int32_t y) {
    MirelGL::MGLImageBuffer* p = image.GetImageBuffer();
    // The buffer pointer is used without a check, so the image must have been created before this
    // is called.
    uint32_t argb = 0;
    std::memcpy(&argb, p->pImage + y * p->pitchLine + x * p->pitchPixel, 4);
    return argb;
}

// Paints a sprite (as its own tree's root) onto a cleared 16 x 16 target.
void SpriteNodePaint(MGLSprite& sprite, MirelGL::MGLImage& target) {
    MirelGL::MGLPaintContext context;
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    // Clearing to 0 gives pixels that the sprite does not cover a known value, which the caller
    // uses to tell painted from unpainted.
    context.FillClearTarget(0, 0);
    sprite.Paint(&context, nullptr, 0);
    context.Finish();
    context.DetachTargetImage();
}

// A sprite shaped by a triangle over the top-left half of its 16 x 16
// image, with an action moving it.
void SpriteNodeShapeAndMove(MGLSprite& sprite) {
    // This array is gone when the function returns. That works because SetParameter copies the
    // points into the sprite.
    MirelGL::MGLVector2D triangle[3] = {{0, 0}, {16, 0}, {0, 16}};
    MGLSprite::Parameter p;
    p.nFlags |= MirelGL::paintPolygonShaped;
    p.pVertices = triangle;
    p.countVertex = 3;
    sprite.SetParameter(p);
    const MirelGL::MGLRealPoint to = {0, 0};
    // A duration of 1000 keeps the action running through the TickFrame(100) calls of the tests,
    // so they meet it part of the way through.
    sprite.SetActionLinearTo(1000, 0, &to, nullptr);
    ASSERT_TRUE(sprite.IsAction());
}

}  // namespace

// A copy's running actions start from parameters whose vertices are the
// copy's own: the original may die first, and the copy's next tick and
// paint read only what the copy holds. A game makes such a copy by
// attaching a child that has a parent already.
TEST(SpriteNode, CopiedActionsReadTheCopysOwnVertices) {
    // The image is declared before the sprites that point to it, so it is destroyed after them.
    TestImage image(16, 16);
    SpriteNodeFill(image, 0xFF00FF00);
    for (const bool bByAttach : {false, true}) {
        SCOPED_TRACE(bByAttach ? "attached to a second parent" : "duplicated");
        MGLSprite firstParent;
        auto* pOriginal = new MGLSprite();
        firstParent.AttachChild(pOriginal);
        SpriteNodeShapeAndMove(*pOriginal);
        MGLSprite secondParent;
        MGLSprite* pCopy = nullptr;
        if (bByAttach) {
            secondParent.AttachChild(pOriginal);
            ASSERT_EQ(secondParent.GetChildCount(), 1u);
            pCopy = secondParent.GetChild(0);
            ASSERT_NE(pCopy, pOriginal);
        } else {
            pCopy = vslDynamicCast<MGLSprite>(pOriginal->Duplicate());
            secondParent.AttachChild(pCopy);
        }
        ASSERT_NE(pCopy, nullptr);
        ASSERT_EQ(pCopy->GetActionCount(), 1u);
        // The copy's own storage (its vertices are copied there).
        const MirelGL::MGLVector2D* pOwn = pCopy->GetParameter().pVertices;
        ASSERT_NE(pOwn, nullptr);
        ASSERT_NE(pOwn, pOriginal->GetParameter().pVertices);
        // The action computes its results from the base parameters. If these still pointed to the
        // original's points, the first tick after the original's death would read freed memory.
        EXPECT_EQ(pCopy->GetBaseParameter().pVertices, pOwn);
        firstParent.RemoveAllChildren();  // the original dies with its entry

        // First a normal step, then the jump to the end of the action. Both write the current
        // parameters anew from the base ones, so each could bring back a stale pointer.
        for (int i = 0; i < 2; ++i) {
            if (i == 0) {
                pCopy->TickFrame(100);
            } else {
                pCopy->FlushAction();
            }
            const MGLSprite::Parameter& param = pCopy->GetParameter();
            ASSERT_EQ(param.pVertices, pOwn);
            ASSERT_EQ(param.countVertex, 3);
            EXPECT_EQ(param.pVertices[1].x, 16.0f);
            EXPECT_EQ(param.pVertices[2].y, 16.0f);
            EXPECT_EQ(pCopy->GetBaseParameter().pVertices, param.pVertices);
        }
        // The paint reads the polygon: the top-left half only.
        pCopy->SetImage(&image);
        MirelGL::MGLImage target;
        ASSERT_EQ(target.CreateImage(16, 16, MirelGL::formatARGB, 32, 0, 1, 0), 0);
        SpriteNodePaint(*pCopy, target);
        // The triangle covers the points where x + y is below 16. At (2, 2) the sum is 4, so the
        // image shows; at (13, 13) it is 26, so the cleared target is left.
        EXPECT_EQ(SpriteNodePixel(target, 2, 2), 0xFF00FF00u);
        EXPECT_EQ(SpriteNodePixel(target, 13, 13), 0u);
    }
}

// New vertices set while an action runs may move the storage; the action's
// base parameters keep their count and read the points where they now are.
TEST(SpriteNode, VerticesGrownDuringAnActionStayInTheSprite) {
    MGLSprite sprite;
    SpriteNodeShapeAndMove(sprite);
    std::vector<MirelGL::MGLVector2D> many(4096);
    for (size_t i = 0; i < many.size(); ++i) {
        // Point i is (i, 2i), so any coordinate read later tells which index it came from.
        many[i] = MirelGL::MGLVector2D{static_cast<float>(i), static_cast<float>(2 * i)};
    }
    MGLSprite::Parameter p = sprite.GetParameter();
    p.pVertices = many.data();
    p.countVertex = static_cast<int32_t>(many.size());
    sprite.SetParameter(p);
    ASSERT_EQ(sprite.GetParameter().countVertex, 4096);
    EXPECT_EQ(sprite.GetBaseParameter().pVertices, sprite.GetParameter().pVertices);

    sprite.TickFrame(100);
    const MGLSprite::Parameter& ticked = sprite.GetParameter();
    // The tick goes back to the base count of 3 but reads the new storage. Index 2 therefore gives
    // (2, 4), not the triangle's old (0, 16).
    ASSERT_EQ(ticked.countVertex, 3);
    EXPECT_EQ(ticked.pVertices[2].x, 2.0f);
    EXPECT_EQ(ticked.pVertices[2].y, 4.0f);

    // A record pointing into the sprite's own storage, longer than it: the
    // points are read before the storage grows.
    sprite.SetParameter(p);
    MGLSprite::Parameter inside = sprite.GetParameter();
    // The record now covers indexes 4000 to 4095, which is 96 points at the end of the sprite's
    // own storage.
    inside.pVertices += 4000;
    inside.countVertex = 96;
    sprite.SetParameter(inside);
    ASSERT_EQ(sprite.GetParameter().countVertex, 96);
    EXPECT_EQ(sprite.GetParameter().pVertices[95].x, 4095.0f);
    sprite.FlushAction();
    ASSERT_EQ(sprite.GetParameter().countVertex, 3);
    // Those 96 points now stand at the front of the storage, so the base count of 3 reads old
    // indexes 4000 to 4002, and the first x is 4000.
    EXPECT_EQ(sprite.GetParameter().pVertices[0].x, 4000.0f);
}

namespace {

// Counts the Reset calls it gets.
template <class Base>
class SpriteNodeResetCounter : public Base {
public:
    explicit SpriteNodeResetCounter(int* pCount) : m_pCount(pCount) {}
    int Reset() override {
        ++*m_pCount;
        // The base call must stay: a sprite passes the reset on to its children there, so without
        // it a nested counter would hear nothing.
        return Base::Reset();
    }
    int* m_pCount;
};

}  // namespace

TEST(SpriteNode, ResetReachesEveryPartOfTheSprite) {
    int nFilters = 0, nTimers = 0, nActions = 0, nDrawer = 0, nImager = 0, nChildren = 0;
    MGLSprite sprite;
    SpriteNodeResetCounter<MirelGL::MGLSpriteFilter> filter1(&nFilters), filter2(&nFilters);
    sprite.AddFilter(&filter1);
    sprite.AddFilter(&filter2);
    SpriteNodeResetCounter<MirelGL::MGLSpriteTimer> timer(&nTimers);
    sprite.AddTimer(&timer);
    auto* pAction = new SpriteNodeResetCounter<MirelGL::MGLSpriteAction>(&nActions);
    pAction->m_msecDuration = 1000;
    sprite.AddAction(pAction);
    auto* pTimed = new SpriteNodeResetCounter<MirelGL::MGLSprite::Action>(&nActions);
    pTimed->m_msecDuration = 1000;
    sprite.AddAction(pTimed);
    ASSERT_EQ(sprite.GetActionCount(), 2u);
    sprite.SetDrawer(new SpriteNodeResetCounter<MirelGL::MGLSpriteDrawer>(&nDrawer), true);
    sprite.SetImager(new SpriteNodeResetCounter<MirelGL::MGLSprite::Imager>(&nImager));
    auto* pChild = new SpriteNodeResetCounter<MGLSprite>(&nChildren);
    // A second level is added so that a count of 2 proves that the reset goes down the whole tree,
    // not just to direct children.
    pChild->AttachChild(new SpriteNodeResetCounter<MGLSprite>(&nChildren));
    sprite.AttachChild(pChild);

    EXPECT_EQ(sprite.Reset(), 0);
    EXPECT_EQ(nFilters, 2);
    EXPECT_EQ(nTimers, 1);
    EXPECT_EQ(nActions, 2);
    EXPECT_EQ(nDrawer, 1);
    EXPECT_EQ(nImager, 1);
    EXPECT_EQ(nChildren, 2);

    // A drawer that is one of the filters is reset once, as a filter.
    sprite.SetDrawer(&filter2, false);
    // filter2 now has two roles. The filter count must be 2, not 3, and the former drawer, no
    // longer part of the sprite, must stay at 0.
    nFilters = nDrawer = 0;
    sprite.Reset();
    EXPECT_EQ(nFilters, 2);
    EXPECT_EQ(nDrawer, 0);
}

namespace {

// The bounds include their last pixel, so plain minimum and maximum are enough. Both must be real
// areas: joining {1, 1, 0, 0} with {3000, 6000, 3003, 6003} would wrongly stretch the result to
// {1, 1, 3003, 6003}.
MGLBoundRect SpriteChainUnion(const MGLBoundRect& a, const MGLBoundRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

}  // namespace

// A chain thousands of sprites deep is built link by link (each link
// invalidates up to the root), and its changes reach the root in the
// root's space: one walk up the chain each.
TEST(SpriteTree, DeepChainsBuildAndInvalidateToTheRoot) {
    constexpr int kDepth = 3000;
    constexpr int kMiddle = kDepth / 2;
    RecordingSprite root;
    std::vector<MGLSprite*> chain;
    MGLSprite* pParent = &root;
    for (int i = 0; i < kDepth; ++i) {
        auto* p = new MGLSprite();
        // The position is set while the sprite has no parent, so only the AddChild that follows
        // reaches the root. That is why exactly one rectangle per link is expected.
        p->SetPosition(1, 2);
        pParent->AddChild(p);
        chain.push_back(p);
        pParent = p;
    }
    // Nothing in the chain has bounds yet: everything went up as a whole.
    ASSERT_EQ(root.m_invalidated.size(), static_cast<size_t>(kDepth));
    // The right edge is left of the left edge, an empty rectangle, which here stands for a change
    // with no known area.
    EXPECT_TRUE(SameRect(root.m_invalidated.back(), {1, 1, 0, 0}));
    EXPECT_EQ(chain[0]->GetDirty(), 2);
    MGLBoundRect r;
    EXPECT_FALSE(chain[0]->GetBounds(&r));

    // A sibling with an image half-way down gives the chain its bounds.
    TestImage big(10, 10);
    MGLSprite sibling;
    sibling.SetImage(&big);
    sibling.SetPosition(-50, -60);
    chain[kMiddle - 1]->AddChild(&sibling);
    ASSERT_TRUE(chain[0]->GetBounds(&r));
    // The sibling's parent is link number 1500, with its origin at (1500, 3000) in the root's
    // space. Adding (-50, -60) gives a left top of (1450, 2940), and the 10 x 10 image ends 9
    // pixels on, at (1459, 2949).
    EXPECT_TRUE(SameRect(r, {kMiddle - 50, 2 * kMiddle - 60, kMiddle - 41, 2 * kMiddle - 51}));
    EXPECT_TRUE(SameRect(root.m_invalidated.back(), r));
    // Everything below the sibling's parent, which has no bounds, goes up
    // as a whole; the sibling's parent turns it into its own bounds.
    root.m_invalidated.clear();
    chain[kMiddle]->Invalidate(nullptr);
    ASSERT_EQ(root.m_invalidated.size(), 1u);
    EXPECT_TRUE(SameRect(root.m_invalidated[0], r));
    // The sibling was the only sprite with an image, so the chain loses its bounds again and the
    // next step starts from none.
    chain[kMiddle - 1]->RemoveChild(&sibling);
    EXPECT_FALSE(chain[0]->GetBounds(&r));

    // The bottom gets an image: the chain's bounds and its invalidations
    // are offset by every link's position.
    for (MGLSprite* p : chain) {
        // Whatever is still due from earlier steps would be sent up with the next change. Clearing
        // it in each link leaves the new image as the only thing to report.
        p->ClearDirty();
    }
    TestImage image(4, 4);
    root.m_invalidated.clear();
    chain.back()->SetImage(&image);
    ASSERT_TRUE(chain[0]->GetBounds(&r));
    // 3000 links at (1, 2) each add up to (3000, 6000), and a 4 x 4 image ends 3 pixels further
    // on.
    EXPECT_TRUE(SameRect(r, {kDepth, 2 * kDepth, kDepth + 3, 2 * kDepth + 3}));
    ASSERT_EQ(root.m_invalidated.size(), 1u);
    EXPECT_TRUE(SameRect(root.m_invalidated[0], r));

    // A move of one pixel at the bottom: the old place, then the old and
    // the new one (each link passes up what it has due).
    root.m_invalidated.clear();
    chain.back()->SetPosition(2, 2);
    // x goes from 1 to 2 at the bottom, so the new place runs from 3001 to 3004. Joined with the
    // old one, the second report is {3000, 6000, 3004, 6003}.
    const MGLBoundRect moved = {kDepth + 1, 2 * kDepth, kDepth + 4, 2 * kDepth + 3};
    ASSERT_EQ(root.m_invalidated.size(), 2u);
    EXPECT_TRUE(SameRect(root.m_invalidated[0], r));
    EXPECT_TRUE(SameRect(root.m_invalidated[1], SpriteChainUnion(r, moved)));

    // From the top down: each sprite leaves its parent before it dies.
    root.RemoveChild(chain[0]);
    // The links were added without ownership, so each must be deleted here. Deleting one releases
    // the next without destroying it, which also keeps 3000 destructors from nesting inside each
    // other.
    for (MGLSprite* p : chain) {
        delete p;
    }
}
