// qgx-make-script-module: writes the main module of an application whose
// code is an Ondrel script.
//
//   qgx-make-script-module OUTPUT SCRIPT
//
// The module's main function hands its argument text and the script's path
// (looked up through the application's environment when it runs) to the
// native "Ondrel::RunScript", which compiles the script's functions to VM
// code of the application's VM and runs it; main returns the native's
// result (0, or 1 when the script failed). The module has no static
// initialiser. The exit status is 0, 1 when the file cannot be written, 2 for
// a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/script/compiler/od_module_maker.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_context.h"

namespace {

const char* const kUsage =
    "usage: qgx-make-script-module OUTPUT SCRIPT\n"
    "\n"
    "Writes the main module OUTPUT of an application whose code is the Ondrel script\n"
    "SCRIPT (a path the application's environment resolves when it runs).\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != 0) {
            std::fprintf(stderr,
                         "qgx-make-script-module: unknown option '%s' "
                         "(qgx-make-script-module --help shows the usage)\n",
                         argv[i]);
            return 2;
        }
    }
    if (argc != 3 || argv[1][0] == 0 || argv[2][0] == 0) {
        std::fprintf(stderr,
                     "qgx-make-script-module: expected OUTPUT and SCRIPT "
                     "(qgx-make-script-module --help shows the usage)\n");
        return 2;
    }
    using namespace VCSMirel2Processor;
    Ondrel::ExecutableModuleMaker maker;
    const SSystem::SString strScript(argv[2]);
    // main(pszArgument): r0 = Ondrel::RunScript(script, pszArgument).
    const uint32_t nMain = maker.GetCodePosition();
    maker.EmitLoad(1, MEMORY_64, REG_SP, 8);
    maker.EmitPush(1);
    maker.EmitLoadString(2, strScript.GetText());
    maker.EmitPush(2);
    maker.EmitCallNative(u"Ondrel::RunScript");
    maker.EmitAdjustStack(16);
    const uint8_t kReturn = 0xD8;
    maker.GetCodeFile().Put(&kReturn, 1);
    const uint32_t nEnd = maker.GetCodePosition();
    maker.AddFunction(u"main", nMain, nEnd - nMain);
    maker.SetEntryPoints(nMain, VCSMirel2::ExecutableModule::NO_ENTRY);

    SSystem::SFile* pFile = SSystem::SFile::OpenPlainFile(
        SSystem::SString(argv[1]), SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE);
    const bool bWritten =
        pFile != nullptr && !maker.HasWriteFailed() && maker.WriteModule(pFile) == 0;
    delete pFile;
    if (!bWritten) {
        std::fprintf(stderr, "qgx-make-script-module: %s: cannot write the module\n", argv[1]);
        return 1;
    }
    return 0;
}
