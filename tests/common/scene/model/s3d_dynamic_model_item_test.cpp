// The dynamic model item's animator list and the pose animator: insertion
// by priority, advancing with finished animators handing on their
// successors (each animator advanced exactly once), application in
// priority order, looping and ending, auto-removal, clones, and the saved
// form with its chain of next animators.
#include "common/scene/model/s3d_dynamic_model_item.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_test_memory_file.h"

using namespace MirelGL;

namespace {

// Counts its advances and applications in a shared log.
class CountingAnimator : public S3DDynamicModelItem::PoseAnimator {
public:
    // The log is shared by the animators of a test, so one vector shows the order across them. The
    // priority is assigned in the body because it is a member of the base class and cannot stand
    // in the initializer list.
    CountingAnimator(std::vector<std::string>* pLog, std::string name, int32_t priority,
                     bool finishes = false)
        : m_pLog(pLog), m_name(std::move(name)), m_finishes(finishes) {
        m_priority = priority;
    }
    // Returning true tells the item that this animator is finished. The elapsed time is ignored,
    // so an entry means one call, whatever the step was.
    bool Advance(S3DDynamicModelItem*, uint32_t) override {
        m_pLog->push_back("advance " + m_name);
        return m_finishes;
    }
    void Apply(S3DModelBuffer*) override { m_pLog->push_back("apply " + m_name); }

private:
    // Borrowed, not owned. The vector has to live until the last Advance or Apply; destruction of
    // the animator writes nothing to it.
    std::vector<std::string>* m_pLog;
    std::string m_name;
    bool m_finishes;
};

// Writes the item's notifications as text into one list, so a test can compare the order of
// removals, additions and steps with each other.
class LoggingModelListener : public S3DDynamicModelListener {
public:
    std::vector<std::string> log;
    void OnAnimationStep(S3DDynamicModelItem*) override { log.push_back("step"); }
    void OnAnimatorAdded(S3DDynamicModelItem*, SSystem::SObject*) override {
        log.push_back("added");
    }
    void OnAnimatorRemoved(S3DDynamicModelItem*, SSystem::SObject*, uint32_t n) override {
        log.push_back("removed " + std::to_string(n));
    }
};

}  // namespace

// The list runs from the lowest priority to the highest, and an animator goes in front of those
// already there with its own priority. Adding a5, b1, c5, d9 therefore gives b1, c5, a5, d9.
TEST(S3DDynamicModelItem, DefaultsAndPriorityOrder) {
    S3DDynamicModelItem item;
    EXPECT_EQ(item.m_drawLayer, 11);
    EXPECT_EQ(item.m_flags & 0x8u, 0x8u);
    std::vector<std::string> log;
    LoggingModelListener listener;
    item.m_modelListener = &listener;
    item.AddAnimator(new CountingAnimator(&log, "a5", 5));
    item.AddAnimator(new CountingAnimator(&log, "b1", 1));
    item.AddAnimator(new CountingAnimator(&log, "c5", 5));  // in front of a5
    item.AddAnimator(new CountingAnimator(&log, "d9", 9));
    ASSERT_EQ(item.GetAnimatorCount(), 4u);
    // A null buffer will do here, since CountingAnimator leaves its argument alone and only logs
    // the call.
    item.ApplyAnimators(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"apply b1", "apply c5", "apply a5", "apply d9"}));
    EXPECT_EQ(listener.log.size(), 4u);
    // priorities changed after insertion: the selection reorders the list
    item.GetAnimator(0)->m_priority = 7;
    log.clear();
    // b1 now has priority 7, so the order by value is 5, 5, 7, 9. The two fives keep their
    // relative order, c5 before a5: the reordering has to be stable.
    item.ApplyAnimators(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"apply c5", "apply a5", "apply b1", "apply d9"}));
    item.RemoveAllAnimators();
    EXPECT_EQ(item.GetAnimatorCount(), 0u);
    // Four animators were removed, and the last notice carries 3, so the numbers do not restart at
    // 0 as the list shrinks.
    EXPECT_EQ(listener.log.back(), "removed 3");
}

// The list starts as low 0, chained 5, mid 6, high 9. While it is walked, the second entry ends
// and is replaced by one of priority 1, which lands before the place the walk has reached. A walk
// by plain index could then skip or repeat an animator.
TEST(S3DDynamicModelItem, ChainingAdvancesEachAnimatorOnce) {
    std::vector<std::string> log;
    LoggingModelListener listener;
    S3DDynamicModelItem item;
    item.m_modelListener = &listener;
    item.AddAnimator(new CountingAnimator(&log, "low", 0));
    // The item takes over this raw pointer in AddAnimator, and the animator holds its successor in
    // the same way through m_next until it finishes.
    auto* pChained = new S3DModelPoseAnimator();
    pChained->m_priority = 5;
    pChained->m_playing = true;
    // In seconds, while AdvanceAnimators takes milliseconds: 100 ms is 0.1 s, well beyond 0.01 s,
    // so this animator finishes on the first advance.
    pChained->m_endTime = 0.01;
    // its successor sorts in front of the animators still to be walked
    pChained->m_next = new CountingAnimator(&log, "next", 1);
    item.AddAnimator(pChained);
    item.AddAnimator(new CountingAnimator(&log, "high", 9));
    item.AddAnimator(new CountingAnimator(&log, "mid", 6));
    // Drops the four "added" entries of the setup, so that the comparison below sees only what the
    // advance reports.
    listener.log.clear();
    item.AdvanceAnimators(nullptr, 100);
    // "next" is missing on purpose: a successor that joins during a pass is not advanced until the
    // following one. "mid" and "high" appear once each although the list changed ahead of them.
    EXPECT_EQ(log, (std::vector<std::string>{"advance low", "advance mid", "advance high"}));
    // The finished animator is reported as removed before its successor is reported as added, and
    // the step notice comes once, after the changes to the list. The number is 0 although the
    // animator stood second in the list, so it is not its position there.
    EXPECT_EQ(listener.log, (std::vector<std::string>{"removed 0", "added", "step"}));
    ASSERT_EQ(item.GetAnimatorCount(), 4u);
    log.clear();
    item.ApplyAnimators(nullptr);
    EXPECT_EQ(log,
              (std::vector<std::string>{"apply low", "apply next", "apply mid", "apply high"}));
    // zero time still walks the list
    log.clear();
    // No time passes, yet each animator gets its Advance call. There are four entries now because
    // "next" has become an ordinary member of the list.
    item.AdvanceAnimators(nullptr, 0);
    EXPECT_EQ(log.size(), 4u);
}

// Times are in seconds and the step is in milliseconds. Starting at 1.8 with 500 ms gives 2.3: a
// looping animator goes back to exactly 1.0 rather than 1.3, and one without a loop is held at
// 2.0, stops and reports that it has finished.
TEST(S3DDynamicModelItem, PoseAnimatorTimes) {
    struct Case {
        const char* name;
        bool loop;
        double start;
        uint32_t ms;
        double timeAfter;
        bool finished;
        bool playing;
    };
    // loop 1..2 s; end 2 s
    const Case cases[] = {
        {"loop overshoot of 0.3 s is lost", true, 1.8, 500, 1.0, false, true},
        {"loop before the end", true, 1.0, 500, 1.5, false, true},
        {"exactly the end keeps playing", false, 1.5, 500, 2.0, false, true},
        {"beyond the end finishes", false, 1.8, 500, 2.0, true, false},
    };
    // The end is passed only when the time is greater than it. 1.5 + 0.5 is exactly 2.0 in binary
    // floating point, so the third case rests on that strict comparison and not on rounding.
    for (const Case& k : cases) {
        S3DDynamicModelItem item;
        S3DModelPoseAnimator a;
        a.m_playing = true;
        a.m_loop = k.loop;
        a.m_time = k.start;
        a.m_loopStart = 1.0;
        a.m_loopEnd = 2.0;
        a.m_endTime = 2.0;
        EXPECT_EQ(a.Advance(&item, k.ms), k.finished) << k.name;
        EXPECT_NEAR(a.m_time, k.timeAfter, 1e-12) << k.name;
        EXPECT_EQ(a.m_playing, k.playing) << k.name;
    }
    // stopped: stays unless auto-removal is asked for
    for (uint32_t flags : {0u, 1u, 2u}) {
        // m_playing keeps its default, stopped. Either flag bit alone makes Advance report the
        // animator as finished, which is how the item comes to remove it; the time does not move
        // in either case.
        S3DModelPoseAnimator a;
        a.m_animatorFlags = flags;
        a.m_time = 0.5;
        EXPECT_EQ(a.Advance(nullptr, 100), flags != 0);
        EXPECT_EQ(a.m_time, 0.5);
    }
    S3DModelPoseAnimator a;
    a.m_playing = true;
    a.m_endTime = 3.0;
    // Finish jumps to the end time and stops, without any step being taken.
    a.Finish();
    EXPECT_EQ(a.m_time, 3.0);
    EXPECT_FALSE(a.m_playing);
}

// Time runs by m_endTime and not by the pose, so an animator whose pose was never found still ends
// and hands over to its successor. Otherwise one missing pose would hold up the whole chain.
TEST(S3DDynamicModelItem, UnresolvedPoseStillChains) {
    S3DDynamicModelItem item;
    auto* pFirst = new S3DModelPoseAnimator();
    pFirst->m_poseName = SSystem::SString(u"missing");
    pFirst->m_playing = true;
    pFirst->m_endTime = 0.1;
    auto* pSecond = new S3DModelPoseAnimator();
    pSecond->m_playing = true;
    pSecond->m_endTime = 5.0;
    pFirst->m_next = pSecond;
    item.AddAnimator(pFirst);
    item.ApplyAnimators(nullptr);  // no pose: nothing applied, no crash
    // 200 ms is 0.2 s, past the first animator's end at 0.1 s.
    item.AdvanceAnimators(nullptr, 200);
    ASSERT_EQ(item.GetAnimatorCount(), 1u);
    // The very object set as m_next is now in the list, not a copy. The finished animator has to
    // let go of it before it is deleted itself.
    EXPECT_EQ(item.GetAnimator(0), pSecond);
}

// A clone has to be independent of its original, including the animator it is fading from and the
// curve of the fade.
TEST(S3DDynamicModelItem, CloneCarriesTheFade) {
    S3DModelPoseAnimator a;
    a.m_priority = 4;
    a.m_speed = 2.0;
    auto* pFade = new S3DModelPoseAnimator();
    pFade->m_time = 1.25;
    a.m_fadeFrom = pFade;
    a.m_fadeTime = 0.2;
    a.m_fadeDuration = 0.5;
    for (double v : {0.0, 0.1, 0.9, 1.0}) {
        a.m_fadeCurve.AddElement(v);
    }
    // Clone returns a new object that the caller owns; p below only borrows it for access to the
    // derived members.
    std::unique_ptr<S3DDynamicModelItem::PoseAnimator> pClone(a.Clone());
    auto* p = vslDynamicCast<S3DModelPoseAnimator>(pClone.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_priority, 4);
    EXPECT_EQ(p->m_speed, 2.0);
    ASSERT_NE(p->m_fadeFrom, nullptr);
    // The faded animator must be a copy. The clone drops its own when the fade ends, and with a
    // shared pointer the original would be left holding a deleted object.
    EXPECT_NE(p->m_fadeFrom, a.m_fadeFrom);
    EXPECT_EQ(static_cast<S3DModelPoseAnimator*>(p->m_fadeFrom)->m_time, 1.25);
    EXPECT_EQ(p->m_fadeTime, 0.2);
    EXPECT_EQ(p->m_fadeDuration, 0.5);
    ASSERT_EQ(p->m_fadeCurve.GetLength(), 4u);
    EXPECT_EQ(p->m_fadeCurve[2], 0.9);
    // the fade ends: the faded animator goes
    p->Advance(nullptr, 400);
    // 0.2 s plus 0.4 s passes the duration of 0.5 s, so the fade time is held at 0.5 and the faded
    // animator is released. The clone is not playing here: a fade advances even while its animator
    // is stopped.
    EXPECT_EQ(p->m_fadeFrom, nullptr);
    EXPECT_EQ(p->m_fadeTime, 0.5);
}

// Saving writes an animator followed by its chain, each record ending in a 32-bit marker that says
// whether another one follows. Load returns 0 on success and 1 on failure.
TEST(S3DDynamicModelItem, SavedFormAndDeepChains) {
    S3DModelPoseAnimator a;
    a.m_priority = -2;
    a.m_animatorFlags = 1;
    a.m_weight = 0.5;
    a.m_poseName = SSystem::SString(u"walk");
    a.m_playing = true;
    a.m_loop = true;
    a.m_speed = 1.5;
    a.m_time = 0.25;
    a.m_endTime = 3.0;
    a.m_loopStart = 1.0;
    a.m_loopEnd = 2.0;
    auto* pNext = new S3DModelPoseAnimator();
    pNext->m_poseName = SSystem::SString(u"run");
    a.m_next = pNext;
    s_test::MemoryFile file;
    ASSERT_EQ(a.Save(&file), 0);
    // 4 + 4 + 8 + (4 + 8) + 4 + 5 x 8 + 4, then the next one
    EXPECT_EQ(file.m_bytes.size(), 76u + 74u);
    // The file has a single position for reading and writing, so it has to go back to the start
    // before Load.
    file.m_nPos = 0;
    S3DModelPoseAnimator b;
    ASSERT_EQ(b.Load(nullptr, &file), 0);
    EXPECT_EQ(b.m_priority, -2);
    EXPECT_EQ(b.m_weight, 0.5);
    EXPECT_EQ(std::u16string(b.m_poseName.GetText()), u"walk");
    EXPECT_TRUE(b.m_playing);
    EXPECT_TRUE(b.m_loop);
    EXPECT_EQ(b.m_loopEnd, 2.0);
    // No pose library was given to Load, so only the name comes back and the pose itself stays
    // unresolved.
    EXPECT_EQ(b.m_pose, nullptr);
    auto* pLoaded = vslDynamicCast<S3DModelPoseAnimator>(b.m_next);
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(std::u16string(pLoaded->m_poseName.GetText()), u"run");
    // chains of next markers: 1,024 load, deeper ones fail
    for (uint32_t depth : {1024u, 1025u, 100000u}) {
        // Cuts out the second record, "run", which starts at byte 76. It is the last of its chain,
        // so its marker is 0 and it can be repeated as a building block.
        std::vector<uint8_t> one(file.m_bytes.begin() + 76, file.m_bytes.end());
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < depth; ++i) {
            bytes.insert(bytes.end(), one.begin(), one.end());
            // The marker is the last 32-bit value of the record, stored with the low byte first,
            // so setting the byte four from the end turns it from 0 into 1.
            bytes[bytes.size() - 4] = 1;  // another follows
        }
        // The closing record keeps its marker of 0. A depth of 1,024 thus means 1,024 markers and
        // 1,025 records; one marker more has to be refused, although the data itself is complete.
        bytes.insert(bytes.end(), one.begin(), one.end());
        s_test::MemoryFile chain(bytes);
        S3DModelPoseAnimator deep;
        EXPECT_EQ(deep.Load(nullptr, &chain), depth <= 1024 ? 0 : 1) << depth;
    }
    // cut anywhere: an error
    for (size_t cut = 0; cut < file.m_bytes.size(); cut += 5) {
        // The file has 150 bytes and the cuts run from 0 to 145, so the whole file is never tried.
        // A cut at 75 loses the last byte of the first marker; from 80 on the first record is
        // whole and the loss is in its successor.
        s_test::MemoryFile part(
            std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + cut));
        S3DModelPoseAnimator partial;
        EXPECT_EQ(partial.Load(nullptr, &part), 1) << cut;
    }
}

// A saved item names the classes of its animators, so both must be creatable from their full
// names. The base class is among them and hence cannot be abstract.
TEST(S3DDynamicModelItem, AnimatorsAreCreatedByName) {
    s3dLinkSceneClasses();
    for (const char16_t* name :
         {u"MirelGL::S3DModelPoseAnimator", u"MirelGL::S3DDynamicModelItem::PoseAnimator"}) {
        VSLObject* pObject = MGLObject::CreateObject(name);
        auto* pAnimator = vslDynamicCast<S3DDynamicModelItem::PoseAnimator>(pObject);
        ASSERT_NE(pAnimator, nullptr);
        EXPECT_EQ(pAnimator->m_weight, 1.0);
        // CreateObject hands over ownership, so the object is deleted here, through the base class
        // pointer.
        delete pAnimator;
    }
}

namespace {

// Logs each call as a line of text. A step shows the time in seconds to four decimals, enough to
// see a step of 1 ms, and the x of the current and the previous position.
class RecordingSimulator : public S3DModelSimulator {
public:
    explicit RecordingSimulator(std::vector<std::string>* pLog) : m_pLog(pLog) {}
    void Unbind(S3DModelBuffer*) override { m_pLog->push_back("unbind"); }
    void Reset() override { m_pLog->push_back("reset"); }
    void Step(const S3DModelMotionRecord& motion, double dt, S3DCollider*) override {
        char line[96];
        std::snprintf(line, sizeof(line), "step %.4f %.2f %.2f", dt, motion.position[0],
                      motion.prevPosition[0]);
        m_pLog->push_back(line);
    }

private:
    std::vector<std::string>* m_pLog;
};

}  // namespace

// The offsets are fixed, with no padding between the groups: 48 bytes before the position, 12 for
// it, 48 for the previous matrix, then 12 each for the previous position and the acceleration. A
// field inserted or widened shifts those after it and shows up here.
TEST(S3DDynamicModelItem, MotionRecordLayout) {
    EXPECT_EQ(offsetof(S3DModelMotionRecord, position), 48u);
    EXPECT_EQ(offsetof(S3DModelMotionRecord, prevMatrix), 60u);
    EXPECT_EQ(offsetof(S3DModelMotionRecord, prevPosition), 108u);
    EXPECT_EQ(offsetof(S3DModelMotionRecord, acceleration), 120u);
    EXPECT_EQ(offsetof(S3DModelMotionRecord, mediumVelocity), 132u);
}

TEST(S3DDynamicModelItem, FrameWorkAndSimulators) {
    // Log and model are declared outside the inner block because the item's destructor still uses
    // both: it unbinds the simulator, which logs, and clears the model's reference to the item.
    std::vector<std::string> log;
    S3DModelBuffer model;
    {
        S3DDynamicModelItem item;
        item.SetVertexBuffer(&model);
        // The low four bits become 1101: bit 3 is set by default, as the first test shows.
        EXPECT_EQ(item.m_flags & 0xFu, 0xDu);
        EXPECT_EQ(model.m_item.GetTarget(), static_cast<SSystem::SObject*>(&item));
        // nothing simulates: the collected time is dropped
        item.Update(nullptr, 40);
        EXPECT_EQ(item.m_elapsedMs, 40u);
        // Update only collects time, and Prepare uses it up. Without a simulator the time must
        // still be dropped, or the first simulator added later would get one huge step.
        item.Prepare(nullptr);
        EXPECT_EQ(item.m_elapsedMs, 0u);
        item.m_simulate = false;
        // With simulation switched off, Update collects nothing, so no backlog builds up for the
        // moment it is switched on again.
        item.Update(nullptr, 40);
        EXPECT_EQ(item.m_elapsedMs, 0u);
        item.m_simulate = true;
        // a simulator: stepped with the collected time and the motion
        item.AddSimulator(new RecordingSimulator(&log));
        item.m_info.m_position = {2, 0, 0};
        // 50 ms become the step of 0.0500 s. The previous x is 0, so the motion record shows a
        // move from 0 to 2.
        item.Update(nullptr, 50);
        item.Prepare(nullptr);
        EXPECT_TRUE(model.m_bonesChanged);
        item.m_info.m_position = {3, 0, 0};
        // A pending reset is carried out by the next Prepare and then cleared. After it the
        // previous position equals the current one, 3 and 3, so the jump from 2 to 3 does not
        // reach the simulator as movement.
        item.m_resetPending = true;
        // The pre-roll steps come after the regular step. No Update came before this Prepare, so
        // that one has a length of 0, and the two that follow have the 1 ms minimum, logged as
        // 0.0010.
        item.m_preRollCount = 2;
        item.m_preRollStep = 0.0001;  // below 1 ms: 1 ms
        item.Prepare(nullptr);
        EXPECT_FALSE(item.m_resetPending);
        item.ResetSimulation();
    }
    // One step from the first Prepare; a reset and three steps from the second; a reset from
    // ResetSimulation; and the unbind when the item is destroyed at the end of the block.
    EXPECT_EQ(log, (std::vector<std::string>{"step 0.0500 2.00 0.00", "reset",
                                             "step 0.0000 3.00 3.00", "step 0.0010 3.00 3.00",
                                             "step 0.0010 3.00 3.00", "reset", "unbind"}));
    EXPECT_EQ(model.m_item.GetTarget(), nullptr);
}

// The item has more than one base class, so its class record has to name both branches and also
// give the right address for each of them.
TEST(S3DDynamicModelItem, ClassRecord) {
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DDynamicModelItem");
    auto* pItem = vslDynamicCast<S3DDynamicModelItem>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetClassName(), "MirelGL::S3DDynamicModelItem");
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::ModelItem::m_RuntimeClass));
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::LocalShader::m_RuntimeClass));
    // With multiple inheritance a base part can lie at another address than the whole object.
    // DynamicCast returns a bare pointer and must already have made the shift that static_cast
    // makes.
    EXPECT_EQ(pItem->DynamicCast(&S3DScene::LocalShader::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::LocalShader*>(pItem)));
    delete static_cast<MGLObject*>(pItem);
}

TEST(S3DDynamicModelItem, PoseAnimatorWeightsAndFade) {
    struct Case {
        const char* name;
        double weight;
        // Empty means no fade at all. A single value only asks for a fade and is not copied into
        // the animator; four values are copied as its curve.
        std::vector<double> fadeCurve;  // with a fade half done
        bool moves;
    };
    const Case cases[] = {
        {"full weight", 1.0, {}, true},
        {"weight below 1e-8", 5e-9, {}, false},
        {"fade without a curve: half weight", 1.0, {0}, true},
        {"fade curve at 0", 1.0, {0, 0, 0, 0}, false},
    };
    // Each case builds a new model, because the check is whether the bone's matrix is still the
    // identity it starts with.
    for (const Case& k : cases) {
        S3DModelBuffer model;
        auto* pBone = new S3DModelBoneSpace();
        pBone->m_modelBuffer = &model;
        model.m_rootSpace.AddSpace(pBone);
        // A bone goes into the tree of spaces and also into the table of names. The pose refers to
        // its joint by name, "j", and finds the bone through that.
        model.m_bones.SetAt(u"j", pBone);
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        auto* pJoint = new S3DModelPose::Joint();
        const double s = std::sqrt(0.5);
        pJoint->m_rotationTrack.AddElement(S3DQuaternion(s, 0, 0, s));
        // Both keys are the same quarter turn, so the result does not depend on the time at which
        // the track is sampled.
        pJoint->m_rotationTrack.AddElement(S3DQuaternion(s, 0, 0, s));
        pose.AddJoint(u"j", pJoint);
        S3DModelPoseAnimator a;
        // The pose is on the stack, so the animator must only point to it and not delete it.
        a.m_pose = &pose;
        a.m_weight = k.weight;
        if (!k.fadeCurve.empty()) {
            a.m_fadeFrom = new S3DModelPoseAnimator();  // no pose: applies nothing
            a.m_fadeDuration = 1.0;
            // Half of the duration of 1.0 has passed. Without a curve this gives a weight of 0.5,
            // and the bone still turns; the curve of zeros gives 0, and nothing is applied.
            a.m_fadeTime = 0.5;
            if (k.fadeCurve.size() >= 4) {
                for (double v : k.fadeCurve) {
                    a.m_fadeCurve.AddElement(v);
                }
            }
        }
        a.Apply(&model);
        EXPECT_EQ(!pBone->m_matrix.IsIdentity(), k.moves) << k.name;
    }
}

namespace {

// A marker of the kind and shape at the position, in the model's table.
S3DModelMarker* AddTestMarker(S3DModelBuffer& model, const char16_t* pwszName, int32_t nKind,
                              float x, float y, float z, float rRadius = 0.5f) {
    auto* pMarker = new S3DModelMarker();
    pMarker->m_kind = nKind;
    pMarker->m_position[0] = x;
    pMarker->m_position[1] = y;
    pMarker->m_position[2] = z;
    pMarker->m_radius = rRadius;
    // The table is keyed by name, and its order decides which marker comes first within one kind.
    // The returned pointer is for setting further fields.
    model.GetMarkers()->SetAt(pwszName, pMarker);
    return pMarker;
}

// A bone of the model, directly under its root space.
S3DModelBoneSpace* AddTestBone(S3DModelBuffer& model, const char16_t* pwszName) {
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    model.m_rootSpace.AddSpace(pBone);
    model.m_bones.SetAt(pwszName, pBone);
    return pBone;
}

// Keeps the collider each step was given.
class ColliderSimulator : public S3DModelSimulator {
public:
    explicit ColliderSimulator(std::vector<S3DCollider*>* pLog) : m_pLog(pLog) {}
    void Unbind(S3DModelBuffer*) override {}
    void Reset() override {}
    void Step(const S3DModelMotionRecord&, double, S3DCollider* pCollider) override {
        // A null collider is stored too, so the log tells a step without a collider from no step
        // at all.
        m_pLog->push_back(pCollider);
    }

private:
    std::vector<S3DCollider*>* m_pLog;
};

}  // namespace

// m_collisionKinds is a bit mask with one bit per marker kind: 0xA has bits 1 and 3 and selects
// the bone collider and the collider, 0x1 selects the position marker alone. Kinds that are not
// selected add no shape.
TEST(S3DDynamicModelItem, CollisionPassAddsTheMarkersOfTheChosenKinds) {
    S3DModelBuffer model;
    S3DModelBoneSpace* pBone = AddTestBone(model, u"j");
    pBone->m_position = {0, 2, 0};
    // table order is by name: "a" (kind 3) comes before "b" (kind 1), but the
    // kinds render in order 0 to 4
    S3DModelMarker* pBox = AddTestMarker(model, u"a", S3DModelMarker::kindCollider, 0, 0, 5);
    pBox->m_shape = S3DModelMarker::shapeCube;
    pBox->m_colliderIndex = 2;
    S3DModelMarker* pOnBone =
        AddTestMarker(model, u"b", S3DModelMarker::kindBoneCollider, 1, 0, 0, 0.25f);
    pOnBone->m_refBone.AssignText(u"j");
    AddTestMarker(model, u"c", S3DModelMarker::kindPosition, 0, 7, 0);  // kind not chosen

    S3DScene::Space space;
    S3DDynamicModelItem item;
    item.SetVertexBuffer(&model);
    item.m_flags |= s3dItemCollision;
    item.m_info.m_position = {10, 0, 0};
    // Two group bits, 0 and 2. In the shapes they appear 21 places higher, as bits 21 and 23.
    item.m_collisionGroups = 0x5;
    space.AddItem(&item);

    struct Case {
        const char* name;
        uint32_t kinds;
        size_t shapes;
    };
    const Case cases[] = {
        {"no kinds", 0x0, 0},
        {"position only", 0x1, 1},
        {"bone colliders and colliders", 0xA, 2},
        {"all five", 0x1F, 3},
    };
    const uint64_t nLow = 0x1234;
    for (const Case& k : cases) {
        item.m_collisionKinds = k.kinds;
        S3DCollision collision;
        // The low bits must come through into each shape, while the three bits from 60 up must be
        // gone from it, because the item puts its own groups in their place.
        collision.m_groups = nLow | (uint64_t{0x7} << 60);
        space.RenderCollision(nullptr, &collision, item.m_drawLayer);
        ASSERT_EQ(collision.GetShapes().size(), k.shapes) << k.name;
        for (const S3DCollision::Shape* pShape : collision.GetShapes()) {
            // Each shape carries the address of its item, so a contact can be traced back to what
            // was hit.
            EXPECT_EQ(pShape->owner, reinterpret_cast<uintptr_t>(&item)) << k.name;
        }
        if (k.kinds == 0xA) {
            // the bone collider first: on the bone, in the item's frame, with
            // the item's groups (no collider index)
            const S3DCollision::Shape* pSphere = collision.GetShapes()[0];
            EXPECT_EQ(pSphere->kind, S3DCollision::shapeSphere);
            EXPECT_EQ(pSphere->groups, (uint64_t{0x5} << 21) | nLow);
            // The marker's 1 and the item's 10 add up to x = 11, and the bone adds y = 2. Leaving
            // out either transformation would miss one of these values.
            EXPECT_NEAR(pSphere->position[0], 11.0, 1e-9);
            EXPECT_NEAR(pSphere->position[1], 2.0, 1e-9);
            // then the box, in the class of its collider index only
            const S3DCollision::Shape* pCube = collision.GetShapes()[1];
            EXPECT_EQ(pCube->kind, S3DCollision::shapeBox);
            // A collider index replaces the item's groups: index 2 gives the single bit 21 + 2 =
            // 23, and bit 21 from the item's 0x5 is not there.
            EXPECT_EQ(pCube->groups, (uint64_t{1} << 23) | nLow);
            EXPECT_NEAR(pCube->position[0], 10.0, 1e-9);
            EXPECT_NEAR(pCube->position[2], 5.0, 1e-9);
            S3DCollisionContact contact{};
            // This point is 0.2 from the centre of the sphere, inside its radius of 0.25. The
            // second point is the marker's place in the model without bone and item, where nothing
            // may be hit.
            const double onBone[3] = {11.0, 2.2, 0.0};
            EXPECT_TRUE(collision.IsSphereColliding(onBone, 0.01f, &contact));
            const double atModelOrigin[3] = {1.0, 0.0, 0.0};
            EXPECT_FALSE(collision.IsSphereColliding(atModelOrigin, 0.01f, &contact));
        }
    }

    // no model buffer: no marker is reached
    S3DDynamicModelItem plain;
    plain.m_collisionKinds = 0x1F;
    S3DCollision collision;
    // Called directly, without a space, so neither flags nor layer decide the outcome; all five
    // kinds are chosen and there is still nothing to add.
    plain.RenderCollisionShape(nullptr, &collision);
    EXPECT_TRUE(collision.GetShapes().empty());
}

// The item renders the bone colliders of its own model into m_physicsCollision, and the physics
// bones are tested against that. In the cases 0x10000 together with the bit of a class, 0x10 for
// class 4, makes the bone ignore colliders of that class; 0x1 stands for class 0 and changes
// nothing here.
TEST(S3DDynamicModelItem, PhysicsChainTouchesTheBoneColliders) {
    struct Case {
        const char* name;
        int32_t kind;
        int32_t colliderIndex;
        uint32_t exFlags1;
        bool contact;
    };
    const Case cases[] = {
        {"bone collider at the tip", S3DModelMarker::kindBoneCollider, -1, 0, true},
        {"bone collider of class 4", S3DModelMarker::kindBoneCollider, 4, 0, true},
        {"class 4 excluded by the bone", S3DModelMarker::kindBoneCollider, 4, 0x10000 | 0x10,
         false},
        {"another class excluded", S3DModelMarker::kindBoneCollider, 4, 0x10000 | 0x1, true},
        {"a marker of another kind", S3DModelMarker::kindCollider, -1, 0, false},
    };
    for (const Case& k : cases) {
        S3DModelBuffer model;
        model.m_physicsBones = true;
        S3DModelBoneSpace* pBone = AddTestBone(model, u"hair");
        pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
        // The bone sits at the origin, so the handle puts its tip at (0, 1, 0), which is 0.3 from
        // the marker and inside the default radius of 0.5.
        pBone->m_handle = {0, 1, 0};
        pBone->m_physMaterial.m_collisionRadius = 0.1;
        pBone->m_physMaterial.m_exFlags1 = k.exFlags1;
        pBone->ResetPhysics();
        S3DModelMarker* pMarker = AddTestMarker(model, u"ball", k.kind, 0.3f, 1.0f, 0.0f);
        pMarker->m_colliderIndex = k.colliderIndex;

        std::vector<S3DCollider*> colliders;
        S3DDynamicModelItem item;
        item.SetVertexBuffer(&model);
        item.AddSimulator(new ColliderSimulator(&colliders));
        item.Update(nullptr, 20);
        item.Prepare(nullptr);
        const bool bBoneCollider = k.kind == S3DModelMarker::kindBoneCollider;
        // The excluded class is still rendered as a shape. The exclusion belongs to the single
        // bone and takes effect only when contacts are looked for, so other bones could still
        // touch it.
        EXPECT_EQ(item.m_physicsCollision.GetShapes().size(), bBoneCollider ? 1u : 0u) << k.name;
        ASSERT_EQ(colliders.size(), 1u) << k.name;
        // Without any bone collider the simulators get null instead of an empty collider.
        EXPECT_EQ(colliders[0], bBoneCollider ? item.m_physicsCollision.GetCollider() : nullptr)
            << k.name;
        EXPECT_EQ(pBone->m_contactCount, k.contact ? 4 : 0) << k.name;
        if (k.contact) {
            // the tip (0, 1, 0) lies inside the sphere around (0.3, 1, 0):
            // the handle turns toward the nearest surface point (-0.2, 1, 0),
            // keeping its length
            EXPECT_NEAR(pBone->m_simHandle.Data()[0], -0.2 / std::sqrt(1.04), 1e-4) << k.name;
            EXPECT_NEAR(pBone->m_simHandle.Length(), 1.0, 1e-6) << k.name;
        }
        // the next frame renders the colliders afresh: still one shape
        item.Update(nullptr, 20);
        item.Prepare(nullptr);
        EXPECT_EQ(item.m_physicsCollision.GetShapes().size(), bBoneCollider ? 1u : 0u) << k.name;
    }
}

namespace {

// A model with one bone "j" and, in its pose library, a pose of that name
// that turns it a quarter turn about z.
void AddTurningPose(S3DModelBuffer& model, const char16_t* pwszPose) {
    // The bone is made only if it is missing, so the function can be called for a further pose on
    // the same model as well as after a clear.
    if (model.FindBoneSpace(u"j") == nullptr) {
        auto* pBone = new S3DModelBoneSpace();
        pBone->m_modelBuffer = &model;
        model.m_rootSpace.AddSpace(pBone);
        model.m_bones.SetAt(u"j", pBone);
    }
    auto* pPose = new S3DModelPose();
    pPose->m_metaInfo.m_duration = 1000;
    auto* pJoint = new S3DModelPose::Joint();
    const double s = std::sqrt(0.5);
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(s, 0, 0, s));
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(s, 0, 0, s));
    pPose->AddJoint(u"j", pJoint);
    model.GetPoseLibrary()->AddPose(pwszPose, pPose);
}

// A missing bone counts as not turned, so the check can also be made on a model that has been
// cleared.
bool BoneTurned(S3DModelBuffer& model) {
    S3DModelBoneSpace* pBone = model.FindBoneSpace(u"j");
    return pBone != nullptr && !pBone->m_matrix.IsIdentity();
}

}  // namespace

// The pose an animator plays from its model's pose library goes with the
// library's poses when the model is cleared or read again: the animator
// plays nothing while the model has no pose of that name, and the new pose
// of that name once there is one (it used to apply the deleted pose). A
// pose from elsewhere is kept.
TEST(S3DDynamicModelItem, PoseAnimatorFollowsItsModelsPoses) {
    // Has to come before ReadModel, which picks the reader by the content type given below.
    s3dRegisterModelFiles();
    // (a pose set directly is known as the library's from its first
    // application on; one resolved by Load before any)
    const std::pair<bool, bool> cases[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& [bLoaded, bClearFirst] : cases) {
        {
            S3DModelBuffer model;
            AddTurningPose(model, u"walk");
            S3DModelPoseAnimator a;
            if (bLoaded) {
                // resolved by name from the library as a saved item does
                S3DModelPoseAnimator saved;
                // Only the name is set, so the saved form holds no pose, and Load has to find it
                // in the library it is given.
                saved.m_poseName = SSystem::SString(u"walk");
                s_test::MemoryFile file;
                ASSERT_EQ(saved.Save(&file), 0);
                file.m_nPos = 0;
                ASSERT_EQ(a.Load(model.GetPoseLibrary(), &file), 0);
            } else {
                a.m_pose = model.GetPoseLibrary()->FindPose(u"walk", true);
            }
            ASSERT_NE(a.m_pose, nullptr);
            if (!bClearFirst) {
                a.Apply(&model);
                EXPECT_TRUE(BoneTurned(model));
            }
            // cleared (the pose deleted), then read again from a document
            // without poses
            model.ClearBuffer();
            // The deleted pose must be noticed before it is used. The animator then holds null,
            // and further calls to Apply do nothing until a pose of that name exists.
            a.Apply(&model);
            EXPECT_EQ(a.m_pose, nullptr) << bLoaded << bClearFirst;
            const std::string text = "<?xml version=\"1.0\"?><model/>";
            s_test::MemoryFile document(std::vector<uint8_t>(text.begin(), text.end()));
            ASSERT_EQ(model.ReadModel(&document, u"application/x-xmlmdf"), 0);
            a.Apply(&model);
            EXPECT_EQ(a.m_pose, nullptr);
            // a pose of that name again: it plays
            AddTurningPose(model, u"walk");
            // This pose comes and goes without the animator being applied in between. It must end
            // up with the pose that is in the library at the time of Apply, whatever happened
            // since the last one.
            model.ClearBuffer();
            AddTurningPose(model, u"walk");
            a.Apply(&model);
            EXPECT_EQ(a.m_pose, model.GetPoseLibrary()->FindPose(u"walk", true))
                << bLoaded << bClearFirst;
            EXPECT_TRUE(BoneTurned(model));
        }
    }
    // a pose that the model's library does not hold stays through a clear
    S3DModelBuffer model;
    AddTurningPose(model, u"own");
    S3DModelBuffer other;
    AddTurningPose(other, u"elsewhere");
    S3DModelPoseAnimator a;
    // The pose belongs to another model's library but also names the joint "j", so it can turn
    // this model's bone. That other model has to outlive the use of the pose.
    a.m_pose = other.GetPoseLibrary()->FindPose(u"elsewhere", true);
    a.Apply(&model);
    model.ClearBuffer();
    // Gives the cleared model a bone "j" again if it has none, and a pose of its own that the
    // animator must not switch to.
    AddTurningPose(model, u"own");
    a.Apply(&model);
    EXPECT_EQ(a.m_pose, other.GetPoseLibrary()->FindPose(u"elsewhere", true));
    EXPECT_TRUE(BoneTurned(model));
    // and a clone checks as its original does
    model.ClearBuffer();
    // The clone must know, as the original does, that its pose is not from this model's library;
    // otherwise the clear just before would make it drop the pose.
    std::unique_ptr<S3DDynamicModelItem::PoseAnimator> pClone(a.Clone());
    pClone->Apply(&model);
    EXPECT_EQ(static_cast<S3DModelPoseAnimator*>(pClone.get())->m_pose, a.m_pose);
}
