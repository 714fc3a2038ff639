// The context shell: host calls into VM code and their stack discipline,
// faults raised into exception frames or reported, system calls between
// passes, far jumps, frame sleeps, pushes and the exception messages.
#include "common/vm/vcs_context_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vm_shell_support.h"
#include "platform/core/debug_output.h"
#include "support/captured_debug_output.h"
#include "support/vm_assembler.h"

namespace {

using namespace VCSMirel2Processor;
using VmTest::ShellRig;
using VmTest::VmAssembler;

std::u16string Text(const char16_t* p) {
    return p != nullptr ? std::u16string(p) : std::u16string(u"(null)");
}

TEST(VmContextShell, RuntimeClass) {
    VmTest::TestShell shell;
    EXPECT_STREQ(shell.GetClassName(), "VCSMirel2Processor::ContextShell");
    EXPECT_TRUE(shell.IsKindOf(&ContextShell::m_RuntimeClass));
    EXPECT_TRUE(shell.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(shell.regs) % 16, 0u);
}

TEST(VmContextShell, CallOfAFunctionThatReturnsAtOnce) {
    ShellRig rig;
    rig.Load(VmAssembler().Ret().Code());
    uint32_t nSp = rig.Sp();
    const uint64_t args[2] = {1, 2};
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, args, 2), nullptr);
    EXPECT_EQ(rig.Sp(), nSp);
    EXPECT_EQ(rig.Shell().runState, RUN_FINISHED);
    EXPECT_TRUE(rig.VM().m_reports.empty());
}

TEST(VmContextShell, ArgumentsLieAboveTheReturnAddressInOrder) {
    ShellRig rig;
    // r0 = first argument - second argument, read through the stack.
    rig.Load(VmAssembler()
                 .Move(1, REG_SP)
                 .Load(MEMORY_64, 1, 2, 8)
                 .Load(MEMORY_64, 1, 3, 16)
                 .Binary(0xA1, 2, 3)  // sub
                 .Move(0, 2)
                 .Ret()
                 .Code());
    const uint64_t args[2] = {50, 8};
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, args, 2), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 42u);
    EXPECT_EQ(rig.Sp(), rig.StackSize());
    // The sentinel sits right below the arguments.
    uint64_t nSentinel;
    std::memcpy(&nSentinel, rig.StackHost() + rig.StackSize() - 24, 8);
    EXPECT_EQ(nSentinel, CALL_RETURN_SENTINEL);
}

TEST(VmContextShell, FaultWithoutFrameIsReported) {
    struct Case {
        const char* m_pszName;
        std::vector<uint8_t> m_code;
        std::u16string m_strMessage;
    };
    const Case cases[] = {
        {"object mode", VmAssembler().Byte(0x00).Code(), u"object mode 例外が発生しました"},
        {"read fault",
         VmAssembler().MoveImm(1, 0x7F00000100000000ull).Load(MEMORY_64, 1, 2).Ret().Code(),
         u"メモリ読み込み例外が発生しました"},
        {"misaligned sp", VmAssembler().AddSp(4).Ret().Code(),
         u"スタックポインタ境界例外が発生しました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        ShellRig rig;
        rig.Load(c.m_code);
        rig.Reg(REG_XP) = 0;
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)), c.m_strMessage);
        ASSERT_EQ(rig.VM().m_reports.size(), 1u);
        EXPECT_EQ(rig.VM().m_reports[0], c.m_strMessage);
    }
}

TEST(VmContextShell, FaultGoesToTheExceptionFrame) {
    ShellRig rig;
    VmAssembler a;
    a.MoveImm(1, 0x7F00000100000000ull).Load(MEMORY_64, 1, 2).Ret();
    uint32_t nHandlerOffset = a.Position();
    a.MoveImm(0, 77).Ret();
    rig.Load(a.Code());
    // The frame: the handler's VM address in the first 8 bytes.
    uint64_t nHandler = (uint64_t(ShellRig::kCode) << 32) | nHandlerOffset;
    std::memcpy(rig.DataHost() + 0x100, &nHandler, 8);
    rig.Reg(REG_XP) = rig.DataPointer() + 0x100;
    uint64_t nXp = rig.Reg(REG_XP);
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 77u);
    EXPECT_EQ(rig.Reg(REG_XP), nXp);
    EXPECT_EQ(rig.Reg(REG_EXCEPTION), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(rig.Reg(REG_EXCEPTION + 2), 0u);
    // r145 holds a buffer object with the message and its terminator.
    const std::u16string strMessage = u"メモリ読み込み例外が発生しました";
    auto* p = static_cast<const char16_t*>(
        rig.VM().GetHostPointer(rig.Reg(REG_EXCEPTION + 1), uint32_t(2 * (strMessage.size() + 1))));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::u16string(p), strMessage);
    EXPECT_TRUE(rig.VM().m_reports.empty());
}

TEST(VmContextShell, RaiseExceptionWithoutFrameGivesTheMessageBack) {
    ShellRig rig;
    rig.Reg(REG_XP) = rig.DataPointer() + 0xFF8;  // only 8 bytes left: no 16-byte frame
    const char16_t* m = u"boom";
    EXPECT_EQ(rig.Shell().RaiseException(m), m);
    rig.Reg(REG_XP) = rig.DataPointer();
    EXPECT_EQ(rig.Shell().RaiseException(nullptr), nullptr);
    EXPECT_EQ(rig.Reg(REG_EXCEPTION + 1), 0u);
    EXPECT_EQ(rig.Shell().ipHandle, 0u);  // the frame held a zero handler
    EXPECT_NE(rig.Shell().flags & FLAG_FAR_JUMP, 0u);
}

const char16_t* NativeAddOne(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    pContext->regs[REG_ACC] = pArgs[0] + 1;
    return nullptr;
}
const char16_t* NativeFails(VCSMirel2::Context*, uint64_t*) {
    return u"native failed";
}

TEST(VmContextShell, SystemCallsRunBetweenPasses) {
    ShellRig rig;
    rig.VM().m_natives = {&NativeAddOne, &NativeFails};
    rig.Load(VmAssembler().MoveImm(1, 41).Push(1).SysCall(0).AddSp(8).Ret().Code());
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 42u);
    EXPECT_EQ(rig.Sp(), rig.StackSize());

    rig.Load(VmAssembler().SysCall(1).Ret().Code());
    EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)), u"native failed");
    ASSERT_EQ(rig.VM().m_reports.size(), 1u);
    EXPECT_EQ(rig.VM().m_reports[0], u"native failed");
}

// Inline variants: what they did, and the instruction position they saw.
int g_nInlineCalls = 0;
int g_nOrdinaryCalls = 0;
uint32_t g_nSeenIp = 0;

const char16_t* OrdinaryAddOne(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nOrdinaryCalls;
    g_nSeenIp = pContext->ipOffset;
    pContext->regs[REG_ACC] = pArgs[0] + 1;
    return nullptr;
}
const char16_t* InlineAddOne(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nInlineCalls;
    g_nSeenIp = pContext->ipOffset;
    pContext->regs[REG_ACC] = pArgs[0] + 1;
    return nullptr;
}
// Declines odd arguments: the ordinary native takes them.
const char16_t* InlineAddOneToEven(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    if ((pArgs[0] & 1) != 0) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    return InlineAddOne(pContext, pArgs);
}
const char16_t* InlineFails(VCSMirel2::Context*, uint64_t*) {
    ++g_nInlineCalls;
    return u"native failed";
}

// A native with an inline variant runs inside the interpreter's loop: the
// same slots, result and return position as the ordinary call, a declined
// call goes the ordinary way, and an error text raises the same exception.
TEST(VmContextShell, InlineVariantsRunInsideTheLoop) {
    struct Case {
        const char* m_pszName;
        VmTest::Native m_pfnInline;
        uint64_t m_nArgument;
        int m_nInline;
        int m_nOrdinary;
    };
    const Case cases[] = {
        {"no variant", nullptr, 41, 0, 4},
        {"variant", &InlineAddOne, 41, 4, 0},
        {"declined", &InlineAddOneToEven, 41, 0, 4},
        {"taken", &InlineAddOneToEven, 40, 4, 0},
    };
    for (const Case& c : cases) {
        ShellRig rig;
        rig.VM().m_natives = {&OrdinaryAddOne};
        rig.VM().m_inline = {c.m_pfnInline};
        g_nInlineCalls = 0;
        g_nOrdinaryCalls = 0;
        // Four rounds of r1 = native(r1 - 1): r0 ends at the argument.
        VmAssembler a;
        auto loop = a.NewLabel();
        a.MoveImm(1, c.m_nArgument).MoveImm(2, 4);
        a.Bind(loop);
        a.Push(1).SysCall(0).AddSp(8).AddImm(1, REG_ACC, -1).AddImm(2, 2, -1);
        // r3 = all ones while r2 is not 0.
        a.Move(3, 2).Binary(0xC0, 3, REG_ZERO).JumpIfSet(3, loop);
        a.Ret();
        rig.Load(a.Code());
        EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr) << c.m_pszName;
        EXPECT_EQ(rig.Reg(REG_ACC), c.m_nArgument + 1) << c.m_pszName;
        EXPECT_EQ(rig.Reg(1), c.m_nArgument) << c.m_pszName;
        EXPECT_EQ(rig.Sp(), rig.StackSize()) << c.m_pszName;
        EXPECT_EQ(g_nInlineCalls, c.m_nInline) << c.m_pszName;
        EXPECT_EQ(g_nOrdinaryCalls, c.m_nOrdinary) << c.m_pszName;
    }

    // Both ways see the position after the instruction.
    for (VmTest::Native pfn : {VmTest::Native(nullptr), VmTest::Native(&InlineAddOne)}) {
        ShellRig rig;
        rig.VM().m_natives = {&OrdinaryAddOne};
        rig.VM().m_inline = {pfn};
        g_nSeenIp = 0;
        rig.Load(VmAssembler().Push(1).SysCall(0).AddSp(8).Ret().Code());
        EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
        EXPECT_EQ(g_nSeenIp, VmAssembler().Push(1).SysCall(0).Code().size());
    }

    // An error text is the exception the ordinary native's text raises.
    for (VmTest::Native pfn : {VmTest::Native(nullptr), VmTest::Native(&InlineFails)}) {
        ShellRig rig;
        rig.VM().m_natives = {&NativeFails};
        rig.VM().m_inline = {pfn};
        g_nInlineCalls = 0;
        rig.Load(VmAssembler().SysCall(0).Ret().Code());
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)), u"native failed");
        ASSERT_EQ(rig.VM().m_reports.size(), 1u);
        EXPECT_EQ(rig.VM().m_reports[0], u"native failed");
        EXPECT_EQ(g_nInlineCalls, pfn != nullptr ? 1 : 0);
    }
}

// A misaligned stack pointer stays the fault it is: no variant is called.
TEST(VmContextShell, InlineVariantsKeepTheStackAlignmentFault) {
    ShellRig rig;
    rig.VM().m_natives = {&OrdinaryAddOne};
    rig.VM().m_inline = {&InlineAddOne};
    g_nInlineCalls = 0;
    g_nOrdinaryCalls = 0;
    rig.Load(
        VmAssembler().AddImm(REG_SP, REG_SP, -4).SysCall(0).AddImm(REG_SP, REG_SP, 4).Ret().Code());
    EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
              u"スタックポインタ境界例外が発生しました");
    EXPECT_EQ(g_nInlineCalls, 0);
    EXPECT_EQ(g_nOrdinaryCalls, 0);
}

// With a global request pending (the world stopped, an interrupt) a variant
// is not run inside the loop: the call goes between instructions, after the
// shell has waited for the world, in the order the flags are served.
TEST(VmContextShell, InlineVariantsWaitForGlobalRequests) {
    ShellRig rig;
    rig.VM().m_natives = {&OrdinaryAddOne};
    rig.VM().m_inline = {&InlineAddOne};
    rig.Load(VmAssembler().Ret().Code());
    ASSERT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    VCSMirel2Processor::ContextShell& c = rig.Shell();
    ASSERT_NE(c.stackSegment.m_pHost, nullptr);
    c.regs[REG_SP] -= 8;  // one slot: the argument
    c.sysCallNumber = 0;
    g_nInlineCalls = 0;
    vcsAssertLock();
    const bool bWhileStopped = c.CallInlineSystemCall(5);
    vcsAssertUnlock();
    EXPECT_FALSE(bWhileStopped);
    EXPECT_EQ(g_nInlineCalls, 0);
    EXPECT_TRUE(c.CallInlineSystemCall(5));
    EXPECT_EQ(g_nInlineCalls, 1);
    EXPECT_EQ(c.ipOffset, 5u);
}

TEST(VmContextShell, SystemCallWithoutVM) {
    ShellRig rig;
    rig.Shell().vm = nullptr;
    uint32_t f = rig.Shell().OnSystemCall(FLAG_SYSTEM_CALL);
    EXPECT_EQ(f, FLAG_ERROR_MESSAGE);
    EXPECT_EQ(Text(rig.Shell().GetExceptionMessage(f)), u"仮想マシンが見つかりません");
}

TEST(VmContextShell, FarJumps) {
    ShellRig rig;
    rig.Load(VmAssembler().MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32).JumpRegister(1).Code());
    rig.Load(VmAssembler().MoveImm(0, 9).Ret().Code(), ShellRig::kOtherCode);
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 9u);

    rig.Load(VmAssembler().MoveImm(1, uint64_t(0x01000005) << 32).JumpRegister(1).Code());
    EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
              u"命令ポインタが不正です");
}

// Calls back and forth between two code objects bind each again from what
// the shell kept; code loaded afresh (a mapping change) is bound anew.
TEST(VmContextShell, FarCallsBackAndForthAndCodeReplaced) {
    ShellRig rig;
    rig.Load(VmAssembler()
                 .MoveImm(0, 0)
                 .MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32)
                 .CallRegister(1)
                 .CallRegister(1)
                 .CallRegister(1)
                 .Ret()
                 .Code());
    rig.Load(VmAssembler().AddImm(0, 0, 4).Ret().Code(), ShellRig::kOtherCode);
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 12u);
    rig.Load(VmAssembler().MoveImm(2, 0).AddImm(0, 0, 5).Ret().Code(), ShellRig::kOtherCode);
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 15u);
}

// A loop of far calls between two code objects stays inside one pass: the
// callee's code and the caller's are bound again from what the shell kept,
// with the results of binding them between passes (no rebinding routine).
TEST(VmContextShell, FarCallsStayInsideThePass) {
    for (const bool bRebind : {true, false}) {
        SCOPED_TRACE(bRebind);
        ShellRig rig;
        if (!bRebind) {
            rig.Shell().rebindFarJump = nullptr;
        }
        VmAssembler a;
        const VmAssembler::Label loop = a.NewLabel();
        a.MoveImm(0, 0)
            .MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32)
            .MoveImm(3, 50)
            .MoveImm(4, 0);
        a.Bind(loop);
        a.CallRegister(1).AddImm(3, 3, -1).Move(5, 3).Binary(0xC0, 5, 4).JumpIfSet(5, loop).Ret();
        rig.Load(a.Code());
        rig.Load(VmAssembler().AddImm(0, 0, 3).Ret().Code(), ShellRig::kOtherCode);
        const uint32_t nTop = rig.Sp();
        rig.Shell().m_nAttachCalls = 0;
        EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
        EXPECT_EQ(rig.Reg(REG_ACC), 150u);
        EXPECT_EQ(rig.Reg(3), 0u);
        EXPECT_EQ(rig.Sp(), nTop);
        EXPECT_EQ(rig.Shell().runState, RUN_FINISHED);
        if (bRebind) {
            // The first entry into each object binds it; the final return
            // to the host ends the run.
            EXPECT_LE(rig.Shell().m_nAttachCalls, 2);
        } else {
            EXPECT_EQ(rig.Shell().m_nAttachCalls, 1 + 100);
        }
    }
}

// A far call bound in place to the other image's last instruction, to its
// end or past it ends as it does when every far jump ends the pass: the
// callee's work, or an invalid instruction at that offset.
TEST(VmContextShell, FarCallsBoundInPlaceNearTheImagesEnd) {
    struct Case {
        uint32_t nTarget;
        uint64_t nResult;  // r0, when the run ends without an error
        bool bInvalid;
    };
    // AddImm is 7 bytes: the Ret at 7 is the image's last instruction.
    const Case cases[] = {{0, 2, false}, {7, 1, false}, {8, 0, true}, {0x40, 0, true}};
    for (const bool bRebind : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.nTarget) + (bRebind ? " rebind" : ""));
            ShellRig rig;
            if (!bRebind) {
                rig.Shell().rebindFarJump = nullptr;
            }
            // Two calls, so that the second takes the kept binding.
            rig.Load(VmAssembler()
                         .MoveImm(0, 0)
                         .MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32)
                         .CallRegister(1)
                         .MoveImm(1, (uint64_t(ShellRig::kOtherCode) << 32) | c.nTarget)
                         .CallRegister(1)
                         .Ret()
                         .Code());
            rig.Load(VmAssembler().AddImm(0, 0, 1).Ret().Code(), ShellRig::kOtherCode);
            const std::u16string strError =
                Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0));
            if (!c.bInvalid) {
                EXPECT_EQ(strError, u"(null)");
                EXPECT_EQ(rig.Reg(REG_ACC), c.nResult);
            } else {
                EXPECT_EQ(strError, u"不正な命令が実行されました");
                EXPECT_EQ(rig.Shell().ipHandle, ShellRig::kOtherCode);
                EXPECT_EQ(rig.Shell().ipOffset, c.nTarget);
            }
        }
    }
}

// A system call in code entered by a far jump that took a kept binding
// resumes with that binding: the pass after it needs no attachment.
const char16_t* NativeDoesNothing(VCSMirel2::Context*, uint64_t*) {
    return nullptr;
}

TEST(VmContextShell, SystemCallAfterAKeptFarJumpKeepsTheBinding) {
    ShellRig rig;
    rig.VM().m_natives = {&NativeDoesNothing};
    VmAssembler a;
    const VmAssembler::Label loop = a.NewLabel();
    a.MoveImm(0, 0).MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32).MoveImm(3, 20).MoveImm(4, 0);
    a.Bind(loop);
    a.CallRegister(1).SysCall(0).AddImm(3, 3, -1).Move(5, 3).Binary(0xC0, 5, 4);
    a.JumpIfSet(5, loop).Ret();
    rig.Load(a.Code());
    rig.Load(VmAssembler().SysCall(0).AddImm(0, 0, 2).Ret().Code(), ShellRig::kOtherCode);
    rig.Shell().m_nAttachCalls = 0;
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 40u);
    EXPECT_EQ(rig.Shell().runState, RUN_FINISHED);
    // The first entry into each object binds it.
    EXPECT_LE(rig.Shell().m_nAttachCalls, 2);
}

// Code replaced by a native that runs inside the loop (a mapping change)
// is bound anew by the next far call, which then leaves the pass.
ShellRig* g_pReloadingRig = nullptr;
const char16_t* InlineReloadsOtherCode(VCSMirel2::Context*, uint64_t*) {
    g_pReloadingRig->Load(VmAssembler().AddImm(0, 0, 5).Ret().Code(), ShellRig::kOtherCode);
    return nullptr;
}

TEST(VmContextShell, FarCallAfterCodeReplacedInsideThePass) {
    ShellRig rig;
    g_pReloadingRig = &rig;
    rig.VM().m_natives = {&InlineReloadsOtherCode};
    rig.VM().m_inline = {&InlineReloadsOtherCode};
    rig.Load(VmAssembler()
                 .MoveImm(0, 0)
                 .MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32)
                 .CallRegister(1)
                 .CallRegister(1)
                 .SysCall(0)
                 .CallRegister(1)
                 .Ret()
                 .Code());
    rig.Load(VmAssembler().AddImm(0, 0, 4).Ret().Code(), ShellRig::kOtherCode);
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 13u);
    g_pReloadingRig = nullptr;
}

// A far jump to an object that holds no code (no memory, or memory not at
// offset 0) is an invalid instruction pointer, not a pass that ends at once
// for ever.
TEST(VmContextShell, FarJumpToAnObjectWithoutCode) {
    ShellRig rig;
    auto* pEmpty = new VCSMirel2::BufferObject();
    const uint64_t nEmpty = rig.VM().AddObject(pEmpty, 0);
    auto* pBased = new VCSMirel2::BufferObject();
    pBased->Allocate(16, 0x100);
    std::memset(pBased->GetData(), 0xD8, 16);
    const uint64_t nBased = rig.VM().AddObject(pBased, 0);
    for (uint64_t nTarget : {nEmpty, nBased + 0x100}) {
        rig.Load(VmAssembler().MoveImm(1, nTarget).JumpRegister(1).Code());
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
                  u"命令ポインタが不正です")
            << std::hex << nTarget;
    }
}

TEST(VmContextShell, ExceptionMessages) {
    ShellRig rig;
    ContextShell& s = rig.Shell();
    s.SetErrorMessage(u"text");
    const struct {
        uint32_t m_nFlags;
        const char16_t* m_pwszText;
    } cases[] = {
        {0, nullptr},
        {FLAG_RUN_STATE_CHANGED, nullptr},
        {0x101, u"メモリ読み込み例外が発生しました"},
        {0x300, u"メモリ読み込み例外が発生しました"},
        {0x200, u"メモリ書き出し例外が発生しました"},
        {0x400, u"スタックオーバーフロー例外が発生しました"},
        {0x800, u"不正な命令が実行されました"},
        {0x1000, u"ゼロ除算例外が発生しました"},
        {0x2001, u"スタックポインタ境界例外が発生しました"},
        {0x10000, u"text"},
        {0x1, u"処理されないスタック拡張例外が発生しました"},
        {0x2, u"処理されない far jump 例外が発生しました"},
        {0x4, u"object mode 例外が発生しました"},
        {0x8, u"処理されないシステムコール例外が発生しました"},
        {0x100000, nullptr},  // a fault bit without a text of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_nFlags);
        EXPECT_EQ(Text(s.GetExceptionMessage(c.m_nFlags)), Text(c.m_pwszText));
    }
}

TEST(VmContextShell, CountDownSleep) {
    ShellRig rig;
    ContextShell& s = rig.Shell();
    s.sleepFrames = 2;
    EXPECT_EQ(s.CountDownSleep(), SLEEP_CONTINUES);
    EXPECT_EQ(s.CountDownSleep(), SLEEP_OVER);
    s.sleepFrames = -1;
    EXPECT_EQ(s.CountDownSleep(), SLEEP_CONTINUES);
    EXPECT_EQ(s.CountDownSleep(), SLEEP_CONTINUES);
    s.sleepFrames = 0;
    EXPECT_EQ(s.CountDownSleep(), SLEEP_OVER);
}

const char16_t* NativeSleeps(VCSMirel2::Context* pContext, uint64_t*) {
    pContext->SleepFrames(2);
    return nullptr;
}

TEST(VmContextShell, FrameSleepHoldsTheThreadForItsFrames) {
    ShellRig rig;
    rig.VM().m_natives = {&NativeSleeps};
    rig.Load(VmAssembler().SysCall(0).MoveImm(0, 5).Ret().Code());
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Shell().runState, RUN_SLEEPING);
    EXPECT_NE(rig.Reg(REG_ACC), 5u);
    EXPECT_EQ(rig.Shell().Execute(), 0u);  // one frame counted
    EXPECT_EQ(rig.Shell().runState, RUN_SLEEPING);
    EXPECT_EQ(rig.Shell().Run(), nullptr);  // the last frame: runs to the end
    EXPECT_EQ(rig.Shell().runState, RUN_FINISHED);
    EXPECT_EQ(rig.Reg(REG_ACC), 5u);
}

TEST(VmContextShell, Pushes) {
    ShellRig rig;
    ContextShell& s = rig.Shell();
    uint32_t nTop = rig.Sp();
    uint32_t n = 9;
    EXPECT_EQ(s.PushString(n, u"abc", 5), nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(rig.Sp(), nTop - 8);
    EXPECT_EQ(std::memcmp(rig.StackHost() + rig.Sp(), u"abc", 8), 0);

    EXPECT_EQ(s.PushString(n, u"abc", 0), nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(rig.Sp(), nTop - 16);
    uint64_t nSlot;
    std::memcpy(&nSlot, rig.StackHost() + rig.Sp(), 8);
    EXPECT_EQ(nSlot, 0u);

    EXPECT_EQ(s.PushString(n, u"abcdef", -1), nullptr);
    EXPECT_EQ(n, 2u);  // 14 bytes in two slots, the rest cleared
    EXPECT_EQ(std::memcmp(rig.StackHost() + rig.Sp(), u"abcdef\0\0", 16), 0);

    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(s.PushData(n, data, 3), nullptr);
    EXPECT_EQ(n, 1u);
    std::memcpy(&nSlot, rig.StackHost() + rig.Sp(), 8);
    EXPECT_EQ(nSlot, 0x030201u);

    const uint64_t values[2] = {10, 20};
    EXPECT_EQ(s.PushValues(values, 2), nullptr);
    std::memcpy(&nSlot, rig.StackHost() + rig.Sp(), 8);
    EXPECT_EQ(nSlot, 10u);
    EXPECT_EQ(s.ReleaseStack(2), 16u);
}

TEST(VmContextShell, AllocateStack) {
    ShellRig rig(0x100);
    ContextShell& s = rig.Shell();
    void* p = &rig;
    EXPECT_EQ(s.AllocateStack(p, 0), nullptr);
    EXPECT_EQ(p, &rig);
    EXPECT_EQ(rig.Sp(), 0x100u);
    EXPECT_EQ(s.AllocateStack(p, 4), nullptr);
    EXPECT_EQ(p, rig.StackHost() + 0xE0);
    EXPECT_EQ(Text(s.AllocateStack(p, 0x40)), u"スタックオーバーフローが発生しました");
    EXPECT_EQ(rig.Shell().m_nGrowRequests, 1);
    EXPECT_EQ(rig.Sp(), 0xE0u - 0x200u);  // sp stays lowered
}

TEST(VmContextShell, CallVirtual) {
    ShellRig rig;
    rig.Load(VmAssembler().MoveImm(0, 3).Ret().Code());
    // Object at data+0x10 whose table is at data+0x40; entry 2 is the code.
    uint64_t nTable = rig.DataPointer() + 0x40;
    std::memcpy(rig.DataHost() + 0x10, &nTable, 8);
    uint64_t nFunction = uint64_t(ShellRig::kCode) << 32;
    std::memcpy(rig.DataHost() + 0x40 + 16, &nFunction, 8);
    uint32_t hData = uint32_t(rig.DataPointer() >> 32);
    EXPECT_EQ(rig.Shell().CallVirtual(0x10, hData, 2, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 3u);

    QgxTest::CapturedDebugOutput output;
    EXPECT_EQ(Text(rig.Shell().CallVirtual(0x10, 0x7F000001, 2, nullptr, 0)),
              Text(g_pwszInvalidVirtualObject));
    EXPECT_EQ(Text(rig.Shell().CallVirtual(0x10, hData, 0x10000000, nullptr, 0)),
              Text(g_pwszInvalidVirtualIndex));
    char szExpected[128];
    std::snprintf(szExpected, sizeof(szExpected),
                  "invalid object %08X:%08X to call virtual #%d\n"
                  "invalid index %08X:%08X to call virtual #%d\n",
                  0x7F000001u, 0x10u, 2, hData, 0x10u, 0x10000000);
    EXPECT_EQ(output.Text(), szExpected);
}

TEST(VmContextShell, InterruptRequestWithoutVM) {
    ShellRig rig;
    rig.Shell().vm = nullptr;
    rig.Shell().RaiseFlags(FLAG_INTERRUPT_REQUEST | FLAG_READ_FAULT);
    EXPECT_EQ(rig.Shell().OnInterruptRequest(FLAG_INTERRUPT_REQUEST | 1), 1u);
    EXPECT_EQ(rig.Shell().flags, uint32_t(FLAG_READ_FAULT));
}

// A request another thread raises between two passes (after a system call
// was served, before the code is bound for the next pass) is handed over at
// the next pass's end, not dropped with the last pass's bits: the standard
// VM stops the run with its exception.
TEST(VmContextShell, RequestRaisedBetweenPassesIsKept) {
    struct Case {
        bool bAfterSystemCall;  // else before the second binding
        bool bFarJump;          // the code jumps to another image first
    };
    static constexpr Case kCases[] = {{true, false}, {true, true}, {false, true}};
    for (const Case& c : kCases) {
        ShellRig rig;
        rig.VM().m_natives = {&NativeAddOne};
        const auto body = VmAssembler().MoveImm(1, 41).Push(1).SysCall(0).AddSp(8).Ret().Code();
        if (c.bFarJump) {
            rig.Load(VmAssembler()
                         .MoveImm(1, uint64_t(ShellRig::kOtherCode) << 32)
                         .JumpRegister(1)
                         .Code());
            rig.Load(body, ShellRig::kOtherCode);
        } else {
            rig.Load(body);
        }
        if (c.bAfterSystemCall) {
            rig.Shell().m_nRaiseAfterSystemCall = FLAG_INTERRUPT_REQUEST;
        } else {
            rig.Shell().m_nRaiseAtAttach = 2;
            rig.Shell().m_nRaiseBits = FLAG_INTERRUPT_REQUEST;
        }
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
                  u"処理されない割り込み要求例外が発生しました");
        EXPECT_EQ(rig.VM().m_nInterrupts, 1) << c.bAfterSystemCall << c.bFarJump;
        EXPECT_EQ(rig.Shell().GetFlags() & FLAG_INTERRUPT_REQUEST, 0u);
    }
}

TEST(VmContextShell, AttachCodeWithoutAnImageEndsThePassAsAFarJump) {
    ShellRig rig;
    rig.Shell().ipHandle = 0x01000007;
    rig.Shell().runState = RUN_RUNNING;
    EXPECT_NE(rig.Shell().AttachCode(), 0);
    EXPECT_EQ(rig.Shell().codeImage, nullptr);
    EXPECT_EQ(rig.Shell().flags, uint32_t(FLAG_FAR_JUMP));
    EXPECT_EQ(rig.Shell().stackSegment.m_nSize, rig.StackSize());
}

TEST(VmContextShell, StopTheWorldAndARunStateChangeFromAnotherThread) {
    ShellRig rig;
    VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.Jump(loop);
    rig.Load(a.Code());
    rig.Shell().ipOffset = 0;
    rig.Shell().ipHandle = ShellRig::kCode;
    const char16_t* pResult = u"not run";
    std::thread runner([&] { pResult = rig.Shell().Run(); });
    while (rig.Shell().GetRunState() != RUN_RUNNING) {
        std::this_thread::yield();
    }
    // The world stops with the loop inside: vcsAssertLock returns only
    // when no context executes.
    vcsAssertLock();
    vcsAssertUnlock();
    rig.Shell().SetRunState(RUN_FINISHED);
    runner.join();
    EXPECT_EQ(pResult, nullptr);
}

// What a holder of the stopped world reads in VM memory comes before what a
// pass that starts after the world is given back writes there (the thread
// sanitizer build checks that order): one thread calls a function that
// counts up a word of VM memory, again and again, while another takes the
// world, reads the word and gives the world back. The holder never sees the
// word go back, and no count is lost.
TEST(VmContextShell, PassesStartedAfterTheWorldIsGivenBackWriteAfterTheHoldersRead) {
    ShellRig rig;
    rig.Load(VmAssembler()
                 .MoveImm(1, rig.DataPointer() + 0x200)
                 .Load(MEMORY_64, 1, 2)
                 .AddImm(2, 2, 1)
                 .Store(MEMORY_64, 1, 2)
                 .Ret()
                 .Code());
    uint8_t* pWord = rig.DataHost() + 0x200;
    uint64_t nFirst;
    std::memcpy(&nFirst, pWord, 8);
    std::atomic<bool> bStop{false};
    uint64_t nCalls = 0;
    const char16_t* pError = nullptr;
    std::thread runner([&] {
        while (!bStop.load() && pError == nullptr) {
            pError = rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0);
            ++nCalls;
        }
    });
    uint64_t nSeen = nFirst;
    for (int i = 0; i < 300; ++i) {
        vcsAssertLock();
        uint64_t n;
        std::memcpy(&n, pWord, 8);
        vcsAssertUnlock();
        EXPECT_GE(n, nSeen);
        nSeen = n;
        std::this_thread::yield();
    }
    bStop = true;
    runner.join();
    EXPECT_EQ(pError, nullptr);
    uint64_t nLast;
    std::memcpy(&nLast, pWord, 8);
    EXPECT_EQ(nLast, nFirst + nCalls);
}

// --- system calls: translations kept or dropped, the stack pointer ---

// The rig and values the natives below work on (one test at a time).
ShellRig* g_pRig = nullptr;
bool g_bDataEntryValid = false;
int g_nNativeCalls = 0;

bool DataEntryValid(const Context& c, uint32_t hData) {
    const uint32_t i = (hData ^ (hData >> 21)) & 31;
    return (c.translationValid & (1u << i)) != 0 && c.translationTable[i].m_nHandle == hData;
}

const char16_t* NativeProbe(VCSMirel2::Context* pContext, uint64_t*) {
    ++g_nNativeCalls;
    g_bDataEntryValid = DataEntryValid(*pContext, uint32_t(g_pRig->DataPointer() >> 32));
    return nullptr;
}

VCSMirel2::BufferObject* DataObject() {
    return vslDynamicCast<VCSMirel2::BufferObject>(
        g_pRig->VM().GetObject(uint32_t(g_pRig->DataPointer() >> 32)));
}

void PutFirstWord(uint8_t* p, uint64_t n) {
    std::memcpy(p, &n, 8);
}

// Memory of a class of its own: the VM is not told when it moves.
class MovingObject : public VCSMirel2::Object {
public:
    int GetBufferInfo(BUFFER_INFO& info) override {
        info.m_nBase = 0;
        info.m_nSize = uint32_t(m_words.size() * 8);
        info.m_pHost = m_words.data();
        return 1;
    }
    const char16_t* GetVMClassName() const override { return u"MovingObject"; }
    std::vector<uint64_t> m_words = std::vector<uint64_t>(16, 5);
};

// Natives that change what the data handle resolves to.
const char16_t* NativeResizesData(VCSMirel2::Context*, uint64_t*) {
    VCSMirel2::BufferObject* p = DataObject();
    p->Allocate(0x4000, 0);  // new memory: the old bytes are gone
    PutFirstWord(p->GetData(), 77);
    return nullptr;
}

const char16_t* NativeReleasesData(VCSMirel2::Context* pContext, uint64_t*) {
    g_pRig->VM().ReleaseObject(g_pRig->DataPointer(), pContext);
    return nullptr;
}

const char16_t* NativeReplacesData(VCSMirel2::Context* pContext, uint64_t*) {
    g_pRig->VM().ReleaseObject(g_pRig->DataPointer(), pContext);
    auto* p = new VCSMirel2::BufferObject();
    p->Allocate(0x100, 0);
    PutFirstWord(p->GetData(), 99);
    g_pRig->VM().AddObjectAt(uint32_t(g_pRig->DataPointer() >> 32), p);
    return nullptr;
}

const char16_t* NativeMovesForeignMemory(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    auto* p = static_cast<MovingObject*>(pContext->vm->GetObject(uint32_t(pArgs[0] >> 32)));
    p->m_words = std::vector<uint64_t>(64, 55);  // the old words are freed
    return nullptr;
}

TEST(VmContextShell, TranslationsStayAcrossASystemCallThatChangesNothing) {
    ShellRig rig;
    g_pRig = &rig;
    g_nNativeCalls = 0;
    rig.VM().m_natives = {&NativeProbe};
    rig.Load(VmAssembler()
                 .MoveImm(1, rig.DataPointer())
                 .Load(MEMORY_64, 1, 2)
                 .SysCall(0)
                 .SysCall(0)
                 .Ret()
                 .Code());
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(g_nNativeCalls, 2);
    // The second call still finds the data object's translation.
    EXPECT_TRUE(g_bDataEntryValid);

    // Any mapping change in between drops it.
    g_nNativeCalls = 0;
    rig.VM().m_natives = {&NativeProbe, &NativeResizesData};
    rig.Load(VmAssembler()
                 .MoveImm(1, rig.DataPointer())
                 .Load(MEMORY_64, 1, 2)
                 .SysCall(1)
                 .SysCall(0)
                 .Ret()
                 .Code());
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(g_nNativeCalls, 1);
    EXPECT_FALSE(g_bDataEntryValid);
    g_pRig = nullptr;
}

// A pass that ends only in a far jump (a call into another module's code)
// keeps the translations too; a mapping change before it drops them.
TEST(VmContextShell, TranslationsStayAcrossAFarJump) {
    struct Case {
        const char* m_pszName;
        bool m_bResize;
        bool m_bValid;
    };
    const Case cases[] = {{"nothing changed", false, true}, {"resized", true, false}};
    for (const Case& c : cases) {
        ShellRig rig;
        g_pRig = &rig;
        g_nNativeCalls = 0;
        g_bDataEntryValid = false;
        rig.VM().m_natives = {&NativeProbe, &NativeResizesData};
        VmAssembler a;
        a.MoveImm(1, rig.DataPointer()).Load(MEMORY_64, 1, 2);
        if (c.m_bResize) {
            // The system call's pass keeps nothing of a changed mapping.
            a.SysCall(1);
        }
        a.MoveImm(3, uint64_t(ShellRig::kOtherCode) << 32).JumpRegister(3);
        rig.Load(a.Code());
        rig.Load(VmAssembler().SysCall(0).MoveImm(0, 9).Ret().Code(), ShellRig::kOtherCode);
        EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr) << c.m_pszName;
        EXPECT_EQ(rig.Reg(REG_ACC), 9u) << c.m_pszName;
        EXPECT_EQ(g_nNativeCalls, 1) << c.m_pszName;
        EXPECT_EQ(g_bDataEntryValid, c.m_bValid) << c.m_pszName;
        g_pRig = nullptr;
    }
}

// A native that frees, moves or replaces memory that VM code has just read
// makes the next load translate afresh (under the sanitizers a stale
// translation is a use after free).
TEST(VmContextShell, NativeThatChangesMemoryForcesARefill) {
    struct Case {
        const char* m_pszName;
        VmTest::Native m_pfnNative;
        uint64_t m_nExpected;
        const char16_t* m_pwszResult;
    };
    const Case cases[] = {
        {"resized", &NativeResizesData, 77, nullptr},
        {"released", &NativeReleasesData, 0, u"メモリ読み込み例外が発生しました"},
        {"replaced at the same handle", &NativeReplacesData, 99, nullptr},
    };
    for (const Case& c : cases) {
        ShellRig rig;
        g_pRig = &rig;
        PutFirstWord(rig.DataHost(), 11);
        rig.VM().m_natives = {c.m_pfnNative};
        // r2 = [data]; native; r0 = [data] + r2 - r2
        rig.Load(VmAssembler()
                     .MoveImm(1, rig.DataPointer())
                     .Load(MEMORY_64, 1, 2)
                     .SysCall(0)
                     .Load(MEMORY_64, 1, 0)
                     .Ret()
                     .Code());
        rig.Reg(REG_ACC) = 0;
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
                  Text(c.m_pwszResult))
            << c.m_pszName;
        EXPECT_EQ(rig.Reg(2), 11u) << c.m_pszName;
        EXPECT_EQ(rig.Reg(REG_ACC), c.m_nExpected) << c.m_pszName;
        g_pRig = nullptr;
    }
}

// Memory of other classes may move without the VM knowing: what VM code
// translated from it is dropped after every system call.
TEST(VmContextShell, ForeignMemoryIsTranslatedAgainAfterASystemCall) {
    ShellRig rig;
    auto* pMoving = new MovingObject();
    const uint64_t nMoving = rig.VM().AddObject(pMoving, 0);
    ASSERT_NE(nMoving, 0u);
    rig.VM().m_natives = {&NativeMovesForeignMemory};
    rig.Load(VmAssembler()
                 .MoveImm(1, nMoving)
                 .Load(MEMORY_64, 1, 2)
                 .Push(1)
                 .SysCall(0)
                 .AddSp(8)
                 .Load(MEMORY_64, 1, 0)
                 .Ret()
                 .Code());
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(2), 5u);
    EXPECT_EQ(rig.Reg(REG_ACC), 55u);
}

// Natives read their slots as 64-bit words: a system call with the stack
// pointer off the slot grid is the stack-alignment fault, and the native
// is not called.
TEST(VmContextShell, SystemCallWithAMisalignedStackPointerIsAFault) {
    struct Case {
        int32_t m_nShift;
        const char16_t* m_pwszResult;
        int m_nCalls;
    };
    const Case cases[] = {
        {-8, nullptr, 1},
        {-4, u"スタックポインタ境界例外が発生しました", 0},
        {-1, u"スタックポインタ境界例外が発生しました", 0},
        {-12, u"スタックポインタ境界例外が発生しました", 0},
    };
    for (const Case& c : cases) {
        ShellRig rig;
        g_pRig = &rig;
        g_nNativeCalls = 0;
        rig.VM().m_natives = {&NativeProbe};
        // sp moved by a plain add (not add.sp, which checks alignment).
        rig.Load(VmAssembler()
                     .AddImm(REG_SP, REG_SP, c.m_nShift)
                     .SysCall(0)
                     .AddImm(REG_SP, REG_SP, -c.m_nShift)
                     .Ret()
                     .Code());
        EXPECT_EQ(Text(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
                  Text(c.m_pwszResult))
            << c.m_nShift;
        EXPECT_EQ(g_nNativeCalls, c.m_nCalls) << c.m_nShift;
        g_pRig = nullptr;
    }
}

}  // namespace
