#include "platform/core/shared_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/elf_image.h"
#include "support/temp_directory.h"

namespace {

std::string ReadWholeLibrary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteLibraryBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

uint64_t LibraryField(const std::string& bytes, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
    }
    return v;
}

// Lengths to cut a library at: the first bytes, around the end of the header
// tables and of every segment, and a spread over the whole file.
std::set<size_t> LibraryCutLengths(const std::string& bytes) {
    const size_t nSize = bytes.size();
    std::set<size_t> lengths = {0, 1, 4, 16, 63, 64, 65, nSize - 1};
    const uint64_t nPhOff = LibraryField(bytes, 0x20, 8);
    const uint64_t nShOff = LibraryField(bytes, 0x28, 8);
    const uint64_t nPhNum = LibraryField(bytes, 0x38, 2);
    lengths.insert(nPhOff + nPhNum * 56 - 1);
    lengths.insert(nShOff);
    lengths.insert(nShOff + 1);
    for (uint64_t i = 0; i < nPhNum; ++i) {
        const size_t at = nPhOff + i * 56;
        if (LibraryField(bytes, at, 4) != 1) {  // loadable segments
            continue;
        }
        const uint64_t nOffset = LibraryField(bytes, at + 8, 8);
        const uint64_t nFileSize = LibraryField(bytes, at + 0x20, 8);
        for (uint64_t n : {nOffset, nOffset + 1, nOffset + nFileSize - 1, nOffset + nFileSize}) {
            lengths.insert(n);
        }
    }
    for (size_t n = 1000; n < nSize; n += std::max<size_t>(nSize / 64, 1)) {
        lengths.insert(n);
    }
    std::set<size_t> below;
    for (size_t n : lengths) {
        if (n < nSize) {
            below.insert(n);
        }
    }
    return below;
}

}  // namespace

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

// A library file cut short anywhere is refused before the loader maps it
// (the loader would fault on the pages past the file's end); the whole file
// still loads. A file that is no 64-bit shared library is refused too.
TEST(SharedLibrary, CutLibrariesAreRefusedWholeOnesLoad) {
    const std::string whole = ReadWholeLibrary(QGX_PLATFORM_TEST_MODULE);
    ASSERT_GT(whole.size(), 4096u);
    ASSERT_EQ(whole.compare(0, 4,
                            "\x7F"
                            "ELF"),
              0);
    qgx_test::TempDirectory temp;
    const std::set<size_t> lengths = LibraryCutLengths(whole);
    EXPECT_GT(lengths.size(), 60u);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        // (a name of its own for each: the loader knows a library it has
        // seen by its file)
        const std::string path = temp / ("cut-" + std::to_string(n) + ".so");
        WriteLibraryBytes(path, whole.substr(0, n));
        std::string reason;
        void* h = Platform::LoadSharedLibraryFile(path.c_str(), &reason);
        EXPECT_EQ(h, nullptr);
        EXPECT_FALSE(reason.empty());
        Platform::FreeSharedLibrary(h);
        h = Platform::LoadSharedLibrary(path.c_str());
        EXPECT_EQ(h, nullptr);
        Platform::FreeSharedLibrary(h);
    }

    struct Other {
        const char* name;
        std::string bytes;
    };
    std::string wrongType = whole;
    wrongType[16] = 1;  // a relocatable object, not a shared library
    std::string bigEndian = whole;
    bigEndian[5] = 2;
    std::string farSections = whole;
    farSections[0x28 + 7] = 0x40;  // the section table 2^62 bytes in
    const Other others[] = {
        {"text", "not a library at all, but long enough to hold an ELF header of 64 bytes"},
        {"32-bit", qgx_test::MakeElf({{".text", std::string(200, '\x90')}}, false)},
        {"relocatable", wrongType},
        {"big-endian", bigEndian},
        {"far sections", farSections},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        const std::string path = temp / (std::string(other.name) + ".so");
        WriteLibraryBytes(path, other.bytes);
        std::string reason;
        EXPECT_EQ(Platform::LoadSharedLibraryFile(path.c_str(), &reason), nullptr);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(Platform::LoadSharedLibrary(path.c_str()), nullptr);
    }

    const std::string path = temp / "whole.so";
    WriteLibraryBytes(path, whole);
    std::string reason;
    void* h = Platform::LoadSharedLibraryFile(path.c_str(), &reason);
    ASSERT_NE(h, nullptr) << reason;
    auto* pfnAnswer =
        reinterpret_cast<int (*)()>(Platform::FindLibraryExport(h, "qgx_test_module_answer"));
    ASSERT_NE(pfnAnswer, nullptr);
    EXPECT_EQ(pfnAnswer(), 19);
    Platform::FreeSharedLibrary(h);
}
