// The archive tool, run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// Starts the archive tool as a child process and checks its exit status, its two output streams
// and what it leaves on disk. A typical test fills a temporary folder with sample files, packs it
// through RunTool, runs further commands on the result and compares the extracted tree with the
// source through Snapshot. Tests of failures also compare the folders before and after the run and
// look for leftover temporaries. The tests share helpers but no files, since each one works below
// a TempDirectory of its own. The expected exit statuses are 0 for success, 1 for work that failed
// and 2 for a command line that makes no sense.
const std::string kDataDir = QGX_TEST_DATA_DIR "/common/base/archive/data/";

// The result of one run. The streams are kept apart because the tests look for listings, help and
// verify's file count in the output, and for errors, warnings and progress in the error stream.
struct ToolRun {
    int m_nExit;
    std::string m_strOut;
    std::string m_strErr;
};

// Reads in binary so that archives come through byte for byte, zeros included. A file that cannot
// be opened gives an empty string, not a failure, so a caller that must tell a missing file from
// an empty one has to check that it exists.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary that is closed at the end of the
// statement, so the bytes are there when the tool is started next. Folders are not made, and a
// failed write goes unreported, so the parent has to exist first.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using Args = std::vector<std::string>;

// Without an environment given, the tool runs without a password.
ToolRun RunTool(const Args& arguments, const Args& environment = {"QGX_ARCHIVE_PASSWORD"}) {
    // The program's own path comes first, as argv[0], and the test's arguments follow unchanged.
    // No shell splits them, so names with spaces need no quoting.
    Args argv = {QGX_ARCHIVE_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Platform::ChildProcess child;
    // The -1 stays only when the tool cannot be started. It matches none of the statuses the tests
    // expect, so the caller's own check of the exit fails as well.
    ToolRun run{-1, "", ""};
    // An environment entry is either NAME=value, which sets the variable, or a bare NAME, as in
    // the default argument, which stands for having no such variable. A password in the
    // environment of whoever runs the tests thus does not leak into them.
    if (!child.StartProgram(argv, environment)) {
        // ADD_FAILURE records the failure and goes on, which a function that returns a value
        // needs: the ASSERT macros return without a value and compile only in void functions.
        ADD_FAILURE() << "cannot start the tool";
        return run;
    }
    // With its input closed, a tool that tried to read from it would meet the end of the input
    // rather than wait for text that nobody sends.
    child.CloseInput();
    run.m_nExit = child.Wait(120000);
    run.m_strOut = child.Output();
    run.m_strErr = child.Errors();
    return run;
}

// Path -> contents of every file and folder below the root.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    // The map sorts by path, so two snapshots compare equal whatever order the file system lists
    // the entries in. Modification times are not part of it; a test that cares about them has to
    // compare them itself.
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        // The slash at the end keeps an empty folder apart from an empty file of the same name.
        // The query follows symbolic links, so a link to a file is recorded with the contents of
        // its target and looks like an ordinary file here.
        if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = ReadText(entry.path());
        }
    }
    return tree;
}

// n bytes of a seeded random run.
std::string RandomArchiveBytes(size_t n, uint32_t nSeed) {
    // The standard fixes the sequence of mt19937 for a given seed, so the same size and seed give
    // the same bytes on each run and platform.
    std::mt19937 rng(nSeed);
    std::string random(n, '\0');
    for (char& ch : random) {
        ch = char(rng());
    }
    return random;
}

// The row of the listing that names the path ("" when none does).
std::string ListRow(const std::string& strList, const std::string& strPath) {
    // The two spaces before and the newline after tie the match to a whole path column: "last.bin"
    // does not find the row of "sub/last.bin", because a slash and not two spaces stands before it
    // there.
    size_t nEnd = strList.find("  " + strPath + "\n");
    // The search runs backwards from the match to the newline that ends the row before. On the
    // first row there is none, and npos + 1 wraps to 0, the start of the text.
    size_t nStart = strList.rfind('\n', nEnd) + 1;
    // The row is cut off before the two spaces and the path, so a caller that searches it for an
    // encoding cannot hit the file's name by accident. When the path was not found, nStart is
    // worked out but not used.
    return nEnd == std::string::npos ? std::string() : strList.substr(nStart, nEnd - nStart);
}

// Builds the tree that most tests pack: five files and four folders, with names outside ASCII, a
// space in a name and two levels below data. Tests that expect "5 files" or "5/5 files" count on
// this, so a file added here changes them too. Only the size of big.bin varies.
void MakeSampleFolder(const fs::path& root, size_t nBigSize) {
    fs::create_directories(root / "data" / "深い階層" / "さらに");
    // No file lies in this folder, so it comes back from an archive only if folders are stored as
    // entries of their own.
    fs::create_directories(root / "empty folder");
    WriteText(root / "readme.txt", "Quillmere\n");
    WriteText(root / "zero.bin", "");
    WriteText(root / "data" / "日本語の名前.txt", "本文\n");
    WriteText(root / "data" / "深い階層" / "さらに" / "leaf", "leaf");
    // The fixed seed makes two calls with the same size build the same contents.
    std::mt19937 rng(11);
    std::string big(nBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The first half is random and hardly shrinks, the second repeats the letters a to g and
        // shrinks well, so a coder meets both in one file. With a size of 10, bytes 0 to 4 are
        // random and bytes 5 to 9 are "fgabc", as 5 % 7 gives 'f' and 7 % 7 starts again at 'a'.
        big[i] = i < big.size() / 2 ? char(rng()) : char('a' + i % 7);
    }
    WriteText(root / "data" / "big.bin", big);
}

// The round trip for encodings that need no password, one of them given as a number instead of a
// name. The stored case uses the largest file, 3 << 20 or 3145728 bytes.
TEST(QgxArchiveTool, CreateThenExtractReproducesTheFolder) {
    const struct {
        const char* pszEncoding;
        size_t nBigSize;
    } cases[] = {{"stored", 3u << 20}, {"order-n", 200000}, {"0x80000010", 1000}};
    for (const auto& c : cases) {
        // Each case gets a fresh folder. With a shared one, the second create would find out.orvix
        // there and refuse to replace it without --force.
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
        // The count takes in files only: the four folders of the sample are entries too but are
        // not part of the five.
        EXPECT_NE(verify.m_strOut.find("5 files"), std::string::npos) << verify.m_strOut;
    }
}

// Packs with the password from the environment, extracts with it from a file, then verifies with
// the right one, with none and with a wrong one. The two failures have to be told apart in the
// message, since they call for different action by the user.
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
        // No environment is passed here, so the password can come from the file alone. The file
        // ends in a newline that is not part of the password; were it kept, the entries would fail
        // their checks.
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
        // Without one, the message says so rather than "another password".
        EXPECT_NE(none.m_strErr.find("the entry is enciphered ("), std::string::npos)
            << none.m_strErr;
        EXPECT_NE(none.m_strErr.find(") and no password was given"), std::string::npos)
            << none.m_strErr;
        // A run without a password must not blame a wrong one, so the absence of that text matters
        // as much as the presence of the other.
        EXPECT_EQ(none.m_strErr.find("another password"), std::string::npos) << none.m_strErr;
        ToolRun other = RunTool({"verify", "-q", archive}, {"QGX_ARCHIVE_PASSWORD=guess"});
        EXPECT_EQ(other.m_nExit, 1) << pszEncoding;
        EXPECT_NE(other.m_strErr.find("another password"), std::string::npos) << other.m_strErr;
        // The password is never shown.
        for (const ToolRun* pRun : {&create, &extract, &verify, &none, &other}) {
            // The five runs cover both ways of giving the password, and both streams are searched.
            // The wrong guess is run too, as an error message would be a likely place for a
            // password to slip out.
            EXPECT_EQ(pRun->m_strOut.find(kSecret), std::string::npos);
            EXPECT_EQ(pRun->m_strErr.find(kSecret), std::string::npos);
        }
        // Run without a password: names and sizes can be listed from an enciphered archive, only
        // the contents need it.
        ToolRun list = RunTool({"list", archive});
        ASSERT_EQ(list.m_nExit, 0);
    }
}

// An entry that its code does not make smaller is written again without the
// code, keeping a check: order-n gives way to cipher32 without a password,
// an enciphered code keeps its cipher; the listing marks them.
TEST(QgxArchiveTool, EntriesThatDoNotShrinkAreStoredWithoutTheCode) {
    // Each code is paired with the encoding that takes its place: what remains of an enciphered
    // code once the order-n part is dropped, and cipher32 for plain order-n.
    const struct {
        const char* pszEncoding;
        const char* pszUncoded;
    } cases[] = {{"order-n", "cipher32"},
                 {"order-n-cipher32", "cipher32"},
                 {"order-n-shuffle", "bit-shuffle"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszEncoding);
        qgx_test::TempDirectory temp;
        fs::path source = temp.Path() / "source";
        fs::create_directories(source / "sub");
        const std::string random = RandomArchiveBytes(100000, 3);
        std::string text;
        // Whole lines of 39 bytes are added until the size is reached: 2565 lines, or 100035
        // bytes. The size limit checked further down is then 100000 + 5000 + 25008 = 130008 bytes,
        // which leaves the text and the archive's own records about a quarter of the text's size.
        while (text.size() < 100000) {
            text += "the same line of text, again and again\n";
        }
        WriteText(source / "random.bin", random);
        WriteText(source / "text.txt", text);
        // A short piece of the same random bytes, so two of the three files do not shrink. As the
        // last entry it also covers a rewrite at the very end, where nothing written later could
        // cover up the remains of a longer attempt.
        WriteText(source / "sub" / "last.bin", random.substr(0, 5000));  // ends the archive
        std::string archive = (temp.Path() / "out.orvix").string();
        const Args withPassword = {"QGX_ARCHIVE_PASSWORD=pw"};
        ToolRun create =
            RunTool({"create", "-e", c.pszEncoding, archive, source.string()}, withPassword);
        ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
        EXPECT_NE(create.m_strErr.find(std::string("2 of 3 files did not shrink under ") +
                                       c.pszEncoding + " and are stored as " + c.pszUncoded),
                  std::string::npos)
            << create.m_strErr;
        ToolRun list = RunTool({"list", archive});
        ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
        // The two spaces in front matter: without them "cipher32" would also be found at the end
        // of "order-n-cipher32", and an entry that kept its code could pass for one that fell
        // back.
        const std::string fellBack = std::string("  ") + c.pszUncoded + " (fell back) ";
        EXPECT_NE(ListRow(list.m_strOut, "random.bin").find(fellBack), std::string::npos)
            << list.m_strOut;
        EXPECT_NE(ListRow(list.m_strOut, "sub/last.bin").find(fellBack), std::string::npos)
            << list.m_strOut;
        // The space after the name does the same at the other end, so that "order-n" does not
        // match a row that reads "order-n-cipher32".
        EXPECT_NE(ListRow(list.m_strOut, "text.txt").find(std::string("  ") + c.pszEncoding + " "),
                  std::string::npos)
            << list.m_strOut;
        // Nothing of the coded attempts is left behind.
        EXPECT_LT(fs::file_size(archive), random.size() + 5000 + text.size() / 4);
        ToolRun extract =
            RunTool({"extract", "-q", archive, (temp.Path() / "copy").string()}, withPassword);
        ASSERT_EQ(extract.m_nExit, 0) << extract.m_strErr;
        EXPECT_EQ(Snapshot(temp.Path() / "copy"), Snapshot(source)) << c.pszEncoding;
        EXPECT_EQ(RunTool({"verify", "-q", archive}, withPassword).m_nExit, 0);
        // Order-n needs no password, neither do the entries that fell back.
        if (std::string(c.pszEncoding) == "order-n") {
            // A password was in the environment when this archive was made, yet it reads without
            // one: under order-n the fallback must not take up a password that happens to be set.
            ToolRun verify = RunTool({"verify", "-q", archive});
            EXPECT_EQ(verify.m_nExit, 0) << verify.m_strErr;
        }
    }
}

// Whether an entry is coded is decided from its start: one that starts with
// a full sample of random bytes is stored plain without being coded, one
// that starts with text is coded (and shrinks).
TEST(QgxArchiveTool, AnEntryThatStartsIncompressibleIsStoredPlain) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    fs::create_directories(source);
    // 0x10000 is 65536 bytes, the length of each random part; the text is built to at least the
    // same length.
    const std::string random = RandomArchiveBytes(0x10000, 5);
    std::string text;
    while (text.size() < 0x10000) {
        // Each line is 31 bytes and 31 % 7 is 3, so the digit runs through 0, 3, 6, 2, 5, 1, 4 and
        // then repeats. The text varies a little from line to line but still shrinks well.
        text += "a line of text that repeats, " + std::to_string(text.size() % 7) + "\n";
    }
    // Both files hold the same bytes in opposite order and have the same size. If the two are
    // treated differently, only the start can have made the difference.
    WriteText(source / "random-then-text.bin", random + text);
    WriteText(source / "text-then-random.bin", text + random);
    std::string archive = (temp.Path() / "out.orvix").string();
    ToolRun create = RunTool({"create", "-e", "order-n", archive, source.string()});
    ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
    EXPECT_NE(create.m_strErr.find("1 of 2 files did not shrink under order-n and are stored as "
                                   "cipher32 (to keep a check; read without a password)"),
              std::string::npos)
        << create.m_strErr;
    ToolRun list = RunTool({"list", archive});
    ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
    EXPECT_NE(ListRow(list.m_strOut, "random-then-text.bin").find("  cipher32 (fell back) "),
              std::string::npos)
        << list.m_strOut;
    // The random second half does not undo the choice: the text saves enough for the whole entry
    // to end up smaller, so it keeps order-n.
    EXPECT_NE(ListRow(list.m_strOut, "text-then-random.bin").find("  order-n "), std::string::npos)
        << list.m_strOut;
    ToolRun extract = RunTool({"extract", "-q", archive, (temp.Path() / "copy").string()});
    ASSERT_EQ(extract.m_nExit, 0) << extract.m_strErr;
    EXPECT_EQ(Snapshot(temp.Path() / "copy"), Snapshot(source));
}

TEST(QgxArchiveTool, ListShowsEveryEntryWithItsPath) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    std::string archive = (temp.Path() / "out.orvix").string();
    // No encoding is named, so this also settles the default, which the last check of this test
    // expects to be "stored".
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    ToolRun list = RunTool({"list", archive});
    ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
    // A space before and a newline after pin each path to the end of its row. Folders are listed
    // with a slash at the end, the empty one included, and nested entries with their full path
    // from the root.
    for (const char* pszPath :
         {" data/\n", " data/big.bin\n", " data/日本語の名前.txt\n", " data/深い階層/さらに/leaf\n",
          " empty folder/\n", " readme.txt\n", " zero.bin\n"}) {
        EXPECT_NE(list.m_strOut.find(pszPath), std::string::npos) << pszPath << "\n"
                                                                  << list.m_strOut;
    }
    // The size is set flush right in 14 columns, here twelve spaces and two digits, with two
    // spaces before the encoding. The header that another test expects has the same width for
    // "size".
    EXPECT_NE(list.m_strOut.find("            10  stored    "), std::string::npos) << list.m_strOut;
}

// The tool takes an executable in place of an archive file and finds the archive inside. The two
// samples must give the same entry, with its time, and the same readme text.
TEST(QgxArchiveTool, ReadsTheArchiveCarriedByAnExecutable) {
    qgx_test::TempDirectory temp;
    for (const char* pszFile : {"named_x64.exe", "numeric_x86.exe"}) {
        ToolRun list = RunTool({"list", kDataDir + pszFile});
        ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
        EXPECT_NE(list.m_strOut.find("2009-07-14 12:34:56  data/日本語.txt"), std::string::npos)
            << list.m_strOut;
        // Each sample is extracted to a folder of its own, so the readme checked below cannot be
        // one left by the sample before.
        fs::path copy = temp.Path() / pszFile;
        ASSERT_EQ(RunTool({"extract", "-q", kDataDir + pszFile, copy.string()}).m_nExit, 0);
        EXPECT_EQ(ReadText(copy / "readme.txt"), "Quillmere patch sample\n");
    }
}

// Covers a flipped byte, an archive cut short, a file that is no archive and a missing file. Each
// has to end with status 1, so that a script can notice it without reading the messages.
TEST(QgxArchiveTool, DamageIsReportedWithANonZeroExit) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 50000);
    std::string archive = (temp.Path() / "out.orvix").string();
    // Enciphered, every entry keeps its check, however small (a code that
    // does not shrink an entry gives way to plain storage, which has none).
    ASSERT_EQ(RunTool({"create", "-q", "-e", "bit-shuffle", archive, source.string()}).m_nExit, 0);
    std::string bytes = ReadText(archive);
    // Flip a byte near the end: inside the last entry's cipher or check word.
    bytes[bytes.size() - 3] ^= 0x40;
    // The damaged copy is a separate file. The intact archive is read again for the next case,
    // which therefore starts from good bytes.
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

// Separates two kinds of refusal: status 1 when the command line is understood but the work cannot
// be done, status 2 when the command line itself is wrong.
TEST(QgxArchiveTool, BadRequestsFailClearlyAndLeaveNoArchive) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    std::string archive = (temp.Path() / "out.orvix").string();

    // A number is accepted as the form of an encoding, so an unknown one fails with status 1 when
    // it is looked up, while the unknown name "nonsense" below is a usage error with status 2.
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

    // An archive placed inside the folder being packed would become part of its own input, so the
    // request is refused and no file appears there.
    ToolRun inside = RunTool({"create", (source / "self.orvix").string(), source.string()});
    EXPECT_EQ(inside.m_nExit, 1);
    EXPECT_FALSE(fs::exists(source / "self.orvix"));

    // The name holds a single backslash, which a POSIX file system allows in a file name but the
    // archive does not take.
    WriteText(source / "back\\slash", "x");
    ToolRun badName = RunTool({"create", archive, source.string()});
    EXPECT_EQ(badName.m_nExit, 1);
    EXPECT_NE(badName.m_strErr.find("back\\slash"), std::string::npos) << badName.m_strErr;
    EXPECT_FALSE(fs::exists(archive));
    // Removed again so that the next create can fail only for the clash it is meant to show.
    fs::remove(source / "back\\slash");

    // The folder now holds readme.txt and README.TXT, two files where letter case counts but one
    // name where it does not. The test itself needs a file system that tells them apart.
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

// Whether a folder holds anything whose name marks a temporary of the tool.
bool HasTemporaries(const fs::path& root) {
    // Looks at folders as well as files, at each depth below the root but not at the root's own
    // name. The mark is searched for anywhere in the name, so this also catches names that the
    // tool itself would not recognise as its own leftovers.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".qgx-part-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(QgxArchiveTool, UsageErrorsNameTheWrongArgumentInOneLine) {
    // Each row gives a command line and the part of it, or the missing operand, that the message
    // has to name. The "-q" row shows that options belong to commands: create, extract and verify
    // take it, list does not.
    const struct {
        Args arguments;
        const char* pszNamed;
    } cases[] = {
        {{}, "no command given"},
        {{"shuffle", "a", "b"}, "'shuffle'"},
        {{"create", "-e", "nonsense", "a", "b"}, "'nonsense'"},
        {{"create", "-x", "a", "b"}, "'-x'"},
        {{"list"}, "needs ARCHIVE"},
        {{"create", "a"}, "needs FOLDER"},
        {{"extract"}, "needs ARCHIVE and FOLDER"},
        {{"verify", "a", "b"}, "'b'"},
        {{"list", "a", "-q"}, "'-q'"},
        {{"create", "a", "b", "--password-file"}, "--password-file needs a FILE"},
        {{"create", "-e"}, "-e needs an ENCODING"},
    };
    for (const auto& c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.m_nExit, 2) << c.pszNamed;
        EXPECT_NE(run.m_strErr.find(c.pszNamed), std::string::npos) << run.m_strErr;
        // Exactly one newline means that the message is a single, finished line, which together
        // with the check below keeps the long usage text out of the way of the actual error.
        EXPECT_EQ(std::count(run.m_strErr.begin(), run.m_strErr.end(), '\n'), 1) << run.m_strErr;
        EXPECT_EQ(run.m_strErr.find("usage:"), std::string::npos) << run.m_strErr;
    }
    // Help that was asked for is no error: it goes to the standard output with status 0, also when
    // it follows a command that lacks its operands.
    for (const Args& help : {Args{"--help"}, Args{"-h"}, Args{"extract", "--help"}}) {
        ToolRun run = RunTool(help);
        EXPECT_EQ(run.m_nExit, 0);
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(run.m_strOut.rfind("usage: qgx-archive create", 0), 0u) << run.m_strOut;
        EXPECT_NE(run.m_strOut.find("--password-file=FILE"), std::string::npos);
    }
}

TEST(QgxArchiveTool, APasswordFileThatCannotBeReadIsAnError) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 100);
    std::string archive = (temp.Path() / "out.orvix").string();
    fs::create_directory(temp.Path() / "a folder");
    const struct {
        fs::path file;
        const char* pszReason;
    } cases[] = {{temp.Path() / "a folder", "Is a directory"},
                 {temp.Path() / "missing", "No such file or directory"}};
    for (const auto& c : cases) {
        // The option can be written as two arguments or as one joined by "=", and both have to
        // fail in the same way.
        for (const Args& form : {Args{"--password-file", c.file.string()},
                                 Args{"--password-file=" + c.file.string()}}) {
            Args arguments = {"create", "-q", "-e", "cipher32"};
            arguments.insert(arguments.end(), form.begin(), form.end());
            arguments.insert(arguments.end(), {archive, source.string()});
            ToolRun run = RunTool(arguments);
            EXPECT_EQ(run.m_nExit, 1) << c.pszReason;
            EXPECT_NE(run.m_strErr.find(c.pszReason), std::string::npos) << run.m_strErr;
            // The password is needed before anything is written, so a failure here must not leave
            // an archive, and above all not one enciphered with an empty password.
            EXPECT_FALSE(fs::exists(archive));
        }
    }
    // The "=" form reads the password as the other form does.
    WriteText(temp.Path() / "pw", "secret\r\nsecond line");
    // The password is the first line without its line ending: from "secret\r\nsecond line" the
    // tool must take "secret". The verify below, which gives that word through the environment,
    // fails if the carriage return or the second line is kept.
    ASSERT_EQ(
        RunTool({"create", "-q", "-e", "cipher32",
                 "--password-file=" + (temp.Path() / "pw").string(), archive, source.string()})
            .m_nExit,
        0);
    EXPECT_EQ(RunTool({"verify", "-q", archive}, {"QGX_ARCHIVE_PASSWORD=secret"}).m_nExit, 0);
    EXPECT_EQ(RunTool({"verify", "-q", "--password-file", (temp.Path() / "pw").string(), archive})
                  .m_nExit,
              0);
    // Without a password the check fails, which proves that the one from the file was used and not
    // silently dropped.
    EXPECT_EQ(RunTool({"verify", "-q", archive}).m_nExit, 1);
}

TEST(QgxArchiveTool, EncipheringWithAnEmptyPasswordWarns) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 100);
    // A variable that is absent and one that is set to nothing both count as an empty password.
    // The last three rows must stay quiet: one has a password, the other two use encodings that do
    // not encipher.
    const struct {
        const char* pszEncoding;
        Args environment;
        bool bWarns;
    } cases[] = {
        {"cipher32", {"QGX_ARCHIVE_PASSWORD"}, true},
        {"bit-shuffle", {"QGX_ARCHIVE_PASSWORD="}, true},
        {"order-n-cipher32", {"QGX_ARCHIVE_PASSWORD"}, true},
        {"order-n-shuffle", {"QGX_ARCHIVE_PASSWORD"}, true},
        {"cipher32", {"QGX_ARCHIVE_PASSWORD=pw"}, false},
        {"stored", {"QGX_ARCHIVE_PASSWORD"}, false},
        {"order-n", {"QGX_ARCHIVE_PASSWORD"}, false},
    };
    for (const auto& c : cases) {
        std::string archive = (temp.Path() / (std::string(c.pszEncoding) + ".orvix")).string();
        // cipher32 occurs twice in the table and the archive is named after the encoding, so
        // without this the second create would refuse to replace the first one's file. Removing a
        // file that does not exist is no error.
        fs::remove(archive);
        ToolRun run =
            RunTool({"create", "-q", "-e", c.pszEncoding, archive, source.string()}, c.environment);
        EXPECT_EQ(run.m_nExit, 0) << run.m_strErr;
        // Compares two truth values, so a warning that should not be there fails the test just as
        // a missing one does. The runs use -q and end with status 0: the warning is neither
        // silenced nor a failure.
        EXPECT_EQ(run.m_strErr.find("warning: ") != std::string::npos, c.bWarns)
            << c.pszEncoding << ": " << run.m_strErr;
        if (c.bWarns) {
            EXPECT_NE(run.m_strErr.find(c.pszEncoding), std::string::npos) << run.m_strErr;
        }
    }
}

TEST(QgxArchiveTool, ListHasAHeaderAndNamesEncodingsAsCreateTakesThem) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    for (const char* pszEncoding :
         {"stored", "cipher32", "bit-shuffle", "order-n", "order-n-cipher32", "order-n-shuffle"}) {
        std::string archive = (temp.Path() / (std::string(pszEncoding) + ".orvix")).string();
        ASSERT_EQ(RunTool({"create", "-q", "-e", pszEncoding, archive, source.string()},
                          {"QGX_ARCHIVE_PASSWORD=pw"})
                      .m_nExit,
                  0);
        ToolRun list = RunTool({"list", archive});
        ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
        EXPECT_EQ(list.m_strOut.substr(0, list.m_strOut.find('\n')),
                  "          size  encoding                 modified             path");
        // Ten bytes never shrink: a code gives way to an encoding without it
        // that keeps a check (the cipher of an enciphered code).
        const std::map<std::string, std::string> uncoded = {
            {"order-n", "cipher32 (fell back)"},
            {"order-n-cipher32", "cipher32 (fell back)"},
            {"order-n-shuffle", "bit-shuffle (fell back)"}};
        auto it = uncoded.find(pszEncoding);
        // Two files of the sample are ten bytes long, big.bin and readme.txt with its nine letters
        // and a newline, so either row can satisfy this. An encoding that is not in the map is
        // expected under its own name.
        std::string line = "            10  " +
                           (it != uncoded.end() ? it->second : std::string(pszEncoding)) + " ";
        EXPECT_NE(list.m_strOut.find(line), std::string::npos) << list.m_strOut;
        // What list shows, create takes.
        std::string again = archive + ".again";
        // Written to a new name, because the first archive is still there and create would refuse
        // it.
        EXPECT_EQ(RunTool({"create", "-q", "-e", pszEncoding, again, source.string()},
                          {"QGX_ARCHIVE_PASSWORD=pw"})
                      .m_nExit,
                  0);
    }
}

TEST(QgxArchiveTool, ProgressCountsDoneOfTotalAndRedrawsOnlyOnATerminal) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 1000);
    std::string archive = (temp.Path() / "out.orvix").string();
    // No -q here or in the next two runs, since that option suppresses the progress being tested.
    ToolRun create = RunTool({"create", archive, source.string()});
    ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
    ToolRun extract = RunTool({"extract", archive, (temp.Path() / "copy").string()});
    ToolRun verify = RunTool({"verify", archive});
    for (const ToolRun* pRun : {&create, &extract, &verify}) {
        ASSERT_EQ(pRun->m_nExit, 0) << pRun->m_strErr;
        // The standard error here is a pipe: plain lines, no redrawing.
        EXPECT_EQ(pRun->m_strErr.find('\r'), std::string::npos) << pRun->m_strErr;
        // The total is known and reached: five of five files, folders left out, with the line
        // below ending in 100%.
        EXPECT_NE(pRun->m_strErr.find(": 5/5 files, "), std::string::npos) << pRun->m_strErr;
        EXPECT_NE(pRun->m_strErr.find(" (100%)\n"), std::string::npos) << pRun->m_strErr;
    }
    // -q: nothing.
    EXPECT_EQ(RunTool({"verify", "-q", archive}).m_strErr, "");
}

TEST(QgxArchiveTool, ExtractRestoresModificationTimes) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 100);
    // Three years of 365 days back, so that a file which merely got the time of the extract cannot
    // pass for a restored one.
    const auto stamp =
        fs::last_write_time(source / "readme.txt") - std::chrono::hours(24 * 365 * 3);
    // Cut to whole seconds because the comparison further down is exact: a fraction that the
    // archive did not keep would make it fail.
    const auto rounded = std::chrono::floor<std::chrono::seconds>(stamp);
    fs::last_write_time(source / "readme.txt", rounded);
    fs::last_write_time(source / "data" / "深い階層" / "さらに" / "leaf", rounded);
    // A folder's time is harder to keep than a file's, as creating or renaming something inside
    // changes it. An extract therefore has to set it after the folder's contents are in place; the
    // loop at the end checks this for the folders that are not empty.
    fs::last_write_time(source / "empty folder", rounded);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    fs::path copy = temp.Path() / "copy";
    ASSERT_EQ(RunTool({"extract", "-q", archive, copy.string()}).m_nExit, 0);
    for (const fs::path& relative :
         {fs::path("readme.txt"), fs::path("data") / "深い階層" / "さらに" / "leaf",
          fs::path("empty folder")}) {
        EXPECT_EQ(fs::last_write_time(copy / relative), rounded) << relative;
    }
    // Every other file and folder: its time to the second.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
        fs::path relative = fs::relative(entry.path(), source);
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(copy / relative)),
                  std::chrono::floor<std::chrono::seconds>(entry.last_write_time()))
            << relative;
    }
}

// Runs three extracts that fail: into a folder that does not exist, into one with files of its
// own, and one that fails only late in the archive. In each case the disk must look as it did
// before.
TEST(QgxArchiveTool, AFailedExtractRemovesWhatItWrote) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 200000);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", "-e", "order-n-cipher32", archive, source.string()},
                      {"QGX_ARCHIVE_PASSWORD=right"})
                  .m_nExit,
              0);
    // A wrong password: every entry fails its check.
    fs::path fresh = temp.Path() / "new" / "folder";
    ToolRun wrong =
        RunTool({"extract", "-q", archive, fresh.string()}, {"QGX_ARCHIVE_PASSWORD=wrong"});
    EXPECT_EQ(wrong.m_nExit, 1);
    // Neither "new" nor "new/folder" existed, so the tool had to make both. Checking the outer one
    // shows that the parents it made are removed too, not only the target.
    EXPECT_FALSE(fs::exists(temp.Path() / "new")) << "folders it made stay behind";
    // Into a folder with files of its own: those stay as they were.
    fs::path existing = temp.Path() / "existing";
    fs::create_directories(existing / "data");
    // This file has the name of an entry and would be replaced by a successful extract, while
    // data/other below has no counterpart in the archive. Both must survive, and data itself must
    // not be removed as if the tool had made it.
    WriteText(existing / "readme.txt", "mine");
    WriteText(existing / "data" / "other", "other");
    ToolRun again =
        RunTool({"extract", "-q", archive, existing.string()}, {"QGX_ARCHIVE_PASSWORD=wrong"});
    EXPECT_EQ(again.m_nExit, 1);
    std::map<std::string, std::string> expected = {
        {"data/", ""}, {"data/other", "other"}, {"readme.txt", "mine"}};
    EXPECT_EQ(Snapshot(existing), expected);
    // A damaged entry late in the archive (the check word of the last
    // one): nothing of the earlier ones.
    ASSERT_EQ(
        RunTool({"create", "-q", "-e", "bit-shuffle", archive + ".n", source.string()}).m_nExit, 0);
    std::string bytes = ReadText(archive + ".n");
    bytes[bytes.size() - 3] ^= 0x40;
    std::string damaged = (temp.Path() / "damaged.orvix").string();
    WriteText(damaged, bytes);
    ToolRun late = RunTool({"extract", "-q", damaged, (temp.Path() / "late").string()});
    EXPECT_EQ(late.m_nExit, 1);
    EXPECT_FALSE(fs::exists(temp.Path() / "late"));
    // The search covers the whole temporary folder, as remains could lie in any of the targets or
    // next to the archives.
    EXPECT_FALSE(HasTemporaries(temp.Path()));
}

TEST(QgxArchiveTool, ACreateThatFailsKeepsTheArchiveMadeBefore) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 100000);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    const std::string before = ReadText(archive);
    // A name that cannot be stored, deep in the tree: found only once the
    // archive is being written.
    WriteText(source / "data" / "深い階層" / "bad\\name", "x");
    // With --force the existing archive is no reason to refuse, so the run gets as far as the bad
    // name. The old archive must still be intact then, which rules out writing over it directly.
    ToolRun run = RunTool({"create", "-q", "--force", archive, source.string()});
    EXPECT_EQ(run.m_nExit, 1);
    EXPECT_NE(run.m_strErr.find("bad\\name"), std::string::npos) << run.m_strErr;
    EXPECT_EQ(ReadText(archive), before);
    EXPECT_FALSE(HasTemporaries(temp.Path()));
    // Made anew, the archive is replaced whole.
    fs::remove(source / "data" / "深い階層" / "bad\\name");
    // The extra file makes the new archive differ from the old one; the comparison below could not
    // show a replacement otherwise.
    WriteText(source / "added.txt", "added");
    ASSERT_EQ(RunTool({"create", "-q", "--force", archive, source.string()}).m_nExit, 0);
    EXPECT_NE(ReadText(archive), before);
    EXPECT_FALSE(HasTemporaries(temp.Path()));
}

TEST(QgxArchiveTool, IoErrorsCarryTheSystemsReason) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 10);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    // An ordinary file that one case uses as if it were a folder, to make the system answer "Not a
    // directory".
    WriteText(temp.Path() / "plain file", "x");
    // The expected texts are the system's own words for the error, so they hold only where the
    // messages are in English and worded in this way.
    const struct {
        Args arguments;
        const char* pszReason;
    } cases[] = {
        {{"list", (temp.Path() / "missing").string()}, "No such file or directory"},
        {{"verify", source.string()}, "Is a directory"},
        {{"extract", "-q", archive, (temp.Path() / "plain file" / "x").string()},
         "Not a directory"},
        {{"create", "-q", (temp.Path() / "no" / "such" / "x.orvix").string(), source.string()},
         "No such file or directory"},
        {{"create", "-q", archive + ".2", (temp.Path() / "missing").string()},
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.m_nExit, 1) << c.arguments[0];
        EXPECT_NE(run.m_strErr.find(c.pszReason), std::string::npos)
            << c.arguments[0] << ": " << run.m_strErr;
    }
}

TEST(QgxArchiveTool, HostileArchivesAreRefusedAsDamaged) {
    qgx_test::TempDirectory temp;
    for (const char* pszFile : {"shared_folders.orvix", "shared_file_record.orvix"}) {
        for (const char* pszCommand : {"list", "verify", "extract"}) {
            Args arguments = {pszCommand, kDataDir + pszFile};
            if (std::string(pszCommand) == "extract") {
                // The same target serves both archives. That works only because a refused extract
                // leaves no folder behind, which is checked after each archive.
                arguments.push_back((temp.Path() / "out").string());
            }
            ToolRun run = RunTool(arguments);
            EXPECT_EQ(run.m_nExit, 1) << pszFile << " " << pszCommand;
            EXPECT_NE(run.m_strErr.find("damaged"), std::string::npos) << run.m_strErr;
        }
        EXPECT_FALSE(fs::exists(temp.Path() / "out"));
    }
}

TEST(QgxArchiveTool, ReadsTheArchiveInAProgramsResourceSection) {
    // A program whose section ".qgx.rsrc" holds a resource image, as the
    // patch builder makes them (here an executable's whole image).
    qgx_test::TempDirectory temp;
    fs::path program = temp.Path() / "program";
    Platform::ChildProcess objcopy;
    // objcopy writes a copy of the tool with one more section, filled with the bytes of the named
    // file, and leaves its input alone because an output is given. It has to be installed where
    // the tests run.
    ASSERT_TRUE(
        objcopy.StartProgram({"objcopy", "--add-section", ".qgx.rsrc=" + kDataDir + "named_x64.exe",
                              QGX_ARCHIVE_TOOL, program.string()}));
    ASSERT_EQ(objcopy.Wait(60000), 0) << objcopy.Errors();
    ToolRun list = RunTool({"list", program.string()});
    ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
    EXPECT_NE(list.m_strOut.find("2009-07-14 12:34:56  data/日本語.txt"), std::string::npos)
        << list.m_strOut;
    // The archive is reached through the section by verify and extract as well, not just by list.
    EXPECT_EQ(RunTool({"verify", "-q", program.string()}).m_nExit, 0);
    ASSERT_EQ(RunTool({"extract", "-q", program.string(), (temp.Path() / "x").string()}).m_nExit,
              0);
    EXPECT_EQ(ReadText(temp.Path() / "x" / "readme.txt"), "Quillmere patch sample\n");
    // A program without the section says what it lacks.
    ToolRun plain = RunTool({"list", QGX_ARCHIVE_TOOL});
    EXPECT_EQ(plain.m_nExit, 1);
    EXPECT_NE(plain.m_strErr.find(".qgx.rsrc"), std::string::npos) << plain.m_strErr;
}

}  // namespace

// Every target is looked at before the first file is put in place: a folder
// where a file goes fails the extract with nothing changed.
TEST(QgxArchiveTool, ExtractChecksEveryTargetBeforeRenaming) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 1000);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    // readme.txt (put in place before zero.bin) would replace an old file;
    // zero.bin is a folder; data/ and its folders are new.
    fs::path existing = temp.Path() / "existing";
    // The folder inside makes zero.bin a folder that is not empty, so it could not be swapped for
    // a file without losing something.
    fs::create_directories(existing / "zero.bin" / "inside");
    WriteText(existing / "readme.txt", "old readme");
    const auto before = Snapshot(existing);
    ToolRun run = RunTool({"extract", "-q", archive, existing.string()});
    EXPECT_EQ(run.m_nExit, 1);
    EXPECT_NE(run.m_strErr.find("cannot put " + (existing / "zero.bin").string() +
                                " in place: Is a directory"),
              std::string::npos)
        << run.m_strErr;
    // The old readme is the telling part: it comes earlier in the order of placing, so it would be
    // lost if targets were checked one at a time while files were being put in place.
    EXPECT_EQ(Snapshot(existing), before);
    EXPECT_FALSE(HasTemporaries(temp.Path()));
}

// A rename that fails part way (made to fail at each place in turn): the
// files put in place are taken back, the files they replaced restored, the
// folders made removed.
TEST(QgxArchiveTool, ARenameThatFailsTakesBackWhatWasPutInPlace) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 1000);
    std::string archive = (temp.Path() / "out.orvix").string();
    ASSERT_EQ(RunTool({"create", "-q", archive, source.string()}).m_nExit, 0);
    fs::path existing = temp.Path() / "existing";
    fs::create_directories(existing / "data");
    WriteText(existing / "data" / "big.bin", "old big");
    WriteText(existing / "readme.txt", "old readme");
    // The link has the name of an entry and points at another file that is replaced too. Going
    // back must bring back the link itself, not a file with the same contents.
    fs::create_symlink("readme.txt", existing / "zero.bin");
    const auto before = Snapshot(existing);
    // The sample has five files, each put in place by a rename, so 1 to 5 fails each of them once.
    // At 1 nothing has been placed yet, at 5 four files have to be taken back.
    for (int nAt = 1; nAt <= 5; ++nAt) {
        SCOPED_TRACE("failing at rename " + std::to_string(nAt));
        // The second variable makes the tool fail at the given rename. The password variable is
        // listed again because an environment given here replaces RunTool's default.
        ToolRun run =
            RunTool({"extract", "-q", archive, existing.string()},
                    {"QGX_ARCHIVE_PASSWORD", "QGX_ARCHIVE_FAIL_PLACING_AT=" + std::to_string(nAt)});
        EXPECT_EQ(run.m_nExit, 1);
        EXPECT_NE(run.m_strErr.find("in place: Input/output error"), std::string::npos)
            << run.m_strErr;
        EXPECT_EQ(Snapshot(existing), before);
        // Snapshot reads through the link and would see the same text in a plain copy, so the link
        // has to be asked for separately.
        EXPECT_TRUE(fs::is_symlink(existing / "zero.bin"));
        EXPECT_FALSE(HasTemporaries(temp.Path()));
    }
    // Without the failure, the same extract goes in whole.
    ToolRun run = RunTool({"extract", "-q", archive, existing.string()});
    ASSERT_EQ(run.m_nExit, 0) << run.m_strErr;
    // Equality also shows that the link was replaced and not written through: zero.bin has to be
    // empty while readme.txt has its text, which one shared file could not give.
    EXPECT_EQ(Snapshot(existing), Snapshot(source));
    EXPECT_FALSE(HasTemporaries(temp.Path()));
}

// The temporaries that a killed run left are removed by the next run on the
// same folder, which says so; names that are not exactly this program's
// own stay.
TEST(QgxArchiveTool, TemporariesOfAKilledRunAreRemovedByTheNext) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 1000);
    fs::path out = temp.Path() / "out";
    fs::create_directories(out);
    // The form that is recognised: a dot, the archive's name, ".qgx-part-" and sixteen lower-case
    // hexadecimal digits.
    const fs::path staleArchive = out / ".a.orvix.qgx-part-0123456789abcdef";
    // Each of these misses the form in one respect: the name of another archive, four digits
    // instead of sixteen, and no dot in front.
    const std::vector<fs::path> kept = {out / ".b.orvix.qgx-part-0123456789abcdef",
                                        out / ".a.orvix.qgx-part-0123",
                                        out / "a.orvix.qgx-part-0123456789abcdef"};
    WriteText(staleArchive, "cut short");
    for (const fs::path& path : kept) {
        WriteText(path, "not ours");
    }
    const std::string archive = (out / "a.orvix").string();
    ToolRun create = RunTool({"create", "-q", archive, source.string()});
    ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
    EXPECT_FALSE(fs::exists(staleArchive));
    EXPECT_NE(create.m_strErr.find("removed " + staleArchive.string() + ", left by an earlier run"),
              std::string::npos)
        << create.m_strErr;

    fs::path copy = temp.Path() / "copy";
    const fs::path staleTop = copy / ".extract.qgx-part-00000000000000ff";
    // Lies in a folder that the archive also has, so the extract must look for leftovers in the
    // subfolders too, not just at the top of its target.
    const fs::path staleDeep = copy / "data" / "深い階層" / ".extract.qgx-part-fedcba9876543210";
    fs::create_directories(staleDeep.parent_path());
    WriteText(staleTop, "cut short");
    WriteText(staleDeep, "cut short");
    // The digits are the same as in the deep leftover but in upper case, which the tool does not
    // write, so the file counts as somebody else's and stays.
    WriteText(copy / ".extract.qgx-part-FEDCBA9876543210", "not ours");
    ToolRun extract = RunTool({"extract", "-q", archive, copy.string()});
    ASSERT_EQ(extract.m_nExit, 0) << extract.m_strErr;
    for (const fs::path& path : {staleTop, staleDeep}) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_NE(extract.m_strErr.find("removed " + path.string()), std::string::npos)
            << extract.m_strErr;
    }
    EXPECT_TRUE(fs::exists(copy / ".extract.qgx-part-FEDCBA9876543210"));
    // Taken away by the test itself, as the source has no such file and the comparison of the two
    // trees would fail.
    fs::remove(copy / ".extract.qgx-part-FEDCBA9876543210");
    EXPECT_EQ(Snapshot(copy), Snapshot(source));
    for (const fs::path& path : kept) {
        EXPECT_EQ(ReadText(path), "not ours") << path;
    }
}

// create, as qgx-make-patch, keeps an archive that exists unless told.
TEST(QgxArchiveTool, CreateRefusesAnArchiveThatExistsWithoutForce) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    MakeSampleFolder(source, 1000);
    const std::string archive = (temp.Path() / "out.orvix").string();
    // Not an archive at all: the refusal depends on the file being there, not on what it holds.
    WriteText(archive, "an older archive");
    ToolRun refused = RunTool({"create", "-q", archive, source.string()});
    EXPECT_EQ(refused.m_nExit, 1);
    EXPECT_NE(refused.m_strErr.find(archive + " exists already (--force replaces it)"),
              std::string::npos)
        << refused.m_strErr;
    EXPECT_EQ(ReadText(archive), "an older archive");
    // The long and the short form are tried in turn. The first replaces the text file, the second
    // the archive that the first has just made.
    for (const char* pszForce : {"--force", "-f"}) {
        ToolRun forced = RunTool({"create", "-q", pszForce, archive, source.string()});
        EXPECT_EQ(forced.m_nExit, 0) << forced.m_strErr;
        EXPECT_EQ(RunTool({"verify", "-q", archive}).m_nExit, 0);
    }
    EXPECT_FALSE(HasTemporaries(temp.Path()));
}

// An entry that order-n does not shrink keeps a check: a flipped byte in it
// fails verify and extract (stored, it would go through unnoticed).
TEST(QgxArchiveTool, AnEntryThatFellBackKeepsACheck) {
    qgx_test::TempDirectory temp;
    fs::path source = temp.Path() / "source";
    fs::create_directories(source);
    WriteText(source / "random.bin", RandomArchiveBytes(200000, 9));
    const std::string archive = (temp.Path() / "out.orvix").string();
    ToolRun create = RunTool({"create", "-e", "order-n", archive, source.string()});
    ASSERT_EQ(create.m_nExit, 0) << create.m_strErr;
    ToolRun list = RunTool({"list", archive});
    // An ASSERT, because the rest of the test means nothing unless this entry really fell back.
    ASSERT_NE(ListRow(list.m_strOut, "random.bin").find("  cipher32 (fell back) "),
              std::string::npos)
        << list.m_strOut;
    std::string bytes = ReadText(archive);
    // Makes sure that the body was not shortened. With 200000 bytes of body and little else in the
    // archive, the middle of the file falls well inside the entry and not in a record around it.
    ASSERT_GT(bytes.size(), 200000u);
    bytes[bytes.size() / 2] ^= 0x01;  // inside the entry's body
    const std::string damaged = (temp.Path() / "damaged.orvix").string();
    WriteText(damaged, bytes);
    ToolRun verify = RunTool({"verify", "-q", damaged});
    EXPECT_EQ(verify.m_nExit, 1);
    EXPECT_NE(verify.m_strErr.find("random.bin: the entry fails its check (damaged)"),
              std::string::npos)
        << verify.m_strErr;
    ToolRun extract = RunTool({"extract", "-q", damaged, (temp.Path() / "copy").string()});
    EXPECT_EQ(extract.m_nExit, 1);
    // The target folder did not exist before, so a failed check must leave no trace of it.
    EXPECT_FALSE(fs::exists(temp.Path() / "copy"));
    // Undamaged, it reads with or without a password given.
    int nRun = 0;
    // The fallback under order-n is read without a password, so a password given by mistake must
    // not be applied to it and spoil the check.
    for (const Args& environment : {Args{"QGX_ARCHIVE_PASSWORD"}, Args{"QGX_ARCHIVE_PASSWORD=x"}}) {
        // The counter gives the folders good1 and good2, so the second run cannot pass on the
        // files of the first.
        const fs::path good = temp.Path() / ("good" + std::to_string(++nRun));
        ToolRun run = RunTool({"extract", "-q", archive, good.string()}, environment);
        EXPECT_EQ(run.m_nExit, 0) << run.m_strErr;
        EXPECT_EQ(Snapshot(good), Snapshot(source));
    }
}
