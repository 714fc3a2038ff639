/*
 * Opens PE executables through EXEImageFileObject, selects one resource by type, name and
 * language, and reads it as a small file of its own. A source file is opened first,
 * OpenPEImageFile reads its headers and resource directory, and OpenResource then sets the window
 * that Read and Seek work in. The image keeps using the source it was given, so the source must
 * stay open meanwhile. One group of tests runs on fixture executables and compares with an
 * independent listing; the other builds images byte by byte to reach damaged headers, directories
 * and data entries.
 */
#include "common/base/archive/exe_image_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/archive/archive_test_support.h"
#include "common/base/archive/orvix_archive.h"

using namespace archive_test;

namespace {

// The trailing slash matters, because file names are appended directly.
const std::string kDataDir = QGX_TEST_DATA_DIR "/common/base/archive/data/";

// Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty string
// rather than an error.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One resource of the fixtures as python3-pefile lists it.
struct FixtureResource {
    std::string m_strFile;
    // 64 expects the optional header magic 0x20B; any other value expects 0x10B.
    int m_nBits;
    std::string m_strType;  // a name, or "#n" for an identifier
    // Takes the same two forms as the type, since both go through ResourceArgument.
    std::string m_strName;
    uint16_t m_nLanguage;
    // An offset in the file, not a virtual address: it is compared with the window start and used
    // to cut the expected bytes out of the file.
    uint32_t m_nOffset;
    uint32_t m_nSize;
};

// Fields are separated by white space, so a name in the list cannot contain a space. A missing
// list file gives an empty list, which the caller has to catch by its count.
std::vector<FixtureResource> LoadFixtureList() {
    std::vector<FixtureResource> list;
    std::ifstream in(kDataDir + "pe_fixtures.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        FixtureResource r;
        fields >> r.m_strFile >> r.m_nBits >> r.m_strType >> r.m_strName >> r.m_nLanguage >>
            r.m_nOffset >> r.m_nSize;
        // A line that does not yield all seven fields leaves the stream failed and is skipped, for
        // instance a blank line.
        if (fields) {
            list.push_back(r);
        }
    }
    return list;
}

// The argument for OpenResource: a text, or an identifier for "#n".
const char* ResourceArgument(const std::string& label) {
    if (!label.empty() && label[0] == '#') {
        // "#10" becomes identifier 10. std::stoi throws if no number follows the "#".
        return vslResourceId(uint16_t(std::stoi(label.substr(1))));
    }
    // The pointer refers to the label's own storage, so the label must outlive the use of the
    // result; the caller passes fields of a list element.
    return label.c_str();
}

// Reads from the current position until Read returns 0. Appending by count keeps zero bytes inside
// the data.
std::string ReadAllExeImage(VSLFileObject& file) {
    std::string s;
    char buffer[4096];
    for (uint32_t n; (n = file.Read(buffer, sizeof(buffer))) != 0;) {
        s.append(buffer, n);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Real executables made by the MinGW tools (data/make_pe_fixtures.sh)

TEST(EXEImageFileObject, FindsEveryResourceWherePefileDoes) {
    std::vector<FixtureResource> list = LoadFixtureList();
    // The exact count keeps an empty or shortened list from passing the loop below with little or
    // nothing checked.
    ASSERT_EQ(list.size(), 10u);
    bool bSeen32 = false;
    bool bSeen64 = false;
    for (const FixtureResource& r : list) {
        SCOPED_TRACE(r.m_strFile + " " + r.m_strType + " " + r.m_strName);
        std::string bytes = ReadFileBytes(kDataDir + r.m_strFile);
        ERawFile file;
        ASSERT_EQ(file.Open((kDataDir + r.m_strFile).c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ),
                  0);
        EXEImageFileObject image;
        ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
        // The image reports plain reading, although the source was opened with the share flag as
        // well.
        EXPECT_EQ(image.GetOpenMode(), uint32_t(VSL_FILE_READ));
        EXPECT_LE(image.GetHeaderCopySize(), bytes.size());
        ASSERT_EQ(image.OpenResource(ResourceArgument(r.m_strType), ResourceArgument(r.m_strName),
                                     r.m_nLanguage),
                  nullptr);
        EXPECT_EQ(image.GetWindowStart(), r.m_nOffset);
        EXPECT_EQ(image.GetLength(), r.m_nSize);
        // A new selection starts at position 0, which the full read two lines down relies on.
        EXPECT_EQ(image.GetPosition(), 0u);
        EXPECT_EQ(ReadAllExeImage(image), bytes.substr(r.m_nOffset, r.m_nSize));
        // The optional header's magic tells the two forms apart.
        uint16_t nMagic =
            uint16_t(image.GetOptionalHeader()[0] | image.GetOptionalHeader()[1] << 8);
        // The magic is stored low byte first: 0x0B, 0x02 gives 0x20B for the 64-bit form, and
        // 0x0B, 0x01 gives 0x10B for the 32-bit form.
        EXPECT_EQ(nMagic, r.m_nBits == 64 ? 0x20B : 0x10B);
        (r.m_nBits == 64 ? bSeen64 : bSeen32) = true;
    }
    // Without these two checks a list with fixtures of one form alone would still pass.
    EXPECT_TRUE(bSeen32);
    EXPECT_TRUE(bSeen64);
}

// The named fixture stores its type as the text "RT_RCDATA", the numeric one as identifier 10, and
// neither form matches the other. Text is compared with case and over its full length, so
// "IDR_ARCHIVE2" does not match "IDR_ARCHIVE". "#10" is ordinary text to OpenResource; turning it
// into an identifier is done by ResourceArgument in this test alone.
TEST(EXEImageFileObject, TypesAndNamesMatchExactlyAsTextOrIdentifier) {
    const struct {
        const char* pszFile;
        const char* pszType;
        const char* pszName;
        uint16_t nLanguage;
        // Null means success. EXPECT_EQ compares the addresses of C strings, not their text, so
        // OpenResource has to return the very constant named here.
        const char* pszResult;
    } cases[] = {
        {"named_x64.exe", "RT_RCDATA", "IDR_ARCHIVE", 1041, nullptr},
        {"named_x64.exe", vslResourceId(10), "IDR_ARCHIVE", 0, EXEImageFileObject::kTypeNotFound},
        {"named_x64.exe", "rt_rcdata", "IDR_ARCHIVE", 0, EXEImageFileObject::kTypeNotFound},
        {"named_x64.exe", "RT_RCDATA", "idr_archive", 0, EXEImageFileObject::kNameNotFound},
        {"named_x64.exe", "RT_RCDATA", "IDR_ARCHIVE2", 0, EXEImageFileObject::kNameNotFound},
        {"named_x64.exe", "RT_RCDATA", vslResourceId(7), 0, nullptr},
        {"named_x64.exe", "RT_RCDATA", vslResourceId(8), 0, EXEImageFileObject::kNameNotFound},
        {"named_x64.exe", "RT_RCDATA", "IDR_ARCHIVE", 1042, EXEImageFileObject::kLanguageNotFound},
        {"numeric_x86.exe", vslResourceId(10), "IDR_ARCHIVE", 0, nullptr},
        {"numeric_x86.exe", "RT_RCDATA", "IDR_ARCHIVE", 0, EXEImageFileObject::kTypeNotFound},
        {"numeric_x86.exe", "#10", "IDR_ARCHIVE", 0, EXEImageFileObject::kTypeNotFound},
        {"numeric_x86.exe", vslResourceId(10), "IDR_ARCHIVE", 1033,
         EXEImageFileObject::kLanguageNotFound},
        {"numeric_x86.exe", vslResourceId(10), "IDR_ARCHIVE", 1041, nullptr},
    };
    for (const auto& c : cases) {
        ERawFile file;
        ASSERT_EQ(file.Open((kDataDir + c.pszFile).c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ),
                  0);
        // A new image for each case, because a failed selection would otherwise leave the previous
        // case's window in place.
        EXEImageFileObject image;
        ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
        const char* pszResult = image.OpenResource(c.pszType, c.pszName, c.nLanguage);
        EXPECT_EQ(pszResult, c.pszResult)
            << c.pszFile << " " << c.nLanguage << (pszResult != nullptr ? pszResult : "");
    }
}

// The resource is stored under 1033 and 1041 with different contents, so the bytes or the length
// show which language was taken.
TEST(EXEImageFileObject, LanguageZeroTakesTheFirstStoredLanguage) {
    ERawFile file;
    ASSERT_EQ(file.Open((kDataDir + "named_x86.exe").c_str(), VSL_FILE_READ), 0);
    EXEImageFileObject image;
    ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
    // The resource compiler stores languages in ascending order: 1033 first.
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), nullptr);
    EXPECT_EQ(ReadAllExeImage(image), "english resource");
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1033), nullptr);
    EXPECT_EQ(ReadAllExeImage(image), "english resource");
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041), nullptr);
    EXPECT_EQ(image.GetLength(), 576u);
    // A failed selection keeps the one before.
    EXPECT_EQ(image.OpenResource("RT_RCDATA", "missing", 0), EXEImageFileObject::kNameNotFound);
    // 576 is still the length of the 1041 resource, so the failed lookup did not clear or move the
    // window.
    EXPECT_EQ(image.GetLength(), 576u);
}

TEST(EXEImageFileObject, TheWindowBoundsSeeksAndReads) {
    ERawFile file;
    ASSERT_EQ(file.Open((kDataDir + "named_x64.exe").c_str(), VSL_FILE_READ), 0);
    EXEImageFileObject image;
    ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
    // No window yet: an empty file.
    char buffer[64];
    EXPECT_EQ(image.GetLength(), 0u);
    EXPECT_EQ(image.Read(buffer, 64), 0u);
    // With a length of 0 the target 5 is pulled back to 0.
    EXPECT_EQ(image.Seek(5, VSL_FILE_BEGIN), 0u);
    ASSERT_EQ(image.OpenResource("RT_RCDATA", "OTHER", 0), nullptr);
    EXPECT_EQ(image.GetLength(), 14u);
    // Targets outside the window are clamped, not refused: -5 becomes 0, and 1000 becomes the
    // length 14, where a read gives nothing.
    EXPECT_EQ(image.Seek(-5, VSL_FILE_BEGIN), 0u);
    EXPECT_EQ(image.Seek(1000, VSL_FILE_BEGIN), 14u);
    EXPECT_EQ(image.Read(buffer, 64), 0u);
    // 14 - 3 = 11, which leaves three bytes although 64 are asked for.
    EXPECT_EQ(image.Seek(-3, VSL_FILE_END), 11u);
    EXPECT_EQ(image.Read(buffer, 64), 3u);
    EXPECT_EQ(std::string(buffer, 3), "rce");
    // The read before left the position at 14, so 14 - 6 = 8.
    EXPECT_EQ(image.Seek(-6, VSL_FILE_CURRENT), 8u);
    EXPECT_EQ(image.GetPosition(), 8u);
    // The extreme distances must be clamped without overflowing. This seek leaves the position at
    // 0, and the next one then runs to the end at 14.
    EXPECT_EQ(image.SeekLarge(INT64_MIN, VSL_FILE_END), 0u);
    EXPECT_EQ(image.SeekLarge(INT64_MAX, VSL_FILE_CURRENT), 14u);
    // A source moved outside the window reads nothing.
    image.Seek(0, VSL_FILE_BEGIN);
    // Offset 0 of the source is the executable's header, in front of the window. Read does not
    // seek the source back by itself, so moving the source behind the image's back changes what
    // the image can read.
    file.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(image.Read(buffer, 64), 0u);
    // The image is read-only and cannot be copied: these calls answer with their refusal values
    // instead of touching the source.
    EXPECT_EQ(image.Duplicate(), nullptr);
    EXPECT_EQ(image.Write("x", 1), 0u);
    EXPECT_EQ(image.SetEndOfFile(), 1);
    EXPECT_EQ(image.ReservedOperation(1, 2, 3, 4), 0);
}

TEST(EXEImageFileObject, OpenResourceTellsWhyThereIsNoImage) {
    EXEImageFileObject image;
    EXPECT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), EXEImageFileObject::kImageNotOpen);
    // A 100-byte file whose signature offset is 0: 100 < 0 + 228.
    EMemoryFile small;
    // The zero bytes include the signature offset field at 60, so the signature would be looked
    // for at offset 0.
    Load(small, std::string("MZ") + std::string(98, '\0'));
    EXPECT_EQ(image.OpenPEImageFile(&small), EXEImageFileObject::kNotPEImage);
    // After a failed open the source stays attached, so the answer is "no resource section" rather
    // than "not open". CloseImage detaches it, and the answer changes back below.
    EXPECT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0),
              EXEImageFileObject::kNoResourceSection);
    image.CloseImage();
    EXPECT_EQ(image.GetSource(), nullptr);
    EXPECT_EQ(image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), EXEImageFileObject::kImageNotOpen);
    EXPECT_EQ(image.OpenPEImageFile(nullptr), EXEImageFileObject::kNotPEImage);
}

TEST(EXEImageFileObject, ThePatchRoadReadsTheArchiveInsideTheExecutable) {
    for (const char* pszFile :
         {"named_x64.exe", "named_x86.exe", "numeric_x64.exe", "numeric_x86.exe"}) {
        SCOPED_TRACE(pszFile);
        ERawFile file;
        ASSERT_EQ(file.Open((kDataDir + pszFile).c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ), 0);
        EXEImageFileObject image;
        ASSERT_EQ(image.OpenPEImageFile(&file), nullptr);
        // rfind with start 0 can match at the beginning alone, which makes this a prefix test.
        bool bNamed = std::string(pszFile).rfind("named", 0) == 0;
        ASSERT_EQ(image.OpenResource(bNamed ? "RT_RCDATA" : vslResourceId(10), "IDR_ARCHIVE", 1041),
                  nullptr);
        // The archive reader gets the image as its file. Positions count from the window start, so
        // the embedded archive looks like a file that begins at 0.
        Tree tree = ReadArchive(image, 1);
        EXPECT_EQ(tree, (Tree{{"data/", ""},
                              {"data/empty.bin", ""},
                              {"data/nested/", ""},
                              {"data/nested/deep.txt", "nested file\n"},
                              {"data/日本語.txt", "日本語のファイル\n"},
                              {"readme.txt", "Quillmere patch sample\n"}}));
        // The same archive file as it lies beside the executables.
        EMemoryFile plain;
        Load(plain, ReadFileBytes(kDataDir + "sample.orvix"));
        // Reading the archive through the window must give the same tree as reading it from a file
        // of its own.
        EXPECT_EQ(ReadArchive(plain, 0), tree);
    }
}

// ---------------------------------------------------------------------------
// Hand-made images

constexpr uint32_t kRaw = 512;
// Differs from kRaw so that a missing translation shows up: address 0x1080 is file offset 0x1080 -
// 0x1000 + 512 = 640.
constexpr uint32_t kVirtual = 0x1000;

// Writes the low byte first at an absolute offset. The string grows with zeros when it is too
// short, so pieces can be placed in any order.
void Put16(std::string& s, size_t at, uint16_t n) {
    if (s.size() < at + 2) {
        s.resize(at + 2, '\0');
    }
    s[at] = char(n);
    s[at + 1] = char(n >> 8);
}

void Put32(std::string& s, size_t at, uint32_t n) {
    Put16(s, at, uint16_t(n));
    Put16(s, at + 2, uint16_t(n >> 16));
}

void PutBytes(std::string& s, size_t at, const std::string& bytes) {
    if (s.size() < at + bytes.size()) {
        s.resize(at + bytes.size(), '\0');
    }
    // Replaces as many bytes as it inserts, so everything after them keeps its offset.
    s.replace(at, bytes.size(), bytes);
}

// A resource directory header with its counts.
void PutDirectory(std::string& s, size_t at, uint16_t nNamed, uint16_t nIds) {
    // Clears the whole 16-byte header first, which also lets tests overwrite an existing
    // directory. The entries follow directly after it.
    PutBytes(s, at, std::string(16, '\0'));
    Put16(s, at + 12, nNamed);
    Put16(s, at + 14, nIds);
}

// An entry takes 8 bytes. The top bit of nName marks an offset to a name string instead of an
// identifier; the top bit of nOffset marks a further directory instead of a data entry.
void PutEntry(std::string& s, size_t at, uint32_t nName, uint32_t nOffset) {
    Put32(s, at, nName);
    Put32(s, at + 4, nOffset);
}

// A 32-bit image with one section, ".rsrc", whose raw data is the given
// bytes at file offset 512 and virtual address 0x1000.
std::string MakeImage(const std::string& resources, uint32_t nRawSize = 0,
                      const char* pszSection = ".rsrc") {
    // The headers end at 88 + 224 + 40 = 352, inside these 512 bytes, so the resources appended at
    // the end start exactly at kRaw.
    std::string s(kRaw, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    // The field at 60 holds the offset of the PE signature.
    Put32(s, 60, 64);
    // The explicit length keeps the two zero bytes, which would end a plain C string.
    PutBytes(s, 64, std::string("PE\0\0", 4));
    Put16(s, 68, 0x14C);  // machine
    Put16(s, 70, 1);      // sections
    Put16(s, 84, 224);    // optional header size
    Put16(s, 88, 0x10B);  // optional header magic
    // The section table follows the optional header, so this must agree with the size 224 written
    // at offset 84.
    size_t nSection = 88 + 224;
    PutBytes(s, nSection, std::string(pszSection, std::strlen(pszSection)));
    Put32(s, nSection + 8, uint32_t(resources.size()));
    Put32(s, nSection + 12, kVirtual);
    // 0 states the true size. Another value lets the header claim more raw data than the file
    // holds.
    Put32(s, nSection + 16, nRawSize != 0 ? nRawSize : uint32_t(resources.size()));
    Put32(s, nSection + 20, kRaw);
    return s + resources;
}

// Type 10 -> name "ABC" -> language 1041 -> "hello".
std::string SimpleResources(uint32_t nDataAddress = kVirtual + 0x80, uint32_t nSize = 5) {
    // Offsets count from the section start: directories at 0x00, 0x18 and 0x30, each with one
    // entry 16 bytes further on, the data entry at 0x48, the name string at 0x60 and the data at
    // 0x80.
    std::string r;
    PutDirectory(r, 0x00, 0, 1);
    PutEntry(r, 0x10, 10, 0x80000000u | 0x18);
    PutDirectory(r, 0x18, 1, 0);
    PutEntry(r, 0x28, 0x80000000u | 0x60, 0x80000000u | 0x30);
    PutDirectory(r, 0x30, 0, 1);
    // No top bit in the offset, so the language entry ends the path at the data entry.
    PutEntry(r, 0x40, 1041, 0x48);
    // A virtual address, unlike the directory offsets, which are relative to the section.
    Put32(r, 0x48, nDataAddress);
    Put32(r, 0x4C, nSize);
    // The string's length counts 16-bit units, not bytes: 3 units are the 6 bytes that follow.
    Put16(r, 0x60, 3);
    PutBytes(r, 0x62, std::string("A\0B\0C\0", 6));
    PutBytes(r, 0x80, "hello");
    r.resize(0x100, '\0');
    return r;
}

// The image goes on reading from memory, so memory must outlive it; callers declare it first.
const char* OpenImage(EXEImageFileObject& image, EMemoryFile& memory, const std::string& bytes) {
    Load(memory, bytes);
    return image.OpenPEImageFile(&memory);
}

TEST(EXEImageFileObject, AHandMadeImageSelectsItsResource) {
    EMemoryFile memory;
    EXEImageFileObject image;
    ASSERT_EQ(OpenImage(image, memory, MakeImage(SimpleResources())), nullptr);
    ASSERT_EQ(image.OpenResource(vslResourceId(10), "ABC", 0), nullptr);
    EXPECT_EQ(image.GetWindowStart(), kRaw + 0x80);
    EXPECT_EQ(ReadAllExeImage(image), "hello");
    // The copy holds the headers and the directory, not the data.
    EXPECT_EQ(image.GetHeaderCopySize(), kRaw + 0x68);
}

TEST(EXEImageFileObject, DataOutsideTheSectionOrTheFileIsRefused) {
    const struct {
        const char* pszLabel;
        uint32_t nDataAddress;
        // "Past the raw data" ends at 0xF0 + 0x20 = 0x110, beyond the 0x100 bytes present. 0x80 +
        // 0xFFFFFFF0 wraps to 0x70 in 32 bits and would seem to fit.
        uint32_t nSize;
        // With 0x10000 claimed, the last case ends at 0x200 + 0x100 = 0x300, inside the section as
        // stated but past the file, so the range has to be held against the file's length too.
        uint32_t nRawSize;
    } cases[] = {
        // 32-bit arithmetic would take (address - base + size) as 8 and pass.
        {"before the section", kVirtual - 8, 16, 0},
        {"far below the section", 0, 0x10, 0},
        {"past the raw data", kVirtual + 0xF0, 0x20, 0},
        {"size wrapping", kVirtual + 0x80, 0xFFFFFFF0u, 0},
        {"inside the section, past the file", kVirtual + 0x200, 0x100, 0x10000},
    };
    for (const auto& c : cases) {
        EMemoryFile memory;
        EXEImageFileObject image;
        // Opening still succeeds, because the data range is judged when the resource is selected.
        ASSERT_EQ(OpenImage(image, memory,
                            MakeImage(SimpleResources(c.nDataAddress, c.nSize), c.nRawSize)),
                  nullptr)
            << c.pszLabel;
        EXPECT_EQ(image.OpenResource(vslResourceId(10), "ABC", 0),
                  EXEImageFileObject::kBadDataEntry)
            << c.pszLabel;
        EXPECT_EQ(image.GetLength(), 0u);
    }
}

TEST(EXEImageFileObject, TheHeaderCopyIsBoundedByTheDirectoryNotByTheData) {
    // The data entry claims data 2 GiB into the section: nothing that large
    // is read or allocated.
    EMemoryFile memory;
    EXEImageFileObject image;
    ASSERT_EQ(OpenImage(image, memory, MakeImage(SimpleResources(kVirtual + 0x80000000u, 5))),
              nullptr);
    EXPECT_EQ(image.GetHeaderCopySize(), kRaw + 0x68);
    EXPECT_EQ(image.OpenResource(vslResourceId(10), "ABC", 0), EXEImageFileObject::kBadDataEntry);

    // Data in front of the directory: the copy still holds the directory.
    EMemoryFile front;
    EXEImageFileObject frontImage;
    // The data is section offset 0 to 16, the root directory's own header. A copy cut off at the
    // lowest data address would end at kRaw and hold none of the tree.
    ASSERT_EQ(OpenImage(frontImage, front, MakeImage(SimpleResources(kVirtual, 16))), nullptr);
    ASSERT_EQ(frontImage.OpenResource(vslResourceId(10), "ABC", 0), nullptr);
    EXPECT_EQ(frontImage.GetWindowStart(), kRaw);
    EXPECT_EQ(frontImage.GetLength(), 16u);
}

TEST(EXEImageFileObject, NamesAndDirectoriesOutsideTheFileAreCaught) {
    // The name string lies beyond the file.
    std::string r = SimpleResources();
    // Offset 0x28 is the name entry. Its directory offset stays good; just the string it refers to
    // is out of reach.
    PutEntry(r, 0x28, 0x80000000u | 0x7FFFFF00u, 0x80000000u | 0x30);
    EMemoryFile memory;
    EXEImageFileObject image;
    ASSERT_EQ(OpenImage(image, memory, MakeImage(r)), nullptr);
    // Comparing with a text needs the stored string, so the bad offset is noticed. Looking for an
    // identifier does not read the string and simply finds no match.
    EXPECT_EQ(image.OpenResource(vslResourceId(10), "ABC", 0),
              EXEImageFileObject::kDirectoryOutside);
    EXPECT_EQ(image.OpenResource(vslResourceId(10), vslResourceId(1), 0),
              EXEImageFileObject::kNameNotFound);

    // Two types: the first leads outside the file, the second is good.
    std::string two = SimpleResources();
    PutDirectory(two, 0x00, 0, 2);
    PutEntry(two, 0x10, 9, 0x80000000u | 0x7FFFFFF0u);
    // This second entry fills 0x18 to 0x20 and so overwrites the header of the directory that
    // stood there.
    PutEntry(two, 0x18, 10, 0x80000000u | 0x90);
    // The type directory moved to 0x90 (the entries took its place).
    PutDirectory(two, 0x90, 1, 0);
    PutEntry(two, 0xA0, 0x80000000u | 0x60, 0x80000000u | 0x30);
    EMemoryFile memory2;
    EXEImageFileObject image2;
    ASSERT_EQ(OpenImage(image2, memory2, MakeImage(two)), nullptr);
    EXPECT_EQ(image2.OpenResource(vslResourceId(9), "ABC", 0),
              EXEImageFileObject::kDirectoryOutside);
    // The broken branch under type 9 does not spoil type 10 in the same image.
    ASSERT_EQ(image2.OpenResource(vslResourceId(10), "ABC", 0), nullptr);
    EXPECT_EQ(ReadAllExeImage(image2), "hello");
}

TEST(EXEImageFileObject, BrokenHeadersAreNotImages) {
    std::string good = MakeImage(SimpleResources());
    std::string farSignature = good;
    // Adding a header size to this offset would wrap in 32 bits and could land inside the file.
    Put32(farSignature, 60, 0xFFFFFFF0u);
    std::string badSignature = good;
    badSignature[65] = 'F';
    std::string manySections = good;
    // 0xFFFF sections of 40 bytes need about 2.6 MB, far more than the file has.
    Put16(manySections, 70, 0xFFFF);
    Put32(manySections, 88 + 224, 0);  // the first section is no longer ".rsrc"
    std::string noData = good;
    PutDirectory(noData, kRaw + 0x30, 0, 0);  // a name without languages
    std::string bigRoot = good;
    // 2 * 65535 entries of 8 bytes would take about 1 MB.
    PutDirectory(bigRoot, kRaw, 0xFFFF, 0xFFFF);
    const struct {
        const char* pszLabel;
        // The "root directory cut short" case keeps 10 of the directory header's 16 bytes, so even
        // the entry counts at 12 and 14 are gone.
        std::string bytes;
    } cases[] = {
        {"signature offset beyond the file", farSignature},
        {"wrong signature", badSignature},
        {"no resource section", MakeImage(SimpleResources(), 0, ".text")},
        {"section named .rsrc2", MakeImage(SimpleResources(), 0, ".rsrc2")},
        {"section table cut short", manySections},
        {"root directory cut short", good.substr(0, kRaw + 10)},
        {"root entries beyond the file", bigRoot},
        {"no data entry", noData},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        EMemoryFile memory;
        EXEImageFileObject image;
        EXPECT_EQ(OpenImage(image, memory, c.bytes), EXEImageFileObject::kNotPEImage) << c.pszLabel;
        // A failed open leaves no partial header copy behind.
        EXPECT_EQ(image.GetHeaderCopySize(), 0u) << c.pszLabel;
    }
}

TEST(EXEImageFileObject, DirectoriesThatPointAtThemselvesDoNotHangTheReader) {
    // Every level has 0xFFFF entries that all lead to the next level's one
    // directory: 0xFFFF^3 paths if walked in full.
    const uint32_t nCount = 0xFFFF;
    // 16 + 65535 * 8 = 524296 bytes for a directory with its entries.
    const uint32_t nLevel = 16 + nCount * 8;
    std::string r;
    for (uint32_t nLevelIndex = 0; nLevelIndex < 3; ++nLevelIndex) {
        uint32_t nAt = nLevelIndex * nLevel;
        PutDirectory(r, nAt, 0, uint16_t(nCount));
        // The first two levels lead to the next directory. The last one leads to the single data
        // entry behind all three, at 3 * 524296 = 1572888.
        uint32_t nNext = nLevelIndex < 2 ? (0x80000000u | (nAt + nLevel)) : 3 * nLevel;
        std::string entries;
        entries.reserve(nCount * 8);
        for (uint32_t i = 0; i < nCount; ++i) {
            std::string e;
            PutEntry(e, 0, i + 1, nNext);
            entries += e;
        }
        PutBytes(r, nAt + 16, entries);
    }
    Put32(r, 3 * nLevel, kVirtual + 3 * nLevel + 16);
    Put32(r, 3 * nLevel + 4, 4);
    PutBytes(r, 3 * nLevel + 16, "data");
    EMemoryFile memory;
    EXEImageFileObject image;
    auto start = std::chrono::steady_clock::now();
    // All offsets lie inside the file, yet the image is expected to be refused, and without
    // walking all the paths.
    EXPECT_EQ(OpenImage(image, memory, MakeImage(r)), EXEImageFileObject::kNotPEImage);
    // A generous limit, so that a slow machine passes while a full walk does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
