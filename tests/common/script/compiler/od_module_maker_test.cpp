// The module maker of compiled script code: the exact bytes of every emitter
// form, the constant image and the native-name pool, jumps and their
// patches, the sorted source map, and write failures.
#include "common/script/compiler/od_module_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_virtual_machine.h"
#include "common/system/s_allocator_hooks.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"

using namespace Ondrel;
using ModuleBytes = std::vector<uint8_t>;

namespace {

ModuleBytes CodeOf(ExecutableModuleMaker& maker) {
    SSystem::SArray<uint8_t>& bytes = maker.GetCodeFile().GetBytes();
    return ModuleBytes(bytes.begin(), bytes.end());
}

ModuleBytes ConstOf(ExecutableModuleMaker& maker) {
    SSystem::SArray<uint8_t>& bytes = maker.GetConstFile().GetBytes();
    return ModuleBytes(bytes.begin(), bytes.end());
}

struct EmitCase {
    const char* m_pszName;
    std::function<void(ExecutableModuleMaker&)> m_emit;
    ModuleBytes m_expected;
};

// One instruction into an empty maker, compared byte for byte.
const std::vector<EmitCase>& EmitCases() {
    static const std::vector<EmitCase> cases = {
        // integers
        {"int 0", [](auto& m) { m.EmitLoadInteger(3, 0); }, {0x90, 3, 0xF0}},
        {"int 1", [](auto& m) { m.EmitLoadInteger(3, 1); }, {0x90, 3, 0xF1}},
        {"int -1", [](auto& m) { m.EmitLoadInteger(3, -1); }, {0x90, 3, 0xF2}},
        {"int max32",
         [](auto& m) { m.EmitLoadInteger(4, 2147483647); },
         {0x98, 4, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"int -max32",
         [](auto& m) { m.EmitLoadInteger(4, -2147483647); },
         {0x98, 4, 0xF0, 0x01, 0x00, 0x00, 0x80}},
        {"int min32",
         [](auto& m) { m.EmitLoadInteger(4, -2147483647 - 1); },
         {0x9B, 4, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int 2^32",
         [](auto& m) { m.EmitLoadInteger(5, 0x100000000LL); },
         {0x9B, 5, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"int 2", [](auto& m) { m.EmitLoadInteger(6, 2); }, {0x98, 6, 0xF0, 2, 0, 0, 0}},
        // reals
        {"real 0", [](auto& m) { m.EmitLoadReal(3, 0.0); }, {0x90, 3, 0xF0}},
        {"real -0", [](auto& m) { m.EmitLoadReal(3, -0.0); }, {0x90, 3, 0xF0}},
        {"real 1", [](auto& m) { m.EmitLoadReal(3, 1.0); }, {0x90, 3, 0xF9}},
        {"real pi", [](auto& m) { m.EmitLoadReal(3, 3.141592653589793); }, {0x90, 3, 0xFA}},
        {"real pi 14 digits",
         [](auto& m) { m.EmitLoadReal(3, 3.14159265358979); },
         {0x90, 3, 0xFA}},
        {"real 3.1416",
         [](auto& m) { m.EmitLoadReal(3, 3.1416); },
         {0x9B, 3, 0xA7, 0xE8, 0x48, 0x2E, 0xFF, 0x21, 0x09, 0x40}},
        {"real 2.5", [](auto& m) { m.EmitLoadReal(7, 2.5); }, {0x9B, 7, 0, 0, 0, 0, 0, 0, 4, 0x40}},
        {"real -1",
         [](auto& m) { m.EmitLoadReal(7, -1.0); },
         {0x9B, 7, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
        // loads: frame base
        {"load bp",
         [](auto& m) { m.EmitLoad(1, 0, 9, -16); },
         {0x88, 0, 1, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"load bp disp 0", [](auto& m) { m.EmitLoad(1, 1, 9, 0); }, {0x88, 1, 1, 0, 0, 0, 0}},
        {"load bp index",
         [](auto& m) { m.EmitLoad(2, 5, 9, 8, 17); },
         {0x89, 5, 17, 2, 8, 0, 0, 0}},
        // loads: bases 0 to 15
        {"load r3", [](auto& m) { m.EmitLoad(1, 0, 3, 0); }, {0x80, 0x18, 1}},
        {"load r3 disp",
         [](auto& m) { m.EmitLoad(1, 2, 3, 0x20); },
         {0x81, 0x1A, 1, 0x20, 0, 0, 0}},
        {"load r3 index", [](auto& m) { m.EmitLoad(1, 7, 3, 0, 4); }, {0x82, 0x1F, 4, 1}},
        {"load r3 index disp",
         [](auto& m) { m.EmitLoad(1, 7, 3, -1, 4); },
         {0x83, 0x1F, 4, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"load r15", [](auto& m) { m.EmitLoad(1, 0, 15, 0); }, {0x80, 0x78, 1}},
        // loads: bases of 16 and up through r15, index ignored
        {"load r20", [](auto& m) { m.EmitLoad(1, 0, 20, 0); }, {0x82, 0x78, 20, 1}},
        {"load r20 t4 index", [](auto& m) { m.EmitLoad(2, 4, 20, 0, 6); }, {0x82, 0x7C, 20, 2}},
        {"load r20 disp",
         [](auto& m) { m.EmitLoad(2, 1, 20, 12); },
         {0x83, 0x79, 20, 2, 12, 0, 0, 0}},
        // stores
        {"store bp", [](auto& m) { m.EmitStore(1, 0, 9, 0); }, {0x8A, 0, 1, 0, 0, 0, 0}},
        {"store r2", [](auto& m) { m.EmitStore(1, 3, 2, 0); }, {0x84, 0x13, 1}},
        {"store r2 disp", [](auto& m) { m.EmitStore(1, 3, 2, 4); }, {0x85, 0x13, 1, 4, 0, 0, 0}},
        {"store r30", [](auto& m) { m.EmitStore(1, 0, 30, 0); }, {0x86, 0x78, 30, 1}},
        {"store r30 disp",
         [](auto& m) { m.EmitStore(1, 6, 30, -8); },
         {0x87, 0x7E, 30, 1, 0xF8, 0xFF, 0xFF, 0xFF}},
        // register forms
        {"immediate",
         [](auto& m) { m.EmitLoadImmediate(16, 0x0123456789ABCDEFull); },
         {0x9B, 16, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {"move", [](auto& m) { m.EmitMove(1, 2); }, {0x90, 1, 2}},
        {"move same", [](auto& m) { m.EmitMove(5, 5); }, {}},
        {"add imm",
         [](auto& m) { m.EmitAddImmediate(8, 8, -24); },
         {0x98, 8, 8, 0xE8, 0xFF, 0xFF, 0xFF}},
        {"mul imm", [](auto& m) { m.EmitMultiplyImmediate(1, 2, 3); }, {0x99, 1, 2, 3, 0, 0, 0}},
        {"push", [](auto& m) { m.EmitPush(10); }, {0xDC, 10}},
        {"push range", [](auto& m) { m.EmitPushRange(9, 2); }, {0xDE, 9, 2}},
        {"pop", [](auto& m) { m.EmitPop(10); }, {0xDD, 10}},
        {"adjust", [](auto& m) { m.EmitAdjustStack(32); }, {0x9A, 32, 0, 0, 0}},
        {"op1", [](auto& m) { m.EmitOp1(0xD8, 0); }, {0xD8, 0}},
        {"op2", [](auto& m) { m.EmitOp2(0xA0, 1, 2); }, {0xA0, 1, 2}},
        {"op3", [](auto& m) { m.EmitOp3(0x9C, 1, 2, 3); }, {0x9C, 1, 2, 3}},
        {"op truncated", [](auto& m) { m.EmitOp2(0x1A0, 0x101, 0x202); }, {0xA0, 1, 2}},
        {"math", [](auto& m) { m.EmitMathOp(0x10, 3, 4); }, {0xE1, 0x10, 3, 4}},
        // jumps (from position 0)
        {"jump back", [](auto& m) { m.EmitJump(0); }, {0xD0, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"jump fwd", [](auto& m) { m.EmitJump(20); }, {0xD0, 15, 0, 0, 0}},
        {"jump if true", [](auto& m) { m.EmitJumpIfTrue(3, 16); }, {0xD3, 3, 10, 0, 0, 0}},
        {"jump if true placeholder",
         [](auto& m) { m.EmitJumpIfTrue(3, 0); },
         {0xD3, 3, 0xFA, 0xFF, 0xFF, 0xFF}},
        {"jump if false", [](auto& m) { m.EmitJumpIfFalse(4); }, {0xD2, 4, 0xFA, 0xFF, 0xFF, 0xFF}},
        {"call native", [](auto& m) { m.EmitCallNative(u"__nod_add_ref"); }, {0xD6, 0, 0, 0, 0}},
        {"null string", [](auto& m) { m.EmitLoadString(2, nullptr); }, {0x90, 2, 0xF0}},
        {"string", [](auto& m) { m.EmitLoadString(2, u"ab"); }, {0x9B, 2, 0, 0, 0, 0, 0, 0, 0, 5}},
    };
    return cases;
}

}  // namespace

TEST(ExecutableModuleMakerEmit, WritesTheExactBytes) {
    for (const EmitCase& c : EmitCases()) {
        ExecutableModuleMaker maker;
        c.m_emit(maker);
        EXPECT_EQ(CodeOf(maker), c.m_expected) << c.m_pszName;
        EXPECT_EQ(maker.GetCodePosition(), c.m_expected.size()) << c.m_pszName;
        EXPECT_FALSE(maker.HasWriteFailed()) << c.m_pszName;
    }
}

// Instructions follow one another; jumps give their end and the stack
// adjustment the place of its amount.
TEST(ExecutableModuleMakerEmit, PositionsAndResults) {
    ExecutableModuleMaker maker;
    maker.EmitMove(1, 2);
    EXPECT_EQ(maker.EmitAdjustStack(-16), 4u);
    EXPECT_EQ(maker.GetCodePosition(), 8u);
    EXPECT_EQ(maker.EmitJump(0), 13u);
    EXPECT_EQ(maker.EmitJumpIfTrue(1, 0), 19u);
    EXPECT_EQ(maker.EmitJumpIfFalse(1), 25u);
    const ModuleBytes code = CodeOf(maker);
    ASSERT_EQ(code.size(), 25u);
    // The backward jump to 0 from end 13.
    int32_t rel;
    std::memcpy(&rel, &code[9], 4);
    EXPECT_EQ(rel, -13);
}

// A pop right after a push of one register is a move (nothing for the
// same register); a position asked for, a jump completed or a source
// position noted between keeps both, as does anything written between.
TEST(ExecutableModuleMakerEmit, PopAfterPushBecomesAMove) {
    struct Case {
        const char* pszName;
        void (*between)(ExecutableModuleMaker& maker);
        uint32_t nPop;
        ModuleBytes expected;
    };
    const Case cases[] = {
        {"adjacent", [](ExecutableModuleMaker&) {}, 17, {0x90, 1, 2, 0x90, 17, 3}},
        {"same register", [](ExecutableModuleMaker&) {}, 3, {0x90, 1, 2}},
        {"position asked",
         [](ExecutableModuleMaker& m) { m.GetCodePosition(); },
         17,
         {0x90, 1, 2, 0xDC, 3, 0xDD, 17}},
        {"source position",
         [](ExecutableModuleMaker& m) { m.AddSourcePosition(5, nullptr, 1); },
         17,
         {0x90, 1, 2, 0xDC, 3, 0xDD, 17}},
        {"instruction between",
         [](ExecutableModuleMaker& m) { m.EmitMove(4, 5); },
         17,
         {0x90, 1, 2, 0xDC, 3, 0x90, 4, 5, 0xDD, 17}},
    };
    for (const Case& c : cases) {
        ExecutableModuleMaker maker;
        maker.EmitMove(1, 2);
        maker.EmitPush(3);
        c.between(maker);
        maker.EmitPop(c.nPop);
        EXPECT_EQ(CodeOf(maker), c.expected) << c.pszName;
        EXPECT_EQ(maker.GetCodePosition(), c.expected.size()) << c.pszName;
        EXPECT_FALSE(maker.HasWriteFailed()) << c.pszName;
    }
    // A jump completed at the pop's place: it stays.
    {
        ExecutableModuleMaker maker;
        const uint32_t nSkip = maker.EmitJumpIfFalse(1);
        maker.EmitPush(3);
        maker.PatchJump(nSkip, 8);
        maker.EmitPop(17);
        EXPECT_EQ(CodeOf(maker), (ModuleBytes{0xD2, 1, 2, 0, 0, 0, 0xDC, 3, 0xDD, 17}));
    }
    // A range push is no single register: its pop stays.
    ExecutableModuleMaker maker;
    maker.EmitPushRange(3, 1);
    maker.EmitPop(3);
    EXPECT_EQ(CodeOf(maker), (ModuleBytes{0xDE, 3, 1, 0xDD, 3}));
}

// A forward jump completed later; the code position is where it was.
TEST(ExecutableModuleMakerEmit, PatchJumpRewritesTheDistance) {
    ExecutableModuleMaker maker;
    const uint32_t nIf = maker.EmitJumpIfFalse(7);
    const uint32_t nTrue = maker.EmitJumpIfTrue(7, 0);
    maker.EmitMove(1, 2);
    maker.EmitMove(3, 4);
    const uint32_t nTarget = maker.GetCodePosition();
    maker.PatchJump(nIf, nTarget);
    maker.PatchJump(nTrue, nTarget);
    EXPECT_EQ(maker.GetCodePosition(), nTarget);
    maker.EmitOp1(0xD8, 0);
    const ModuleBytes expected = {0xD2, 7, 12,   0, 0, 0,    0xD3, 7, 6,    0,
                                  0,    0, 0x90, 1, 2, 0x90, 3,    4, 0xD8, 0};
    EXPECT_EQ(CodeOf(maker), expected);
    // A backward patch gives a negative distance.
    maker.PatchJump(nTrue, 0);
    int32_t rel;
    std::memcpy(&rel, &CodeOf(maker)[8], 4);
    EXPECT_EQ(rel, -12);
    EXPECT_FALSE(maker.HasWriteFailed());
}

// The same text twice makes two copies; each starts at an even position and
// takes units * 2 + 4 bytes; each load has a fix-up at its immediate.
TEST(ExecutableModuleMakerEmit, StringConstantsAndFixups) {
    ExecutableModuleMaker maker;
    maker.EmitLoadString(1, u"abc");
    EXPECT_EQ(maker.GetConstFile().GetLength(), 10u);
    maker.EmitLoadString(2, u"abc");
    EXPECT_EQ(maker.GetConstFile().GetLength(), 20u);
    const ModuleBytes expectedConst = {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0,
                                       'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(ConstOf(maker), expectedConst);
    ASSERT_EQ(maker.GetStringFixups().GetLength(), 2u);
    EXPECT_EQ(maker.GetStringFixups()[0], 2u);
    EXPECT_EQ(maker.GetStringFixups()[1], 12u);
    const ModuleBytes code = CodeOf(maker);
    uint64_t second;
    std::memcpy(&second, &code[12], 8);
    EXPECT_EQ(second, uint64_t(ExecutableModuleMaker::CONST_SEGMENT) << 32 | 10u);

    // An empty text is a terminator and padding; an odd position is padded
    // first (the constant image is written through its file by others too).
    ExecutableModuleMaker odd;
    const uint8_t one = 0x77;
    odd.GetConstFile().SetLength(1);
    odd.GetConstFile().Write(&one, 1);
    odd.EmitLoadString(3, u"");
    EXPECT_EQ(ConstOf(odd), (ModuleBytes{0x77, 0, 0, 0, 0, 0}));
    uint64_t ptr;
    std::memcpy(&ptr, &CodeOf(odd)[2], 8);
    EXPECT_EQ(uint32_t(ptr), 2u);
    // A null text loads 0 and writes no constant.
    odd.EmitLoadString(3, nullptr);
    EXPECT_EQ(odd.GetStringFixups().GetLength(), 1u);
    EXPECT_EQ(odd.GetConstFile().GetLength(), 6u);
}

// Numbers in order of first use; a repeated name keeps its number; every
// call has a fix-up at its 4-byte number.
TEST(ExecutableModuleMakerEmit, NativeNamePool) {
    ExecutableModuleMaker maker;
    EXPECT_EQ(maker.AddNativeName(u"__nod_release"), 0u);
    EXPECT_EQ(maker.AddNativeName(u"__nod_add_ref"), 1u);
    EXPECT_EQ(maker.AddNativeName(u"__nod_release"), 0u);
    EXPECT_EQ(maker.AddNativeName(u"__nod_zz"), 2u);
    EXPECT_EQ(maker.AddNativeName(u"__nod_add_ref"), 1u);
    EXPECT_EQ(maker.AddNativeName(u"__nod_a"), 3u);
    ASSERT_EQ(maker.GetNativeNameCount(), 4u);
    EXPECT_TRUE(*maker.GetNativeName(2) == u"__nod_zz");
    EXPECT_EQ(maker.GetNativeName(4), nullptr);

    maker.EmitCallNative(u"__nod_add_ref");
    maker.EmitCallNative(u"__nod_new_name");
    maker.EmitCallNative(u"__nod_add_ref");
    EXPECT_EQ(CodeOf(maker), (ModuleBytes{0xD6, 1, 0, 0, 0, 0xD6, 4, 0, 0, 0, 0xD6, 1, 0, 0, 0}));
    ASSERT_EQ(maker.GetNativeFixups().GetLength(), 3u);
    EXPECT_EQ(maker.GetNativeFixups()[0], 1u);
    EXPECT_EQ(maker.GetNativeFixups()[1], 6u);
    EXPECT_EQ(maker.GetNativeFixups()[2], 11u);
}

// Entries stay in code order; a later entry of an equal position lands after
// the earlier ones; a lookup takes the last entry not after the position.
TEST(ExecutableModuleMakerEmit, SourceMapOrderAndLookup) {
    ExecutableModuleMaker maker;
    EXPECT_EQ(maker.FindSourcePosition(0), nullptr);
    auto* g = reinterpret_cast<ODParenthesis*>(uintptr_t(0x1000));
    maker.AddSourcePosition(10, g, 1);
    maker.AddSourcePosition(20, g, 2);
    maker.AddSourcePosition(30, g, 3);
    maker.AddSourcePosition(20, g, 4);  // below the last: after the equal one
    maker.AddSourcePosition(5, g, 5);   // before everything
    maker.AddSourcePosition(30, g, 6);  // equal to the last: appended
    const auto& map = maker.GetSourceMap();
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const CODE_SOURCE_POSITION& e : map) {
        got.emplace_back(e.m_nCodePosition, e.m_iSource);
    }
    const std::vector<std::pair<uint32_t, int32_t>> expected = {{5, 5},  {10, 1}, {20, 2},
                                                                {20, 4}, {30, 3}, {30, 6}};
    EXPECT_EQ(got, expected);

    struct Lookup {
        uint32_t m_nPosition;
        int32_t m_iSource;
    };
    for (const Lookup& l : std::vector<Lookup>{{0, 5},
                                               {4, 5},
                                               {5, 5},
                                               {9, 5},
                                               {10, 1},
                                               {19, 1},
                                               {20, 4},
                                               {29, 4},
                                               {30, 6},
                                               {1000, 6}}) {
        const CODE_SOURCE_POSITION* p = maker.FindSourcePosition(l.m_nPosition);
        ASSERT_NE(p, nullptr) << l.m_nPosition;
        EXPECT_EQ(p->m_iSource, l.m_iSource) << l.m_nPosition;
        EXPECT_EQ(p->m_pGroup, g);
    }

    // One entry: before it gives it too.
    ExecutableModuleMaker single;
    single.AddSourcePosition(100, nullptr, 7);
    ASSERT_NE(single.FindSourcePosition(3), nullptr);
    EXPECT_EQ(single.FindSourcePosition(3)->m_iSource, 7);
}

namespace {

// The allocator hooks give no memory while one of these lives.
class NoMemory {
public:
    NoMemory() {
        m_pfnMalloc = vsl_stub_malloc;
        m_pfnRelloc = vsl_stub_relloc;
        vsl_stub_malloc = [](size_t) -> void* { return nullptr; };
        vsl_stub_relloc = [](void*, size_t) -> void* { return nullptr; };
    }
    ~NoMemory() {
        vsl_stub_malloc = m_pfnMalloc;
        vsl_stub_relloc = m_pfnRelloc;
    }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;

private:
    void* (*m_pfnMalloc)(size_t) = nullptr;
    void* (*m_pfnRelloc)(void*, size_t) = nullptr;
};

}  // namespace

// A write the images cannot take marks the maker: the code is incomplete.
TEST(ExecutableModuleMakerEmit, WriteFailuresAreRecorded) {
    struct FailCase {
        const char* m_pszName;
        std::function<void(ExecutableModuleMaker&)> m_emit;
    };
    // Each case but the first finds room in the code image, so that only
    // the part named fails.
    const std::vector<FailCase> cases = {
        {"code", [](auto& m) { m.EmitLoadInteger(1, 5); }},
        {"constant", [](auto& m) { m.EmitLoadString(1, u"text"); }},
        {"native fix-up", [](auto& m) { m.EmitCallNative(u"__nod_add_ref"); }},
        {"source map", [](auto& m) { m.AddSourcePosition(0, nullptr, 0); }},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        ExecutableModuleMaker maker;
        maker.AddNativeName(u"__nod_add_ref");
        if (k != 0) {
            maker.GetCodeFile().SetLength(64);
            maker.GetCodeFile().SetLength(0);
        }
        ASSERT_FALSE(maker.HasWriteFailed());
        {
            NoMemory none;
            cases[k].m_emit(maker);
        }
        EXPECT_TRUE(maker.HasWriteFailed()) << cases[k].m_pszName;
    }
    // A patch of a place the maker never wrote is a failure too.
    ExecutableModuleMaker maker;
    maker.EmitMove(1, 2);
    maker.PatchJump(100, 0);
    EXPECT_TRUE(maker.HasWriteFailed());
    EXPECT_EQ(CodeOf(maker), (ModuleBytes{0x90, 1, 2}));

    // Nothing failed while memory lasted.
    ExecutableModuleMaker fine;
    for (int i = 0; i < 5000; ++i) {
        fine.EmitLoadString(uint32_t(i & 0x7F), u"constant text");
    }
    EXPECT_FALSE(fine.HasWriteFailed());
    EXPECT_EQ(fine.GetCodePosition(), 50000u);
}

// --- the module file, the loaded module and the binding of natives ---

namespace {

using VCSMirel2::ExecutableModule;
using VCSMirel2::VMThread;

// The unrestricted test native: r0 = the number of units of the text at the
// VM pointer in slot 0.
const char16_t* Measure(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    uint64_t nCount = 0;
    for (;; ++nCount) {
        const void* p = pContext->vm->GetHostPointer(pArgs[0] + 2 * nCount, 2);
        if (p == nullptr) {
            return u"measure: text outside VM memory";
        }
        char16_t wch;
        std::memcpy(&wch, p, 2);
        if (wch == 0) {
            break;
        }
    }
    pContext->regs[0] = nCount;
    return nullptr;
}

// The restricted test native (its name has the script runtime's prefix):
// r0 = 3 * slot 0.
const char16_t* Triple(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    pContext->regs[0] = pArgs[0] * 3;
    return nullptr;
}

// Converted names, sorted.
const VCSMirel2::NATIVE_ENTRY kTestNatives[] = {
    {u"ModuleMakerTest_Measure", &Measure},
    {u"__nod_maker_test_triple", &Triple},
};

constexpr uint32_t kSp = 8;
constexpr uint32_t kConstOne = 0xF1;

struct BuiltFunction {
    uint32_t m_nOffset;
    int32_t m_iLine;  // the source position of its first statement
};

// A module of four functions, each with a source-map entry per statement:
//   Triple(x)  = __nod_maker_test_triple(x)
//   Text()     = the VM pointer of a string constant
//   Measure()  = ModuleMakerTest::Measure("abcde")
//   Branch(x)  = x odd ? 0x123456789 : -7, through forward jumps
// spelled as given for the restricted native.
struct TestModule {
    BuiltFunction m_triple, m_text, m_measure, m_branch;
};

TestModule EmitTestModule(ExecutableModuleMaker& m, ODParenthesis* pGroup,
                          const char16_t* pwszTriple = u"__nod_maker_test_triple") {
    TestModule t;
    auto begin = [&](BuiltFunction& f, int32_t iLine) {
        f.m_nOffset = m.GetCodePosition();
        f.m_iLine = iLine;
        m.AddSourcePosition(f.m_nOffset, pGroup, iLine);
    };
    auto ret = [&] { m.EmitOp1(0xD8, 0xFE); };

    begin(t.m_triple, 10);
    m.EmitLoad(1, 0, kSp, 8);
    m.AddSourcePosition(m.GetCodePosition(), pGroup, 11);
    m.EmitPush(1);
    m.EmitCallNative(pwszTriple);
    m.EmitAdjustStack(8);
    ret();
    m.AddFunction(u"Triple", t.m_triple.m_nOffset, m.GetCodePosition() - t.m_triple.m_nOffset);

    begin(t.m_text, 20);
    m.EmitLoadString(0, u"定数 text");
    ret();
    m.AddFunction(u"Text", t.m_text.m_nOffset, m.GetCodePosition() - t.m_text.m_nOffset);

    begin(t.m_measure, 30);
    m.EmitLoadString(1, u"abcde");
    m.EmitPush(1);
    m.EmitCallNative(u"ModuleMakerTest::Measure");
    m.EmitAdjustStack(8);
    ret();
    m.AddFunction(u"Measure", t.m_measure.m_nOffset, m.GetCodePosition() - t.m_measure.m_nOffset);

    begin(t.m_branch, 40);
    m.EmitLoad(1, 0, kSp, 8);
    const uint32_t nElse = m.EmitJumpIfFalse(1);
    m.EmitLoadInteger(0, 0x123456789LL);
    const uint32_t nDone = m.EmitJumpIfTrue(kConstOne, 0);
    m.AddSourcePosition(m.GetCodePosition(), pGroup, 41);
    m.PatchJump(nElse, m.GetCodePosition());
    m.EmitLoadInteger(0, -7);
    m.PatchJump(nDone, m.GetCodePosition());
    ret();
    m.AddFunction(u"Branch", t.m_branch.m_nOffset, m.GetCodePosition() - t.m_branch.m_nOffset);
    return t;
}

std::vector<uint8_t> FileOf(ExecutableModuleMaker& maker) {
    VmTest::MemoryFile file;
    EXPECT_EQ(maker.WriteModule(file.Get()), 0);
    return file.Bytes();
}

std::vector<uint32_t> ListOf(const SSystem::SArray<uint32_t>& a) {
    return std::vector<uint32_t>(a.begin(), a.end());
}

class ModuleMakerVM : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VCSMirel2::NativeBinding::RegisterNatives(kTestNatives, 2));
        m_vm.m_pEnvironment = &m_environment;
        m_vm.Initialize();
    }
    void TearDown() override {
        m_vm.Shutdown();
        VCSMirel2::NativeBinding::WithdrawNatives(kTestNatives);
    }

    // Runs a function of an attached module on the host-call VM thread:
    // r0 through nResult, and the error text ("" for none).
    std::u16string Run(ExecutableModule& module, uint32_t nOffset, uint64_t& nResult,
                       std::vector<uint64_t> args = {}) {
        VMThread* pThread = m_vm.LockHostThread();
        EXPECT_NE(pThread, nullptr);
        if (pThread == nullptr) {
            m_vm.UnlockHostThread(pThread);
            return u"no thread";
        }
        const uint32_t hCode = 0x01000000u | uint32_t(module.GetModuleIndex());
        const char16_t* pwszError =
            pThread->RunFunction(nOffset, hCode, args.data(), uint32_t(args.size()));
        std::u16string error = pwszError != nullptr ? pwszError : u"";
        nResult = pThread->GetThreadContext()->regs[0];
        m_vm.UnlockHostThread(pThread);
        return error;
    }

    VmTest::TestEnvironment m_environment;
    ExecutableModuleMaker m_maker;
    ExecutableModule m_fileModule;
    ExecutableModuleMaker m_fileMaker;
    VmTest::TestVM m_vm;
};

}  // namespace

// The file holds the images, the native names and both fix-up lists, and the
// VM's own loader reads it back as written.
TEST(ExecutableModuleMakerFile, RoundTripThroughTheModuleLoader) {
    ExecutableModuleMaker maker;
    const TestModule t = EmitTestModule(maker, nullptr);
    ASSERT_FALSE(maker.HasWriteFailed());
    const std::vector<uint8_t> bytes = FileOf(maker);

    ExecutableModule module;
    VmTest::MemoryFile file(bytes);
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
    EXPECT_FALSE(module.IsBuiltInProcess());
    EXPECT_EQ(module.GetCodeImage()->GetSize(), maker.GetCodePosition());
    EXPECT_EQ(std::memcmp(module.GetCodeImage()->GetData(), maker.GetCodeFile().GetBuffer(),
                          maker.GetCodePosition()),
              0);
    EXPECT_EQ(module.GetConstImage()->GetSize(), maker.GetConstFile().GetLength());
    EXPECT_EQ(std::memcmp(module.GetConstImage()->GetData(), maker.GetConstFile().GetBuffer(),
                          size_t(maker.GetConstFile().GetLength())),
              0);
    ASSERT_EQ(module.GetNativeNames().GetCount(), 2u);
    EXPECT_TRUE(*module.GetNativeNames().GetName(0) == u"__nod_maker_test_triple");
    EXPECT_TRUE(*module.GetNativeNames().GetName(1) == u"ModuleMakerTest::Measure");
    EXPECT_EQ(ListOf(module.GetNativeReferences()), ListOf(maker.GetNativeFixups()));
    EXPECT_EQ(ListOf(module.GetSelfReferences(0)), ListOf(maker.GetStringFixups()));
    EXPECT_EQ(module.GetHeader().m_nInitialStackSize, 0u);
    EXPECT_EQ(module.GetHeader().m_nMainFunction, ExecutableModule::NO_ENTRY);
    ASSERT_EQ(module.GetFunctions().GetLength(), 4u);
    const ExecutableModule::FUNCTION_INFO* p = module.FindFunction(u"Measure");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_nCodeOffset, t.m_measure.m_nOffset);
    EXPECT_EQ(uint32_t(p->m_nCodeSize), t.m_branch.m_nOffset - t.m_measure.m_nOffset);

    // The same bytes again; the maker itself builds from them.
    EXPECT_EQ(FileOf(maker), bytes);
    EXPECT_FALSE(maker.IsBuiltInProcess());
    ASSERT_EQ(maker.BuildModule(), 0);
    EXPECT_TRUE(maker.IsBuiltInProcess());
    EXPECT_EQ(ListOf(maker.GetSelfReferences(0)), ListOf(maker.GetStringFixups()));
}

namespace {

// Everything a loaded module holds, as text lines, for comparing two modules.
std::vector<std::string> StateOf(const ExecutableModule& module) {
    std::vector<std::string> lines;
    auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    auto bytes = [](const uint8_t* p, uint32_t n) {
        std::string text;
        for (uint32_t i = 0; i < n; ++i) {
            text += std::to_string(p[i]) + ",";
        }
        return text;
    };
    auto list = [](const SSystem::SArray<uint32_t>& a) {
        std::string text;
        for (uint32_t n : a) {
            text += std::to_string(n) + ",";
        }
        return text;
    };
    auto name = [](const SSystem::SString* p) {
        std::string text;
        for (const char16_t* q = p != nullptr ? p->GetText() : nullptr; q != nullptr && *q; ++q) {
            text += std::to_string(uint32_t(*q)) + ".";
        }
        return text;
    };
    const ExecutableModule::MODULE_HEADER& h = module.GetHeader();
    add("header " + bytes(h.m_reserved, 16) + std::to_string(h.m_nInitialStackSize) + " " +
        std::to_string(h.m_nHeapSize) + " " + std::to_string(h.m_nMainFunction) + " " +
        std::to_string(h.m_nStaticInitializer) + " " + std::to_string(h.m_nThirdEntry));
    for (const VCSMirel2::Buffer* pImage :
         {static_cast<const VCSMirel2::Buffer*>(module.GetCodeImage()),
          static_cast<const VCSMirel2::Buffer*>(module.GetGlobalImage()),
          static_cast<const VCSMirel2::Buffer*>(module.GetConstImage()),
          static_cast<const VCSMirel2::Buffer*>(module.GetSharedImage())}) {
        add("image " + std::to_string(pImage->GetSize()) + " " + std::to_string(pImage->GetBase()) +
            " " + bytes(pImage->GetData(), pImage->GetData() != nullptr ? pImage->GetSize() : 0));
    }
    for (uint32_t i = 0; i < module.GetFunctions().GetLength(); ++i) {
        const auto* e = module.GetFunctions().GetAt(i);
        const ExecutableModule::FUNCTION_INFO* p = e->m_value;
        add("function " + name(&e->m_strName) + " " + std::to_string(p->m_nFlags) + " " +
            std::to_string(p->m_nCodeOffset) + " " + std::to_string(p->m_nCodeSize) + " " +
            std::to_string(p->m_nExtraLength) + " " + std::to_string(p->m_blocks.GetLength()));
    }
    add("symbols " + std::to_string(module.GetSymbols().GetLength()));
    for (uint32_t k = 0; k < 4; ++k) {
        add("self " + list(module.GetSelfReferences(k)));
        add("imports " + std::to_string(module.GetImports(k).GetLength()));
    }
    add("class refs " + list(module.GetClassReferences()));
    add("classes " + std::to_string(module.GetClassNames().GetCount()));
    add("native refs " + list(module.GetNativeReferences()));
    for (uint32_t i = 0; i < module.GetNativeNames().GetCount(); ++i) {
        add("native " + name(module.GetNativeNames().GetName(i)));
    }
    add("init " + list(module.GetInitFunctions()) + " term " + list(module.GetTermFunctions()));
    return lines;
}

}  // namespace

// BuildModule makes, without a file, exactly what the VM's loader makes of
// the file WriteModule writes; building again (after more code) replaces it.
TEST(ExecutableModuleMakerFile, BuiltModuleEqualsTheLoadedFile) {
    const std::vector<std::function<void(ExecutableModuleMaker&)>> makers = {
        [](ExecutableModuleMaker& m) { EmitTestModule(m, nullptr); },
        // Code only: no constants, natives or functions.
        [](ExecutableModuleMaker& m) { m.EmitLoadInteger(0, 5); },
        // Nothing at all.
        [](ExecutableModuleMaker&) {},
        // An empty function name and an empty text; a flagged function.
        [](ExecutableModuleMaker& m) {
            m.EmitLoadString(2, u"");
            m.EmitCallNative(u"");
            m.AddFunction(nullptr, 0, m.GetCodePosition());
            m.AddFunction(u"Flagged", 0, 2, ExecutableModule::FUNCTION_NATIVE);
        },
    };
    for (size_t k = 0; k < makers.size(); ++k) {
        ExecutableModuleMaker maker;
        makers[k](maker);
        ASSERT_FALSE(maker.HasWriteFailed());
        ExecutableModule loaded;
        VmTest::MemoryFile file(FileOf(maker));
        ASSERT_EQ(loaded.ReadModule(file.Get()), 0);
        ASSERT_EQ(maker.BuildModule(), 0) << k;
        EXPECT_EQ(StateOf(maker), StateOf(loaded)) << k;

        maker.EmitCallNative(u"__nod_more");
        maker.AddFunction(u"More", 0, maker.GetCodePosition());
        ExecutableModule again;
        VmTest::MemoryFile second(FileOf(maker));
        ASSERT_EQ(again.ReadModule(second.Get()), 0);
        ASSERT_EQ(maker.BuildModule(), 0);
        EXPECT_EQ(StateOf(maker), StateOf(again)) << k;
    }
}

// A module written to be an application's main module names its main
// function and static initialiser in its header, in the file and in the
// built form alike; by default it names none.
TEST(ExecutableModuleMakerFile, EntryPointsReachTheHeader) {
    const struct {
        bool bSet;
        uint32_t nMain, nInit;
    } cases[] = {
        {false, ExecutableModule::NO_ENTRY, ExecutableModule::NO_ENTRY},
        {true, 0, ExecutableModule::NO_ENTRY},
        {true, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nMain << " " << c.nInit);
        ExecutableModuleMaker maker;
        maker.EmitLoadInteger(0, 5);
        maker.EmitLoadInteger(0, 6);
        if (c.bSet) {
            maker.SetEntryPoints(c.nMain, c.nInit);
        }
        ExecutableModule loaded;
        VmTest::MemoryFile file(FileOf(maker));
        ASSERT_EQ(loaded.ReadModule(file.Get()), 0);
        EXPECT_EQ(loaded.GetHeader().m_nMainFunction, c.nMain);
        EXPECT_EQ(loaded.GetHeader().m_nStaticInitializer, c.nInit);
        ASSERT_EQ(maker.BuildModule(), 0);
        EXPECT_EQ(maker.GetHeader().m_nMainFunction, c.nMain);
        EXPECT_EQ(maker.GetHeader().m_nStaticInitializer, c.nInit);
    }
}

// The images behave as in-memory files: writes overwrite and never lengthen,
// SetLength zero-fills, seeks are clipped, and the emitter's appends keep
// every byte while the storage grows.
TEST(ExecutableModuleMakerEmit, ImageFilesAsFiles) {
    ODImageFile image;
    const uint8_t abc[3] = {1, 2, 3};
    EXPECT_EQ(image.Write(abc, 3), 0u);
    EXPECT_EQ(image.GetLength(), 0u);
    image.SetLength(2);
    EXPECT_EQ(image.Write(abc, 3), 2u);
    EXPECT_EQ(image.GetPosition(), 2u);
    image.SetLength(4);
    EXPECT_EQ(ModuleBytes(image.GetBytes().begin(), image.GetBytes().end()),
              (ModuleBytes{1, 2, 0, 0}));
    EXPECT_EQ(image.Seek(-10, SSystem::SFILE_SEEK_CURRENT), 0u);
    EXPECT_EQ(image.Seek(10, SSystem::SFILE_SEEK_BEGIN), 4u);
    EXPECT_EQ(image.Seek(-1, SSystem::SFILE_SEEK_END), 3u);
    EXPECT_TRUE(image.Put(abc, 3));
    EXPECT_EQ(image.GetLength(), 6u);
    uint8_t read[8] = {};
    image.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_EQ(image.Read(read, 8), 6u);
    EXPECT_EQ(ModuleBytes(read, read + 6), (ModuleBytes{1, 2, 0, 1, 2, 3}));
    // A put inside the image overwrites without lengthening it.
    image.Seek(1, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_TRUE(image.Put(abc, 2));
    EXPECT_EQ(image.GetLength(), 6u);
    EXPECT_EQ(image.GetPosition(), 3u);
    image.SetEndOfFile();
    EXPECT_EQ(image.GetLength(), 3u);
    EXPECT_EQ(image.Duplicate(), nullptr);

    // Many instructions: the code is the same sequence however it grew.
    ExecutableModuleMaker maker;
    ModuleBytes expected;
    for (uint32_t n = 0; n < 5000; ++n) {
        // Within 32 bits: the 7-byte form.
        const uint32_t v = n * 1000 + 7;
        maker.EmitLoadInteger(n & 0xFF, v);
        const ModuleBytes one = {0x98,
                                 uint8_t(n),
                                 0xF0,
                                 uint8_t(v),
                                 uint8_t(v >> 8),
                                 uint8_t(v >> 16),
                                 uint8_t(v >> 24)};
        expected.insert(expected.end(), one.begin(), one.end());
        maker.EmitLoadString(1, u"ab");
        const uint32_t nAt = 8 * n;  // "ab": 2 units, a zero unit, 2 bytes
        expected.insert(expected.end(), {0x9B, 1, uint8_t(nAt), uint8_t(nAt >> 8),
                                         uint8_t(nAt >> 16), uint8_t(nAt >> 24), 0, 0, 0, 5});
    }
    ASSERT_FALSE(maker.HasWriteFailed());
    EXPECT_EQ(CodeOf(maker), expected);
    EXPECT_EQ(maker.GetConstFile().GetLength(), 40000u);
    EXPECT_EQ(ConstOf(maker)[39992], 'a');
    EXPECT_EQ(maker.GetStringFixups().GetLength(), 5000u);
}

// An incomplete maker writes nothing, and neither does a function record
// that reaches past the code.
TEST(ExecutableModuleMakerFile, IncompleteModulesAreRefused) {
    ExecutableModuleMaker failed;
    failed.EmitMove(1, 2);
    failed.PatchJump(50, 0);
    VmTest::MemoryFile file;
    EXPECT_EQ(failed.WriteModule(file.Get()), 1);
    EXPECT_EQ(file->GetLength(), 0u);
    EXPECT_EQ(failed.BuildModule(), 1);
    EXPECT_FALSE(failed.IsBuiltInProcess());

    ExecutableModuleMaker past;
    past.EmitMove(1, 2);
    past.AddFunction(u"F", 2, 4);
    EXPECT_EQ(past.WriteModule(file.Get()), 1);
    EXPECT_EQ(past.BuildModule(), 1);
    EXPECT_EQ(past.WriteModule(nullptr), 1);
}

// Many built modules attached at once get slots of their own (distinct code
// handles); detached slots are taken again by the next modules, whose code
// runs as its own.
TEST_F(ModuleMakerVM, ManyBuiltModulesAttachAndDetach) {
    constexpr int kCount = 64;
    std::vector<std::unique_ptr<ExecutableModuleMaker>> makers;
    std::vector<int32_t> indexes;
    auto make = [](int64_t v) {
        auto p = std::make_unique<ExecutableModuleMaker>();
        p->EmitLoadInteger(0, v);
        p->EmitOp1(0xD8, 0xFE);  // return
        return p;
    };
    for (int k = 0; k < kCount; ++k) {
        makers.push_back(make(1000 + k));
        ASSERT_EQ(makers.back()->BuildModule(), 0);
        ASSERT_EQ(m_vm.AttachModule(makers.back().get(), -1), nullptr);
        indexes.push_back(makers.back()->GetModuleIndex());
        // Attached, the module cannot be built again.
        EXPECT_EQ(makers.back()->BuildModule(), 1);
    }
    std::vector<int32_t> sorted = indexes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (int k = 0; k < kCount; k += 7) {
        uint64_t r0 = 0;
        EXPECT_EQ(Run(*makers[k], 0, r0), u"");
        EXPECT_EQ(r0, uint64_t(1000 + k));
    }
    // Every other module leaves; new ones take exactly the freed slots.
    std::vector<int32_t> freed;
    for (int k = 0; k < kCount; k += 2) {
        freed.push_back(makers[k]->GetModuleIndex());
        m_vm.DetachModule(makers[k].get());
        EXPECT_EQ(makers[k]->GetModuleIndex(), -1);
        EXPECT_EQ(makers[k]->GetCodeImage()->GetHandle(), 0u);
    }
    std::vector<int32_t> taken;
    for (int k = 0; k < kCount; k += 2) {
        makers[k] = make(5000 + k);
        ASSERT_EQ(makers[k]->BuildModule(), 0);
        ASSERT_EQ(m_vm.AttachModule(makers[k].get(), -1), nullptr);
        taken.push_back(makers[k]->GetModuleIndex());
    }
    std::sort(freed.begin(), freed.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, freed);
    for (int k = 0; k < kCount; ++k) {
        uint64_t r0 = 0;
        EXPECT_EQ(Run(*makers[k], 0, r0), u"");
        EXPECT_EQ(r0, uint64_t((k % 2 == 0 ? 5000 : 1000) + k));
    }
    for (auto& p : makers) {
        m_vm.DetachModule(p.get());
    }
}

// The built module attached to the VM: string constants are relocated to its
// constant segment, native calls reach their natives, jumps land.
TEST_F(ModuleMakerVM, BuiltModuleRunsOnAVMThread) {
    const TestModule t = EmitTestModule(m_maker, nullptr);
    ASSERT_EQ(m_maker.BuildModule(), 0);
    ASSERT_EQ(m_vm.AttachModule(&m_maker, -1), nullptr);
    const uint32_t nIndex = uint32_t(m_maker.GetModuleIndex());

    uint64_t r0 = 0;
    EXPECT_EQ(Run(m_maker, t.m_triple.m_nOffset, r0, {14}), u"");
    EXPECT_EQ(r0, 42u);

    EXPECT_EQ(Run(m_maker, t.m_text.m_nOffset, r0), u"");
    EXPECT_EQ(r0 >> 32, uint64_t(ExecutableModuleMaker::CONST_SEGMENT | nIndex));
    const auto* pText = static_cast<const char16_t*>(m_vm.GetHostPointer(r0, 16));
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(std::u16string(pText, 7), u"定数 text");
    EXPECT_EQ(pText[7], 0);

    EXPECT_EQ(Run(m_maker, t.m_measure.m_nOffset, r0), u"");
    EXPECT_EQ(r0, 5u);

    EXPECT_EQ(Run(m_maker, t.m_branch.m_nOffset, r0, {1}), u"");
    EXPECT_EQ(r0, 0x123456789u);
    EXPECT_EQ(Run(m_maker, t.m_branch.m_nOffset, r0, {2}), u"");
    EXPECT_EQ(int64_t(r0), -7);

    // An attached module is not rebuilt under its machine.
    EXPECT_EQ(m_maker.BuildModule(), 1);
    EXPECT_TRUE(m_maker.IsBuiltInProcess());
    EXPECT_EQ(Run(m_maker, t.m_triple.m_nOffset, r0, {2}), u"");
    EXPECT_EQ(r0, 6u);

    // The functions are the VM's exports by name.
    EXPECT_EQ(m_vm.GetFunctionAddress(u"Measure", nullptr),
              (uint64_t(0x01000000u | nIndex) << 32) | t.m_measure.m_nOffset);
}

// The same module written to a file and read back, as a plain module or into
// another maker: the restricted native is not bound for it, the others are.
TEST_F(ModuleMakerVM, ModulesReadFromFilesGetNoRestrictedNatives) {
    const TestModule t = EmitTestModule(m_maker, nullptr);
    const std::vector<uint8_t> bytes = FileOf(m_maker);
    ASSERT_EQ(m_maker.BuildModule(), 0);
    ASSERT_EQ(m_vm.AttachModule(&m_maker, -1), nullptr);
    {
        VmTest::MemoryFile file(bytes);
        ASSERT_EQ(m_fileModule.ReadModule(file.Get()), 0);
    }
    {
        VmTest::MemoryFile file(bytes);
        ASSERT_EQ(m_fileMaker.ReadModule(file.Get()), 0);
    }
    EXPECT_FALSE(m_fileMaker.IsBuiltInProcess());
    ASSERT_EQ(m_vm.AttachModule(&m_fileModule, -1), nullptr);
    ASSERT_EQ(m_vm.AttachModule(&m_fileMaker, -1), nullptr);

    for (ExecutableModule* pModule : {static_cast<ExecutableModule*>(&m_fileModule),
                                      static_cast<ExecutableModule*>(&m_fileMaker)}) {
        uint64_t r0 = 0;
        EXPECT_EQ(Run(*pModule, t.m_triple.m_nOffset, r0, {14}),
                  u"system call empty vector (__nod_maker_test_triple)");
        EXPECT_EQ(Run(*pModule, t.m_measure.m_nOffset, r0), u"");
        EXPECT_EQ(r0, 5u);
    }
    // The built module keeps its binding after the others were refused.
    uint64_t r0 = 0;
    EXPECT_EQ(Run(m_maker, t.m_triple.m_nOffset, r0, {5}), u"");
    EXPECT_EQ(r0, 15u);
}

// A file module cannot reach a restricted native by another spelling of its
// name: the comparison is on the converted name.
TEST_F(ModuleMakerVM, RestrictedNamesAreComparedConverted) {
    const TestModule t = EmitTestModule(m_maker, nullptr, u"_:nod_maker_test_triple");
    VmTest::MemoryFile file(FileOf(m_maker));
    ASSERT_EQ(m_fileModule.ReadModule(file.Get()), 0);
    ASSERT_EQ(m_vm.AttachModule(&m_fileModule, -1), nullptr);
    uint64_t r0 = 0;
    EXPECT_EQ(Run(m_fileModule, t.m_triple.m_nOffset, r0, {14}),
              u"system call empty vector (_:nod_maker_test_triple)");

    struct NameCase {
        const char16_t* m_pwszName;
        bool m_bRestricted;
    };
    const std::vector<NameCase> names = {
        {u"__nod_add_ref", true}, {u"__nod_", true},   {u"_:nod_x", true}, {u":_nod_x", true},
        {u"::_nod_x", true},      {u":::nod_x", true}, {u"__nod", false},  {u"_nod_x", false},
        {u"__Nod_x", false},      {u"x__nod_", false}, {u"", false},       {nullptr, false}};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(VCSMirel2::NativeBinding::IsRestrictedNativeName(names[i].m_pwszName),
                  names[i].m_bRestricted)
            << i;
    }
}

// The script machine maps a code offset of an attached built module to the
// statement it came from; other modules and other segments have no place.
TEST_F(ModuleMakerVM, ScriptMachineFindsSourcePositions) {
    auto* pGroup = reinterpret_cast<ODParenthesis*>(uintptr_t(0x5000));
    const TestModule t = EmitTestModule(m_maker, pGroup);
    VmTest::MemoryFile file(FileOf(m_maker));
    ASSERT_EQ(m_fileModule.ReadModule(file.Get()), 0);
    ASSERT_EQ(m_maker.BuildModule(), 0);

    auto* pMachine = new ODVirtualMachine;
    ODParenthesis* pFound = nullptr;
    int32_t iSource = -1;
    // No Mirel2 machine yet.
    EXPECT_FALSE(pMachine->FindSourcePosition(pFound, iSource, 0, 0x01000000u));
    pMachine->SetMirelVM(&m_vm);
    ASSERT_EQ(m_vm.AttachModule(&m_fileModule, -1), nullptr);
    ASSERT_EQ(m_vm.AttachModule(&m_maker, -1), nullptr);
    const uint32_t hMaker = 0x01000000u | uint32_t(m_maker.GetModuleIndex());
    const uint32_t hFile = 0x01000000u | uint32_t(m_fileModule.GetModuleIndex());

    struct Case {
        uint32_t m_nOffset;
        int32_t m_iSource;
    };
    const std::vector<Case> cases = {
        {t.m_triple.m_nOffset, 10},
        {t.m_triple.m_nOffset + 3, 10},
        {t.m_triple.m_nOffset + 7, 11},
        {t.m_text.m_nOffset - 1, 11},
        {t.m_text.m_nOffset, 20},
        {t.m_measure.m_nOffset + 2, 30},
        {t.m_branch.m_nOffset + 20, 40},
        {m_maker.GetCodePosition() - 1, 41},
        {0xFFFFFFF0u, 41},
    };
    for (const Case& c : cases) {
        pFound = nullptr;
        EXPECT_TRUE(pMachine->FindSourcePosition(pFound, iSource, c.m_nOffset, hMaker))
            << c.m_nOffset;
        EXPECT_EQ(iSource, c.m_iSource) << c.m_nOffset;
        EXPECT_EQ(pFound, pGroup);
    }
    // A module read from a file keeps no source map; an unknown segment and
    // the constant segment of the built module hold no code.
    EXPECT_FALSE(pMachine->FindSourcePosition(pFound, iSource, 0, hFile));
    EXPECT_EQ(pFound, nullptr);
    EXPECT_FALSE(pMachine->FindSourcePosition(pFound, iSource, 0, 0x01000077u));
    EXPECT_FALSE(pMachine->FindSourcePosition(
        pFound, iSource, 0,
        ExecutableModuleMaker::CONST_SEGMENT | uint32_t(m_maker.GetModuleIndex())));
    // Detached, the built module no longer answers.
    m_vm.DetachModule(&m_maker);
    EXPECT_FALSE(pMachine->FindSourcePosition(pFound, iSource, t.m_text.m_nOffset, hMaker));
    pMachine->SetMirelVM(nullptr);
    delete pMachine;
}
