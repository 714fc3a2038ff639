// The String class's members called from the host beside the Lua 5.4
// string library called through lua_call, in the same run: format of an
// integer, a text and a real; indexOf of a needle near the end of a 1 KiB
// text beside a plain string.find; replace of every "ab" in that text
// beside string.gsub with a plain pattern. Each iteration makes 10^4 calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <string>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;

// Measures three string operations on two engines: the script engine through a Host that holds
// ready-made arguments, and Lua through its C API. RunOndrel builds a Host, checks the text of one
// call against the expected result, then times batches of kCalls through the same member function.
// The Lua benchmarks keep the library function at stack index 1, find and gsub also keep the text
// at index 2, and copies are pushed for each call because a call consumes them. Machines, states
// and searched texts are made before the timed loops.
constexpr int kCalls = 10000;

// 1 KiB of text with "ab" every 16 units and the needle "needle" at the end.
std::string Haystack() {
    std::string text;
    // The bound leaves room for the six units of "needle". 63 chunks give 1008 units, still below
    // 1018, so a 64th is added to make 1024; the resize then cuts that last chunk to "ab-cdefghi".
    // The text therefore holds 64 "ab" and the needle starts at index 1018.
    while (text.size() < 1024 - 6) {
        text += "ab-cdefghijklmno";
    }
    text.resize(1024 - 6);
    return text + "needle";
}

// A machine, the String class's member functions and their arguments.
class Host {
public:
    Host() {
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(0);
        m_pContext = m_pMachine->GetMainContext();
        ODContext& c = *m_pContext;
        ODClass* pString = c.GetBuiltinClass(ODContext::classString);
        // indexOf and replace come from the class's method table and are later called with m_pText
        // as their object. format is fetched as a member of the class and called with a null
        // object, so its format text travels as the first argument.
        m_pIndexOf = pString->m_methods.Find(u"indexOf");
        m_pReplace = pString->m_methods.Find(u"replace");
        m_pFormat = pString->GetMember(&c, u"format");
        const std::string text = Haystack();
        m_pText = c.NewString(SSystem::SString(text.c_str()));
        m_pNeedle = c.NewString(SSystem::SString(u"needle"));
        m_pOld = c.NewString(SSystem::SString(u"ab"));
        m_pNew = c.NewString(SSystem::SString(u"xyz"));
        m_pFormatArgs[0] = c.NewString(SSystem::SString(u"%d-%s-%5.2f"));
        m_pFormatArgs[1] = c.NewInteger(12345, ODInteger::widthS64);
        m_pFormatArgs[2] = c.NewString(SSystem::SString(u"text"));
        m_pFormatArgs[3] = c.NewNumber(3.14159);
    }
    ~Host() {
        ODContext& c = *m_pContext;
        // The objects go back through the context while the machine that supplied it still exists;
        // deleting the machine first would leave m_pContext dangling here.
        for (ODObject* p :
             {m_pIndexOf, m_pReplace, m_pFormat, m_pText, m_pNeedle, m_pOld, m_pNew,
              m_pFormatArgs[0], m_pFormatArgs[1], m_pFormatArgs[2], m_pFormatArgs[3]}) {
            c.ReleaseObject(p);
        }
        delete m_pMachine;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    ODObject* IndexOf() {
        ODObject* args[] = {m_pNeedle};
        return m_pContext->CallFunction(m_pIndexOf, m_pText, args, 1, 0, nullptr);
    }
    ODObject* Replace() {
        ODObject* args[] = {m_pOld, m_pNew};
        return m_pContext->CallFunction(m_pReplace, m_pText, args, 2, 0, nullptr);
    }
    ODObject* Format() {
        return m_pContext->CallFunction(m_pFormat, nullptr, m_pFormatArgs, 4, 0, nullptr);
    }

    // The text of a result, released.
    std::string TextOf(ODObject* pResult) {
        // Takes over the caller's reference: pResult must not be used after this call. A null
        // result, or no converted bytes, gives an empty string, which matches none of the expected
        // texts. The return value is copied into a std::string before str and bytes are destroyed,
        // so p does not outlive them.
        SSystem::SString str;
        if (pResult != nullptr) {
            pResult->ToString(str);
        }
        m_pContext->ReleaseObject(pResult);
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        return p != nullptr ? reinterpret_cast<const char*>(p) : "";
    }

    ODVirtualMachine* m_pMachine = nullptr;
    ODContext* m_pContext = nullptr;
    ODObject* m_pIndexOf = nullptr;
    ODObject* m_pReplace = nullptr;
    ODObject* m_pFormat = nullptr;
    ODObject* m_pText = nullptr;
    ODObject* m_pNeedle = nullptr;
    ODObject* m_pOld = nullptr;
    ODObject* m_pNew = nullptr;
    ODObject* m_pFormatArgs[4] = {};
};

// Call is a template argument, so each operation gets its own instance with the member function
// fixed at compile time. One untimed call is checked first; on a mismatch the function returns
// before the timed loop.
template <ODObject* (Host::*Call)()>
void RunOndrel(benchmark::State& state, const char* pszExpected) {
    Host host;
    if (host.TextOf((host.*Call)()) != pszExpected) {
        state.SkipWithError("wrong result");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            ODObject* pResult = (host.*Call)();
            benchmark::DoNotOptimize(pResult);
            // Each result is released within the timed loop, so its cost is part of the measured
            // call and 10,000 results do not pile up per iteration.
            host.m_pContext->ReleaseObject(pResult);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// A Lua state with the string library; the function string.<name> at
// index 1.
lua_State* LuaWith(const char* pszFunction) {
    lua_State* pLua = luaL_newstate();
    luaL_openlibs(pLua);
    lua_getglobal(pLua, "string");
    lua_getfield(pLua, -1, pszFunction);
    // Removes the "string" table from below the function, which moves the function down from index
    // 2 to index 1. The caller owns the state and must close it.
    lua_remove(pLua, -2);
    return pLua;
}

void BM_StringFormat_Ondrel(benchmark::State& state) {
    // "%5.2f" rounds 3.14159 to 3.14 and pads it to five characters, hence the space after the
    // second dash.
    RunOndrel<&Host::Format>(state, "12345-text- 3.14");
}

void BM_StringFormat_Lua(benchmark::State& state) {
    lua_State* pLua = LuaWith("format");
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            lua_pushvalue(pLua, 1);
            lua_pushliteral(pLua, "%d-%s-%5.2f");
            lua_pushinteger(pLua, 12345);
            lua_pushliteral(pLua, "text");
            lua_pushnumber(pLua, 3.14159);
            lua_call(pLua, 4, 1);
            benchmark::DoNotOptimize(lua_tostring(pLua, -1));
            lua_pop(pLua, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    lua_close(pLua);
}

void BM_StringIndexOf_Ondrel(benchmark::State& state) {
    // The index counts from 0: the needle follows 1018 units of filler.
    RunOndrel<&Host::IndexOf>(state, "1018");
}

void BM_StringIndexOf_Lua(benchmark::State& state) {
    lua_State* pLua = LuaWith("find");
    const std::string text = Haystack();
    lua_pushlstring(pLua, text.data(), text.size());  // index 2
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            lua_pushvalue(pLua, 1);
            lua_pushvalue(pLua, 2);
            lua_pushliteral(pLua, "needle");
            // The start position has to be given, although 1 is the default, because the plain
            // flag is the argument after it.
            lua_pushinteger(pLua, 1);
            lua_pushboolean(pLua, 1);  // plain
            // find returns a start and an end; asking for one result keeps the start, which is
            // 1019 here because Lua counts from 1.
            lua_call(pLua, 4, 1);
            benchmark::DoNotOptimize(lua_tointeger(pLua, -1));
            lua_pop(pLua, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    lua_close(pLua);
}

void BM_StringReplace_Ondrel(benchmark::State& state) {
    std::string expected = Haystack();
    // Builds the expected text independently of the engine. The search resumes three units on,
    // past the inserted "xyz": the first match is at 0, the next at 17 because the chunk before it
    // grew by one. 64 replacements lengthen the text from 1024 to 1088 units.
    for (size_t at = expected.find("ab"); at != std::string::npos;
         at = expected.find("ab", at + 3)) {
        expected.replace(at, 2, "xyz");
    }
    RunOndrel<&Host::Replace>(state, expected.c_str());
}

void BM_StringReplace_Lua(benchmark::State& state) {
    lua_State* pLua = LuaWith("gsub");
    const std::string text = Haystack();
    lua_pushlstring(pLua, text.data(), text.size());  // index 2
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            lua_pushvalue(pLua, 1);
            lua_pushvalue(pLua, 2);
            lua_pushliteral(pLua, "ab");  // no magic characters: a plain pattern
            lua_pushliteral(pLua, "xyz");
            // gsub also returns the number of replacements; one requested result drops it and
            // leaves the text on top.
            lua_call(pLua, 3, 1);
            benchmark::DoNotOptimize(lua_tostring(pLua, -1));
            lua_pop(pLua, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    lua_close(pLua);
}

// The reported time covers one iteration of 10,000 calls, so 1 ms means 100 ns per call.
BENCHMARK(BM_StringFormat_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringFormat_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringIndexOf_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringIndexOf_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringReplace_Ondrel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringReplace_Lua)->Unit(benchmark::kMillisecond);

}  // namespace
