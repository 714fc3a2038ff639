// "Runnable" and "Thread": the script cases (start, run, join, sleep,
// currentThread), the exception of a thread's run and dumpStack on the debug
// output, the this checks, stopping a running thread whose last reference
// goes, and many threads started, joined and dropped from several script
// threads at once (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_thread.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/script_machine_support.h"
#include "support/captured_debug_output.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using ScriptMachineTest::ScriptMachine;
using ScriptMachineTest::TextOf;

TEST(ODThreadClassesScript, StartRunJoinSleep) {
    RunScriptCases({
        {"a started thread runs the target's run on its own thread, where currentThread is it",
         "class Job extends Runnable {\n"
         "  void run() { print(\"run\", Thread.currentThread() == t, Thread.currentThread() != "
         "main); }\n"
         "}\nThread main = Thread.currentThread();\nThread t = new Thread(new Job());\n"
         "t.start();\nt.join();\nprint(\"joined\", Thread.currentThread() == main);\n",
         "run true true\njoined true\n", ""},
        {"run called directly runs on the caller; a second start does nothing",
         "class Job extends Runnable {\n  int n = 0;\n"
         "  void run() { n++; print(\"run\", n, Thread.currentThread() == t); }\n}\n"
         "Job job = new Job();\nThread t = new Thread(job);\nt.run();\nt.start();\nt.join();\n"
         "t.start();\nt.join();\nprint(job.n);\n",
         "run 1 false\nrun 2 true\n2\n", ""},
        {"a thread without target runs nothing; a class derived from Thread runs its own run",
         "Thread t = new Thread();\nt.start();\nt.join();\nt.run();\n"
         "class Mine extends Thread { void run() { print(\"mine\", Thread.currentThread() == "
         "this); } }\n"
         "Mine m = new Mine();\nm.start();\nm.join();\nprint(\"end\");\n",
         "mine true\nend\n", ""},
        {"join 0 waits without limit; join 50 returns after about 50 ms while the thread runs",
         "class Slow extends Runnable {\n  boolean done = false;\n"
         "  void run() { Thread.sleep(400); done = true; }\n}\n"
         "Slow s = new Slow();\nThread t = new Thread(s);\nt.start();\nt.join(0);\n"
         "print(s.done);\n"
         "Slow u = new Slow();\nThread v = new Thread(u);\nv.start();\n"
         "long a = System.currentTimeMillis();\nv.join(50);\n"
         "long d = System.currentTimeMillis() - a;\nprint(u.done, d >= 45);\n"
         "v.join();\nprint(u.done);\n",
         "true\nfalse true\ntrue\n", ""},
        {"sleep 25 waits at least 25 ms; sleep 0 and a negative time return",
         "long a = System.currentTimeMillis();\nThread.sleep(25);\n"
         "print(System.currentTimeMillis() - a >= 25);\nThread.sleep(0);\nThread.sleep(-5);\n"
         "print(\"ok\");\n",
         "true\nok\n", ""},
        {"join on a thread never started returns",
         "Thread t = new Thread();\nt.join();\nt.join(500);\nprint(\"ok\");\n", "ok\n", ""},
    });
}

// An exception of the target's run goes to the debug output with its
// position and goes no further; dumpStack writes the calling frames.
TEST(ODThreadClasses, ExceptionAndStackOnDebugOutput) {
    QgxTest::CapturedDebugOutput debug;
    ScriptMachine machine;
    EXPECT_EQ(machine.Run("class Bad extends Runnable {\n"
                          "  void run() {\n"
                          "    throw new Exception(\"failed in thread\");\n"
                          "  }\n"
                          "}\n"
                          "Thread t = new Thread(new Bad());\nt.start();\nt.join();\n"
                          "emit(\"after\");\n"
                          "class Deep { void down(int n) { Thread.dumpStack(); } }\n"
                          "new Deep().down(3);\n"),
              "");
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"after"});
    const std::string& text = debug.Text();
    const size_t nError = text.find("failed in thread");
    ASSERT_NE(nError, std::string::npos) << text;
    // The line of the throw.
    // The place of the throw: the script, line 3.
    EXPECT_NE(text.find(".od:3:"), std::string::npos) << text;
    EXPECT_LT(text.find(".od:3:"), nError) << text;
    EXPECT_NE(text.find("function Deep.down(int n)"), std::string::npos) << text;
    EXPECT_NE(text.find("this #"), std::string::npos) << text;
}

TEST(ODThreadClasses, ThisChecks) {
    ScriptMachine machine;
    ODContext* pContext = machine.Context();
    ODClass* pThread = machine.VM().FindClass(u"Thread");
    ASSERT_NE(pThread, nullptr);
    ODObject* pNotThread = pContext->NewString(SSystem::SString(u"x"));
    struct ThisCase {
        const char16_t* pwszMethod;
        const char* pszMessage;
    };
    const ThisCase cases[] = {
        {u"<init>", "Thread.<init> の this が Thread ではありません"},
        {u"start", "Thread.start の this が Thread ではありません"},
        {u"join", "Thread.join の this が Thread ではありません"},
        {u"run", ""},
    };
    for (const ThisCase& c : cases) {
        // <init> takes its one argument (null here).
        ODObject* arguments[1] = {nullptr};
        const int32_t nCount = c.pwszMethod[0] == u'<' ? 1 : 0;
        pContext->ReleaseObject(pContext->CallClassMethod(pNotThread, pThread, c.pwszMethod,
                                                          arguments, nCount, 0, nullptr));
        EXPECT_EQ(pContext->GetException() != nullptr ? TextOf(pContext->GetException()) : "",
                  c.pszMessage);
        pContext->ClearException();
    }
    pContext->ReleaseObject(pNotThread);
    // The classes: Runnable's run has no body; Thread does not derive from
    // Runnable.
    ODClass* pRunnable = machine.VM().FindClass(u"Runnable");
    ASSERT_NE(pRunnable, nullptr);
    EXPECT_FALSE(pThread->IsDerivedFrom(pRunnable));
    EXPECT_NE(vslDynamicCast<ODThread>(pThread->m_pPrototype), nullptr);
    EXPECT_EQ(pRunnable->m_pPrototype, nullptr);
    // The machine's main thread object is of the class.
    EXPECT_EQ(machine.VM().GetMainThread()->m_pClass, pThread);
}

// Dropping the last reference of a running thread stops it within the abort
// slice; a thread whose own code drops the last reference runs to its end
// and takes its object with it.
TEST(ODThreadClasses, DroppedThreadsStop) {
    ScriptMachine machine;
    EXPECT_EQ(
        machine.Run("class Sleeper extends Runnable {\n"
                    "  void run() { emit(\"asleep\"); Thread.sleep(20000); emit(\"woke\"); }\n"
                    "}\n"
                    "Thread t = new Thread(new Sleeper());\nt.start();\n"
                    "Thread.sleep(50);\n"
                    "long a = System.currentTimeMillis();\nt = null;\n"
                    "long d = System.currentTimeMillis() - a;\nemit(d < 1000);\n"),
        "");
    std::vector<std::string> lines = machine.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "true");
    EXPECT_EQ(machine.VM().GetThreadCount(), 0);

    machine.ClearLines();
    EXPECT_EQ(machine.Run("class Dropper extends Runnable {\n"
                          "  void run() { Thread.sleep(20); keep = null; emit(\"dropped\");\n"
                          "    Thread.sleep(20); emit(\"end\"); }\n"
                          "}\n"
                          "Thread keep = new Thread(new Dropper());\nkeep.start();\n"
                          "Thread.sleep(300);\n"),
              "");
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"dropped", "end"}));
}

// A thread that does not stop within the stop's waits (here 20 of them): its
// context is not deleted under it; the thread deletes the context and the
// object when it ends (the sanitizer build sees a leak or a use after free).
TEST(ODThreadClasses, ThreadThatDoesNotStopKeepsItsObject) {
    static std::atomic<bool> s_bRelease{false};
    s_bRelease = false;
    ScriptMachine machine;
    machine.DefineFunction(
        u"block",
        [](ODContext*, void*, ODObject*, ODObject**, int32_t) -> ODObject* {
            // A native that does not look at the abort request.
            while (!s_bRelease.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return nullptr;
        },
        nullptr);
    ODThread::SetStopWaitSteps(20);
    EXPECT_EQ(
        machine.Run("class Blocker extends Runnable { void run() { emit(\"in\"); block(); } }\n"
                    "Thread t = new Thread(new Blocker());\nt.start();\nThread.sleep(50);\n"
                    "t = null;\nemit(\"dropped\");\n"),
        "");
    ODThread::SetStopWaitSteps(0);
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"in", "dropped"}));
    EXPECT_EQ(machine.VM().GetThreadCount(), 1);
    s_bRelease = true;
    for (int i = 0; i < 5000 && machine.VM().GetThreadCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(machine.VM().GetThreadCount(), 0);
}

// 1,000 threads started, joined or dropped from four script threads at once.
TEST(ODThreadClasses, ManyThreadsFromFourThreads) {
    ScriptMachine machine;
    EXPECT_EQ(machine.Run("class Work extends Runnable {\n"
                          "  int sum = 0;\n"
                          "  void run() { for (int i = 0; i < 20; i++) sum += i; }\n"
                          "}\n"
                          "class Spawner extends Runnable {\n"
                          "  int id;\n  Spawner(int n) { id = n; }\n"
                          "  void run() {\n"
                          "    int joined = 0;\n"
                          "    for (int i = 0; i < 250; i++) {\n"
                          "      Work w = new Work();\n"
                          "      Thread t = new Thread(w);\n"
                          "      t.start();\n"
                          "      if (i % 2 == 0) { t.join(); if (w.sum == 190) joined++; }\n"
                          "    }\n"
                          "    emit(\"spawner\", joined);\n"
                          "  }\n"
                          "}\n"
                          "Thread[] s = new Thread[4];\n"
                          "for (int k = 0; k < 4; k++) { s[k] = new Thread(new Spawner(k)); "
                          "s[k].start(); }\n"
                          "for (int k = 0; k < 4; k++) s[k].join();\n"),
              "");
    const std::vector<std::string> lines = machine.Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line, "spawner 125");
    }
}

// A thread's end drops its context after the thread has left the machine's
// list, and the last release of its runnable runs the runnable's finalizer
// there. A host that deletes the machine as soon as no thread is listed
// finds the machine waiting for that end: the finalizer's function still
// runs inside a live machine (else it ran in a deleted one, which the
// sanitizer build reports too).
TEST(ODThreadClasses, MachineWaitsForAThreadStillEnding) {
    static std::atomic<bool> s_bMachineGone{false};
    static std::atomic<int> s_nEnded{0};
    s_bMachineGone = false;
    s_nEnded = 0;
    {
        ScriptMachine machine;
        machine.DefineFunction(
            u"slowEnd",
            [](ODContext*, void*, ODObject*, ODObject**, int32_t) -> ODObject* {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                s_nEnded = s_bMachineGone.load() ? 2 : 1;
                return nullptr;
            },
            nullptr);
        EXPECT_EQ(machine.Run("class Slow extends Runnable {\n"
                              "  void run() {}\n"
                              "  void finalize() { slowEnd(); }\n"
                              "}\n"
                              "Thread t = new Thread(new Slow());\nt.start();\n"),
                  "");
        for (int i = 0; i < 5000 && machine.VM().GetThreadCount() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(machine.VM().GetThreadCount(), 0);
    }
    s_bMachineGone = true;
    EXPECT_EQ(s_nEnded.load(), 1);
}
