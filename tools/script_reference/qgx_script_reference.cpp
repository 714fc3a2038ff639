// qgx-script-reference: writes the script class reference (Markdown pages,
// docs/script-reference/) from the class tables of a script machine that has
// every class a script of qgx-run-environment can reach: the runtime's own
// classes, the script class library and the engine classes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "script_reference/script_reference.h"

namespace {

constexpr const char* kUsage =
    "usage: qgx-script-reference FOLDER\n"
    "Writes the script class reference (README.md and one page per class group) into FOLDER,\n"
    "which must exist: the classes, bases, constructors, methods with their declared types\n"
    "and defaults, members, constants and engine callbacks of every class a script of\n"
    "qgx-run-environment can reach, read from the registered class tables.\n";

bool WriteFile(const std::string& strPath, const std::string& strText) {
    FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        std::fprintf(stderr, "qgx-script-reference: cannot write %s: %s\n", strPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    const bool bWritten = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    const bool bClosed = std::fclose(pFile) == 0;
    if (!bWritten || !bClosed) {
        std::fprintf(stderr, "qgx-script-reference: cannot write %s\n", strPath.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && argv[1][0] == '-') {
        std::fprintf(stderr, "qgx-script-reference: unknown option %s (see --help)\n", argv[1]);
        return 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "qgx-script-reference: expected one FOLDER (see --help)\n");
        return 2;
    }
    const std::string strFolder = argv[1];

    // The classes of qgx-run-environment's scripts: its host registers the
    // engine classes (which register the system classes and the runtime's
    // groups first) and initialises each machine with every group.
    Ondrel::odRegisterScriptEngineClasses();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x7F);
    for (const auto& [strFile, strText] : ScriptReference::GeneratePages(vm)) {
        if (!WriteFile(strFolder + "/" + strFile, strText)) {
            return 1;
        }
    }
    return 0;
}
