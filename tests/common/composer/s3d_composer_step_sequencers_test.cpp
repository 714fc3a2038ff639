// The step, text, multi-real and pose sequencers: values at times, command
// firing in playback and positioning, the size rule of the multi-real
// values, pose references, captures and the pose stock.
#include "common/composer/s3d_composer_step_sequencers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/scene/pose/s3d_model_pose.h"
#include "s3d_composer_test_support.h"

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;

namespace {

// Exercises sequencers made by type number through the shared Sequencer interface. A test inserts
// keys first and then sets each value by key index, since an inserted key starts with a neutral
// value; index -1 addresses the default instead of a key. The queries take a time and may depend
// on the calls before them: a command sequencer remembers how far it has played, so the rows of
// its step tables must run in the order written. The pose tests also attach an owner, whose shared
// library turns the names in key texts into poses.
SC::KeyFrame StepKey(int32_t nFrame, float rSpeed = 1.0f) {
    SC::KeyFrame k;
    k.m_nFrame = nFrame;
    k.m_rInSpeed = rSpeed;
    k.m_rOutSpeed = rSpeed;
    return k;
}

// CreateSequencer hands back a raw pointer; wrapping it here makes the test its owner and deletes
// it at the end of scope.
std::unique_ptr<SC::Sequencer> StepMake(int32_t nType) {
    return std::unique_ptr<SC::Sequencer>(SC::Sequencer::CreateSequencer(nType));
}

// Narrow turns null into an empty string, so null gets its own spelling here. The command tests
// need the difference: playback that passes no key gives "", while positioning on a frame without
// a key gives null.
std::string StepText(const char16_t* p) {
    return p == nullptr ? std::string("(null)") : Narrow(p);
}

// An owner whose shared pose library is the test's.
class StepPoseOwner : public SC::ParameterProperty {
public:
    // The library is borrowed. The tests declare library, owner and sequencer in that order, so
    // the sequencer is destroyed first and its pointers stay valid until then.
    explicit StepPoseOwner(S3DModelPoseLibrary* p) : m_pLibrary(p) {}
    S3DModelPoseLibrary* GetSharedPoseLibrary() override { return m_pLibrary; }
    S3DModelPoseLibrary* m_pLibrary;
};

}  // namespace

TEST(ComposerStepSequencers, IntegerAndBooleanHoldTheKeyAtOrBefore) {
    auto pInt = StepMake(SC::typeInteger);
    auto pBool = StepMake(SC::typeBoolean);
    // With neither a key nor a default set, the integer is 0.
    EXPECT_EQ(pInt->IntegerAt(3.0), 0);
    pInt->SetInteger(-1, 7);
    EXPECT_EQ(pInt->IntegerAt(3.0), 7) << "no keys: the default";
    pInt->InsertKey(0, StepKey(0));
    pInt->InsertKey(1, StepKey(10));
    pInt->SetInteger(0, 5);
    pInt->SetInteger(1, 9);
    pBool->InsertKey(0, StepKey(0));
    pBool->InsertKey(1, StepKey(10));
    // Key 0 is left unset on purpose: the false expected before frame 10 is the neutral value of
    // an inserted key.
    pBool->SetBoolean(1, true);
    // Times before the first key take the first key, so -3.0 gives 5. NAN counts as frame 0, which
    // is also the first key here. The times jump back and forth, so an answer must not depend on
    // the previous query.
    const struct {
        double t;
        int32_t n;
        bool b;
    } cases[] = {{9.99, 5, false}, {10.0, 9, true}, {-3.0, 5, false},
                 {1e300, 9, true}, {NAN, 5, false}, {50.0, 9, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(pInt->IntegerAt(c.t), c.n) << c.t;
        EXPECT_EQ(pBool->BooleanAt(c.t), c.b) << c.t;
    }
    // The later key moves down to index 0 and keeps its 9. Index 5 has no key and reads the
    // default of 7.
    pInt->RemoveKey(0);
    EXPECT_EQ(pInt->GetInteger(0), 9);
    EXPECT_EQ(pInt->GetInteger(5), 7) << "no key: the default";
}

TEST(ComposerStepSequencers, TextModeHoldsTheKeyText) {
    auto p = StepMake(SC::typeString);
    p->SetString(-1, u"default");
    EXPECT_EQ(StepText(p->StringAt(4.0, 0)), "default");
    p->InsertKey(0, StepKey(2));
    p->InsertKey(1, StepKey(4));
    // Key 1 stays without text until further down, so that the query at 4.0 can show the fallback
    // to the default.
    p->SetString(0, u"A");
    EXPECT_EQ(StepText(p->StringAt(0.0, 0)), "A") << "before the first key: the first key";
    EXPECT_EQ(StepText(p->StringAt(3.9, 1)), "A");
    EXPECT_EQ(StepText(p->StringAt(4.0, 0)), "default") << "an empty key text gives the default";
    p->SetString(1, u"B");
    EXPECT_EQ(StepText(p->StringAt(9.0, 0)), "B");
}

// Playback fires every passed key once; positioning reports the key at
// the frame, which fires again with the next playback call.
TEST(ComposerStepSequencers, CommandsFireOnceInKeyOrder) {
    auto p = StepMake(SC::typeCommand);
    EXPECT_EQ(StepText(p->StringAt(5.0, 0)), "") << "no keys: nothing fired";
    p->InsertKey(0, StepKey(2));
    p->InsertKey(1, StepKey(4));
    p->SetString(0, u"A");
    p->SetString(1, u"B");
    // The rows share one sequencer. Playing to 5.0 passes frames 2 and 4 and joins both texts with
    // a line feed; 6.0 passes nothing new. Positioning at 4.0 reports B and leaves it pending, so
    // playing to 5.0 fires it again. Playing back to 1.0 fires nothing but rewinds, which is why
    // 2.0 then fires A.
    const struct {
        double t;
        int32_t mode;
        const char* fired;
    } steps[] = {
        {0.0, 0, ""},  {1.0, 0, ""},       {5.0, 0, "A\nB"},  {6.0, 0, ""},  {4.0, 1, "B"},
        {5.0, 0, "B"}, {3.0, 2, "(null)"}, {3.5, 0, ""},      {4.2, 0, "B"}, {1.0, 0, ""},
        {2.0, 0, "A"}, {0.0, 2, "(null)"}, {10.0, 0, "A\nB"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(StepText(p->StringAt(s.t, s.mode)), s.fired) << s.t << " mode " << s.mode;
    }
}

// Positioning past a key counts that key as fired: only the key exactly
// at the target frame fires again with the next playback call, so a jump
// key does not jump again and again, and a seek past a pause does not
// pause again.
TEST(ComposerStepSequencers, PositioningPastAKeyDoesNotFireItAgain) {
    struct Step {
        double t;
        int32_t mode;
        const char* fired;
    };
    // In the third case, seeking to 20 reports b and playing to 20.5 fires it once more. Seeking
    // back to 15 finds no key, counts a at frame 10 as fired and makes b pending again, so 25
    // fires b alone.
    const struct {
        const char* name;
        std::vector<std::pair<int32_t, const char16_t*>> keys;
        std::vector<Step> steps;
    } cases[] = {
        {"a jump forward from frame 30 to 60",
         {{30, u"jump 60"}},
         {{30.0, 0, "jump 60"}, {60.0, 1, "(null)"}, {61.0, 0, ""}, {90.0, 0, ""}}},
        {"a seek past a pause",
         {{100, u"pause"}},
         {{100.0, 0, "pause"}, {120.0, 1, "(null)"}, {121.0, 0, ""}, {500.0, 0, ""}}},
        {"a seek onto a key reports it and fires it again",
         {{10, u"a"}, {20, u"b"}},
         {{20.0, 1, "b"}, {20.5, 0, "b"}, {21.0, 0, ""}, {15.0, 1, "(null)"}, {25.0, 0, "b"}}},
        {"a seek between keys fires only the later ones",
         {{10, u"a"}, {20, u"b"}, {30, u"c"}},
         {{25.0, 1, "(null)"}, {35.0, 0, "c"}, {12.0, 2, "(null)"}, {40.0, 0, "b\nc"}}},
        {"a seek before the first key fires every key",
         {{10, u"a"}, {20, u"b"}},
         {{25.0, 0, "a\nb"}, {5.0, 1, "(null)"}, {30.0, 0, "a\nb"}}},
        {"a seek beyond the frame range",
         {{10, u"a"}},
         {{1e300, 1, "(null)"}, {1e300, 0, ""}, {-1e300, 1, "(null)"}, {10.0, 0, "a"}}},
    };
    for (const auto& c : cases) {
        // Each case needs a new sequencer, because the position left by the previous case would
        // decide which keys fire.
        auto p = StepMake(SC::typeCommand);
        for (size_t k = 0; k < c.keys.size(); ++k) {
            p->InsertKey(int32_t(k), StepKey(c.keys[k].first));
            p->SetString(int32_t(k), c.keys[k].second);
        }
        for (const Step& s : c.steps) {
            EXPECT_EQ(StepText(p->StringAt(s.t, s.mode)), s.fired)
                << c.name << ": " << s.t << " mode " << s.mode;
        }
    }
}

// The keys at frames 0, 1 and 2 are passed in one call. The first text brings its own line feed,
// so no second one is added, and the key without text adds no blank line.
TEST(ComposerStepSequencers, CommandTextEndingInLineFeedIsNotDoubled) {
    auto p = StepMake(SC::typeCommand);
    for (int32_t i = 0; i < 3; ++i) {
        p->InsertKey(i, StepKey(i));
    }
    p->SetString(0, u"one\n");
    p->SetString(2, u"three");
    EXPECT_EQ(StepText(p->StringAt(9.0, 0)), "one\nthree") << "the empty key fires nothing";
}

// A four-real value takes exactly 4 * 8 = 32 bytes. The 128 bytes offered first are refused with 0
// even though they would be room enough.
TEST(ComposerStepSequencers, VectorXNeedsEightBytesAReal) {
    auto p = StepMake(SC::typeVector4);
    double buffer[16] = {};
    // The fill value makes a write by a refused call visible.
    for (double& r : buffer) {
        r = 99.0;
    }
    EXPECT_EQ(p->ValueAt(buffer, 16 * 8, 0.0), 0u);
    EXPECT_EQ(p->GetValue(buffer, 16 * 8, -1), 0u);
    EXPECT_EQ(p->SetValue(-1, buffer, 16 * 8), 0u);
    EXPECT_EQ(buffer[0], 99.0) << "nothing copied";
    p->InsertKey(0, StepKey(0));
    p->InsertKey(1, StepKey(10));
    const double a[4] = {0, 10, 20, 30};
    const double b[4] = {10, 20, 30, 40};
    EXPECT_EQ(p->SetValue(0, a, 32), 32u);
    EXPECT_EQ(p->SetValue(1, b, 32), 32u);
    // Frame 5 is halfway between the keys: 0 + 10 * 0.5 = 5 for the first real and 30 + 10 * 0.5 =
    // 35 for the last.
    EXPECT_EQ(p->ValueAt(buffer, 32, 5.0), 32u);
    EXPECT_DOUBLE_EQ(buffer[0], 5.0);
    EXPECT_DOUBLE_EQ(buffer[3], 35.0);
    // 2.5000001 narrowed to float is 2.5, which rounds to 2 (ties to even);
    // in double it would round to 3
    EXPECT_EQ(p->ValueAt(buffer, 32, 2.5000001), 32u);
    // At the rounded frame 2 the value is 0 + 10 * 2 / 10 = 2; without rounding it would be about
    // 2.5.
    EXPECT_DOUBLE_EQ(buffer[0], 2.0);
    EXPECT_EQ(p->ValueAt(buffer, 32, -5.0), 32u);
    // Before the first key the value is held, not extrapolated: key 0 has 10 as its second real.
    EXPECT_DOUBLE_EQ(buffer[1], 10.0);
    // the text form: four reals in the automatic form
    SSystem::SString str;
    p->FormatValue(str, SC::typeVector4, 1);
    EXPECT_EQ(Narrow(str.GetText()), "10. 20. 30. 40.");
    auto p2 = StepMake(SC::typeVector2);
    EXPECT_TRUE(p2->ParseValue(SC::typeVector2, -1, u"1.5 -2"));
    EXPECT_EQ(p2->GetValue(buffer, 16, -1), 16u);
    EXPECT_EQ(buffer[1], -2.0);
    // One real is too few for a two-real type, so the parse reports failure.
    EXPECT_FALSE(p2->ParseValue(SC::typeVector2, -1, u"3"));
}

TEST(ComposerStepSequencers, PoseAtBlendsTimesOrPoses) {
    S3DModelPoseLibrary shared;
    auto* pA = new S3DModelPose();
    auto* pB = new S3DModelPose();
    shared.AddPose(u"a", pA);
    shared.AddPose(u"b", pB);
    StepPoseOwner owner(&shared);
    auto p = StepMake(SC::typePose);
    // The owner has to be set before the key texts, since a name is looked up when its text is
    // set.
    p->SetOwner(&owner);
    EXPECT_EQ(p->PoseAt(3.0).m_pPose, nullptr) << "no keys: no pose";
    p->InsertKey(0, StepKey(0));
    p->InsertKey(1, StepKey(10));
    p->SetString(0, u"a");
    // Both keys name the same pose, so the times are blended instead: from 0 to 2, halfway, gives
    // 1.0 and no second pose.
    p->SetString(1, u"a,2");
    SC::PoseValue v = p->PoseAt(5.0);
    EXPECT_EQ(v.m_pPose, pA);
    EXPECT_EQ(v.m_pSecondPose, nullptr);
    EXPECT_DOUBLE_EQ(v.m_rTime, 1.0);
    // With different poses the result carries both: a from the key before, b with its own time 2
    // from the key after, and the weight 0.5 for the position between frames 0 and 10.
    p->SetString(1, u"b,2");
    v = p->PoseAt(5.0);
    EXPECT_EQ(v.m_pPose, pA);
    EXPECT_EQ(v.m_pSecondPose, pB);
    EXPECT_DOUBLE_EQ(v.m_rSecondTime, 2.0);
    EXPECT_DOUBLE_EQ(v.m_rWeight, 0.5);
    v = p->PoseAt(10.0);
    EXPECT_EQ(v.m_pPose, pB) << "on the last key";
    EXPECT_EQ(v.m_pSecondPose, nullptr);
    EXPECT_EQ(v.m_rWeight, 0.0);
    // an unknown name keeps the text and gives no pose
    p->SetString(0, u"nobody,1.5");
    EXPECT_EQ(StepText(p->GetString(0)), "nobody,1.5");
    EXPECT_EQ(p->GetPose(0).m_pPose, nullptr);
    EXPECT_DOUBLE_EQ(p->GetPose(0).m_rTime, 1.5);
    EXPECT_EQ(p->GetString(-1), nullptr) << "no key: null";
    // The part after the first time, "a,1,0.5", is ignored for the default, leaving b at time 4.
    p->SetString(-1, u"b,4,a,1,0.5");
    EXPECT_EQ(p->GetPose(-1).m_pPose, pB);
    EXPECT_EQ(p->GetPose(-1).m_pSecondPose, nullptr) << "the default reads a name and a time";
    EXPECT_DOUBLE_EQ(p->GetPose(-1).m_rTime, 4.0);
}

// A pose of the shared library is named; any other is captured under a
// generated name, which RemoveKey frees again.
TEST(ComposerStepSequencers, PoseCapturesAndNames) {
    S3DModelPoseLibrary shared;
    auto* pA = new S3DModelPose();
    shared.AddPose(u"a", pA);
    StepPoseOwner owner(&shared);
    std::unique_ptr<SC::Sequencer> pSeq = StepMake(SC::typePose);
    // The cast relies on typePose creating a PoseSequencer.
    auto* p = static_cast<SC::PoseSequencer*>(pSeq.get());
    p->SetOwner(&owner);
    p->InsertKey(0, StepKey(0));
    p->InsertKey(1, StepKey(5));
    SC::PoseValue v;
    v.m_pPose = pA;
    v.m_rTime = 1.5;
    p->SetPose(0, v);
    // A time is written with three decimals, and a time of zero is left out together with its
    // comma.
    EXPECT_EQ(StepText(p->GetString(0)), "a,1.500");
    v.m_rTime = 0.0;
    p->SetPose(0, v);
    EXPECT_EQ(StepText(p->GetString(0)), "a");

    // This pose is in no library, so it has no name to write. The key gets a copy in the
    // sequencer's own library, as the differing pointer below shows.
    S3DModelPose loose;
    v.m_pPose = &loose;
    p->SetPose(1, v);
    const std::string name = StepText(p->GetString(1));
    // Two characters for "$<", eight hexadecimal digits and one for ">" make 11. The assertion
    // stops the test before the loop indexes a shorter name.
    ASSERT_EQ(name.size(), 11u) << name;
    EXPECT_EQ(name.substr(0, 2), "$<");
    EXPECT_EQ(name.back(), '>');
    for (size_t i = 2; i < 10; ++i) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(name[i])) &&
                    !std::islower(static_cast<unsigned char>(name[i])))
            << name;
    }
    S3DModelPose* pCaptured = p->GetPose(1).m_pPose;
    ASSERT_NE(pCaptured, nullptr);
    EXPECT_NE(pCaptured, &loose);
    EXPECT_TRUE(p->IsOwnPose(pCaptured));
    // capturing again reuses the key's own pose
    v.m_pSecondPose = pA;
    v.m_rWeight = 0.25;
    // The text stays the bare generated name although the value now has a second pose and a
    // weight, and the own library still holds one pose.
    p->SetPose(1, v);
    EXPECT_EQ(StepText(p->GetString(1)), name);
    EXPECT_EQ(p->GetPose(1).m_pPose, pCaptured);
    EXPECT_EQ(p->GetLibrary().m_poses.GetLength(), 1u);
    // a text naming another pose frees the captured one
    p->SetString(1, u"a");
    EXPECT_EQ(p->GetLibrary().m_poses.GetLength(), 0u);
    EXPECT_EQ(p->GetPose(1).m_pPose, pA);
    // RemoveKey frees the captured pose of the key
    v = SC::PoseValue();
    v.m_pPose = &loose;
    p->SetPose(1, v);
    EXPECT_EQ(p->GetLibrary().m_poses.GetLength(), 1u);
    p->RemoveKey(1);
    EXPECT_EQ(p->GetLibrary().m_poses.GetLength(), 0u);
    // no first pose: empty text
    p->SetPose(0, SC::PoseValue());
    EXPECT_EQ(StepText(p->GetString(0)), "");
}

TEST(ComposerStepSequencers, PoseLinkResolvesNamesAgain) {
    S3DModelPoseLibrary shared;
    StepPoseOwner owner(&shared);
    auto p = StepMake(SC::typePose);
    p->SetOwner(&owner);
    p->InsertKey(0, StepKey(0));
    p->SetString(0, u"late,2");
    EXPECT_EQ(p->GetPose(0).m_pPose, nullptr);
    auto* pLate = new S3DModelPose();
    shared.AddPose(u"late", pLate);
    // The call returns 0 whether or not names were looked up, so only the pose pointer tells the
    // two calls apart.
    EXPECT_EQ(p->LinkReferences(nullptr, nullptr, 0x2), 0);
    EXPECT_EQ(p->GetPose(0).m_pPose, nullptr) << "only flag 0x1 resolves names";
    EXPECT_EQ(p->LinkReferences(nullptr, nullptr, 0x1), 0);
    EXPECT_EQ(p->GetPose(0).m_pPose, pLate);
    EXPECT_DOUBLE_EQ(p->GetPose(0).m_rTime, 2.0);
}

TEST(ComposerStepSequencers, PoseXmlHasPoseStock) {
    auto p = StepMake(SC::typePose);
    p->InsertKey(0, StepKey(3));
    // No owner is set, so the name cannot be resolved. The test relies on the text being kept and
    // written regardless.
    p->SetString(0, u"walk,0.5");
    SSystem::SXMLDocument element;
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    element.SetTag(u"sequencer");
    p->WriteXML(element, SC::typePose);
    const std::string text = composer_test::XmlText(element);
    EXPECT_NE(text.find("pose_stock"), std::string::npos) << text;
    EXPECT_NE(text.find("value=\"walk,0.5\""), std::string::npos) << text;
    EXPECT_LT(text.find("keyframe"), text.find("pose_stock")) << "the stock follows the keys";
    auto back = StepMake(SC::typePose);
    back->ReadXML(element, SC::typePose);
    // Without a key, GetString(0) would not be reading a key's text, so the count is asserted
    // first.
    ASSERT_EQ(back->GetKeyCount(), 1);
    EXPECT_EQ(StepText(back->GetString(0)), "walk,0.5");
}

// Frames at the ends of the 32-bit range and times beyond them.
TEST(ComposerStepSequencers, TimesAtTheEndsOfTheFrameRange) {
    auto pInt = StepMake(SC::typeInteger);
    // Index -1 adds the key behind the existing ones; the values set below by index depend on that
    // order.
    pInt->InsertKey(-1, StepKey(INT32_MIN));
    pInt->InsertKey(-1, StepKey(0));
    pInt->InsertKey(-1, StepKey(INT32_MAX));
    for (int32_t i = 0; i < 3; ++i) {
        pInt->SetInteger(i, i + 1);
    }
    // Times are not rounded to the nearest frame: 2147483646.5 still gives the middle key. Nor are
    // they cut towards zero: -0.5 gives the first key, where cutting would give frame 0 and the
    // value 2. Times outside the 32-bit range stay at the end keys.
    const struct {
        double t;
        int32_t n;
    } cases[] = {
        {-INFINITY, 1},    {-1e300, 1}, {-2147483648.5, 1}, {-2147483648.0, 1}, {-2147483647.0, 1},
        {-0.5, 1},         {NAN, 2},    {0.0, 2},           {2147483646.5, 2},  {2147483647.0, 3},
        {2147483647.5, 3}, {1e300, 3},  {INFINITY, 3},      {-1e300, 1},        {2147483646.0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pInt->IntegerAt(c.t), c.n) << c.t;
    }
}

// A sequencer that has been playing (and remembers where) answers after
// every key edit as one built afresh with the same keys, forward and
// backward.
TEST(ComposerStepSequencers, PlayingSequencersFollowKeyEdits) {
    struct Key {
        int32_t frame;
        int32_t value;
    };
    auto build = [](int32_t nType, const std::vector<Key>& keys) {
        auto p = StepMake(nType);
        for (const Key& k : keys) {
            p->InsertKey(-1, StepKey(k.frame, 0.5f));
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto n = static_cast<int32_t>(i);
            const int32_t v = keys[i].value;
            // Keys inserted by the edits below never get a value, so the rebuilt sequencer must
            // not set one either. For text, setting 0 would store "a" where the live key is empty.
            if (v == 0) {
                continue;  // the neutral value an inserted key gets
            }
            switch (nType) {
                case SC::typeInteger:
                    p->SetInteger(n, v);
                    break;
                case SC::typeString:
                    p->SetString(n, std::u16string(1, static_cast<char16_t>(u'a' + v)).c_str());
                    break;
                default: {
                    // The value becomes a rotation by 0.3 * v radians in the xy plane, so v = 2
                    // gives 0.6 and each key has a distinct matrix.
                    S3DMatrix m;
                    m.m[0][0] = std::cos(0.3 * v);
                    m.m[0][1] = -std::sin(0.3 * v);
                    m.m[1][0] = std::sin(0.3 * v);
                    m.m[1][1] = std::cos(0.3 * v);
                    p->SetMatrix(n, m);
                    break;
                }
            }
        }
        return p;
    };
    // Every getter is asked whatever the type. The matrices are compared byte for byte, so even a
    // last-digit difference between the played and the rebuilt sequencer fails.
    auto same = [](SC::Sequencer& a, SC::Sequencer& b, double t) {
        const S3DMatrix ma = a.MatrixAt(t);
        const S3DMatrix mb = b.MatrixAt(t);
        return a.IntegerAt(t) == b.IntegerAt(t) &&
               StepText(a.StringAt(t, 1)) == StepText(b.StringAt(t, 1)) &&
               std::memcmp(&ma, &mb, sizeof(ma)) == 0;
    };
    // Each edit must change the sequencer and the key list alike, since the list is what the
    // comparison is built from. The edits accumulate, so their indices count the keys left by the
    // earlier ones.
    const struct {
        const char* edit;
        void (*apply)(SC::Sequencer&, std::vector<Key>&);
    } edits[] = {
        {"insert a key before the one playing",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             s.InsertKey(0, StepKey(-10, 0.5f));
             k.insert(k.begin(), Key{-10, 0});
         }},
        {"insert a key inside the playing segment",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             // After the first edit the frames are -10, 0, 10, 20, 40, so index 2 puts frame 12
             // ahead of frame 10. The list is then out of frame order, and both sequencers must
             // still agree.
             s.InsertKey(2, StepKey(12, 0.5f));
             k.insert(k.begin() + 2, Key{12, 0});
         }},
        {"remove the key playing",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             s.RemoveKey(2);
             k.erase(k.begin() + 2);
         }},
        {"move a key's frame",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             // Index 1 is the key that was at frame 0. Its value stays and only its frame changes,
             // giving -10, 25, 10, 20, 40.
             s.SetKey(1, StepKey(25, 0.5f));
             k[1].frame = 25;
         }},
        {"move it past its neighbour",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             s.SetKey(1, StepKey(45, 0.5f));
             k[1].frame = 45;
         }},
        {"remove all keys",
         [](SC::Sequencer& s, std::vector<Key>& k) {
             while (s.GetKeyCount() > 0) {
                 s.RemoveKey(0);
             }
             k.clear();
         }},
    };
    for (int32_t nType : {SC::typeInteger, SC::typeString, SC::typeRotation, SC::typeMatrix}) {
        std::vector<Key> keys = {{0, 1}, {10, 2}, {20, 3}, {40, 4}};
        auto live = build(nType, keys);
        for (const auto& e : edits) {
            // The results are discarded; the calls are made for the position they leave behind.
            // The last time is 15.25, between the original keys at 10 and 20.
            for (double t = 5.25; t < 16; t += 1.0) {
                live->MatrixAt(t);  // plays inside the segment (10, 20)
                live->IntegerAt(t);
                live->StringAt(t, 1);
            }
            e.apply(*live, keys);
            auto fresh = build(nType, keys);
            // The sweep starts before the lowest frame, -10, and runs past the highest, 45,
            // covering both held ends. The second loop returns with another step, so the
            // sequencers are also queried backward and at other times.
            for (double t = -15.0; t <= 50.0; t += 0.75) {
                EXPECT_TRUE(same(*live, *fresh, t)) << e.edit << " type " << nType << " at " << t;
            }
            for (double t = 50.0; t >= -15.0; t -= 1.25) {
                EXPECT_TRUE(same(*live, *fresh, t)) << e.edit << " type " << nType << " at " << t;
            }
        }
    }
}
