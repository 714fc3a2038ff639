// "CRC32Context", "MD5DigestContext" and "Randomizer": the script cases,
// the this checks, copies, and the checksums against zlib and OpenSSL over
// random data streamed in random pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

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
#include "common/script_classes/system/od_checksum_classes.h"
#include "common/script_classes/system/script_machine_support.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using ScriptMachineTest::ScriptMachine;
using ScriptMachineTest::TextOf;

namespace {

// A script that fills p (over an ArrayBuffer a of n bytes) with "123456789".
const std::string kChecksumDigits =
    "ArrayBuffer a = new ArrayBuffer(9);\nUint8Pointer p = new Uint8Pointer(a);\n"
    "for (int k = 0; k < 9; k++) p[k] = 49 + k;\n";

// A typed pointer over a new buffer holding the bytes, windowed to
// [nOffset, nOffset + nLength).
ODObject* ChecksumPointer(ODContext* pContext, const std::vector<uint8_t>& bytes, int64_t nOffset,
                          int64_t nLength) {
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(static_cast<int64_t>(bytes.size()));
    // An empty vector may return a null data(), and memcpy must not be handed null even for a
    // length of 0, so an empty input skips the copy.
    if (!bytes.empty()) {
        std::memcpy(pBuffer->GetBytes(0, bytes.size()), bytes.data(), bytes.size());
    }
    // Callers pass -1 as nLength for a window running from nOffset to the end of the buffer: 9
    // bytes with nOffset 4 leave 5 bytes to stream.
    return pContext->NewTypedPointer(pBuffer, 0, nOffset, nLength);
}

// Calls the method with the arguments (taken over); the result (counted) or
// null, and the pending message, cleared.
ODObject* ChecksumCall(ODContext* pContext, ODObject* pThis, const char16_t* pwszName,
                       std::vector<ODObject*> arguments, std::string* pMessage = nullptr) {
    ODObject* pResult = pContext->CallMethod(pThis, pwszName, arguments.data(),
                                             static_cast<int32_t>(arguments.size()), 0, nullptr);
    // One reference per entry is dropped here, whether or not the call raised. A caller that
    // passes the same object to a second call, or reads it afterwards, must AddRef it first.
    for (ODObject* pArgument : arguments) {
        pContext->ReleaseObject(pArgument);
    }
    // The text has to be taken before ClearException below. An empty message means that nothing
    // was raised, which is what the streaming test compares against.
    if (pMessage != nullptr) {
        *pMessage = pContext->GetException() != nullptr ? TextOf(pContext->GetException()) : "";
    }
    // Cleared even when the caller asked for no message, so that a pending exception does not
    // carry over into the next call on the same context.
    pContext->ClearException();
    return pResult;
}

// Reads the integer out of a call's result and drops the result's reference. The -1 remains when
// the result is null; a CRC-32 is handed out as a non-negative number, so a failed call cannot
// pass for a checksum.
int64_t ChecksumInteger(ODContext* pContext, ODObject* pResult) {
    int64_t n = -1;
    if (pResult != nullptr) {
        pResult->GetInteger(n);
    }
    pContext->ReleaseObject(pResult);
    return n;
}

// A missing class is recorded with EXPECT and gives null, because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns one.
ODObject* ChecksumNew(ScriptMachine& machine, const char16_t* pwszClass) {
    ODClass* pClass = machine.VM().FindClass(pwszClass);
    EXPECT_NE(pClass, nullptr);
    return pClass != nullptr ? pClass->NewInstance(machine.Context(), nullptr) : nullptr;
}

}  // namespace

// The nine digits are the bytes 49 to 57, whose CRC-32 is 0xCBF43926, or 3421780262 in decimal.
// Splitting them 4 + 5 with a getCRC32 in between must give the same value, so reading the
// checksum may not finalize the running register. In the error case the final 0 shows that a
// rejected count feeds none of the bytes that were in range, and that null is refused even with a
// count of 0.
TEST(ODChecksumClassesScript, CRC32) {
    RunScriptCases({
        {"getCRC32 after <init> is 0",
         "CRC32Context c = new CRC32Context();\nprint(c.getCRC32());\n", "0\n", ""},
        {"the check value of 123456789 in one call and in two; getCRC32 leaves the register",
         kChecksumDigits +
             "CRC32Context c = new CRC32Context();\nc.stream(p, 9);\n"
             "print(c.getCRC32(), c.getCRC32() == 0xCBF43926);\n"
             "CRC32Context d = new CRC32Context();\nd.stream(p, 4);\nint h = d.getCRC32();\n"
             "d.stream(new Uint8Pointer(a, 4), 5);\nprint(d.getCRC32(), h != d.getCRC32());\n",
         "3421780262 true\n3421780262 true\n", ""},
        {"nBytes 0 changes nothing; nBytes one past the pointer raises and changes nothing",
         kChecksumDigits +
             "CRC32Context c = new CRC32Context();\nc.stream(p, 0);\nprint(c.getCRC32());\n"
             "try { c.stream(p, 10); } catch (Exception e) { print(e); }\n"
             "try { c.stream(p, -1); } catch (Exception e) { print(e); }\n"
             "try { c.stream(null, 0); } catch (Exception e) { print(e); }\n"
             "print(c.getCRC32());\n",
         "0\nstream 引数が無効なポインタ、又は範囲です\nstream 引数が無効なポインタ、又は範囲です\n"
         "stream 引数が無効なポインタ、又は範囲です\n0\n",
         ""},
    });
}

// Each digest is read after flush, which completes it. The two printed bytes are the ends of the
// hex text: 0x25 is 37 and 0x0B is 11. In the error case the closing digest is again that of no
// bytes, so neither the refused getDigest nor the refused stream left anything in the context.
TEST(ODChecksumClassesScript, MD5) {
    RunScriptCases({
        {"the digest of no bytes",
         "MD5DigestContext m = new MD5DigestContext();\nm.flush();\nprint(m.getDigestHex());\n",
         "D41D8CD98F00B204E9800998ECF8427E\n", ""},
        {"the digest of 123456789, as text and as 16 bytes",
         kChecksumDigits +
             "MD5DigestContext m = new MD5DigestContext();\nm.stream(p, 9);\nm.flush();\n"
             "Uint8Pointer d = new Uint8Pointer(16);\nm.getDigest(d);\n"
             "print(m.getDigestHex(), d[0], d[15]);\n",
         "25F9E794323B453885F5181F1B624D0B 37 11\n", ""},
        {"getDigest into 15 bytes raises its error; stream's range error",
         kChecksumDigits +
             "MD5DigestContext m = new MD5DigestContext();\n"
             "try { m.getDigest(new Uint8Pointer(15)); } catch (Exception e) { print(e); }\n"
             "try { m.stream(p, 10); } catch (Exception e) { print(e); }\n"
             "m.flush();\nprint(m.getDigestHex());\n",
         "getDigest 引数が無効なポインタ、又は範囲です\nstream 引数が無効なポインタ、又は範囲です\n"
         "D41D8CD98F00B204E9800998ECF8427E\n",
         ""},
    });
}

// The sequences are compared in lockstep, one draw from each generator per comparison, since an
// extra draw on one side would shift it against the other. The range case uses 6 and 0x40000000 to
// reach both reductions of quickInt, the one for ranges below 0x1000000 and the one from there up.
TEST(ODChecksumClassesScript, Randomizer) {
    RunScriptCases({
        {"initSeed 0, then quickInt 0",
         "Randomizer r = new Randomizer();\nr.initSeed(0);\nprint(r.quickInt(0), r.quickInt(0));\n",
         // 9685387 x 252, then one more step, modulo 2^32.
         "2440717524 2744427879\n", ""},
        {"equal seeds give equal quickInt and quickFloat sequences",
         "Randomizer r = new Randomizer();\nRandomizer s = new Randomizer();\n"
         "r.initSeed(1234);\ns.initSeed(1234);\nboolean same = true;\n"
         "for (int k = 0; k < 100; k++) {\n"
         "  if (r.quickInt(k) != s.quickInt(k)) same = false;\n"
         "  if (r.quickFloat(k * 0.5) != s.quickFloat(k * 0.5)) same = false;\n"
         "}\nprint(same);\n",
         "true\n", ""},
        {"randomize stirs the state: equal seeds part",
         "Randomizer r = new Randomizer();\nRandomizer s = new Randomizer();\n"
         "r.initSeed(99);\ns.initSeed(99);\nint differ = 0;\n"
         "for (int k = 0; k < 20; k++) { if (r.randomize(0) != s.randomize(0)) differ++; }\n"
         "print(differ > 0);\n",
         "true\n", ""},
        {"quickInt 1 is always 0; quickFloat 0.0 is 0; ranges hold",
         "Randomizer r = new Randomizer();\nboolean ok = true;\n"
         "for (int k = 0; k < 200; k++) {\n"
         "  if (r.quickInt(1) != 0) ok = false;\n"
         "  if (r.quickFloat(0.0) != 0.0) ok = false;\n"
         "  int v = r.quickInt(6); if (v < 0 || v >= 6) ok = false;\n"
         "  int w = r.quickInt(0x40000000); if (w < 0 || w >= 0x40000000) ok = false;\n"
         "  float f = r.quickFloat(2.5); if (f < 0 || f >= 2.5) ok = false;\n"
         "  if (r.randomize(10) >= 10) ok = false;\n"
         "}\nprint(ok);\n",
         "true\n", ""},
    });
}

// The generator step and both reductions, checked against the arithmetic
// written out.
TEST(ODChecksumClasses, GeneratorArithmetic) {
    ODRondomizer random(nullptr);
    // One object serves all four seeds, so from the second seed on InitSeed must replace a state
    // already advanced by seven steps, six of QuickInt and one of QuickFloat.
    for (uint32_t nSeed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
        random.InitSeed(nSeed);
        // Unsigned arithmetic wraps modulo 2^32, as the generator needs. Seed 1 gives 1 ^ 9685638
        // = 9685639; seed 0 gives 9685387.
        uint32_t nState = nSeed ^ (nSeed * 251u + 9685387u);
        EXPECT_EQ(random.m_random.m_nState, nState);
        EXPECT_EQ(random.m_random.m_nCounter, 0u);
        // 0xFFFFFF is the last range reduced from the upper 24 bits of the state and 0x1000000 the
        // first reduced from all 32, so the pair pins the boundary.
        for (uint32_t nRange : {0u, 1u, 7u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu}) {
            nState = nState * 251u + 9685387u;
            // Range 0 is picked out first, which also keeps the modulo from dividing by zero. From
            // seed 0 the third state is 1666315656; for range 7 it is shifted to 6509045, and the
            // remainder is 4.
            const uint32_t nExpected =
                nRange == 0 ? nState : (nRange >= 0x1000000 ? nState : nState >> 8) % nRange;
            EXPECT_EQ(random.QuickInt(nRange), nExpected) << nSeed << " " << nRange;
        }
        // QuickFloat also advances the state by one step, but uses the low 24 bits. Dividing by
        // 16777216, which is 2^24, keeps the result below 3.0, and the double arithmetic is exact
        // here, so plain equality is enough.
        nState = nState * 251u + 9685387u;
        EXPECT_EQ(random.QuickFloat(3.0),
                  (static_cast<double>(nState & 0xFFFFFF) * 3.0) / 16777216.0);
    }
}

TEST(ODChecksumClasses, ThisChecksAndCopies) {
    ScriptMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pCRC = ChecksumNew(machine, u"CRC32Context");
    ODObject* pMD5 = ChecksumNew(machine, u"MD5DigestContext");
    ODObject* pRandom = ChecksumNew(machine, u"Randomizer");
    ASSERT_NE(pCRC, nullptr);
    ASSERT_NE(pMD5, nullptr);
    ASSERT_NE(pRandom, nullptr);

    // Each class's methods on an object of another kind.
    struct ThisCase {
        ODObject* pThis;
        const char16_t* pwszClass;
        const char16_t* pwszMethod;
        const char* pszMessage;
    };
    // The three objects are passed around in a ring, so each class meets an object of another one.
    // They are used again below, where pCRC must still yield the checksum of the digits alone.
    const ThisCase cases[] = {
        {pMD5, u"CRC32Context", u"getCRC32", "this が CRC32Context ではありません"},
        {pRandom, u"MD5DigestContext", u"flush", "this が MD5DigestContext ではありません"},
        {pCRC, u"Randomizer", u"<init>", "this が Randomizer ではありません"},
    };
    for (const ThisCase& c : cases) {
        // The method is looked up in the named class and not in that of the object, which is how a
        // foreign this gets as far as the method's own check.
        ODObject* pResult = pContext->CallClassMethod(c.pThis, machine.VM().FindClass(c.pwszClass),
                                                      c.pwszMethod, nullptr, 0, 0, nullptr);
        EXPECT_EQ(pResult, nullptr);
        EXPECT_EQ(TextOf(pContext->GetException()), c.pszMessage);
        pContext->ClearException();
    }

    // A CRC copy keeps the register; an MD5 copy starts over; a copied
    // generator does not repeat the original.
    const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ODObject* pNine = ChecksumPointer(pContext, digits, 0, -1);
    // pNine goes into two calls and ChecksumCall releases it in each, so it needs two references;
    // none is left to release at the end.
    ODObject::AddRef(pNine);
    pContext->ReleaseObject(
        ChecksumCall(pContext, pCRC, u"stream", {pNine, odNewInteger(pContext, 9)}));
    pContext->ReleaseObject(
        ChecksumCall(pContext, pMD5, u"stream", {pNine, odNewInteger(pContext, 9)}));
    ODObject* pCRCCopy = pCRC->Duplicate(pContext);
    EXPECT_EQ(ChecksumInteger(pContext, ChecksumCall(pContext, pCRCCopy, u"getCRC32", {})),
              0xCBF43926);
    // pMD5 has already taken in nine bytes, so the digest of no bytes from its copy shows that
    // they were not carried over.
    ODObject* pMD5Copy = pMD5->Duplicate(pContext);
    pContext->ReleaseObject(ChecksumCall(pContext, pMD5Copy, u"flush", {}));
    ODObject* pHex = ChecksumCall(pContext, pMD5Copy, u"getDigestHex", {});
    EXPECT_EQ(TextOf(pHex), "D41D8CD98F00B204E9800998ECF8427E");
    pContext->ReleaseObject(pHex);

    auto* pOriginal = vslDynamicCast<ODRondomizer>(pRandom);
    ASSERT_NE(pOriginal, nullptr);
    ODObject* pRandomCopy = pRandom->Duplicate(pContext);
    auto* pCopy = vslDynamicCast<ODRondomizer>(pRandomCopy);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pRandomCopy->m_pClass, pRandom->m_pClass);
    // QuickInt(0) returns the state itself, and the step multiplies by an odd number, which maps
    // different states to different states. The count is therefore 0 for generators that parted
    // and 8 for identical ones.
    int nSame = 0;
    for (int i = 0; i < 8; ++i) {
        nSame += pOriginal->QuickInt(0) == pCopy->QuickInt(0) ? 1 : 0;
    }
    EXPECT_LT(nSame, 8);

    for (ODObject* p : {pCRC, pMD5, pRandom, pCRCCopy, pMD5Copy, pRandomCopy}) {
        pContext->ReleaseObject(p);
    }
}

// CRC-32 against zlib's crc32 and MD5 against OpenSSL's EVP_md5, over
// random inputs streamed through windows of random pieces.
TEST(ODChecksumClasses, MatchZlibAndOpenSSL) {
    ScriptMachine machine;
    ODContext* pContext = machine.Context();
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(20261215);
    for (int nRound = 0; nRound < 40; ++nRound) {
        // The first 20 rounds stay at 300 bytes or less, the later ones go up to 70000. Size 0 can
        // be drawn too: the loop below is then skipped and the checksums of no data are compared.
        std::uniform_int_distribution<int> size(0, nRound < 20 ? 300 : 70000);
        std::vector<uint8_t> bytes(static_cast<size_t>(size(random)));
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        ODObject* pCRC = ChecksumNew(machine, u"CRC32Context");
        ODObject* pMD5 = ChecksumNew(machine, u"MD5DigestContext");
        size_t nDone = 0;
        while (nDone < bytes.size()) {
            std::uniform_int_distribution<size_t> piece(0, bytes.size() - nDone);
            // A piece may be 0 bytes long, which exercises an empty stream call in the middle of
            // the data; the loop then simply draws again for the same position.
            const size_t n = piece(random);
            // The window starts at the piece; nBytes may be less than it.
            ODObject* pWindow = ChecksumPointer(pContext, bytes, static_cast<int64_t>(nDone), -1);
            // The same window feeds both checksums, and each call drops one reference.
            ODObject::AddRef(pWindow);
            std::string message;
            pContext->ReleaseObject(ChecksumCall(pContext, pCRC, u"stream",
                                                 {pWindow, odNewInteger(pContext, n)}, &message));
            EXPECT_EQ(message, "");
            pContext->ReleaseObject(ChecksumCall(pContext, pMD5, u"stream",
                                                 {pWindow, odNewInteger(pContext, n)}, &message));
            EXPECT_EQ(message, "");
            nDone += n;
        }
        // The inner call with Z_NULL is zlib's way of asking for its starting value. The whole
        // input goes through in one call, while the script object received it in pieces.
        const uLong nZlib =
            crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size()));
        EXPECT_EQ(ChecksumInteger(pContext, ChecksumCall(pContext, pCRC, u"getCRC32", {})),
                  static_cast<int64_t>(nZlib))
            << bytes.size();

        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int nExpected = 0;
        EVP_Digest(bytes.data(), bytes.size(), expected, &nExpected, EVP_md5(), nullptr);
        ASSERT_EQ(nExpected, 16u);
        pContext->ReleaseObject(ChecksumCall(pContext, pMD5, u"flush", {}));
        ODObject* pDigest = ChecksumPointer(pContext, std::vector<uint8_t>(16), 0, -1);
        // The extra reference keeps the pointer past the call that releases its argument, since
        // the digest is read from its window below.
        ODObject::AddRef(pDigest);
        pContext->ReleaseObject(ChecksumCall(pContext, pMD5, u"getDigest", {pDigest}));
        auto* pPointer = vslDynamicCast<ODTypedArrayPointer>(pDigest);
        ASSERT_NE(pPointer, nullptr);
        EXPECT_EQ(std::memcmp(pPointer->GetWindowBytes(0, 16), expected, 16), 0) << bytes.size();
        pContext->ReleaseObject(pDigest);
        pContext->ReleaseObject(pCRC);
        pContext->ReleaseObject(pMD5);
    }
}
