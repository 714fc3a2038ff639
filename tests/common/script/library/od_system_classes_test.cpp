// "System", "Console" and "Math" of the machine's system group: constants,
// time, trace, eval, language, the shell switch, console output and input,
// the math functions and the XML round trip.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/environment/s_shell_dialogs.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_array_buffer.h"
#include "common/script/library/od_system_classes.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"
#include "common/script/script_test_support.h"
#include "support/scoped_environment.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SString;

namespace {

// A machine initialised with the system group (flag 0x01); the group
// procedure that was installed before is put back afterwards.
class SystemClassesTest : public ::testing::Test {
protected:
    // Registration runs in the member initialiser, before the body calls Initialize with the flag
    // of the same group. It returns the group procedure it replaced, which the destructor needs.
    SystemClassesTest() : m_pfnOld(odRegisterSystemClasses()) {
        m_machine.Initialize(ODVirtualMachine::groupFlagSystem);
        m_pContext = m_machine.GetMainContext();
        // This scope is paired with PopScope in the destructor. Variables made by Define stay
        // readable in later Evaluate calls of the same test, which the tests with r, h and q rely
        // on.
        m_pContext->PushScope(nullptr, m_pContext->NewLocalScope(), 0, 1, nullptr);
    }
    // The body runs before the members are destroyed, so m_pContext, which belongs to m_machine,
    // can still be used here.
    ~SystemClassesTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
        ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, m_pfnOld);
    }

    // The value's text, or "error: " and the pending message (cleared).
    std::string Evaluate(const char16_t* pwszText) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        // The sink is passed to take parser errors, but its content is not looked at. A broken
        // text shows itself through the evaluation alone.
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        // The result is held before the exception check, so the early return in the error path
        // gives up its reference as well.
        Held value(*m_pContext, m_pContext->Evaluate(stream, 0));
        if (m_pContext->GetException() != nullptr) {
            std::string message = "error: " + PendingMessage(*m_pContext);
            // The message has to be fetched first, because clearing the exception drops it.
            // Clearing lets the next evaluation in the test start without a pending error.
            m_pContext->ClearException();
            return message;
        }
        return Text(value.Get());
    }

    // The expression's value (counted), or null with the error cleared.
    ODObject* Value(const char16_t* pwszText) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        // Not wrapped in Held, since the reference passes to the caller. The callers put the
        // result straight into a Held.
        ODObject* pValue = m_pContext->Evaluate(stream, 0);
        m_pContext->ClearException();
        return pValue;
    }

    // Declares a variable holding the expression's value.
    void Define(const char16_t* pwszName, const char16_t* pwszExpression) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszExpression, &sink);
        ODCodeStream stream(&script);
        // Unlike Value, nothing here clears a pending exception, so the expression is expected to
        // succeed.
        m_pContext->DefineVariable(pwszName, m_pContext->Evaluate(stream, 0));
    }

    // Calls the first overload of a static native of a class directly, so
    // that no prototype check stands between (counted result).
    ODObject* CallStatic(const char16_t* pwszClass, const char16_t* pwszName,
                         std::vector<ODObject*> args) {
        // The class must exist, as the result is used without a check. A member that is not a
        // function is caught below and gives null.
        ODClass* pClass = m_machine.FindClass(pwszClass);
        Held function(*m_pContext, pClass->GetMember(m_pContext, pwszName));
        auto* pFunction = vslDynamicCast<ODFunctionObject>(function.Get());
        if (pFunction == nullptr) {
            return nullptr;
        }
        ODFunctionPrototype* p = pFunction->GetPrototype(0);
        // The null third argument is the place of the this object, which a static function does
        // not have. An empty args vector arrives as a count of 0, so a native can be tried with
        // fewer arguments than its prototype asks for.
        return p->m_pfnNative(m_pContext, p->m_pUserData, nullptr, args.data(),
                              static_cast<int32_t>(args.size()));
    }

    struct Case {
        const char16_t* pwszExpression;
        const char* pszExpected;
    };
    // The cases run in the given order on one machine, so a case may depend on what an earlier one
    // did, as with the shell result and the successive readLine calls. EXPECT_EQ carries on after
    // a failure, and the expression is printed to tell which case it was.
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(Evaluate(c.pwszExpression), c.pszExpected)
                << ScriptTest::Utf8(c.pwszExpression);
        }
    }

    // Declared before m_machine, and members are initialised in declaration order, so the group
    // procedure is already registered when the machine is constructed.
    ODVirtualMachine::PFN_OD_CLASS_GROUP m_pfnOld;
    ODVirtualMachine m_machine;
    ODContext* m_pContext = nullptr;
};

TEST_F(SystemClassesTest, ClassesFollowTheGroupFlag) {
    EXPECT_NE(m_machine.FindClass(u"System"), nullptr);
    EXPECT_NE(m_machine.FindClass(u"Console"), nullptr);
    EXPECT_NE(m_machine.FindClass(u"Math"), nullptr);
    // The system group procedure is still registered at this point. The classes are missing from
    // this machine because its flags do not ask for the group.
    ODVirtualMachine other;
    other.Initialize(ODVirtualMachine::groupFlagExtended);
    EXPECT_EQ(other.FindClass(u"System"), nullptr);
    EXPECT_EQ(other.FindClass(u"Math"), nullptr);
}

TEST_F(SystemClassesTest, Constants) {
    // PI and E are compared inside the script, so the result does not depend on how many digits
    // the text form of a double shows.
    RunCases({
        {u"System.shellOpenSync", "1"},
        {u"System.shellExeSync", "2"},
        {u"System.shellNoConsole", "16"},
        {u"System.shellResultSuccess", "1"},
        {u"System.shellResultExitCode", "2"},
        {u"System.languageSigJapanese", "jp"},
        {u"System.languageSigEnglish", "en"},
        {u"Math.PI == 3.141592653589793", "true"},
        {u"Math.E == 2.718281828459045", "true"},
    });
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with "error: ". The next line shows that the refused assignment left the constant
    // alone.
    EXPECT_EQ(Evaluate(u"System.shellOpenSync = 5").rfind("error: ", 0), 0u);
    EXPECT_EQ(Evaluate(u"System.shellOpenSync"), "1");
}

TEST_F(SystemClassesTest, MathFunctions) {
    // A trailing point in the expected text marks a floating point result: max gives "3." while
    // round gives the integer "2". Halves go to the even neighbour, so 2.5 gives 2, 3.5 gives 4
    // and -2.5 gives -2, while -2.6 is nearer to -3. A text that is no number counts as 0, hence
    // sin("x") is "0.".
    RunCases({

        {u"Math.max(2, 3)", "3."},
        {u"Math.min(2, 3)", "2."},
        {u"Math.round(2.5)", "2"},
        {u"Math.round(3.5)", "4"},
        {u"Math.round(-2.5)", "-2"},
        {u"Math.round(-2.6)", "-3"},
        {u"Math.rint(-2.5)", "-2."},
        {u"Math.rint(0.5)", "0."},
        {u"Math.abs(-0.0)", "0."},
        {u"Math.abs(-3)", "3."},
        {u"Math.sqrt(16)", "4."},
        {u"Math.pow(2, 10)", "1024."},
        {u"Math.floor(-1.5)", "-2."},
        {u"Math.atan2(1, 0) * 2 == Math.PI", "true"},
        {u"Math.log10(1000)", "3."},
        {u"Math.log(1)", "0."},
        {u"Math.cos(0)", "1."},
        {u"Math.sin(\"x\")", "0."},
    });
    // A missing argument counts as 0 (the natives called directly: the
    // prototypes make scripts pass both).
    Held one(*m_pContext, m_pContext->NewInteger(1, ODInteger::widthS64));
    // With the second argument taken as 0, max compares 1 with 0 and gives 1. The call to min
    // below has no arguments at all and compares 0 with 0.
    Held max(*m_pContext, CallStatic(u"Math", u"max", {one.Get()}));
    EXPECT_EQ(Text(max.Get()), "1.");
    Held min(*m_pContext, CallStatic(u"Math", u"min", {}));
    EXPECT_EQ(Text(min.Get()), "0.");
    Held round(*m_pContext, CallStatic(u"Math", u"round", {}));
    EXPECT_EQ(Text(round.Get()), "0");

    // abs clears the sign bit.
    Held zero(*m_pContext, [&] {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), u"Math.abs(-0.0)", &sink);
        ODCodeStream stream(&script);
        return m_pContext->Evaluate(stream, 0);
    }());
    // Starts out negative, so the sign check below cannot pass merely because GetDouble left the
    // variable untouched.
    double rValue = -1.0;
    ASSERT_NE(zero.Get(), nullptr);
    ASSERT_TRUE(zero->GetDouble(rValue));
    // -0.0 and 0.0 compare equal, so only the sign bit can tell them apart.
    EXPECT_FALSE(std::signbit(rValue));
}

TEST(ODRoundToInt64, FollowsTheProcessorConversion) {
    struct RoundCase {
        double rValue;
        int64_t nExpected;
    };
    // Ties go to the even integer, and NaN, infinities and values out of range give INT64_MIN.
    // 4503599627370497 is 2^52 + 1, where doubles are 1 apart: adding 0.5 and taking the floor
    // would give 4503599627370498. 2^63 is one more than the largest int64_t and so gives
    // INT64_MIN, while -2^63 fits and is INT64_MIN by right. The last case, 2^63 - 1024, is the
    // largest double below 2^63 and must convert exactly.
    const RoundCase cases[] = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {-0.5, 0},
        {-1.5, -2},
        {2.4999999999999996, 2},
        {4503599627370497.0, 4503599627370497},
        {-9223372036854775808.0, INT64_MIN},
        {9223372036854775808.0, INT64_MIN},
        {1e300, INT64_MIN},
        {-1e300, INT64_MIN},
        {std::nan(""), INT64_MIN},
        {INFINITY, INT64_MIN},
        {9223372036854774784.0, 9223372036854774784},
    };
    for (const RoundCase& c : cases) {
        EXPECT_EQ(odRoundToInt64(c.rValue), c.nExpected) << c.rValue;
    }
}

TEST_F(SystemClassesTest, CurrentTimeMillisIsUtc) {
    // The zones lie on both sides of UTC and include ones with summer time. A result built from
    // local time would miss the bounds by hours in at least some of them.
    for (const char* pszZone : {"UTC", "Asia/Tokyo", "America/New_York", "Europe/London"}) {
        qgx_test::ScopedEnvironmentVariable zone("TZ", pszZone);
        // Makes the C library read the changed TZ before the script asks for the time.
        tzset();
        // time() reads the coarse clock, which can lag the precise one by a
        // tick: bound the result with the precise clock on both sides.
        const auto millisNow = [] {
            // The cast cuts off the fraction of a millisecond. That keeps the order of the
            // readings, so the comparisons below can allow equality without a further margin.
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        };
        const int64_t nBefore = millisNow();
        // Evaluated here rather than through Evaluate, because the number itself is needed and not
        // its text.
        Held value(*m_pContext, [&] {
            ODScript script;
            SSystem::SParserErrorInterface sink;
            script.ParseText(m_machine.GetParseContext(), u"System.currentTimeMillis()", &sink);
            ODCodeStream stream(&script);
            return m_pContext->Evaluate(stream, 0);
        }());
        const int64_t nAfter = millisNow();
        int64_t nMillis = 0;
        ASSERT_NE(value.Get(), nullptr);
        ASSERT_TRUE(value->GetInteger(nMillis));
        EXPECT_GE(nMillis, nBefore) << pszZone;
        EXPECT_LE(nMillis, nAfter) << pszZone;
    }
    // The last zone variable has gone out of scope by now, so the library has to read TZ once more
    // for the tests that follow.
    tzset();
}

TEST_F(SystemClassesTest, LanguageType) {
    // The target language is a global shared by the whole process, so it is saved here and put
    // back at the end. The checks between are EXPECTs, which do not leave the test before that.
    const SSystem::LanguageType old = SSystem::g_languageTarget;
    SSystem::g_languageTarget = SSystem::languageJapanese;
    EXPECT_EQ(Evaluate(u"System.currentLanguageType()"), "jp");
    SSystem::g_languageTarget = SSystem::languageEnglish;
    EXPECT_EQ(Evaluate(u"System.currentLanguageType()"), "en");
    SSystem::g_languageTarget = old;
}

TEST_F(SystemClassesTest, Eval) {
    EXPECT_EQ(Evaluate(u"System.eval(\"1 + 2\")"), "3");
    std::string result = Evaluate(u"System.eval(\"1 +\")");
    // An incomplete source may end in no value or in a raised error, and both are accepted. A
    // value such as "1" would fail.
    EXPECT_TRUE(result == "(null)" || result.rfind("error: ", 0) == 0) << result;
}

// Collects what the debug channel is given.
void Capture(void* pContext, const char* pszText) {
    // pContext is the address of the string given along with this function to SetDebugOutputSink,
    // so that string has to live as long as the sink is installed.
    static_cast<std::string*>(pContext)->append(pszText);
}

TEST_F(SystemClassesTest, TraceWritesToTheDebugChannel) {
    std::string captured;
    void* pOldContext = nullptr;
    // Both the old sink and its context are kept, since the two must be put back together at the
    // end of the test.
    Platform::DebugOutputSink pfnOld =
        Platform::SetDebugOutputSink(&Capture, &captured, &pOldContext);
    // Called directly so that trace really receives no arguments. It must then give null and write
    // nothing.
    Held none(*m_pContext, CallStatic(u"System", u"trace", {}));
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(captured, "");
    // The three escaped bytes in the expected text are the UTF-8 form of the kana, so the script's
    // UTF-16 text has to be converted on its way to the channel.
    Evaluate(u"System.trace(\"%d-%s\\n\", 5, \"あ\")");
    EXPECT_EQ(captured, "5-\xE3\x81\x82\n");
    // A huge width is capped rather than allocated.
    captured.clear();
    Evaluate(u"System.trace(\"%999999999d\", 1)");
    EXPECT_LE(captured.size(), Platform::kDebugOutputMax);
    // The sink points at the local string captured, so it must be replaced before that string is
    // destroyed.
    Platform::SetDebugOutputSink(pfnOld, pOldContext);
}

TEST_F(SystemClassesTest, ShellOpenIsOffUnlessTheHostAllowsIt) {
    // r is filled in by shellOpenFile. It starts with zeros, so a refused call can be recognised
    // by nFlags still being 0.
    Define(u"r", u"new System.ShellResult()");
    RunCases({
        {u"r.nFlags", "0"},
        {u"r.nExitCode", "0"},
        {u"System.shellOpenFile(\"\", \"/bin/true\", null, 2, r)", "false"},
        {u"r.nFlags", "0"},
    });
    // Documents only: a program is still refused.
    m_machine.SetShellAccess(ODVirtualMachine::shellAllowDocuments);
    EXPECT_EQ(Evaluate(u"System.shellOpenFile(\"\", \"/bin/true\", null, 2, r)"), "false");
    // Programs allowed: started and waited for, with the exit code.
    m_machine.SetShellAccess(ODVirtualMachine::shellAllowDocuments |
                             ODVirtualMachine::shellAllowPrograms);
    // nFlags 3 is shellResultSuccess (1) together with shellResultExitCode (2). For /bin/false the
    // call still gives true, because the program was started and waited for; its failure appears
    // only as nExitCode 1. The same r is used again, so the change from 0 to 1 shows that the code
    // is written anew for each run.
    RunCases({
        {u"System.shellOpenFile(\"\", \"/bin/true\", null, System.shellExeSync, r)", "true"},
        {u"r.nFlags", "3"},
        {u"r.nExitCode", "0"},
        {u"System.shellOpenFile(\"\", \"/bin/false\", null, System.shellExeSync, r)", "true"},
        {u"r.nExitCode", "1"},
    });
}

TEST_F(SystemClassesTest, ConsolePrintfChainsAndReadLineReads) {
    SSystem::SSmartBuffer output;
    SSystem::SSmartBuffer inputBytes;
    const char kInput[] = "first line\nsecond\n";
    // The size less one leaves out the terminating null, which would otherwise be read as a part
    // of the input.
    inputBytes.Write(kInput, sizeof(kInput) - 1);
    // Writing left the position behind the last byte, so it goes back to the start for the reads.
    inputBytes.Seek(0, 0);
    SSystem::SBufferedFile input(nullptr, &inputBytes, false);
    m_machine.SetConsoleStreams(&input, &output);
    // printf gives back a non-null object on which the next printf can be called. readLine keeps
    // the line feed at the end of the line it returns.
    RunCases({
        {u"System.console().printf(\"%d\", 5).printf(\"x%s\", \"y\") != null", "true"},

        {u"System.console().flush()", "null"},
        {u"System.console().readLine()", "first line\n"},
        {u"System.console().readLine()", "second\n"},
    });
    // The string is sized from the buffer's length first, then the position is moved back to the
    // start so that Read fills it with all that was printed.
    std::string written(static_cast<size_t>(output.GetLength()), '\0');
    output.Seek(0, 0);
    output.Read(written.data(), static_cast<uint32_t>(written.size()));
    EXPECT_EQ(written, "5xy");
    // printf without arguments writes nothing and gives null.
    ODClass* pConsole = m_machine.FindClass(u"Console");
    // printf is called on an object, so it is looked up in the class's method table and not
    // through CallStatic, which passes no this.
    Held method(*m_pContext, pConsole->m_methods.Find(u"printf"));
    auto* pPrintf = vslDynamicCast<ODFunctionObject>(method.Get());
    ASSERT_NE(pPrintf, nullptr);
    ODFunctionPrototype* p = pPrintf->GetPrototype(0);
    Held console(*m_pContext, new ODNativeObject(nullptr, pConsole));
    // The argument pointer is null together with a count of 0, so the native must look at the
    // count before it touches the arguments.
    EXPECT_EQ(p->m_pfnNative(m_pContext, p->m_pUserData, console.Get(), nullptr, 0), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "");
    // Still the three bytes of "5xy" from the chained calls above.
    EXPECT_EQ(output.GetLength(), 3u);
    // The machine holds pointers to the local streams, so the standard ones are set again before
    // the locals are destroyed.
    m_machine.SetConsoleStreams(&MirelGL::cin, &MirelGL::cout);
}

TEST_F(SystemClassesTest, ConsoleMethodsCheckTheirThis) {
    SSystem::SSmartBuffer output;
    SSystem::SSmartBuffer inputBytes;
    inputBytes.Write("line\n", 5);
    inputBytes.Seek(0, 0);
    SSystem::SBufferedFile input(nullptr, &inputBytes, false);
    m_machine.SetConsoleStreams(&input, &output);
    ODClass* pConsole = m_machine.FindClass(u"Console");
    Held text(*m_pContext, m_pContext->NewString(SString(u"not a console")));
    Held format(*m_pContext, m_pContext->NewString(SString(u"x%d")));
    // The arguments are usable ones, so the wrong this is the one reason for a call to fail. A
    // printf that skipped the check would put text into output and be noticed below.
    ODObject* ppArgs[] = {format.Get(), format.Get()};
    // A foreign object, a native object of another class and no object at
    // all: each method raises and does nothing.
    Held other(*m_pContext, new ODNativeObject(nullptr, m_machine.FindClass(u"System")));
    // The cast gives all three entries the type ODObject*, without which the type of the list
    // could not be deduced.
    for (ODObject* pThis : {text.Get(), other.Get(), static_cast<ODObject*>(nullptr)}) {
        for (const char16_t* pwszName : {u"flush", u"printf", u"readLine"}) {
            Held method(*m_pContext, pConsole->m_methods.Find(pwszName));
            auto* pFunction = vslDynamicCast<ODFunctionObject>(method.Get());
            ASSERT_NE(pFunction, nullptr);
            ODFunctionPrototype* p = pFunction->GetPrototype(0);
            Held result(*m_pContext, p->m_pfnNative(m_pContext, p->m_pUserData, pThis, ppArgs, 2));
            EXPECT_EQ(result.Get(), nullptr) << ScriptTest::Utf8(pwszName);
            // The message names the method that was called, as in "Console.flush", followed by
            // Japanese text saying that the function's this is not a Console.
            EXPECT_EQ(PendingMessage(*m_pContext), "Console." + ScriptTest::Utf8(pwszName) +
                                                       " 関数の this が Console ではありません");
            // Each of the nine calls has to raise its own error, so the one just checked must not
            // stay pending for the next.
            m_pContext->ClearException();
        }
    }
    EXPECT_EQ(output.GetLength(), 0u);
    // The line is still there for a Console.
    EXPECT_EQ(Evaluate(u"System.console().readLine()"), "line\n");
    m_machine.SetConsoleStreams(&MirelGL::cin, &MirelGL::cout);
}

TEST_F(SystemClassesTest, XmlRoundTrip) {
    Define(u"h", u"new HashMap()");
    // Run for its effect on h; the returned text is of no interest here.
    Evaluate(u"h[\"a\"] = 1");
    Evaluate(u"h[\"b\"] = \"two\"");
    // One value for each kind: integer, floating point, text, boolean, null and map. The text
    // contains <, & and >, which have to be escaped in XML to come back unchanged.
    const char16_t* const kValues[] = {u"5", u"2.5", u"\"text <&>\"", u"true", u"null", u"h"};
    for (const char16_t* pwszValue : kValues) {
        SString strExpression(u"System.restoreFromXML(System.serializeToXML(");
        strExpression.AppendText(pwszValue);
        strExpression.AppendText(u"))");
        // Both sides are compared by their text form, so the restored value must print exactly as
        // the original expression does.
        EXPECT_EQ(Evaluate(strExpression), Evaluate(pwszValue)) << ScriptTest::Utf8(pwszValue);
    }
    // Broken or empty texts give what the reader makes of them, never a
    // fault.
    EXPECT_EQ(Evaluate(u"System.restoreFromXML(\"<Integer\")").rfind("error: ", 0),
              std::string::npos);
    EXPECT_EQ(Evaluate(u"System.restoreFromXML(\"\")"), "null");
}

// The bytes of a Uint8Pointer value: its whole window.
std::vector<uint8_t> SystemPointerBytes(ODObject* pValue) {
    // A value read from a variable can be a reference, so it is dereferenced before the cast. A
    // null value is sorted out first.
    auto* pPointer =
        pValue != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pValue->Dereference()) : nullptr;
    if (pPointer == nullptr) {
        return {};
    }
    const uint64_t nLength = pPointer->GetUsableLength();
    const uint8_t* pData = pPointer->GetWindowBytes(0, nLength);
    // Everything that goes wrong here ends in an empty vector, which then fails the caller's
    // comparison instead of crashing the test.
    return pData != nullptr ? std::vector<uint8_t>(pData, pData + nLength) : std::vector<uint8_t>{};
}

TEST_F(SystemClassesTest, BinaryRoundTrip) {
    Define(u"h", u"new HashMap()");
    Evaluate(u"h[\"a\"] = 1");
    Evaluate(u"h[\"b\"] = \"two\"");
    // A null member is stored too, so the map's record must keep a key whose value is null.
    Evaluate(u"h[\"c\"] = null");
    const char16_t* const kValues[] = {u"5",     u"-7",   u"2.5", u"\"text <&>\"", u"\"\"", u"true",
                                       u"false", u"null", u"h"};
    for (const char16_t* pwszValue : kValues) {
        SString strExpression(u"System.restoreObject(System.serializeObject(");
        strExpression.AppendText(pwszValue);
        strExpression.AppendText(u"))");
        EXPECT_EQ(Evaluate(strExpression), Evaluate(pwszValue)) << ScriptTest::Utf8(pwszValue);
    }
    // The restored map is a map of its own with the same members.
    Define(u"r", u"System.restoreObject(System.serializeObject(h))");
    EXPECT_EQ(Evaluate(u"r[\"b\"]"), "two");
    // Changes the restored map only. If it shared its members with h, the next check would read 3
    // instead of "two".
    Evaluate(u"r[\"b\"] = 3");
    EXPECT_EQ(Evaluate(u"h[\"b\"]"), "two");
}

TEST_F(SystemClassesTest, SerializeObjectGivesTheRecordBytes) {
    Held pointer(*m_pContext, Value(u"System.serializeObject(null)"));
    ASSERT_NE(pointer.Get(), nullptr);
    EXPECT_EQ(ScriptTest::Utf8(pointer.Get()->Dereference()->GetTypeName()), "Uint8Pointer");
    // The first four bytes are the length 1, lowest byte first, and the single byte it counts is
    // the 255 that stands for null.
    EXPECT_EQ(SystemPointerBytes(pointer.Get()), (std::vector<uint8_t>{1, 0, 0, 0, 255}));

    // Kept in a variable so that the same pointer can be examined here as bytes and by the script
    // through length().
    Define(u"q", u"System.serializeObject(5)");
    Held five(*m_pContext, Value(u"q"));
    const std::vector<uint8_t> bytes = SystemPointerBytes(five.Get());
    // An Integer: the length 13, tag 1, then the 64-bit value 5 and the
    // 32-bit width.
    ASSERT_EQ(bytes.size(), 17u);
    // The total of 17 is the 4 length bytes plus 13, which are 1 for the tag, 8 for the value and
    // 4 for the width. The size is asserted first because the range taken here needs at least six
    // bytes. The sixth byte is the lowest one of the value 5.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6),
              (std::vector<uint8_t>{13, 0, 0, 0, 1, 5}));
    EXPECT_EQ(Evaluate(u"q.length()"), "17");
}

TEST_F(SystemClassesTest, RestoreObjectReadsOnlyThePointersWindow) {
    // The length takes 4 bytes, and the first windows hold only 3: a new pointer of 3 bytes, and
    // the 17-byte record moved on by 14. In the next case the buffer holds the whole record but
    // the window covers 3 bytes of it, so reading past the window would wrongly give 5. Widening
    // that window to 17 restores the value.
    RunCases({
        {u"System.restoreObject(null)", "null"},
        // A window that ends inside the length gives null.
        {u"System.restoreObject(new Uint8Pointer(3))", "null"},
        {u"System.restoreObject(System.serializeObject(5) + 14)", "null"},
        {u"System.restoreObject(new Uint8Pointer(System.serializeObject(5).getBuffer(), 0, 3))",
         "null"},
        {u"System.restoreObject(new Uint8Pointer(System.serializeObject(5).getBuffer(), 0, 17))",
         "5"},
        {u"System.restoreObject(System.serializeObject(\"ab\") + 0)", "ab"},
    });
}

}  // namespace
