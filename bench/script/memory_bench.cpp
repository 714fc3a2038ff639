// A script loop over 10^6 Int32 elements through a typed pointer, summing
// each element and writing it back one larger, beside Lua 5.4 doing the same
// over a table of 10^6 integers, in the same run. Both programs are parsed
// or compiled once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <memory>

#include "common/script/od_array_buffer.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

constexpr int kElements = 1000000;

constexpr const char16_t* kScript =
    u"long s = 0;"
    u"for (int i = 0; i < n; i++) { s += p[i]; p[i] = p[i] + 1; }"
    u"total = s;";

constexpr const char* kLua =
    "local t, n = ...\n"
    "local s = 0\n"
    "for i = 1, n do s = s + t[i]; t[i] = t[i] + 1 end\n"
    "return s\n";

void BM_TypedPointerLoop_Ondrel(benchmark::State& state) {
    ODVirtualMachine machine;
    machine.Initialize(0);
    ODContext& c = *machine.GetMainContext();
    auto pScript = std::make_unique<ODScript>();
    SSystem::SParserErrorInterface sink;
    pScript->ParseText(machine.GetParseContext(), kScript, &sink);
    c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
    c.DefineVariable(
        u"p", c.NewTypedPointer(c.NewArrayBuffer(int64_t{kElements} * 4), odElementInt32, 0, -1));
    c.DefineVariable(u"n", c.NewInteger(kElements, ODInteger::widthS32));
    c.DefineVariable(u"total", c.NewInteger(0, ODInteger::widthS64));
    ScriptBench::TimeStatements(state, c, *pScript);
    // Every run adds one to each element.
    ODObject* pPointer = c.LookupName(u"p");
    ODObject* pLast = pPointer != nullptr ? pPointer->GetElementAt(&c, kElements - 1) : nullptr;
    int64_t nLast = 0;
    if (pLast == nullptr || !pLast->GetInteger(nLast) ||
        nLast != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("the elements were not updated");
    }
    c.ReleaseObject(pLast);
    c.ReleaseObject(pPointer);
    c.PopScope();
    c.ClearException();
    state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_TypedPointerLoop_Lua(benchmark::State& state) {
    lua_State* pLua = luaL_newstate();
    luaL_openlibs(pLua);
    lua_createtable(pLua, kElements, 0);
    for (int i = 1; i <= kElements; ++i) {
        lua_pushinteger(pLua, 0);
        lua_rawseti(pLua, -2, i);
    }
    ScriptBench::TimeLuaChunkOverTable(state, pLua, kLua, kElements);
    state.SetItemsProcessed(state.iterations() * kElements);
}

}  // namespace

BENCHMARK(BM_TypedPointerLoop_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedPointerLoop_Lua)->Unit(benchmark::kMillisecond);
