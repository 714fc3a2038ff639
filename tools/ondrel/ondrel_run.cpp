// ondrel_run: runs an Ondrel script file in a fresh script machine.
//
//   ondrel_run [-f FLAGS] [-I DIR]... [-v] SCRIPT [ARGUMENT...]
//
//   -f FLAGS  the class-group flags of the machine (decimal, or hexadecimal
//             with 0x); by default every group (0x7F), of which those the
//             linked libraries registered add their classes
//   -I DIR    a directory searched for scripts and imports (repeatable, in
//             the order given)
//   -v        shows the library's debug output (such as each script load)
//             and, with --compile, one line per function on the standard
//             error: compiled to native code, compiled to VM code, or left
//             to the interpreter with the reason
//
// The script sees its arguments as the global String array "arguments" and
// has the host's function print(values...), which writes the values' texts
// separated by one space and a line break to the standard output. The
// system group brings "System", "Console" and "Math", and the script class
// library's "File", "InputStream", "OutputStream", "Runnable" and "Thread";
// the checksum group (0x04) the library's checksum, random-number and cipher
// stream classes. Console writes to the same standard output, and print
// keeps the order of both.
//
// Load errors are printed as "FILE:LINE:COLUMN: error: MESSAGE" with the
// line below, each as soon as it is found (the script still runs after
// them, so a text cut short inside a loop's condition shows its error
// before the loop spins); an exception the script does not catch as
// "FILE:LINE:COLUMN: uncaught exception: MESSAGE". Either makes the exit
// status 1; so does a script that cannot be opened, with the system's reason.
// A wrong command line gives 2 and one line naming what is wrong (the usage
// only with --help, on the standard output).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_http_file.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_file.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/debug_output.h"
#include "support/ondrel_reports.h"

// The classes the runner registers; a build of the runner with more class
// libraries (the tests' ondrel_run_engine) names its own registration.
#ifndef QGX_ONDREL_REGISTER_CLASSES
#define QGX_ONDREL_REGISTER_CLASSES() Ondrel::odRegisterScriptClassLibrary()
#endif

namespace {

const char* const kUsage =
    "usage: ondrel_run [-f FLAGS] [-I DIR]... [-v] [--compile [--no-native]] SCRIPT "
    "[ARGUMENT...]\n"
    "\n"
    "  -f FLAGS   class-group flags of the machine (default 0x7F: every group)\n"
    "  -I DIR     a directory searched for scripts and imports (repeatable)\n"
    "  -v         show the library's debug output; with --compile, also one line per\n"
    "             function on stderr: \"FILE:LINE: function NAME: compiled to native\n"
    "             code\", \"... compiled to VM code\" or \"... interpreted: REASON\"\n"
    "  --compile  compile the script's functions to VM code where the compiler can\n"
    "  --no-native  with --compile: run that VM code on the VM's interpreter instead\n"
    "             of compiling it further to native code\n";

// One line naming what is wrong with the command line; status 2.
int UsageError(const std::string& strText) {
    std::fprintf(stderr, "ondrel_run: %s (ondrel_run --help shows the usage)\n", strText.c_str());
    return 2;
}

// Why the script cannot be read, as the system says it: looked for as given,
// then in the search directories; empty when one of them opens.
std::string OpenFailureReason(const std::string& strScript,
                              const std::vector<std::string>& searchPaths) {
    std::vector<std::filesystem::path> candidates = {strScript};
    if (std::filesystem::path(strScript).is_relative()) {
        for (const std::string& directory : searchPaths) {
            candidates.push_back(std::filesystem::path(directory) / strScript);
        }
    }
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(candidate, error);
        if (!std::filesystem::exists(status)) {
            continue;
        }
        if (std::filesystem::is_directory(status)) {
            return std::strerror(EISDIR);
        }
        std::FILE* pFile = std::fopen(candidate.c_str(), "rb");
        if (pFile == nullptr) {
            return std::strerror(errno);
        }
        std::fclose(pFile);
        return std::string();
    }
    return std::strerror(ENOENT);
}

// print(values...): the values' texts, one space apart, and a line break.
Ondrel::ODObject* Print(Ondrel::ODContext*, void*, Ondrel::ODObject*, Ondrel::ODObject** ppArgs,
                        int32_t nArgCount) {
    const std::string line = odToolPrintLine(ppArgs, nArgCount);
    // What Console wrote so far goes first.
    MirelGL::cout.Flush();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return nullptr;
}

// Gives the stream an open standard stream of the process (owned by it).
void AttachStandardStream(SSystem::SSyncBufferedFile& stream, const char16_t* pwszName,
                          uint32_t nMode) {
    auto* pFile = new SSystem::SFile();
    if (pFile->Open(pwszName, nMode) != 0) {
        delete pFile;
        return;
    }
    stream.AttachFile(pFile, true);
}

// Defines the host's globals: print and the arguments.
void DefineHostGlobals(Ondrel::ODVirtualMachine& vm, int argc, char** argv) {
    using namespace Ondrel;
    ODContext* pContext = vm.GetMainContext();
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
    pPrototype->m_pfnNative = &Print;
    auto* pFunction = new ODFunctionObject(pPrototype, vm.FindClass(u"Function"));
    pFunction->m_strName.AssignText(u"print");
    pContext->ReleaseObject(vm.DefineMember(pContext, u"print", pFunction));

    ODArray* pArguments = pContext->NewArray(kODArrayDefaultMaxLength, vm.FindClass(u"String"));
    for (int i = 0; i < argc; ++i) {
        ODObject* pText = pContext->NewString(SSystem::SString(argv[i]));
        pContext->ReleaseObject(pArguments->SetElementAt(pContext, i, pText));
    }
    pContext->ReleaseObject(vm.DefineMember(pContext, u"arguments", pArguments));
}

// -v with --compile: one line per function the machine compiled or left to
// the interpreter, placed at its declaration.
void ReportCompile(void*, Ondrel::ODContext* pContext, Ondrel::ODFunctionPrototype* pPrototype,
                   int32_t nResult, const Ondrel::ODCompileReport& report) {
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    pContext->GetCurrentSource(strFile, strLine, iPosition, nLine);
    std::string name;
    if (pPrototype->m_pClass != nullptr) {
        name = odToolNarrow(pPrototype->m_pClass->GetName()) + ".";
    }
    if (pPrototype->m_pFunction != nullptr) {
        name += odToolNarrow(pPrototype->m_pFunction->m_strName);
    }
    if (name.empty() || name.back() == '.') {
        name += "(anonymous)";
    }
    std::string what;
    if (nResult == Ondrel::ODCompilerDriver::resultCompiled) {
        what = report.m_bNative ? "compiled to native code" : "compiled to VM code";
        if (report.m_bSpeculated) {
            what += ", speculating on Integer parameters";
        }
    } else {
        what = "interpreted: ";
        if (report.m_nLine > 0) {
            what += "line " + std::to_string(report.m_nLine) + ": ";
        }
        what += odToolNarrow(report.m_strReason);
    }
    std::fprintf(stderr, "%s:%d: function %s: %s\n", odToolNarrow(strFile).c_str(), nLine,
                 name.c_str(), what.c_str());
}

// A script machine that prints each load error as it is recorded, rather
// than after the script has run.
class ReportingMachine : public Ondrel::ODVirtualMachine {
public:
    void AddError(const char16_t* pwszMessage, const char16_t* pwszFileName,
                  const char16_t* pwszLine, int32_t nLine, int32_t nColumn) override {
        std::lock_guard<std::mutex> hold(m_printing);
        const uint32_t nBefore = GetErrors().GetLength();
        Ondrel::ODVirtualMachine::AddError(pwszMessage, pwszFileName, pwszLine, nLine, nColumn);
        if (GetErrors().GetLength() > nBefore) {
            odToolPrintLoadError(*GetErrors()[nBefore]);
            std::fflush(stderr);
            m_nPrinted = nBefore + 1;
        }
    }
    // How many records are printed already.
    uint32_t GetPrintedCount() {
        std::lock_guard<std::mutex> hold(m_printing);
        return m_nPrinted;
    }

private:
    std::mutex m_printing;
    uint32_t m_nPrinted = 0;
};

}  // namespace

int main(int argc, char** argv) {
    uint32_t nFlags = 0x7F;
    bool bVerbose = false;
    bool bCompile = false;
    bool bNative = true;
    std::vector<std::string> searchPaths;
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
        } else if (std::strcmp(pArg, "--compile") == 0) {
            bCompile = true;
        } else if (std::strcmp(pArg, "--no-native") == 0) {
            bNative = false;
        } else if (std::strcmp(pArg, "-h") == 0 || std::strcmp(pArg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strncmp(pArg, "-I", 2) == 0) {
            const char* pDirectory = pArg[2] != 0 ? pArg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (pDirectory == nullptr) {
                return UsageError("-I needs a DIR");
            }
            searchPaths.emplace_back(pDirectory);
        } else if (std::strcmp(pArg, "-f") == 0 && i + 1 >= argc) {
            return UsageError("-f needs FLAGS");
        } else if (std::strcmp(pArg, "-f") == 0) {
            char* pEnd = nullptr;
            unsigned long nValue = std::strtoul(argv[++i], &pEnd, 0);
            if (pEnd == argv[i] || *pEnd != 0 || nValue > 0xFFFFFFFFul) {
                return UsageError(std::string("bad flags '") + argv[i] + "'");
            }
            nFlags = static_cast<uint32_t>(nValue);
        } else {
            return UsageError(std::string("unknown option '") + pArg + "'");
        }
    }
    if (i >= argc) {
        return UsageError("no SCRIPT given");
    }
    const char* pszScript = argv[i];
    if (!bVerbose) {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    }

    // "System", "Console", "Math", "File", "InputStream" and "OutputStream"
    // for the system group (flag 0x01) and "UsageMatcher" for the
    // string-parsing group (0x02); the console streams stand for the
    // process's standard input and output.
    QGX_ONDREL_REGISTER_CLASSES();
    AttachStandardStream(MirelGL::cin, u"<stdin>", SSystem::SFILE_OPEN_READ);
    AttachStandardStream(MirelGL::cout, u"<stdout>", SSystem::SFILE_OPEN_WRITE);
    // HttpInputStream's requests go through the default internet session
    // (opened on first use).
    SSystem::SInternetSession::OpenDefaultSession();

    int nStatus = 0;
    // Compiled functions run on a Mirel2 machine that outlives the script
    // machine (which detaches its modules from it when it goes).
    VCSMirel2::ScriptHostVM environment;
    {
        ReportingMachine vm;
        Ondrel::ODVirtualMachine* pVM = &vm;
        pVM->Initialize(nFlags);
        // The process ends with the machine: the built-in classes' native
        // methods need not be freed one by one.
        pVM->SetLeavePlainMethodsAtExit(true);
        if (bCompile) {
            pVM->SetMirelVM(&environment);
            pVM->SetCompileFunctions(true);
            pVM->SetCompileNative(bNative);
            if (bVerbose) {
                pVM->SetCompileReport(&ReportCompile, nullptr);
            }
        }
        for (const std::string& directory : searchPaths) {
            pVM->AddSearchPath(SSystem::SString(directory.c_str()).GetText());
        }
        DefineHostGlobals(*pVM, argc - i - 1, argv + i + 1);

        Ondrel::ODContext* pContext = pVM->GetMainContext();
        SSystem::SString strScript(pszScript);
        Ondrel::ODScript* pScript = pVM->LoadScript(pContext, strScript.GetText());
        if (odToolPrintLoadErrors(*pVM, vm.GetPrintedCount())) {
            nStatus = 1;
        }
        if (odToolPrintUncaughtException(pContext)) {
            nStatus = 1;
        }
        if (pScript == nullptr) {
            const std::string strReason = OpenFailureReason(pszScript, searchPaths);
            if (!strReason.empty()) {
                std::fprintf(stderr, "ondrel_run: cannot open the script %s: %s\n", pszScript,
                             strReason.c_str());
            }
            nStatus = 1;
        }
        // The machine's destructor stops its threads and cuts its classes'
        // cycles.
    }
    environment.Shutdown();
    // Flushes what Console wrote last and lets both files go.
    MirelGL::cout.ReleaseFile();
    MirelGL::cin.ReleaseFile();
    return nStatus;
}
