// quillmere-patch: puts the patch it carries into the installed game.
#include <cstdio>
#include <cstring>

#include "patch/patch_app.h"
#include "patch/patch_texts.h"

namespace {

// The program's one application object.
CPatchApp theApp;

const char kUsage[] =
    "Usage: %s [--help | --version]\n"
    "Shows the patch dialog; its start button puts the patch this program\n"
    "carries into the game installed on this machine (registry value\n"
    "InstallLocation of the game's uninstall key).\n"
    "Exit status: 0 when the patch was applied, 1 when it failed (the cause\n"
    "is written to the standard error and to $XDG_STATE_HOME/qgx/quillmere-patch.log),\n"
    "2 when the dialog was left without applying it or the arguments are wrong.\n"
    "QGX_DIALOG_BACKEND=gtk|terminal chooses the dialog's backend.\n";

}  // namespace

int main(int argc, char** argv) {
    const char* pszProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "quillmere-patch";
    if (const char* pszSlash = std::strrchr(pszProgram, '/')) {
        pszProgram = pszSlash + 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(kUsage, pszProgram);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf(
                "%s %s\nFileDescription: %s\nFileVersion: %s\nInternalName: %s\n"
                "ProductVersion: %s\n",
                PatchTexts::kInternalName, PatchTexts::kFileVersion, PatchTexts::kFileDescription,
                PatchTexts::kFileVersion, PatchTexts::kInternalName, PatchTexts::kProductVersion);
            return 0;
        }
        std::fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", pszProgram, argv[i]);
        return 2;
    }
    return theApp.Execute(argc, argv);
}
