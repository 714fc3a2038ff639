// A program that sets the library up, makes and frees sprites and closes the
// library, and runs a stock thread: it prints nothing (no block left in the
// heaps, no thread noise).
#include <atomic>
#include <chrono>
#include <thread>

#include "common/base/vsl_library.h"
#include "common/system/s_thread.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_text.h"

int main() {
    qgxInitializeLibrary();
    {
        MirelGL::MGLSprite root;
        auto* pChild = new MirelGL::MGLSpriteText();
        root.AttachChild(pChild);
    }
    // A stock thread (the first one of the process is a new one).
    static std::atomic<bool> s_bRan{false};
    SSystem::SThread::BeginStockThread([](void*) { s_bRan = true; }, nullptr);
    while (!s_bRan) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    qgxCloseLibrary();
    return 0;
}
