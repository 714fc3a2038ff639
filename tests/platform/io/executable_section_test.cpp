// Sections of ELF files: finding them by name, and opening one as a file.
#include "platform/io/executable_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/core/error_code.h"
#include "platform/io/file.h"
#include "support/elf_image.h"
#include "support/temp_directory.h"

namespace {

using namespace Platform;
using qgx_test::ElfSection;
using qgx_test::MakeElf;
using qgx_test::TempDirectory;

// Runs the section search over an image held in memory, so damaged files can be tried without
// writing them to disk.
uint32_t FindIn(const std::string& file, const char* name, uint64_t* offset, uint64_t* size) {
    // The first test keeps the subtraction from wrapping, and comparing count with what is left
    // avoids the overflow that at + count could have. In a file of 10 bytes, a read of 4 at offset
    // 8 fails because 4 is more than the 2 left.
    auto readAt = [&](uint64_t at, void* buffer, size_t count) {
        if (at > file.size() || count > file.size() - at) {
            return false;
        }
        std::memcpy(buffer, file.data() + at, count);
        return true;
    };
    return FindElfSection(readAt, file.size(), name, offset, size);
}

// Shares its name with the file layer's WriteFile, which takes a handle. The argument types decide
// which of the two a call reaches.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ExecutableSection, FindsSectionsByExactName) {
    const std::vector<ElfSection> sections = {
        {".text", "code bytes"},
        {".qgx.rsrc", "resource image"},
        {".qgx.rsrc", "second of the name"},
        {".bss", std::string(64, '\0'), 8},
    };
    // The two classes differ in the width and place of the header fields, so the same cases run
    // against both layouts.
    for (bool elf64 : {true, false}) {
        SCOPED_TRACE(elf64 ? "64-bit" : "32-bit");
        const std::string file = MakeElf(sections, elf64);
        struct Case {
            const char* name;
            uint32_t result;
            const char* bytes;
        };
        const Case cases[] = {
            {".text", kErrorSuccess, "code bytes"},
            {".qgx.rsrc", kErrorSuccess, "resource image"},  // the first of two
            {".qgx", kErrorResourceDataNotFound, nullptr},   // a prefix is not the name
            {".qgx.rsrc.x", kErrorResourceDataNotFound, nullptr},
            {".QGX.RSRC", kErrorResourceDataNotFound, nullptr},
            {".bss", kErrorResourceDataNotFound, nullptr},  // no bytes in the file
            {"", kErrorResourceDataNotFound, nullptr},      // the null section has no name
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint64_t offset = 0, size = 0;
            ASSERT_EQ(FindIn(file, c.name, &offset, &size), c.result);
            // Failing cases carry no expected bytes, and their offset and size are not looked at.
            if (c.bytes != nullptr) {
                EXPECT_EQ(file.substr(offset, size), c.bytes);
            }
        }
    }
}

// Each case spoils one thing in an otherwise good image. Damage to the header, the section table
// or the names section makes the whole file a bad format, while damage to one section's own entry
// leaves just that section not found.
TEST(ExecutableSection, RefusesFilesThatAreNoElfOrLeaveTheFile) {
    const std::string good = MakeElf({{"data", "0123456789"}});
    // Overwrites bytes in a copy and keeps its length. A plain literal ends at its first zero byte
    // when it becomes a string, so replacements that contain zeros are built with an explicit
    // length.
    auto with = [&](size_t at, std::string bytes) {
        std::string file = good;
        file.replace(at, bytes.size(), bytes);
        return file;
    };
    // The table has three headers of 64 bytes: the null section, "data" and the section names.
    // Thus table + 64 is the name field of "data", table + 64 + 32 its size, and table + 2 * 64 +
    // 24 the file offset of the names.
    const uint64_t table = good.size() - 3 * 64;  // the section table ends the file
    struct Case {
        const char* what;
        std::string file;
        uint32_t result;
    };
    // Offsets below 64 are fields of the 64-bit ELF header: 4 is the class, 5 the byte order, 40
    // the position of the section table, 58 the size of an entry and 62 the index of the names
    // section. Numbers are little-endian, so three bytes of 0xFF in the size of "data" make it
    // 16777215, far beyond the file.
    const Case cases[] = {
        {"empty", "", kErrorBadExeFormat},
        {"text", "#!/bin/sh\necho hello\n", kErrorBadExeFormat},
        {"big-endian", with(5, "\x02"), kErrorBadExeFormat},
        {"unknown class", with(4, "\x03"), kErrorBadExeFormat},
        {"cut header", good.substr(0, 40), kErrorBadExeFormat},
        {"no section table", with(40, std::string(8, '\0')), kErrorBadExeFormat},
        {"table cut short", good.substr(0, good.size() - 10), kErrorBadExeFormat},
        {"table beyond the file", with(40, "\xff\xff\xff\xff"), kErrorBadExeFormat},
        {"entries too small", with(58, std::string("\x20\x00", 2)), kErrorBadExeFormat},
        {"names index beyond the table", with(62, "\x09"), kErrorBadExeFormat},
        {"names beyond the file", with(table + 2 * 64 + 24, "\xff\xff\xff"), kErrorBadExeFormat},
        {"bytes beyond the file", with(table + 64 + 32, "\xff\xff\xff"),
         kErrorResourceDataNotFound},
        {"name offset beyond the names", with(table + 64, "\xff\xff"), kErrorResourceDataNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t offset = 7, size = 7;
        EXPECT_EQ(FindIn(c.file, "data", &offset, &size), c.result);
    }
    uint64_t offset = 0, size = 0;
    // The undamaged image must still be found, which shows that the failures above come from the
    // damage.
    ASSERT_EQ(FindIn(good, "data", &offset, &size), kErrorSuccess);
    EXPECT_EQ(good.substr(offset, size), "0123456789");
}

TEST(ExecutableSection, LongSectionTablesKeepTheirCountInTheFirstEntry) {
    std::string file = MakeElf({{"a", "AAAA"}, {"b", "BBBB"}});
    // Four headers of 64 bytes end the file: the null section, a, b and the section names.
    const uint64_t table = file.size() - 4 * 64;
    // Count 0 and names index 0xFFFF in the header, the real ones in the
    // first section header's size and link fields.
    file[60] = file[61] = 0;
    file[62] = file[63] = char(0xFF);
    // The count includes the null section, giving 4 entries, and the names are the last of them,
    // index 3. One byte is enough for each because the fields are little-endian.
    file[table + 32] = 4;
    file[table + 40] = 3;
    uint64_t offset = 0, size = 0;
    ASSERT_EQ(FindIn(file, "b", &offset, &size), kErrorSuccess);
    EXPECT_EQ(file.substr(offset, size), "BBBB");
}

// The sections of this test program as the binutils' reader lists them.
TEST(ExecutableSection, AgreesWithReadelfOnThisProgram) {
    if (FindProgram("readelf").empty()) {
        GTEST_SKIP() << "readelf is not installed";
    }
    const std::string self = ProgramFilePath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self, std::filesystem::read_symlink("/proc/self/exe").string());
    ChildProcess readelf;
    // The W option keeps each section on one line, and the C locale keeps the output untranslated
    // for the parsing below.
    ASSERT_TRUE(readelf.StartProgram({"readelf", "-SW", self}, {"LC_ALL=C"}));
    ASSERT_EQ(readelf.Wait(60000), 0) << readelf.Errors();
    // Lines like "  [16] .text  PROGBITS  0000000000001040 001040 0001a5 00  AX  0   0 16".
    std::istringstream lines(readelf.Output());
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        const size_t open = line.find_first_not_of(' ');
        // Searching for the closing bracket, rather than splitting at spaces, copes with one-digit
        // numbers, which readelf prints as "[ 1]".
        const size_t close = line.find("] ");
        if (open == std::string::npos || line[open] != '[' || close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        std::string name, type, address, offsetText, sizeText;
        // The null section has no name, so its type slides into the name field and reads as
        // "NULL". The column titles also get past the bracket test and are dropped by the name
        // check below.
        if (!(fields >> name >> type >> address >> offsetText >> sizeText) || name == "NULL") {
            continue;
        }
        if (name != ".text" && name != ".rodata" && name != ".data" && name != ".bss") {
            continue;
        }
        SCOPED_TRACE(name);
        uint64_t offset = 0, size = 0;
        const uint32_t result = FindExecutableSection(self.c_str(), name.c_str(), &offset, &size);
        // Such a section takes memory when the program runs but has no bytes in the file, so the
        // lookup reports it as not found.
        if (type == "NOBITS") {
            EXPECT_EQ(result, kErrorResourceDataNotFound);
        } else {
            ASSERT_EQ(result, kErrorSuccess);
            // The columns are hexadecimal without a prefix, so the base is given: 0001a5 is 421.
            EXPECT_EQ(offset, std::stoull(offsetText, nullptr, 16));
            EXPECT_EQ(size, std::stoull(sizeText, nullptr, 16));
        }
        ++checked;
    }
    // Guards against a parser that matches no line, which would otherwise pass without comparing
    // anything.
    EXPECT_GE(checked, 3) << readelf.Output();
}

TEST(ExecutableSection, PathsThatAreNoFile) {
    TempDirectory dir;
    uint64_t offset = 0, size = 0;
    EXPECT_EQ(FindExecutableSection((dir / "missing").c_str(), ".text", &offset, &size),
              kErrorFileNotFound);
    // A folder is refused as such, before its content could be judged as a bad format.
    EXPECT_EQ(FindExecutableSection(dir.Path().c_str(), ".text", &offset, &size),
              kErrorAccessDenied);
    WriteFile(dir / "plain.txt", "no program");
    EXPECT_EQ(FindExecutableSection((dir / "plain.txt").c_str(), ".text", &offset, &size),
              kErrorBadExeFormat);
}

TEST(FileSection, ReadsAndSeeksWithinTheSection) {
    TempDirectory dir;
    const std::string path = dir / "program";
    // The neighbours hold other letters, so a read that left the section at either end would show
    // x or y.
    WriteFile(path, MakeElf({{".before", "xxxx"}, {".qgx.rsrc", "0123456789"}, {".after", "yy"}}));

    FileHandle h = nullptr;
    ASSERT_EQ(OpenFileSection(path.c_str(), ".qgx.rsrc", kFileShareRead, &h), kErrorSuccess);
    uint64_t size = 0;
    EXPECT_EQ(GetFileSize(h, &size), kErrorSuccess);
    EXPECT_EQ(size, 10u);

    char buffer[32] = {};
    uint32_t got = 0;
    EXPECT_EQ(ReadFile(h, buffer, 4, &got), kErrorSuccess);
    EXPECT_EQ(std::string(buffer, got), "0123");
    uint64_t position = 0;
    EXPECT_EQ(SeekFile(h, 0, kFileCurrent, &position), kErrorSuccess);
    // Positions count from the start of the section, not of the file.
    EXPECT_EQ(position, 4u);
    // A read stops at the section's end.
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &got), kErrorSuccess);
    // 32 bytes were asked for and 6 were left. Running into the end is a short read and no error,
    // and the next read returns 0 bytes.
    EXPECT_EQ(std::string(buffer, got), "456789");
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &got), kErrorSuccess);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(SeekFile(h, -3, kFileEnd, &position), kErrorSuccess);
    // The end is the section's end: 10 - 3 = 7.
    EXPECT_EQ(position, 7u);
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &got), kErrorSuccess);
    EXPECT_EQ(std::string(buffer, got), "789");
    EXPECT_EQ(SeekFile(h, 2, kFileBegin, &position), kErrorSuccess);
    EXPECT_EQ(position, 2u);
    // Before the section's start is before the file's start.
    EXPECT_EQ(SeekFile(h, -3, kFileCurrent, &position), kErrorNegativeSeek);
    // The refused seek, 2 - 3 = -1, must leave the position at 2.
    EXPECT_EQ(SeekFile(h, 0, kFileCurrent, &position), kErrorSuccess);
    EXPECT_EQ(position, 2u);
    // Beyond the end reads nothing.
    EXPECT_EQ(SeekFile(h, 100, kFileBegin, &position), kErrorSuccess);
    EXPECT_EQ(position, 100u);
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &got), kErrorSuccess);
    EXPECT_EQ(got, 0u);

    // A duplicate sees the same section; writing and cutting are refused.
    FileHandle copy = nullptr;
    ASSERT_EQ(DuplicateFileHandle(h, &copy), kErrorSuccess);
    EXPECT_EQ(GetFileSize(copy, &size), kErrorSuccess);
    EXPECT_EQ(size, 10u);
    // The position argument may be null when the caller does not need it.
    EXPECT_EQ(SeekFile(copy, 8, kFileBegin, nullptr), kErrorSuccess);
    EXPECT_EQ(ReadFile(copy, buffer, sizeof buffer, &got), kErrorSuccess);
    EXPECT_EQ(std::string(buffer, got), "89");
    EXPECT_EQ(WriteFile(copy, "z", 1, &got), kErrorAccessDenied);
    EXPECT_EQ(SetEndOfFile(copy), kErrorAccessDenied);
    EXPECT_EQ(CloseFile(copy), kErrorSuccess);
    EXPECT_EQ(CloseFile(h), kErrorSuccess);
}

TEST(FileSection, FailuresAndSharing) {
    TempDirectory dir;
    const std::string path = dir / "program";
    WriteFile(path, MakeElf({{".text", "code"}}));
    WriteFile(dir / "text", "plain text");
    // Starts out as something other than null, so the check below proves that a failed open clears
    // it.
    FileHandle h = reinterpret_cast<FileHandle>(1);
    EXPECT_EQ(OpenFileSection(path.c_str(), ".qgx.rsrc", kFileShareRead, &h),
              kErrorResourceDataNotFound);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(OpenFileSection((dir / "text").c_str(), ".text", kFileShareRead, &h),
              kErrorBadExeFormat);
    EXPECT_EQ(OpenFileSection((dir / "none").c_str(), ".text", kFileShareRead, &h),
              kErrorFileNotFound);

    // The section counts as a read of the file for sharing.
    FileHandle writer = nullptr;
    ASSERT_EQ(OpenFile(path.c_str(), kFileAccessWrite, 0, FileCreation::OpenExisting, &writer),
              kErrorSuccess);
    // The section offers full sharing, but the writer was opened with none, and both sides have to
    // agree.
    EXPECT_EQ(OpenFileSection(path.c_str(), ".text", kFileShareRead | kFileShareWrite, &h),
              kErrorSharingViolation);
    CloseFile(writer);
    ASSERT_EQ(OpenFileSection(path.c_str(), ".text", kFileShareRead, &h), kErrorSuccess);
    // Now the section is the first open. It shares reading alone, so a writer is refused for as
    // long as it stays open.
    EXPECT_EQ(OpenFile(path.c_str(), kFileAccessWrite, kFileShareRead, FileCreation::OpenExisting,
                       &writer),
              kErrorSharingViolation);
    CloseFile(h);
}

TEST(FileSection, CopiesItsBytesToAnotherFile) {
    TempDirectory dir;
    const std::string path = dir / "program";
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // A repeating alphabet makes bytes copied from a wrong offset visible, unless the shift is
        // a multiple of 26.
        big[i] = char('a' + i % 26);
    }
    WriteFile(path, MakeElf({{".text", "code"}, {".qgx.rsrc", big}}));
    FileHandle section = nullptr;
    ASSERT_EQ(OpenFileSection(path.c_str(), ".qgx.rsrc", kFileShareRead, &section), kErrorSuccess);
    FileHandle target = nullptr;
    const std::string copy = dir / "copy";
    ASSERT_EQ(OpenFile(copy.c_str(), kFileAccessWrite, 0, FileCreation::CreateAlways, &target),
              kErrorSuccess);
    // Moves the target to position 5 first, so the copy must land at the target's current position
    // and not at its start.
    ASSERT_EQ(WriteFile(target, "head:", 5, nullptr), kErrorSuccess);
    uint64_t copied = 0;
    // The source offset of 1000 counts from the start of the section.
    EXPECT_EQ(CopyFileData(section, 1000, target, 150000, &copied), kErrorSuccess);
    EXPECT_EQ(copied, 150000u);
    // The section's position stays; the target's moves past the bytes.
    uint64_t position = 7;
    EXPECT_EQ(SeekFile(section, 0, kFileCurrent, &position), kErrorSuccess);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(SeekFile(target, 0, kFileCurrent, &position), kErrorSuccess);
    EXPECT_EQ(position, 150005u);
    // Nothing beyond the section is reached.
    EXPECT_EQ(CopyFileData(section, 199999, target, 2, &copied), kErrorInvalidParameter);
    EXPECT_EQ(copied, 0u);
    // A section cannot be written, so it is no valid target.
    EXPECT_EQ(CopyFileData(section, 0, section, 2, &copied), kErrorAccessDenied);
    CloseFile(target);
    CloseFile(section);
    std::ifstream in(copy, std::ios::binary);
    const std::string written(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(written, "head:" + big.substr(1000, 150000));
}

}  // namespace
