// Function prototypes (argument lists, acceptance, signatures, texts),
// function objects (overloads) and the token cursor.
#include "common/script/od_function.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "script_parse_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::CollectingSink;
using ScriptTest::ParseMachine;
using ScriptTest::TokenText;
using ScriptTest::Utf8;

std::string ArgumentText(const ODFunctionPrototype& prototype) {
    SSystem::SString str;
    prototype.GetArgumentText(str);
    return Utf8(str);
}

// A result of 0 means the text was read and 1 that it was refused. Defaults are evaluated while
// reading, so "int n = 1 + 2" is listed back as "int n = 3" and "1 < 2" as "true". The last row is
// the odd one: an unknown symbol in a default is reported, yet the result is 0 and the argument
// stays, without its default.
TEST(ODFunctionPrototype, ParseArgumentText) {
    struct Case {
        const char16_t* text;
        int32_t result;
        uint32_t count;
        bool variadic;
        const char* argumentText;
        const char* message;
    } cases[] = {
        {u"", 0, 0, false, "", ""},
        {nullptr, 0, 0, false, "", ""},
        {u"void", 0, 0, false, "", ""},
        {u"void x", 1, 0, false, "", "void 指定の書式が不正です"},
        {u"int a, ...", 0, 1, true, "int a, ...", ""},
        {u"...", 0, 0, true, "...", ""},
        {u"..., int a", 1, 0, false, "", "引数が ... で終わっていません"},
        {u"a, b = 2", 0, 2, false, "a, b = 2", ""},
        {u"int a b", 1, 0, false, "", "引数が ',' で区切られていません"},
        {u"int = 1", 1, 0, false, "", "引数名が指定されていません"},
        {u"String s = \"x\", int n = 1 + 2", 0, 2, false, "String s = \"x\", int n = 3", ""},
        {u"int[] list, boolean flag = 1 < 2", 0, 2, false, "int[] list, boolean flag = true", ""},
        {u"x = y", 0, 1, false, "x", "未定義シンボル 'y'"},
    };
    for (const Case& c : cases) {
        ParseMachine machine;
        ODContext& context = machine.Context();
        CollectingSink sink;
        ODFunctionPrototype prototype;
        // The prototype already has an argument when the text is read. The empty texts expect a
        // count of 0, so reading must drop the old list and not append to it.
        prototype.AddArgument(nullptr, u"stale");
        EXPECT_EQ(prototype.ParseArgumentText(&context, c.text, &sink), c.result) << Utf8(c.text);
        // After a refusal the argument list is left unchecked, so nothing here fixes what it then
        // contains.
        if (c.result == 0) {
            EXPECT_EQ(prototype.GetArgumentCount(), c.count) << Utf8(c.text);
            EXPECT_EQ(prototype.IsVariadic(), c.variadic) << Utf8(c.text);
            EXPECT_EQ(ArgumentText(prototype), c.argumentText) << Utf8(c.text);
        }
        // Just the first message is compared; an empty sink counts as "", so rows that expect ""
        // also demand that nothing was reported first.
        std::string messages = sink.m_messages.empty() ? "" : sink.m_messages[0];
        EXPECT_EQ(messages, c.message) << Utf8(c.text);
        // Even a row with a message must leave no exception pending in the context.
        EXPECT_EQ(context.GetException(), nullptr);
    }
}

// While a machine sets up its own classes, plain argument texts are read
// without the parser: every text gives what the parser gives (result,
// classes, names, variadic flag, messages), and the plain ones do take the
// short way.
TEST(ODFunctionPrototype, PlainTextsDuringClassSetUpReadAsTheParserReadsThem) {
    // The flag tells whether ParsePlainArgumentText takes the text itself. False does not mean the
    // text is wrong: "int a = 1 + 2" is valid but needs the parser. The limits show in pairs of
    // rows: nine digits are taken and ten are not, "int[] a" is taken and "int[ ] a" is not, and
    // String.encodingUnknown is taken while String.getName is left to the parser.
    const struct {
        const char16_t* text;
        bool plain;
    } cases[] = {
        {u"", true},
        {u"  ", true},
        {u"int a", true},
        {u"String s, int n", true},
        {u" double a ,double b ", true},
        {u"boolean b, byte y, char c, short s, int i, long l, float f, double d", true},
        {u"Object obj, ...", true},
        {u"...", true},
        {u"String\ta", true},
        {u"int a_1, Array x2", true},
        {u"int[] a", true},
        {u"int a = 1", true},
        {u"String[][] grid, double[] values", true},
        {u"Object[] all, ...", true},
        {u"int[ ] a", false},
        {u"int [] a", false},
        {u"int[1] a", false},
        {u"int a = 0, long b = -1, short c = - 7, byte d=42", true},
        {u"int a = 123456789", true},
        {u"int a = 1234567890", false},
        {u"int a = 007", false},
        {u"int a = 0x10", false},
        {u"int a = 1.5", false},
        {u"int a = 1 + 2", false},
        {u"int a = -", false},
        {u"int a =", false},
        {u"int a == 1", false},
        {u"int a = --1", false},
        {u"String s = null, int[] list = null", true},
        {u"String s = nullx", false},
        {u"String s = null.x", false},
        {u"char c = 'x'", true},
        {u"char sep = '\\\\', int n = -'a'", true},
        {u"char c = ''", true},
        {u"long c = 'ab'", true},
        {u"char c = '\\n', char d = '\\x41', char e = '\\u3042'", true},
        {u"char c = '\\''", true},
        {u"char c = 'x", false},
        {u"char c = '\\'", false},
        {u"char c = '\\", false},
        {u"char c = 'x'y", false},
        {u"String s = \"x\"", false},
        {u"boolean b = true", true},
        {u"boolean b = false, boolean c = true, Object o = null", true},
        {u"boolean b = -true", false},
        {u"boolean b = falsey", false},
        {u"boolean b = true.x", false},
        {u"boolean b = false || true", false},
        {u"boolean b = undefined", false},
        {u"int a = String.encodingUnknown", true},
        {u"String s, int a = String.encodingUnknown, int b = 2", true},
        {u"int a = String.noSuchMember", false},
        {u"int a = NoSuchClass.encodingUnknown", false},
        {u"int a = String .encodingUnknown", false},
        {u"int a = String. encodingUnknown", false},
        {u"int a = String.encodingUnknown.x", false},
        {u"int a = String.encodingUnknown + 1", false},
        {u"Object f = String.getName", false},
        {u"int a = int.x", false},
        {u"int a = this.x", false},
        {u"int a = 1, int b", true},
        {u"int a = 1 int b", false},
        {u"void", false},
        {u"int", false},
        {u"a", false},
        {u"a, b", false},
        {u"int in", false},
        {u"int true", false},
        {u"int null", false},
        {u"int for", false},
        {u"NoSuchClass x", false},
        {u"int a,", false},
        {u"int a b", false},
        {u"int 1a", false},
        {u"int a, ..., int b", false},
        {u"..., int a", false},
        {u"var x", false},
        {u"String.Inner x", false},
        {u"HashMap<int> m", false},
    };
    // One machine serves all rows, so the loop has to leave the context as it found it: set-up
    // flag off and no exception pending.
    ParseMachine machine;
    ODContext& context = machine.Context();
    for (const auto& c : cases) {
        CollectingSink fullSink;
        CollectingSink plainSink;
        ODFunctionPrototype full;
        ODFunctionPrototype plain;
        ODFunctionPrototype probe;
        // The flag picks the way: off sends the text through the parser, on lets ParseArgumentText
        // try the short way first. Separate prototypes and sinks keep the two results apart for
        // the comparison.
        context.m_bSettingUpClasses = false;
        const int32_t nFull = full.ParseArgumentText(&context, c.text, &fullSink);
        context.m_bSettingUpClasses = true;
        const int32_t nPlain = plain.ParseArgumentText(&context, c.text, &plainSink);
        // Equal results alone would not show which way was taken, as a text that is not plain ends
        // up in the parser with the flag on too. The probe asks the short way directly.
        EXPECT_EQ(probe.ParsePlainArgumentText(&context, c.text), c.plain) << Utf8(c.text);
        context.m_bSettingUpClasses = false;
        EXPECT_EQ(nPlain, nFull) << Utf8(c.text);
        EXPECT_EQ(ArgumentText(plain), ArgumentText(full)) << Utf8(c.text);
        EXPECT_EQ(plain.IsVariadic(), full.IsVariadic()) << Utf8(c.text);
        // This has to stop the test on a mismatch, because the loop below uses the parser's count
        // to index both prototypes.
        ASSERT_EQ(plain.GetArgumentCount(), full.GetArgumentCount()) << Utf8(c.text);
        for (uint32_t i = 0; i < full.GetArgumentCount(); ++i) {
            // Classes are compared as pointers: both ways must find the very same class object,
            // not one of the same name.
            EXPECT_EQ(plain.m_argClasses.GetAt(i), full.m_argClasses.GetAt(i)) << Utf8(c.text);
            EXPECT_EQ(Utf8(*plain.m_argNames.GetAt(i)), Utf8(*full.m_argNames.GetAt(i)))
                << Utf8(c.text);
            // The same default value: the same kind, class, attributes and
            // value.
            ODObject* pPlain = plain.GetDefault(i);
            ODObject* pFull = full.GetDefault(i);
            // Either both arguments have a default or neither has. The check is an ASSERT so that
            // the lines below may use pPlain once pFull is known to be non-null.
            ASSERT_EQ(pPlain == nullptr, pFull == nullptr) << Utf8(c.text) << " argument " << i;
            if (pFull != nullptr) {
                EXPECT_EQ(pPlain->m_idType, pFull->m_idType) << Utf8(c.text);
                EXPECT_EQ(pPlain->m_pClass, pFull->m_pClass) << Utf8(c.text);
                EXPECT_EQ(pPlain->m_attributes, pFull->m_attributes) << Utf8(c.text);
                EXPECT_EQ(Utf8(SSystem::SString(pPlain->GetTypeName())),
                          Utf8(SSystem::SString(pFull->GetTypeName())))
                    << Utf8(c.text);
                // Compares whether each default leads to a null value, which is what tells a
                // default of null apart from one that holds something.
                EXPECT_EQ(pPlain->Dereference() == nullptr, pFull->Dereference() == nullptr)
                    << Utf8(c.text);
                // These hide the two parse results of the same names above. They start out
                // different, so outputs that neither call wrote could not pass as equal.
                int64_t nPlain = -99;
                int64_t nFull = -98;
                EXPECT_EQ(pPlain->GetInteger(nPlain), pFull->GetInteger(nFull)) << Utf8(c.text);
                if (pFull->m_idType == ODObject::typeInteger) {
                    EXPECT_EQ(nPlain, nFull) << Utf8(c.text);
                    // The width is compared as well as the number, since two integers of equal
                    // value may still differ in size. The casts rely on the m_idType check: pFull
                    // is an integer here, and pPlain was just expected to be one.
                    EXPECT_EQ(static_cast<ODInteger*>(pPlain)->m_width,
                              static_cast<ODInteger*>(pFull)->m_width)
                        << Utf8(c.text);
                }
            }
        }
        EXPECT_EQ(plainSink.m_messages, fullSink.m_messages) << Utf8(c.text);
        // Some rows are meant to fail, and an exception left by one must not reach the next row.
        context.ClearException();
    }
}

// Every combination of a few types, names and defaults (plain ones and
// others), one to three items with or without a variadic end, reads the same
// during class set-up as through the parser: result, messages, classes,
// names, flags and defaults.
TEST(ODFunctionPrototype, CombinedArgumentTextsDuringClassSetUpReadAsTheParserReadsThem) {
    // Five types, three names and twelve defaults give 180 items. Each list mixes entries the
    // short way takes with ones it must leave alone, such as the unknown class, the name "in" and
    // the default 007.
    const std::u16string types[] = {u"int", u"String", u"double[]", u"Object[][]", u"NoSuchClass"};
    const std::u16string names[] = {u"a", u"in", u"x_1"};
    const std::u16string defaults[] = {u"",
                                       u" = 0",
                                       u" = -12",
                                       u" = null",
                                       u" = true",
                                       u" = false",
                                       u" = 'q'",
                                       u" = '\\\\'",
                                       u" = String.encodingUnknown",
                                       u" = 1.5",
                                       u" = String.getName",
                                       u" = 007"};
    std::vector<std::u16string> items;
    for (const auto& type : types) {
        for (const auto& name : names) {
            for (const auto& value : defaults) {
                items.push_back(type + u" " + name + value);
            }
        }
    }
    ParseMachine machine;
    ODContext& context = machine.Context();
    uint32_t nPlain = 0;
    uint32_t nCase = 0;
    // An ASSERT in a lambda returns from the lambda alone, so after a mismatch the loop below
    // still goes on with the remaining texts.
    auto check = [&](const std::u16string& text) {
        CollectingSink fullSink;
        CollectingSink plainSink;
        ODFunctionPrototype full;
        ODFunctionPrototype plain;
        ODFunctionPrototype probe;
        context.m_bSettingUpClasses = false;
        const int32_t nFull = full.ParseArgumentText(&context, text.c_str(), &fullSink);
        // The exception is cleared after each parse, so that the second reading starts from the
        // same state as the first and not with an error already pending.
        context.ClearException();
        context.m_bSettingUpClasses = true;
        const int32_t nRead = plain.ParseArgumentText(&context, text.c_str(), &plainSink);
        context.ClearException();
        // Counts the texts that the short way takes by itself; the totals are checked after the
        // loop.
        nPlain += probe.ParsePlainArgumentText(&context, text.c_str()) ? 1 : 0;
        context.m_bSettingUpClasses = false;
        context.ClearException();
        ++nCase;
        const std::string where = Utf8(text.c_str());
        ASSERT_EQ(nRead, nFull) << where;
        ASSERT_EQ(plainSink.m_messages, fullSink.m_messages) << where;
        ASSERT_EQ(ArgumentText(plain), ArgumentText(full)) << where;
        ASSERT_EQ(plain.IsVariadic(), full.IsVariadic()) << where;
        // The sizes must agree before the loop indexes the plain prototype with the parser's
        // count.
        ASSERT_EQ(plain.GetArgumentCount(), full.GetArgumentCount()) << where;
        for (uint32_t i = 0; i < full.GetArgumentCount(); ++i) {
            ASSERT_EQ(plain.m_argClasses.GetAt(i), full.m_argClasses.GetAt(i)) << where;
            ODObject* pPlain = plain.GetDefault(i);
            ODObject* pFull = full.GetDefault(i);
            ASSERT_EQ(pPlain == nullptr, pFull == nullptr) << where;
            if (pFull != nullptr) {
                ASSERT_EQ(pPlain->m_pClass, pFull->m_pClass) << where;
                ASSERT_EQ(pPlain->m_attributes, pFull->m_attributes) << where;
                SSystem::SString strPlain;
                SSystem::SString strFull;
                // The defaults are compared by their text and by whether they have one. That
                // covers defaults which are not integers too, such as 'q', true or 1.5.
                ASSERT_EQ(pPlain->ToString(strPlain), pFull->ToString(strFull)) << where;
                ASSERT_EQ(Utf8(strPlain), Utf8(strFull)) << where;
            }
        }
    };
    for (size_t i = 0; i < items.size(); ++i) {
        check(items[i]);
        check(items[i] + u", ...");
        // Pairs and triples of neighbouring items, wrapping around.
        const auto& next = items[(i * 7 + 3) % items.size()];
        // Neither 7 nor 13 shares a factor with 180, so over the whole loop each item comes up
        // once as the second and once as the third. For i = 0 they are items 3 and 5, "int a =
        // null" and "int a = false". Names may repeat within a text, and both ways have to treat
        // that alike.
        const auto& third = items[(i * 13 + 5) % items.size()];
        check(items[i] + u", " + next);
        // The separators are spaced unevenly on purpose here: a comma with no space, then one with
        // a space on both sides.
        check(items[i] + u"," + next + u" , " + third);
    }
    // Both ways were taken.
    EXPECT_GT(nPlain, nCase / 8);
    // Four checks for each of 180 items make 720 cases. More than 90 of them must be plain and at
    // least one must not be, or the comparison would be testing one way against itself.
    EXPECT_LT(nPlain, nCase);
}

// A default of null, true or false is read as a name, which a variable of
// that name would answer: with a global of that name, the short way and
// the parser give the same default.
TEST(ODFunctionPrototype, PlainConstantDefaultAgreesWithTheParserBesideAGlobalOfItsName) {
    // One row for each constant name, pairing the global to define with the text whose default has
    // the same spelling.
    struct Case {
        const char16_t* pwszGlobal;
        const char16_t* pwszText;
    };
    const Case kCases[] = {
        {u"null", u"int a = null"},
        {u"true", u"boolean b = true"},
        {u"false", u"boolean b = false"},
    };
    for (const Case& c : kCases) {
        // A new machine for each row keeps the global of one row from being visible in the next.
        ParseMachine machine;
        ODContext& context = *machine.Machine()->GetMainContext();
        // The global is defined on the machine itself, with the integer 5, so it differs from what
        // null, true and false usually stand for. The returned object is the caller's to release.
        context.ReleaseObject(machine.Machine()->DefineMember(
            &context, c.pwszGlobal, context.NewInteger(5, ODInteger::widthS32)));
        ASSERT_EQ(context.GetException(), nullptr);
        ODFunctionPrototype full;
        CollectingSink fullSink;
        // The parser reads first, before the set-up flag is raised; the same text is then read
        // again with the flag on.
        EXPECT_EQ(full.ParseArgumentText(&context, c.pwszText, &fullSink), 0);
        context.m_bSettingUpClasses = true;
        ODFunctionPrototype plain;
        CollectingSink plainSink;
        EXPECT_EQ(plain.ParseArgumentText(&context, c.pwszText, &plainSink), 0);
        context.m_bSettingUpClasses = false;
        const std::string where = Utf8(c.pwszText);
        // Both defaults must exist before the comparisons below call through them.
        ASSERT_NE(full.GetDefault(0), nullptr) << where;
        ASSERT_NE(plain.GetDefault(0), nullptr) << where;
        EXPECT_EQ(plain.GetDefault(0)->m_idType, full.GetDefault(0)->m_idType) << where;
        EXPECT_EQ(plain.GetDefault(0)->m_pClass, full.GetDefault(0)->m_pClass) << where;
        // The start values differ, so the comparison below cannot pass on two outputs that were
        // left untouched. The test asks for agreement between the two ways and does not say which
        // value is right.
        int64_t nPlain = -1;
        int64_t nFull = -2;
        EXPECT_EQ(plain.GetDefault(0)->GetInteger(nPlain), full.GetDefault(0)->GetInteger(nFull))
            << where;
        EXPECT_EQ(nPlain, nFull) << where;
        EXPECT_EQ(plain.GetDefault(0)->Dereference() == nullptr,
                  full.GetDefault(0)->Dereference() == nullptr)
            << where;
        EXPECT_EQ(plainSink.m_messages, fullSink.m_messages) << where;
        EXPECT_EQ(context.GetException(), nullptr) << where;
    }
}

TEST(ODFunctionPrototype, AcceptsArguments) {
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ScriptTest::Held one(context, context.NewInteger(1, ODInteger::widthS64));
    ScriptTest::Held text(context, context.NewString(SSystem::SString(u"t")));
    // The same object fills all three slots; the count passed with the array decides how many of
    // them are looked at.
    ODObject* args[3] = {one.Get(), one.Get(), one.Get()};

    ODFunctionPrototype defaults;
    ASSERT_EQ(defaults.ParseArgumentText(&context, u"a, b = 2", &sink), 0);
    // "a" has no default and must be given, while "b" may be left out. One or two arguments
    // therefore fit, and none or three do not.
    EXPECT_FALSE(defaults.AcceptsArguments(args, 0));
    EXPECT_TRUE(defaults.AcceptsArguments(args, 1));
    EXPECT_TRUE(defaults.AcceptsArguments(args, 2));
    EXPECT_FALSE(defaults.AcceptsArguments(args, 3));

    ODFunctionPrototype variadic;
    ASSERT_EQ(variadic.ParseArgumentText(&context, u"int a, ...", &sink), 0);
    EXPECT_TRUE(variadic.AcceptsArguments(args, 3));
    // The "..." takes further arguments but does not replace the named one: "a" is still required.
    EXPECT_FALSE(variadic.AcceptsArguments(args, 0));
    ODObject* wrong[1] = {text.Get()};
    EXPECT_FALSE(variadic.AcceptsArguments(wrong, 1));
    // An int parameter takes no missing value.
    ODObject* none[1] = {nullptr};
    EXPECT_FALSE(variadic.AcceptsArguments(none, 1));
}

TEST(ODFunctionObject, OverloadsAreTriedInOrder) {
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    // The function is a local object, while its prototypes are created with new and handed over.
    // The test does not delete them.
    ODFunctionObject function(context.GetBuiltinClass(ODContext::classFunction));
    auto* pByString = new ODFunctionPrototype;
    ASSERT_EQ(pByString->ParseArgumentText(&context, u"String s", &sink), 0);
    auto* pByInt = new ODFunctionPrototype;
    ASSERT_EQ(pByInt->ParseArgumentText(&context, u"int n", &sink), 0);
    // AddPrototype returns the position of the prototype, so the order of these two calls is the
    // order in which overloads are tried.
    EXPECT_EQ(function.AddPrototype(pByString, false), 0);
    EXPECT_EQ(function.AddPrototype(pByInt, false), 1);
    // The first prototype added is also the function's main one, and adding a second does not
    // change that.
    EXPECT_EQ(function.m_pPrototype, pByString);
    EXPECT_EQ(pByInt->m_pFunction, &function);

    ScriptTest::Held text(context, context.NewString(SSystem::SString(u"t")));
    ScriptTest::Held number(context, context.NewInteger(5, ODInteger::widthS64));
    ODObject* pText = text.Get();
    ODObject* pNumber = number.Get();
    ODObject* pNull = nullptr;
    EXPECT_EQ(function.FindPrototype(&pText, 1), pByString);
    EXPECT_EQ(function.FindPrototype(&pNumber, 1), pByInt);
    // A null argument fits a String parameter but not an int one, so the String overload answers.
    // With the int overload alone there would be no match.
    EXPECT_EQ(function.FindPrototype(&pNull, 1), pByString);
    // Having no arguments differs from having one null argument: both overloads need a value, so
    // nothing is found.
    EXPECT_EQ(function.FindPrototype(nullptr, 0), nullptr);

    // The same signature again: kept out without replace, in place with it.
    auto* pSame = new ODFunctionPrototype;
    // The argument is called "other" here and "s" in the first overload. They still count as the
    // same signature, so names play no part in it, just the classes.
    pSame->AddArgument(context.GetBuiltinClass(ODContext::classString), u"other");
    EXPECT_EQ(function.IndexOfPrototype(pSame), 0);
    // The result is 0 although nothing was added: it is the position of the overload already
    // there. A caller cannot tell from the number whether its prototype was taken.
    EXPECT_EQ(function.AddPrototype(pSame, false), 0);
    EXPECT_EQ(function.GetPrototype(0), pByString);
    auto* pReplacement = new ODFunctionPrototype;
    pReplacement->AddArgument(context.GetBuiltinClass(ODContext::classString), u"r");
    EXPECT_EQ(function.AddPrototype(pReplacement, true), 0);
    EXPECT_EQ(function.GetPrototype(0), pReplacement);
    // When the prototype at position 0 is replaced, the main pointer has to follow, or it would
    // still name the one that was taken out.
    EXPECT_EQ(function.m_pPrototype, pReplacement);
    EXPECT_EQ(function.GetPrototypeCount(), 2u);
    EXPECT_EQ(Utf8(function.GetTypeName()), "Function");

    // A clone copies every prototype.
    function.m_strName.AssignText(u"pick");
    // The name is set first, so that the clone can be seen to carry it along with the prototypes.
    ODObject* pCopy = function.Clone(&context);
    auto* pClone = vslDynamicCast<ODFunctionObject>(pCopy);
    ASSERT_NE(pClone, nullptr);
    EXPECT_EQ(pClone->GetPrototypeCount(), 2u);
    EXPECT_NE(pClone->GetPrototype(0), pReplacement);
    EXPECT_TRUE(pClone->GetPrototype(0)->IsSameSignature(*pReplacement));
    // The clone's main pointer and the back pointers of its prototypes must lead into the clone.
    // If they were copied as they are, they would refer to the original function and its
    // prototypes.
    EXPECT_EQ(pClone->m_pPrototype, pClone->GetPrototype(0));
    EXPECT_EQ(pClone->GetPrototype(1)->m_pFunction, pClone);
    EXPECT_EQ(Utf8(pClone->m_strName), "pick");
    ODObject::Release(pCopy);
}

TEST(ODFunctionPrototype, CopiesAndScopes) {
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODFunctionPrototype prototype;
    ASSERT_EQ(prototype.ParseArgumentText(&context, u"a = 7", &sink), 0);
    ODObject* pDefault = prototype.GetDefault(0);
    ASSERT_NE(pDefault, nullptr);
    // The count is taken as a starting value instead of assuming a number, since the reader may
    // hold references of its own.
    int32_t nCount = pDefault->GetRefCount();
    // The test does not release this namespace itself: once the copy below is gone the count is 1,
    // and that reference is the prototype's.
    auto* pScope = new ODNamespace(nullptr, 0, nullptr, nullptr);
    prototype.SetScope(pScope);
    {
        ODFunctionPrototype copy(prototype);
        // A copy shares the default value and the scope, adding one reference to each, and gives
        // both back when the block ends.
        EXPECT_EQ(pDefault->GetRefCount(), nCount + 1);
        EXPECT_EQ(pScope->GetRefCount(), 2);
        EXPECT_EQ(ArgumentText(copy), "a = 7");
        EXPECT_TRUE(copy.IsSameSignature(prototype));
        EXPECT_EQ(copy.m_vmCode, ODFunctionPrototype::kNoVMCode);
    }
    EXPECT_EQ(pDefault->GetRefCount(), nCount);
    EXPECT_EQ(pScope->GetRefCount(), 1);
    // The function is given a fresh copy, so the scope now has two holders: the first prototype
    // and the one inside the function.
    ODFunctionObject function(new ODFunctionPrototype(prototype), nullptr);
    EXPECT_EQ(pScope->GetRefCount(), 2);
    function.ReleasePrototypeScopes();
    EXPECT_EQ(pScope->GetRefCount(), 1);
    // The pointer has to be cleared along with the reference, so that the scope cannot be released
    // a second time through it.
    EXPECT_EQ(function.m_pPrototype->m_pScope, nullptr);
}

// A text parsed with statement markers, and a cursor over it.
struct Cursor {
    explicit Cursor(const char16_t* pwszText) {
        // The flag must be set before the text is parsed, because the markers are put into the
        // script during parsing. The stream is then made over the finished script.
        script.m_flagMarkStatements = 1;
        script.ParseText(&context, pwszText, &sink);
        stream = ODCodeStream(&script);
    }
    // The symbol at the cursor, or "" at the end.
    std::string Next() {
        // Despite the method's name the token stays where it is, so repeated calls give the same
        // symbol. Markers at the cursor are passed, though, so the position can still change. A
        // token that is not a symbol comes back as "<token>".
        ODCode* pCode = stream.PeekToken(0);
        if (pCode == nullptr) {
            return "";
        }
        return pCode->m_type == ODCode::codeSymbol
                   ? Utf8(static_cast<ODCodeSymbol*>(pCode)->m_strName)
                   : "<token>";
    }
    // The order of the members matters: the context is a reference taken from the machine, so the
    // machine has to be built first and destroyed after everything that uses it.
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODScript script;
    ODCodeStream stream;
};

// Each row skips one statement and names the symbol the cursor must then stand at. In the nested
// if row the first else goes with b and the second with a, and all of it is one statement. "while
// a" has no parenthesis, so just the keyword is passed and the cursor stays at "a". An unfinished
// "var x = 1" runs to the end, which reads as "".
TEST(ODCodeStream, SkipStatement) {
    struct Case {
        const char16_t* text;
        const char* next;
    } cases[] = {
        {u"if (a) return f(); else g(); next", "next"},
        {u"return x; next", "next"},
        {u"class C { } ; next", "next"},
        {u"class C extends B { } next", "next"},
        {u"function f(a) { } next", "next"},
        {u"function f(a); next", "next"},
        {u"for (i) { } next", "next"},
        {u"while (a) b; next", "next"},
        {u"while a; next", "a"},
        {u"do { } while (a); next", "next"},
        {u"do x; next", "next"},
        {u"switch (x) { } next", "next"},
        {u"case 1: next", "next"},
        {u"default: next", "next"},
        {u"try { } catch (e) { } catch (f) { } next", "next"},
        {u"{ a; } next", "next"},
        {u"f(x) { } ; next", "next"},
        {u"f(x) + 1; next", "next"},
        {u"if (a) if (b) c; else d; else e; next", "next"},
        {u"var x = 1", ""},
        {u"; next", "next"},
    };
    for (const Case& c : cases) {
        Cursor cursor(c.text);
        cursor.stream.SkipStatement();
        EXPECT_EQ(cursor.Next(), c.next) << Utf8(c.text);
    }
}

// The text nests 5000 ifs in one statement. The test asks that the skip returns and has moved the
// cursor; it does not say where it stops, so "next" need not be reached.
TEST(ODCodeStream, SkippingDeepStatementsIsBounded) {
    std::u16string text;
    for (int i = 0; i < 5000; ++i) {
        text += u"if (a) ";
    }
    text += u"x; next";
    Cursor cursor(text.c_str());
    cursor.stream.SkipStatement();
    EXPECT_TRUE(cursor.stream.GetPosition() > 0);
}

TEST(ODCodeStream, PeekPassAndSeek) {
    Cursor cursor(u"a (b) [c] : d ; e // note\n{ f }");
    ODCodeStream& s = cursor.stream;
    // A marker at the cursor is consumed by a peek of 0.
    int32_t nIndex = -1;
    ODCode* pA = s.PeekToken(0, &nIndex);
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA->m_type, ODCode::codeSymbol);
    // Position 0 holds the statement marker, so "a" is token 1, and the cursor has moved onto it
    // without passing it.
    EXPECT_EQ(nIndex, 1);
    EXPECT_EQ(s.GetPosition(), 1);
    // The cursor is at "a", not at a group, so the pass fails. It must also leave the cursor
    // alone, which the next line proves by still getting "a".
    EXPECT_EQ(s.PassParenthesis(ODParenthesis::bracketParenthesis), nullptr);
    EXPECT_EQ(s.NextToken(0), pA);
    EXPECT_NE(s.PassParenthesis(ODParenthesis::bracketParenthesis), nullptr);
    EXPECT_EQ(s.PassOperator(operatorColon), nullptr);
    // Seeking a curly group stops at the ";".
    int32_t nBefore = s.GetPosition();
    // The curly group exists further on, but a ";" comes before it. A failed seek puts the cursor
    // back where it was.
    EXPECT_EQ(s.SeekParenthesis(ODParenthesis::bracketCurly), nullptr);
    EXPECT_EQ(s.GetPosition(), nBefore);
    // Seeking differs from passing: PassOperator failed at "[c]" just above, while this goes over
    // that group and leaves the cursor behind the colon.
    EXPECT_NE(s.SeekColon(), nullptr);
    EXPECT_EQ(cursor.Next(), "d");
    EXPECT_NE(s.NextToken(1), nullptr);  // d, then the ";"
    EXPECT_EQ(cursor.Next(), "e");
    int32_t nFrom = s.GetPosition();
    // The comment lies ahead of the cursor. FindComment looks between the given position and the
    // cursor, so it finds nothing until the seek below has gone past it.
    EXPECT_EQ(s.FindComment(nFrom), nullptr);
    // This seek succeeds where the earlier one failed, because no ";" stands between "e" and the
    // group.
    EXPECT_NE(s.SeekParenthesis(ODParenthesis::bracketCurly), nullptr);
    ODCodeComment* pComment = s.FindComment(nFrom);
    ASSERT_NE(pComment, nullptr);
    // The stored text leaves out the slashes and the space after them but keeps the line break.
    EXPECT_EQ(Utf8(pComment->m_strText), "note\n");
    EXPECT_TRUE(s.IsEnd());
    EXPECT_EQ(s.NextToken(0), nullptr);

    // A range cursor ends at its end.
    ODCodeStream range(&cursor.script, 1, 2);
    // The range starts at token 1 and stops before token 2, so it yields "a" and is then at its
    // end. A cursor made without a script, as below, is at its end from the start.
    EXPECT_NE(range.NextToken(0), nullptr);
    EXPECT_TRUE(range.IsEnd());
    EXPECT_TRUE(ODCodeStream().IsEnd());
}

}  // namespace
