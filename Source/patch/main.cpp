// quillmere-patch: puts the patch it carries into the installed game.
#include <cstdio>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "common/base/archive/exe_image_file.h"
#include "common/base/vsl_file.h"
#include "patch/patch_app.h"
#include "patch/patch_texts.h"
#include "patch/resource_image.h"
#include "platform/io/executable_section.h"

namespace {

// The program's one application object.
CPatchApp theApp;

// This text is a printf format whose single %s takes the program name, so a literal percent sign
// added here must be doubled.
const char kUsage[] =
    "Usage: %s [--help | --version]\n"
    "Shows the patch dialog; its start button puts the patch this program\n"
    "carries into the game installed on this machine (registry value\n"
    "InstallLocation of the game's uninstall key).\n"
    "Exit status: 0 when the patch was applied, 1 when it failed (the cause\n"
    "is written to the standard error and to $XDG_STATE_HOME/qgx/quillmere-patch.log),\n"
    "2 when the dialog was left without applying it or the arguments are wrong.\n"
    "--version prints the version the patch installs (as the about box says it),\n"
    "then the program's own version resource.\n"
    "QGX_DIALOG_BACKEND=gtk|terminal chooses the dialog's backend.\n";

// The texts of the version resource in the program's resource image; those
// it is made with when the program carries no image yet.
std::vector<std::pair<std::string, std::string>> VersionTexts() {
    std::vector<std::pair<std::string, std::string>> texts;
    // Declared before the image, which reads through it, so that the image is destroyed first.
    ERawFile self;
    EXEImageFileObject image;
    // Each step works on what the one before it opened, and the first failure skips the rest. The
    // length limit is checked before the buffer is allocated, so a damaged length cannot ask for a
    // huge one.
    if (self.OpenSection(Platform::ProgramFilePath().c_str(), PatchTexts::kResourceSection,
                         VSL_FILE_READ | VSL_FILE_SHARE_READ) == 0 &&
        image.OpenPEImageFile(&self) == nullptr &&
        image.OpenResource(vslResourceId(16), vslResourceId(1), 0) == nullptr &&
        image.GetLength() <= 65536) {
        std::vector<uint8_t> bytes(image.GetLength());
        if (image.Read(bytes.data(), uint32_t(bytes.size())) == bytes.size() &&
            PatchResourceImage::ReadVersionStrings(bytes.data(), bytes.size(), &texts) &&
            !texts.empty()) {
            return texts;
        }
    }
    // Also reached after a short read, a block that does not parse or an empty list; anything
    // already put in texts is dropped.
    return PatchResourceImage::VersionStrings();
}

}  // namespace

int main(int argc, char** argv) {
    // argv may be empty, hence the fixed name. A path is cut to its last component:
    // "/opt/game/quillmere-patch" becomes "quillmere-patch".
    const char* pszProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "quillmere-patch";
    if (const char* pszSlash = std::strrchr(pszProgram, '/')) {
        pszProgram = pszSlash + 1;
    }
    // The first argument decides, because every path through the body returns: "--help --foo"
    // prints the help and gives 0, "--foo --help" gives 2. The dialog is run only when there are
    // no arguments.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(kUsage, pszProgram);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::string strName = PatchTexts::kInternalName;
            std::string strVersion = PatchTexts::kFileVersion;
            const auto texts = VersionTexts();
            for (const auto& [key, value] : texts) {
                // A text without the key leaves the value as it was, so the built-in name and
                // version stand when the resource lacks them.
                strName = key == "InternalName" ? value : strName;
                strVersion = key == "FileVersion" ? value : strVersion;
            }
            // The version the patch installs first: what a player asks for.
            std::printf("%s\n", PatchTexts::kAboutVersionText);
            std::printf("%s %s\n", strName.c_str(), strVersion.c_str());
            for (const auto& [key, value] : texts) {
                std::printf("%s: %s\n", key.c_str(), value.c_str());
            }
            return 0;
        }
        std::fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", pszProgram, argv[i]);
        return 2;
    }
    return theApp.Execute(argc, argv);
}
