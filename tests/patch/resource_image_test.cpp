// The resource image: checked with the binutils' reader of Windows
// executables and read back with the library's resource reader.
#include "patch/resource_image.h"

#include <gtest/gtest.h>

#include <string>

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
             "Entry 2 00001000 0000009d Resource Directory",
             "Entry: name: [val: 80000058 len 9]: RT_RCDATA, Value: 0x80000018",
             "Entry: name: [val: 8000006c len 11]: IDR_ARCHIVE, Value: 0x80000030",
             "Entry: ID: 0x000411, Value: 0x000048",
             "Leaf: Addr: 0x001090, Size: 0x00000d, Codepage: 0",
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
    EXPECT_EQ(file.GetLength(), 0x200u + 0x11200u);  // 0x90 + 70000 rounded up to 0x200

    EXEImageFileObject image;
    ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
    // Only the headers and the directory were read into memory: nothing
    // from where the data begins (0x200 + 0x90) on.
    EXPECT_LE(image.GetHeaderCopySize(), 0x200u + 0x90u);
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

}  // namespace
