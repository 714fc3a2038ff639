/*
 * Feeds HTTP response heads to HttpHeaderBlock one line at a time and checks the answer to each:
 * more, complete or invalid. A block takes a status line first, then headers and their folded
 * continuations, until an empty line ends it; Reset empties it again. The bounds on line count and
 * total bytes are checked from both sides, and ParseHttpDecimal is tested separately for strict
 * unsigned 64-bit parsing.
 */
#include "platform/net/http_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Platform::HttpHeaderBlock;
using Result = HttpHeaderBlock::LineResult;

TEST(HttpHeaderBlock, ReadsAStatusLineHeadersAndTheEnd) {
    HttpHeaderBlock block;
    EXPECT_EQ(block.AddLine("HTTP/1.1 404 Not Found\r\n"), Result::more);
    EXPECT_EQ(block.AddLine("Content-Type: text/plain\r\n"), Result::more);
    EXPECT_EQ(block.AddLine("X-Long: first\r\n"), Result::more);
    // A line starting with a tab or space continues the previous header, its leading whitespace
    // replaced by one space, so X-Long reads "first second" and adds no entry of its own.
    EXPECT_EQ(block.AddLine("\tsecond\r\n"), Result::more);
    EXPECT_EQ(block.AddLine("content-type: text/html\n"), Result::more);
    EXPECT_FALSE(block.IsComplete());
    EXPECT_EQ(block.AddLine("\r\n"), Result::complete);
    EXPECT_TRUE(block.IsComplete());
    EXPECT_EQ(block.StatusCode(), 404u);
    EXPECT_EQ(block.StatusText(), "Not Found");
    EXPECT_EQ(block.Version(), "HTTP/1.1");

    std::string value;
    ASSERT_TRUE(block.Find("CONTENT-TYPE", value));
    EXPECT_EQ(value, "text/plain");  // the first of two
    ASSERT_TRUE(block.Find("x-long", value));
    EXPECT_EQ(value, "first second");
    EXPECT_FALSE(block.Find("Content", value));
    // Five lines went in after the status line, but the fold and the empty line add no entry, and
    // the repeated Content-Type keeps its own: three remain.
    EXPECT_EQ(block.Lines().size(), 3u);
    // Nothing is taken after the end.
    EXPECT_EQ(block.AddLine("Late: 1\r\n"), Result::invalid);

    block.Reset();
    EXPECT_FALSE(block.HasStatus());
    EXPECT_TRUE(block.Lines().empty());
}

TEST(HttpHeaderBlock, RefusesMalformedLines) {
    struct Case {
        const char* status;
        const char* header;
    };
    const Case kCases[] = {
        {"HTTP/1.1 2000 OK", nullptr},      {"HTTP/1.1 20 OK", nullptr},
        {"HTTP/1.1 abc OK", nullptr},       {"ICY 200 OK", nullptr},
        {"HTTP/1.1 099 Low", nullptr},      {"HTTP/1.1", nullptr},
        {"HTTP/1.1 200 OK", "NoColon"},     {"HTTP/1.1 200 OK", ": empty name"},
        {"HTTP/1.1 200 OK", "Bad Name: x"}, {"HTTP/1.1 200 OK", " folded first"},
        {"HTTP/1.1 200 OK", "A\r: b"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.status) + " / " + (c.header ? c.header : ""));
        HttpHeaderBlock block;
        if (c.header == nullptr) {
            EXPECT_EQ(block.AddLine(c.status), Result::invalid);
        } else {
            ASSERT_EQ(block.AddLine(c.status), Result::more);
            EXPECT_EQ(block.AddLine(c.header), Result::invalid);
        }
    }
    HttpHeaderBlock block;
    // The explicit length 17 keeps the NUL and the x after it; built from the bare literal, the
    // string would stop at 15 characters and be a valid status line.
    EXPECT_EQ(block.AddLine(std::string("HTTP/1.1 200 OK\0x", 17)), Result::invalid);
    EXPECT_EQ(block.AddLine("HTTP/2 204"), Result::more);
    EXPECT_EQ(block.StatusCode(), 204u);
    EXPECT_EQ(block.StatusText(), "");
}

TEST(HttpHeaderBlock, BoundsTheBlock) {
    HttpHeaderBlock lines;
    ASSERT_EQ(lines.AddLine("HTTP/1.1 200 OK\r\n"), Result::more);
    for (size_t i = 0; i < Platform::kHttpMaxHeaderLines; ++i) {
        ASSERT_EQ(lines.AddLine("X: y\r\n"), Result::more) << i;
    }
    EXPECT_EQ(lines.AddLine("X: y\r\n"), Result::invalid);

    HttpHeaderBlock bytes;
    ASSERT_EQ(bytes.AddLine("HTTP/1.1 200 OK\r\n"), Result::more);
    std::string big = "X-Big: " + std::string(Platform::kHttpMaxHeaderBytes, 'a') + "\r\n";
    EXPECT_EQ(bytes.AddLine(big), Result::invalid);

    // Continuations count too.
    HttpHeaderBlock folded;
    ASSERT_EQ(folded.AddLine("HTTP/1.1 200 OK\r\n"), Result::more);
    ASSERT_EQ(folded.AddLine("X: a\r\n"), Result::more);
    // Each piece is 1003 bytes with its line end, so 100 of them offer 100300 bytes; the byte
    // bound has to stop the loop before they run out.
    std::string piece = " " + std::string(1000, 'b') + "\r\n";
    Result result = Result::more;
    for (int i = 0; i < 100 && result == Result::more; ++i) {
        result = folded.AddLine(piece);
    }
    EXPECT_EQ(result, Result::invalid);
}

TEST(HttpHeaderBlock, DecimalValuesAreStrict) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case kCases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {"5000000000", true, 5000000000ull},
        {"9999999999999999999", true, 9999999999999999999ull},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"12 ", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The 77 shows that a failed parse leaves the output untouched. Among the cases,
        // 18446744073709551616 is 2^64, one more than the type holds.
        uint64_t value = 77;
        EXPECT_EQ(Platform::ParseHttpDecimal(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 77u);
    }
}

}  // namespace
