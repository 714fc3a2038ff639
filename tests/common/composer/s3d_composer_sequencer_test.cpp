// The sequencer base: keys, the key search and the easing curve, the
// keyframe XML read and written (checked with xmllint), and the factory.
#include "common/composer/s3d_composer_sequencer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/composer/s3d_composer_interpolators.h"
#include "s3d_composer_test_support.h"

using namespace MirelGL;
using composer_test::Narrow;
using composer_test::ReadXml;
using composer_test::RootElement;
using composer_test::XmllintAccepts;
using Composer = S3DSceneComposer;
using KeyFrame = S3DSceneComposer::KeyFrame;

namespace {

// Speeds default to 1 on both sides, which makes the easing a straight line, so tests that care
// only about key order can pass just a frame.
KeyFrame SequencerKey(int32_t nFrame, float rIn = 1.0f, float rOut = 1.0f, uint32_t nFlags = 0) {
    KeyFrame k;
    k.m_nFrame = nFrame;
    k.m_nFlags = nFlags;
    k.m_rInSpeed = rIn;
    k.m_rOutSpeed = rOut;
    return k;
}

// The plain bisection over the frames as they stand (the answer FindKey
// must give whatever it remembers).
int32_t SequencerBisect(const std::vector<int32_t>& frames, int32_t nFrame) {
    // Works on a plain copy of the frames and keeps no state between calls, so its answer depends
    // on its arguments alone. The size is cast to signed before 1 is subtracted: an empty list
    // gives hi = -1, the loop is skipped and the result is 0.
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(frames.size()) - 1;
    while (lo <= hi) {
        // The choice of the middle matters, not just the final position. With repeated or unsorted
        // frames different probe orders can end at different indices, so FindKey is held to this
        // same rounding down. For 25 in {0, 10, 20, 30} the probes are 1, 2 and 3, and lo ends at
        // 3.
        const int32_t mid = (lo + hi) / 2;
        if (frames[static_cast<size_t>(mid)] > nFrame) {
            hi = mid - 1;
        } else if (frames[static_cast<size_t>(mid)] < nFrame) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    // No exact match: lo is where the frame would be inserted in a sorted list, from 0 before the
    // first key up to the key count after the last.
    return lo;
}

// Reads the frames back through GetKey, which returns false past the last key and so ends the
// loop. The tests thereby compare against what the sequencer holds now, not against what they
// believe they inserted.
std::vector<int32_t> SequencerFrames(S3DSceneComposer::Sequencer& s) {
    std::vector<int32_t> frames;
    KeyFrame k;
    for (int32_t i = 0; s.GetKey(i, k); ++i) {
        frames.push_back(k.m_nFrame);
    }
    return frames;
}

}  // namespace

TEST(ComposerSequencer, EaseAtWithoutKeys) {
    S3DSceneComposer::Sequencer s;
    EXPECT_EQ(s.GetMode(), Composer::modeEase);
    for (int32_t f : {-5, 0, 7, INT32_MAX, INT32_MIN}) {
        // A non-zero start value shows that EaseAt writes the factor even when there is no key at
        // all.
        double r = 9;
        EXPECT_EQ(s.EaseAt(f, r), 0);
        EXPECT_EQ(r, 0.0);
    }
    EXPECT_EQ(s.FindKey(3), 0);
    // base behaviours
    EXPECT_TRUE(s.MatrixAt(2).IsIdentity());
    EXPECT_EQ(s.RealAt(2), 0.0);
    EXPECT_EQ(s.StringAt(2, 0), nullptr);
    EXPECT_EQ(s.PoseAt(2).m_rWeight, 0.0);
    EXPECT_EQ(s.AllocateTable(0, 3), 1);
    EXPECT_EQ(s.SetTableReal(0, 1.0), 1);
    EXPECT_EQ(s.ReservedOperation1(), 1);
    EXPECT_EQ(s.ReservedOperation2(), 1);
    EXPECT_EQ(s.ReservedOperation3(), 0);
    EXPECT_EQ(s.LinkReferences(nullptr, nullptr, 7), 0);
    SSystem::SXMLDocument element;
    EXPECT_EQ(s.ReadSequence(element, 0), 1);
    EXPECT_EQ(s.WriteSequence(element, 0), 1);
    EXPECT_TRUE(s.IsKindOf(&Composer::Parameter::m_RuntimeClass));
}

// EaseAt returns the index of the key that starts the segment and puts the eased position inside
// it into r. Outside the keys it clamps: frame -5 gives key 0 and frame 99 gives key 1, both with
// factor 0. Frame 10 sits on the last key and gives index 1 with factor 0, not index 0 with factor
// 1.
TEST(ComposerSequencer, EaseAtBetweenKeys) {
    const struct {
        float speed;
        int32_t frame;
        int32_t index;
        double factor;
    } cases[] = {
        {1.0f, 5, 0, 0.5},   {0.0f, 5, 0, 0.5},         {0.0f, 2, 0, 0.104}, {1.0f, 2, 0, 0.2},
        {1.0f, -5, 0, 0.0},  {1.0f, 99, 1, 0.0},        {1.0f, 10, 1, 0.0},  {1.0f, 0, 0, 0.0},
        {0.0f, 8, 0, 0.896}, {1.0f, INT32_MIN, 0, 0.0},
    };
    for (const auto& c : cases) {
        S3DSceneComposer::Sequencer s;
        // Both keys get the same speed at both ends, so each case uses one of two curves. At frame
        // 2, x is 0.2: speed 1 gives 0.2, while speed 0 gives 3 * 0.04 - 2 * 0.008 = 0.104.
        s.InsertKey(0, SequencerKey(0, c.speed, c.speed));
        s.InsertKey(1, SequencerKey(10, c.speed, c.speed));
        double r = -1;
        EXPECT_EQ(s.EaseAt(c.frame, r), c.index) << c.frame;
        EXPECT_NEAR(r, c.factor, 1e-15) << c.frame << " " << c.speed;
    }
    // both speeds 0: 3x^2 - 2x^3; both 1: x
    for (double x = 0; x <= 1.0; x += 0.125) {
        // The step 0.125 is exact in binary, so the loop reaches x = 1.0 itself and both ends of
        // the curve are checked.
        EXPECT_NEAR(S3DSceneComposer::Sequencer::EaseCurve(x, 0, 0), 3 * x * x - 2 * x * x * x,
                    1e-15);
        EXPECT_NEAR(S3DSceneComposer::Sequencer::EaseCurve(x, 1, 1), x, 1e-15);
    }
}

TEST(ComposerSequencer, KeysAndFindKey) {
    S3DSceneComposer::Sequencer s;
    for (int32_t f : {0, 10, 20, 30}) {
        s.InsertKey(99, SequencerKey(f));  // past the end: appended
    }
    EXPECT_EQ(s.GetKeyCount(), 4);
    const struct {
        int32_t frame;
        int32_t index;
    } cases[] = {{-1, 0}, {0, 0}, {5, 1}, {10, 1}, {25, 3}, {30, 3}, {31, 4}};
    for (const auto& c : cases) {
        // FindKey gives the insertion position, not the start of the segment as EaseAt does: frame
        // 5 lies between keys 0 and 1 and yields 1. Only an exact hit yields the key's own index.
        EXPECT_EQ(s.FindKey(c.frame), c.index) << c.frame;
    }
    KeyFrame k;
    EXPECT_FALSE(s.GetKey(4, k));
    EXPECT_FALSE(s.GetKey(-1, k));
    EXPECT_FALSE(s.SetKey(4, k));
    EXPECT_TRUE(s.SetKey(1, SequencerKey(40)));  // no re-sorting
    EXPECT_TRUE(s.GetKey(1, k));
    EXPECT_EQ(k.m_nFrame, 40);
    // Removing an index that does not exist leaves the keys alone.
    s.RemoveKey(7);
    EXPECT_EQ(s.GetKeyCount(), 4);
    s.RemoveKey(0);
    // The frames were 0, 40, 20, 30 after SetKey, so dropping the first leaves the moved key at
    // index 0. An ASSERT is used because the next check reads k.
    ASSERT_TRUE(s.GetKey(0, k));
    EXPECT_EQ(k.m_nFrame, 40);
    // keys out of order do not divide by a zero span
    s.SetKey(0, SequencerKey(20));
    double r = 0;
    s.EaseAt(25, r);
    EXPECT_TRUE(std::isfinite(r));
}

TEST(ComposerSequencer, ReadXml) {
    auto doc = ReadXml(
        "<sequencer>"
        "<default value=\"1 2 3\"/>"
        "<keyframe frame=\"10\" flags=\"corner|bogus\" in_speed=\"0.5\" out_speed=\"2\" "
        "value=\"4 5 6\"/>"
        "<keyframe frame=\"10\" flags=\"\" value=\"7 8 9\"/>"
        "<keyframe frame=\"x\" flags=\"bogus\" in_speed=\"fast\" out_speed=\"-\" value=\"1 2\"/>"
        "<keyframe/>"
        "<unknown frame=\"3\"/>"
        "</sequencer>");
    SSystem::SXMLDocument* pRoot = RootElement(*doc);
    ASSERT_NE(pRoot, nullptr);
    S3DSceneComposer::VectorSequencer s;
    // Each keyframe is inserted at the index FindKey gives for its frame. An exact match returns
    // that key's index, so the new key lands in front of it. The four keyframes have frames 10,
    // 10, 0 and 0 and end up in reverse order of reading. The unknown element adds no key.
    s.ReadXML(*pRoot, Composer::typeDirection);
    ASSERT_EQ(s.GetKeyCount(), 4);
    // Index -1 addresses the default value instead of a key.
    EXPECT_EQ(s.GetVector(-1).z, 3.0);
    KeyFrame k;
    // the two unparsable keys: frame 0, speeds 0, neutral value
    for (int32_t i : {0, 1}) {
        ASSERT_TRUE(s.GetKey(i, k));
        EXPECT_EQ(k.m_nFrame, 0);
        EXPECT_EQ(k.m_nFlags, 0u);
        EXPECT_EQ(k.m_rInSpeed, 0.0f);
        EXPECT_EQ(k.m_rOutSpeed, 0.0f);
        // A value with too few numbers is dropped as a whole: "1 2" does not leave x at 1. Nor
        // does the key fall back on the sequencer's default, whose x is also 1.
        EXPECT_EQ(s.GetVector(i).x, 0.0);
    }
    // the key read later at a shared frame stands first
    ASSERT_TRUE(s.GetKey(2, k));
    EXPECT_EQ(k.m_nFlags, 0u);
    EXPECT_EQ(s.GetVector(2).x, 7.0);
    ASSERT_TRUE(s.GetKey(3, k));
    EXPECT_EQ(k.m_nFrame, 10);
    EXPECT_EQ(k.m_nFlags, 1u);  // "corner" and an unknown name
    EXPECT_EQ(k.m_rInSpeed, 0.5f);
    EXPECT_EQ(k.m_rOutSpeed, 2.0f);
    EXPECT_EQ(s.GetVector(3).y, 5.0);
    // keys read are added to those present
    s.ReadXML(*pRoot, Composer::typeDirection);
    EXPECT_EQ(s.GetKeyCount(), 8);
}

TEST(ComposerSequencer, WriteXmlAndReadBack) {
    S3DSceneComposer::ScalarSequencer s;
    s.SetReal(-1, 2.5);
    // The speeds are picked to strain the number formatting: 1/3 has no finite binary or decimal
    // form, and 1e-7 and 3e9 lie far apart in size. They are compared for exact equality after the
    // round trip, so the text must carry enough digits to restore each float.
    s.InsertKey(0, SequencerKey(0, 0.25f, 1.0f / 3.0f, 0));
    s.InsertKey(1, SequencerKey(4, 1.0f, 0.0f, Composer::keyCorner | 0x100));
    s.InsertKey(2, SequencerKey(9, 1e-7f, 3e9f));
    s.SetReal(0, -1.0);
    s.SetReal(1, 0.1);
    s.SetReal(2, 1e12);
    SSystem::SXMLDocument element;
    // The caller supplies the element with its node type and tag; WriteXML adds the children
    // beneath it.
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    element.SetTag(u"sequencer");
    s.WriteXML(element, Composer::typeReal);
    EXPECT_TRUE(XmllintAccepts(element));
    // "default", three keys, "sequence" (empty: no table yet)
    ASSERT_EQ(element.GetChildCount(), 5u);
    EXPECT_EQ(Narrow(element.GetChildAt(0)->GetTag().GetText()), "default");
    EXPECT_EQ(Narrow(element.GetChildAt(0)->GetAttribute(u"value").GetText()), "2.5");
    EXPECT_EQ(Narrow(element.GetChildAt(1)->GetAttribute(u"flags").GetText()), "");
    EXPECT_EQ(Narrow(element.GetChildAt(2)->GetAttribute(u"flags").GetText()), "corner");
    EXPECT_EQ(Narrow(element.GetChildAt(4)->GetTag().GetText()), "sequence");
    // The sequence element is written even without a table, but then carries neither children nor
    // a duration, so a reader cannot take it for a table of some length.
    EXPECT_EQ(element.GetChildAt(4)->GetChildCount(), 0u);
    EXPECT_EQ(element.GetChildAt(4)->FindAttribute(u"duration"), nullptr);

    S3DSceneComposer::ScalarSequencer back;
    back.ReadXML(element, Composer::typeReal);
    ASSERT_EQ(back.GetKeyCount(), 3);
    EXPECT_EQ(back.GetReal(-1), 2.5);
    for (int32_t i = 0; i < 3; ++i) {
        KeyFrame a;
        KeyFrame b;
        ASSERT_TRUE(s.GetKey(i, a));
        ASSERT_TRUE(back.GetKey(i, b));
        EXPECT_EQ(a.m_nFrame, b.m_nFrame);
        // Flags are written by name, so a bit without a name has no place in the text. Key 1 goes
        // out with keyCorner and 0x100 and comes back with keyCorner alone.
        EXPECT_EQ(a.m_nFlags & Composer::keyCorner, b.m_nFlags);  // unnamed bits are not kept
        EXPECT_EQ(a.m_rInSpeed, b.m_rInSpeed) << i;
        EXPECT_EQ(a.m_rOutSpeed, b.m_rOutSpeed) << i;
        EXPECT_EQ(s.GetReal(i), back.GetReal(i));
    }
}

// The type number decides both the class and its mode, and neither follows from the other: types 9
// and 10 share CommandSequencer but have modes 1 and 0, and type 1 is the one VectorSequencer with
// mode 3. Numbers without a sequencer, including 12 in the middle of the range, give null.
TEST(ComposerSequencer, Factory) {
    const struct {
        int32_t type;
        const char* name;
        int32_t mode;
    } cases[] = {
        {0, "MirelGL::S3DSceneComposer::MatrixSequencer", 2},
        {1, "MirelGL::S3DSceneComposer::VectorSequencer", 3},
        {2, "MirelGL::S3DSceneComposer::VectorSequencer", 2},
        {3, "MirelGL::S3DSceneComposer::VectorSequencer", 2},
        {4, "MirelGL::S3DSceneComposer::RotationSequencer", 2},
        {5, "MirelGL::S3DSceneComposer::VectorSequencer", 2},
        {6, "MirelGL::S3DSceneComposer::ScalarSequencer", 2},
        {7, "MirelGL::S3DSceneComposer::IntegerSequencer", 1},
        {8, "MirelGL::S3DSceneComposer::BooleanSequencer", 1},
        {9, "MirelGL::S3DSceneComposer::CommandSequencer", 1},
        {10, "MirelGL::S3DSceneComposer::CommandSequencer", 0},
        {11, "MirelGL::S3DSceneComposer::PoseSequencer", 2},
        {13, "MirelGL::S3DSceneComposer::VectorXSequencer", 2},
        {14, "MirelGL::S3DSceneComposer::VectorXSequencer", 2},
        {15, "MirelGL::S3DSceneComposer::VectorXSequencer", 2},
        {12, nullptr, 0},
        {16, nullptr, 0},
        {-1, nullptr, 0},
    };
    for (const auto& c : cases) {
        // The caller owns the sequencer that CreateSequencer returns.
        std::unique_ptr<S3DSceneComposer::Sequencer> p(
            S3DSceneComposer::Sequencer::CreateSequencer(c.type));
        if (c.name == nullptr) {
            EXPECT_EQ(p, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.type;
        EXPECT_STREQ(p->GetClassName(), c.name);
        EXPECT_EQ(p->GetMode(), c.mode);
        EXPECT_EQ(p->GetKeyCount(), 0);
        EXPECT_TRUE(p->IsKindOf(&S3DSceneComposer::Sequencer::m_RuntimeClass));
    }
}

// FindKey remembers its last answer; every edit of the keys and every
// time order must still give the bisection's answer.
TEST(ComposerSequencer, FindKeyHintFollowsEditsAndTimeOrder) {
    S3DSceneComposer::Sequencer s;
    for (int32_t f : {0, 10, 20, 30}) {
        // Index -1 appends, just as an index past the end does.
        s.InsertKey(-1, SequencerKey(f));
    }
    const struct {
        const char* step;
        int32_t frame;
        int32_t index;
    } playback[] = {
        {"forward", 5, 1},         {"same segment", 9, 1}, {"on a key", 10, 1},
        {"next segment", 11, 2},   {"backwards", 3, 1},    {"before all", -7, 0},
        {"first key", 0, 0},       {"after all", 31, 4},   {"far back", 1, 1},
        {"jump ahead", 25, 3},     {"last key", 30, 3},    {"int min", INT32_MIN, 0},
        {"int max", INT32_MAX, 4},
    };
    // The order of the rows is part of the test, since each lookup starts from what the previous
    // one left remembered. Reordering them changes which moves between segments are covered.
    for (const auto& c : playback) {
        EXPECT_EQ(s.FindKey(c.frame), c.index) << c.step;
    }
    // edits between lookups, each followed by a lookup in the remembered
    // segment and one in its neighbour
    const struct {
        const char* edit;
        void (*apply)(S3DSceneComposer::Sequencer&);
    } edits[] = {
        {"insert before the hint",
         [](S3DSceneComposer::Sequencer& q) { q.InsertKey(0, SequencerKey(-20)); }},
        {"insert inside the segment",
         [](S3DSceneComposer::Sequencer& q) { q.InsertKey(2, SequencerKey(5)); }},
        {"remove the hinted key", [](S3DSceneComposer::Sequencer& q) { q.RemoveKey(2); }},
        {"move a key past its neighbour",
         [](S3DSceneComposer::Sequencer& q) { q.SetKey(1, SequencerKey(25)); }},
        {"put it back", [](S3DSceneComposer::Sequencer& q) { q.SetKey(1, SequencerKey(0)); }},
        {"duplicate frame",
         [](S3DSceneComposer::Sequencer& q) { q.InsertKey(2, SequencerKey(10)); }},
        {"remove the duplicate", [](S3DSceneComposer::Sequencer& q) { q.RemoveKey(2); }},
        {"remove all but one",
         [](S3DSceneComposer::Sequencer& q) {
             while (q.GetKeyCount() > 1)
                 q.RemoveKey(0);
         }},
        {"remove the last", [](S3DSceneComposer::Sequencer& q) { q.RemoveKey(0); }},
        {"append again",
         [](S3DSceneComposer::Sequencer& q) {
             q.InsertKey(-1, SequencerKey(40));
             q.InsertKey(-1, SequencerKey(50));
         }},
    };
    for (const auto& e : edits) {
        // Plants a remembered answer just before the edit, so a memory that survives the edit
        // wrongly would show in the lookups below. The edits build on each other: the keys run
        // from -20, 0, 10, 20, 30 down to the single key 30, then to none, and end as 40, 50.
        s.FindKey(15);
        e.apply(s);
        const std::vector<int32_t> frames = SequencerFrames(s);
        for (int32_t f : {15, 12, 21, 10, 9, 31, -30, 45, 50, 51}) {
            // After a key is moved out of order the frames are -20, 25, 10, 20, 30. Bisecting for
            // 15 probes 10, then 20, and answers 3, although the first larger frame is at index 1.
            // FindKey must give that same 3.
            EXPECT_EQ(s.FindKey(f), SequencerBisect(frames, f)) << e.edit << " at " << f;
        }
    }
}

// Random keys (repeated frames, keys moved out of order by SetKey) and
// random edits between runs of lookups forward, backward and at random.
TEST(ComposerSequencer, FindKeyMatchesThePlainSearch) {
    // The fixed seed makes a run repeatable with the same standard library, so the round and step
    // printed on failure can be reached again.
    std::mt19937 rng(127);
    auto pick = [&rng](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 200; ++round) {
        S3DSceneComposer::Sequencer s;
        const int32_t nKeys = pick(0, 12);
        int32_t f = pick(-50, 0);
        for (int32_t i = 0; i < nKeys; ++i) {
            // Steps are never negative, so the starting keys are sorted, with runs of equal
            // frames. They lie between -50 and 240, inside the range of the lookups below.
            f += pick(0, 3) == 0 ? 0 : pick(1, 20);  // a quarter repeat the frame
            s.InsertKey(-1, SequencerKey(f));
        }
        for (int step = 0; step < 30; ++step) {
            switch (pick(0, 4)) {
                case 0:
                    // The count is tested first because pick needs lo <= hi, and with no keys the
                    // upper bound would be -1.
                    if (s.GetKeyCount() > 0) {
                        s.RemoveKey(pick(0, s.GetKeyCount() - 1));
                    }
                    break;
                case 1: {
                    // inserted where it sorts, as the XML reader does
                    const int32_t g = pick(-60, 300);
                    // The nested FindKey also refreshes the remembered answer right before the
                    // insertion shifts the keys. Once SetKey has broken the order, the index is
                    // simply where the bisection ends, not a sorted place.
                    s.InsertKey(s.FindKey(g), SequencerKey(g));
                    break;
                }
                case 2:
                    // About one step in twenty moves a key, so many rounds stay sorted for a while
                    // before the order is broken.
                    if (s.GetKeyCount() > 0 && pick(0, 3) == 0) {
                        s.SetKey(pick(0, s.GetKeyCount() - 1), SequencerKey(pick(-60, 300)));
                    }
                    break;
                default:
                    break;
            }
            const std::vector<int32_t> frames = SequencerFrames(s);
            const int32_t nStart = pick(-70, 310);
            const int32_t nDirection = pick(0, 2) - 1;  // back, random, forward
            for (int32_t k = 0; k < 40; ++k) {
                // Forward and backward runs move one frame at a time over 40 frames, the pattern a
                // remembered segment serves best. The random run jumps about and makes it miss.
                const int32_t g = nDirection == 0 ? pick(-70, 310) : nStart + nDirection * k;
                ASSERT_EQ(s.FindKey(g), SequencerBisect(frames, g))
                    << "round " << round << " step " << step << " frame " << g;
                double r = 0.0;
                // HoldAt and EaseAt must choose the same key, sorted or not, so changing a
                // sequencer's way of interpolating does not shift its segments.
                ASSERT_EQ(s.HoldAt(g), s.EaseAt(g, r)) << "frame " << g;
            }
        }
        // a copy answers as the original
        S3DSceneComposer::Sequencer copy(s);
        // The expected frames come from the original, so this also shows that the copy holds the
        // same keys. By now the original has done many lookups, and whatever the copy takes over
        // from them must not alter its answers.
        const std::vector<int32_t> frames = SequencerFrames(s);
        for (int32_t g = -70; g <= 310; g += 7) {
            ASSERT_EQ(copy.FindKey(g), SequencerBisect(frames, g));
        }
    }
}

// Lookups of one sequencer from several threads at once.
TEST(ComposerSequencer, FindKeyFromSeveralThreads) {
    S3DSceneComposer::Sequencer s;
    std::vector<int32_t> frames;
    for (int32_t f = 0; f < 400; f += 4) {
        s.InsertKey(-1, SequencerKey(f));
        frames.push_back(f);
    }
    // Sized in full before the threads start. Each thread writes only its own element, so the
    // counters need no lock.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // sequencer and frames are shared by reference and are not edited until the threads have
        // finished.
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t));
            for (int k = 0; k < 20000; ++k) {
                // Even threads walk forward in steps of 1 or 3 and wrap round, covering -10 to
                // 409; odd ones jump at random. Both go past the keys, which span 0 to 396, and
                // they keep pulling a shared memory to different segments.
                const int32_t g = t % 2 == 0
                                      ? (k * (t + 1)) % 420 - 10
                                      : std::uniform_int_distribution<int32_t>(-10, 410)(rng);
                if (s.FindKey(g) != SequencerBisect(frames, g)) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    // Joining comes before the counters are read, and before the threads vector goes out of scope:
    // destroying a thread that is still joinable ends the program.
    for (std::thread& th : threads) {
        th.join();
    }
    for (int n : failures) {
        EXPECT_EQ(n, 0);
    }
}
