// The cipher stream classes: the script cases over files, the round trips of
// random data through an in-memory pipe with the keying order of each
// cipher, the this and constructor checks, and the wrapped stream kept
// alive by the cipher object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/script_machine_support.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using ScriptMachineTest::MemoryPipe;
using ScriptMachineTest::ScriptMachine;
using ScriptMachineTest::TextOf;

namespace {

// A global Uint8Pointer over a new buffer of the bytes; the buffer's address.
uint8_t* CipherDefineBytes(ScriptMachine& machine, const char16_t* pwszName,
                           const std::vector<uint8_t>& bytes) {
    ODContext* pContext = machine.Context();
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(static_cast<int64_t>(bytes.size()));
    // Null for an empty vector, so the caller must not read through the result in that case.
    // Otherwise it is the address inside the buffer, through which bytes written by a script can
    // be read after the run.
    uint8_t* pData = bytes.empty() ? nullptr : pBuffer->GetBytes(0, bytes.size());
    if (pData != nullptr) {
        std::memcpy(pData, bytes.data(), bytes.size());
    }
    // The script reaches the bytes through this global. The returned address is meant for use
    // while the machine that holds the global exists.
    machine.Define(pwszName, pContext->NewTypedPointer(pBuffer, 0, 0, -1));
    return pData;
}

// How the engine streams pad: the 32-bit cipher rounds the last partial
// 32-byte block up to whole words with zeros, RSA96 fills the last 11-byte
// block with 0xFF.
std::vector<uint8_t> CipherPadded(const std::vector<uint8_t>& bytes, bool bRSA) {
    std::vector<uint8_t> padded = bytes;
    if (bRSA) {
        // A length that is already a multiple of 11, 0 included, gets no padding: 5 bytes become
        // 11, 11 stay 11, and 500 become 506.
        while (padded.size() % 11 != 0) {
            padded.push_back(0xFF);
        }
    } else {
        // What counts is the remainder inside the last 32-byte block. With 33 bytes one byte is
        // left over, three zeros are added and the total is 36; 500 bytes leave 20, already whole
        // words, and stay as they are.
        while ((padded.size() % 32) % 4 != 0) {
            padded.push_back(0);
        }
    }
    return padded;
}

// The writer makes the key here and the reader receives it, each after its own initialize. Pieces
// are 1 to 200 bytes long and cut to what remains, so the loop advances on each pass. flushData
// must come before the reading, or the last partial block would be missing from the pipe. The
// emitted line holds the count read and then one further read, which should find the end.
const char* const kCipher32RoundTrip =
    "Encrypt32OutputStream e = new Encrypt32OutputStream(dst);\n"
    "e.initialize(password);\nint key = e.generateKey();\n"
    "int k = 0;\nwhile (k < data.length()) {\n"
    "  int n = pieces.quickInt(200) + 1; if (n > data.length() - k) n = data.length() - k;\n"
    "  e.write(new Uint8Pointer(data.getBuffer(), k), 0, n); k += n;\n}\n"
    "e.flushData();\n"
    "Decrypt32InputStream d = new Decrypt32InputStream(src);\n"
    "d.initialize(readPassword);\nd.setDecryptKey(key);\n"
    "emit(d.read(back, 0, back.length()), d.read());\n";

// The keying runs the other way round: the reader makes the key and the writer takes it through
// setPublicKey. The reader therefore has to be created and initialized first, although it reads
// last. The writing loop and the emitted line match those of the 32-bit script.
const char* const kCipherRSA96RoundTrip =
    "DecryptRSA96InputStream d = new DecryptRSA96InputStream(src);\n"
    "d.initialize(readPassword);\nUint8Pointer key = d.generateKey();\n"
    "EncryptRSA96OutputStream e = new EncryptRSA96OutputStream(dst);\n"
    "e.initialize(password);\ne.setPublicKey(key);\n"
    "int k = 0;\nwhile (k < data.length()) {\n"
    "  int n = pieces.quickInt(200) + 1; if (n > data.length() - k) n = data.length() - k;\n"
    "  e.write(new Uint8Pointer(data.getBuffer(), k), 0, n); k += n;\n}\n"
    "e.flushData();\n"
    "emit(d.read(back, 0, back.length()), d.read());\n";

// Runs one round trip of the bytes; the bytes read back (as many as the
// reader gave).
std::vector<uint8_t> CipherRoundTrip(const std::vector<uint8_t>& bytes, bool bRSA,
                                     const char16_t* pwszPassword, const char16_t* pwszReadPassword,
                                     uint32_t nSeed) {
    ScriptMachine machine;
    MemoryPipe pipe;
    // Writer and reader share one pipe, so the reader sees exactly the bytes that the cipher put
    // out.
    machine.DefinePipeWriter(u"dst", &pipe);
    machine.DefinePipeReader(u"src", &pipe);
    CipherDefineBytes(machine, u"data", bytes);
    // The 64 spare bytes exceed the longest padding, 10 bytes for RSA96, so one read can fetch
    // everything, and a reader that returns too much shows up in the count instead of being cut
    // off.
    const size_t nRoom = bytes.size() + 64;
    const uint8_t* pBack = CipherDefineBytes(machine, u"back", std::vector<uint8_t>(nRoom));
    ODContext* pContext = machine.Context();
    machine.Define(u"password", pContext->NewString(SSystem::SString(pwszPassword)));
    machine.Define(u"readPassword", pContext->NewString(SSystem::SString(pwszReadPassword)));
    // The scripts expect a generator named pieces, defined here in front of them. Its seed fixes
    // how the data is split into writes.
    EXPECT_EQ(machine.Run("Randomizer pieces = new Randomizer();\npieces.initSeed(" +
                          std::to_string(nSeed) + ");\n" +
                          (bRSA ? kCipherRSA96RoundTrip : kCipher32RoundTrip)),
              "");
    const std::vector<std::string> lines = machine.Lines();
    // Anything but exactly one line means that the script did not get as far as its single emit;
    // returning here also protects the access to lines[0].
    if (lines.size() != 1) {
        ADD_FAILURE() << "no result line";
        return {};
    }
    // stoi stops at the space, so a line "506 -1" gives 506. The second number is checked next: -1
    // shows that nothing follows the bytes already read.
    const int nRead = std::stoi(lines[0]);
    EXPECT_NE(lines[0].find(" -1"), std::string::npos) << lines[0];
    // With no data the first read may report 0 or -1. Both mean an empty result, and a negative
    // count must not reach the pointer arithmetic below.
    if (nRead <= 0) {
        return {};
    }
    // Copied out, because the buffer behind pBack belongs to the machine, which ends with this
    // function.
    return std::vector<uint8_t>(pBack, pBack + nRead);
}

}  // namespace

// Output is held back until a 32-byte block is full or flushData is called, which explains the
// sizes: 5 bytes show 0 and then 8, and 64 bytes are two whole blocks that leave later flushes
// nothing to write. In the last case 40 bytes are one block and two words, with no padding. The
// inner OutputStream there has no variable of its own, and setting e to null lets go of it before
// the length is read.
TEST(ODCipherStreamClassesScript, Cipher32) {
    RunScriptCases({
        {"5 pending bytes flush as 8 and decrypt to the 5 bytes and three zeros",
         "OutputStream f = new OutputStream(\"$T/e\");\n"
         "Encrypt32OutputStream e = new Encrypt32OutputStream(f);\ne.initialize(\"pass\");\n"
         "int key = e.generateKey();\nfor (int k = 1; k <= 5; k++) e.write(k);\n"
         "print(new File(\"$T/e\").length());\ne.flushData();\nf.close();\n"
         "print(new File(\"$T/e\").length());\n"
         "Decrypt32InputStream d = new Decrypt32InputStream(new InputStream(\"$T/e\"));\n"
         "d.initialize(\"pass\");\nd.setDecryptKey(key);\n"
         "print(d.read(), d.read(), d.read(), d.read(), d.read(), d.read(), d.read(), d.read(),"
         " d.read());\n",
         "0\n8\n1 2 3 4 5 0 0 0 -1\n", ""},
        {"flushData with nothing pending writes nothing, also after whole blocks",
         "OutputStream f = new OutputStream(\"$T/e\");\n"
         "Encrypt32OutputStream e = new Encrypt32OutputStream(f);\ne.initialize(\"pass\");\n"
         "e.generateKey();\ne.flushData();\nf.flush();\nprint(new File(\"$T/e\").length());\n"
         "for (int k = 0; k < 64; k++) e.write(k);\ne.flushData();\ne.flushData();\nf.close();\n"
         "print(new File(\"$T/e\").length());\n",
         "0\n64\n", ""},
        {"typed values and texts through the ciphers; a wrong password reads other bytes",
         "OutputStream f = new OutputStream(\"$T/e\");\n"
         "Encrypt32OutputStream e = new Encrypt32OutputStream(f);\ne.initialize(\"secret\");\n"
         "int key = e.generateKey();\ne.writeInt(-7);\ne.writeUTF(\"cipher text\");\n"
         "e.writeDouble(0.25);\ne.flushData();\nf.close();\n"
         "Decrypt32InputStream d = new Decrypt32InputStream(new InputStream(\"$T/e\"));\n"
         "d.initialize(\"secret\");\nd.setDecryptKey(key);\n"
         "print(d.readInt(), d.readUTF(), d.readDouble());\n"
         "Decrypt32InputStream w = new Decrypt32InputStream(new InputStream(\"$T/e\"));\n"
         "w.initialize(\"Secret\");\nw.setDecryptKey(key);\nprint(w.readInt() != -7);\n",
         "-7 cipher text 0.25\ntrue\n", ""},
        {"the methods that need a file raise their this errors on a cipher stream",
         "OutputStream f = new OutputStream(\"$T/e\");\n"
         "Encrypt32OutputStream e = new Encrypt32OutputStream(f);\n"
         "try { e.flush(); } catch (Exception x) { print(x); }\nf.close();\n"
         "Decrypt32InputStream d = new Decrypt32InputStream(new InputStream(\"$T/e\"));\n"
         "try { d.skip(1); } catch (Exception x) { print(x); }\n"
         "try { d.mark(1); } catch (Exception x) { print(x); }\n"
         "try { d.readLine(); } catch (Exception x) { print(x); }\n"
         "print(d.available());\n",
         "this が OutputStream ではありません\nthis が InputStream ではありません\n"
         "this が InputStream ではありません\nthis が InputStream ではありません\n0\n",
         ""},
        {"no stream to wrap: writes fail, flushData writes nothing, reads give nothing",
         "Encrypt32OutputStream e = new Encrypt32OutputStream(null);\ne.initialize(\"p\");\n"
         "try { e.write(1); } catch (IOException x) { print(x); }\ne.flushData();\n"
         "Decrypt32InputStream d = new Decrypt32InputStream(null);\n"
         "print(d.read());\n",
         "write に失敗しました\n-1\n", ""},
        {"the wrapped stream lives as long as the cipher object",
         "Encrypt32OutputStream e = new Encrypt32OutputStream(new OutputStream(\"$T/e\"));\n"
         "e.initialize(\"p\");\nfor (int k = 0; k < 40; k++) e.write(k);\ne.flushData();\n"
         "e = null;\nprint(new File(\"$T/e\").length());\n",
         "40\n", ""},
    });
}

// A block takes 11 bytes of data and goes out as 12, so 5 bytes show a file length of 0 before
// flushData and 12 after it. Keys are 12 bytes: setPublicKey refuses 11 and accepts 13, so a
// longer buffer is allowed. In the first case, changing one key must not alter the other, which
// shows that the two do not share a buffer.
TEST(ODCipherStreamClassesScript, RSA96) {
    RunScriptCases({
        {"generateKey gives a new 12-byte buffer each time",
         "DecryptRSA96InputStream d = new DecryptRSA96InputStream(null);\nd.initialize(\"p\");\n"
         "Uint8Pointer a = d.generateKey();\nUint8Pointer b = d.generateKey();\n"
         "int b0 = b[0];\na[0] = a[0] + 1;\nprint(a.length(), b.length(), b[0] == b0);\n",
         "12 12 true\n", ""},
        {"generateKey before initialize has no exponent: an error, not an endless search",
         "DecryptRSA96InputStream d = new DecryptRSA96InputStream(null);\n"
         "try { d.generateKey(); } catch (Exception x) { print(x); }\n"
         "d.initialize(\"\");\nprint(d.generateKey().length());\n",
         "DecryptRSA96InputStream.generateKey の前に initialize が呼ばれていません\n12\n", ""},
        {"setPublicKey with 11 bytes raises its error",
         "EncryptRSA96OutputStream e = new EncryptRSA96OutputStream(null);\n"
         "try { e.setPublicKey(new Uint8Pointer(11)); } catch (Exception x) { print(x); }\n"
         "try { e.setPublicKey(null); } catch (Exception x) { print(x); }\n"
         "e.setPublicKey(new Uint8Pointer(13));\nprint(\"ok\");\n",
         "EncryptRSA96OutputStream.setPublicKey の引数が不正です\n"
         "EncryptRSA96OutputStream.setPublicKey の引数が不正です\nok\n",
         ""},
        {"flushData without a stream writes nothing and raises nothing",
         "EncryptRSA96OutputStream e = new EncryptRSA96OutputStream(null);\ne.initialize(\"p\");\n"
         "e.flushData();\nprint(\"ok\");\n",
         "ok\n", ""},
        {"a cipher over a file: 5 bytes go out as one 12-byte block",
         "DecryptRSA96InputStream d = new DecryptRSA96InputStream(null);\nd.initialize(\"p\");\n"
         "Uint8Pointer k = d.generateKey();\nOutputStream f = new OutputStream(\"$T/r\");\n"
         "EncryptRSA96OutputStream e = new EncryptRSA96OutputStream(f);\ne.initialize(\"p\");\n"
         "e.setPublicKey(k);\nfor (int i = 0; i < 5; i++) e.write(i);\n"
         "print(new File(\"$T/r\").length());\ne.flushData();\nf.close();\n"
         "print(new File(\"$T/r\").length());\n",
         "0\n12\n", ""},
    });
}

// Random data of random lengths, written in random pieces, round-trips
// through both ciphers with the keying order of each; a wrong password gives
// other bytes and no error.
TEST(ODCipherStreamClasses, RoundTripsThroughMemory) {
    std::mt19937 random(1215);
    for (bool bRSA : {false, true}) {
        for (int nRound = 0; nRound < 12; ++nRound) {
            SCOPED_TRACE(std::string(bRSA ? "RSA96 " : "32-bit ") + std::to_string(nRound));
            // Up to 40 bytes in the first six rounds keeps the lengths around the 11-byte and
            // 32-byte block edges; the later rounds run over many blocks. An empty input is
            // possible as well.
            std::uniform_int_distribution<size_t> size(0, nRound < 6 ? 40 : 3000);
            std::vector<uint8_t> bytes(size(random));
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(random());
            }
            const std::vector<uint8_t> back =
                CipherRoundTrip(bytes, bRSA, u"パスワード", u"パスワード", random());
            // Comparing whole vectors checks the length too, so the padding has to match exactly
            // in both size and value.
            EXPECT_EQ(back, CipherPadded(bytes, bRSA)) << bytes.size();
        }
        // 500 bytes are long enough that a wrong password cannot plausibly reproduce the text by
        // chance.
        std::vector<uint8_t> bytes(500);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        // CipherRoundTrip itself expects the script to end without an exception and the stream to
        // end with -1, so a wrong password has to pass those checks as well and differ only in the
        // bytes.
        const std::vector<uint8_t> wrong = CipherRoundTrip(bytes, bRSA, u"right", u"wrong", 7);
        EXPECT_NE(wrong, CipherPadded(bytes, bRSA));
    }
}

// Data before initialize is processed with a defined (zero) key: two
// unkeyed writers give the same bytes.
TEST(ODCipherStreamClasses, UnkeyedWritersAgree) {
    std::vector<std::vector<uint8_t>> outputs;
    // Each pass has its own machine and pipe, so the two writers share no state, and key material
    // left undefined could show as a difference between the outputs.
    for (int i = 0; i < 2; ++i) {
        ScriptMachine machine;
        MemoryPipe pipe;
        machine.DefinePipeWriter(u"dst", &pipe);
        EXPECT_EQ(machine.Run("Encrypt32OutputStream e = new Encrypt32OutputStream(dst);\n"
                              "for (int k = 0; k < 70; k++) e.write(k * 3);\ne.flushData();\n"),
                  "");
        // Kept as a copy, since the pipe is gone at the end of the pass.
        outputs.push_back(pipe.bytes);
    }
    // 70 bytes are two whole blocks and 6 bytes, which are padded to 8: 64 + 8 = 72.
    EXPECT_EQ(outputs[0].size(), 72u);
    EXPECT_EQ(outputs[0], outputs[1]);
}

// The wrapped stream's script object is kept by the cipher object: the
// stream objects made for the constructors have no other reference, and the
// engine streams still write to and read from them.
TEST(ODCipherStreamClasses, WrappedStreamKeptAlive) {
    ScriptMachine machine;
    MemoryPipe pipe;
    // The callback captures nothing and gets the pipe through pUser, so both functions work on the
    // same pipe. A new stream object is made on each call.
    machine.DefineFunction(
        u"newWriter",
        [](ODContext* pContext, void* pUser, ODObject*, ODObject**, int32_t) -> ODObject* {
            return odNewNativeObject(
                pContext, u"OutputStream",
                new ScriptMachineTest::PipeWriter(static_cast<MemoryPipe*>(pUser)), true);
        },
        &pipe);
    machine.DefineFunction(
        u"newReader",
        [](ODContext* pContext, void* pUser, ODObject*, ODObject**, int32_t) -> ODObject* {
            return odNewNativeObject(
                pContext, u"InputStream",
                new ScriptMachineTest::PipeReader(static_cast<MemoryPipe*>(pUser)), true);
        },
        &pipe);
    // The results of newWriter and newReader go straight into the constructors, so no script
    // variable holds them while the later statements write and read.
    EXPECT_EQ(
        machine.Run("Encrypt32OutputStream e = new Encrypt32OutputStream(newWriter());\n"
                    "Decrypt32InputStream d = new Decrypt32InputStream(newReader());\n"
                    "e.initialize(\"p\");\nint key = e.generateKey();\n"
                    "for (int k = 0; k < 9; k++) e.write(k + 1);\ne.flushData();\n"
                    "d.initialize(\"p\");\nd.setDecryptKey(key);\nemit(d.read(), d.read());\n"),
        "");
    // Nine bytes are padded to three words, hence 12. The reader then returns the first two values
    // written, 1 and 2.
    EXPECT_EQ(pipe.bytes.size(), 12u);
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"1 2"});
}

// The this checks of the four classes, and the constructors' own texts.
TEST(ODCipherStreamClasses, ThisAndConstructorChecks) {
    ScriptMachine machine;
    ODContext* pContext = machine.Context();
    // The order matters: the checks below rely on output classes at indexes 0 and 2 and input
    // classes at 1 and 3, and methods runs parallel to this array.
    const char16_t* const classes[] = {u"Encrypt32OutputStream", u"Decrypt32InputStream",
                                       u"EncryptRSA96OutputStream", u"DecryptRSA96InputStream"};
    // Their bases, by name.
    EXPECT_EQ(machine.VM().FindClass(classes[0])->m_pBaseClass,
              machine.VM().FindClass(u"OutputStream"));
    EXPECT_EQ(machine.VM().FindClass(classes[1])->m_pBaseClass,
              machine.VM().FindClass(u"InputStream"));
    EXPECT_EQ(machine.VM().FindClass(classes[2])->m_pBaseClass,
              machine.VM().FindClass(u"OutputStream"));
    EXPECT_EQ(machine.VM().FindClass(classes[3])->m_pBaseClass,
              machine.VM().FindClass(u"InputStream"));

    // A string is a valid script object but not a native one, so it gets past the call itself and
    // fails in the constructor's own check.
    ODObject* pNotNative = pContext->NewString(SSystem::SString(u"x"));
    const char16_t* const methods[] = {u"initialize", u"initialize", u"initialize", u"initialize"};
    for (int i = 0; i < 4; ++i) {
        ODClass* pClass = machine.VM().FindClass(classes[i]);
        ASSERT_NE(pClass, nullptr);
        const std::string name = ScriptMachineTest::Narrow(SSystem::SString(classes[i]));
        // The only argument is null. The messages expected below are about this, so the check of
        // this has to come before any complaint about the argument.
        ODObject* arguments[1] = {nullptr};
        // A method on an empty object of the class (the prototype).
        pContext->ReleaseObject(pContext->CallClassMethod(pClass->m_pPrototype, pClass, methods[i],
                                                          arguments, 1, 0, nullptr));
        // Methods and constructors word the error differently: a method names just the class,
        // while the constructor's text below starts with the class name and <init>.
        EXPECT_EQ(TextOf(pContext->GetException()), "this が " + name + " ではありません");
        pContext->ClearException();
        // The constructor on an object that is no native object.
        pContext->ReleaseObject(
            pContext->CallClassMethod(pNotNative, pClass, u"<init>", arguments, 1, 0, nullptr));
        EXPECT_EQ(TextOf(pContext->GetException()),
                  name + ".<init> の this が " + name + " ではありません");
        // Without this, the exception from the constructor would still be pending when the next
        // class is tried.
        pContext->ClearException();
    }
    // The one string served all four classes, so it is released once, after the loop.
    pContext->ReleaseObject(pNotNative);
}
