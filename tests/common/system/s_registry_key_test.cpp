/*
 * Checks a registry key wrapper that opens a key by path, lists its sub-keys and values, and reads
 * values as text. The fixture fills a registry through the platform calls, and the tests then read
 * it back through the wrapper, so the two sides check each other. Listings append to the array
 * they are given, and calls on a closed key give empty results instead of errors. A key object can
 * be opened again, which first lets go of the key it had.
 */
#include "common/system/s_registry_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "support/temp_directory.h"

namespace {

using SSystem::SObjectArray;
using SSystem::SRegistryKey;
using SSystem::SString;

// A string without a buffer becomes an empty one, so comparisons made through this helper do not
// tell null from empty.
std::u16string Text(const SString& s) {
    return s.GetData() != nullptr ? std::u16string(s.GetData(), s.GetLength()) : std::u16string();
}

std::vector<std::u16string> Texts(const SObjectArray<SString>& names) {
    std::vector<std::u16string> result;
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        result.push_back(Text(*names.GetAt(i)));
    }
    return result;
}

// A registry of the test's own with a key of sub-keys and values of every type.
class SRegistryKeyTest : public testing::Test {
protected:
    // Runs before each test. A failed assertion directly in here ends the setup and the test body
    // is skipped, but one inside Set leaves just that helper.
    void SetUp() override {
        Platform::RegistryKey key = 0;
        ASSERT_EQ(Platform::RegistryCreateKey(Platform::kRegistryCurrentUser,
                                              "Software\\Hollowick\\Shell Folders",
                                              Platform::kRegistryAllAccess, &key, nullptr),
                  0u);
        for (const char* name : {"Fonts", "日本語"}) {
            Platform::RegistryKey child = 0;
            ASSERT_EQ(Platform::RegistryCreateKey(key, name, Platform::kRegistryAllAccess, &child,
                                                  nullptr),
                      0u);
            Platform::RegistryCloseKey(child);
        }
        // The count of 15 is 8 bytes for "/home/p/", 6 for the two characters in UTF-8 and 1 for
        // the zero. Without it the string would end before the zero and the stored data would lack
        // its terminator.
        Set(key, "Personal", Platform::kRegistryString, std::string("/home/p/文書\0", 15));
        Set(key, "NoZero", Platform::kRegistryString, "abc");  // data without its zero
        // The explicit length keeps the zero in the middle and the two bytes behind it, which the
        // text query is expected to cut off.
        Set(key, "Binary", Platform::kRegistryBinary, std::string("AB\0CD", 5));
        Set(key, "Empty", Platform::kRegistryString, "");
        Platform::RegistryCloseKey(key);
        Platform::RegistryKey empty = 0;
        ASSERT_EQ(Platform::RegistryCreateKey(Platform::kRegistryCurrentUser, "Software\\Empty",
                                              Platform::kRegistryAllAccess, &empty, nullptr),
                  0u);
        Platform::RegistryCloseKey(empty);
    }

    static void Set(Platform::RegistryKey key, const char* name, uint32_t type,
                    const std::string& data) {
        ASSERT_EQ(Platform::RegistrySetValue(key, name, type, data.data(),
                                             static_cast<uint32_t>(data.size())),
                  0u);
    }

    // As a member it is built before SetUp and destroyed after the test body, so it spans the
    // registry calls of the whole test.
    qgx_test::ScopedRegistryDirectory m_registry;
};

TEST_F(SRegistryKeyTest, OpensAndListsSubKeysAndValues) {
    SRegistryKey key;
    EXPECT_STREQ(key.GetClassName(), "SSystem::SRegistryKey");
    // The path is spelled in another case than the one the fixture created, so this also checks
    // that key names ignore ASCII case.
    ASSERT_EQ(key.Open(Platform::kRegistryCurrentUser, u"software\\HOLLOWICK\\Shell Folders",
                       Platform::kRegistryRead),
              0);
    SObjectArray<SString> names;
    EXPECT_EQ(key.EnumerateKeys(names), 0);
    EXPECT_EQ(Texts(names), (std::vector<std::u16string>{u"Fonts", u"日本語"}));
    // A second listing appends: every name twice.
    EXPECT_EQ(key.EnumerateKeys(names), 0);
    EXPECT_EQ(Texts(names),
              (std::vector<std::u16string>{u"Fonts", u"日本語", u"Fonts", u"日本語"}));
    SObjectArray<SString> values;
    // The names are expected in the order in which the fixture set them, not sorted.
    EXPECT_EQ(key.EnumerateValues(values), 0);
    EXPECT_EQ(Texts(values),
              (std::vector<std::u16string>{u"Personal", u"NoZero", u"Binary", u"Empty"}));
}

TEST_F(SRegistryKeyTest, QueriesValuesAsText) {
    SRegistryKey key;
    ASSERT_EQ(key.Open(Platform::kRegistryCurrentUser, u"Software\\Hollowick\\Shell Folders",
                       Platform::kRegistryRead),
              0);
    // The rows for Empty and Missing expect the same text, so empty text from a query is no proof
    // that the value exists.
    const struct {
        const char16_t* name;
        const char16_t* text;
    } cases[] = {
        {u"Personal", u"/home/p/文書"},
        {u"personal", u"/home/p/文書"},  // value names ignore ASCII case
        {u"NoZero", u"abc"},             // the whole data without a terminator
        {u"Binary", u"AB"},              // any type, up to the first zero
        {u"Empty", u""},
        {u"Missing", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(key.QueryString(c.name)), std::u16string(c.text));
    }
}

TEST_F(SRegistryKeyTest, EmptyKeysMissingKeysAndClosedObjects) {
    SRegistryKey key;
    // One array serves all the listings below. As they append, a length of 0 at the end shows that
    // none of them added a name.
    SObjectArray<SString> names;
    // Not open: nothing listed, nothing read.
    EXPECT_FALSE(key.IsOpen());
    // Listing a closed key counts as success with nothing found, so a caller that must tell this
    // from an empty key has to ask IsOpen.
    EXPECT_EQ(key.EnumerateKeys(names), 0);
    EXPECT_EQ(key.EnumerateValues(names), 0);
    EXPECT_EQ(names.GetLength(), 0u);
    EXPECT_EQ(Text(key.QueryString(u"Personal")), u"");

    // The same empty answers are now expected from a key that is open but has no sub-keys or
    // values.
    ASSERT_EQ(key.Open(Platform::kRegistryCurrentUser, u"Software\\Empty", Platform::kRegistryRead),
              0);
    EXPECT_EQ(key.EnumerateKeys(names), 0);
    EXPECT_EQ(key.EnumerateValues(names), 0);
    EXPECT_EQ(names.GetLength(), 0u);

    // Opening another key closes the first; a failed open leaves it closed.
    ASSERT_EQ(key.Open(Platform::kRegistryCurrentUser, u"Software\\Hollowick\\Shell Folders",
                       Platform::kRegistryRead),
              0);
    // Proves that the second open took effect before the failing one below is tried.
    EXPECT_EQ(Text(key.QueryString(u"NoZero")), u"abc");
    EXPECT_EQ(
        key.Open(Platform::kRegistryCurrentUser, u"Software\\Nothing", Platform::kRegistryRead), 1);
    EXPECT_FALSE(key.IsOpen());
    // The value was readable a moment ago; the failed open must not leave the earlier key in use.
    EXPECT_EQ(Text(key.QueryString(u"NoZero")), u"");
}

}  // namespace
