// Script loops of 10^6 rounds run as statements by the interpreter:
// - a native method (two Integer arguments, an Integer result) called each
//   round, beside Lua 5.4 running the same loop over a C function;
// - an uncontended synchronized block entered and left each round, beside a
//   std::mutex locked and unlocked as often;
// - a new object made each round (the previous one released), beside a new
//   Lua table;
// - the empty loop in both languages, which is the part of either figure
//   that is loop overhead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <mutex>
#include <thread>

#include "common/script/od_arg_list.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

constexpr int64_t kRounds = 1000000;

using ScriptBench::AddLua;
using ScriptBench::LeaveSingleThreadedMode;

// A machine whose main context has one frame of locals: s (an Integer), b
// (an instance of the bound class "Bound" with the native "add") and o (an
// object used as monitor).
class Host {
public:
    Host() {
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(0);
        m_pContext = m_pMachine->GetMainContext();
        ODContext& c = *m_pContext;
        bool bDefined = false;
        m_pClass = ScriptBench::NewBoundClass(c, bDefined);
        c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
        c.DefineVariable(u"s", c.NewInteger(0, ODInteger::widthS64));
        c.DefineVariable(u"b", m_pClass->NewInstance(&c, nullptr));
        c.DefineVariable(u"o", new ODGenericObject(c.GetBuiltinClass(ODContext::classObject)));
    }
    ~Host() {
        m_pContext->PopScope();
        m_pClass->BreakReferences();
        ODObject::Release(m_pClass);
        delete m_pMachine;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs the statements once; false when they raised.
    bool Run(ODScript& script) {
        ODCodeStream stream(&script);
        m_pContext->ExecuteStatements(stream, nullptr);
        if (m_pContext->GetException() != nullptr) {
            m_pContext->ClearException();
            return false;
        }
        return true;
    }
    int64_t Sum() {
        ODObject* pValue = m_pContext->LookupName(u"s");
        int64_t n = -1;
        if (pValue == nullptr || !pValue->GetInteger(n)) {
            n = -1;
        }
        m_pContext->ReleaseObject(pValue);
        return n;
    }

    ODVirtualMachine* m_pMachine = nullptr;
    ODContext* m_pContext = nullptr;
    ODClass* m_pClass = nullptr;
};

// The setup statements run once, the text once to check and then once per
// iteration.
void RunScriptLoop(benchmark::State& state, const char16_t* pwszText, int64_t nExpected,
                   const char16_t* pwszSetup = u"") {
    LeaveSingleThreadedMode();
    Host host;
    ODScript setup;
    ODScript script;
    SSystem::SParserErrorInterface sink;
    if (setup.ParseText(host.m_pMachine->GetParseContext(), pwszSetup, &sink) != 0 ||
        script.ParseText(host.m_pMachine->GetParseContext(), pwszText, &sink) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    if (!host.Run(setup)) {
        state.SkipWithError("setup failed");
        return;
    }
    if (!host.Run(script) || host.Sum() != nExpected) {
        state.SkipWithError("wrong result");
        return;
    }
    for (auto _ : state) {
        host.Run(script);
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

void RunLuaLoop(benchmark::State& state, const char* pszText, int64_t nExpected) {
    lua_State* pLua = luaL_newstate();
    lua_newtable(pLua);
    lua_pushcfunction(pLua, AddLua);
    lua_setfield(pLua, -2, "add");
    lua_setglobal(pLua, "b");
    if (luaL_loadstring(pLua, pszText) != LUA_OK) {
        state.SkipWithError("load failed");
        lua_close(pLua);
        return;
    }
    // The chunk stays at index 1; each round calls a copy.
    lua_pushvalue(pLua, 1);
    const bool bRight = lua_pcall(pLua, 0, 1, 0) == LUA_OK && lua_tointeger(pLua, -1) == nExpected;
    lua_settop(pLua, 1);
    if (!bRight) {
        state.SkipWithError("wrong result");
        lua_close(pLua);
        return;
    }
    ScriptBench::TimeLuaCalls(state, pLua);
    state.SetItemsProcessed(state.iterations() * kRounds);
    lua_close(pLua);
}

// The native's result is kept, so the sum is the last round's.
void BM_ScriptLoop_NativeCall_Ondrel(benchmark::State& state) {
    RunScriptLoop(state, u"for (int i = 0; i < 1000000; i++) s = b.add(i, 1);", kRounds);
}
void BM_ScriptLoop_NativeCall_Lua(benchmark::State& state) {
    RunLuaLoop(state,
               "local s = 0; local b = b\n"
               "for i = 0, 999999 do s = b.add(i, 1) end\n"
               "return s",
               kRounds);
}

void BM_ScriptLoop_Empty_Ondrel(benchmark::State& state) {
    RunScriptLoop(state, u"s = 0; for (int i = 0; i < 1000000; i++) ; s = 1000000;", kRounds);
}
void BM_ScriptLoop_Empty_Lua(benchmark::State& state) {
    RunLuaLoop(state, "for i = 0, 999999 do end\nreturn 1000000", kRounds);
}

void BM_ScriptLoop_Synchronized_Ondrel(benchmark::State& state) {
    RunScriptLoop(state,
                  u"s = 0; for (int i = 0; i < 1000000; i++) synchronized (o) { } s = 1000000;",
                  kRounds);
}
void BM_ScriptLoop_StdMutex(benchmark::State& state) {
    LeaveSingleThreadedMode();
    auto* pMutex = new std::mutex;
    benchmark::DoNotOptimize(pMutex);
    for (auto _ : state) {
        for (int64_t i = 0; i < kRounds; ++i) {
            pMutex->lock();
            benchmark::ClobberMemory();
            pMutex->unlock();
        }
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    delete pMutex;
}

// A new Object each round, the previous one released (and finalized).
void BM_ScriptLoop_NewObject_Ondrel(benchmark::State& state) {
    RunScriptLoop(state, u"s = 0; for (int i = 0; i < 1000000; i++) x = new Object(); s = 1000000;",
                  kRounds, u"Object x = null;");
}
void BM_ScriptLoop_NewTable_Lua(benchmark::State& state) {
    RunLuaLoop(state, "local x\nfor i = 0, 999999 do x = {} end\nreturn 1000000", kRounds);
}

BENCHMARK(BM_ScriptLoop_NativeCall_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_NativeCall_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_Empty_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_Empty_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_Synchronized_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_StdMutex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_NewObject_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptLoop_NewTable_Lua)->Unit(benchmark::kMillisecond);

}  // namespace
