// The argument list of native methods: the typed getters with their
// fallbacks, and the formatter's supplier over the arguments.
#include "common/script/od_arg_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::Utf8;
using SSystem::SString;

namespace {

// Builds vectors of script objects, lays an SArgList over them and compares what its getters
// return with tables of expected values. One group of tests reads by index with a default, another
// reads in order through the cursor that FormatText uses, both directly and through the
// SStringFormatSupplier base. The list is given a bare pointer and a count, so the vector must
// outlive it. Values made by the fixture's helpers are released in its destructor, after the test
// body has ended. EngineObject is an empty engine object that serves as the payload of native
// holders.
class EngineObject : public SSystem::SObject {};

class ArgListTest : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so m_context is still there to take the
    // values back.
    ~ArgListTest() override {
        for (ODObject* p : m_values) {
            m_context.ReleaseObject(p);
        }
    }
    // A value the fixture releases at the end.
    ODObject* Keep(ODObject* p) {
        // One entry stands for one count to release, so an object registered twice would be
        // released twice.
        m_values.push_back(p);
        return p;
    }
    // The 64-bit width keeps 2^32 + 7 whole when it is built, so the cut to 32 bits seen in the
    // tests happens in the list.
    ODObject* Int(int64_t n) { return Keep(m_context.NewInteger(n, ODInteger::widthS64)); }
    ODObject* Num(double r) { return Keep(m_context.NewNumber(r)); }
    ODObject* Str(const char16_t* p) { return Keep(m_context.NewString(SString(p))); }

    ODContext m_context;
    std::vector<ODObject*> m_values;
};

TEST_F(ArgListTest, GetIntegerTakesTheLowBitsOrTheDefault) {
    ODObject* pNullPointer = Keep(m_context.NewPointer(nullptr, nullptr));
    std::vector<ODObject*> args = {
        Num(4294967297.0),           // 0: 2^32 + 1 as a Number
        Int(0x100000000LL + 7),      // 1: 2^32 + 7 as an Integer
        Str(u"12"),                  // 2
        Str(u"abc"),                 // 3: a String always converts
        nullptr,                     // 4: null entry
        Num(-1.0),                   // 5
        Int(0xFFFFFFFFLL),           // 6: low 32 bits all set
        m_context.NewBoolean(true),  // 7
        pNullPointer,                // 8
    };
    Keep(args[7]);
    ODContext::SArgList list(args.data(), static_cast<int32_t>(args.size()));
    struct Case {
        int32_t nIndex;
        int32_t nExpected;
    };
    // The default -99 differs from what the conversions give: "abc" yields 0, a converted value,
    // while the null entry and bad indexes yield -99. 0xFFFFFFFF keeps its 32 set bits and reads
    // as -1.
    const Case kCases[] = {
        {0, 1},    {1, 7},     {2, 12}, {3, 0},
        {4, -99},  {5, -1},    {6, -1}, {9, -99},  // index equal to the count
        {-1, -99}, {100, -99},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(list.GetInteger(c.nIndex, -99), c.nExpected) << c.nIndex;
    }
    // A Boolean and a pointer without target answer as their GetInteger
    // does: whatever it gives, it is the low 32 bits or the default.
    int64_t nBool = 0;
    int32_t nExpectedBool = args[7]->GetInteger(nBool) ? static_cast<int32_t>(nBool) : -99;
    EXPECT_EQ(list.GetInteger(7, -99), nExpectedBool);
    EXPECT_EQ(list.GetCount(), 9u);
}

TEST_F(ArgListTest, GetStringDereferencesOrGivesTheDefault) {
    ODObject* pTarget = Str(u"inner");
    // The reference made below takes over this count; the first one stays with the fixture.
    ODObject::AddRef(pTarget);
    std::vector<ODObject*> args = {
        Str(u"text"),
        Keep(m_context.NewBoolean(true)),
        Keep(m_context.NewPointer(nullptr, nullptr)),  // a script null
        nullptr,
        Keep(m_context.NewReference(pTarget)),
        Int(-5),
    };
    ODContext::SArgList list(args.data(), static_cast<int32_t>(args.size()));
    struct Case {
        int32_t nIndex;
        const char16_t* pwszDefault;
        const char* pszExpected;
    };
    // A script null and a null entry both fall back to the default, and a null default means an
    // empty string.
    const Case kCases[] = {
        {0, u"d", "text"},  {1, u"d", "true"}, {2, u"d", "d"},  {3, u"d", "d"},
        {4, u"d", "inner"}, {5, u"d", "-5"},   {6, u"d", "d"},  // index equal to the count
        {6, nullptr, ""},   {2, nullptr, ""},  {-3, u"x", "x"},
    };
    for (const Case& c : kCases) {
        // Starting from "old" proves that the text is replaced, even when the result is empty.
        SString strText(u"old");
        SString& strOut = list.GetString(strText, c.nIndex, c.pwszDefault);
        EXPECT_EQ(&strOut, &strText);
        EXPECT_EQ(Utf8(strText), c.pszExpected) << c.nIndex;
    }
}

TEST_F(ArgListTest, GetNativeObjectUnwrapsHolders) {
    EngineObject plain;
    auto* pOwned = new EngineObject();
    ODObject* pPlain = Keep(new ODNativeObject(&plain, nullptr));
    auto* pHolder = new ODNativeObject(nullptr, nullptr);
    pHolder->SetOwnedNativeObject(pOwned);  // held through a smart object
    Keep(pHolder);
    ODObject* pEmpty = Keep(new ODNativeObject(nullptr, nullptr));
    ODObject::AddRef(pPlain);
    ODObject* pReference = Keep(m_context.NewReference(pPlain));
    // The Integer at 3 + 1 and the null entry after it have no native object to unwrap; index 6
    // equals the count.
    std::vector<ODObject*> args = {pPlain, pHolder, pEmpty, pReference, Int(1), nullptr};
    ODContext::SArgList list(args.data(), static_cast<int32_t>(args.size()));
    EXPECT_EQ(list.GetNativeObject(0), &plain);
    EXPECT_EQ(list.GetNativeObject(1), pOwned);
    EXPECT_EQ(list.GetNativeObject(2), nullptr);
    EXPECT_EQ(list.GetNativeObject(3), &plain);
    EXPECT_EQ(list.GetNativeObject(4), nullptr);
    EXPECT_EQ(list.GetNativeObject(5), nullptr);
    EXPECT_EQ(list.GetNativeObject(6), nullptr);
}

TEST_F(ArgListTest, TypedPointersAreNotYetThere) {
    std::vector<ODObject*> args = {Int(1)};
    ODContext::SArgList list(args.data(), 1);
    // The start value 77 shows that the length is written as 0 even when the result is null.
    uint32_t nLength = 77;
    EXPECT_EQ(list.GetTypedPointer(0, &nLength), nullptr);
    EXPECT_EQ(nLength, 0u);
    EXPECT_EQ(list.GetTypedPointer(3, nullptr), nullptr);
    EXPECT_EQ(list.GetTypedPointerOfSize(0, 0), nullptr);
}

TEST_F(ArgListTest, FormattingTakesTheArgumentsInOrder) {
    struct Case {
        const char16_t* pwszFormat;
        std::vector<ODObject*> args;
        const char* pszExpected;
    };
    // Missing arguments read as 0 for numbers and "(null)" for strings, like the null entry in the
    // first row. 0x10042 is cut to 16 bits, 0x0042, which is 'B'. "%%" consumes no argument.
    const std::vector<Case> kCases = {
        {u"%d %s", {Int(5), nullptr}, "5 (null)"},
        {u"%d %s %d %s", {Int(5)}, "5 (null) 0 (null)"},
        {u"%s=%d", {Str(u"abc"), Str(u"12")}, "abc=12"},
        {u"%.2f|%.1f", {Num(2.5)}, "2.50|0.0"},
        {u"%c%c%s", {Int(65), Int(0x10042)}, "AB(null)"},
        {u"%s", {Keep(m_context.NewBoolean(false))}, "false"},
        {u"100%%", {}, "100%"},
    };
    for (const Case& k : kCases) {
        SString strText;
        m_context.FormatText(strText, k.pwszFormat, const_cast<ODObject**>(k.args.data()),
                             static_cast<int32_t>(k.args.size()));
        EXPECT_EQ(Utf8(strText), k.pszExpected) << Utf8(k.pwszFormat);
    }
}

TEST_F(ArgListTest, SupplierPastTheEndKeepsItsCursor) {
    std::vector<ODObject*> args = {Int(0x10041), Num(1.5)};
    ODContext::SArgList list(args.data(), 2);
    EXPECT_EQ(list.NextCharacter(), u'A');  // low 16 bits
    EXPECT_EQ(list.NextDouble(), 1.5);
    // The second round shows that reading past the end gives the same fallbacks again.
    for (int i = 0; i < 2; ++i) {
        SString strText;
        EXPECT_EQ(list.NextInteger(), 0);
        EXPECT_EQ(list.NextDouble(), 0.0);
        EXPECT_EQ(list.NextCharacter(), 0);
        EXPECT_EQ(Utf8(list.NextString(strText)), "(null)");
    }
    // Through the supplier slots, from a fresh list.
    ODContext::SArgList again(args.data(), 2);
    // Calling through the base reaches the virtual slots that the formatter sees, and they advance
    // the same kind of cursor.
    SSystem::SStringFormatSupplier& supplier = again;
    EXPECT_EQ(supplier.GetInteger(), 0x10041);
    EXPECT_EQ(supplier.GetReal(), 1.5);
    SString strText;
    EXPECT_EQ(Utf8(supplier.GetString(strText)), "(null)");
    // No vector at all.
    ODContext::SArgList none(nullptr, 3);
    // With a null vector the stated count of 3 is dropped to 0, so reads take the fallback path
    // instead of indexing null.
    EXPECT_EQ(none.GetCount(), 0u);
    EXPECT_EQ(none.NextInteger(), 0);
}

}  // namespace
