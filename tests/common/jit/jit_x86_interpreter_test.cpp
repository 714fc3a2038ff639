// The generic x86-64 generator beside the interpreter: one VM instruction
// runs interpreted, and the same operation runs as generated code on a
// second, identical VM (real objects, the default translation routine).
// Registers, flags, the resume IP, the stack and the data object must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/jit/jit_code_buffer.h"
#include "common/jit/jit_x86_generic.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

using namespace VCSMirel2Processor;
using VCSMirel2JIT::CodePos;
using VCSMirel2JIT::X86GenericAssembler;

namespace {

// One operation stated twice, as a VM instruction and as assembler calls, so both forms must name
// the same registers, type, scale and displacement. RunCase builds one runner from each form and
// compares the state they leave.
struct DiffCase {
    const char* pszName;
    // The VM instruction.
    std::function<void(VmTest::VmAssembler&)> vm;
    // The same operation through the assembler; returns its fix-up (null
    // for none), which leaves raising nFaultFlag at the instruction.
    std::function<CodePos(X86GenericAssembler&)> jit;
    // Used only when jit returns a fix-up. Cases whose jit returns null pass 0 here.
    uint32_t nFaultFlag;
    // Register set-up (both runners); pointers are relative to the data and
    // stack objects.
    std::function<void(VmTest::VmRunner&)> setup;
};

// 0x100 bytes is also the period of the fill patterns in Prepare: the factors 7 and 5 are odd, so
// no byte value repeats within an object and a load from a wrong offset gives a wrong value.
constexpr uint32_t kDataSize = 0x100;
constexpr uint32_t kStackSize = 0x100;

// Puts a runner into a start state that depends only on the case. It must run the same way on both
// runners, since RunCase compares whole registers and objects afterwards, pointers included.
void Prepare(VmTest::VmRunner& r, const DiffCase& c) {
    for (uint32_t i = 0; i < kDataSize; ++i) {
        r.DataHost()[i] = uint8_t(i * 7 + 3);
    }
    for (uint32_t i = 0; i < kStackSize; ++i) {
        r.StackHost()[i] = uint8_t(i * 5 + 1);
    }
    for (uint32_t n = 1; n < 8; ++n) {
        r.Reg(n) = 0x0123456789ABCDEFull * n;
    }
    // Replaces the multiple just written to r4, which makes it the default data base. The case's
    // setup runs last so that it can override this and any other register.
    r.Reg(4) = r.DataPointer();
    c.setup(r);
}

// Runs the interpreter first because its flags and stop IP are needed later, as the expected
// result and as the IP of the compiled fault exit. A failed ASSERT leaves only this function, so
// the calling test goes on with its next case.
void RunCase(const DiffCase& c) {
    SCOPED_TRACE(c.pszName);
    // Interpreted: the instruction, then FD (stops with FLAG_INTERRUPT_REQUEST).
    VmTest::VmAssembler code;
    c.vm(code);
    // Taken before the FD byte is added, so it is the offset just past the tested instruction. The
    // compiled code exits with this IP.
    uint32_t nLength = code.Position();
    code.Byte(0xFD);
    VmTest::VmRunner vi(kStackSize, kDataSize);
    vi.Load(code.Code());
    vi.Reset();
    Prepare(vi, c);
    // FD raises the interrupt request on a normal end, and the generated code has no counterpart
    // to it. With that bit masked, whatever remains is a fault and can be compared directly with
    // the compiled flags.
    uint32_t nFlags = vi.Run(0) & ~FLAG_INTERRUPT_REQUEST;
    uint32_t nIp = vi.Context().ipOffset;
    if (nFlags == 0) {
        // Position now counts the FD byte, so minus one is the offset of FD itself: the
        // interpreter stops on it, not behind it.
        EXPECT_EQ(nIp, code.Position() - 1);
    }

    // Compiled.
    VmTest::VmRunner vc(kStackSize, kDataSize);
    // Nothing is interpreted on this runner; it loads the same code so that both VMs start alike.
    vc.Load(code.Code());
    vc.Reset();
    Prepare(vc, c);
    auto* pRegion = new VCSMirel2JIT::CodeRegion(size_t(1) << 20);
    VCSMirel2JIT::X86CodeBuffer main(pRegion);
    VCSMirel2JIT::X86CodeBuffer cold(pRegion);
    // Drops the creator's reference. The buffers go on using the region, so this has to come after
    // both are constructed.
    pRegion->Release();
    X86GenericAssembler a;
    a.SetCodeBuffers(&main, &cold);
    // Read before EmitEntry, because this is the address called below and the entry sequence has
    // to run first.
    CodePos pStub = a.GetPosition();
    a.EmitEntry();
    CodePos pFixup = c.jit(a);
    a.EmitExit(nLength);
    if (pFixup != nullptr) {
        // Emission moves to the cold buffer before GetPosition is read, so the patched branch
        // lands on the fault exit. The main path already ends in its own exit and nothing more is
        // written to it.
        a.SetCodeBuffers(&cold, nullptr);
        a.PatchBranch(pFixup, a.GetPosition());
        // The compiler's fault exit stands in here: the flag, and the IP where
        // the interpreter resumes (after a general access, on a stack one).
        a.EmitRaiseFlags(c.nFaultFlag);
        // If the branch were taken although the interpreter did not fault, nIp would equal nLength
        // and the IP would still match. The raised flag is what tells the two apart.
        a.EmitExit(nIp);
    }
    ASSERT_TRUE(main.Finalize());
    ASSERT_TRUE(cold.Finalize());
    VCSMirel2Processor::Context& ctx = vc.Context();
    // Cleared so that the flags compared below come from the generated code alone.
    ctx.flags = 0;
    reinterpret_cast<void (*)(VCSMirel2Processor::Context*)>(pStub)(&ctx);

    EXPECT_EQ(ctx.flags, nFlags);
    EXPECT_EQ(ctx.ipOffset, nIp);
    // All 256 registers are checked, not just the target, so a stray write to another one shows up
    // too.
    for (uint32_t n = 0; n < 256; ++n) {
        EXPECT_EQ(ctx.regs[n], vi.Reg(n)) << "r" << n;
    }
    EXPECT_EQ(std::memcmp(vc.DataHost(), vi.DataHost(), kDataSize), 0);
    EXPECT_EQ(std::memcmp(vc.StackHost(), vi.StackHost(), kStackSize), 0);
}

// Lets load and store cases share one argument order. d is the target of a load and the source of
// a store; an nIndex of -1 stands for no index.
CodePos LoadAt(X86GenericAssembler& a, uint32_t t, uint32_t d, int32_t nBase, int32_t nIndex,
               int32_t nScale, int32_t nDisp, bool bStore = false) {
    return bStore ? a.StoreMemory(d, nBase, nIndex, nScale, nDisp, t, false)
                  : a.LoadMemory(d, nBase, nIndex, nScale, nDisp, t, false);
}

void NoSetup(VmTest::VmRunner&) {}

// Collects the cases first and runs them at the end. The lambdas therefore capture loop variables
// by value; a reference would dangle by the time RunCase calls them.
TEST(X86GenericBesideInterpreter, SingleInstructions) {
    std::vector<DiffCase> cases;
    // General loads and stores of every type, inside and at the edges.
    for (uint8_t t = 0; t < 8; ++t) {
        // r4 points at the start of the data. An 8-byte access at 0xF8 ends exactly at 0x100, at
        // 0xFE only two bytes are left, 0x13 is unaligned, and -4 starts before the object.
        for (int32_t nDisp : {0, 0x13, int32_t(kDataSize) - 8, int32_t(kDataSize) - 2, -4}) {
            cases.push_back({"load", [=](auto& v) { v.Load(t, 4, 20, nDisp); },
                             [=](auto& a) { return LoadAt(a, t, 20, 4, -1, 0, nDisp); },
                             FLAG_READ_FAULT, NoSetup});
            cases.push_back({"store", [=](auto& v) { v.Store(t, 4, 3, nDisp); },
                             [=](auto& a) { return LoadAt(a, t, 3, 4, -1, 0, nDisp, true); },
                             FLAG_WRITE_FAULT, NoSetup});
        }
    }
    // Indexed addresses: 64-bit sums, negative indexes, r15 as zero base.
    for (int64_t nIndex : {int64_t(3), int64_t(-2), int64_t(0x40), int64_t(1) << 32}) {
        cases.push_back({"indexed", [](auto& v) { v.LoadIndexed(0, 6, 5, 3, 20, 0x20); },
                         [](auto& a) { return LoadAt(a, 0, 20, 6, 5, 3, 0x20); }, FLAG_READ_FAULT,
                         [=](VmTest::VmRunner& r) {
                             // The base is offset 0x40 and the scale of 3 is a shift. Index 3
                             // gives 0x40 + 0x18 + 0x20 = 0x78, index -2 gives 0x50, and 0x40
                             // gives 0x260, past the end. An index of 1 << 32 cut to 32 bits would
                             // give 0x60, inside the object, so a truncated sum is noticed.
                             r.Reg(6) = r.DataPointer() + 0x40;
                             r.Reg(5) = uint64_t(nIndex);
                         }});
    }
    // The whole pointer sits in the index register with scale 0, so the access is at data offset
    // 0x30 + 4 = 0x34.
    cases.push_back({"zero base", [](auto& v) { v.LoadIndexed(1, 15, 5, 0, 20, 4); },
                     [](auto& a) { return LoadAt(a, 1, 20, 15, 5, 0, 4); }, FLAG_READ_FAULT,
                     [](VmTest::VmRunner& r) { r.Reg(5) = r.DataPointer() + 0x30; }});
    cases.push_back({"unknown handle", [](auto& v) { v.Load(0, 4, 20, 0); },
                     [](auto& a) { return LoadAt(a, 0, 20, 4, -1, 0, 0); }, FLAG_READ_FAULT,
                     [](VmTest::VmRunner& r) { r.Reg(4) = 0x0700000000000010ull; }});
    // Frame accesses, plain and indexed, inside and outside the stack.
    for (uint32_t nBp : {kStackSize - 0x40, kStackSize - 4, 2u, kStackSize + 0x10}) {
        // The frame base r9 takes offsets 0xC0, 0xFC, 2 and 0x110 in a 0x100-byte stack. The load
        // at -8 then starts at 0xB8, 0xF4, -6 and 0x108; the store at +4 at 0xC4, 0x100, 6 and
        // 0x114. The indexed load adds 3 << 5 and -0x70, which is -0x10 in total. One base can
        // thus pass for one access and fail for another.
        auto bp = [=](VmTest::VmRunner& r) {
            r.Reg(9) = r.StackPointer() + nBp;
            r.Reg(5) = 3;
        };
        for (uint8_t t : {uint8_t(0), uint8_t(3), uint8_t(4), uint8_t(6)}) {
            cases.push_back(
                {"frame load", [=](auto& v) { v.LoadFrame(t, 20, -8); },
                 [=](auto& a) { return a.LoadFrame(nullptr, 0, t, 20, -1, 0, -8, false); },
                 FLAG_READ_FAULT, bp});
            cases.push_back(
                {"frame store", [=](auto& v) { v.StoreFrame(t, 2, 4); },
                 [=](auto& a) { return a.StoreFrame(nullptr, 0, t, 2, -1, 0, 4, false); },
                 FLAG_WRITE_FAULT, bp});
            cases.push_back(
                {"frame indexed", [=](auto& v) { v.LoadFrameIndexed(t, 5, 5, 20, -0x70); },
                 [=](auto& a) { return a.LoadFrame(nullptr, 1, t, 20, 5, 5, -0x70, false); },
                 FLAG_READ_FAULT, bp});
        }
    }
    // Shifts and additions by constants, counts of 64 and more included.
    for (uint8_t n :
         {uint8_t(0), uint8_t(1), uint8_t(33), uint8_t(63), uint8_t(64), uint8_t(200)}) {
        // x86 uses only the low six bits of a 64-bit shift count, so an unhandled 64 would shift
        // by 0 and 200 by 8. These counts show whether the generator treats them as the
        // interpreter does.
        cases.push_back({"shr", [=](auto& v) { v.Shift(0x94, 2, 3, n); },
                         [=](auto& a) {
                             a.ShiftRightLogicalImm(2, 3, n, false);
                             return CodePos(nullptr);
                         },
                         0, NoSetup});
        // The source has its top bit set, since on a positive value arithmetic and logical shifts
        // agree. A count of 63 gives all ones here and 1 for a logical shift.
        cases.push_back({"sar", [=](auto& v) { v.Shift(0x95, 2, 7, n); },
                         [=](auto& a) {
                             a.ShiftRightArithImm(2, 7, n, false);
                             return CodePos(nullptr);
                         },
                         0, [](VmTest::VmRunner& r) { r.Reg(7) = 0x8000000000000123ull; }});
        cases.push_back({"shl", [=](auto& v) { v.Shift(0x96, 2, 3, n); },
                         [=](auto& a) {
                             a.ShiftLeftImm(2, 3, n, false);
                             return CodePos(nullptr);
                         },
                         0, NoSetup});
    }
    // A negative constant shows that the 32-bit immediate is sign-extended; zero extension would
    // change the upper half of the sum.
    cases.push_back({"add imm", [](auto& v) { v.AddImm(2, 3, -0x12345678); },
                     [](auto& a) {
                         a.AddImm(2, 3, -0x12345678, false);
                         return CodePos(nullptr);
                     },
                     0, NoSetup});
    // The assembler takes the low half first, then the high half.
    cases.push_back({"move imm", [](auto& v) { v.MoveImm(2, 0xFEDCBA9876543210ull); },
                     [](auto& a) {
                         a.MoveImm64(2, 0x76543210, 0xFEDCBA98);
                         return CodePos(nullptr);
                     },
                     0, NoSetup});
    // Stack operations, with room and at both ends.
    for (uint32_t nSp : {kStackSize, kStackSize - 8, 8u, 0u, kStackSize + 8}) {
        // The stack grows down in 8-byte slots. With sp at 8 one push fits and a push of three
        // does not; with sp at 0xF8 one pop fits and a pop of two does not. An sp of 0x108 lies
        // beyond the object.
        auto sp = [=](VmTest::VmRunner& r) { r.Reg(8) = r.StackPointer() + nSp; };
        cases.push_back({"push", [](auto& v) { v.Push(3); },
                         [](auto& a) { return a.Push(3, 1, false); }, FLAG_STACK_GROW, sp});
        // The last argument follows the VM instruction's form: false for Push, true for PushN. It
        // matters even for a count of one, as the sp cases below show.
        cases.push_back({"push 3", [](auto& v) { v.PushN(1, 3); },
                         [](auto& a) { return a.Push(1, 3, true); }, FLAG_STACK_GROW, sp});
        // sp pushed: the single push stores the old sp, the range push of
        // sp alone the moved one.
        cases.push_back({"push sp", [](auto& v) { v.Push(8); },
                         [](auto& a) { return a.Push(8, 1, false); }, FLAG_STACK_GROW, sp});
        cases.push_back({"push 1 of sp", [](auto& v) { v.PushN(8, 1); },
                         [](auto& a) { return a.Push(8, 1, true); }, FLAG_STACK_GROW, sp});
        cases.push_back({"pop", [](auto& v) { v.Pop(3); }, [](auto& a) { return a.Pop(3, 1); },
                         FLAG_READ_FAULT, sp});
        cases.push_back({"pop 2", [](auto& v) { v.PopN(20, 2); },
                         [](auto& a) { return a.Pop(20, 2); }, FLAG_READ_FAULT, sp});
    }
    for (const DiffCase& c : cases) {
        RunCase(c);
    }
}

// Random sequences through one block: the address cache, widened checks,
// frame and stack operations and base registers written in between. When
// the interpreter runs through, everything must agree; when it faults, the
// compiled code must fault too (a widened check may fault at an earlier
// access of the same address, where the compiler lets the interpreter run
// the instruction again).
TEST(X86GenericBesideInterpreter, RandomSequences) {
    // At most twelve pushes lower sp by 0x60, from 0x3E8 to 0x388, so no round reaches the bottom
    // of this stack. Stack faults come from the upper end.
    constexpr uint32_t kBigStack = 0x400;
    // The fixed seed and the plain modulo in pick give the same rounds on each run. Adding or
    // reordering pick calls changes every sequence after that point.
    std::mt19937 random(43);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    int nFaulted = 0;
    for (int nRound = 0; nRound < 150; ++nRound) {
        SCOPED_TRACE(nRound);
        VmTest::VmAssembler code;
        std::vector<std::function<CodePos(X86GenericAssembler&)>> ops;
        // The VM code, ops and faults grow in step, one entry per instruction. An operation that
        // cannot fault still pushes a 0, or faults[i] would no longer belong to ops[i].
        std::vector<uint32_t> faults;
        for (int i = 0; i < 12; ++i) {
            uint8_t t = uint8_t(pick(8));
            // Bases are r4 or r5 and data registers r1 to r3, so a load never overwrites a
            // pointer. Displacements run from -8 to 0x3F.
            uint8_t b = uint8_t(4 + pick(2));
            uint8_t r = uint8_t(1 + pick(3));
            int32_t d = int32_t(pick(0x48)) - 8;
            switch (pick(9)) {
                case 0:
                case 1:
                    code.Load(t, b, r, d);
                    ops.push_back([=](auto& a) { return a.LoadMemory(r, b, -1, 0, d, t, false); });
                    faults.push_back(FLAG_READ_FAULT);
                    break;
                case 2:
                    code.Store(t, b, r, d);
                    ops.push_back([=](auto& a) { return a.StoreMemory(r, b, -1, 0, d, t, false); });
                    faults.push_back(FLAG_WRITE_FAULT);
                    break;
                case 3:
                    code.LoadIndexed(t, b, 6, 1, r, d);
                    ops.push_back([=](auto& a) { return a.LoadMemory(r, b, 6, 1, d, t, false); });
                    faults.push_back(FLAG_READ_FAULT);
                    break;
                case 4: {
                    // Moves a base by -16 to 16 between accesses. Anything the assembler remembers
                    // about an address from the old register value must not be reused unadjusted.
                    int32_t n = int32_t(pick(33)) - 16;
                    code.AddImm(b, b, n);
                    ops.push_back([=](auto& a) {
                        a.AddImm(b, b, n, false);
                        return CodePos(nullptr);
                    });
                    faults.push_back(0);
                    break;
                }
                case 5:
                    // The displacement is negated, so loads reach mostly below the frame base,
                    // from -0x3F to 8, while frame stores reach mostly above it.
                    code.LoadFrame(t, r, -d);
                    ops.push_back(
                        [=](auto& a) { return a.LoadFrame(nullptr, 0, t, r, -1, 0, -d, false); });
                    faults.push_back(FLAG_READ_FAULT);
                    break;
                case 6:
                    code.StoreFrame(t, r, d);
                    ops.push_back(
                        [=](auto& a) { return a.StoreFrame(nullptr, 0, t, r, -1, 0, d, false); });
                    faults.push_back(FLAG_WRITE_FAULT);
                    break;
                case 7:
                    code.Push(r);
                    ops.push_back([=](auto& a) { return a.Push(r, 1, false); });
                    faults.push_back(FLAG_STACK_GROW);
                    break;
                default:
                    code.Pop(r);
                    ops.push_back([=](auto& a) { return a.Pop(r, 1); });
                    faults.push_back(FLAG_READ_FAULT);
                    break;
            }
        }
        uint32_t nLength = code.Position();
        code.Byte(0xFD);
        // Drawn once, outside setup. Setup runs for both runners, and a draw inside it would give
        // them different pointers.
        uint32_t nData = 0x20 + pick(0x20);
        auto setup = [&](VmTest::VmRunner& v) {
            for (uint32_t i = 0; i < kDataSize; ++i) {
                v.DataHost()[i] = uint8_t(i * 13 + 5);
            }
            std::memset(v.StackHost(), 0x5C, kBigStack);
            for (uint32_t n = 1; n < 8; ++n) {
                v.Reg(n) = 0x0123456789ABCDEFull * n;
            }
            v.Reg(4) = v.DataPointer() + nData;
            // r5 is at offset 0xC0, so a displacement of 0x3F touches the last data byte and wider
            // accesses there cross the end. This is one source of faulting rounds.
            v.Reg(5) = v.DataPointer() + kDataSize - 0x40;
            v.Reg(6) = 0x10;
            // Leaves 24 bytes above sp, room for three pops; a fourth without a push in between
            // faults.
            v.Reg(8) = v.StackPointer() + kBigStack - 0x18;
            v.Reg(9) = v.StackPointer() + kBigStack - 0x40;
        };
        VmTest::VmRunner vi(kBigStack, kDataSize);
        vi.Load(code.Code());
        vi.Reset();
        setup(vi);
        uint32_t nFlags = vi.Run(0) & ~FLAG_INTERRUPT_REQUEST;

        VmTest::VmRunner vc(kBigStack, kDataSize);
        vc.Load(code.Code());
        vc.Reset();
        setup(vc);
        auto* pRegion = new VCSMirel2JIT::CodeRegion(size_t(1) << 20);
        VCSMirel2JIT::X86CodeBuffer main(pRegion);
        VCSMirel2JIT::X86CodeBuffer cold(pRegion);
        pRegion->Release();
        X86GenericAssembler a;
        a.SetCodeBuffers(&main, &cold);
        // A second assembler writes the fault exits, so the first stays on the main buffer and
        // keeps its state from one operation to the next.
        X86GenericAssembler coldExits;
        coldExits.SetCodeBuffers(&cold, nullptr);
        CodePos pStub = a.GetPosition();
        a.EmitEntry();
        // All operations share one entry, one exit and one assembler, in program order. What an
        // earlier operation established can thus affect the code of a later one, which RunCase
        // with its fresh assembler per case cannot show.
        for (size_t i = 0; i < ops.size(); ++i) {
            CodePos pFixup = ops[i](a);
            if (pFixup != nullptr) {
                // The cold position is read anew for each fix-up because the buffer grows with
                // each exit, giving every faulting operation its own flag.
                a.PatchBranch(pFixup, coldExits.GetPosition());
                coldExits.EmitRaiseFlags(faults[i]);
                // No real resume IP is needed: rounds that fault are left before the IP is
                // compared.
                coldExits.EmitExit(-1);
            }
        }
        a.EmitExit(nLength);
        ASSERT_TRUE(main.Finalize());
        ASSERT_TRUE(cold.Finalize());
        VCSMirel2Processor::Context& ctx = vc.Context();
        ctx.flags = 0;
        reinterpret_cast<void (*)(VCSMirel2Processor::Context*)>(pStub)(&ctx);
        // For a faulting round only the presence of a fault is checked. The flag's value,
        // registers and memory may differ, because the compiled code may have stopped earlier.
        if (nFlags != 0) {
            EXPECT_NE(ctx.flags, 0u);
            ++nFaulted;
            continue;
        }
        // The reverse is strict: where the interpreter runs through, a widened check must not
        // fault either.
        EXPECT_EQ(ctx.flags, 0u);
        EXPECT_EQ(ctx.ipOffset, nLength);
        for (uint32_t n = 0; n < 256; ++n) {
            EXPECT_EQ(ctx.regs[n], vi.Reg(n)) << "r" << n;
        }
        EXPECT_EQ(std::memcmp(vc.DataHost(), vi.DataHost(), kDataSize), 0);
        EXPECT_EQ(std::memcmp(vc.StackHost(), vi.StackHost(), kBigStack), 0);
    }
    // Both kinds of run occur.
    EXPECT_GT(nFaulted, 10);
    // At most 139 of the 150 rounds may fault, which leaves at least 11 with a full state
    // comparison. The bounds depend on the pointer offsets and ranges above, so a change there can
    // shift the balance.
    EXPECT_LT(nFaulted, 140);
}

}  // namespace
