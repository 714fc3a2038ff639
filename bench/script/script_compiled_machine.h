// A script machine set up to compile: with a Mirel2 machine and the flag
// that compiles every function at its declaration to VM code (and, for the
// native rows, that VM code to machine code when its module is attached).
// The benchmarks that run a script class on it count what the compiler did
// with the class's methods through the machine's compile report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_virtual_machine.h"
#include "common/vm/vcs_script_host_vm.h"

namespace ScriptBench {

class CompiledMachineSetup {
public:
    // Call before the script is run; does nothing when bCompile is false.
    void Apply(Ondrel::ODVirtualMachine& vm, bool bCompile, bool bNative) {
        if (!bCompile) {
            return;
        }
        m_pEnvironment = new VCSMirel2::ScriptHostVM();
        vm.SetMirelVM(m_pEnvironment);
        vm.SetCompileFunctions(true);
        vm.SetCompileNative(bNative);
        vm.SetCompileReport(&CompiledMachineSetup::Count, this);
    }
    // The Mirel2 machine outlives the script machine: shut it down after.
    void Shutdown() {
        if (m_pEnvironment != nullptr) {
            m_pEnvironment->Shutdown();
            delete m_pEnvironment;
            m_pEnvironment = nullptr;
        }
    }
    // Counters "compiled" (share of the declared functions the compiler
    // took) and "native" (share that entered machine code).
    void Report(benchmark::State& state) const {
        if (m_nDeclared != 0) {
            state.counters["compiled"] = double(m_nCompiled) / double(m_nDeclared);
            state.counters["native"] = double(m_nNative) / double(m_nDeclared);
        }
    }

private:
    static void Count(void* pData, Ondrel::ODContext*, Ondrel::ODFunctionPrototype*,
                      int32_t nResult, const Ondrel::ODCompileReport& report) {
        auto* pThis = static_cast<CompiledMachineSetup*>(pData);
        ++pThis->m_nDeclared;
        if (nResult == Ondrel::ODCompilerDriver::resultCompiled) {
            ++pThis->m_nCompiled;
            pThis->m_nNative += report.m_bNative ? 1 : 0;
        }
    }

    VCSMirel2::ScriptHostVM* m_pEnvironment = nullptr;
    uint32_t m_nDeclared = 0;
    uint32_t m_nCompiled = 0;
    uint32_t m_nNative = 0;
};

}  // namespace ScriptBench
