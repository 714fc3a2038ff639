// Small whole programs run by the interpreter beside Lua 5.4 running the
// same algorithm, in the same run: fib(30) by recursion, an integer loop
// summing to 10^7, a nested integer loop of 10^8 rounds (10^7 in the
// interpreted row), the Mandelbrot set over 400 x 400 points, reads and
// writes over an array of 10^5 integers (100 passes), member reads and
// writes of an object, method calls on class instances (Lua: a table with a
// metatable), a recursive quicksort of 10^5 numbers, 100 sums over a
// filled int[] of 10^5, a string built from 10^4 short pieces, 200 lines of
// 200 joined words built in place and one text of 2 x 10^4 pieces appended
// in place, 10^6 calls of Math.floor and of Math.log10 summed into a double,
// and 10^6 halves summed into a double that starts from the integer 0 and
// from 0.0. The _LuaJit rows run the Lua text in the luajit program (see
// RunLuaJit).
//
// Each program is a script whose top level defines a function "run"; the
// script is loaded once (parsing is not timed) and every iteration calls
// "run" from the host. Lua loads its chunk once and calls the function it
// returns. Both results are checked once, outside the timed loop.
//
// The _Compiled rows run the same script on a machine that compiles its
// functions to VM code at their declaration and runs them on the VM's
// interpreter (counter "compiled": the share of the program's functions
// the compiler took); the _CompiledNative rows also have the VM's native
// code compiler turn that VM code into machine code when each module is
// attached. The BM_Compile rows time loading: the text parsed
// and its functions compiled into built modules, beside luaL_loadbuffer
// of the Lua chunk (parse and byte code). The BM_Program_Paired rows run
// the machine code and Lua one call each per iteration (see BM_Program_Paired's
// note below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <lua.hpp>
#include <string>

#include <memory>
#include <vector>

#include "common/script/compiler/od_compiler.h"
#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/library/od_system_classes.h"
#include "common/script/od_object.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/io/child_process.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

struct Program {
    const char16_t* pwszScript;  // defines function run()
    const char* pszLua;          // a chunk returning the function to call
    const char* pszExpected;     // run()'s result as text, or null: the two agree
};

// fib(30) = 832040.
constexpr Program kFib = {
    u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
    u"function run() { return fib(30); }\n",
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "return function() return fib(30) end\n",
    "832040"};

// The same with declared types: the numbers stay numbers in compiled code
// instead of script objects.
constexpr Program kFibTyped = {
    u"int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
    u"function run() { return fib(30); }\n",
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "return function() return fib(30) end\n",
    "832040"};

// 1 + 2 + ... + 10^7.
constexpr Program kLoop = {
    u"function run() {\n"
    u"  long s = 0;\n"
    u"  for (int i = 1; i <= 10000000; i += 1) s += i;\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0\n"
    "  for i = 1, 10000000 do s = s + i end\n"
    "  return s\n"
    "end\n",
    "50000005000000"};

// An array of 10^5 integers, filled with 0..n-1, then 100 passes each
// adding the element's neighbour; the result sums the array.
constexpr Program kArray = {
    u"function run() {\n"
    u"  int n = 100000;\n"
    u"  int[] a = new int[n];\n"
    u"  for (int i = 0; i < n; i += 1) a[i] = i;\n"
    u"  for (int p = 0; p < 100; p += 1) {\n"
    u"    for (int i = 1; i < n; i += 1) a[i] = a[i] + a[i - 1] % 7;\n"
    u"  }\n"
    u"  long s = 0;\n"
    u"  for (int i = 0; i < n; i += 1) s += a[i];\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local n = 100000\n"
    "  local a = {}\n"
    "  for i = 0, n - 1 do a[i] = i end\n"
    "  for p = 0, 99 do\n"
    "    for i = 1, n - 1 do a[i] = a[i] + a[i - 1] % 7 end\n"
    "  end\n"
    "  local s = 0\n"
    "  for i = 0, n - 1 do s = s + a[i] end\n"
    "  return s\n"
    "end\n",
    nullptr};

// Member reads and writes of one object, 10^6 rounds.
constexpr Program kMember = {
    u"class Point { long x = 0; long y = 0; }\n"
    u"function run() {\n"
    u"  Point o = new Point();\n"
    u"  for (int i = 0; i < 1000000; i += 1) { o.x = o.x + i; o.y = o.y + o.x % 3; }\n"
    u"  return o.x + o.y;\n"
    u"}\n",
    "return function()\n"
    "  local o = {x = 0, y = 0}\n"
    "  for i = 0, 999999 do o.x = o.x + i; o.y = o.y + o.x % 3 end\n"
    "  return o.x + o.y\n"
    "end\n",
    nullptr};

// The call from the host alone: run() returns a small integer (the
// compiled row measures the entry into VM code per call).
constexpr Program kEntry = {u"function run() { return 7; }\n", "return function() return 7 end\n",
                            "7"};

// Method calls on class instances, 10^6 calls.
constexpr Program kMethod = {
    u"class Counter {\n"
    u"  long n = 0;\n"
    u"  long add(long k) { n = n + k; return n; }\n"
    u"}\n"
    u"function run() {\n"
    u"  Counter c = new Counter();\n"
    u"  for (int i = 0; i < 1000000; i += 1) c.add(i % 5);\n"
    u"  return c.n;\n"
    u"}\n",
    "local Counter = {}\n"
    "Counter.__index = Counter\n"
    "function Counter.new() return setmetatable({n = 0}, Counter) end\n"
    "function Counter:add(k) self.n = self.n + k; return self.n end\n"
    "return function()\n"
    "  local c = Counter.new()\n"
    "  for i = 0, 999999 do c:add(i % 5) end\n"
    "  return c.n\n"
    "end\n",
    "2000000"};

// A string built from 10^4 short pieces of three characters; the result is
// the string.
constexpr Program kString = {
    u"function run() {\n"
    u"  String s = \"\";\n"
    u"  for (int i = 0; i < 10000; i += 1) s = s + \"ab\" + i % 10;\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local s = \"\"\n"
    "  for i = 0, 9999 do s = s .. \"ab\" .. i % 10 end\n"
    "  return s\n"
    "end\n",
    nullptr};

// Text built in place: 200 lines of 200 pieces, each piece two words of a
// String array joined into an element of it (a[h] = a[i] + a[j]) and added
// to the line (s = s + t); the result is the lines' total length.
constexpr Program kStringBuild = {
    u"function run() {\n"
    u"  String[] w = new String[4];\n"
    u"  w[0] = \"ab\"; w[1] = \"cd\"; w[2] = \"ef\"; w[3] = \"\";\n"
    u"  int n = 0;\n"
    u"  for (int k = 0; k < 200; k += 1) {\n"
    u"    String s = \"\";\n"
    u"    for (int i = 0; i < 200; i += 1) {\n"
    u"      w[3] = w[i % 3] + w[(i + 1) % 3];\n"
    u"      String t = w[3];\n"
    u"      s = s + t;\n"
    u"    }\n"
    u"    n += s.length();\n"
    u"  }\n"
    u"  return n;\n"
    u"}\n",
    "return function()\n"
    "  local w = {}\n"
    "  w[0] = \"ab\"; w[1] = \"cd\"; w[2] = \"ef\"; w[3] = \"\"\n"
    "  local n = 0\n"
    "  for k = 0, 199 do\n"
    "    local s = \"\"\n"
    "    for i = 0, 199 do\n"
    "      w[3] = w[i % 3] .. w[(i + 1) % 3]\n"
    "      local t = w[3]\n"
    "      s = s .. t\n"
    "    end\n"
    "    n = n + #s\n"
    "  end\n"
    "  return n\n"
    "end\n",
    "160000"};

// One text of 2 x 10^4 pieces of four characters, each added by s = s + t
// (80,000 characters at the end); the result is the text's length.
constexpr Program kStringAppend = {
    u"function run() {\n"
    u"  String s = \"\";\n"
    u"  String t = \"abcd\";\n"
    u"  for (int i = 0; i < 20000; i += 1) s = s + t;\n"
    u"  return s.length();\n"
    u"}\n",
    "return function()\n"
    "  local s = \"\"\n"
    "  local t = \"abcd\"\n"
    "  for i = 0, 19999 do s = s .. t end\n"
    "  return #s\n"
    "end\n",
    "80000"};

// A nested integer loop of 10^4 x 10^4 rounds summing the inner index.
constexpr Program kNestedLoop = {
    u"function run() {\n"
    u"  long s = 0;\n"
    u"  for (int i = 0; i < 10000; i += 1) {\n"
    u"    for (int j = 0; j < 10000; j += 1) s += j;\n"
    u"  }\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0\n"
    "  for i = 0, 9999 do\n"
    "    for j = 0, 9999 do s = s + j end\n"
    "  end\n"
    "  return s\n"
    "end\n",
    "499950000000"};

// The same loop cut to 10^3 x 10^4 rounds for the tree-walking interpreter,
// which would take minutes over the full count.
constexpr Program kNestedLoopShort = {
    u"function run() {\n"
    u"  long s = 0;\n"
    u"  for (int i = 0; i < 1000; i += 1) {\n"
    u"    for (int j = 0; j < 10000; j += 1) s += j;\n"
    u"  }\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0\n"
    "  for i = 0, 999 do\n"
    "    for j = 0, 9999 do s = s + j end\n"
    "  end\n"
    "  return s\n"
    "end\n",
    "49995000000"};

// The Mandelbrot set over a 400 x 400 grid of [-1.5, 0.5] x [-1, 1], at
// most 50 iterations per point, in doubles; the result counts the points
// that stay inside.
constexpr Program kMandelbrot = {
    u"function run() {\n"
    u"  int n = 400;\n"
    u"  int count = 0;\n"
    u"  for (int y = 0; y < n; y += 1) {\n"
    u"    double ci = 2.0 * y / n - 1.0;\n"
    u"    for (int x = 0; x < n; x += 1) {\n"
    u"      double cr = 2.0 * x / n - 1.5;\n"
    u"      double zr = 0.0;\n"
    u"      double zi = 0.0;\n"
    u"      int k = 0;\n"
    u"      while (k < 50 && zr * zr + zi * zi <= 4.0) {\n"
    u"        double t = zr * zr - zi * zi + cr;\n"
    u"        zi = 2.0 * zr * zi + ci;\n"
    u"        zr = t;\n"
    u"        k += 1;\n"
    u"      }\n"
    u"      if (k == 50) count += 1;\n"
    u"    }\n"
    u"  }\n"
    u"  return count;\n"
    u"}\n",
    "return function()\n"
    "  local n = 400\n"
    "  local count = 0\n"
    "  for y = 0, n - 1 do\n"
    "    local ci = 2.0 * y / n - 1.0\n"
    "    for x = 0, n - 1 do\n"
    "      local cr = 2.0 * x / n - 1.5\n"
    "      local zr = 0.0\n"
    "      local zi = 0.0\n"
    "      local k = 0\n"
    "      while k < 50 and zr * zr + zi * zi <= 4.0 do\n"
    "        local t = zr * zr - zi * zi + cr\n"
    "        zi = 2.0 * zr * zi + ci\n"
    "        zr = t\n"
    "        k = k + 1\n"
    "      end\n"
    "      if k == 50 then count = count + 1 end\n"
    "    end\n"
    "  end\n"
    "  return count\n"
    "end\n",
    nullptr};

// Typed-array sum: an int[] of 10^5 filled once with i % 1000, then 100
// passes summing it into a long (element reads only).
constexpr Program kTypedArraySum = {
    u"function run() {\n"
    u"  int n = 100000;\n"
    u"  int[] a = new int[n];\n"
    u"  for (int i = 0; i < n; i += 1) a[i] = i % 1000;\n"
    u"  long s = 0;\n"
    u"  for (int p = 0; p < 100; p += 1) {\n"
    u"    for (int i = 0; i < n; i += 1) s += a[i];\n"
    u"  }\n"
    u"  return s;\n"
    u"}\n",
    "return function()\n"
    "  local n = 100000\n"
    "  local a = {}\n"
    "  for i = 0, n - 1 do a[i] = i % 1000 end\n"
    "  local s = 0\n"
    "  for p = 0, 99 do\n"
    "    for i = 0, n - 1 do s = s + a[i] end\n"
    "  end\n"
    "  return s\n"
    "end\n",
    "4995000000"};

// 10^6 calls of Math.floor, each result added to a double that starts at
// 0.0 (Lua: math.floor, whose integer result the add turns back into a
// float); the result is the sum as an integer.
constexpr Program kFloorCall = {
    u"function run() {\n"
    u"  double s = 0.0;\n"
    u"  for (int i = 0; i < 1000000; i += 1) s += Math.floor(i * 0.001);\n"
    u"  return (long) s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0.0\n"
    "  for i = 0, 999999 do s = s + math.floor(i * 0.001) end\n"
    "  return math.tointeger(s)\n"
    "end\n",
    nullptr};

// 10^6 calls of Math.log10, which compiled code leaves to the class's native
// (Lua: math.log(x, 10), a call of its C function); the result is the sum's
// floor.
constexpr Program kLog10Call = {
    u"function run() {\n"
    u"  double s = 0.0;\n"
    u"  for (int i = 0; i < 1000000; i += 1) s += Math.log10(i + 1.0);\n"
    u"  return (long) Math.floor(s);\n"
    u"}\n",
    "return function()\n"
    "  local s = 0.0\n"
    "  for i = 0, 999999 do s = s + math.log(i + 1.0, 10) end\n"
    "  return math.floor(s)\n"
    "end\n",
    nullptr};

// The same sum of 10^6 halves into a double that starts from the integer
// literal 0 and from 0.0: the integer start leaves the variable holding an
// integral Number until the first real is added.
constexpr Program kDoubleFromInteger = {
    u"function run() {\n"
    u"  double s = 0;\n"
    u"  for (int i = 0; i < 1000000; i += 1) s += i * 0.5;\n"
    u"  return (long) s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0\n"
    "  for i = 0, 999999 do s = s + i * 0.5 end\n"
    "  return math.tointeger(s)\n"
    "end\n",
    "249999750000"};
constexpr Program kDoubleFromReal = {
    u"function run() {\n"
    u"  double s = 0.0;\n"
    u"  for (int i = 0; i < 1000000; i += 1) s += i * 0.5;\n"
    u"  return (long) s;\n"
    u"}\n",
    "return function()\n"
    "  local s = 0.0\n"
    "  for i = 0, 999999 do s = s + i * 0.5 end\n"
    "  return math.tointeger(s)\n"
    "end\n",
    "249999750000"};

// A recursive quicksort (middle pivot, Hoare partition) of 10^5 numbers
// from the Park-Miller generator; the result folds the sorted array into a
// checksum, or is -1 when it is out of order. All values stay below 2^53,
// so LuaJIT's doubles compute the same.
constexpr Program kQuicksort = {
    u"function qsort(int[] a, int lo, int hi) {\n"
    u"  if (lo >= hi) return;\n"
    u"  int p = a[(lo + hi) / 2];\n"
    u"  int i = lo;\n"
    u"  int j = hi;\n"
    u"  while (i <= j) {\n"
    u"    while (a[i] < p) i += 1;\n"
    u"    while (a[j] > p) j -= 1;\n"
    u"    if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; }\n"
    u"  }\n"
    u"  qsort(a, lo, j);\n"
    u"  qsort(a, i, hi);\n"
    u"}\n"
    u"function run() {\n"
    u"  int n = 100000;\n"
    u"  int[] a = new int[n];\n"
    u"  long seed = 42;\n"
    u"  for (int i = 0; i < n; i += 1) { seed = seed * 16807 % 2147483647; a[i] = seed; }\n"
    u"  qsort(a, 0, n - 1);\n"
    u"  long s = 0;\n"
    u"  for (int i = 0; i < n; i += 1) {\n"
    u"    if (i > 0 && a[i - 1] > a[i]) return -1;\n"
    u"    s = (s * 31 + a[i]) % 1000000007;\n"
    u"  }\n"
    u"  return s;\n"
    u"}\n",
    "local function qsort(a, lo, hi)\n"
    "  if lo >= hi then return end\n"
    "  local p = a[math.floor((lo + hi) / 2)]\n"
    "  local i = lo\n"
    "  local j = hi\n"
    "  while i <= j do\n"
    "    while a[i] < p do i = i + 1 end\n"
    "    while a[j] > p do j = j - 1 end\n"
    "    if i <= j then local t = a[i]; a[i] = a[j]; a[j] = t; i = i + 1; j = j - 1 end\n"
    "  end\n"
    "  qsort(a, lo, j)\n"
    "  qsort(a, i, hi)\n"
    "end\n"
    "return function()\n"
    "  local n = 100000\n"
    "  local a = {}\n"
    "  local seed = 42\n"
    "  for i = 0, n - 1 do seed = seed * 16807 % 2147483647; a[i] = seed end\n"
    "  qsort(a, 0, n - 1)\n"
    "  local s = 0\n"
    "  for i = 0, n - 1 do\n"
    "    if i > 0 and a[i - 1] > a[i] then return -1 end\n"
    "    s = (s * 31 + a[i]) % 1000000007\n"
    "  end\n"
    "  return s\n"
    "end\n",
    nullptr};

std::string Utf8(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// A machine that has run one program's script; "run" is its function.
class Host {
public:
    explicit Host(const char16_t* pwszScript, bool bCompile = false, bool bNative = false) {
        // System, Console and Math for the programs that call Math.
        static const bool bSystemClasses = (odRegisterSystemClasses(), true);
        (void)bSystemClasses;
        m_pMachine = new ODVirtualMachine;
        m_pMachine->Initialize(ODVirtualMachine::groupFlagSystem);
        m_pContext = m_pMachine->GetMainContext();
        if (bCompile) {
            ScriptBench::LeaveSingleThreadedMode();
            m_pEnvironment = new VCSMirel2::ScriptHostVM();
            m_pMachine->SetMirelVM(m_pEnvironment);
            m_pMachine->SetCompileFunctions(true);
            m_pMachine->SetCompileNative(bNative);
        }
        if (m_pMachine->RunScript(m_pContext, pwszScript, u"program") == nullptr ||
            m_pContext->GetException() != nullptr) {
            SSystem::SString str(u"script failed");
            if (m_pContext->GetException() != nullptr) {
                m_pContext->GetException()->ToString(str);
            }
            m_error = Utf8(str);
            m_pContext->ClearException();
            return;
        }
        m_pRun = m_pMachine->GetMember(m_pContext, u"run");
    }
    ~Host() {
        m_pContext->ReleaseObject(m_pRun);
        delete m_pMachine;
        if (m_pEnvironment != nullptr) {
            m_pEnvironment->Shutdown();
            delete m_pEnvironment;
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // run()'s result as text; false with the message on an error.
    bool Run(std::string& result) {
        if (m_pRun == nullptr) {
            return false;
        }
        ODObject* pValue = m_pContext->CallFunctionReported(m_pRun, nullptr, nullptr, 0, nullptr);
        if (pValue != nullptr) {
            SSystem::SString str;
            pValue->ToString(str);
            result = Utf8(str);
        }
        m_pContext->ReleaseObject(pValue);
        if (m_pContext->GetException() != nullptr) {
            SSystem::SString str;
            m_pContext->GetException()->ToString(str);
            m_error = Utf8(str);
            m_pContext->ClearException();
            return false;
        }
        return pValue != nullptr;
    }
    void RunUnchecked() {
        ODObject* pValue = m_pContext->CallFunctionReported(m_pRun, nullptr, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(pValue);
        m_pContext->ReleaseObject(pValue);
    }
    const std::string& GetError() const { return m_error; }

    // The prototypes of the program's top-level functions (run, fib, qsort).
    std::vector<ODFunctionPrototype*> Prototypes() const {
        std::vector<ODFunctionPrototype*> prototypes;
        for (const char16_t* pwszName : {u"run", u"fib", u"qsort"}) {
            ODObject* pValue = m_pMachine->GetMember(m_pContext, pwszName);
            if (auto* pFunction = vslDynamicCast<ODFunctionObject>(pValue)) {
                for (uint32_t i = 0; pFunction->GetPrototype(i) != nullptr; ++i) {
                    prototypes.push_back(pFunction->GetPrototype(i));
                }
            }
            m_pContext->ReleaseObject(pValue);
        }
        return prototypes;
    }
    // The share of those the compiler took.
    double CompiledShare() const {
        const std::vector<ODFunctionPrototype*> prototypes = Prototypes();
        uint32_t nCompiled = 0;
        for (const ODFunctionPrototype* p : prototypes) {
            nCompiled += p->m_vmCode != ODFunctionPrototype::kNoVMCode ? 1 : 0;
        }
        return prototypes.empty() ? 0.0 : double(nCompiled) / double(prototypes.size());
    }
    ODVirtualMachine* GetMachine() const { return m_pMachine; }
    ODContext* GetContext() const { return m_pContext; }

private:
    VCSMirel2::ScriptHostVM* m_pEnvironment = nullptr;
    ODVirtualMachine* m_pMachine = nullptr;
    ODContext* m_pContext = nullptr;
    ODObject* m_pRun = nullptr;
    std::string m_error;
};

class LuaHost {
public:
    explicit LuaHost(const char* pszChunk) {
        m_pLua = luaL_newstate();
        luaL_openlibs(m_pLua);
        if (luaL_loadstring(m_pLua, pszChunk) != LUA_OK || lua_pcall(m_pLua, 0, 1, 0) != LUA_OK) {
            m_error = lua_tostring(m_pLua, -1);
            lua_pop(m_pLua, 1);
            m_bReady = false;
        }
    }
    ~LuaHost() { lua_close(m_pLua); }
    LuaHost(const LuaHost&) = delete;
    LuaHost& operator=(const LuaHost&) = delete;

    bool Run(std::string& result) {
        if (!m_bReady) {
            return false;
        }
        lua_pushvalue(m_pLua, 1);
        if (lua_pcall(m_pLua, 0, 1, 0) != LUA_OK) {
            m_error = lua_tostring(m_pLua, -1);
            lua_pop(m_pLua, 1);
            return false;
        }
        size_t nLength = 0;
        const char* p = luaL_tolstring(m_pLua, -1, &nLength);
        result.assign(p, nLength);
        lua_pop(m_pLua, 2);
        return true;
    }
    void RunUnchecked() {
        lua_pushvalue(m_pLua, 1);
        lua_call(m_pLua, 0, 1);
        benchmark::DoNotOptimize(lua_tointeger(m_pLua, -1));
        lua_pop(m_pLua, 1);
    }
    const std::string& GetError() const { return m_error; }

private:
    lua_State* m_pLua = nullptr;
    bool m_bReady = true;
    std::string m_error;
};

// Both languages' results of a program, computed once (outside the timed
// loops) and compared; a program with no fixed expected value only needs
// the two to agree.
bool CheckProgram(const Program& program, std::string& error, bool bCompile = false,
                  bool bNative = false) {
    Host host(program.pwszScript, bCompile, bNative);
    LuaHost lua(program.pszLua);
    std::string ours;
    std::string theirs;
    if (!host.Run(ours)) {
        error = "script: " + host.GetError();
        return false;
    }
    if (!lua.Run(theirs)) {
        error = "lua: " + lua.GetError();
        return false;
    }
    if (ours != theirs || (program.pszExpected != nullptr && ours != program.pszExpected)) {
        error = "results differ: " + ours.substr(0, 40) + " / " + theirs.substr(0, 40);
        return false;
    }
    return true;
}

void RunScript(benchmark::State& state, const Program& program) {
    std::string error;
    if (!CheckProgram(program, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Host host(program.pwszScript);
    for (auto _ : state) {
        host.RunUnchecked();
    }
}

void RunCompiled(benchmark::State& state, const Program& program, bool bNative) {
    std::string error;
    if (!CheckProgram(program, error, true, bNative)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Host host(program.pwszScript, true, bNative);
    for (auto _ : state) {
        host.RunUnchecked();
    }
    state.counters["compiled"] = host.CompiledShare();
}

// Loading: the text parsed, then each top-level function compiled and its
// module built (the prototypes come from a machine that ran the script
// once; their bodies are that run's token trees).
void CompileScript(benchmark::State& state, const Program& program) {
    Host host(program.pwszScript);
    const std::vector<ODFunctionPrototype*> prototypes = host.Prototypes();
    if (!host.GetError().empty() || prototypes.empty()) {
        state.SkipWithError("the script does not run");
        return;
    }
    uint32_t nCompiled = 0;
    for (auto _ : state) {
        ODScript script;
        script.ParseText(host.GetMachine()->GetParseContext(), program.pwszScript, nullptr);
        benchmark::DoNotOptimize(script.GetCount());
        nCompiled = 0;
        for (ODFunctionPrototype* pPrototype : prototypes) {
            ExecutableModuleMaker maker;
            ODCompiler compiler(host.GetContext(), &maker);
            if (ODCompilerDriver::EmitFunction(compiler, pPrototype)) {
                maker.AddFunction(u"f", 0, maker.GetCodePosition());
                nCompiled += maker.BuildModule() == 0 ? 1 : 0;
            }
            host.GetContext()->ClearException();
        }
    }
    state.counters["compiled"] = double(nCompiled) / double(prototypes.size());
}

void LoadLua(benchmark::State& state, const Program& program) {
    lua_State* pLua = luaL_newstate();
    const size_t nLength = std::char_traits<char>::length(program.pszLua);
    for (auto _ : state) {
        if (luaL_loadbuffer(pLua, program.pszLua, nLength, "program") != LUA_OK) {
            state.SkipWithError("the chunk does not load");
            break;
        }
        lua_pop(pLua, 1);
    }
    lua_close(pLua);
}

void RunLua(benchmark::State& state, const Program& program) {
    std::string error;
    if (!CheckProgram(program, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    LuaHost lua(program.pszLua);
    for (auto _ : state) {
        lua.RunUnchecked();
    }
}

// The Lua text run by the luajit program: the chunk's function called once
// to warm up, then once timed with os.clock; it prints the time in seconds
// and the result (numbers as integers, as Lua 5.4 prints them).
std::string LuaJitScript(const Program& program) {
    return std::string("local run = (function()\n") + program.pszLua +
           "end)()\n"
           "run()\n"
           "local t = os.clock()\n"
           "local r = run()\n"
           "t = os.clock() - t\n"
           "if type(r) == \"number\" then r = string.format(\"%.0f\", r) end\n"
           "io.write(string.format(\"%.9f\\n\", t), tostring(r))\n";
}

// LuaJIT runs as its own program (its C symbols clash with Lua 5.4's): each
// iteration starts it with the script on its standard input and takes the
// time it measured around one call of the function (manual time), the same
// work as one iteration of the other rows. Its result is checked against
// Lua 5.4's.
void RunLuaJit(benchmark::State& state, const Program& program) {
    const std::string strProgram = Platform::FindProgram("luajit");
    if (strProgram.empty()) {
        state.SkipWithError("luajit not found");
        return;
    }
    LuaHost lua(program.pszLua);
    std::string expected;
    if (!lua.Run(expected)) {
        state.SkipWithError(("lua: " + lua.GetError()).c_str());
        return;
    }
    const std::string strScript = LuaJitScript(program);
    for (auto _ : state) {
        Platform::ChildProcess child;
        if (!child.StartProgram({strProgram, "-"})) {
            state.SkipWithError("luajit did not start");
            return;
        }
        child.WriteInput(strScript);
        child.CloseInput();
        if (child.Wait(600000) != 0) {
            state.SkipWithError(("luajit failed: " + child.Errors()).c_str());
            return;
        }
        const std::string& output = child.Output();
        const size_t nLine = output.find('\n');
        double rTime = 0;
        if (nLine == std::string::npos || std::sscanf(output.c_str(), "%lf", &rTime) != 1) {
            state.SkipWithError("no time from luajit");
            return;
        }
        if (output.compare(nLine + 1, std::string::npos, expected) != 0) {
            state.SkipWithError(
                ("results differ: " + output.substr(nLine + 1, 40) + " / " + expected.substr(0, 40))
                    .c_str());
            return;
        }
        state.SetIterationTime(rTime);
    }
}

#define PROGRAM_BENCH(name, program)                                                       \
    void BM_Program_##name##_Ondrel(benchmark::State& state) {                             \
        RunScript(state, program);                                                         \
    }                                                                                      \
    void BM_Program_##name##_Compiled(benchmark::State& state) {                           \
        RunCompiled(state, program, false);                                                \
    }                                                                                      \
    void BM_Program_##name##_CompiledNative(benchmark::State& state) {                     \
        RunCompiled(state, program, true);                                                 \
    }                                                                                      \
    void BM_Program_##name##_Lua(benchmark::State& state) {                                \
        RunLua(state, program);                                                            \
    }                                                                                      \
    void BM_Program_##name##_LuaJit(benchmark::State& state) {                             \
        RunLuaJit(state, program);                                                         \
    }                                                                                      \
    void BM_Compile_##name##_Ondrel(benchmark::State& state) {                             \
        CompileScript(state, program);                                                     \
    }                                                                                      \
    void BM_Compile_##name##_Lua(benchmark::State& state) {                                \
        LoadLua(state, program);                                                           \
    }                                                                                      \
    BENCHMARK(BM_Program_##name##_Ondrel)->Unit(benchmark::kMillisecond);                  \
    BENCHMARK(BM_Program_##name##_Compiled)->Unit(benchmark::kMillisecond);                \
    BENCHMARK(BM_Program_##name##_CompiledNative)->Unit(benchmark::kMillisecond);          \
    BENCHMARK(BM_Program_##name##_Lua)->Unit(benchmark::kMillisecond);                     \
    BENCHMARK(BM_Program_##name##_LuaJit)->UseManualTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK(BM_Compile_##name##_Ondrel)->Unit(benchmark::kMicrosecond);                  \
    BENCHMARK(BM_Compile_##name##_Lua)->Unit(benchmark::kMicrosecond);

PROGRAM_BENCH(Fib, kFib)
PROGRAM_BENCH(FibTyped, kFibTyped)
PROGRAM_BENCH(Loop, kLoop)
PROGRAM_BENCH(Array, kArray)
PROGRAM_BENCH(Member, kMember)
PROGRAM_BENCH(Method, kMethod)
PROGRAM_BENCH(String, kString)
PROGRAM_BENCH(StringBuild, kStringBuild)
PROGRAM_BENCH(StringAppend, kStringAppend)
PROGRAM_BENCH(NestedLoopShort, kNestedLoopShort)
PROGRAM_BENCH(Mandelbrot, kMandelbrot)
PROGRAM_BENCH(Quicksort, kQuicksort)
PROGRAM_BENCH(TypedArraySum, kTypedArraySum)
PROGRAM_BENCH(FloorCall, kFloorCall)
PROGRAM_BENCH(Log10Call, kLog10Call)
PROGRAM_BENCH(DoubleFromInteger, kDoubleFromInteger)
PROGRAM_BENCH(DoubleFromReal, kDoubleFromReal)

// The full nested loop: no interpreted row (see kNestedLoopShort).
void BM_Program_NestedLoop_Compiled(benchmark::State& state) {
    RunCompiled(state, kNestedLoop, false);
}
void BM_Program_NestedLoop_CompiledNative(benchmark::State& state) {
    RunCompiled(state, kNestedLoop, true);
}
void BM_Program_NestedLoop_Lua(benchmark::State& state) {
    RunLua(state, kNestedLoop);
}
void BM_Program_NestedLoop_LuaJit(benchmark::State& state) {
    RunLuaJit(state, kNestedLoop);
}
BENCHMARK(BM_Program_NestedLoop_Compiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Program_NestedLoop_CompiledNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Program_NestedLoop_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Program_NestedLoop_LuaJit)->UseManualTime()->Unit(benchmark::kMillisecond);

// The entry rows in nanoseconds.
void BM_Program_Entry_Ondrel(benchmark::State& state) {
    RunScript(state, kEntry);
}
void BM_Program_Entry_Compiled(benchmark::State& state) {
    RunCompiled(state, kEntry, false);
}
void BM_Program_Entry_CompiledNative(benchmark::State& state) {
    RunCompiled(state, kEntry, true);
}
void BM_Program_Entry_Lua(benchmark::State& state) {
    RunLua(state, kEntry);
}
BENCHMARK(BM_Program_Entry_Ondrel);
BENCHMARK(BM_Program_Entry_Compiled);
BENCHMARK(BM_Program_Entry_CompiledNative);
BENCHMARK(BM_Program_Entry_Lua);

// Machine code and Lua 5.4 timed in pairs: every iteration runs the
// program once on each side, back to back, and times each call by the
// thread's processor clock. On a shared machine a core's speed swings by
// a third or more for seconds at a time, which two rows timed one after
// the other (seconds apart) each catch or miss on their own; the two calls
// of a pair fall into the same stretch. Counters: the best call of each
// side (native_ms, lua_ms), their ratio (ratio_best) and the median of the
// pairs' own ratios (ratio_paired).
double ThreadMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void BM_Program_Paired(benchmark::State& state, const Program& program) {
    std::string error;
    if (!CheckProgram(program, error, true, true)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Host host(program.pwszScript, true, true);
    LuaHost lua(program.pszLua);
    double rNativeBest = 0;
    double rLuaBest = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0 = ThreadMilliseconds();
        host.RunUnchecked();
        const double t1 = ThreadMilliseconds();
        lua.RunUnchecked();
        const double t2 = ThreadMilliseconds();
        const double rNative = t1 - t0;
        const double rLua = t2 - t1;
        rNativeBest = ratios.empty() ? rNative : std::min(rNativeBest, rNative);
        rLuaBest = ratios.empty() ? rLua : std::min(rLuaBest, rLua);
        ratios.push_back(rLua > 0 ? rNative / rLua : 0);
    }
    if (ratios.empty()) {
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["native_ms"] = rNativeBest;
    state.counters["lua_ms"] = rLuaBest;
    state.counters["ratio_best"] = rLuaBest > 0 ? rNativeBest / rLuaBest : 0;
    state.counters["ratio_paired"] = ratios[ratios.size() / 2];
}

BENCHMARK_CAPTURE(BM_Program_Paired, Fib, kFib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program_Paired, Member, kMember)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program_Paired, Method, kMethod)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program_Paired, Quicksort, kQuicksort)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program_Paired, StringBuild, kStringBuild)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program_Paired, TypedArraySum, kTypedArraySum)->Unit(benchmark::kMillisecond);

}  // namespace
