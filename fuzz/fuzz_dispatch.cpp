// qgx_fuzz: every fuzz target in one program. The target is the name the
// program was started under (build/<tree>/fuzz/<target> is a link to it), or
// QGX_FUZZ_TARGET when it runs under its own name. libFuzzer's options and
// corpus folders are the target's as before.
//
// QGX_FUZZ_STOP_MS=N ends a run N milliseconds after it started, but never
// before every input of the corpus folders has been run once: libFuzzer's
// own -max_total_time counts whole seconds and stops one to two seconds late,
// which doubled the test command's short runs. The run ends with status 0
// after the input in hand has finished; libFuzzer has by then written every
// new input to the corpus folder and checked each input for leaks as it ran.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fuzz_registry.h"

namespace {

const QgxFuzzTarget* g_pTarget = nullptr;

// The short-run stop: when it is due and how many inputs come before it.
bool g_bStopArmed = false;
std::chrono::steady_clock::time_point g_stopAt;
uint64_t g_nInputsBeforeStop = 0;
uint64_t g_nInputsRun = 0;

uint64_t CountCorpusFiles(int nArgc, char** ppArgv) {
    uint64_t nFiles = 0;
    for (int i = 1; i < nArgc; ++i) {
        if (ppArgv[i][0] == '-') {
            continue;
        }
        std::error_code error;
        const std::filesystem::path path(ppArgv[i]);
        if (std::filesystem::is_regular_file(path, error)) {
            ++nFiles;
            continue;
        }
        for (std::filesystem::recursive_directory_iterator it(path, error), end;
             !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error)) {
                ++nFiles;
            }
        }
    }
    return nFiles;
}

void ArmShortRunStop(int nArgc, char** ppArgv) {
    const char* pszMs = std::getenv("QGX_FUZZ_STOP_MS");
    if (pszMs == nullptr || *pszMs == '\0') {
        return;
    }
    char* pszEnd = nullptr;
    const long long nMs = std::strtoll(pszMs, &pszEnd, 10);
    if (*pszEnd != '\0' || nMs <= 0) {
        return;
    }
    g_bStopArmed = true;
    g_stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    // libFuzzer runs an empty input, then every corpus file, before it mutates.
    g_nInputsBeforeStop = CountCorpusFiles(nArgc, ppArgv) + 1;
}

const char* BaseName(const char* pszPath) {
    const char* pszSlash = std::strrchr(pszPath, '/');
    return pszSlash != nullptr ? pszSlash + 1 : pszPath;
}

[[noreturn]] void ListTargetsAndExit(const char* pszAsked) {
    if (pszAsked != nullptr) {
        std::fprintf(stderr, "qgx_fuzz: no fuzz target named '%s'\n", pszAsked);
    } else {
        std::fprintf(stderr,
                     "qgx_fuzz: run it as a link named after a target, or set QGX_FUZZ_TARGET\n");
    }
    std::fprintf(stderr, "targets:");
    for (const QgxFuzzTarget* p = g_qgxFuzzTargets; p->pszName != nullptr; ++p) {
        std::fprintf(stderr, " %s", p->pszName);
    }
    std::fprintf(stderr, "\n");
    std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv) {
    const char* pszName = (*pArgc > 0) ? BaseName((*pArgv)[0]) : "qgx_fuzz";
    if (std::strcmp(pszName, "qgx_fuzz") == 0) {
        pszName = std::getenv("QGX_FUZZ_TARGET");
        if (pszName == nullptr || *pszName == '\0') {
            ListTargetsAndExit(nullptr);
        }
    }
    for (const QgxFuzzTarget* p = g_qgxFuzzTargets; p->pszName != nullptr; ++p) {
        if (std::strcmp(p->pszName, pszName) == 0) {
            g_pTarget = p;
            break;
        }
    }
    if (g_pTarget == nullptr) {
        ListTargetsAndExit(pszName);
    }
    ArmShortRunStop(*pArgc, *pArgv);
    return g_pTarget->pfnInitialize != nullptr ? g_pTarget->pfnInitialize(pArgc, pArgv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const int nResult = g_pTarget->pfnTestOneInput(pData, nSize);
    if (g_bStopArmed && ++g_nInputsRun > g_nInputsBeforeStop &&
        std::chrono::steady_clock::now() >= g_stopAt) {
        g_bStopArmed = false;
        std::fprintf(stderr, "qgx_fuzz: %s: stopped after %llu inputs (QGX_FUZZ_STOP_MS)\n",
                     g_pTarget->pszName, static_cast<unsigned long long>(g_nInputsRun));
        std::fflush(nullptr);
        // Not exit(): libFuzzer takes an exit from inside the target for a fault.
        std::_Exit(0);
    }
    return nResult;
}
