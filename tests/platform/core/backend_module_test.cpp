#include "platform/core/backend_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ui/dialog_service.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Puts the built-in module folder back when the test ends.
class ScopedModuleFolder {
public:
    explicit ScopedModuleFolder(const std::string& folder) {
        Platform::SetBackendModuleFolderForTesting(folder);
    }
    ~ScopedModuleFolder() { Platform::SetBackendModuleFolderForTesting({}); }
};

// The modules are built into lib/ of the tree, which this program, in tests/,
// reaches through the relative folder fixed when it was built.
TEST(BackendModule, FolderIsTheTreesModuleFolderFoundFromTheProgram) {
    fs::path folder = Platform::BackendModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::equivalent(folder, fs::path(QGX_TEST_BINARY_DIR) / ".." / "lib")) << folder;
    EXPECT_EQ(Platform::BackendModulePath("curl"), (folder / "libqgx_platform_curl.so").string());
    EXPECT_TRUE(fs::exists(Platform::BackendModulePath("curl")));
    if (Platform::DialogServiceHasGtk()) {
        EXPECT_TRUE(fs::exists(Platform::BackendModulePath("gtk")));
    }
}

TEST(BackendModule, LoadsOnceAndFindsTheEntry) {
    std::string error;
    void* first = Platform::FindBackendModuleEntry("curl", "qgxPlatformCurlFunctions", &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(Platform::FindBackendModuleEntry("curl", "qgxPlatformCurlFunctions"), first);
}

TEST(BackendModule, WhatCannotBeLoadedIsNamedAndGivesNull) {
    qgx_test::TempDirectory temp;
    // Not a shared object at all, under a module's name.
    std::ofstream(temp.Path() / "libqgx_platform_broken.so") << "not a library\n";
    struct Case {
        const char* folder;  // null: the built-in folder; "temp": the empty folder
        const char* name;
        const char* entry;
        const char* said;  // a part of the error
    };
    static const Case cases[] = {
        {nullptr, "nonexistent", "qgxEntry", "libqgx_platform_nonexistent.so"},
        {nullptr, "curl", "qgxNoSuchEntry", "qgxNoSuchEntry"},
        {nullptr, "", "qgxEntry", "no module"},
        {nullptr, nullptr, "qgxEntry", "no module"},
        {nullptr, "curl", "", "no module"},
        {nullptr, "curl", nullptr, "no module"},
        // A module already loaded from the built-in folder is not taken from
        // another one.
        {"temp", "curl", "qgxPlatformCurlFunctions", "libqgx_platform_curl.so"},
        {"temp", "broken", "qgxEntry", "libqgx_platform_broken.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " " +
                     (c.entry != nullptr ? c.entry : "(null)"));
        ScopedModuleFolder folder(c.folder != nullptr ? temp.Path().string() : std::string());
        std::string error;
        EXPECT_EQ(Platform::FindBackendModuleEntry(c.name, c.entry, &error), nullptr);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        if (c.folder != nullptr) {
            EXPECT_NE(error.find(temp.Path().string()), std::string::npos) << error;
        }
    }
    // Failures are not kept: the built-in folder serves again.
    EXPECT_NE(Platform::FindBackendModuleEntry("curl", "qgxPlatformCurlFunctions"), nullptr);
}

}  // namespace
