// The value kinds: the kind table, the text forms (FormatValue and
// ParseValue) of every kind, colour packing, the binary forms of texts and
// the saturating conversion to integers.
#include "common/composer/s3d_composer_parameter.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/system/s_string_parser.h"
#include "s3d_composer_test_support.h"

using namespace MirelGL;
using composer_test::Narrow;
using Composer = S3DSceneComposer;

namespace {

// One value of each kind, at every index.
class ParameterTestStore : public S3DSceneComposer::Parameter {
public:
    S3DMatrix GetMatrix(int32_t) override { return m_matrix; }
    S3DVector GetVector(int32_t) override { return m_vector; }
    double GetReal(int32_t) override { return m_rReal; }
    int32_t GetInteger(int32_t) override { return m_nInteger; }
    bool GetBoolean(int32_t) override { return m_bBoolean; }
    const char16_t* GetString(int32_t) override { return m_strText.GetText(); }
    // The checks run in a fixed order: a refusing store gives 0 for every request, then a text
    // store hands over its string, and otherwise the store gives its reals. The return value is
    // the number of bytes written, so 0 means that no value was given.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t) override {
        if (m_bRefuse) {
            return 0;
        }
        // Texts may be cut to fit the buffer, so the size goes to PutTextValue as room available
        // instead of being compared with a fixed length as below.
        if (m_nTextKind) {
            return PutTextValue(pBuffer, nSize, m_strText.GetText());
        }
        // Reals are copied whole or not at all. With m_nReals at 4 only a request for 32 bytes
        // succeeds, so a test sets m_nReals to the component count of the kind it is about to use.
        if (nSize != m_nReals * sizeof(double)) {
            return 0;
        }
        std::memcpy(pBuffer, m_reals, nSize);
        return nSize;
    }
    void SetMatrix(int32_t, const S3DMatrix& m) override { m_matrix = m; }
    void SetVector(int32_t, const S3DVector& v) override { m_vector = v; }
    void SetReal(int32_t, double r) override { m_rReal = r; }
    void SetInteger(int32_t, int32_t n) override { m_nInteger = n; }
    void SetBoolean(int32_t, bool b) override { m_bBoolean = b; }
    void SetString(int32_t, const char16_t* p) override { m_strText.AssignText(p); }
    // The refusal flag has no part here: m_bRefuse makes only GetValue fail, and a refusing store
    // still takes values. The rule of exact size is the same as in GetValue.
    uint32_t SetValue(int32_t, const void* pBuffer, uint32_t nSize) override {
        if (m_nTextKind) {
            return TakeTextValue(m_strText, pBuffer, nSize);
        }
        if (nSize != m_nReals * sizeof(double)) {
            return 0;
        }
        std::memcpy(m_reals, pBuffer, nSize);
        return nSize;
    }

    S3DMatrix m_matrix;
    // The distinct starting numbers show whether a failed read touched the vector: after a refused
    // text x and z must still be 7 and 9.
    S3DVector m_vector{7, 8, 9};
    double m_rReal = 0.0;
    int32_t m_nInteger = 5;
    bool m_bBoolean = false;
    SSystem::SString m_strText{u"old"};
    double m_reals[16] = {};
    // Must not go above 16, the length of m_reals, because GetValue and SetValue copy this many
    // doubles to or from that array.
    uint32_t m_nReals = 16;
    bool m_bRefuse = false;
    bool m_nTextKind = false;
};

std::string ParameterFormat(S3DSceneComposer::Parameter& p, int32_t nType) {
    // The string starts with other content, so an expected "" proves that FormatValue cleared it;
    // a call that left the string alone would give "previous".
    SSystem::SString str(u"previous");
    p.FormatValue(str, nType, 0);
    return Narrow(str.GetText());
}

// Whether the decimal text is read as exactly the value (the nearest
// double, as the C library's reader gives it; the sign of a zero counts).
bool ParameterReadsBack(const std::string& text, double r) {
    double read = 0.0;
    // from_chars takes the longest number at the start of the text and stops there, hence the
    // check below that it reached the end. It takes no account of the C locale, so a decimal comma
    // set elsewhere can't change the answer.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), read);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::memcmp(&read, &r, sizeof(r)) == 0;
}

// The written form of one matrix or vector component, given its "%f" text
// from a reference formatter: that text when it holds the value exactly,
// else the shortest decimal that reads back as the value; infinities as
// "1e999" (read as infinity), not-a-number as 0.
std::string ParameterExpectedComponent(double r, const std::string& fixed) {
    // This check and the one for infinities must come before the reading test: from_chars also
    // accepts "nan" and "inf", so the formatter's own words could pass as a text that reads back.
    if (std::isnan(r)) {
        return "0.000000";
    }
    if (std::isinf(r)) {
        return r < 0 ? "-1e999" : "1e999";
    }
    // For 0.25 the text "0.250000" reads back and is kept. For 1e-7 it is "0.000000", which reads
    // as zero, so the shortest form "1e-07" is used instead.
    if (ParameterReadsBack(fixed, r)) {
        return fixed;
    }
    char text[64];
    // Without a precision to_chars writes the fewest digits that still identify the double, in
    // fixed or exponent form, whichever is shorter. It writes no terminating zero, so the string
    // is built from the pointer range.
    const auto result = std::to_chars(text, text + sizeof(text), r);
    return std::string(text, result.ptr);
}

}  // namespace

TEST(ComposerValueKinds, Table) {
    // Sizes are in bytes, eight to a double: 72 is nine components, 24 three and 128 sixteen. The
    // text kinds and typeData hold the marks kBinaryText and kBinaryNone in that column, since
    // they have no fixed length.
    const struct {
        int32_t type;
        int32_t size;
        const char* sequencer;
        int32_t mode;
    } cases[] = {
        {Composer::typeMatrix, 72, "MatrixSequencer", 2},
        {Composer::typePosition, 24, "VectorSequencer", 3},
        {Composer::typeDirection, 24, "VectorSequencer", 2},
        {Composer::typeScale, 24, "VectorSequencer", 2},
        {Composer::typeRotation, 72, "RotationSequencer", 2},
        {Composer::typeColor, 24, "VectorSequencer", 2},
        {Composer::typeReal, 8, "ScalarSequencer", 2},
        {Composer::typeInteger, 4, "IntegerSequencer", 1},
        {Composer::typeBoolean, 1, "BooleanSequencer", 1},
        {Composer::typeString, Composer::kBinaryText, "CommandSequencer", 1},
        {Composer::typeCommand, Composer::kBinaryText, "CommandSequencer", 0},
        {Composer::typePose, int32_t(sizeof(Composer::PoseValue)), "PoseSequencer", 2},
        {Composer::typeData, Composer::kBinaryNone, nullptr, -1},
        {Composer::typeVector16, 128, "VectorXSequencer", 2},
        {Composer::typeVector4, 32, "VectorXSequencer", 2},
        {Composer::typeVector2, 16, "VectorXSequencer", 2},
    };
    for (const auto& c : cases) {
        const Composer::ValueKind* p = Composer::GetValueKind(c.type);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nType, c.type);
        EXPECT_EQ(p->m_nBinarySize, c.size) << c.type;
        // A kind without a sequencer must hold a null name, not an empty one.
        if (c.sequencer == nullptr) {
            EXPECT_EQ(p->m_pszSequencer, nullptr);
        } else {
            EXPECT_STREQ(p->m_pszSequencer, c.sequencer);
        }
        EXPECT_EQ(p->m_nSequencerMode, c.mode);
    }
    // The two codes just outside the valid range of 0 to 15 must give null, so a caller has to
    // test the pointer before using it.
    EXPECT_EQ(Composer::GetValueKind(-1), nullptr);
    EXPECT_EQ(Composer::GetValueKind(16), nullptr);
    // the records the binary forms copy are plain doubles
    static_assert(sizeof(S3DMatrix) == 72 && sizeof(S3DVector) == 24 && sizeof(S3DVector2) == 16);
    EXPECT_EQ(Composer::GetPropertyPage(0x2C4), 2u);
}

TEST(ComposerValueKinds, BaseBehaviours) {
    // The base class can be created by itself. Its getters answer with neutral values (identity,
    // zero, false, null), so a derived class needs to override only the kinds it supports.
    S3DSceneComposer::Parameter p;
    EXPECT_TRUE(p.GetMatrix(0).IsIdentity());
    EXPECT_EQ(p.GetVector(3).x, 0.0);
    EXPECT_EQ(p.GetReal(0), 0.0);
    EXPECT_EQ(p.GetInteger(0), 0);
    EXPECT_FALSE(p.GetBoolean(0));
    EXPECT_EQ(p.GetString(0), nullptr);
    EXPECT_EQ(p.GetPose(0).m_pPose, nullptr);
    // The buffer can stay unset because the base versions are expected to handle no bytes in
    // either direction, which their result of 0 reports.
    double buffer[16];
    EXPECT_EQ(p.GetValue(buffer, sizeof(buffer), 0), 0u);
    EXPECT_EQ(p.SetValue(0, buffer, sizeof(buffer)), 0u);
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_FALSE(p.ListChoices(0, choices));
    EXPECT_STREQ(p.GetClassName(), "MirelGL::S3DSceneComposer::Parameter");
    EXPECT_TRUE(p.IsKindOf(&SSystem::SObject::m_RuntimeClass));
    EXPECT_TRUE(p.IsKindOf(&VSLObject::m_RuntimeClass));
    // null, empty texts and unknown codes
    EXPECT_EQ(ParameterFormat(p, Composer::typeString), "");
    // 16 is the first code past the last kind and -1 the one before the first. Formatting either
    // gives an empty text, while ParseValue reports failure.
    EXPECT_EQ(ParameterFormat(p, 16), "");
    EXPECT_EQ(ParameterFormat(p, -1), "");
    EXPECT_FALSE(p.ParseValue(16, 0, u"1"));

    S3DSceneComposer::ParameterProperty properties;
    EXPECT_EQ(properties.GetPropertyCount(), 0);
    EXPECT_EQ(properties.FindProperty(u"position"), -1);
    // With no properties, index 0 is already out of range. The answers for it are -1 for the type,
    // 0 for the flags and false for the range, yet availability is true by default.
    EXPECT_EQ(properties.GetPropertyType(0), -1);
    EXPECT_EQ(properties.GetPropertyFlags(0), 0u);
    double rMin = 1, rMax = 2;
    EXPECT_FALSE(properties.GetPropertyRange(0, rMin, rMax));
    EXPECT_TRUE(properties.IsPropertyAvailable(0));
    EXPECT_EQ(properties.GetOrCreateSequencer(0), nullptr);
    // The cast follows the run-time class: a ParameterProperty is also a Parameter, but a plain
    // Parameter isn't a ParameterProperty and gives null.
    EXPECT_EQ(vslDynamicCast<S3DSceneComposer::Parameter>(&properties), &properties);
    EXPECT_EQ(vslDynamicCast<S3DSceneComposer::ParameterProperty>(&p), nullptr);
}

TEST(ComposerValueKinds, FormatValue) {
    ParameterTestStore p;
    // A new S3DMatrix is the identity, so this also fixes the layout: nine components with six
    // decimals each, parted by single spaces and with none at the end.
    EXPECT_EQ(ParameterFormat(p, Composer::typeMatrix),
              "1.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 "
              "1.000000");
    p.m_vector = {-1.5, 0.25, 1e6};
    EXPECT_EQ(ParameterFormat(p, Composer::typeColor), "-1.500000 0.250000 1000000.000000");
    // A single real has a form of its own, unlike vector components: the point is kept even with
    // no fraction after it ("1."), trailing zeros are dropped, and very small or large values take
    // an exponent with a capital E, as 1e-5 becomes "1.E-5".
    const struct {
        double value;
        const char* text;
    } reals[] = {{1.0, "1."}, {2.5, "2.5"},    {-0.125, "-0.125"},
                 {0.0, "0."}, {1e-5, "1.E-5"}, {12345678901.0, "1.2345678901E+10"}};
    for (const auto& c : reals) {
        p.m_rReal = c.value;
        EXPECT_EQ(ParameterFormat(p, Composer::typeReal), c.text) << c.value;
    }
    p.m_nInteger = -42;
    EXPECT_EQ(ParameterFormat(p, Composer::typeInteger), "-42");
    p.m_bBoolean = true;
    EXPECT_EQ(ParameterFormat(p, Composer::typeBoolean), "true");
    p.m_strText.AssignText(u"a b");
    // The four codes all take their text from GetString and pass it on unchanged, the inner blank
    // included.
    for (int32_t t : {9, 10, 11, 12}) {
        EXPECT_EQ(ParameterFormat(p, t), "a b");
    }
    p.m_reals[0] = 1;
    p.m_reals[1] = -2.5;
    // GetValue refuses any size but m_nReals doubles, so the count has to follow the kind: 2 for
    // typeVector2 (16 bytes), then 4 for typeVector4 (32 bytes). The components use the form of
    // single reals, not the six decimals of typePosition; the two that were never set show as
    // "0.".
    p.m_nReals = 2;
    EXPECT_EQ(ParameterFormat(p, Composer::typeVector2), "1. -2.5");
    p.m_nReals = 4;
    EXPECT_EQ(ParameterFormat(p, Composer::typeVector4), "1. -2.5 0. 0.");
    // an object that refuses the value: empty text, never the unfilled buffer
    p.m_bRefuse = true;
    for (int32_t t : {13, 14, 15}) {
        EXPECT_EQ(ParameterFormat(p, t), "") << t;
    }
}

// "%f" of the system layer beside the C library's in the C locale, for
// the values it holds exactly (multiples of 1/64 and of 10^-6 up to 2^33
// and random values that their "%f" text holds or not); the other values
// in the shortest form that reads back.
TEST(ComposerValueKinds, FixedFormAgainstSnprintf) {
    // The seed is fixed so that a failure can be repeated with the same values.
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-8, 11);
    std::uniform_int_distribution<int64_t> steps(-(int64_t{1} << 39), int64_t{1} << 39);
    ParameterTestStore p;
    uint32_t nFixed = 0;
    for (int k = 0; k < 300; ++k) {
        // The first value varies widely in magnitude and may need more than six decimals. The
        // other two always fit: 1/64 is 0.015625, exactly six decimals, and the third is a whole
        // number of millionths, below 1000 in size because of the remainder.
        const double values[3] = {mantissa(rng) * std::pow(10.0, exponent(rng)),
                                  static_cast<double>(steps(rng)) / 64.0,
                                  static_cast<double>(steps(rng) % 1000000000) / 1e6};
        p.m_vector = {values[0], values[1], values[2]};
        std::string expected;
        for (int i = 0; i < 3; ++i) {
            char fixed[64];
            std::snprintf(fixed, sizeof(fixed), "%f", values[i]);
            if (i != 0) {
                expected += ' ';
            }
            expected += ParameterExpectedComponent(values[i], fixed);
            // Adds one when the component just appended is the "%f" text itself, found by
            // comparing the end of the expected string with it.
            nFixed += expected.compare(expected.size() - std::strlen(fixed), std::string::npos,
                                       fixed) == 0;
        }
        EXPECT_EQ(ParameterFormat(p, Composer::typePosition), expected);
    }
    // Two of the three values in each of the 300 rounds fit six decimals by construction, which
    // gives 600; the first value can only add to that. The check guards against a reference that
    // quietly turns to the shortest form.
    EXPECT_GE(nFixed, 600u) << "the usual values keep the \"%f\" form";
}

// The matrix and vector forms are the system layer's "%.6f", value for
// value, wherever that text holds the value exactly, and otherwise the
// shortest decimal that reads back: edge values (signs, zeros, halves at
// the sixth digit, the largest values the six-digit form writes and those
// past it, infinities, not-a-number) and random values over the whole
// range of magnitudes.
TEST(ComposerValueKinds, FixedFormAgainstSystemFormat) {
    // Among the edges, 4503599627370495.5 is the largest double that still has a fraction,
    // 2.2250738585072014e-308 the smallest normal one and 5e-324 the smallest subnormal.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.5,
                                  0.0000005,
                                  -0.0000005,
                                  0.0000015,
                                  0.0000025,
                                  0.9999995,
                                  0.99999949999,
                                  -0.9999995,
                                  1.2345675,
                                  123456.7890125,
                                  4503599627370495.5,
                                  9.2e12,
                                  9223372036854.775,
                                  9223372036854.776,
                                  -9223372036854.776,
                                  1e13,
                                  -1e13,
                                  1e300,
                                  -1e300,
                                  5e-324,
                                  -5e-324,
                                  2.2250738585072014e-308,
                                  HUGE_VAL,
                                  -HUGE_VAL,
                                  std::nan(""),
                                  -std::nan("")};
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 16);
    for (int k = 0; k < 3000; ++k) {
        values.push_back(unit(rng) * std::pow(10.0, exponent(rng)));
    }
    for (int k = 0; k < 1000; ++k) {
        // any bit pattern
        double r;
        // Random bits reach what the scaled values above don't: subnormals, huge exponents and
        // not-a-numbers with arbitrary payloads. memcpy turns the bits into a double without
        // breaking the aliasing rules.
        const uint64_t bits = rng();
        std::memcpy(&r, &bits, sizeof(r));
        values.push_back(r);
    }
    ParameterTestStore p;
    // Each window takes nine values but moves on by only three, so a value can appear in up to
    // three places of the matrix. The first three of a window also serve as the vector. The
    // condition stops before a window would run past the end.
    for (size_t i = 0; i + 9 <= values.size(); i += 3) {
        const double* v = &values[i];
        p.m_vector = {v[0], v[1], v[2]};
        std::string expected[2];
        for (int j = 0; j < 9; ++j) {
            SSystem::SString fixed;
            fixed.Format(u"%.6f", v[j]);
            std::string text = Narrow(fixed.GetText());
            // (the system layer's "%.6f" drops the sign of a negative value
            // that rounds to zero, which the C library's keeps)
            if (std::signbit(v[j]) && !std::isnan(v[j]) && text[0] != '-') {
                // For -0.0 this gives "-0.000000", which reads back exactly and is kept. For
                // -5e-324 it gives the same text, which isn't the value, so the shortest form is
                // expected instead.
                text = "-" + text;
            }
            const std::string component = ParameterExpectedComponent(v[j], text);
            // The first three components go into both expected texts, the vector's at index 0 and
            // the matrix's at index 1; the other six go into the matrix text only.
            for (int form = j < 3 ? 0 : 1; form < 2; ++form) {
                expected[form] += (expected[form].empty() ? "" : " ") + component;
            }
        }
        EXPECT_EQ(ParameterFormat(p, Composer::typePosition), expected[0])
            << v[0] << " " << v[1] << " " << v[2];
        // The nine doubles are filled in storage order, the same order in which the expected text
        // lists them.
        for (int j = 0; j < 9; ++j) {
            p.m_matrix.Data()[j] = v[j];
        }
        EXPECT_EQ(ParameterFormat(p, Composer::typeMatrix), expected[1]);
    }
}

// Reals, vectors and integers read as the system layer's readers read them
// (the value bits and whether the text is taken), for written forms and
// for texts just off them: signs, leading zeros, long digit runs, exponents,
// radix letters, other separators and trailing text.
TEST(ComposerValueKinds, ReadingAgainstSystemReaders) {
    // The same texts are tried as real, vector, matrix and integer, so a text that one kind takes
    // may well be refused by another. The Arabic-Indic and full-width digits and the no-break
    // space test characters outside ASCII.
    std::vector<std::u16string> texts = {u"0",
                                         u"-0",
                                         u"-0.000000",
                                         u"0.5",
                                         u"00012.50",
                                         u"000.000123",
                                         u"5.",
                                         u".5",
                                         u"-.5",
                                         u"- 5",
                                         u"+5",
                                         u"1e5",
                                         u"1E-5",
                                         u"1.5e",
                                         u"12ab",
                                         u"10b",
                                         u"1Fh",
                                         u"17t",
                                         u"17o",
                                         u"1.2.3",
                                         u"1,2,3",
                                         u"1;2;3",
                                         u"1\t2\n3",
                                         u"  1 2 3  ",
                                         u"1 2 3x",
                                         u"1 2x 3",
                                         u"123456789012345",
                                         u"1234567890123456",
                                         u"0.123456789012345",
                                         u"0.1234567890123456",
                                         u"0.0000000000000000000001",
                                         u"0.00000000000000000000001",
                                         u"1.0000000000000000000000",
                                         u"9007199254740993",
                                         u"999999999999999.9",
                                         u"-2147483649",
                                         u"4294967296",
                                         u"99999999999999999999",
                                         u"123456789012345678",
                                         u"1234567890123456789",
                                         u"--1",
                                         u"-",
                                         u"",
                                         u" ",
                                         u"\u0661",
                                         u"\uff11",
                                         u"1\u00a02 3"};
    std::mt19937 rng(5);
    // Zeros and blanks are repeated to make leading zeros, long runs of zeros and several numbers
    // in one text more likely: 4 of the 19 characters are "0" and 2 are blanks.
    const char16_t alphabet[] = u"0123456789000-.  e+";
    for (int k = 0; k < 4000; ++k) {
        std::u16string text;
        // Lengths run from 0 to 39, so empty texts occur as well.
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            // The array has 20 elements with the terminating zero; subtracting 1 leaves the
            // indices 0 to 18, so no zero unit gets into a text and cuts it short.
            text.push_back(alphabet[rng() % (sizeof(alphabet) / sizeof(char16_t) - 1)]);
        }
        texts.push_back(text);
    }
    for (int k = 0; k < 2000; ++k) {
        // written forms of random values, some with more digits
        char buffer[128];
        // The precisions go up to 19, 8 and 23 digits, so the texts range from whole numbers to
        // more digits than a double can hold. The longest result stays well below the 128
        // characters of the buffer.
        std::snprintf(buffer, sizeof(buffer), "%.*f %.*f %.*f", int(rng() % 20),
                      (double(rng()) - 2147483648.0) / double(1u << (rng() % 31)), int(rng() % 9),
                      double(rng()) / 4294967296.0, int(rng() % 24), -double(rng() % 1000));
        std::u16string text;
        for (const char* q = buffer; *q != 0; ++q) {
            text.push_back(static_cast<char16_t>(*q));
        }
        texts.push_back(text);
    }
    // Comparing the bytes tells -0.0 from 0.0, which == would treat as equal.
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    for (const std::u16string& text : texts) {
        const SSystem::SString str(text.c_str());
        for (const int n : {1, 3, 9}) {
            double expected[9] = {};
            SSystem::SStringParser parser;
            parser.AttachBuffer(str.GetText(), -1);
            // The system reader returns how many numbers it read; a text counts as taken only if
            // all n were there. ParseValue must agree both on this and on the values.
            const bool bExpected = parser.ReadRealArray(expected, n) == n;
            ParameterTestStore p;
            const int32_t nType =
                n == 1 ? Composer::typeReal : (n == 3 ? Composer::typeScale : Composer::typeMatrix);
            ASSERT_EQ(p.ParseValue(nType, 0, str.GetText()), bExpected) << Narrow(str.GetText());
            if (!bExpected) {
                continue;
            }
            // Picks the member that ParseValue filled for this kind; each holds at least n doubles
            // in a row.
            const double* pGot =
                n == 1 ? &p.m_rReal : (n == 3 ? p.m_vector.Data() : p.m_matrix.Data());
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(same(pGot[i], expected[i])) << Narrow(str.GetText()) << " #" << i
                                                        << ": " << pGot[i] << " / " << expected[i];
            }
        }
        bool bError = true;
        // An empty text never reaches ParseInteger. It is counted as refused below, whatever the
        // error flag says.
        const int64_t nExpected = str.IsEmpty() ? 0 : str.ParseInteger(10, true, &bError);
        ParameterTestStore p;
        // A marker that a refused text must leave in place, which shows that SetInteger isn't
        // called on failure.
        p.m_nInteger = 12345;
        const bool bRead = p.ParseValue(Composer::typeInteger, 0, str.GetText());
        EXPECT_EQ(bRead, !str.IsEmpty() && !bError) << Narrow(str.GetText());
        // An integer beyond 32 bits is cut to its low 32 bits, not limited to the nearest end as
        // SaturateToInt32 does: a parsed 4294967296 is stored as 0 and -2147483649 as 2147483647.
        EXPECT_EQ(p.m_nInteger,
                  bRead ? static_cast<int32_t>(static_cast<uint32_t>(nExpected)) : 12345)
            << Narrow(str.GetText());
    }
}

TEST(ComposerValueKinds, ParseValue) {
    // The kinds differ in strictness. Booleans must match exactly, so a capital letter or a
    // trailing blank is refused. Integers allow blanks around the digits but no letter after them.
    // Kinds with several components need all of their numbers, and a number can't begin with its
    // point.
    const struct {
        int32_t type;
        const char16_t* text;
        bool ok;
    } cases[] = {
        {Composer::typePosition, u"1 2", false},  // two numbers for a vector
        {Composer::typePosition, u".5 1 2", false},
        {Composer::typeInteger, u" 42 ", true},
        {Composer::typeInteger, u"42x", false},
        {Composer::typeInteger, u"", false},
        {Composer::typeInteger, u"-7", true},
        {Composer::typeBoolean, u"True", false},
        {Composer::typeBoolean, u"true ", false},
        {Composer::typeBoolean, u"false", true},
        {Composer::typeReal, u"x", false},
        {Composer::typeReal, u"", false},
        {Composer::typeMatrix, u"1 2 3 4 5 6 7 8", false},
        {Composer::typeVector4, u"1 2 3", false},
        {Composer::typeData, u"anything", true},
        {17, u"1", false},
    };
    for (const auto& c : cases) {
        ParameterTestStore p;
        // Four reals let the store accept a typeVector4, so the refusal of "1 2 3" comes from the
        // missing number and not from the size check in SetValue.
        p.m_nReals = 4;
        const S3DVector before = p.m_vector;
        EXPECT_EQ(p.ParseValue(c.type, 0, c.text), c.ok) << Narrow(c.text);
        // A vector is stored only once all its numbers are read. For "1 2" the old 7 and 9 must
        // remain, although a first component was there to take.
        if (!c.ok && c.type == Composer::typePosition) {
            EXPECT_EQ(p.m_vector.x, before.x);
            EXPECT_EQ(p.m_vector.z, before.z);
        }
    }
    ParameterTestStore p;
    // Numbers past the third are ignored rather than refused, so only too few components make a
    // vector fail.
    EXPECT_TRUE(p.ParseValue(Composer::typePosition, 0, u"1 2 3 4"));
    EXPECT_EQ(p.m_vector.x, 1.0);
    EXPECT_EQ(p.m_vector.z, 3.0);
    EXPECT_TRUE(p.ParseValue(Composer::typeInteger, 0, u" 42 "));
    EXPECT_EQ(p.m_nInteger, 42);
    EXPECT_TRUE(p.ParseValue(Composer::typeData, 0, u"mesh"));
    EXPECT_EQ(Narrow(p.m_strText.GetText()), "mesh");
    // a radix letter after the digits
    EXPECT_TRUE(p.ParseValue(Composer::typeReal, 0, u"1Fh"));
    // The letter h marks the digits as hexadecimal: 1 * 16 + 15 = 31.
    EXPECT_EQ(p.m_rReal, 31.0);
    // Leading blanks are skipped and the text after the number is left unread, unlike for an
    // integer, where "42x" fails.
    EXPECT_TRUE(p.ParseValue(Composer::typeReal, 0, u"  -2.5e2 rest"));
    EXPECT_EQ(p.m_rReal, -250.0);
    // a null text is empty
    EXPECT_FALSE(p.ParseValue(Composer::typeReal, 0, nullptr));
    // For a string, empty is a valid value: the call succeeds and replaces the "mesh" stored
    // above, whereas a real needs at least one number.
    EXPECT_TRUE(p.ParseValue(Composer::typeString, 0, nullptr));
    EXPECT_EQ(p.m_strText.GetLength(), 0u);
}

// FormatValue then ParseValue gives the value back for values that "%f"
// writes exactly. The number reader adds each fraction digit times a scale
// divided by ten per digit, so values with a short decimal form (quarters)
// come back bit for bit, and sixty-fourths within a few units of the last
// place.
TEST(ComposerValueKinds, TextRoundTrips) {
    std::mt19937 rng(4);
    for (const int nDenominator : {4, 64}) {
        std::uniform_int_distribution<int> steps(-64 * nDenominator, 64 * nDenominator);
        auto any = [&] { return steps(rng) / double(nDenominator); };
        auto same = [nDenominator](const double* a, const double* b, int n) {
            for (int i = 0; i < n; ++i) {
                // The tolerance is absolute. Doubles between 32 and 64 lie about 7.1e-15 apart, so
                // 1e-14 allows the largest values here to be off by one step and smaller ones by
                // more.
                if (nDenominator == 4 ? a[i] != b[i] : std::fabs(a[i] - b[i]) > 1e-14) {
                    return false;
                }
            }
            return true;
        };
        for (int k = 0; k < 50; ++k) {
            ParameterTestStore a;
            ParameterTestStore b;
            // Only these components and one more are random; the others keep the zeros and ones of
            // the identity and are compared along with them.
            for (double& r : a.m_matrix.m[0]) {
                r = any();
            }
            a.m_matrix.m[2][1] = any();
            a.m_vector = {any(), any(), any()};
            a.m_rReal = any();
            // Takes all 32 bits of the draw, so negative integers and values near both ends of the
            // range occur too.
            a.m_nInteger = static_cast<int32_t>(rng());
            a.m_bBoolean = (k & 1) != 0;
            a.m_strText.AssignText(u"some text \u4f4d");
            for (double& r : a.m_reals) {
                r = any();
            }
            // Runs through all sixteen codes with one pair of stores. Kinds that share a member,
            // such as position and colour, write it one after the other, so the comparisons after
            // the loop see what the last of them left.
            for (int32_t t = 0; t < 16; ++t) {
                // Both stores need the count, because FormatValue reads from a through GetValue
                // and ParseValue writes to b through SetValue, and each checks the size. Code 15
                // comes last with two reals, hence the comparison of two at the end.
                a.m_nReals = b.m_nReals = t == 13 ? 16 : (t == 14 ? 4 : 2);
                SSystem::SString text;
                a.FormatValue(text, t, 0);
                EXPECT_TRUE(b.ParseValue(t, 0, text.GetText()))
                    << t << " " << Narrow(text.GetText());
            }
            EXPECT_TRUE(same(a.m_matrix.Data(), b.m_matrix.Data(), 9));
            EXPECT_TRUE(same(a.m_vector.Data(), b.m_vector.Data(), 3));
            EXPECT_TRUE(same(&a.m_rReal, &b.m_rReal, 1));
            EXPECT_EQ(a.m_nInteger, b.m_nInteger);
            EXPECT_EQ(a.m_bBoolean, b.m_bBoolean);
            EXPECT_EQ(a.m_strText.CompareText(b.m_strText.GetText()), 0);
            EXPECT_TRUE(same(a.m_reals, b.m_reals, 2));
        }
    }
}

// Every finite matrix and vector component is written so that it reads
// back bit for bit: values past 2^63 / 10^6 (once written "0.0"), the
// largest and smallest doubles, subnormals, negative zero, values with
// more digits than six after the point and random bit patterns; an
// infinity comes back as itself, not-a-number as 0.
TEST(ComposerValueKinds, ExtremeComponentsRoundTrip) {
    // The literal 9007199254740993.0 is 2^53 + 1, which no double can hold; it is rounded to
    // 9007199254740992, and that is the value tested.
    std::vector<double> values = {9.2e12,
                                  9223372036854.775,
                                  9223372036854.776,
                                  -9223372036854.776,
                                  1e13,
                                  -1e13,
                                  4503599627370495.5,
                                  9007199254740993.0,
                                  1.8446744073709552e19,
                                  1e300,
                                  -1e300,
                                  1.7976931348623157e308,
                                  -1.7976931348623157e308,
                                  2.2250738585072014e-308,
                                  5e-324,
                                  -5e-324,
                                  1e-7,
                                  -4e-7,
                                  0.1234567,
                                  1.0 / 3.0,
                                  -0.0,
                                  0.0,
                                  0.000001,
                                  123456.789};
    std::mt19937_64 rng(158);
    for (int k = 0; k < 2000; ++k) {
        double r;
        const uint64_t bits = rng();
        std::memcpy(&r, &bits, sizeof(r));
        // Infinities and not-a-numbers are left out here because a not-a-number can't come back
        // bit for bit; both are tested after the loop.
        if (std::isfinite(r)) {
            values.push_back(r);
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        ParameterTestStore a;
        ParameterTestStore b;
        for (int j = 0; j < 9; ++j) {
            // The index wraps around at the end of the list, so over the whole run every value
            // stands once in each of the nine places.
            a.m_matrix.Data()[j] = values[(i + j) % values.size()];
        }
        // The third component repeats the first with its sign turned, so every value is tested
        // with both signs.
        a.m_vector = {values[i], values[(i + 7) % values.size()], -values[i]};
        for (int32_t t : {Composer::typeMatrix, Composer::typeRotation, Composer::typePosition,
                          Composer::typeColor}) {
            SSystem::SString text;
            a.FormatValue(text, t, 0);
            ASSERT_TRUE(b.ParseValue(t, 0, text.GetText())) << Narrow(text.GetText());
        }
        // A comparison of bytes, without any tolerance: even a zero that lost its sign would fail.
        EXPECT_EQ(std::memcmp(a.m_matrix.Data(), b.m_matrix.Data(), 9 * sizeof(double)), 0)
            << i << " " << values[i];
        EXPECT_EQ(std::memcmp(a.m_vector.Data(), b.m_vector.Data(), 3 * sizeof(double)), 0)
            << i << " " << values[i];
    }
    // infinities come back as infinities, not-a-number as 0, beside a
    // component that keeps its value
    ParameterTestStore a;
    ParameterTestStore b;
    a.m_vector = {HUGE_VAL, -HUGE_VAL, 2.5};
    SSystem::SString text;
    a.FormatValue(text, Composer::typePosition, 0);
    ASSERT_TRUE(b.ParseValue(Composer::typePosition, 0, text.GetText()));
    EXPECT_EQ(b.m_vector.x, HUGE_VAL);
    EXPECT_EQ(b.m_vector.y, -HUGE_VAL);
    EXPECT_EQ(b.m_vector.z, 2.5);
    a.m_vector = {std::nan(""), -std::nan(""), -0.0};
    a.FormatValue(text, Composer::typePosition, 0);
    // A not-a-number is written without a sign whichever it had, while a negative zero keeps its
    // minus.
    EXPECT_EQ(Narrow(text.GetText()), "0.000000 0.000000 -0.000000");
    ASSERT_TRUE(b.ParseValue(Composer::typePosition, 0, text.GetText()));
    EXPECT_EQ(b.m_vector.x, 0.0);
    EXPECT_TRUE(std::signbit(b.m_vector.z));
}

TEST(ComposerValueKinds, PackRGB) {
    // x goes into the highest of the three bytes and z into the lowest. Each component is limited
    // to 0..255, with not-a-number giving 0, and halves are rounded to the even neighbour: 127.5
    // and 128.5 both become 128 (0x80), 0.5 becomes 0, 1.5 becomes 2 and 254.5 becomes 254 (0xFE).
    const struct {
        S3DVector color;
        uint32_t rgb;
    } cases[] = {
        {{255.4, -3, 300}, 0xFF00FFu},     {{127.5, 128.5, 0}, 0x808000u},
        {{0.5, 1.5, 254.5}, 0x0002FEu},    {{NAN, INFINITY, -INFINITY}, 0x00FF00u},
        {{1e300, -1e300, 3e9}, 0xFF00FFu}, {{16.49999, 32, 64}, 0x102040u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3DSceneComposer::Parameter::PackRGB(c.color), c.rgb)
            << c.color.x << " " << c.color.y << " " << c.color.z;
    }
}

TEST(ComposerValueKinds, TextBinaryForm) {
    ParameterTestStore p;
    // Switches GetValue and SetValue to their text branches, so the calls below test PutTextValue
    // and TakeTextValue. Sizes are in bytes, two for each character unit.
    p.m_nTextKind = true;
    p.m_strText.AssignText(u"abc");
    char16_t buffer[8];
    // The pattern shows which units were written: after a call with room for two, the third must
    // still be 0x5555.
    std::memset(buffer, 0x55, sizeof(buffer));
    EXPECT_EQ(p.GetValue(buffer, 4, 0), 4u);  // one letter and the terminator
    EXPECT_EQ(buffer[0], u'a');
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 0x5555);
    // One byte can't hold even the terminating zero, so nothing is written.
    EXPECT_EQ(p.GetValue(buffer, 1, 0), 0u);
    // The result is the size used, not the room offered: three letters and the zero make 4 units,
    // or 8 bytes.
    EXPECT_EQ(p.GetValue(buffer, 16, 0), 8u);
    EXPECT_EQ(p.GetValue(buffer, 9, 0), 8u);  // 4 units: three letters and the zero
    // setting requires a zero unit within the first size / 2 units
    const char16_t unterminated[3] = {u'x', u'y', u'z'};
    // A text without its terminating zero is refused as a whole, and the stored "abc" stays as it
    // was.
    EXPECT_EQ(p.SetValue(0, unterminated, sizeof(unterminated)), 0u);
    EXPECT_EQ(Narrow(p.m_strText.GetText()), "abc");
    const char16_t text[5] = {u'x', u'y', 0, u'q', 0};
    // Reading ends at the first zero: two letters and the zero are 6 of the 10 bytes given, and
    // the "q" after it is ignored.
    EXPECT_EQ(p.SetValue(0, text, sizeof(text)), 6u);
    EXPECT_EQ(Narrow(p.m_strText.GetText()), "xy");
    // fixed sizes
    double a[2] = {1, 2};
    double b[2] = {};
    // The size must be exactly that of the kind, here two doubles or 16 bytes; 15 is refused
    // rather than copied in part. A string has no fixed size, so it is refused at any length.
    EXPECT_EQ(S3DSceneComposer::Parameter::CopyBinaryValue(Composer::typeVector2, b, a, 16), 16u);
    EXPECT_EQ(b[1], 2.0);
    EXPECT_EQ(S3DSceneComposer::Parameter::CopyBinaryValue(Composer::typeVector2, b, a, 15), 0u);
    EXPECT_EQ(S3DSceneComposer::Parameter::CopyBinaryValue(Composer::typeString, b, a, 16), 0u);
}

TEST(ComposerValueKinds, SaturateToInt32) {
    // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. The range isn't symmetric:
    // -2147483648 still fits, while 2147483648 is one too many and gives INT32_MAX.
    const struct {
        double value;
        int32_t expected;
    } cases[] = {
        {NAN, 0},
        {1e300, INT32_MAX},
        {-1e300, INT32_MIN},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {2147483647.0, INT32_MAX},
        {2147483648.0, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-2147483649.0, INT32_MIN},
        {2.9, 2},
        {-2.9, -2},
        {0.0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3DSceneComposer::SaturateToInt32(c.value), c.expected) << c.value;
    }
    // Narrowing to float doesn't stop at the largest float: values out of range become infinities
    // of the same sign, and a not-a-number stays one instead of turning into 0.
    EXPECT_EQ(S3DSceneComposer::NarrowToFloat(1e300), INFINITY);
    EXPECT_EQ(S3DSceneComposer::NarrowToFloat(-1e300), -INFINITY);
    EXPECT_EQ(S3DSceneComposer::NarrowToFloat(0.5), 0.5f);
    EXPECT_TRUE(std::isnan(S3DSceneComposer::NarrowToFloat(NAN)));
}
