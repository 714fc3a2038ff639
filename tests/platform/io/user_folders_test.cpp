/*
 * Tests how per-user folder paths are found, first from a text passed in directly, then from a
 * temporary home directory reached through environment variables, and last from the system's user
 * database. The first test needs no files. The second must write its settings file and set the
 * variables before it asks for a folder, since the answers depend on both.
 */
#include "platform/io/user_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error_code.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using namespace Platform;
using qgx_test::ScopedEnvironmentVariable;

TEST(UserFoldersTest, ReadsTheUserDirsText) {
    // One line per rule: a comment, leading blanks with escaped quotes and a carriage return, a
    // trailing slash, a repeated key, a relative path, and $HOME alone. $HOMEWORK shows that the
    // prefix counts only as a whole name: it must not be read as /home/u followed by WORK.
    const std::string text =
        "# comment\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"\r\n"
        "XDG_MUSIC_DIR=\"/srv/music/\"\n"
        "XDG_MUSIC_DIR=\"/srv/later\"\n"
        "XDG_VIDEOS_DIR=relative/path\n"
        "XDG_PICTURES_DIR=\"$HOMEWORK\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME\"\n";
    struct Case {
        const char* m_key;
        bool m_found;
        const char* m_value;
    };
    const Case cases[] = {
        {"XDG_DESKTOP_DIR", true, "/home/u/Desktop"},
        {"XDG_DOCUMENTS_DIR", true, "/home/u/My \"Docs\""},
        {"XDG_MUSIC_DIR", true, "/srv/later"},  // the last line wins
        {"XDG_VIDEOS_DIR", false, ""},          // neither absolute nor under $HOME
        {"XDG_PICTURES_DIR", false, ""},
        {"XDG_TEMPLATES_DIR", true, "/home/u"},
        {"XDG_DOWNLOAD_DIR", false, ""},
    };
    for (const Case& c : cases) {
        std::string value;
        EXPECT_EQ(FindUserDirsValue(text, c.m_key, "/home/u", &value), c.m_found) << c.m_key;
        // The value is compared only on success, so what a failed lookup leaves in it is not fixed
        // by this test.
        if (c.m_found) {
            EXPECT_EQ(value, c.m_value);
        }
    }
}

TEST(UserFoldersTest, FollowsTheEnvironment) {
    qgx_test::TempDirectory dir;
    const std::string home = dir / "home";
    std::filesystem::create_directories(home + "/.config");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any lookup reads the file.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder/\"\n";
    ScopedEnvironmentVariable envHome("HOME", home.c_str());
    ScopedEnvironmentVariable envConfig("XDG_CONFIG_HOME", nullptr);
    // Not absolute: ignored.
    ScopedEnvironmentVariable envData("XDG_DATA_HOME", "relative");
    ScopedEnvironmentVariable envDirs("XDG_DATA_DIRS", nullptr);
    struct Case {
        UserFolder m_folder;
        std::string m_path;
    };
    // Only Pictures has an entry in the settings file, and its trailing slash is dropped.
    // Documents and Desktop fall back to English names under the home. None of the expected
    // folders below the home is created here, so a lookup must succeed for a path that does not
    // exist.
    const Case cases[] = {
        {UserFolder::Data, home + "/.local/share"},
        {UserFolder::Applications, home + "/.local/share/applications"},
        {UserFolder::Pictures, home + "/Bilder"},
        {UserFolder::Documents, home + "/Documents"},
        {UserFolder::Desktop, home + "/Desktop"},
        {UserFolder::AllApplications, "/usr/share/applications"},
        {UserFolder::Programs, "/opt"},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(GetUserFolder(c.m_folder, &path), kErrorSuccess);
        EXPECT_EQ(path, c.m_path);
    }
    std::string cwd;
    EXPECT_EQ(GetCurrentDirectory(&cwd), kErrorSuccess);
    EXPECT_EQ(cwd, std::filesystem::current_path().string());
    EXPECT_EQ(GetUserFolder(UserFolder::Data, nullptr), kErrorInvalidParameter);
}

// Homes from the user database, never from $HOME.
TEST(UserFoldersTest, HomesComeFromTheUserDatabase) {
    // A wrong HOME makes a lookup that consults it visible: the path for user 0 would then equal
    // this value.
    ScopedEnvironmentVariable home("HOME", "/somewhere/else");
    std::string path;
    ASSERT_EQ(GetUserHomeFolder(0, &path), kErrorSuccess);
    std::vector<std::pair<uint32_t, std::string>> homes;
    ASSERT_EQ(ListUserHomeFolders(&homes), kErrorSuccess);
    const auto root = std::find_if(homes.begin(), homes.end(),
                                   [](const auto& entry) { return entry.first == 0; });
    // Has to be an ASSERT, because the next line dereferences the iterator and end() must not be
    // dereferenced.
    ASSERT_NE(root, homes.end());
    EXPECT_EQ(root->second, path);
    EXPECT_NE(path, "/somewhere/else");
    // This id is expected to have no entry in the user database, which must give a not-found error
    // and not an empty success.
    EXPECT_EQ(GetUserHomeFolder(0xFFFFFFF0u, &path), kErrorFileNotFound);
    EXPECT_EQ(GetUserHomeFolder(0, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(ListUserHomeFolders(nullptr), kErrorInvalidParameter);
}

}  // namespace
