/*
 * Exercises a file-backed registry at two levels: through key handles, as a program uses it, and
 * through the parser and formatter that turn hive text into a tree of nodes and back. The handle
 * tests put a ScopedRegistryDirectory first, so that their keys land in a folder of their own,
 * named by the environment. They then compare what queries return with the bytes of the hive file,
 * since a change has to reach both. A helper program started through the shell plays the second
 * process where sharing and locking matter. The hive tests mostly work on text in memory and need
 * no folder.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/registry/registry_hive.h"
#include "support/temp_directory.h"

namespace {

using namespace Platform;
using qgx_test::ScopedRegistryDirectory;

// Six levels deep, so creating it in an empty hive also creates five parent keys.
constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";

// Binary mode leaves line ends and byte-order marks as stored. A file that cannot be opened gives
// an empty string, not an error.
std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder is made first because a fresh registry folder does not exist until something is
// written to it, and an ofstream does not create missing folders. Existing contents are replaced.
void WriteFileText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The size counts the terminating zero, which c_str() guarantees: "1.02" is stored as 5 bytes.
// Expected values in the tests therefore end in an explicit zero.
uint32_t SetText(RegistryKey key, const char* name, const std::string& text) {
    return RegistrySetValue(key, name, kRegistryString, text.c_str(),
                            static_cast<uint32_t>(text.size() + 1));
}

// The value's bytes, or "<error N>".
std::string QueryBytes(RegistryKey key, const char* name, uint32_t* type = nullptr) {
    // Asks twice: with no buffer the call only reports the size, then the second call fills a
    // string of that size. A missing value or a bad handle already fails in the first call, and
    // its number ends up in the returned text, so a test can compare errors and data in the same
    // way.
    uint32_t size = 0;
    uint32_t error = RegistryQueryValue(key, name, type, nullptr, &size);
    if (error != kErrorSuccess) {
        return "<error " + std::to_string(error) + ">";
    }
    std::string data(size, '\0');
    error = RegistryQueryValue(key, name, type, data.data(), &size);
    if (error != kErrorSuccess) {
        return "<error " + std::to_string(error) + ">";
    }
    // The second call may report fewer bytes than the first if the value was changed in between.
    // Cutting the string to that size drops the unused zeros at its end.
    data.resize(size);
    return data;
}

// Only the program's path is quoted here. The arguments go to the shell as they are, so callers
// put single quotes around text with backslashes or spaces, as in 'Soft\Q'.
std::string HelperCommand(const std::string& arguments) {
    return std::string("\"") + QGX_REGISTRY_HELPER + "\" " + arguments;
}

TEST(PlatformRegistry, OpeningAMissingKeyFails) {
    ScopedRegistryDirectory registry;
    // Starts out non-zero so that the check for 0 below proves that a failed open clears the
    // handle.
    RegistryKey key = 123;
    EXPECT_EQ(RegistryOpenKey(kRegistryLocalMachine, kUninstallKey, kRegistryRead, &key),
              kErrorFileNotFound);
    EXPECT_EQ(key, 0u);
    // A parent that is neither a root nor an open key is told apart from a missing key, and so is
    // a path that starts with a backslash.
    EXPECT_EQ(RegistryOpenKey(0x1234, "x", kRegistryRead, &key), kErrorInvalidHandle);
    EXPECT_EQ(RegistryOpenKey(kRegistryLocalMachine, "\\SOFTWARE", kRegistryRead, &key),
              kErrorBadPathname);
    // Reading creates nothing.
    EXPECT_FALSE(std::filesystem::exists(registry.Path()));
}

TEST(PlatformRegistry, CreateSetQueryAndTheHiveFile) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    bool created = false;
    ASSERT_EQ(
        RegistryCreateKey(kRegistryLocalMachine, kUninstallKey, kRegistryAllAccess, &key, &created),
        kErrorSuccess);
    EXPECT_TRUE(created);
    EXPECT_EQ(SetText(key, "InstallLocation", "/games/quillmere"), kErrorSuccess);
    EXPECT_EQ(SetText(key, "DisplayVersion", "1.02"), kErrorSuccess);
    uint32_t type = 0;
    // The length is given because a std::string made from a plain literal would stop at the first
    // zero and lose the terminator that is part of the value.
    EXPECT_EQ(QueryBytes(key, "DisplayVersion", &type), std::string("1.02\0", 5));
    EXPECT_EQ(type, kRegistryString);
    // Error 2 is file not found, the code for a missing value as well as for a missing key. Error
    // 6, expected after the close, is an invalid handle.
    EXPECT_EQ(QueryBytes(key, "Missing"), "<error 2>");
    EXPECT_EQ(RegistryCloseKey(key), kErrorSuccess);
    EXPECT_EQ(RegistryCloseKey(key), kErrorInvalidHandle);
    EXPECT_EQ(QueryBytes(key, "DisplayVersion"), "<error 6>");

    // The whole file is compared, which fixes its form: the header, a section for each key on the
    // way down even when it holds no values, values in the order they were set, CR LF line ends
    // and a blank line after each section. The root has no values here and gets no section of its
    // own.
    EXPECT_EQ(
        ReadFileText(registry.HivePath("HKEY_LOCAL_MACHINE")),
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere]"
        "\r\n"
        "\"InstallLocation\"=\"/games/quillmere\"\r\n"
        "\"DisplayVersion\"=\"1.02\"\r\n\r\n");
    // Nothing but the hive and the lock file is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(registry.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no particular order, so the names are sorted before
    // comparing. The dot sorts before the capital H.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".lock", "HKEY_LOCAL_MACHINE.reg"}));
}

TEST(PlatformRegistry, QuerySizesFollowTheValue) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(
        RegistryCreateKey(kRegistryCurrentUser, "Software\\Q", kRegistryAllAccess, &key, nullptr),
        kErrorSuccess);
    const std::string long300(300, 'x');
    ASSERT_EQ(SetText(key, "Long", long300), kErrorSuccess);
    // The value takes 301 bytes, 300 letters and the terminator, so a 256-byte buffer is too
    // small. The call then fails but sets the size to the 301 bytes needed, which lets a caller
    // allocate and try again.
    uint32_t size = 256;
    char small[256];
    EXPECT_EQ(RegistryQueryValue(key, "Long", nullptr, small, &size), kErrorMoreData);
    EXPECT_EQ(size, 301u);
    EXPECT_EQ(QueryBytes(key, "long"), long300 + '\0');
    uint32_t type = 0;
    // With neither a buffer nor a size, the call is a plain question about the type and succeeds.
    // A buffer without a size is refused, because nothing says how much may be written to it.
    EXPECT_EQ(RegistryQueryValue(key, "Long", &type, nullptr, nullptr), kErrorSuccess);
    EXPECT_EQ(type, kRegistryString);
    EXPECT_EQ(RegistryQueryValue(key, "Long", &type, small, nullptr), kErrorInvalidParameter);
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, NamesDifferingOnlyInCaseAreOne) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "Software\\Game", kRegistryAllAccess, &key,
                                nullptr),
              kErrorSuccess);
    RegistryKey same;
    // Set to true beforehand, so that false below shows the call really reported that the key was
    // already there.
    bool created = true;
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "SOFTWARE\\GAME", kRegistryAllAccess, &same,
                                &created),
              kErrorSuccess);
    EXPECT_FALSE(created);
    EXPECT_EQ(SetText(key, "Path", "one"), kErrorSuccess);
    // Written through the second handle and under another spelling, yet it must replace the value
    // set through the first. The query below uses a third spelling.
    EXPECT_EQ(SetText(same, "PATH", "two"), kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "path"), std::string("two\0", 4));
    const std::string hive = ReadFileText(registry.HivePath("HKEY_LOCAL_MACHINE"));
    // One key, one value, spelled as first written.
    EXPECT_NE(hive.find("[HKEY_LOCAL_MACHINE\\Software\\Game]\r\n\"Path\"=\"two\"\r\n"),
              std::string::npos)
        << hive;
    // The spelling used to reopen the key must not show up in the file, neither as a second
    // section nor as a new name for the first.
    EXPECT_EQ(hive.find("GAME"), std::string::npos);
    RegistryCloseKey(key);
    RegistryCloseKey(same);
}

TEST(PlatformRegistry, StringValuesKeepTheirBytes) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "S", kRegistryAllAccess, &key, nullptr),
              kErrorSuccess);
    // A value marked as a string is still just bytes to the caller, who may leave out the
    // terminator, put zeros inside or use text that is not UTF-8. The hive must store each of
    // these so that it comes back with the same length and the same type.
    const std::string cases[] = {
        std::string("abc", 3),     // no terminator
        std::string("abc\0", 4),   // one terminator
        std::string("a\0b\0", 4),  // a zero inside
        std::string("quote \" and back\\slash\0", 24),
        std::string("\xE6\x97\xA5\xE6\x9C\xAC\0", 7),  // UTF-8 text
        std::string("\x82\xA0\0", 3),                  // not UTF-8
        std::string("line\r\nbreak\0", 12),
        std::string(),  // nothing at all
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "v" + std::to_string(i);
        ASSERT_EQ(RegistrySetValue(key, name.c_str(), kRegistryString, cases[i].data(),
                                   static_cast<uint32_t>(cases[i].size())),
                  kErrorSuccess);
    }
    // Through the file: a fresh parse of the hive gives the same bytes.
    RegistryNode root;
    // This parse works from the file alone, so a value that was right in memory but wrongly
    // escaped or encoded on disk would fail below, where each case is checked both through the
    // open key and in the parsed tree.
    EXPECT_TRUE(ParseRegistryHive(ReadFileText(registry.HivePath("HKEY_LOCAL_MACHINE")),
                                  "HKEY_LOCAL_MACHINE", &root));
    RegistryNode* node = root.FindChild("S");
    ASSERT_NE(node, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "v" + std::to_string(i);
        EXPECT_EQ(QueryBytes(key, name.c_str()), cases[i]) << i;
        RegistryValueEntry* value = node->FindValue(name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, kRegistryString);
        EXPECT_EQ(std::string(value->data.begin(), value->data.end()), cases[i]) << i;
    }
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, AHiveWrittenByHandIsRead) {
    ScopedRegistryDirectory registry;
    // The text has what an editor or an export may leave behind: a UTF-8 mark, a comment, a key
    // without sections for its parents, a value continued on a second line, and lines ending in a
    // bare line feed next to others ending in CR LF.
    WriteFileText(registry.HivePath("HKEY_LOCAL_MACHINE"),
                  "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                  "\r\n"
                  "; the game\r\n"
                  "[HKEY_LOCAL_"
                  "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere]\r\n"
                  "\"InstallLocation\"=\"C:\\\\Games\\\\Quillmere\"\r\n"
                  "\"DisplayName\"=\"Quillmere \\\"Deluxe\\\"\"\r\n"
                  "@=\"default\"\r\n"
                  "\"Count\"=dword:0000002a\r\n"
                  "\"Blob\"=hex:01,02,ff,\\\r\n"
                  "  10\r\n"
                  "\"Multi\"=hex(7):61,00,62,00,00\r\n"
                  "\"Empty\"=hex:\r\n"
                  "\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
                  "\"x\"=\"y\"\n");
    RegistryKey key;
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, kUninstallKey, kRegistryRead, &key),
              kErrorSuccess);
    uint32_t type = 0;
    // Backslashes and quotes are escaped in the file and come back single: C:\\Games\\Quillmere is
    // read as 18 characters, and the terminator that the file does not spell out makes it 19
    // bytes.
    EXPECT_EQ(QueryBytes(key, "InstallLocation", &type), std::string("C:\\Games\\Quillmere\0", 19));
    EXPECT_EQ(type, kRegistryString);
    EXPECT_EQ(QueryBytes(key, "displayname"), std::string("Quillmere \"Deluxe\"\0", 19));
    // The @ line is the key's default value, reached with an empty name as well as with a null
    // one.
    EXPECT_EQ(QueryBytes(key, ""), std::string("default\0", 8));
    EXPECT_EQ(QueryBytes(key, nullptr), std::string("default\0", 8));
    // A dword is written as a number but stored with its low byte first, so 0000002a becomes the
    // bytes 2a 00 00 00.
    EXPECT_EQ(QueryBytes(key, "Count", &type), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(type, kRegistryDword);
    // The backslash at the end of the first line joins the indented 10 of the next one to the
    // value, giving four bytes.
    EXPECT_EQ(QueryBytes(key, "Blob", &type), std::string("\x01\x02\xff\x10", 4));
    EXPECT_EQ(type, kRegistryBinary);
    // The number in hex(7) is the value's type, and the listed bytes are taken as they stand:
    // 61,00,62,00,00 gives the five bytes of "a", "b" and the closing zero.
    EXPECT_EQ(QueryBytes(key, "Multi", &type), std::string("a\0b\0\0", 5));
    EXPECT_EQ(type, kRegistryMultiString);
    // No digits after hex: is a valid value of zero bytes. Had the value been missing, the result
    // would be an error text instead.
    EXPECT_EQ(QueryBytes(key, "Empty"), "");
    RegistryCloseKey(key);
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "software\\other", kRegistryRead, &key),
              kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "X"), std::string("y\0", 2));
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, AHiveSavedAsUtf16IsRead) {
    ScopedRegistryDirectory registry;
    const std::string text =
        "Windows Registry Editor Version "
        "5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"N\"=\"\xC3\xA9t\xC3\xA9\"\r\n";
    // UTF-16LE with its byte-order mark (all characters here are below U+0100).
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        unsigned unit = c;
        // Turns a two-byte UTF-8 sequence into one unit. It holds for the lead byte C3 alone,
        // which covers U+00C0 to U+00FF: for C3 A9, A9 & 3F is 29, and C0 | 29 gives E9.
        if (c == 0xC3) {
            unit = 0xC0 | (static_cast<unsigned char>(text[++i]) & 0x3F);
        }
        utf16 += static_cast<char>(unit);
        utf16 += '\0';
    }
    WriteFileText(registry.HivePath("HKEY_CURRENT_USER"), utf16);
    RegistryKey key;
    ASSERT_EQ(RegistryOpenKey(kRegistryCurrentUser, "k", kRegistryRead, &key), kErrorSuccess);
    // Queries give UTF-8 whatever the file's encoding: the three characters come back as five
    // bytes and a terminator.
    EXPECT_EQ(QueryBytes(key, "n"), std::string("\xC3\xA9t\xC3\xA9\0", 6));
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, AHiveWithUnknownLinesIsReadButNotRewritten) {
    ScopedRegistryDirectory registry;
    // Two lines do not belong here: a qword: form the parser does not know, and a section for
    // another root. The line with "Good" is well formed and must still be readable.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\K]\r\n"
        "\"Good\"=\"yes\"\r\n"
        "\"Odd\"=qword:1\r\n"
        "[HKEY_CURRENT_USER\\Elsewhere]\r\n";
    WriteFileText(registry.HivePath("HKEY_LOCAL_MACHINE"), text);
    RegistryKey key;
    ASSERT_EQ(
        RegistryOpenKey(kRegistryLocalMachine, "K", kRegistryQueryValue | kRegistrySetValue, &key),
        kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "Good"), std::string("yes\0", 4));
    // A change rewrites the hive, and a rewrite from the parsed keys would lose the lines that
    // were not understood. So the write is refused even though the key has the right for it, and
    // the file must stay the same byte for byte.
    EXPECT_EQ(SetText(key, "New", "x"), kErrorBadDatabase);
    EXPECT_EQ(ReadFileText(registry.HivePath("HKEY_LOCAL_MACHINE")), text);
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, AChangeThatWouldOutgrowTheHiveFailsAndLeavesItAsItWas) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(
        RegistryCreateKey(kRegistryLocalMachine, kUninstallKey, kRegistryAllAccess, &key, nullptr),
        kErrorSuccess);
    ASSERT_EQ(SetText(key, "InstallLocation", "/games/quillmere"), kErrorSuccess);
    const std::string path = registry.HivePath("HKEY_LOCAL_MACHINE");
    const std::string before = ReadFileText(path);
    // 21 MiB of binary data takes about three bytes of text each.
    const std::vector<uint8_t> big(21u << 20, 0x5A);
    // Each byte becomes two hex digits and a comma, so 21 MiB of data needs more than 63 MiB of
    // text, which is over the limit.
    EXPECT_EQ(RegistrySetValue(key, "Big", kRegistryBinary, big.data(),
                               static_cast<uint32_t>(big.size())),
              kErrorNotEnoughQuota);
    EXPECT_EQ(ReadFileText(path), before);
    // The refused value must not linger in memory either. If it did, this query would find it and
    // the smaller write below would fail as well.
    EXPECT_EQ(QueryBytes(key, "Big"), "<error 2>");
    EXPECT_EQ(QueryBytes(key, "InstallLocation"), std::string("/games/quillmere\0", 17));
    // The hive still takes changes that fit.
    const std::vector<uint8_t> fits(4u << 20, 0x5A);
    // About 12 MiB of text. With the case above, this tests the limit from both sides.
    EXPECT_EQ(RegistrySetValue(key, "Fits", kRegistryBinary, fits.data(),
                               static_cast<uint32_t>(fits.size())),
              kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "Fits").size(), fits.size());
    RegistryCloseKey(key);
}

// The text of a UTF-16 little-endian hive (after its mark) as UTF-8, for
// texts whose characters are all below U+0800.
std::string Utf16ToUtf8(const std::string& bytes) {
    std::string out;
    // Takes two bytes at a time, low byte first; an odd byte at the end is ignored. The mark is
    // not skipped here, so callers cut it off first.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned u =
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            // Two bytes are enough below U+0800. For U+00E9, E9 >> 6 is 3 and gives C3, and E9 &
            // 3F is 29 and gives A9.
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The way back from Utf16ToUtf8, except that it puts the byte-order mark in front. It handles
// sequences of one and two bytes only, and a lead byte must be followed by its second byte,
// because the loop steps over it.
std::string Utf8ToUtf16(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0) {
            // Joins five bits of the lead byte and six of the next: C3 A9 gives 3 << 6 | 29, which
            // is E9, written below as E9 00.
            c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
        }
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST(PlatformRegistry, RewritesKeepCommentsAndTheByteOrderMark) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; written by the installer\r\n"
        "[HKEY_LOCAL_MACHINE\\K]\r\n"
        "  ; the folder, set by hand\r\n"
        "\"Folder\"=\"/g\xC3\xA9\"\r\n\r\n"
        "; last line\r\n";
    struct Case {
        const char* name;
        std::string file;  // as stored
        std::string mark;  // what the rewritten file begins with
    };
    // Each expected beginning runs on into the header's "W", so it also catches a mark that was
    // added to the plain file, doubled, or followed by text in another encoding.
    const Case cases[] = {
        {"plain", text, "Wi"},
        {"utf-8 mark", "\xEF\xBB\xBF" + text, "\xEF\xBB\xBFWi"},
        {"utf-16", Utf8ToUtf16(text), std::string("\xFF\xFEW\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each form, so that no case reads the hive left by the one before.
        ScopedRegistryDirectory registry;
        const std::string path = registry.HivePath("HKEY_LOCAL_MACHINE");
        WriteFileText(path, c.file);
        RegistryKey key;
        ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "K", kRegistryAllAccess, &key),
                  kErrorSuccess);
        // Adding one value is enough to have the whole file written again, comments included.
        ASSERT_EQ(SetText(key, "Version", "1.02"), kErrorSuccess);
        RegistryCloseKey(key);
        std::string stored = ReadFileText(path);
        ASSERT_EQ(stored.substr(0, c.mark.size()), c.mark);
        if (c.mark[0] == '\xFF') {
            stored = Utf16ToUtf8(stored.substr(2));
        }
        // A comment belongs to the line below it, so finding the text alone is not enough: it must
        // still stand directly above its key or value, and with its indentation.
        EXPECT_NE(stored.find("; written by the installer\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"),
                  std::string::npos)
            << stored;
        EXPECT_NE(stored.find("  ; the folder, set by hand\r\n\"Folder\"=\"/g\xC3\xA9\"\r\n"),
                  std::string::npos)
            << stored;
        EXPECT_NE(stored.find("\"Version\"=\"1.02\"\r\n"), std::string::npos) << stored;
        EXPECT_NE(stored.find("; last line\r\n"), std::string::npos) << stored;
        // And the hive reads back as written.
        ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "K", kRegistryRead, &key), kErrorSuccess);
        EXPECT_EQ(QueryBytes(key, "Folder"), std::string("/g\xC3\xA9\0", 5));
        RegistryCloseKey(key);
    }
}

TEST(PlatformRegistry, RightsAreThoseTheKeyWasOpenedWith) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    // Creating a key gives no more than the rights asked for. This handle may set values, but
    // reading back its own value fails with error 5, access denied.
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "R", kRegistrySetValue, &key, nullptr),
              kErrorSuccess);
    EXPECT_EQ(SetText(key, "v", "1"), kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "v"), "<error 5>");
    RegistryCloseKey(key);
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "R", kRegistryRead, &key), kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "v"), std::string("1\0", 2));
    // The reverse case: a key opened for reading refuses to set and to delete values. The failed
    // set comes first, while the value is still there to be changed.
    EXPECT_EQ(SetText(key, "v", "2"), kErrorAccessDenied);
    EXPECT_EQ(RegistryDeleteValue(key, "v"), kErrorAccessDenied);
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, ChangingRightsOnAHiveThatCannotBeWrittenAreRefused) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "Locked", kRegistryAllAccess, &key, nullptr),
              kErrorSuccess);
    ASSERT_EQ(SetText(key, "InstallLocation", "/opt/q"), kErrorSuccess);
    RegistryCloseKey(key);
    // A hive without write permission is read-only, whoever runs.
    RegistryKey writer;
    // Opened while the file can still be written, so the handle holds a right that the file no
    // longer grants afterwards.
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "Locked", kRegistrySetValue, &writer),
              kErrorSuccess);
    // By default this call replaces the permissions, so naming owner_read alone removes the write
    // bits.
    std::filesystem::permissions(registry.HivePath("HKEY_LOCAL_MACHINE"),
                                 std::filesystem::perms::owner_read);
    // The refusal comes at the open, before any change is tried, if the rights asked for include
    // changing ones. Asking to read only still works.
    EXPECT_EQ(RegistryOpenKey(kRegistryLocalMachine, "Locked", kRegistryAllAccess, &key),
              kErrorAccessDenied);
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "Locked", kRegistryRead, &key), kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "InstallLocation"), std::string("/opt/q\0", 7));
    // A key opened for writing before is refused too.
    EXPECT_EQ(SetText(writer, "InstallLocation", "/elsewhere"), kErrorAccessDenied);
    EXPECT_EQ(QueryBytes(key, "InstallLocation"), std::string("/opt/q\0", 7));
    RegistryCloseKey(key);
    RegistryCloseKey(writer);
}

TEST(PlatformRegistry, DeletedKeysAndValues) {
    ScopedRegistryDirectory registry;
    RegistryKey parent;
    // One call creates both A and B. C is then created relative to the open handle, not to a root.
    ASSERT_EQ(RegistryCreateKey(kRegistryCurrentUser, "A\\B", kRegistryAllAccess, &parent, nullptr),
              kErrorSuccess);
    RegistryKey child;
    ASSERT_EQ(RegistryCreateKey(parent, "C", kRegistryAllAccess, &child, nullptr), kErrorSuccess);
    EXPECT_EQ(SetText(child, "v", "1"), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteValue(child, "V"), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteValue(child, "V"), kErrorFileNotFound);
    // Only a key without sub-keys can be deleted. A still holds B, so nothing is removed.
    EXPECT_EQ(RegistryDeleteKey(kRegistryCurrentUser, "A"), kErrorAccessDenied);  // has sub-keys
    EXPECT_EQ(RegistryDeleteKey(parent, "c"), kErrorSuccess);
    // The handle outlives its key: it reports a deleted key, error 1018, instead of an invalid
    // handle, and still has to be closed. Another delete by name finds nothing.
    EXPECT_EQ(SetText(child, "v", "1"), kErrorKeyDeleted);
    EXPECT_EQ(QueryBytes(child, "v"), "<error 1018>");
    EXPECT_EQ(RegistryDeleteKey(parent, "C"), kErrorFileNotFound);
    RegistryCloseKey(child);
    RegistryCloseKey(parent);
}

TEST(PlatformRegistry, AValueWrittenByOneProcessIsReadByAnother) {
    ScopedRegistryDirectory registry;
    // The helper gets the registry folder through the environment it inherits. A result of 0 means
    // that it ran and exited with 0; its other exit codes tell which step failed.
    ASSERT_EQ(std::system(HelperCommand("write 'Soft\\Q' Name 1").c_str()), 0);
    RegistryKey key;
    ASSERT_EQ(
        RegistryOpenKey(kRegistryLocalMachine, "soft\\q", kRegistryRead | kRegistrySetValue, &key),
        kErrorSuccess);
    EXPECT_EQ(QueryBytes(key, "Name0"), std::string("v0\0", 3));
    EXPECT_EQ(SetText(key, "Back", "from the test"), kErrorSuccess);
    EXPECT_EQ(std::system(HelperCommand("read 'Soft\\Q' back 'from the test'").c_str()), 0);
    // The other process changes a value this one has read: the next read sees it.
    ASSERT_EQ(std::system(HelperCommand("write 'Soft\\Q' Name 2").c_str()), 0);
    // The key has stayed open since before the helper's second run, so an answer taken from what
    // was loaded earlier would miss Name1.
    EXPECT_EQ(QueryBytes(key, "Name1"), std::string("v1\0", 3));
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, TwoProcessesWritingAtOnceKeepBoth) {
    ScopedRegistryDirectory registry;
    constexpr int kCount = 25;
    // Both helpers run in the background, and each is waited for by its own process number.
    // Waiting for a named process returns its exit code, so a failure of either one makes the
    // whole command fail, which a bare wait would hide.
    const std::string command = HelperCommand("write Race A " + std::to_string(kCount)) +
                                " & a=$!; " +
                                HelperCommand("write Race B " + std::to_string(kCount)) +
                                " & b=$!; " + "wait $a && wait $b";
    ASSERT_EQ(std::system(command.c_str()), 0);
    RegistryKey key;
    ASSERT_EQ(RegistryOpenKey(kRegistryLocalMachine, "Race", kRegistryRead, &key), kErrorSuccess);
    // Every write replaces the whole file. Without a lock held from reading to writing, one
    // process could put back a hive that lacks the other's latest value, and some of the 50 values
    // would be missing here.
    for (int i = 0; i < kCount; ++i) {
        const std::string expected = "v" + std::to_string(i) + '\0';
        EXPECT_EQ(QueryBytes(key, ("A" + std::to_string(i)).c_str()), expected);
        EXPECT_EQ(QueryBytes(key, ("B" + std::to_string(i)).c_str()), expected);
    }
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, LeftoversOfAnInterruptedWriteAreHarmless) {
    ScopedRegistryDirectory registry;
    RegistryKey key;
    ASSERT_EQ(RegistryCreateKey(kRegistryLocalMachine, "K", kRegistryAllAccess, &key, nullptr),
              kErrorSuccess);
    ASSERT_EQ(SetText(key, "v", "before"), kErrorSuccess);
    // A writer that died between writing its new hive and renaming it.
    WriteFileText(registry.HivePath("HKEY_LOCAL_MACHINE") + ".tmp-99999-1",
                  "Windows Registry Editor Ver");
    EXPECT_EQ(QueryBytes(key, "v"), std::string("before\0", 7));
    EXPECT_EQ(SetText(key, "v", "after"), kErrorSuccess);
    RegistryNode root;
    // Parses the file itself, to show that the new text reached the disk whole and not only the
    // open key.
    EXPECT_TRUE(ParseRegistryHive(ReadFileText(registry.HivePath("HKEY_LOCAL_MACHINE")),
                                  "HKEY_LOCAL_MACHINE", &root));
    ASSERT_NE(root.FindChild("K"), nullptr);
    ASSERT_NE(root.FindChild("K")->FindValue("v"), nullptr);
    EXPECT_EQ(root.FindChild("K")->FindValue("v")->data,
              (std::vector<uint8_t>{'a', 'f', 't', 'e', 'r', 0}));
    RegistryCloseKey(key);
}

TEST(PlatformRegistry, TheFolderComesFromTheEnvironment) {
    ScopedRegistryDirectory registry;
    EXPECT_EQ(RegistryDirectory(), registry.Path());
    const std::string old = registry.Path();
    const char* oldHome = std::getenv("HOME");
    // Copied into strings because the pointers from getenv may no longer be valid once the
    // variables are changed below.
    const std::string home = oldHome != nullptr ? oldHome : "";
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string config = oldConfig != nullptr ? oldConfig : "";
    // Removes the first choice to reach the next ones: XDG_CONFIG_HOME is asked before HOME.
    unsetenv("QGX_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    EXPECT_EQ(RegistryDirectory(), "/xdg/config/qgx/registry");
    // An empty XDG_CONFIG_HOME counts as not set, so the folder moves to .config under HOME.
    setenv("XDG_CONFIG_HOME", "", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(RegistryDirectory(), "/home/someone/.config/qgx/registry");
    // The variables belong to the whole process, so they are put back for the tests that follow.
    // One that was not set before is removed again, since an empty value is not the same as none.
    setenv("QGX_REGISTRY_DIR", old.c_str(), 1);
    if (oldHome != nullptr) {
        setenv("HOME", home.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    if (oldConfig != nullptr) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(PlatformRegistryHive, FormatsValuesOfEveryKind) {
    RegistryNode root;
    root.SetValue("", kRegistryString, {'r', 0});
    // The bracket in the name tests where a section line ends: it must be at the last bracket, or
    // [HKEY_USERS\Key]\Empty] would be read as the key "Key" with stray text behind it.
    RegistryNode* key = root.AddChild("Key]");
    // Low byte first, so these four bytes are written as dword:12345678.
    key->SetValue("dw", kRegistryDword, {0x78, 0x56, 0x34, 0x12});
    // Thirty bytes do not fit on one line: 23 of them, with the name and the backslash, fill 80
    // characters, and the other seven go on an indented line.
    key->SetValue("bin", kRegistryBinary, std::vector<uint8_t>(30, 0xAB));
    key->SetValue("exp", kRegistryExpandString, {'%', 0});
    key->SetValue("q\"n", kRegistryQword, {1, 0, 0, 0, 0, 0, 0, 0});
    key->AddChild("Empty");
    const std::string text = FormatRegistryHive(root, "HKEY_USERS");
    EXPECT_EQ(
        text,
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_USERS]\r\n@=\"r\"\r\n\r\n"
        "[HKEY_USERS\\Key]]\r\n"
        "\"dw\"=dword:12345678\r\n"
        "\"bin\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\r\n"
        "  ab,ab,ab,ab,ab,ab,ab\r\n"
        "\"exp\"=hex(2):25,00\r\n"
        "\"q\\\"n\"=hex(b):01,00,00,00,00,00,00,00\r\n\r\n"
        "[HKEY_USERS\\Key]\\Empty]\r\n\r\n");
    RegistryNode back;
    EXPECT_TRUE(ParseRegistryHive(text, "HKEY_USERS", &back));
    // Formatting the parsed tree again must give the same text, which shows that names, types,
    // data and order all survived, without comparing them one by one.
    EXPECT_EQ(FormatRegistryHive(back, "HKEY_USERS"), text);
}

TEST(PlatformRegistryHive, ImportStyleDeletionsAndShortRootNames) {
    RegistryNode root;
    // Lines work from top to bottom as in an import: "v"=- removes the value set two lines above,
    // and a section with a minus sign removes the key just created. HKLM stands for the full root
    // name, and REGEDIT4 is accepted as a header.
    EXPECT_TRUE(
        ParseRegistryHive("REGEDIT4\n[HKLM\\A\\B]\n\"v\"=\"1\"\n\"w\"=\"2\"\n\"v\"=-\n"
                          "[HKEY_LOCAL_MACHINE\\C]\n[-HKEY_LOCAL_MACHINE\\C]\n",
                          "HKEY_LOCAL_MACHINE", &root));
    // Checks the first step before taking the second, so a parse that made no A fails the
    // assertion below instead of following a null pointer.
    RegistryNode* b = root.FindChild("a") ? root.FindChild("a")->FindChild("b") : nullptr;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->FindValue("v"), nullptr);
    EXPECT_NE(b->FindValue("W"), nullptr);
    EXPECT_EQ(root.FindChild("C"), nullptr);
}

TEST(PlatformRegistryHive, KeysNestAtMost512Deep) {
    std::string path;
    // Each name brings its own backslash, so the path can follow the root's name directly. Calls
    // that take a path below a root need it without the first backslash, hence substr(1) further
    // down.
    for (int i = 0; i < 512; ++i) {
        path += "\\k";
    }
    RegistryNode root;
    EXPECT_TRUE(ParseRegistryHive("REGEDIT4\n[HKEY_USERS" + path + "]\n", "HKEY_USERS", &root));
    RegistryNode deeper;
    EXPECT_FALSE(
        ParseRegistryHive("REGEDIT4\n[HKEY_USERS" + path + "\\k]\n", "HKEY_USERS", &deeper));

    ScopedRegistryDirectory registry;
    RegistryKey key;
    // The same limit holds for keys made through a handle: 513 levels are refused and 512
    // accepted. Otherwise a key could be created that the parser would reject when the hive is
    // next read.
    EXPECT_EQ(RegistryCreateKey(kRegistryUsers, (path.substr(1) + "\\k").c_str(),
                                kRegistryAllAccess, &key, nullptr),
              kErrorInvalidParameter);
    ASSERT_EQ(RegistryCreateKey(kRegistryUsers, path.substr(1).c_str(), kRegistryAllAccess, &key,
                                nullptr),
              kErrorSuccess);
    RegistryCloseKey(key);
}

// Looking a key or value up does not walk its siblings: a hive of 100,000
// sibling keys and one of 100,000 values in one key load in moments (each
// took minutes when every line searched all the siblings before it).
TEST(PlatformRegistryHive, ManySiblingsLoadInLinearTime) {
    // No time is measured, so a return to slow lookups shows as a very long run, not as a failed
    // check.
    constexpr int kCount = 100000;
    std::string keys = "REGEDIT4\n";
    std::string values = "REGEDIT4\n[HKEY_USERS\\Many]\n";
    for (int i = 0; i < kCount; ++i) {
        keys += "[HKEY_USERS\\Key" + std::to_string(i) + "]\n";
        values += "\"Value" + std::to_string(i) + "\"=dword:00000001\n";
    }
    RegistryNode keyRoot;
    ASSERT_TRUE(ParseRegistryHive(keys, "HKEY_USERS", &keyRoot));
    EXPECT_EQ(keyRoot.children.size(), static_cast<size_t>(kCount));
    // Looked up in another case than stored, so the fast path has to ignore case as well.
    EXPECT_NE(keyRoot.FindChild("KEY12345"), nullptr);
    RegistryNode valueRoot;
    ASSERT_TRUE(ParseRegistryHive(values, "HKEY_USERS", &valueRoot));
    ASSERT_NE(valueRoot.FindChild("many"), nullptr);
    EXPECT_EQ(valueRoot.FindChild("many")->values.size(), static_cast<size_t>(kCount));
    EXPECT_NE(valueRoot.FindChild("many")->FindValue("value99999"), nullptr);
}

TEST(PlatformRegistryHive, TheIndexFollowsRemovals) {
    RegistryNode root;
    // Children and values get the same names, so a removal among the values that touched the
    // children, or the other way round, would show.
    for (const char* name : {"a", "B", "c"}) {
        root.AddChild(name);
        root.SetValue(name, kRegistryDword, {1, 0, 0, 0});
    }
    // Removing the first value moves "B" and "c" up one place. Lookups that still used the old
    // positions would miss them or return the wrong one, which is why the names are compared
    // below.
    EXPECT_TRUE(root.RemoveValue("A"));
    EXPECT_FALSE(root.RemoveValue("a"));
    ASSERT_NE(root.FindValue("C"), nullptr);
    EXPECT_EQ(root.FindValue("C")->name, "c");
    EXPECT_EQ(root.FindValue("b")->name, "B");
    // Here the middle child goes, so the one before it keeps its place and the one after it moves.
    EXPECT_TRUE(root.RemoveChild("b"));
    EXPECT_EQ(root.FindChild("B"), nullptr);
    ASSERT_NE(root.FindChild("C"), nullptr);
    EXPECT_EQ(root.FindChild("C")->name, "c");
    ASSERT_EQ(root.children.size(), 2u);
}

TEST(PlatformRegistryHive, CommentsAndFormRoundTrip) {
    // Comments go to whatever follows them: the first one to key A, although it stands above the
    // header, the second to the value, and the last, with nothing after it, to the root's trailing
    // comments.
    const std::string text =
        "; before the header\r\n"
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_USERS\\A]\r\n"
        "; about v\r\n"
        "\"v\"=dword:00000001\r\n\r\n"
        ";end\r\n";
    for (RegistryHiveEncoding form :
         {RegistryHiveEncoding::kUtf8, RegistryHiveEncoding::kUtf8WithMark,
          RegistryHiveEncoding::kUtf16WithMark}) {
        RegistryNode root;
        ASSERT_TRUE(ParseRegistryHive(text, "HKEY_USERS", &root));
        const std::string formatted = FormatRegistryHive(root, "HKEY_USERS", form);
        RegistryNode back;
        RegistryHiveEncoding read = RegistryHiveEncoding::kUtf8;
        ASSERT_TRUE(ParseRegistryHive(formatted, "HKEY_USERS", &back, &read));
        EXPECT_EQ(read, form);
        // Compared with the first formatted text, not with the input: the comment above the header
        // now belongs to key A and moves down to it.
        EXPECT_EQ(FormatRegistryHive(back, "HKEY_USERS", form), formatted);
        ASSERT_NE(back.FindChild("a"), nullptr);
        EXPECT_EQ(back.FindChild("a")->comments, std::vector<std::string>{"; before the header"});
        EXPECT_EQ(back.FindChild("a")->FindValue("v")->comments,
                  std::vector<std::string>{"; about v"});
        EXPECT_EQ(back.trailingComments, std::vector<std::string>{";end"});
    }
}

TEST(PlatformRegistryHive, MalformedTextIsReportedAndSurvived) {
    // Each text has one kind of fault, such as a bracket or quote that is not closed, a
    // continuation with no next line, nine digits in a dword, an empty key name between two
    // backslashes, or a type that is no number. The parser must return false for each and not run
    // past the end.
    const char* texts[] = {
        "not a hive",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K\n",
        "Windows Registry Editor Version 5.00\n\"v\"=\"outside a key\"\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"unterminated\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=hex:1,2,xyz\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=hex:01,\\\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:123456789\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\\\K]\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=hex(zz):00\n",
    };
    for (const char* text : texts) {
        RegistryNode root;
        EXPECT_FALSE(ParseRegistryHive(text, "HKEY_LOCAL_MACHINE", &root)) << text;
    }
}

TEST(PlatformRegistry, ListingGivesSubKeysAndValuesInHiveOrder) {
    ScopedRegistryDirectory registry;
    RegistryKey key = 0;
    ASSERT_EQ(RegistryCreateKey(kRegistryCurrentUser, "Software\\Lister", kRegistryAllAccess, &key,
                                nullptr),
              kErrorSuccess);
    // Neither sorted nor in one case, so a listing in alphabetical order would not pass for one in
    // the order of creation.
    for (const char* name : {"Beta", "alpha", "Gamma"}) {
        RegistryKey child = 0;
        ASSERT_EQ(RegistryCreateKey(key, name, kRegistryAllAccess, &child, nullptr), kErrorSuccess);
        RegistryCloseKey(child);
    }
    ASSERT_EQ(SetText(key, "Second", "2"), kErrorSuccess);
    // The default value is set second to show that it gets no special place: it is listed where it
    // was added, under an empty name.
    ASSERT_EQ(SetText(key, "", "default"), kErrorSuccess);

    std::vector<std::string> keys;
    std::string name;
    uint32_t error;
    // The index counts up from 0 until a call fails. The check after the loop makes sure it ended
    // because the items ran out and not through some other error.
    for (uint32_t i = 0; (error = RegistryEnumKey(key, i, &name)) == kErrorSuccess; ++i) {
        keys.push_back(name);
    }
    EXPECT_EQ(error, kErrorNoMoreItems);
    EXPECT_EQ(keys, (std::vector<std::string>{"Beta", "alpha", "Gamma"}));
    std::vector<std::string> values;
    for (uint32_t i = 0; (error = RegistryEnumValue(key, i, &name)) == kErrorSuccess; ++i) {
        values.push_back(name);
    }
    EXPECT_EQ(error, kErrorNoMoreItems);
    EXPECT_EQ(values, (std::vector<std::string>{"Second", ""}));

    // Rights: listing keys needs the enumerate right, listing values the
    // query right; a closed handle is invalid.
    RegistryKey queryOnly = 0;
    ASSERT_EQ(
        RegistryOpenKey(kRegistryCurrentUser, "Software\\Lister", kRegistryQueryValue, &queryOnly),
        kErrorSuccess);
    EXPECT_EQ(RegistryEnumKey(queryOnly, 0, &name), kErrorAccessDenied);
    EXPECT_EQ(RegistryEnumValue(queryOnly, 0, &name), kErrorSuccess);
    RegistryCloseKey(queryOnly);
    RegistryCloseKey(key);
    EXPECT_EQ(RegistryEnumKey(key, 0, &name), kErrorInvalidHandle);
}

}  // namespace
