// "InputStream" and "OutputStream": the script cases run by ondrel_run, the
// error texts with their exception classes, readUTF on a count the file does
// not back, and the buffer forms at the limits of their arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "support/temp_directory.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using ScriptClassTest::ScriptCase;
using SSystem::SString;

namespace {

// Reads the file through a separate std::ifstream, so it sees what has reached the file system and
// not what a script stream still holds in its buffer. A file that cannot be opened gives the empty
// string, just as an empty file does, so a size of 0 alone doesn't prove that the file exists.
std::string StreamFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// Round trips of typed values: a script writes with OutputStream, closes it so the bytes reach the
// file, then reads them back with InputStream. Besides the values, the cases pin the byte layout,
// so a change of byte order or of the UTF count breaks them even when reader and writer still
// agree with each other.
TEST(ODStreamClassesScript, TypedValuesAndTexts) {
    // A case gives a title, the script, the text it must print and the error it must end with, ""
    // for none. 258 is 0x0102, so writeInt leaves 02 01 00 00, writeShort 02 01, and a seventh
    // read() gives -1. write(0x180) keeps the low byte 0x80, which is -128 signed and 128
    // unsigned. writeUTF puts a 4-byte count before the text and writeChars uses 2 bytes a unit,
    // so "abc" then "AB" takes 4 + 3 + 4 = 11 bytes, and the empty text takes 4.
    RunScriptCases({
        {"writeInt and writeShort of 258, little-endian, and back",
         "OutputStream o = new OutputStream(\"$T/a\");\no.writeInt(258);\no.writeShort(258);\n"
         "o.close();\nInputStream i = new InputStream(\"$T/a\");\n"
         "print(i.read(), i.read(), i.read(), i.read(), i.read(), i.read(), i.read());\n"
         "i = new InputStream(\"$T/a\");\nprint(i.readInt(), i.readShort());\n",
         "2 1 0 0 2 1 -1\n258 258\n", ""},
        {"the byte 0x80",
         "OutputStream o = new OutputStream(\"$T/a\");\no.write(0x80);\no.write(0x180);\n"
         "o.writeByte(-128);\no.close();\nInputStream i = new InputStream(\"$T/a\");\n"
         "print(i.readByte(), i.readUnsignedByte(), i.read());\n",
         "-128 128 128\n", ""},
        {"readChar of 41 00; unsigned and wide values",
         "OutputStream o = new OutputStream(\"$T/a\");\no.write(0x41);\no.write(0);\n"
         "o.writeChar(0xFFFF);\no.writeLong(-2);\no.writeBoolean(true);\no.writeDouble(0.5);\n"
         "o.writeFloat(1.25);\no.close();\nInputStream i = new InputStream(\"$T/a\");\n"
         "print(i.readChar(), i.readUnsignedShort(), i.readLong(), i.readBoolean(),"
         " i.readDouble(), i.readFloat());\n",
         "65 65535 -2 true 0.5 1.25\n", ""},
        {"typed reads across the byte 0x1A, at which a buffered read stops",
         "OutputStream o = new OutputStream(\"$T/z\");\no.writeInt(0x1A1A1A1A);\n"
         "o.writeShort(0x1A41);\no.writeInt(3);\no.write(0x61);\no.write(0x1A);\no.write(0x62);\n"
         "o.close();\n"
         "InputStream i = new InputStream(\"$T/z\");\n"
         "print(i.readInt(), i.readShort(), i.readUTF().length());\n",
         "437918234 6721 3\n", ""},
        {"writeUTF of the empty text",
         "OutputStream o = new OutputStream(\"$T/a\");\no.writeUTF(\"\");\no.close();\n"
         "print(new File(\"$T/a\").length());\nInputStream i = new InputStream(\"$T/a\");\n"
         "print(\"[\" + i.readUTF() + \"]\", i.read());\n",
         "4\n[] -1\n", ""},
        {"writeUTF and readUTF agree; writeChars writes UTF-16 units",
         "OutputStream o = new OutputStream(\"$T/a\");\no.writeUTF(\"abc\");\n"
         "o.writeChars(\"AB\");\no.close();\nInputStream i = new InputStream(\"$T/a\");\n"
         "print(i.readUTF(), i.readChar(), i.readChar(), new File(\"$T/a\").length());\n",
         "abc 65 66 11\n", ""},
        {"read at the end of the data",
         "new OutputStream(\"$T/e\").close();\nInputStream i = new InputStream(\"$T/e\");\n"
         "byte[] b = new byte[4];\nprint(i.read(b), i.read(), i.available());\n",
         "0 -1 0\n", ""},
        {"readLine: line endings stripped, the last line without one",
         "OutputStream o = new OutputStream(\"$T/l\");\n"
         "o.printf(\"one\\r\\ntwo\\n\\nlast\");\no.close();\n"
         "InputStream i = new InputStream(\"$T/l\");\n"
         "print(i.readLine(), i.readLine(), \"[\" + i.readLine() + \"]\", i.readLine(),"
         " i.readLine());\n"
         "o = new OutputStream(\"$T/r\");\no.printf(\"x\\r\");\no.close();\n"
         "i = new InputStream(\"$T/r\");\nprint(\"[\" + i.readLine() + \"]\", i.readLine());\n",
         "one two [] last null\n[x] null\n", ""},
        {"printf returns the very stream",
         "OutputStream o = new OutputStream(\"$T/p\");\nOutputStream q = o.printf(\"%d-%s\", 5,"
         " \"a\");\nq.printf(\"!\");\nprint(q == o);\no.close();\n"
         "print(new InputStream(\"$T/p\").readLine());\n",
         "true\n5-a!\n", ""},
    });
}

// Covers how a stream is opened (append, truncate, folders made on the way, missing files), moving
// about in it, the array and buffer forms, and what a closed or failing stream reports. The
// expected error texts are compared as they stand, so rewording a message in the library means
// changing it here too.
TEST(ODStreamClassesScript, OpeningMarksAndArrays) {
    // In the skip case the bytes are 0 to 7: read gives 0, skip(0) and skip(-3) move nothing,
    // skip(2) lands on 3. mark(0) at position 4 still lets reset return there after two reads, so
    // the argument of mark sets no limit. In the pointer case p holds 1 to 8, so the file becomes
    // 3 4 5 1 2; the first read fills r as 0 3 4 5, the second finds two bytes left and makes it 1
    // 2 4 5.
    RunScriptCases({
        {"append true and false",
         "OutputStream o = new OutputStream(\"$T/a\");\no.writeInt(1);\no.close();\n"
         "o = new OutputStream(\"$T/a\", true);\no.writeShort(2);\no.close();\n"
         "print(new File(\"$T/a\").length());\n"
         "o = new OutputStream(\"$T/a\", false);\no.write(7);\no.close();\n"
         "print(new File(\"$T/a\").length(), new InputStream(\"$T/a\").read());\n"
         "new OutputStream(\"$T/a\").close();\nprint(new File(\"$T/a\").length());\n",
         "6\n1 7\n0\n", ""},
        {"a missing file in a missing folder is made",
         "new OutputStream(\"$T/n1/n2/f\").close();\n"
         "new OutputStream(\"$T/m1/m2/f\", true).close();\n"
         "print(new File(\"$T/n1/n2/f\").isFile(), new File(\"$T/m1/m2/f\").isFile());\n",
         "true true\n", ""},
        {"an input stream of a missing file", "new InputStream(\"$T/none/x\");\n", "",
         "$T/none/x ファイルを開けませんでした"},
        {"the empty path opens no standard stream",
         "try { new InputStream(\"\"); } catch (FileNotFoundException e) { print(\"[\" + e + "
         "\"]\"); }\n"
         "try { new OutputStream(\"\", true); }\n"
         "catch (FileNotFoundException e) { print(\"[\" + e + \"]\"); }\n",
         "[ ファイルを開けませんでした]\n[ ファイルを開けませんでした]\n", ""},
        {"FileNotFoundException",
         "try { new InputStream(new File(\"$T/x\")); }\n"
         "catch (FileNotFoundException e) { print(\"FNF\"); }\n",
         "FNF\n", ""},
        {"skip, mark and reset; reset before mark does nothing",
         "OutputStream o = new OutputStream(\"$T/s\");\nfor (int k = 0; k < 8; k++) o.write(k);\n"
         "o.close();\nInputStream i = new InputStream(\"$T/s\");\n"
         "i.reset();\nprint(i.read(), i.skip(0), i.skip(-3), i.skip(2), i.read(), "
         "i.markSupported());\n"
         "i.mark(0);\nprint(i.read(), i.read());\ni.reset();\nprint(i.read());\n"
         "i.mark(100);\ni.read();\ni.reset();\nprint(i.read());\n",
         "0 0 0 2 3 true\n4 5\n4\n5\n", ""},
        {"byte[] forms",
         "OutputStream o = new OutputStream(\"$T/b\");\nbyte[] w = new byte[6];\n"
         "for (int k = 0; k < 6; k++) w[k] = k + 10;\no.write(w);\no.write(w, 1, 2);\n"
         "o.close();\nInputStream i = new InputStream(\"$T/b\");\nbyte[] r = new byte[6];\n"
         "print(i.read(r), r[0], r[5]);\nprint(i.read(r, 3, 3), r[3], r[4], r[5]);\n",
         "6 10 15\n2 11 12 15\n", ""},
        {"bytes past 127 read into a byte[] write back unchanged",
         "OutputStream o = new OutputStream(\"$T/h\");\no.write(0xC8);\no.write(0x80);\n"
         "o.write(0x7F);\no.close();\nInputStream i = new InputStream(\"$T/h\");\n"
         "byte[] r = new byte[3];\nprint(i.read(r), r[0], r[1], r[2]);\n"
         "o = new OutputStream(\"$T/h2\");\no.write(r);\no.close();\n"
         "i = new InputStream(\"$T/h2\");\nprint(i.read(), i.read(), i.read(), i.read());\n",
         "3 -56 -128 127\n200 128 127 -1\n", ""},
        {"write with off 2 and len 5 on six elements writes nothing",
         "OutputStream o = new OutputStream(\"$T/w\");\nbyte[] w = new byte[6];\n"
         "try { o.write(w, 2, 5); }\n"
         "catch (IndexOutOfBoundsException e) { print(\"IOOB\", e); }\n"
         "o.close();\nprint(new File(\"$T/w\").length());\n",
         "IOOB write 引数の指標が範囲外です\n0\n", ""},
        {"buffer forms on a Uint8Pointer and an ArrayBuffer",
         "OutputStream o = new OutputStream(\"$T/u\");\nArrayBuffer a = new ArrayBuffer(8);\n"
         "Uint8Pointer p = new Uint8Pointer(a);\nfor (int k = 0; k < 8; k++) p[k] = k + 1;\n"
         "o.write(p, 2, 3);\no.write(a, 0, 2);\no.close();\n"
         "InputStream i = new InputStream(\"$T/u\");\nArrayBuffer r = new ArrayBuffer(4);\n"
         "Uint8Pointer q = new Uint8Pointer(r);\n"
         "print(i.read(r, 1, 3), q[0], q[1], q[3], i.read(q, 0, 4), q[0], q[1]);\n",
         // The elements print as they are when print runs: after both reads.
         "3 1 2 5 2 1 2\n", ""},
        {"a closed stream",
         "InputStream i = new InputStream(new File(\"$T/case.od\"));\ni.close();\ni.close();\n"
         "try { i.read(); } catch (Exception e) { print(e); }\n"
         "OutputStream o = new OutputStream(\"$T/c\");\no.close();\n"
         "try { o.write(1); } catch (Exception e) { print(e); }\n",
         "this が InputStream ではありません\nthis が OutputStream ではありません\n", ""},
        {"short typed reads",
         "new OutputStream(\"$T/e\").close();\nInputStream i = new InputStream(\"$T/e\");\n"
         "try { i.readBoolean(); } catch (IOException e) { print(e); }\n"
         "try { i.readByte(); } catch (IOException e) { print(e); }\n"
         "try { i.readChar(); } catch (IOException e) { print(e); }\n"
         "try { i.readShort(); } catch (IOException e) { print(e); }\n"
         "try { i.readInt(); } catch (IOException e) { print(e); }\n"
         "try { i.readLong(); } catch (IOException e) { print(e); }\n"
         "try { i.readUnsignedByte(); } catch (IOException e) { print(e); }\n"
         "try { i.readUnsignedShort(); } catch (IOException e) { print(e); }\n"
         "try { i.readFloat(); } catch (IOException e) { print(e); }\n"
         "try { i.readDouble(); } catch (IOException e) { print(e); }\n"
         "try { i.readUTF(); } catch (IOException e) { print(e); }\n",
         "readBoolean が失敗しました\nreadByte が失敗しました\nreadChar が失敗しました\n"
         "readShort が失敗しました\nreadInt が失敗しました\nreadLong が失敗しました\n"
         "readUnsignedByte が失敗しました\nreadUnsignedShort が失敗しました\n"
         "readFloat が失敗しました\nreadDouble が失敗しました\nreadUTF が失敗しました\n",
         ""},
        {"a device that refuses every byte: the buffered bytes fail flush and close",
         "OutputStream o = new OutputStream(\"/dev/full\");\no.writeInt(7);\n"
         "try { o.flush(); } catch (IOException e) { print(e); }\n"
         "o.writeInt(8);\n"
         "try { o.close(); } catch (IOException e) { print(e); }\n"
         "try { o.write(1); } catch (Exception e) { print(e); }\n"
         "OutputStream p = new OutputStream(\"$T/fine\");\np.writeInt(1);\np.flush();\n"
         "p.close();\nprint(new File(\"$T/fine\").length());\n",
         "flush に失敗しました\nclose に失敗しました\nthis が OutputStream ではありません\n4\n",
         ""},
    });
}

namespace {

// A file kept in memory: reads its bytes, refuses every write when told to,
// and can say it cannot seek.
class StreamMemoryFile : public SSystem::SFileInterface {
public:
    std::string m_bytes;
    // Must stay at or below m_bytes.size(): Read subtracts it from the size without a check, and
    // the unsigned difference would wrap round if it were larger. Seek keeps this by clamping. A
    // test that replaces m_bytes should do so before the first read, or with bytes no shorter than
    // the position.
    size_t m_nPosition = 0;
    // Only reported through IsSeekable; Seek itself works either way. A caller that skips the
    // question would therefore move the position without an error.
    bool m_bSeekable = true;
    // When set, Write takes no byte and returns 0, which the stream methods must turn into an
    // IOException.
    bool m_bRefuseWrites = false;
    uint32_t m_nLargestRead = 0;  // the most bytes one Read asked for
    // Gives at most what is left, so a request past the end yields a short count, and 0 at the
    // end, with no other sign of failure.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        // Notes the size asked for before it is cut down to the bytes left. A request for 4 GiB on
        // a 7-byte file is thus recorded in full, which the readUTF test depends on.
        m_nLargestRead = std::max(m_nLargestRead, nBytes);
        // The template argument is spelled out because nBytes is 32 bits wide while the difference
        // is a size_t; std::min could not deduce one type from both.
        const size_t n = std::min<size_t>(nBytes, m_bytes.size() - m_nPosition);
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return static_cast<uint32_t>(n);
    }
    // Takes all the bytes or none; there is no partial write.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        if (m_bRefuseWrites) {
            return 0;
        }
        // Adds at the end whatever m_nPosition is, and leaves the position alone, so bytes written
        // after a Seek do not overwrite earlier ones.
        m_bytes.append(static_cast<const char*>(pBuffer), nBytes);
        return nBytes;
    }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return m_bSeekable; }
    uint64_t GetLength() override { return m_bytes.size(); }
    // Origin 1 counts from the current position, 2 from the end, and other values from the start.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        const int64_t nBase = nOrigin == 1   ? static_cast<int64_t>(m_nPosition)
                              : nOrigin == 2 ? static_cast<int64_t>(m_bytes.size())
                                             : 0;
        // Clamping keeps the position within 0 and the size. With 10 bytes and the position at 4,
        // an offset of -6 from origin 1 gives -2 and ends at 0; an offset of 3 from origin 2 gives
        // 13 and ends at 10. The sum is made in signed 64 bits so that a result below zero can be
        // seen as such.
        m_nPosition = static_cast<size_t>(
            std::clamp<int64_t>(nBase + nOffset, 0, static_cast<int64_t>(m_bytes.size())));
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    // Reports success without cutting m_bytes.
    int SetEndOfFile() override { return 1; }
};

// A machine with the library, and stream objects over memory files.
class StreamMachine {
public:
    // Each test builds its own machine, so the library registration is called again for each one
    // within the same process. The registration comes before the machine is initialized.
    StreamMachine() {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x01);
    }
    // The body runs before the members are destroyed, so m_vm still provides the context that
    // ReleaseObject needs.
    ~StreamMachine() {
        for (ODObject* pObject : m_objects) {
            Context()->ReleaseObject(pObject);
        }
    }
    // The main context, used for creating objects, for the native calls and for the pending
    // exception. Call and TakeError work together only because both go through it.
    ODContext* Context() { return m_vm.GetMainContext(); }

    // A stream object of the class over the file (owned by the object).
    ODObject* Stream(const char16_t* pwszClass, SSystem::SFileInterface* pFile) {
        // The object owns the file, so a test must not delete it. The tests still look at the raw
        // file pointer after their calls; that holds because m_objects keeps the stream object
        // until the machine goes away.
        ODObject* pObject = odNewNativeObject(Context(), pwszClass,
                                              static_cast<SSystem::SFileOpener*>(pFile), true);
        m_objects.push_back(pObject);
        return pObject;
    }
    // Takes over one reference, which the destructor gives back. An object passed here must not be
    // released by the test as well, unless the test has added a reference of its own.
    ODObject* Keep(ODObject* pObject) {
        m_objects.push_back(pObject);
        return pObject;
    }
    // Makes the value 64 bits wide even for methods that take an int, so a test can hand over
    // numbers past 32 bits and see what the callback makes of them.
    ODObject* Integer(int64_t n) { return Keep(Context()->NewInteger(n, ODInteger::widthS64)); }

    // Calls overload nOverload of the class's method straight through its
    // callback; returns "Class: message" of the pending exception, or "".
    std::string Call(const char16_t* pwszClass, const char16_t* pwszMethod, uint32_t nOverload,
                     ODObject* pThis, std::vector<ODObject*> arguments = {},
                     int64_t* pnResult = nullptr) {
        ODClass* pClass = m_vm.FindClass(pwszClass);
        ODFunctionObject* pFunction = pClass != nullptr ? pClass->PeekMethod(pwszMethod) : nullptr;
        // A wrong method name or overload number fails the test here. The empty string returned
        // afterwards would otherwise look like a call without an error, so the recorded failure is
        // what counts.
        if (pFunction == nullptr || pFunction->GetPrototype(nOverload) == nullptr) {
            ADD_FAILURE() << "no such method";
            return std::string();
        }
        ODObject* pResult = pFunction->GetPrototype(nOverload)->m_pfnNative(
            Context(), nullptr, pThis, arguments.data(), static_cast<int32_t>(arguments.size()));
        // *pnResult is written only when the call gave an object. Callers therefore preset it to a
        // value they do not expect, and a call that returns nothing cannot pass for the right
        // answer.
        if (pResult != nullptr && pnResult != nullptr) {
            pResult->GetInteger(*pnResult);
        }
        // The returned object belongs to the caller, and its integer has been read by now. A test
        // that needs the object itself, as the readUTF one does, has to invoke the callback on its
        // own.
        Context()->ReleaseObject(pResult);
        return TakeError();
    }

    // "Class: message" of the pending exception (cleared), or "".
    std::string TakeError() {
        ODObject* pError = Context()->GetException();
        if (pError == nullptr) {
            return std::string();
        }
        // An exception object without a class shows as "?", so the text keeps its "Class: message"
        // form.
        SString strText(pError->GetClass() != nullptr ? pError->GetClass()->GetName().GetText()
                                                      : u"?");
        strText += u": ";
        SString strMessage;
        pError->ToString(strMessage);
        strText += strMessage;
        // Name and message are already copied into strText, and pError isn't used after this
        // point.
        Context()->ClearException();
        // Holds the converted text. The std::string returned is built from it before the array
        // goes out of scope, so no pointer into it gets out.
        SSystem::SArray<uint8_t> bytes;
        return reinterpret_cast<const char*>(strText.ToAnsi(bytes));
    }

    // Open to the tests, as the readUTF test looks up its class here directly.
    ODVirtualMachine m_vm;
    // Plain pointers, one reference for each entry. An object entered twice needs two references,
    // as the destructor releases entry by entry.
    std::vector<ODObject*> m_objects;
};

}  // namespace

// Calls with bad arguments or a foreign this must fail with the exact class and message, and
// before the file is touched. All cases share one machine and the same two streams.
TEST(ODStreamClasses, ArgumentAndThisErrors) {
    StreamMachine machine;
    ODContext* pContext = machine.Context();
    auto* pInFile = new StreamMemoryFile;
    // With ten bytes at hand, a read that slipped past its argument check would move the position,
    // and the last check of the test would notice.
    pInFile->m_bytes = "0123456789";
    ODObject* pIn = machine.Stream(u"InputStream", pInFile);
    ODObject* pOut = machine.Stream(u"OutputStream", new StreamMemoryFile);
    // An array of open length: read refuses it outright, since it has no size to fill, while write
    // judges it by the elements stored in it, here none.
    ODObject* pOpen = machine.Keep(pContext->NewArray(kODArrayDefaultMaxLength, nullptr));
    // Six elements, so off 2 with len 5 ends at 7 and is out of range, and off -1 starts before
    // the array.
    ODObject* pSix = machine.Keep(pContext->NewArray(6, nullptr));
    // Serves as the wrong argument and as the wrong this.
    ODObject* pText = machine.Keep(pContext->NewString(SString(u"t")));
    // Four bytes, so off 2 with len 5 ends at 7, past its end. It is also passed to write overload
    // 0, where the index error instead of the null one shows that this overload takes an
    // ArrayBuffer too.
    ODObject* pBuffer = machine.Keep(pContext->NewArrayBuffer(4));
    ODObject* pEmpty = machine.Keep(pContext->NewArray(6, nullptr));
    ODObject* pMinus = machine.Integer(-1);
    ODObject* pTwo = machine.Integer(2);
    ODObject* pFive = machine.Integer(5);
    struct Case {
        const char16_t* pwszClass;
        const char16_t* pwszMethod;
        uint32_t nOverload;  // in declaration order
        ODObject* pThis;
        std::vector<ODObject*> arguments;
        const char* pszError;
    };
    // The read with overload 3 and no argument expects the same text as a null array: a missing
    // argument and a null one are treated alike, and so is an object of the wrong type. For
    // readLine and flush the stream check is stricter than for read, as they need a buffered file;
    // their message names the method, which tells the two checks apart.
    const Case cases[] = {
        // read: 0 Uint8Pointer, 1 ArrayBuffer, 2 (), 3 byte[], 4 byte[] off len
        {u"InputStream",
         u"read",
         3,
         pIn,
         {},
         "NullPointerException: read 引数 byte[] が null です"},
        {u"InputStream",
         u"read",
         4,
         pIn,
         {pText, pTwo, pTwo},
         "NullPointerException: read 引数 byte[] が null です"},
        {u"InputStream", u"read", 3, pIn, {pOpen}, "Exception: read 引数 byte[] が可変長配列です"},
        {u"InputStream",
         u"read",
         4,
         pIn,
         {pSix, pTwo, pFive},
         "IndexOutOfBoundsException: read 引数の指標が範囲外です"},
        {u"InputStream",
         u"read",
         4,
         pIn,
         {pSix, pMinus, pTwo},
         "IndexOutOfBoundsException: read 引数の指標が範囲外です"},
        {u"InputStream",
         u"read",
         0,
         pIn,
         {pText, pTwo, pTwo},
         "NullPointerException: read 引数 ArrayBuffer が null です"},
        {u"InputStream",
         u"read",
         1,
         pIn,
         {pBuffer, pTwo, pFive},
         "IndexOutOfBoundsException: read 引数の指標が範囲外です"},
        // write: 0 Uint8Pointer, 1 ArrayBuffer, 2 int, 3 byte[], 4 byte[] off len
        {u"OutputStream",
         u"write",
         3,
         pOut,
         {nullptr},
         "NullPointerException: write 引数 byte[] が null です"},
        {u"OutputStream",
         u"write",
         4,
         pOut,
         {pText, pTwo, pTwo},
         "NullPointerException: write 引数 byte[] が null です"},
        {u"OutputStream",
         u"write",
         3,
         pOut,
         {pOpen},
         "Exception: write 引数 byte[] が可変長配列です"},
        {u"OutputStream",
         u"write",
         4,
         pOut,
         {pEmpty, pTwo, pFive},
         "IndexOutOfBoundsException: write 引数の指標が範囲外です"},
        // An array of open length holds only its stored elements.
        {u"OutputStream",
         u"write",
         4,
         pOut,
         {pOpen, pTwo, pTwo},
         "IndexOutOfBoundsException: write 引数の指標が範囲外です"},
        {u"OutputStream",
         u"write",
         1,
         pOut,
         {nullptr, pTwo, pTwo},
         "NullPointerException: write 引数 ArrayBuffer が null です"},
        {u"OutputStream",
         u"write",
         0,
         pOut,
         {pBuffer, pMinus, pTwo},
         "IndexOutOfBoundsException: write 引数の指標が範囲外です"},
        // this checks
        {u"InputStream", u"read", 2, pOut, {}, ""},  // any file interface serves
        {u"InputStream", u"read", 2, pText, {}, "Exception: this が InputStream ではありません"},
        {u"OutputStream", u"flush", 0, pText, {}, "Exception: this が OutputStream ではありません"},
        {u"InputStream",
         u"<init>",
         0,
         pText,
         {pText},
         "Exception: InputStream.<init> の this が InputStream ではありません"},
        {u"OutputStream",
         u"<init>",
         1,
         pText,
         {pText},
         "Exception: OutputStream.<init> の this が OutputStream ではありません"},
        // The memory file is no buffered file.
        {u"InputStream",
         u"readLine",
         0,
         pIn,
         {},
         "Exception: readLine の this が InputStream ではありません"},
        {u"OutputStream",
         u"flush",
         0,
         pOut,
         {},
         "Exception: OutputStream.flush の this が OutputStream ではありません"},
    };
    for (const Case& c : cases) {
        // Many cases expect the same text, so the overload number is added to tell them apart in a
        // failure report.
        SCOPED_TRACE(std::string(c.pszError) + " / overload " + std::to_string(c.nOverload));
        EXPECT_EQ(machine.Call(c.pwszClass, c.pwszMethod, c.nOverload, c.pThis, c.arguments),
                  c.pszError);
    }
    // Nothing was read or written by the failed calls.
    EXPECT_EQ(pInFile->m_nPosition, 0u);
}

// Each write method must report a file that takes no bytes, under its own name, and skip must fail
// on a stream that cannot seek.
TEST(ODStreamClasses, ShortWritesAndSkipWithoutSeeking) {
    StreamMachine machine;
    ODContext* pContext = machine.Context();
    auto* pFile = new StreamMemoryFile;
    pFile->m_bRefuseWrites = true;
    ODObject* pOut = machine.Stream(u"OutputStream", pFile);
    ODObject* pOne = machine.Integer(1);
    // Three elements with nothing stored in them still count as three bytes to write, so the case
    // reaches the file and fails there and not in the argument check.
    ODObject* pThree = machine.Keep(pContext->NewArray(3, nullptr));
    // Off 1 and len 1 lie within the four bytes, so the error expected can come only from the
    // refused write.
    ODObject* pBuffer = machine.Keep(pContext->NewArrayBuffer(4));
    ODObject* pText = machine.Keep(pContext->NewString(SString(u"ab")));
    struct Case {
        const char16_t* pwszMethod;
        uint32_t nOverload;
        std::vector<ODObject*> arguments;
        const char* pszError;
    };
    // The Integer 1 stands in for the boolean, float and double arguments as well: the value
    // doesn't matter, as the file refuses whatever arrives. The last two cases pass no argument
    // and expect "" although the file still refuses, which shows that no failed write is reported
    // for them.
    const Case cases[] = {
        {u"write", 1, {pBuffer, pOne, pOne}, "IOException: write に失敗しました"},
        {u"write", 2, {pOne}, "IOException: write に失敗しました"},
        {u"write", 3, {pThree}, "IOException: write に失敗しました"},
        {u"write", 4, {pThree, pOne, pOne}, "IOException: write に失敗しました"},
        {u"writeBoolean", 0, {pOne}, "IOException: writeBoolean に失敗しました"},
        {u"writeByte", 0, {pOne}, "IOException: writeByte に失敗しました"},
        {u"writeShort", 0, {pOne}, "IOException: writeShort に失敗しました"},
        {u"writeChar", 0, {pOne}, "IOException: writeChar に失敗しました"},
        {u"writeInt", 0, {pOne}, "IOException: writeInt に失敗しました"},
        {u"writeLong", 0, {pOne}, "IOException: writeLong に失敗しました"},
        {u"writeFloat", 0, {pOne}, "IOException: writeFloat に失敗しました"},
        {u"writeDouble", 0, {pOne}, "IOException: writeDouble に失敗しました"},
        {u"writeChars", 0, {pText}, "IOException: writeChars に失敗しました"},
        {u"writeUTF", 0, {pText}, "IOException: writeUTF に失敗しました"},
        {u"printf", 0, {pText}, "IOException: printf に失敗しました"},
        // Nothing to write is no failure; printf without a format writes
        // nothing and gives nothing.
        {u"writeChars", 0, {}, ""},
        {u"printf", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszError);
        EXPECT_EQ(machine.Call(u"OutputStream", c.pwszMethod, c.nOverload, pOut, c.arguments),
                  c.pszError);
    }

    auto* pPipe = new StreamMemoryFile;
    pPipe->m_bytes = "abc";
    // The bytes are there and could be read; seeking is what the file denies, so the error from
    // skip is not one about the end of the data.
    pPipe->m_bSeekable = false;
    ODObject* pIn = machine.Stream(u"InputStream", pPipe);
    EXPECT_EQ(machine.Call(u"InputStream", u"skip", 0, pIn, {pOne}),
              "IOException: シークできません");
    // Without an argument there is no distance to skip, yet the error is the same: whether the
    // stream can seek is checked regardless.
    EXPECT_EQ(machine.Call(u"InputStream", u"skip", 0, pIn, {}), "IOException: シークできません");
    // Starts at 1 so that the 0 checked below must have come from the call.
    int64_t nResult = 1;
    EXPECT_EQ(machine.Call(u"InputStream", u"markSupported", 0, pIn, {}, &nResult), "");
    EXPECT_EQ(nResult, 0);
}

// The count in front of a UTF text comes from the file and may claim far more than follows.
// readUTF has to fail on such a count without one huge request, and still read a long text in
// full.
TEST(ODStreamClasses, ReadUTFGrowsWithTheBytesThatArrive) {
    StreamMachine machine;
    struct Case {
        std::string bytes;
        const char* pszError;
        size_t nLength;  // of the text read
    };
    std::string large(4, '\0');
    // More than 0x20000 = 131072, the largest single read allowed below, so this text has to
    // arrive in at least two reads. memcpy stores the count in the byte order of the host, which
    // must be little-endian to match the other cases.
    const uint32_t nLarge = 200000;
    std::memcpy(large.data(), &nLarge, 4);
    large.append(nLarge, 'x');
    // The lengths are given to std::string because a zero byte would otherwise end the text. The
    // literals are split before "abc" because a and the letters after it are hex digits and would
    // be drawn into the escape. The counts are 0xFFFFFFF0, 0x7FFFFFFF and 5, each with three bytes
    // behind it, then a count cut off after two bytes, and two that match their data.
    const Case cases[] = {
        // A count of almost 4 GiB with three bytes behind it: a short read,
        // without asking for the count's memory first.
        {std::string("\xF0\xFF\xFF\xFF"
                     "abc",
                     7),
         "IOException: readUTF が失敗しました", 0},
        {std::string("\xFF\xFF\xFF\x7F"
                     "abc",
                     7),
         "IOException: readUTF が失敗しました", 0},
        {std::string("\x05\x00\x00\x00"
                     "abc",
                     7),
         "IOException: readUTF が失敗しました", 0},
        {std::string("\x03\x00", 2), "IOException: readUTF が失敗しました", 0},
        {std::string("\x03\x00\x00\x00"
                     "abc",
                     7),
         "", 3},
        {large, "", nLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        auto* pFile = new StreamMemoryFile;
        pFile->m_bytes = c.bytes;
        ODObject* pIn = machine.Stream(u"InputStream", pFile);
        ODClass* pClass = machine.m_vm.FindClass(u"InputStream");
        // Invoked without StreamMachine::Call, which would release the text and can hand back only
        // an integer.
        ODObject* pResult = pClass->PeekMethod(u"readUTF")
                                ->GetPrototype(0)
                                ->m_pfnNative(machine.Context(), nullptr, pIn, nullptr, 0);
        // Stays empty when the call gives no object, which fits the length 0 expected of the
        // failing cases.
        SString strText;
        if (pResult != nullptr) {
            pResult->ToString(strText);
            machine.Context()->ReleaseObject(pResult);
        }
        EXPECT_EQ(strText.GetLength(), c.nLength);
        // Also clears the exception, so the next case starts with none pending.
        EXPECT_EQ(machine.TakeError(), c.pszError);
        // The text grew with the bytes that came: no read (and no buffer)
        // of the whole count at once.
        EXPECT_LE(pFile->m_nLargestRead, 0x20000u);
    }
}

// Range checks of read on a pointer window and on a whole buffer, with offsets chosen so that
// 32-bit sums would wrap round or fall below zero.
TEST(ODStreamClasses, BufferFormsAtTheLimitsOfTheirArguments) {
    StreamMachine machine;
    ODContext* pContext = machine.Context();
    // A window of 8 bytes at offset 8 of a 24-byte buffer.
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(24);
    // The buffer is used in two ways, under the window and as an argument in its own right. The
    // reference is added before the window is made; the one given to Keep is released at the end.
    ODObject::AddRef(pBuffer);
    ODObject* pWindow = machine.Keep(
        pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8, 8, 8));
    machine.Keep(pBuffer);
    struct Case {
        bool bPointer;
        int64_t nOff;
        int64_t nLen;
        int64_t nRead;  // -1: the index error
    };
    // The window covers buffer bytes 8 to 15, and its offsets count from byte 8. Off -8 with len 8
    // is buffer byte 0 onwards and passes; off -9 would be byte -1 and fails; off 1 with len 8
    // ends at 9, past the window. INT32_MAX + 2 would wrap to a negative number in 32 bits and
    // slip under an upper limit. On the whole buffer 16 + 8 = 24 just fits and 17 + 8 = 25 does
    // not. In the last case the low 32 bits of the offset are 2.
    const Case cases[] = {
        {true, 0, 8, 8},
        {true, 8, 0, 0},
        {true, 1, 8, -1},
        // A negative off reaches before the window, within the buffer.
        {true, -8, 8, 8},
        {true, -9, 9, -1},
        {true, INT32_MAX, INT32_MAX, -1},
        {true, INT32_MAX, 2, -1},
        {true, -1, 1, 1},
        {true, INT32_MIN, INT32_MAX, -1},
        {false, 16, 8, 8},
        {false, 17, 8, -1},
        {false, INT32_MAX, 1, -1},
        {false, INT32_MAX, INT32_MAX, -1},
        {false, -1, 2, -1},
        {false, 0, -1, -1},
        // Past 32 bits: the low 32 bits of the Integer count (an int argument).
        {false, (int64_t{1} << 32) + 2, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nOff) + "," + std::to_string(c.nLen));
        // A new file for each case starts at position 0. Its 64 bytes exceed the longest read that
        // succeeds, 8, so a short count cannot come from running out of data.
        auto* pFile = new StreamMemoryFile;
        pFile->m_bytes = std::string(64, 'z');
        ODObject* pIn = machine.Stream(u"InputStream", pFile);
        // No case expects -99, so a call that gives no result is noticed.
        int64_t nResult = -99;
        const std::string error = machine.Call(
            u"InputStream", u"read", c.bPointer ? 0 : 1, pIn,
            {c.bPointer ? pWindow : pBuffer, machine.Integer(c.nOff), machine.Integer(c.nLen)},
            &nResult);
        // A refused call must leave the file where it was: the range is checked before the read,
        // not after it.
        if (c.nRead < 0) {
            EXPECT_EQ(error, "IndexOutOfBoundsException: read 引数の指標が範囲外です");
            EXPECT_EQ(pFile->m_nPosition, 0u);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(nResult, c.nRead);
        }
    }
}

// Follows one real file through write, flush and close, comparing the bytes on disk at each stage.
// A memory file would not do, since flush accepts only a buffered file.
TEST(ODStreamClasses, CloseFlushesAndDeletesTheFile) {
    qgx_test::TempDirectory folder;
    const std::string path = folder / "f.bin";
    StreamMachine machine;
    // The stream is made by a script so that it gets the file its constructor opens. The path goes
    // into the script's string literal as it is, so it must not hold a quote or a backslash.
    ODObject* pOut = machine.Context()->EvaluateText(
        SString(("new OutputStream(\"" + path + "\")").c_str()).GetText(), nullptr, nullptr);
    // Stops the test before a null could be kept or used as this.
    ASSERT_NE(pOut, nullptr);
    machine.Keep(pOut);
    // Four different bytes, so that a wrong order would show: writeInt leaves 04 03 02 01, and
    // writeShort keeps the low 16 bits, 0x0304, as 04 03.
    ODObject* pValue = machine.Integer(0x01020304);
    EXPECT_EQ(machine.Call(u"OutputStream", u"writeInt", 0, pOut, {pValue}), "");
    // Buffered until flushed.
    EXPECT_EQ(StreamFileBytes(path).size(), 0u);
    EXPECT_EQ(machine.Call(u"OutputStream", u"flush", 0, pOut), "");
    EXPECT_EQ(StreamFileBytes(path), std::string("\x04\x03\x02\x01", 4));
    // Left without a flush on purpose: the two bytes can reach the file only if close writes them
    // out.
    EXPECT_EQ(machine.Call(u"OutputStream", u"writeShort", 0, pOut, {pValue}), "");
    EXPECT_EQ(machine.Call(u"OutputStream", u"close", 0, pOut), "");
    // close deletes the file object and detaches it, while the script object lives on until the
    // machine releases it. The null is what later calls on the stream go by.
    EXPECT_EQ(odUnwrapNative(pOut), nullptr);
    EXPECT_EQ(StreamFileBytes(path), std::string("\x04\x03\x02\x01\x04\x03", 6));
    // close again, and on a value that is no native object.
    EXPECT_EQ(machine.Call(u"OutputStream", u"close", 0, pOut), "");
    // An Integer as this is an error, whereas a stream closed before is accepted quietly.
    EXPECT_EQ(machine.Call(u"OutputStream", u"close", 0, pValue),
              "Exception: this が OutputStream ではありません");
}
