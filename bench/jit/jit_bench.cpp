// The native code compiler on six programs, each run compiled by the SSE2
// generator (the default) and by the generic one, interpreted, and as the
// same algorithm in LuaJIT, in one run: an integer loop summing to 10^8,
// recursive fib(30), a sum-and-update pass over a buffer of 10^6 elements, a
// sieve of Eratosthenes over 10^6 bytes, writing 10^6 letters into a byte
// buffer with a running hash, and a Mandelbrot set count over a 400 x 400
// grid (at most 50 iterations per point, in doubles). Every program returns
// its result so the sides are checked to compute the same thing. The sieve
// and the letters use byte buffers on both sides (LuaJIT's through its FFI),
// allocated before the clock starts on both sides.
//
// Both sides are warmed up alike: every timed run follows one untimed run of
// the same program on fresh data. LuaJIT runs as the `luajit` program (its C
// symbols clash with Lua 5.4's): each iteration starts it with the script on
// its standard input, it runs the kernel once to warm up and then once timed
// with os.clock, and prints the time and the result; the benchmark takes that
// time as the iteration's (manual time). The VM side runs its program once
// untimed, then resets and runs it timed.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/jit/jit_differential.h"
#include "common/vm/vcs_context.h"
#include "platform/io/child_process.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;
using VmTest::VmAssembler;
using VmTest::VmRunner;

constexpr int64_t kLoopCount = 100000000;
constexpr int64_t kFib = 30;
constexpr int64_t kBufferCount = 1000000;
constexpr int64_t kSieveCount = 1000000;
constexpr int64_t kStringCount = 1000000;
constexpr int64_t kMandelbrotSize = 400;

const char* const kLuaPrograms = R"(
local function intsum(n)
  local s = 0
  for i = 0, n - 1 do s = s + i end
  return s
end
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local function buffer(n)
  local a = {}
  for i = 1, n do a[i] = i - 1 end
  local t0 = os.clock()
  local s = 0
  for i = 1, n do
    local x = a[i] + (i - 1)
    a[i] = x
    s = s + x
  end
  return s, os.clock() - t0
end
local ffi = require("ffi")
-- The sieve and the letters work on byte buffers, as the VM's programs do:
-- allocated (zeroed) before the clock starts, as the VM's data object is.
local function sieve(n)
  local f = ffi.new("uint8_t[?]", n + 1)
  local t0 = os.clock()
  for i = 0, n do f[i] = 1 end
  local i = 2
  while i * i <= n do
    if f[i] == 1 then
      local j = i * i
      while j <= n do f[j] = 0; j = j + i end
    end
    i = i + 1
  end
  local c = 0
  for k = 2, n do c = c + f[k] end
  return c, os.clock() - t0
end
local function strings(n)
  local b = ffi.new("uint8_t[?]", n)
  local t0 = os.clock()
  local h = 0
  for i = 0, n - 1 do
    local c = 97 + i % 26
    b[i] = c
    h = (h * 31 + c) % 4294967296
  end
  return h + n, os.clock() - t0
end
local function mandelbrot(n)
  local c = 0
  for py = 0, n - 1 do
    local ci = py * (2.0 / n) - 1.0
    for px = 0, n - 1 do
      local cr = px * (3.0 / n) - 2.0
      local zr, zi = 0.0, 0.0
      local inside = 1
      for it = 1, 50 do
        local zr2, zi2 = zr * zr, zi * zi
        if zr2 + zi2 > 4.0 then inside = 0; break end
        zi = zi * zr
        zi = zi + zi + ci
        zr = zr2 - zi2 + cr
      end
      c = c + inside
    end
  end
  return c
end
local kernels = {intsum = intsum, fib = fib, buffer = buffer, sieve = sieve, strings = strings,
                 mandelbrot = mandelbrot}
local f = kernels[arg[1]]
local n = tonumber(arg[2])
f(n)
local t0 = os.clock()
local r, inner = f(n)
local t = os.clock() - t0
if inner then t = inner end
io.write(string.format("%.9f %.0f\n", t, r))
)";

// s = sum of i for i in [0, n): r1 i, r2 n, r3 s.
std::vector<uint8_t> IntSumProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(3, 0);
    a.Bind(loop);
    a.Binary(0xA0, 3, 1).AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Move(0, 3).Halt();
    return a.Code();
}

// fib(n): argument r1, result r0, the constant 2 in r3. Returns the end of
// main (its FD) and the start of fib.
std::vector<uint8_t> FibProgram(int64_t n, uint32_t& nMainEnd, uint32_t& nFib) {
    VmAssembler a;
    auto fib = a.NewLabel();
    auto small = a.NewLabel();
    a.MoveImm(1, uint64_t(n)).MoveImm(3, 2).Call(fib);
    nMainEnd = a.Position();
    a.Halt();
    a.Bind(fib);
    nFib = a.Position();
    a.Move(4, 1).Binary(0xC2, 4, 3).JumpIfSet(4, small);
    a.Push(1).AddImm(1, 1, -1).Call(fib).Pop(1);
    a.Push(0).AddImm(1, 1, -2).Call(fib).Pop(2).Binary(0xA0, 0, 2);
    a.AddImm(1, 1, 2).Ret();
    a.Bind(small);
    a.Move(0, 1).Ret();
    return a.Code();
}

// For i in [0, n): a[i] += i, s += a[i]. r12 the buffer, r1 i, r2 n, r3 s.
std::vector<uint8_t> BufferProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(3, 0);
    a.Bind(loop);
    a.LoadIndexed(MEMORY_64, 12, 1, 3, 4).Binary(0xA0, 4, 1);
    a.StoreIndexed(MEMORY_64, 12, 1, 3, 4).Binary(0xA0, 3, 4);
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Move(0, 3).Halt();
    return a.Code();
}

// Sieve over the bytes [0, n] at r12: the number of primes up to n.
std::vector<uint8_t> SieveProgram(int64_t n) {
    VmAssembler a;
    auto fill = a.NewLabel(), outer = a.NewLabel(), inner = a.NewLabel();
    auto next = a.NewLabel(), count = a.NewLabel(), done = a.NewLabel();
    a.MoveImm(2, uint64_t(n)).MoveImm(1, 0).MoveImm(7, 1);
    a.Bind(fill);  // f[i] = 1 for i in [0, n]
    a.StoreIndexed(MEMORY_UINT8, 12, 1, 0, 7).AddImm(1, 1, 1).Move(6, 2);
    a.Binary(0xC4, 6, 1).Binary(0xC1, 6, 240).JumpIfClear(6, fill);  // while !(i > n)
    a.MoveImm(1, 2);
    a.Bind(outer);  // while i * i <= n
    a.Move(5, 1).Binary(0xA2, 5, 1).Move(6, 5).Binary(0xC3, 6, 2).JumpIfClear(6, count);
    a.LoadIndexed(MEMORY_UINT8, 12, 1, 0, 4).JumpIfClear(4, next);
    a.Bind(inner);  // j = i * i (r5); while j <= n: f[j] = 0; j += i
    a.Move(6, 5).Binary(0xC3, 6, 2).JumpIfClear(6, next);
    a.StoreIndexed(MEMORY_UINT8, 12, 5, 0, 240).Binary(0xA0, 5, 1).Jump(inner);
    a.Bind(next);
    a.AddImm(1, 1, 1).Jump(outer);
    a.Bind(count);  // c = sum of f[k] for k in [2, n]
    a.MoveImm(1, 2).MoveImm(3, 0);
    auto sum = a.NewLabel();
    a.Bind(sum);
    a.Move(6, 1).Binary(0xC3, 6, 2).JumpIfClear(6, done);
    a.LoadIndexed(MEMORY_UINT8, 12, 1, 0, 4).Binary(0xA0, 3, 4).AddImm(1, 1, 1).Jump(sum);
    a.Bind(done);
    a.Move(0, 3).Halt();
    return a.Code();
}

// Letters 'a' + i % 26 into the bytes at r12 and h = (h * 31 + c) mod 2^32;
// the result is h plus the length.
std::vector<uint8_t> StringProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(3, 0).MoveImm(7, 26);
    a.Bind(loop);
    a.Move(4, 1).Binary(0xA4, 4, 7).AddImm(4, 4, 97);            // c
    a.StoreIndexed(MEMORY_UINT8, 12, 1, 0, 4);                   // buf[i] = c
    a.MulImm(3, 3, 31).Binary(0xA0, 3, 4).Binary(0xA5, 3, 243);  // h
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Binary(0xA0, 3, 2).Move(0, 3).Halt();
    return a.Code();
}

uint64_t AsBits(double d) {
    return std::bit_cast<uint64_t>(d);
}

// The points of an n x n grid over [-2, 1] x [-1, 1] that stay within
// radius 2 for 50 iterations. r1 py, r2 px, r3 count, r4 n, r5 iteration,
// r6 flags, r10 cr, r11 ci, r12 zr, r13 zi, r14-r16 squares and their sum,
// r20-r25 constants.
std::vector<uint8_t> MandelbrotProgram(int64_t n) {
    VmAssembler a;
    auto outer = a.NewLabel(), inner = a.NewLabel(), iterate = a.NewLabel();
    auto escape = a.NewLabel();
    a.MoveImm(20, AsBits(3.0 / double(n))).MoveImm(21, AsBits(2.0));
    a.MoveImm(22, AsBits(2.0 / double(n))).MoveImm(23, AsBits(1.0)).MoveImm(24, AsBits(4.0));
    a.MoveImm(25, 50).MoveImm(4, uint64_t(n)).MoveImm(3, 0).MoveImm(1, 0);
    a.Bind(outer);
    a.Binary(0x93, 11, 1).Binary(0xB2, 11, 22).Binary(0xB1, 11, 23);  // ci
    a.MoveImm(2, 0);
    a.Bind(inner);
    a.Binary(0x93, 10, 2).Binary(0xB2, 10, 20).Binary(0xB1, 10, 21);  // cr
    a.MoveImm(12, 0).MoveImm(13, 0).MoveImm(5, 0);
    a.Bind(iterate);
    a.Move(14, 12).Binary(0xB2, 14, 12).Move(15, 13).Binary(0xB2, 15, 13);
    a.Move(16, 14).Binary(0xB0, 16, 15).Binary(0xCC, 16, 24).JumpIfSet(16, escape);
    a.Binary(0xB2, 13, 12).Binary(0xB0, 13, 13).Binary(0xB0, 13, 11);  // zi
    a.Move(12, 14).Binary(0xB1, 12, 15).Binary(0xB0, 12, 10);          // zr
    a.AddImm(5, 5, 1).Move(6, 5).Binary(0xC2, 6, 25).JumpIfSet(6, iterate);
    a.AddImm(3, 3, 1);
    a.Bind(escape);
    a.AddImm(2, 2, 1).Move(6, 2).Binary(0xC2, 6, 4).JumpIfSet(6, inner);
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 4).JumpIfSet(6, outer);
    a.Move(0, 3).Halt();
    return a.Code();
}

// --- A packed-lane kernel: eight 16-bit samples per step ---
// a[j] = saturate16(((a[j] * gain) >> 16) + b[j]) over 2^18 blocks of
// eight samples, with a wrapping lane sum of the results; the result is the
// lane sums folded onto four lanes, read as one 64-bit number. Compiled
// (SSE2 and generic), interpreted and in LuaJIT (one sample at a time).
constexpr int64_t kPackedBlocks = int64_t(1) << 18;
constexpr int32_t kPackedGain = 0x6000;

const char* const kLuaPacked = R"(
local function packed(n)
  local a, b = {}, {}
  for j = 0, 8 * n - 1 do
    a[j] = (j * 7919) % 65536 - 32768
    b[j] = (j * 104729) % 65536 - 32768
  end
  local acc = {0, 0, 0, 0, 0, 0, 0, 0}
  local floor = math.floor
  local t0 = os.clock()
  for k = 0, n - 1 do
    local base = 8 * k
    for i = 0, 7 do
      local j = base + i
      local s = floor(a[j] * 24576 / 65536) + b[j]
      if s > 32767 then s = 32767 elseif s < -32768 then s = -32768 end
      a[j] = s
      acc[i + 1] = (acc[i + 1] + s) % 65536
    end
  end
  local t = os.clock() - t0
  local r = 0
  for i = 4, 1, -1 do r = r * 65536 + (acc[i] + acc[i + 4]) % 65536 end
  return r, t
end
local n = tonumber(arg[1])
packed(n)
local r, t = packed(n)
io.write(string.format("%.9f %.0f\n", t, r))
)";

// r12 a, r13 b, r1 k, r2 n, r24/r25 the gain in every lane, r30/r31 the
// lane sums.
std::vector<uint8_t> PackedProgram(int64_t n) {
    VmAssembler a;
    auto loop = a.NewLabel();
    const uint64_t nGain = 0x0001000100010001ull * uint64_t(kPackedGain);
    a.MoveImm(1, 0).MoveImm(2, uint64_t(n)).MoveImm(24, nGain).MoveImm(25, nGain);
    a.MoveImm(30, 0).MoveImm(31, 0).Move(13, 12).AddImm(13, 13, int32_t(16 * n));
    a.Bind(loop);
    a.Load(MEMORY_64, 12, 20, 0).Load(MEMORY_64, 12, 21, 8);
    a.Load(MEMORY_64, 13, 22, 0).Load(MEMORY_64, 13, 23, 8);
    a.Extension(0xE2, 0x81, 20, 24).Extension(0xE2, 0x81, 21, 25);  // pmul.hsw
    a.Extension(0xE2, 0x04, 20, 22).Extension(0xE2, 0x04, 21, 23);  // padd.sw
    a.Store(MEMORY_64, 12, 20, 0).Store(MEMORY_64, 12, 21, 8);
    a.Extension(0xE2, 0x05, 30, 20).Extension(0xE2, 0x05, 31, 21);  // padd.w
    a.AddImm(12, 12, 16).AddImm(13, 13, 16);
    a.AddImm(1, 1, 1).Move(6, 1).Binary(0xC2, 6, 2).JumpIfSet(6, loop);
    a.Extension(0xE2, 0x05, 30, 31).Move(0, 30).Halt();
    return a.Code();
}

void PackedData(VmRunner& v) {
    for (int64_t j = 0; j < 8 * kPackedBlocks; ++j) {
        auto x = int16_t((j * 7919) % 65536 - 32768);
        auto y = int16_t((j * 104729) % 65536 - 32768);
        std::memcpy(v.DataHost() + 2 * j, &x, 2);
        std::memcpy(v.DataHost() + 16 * kPackedBlocks + 2 * j, &y, 2);
    }
    v.Reg(12) = v.DataPointer();
}

// range(0): 0 interpreted, 1 compiled by the SSE2 generator, 2 by the generic
// one.
void BM_VmPacked(benchmark::State& state) {
    const int nMode = int(state.range(0));
    const std::vector<uint8_t> code = PackedProgram(kPackedBlocks);
    const std::vector<JitTest::Function> functions = {{0, uint32_t(code.size() - 1)}};
    VmRunner v(0x10000, uint32_t(32 * kPackedBlocks));
    JitTest::CompiledCode compiled(nMode == 1);
    if (nMode != 0 && !compiled.Compile(code, functions)) {
        state.SkipWithError("compilation failed");
        return;
    }
    auto attach = [&] {
        if (nMode != 0) {
            compiled.Attach(v);
        } else {
            v.Load(code);
        }
    };
    uint64_t nResult = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // One untimed run first, as the LuaJIT side warms up.
        for (int nRun = 0; nRun < 2; ++nRun) {
            v.Reset();
            attach();
            PackedData(v);
            v.Context().flags = 0;
            if (nRun == 0) {
                v.Run();
            }
        }
        state.ResumeTiming();
        v.Run();
        nResult = v.Reg(0);
    }
    static const char* const kModes[] = {" interpreted", " compiled sse2", " compiled generic"};
    state.SetLabel(std::string("packed") + kModes[nMode]);
    state.counters["result"] = double(nResult);
}

void BM_LuaJitPacked(benchmark::State& state) {
    std::string strProgram = Platform::FindProgram("luajit");
    if (strProgram.empty()) {
        state.SkipWithError("luajit not found");
        return;
    }
    double rResult = 0;
    for (auto _ : state) {
        Platform::ChildProcess child;
        if (!child.StartProgram({strProgram, "-", std::to_string(kPackedBlocks)})) {
            state.SkipWithError("luajit did not start");
            return;
        }
        child.WriteInput(kLuaPacked);
        child.CloseInput();
        if (child.Wait(600000) != 0) {
            state.SkipWithError(("luajit failed: " + child.Errors()).c_str());
            return;
        }
        double rTime = 0;
        if (std::sscanf(child.Output().c_str(), "%lf %lf", &rTime, &rResult) != 2) {
            state.SkipWithError("no time from luajit");
            return;
        }
        state.SetIterationTime(rTime);
    }
    state.SetLabel("packed luajit");
    state.counters["result"] = rResult;
}

BENCHMARK(BM_VmPacked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaJitPacked)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Program {
    std::vector<uint8_t> code;
    std::vector<JitTest::Function> functions;
    uint32_t nData;
    void (*prepare)(VmRunner&);
};

void NoData(VmRunner&) {}
void BufferData(VmRunner& v) {
    for (int64_t i = 0; i < kBufferCount; ++i) {
        std::memcpy(v.DataHost() + 8 * i, &i, 8);
    }
    v.Reg(12) = v.DataPointer();
}
void ByteData(VmRunner& v) {
    v.Reg(12) = v.DataPointer();
}

Program MakeProgram(int nWhich) {
    Program p;
    switch (nWhich) {
        case 0:
            p.code = IntSumProgram(kLoopCount);
            p.nData = 16;
            p.prepare = NoData;
            break;
        case 1: {
            uint32_t nMainEnd = 0, nFib = 0;
            p.code = FibProgram(kFib, nMainEnd, nFib);
            p.functions = {{0, nMainEnd}, {nFib, uint32_t(p.code.size()) - nFib}};
            p.nData = 16;
            p.prepare = NoData;
            break;
        }
        case 2:
            p.code = BufferProgram(kBufferCount);
            p.nData = uint32_t(kBufferCount * 8);
            p.prepare = BufferData;
            break;
        case 3:
            p.code = SieveProgram(kSieveCount);
            p.nData = uint32_t(kSieveCount + 16);
            p.prepare = ByteData;
            break;
        case 4:
            p.code = StringProgram(kStringCount);
            p.nData = uint32_t(kStringCount + 16);
            p.prepare = ByteData;
            break;
        default:
            p.code = MandelbrotProgram(kMandelbrotSize);
            p.nData = 16;
            p.prepare = NoData;
            break;
    }
    if (p.functions.empty()) {
        p.functions = {{0, uint32_t(p.code.size() - 1)}};  // the FD stays outside
    }
    return p;
}

const char* const kNames[] = {"intsum", "fib", "buffer", "sieve", "strings", "mandelbrot"};
const int64_t kCounts[] = {kLoopCount,  kFib,         kBufferCount,
                           kSieveCount, kStringCount, kMandelbrotSize};
constexpr int kProgramCount = 6;

// range(0): program; range(1): 0 interpreted, 1 compiled (SSE2), 2 compiled
// (generic).
void BM_Vm(benchmark::State& state) {
    int nWhich = int(state.range(0));
    bool bCompiled = state.range(1) != 0;
    Program p = MakeProgram(nWhich);
    VmRunner v(0x100000, p.nData);
    JitTest::CompiledCode compiled(state.range(1) != 2);
    if (bCompiled) {
        if (!compiled.Compile(p.code, p.functions)) {
            state.SkipWithError("compilation failed");
            return;
        }
    }
    auto attach = [&] {
        if (bCompiled) {
            compiled.Attach(v);
        } else {
            v.Load(p.code);
        }
    };
    attach();
    uint64_t nResult = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // One untimed run first, as the LuaJIT side warms up.
        for (int nRun = 0; nRun < 2; ++nRun) {
            v.Reset();
            attach();
            p.prepare(v);
            v.Context().flags = 0;
            if (nRun == 0) {
                v.Run();
            }
        }
        state.ResumeTiming();
        v.Run();
        nResult = v.Reg(0);
    }
    static const char* const kHow[] = {" interpreted", " compiled SSE2", " compiled generic"};
    state.SetLabel(std::string(kNames[nWhich]) + kHow[state.range(1)]);
    state.counters["result"] = double(nResult);
}

void BM_LuaJit(benchmark::State& state) {
    int nWhich = int(state.range(0));
    std::string strProgram = Platform::FindProgram("luajit");
    if (strProgram.empty()) {
        state.SkipWithError("luajit not found");
        return;
    }
    double rResult = 0;
    for (auto _ : state) {
        Platform::ChildProcess child;
        // The script comes on standard input ("-"); its arguments follow.
        if (!child.StartProgram(
                {strProgram, "-", kNames[nWhich], std::to_string(kCounts[nWhich])})) {
            state.SkipWithError("luajit did not start");
            return;
        }
        child.WriteInput(kLuaPrograms);
        child.CloseInput();
        if (child.Wait(600000) != 0) {
            state.SkipWithError(("luajit failed: " + child.Errors()).c_str());
            return;
        }
        double rTime = 0;
        if (std::sscanf(child.Output().c_str(), "%lf %lf", &rTime, &rResult) != 2) {
            state.SkipWithError("no time from luajit");
            return;
        }
        state.SetIterationTime(rTime);
    }
    state.SetLabel(std::string(kNames[nWhich]) + " luajit");
    state.counters["result"] = rResult;
}

void Programs(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < kProgramCount; ++i) {
        b->Args({i, 1});
        b->Args({i, 2});
        b->Args({i, 0});
    }
}

}  // namespace

BENCHMARK(BM_Vm)->Apply(Programs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaJit)
    ->DenseRange(0, kProgramCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
