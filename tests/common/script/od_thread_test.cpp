// The script thread object's procedure that the engine's own threads run:
// RunnableProcedure runs the runnable's run once in a fresh context on the
// owner's thread and deletes itself in its end hook (the sanitizer build sees
// a procedure that is not deleted, or deleted twice). And a thread object
// that was never started stops at once and copies into a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/script/od_context.h"
#include "common/script/od_thread.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "script_test_support.h"
#include "support/temp_directory.h"

using namespace Ondrel;

namespace {

// The integer a text evaluates to in the machine's main context.
int64_t ThreadEvaluate(ODVirtualMachine& vm, const char16_t* pwszText) {
    ODContext* pContext = vm.GetMainContext();
    ODObject* pValue = pContext->EvaluateText(pwszText, nullptr, nullptr);
    int64_t n = -1;
    if (pValue != nullptr) {
        pValue->GetInteger(n);
    }
    pContext->ReleaseObject(pValue);
    pContext->ClearException();
    return n;
}

// Loads a script that defines the runnable classes.
void ThreadLoad(ODVirtualMachine& vm, const qgx_test::TempDirectory& folder) {
    const std::string path = folder / "classes.od";
    {
        std::ofstream file(path);
        file << "class Counter { static int runs = 0;\n"
                "  void run() { Counter.runs = Counter.runs + 1; } }\n"
                "class Failing { void run() { throw new Exception(\"dropped\"); } }\n";
    }
    vm.LoadScript(vm.GetMainContext(), SSystem::SString(path.c_str()).GetText());
    ASSERT_EQ(vm.GetMainContext()->GetException(), nullptr);
}

}  // namespace

TEST(ODThreadRunnableProcedure, RunsOnceOnTheOwnersThreadAndDeletesItself) {
    qgx_test::TempDirectory folder;
    ODVirtualMachine vm;
    vm.Initialize(0);
    ThreadLoad(vm, folder);
    ODContext* pContext = vm.GetMainContext();
    for (const char16_t* pwszClass : {u"new Counter()", u"new Failing()"}) {
        ODObject* pRunnable = pContext->EvaluateText(pwszClass, nullptr, nullptr);
        ASSERT_NE(pRunnable, nullptr);
        auto* pProcedure = new ODThread::RunnableProcedure(&vm, nullptr, pRunnable, nullptr);
        EXPECT_EQ(pProcedure->m_bAutoDelete, 1);
        EXPECT_EQ(pProcedure->m_pThis, nullptr);
        pContext->ReleaseObject(pRunnable);  // the procedure holds it now
        // The owner: its own thread, begin hook, Run, end hook.
        std::thread owner([pProcedure] {
            SSystem::SProcedure* p = pProcedure;
            p->OnBegin();
            p->Run();
            p->OnEnd();
        });
        owner.join();
        // The failing run's exception went with its context.
        EXPECT_EQ(pContext->GetException(), nullptr);
    }
    EXPECT_EQ(ThreadEvaluate(vm, u"Counter.runs"), 1);
}

TEST(ODThreadObject, UnstartedThreadStopsAtOnceAndDuplicatesApart) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    auto* pThread = new ODThread(&vm, nullptr);
    ASSERT_NE(pThread->GetContext(), nullptr);
    EXPECT_EQ(pThread->GetContext()->m_owner, pThread);
    EXPECT_FALSE(pThread->IsRunning());
    EXPECT_TRUE(pThread->StopAndWait());
    ODObject* pCopy = pThread->Duplicate(vm.GetMainContext());
    auto* pCopyThread = vslDynamicCast<ODThread>(pCopy);
    ASSERT_NE(pCopyThread, nullptr);
    EXPECT_NE(pCopyThread->GetContext(), pThread->GetContext());
    EXPECT_EQ(pCopyThread->GetContext()->m_owner, pCopyThread);
    EXPECT_EQ(pCopyThread->GetVirtualMachine(), &vm);
    // Without a method "run" of its class a started thread just ends.
    EXPECT_TRUE(pCopyThread->Start());
    EXPECT_FALSE(pCopyThread->Start());
    for (int i = 0; i < 5000 && pCopyThread->IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pCopyThread->GetContext(), nullptr);
    EXPECT_EQ(vm.GetThreadCount(), 0);
    vm.GetMainContext()->ReleaseObject(pCopy);
    vm.GetMainContext()->ReleaseObject(pThread);
}
