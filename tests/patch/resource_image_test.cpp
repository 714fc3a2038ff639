// The resource image: checked with the binutils' reader of Windows
// executables and read back with the library's resource reader.
#include "patch/resource_image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/archive/exe_image_file.h"
#include "common/base/vsl_file.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace {

using qgx_test::TempDirectory;

// A memory file holding the bytes, positioned at its start.
void Fill(EMemoryFile& file, const std::string& bytes) {
    ASSERT_EQ(file.Create(uint32_t(bytes.size()) + 1), 0);
    ASSERT_EQ(file.Write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    file.Seek(0, VSL_FILE_BEGIN);
}

// Writes an image of the data to a file; the file's path.
std::string WriteImage(const TempDirectory& dir, const std::string& data, const char* pszType,
                       const char* pszName, uint16_t nLanguage) {
    EMemoryFile source;
    Fill(source, data);
    ERawFile image;
    const std::string path = dir / "image.pe";
    EXPECT_EQ(image.Open(path.c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE), 0);
    EXPECT_EQ(PatchResourceImage::Write(&image, pszType, pszName, nLanguage, &source, data.size()),
              0);
    return path;
}

TEST(PatchResourceImage, ObjdumpReadsTheDirectory) {
    if (Platform::FindProgram("objdump").empty()) {
        GTEST_SKIP() << "objdump is not installed";
    }
    TempDirectory dir;
    const std::string path = WriteImage(dir, "hello archive", "RT_RCDATA", "IDR_ARCHIVE", 1041);
    Platform::ChildProcess objdump;
    ASSERT_TRUE(objdump.StartProgram({"objdump", "-x", path}, {"LC_ALL=C"}));
    ASSERT_EQ(objdump.Wait(60000), 0) << objdump.Errors();
    const std::string& out = objdump.Output();
    for (const char* expected : {
             "file format pei-i386",
             "Entry 2 00001000 0000029d Resource Directory",
             "Entry: name: [val: 800000a0 len 9]: RT_RCDATA, Value: 0x80000020",
             "Entry: name: [val: 800000b4 len 11]: IDR_ARCHIVE, Value: 0x80000050",
             "Entry: ID: 0x000411, Value: 0x000080",
             "Leaf: Addr: 0x001290, Size: 0x00000d, Codepage: 0",
         }) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
}

TEST(PatchResourceImage, TheResourceReaderFindsTheData) {
    TempDirectory dir;
    std::string data;
    for (int i = 0; i < 70000; ++i) {
        data += char('a' + i % 26);
    }
    const std::string path = WriteImage(dir, data, "RT_RCDATA", "IDR_ARCHIVE", 1041);
    ERawFile file;
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_READ), 0);
    EXPECT_EQ(file.GetLength() % 0x200, 0u);
    EXPECT_EQ(file.GetLength(), 0x200u + 0x11400u);  // 0x290 + 70000 rounded up to 0x200

    EXEImageFileObject image;
    ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
    // Only the headers and the directory were read into memory: nothing
    // from where the data begins (0x200 + 0x290) on.
    EXPECT_LE(image.GetHeaderCopySize(), 0x200u + 0x290u);
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), nullptr);
    EXPECT_EQ(image.GetLength(), data.size());
    std::string back(data.size(), '\0');
    EXPECT_EQ(image.Read(back.data(), uint32_t(back.size())), data.size());
    EXPECT_EQ(back, data);

    // The type is a name: the numbered type 10 is another one.
    EXPECT_NE(image.OpenResource(vslResourceId(10), "IDR_ARCHIVE", 0), nullptr);
    EXPECT_NE(image.OpenResource("RT_RCDATA", "idr_archive", 0), nullptr);
    EXPECT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041), nullptr);
    EXPECT_NE(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1033), nullptr);
}

TEST(PatchResourceImage, RefusesWhatDoesNotFit) {
    EMemoryFile source;
    Fill(source, "abc");
    EMemoryFile out;
    ASSERT_EQ(out.Create(16), 0);
    EXPECT_EQ(PatchResourceImage::Write(&out, "", "IDR_ARCHIVE", 1041, &source, 3), 1);
    EXPECT_EQ(PatchResourceImage::Write(&out, "RT_RCDATA", "", 1041, &source, 3), 1);
    EXPECT_EQ(PatchResourceImage::Write(&out, std::string(256, 'T').c_str(), "N", 1041, &source, 3),
              1);
    EXPECT_EQ(PatchResourceImage::Write(&out, "T", "N", 1041, &source,
                                        PatchResourceImage::MaximumDataSize() + 1),
              1);
    EXPECT_EQ(out.GetLength(), 0u);
    // Data that runs out before its size fails.
    EXPECT_EQ(PatchResourceImage::Write(&out, "T", "N", 1041, &source, 4), 1);
    EXPECT_LT(PatchResourceImage::MaximumDataSize(), 0x100000000ull);
    EXPECT_GT(PatchResourceImage::MaximumDataSize(), 0xFFF00000ull);
}

// The image carries the program's version resource: file and product
// version 1.0.0.1 and its texts, in Japanese.
TEST(PatchResourceImage, CarriesTheVersionResource) {
    TempDirectory dir;
    const std::string path = WriteImage(dir, "archive bytes", "RT_RCDATA", "IDR_ARCHIVE", 1041);
    ERawFile file;
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_READ), 0);
    EXEImageFileObject image;
    ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
    ASSERT_EQ(image.OpenResource(vslResourceId(16), vslResourceId(1), 0x0411), nullptr);
    std::vector<uint8_t> bytes(image.GetLength());
    ASSERT_EQ(image.Read(bytes.data(), uint32_t(bytes.size())), bytes.size());
    EXPECT_EQ(bytes, PatchResourceImage::VersionResource());
    std::vector<std::pair<std::string, std::string>> texts;
    ASSERT_TRUE(PatchResourceImage::ReadVersionStrings(bytes.data(), bytes.size(), &texts));
    EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{
                         {"FileDescription", "Patch 1.03"},
                         {"FileVersion", "1, 0, 0, 1"},
                         {"InternalName", "Patch"},
                         {"ProductVersion", "1, 0, 0, 1"},
                     }));
    // The fixed part: signature, then file version 1.0 / 0.1.
    ASSERT_GE(bytes.size(), 40u + 16u);
    EXPECT_EQ(bytes[40] | bytes[41] << 8 | bytes[42] << 16 | uint32_t(bytes[43]) << 24,
              0xFEEF04BDu);
    EXPECT_EQ(bytes[48] | bytes[49] << 8 | bytes[50] << 16 | uint32_t(bytes[51]) << 24,
              0x00010000u);
    EXPECT_EQ(bytes[52] | bytes[53] << 8 | bytes[54] << 16 | uint32_t(bytes[55]) << 24, 1u);
    // The archive is still found by its names.
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), nullptr);
    EXPECT_EQ(image.GetLength(), 13u);
    // Damaged blocks are refused.
    bytes[0] = 0xFF;
    EXPECT_FALSE(PatchResourceImage::ReadVersionStrings(bytes.data(), bytes.size(), &texts));
    EXPECT_FALSE(PatchResourceImage::ReadVersionStrings(bytes.data(), 3, &texts));
}

// icoutils' resource tool sees both resources, the second as a version
// resource, and extracts the same bytes.
TEST(PatchResourceImage, WrestoolListsTheVersionResource) {
    if (Platform::FindProgram("wrestool").empty()) {
        GTEST_SKIP() << "wrestool (icoutils) is not installed";
    }
    TempDirectory dir;
    const std::string path = WriteImage(dir, "archive bytes", "RT_RCDATA", "IDR_ARCHIVE", 1041);
    Platform::ChildProcess list;
    ASSERT_TRUE(list.StartProgram({"wrestool", "-l", path}, {"LC_ALL=C"}));
    ASSERT_EQ(list.Wait(60000), 0) << list.Errors();
    EXPECT_NE(list.Output().find("--type=16 --name=1 --language=1041 [type=version"),
              std::string::npos)
        << list.Output();
    Platform::ChildProcess extract;
    ASSERT_TRUE(extract.StartProgram({"wrestool", "-x", "--raw", "-t16", path}, {"LC_ALL=C"}));
    ASSERT_EQ(extract.Wait(60000), 0) << extract.Errors();
    const std::vector<uint8_t> expected = PatchResourceImage::VersionResource();
    EXPECT_EQ(extract.Output(), std::string(expected.begin(), expected.end()));
}

}  // namespace
