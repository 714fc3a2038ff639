// Shared pieces of the script benchmarks: the native "add" of two integers
// in both languages, the class that binds it, and the timed loops that call
// a Lua chunk.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <thread>

#include "common/script/od_arg_list.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"

namespace ScriptBench {

// int add(int a, int b)
inline Ondrel::ODObject* AddNative(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                   Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    Ondrel::ODContext::SArgList args(ppArgs, nArgCount);
    return pContext->NewInteger(static_cast<int64_t>(args.GetInteger(0, 0)) + args.GetInteger(1, 0),
                                Ondrel::ODInteger::widthS64);
}

inline int AddLua(lua_State* pLua) {
    lua_Integer a = luaL_checkinteger(pLua, 1);
    lua_Integer b = luaL_checkinteger(pLua, 2);
    lua_pushinteger(pLua, a + b);
    return 1;
}

// A new class "Bound" with the native method "add"; bDefined tells whether
// the method was bound.
inline Ondrel::ODClass* NewBoundClass(Ondrel::ODContext& c, bool& bDefined) {
    auto* pClass = new Ondrel::ODClass(c.GetBuiltinClass(Ondrel::ODContext::classClass), u"Bound");
    pClass->Initialize(&c);
    SSystem::SParserErrorTracer tracer;
    bDefined = pClass->DefineNativeMethod(&c, &tracer, u"add", u"int", u"int a, int b", nullptr,
                                          AddNative, nullptr, 0) != nullptr;
    return pClass;
}

// Makes sure a second thread has existed, so that locks take no
// single-thread shortcuts.
inline void LeaveSingleThreadedMode() {
    static const bool bDone = [] {
        std::thread([] {}).join();
        return true;
    }();
    benchmark::DoNotOptimize(bDone);
}

// Runs the script's statements once per iteration; a raised exception
// ends the run with an error.
inline void TimeStatements(benchmark::State& state, Ondrel::ODContext& c,
                           Ondrel::ODScript& script) {
    for (auto _ : state) {
        Ondrel::ODCodeStream stream(&script);
        c.ExecuteStatements(stream, nullptr);
        if (c.GetException() != nullptr) {
            state.SkipWithError("the script failed");
            break;
        }
    }
}

// Calls the function at stack index 1 without arguments once per
// iteration, dropping its integer result.
inline void TimeLuaCalls(benchmark::State& state, lua_State* pLua) {
    for (auto _ : state) {
        lua_pushvalue(pLua, 1);
        lua_call(pLua, 0, 1);
        benchmark::DoNotOptimize(lua_tointeger(pLua, -1));
        lua_settop(pLua, 1);
    }
}

// With a table on top of the stack: loads the chunk and calls it with the
// table and n once per iteration, then closes the state.
inline void TimeLuaChunkOverTable(benchmark::State& state, lua_State* pLua, const char* pszChunk,
                                  lua_Integer n) {
    const int iTable = lua_gettop(pLua);
    if (luaL_loadstring(pLua, pszChunk) != LUA_OK) {
        state.SkipWithError("the Lua chunk failed");
        lua_close(pLua);
        return;
    }
    const int iChunk = lua_gettop(pLua);
    for (auto _ : state) {
        lua_pushvalue(pLua, iChunk);
        lua_pushvalue(pLua, iTable);
        lua_pushinteger(pLua, n);
        lua_call(pLua, 2, 1);
        benchmark::DoNotOptimize(lua_tointeger(pLua, -1));
        lua_pop(pLua, 1);
    }
    lua_close(pLua);
}

}  // namespace ScriptBench
