// The archive tool, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace fs = std::filesystem;

namespace {

const std::string kDataDir = QGX_TEST_DATA_DIR "/common/base/archive/data/";

struct ToolRun {
    int m_nExit;
    std::string m_strOut;
    std::string m_strErr;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using Args = std::vector<std::string>;

// Without an environment given, the tool runs without a password.
ToolRun RunTool(const Args& arguments, const Args& environment = {"QGX_ARCHIVE_PASSWORD"}) {
    Args argv = {QGX_ARCHIVE_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Platform::ChildProcess child;
    ToolRun run{-1, "", ""};
    if (!child.StartProgram(argv, environment)) {
        ADD_FAILURE() << "cannot start the tool";
        return run;
    }
    child.CloseInput();
    run.m_nExit = child.Wait(120000);
    run.m_strOut = child.Output();
    run.m_strErr = child.Errors();
    return run;
}

// Path -> contents of every file and folder below the root.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = ReadText(entry.path());
        }
    }
    return tree;
}

void MakeSampleFolder(const fs::path& root, size_t nBigSize) {
    fs::create_directories(root / "data" / "深い階層" / "さらに");
    fs::create_directories(root / "empty folder");
    WriteText(root / "readme.txt", "Quillmere\n");
    WriteText(root / "zero.bin", "");
    WriteText(root / "data" / "日本語の名前.txt", "本文\n");
    WriteText(root / "data" / "深い階層" / "さらに" / "leaf", "leaf");
    std::mt19937 rng(11);
    std::string big(nBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = i < big.size() / 2 ? char(rng()) : char('a' + i % 7);
    }
    WriteText(root / "data" / "big.bin", big);
}

TEST(QgxArchiveTool, CreateThenExtractReproducesTheFolder) {
    const struct {
        const char* pszEncoding;
        size_t nBigSize;
    } cases[] = {{"stored", 3u << 20}, {"order-n", 200000}, {"0x80000010", 1000}};
    for (const auto& c : cases) {
        qgx_test::TempDirectory temp;
        fs::path source = temp.Path() / "source";
        MakeSampleFolder(source, c.nBigSize);
        std::string archive = (temp.Path() / "out.orvix").string();
        ToolRun create = RunTool({"create", "-q", "-e", c.pszEncoding, archive, source.string()});
        ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
        ToolRun extract = RunTool({"extract", "-q", archive, (temp.Path() / "copy").string()});
        ASSERT_EQ(extract.m_nExit, 0) << extract.m_strErr;
        EXPECT_EQ(Snapshot(temp.Path() / "copy"), Snapshot(source)) << c.pszEncoding;
        ToolRun verify = RunTool({"verify", "-q", archive});
        EXPECT_EQ(verify.m_nExit, 0) << verify.m_strErr;
        EXPECT_NE(verify.m_strOut.find("5 files"), std::string::npos) << verify.m_strOut;
    }
}

TEST(QgxArchiveTool, EveryEncipheredEncodingWithAPassword) {
    const std::string kSecret = "s3cret pass";
    for (const char* pszEncoding :
         {"cipher32", "bit-shuffle", "order-n-cipher32", "order-n-shuffle", "0xC0000010"}) {
        qgx_test::TempDirectory temp;
        fs::path source = temp.Path() / "source";
        MakeSampleFolder(source, 70000);
        std::string archive = (temp.Path() / "out.orvix").string();
        const Args withPassword = {"QGX_ARCHIVE_PASSWORD=" + kSecret};
        ToolRun create =
            RunTool({"create", "-e", pszEncoding, archive, source.string()}, withPassword);
        ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
        // The password from a file works as well as from the environment.
        WriteText(temp.Path() / "pw", kSecret + "\n");
        ToolRun extract =
            RunTool({"extract", "-q", "--password-file", (temp.Path() / "pw").string(), archive,
                     (temp.Path() / "copy").string()});
        ASSERT_EQ(extract.m_nExit, 0) << extract.m_strErr;
        EXPECT_EQ(Snapshot(temp.Path() / "copy"), Snapshot(source)) << pszEncoding;
        ToolRun verify = RunTool({"verify", archive}, withPassword);
        EXPECT_EQ(verify.m_nExit, 0) << verify.m_strErr;
        // Without the password, or with another, the check fails.
        ToolRun none = RunTool({"verify", "-q", archive});
        EXPECT_EQ(none.m_nExit, 1) << pszEncoding;
        ToolRun other = RunTool({"verify", "-q", archive}, {"QGX_ARCHIVE_PASSWORD=guess"});
        EXPECT_EQ(other.m_nExit, 1) << pszEncoding;
        EXPECT_NE(other.m_strErr.find("another password"), std::string::npos) << other.m_strErr;
        // The password is never shown.
        for (const ToolRun* pRun : {&create, &extract, &verify, &none, &other}) {
            EXPECT_EQ(pRun->m_strOut.find(kSecret), std::string::npos);
            EXPECT_EQ(pRun->m_strErr.find(kSecret), std::string::npos);
        }
        ToolRun list = RunTool({"list", archive});
        ASSERT_EQ(list.m_nExit, 0);
    }
}

TEST(QgxArchiveTool, ListShowsEveryEntryWithItsPath) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    ToolRun list = RunTool({"list", archive});
    ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
    for (const char* pszPath :
         {" data/\n", " data/big.bin\n", " data/日本語の名前.txt\n", " data/深い階層/さらに/leaf\n",
          " empty folder/\n", " readme.txt\n", " zero.bin\n"}) {
        EXPECT_NE(list.m_strOut.find(pszPath), std::string::npos) << pszPath << "\n"
                                                                  << list.m_strOut;
    }
    EXPECT_NE(list.m_strOut.find("            10  00000000"), std::string::npos) << list.m_strOut;
}

TEST(QgxArchiveTool, ReadsTheArchiveCarriedByAnExecutable) {
    qgx_test::TempDirectory temp;
    for (const char* pszFile : {"named_x64.exe", "numeric_x86.exe"}) {
        ToolRun list = RunTool({"list", kDataDir + pszFile});
        ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
        EXPECT_NE(list.m_strOut.find("2009-07-14 12:34:56  data/日本語.txt"), std::string::npos)
            << list.m_strOut;
        fs::path copy = temp.Path() / pszFile;
        ASSERT_EQ(RunTool({"extract", "-q", kDataDir + pszFile, copy.string()}).m_nExit, 0);
        EXPECT_EQ(ReadText(copy / "readme.txt"), "Quillmere patch sample\n");
    }
}

TEST(QgxArchiveTool, DamageIsReportedWithANonZeroExit) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 50000);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", "-e", "order-n", archive, source.string()}).m_nExit, 0);
    std::string bytes = ReadText(archive);
    // Flip a byte near the end: inside the last entry's code or check word.
    bytes[bytes.size() - 3] ^= 0x40;
    std::string damaged = (temp.Path() / "damaged.orvix").string();
    WriteText(damaged, bytes);
    ToolRun verify = RunTool({"verify", "-q", damaged});
    EXPECT_EQ(verify.m_nExit, 1);
    EXPECT_NE(verify.m_strErr.find("error"), std::string::npos) << verify.m_strErr;

    // Cut short: the listing of the root survives, an entry does not.
    WriteText(damaged, ReadText(archive).substr(0, 600));
    ToolRun extract = RunTool({"extract", "-q", damaged, (temp.Path() / "x").string()});
    EXPECT_EQ(extract.m_nExit, 1);
    EXPECT_NE(extract.m_strErr.find("error"), std::string::npos);

    WriteText(damaged, "not an archive at all");
    EXPECT_EQ(RunTool({"list", damaged}).m_nExit, 1);
    EXPECT_EQ(RunTool({"list", (temp.Path() / "missing").string()}).m_nExit, 1);
}

TEST(QgxArchiveTool, BadRequestsFailClearlyAndLeaveNoArchive) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    std::string archive = (temp.Path() / "out.orvix").string();

    ToolRun noCipher = RunTool({"create", "-e", "0x12345678", archive, source.string()});
    EXPECT_EQ(noCipher.m_nExit, 1);
    EXPECT_NE(noCipher.m_strErr.find("0x12345678 is not one of"), std::string::npos)
        << noCipher.m_strErr;
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(RunTool({"create", "--password-file", (temp.Path() / "none").string(), archive,
                       source.string()})
                  .m_nExit,
              1);
    EXPECT_EQ(RunTool({"create", archive, source.string(), "--password-file"}).m_nExit, 2);

    ToolRun inside = RunTool({"create", (source / "self.orvix").string(), source.string()});
    EXPECT_EQ(inside.m_nExit, 1);
    EXPECT_FALSE(fs::exists(source / "self.orvix"));

    WriteText(source / "back\\slash", "x");
    ToolRun badName = RunTool({"create", archive, source.string()});
    EXPECT_EQ(badName.m_nExit, 1);
    EXPECT_NE(badName.m_strErr.find("back\\slash"), std::string::npos) << badName.m_strErr;
    EXPECT_FALSE(fs::exists(archive));
    fs::remove(source / "back\\slash");

    WriteText(source / "README.TXT", "upper");
    ToolRun caseClash = RunTool({"create", archive, source.string()});
    EXPECT_EQ(caseClash.m_nExit, 1);
    EXPECT_NE(caseClash.m_strErr.find("letter case"), std::string::npos) << caseClash.m_strErr;
    EXPECT_FALSE(fs::exists(archive));
    fs::remove(source / "README.TXT");

    EXPECT_EQ(RunTool({"create", archive, (temp.Path() / "none").string()}).m_nExit, 1);
    EXPECT_EQ(RunTool({}).m_nExit, 2);
    EXPECT_EQ(RunTool({"shuffle", "a", "b"}).m_nExit, 2);
    EXPECT_EQ(RunTool({"create", "-e", "nonsense", "a", "b"}).m_nExit, 2);
    EXPECT_EQ(RunTool({"list"}).m_nExit, 2);
    EXPECT_EQ(RunTool({"--help"}).m_nExit, 0);
}

}  // namespace
