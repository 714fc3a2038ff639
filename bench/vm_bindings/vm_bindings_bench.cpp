// The system bindings beside their references, in one run:
// - File_Read of 64 KiB blocks from a cached 256 MiB file through the native
//   (the bounce buffer and its scopes included) beside read(2) into a heap
//   buffer with the same block size;
// - a VM loop calling SSystem::Synchronism::Value 10^6 times from VM code on
//   the standard VM's own thread, beside Lua 5.4 calling a registered C
//   function as often;
// - a 64-byte TCP ping-pong over loopback: a VM module writing and reading a
//   socket wrapper through the File natives, beside the same exchange with
//   send(2) and recv(2) (the same echo thread answers both).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_socket_object.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "support/vm_assembler.h"

namespace {

namespace fs = std::filesystem;
using namespace VCSMirel2;

// Sets up three pairs of benchmarks, each pair doing the same work through the VM's natives and
// through a plain reference. The file pair shares one file made on first use and calls the read
// native directly with a hand-filled Context. The call and ping-pong benchmarks assemble byte
// code, wrap it in a module image, read that back from memory, attach it to an initialized VM and
// enter it by function address. One CallFunction covers a whole batch of calls or round trips, so
// entering the VM weighs little. PingEchoServer answers either kind of client on its own thread,
// and its destructor waits for that thread.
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
        // The error_code overload makes a missing directory a plain false instead of an exception,
        // and the temporary directory is used then.
        fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        m_path = (base / ("qgx-binding-bench-" + std::to_string(random()))).string();
        std::vector<char> block(1 << 20, 'q');
        std::ofstream out(m_path, std::ios::binary);
        // Writes whole blocks, so kFileSize has to be a multiple of the block size: 256 MiB / 1
        // MiB gives 256 writes. The readers compare their totals with kFileSize.
        for (uint64_t i = 0; i < kFileSize / block.size(); ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~BindingBenchFile() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

BindingBenchFile& BenchFile() {
    // Created on the first call, so a run that selects neither file benchmark does not write 256
    // MiB. Both file benchmarks then read the same file.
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
    // No interpreter runs in this benchmark, so the Context is filled by hand: the native is given
    // its VM and a running state, and its result is picked up from REG_ACC.
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    // Widens the path byte by byte, which suits an ASCII path. Path returns a reference, so both
    // iterators belong to the same string.
    const std::u16string path(BenchFile().Path().begin(), BenchFile().Path().end());
    SSystem::SFileInterface* pFile = vm.OpenFile(path.c_str(), 0x12);
    if (pFile == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    uint64_t nFile;
    {
        // The lock covers only the registration; the scope ends it before the timed reads begin.
        WorldLock world;
        nFile = vm.AddObject(new FileObject(path.c_str(), pFile, 0x12, true), 0);
    }
    const uint64_t nBuffer = vm.AllocateMemory(kBlock, 0);
    for (auto _ : state) {
        uint64_t args[3] = {nFile, 0, 0};
        // Rewinds through the interface the file object was built on, so each iteration reads the
        // whole file from its start.
        pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        uint64_t nTotal = 0;
        for (;;) {
            // Buffer and size are set again before each call, so the loop does not depend on the
            // native leaving its argument slots unchanged.
            args[1] = nBuffer;
            args[2] = kBlock;
            vcs_nakedcall_SSystem_File_Read(&c, args);
            const uint64_t n = c.regs[VCSMirel2Processor::REG_ACC];
            // Zero marks the end of the file. With full blocks that is 256 MiB / 64 KiB = 4096
            // reads and one more that returns 0.
            if (n == 0) {
                break;
            }
            nTotal += n;
        }
        // A read that stops early would otherwise show up as a faster run.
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
            // Ends on end of file and on an error alike; the total compared below tells the two
            // apart.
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
    // The arguments lie above the slot at SP, 8 bytes each, in the order of the array given to
    // CallFunction: args[0] at 8, args[1] at 16.
    a.Load(VCSMirel2Processor::MEMORY_64, VCSMirel2Processor::REG_SP, 6, 8);   // n
    a.Load(VCSMirel2Processor::MEMORY_64, VCSMirel2Processor::REG_SP, 7, 16);  // ref
    a.Bind(loop);
    // r5 = all ones while n is not 0.
    a.Move(5, 6).Binary(0xC0, 5, VCSMirel2Processor::REG_ZERO).JumpIfClear(5, done);
    a.Push(7);
    // Notes where the native's index lies, one byte past the start of the instruction, for the
    // module's native table. It has to be taken before SysCall moves the position on.
    nativeRefs.push_back(a.Position() + 1);
    a.SysCall(0);
    // The caller drops the pushed argument. Without this the stack would grow by 8 bytes a round,
    // about 8 MB over 10^6 calls, and Ret would not find its return address. r6 and r7 have to
    // survive the native call, as they are not loaded again.
    a.AddSp(8).AddImm(6, 6, -1).Jump(loop);
    a.Bind(done);
    a.Ret();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    // Position is the code size here, so the function is recorded after its last instruction has
    // been emitted.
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
        // The semaphore starts at 1 and nothing in the loop changes it, so Value has a known
        // result, which the check on CallFunction's return value relies on.
        nSemaphore = vm.AddObject(new SemaphoreObject(1, 1), 0);
    }
    const uint64_t nLoop = vm.GetFunctionAddress(u"Loop", nullptr);
    const uint64_t args[2] = {uint64_t(kCalls), nSemaphore};
    for (auto _ : state) {
        // Runs all kCalls rounds in one entry. The return value is that of the last call, so it
        // stands for the batch.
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
    // The number of results handed to Lua, not the value; the value is the integer pushed above.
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
        // Consumes the function and its argument and leaves one result, which the pop below
        // removes, so the Lua stack is level after each iteration.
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

// --- TCP ping-pong ---

constexpr int64_t kRoundTrips = 2000;
// Shared by the echo server, the byte code and the plain client. They have to agree, because the
// server answers only once it has a full block; a shorter message would leave both ends waiting.
constexpr uint32_t kPingBytes = 64;

// An echo server on 127.0.0.1: one connection, every 64 bytes sent back.
class PingEchoServer {
public:
    PingEchoServer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The port is left at 0, so the system picks a free one and getsockname reads it back. On
        // a failure m_nPort stays 0 and no thread starts, which is what the benchmarks test.
        // Listening begins before the thread exists, so a client can connect even if accept has
        // not been reached yet.
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        m_nPort = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            const int s = accept(m_listener, nullptr, nullptr);
            if (s < 0) {
                return;
            }
            char buffer[kPingBytes];
            for (;;) {
                uint32_t nHave = 0;
                // TCP keeps no message boundaries: 64 bytes may arrive as 40 and then 24, so the
                // block is gathered before it is echoed. A closed or failed connection ends the
                // thread.
                while (nHave < kPingBytes) {
                    const ssize_t n = recv(s, buffer + nHave, kPingBytes - nHave, 0);
                    if (n <= 0) {
                        close(s);
                        return;
                    }
                    nHave += uint32_t(n);
                }
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the process.
                if (send(s, buffer, kPingBytes, MSG_NOSIGNAL) != ssize_t(kPingBytes)) {
                    close(s);
                    return;
                }
            }
        });
    }
    ~PingEchoServer() {
        // The client has closed (the thread then ends), or never came: the
        // listener's shutdown wakes the accept.
        if (m_listener >= 0) {
            shutdown(m_listener, SHUT_RDWR);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        // Closed after the join, so the thread cannot be using a descriptor number that has
        // already been given to something else.
        if (m_listener >= 0) {
            close(m_listener);
        }
    }
    uint16_t Port() const { return m_nPort; }

private:
    int m_listener = -1;
    uint16_t m_nPort = 0;
    std::thread m_thread;
};

// PingPong(n, socket, buffer): n times, File::Write 64 bytes then
// File::Read until 64 came back; r0 the bytes of the last read.
std::vector<uint8_t> PingPongModule() {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_ACC;
    using VCSMirel2Processor::REG_SP;
    using VCSMirel2Processor::REG_ZERO;
    VmTest::VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    // Emits a native call and records where its index lies. The index selects a name by its place
    // in the list passed to Natives below, so 0 is Write and 1 is Read.
    auto sysCall = [&](uint32_t nNative) {
        nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
    };
    auto loop = a.NewLabel();
    auto receive = a.NewLabel();
    auto done = a.NewLabel();
    a.Load(MEMORY_64, REG_SP, 6, 8);    // n
    a.Load(MEMORY_64, REG_SP, 7, 16);   // socket
    a.Load(MEMORY_64, REG_SP, 16, 24);  // buffer
    a.MoveImm(18, kPingBytes);
    a.Bind(loop);
    a.Move(5, 6).Binary(0xC0, 5, REG_ZERO).JumpIfClear(5, done);
    // Lays out socket, buffer and length as one 24-byte argument block from r1 to r3, which the
    // AddSp(24) after the call removes.
    a.Move(1, 7).Move(2, 16).Move(3, 18).PushN(1, 3);
    sysCall(0);  // File::Write
    // r17 counts the bytes received in this round trip and starts again at 0 after each write.
    a.AddSp(24).MoveImm(17, 0);
    a.Bind(receive);
    // Read(socket, buffer + have, 64 - have)
    a.Move(1, 7).Move(2, 16).Binary(0xA0, 2, 17).Move(3, 18).Binary(0xA1, 3, 17).PushN(1, 3);
    sysCall(1);  // File::Read
    // Adds what this read delivered. If the first read gives 40, r17 is 40 and the next one asks
    // for 24 bytes at buffer + 40.
    a.AddSp(24).Binary(0xA0, 17, REG_ACC);
    // Nothing read: the peer is gone.
    a.Move(5, REG_ACC).Binary(0xC0, 5, REG_ZERO).JumpIfClear(5, done);
    // Reads again while r17 differs from 64, then counts the round trip and goes back to the
    // write.
    a.Move(5, 17).Binary(0xC0, 5, 18).JumpIfSet(5, receive);
    a.AddImm(6, 6, -1).Jump(loop);
    a.Bind(done);
    // A completed run returns 64. A peer that closes midway leaves a smaller count, which the
    // benchmark reports as a short exchange. r17 is first set inside the loop, so n has to be at
    // least 1.
    a.Move(REG_ACC, 17).Ret();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"PingPong", 0, 0, int32_t(a.Position()));
    writer.Natives({u"SSystem::File::Write", u"SSystem::File::Read"}, nativeRefs);
    return writer.Build();
}

void BM_PingPong_VM(benchmark::State& state) {
    vcsRegisterSystemBindings();
    // Declared before the VM and so destroyed after it: the destructor joins the echo thread,
    // which waits in recv until the client's socket is closed.
    PingEchoServer server;
    BindingBenchVM vm;
    ExecutableModule module;
    VmTest::MemoryFile file(PingPongModule());
    if (server.Port() == 0 || module.ReadModule(file.Get()) != 0) {
        state.SkipWithError("set-up");
        return;
    }
    vm.Initialize();
    if (vm.AttachModule(&module, -1) != nullptr) {
        state.SkipWithError("attach");
        return;
    }
    // The client socket made and connected through the Socket natives.
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    uint64_t nSocket;
    {
        WorldLock world;
        nSocket = vm.AddObject(new SocketObject(), 0);
    }
    const std::u16string host = u"127.0.0.1";
    // Counts UTF-16 code units with the terminator, in bytes: (9 + 1) * 2 = 20.
    const uint32_t nHostBytes = uint32_t(host.size() + 1) * 2;
    const uint64_t nHost = vm.AllocateMemory(nHostBytes, 0);
    std::memcpy(vm.GetHostPointer(nHost, nHostBytes), host.c_str(), nHostBytes);
    uint64_t create[4] = {nSocket, 0, 2, 0};
    uint64_t connect[3] = {nSocket, nHost, server.Port()};
    vcs_nakedcall_SSystem_Socket_Create(&c, create);
    // The order of the tests matters: Connect runs only if Create left 0 in REG_ACC, and the last
    // test reads the value that Connect put there.
    if (c.regs[VCSMirel2Processor::REG_ACC] != 0 ||
        vcs_nakedcall_SSystem_Socket_Connect(&c, connect) != nullptr ||
        c.regs[VCSMirel2Processor::REG_ACC] != 0) {
        state.SkipWithError("connect");
        vm.Shutdown();
        return;
    }
    const uint64_t nBuffer = vm.AllocateMemory(kPingBytes, 0);
    // Filled once, because each round trip sends from this buffer and receives the same bytes back
    // into it.
    std::memset(vm.GetHostPointer(nBuffer, kPingBytes), 'p', kPingBytes);
    const uint64_t nPingPong = vm.GetFunctionAddress(u"PingPong", nullptr);
    const uint64_t args[3] = {uint64_t(kRoundTrips), nSocket, nBuffer};
    for (auto _ : state) {
        // One call makes all kRoundTrips exchanges in byte code, matching the inner loop of the
        // plain version.
        const uint64_t nLast = vm.CallFunction(nPingPong, args, 3);
        if (nLast != kPingBytes) {
            state.SkipWithError(("short exchange: " + std::to_string(nLast)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
    vm.Shutdown();  // closes the socket; the echo thread ends
}
BENCHMARK(BM_PingPong_VM)->Unit(benchmark::kMillisecond);

void BM_PingPong_Plain(benchmark::State& state) {
    PingEchoServer server;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || server.Port() == 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect");
        if (s >= 0) {
            close(s);
        }
        return;
    }
    char buffer[kPingBytes];
    std::memset(buffer, 'p', sizeof buffer);
    for (auto _ : state) {
        for (int64_t i = 0; i < kRoundTrips; ++i) {
            if (send(s, buffer, kPingBytes, MSG_NOSIGNAL) != ssize_t(kPingBytes)) {
                state.SkipWithError("send");
                break;
            }
            uint32_t nHave = 0;
            // Gathers the full echo before the next send, as the byte code does, so one block at a
            // time is under way.
            while (nHave < kPingBytes) {
                const ssize_t n = recv(s, buffer + nHave, kPingBytes - nHave, 0);
                if (n <= 0) {
                    state.SkipWithError("recv");
                    break;
                }
                nHave += uint32_t(n);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
    // Has to happen before the server goes out of scope, since its destructor joins a thread that
    // waits for this end to close.
    close(s);
}
BENCHMARK(BM_PingPong_Plain)->Unit(benchmark::kMillisecond);

}  // namespace
