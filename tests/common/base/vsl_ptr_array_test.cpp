/*
 * Pins down how EPtrArray grows, shrinks, inserts, removes and borrows storage, and what its typed
 * forms own. Tests of the plain array store small numbers disguised as pointers through P and Fill
 * and read them back with Contents, so no element is dereferenced there. Tests of EObjArray hold
 * real heap objects and observe their destructors through Tracked and Ordered. The counters of
 * Tracked are statics shared between tests, so a test sets the ones it checks to zero first.
 */
#include "common/base/vsl_ptr_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/base/vsl_string.h"

namespace {

// Makes a marker pointer that must not be dereferenced. P(0) is a null pointer, which Contents
// shows as 0, just like an entry the array filled in itself.
void* P(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

// Reads up to the count, so spare slots between count and capacity do not show.
std::vector<uintptr_t> Contents(const EPtrArray& a) {
    std::vector<uintptr_t> v;
    for (uint32_t i = 0; i < a.GetCount(); ++i) {
        v.push_back(reinterpret_cast<uintptr_t>(a.GetAt(i)));
    }
    return v;
}

// Appends, so entries already in the array stay in front.
EPtrArray* Fill(EPtrArray& a, std::initializer_list<uintptr_t> values) {
    for (uintptr_t v : values) {
        a.Add(P(v));
    }
    return &a;
}

// Counts its own destructions; some remove other elements from their array.
struct Tracked {
    static int live;
    static int destroyed;
    // Neither pointer owns anything until both are set; then the destructor below takes the victim
    // along.
    EPtrArray* owner = nullptr;
    Tracked* victim = nullptr;  // removed from the owner and deleted here
    Tracked() { ++live; }
    ~Tracked() {
        --live;
        ++destroyed;
        if (owner != nullptr && victim != nullptr) {
            for (uint32_t i = 0; i < owner->GetCount(); ++i) {
                if (owner->GetAt(i) == victim) {
                    // The victim leaves the array before it is deleted, so that a RemoveAll in
                    // progress does not meet a dead object and delete it again.
                    owner->RemoveAt(i);
                    break;
                }
            }
            delete victim;
        }
    }
};
int Tracked::live = 0;
int Tracked::destroyed = 0;

}  // namespace

TEST(EPtrArrayTest, IdentifiesItself) {
    EPtrArray a;
    EXPECT_STREQ(a.GetClassName(), "EPtrArray");
    EXPECT_EQ(EPtrArray::m_RuntimeClass.m_pBaseClass, &VSLObject::m_RuntimeClass);
    EObjArray<EString> owned;
    // The owning template reports the record of EPtrArray instead of one of its own.
    EXPECT_EQ(owned.GetRuntimeClass(), &EPtrArray::m_RuntimeClass);
    EXPECT_TRUE(owned.IsKindOf(&VSLObject::m_RuntimeClass));
}

TEST(EPtrArrayTest, AddGrowsByHalfTheCount) {
    EPtrArray a;
    EXPECT_EQ(a.GetData(), nullptr);
    // The row fits a size rounded up to a multiple of half the count, with a step of at least 2.
    // With 9 entries the step is 4, so room for 10 becomes 12 and not 13; with 12 entries the step
    // is 6, and 13 becomes 18.
    const uint32_t expected[] = {2, 2, 4, 4, 6, 6, 9, 9, 9, 12, 12, 12, 18, 18};
    for (uint32_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        EXPECT_EQ(a.Add(P(i + 1)), static_cast<int>(i));
        EXPECT_EQ(a.GetCapacity(), expected[i]) << "after add " << i + 1;
    }
    EXPECT_EQ(a.GetCount(), 14u);
    EXPECT_EQ(a.GetAt(13), P(14));
    // Index 14 is inside the capacity of 18 but equal to the count, so it reads as null.
    EXPECT_EQ(a.GetAt(14), nullptr);
}

TEST(EPtrArrayTest, FixedGrowthStep) {
    EPtrArray a;
    // With a fixed step the capacity moves in multiples of 10: ten entries still fit, the eleventh
    // makes it 20, and twenty fit again.
    a.SetGrowthStep(10);
    a.Add(P(1));
    EXPECT_EQ(a.GetCapacity(), 10u);
    a.SetSize(10);
    EXPECT_EQ(a.GetCapacity(), 10u);
    a.SetSize(11);
    EXPECT_EQ(a.GetCapacity(), 20u);
    a.SetSize(20);
    EXPECT_EQ(a.GetCapacity(), 20u);
}

TEST(EPtrArrayTest, SetSizeShrinksWithoutFreeingAndRegrowsWithNulls) {
    EPtrArray a;
    Fill(a, {1, 2, 3, 4, 5});
    void** pStorage = a.GetData();
    const uint32_t nCapacity = a.GetCapacity();
    a.SetSize(2);
    EXPECT_EQ(a.GetCount(), 2u);
    EXPECT_EQ(a.GetData(), pStorage);
    EXPECT_EQ(a.GetCapacity(), nCapacity);
    EXPECT_EQ(a.GetAt(2), nullptr);  // beyond the count
    // Slots 2 and 3 held the values 3 and 4 before the shrink. They are still within the capacity,
    // so growing has to clear them or the old entries would come back.
    a.SetSize(4);
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2, 0, 0}));
}

TEST(EPtrArrayTest, RemoveAtClipsTheRun) {
    struct Case {
        uint32_t index;
        uint32_t count;
        std::vector<uintptr_t> rest;
    };
    // A run past the end is cut: index 3 with count 10 removes the two entries 4 and 5. An index
    // at or beyond the count, as with 5 and 9, removes nothing, and neither does a count of 0.
    const Case cases[] = {
        {0, 1, {2, 3, 4, 5}},    {1, 2, {1, 4, 5}},       {3, 10, {1, 2, 3}},
        {5, 1, {1, 2, 3, 4, 5}}, {9, 1, {1, 2, 3, 4, 5}}, {2, 0, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "," + std::to_string(c.count));
        EPtrArray a;
        Fill(a, {1, 2, 3, 4, 5});
        a.RemoveAt(c.index, c.count);
        EXPECT_EQ(Contents(a), c.rest);
    }
}

TEST(EPtrArrayTest, InsertAtMovesUpOrExtendsWithNulls) {
    EPtrArray a;
    Fill(a, {1, 2, 3});
    a.InsertAt(1, P(9));
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 9, 2, 3}));
    // An index equal to the count of 4 is a plain append.
    a.InsertAt(4, P(8));
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 9, 2, 3, 8}));
    // With five entries, index 7 leaves a gap: slots 5 and 6 become null and the count goes to 8.
    a.InsertAt(7, P(7));
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 9, 2, 3, 8, 0, 0, 7}));
    a.InsertAt(0, P(6));
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{6, 1, 9, 2, 3, 8, 0, 0, 7}));
}

TEST(EPtrArrayTest, InsertArrayRuns) {
    struct Case {
        uint32_t index;
        uint32_t first;
        int count;
        std::vector<uintptr_t> result;
    };
    // A count of -1 takes everything from first onwards. A larger count than is left is cut: from
    // index 2 of three entries the 5 becomes 1, so 30 alone is inserted.
    const Case cases[] = {
        {1, 0, -1, {1, 10, 20, 30, 2, 3}},
        {0, 1, 1, {20, 1, 2, 3}},
        {3, 1, -1, {1, 2, 3, 20, 30}},
        {2, 2, 5, {1, 2, 30, 3}},
        {1, 3, -1, {1, 2, 3}},  // first beyond the other's count
        {1, 0, 0, {1, 2, 3}},
        {5, 0, 2, {1, 2, 3, 0, 0, 10, 20}},  // past the count: nulls in between
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "," + std::to_string(c.first) + "," +
                     std::to_string(c.count));
        EPtrArray a, other;
        Fill(a, {1, 2, 3});
        Fill(other, {10, 20, 30});
        a.InsertArray(c.index, other, c.first, c.count);
        EXPECT_EQ(Contents(a), c.result);
        // Copying leaves the source as it was, in contrast to MoveFrom.
        EXPECT_EQ(other.GetCount(), 3u);
    }
}

TEST(EPtrArrayTest, InsertArrayOfItself) {
    EPtrArray a;
    Fill(a, {1, 2, 3, 4});
    // Opening the gap moves 2, 3 and 4 out of the very slots the source is read from. The copy
    // must still show the four entries as they stood before the call.
    a.InsertArray(1, a, 0, -1);
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 1, 2, 3, 4, 2, 3, 4}));
}

TEST(EPtrArrayTest, MoveFromEmptiesTheSourceButKeepsItsStorage) {
    EPtrArray a, other;
    Fill(a, {1, 2});
    Fill(other, {7, 8, 9});
    void** pOtherStorage = other.GetData();
    a.MoveFrom(1, other);
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 7, 8, 9, 2}));
    EXPECT_EQ(other.GetCount(), 0u);
    EXPECT_EQ(other.GetData(), pOtherStorage);
    EXPECT_NE(other.GetCapacity(), 0u);
    // Source and target are the same here, so emptying the source would lose the five entries; the
    // call has to change nothing.
    a.MoveFrom(0, a);
    EXPECT_EQ(a.GetCount(), 5u);
}

TEST(EPtrArrayTest, FailedGrowthLeavesTheArrayUnchanged) {
    EPtrArray a;
    Fill(a, {1, 2, 3});
    void** pStorage = a.GetData();
    const uint32_t nCapacity = a.GetCapacity();

    EXPECT_FALSE(a.SetCapacity(0xFFFFFFFFu));
    EXPECT_FALSE(a.SetSize(0xFFFFFFF0u));
    a.InsertAt(0xFFFFFFF0u, P(9));
    // The new entry would need kMaxCapacity + 1 slots, one more than the limit.
    a.InsertAt(EPtrArray::kMaxCapacity, P(9));
    EPtrArray other;
    Fill(other, {5});
    // Index 0xFFFFFFFF plus one entry wraps to 0 in 32 bits, so a check of the plain sum would
    // take this request for a tiny one.
    a.InsertArray(0xFFFFFFFFu, other);
    a.MoveFrom(0xFFFFFFFFu, other);

    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(a.GetData(), pStorage);
    EXPECT_EQ(a.GetCapacity(), nCapacity);
    EXPECT_EQ(other.GetCount(), 1u) << "nothing moved, nothing removed";
    // The array stays usable after the refusals, and the next entry lands at index 3.
    EXPECT_EQ(a.Add(P(4)), 3);
}

TEST(EPtrArrayTest, SetCapacityAndFreeStorage) {
    EPtrArray a;
    Fill(a, {1, 2, 3, 4});
    // A capacity below the count cuts the entries themselves: of four, the last two are dropped.
    EXPECT_TRUE(a.SetCapacity(2));
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2}));
    EXPECT_TRUE(a.SetCapacity(50));
    EXPECT_EQ(a.GetCapacity(), 50u);
    EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2}));
    a.FreeStorage();
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetCapacity(), 0u);
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.GetAt(0), nullptr);
    EXPECT_EQ(a.Add(P(5)), 0);
}

TEST(EPtrArrayTest, TypedViewOwnsNothing) {
    EString one("one"), two("two");
    {
        // The view holds addresses of local strings; deleting them would pass stack memory to the
        // heap.
        EPtrObjArray<EString> view;
        view.Add(&one);
        view.Add(&two);
        EXPECT_EQ(view.GetAt(1), &two);
        EXPECT_EQ(view[0], &one);
    }
    EXPECT_EQ(one.Compare("one"), 0);  // still alive
}

TEST(EPtrArrayTest, ObjArrayDeletesVSLObjectsAndPlainRecords) {
    auto* pArray = new EObjArray<EString>;
    pArray->Add(new EString("a"));
    // A null entry is allowed in an owning array and must not upset the deletion.
    pArray->Add(nullptr);
    pArray->Add(new EString("b"));
    delete pArray;  // the sanitizer build reports a leak or a bad free

    Tracked::live = 0;
    {
        EObjArray<Tracked> records;
        for (int i = 0; i < 5; ++i) {
            records.Add(new Tracked);
        }
        EXPECT_EQ(Tracked::live, 5);
        records.RemoveAll();
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_EQ(records.GetCount(), 0u);
        EXPECT_EQ(records.GetData(), nullptr);
        // RemoveAll gave up the storage as well, yet the array can be filled again; this last
        // record is left for the array's destructor.
        records.Add(new Tracked);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(EPtrArrayTest, RemoveAllDeletesLastToFirst) {
    // Static because a member function of a local struct cannot use the automatic variables of the
    // function around it.
    static std::vector<int> order;
    struct Ordered {
        int id;
        ~Ordered() { order.push_back(id); }
    };
    order.clear();
    {
        EObjArray<Ordered> a;
        for (int i = 0; i < 4; ++i) {
            a.Add(new Ordered{i});
        }
    }
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(EPtrArrayTest, RemoveAllWhenDestructorsRemoveOtherElements) {
    Tracked::live = 0;
    Tracked::destroyed = 0;
    {
        EObjArray<Tracked> a;
        std::vector<Tracked*> t;
        for (int i = 0; i < 8; ++i) {
            t.push_back(new Tracked);
            t.back()->owner = &a;
            a.Add(t.back());
        }
        // The last element takes an early one with it, and so does a middle
        // one: the run of remaining entries shifts under the walk.
        t[7]->victim = t[1];
        // Deleting 7 takes 1 along and deleting 4 takes 0, so two of the eight objects die outside
        // the walk. A walk that ignored the shrinking count could reach an entry twice or miss
        // one; exactly 8 destructions with none alive rule out both.
        t[4]->victim = t[0];
        a.RemoveAll();
        EXPECT_EQ(a.GetCount(), 0u);
    }
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(Tracked::destroyed, 8);
}

// Storage the array uses but does not own: never freed, left as it was when
// the array needs room of its own.
TEST(EPtrArrayTest, AttachedStorageIsUsedButNotOwned) {
    // The third value lies beyond the count of 2 given below, so it is spare room and no entry;
    // the first Add overwrites it.
    void* storage[3] = {P(1), P(2), P(99)};
    {
        EPtrArray a;
        Fill(a, {7});
        // Attaching replaces the content: the 7 from the array's own storage is gone afterwards.
        a.AttachStorage(storage, 2, 3);
        EXPECT_TRUE(a.IsStorageAttached());
        EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2}));
        EXPECT_EQ(a.GetCapacity(), 3u);
        a.Add(P(3));  // fits
        EXPECT_EQ(storage[2], P(3));
        EXPECT_TRUE(a.IsStorageAttached());
        a.InsertAt(0, P(0));  // needs more room: the entries move out
        EXPECT_FALSE(a.IsStorageAttached());
        EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{0, 1, 2, 3}));
        // The 0 was put in front in the array's new storage, so the borrowed slots keep their old
        // order.
        EXPECT_EQ(storage[0], P(1));
        EXPECT_EQ(storage[1], P(2));
        EXPECT_EQ(storage[2], P(3));
    }
    {
        EPtrArray a;
        a.AttachStorage(storage, 5, 3);  // the count is cut to the room
        EXPECT_EQ(a.GetCount(), 3u);
        // Setting a capacity ends the loan even when it is smaller than the attached room: two
        // entries are copied out into storage of the array's own.
        EXPECT_TRUE(a.SetCapacity(2));
        EXPECT_FALSE(a.IsStorageAttached());
        EXPECT_EQ(Contents(a), (std::vector<uintptr_t>{1, 2}));
        a.AttachStorage(storage, 1, 3);
        a.FreeStorage();
        EXPECT_EQ(a.GetCount(), 0u);
        EXPECT_FALSE(a.IsStorageAttached());
        a.AttachStorage(nullptr, 0, 0);
        EXPECT_EQ(a.GetData(), nullptr);
    }
}
