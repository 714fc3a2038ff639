#include "platform/io/case_fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace {

using namespace Platform;

TEST(PlatformCaseFold, MatchesIcuSimpleFoldingForEveryCodePoint) {
    int differences = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto expected =
            static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        if (FoldCase(c) != expected && ++differences <= 10) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " folds to "
                          << static_cast<uint32_t>(FoldCase(c)) << ", ICU says "
                          << static_cast<uint32_t>(expected);
        }
    }
    EXPECT_EQ(differences, 0);
}

TEST(PlatformCaseFold, NamesEqualIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"File.TXT", "file.txt", true},
        {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},  // full-width A and a
        {"\xE2\x84\xAA", "k", true},             // Kelvin sign
        {"\xCF\x82", "\xCE\xA3", true},          // final sigma and capital sigma
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},  // simple folding keeps the sharp s
        {"abc", "abd", false},
        {"a\xFF", "A\xFF", true},  // an invalid byte matches itself
        {"a\xFF", "a\xFE", false},
        {"\xC3\x80", "\xC0\x80", false},  // a malformed sequence is not a letter
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamesEqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
