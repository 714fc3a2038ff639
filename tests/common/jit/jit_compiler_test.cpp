#include "common/jit/jit_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/jit/jit_recording_assembler.h"
#include "common/vm/vcs_context.h"
#include "support/vm_assembler.h"

namespace VCSMirel2JIT {
namespace {

using VmTest::VmAssembler;

class NativeCompilerTest : public ::testing::Test {
protected:
    NativeCompilerTest()
        : m_region(new CodeRegion(size_t(8) << 20)),
          m_mainBuffer(m_region),
          m_coldBuffer(m_region),
          m_main(&m_log, "main"),
          m_cold(&m_log, "cold") {
        m_region->Release();
        m_main.SetCodeBuffers(&m_mainBuffer, &m_coldBuffer);
        m_cold.SetCodeBuffers(&m_coldBuffer, nullptr);
        m_compiler.SetAssemblers(&m_main, &m_cold);
    }

    // Compiles code placed at a function offset; false when refused.
    bool Compile(const std::vector<uint8_t>& code, uint32_t nOffset = 0x40) {
        m_code = code;
        m_log.clear();
        m_compiler.SetFunction(m_code.data(), nullptr, nOffset, uint32_t(m_code.size()));
        if (!m_compiler.Prescan()) {
            return false;
        }
        m_compiler.Generate();
        return true;
    }

    std::vector<uint32_t> PatchedPositions(uint32_t nOffset = 0x40) const {
        std::vector<uint32_t> v;
        for (const EntryPatch& p : m_compiler.GetPatches()) {
            v.push_back(p.m_nOffset - nOffset);
        }
        return v;
    }
    size_t Count(const std::string& s) const {
        return size_t(std::count(m_log.begin(), m_log.end(), s));
    }
    bool Has(const std::string& prefix) const {
        return std::any_of(m_log.begin(), m_log.end(),
                           [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }

    CodeRegion* m_region;
    X86CodeBuffer m_mainBuffer;
    X86CodeBuffer m_coldBuffer;
    std::vector<std::string> m_log;
    RecordingAssembler m_main;
    RecordingAssembler m_cold;
    NativeCompiler m_compiler;
    std::vector<uint8_t> m_code;
};

TEST_F(NativeCompilerTest, FirstInstructionOfAFunctionIsPatched) {
    VmAssembler a;
    a.Binary(0xA0, 1, 2).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(PatchedPositions(), std::vector<uint32_t>{0});
    EXPECT_EQ(Count("cold.EmitEntry"), 1u);
    // A function shorter than 4 bytes gets no patch.
    ASSERT_TRUE(Compile({0x9C, 0x01}));
    EXPECT_TRUE(PatchedPositions().empty());
}

TEST_F(NativeCompilerTest, PatchesAreCollectedNotWritten) {
    VmAssembler a;
    a.Binary(0xA0, 1, 2).Ret();
    std::vector<uint8_t> before = a.Code();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(m_code, before);
}

TEST_F(NativeCompilerTest, TwoLoadsPairUnlessTheSecondHasALabel) {
    VmAssembler a;
    a.Load(0, 2, 4, 16).Load(0, 2, 5, 24).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(Count("main.LoadMemory 4 2 -1 0 16 0 1"), 1u);
    EXPECT_FALSE(Has("main.LoadMemory 5"));

    VmAssembler b;
    auto second = b.NewLabel();
    b.JumpIfSet(1, second).Load(0, 2, 4, 16);
    b.Bind(second);
    b.Load(0, 2, 5, 24).Ret();
    ASSERT_TRUE(Compile(b.Code()));
    EXPECT_EQ(Count("main.LoadMemory 4 2 -1 0 16 0 0"), 1u);
    EXPECT_EQ(Count("main.LoadMemory 5 2 -1 0 24 0 0"), 1u);
}

TEST_F(NativeCompilerTest, PairingCases) {
    struct Case {
        std::vector<uint8_t> code;
        bool fused;
        const char* what;
    };
    auto code = [](auto build) {
        VmAssembler a;
        build(a);
        return a.Code();
    };
    const Case cases[] = {
        {code([](VmAssembler& a) { a.Load(5, 2, 6, 16).Move(7, 240); }), true, "type 5 + r240"},
        {code([](VmAssembler& a) { a.Load(5, 2, 6, 16).Move(8, 240); }), false, "odd partner"},
        {code([](VmAssembler& a) { a.Load(5, 2, 240, 16).Move(241, 240); }), false,
         "into r240 itself"},
        {code([](VmAssembler& a) { a.Load(0, 4, 4, 16).Load(0, 4, 5, 24); }), false,
         "base replaced"},
        {code([](VmAssembler& a) { a.Load(0, 2, 4, 0).Load(0, 2, 5, 8); }), true, "80 then 81"},
        {code([](VmAssembler& a) { a.Binary(0xA0, 2, 4).Binary(0xA0, 3, 5); }), true, "add"},
        {code([](VmAssembler& a) { a.Binary(0xA0, 2, 4).Binary(0xA0, 3, 6); }), false, "add"},
        {code([](VmAssembler& a) { a.Binary(0xA8, 2, 7).Binary(0xA8, 3, 7); }), true, "shift"},
        {code([](VmAssembler& a) { a.Binary(0xA8, 2, 2).Binary(0xA8, 3, 2); }), false,
         "count is the first result"},
        {code([](VmAssembler& a) { a.LoadFrame(0, 4, -16).LoadFrame(0, 5, -8); }), true, "frame"},
        {code([](VmAssembler& a) { a.LoadFrame(0, 9, -16).LoadFrame(0, 10, -8); }), false,
         "frame base replaced"},
        {code([](VmAssembler& a) { a.AddImm(2, 4, 7).AddImm(3, 5, 7); }), true, "add imm"},
        {code([](VmAssembler& a) { a.AddImm(2, 4, 7).AddImm(3, 5, 8); }), false, "add imm"},
        {code([](VmAssembler& a) { a.Store(0, 2, 4, 0).Store(0, 2, 5, 8); }), true, "84 85"},
    };
    for (const Case& c : cases) {
        VCSMirel2Processor::INSTRUCTION_INFO info{};
        VCSMirel2Processor::DecodeInstruction(info, c.code.data());
        EXPECT_EQ(m_compiler.CanFuse(info, c.code.data()), c.fused) << c.what;
    }
}

TEST_F(NativeCompilerTest, PairedShiftGoesThroughBothHalves) {
    VmAssembler a;
    a.Binary(0xA8, 2, 7).Binary(0xA8, 3, 7).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(Count("main.CallRoutine2 2 7 20"), 1u);
    EXPECT_EQ(Count("main.CallRoutine2 3 7 20"), 1u);
}

TEST_F(NativeCompilerTest, InterruptCheckOnlyBeforeBackwardJumps) {
    VmAssembler a;
    auto top = a.NewLabel();
    auto end = a.NewLabel();
    a.Bind(top);
    a.Binary(0xA0, 1, 2).JumpIfSet(1, end).JumpIfClear(2, top);
    a.Bind(end);
    a.Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 1u);
    // It comes right before the backward branch.
    auto it = std::find(m_log.begin(), m_log.end(), "main.EmitInterruptCheck");
    ASSERT_NE(it, m_log.end());
    auto branch = std::find(it, m_log.end(), "main.EmitBranchOnBit 2 0");
    EXPECT_NE(branch, m_log.end());
    // The interrupt exit leaves at the branch itself.
    EXPECT_EQ(Count("cold.EmitExit " + std::to_string(0x40 + 3 + 6)), 1u);
}

TEST_F(NativeCompilerTest, CallEndsItsBlockAndTheReturnPointIsPatched) {
    VmAssembler a;
    auto callee = a.NewLabel();
    a.Call(callee).Binary(0xA0, 1, 2).Ret();
    a.Bind(callee);
    a.Ret();
    ASSERT_TRUE(Compile(a.Code()));
    std::vector<uint32_t> patched = PatchedPositions();
    EXPECT_NE(std::find(patched.begin(), patched.end(), 0u), patched.end());
    EXPECT_NE(std::find(patched.begin(), patched.end(), 5u), patched.end());
    EXPECT_TRUE(Has("main.PushReturnAddress " + std::to_string(0x40 + 5)));
}

// A call of a place inside the same function (a script function calling
// itself) pushes the return address and jumps to the target's code, after
// the interrupt test a backward jump makes; a call elsewhere leaves.
TEST_F(NativeCompilerTest, CallInsideTheFunctionJumpsToItsCode) {
    VmAssembler a;
    auto callee = a.NewLabel();
    a.Call(callee).Binary(0xA0, 1, 2).Ret();
    a.Bind(callee);
    const uint32_t nCallee = a.Position();
    a.Ret();
    ASSERT_TRUE(Compile(a.Code(), 0));
    EXPECT_TRUE(Has("main.PushReturnAddress 5"));
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 1u);
    // The interrupt exit leaves at the call itself, before the push.
    EXPECT_EQ(Count("cold.EmitExit 0"), 1u);
    EXPECT_FALSE(Has("main.EmitExit " + std::to_string(nCallee)));
    LabelEntry* pLabel = m_compiler.FindLabel(nCallee);
    ASSERT_NE(pLabel, nullptr);
    EXPECT_EQ(pLabel->m_fixups.GetLength(), 1u);

    // The same code placed where the target falls outside the function.
    ASSERT_TRUE(Compile(a.Code(), 0x40));
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 0u);
    EXPECT_TRUE(Has("main.EmitExit " + std::to_string(nCallee)));
}

// A call of the function's own code whose target moves into registers,
// jumps to the function's set-up (a push of bp and tp, bp = sp, add.sp) and
// runs on, makes that set-up itself: the moves, one push of the return
// address and the registers with bp = sp, and the add.sp at its own
// address, then a jump past the set-up, which becomes a label. A target
// that does not set up a frame keeps the plain call.
TEST_F(NativeCompilerTest, CallOfASettingUpTargetMakesTheSetUpInLine) {
    VmAssembler a;
    auto setUp = a.NewLabel();
    auto raw = a.NewLabel();
    a.Move(16, 0xF0);
    a.Bind(setUp);
    a.PushN(9, 2).Move(9, 8).AddSp(-24);
    const uint32_t nBody = a.Position();
    a.Binary(0xA0, 1, 2).Call(raw).Binary(0xA0, 1, 2).Move(8, 9).PopN(9, 2).Ret();
    const uint32_t nCallEnd = nBody + 3 + 5;
    a.Bind(raw);
    const uint32_t nRaw = a.Position();
    a.Move(16, 0xF1).Jump(setUp);
    ASSERT_TRUE(Compile(a.Code(), 0));
    EXPECT_TRUE(Has("main.PushCallFrame " + std::to_string(nCallEnd) + " 9 2 1"));
    EXPECT_FALSE(Has("main.PushReturnAddress " + std::to_string(nCallEnd)));
    // The set-up's add.sp (at 9) runs with its own address there and in
    // the call's copy (here through the interpreter's routine); the call
    // tests interrupts once, leaving at itself; the call jumps past the
    // set-up.
    EXPECT_EQ(Count("main.CallRoutineContext 0 0 9"), 2u);
    EXPECT_EQ(Count("cold.EmitExit " + std::to_string(nBody + 3)), 1u);
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 3u);
    LabelEntry* pBody = m_compiler.FindLabel(nBody);
    ASSERT_NE(pBody, nullptr);
    EXPECT_EQ(pBody->m_fixups.GetLength(), 1u);
    LabelEntry* pRaw = m_compiler.FindLabel(nRaw);
    ASSERT_NE(pRaw, nullptr);
    EXPECT_EQ(pRaw->m_fixups.GetLength(), 0u);

    // A target whose code does not push leaves the call as it was.
    VmAssembler b;
    auto plain = b.NewLabel();
    b.Call(plain).Binary(0xA0, 1, 2).Ret();
    b.Bind(plain);
    b.Move(16, 0xF1).Move(9, 8).AddSp(-24).Ret();
    ASSERT_TRUE(Compile(b.Code(), 0));
    EXPECT_TRUE(Has("main.PushReturnAddress 5"));
    EXPECT_FALSE(Has("main.PushCallFrame 5 9 2 1"));

    // A set-up that reads sp before its push: the return address is pushed
    // first, then the set-up's instructions one by one.
    VmAssembler c;
    auto reads = c.NewLabel();
    auto readsRaw = c.NewLabel();
    c.Call(readsRaw).Binary(0xA0, 1, 2).Ret();
    c.Bind(reads);
    c.Move(20, 8).PushN(9, 2).Move(9, 8).AddSp(-24).Binary(0xA0, 1, 2).Ret();
    c.Bind(readsRaw);
    c.Move(16, 0xF1).Jump(reads);
    ASSERT_TRUE(Compile(c.Code(), 0));
    EXPECT_TRUE(Has("main.PushReturnAddress 5"));
    EXPECT_FALSE(Has("main.PushCallFrame"));
    EXPECT_EQ(Count("main.Push 9 2"), 2u);
}

// A return of a function that calls its own code may jump to the resume
// point of each such call; a call elsewhere gives none.
TEST_F(NativeCompilerTest, ReturnJumpsToTheResumePointsOfOwnCalls) {
    VmAssembler a;
    auto callee = a.NewLabel();
    a.Call(callee).Binary(0xA0, 1, 2).Call(callee).Ret();
    a.Bind(callee);
    a.Ret();
    ASSERT_TRUE(Compile(a.Code(), 0x40));  // the callee lies outside: no targets
    EXPECT_EQ(Count("main.Return"), 2u);

    ASSERT_TRUE(Compile(a.Code(), 0));
    EXPECT_EQ(Count("main.Return 5 13"), 2u);
    for (uint32_t nResume : {5u, 13u}) {
        LabelEntry* pLabel = m_compiler.FindLabel(nResume);
        ASSERT_NE(pLabel, nullptr);
        EXPECT_EQ(pLabel->m_fixups.GetLength(), 2u) << nResume;  // one from each return
    }
}

TEST_F(NativeCompilerTest, PatchesStayFourBytesApart) {
    // D7 ends a block at 2 bytes: the block start at 2 is too close; the
    // next instruction (at 4) is patched instead.
    VmAssembler a;
    a.Byte(0xD7).Byte(1).Unary(0x9C, 1).Unary(0x9C, 2).Unary(0x9C, 3).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(PatchedPositions(), (std::vector<uint32_t>{0, 4}));
}

TEST_F(NativeCompilerTest, NoPatchInTheLastThreeBytes) {
    VmAssembler a;
    a.Binary(0xA0, 1, 2).Byte(0xD7).Byte(1).Ret();  // block start at 5, length 6
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_EQ(PatchedPositions(), std::vector<uint32_t>{0});
}

TEST_F(NativeCompilerTest, PrescanRefusals) {
    auto code = [](auto build) {
        VmAssembler a;
        build(a);
        return a.Code();
    };
    struct Case {
        std::vector<uint8_t> code;
        bool accepted;
        const char* what;
    };
    std::vector<uint8_t> intoMiddle = code([](VmAssembler& a) {
        a.Binary(0xA0, 1, 2).Byte(0xD0).U32(uint32_t(-7)).Ret();  // to byte 1
    });
    std::vector<uint8_t> outside = code([](VmAssembler& a) { a.Byte(0xD0).U32(100).Ret(); });
    std::vector<uint8_t> pastEnd = code([](VmAssembler& a) { a.Ret().Byte(0x98).Byte(1); });
    const Case cases[] = {
        {code([](VmAssembler& a) { a.Binary(0xA0, 1, 2).Halt(); }), false, "FD"},
        {{0xFF, 0, 0, 0}, false, "FF"},
        {intoMiddle, false, "jump into an instruction"},
        {outside, false, "jump outside the function"},
        {pastEnd, false, "instruction past the end"},
        {code([](VmAssembler& a) { a.Binary(0xA0, 1, 2).Ret(); }), true, "plain"},
    };
    for (const Case& c : cases) {
        m_compiler.SetFunction(c.code.data(), nullptr, 0, uint32_t(c.code.size()));
        EXPECT_EQ(m_compiler.Prescan(), c.accepted) << c.what;
        EXPECT_EQ(m_compiler.IsRefused(), !c.accepted) << c.what;
    }
}

TEST_F(NativeCompilerTest, PrescanLabelsAndFrameRange) {
    VmAssembler a;
    auto target = a.NewLabel();
    a.LoadFrame(0, 1, -16).StoreFrame(1, 2, 8);
    a.Bind(target);
    a.Binary(0xA0, 1, 2).JumpIfSet(1, target).Ret();
    m_code = a.Code();
    m_compiler.SetFunction(m_code.data(), nullptr, 0, uint32_t(m_code.size()));
    ASSERT_TRUE(m_compiler.Prescan());
    EXPECT_TRUE(m_compiler.HasFrameAccess());
    EXPECT_EQ(m_compiler.GetFrameMin(), -16);
    EXPECT_EQ(m_compiler.GetFrameMax(), 12);
    EXPECT_NE(m_compiler.FindLabel(14), nullptr);
    EXPECT_EQ(m_compiler.GetLabelCount(), 1u);
}

// A body compiled after the function and called from it sets up a frame
// of its own (sp moved into r9): its displacements are not the function's,
// so each frame's checks take only its own (the function's frame at the
// stack's top cannot hold the other's argument slots).
TEST_F(NativeCompilerTest, PrescanKeepsAFrameRangeForEachBody) {
    VmAssembler a;
    auto body = a.NewLabel();
    a.LoadFrame(0, 1, -16).Call(body).StoreFrame(0, 1, -8).Ret();  // 20 bytes
    a.Bind(body);
    a.PushN(9, 2).Move(9, 8).LoadFrame(0, 2, 24).StoreFrame(0, 2, -40);
    a.PopN(9, 2).Ret();
    m_code = a.Code();
    m_compiler.SetFunction(m_code.data(), nullptr, 0, uint32_t(m_code.size()));
    ASSERT_TRUE(m_compiler.Prescan());
    constexpr uint32_t nMove = 20 + 3;  // the body's move of sp into r9
    struct Expected {
        uint32_t nAt;
        int32_t nMin;
        int32_t nMax;
    };
    const Expected expected[] = {
        {0, -16, 0}, {nMove - 1, -16, 0}, {nMove, -40, 32}, {uint32_t(m_code.size() - 1), -40, 32}};
    for (const Expected& e : expected) {
        EXPECT_TRUE(m_compiler.HasFrameAccess(e.nAt)) << e.nAt;
        EXPECT_EQ(m_compiler.GetFrameMin(e.nAt), e.nMin) << e.nAt;
        EXPECT_EQ(m_compiler.GetFrameMax(e.nAt), e.nMax) << e.nAt;
    }
}

TEST_F(NativeCompilerTest, FixupsAreBoundToLabels) {
    VmAssembler a;
    auto skip = a.NewLabel();
    a.JumpIfSet(1, skip).Binary(0xA0, 1, 2);
    a.Bind(skip);
    a.Ret();
    ASSERT_TRUE(Compile(a.Code()));
    LabelEntry* pLabel = m_compiler.FindLabel(9);
    ASSERT_NE(pLabel, nullptr);
    EXPECT_NE(pLabel->m_pNative, nullptr);
    EXPECT_EQ(pLabel->m_fixups.GetLength(), 1u);
    EXPECT_EQ(Count("main.PatchBranch"), 1u);
}

TEST_F(NativeCompilerTest, DivisionChecksZeroAndOverflowAndLeavesThroughTheInterpreter) {
    ASSERT_TRUE(Compile({0xA3, 1, 2, 0xBB, 3, 4, 0xBA, 5, 6, 0xD8}));
    EXPECT_EQ(Count("main.EmitZeroCheck64 2"), 1u);
    EXPECT_EQ(Count("main.EmitDivideOverflowCheck 1 2 0"), 1u);
    EXPECT_EQ(Count("main.EmitDivideOverflowCheck 3 4 1"), 1u);
    EXPECT_EQ(Count("main.EmitZeroCheck32 6"), 1u);
    EXPECT_FALSE(Has("main.EmitDivideOverflowCheck 5"));
    EXPECT_EQ(Count("cold.CallRoutineContext 0 0 64"), 1u);  // at 0x40
}

TEST_F(NativeCompilerTest, NativeCallPassesItsIndexWithItsAddress) {
    // D6 of native 0x12345 at 0x40: one inline native call with the index
    // in the high word (the variant called from the site, the context's
    // system call when there is none), then the interrupt check; the code
    // goes on after it.
    ASSERT_TRUE(Compile({0xD6, 0x45, 0x23, 0x01, 0x00, 0xA0, 1, 2, 0xD8}));
    EXPECT_EQ(Count("main.CallInlineNative " + std::to_string((0x12345ll << 32) | 64)), 1u);
    using VCSMirel2Processor::Context;
    EXPECT_EQ(m_main.m_pInlinePrepare,
              reinterpret_cast<const void*>(&Context::NativePrepareInlineCall));
    EXPECT_EQ(m_main.m_pInlineFinish,
              reinterpret_cast<const void*>(&Context::NativeFinishInlineCall));
    EXPECT_EQ(m_main.m_pInlineSlow, reinterpret_cast<const void*>(&Context::NativeSystemCall));
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 1u);
    EXPECT_EQ(Count("cold.EmitExit -1"), 1u);
}

TEST_F(NativeCompilerTest, MissingExtensionLeavesThroughTheInterpreter) {
    // E1 0xFF has no routine.
    ASSERT_TRUE(m_main.HasExtension(0xE1, 0x00));
    ASSERT_FALSE(m_main.HasExtension(0xE1, 0xFF));
    ASSERT_TRUE(Compile({0xE1, 0xFF, 1, 2, 0xD8}));
    EXPECT_EQ(Count("main.CallRoutineContext 0 0 64"), 1u);
    EXPECT_EQ(Count("main.EmitInterruptCheck"), 1u);
}

TEST_F(NativeCompilerTest, StaleBindingsAreDropped) {
    VmAssembler a;
    a.Push(1).Extension(0xE1, 0x00, 4, 5).Pop(6).AddSp(-8).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    EXPECT_GE(Count("main.RegisterWritten 8"), 3u);
    EXPECT_EQ(Count("main.RegisterWritten 4"), 1u);
    EXPECT_GE(Count("main.RegisterWritten 6"), 1u);
}

TEST_F(NativeCompilerTest, FrameAccessesAreCheckedOncePerBlockAndAfterR9Writes) {
    VmAssembler a;
    a.LoadFrame(0, 1, -16).LoadFrame(0, 2, -8).Move(9, 8).LoadFrame(0, 3, -8).Ret();
    ASSERT_TRUE(Compile(a.Code()));
    // -16 with -8 checked in its row, then again after r9 is written.
    EXPECT_EQ(Count("main.BindAddressRegister 3 9"), 2u);
}

}  // namespace
}  // namespace VCSMirel2JIT
