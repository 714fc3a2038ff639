// The child machine through its natives: folder and archive programs, exit
// codes and their waits, release while main runs, and the saved state.
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "common/vm_environment/env_vm_test_support.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/temp_directory.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

namespace {

std::u16string ChildTestWide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A main that counts r1 down from nCount and then returns 7; with a huge
// count it runs until it is stopped.
EnvVmTest::Bytes ChildTestLoopModule(uint64_t nCount) {
    VmTest::VmAssembler a;
    const uint32_t nMain = a.Position();
    VmTest::VmAssembler::Label loop = a.NewLabel();
    a.MoveImm(1, nCount);
    a.Bind(loop);
    a.AddImm(1, 1, -1).Move(3, 1).Binary(0xC0, 3, VCSMirel2Processor::REG_ZERO);
    a.JumpIfSet(3, loop);
    a.MoveImm(VCSMirel2Processor::REG_ACC, 7).Ret();
    const uint32_t nEnd = a.Position();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, nMain, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"main", 0, nMain, int32_t(nEnd - nMain));
    return writer.Build();
}

// A module whose static initialiser counts down from a huge count: it runs
// until it is stopped.
EnvVmTest::Bytes ChildTestEndlessInitModule() {
    VmTest::VmAssembler a;
    const uint32_t nInit = a.Position();
    VmTest::VmAssembler::Label loop = a.NewLabel();
    a.MoveImm(1, uint64_t(1) << 62);
    a.Bind(loop);
    a.AddImm(1, 1, -1).Move(3, 1).Binary(0xC0, 3, VCSMirel2Processor::REG_ZERO);
    a.JumpIfSet(3, loop);
    a.MoveImm(VCSMirel2Processor::REG_ACC, 0).Ret();
    const uint32_t nEnd = a.Position();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, nInit, nInit);
    writer.Add("image", a.Code());
    writer.Function(u"init", 0, nInit, int32_t(nEnd - nInit));
    return writer.Build();
}

// A second calling context on the rig's VM, running.
struct ChildTestContext {
    explicit ChildTestContext(VirtualMachine* pVM) {
        context.vm = pVM;
        std::atomic_ref<uint32_t>(context.runState).store(VCSMirel2Processor::RUN_RUNNING);
    }
    Context context;
};

class ChildVM : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vcsRegisterAppBindings());
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
    }
    void TearDown() override {
        Platform::StopDialogService();
        Platform::DialogScript::Get().Reset();
    }

    // A folder program: the environment file and its main module.
    std::string Folder(const std::string& name, const EnvVmTest::Bytes& module) {
        const std::string folder = temp / name;
        std::filesystem::create_directories(folder);
        EnvVmTest::WriteFile(folder + "/main.mx", module);
        EnvVmTest::WriteText(folder + "/app.xml", "<script src='main.mx'/>");
        return folder + "/app.xml";
    }
    static EnvVmTest::Bytes CountingModule(bool bBreaks = false) {
        EnvVmTest::ModuleShape shape;
        shape.bOutput = false;
        shape.bMainBreaks = bBreaks;
        return EnvVmTest::BuildModule(shape);
    }
    uint64_t NewChild() { return rig.Add(vcs_new_object_SSystem_Mirel2VM(rig.Ctx(), 0)); }
    Mirel2VMObject* ChildOf(uint64_t n) { return rig.ObjectOf<Mirel2VMObject>(n); }
    uint64_t Open(uint64_t nChild, const std::string& path, const std::u16string& argument,
                  uint64_t nMode) {
        EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::OpenVM",
                           {nChild, rig.Text(ChildTestWide(path)), rig.Text(argument), nMode}),
                  u"<null>");
        return rig.R0();
    }
    // GetExitCode: r0 and the code written.
    std::pair<uint64_t, uint64_t> ExitCode(uint64_t nChild, uint64_t nTimeout) {
        const uint64_t nCode = rig.Alloc(8);
        std::memset(rig.Host(nCode, 8), 0x5A, 8);
        EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::GetExitCode", {nChild, nCode, nTimeout}),
                  u"<null>");
        uint64_t n;
        std::memcpy(&n, rig.Host(nCode, 8), 8);
        return {rig.R0(), n};
    }

    static constexpr uint64_t kNoLimit = ~uint64_t(0);
    static constexpr uint64_t kUnwritten = 0x5A5A5A5A5A5A5A5Aull;
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
};

}  // namespace

// Programs that open and run, and the ones that do not: their codes, and the
// exit codes read twice.
TEST_F(ChildVM, OpensFolderAndArchiveProgramsAndReadsExitCodes) {
    const std::string folder = Folder("folder", CountingModule());
    const std::string archive = temp / "app.arc";
    ASSERT_TRUE(EnvVmTest::WriteArchive(
        archive, {{"nivolen.xml",
                   EnvVmTest::Bytes{'<',  's', 'c', 'r', 'i', 'p', 't', ' ', 's',  'r', 'c', '=',
                                    '\'', 'm', 'a', 'i', 'n', '.', 'm', 'x', '\'', '/', '>'}},
                  {"main.mx", CountingModule()}}));
    const std::string bare = temp / "bare.arc";
    ASSERT_TRUE(EnvVmTest::WriteArchive(bare, {{"main.mx", CountingModule()}}));

    const uint64_t nChild = NewChild();
    Mirel2VMObject* pChild = ChildOf(nChild);
    ASSERT_NE(pChild, nullptr);
    EXPECT_STREQ(pChild->GetClassName(), "VCSMirel2::Mirel2VMObject");
    EXPECT_EQ(std::u16string(pChild->GetVMClassName()), u"SSystem::Mirel2VM");
    EXPECT_EQ(pChild->GetMode(), -1);

    const struct {
        std::string m_path;
        uint64_t m_nMode;
        std::u16string m_argument;
        uint64_t m_nOpened;
        uint64_t m_nExit;
    } cases[] = {
        {folder, 0, u"1234567", 0, 7},
        {archive, 1, u"abc", 0, 3},
        {folder, 2, u"x", 1, 0},  // no such mode
        {bare, 1, u"x", 1, 0},    // no environment file in the archive
        {temp / "missing.xml", 0, u"x", 1, 0},
        {folder, 1, u"x", 1, 0},  // not an archive
    };
    for (const auto& k : cases) {
        EXPECT_EQ(Open(nChild, k.m_path, k.m_argument, k.m_nMode), k.m_nOpened) << k.m_path;
        if (k.m_nOpened != 0) {
            EXPECT_EQ(pChild->GetMode(), -1);
            EXPECT_EQ(ExitCode(nChild, 0), std::make_pair(uint64_t(4), kUnwritten));
            continue;
        }
        EXPECT_EQ(pChild->GetMode(), int32_t(k.m_nMode));
        EXPECT_EQ(ExitCode(nChild, kNoLimit), std::make_pair(uint64_t(0), k.m_nExit));
        EXPECT_EQ(ExitCode(nChild, 1000), std::make_pair(uint64_t(0), k.m_nExit));
        // A limit of 0 is over before any wait.
        EXPECT_EQ(ExitCode(nChild, 0).first, 4u);
        EXPECT_EQ(pChild->GetState(), EnvironmentVM::STATE_MAIN_RETURNED);
    }
}

// A running child: a time-out of 0 gives 4 at once; ReleaseVM stops it and
// later waits give 4 until it runs again; a main that raises gives -1; a
// stopped caller gets 2; the object released while main runs goes cleanly.
TEST_F(ChildVM, RunningChildReleaseAndFailures) {
    const std::string forever = Folder("forever", ChildTestLoopModule(uint64_t(1) << 62));
    const std::string counting = Folder("counting", CountingModule());
    const std::string raising = Folder("raising", CountingModule(true));
    const uint64_t nChild = NewChild();
    const uint64_t nOther = NewChild();

    ASSERT_EQ(Open(nChild, forever, u"", 0), 0u);
    EXPECT_EQ(ExitCode(nChild, 0), std::make_pair(uint64_t(4), kUnwritten));
    EXPECT_EQ(ExitCode(nChild, 30), std::make_pair(uint64_t(4), kUnwritten));
    // A caller that is being stopped leaves the wait.
    rig.SetRunning(false);
    EXPECT_EQ(ExitCode(nChild, kNoLimit).first, 2u);
    rig.SetRunning(true);

    rig.R0() = 55;
    EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::ReleaseVM", {nChild}), u"<null>");
    EXPECT_EQ(rig.R0(), 55u);
    EXPECT_EQ(ChildOf(nChild)->GetMode(), -1);
    EXPECT_TRUE(ChildOf(nChild)->GetPath().IsEmpty());
    EXPECT_EQ(ExitCode(nChild, 20), std::make_pair(uint64_t(4), kUnwritten));

    ASSERT_EQ(Open(nChild, counting, u"12", 0), 0u);
    EXPECT_EQ(ExitCode(nChild, kNoLimit), std::make_pair(uint64_t(0), uint64_t(2)));
    ASSERT_EQ(Open(nChild, raising, u"12", 0), 0u);
    EXPECT_EQ(ExitCode(nChild, kNoLimit), std::make_pair(uint64_t(0), ~uint64_t(0)));

    // Released by the parent while main runs, with a waiter in GetExitCode.
    ASSERT_EQ(Open(nChild, forever, u"", 0), 0u);
    Context other;
    other.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
    const uint64_t nCode = rig.Alloc(8);
    std::thread waiter([&] {
        rig.CallOn(&other, u"SSystem::Mirel2VM::GetExitCode", {nChild, nCode, kNoLimit});
    });
    // The waiter is inside GetExitCode before the object goes.
    while (ChildOf(nChild)->GetUserCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.Vm().ReleaseObject(nChild, nullptr);
    waiter.join();
    EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], 4u);

    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        std::u16string m_error;
    } errors[] = {
        {u"SSystem::Mirel2VM::OpenVM", {nChild}, u"invalid this pointer at Mirel2VM::OpenVM"},
        {u"SSystem::Mirel2VM::ReleaseVM", {0}, u"invalid this pointer at Mirel2VM::ReleaseVM"},
        {u"SSystem::Mirel2VM::GetExitCode",
         {nChild},
         u"invalid this pointer at Mirel2VM::GetExitCode"},
        {u"SSystem::Mirel2VM::GetExitCode",
         {nOther, 0x7700000000000000ull, 0},
         u"invalid pointer for codeExit at Mirel2VM::GetExitCode"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(rig.Call(e.m_pwszNative, e.m_args), e.m_error);
    }
}

// A parent state saved while the child runs main: the restored child is
// opened again from its path and main goes on where it stood. Saved records
// with an unknown mode or run state do not load.
TEST_F(ChildVM, SavedWhileMainRunsContinuesAfterRestore) {
    const std::string forever = Folder("forever", ChildTestLoopModule(uint64_t(1) << 62));
    const uint64_t nChild = NewChild();
    ASSERT_EQ(Open(nChild, forever, u"", 0), 0u);
    Mirel2VMObject* pChild = ChildOf(nChild);
    while (pChild->GetState() != EnvironmentVM::STATE_RUNNING_MAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The parent's objects saved as the parent's state save writes them.
    VmTest::MemoryFile file;
    ASSERT_EQ(rig.Vm().SaveHeapState(file.Get(), rig.Ctx()), 0);
    uint64_t nSavedCounter;
    {
        // Main goes on running: its register is read with the world stopped.
        WorldLock world;
        nSavedCounter =
            dynamic_cast<VCSMirel2Processor::ContextShell*>(pChild->GetMainThread())->regs[1];
    }
    EXPECT_LT(nSavedCounter, uint64_t(1) << 62);
    EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::ReleaseVM", {nChild}), u"<null>");

    // A new parent loads them: the child is made by its constructor, opened
    // again from its path and resumed.
    BindingRig<> parent;
    // The class names as the saved parent had them (its state holds them).
    NameTable& names = rig.Vm().GetClassNames();
    for (uint32_t i = 0; i < names.GetCount(); ++i) {
        EXPECT_EQ(parent.Vm().AddClassName(names.GetName(i)->GetText()), int32_t(i));
    }
    file.Rewind();
    ASSERT_EQ(parent.Vm().LoadHeapState(file.Get(), parent.Ctx()), 0);
    Mirel2VMObject* pRestored = parent.ObjectOf<Mirel2VMObject>(nChild);
    ASSERT_NE(pRestored, nullptr);
    EXPECT_EQ(pRestored->GetMode(), 0);
    EXPECT_EQ(std::u16string(pRestored->GetPath().GetText()), ChildTestWide(forever));
    // Main starts again on a pooled thread: wait for it (a slow build takes
    // longer), then let it run a little.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pRestored->GetState() != EnvironmentVM::STATE_RUNNING_MAIN &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t nNow;
    {
        WorldLock world;
        nNow = dynamic_cast<VCSMirel2Processor::ContextShell*>(pRestored->GetMainThread())->regs[1];
    }
    EXPECT_LT(nNow, nSavedCounter);  // went on from where it stood
    uint64_t nCode = 0;
    EXPECT_EQ(pRestored->WaitForExit(&nCode, 0), SSystem::SWAIT_TIMEOUT);
    EXPECT_EQ(pRestored->GetState(), EnvironmentVM::STATE_RUNNING_MAIN);
    // The parent's reset stops the child.
    parent.Vm().ResetObjectSpace(nullptr);

    // Malformed records.
    std::vector<uint8_t> badMode;
    VmTest::PutU32(badMode, 5);
    VmTest::PutU32(badMode, 0);
    VmTest::PutU32(badMode, 0);
    std::vector<uint8_t> badState;
    VmTest::PutU32(badState, 0xFFFFFFFF);
    VmTest::PutU32(badState, 0);
    VmTest::PutU32(badState, 9);
    std::vector<uint8_t> longPath;
    VmTest::PutU32(longPath, 0);
    VmTest::PutU32(longPath, 0x10000000);
    for (const auto& bad : {badMode, badState, longPath, std::vector<uint8_t>{1, 2}}) {
        Mirel2VMObject broken;
        VmTest::MemoryFile f(bad);
        EXPECT_EQ(broken.LoadState(f.Get(), &rig.Vm(), rig.Ctx()), 1);
        EXPECT_EQ(broken.GetMode(), -1);
    }
}

// Two VM threads drive one child at once: one opens and runs programs while
// the other resets the child. Every call ends with its own answer, and the
// child is left in one piece: it opens and runs afterwards.
TEST_F(ChildVM, OpenAndReleaseFromTwoThreadsAreSerialised) {
    const std::string counting = Folder("counting", CountingModule());
    const std::string forever = Folder("forever", ChildTestLoopModule(uint64_t(1) << 62));
    const uint64_t nChild = NewChild();
    const uint64_t nCounting = rig.Text(ChildTestWide(counting));
    const uint64_t nForever = rig.Text(ChildTestWide(forever));
    const uint64_t nArgument = rig.Text(u"abcd");
    ChildTestContext opener(&rig.Vm());
    ChildTestContext releaser(&rig.Vm());
    constexpr int kRounds = 60;
    std::atomic<int> nBadAnswers{0};
    std::atomic<bool> bOpening{true};
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) {
            const uint64_t nPath = (i % 2) == 0 ? nCounting : nForever;
            if (rig.CallOn(&opener.context, u"SSystem::Mirel2VM::OpenVM",
                           {nChild, nPath, nArgument, 0}) != u"<null>") {
                ++nBadAnswers;
            }
        }
        bOpening = false;
    });
    // Resets for as long as the openings go on, at every moment of them.
    std::thread b([&] {
        for (uint32_t i = 0; bOpening.load(); ++i) {
            if (rig.CallOn(&releaser.context, u"SSystem::Mirel2VM::ReleaseVM", {nChild}) !=
                u"<null>") {
                ++nBadAnswers;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(i % 500));
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(nBadAnswers.load(), 0);
    // Each open answered 0 (opened and started) or a failing step's code.
    EXPECT_LE(opener.context.regs[VCSMirel2Processor::REG_ACC], 2u);

    ASSERT_EQ(Open(nChild, counting, u"12345", 0), 0u);
    EXPECT_EQ(ExitCode(nChild, kNoLimit), std::make_pair(uint64_t(0), uint64_t(5)));
    EXPECT_EQ(ChildOf(nChild)->GetMode(), 0);
}

// An opening whose static initialiser never ends does not hold the child for
// ever: ReleaseVM from another VM thread stops it, the opening fails and the
// child is reset.
TEST_F(ChildVM, ReleaseStopsAnOpeningWhoseInitialiserDoesNotEnd) {
    const std::string endless = Folder("endless", ChildTestEndlessInitModule());
    const std::string counting = Folder("counting", CountingModule());
    const uint64_t nChild = NewChild();
    const uint64_t nPath = rig.Text(ChildTestWide(endless));
    ChildTestContext opener(&rig.Vm());
    opener.context.regs[VCSMirel2Processor::REG_ACC] = 55;
    std::atomic<bool> bOpened{false};
    std::u16string answer;
    std::thread a([&] {
        answer = rig.CallOn(&opener.context, u"SSystem::Mirel2VM::OpenVM", {nChild, nPath, 0, 0});
        bOpened = true;
    });
    // The opening is running the initialiser.
    Mirel2VMObject* pChild = ChildOf(nChild);
    while (pChild->GetState() != EnvironmentVM::STATE_STATIC_INITIALIZING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(bOpened.load());
    EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::ReleaseVM", {nChild}), u"<null>");
    a.join();
    EXPECT_EQ(answer, u"<null>");
    EXPECT_NE(opener.context.regs[VCSMirel2Processor::REG_ACC], 0u);
    EXPECT_NE(opener.context.regs[VCSMirel2Processor::REG_ACC], 55u);
    EXPECT_EQ(pChild->GetMode(), -1);
    EXPECT_EQ(ExitCode(nChild, 0), std::make_pair(uint64_t(4), kUnwritten));
    // The child opens and runs again.
    ASSERT_EQ(Open(nChild, counting, u"123", 0), 0u);
    EXPECT_EQ(ExitCode(nChild, kNoLimit), std::make_pair(uint64_t(0), uint64_t(3)));
}

// The object released by the parent while another VM thread keeps opening
// and resetting it: the opening that runs at the release (its initialiser
// does not end) is stopped and fails, every later call fails with the
// this-pointer text, and the child is never touched after it is gone.
TEST_F(ChildVM, ReleasedObjectIsNotUsedByNativesOfOtherThreads) {
    const std::string counting = Folder("counting", CountingModule());
    const std::string endless = Folder("endless", ChildTestEndlessInitModule());
    const uint64_t nChild = NewChild();
    const uint64_t nCounting = rig.Text(ChildTestWide(counting));
    const uint64_t nEndless = rig.Text(ChildTestWide(endless));
    ChildTestContext caller(&rig.Vm());
    std::atomic<bool> bStop{false};
    std::atomic<int> nUnexpected{0};
    std::atomic<int> nCalls{0};
    std::thread a([&] {
        for (int i = 0; !bStop.load(); ++i) {
            const bool bOpen = (i % 3) != 2;
            const std::u16string answer =
                bOpen ? rig.CallOn(&caller.context, u"SSystem::Mirel2VM::OpenVM",
                                   {nChild, (i % 3) == 0 ? nCounting : nEndless, 0, 0})
                      : rig.CallOn(&caller.context, u"SSystem::Mirel2VM::ReleaseVM", {nChild});
            const std::u16string gone = bOpen ? u"invalid this pointer at Mirel2VM::OpenVM"
                                              : u"invalid this pointer at Mirel2VM::ReleaseVM";
            if (answer != u"<null>" && answer != gone) {
                ++nUnexpected;
            }
            ++nCalls;
        }
    });
    // The second call opens the program whose initialiser does not end: the
    // release comes while it runs.
    Mirel2VMObject* pChild = ChildOf(nChild);
    while (nCalls.load() < 1 || pChild->GetState() != EnvironmentVM::STATE_STATIC_INITIALIZING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig.Vm().ReleaseObject(nChild, nullptr);
    // After the release every call fails at once.
    const int nAfter = nCalls.load() + 1;
    while (nCalls.load() < nAfter + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bStop = true;
    a.join();
    EXPECT_EQ(nUnexpected.load(), 0);
    EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::OpenVM", {nChild, nCounting, 0, 0}),
              u"invalid this pointer at Mirel2VM::OpenVM");
    EXPECT_EQ(rig.Call(u"SSystem::Mirel2VM::ReleaseVM", {nChild}),
              u"invalid this pointer at Mirel2VM::ReleaseVM");
}
