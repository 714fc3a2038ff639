/*
 * Checks the positions NameTable gives to names and the lookup that finds them again. A position
 * is the order of arrival, while Find relies on a separate index. Append leaves that index stale
 * until a later Add.
 */
#include "common/vm/vcs_name_table.h"

#include <gtest/gtest.h>

using VCSMirel2::NameTable;

TEST(VmNameTable, AddFindAndPositions) {
    NameTable table;
    EXPECT_EQ(table.Find(u"a"), -1);
    EXPECT_EQ(table.Add(u"zeta"), 0);
    EXPECT_EQ(table.Add(u"alpha"), 1);
    EXPECT_EQ(table.Add(u"Beta"), 2);
    EXPECT_EQ(table.Find(u"alpha"), 1);
    EXPECT_EQ(table.Find(u"Beta"), 2);
    EXPECT_EQ(table.Find(u"beta"), -1);  // ordinal, case-sensitive
    EXPECT_EQ(table.FindOrAdd(u"zeta"), 0);
    EXPECT_EQ(table.FindOrAdd(u"omega"), 3);
    EXPECT_EQ(table.GetCount(), 4u);
    EXPECT_EQ(*table.GetName(3), u"omega");
    EXPECT_EQ(table.GetName(4), nullptr);
}

TEST(VmNameTable, AppendedListsAreTakenAsTheyAre) {
    NameTable table;
    EXPECT_EQ(table.Append(u"b"), 0);
    EXPECT_EQ(table.Append(u"a"), 1);
    EXPECT_EQ(table.Append(u"b"), 2);  // duplicates kept
    EXPECT_EQ(table.GetCount(), 3u);
    EXPECT_EQ(table.Find(u"a"), -1);  // the index is stale until the next insertion
    EXPECT_EQ(table.Add(u"c"), 3);
    EXPECT_EQ(table.Find(u"a"), 1);
    int32_t b = table.Find(u"b");
    // With a repeated name the lookup may land on either position, so callers cannot count on
    // getting the first one.
    EXPECT_TRUE(b == 0 || b == 2);
    table.RemoveAll();
    EXPECT_EQ(table.GetCount(), 0u);
    EXPECT_EQ(table.Find(u"a"), -1);
}
