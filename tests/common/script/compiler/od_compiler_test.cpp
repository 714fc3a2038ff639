// The compiler core: scopes and frame slots, the variable cache, the
// temporaries, operand release, the native-call and return shapes, the
// statement loop and variable definitions, checked as the exact bytes the
// compiler writes; and the driver's prologue.
#include "common/script/compiler/od_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_number.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/script/script_parse_support.h"
#include "compiler_test_support.h"
#include "common/script/scope_test_support.h"

namespace {

using Ondrel::ExecutableModuleMaker;
using Ondrel::ODClass;
using Ondrel::ODCodeStream;
using Ondrel::ODCompiler;
using Ondrel::ODContext;

using ScriptTest::Bytes;
using ScriptTest::Code;
using ScriptTest::Hex;

// Exercises the script compiler in two steps. Tests on this fixture drive one compiler by hand
// through C(), build the expected code with the Code helper and compare the two as hex text.
// NewCompiler() gives the next row of a table a fresh one whose code starts at position 0 again.
// Tests on CompiledRunTest, further down, run finished code on a machine and look at results,
// error lines and reference counts instead of bytes. Errors raised on the way sit in the shared
// context until cleared, and Pending() reads them as text.
class CompilerTest : public ScriptTest::CompilerMachineTest {
protected:
    // 17 is int in the kinds table below, kind 4 with memory type 1, so int slots are loaded and
    // stored with type 1 in the expected code. The tests that ask for class 20 get a double, whose
    // slots use type 0.
    ODClass* IntClass() { return m_pContext->GetBuiltinClass(17); }
    ODClass* ObjectClass() { return m_pContext->GetBuiltinClass(ODContext::classObject); }
    std::string Pending() { return ScriptTest::PendingMessage(*m_pContext); }
};

// --------------------------------------------------------------- kinds

TEST_F(CompilerTest, KindsAndMemoryTypesOfClasses) {
    // Each row gives a builtin class, the kind KindOfClass must find and the memory type that must
    // follow from that kind. Integer and Number have the same kinds as long and double, 6 and 8. A
    // class without a kind gets -1, for which the memory type is 0.
    struct Case {
        int32_t nBuiltin;
        int32_t nKind;
        uint32_t nMemoryType;
    } const cases[] = {
        {13, 0, 3},                       // boolean
        {14, 0, 3},                       // byte
        {15, 2, 2},                       // short
        {16, 3, 6},                       // char
        {17, 4, 1},                       // int
        {18, 6, 0},                       // long
        {19, 7, 4},                       // float
        {20, 8, 0},                       // double
        {ODContext::classInteger, 6, 0},  // Integer
        {ODContext::classNumber, 8, 0},   // Number
        {ODContext::classString, -1, 0},  // any other class
    };
    for (const Case& c : cases) {
        // Starts out as the wrong answer, so the check below passes only if KindOfClass writes the
        // flag for classes that are no pointers too. The pointer loop does the same with false.
        bool bPointer = true;
        ODClass* pClass = m_pContext->GetBuiltinClass(c.nBuiltin);
        ASSERT_NE(pClass, nullptr) << c.nBuiltin;
        EXPECT_EQ(ODCompiler::KindOfClass(m_pContext, pClass, &bPointer), c.nKind) << c.nBuiltin;
        EXPECT_FALSE(bPointer);
        EXPECT_EQ(ODCompiler::MemoryTypeOfKind(c.nKind, false), c.nMemoryType) << c.nBuiltin;
    }
    // Typed pointer classes: the pointer flag and the kind of the element.
    const int32_t kPointerKinds[9] = {1, 0, 3, 2, 5, 4, 6, 7, 8};
    // The pointer classes follow another order than the kinds: e = 0 has kind 1, and e = 5 has
    // kind 4, which is int. The class index can therefore not serve as the kind, and the table
    // spells the mapping out.
    for (int32_t e = 0; e < 9; ++e) {
        bool bPointer = false;
        ODClass* pClass = m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + e);
        ASSERT_NE(pClass, nullptr) << e;
        EXPECT_EQ(ODCompiler::KindOfClass(m_pContext, pClass, &bPointer), kPointerKinds[e]);
        EXPECT_TRUE(bPointer);
    }
    // The pointer flag overrides the kind: 4 alone gives memory type 1, as in the int row, while a
    // pointer to it has type 0. On the next line a null class has no kind, and the place for the
    // flag may be null as well.
    EXPECT_EQ(ODCompiler::MemoryTypeOfKind(4, true), 0u);
    EXPECT_EQ(ODCompiler::KindOfClass(m_pContext, nullptr, nullptr), -1);
}

// ------------------------------------------------------- scopes and slots

TEST_F(CompilerTest, LocalsTakeSlotsBelowTheFrameBase) {
    C().OpenScope();
    ODCompiler::Variable* a = C().DefineLocal(u"a", IntClass());
    ODCompiler::Variable* o = C().DefineLocal(u"o", ObjectClass());
    C().OpenScope();
    ODCompiler::Variable* b = C().DefineLocal(u"b", IntClass());
    struct Case {
        ODCompiler::Variable* v;
        int32_t nFrame, nValue, nSize;
    } const cases[] = {{a, -8, -8, 8}, {o, -40, -16, 32}, {b, -48, -48, 8}};
    // Slots go downwards from 0. The int a takes 8 bytes and ends at -8. The object o takes 32
    // more, down to -40, with its value offset 24 bytes into the slot (-40 + 24 = -16). In the
    // inner scope b goes on from there to -48.
    for (const Case& c : cases) {
        EXPECT_EQ(c.v->m_nFrameOffset, c.nFrame);
        EXPECT_EQ(c.v->m_nValueOffset, c.nValue);
        EXPECT_EQ(c.v->m_nSlotSize, c.nSize);
    }
    // The inner scope starts where the outer one stopped, so popping it can give back just its own
    // slots. The frame depth is the same distance counted positive: 48 for the lowest slot at -48.
    EXPECT_EQ(C().GetScope(1)->m_nBase, -40);
    EXPECT_EQ(C().GetFrameDepth(), 48);
    EXPECT_EQ(C().FindLocal(u"a"), a);
    EXPECT_EQ(C().FindLocal(u"b"), b);
    EXPECT_EQ(C().FindLocal(u"c"), nullptr);
    // A popped scope's slots are free again; the depth keeps its maximum.
    C().PopScope();
    EXPECT_EQ(C().FindLocal(u"b"), nullptr);
    C().OpenScope();
    EXPECT_EQ(C().DefineLocal(u"c", IntClass())->m_nFrameOffset, -48);
    EXPECT_EQ(C().GetFrameDepth(), 48);
    EXPECT_EQ(Pending(), "");
}

TEST_F(CompilerTest, LocalDefinedTwiceRaisesAndBothGetSlots) {
    C().OpenScope();
    ODCompiler::Variable* p1 = C().DefineLocal(u"x", IntClass());
    ODCompiler::Variable* p2 = C().DefineLocal(u"x", IntClass());
    // The error stays pending, yet the second DefineLocal returns a variable with a slot of its
    // own, so the caller gets something to go on with instead of null.
    EXPECT_EQ(Pending(), "x は二重定義です");
    EXPECT_EQ(p1->m_nFrameOffset, -8);
    EXPECT_EQ(p2->m_nFrameOffset, -16);
    EXPECT_EQ(C().GetScope(0)->m_entries.size(), 2u);
    EXPECT_EQ(C().GetFrameDepth(), 16);
    // The same name in an inner scope is no double definition.
    m_pContext->ClearException();
    C().OpenScope();
    C().DefineLocal(u"x", IntClass());
    // Variables without a name are left out of the double definition check, so one scope can hold
    // several of them.
    C().DefineLocal(u"", IntClass());
    C().DefineLocal(u"", IntClass());
    EXPECT_EQ(Pending(), "");
}

TEST_F(CompilerTest, InitializeVariableLinksAnUnwindRecord) {
    C().OpenScope();
    ODCompiler::Variable* n = C().DefineLocal(u"n", IntClass());
    ODCompiler::Variable* o = C().DefineLocal(u"o", ObjectClass());
    ODCompiler::Variable* p =
        C().DefineLocal(u"p", m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + 5));
    // An int holds no reference an unwind would have to release, so it gets no record and no code.
    C().InitializeVariable(n);
    EXPECT_TRUE(CodeFrom(0).empty());
    C().InitializeVariable(o);
    C().InitializeVariable(p);
    Code expected;
    expected.initObject(7, -40);  // object: kind 1 at +16
    // The pointer's slot starts 32 bytes below o, at -40 - 32 = -72. r240 (0xF0) reads as zero and
    // clears r6, the reference at +24 and the kind at +16. The record at +8 takes the old r14 as
    // its link. r14 moves last, to r9 - 64, when the record it points to is complete.
    expected.op({0x90, 0x06, 0xF0})
        .store(0xF0, 0, -72 + 24)
        .store(0x0E, 0, -72 + 8)
        .store(0xF0, 0, -72 + 16)  // pointer: kind 0
        .op({0x98, 0x0E, 0x09})
        .i32(-72 + 8);
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes()));
}

// ---------------------------------------------------- the variable cache

TEST_F(CompilerTest, EighthVariableEvictsTheLeastRecentlyUsed) {
    enum Setup { allCached, firstDirty, allDirty, allPinned };
    struct Case {
        Setup setup;
        int32_t nRegister;  // of the eighth
        Bytes tail;         // the code the eighth adds
    };
    const Case cases[] = {
        // The least recently used clean entry (a in r7) is reused.
        {allCached, 7, Code().load(7, 1, -64).bytes()},
        // A dirty a is kept; the oldest clean entry (b in r6) goes.
        {firstDirty, 6, Code().load(6, 1, -64).bytes()},
        // All dirty: the oldest (a in r7) is written back first.
        {allDirty, 7, Code().store(7, 1, -8).load(7, 1, -64).bytes()},
        // All pinned: no register; loads and writes go to the slot.
        {allPinned, -1, Code().load(0x10, 1, -64).store(0x10, 1, -64).bytes()},
    };
    for (const Case& c : cases) {
        NewCompiler();
        C().OpenScope();
        std::vector<ODCompiler::Variable*> v;
        for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h"}) {
            v.push_back(C().DefineLocal(name, IntClass()));
        }
        Code setup;
        for (int i = 0; i < 7; ++i) {
            // The i-th variable gets register 7 - i and slot -8 * (i + 1): a is r7 at -8, g is r1
            // at -56, and h, the eighth, finds no empty entry and has its slot at -64.
            const int r = 7 - i;  // the last empty entry first
            if (c.setup == allDirty || (c.setup == firstDirty && i == 0)) {
                // A write needs no load first. It moves r16 into the free cache register and marks
                // the entry dirty; the slot stays out of date until a flush or an eviction stores
                // the register.
                C().WriteVariable(v[i], 0x10);
                setup.op({0x90, r, 0x10});
            } else {
                EXPECT_EQ(C().CacheVariable(v[i]), r);
                setup.load(r, 1, -8 * (i + 1));
            }
            // A pinned register is not given to another variable, even when it is the least
            // recently used one.
            if (c.setup == allPinned) {
                C().PinRegister(r);
            }
        }
        ASSERT_EQ(Hex(CodeFrom(0)), Hex(setup.bytes())) << c.setup;
        const uint32_t nMark = Position();
        if (c.setup == allPinned) {
            // With every register pinned, CacheVariable answers -1 and writes no code, so a caller
            // that wants a register has to check for it. LoadVariableTo and WriteVariable below
            // cope by themselves and go to the slot.
            EXPECT_EQ(C().CacheVariable(v[7]), -1);
            EXPECT_EQ(Position(), nMark);
            C().LoadVariableTo(v[7], 0x10);
            C().WriteVariable(v[7], 0x10);
        } else {
            EXPECT_EQ(C().CacheVariable(v[7]), c.nRegister) << c.setup;
            // Cache entries count from 0 and their registers from r1, so the entry is the register
            // number less one.
            EXPECT_EQ(C().GetCacheEntry(uint32_t(c.nRegister - 1)).m_pVariable, v[7]);
            // A cached variable costs no code the next time.
            const uint32_t nAgain = Position();
            EXPECT_EQ(C().CacheVariable(v[7]), c.nRegister);
            EXPECT_EQ(Position(), nAgain);
        }
        EXPECT_EQ(Hex(CodeFrom(nMark)), Hex(c.tail)) << c.setup;
    }
}

TEST_F(CompilerTest, FlushForgetAndReload) {
    C().OpenScope();
    ODCompiler::Variable* a = C().DefineLocal(u"a", IntClass());
    ODCompiler::Variable* b = C().DefineLocal(u"b", m_pContext->GetBuiltinClass(20));
    C().WriteVariable(a, 0x10);   // r7, dirty
    C().CacheVariable(b);         // r6 loaded
    C().LoadVariableTo(b, 0x11);  // and moved
    // At this mark r7 holds a and is dirty, and r6 holds b and is clean. The code that brought
    // them there lies before it and stays out of the comparison.
    uint32_t nMark = Position();
    // The argument says whether written entries become clean. After false they are still marked
    // dirty, after true they are not, which is why three flushes give two stores.
    C().FlushVariables(false);
    C().FlushVariables(true);  // still dirty after the first: written again
    C().FlushVariables(true);  // clean now: nothing
    C().ReloadVariables();
    // a is stored twice, b not at all, being clean. The reload then fetches both, r6 before r7,
    // because it goes by entry number and not by age.
    EXPECT_EQ(Hex(CodeFrom(nMark)),
              Hex(Code().store(7, 1, -8).store(7, 1, -8).load(6, 0, -16).load(7, 1, -8).bytes()));
    // Forgetting empties the entries without storing them, so a dirty value has to be flushed
    // beforehand or it is lost. Here a is clean by now, and neither a reload nor a flush finds
    // anything to do.
    C().ForgetVariables();
    nMark = Position();
    C().ReloadVariables();
    C().FlushVariables(true);
    EXPECT_EQ(Position(), nMark);
    // A write into the same register as the cache's writes no move.
    const int32_t r = C().CacheVariable(a);
    nMark = Position();
    C().WriteVariable(a, uint32_t(r));
    EXPECT_EQ(Position(), nMark);
    // Though no move was needed, the entry must be marked dirty, or the next flush would leave the
    // old value in the slot.
    EXPECT_EQ(C().GetCacheEntry(uint32_t(r - 1)).m_bDirty, 1);
}

// A variable no cache register holds is loaded straight into the register
// asked for and stays uncached; a cached one is copied from its register.
TEST_F(CompilerTest, LoadVariableToLoadsUncachedVariablesStraight) {
    C().OpenScope();
    ODCompiler::Variable* a = C().DefineLocal(u"a", IntClass());
    ODCompiler::Variable* b = C().DefineLocal(u"b", m_pContext->GetBuiltinClass(20));
    uint32_t nMark = Position();
    C().LoadVariableTo(a, 0x10);
    C().LoadVariableTo(b, 0x11);
    // The second read of a costs a load again, since the first one left no cache entry behind.
    C().LoadVariableTo(a, 0x12);
    EXPECT_EQ(Hex(CodeFrom(nMark)),
              Hex(Code().load(0x10, 1, -8).load(0x11, 0, -16).load(0x12, 1, -8).bytes()));
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(C().GetCacheEntry(i).m_pVariable, nullptr) << i;
    }
    // Once cached (r7, the last empty entry), a read is a move.
    EXPECT_EQ(C().CacheVariable(a), 7);
    nMark = Position();
    C().LoadVariableTo(a, 0x13);
    EXPECT_EQ(Hex(CodeFrom(nMark)), Hex(Code().op({0x90, 0x13, 0x07}).bytes()));
}

// ------------------------------------------------------------ temporaries

TEST_F(CompilerTest, TooManyLiveTemporariesRaise) {
    struct Case {
        int nLive;
        bool bError;
    } const cases[] = {{112, false}, {113, true}};
    // Temporaries run from r16 to r127, so 127 - 16 + 1 = 112 can be live at once. The 112th is
    // r127. The next request gets -1 and leaves an error pending, so the result has to be checked
    // before it is used as a register.
    for (const Case& c : cases) {
        NewCompiler();
        int32_t r = 0;
        for (int i = 0; i < c.nLive; ++i) {
            r = C().AllocateTemporary();
        }
        EXPECT_EQ(r, c.bError ? -1 : 127) << c.nLive;
        EXPECT_EQ(Pending(), c.bError ? "数式が複雑すぎます" : "") << c.nLive;
    }
}

TEST_F(CompilerTest, FreeingTemporariesAndSavingThem) {
    const int32_t r16 = C().AllocateTemporary();
    const int32_t r17 = C().AllocateTemporary();
    const int32_t r18 = C().AllocateTemporary();
    EXPECT_EQ(r16, 16);
    EXPECT_EQ(r18, 18);
    // The count reaches from r16 up to the highest live temporary and is not the number in use.
    // Freeing r17 leaves r18 on top, so it stays 3. Freeing r18 lets it fall past the hole to r16,
    // which makes it 1, and r17 is the next one handed out.
    C().FreeTemporary(r17);  // a hole: the count stays
    EXPECT_EQ(C().GetTemporaryCount(), 3u);
    C().FreeTemporary(r18);  // the highest: down to the highest still used
    EXPECT_EQ(C().GetTemporaryCount(), 1u);
    EXPECT_EQ(C().AllocateTemporary(), 17);
    // The scratch register is the one just above the live temporaries and is not reserved: with
    // r16 and r17 live it is r18, which the next allocation would take too.
    EXPECT_EQ(C().ScratchRegister(), 18);

    // Saving pushes the live range, two registers from r16, and empties the set, so code in
    // between starts at r16 again. What it allocated must be dropped before the restore pops the
    // range back into the same registers. Allocating and clearing write no code, hence just the
    // two instructions below.
    const ODCompiler::SavedTemporaries saved = C().SaveTemporaries();
    EXPECT_EQ(C().GetTemporaryCount(), 0u);
    EXPECT_EQ(C().AllocateTemporary(), 16);
    C().ClearTemporaries();
    C().RestoreTemporaries(saved);
    EXPECT_EQ(C().GetTemporaryCount(), 2u);
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().op({0xDE, 0x10, 0x02, 0xDF, 0x10, 0x02}).bytes()));
    // Nothing live: nothing saved or restored.
    C().ClearTemporaries();
    const uint32_t nMark = Position();
    C().RestoreTemporaries(C().SaveTemporaries());
    EXPECT_EQ(Position(), nMark);
}

// ------------------------------------------------------------- operands

TEST_F(CompilerTest, ReleasingAnOperandReleasesItsReference) {
    // Releasing calls a native with the reference as its argument. Temporaries below the operand's
    // are saved around that call, while the operand's own is not: with one before it, r16 alone is
    // saved and r17 is pushed. Object and pointer references give the same bytes, as the first and
    // last rows show.
    struct Case {
        int nLiveBefore;  // temporaries allocated before the operand's
        uint8_t nReferenceKind;
        Bytes expected;
    };
    const Case cases[] = {
        {0, 1, Code().op({0xDC, 0x10}).call(0).adjust(8).bytes()},
        {1, 1,
         Code()
             .op({0xDE, 0x10, 0x01, 0xDC, 0x11})
             .call(0)
             .adjust(8)
             .op({0xDF, 0x10, 0x01})
             .bytes()},
        {0, 0, Code().op({0xDC, 0x10}).call(0).adjust(8).bytes()},
    };
    for (const Case& c : cases) {
        NewCompiler();
        for (int i = 0; i < c.nLiveBefore; ++i) {
            C().AllocateTemporary();
        }
        {
            // An operand joins the compiler's live list when it is constructed and leaves it when
            // it is destroyed, so this block has to end before the list is expected to be empty.
            ODCompiler::Operand operand(&C());
            const int32_t t = C().AllocateTemporary();
            if (c.nReferenceKind == 1) {
                operand.SetObjectRegister(t);
            } else {
                operand.SetPointerRegisters(t, t);
            }
            EXPECT_EQ(C().GetLiveOperands(), &operand);
            // The release frees the temporary and sets both registers to -1. The destructor then
            // finds nothing left to release, which the comparison after the block confirms: the
            // native is called once.
            C().ReleaseOperand(operand);
            EXPECT_EQ(operand.m_nValueRegister, -1);
            EXPECT_EQ(operand.m_nReferenceRegister, -1);
        }
        EXPECT_EQ(C().GetLiveOperands(), nullptr);
        EXPECT_EQ(C().GetTemporaryCount(), uint32_t(c.nLiveBefore));
        EXPECT_EQ(Hex(CodeFrom(0)), Hex(c.expected));
        const char16_t* pwszNative =
            c.nReferenceKind == 1 ? u"__nod_release_ref" : u"__nod_release_ptr_ref";
        // A call in the code holds an index into the maker's table of native names, so the bytes
        // cannot tell which native was meant and the name is checked apart.
        ASSERT_EQ(m_pMaker->GetNativeNameCount(), 1u);
        EXPECT_EQ(std::u16string(m_pMaker->GetNativeName(0)->GetText()), pwszNative);
    }
}

TEST_F(CompilerTest, PinnedCacheRegisterIsUnpinnedOnRelease) {
    C().OpenScope();
    ODCompiler::Variable* a = C().DefineLocal(u"a", IntClass());
    const int32_t r = C().CacheVariable(a);
    ODCompiler::Operand operand(&C());
    operand.SetValueRegister(r);
    // The flag on the operand and the pin count of the cache entry are set separately. The flag is
    // what makes the release take back one pin; the count then goes from 1 to 0. No code is
    // written, since a cached int has no reference to give up.
    operand.m_bPinned = 1;
    C().PinRegister(r);
    EXPECT_EQ(C().GetCacheEntry(uint32_t(r - 1)).m_nPins, 1u);
    const uint32_t nMark = Position();
    C().ReleaseOperand(operand);
    EXPECT_EQ(C().GetCacheEntry(uint32_t(r - 1)).m_nPins, 0u);
    EXPECT_EQ(Position(), nMark);
}

// ------------------------------------------------- natives and returns

TEST_F(CompilerTest, ExceptionCheckShapes) {
    Ondrel::ODScript* pScript = Parse(u"x;");
    struct Case {
        bool bGroup;
        bool bWithoutPosition;
    } const cases[] = {{false, false}, {true, true}, {true, false}};
    for (const Case& c : cases) {
        NewCompiler();
        C().SetGroup(c.bGroup ? pScript : nullptr);
        C().SetCurrentPosition(5);
        C().EmitExceptionCheck(c.bWithoutPosition);
        Code expected;
        expected.call(0);
        Code tail;
        // The position is reported only if there is a group and the caller did not decline it. r16
        // takes the script and r17 the source index 5, both are pushed as arguments, and after the
        // call to the second native their 16 bytes come off the stack.
        if (c.bGroup && !c.bWithoutPosition) {
            tail.op({0x9B, 0x10}).u64(uint64_t(reinterpret_cast<uintptr_t>(pScript)));
            tail.op({0x98, 0x11, 0xF0}).i32(5).op({0xDE, 0x10, 0x02}).call(1).adjust(16);
        }
        tail.op({0x90, 0x00, 0xF0}).retUnsaved();
        // The branch tests the answer in r0 and carries the byte length of the tail, so without an
        // exception the whole tail is jumped over. With one, r0 is cleared and the function
        // returns at once.
        expected.op({0xD2, 0x00}).i32(int32_t(tail.bytes().size()));
        for (uint8_t b : tail.bytes()) {
            expected.op({b});
        }
        EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes()));
        EXPECT_EQ(std::u16string(m_pMaker->GetNativeName(0)->GetText()), u"__nod_is_exception");
    }
}

TEST_F(CompilerTest, AlignmentCheckShapes) {
    Ondrel::ODScript* pScript = Parse(u"x;");
    // The addresses of the message text and of the script stand in the code as 64-bit constants.
    // The expected bytes can therefore only be put together at run time, and both must stay in
    // memory for as long as such code can run.
    const uint64_t nText = uint64_t(reinterpret_cast<uintptr_t>(ODCompiler::kAlignmentError));
    // The tail a misaligned address runs into. It records the script and source index 3, throws
    // with the text and a zero second argument, and returns with r0 cleared. Recording comes
    // first, so the position is in place when the exception is made.
    auto raise = [&](Code& code) {
        code.op({0x9B, 0x10}).u64(uint64_t(reinterpret_cast<uintptr_t>(pScript)));
        code.op({0x98, 0x11, 0xF0}).i32(3).op({0xDE, 0x10, 0x02}).call(0).adjust(16);
        code.op({0x9B, 0x10}).u64(nText).op({0x90, 0x11, 0xF0, 0xDE, 0x10, 0x02});
        code.call(1).adjust(16).op({0x90, 0x00, 0xF0}).retUnsaved();
    };
    struct Case {
        uint32_t nAlignment;
    } const cases[] = {{0}, {1}, {2}, {8}};
    for (const Case& c : cases) {
        NewCompiler();
        C().SetGroup(pScript);
        C().SetCurrentPosition(3);
        C().EmitAlignmentCheck(0x14, c.nAlignment);
        Code expected;
        // Alignments 0 and 1 accept any address, so they produce no code at all.
        if (c.nAlignment >= 2) {
            Code tail;
            raise(tail);
            if (c.nAlignment == 2) {
                expected.op({0xD2, 0x14});
            } else {
                expected.op({0x98, 0x00, 0xF0}).i32(int32_t(c.nAlignment - 1));
                expected.op({0xA5, 0x00, 0x14, 0xE2, 0x4A, 0x00, 0xF0, 0xD3, 0x00});
            }
            expected.i32(int32_t(tail.bytes().size()));
            for (uint8_t b : tail.bytes()) {
                expected.op({b});
            }
        }
        EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes())) << c.nAlignment;
        if (c.nAlignment >= 2) {
            EXPECT_EQ(std::u16string(m_pMaker->GetNativeName(0)->GetText()),
                      u"__nod_set_currrent_position");
            EXPECT_EQ(std::u16string(m_pMaker->GetNativeName(1)->GetText()),
                      u"__nod_throw_exception");
        }
    }
}

TEST_F(CompilerTest, ReturnInsideTwoBlocksReleasesBothInnermostFirst) {
    C().OpenScope();  // the function's scope
    C().OpenScope();
    ODCompiler::Variable* a = C().DefineLocal(u"a", ObjectClass());
    C().InitializeVariable(a);
    C().OpenScope();
    ODCompiler::Variable* b = C().DefineLocal(u"b", ObjectClass());
    C().InitializeVariable(b);
    // Each object takes 32 bytes, so a is at -32 in r7 and b at -64 in r6. b's unwind record is
    // linked last and is the first one r14 leads to.
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().initObject(7, -32).initObject(6, -64).bytes()));

    const uint32_t nMark = Position();
    C().EmitReturn(0);
    Code expected;
    // The result is pushed before anything else, because the releases below use r0 for the
    // references they load.
    expected.op({0xDC, 0x00});
    // Dirty variables written back, then loaded again.
    expected.store(6, 0, -64).store(7, 0, -32).load(6, 0, -64).load(7, 0, -32);
    // b (inner block) first: its reference at +24 released unless null.
    expected.load(0, 0, -40).op({0x90, 0x10, 0x00, 0xC1, 0x10, 0xF0, 0xD3, 0x10}).i32(33);
    // These steps are skipped when the reference is null. The slot is cleared before the call, so
    // b's record, which stays linked until after it, no longer holds the reference being released.
    expected.store(0xF0, 0, -40).op({0xDC, 0x00}).call(0).adjust(8);
    expected.load(6, 0, -64).load(7, 0, -32);
    expected.op({0x80, 0x70, 0x0E});  // its record unlinked
    // Then a.
    expected.load(0, 0, -8).op({0x90, 0x10, 0x00, 0xC1, 0x10, 0xF0, 0xD3, 0x10}).i32(26);
    expected.store(0xF0, 0, -8).op({0xDC, 0x00}).call(0).adjust(8);
    // Only a is loaded again, as b left the cache together with its block. That one load is the
    // whole difference between the two skips, 33 - 26 = 7 bytes.
    expected.load(7, 0, -32);
    expected.op({0x80, 0x70, 0x0E});
    expected.ret();
    EXPECT_EQ(Hex(CodeFrom(nMark)), Hex(expected.bytes()));

    // Compilation goes on after the return with the cache as it was.
    EXPECT_EQ(C().GetCacheEntry(6).m_pVariable, a);
    EXPECT_EQ(C().GetCacheEntry(5).m_pVariable, b);
    EXPECT_EQ(C().GetCacheEntry(6).m_bDirty, 1);
    // EmitReturn releases the variables of the open scopes without popping them, since statements
    // may follow in the same block.
    EXPECT_EQ(C().GetScopeCount(), 3u);
}

TEST_F(CompilerTest, ReturnReleasesTheTemporariesReferencesButNotTheResults) {
    // r16 is a plain temporary and r17 holds the operand's object reference. rResult picks which
    // of them is returned; a live reference that is not the result has to be released on the way
    // out, or it would leak.
    struct Case {
        uint32_t rResult;
        Bytes expected;
    };
    const Case cases[] = {
        // The operand's reference in r17 is released from where the return
        // sequence pushed it (r8 + 8).
        {16, Code()
                 .op({0xDC, 0x10, 0xDE, 0x10, 0x02, 0x81, 0x40, 0x00})
                 .i32(8)
                 .op({0xDC, 0x00})
                 .call(0)
                 .adjust(8)
                 .op({0xDF, 0x10, 0x02})
                 .ret()
                 .bytes()},
        // The reference travelling with the result is kept: nothing is
        // released, and nothing saved.
        {17, Code().op({0x90, 0x00, 0x11}).retUnsaved().bytes()},
    };
    for (const Case& c : cases) {
        NewCompiler();
        C().AllocateTemporary();
        ODCompiler::Operand operand(&C());
        operand.SetObjectRegister(C().AllocateTemporary());
        C().EmitReturn(c.rResult);
        EXPECT_EQ(Hex(CodeFrom(0)), Hex(c.expected)) << c.rResult;
        // Both temporaries are still allocated after the return, so code compiled behind it does
        // not reuse them.
        EXPECT_EQ(C().GetTemporaryCount(), 2u);
        // The operand is still live after EmitReturn, so the test marks it empty by hand before it
        // goes out of scope.
        operand.m_bInRegister = 0;
    }
}

// ------------------------------------------------------------ statements

TEST_F(CompilerTest, ObjectDefinitionAndEmptyStatements) {
    Ondrel::ODScript* pScript = Parse(u";\nObject a, b;\n;");
    C().SetGroup(pScript);
    ODCodeStream stream(pScript);
    C().OpenScope();
    C().CompileStatements(stream);
    EXPECT_FALSE(C().IsRefused());
    EXPECT_EQ(Pending(), "");
    EXPECT_TRUE(m_sink.m_messages.empty());
    Code expected;
    // Without an initial value, a definition is the initialization followed by a write of zero
    // from r240 into the variable's register, r7 for a and r6 for b.
    expected.initObject(7, -32).op({0x90, 0x07, 0xF0});
    expected.initObject(6, -64).op({0x90, 0x06, 0xF0});
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes()));
    ASSERT_NE(C().FindLocal(u"a"), nullptr);
    EXPECT_EQ(C().FindLocal(u"b")->m_nFrameOffset, -64);
    // Every statement starts a source-map entry at its first token.
    const auto& map = m_pMaker->GetSourceMap();
    // Three statements give three entries, the empty ones included. The first ';' writes no code,
    // so the definition also starts at code position 0. Its first token has source index 2, behind
    // the ';' and the line break.
    ASSERT_EQ(map.GetLength(), 3u);
    EXPECT_EQ(map[0].m_iSource, 0);
    EXPECT_EQ(map[1].m_iSource, 2);
    EXPECT_EQ(map[1].m_nCodePosition, 0u);
    EXPECT_EQ(map[2].m_nCodePosition, uint32_t(expected.bytes().size()));
    EXPECT_EQ(map[2].m_pGroup, pScript);
}

TEST_F(CompilerTest, DefinitionMessages) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    } const cases[] = {
        {u"Object ;", "定義名が記述されていません"},
        {u"Object a, ;", "変数定義で、',' の後に変数名がありません"},
        {u"Object a Object b;", "変数の初期値と次の変数が ',' で区切られていません"},
        {u"Object a; Object a;", "a は二重定義です"},
    };
    for (const Case& c : cases) {
        NewCompiler();
        Ondrel::ODScript* pScript = Parse(c.pwszText);
        C().SetGroup(pScript);
        ODCodeStream stream(pScript);
        C().OpenScope();
        C().CompileStatements(stream);
        ASSERT_FALSE(m_sink.m_messages.empty()) << c.pszMessage;
        // Only the first message is fixed; a broken statement may lead to more of them.
        EXPECT_EQ(m_sink.m_messages[0], c.pszMessage);
        // The error went to the tracer; none stays pending.
        EXPECT_EQ(Pending(), "");
    }
    // void and static, as the modifier and typed statements pass them.
    struct Direct {
        ODClass* pClass;
        uint32_t nFlags;
        const char* pszMessage;
    } const direct[] = {
        {nullptr, 0, "void 変数は定義できません"},
        {ObjectClass(), 0x100, "static は不正な修飾です"},
    };
    // Here the definition is compiled without the statement loop, so nobody hands the error to the
    // tracer and it stays pending. A null class means void, and 0x100 is the flag the static
    // message answers to.
    for (const Direct& d : direct) {
        NewCompiler();
        ODCodeStream stream(Parse(u"x;"));
        C().OpenScope();
        C().CompileVariableDefinition(stream, d.nFlags, d.pClass);
        EXPECT_EQ(Pending(), d.pszMessage);
    }
}

TEST_F(CompilerTest, RefusedConstructsStopTheLoop) {
    struct Case {
        const char16_t* pwszText;
    } const cases[] = {
        {u"Object f() { } Object x;"},  // a function definition in a body
        {u"function g() { } Object x;"},
        {u"try { } catch (e) { }"},
    };
    // A refusal is no error. It sets a flag, leaves no exception pending and writes no code, and
    // the loop ends there, so the x defined after the function in the first two texts is not
    // reached.
    for (const Case& c : cases) {
        NewCompiler();
        Ondrel::ODScript* pScript = Parse(c.pwszText);
        C().SetGroup(pScript);
        ODCodeStream stream(pScript);
        C().OpenScope();
        C().CompileStatements(stream);
        EXPECT_TRUE(C().IsRefused());
        EXPECT_EQ(C().FindLocal(u"x"), nullptr);
        EXPECT_EQ(Position(), 0u);
        EXPECT_EQ(Pending(), "");
    }
}

TEST_F(CompilerTest, ReturnWithoutValue) {
    Ondrel::ODScript* pScript = Parse(u"return;");
    C().SetGroup(pScript);
    ODCodeStream stream(pScript);
    C().OpenScope();
    C().CompileStatements(stream);
    EXPECT_FALSE(C().IsRefused());
    // r0 is cleared in place of the missing value. The scope holds nothing to release, so nothing
    // is pushed or saved before the return.
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().op({0x90, 0x00, 0xF0}).retUnsaved().bytes()));
}

// -------------------------------------------------------------- driver

TEST_F(CompilerTest, DriverPrologueAndImplicitReturn) {
    Ondrel::ODScript* pScript = Parse(u"{ }");
    Ondrel::ODFunctionPrototype prototype;
    // The prototype is filled in by hand with the parsed braces as its body, and it has no
    // arguments, so this is the only variable in the frame.
    prototype.m_pBody = static_cast<Ondrel::ODParenthesis*>(pScript->GetAt(0));
    ASSERT_NE(prototype.m_pBody, nullptr);
    ASSERT_TRUE(Ondrel::ODCompilerDriver::EmitFunction(C(), &prototype));
    Code expected;
    // The entry code pushes r9 and r10, makes r9 the frame base by copying r8 and reserves 32
    // bytes, the size of the slot of this.
    expected.op({0xDE, 0x09, 0x02, 0x90, 0x09, 0x08}).adjust(-32);
    expected.op({0x90, 0x0F, 0xF0});  // r14 goes on from the caller
    // this: the object as received, stored into its slot, with no record
    // of its own (nothing to release at the return)
    expected.store(0x0A, 0, -32);
    expected.op({0x90, 0x00, 0xF0}).retUnsaved();
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes()));
    EXPECT_EQ(C().GetThisVariable()->m_nFrameOffset, -32);
}

TEST_F(CompilerTest, DriverRefusesWhatItCannotBind) {
    Ondrel::ODScript* pScript = Parse(u"{ }");
    struct Case {
        ODClass* pClass;
        uint32_t nFlags;
        bool bAccepted;
    } const cases[] = {
        {nullptr, 0, true},
        {m_pContext->GetBuiltinClass(ODContext::classVar), 0, true},
        {IntClass(), 0, true},
        {m_pContext->GetBuiltinClass(20), 0, true},
        // A parameter of a class takes its argument as a local of the class
        // would; the pointer classes are still refused.
        {m_pContext->GetBuiltinClass(ODContext::classString), 0, true},
        {m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst), 0, false},
        {nullptr, Ondrel::ODFunctionPrototype::flagVariadic, false},
    };
    for (const Case& c : cases) {
        NewCompiler();
        Ondrel::ODFunctionPrototype prototype;
        prototype.m_pBody = static_cast<Ondrel::ODParenthesis*>(pScript->GetAt(0));
        // One argument per row, with a null class for an untyped one. The return value of
        // EmitFunction and the compiler's refused flag have to agree, and an accepted argument can
        // be found as a local under its name.
        prototype.AddArgument(c.pClass, u"p");
        prototype.m_flags = c.nFlags;
        EXPECT_EQ(Ondrel::ODCompilerDriver::EmitFunction(C(), &prototype), c.bAccepted);
        EXPECT_EQ(C().IsRefused(), !c.bAccepted);
        if (c.bAccepted) {
            EXPECT_NE(C().FindLocal(u"p"), nullptr);
        }
    }
}

// ------------------------------------------------- compiled code running

// A machine that compiles its functions and runs them on a VM environment.
class CompiledRunTest : public ScriptTest::CompiledMachineTest {
protected:
    // The base class sets the machine up first, since compilation is switched on for a machine
    // that has to exist by then.
    void SetUp() override {
        CompiledMachineTest::SetUp();
        CompileFunctions(true);
    }
};

TEST_P(CompiledRunTest, WhatTheCompilerTakesRunsCompiled) {
    struct Case {
        const char16_t* pwszText;
        bool bCompiled;
    } const cases[] = {
        {u"function f() { }", true},
        {u"function f(a, int n, double d, boolean b) { Object x; Object y; return; }", true},
        {u"var f(a) { Object x; }", true},
        {u"function f() { x = 1; }", false},  // x names nothing
        {u"function f(String s) { }", true},
        {u"function f(Int32Pointer p) { }", false},
        {u"function f() { Object x; Object x; }", false},  // an error: left to the interpreter
    };
    for (const Case& c : cases) {
        // Running the text only defines f. This must succeed in every row, also where the compiler
        // does not take the function, so IsCompiled is what tells the rows apart. Restart clears
        // the way for the next f.
        ASSERT_EQ(Run(c.pwszText), "");
        EXPECT_EQ(IsCompiled(Prototype(u"f")), c.bCompiled) << ScriptTest::Utf8(c.pwszText);
        Restart();
    }
    // Off by default.
    m_pVM->SetCompileFunctions(false);
    ASSERT_EQ(Run(u"function f() { }"), "");
    EXPECT_FALSE(IsCompiled(Prototype(u"f")));
}

TEST_P(CompiledRunTest, ParametersAndLocalsLeaveTheCountsAsTheyWere) {
    ASSERT_EQ(Run(u"function f(a, int n, double d, boolean b) { Object x; Object y; return; }"),
              "");
    Ondrel::ODFunctionPrototype* p = Prototype(u"f");
    ASSERT_TRUE(IsCompiled(p));
    Ondrel::ODObject* pText = Keep(m_pContext->NewString(SSystem::SString(u"abc")));
    // The count of the text shows whether references balance: what a call takes for the parameter
    // a, it has to give back by its return.
    const int32_t nBefore = pText->m_nRefCount.load();
    Ondrel::ODObject* args[4] = {pText, Keep(m_pContext->NewInteger(3, 7)),
                                 Keep(m_pContext->NewNumber(2.5)),
                                 Keep(m_pContext->NewBoolean(true))};
    // Repeated on the same compiled function, so a reference lost or kept by one call shows
    // against the count taken before the first.
    for (int i = 0; i < 3; ++i) {
        Ondrel::ODObject* pResult = m_pContext->CallPrototype(p, nullptr, args, 4, 0);
        EXPECT_EQ(pResult, nullptr);
        EXPECT_EQ(Pending(), "");
        EXPECT_EQ(pText->m_nRefCount.load(), nBefore);
    }
    // From script too.
    EXPECT_EQ(Run(u"var r = f(\"s\", 1, 2.0, false);"), "");
}

TEST_P(CompiledRunTest, ErrorOfARuntimeNativeIsReportedAtTheFunction) {
    ASSERT_EQ(Run(u"var s = 1;\nfunction f(a, int n)\n{\n    Object x;\n}\n"), "");
    Ondrel::ODFunctionPrototype* p = Prototype(u"f");
    ASSERT_TRUE(IsCompiled(p));
    Ondrel::ODObject* pText = Keep(m_pContext->NewString(SSystem::SString(u"abc")));
    const int32_t nBefore = pText->m_nRefCount.load();
    // An array is no integer: the conversion native raises, the compiled
    // code returns at once and its records are released.
    Ondrel::ODObject* args[2] = {pText, Keep(m_pContext->NewArray(4, nullptr))};
    EXPECT_EQ(m_pContext->CallPrototype(p, nullptr, args, 2, 0), nullptr);
    EXPECT_EQ(ErrorLine(), 3);
    EXPECT_EQ(Pending(), "整数へ変換できません");
    EXPECT_EQ(pText->m_nRefCount.load(), nBefore);
}

TEST_P(CompiledRunTest, VMErrorInsideCompiledCodeIsReportedAtItsLine) {
    // f's body is compiled by hand: its parameter and a local, then, at the
    // statement of line 4, a load from VM address 0 (an access fault).
    ASSERT_EQ(Run(u"function f(a)\n{\n    Object x;\n    Object y;\n}\n"), "");
    Ondrel::ODFunctionPrototype* p = Prototype(u"f");
    ASSERT_NE(p, nullptr);
    // Run has already compiled f. Its code address is reset here and set further down to the
    // module built by hand.
    p->m_vmCode = Ondrel::ODFunctionPrototype::kNoVMCode;
    Ondrel::ODParenthesis* pBody = p->m_pBody;
    auto* pMaker = new ExecutableModuleMaker;
    {
        // The block destroys the compiler before the module is built from what it wrote into the
        // maker, which lives on.
        ODCompiler compiler(m_pContext, pMaker);
        const uint32_t nFrame = Ondrel::ODCompilerDriver::EmitPrologue(compiler, p);
        ODCodeStream stream(pBody, 0, 3);  // "Object x ;"
        compiler.CompileStatements(stream);
        ASSERT_FALSE(compiler.IsRefused());
        const int32_t iLine4 = pBody->GetAt(3)->m_iSource;  // the second "Object"
        pMaker->AddSourcePosition(pMaker->GetCodePosition(), pBody, iLine4);
        // Brings the slots up to date before the load, which does not return to this code.
        compiler.FlushVariables(true);
        // The prologue cleared r15 and r240 reads as zero, so the address is 0 + 0.
        pMaker->EmitOp3(0x82, 0x78, 0xF0, 0x10);  // r16 = [r15 + r240]
        Ondrel::ODCompilerDriver::EmitEpilogue(compiler, nFrame);
    }
    // With native code, the fault happens in the native code, whose resume
    // position must map back to the same line.
    if (Native()) {
        vcsJitInstall();
    }
    pMaker->AddFunction(u"f", 0, pMaker->GetCodePosition(),
                        Native() ? VCSMirel2::ExecutableModule::FUNCTION_NATIVE : 0);
    ASSERT_EQ(pMaker->BuildModule(), 0);
    ASSERT_EQ(m_pEnvironment->AttachModule(pMaker, -1), nullptr);
    m_pVM->AddModule(pMaker);
    // The high half of a code address is 0x01000000 with the module index in its low 24 bits, and
    // the low half is the offset, 0 here, where f was added. Module 5 gives 0x0100000500000000.
    // StructureMethodHoldsItsThisPointerForTheCall takes the index out again.
    p->m_vmCode = uint64_t(0x01000000u | uint32_t(pMaker->GetModuleIndex())) << 32;
    EXPECT_EQ(IsNative(p), Native());

    Ondrel::ODObject* pText = Keep(m_pContext->NewString(SSystem::SString(u"abc")));
    const int32_t nBefore = pText->m_nRefCount.load();
    EXPECT_EQ(m_pContext->CallPrototype(p, nullptr, &pText, 1, 0), nullptr);
    EXPECT_EQ(ErrorLine(), 4);
    EXPECT_NE(Pending(), "");
    // The unwind walk released the parameter's count.
    EXPECT_EQ(pText->m_nRefCount.load(), nBefore);
}

TEST_P(CompiledRunTest, StructureMethodHoldsItsThisPointerForTheCall) {
    // Taken before the structure exists, so that any mapper still alive at the end of the test
    // shows as a difference.
    const int64_t nMappers = Ondrel::ODPointerMapper::GetLiveCount();
    ASSERT_EQ(Run(u"struct S { int a; void m() { Object x; } }"), "");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"S"));
    ASSERT_NE(pClass, nullptr);
    Ondrel::ODFunctionObject* pMethod = pClass->FindMethod(u"m");
    ASSERT_NE(pMethod, nullptr);
    const uint64_t nCode = pMethod->GetPrototype(0)->m_vmCode;
    // FindMethod hands out a counted reference. It is given back once the code address has been
    // copied out and the method object is no longer needed.
    m_pContext->ReleaseObject(pMethod);
    ASSERT_NE(nCode, Ondrel::ODFunctionPrototype::kNoVMCode);
    // this is realized as a pointer whose reference the this slot holds.
    auto* pMaker = vslDynamicCast<ExecutableModuleMaker>(
        m_pEnvironment->GetModule(uint32_t(nCode >> 32) & 0xFFFFFF));
    ASSERT_NE(pMaker, nullptr);
    std::vector<std::u16string> natives;
    for (uint32_t i = 0; i < pMaker->GetNativeNameCount(); ++i) {
        natives.emplace_back(pMaker->GetNativeName(i)->GetText());
    }
    // The whole list is compared, order included, so a native called in addition would fail here
    // too. The pointer release belongs to this and the plain one to the local x.
    EXPECT_EQ(natives,
              (std::vector<std::u16string>{u"__nod_realize_pointer", u"__nod_release_ptr_ref",
                                           u"__nod_release_ref"}));
    EXPECT_EQ(Run(u"var p = new S(2); p.m(); p.m();"), "");
    // The mapper made of this for each call went with its return.
    EXPECT_EQ(Ondrel::ODPointerMapper::GetLiveCount(), nMappers);
}

TEST_P(CompiledRunTest, AlignmentCheckRaisesInsideCompiledCode) {
    ASSERT_EQ(Run(u"function f(a)\n{\n    Object x;\n    Object y;\n}\n"), "");
    Ondrel::ODFunctionPrototype* p = Prototype(u"f");
    ASSERT_NE(p, nullptr);
    Ondrel::ODParenthesis* pBody = p->m_pBody;
    // A value raises when value & (alignment - 1) is not zero: 6 & 3 = 2 does, 8 & 3 = 0 does not,
    // and 3 & 1 = 1 does. With alignment 1 no check is written, so 7 passes.
    struct Case {
        int64_t nValue;
        uint32_t nAlignment;
        bool bRaises;
    } const cases[] = {{8, 4, false}, {6, 4, true}, {4, 2, false}, {3, 2, true}, {7, 1, false}};
    Ondrel::ODObject* pText = Keep(m_pContext->NewString(SSystem::SString(u"abc")));
    const int32_t nBefore = pText->m_nRefCount.load();
    for (const Case& c : cases) {
        auto* pMaker = new ExecutableModuleMaker;
        {
            ODCompiler compiler(m_pContext, pMaker);
            // Each row builds a module of its own, and f is pointed at it below in place of the
            // one from the row before.
            p->m_vmCode = Ondrel::ODFunctionPrototype::kNoVMCode;
            const uint32_t nFrame = Ondrel::ODCompilerDriver::EmitPrologue(compiler, p);
            ODCodeStream stream(pBody, 0, 3);  // "Object x ;"
            compiler.CompileStatements(stream);
            // The check stands for a statement of line 4.
            compiler.SetCurrentPosition(pBody->GetAt(3)->m_iSource);
            const int32_t r = compiler.AllocateTemporary();
            // The value comes from a constant and is not used as an address, so the outcome
            // depends on the check alone.
            pMaker->EmitLoadInteger(uint32_t(r), c.nValue);
            compiler.EmitAlignmentCheck(uint32_t(r), c.nAlignment);
            // The value has served its purpose, and the epilogue starts with no temporary live.
            compiler.ClearTemporaries();
            Ondrel::ODCompilerDriver::EmitEpilogue(compiler, nFrame);
            ASSERT_FALSE(compiler.IsRefused());
        }
        pMaker->AddFunction(u"f", 0, pMaker->GetCodePosition());
        ASSERT_EQ(pMaker->BuildModule(), 0);
        ASSERT_EQ(m_pEnvironment->AttachModule(pMaker, -1), nullptr);
        m_pVM->AddModule(pMaker);
        p->m_vmCode = uint64_t(0x01000000u | uint32_t(pMaker->GetModuleIndex())) << 32;

        EXPECT_EQ(m_pContext->CallPrototype(p, nullptr, &pText, 1, 0), nullptr);
        if (c.bRaises) {
            EXPECT_EQ(ErrorLine(), 4) << c.nValue;
            EXPECT_EQ(Pending(), "アライメントエラー") << c.nValue;
        } else {
            EXPECT_EQ(Pending(), "") << c.nValue;
        }
        // Both ways out have to release the parameter: the normal return of the epilogue and the
        // early one behind the failed check.
        EXPECT_EQ(pText->m_nRefCount.load(), nBefore) << c.nValue;
    }
}

// Runs the CompiledRunTest tests once as VM code and once as native code; Native() tells a test
// which of the two it is in.
QGX_COMPILED_ON_VM_AND_NATIVE(CompiledRunTest);

}  // namespace
