// A StringParser token loop beside Lua 5.4's string.gmatch, in the same
// run: a script function walks a 4 KiB text of words and spaces token by
// token and counts them; Lua counts the same words with gmatch("%S+") in a
// function of its own. Both scripts are loaded once (parsing is not timed);
// every iteration calls the function once from the host, and both counts are
// checked before the timed loops.
//
// The same file times the class's getToken native called from the host
// (one call per word, as the String members' benchmark calls them) and the
// parser behind the class (one ReadToken per word), both beside gmatch's
// iterator called from a C loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <lua.hpp>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/script/od_string.h"
#include "common/script/library/od_string_parser_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"

namespace {

using namespace Ondrel;

// Words of 3 to 9 letters separated by one space, 4 KiB in all.
std::string Words() {
    static const char* const kWords[] = {"alpha", "be",      "gamma", "delta", "epsilon",
                                         "zeta",  "eta",     "theta", "iota",  "kappa",
                                         "lamda", "omicron", "sigma", "tau",   "upsilon"};
    std::string text;
    for (size_t i = 0; text.size() < 4096 - 10; ++i) {
        text += kWords[i % (sizeof(kWords) / sizeof(kWords[0]))];
        text += ' ';
    }
    return text;
}

int CountWords(const std::string& text) {
    int n = 0;
    bool bInWord = false;
    for (char c : text) {
        if (c != ' ' && !bInWord) {
            ++n;
        }
        bInWord = c != ' ';
    }
    return n;
}

std::string Utf8(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// A machine with the string-parsing group that has run the script; "run"
// is its function.
class Host {
public:
    Host() {
        odRegisterStringParsingClasses();
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(0x02);
        m_pContext = m_pMachine->GetMainContext();
        const std::string script = "String text = \"" + Words() +
                                   "\";\n"
                                   "function run() {\n"
                                   "  StringParser p = new StringParser(text);\n"
                                   "  int n = 0;\n"
                                   "  while (p.passSpace()) { p.getToken(); n += 1; }\n"
                                   "  return n;\n"
                                   "}\n";
        SSystem::SString strScript(script.c_str());
        if (m_pMachine->RunScript(m_pContext, strScript.GetText(), u"tokens") == nullptr ||
            m_pContext->GetException() != nullptr) {
            m_pContext->ClearException();
            return;
        }
        m_pRun = m_pMachine->GetMember(m_pContext, u"run");
    }
    ~Host() {
        m_pContext->ReleaseObject(m_pRun);
        delete m_pMachine;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // run()'s result as text, or "" on an error.
    std::string Run() {
        if (m_pRun == nullptr) {
            return "";
        }
        ODObject* pValue = m_pContext->CallFunctionReported(m_pRun, nullptr, nullptr, 0, nullptr);
        SSystem::SString str;
        if (pValue != nullptr) {
            pValue->ToString(str);
        }
        m_pContext->ReleaseObject(pValue);
        if (m_pContext->GetException() != nullptr) {
            m_pContext->ClearException();
            return "";
        }
        return Utf8(str);
    }
    void RunUnchecked() {
        ODObject* pValue = m_pContext->CallFunctionReported(m_pRun, nullptr, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(pValue);
        m_pContext->ReleaseObject(pValue);
    }

private:
    ODVirtualMachine* m_pMachine = nullptr;
    ODContext* m_pContext = nullptr;
    ODObject* m_pRun = nullptr;
};

// A Lua state whose stack index 1 holds the counting function.
lua_State* NewLuaCounter() {
    lua_State* pLua = luaL_newstate();
    luaL_openlibs(pLua);
    const std::string chunk = "local text = \"" + Words() +
                              "\"\n"
                              "return function()\n"
                              "  local n = 0\n"
                              "  for w in string.gmatch(text, \"%S+\") do n = n + 1 end\n"
                              "  return n\n"
                              "end\n";
    if (luaL_loadstring(pLua, chunk.c_str()) != LUA_OK || lua_pcall(pLua, 0, 1, 0) != LUA_OK) {
        lua_close(pLua);
        return nullptr;
    }
    return pLua;
}

void BM_StringParserTokens_Ondrel(benchmark::State& state) {
    Host host;
    const std::string expected = std::to_string(CountWords(Words()));
    if (host.Run() != expected) {
        state.SkipWithError("wrong token count");
        return;
    }
    for (auto _ : state) {
        host.RunUnchecked();
    }
    state.SetItemsProcessed(state.iterations() * CountWords(Words()));
}

void BM_StringParserTokens_Lua(benchmark::State& state) {
    lua_State* pLua = NewLuaCounter();
    if (pLua == nullptr) {
        state.SkipWithError("lua chunk failed");
        return;
    }
    lua_pushvalue(pLua, 1);
    lua_call(pLua, 0, 1);
    const bool bRight = lua_tointeger(pLua, -1) == CountWords(Words());
    lua_pop(pLua, 1);
    if (!bRight) {
        state.SkipWithError("wrong token count");
        lua_close(pLua);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(pLua, 1);
        lua_call(pLua, 0, 1);
        benchmark::DoNotOptimize(lua_tointeger(pLua, -1));
        lua_pop(pLua, 1);
    }
    state.SetItemsProcessed(state.iterations() * CountWords(Words()));
    lua_close(pLua);
}

// The cursor itself from the host: one GetToken per word.
void BM_StringParserTokens_Host(benchmark::State& state) {
    const SSystem::SString strText(Words().c_str());
    const int nExpected = CountWords(Words());
    for (auto _ : state) {
        SSystem::SStringParser parser(strText);
        SSystem::SString strToken;
        int n = 0;
        while (parser.ReadToken(strToken) != SSystem::SStringParser::tokenInvalid) {
            ++n;
        }
        if (n != nExpected) {
            state.SkipWithError("wrong token count");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * nExpected);
}

// The class's getToken native called from the host through its function
// object, once per word and once more for the empty end, on one parser
// made per pass.
void BM_StringParserTokens_Calls(benchmark::State& state) {
    odRegisterStringParsingClasses();
    auto* pMachine = new ODVirtualMachine;
    pMachine->Initialize(0x02);
    ODContext* pContext = pMachine->GetMainContext();
    ODClass* pClass = pMachine->FindClass(u"StringParser");
    ODObject* pGetToken = pClass != nullptr ? pClass->m_methods.Find(u"getToken") : nullptr;
    const SSystem::SString strText(Words().c_str());
    const int nExpected = CountWords(Words());
    if (pGetToken == nullptr) {
        state.SkipWithError("no getToken");
    } else {
        for (auto _ : state) {
            auto* pParser = new ODStringParser(pClass);
            pParser->SetText(pContext, strText);
            int n = 0;
            for (;;) {
                ODObject* pToken =
                    pContext->CallFunction(pGetToken, pParser, nullptr, 0, 0, nullptr);
                auto* pString = static_cast<ODString*>(pToken);
                const bool bEnd = pString == nullptr || pString->GetValue().GetLength() == 0;
                pContext->ReleaseObject(pToken);
                if (bEnd) {
                    break;
                }
                ++n;
            }
            pContext->ReleaseObject(pParser);
            if (n != nExpected) {
                state.SkipWithError("wrong token count");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * nExpected);
    pContext->ReleaseObject(pGetToken);
    delete pMachine;
}

// gmatch from a C loop: the iterator is called until it gives nil.
void BM_StringParserTokens_LuaFromC(benchmark::State& state) {
    lua_State* pLua = luaL_newstate();
    luaL_openlibs(pLua);
    const std::string text = Words();
    const int nExpected = CountWords(text);
    lua_getglobal(pLua, "string");
    lua_getfield(pLua, -1, "gmatch");
    lua_remove(pLua, -2);                             // index 1: gmatch
    lua_pushlstring(pLua, text.data(), text.size());  // index 2: the text
    for (auto _ : state) {
        lua_pushvalue(pLua, 1);
        lua_pushvalue(pLua, 2);
        lua_pushliteral(pLua, "%S+");
        lua_call(pLua, 2, 1);  // index 3: the iterator
        int n = 0;
        for (;;) {
            lua_pushvalue(pLua, 3);
            lua_call(pLua, 0, 1);
            if (lua_isnil(pLua, -1)) {
                lua_pop(pLua, 1);
                break;
            }
            benchmark::DoNotOptimize(lua_tostring(pLua, -1));
            lua_pop(pLua, 1);
            ++n;
        }
        lua_settop(pLua, 2);
        if (n != nExpected) {
            state.SkipWithError("wrong token count");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * nExpected);
    lua_close(pLua);
}

BENCHMARK(BM_StringParserTokens_Ondrel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringParserTokens_Lua)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringParserTokens_Calls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringParserTokens_Host)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringParserTokens_LuaFromC)->Unit(benchmark::kMicrosecond);

}  // namespace
