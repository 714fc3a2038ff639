/*
 * Checks a set of text converters between Shift-JIS, EUC-JP, UTF-8, ISO-2022-JP and 16-bit
 * Unicode, together with the lookup tables, the whole-string calls and the encoding detection
 * built around them. The tests take a converter through a uniform function pointer, or call
 * one-line wrappers that lead to Decode or Encode. Those two call the converter once to count and
 * once to write, and compare the two results, so each vector also tests the counting mode.
 * Expected results come from fixed tables, from converting one character at a time, or from
 * reading the output back. The tests share only constant tables and can run in any order.
 */
#include "common/base/text/vsl_charset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/vsl_string.h"

namespace {

using Bytes = std::string;
using Units = std::u16string;

// Each converter with a uniform signature: input, input length, output,
// capacity.
using Decoder = int (*)(const char*, int, char16_t*, int);
using Encoder = int (*)(const char16_t*, int, char*, int);

// The library function takes the output first and the input last. Swapping the arguments here lets
// UTF-8 sit in the same tables as the converters that already have the Decoder signature.
int DecodeUTF8(const char* s, int n, char16_t* d, int cap) {
    return vslUTF8ToUnicode(d, cap, s, n);
}

struct NamedDecoder {
    // Passed to SCOPED_TRACE, so a failure inside a loop over the table tells which converter it
    // was.
    const char* name;
    Decoder fn;
};
struct NamedEncoder {
    const char* name;
    Encoder fn;
};
// The zero-terminated input test runs on each entry, so a converter added here must turn "abc"
// with its terminator into exactly four units.
const NamedDecoder kDecoders[] = {
    {"shift_jis", vslShiftJISToUnicode},
    {"euc-jp", vslEUCJPToUnicode},
    {"utf-8", DecodeUTF8},
    {"iso-2022-jp", vslISO2022JPToUnicode},
};
const NamedEncoder kEncoders[] = {
    {"shift_jis", vslUnicodeToShiftJIS},
    {"euc-jp", vslUnicodeToEUCJP},
    {"utf-8", vslUnicodeToUTF8},
    {"iso-2022-jp", vslUnicodeToISO2022JP},
};

// Decodes exactly the given bytes (from a buffer of their own size, so the
// sanitizer sees any read past them), checking that counting agrees.
Units Decode(Decoder fn, const Bytes& in) {
    std::vector<char> src(in.begin(), in.end());
    // data() of an empty vector may be null, and a null source is a case of its own for the
    // converters. The empty literal gives them a real pointer with length 0.
    const char* p = src.empty() ? "" : src.data();
    // A null output with capacity 0 asks for the count alone. For the Shift-JIS bytes 82 A0 this
    // gives 1, and the second call then gets room for exactly one unit.
    const int n = fn(p, static_cast<int>(src.size()), nullptr, 0);
    // The spare unit keeps data() usable when n is 0. The converter is told only about n, so it
    // must not touch the spare.
    std::vector<char16_t> out(static_cast<size_t>(n) + 1);
    const int written = fn(p, static_cast<int>(src.size()), out.data(), n);
    // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_EQ(written, n);
    return Units(out.data(), static_cast<size_t>(written));
}

// Works like Decode with the directions exchanged: the input length counts 16-bit units, the
// result and the capacity count bytes. The two calls must again agree.
Bytes Encode(Encoder fn, const Units& in) {
    std::vector<char16_t> src(in.begin(), in.end());
    const char16_t* p = src.empty() ? u"" : src.data();
    const int n = fn(p, static_cast<int>(src.size()), nullptr, 0);
    std::vector<char> out(static_cast<size_t>(n) + 1);
    const int written = fn(p, static_cast<int>(src.size()), out.data(), n);
    EXPECT_EQ(written, n);
    return Bytes(out.data(), static_cast<size_t>(written));
}

// Vectors held as const char* become Bytes up to their first zero byte, so such a vector cannot
// contain 00. Cases that need one store Bytes with an explicit length.
Units SJIS(const Bytes& b) {
    return Decode(vslShiftJISToUnicode, b);
}
Units EUC(const Bytes& b) {
    return Decode(vslEUCJPToUnicode, b);
}
Units UTF8(const Bytes& b) {
    return Decode(DecodeUTF8, b);
}
Units JIS(const Bytes& b) {
    return Decode(vslISO2022JPToUnicode, b);
}
Bytes ToSJIS(const Units& u) {
    return Encode(vslUnicodeToShiftJIS, u);
}
Bytes ToEUC(const Units& u) {
    return Encode(vslUnicodeToEUCJP, u);
}
Bytes ToUTF8(const Units& u) {
    return Encode(vslUnicodeToUTF8, u);
}
Bytes ToJIS(const Units& u) {
    return Encode(vslUnicodeToISO2022JP, u);
}

std::string Hex(const Bytes& b) {
    std::string s;
    // Two digits, a space and the terminating zero fill the four bytes exactly.
    char buf[4];
    // The unsigned type matters: where char is signed, 0x82 would widen to a negative int, print
    // as FFFFFF82 and be cut to "FFF" by the buffer.
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof(buf), "%02X ", c);
        s += buf;
    }
    return s;
}

}  // namespace

TEST(CharsetTest, EncodingNamesAndNumbers) {
    // The position in the array is the encoding number used throughout the library calls below, so
    // the order is part of the interface. The null at position 5 ends the list.
    EXPECT_STREQ(vslEncodingNames[0], "shift_jis");
    EXPECT_STREQ(vslEncodingNames[1], "utf-8");
    EXPECT_STREQ(vslEncodingNames[2], "iso-2022-jp");
    EXPECT_STREQ(vslEncodingNames[3], "euc-jp");
    EXPECT_STREQ(vslEncodingNames[4], "utf-16");
    EXPECT_EQ(vslEncodingNames[5], nullptr);

    struct Case {
        const char* name;
        int number;
    };
    // Names match in any letter case but only as a whole: "utf" is too short and "utf-8x" too
    // long. Unknown, empty and null names give 0, the same number as shift_jis, so a caller cannot
    // tell a failed lookup from that encoding.
    const Case cases[] = {
        {"shift_jis", 0}, {"Shift_JIS", 0}, {"UTF-8", 1},  {"iso-2022-JP", 2},
        {"EUC-JP", 3},    {"utf-16", 4},    {"utf-8x", 0}, {"utf", 0},
        {"", 0},          {"latin-1", 0},   {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vslEncodingFromName(c.name), c.number) << (c.name ? c.name : "null");
    }
}

TEST(CharsetTest, ZeroTerminatedInputCountsTheTerminator) {
    for (const NamedDecoder& d : kDecoders) {
        SCOPED_TRACE(d.name);
        // Length -1 means that the input runs up to its zero, and the zero is converted too: three
        // letters give 4.
        EXPECT_EQ(d.fn("abc", -1, nullptr, 0), 4);
        // Filled with ones so that the zero expected in the fourth place must have been written by
        // the converter.
        char16_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(d.fn("abc", -1, out, 8), 4);
        // The explicit length keeps the terminator in the comparison; without it both strings
        // would end at "abc".
        EXPECT_EQ(Units(out, 4), Units(u"abc\0", 4));
        // A null source gives 0 even with length -1, and -5 is not taken as another way to say
        // zero-terminated. A real buffer with capacity 0 also gives 0, unlike the null buffer,
        // which asks for the count of 4.
        EXPECT_EQ(d.fn(nullptr, -1, nullptr, 0), 0);
        EXPECT_EQ(d.fn("abc", -5, nullptr, 0), 0);
        EXPECT_EQ(d.fn("abc", 3, out, 0), 0);
    }
    for (const NamedEncoder& e : kEncoders) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.fn(u"abc", -1, nullptr, 0), 4);
        char out[8];
        std::memset(out, 1, sizeof(out));
        EXPECT_EQ(e.fn(u"abc", -1, out, 8), 4);
        EXPECT_EQ(Bytes(out, 4), Bytes("abc\0", 4));
        EXPECT_EQ(e.fn(nullptr, -1, nullptr, 0), 0);
    }
}

TEST(CharsetTest, ShiftJISDecodeVectors) {
    struct Case {
        const char* bytes;
        Units units;
    };
    // A pair without a mapping gives one '?' and uses up both bytes: 80 41 becomes "?", not "?A".
    // The user-defined row runs from F0 40 to F0 9E, which gives U+E000 to U+E05D, and F0 9F just
    // after it is unmapped. A lead byte with nothing behind it also gives one '?'.
    const Case cases[] = {
        {"\x81\x60", u"\xFF5E"},  // wave dash position: full-width tilde
        {"\xED\x40", u"?"},       // NEC-selected IBM extension
        {"\xFA\x40", u"?"},       // IBM extension
        {"\xF0\x9F", u"?"},       // user-defined area beyond its first row
        {"\xF0\x40", u"\xE000"},  // first user-defined cell
        {"\xF0\x9E", u"\xE05D"},  // last cell of that row
        {"\x87\x90", u"?"},       // NEC row duplicate of row 2
        {"\x87\x40", u"\x2460"},  // circled digit one
        {"\x82\xA0\x88\x9F", u"\x3042\x4E9C"},
        {"\xB1\xDF", u"\xFF71\xFF9F"},  // half-width katakana
        {"\xA0", u"\xF8F0"},
        {"\x80\x41", u"?"},  // 0x80 leads a pair, whatever follows
        {"\x81\x41", u"\x3001"},
        {"\x81\x5F", u"\xFF3C"},  // full-width reverse solidus
        {"\x81\x7C", u"\xFF0D"},
        {"\x81\x91\x81\x92\x81\xCA", u"\xFFE0\xFFE1\xFFE2"},
        {"\x81\x61", u"\x2225"},
        {"\x5C\x7E", u"\\~"},
        {"a\x82", u"a?"},  // a lead byte at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        EXPECT_EQ(SJIS(c.bytes), c.units);
    }
}

TEST(CharsetTest, ShiftJISEncodeVectors) {
    struct Case {
        Units units;
        const char* bytes;
    };
    // Several characters may share one code, so encoding is not always reversible: U+301C and
    // U+FF5E both become 81 60, which decodes to U+FF5E. U+00A5 and U+203E fall to the ASCII bytes
    // 5C and 7E. U+E05E is one past the 94 cells from U+E000 to U+E05D and gives '?'.
    const Case cases[] = {
        {u"\x301C", "\x81\x60"}, {u"\xFF5E", "\x81\x60"}, {u"\x00A5", "\x5C"},
        {u"\x203E", "\x7E"},     {u"\x2252", "\x81\xE0"}, {u"\xFF71", "\xB1"},
        {u"\x2116", "\x87\x82"}, {u"\x00A2", "\x81\x91"}, {u"\x00A3", "\x81\x92"},
        {u"\x00AC", "\x81\xCA"}, {u"\x2016", "\x81\x61"}, {u"\x2212", "?"},
        {u"\x2014", "?"},        {u"\xFFE4", "?"},        {u"\xE000", "\xF0\x40"},
        {u"\xF8F0", "\xA0"},     {u"\xF8F3", "\xFF"},     {u"\x0080", "\x80"},
        {u"\xE05E", "?"},        {u"\xD83D", "?"},  // a lone surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        EXPECT_EQ(ToSJIS(c.units), c.bytes);
    }
}

// When the room ends inside a character, the converters write the part that fits and return the
// number written. A caller that needs whole characters has to count first.
TEST(CharsetTest, CapacityCutsPairsAfterTheLeadByte) {
    char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(vslUnicodeToShiftJIS(u"\x3042", 1, out, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
    // The byte behind the given capacity must keep its initial zero.
    EXPECT_EQ(out[1], 0);

    // The letter takes the first byte, and the second holds A4, the first half of the pair A4 A2.
    EXPECT_EQ(vslUnicodeToEUCJP(u"a\x3042", 2, out, 2), 2);
    EXPECT_EQ(Bytes(out, 2), "a\xA4");

    EXPECT_EQ(vslUnicodeToUTF8(u"\x3042", 1, out, 2), 2);
    EXPECT_EQ(Bytes(out, 2), "\xE3\x81");

    char16_t wide[2] = {0, 0};
    // These four bytes are U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D give
    // the high surrogate D83D and whose lower ten bits 0x200 give DE00. With room for one unit
    // only the high one is stored.
    EXPECT_EQ(vslUTF8ToUnicode(wide, 1, "\xF0\x9F\x98\x80", 4), 1);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0);
    // The return value is the 2 units written, not the 3 that the input needs.
    EXPECT_EQ(vslShiftJISToUnicode("abc", 3, wide, 2), 2);
}

TEST(CharsetTest, EUCJPVectors) {
    struct Case {
        const char* bytes;
        Units units;
    };
    // The rules for broken pairs differ from Shift-JIS. A high byte alone at the end stands for
    // itself, so A4 gives U+00A4, and so does the AF left over after 8F A2. With a low partner, A4
    // 41 gives one '?', while 8E 41 gives just the letter A.
    const Case decode[] = {
        {"\xA2\xC2", u"\x00A1"},  // JIS X 0212 character in a gap of row 2
        {"\x8E\xB1", u"\xFF71"},  // half-width katakana
        {"\xA4", u"\x00A4"},      // a lone high byte at the end is itself
        {"\xA4\xA2\xB0\xA1", u"\x3042\x4E9C"},
        {"\xA1\xC1", u"\xFF5E"},
        {"\x8F\xA2\xAF", u"?\x00AF"},  // three-byte form not read: the third byte starts anew
        {"\xA4\x41", u"?"},            // a high byte with a low partner
        {"\x8E\x41", u"A"},
        {"\xFF\xA1", u"\xE000"},
        {"\x80", u"\x0080"},
    };
    for (const Case& c : decode) {
        SCOPED_TRACE(Hex(c.bytes));
        EXPECT_EQ(EUC(c.bytes), c.units);
    }
    // The expected bytes stand first here, because the struct is shared with the decoding table.
    // U+F8F0 takes two bytes, 8E A0, and its neighbour U+F8F1 the single byte FD.
    const Case encode[] = {
        {"\xA2\xC2", u"\x00A1"}, {"\x8E\xB1", u"\xFF71"}, {"\x5C", u"\x00A5"},
        {"\xA1\xC1", u"\x301C"}, {"\x8E\xA0", u"\xF8F0"}, {"\xFD", u"\xF8F1"},
        {"??", u"\xD83D\xDE00"}, {"\xAD\xE2", u"\x2116"},
    };
    for (const Case& c : encode) {
        SCOPED_TRACE(Hex(c.bytes));
        EXPECT_EQ(ToEUC(c.units), c.bytes);
    }
}

TEST(CharsetTest, UTF8IsReadAndWrittenStrictly) {
    struct Case {
        const char* name;
        Bytes bytes;
        Units units;
    };
    // An invalid sequence gives one U+FFFD for each byte that cannot belong to a character, but
    // only one for a correct beginning that is cut short. C1 9C would spell 0x5C in two bytes and
    // gives two marks; F0 9F 98 lacks just its last byte and gives one. Surrogates written as
    // three bytes are accepted: ED A0 BD gives D83D. Literals are split before a letter such as A
    // because \x would take it as another hex digit.
    const Case decode[] = {
        {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"largest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"surrogates one by one", "\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},
        {"lone surrogate", "\xED\xA0\x80", u"\xD800"},
        {"two bytes", "\xC3\xA4", u"\x00E4"},
        {"three bytes", "\xE3\x81\x82", u"\x3042"},
        {"overlong backslash", "\xC1\x9C", u"\xFFFD\xFFFD"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"overlong four", "\xF0\x80\x80\xAF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"F5", "\xF5\x80", u"\xFFFD\xFFFD"},
        {"stray continuation", "a\x80z", u"a\xFFFDz"},
        {"cut at the end", "a\xE3\x81", u"a\xFFFD"},
        {"cut four", "\xF0\x9F\x98", u"\xFFFD"},
        {"cut by ASCII",
         "\xE3\x81"
         "A",
         u"\xFFFD"
         u"A"},
        {"lead without continuation", "\xC3", u"\xFFFD"},
        {"FF", "\xFF", u"\xFFFD"},
    };
    for (const Case& c : decode) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTF8(c.bytes), c.units);
    }
    // Only a high surrogate followed directly by a low one is joined into four bytes. Otherwise
    // each half is written as three bytes of its own, so D83D gives ED A0 BD and a reversed pair
    // gives six bytes.
    const Case encode[] = {
        {"pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"largest pair", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"lone high",
         "\xED\xA0\xBD"
         "a",
         u"\xD83D"
         u"a"},
        {"lone low", "\xED\xB8\x80", u"\xDE00"},
        {"reversed pair", "\xED\xB8\x80\xED\xA0\xBD", u"\xDE00\xD83D"},
        {"BMP", "a\xC3\xA4\xE3\x81\x82\xEF\xBF\xBF", u"a\x00E4\x3042\xFFFF"},
    };
    for (const Case& c : encode) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUTF8(c.units), c.bytes);
        // Because the reader accepts what the writer makes of lone halves, even these ill-formed
        // texts come back unchanged.
        EXPECT_EQ(UTF8(c.bytes), c.units) << "round trip";
    }
}

// A character beyond 16 bits is two units, each looked up by itself: two
// '?', also inside a double-byte run and when the room ends between them.
TEST(CharsetTest, SurrogatePairsGiveOneQuestionMarkPerUnit) {
    const Units pair = u"\xD83D\xDE00";
    EXPECT_EQ(ToSJIS(pair), "??");
    EXPECT_EQ(ToEUC(pair), "??");
    EXPECT_EQ(ToJIS(pair), "??");
    EXPECT_EQ(ToSJIS(u"あ\xD83D\xDE00い"), "\x82\xA0??\x82\xA2");
    EXPECT_EQ(ToEUC(u"あ\xD83D\xDE00い"), "\xA4\xA2??\xA4\xA4");
    // '?' is ASCII, so the double-byte run has to be closed with ESC ( B before the two marks and
    // reopened with ESC $ B after them. Without the switch a reader would take the two 3F bytes as
    // a double-byte code.
    EXPECT_EQ(ToJIS(u"あ\xD83D\xDE00い"), "\x1B$B$\"\x1B(B??\x1B$B$$\x1B(B");
    EXPECT_EQ(ToSJIS(u"\xDE00\xD83D"), "??");  // reversed halves
    char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(vslUnicodeToShiftJIS(pair.data(), 2, out, 1), 1);
    EXPECT_EQ(Bytes(out, 1), "?");
    // Counting must give one byte per surrogate as well, or a buffer sized by it would be too
    // small.
    EXPECT_EQ(vslUnicodeToShiftJIS(pair.data(), 2, nullptr, 0), 2);
    EXPECT_EQ(vslUnicodeToEUCJP(pair.data(), 2, nullptr, 0), 2);
}

TEST(CharsetTest, ISO2022JPVectors) {
    // One escape opens the run for both kana, whose codes are 24 22 and 24 24, and one closes it
    // before the b.
    EXPECT_EQ(ToJIS(u"aあいb"), "\x61\x1B\x24\x42\x24\x22\x24\x24\x1B\x28\x42\x62");
    // The text ends in a double-byte run, and the closing escape is still written, so the output
    // finishes in the ASCII state and pieces can be joined.
    EXPECT_EQ(ToJIS(u"漢字"), "\x1B$B4A;z\x1B(B");
    EXPECT_EQ(ToJIS(u"ｱ"), "\xB1");  // katakana as an 8-bit byte
    // The katakana byte belongs to the single-byte state, so it ends the double-byte run just as
    // an ASCII letter does.
    EXPECT_EQ(ToJIS(u"あ\xFF71い"), "\x1B$B$\"\x1B(B\xB1\x1B$B$$\x1B(B");
    EXPECT_EQ(ToJIS(u"あ\x2212い"), "\x1B$B$\"\x1B(B?\x1B$B$$\x1B(B");
    EXPECT_EQ(ToJIS(u"\x00A5"), "\x5C");

    struct Case {
        const char* name;
        Bytes bytes;
        Units units;
    };
    // ESC counts as a switch only as part of a complete known three-byte sequence; otherwise it
    // and the bytes after it are kept as characters. ESC ( J ends a run as ESC ( B does, and ESC $
    // @ opens one as ESC $ B does. Within a run, both a missing second byte and an unmapped code
    // give a single '?'. Input may end without the closing escape.
    const Case decode[] = {
        {"JIS-Roman switch", "\x1B\x28\x4A\x41\x42", u"AB"},
        {"double-byte run", "a\x1B$B$\"$$\x1B(Bb", u"aあいb"},
        {"old escape", "\x1B$@$\"\x1B(J!", u"あ!"},
        {"ESC in the last two bytes is data", "a\x1B$", u"a\x001B$"},
        {"unknown escape is data", "\x1B(Ix", u"\x001B(Ix"},
        {"missing second byte", "\x1B$B$", u"?"},
        {"unmapped code", "\x1B$B\x2F\x21\x1B(B", u"?"},
        {"katakana byte", "\xB1\xDF", u"\xFF71\xFF9F"},
        {"other high byte", "\x81", u"\x0081"},
        {"escapes in a row", "\x1B$B\x1B(B\x1B$B$\"", u"あ"},
    };
    for (const Case& c : decode) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JIS(c.bytes), c.units);
    }
}

TEST(CharsetTest, EveryEncoderRoundTripsMappedText) {
    const Units text = u"ASCII 123, かな カナ 漢字 ｶﾀｶﾅ ①Ⅱ㈱ ¡¿™ \x00A5\x203E\xE000\xF8F0\x00E9\n";
    // Differs from the source only in U+00A5 and U+203E, which the three Japanese encodings store
    // as the bytes of backslash and tilde. UTF-8 keeps them, so it is compared with the source
    // itself.
    const Units expectedBack = u"ASCII 123, かな カナ 漢字 ｶﾀｶﾅ ①Ⅱ㈱ ¡¿™ \\~\xE000\xF8F0\x00E9\n";
    EXPECT_EQ(SJIS(ToSJIS(text)), expectedBack);
    EXPECT_EQ(EUC(ToEUC(text)), expectedBack);
    EXPECT_EQ(JIS(ToJIS(text)), expectedBack);
    EXPECT_EQ(UTF8(ToUTF8(text)), text);
}

TEST(CharsetTest, SingleValueLookups) {
    // Two JIS rows share one Shift-JIS lead byte. Row 24 is the second of its pair, so cell 22
    // becomes 22 + 7E = A0 behind lead 82. In a first row the second byte skips 7F: cell 5F gives
    // 7E and cell 60 gives 80. The lead bytes jump from 9F to E0 between rows 5E and 5F.
    EXPECT_EQ(vslJISToShiftJIS(0x2422), 0x82A0);
    EXPECT_EQ(vslJISToShiftJIS(0x2141), 0x8160);
    EXPECT_EQ(vslJISToShiftJIS(0x215F), 0x817E);
    EXPECT_EQ(vslJISToShiftJIS(0x2160), 0x8180);
    EXPECT_EQ(vslJISToShiftJIS(0x5D21), 0x9F40);
    EXPECT_EQ(vslJISToShiftJIS(0x5E21), 0x9F9F);
    EXPECT_EQ(vslJISToShiftJIS(0x5F21), 0xE040);
    EXPECT_EQ(vslJISToShiftJIS(0x6021), 0xE09F);
    EXPECT_EQ(vslJISToShiftJIS(0x7F21), 0xF040);
    EXPECT_EQ(vslJISToShiftJIS(0x7E7E), 0xEFFC);
    EXPECT_EQ(vslJISToShiftJIS(0xB1), 0xB1);

    EXPECT_EQ(vslJISToUnicode(0x41), 0x41);
    EXPECT_EQ(vslJISToUnicode(0x2422), 0x3042);
    // The lookups report a missing mapping as -1 and leave the '?' to the string converters.
    // 0x2D70 is the cell that Shift-JIS spells 87 90, unmapped there as well.
    EXPECT_EQ(vslJISToUnicode(0x2237), -1);
    EXPECT_EQ(vslJISToUnicode(0x2271), 0x2116);
    EXPECT_EQ(vslJISToUnicode(0x2D70), -1);
    EXPECT_EQ(vslJISToUnicode(0x7F7F), -1);
    // Values above 16 bits must be refused, not cut down: 0x10000 would otherwise be looked up as
    // 0.
    EXPECT_EQ(vslJISToUnicode(0x10000), -1);

    EXPECT_EQ(vslUnicodeToJIS(0x41), 0x41);
    EXPECT_EQ(vslUnicodeToJIS(0x2116), 0x2D62);
    EXPECT_EQ(vslUnicodeToJIS(0x301C), 0x2141);
    EXPECT_EQ(vslUnicodeToJIS(0x00A5), 0x5C);
    EXPECT_EQ(vslUnicodeToJIS(0x2212), -1);
    EXPECT_EQ(vslUnicodeToJIS(0x1F600), -1);

    EXPECT_EQ(vslJISCodeTables.pUnicodeToJIS, vslUnicodeToJISTable);
    EXPECT_EQ(vslJISCodeTables.pJISToUnicode, vslJISToUnicodeTable);
    // The first index is the high byte of the code and the second the low byte, so U+00A5 is found
    // at [0][0xA5].
    EXPECT_EQ(vslUnicodeToJISTable[0][0x41], 'A');
    EXPECT_EQ(vslUnicodeToJISTable[0][0xA5], 0x5C);
    EXPECT_EQ(vslJISToUnicodeTable[0][0xA1], 0xFF61);
    // A row without mappings is a null pointer, so code that reads the table directly has to check
    // the row before it indexes a cell.
    EXPECT_EQ(vslJISToUnicodeTable[0x2C], nullptr);
}

TEST(CharsetTest, TablesAreInversesOfEachOther) {
    int nMapped = 0;
    // Starts from the JIS side because its codes are unambiguous: U+00A5 and the backslash share
    // 0x5C, so a walk over Unicode would not return to where it began.
    for (uint32_t nCode = 0x80; nCode < 0x10000; ++nCode) {
        const int u = vslJISToUnicode(nCode);
        if (u < 0) {
            continue;
        }
        ++nMapped;
        const int back = vslUnicodeToJIS(static_cast<uint32_t>(u));
        // U+2116 is reached from both 0x2271 and 0x2D62. Only one of them can be the way back, and
        // that is 0x2D62.
        if (u == 0x2116) {
            EXPECT_EQ(back, 0x2D62);
        } else {
            EXPECT_EQ(back, static_cast<int>(nCode)) << std::hex << nCode;
        }
    }
    // Unmapped codes are skipped above, so an entry lost from both tables would go unnoticed
    // without this count of 7423.
    EXPECT_EQ(nMapped, 7550 - 0x7F);
}

TEST(CharsetTest, DecodeAndEncodeWholeStrings) {
    struct Case {
        int encoding;
        Bytes bytes;
        Units units;
    };
    // The UTF-16 bytes are in little-endian order: 42 30 is U+3042. Their length is given because
    // the text contains a zero byte.
    const Case cases[] = {
        {0,
         "\x82\xA0\x82\xA2"
         "a",
         u"あいa"},
        {1, "\xE3\x81\x82\xF0\x9F\x98\x80", u"あ\xD83D\xDE00"},
        {2, "\x1B$B$\"\x1B(Bz", u"あz"},
        {3, "\xA4\xA2\x8E\xB1", u"あｱ"},
        {4, Bytes("\x42\x30\x41\x00", 4), u"あA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        // The old content must be replaced by the result, not kept in front of it. A null return
        // means success.
        EWideString w(u"previous");
        EXPECT_EQ(vslDecodeString(w, EString(c.bytes.data(), static_cast<int>(c.bytes.size())),
                                  c.encoding),
                  nullptr);
        EXPECT_EQ(Units(w.GetText(), w.GetLength()), c.units);

        EString n("previous");
        EXPECT_EQ(vslEncodeString(n, EWideString(c.units.data(), static_cast<int>(c.units.size())),
                                  c.encoding),
                  nullptr);
        EXPECT_EQ(Bytes(n.GetText(), n.GetLength()), c.bytes);
    }

    // UTF-16: an odd last byte is ignored.
    EWideString w;
    // Three bytes hold one whole unit, so only the A from 41 00 remains.
    vslDecodeString(w, EString("\x41\x00\x42", 3), 4);
    EXPECT_EQ(Units(w.GetText(), w.GetLength()), u"A");

    // An empty source empties the target.
    EWideString full(u"full");
    EXPECT_EQ(vslDecodeString(full, EString(), 0), nullptr);
    EXPECT_EQ(full.GetLength(), 0u);
    EString fullBytes("full");
    EXPECT_EQ(vslEncodeString(fullBytes, EWideString(), 1), nullptr);
    EXPECT_EQ(fullBytes.GetLength(), 0u);
}

// Long texts: ASCII runs of every length around the 8- and 16-byte steps,
// broken by multi-byte characters, and a text of three-byte characters whose
// buffer is cut down to about its length after decoding.
TEST(CharsetTest, LongUTF8TextsDecodeWholeAndKeepNoOversizedBuffer) {
    for (int nRun = 0; nRun <= 40; ++nRun) {
        std::string bytes;
        std::u16string units;
        for (int k = 0; k < 20; ++k) {
            for (int i = 0; i < nRun; ++i) {
                // The starting letter moves with k, so neighbouring runs differ and a block copied
                // from the wrong place shows up.
                const char ch = static_cast<char>('a' + (i + k) % 26);
                bytes += ch;
                units += static_cast<char16_t>(ch);
            }
            // Each round adds five bytes but only two units, so the read and write positions drift
            // apart and runs begin at changing offsets.
            bytes += "\xC3\xA9\xE3\x81\x82";  // é あ
            units += u"\u00E9\u3042";
        }
        EWideString w;
        ASSERT_EQ(vslDecodeString(w, EString(bytes.data(), static_cast<int>(bytes.size())), 1),
                  nullptr);
        ASSERT_EQ(Units(w.GetText(), w.GetLength()), units) << "run " << nRun;
        EXPECT_EQ(w.GetText()[w.GetLength()], u'\0');
    }
    std::string japanese;
    for (int i = 0; i < 3000; ++i) {
        japanese += "\xE3\x81\x82";
    }
    EWideString w;
    ASSERT_EQ(vslDecodeString(w, EString(japanese.data(), static_cast<int>(japanese.size())), 1),
              nullptr);
    EXPECT_EQ(w.GetLength(), 3000u);
    // The source has 9000 bytes for 3000 units. A buffer left at one unit per byte would exceed
    // the limit of 6064.
    EXPECT_LE(w.GetCapacity(), 2u * 3000 + 64);
}

TEST(CharsetTest, UnknownEncodingNumberLeavesTheTargetAlone) {
    // 5 is the first number after the list, and -1 is what DetectEncoding returns when nothing
    // fits, so passing that on unchecked leaves the target as it was.
    for (int nEncoding : {-1, 5, 100}) {
        EWideString w(u"keep");
        const char* pszError = vslDecodeString(w, EString("abc"), nEncoding);
        ASSERT_NE(pszError, nullptr);
        EXPECT_STREQ(pszError, "不正な文字エンコーディングが指定されました。");
        // The result must be the address of a real string, not a small number carried in a pointer
        // as Windows does with resource identifiers.
        EXPECT_GE(reinterpret_cast<uintptr_t>(pszError), 0x10000u);
        EXPECT_EQ(w.Compare(u"keep"), 0);

        EString n("keep");
        EXPECT_STREQ(vslEncodeString(n, EWideString(u"abc"), nEncoding),
                     "不正な文字エンコーディングが指定されました。");
        EXPECT_EQ(n.Compare("keep"), 0);
    }
}

TEST(CharsetTest, DetectEncoding) {
    struct Case {
        const char* name;
        Bytes bytes;
        int encoding;
    };
    // The line feed decides the first two cases: the same three UTF-8 bytes give 1 with it and 0
    // without. The escape ESC $ B is recognised without a line feed, but only when all three bytes
    // are there. 0 is also the answer for plain ASCII and empty text, so it does not prove
    // Shift-JIS.
    const Case cases[] = {
        {"UTF-8 with a line feed", "\xE3\x81\x82\x0A", 1},
        {"UTF-8 without", "\xE3\x81\x82", 0},
        {"JIS escape, 7-bit", "a\x1B$B$\"\x1B(B", 2},
        {"ASCII", "plain text", 0},
        {"empty", "", 0},
        {"Shift-JIS", "\x82\xA0\x82\xA2\x82\xA4\x0A", 0},
        {"EUC-JP", "\xA4\xA2\xA4\xA4\x0A", 3},
        {"UTF-8 text", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\x0A", 1},
        {"ESC without $B", "a\x1B(Bb", 0},
        {"ESC $B at the end, cut", "a\x1B$", 0},
        {"EUC-JP or nothing", "\xFF\xFF\x0A", 3},
        {"nothing fits", "\x80\x0A", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EString(c.bytes.data(), static_cast<int>(c.bytes.size())).DetectEncoding(),
                  c.encoding);
    }
}

TEST(CharsetTest, LongRunsMatchCharacterByCharacter) {
    // Runs of ASCII, kana, kanji and half-width katakana of every length up
    // to a few words, so that the converters' word-at-a-time steps start and
    // end at every offset. Each character converted alone takes the plain
    // path; the whole text must give the same bytes and read back.
    const Units fragments[] = {u"a", u"漢", u"か", u"ｱ", u"\xE9", u"\x00A1", u"Z", u"①"};
    for (uint32_t nSeed = 1; nSeed < 60; ++nSeed) {
        Units text;
        uint32_t x = nSeed;
        for (int k = 0; k < 40; ++k) {
            // The unsigned product wraps at 32 bits, which is well defined, so a seed gives the
            // same text on each run. For seed 1, x becomes 1103527590: x >> 16 is 16838, which
            // selects fragment 6, the Z, and x >> 8 modulo 13 makes a run of 10.
            x = x * 1103515245u + 12345u;
            const Units& fragment = fragments[(x >> 16) % 8];
            for (uint32_t r = (x >> 8) % 13; r > 0; --r) {
                text += fragment;
            }
        }
        struct Pair {
            Encoder encode;
            Decoder decode;
        };
        for (const Pair& c :
             {Pair{vslUnicodeToShiftJIS, vslShiftJISToUnicode},
              Pair{vslUnicodeToEUCJP, vslEUCJPToUnicode}, Pair{vslUnicodeToUTF8, DecodeUTF8}}) {
            Bytes oneByOne;
            for (char16_t ch : text) {
                // Every fragment is a single 16-bit unit, so cutting the text unit by unit never
                // splits a character.
                oneByOne += Encode(c.encode, Units(1, ch));
            }
            SCOPED_TRACE(nSeed);
            EXPECT_EQ(Encode(c.encode, text), oneByOne);
            EXPECT_EQ(Decode(c.decode, oneByOne), text);
        }
        // ISO-2022-JP is checked by the round trip alone: converted one by one, each kanji would
        // carry its own pair of escapes, and the joined bytes would differ from those of the whole
        // text.
        EXPECT_EQ(JIS(ToJIS(text)), text);
    }
}

// Runs of plain units are converted eight and sixteen at a time: one other
// character at every place of texts of every length up to 40 must come out
// as a unit-by-unit conversion gives it, both ways.
TEST(CharsetTest, UTF8RunsOfPlainTextBreakAtEveryPlace) {
    struct Case {
        std::u16string unit;
        std::string bytes;
    };
    // One entry for each length in UTF-8. U+007F is the last one-byte value and must not break a
    // run, and U+1F600 takes two units, so its texts have n + 1 units.
    const Case kCases[] = {
        {u"\u00E9", "\xC3\xA9"},
        {u"\u3042", "\xE3\x81\x82"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\u007F", "\x7F"},
    };
    for (const Case& c : kCases) {
        for (size_t n = 1; n <= 40; ++n) {
            for (size_t at = 0; at < n; ++at) {
                std::u16string text;
                std::string expected;
                for (size_t i = 0; i < n; ++i) {
                    if (i == at) {
                        text += c.unit;
                        expected += c.bytes;
                    } else {
                        char ch = static_cast<char>('a' + i % 26);
                        text += static_cast<char16_t>(ch);
                        expected += ch;
                    }
                }
                const int units = static_cast<int>(text.size());
                ASSERT_EQ(vslUnicodeToUTF8(text.data(), units, nullptr, 0),
                          static_cast<int>(expected.size()));
                // A unit needs at most three bytes; a surrogate pair needs four for its two units,
                // which is less.
                std::string wide(3 * text.size(), '\0');  // room for the worst case
                int nWide = vslUnicodeToUTF8(text.data(), units, wide.data(),
                                             static_cast<int>(wide.size()));
                EXPECT_EQ(wide.substr(0, static_cast<size_t>(nWide)), expected) << n << " " << at;
                // With no spare room, a step that writes a whole block must neither run past the
                // end nor stop before the last character.
                std::string exact(expected.size(), '\0');  // room for exactly the result
                int nExact = vslUnicodeToUTF8(text.data(), units, exact.data(),
                                              static_cast<int>(exact.size()));
                EXPECT_EQ(exact.substr(0, static_cast<size_t>(nExact)), expected) << n << " " << at;
                // Decoding never gives more units than there are bytes, so the byte count is
                // always enough room.
                std::u16string back(expected.size(), u'\0');
                int nBack = vslUTF8ToUnicode(back.data(), static_cast<int>(back.size()),
                                             expected.data(), static_cast<int>(expected.size()));
                EXPECT_EQ(back.substr(0, static_cast<size_t>(nBack)), text) << n << " " << at;
            }
        }
    }
}
