// Prepared expressions evaluated again and again from the host: arithmetic
// on local variables, comparisons, member reads of an object and element
// reads of an array. Each expression is parsed once into a token tree and
// evaluated by the context per iteration; beside it Lua 5.4 calls a
// precompiled function computing the same expression over its upvalues,
// in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

struct Expression {
    const char16_t* pwszScript;  // evaluated by the context
    const char* pszLua;          // a chunk returning the function to call
    int64_t nExpected;           // the result, or -1 for a Boolean true
};

constexpr Expression kArithmetic = {
    u"a + b * c - d % b",
    "local a, b, c, d = 7, 3, 5, 11 return function() return a + b * c - d % b end", 20};
constexpr Expression kComparison = {
    u"a > c && b <= d && a != b",
    "local a, b, c, d = 7, 3, 5, 11 return function() return a > c and b <= d and a ~= b end", -1};
constexpr Expression kMember = {
    u"o.x + o.y * o.z",
    "local o = {x = 2, y = 3, z = 4} return function() return o.x + o.y * o.z end", 14};
constexpr Expression kElement = {
    u"v[0] + v[1] * v[2]", "local v = {2, 3, 4} return function() return v[1] + v[2] * v[3] end",
    14};

// A machine whose main context has one function frame of local variables:
// a, b, c, d (Integers), o (an object with the members x, y, z) and v (an
// array of three Integers).
class Host {
public:
    Host() {
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(0);
        m_pContext = m_pMachine->GetMainContext();
        ODContext& c = *m_pContext;
        c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
        static constexpr struct {
            const char16_t* pwszName;
            int64_t nValue;
        } kLocals[] = {{u"a", 7}, {u"b", 3}, {u"c", 5}, {u"d", 11}};
        for (const auto& local : kLocals) {
            c.DefineVariable(local.pwszName, c.NewInteger(local.nValue, ODInteger::widthS64));
        }
        auto* pObject = new ODGenericObject(c.GetBuiltinClass(ODContext::classObject));
        static constexpr struct {
            const char16_t* pwszName;
            int64_t nValue;
        } kMembers[] = {{u"x", 2}, {u"y", 3}, {u"z", 4}};
        for (const auto& member : kMembers) {
            c.ReleaseObject(pObject->DefineMember(
                &c, member.pwszName, c.NewInteger(member.nValue, ODInteger::widthS64)));
        }
        c.DefineVariable(u"o", pObject);
        ODArray* pArray = c.NewArray(kODArrayDefaultMaxLength, nullptr);
        for (int64_t n = 0; n < 3; ++n) {
            ODObject* pElement = c.NewInteger(n + 2, ODInteger::widthS64);
            c.ReleaseObject(pArray->SetElementAt(&c, n, pElement));
        }
        c.DefineVariable(u"v", pArray);
    }
    ~Host() {
        m_pContext->PopScope();
        delete m_pMachine;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    ODContext* GetContext() const { return m_pContext; }
    ODContext* GetParseContext() const { return m_pMachine->GetParseContext(); }

private:
    ODVirtualMachine* m_pMachine = nullptr;
    ODContext* m_pContext = nullptr;
};

bool Matches(ODObject* pValue, int64_t nExpected) {
    if (pValue == nullptr) {
        return false;
    }
    if (nExpected < 0) {
        return pValue->IsTrue();
    }
    int64_t n = 0;
    return pValue->GetInteger(n) && n == nExpected;
}

void RunScript(benchmark::State& state, const Expression& expression) {
    Host host;
    ODContext* pContext = host.GetContext();
    ODScript script;
    SSystem::SParserErrorInterface sink;
    if (script.ParseText(host.GetParseContext(), expression.pwszScript, &sink) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    {
        ODCodeStream stream(&script);
        ODObject* pValue = pContext->Evaluate(stream, 0);
        const bool bRight = Matches(pValue, expression.nExpected);
        pContext->ReleaseObject(pValue);
        if (!bRight || pContext->GetException() != nullptr) {
            state.SkipWithError("wrong result");
            return;
        }
    }
    for (auto _ : state) {
        ODCodeStream stream(&script);
        ODObject* pValue = pContext->Evaluate(stream, 0);
        benchmark::DoNotOptimize(pValue);
        pContext->ReleaseObject(pValue);
    }
    state.SetItemsProcessed(state.iterations());
}

void RunLua(benchmark::State& state, const Expression& expression) {
    lua_State* pLua = luaL_newstate();
    if (luaL_loadstring(pLua, expression.pszLua) != LUA_OK || lua_pcall(pLua, 0, 1, 0) != LUA_OK) {
        state.SkipWithError(lua_tostring(pLua, -1));
        lua_close(pLua);
        return;
    }
    // The function stays at index 1; each call pushes a copy.
    lua_pushvalue(pLua, 1);
    lua_call(pLua, 0, 1);
    const bool bRight = expression.nExpected < 0 ? lua_toboolean(pLua, -1) != 0
                                                 : lua_tointeger(pLua, -1) == expression.nExpected;
    lua_pop(pLua, 1);
    if (!bRight) {
        state.SkipWithError("wrong result");
        lua_close(pLua);
        return;
    }
    ScriptBench::TimeLuaCalls(state, pLua);
    state.SetItemsProcessed(state.iterations());
    lua_close(pLua);
}

void BM_Expression_Arithmetic_Ondrel(benchmark::State& state) {
    RunScript(state, kArithmetic);
}
void BM_Expression_Arithmetic_Lua(benchmark::State& state) {
    RunLua(state, kArithmetic);
}
void BM_Expression_Comparison_Ondrel(benchmark::State& state) {
    RunScript(state, kComparison);
}
void BM_Expression_Comparison_Lua(benchmark::State& state) {
    RunLua(state, kComparison);
}
void BM_Expression_Member_Ondrel(benchmark::State& state) {
    RunScript(state, kMember);
}
void BM_Expression_Member_Lua(benchmark::State& state) {
    RunLua(state, kMember);
}
void BM_Expression_Element_Ondrel(benchmark::State& state) {
    RunScript(state, kElement);
}
void BM_Expression_Element_Lua(benchmark::State& state) {
    RunLua(state, kElement);
}

BENCHMARK(BM_Expression_Arithmetic_Ondrel);
BENCHMARK(BM_Expression_Arithmetic_Lua);
BENCHMARK(BM_Expression_Comparison_Ondrel);
BENCHMARK(BM_Expression_Comparison_Lua);
BENCHMARK(BM_Expression_Member_Ondrel);
BENCHMARK(BM_Expression_Member_Lua);
BENCHMARK(BM_Expression_Element_Ondrel);
BENCHMARK(BM_Expression_Element_Lua);

}  // namespace
