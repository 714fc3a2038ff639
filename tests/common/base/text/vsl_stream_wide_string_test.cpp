/*
 * Checks a wide string that carries a read cursor and serves as a small scanner. Text comes from
 * the constructor, from Assign or from a file, where loading decodes the bytes by a named
 * encoding, a byte order mark or detection. The scanning calls then move the cursor over tokens,
 * numbers, lines and delimited runs, and the tests check both the value returned and where the
 * cursor stops. A load puts the cursor back to 0, while Assign leaves it for later reads to clip.
 */
#include "common/base/text/vsl_stream_wide_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_file.h"

namespace {

std::u16string Str(const EWideString& w) {
    // The length is passed so that a zero character inside the text is compared too instead of
    // ending it.
    return std::u16string(w.GetText(), w.GetLength());
}

// A memory file holding the bytes, positioned at the start.
class BytesFile : public EMemoryFile {
public:
    explicit BytesFile(const std::string& bytes) {
        Create(16);
        if (!bytes.empty()) {
            Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        Seek(0, VSL_FILE_BEGIN);
    }
};

// A file whose length is not known: it reports 0 and reads in small pieces
// as a pipe would.
class StreamFile : public EMemoryFile {
public:
    explicit StreamFile(const std::string& bytes) : m_strBytes(bytes) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        // The bytes come from m_strBytes and not from the memory file underneath. Once they are
        // used up Read returns 0, which is the only sign of the end a loader gets here.
        const size_t nLeft = m_strBytes.size() - m_nAt;
        const uint32_t n = static_cast<uint32_t>(nLeft < nBytes ? nLeft : nBytes);
        std::memcpy(pBuffer, m_strBytes.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }
    // The length is 0 even while bytes remain, so a loader must not take it to mean an empty file.
    uint32_t GetLength() override { return 0; }
    uint32_t GetPosition() override { return 0; }

private:
    std::string m_strBytes;
    size_t m_nAt = 0;
};

TEST(StreamWideString, DefaultClasses) {
    EStreamWideString s;
    for (char16_t ch : std::u16string(u"!#$%&'()*+,-./:;<=>[\\]^{|}~\"`\x7F \t\n")) {
        EXPECT_TRUE(s.IsDelimiter(ch)) << static_cast<int>(ch);
    }
    // "?", "@" and "_" belong to words, as do characters from 0x80 up such as these two. That is
    // why "abc_1?@" comes out as one token in the next test.
    for (char16_t ch : std::u16string(u"09azAZ?@_\x80\x3042")) {
        EXPECT_FALSE(s.IsDelimiter(ch)) << static_cast<int>(ch);
    }
    // These marks are delimiters as well. The difference shows in tokens: a mark stands alone,
    // while other punctuation runs together.
    for (char16_t ch : std::u16string(u"\"'(),;<>[]{}")) {
        EXPECT_TRUE(s.IsMark(ch)) << static_cast<int>(ch);
    }
    for (char16_t ch : std::u16string(u"!#=+-.a \x80")) {
        EXPECT_FALSE(s.IsMark(ch)) << static_cast<int>(ch);
    }
}

TEST(StreamWideString, GetTokenKinds) {
    struct Case {
        const char16_t* pszText;
        std::u16string tokens;  // tokens and kinds, "text/kind|..."
    };
    // Kind 0 is a word, 1 a run of punctuation and 2 a single mark. In "a+(b" the run "+" ends
    // before "(", because a mark is never joined to it.
    const Case cases[] = {
        {u"  +=x", u"+=/1|x/0|"},
        {u"(x", u"(/2|x/0|"},
        {u"abc_1?@ def", u"abc_1?@/0|def/0|"},
        {u"a+(b", u"a/0|+/1|(/2|b/0|"},
        {u"\x3042\x3044+", u"\x3042\x3044/0|+/1|"},
        {u"a.b:c", u"a/0|./1|b/0|:/1|c/0|"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        EStreamWideString s(c.pszText);
        std::u16string got;
        for (;;) {
            // 99 is no kind at all, so the -1 expected at the end must have been written by
            // GetToken and cannot be left over.
            int nKind = 99;
            const EWideString token = s.GetToken(&nKind);
            if (token.IsEmpty()) {
                EXPECT_EQ(nKind, -1);
                break;
            }
            // The kind is appended as a digit, so "+=" with kind 1 becomes "+=/1|".
            got += Str(token) + u"/" + static_cast<char16_t>(u'0' + nKind) + u"|";
        }
        EXPECT_EQ(got, c.tokens) << "case " << (&c - cases);
    }
}

TEST(StreamWideString, ScanTokenAtASpaceTakesTheSpaceAndPunctuation) {
    EStreamWideString s(u" += x");
    int nKind = -1;
    s.ScanToken(&nKind);
    EXPECT_EQ(nKind, 1);
    // The scan covers the space at 0 and "+=" at 1 and 2, and stops at the space at 3.
    EXPECT_EQ(s.GetPosition(), 3u);
    // At the end nothing moves.
    s.SetPosition(100);
    // The text has 5 characters, so a position of 100 is cut to 5, the end.
    EXPECT_EQ(s.GetPosition(), 5u);
    s.ScanToken(&nKind);
    EXPECT_EQ(s.GetPosition(), 5u);
}

TEST(StreamWideString, NumberRadix) {
    struct Case {
        const char16_t* pszText;
        int nRadix;
    };
    // 2, 8, 10 and 16 come from the suffixes b, o, t and h. 0 means a number without a usable
    // suffix, as in "19o", where 9 is no octal digit. -1 means no number, which includes "1d" and
    // "21b".
    const Case cases[] = {
        {u"1Fh", 16}, {u"101b", 2}, {u"17o", 8},    {u"19o", 0},  {u"12", 0},
        {u"1.5", 0},  {u"x1", -1},  {u"  -  7", 0}, {u"12t", 10}, {u"0FFH", 16},
        {u"", -1},    {u"-", -1},   {u".", -1},     {u"1d", -1},  {u"21b", -1},
    };
    for (const Case& c : cases) {
        EStreamWideString s(c.pszText);
        EXPECT_EQ(s.GetNumberRadix(), c.nRadix) << "case " << (&c - cases);
        // The call only looks ahead, so a number can still be read from the same place afterwards.
        EXPECT_EQ(s.GetPosition(), 0u);
    }
}

TEST(StreamWideString, NumbersWithSuffixes) {
    {
        EStreamWideString s(u"101b+");
        // 101 in base 2 is 4 + 1 = 5. The suffix is consumed with the digits, so the next
        // character is "+".
        EXPECT_EQ(s.GetInteger64(0), 5);
        EXPECT_EQ(s.PeekChar(), u'+');
    }
    {
        EStreamWideString s(u"1Fh;");
        EXPECT_EQ(s.GetInteger64(0), 31);
        EXPECT_EQ(s.PeekChar(), u';');
    }
    {
        EStreamWideString s(u"-1.5");
        EXPECT_DOUBLE_EQ(s.GetReal(0), -1.5);
        EXPECT_TRUE(s.IsAtEnd());
    }
    {
        EStreamWideString s(u"  - 42 rest");
        // Spaces are skipped before and after the sign, but the one behind the digits is left in
        // place.
        EXPECT_EQ(s.GetInteger(10), -42);
        EXPECT_EQ(s.PeekChar(), u' ');
    }
    {
        EStreamWideString s(u"17o");
        EXPECT_EQ(s.GetInteger(0), 15);
    }
    {
        EStreamWideString s(u"0.8h");
        // The suffix holds for the fraction too: 8 in the first hexadecimal place is 8 / 16 = 0.5.
        EXPECT_DOUBLE_EQ(s.GetReal(0), 0.5);
    }
    {
        // 64-bit arithmetic wraps; GetInteger keeps the low 32 bits.
        EStreamWideString s(u"100000000h");
        EXPECT_EQ(s.GetInteger(0), 0);
        // Reading moved the cursor past the number, so it is set back to read the same digits at
        // full width.
        s.SetPosition(0);
        EXPECT_EQ(s.GetInteger64(0), 0x100000000LL);
    }
    {
        EStreamWideString s(u"x1");
        // Without a number the result is 0, the same as for a real zero. GetNumberRadix tells them
        // apart, giving -1 for "x1".
        EXPECT_EQ(s.GetInteger(0), 0);
        EXPECT_DOUBLE_EQ(s.GetReal(0), 0.0);
    }
}

TEST(StreamWideString, SkipLine) {
    struct Case {
        const char16_t* pszText;
        uint32_t nAfter;
    };
    // A CR and an LF in either order make one line end, so the cursor goes to 3. The same
    // character twice makes two line ends, and only the first is skipped, which leaves it at 2.
    const Case cases[] = {
        {u"a\r\nb", 3}, {u"a\n\rb", 3}, {u"a\r\rb", 2}, {u"a\n\nb", 2}, {u"abc", 3},
    };
    for (const Case& c : cases) {
        EStreamWideString s(c.pszText);
        s.SkipLine();
        EXPECT_EQ(s.GetPosition(), c.nAfter);
    }
    EStreamWideString s(u"x\r\r");
    // The first call stops at 2 with a line end still ahead and returns 0. The second reaches the
    // end of the text at 3 and returns 1.
    EXPECT_EQ(s.SkipLine(), 0);
    EXPECT_EQ(s.SkipLine(), 1);
}

TEST(StreamWideString, SkipOneOf) {
    EStreamWideString minus(u"  -");
    // Spaces in front are skipped, and the matching character is consumed and returned. Without a
    // match the result is 0, and the "x" below stays unread.
    EXPECT_EQ(minus.SkipOneOf(u"+-"), u'-');
    EXPECT_TRUE(minus.IsAtEnd());
    EStreamWideString x(u"x");
    EXPECT_EQ(x.SkipOneOf(u"+-"), 0);
    EXPECT_EQ(x.GetPosition(), 0u);
}

TEST(StreamWideString, WordsAndDelimitedRuns) {
    EStreamWideString s(u"  key=\"a b\" tail");
    // A word ends at white space only, so the delimiters "=" and the quote stay inside it.
    EXPECT_EQ(Str(s.GetWord()), u"key=\"a");
    EStreamWideString t(u"key=\"a b\" tail");
    // The stop character is stepped over but not returned, so the next call starts inside the
    // quotes and yields "a b". "#" does not occur, so the last call takes the rest of the text.
    EXPECT_EQ(Str(t.GetToChar(u'"', 0)), u"key=");
    EXPECT_EQ(Str(t.GetToChar(u'"', 0)), u"a b");
    EXPECT_EQ(Str(t.GetToChar(u'#', 0)), u" tail");
    EXPECT_TRUE(t.IsAtEnd());
    EXPECT_EQ(t.GetChar(), 0);
    EXPECT_EQ(t.PeekChar(), 0);
}

TEST(StreamWideString, ClearTextLeavesOneZeroCharacter) {
    EStreamWideString s(u"abc");
    s.SetPosition(2);
    // Besides dropping the text, ClearText takes the cursor from 2 back to 0.
    s.ClearText();
    EXPECT_EQ(s.GetLength(), 1u);
    EXPECT_EQ(s.GetText()[0], 0);
    EXPECT_EQ(s.GetPosition(), 0u);
    EXPECT_EQ(s.SkipSpace(), 1);
}

TEST(StreamWideString, ChangingTheTextKeepsTheCursorClipped) {
    EStreamWideString s(u"abcdef");
    s.SetPosition(5);
    // The cursor was at 5 and the new text has only 2 characters, so a read that trusted the old
    // position would go past the end.
    s.Assign(u"ab");
    EXPECT_EQ(s.GetChar(), 0);  // reads clip to the new length
    EXPECT_EQ(Str(s.GetWord()), u"");
}

TEST(StreamWideString, LoadTextByteOrderMarksAndDetection) {
    struct Case {
        std::string bytes;
        const char* pszName;
        std::u16string text;
    };
    // With a null name a byte order mark decides and is dropped, and without one the encoding is
    // detected from the bytes. The two UTF-16 entries hold zero bytes, so their lengths 6 and 4
    // are given explicitly.
    const Case cases[] = {
        {std::string("\xFF\xFE"
                     "a\0\x42\x30",
                     6),
         nullptr, u"a\x3042"},
        {"\xEF\xBB\xBF"
         "a\xE3\x81\x82",
         nullptr, u"a\x3042"},
        {"a\x82\xA0", nullptr, u"a\x3042"},                // Shift-JIS, detected
        {"a\xB4\xC1\xBB\xFA", nullptr, u"a\x6F22\x5B57"},  // EUC-JP, detected
        {"a\x1B$B$\"\x1B(B", nullptr, u"a\x3042"},         // ISO-2022-JP, detected
        {"a\xA4\xA2", "euc-jp", u"a\x3042"},
        {"a\xE3\x81\x82", "utf-8", u"a\x3042"},
        {std::string("\xFF\xFE"
                     "a\0",
                     4),
         "utf-16",
         u"\xFEFF"
         u"a"},  // a named encoding keeps the mark
        {"plain", nullptr, u"plain"},
        {"", nullptr, u""},
    };
    for (const Case& c : cases) {
        BytesFile file(c.bytes);
        // Old text and a moved cursor are set up first, to show that a load replaces the one and
        // resets the other.
        EStreamWideString s(u"old");
        s.SetPosition(2);
        EXPECT_EQ(s.LoadText(&file, c.pszName), 0);
        EXPECT_EQ(Str(s), c.text) << c.bytes;
        EXPECT_EQ(s.GetPosition(), 0u);

        // The same bytes from a file of unknown length.
        StreamFile stream(c.bytes);
        EStreamWideString t;
        EXPECT_EQ(t.LoadText(&stream, c.pszName), 0);
        EXPECT_EQ(Str(t), c.text) << c.bytes;
    }
}

TEST(StreamWideString, LoadTextOfUnknownLengthReadsEveryPiece) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += "line " + std::to_string(i) + "\n";
    }
    StreamFile stream(bytes);
    EStreamWideString s;
    EXPECT_EQ(s.LoadText(&stream, "utf-8"), 0);
    // The lines add up to 28890 bytes, all ASCII, so characters and bytes are equal in number and
    // a lost or repeated piece would change the length.
    EXPECT_EQ(s.GetLength(), bytes.size());
}

TEST(StreamWideString, LoadTextFromTheFilePosition) {
    BytesFile file("skip:rest");
    // Position 5 is just behind "skip:". Loading takes what lies from there to the end and does
    // not go back to the start of the file.
    file.Seek(5, VSL_FILE_BEGIN);
    EStreamWideString s;
    EXPECT_EQ(s.LoadText(&file, nullptr), 0);
    EXPECT_EQ(Str(s), u"rest");
}

TEST(StreamWideString, LoadAnsiAndUnicodeText) {
    BytesFile ansi("a\xE3\x81\x82");
    EStreamWideString s;
    // The three bytes after "a" are one character in UTF-8, which is how LoadAnsiText decodes them
    // here.
    EXPECT_EQ(s.LoadAnsiText(&ansi), 0);
    EXPECT_EQ(Str(s), u"a\x3042");

    // Five bytes are two 16-bit units, low byte first (42 30 is 0x3042), and one byte over. The
    // explicit length keeps the zero byte.
    BytesFile wide(std::string("a\0\x42\x30\x7A", 5));
    EXPECT_EQ(s.LoadUnicodeText(&wide), 0);
    EXPECT_EQ(Str(s), u"a\x3042");  // the odd byte is left
}

TEST(StreamWideString, ShortReadsLeaveTheTextUnchanged) {
    class ShortFile : public BytesFile {
    public:
        ShortFile() : BytesFile("abcdef") {}
        // The file reports its length of 6 but gives at most 2 bytes for each read. When the
        // length is known, a short read is a failure and not the end of the text.
        uint32_t Read(void* p, uint32_t n) override { return BytesFile::Read(p, n > 2 ? 2 : n); }
    };
    ShortFile file;
    EStreamWideString s(u"keep");
    EXPECT_EQ(s.LoadAnsiText(&file), 1);
    EXPECT_EQ(Str(s), u"keep");
    // The failed load has already consumed bytes, so the file is rewound for the second loader to
    // meet the same short read.
    file.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(s.LoadUnicodeText(&file), 1);
    EXPECT_EQ(Str(s), u"keep");
}

TEST(StreamWideString, RuntimeClass) {
    EStreamWideString s;
    EXPECT_STREQ(s.GetClassName(), "EStreamWideString");
    // The class record links to that of EWideString, so the cast to the base succeeds and gives
    // the same address.
    EXPECT_TRUE(s.IsKindOf(&EWideString::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<EWideString>(&s), &s);
}

}  // namespace
