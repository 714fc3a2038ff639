#include "common/system/s_sort_array.h"

#include "common/system/s_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace s_sort_array_test {

using namespace SSystem;

// A name type with the string interface the maps use: assignment from
// zero-terminated text and from another name, and the ordinal comparison
// with zero-terminated text (a prefix sorts first).
class Name {
public:
    void AssignText(const char16_t* p, int n) {
        m_text = p == nullptr ? std::u16string() : n < 0 ? std::u16string(p) : std::u16string(p, n);
    }
    void Assign(const Name& other) { m_text = other.m_text; }
    int CompareText(const char16_t* p) const {
        if (p == nullptr) {
            return m_text.empty() ? 0 : 1;
        }
        size_t i = 0;
        for (; i < m_text.size(); ++i) {
            if (p[i] == 0 || static_cast<uint16_t>(m_text[i]) != static_cast<uint16_t>(p[i])) {
                return static_cast<int>(static_cast<uint16_t>(m_text[i])) -
                       static_cast<int>(static_cast<uint16_t>(p[i]));
            }
        }
        return p[i] == 0 ? 0 : -1;
    }
    const std::u16string& Text() const { return m_text; }

private:
    std::u16string m_text;
};

template <class Map>
std::vector<std::u16string> Names(const Map& m) {
    std::vector<std::u16string> v;
    for (uint32_t i = 0; i < m.GetLength(); ++i) {
        v.push_back(m.GetAt(i)->m_strName.Text());
    }
    return v;
}

TEST(SStrSortArrayTest, KeepsNamesSortedAndUnique) {
    SStrSortArray<intptr_t, Name> map;
    EXPECT_EQ(map.SetAt(u"abc", 1), 0);
    EXPECT_EQ(map.SetAt(u"ABC", 2), 0);
    EXPECT_EQ(map.SetAt(u"AB", 3), 0);
    EXPECT_EQ(map.SetAt(u"b", 4), 3);
    // "AB" before "ABC" before "abc".
    EXPECT_EQ(Names(map), (std::vector<std::u16string>{u"AB", u"ABC", u"abc", u"b"}));
    // An existing name is replaced in place.
    EXPECT_EQ(map.SetAt(u"ABC", 20), 1);
    EXPECT_EQ(map.GetLength(), 4u);
    EXPECT_EQ(map.GetAt(1)->m_value, 20);
}

TEST(SStrSortArrayTest, LookupsWithEqualAndMissingNames) {
    SStrSortArray<intptr_t, Name> map;
    for (const char16_t* n : {u"delta", u"alpha", u"charlie", u"bravo", u"echo"}) {
        map.SetAt(n, n[0]);
    }
    struct Case {
        const char16_t* pwszName;
        int32_t nIndex;
        int32_t nInsert;
    };
    const Case cases[] = {
        {u"alpha", 0, 0},  {u"echo", 4, 4},  {u"charlie", 2, 2},   {u"a", -1, 0},
        {u"zulu", -1, 5},  {u"c", -1, 2},    {u"charliex", -1, 3}, {u"", -1, 0},
        {u"Alpha", -1, 0}, {u"bravo", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map.FindIndex(c.pwszName), c.nIndex) << std::string(c.pwszName, c.pwszName + 1);
        EXPECT_EQ(map.FindInsertIndex(c.pwszName), c.nInsert);
    }
    SStrSortArray<intptr_t, Name> empty;
    EXPECT_EQ(empty.FindIndex(u"x"), -1);
    EXPECT_EQ(empty.FindInsertIndex(u"x"), 0);
}

TEST(SStrSortArrayTest, RemoveAndCopy) {
    SStrSortArray<intptr_t, Name> map;
    for (const char16_t* n : {u"a", u"b", u"c", u"d"}) {
        map.SetAt(n, n[0]);
    }
    SStrSortArray<intptr_t, Name> copy(map);
    map.RemoveAt(1, 10);
    EXPECT_EQ(Names(map), (std::vector<std::u16string>{u"a"}));
    EXPECT_EQ(Names(copy), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
    EXPECT_NE(copy.GetAt(0), map.GetAt(0));
    copy.RemoveLeading(2);
    EXPECT_EQ(Names(copy), (std::vector<std::u16string>{u"c", u"d"}));
    map = copy;
    EXPECT_EQ(Names(map), (std::vector<std::u16string>{u"c", u"d"}));
    EXPECT_EQ(map.GetAt(1)->m_value, u'd');
}

struct Value {
    std::vector<int>* pLog;
    int nId;
    Value(std::vector<int>* log, int id) : pLog(log), nId(id) {}
    Value(const Value&) = default;
    ~Value() { pLog->push_back(nId); }
};

TEST(SStrSortObjectArrayTest, OwnsItsValues) {
    std::vector<int> log;
    {
        SStrSortObjectArray<Value, Name> map;
        map.SetAt(u"x", new Value(&log, 1));
        map.SetAt(u"y", new Value(&log, 2));
        // Replacing deletes the old value exactly once.
        EXPECT_EQ(map.SetAt(u"x", new Value(&log, 3)), 0);
        EXPECT_EQ(log, (std::vector<int>{1}));
        EXPECT_EQ(map.GetLength(), 2u);
        // Setting the same value again deletes nothing.
        Value* p = map.Lookup(u"x");
        map.SetAt(u"x", p);
        EXPECT_EQ(log, (std::vector<int>{1}));
        EXPECT_EQ(map.Lookup(u"x")->nId, 3);
        EXPECT_EQ(map.Lookup(u"z"), nullptr);
        SStrSortObjectArray<Value, Name> copy(map);
        EXPECT_NE(copy.Lookup(u"x"), map.Lookup(u"x"));
        EXPECT_EQ(copy.Lookup(u"y")->nId, 2);
        map.RemoveAt(1);
        EXPECT_EQ(log, (std::vector<int>{1, 2}));
        log.clear();
    }
    // Destroyed: the copy's two values and the map's remaining one.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<int>{2, 3, 3}));
}

// The maps as the engine uses them: names are system-layer strings.
TEST(SStrSortArrayTest, WithSystemStrings) {
    SStrSortArray<intptr_t> map;
    EXPECT_EQ(map.SetAt(u"abc", 1), 0);
    EXPECT_EQ(map.SetAt(u"ABC", 2), 0);
    EXPECT_EQ(map.SetAt(u"AB", 3), 0);
    EXPECT_EQ(map.SetAt(u"\uFF21", 4), 3);  // above every ASCII name
    EXPECT_TRUE(map.GetAt(0)->m_strName == u"AB");
    EXPECT_TRUE(map.GetAt(1)->m_strName == u"ABC");
    EXPECT_TRUE(map.GetAt(2)->m_strName == u"abc");
    EXPECT_EQ(map.FindIndex(u"ABC"), 1);
    EXPECT_EQ(map.FindIndex(u"ABCD"), -1);
    EXPECT_EQ(map.FindInsertIndex(u"ABCD"), 2);
    EXPECT_EQ(map.FindInsertIndex(u"A"), 0);
    SStrSortArray<intptr_t> copy(map);
    EXPECT_TRUE(copy.GetAt(3)->m_strName == u"\uFF21");
}

TEST(SStrSortObjectArrayTest, OwnsSystemStrings) {
    // The font remap table's shape: a name-sorted map of owned strings.
    SStrSortObjectArray<SString> remap;
    remap.SetAt(u"MS Gothic", new SString(u"Noto Sans CJK JP"));
    remap.SetAt(u"Arial", new SString(u"Liberation Sans"));
    remap.SetAt(u"MS Gothic", new SString(u"IPAGothic"));  // replaces; the old one is freed
    ASSERT_EQ(remap.GetLength(), 2u);
    EXPECT_TRUE(*remap.Lookup(u"MS Gothic") == u"IPAGothic");
    SStrSortObjectArray<SString> copy;
    copy = remap;
    EXPECT_NE(copy.Lookup(u"Arial"), remap.Lookup(u"Arial"));
    EXPECT_TRUE(*copy.Lookup(u"Arial") == u"Liberation Sans");
    remap.RemoveAt(0);
    EXPECT_EQ(remap.Lookup(u"Arial"), nullptr);
}

TEST(SKeySortArrayTest, SortedByUnsignedKeyNewestFirst) {
    SKeySortArray a;
    int v[5];
    a.Insert(5, &v[0]);
    a.Insert(0xFFFFFFFFu, &v[1]);
    a.Insert(1, &v[2]);
    a.Insert(5, &v[3]);
    a.Insert(5, &v[4]);
    ASSERT_EQ(a.GetLength(), 5u);
    EXPECT_EQ(a.GetAt(0)->m_nKey, 1u);
    EXPECT_EQ(a.GetAt(1)->m_pValue, &v[4]);  // newest equal key first
    EXPECT_EQ(a.GetAt(2)->m_pValue, &v[3]);
    EXPECT_EQ(a.GetAt(3)->m_pValue, &v[0]);
    EXPECT_EQ(a.GetAt(4)->m_nKey, 0xFFFFFFFFu);
    EXPECT_EQ(a.FindIndex(0xFFFFFFFFu), 4);
    EXPECT_EQ(a.FindIndex(2), -1);
    EXPECT_EQ(a.FindInsertIndex(2), 1);
    EXPECT_EQ(a.FindInsertIndex(0), 0);
    EXPECT_GE(a.FindIndex(5), 1);
    EXPECT_LE(a.FindIndex(5), 3);
    a.RemoveAt(1, 2);
    EXPECT_EQ(a.GetLength(), 3u);
    EXPECT_EQ(a.GetAt(1)->m_pValue, &v[0]);
}

// With several equal keys the new record goes before the one the binary
// search stopped on, which need not be the first of them.
TEST(SKeySortArrayTest, InsertGoesWhereTheSearchStops) {
    SKeySortArray a;
    int v[5];
    EXPECT_EQ(a.Insert(5, &v[0]), 0);  // [v0]
    EXPECT_EQ(a.Insert(5, &v[1]), 0);  // the search stops on v0
    EXPECT_EQ(a.Insert(5, &v[2]), 0);  // on index 0 of two
    EXPECT_EQ(a.FindInsertIndex(5), 1);
    EXPECT_EQ(a.Insert(5, &v[3]), 1);  // on index 1 of three: after v2
    const void* expected[] = {&v[2], &v[3], &v[1], &v[0]};
    ASSERT_EQ(a.GetLength(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.GetAt(i)->m_pValue, expected[i]) << i;
    }
    // Keys stay in order around it.
    EXPECT_EQ(a.Insert(4, &v[4]), 0);
    EXPECT_EQ(a.Insert(6, &v[4]), 5);
    for (uint32_t i = 1; i < a.GetLength(); ++i) {
        EXPECT_LE(a.GetAt(i - 1)->m_nKey, a.GetAt(i)->m_nKey);
    }
}

}  // namespace s_sort_array_test
