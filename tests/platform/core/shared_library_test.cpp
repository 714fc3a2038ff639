#include "platform/core/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

// The C library is always there to load by its soname.
TEST(SharedLibrary, LoadsAndFindsExports) {
    void* h = Platform::LoadSharedLibrary("libc.so.6");
    ASSERT_NE(h, nullptr);
    void* p = Platform::FindLibraryExport(h, "strlen");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<size_t (*)(const char*)>(p)("four"), 4u);
    EXPECT_EQ(Platform::FindLibraryExport(h, "qgx_no_such_symbol_anywhere"), nullptr);
    EXPECT_EQ(Platform::FindLibraryExport(h, ""), nullptr);
    EXPECT_EQ(Platform::FindLibraryExport(h, nullptr), nullptr);
    Platform::FreeSharedLibrary(h);
}

TEST(SharedLibrary, MissingLibrariesGiveNull) {
    EXPECT_EQ(Platform::LoadSharedLibrary("/nonexistent/libqgx_missing.so"), nullptr);
    EXPECT_EQ(Platform::LoadSharedLibrary(""), nullptr);
    EXPECT_EQ(Platform::LoadSharedLibrary(nullptr), nullptr);
    EXPECT_EQ(Platform::FindLibraryExport(nullptr, "strlen"), nullptr);
    Platform::FreeSharedLibrary(nullptr);
}
