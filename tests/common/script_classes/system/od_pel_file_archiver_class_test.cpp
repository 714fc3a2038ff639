// "PelFileArchiver": archives written with createArchive and read back, one
// made by qgx-archive read, the FileInfo records, entry files, listings and
// what the archiver keeps alive, as script cases run by ondrel_run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

using ScriptClassTest::RunScriptCases;

namespace {

// Writes an archive into the SmartBufferFile m: x.txt (coded with the
// order-n encoding) in the root, b.txt in the folder a; leaves m at 0.
const char* const kArchiverWrite =
    "SmartBufferFile m = new SmartBufferFile();\n"
    "PelFileArchiver w = new PelFileArchiver();\n"
    "PelFileArchiver.FileInfo[] root = new PelFileArchiver.FileInfo[3];\n"
    "root[0] = new PelFileArchiver.FileInfo();\nroot[0].strFilename = \"x.txt\";\n"
    "root[0].nEncodeType = PelFileArchiver.encodeOrvix;\n"
    "root[0].dtFileTime = new Date(1709294645123);\n"  // 2024-03-01 12:04:05.123
    "root[1] = new PelFileArchiver.FileInfo();\nroot[1].strFilename = \"a\";\n"
    "root[1].nAttribute = PelFileArchiver.attrDirectory;\n"
    "w.createArchive(m, root);\n"
    "w.descendFile(\"x.txt\");\nw.printf(\"hello\\nworld\\n\");\nw.ascendFile();\n"
    "PelFileArchiver.FileInfo[] sub = new PelFileArchiver.FileInfo[1];\n"
    "sub[0] = new PelFileArchiver.FileInfo();\nsub[0].strFilename = \"b.txt\";\n"
    "w.createDirectory(\"a\", sub);\nw.descendFile(\"b.txt\");\nw.writeInt(258);\n"
    "w.ascendFile();\nw.ascendDirectory();\nw.close();\nm.seek(0);\n";

}  // namespace

// Each case is a title, a script, the text it must print and the error text it must end with,
// empty where none is expected. The first four cases start from the shared writing script, so they
// read an archive that the same run has just made. The others build their own archive or need
// none. The writing script passes three root slots with the last left null, so an unfilled slot
// has to be accepted.
TEST(ODPelFileArchiverScript, WrittenAndReadBack) {
    // A std::string is needed here because the cases join it to further literals with +, which two
    // plain character pointers do not allow.
    const std::string write = kArchiverWrite;
    // In the first case the length 12 is "hello" and "world" with one LF each. The encoding reads
    // back as 2147483664, which is 0x80000010 unsigned, while the script constant is the same 32
    // bits sign-extended to -2147483632. A plain == is therefore false, and only the comparison
    // masked with 0xFFFFFFFF is true. The time comes back as 05.000 because the 123 milliseconds
    // are not kept, and "X.TXT" finds x.txt because case is ignored. The second ascendDirectory is
    // false because the reader is already at the root.
    RunScriptCases({
        {"entries read through descendFile and the inherited reads",
         write + "PelFileArchiver r = new PelFileArchiver();\n"
                 "print(r.openArchive(m), r.getCurrentFileInfo());\n"
                 "print(r.descendFile(\"X.TXT\"), r.readLine(), r.readLine(), r.length());\n"
                 "PelFileArchiver.FileInfo i = r.getCurrentFileInfo();\n"
                 "print(i.nBytes, i.nEncodeType, i.nAttribute, i.strFilename, i.dtFileTime);\n"
                 "print(i.nEncodeType == PelFileArchiver.encodeOrvix,"
                 " (i.nEncodeType & 0xFFFFFFFF) == (PelFileArchiver.encodeOrvix & 0xFFFFFFFF));\n"
                 "print(r.ascendFile(), r.getCurrentFileInfo(), r.descendFile(\"none\"));\n"
                 "print(r.descendDirectory(\"a\"), r.descendFile(\"b.txt\"), r.readInt(),"
                 " r.ascendFile(), r.ascendDirectory(), r.ascendDirectory());\n",
         "true null\ntrue hello world 12\n12 2147483664 0 x.txt 2024/03/01 12:04:05.000\n"
         "false true\ntrue null false\ntrue true 258 true true false\n",
         ""},
        {"entry files, listings and paths with either separator",
         write + "PelFileArchiver r = new PelFileArchiver();\nr.openArchive(m);\n"
                 // A listing of a folder not read yet leaves the navigation.
                 "print(r.listFiles(\"a\"), r.descendFile(\"x.txt\"), r.readLine());\n"
                 "RandomAccessFile e1 = r.openFile(\"a/b.txt\");\n"
                 "RandomAccessFile e2 = r.openFile(\"a\\\\b.txt\");\n"
                 "print(e1.readInt(), e2.readInt(), e1.length(), r.openFile(\"a/none\"));\n"
                 "print(r.openFile(\"x.txt\").readLine());\n"
                 "print(r.listFiles(\"\"), r.listDirectories(\"\"), r.listFiles(\"a\"),"
                 " r.listDirectories(\"a/none\"));\n"
                 "print(r.isExisting(\"a/b.txt\"), r.isExisting(\"a\\\\b.txt\"),"
                 " r.isExisting(\"a/c.txt\"));\n",
         "[\"b.txt\"] true hello\n258 258 4 null\nhello\n[\"x.txt\"] [\"a\"] [\"b.txt\"] []\ntrue "
         "true false\n",
         ""},
        {"an entry file outlives the archiver and its file",
         write + "PelFileArchiver r = new PelFileArchiver();\nr.openArchive(m);\n"
                 "RandomAccessFile e = r.openFile(\"x.txt\");\nr.close();\nr = null;\nm = null;\n"
                 "w = null;\nprint(e.readLine(), e.readLine());\n",
         "hello world\n", ""},
        {"the archive's file closed by the script while the archive reads it",
         write + "PelFileArchiver r = new PelFileArchiver();\nr.openArchive(m);\nm.close();\n"
                 "print(r.descendFile(\"x.txt\"), r.readLine());\n",
         "true hello\n", ""},
        {"enciphered entries are written and read back with their password; bytes written "
         "outside an entry fail and leave the archive whole",
         "SmartBufferFile m = new SmartBufferFile();\n"
         "PelFileArchiver w = new PelFileArchiver();\n"
         "PelFileArchiver.FileInfo[] root = new PelFileArchiver.FileInfo[3];\n"
         "root[0] = new PelFileArchiver.FileInfo();\nroot[0].strFilename = \"c.txt\";\n"
         "root[0].nEncodeType = PelFileArchiver.encodeCrypt32;\n"
         "root[1] = new PelFileArchiver.FileInfo();\nroot[1].strFilename = \"o.txt\";\n"
         "root[1].nEncodeType = PelFileArchiver.encodeOrvixCrypt32;\n"
         "root[2] = new PelFileArchiver.FileInfo();\nroot[2].strFilename = \"p.txt\";\n"
         "print(w.createArchive(m, root));\n"
         "print(w.descendFile(\"c.txt\", \"key\"));\nw.printf(\"secret one\\n\");\n"
         "print(w.ascendFile(), w.descendFile(\"o.txt\", \"key\"));\n"
         "w.printf(\"secret two secret two\\n\");\nprint(w.ascendFile());\n"
         "print(w.descendFile(\"none\"));\n"
         "try { w.printf(\"stray\"); } catch (IOException e) { print(e); }\n"
         "print(w.descendFile(\"p.txt\"));\nw.printf(\"plain\\n\");\nprint(w.ascendFile());\n"
         "w.close();\nm.seek(0);\n"
         "PelFileArchiver r = new PelFileArchiver();\nprint(r.openArchive(m));\n"
         "print(r.descendFile(\"c.txt\", \"key\"), r.readLine(), r.ascendFile());\n"
         "print(r.descendFile(\"o.txt\", \"key\"), r.readLine(), r.ascendFile());\n"
         "print(r.descendFile(\"p.txt\"), r.readLine(), r.ascendFile());\n"
         "print(r.descendFile(\"c.txt\", \"wrong\") && r.readLine() == \"secret one\");\n",
         "true\ntrue\ntrue true\ntrue\nfalse\nprintf に失敗しました\ntrue\ntrue\ntrue\n"
         "true secret one true\ntrue secret two secret two true\ntrue plain true\nfalse\n",
         ""},
        {"createArchive with a null root gives an empty root",
         "SmartBufferFile m = new SmartBufferFile();\nPelFileArchiver w = new PelFileArchiver();\n"
         "print(w.createArchive(m, null));\nw.close();\nm.seek(0);\n"
         "PelFileArchiver r = new PelFileArchiver();\n"
         "print(r.openArchive(m), r.listFiles(\"\"), r.listDirectories(\"\"));\n",
         "true\ntrue [] []\n", ""},
        {"constants, two of them sign-extended",
         "print(PelFileArchiver.attrNormal, PelFileArchiver.attrReadOnly, "
         "PelFileArchiver.attrHidden,"
         " PelFileArchiver.attrSystem, PelFileArchiver.attrDirectory,"
         " PelFileArchiver.attrEndOfDirectory, PelFileArchiver.attrNextDirectory,"
         " PelFileArchiver.attrFileNameUTF8);\n"
         "print(PelFileArchiver.encodeRaw, PelFileArchiver.encodeOrvix,"
         " PelFileArchiver.encodeCrypt32, PelFileArchiver.encodeOrvixCrypt32);\n",
         "0 1 2 4 16 32 64 16777216\n0 -2147483632 536870912 -1610612720\n", ""},
    });
}

// These cases fix which misuse raises an exception and which only gives false. A null or closed
// file raises NullPointerException with one and the same message. A readable file that is no
// archive, or the archiver passed to itself, gives false and raises nothing.
TEST(ODPelFileArchiverScript, ArgumentsAndKeepAlive) {
    // After a refused open the archiver must still answer calls, so descendFile gives false. An
    // archiver that was never opened gives false, an empty array or null according to the result
    // type of the method, and ascendDirectory after close gives false too.
    RunScriptCases({
        {"openArchive with null and with a closed file",
         "PelFileArchiver r = new PelFileArchiver();\n"
         "try { r.openArchive(null); } catch (NullPointerException e) { print(e); }\n"
         "RandomAccessFile c = new RandomAccessFile(\"$T/case.od\", \"r\");\nc.close();\n"
         "try { r.openArchive(c); } catch (NullPointerException e) { print(e); }\n"
         "try { r.createArchive(c, null); } catch (NullPointerException e) { print(e); }\n",
         "引数が null です\n引数が null です\n引数が null です\n", ""},
        {"a file that is no archive; an archive over itself",
         "PelFileArchiver r = new PelFileArchiver();\n"
         "print(r.openArchive(new RandomAccessFile(\"$T/case.od\", \"r\")));\n"
         "print(r.openArchive(r), r.createArchive(r, null));\n"
         "print(r.descendFile(\"x\"));\n",
         "false\nfalse false\nfalse\n", ""},
        {"a closed or empty archiver",
         "PelFileArchiver r = new PelFileArchiver();\n"
         "print(r.descendFile(\"x\"), r.listFiles(\"\"), r.openFile(\"x\"), r.isExisting(\"x\"));\n"
         "r.close();\nprint(r.ascendDirectory());\n",
         "false [] null false\nfalse\n", ""},
    });
}

// The other tests write and read with the same class, so an error made alike on both sides would
// pass there. Here a separate program writes the archive and the script class only reads it.
TEST(ODPelFileArchiverScript, ArchiveOfTheArchiveTool) {
    qgx_test::TempDirectory folder;
    const std::filesystem::path content = folder.Path() / "content";
    // This makes content and maps in one call. It has to come before the streams below, since
    // std::ofstream does not create missing folders.
    std::filesystem::create_directories(content / "maps");
    {
        // The unnamed stream is closed at the end of this statement, so its bytes are on disk
        // before the tool starts. Binary mode keeps the CR LF as two bytes on every platform,
        // which gives the expected length: 10 + 2 + 6 + 1 = 19.
        std::ofstream(content / "readme.txt", std::ios::binary) << "first line\r\nsecond\n";
        // This stream has a name because the loop writes to it. The enclosing braces end its life
        // and so flush and close it before the tool reads the folder.
        std::ofstream maps(content / "maps" / "one.bin", std::ios::binary);
        // The bytes run through a to g over and over, so the first three reads must give 97, 98
        // and 99, and 3000 is the length expected later.
        for (int i = 0; i < 3000; ++i) {
            maps << static_cast<char>('a' + i % 7);
        }
    }
    const std::string archive = folder / "t.pak";
    Platform::ChildProcess tool;
    // The tool gets the content folder itself, and the archive root then holds what lies inside
    // it: readme.txt and maps, with no content folder above them. The assertion stops the test
    // here if the program cannot be started, as every later step needs its archive.
    ASSERT_TRUE(tool.StartProgram(
        {QGX_ARCHIVE_TOOL, "create", "-q", "-e", "order-n", archive, content.string()}));
    // With its input closed, a tool that reads standard input meets the end at once and does not
    // wait for more.
    tool.CloseInput();
    // The archive may be opened only after the tool has ended with status 0. On failure the
    // message carries what the tool wrote to its error output.
    ASSERT_EQ(tool.Wait(60000), 0) << tool.Errors();

    // The archive path is only known at run time, so the script is joined together here. The path
    // goes into a script string literal as it stands, so it must hold no quote or backslash.
    const std::string script =
        "RandomAccessFile f = new RandomAccessFile(\"" + archive +
        "\", \"r\");\n"
        "PelFileArchiver r = new PelFileArchiver();\nprint(r.openArchive(f));\n"
        "print(r.listFiles(\"\"), r.listDirectories(\"\"), r.listFiles(\"maps\"));\n"
        "RandomAccessFile e = r.openFile(\"readme.txt\");\n"
        "print(e.readLine(), e.readLine(), e.length());\n"
        "RandomAccessFile b = r.openFile(\"maps/one.bin\");\n"
        "print(b.length(), b.read(), b.read(), b.read());\n"
        "print(r.descendDirectory(\"maps\"), r.descendFile(\"one.bin\"));\n"
        "PelFileArchiver.FileInfo i = r.getCurrentFileInfo();\n"
        "print(i.nBytes, i.strFilename, r.read(), r.ascendFile());\n";
    // The script is run directly, without the case table, so status, errors and output are checked
    // one by one below.
    const ScriptClassTest::ScriptResult result =
        ScriptClassTest::RunScript(folder / "case.od", script);
    // The status is checked apart from the output, so that a failed script shows its error text
    // and not only a difference in the printed lines.
    EXPECT_EQ(result.nStatus, 0) << result.errors;
    // The last line shows that positions are separate. The entry file b has already read three
    // bytes of one.bin, yet r.read() after descendFile gives 97 again, the first byte.
    EXPECT_EQ(result.output,
              "true\n[\"readme.txt\"] [\"maps\"] [\"one.bin\"]\nfirst line second 19\n"
              "3000 97 98 99\ntrue true\n3000 one.bin 97 true\n");
}

// A script cannot see which objects a native object keeps, so this test drives the machine from
// C++ and reads GetKeptCount and GetKeptAt. It checks the writer, then the reader, then an entry
// file.
TEST(ODPelFileArchiverMachine, WhatTheArchiverKeepsAlive) {
    // The script classes are registered before the machine is set up, as in the other tests here
    // that make their own machine.
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x03);
    Ondrel::ODContext* pContext = vm.GetMainContext();
    // A failed evaluation is reported but the null is still returned, so callers must be ready for
    // it. The caller owns the result and releases it at the end of the test.
    auto evaluate = [&](const char16_t* pwszText) {
        Ondrel::ODObject* pObject = pContext->EvaluateText(pwszText, nullptr, nullptr);
        EXPECT_NE(pObject, nullptr) << "evaluation failed";
        return pObject;
    };
    // An evaluated value can be a reference to the object, so it is dereferenced before the cast.
    // Null goes through as null, and so does a value that is not a native object.
    auto native = [](Ondrel::ODObject* pObject) {
        return pObject != nullptr ? vslDynamicCast<Ondrel::ODNativeObject>(pObject->Dereference())
                                  : nullptr;
    };
    // A null pArg means a call without arguments, whatever nCount says. With nCount 2 the second
    // argument is the null already in the array, so createArchive gets (pBuffer, null), while
    // close gets nothing.
    auto call = [&](Ondrel::ODObject* pThis, const char16_t* pwszMethod, Ondrel::ODObject* pArg,
                    int32_t nCount = 1) {
        Ondrel::ODObject* args[2] = {pArg, nullptr};
        return pContext->CallMethod(pThis, pwszMethod, args, pArg != nullptr ? nCount : 0, 0,
                                    nullptr);
    };
    Ondrel::ODObject* pBuffer = evaluate(u"new SmartBufferFile()");
    Ondrel::ODObject* pWriter = evaluate(u"new PelFileArchiver()");
    Ondrel::ODObject* pReader = evaluate(u"new PelFileArchiver()");
    // The checks below use native(pWriter) without testing it again, so the test must stop here if
    // it is null.
    ASSERT_NE(native(pWriter), nullptr);

    // The null second argument asks for an empty root, which is enough here because only the kept
    // file matters. The result of the call is released at once.
    pContext->ReleaseObject(call(pWriter, u"createArchive", pBuffer, 2));
    EXPECT_EQ(pContext->GetException(), nullptr);
    // This asserts and does not merely expect, because GetKeptAt(0) on the next line needs at
    // least one kept object.
    ASSERT_EQ(native(pWriter)->GetKeptCount(), 1u);
    // The pointers are compared, so it must be the very buffer object passed in and not a copy or
    // a wrapper of it.
    EXPECT_EQ(native(pWriter)->GetKeptAt(0), native(pBuffer));
    // Closing must drop the kept file at once, while the writer object itself is still alive.
    pContext->ReleaseObject(call(pWriter, u"close", nullptr));
    EXPECT_EQ(native(pWriter)->GetKeptCount(), 0u);

    Ondrel::ODObject* pZero = pContext->NewInteger(0, Ondrel::ODInteger::widthS64);
    // The writer left the buffer's position after the archive, so it goes back to 0 before the
    // reader opens it, as the scripts do with m.seek(0).
    pContext->ReleaseObject(call(pBuffer, u"seek", pZero));
    pContext->ReleaseObject(call(pReader, u"openArchive", pBuffer));
    EXPECT_EQ(native(pReader)->GetKeptCount(), 1u);
    // Closing the archiver lets the file go.
    Ondrel::ODObject* pRoot = pContext->NewString(SSystem::SString(u""));
    // The listing is asked for before close, which shows that the archive really was open and
    // usable while it kept the file.
    Ondrel::ODObject* pList = call(pReader, u"listFiles", pRoot);
    EXPECT_NE(pList, nullptr);
    pContext->ReleaseObject(pList);
    pContext->ReleaseObject(call(pReader, u"close", nullptr));
    EXPECT_EQ(native(pReader)->GetKeptCount(), 0u);
    // One look at the exception here covers the seek, open, listing and close calls since the last
    // check.
    EXPECT_EQ(pContext->GetException(), nullptr);

    // An entry file keeps the archiver that made it.
    vm.RunScript(pContext,
                 u"function makeArchiver() {\n"
                 u"  SmartBufferFile m = new SmartBufferFile();\n"
                 u"  PelFileArchiver w = new PelFileArchiver();\n"
                 u"  PelFileArchiver.FileInfo[] root = new PelFileArchiver.FileInfo[1];\n"
                 u"  root[0] = new PelFileArchiver.FileInfo();\n"
                 u"  root[0].strFilename = \"e.txt\";\n"
                 u"  w.createArchive(m, root);\n"
                 u"  w.descendFile(\"e.txt\");\n"
                 u"  w.writeInt(5);\n"
                 u"  w.close();\n"
                 u"  m.seek(0);\n"
                 u"  PelFileArchiver r = new PelFileArchiver();\n"
                 u"  r.openArchive(m);\n"
                 u"  return r;\n"
                 u"}\n",
                 u"keep.od");
    // Only the reader comes back from the function. Its buffer was a local variable there, so from
    // here on the test holds no reference of its own to the file beneath the archive.
    Ondrel::ODObject* pArchiver = evaluate(u"makeArchiver()");
    Ondrel::ODObject* pName = pContext->NewString(SSystem::SString(u"e.txt"));
    // The writer was closed while e.txt was still open for writing, without ascendFile. Finding
    // the entry here shows that the close finished it properly.
    Ondrel::ODObject* pEntry = call(pArchiver, u"openFile", pName);
    ASSERT_NE(native(pEntry), nullptr);
    ASSERT_EQ(native(pEntry)->GetKeptCount(), 1u);
    // The entry keeps the archiver object and not the buffer directly. Together with the archiver
    // keeping its file, this makes a chain from entry to archiver to file.
    EXPECT_EQ(native(pEntry)->GetKeptAt(0), native(pArchiver));
    // Everything the test obtained and has not yet released is released here, while the machine is
    // still in scope. The results of the method calls were released where they were made.
    for (Ondrel::ODObject* pObject :
         {pZero, pRoot, pBuffer, pWriter, pReader, pArchiver, pName, pEntry}) {
        pContext->ReleaseObject(pObject);
    }
}
