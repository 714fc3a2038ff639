// The multi-view sprite: views chosen by the thread's secondary view
// producer, per-view buffers, dirty state, visibility, transparency and
// transforms, the saved buffer record, and a tree painted into several
// views (kept as a picture and compared with the one kept beside the test).
#include "common/sprite/mglx_sprite_multi_view.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/image/paint/mgl_paint_context.h"
#include "common/graphics/window/mgl_secondary_view_producer.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/system/s_test_memory_file.h"
#include "common/system/s_thread.h"
#include "mglx_sprite_test_support.h"
#include "support/artefact_png.h"

using MirelGL::MGLAffine;
using MirelGL::MGLBoundRect;
using MirelGL::MGLImage;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLObject;
using MirelGL::MGLPaintParam;
using MirelGL::MGLSecondaryViewProducer;
using MirelGL::MGLSecondaryViewScope;
using MirelGL::MGLSize;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteMultiView;
using sprite_test::SameRect;
using SecondaryBuffer = MirelGL::MGLSpriteMultiView::SecondaryBuffer;

namespace {

// A paint context that also keeps the image and transparency of each draw.
class ViewDrawContext : public S3DTest::RecordingContext {
public:
    // The draw is copied by value, so it can be checked after the paint's own parameter block is
    // gone. pImage is kept for identity and is compared by address, never read through.
    struct ImageDraw {
        const MGLImageObject* pImage;
        uint32_t nTransparency;
        MGLAffine affine;
    };
    std::vector<ImageDraw> m_images;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pImage,
                  const MirelGL::MGLRect* pRect) override {
        // A null pAffine is recorded as the default affine, which the tests treat as the identity,
        // so a reader of m_images need not handle null.
        m_images.push_back(
            {pImage, param.nTransparency, param.pAffine != nullptr ? *param.pAffine : MGLAffine()});
        // The base call still gets the draw, so its own log and draw list stay in step with
        // m_images.
        return S3DTest::RecordingContext::DrawImage(param, pImage, pRect);
    }
};

// Makes a view's buffer as a paint of that view would.
SecondaryBuffer* ViewBuffer(MGLSpriteMultiView& sprite, MGLSecondaryViewProducer* pProducer,
                            int32_t nSide = 16) {
    // CreateBuffer acts on the selected view, so the view must be selected first. GetCurrentBuffer
    // follows the selection too and has to be read before the primary view is selected again.
    // Whatever was selected before the call, the primary view is selected after it.
    sprite.SelectView(pProducer);
    EXPECT_EQ(sprite.CreateBuffer(nSide, nSide, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    SecondaryBuffer* pBuffer = sprite.GetCurrentBuffer();
    sprite.SelectView(nullptr);
    return pBuffer;
}

// The comparison is exact, without tolerance, so it suits values that were stored or loaded
// unchanged. A NaN in either argument makes the result false.
bool SameAffine(const MGLAffine& a, const MGLAffine& b) {
    return a.m0 == b.m0 && a.m1 == b.m1 && a.m2 == b.m2 && a.m3 == b.m3 && a.m4 == b.m4 &&
           a.m5 == b.m5;
}

}  // namespace

// Leaving a scope must bring back the producer that was current when it was entered: after the
// inner scope that is a, and after the outer one it is null.
TEST(SecondaryViewProducer, CurrentIsPerThreadAndScoped) {
    MGLSecondaryViewProducer a, b;
    EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), nullptr);
    {
        MGLSecondaryViewScope outer(&a);
        EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), &a);
        {
            MGLSecondaryViewScope inner(&b);
            EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), &b);
        }
        EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), &a);
        // pSeen starts at &b, so finding null afterwards proves that the thread did write its own
        // answer. The join comes before the read, so the two threads do not race on the variable.
        MGLSecondaryViewProducer* pSeen = &b;
        std::thread([&] { pSeen = MGLSecondaryViewProducer::GetCurrent(); }).join();
        EXPECT_EQ(pSeen, nullptr);
    }
    EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), nullptr);
    // another kind of object under the name is not a producer
    MirelGL::MGLWindowViewProducer other;
    // The slot is filled directly under the key that GetCurrent reads. The object there has the
    // wrong class, and GetCurrent must answer null and not hand out a pointer of the wrong type.
    SSystem::SThread::SetLocalStorage(u"MGLSecondaryViewProducer::Current",
                                      static_cast<VSLObject*>(&other));
    EXPECT_EQ(MGLSecondaryViewProducer::GetCurrent(), nullptr);
    // No scope object undoes this store, so the slot is emptied by hand before other goes out of
    // scope and before another test runs on this thread.
    SSystem::SThread::SetLocalStorage(u"MGLSecondaryViewProducer::Current", nullptr);
}

// The same steps run on a plain sprite and then on a multi-view one, with no producer set. Both
// the outer drawing and the drawing into the buffer must leave equal logs.
TEST(SpriteMultiView, WithoutAProducerItPaintsAsAPlainSprite) {
    sprite_test::TestImage childImage(4, 4);
    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<std::string>> bufferLogs;
    for (int kind = 0; kind < 2; ++kind) {
        MGLSpriteMultiView multi;
        MGLSprite plain;
        MGLSprite& sprite = kind == 0 ? static_cast<MGLSprite&>(plain) : multi;
        S3DTest::RecordingContext bufferContext;
        ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
        // Drawing into the sprite's buffer goes to a recording context of its own, which keeps the
        // child's draw apart from the draw of the finished buffer.
        sprite.SetBufferRenderContext(&bufferContext, false);
        auto* pChild = new MGLSprite();
        pChild->SetImage(&childImage);
        sprite.AttachChild(pChild);
        sprite.SetPosition(5, 6);
        S3DTest::RecordingContext context;
        // A null rectangle marks everything dirty, so the paint has to fill the buffer. The dirty
        // state must be back at 0 once EndPaint has run.
        sprite.Invalidate(nullptr);
        sprite.PreparePaint(0);
        sprite.Paint(&context, nullptr, 0);
        sprite.EndPaint(0);
        EXPECT_EQ(sprite.GetDirty(), 0);
        EXPECT_NE(sprite.GetBuffer(), nullptr);
        logs.push_back(context.m_log);
        bufferLogs.push_back(bufferContext.m_log);
        // The child is drawn into the buffer, so the outer context sees one draw, that of the
        // buffer's image. Its m4 is the x shift, 5 from SetPosition(5, 6).
        ASSERT_EQ(context.m_draws.size(), 1u);
        EXPECT_EQ(context.m_draws[0].affine.m4, 5.0f);
        // bufferContext is declared after the sprites and is destroyed before them, so the sprite
        // has to let go of it first.
        sprite.SetBufferRenderContext(nullptr, false);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(bufferLogs[0], bufferLogs[1]);
}

// Painting through the root picks the view from the thread's producer; SelectView is never called
// here. The first half checks that each view gets a buffer of its own, the second that visibility
// belongs to one view.
TEST(SpriteMultiView, EachViewPaintsItsOwnBufferWithItsState) {
    MGLSecondaryViewProducer shown, hidden;
    sprite_test::TestImage childImage(4, 4);
    MGLSprite root;
    auto* pMulti = new MGLSpriteMultiView();
    ASSERT_EQ(pMulti->CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    auto* pChild = new MGLSprite();
    pChild->SetImage(&childImage);
    pMulti->AttachChild(pChild);
    root.AttachChild(pMulti);
    // This address identifies the primary buffer in the checks below, both among the recorded
    // draws and after the last paint.
    MGLImageObject* pPrimaryImage = pMulti->GetImage();

    // the first paint of each view makes its buffer, alike the primary one
    struct Pass {
        MGLSecondaryViewProducer* pProducer;
        bool bDrawn;
    };
    const Pass passes[] = {{&shown, true}, {&hidden, true}, {nullptr, true}};
    std::vector<const MGLImageObject*> drawn;
    // The secondary views are painted before the primary one, so their buffers must come from the
    // primary buffer's description and cannot depend on an earlier primary paint.
    for (const Pass& pass : passes) {
        MGLSecondaryViewScope scope(pass.pProducer);
        ViewDrawContext context;
        root.PreparePaint(0);
        root.Paint(&context, nullptr, 0);
        root.EndPaint(0);
        // One draw per pass: the root has no image, and the child goes into the buffer and not to
        // this context.
        ASSERT_EQ(context.m_images.size(), 1u);
        drawn.push_back(context.m_images[0].pImage);
    }
    // The count covers the secondary views alone. Three buffers exist at this point, the primary
    // one among them, and the answer is 2.
    EXPECT_EQ(pMulti->GetViewCount(), 2u);
    EXPECT_EQ(drawn[2], pPrimaryImage);
    EXPECT_NE(drawn[0], pPrimaryImage);
    EXPECT_NE(drawn[1], pPrimaryImage);
    EXPECT_NE(drawn[0], drawn[1]);
    SecondaryBuffer* pShown = pMulti->FindViewBuffer(&shown);
    ASSERT_NE(pShown, nullptr);
    // A paint hands the context the target image inside the view's buffer record, so the addresses
    // can be compared directly.
    EXPECT_EQ(drawn[0], &pShown->m_target);
    MGLImageBufferInfo info;
    ASSERT_EQ(pShown->m_target.GetImageInfo(&info), 0);
    EXPECT_EQ(info.width, 8);
    // back in the primary view after each paint
    EXPECT_EQ(pMulti->GetCurrentView(), nullptr);
    EXPECT_EQ(pMulti->GetImage(), pPrimaryImage);

    // a hidden view draws neither the sprite nor (in its buffer) its
    // children; the other views still draw
    pMulti->FindViewBuffer(&hidden)->m_bVisible = false;
    // The hidden view is painted first, so the paint after it also shows that skipping one view
    // leaves the next one drawing normally.
    for (MGLSecondaryViewProducer* p : {&hidden, &shown}) {
        MGLSecondaryViewScope scope(p);
        ViewDrawContext context;
        root.PreparePaint(0);
        root.Paint(&context, nullptr, 0);
        root.EndPaint(0);
        EXPECT_EQ(context.m_images.size(), p == &hidden ? 0u : 1u);
    }
}

// Without a buffer the children are drawn straight to the context, so hiding the view has to stop
// them as well as the sprite's own image.
TEST(SpriteMultiView, AHiddenViewOfAnUnbufferedSpriteSkipsItsChildren) {
    MGLSecondaryViewProducer view;
    sprite_test::TestImage image(4, 4), childImage(2, 2);
    MGLSpriteMultiView sprite;
    ViewBuffer(sprite, &view);
    // the view keeps its buffer record; the sprite paints unbuffered when
    // its primary buffer goes
    sprite.ReleaseBuffer();
    // The image is set after the release, since the sprite now draws it directly instead of a
    // buffer.
    sprite.SetImage(&image);
    auto* pChild = new MGLSprite();
    pChild->SetImage(&childImage);
    sprite.AttachChild(pChild);
    for (bool bVisible : {true, false}) {
        sprite.FindViewBuffer(&view)->m_bVisible = bVisible;
        MGLSecondaryViewScope scope(&view);
        ViewDrawContext context;
        MGLPaintParam param = {};
        MGLAffine affine;
        // GetTransform takes its view from the thread's producer, without SelectView. It answers
        // false for a hidden view, and then nothing may be drawn.
        EXPECT_EQ(sprite.GetTransform(&param, &affine, nullptr, 0), bVisible);
        sprite.Paint(&context, nullptr, 0);
        // Two draws when visible: the sprite's image and the child's, with no buffer to gather
        // them into one.
        EXPECT_EQ(context.m_images.size(), bVisible ? 2u : 0u);
    }
}

// Both values run from 0, opaque, to 256, wholly transparent. What is combined is the share of
// light each lets the sprite keep, not the plain sum.
TEST(SpriteMultiView, ExtraTransparencyCombines) {
    struct Row {
        int32_t nExtra, nPaint;
        uint32_t nExpected;
    };
    // The rows fit 256 - (256 - extra) * (256 - paint) / 256. For 128 and 128 that is 256 - 128 *
    // 128 / 256 = 192, where a plain sum would give 256. A zero on either side leaves the other
    // value as it is.
    const Row rows[] = {{128, 128, 192}, {0, 100, 100}, {256, 0, 256}, {64, 0, 64}};
    MGLSecondaryViewProducer view;
    MGLSpriteMultiView sprite;
    SecondaryBuffer* pBuffer = ViewBuffer(sprite, &view);
    ASSERT_NE(pBuffer, nullptr);
    MGLSecondaryViewScope scope(&view);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nExtra);
        pBuffer->m_nTransparency = row.nExtra;
        // The parameters are read, changed in one field and written back, so the rest of the
        // sprite's placement is kept.
        MGLSprite::Parameter p = sprite.GetParameter();
        p.nTransparency = row.nPaint;
        sprite.SetParameter(p);
        MGLPaintParam param = {};
        MGLAffine affine;
        // The call succeeds even in the row with 256: being wholly transparent is not the same as
        // being hidden, which would return false.
        ASSERT_TRUE(sprite.GetTransform(&param, &affine, nullptr, 0));
        EXPECT_EQ(param.nTransparency, row.nExpected);
    }
}

// The expected result is built from two separate steps, the view's transform and then the sprite's
// own placement, and is compared with the single affine that GetTransform returns.
TEST(SpriteMultiView, ViewTransformAppliesFirstAndPassOneTakesTheSecond) {
    MGLSecondaryViewProducer view;
    MGLSpriteMultiView sprite;
    SecondaryBuffer* pBuffer = ViewBuffer(sprite, &view);
    sprite.SetPosition(10, 20);
    sprite.SetZoom(2, 2);
    pBuffer->m_transform1 = MGLAffine(1, 0, 0, 1, 3, 4);   // moves by (3, 4)
    pBuffer->m_transform2 = MGLAffine(0, 1, -1, 0, 0, 0);  // turns a quarter
    MGLPaintParam param = {};
    MGLAffine core;
    // The qualified call goes past the override and gives the sprite's placement without any view,
    // which is the second step of the expected result.
    ASSERT_TRUE(sprite.MGLSprite::GetTransform(&param, &core, nullptr, 0));
    MGLSecondaryViewScope scope(&view);
    // iView 1 takes m_transform2; 0 and -1 both take m_transform1.
    for (int32_t iView : {0, 1, -1}) {
        SCOPED_TRACE(iView);
        MGLAffine affine;
        ASSERT_TRUE(sprite.GetTransform(&param, &affine, nullptr, iView));
        // param is left pointing at the affine the caller passed in, not at a copy.
        EXPECT_EQ(param.pAffine, &affine);
        const MGLAffine& v = iView == 1 ? pBuffer->m_transform2 : pBuffer->m_transform1;
        // (1, 1) through the view first, then the sprite's placement
        const float vx = v.m0 * 1 + v.m2 * 1 + v.m4, vy = v.m1 * 1 + v.m3 * 1 + v.m5;
        // The view step takes (1, 1) to (4, 5) with m_transform1 and to (-1, 1) with m_transform2.
        // The placement then acts on that point, so the zoom of 2 also scales the view's shift. In
        // the other order the shift would stay unscaled.
        EXPECT_FLOAT_EQ(affine.m0 * 1 + affine.m2 * 1 + affine.m4,
                        core.m0 * vx + core.m2 * vy + core.m4);
        EXPECT_FLOAT_EQ(affine.m1 * 1 + affine.m3 * 1 + affine.m5,
                        core.m1 * vx + core.m3 * vy + core.m5);
    }
    // with no view, the primary buffer (identity, visible) leaves it alone
    MGLSecondaryViewScope none(nullptr);
    MGLAffine affine;
    ASSERT_TRUE(sprite.GetTransform(&param, &affine, nullptr, 0));
    EXPECT_TRUE(SameAffine(affine, core));
}

// The selected view's dirty state lives in the sprite and that of the others in their buffers, so
// the test reads GetDirty for the former and m_nDirty for the latter. State 0 is clean, 1 a dirty
// rectangle and 2 a full redraw.
TEST(SpriteMultiView, InvalidationReachesEveryOtherView) {
    MGLSecondaryViewProducer a, b;
    sprite_test::RecordingSprite parent;
    auto* pSprite = new MGLSpriteMultiView();
    parent.AttachChild(pSprite);
    ASSERT_EQ(pSprite->CreateBuffer(16, 16, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    SecondaryBuffer* pA = ViewBuffer(*pSprite, &a);
    SecondaryBuffer* pB = ViewBuffer(*pSprite, &b);
    // A null producer finds the primary view's buffer. The cast is needed to reach its dirty
    // fields.
    auto* pPrimary = vslDynamicCast<SecondaryBuffer>(pSprite->FindViewBuffer(nullptr));
    ASSERT_NE(pPrimary, nullptr);
    for (SecondaryBuffer* p : {pA, pB}) {
        p->m_nDirty = 1;
        // Both views start with a small dirty rectangle, so the next call has to merge with it and
        // not replace it.
        p->m_rectDirty = MGLBoundRect{4, 4, 5, 5};
    }
    pSprite->ClearDirty();
    // Selecting a loads its saved state into the sprite. The rectangle set above is therefore part
    // of what GetDirty reports below.
    pSprite->SelectView(&a);
    const MGLBoundRect r = {2, 3, 6, 4};
    pSprite->Invalidate(&r);
    // the selected view: its own state (in the sprite) and its buffer
    MGLBoundRect dirty;
    EXPECT_EQ(pSprite->GetDirty(&dirty), 1);
    // The union of {4, 4, 5, 5} and {2, 3, 6, 4}: the smaller left and top, 2 and 3, and the
    // larger right and bottom, 6 and 5.
    EXPECT_TRUE(SameRect(dirty, MGLBoundRect{2, 3, 6, 5}));
    // another view's rectangle grows to include it
    EXPECT_EQ(pB->m_nDirty, 1);
    EXPECT_TRUE(SameRect(pB->m_rectDirty, MGLBoundRect{2, 3, 6, 5}));
    // the primary view is marked too, not left stale
    EXPECT_EQ(pPrimary->m_nDirty, 1);
    // The primary view was clean, so it takes the rectangle as it is, with nothing to merge.
    EXPECT_TRUE(SameRect(pPrimary->m_rectDirty, r));
    // a rectangle covering the whole target makes another view's state 2
    const MGLBoundRect all = {0, 0, 15, 15};
    pSprite->Invalidate(&all);
    EXPECT_EQ(pB->m_nDirty, 2);
    // Changing the selection writes a's state back to its buffer and loads the primary one.
    // Reading pA->m_nDirty is meaningful after this step, not while a is selected.
    pSprite->SelectView(nullptr);
    EXPECT_EQ(pSprite->GetDirty(), 2);
    EXPECT_EQ(pA->m_nDirty, 2);

    // everything: every other view to a full redraw
    pA->m_nDirty = 0;
    pB->m_nDirty = 1;
    pSprite->ClearDirty();
    pSprite->Invalidate(nullptr);
    EXPECT_EQ(pA->m_nDirty, 2);
    EXPECT_EQ(pB->m_nDirty, 2);

    // a change that only other views see still asks the parent to redraw
    pSprite->Invalidate(nullptr);  // the selected view is all dirty already
    pA->m_nDirty = 0;
    // Earlier notices are dropped, so whatever the parent holds afterwards came from the next
    // call. The sprite's own state is 2 already and cannot change; the step of pA from 0 to 1 is
    // what has to cause the notice.
    parent.m_invalidated.clear();
    pSprite->Invalidate(&r);
    EXPECT_EQ(pA->m_nDirty, 1);
    EXPECT_FALSE(parent.m_invalidated.empty());
}

TEST(SpriteMultiView, BuffersAreMadeAndReleasedPerView) {
    MGLSecondaryViewProducer a;
    MGLSpriteMultiView sprite;
    EXPECT_EQ(sprite.GetBuffer(), nullptr);
    EXPECT_EQ(sprite.CallBufferContexts(nullptr), 0);
    // a failed target: 1, kept with images not valid, not given out
    sprite.SelectView(&a);
    // A width of 0 makes the target fail. The record stays reachable through GetCurrentBuffer,
    // while GetBuffer, which hands out buffers with valid images, answers null.
    EXPECT_EQ(sprite.CreateBuffer(0, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 1);
    ASSERT_NE(sprite.GetCurrentBuffer(), nullptr);
    EXPECT_FALSE(sprite.GetCurrentBuffer()->m_bImagesValid);
    EXPECT_EQ(sprite.GetBuffer(), nullptr);
    // two sizes: the depth image takes the larger of each
    ASSERT_EQ(
        sprite.CreateBuffer2(MGLSize{20, 10}, MGLSize{8, 30}, MirelGL::formatARGB, 32, 0, true, 1),
        0);
    SecondaryBuffer* pA = sprite.GetCurrentBuffer();
    EXPECT_EQ(sprite.GetBuffer(), pA);
    EXPECT_TRUE(pA->m_flagSecond);
    EXPECT_TRUE(pA->m_flagDepth);
    MGLImageBufferInfo info;
    ASSERT_EQ(pA->m_depth.GetImageInfo(&info), 0);
    // The depth image serves both targets, 20 by 10 and 8 by 30, so it must be 20 wide and 30
    // high.
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 30);
    ASSERT_EQ(pA->m_target2.GetImageInfo(&info), 0);
    EXPECT_EQ(info.height, 30);
    EXPECT_EQ(sprite.GetImage2(), &pA->m_target2);
    // The record left by the failed attempt does not linger as a second view.
    EXPECT_EQ(sprite.GetViewCount(), 1u);
    // the context call goes to every buffer: the first result not 0 (null
    // is no OpenGL context: 3)
    EXPECT_EQ(sprite.CallBufferContexts(nullptr), 3);
    EXPECT_EQ(sprite.SetBufferOpenGLContext(nullptr), 3);

    // releasing in a view tells the hook of its attached object
    struct Hooked : MGLSpriteMultiView {
        std::vector<SSystem::SObject*> released;
        // The hook stores the pointer and the test compares addresses alone, so it does not depend
        // on the object living past the release.
        void OnBufferReleased(SSystem::SObject* p) override { released.push_back(p); }
    } hooked;
    hooked.SelectView(&a);
    ASSERT_EQ(hooked.CreateBuffer(4, 4, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    auto* pAttached = new SSystem::SObject();
    hooked.GetCurrentBuffer()->SetAttachedObject(pAttached);
    hooked.ReleaseBuffer();
    EXPECT_EQ(hooked.released, std::vector<SSystem::SObject*>{pAttached});
    // Releasing a secondary view's buffer removes its whole record, so the view is no longer
    // counted and its visibility and transforms go with it.
    EXPECT_EQ(hooked.GetViewCount(), 0u);
    EXPECT_EQ(hooked.GetCurrentBuffer(), nullptr);

    // the primary view: a plain buffer becomes a secondary one of the same
    // description
    sprite.SelectView(nullptr);
    sprite.ReleaseBuffer();
    ASSERT_EQ(sprite.CreateBuffer(12, 6, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    // The primary buffer has to be of the secondary class too, since it also carries a visibility
    // flag, transforms and a dirty state.
    EXPECT_NE(vslDynamicCast<SecondaryBuffer>(sprite.GetBuffer()), nullptr);
    // The one view counted is still a, whose buffer was untouched by the release and creation in
    // the primary view.
    EXPECT_EQ(sprite.GetViewCount(), 1u);

    // a copy has the core's state and no views
    std::unique_ptr<MGLObject> pCopy(sprite.Duplicate());
    auto* pMulti = vslDynamicCast<MGLSpriteMultiView>(pCopy.get());
    ASSERT_NE(pMulti, nullptr);
    EXPECT_EQ(pMulti->GetViewCount(), 0u);
    EXPECT_EQ(pMulti->GetCurrentView(), nullptr);
    EXPECT_NE(pMulti->GetBuffer(), nullptr);
}

// A saved record must come back unchanged, edited values must be bounded or replaced without
// failing the load, and a record cut short must fail.
TEST(SpriteMultiView, BufferRecordRoundTripsAndIsBounded) {
    SecondaryBuffer source;
    ASSERT_EQ(source.CreateImages(16, 8, MirelGL::formatARGB, 32, 0, false, true), 0);
    // The buffer is made here without a sprite, so the flag is set by hand. Neither it nor the
    // visibility below is left to its default, to show that both are saved.
    source.m_bImagesValid = true;
    source.m_bVisible = false;
    source.m_transform1 = MGLAffine(2, 0, 0, 3, 4, 5);
    source.m_transform2 = MGLAffine(0.5f, 0.25f, -0.25f, 0.5f, -1, 7);
    source.m_nTransparency = 77;  // not saved
    s_test::MemoryFile file;
    ASSERT_EQ(source.Save(&file), 0);
    // 23 words of 4 bytes, 92 in all. The last 12 words are the two transforms, six floats each.
    EXPECT_EQ(file.m_bytes.size(), 4u * (8 + 3 + 12));

    SecondaryBuffer loaded;
    // Saving leaves the position at the end, so it must go back to the start before reading.
    file.m_nPos = 0;
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_TRUE(loaded.m_bImagesValid);
    EXPECT_FALSE(loaded.m_bVisible);
    EXPECT_TRUE(SameAffine(loaded.m_transform1, source.m_transform1));
    EXPECT_TRUE(SameAffine(loaded.m_transform2, source.m_transform2));
    EXPECT_TRUE(loaded.m_flagSecond);
    s_test::MemoryFile again;
    ASSERT_EQ(loaded.Save(&again), 0);
    // Saving the loaded buffer again must give the same bytes, which also covers the fields that
    // have no check of their own above.
    EXPECT_EQ(again.m_bytes, file.m_bytes);

    // words 9 and 10: the second target's size; 11 to 22 the transforms
    auto put = [](std::vector<uint8_t>& bytes, size_t word, uint32_t n) {
        // Words are counted from 0, so word 9 starts at byte 36. The copy goes byte by byte
        // through memcpy because the vector holds bytes, not words.
        std::memcpy(&bytes[word * 4], &n, 4);
    };
    struct Row {
        const char* name;
        uint32_t nWidth2, nHeight2;
        float fFirst;
        bool bSecond;
        int32_t nExpectedWidth2;
    };
    // Every row loads successfully. A width of 40000 is cut to the cap, and 0xFFFFFFF0, which is
    // -16 as a signed number, leaves out the second target. nExpectedWidth2 is read just for rows
    // that have a second target.
    const Row rows[] = {
        {"other size", 4, 2, 2.0f, true, 4},
        {"held at the cap", 40000, 1, 2.0f, true, MGLSpriteMultiView::kMaxSecondTargetSide},
        {"negative: none", 0xFFFFFFF0u, 8, 2.0f, false, 0},
        {"not finite: identity", 16, 8, std::numeric_limits<float>::quiet_NaN(), true, 16},
        {"infinite: identity", 16, 8, std::numeric_limits<float>::infinity(), true, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        s_test::MemoryFile edited;
        // Each row starts again from the good record, so the three edited words are the sole
        // difference.
        edited.m_bytes = file.m_bytes;
        put(edited.m_bytes, 9, row.nWidth2);
        put(edited.m_bytes, 10, row.nHeight2);
        put(edited.m_bytes, 11, std::bit_cast<uint32_t>(row.fFirst));
        SecondaryBuffer b;
        ASSERT_EQ(b.Load(&edited), 0);
        EXPECT_EQ(b.m_flagSecond, row.bSecond);
        if (row.bSecond) {
            MGLImageBufferInfo info;
            ASSERT_EQ(b.m_target2.GetImageInfo(&info), 0);
            EXPECT_EQ(info.width, row.nExpectedWidth2);
        }
        if (!std::isfinite(row.fFirst)) {
            // One value that is not finite resets the whole transform. The saved one was (2, 0, 0,
            // 3, 4, 5), so replacing m0 alone would fail this check.
            EXPECT_TRUE(SameAffine(b.m_transform1, MGLAffine()));
        } else {
            EXPECT_EQ(b.m_transform1.m0, row.fFirst);
        }
    }
    // every shorter record fails
    for (size_t n = 0; n < file.m_bytes.size(); n += 4) {
        s_test::MemoryFile cut;
        cut.m_bytes.assign(file.m_bytes.begin(), file.m_bytes.begin() + n);
        SecondaryBuffer b;
        EXPECT_EQ(b.Load(&cut), 1) << n;
    }
}

TEST(SpriteMultiView, SavedAndReadThroughTheFactory) {
    MGLSpriteMultiView sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 4, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    // With no view selected, GetCurrentBuffer gives the primary buffer, so this transform must
    // travel with the sprite's own record.
    sprite.GetCurrentBuffer()->m_transform1 = MGLAffine(1, 0, 0, 1, 9, 9);
    s_test::MemoryFile file;
    MGLObject::WriteObject(&sprite, &file);
    file.m_nPos = 0;
    // ReadObject creates the object from what the file says, and the caller owns it. The cast
    // below checks that the class came back as well.
    std::unique_ptr<MGLObject> pRead(MGLObject::ReadObject(&file));
    auto* pMulti = vslDynamicCast<MGLSpriteMultiView>(pRead.get());
    ASSERT_NE(pMulti, nullptr);
    auto* pBuffer = vslDynamicCast<SecondaryBuffer>(pMulti->GetBuffer());
    ASSERT_NE(pBuffer, nullptr);
    // The shift of 9 survives only if the view part of the buffer is saved, not just its size and
    // format.
    EXPECT_EQ(pBuffer->m_transform1.m4, 9.0f);
}

namespace {

constexpr int32_t kMultiViewPanel = 64;

// A premultiplied square of a colour with a transparent corner, so that
// turns and transparency show.
void FillMultiViewImage(MGLImage& image, int32_t side, uint32_t rgb) {
    image.CreateImage(side, side, MirelGL::formatARGB, 32, 0, 1, 0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < side; ++y) {
        // pitchLine is in bytes, so the row offset is added to the byte pointer before the cast to
        // pixels.
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int32_t x = 0; x < side; ++x) {
            // For a side of 24, pixels with x + y below 12 are clear, a triangle in the top left
            // corner. The square therefore looks different after a quarter turn.
            const uint32_t a = x + y < side / 2 ? 0 : 255;
            // In premultiplied form a clear pixel must have zero colour as well, and an opaque one
            // keeps its colour unscaled.
            row[x] = a == 0 ? 0 : (0xFF000000u | rgb);
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
}

std::vector<uint32_t> MultiViewPixels(MGLImage& target, int32_t width, int32_t height) {
    std::vector<uint32_t> v(static_cast<size_t>(width) * height);
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(target.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; y < height; ++y) {
        // Rows are copied one at a time because the image's pitch may be longer than width * 4
        // bytes, while the result is packed tightly.
        std::memcpy(&v[static_cast<size_t>(y) * width], p + y * info.pitchLine, width * 4);
    }
    target.UnlockBuffer(MirelGL::lockRead);
    return v;
}

}  // namespace

// One tree painted for the primary view and three secondary ones: turned,
// halved and half transparent, hidden. The panels are kept side by side.
TEST(SpriteMultiViewGolden, OneTreeInFourViews) {
    // The images are declared before the root, so they outlive the sprites that draw them.
    MGLImage red, blue;
    FillMultiViewImage(red, 24, 0xE03020);
    FillMultiViewImage(blue, 12, 0x3050E0);
    MGLSprite root;
    auto* pMulti = new MGLSpriteMultiView();
    ASSERT_EQ(pMulti->CreateBuffer(32, 32, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    pMulti->SetFillBackColor(0xFF306030, true);
    MGLSprite::Parameter param = pMulti->GetParameter();
    // The buffer's centre is put at (32, 32), the middle of the panel, so the 32 by 32 buffer
    // covers 16 to 48 on both axes.
    param.vCenter = {16, 16};
    param.vDst = {32, 32, 0};
    pMulti->SetParameter(param);
    auto* pChild = new MGLSprite();
    pChild->SetImage(&red);
    pChild->SetPosition(2, 2);
    // The grandchild sits two levels below the multi-view sprite, so a change to it has to travel
    // up through its parent to reach the view buffers.
    auto* pGrandChild = new MGLSprite();
    pGrandChild->SetImage(&blue);
    pGrandChild->SetPosition(14, 14);
    pChild->AttachChild(pGrandChild);
    pMulti->AttachChild(pChild);
    root.AttachChild(pMulti);
    // a plain sprite beside it, the same in every view
    auto* pMarker = new MGLSprite();
    pMarker->SetImage(&blue);
    // At (2, 50) with a side of 12 the marker stays outside the area the buffer covers, so no
    // view's state touches it.
    pMarker->SetPosition(2, 50);
    root.AttachChild(pMarker);

    MGLSecondaryViewProducer turned, halved, hidden;
    MGLSecondaryViewProducer* const views[] = {nullptr, &turned, &halved, &hidden};
    // make the views' buffers with a first paint, then give them their state
    MGLImage target;
    target.CreateImage(kMultiViewPanel, kMultiViewPanel, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLPaintContext context;
    auto paint = [&](MGLSecondaryViewProducer* pView) {
        // The scope lasts until the lambda returns, so preparing, painting and ending all see the
        // same view.
        MGLSecondaryViewScope scope(pView);
        root.PreparePaint(0);
        context.AttachTargetImage(&target, nullptr, nullptr);
        // All views share one target, so without the clear the previous view's picture would show
        // through.
        context.FillClearTarget(0xFF101018, 0);
        root.Paint(&context, nullptr, 0);
        root.EndPaint(0);
        // Drawing must be finished before the target is detached and its pixels are read.
        context.Finish();
        context.DetachTargetImage();
        return MultiViewPixels(target, kMultiViewPanel, kMultiViewPanel);
    };
    // The view records do not exist until each view has been painted. This also leaves every
    // buffer clean, so the later move shows up in a view only if the invalidation reaches it.
    for (MGLSecondaryViewProducer* p : views) {
        paint(p);
    }
    // a quarter turn about the buffer's centre
    pMulti->FindViewBuffer(&turned)->m_transform1 = MGLAffine(0, 1, -1, 0, 32, 0);
    SecondaryBuffer* pHalved = pMulti->FindViewBuffer(&halved);
    // Each axis maps v to v / 2 + 8, so 0 to 32 becomes 8 to 24 and the centre stays at 16.
    pHalved->m_transform1 = MGLAffine(0.5f, 0, 0, 0.5f, 8, 8);
    pHalved->m_nTransparency = 128;
    pMulti->FindViewBuffer(&hidden)->m_bVisible = false;
    // a change made in one view is drawn in every view
    pGrandChild->SetPosition(16, 4);

    const int32_t nWidth = kMultiViewPanel * 4;
    std::vector<uint32_t> panels(static_cast<size_t>(nWidth) * kMultiViewPanel);
    std::vector<std::vector<uint32_t>> each;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint32_t> pixels = paint(views[i]);
        each.push_back(pixels);
        for (int32_t y = 0; y < kMultiViewPanel; ++y) {
            // Panel i begins at column i * 64 of a picture 256 pixels wide, and each copy moves
            // one row of 64 pixels.
            std::memcpy(&panels[static_cast<size_t>(y) * nWidth + i * kMultiViewPanel],
                        &pixels[static_cast<size_t>(y) * kMultiViewPanel], kMultiViewPanel * 4);
        }
    }
    // the views differ; the hidden one still shows the plain sprite
    EXPECT_NE(each[0], each[1]);
    EXPECT_NE(each[0], each[2]);
    EXPECT_NE(each[0], each[3]);
    // Pixel (32, 32) lies in the middle of the area the buffer would cover, so finding the clear
    // colour there shows that the hidden view drew neither the buffer nor its fill.
    EXPECT_EQ(each[3][static_cast<size_t>(32) * kMultiViewPanel + 32], 0xFF101018u);
    const std::string name = "multi_view_four_views.png";
    // The picture is written before any comparison, so it is there to look at when the checks
    // below fail.
    qgx_test::SaveArtefactPng(name, panels, nWidth, kMultiViewPanel);
    const std::vector<uint32_t> kept = qgx_test::ReadArtefactPng(
        std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name, nWidth, kMultiViewPanel);
    // This must stop the test on a size mismatch, because the loop below indexes both pictures by
    // the same position.
    ASSERT_EQ(kept.size(), panels.size()) << name << " is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < panels.size(); ++i) {
        // Every pixel is counted instead of stopping at the first difference, so a failure reports
        // how much changed. The match is exact, without tolerance.
        nDiffer += panels[i] != kept[i];
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}
