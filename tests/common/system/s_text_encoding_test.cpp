/*
 * Checks the text conversions: names and detection of encodings, encoding and decoding, Base64,
 * hexadecimal, backslash escapes and CSV quotes. Small helpers turn the library's strings and
 * arrays into standard containers, so that whole results, zeros included, can be compared and
 * printed. Tables of examples pin the exact bytes and return codes first. Base64 is then compared
 * between its vector and plain paths, switched through the process-wide processor word that the
 * fixture saves and restores. Last, Base64 and hexadecimal are compared with command-line tools
 * working on files in a temporary directory, and skipped where a tool is not installed.
 */
#include "common/system/s_text_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/kernels/vsl_processor.h"

namespace {

using SSystem::SArray;
using SSystem::SString;

// Uses the stored length instead of looking for a terminator, so zero units inside a text take
// part in the comparison.
std::u16string EncodingU(const SString& str) {
    return std::u16string(str.GetText(), str.GetLength());
}

std::vector<uint8_t> V(const SArray<uint8_t>& bytes) {
    return std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + bytes.GetLength());
}

// The length is passed by hand because many samples contain zero bytes, at which strlen would
// stop.
std::vector<uint8_t> B(const char* p, size_t n) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(p),
                                reinterpret_cast<const uint8_t*>(p) + n);
}

// Widens each char by itself, which is right only for ASCII, such as the output of the tools. A
// char above 0x7F could be sign-extended.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

TEST(TextEncodingTest, Names) {
    using SSystem::vslFindEncodingName;
    EXPECT_EQ(vslFindEncodingName(u"UTF-8"), 1);
    EXPECT_EQ(vslFindEncodingName(u"Shift_JIS"), 0);
    EXPECT_EQ(vslFindEncodingName(u"ISO-2022-JP"), 2);
    EXPECT_EQ(vslFindEncodingName(u"euc-jp"), 3);
    EXPECT_EQ(vslFindEncodingName(u"utf-16"), 4);
    // The hyphen is part of the name, so this common spelling is not found.
    EXPECT_EQ(vslFindEncodingName(u"utf8"), -1);
    EXPECT_EQ(vslFindEncodingName(nullptr), -1);
    // A null entry ends the table after its five names, so a loop over it can stop without a
    // count.
    EXPECT_EQ(SSystem::g_encodingNames[5], nullptr);
    EXPECT_EQ(std::u16string(SSystem::g_encodingNames[3]), u"euc-jp");
}

TEST(TextEncodingTest, Detection) {
    struct Case {
        std::vector<uint8_t> bytes;
        int encoding;
    };
    // Some literals are split after a hexadecimal escape because such an escape swallows all
    // hexadecimal digits that follow: "\xfe" directly followed by "A" would be read as one
    // oversized escape.
    const Case cases[] = {
        {B("plain ascii", 11), 1},
        {B("a\x1b$Bxx\x1b(B", 10), 2},
        {B("\xff\xfe"
           "A\0",
           4),
         4},
        {B("\xef\xbb\xbf"
           "A",
           4),
         1},
        // Shift-JIS: 0x82 0xA0 (hiragana) kills EUC-JP and UTF-8.
        {B("\x82\xa0\x82\xa2", 4), 0},
        // EUC-JP: pairs of bytes from 0xA1.
        {B("\xa4\xa2"
           "a",
           3),
         3},
        // Pairs that UTF-8 cannot refute leave all three: UTF-8.
        {B("\xa4\xa2\xa4\xa4", 4), 1},
        // A four-byte UTF-8 sequence: 0xF0 is no Shift-JIS lead.
        {B("\xf0\x9f\x98\x80", 4), 1},
        // UTF-8 kana are also well-formed Shift-JIS pairs; Shift-JIS wins.
        {B("\xe3\x81\x82\xe3\x81\x84", 6), 0},
        // An escape that is not ESC $ B leaves plain ASCII.
        {B("\x1b(Jabc", 6), 1},
        // Nothing fits: 0xFD is no Shift-JIS byte, and the ASCII byte after it
        // ends both an EUC-JP pair and a UTF-8 sequence too early.
        {B("\xfd"
           "a",
           2),
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SSystem::vslDetectEncoding(c.bytes.data(), static_cast<int>(c.bytes.size())),
                  c.encoding)
            << &c - cases;
    }
    // Empty input counts as plain text and gives 1, while a null pointer gives -1 even when a
    // length comes with it.
    EXPECT_EQ(SSystem::vslDetectEncoding(reinterpret_cast<const uint8_t*>(""), 0), 1);
    EXPECT_EQ(SSystem::vslDetectEncoding(nullptr, 5), -1);
    // Length -1 stops at the first zero byte.
    EXPECT_EQ(SSystem::vslDetectEncoding(reinterpret_cast<const uint8_t*>("ab\0\xff"), -1), 1);
}

TEST(TextEncodingTest, UTF16) {
    SArray<uint8_t> bytes;
    // Two bytes of byte order mark and two units of two bytes make 6. The low byte comes first, so
    // U+3042 is written as 42 30.
    EXPECT_EQ(SSystem::vslEncodeText(bytes, SSystem::encodingUTF16, u"A\u3042"), 6u);
    EXPECT_EQ(V(bytes), B("\xff\xfe"
                          "A\0\x42\x30",
                          6));
    SString str;
    // The return value counts units without the mark: of the four bytes, two are the mark and two
    // make the single unit "A".
    EXPECT_EQ(SSystem::vslDecodeText(str, 4,
                                     reinterpret_cast<const uint8_t*>("\xff\xfe"
                                                                      "A\0"),
                                     4),
              1u);
    EXPECT_EQ(EncodingU(str), u"A");
    // No mark, odd last byte ignored.
    SSystem::vslDecodeText(str, 4, reinterpret_cast<const uint8_t*>("B\0C\0D"), 5);
    EXPECT_EQ(EncodingU(str), u"BC");
    // A single byte makes no whole unit, so the text becomes empty and the former "BC" is gone.
    SSystem::vslDecodeText(str, 4, reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(EncodingU(str), u"");
}

TEST(TextEncodingTest, NullAndPlainText) {
    SArray<uint8_t> bytes;
    EXPECT_EQ(SSystem::vslEncodeText(bytes, 1, u"abc"), 3u);
    // A null text empties the array, which still held three bytes from the call before.
    EXPECT_EQ(SSystem::vslEncodeText(bytes, 1, nullptr), 0u);
    EXPECT_EQ(bytes.GetLength(), 0u);
    // The values -1 and 7 name no encoding, yet plain ASCII passes through them unchanged. 4 is
    // left out because UTF-16 needs two bytes for each unit.
    for (int encoding : {-1, 0, 1, 2, 3, 7}) {
        // The explicit length takes only "plain" from the longer text.
        EXPECT_EQ(SSystem::vslEncodeText(bytes, encoding, u"plain text", 5), 5u);
        EXPECT_EQ(V(bytes), B("plain", 5));
        SString str;
        EXPECT_EQ(
            SSystem::vslDecodeText(str, encoding, reinterpret_cast<const uint8_t*>("plain"), -1),
            5u);
        EXPECT_EQ(EncodingU(str), u"plain");
    }
    // The string starts with old content so that the test can see it cleared by a null input.
    SString str(u"old");
    EXPECT_EQ(SSystem::vslDecodeText(str, 1, nullptr, 3), 0u);
    EXPECT_EQ(str.GetLength(), 0u);
    // The UTF-8 byte order mark EF BB BF is dropped and does not become a character of the text.
    SSystem::vslDecodeText(str, 1,
                           reinterpret_cast<const uint8_t*>("\xef\xbb\xbf"
                                                            "A"),
                           4);
    EXPECT_EQ(EncodingU(str), u"A");
}

TEST(TextEncodingTest, ISO2022JPEscapesOfPlainText) {
    SString str;
    // Escapes switch modes and vanish; ESC ( J counts as one-byte mode too;
    // an unknown escape stays as data.
    SSystem::vslDecodeText(str, 2, reinterpret_cast<const uint8_t*>("a\x1b(Jb\x1b(Bc\x1bxd"), -1);
    EXPECT_EQ(EncodingU(str), u"abc\x1bxd");
    // In two-byte mode, a code below 0x80 is its own unit; a lone byte is '?'.
    SSystem::vslDecodeText(str, 2, reinterpret_cast<const uint8_t*>("\x1b$B\0A\x1b(Bz"), 9);
    EXPECT_EQ(EncodingU(str), u"Az");
    // ESC $ @ switches to two-byte mode just like ESC $ B, and "!" is left without a second byte.
    SSystem::vslDecodeText(str, 2, reinterpret_cast<const uint8_t*>("\x1b$@!"), -1);
    EXPECT_EQ(EncodingU(str), u"?");
}

TEST(TextEncodingTest, JapaneseEncodings) {
    struct Case {
        int encoding;
        const char16_t* text;
        std::vector<uint8_t> bytes;
    };
    // The ISO-2022-JP rows show when escapes are written: before the first two-byte character, and
    // again on the way back to one-byte mode, even at the end of the text. The first row is 1 + 3
    // + 2 + 3 + 1 = 10 bytes. Half-width katakana is one byte without an escape there, but in
    // EUC-JP it takes the prefix 8E.
    const Case cases[] = {
        {SSystem::encodingISO2022JP, u"A\u65e5B", B("A\x1b$BF|\x1b(BB", 10)},
        {SSystem::encodingISO2022JP, u"\u65e5\u672c", B("\x1b$BF|K\\\x1b(B", 10)},
        {SSystem::encodingISO2022JP, u"\uff71x", B("\xb1x", 2)},
        {SSystem::encodingShiftJIS, u"A\u65e5\uff71", B("A\x93\xfa\xb1", 4)},
        {SSystem::encodingEUCJP, u"\uff71\u65e5a",
         B("\x8e\xb1\xc6\xfc"
           "a",
           5)},
        {SSystem::encodingUTF8, u"\u65e5", B("\xe6\x97\xa5", 3)},
    };
    for (const Case& c : cases) {
        SArray<uint8_t> bytes;
        EXPECT_EQ(SSystem::vslEncodeText(bytes, c.encoding, c.text), c.bytes.size());
        EXPECT_EQ(V(bytes), c.bytes) << c.encoding;
    }
    // Unmapped characters become '?' in every direction.
    SArray<uint8_t> bytes;
    // The replacement is a one-byte character, so no escapes surround it and the result is just
    // three bytes.
    SSystem::vslEncodeText(bytes, SSystem::encodingISO2022JP, u"a\u2212b");
    EXPECT_EQ(V(bytes), B("a?b", 3));
    SSystem::vslEncodeText(bytes, SSystem::encodingEUCJP, u"\u2212");
    EXPECT_EQ(V(bytes), B("?", 1));

    // Decoding: ISO-2022-JP here, over the JIS tables; an unmapped code and
    // a cut pair give '?'. In one-byte mode the 8-bit single-byte codes that
    // the writer emits (half-width katakana) read back as their characters;
    // other bytes keep their values.
    SString str;
    SSystem::vslDecodeText(str, SSystem::encodingISO2022JP,
                           reinterpret_cast<const uint8_t*>("A\x1b$BF|K\\\x1b(BB"), -1);
    EXPECT_EQ(EncodingU(str), u"A\u65e5\u672cB");
    // The pair 7F 7F has no mapping and the final 46 lacks its partner, so three data bytes give
    // two question marks.
    SSystem::vslDecodeText(str, SSystem::encodingISO2022JP,
                           reinterpret_cast<const uint8_t*>("\x1b$B\x7f\x7f\x46"), -1);
    EXPECT_EQ(EncodingU(str), u"??");
    // B1 lies in the half-width katakana range and becomes U+FF71; 81 does not, so it keeps its
    // value as U+0081.
    SSystem::vslDecodeText(str, SSystem::encodingISO2022JP,
                           reinterpret_cast<const uint8_t*>("\xb1\x81z"), -1);
    EXPECT_EQ(EncodingU(str), u"\uff71\u0081z");
    SSystem::vslDecodeText(str, SSystem::encodingShiftJIS,
                           reinterpret_cast<const uint8_t*>("A\x93\xfa\xb1"), -1);
    EXPECT_EQ(EncodingU(str), u"A\u65e5\uff71");
    SSystem::vslDecodeText(str, SSystem::encodingEUCJP,
                           reinterpret_cast<const uint8_t*>("\x8e\xb1\xc6\xfc"), -1);
    EXPECT_EQ(EncodingU(str), u"\uff71\u65e5");

    // Every encoding gives a kanji text back.
    const char16_t* text = u"\u543e\u8f29\u306f\u732b\u3067\u3042\u308b\u3002 cat, \uff71\uff72";
    // The text mixes kanji, kana, ASCII and half-width katakana, so the encodings with modes or
    // prefixes must switch back and forth. The same array and string serve each round, so a
    // conversion that failed to replace their content would show.
    for (int encoding = 0; encoding <= 4; ++encoding) {
        SSystem::vslEncodeText(bytes, encoding, text);
        SSystem::vslDecodeText(str, encoding, bytes.GetData(), static_cast<int>(bytes.GetLength()));
        EXPECT_EQ(EncodingU(str), text) << encoding;
    }
}

TEST(TextEncodingTest, Base64Examples) {
    struct Case {
        const char* bytes;
        const char16_t* text;
    };
    // Three bytes give four characters, and a shorter last group is padded with "=": two bytes
    // take one, a single byte takes two.
    const Case cases[] = {{"abc", u"YWJj"},
                          {"ab", u"YWI="},
                          {"a", u"YQ=="},
                          {"", u""},
                          {"hello world", u"aGVsbG8gd29ybGQ="}};
    for (const Case& c : cases) {
        SString str;
        SSystem::vslEncodeBase64(str, reinterpret_cast<const uint8_t*>(c.bytes),
                                 static_cast<uint32_t>(std::strlen(c.bytes)));
        EXPECT_EQ(EncodingU(str), c.text);
        SArray<uint8_t> bytes;
        EXPECT_EQ(SSystem::vslDecodeBase64(bytes, c.text), 0);
        EXPECT_EQ(V(bytes), B(c.bytes, std::strlen(c.bytes)));
    }
    SString str;
    SSystem::vslEncodeBase64(str, reinterpret_cast<const uint8_t*>("abcd"), 4);
    // Pins the size of the allocation: for 4 bytes it is (16 + 2) / 3 + 5 = 11 units, enough for
    // the 8 characters and a terminator.
    EXPECT_EQ(str.GetCapacity(), (4u * 4 + 2) / 3 + 5);
}

TEST(TextEncodingTest, Base64Malformed) {
    struct Case {
        const char16_t* text;
        int result;
        const char* bytes;
    };
    // Each row gives the text, the return code and the bytes delivered. White space is skipped
    // between groups of four but is a fault inside one. Bytes decoded before a fault are kept, as
    // in "YWJjY". A padded group ends the decoding with success, whatever follows. "Y===" gives
    // one byte from a single digit: Y is 24, and 24 * 4 = 96 is the code of "`".
    const Case cases[] = {
        {u"YW Jj", 1, ""},          {u" YWJj\r\n", 0, "abc"}, {u"YWJj\nYWJj", 0, "abcabc"},
        {u"YWJjY", 1, "abc"},       {u"YWJj!!!!", 1, "abc"},  {u"YQ==YWJj", 0, "a"},
        {u"YWI=trailing", 0, "ab"}, {u"Y===", 0, "`"},        {u"\u00e9AAA", 1, ""},
    };
    for (const Case& c : cases) {
        SArray<uint8_t> bytes;
        EXPECT_EQ(SSystem::vslDecodeBase64(bytes, c.text), c.result);
        EXPECT_EQ(V(bytes), B(c.bytes, std::strlen(c.bytes)));
    }
    SArray<uint8_t> bytes;
    // The length limits the input to the first group, so the second "YWJj" is not decoded.
    EXPECT_EQ(SSystem::vslDecodeBase64(bytes, u"YWJjYWJj", 4), 0);
    EXPECT_EQ(V(bytes), B("abc", 3));
}

// The vector paths (with the SSE2 bit and a processor that has them) and the
// plain loops (the bit cleared) give the same text and the same bytes, for
// every length around the steps, every alignment and faults at any place.
class Base64PathsTest : public testing::Test {
protected:
    void SetUp() override { m_nSaved = vslEnabledProcessorType; }
    void TearDown() override { vslEnabledProcessorType = m_nSaved; }

    static void SetVectors(bool bOn) {
        // Detection runs first on each call, so that an SSE2 bit cleared for the plain loops can
        // come back for the next vector run.
        vslDetectProcessorType(0);
        if (!bOn) {
            vslEnabledProcessorType &= ~uint32_t{VSL_PROCESSOR_SSE2};
        }
    }
    static std::u16string Encode(bool bVectors, const uint8_t* p, uint32_t n) {
        SetVectors(bVectors);
        SString str;
        SSystem::vslEncodeBase64(str, p, n);
        return EncodingU(str);
    }
    static std::pair<int, std::vector<uint8_t>> Decode(bool bVectors, const char16_t* p, int n) {
        SetVectors(bVectors);
        SArray<uint8_t> bytes;
        const int nResult = SSystem::vslDecodeBase64(bytes, p, n);
        // The return code and the bytes go back together, so one comparison covers both, including
        // what was decoded before a fault.
        return {nResult, V(bytes)};
    }

    uint32_t m_nSaved = 0;
};

TEST_F(Base64PathsTest, VectorsMatchPlainLoops) {
    // The fixed seed repeats the same bytes in each run. The buffer must hold the longest length
    // plus the largest offset, 4099 + 3 = 4102.
    std::mt19937 rng(7);
    std::vector<uint8_t> input(4200);
    for (uint8_t& b : input) {
        b = static_cast<uint8_t>(rng());
    }
    std::vector<uint32_t> lengths;
    // Lengths up to 100 cover every remainder modulo 3 many times over and cross the borders of
    // short vector steps; the larger ones sit close around 128 and 4096.
    for (uint32_t n = 0; n <= 100; ++n) {
        lengths.push_back(n);
    }
    for (uint32_t n : {127u, 128u, 129u, 4095u, 4096u, 4097u, 4099u}) {
        lengths.push_back(n);
    }
    for (uint32_t nOffset = 0; nOffset < 4; ++nOffset) {
        for (uint32_t n : lengths) {
            const uint8_t* p = input.data() + nOffset;
            const std::u16string text = Encode(true, p, n);
            ASSERT_EQ(text, Encode(false, p, n)) << n << " at " << nOffset;
            // The text at an odd unit as well.
            std::u16string shifted = u"=" + text;
            for (const char16_t* q : {text.c_str(), shifted.c_str() + 1}) {
                const auto vectors = Decode(true, q, static_cast<int>(text.size()));
                EXPECT_EQ(vectors, Decode(false, q, static_cast<int>(text.size()))) << n;
                EXPECT_EQ(vectors.first, 0);
                // Comparing with the input as well catches a mistake that both paths share.
                EXPECT_EQ(vectors.second, std::vector<uint8_t>(p, p + n));
            }
        }
    }
}

TEST_F(Base64PathsTest, FaultsAnywhereMatchPlainLoops) {
    std::vector<uint8_t> input(150);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    // 150 bytes divide evenly by three, so the text has 200 characters and no padding; an "=" met
    // below is therefore one that the test put there.
    const std::u16string text = Encode(false, input.data(), static_cast<uint32_t>(input.size()));
    // The values above 0xFF check that whole units are examined. 0x141 and 0x8041 have the low
    // byte of "A" and 0xFF2F that of "/", so a path that cut units to eight bits would take them
    // for valid digits.
    const char16_t faults[] = {u'=', u' ', u'\n', u'!',  u'-',   u'_',  0x7F,
                               0x80, 0xFF, 0x100, 0x141, 0xFF2F, 0x8041};
    for (char16_t wch : faults) {
        // A step of 3 against groups of four visits places 0, 3, 2, 1 in turn, so the fault meets
        // each place of a group without trying all 200 positions.
        for (size_t k = 0; k < text.size(); k += 3) {
            std::u16string bad = text;
            bad[k] = wch;
            const auto plain = Decode(false, bad.c_str(), static_cast<int>(bad.size()));
            EXPECT_EQ(Decode(true, bad.c_str(), static_cast<int>(bad.size())), plain)
                << static_cast<int>(wch) << " at " << k;
            // The unit at this place is already replaced, so the insertion makes two faults in a
            // row and shifts the remaining text by one, off its former group borders.
            bad.insert(k, 1, wch);
            EXPECT_EQ(Decode(true, bad.c_str(), static_cast<int>(bad.size())),
                      Decode(false, bad.c_str(), static_cast<int>(bad.size())))
                << static_cast<int>(wch) << " inserted at " << k;
        }
    }
}

TEST(TextEncodingTest, Hex) {
    SString str;
    EXPECT_EQ(SSystem::vslEncodeHex(str, reinterpret_cast<const uint8_t*>("\x00\x1f\xab\xff"), 4),
              0);
    EXPECT_EQ(EncodingU(str), u"001FABFF");
    // Two digits for each of the four bytes and one unit for the terminator.
    EXPECT_EQ(str.GetCapacity(), 9u);
    SArray<uint8_t> bytes;
    // Digits of either case are accepted, and the ninth digit, having no partner, is dropped
    // without an error.
    EXPECT_EQ(SSystem::vslDecodeHex(bytes, u"001fAbFf7"), 0);
    EXPECT_EQ(V(bytes), B("\x00\x1f\xab\xff", 4));
    // A character that is no digit counts as zero: "zz" gives 00 and "1z" gives 10.
    SSystem::vslDecodeHex(bytes, u"zz1z");
    EXPECT_EQ(V(bytes), B("\x00\x10", 2));
}

TEST(TextEncodingTest, Escapes) {
    SString str;
    // The backslash and both quotation marks pass through unescaped; control characters without a
    // letter of their own become \x and two digits.
    EXPECT_EQ(SSystem::vslEscapeText(str, u"a\tb\x1b\\\"'\a\b\n\v\f\r\x01"), 0);
    EXPECT_EQ(EncodingU(str), u"a\\tb\\x1B\\\"'\\a\\b\\n\\v\\f\\r\\x01");
    // The input has 14 units, and room is reserved for the longest escape, such as \x1B with its
    // four units, for each of them, plus a terminator.
    EXPECT_EQ(str.GetCapacity(), 4u * 14 + 1);

    struct Case {
        const char16_t* text;
        const char16_t* result;
        int code;
    };
    // Stands for an expected result of one zero unit. The comparison below takes its length as 1,
    // since measuring up to the terminator would give 0.
    static const char16_t kZero[] = {0};
    // An unknown escape is kept as it is and turns the return code from 0 to 3, while a lone
    // backslash at the end is kept without an error. \x takes all digits that follow and keeps the
    // low 16 bits, so 1234567 becomes 0x4567. Octal 777 is 0x1FF, and \x without digits gives a
    // zero unit.
    const Case cases[] = {
        {u"\\101\\x41\\q", u"AA\\q", 3},
        {u"\\a\\b\\t\\n\\v\\f\\r\\?\\\\\\\"\\'", u"\a\b\t\n\v\f\r?\\\"'", 0},
        {u"end\\", u"end\\", 0},
        {u"\\x1234567g", u"\x4567g", 0},
        {u"\\0", kZero, 0},
        {u"\\777x", u"\u01ffx", 0},
        {u"\\x", kZero, 0},
    };
    for (const Case& c : cases) {
        SString out;
        EXPECT_EQ(SSystem::vslUnescapeText(out, c.text), c.code);
        EXPECT_EQ(
            EncodingU(out),
            std::u16string(c.result,
                           c.result[0] == 0 ? 1 : std::char_traits<char16_t>::length(c.result)));
    }
    // Escaping and unescaping give the text back.
    std::u16string all;
    // The rising order matters. Since \x takes every following digit, an escaped character must
    // not stand before a plain hexadecimal digit; here the last low control character, 0x1F, is
    // followed by a space. Zero is left out because it would end the text.
    for (char16_t c = 1; c < 0x90; ++c) {
        if (c != u'\\') {  // backslashes are not escaped
            all.push_back(c);
        }
    }
    SString escaped;
    SSystem::vslEscapeText(escaped, all.c_str());
    SString back;
    EXPECT_EQ(SSystem::vslUnescapeText(back, escaped.GetText()), 0);
    EXPECT_EQ(EncodingU(back), all);
}

TEST(TextEncodingTest, CSVField) {
    SString str;
    bool needsQuotes = false;
    // Quotation marks inside the field are doubled, but the surrounding pair is not added; the
    // flag only tells the caller that the field needs it.
    EXPECT_EQ(SSystem::vslEncodeCSVField(str, u"say \"hi\"", &needsQuotes), 0);
    EXPECT_EQ(EncodingU(str), u"say \"\"hi\"\"");
    EXPECT_TRUE(needsQuotes);
    // The flag is still true from the call before, so this also shows that it is written when no
    // quotes are needed.
    SSystem::vslEncodeCSVField(str, u"abc", &needsQuotes);
    EXPECT_EQ(EncodingU(str), u"abc");
    EXPECT_FALSE(needsQuotes);
    SSystem::vslEncodeCSVField(str, u"a,b", &needsQuotes);
    EXPECT_TRUE(needsQuotes);
    SSystem::vslEncodeCSVField(str, u"line\nbreak", &needsQuotes);
    EXPECT_TRUE(needsQuotes);
    SString decoded(u"say \"\"hi\"\"");
    // Works in place and undoes the doubling done by the encoder.
    decoded.DecodeCSVQuotes();
    EXPECT_EQ(EncodingU(decoded), u"say \"hi\"");
}

// ---------------------------------------------------------------------------
// Base64 and hexadecimal against coreutils base64 and xxd.

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The seed and the fixture's address go into the name to keep the directories of different
        // fixtures apart, as each one deletes its whole directory at the end.
        m_dir = std::filesystem::temp_directory_path() /
                ("qgx_text_encoding_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Output of a shell command, or nullopt-like empty flag when it failed.
    bool Run(const std::string& command, std::string& output) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        char buffer[4096];
        size_t n;
        output.clear();
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            // Appends by count, since decoded output may contain zero bytes.
            output.append(buffer, n);
        }
        // Success means exit status 0. For a pipeline the shell reports the status of the last
        // command only, so trouble in an earlier one shows in the comparison of the output.
        return pclose(pipe) == 0;
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = (m_dir / name).string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a tool opens it by the returned path. Binary mode keeps the bytes
        // unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static bool HasTool(const char* tool) {
        // The shell's own look-up is used, so the answer follows the same search path that Run
        // will use.
        return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::filesystem::path m_dir;
};

std::vector<std::string> SampleInputs() {
    // Lengths 0 to 4 cover the empty input and every remainder modulo 3. The last sample needs its
    // explicit length because it begins with a zero byte.
    std::vector<std::string> inputs = {"", "a", "ab", "abc", "abcd", std::string("\0\xff\x80", 3)};
    std::mt19937 rng(1234);
    for (size_t n : {17u, 255u, 1000u, 4099u}) {
        std::string s(n, '\0');
        for (char& c : s) {
            c = static_cast<char>(rng());
        }
        inputs.push_back(s);
    }
    return inputs;
}

TEST_F(ToolTest, Base64MatchesCoreutils) {
    if (!HasTool("base64")) {
        GTEST_SKIP() << "coreutils base64 is not installed";
    }
    int index = 0;
    for (const std::string& input : SampleInputs()) {
        std::string path = Write("in" + std::to_string(index++), input);
        std::string expected;
        // "-w 0" turns off the line breaks, which the encoder under test does not write either.
        ASSERT_TRUE(Run("base64 -w 0 " + path, expected));
        SString str;
        SSystem::vslEncodeBase64(str, reinterpret_cast<const uint8_t*>(input.data()),
                                 static_cast<uint32_t>(input.size()));
        EXPECT_EQ(EncodingU(str), Widen(expected));

        // Wrapped output of the tool (line breaks between groups) decodes.
        std::string wrapped;
        // 76 characters are 19 whole groups, so each break falls where the decoder skips white
        // space; inside a group it would be a fault.
        ASSERT_TRUE(Run("base64 -w 76 " + path, wrapped));
        SArray<uint8_t> bytes;
        EXPECT_EQ(SSystem::vslDecodeBase64(bytes, Widen(wrapped).c_str()), 0);
        EXPECT_EQ(V(bytes), B(input.data(), input.size()));

        // And the tool decodes ours.
        std::string ours(str.GetLength(), '\0');
        for (uint32_t i = 0; i < str.GetLength(); ++i) {
            // Base64 text is plain ASCII, so narrowing the units loses nothing.
            ours[i] = static_cast<char>(str.GetAt(i));
        }
        std::string decoded;
        ASSERT_TRUE(Run("base64 -d " + Write("b64_" + std::to_string(index), ours), decoded));
        EXPECT_EQ(decoded, input);
    }
}

TEST_F(ToolTest, HexMatchesXxd) {
    if (!HasTool("xxd")) {
        GTEST_SKIP() << "xxd is not installed";
    }
    int index = 0;
    for (const std::string& input : SampleInputs()) {
        std::string path = Write("hex" + std::to_string(index++), input);
        std::string expected;
        // xxd breaks its plain output into lines, so tr removes the line ends. "-u" asks for the
        // upper-case digits that the encoder writes.
        ASSERT_TRUE(Run("xxd -p -u " + path + " | tr -d '\\n'", expected));
        SString str;
        SSystem::vslEncodeHex(str, reinterpret_cast<const uint8_t*>(input.data()),
                              static_cast<uint32_t>(input.size()));
        EXPECT_EQ(EncodingU(str), Widen(expected));

        std::string lower;
        // The lower-case form is decoded this time, so the test covers letters that the encoder
        // itself does not produce.
        ASSERT_TRUE(Run("xxd -p " + path + " | tr -d '\\n'", lower));
        SArray<uint8_t> bytes;
        SSystem::vslDecodeHex(bytes, Widen(lower).c_str());
        EXPECT_EQ(V(bytes), B(input.data(), input.size()));
    }
}

}  // namespace
