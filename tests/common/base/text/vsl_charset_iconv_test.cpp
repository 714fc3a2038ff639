// The converters checked against glibc iconv: every JIS X 0208 character
// through each encoding, every Shift-JIS pair and every 16-bit value against
// the CP932 tables, and a real Japanese text both ways. Where the library's
// tables deliberately differ from iconv's, the differences are listed here
// one by one, so any other difference fails.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_string.h"

namespace {

using Bytes = std::string;
using Units = std::u16string;

class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (IsOpen()) {
            iconv_close(m_cd);
        }
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // False when iconv rejects the input.
    bool Convert(const Bytes& in, Bytes* out) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> buf(in.size() * 4 + 16);
        char* pIn = const_cast<char*>(in.data());
        size_t nIn = in.size();
        char* pOut = buf.data();
        size_t nOut = buf.size();
        if (iconv(m_cd, &pIn, &nIn, &pOut, &nOut) == static_cast<size_t>(-1) ||
            iconv(m_cd, nullptr, nullptr, &pOut, &nOut) == static_cast<size_t>(-1)) {
            return false;
        }
        out->assign(buf.data(), static_cast<size_t>(pOut - buf.data()));
        return true;
    }

private:
    iconv_t m_cd;
};

Bytes ToBytes(const Units& u) {
    Bytes b;
    for (char16_t c : u) {
        b += static_cast<char>(c & 0xFF);
        b += static_cast<char>(c >> 8);
    }
    return b;
}

Units ToUnits(const Bytes& b) {
    Units u;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        u += static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                   (static_cast<unsigned char>(b[i + 1]) << 8));
    }
    return u;
}

Units Decode(int nEncoding, const Bytes& b) {
    EWideString w;
    EXPECT_EQ(vslDecodeString(w, EString(b.data(), static_cast<int>(b.size())), nEncoding),
              nullptr);
    return Units(w.GetText(), w.GetLength());
}

Bytes Encode(int nEncoding, const Units& u) {
    EString s;
    EXPECT_EQ(vslEncodeString(s, EWideString(u.data(), static_cast<int>(u.size())), nEncoding),
              nullptr);
    return Bytes(s.GetText(), s.GetLength());
}

Bytes Pair(uint32_t nCode) {
    return Bytes{static_cast<char>(nCode >> 8), static_cast<char>(nCode & 0xFF)};
}

Bytes EUCOf(uint32_t nCode) {
    return Pair(nCode | 0x8080);
}
Bytes SJISOf(uint32_t nCode) {
    return Pair(vslJISToShiftJIS(nCode));
}
Bytes JISOf(uint32_t nCode) {
    return "\x1B$B" + Pair(nCode) + "\x1B(B";
}

std::string HexList(const std::vector<uint32_t>& values) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < values.size() && i < 32; ++i) {
        std::snprintf(buf, sizeof(buf), "%04X ", values[i]);
        s += buf;
    }
    return s;
}

// The JIS X 0212 character that glibc gives for a row-and-cell code.
bool JISX0212(Iconv& eucToUtf16, uint32_t nCode, Units* pOut) {
    Bytes out;
    if (!eucToUtf16.Convert("\x8F" + EUCOf(nCode), &out)) {
        return false;
    }
    *pOut = ToUnits(out);
    return pOut->size() == 1;
}

// Codes where the library follows Windows code page 932 and glibc's EUC-JP
// and ISO-2022-JP follow JIS: the library's character, then glibc's.
const std::map<uint32_t, std::pair<char16_t, char16_t>> kWindowsChoices = {
    {0x2141, {0xFF5E, 0x301C}},  // wave dash
    {0x2142, {0x2225, 0x2016}},  // double vertical line
    {0x215D, {0xFF0D, 0x2212}},  // minus sign
    {0x2171, {0xFFE0, 0x00A2}},  // cent sign
    {0x2172, {0xFFE1, 0x00A3}},  // pound sign
    {0x224C, {0xFFE2, 0x00AC}},  // not sign
};

}  // namespace

class CharsetIconvTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"CP932", "EUC-JP", "ISO-2022-JP"}) {
            Iconv cd("UTF-16LE", name);
            if (!cd.IsOpen()) {
                GTEST_SKIP() << "iconv has no " << name;
            }
        }
    }
};

TEST_F(CharsetIconvTest, EveryJISX0208CharacterThroughEachEncoding) {
    Iconv eucToUtf16("UTF-16LE", "EUC-JP");
    Iconv jisToUtf16("UTF-16LE", "ISO-2022-JP");
    Iconv utf16ToJis("ISO-2022-JP", "UTF-16LE");
    std::map<uint32_t, std::pair<char16_t, char16_t>> differences;
    int nCharacters = 0;
    for (uint32_t nRow = 0x21; nRow <= 0x7E; ++nRow) {
        for (uint32_t nCell = 0x21; nCell <= 0x7E; ++nCell) {
            const uint32_t nCode = nRow << 8 | nCell;
            Bytes out;
            if (!eucToUtf16.Convert(EUCOf(nCode), &out)) {
                continue;  // not a JIS X 0208 character
            }
            const Units glibc = ToUnits(out);
            ASSERT_EQ(glibc.size(), 1u);
            ++nCharacters;
            SCOPED_TRACE(testing::Message() << std::hex << "code " << nCode);

            const Units ours = Decode(VSL_ENCODING_EUC_JP, EUCOf(nCode));
            ASSERT_EQ(ours.size(), 1u);
            if (ours != glibc) {
                differences[nCode] = {ours[0], glibc[0]};
            }
            // ISO-2022-JP reads the same way as EUC-JP, in iconv and here.
            ASSERT_TRUE(jisToUtf16.Convert(JISOf(nCode), &out));
            EXPECT_EQ(ToUnits(out), glibc);
            EXPECT_EQ(Decode(VSL_ENCODING_ISO_2022_JP, JISOf(nCode)), ours);

            // Round trips: the same bytes come back in every encoding.
            EXPECT_EQ(Decode(VSL_ENCODING_SHIFT_JIS, SJISOf(nCode)), ours);
            EXPECT_EQ(Encode(VSL_ENCODING_SHIFT_JIS, ours), SJISOf(nCode));
            EXPECT_EQ(Encode(VSL_ENCODING_EUC_JP, ours), EUCOf(nCode));
            EXPECT_EQ(Encode(VSL_ENCODING_ISO_2022_JP, ours), JISOf(nCode));
            EXPECT_EQ(Decode(VSL_ENCODING_UTF8, Encode(VSL_ENCODING_UTF8, ours)), ours);
            EXPECT_EQ(Decode(VSL_ENCODING_UTF16, Encode(VSL_ENCODING_UTF16, ours)), ours);

            // Writing glibc's character gives glibc's bytes: the JIS forms of
            // the Windows choices are accepted too, all but the minus sign.
            ASSERT_TRUE(utf16ToJis.Convert(ToBytes(glibc), &out));
            EXPECT_EQ(Encode(VSL_ENCODING_ISO_2022_JP, glibc), glibc[0] == 0x2212 ? "?" : out);
        }
    }
    EXPECT_EQ(nCharacters, 6879);
    EXPECT_EQ(differences, kWindowsChoices);
}

TEST_F(CharsetIconvTest, EveryShiftJISPairAgainstCP932) {
    Iconv cp932ToUtf16("UTF-16LE", "CP932");
    Iconv eucToUtf16("UTF-16LE", "EUC-JP");
    std::map<uint32_t, uint32_t> jisOfPair;
    for (uint32_t nRow = 0x21; nRow <= 0x7E; ++nRow) {
        for (uint32_t nCell = 0x21; nCell <= 0x7E; ++nCell) {
            jisOfPair[vslJISToShiftJIS(nRow << 8 | nCell)] = nRow << 8 | nCell;
        }
    }
    std::map<std::string, int> unmappedHere;  // by area
    int nSame = 0;
    int nFromJISX0212 = 0;
    std::vector<uint32_t> unexpected;
    for (uint32_t nLead = 0x81; nLead <= 0xFC; ++nLead) {
        if (nLead >= 0xA0 && nLead <= 0xDF) {
            continue;
        }
        for (uint32_t nTrail = 0x40; nTrail <= 0xFC; ++nTrail) {
            if (nTrail == 0x7F) {
                continue;
            }
            const uint32_t nSJIS = nLead << 8 | nTrail;
            const Bytes bytes = Pair(nSJIS);
            const Units ours = Decode(VSL_ENCODING_SHIFT_JIS, bytes);
            ASSERT_EQ(ours.size(), 1u);
            Bytes out;
            const bool bGlibc = cp932ToUtf16.Convert(bytes, &out);
            const Units glibc = bGlibc ? ToUnits(out) : Units();
            if (bGlibc && ours == glibc) {
                ++nSame;
            } else if (bGlibc && ours == u"?") {
                const char* area = nLead == 0xED || nLead == 0xEE   ? "NEC-selected IBM"
                                   : nLead >= 0xFA                  ? "IBM"
                                   : nLead >= 0xF0 && nLead <= 0xF9 ? "user-defined"
                                   : nLead == 0x87                  ? "NEC duplicates"
                                                                    : nullptr;
                if (area == nullptr) {
                    unexpected.push_back(nSJIS);
                } else {
                    ++unmappedHere[area];
                }
            } else if (!bGlibc && ours != u"?") {
                // Only JIS X 0212 characters in the gaps of JIS X 0208 are
                // added to code page 932, each as glibc reads it.
                Units x0212;
                const auto it = jisOfPair.find(nSJIS);
                if (it != jisOfPair.end() && JISX0212(eucToUtf16, it->second, &x0212) &&
                    x0212 == ours) {
                    ++nFromJISX0212;
                } else {
                    unexpected.push_back(nSJIS);
                }
            } else if (bGlibc) {
                unexpected.push_back(nSJIS);
            }
        }
    }
    EXPECT_TRUE(unexpected.empty()) << "unexpected pairs: " << HexList(unexpected);
    EXPECT_EQ(nFromJISX0212, 308);
    EXPECT_EQ(unmappedHere["NEC duplicates"], 9);
    EXPECT_EQ(unmappedHere["NEC-selected IBM"], 374);
    EXPECT_EQ(unmappedHere["IBM"], 388);
    EXPECT_EQ(unmappedHere["user-defined"], 1880 - 94);
    // Every other double-byte code of the tables agrees with glibc: all
    // mapped codes less ASCII, the 68 single-byte codes and the gap fills.
    EXPECT_EQ(nSame, 7550 - 127 - 68 - 308);
}

TEST_F(CharsetIconvTest, EveryUnitWrittenAsCP932) {
    Iconv utf16ToCp932("CP932", "UTF-16LE");
    int nSame = 0;
    int nOnlyInIconvRows = 0;
    std::vector<uint32_t> unexpected;
    std::vector<uint32_t> unmappedHere;
    std::vector<uint32_t> writtenOtherwise;
    std::set<uint32_t> onlyHere;
    for (uint32_t u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u < 0xE000) {
            continue;
        }
        const Units units(1, static_cast<char16_t>(u));
        const Bytes ours = Encode(VSL_ENCODING_SHIFT_JIS, units);
        Bytes glibc;
        const bool bGlibc = utf16ToCp932.Convert(ToBytes(units), &glibc);
        const unsigned nLead =
            bGlibc && glibc.size() == 2 ? static_cast<unsigned char>(glibc[0]) : 0;
        // Rows that the tables leave out: NEC-selected IBM, IBM, and the
        // user-defined area after its first row.
        const bool bLeftOutRow = nLead == 0xED || nLead == 0xEE || nLead >= 0xFA ||
                                 (nLead >= 0xF0 && nLead <= 0xF9 && glibc > "\xF0\x9E");
        if (bGlibc && ours == glibc) {
            ++nSame;
        } else if (bGlibc && ours == "?") {
            if (bLeftOutRow) {
                ++nOnlyInIconvRows;
            } else {
                unmappedHere.push_back(u);
            }
        } else if (bGlibc && bLeftOutRow && vslUnicodeToJIS(u) >= 0x2121) {
            writtenOtherwise.push_back(u);  // a gap character that iconv writes in the IBM rows
        } else if (!bGlibc && ours != "?") {
            onlyHere.insert(u);
        } else if (bGlibc) {
            unexpected.push_back(u);
        }
    }
    EXPECT_TRUE(unexpected.empty()) << "unexpected units: " << HexList(unexpected);
    // Characters the tables leave unmapped although code page 932 has them
    // in rows that are kept.
    EXPECT_EQ(unmappedHere, (std::vector<uint32_t>{0x2014, 0x2212}));
    // JIS X 0212 kanji of row 0x4F that code page 932 has only in its IBM
    // rows: written here with their row 0x4F code.
    EXPECT_EQ(writtenOtherwise, (std::vector<uint32_t>{0x7821, 0x784E, 0x7864, 0x787A}));
    // Written here but not by iconv: the single-byte code-page values and
    // the JIS X 0212 gap characters (less U+2116, which both write as the NEC
    // code, and the four kanji above).
    int nGapCharacters = 0;
    for (uint32_t u : onlyHere) {
        if (u == 0x0080 || (u >= 0xF8F0 && u <= 0xF8F3)) {
            continue;
        }
        EXPECT_GE(vslUnicodeToJIS(u), 0x2121) << std::hex << u;
        ++nGapCharacters;
    }
    EXPECT_EQ(onlyHere.size(), 5u + 303u);
    EXPECT_EQ(nGapCharacters, 308 - 1 - 4);
    // Left out with their rows: the user-defined characters after the first
    // row, and what the IBM rows alone hold (360 kanji, ten small Roman
    // numerals, broken bar, apostrophe and quotation mark) less the four
    // kanji above.
    EXPECT_EQ(nOnlyInIconvRows, (1880 - 94) + (360 + 10 + 3 - 4));
    EXPECT_GT(nSame, 7000);
}

TEST_F(CharsetIconvTest, RealJapaneseTextBothWays) {
    std::ifstream file(QGX_TEST_DATA_DIR "/common/base/text/data/wagahai.txt", std::ios::binary);
    ASSERT_TRUE(file.good());
    std::stringstream content;
    content << file.rdbuf();
    const Bytes utf8 = content.str();
    ASSERT_GT(utf8.size(), 1000u);

    Iconv utf8ToUtf16("UTF-16LE", "UTF-8");
    Bytes out;
    ASSERT_TRUE(utf8ToUtf16.Convert(utf8, &out));
    const Units text = ToUnits(out);
    EXPECT_EQ(Decode(VSL_ENCODING_UTF8, utf8), text);
    EXPECT_EQ(Encode(VSL_ENCODING_UTF8, text), utf8);
    EXPECT_EQ(EString(utf8.data(), static_cast<int>(utf8.size())).DetectEncoding(),
              VSL_ENCODING_UTF8);

    struct Case {
        const char* iconvName;
        int encoding;
    };
    const Case cases[] = {
        {"CP932", VSL_ENCODING_SHIFT_JIS},
        {"EUC-JP", VSL_ENCODING_EUC_JP},
        {"ISO-2022-JP", VSL_ENCODING_ISO_2022_JP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iconvName);
        Iconv toBytes(c.iconvName, "UTF-8");
        Bytes bytes;
        ASSERT_TRUE(toBytes.Convert(utf8, &bytes));
        EXPECT_EQ(Encode(c.encoding, text), bytes);
        EXPECT_EQ(Decode(c.encoding, bytes), text);
        EXPECT_EQ(EString(bytes.data(), static_cast<int>(bytes.size())).DetectEncoding(),
                  c.encoding);
    }
}
