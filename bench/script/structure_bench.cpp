// A script loop reading and writing the members of a structure through a
// structured pointer (numeric references into the record's bytes), beside
// Lua 5.4 doing the same with the fields of a table, in the same run. Both
// programs are parsed or compiled once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <memory>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

// Times the same arithmetic on two members, x and y, once on a script structure and once on a Lua
// table. The script side runs a declaration first, then defines the variables p, n and total that
// the loop text refers to, and hands the parsed loop to the shared timing helper. Afterwards it
// reads total back to see that the loop had an effect, then takes the scope apart.
constexpr int kIterations = 100000;

constexpr const char16_t* kDeclaration = u"struct Point { long x; long y; }";

// Each step reads what the step before stored, so the member accesses cannot be reordered. From x
// = y = 0, i = 1 gives x = 1, y = 1; i = 2 gives x = 3, y = 2; i = 3 gives x = 6, y = 4.
constexpr const char16_t* kScript =
    u"for (int i = 0; i < n; i++) { p.x = p.x + i; p.y = p.x - p.y; }"
    u"total = p.y;";

// Lua's upper bound is inclusive, so n - 1 gives the same n steps, from 0 to 99,999.
constexpr const char* kLua =
    "local p, n = ...\n"
    "for i = 0, n - 1 do p.x = p.x + i; p.y = p.x - p.y end\n"
    "return p.y\n";

void BM_StructureMembers_Ondrel(benchmark::State& state) {
    ODVirtualMachine machine;
    machine.Initialize(0);
    ODContext& c = *machine.GetMainContext();
    SSystem::SParserErrorInterface sink;
    auto pDeclaration = std::make_unique<ODScript>();
    pDeclaration->ParseText(machine.GetParseContext(), kDeclaration, &sink);
    auto pScript = std::make_unique<ODScript>();
    pScript->ParseText(machine.GetParseContext(), kScript, &sink);
    // The structure class and the three variables are defined in this scope, so it must be pushed
    // before the declaration runs and stay until the last lookup.
    c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
    {
        ODCodeStream stream(pDeclaration.get());
        c.ExecuteStatements(stream, nullptr);
    }
    // Looks the structure up by name, so the declaration must have been executed by now.
    c.DefineVariable(u"p", c.NewStructureArray(u"Point", 1));
    c.DefineVariable(u"n", c.NewInteger(kIterations, ODInteger::widthS32));
    c.DefineVariable(u"total", c.NewInteger(0, ODInteger::widthS64));
    // There is no return here: the clean-up below has to run after a failed set-up too.
    if (c.GetException() != nullptr) {
        state.SkipWithError("the set-up failed");
    }
    ScriptBench::TimeStatements(state, c, *pScript);
    ODObject* pTotal = c.LookupName(u"total");
    int64_t nTotal = 0;
    // total was defined as 0, so a zero is taken as a loop that stored nothing.
    if (pTotal == nullptr || !pTotal->GetInteger(nTotal) || nTotal == 0) {
        state.SkipWithError("no total");
    }
    c.ReleaseObject(pTotal);
    // The structure class and the scope hold each other.
    if (ODObject* pPoint = c.LookupName(u"Point")) {
        // The cast is valid only for a class object, and the name could be bound to something
        // else.
        if (pPoint->m_idType == ODObject::typeClass) {
            static_cast<ODClass*>(pPoint)->BreakReferences();
        }
        c.ReleaseObject(pPoint);
    }
    c.PopScope();
    c.ClearException();
    state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_StructureMembers_Lua(benchmark::State& state) {
    lua_State* pLua = luaL_newstate();
    luaL_openlibs(pLua);
    // Both fields start at 0 because the first step already reads them, and arithmetic on nil
    // would raise an error. The table stays on top of the stack for the helper.
    lua_createtable(pLua, 0, 2);
    lua_pushinteger(pLua, 0);
    lua_setfield(pLua, -2, "x");
    lua_pushinteger(pLua, 0);
    lua_setfield(pLua, -2, "y");
    ScriptBench::TimeLuaChunkOverTable(state, pLua, kLua, kIterations);
    state.SetItemsProcessed(state.iterations() * kIterations);
}

}  // namespace

BENCHMARK(BM_StructureMembers_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureMembers_Lua)->Unit(benchmark::kMillisecond);
