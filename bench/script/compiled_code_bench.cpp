// Compiled script code calling the runtime-support natives: a VM function
// (hand-assembled, as the script compiler would emit it) loops 1000 rounds
// of s = s + a through "__nod_operator_add" on Integers and a member read
// o.x through "__nod_get_member_as", releasing what it no longer holds, and
// is called from the host through the context's call of a prototype with VM
// code. Beside it Lua 5.4 runs the same additions and field reads in a
// precompiled function, and the four natives per round called straight from
// the host (their own share of the compiled loop).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_virtual_machine.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "script_bench_support.h"
#include "support/vm_assembler.h"

namespace {

using namespace Ondrel;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_ZERO;

constexpr int32_t kRounds = 1000;

// The module is built here, in the process, so the runtime natives bind.
class TrustedModule : public VCSMirel2::ExecutableModule {
public:
    bool IsBuiltInProcess() const override { return true; }
};

// The VM function Loop(a, o): s = a; kRounds times { s = s + a; o.x }; s.
std::vector<uint8_t> BuildModule() {
    VmTest::VmAssembler a;
    std::vector<std::u16string> natives = {u"__nod_operator_add", u"__nod_release_ref",
                                           u"__nod_get_member_as", u"__nod_add_ref"};
    std::vector<uint32_t> refs;
    auto call = [&](uint32_t n) {
        refs.push_back(a.Position() + 1);
        a.SysCall(n);
    };
    // r20 s, r21 a, r23 o, r24 the member name, r25 the count.
    a.Load(MEMORY_64, REG_SP, 21, 8).Load(MEMORY_64, REG_SP, 23, 16);
    a.MoveImm(24, uint64_t(reinterpret_cast<uintptr_t>(u"x"))).MoveImm(25, kRounds);
    a.Push(21);
    call(3);
    a.AddSp(8).Move(20, 21);
    VmTest::VmAssembler::Label loop = a.NewLabel();
    a.Bind(loop);
    a.PushN(20, 2);
    call(0);
    a.AddSp(16).Move(22, REG_ACC).Push(20);
    call(1);
    a.AddSp(8).Move(20, 22);
    a.PushN(23, 2);
    call(2);
    a.AddSp(16).Push(REG_ACC);
    call(1);
    a.AddSp(8).AddImm(25, 25, -1).Move(26, 25).Binary(0xC0, 26, REG_ZERO).JumpIfSet(26, loop);
    a.Move(REG_ACC, 20).Ret();

    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"Loop", 0, 0, int32_t(a.Position()));
    writer.Natives(natives, refs);
    return writer.Build();
}

void BM_CompiledCode_AddAndMemberRead(benchmark::State& state) {
    ScriptBench::LeaveSingleThreadedMode();
    auto* pEnvironment = new VCSMirel2::ScriptHostVM();
    auto* pModule = new TrustedModule();
    auto* pMachine = new ODVirtualMachine;
    pMachine->Initialize(0);
    pMachine->SetMirelVM(pEnvironment);
    ODContext& c = *pMachine->GetMainContext();
    {
        VmTest::MemoryFile file(BuildModule());
        if (pModule->ReadModule(file.Get()) != 0 ||
            pEnvironment->AttachModule(pModule, -1) != nullptr) {
            state.SkipWithError("the module does not load");
        }
    }
    pMachine->RunScript(&c, u"function loop(a, o) { return null; } var o = { x: 5 };", u"bench");
    ODObject* pFunction = pMachine->GetMember(&c, u"loop");
    ODObject* pO = pMachine->GetMember(&c, u"o");
    auto* pLoop = vslDynamicCast<ODFunctionObject>(pFunction);
    if (pLoop == nullptr || pO == nullptr) {
        state.SkipWithError("the script does not run");
    } else {
        ODFunctionPrototype* pPrototype = pLoop->GetPrototype(0);
        pPrototype->m_vmCode = pEnvironment->GetFunctionAddress(u"Loop", nullptr);
        ODObject* pA = c.NewInteger(3, ODInteger::widthS64);
        ODObject* args[2] = {pA, pO->Dereference()};
        for (auto _ : state) {
            ODObject* pResult = c.CallPrototype(pPrototype, nullptr, args, 2, 0);
            int64_t n = 0;
            if (pResult == nullptr || !pResult->GetInteger(n) || n != 3 * (kRounds + 1)) {
                state.SkipWithError("wrong result");
                c.ReleaseObject(pResult);
                break;
            }
            c.ReleaseObject(pResult);
        }
        c.ReleaseObject(pA);
    }
    c.ReleaseObject(pFunction);
    c.ReleaseObject(pO);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRounds);
    delete pMachine;
    pEnvironment->Shutdown();
    delete pEnvironment;
    delete pModule;
}
BENCHMARK(BM_CompiledCode_AddAndMemberRead);

// The same four natives per round called straight from the host on a VM
// thread's processor context: the natives' own share of the compiled loop.
void BM_CompiledCode_NativesOnly(benchmark::State& state) {
    auto* pEnvironment = new VCSMirel2::ScriptHostVM();
    auto* pMachine = new ODVirtualMachine;
    pMachine->Initialize(0);
    pMachine->SetMirelVM(pEnvironment);
    ODContext& c = *pMachine->GetMainContext();
    auto* pThread = new VCSMirel2::ThreadObject();
    vcsAssertLock();
    pEnvironment->AttachScriptThread(pThread);
    vcsAssertUnlock();
    pThread->scriptContext = &c;
    pMachine->RunScript(&c, u"var o = { x: 5 };", u"bench");
    ODObject* pO = pMachine->GetMember(&c, u"o");
    ODObject* pA = c.NewInteger(3, ODInteger::widthS64);
    const auto slot = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    for (auto _ : state) {
        uint64_t args[2] = {slot(pA), 0};
        vcs_nakedcall___nod_add_ref(pThread, args);
        uint64_t s = slot(pA);
        for (int32_t i = 0; i < kRounds; ++i) {
            args[0] = s;
            args[1] = slot(pA);
            vcs_nakedcall___nod_operator_add(pThread, args);
            const uint64_t next = pThread->regs[REG_ACC];
            args[0] = s;
            vcs_nakedcall___nod_release_ref(pThread, args);
            s = next;
            args[0] = slot(pO->Dereference());
            args[1] = slot(u"x");
            vcs_nakedcall___nod_get_member_as(pThread, args);
            args[0] = pThread->regs[REG_ACC];
            vcs_nakedcall___nod_release_ref(pThread, args);
        }
        args[0] = s;
        vcs_nakedcall___nod_release_ref(pThread, args);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRounds);
    c.ReleaseObject(pA);
    c.ReleaseObject(pO);
    pEnvironment->DetachScriptThread(pThread);
    delete pMachine;
    pEnvironment->Shutdown();
    delete pEnvironment;
}
BENCHMARK(BM_CompiledCode_NativesOnly);

void BM_CompiledCode_Lua(benchmark::State& state) {
    lua_State* pLua = luaL_newstate();
    const std::string text =
        "local t = { x = 5 } local a = 3 return function() local s = a "
        "for i = 1, " +
        std::to_string(kRounds) + " do s = s + a local v = t.x end return s end";
    if (luaL_loadstring(pLua, text.c_str()) != LUA_OK || lua_pcall(pLua, 0, 1, 0) != LUA_OK) {
        state.SkipWithError("the Lua chunk does not load");
        lua_close(pLua);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(pLua, 1);
        lua_call(pLua, 0, 1);
        if (lua_tointeger(pLua, -1) != 3 * (kRounds + 1)) {
            state.SkipWithError("wrong result");
            break;
        }
        lua_settop(pLua, 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRounds);
    lua_close(pLua);
}
BENCHMARK(BM_CompiledCode_Lua);

}  // namespace
