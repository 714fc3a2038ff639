// The processor context: initial state, address translation and its caches,
// run state and error text, the register dump, the loop's handling of a
// throwing routine, and the stop-the-world lock with a running context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/vm/vcs_context.h"
#include "platform/core/debug_output.h"
#include "support/captured_debug_output.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;
using VmTest::VmRunner;

TEST(VmContext, FreshContextState) {
    auto pContext = std::make_unique<Context>();
    Context& c = *pContext;
    c.Initialize(0x1000, 0x07000002);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.regs) % 16, 0u);
    EXPECT_EQ(c.ipHandle, 0x01000000u);
    EXPECT_EQ(c.regs[REG_SP], 0x0700000200001000ull);
    EXPECT_EQ(c.regs[REG_ZERO], 0u);
    EXPECT_EQ(c.regs[REG_ONE], 1u);
    EXPECT_EQ(c.regs[REG_FILL], ~uint64_t(0));
    EXPECT_EQ(c.regs[REG_FFFFFFFF], 0xFFFFFFFFull);
    EXPECT_EQ(c.regs[REG_FFFF], 0xFFFFu);
    EXPECT_EQ(c.regs[REG_FF], 0xFFu);
    EXPECT_EQ(c.regs[246], 0u);
    EXPECT_EQ(c.regs[REG_DOUBLE_ONE], 0x3FF0000000000000ull);
    EXPECT_EQ(c.regs[REG_PI], 0x400921FB54442D18ull);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.runState, RUN_FINISHED);
    EXPECT_EQ(c.codeImage, nullptr);
    EXPECT_EQ(c.translationValid, 0u);
    EXPECT_EQ(c.translate, &Context::DefaultTranslate);
    EXPECT_EQ(std::memcmp(c.handlers, Context::s_mainHandlers, sizeof(c.handlers)), 0);
    EXPECT_EQ(std::memcmp(c.loaders, Context::s_mainLoaders, sizeof(c.loaders)), 0);
    // Store types 5-7 share the routines of 1-3.
    EXPECT_EQ(c.storers[5], c.storers[1]);
    EXPECT_EQ(c.storers[7], c.storers[3]);
}

// A far jump takes a kept binding only while every condition of the
// owner's attachment holds; otherwise nothing changes.
TEST(VmContext, FarJumpTakesAKeptBindingOnlyWhileItHolds) {
    auto pContext = std::make_unique<Context>();
    Context& c = *pContext;
    EXPECT_EQ(c.farGeneration, 0u);
    EXPECT_EQ(c.farBindings[0].generation, 0u);
    EXPECT_EQ(c.farBindings[1].generation, 0u);
    const uint8_t own[8] = {};
    const uint8_t image[8] = {};
    const uint8_t entries[8] = {};
    const uint8_t region[8] = {};
    const uint8_t origin[8] = {};
    auto* const pVM = reinterpret_cast<VCSMirel2::VirtualMachine*>(uintptr_t(0x1000));
    uint8_t stack[16] = {};
    struct Case {
        const char* pszName;
        void (*pfnChange)(Context&);
        uint32_t hTarget;
        bool bTaken;
    };
    const Case cases[] = {
        {"first entry", [](Context&) {}, 0x01000003, true},
        {"second entry", [](Context&) {}, 0x01000004, true},
        {"no entry for the handle", [](Context&) {}, 0x01000005, false},
        {"the end of a call from the host", [](Context&) {}, 0xFFFFFFFF, false},
        {"mapping changed", [](Context&) { NoteMappingChange(); }, 0x01000003, false},
        {"no attachment", [](Context& r) { r.farGeneration = 0; }, 0x01000003, false},
        {"entry of an older generation", [](Context& r) { r.farBindings[0].generation -= 1; },
         0x01000003, false},
        {"another vm", [](Context& r) { r.vm = nullptr; }, 0x01000003, false},
        {"own translation", [](Context& r) { r.translate = nullptr; }, 0x01000003, false},
        {"volatile translation", [](Context& r) { r.translationVolatile = 1; }, 0x01000003, false},
        {"no stack", [](Context& r) { r.stackSegment.m_pHost = nullptr; }, 0x01000003, false},
        {"another stack object", [](Context& r) { r.regs[REG_SP] += uint64_t(1) << 32; },
         0x01000003, false},
        {"suspended", [](Context& r) { r.runState = RUN_SUSPENDED; }, 0x01000003, false},
    };
    for (const Case& t : cases) {
        c.Initialize(0x10, 0x07000002);
        c.vm = pVM;
        c.runState = RUN_RUNNING;
        c.stackSegment = {0x07000002, 0, sizeof(stack), stack};
        c.codeImage = own;
        c.codeSize = 8;
        const uint64_t nGeneration = GetMappingGeneration();
        c.farGeneration = nGeneration;
        c.farBindings[0] = {nGeneration, pVM, image, entries, region, origin, 6, 0x01000003};
        c.farBindings[1] = {nGeneration, pVM, image + 1, entries, region, nullptr, 5, 0x01000004};
        c.ipHandle = t.hTarget;
        c.flags = FLAG_FAR_JUMP;
        t.pfnChange(c);
        EXPECT_EQ(c.RebindKeptFarJump(), t.bTaken) << t.pszName;
        EXPECT_EQ(c.flags, t.bTaken ? 0u : uint32_t(FLAG_FAR_JUMP)) << t.pszName;
        if (!t.bTaken) {
            EXPECT_EQ(c.codeImage, own) << t.pszName;
            EXPECT_EQ(c.codeSize, 8u) << t.pszName;
        } else if (t.hTarget == 0x01000003) {
            EXPECT_EQ(c.codeImage, image) << t.pszName;
            EXPECT_EQ(c.codeSize, 6u) << t.pszName;
            EXPECT_EQ(c.nativeImage, entries) << t.pszName;
            EXPECT_EQ(c.nativeBase, region) << t.pszName;
            EXPECT_EQ(c.nativeOrigin, origin) << t.pszName;
        } else {
            EXPECT_EQ(c.codeImage, image + 1) << t.pszName;
            EXPECT_EQ(c.codeSize, 5u) << t.pszName;
            EXPECT_EQ(c.nativeOrigin, nullptr) << t.pszName;
        }
    }
    // A fresh start forgets what was kept.
    c.Initialize(0x10, 0x07000002);
    EXPECT_EQ(c.farGeneration, 0u);
    EXPECT_EQ(c.farBindings[0].generation, 0u);
}

TEST(VmContext, TranslationFillsTheTableAndTheCaches) {
    VmRunner v;
    Context& c = v.Context();
    uint32_t hData = uint32_t(v.DataPointer() >> 32);
    std::memcpy(v.DataHost() + 8, "\x2A\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(c.loaders[MEMORY_64](&c, 8, hData), 42u);
    uint32_t i = (hData ^ (hData >> 21)) & 31;
    EXPECT_NE(c.translationValid & (1u << i), 0u);
    EXPECT_EQ(c.translationTable[i].m_nHandle, hData);
    EXPECT_EQ(c.readCache[hData & 3].m_nHandle, hData);
    // A handle with the same low two bits and no object: a fault that
    // replaces the cache entry; the next load of the first handle
    // translates afresh and succeeds.
    uint32_t hMissing = (hData & 3) | 0x07FFFF00;
    EXPECT_EQ(c.loaders[MEMORY_64](&c, 8, hMissing), 0u);
    EXPECT_EQ(c.flags, FLAG_READ_FAULT);
    EXPECT_EQ(c.readCache[hData & 3].m_nSize, 0u);
    c.flags = 0;
    EXPECT_EQ(c.loaders[MEMORY_64](&c, 8, hData), 42u);
    EXPECT_EQ(c.flags, 0u);
    c.storers[MEMORY_UINT8](&c, 9, hData, 0x1FF);
    EXPECT_EQ(v.DataHost()[9], 0xFF);
    c.ClearCaches();
    EXPECT_EQ(c.translationValid, 0u);
    EXPECT_EQ(c.readCache[hData & 3].m_nHandle, 0u);
}

TEST(VmContext, TypedLoadsAndStoresConvert) {
    VmRunner v;
    Context& c = v.Context();
    uint32_t hData = uint32_t(v.DataPointer() >> 32);
    float f = 1.5f;
    std::memcpy(v.DataHost(), &f, 4);
    double d;
    uint64_t n = c.loaders[MEMORY_FLOAT](&c, 0, hData);
    std::memcpy(&d, &n, 8);
    EXPECT_EQ(d, 1.5);
    d = 1.0 / 3.0;
    std::memcpy(&n, &d, 8);
    c.storers[MEMORY_FLOAT](&c, 4, hData, n);
    std::memcpy(&f, v.DataHost() + 4, 4);
    EXPECT_EQ(f, float(1.0 / 3.0));
    v.DataHost()[8] = 0x80;
    EXPECT_EQ(c.loaders[MEMORY_INT8](&c, 8, hData), 0xFFFFFFFFFFFFFF80ull);
    EXPECT_EQ(c.loaders[MEMORY_UINT8](&c, 8, hData), 0x80u);
    // The frame routines convert the same way at a host address.
    EXPECT_EQ(Context::s_frameReaders[MEMORY_INT8](v.DataHost() + 8), 0xFFFFFFFFFFFFFF80ull);
    Context::s_frameWriters[MEMORY_UINT16](v.DataHost() + 8, 0x12345);
    EXPECT_EQ(Context::s_frameReaders[MEMORY_UINT16](v.DataHost() + 8), 0x2345u);
    EXPECT_EQ(c.flags, 0u);
}

TEST(VmContext, HostPointerThroughTheLockedTranslation) {
    VmRunner v(0x1000, 0x100);
    Context& c = v.Context();
    uint32_t hData = uint32_t(v.DataPointer() >> 32);
    EXPECT_EQ(c.GetHostPointer(0x10, hData, 0xF0), v.DataHost() + 0x10);
    EXPECT_EQ(c.GetHostPointer(0x10, hData, 0xF1), nullptr);
    EXPECT_EQ(c.GetHostPointer(0, 0x07FFFFFF, 1), nullptr);
    EXPECT_EQ(c.translationValid, 0u);  // nothing cached
}

TEST(VmContext, RunStateAndSleep) {
    Context c;
    EXPECT_EQ(c.SetRunState(RUN_RUNNING), RUN_FINISHED);
    EXPECT_EQ(c.flags, FLAG_RUN_STATE_CHANGED);
    EXPECT_EQ(c.SetRunState(RUN_SUSPENDED), RUN_RUNNING);
    c.flags = 0;
    c.SleepFrames(-1);
    EXPECT_EQ(c.runState, RUN_SLEEPING);
    EXPECT_EQ(c.sleepFrames, -1);
    EXPECT_EQ(c.flags, FLAG_RUN_STATE_CHANGED);
}

TEST(VmContext, ErrorMessageSetAndCleared) {
    Context c;
    c.SetErrorMessage(u"first");
    c.SetErrorMessage(u"second");
    ASSERT_NE(c.errorMessage, nullptr);
    EXPECT_EQ(std::u16string(c.errorMessage), u"second");
    EXPECT_EQ(c.flags, FLAG_ERROR_MESSAGE);
    c.SetErrorMessage(nullptr);
    EXPECT_EQ(c.errorMessage, nullptr);
    EXPECT_EQ(c.flags, 0u);
}

TEST(VmContext, DumpRegistersWritesIpAndSixtyFourLines) {
    Context c;
    c.ipOffset = 0x1234;
    c.regs[1] = 0x0000000500000006ull;
    QgxTest::CapturedDebugOutput out;
    c.DumpRegisters();
    EXPECT_EQ(out.Text().rfind("ip=01000000:00001234\n"
                               "r0=00000000:00000000 r1=00000005:00000006 "
                               "r2=00000000:00000000 r3=00000000:00000000\n",
                               0),
              0u);
    size_t nLines = 0;
    for (char ch : out.Text()) {
        nLines += ch == '\n';
    }
    EXPECT_EQ(nLines, 65u);
    EXPECT_NE(out.Text().find("r252=00000000:00000000 r253="), std::string::npos);
}

void ThrowingRoutine(Context*) {
    throw std::runtime_error("routine failed");
}

TEST(VmContext, ThrowingRoutineBecomesAnInvalidInstruction) {
    VmRunner v;
    v.Load({0xFE, 0xFE, 0xFD});
    v.Context().handlers[0xFE] = &ThrowingRoutine;
    QgxTest::CapturedDebugOutput out;
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(out.Text(), "exception in Context::ExecuteCore\n");
    EXPECT_EQ(countRuningContext, 0u);
}

TEST(VmContext, AssertLockWithoutRunningContextsCountsHolders) {
    vcsAssertLock();
    EXPECT_EQ(maskGlobalInterrupt & FLAG_STOP_THE_WORLD, FLAG_STOP_THE_WORLD);
    vcsAssertLock();
    EXPECT_EQ(countAssertLocked, 2u);
    vcsAssertUnlock();
    EXPECT_EQ(maskGlobalInterrupt & FLAG_STOP_THE_WORLD, FLAG_STOP_THE_WORLD);
    EXPECT_EQ(signalUnlocked->Value(), 0u);
    vcsAssertUnlock();
    EXPECT_EQ(maskGlobalInterrupt & FLAG_STOP_THE_WORLD, 0u);
    EXPECT_EQ(countAssertLocked, 0u);
    EXPECT_EQ(signalUnlocked->Value(), 1u);
    // A release without a holder changes nothing.
    vcsAssertUnlock();
    EXPECT_EQ(countAssertLocked, 0u);
}

// Waits until a context has entered its loop on another thread, and gives
// it a moment to spin. The registers of a running context are its own: the
// test reads them only once it has stopped.
void WaitUntilRunning() {
    while (std::atomic_ref<uint32_t>(countRuningContext).load() == 0) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A context spinning in a loop leaves it for the lock; while the lock is
// held no context runs; a context started while it is held stops before its
// first instruction.
TEST(VmContext, StopTheWorldStopsARunningContext) {
    VmTest::VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.AddImm(1, 1, 1).Jump(loop);
    VmRunner v;
    v.Load(a.Code());
    std::atomic<uint32_t> nResult{0};
    std::thread runner([&] { nResult = v.Run(); });
    // The registers belong to the running thread: wait on the count of
    // running contexts, and read them only after the runner has ended.
    WaitUntilRunning();
    vcsAssertLock();
    EXPECT_EQ(std::atomic_ref<uint32_t>(countRuningContext).load(), 0u);
    runner.join();
    EXPECT_EQ(nResult.load(), FLAG_STOP_THE_WORLD);
    const uint64_t nCount = v.Reg(1);
    // Entering while the world is stopped runs nothing.
    EXPECT_EQ(v.Context().ExecuteCore(), FLAG_STOP_THE_WORLD);
    EXPECT_EQ(v.Reg(1), nCount);
    vcsAssertUnlock();
}

// A flag another thread raises stops a context spinning in a loop.
TEST(VmContext, RunStateChangeStopsARunningContext) {
    VmTest::VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.AddImm(1, 1, 1).Move(2, 1).Binary(0xA2, 2, 2).Jump(loop);
    VmRunner v;
    v.Load(a.Code());
    std::atomic<uint32_t> nResult{0};
    std::thread runner([&] { nResult = v.Run(); });
    WaitUntilRunning();
    EXPECT_EQ(v.Context().SetRunState(RUN_SUSPENDED), RUN_FINISHED);
    runner.join();
    EXPECT_EQ(nResult.load(), FLAG_RUN_STATE_CHANGED);
    EXPECT_EQ(v.Context().runState, RUN_SUSPENDED);
}

}  // namespace
