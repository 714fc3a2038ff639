// The script class library's native methods called from script loops, in one
// run:
// - 10^6 calls of InputStream.readInt and of File.exists, beside the same
//   loop calling an empty script method of a script class (the native call
//   should cost no more than the script call: ratio <= 1.0);
// - read(Uint8Pointer, off, len) of 64 KiB blocks over a 256 MiB file from a
//   script loop, beside the same reads on an SBufferedFile from C++ (target:
//   at least 0.9 of its throughput).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

constexpr int64_t kClassCalls = 1000000;
constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kLargeFile = 256ull * 1024 * 1024;

// A temporary folder with a file of n bytes, removed at the end.
class ClassBenchFile {
public:
    explicit ClassBenchFile(uint64_t nBytes) {
        std::random_device random;
        m_folder = std::filesystem::temp_directory_path() /
                   ("qgx-script-class-bench-" + std::to_string(random()));
        std::filesystem::create_directories(m_folder);
        m_path = (m_folder / "data.bin").string();
        std::ofstream file(m_path, std::ios::binary);
        std::vector<char> block(kBlock);
        // Letters: no byte 0x1A, at which the buffered file ends a read (the
        // text end-of-file mark), so every read moves whole blocks.
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>('A' + i % 26);
        }
        for (uint64_t n = 0; n < nBytes; n += block.size()) {
            file.write(block.data(),
                       static_cast<std::streamsize>(std::min<uint64_t>(block.size(), nBytes - n)));
        }
    }
    ~ClassBenchFile() {
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::filesystem::path m_folder;
    std::string m_path;
};

// A machine with the library's classes and the loops as script functions.
class ClassBenchHost {
public:
    explicit ClassBenchHost(const std::string& path) {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x01);
        m_pContext = m_vm.GetMainContext();
        const std::string text =
            "class Empty { void nop() {} }\n"
            "function readLoop() {\n"
            "  InputStream in = new InputStream(\"" +
            path +
            "\");\n"
            "  for (int k = 0; k < 1000000; k++) in.readInt();\n"
            "  in.close();\n"
            "}\n"
            "function existsLoop() {\n"
            "  File f = new File(\"" +
            path +
            "\");\n"
            "  for (int k = 0; k < 1000000; k++) f.exists();\n"
            "}\n"
            "function emptyLoop() {\n"
            "  Empty e = new Empty();\n"
            "  for (int k = 0; k < 1000000; k++) e.nop();\n"
            "}\n"
            "function blockLoop() {\n"
            "  InputStream in = new InputStream(\"" +
            path +
            "\");\n"
            "  Uint8Pointer p = new Uint8Pointer(new ArrayBuffer(65536));\n"
            "  int total = 0;\n"
            "  int n = in.read(p, 0, 65536);\n"
            "  while (n > 0) { total += n; n = in.read(p, 0, 65536); }\n"
            "  in.close();\n"
            "  return total;\n"
            "}\n";
        m_vm.RunScript(m_pContext, SString(text.c_str()).GetText(), u"class_bench.od");
        m_bReady = m_vm.GetErrors().GetLength() == 0 && m_pContext->GetException() == nullptr;
    }
    // Runs one of the loops; false after an error.
    bool Run(const char16_t* pwszCall, int64_t* pnResult = nullptr) {
        ODObject* pResult = m_pContext->EvaluateText(pwszCall, nullptr, nullptr);
        if (pResult != nullptr && pnResult != nullptr) {
            pResult->GetInteger(*pnResult);
        }
        m_pContext->ReleaseObject(pResult);
        const bool bRight = m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
        return bRight;
    }

    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    bool m_bReady = false;
};

void RunClassLoop(benchmark::State& state, const char16_t* pwszCall) {
    ClassBenchFile file(4 * kClassCalls);
    ClassBenchHost host(file.Path());
    if (!host.m_bReady || !host.Run(pwszCall)) {
        state.SkipWithError("the script loop does not run");
        return;
    }
    for (auto _ : state) {
        host.Run(pwszCall);
    }
    state.SetItemsProcessed(state.iterations() * kClassCalls);
}

void BM_ScriptClass_ReadIntLoop(benchmark::State& state) {
    RunClassLoop(state, u"readLoop()");
}

void BM_ScriptClass_FileExistsLoop(benchmark::State& state) {
    RunClassLoop(state, u"existsLoop()");
}

void BM_ScriptClass_EmptyScriptMethodLoop(benchmark::State& state) {
    RunClassLoop(state, u"emptyLoop()");
}

void BM_ScriptClass_BlockReads_Script(benchmark::State& state) {
    ClassBenchFile file(kLargeFile);
    ClassBenchHost host(file.Path());
    int64_t nTotal = 0;
    if (!host.m_bReady || !host.Run(u"blockLoop()", &nTotal) ||
        static_cast<uint64_t>(nTotal) != kLargeFile) {
        state.SkipWithError("the block loop does not read the file");
        return;
    }
    for (auto _ : state) {
        host.Run(u"blockLoop()", &nTotal);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}

void BM_ScriptClass_BlockReads_BufferedFile(benchmark::State& state) {
    ClassBenchFile file(kLargeFile);
    const SString strPath(file.Path().c_str());
    std::vector<uint8_t> block(kBlock);
    for (auto _ : state) {
        auto* pFile = SSystem::SFile::OpenPlainFile(strPath.GetText(), 0x12);
        if (pFile == nullptr) {
            state.SkipWithError("cannot open the file");
            return;
        }
        SSystem::SBufferedFile buffered(static_cast<SSystem::SFileOpener*>(pFile), pFile, true);
        uint64_t nTotal = 0;
        for (uint32_t n; (n = buffered.Read(block.data(), kBlock)) > 0;) {
            nTotal += n;
        }
        benchmark::DoNotOptimize(nTotal);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}

}  // namespace

BENCHMARK(BM_ScriptClass_ReadIntLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptClass_FileExistsLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptClass_EmptyScriptMethodLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptClass_BlockReads_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptClass_BlockReads_BufferedFile)->Unit(benchmark::kMillisecond);
