#include "common/script/od_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_allocator_hooks.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SString;

namespace {

class ODStringTest : public ::testing::Test {
protected:
    ODObject* Str(const char16_t* pText) { return m_context.NewString(SString(pText)); }
    ODContext m_context;
};

// Allocations above a size fail while an instance lives.
class FailLargeAllocations {
public:
    explicit FailLargeAllocations(size_t nLimit) {
        s_nLimit = nLimit;
        m_pfnMalloc = vsl_stub_malloc;
        m_pfnRealloc = vsl_stub_relloc;
        s_pfnMalloc = m_pfnMalloc;
        s_pfnRealloc = m_pfnRealloc;
        vsl_stub_malloc = [](size_t n) -> void* { return n > s_nLimit ? nullptr : s_pfnMalloc(n); };
        vsl_stub_relloc = [](void* p, size_t n) -> void* {
            return n > s_nLimit ? nullptr : s_pfnRealloc(p, n);
        };
    }
    ~FailLargeAllocations() {
        vsl_stub_malloc = m_pfnMalloc;
        vsl_stub_relloc = m_pfnRealloc;
    }

private:
    static inline size_t s_nLimit = 0;
    static inline void* (*s_pfnMalloc)(size_t) = nullptr;
    static inline void* (*s_pfnRealloc)(void*, size_t) = nullptr;
    void* (*m_pfnMalloc)(size_t);
    void* (*m_pfnRealloc)(void*, size_t);
};

TEST_F(ODStringTest, IdentityAndConversions) {
    Held s(m_context, Str(u"ab"));
    EXPECT_EQ(s->m_idType, ODObject::typeString);
    EXPECT_EQ(ScriptTest::Utf8(s->GetTypeName()), "String");
    EXPECT_EQ(s->InstanceOfName(u"String"), s.Get());
    EXPECT_EQ(s->InstanceOfName(u"Object"), nullptr);
    EXPECT_TRUE(s->IsString());
    EXPECT_TRUE(s->IsObject());
    EXPECT_TRUE(s->IsTrue());
    Held empty(m_context, Str(u""));
    EXPECT_FALSE(empty->IsTrue());
    EXPECT_STREQ(s->GetRuntimeClass()->m_pszClassName, "Ondrel::ODString");
}

TEST_F(ODStringTest, TextsReadAsNumbersByTheSystemParser) {
    struct Case {
        const char16_t* text;
        int64_t integer;
        double real;
    };
    const Case cases[] = {
        {u"  42xyz", 42, 42.0}, {u"-", 0, 0.0},   {u"1 2", 12, 12.0},
        {u"12abc", 12, 12.0},   {u"abc", 0, 0.0}, {u" -7 ", -7, -7.0},
        {u"1.5e3", 1, 1500.0},  {u"+8", 8, 8.0},  {u"", 0, 0.0},
    };
    for (const Case& c : cases) {
        Held s(m_context, Str(c.text));
        int64_t n = -99;
        double r = -99.0;
        EXPECT_TRUE(s->GetInteger(n));
        EXPECT_TRUE(s->GetDouble(r));
        EXPECT_EQ(n, c.integer) << ScriptTest::Utf8(c.text);
        EXPECT_EQ(r, c.real) << ScriptTest::Utf8(c.text);
    }
}

TEST_F(ODStringTest, RepetitionAndReversal) {
    struct Case {
        const char16_t* text;
        int64_t count;
        const char* result;
    };
    const Case cases[] = {
        {u"ab", 3, "ababab"}, {u"ab", 0, ""},     {u"ab", -2, "baba"},  {u"ab", 1, "ab"},
        {u"ab", -1, "ba"},    {u"", 1000000, ""}, {u"", INT32_MIN, ""},
    };
    for (const Case& c : cases) {
        Held s(m_context, Str(c.text));
        Held count(m_context, m_context.NewInteger(c.count, ODInteger::widthS64));
        Held result(m_context, s->Multiply(&m_context, count.Get()));
        EXPECT_EQ(Text(result.Get()), c.result) << c.count;
    }
    Held abc(m_context, Str(u"abc"));
    Held reversed(m_context, abc->UnaryMinus(&m_context));
    EXPECT_EQ(Text(reversed.Get()), "cba");
    EXPECT_EQ(Text(abc.Get()), "abc");
    Held empty(m_context, Str(u""));
    Held reversedEmpty(m_context, empty->UnaryMinus(&m_context));
    EXPECT_EQ(Text(reversedEmpty.Get()), "");
    Held plus(m_context, abc->UnaryPlus(&m_context));
    EXPECT_NE(plus.Get(), abc.Get());
    EXPECT_EQ(Text(plus.Get()), "abc");
    // A count without an integer value gives null without an error.
    Held none(m_context, abc->Multiply(&m_context, nullptr));
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "");
}

TEST_F(ODStringTest, RepetitionPastTheLengthLimitRaises) {
    // 2 units times 2^31 - 1 is past the limit: computed in 64 bits, refused
    // before any memory is asked for.
    Held s(m_context, Str(u"ab"));
    Held count(m_context, m_context.NewInteger(0x7FFFFFFF, ODInteger::widthS64));
    Held result(m_context, s->Multiply(&m_context, count.Get()));
    EXPECT_EQ(result.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
    EXPECT_EQ(Text(s.Get()), "ab");
}

TEST_F(ODStringTest, RepetitionCountOutsideThirtyTwoBitsRaises) {
    // A count that does not fit a signed 32-bit number is too long a result
    // whatever its low bits say (2^32 + 2 is not twice, 2^40 not none).
    const int64_t kCounts[] = {
        0x100000002LL,          1LL << 40, -(1LL << 40), int64_t(INT32_MAX) + 1,
        int64_t(INT32_MIN) - 1, INT64_MAX, INT64_MIN};
    for (const int64_t nCount : kCounts) {
        Held s(m_context, Str(u"x"));
        Held count(m_context, m_context.NewInteger(nCount, ODInteger::widthS64));
        Held result(m_context, s->Multiply(&m_context, count.Get()));
        EXPECT_EQ(result.Get(), nullptr) << nCount;
        EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong)) << nCount;
        m_context.ClearException();
    }
}

TEST_F(ODStringTest, FailedAllocationsRaiseInsteadOfAborting) {
    SString strLong;
    strLong.Resize(300000);
    for (uint32_t i = 0; i < strLong.GetLength(); ++i) {
        strLong.GetBuffer()[i] = u'a';
    }
    Held a(m_context, m_context.NewString(strLong));
    Held b(m_context, m_context.NewString(strLong));
    Held count(m_context, m_context.NewInteger(4, ODInteger::widthS64));
    strLong.Append(strLong);
    Held c(m_context, m_context.NewString(strLong));  // 600,000 units
    {
        FailLargeAllocations fail(1000000);
        Held sum(m_context, a->Add(&m_context, b.Get()));
        EXPECT_EQ(sum.Get(), nullptr);
        EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
        m_context.ClearException();
        Held repeated(m_context, a->Multiply(&m_context, count.Get()));
        EXPECT_EQ(repeated.Get(), nullptr);
        EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
        m_context.ClearException();
        // A number followed by a String concatenates the same way.
        Held numberFirst(m_context, count->Add(&m_context, c.Get()));
        EXPECT_EQ(numberFirst.Get(), nullptr);
        EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
        m_context.ClearException();
    }
    Held numberFirst(m_context, count->Add(&m_context, a.Get()));
    EXPECT_EQ(Text(numberFirst.Get()).size(), 300001u);
    Held sum(m_context, a->Add(&m_context, b.Get()));
    ASSERT_NE(sum.Get(), nullptr);
    SString strSum;
    sum->ToString(strSum);
    EXPECT_EQ(strSum.GetLength(), 600000u);
}

TEST_F(ODStringTest, ConcatenationTakesTheRightOperandsText) {
    Held s(m_context, Str(u"n="));
    Held five(m_context, m_context.NewInteger(5, ODInteger::widthS64));
    Held real(m_context, m_context.NewNumber(2.5));
    Held truth(m_context, m_context.NewBoolean(true));
    Held text(m_context, Str(u"x"));
    struct Case {
        ODObject* right;
        const char* result;
    };
    const Case cases[] = {
        {five.Get(), "n=5"}, {real.Get(), "n=2.5"}, {truth.Get(), "n=true"}, {text.Get(), "n=x"}};
    for (const Case& c : cases) {
        Held result(m_context, s->Add(&m_context, c.right));
        EXPECT_EQ(Text(result.Get()), c.result);
        EXPECT_EQ(result->m_idType, ODObject::typeString);
    }
    // No text: null and no error.
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    Held none(m_context, s->Add(&m_context, object.Get()));
    EXPECT_EQ(none.Get(), nullptr);
    Held none2(m_context, s->Add(&m_context, nullptr));
    EXPECT_EQ(none2.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "");
    // Compound assignment appends in place.
    Held appended(m_context, s->AddAssign(&m_context, five.Get()));
    EXPECT_EQ(appended.Get(), s.Get());
    EXPECT_EQ(Text(s.Get()), "n=5");
}

TEST_F(ODStringTest, OrdinalComparisons) {
    struct Case {
        const char16_t* left;
        const char16_t* right;
        int order;  // sign
    };
    const Case cases[] = {
        {u"b", u"abc", 1},   {u"ab", u"abc", -1}, {u"B", u"a", -1},
        {u"abc", u"abc", 0}, {u"", u"", 0},       {u"\xFFFF", u"\x0001", 1},
    };
    for (const Case& c : cases) {
        Held l(m_context, Str(c.left));
        Held r(m_context, Str(c.right));
        auto check = [&](ODObject* (ODObject::*op)(ODContext*, ODObject*), bool expected,
                         const char* name) {
            Held result(m_context, (l.Get()->*op)(&m_context, r.Get()));
            EXPECT_EQ(Text(result.Get()), expected ? "true" : "false")
                << ScriptTest::Utf8(c.left) << " " << name << " " << ScriptTest::Utf8(c.right);
        };
        check(&ODObject::IsEqual, c.order == 0, "==");
        check(&ODObject::IsNotEqual, c.order != 0, "!=");
        check(&ODObject::IsGreater, c.order > 0, ">");
        check(&ODObject::IsGreaterOrEqual, c.order >= 0, ">=");
        check(&ODObject::IsLess, c.order < 0, "<");
        check(&ODObject::IsLessOrEqual, c.order <= 0, "<=");
        EXPECT_EQ(l->Equals(r.Get()), c.order == 0);
    }
}

TEST_F(ODStringTest, EqualityWithNullAndThroughReferences) {
    Held s(m_context, Str(u"5"));
    Held eq(m_context, s->IsEqual(&m_context, nullptr));
    Held ne(m_context, s->IsNotEqual(&m_context, nullptr));
    EXPECT_EQ(Text(eq.Get()), "false");
    EXPECT_EQ(Text(ne.Get()), "true");
    EXPECT_FALSE(s->Equals(nullptr));
    // A reference with no target dereferences to null.
    Held empty(m_context, m_context.NewReference(nullptr));
    Held eqEmpty(m_context, s->IsEqual(&m_context, empty.Get()));
    EXPECT_EQ(Text(eqEmpty.Get()), "false");
    // Through a reference, and to a number's text.
    Held ref(m_context, m_context.NewReference(Str(u"5")));
    Held eqRef(m_context, s->IsEqual(&m_context, ref.Get()));
    EXPECT_EQ(Text(eqRef.Get()), "true");
    Held five(m_context, m_context.NewNumberFromInt32(5));
    Held eqFive(m_context, s->IsEqual(&m_context, five.Get()));
    EXPECT_EQ(Text(eqFive.Get()), "true");
    // An ordinal comparison with no text is false.
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    Held less(m_context, s->IsLess(&m_context, object.Get()));
    EXPECT_EQ(Text(less.Get()), "false");
}

TEST_F(ODStringTest, AssignTakesTheTextOrRaises) {
    Held s(m_context, Str(u"old"));
    Held number(m_context, m_context.NewNumber(1.5));
    Held result(m_context, s->Assign(&m_context, number.Get()));
    EXPECT_EQ(result.Get(), s.Get());
    EXPECT_EQ(Text(s.Get()), "1.5");
    Held self(m_context, s->Assign(&m_context, s.Get()));
    EXPECT_EQ(Text(s.Get()), "1.5");
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    Held failed(m_context, s->Assign(&m_context, object.Get()));
    EXPECT_EQ(failed.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "文字列へ変換できません");
    m_context.ClearException();
    Held failedNull(m_context, s->Assign(&m_context, nullptr));
    EXPECT_EQ(failedNull.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "文字列へ変換できません");
}

TEST_F(ODStringTest, PooledStringsComeBackEmptyAndReused) {
    ODObject* s = Str(u"pooled");
    s->m_attributes = ODObject::attrConst;
    m_context.ReleaseObject(s);
    EXPECT_EQ(m_context.GetPooledCount(ODObject::typeString), 1);
    ODObject* again = Str(u"new");
    EXPECT_EQ(again, s);
    EXPECT_EQ(Text(again), "new");
    EXPECT_EQ(again->m_attributes, 0u);
    m_context.ReleaseObject(again);
}

TEST_F(ODStringTest, DumpQuotesWithoutEscaping) {
    Held s(m_context, Str(u"a\tb"));
    SSystem::SSmartBuffer out;
    s->Dump(&out, 0, u"  ");
    std::string bytes(static_cast<size_t>(out.GetLength()), '\0');
    out.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(bytes, "\"a\tb\"");
}

TEST_F(ODStringTest, BinaryBodyKeepsEmbeddedZeroUnits) {
    const char16_t units[] = {u'a', 0, u'b', 0, 0x3042};
    Held s(m_context, m_context.NewString(SString(units, 5)));
    ScriptTest::VectorOutput out;
    ASSERT_EQ(s->WriteBinary(&m_context, &out), 0);
    std::vector<uint8_t> expected = {5, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0, 0x42, 0x30};
    EXPECT_EQ(out.m_bytes, expected);
    Held back(m_context, Str(u"x"));
    ScriptTest::VectorInput in(out.m_bytes);
    ASSERT_EQ(back->ReadBinary(&m_context, &in), 0);
    EXPECT_TRUE(back->Equals(s.Get()));
    SString strBack;
    back->ToString(strBack);
    EXPECT_EQ(strBack.GetLength(), 5u);

    // The empty String writes the count only.
    Held empty(m_context, Str(u""));
    ScriptTest::VectorOutput outEmpty;
    ASSERT_EQ(empty->WriteBinary(&m_context, &outEmpty), 0);
    EXPECT_EQ(outEmpty.m_bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(ODStringTest, BinaryBodyShortWritesAndReadsFail) {
    Held s(m_context, Str(u"abc"));
    for (size_t nLimit : {0, 3, 4, 9}) {
        ScriptTest::VectorOutput out(nLimit);
        EXPECT_EQ(s->WriteBinary(&m_context, &out), 1) << nLimit;
    }
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {{}, 1, nullptr},
        {{3, 0, 0, 0, 'x', 0}, 1, nullptr},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, ""},  // a null string reads as empty
        // A count far beyond the data: refused without sizing a buffer by it.
        {{0xFE, 0xFF, 0xFF, 0x7F, 'x', 0}, 1, nullptr},
        {{1, 0, 0, 0, 'y', 0}, 0, "y"},
    };
    for (const Case& c : cases) {
        Held back(m_context, Str(u"keep"));
        ScriptTest::VectorInput in(c.bytes);
        EXPECT_EQ(back->ReadBinary(&m_context, &in), c.result);
        if (c.text != nullptr) {
            EXPECT_EQ(Text(back.Get()), c.text);
        }
    }
}

TEST_F(ODStringTest, XmlBodyReplacesOrAppendsTheTextChild) {
    Held s(m_context, Str(u"a<b"));
    SSystem::SXMLDocument element;
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    element.SetTag(u"String");
    ASSERT_EQ(s->WriteXML(&m_context, &element), 0);
    ASSERT_EQ(s->WriteXML(&m_context, &element), 0);
    EXPECT_EQ(element.GetChildCount(), 1u);
    Held back(m_context, Str(u""));
    ASSERT_EQ(back->ReadXML(&m_context, &element), 0);
    EXPECT_EQ(Text(back.Get()), "a<b");
    SSystem::SXMLDocument bare;
    bare.SetNodeType(SSystem::SXMLDocument::nodeElement);
    ASSERT_EQ(back->ReadXML(&m_context, &bare), 0);
    EXPECT_EQ(Text(back.Get()), "");
    // CopyFrom assigns.
    Held seven(m_context, m_context.NewNumberFromInt32(7));
    EXPECT_EQ(back->CopyFrom(&m_context, seven.Get()), 0);
    EXPECT_EQ(Text(back.Get()), "7");
}

// A String marked as the evaluator's own result is appended to in place only
// while the mark is on it and its one count is the caller's; in every other
// case + makes a new String and leaves its operands alone.
TEST_F(ODStringTest, AMarkedOwnResultIsAppendedToInPlace) {
    {
        Held s(m_context, Str(u"ab"));
        Held c(m_context, Str(u"cd"));
        ODString::MarkOwnResult(s.Get());
        Held sum(m_context, s->Add(&m_context, c.Get()));
        EXPECT_EQ(sum.Get(), s.Get());
        EXPECT_EQ(s->GetRefCount(), 2);
        EXPECT_EQ(Text(s.Get()), "abcd");
        EXPECT_EQ(Text(c.Get()), "cd");
        // The mark is used up: the next + makes a new String.
        Held next(m_context, s->Add(&m_context, c.Get()));
        EXPECT_NE(next.Get(), s.Get());
        EXPECT_EQ(Text(next.Get()), "abcdcd");
        EXPECT_EQ(Text(s.Get()), "abcd");
    }
    {
        // Unmarked: a host that holds the only count keeps its String.
        Held s(m_context, Str(u"ab"));
        Held c(m_context, Str(u"cd"));
        Held sum(m_context, s->Add(&m_context, c.Get()));
        EXPECT_NE(sum.Get(), s.Get());
        EXPECT_EQ(Text(s.Get()), "ab");
        EXPECT_EQ(Text(sum.Get()), "abcd");
    }
    {
        // Marked but held twice, marked but another String, and the String
        // added to itself: all new Strings.
        Held s(m_context, Str(u"ab"));
        Held other(m_context, Str(u"x"));
        ODObject::AddRef(s.Get());
        ODString::MarkOwnResult(s.Get());
        Held twice(m_context, s->Add(&m_context, other.Get()));
        m_context.ReleaseObject(s.Get());
        EXPECT_NE(twice.Get(), s.Get());
        ODString::MarkOwnResult(other.Get());
        Held notMarked(m_context, s->Add(&m_context, other.Get()));
        EXPECT_NE(notMarked.Get(), s.Get());
        ODString::MarkOwnResult(nullptr);
        ODString::MarkOwnResult(s.Get());
        Held self(m_context, s->Add(&m_context, s.Get()));
        EXPECT_NE(self.Get(), s.Get());
        EXPECT_EQ(Text(self.Get()), "abab");
        EXPECT_EQ(Text(s.Get()), "ab");
        ODString::MarkOwnResult(nullptr);
    }
    {
        // A number on the right, and many appends growing the buffer.
        Held s(m_context, Str(u""));
        std::string expected;
        for (int i = 0; i < 2000; ++i) {
            Held n(m_context, m_context.NewInteger(i % 10, ODInteger::widthS64));
            ODString::MarkOwnResult(s.Get());
            ODObject* p = s->Add(&m_context, n.Get());
            ASSERT_EQ(p, s.Get());
            m_context.ReleaseObject(p);
            expected += char('0' + i % 10);
        }
        EXPECT_EQ(Text(s.Get()), expected);
    }
}

// A + whose result an assignment writes into a plain String at once writes
// it there: the target itself on the left takes the right text after its
// own, another left is copied into the target's buffer, an own result
// passes its buffer on. The target is the result; the operands keep their
// texts; the mark is used up by that +.
TEST_F(ODStringTest, AnAssignmentTargetTakesTheSumInPlace) {
    {
        Held s(m_context, Str(u"ab"));
        Held c(m_context, Str(u"cd"));
        ODString::MarkAssignTarget(s.Get());
        Held sum(m_context, s->Add(&m_context, c.Get()));
        EXPECT_EQ(sum.Get(), s.Get());
        EXPECT_EQ(Text(s.Get()), "abcd");
        EXPECT_EQ(Text(c.Get()), "cd");
        Held next(m_context, s->Add(&m_context, c.Get()));
        EXPECT_NE(next.Get(), s.Get());
        EXPECT_EQ(Text(s.Get()), "abcd");
    }
    {
        // Held elsewhere too: the target takes the text all the same (an
        // assignment writes into it whoever holds it).
        Held t(m_context, Str(u"old"));
        Held a(m_context, Str(u"ab"));
        Held n(m_context, m_context.NewInteger(7, ODInteger::widthS64));
        ODObject::AddRef(t.Get());
        ODString::MarkAssignTarget(t.Get());
        Held sum(m_context, a->Add(&m_context, n.Get()));
        EXPECT_EQ(sum.Get(), t.Get());
        EXPECT_EQ(Text(t.Get()), "ab7");
        EXPECT_EQ(Text(a.Get()), "ab");
        m_context.ReleaseObject(t.Get());
    }
    {
        // An own result passes its buffer on; its text no longer matters.
        Held t(m_context, Str(u"old"));
        Held own(m_context, Str(u"xy"));
        Held c(m_context, Str(u"z"));
        ODString::MarkOwnResult(own.Get());
        ODString::MarkAssignTarget(t.Get());
        Held sum(m_context, own->Add(&m_context, c.Get()));
        ODString::MarkOwnResult(nullptr);
        EXPECT_EQ(sum.Get(), t.Get());
        EXPECT_EQ(Text(t.Get()), "xyz");
    }
    {
        // The target's own text on the right, and a const target: a new
        // String, the target left alone.
        Held t(m_context, Str(u"t"));
        Held a(m_context, Str(u"a"));
        ODString::MarkAssignTarget(t.Get());
        Held right(m_context, a->Add(&m_context, t.Get()));
        EXPECT_NE(right.Get(), t.Get());
        EXPECT_EQ(Text(right.Get()), "at");
        EXPECT_EQ(Text(t.Get()), "t");
        t->m_attributes |= ODObject::attrConst;
        ODString::MarkAssignTarget(t.Get());
        Held constant(m_context, t->Add(&m_context, a.Get()));
        EXPECT_NE(constant.Get(), t.Get());
        EXPECT_EQ(Text(t.Get()), "t");
        t->m_attributes &= ~ODObject::attrConst;
        ODString::MarkAssignTarget(nullptr);
    }
    {
        // Appends grow the buffer by half again: a thousand steps move it
        // a few times only.
        Held s(m_context, Str(u""));
        Held c(m_context, Str(u"abc"));
        int nMoves = 0;
        const char16_t* pLast = nullptr;
        for (int i = 0; i < 1000; ++i) {
            ODString::MarkAssignTarget(s.Get());
            ODObject* p = s->Add(&m_context, c.Get());
            ASSERT_EQ(p, s.Get());
            m_context.ReleaseObject(p);
            const char16_t* pNow = static_cast<ODString*>(s.Get())->GetValue().GetBuffer();
            nMoves += pNow != pLast ? 1 : 0;
            pLast = pNow;
        }
        EXPECT_EQ(Text(s.Get()).size(), 3000u);
        EXPECT_LT(nMoves, 20);
    }
    {
        // No memory for the sum: it raises and the target keeps its text.
        SString strLong;
        strLong.Resize(300000);
        for (uint32_t i = 0; i < strLong.GetLength(); ++i) {
            strLong.GetBuffer()[i] = u'a';
        }
        Held t(m_context, Str(u"keep"));
        Held a(m_context, m_context.NewString(strLong));
        Held b(m_context, m_context.NewString(strLong));
        FailLargeAllocations fail(1000000);
        ODString::MarkAssignTarget(t.Get());
        Held sum(m_context, a->Add(&m_context, b.Get()));
        EXPECT_EQ(sum.Get(), nullptr);
        EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
        m_context.ClearException();
        EXPECT_EQ(Text(t.Get()), "keep");
        ODString::MarkAssignTarget(a.Get());
        Held self(m_context, a->Add(&m_context, b.Get()));
        EXPECT_EQ(self.Get(), nullptr);
        m_context.ClearException();
        EXPECT_EQ(Text(a.Get()).size(), 300000u);
    }
}

// A String going into its context's pool keeps a buffer up to
// kODStringKeptCapacity units; the next String the pool gives out (a
// concatenation's result, or a String of a text) writes into it and reads
// exactly its own text. A larger buffer is freed.
TEST(ODStringPoolTest, PooledStringsKeepSmallBuffersForTheNextText) {
    const struct {
        uint32_t nLength;
        bool bKept;
    } cases[] = {{5, true}, {kODStringKeptCapacity - 1, true}, {kODStringKeptCapacity + 8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nLength);
        ODContext context;
        SString strText;
        strText.Resize(c.nLength);
        for (uint32_t i = 0; i < c.nLength; ++i) {
            strText.GetBuffer()[i] = u'a' + char16_t(i % 26);
        }
        auto* p = static_cast<ODString*>(context.NewString(strText));
        const char16_t* pBuffer = p->GetValue().GetBuffer();
        ASSERT_EQ(p->GetValue().GetCapacity() <= kODStringKeptCapacity, c.bKept);
        context.ReleaseObject(p);
        ASSERT_EQ(context.GetPooledCount(ODObject::typeString), 1);
        ODContext::Pool::Unpoison(p);  // looked at while it waits in the pool
        EXPECT_EQ(p->GetValue().GetLength(), 0u);
        EXPECT_EQ(p->GetValue().GetBuffer() != nullptr, c.bKept);

        // A concatenation's result comes from the pool with the kept buffer
        // and holds exactly its own text.
        SString strLeft(u"xy");
        SString strRight(u"z");
        Held sum(context, ODString::NewConcatenation(&context, strLeft, strRight));
        EXPECT_EQ(sum.Get(), p);
        EXPECT_EQ(Text(sum.Get()), "xyz");
        if (c.bKept) {
            EXPECT_EQ(p->GetValue().GetBuffer(), pBuffer);
        }
    }
    // A String of a text, and an empty String, from a pool that kept a
    // buffer: each reads as its own text.
    ODContext context;
    context.ReleaseObject(context.NewString(SString(u"some longer text")));
    Held text(context, context.NewString(SString(u"ab")));
    EXPECT_EQ(Text(text.Get()), "ab");
    context.ReleaseObject(context.NewString(SString(u"some longer text")));
    Held empty(context, context.NewString(SString()));
    EXPECT_EQ(Text(empty.Get()), "");
    EXPECT_FALSE(empty->IsTrue());
    Held other(context, context.NewString(SString(u"")));
    EXPECT_TRUE(empty->Equals(other.Get()));
    EXPECT_EQ(static_cast<ODString*>(empty.Get())->GetValue().GetLength(), 0u);
}

// Threads, each with its own context, append in place to their own sums
// while all of them add to one String they share: the shared String is held
// more than once, so even marked it is never written, and each thread's mark
// is its own.
TEST(ODStringThreadTest, SharedStringsAreNeverAppendedToInPlace) {
    ODContext mainContext;
    ODObject* pShared = mainContext.NewString(SString(u"shared"));
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::string> results(kThreads);
    std::vector<int> badShared(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ODContext context;
            ODObject::AddRef(pShared);
            ODObject* pSum = context.NewString(SString(u""));
            ODObject* pPiece = context.NewString(SString(t % 2 == 0 ? u"a" : u"b"));
            for (int i = 0; i < kRounds; ++i) {
                ODString::MarkOwnResult(pSum);
                ODObject* pNext = pSum->Add(&context, pPiece);
                context.ReleaseObject(pSum);
                pSum = pNext;
                ODString::MarkOwnResult(pShared);
                ODObject* pCopy = pShared->Add(&context, pPiece);
                if (pCopy == pShared || Text(pCopy) != (t % 2 == 0 ? "shareda" : "sharedb")) {
                    ++badShared[t];
                }
                context.ReleaseObject(pCopy);
            }
            ODString::MarkOwnResult(nullptr);
            results[t] = Text(pSum);
            context.ReleaseObject(pSum);
            context.ReleaseObject(pPiece);
            ODObject::Release(pShared);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(badShared[t], 0) << t;
        EXPECT_EQ(results[t], std::string(kRounds, t % 2 == 0 ? 'a' : 'b')) << t;
    }
    EXPECT_EQ(Text(pShared), "shared");
    EXPECT_EQ(pShared->GetRefCount(), 1);
    mainContext.ReleaseObject(pShared);
}

// += through a pointer appends in place to a String that only the pointer
// holds, and binds a new String when anyone else holds the old one.
TEST_F(ODStringTest, AddAssignThroughAPointerAppendsToAStringOnlyItHolds) {
    ODObject* pString = Str(u"ab");
    Held pointer(m_context, m_context.NewPointer(pString, nullptr));
    auto* pPointer = static_cast<ODPointer*>(pointer.Get());
    Held c(m_context, Str(u"cd"));
    Held result(m_context, pPointer->AddAssign(&m_context, c.Get()));
    EXPECT_EQ(result.Get(), pPointer);
    EXPECT_EQ(pPointer->GetTarget(), pString);
    EXPECT_EQ(Text(pPointer), "abcd");

    // Held elsewhere too: that holder keeps its text.
    ODObject::AddRef(pString);
    Held other(m_context, pString);
    Held again(m_context, pPointer->AddAssign(&m_context, c.Get()));
    EXPECT_NE(pPointer->GetTarget(), pString);
    EXPECT_EQ(Text(pPointer), "abcdcd");
    EXPECT_EQ(Text(other.Get()), "abcd");

    // The String added to itself.
    Held self(m_context, pPointer->AddAssign(&m_context, pPointer));
    EXPECT_EQ(Text(pPointer), "abcdcdabcdcd");
    EXPECT_EQ(PendingMessage(m_context), "");
}

TEST_F(ODStringTest, AnInPlaceAppendWithoutMemoryRaises) {
    SString strLong;
    strLong.Resize(300000);
    for (uint32_t i = 0; i < strLong.GetLength(); ++i) {
        strLong.GetBuffer()[i] = u'a';
    }
    Held a(m_context, m_context.NewString(strLong));
    Held b(m_context, m_context.NewString(strLong));
    FailLargeAllocations fail(1000000);
    ODString::MarkOwnResult(a.Get());
    Held sum(m_context, a->Add(&m_context, b.Get()));
    EXPECT_EQ(sum.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODStringTooLong));
    EXPECT_EQ(a->GetRefCount(), 1);
    EXPECT_EQ(static_cast<ODString*>(a.Get())->GetValue().GetLength(), 300000u);
    m_context.ClearException();
}

// Scripts see the same texts as when every + made a new String: only a sum
// the evaluator holds alone is appended to, never a variable's String.
TEST(ODStringScriptTest, SumsBuiltInPlaceLeaveVariablesAlone) {
    const struct {
        const char16_t* pwszScript;
        const char* pszResult;
    } cases[] = {
        {u"String s = \"x\"; String u = s + \"a\"; String w = u + \"b\" + \"c\";"
         u"var result = s + \"|\" + u + \"|\" + w;",
         "x|xa|xabc"},
        {u"var a = \"p\"; var b = a + \"q\" + a; var result = a + b;", "ppqp"},
        {u"String t = \"\"; for (int i = 0; i < 4; i += 1) { String k = t + i; t = k + \",\"; }"
         u"var result = t;",
         "0,1,2,3,"},
        {u"var x = \"ab\"; var y = (x + \"c\") + (x + \"d\"); var result = x + \"/\" + y;",
         "ab/abcabd"},
        {u"var result = 1 + \"a\" + \"b\";", "1ab"},
        {u"String s = \"\"; for (int i = 0; i < 12; i += 1) s += i % 10; var result = s;",
         "012345678901"},
        // A var shares its String (an alias), a String variable does not.
        {u"var s = \"a\"; var t = s; s += \"b\"; String u = \"a\"; String w = u;"
         u"u += \"b\"; var result = s + \"/\" + t + \"|\" + u + \"/\" + w;",
         "ab/ab|ab/a"},
        {u"var s = \"a\"; s += s; s += s + \"b\"; var result = s;", "aaaab"},
        {u"var result = 1 + 2 + \"x\" + 3 + 4;", "3x34"},
        {u"var r = \"z\" + 1; var q = r + r + r; var result = r + \"/\" + q;", "z1/z1z1z1"},
        {u"String s = \"\"; for (int i = 0; i < 20; i += 1) s = s + \"ab\" + i % 10;"
         u"var result = s;",
         "ab0ab1ab2ab3ab4ab5ab6ab7ab8ab9ab0ab1ab2ab3ab4ab5ab6ab7ab8ab9"},
        // Names and literals as right operands, an assignment's result as a
        // left one.
        {u"var a = \"x\"; var b = \"y\"; var c = a + b + a + \"!\" + b; var result = a + b + c;",
         "xyxyx!y"},
        {u"var a = \"x\"; var b = \"\"; var c = b = a + \"y\" + \"z\"; c = c + \"w\";"
         u"var result = a + \"/\" + b + \"/\" + c;",
         "x/xyz/xyzw"},
        {u"var s = \"a\"; var t = s + \"b\"; t += \"c\" + \"d\"; var result = s + \"/\" + t;",
         "a/abcd"},
        // Sums assigned to a String: built in the variable's own String,
        // with the values and errors + and = give.
        {u"function g() { String s = \"\"; String t = \"ab\"; for (int i = 0; i < 2; i += 1) s = s "
         u"+ t; return s; } var result = g();",
         "abab"},
        {u"function run() {\n  String s = \"\";\n  String t = \"abcd\";\n"
         u"  for (int i = 0; i < 20; i += 1) s = s + t;\n  return s.length();\n}\n"
         u"var result = \"\" + run();",
         "80"},
        {u"String s = \"\"; for (int i = 0; i < 12; i += 1) s = s + i % 10; var result = s;",
         "012345678901"},
        {u"String s = \"ab\"; s = s + s; s = \"<\" + s; s = s + s + \">\"; var result = s;",
         "<abab<abab>"},
        {u"String s = \"a\"; String t = \"b\"; s = t + s; t = s + t + s; var result = s + \"/\" + "
         u"t;",
         "ba/babba"},
        // A var given a String variable's name is that variable.
        {u"String s = \"a\"; var b = s; s = s + \"x\"; String c = s; s = s + \"y\";"
         u"var result = b + \"/\" + c + \"/\" + s;",
         "axy/ax/axy"},
        {u"String s = \"a\"; function f() { s = \"zz\"; return \"q\"; } s = s + f();"
         u"var result = s;",
         "zzq"},
        {u"String s = \"a\"; String r = (s = s + \"b\") + \"c\"; var result = s + \"/\" + r;",
         "ab/abc"},
        {u"String[] a = new String[3]; a[0] = \"x\"; a[1] = \"y\"; a[2] = \"\";"
         u"for (int i = 0; i < 3; i += 1) { a[2] = a[0] + a[1]; a[0] = a[0] + a[2]; a[1] = a[1] + "
         u"i; }"
         u"var result = a[0] + \"/\" + a[1] + \"/\" + a[2];",
         "xxyxxyy0xxyxxyy0y01/y012/xxyxxyy0y01"},
        {u"String s = \"a\"; s = s + 1 + 2; s = 3 + s; s = s + (1 + 2) * 2; var result = s;",
         "3a126"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ScriptTest::Utf8(c.pwszScript));
        ODVirtualMachine vm;
        vm.Initialize(0);
        ODContext* pContext = vm.GetMainContext();
        EXPECT_NE(vm.RunScript(pContext, c.pwszScript, u"main"), nullptr);
        EXPECT_EQ(PendingMessage(*pContext), "");
        ODObject* pResult = vm.m_members.Find(u"result");
        EXPECT_EQ(Text(pResult), c.pszResult);
        pContext->ReleaseObject(pResult);
        pContext->ClearException();
    }
}

// s = s + t appends to the String the variable holds when the variable
// alone holds it: its buffer grows by half again (a new sum would have an
// eighth to spare); held by a second variable too, a new String is made
// and the other keeps the old text.
TEST(ODStringScriptTest, ASumAssignedToItsOwnVariableAppendsInPlace) {
    for (const char16_t* pwszDeclaration :
         {u"String s = \"\" + (\"x\" * 1000);", u"var s = \"\" + (\"x\" * 1000);"}) {
        SCOPED_TRACE(ScriptTest::Utf8(pwszDeclaration));
        ODVirtualMachine vm;
        vm.Initialize(0);
        ODContext* pContext = vm.GetMainContext();
        EXPECT_NE(vm.RunScript(pContext, pwszDeclaration, u"main"), nullptr);
        auto valueOf = [&](const char16_t* pwszName) {
            ODObject* pVariable = vm.m_members.Find(pwszName);
            ODObject* pValue = pVariable != nullptr ? pVariable->Dereference() : nullptr;
            pContext->ReleaseObject(pVariable);
            return vslDynamicCast<ODString>(pValue);
        };
        ASSERT_NE(valueOf(u"s"), nullptr);
        EXPECT_LT(valueOf(u"s")->GetValue().GetCapacity(), 1200u);
        EXPECT_NE(vm.RunScript(pContext, u"String t = \"\" + (\"y\" * 200); s = s + t;", u"main"),
                  nullptr);
        EXPECT_EQ(PendingMessage(*pContext), "");
        ASSERT_NE(valueOf(u"s"), nullptr);
        EXPECT_EQ(valueOf(u"s")->GetValue().GetLength(), 1200u);
        EXPECT_GE(valueOf(u"s")->GetValue().GetCapacity(), 1600u);
        // Held by a second variable too.
        EXPECT_NE(vm.RunScript(pContext, u"String k = \"\"; k = s; s = s + t + t + t;", u"main"),
                  nullptr);
        EXPECT_NE(vm.RunScript(pContext, u"s = s + t;", u"main"), nullptr);
        EXPECT_EQ(Text(valueOf(u"s")).size(), 2000u);
        EXPECT_EQ(Text(valueOf(u"k")).size(), 1200u);
        EXPECT_NE(vm.RunScript(pContext, u"k = \"\"; s = \"\" + (\"x\" * 1000); k = s; s = s + t;",
                               u"main"),
                  nullptr);
        EXPECT_LT(valueOf(u"s")->GetValue().GetCapacity(), 1500u);
        EXPECT_EQ(Text(valueOf(u"k")).size(), 1000u);
    }
}

// Errors of a sum assigned to a String come as they did and leave the
// String as it was: the right operand's own error, a const target, a sum
// past the longest text.
TEST(ODStringScriptTest, FailedSumsLeaveTheirTargetAlone) {
    const struct {
        const char16_t* pwszScript;
        const char* pszMessage;
    } cases[] = {
        {u"s = s + nothing;", "nothing"},
        {u"c = c + \"b\";", "const オブジェクトへの代入です"},
        {u"s = s + big;", "文字列が長すぎます"},
        {u"s = big + big;", "文字列が長すぎます"},
        {u"s = big + \"b\" + big;", "文字列が長すぎます"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ScriptTest::Utf8(c.pwszScript));
        ODVirtualMachine vm;
        vm.Initialize(0);
        ODContext* pContext = vm.GetMainContext();
        EXPECT_NE(vm.RunScript(pContext,
                               u"String s = \"a\"; const String c = \"a\";"
                               u"String big = \"\" + (\"x\" * 600000);",
                               u"main"),
                  nullptr);
        ASSERT_EQ(PendingMessage(*pContext), "");
        {
            // No block of a megabyte or more: any sum with big fails.
            FailLargeAllocations fail(1000000);
            vm.RunScript(pContext, c.pwszScript, u"main");
        }
        EXPECT_NE(PendingMessage(*pContext).find(c.pszMessage), std::string::npos);
        pContext->ClearException();
        for (const char16_t* pwszName : {u"s", u"c"}) {
            ODObject* pValue = vm.m_members.Find(pwszName);
            EXPECT_EQ(Text(pValue).substr(0, 8), "a");
            pContext->ReleaseObject(pValue);
        }
    }
}

}  // namespace
