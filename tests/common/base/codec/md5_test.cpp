/*
 * Checks the MD5 context against fixed digests and against OpenSSL. Input passes through
 * Initialize, any number of Update calls and Finish, in that order; only then is the digest read
 * and turned into uppercase UTF-16 hex, the form in which results are compared. Random data comes
 * from fixed seeds, so a failure repeats on the next run.
 */
#include "common/base/codec/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/base/codec/codec_test_support.h"
#include "common/system/s_string.h"

using namespace codec_test;
using MirelCL::MD5Context;

namespace {

// The context must already be finished. The buffer holds 32 digits and the terminator that the
// string constructor stops at.
std::u16string HexOf(const MD5Context& ctx) {
    uint8_t digest[16];
    ctx.GetDigest(digest);
    char16_t hex[33];
    MD5Context::FormatDigestHex(digest, hex);
    return std::u16string(hex);
}

std::u16string Md5Hex(const void* p, size_t n) {
    MD5Context ctx;
    ctx.Initialize();
    ctx.Update(p, uint32_t(n));
    ctx.Finish();
    return HexOf(ctx);
}

// Formats with the same FormatDigestHex as HexOf, so a mistake in the formatter would cancel out
// here; the literal digests in the other tests are what pin the formatting.
std::u16string OpenSslHex(const void* p, size_t n) {
    unsigned char digest[16];
    unsigned int nLength = 0;
    EVP_Digest(p, n, digest, &nLength, EVP_md5(), nullptr);
    char16_t hex[33];
    MD5Context::FormatDigestHex(digest, hex);
    return std::u16string(hex);
}

}  // namespace

TEST(MD5Context, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char16_t* hex;
    };
    const Case cases[] = {
        {"", u"D41D8CD98F00B204E9800998ECF8427E"},
        {"a", u"0CC175B9C0F1B6A831C399E269772661"},
        {"abc", u"900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", u"F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", u"C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         u"D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         u"57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5Hex(c.text, std::strlen(c.text)), c.hex) << c.text;
    }
    EXPECT_STREQ(MD5Context::m_RuntimeClass.m_pszClassName, "MirelCL::MD5Context");
}

TEST(MD5Context, MatchesOpenSslAroundBlockBoundariesAndOnLongData) {
    Bytes data = RandomBytes(200000, 5);
    // MD5 appends one byte and an 8-byte length to fill 64-byte blocks: 55 bytes still fit one
    // block (55 + 1 + 8 = 64), 56 need a second. Lengths to 200 cross that edge at 55, 119 and
    // 183.
    for (size_t n = 0; n <= 200; ++n) {
        ASSERT_EQ(Md5Hex(data.data(), n), OpenSslHex(data.data(), n)) << n;
    }
    for (size_t n : {1000, 4095, 4096, 65537, 200000}) {
        ASSERT_EQ(Md5Hex(data.data(), n), OpenSslHex(data.data(), n)) << n;
    }
}

TEST(MD5Context, SplitUpdatesGiveTheSameDigest) {
    Bytes data = RandomBytes(1000, 6);
    std::u16string whole = Md5Hex(data.data(), data.size());
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        MD5Context ctx;
        ctx.Initialize();
        size_t i = 0;
        while (i < data.size()) {
            // Pieces of 0 to 129 bytes include empty updates and ones longer than two blocks.
            size_t n = rng() % 130;
            if (n > data.size() - i) {
                n = data.size() - i;
            }
            ctx.Update(data.data() + i, uint32_t(n));
            i += n;
        }
        ctx.Finish();
        ASSERT_EQ(HexOf(ctx), whole);
    }
}

TEST(MD5Context, InitializeStartsOver) {
    MD5Context ctx;
    ctx.Initialize();
    ctx.Update("junk", 4);
    ctx.Initialize();
    ctx.Update("abc", 3);
    ctx.Finish();
    EXPECT_EQ(HexOf(ctx), u"900150983CD24FB0D6963F7D28E17F72");
    // The length counts 3, not 7, so Initialize drops the earlier bytes, and Finish leaves its
    // padding uncounted.
    EXPECT_EQ(ctx.m_nLength, 3u);
}

TEST(MD5Context, DigestHexFillsASystemString) {
    MD5Context ctx;
    ctx.Initialize();
    ctx.Finish();
    uint8_t digest[16];
    ctx.GetDigest(digest);
    // At 42 characters this is longer than the 32 digits, so the length has to shrink.
    SSystem::SString str(u"previous text that is longer than a digest");
    str.GetAnsiString();
    const char16_t* pText = MD5Context::GetDigestHex(digest, str);
    EXPECT_EQ(pText, str.GetText());
    EXPECT_EQ(std::u16string(pText), u"D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(str.GetLength(), 32u);
    EXPECT_GE(str.GetCapacity(), 33u);

    SSystem::SString empty;
    MD5Context::GetDigestHex(digest, empty);
    EXPECT_EQ(empty, u"D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(empty.GetLength(), 32u);
}
