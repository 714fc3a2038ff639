/*
 * Tests ERegistryKey, a holder for one open registry key that reads and writes text values.
 * PutValue and StoredBytes go around the class to the platform functions, so that exact bytes,
 * terminators included, can be prepared and checked. Open and SetString answer 0 for success and 1
 * for failure, whereas GetString shows a failure by returning the caller's default. A test creates
 * its ScopedRegistryDirectory before it touches a key, and keeps it until the holders declared
 * after it are gone.
 */
#include "common/base/vsl_registry_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/error_code.h"
#include "platform/registry/registry.h"
#include "support/temp_directory.h"

namespace {

using qgx_test::ScopedRegistryDirectory;

constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";

// Makes the key and gives it a value with exactly these bytes.
void PutValue(const char* subKey, const char* name, uint32_t type, const std::string& bytes) {
    Platform::RegistryKey key;
    ASSERT_EQ(Platform::RegistryCreateKey(Platform::kRegistryLocalMachine, subKey,
                                          Platform::kRegistryAllAccess, &key, nullptr),
              Platform::kErrorSuccess);
    ASSERT_EQ(Platform::RegistrySetValue(key, name, type, bytes.data(),
                                         static_cast<uint32_t>(bytes.size())),
              Platform::kErrorSuccess);
    Platform::RegistryCloseKey(key);
}

// Absence comes back as a marker text and not as a test failure, so a caller can also check that
// nothing was stored. Values have to fit into 64 bytes.
std::string StoredBytes(const char* subKey, const char* name, uint32_t* type) {
    Platform::RegistryKey key;
    if (Platform::RegistryOpenKey(Platform::kRegistryLocalMachine, subKey, Platform::kRegistryRead,
                                  &key) != Platform::kErrorSuccess) {
        return "<no key>";
    }
    char buffer[64];
    uint32_t size = sizeof buffer;
    uint32_t error = Platform::RegistryQueryValue(key, name, type, buffer, &size);
    Platform::RegistryCloseKey(key);
    return error == Platform::kErrorSuccess ? std::string(buffer, size) : "<no value>";
}

// Takes the stored length instead of stopping at the first null byte, so a terminator wrongly
// counted into the text would show up.
std::string Text(const EString& str) {
    return std::string(str.GetText(), str.GetLength());
}

TEST(ERegistryKey, OpeningAMissingKeyFailsAndLeavesItClosed) {
    ScopedRegistryDirectory registry;
    ERegistryKey key;
    EXPECT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead), 1);
    EXPECT_FALSE(key.IsOpen());
    // Reading through a closed holder is allowed and gives the default.
    EXPECT_EQ(Text(key.GetString("InstallLocation", "")), "");
    EXPECT_STREQ(key.GetRuntimeClass()->m_pszClassName, "ERegistryKey");
}

TEST(ERegistryKey, ReadsStringValues) {
    ScopedRegistryDirectory registry;
    // Longer than a 256-byte buffer, to show that the text is not cut at such a size.
    const std::string long300(300, 'q');
    // The length is spelled out because building a std::string from the literal alone would stop
    // at the null byte: 16 characters and the terminator make 17.
    PutValue(kUninstallKey, "InstallLocation", Platform::kRegistryString,
             std::string("/games/quillmere\0", 17));
    PutValue(kUninstallKey, "Long", Platform::kRegistryString, long300 + '\0');
    // Stored without a null byte, so the reader has to find the end from the size of the value.
    PutValue(kUninstallKey, "Bare", Platform::kRegistryString, "no terminator");
    // The value has 13 bytes with a null after the fifth; reading ends there and gives "first".
    PutValue(kUninstallKey, "Inner", Platform::kRegistryString, std::string("first\0second\0", 13));
    PutValue(kUninstallKey, "Number", Platform::kRegistryDword, std::string("AB\0\0", 4));
    PutValue(kUninstallKey, "Empty", Platform::kRegistryString, "");

    ERegistryKey key;
    ASSERT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead), 0);
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(Text(key.GetString("InstallLocation", "")), "/games/quillmere");
    // Value names match whatever their case.
    EXPECT_EQ(Text(key.GetString("installlocation", "")), "/games/quillmere");
    EXPECT_EQ(Text(key.GetString("Long", "")), long300);
    EXPECT_EQ(Text(key.GetString("Bare", "")), "no terminator");
    EXPECT_EQ(Text(key.GetString("Inner", "")), "first");
    EXPECT_EQ(Text(key.GetString("Number", "")), "AB");  // the type is not checked
    // A value of zero bytes still counts as found, so the default "x" is not used.
    EXPECT_EQ(Text(key.GetString("Empty", "x")), "");
    EXPECT_EQ(Text(key.GetString("Missing", "fallback")), "fallback");
    const EString empty = key.GetString("Missing", "");
    EXPECT_EQ(empty.GetLength(), 0u);
    // A null default is accepted and becomes an empty string.
    EXPECT_EQ(key.GetString("Missing", nullptr).GetLength(), 0u);
}

TEST(ERegistryKey, SetStringStoresTheTextWithItsTerminator) {
    ScopedRegistryDirectory registry;
    PutValue(kUninstallKey, "InstallLocation", Platform::kRegistryString, std::string("/g\0", 3));
    ERegistryKey key;
    // The right to set values is enough for writing; no reading right is asked for.
    ASSERT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistrySetValue),
              0);
    EXPECT_EQ(key.SetString("DisplayVersion", "1.02"), 0);
    uint32_t type = 0;
    // Four characters and the terminator make 5 bytes, which GetString would not reveal.
    EXPECT_EQ(StoredBytes(kUninstallKey, "DisplayVersion", &type), std::string("1.02\0", 5));
    EXPECT_EQ(type, Platform::kRegistryString);
    EXPECT_EQ(key.SetString("Empty", ""), 0);
    // Even an empty text stores one byte, its terminator, so it differs from a value of no bytes.
    EXPECT_EQ(StoredBytes(kUninstallKey, "Empty", &type), std::string("\0", 1));
}

TEST(ERegistryKey, SetStringOnAKeyThatIsNotOpenFails) {
    ScopedRegistryDirectory registry;
    PutValue(kUninstallKey, "InstallLocation", Platform::kRegistryString, std::string("/g\0", 3));
    ERegistryKey key;
    // This holder was not opened at all; the later cases cover one that was closed and one whose
    // reopening failed.
    EXPECT_EQ(key.SetString("DisplayVersion", "1.02"), 1);
    ASSERT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistrySetValue),
              0);
    key.Close();
    EXPECT_FALSE(key.IsOpen());
    // Another key is opened meanwhile; the closed holder must not reach it.
    ERegistryKey other;
    // A handle kept after Close could match the one just opened here, and the write would then
    // land through it.
    ASSERT_EQ(
        other.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryAllAccess),
        0);
    EXPECT_EQ(key.SetString("DisplayVersion", "1.02"), 1);
    // A failed open closes what was open before.
    ASSERT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistrySetValue),
              0);
    EXPECT_EQ(
        key.Open(Platform::kRegistryLocalMachine, "SOFTWARE\\Missing", Platform::kRegistrySetValue),
        1);
    EXPECT_EQ(key.SetString("DisplayVersion", "1.02"), 1);
    uint32_t type;
    // None of the refused writes above left anything behind.
    EXPECT_EQ(StoredBytes(kUninstallKey, "DisplayVersion", &type), "<no value>");
}

TEST(ERegistryKey, KeysHaveTheRightsTheyWereOpenedWith) {
    ScopedRegistryDirectory registry;
    PutValue(kUninstallKey, "InstallLocation", Platform::kRegistryString, std::string("/g\0", 3));
    ERegistryKey reader;
    ASSERT_EQ(reader.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead),
              0);
    // The value could be written by a holder with the right to do so, as below; the refusal comes
    // from how this key was opened.
    EXPECT_EQ(reader.SetString("DisplayVersion", "1.02"), 1);
    ERegistryKey writer;
    ASSERT_EQ(
        writer.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistrySetValue),
        0);
    // Without the reading right an existing value looks like a missing one, and the default comes
    // back.
    EXPECT_EQ(Text(writer.GetString("InstallLocation", "default")), "default");
    EXPECT_EQ(writer.SetString("DisplayVersion", "1.02"), 0);
    // The reader was opened before the write and still sees the new value.
    EXPECT_EQ(Text(reader.GetString("DisplayVersion", "")), "1.02");

    // On a hive this process may not change, only reading keys open.
    std::filesystem::permissions(registry.HivePath("HKEY_LOCAL_MACHINE"),
                                 std::filesystem::perms::owner_read);
    ERegistryKey everything;
    // Full access is refused as a whole and not reduced to the reading part.
    EXPECT_EQ(everything.Open(Platform::kRegistryLocalMachine, kUninstallKey,
                              Platform::kRegistryAllAccess),
              1);
    // The holder is still open from above; Open may be called again without a Close in between.
    ASSERT_EQ(reader.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead),
              0);
    EXPECT_EQ(Text(reader.GetString("InstallLocation", "")), "/g");
}

TEST(ERegistryKey, TheUpdaterFlow) {
    ScopedRegistryDirectory registry;
    PutValue(kUninstallKey, "InstallLocation", Platform::kRegistryString,
             std::string("/home/me/Quillmere\0", 19));
    {
        // The inner scopes end one holder before the next opens, so reading the folder and writing
        // the version use separate openings, with just the right that the step needs.
        ERegistryKey key;
        ASSERT_EQ(key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead),
                  0);
        EXPECT_EQ(Text(key.GetString("InstallLocation", "")), "/home/me/Quillmere");
    }
    {
        ERegistryKey key;
        ASSERT_EQ(
            key.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistrySetValue),
            0);
        EXPECT_EQ(key.SetString("DisplayVersion", "1.02"), 0);
    }
    ERegistryKey check;
    ASSERT_EQ(check.Open(Platform::kRegistryLocalMachine, kUninstallKey, Platform::kRegistryRead),
              0);
    EXPECT_EQ(Text(check.GetString("DisplayVersion", "")), "1.02");
    // Writing one value leaves its neighbour in the same key as it was.
    EXPECT_EQ(Text(check.GetString("InstallLocation", "")), "/home/me/Quillmere");
}

}  // namespace
