// "File": the script cases run by ondrel_run in a temporary folder, the this
// check, and a path in a mounted archive whose opener reports other
// attribute bits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/od_file_class.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "support/temp_directory.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using ScriptClassTest::ScriptCase;
using SSystem::SString;

// Apart from the empty path, these cases work on the path text and need no file on disk. getParent
// cuts before the last separator, slash or backslash, so "C:\a.txt" gives "C:" without the
// backslash, and a bare name gives the empty text. getAbsolutePath keeps a path with a drive or a
// leading "\\" and puts the current folder and a backslash before "x".
TEST(ODFileClassScript, NamesPartsAndTheEmptyPath) {
    // The expected absolute path is built from this process's working folder, so the case holds
    // only while the scripts run in that same folder.
    const std::string current = std::filesystem::current_path().string();
    // Backslashes are escaped twice, once for C++ and once for the script: four in this source are
    // two in the script and one in the path, so the eight before "host" become two.
    RunScriptCases({
        {"the empty path touches nothing",
         "File f = new File(\"\");\n"
         "print(f.exists(), \"[\" + f.getName() + \"]\", \"[\" + f.getParent() + \"]\");\n"
         "print(f.delete(), f.mkdir(), f.mkdirs(), f.renameTo(new File(\"$T/x\")));\n"
         "print(new File(\"$T/x\").exists(), f.length(), f.lastModified(), f.isFile());\n",
         "false [] []\nfalse false false false\nfalse 0 0 false\n", ""},
        {"getParent",
         "print(\"[\" + new File(\"a.txt\").getParent() + \"]\");\n"
         "print(new File(\"dir\\\\a.txt\").getParent());\n"
         "print(new File(\"C:\\\\a.txt\").getParent());\n"
         "print(new File(\"dir/sub/a.txt\").getParent());\n",
         "[]\ndir\nC:\ndir/sub\n", ""},
        {"getName takes either separator",
         "print(new File(\"dir/sub/a.txt\").getName(), new File(\"dir\\\\b.txt\").getName(),"
         " new File(\"c.txt\").getName());\n",
         "a.txt b.txt c.txt\n", ""},
        {"getAbsolutePath",
         "print(new File(\"C:\\\\x\").getAbsolutePath());\n"
         "print(new File(\"\\\\\\\\host\\\\x\").getAbsolutePath());\n"
         "print(new File(\"x\").getAbsolutePath());\n",
         "C:\\x\n\\\\host\\x\n" + current + "\\x\n", ""},
        {"a File passed as a String gives its path",
         "File f = new File(\"$T/p.txt\");\nprint(f);\n", "$T/p.txt\n", ""},
    });
}

// A File answers exists, isFile and the like from a state it took earlier, not from the disk at
// the time of the call. In the first case a second File deletes s.txt and f still prints true
// true; only f's own renameTo, though it fails, brings the new state. The mkdir and delete that
// succeed on d do refresh d, so its exists follows them. After a.renameTo(b), b still says false
// while a new File for r2 says true.
TEST(ODFileClassScript, SnapshotFoldersAndRenaming) {
    // The list case creates b, a, d, c and expects a b c d, so folders and files are each in name
    // order. In listFiles "C.TXT" comes before "a.txt" because capitals have lower character
    // codes, while the wildcard "*.txt" ignores case and matches both. The folder sub.txt fits the
    // pattern too but is left out. The length 4 of f.bin is the one writeInt.
    RunScriptCases({
        {"exists stays a snapshot until this object refreshes",
         "new OutputStream(\"$T/s.txt\").close();\n"
         "File f = new File(\"$T/s.txt\");\n"
         "print(f.exists(), f.isFile(), f.length());\n"
         "print(new File(\"$T/s.txt\").delete());\n"
         "print(f.exists(), f.isFile());\n"
         // delete finds no opener any more and stops before refreshing;
         // renameTo refreshes after its (failing) move.
         "print(f.delete(), f.exists());\n"
         "print(f.renameTo(new File(\"$T/z\")), f.exists(), f.isFile());\n",
         "true true 0\ntrue\ntrue true\nfalse true\nfalse false false\n", ""},
        {"state of a file and of a folder",
         "OutputStream o = new OutputStream(\"$T/f.bin\");\no.writeInt(1);\no.close();\n"
         "File f = new File(\"$T/f.bin\");\n"
         "print(f.isFile(), f.isDirectory(), f.isHidden(), f.canRead(), f.canWrite(),"
         " f.canExecute(), f.length());\n"
         "File d = new File(\"$T/d\");\n"
         "print(d.exists(), d.mkdir(), d.exists(), d.isDirectory(), d.isFile(), d.mkdir());\n"
         "print(new File(\"$T/p/q/r\").mkdirs(), new File(\"$T/p/q/r\").isDirectory());\n"
         "print(d.delete(), d.exists());\n",
         "true false false true true true 4\nfalse true true true false false\ntrue true\n"
         "true false\n",
         ""},
        {"list: folders first, then files",
         "new File(\"$T/l/b\").mkdirs();\nnew File(\"$T/l/a\").mkdirs();\n"
         "new OutputStream(\"$T/l/d\").close();\nnew OutputStream(\"$T/l/c\").close();\n"
         "String[] n = new File(\"$T/l\").list();\n"
         "print(n.length(), n[0], n[1], n[2], n[3]);\n",
         "4 a b c d\n", ""},
        {"listFiles: no folders; a wildcard keeps indices without gaps",
         "new File(\"$T/w/sub.txt\").mkdirs();\n"
         "new OutputStream(\"$T/w/a.txt\").close();\nnew OutputStream(\"$T/w/b.bin\").close();\n"
         "new OutputStream(\"$T/w/C.TXT\").close();\n"
         "File[] all = new File(\"$T/w\").listFiles();\n"
         "print(all.length(), all[0].getName(), all[1].getName(), all[2].getName(),"
         " all[0].isFile());\n"
         "File[] t = new File(\"$T/w\").listFiles(\"*.txt\");\n"
         "print(t.length(), t[0].getName(), t[1].getName(), t[1].exists());\n",
         "3 C.TXT a.txt b.bin true\n2 C.TXT a.txt true\n", ""},
        {"renameTo refreshes only this",
         "new OutputStream(\"$T/r1\").close();\n"
         "File a = new File(\"$T/r1\");\nFile b = new File(\"$T/r2\");\n"
         "print(a.renameTo(b), a.exists(), b.exists(), new File(\"$T/r2\").exists());\n",
         "true false false true\n", ""},
        {"renameTo with null",
         "try { new File(\"$T/r1\").renameTo(null); }\n"
         "catch (NullPointerException e) { print(\"NPE\", e); }\n",
         "NPE renameTo の引数が null です\n", ""},
    });
}

// The same instant has to give 0 whatever the zone. If the local time were taken for UTC, the zone
// nine hours east would give 32400000 instead.
TEST(ODFileClassScript, LastModifiedCountsFromUtc) {
    qgx_test::TempDirectory folder;
    const std::string path = folder / "old.txt";
    // The temporary stream is closed at the end of this statement, so the late write of "x" cannot
    // replace the time set next.
    std::ofstream(path) << "x";
    // Last written at 1970-01-01 00:00:00 UTC: 09:00 local time at bias -540.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(0))));
    const std::string script = "print(new File(\"" + path + "\").lastModified());\n";
    // In this notation the sign is the reverse of the usual one: JST-9 lies nine hours east of UTC
    // and EST5 five hours west. The three zones thus cover a shift in each direction and none.
    for (const char* pszZone : {"TZ=JST-9", "TZ=EST5", "TZ=UTC"}) {
        SCOPED_TRACE(pszZone);
        const ScriptClassTest::ScriptResult result =
            ScriptClassTest::RunScript(folder / "case.od", script, {pszZone});
        EXPECT_EQ(result.output, "0\n") << result.errors;
    }
}

namespace {

// A machine with the library's classes.
class FileClassMachine {
public:
    // This is a plain object and not a fixture, so a test can choose its lifetime, as the archive
    // test does to end the machine before the environment it uses.
    FileClassMachine() {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x01);
    }
    ODContext* Context() { return m_vm.GetMainContext(); }
    // The value of an expression; an exception stays pending.
    ODObject* Evaluate(const char16_t* pwszText) {
        // The caller owns the returned object and releases it; a null result is what the callers
        // test for.
        return Context()->EvaluateText(pwszText, nullptr, nullptr);
    }
    // The return value is the error text, empty when nothing was raised, and the result's text
    // goes to pText. If there is no result, pText keeps what it held, so a caller who checks it
    // should pass in an empty string.
    std::string Call(ODObject* pThis, const char16_t* pwszMethod, std::string* pText = nullptr) {
        // The method is taken from File and not from the class of pThis. That is what lets a test
        // call a File method on a String.
        ODClass* pClass = m_vm.FindClass(u"File");
        ODObject* pResult =
            Context()->CallFunction(pClass->PeekMethod(pwszMethod), pThis, nullptr, 0, 0, nullptr);
        if (pResult != nullptr && pText != nullptr) {
            SString strText;
            pResult->ToString(strText);
            *pText = Ansi(strText);
        }
        Context()->ReleaseObject(pResult);
        ODObject* pError = Context()->GetException();
        if (pError == nullptr) {
            return std::string();
        }
        SString strText;
        pError->ToString(strText);
        // The error belongs to the context, so its text is taken before this. Clearing it keeps
        // one failed call from showing up as the error of the next.
        Context()->ClearException();
        return Ansi(strText);
    }
    static std::string Ansi(const SString& str) {
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        // The characters may lie in the local buffer, so they are copied into the returned string
        // before the buffer goes. A null conversion becomes the empty string.
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

    ODVirtualMachine m_vm;
};

// The opener of a mounted archive: it holds "m/a.txt" (hidden, readable by
// everyone, writable by nobody) and the folder "m".
class FileArchiveOpener : public SSystem::SFileOpener {
public:
    // Only the two removal methods write here, each with its own word, so the log tells whether a
    // path was deleted as a file or as a folder, and in which order.
    std::vector<std::string> m_calls;
    // Opening gives nothing, so the answers the test expects have to come from the state and
    // listing calls alone.
    SSystem::SFileInterface* NewOpen(const char16_t*, uint32_t) override { return nullptr; }
    // Folders count as existing too. The comparison is exact, so a path in any other spelling is
    // not found in this archive.
    bool IsExistingFile(const char16_t* pwszPath) override {
        const SString strPath(pwszPath);
        return strPath == u"m/a.txt" || strPath == u"m";
    }
    int QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) override {
        // Clearing the state first leaves its times at zero, from which the test expects
        // lastModified to be 0.
        state = {};
        state.m_nValidFlags = 0x3;
        // The low bits 0x124 are octal 444, read permission for owner, group and others with no
        // write or execute bit. Hence the test expects canRead true and canWrite and canExecute
        // false. The file and the folder differ only in the top bits.
        state.m_nAttributes = SString(pwszPath) == u"m" ? 0x80000124u : 0x40000124u;  // r--r--r--
        state.m_nSize = 5;
        return 0;
    }
    // The path is ignored, so the same name comes back for whatever folder is asked. The new
    // string is handed to the array, and nothing here keeps a pointer to it.
    void ListFiles(SSystem::SStringArray& names, const char16_t*) override {
        names.Add(new SString(u"a.txt"));
    }
    void ListDirectories(SSystem::SStringArray& names, const char16_t*) override {
        names.Add(new SString(u"inner"));
    }
    int RemoveFile(const char16_t*) override {
        m_calls.emplace_back("remove");
        return 0;
    }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override {
        m_calls.emplace_back("rmdir");
        return 0;
    }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    // For "m/a.txt" the result is "arc:m/a.txt", which the test expects back unchanged from
    // getAbsolutePath.
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override {
        strFull = SString(u"arc:");
        strFull += pwszPath;
        return 0;
    }
};

// The opener is a member, so it lives exactly as long as the environment, and GetArchive lends its
// address without giving it away. An index past the single archive gives null.
class FileArchiveEnvironment : public SSystem::SEnvironmentInterface {
public:
    FileArchiveOpener m_archive;
    uint32_t GetArchiveCount() override { return 1; }
    SSystem::SFileOpener* GetArchive(uint32_t i) override { return i == 0 ? &m_archive : nullptr; }
};

}  // namespace

TEST(ODFileClass, ThisMustBeAFile) {
    FileClassMachine machine;
    ODObject* pText = machine.Context()->NewString(SString(u"x"));
    for (const char16_t* pwszMethod : {u"exists", u"getName", u"list", u"lastModified"}) {
        // The message names the called method, so the expected text is built per method and a
        // message copied from another method would fail.
        const std::string expected = "File." + FileClassMachine::Ansi(SString(pwszMethod)) +
                                     " 関数の this が File ではありません";
        EXPECT_EQ(machine.Call(pText, pwszMethod), expected);
    }
    machine.Context()->ReleaseObject(pText);
}

TEST(ODFileClass, PathInAMountedArchive) {
    FileArchiveEnvironment environment;
    // The default environment is one pointer shared by the whole process. It is kept here so that
    // later tests get the previous one back.
    SSystem::SEnvironmentInterface* pOld = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &environment;
    {
        // The inner block ends the machine and its File objects while the archive is still
        // installed; the old pointer is restored only after that.
        FileClassMachine machine;
        ODObject* pFile = machine.Evaluate(u"new File(\"m/a.txt\")");
        ASSERT_NE(pFile, nullptr);
        struct Case {
            const char16_t* pwszMethod;
            const char* pszResult;
        };
        const Case cases[] = {
            {u"exists", "true"},
            {u"isFile", "true"},
            {u"isHidden", "true"},
            {u"canRead", "true"},
            {u"canWrite", "false"},
            {u"canExecute", "false"},
            {u"length", "5"},
            {u"lastModified", "0"},
            // The archive's full spelling has a ':' and is kept as it is.
            {u"getAbsolutePath", "arc:m/a.txt"},
        };
        for (const Case& c : cases) {
            // A new string for each case, so a call without a result cannot pass on the text of
            // the case before it.
            std::string text;
            EXPECT_EQ(machine.Call(pFile, c.pwszMethod, &text), "");
            EXPECT_EQ(text, c.pszResult) << FileClassMachine::Ansi(SString(c.pwszMethod));
        }
        // Deleting goes to the archive's opener: a file, then a folder.
        std::string text;
        EXPECT_EQ(machine.Call(pFile, u"delete", &text), "");
        // The state of "m" carries the folder's attribute bits, so delete has to choose
        // RemoveDirectory here where the file above took RemoveFile.
        ODObject* pFolder = machine.Evaluate(u"new File(\"m\")");
        ASSERT_NE(pFolder, nullptr);
        EXPECT_EQ(machine.Call(pFolder, u"delete", &text), "");
        const std::vector<std::string> expected = {"remove", "rmdir"};
        // Comparing the whole log checks the order and also that nothing else was removed.
        EXPECT_EQ(environment.m_archive.m_calls, expected);
        // The archive lists its folder: folders first.
        ODObject* pNames = machine.Evaluate(u"new File(\"m\").list()");
        ASSERT_NE(pNames, nullptr);
        SString strNames;
        pNames->ToString(strNames);
        EXPECT_EQ(FileClassMachine::Ansi(strNames), "[\"inner\",\"a.txt\"]");
        machine.Context()->ReleaseObject(pNames);
        machine.Context()->ReleaseObject(pFolder);
        machine.Context()->ReleaseObject(pFile);
    }
    SSystem::SEnvironmentInterface::m_pDefault = pOld;
}
