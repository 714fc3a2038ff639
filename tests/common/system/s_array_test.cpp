/*
 * Checks growth, zeroing, copying, element ownership and Bezier segment lookup for the array
 * templates. Each test builds its own arrays and compares lengths, capacities, storage pointers or
 * elements after every step, so later checks in a test depend on the calls before them. The tests
 * of owning arrays share a log between their elements: each destructor appends an id, which makes
 * both the number and the order of deletions visible. The lookup tests compare against a table of
 * worked values and then against a linear walk.
 */
#include "common/system/s_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace s_array_test {

using namespace SSystem;

struct GrowCase {
    uint32_t nFromCapacity;
    uint32_t nCount;
    uint32_t nCapacity;
};

// The expected capacities fit the larger of the count and one and a half times the old capacity,
// rounded up to a multiple of eight. From 104 to 105 elements, 156 beats 105 and rounds up to 160;
// from 24 to 100, the count beats 36 and gives 104.
TEST(SArrayTest, GrowthRule) {
    const GrowCase cases[] = {{0, 1, 8}, {8, 9, 16},      {16, 17, 24}, {24, 100, 104},
                              {0, 8, 8}, {104, 105, 160}, {0, 0, 0}};
    for (const auto& c : cases) {
        SArray<uint32_t> a;
        a.Reserve(c.nFromCapacity);
        ASSERT_EQ(a.GetCapacity(), c.nFromCapacity);
        a.SetCount(c.nCount);
        EXPECT_EQ(a.GetCapacity(), c.nCapacity) << c.nFromCapacity << " -> " << c.nCount;
        EXPECT_EQ(a.GetLength(), c.nCount);
        EXPECT_EQ(a.GetData() == nullptr, c.nCapacity == 0);
    }
    // Growing this capacity by half would not fit in 32 bits, so the result must stop at the
    // largest value and not wrap to a small one.
    EXPECT_EQ(SArrayGrowCapacity(0xF0000000u, 0xF0000001u), 0xFFFFFFFFu);
}

TEST(SArrayTest, NewElementsAreZeroAndShorteningKeepsStorage) {
    SArray<uint64_t> a;
    a.SetCount(1);
    EXPECT_EQ(a[0], 0u);
    a.SetCount(5);
    for (uint32_t i = 0; i < 5; ++i) {
        // A nonzero pattern makes stale contents show up when the array is shortened and
        // lengthened again within the same storage.
        a[i] = 0xAAAAAAAAAAAAAAAAull;
    }
    const uint64_t* pData = a.GetData();
    a.SetCount(2);
    EXPECT_EQ(a.GetLength(), 2u);
    EXPECT_EQ(a.GetData(), pData);
    EXPECT_EQ(a.GetCapacity(), 8u);
    a.SetCount(4);  // re-exposed elements are zero again
    EXPECT_EQ(a[1], 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(a[2], 0u);
    EXPECT_EQ(a[3], 0u);
}

TEST(SArrayTest, ReserveIsExactAndNeverShrinks) {
    SArray<uint16_t> a;
    a.Reserve(13);
    EXPECT_EQ(a.GetCapacity(), 13u);
    EXPECT_EQ(a.GetLength(), 0u);
    a.Reserve(5);
    EXPECT_EQ(a.GetCapacity(), 13u);
}

TEST(SArrayTest, AssignAndCopy) {
    struct Rec {
        int32_t a;
        double b;
    };
    SArray<Rec> src;
    src.SetCount(3);
    src[2] = {5, 2.5};
    SArray<Rec> dst;
    dst.Assign(src);
    EXPECT_EQ(dst.GetLength(), 3u);
    EXPECT_EQ(dst.GetCapacity(), 8u);
    EXPECT_EQ(dst[2].a, 5);
    SArray<Rec> copy(src);
    EXPECT_EQ(copy.GetCapacity(), 8u);
    EXPECT_EQ(copy[2].b, 2.5);
    // An empty source frees the target's storage, elements or not.
    SArray<Rec> empty;
    dst.Assign(empty);
    EXPECT_EQ(dst.GetData(), nullptr);
    EXPECT_EQ(dst.GetCapacity(), 0u);
    SArray<Rec> copyOfEmpty(empty);
    EXPECT_EQ(copyOfEmpty.GetData(), nullptr);
    // Moving hands over the elements and must leave the source without storage, which is why src
    // is read again afterwards.
    SArray<Rec> moved(std::move(src));
    EXPECT_EQ(moved.GetLength(), 3u);
    EXPECT_EQ(src.GetData(), nullptr);
}

TEST(SPointerArrayTest, AddInsertRemove) {
    // The values are never read; only the addresses serve as distinct pointers.
    int v[5];
    SPointerArray<int> a;
    EXPECT_EQ(a.Add(&v[0]), 0u);
    EXPECT_EQ(a.Add(&v[1]), 1u);
    EXPECT_EQ(a.InsertAt(0, &v[2]), &v[2]);   // v2 v0 v1
    EXPECT_EQ(a.InsertAt(99, &v[3]), &v[3]);  // beyond the end: appended
    EXPECT_EQ(a.GetLength(), 4u);
    EXPECT_EQ(a.GetAt(0), &v[2]);
    EXPECT_EQ(a.GetAt(3), &v[3]);
    EXPECT_EQ(a.GetAt(4), nullptr);
    a.RemoveAt(1);  // v2 v1 v3
    EXPECT_EQ(a.GetAt(1), &v[1]);
    // An index past the end is ignored, so the length stays at three.
    a.RemoveAt(7);
    EXPECT_EQ(a.GetLength(), 3u);
}

// Elements that log their deletion.
struct Logged {
    // Borrowed, and written to by the destructor, so the log must outlive the elements. The tests
    // declare it before the arrays for that reason.
    std::vector<int>* pLog;
    int nId;
    Logged(std::vector<int>* log, int id) : pLog(log), nId(id) {}
    // A copy keeps the id and the log, so only its address tells it from the original.
    Logged(const Logged& o) = default;
    ~Logged() { pLog->push_back(nId); }
};

TEST(SObjectArrayTest, OwnershipAndDeletionOrder) {
    std::vector<int> log;
    {
        SObjectArray<Logged> a;
        for (int i = 0; i < 6; ++i) {
            a.Add(i == 3 ? nullptr : new Logged(&log, i));
        }
        a.RemoveAt(4, 100);  // past the end: deletes 4 and 5 only
        EXPECT_EQ(log, (std::vector<int>{4, 5}));
        EXPECT_EQ(a.GetLength(), 4u);
        // Deletes element 0 and moves the others down, leaving 1, 2 and null.
        a.RemoveLeading(1);
        EXPECT_EQ(log, (std::vector<int>{4, 5, 0}));
        EXPECT_EQ(a.GetAt(0)->nId, 1);
        a.SetLength(6);  // adds null elements
        EXPECT_EQ(a.GetLength(), 6u);
        EXPECT_EQ(a.GetAt(5), nullptr);
        a.SetLength(1);  // deletes 2 (3 is null)
        EXPECT_EQ(log, (std::vector<int>{4, 5, 0, 2}));
        a.Add(new Logged(&log, 7));
        a.Add(new Logged(&log, 8));
        // Clearing here leaves only the deletions made by the array's destructor for the last
        // check.
        log.clear();
    }
    // The destructor deletes the rest in order.
    EXPECT_EQ(log, (std::vector<int>{1, 7, 8}));
}

TEST(SObjectArrayTest, InsertCopies) {
    std::vector<int> log;
    SObjectArray<Logged> src;
    src.Add(new Logged(&log, 1));
    src.Add(nullptr);
    src.Add(new Logged(&log, 2));
    SObjectArray<Logged> dst;
    dst.Add(new Logged(&log, 9));
    dst.InsertCopies(0, src);
    ASSERT_EQ(dst.GetLength(), 4u);
    EXPECT_EQ(dst.GetAt(0)->nId, 1);
    // Both arrays delete their elements at the end of the test, so a shared pointer would be
    // deleted twice.
    EXPECT_NE(dst.GetAt(0), src.GetAt(0));
    EXPECT_EQ(dst.GetAt(1), nullptr);
    EXPECT_EQ(dst.GetAt(2)->nId, 2);
    EXPECT_EQ(dst.GetAt(3)->nId, 9);
}

TEST(SObjectArrayTest, AssignDocumentsReplacesByCopies) {
    std::vector<int> log;
    SObjectArray<Logged> src;
    src.Add(new Logged(&log, 1));
    src.Add(nullptr);
    src.Add(new Logged(&log, 2));
    SObjectArray<Logged> dst;
    dst.Add(new Logged(&log, 8));
    dst.Add(new Logged(&log, 9));
    dst.AssignDocuments(src);
    // The old elements are deleted, in order.
    EXPECT_EQ(log, (std::vector<int>{8, 9}));
    ASSERT_EQ(dst.GetLength(), 3u);
    EXPECT_EQ(dst.GetAt(0)->nId, 1);
    EXPECT_NE(dst.GetAt(0), src.GetAt(0));
    EXPECT_EQ(dst.GetAt(1), nullptr);
    EXPECT_EQ(dst.GetAt(2)->nId, 2);
    EXPECT_NE(dst.GetAt(2), src.GetAt(2));
    EXPECT_EQ(src.GetLength(), 3u);
    // To itself: nothing changes, nothing is deleted.
    Logged* pFirst = dst.GetAt(0);
    // Deleting the old elements first would destroy the source here, so self-assignment has to
    // leave the array alone.
    dst.AssignDocuments(dst);
    EXPECT_EQ(dst.GetAt(0), pFirst);
    EXPECT_EQ(log.size(), 2u);
    // From an empty array: empty.
    SObjectArray<Logged> none;
    dst.AssignDocuments(none);
    EXPECT_EQ(dst.GetLength(), 0u);
    EXPECT_EQ(log, (std::vector<int>{8, 9, 1, 2}));
}

// The segment of a Bezier chain and the parameter within it, for chains
// short enough for the plain walk and long enough for the four-step search.
TEST(SArrayLocateBezierSegment, Table) {
    struct Case {
        uint32_t nPoints;
        double t;
        int32_t nSegment;
        double u;
    };
    // A chain has (nPoints - 1) / 3 segments, and leftover points are ignored. With 19 points
    // there are six: 0.55 * 6 = 3.3, hence segment 3 and parameter 0.3. Fewer than four points
    // give -1 and leave t unchanged. An inner boundary belongs to the earlier segment, and values
    // outside 0 to 1 extend the first or last one.
    const Case cases[] = {
        {0, 0.5, -1, 0.5},  {3, 0.5, -1, 0.5},  {4, 0.0, 0, 0.0},   {4, 0.25, 0, 0.25},
        {4, 1.0, 0, 1.0},   {6, 0.7, 0, 0.7},   {7, 0.25, 0, 0.5},  {7, 0.5, 0, 1.0},
        {7, 0.75, 1, 0.5},  {7, 1.0, 1, 1.0},   {7, -1.0, 0, -2.0}, {7, 2.0, 1, 3.0},
        {19, 0.55, 3, 0.3}, {19, 1.0, 5, 1.0},  {31, 0.95, 9, 0.5}, {31, 0.1, 0, 1.0},
        {31, 0.4, 3, 1.0},  {31, 0.41, 4, 0.1},
    };
    for (const Case& c : cases) {
        // The call overwrites its argument with the parameter inside the segment, so it gets a
        // copy.
        double t = c.t;
        EXPECT_EQ(SArrayLocateBezierSegment(c.nPoints, t), c.nSegment) << c.nPoints << " " << c.t;
        EXPECT_NEAR(t, c.u, 1e-12) << c.nPoints << " " << c.t;
    }
    // The member asks the array's length.
    SArray<double> points;
    points.SetCount(7);
    double t = 0.75;
    EXPECT_EQ(points.LocateBezierSegment(t), 1);
    EXPECT_NEAR(t, 0.5, 1e-12);
}

// The four-step search gives the plain walk's result for every chain length
// and for parameters on and between the segment boundaries.
TEST(SArrayLocateBezierSegment, SameAsPlainWalk) {
    for (uint32_t n = 4; n < 200; ++n) {
        const uint32_t m = (n - 1) / 3;
        for (uint32_t k = 0; k <= 4 * m + 2; ++k) {
            // Steps of a quarter segment, shifted down by 0.1 to start below zero. For m = 2 the
            // values run from -0.1 to 1.15.
            const double t0 = static_cast<double>(k) / (4.0 * m) - 0.1;
            uint32_t s = 0;
            // The strict comparison keeps a boundary value in the earlier segment, and the limit
            // on s keeps large values in the last one.
            while (s + 1 < m && static_cast<double>(s + 1) / m < t0) {
                ++s;
            }
            double t = t0;
            ASSERT_EQ(SArrayLocateBezierSegment(n, t), static_cast<int32_t>(s)) << n << " " << t0;
            // Compared exactly, unlike the table, so the order of operations matters: t0 * m - s
            // is equal on paper but can round differently.
            EXPECT_EQ(t, (t0 - static_cast<double>(s) / m) * m);
        }
    }
}

}  // namespace s_array_test
