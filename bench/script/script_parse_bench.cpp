// Parse throughput: ODScript::ParseText over a generated script of about
// 2 MB (classes, functions, loops, conditions and expressions) beside Lua
// 5.4's luaL_loadbuffer over the same program written in Lua, in one run.
// Both report bytes per second of their own source text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <lua.hpp>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace {

constexpr size_t kTargetBytes = 2u << 20;

std::string Format(const char* pszFormat, int n) {
    // Every "%d" of the unit texts takes the unit's number.
    std::string text;
    for (const char* p = pszFormat; *p != 0; ++p) {
        if (p[0] == '%' && p[1] == 'd') {
            text += std::to_string(n);
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

const char* const kOndrelUnit = R"(// point number %d
class Point%d extends Object
{
    var x = %d, y = 0x1F;
    function Point%d(int a, int b = 2) { x = a; y = b; }
    function length() { return Math.sqrt(x * x + y * y); }
}
function compute%d(int n, var list)
{
    var total = 0;
    for (var i = 0; i < n; i++) {
        if ((i % 3) == 0 && total < 1000) total += i * 2 + list[i];
        else total -= "text" + i;
    }
    var p = new Point%d(1, 2.5);
    return total + p.length();
}
)";

const char* const kLuaUnit = R"(-- point number %d
Point%d = {}
Point%d.__index = Point%d
function Point%d.new(a, b) local self = setmetatable({}, Point%d); self.x = a or %d; self.y = b or 0x1F; return self end
function Point%d:length() return math.sqrt(self.x * self.x + self.y * self.y) end
function compute%d(n, list)
  local total = 0
  for i = 0, n - 1 do
    if (i % 3) == 0 and total < 1000 then total = total + i * 2 + list[i]
    else total = total - ("text" .. i) end
  end
  local p = Point%d.new(1, 2.5)
  return total + p:length()
end
)";

// The same number of units in both languages; the Ondrel text is about
// 2 MB.
struct Programs {
    Programs() {
        for (int n = 0; ondrel.size() < kTargetBytes; ++n) {
            ondrel += Format(kOndrelUnit, n);
            lua += Format(kLuaUnit, n);
        }
        SSystem::SString str(ondrel.c_str(), static_cast<int>(ondrel.size()));
        wide.assign(str.GetText(), str.GetLength());
    }
    std::string ondrel;
    std::u16string wide;
    std::string lua;
};

const Programs& GetPrograms() {
    static const Programs programs;
    return programs;
}

// The parse alone: the tree is deleted outside the timing, as Lua's
// collector frees its chunks outside luaL_loadbuffer.
void BM_OndrelParseText(benchmark::State& state) {
    const Programs& programs = GetPrograms();
    Ondrel::ODContext context;
    SSystem::SParserErrorInterface sink;
    for (auto _ : state) {
        auto* pScript = new Ondrel::ODScript;
        pScript->ParseText(&context, programs.wide.c_str(), &sink);
        benchmark::DoNotOptimize(pScript->GetCount());
        state.PauseTiming();
        delete pScript;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(programs.ondrel.size()));
}

// The parse and the deletion of the tree.
void BM_OndrelParseTextAndDelete(benchmark::State& state) {
    const Programs& programs = GetPrograms();
    Ondrel::ODContext context;
    SSystem::SParserErrorInterface sink;
    for (auto _ : state) {
        auto* pScript = new Ondrel::ODScript;
        pScript->ParseText(&context, programs.wide.c_str(), &sink);
        benchmark::DoNotOptimize(pScript->GetCount());
        delete pScript;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(programs.ondrel.size()));
}

void BM_LuaLoadBuffer(benchmark::State& state) {
    const Programs& programs = GetPrograms();
    lua_State* pLua = luaL_newstate();
    for (auto _ : state) {
        int nResult = luaL_loadbuffer(pLua, programs.lua.data(), programs.lua.size(), "generated");
        if (nResult != LUA_OK) {
            state.SkipWithError(lua_tostring(pLua, -1));
            break;
        }
        lua_pop(pLua, 1);
    }
    lua_close(pLua);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(programs.lua.size()));
}

}  // namespace

BENCHMARK(BM_OndrelParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OndrelParseTextAndDelete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaLoadBuffer)->Unit(benchmark::kMillisecond);
