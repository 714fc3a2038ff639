// RandomAccessFile.readLine over a 64 MiB text file of short lines, in one
// run beside std::getline on an std::ifstream of the same file:
// - the method's callback called from C++ line after line (the class's own
//   cost: a 256-byte read, the scan and a seek back per line),
// - the same calls from a script loop (adds the interpreter's call),
// - std::getline (target: the callback at least 0.5 of its lines per
//   second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_member_array.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// Lower limit for the size of the one text file that the three benchmarks read; each gets it from
// SharedLineFile before its timed loop, then turns iterations into lines and bytes per second. The
// two RandomAccessFile cases first make an untimed pass through a LineBenchHost and are skipped
// unless its count equals the number of lines written. The byte rates use this value rather than
// the exact file size, which can end up to 12 KiB above it.
constexpr uint64_t kLineFileBytes = 64ull * 1024 * 1024;

// A temporary folder with a text file of short lines ("line N", 6 to 13
// bytes with the LF), removed at the end.
class LineBenchFile {
public:
    LineBenchFile() {
        std::random_device random;
        // The random number in the name keeps runs at the same time out of each other's folder.
        m_folder = std::filesystem::temp_directory_path() /
                   ("qgx-random-access-bench-" + std::to_string(random()));
        std::filesystem::create_directories(m_folder);
        m_path = (m_folder / "lines.txt").string();
        // The stream is flushed and closed when the constructor ends, so a reader that gets the
        // path from a finished object sees the whole text.
        std::ofstream file(m_path, std::ios::binary);
        std::string chunk;
        uint64_t nWritten = 0;
        // nWritten grows only when a chunk is written, so the loop ends right after such a write.
        // Chunks are 65,536 to 65,548 bytes, so it takes 1,024 of them, a little over 5 million
        // lines, and the modulo does not wrap.
        for (uint64_t n = 0; nWritten < kLineFileBytes; ++n) {
            chunk += "line ";
            chunk += std::to_string(n % 10000000);
            chunk += '\n';
            ++m_nLines;
            if (chunk.size() >= 65536) {
                file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                nWritten += chunk.size();
                chunk.clear();
            }
        }
        file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~LineBenchFile() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor; the result is ignored.
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }
    const std::string& Path() const { return m_path; }
    int64_t Lines() const { return m_nLines; }

private:
    std::filesystem::path m_folder;
    std::string m_path;
    int64_t m_nLines = 0;
};

// Built on the first call and kept until the program exits, so the file is written once. Callers
// must ask for it before their timed loop, or writing 64 MiB would count as reading time.
LineBenchFile& SharedLineFile() {
    static LineBenchFile s_file;
    return s_file;
}

// Holds one script machine and offers two ways to read the whole file: a loop in script and a loop
// in C++ that calls the native callback directly. Both return the number of lines, or -1 when they
// could not run.
class LineBenchHost {
public:
    explicit LineBenchHost(const std::string& path) {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x03);
        m_pContext = m_vm.GetMainContext();
        // The path is pasted into the script as a string literal. The loop takes an empty string
        // as the end of the file, which works because the text has no empty lines.
        const std::string text =
            "function lineLoop() {\n"
            "  RandomAccessFile f = new RandomAccessFile(\"" +
            path +
            "\", \"r\");\n"
            "  int n = 0;\n"
            "  String s = f.readLine();\n"
            "  while (s.length() > 0) { n++; s = f.readLine(); }\n"
            "  f.close();\n"
            "  return n;\n"
            "}\n";
        m_vm.RunScript(m_pContext, SString(text.c_str()).GetText(), u"line_bench.od");
        m_bReady = m_vm.GetErrors().GetLength() == 0 && m_pContext->GetException() == nullptr;
        ODClass* pClass = m_pContext->FindClass(u"RandomAccessFile");
        // Finds the callback once, so the native loop pays for no lookup by name. If the class or
        // method is not found, m_pReadLine stays null and RunNativeLoop returns -1.
        for (uint32_t i = 0; pClass != nullptr && i < pClass->m_methods.GetCount(); ++i) {
            ODMember* pMember = pClass->m_methods.GetAt(i);
            if (pMember != nullptr && pMember->m_strName == u"readLine") {
                auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember->m_pValue);
                if (pFunction != nullptr && pFunction->GetPrototypeCount() != 0) {
                    m_pReadLine = pFunction->GetPrototype(0);
                }
            }
        }
        m_path = SString(path.c_str());
    }
    int64_t RunScriptLoop() {
        ODObject* pResult = m_pContext->EvaluateText(u"lineLoop()", nullptr, nullptr);
        // Stays -1 if the evaluation gives no object; that never equals a line count, so the
        // benchmark is skipped.
        int64_t n = -1;
        if (pResult != nullptr) {
            pResult->GetInteger(n);
        }
        m_pContext->ReleaseObject(pResult);
        m_pContext->ClearException();
        return n;
    }
    // Every line through the method's callback; the count.
    int64_t RunNativeLoop() {
        // Each call opens the file anew, so each pass starts at the first line.
        SString strExpression(u"new RandomAccessFile(\"");
        strExpression += m_path;
        strExpression += u"\", \"r\")";
        ODObject* pFile = m_pContext->EvaluateText(strExpression.GetText(), nullptr, nullptr);
        if (pFile == nullptr || m_pReadLine == nullptr) {
            m_pContext->ClearException();
            return -1;
        }
        int64_t n = 0;
        // One buffer for every line's copy, as std::getline's loop below
        // reuses its string.
        SString strLine;
        for (;;) {
            ODObject* pLine =
                m_pReadLine->m_pfnNative(m_pContext, m_pReadLine->m_pUserData, pFile, nullptr, 0);
            // The order of the tests matters: a null result must stop the chain before ToString. A
            // null, a failed conversion and an empty string all end the loop.
            const bool bLine = pLine != nullptr && pLine->ToString(strLine) && !strLine.IsEmpty();
            // Released before the break, so the last result is let go too and millions of line
            // objects do not pile up.
            m_pContext->ReleaseObject(pLine);
            if (!bLine) {
                break;
            }
            ++n;
        }
        m_pContext->ReleaseObject(pFile);
        return n;
    }

    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    ODFunctionPrototype* m_pReadLine = nullptr;
    SString m_path;
    bool m_bReady = false;
};

void BM_RandomAccessFile_ReadLine_Native(benchmark::State& state) {
    LineBenchFile& file = SharedLineFile();
    LineBenchHost host(file.Path());
    // This pass checks the count and also touches the whole file before timing starts.
    if (host.RunNativeLoop() != file.Lines()) {
        state.SkipWithError("readLine does not give every line");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.RunNativeLoop());
    }
    state.SetItemsProcessed(state.iterations() * file.Lines());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineFileBytes));
}

void BM_RandomAccessFile_ReadLine_Script(benchmark::State& state) {
    LineBenchFile& file = SharedLineFile();
    LineBenchHost host(file.Path());
    if (!host.m_bReady || host.RunScriptLoop() != file.Lines()) {
        state.SkipWithError("the script loop does not read every line");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.RunScriptLoop());
    }
    state.SetItemsProcessed(state.iterations() * file.Lines());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineFileBytes));
}

void BM_RandomAccessFile_ReadLine_StdGetline(benchmark::State& state) {
    LineBenchFile& file = SharedLineFile();
    for (auto _ : state) {
        // Opened inside the timed loop, as the other two cases also open their file once per pass.
        std::ifstream in(file.Path(), std::ios::binary);
        std::string line;
        int64_t n = 0;
        while (std::getline(in, line)) {
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * file.Lines());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineFileBytes));
}

}  // namespace

BENCHMARK(BM_RandomAccessFile_ReadLine_Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomAccessFile_ReadLine_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomAccessFile_ReadLine_StdGetline)->Unit(benchmark::kMillisecond);
