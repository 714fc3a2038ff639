// The interpreter beside Lua 5.4 on the same small programs, in one run: an
// integer loop with arithmetic, an array sum with loads and stores, and
// recursive fib(30). Each program returns its result so both sides are
// checked to compute the same thing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <lua.hpp>

#include "common/vm/vcs_context.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;
using VmTest::VmAssembler;
using VmTest::VmRunner;

constexpr int64_t kLoopCount = 1000000;
constexpr int64_t kArrayCount = 100000;
constexpr int64_t kFib = 30;

const char* const kLuaPrograms = R"(
function intloop(n)
  local s = 0
  for i = 0, n - 1 do
    s = s + ((i * 3) ~ (i >> 1))
  end
  return s
end
function arraysum(a, n)
  local s = 0
  for i = 1, n do
    local x = a[i] + i
    a[i] = x
    s = s + x
  end
  return s
end
function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
)";

// s = sum of (i * 3) ^ (i >> 1) for i in [0, n): r1 i, r2 n, r3 s.
std::vector<uint8_t> IntLoopProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(3, 0);
    a.Bind(loop);
    a.MulImm(4, 1, 3).Shift(0x94, 5, 1, 1).Binary(0xA7, 4, 5).Binary(0xA0, 3, 4);
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Move(0, 3).Halt();
    return a.Code();
}

// For i = 1 .. n: a[i] += i, s += a[i], with the 1-based i of the Lua
// program (the element of i at byte 8 (i - 1)). r12 the array's VM address,
// r1 i, r2 n, r3 s.
std::vector<uint8_t> ArraySumProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 1).MoveImm(2, uint64_t(n)).MoveImm(3, 0);
    a.Bind(loop);
    a.LoadIndexed(MEMORY_64, 12, 1, 3, 4, -8).Move(6, 1).Binary(0xA0, 4, 1);
    a.Binary(0xC2, 6, 2).StoreIndexed(MEMORY_64, 12, 1, 3, 4, -8).Binary(0xA0, 3, 4);
    a.AddImm(1, 1, 1).JumpIfSet(6, loop);  // r6: i < n, so i + 1 <= n
    a.Move(0, 3).Halt();
    return a.Code();
}

// fib(n): argument r1, result r0, the constant 2 in r3.
std::vector<uint8_t> FibProgram(int64_t n) {
    VmAssembler a;
    auto fib = a.NewLabel();
    auto small = a.NewLabel();
    a.MoveImm(1, uint64_t(n)).MoveImm(3, 2).Call(fib).Halt();
    a.Bind(fib);
    a.Move(4, 1).Binary(0xC2, 4, 3).JumpIfSet(4, small);
    a.Push(1).AddImm(1, 1, -1).Call(fib).Pop(1);
    a.Push(0).AddImm(1, 1, -2).Call(fib).Pop(2).Binary(0xA0, 0, 2);
    a.AddImm(1, 1, 2).Ret();
    a.Bind(small);
    a.Move(0, 1).Ret();
    return a.Code();
}

uint64_t RunVm(VmRunner& v) {
    v.Context().flags = 0;
    if (v.Run() != FLAG_INTERRUPT_REQUEST) {
        return ~uint64_t(0);
    }
    return v.Reg(0);
}

lua_State* NewLua() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, kLuaPrograms);
    return L;
}

int64_t CallLua(lua_State* L, const char* pszName, int64_t n, bool bArray = false) {
    lua_getglobal(L, pszName);
    int nArgs = 1;
    if (bArray) {
        lua_getglobal(L, "data");
        nArgs = 2;
    }
    lua_pushinteger(L, n);
    lua_call(L, nArgs, 1);
    int64_t nResult = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return nResult;
}

void BM_VmIntLoop(benchmark::State& state) {
    VmRunner v;
    v.Load(IntLoopProgram(kLoopCount));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunVm(v));
    }
    state.counters["result"] = double(RunVm(v));
}

void BM_LuaIntLoop(benchmark::State& state) {
    lua_State* L = NewLua();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallLua(L, "intloop", kLoopCount));
    }
    state.counters["result"] = double(CallLua(L, "intloop", kLoopCount));
    lua_close(L);
}

// Both arrays start as 0..n-1 and are reset before each pass, so each pass
// computes the same sum.
void BM_VmArraySum(benchmark::State& state) {
    VmRunner v(0x10000, uint32_t(kArrayCount * 8));
    v.Load(ArraySumProgram(kArrayCount));
    auto fill = [&] {
        for (int64_t i = 0; i < kArrayCount; ++i) {
            std::memcpy(v.DataHost() + 8 * i, &i, 8);
        }
    };
    for (auto _ : state) {
        state.PauseTiming();
        fill();
        v.Reg(12) = v.DataPointer();
        state.ResumeTiming();
        benchmark::DoNotOptimize(RunVm(v));
    }
    fill();
    v.Reg(12) = v.DataPointer();
    state.counters["result"] = double(RunVm(v));
}

void BM_LuaArraySum(benchmark::State& state) {
    lua_State* L = NewLua();
    auto fill = [&] {
        lua_createtable(L, int(kArrayCount), 0);
        for (int64_t i = 0; i < kArrayCount; ++i) {
            lua_pushinteger(L, i);
            lua_rawseti(L, -2, i + 1);
        }
        lua_setglobal(L, "data");
    };
    for (auto _ : state) {
        state.PauseTiming();
        fill();
        state.ResumeTiming();
        benchmark::DoNotOptimize(CallLua(L, "arraysum", kArrayCount, true));
    }
    fill();
    state.counters["result"] = double(CallLua(L, "arraysum", kArrayCount, true));
    lua_close(L);
}

void BM_VmFib30(benchmark::State& state) {
    VmRunner v;
    v.Load(FibProgram(kFib));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunVm(v));
    }
    state.counters["result"] = double(RunVm(v));
}

void BM_LuaFib30(benchmark::State& state) {
    lua_State* L = NewLua();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallLua(L, "fib", kFib));
    }
    state.counters["result"] = double(CallLua(L, "fib", kFib));
    lua_close(L);
}

BENCHMARK(BM_VmIntLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaIntLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmArraySum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaArraySum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VmFib30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaFib30)->Unit(benchmark::kMillisecond);

}  // namespace
