// The system bindings beside their references, in one run:
// - File_Read of 64 KiB blocks from a cached 256 MiB file through the native
//   (the bounce buffer and its scopes included) beside read(2) into a heap
//   buffer with the same block size;
// - a VM loop calling SSystem::Synchronism::Value 10^6 times from VM code on
//   the standard VM's own thread, beside Lua 5.4 calling a registered C
//   function as often.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "support/vm_assembler.h"

namespace {

namespace fs = std::filesystem;
using namespace VCSMirel2;

constexpr uint64_t kFileSize = 256ull << 20;
constexpr uint32_t kBlock = 64 << 10;
constexpr int64_t kCalls = 1000000;

// The 256 MiB file, in memory (/dev/shm) where the machine has it, removed
// at exit.
class BindingBenchFile {
public:
    BindingBenchFile() {
        std::random_device random;
        std::error_code error;
        fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        m_path = (base / ("qgx-binding-bench-" + std::to_string(random()))).string();
        std::vector<char> block(1 << 20, 'q');
        std::ofstream out(m_path, std::ios::binary);
        for (uint64_t i = 0; i < kFileSize / block.size(); ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~BindingBenchFile() {
        std::error_code error;
        fs::remove(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

BindingBenchFile& BenchFile() {
    static BindingBenchFile s_file;
    return s_file;
}

class BindingBenchVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"BindingBenchVM"; }
};

void BM_FileRead_Native(benchmark::State& state) {
    vcsRegisterSystemBindings();
    BindingBenchVM vm;
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    const std::u16string path(BenchFile().Path().begin(), BenchFile().Path().end());
    SSystem::SFileInterface* pFile = vm.OpenFile(path.c_str(), 0x12);
    if (pFile == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    uint64_t nFile;
    {
        WorldLock world;
        nFile = vm.AddObject(new FileObject(path.c_str(), pFile, 0x12, true), 0);
    }
    const uint64_t nBuffer = vm.AllocateMemory(kBlock, 0);
    for (auto _ : state) {
        uint64_t args[3] = {nFile, 0, 0};
        pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        uint64_t nTotal = 0;
        for (;;) {
            args[1] = nBuffer;
            args[2] = kBlock;
            vcs_nakedcall_SSystem_File_Read(&c, args);
            const uint64_t n = c.regs[VCSMirel2Processor::REG_ACC];
            if (n == 0) {
                break;
            }
            nTotal += n;
        }
        if (nTotal != kFileSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FileRead_Native)->Unit(benchmark::kMillisecond);

void BM_FileRead_Read2(benchmark::State& state) {
    const int fd = ::open(BenchFile().Path().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::vector<uint8_t> buffer(kBlock);
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        uint64_t nTotal = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), kBlock);
            if (n <= 0) {
                break;
            }
            nTotal += uint64_t(n);
        }
        benchmark::DoNotOptimize(buffer.data());
        if (nTotal != kFileSize) {
            state.SkipWithError("short read");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_FileRead_Read2)->Unit(benchmark::kMillisecond);

// Loop(n, ref): calls SSystem::Synchronism::Value(ref) n times; r0 the last
// value.
std::vector<uint8_t> ValueLoopModule() {
    VmTest::VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    auto loop = a.NewLabel();
    auto done = a.NewLabel();
    a.Load(VCSMirel2Processor::MEMORY_64, VCSMirel2Processor::REG_SP, 6, 8);   // n
    a.Load(VCSMirel2Processor::MEMORY_64, VCSMirel2Processor::REG_SP, 7, 16);  // ref
    a.Bind(loop);
    // r5 = all ones while n is not 0.
    a.Move(5, 6).Binary(0xC0, 5, VCSMirel2Processor::REG_ZERO).JumpIfClear(5, done);
    a.Push(7);
    nativeRefs.push_back(a.Position() + 1);
    a.SysCall(0);
    a.AddSp(8).AddImm(6, 6, -1).Jump(loop);
    a.Bind(done);
    a.Ret();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"Loop", 0, 0, int32_t(a.Position()));
    writer.Natives({u"SSystem::Synchronism::Value"}, nativeRefs);
    return writer.Build();
}

void BM_ValueCalls_VM(benchmark::State& state) {
    vcsRegisterSystemBindings();
    BindingBenchVM vm;
    ExecutableModule module;
    VmTest::MemoryFile file(ValueLoopModule());
    if (module.ReadModule(file.Get()) != 0) {
        state.SkipWithError("module");
        return;
    }
    vm.Initialize();
    if (vm.AttachModule(&module, -1) != nullptr) {
        state.SkipWithError("attach");
        return;
    }
    uint64_t nSemaphore;
    {
        WorldLock world;
        nSemaphore = vm.AddObject(new SemaphoreObject(1, 1), 0);
    }
    const uint64_t nLoop = vm.GetFunctionAddress(u"Loop", nullptr);
    const uint64_t args[2] = {uint64_t(kCalls), nSemaphore};
    for (auto _ : state) {
        if (vm.CallFunction(nLoop, args, 2) != 1) {
            state.SkipWithError("wrong value");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCalls);
    vm.Shutdown();
}
BENCHMARK(BM_ValueCalls_VM)->Unit(benchmark::kMillisecond);

int LuaValue(lua_State* L) {
    lua_pushinteger(L, 1);
    return 1;
}

void BM_ValueCalls_Lua(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "value", &LuaValue);
    luaL_dostring(L, "function loop(n) local v = 0 for i = 1, n do v = value() end return v end");
    for (auto _ : state) {
        lua_getglobal(L, "loop");
        lua_pushinteger(L, kCalls);
        lua_call(L, 1, 1);
        if (lua_tointeger(L, -1) != 1) {
            state.SkipWithError("wrong value");
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(int64_t(state.iterations()) * kCalls);
}
BENCHMARK(BM_ValueCalls_Lua)->Unit(benchmark::kMillisecond);

}  // namespace
