// "RandomAccessFile" and "SmartBufferFile": the script cases run by
// ondrel_run: opening by mode, line reading at the file's own position
// (chunk ends, carriage returns), length and position, the shared typed
// values, the stream views and the closed object; and line reading on a file
// that cannot seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

using ScriptClassTest::RunScriptCases;

namespace {

// A script that writes the bytes of the text (one write per character code)
// into the file, from the start, and leaves the position at 0.
std::string RandomAccessFill(const std::string& variable, const std::string& bytes) {
    // The bytes are written one by one as numbers, so none of them needs escaping in the script
    // and no text encoding can change them. "a\rb" becomes write(97), write(13) and write(98),
    // followed by seek(0). Nothing seeks before the first write, so the variable must name a file
    // that stands at its start.
    std::string script;
    // The unsigned type matters for bytes from 0x80 up: 0xFF becomes write(255), where a signed
    // char would give write(-1).
    for (unsigned char c : bytes) {
        script += variable + ".write(" + std::to_string(c) + ");\n";
    }
    return script + variable + ".seek(0);\n";
}

}  // namespace

// The modes differ in what they do to a missing file: the rw kinds create it and its folders, r
// fails with FileNotFoundException, and an unknown mode fails before anything is created, as the
// final exists() shows.
TEST(ODRandomAccessFileScript, OpeningByMode) {
    // Reopening with rws prints 4 and 1, so an existing file keeps its bytes and is read from the
    // start. "RW" is refused, so the mode is compared with its case. The second case lets its
    // exception escape, so its text is expected in the fourth field and the output stays empty.
    RunScriptCases({
        {"rw on a missing file in a missing folder makes both",
         "RandomAccessFile f = new RandomAccessFile(\"$T/n1/n2/f\", \"rw\");\nf.writeInt(1);\n"
         "f.close();\nprint(new File(\"$T/n1/n2/f\").isFile(), new "
         "File(\"$T/n1/n2/f\").length());\n"
         "f = new RandomAccessFile(\"$T/n1/n2/f\", \"rws\");\nprint(f.length(), f.readInt());\n"
         "f = new RandomAccessFile(\"$T/n1/n2/g\", \"rwd\");\nprint(f.length());\n",
         "true 4\n4 1\n0\n", ""},
        {"r on a missing file", "new RandomAccessFile(\"$T/none/x\", \"r\");\n", "",
         "$T/none/x ファイルを開けませんでした"},
        {"r is FileNotFoundException",
         "try { new RandomAccessFile(\"$T/x\", \"r\"); }\n"
         "catch (FileNotFoundException e) { print(\"FNF\"); }\n",
         "FNF\n", ""},
        {"w and RW are IllegalArgumentException",
         "try { new RandomAccessFile(\"$T/x\", \"w\"); }\n"
         "catch (IllegalArgumentException e) { print(e); }\n"
         "try { new RandomAccessFile(\"$T/x\", \"RW\"); }\n"
         "catch (IllegalArgumentException e) { print(\"IAE\"); }\n"
         "print(new File(\"$T/x\").exists());\n",
         "RandomAccessFile.<init> の mode 引数が不正です\nIAE\nfalse\n", ""},
        {"r reads and refuses writes",
         "RandomAccessFile f = new RandomAccessFile(\"$T/case.od\", \"r\");\n"
         "print(f.read() > 0);\ntry { f.write(1); } catch (IOException e) { print(e); }\n",
         "true\nwrite に失敗しました\n", ""},
    });
}

// readLine may take more bytes from the file than the line needs, so each case also checks where
// the position stands afterwards. That position must be just past the line ending.
TEST(ODRandomAccessFileScript, ReadLine) {
    // With 255 characters the CR is byte 256 and the byte after it falls into the next chunk. If
    // that byte is LF it belongs to the ending and the position is 257. If it is z it must stay
    // for the next line, and the position is 256.
    const std::string longLine(255, 'x');
    // In the second case "one" and LF end at 4, "two" and CR LF at 9, the empty line at 11, and
    // the next read gives 102, the letter f. In the last case 100 times two characters of three
    // bytes each, plus the LF, make 601 bytes but only 200 characters, so a character cut by a
    // chunk end must still decode.
    RunScriptCases({
        {"a CR b LF c: a, b, c, then the empty String at the length",
         "RandomAccessFile f = new RandomAccessFile(\"$T/l\", \"rw\");\n" +
             RandomAccessFill("f", "a\rb\nc") +
             "print(f.readLine(), f.readLine(), f.readLine(), \"[\" + f.readLine() + \"]\",\n"
             "      f.getFilePointer(), f.length());\n",
         "a b c [] 5 5\n", ""},
        {"the position lands after each line ending though the chunk held more",
         "RandomAccessFile f = new RandomAccessFile(\"$T/l\", \"rw\");\n"
         "f.printf(\"one\\ntwo\\r\\n\\r\\nfour\\n\");\nf.seek(0);\n"
         "print(f.readLine(), f.getFilePointer(), f.readLine(), f.getFilePointer());\n"
         "print(\"[\" + f.readLine() + \"]\", f.getFilePointer(), f.read());\n",
         "one 4 two 9\n[] 11 102\n", ""},
        {"CR LF split across the chunk end",
         "RandomAccessFile f = new RandomAccessFile(\"$T/l\", \"rw\");\n"
         "f.printf(\"" +
             longLine +
             "\\r\\ny\");\nf.seek(0);\n"
             "String s = f.readLine();\nprint(s.length(), f.getFilePointer(), f.readLine());\n",
         "255 257 y\n", ""},
        {"a lone CR at the chunk end keeps the next byte",
         "RandomAccessFile f = new RandomAccessFile(\"$T/l\", \"rw\");\n"
         "f.printf(\"" +
             longLine +
             "\\rz\");\nf.seek(0);\n"
             "String s = f.readLine();\nprint(s.length(), f.getFilePointer(), f.readLine());\n",
         "255 256 z\n", ""},
        {"a line longer than a chunk, UTF-8 decoded",
         // The byte order mark makes the script's own text UTF-8.
         "\xEF\xBB\xBFRandomAccessFile f = new RandomAccessFile(\"$T/l\", \"rw\");\n"
         "for (int k = 0; k < 100; k++) f.printf(\"日本\");\nf.printf(\"\\n\");\nf.seek(0);\n"
         "String s = f.readLine();\nprint(s.length(), s.substring(0, 2), f.getFilePointer());\n",
         "200 日本 601\n", ""},
    });
}

// Length and position are independent of each other here: cutting the file leaves the position
// beyond its end, and seeking beyond the end does not make the file longer.
TEST(ODRandomAccessFileScript, PositionLengthAndValues) {
    // A negative setLength changes nothing, so 10 and 100 are printed twice. After
    // seek(5000000000), a value too large for 32 bits, the position is exact and the length still
    // 0. In the shared values case readLine takes "12!" up to the end of the file without a line
    // ending, so the readInt after it has no bytes left and raises. Closing twice is allowed, and
    // only the later calls raise.
    RunScriptCases({
        {"setLength 0 at position 100 empties the file and keeps the position",
         "RandomAccessFile f = new RandomAccessFile(\"$T/s\", \"rw\");\n"
         "for (int k = 0; k < 120; k++) f.write(k);\nf.seek(100);\nf.setLength(0);\n"
         "print(f.length(), f.getFilePointer(), new File(\"$T/s\").length());\n"
         "f.setLength(10);\nprint(f.length(), f.getFilePointer());\n"
         "f.setLength(-1);\nprint(f.length(), f.getFilePointer());\n",
         "0 100 0\n10 100\n10 100\n", ""},
        {"seek 10; positions past 32 bits",
         "RandomAccessFile f = new RandomAccessFile(\"$T/s\", \"rw\");\nf.seek(10);\n"
         "print(f.getFilePointer());\nf.seek(5000000000);\nprint(f.getFilePointer(), "
         "f.length());\n",
         "10\n5000000000 0\n", ""},
        {"SmartBufferFile: writeInt 7, seek 0, readInt 7, length 4",
         "SmartBufferFile m = new SmartBufferFile();\nm.writeInt(7);\nm.seek(0);\n"
         "print(m.readInt(), m.length(), m instanceof RandomAccessFile);\n",
         "7 4 true\n", ""},
        {"the shared typed values and printf returning the file",
         "\xEF\xBB\xBFSmartBufferFile m = new "
         "SmartBufferFile();\nm.writeShort(258);\nm.writeUTF(\"名前\");\n"
         "m.writeDouble(0.5);\nRandomAccessFile r = m.printf(\"%d!\", 12);\nm.seek(0);\n"
         "print(m.readShort(), m.readUTF(), m.readDouble(), m.readLine(), r == m);\n"
         "try { m.readInt(); } catch (IOException e) { print(e); }\n",
         "258 名前 0.5 12! true\nreadInt が失敗しました\n", ""},
        {"no skip, mark or flush of its own",
         "SmartBufferFile m = new SmartBufferFile();\n"
         "try { m.skip(1); } catch (Exception e) { print(\"no skip\"); }\n"
         "try { m.flush(); } catch (Exception e) { print(\"no flush\"); }\n",
         "no skip\nno flush\n", ""},
        {"a closed file raises the this error in every method",
         "RandomAccessFile f = new RandomAccessFile(\"$T/c\", \"rw\");\nf.close();\nf.close();\n"
         "try { f.readInt(); } catch (Exception e) { print(e); }\n"
         "try { f.write(1); } catch (Exception e) { print(e); }\n"
         "try { f.length(); } catch (Exception e) { print(e); }\n"
         "try { f.readLine(); } catch (Exception e) { print(e); }\n",
         "this が RandomAccessFile ではありません\nthis が RandomAccessFile ではありません\n"
         "this が RandomAccessFile ではありません\nthis が RandomAccessFile ではありません\n",
         ""},
    });
}

// A view and its file share the bytes but not their lifetime or buffering, and each case checks
// one of the two.
TEST(ODRandomAccessFileScript, StreamViews) {
    // The input view reads on after its file was closed and dropped, and its third readLine gives
    // null at the end, where a RandomAccessFile gives the empty String. The output view holds its
    // four bytes back: the length stays 4 until o.close() and is 8 after it, with the 9 found at
    // position 4.
    RunScriptCases({
        {"an input view still reads after every other reference is dropped and the file closed",
         "RandomAccessFile g = new RandomAccessFile(\"$T/v\", \"rw\");\n"
         "g.printf(\"hello\\nworld\\n\");\ng.seek(0);\nInputStream v = g.getInputStream();\n"
         "g.close();\ng = null;\nprint(v.readLine(), v.readLine(), v.readLine());\n",
         "hello world null\n", ""},
        {"an output view writes at the file's position at its close",
         "SmartBufferFile m = new SmartBufferFile();\nm.writeInt(1);\n"
         "OutputStream o = m.getOutputStream();\no.writeInt(9);\nprint(m.length());\n"
         "o.close();\nprint(m.length());\nm.seek(4);\nprint(m.readInt());\n",
         "4\n8\n9\n", ""},
    });
}

namespace {

// A file in memory that cannot seek: readLine reads it a byte at a time.
class RandomAccessPipeFile : public SSystem::SFileInterface {
public:
    explicit RandomAccessPipeFile(std::string bytes) : m_bytes(std::move(bytes)) {}
    std::string m_bytes;
    size_t m_nPosition = 0;
    // This holds the largest size asked for, not the size delivered, so a big request near the end
    // of the bytes is noticed as well.
    uint32_t m_nLargestRead = 0;
    // Every call of Seek is counted, whatever its arguments, so the test can demand that none was
    // made.
    int m_nSeeks = 0;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        m_nLargestRead = std::max(m_nLargestRead, nBytes);
        // The position never passes the size, so the subtraction cannot wrap. At the end n is 0,
        // which tells the caller that the file has ended.
        const size_t n = std::min<size_t>(nBytes, m_bytes.size() - m_nPosition);
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return static_cast<uint32_t>(n);
    }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    // This answer is what sends readLine down its bytewise path, although GetLength and
    // GetPosition still work.
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return m_bytes.size(); }
    // The call is counted and the position left as it is, so a caller that relied on seeking would
    // read the wrong bytes as well as raise the count.
    uint64_t Seek(int64_t, int32_t) override {
        ++m_nSeeks;
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override { return 1; }
};

}  // namespace

TEST(ODRandomAccessFileMachine, ReadLineOnAFileThatCannotSeek) {
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    Ondrel::ODContext* pContext = vm.GetMainContext();
    auto* pFile = new RandomAccessPipeFile("one\r\ntwo\rXthree\nfour");
    // The last argument makes the object own the file, so pFile stays valid only until the object
    // is released.
    Ondrel::ODObject* pObject = Ondrel::odNewNativeObject(
        pContext, u"RandomAccessFile", static_cast<SSystem::SFileOpener*>(pFile), true);
    ASSERT_NE(pObject, nullptr);
    // One byte a step, no seeking: the byte read after a lone CR is lost.
    std::vector<std::string> lines;
    // The text holds four lines, and the fifth call checks that the end gives an empty String and
    // not null.
    for (int i = 0; i < 5; ++i) {
        Ondrel::ODObject* pLine =
            pContext->CallMethod(pObject, u"readLine", nullptr, 0, 0, nullptr);
        ASSERT_NE(pLine, nullptr);
        SSystem::SString strLine;
        pLine->ToString(strLine);
        SSystem::SArray<uint8_t> bytes;
        lines.emplace_back(reinterpret_cast<const char*>(strLine.ToAnsi(bytes)));
        pContext->ReleaseObject(pLine);
    }
    // After the CR of "two" the next byte must be read to see whether it is LF. It is X and cannot
    // be put back, so the third line is "three" and not "Xthree". After "one" the byte read is the
    // LF itself, so nothing is lost.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", ""}));
    // A larger request would take bytes of the next line that could not be given back.
    EXPECT_EQ(pFile->m_nLargestRead, 1u);
    EXPECT_EQ(pFile->m_nSeeks, 0);
    // The release comes after the checks on pFile, because the object owns that file and may
    // destroy it here.
    pContext->ReleaseObject(pObject);
}
