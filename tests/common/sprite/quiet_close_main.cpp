// A program that sets the library up, makes and frees sprites and closes the
// library: it prints nothing (no block left in the heaps, no thread noise).
#include "common/base/vsl_library.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_text.h"

int main() {
    qgxInitializeLibrary();
    {
        MirelGL::MGLSprite root;
        auto* pChild = new MirelGL::MGLSpriteText();
        root.AttachChild(pChild);
    }
    qgxCloseLibrary();
    return 0;
}
