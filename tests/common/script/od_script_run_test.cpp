// Whole script files run end to end in a script machine: classes and
// inheritance, constructors, static and instance members, overloads, loops,
// switch, exceptions across functions, for-in, closures and function
// literals, arrays and maps, imports, scripts run again under a stored name,
// the load-error cap, an abort from another thread and deep recursion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_object.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "script_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace Ondrel;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// A machine over a temporary directory of script files.
class ScriptRun {
public:
    ScriptRun() {
        m_vm.Initialize(0);
        m_vm.AddSearchPath(SSystem::SString(m_temp.Path().string().c_str()).GetText());
    }
    ~ScriptRun() { Context()->ClearException(); }

    ODContext* Context() { return m_vm.GetMainContext(); }
    ODVirtualMachine& VM() { return m_vm; }

    // Writes a script file (UTF-8) into the directory.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream file(m_temp.Path() / name, std::ios::binary);
        file << text;
    }
    // Loads and runs a file of the directory; the script or null.
    ODScript* Load(const char16_t* pwszName) { return m_vm.LoadScript(Context(), pwszName); }
    // The text of a global ("(null)" for none or null).
    std::string Global(const char16_t* pwszName) {
        ODObject* pValue = m_vm.m_members.Find(pwszName);
        std::string text = Text(pValue);
        Context()->ReleaseObject(pValue);
        return text;
    }
    // The pending exception's message, else the first load error's, else "".
    std::string Message() {
        std::string message = PendingMessage(*Context());
        if (message.empty() && m_vm.GetErrors().GetLength() != 0) {
            message = Utf8(m_vm.GetErrors()[0]->m_strMessage);
        }
        return message;
    }

private:
    qgx_test::TempDirectory m_temp;
    ODVirtualMachine m_vm;
};

struct RunCase {
    const char* name;
    const char* main;     // main.od
    const char* library;  // lib.od, or null
    const char* result;   // the text of the global "result" after the run
    const char* message;  // the pending exception's or first load error's message
};

const RunCase kRunCases[] = {
    {"class_objects_answer_the_methods_of_class",
     "class A { int x; }\n"
     "var c = Integer;\n"
     "var result = Integer.getName() + \",\" + c.getName() + \",\" + A.getName();\n",
     nullptr, "Integer,Integer,A", ""},
    {"classes_inheritance_constructors",
     "class Animal {\n"
     "    String name;\n"
     "    Animal(String n) { name = n; }\n"
     "    String speak() { return name + \" makes a sound\"; }\n"
     "}\n"
     "class Dog extends Animal {\n"
     "    Dog(String n) { this.name = n + \"!\"; }\n"
     "    String speak() { return name + \" barks\"; }\n"
     "}\n"
     "var a = new Animal(\"cat\");\n"
     "var d = new Dog(\"rex\");\n"
     "var result = a.speak() + \"/\" + d.speak();\n",
     nullptr, "cat makes a sound/rex! barks", ""},
    {"static_and_instance_members",
     "class Counter {\n"
     "    static int made = 0;\n"
     "    int n = 0;\n"
     "    Counter() { Counter.made = Counter.made + 1; }\n"
     "    void bump() { n = n + 1; }\n"
     "}\n"
     "var a = new Counter();\n"
     "var b = new Counter();\n"
     "a.bump(); a.bump(); b.bump();\n"
     "var result = \"\" + Counter.made + \",\" + a.n + \",\" + b.n;\n",
     nullptr, "2,2,1", ""},
    {"overloads",
     "class K {\n"
     "    String f(int a) { return \"int\"; }\n"
     "    String f(String s) { return \"str\"; }\n"
     "    String f(int a, int b) { return \"two\"; }\n"
     "}\n"
     "var k = new K();\n"
     "var result = k.f(1) + k.f(\"x\") + k.f(1, 2);\n",
     nullptr, "intstrtwo", ""},
    {"loops",
     "int s = 0;\n"
     "for (int i = 0; i < 10; i++) { if (i == 3) continue; if (i == 8) break; s += i; }\n"
     "int j = 0;\n"
     "while (j < 5) j++;\n"
     "int k = 0;\n"
     "do { k += 2; } while (k < 7);\n"
     "var result = \"\" + s + \",\" + j + \",\" + k;\n",
     nullptr, "25,5,8", ""},
    {"switch",
     "function name(x) {\n"
     "    switch (x) {\n"
     "    case 1: return \"one\";\n"
     "    case 2:\n"
     "    case 3: return \"few\";\n"
     "    default: return \"many\";\n"
     "    }\n"
     "}\n"
     "var result = name(1) + name(3) + name(9);\n",
     nullptr, "onefewmany", ""},
    {"throw_and_catch_across_functions",
     "function inner(n) { if (n > 2) throw \"too big: \" + n; return n; }\n"
     "function outer(n) { return inner(n) * 10; }\n"
     "var result = \"\";\n"
     "try { result += outer(1); result += outer(5); result += \"not here\"; }\n"
     "catch (e) { result += \"|\" + e; }\n",
     nullptr, "10|too big: 5", ""},
    {"typed_catch_of_exception_objects",
     "var result = \"\";\n"
     "try { throw new IOException(); } catch (IOException e) { result += \"io\"; }\n"
     "try { throw new Exception(\"x\", \"y\"); } catch (Exception e) { result += \",ex\"; }\n",
     nullptr, "io,ex", ""},
    {"uncaught_exception_stops_the_script",
     "var result = 1;\n"
     "function f() { throw \"stop here\"; }\n"
     "f();\n"
     "result = 2;\n",
     nullptr, "1", "stop here"},
    {"for_in_over_a_map_literal",
     "var o = { a: 1, b: 2 };\n"
     "var result = \"\";\n"
     "for (k in o) result += k;\n",
     nullptr, "ab", ""},
    {"function_literals_and_closures",
     "var add = function(a, b) { return a + b; };\n"
     "function twice(f, x) { return f(f(x)); }\n"
     "var result = \"\" + add(2, 3) + \",\" + twice(function(v) { return v * 3; }, 2);\n",
     nullptr, "5,18", ""},
    {"arrays_and_maps",
     "int[] a = new int[3];\n"
     "a[0] = 4; a[1] = 5; a[2] = 6;\n"
     "var b = [1, 2, 3];\n"
     "var m = { x: 10 };\n"
     "m[\"y\"] = 20;\n"
     "int s = 0;\n"
     "for (int i = 0; i < 3; i++) s += a[i] * b[i];\n"
     "var result = \"\" + s + \",\" + m.x + \",\" + m[\"y\"];\n",
     nullptr, "32,10,20", ""},
    {"var_declarations_of_integer_string_and_null",
     "var a = 5;\n"
     "var b = \"s\";\n"
     "var c = null;\n"
     "a = a + 1;\n"
     "var result = \"\" + a + b + (c == null);\n",
     nullptr, "6strue", ""},
    {"function_statement_returning_a_class_variable",
     "class P { int v; P(int n) { v = n; } }\n"
     "function make(n) { P p = new P(n); return p; }\n"
     "var result = make(4).v + make(5).v;\n",
     nullptr, "9", ""},
    {"closures_keep_their_scope",
     "function makeCounter() {\n"
     "    int c = 0;\n"
     "    return function() { c += 1; return c; };\n"
     "}\n"
     "var f = makeCounter();\n"
     "f(); f();\n"
     "var result = f();\n",
     nullptr, "3", ""},
    {"typed_hashmap_and_function_declarations",
     "HashMap<int> h = new HashMap<int>();\n"
     "h[\"a\"] = 1;\n"
     "h[\"b\"] = 2;\n"
     "Function<int, Object, int> inc = function(int x) : int { return x + 1; };\n"
     "var result = h[\"a\"] + h[\"b\"] + inc(10);\n",
     nullptr, "14", ""},
    {"synchronized_statement_and_modifier",
     "class S {\n"
     "    int n = 0;\n"
     "    synchronized void add(int k) { n += k; }\n"
     "}\n"
     "var s = new S();\n"
     "s.add(2);\n"
     "synchronized (s) { s.add(3); }\n"
     "var result = s.n;\n",
     nullptr, "5", ""},
    {"catch_naming_a_class_path",
     "class Outer { class Failure extends Exception { } }\n"
     "var result = \"\";\n"
     "try { throw new Outer.Failure(); }\n"
     "catch (Outer.Failure e) { result = \"outer failure\"; }\n",
     nullptr, "outer failure", ""},
    {"directive_import_runs_as_statements",
     "#import \"lib.od\"\n"
     "var result = libValue() + 2;\n",
     "function libValue() { return 40; }\nvar fromLib = 1;\n", "42", ""},
    {"import_of_a_second_file",
     "import \"lib.od\";\n"
     "var result = libValue() + 1;\n",
     "function libValue() { return 41; }\n", "42", ""},
    {"import_of_an_already_loaded_script_runs_it_once",
     "import \"lib.od\";\n"
     "import \"lib.od\";\n"
     "var result = count;\n",
     "var count = 0;\ncount = count + 1;\n", "1", ""},
    {"missing_import",
     "var result = 1;\n"
     "import \"nosuch.od\";\n"
     "result = 2;\n",
     nullptr, "1", "nosuch.od を読み込めませんでした"},
    {"class_name_and_parenthesis_outside_its_body",
     "class A { }\n"
     "A(int a) { }\n",
     nullptr, "(null)", "定義名が記述されていません"},
    {"script_level_double_definition_keeps_the_first",
     "var result = 1;\n"
     "var result = 2;\n",
     nullptr, "1", "result は二重定義です"},
};

class ScriptRunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(ScriptRunTable, RunsTheFile) {
    const RunCase& c = GetParam();
    ScriptRun run;
    run.Write("main.od", c.main);
    if (c.library != nullptr) {
        run.Write("lib.od", c.library);
    }
    EXPECT_NE(run.Load(u"main.od"), nullptr);
    EXPECT_EQ(run.Message(), c.message);
    EXPECT_EQ(run.Global(u"result"), c.result);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptRunTable, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

// The end of a script whose f(5) leaves a K to be finalized (its finalizer
// sets keep), then calls keep.
#define OD_SCRIPT_RUN_FINALIZED_K                         \
    "function f(int x) { var k = new K(x); return 0; }\n" \
    "f(5);\n"                                             \
    "var n = 0;\n"                                        \
    "var result = \"before\";\n"                          \
    "result = keep();\n"

// Objects with a finalizer whose member a function returns: the object
// goes with the member owner of the caller's next expression, its finalizer
// runs there once, and whatever the finalizer makes and drops (numbers,
// Strings, the member owner of its own expressions) goes back to the pools
// once. The machine's end, emptying its pools, finds each object once.
const RunCase kFinalizerRunCases[] = {
    {"finalizer_evaluating_a_number_two_calls",
     "class K { int v; void finalize() { 1; } }\n"
     "function f() { var k = new K(); return k.v; }\n"
     "f();\n"
     "f();\n"
     "var result = f();\n",
     nullptr, "0", ""},
    {"finalizer_making_strings_member_returned",
     "var log = \"\";\n"
     "class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
     "function f(int x) { var k = new K(x); return k.v; }\n"
     "var a = f(1);\n"
     "var b = f(2);\n"
     "var result = \"\" + a + b + \" \" + log;\n",
     nullptr, "12 k1;k2;", ""},
    {"finalizer_member_passed_as_arguments",
     "var log = \"\";\n"
     "class K { var v; K(x) { v = x; } void finalize() { log += \"[\" + v + \"]\"; } }\n"
     "function f(x) { var k = new K(x); return k.v; }\n"
     "function p(a, b) { return \"\" + a + b; }\n"
     "var t = p(f(\"a\"), f(\"b\"));\n"
     "var arr = new int[3];\n"
     "arr[0] = f(7);\n"
     "var n = 0;\n"
     "var result = t + arr[0] + log;\n",
     nullptr, "ab7[a][b][7]", ""},
    {"finalizer_member_stored_in_a_global",
     "var log = \"\";\n"
     "var keep = null;\n"
     "class K { int v; K(int x) { v = x; } void finalize() { log += v; 2.5 * 3; \"x\" + v; } }\n"
     "function f(int x) { var k = new K(x); keep = k.v; return k.v + 1; }\n"
     "function h(int x) { var k = new K(x); return k; }\n"
     "var s = \"\" + f(1) + f(2) + h(3).v + h(4).v + keep;\n"
     "var n = 0;\n"
     "var result = s + \" \" + log;\n",
     nullptr, "23342 1234", ""},
    {"finalizer_reading_its_own_members_runs_once",
     "var log = \"\";\n"
     "class K { int v; String s; K(int x) { v = x; s = \"s\" + x; }\n"
     "  void finalize() { var t = this.s + \"!\"; log += t; this.v; } }\n"
     "function g(n) { return n; }\n"
     "function f(int x) { K k = new K(x); return g(k.s) + k.v; }\n"
     "var r = \"\";\n"
     "for (int i = 0; i < 4; i++) r += f(i);\n"
     "var n = 0;\n"
     "var result = r + \" \" + log;\n",
     nullptr, "s00s11s22s33 s0!s1!s2!s3!", ""},
    {"finalizer_leaving_its_object_as_member_owner_runs_once",
     "var log = \"\";\n"
     "class K { int v; K(int x) { v = x; } void finalize() { log += \"F\" + v; this.v; } }\n"
     "function f(int x) { var k = new K(x); return k.v; }\n"
     "f(1);\n"
     "f(2);\n"
     "f(3);\n"
     "var n = 0;\n"
     "var result = log;\n",
     nullptr, "F1F2F3", ""},
    {"finalizer_calling_a_method_keeps_the_callers_this",
     "var log = \"\";\n"
     "class K { int v; K(int x) { v = x; } String name() { return \"n\" + v; }\n"
     "  void finalize() { log += name(); } }\n"
     "function f(int x) { var k = new K(x); return k.v; }\n"
     "var o = new K(9);\n"
     "f(1);\n"
     "var m = o.name();\n"
     "f(2);\n"
     "var n = 0;\n"
     "var result = m + \" \" + log;\n",
     nullptr, "n9 n1n2", ""},
    // A variable's holder whose last reference goes is emptied before it
    // waits in its pool: the finalizer that the emptying runs declares
    // variables of its own, which may take that holder, and keeps them in a
    // closure; they keep their declared class after the emptying ends.
    {"finalizer_run_by_a_variable_going_keeps_its_own_typed_variable",
     "var keep = null;\n"
     "class K2 { int w = 9; }\n"
     "class K { int v; K(int x) { v = x; }\n"
     "  void finalize() { K2 p = new K2(); keep = function() { p = \"text\"; return \"\" + p; }; } "
     "}\n" OD_SCRIPT_RUN_FINALIZED_K,
     nullptr, "before", "K2 へ型変換できません"},
    {"finalizer_run_by_a_variable_going_keeps_its_typed_parameter",
     "var keep = null;\n"
     "class K2 { int w = 9; }\n"
     "function g(K2 q) { keep = function() { q = \"text\"; return \"\" + q; }; }\n"
     "class K { int v; K(int x) { v = x; } void finalize() { g(new K2()); } "
     "}\n" OD_SCRIPT_RUN_FINALIZED_K,
     nullptr, "before", "K2 へ型変換できません"},
    {"typed_variable_kept_by_a_closure_outside_a_finalizer",
     "var keep = null;\n"
     "class K2 { int w = 9; }\n"
     "function mk() { K2 p = new K2(); keep = function() { p = \"text\"; return \"\" + p; }; }\n"
     "mk();\n"
     "var result = \"before\";\n"
     "result = keep();\n",
     nullptr, "before", "K2 へ型変換できません"},
};

INSTANTIATE_TEST_SUITE_P(Finalizers, ScriptRunTable, ::testing::ValuesIn(kFinalizerRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ScriptRun, AnUncaughtExceptionKeepsItsFileAndLine) {
    ScriptRun run;
    run.Write("main.od", "var x = 1;\n\nfunction f() {\n    throw \"bad\";\n}\nf();\n");
    ASSERT_NE(run.Load(u"main.od"), nullptr);
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = -1;
    int32_t nLine = 0;
    ASSERT_EQ(run.Context()->GetErrorSource(strFile, strLine, iPosition, nLine), 0);
    EXPECT_EQ(Utf8(strFile), "main.od");
    EXPECT_EQ(nLine, 4);
    EXPECT_NE(Utf8(strLine).find("throw \"bad\";"), std::string::npos);
}

TEST(ScriptRun, AReplacedScriptsFunctionsKeepWorking) {
    ScriptRun run;
    ODContext* pContext = run.Context();
    ODVirtualMachine& vm = run.VM();
    ASSERT_NE(vm.RunScript(pContext, u"function first() { return \"old\" + 1; }", u"lib"), nullptr);
    ASSERT_NE(vm.RunScript(pContext, u"function second() { return \"new\"; }", u"LIB"), nullptr);
    // The first script's text is gone from the map; its function still runs
    // its tokens.
    ASSERT_NE(vm.RunScript(pContext, u"var result = first() + second();", u"main"), nullptr);
    EXPECT_EQ(PendingMessage(*pContext), "");
    EXPECT_EQ(run.Global(u"result"), "old1new");
}

TEST(ScriptRun, TheLoadErrorLogOfAFileIsCapped) {
    ScriptRun run;
    std::string text;
    for (int i = 0; i < 2500; ++i) {
        text += "#endif\n";
    }
    text += "var result = 7;\n";
    run.Write("main.od", text);
    ASSERT_NE(run.Load(u"main.od"), nullptr);
    EXPECT_EQ(run.VM().GetErrors().GetLength(), ODVirtualMachine::kMaxErrorRecords);
    EXPECT_EQ(run.VM().GetDroppedErrorCount(), 2500u - ODVirtualMachine::kMaxErrorRecords);
    EXPECT_EQ(run.Global(u"result"), "7");
}

TEST(ScriptRun, AnAbortFromAnotherThreadEndsAnEndlessLoop) {
    ScriptRun run;
    run.Write("main.od", "var result = 0;\nwhile (true) { result = 1; }\nresult = 2;\n");
    ODContext* pContext = run.Context();
    std::thread stopper([pContext] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pContext->RequestAbort();
    });
    ODScript* pScript = run.Load(u"main.od");
    stopper.join();
    EXPECT_NE(pScript, nullptr);
    EXPECT_EQ(run.Global(u"result"), "1");
    EXPECT_EQ(pContext->GetControl(), ODContext::controlAbort);
}

// Texts cut short. A parse error never stops a script from running: it is
// logged with its line and column, and the tree the parser closed runs. A
// loop whose header the end of the text closed has an empty body, so it
// runs until it is stopped (here by an abort from another thread, after a
// short wait); a branch with no statement raises the error of an expression
// that ends before it starts when it is taken.
struct TruncatedCase {
    const char* text;    // main.od
    const char* record;  // the first load error's message, or null for none
    int32_t line;        // its line and column
    int32_t column;
    const char* pending;  // the pending exception's message ("" for none)
    int32_t pendingLine;  // its line
    const char* result;   // the text of the global "result" after the run
    bool spins;           // the run ends only by the abort
};

const TruncatedCase kTruncatedCases[] = {
    {"var result = 0;\nwhile (result < 2", "括弧が閉じられていまっせん", 2, 18, "", 0, "0", true},
    {"var result;\nfor (result = 0; result < 3", "括弧が閉じられていまっせん", 2, 28, "", 0, "0",
     true},
    {"var result = 1;\nif (result", "括弧が閉じられていまっせん", 2, 11,
     "数式の解釈中に文末に到達しました", 2, "1", false},
    {"var result = 0;\nif (result", "括弧が閉じられていまっせん", 2, 11, "", 0, "0", false},
    {"var result = 1;\nif (result == 0) result = 2; else", nullptr, 0, 0,
     "数式の解釈中に文末に到達しました", 2, "1", false},
    {"function f(a) { return a; }\nvar a = 5;\nvar result = f(a", "括弧が閉じられていまっせん", 3,
     17, "", 0, "5", false},
    {"function f(a) { return a; }\nvar result = 1;\nresult = f(b", "括弧が閉じられていまっせん", 3,
     13, "未定義シンボル 'b'", 3, "1", false},
    {"var result = 0;\n{ result = 1;", "括弧が閉じられていまっせん", 2, 14,
     "連想配列キーが ':' で値と区切られていません", 2, "0", false},
    {"var result = \"abc", "二重引用符が閉じられていません", 1, 18, "", 0, "abc", false},
    {"var result = 'ab", "引用符が閉じられていません", 1, 17, "", 0, "6357090", false},
    {"var result = 1; /* open", "/* が */ で閉じられていません", 1, 24, "", 0, "1", false},
    {"var result = 1;\nfunction g() { while (true)", "括弧が閉じられていまっせん", 2, 28, "", 0,
     "1", false},
    {"var result = 1;\ndo", nullptr, 0, 0, "do ～ while 文の構文エラーです", 2, "1", false},
};

TEST(ScriptRun, TextsCutShortLogTheirErrorAndRun) {
    for (const TruncatedCase& c : kTruncatedCases) {
        ScriptRun run;
        run.Write("main.od", c.text);
        ODContext* pContext = run.Context();
        std::atomic<bool> bDone{false};
        std::atomic<bool> bAborted{false};
        // A run that should end by itself gets a long time; one that spins,
        // a short one. Then the abort is requested until the run ends.
        const auto wait = std::chrono::milliseconds(c.spins ? 100 : 20000);
        std::thread watchdog([pContext, &bDone, &bAborted, wait] {
            const auto until = std::chrono::steady_clock::now() + wait;
            while (!bDone.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            while (!bDone.load()) {
                bAborted.store(true);
                pContext->RequestAbort();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        ODScript* pScript = run.Load(u"main.od");
        bDone.store(true);
        watchdog.join();
        EXPECT_NE(pScript, nullptr) << c.text;
        EXPECT_EQ(bAborted.load(), c.spins) << c.text;
        if (c.spins) {
            EXPECT_EQ(pContext->GetControl(), ODContext::controlAbort) << c.text;
        }
        if (c.record == nullptr) {
            EXPECT_EQ(run.VM().GetErrors().GetLength(), 0u) << c.text;
        } else if (run.VM().GetErrors().GetLength() == 0) {
            ADD_FAILURE() << "no load error: " << c.text;
        } else {
            const ODVirtualMachine::ErrorRecord* pRecord = run.VM().GetErrors()[0];
            EXPECT_EQ(Utf8(pRecord->m_strMessage), c.record) << c.text;
            EXPECT_EQ(Utf8(pRecord->m_strFileName), "main.od") << c.text;
            EXPECT_EQ(pRecord->m_nLine, c.line) << c.text;
            EXPECT_EQ(pRecord->m_nColumn, c.column) << c.text;
        }
        EXPECT_EQ(PendingMessage(*pContext), c.pending) << c.text;
        if (c.pendingLine != 0) {
            SSystem::SString strFile;
            SSystem::SString strLine;
            int32_t iPosition = -1;
            int32_t nLine = 0;
            pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
            EXPECT_EQ(nLine, c.pendingLine) << c.text;
        }
        EXPECT_EQ(run.Global(u"result"), c.result) << c.text;
    }
}

TEST(ScriptRun, DeepRecursionRaisesCleanly) {
    ScriptRun run;
    run.Write("main.od",
              "var depth = 0;\n"
              "function f(n) { depth = n; return f(n + 1); }\n"
              "var result = \"\";\n"
              "try { f(0); } catch (e) { result = e; }\n");
    ASSERT_NE(run.Load(u"main.od"), nullptr);
    EXPECT_EQ(run.Message(), "");
    EXPECT_EQ(run.Global(u"result"), Utf8(ODContext::kCallTooDeep));
    EXPECT_NE(run.Global(u"depth"), "0");
    // The machine goes on running after the deep stack unwound.
    ASSERT_NE(run.VM().RunScript(run.Context(), u"result = f;", u"after"), nullptr);
}

}  // namespace

namespace {

TEST(ScriptRun, AFunctionLiteralMadeByEvaluateTextOutlivesTheText) {
    ScriptRun run;
    ODContext* pContext = run.Context();
    ODVirtualMachine& vm = run.VM();
    ASSERT_NE(vm.RunScript(pContext, u"var g = null;", u"main"), nullptr);
    pContext->ReleaseObject(
        pContext->EvaluateText(u"g = function(n) { return n * 2 + 1; }", nullptr, nullptr));
    ASSERT_EQ(PendingMessage(*pContext), "");
    // Other texts come and go before the function is called.
    pContext->ReleaseObject(pContext->EvaluateText(u"1 + 2", nullptr, nullptr));
    ASSERT_NE(vm.RunScript(pContext, u"var result = g(20);", u"later"), nullptr);
    EXPECT_EQ(PendingMessage(*pContext), "");
    EXPECT_EQ(run.Global(u"result"), "41");
}

// A function run as a constructor has a new "Object" as its this-object.
// Names are looked up in the local scopes, then in the this-object, whose
// missing members read as placeholders: so inside such a function a free
// name is a member of the new object (undefined until assigned, and an
// assignment adds it), never a global; locals still come first.
TEST(ScriptRun, FreeNamesInsideAFunctionRunAsAConstructorAreMembersOfThis) {
    ScriptRun run;
    run.Write("main.od",
              "var g = 7;\n"
              "function F() { this.v = g; var o = 3; this.w = o; z = 5; }\n"
              "var f = new F();\n"
              "var result = \"\" + f.v + \",\" + f.w + \",\" + f.z + \",\" + g;\n");
    ASSERT_NE(run.Load(u"main.od"), nullptr);
    EXPECT_EQ(run.Message(), "");
    EXPECT_EQ(run.Global(u"result"), "undefined,3,5,7");
}

}  // namespace

namespace {

// Run-time error texts of statements, expressions, declarations, calls and
// literals, each reached by a script: the text and the line it is placed
// at.
struct ErrorCase {
    const char* script;
    const char* message;
    int32_t line;
};

const ErrorCase kErrorCases[] = {
    // An argument list that goes on after an argument without a comma.
    {"var f = function(a, b) { return a; };\nf(1; 2);\n", "引数の書式が不正です", 2},
    // A constructor's argument list that fails with a message-less error
    // (a default whose exception has an empty text).
    {"function g() { throw \"\"; }\nclass P {\n  P(int a = g() 5) { }\n}\n",
     "構築関数の引数の書式が不正です", 3},
    // A map key without a text (an object that holds itself).
    {"var o = new Object();\no.x = o;\nvar m = {\n  (o) : 1 };\n", "連想配列キーを評価できません",
     4},
    // super in a function run with a this but outside a class.
    {"function g() { return super.x; }\nvar o = new Object();\no.h = g;\no.h();\n",
     "super は存在しません", 1},
    {"class A { }\nclass B extends A {\n  B() { super(); }\n}\nnew B();\n",
     "super クラスにコンストラクタは存在しません", 3},
    {"class A { int f() { return 1; } }\nclass B extends A {\n  int g() { return super . 5; }\n}\n"
     "new B().g();\n",
     "super メンバが指定されていません", 3},
    // Operators the operand does not evaluate.
    {"var u;\nvar x = 1;\nx = u - 1;\n", "- 演算子は評価されませんでした", 3},
    {"var x = 1;\nx =\n  null * 2;\n", "* 演算子は評価されませんでした", 3},
    {"var x = - null;\n", "- 単項演算子は評価されませんでした", 1},
    {"var u;\nvar x = ~ u;\n", "~ 単項演算子は評価されませんでした", 2},
};

TEST(ScriptRun, RunTimeErrorTextsAndTheirLines) {
    for (const ErrorCase& c : kErrorCases) {
        ODVirtualMachine vm;
        vm.Initialize(0);
        ODContext* pContext = vm.GetMainContext();
        SSystem::SString strText(c.script);
        vm.RunScript(pContext, strText.GetText(), u"main.od");
        EXPECT_EQ(vm.GetErrors().GetLength(), 0u) << c.script;
        EXPECT_EQ(PendingMessage(*pContext), c.message) << c.script;
        SSystem::SString strFile;
        SSystem::SString strLine;
        int32_t iPosition = -1;
        int32_t nLine = 0;
        pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
        EXPECT_EQ(nLine, c.line) << c.script;
        pContext->ClearException();
    }
}

// A context without a machine has no built-in classes: a type keyword in an
// expression names a type that is not defined.
TEST(ScriptRun, ATypeKeywordWithoutItsClassIsAnUndefinedBaseType) {
    ODContext context;
    ODScript script;
    SSystem::SParserErrorInterface sink;
    script.ParseText(&context, u"\n\nint", &sink);
    ODCodeStream stream(&script);
    context.m_currentGroup = &script;
    ODObject* pValue = context.Evaluate(stream, 0);
    EXPECT_EQ(pValue, nullptr);
    EXPECT_EQ(PendingMessage(context), "int は定義されていない基本型です");
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = -1;
    int32_t nLine = 0;
    context.GetErrorSource(strFile, strLine, iPosition, nLine);
    EXPECT_EQ(nLine, 3);
    context.ClearException();
}

}  // namespace
