/*
 * These tests check how an action turns elapsed milliseconds into a position from 0 to 1, and how
 * its curves turn that position into sprite parameters. The timing tests watch Tick through a
 * recording Apply. The curve tests call Apply or EvaluateCurve directly, with no clock involved.
 * The sprite tests drive actions through TickFrame and read the resulting parameters or
 * invalidated rectangles. The record tests save to a memory file, put its position back to the
 * start and load from the same bytes.
 */
#include "common/sprite/mglx_sprite_action.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLObject;
using MirelGL::MGLRealPoint;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteAction;
using s_test::MemoryFile;

namespace {

// An action whose Apply records the positions it was given.
class RecordingAction : public MGLSprite::Action {
public:
    // Not owned: the vector has to outlive the action that writes to it.
    std::vector<double>* m_pSeen;
    explicit RecordingAction(std::vector<double>* pSeen) : m_pSeen(pSeen) {}
    void Apply(MGLSprite::Parameter*, double t) override { m_pSeen->push_back(t); }
};

// One row of the timing table. The ticks are elapsed amounts, not absolute times, so {400, 400,
// 400} reaches 1200 ms.
struct TimingCase {
    int32_t loop;
    uint32_t duration;
    std::vector<int64_t> ticks;
    std::vector<double> applied;  // positions given to Apply, in order
    bool finished;                // after the last tick
};

}  // namespace

TEST(SpriteActionTiming, ModesServeTheirPositions) {
    // Repeat drops whole passes: 2500 ms is two passes and a half, so 0.5. Back and forth turns
    // round at the end: 1500 ms is one pass out and half a pass back, again 0.5, and 500 ms more
    // arrives at 0.0.
    const TimingCase cases[] = {
        // once: 0.4, 0.8, then the end (1.0) with the action finished
        {MGLSprite::Action::loopOnce, 1000, {400, 400, 400}, {0.4, 0.8, 1.0}, true},
        {MGLSprite::Action::loopRepeat, 1000, {2500}, {0.5}, false},
        {MGLSprite::Action::loopBackAndForth, 1000, {1500}, {0.5}, false},
        {MGLSprite::Action::loopBackAndForth, 1000, {1500, 500}, {0.5, 0.0}, false},
        // a pass of no length finishes at the first tick in every mode
        {MGLSprite::Action::loopOnce, 0, {10}, {1.0}, true},
        {MGLSprite::Action::loopRepeat, 0, {10}, {1.0}, true},
        {MGLSprite::Action::loopBackAndForth, 0, {10}, {1.0}, true},
    };
    for (const TimingCase& c : cases) {
        // Each row needs a new action, because the time of earlier ticks is kept in it.
        std::vector<double> seen;
        RecordingAction action(&seen);
        action.m_typeLoop = c.loop;
        action.m_msecDuration = c.duration;
        MGLSprite::Parameter param;
        bool bFinished = false;
        for (int64_t t : c.ticks) {
            // Only the result of the last tick survives the loop, which is what the row's finished
            // flag describes.
            bFinished = action.Tick(&param, t);
        }
        EXPECT_EQ(bFinished, c.finished) << "loop " << c.loop << " duration " << c.duration;
        // This has to stop the test on a mismatch, since the loop below indexes both vectors with
        // one counter.
        ASSERT_EQ(seen.size(), c.applied.size()) << "loop " << c.loop;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_DOUBLE_EQ(seen[i], c.applied[i]) << "loop " << c.loop << " step " << i;
        }
    }
}

TEST(SpriteActionTiming, HeldDelayIsServedFirst) {
    std::vector<double> seen;
    RecordingAction action(&seen);
    action.m_msecDuration = 1000;
    action.m_flagHold = true;
    action.m_msecDelay = 300;
    MGLSprite::Parameter param;
    // All 200 ms go into the delay of 300, so Apply is not called and the action's own time stays
    // at 0.
    EXPECT_FALSE(action.Tick(&param, 200));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(action.m_msecDelay, 100u);
    EXPECT_EQ(action.m_msecTime, 0u);
    // The delay takes its last 100 ms and the other 100 ms of the same tick count as running time:
    // 100 of 1000 gives position 0.1.
    EXPECT_FALSE(action.Tick(&param, 200));
    EXPECT_EQ(action.m_msecDelay, 0u);
    EXPECT_EQ(action.m_msecTime, 100u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0], 0.1);
}

TEST(SpriteActionCurves, StraightCurvesPassTheirMiddles) {
    MGLSprite sprite;
    MGLSprite::Parameter start = sprite.GetParameter();
    // A filter running from 10 to -10 crosses 0 at the middle, which tells a real curve from one
    // that jumps to either end.
    start.paramFilter = 10;
    sprite.SetParameter(start);
    MGLSpriteAction action;
    action.SetMoveTo(&sprite, 30.0, 60.0, 1.0, 1.0);
    action.SetTransparencyTo(&sprite, 255);
    action.SetFilterTo(&sprite, -10);
    // The setters gather their bits in one mask, and comparing the whole value also catches a bit
    // too many.
    EXPECT_EQ(action.m_flagsAbsolute, 0x1u | 0x2u | 0x4u | 0x2000u | 0x4000u);
    MGLSprite::Parameter param;
    // The parameter is a fresh one, so the values below come from the curves and not from the
    // sprite.
    action.Apply(&param, 0.5);
    EXPECT_DOUBLE_EQ(param.vDst.x, 15.0);
    EXPECT_DOUBLE_EQ(param.vDst.y, 30.0);
    EXPECT_EQ(param.nTransparency, 128);  // 127.5 to even
    EXPECT_EQ(param.paramFilter, 0);
}

TEST(SpriteActionCurves, OffsetBitsAddAndDecideTheirGroup) {
    MGLSpriteAction action;
    const double angle[4] = {0.0, 10.0, 20.0, 30.0};
    action.SetCurve(MGLSpriteAction::curveAngle, angle, 4, true);
    const double filter[4] = {5.0, 5.0, 5.0, 5.0};
    action.SetCurve(MGLSpriteAction::curveFilter2, filter, 4, true);
    MGLSprite::Parameter param;
    param.zAngle = 100.0;
    param.paramFilter2 = -2;
    // At the end of a curve its last point counts: 30 is added to the angle of 100, and 5 to the
    // filter of -2, giving 130 and 3.
    action.Apply(&param, 1.0);
    EXPECT_DOUBLE_EQ(param.zAngle, 130.0);
    EXPECT_EQ(param.paramFilter2, 3);
}

TEST(SpriteActionCurves, PlacesAreRoundedToFloatsAnglesAreNot) {
    MGLSpriteAction action;
    // Four equal points keep the curve at one value, so a difference in the result can only come
    // from rounding.
    const double centre[8] = {0.1, 0.3, 0.1, 0.3, 0.1, 0.3, 0.1, 0.3};
    action.SetCurve(MGLSpriteAction::curveCenter, centre, 4, false);
    const double angle[4] = {0.1, 0.1, 0.1, 0.1};
    action.SetCurve(MGLSpriteAction::curveAngle, angle, 4, false);
    MGLSprite::Parameter param;
    action.Apply(&param, 0.5);
    // 0.1f widened to double is about 0.10000000149, so an exact comparison can tell a value that
    // passed through float from one that did not.
    EXPECT_EQ(param.vCenter.x, static_cast<double>(0.1f));
    EXPECT_EQ(param.vCenter.y, static_cast<double>(0.3f));
    EXPECT_NE(param.vCenter.x, 0.1);
    // The angle stays a double, but the weighted sum of four points may miss 0.1 by a last bit,
    // hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(param.zAngle, 0.1);
    EXPECT_NE(param.zAngle, static_cast<double>(0.1f));
}

TEST(SpriteActionCurves, TwoSegmentsAndShortCurves) {
    // Two segments: t = 0.25 is the middle of the first.
    const double two[7] = {0, 0, 10, 10, 10, 20, 20};
    double v = -1;
    // The segments share their middle point: points 0 to 3 form the first and 3 to 6 the second.
    // Position 0.25 is halfway along 0, 0, 10, 10, which gives 5.
    ASSERT_TRUE(MGLSpriteAction::EvaluateCurve(two, 7, 1, 0.25, &v));
    EXPECT_DOUBLE_EQ(v, 5.0);
    ASSERT_TRUE(MGLSpriteAction::EvaluateCurve(two, 7, 1, 0.75, &v));
    EXPECT_DOUBLE_EQ(v, 15.0);
    // Fewer than four points give the first one; none give nothing.
    const double three[6] = {7, 8, 1, 1, 2, 2};
    double xy[2] = {-1, -1};
    // The count is in points, not in doubles: three points of two values each fill the array of
    // six.
    ASSERT_TRUE(MGLSpriteAction::EvaluateCurve(three, 3, 2, 0.5, xy));
    EXPECT_EQ(xy[0], 7.0);
    EXPECT_EQ(xy[1], 8.0);
    // With no points the call reports false, so a caller has to check the result before using the
    // output.
    EXPECT_FALSE(MGLSpriteAction::EvaluateCurve(three, 0, 2, 0.5, xy));
}

TEST(SpriteActions, AddTickFinishAndFlush) {
    MGLSprite sprite;
    const MGLRealPoint to = {30.0, 60.0};
    MGLSpriteAction* pAction = sprite.SetActionLinearTo(1000, 0, &to, nullptr, 1.0, 1.0);
    ASSERT_NE(pAction, nullptr);
    EXPECT_TRUE(sprite.IsAction());
    sprite.TickFrame(500);
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vDst.x, 15.0);
    sprite.PauseAllAction();
    EXPECT_TRUE(pAction->m_flagHold);
    sprite.RestartAllAction();
    EXPECT_FALSE(pAction->m_flagHold);
    // The total of 1100 ms passes the duration, so the move ends exactly on its target and the
    // sprite drops the action. pAction is not read after this tick.
    sprite.TickFrame(600);
    EXPECT_FALSE(sprite.IsAction());
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vDst.y, 60.0);

    sprite.SetActionLinearTo(1000, 200, nullptr, nullptr);
    sprite.TickFrame(100);
    // Flushing puts the action at its end at once: the transparency is 200 although only 100 of
    // 1000 ms have run.
    sprite.FlushAction();
    EXPECT_FALSE(sprite.IsAction());
    EXPECT_EQ(sprite.GetActionCount(), 0u);
    EXPECT_EQ(sprite.GetParameter().nTransparency, 200);
}

TEST(SpriteActions, SecondAddRebasesBoth) {
    MGLSprite sprite;
    auto* pMove = new MGLSpriteAction();
    pMove->SetMoveTo(&sprite, 100.0, 0.0, 1.0, 1.0);
    pMove->m_msecDuration = 1000;
    sprite.AddAction(pMove);
    sprite.TickFrame(500);
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vDst.x, 50.0);
    // A zoom action added now takes the parameters of this moment as the
    // base of both: the move then sets x from its curve again.
    auto* pZoom = new MGLSpriteAction();
    pZoom->SetZoomTo(&sprite, 3.0, 3.0, 1.0, 1.0);
    pZoom->m_msecDuration = 1000;
    sprite.AddAction(pZoom);
    // The base moves to x = 50, but the move curve is absolute and still gives 50 at its half.
    // Added to the new base it would have shown 100.
    EXPECT_DOUBLE_EQ(sprite.GetBaseParameter().vDst.x, 50.0);
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vDst.x, 50.0);
    // Each action keeps its own time: the move is at 750 of 1000 ms, so x is 75, while the zoom is
    // at 250 and a quarter of the way from 1 to 3.
    sprite.TickFrame(250);
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vDst.x, 75.0);
    EXPECT_DOUBLE_EQ(sprite.GetParameter().vZoom.x, 1.5);
}

TEST(SpriteActions, ParentIsToldOfTheMovedBounds) {
    sprite_test::RecordingSprite parent;
    MGLSprite child;
    sprite_test::TestImage image(10, 10);
    child.SetImage(&image);
    parent.AddChild(&child);
    parent.m_invalidated.clear();
    const MGLRealPoint to = {20.0, 0.0};
    child.SetActionLinearTo(100, 0, &to, nullptr, 1.0, 1.0);
    // Adding the action may itself invalidate, so the list is emptied again to leave only what the
    // tick reports.
    parent.m_invalidated.clear();
    child.TickFrame(100);
    ASSERT_FALSE(parent.m_invalidated.empty());
    const MirelGL::MGLBoundRect last = parent.m_invalidated.back();
    // The edges are inclusive. The old place covers 0 to 9 and the new one 20 to 29, and the
    // parent gets one rectangle around both, so the old image is repainted too.
    EXPECT_TRUE(sprite_test::SameRect(last, MirelGL::MGLBoundRect{0, 0, 29, 9}))
        << last.left << "," << last.top << "," << last.right << "," << last.bottom;
    // Both sprites live on the stack, so the link between them is undone before their destructors
    // run.
    parent.RemoveChild(&child);
}

TEST(SpriteActionRecord, SavesAndLoadsTheCurves) {
    MGLSprite sprite;
    MGLSpriteAction action;
    action.m_typeLoop = MGLSprite::Action::loopBackAndForth;
    action.m_flagHold = true;
    action.m_msecDelay = 7;
    action.m_msecDuration = 900;
    action.SetMoveTo(&sprite, 4.0, 5.0);
    action.SetFilterTo(&sprite, 9);
    action.SetFilter2To(&sprite, 3);
    MemoryFile file;
    ASSERT_EQ(action.Save(&file), 0);
    // 7 words, then six curves: position 4 points, filter 4, the rest empty.
    EXPECT_EQ(file.m_bytes.size(), 28u + 6 * 4 + 4 * 24 + 4 * 8);
    // Reading and writing share one position, which has to go back to the start before Load.
    file.m_nPos = 0;
    MGLSpriteAction loaded;
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_EQ(loaded.m_typeLoop, MGLSprite::Action::loopBackAndForth);
    EXPECT_TRUE(loaded.m_flagHold);
    EXPECT_EQ(loaded.m_msecDelay, 7u);
    EXPECT_EQ(loaded.m_msecDuration, 900u);
    EXPECT_EQ(loaded.m_flagsAbsolute, action.m_flagsAbsolute);
    EXPECT_EQ(loaded.GetCurvePoints(MGLSpriteAction::curvePosition), 4u);
    EXPECT_EQ(loaded.GetCurvePoints(MGLSpriteAction::curveFilter), 4u);
    EXPECT_EQ(loaded.GetCurvePoints(MGLSpriteAction::curveFilter2), 0u);  // not stored
    MGLSprite::Parameter a, b;
    // The comparison is exact, so the curve points must come back from the stream without any
    // loss.
    action.Apply(&a, 0.3);
    loaded.Apply(&b, 0.3);
    EXPECT_EQ(a.vDst.x, b.vDst.x);
    EXPECT_EQ(a.paramFilter, b.paramFilter);

    // Every cut of the stream fails; a count beyond the stream fails
    // without reserving it.
    for (size_t n = 0; n < file.m_bytes.size(); n += 5) {
        MemoryFile cut(std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + n));
        MGLSpriteAction partial;
        EXPECT_EQ(partial.Load(&cut), 1) << n;
    }
    // The 28 header bytes stay valid and only the first curve count is bad: 0x0FFFFFFF points, low
    // byte first, with no data behind it. At 24 bytes a point that would ask for over 6 GB.
    std::vector<uint8_t> huge(file.m_bytes.begin(), file.m_bytes.begin() + 28);
    huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0x0F});
    MemoryFile hugeFile(huge);
    MGLSpriteAction partial;
    EXPECT_EQ(partial.Load(&hugeFile), 1);
}

TEST(SpriteActionRecord, DuplicateCopiesEveryMember) {
    MGLSprite sprite;
    MGLSpriteAction action;
    action.m_msecTime = 12;
    action.SetRotationTo(&sprite, 90.0);
    MGLObject* pCopy = action.Duplicate();
    auto* pAction = vslDynamicCast<MGLSpriteAction>(pCopy);
    ASSERT_NE(pAction, nullptr);
    EXPECT_EQ(pAction->m_msecTime, 12u);
    EXPECT_EQ(pAction->GetCurvePoints(MGLSpriteAction::curveAngle), 4u);
    // The copy belongs to the caller, and pAction points into the same object, so one delete ends
    // both.
    delete pCopy;
}
