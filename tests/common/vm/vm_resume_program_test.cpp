// The resume program's states: saved inside a call on the main thread (one
// and two calls deep) and between calls, each loaded into a fresh VM with
// the same module, relinked and resumed; the interrupted call runs to its
// result and the module's functions are called afterwards. The states are
// the seeds of the vm_state_resume fuzz target.
#include "vm_resume_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/vm/vcs_module.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_run_deadline.h"
#include "support/captured_debug_output.h"
#include "support/resource_budget.h"

using namespace VCSMirel2;
using VCSMirel2Processor::REG_ACC;

namespace {

class VmResumeProgram : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NativeBinding::RegisterNatives(VmResume::kNatives,
                                                   uint32_t(std::size(VmResume::kNatives))));
        m_bRegistered = true;
    }
    void TearDown() override {
        if (m_bRegistered) {
            NativeBinding::WithdrawNatives(VmResume::kNatives);
        }
    }

    // A VM with the module attached.
    static void Start(VmResume::ResumeVM& vm, ExecutableModule& module) {
        VmTest::MemoryFile file(VmResume::BuildModule());
        ASSERT_EQ(module.ReadModule(file.Get()), 0);
        vm.Initialize();
        ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);
    }

    // Runs the function with one argument on the VM's main thread: r0.
    static uint64_t RunOnMain(VmResume::ResumeVM& vm, const char16_t* pwszName, uint64_t nArg) {
        auto* pMain = dynamic_cast<ThreadObject*>(vm.GetMainThread());
        EXPECT_NE(pMain, nullptr);
        if (pMain == nullptr) {
            return 0;
        }
        const uint64_t nFunction = vm.GetFunctionAddress(pwszName, nullptr);
        EXPECT_NE(nFunction, 0u) << "no function";
        VmTest::RunDeadline deadline(pMain);
        EXPECT_EQ(
            pMain->RunFunction(vcsPointerOffset(nFunction), vcsPointerHandle(nFunction), &nArg, 1),
            nullptr);
        EXPECT_FALSE(deadline.Finish());
        return pMain->regs[REG_ACC];
    }

    // The state saved while the main thread runs pwszName(nArg), which
    // returns nResult.
    static std::vector<uint8_t> SavedInside(const char16_t* pwszName, uint64_t nArg,
                                            uint64_t nResult) {
        ExecutableModule module;
        VmResume::ResumeVM vm;
        Start(vm, module);
        VmTest::MemoryFile state;
        VmResume::g_pSavingVM = &vm;
        VmResume::g_pSavedState = &state;
        VmResume::g_nSaveResult = -1;
        EXPECT_EQ(RunOnMain(vm, pwszName, nArg), nResult);
        VmResume::g_pSavingVM = nullptr;
        VmResume::g_pSavedState = nullptr;
        EXPECT_EQ(VmResume::g_nSaveResult, 0);
        vm.Shutdown();
        return state.Bytes();
    }

    // The state of a VM between calls, with a block of VM memory and a
    // buffer object in its heap.
    static std::vector<uint8_t> SavedBetweenCalls() {
        ExecutableModule module;
        VmResume::ResumeVM vm;
        Start(vm, module);
        EXPECT_EQ(RunOnMain(vm, u"Compute", 2), 7u);
        const uint64_t nBlock = vm.AllocateMemory(48, 0);
        std::memcpy(vm.GetHostPointer(nBlock, 8), "resumed", 8);
        auto* pBuffer = new BufferObject();
        pBuffer->Allocate(32, 0);
        vm.AddObject(pBuffer, 0);
        VmTest::MemoryFile state;
        EXPECT_EQ(vm.PrepareSave(&vm, nullptr), 0);
        EXPECT_EQ(vm.SaveFullState(state.Get(), &vm, nullptr), 0);
        vm.Shutdown();
        return state.Bytes();
    }

    struct Seed {
        const char* pszName;
        std::vector<uint8_t> bytes;
        uint64_t nInterruptedResult;  // r0 when the interrupted call ends; 0: none
    };
    static std::vector<Seed> Seeds() {
        return {{"saved_in_call", SavedInside(u"SaveAndTriple", 14, 42), 42},
                {"saved_two_calls_deep", SavedInside(u"Nested", 4, 39), 39},
                {"saved_between_calls", SavedBetweenCalls(), 0}};
    }

    bool m_bRegistered = false;
};

}  // namespace

// Each state loads into a fresh VM; an interrupted call runs to its result
// on the main thread; the module's functions run on it afterwards.
TEST_F(VmResumeProgram, SavedStatesResumeInAFreshVM) {
    for (const Seed& seed : Seeds()) {
        SCOPED_TRACE(seed.pszName);
        ASSERT_FALSE(seed.bytes.empty());
        ExecutableModule module;
        VmResume::ResumeVM fresh;
        Start(fresh, module);
        VmTest::MemoryFile state(seed.bytes);
        ASSERT_EQ(fresh.LoadFullState(state.Get(), &fresh, nullptr), 0);
        ASSERT_EQ(fresh.RelinkAfterLoad(&fresh, nullptr), 0);
        ASSERT_EQ(fresh.ResumeAfterLoad(&fresh, nullptr), 0);
        auto* pMain = dynamic_cast<ThreadObject*>(fresh.GetMainThread());
        ASSERT_NE(pMain, nullptr);
        if (seed.nInterruptedResult != 0) {
            EXPECT_EQ(pMain->GetRunState(), VCSMirel2Processor::RUN_RUNNING);
            VmTest::RunDeadline deadline(pMain);
            EXPECT_EQ(pMain->Run(), nullptr);
            ASSERT_FALSE(deadline.Finish());
            EXPECT_EQ(pMain->regs[REG_ACC], seed.nInterruptedResult);
        }
        EXPECT_EQ(RunOnMain(fresh, u"Compute", 5), 16u);
        EXPECT_EQ(RunOnMain(fresh, u"Count", 1000), 7u);
        fresh.Shutdown();
    }
}

// A saved state (found by the fuzz target) whose load fails after it has
// left a thread of the thread heap inside a procedure; that thread's system
// thread, resumed, keeps
// passing through the VM's lock: the shutdown aborts it before the reset
// deletes it (the reset holds that lock, so the abort waited in vain and
// the object was freed under its running thread).
TEST_F(VmResumeProgram, ShutdownEndsAThreadALoadedStateLeftInAProcedure) {
    std::ifstream in(std::string(QGX_VM_RESUME_SEEDS) + "/thread_in_procedure_at_shutdown.bin",
                     std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(256 << 20, 20, [&bytes] {
        QgxTest::CapturedDebugOutput debug;
        ExecutableModule module;
        VmResume::ResumeVM vm;
        Start(vm, module);
        VmTest::MemoryFile state(bytes);
        // The load fails midway, with the thread already resumed.
        if (vm.LoadFullState(state.Get(), &vm, nullptr) == 0 &&
            vm.RelinkAfterLoad(&vm, nullptr) == 0) {
            vm.ResumeAfterLoad(&vm, nullptr);
        }
        vm.Shutdown();
        return debug.Text().find("failed to abort") != std::string::npos ? 2 : 0;
    });
    EXPECT_TRUE(r.bFinished) << r.Describe();
    EXPECT_EQ(r.nResult, 0);
}

// Writes the states as seeds of the vm_state_resume fuzz target: run with
// --gtest_also_run_disabled_tests and QGX_VM_SEED_DIR set to the fuzz/corpus
// folder.
TEST_F(VmResumeProgram, DISABLED_WriteSeeds) {
    const char* pDir = std::getenv("QGX_VM_SEED_DIR");
    ASSERT_NE(pDir, nullptr);
    const std::filesystem::path dir = std::filesystem::path(pDir) / "vm_state_resume";
    std::filesystem::create_directories(dir);
    for (const Seed& seed : Seeds()) {
        std::ofstream out(dir / (std::string(seed.pszName) + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  std::streamsize(seed.bytes.size()));
    }
}
