// The native binding of bound classes: native methods and static functions
// defined from texts, their overload rules and failures, the member
// shortcuts of native code, and the built-in natives called from script
// expressions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_class_setup_memo.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;
using SSystem::SString;

namespace {

// int (a, b) -> a + b, read through the argument list.
ODObject* AddNative(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    // An argument that was not passed reads as 0, so a call with one argument returns that
    // argument. GetInteger gives the low 32 bits of a larger value: 0x100000001 reads as 1, and
    // adding 1 gives 2.
    ODContext::SArgList args(ppArgs, nArgCount);
    return pContext->NewInteger(args.GetInteger(0, 0) + args.GetInteger(1, 0), ODInteger::widthS64);
}

// Reads no arguments and returns -1, so a result or a stored function pointer shows at once
// whether this native or AddNative is bound.
ODObject* OtherNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(-1, ODInteger::widthS64);
}

// Raises through the context.
ODObject* FailingNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    // The exception stays pending in the context, and the null result carries nothing itself.
    // Callers have to look at GetException to tell this from a native that simply returns null.
    pContext->ThrowError(u"failed");
    return nullptr;
}

// Removes the static function "drop" of the class passed as user data:
// the function object and this very prototype go away during the call.
ODObject* DropSelf(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    // The class is found by its global name; the user data parameter is unnamed and not read.
    auto* pClass = pContext->FindClass(u"Bound");
    // RemoveMember hands back the removed function with its reference, which has to be released
    // here. When the class held the last reference, this leaves the running call as the one thing
    // that can still keep the function alive.
    pContext->ReleaseObject(pClass->RemoveMember(pContext, u"drop"));
    // The result is created after the removal, so the call must still be able to finish and pass a
    // value back once its function is out of the class.
    return pContext->NewInteger(7, ODInteger::widthS64);
}

// A constructor: this.n := the first argument (or 1).
ODObject* Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    // The second parameter of GetInteger is the fallback: with no arguments n becomes 1, and with
    // the argument 5 it becomes 5.
    ODContext::SArgList args(ppArgs, nArgCount);
    pThis->DefineMemberInteger(pContext, u"n", args.GetInteger(0, 1), 0);
    return nullptr;
}

// A machine and a bound class "Bound" (based on "Object") defined in its
// global namespace.
class NativeBindingTest : public ::testing::Test {
protected:
    // The machine must be initialized before its main context and built-in classes are used, and
    // the class must exist before it can be put into the global namespace.
    NativeBindingTest() {
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        m_pClass = new ODClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"Bound");
        m_pClass->Initialize(m_pContext);  // based on "Object"
        // The namespace takes over one reference in DefineMember. This extra one belongs to the
        // fixture, is given back in the destructor, and keeps m_pClass valid for the whole test.
        ODObject::AddRef(m_pClass);
        m_pContext->ReleaseObject(m_machine.DefineMember(m_pContext, u"Bound", m_pClass));
    }
    // This body runs before the members are destroyed, so the context and the machine still exist
    // while the exception is cleared and the fixture's reference is given back.
    ~NativeBindingTest() override {
        m_pContext->ClearException();
        ODObject::Release(m_pClass);
    }

    // The overloads of a method: "<return> (<arguments>)" with the flags.
    std::vector<std::string> Overloads(ODObject* pValue) {
        std::vector<std::string> lines;
        // The type id is checked before the cast below. A missing member or one that is not a
        // function gives an empty list, so a comparison in a test fails instead of reading through
        // a wrong type.
        if (pValue == nullptr || pValue->m_idType != ODObject::typeFunction) {
            return lines;
        }
        auto* pFunction = static_cast<ODFunctionObject*>(pValue);
        for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
            ODFunctionPrototype* p = pFunction->GetPrototype(i);
            SString strArguments;
            p->GetArgumentText(strArguments);
            // A prototype without a return class shows "-", and the flags are printed in decimal:
            // flags 0x21 on "int a" returning int give "int (int a) 33".
            lines.push_back(
                (p->m_pReturnClass != nullptr ? Utf8(p->m_pReturnClass->GetFullName()) : "-") +
                " (" + Utf8(strArguments) + ") " + std::to_string(p->m_flags));
        }
        return lines;
    }
    std::vector<std::string> Method(const char16_t* pwszName) {
        // Instance methods are looked up in m_methods. Static functions are members of the class
        // object instead, so tests fetch those through GetMember and pass them to Overloads.
        Held method(*m_pContext, m_pClass->m_methods.Find(pwszName));
        return Overloads(method.Get());
    }
    // The value's text, or "error: " and the pending message (cleared).
    std::string Evaluate(const char16_t* pwszText) {
        Held value(*m_pContext, m_pContext->EvaluateText(pwszText, nullptr, nullptr));
        // The exception is tested before the value is used, and is cleared so that one failing
        // expression does not spoil the next case of a table.
        if (m_pContext->GetException() != nullptr) {
            std::string message = "error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
            return message;
        }
        return Text(value.Get());
    }

    ODVirtualMachine m_machine;
    ODContext* m_pContext = nullptr;
    ODClass* m_pClass = nullptr;
    // Shared by the definitions of one test, so its error count accumulates. Tests that need the
    // errors of a single definition use a local logger or compare with an earlier count.
    SSystem::SParserErrorLogger m_log;
};

// ------------------------------------------------------------ definitions

TEST_F(NativeBindingTest, ReturnTypesComeFromClassesOrTypeExpressions) {
    struct Case {
        const char16_t* pwszReturnType;
        const char* pszExpected;  // return class, or "null" when refused
    };
    // Blanks around a type are accepted (" long ", "int "), while text left over after it is
    // refused ("int x"). "intx" checks that a keyword is matched as a whole word and not as the
    // prefix "int".
    const Case kCases[] = {
        {nullptr, "-"},      {u"int", "int"},       {u"String", "String"},   {u"Bound", "Bound"},
        {u"int[]", "int[]"}, {u" long ", "long"},   {u"NoSuchType", "null"}, {u"int x", "null"},
        {u"(", "null"},      {u"double", "double"}, {u"intx", "null"},       {u"int ", "int"},
    };
    // The same while the machine sets up its classes, when a primitive type
    // keyword alone is read without the parser.
    for (const bool bSettingUp : {false, true}) {
        // The flag is switched on the live context, so both passes run on the same machine and
        // class and differ in nothing but how the text is read.
        m_pContext->m_bSettingUpClasses = bSettingUp;
        for (const Case& c : kCases) {
            // A new logger per case ties the error count checked below to this one definition.
            SSystem::SParserErrorLogger log;
            // The name and the empty argument text are the same each time, so a successful
            // definition replaces the previous overload instead of adding one.
            ODFunctionPrototype* p = m_pClass->DefineNativeMethod(
                m_pContext, &log, u"m", c.pwszReturnType, u"", nullptr, AddNative, nullptr, 0);
            // Three outcomes are kept apart: "null" for a refused definition, "-" for a prototype
            // without a return class, and otherwise the full name of the class.
            std::string got = p == nullptr ? "null"
                              : p->m_pReturnClass == nullptr
                                  ? "-"
                                  : Utf8(p->m_pReturnClass->GetFullName());
            EXPECT_EQ(got, c.pszExpected) << Utf8(c.pwszReturnType) << " " << bSettingUp;
            // A refusal has to log an error and a success must log none, so the logger and the
            // returned pointer can't disagree.
            EXPECT_EQ(log.GetErrorCount() != 0, p == nullptr) << Utf8(c.pwszReturnType);
            // Bad type texts are reported through the logger alone; no script exception may be
            // left pending.
            EXPECT_EQ(m_pContext->GetException(), nullptr);
        }
    }
    // Restored before the static definitions, which are to be read in the normal state.
    m_pContext->m_bSettingUpClasses = false;
    // The same for static functions, which always read the text as a type.
    SSystem::SParserErrorLogger log;
    ODFunctionPrototype* p = m_pClass->DefineNativeStaticFunction(
        m_pContext, &log, u"s", u"double[]", u"int a", nullptr, AddNative, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Utf8(p->m_pReturnClass->GetFullName()), "double[]");
    // The name "s" already has a good overload here, so it is the unknown return type that causes
    // the refusal. The logger was still empty, which is why exactly one error is expected next.
    EXPECT_EQ(m_pClass->DefineNativeStaticFunction(m_pContext, &log, u"s", u"Nope", u"", nullptr,
                                                   AddNative, nullptr),
              nullptr);
    EXPECT_EQ(log.GetErrorCount(), 1u);
    ASSERT_NE(log.GetError(0), nullptr);
    EXPECT_EQ(Utf8(log.GetError(0)->m_strMessage), "関数の評価型が不正です");
}

TEST_F(NativeBindingTest, PrototypeFieldsAndFlags) {
    // The const bit 0x20 is passed by the caller, while the variadic bit 0x01 comes from the "..."
    // in the text. Together they make 0x21, printed as 33 by Overloads.
    ODFunctionPrototype* p =
        m_pClass->DefineNativeMethod(m_pContext, &m_log, u"f", u"int", u"int a, int b = 2, ...",
                                     nullptr, AddNative, nullptr, 0x20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_flags, 0x21u);  // variadic parsed, const given
    // A method's prototype records the class it belongs to; the static function below has a null
    // m_pClass, since it is called without an instance.
    EXPECT_EQ(p->m_pClass, m_pClass);
    EXPECT_EQ(p->m_pfnNative, &AddNative);
    EXPECT_EQ(p->m_pUserData, nullptr);
    EXPECT_EQ(p->m_pBody, nullptr);
    EXPECT_EQ(Method(u"f"), std::vector<std::string>{"int (int a, int b = 2, ...) 33"});

    ODFunctionPrototype* s = m_pClass->DefineNativeStaticFunction(
        m_pContext, &m_log, u"g", u"int", u"int a", nullptr, AddNative, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_flags, 0u);
    EXPECT_EQ(s->m_pClass, nullptr);
    Held g(*m_pContext, m_pClass->GetMember(m_pContext, u"g"));
    EXPECT_EQ(Overloads(g.Get()), std::vector<std::string>{"int (int a) 0"});
    // This m_pClass is the class of the function object itself, not the owner recorded in a
    // prototype.
    EXPECT_EQ(g->m_pClass, m_pContext->GetBuiltinClass(ODContext::classFunction));
    EXPECT_EQ(m_log.GetErrorCount(), 0u);
}

// While the machine sets up its classes, an argument text read once is not
// read again: every later native of the same text gets the list the parser
// gives (types, names, defaults, "..."), a text refused while its type
// names no class is read again once the class exists, and a text with an
// error is reported each time.
TEST_F(NativeBindingTest, ArgumentTextsReadOnceWhileSettingUpMatchTheParser) {
    // The texts cover the empty list, several arguments, defaults of different kinds (a negative
    // number, an escaped character, null, a class constant) and the variadic mark, alone and after
    // a default.
    const char16_t* const kTexts[] = {
        u"",
        u"int a, double b",
        u"int a, int b = 2, ...",
        u"String s, ...",
        u"ArrayBuffer buf, int iOffset = 0, int nLength = -1",
        u"char sep = '\\'",
        u"int[] pRetCode = null",
        u"String s, int e = String.encodingUnknown",
        u"long[] p, int n, String sep = null",
    };
    // The lists read outside set-up, by the parser alone; each definition
    // under a name of its own.
    auto name = [](const char* pszRound, size_t i) {
        // The round and the index make a unique name, such as "parsed3". Without it, equal
        // signatures would replace one another and different ones would pile up as overloads of
        // one method. Copying character by character is enough because the names are plain ASCII.
        const std::string text = pszRound + std::to_string(i);
        return std::u16string(text.begin(), text.end());
    };
    std::vector<std::vector<std::string>> expected;
    // The reference lists have to be gathered before the set-up flag is raised, or they would come
    // from the same path that they are meant to check.
    for (size_t i = 0; i < std::size(kTexts); ++i) {
        const std::u16string method = name("parsed", i);
        ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, method.c_str(), nullptr,
                                               kTexts[i], nullptr, AddNative, nullptr, 0),
                  nullptr)
            << Utf8(kTexts[i]);
        expected.push_back(Method(method.c_str()));
        // One overload exactly shows that the name was new and that the list belongs to this text
        // alone.
        ASSERT_EQ(expected.back().size(), 1u);
    }
    m_pContext->m_bSettingUpClasses = true;
    {
        // The memo is confined to this block, so it is gone before the set-up flag is lowered
        // again.
        ODClassSetUpMemo memo(m_pContext);
        // The first round meets texts the memo has not yet seen. The later rounds repeat them, and
        // must give the same lists as the parser did outside set-up.
        for (const char* pszRound : {"first", "second", "third"}) {
            for (size_t i = 0; i < std::size(kTexts); ++i) {
                const std::u16string method = name(pszRound, i);
                ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, method.c_str(), nullptr,
                                                       kTexts[i], nullptr, AddNative, nullptr, 0),
                          nullptr);
                EXPECT_EQ(Method(method.c_str()), expected[i]) << Utf8(kTexts[i]) << pszRound;
            }
        }
        // A text whose type names no class yet is refused; once the class
        // exists, the same text is read again and its argument takes it.
        EXPECT_EQ(
            m_pClass->DefineNativeMethod(m_pContext, &m_log, u"later", nullptr,
                                         u"Later x, int y = 3", nullptr, AddNative, nullptr, 0),
            nullptr);
        // No extra reference is taken here, unlike in the fixture: the global namespace gets the
        // one from creation and keeps the class alive, so the raw pointer can still be compared
        // below.
        auto* pLater = new ODClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"Later");
        pLater->Initialize(m_pContext);
        m_pContext->ReleaseObject(m_machine.DefineMember(m_pContext, u"Later", pLater));
        ODFunctionPrototype* p =
            m_pClass->DefineNativeMethod(m_pContext, &m_log, u"later", nullptr,
                                         u"Later x, int y = 3", nullptr, AddNative, nullptr, 0);
        ASSERT_NE(p, nullptr);
        // Comparing the class pointer proves that the argument is bound to the new class, which
        // the name in the text alone would not show.
        EXPECT_EQ(p->m_argClasses.GetAt(0), pLater);
        EXPECT_EQ(Method(u"later"), std::vector<std::string>{"- (Later x, int y = 3) 0"});
        // A text with an error defines nothing and is reported every time.
        const uint32_t nErrors = m_log.GetErrorCount();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"bad", nullptr, u"int 5",
                                                   nullptr, AddNative, nullptr, 0),
                      nullptr);
        }
        // At least one error per attempt is required. The comparison is not exact because one bad
        // text may log more than one error.
        EXPECT_GE(m_log.GetErrorCount(), nErrors + 2);
    }
    m_pContext->m_bSettingUpClasses = false;
}

// Natives that declare the same argument text while the machine sets up
// its classes each get a list of their own: changing one (a default, an
// argument, the variadic flag) leaves the others as they were read, also
// once the set-up is over and its memo is gone.
TEST_F(NativeBindingTest, SameArgumentTextGivesIndependentLists) {
    // The order matters to the checks below: index 2 is the one variadic text, and indexes 1 and 3
    // have a default on their second argument.
    const char16_t* const kTexts[] = {
        u"",
        u"int a, String s = \"x\"",
        u"Object o, ...",
        u"double[] p, int n = 2",
    };
    m_pContext->m_bSettingUpClasses = true;
    // One row per text. Entry 0 is the prototype that gets changed, entries 1 and 2 come from the
    // other rounds, and entry 3 is defined after the change.
    std::vector<std::vector<ODFunctionPrototype*>> defined(std::size(kTexts));
    std::vector<std::string> expected;
    {
        ODClassSetUpMemo memo(m_pContext);
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < std::size(kTexts); ++i) {
                // Round and text index give names such as "same1_2", so that the prototypes stay
                // separate methods and none is replaced while the test holds raw pointers to them.
                const std::string name = "same" + std::to_string(round) + "_" + std::to_string(i);
                const std::u16string method(name.begin(), name.end());
                ODFunctionPrototype* p =
                    m_pClass->DefineNativeMethod(m_pContext, &m_log, method.c_str(), nullptr,
                                                 kTexts[i], nullptr, AddNative, nullptr, 0);
                ASSERT_NE(p, nullptr) << Utf8(kTexts[i]);
                defined[i].push_back(p);
            }
        }
        for (size_t i = 0; i < std::size(kTexts); ++i) {
            SString strFirst;
            // The text is taken before the change, as the reference for the untouched prototypes
            // of the same row.
            defined[i][0]->GetArgumentText(strFirst);
            expected.push_back(Utf8(strFirst));
            // The first of each text is changed while the memo lives.
            ODFunctionPrototype* pChanged = defined[i][0];
            // The default, the argument list and the flags are each changed, since sharing any one
            // of them would show up in the other prototypes.
            pChanged->SetDefault(0, m_pContext->NewInteger(99, ODInteger::widthS64));
            pChanged->AddArgument(m_pContext->GetBuiltinClass(ODContext::classString), u"extra");
            // Toggling changes the flag for every text: it is set for the three that lack "..."
            // and cleared for "Object o, ...".
            pChanged->m_flags ^= ODFunctionPrototype::flagVariadic;
        }
        // A text defined again after the change is read as before.
        for (size_t i = 0; i < std::size(kTexts); ++i) {
            const std::string name = "after_" + std::to_string(i);
            const std::u16string method(name.begin(), name.end());
            ODFunctionPrototype* p =
                m_pClass->DefineNativeMethod(m_pContext, &m_log, method.c_str(), nullptr, kTexts[i],
                                             nullptr, AddNative, nullptr, 0);
            ASSERT_NE(p, nullptr);
            // This entry shows that a change to the first prototype did not reach the memo's own
            // copy, from which a later definition may be served.
            defined[i].push_back(p);
        }
    }
    m_pContext->m_bSettingUpClasses = false;
    for (size_t i = 0; i < std::size(kTexts); ++i) {
        SString strChanged;
        defined[i][0]->GetArgumentText(strChanged);
        // Guards the test itself: if the changes had no visible effect, the equality checks below
        // would prove nothing.
        EXPECT_NE(Utf8(strChanged), expected[i]) << Utf8(kTexts[i]);
        // Starts at 1 to skip the prototype that was changed on purpose.
        for (size_t k = 1; k < defined[i].size(); ++k) {
            ODFunctionPrototype* p = defined[i][k];
            SString strText;
            p->GetArgumentText(strText);
            EXPECT_EQ(Utf8(strText), expected[i]) << Utf8(kTexts[i]) << " #" << k;
            // Equal names are expected in these lists, so this compares the identity of the stored
            // name objects and not their text. A shared object would tie the prototypes together
            // even while they print alike.
            EXPECT_NE(p->m_argNames.GetAt(0), defined[i][0]->m_argNames.GetAt(0))
                << Utf8(kTexts[i]);
            EXPECT_EQ(p->IsVariadic(), i == 2) << Utf8(kTexts[i]);
        }
    }
    // The defaults that each copy keeps outlive the memo.
    for (size_t k = 1; k < defined[1].size(); ++k) {
        EXPECT_EQ(Text(defined[1][k]->GetDefault(1)), "x") << k;
        EXPECT_EQ(Text(defined[3][k]->GetDefault(1)), "2") << k;
        // "int a" has no default, so a value here would be the 99 given to the first prototype
        // leaking through.
        EXPECT_EQ(defined[1][k]->GetDefault(0), nullptr) << k;
    }
    // The changed prototype keeps its new default after the memo is gone as well.
    EXPECT_EQ(Text(defined[1][0]->GetDefault(0)), "99");
}

TEST_F(NativeBindingTest, SameSignatureReplacesOtherTextAddsAnOverload) {
    struct Step {
        const char16_t* pwszArguments;
        PFN_OD_NATIVE pfn;
        size_t nOverloads;
    };
    // The steps build on one another: "int a" makes one overload, the next two replace it because
    // the argument types are the same, "String a" makes two and "int a, int b" makes three.
    const Step kSteps[] = {
        {u"int a", AddNative, 1},        {u"int a", OtherNative, 1},  // replaced
        {u"int b", AddNative, 1},                                     // the names do not count
        {u"String a", AddNative, 2},                                  // another signature
        {u"int a, int b", AddNative, 3},
    };
    for (const Step& step : kSteps) {
        ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"m", nullptr,
                                               step.pwszArguments, nullptr, step.pfn, nullptr, 0),
                  nullptr);
        EXPECT_EQ(Method(u"m").size(), step.nOverloads) << Utf8(step.pwszArguments);
        // The same steps run on a static function, so that both kinds of definition follow one
        // replacement rule.
        ODFunctionPrototype* s = m_pClass->DefineNativeStaticFunction(
            m_pContext, &m_log, u"s", nullptr, step.pwszArguments, nullptr, step.pfn, nullptr);
        ASSERT_NE(s, nullptr);
        Held function(*m_pContext, m_pClass->GetMember(m_pContext, u"s"));
        EXPECT_EQ(Overloads(function.Get()).size(), step.nOverloads);
    }
    Held method(*m_pContext, m_pClass->m_methods.Find(u"m"));
    // The native went from AddNative to OtherNative and back with "int b", all in the first slot.
    // A replacement therefore keeps its position and takes over the new function pointer.
    EXPECT_EQ(static_cast<ODFunctionObject*>(method.Get())->GetPrototype(0)->m_pfnNative,
              &AddNative);
}

TEST_F(NativeBindingTest, ArgumentTextThatDoesNotParseDefinesNothing) {
    EXPECT_EQ(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"bad", nullptr, u"int 5", nullptr,
                                           AddNative, nullptr, 0),
              nullptr);
    EXPECT_NE(m_log.GetErrorCount(), 0u);
    // A negative index means that the name is absent. The refused definition must not leave an
    // empty function behind under it.
    EXPECT_LT(m_pClass->m_methods.FindIndex(u"bad"), 0);
    EXPECT_EQ(m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"bad", nullptr, u"int 5",
                                                   nullptr, AddNative, nullptr),
              nullptr);
    // The static attempt must leave no member either; GetMember returns null for the missing name.
    Held none(*m_pContext, m_pClass->GetMember(m_pContext, u"bad"));
    EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(NativeBindingTest, ConstructorsAreNamedInit) {
    ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"<init>", nullptr, u"int a",
                                           nullptr, AddNative, nullptr, 0),
              nullptr);
    // The name "<init>" fills the class's constructor slot, and further definitions add overloads
    // to that same function object.
    ASSERT_NE(m_pClass->m_pConstructor, nullptr);
    EXPECT_EQ(m_pClass->m_pConstructor->GetPrototypeCount(), 1u);
    ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"<init>", nullptr, u"", nullptr,
                                           AddNative, nullptr, 0),
              nullptr);
    EXPECT_EQ(m_pClass->m_pConstructor->GetPrototypeCount(), 2u);

    // New instances run the native constructor with their arguments.
    m_pClass->DefineNativeMethod(m_pContext, &m_log, u"<init>", nullptr, u"int a", nullptr,
                                 Construct, nullptr, 0);
    m_pClass->DefineNativeMethod(m_pContext, &m_log, u"<init>", nullptr, u"", nullptr, Construct,
                                 nullptr, 0);
    // Constructor arguments travel as a script array, where element 0 becomes the first argument.
    // With 5 there, the "int a" overload runs and sets n to 5.
    Held arguments(*m_pContext, m_pContext->NewArray(kODArrayDefaultMaxLength, nullptr));
    arguments->SetElementInteger(m_pContext, 0, 5);
    Held withArgument(*m_pContext, m_pClass->NewInstance(m_pContext, arguments.Get()));
    ASSERT_NE(withArgument.Get(), nullptr);
    EXPECT_EQ(withArgument->GetMemberInteger(m_pContext, u"n", -1), 5);
    // A null array means no arguments, so the native uses its fallback of 1. The fallback of -1 in
    // the read below would show up if no constructor had run.
    Held without(*m_pContext, m_pClass->NewInstance(m_pContext, nullptr));
    EXPECT_EQ(without->GetMemberInteger(m_pContext, u"n", -1), 1);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
}

TEST_F(NativeBindingTest, StaticFunctionsJoinABaseClassFunction) {
    auto* pDerived = new ODClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"Derived");
    // The base class has to be set before the static definition on the derived class, because that
    // is where the existing function "s" is found.
    pDerived->SetBaseClass(m_pContext, m_pClass);
    ASSERT_NE(m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"s", u"int", u"int a",
                                                   nullptr, AddNative, nullptr),
              nullptr);
    // The differing argument type makes this a second overload; "int a" again would count as the
    // same signature.
    ASSERT_NE(pDerived->DefineNativeStaticFunction(m_pContext, &m_log, u"s", u"int", u"String a",
                                                   nullptr, AddNative, nullptr),
              nullptr);
    // The new overload went into the base class's function object.
    Held base(*m_pContext, m_pClass->GetMember(m_pContext, u"s"));
    EXPECT_EQ(Overloads(base.Get()).size(), 2u);
    // The derived class gets no entry of its own, since a separate function there would hide the
    // base class's overloads.
    EXPECT_LT(pDerived->m_members.FindIndex(u"s"), 0);
    // This class is not defined in a namespace, so the test itself has to break its references and
    // release it.
    pDerived->BreakReferences();
    ODObject::Release(pDerived);
}

TEST_F(NativeBindingTest, StaticNameTakenByAnotherMember) {
    // The define shortcuts return 0 on success and 1 when they refuse.
    ASSERT_EQ(m_pClass->DefineMemberInteger(m_pContext, u"taken", 1, ODObject::attrConst), 0);
    EXPECT_EQ(m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"taken", nullptr, u"",
                                                   nullptr, AddNative, nullptr),
              nullptr);
    // A name conflict is raised as a context exception, unlike a bad argument or return type,
    // which goes to the logger. It therefore has to be cleared here.
    EXPECT_EQ(PendingMessage(*m_pContext), "taken は二重定義です");
    m_pContext->ClearException();
    // The refused function must leave the integer in place with its value.
    EXPECT_EQ(m_pClass->GetMemberInteger(m_pContext, u"taken", 0), 1);
}

// --------------------------------------------------------------- calls

TEST_F(NativeBindingTest, NativesAreCalledWithTheirArguments) {
    ASSERT_NE(
        m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"add", u"int",
                                             u"int a, int b = 10", nullptr, AddNative, nullptr),
        nullptr);
    ASSERT_NE(m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"fail", nullptr, u"",
                                                   nullptr, FailingNative, nullptr),
              nullptr);
    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    // Bound.add(4) matches the overload through the default of b, yet the native sees one
    // argument: 4 plus the fallback 0 gives 4, not 14.
    const Case kCases[] = {
        {u"Bound.add(2, 3)", "5"},
        // A native receives only the arguments given; the default
        // belongs to overload selection.
        {u"Bound.add(4)", "4"},
        {u"Bound.add(0x100000001, 1)", "2"},  // the low 32 bits
        {u"Bound.fail()", "error: failed"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << Utf8(c.pwszText);
    }
}

TEST_F(NativeBindingTest, NativeMayRemoveItsOwnFunction) {
    ASSERT_NE(m_pClass->DefineNativeStaticFunction(m_pContext, &m_log, u"drop", u"int", u"",
                                                   nullptr, DropSelf, nullptr),
              nullptr);
    // The class holds the only reference; the caller borrows it.
    ODObject* pFunction = m_pClass->GetMember(m_pContext, u"drop");
    ASSERT_NE(pFunction, nullptr);
    EXPECT_EQ(pFunction->GetRefCount(), 2);
    // Giving that reference back leaves the class as sole owner, so the removal inside DropSelf
    // would destroy the function if CallFunction did not hold on to it during the call.
    m_pContext->ReleaseObject(pFunction);
    Held result(*m_pContext, m_pContext->CallFunction(pFunction, nullptr, nullptr, 0, 0, nullptr));
    EXPECT_EQ(Text(result.Get()), "7");
    // The result 7 alone does not prove the removal, so the member is looked up again and must be
    // gone.
    Held gone(*m_pContext, m_pClass->GetMember(m_pContext, u"drop"));
    EXPECT_EQ(gone.Get(), nullptr);
}

TEST_F(NativeBindingTest, ConstMethodsThroughConstReferences) {
    // The last argument 0x20 marks the method as const. "put" is the same native without that
    // flag, so any difference between the two comes from the flag.
    ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"get", u"int", u"", nullptr,
                                           OtherNative, nullptr, 0x20),
              nullptr);
    ASSERT_NE(m_pClass->DefineNativeMethod(m_pContext, &m_log, u"put", u"int", u"", nullptr,
                                           OtherNative, nullptr, 0),
              nullptr);
    Held object(*m_pContext, m_pClass->NewInstance(m_pContext, nullptr));
    // The new reference object takes over one count of its target, while the holder above keeps
    // its own.
    ODObject::AddRef(object.Get());
    Held constant(*m_pContext, m_pContext->NewReference(object.Get()));
    // Constness is set on the reference and not on the object, which is why the same object
    // accepts "put" when it is passed directly.
    constant->m_attributes = ODObject::attrConst;
    struct Case {
        ODObject* pThis;
        const char16_t* pwszName;
        const char* pszExpected;
    };
    const Case kCases[] = {
        {constant.Get(), u"get", "-1"},
        {constant.Get(), u"put", "error: const ポインタから非 const な関数を呼び出しています"},
        {object.Get(), u"get", "-1"},
        {object.Get(), u"put", "-1"},
    };
    for (const Case& c : kCases) {
        Held result(*m_pContext, m_pContext->CallClassMethod(c.pThis, m_pClass, c.pwszName, nullptr,
                                                             0, 1, nullptr));
        std::string got = Text(result.Get());
        // An exception replaces the text taken from the result, and is cleared so that the
        // following cases start without one.
        if (m_pContext->GetException() != nullptr) {
            got = "error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
        }
        EXPECT_EQ(got, c.pszExpected) << Utf8(c.pwszName);
    }
}

TEST_F(NativeBindingTest, BuiltinNativesFromScriptExpressions) {
    Held array(*m_pContext, m_pContext->NewArray(kODArrayDefaultMaxLength, nullptr));
    // The values also give the positions: 3, 4 and 5 go to the indexes 0, 1 and 2.
    for (int64_t n : {3, 4, 5}) {
        m_pContext->ReleaseObject(
            array->SetElementAt(m_pContext, n - 3, m_pContext->NewInteger(n, ODInteger::widthS64)));
    }
    // The script's global "arr" takes one reference and the holder keeps another, so both refer to
    // the same array.
    ODObject::AddRef(array.Get());
    m_pContext->ReleaseObject(m_machine.DefineMember(m_pContext, u"arr", array.Get()));
    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    // The array cases depend on their order: [3, 4, 5] has length 3, push(6) returns the new
    // length 4, pop() takes the 6 off again, and shift() removes the 3, leaving two elements. The
    // bit conversions use the IEEE 754 layout, where 1065353216 is 0x3F800000, the float 1.0.
    const Case kCases[] = {
        {u"Number.floatToIntBits(1.0)", "1065353216"},
        {u"Number.doubleToLongBits(1.0)", "4607182418800017408"},
        {u"Number.longBitsToDouble(4607182418800017408)", "1."},
        {u"Number.intBitsToFloat(1065353216)", "1."},
        {u"Integer.intBitsToFloat(0x40400000)", "3."},
        {u"Integer.longBitsToDouble(0)", "0."},
        {u"arr.length()", "3"},
        {u"arr.indexOf(4)", "1"},
        {u"arr.push(6)", "4"},
        {u"arr.pop()", "6"},
        {u"arr.shift()", "3"},
        {u"arr.length()", "2"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << Utf8(c.pwszText);
    }
}

// ------------------------------------------------------- member shortcuts

TEST_F(NativeBindingTest, DefineShortcutsSetAttributesAndRefuseDuplicates) {
    ODClass* pClass = m_pClass;
    // The parameter order differs between the shortcuts: the integer and string forms take the
    // value before the attributes, the number form takes the attributes first.
    EXPECT_EQ(pClass->DefineMemberInteger(m_pContext, u"kInt", 7, ODObject::attrConst), 0);
    EXPECT_EQ(pClass->DefineMemberNumber(m_pContext, u"kNum", ODObject::attrConst, 2.5), 0);
    EXPECT_EQ(pClass->DefineMemberString(m_pContext, u"kStr", u"text", ODObject::attrConst), 0);
    // A second definition keeps the first value and leaves nothing pending.
    EXPECT_EQ(pClass->DefineMemberInteger(m_pContext, u"kInt", 8, 0), 1);
    // The name alone decides, so a value of another type is refused as well.
    EXPECT_EQ(pClass->DefineMemberNumber(m_pContext, u"kInt", 0, 1.0), 1);
    EXPECT_EQ(pClass->DefineMemberString(m_pContext, u"kInt", u"x", 0), 1);
    EXPECT_EQ(m_pContext->GetException(), nullptr);

    struct Case {
        const char16_t* pwszName;
        const char* pszType;
        const char* pszText;
    };
    const Case kCases[] = {
        {u"kInt", "Integer", "7"},
        {u"kNum", "Number", "2.5"},
        {u"kStr", "String", "text"},  // a pointer answers for its target
    };
    for (const Case& c : kCases) {
        Held member(*m_pContext, pClass->GetMember(m_pContext, c.pwszName));
        ASSERT_NE(member.Get(), nullptr);
        EXPECT_EQ(Utf8(member->GetTypeName()), c.pszType) << Utf8(c.pwszName);
        EXPECT_EQ(Text(member.Get()), c.pszText);
        // The attributes given at definition must arrive on the member, and also survive the
        // refused definitions that passed 0.
        EXPECT_EQ(member->m_attributes, ODObject::attrConst);
    }
    Held pointer(*m_pContext, pClass->GetMember(m_pContext, u"kStr"));
    // A string member is stored as a pointer to a string object, although its type name and class
    // answer as String. Code that needs the string object itself has to dereference it first.
    EXPECT_NE(vslDynamicCast<ODPointer>(pointer.Get()), nullptr);
    EXPECT_EQ(pointer->GetClass(), m_pContext->GetBuiltinClass(ODContext::classString));
    EXPECT_NE(pointer->Dereference(), nullptr);
    // Script expressions see the same members: 7 + 2.5 gives 9.5, so the integer is widened and
    // the sum is not cut back.
    EXPECT_EQ(Evaluate(u"Bound.kInt + Bound.kNum"), "9.5");
}

TEST_F(NativeBindingTest, GetAndSetShortcutsOnAGenericObject) {
    Held object(*m_pContext,
                new ODGenericObject(m_pContext->GetBuiltinClass(ODContext::classObject)));
    ODObject* o = object.Get();
    m_pContext->ReleaseObject(
        o->DefineMember(m_pContext, u"s", m_pContext->NewString(SString(u"12"))));
    m_pContext->ReleaseObject(o->DefineMember(m_pContext, u"n", m_pContext->NewNumber(1.0)));
    m_pContext->ReleaseObject(
        o->DefineMember(m_pContext, u"p", m_pContext->NewPointer(nullptr, nullptr)));
    m_pContext->ReleaseObject(
        o->DefineMember(m_pContext, u"t", m_pContext->NewString(SString(u"old"))));

    // The string "12" is converted to a number on reading, whereas a missing member or a null
    // target gives the caller's fallback.
    EXPECT_EQ(o->GetMemberInteger(m_pContext, u"s", -1), 12);
    EXPECT_EQ(o->GetMemberInteger(m_pContext, u"missing", -1), -1);
    EXPECT_EQ(o->GetMemberInteger(m_pContext, u"p", -1), -1);  // a null target
    EXPECT_EQ(Utf8(o->GetMemberString(m_pContext, u"s", u"d")), "12");
    EXPECT_EQ(Utf8(o->GetMemberString(m_pContext, u"missing", u"d")), "d");
    // With no fallback text, the null pointer reads as an empty string.
    EXPECT_EQ(Utf8(o->GetMemberString(m_pContext, u"p", nullptr)), "");

    struct Case {
        std::function<int32_t()> set;
        const char16_t* pwszName;
        const char* pszText;  // the member afterwards, or null when absent
    };
    ODContext* c = m_pContext;
    // The calls are stored as functions and run one by one in the loop below, so the second case
    // overwrites the 4.5 left in "n" by the first.
    const Case kCases[] = {
        {[&] { return o->SetMemberNumber(c, u"n", 4.5); }, u"n", "4.5"},
        {[&] { return o->SetMemberInteger(c, u"n", 3); }, u"n", "3"},
        {[&] { return o->SetMemberString(c, u"t", u"new"); }, u"t", "new"},
        {[&] { return o->SetMemberNumber(c, u"absent", 1.0); }, u"absent", nullptr},
        {[&] { return o->SetMemberInteger(c, u"absent", 1); }, u"absent", nullptr},
        {[&] { return o->SetMemberString(c, u"absent", u"x"); }, u"absent", nullptr},
    };
    for (const Case& k : kCases) {
        // The setters return 0 when the member exists and 1 when it does not, and the lookup below
        // shows that they do not create a missing one.
        EXPECT_EQ(k.set(), k.pszText != nullptr ? 0 : 1) << Utf8(k.pwszName);
        EXPECT_EQ(m_pContext->GetException(), nullptr);
        Held member(*m_pContext, o->GetMember(m_pContext, k.pwszName));
        EXPECT_EQ(member.Get() != nullptr ? Text(member.Get()) : "(absent)",
                  k.pszText != nullptr ? k.pszText : "(absent)");
    }
    // A pending exception is discarded too, and the step counts as failed.
    m_pContext->ThrowError(u"earlier");
    // The value is stored all the same, as the read of 9 below shows, so a result of 1 does not
    // prove that the member is unchanged.
    EXPECT_EQ(o->SetMemberInteger(m_pContext, u"n", 9), 1);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    EXPECT_EQ(o->GetMemberInteger(m_pContext, u"n", 0), 9);
}

TEST_F(NativeBindingTest, ElementShortcutsOnAnArray) {
    Held array(*m_pContext, m_pContext->NewArray(kODArrayDefaultMaxLength, nullptr));
    ODObject* a = array.Get();
    // Elements keep the full 64 bits on the way in and out, unlike the integers that natives read
    // from their argument list.
    EXPECT_EQ(a->SetElementInteger(m_pContext, 0, 0x100000002LL), 0);
    EXPECT_EQ(a->SetElementNumber(m_pContext, 1, 1.5), 0);
    // Beyond the storage the array raises; the shortcut discards it.
    EXPECT_EQ(a->SetElementString(m_pContext, kODMaxArrayStorage, u"bad"), 1);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    EXPECT_EQ(a->GetElementInteger(m_pContext, 0), 0x100000002LL);
    EXPECT_EQ(a->GetElementInteger(m_pContext, 1), 2);  // 1.5 rounded
    // Index 5 lies past the two elements stored, and reads as 0 without raising.
    EXPECT_EQ(a->GetElementInteger(m_pContext, 5), 0);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    // The string replaces the number at index 1 and is converted on reading, so the element's type
    // may change with each store.
    EXPECT_EQ(a->SetElementString(m_pContext, 1, u"7"), 0);
    EXPECT_EQ(a->GetElementInteger(m_pContext, 1), 7);
}

TEST_F(NativeBindingTest, PrototypeObjectHoldsInstanceMembers) {
    // What a bound class's DefineMembers does for its instance members.
    auto* pPrototype = new ODGenericObject(m_pClass);
    pPrototype->m_idType = 14;
    // The class owns its prototype object, so the old one is released before the pointer is
    // overwritten. The new object's first reference passes to the class, which leaves pPrototype
    // as a borrowed pointer.
    ODObject::Release(m_pClass->m_pPrototype);
    m_pClass->m_pPrototype = pPrototype;
    EXPECT_EQ(pPrototype->DefineMemberInteger(m_pContext, u"nFlags", 0, 0), 0);
    EXPECT_EQ(pPrototype->DefineMemberString(m_pContext, u"strComposition", u"", 0), 0);
    // The members have to be on the prototype before the instance is made.
    Held instance(*m_pContext, m_pClass->NewInstance(m_pContext, nullptr));
    ASSERT_NE(instance.Get(), nullptr);
    EXPECT_EQ(instance->GetMemberInteger(m_pContext, u"nFlags", -1), 0);
    // An empty string that exists is returned as it is; "d" would mean that the instance lacks the
    // member.
    EXPECT_EQ(Utf8(instance->GetMemberString(m_pContext, u"strComposition", u"d")), "");
    EXPECT_EQ(instance->SetMemberInteger(m_pContext, u"nFlags", 3), 0);
    // Writing 3 through the instance must leave the prototype at 0, or the change would reach the
    // starting value of other instances.
    EXPECT_EQ(pPrototype->GetMemberInteger(m_pContext, u"nFlags", -1), 0);
}

}  // namespace
