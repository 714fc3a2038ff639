// The install log: finding a folder's directory element, adding files, and
// reading and writing the file.
#include "common/base/text/vsl_install_log.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/vsl_file.h"
#include "common/system/s_byte_buffer.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace {

using qgx_test::TempDirectory;

// EString turns the UTF-16 text into the narrow form that the expected literals are written in.
// The returned std::string copies the characters before the temporary EString is destroyed.
std::string Narrow(const EWideString& text) {
    return EString(text.GetText()).GetText();
}

// Reads a log from text.
void LoadText(EInstallLog& log, const std::string& text, intptr_t expected = 0) {
    EMemoryFile file;
    // The added byte keeps the size above zero even for an empty text.
    ASSERT_EQ(file.Create(uint32_t(text.size()) + 1), 0);
    file.Write(text.data(), uint32_t(text.size()));
    // Write leaves the position behind the last byte, so without the seek Load would start at the
    // end of the text.
    file.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(log.Load(&file), expected);
}

std::string SaveText(EInstallLog& log) {
    EMemoryFile file;
    // 256 is no limit on the output: the log in KeepsWhatItDoesNotKnowAndWritesWellFormedXml is
    // longer than that and has to come back whole.
    EXPECT_EQ(file.Create(256), 0);
    EXPECT_EQ(log.Save(&file), 0);
    // The string is built from pointer and length, so the file's bytes need no terminating zero,
    // and it is a copy that outlives the local file.
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

// The "path" of the element found for the folder, or "-" for none.
std::string Found(const EInstallLog& log, const char16_t* pwszFolder) {
    // The result points into the log's own tree. The "-" for a null result matches no path in
    // these logs, so a miss cannot be taken for a hit.
    const EDescription* pFound = log.FindSetupDirectory(pwszFolder);
    return pFound != nullptr ? Narrow(pFound->GetAttribute(u"path")) : "-";
}

TEST(EInstallLog, FindsTheFoldersDirectoryElement) {
    EInstallLog log;
    // The root is spelled "Setup" and is still searched, while the entry spelled "Directory" is
    // passed over. Case is thus ignored for the root's name and for paths, but not for the names
    // of directory elements.
    LoadText(log,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
             "<Setup>\r\n"
             "\t<Directory path=\"C:\\Other\"/>\r\n"
             "\t<directory path=\"C:\\GAMES\\QUILLMERE\">\r\n"
             "\t\t<directory path=\"data\"/>\r\n"
             "\t\t<directory path=\"save\\slots\"/>\r\n"
             "\t</directory>\r\n"
             "\t<directory path=\"C:\\Game\">\r\n"
             "\t\t<directory path=\"s\\Other\"/>\r\n"
             "\t</directory>\r\n"
             "\t<directory path=\"/home/me/Quillmere\">\r\n"
             "\t\t<directory path=\"data\"/>\r\n"
             "\t</directory>\r\n"
             "\t<directory>\r\n"
             "\t\t<directory path=\"D:\\Anywhere\"/>\r\n"
             "\t</directory>\r\n"
             "</Setup>\r\n");
    struct Case {
        const char16_t* folder;
        const char* found;
    };
    // A folder is matched by taking an element's path off its front and looking for the rest among
    // the children. C:\Games\Quillmere\data loses the 18 units of C:\GAMES\QUILLMERE, then the
    // separator, and "data" is looked up below. "save" alone finds nothing, because the child's
    // path "save\slots" is longer than what is left.
    const Case cases[] = {
        {u"C:\\Games\\Quillmere", "C:\\GAMES\\QUILLMERE"},  // ASCII case is ignored
        {u"C:\\Games\\Quillmere\\data", "data"},            // the separator after the prefix
        {u"C:\\Games\\Quillmere\\DATA", "data"},
        {u"C:\\Games\\Quillmere\\save\\slots", "save\\slots"},
        {u"C:\\Games\\Quillmere\\save", "-"},
        {u"C:\\Other", "-"},  // "Directory" is not "directory"
        // The prefix is compared by units: C:\Game claims C:\Games\Other,
        // and its child s\Other is found with the rest.
        {u"C:\\Games\\Other", "s\\Other"},
        {u"/home/me/Quillmere", "/home/me/Quillmere"},
        {u"/home/me/Quillmere/data", "data"},
        // A directory without a path is searched with the whole path.
        {u"D:\\Anywhere", "D:\\Anywhere"},
        {u"C:\\Games\\Quillmere\\", "-"},
    };
    for (const Case& c : cases) {
        // The trace names the folder in a failure message, as the loop runs the same expectation
        // for each case.
        SCOPED_TRACE(EString(c.folder).GetText());
        EXPECT_EQ(Found(log, c.folder), c.found);
    }
}

TEST(EInstallLog, NoSetupElementFindsNothing) {
    EInstallLog log;
    // The path itself would match, but its parent is "install", so the search never gets to it.
    LoadText(log, "<?xml version=\"1.0\"?>\r\n<install><directory path=\"C:\\G\"/></install>\r\n");
    EXPECT_EQ(Found(log, u"C:\\G"), "-");
    // A log that was never loaded has no elements at all, and the search must answer null here
    // too.
    EInstallLog empty;
    EXPECT_EQ(Found(empty, u"C:\\G"), "-");
}

TEST(EInstallLog, AddsEachFileOnceAfterTheLastChild) {
    EInstallLog log;
    LoadText(log,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
             "<setup>\r\n"
             "\t<directory path=\"/games/q\">\r\n"
             "\t\t<file path=\"Game.exe\"/>\r\n"
             "\t\t<directory path=\"data\"/>\r\n"
             "\t\t<File path=\"other.txt\"/>\r\n"
             "\t</directory>\r\n"
             "</setup>\r\n");
    // The pointer refers to the element inside the log, so files added through it show up when the
    // log is saved.
    EDescription* pDirectory = log.FindSetupDirectory(u"/games/q");
    ASSERT_NE(pDirectory, nullptr);
    // AddFile returns 0 both when it adds a file and when the name is already there. Only the
    // saved text below tells the two apart.
    EXPECT_EQ(EInstallLog::AddFile(pDirectory, u"GAME.EXE"), 0);   // there already
    EXPECT_EQ(EInstallLog::AddFile(pDirectory, u"other.txt"), 0);  // "File" is not "file"
    EXPECT_EQ(EInstallLog::AddFile(pDirectory, u"新しい.dat"), 0);
    // The second call finds the element that the first one made, so the name is written once.
    EXPECT_EQ(EInstallLog::AddFile(pDirectory, u"新しい.dat"), 0);
    // Two elements are new, and both stand after the last child, "File", rather than beside the
    // existing "file". The spelling "Game.exe" stays as it was, although GAME.EXE was asked for.
    EXPECT_EQ(SaveText(log),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<setup>\r\n"
              "\t<directory path=\"/games/q\">\r\n"
              "\t\t<file path=\"Game.exe\"/>\r\n"
              "\t\t<directory path=\"data\"/>\r\n"
              "\t\t<File path=\"other.txt\"/>\r\n"
              "\t\t<file path=\"other.txt\"/>\r\n"
              "\t\t<file path=\"新しい.dat\"/>\r\n"
              "\t</directory>\r\n"
              "</setup>\r\n");
}

// A log in the writer's own layout (attributes in name order, spaces as
// character references) is written back byte for byte.
TEST(EInstallLog, KeepsWhatItDoesNotKnowAndWritesWellFormedXml) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<setup product=\"Quillmere\" version=\"1.01\">\r\n"
        "\t<!-- made by the installer -->\r\n"
        "\t<shortcut path=\"Quillmere.lnk\" target=\"Game.exe\"/>\r\n"
        "\t<directory mode=\"full\" path=\"C:\\Program&#32;Files\\Quillmere\">\r\n"
        "\t\t<file path=\"Game.exe\"/>\r\n"
        "\t\t<note>keep&#32;&amp;&#32;me</note>\r\n"
        "\t</directory>\r\n"
        "</setup>\r\n";
    EInstallLog log;
    LoadText(log, text);
    EXPECT_EQ(SaveText(log), text);

    // The folder is given with a plain space: the reference &#32; was decoded on loading, so
    // searches work on the real characters.
    EDescription* pDirectory = log.FindSetupDirectory(u"C:\\Program Files\\Quillmere");
    ASSERT_NE(pDirectory, nullptr);
    // The name holds a space, an ampersand and angle brackets, each of which must be written as a
    // reference or entity to read back.
    ASSERT_EQ(EInstallLog::AddFile(pDirectory, u"a & b <c>.txt"), 0);
    const std::string saved = SaveText(log);
    // The searched text spans the neighbours as well, so it checks the position too: after the
    // note, which is the last child, and before the closing tag.
    EXPECT_NE(saved.find("\t\t<note>keep&#32;&amp;&#32;me</note>\r\n"
                         "\t\t<file path=\"a&#32;&amp;&#32;b&#32;&lt;c&gt;.txt\"/>\r\n"
                         "\t</directory>"),
              std::string::npos)
        << saved;

    // A second, independent parser judges the output. The skip comes this late so that the checks
    // above run on machines without xmllint as well.
    if (Platform::FindProgram("xmllint").empty()) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    TempDirectory dir;
    ERawFile file;
    ASSERT_EQ(file.Open((dir / "uninst.log").c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE), 0);
    ASSERT_EQ(file.Write(saved.data(), uint32_t(saved.size())), saved.size());
    // The file is closed before the child process starts, so that xmllint reads the complete text.
    file.Close();
    Platform::ChildProcess xmllint;
    // XPath counts from 1 and only among elements of the same name: Game.exe is file[1], the note
    // does not count, and the added file is file[2].
    ASSERT_TRUE(xmllint.StartProgram(
        {"xmllint", "--xpath", "string(/setup/directory/file[2]/@path)", dir / "uninst.log"}));
    EXPECT_EQ(xmllint.Wait(60000), 0) << xmllint.Errors();
    // xmllint ends the string it prints with a newline, and the entities come back as the plain
    // characters given to AddFile.
    EXPECT_EQ(xmllint.Output(), "a & b <c>.txt\n");
}

TEST(EInstallLog, ReadsOtherEncodingsAndWritesUtf8) {
    // "ゲーム" in Shift-JIS, declared as such.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n"
        "<setup><directory path=\"C:\\\x83\x51\x81\x5b\x83\x80\"/></setup>";
    EInstallLog log;
    // The three characters are the byte pairs 83 51, 81 5B and 83 80. The second bytes 51 and 5B
    // are also ASCII codes ("Q" and "["), so the text has to be decoded by the declared encoding
    // and not byte by byte.
    LoadText(log, text);
    EDescription* pDirectory = log.FindSetupDirectory(u"C:\\ゲーム");
    ASSERT_NE(pDirectory, nullptr);
    // The declaration is rewritten along with the text: it names utf-8, since the bytes that
    // follow are no longer Shift-JIS.
    EXPECT_EQ(SaveText(log),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<setup>\r\n"
              "\t<directory path=\"C:\\ゲーム\"/>\r\n"
              "</setup>\r\n");
}

TEST(EInstallLog, MalformedLogsAreNotReadWithoutError) {
    // The first three are a directory closed by the wrong tag, a closing tag cut off before its
    // ">", and an attribute value without a name.
    const char* const texts[] = {
        "<?xml version=\"1.0\"?>\r\n<setup><directory path=\"C:\\G\"></setup>",
        "<?xml version=\"1.0\"?>\r\n<setup><directory path=\"C:\\G\"/></setup",
        "<?xml version=\"1.0\"?>\r\n<setup><directory \"C:\\G\"/></setup>",
        // No element name: it could not be written so as to read back.
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup><directory path=\"/g\"/><%",
        "<setup><directory path=\"/g\"/><=a/></setup>",
        // A comment that the end of the text cuts short.
        "<setup><directory path=\"/g\"/><!-- cut short",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each text gets a fresh log, so nothing left by one failed load can affect the next.
        EInstallLog log;
        LoadText(log, text, 1);
    }
    EInstallLog log;
    // Load and Save are overloaded for files and streams, so a bare nullptr would be ambiguous.
    // The casts pick the form under test.
    EXPECT_NE(log.Load(static_cast<VSLFileObject*>(nullptr)), 0);
    EXPECT_NE(log.Load(static_cast<SSystem::SInputStream*>(nullptr)), 0);
    EXPECT_NE(log.Save(static_cast<SSystem::SOutputStream*>(nullptr)), 0);
}

// What the log writes, it reads back to the same tree; a character 0, which
// would be written as a reference that reads back as text, is refused.
TEST(EInstallLog, WhatItWritesReadsBackTheSame) {
    EInstallLog log;
    // The length 39 is passed because the constructor would otherwise stop at the embedded zero
    // and load a shorter, different text.
    LoadText(log, std::string("<setup><directory path=\"/g\0h\"/></setup>", 39), 1);
    // The second text never closes its setup element and still loads with 0, unlike the texts cut
    // off inside a tag or a comment in the test above.
    const std::string texts[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory "
        "path=\"/g &amp; &lt;h&gt;\">\r\n\t\t<file path=\"a&#9;b\"/>\r\n\t\t<!-- kept "
        "-->\r\n\t\t<x>text</x>\r\n\t</directory>\r\n</setup>\r\n",
        "<setup><directory path=\"/g\"/>",
        // Text on both sides of what makes no node is one text.
        "<setup>x<?pi?>y<!DOCTYPE z>w<directory path=\"/g\"/></setup>",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EInstallLog first;
        LoadText(first, text);
        const std::string saved = SaveText(first);
        EInstallLog second;
        LoadText(second, saved);
        // The second save is compared with the first and not with the input, because the inputs
        // need not be in the writer's layout.
        EXPECT_EQ(SaveText(second), saved);
        // The first text has the folder "/g & <h>" and the other two have "/g", so finding either
        // one shows that the directory survived.
        EXPECT_EQ(Found(second, u"/g & <h>") != "-" || Found(second, u"/g") != "-", true) << saved;
    }
}

}  // namespace

namespace {

// The system layer's streams carry the same text as the base library's files.
TEST(EInstallLog, StreamFormsReadAndWriteTheSameText) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n\t<directory path=\"/g\">\r\n"
        "\t\t<file path=\"a.txt\"/>\r\n\t</directory>\r\n</setup>\r\n";
    EInstallLog log;
    LoadText(log, text);
    // The file form's output is the reference that the stream forms are compared with.
    const std::string saved = SaveText(log);

    SSystem::SByteBuffer buffer;
    // The buffer has exactly the size of the text, so Save must write neither more nor less. One
    // byte less, as in the buffer below, makes it return 1.
    buffer.SetLength(uint32_t(saved.size()));
    ASSERT_EQ(log.Save(buffer.GetOutputStream()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), saved.size()), saved);
    SSystem::SByteBuffer small;
    small.SetLength(uint32_t(saved.size()) - 1);
    EXPECT_EQ(log.Save(small.GetOutputStream()), 1);  // the stream took less

    // Saving moved the buffer's position to the end of the text, so it goes back to the start
    // before the same buffer is read.
    buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    EInstallLog again;
    ASSERT_EQ(again.Load(buffer.GetInputStream()), 0);
    EXPECT_EQ(SaveText(again), saved);
    EXPECT_EQ(Found(again, u"/G"), "/g");
}

TEST(EInstallLog, SharedHelpersTagAndAppendExactly) {
    EInstallLog log;
    // FindSetupDirectory would accept this root, since it ignores the case of "Setup".
    // GetSetupElement compares the name exactly.
    LoadText(log, "<Setup><directory path=\"x\"/></Setup>");
    // "Setup" is not "setup" for the exact helpers: one is appended.
    EXPECT_EQ(log.GetSetupElement(false), nullptr);
    EDescription* pSetup = log.GetSetupElement(true);
    ASSERT_NE(pSetup, nullptr);
    // The new element stands beside the old "Setup", which is kept, so the top level holds two.
    EXPECT_EQ(log.GetContentCount(), 2u);
    // Asking again with true returns the element just made and does not append another.
    EXPECT_EQ(log.GetSetupElement(true), pSetup);
    EDescription* pDirectory = EInstallLog::AppendElement(pSetup, u"directory", u"d");
    EXPECT_TRUE(EInstallLog::IsTagged(pDirectory, u"directory"));
    EXPECT_FALSE(EInstallLog::IsTagged(pDirectory, u"Directory"));
    EXPECT_FALSE(EInstallLog::IsTagged(nullptr, u"directory"));
    EXPECT_EQ(Narrow(EInstallLog::GetPath(pDirectory)), "d");
    // An element without a path gives an empty text, so callers need not check for the attribute
    // first.
    EXPECT_EQ(Narrow(EInstallLog::GetPath(pSetup)), "");
    // A null parent yields null, so a failed lookup can be passed straight on and shows in the
    // result.
    EXPECT_EQ(EInstallLog::AppendElement(nullptr, u"file", u"f"), nullptr);
}

}  // namespace
