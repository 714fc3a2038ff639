// The root classes' native methods: what Object, HashMap, HashMap<T> and
// Class register and in which order, and what each does when scripts call
// it; "var" and "Exception" construction; named exception classes caught by
// their class; synchronized blocks, wait and notify between two host threads
// that run script text in their own contexts; and a synchronized method
// that recurses on its own object.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/od_exception.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// A machine whose main context has one frame of local variables: out (a
// String the statements append to) and o (an instance of Object).
class CoreClassesTest : public ScriptTest::LocalFrameTest {
protected:
    // DefineVariable takes over the reference it is given, so neither new object is released here.
    // Both variables sit in the frame outside the blocks that Run executes, so they outlive each
    // case; o in particular is the same instance throughout one test.
    CoreClassesTest() {
        ODContext& c = *m_pContext;
        c.DefineVariable(u"out", c.NewString(SSystem::SString(u"")));
        c.DefineVariable(u"o", new ODGenericObject(c.GetBuiltinClass(ODContext::classObject)));
    }
    // Runs the statements in the context and gives out's text, then
    // "|error: " and the pending message (cleared).
    std::string RunIn(ODContext& c, ODScript* pScript) {
        // The reset script runs first in the same context, because out outlives the call and would
        // otherwise still hold the previous text. m_pReset must therefore be parsed before RunIn
        // is called.
        ODCodeStream reset(m_pReset);
        c.ExecuteStatements(reset, nullptr);
        ODCodeStream stream(pScript);
        c.ExecuteStatements(stream, nullptr);
        // The text is taken before the exception is looked at, so whatever the statements appended
        // before raising stays in the result, ahead of the error part.
        Held out(c, c.LookupName(u"out"));
        std::string result = Text(out.Get());
        if (c.GetException() != nullptr) {
            result += "|error: " + PendingMessage(c);
            c.ClearException();
        }
        // Drops whatever flow state the statements left in the context, so that the next script
        // run on it starts from the neutral one.
        c.m_control = ODContext::controlNone;
        return result;
    }
    // Runs the text as a block, so that its declarations end with it.
    std::string Run(const char16_t* pwszText) {
        if (m_pReset == nullptr) {
            m_pReset = Parse(u"out = \"\";");
        }
        // Many cases declare the same name, such as m in HashMapMethods. The braces give each one
        // its own scope, while out and o are still found in the frame around it.
        std::u16string block = u"if (1) { ";
        block += pwszText;
        block += u" }";
        return RunIn(*m_pContext, Parse(block.c_str()));
    }

    // The method of a built-in class, counted.
    ODObject* Method(int32_t nClass, const char16_t* pwszName) {
        // Find hands over a reference, which is why the tests put the result straight into a Held.
        return m_pContext->GetBuiltinClass(nClass)->m_methods.Find(pwszName);
    }

    // Script that empties out, shared by all runs of one test. Run parses it on first use; tests
    // that call RunIn directly set it themselves, and the threaded ones do so before a second
    // thread exists, so the threads only read the pointer.
    ODScript* m_pReset = nullptr;
};

// One script and what RunIn must give for it: the text left in out, followed by "|error: " and the
// message if the statements raised.
struct Case {
    const char16_t* pwszText;
    const char* pszExpected;
};

// A macro rather than a function, so that a failure is reported at the line of the test using it.
// EXPECT_EQ lets the remaining cases run, and the script text is printed because every case shares
// that line.
#define EXPECT_CASES(cases)                                            \
    for (const Case& c : cases) {                                      \
        EXPECT_EQ(Run(c.pwszText), c.pszExpected) << Utf8(c.pwszText); \
    }

// One registered overload: method name, return class (empty: none),
// argument names and classes, and whether it is const.
struct Declared {
    // The pointers own nothing. In the expected tables they point at literals, in the result of
    // Registered at strings in the caller's storage, which has to live as long as the result is
    // read.
    const char* pszName;
    const char* pszReturn;
    const char* pszArguments;
    bool bConst;
};

// Joins "class name" pairs with ", ", so wait with a timeout gives "long timeout" and a function
// without arguments gives an empty string. An argument whose class is null is written with "?" in
// place of the class.
std::string DescribeArguments(const ODFunctionPrototype* p) {
    std::string text;
    for (uint32_t i = 0; i < p->GetArgumentCount(); ++i) {
        ODClass* pClass = p->m_argClasses.GetAt(i);
        text += (i != 0 ? ", " : "") + (pClass != nullptr ? Utf8(pClass->GetFullName()) : "?") +
                " " + Utf8(*p->m_argNames.GetAt(i));
    }
    return text;
}

// The class's own method table, overload by overload, in table order.
std::vector<Declared> Registered(ODClass* pClass, std::vector<std::string>& storage) {
    std::vector<Declared> result;
    // The result keeps c_str() pointers into these strings. If the vector grew, the strings would
    // move and short ones would take their characters with them, leaving the pointers dangling.
    // Three strings go in per overload, so 256 has room for 85 overloads.
    storage.reserve(256);
    for (uint32_t i = 0; i < pClass->m_methods.GetCount(); ++i) {
        const ODMember* pMember = pClass->m_methods.GetAt(i);
        auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember->m_pValue);
        if (pFunction == nullptr) {
            continue;
        }
        for (uint32_t j = 0; j < pFunction->GetPrototypeCount(); ++j) {
            const ODFunctionPrototype* p = pFunction->GetPrototype(j);
            if (p->m_pClass != pClass) {
                continue;  // inherited
            }
            storage.push_back(Utf8(pMember->m_strName));
            const char* pszName = storage.back().c_str();
            // A null return class becomes an empty string, which is how the expected tables write
            // a method that returns nothing.
            storage.push_back(p->m_pReturnClass != nullptr ? Utf8(p->m_pReturnClass->GetFullName())
                                                           : std::string());
            const char* pszReturn = storage.back().c_str();
            storage.push_back(DescribeArguments(p));
            result.push_back({pszName, pszReturn, storage.back().c_str(),
                              (p->m_flags & ODFunctionPrototype::flagConst) != 0});
            EXPECT_NE(p->m_pfnNative, nullptr) << pszName;
        }
    }
    return result;
}

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this helper, so
// the calling test still goes on to its next class.
void ExpectRegistered(ODClass* pClass, const std::vector<Declared>& expectedInOrder) {
    ASSERT_NE(pClass, nullptr);
    SCOPED_TRACE(Utf8(pClass->GetFullName()));
    std::vector<std::string> storage;
    std::vector<Declared> actual = Registered(pClass, storage);
    // The method table is kept in name order; overloads keep the order in
    // which they were defined.
    std::vector<Declared> expected = expectedInOrder;
    auto byName = [](const Declared& a, const Declared& b) {
        return std::string(a.pszName) < std::string(b.pszName);
    };
    // Both lists go through the same sort, so the order across different names is not compared.
    // The stable sort keeps equal names as they came, so the order of overloads is: wait() has to
    // precede wait(long timeout).
    std::stable_sort(expected.begin(), expected.end(), byName);
    std::stable_sort(actual.begin(), actual.end(), byName);
    // Has to stop here on a mismatch, since the loop below indexes both vectors by one counter.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_STREQ(actual[i].pszName, expected[i].pszName) << i;
        EXPECT_STREQ(actual[i].pszReturn, expected[i].pszReturn) << expected[i].pszName;
        EXPECT_STREQ(actual[i].pszArguments, expected[i].pszArguments) << expected[i].pszName;
        EXPECT_EQ(actual[i].bConst, expected[i].bConst) << expected[i].pszName;
    }
}

TEST_F(CoreClassesTest, NativesAreRegisteredInOrderWithTheirDeclarations) {
    ODContext& c = *m_pContext;
    ExpectRegistered(c.GetBuiltinClass(ODContext::classObject),
                     {{"finalize", "", "", false},
                      {"equals", "boolean", "Object obj", true},
                      {"toString", "String", "", true},
                      {"getClass", "Class", "", true},
                      {"notify", "", "", false},
                      {"notifyAll", "", "", false},
                      {"wait", "", "", false},
                      {"wait", "", "long timeout", false}});
    ExpectRegistered(c.GetBuiltinClass(ODContext::classHashMap),
                     {{"<init>", "", "Class cls", false},
                      {"keyAt", "String", "int index", true},
                      {"keys", "String[]", "", true},
                      {"size", "int", "", true},
                      {"clear", "", "", false},
                      {"remove", "Object", "String key", false}});
    ExpectRegistered(c.GetBuiltinClass(ODContext::classClass), {{"getName", "String", "", false}});
    // A typed map has its own remove returning the value class, so HashMap<String> gives String
    // where the plain map gives Object. Its constructor takes no Class argument, as the type
    // already names it. Methods such as size belong to HashMap and are left out by Registered.
    ODClass* pTyped = m_machine.GetHashMapClass(c.GetBuiltinClass(ODContext::classString));
    ExpectRegistered(pTyped,
                     {{"<init>", "", "", false}, {"remove", "String", "String key", false}});
    // The constructor and finalizer slots follow the names.
    EXPECT_NE(c.GetBuiltinClass(ODContext::classHashMap)->m_pConstructor, nullptr);
    EXPECT_NE(c.GetBuiltinClass(ODContext::classObject)->m_pFinalizer, nullptr);
}

TEST_F(CoreClassesTest, ObjectMethodsFromScripts) {
    // equals compares identity, so two separate Objects differ. In the last case y starts as a
    // second reference to o; the first of three assignments drops it, and o must survive that and
    // still differ from the third new Object.
    static constexpr Case kCases[] = {
        {u"out += o.equals(o);", "true"},
        {u"out += o.equals(null);", "false"},
        {u"out += o.equals(new Object());", "false"},
        {u"out += o.getClass().getName();", "Object"},
        {u"out += {a: 1}.getClass().getName();", "HashMap"},
        {u"out += o.finalize() == null;", "true"},
        {u"Object y = o; for (int i = 0; i < 3; i++) y = new Object(); out += y.equals(o);",
         "false"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(CoreClassesTest, ObjectMethodsWithoutThis) {
    ODContext& c = *m_pContext;
    Held equals(c, Method(ODContext::classObject, u"equals"));
    Held toString(c, Method(ODContext::classObject, u"toString"));
    Held nullPointer(c, c.NewPointer(nullptr, nullptr));
    Held five(c, c.NewInteger(5, ODInteger::widthS64));
    struct EqualsCase {
        ODObject* pArgument;
        const char* pszExpected;
    };
    // Without a this, equals is true for a null argument and also for a pointer object that points
    // at nothing; the integer 5 is a value and gives false.
    const EqualsCase kCases[] = {
        {nullptr, "true"}, {nullPointer.Get(), "true"}, {five.Get(), "false"}};
    for (const EqualsCase& e : kCases) {
        ODObject* args[1] = {e.pArgument};
        Held result(c, c.CallFunction(equals.Get(), nullptr, args, 1, 0, nullptr));
        EXPECT_EQ(Text(result.Get()), e.pszExpected);
    }
    Held text(c, c.CallFunction(toString.Get(), nullptr, nullptr, 0, 0, nullptr));
    EXPECT_EQ(Text(text.Get()), "null");
    EXPECT_EQ(c.GetException(), nullptr);
}

// Kept in a global because CountFinalize is a plain function that cannot see the fixture. The test
// sets it to zero just before the instance is made.
int g_nFinalized = 0;
ODObject* CountFinalize(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    ++g_nFinalized;
    return nullptr;
}

// The root finalizer does nothing; a class that defines its own has it
// called when an instance goes.
TEST_F(CoreClassesTest, OwnFinalizerReplacesTheRootOne) {
    ODContext& c = *m_pContext;
    Held finalize(c, Method(ODContext::classObject, u"finalize"));
    // The root finalizer is recognised as an empty native, while the one defined below is not.
    // Finalizing can tell the two apart without calling either.
    EXPECT_TRUE(odIsEmptyNativeMethod(finalize.Get()));
    auto* pClass = new ODClass(c.GetBuiltinClass(ODContext::classClass), u"Finalized");
    pClass->Initialize(&c);
    SSystem::SParserErrorTracer tracer;
    ASSERT_NE(pClass->DefineNativeMethod(&c, &tracer, u"finalize", nullptr, u"", nullptr,
                                         CountFinalize, nullptr, 0),
              nullptr);
    Held own(c, pClass->m_methods.Find(u"finalize"));
    EXPECT_FALSE(odIsEmptyNativeMethod(own.Get()));
    g_nFinalized = 0;
    // The reference from NewInstance is the only one, so releasing it ends the instance at once
    // and the count can be read on the next line.
    c.ReleaseObject(pClass->NewInstance(&c, nullptr));
    EXPECT_EQ(g_nFinalized, 1);
    c.ReleaseObject(new ODGenericObject(c.GetBuiltinClass(ODContext::classObject)));
    EXPECT_EQ(g_nFinalized, 1);
    // The class was made here with new, so the test also takes it down: first the references it
    // holds, then its own count.
    pClass->BreakReferences();
    ODObject::Release(pClass);
}

// An object whose text cannot be made.
class Mute : public ODGenericObject {
public:
    using ODGenericObject::ODGenericObject;
    // False is the failure signal, and the string is left as it was. toString must look at the
    // result instead of returning that string.
    bool ToString(SSystem::SString&) override { return false; }
};

TEST_F(CoreClassesTest, ToStringThatFailsRaises) {
    ODContext& c = *m_pContext;
    Held toString(c, Method(ODContext::classObject, u"toString"));
    Held mute(c, new Mute(c.GetBuiltinClass(ODContext::classObject)));
    Held result(c, c.CallFunction(toString.Get(), mute.Get(), nullptr, 0, 0, nullptr));
    EXPECT_EQ(result.Get(), nullptr);
    EXPECT_EQ(PendingMessage(c), "Object を文字列へ変換できません");
    c.ClearException();
    // The native is not limited to instances of Object: given an integer as this, it returns the
    // number's text. The exception from the previous call has to be cleared before this one.
    Held seven(c, c.NewInteger(7, ODInteger::widthS64));
    Held plain(c, c.CallFunction(toString.Get(), seven.Get(), nullptr, 0, 0, nullptr));
    EXPECT_EQ(Text(plain.Get()), "7");
}

// The scripts write b before a to show that the order is not that of insertion. keyAt past the end
// adds no text, so "ab|" and "|" meet as "ab||". In "21[\"b\"]" the 2 is the removed value, the 1
// the new size and the rest the remaining keys. Removing an absent key gives null and leaves the
// size alone.
TEST_F(CoreClassesTest, HashMapMethods) {
    // Member names are kept in the table's (name) order.
    static constexpr Case kCases[] = {
        {u"HashMap m = {b: 1, a: 2}; out += m.size();", "2"},
        {u"HashMap m = {b: 1, a: 2}; out += m.keys();", "[\"a\",\"b\"]"},
        {u"HashMap m = {b: 1, a: 2}; out += m.keys().length();", "2"},
        {u"HashMap m = {b: 1, a: 2}; out += m.keyAt(0) + m.keyAt(1) + \"|\" + m.keyAt(5) + \"|\";",
         "ab||"},
        {u"HashMap m = {b: 1, a: 2}; out += m.remove(\"a\"); out += m.size(); out += m.keys();",
         "21[\"b\"]"},
        {u"HashMap m = {b: 1}; out += m.remove(\"zz\") == null; out += m.size();", "true1"},
        {u"HashMap m = {b: 1, a: 2}; m.clear(); out += m.size();", "0"},
        {u"HashMap m = {b: 1}; out += m.keys().getClass().getName();", "String[]"},
        {u"HashMap m = {}; out += m.keys().length() + m.keyAt(0) + m.size();", "00"},
        {u"HashMap m = new HashMap(); m.x = 3; out += m.size() + m.keyAt(0);", "1x"},
        {u"HashMap<int> t = new HashMap<int>(); t.a = 4; out += t.remove(\"a\"); out += t.size();",
         "40"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(CoreClassesTest, MapConstructorsSetTheValueClass) {
    ODContext& c = *m_pContext;
    // RunIn is called directly, without the block Run adds, because m and t must still be in the
    // frame when they are looked up afterwards. That also means m_pReset has to be set by hand.
    m_pReset = Parse(u"out = \"\";");
    ODScript* pScript =
        Parse(u"HashMap m = new HashMap(Integer); HashMap<String> t = new HashMap<String>();");
    ASSERT_EQ(RunIn(c, pScript), "");
    Held m(c, c.LookupName(u"m"));
    Held t(c, c.LookupName(u"t"));
    // LookupName may give a reference to the variable rather than its value, so the map itself is
    // reached through Dereference. The null test comes first because a name that was not found has
    // nothing to call it on.
    auto* pMap = vslDynamicCast<ODDynamicObject>(m.Get() != nullptr ? m->Dereference() : nullptr);
    auto* pTyped = vslDynamicCast<ODDynamicObject>(t.Get() != nullptr ? t->Dereference() : nullptr);
    ASSERT_NE(pMap, nullptr);
    ASSERT_NE(pTyped, nullptr);
    EXPECT_EQ(pMap->m_pValueClass, c.GetBuiltinClass(ODContext::classInteger));
    EXPECT_EQ(pTyped->m_pValueClass, c.GetBuiltinClass(ODContext::classString));
}

TEST_F(CoreClassesTest, RemoveAndGetNameCheckTheirThis) {
    ODContext& c = *m_pContext;
    Held remove(c, Method(ODContext::classHashMap, u"remove"));
    Held getName(c, Method(ODContext::classClass, u"getName"));
    Held five(c, c.NewInteger(5, ODInteger::widthS64));
    Held key(c, c.NewString(SSystem::SString(u"a")));
    ODObject* args[1] = {key.Get()};
    struct ThisCase {
        ODObject* pFunction;
        ODObject* pThis;
        const char* pszError;
    };
    const ThisCase kCases[] = {
        {remove.Get(), five.Get(), "HashMap.remove 関数の this が HashMap ではありません"},
        {remove.Get(), nullptr, "HashMap.remove 関数の this が HashMap ではありません"},
        {getName.Get(), five.Get(), "Class.getName 関数の this が Class ではありません"},
        {getName.Get(), nullptr, "Class.getName 関数の this が Class ではありません"},
    };
    for (const ThisCase& t : kCases) {
        // The argument array is shared by both functions; getName takes no arguments, so a count
        // of zero keeps it from being read.
        const int32_t nArgs = t.pFunction == remove.Get() ? 1 : 0;
        Held result(c, c.CallFunction(t.pFunction, t.pThis, args, nArgs, 0, nullptr));
        EXPECT_EQ(result.Get(), nullptr);
        EXPECT_EQ(PendingMessage(c), t.pszError);
        c.ClearException();
    }
    // A class object is itself a valid this for getName, which returns that class's own name.
    Held name(c, c.CallFunction(getName.Get(), c.GetBuiltinClass(ODContext::classInteger), nullptr,
                                0, 0, nullptr));
    EXPECT_EQ(Text(name.Get()), "Integer");
    EXPECT_EQ(c.GetException(), nullptr);
}

TEST_F(CoreClassesTest, VarAcceptsEveryValue) {
    // In the fourth case one variable holds a number, a string, null and an object in turn: "t",
    // then "true" for the null test and "true" for the comparison with o.
    static constexpr Case kCases[] = {
        {u"var v = 5; out += v;", "5"},
        {u"var v = \"s\"; out += v;", "s"},
        {u"var v = null; out += v == null;", "true"},
        {u"var v = 5; v = \"t\"; out += v; v = null; out += v == null; v = o; out += v == o;",
         "ttruetrue"},
        {u"var v; out += v == null;", "true"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(CoreClassesTest, ExceptionConstruction) {
    ODContext& c = *m_pContext;
    ODClass* pException = c.GetBuiltinClass(ODContext::classException);
    Held plain(c, pException->NewInstance(&c, nullptr));
    auto* p = vslDynamicCast<ODException>(plain.Get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->GetMessage() == nullptr || p->GetMessage()[0] == 0);
    EXPECT_EQ(p->m_pClass, pException);
    // Where out stays empty the result begins with "|error: ". The constructor's message names the
    // class being made, so IOException does not report itself as Exception. In the first catch
    // case the NullPointerException clause stands first and must be passed over.
    static constexpr Case kCases[] = {
        {u"throw new Exception(\"m\");", "|error: m"},
        {u"new Exception(\"x\", \"y\");", "|error: Exception の構築引数が多すぎます"},
        {u"new IOException(\"x\", \"y\");", "|error: IOException の構築引数が多すぎます"},
        // A named exception class made by new is caught by its class.
        {u"try { throw new IOException(\"io\"); } catch (NullPointerException e) { out += \"n\"; }"
         u" catch (IOException e) { out += \"io:\" + e.getClass().getName(); }",
         "io:IOException"},
        {u"try { throw new IOException(\"io\"); } catch (Exception e) { out += \"base\"; }",
         "base"},
    };
    EXPECT_CASES(kCases);
}

// Two host threads, each with its own context over the same machine, run
// script text on one shared object.
class ScriptThreadsTest : public CoreClassesTest {
protected:
    struct Worker {
        explicit Worker(ODVirtualMachine* pMachine, ODObject* pLock) : context(pMachine, nullptr) {
            context.PushScope(nullptr, context.NewLocalScope(), 0, 1, nullptr);
            context.DefineVariable(u"out", context.NewString(SSystem::SString(u"")));
            // The scope takes over one reference, and both workers define the same object, so each
            // adds its own before handing it in.
            ODObject::AddRef(pLock);
            context.DefineVariable(u"lock", pLock);
        }
        ~Worker() {
            // The body runs before the context member is destroyed, so the scope with its
            // reference to the lock is gone by then.
            context.ClearException();
            context.PopScope();
        }
        ODContext context;
        std::string result;
    };
};

TEST_F(ScriptThreadsTest, WaitAndNotifyBetweenTwoContexts) {
    m_pReset = Parse(u"out = \"\";");
    Held lock(*m_pContext,
              new ODDynamicObject(m_pContext->GetBuiltinClass(ODContext::classHashMap)));
    // ready is set before waiting, both inside the monitor, so whoever sees waiting as 1 also
    // finds the waiter in wait. The loop tests ready again after each wake-up, so only the
    // notifier's write ends it.
    ODScript* pWaiter = Parse(
        u"synchronized (lock) { lock.ready = 0; lock.waiting = 1;"
        u" while (lock.ready == 0) lock.wait(); out += \"woke\" + lock.ready; }");
    // Before the waiter has entered, lock.waiting is not 1; the block then appends nothing and the
    // result stays empty, which tells the loop below to try again.
    ODScript* pNotifier = Parse(
        u"synchronized (lock) { if (lock.waiting == 1) { lock.ready = 7; lock.notify();"
        u" out += \"sent\"; } }");
    // The scripts are all parsed before the second thread starts, so no parsing happens while one
    // is running.
    ODScript* pEmpty = Parse(u"");
    Worker waiter(&m_machine, lock.Get());
    Worker notifier(&m_machine, lock.Get());
    std::thread first([&] { waiter.result = RunIn(waiter.context, pWaiter); });
    // The notifier tries until the waiter is inside wait (the monitor is
    // free again then).
    for (int i = 0; i < 2000 && notifier.result != "sent"; ++i) {
        // The notifier runs on the test's own thread. A pause of a millisecond between tries gives
        // the waiter time to reach wait; 2000 tries bound the loop at two seconds or a little
        // more.
        notifier.result = RunIn(notifier.context, pNotifier);
        if (notifier.result != "sent") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    first.join();
    EXPECT_EQ(notifier.result, "sent");
    EXPECT_EQ(waiter.result, "woke7");
    EXPECT_EQ(RunIn(waiter.context, pEmpty), "");
    // Once both blocks have been left, the object has neither an owner nor a queue of waiters.
    EXPECT_EQ(lock->m_pMonitorOwner, nullptr);
    EXPECT_EQ(lock->m_pMonitorWaiters, nullptr);
}

TEST_F(ScriptThreadsTest, SynchronizedBlocksExcludeEachOther) {
    m_pReset = Parse(u"out = \"\";");
    Held lock(*m_pContext,
              new ODDynamicObject(m_pContext->GetBuiltinClass(ODContext::classHashMap)));
    ODScript* pInit = Parse(u"lock.n = 0;");
    // A read, a short loop inside the block and a write: lost updates
    // would show without exclusion.
    ODScript* pAdd = Parse(
        u"for (int i = 0; i < 200; i++) synchronized (lock) { int v = lock.n;"
        u" for (int j = 0; j < 20; j++) {} lock.n = v + 1; }");
    Worker a(&m_machine, lock.Get());
    Worker b(&m_machine, lock.Get());
    ASSERT_EQ(RunIn(a.context, pInit), "");
    std::thread ta([&] { a.result = RunIn(a.context, pAdd); });
    std::thread tb([&] { b.result = RunIn(b.context, pAdd); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.result, "");
    EXPECT_EQ(b.result, "");
    // Two threads times 200 rounds make 400. Had both read the same n even once, one increment
    // would be missing. The monitor is taken anew in each round, so the threads can alternate.
    Held n(*m_pContext, lock->GetMember(m_pContext, u"n"));
    EXPECT_EQ(Text(n.Get()), "400");
}

TEST_F(CoreClassesTest, SynchronizedMethodRecursingOnItsObjectDoesNotBlock) {
    // depth(5) enters the monitor six times and adds 1 on five of them. After the inner block
    // ends, the outer one still owns h. The final h.notify() runs without the monitor and raises
    // nothing, whereas wait without it raises. A wait with a timeout returns by itself when nobody
    // notifies, so "timed" is appended.
    static constexpr Case kCases[] = {
        {u"class Counter { synchronized int depth(int n) { if (n == 0) return 0;"
         u" return 1 + depth(n - 1); } }"
         u" Counter k = new Counter(); out += k.depth(5);",
         "5"},
        {u"HashMap h = {}; synchronized (h) { synchronized (h) { out += \"in\"; } h.notifyAll(); }"
         u" h.notify(); out += \"!\";",
         "in!"},
        {u"HashMap h = {}; h.wait();", "|error: オブジェクトモニタを所有していません"},
        {u"HashMap h = {}; synchronized (h) { h.wait(-1); }", "|error: タイムアウト時間が負数です"},
        {u"HashMap h = {}; synchronized (h) { h.wait(5); out += \"timed\"; }", "timed"},
    };
    EXPECT_CASES(kCases);
}

}  // namespace
