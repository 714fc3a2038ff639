// The playback record of the item apply: an item that plays from its
// record and one whose sequencers evaluate themselves get the same values,
// bit for bit, at every frame, through edits of keys, values, modes,
// tables and the sequencer list between frames and during an apply.
#include "common/composer/s3d_composer_playback_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/composer/s3d_composer_common_serializer.h"
#include "common/composer/s3d_composer_interpolators.h"
#include "common/composer/s3d_composer_item_serializer.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/scene/s3d_scene_item.h"

using namespace MirelGL;
using SC = S3DSceneComposer;

namespace {

// Rows 18 to 24 keep what the apply hands them as it is.
const SC::PropertyRow kPlayRows[] = {
    {u"p", SC::typePosition, 0, u"p", nullptr, 0, 0},
    {u"r", SC::typeRotation, 0, u"r", nullptr, 0, 0},
    {u"a", SC::typeReal, 0, u"a", nullptr, 0, 0},
    {u"n", SC::typeInteger, 0, u"n", nullptr, 0, 0},
    {u"c", SC::typeCommand, 0, u"c", nullptr, 0, 0},
    {u"m", SC::typeMatrix, 0, u"m", nullptr, 0, 0},
    {u"s", SC::typeScale, 0, u"s", nullptr, 0, 0},
};
// The count of 7 has to match the length of kPlayRows. These rows come after those of the common
// item table, which is why the first of them has index 18; the row constants below depend on that.
const SC::ItemSerializer::PropertyTable kPlayTable = {&SC::ItemCommonSerializer::kItemTable, 7,
                                                      kPlayRows};
// The same rows with other types: vectors of the other kind, the real and
// the integer swapped.
const SC::PropertyRow kPlayRowsRetyped[] = {
    {u"p", SC::typeScale, 0, u"p", nullptr, 0, 0},
    {u"r", SC::typeRotation, 0, u"r", nullptr, 0, 0},
    {u"a", SC::typeInteger, 0, u"a", nullptr, 0, 0},
    {u"n", SC::typeReal, 0, u"n", nullptr, 0, 0},
    {u"c", SC::typeCommand, 0, u"c", nullptr, 0, 0},
    {u"m", SC::typeMatrix, 0, u"m", nullptr, 0, 0},
    {u"s", SC::typePosition, 0, u"s", nullptr, 0, 0},
};
// Has the same base table and row count as kPlayTable, so the row constants stay valid when a test
// changes tables in the middle of playback. What changes is the type at rowP, rowA, rowN and rowS.
const SC::ItemSerializer::PropertyTable kPlayTableRetyped = {&SC::ItemCommonSerializer::kItemTable,
                                                             7, kPlayRowsRetyped};
// These follow the order of kPlayRows, starting at 18. A row inserted into the tables shifts the
// constants after it, and the tests that speak of an earlier or later sequencer depend on this
// order too.
constexpr int32_t rowP = 18;
constexpr int32_t rowR = 19;
constexpr int32_t rowA = 20;
constexpr int32_t rowN = 21;
constexpr int32_t rowC = 22;
constexpr int32_t rowM = 23;
constexpr int32_t rowS = 24;

// A controller with a keyed real, position, rotation and integer.
class PlayController : public SC::Controller {
public:
    // The order of the calls gives the row numbers 0 to 3. PlayFill keys the rows by these
    // numbers, and PlayItem::State reads them back the same way: real 0, vector 1, matrix 2,
    // integer 3.
    PlayController() : Controller(u"play_controller") {
        AppendProperty(u"a", SC::typeReal, 0, u"a", nullptr, 0, 1);
        AppendProperty(u"p", SC::typePosition, 0, u"p", nullptr, 0, 1);
        AppendProperty(u"r", SC::typeRotation, 0, u"r", nullptr, 0, 1);
        AppendProperty(u"n", SC::typeInteger, 0, u"n", nullptr, 0, 1);
    }
    // Edits the list by hand, as a derived kind may.
    void SwapListedByHand(uint32_t a, uint32_t b) { std::swap(m_sequencers[a], m_sequencers[b]); }
    // The slot is set to null before the delete, so the list holds no pointer to a dead sequencer.
    // The list keeps its length, so the other rows keep their numbers.
    void TakeOutByHand(uint32_t a) {
        SC::Sequencer* p = m_sequencers[a];
        m_sequencers[a] = nullptr;
        delete p;
    }
};

// The scene item sits in a base class because bases are constructed in the order they are listed.
// PlayItem lists this one first, so m_item exists when the serializer's constructor receives its
// address; a plain member of PlayItem would be made too late.
struct PlayHolder {
    S3DScene::Item m_item;
};

// Stores what the apply hands to rows 18 to 24 in plain members, so that two items can be compared
// byte for byte. Vectors, matrices, reals and strings for other rows go on to the common
// serializer.
class PlayItem : private PlayHolder, public SC::ItemCommonSerializer {
public:
    PlayItem() : ItemCommonSerializer(u"play", &kPlayTable, &m_item) {}
    S3DMatrix GetMatrix(int32_t i) override {
        return i == rowR ? m_r : (i == rowM ? m_m : ItemCommonSerializer::GetMatrix(i));
    }
    void SetMatrix(int32_t i, const S3DMatrix& m) override {
        if (i == rowR) {
            m_r = m;
        } else if (i == rowM) {
            m_m = m;
        } else {
            ItemCommonSerializer::SetMatrix(i, m);
        }
    }
    S3DVector GetVector(int32_t i) override {
        return i == rowP ? m_p : (i == rowS ? m_s : ItemCommonSerializer::GetVector(i));
    }
    // The value is stored before the hook runs, so the hook finds the new position in place. The
    // hook is called from inside ApplySequencers, which lets a test change keys, sequencers, the
    // table or the record while the rows after rowP are still to come.
    void SetVector(int32_t i, const S3DVector& v) override {
        if (i == rowP) {
            m_p = v;
            if (m_onPosition) {
                m_onPosition(*this);
            }
        } else if (i == rowS) {
            m_s = v;
        } else {
            ItemCommonSerializer::SetVector(i, v);
        }
    }
    double GetReal(int32_t i) override {
        return i == rowA ? m_a : ItemCommonSerializer::GetReal(i);
    }
    void SetReal(int32_t i, double r) override {
        if (i != rowA) {
            ItemCommonSerializer::SetReal(i, r);
            return;
        }
        m_a = r;
        // As with the position hook, m_a already holds the new value here. A hook that applies the
        // item again gets back to this line and has to guard against its own recursion.
        if (m_onReal) {
            m_onReal(*this);
        }
    }
    int32_t GetInteger(int32_t i) override { return i == rowN ? m_n : 0; }
    // rowA is accepted as well, because kPlayTableRetyped turns that row into an integer; the
    // value then lands in the same m_a that the real row uses. Integers for other rows are
    // dropped.
    void SetInteger(int32_t i, int32_t n) override {
        if (i == rowN) {
            m_n = n;
        } else if (i == rowA) {
            m_a = n;
        }
    }
    void UseTable(const PropertyTable* pTable) { SetPropertyTable(pTable); }
    // Edits the list by hand, as a derived kind may: swaps the sequencers
    // of two rows, without counting an added sequencer or an edit.
    void SwapListedByHand(int32_t a, int32_t b) {
        std::swap(m_sequencers[static_cast<uint32_t>(a)], m_sequencers[static_cast<uint32_t>(b)]);
    }
    // The same through the list's storage.
    void SwapStoredByHand(int32_t a, int32_t b) {
        // Works on the raw pointer, so the two writes do not pass through the list's index
        // operator. A record has to notice the swap from the list's contents.
        SC::Sequencer** p = m_sequencers.GetData();
        std::swap(p[a], p[b]);
    }
    // Takes a row's sequencer out of the list and deletes it, as a kind
    // dropping rows does.
    void TakeOutByHand(int32_t a) {
        // The slot is cleared first and the sequencer deleted after, so no lookup by row can
        // return the deleted one. The row itself stays in the list, empty, and
        // GetOrCreateSequencer can fill it again.
        SC::Sequencer* p = m_sequencers[static_cast<uint32_t>(a)];
        m_sequencers[static_cast<uint32_t>(a)] = nullptr;
        delete p;
    }
    void SetString(int32_t i, const char16_t* p) override {
        // Appends and does not overwrite, so m_c is a log of the commands in the order they came:
        // "go" and then "stop" gives "go|stop|". A null text is logged as <null>, which keeps it
        // apart from an empty one, logged as a bare separator.
        if (i == rowC) {
            m_c += p == nullptr ? std::u16string(u"<null>") : std::u16string(p);
            m_c += u'|';
        } else {
            ItemCommonSerializer::SetString(i, p);
        }
    }

    // Everything the apply set, as bytes.
    std::string State() {
        // Raw bytes make the comparison stricter than operator== on doubles: 0.0 and -0.0 count as
        // different, while two NaNs with the same bits count as equal. The tests need both, since
        // they use signed zeros, infinities and NaN as times and speeds.
        std::string s;
        auto add = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
        add(&m_p, sizeof m_p);
        add(&m_s, sizeof m_s);
        add(&m_r, sizeof m_r);
        add(&m_m, sizeof m_m);
        add(&m_a, sizeof m_a);
        add(&m_n, sizeof m_n);
        // The size is in bytes, two for each char16_t. The log is not cleared between frames, so a
        // command that one item fired and the other did not keeps showing in later comparisons.
        add(m_c.data(), m_c.size() * 2);
        // PlayItem has no members for the common rows it passes on, so the position, matrix and
        // transparency are read from the item's transform record.
        const S3DScene::SpaceInfo* pInfo = GetTransformRecord();
        add(&pInfo->m_position, sizeof pInfo->m_position);
        add(&pInfo->m_matrix, sizeof pInfo->m_matrix);
        add(&pInfo->m_transparency, sizeof pInfo->m_transparency);
        // Each controller adds its four values, so two items with different numbers of controllers
        // also give states of different length.
        for (int32_t k = 0; k < GetControllerCount(); ++k) {
            SC::Controller* c = GetController(k);
            const double a = c->GetReal(0);
            const S3DVector v = c->GetVector(1);
            const S3DMatrix m = c->GetMatrix(2);
            const int32_t n = c->GetInteger(3);
            add(&a, sizeof a);
            add(&v, sizeof v);
            add(&m, sizeof m);
            add(&n, sizeof n);
        }
        return s;
    }

    S3DVector m_p, m_s;
    S3DMatrix m_r, m_m;
    double m_a = 0.0;
    int32_t m_n = 0;
    // Log of the commands received; see SetString.
    std::u16string m_c;
    // Hooks of the setters for rowP and rowA; an empty one is skipped. They also run when a test
    // calls SetVector or SetReal directly, not just during an apply.
    std::function<void(PlayItem&)> m_onPosition;
    std::function<void(PlayItem&)> m_onReal;
    // Remembers which of the two items this is. An edit is one function run on both items, so when
    // it adds a controller or turns the record on again it takes the setting from here; otherwise
    // the slow item would end up with a record.
    bool m_bRecord = true;
};

// Writes a rotation by a radians into the upper left two by two elements. The others stay as the
// constructor of S3DMatrix leaves them.
S3DMatrix PlayRotation(double a) {
    S3DMatrix m;
    m.m[0][0] = std::cos(a);
    m.m[0][1] = -std::sin(a);
    m.m[1][0] = std::sin(a);
    m.m[1][1] = std::cos(a);
    return m;
}

// nAt is the index in the key list and nFrame the time. The caller has to pick an index that keeps
// the frames in order if it wants them so. No value is set here; that takes a SetVector, SetReal
// or similar call with the same index afterwards.
void PlayKey(SC::Sequencer* p, int32_t nAt, int32_t nFrame, float rIn, float rOut) {
    SC::KeyFrame key;
    key.m_nFrame = nFrame;
    key.m_rInSpeed = rIn;
    key.m_rOutSpeed = rOut;
    p->InsertKey(nAt, key);
}

// Keys at 0, 10, 25 and 40 on every row (the common rows 0, 1 and 3 too)
// and on the rows of a controller.
void PlayFillRows(SC::ParameterProperty& item, std::initializer_list<int32_t> rows) {
    const int32_t frames[4] = {0, 10, 25, 40};
    // Used forwards for the in speeds and backwards for the out speeds, so no two keys share a
    // pair: key 0 gets 1.0 and 1.5, key 1 gets 0.5 and 2.0, key 2 gets 2.0 and 0.5, key 3 gets 1.5
    // and 1.0. Tests that want shared speeds set them with PlaySetSpeeds.
    const float speeds[4] = {1.0f, 0.5f, 2.0f, 1.5f};
    for (int32_t row : rows) {
        SC::Sequencer* p = item.GetOrCreateSequencer(row);
        // A failed ASSERT leaves this helper but not the test that called it, so the remaining
        // rows stay unfilled while the test runs on.
        ASSERT_NE(p, nullptr) << row;
        for (int32_t i = 0; i < 4; ++i) {
            PlayKey(p, i, frames[i], speeds[i], speeds[3 - i]);
            // Depends on both key and row, so a value taken from the wrong key or the wrong row
            // shows up. Key 2 of row 18 gets 1.0 + 1.4 + 0.18 = 2.58.
            const double x = 1.0 + i * 0.7 + row * 0.01;
            // The type comes from the table in use at this moment, and it decides which setter the
            // sequencer gets. Rows therefore have to be filled before a test switches to the
            // retyped table.
            switch (item.GetPropertyType(row)) {
                case SC::typePosition:
                case SC::typeScale:
                    p->SetVector(i, S3DVector(x, -2.0 * x, 3.0 * x * x));
                    break;
                case SC::typeRotation:
                case SC::typeMatrix:
                    p->SetMatrix(i, PlayRotation(x));
                    break;
                case SC::typeReal:
                    p->SetReal(i, x / 8.0);
                    break;
                case SC::typeInteger:
                    // Gives -7, 3, 13 and 23 for the four keys, the same on each integer row.
                    p->SetInteger(i, 10 * i - 7);
                    break;
                default:
                    // Key 1, at frame 10, says "go" and the other three say "stop". Three keys
                    // with the same text cannot be told apart by the log alone, which is why the
                    // command test also compares GetLastFired.
                    p->SetString(i, i == 1 ? u"go" : u"stop");
                    break;
            }
        }
    }
}

// Sets the in and out speeds of every key of the rows: key k takes
// in[k] and out[k], or the last of the list past its end.
void PlaySetSpeeds(SC::ParameterProperty& item, std::initializer_list<int32_t> rows,
                   std::initializer_list<float> in, std::initializer_list<float> out) {
    // The lists are copied because an initializer_list has no index operator. Both need at least
    // one value: size() - 1 below would wrap around for an empty list.
    const std::vector<float> ins(in);
    const std::vector<float> outs(out);
    for (int32_t row : rows) {
        SC::Sequencer* p = item.GetSequencer(row);
        ASSERT_NE(p, nullptr) << row;
        for (int32_t k = 0; k < p->GetKeyCount(); ++k) {
            SC::KeyFrame key;
            // The key is read first, so that the SetKey below writes its own frame back and
            // changes nothing but the speeds.
            ASSERT_TRUE(p->GetKey(k, key));
            // The index stops at the last entry, so one value serves all keys. With {0.0f, -0.0f}
            // and four keys, key 0 gets 0.0 and keys 1 to 3 get -0.0.
            key.m_rInSpeed = ins[std::min<size_t>(static_cast<size_t>(k), ins.size() - 1)];
            key.m_rOutSpeed = outs[std::min<size_t>(static_cast<size_t>(k), outs.size() - 1)];
            ASSERT_TRUE(p->SetKey(k, key));
        }
    }
}

void PlayFill(PlayItem& item, bool bRecord) {
    // Row 2 is left out on purpose of the cases further down: they need a common row without a
    // sequencer, to add one there or to swap one into it.
    PlayFillRows(item, {0, 1, 3, rowP, rowR, rowA, rowN, rowC, rowM, rowS});
    auto* c = new PlayController();
    PlayFillRows(*c, {0, 1, 2, 3});
    // A controller has a record switch of its own, so setting the item's is not enough to make the
    // slow item evaluate everything itself.
    c->SetPlaybackRecordEnabled(bRecord);
    item.AddController(c);
}

constexpr double kPlayNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPlayInf = std::numeric_limits<double>::infinity();
// The order matters as much as the values. It steps forward, jumps back, lands on the keys at 10,
// 25 and 40, leaves the keyed range on both sides and passes times beyond 32-bit frames. An
// ordinary 26.0 follows NaN and infinity, so state spoiled by them would show. 150000.5 and
// 199999.75 lie before the key at 200000 that some cases add.
const double kPlayTimes[] = {0.0,  0.5,   3.25, 9.99,     10.0,      10.5,     17.75,    24.5,
                             25.0, 39.5,  40.0, 41.25,    -2.5,      1e12,     7.0,      -1e12,
                             12.5, 33.25, 5.0,  150000.5, 199999.75, kPlayNaN, kPlayInf, 26.0};

// Two items, one playing from its record and one without, given the same
// edits.
struct PlayPair {
    PlayItem fast;
    PlayItem slow;
    PlayPair() {
        // The switch is set before any sequencer exists, so slow has no frame with a record. fast
        // is left at its default, and the tests rely on that default being on.
        slow.SetPlaybackRecordEnabled(false);
        slow.m_bRecord = false;
        PlayFill(fast, true);
        PlayFill(slow, false);
    }
    // Runs the same function on both items, fast first. A hook that counts its calls has to be
    // created inside fn, as the cases do, so that each item gets its own counter and both act at
    // the same frame.
    void Edit(const std::function<void(PlayItem&)>& fn) {
        fn(fast);
        fn(slow);
    }
    void ExpectSameAt(double t, int32_t nMode, const std::string& what) {
        fast.ApplySequencers(t, nMode);
        slow.ApplySequencers(t, nMode);
        // EXPECT_TRUE on the comparison reports the case and the time without printing the raw
        // bytes of both states.
        EXPECT_TRUE(fast.State() == slow.State()) << what << " at " << t;
    }
    void ExpectSameOverTimes(const std::string& what) {
        int n = 0;
        for (double t : kPlayTimes) {
            // The third, sixth and so on of the times are applied in mode 1, the others in mode 0,
            // so 3.25 and 10.5 are positioned and 0.0 and 0.5 are played.
            ExpectSameAt(t, n++ % 3 == 2 ? 1 : 0, what);
        }
    }
};

// Each case gets a fresh pair, plays three frames so that a record exists, makes its edit and then
// compares over all of kPlayTimes. A small second edit and another pass follow. Hooks installed by
// a case stay active through both passes, so their changes add up from frame to frame.
TEST(ComposerPlaybackRecord, SameValuesAsTheSequencersThroughEdits) {
    struct Case {
        const char* name;
        std::function<void(PlayItem&)> edit;
    };
    const std::vector<Case> cases = {
        {"nothing", [](PlayItem&) {}},
        {"key value", [](PlayItem& i) { i.GetSequencer(rowP)->SetVector(2, S3DVector(9, 8, 7)); }},
        {"real value", [](PlayItem& i) { i.GetSequencer(rowA)->SetReal(1, -4.5); }},
        {"rotation value",
         [](PlayItem& i) { i.GetSequencer(rowR)->SetMatrix(3, PlayRotation(2.0)); }},
        {"integer value", [](PlayItem& i) { i.GetSequencer(rowN)->SetInteger(0, 99); }},
        {"default value", [](PlayItem& i) { i.GetSequencer(rowN)->SetInteger(-1, 5); }},
        {"key added",
         [](PlayItem& i) {
             // Index 2 and frame 17 put the key between those at 10 and 25, so the frames stay in
             // order.
             for (int32_t row : {rowP, rowR, rowA, rowN, rowS, 3}) {
                 PlayKey(i.GetSequencer(row), 2, 17, 0.25f, 3.0f);
             }
             // The new key gets a value of its own on rowP. On the other rows it keeps whatever
             // InsertKey gave it, which has to play the same way in both items.
             i.GetSequencer(rowP)->SetVector(2, S3DVector(-50, 0, 50));
         }},
        {"key removed",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowN, rowS, 0, 1}) {
                 i.GetSequencer(row)->RemoveKey(1);
             }
         }},
        {"all keys but one removed",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowN}) {
                 // Removing index 0 three times leaves the key that was at frame 40, as the later
                 // keys move down after each removal.
                 for (int k = 0; k < 3; ++k) {
                     i.GetSequencer(row)->RemoveKey(0);
                 }
             }
         }},
        {"all keys removed",
         [](PlayItem& i) {
             for (int32_t row : {rowR, rowN, rowA}) {
                 // The sequencers stay in the list without keys, which is a different state from a
                 // row that has no sequencer at all.
                 while (i.GetSequencer(row)->GetKeyCount() > 0) {
                     i.GetSequencer(row)->RemoveKey(0);
                 }
             }
         }},
        {"key moved in order",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowN}) {
                 SC::KeyFrame key;
                 i.GetSequencer(row)->GetKey(1, key);
                 // Frame 4 is still between the keys at 0 and 25, so the order holds while the
                 // spans on both sides change length.
                 key.m_nFrame = 4;
                 key.m_rInSpeed = 0.0f;
                 i.GetSequencer(row)->SetKey(1, key);
             }
         }},
        {"key moved out of order",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowN}) {
                 SC::KeyFrame key;
                 i.GetSequencer(row)->GetKey(1, key);
                 // Frame 33 is past key 2 at 25, so this key is now later than the one that
                 // follows it in the list.
                 key.m_nFrame = 33;
                 i.GetSequencer(row)->SetKey(1, key);
             }
         }},
        {"keys on one frame",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowN}) {
                 SC::KeyFrame key;
                 i.GetSequencer(row)->GetKey(2, key);
                 // Key 1 is already at frame 10, so the span between keys 1 and 2 has length zero.
                 key.m_nFrame = 10;
                 i.GetSequencer(row)->SetKey(2, key);
             }
         }},
        {"spline mode",
         [](PlayItem& i) {
             i.GetSequencer(rowP)->SetMode(SC::modeSpline);
             i.GetSequencer(rowA)->SetMode(SC::modeSpline);
         }},
        {"spline mode and a new value",
         [](PlayItem& i) {
             i.GetSequencer(rowP)->SetMode(SC::modeSpline);
             i.GetSequencer(rowP)->SetVector(1, S3DVector(1, 1, 1));
         }},
        {"tables allocated and written",
         [](PlayItem& i) {
             i.GetSequencer(rowP)->AllocateTable(5, 10);
             i.GetSequencer(rowP)->SetTableVector(7, S3DVector(4, 4, 4));
             i.GetSequencer(rowA)->AllocateTable(0, 3);
             i.GetSequencer(rowA)->SetTableReal(1, 0.125);
             i.GetSequencer(rowR)->AllocateTable(2, 4);
             i.GetSequencer(rowR)->SetTableMatrix(3, PlayRotation(0.5));
         }},
        {"table entry written after the bake",
         [](PlayItem& i) {
             // The bake comes first, so that it does not fill entry 12 again after the value has
             // been written by hand.
             i.GetSequencer(rowS)->Bake();
             i.GetSequencer(rowS)->SetTableVector(12, S3DVector(0, 0, 0));
         }},
        {"bakes",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA, rowM, rowS}) {
                 i.GetSequencer(row)->Bake();
             }
         }},
        {"sequencer replaced",
         [](PlayItem& i) {
             // The new sequencer may be given the memory of the deleted one, so a record cannot
             // rely on the pointer having changed. The keys now run from 3 to 30 with quite
             // different values.
             i.RemoveSequencer(rowA);
             SC::Sequencer* p = i.GetOrCreateSequencer(rowA);
             PlayKey(p, 0, 3, 1.0f, 1.0f);
             PlayKey(p, 1, 30, 1.0f, 1.0f);
             p->SetReal(0, 100.0);
             p->SetReal(1, 200.0);
         }},
        {"sequencer removed", [](PlayItem& i) { i.RemoveSequencer(rowR); }},
        {"every key with the same speeds",
         [](PlayItem& i) {
             PlaySetSpeeds(i, {rowP, rowR, rowA, rowS, 0, 1, 3}, {0.75f}, {1.25f});
             PlaySetSpeeds(*i.GetController(0), {0, 1, 2}, {2.0f}, {0.5f});
         }},
        {"same speeds but one key's in speed",
         [](PlayItem& i) {
             // Key 2 alone gets the in speed 0.25. One such key is enough that a single pair of
             // speeds no longer describes the whole sequencer.
             PlaySetSpeeds(i, {rowP, rowR, rowA, rowS}, {0.75f, 0.75f, 0.25f, 0.75f}, {1.25f});
         }},
        {"same speeds but one key's out speed",
         [](PlayItem& i) {
             // Here the odd one is the last key, with an out speed of 3.0, so a check that stops
             // one key early would miss it.
             PlaySetSpeeds(i, {rowP, rowR, rowA, rowS}, {1.0f}, {1.0f, 1.0f, 1.0f, 3.0f});
         }},
        {"speeds of zero and negative zero",
         [](PlayItem& i) {
             // The two zeros compare equal but have different bits. Keys 0 to 3 get in speeds 0.0,
             // -0.0, -0.0, -0.0 and out speeds -0.0, 0.0, 0.0, 0.0.
             PlaySetSpeeds(i, {rowP, rowR, rowA}, {0.0f, -0.0f}, {-0.0f, 0.0f});
         }},
        {"same speeds, then a key added with others",
         [](PlayItem& i) {
             PlaySetSpeeds(i, {rowP, rowA}, {0.5f}, {0.5f});
             for (int32_t row : {rowP, rowA}) {
                 PlayKey(i.GetSequencer(row), 2, 18, 4.0f, 0.125f);
             }
         }},
        {"keys too far apart for a table",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowA}) {
                 // Index 4 appends after the four filled keys, leaving a gap from frame 40 to
                 // frame 200000.
                 PlayKey(i.GetSequencer(row), 4, 200000, 1.0f, 1.0f);
             }
         }},
        {"keys too far apart, then spline mode",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowA}) {
                 PlayKey(i.GetSequencer(row), 4, 200000, 1.0f, 1.0f);
                 i.GetSequencer(row)->Bake();
                 i.GetSequencer(row)->SetMode(SC::modeSpline);
             }
         }},
        {"controller keys edited",
         [](PlayItem& i) {
             SC::Controller* c = i.GetController(0);
             c->GetSequencer(0)->SetReal(1, 3.5);
             c->GetSequencer(1)->RemoveKey(2);
             PlayKey(c->GetSequencer(2), 1, 5, 2.0f, 0.5f);
             c->GetSequencer(3)->SetInteger(3, -1);
         }},
        {"controller sequencer removed and one added",
         [](PlayItem& i) {
             SC::Controller* c = i.GetController(0);
             c->RemoveSequencer(1);
             SC::Sequencer* p = c->GetOrCreateSequencer(1);
             PlayKey(p, 0, 2, 1.0f, 1.0f);
             PlayKey(p, 1, 12, 1.0f, 1.0f);
             p->SetVector(1, S3DVector(1, 1, 1));
             c->RemoveSequencer(3);
         }},
        {"sequencer assigned",
         [](PlayItem& i) {
             auto& target = static_cast<SC::VectorSequencer&>(*i.GetSequencer(rowS));
             // Copies the contents of rowP's sequencer into the one at rowS. The object at rowS
             // stays the same, so comparing pointers does not reveal the change. The casts hold
             // because both rows, a position and a scale, use a VectorSequencer.
             target = static_cast<SC::VectorSequencer&>(*i.GetSequencer(rowP));
         }},
        {"sequencer added",
         [](PlayItem& i) { i.GetOrCreateSequencer(2)->SetVector(-1, S3DVector(2, 2, 2)); }},
        {"property set by hand",
         [](PlayItem& i) {
             // The rows are keyed, so the next apply has to overwrite these values. A record that
             // skipped rows whose sequencer had not changed would leave them standing.
             i.SetVector(rowP, S3DVector(5, 5, 5));
             i.SetReal(rowA, 7.0);
             i.SetInteger(rowN, 12345);
         }},
        {"speeds not finite",
         [](PlayItem& i) {
             for (int32_t row : {rowP, rowR, rowA}) {
                 SC::KeyFrame key;
                 i.GetSequencer(row)->GetKey(1, key);
                 // The results need not mean anything with such speeds; they have to come out with
                 // the same bits in both items.
                 key.m_rOutSpeed = std::numeric_limits<float>::infinity();
                 key.m_rInSpeed = std::numeric_limits<float>::quiet_NaN();
                 i.GetSequencer(row)->SetKey(1, key);
             }
         }},
        {"a setter that edits a later sequencer",
         [](PlayItem& i) {
             i.m_onPosition = [](PlayItem& self) {
                 SC::Sequencer* p = self.GetSequencer(rowA);
                 // Adds 1.0 to key 2 on each apply, and the integer below grows by 3. rowA and
                 // rowN come after rowP, so the change has to take effect within the same frame,
                 // even though the record was in order when the apply began.
                 p->SetReal(2, p->GetReal(2) + 1.0);
                 SC::Sequencer* q = self.GetSequencer(rowN);
                 q->SetInteger(1, q->GetInteger(1) + 3);
             };
         }},
        {"a setter that replaces a later sequencer",
         [](PlayItem& i) {
             i.m_onPosition = [](PlayItem& self) {
                 // Deletes a sequencer that the running apply has yet to reach. Any pointer to it
                 // taken at the start of the apply is invalid from here on.
                 self.RemoveSequencer(rowM);
                 SC::Sequencer* p = self.GetOrCreateSequencer(rowM);
                 PlayKey(p, 0, 0, 1.0f, 1.0f);
                 p->SetMatrix(0, PlayRotation(1.0));
             };
         }},
        // (the real's setter, whose row the record plays, every third
        // call, without the position sequencers, which the record leaves to
        // themselves: the frames between start with a record that describes
        // the list, whose first run stops after the real)
        {"a setter that edits a later sequencer now and then",
         [](PlayItem& i) {
             i.RemoveSequencer(0);
             i.RemoveSequencer(rowP);
             // The counter is part of the hook, and each item makes its own hook, so both count
             // from zero and edit at their third, sixth and later calls.
             i.m_onReal = [n = 0](PlayItem& self) mutable {
                 if (++n % 3 == 0) {
                     SC::Sequencer* p = self.GetSequencer(rowS);
                     p->SetVector(1, p->GetVector(1) + S3DVector(0.5, 0.0, 0.0));
                 }
             };
         }},
        {"a setter that edits a later sequencer and applies the item again, now and then",
         [](PlayItem& i) {
             i.RemoveSequencer(0);
             i.RemoveSequencer(rowP);
             i.m_onReal = [n = 0, bInside = false](PlayItem& self) mutable {
                 // The nested apply below sets the real again and comes back here. bInside is
                 // tested first, so that inner call returns without being counted, and the
                 // recursion ends after one level.
                 if (bInside || ++n % 3 != 0) {
                     return;
                 }
                 bInside = true;
                 SC::Sequencer* p = self.GetSequencer(rowS);
                 p->SetVector(1, p->GetVector(1) + S3DVector(0.5, 0.0, 0.0));
                 // Runs a whole apply at 12.5 inside the outer one. The outer apply still has rows
                 // to set and must finish them for its own time, not for 12.5.
                 self.ApplySequencers(12.5, 0);
                 bInside = false;
             };
         }},
        {"a setter that adds and removes a sequencer at an earlier row, now and then",
         [](PlayItem& i) {
             i.RemoveSequencer(0);
             i.RemoveSequencer(rowP);
             i.m_onReal = [n = 0](PlayItem& self) mutable {
                 if (++n % 3 != 0) {
                     return;
                 }
                 // Takes turns: the third call adds the sequencer, the sixth removes it, the ninth
                 // adds it again. Row 2 lies before rowA, so the list changes at a place the
                 // running apply has already passed.
                 if (self.GetSequencer(2) != nullptr) {
                     self.RemoveSequencer(2);
                     return;
                 }
                 SC::Sequencer* p = self.GetOrCreateSequencer(2);
                 PlayKey(p, 0, 5, 1.0f, 1.0f);
             };
         }},
        {"a setter that removes a later sequencer",
         [](PlayItem& i) { i.m_onPosition = [](PlayItem& self) { self.RemoveSequencer(rowN); }; }},
        {"list edited by hand: two vectors swapped",
         [](PlayItem& i) { i.SwapListedByHand(rowP, rowS); }},
        {"list edited by hand: a real moved to a row without sequencer",
         [](PlayItem& i) { i.SwapListedByHand(rowA, 2); }},
        {"list edited by hand: a rotation and a matrix swapped",
         [](PlayItem& i) { i.SwapListedByHand(rowR, rowM); }},
        {"list edited through its storage: a real moved to a row without sequencer",
         [](PlayItem& i) { i.SwapStoredByHand(rowA, 2); }},
        {"list edited by hand: a keyed row's sequencer taken out",
         [](PlayItem& i) { i.TakeOutByHand(rowN); }},
        {"list edited by hand: a sequencer taken out, then one added at its row",
         [](PlayItem& i) {
             // Leaves an empty slot that GetOrCreateSequencer fills with a new sequencer, possibly
             // at the same address as the deleted one.
             i.TakeOutByHand(rowA);
             SC::Sequencer* p = i.GetOrCreateSequencer(rowA);
             PlayKey(p, 0, 5, 1.0f, 1.0f);
             PlayKey(p, 1, 30, 1.0f, 1.0f);
             p->SetReal(1, 3.0);
         }},
        {"a setter that swaps later sequencers by hand",
         [](PlayItem& i) {
             // Runs on each apply, so the two sequencers change places from one frame to the next,
             // and at a moment when neither row has been applied yet.
             i.m_onPosition = [](PlayItem& self) { self.SwapListedByHand(rowR, rowM); };
         }},
        {"controller list edited by hand: rows swapped",
         [](PlayItem& i) {
             // Row 0 is a real and row 1 a position, so after the swap each holds a sequencer made
             // for the other type. The cast is valid because PlayFill adds a PlayController.
             static_cast<PlayController*>(i.GetController(0))->SwapListedByHand(0, 1);
         }},
        {"controller list edited by hand: a row taken out",
         [](PlayItem& i) { static_cast<PlayController*>(i.GetController(0))->TakeOutByHand(3); }},
        {"controller added",
         [](PlayItem& i) {
             auto* c = new PlayController();
             PlayFillRows(*c, {0, 2, 3});
             // Taken from the item, since this edit also runs on slow, whose controllers must not
             // play from a record.
             c->SetPlaybackRecordEnabled(i.m_bRecord);
             i.AddController(c);
         }},
        {"controller removed", [](PlayItem& i) { i.DeleteController(0); }},
        {"controller removed and another added",
         [](PlayItem& i) {
             // The controller added next may get the address of the deleted one, so the same
             // pointer does not mean the same controller. It also has other rows keyed: 1 and 3.
             i.DeleteController(0);
             auto* c = new PlayController();
             PlayFillRows(*c, {1, 3});
             c->SetPlaybackRecordEnabled(i.m_bRecord);
             i.AddController(c);
         }},
        {"table with other types", [](PlayItem& i) { i.UseTable(&kPlayTableRetyped); }},
        {"table with other types and back",
         [](PlayItem& i) {
             i.UseTable(&kPlayTableRetyped);
             // Plays one frame with the other types. Without it the table would be back before any
             // apply had seen the change, and the case would test nothing.
             i.ApplySequencers(4.5, 0);
             i.UseTable(&kPlayTable);
         }},
        {"a setter that changes the table",
         [](PlayItem& i) {
             i.m_onPosition = [](PlayItem& self) {
                 // Asks the table in use for the type of rowA and picks the other one, so the
                 // types change on each apply, after rowP has been set and before the rows behind
                 // it.
                 self.UseTable(self.GetPropertyType(rowA) == SC::typeReal ? &kPlayTableRetyped
                                                                          : &kPlayTable);
             };
         }},
        {"a setter that turns the record off",
         [](PlayItem& i) {
             i.m_onPosition = [](PlayItem& self) { self.SetPlaybackRecordEnabled(false); };
         }},
        {"a setter that clears the record",
         [](PlayItem& i) {
             i.m_onPosition = [](PlayItem& self) {
                 // Off and then back to the item's own setting: fast gives up its record in the
                 // middle of the apply that is using it, while slow stays without one.
                 self.SetPlaybackRecordEnabled(false);
                 self.SetPlaybackRecordEnabled(self.m_bRecord);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayPair pair;
        // a few frames first, so that the record is built and used
        for (double t : {1.5, 2.5, 3.5}) {
            pair.ExpectSameAt(t, 0, "before the edit");
        }
        pair.Edit(c.edit);
        pair.ExpectSameOverTimes("after the edit");
        // and once more after an edit between two frames of the same time
        pair.Edit([](PlayItem& i) {
            if (SC::Sequencer* p = i.GetSequencer(rowS)) {
                p->SetVector(0, S3DVector(0.5, 0.25, 0.125));
            }
        });
        pair.ExpectSameOverTimes("after a second edit");
    }
}

TEST(ComposerPlaybackRecord, EditCountFollowsChanges) {
    SC::VectorSequencer s;
    PlayKey(&s, 0, 0, 1.0f, 1.0f);
    PlayKey(&s, 1, 10, 1.0f, 1.0f);
    // Evaluated once before the count is read, so that any work the first evaluation does on the
    // new keys is already behind it.
    s.VectorAt(1.0);
    // The count is static and shared by all sequencers, so nothing else may edit one between two
    // readings that are compared.
    const uint64_t n0 = SC::Sequencer::GetEditCount();
    s.VectorAt(2.0);
    // Index -1 addresses the default value and not a key. With two keys present, changing it must
    // leave the count as it is.
    s.SetVector(-1, S3DVector(1, 2, 3));
    EXPECT_EQ(SC::Sequencer::GetEditCount(), n0) << "evaluations and defaults change nothing";
    s.SetVector(0, S3DVector(1, 2, 3));
    EXPECT_NE(SC::Sequencer::GetEditCount(), n0);
    const uint64_t n1 = SC::Sequencer::GetEditCount();
    s.SetMode(SC::modeSpline);
    EXPECT_NE(SC::Sequencer::GetEditCount(), n1);
    // one key: every evaluation bakes nothing again, without a change
    SC::ScalarSequencer r;
    PlayKey(&r, 0, 0, 1.0f, 1.0f);
    // Plays the same part as the first evaluation above: the count is taken when the single key
    // has been evaluated once.
    r.RealAt(0.0);
    const uint64_t n2 = SC::Sequencer::GetEditCount();
    r.RealAt(1.0);
    r.RealAt(2.0);
    EXPECT_EQ(SC::Sequencer::GetEditCount(), n2);
}

TEST(ComposerPlaybackRecord, ManyFramesWithoutEditsMatch) {
    PlayPair pair;
    // The first apply comes before the count is taken, so work done once at the start does not
    // look like an edit made by playback.
    pair.ExpectSameAt(0.0, 2, "initial");
    // playback itself changes no sequencer: the records stay valid
    const uint64_t nEdits = SC::Sequencer::GetEditCount();
    for (int f = 0; f < 200; ++f) {
        // Runs from -5.0 to 68.63 in steps of 0.37, so it starts before the first key, passes all
        // four and ends well past the last one at 40. Most frames are read two or three times.
        pair.ExpectSameAt(f * 0.37 - 5.0, 0, "playback");
    }
    // The count covers the sequencers of both items and their controllers, so this one check shows
    // that none of them was edited.
    EXPECT_EQ(SC::Sequencer::GetEditCount(), nEdits);
}

TEST(ComposerPlaybackRecord, FrameRunsMatchTheSequencers) {
    // Reads at the same frame, at the next frame, back by a frame, with a
    // jump, across keys and the keyed range, near the ends of the 32-bit
    // frames and at times that are not numbers: the entries a record keeps
    // from its last read give the values of a fresh evaluation.
    struct Run {
        const char* name;
        std::vector<double> times;
    };
    const std::vector<Run> runs = {
        {"forward by a frame", {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5}},
        {"same frame", {3.1, 3.2, 3.9, 3.0, 3.5}},
        {"half frames", {8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.5}},
        {"backward", {30.5, 29.5, 28.5, 27.5, 29.5, 30.5}},
        {"jumps", {1.5, 39.5, 2.5, 3.5, 24.5, 25.5, 26.5, 0.25}},
        {"across the range", {-3.5, -2.5, -1.5, -0.5, 0.5, 38.5, 39.5, 40.5, 41.5, 42.5}},
        {"over every key, both ways",
         {8.5, 9.5, 10.5, 11.5, 23.5, 24.5, 25.5, 26.5, 25.5, 24.5, 10.5, 9.5, 0.5, 39.5, 9.5}},
        {"32-bit ends",
         {2147483645.5, 2147483646.5, 2147483647.5, 2147483648.5, 1e15, -2147483648.5,
          -2147483647.5, -2147483646.5, -1e15}},
        {"zeros and the 32-bit edges",
         {-0.0, 0.0, -1e-20, -0.0, 1e-300, -2147483648.0, -2147483647.75, -2147483648.25,
          2147483646.75, 2147483647.0, 2147483646.0, -0.0}},
        {"not numbers", {5.5, kPlayNaN, 5.5, 6.5, kPlayInf, -kPlayInf, 7.5, kPlayNaN, 8.5}},
    };
    // with each key's own speeds, then with one pair of speeds for all keys
    for (const bool bShared : {false, true}) {
        for (const Run& run : runs) {
            // A new pair for each run, so the first time in the list is read with nothing kept
            // from another run.
            PlayPair pair;
            const std::string name = std::string(run.name) + (bShared ? ", shared speeds" : "");
            if (bShared) {
                pair.Edit([](PlayItem& i) {
                    // The values are each row's shared in and out speeds. rowM is not listed and
                    // keeps a different pair for each key, so both kinds still play side by side.
                    PlaySetSpeeds(i, {rowP, rowR, rowA, rowS, 0, 1, 3}, {1.5f}, {0.25f});
                    PlaySetSpeeds(*i.GetController(0), {0, 1, 2}, {1.0f}, {1.0f});
                });
            }
            for (double t : run.times) {
                pair.ExpectSameAt(t, 0, name);
            }
            // an edit between two reads of the same frame
            pair.Edit([](PlayItem& i) { i.GetSequencer(rowA)->SetReal(2, 0.75); });
            // Reads the last time again, now that key 2 of rowA has gone from 2.6 / 8 = 0.325 to
            // 0.75. At a time such as 11.5, between keys 1 and 2, a value kept from the read
            // before the edit would be wrong.
            pair.ExpectSameAt(run.times.back(), 0, name + ", edited");
            pair.ExpectSameAt(run.times.back() + 1.0, 0, name + ", edited, next");
        }
    }
}

TEST(ComposerPlaybackRecord, IntegerAndRotationKeySpansMatchTheSequencers) {
    // The integer and rotation rows' keys rising, sharing frames, falling,
    // at the ends of the 32-bit frames and alone, read forward, backward,
    // on keys and between them: the span (the integer's) or key pair (the
    // rotation's) a read keeps gives the value a fresh evaluation gives.
    struct Layout {
        // The frames are listed by key index and replace those of PlayFill, while the values stay:
        // the integers are still -7, 3, 13 and 23.
        const char* name;
        std::vector<int32_t> frames;
    };
    const std::vector<Layout> layouts = {
        {"rising", {0, 10, 25, 40}},
        {"shared frames", {0, 10, 10, 40}},
        {"all on one frame", {5, 5, 5, 5}},
        {"falling", {0, 25, 10, 40}},
        {"falling at the end", {0, 10, 40, 25}},
        {"32-bit ends", {INT32_MIN, -5, 5, INT32_MAX}},
        {"one key", {7}},
    };
    const double times[] = {
        -3.5,          -0.5,          0.5,  1.5,   9.5,      10.0, 10.5,         11.5,
        24.5,          25.5,          26.0, 5.5,   4.5,      6.0,  39.5,         40.0,
        40.5,          41.5,          1e12, -1e12, kPlayNaN, 12.5, kPlayInf,     -kPlayInf,
        13.5,          -6.5,          -5.5, -4.5,  4.5,      5.5,  2147483646.5, 2147483647.5,
        -2147483647.5, -2147483648.5, 7.0,  6.5,   7.5,      8.5,  30.5,         29.5};
    for (const Layout& layout : layouts) {
        PlayPair pair;
        pair.Edit([&layout](PlayItem& i) {
            for (int32_t row : {rowN, rowR}) {
                SC::Sequencer* p = i.GetSequencer(row);
                // A failed ASSERT in this lambda ends the edit for that item, not the test.
                ASSERT_NE(p, nullptr);
                // Keys are dropped from the end until the count fits, which happens for the layout
                // with one key. A layout may have at most four frames, since no keys are added
                // here.
                while (p->GetKeyCount() > static_cast<int32_t>(layout.frames.size())) {
                    p->RemoveKey(p->GetKeyCount() - 1);
                }
                for (size_t k = 0; k < layout.frames.size(); ++k) {
                    SC::KeyFrame key;
                    ASSERT_TRUE(p->GetKey(static_cast<int32_t>(k), key));
                    // Keys move one at a time, so their frames can be out of order for a moment
                    // even in a rising layout.
                    key.m_nFrame = layout.frames[k];
                    ASSERT_TRUE(p->SetKey(static_cast<int32_t>(k), key));
                }
            }
        });
        for (double t : times) {
            pair.ExpectSameAt(t, 0, layout.name);
        }
        // a key moved between two reads in the same span
        pair.ExpectSameAt(12.5, 0, std::string(layout.name) + ", before the move");
        pair.Edit([](PlayItem& i) {
            for (int32_t row : {rowN, rowR}) {
                SC::Sequencer* p = i.GetSequencer(row);
                SC::KeyFrame key;
                ASSERT_TRUE(p->GetKey(0, key));
                // Frame 13 lies between the reads at 12.5 and 13.5. In the rising layout the
                // frames become 13, 10, 25, 40, so a span kept from the first read no longer fits
                // the keys.
                key.m_nFrame = 13;
                ASSERT_TRUE(p->SetKey(0, key));
            }
        });
        pair.ExpectSameAt(13.5, 0, std::string(layout.name) + ", moved");
    }
}

TEST(ComposerPlaybackRecord, CommandsFireAsTheSequencersFireThem) {
    // Playback (mode 0) fires every key once, in key order, as the frames
    // pass it; positioning (mode 1) reports the key at the frame and fires
    // it again with the next playback; time moving back fires nothing
    // until it passes keys again. Steps are (time, apply mode).
    struct Run {
        const char* name;
        std::vector<std::pair<double, int32_t>> steps;
    };
    const std::vector<Run> runs = {
        {"forward",
         {{-1.5, 0},
          {0.5, 0},
          {0.75, 0},
          {1.5, 0},
          {9.5, 0},
          {10.0, 0},
          {10.5, 0},
          {24.0, 0},
          {41.0, 0},
          {42.0, 0}}},
        {"over several keys at once", {{0.0, 0}, {30.0, 0}, {30.5, 0}, {45.0, 0}}},
        {"back and forward",
         {{26.0, 0},
          {5.0, 0},
          {5.5, 0},
          {12.0, 0},
          {3.0, 0},
          {27.0, 0},
          {-4.0, 0},
          {0.0, 0},
          {0.5, 0}}},
        {"positioning then playback",
         {{10.0, 1},
          {10.5, 0},
          {11.0, 0},
          {25.0, 1},
          {25.0, 0},
          {26.0, 0},
          {12.5, 1},
          {13.0, 0},
          {40.0, 1},
          {0.0, 1},
          {0.0, 0},
          {39.0, 0}}},
        {"frames out of range and not numbers",
         {{1e12, 0},
          {1e12, 0},
          {-1e12, 0},
          {kPlayNaN, 0},
          {kPlayInf, 0},
          {-kPlayInf, 0},
          {2147483647.5, 0},
          {kPlayNaN, 1},
          {0.5, 0}}},
    };
    for (const Run& run : runs) {
        for (int nEdit = 0; nEdit < 3; ++nEdit) {
            PlayPair pair;
            // one run as filled, one with an empty key text and one with two
            // keys at frame 10
            pair.Edit([nEdit](PlayItem& i) {
                SC::Sequencer* p = i.GetSequencer(rowC);
                if (nEdit == 1) {
                    // Key 2 is the one at frame 25. Its text goes from "stop" to an empty string,
                    // which still has to be handed over or held back in the same way by both
                    // items.
                    p->SetString(2, u"");
                } else if (nEdit == 2) {
                    // Inserted after the key that is already at frame 10, so the two share a frame
                    // and the order "go" and then "twin" comes from their place in the list.
                    PlayKey(p, 2, 10, 1.0f, 1.0f);
                    p->SetString(2, u"twin");
                }
            });
            const std::string what = std::string(run.name) + ", edit " + std::to_string(nEdit);
            for (const auto& [t, nMode] : run.steps) {
                pair.ExpectSameAt(t, nMode, what);
                const auto* a = static_cast<SC::CommandSequencer*>(pair.fast.GetSequencer(rowC));
                const auto* b = static_cast<SC::CommandSequencer*>(pair.slow.GetSequencer(rowC));
                // The texts alone would not show which key fired, as several of them say "stop";
                // this compares the state the sequencers keep for the next frame.
                EXPECT_EQ(a->GetLastFired(), b->GetLastFired()) << what << " at " << t;
            }
            // the texts were handed over in the same order
            EXPECT_TRUE(pair.fast.m_c == pair.slow.m_c) << what;
        }
    }
}

// An item kind of 40 real rows after the common ones, each storing what the
// apply hands it.
constexpr int32_t kWideRows = 40;
const SC::PropertyRow* WideRows() {
    // Built on the first call and kept until the program ends, so the tables of all WideItems can
    // point to the same rows.
    static const auto* pRows = [] {
        static SC::PropertyRow rows[kWideRows];
        for (SC::PropertyRow& row : rows) {
            row = SC::PropertyRow{u"w", SC::typeReal, 0, u"w", nullptr, 0, 0};
        }
        return rows;
    }();
    return pRows;
}
// The table and the scene item come before the serializer, which reads
// the table as it is made.
struct WideHolder {
    // Initialised with the address of the common table, the row count and the shared rows. Each
    // WideItem has a table of its own.
    SC::ItemSerializer::PropertyTable m_table{&SC::ItemCommonSerializer::kItemTable, kWideRows,
                                              WideRows()};
    S3DScene::Item m_item;
};
class WideItem : private WideHolder, public SC::ItemCommonSerializer {
public:
    WideItem() : ItemCommonSerializer(u"wide", &m_table, &m_item) {}
    double GetReal(int32_t i) override {
        return i >= kWideFirst && i < kWideFirst + kWideRows ? m_values[i - kWideFirst]
                                                             : ItemCommonSerializer::GetReal(i);
    }
    void SetReal(int32_t i, double r) override {
        if (i >= kWideFirst && i < kWideFirst + kWideRows) {
            m_values[i - kWideFirst] = r;
            // Counts the calls as well as storing the value: a row applied twice in one frame
            // would leave the right value and go unnoticed otherwise.
            ++m_nSets;
        }
    }
    // The first index after the common rows, the same 18 that rowP has in the other tables.
    static constexpr int32_t kWideFirst = 18;
    double m_values[kWideRows] = {};
    int m_nSets = 0;
};

TEST(ComposerPlaybackRecord, WideItemsMatchAcrossTheRowLimit) {
    // Keyed rows spread over the list (none, a few, up to the most the apply
    // lists, one more, all): every keyed row is applied once a frame, with
    // the sequencer's own value, with and without the record.
    for (const int32_t nKeyed : {1, 3, 5, 31, 32, 33, 40}) {
        WideItem fast;
        WideItem slow;
        slow.SetPlaybackRecordEnabled(false);
        for (WideItem* p : {&fast, &slow}) {
            for (int32_t k = 0; k < nKeyed; ++k) {
                // rows from the end backwards, so that short counts leave
                // gaps of four and more before them
                const int32_t row = WideItem::kWideFirst + kWideRows - 1 - (k * 7) % kWideRows;
                // The row is 57 minus 7k modulo 40, so three keyed rows land on 57, 50 and 43. As
                // 7 and 40 share no factor, the forty values of k give forty different rows.
                SC::Sequencer* s = p->GetOrCreateSequencer(row);
                ASSERT_NE(s, nullptr);
                PlayKey(s, 0, 0, 1.0f, 1.0f);
                // The last key moves with k from frame 20 to 59, so at time 30.0 some rows are
                // past their keys and others are still between them.
                PlayKey(s, 1, 20 + k, 1.0f, 2.0f);
                s->SetReal(0, k * 0.25);
                s->SetReal(1, 10.0 - k);
            }
        }
        for (double t : {0.5, 1.5, 7.25, 30.0, 2.5}) {
            // Reset before each apply, because the expected count is per frame.
            fast.m_nSets = 0;
            slow.m_nSets = 0;
            fast.ApplySequencers(t, 0);
            slow.ApplySequencers(t, 0);
            EXPECT_EQ(fast.m_nSets, nKeyed) << nKeyed << " at " << t;
            EXPECT_EQ(slow.m_nSets, nKeyed) << nKeyed << " at " << t;
            // Compares all forty slots bit by bit. Rows without keys are 0.0 in both items, so a
            // value written to the wrong row is found too.
            EXPECT_EQ(std::memcmp(fast.m_values, slow.m_values, sizeof(fast.m_values)), 0)
                << nKeyed << " at " << t;
        }
    }
}

}  // namespace
