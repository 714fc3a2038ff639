// qgx-run-environment: starts an application through the environment VM.
//
//   qgx-run-environment [-v] ENVIRONMENT [ARGUMENT...]
//
//   -v  shows the library's debug output on the standard error (the
//       start-up's steps, plug-ins, fonts and archives that failed to load)
//
// The environment file is read (the save directory, the mounted folders and
// archives, the plug-ins, the fonts, sound and OpenGL settings, the VM
// settings), the start-up sequence runs (update check, pending files,
// requirements), the main module that the file's "src" names is loaded
// (through the mounted archives and folders) and compiled to native code when
// the file's "vm" element enables the compiler, and its static initialiser
// and main function run. Main gets the arguments joined by single spaces as
// its text.
//
// The exit status is the low 8 bits of main's result. A start-up step that
// fails or is declined, a main module that cannot be loaded, and a static
// initialiser or main that fails give 1 and one line on the standard error;
// a wrong command line gives 2.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_context.h"
#include "platform/core/debug_output.h"

namespace {

const char* const kUsage =
    "usage: qgx-run-environment [-v] ENVIRONMENT [ARGUMENT...]\n"
    "\n"
    "  -v  show the library's debug output on the standard error\n"
    "\n"
    "Runs the application that the environment file describes: its main module's\n"
    "static initialiser and main (main gets the ARGUMENTs joined by spaces). The exit\n"
    "status is the low 8 bits of main's result; 1 when the start fails.\n";

int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-run-environment: %s (qgx-run-environment --help shows the usage)\n",
                 strText.c_str());
    return 2;
}

std::string Narrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

int Fail(const char* pszEnvironment, const std::string& strText) {
    std::fprintf(stderr, "qgx-run-environment: %s: %s\n", pszEnvironment, strText.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool bVerbose = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* pArg = argv[i];
        if (std::strcmp(pArg, "--") == 0) {
            ++i;
            break;
        }
        if (pArg[0] != '-' || pArg[1] == 0) {
            break;
        }
        if (std::strcmp(pArg, "-v") == 0) {
            bVerbose = true;
        } else if (std::strcmp(pArg, "-h") == 0 || std::strcmp(pArg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return UsageError(std::string("unknown option '") + pArg + "'");
        }
    }
    if (i >= argc) {
        return UsageError("no ENVIRONMENT given");
    }
    const char* pszEnvironment = argv[i++];
    std::string argument;
    for (; i < argc; ++i) {
        if (!argument.empty()) {
            argument += ' ';
        }
        argument += argv[i];
    }
    if (!bVerbose) {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    }
    SSystem::SFile* pFile =
        SSystem::SFile::OpenPlainFile(SSystem::SString(pszEnvironment), SSystem::SFILE_OPEN_READ);
    if (pFile == nullptr) {
        return Fail(pszEnvironment, "cannot open the environment file");
    }
    int nStatus = 0;
    {
        VCSMirel2::EnvironmentVM vm;
        const int nStart = vm.Initialize(pFile, nullptr);
        delete pFile;
        if (nStart != 0) {
            const std::string text = Narrow(vm.GetErrorText());
            return Fail(pszEnvironment, !text.empty() ? text
                                                      : "the start-up stopped (result " +
                                                            std::to_string(nStart) + ")");
        }
        // The native code compiler is registered only when the environment
        // enables it ("vm" element, jit_compiler): the standard VM compiles
        // every module it attaches whenever a compiler is registered.
        if (vm.IsEnabledMirel2JITCompiler()) {
            vcsJitInstall();
        }
        if (vm.LoadMainModule(nullptr) != 0) {
            return Fail(pszEnvironment, Narrow(vm.GetErrorText()));
        }
        const int nStatic = vm.StaticInitialize();
        if (nStatic != 0) {
            return Fail(pszEnvironment,
                        "the static initialiser failed (result " + std::to_string(nStatic) + ")");
        }
        if (vm.Main(SSystem::SString(argument.c_str())) != 0) {
            return Fail(pszEnvironment, "main failed");
        }
        VCSMirel2::Context* pContext = vm.GetMainThread()->GetThreadContext();
        nStatus = int(pContext->regs[VCSMirel2Processor::REG_ACC] & 0xFF);
        vm.Shutdown();
    }
    return nStatus;
}
