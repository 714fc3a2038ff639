// quillmere-patch: puts the patch it carries into the installed game.
#include "patch/patch_app.h"

namespace {

// The program's one application object.
CPatchApp theApp;

}  // namespace

int main(int argc, char** argv) {
    return theApp.Execute(argc, argv);
}
