// The interpreter beside Lua 5.4 on the same small programs, in one run: an
// integer loop with arithmetic, an array sum with loads and stores,
// recursive fib(30) and a packed-lane kernel. Each program returns its
// result so both sides are checked to compute the same thing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <lua.hpp>
#include <vector>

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
// The packed-lane kernel: pixels of four signed 16-bit lanes, each lane
// scaled by an 8.8 fixed-point factor with saturation, offset with
// saturation and halved with an arithmetic shift.
constexpr int64_t kPixelCount = 65536;
constexpr int64_t kLaneFactor = 0x0180;  // 1.5
constexpr int64_t kLaneBias = 1000;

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
function packedlanes(src, dst, n, f, b)
  local s = 0
  for i = 1, n do
    local p = src[i]
    local r = 0
    for sh = 0, 48, 16 do
      local x = (p >> sh) & 0xFFFF
      if x >= 0x8000 then x = x - 0x10000 end
      x = x * f // 256
      if x > 32767 then x = 32767 elseif x < -32768 then x = -32768 end
      x = x + b
      if x > 32767 then x = 32767 elseif x < -32768 then x = -32768 end
      r = r | (((x // 2) & 0xFFFF) << sh)
    end
    dst[i] = r
    s = s + r
  end
  return s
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

// The packed-lane kernel over n pixels: source at r12, destination at r13,
// the sum of the result pixels in r0. r1 i, r2 n, r3 s, r20 the factor and
// r21 the offset in every lane. The 32-bit products of the lanes come from
// their low and high halves (pmul.lw, pmul.hsw) interleaved (punpack.lwd),
// lanes 2 and 3 first brought down by a word shuffle.
std::vector<uint8_t> PackedLanesProgram(int64_t n) {
    constexpr uint64_t kBroadcast = 0x0001000100010001ull;
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(3, 0);
    a.MoveImm(20, uint64_t(kLaneFactor) * kBroadcast);
    a.MoveImm(21, uint64_t(uint16_t(kLaneBias)) * kBroadcast);
    a.Bind(loop);
    a.LoadIndexed(MEMORY_64, 12, 1, 3, 4);
    a.Move(5, 4).Extension(0xE2, 0x80, 5, 20);  // low halves of x * f
    a.Extension(0xE2, 0x81, 4, 20);             // high halves
    a.ExtensionImm(0xE3, 0x20, 6, 5, 0xEE);     // lanes 2, 3 of the low halves
    a.ExtensionImm(0xE3, 0x20, 7, 4, 0xEE);     // and of the high halves
    a.Extension(0xE2, 0x91, 5, 4);              // products of lanes 0, 1
    a.Extension(0xE2, 0x91, 6, 7);              // products of lanes 2, 3
    a.ExtensionImm(0xE3, 0x09, 5, 5, 8);        // products / 256
    a.ExtensionImm(0xE3, 0x09, 6, 6, 8);
    a.Extension(0xE2, 0xA2, 5, 6);        // back to 16 bits, clamped
    a.Extension(0xE2, 0x04, 5, 21);       // + b, clamped
    a.ExtensionImm(0xE3, 0x08, 5, 5, 1);  // / 2
    a.StoreIndexed(MEMORY_64, 13, 1, 3, 5).Binary(0xA0, 3, 5);
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Move(0, 3).Halt();
    return a.Code();
}

// The kernel's source pixels: every lane value, saturating ones included.
std::vector<uint64_t> PackedLanesInput() {
    std::vector<uint64_t> pixels(static_cast<size_t>(kPixelCount));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t& p : pixels) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        p = x;
    }
    return pixels;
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

// The VM's data object holds the source pixels, then the destination.
struct VmPackedLanes {
    VmRunner v{0x10000, uint32_t(2 * 8 * kPixelCount)};
    VmPackedLanes() {
        const std::vector<uint64_t> input = PackedLanesInput();
        std::memcpy(v.DataHost(), input.data(), 8 * input.size());
        v.Load(PackedLanesProgram(kPixelCount));
        v.Reg(12) = v.DataPointer();
        v.Reg(13) = v.DataPointer() + 8 * kPixelCount;
    }
    const uint8_t* Output() const { return v.DataHost() + 8 * kPixelCount; }
};

// Lua's tables "src" and "dst" of kPixelCount integers, one pixel each.
void SetLuaPixels(lua_State* L) {
    const std::vector<uint64_t> input = PackedLanesInput();
    lua_createtable(L, int(kPixelCount), 0);
    for (int64_t i = 0; i < kPixelCount; ++i) {
        lua_pushinteger(L, lua_Integer(input[size_t(i)]));
        lua_rawseti(L, -2, i + 1);
    }
    lua_setglobal(L, "src");
    lua_createtable(L, int(kPixelCount), 0);
    for (int64_t i = 0; i < kPixelCount; ++i) {
        lua_pushinteger(L, 0);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setglobal(L, "dst");
}

int64_t CallLuaPackedLanes(lua_State* L) {
    lua_getglobal(L, "packedlanes");
    lua_getglobal(L, "src");
    lua_getglobal(L, "dst");
    lua_pushinteger(L, kPixelCount);
    lua_pushinteger(L, kLaneFactor);
    lua_pushinteger(L, kLaneBias);
    lua_call(L, 5, 1);
    int64_t nResult = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return nResult;
}

// Runs the kernel once on each side, outside any timing: true when both
// give the same sum and the same destination pixels.
bool PackedLanesAgree() {
    static const bool s_bAgree = [] {
        VmPackedLanes vm;
        const uint64_t nVm = RunVm(vm.v);
        lua_State* L = NewLua();
        SetLuaPixels(L);
        const uint64_t nLua = uint64_t(CallLuaPackedLanes(L));
        bool bSame = nVm == nLua;
        lua_getglobal(L, "dst");
        for (int64_t i = 0; bSame && i < kPixelCount; ++i) {
            lua_rawgeti(L, -1, i + 1);
            uint64_t nPixel;
            std::memcpy(&nPixel, vm.Output() + 8 * i, 8);
            bSame = nPixel == uint64_t(lua_tointeger(L, -1));
            lua_pop(L, 1);
        }
        lua_close(L);
        return bSame;
    }();
    return s_bAgree;
}

void BM_VmPackedLanes(benchmark::State& state) {
    if (!PackedLanesAgree()) {
        state.SkipWithError("the VM and Lua kernels give different pixels");
        return;
    }
    VmPackedLanes vm;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunVm(vm.v));
    }
    state.counters["result"] = double(RunVm(vm.v));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixelCount);
}

void BM_LuaPackedLanes(benchmark::State& state) {
    if (!PackedLanesAgree()) {
        state.SkipWithError("the VM and Lua kernels give different pixels");
        return;
    }
    lua_State* L = NewLua();
    SetLuaPixels(L);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallLuaPackedLanes(L));
    }
    state.counters["result"] = double(CallLuaPackedLanes(L));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixelCount);
    lua_close(L);
}

BENCHMARK(BM_VmIntLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaIntLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmArraySum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaArraySum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VmFib30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaFib30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmPackedLanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaPackedLanes)->Unit(benchmark::kMicrosecond);

}  // namespace
