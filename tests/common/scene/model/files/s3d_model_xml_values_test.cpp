// The XML model file's real-list writer and number-list reader against
// their plain first forms (s3d_model_xml_values_reference.h): the same
// units for every float, bit-identical doubles for every number text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "s3d_model_xml_values_reference.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace {

using namespace MirelGL;
using SSystem::SString;

std::u16string Units(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

float FloatOfBits(uint32_t n) {
    float f;
    std::memcpy(&f, &n, sizeof f);
    return f;
}

uint64_t BitsOfDouble(double r) {
    uint64_t n;
    std::memcpy(&n, &r, sizeof n);
    return n;
}

// Both writers over the same values; the units and the open count agree.
void ExpectSameList(const std::vector<float>& values, uint32_t nPerLine) {
    SString ours;
    SString reference;
    const uint32_t nOurs =
        s3dFormatRealList(ours, values.data(), uint32_t(values.size()), nPerLine);
    const uint32_t nReference = model_xml_reference::ReferenceFormatRealList(
        reference, values.data(), uint32_t(values.size()), nPerLine);
    ASSERT_EQ(Narrow(Units(ours)), Narrow(Units(reference)));
    ASSERT_EQ(nOurs, nReference);
}

// The values the writer's exponent search treats apart: zeros, the
// smallest and largest floats, every power of ten and its neighbours,
// values that round up to the next power, non-numbers.
std::vector<float> EdgeFloats() {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 10.0f,
                                 9.999999f,
                                 9.9999999f,
                                 0.99999999f,
                                 0.1f,
                                 0.5f,
                                 1.5f,
                                 2.5e-8f,
                                 1.0e-8f,
                                 5.0e-9f,
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 FloatOfBits(0x7F800001u),
                                 FloatOfBits(0x00000003u),
                                 FloatOfBits(0x007FFFFFu)};
    for (int k = -45; k <= 38; ++k) {
        const float f = static_cast<float>(std::pow(10.0, k));
        for (const float g : {f, std::nextafter(f, 0.0f), std::nextafter(f, 1e39f)}) {
            values.push_back(g);
            values.push_back(-g);
            // ties of the eighth decimal: x.xxxxxxxx5 times the power
            values.push_back(static_cast<float>(1.000000005 * g));
            values.push_back(static_cast<float>(9.999999995 * g));
        }
    }
    return values;
}

TEST(ModelXmlValueForms, WriterMatchesReferenceOnEdgeValues) {
    const std::vector<float> values = EdgeFloats();
    for (const float f : values) {
        ExpectSameList({f}, 1);
    }
    for (const uint32_t nPerLine : {0u, 1u, 3u, 4u, 5u, 16u, 1000u}) {
        ExpectSameList(values, nPerLine);
    }
    ExpectSameList({}, 4);
}

// Every float class by random bit patterns, and values of the magnitudes
// a model holds (weights, positions, coordinates).
TEST(ModelXmlValueForms, WriterMatchesReferenceOnRandomFloats) {
    std::mt19937 random(1201);
    std::uniform_int_distribution<uint32_t> bits;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> scale(-12, 12);
    std::vector<float> values(4096);
    for (int nRound = 0; nRound < 500; ++nRound) {
        for (float& f : values) {
            f = nRound % 2 == 0 ? FloatOfBits(bits(random))
                                : unit(random) * std::ldexp(1.0f, scale(random) * 3);
        }
        ExpectSameList(values, 1 + nRound % 6);
    }
}

TEST(ModelXmlValueForms, WriterAppendsToText) {
    SString out(u"x ");
    const float values[3] = {1.0f, 1234.5f, 0.00100000005f};
    EXPECT_EQ(s3dFormatRealList(out, values, 3, 4), 3u);
    EXPECT_EQ(Narrow(Units(out)), "x 1.00000000 1.23450000e+3 1.00000005e-3");
    EXPECT_EQ(s3dFormatRealList(out, values, 1, 1), 0u);
    EXPECT_EQ(Narrow(Units(out)), "x 1.00000000 1.23450000e+3 1.00000005e-31.00000000\n");
}

// Both readers over the same text: the same count and the same bits.
void ExpectSameNumbers(const std::u16string& text, uint32_t nCount = 64) {
    std::vector<double> ours(nCount, 7.0);
    std::vector<double> reference(nCount, 7.0);
    const uint32_t nOurs =
        s3dReadNumberList(ours.data(), nCount, text.c_str(), uint32_t(text.size()));
    const uint32_t nReference = model_xml_reference::ReferenceReadNumberList(
        reference.data(), nCount, text.c_str(), uint32_t(text.size()));
    ASSERT_EQ(nOurs, nReference) << Narrow(text);
    for (uint32_t i = 0; i < nCount; ++i) {
        ASSERT_EQ(BitsOfDouble(ours[i]), BitsOfDouble(reference[i]))
            << Narrow(text) << " value " << i << ": " << ours[i] << " against " << reference[i];
    }
}

TEST(ModelXmlValueForms, ReaderMatchesReferenceOnEdgeTexts) {
    const char* const texts[] = {
        "0",
        "-0",
        "+0.0e-999999",
        "0e99999999",
        "1",
        "-1.5",
        "1.",
        ".5",
        "5.e3",
        "1e",
        "1e+",
        "1e-",
        "1e-5x",
        "2.5E+3",
        "9007199254740992",
        "9007199254740993",
        "9007199254740993e-3",
        "18446744073709551615",
        "99999999999999999999",
        "1234567890123456789",
        "12345678901234567890",
        "0.0000000000000000000000001",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "123456789e-22",
        "123456789e+22",
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "1e1234567",
        "1e-1234567",
        "1e0000001",
        "1.00000005e-3",
        "1.23450000e+3",
        "3.40282347e+38",
        "1.40129846e-45",
        "0.30000000000000004",
        "0.1 0.2 0.3,0.4",
        "1\t2\r\n3  -4 +5 --6",
        "1,2",
        "1 2 x 3",
        "",
        "   ",
        "-",
        "+.",
        // the writer's zero, and forms beside it
        "0.00000000",
        "-0.00000000",
        "+0.00000000 0.00000000\t-0.00000000\n0.00000000 ",
        "0.00000000e+5 -0.00000000e-3",
        "0.000000001 0.0000000 0.00000001 00.00000000 1.00000000 0.00000000x",
        "0.00000000,0.00000000.0",
    };
    for (const char* psz : texts) {
        const std::string narrow(psz);
        ExpectSameNumbers(std::u16string(narrow.begin(), narrow.end()));
    }
    // more digits than the general form keeps
    ExpectSameNumbers(u"1" + std::u16string(70, u'0') + u".5 2");
    ExpectSameNumbers(u"0." + std::u16string(70, u'0') + u"1e60 2");
    ExpectSameNumbers(u"1" + std::u16string(59, u'0') + u" 2");
    ExpectSameNumbers(u"1" + std::u16string(58, u'9') + u".99e-3 2");
    // a count below the numbers in the text
    ExpectSameNumbers(u"1 2 3 4", 2);
    ExpectSameNumbers(u"1 2 3 4", 0);
}

// Runs of the writer's zeros, one space apart, of every length up to past
// the 16-unit steps, ended by every kind of unit that may follow a zero,
// with a count below, at and above the numbers in the text.
TEST(ModelXmlValueForms, ReaderMatchesReferenceOnRunsOfZeros) {
    const char* const endings[] = {"",
                                   " ",
                                   "\n",
                                   "  0.00000000",
                                   " 1.00000000",
                                   " 0.00000000e+1",
                                   " 0.00000000E-2",
                                   " 0.000000001",
                                   " 0.0000000",
                                   " -0.00000000",
                                   " +0.00000000 0.00000000",
                                   "e",
                                   "0",
                                   "x 0.00000000",
                                   ",0.00000000",
                                   "\t0.00000000",
                                   "\r\n0.00000000 0.00000000",
                                   " 0.00000000x",
                                   " 0.00000000 0.00000000.5"};
    for (uint32_t nZeros = 1; nZeros <= 9; ++nZeros) {
        for (const char* pszEnding : endings) {
            std::string narrow;
            for (uint32_t k = 0; k < nZeros; ++k) {
                narrow += k == 0 ? "0.00000000" : " 0.00000000";
            }
            narrow += pszEnding;
            const std::u16string text(narrow.begin(), narrow.end());
            for (const uint32_t nCount : {nZeros - 1, nZeros, nZeros + 1, nZeros + 2, 64u}) {
                ASSERT_NO_FATAL_FAILURE(ExpectSameNumbers(text, nCount));
                // the bytes, where they tell (before a line break that the
                // document would join), give the numbers of the units
                std::vector<double> fromBytes(nCount, 7.0);
                std::vector<double> fromUnits(nCount, 7.0);
                const uint32_t nBytes = s3dReadNumberList(
                    fromBytes.data(), nCount, reinterpret_cast<const uint8_t*>(narrow.data()),
                    static_cast<uint32_t>(narrow.size()));
                const uint32_t nUnits = s3dReadNumberList(fromUnits.data(), nCount, text.c_str(),
                                                          static_cast<uint32_t>(text.size()));
                if (nBytes != UINT32_MAX) {
                    ASSERT_EQ(nBytes, nUnits) << narrow;
                    for (uint32_t i = 0; i < nCount; ++i) {
                        ASSERT_EQ(BitsOfDouble(fromBytes[i]), BitsOfDouble(fromUnits[i])) << narrow;
                    }
                }
            }
        }
    }
}

// Random number texts of every form the reader takes, and what the writer
// writes for random floats.
TEST(ModelXmlValueForms, ReaderMatchesReferenceOnRandomTexts) {
    std::mt19937 random(1202);
    auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
    static const char16_t s_separators[] = u"   \t\r\n";
    for (int nRound = 0; nRound < 50000; ++nRound) {
        std::u16string text;
        for (int nNumber = 0; nNumber < 24; ++nNumber) {
            text += s_separators[pick(6)];
            if (pick(4) == 0) {
                text += pick(2) == 0 ? u'-' : u'+';
            }
            const uint32_t nInteger = pick(8) == 0 ? pick(30) : 1 + pick(10);
            for (uint32_t k = 0; k < nInteger; ++k) {
                text += static_cast<char16_t>(u'0' + (k == 0 && pick(3) == 0 ? 0 : pick(10)));
            }
            if (pick(3) != 0) {
                text += u'.';
                const uint32_t nFraction = pick(8) == 0 ? pick(40) : pick(12);
                for (uint32_t k = 0; k < nFraction; ++k) {
                    text += static_cast<char16_t>(u'0' + pick(10));
                }
            }
            if (pick(2) == 0) {
                text += pick(2) == 0 ? u'e' : u'E';
                const uint32_t nSign = pick(3);
                if (nSign != 0) {
                    text += nSign == 1 ? u'-' : u'+';
                }
                const uint32_t nExponent = pick(10) == 0 ? pick(9) : 1 + pick(2);
                for (uint32_t k = 0; k < nExponent; ++k) {
                    text += static_cast<char16_t>(u'0' + pick(10));
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSameNumbers(text, 24));
    }
    std::uniform_int_distribution<uint32_t> bits;
    std::vector<float> values(1000);
    for (int nRound = 0; nRound < 200; ++nRound) {
        for (float& f : values) {
            f = FloatOfBits(bits(random));
        }
        SString written;
        s3dFormatRealList(written, values.data(), uint32_t(values.size()), 5);
        ASSERT_NO_FATAL_FAILURE(ExpectSameNumbers(Units(written), 1000));
    }
}

// The units an XML document makes of a text (the text node of an element
// holding it).
std::u16string DocumentUnits(const std::string& text) {
    const std::string document = "<r>" + text + "</r>";
    SSystem::SXMLDocument doc;
    doc.ReadBytes(reinterpret_cast<const uint8_t*>(document.data()),
                  static_cast<uint32_t>(document.size()));
    const SString* p =
        doc.GetChildAt(0) != nullptr ? doc.GetChildAt(0)->FindTextContent() : nullptr;
    return p != nullptr ? Units(*p) : std::u16string();
}

// The integer lists (index lists): over the units as the reference reads
// them; over the bytes of a kept text, the numbers of the units the
// document makes of them wherever the bytes tell, and that they tell as
// expected.
TEST(ModelXmlValueForms, IntegerReadersMatchTheReferenceAndTheDocumentUnits) {
    struct Case {
        const char* text;
        bool bTells;
    };
    const Case cases[] = {
        {"0 1 2&#10;\r\n\t\t\t3 4 5&#10;\r\n\t\t\t6 7 8&#10;\r\n", true},
        {"4294967295 4294967296 99999999999 -1 +7 -0", true},
        {"1 2\r\n3 4", false},  // the lines are joined: "1 23 4"
        {"1 2&#10;3", true},
        {"1&#32;2", false},
        {"1&#50;", false},
        {"1 - 2", true},
        {"1 -\r\n2", false},
        {"1 -&#10;\r\n2", true},
        {"1 +&#50;", false},
        {"1 2 x 3", true},
        {"1,2", true},
        {"1-2+3", true},
        {"7&#10;", true},
        {"7\r\n", true},
        {"", true},
        {"&#10;", true},
        {"1 2 3 1.5 4", true},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        const std::u16string units = DocumentUnits(text);
        for (uint32_t nCount : {1u, 2u, 3u, 64u}) {
            std::vector<uint32_t> fromBytes(nCount, 7);
            std::vector<uint32_t> fromUnits(nCount, 7);
            std::vector<uint32_t> reference(nCount, 7);
            const uint32_t nBytes = s3dReadIntegerList(
                fromBytes.data(), nCount, reinterpret_cast<const uint8_t*>(text.data()),
                static_cast<uint32_t>(text.size()));
            const uint32_t nUnits = s3dReadIntegerList(fromUnits.data(), nCount, units.c_str(),
                                                       static_cast<uint32_t>(units.size()));
            const uint32_t nReference = model_xml_reference::ReferenceReadIntegerList(
                reference.data(), nCount, units.c_str(), static_cast<uint32_t>(units.size()));
            ASSERT_EQ(nUnits, nReference) << text;
            EXPECT_EQ(fromUnits, reference) << text;
            if (nCount == 64u) {
                EXPECT_EQ(nBytes != UINT32_MAX, c.bTells) << text;
            }
            if (nBytes != UINT32_MAX) {
                ASSERT_EQ(nBytes, nUnits) << text << " count " << nCount;
                EXPECT_EQ(fromBytes, fromUnits) << text;
            }
        }
    }
    // random lists of integers, signs and blanks
    std::mt19937 random(1204);
    static const char* const s_pieces[] = {"0", "7",  "42",          "4294967296", "-3",   "+9",
                                           " ", "  ", "\t",          "&#10;",      "\r\n", "-",
                                           "+", "x",  "&#10;\r\n\t", ".5"};
    for (int nRound = 0; nRound < 3000; ++nRound) {
        std::string text;
        const uint32_t nPieces = 1 + random() % 16;
        for (uint32_t k = 0; k < nPieces; ++k) {
            text += s_pieces[random() % 16];
        }
        const std::u16string units = DocumentUnits(text);
        const std::u16string plain(text.begin(), text.end());
        for (uint32_t nCount : {1u, 3u, 64u}) {
            std::vector<uint32_t> a(nCount, 7);
            std::vector<uint32_t> b(nCount, 7);
            ASSERT_EQ(s3dReadIntegerList(a.data(), nCount, plain.c_str(), uint32_t(plain.size())),
                      model_xml_reference::ReferenceReadIntegerList(b.data(), nCount, plain.c_str(),
                                                                    uint32_t(plain.size())));
            ASSERT_EQ(a, b) << text;
            std::vector<uint32_t> fromBytes(nCount, 7);
            std::vector<uint32_t> fromUnits(nCount, 7);
            const uint32_t nBytes = s3dReadIntegerList(
                fromBytes.data(), nCount, reinterpret_cast<const uint8_t*>(text.data()),
                static_cast<uint32_t>(text.size()));
            const uint32_t nUnits = s3dReadIntegerList(fromUnits.data(), nCount, units.c_str(),
                                                       static_cast<uint32_t>(units.size()));
            if (nBytes != UINT32_MAX) {
                ASSERT_EQ(nBytes, nUnits) << text;
                ASSERT_EQ(fromBytes, fromUnits) << text;
            }
        }
    }
}

// Runs of the writer's zeros over the bytes of a text, apart by a space or
// by a line's end as the writer makes it, among other forms: the numbers
// of the units the document makes of them, wherever the bytes tell.
TEST(ModelXmlValueForms, ByteReadersReadRunsOfZerosAsTheDocumentUnits) {
    const char* const separators[] = {" ", "&#10;\r\n\t\t", "&#10;", "&#10;\n", "&#10; "};
    const char* const others[] = {
        "0.00000000", "0.00000000",  "0.00000000",  "-0.00000000", "0.00000000e+1",
        "1.00000000", "0.000000001", "0.00000000x", "&#10;",       "&#10;\r\n",
        "\r\n",       "&#32;",       "  "};
    std::mt19937 random(1203);
    for (int nRound = 0; nRound < 4000; ++nRound) {
        std::string text;
        const uint32_t nItems = 1 + random() % 12;
        for (uint32_t k = 0; k < nItems; ++k) {
            if (k != 0) {
                text += separators[random() % 5];
            }
            text += others[random() % 13];
        }
        const std::u16string units = DocumentUnits(text);
        for (const uint32_t nCount : {1u, nItems / 2, 64u}) {
            std::vector<double> fromBytes(nCount, 7.0);
            std::vector<double> fromUnits(nCount, 7.0);
            const uint32_t nBytes = s3dReadNumberList(fromBytes.data(), nCount,
                                                      reinterpret_cast<const uint8_t*>(text.data()),
                                                      static_cast<uint32_t>(text.size()));
            const uint32_t nUnits = s3dReadNumberList(fromUnits.data(), nCount, units.c_str(),
                                                      static_cast<uint32_t>(units.size()));
            if (nBytes == UINT32_MAX) {
                continue;
            }
            ASSERT_EQ(nBytes, nUnits) << text;
            for (uint32_t i = 0; i < nCount; ++i) {
                ASSERT_EQ(BitsOfDouble(fromBytes[i]), BitsOfDouble(fromUnits[i])) << text;
            }
        }
    }
    // the writer's lines of weights read from their bytes
    std::string lines;
    for (int k = 0; k < 40; ++k) {
        lines += "\t\t\t\t\t0.00000000 0.00000000 0.00000000 0.00000000 0.00000000&#10;\r\n";
    }
    lines = lines.substr(5);
    std::vector<double> values(200, 7.0);
    EXPECT_EQ(s3dReadNumberList(values.data(), 200, reinterpret_cast<const uint8_t*>(lines.data()),
                                static_cast<uint32_t>(lines.size())),
              200u);
    for (const double r : values) {
        EXPECT_EQ(BitsOfDouble(r), BitsOfDouble(0.0));
    }
}

// The writer's lists as a document file holds them (each line break
// written as "&#10;" and a new line with its indent), read from their bytes:
// the numbers of the list read from the writer's units, bit for bit, over
// random floats of every class and of the magnitudes a model holds, with
// zeros among them; each list also with its separators, signs and
// exponents changed here and there (other forms amid the writer's).
TEST(ModelXmlValueForms, ByteReadersReadTheWritersLists) {
    std::mt19937 random(1205);
    std::uniform_int_distribution<uint32_t> bits;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> scale(-12, 12);
    for (int nRound = 0; nRound < 600; ++nRound) {
        std::vector<float> values(64 + random() % 64);
        for (float& f : values) {
            const uint32_t nKind = random() % 4;
            f = nKind == 0   ? 0.0f
                : nKind == 1 ? FloatOfBits(bits(random))
                             : unit(random) * std::ldexp(1.0f, scale(random) * 3);
        }
        SString written;
        s3dFormatRealList(written, values.data(), uint32_t(values.size()), 1 + nRound % 7);
        std::string text;
        for (const char16_t c : Units(written)) {
            text += c == u'\n' ? std::string("&#10;\r\n\t\t\t") : std::string(1, char(c));
        }
        // trailing blanks of the last line end the text
        while (!text.empty() && static_cast<uint8_t>(text.back()) <= 0x20) {
            text.pop_back();
        }
        if (nRound % 2 == 1) {
            // forms beside the writer's: a '+', an exponent without its sign or
            // of three digits, two spaces, a tab, a digit more
            static const char* const s_edits[][2] = {{" -", " +"}, {"e+", "e"}, {"e-1", "e-001"},
                                                     {" ", "  "},  {" ", "\t"}, {"00 ", "005 "}};
            for (int nEdit = 0; nEdit < 3; ++nEdit) {
                const auto& edit = s_edits[random() % 6];
                const size_t nAt = text.find(edit[0], random() % text.size());
                if (nAt != std::string::npos) {
                    text.replace(nAt, std::strlen(edit[0]), edit[1]);
                }
            }
        }
        const std::u16string units = DocumentUnits(text);
        for (const uint32_t nCount : {uint32_t(values.size()) / 2, uint32_t(values.size()) + 4}) {
            std::vector<double> fromBytes(nCount, 7.0);
            std::vector<double> fromUnits(nCount, 7.0);
            const uint32_t nBytes = s3dReadNumberList(fromBytes.data(), nCount,
                                                      reinterpret_cast<const uint8_t*>(text.data()),
                                                      static_cast<uint32_t>(text.size()));
            const uint32_t nUnits = s3dReadNumberList(fromUnits.data(), nCount, units.c_str(),
                                                      static_cast<uint32_t>(units.size()));
            ASSERT_NE(nBytes, UINT32_MAX) << text;
            ASSERT_EQ(nBytes, nUnits) << text;
            for (uint32_t i = 0; i < nCount; ++i) {
                ASSERT_EQ(BitsOfDouble(fromBytes[i]), BitsOfDouble(fromUnits[i]))
                    << text << " value " << i;
            }
            if (nRound % 2 == 0) {
                // the writer's own list: every value
                EXPECT_EQ(nBytes, std::min<uint32_t>(nCount, uint32_t(values.size())));
            }
        }
    }
}

// The readers over the bytes of a text, as a document keeps them (from the
// first unit above a blank), against the readers over the units the
// document makes of them: the same numbers whenever the bytes tell, and
// whether they tell as expected.
TEST(ModelXmlValueForms, ByteReadersMatchTheDocumentUnits) {
    struct Case {
        const char* text;
        bool bTells;
    };
    const Case cases[] = {
        {"1.00000000 -2.50000000e-3 3&#10;\r\n\t\t4 5 6&#10;\r\n\t\t7.5", true},
        {"1.00000000e+2&#10;\r\n\t1.00000000e-22&#10;\n", true},
        {"1.5\r\n2.5", false},            // the lines are joined: "1.52.5"
        {"1.5&#10;\r\n2.5\r\n7", false},  // so are the later ones
        {"1&#32;2", false},               // a blank by another reference
        {"1&#10;2&#10;3", true},
        {"1.0e&#10;\r\n5", true},
        {"-1e+5&#10;\r\n\t+.5 7", true},
        {"12345678901234567890.5e-400&#10;\n3", true},
        {"0.12345678&#10;9 1e400 -1e-400", true},
        {"1 2 3 x 4", true},
        {"1,2", true},
        {"7&#10;", true},
        {"7&#10", false},  // no ';': the text as it is
        {"1 \t 2  &#10; \r\n 3", true},
        {"5 6&#10;\r\n&#10;\r\n8", true},
        // a sign or an exponent's "e" before a line break: joined to the next line
        {"1.23e-\n0+00000000 3.4", false},
        {"1.00000000e\r\n5", false},
        {"2.5E+\t\r\n7", false},
        {"-\r\n5", false},
        {"+&#53;", false},
        {"1.0e&#49;", false},
        {"1.0e \t5", true},  // blanks without a break are kept
        {"1.0e-&#10;\r\n5", true},
        {"7e\r\n", true},  // the break ends the text
        // runs of the writer's zeros
        {"0.00000000 0.00000000 0.00000000 0.00000000 0.00000000 0.00000000", true},
        {"0.00000000 0.00000000 0.00000000 0.00000000\r\n0.00000000 0.00000000", false},
        {"0.00000000 0.00000000 0.00000000&#10;\r\n\t0.00000000 0.00000000 0.00000000 1", true},
        {"0.00000000 0.00000000 0.00000000 0.00000000 0.00000000e5 0.00000000 0.00000000", true},
        {"0.00000000 0.00000000 0.00000000 0.00000000 0.00000000&#10;", true},
        {"0.00000000 0.00000000 0.00000000 0.00000000 0.00000000&#32;0.00000000", false},
        {"0.00000000 0.00000000 0.00000000 0.00000000 0.000000005 0.00000000 7", true},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        const std::u16string units = DocumentUnits(text);
        for (uint32_t nCount : {1u, 2u, 3u, 64u}) {
            std::vector<double> fromBytes(nCount, 7.0);
            std::vector<double> fromUnits(nCount, 7.0);
            const uint32_t nBytes = s3dReadNumberList(fromBytes.data(), nCount,
                                                      reinterpret_cast<const uint8_t*>(text.data()),
                                                      static_cast<uint32_t>(text.size()));
            const uint32_t nUnits = s3dReadNumberList(fromUnits.data(), nCount, units.c_str(),
                                                      static_cast<uint32_t>(units.size()));
            if (nCount == 64u) {
                EXPECT_EQ(nBytes != UINT32_MAX, c.bTells) << text;
            }
            if (nBytes == UINT32_MAX) {
                continue;
            }
            ASSERT_EQ(nBytes, nUnits) << text << " count " << nCount;
            for (uint32_t i = 0; i < nUnits; ++i) {
                EXPECT_EQ(BitsOfDouble(fromBytes[i]), BitsOfDouble(fromUnits[i])) << text;
            }
        }
    }
    const Case hexCases[] = {
        {"ff 10&#10;\r\n\tDEADBEEF&#10;\r\n\tabc", true},
        {"ff\r\n10", false},
        {"ff&#9;10", false},
        {"ff 1g 2", true},
    };
    for (const Case& c : hexCases) {
        const std::string text = c.text;
        const std::u16string units = DocumentUnits(text);
        uint32_t fromBytes[8] = {};
        uint32_t fromUnits[8] = {};
        const uint32_t nBytes =
            s3dReadHexList(fromBytes, 8, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
        const uint32_t nUnits =
            s3dReadHexList(fromUnits, 8, units.c_str(), static_cast<uint32_t>(units.size()));
        EXPECT_EQ(nBytes != UINT32_MAX, c.bTells) << text;
        if (nBytes != UINT32_MAX) {
            ASSERT_EQ(nBytes, nUnits) << text;
            EXPECT_EQ(std::memcmp(fromBytes, fromUnits, sizeof fromBytes), 0) << text;
        }
    }
}

}  // namespace
