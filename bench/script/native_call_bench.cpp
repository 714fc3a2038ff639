// A native method with two Integer arguments and an Integer result, called
// 10^6 times per iteration from the host: through the method lookup of
// CallMethod and through CallFunction on the function object found once.
// Beside it Lua 5.4 calls a C function of two integers as often with
// lua_call, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>

#include "common/script/od_arg_list.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

// All three rows make one call before timing starts and skip with an error unless it yields 42, so
// a broken binding is never timed. The two script rows each build their own Host and pass the same
// instance and argument objects to every call; they differ in whether the function is looked up by
// name each time. Releasing the result is part of the timed work. The Lua row keeps its function
// at the bottom of the stack and pushes a copy plus both integers per call.
constexpr int kCalls = 1000000;

using ScriptBench::AddLua;

// A machine with a bound class "Bound" whose native method "add" is
// defined through the binding interface, and one instance.
class Host {
public:
    Host() {
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(0);
        m_pContext = m_pMachine->GetMainContext();
        ODContext& c = *m_pContext;
        m_pClass = ScriptBench::NewBoundClass(c, m_bDefined);
        m_pObject = m_pClass->NewInstance(&c, nullptr);
        m_pArgs[0] = c.NewInteger(20, ODInteger::widthS64);
        m_pArgs[1] = c.NewInteger(22, ODInteger::widthS64);
        // The destructor releases this pointer, so it is treated as an owned reference; IsReady
        // rejects a null one.
        m_pFunction = m_pClass->m_methods.Find(u"add");
    }
    // The context comes from the machine, so everything released through it must go before the
    // machine is deleted. BreakReferences needs the class still held, hence Release follows it.
    ~Host() {
        ODContext& c = *m_pContext;
        c.ReleaseObject(m_pFunction);
        c.ReleaseObject(m_pArgs[0]);
        c.ReleaseObject(m_pArgs[1]);
        c.ReleaseObject(m_pObject);
        m_pClass->BreakReferences();
        ODObject::Release(m_pClass);
        delete m_pMachine;
    }
    // A copy would hold the same raw pointers, and both destructors would release them and delete
    // the machine.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The result of one call is 42.
    bool IsReady() {
        if (!m_bDefined || m_pObject == nullptr || m_pFunction == nullptr) {
            return false;
        }
        ODObject* pResult = m_pContext->CallMethod(m_pObject, u"add", m_pArgs, 2, 0, nullptr);
        int64_t n = 0;
        // The null test comes first, so a failed call is not dereferenced; a result of 42 with an
        // exception pending still counts as failure.
        const bool bRight = pResult != nullptr && pResult->GetInteger(n) && n == 42 &&
                            m_pContext->GetException() == nullptr;
        m_pContext->ReleaseObject(pResult);
        return bRight;
    }

    ODVirtualMachine* m_pMachine = nullptr;
    // Borrowed from m_pMachine and not deleted separately.
    ODContext* m_pContext = nullptr;
    ODClass* m_pClass = nullptr;
    ODObject* m_pObject = nullptr;
    ODObject* m_pFunction = nullptr;
    ODObject* m_pArgs[2] = {};
    bool m_bDefined = false;
};

void BM_NativeCall_Method_Ondrel(benchmark::State& state) {
    Host host;
    if (!host.IsReady()) {
        state.SkipWithError("native method not callable");
        return;
    }
    ODContext* pContext = host.m_pContext;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            ODObject* pResult =
                pContext->CallMethod(host.m_pObject, u"add", host.m_pArgs, 2, 0, nullptr);
            benchmark::DoNotOptimize(pResult);
            // Without this, each iteration would leave 10^6 results unreleased.
            pContext->ReleaseObject(pResult);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_NativeCall_Function_Ondrel(benchmark::State& state) {
    Host host;
    if (!host.IsReady()) {
        state.SkipWithError("native method not callable");
        return;
    }
    ODContext* pContext = host.m_pContext;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            ODObject* pResult = pContext->CallFunction(host.m_pFunction, host.m_pObject,
                                                       host.m_pArgs, 2, 0, nullptr);
            benchmark::DoNotOptimize(pResult);
            pContext->ReleaseObject(pResult);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_NativeCall_Lua(benchmark::State& state) {
    lua_State* pLua = luaL_newstate();
    lua_pushcfunction(pLua, AddLua);  // stays at index 1
    // lua_call pops the function and its arguments, so a copy is called and the original survives:
    // the stack grows from 1 to 4 entries, drops to 2 after the call and to 1 after the pop.
    lua_pushvalue(pLua, 1);
    lua_pushinteger(pLua, 20);
    lua_pushinteger(pLua, 22);
    lua_call(pLua, 2, 1);
    const bool bRight = lua_tointeger(pLua, -1) == 42;
    lua_pop(pLua, 1);
    if (!bRight) {
        state.SkipWithError("wrong result");
        // The state is a raw pointer, so the early return has to close it by hand.
        lua_close(pLua);
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            lua_pushvalue(pLua, 1);
            lua_pushinteger(pLua, 20);
            lua_pushinteger(pLua, 22);
            lua_call(pLua, 2, 1);
            benchmark::DoNotOptimize(lua_tointeger(pLua, -1));
            // Without the pop, the stack would grow by one slot per call.
            lua_pop(pLua, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    lua_close(pLua);
}

// With 10^6 calls per iteration, the milliseconds shown read directly as nanoseconds per call: 50
// ms means 50 ns.
BENCHMARK(BM_NativeCall_Method_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeCall_Function_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeCall_Lua)->Unit(benchmark::kMillisecond);

}  // namespace
