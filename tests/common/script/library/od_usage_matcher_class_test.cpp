// "UsageMatcher": its constants, construction from good and faulty usages,
// setUsage and assignment, parse with and without a parameter array,
// parseNext and find on a parser's cursor, duplication and the this-checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_arg_list.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_script.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/script/script_test_support.h"
#include "string_parsing_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;
using SSystem::SString;

// A stand-in "StringParser": an object holding a text cursor, constructed
// from a text; "index" gives the cursor and "seek" moves it.
class TestParser : public ODObject {
public:
    // The object carries the general tag typeOther, so the helpers below recognise it by
    // dynamic_cast and not by its type number.
    explicit TestParser(ODClass* pClass) : ODObject(pClass, typeOther) {}
    const char16_t* GetTypeName() override { return u"StringParser"; }
    // A duplicate is a fresh parser of the same class; neither the text nor the cursor position
    // goes with it.
    ODObject* Duplicate(ODContext*) override { return new TestParser(m_pClass); }
    // Declared before m_parser, so the text is built first and destroyed last and outlives the
    // cursor attached to it.
    SString m_strText;
    SSystem::SStringParser m_parser;
};

// Dereferences first, so a parser passed through a reference is seen as the object behind it. Null
// and objects of another class both give null, which the callers below test for.
TestParser* AsTestParser(ODObject* pObject) {
    return pObject != nullptr ? dynamic_cast<TestParser*>(pObject->Dereference()) : nullptr;
}

// The hook by which the matcher natives reach the cursor of a StringParser. The pointer leads into
// the object itself, so it is good for no longer than that object lives, and moves made through it
// show in "index".
SSystem::SStringParser* TestParserAccess(ODContext*, ODObject* pObject) {
    TestParser* pParser = AsTestParser(pObject);
    return pParser != nullptr ? &pParser->m_parser : nullptr;
}

// Works on the object passed as this and returns null, as there is no other object to put in its
// place.
ODObject* TestParserConstruct(ODContext*, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strText;
    args.GetString(strText, 0, nullptr);
    if (TestParser* pParser = AsTestParser(pThis)) {
        // The text is copied into the object before it is attached, because the local strText ends
        // with this call while the parser lives on.
        pParser->m_strText = strText;
        pParser->m_parser.AttachText(pParser->m_strText);
        pParser->m_parser.SeekIndex(0);
    }
    return nullptr;
}

// A this that is not a parser gives -1, which cannot be mistaken for a cursor position.
ODObject* TestParserIndex(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    TestParser* pParser = AsTestParser(pThis);
    return pContext->NewInteger(pParser != nullptr ? pParser->m_parser.GetIndex() : -1,
                                ODInteger::widthS64);
}

ODObject* TestParserSeek(ODContext*, void*, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    if (TestParser* pParser = AsTestParser(pThis)) {
        // The cast wraps a negative index into a large unsigned one: -1 becomes 4294967295.
        pParser->m_parser.SeekIndex(static_cast<uint32_t>(args.GetInteger(0, 0)));
    }
    return nullptr;
}

// Binds the native functions above to script names. A null return type stands for a method without
// a result, as for "<init>" and "seek".
class TestParserClass : public ODClass {
public:
    explicit TestParserClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"StringParser") {}
    void DefineMembers(ODContext* pContext) override {
        ODClass::DefineMembers(pContext);
        // A prototype left by the base definition is released before the pointer is overwritten,
        // or its reference would be lost. The new one is a TestParser, the type that AsTestParser
        // looks for.
        if (m_pPrototype != nullptr) {
            pContext->ReleaseObject(m_pPrototype);
        }
        m_pPrototype = new TestParser(this);
        DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"String text", nullptr,
                           TestParserConstruct, nullptr, 0);
        // The flag 0x20 marks a const method. "index" leaves the cursor alone and has it; "seek"
        // moves the cursor and goes without.
        DefineNativeMethod(pContext, nullptr, u"index", u"int", u"", nullptr, TestParserIndex,
                           nullptr, 0x20);
        DefineNativeMethod(pContext, nullptr, u"seek", nullptr, u"int i", nullptr, TestParserSeek,
                           nullptr, 0);
    }
};

// The group callback handed to the fixture. StringParser is registered ahead of UsageMatcher,
// whose parseNext and find take such a parser as argument.
void AddTestGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new TestParserClass(pClassClass));
    odAddUsageMatcherClasses(pVM, pClassClass);
}

// A machine with the string-parsing group (flag 0x02) made of the stand-in
// parser and UsageMatcher; out is the String the statements append to.
class UsageMatcherClassTest : public ScriptTest::StringParsingMachineTest {
protected:
    // The base fixture receives both halves of the group: the function that registers the classes
    // and the one that finds a parser's cursor.
    UsageMatcherClassTest() : StringParsingMachineTest(&AddTestGroup, &TestParserAccess) {
        // A matcher that never compiled a usage.
        m_pContext->DefineVariable(u"empty",
                                   new ODUsageMatcher(m_machine.FindClass(u"UsageMatcher")));
    }
};

// The second machine is initialised with 0x01, which lacks the bit 0x02 of the string-parsing
// group, so the class must be absent there.
TEST_F(UsageMatcherClassTest, ClassFollowsTheGroupFlag) {
    EXPECT_NE(m_machine.FindClass(u"UsageMatcher"), nullptr);
    ODVirtualMachine other;
    other.Initialize(0x01);
    EXPECT_EQ(other.FindClass(u"UsageMatcher"), nullptr);
}

TEST_F(UsageMatcherClassTest, ConstantsAreConst) {
    RunCases({
        {u"out += UsageMatcher.utWildCardToken;", "4"},
        {u"out += UsageMatcher.utWildCardUsage;", "5"},
        {u"out += UsageMatcher.utWildCardExpression;", "6"},
    });
    // Just the presence of an error is checked, not its wording; the next line then reads the
    // constant again to show that the refused assignment left it at 4.
    EXPECT_NE(Run(u"UsageMatcher.utWildCardToken = 1;").find("|error: "), std::string::npos);
    EXPECT_EQ(Run(u"out += UsageMatcher.utWildCardToken;"), "4");
}

// Contrasts the two ways to give a usage: the constructor swallows a compile error and leaves an
// empty text, while setUsage throws it and keeps the former usage.
TEST_F(UsageMatcherClassTest, ConstructionAndUsageText) {
    RunCases({
        {u"UsageMatcher m = new UsageMatcher(\"set (%t)\"); out += m;", "set (%t)"},
        // A faulty usage reports nothing to the script; the text stays empty.
        {u"UsageMatcher m = new UsageMatcher(\"(a(b))\"); out += \"[\" + m + \"]\";", "[]"},
        {u"UsageMatcher m = new UsageMatcher(\"a\"); m.setUsage(\"b (%t)\"); out += m;", "b (%t)"},
        {u"UsageMatcher m = new UsageMatcher(\"a\"); m.setUsage(\"(a(b))\");",
         "|error: () 括弧が二重に定義されています"},
        // A failed setUsage keeps the last text that compiled.
        {u"UsageMatcher m = new UsageMatcher(\"a\"); try { m.setUsage(\"%q\"); } "
         u"catch (Exception e) {} out += m;",
         "a"},
    });
}

// parse returns null on a match and a message on a mismatch, and puts the captures into the array
// in the order of the usage. In the first row the doubled space still matches, %t takes "width"
// and %n takes "-12" with its sign.
TEST_F(UsageMatcherClassTest, Parse) {
    RunCases({
        {u"UsageMatcher m = new UsageMatcher(\"set (%t) = (%n)\"); String[] a = new String[2];"
         u"out += m.parse(\"set  width = -12\", a); out += \"|\" + a[0] + \"|\" + a[1];",
         "null|width|-12"},
        // The alternative not taken captures the empty text.
        {u"UsageMatcher m = new UsageMatcher(\"{add (%t)|remove (%t)}\");"
         u"String[] a = new String[2]; a[0] = \"old\"; m.parse(\"remove x\", a);"
         u"out += a[0] + \"|\" + a[1];",
         "|x"},
        // A match without an array gives null.
        {u"UsageMatcher m = new UsageMatcher(\"go (%t)\"); out += m.parse(\"go home\");", "null"},
        // A matcher without a pattern fails with the empty message.
        {u"String s = empty.parse(\"x\"); out += s.length() + \":\" + (s == null);", "0:false"},
    });
    // A mismatch gives a message and leaves the array alone.
    std::string mismatch =
        Run(u"UsageMatcher m = new UsageMatcher(\"set (%t)\"); String[] a = new String[1];"
            u"a[0] = \"keep\"; out += m.parse(\"get x\", a) + \"|\" + a[0];");
    // Compares the end of the message and the array element after it; "keep" shows that a mismatch
    // writes no capture.
    EXPECT_NE(mismatch.find("と一致しません|keep"), std::string::npos) << mismatch;
}

// On a match the cursor stops behind the matched text: "a b" of "a b c" ends at index 3. The
// matching row without an array raises the same error as a null parser.
TEST_F(UsageMatcherClassTest, ParseNextMovesTheCursor) {
    RunCases({
        {u"UsageMatcher m = new UsageMatcher(\"a (%t)\"); StringParser p = new StringParser(\"a b "
         u"c\"); String[] r = new String[1]; out += m.parseNext(p, r); out += \"|\" + r[0] + \"|\" "
         u"+ "
         u"p.index();",
         "null|b|3"},
        {u"UsageMatcher m = new UsageMatcher(\"a\"); StringParser p = new StringParser(\"a\");"
         u"m.parseNext(p);",
         "|error: UsageMatcher.parseNext 関数の引数が null です"},
        {u"UsageMatcher m = new UsageMatcher(\"a\"); m.parseNext(null);",
         "|error: UsageMatcher.parseNext 関数の引数が null です"},
    });
    // A mismatch returns a message, so the comparison with null gives true, and the cursor is
    // still at 0.
    std::string mismatch =
        Run(u"UsageMatcher m = new UsageMatcher(\"b\"); StringParser p = new StringParser(\"a\");"
            u"out += (m.parseNext(p) != null) + \"|\" + p.index();");
    EXPECT_EQ(mismatch, "true|0");
}

// find gives the index of the first match counted from the start of the text: "c" in "a b c d" is
// at 4 whether the search begins at 0 or at 2. No match, or a matcher without a usage, gives -1,
// and the cursor stays where it was.
TEST_F(UsageMatcherClassTest, FindKeepsTheCursor) {
    RunCases({
        {u"UsageMatcher m = new UsageMatcher(\"c\"); StringParser p = new StringParser(\"a b c "
         u"d\"); out += m.find(p) + \"|\" + p.index();",
         "4|0"},
        {u"UsageMatcher m = new UsageMatcher(\"c\"); StringParser p = new StringParser(\"a b c "
         u"d\"); p.seek(2); out += m.find(p, UsageMatcher.utWildCardUsage) + \"|\" + p.index();",
         "4|2"},
        {u"UsageMatcher m = new UsageMatcher(\"z\"); StringParser p = new StringParser(\"a b\");"
         u"p.seek(1); out += m.find(p) + \"|\" + p.index();",
         "-1|1"},
        {u"StringParser p = new StringParser(\"a\"); out += empty.find(p);", "-1"},
        {u"UsageMatcher m = new UsageMatcher(\"a\"); m.find(null);",
         "|error: UsageMatcher.find 関数の引数が null です"},
    });
}

// Assign returns the matcher itself on success and on failure alike, so a caller learns of a
// faulty usage from the pending exception and not from the result. The text that compiled before
// stays in force.
TEST_F(UsageMatcherClassTest, AssignCompilesTheText) {
    ODClass* pClass = m_machine.FindClass(u"UsageMatcher");
    ASSERT_NE(pClass, nullptr);
    Held matcher(*m_pContext, new ODUsageMatcher(pClass));
    Held good(*m_pContext, m_pContext->NewString(SString(u"x (%n)")));
    Held result(*m_pContext, matcher->Assign(m_pContext, good.Get()));
    EXPECT_EQ(result.Get(), matcher.Get());
    EXPECT_EQ(Text(matcher.Get()), "x (%n)");
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    Held bad(*m_pContext, m_pContext->NewString(SString(u"(a(b))")));
    Held again(*m_pContext, matcher->Assign(m_pContext, bad.Get()));
    EXPECT_EQ(again.Get(), matcher.Get());
    EXPECT_EQ(PendingMessage(*m_pContext), "() 括弧が二重に定義されています");
    EXPECT_EQ(Text(matcher.Get()), "x (%n)");
    // The expected exception is cleared so that the context ends the test with none pending.
    m_pContext->ClearException();
}

// Checks that a duplicate can match and does not merely repeat the text, then dumps and resets it.
TEST_F(UsageMatcherClassTest, DuplicateCompilesTheSameUsage) {
    ODClass* pClass = m_machine.FindClass(u"UsageMatcher");
    ASSERT_NE(pClass, nullptr);
    auto* pMatcher = new ODUsageMatcher(pClass);
    SSystem::SParserErrorInterface sink;
    ASSERT_TRUE(pMatcher->SetUsage(SString(u"x (%n)"), &sink));
    Held original(*m_pContext, pMatcher);
    Held copy(*m_pContext, pMatcher->Duplicate(m_pContext));
    auto* pCopy = vslDynamicCast<ODUsageMatcher>(copy.Get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(Text(pCopy), "x (%n)");
    SSystem::SStringParser parser(SString(u"x 12"));
    SSystem::SObjectArray<SString> parameters;
    // Matches with the copy's own compiled usage: "x 12" must give 0 and one captured parameter,
    // "12".
    EXPECT_EQ(pCopy->m_matcher.Match(parser, &parameters, nullptr), 0);
    ASSERT_EQ(parameters.GetLength(), 1u);
    EXPECT_EQ(Utf8(*parameters.GetAt(0)), "12");
    // The cast is needed where u8 literals are of type char8_t, which does not convert to const
    // char*.
    EXPECT_STREQ(reinterpret_cast<const char*>(u8"UsageMatcher"),
                 Utf8(SString(pCopy->GetTypeName())).c_str());
    SSystem::SSmartBuffer out;
    pCopy->Dump(&out, 0, u"");
    std::string bytes(static_cast<size_t>(out.GetLength()), '\0');
    // The buffer was just written by Dump, so it is wound back to the beginning before its bytes
    // are read.
    out.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(bytes, "usage \"x (%n)\"");
    // Reset drops the usage, and the text of the matcher is empty again.
    pCopy->Reset(m_pContext);
    EXPECT_EQ(Text(pCopy), "");
}

// Calls the natives directly with a String as this, a path that a method call on a matcher would
// not take.
TEST_F(UsageMatcherClassTest, ThisChecks) {
    ODClass* pClass = m_machine.FindClass(u"UsageMatcher");
    ASSERT_NE(pClass, nullptr);
    struct Row {
        const char16_t* pwszName;
        const char* pszMessage;
    };
    const Row rows[] = {
        {u"<init>", "UsageMatcher 構築関数の this が UsageMatcher ではありません"},
        {u"setUsage", "UsageMatcher.setUsage 関数の this が UsageMatcher ではありません"},
        {u"parse", "UsageMatcher.parse 関数の this が UsageMatcher ではありません"},
        {u"parseNext", "UsageMatcher.parseNext 関数の this が UsageMatcher ではありません"},
        {u"find", "UsageMatcher.find 関数の this が UsageMatcher ではありません"},
    };
    for (const Row& row : rows) {
        // Find hands over a counted reference, which is released at the end of the round. The
        // constructor taken from m_pConstructor below is borrowed and must not be released.
        ODObject* pMember = pClass->m_methods.Find(row.pwszName);
        auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember);
        if (pFunction == nullptr && row.pwszName[0] == u'<') {
            pFunction = pClass->m_pConstructor;
        }
        ASSERT_NE(pFunction, nullptr) << Utf8(SString(row.pwszName));
        ODFunctionPrototype* p = pFunction->GetPrototype(0);
        Held notMatcher(*m_pContext, m_pContext->NewString(SString(u"x")));
        // No arguments are passed, so the check of this has to come before any argument is read;
        // the result is null with the message pending.
        Held result(*m_pContext,
                    p->m_pfnNative(m_pContext, p->m_pUserData, notMatcher.Get(), nullptr, 0));
        EXPECT_EQ(result.Get(), nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), row.pszMessage);
        // Cleared in every round, so that the next row is compared with its own message.
        m_pContext->ClearException();
        if (pMember != nullptr) {
            ODObject::Release(pMember);
        }
    }
}

}  // namespace
