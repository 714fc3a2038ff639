// A headless WindowSprite over a tree of 5,000 sprites whose positions are
// set every frame inside lock/unlock, for 600 frames: from a script
// (Sprite.setPosition through the runtime's overload choice and the binding,
// the lock through WindowSprite.lock and unlock) beside the same updates
// from C++ (MGLSprite::SetPosition under MGLSprite::Lock). Target: the
// script side's frame time at most 1.5 times the C++ side's. The _Compiled
// rows run the same script class on a machine that compiles its methods to
// VM code at their declaration; the _CompiledNative rows also turn that VM
// code into machine code (script_compiled_machine.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_window_sprite.h"
#include "script_compiled_machine.h"

namespace {

using namespace Ondrel;

// Times moving every child of a window sprite, frame by frame, from a script and from C++. Both
// sides build the same WindowBenchTree and make the same position updates between one lock and one
// unlock per frame. RunWindowBenchScript prepares a machine, lets a script object collect the
// children in its setup method, and then times only calls of its run method; two flags choose how
// the script's methods are executed. The tree is declared before the machine and outlives it,
// since script objects refer to its sprites.
constexpr uint32_t kWindowBenchSprites = 5000;
// One benchmark iteration is all 600 frames, which makes 600 x 5,000 = 3,000,000 position updates.
constexpr uint32_t kWindowBenchFrames = 600;

// The window sprite with its children, its headless window open.
class WindowBenchTree {
public:
    WindowBenchTree() {
        // The last argument 0 keeps a value already set in the environment, so a backend chosen
        // outside wins. It has to be set before the window is created.
        setenv("QGX_WINDOW_BACKEND", "headless", 0);
        m_pWindow = new MirelGL::MGLWindowSprite;
        // Zero means success. A failure is only recorded, and the children are still added;
        // callers must test m_bOpen before timing.
        m_bOpen = m_pWindow->CreateWindow(u"bench", 320, 240, 0, nullptr) == 0;
        for (uint32_t i = 0; i < kWindowBenchSprites; ++i) {
            auto* pSprite = new MirelGL::MGLSprite;
            m_pWindow->GetSpritePart()->AddChild(pSprite);
            m_sprites.push_back(pSprite);
        }
    }
    ~WindowBenchTree() {
        // The children are detached before they are deleted, so the parent is not left with
        // pointers to freed sprites. The vector's plain pointers own them, which is why the class
        // cannot be copied.
        m_pWindow->GetSpritePart()->RemoveAllChildren();
        for (MirelGL::MGLSprite* pSprite : m_sprites) {
            delete pSprite;
        }
        m_pWindow->GetWindowPart()->CloseWindow();
        delete m_pWindow;
    }
    WindowBenchTree(const WindowBenchTree&) = delete;
    WindowBenchTree& operator=(const WindowBenchTree&) = delete;

    MirelGL::MGLWindowSprite* m_pWindow = nullptr;
    std::vector<MirelGL::MGLSprite*> m_sprites;
    bool m_bOpen = false;
};

void RunWindowBenchScript(benchmark::State& state, bool bCompile, bool bNative) {
    WindowBenchTree tree;
    odRegisterScriptEngineClasses();
    ScriptBench::CompiledMachineSetup compiled;
    auto* pVM = new ODVirtualMachine;
    ODVirtualMachine& vm = *pVM;
    vm.Initialize(0x7F);
    // Must come between Initialize and RunScript: methods are compiled when their class is
    // declared, so a setting applied after the script has run would miss FrameBench.
    compiled.Apply(vm, bCompile, bNative);
    ODContext* pContext = vm.GetMainContext();
    // setup looks up the children once and stores them in an array, which keeps getChildAt out of
    // the timing. run copies the members into locals first, so its inner loop measures setPosition
    // rather than member lookups.
    vm.RunScript(pContext,
                 u"class FrameBench {\n"
                 u"  WindowSprite w; Sprite[] s; int n;\n"
                 u"  void setup(WindowSprite win) {\n"
                 u"    w = win; n = w.getChildCount(); s = new Sprite[n];\n"
                 u"    for (int i = 0; i < n; i++) { s[i] = w.getChildAt(i); }\n"
                 u"  }\n"
                 u"  void run(int frames) {\n"
                 u"    WindowSprite win = w; Sprite[] sp = s; int count = n;\n"
                 u"    for (int f = 0; f < frames; f++) {\n"
                 u"      win.lock();\n"
                 u"      for (int i = 0; i < count; i++) { sp[i].setPosition(i + f, f); }\n"
                 u"      win.unlock();\n"
                 u"    }\n"
                 u"  }\n"
                 u"}\n",
                 u"window_sprite_bench.od");
    ODObject* pBench = pContext->EvaluateText(u"new FrameBench()", nullptr, nullptr);
    ODObject* pWindow =
        odNewNativeObject(pContext, u"WindowSprite", tree.m_pWindow->GetSpritePart(), false);
    if (pBench != nullptr && pWindow != nullptr) {
        // &pWindow serves as an argument array of one element. The call's result is released at
        // once, as it is not needed.
        pContext->ReleaseObject(pContext->CallMethod(pBench, u"setup", &pWindow, 1, 0, nullptr));
    }
    // Made once and passed to each run, so creating the argument is not timed.
    ODObject* pFrames = pContext->NewInteger(kWindowBenchFrames, ODInteger::widthS64);
    // This one test covers loading the script, creating both objects and the setup call, because
    // an exception from any of them is still pending here.
    if (!tree.m_bOpen || pContext->GetException() != nullptr || pBench == nullptr ||
        pWindow == nullptr) {
        state.SkipWithError("the script or the window does not start");
        delete pVM;
        compiled.Shutdown();
        return;
    }
    for (auto _ : state) {
        pContext->ReleaseObject(pContext->CallMethod(pBench, u"run", &pFrames, 1, 0, nullptr));
    }
    // Checked once after the loop, so the timed part carries no test of its own.
    if (pContext->GetException() != nullptr) {
        state.SkipWithError("the loop raised");
    }
    // Items are frames, not sprites, so the reported rate reads as frames per second and compares
    // directly with the C++ row.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWindowBenchFrames);
    // The report is taken while the machine still exists. Then the objects are released, the
    // machine is deleted, and Shutdown comes last, the same order as on the early exit.
    compiled.Report(state);
    pContext->ReleaseObject(pFrames);
    pContext->ReleaseObject(pWindow);
    pContext->ReleaseObject(pBench);
    delete pVM;
    compiled.Shutdown();
}

void BM_WindowSpriteFrames_Script(benchmark::State& state) {
    RunWindowBenchScript(state, false, false);
}
void BM_WindowSpriteFrames_Compiled(benchmark::State& state) {
    RunWindowBenchScript(state, true, false);
}
void BM_WindowSpriteFrames_CompiledNative(benchmark::State& state) {
    RunWindowBenchScript(state, true, true);
}

void BM_WindowSpriteFrames_Cpp(benchmark::State& state) {
    WindowBenchTree tree;
    if (!tree.m_bOpen) {
        state.SkipWithError("the window does not open");
        return;
    }
    MirelGL::MGLSprite* pRoot = tree.m_pWindow->GetSpritePart();
    for (auto _ : state) {
        for (uint32_t f = 0; f < kWindowBenchFrames; ++f) {
            pRoot->Lock(-1);
            for (uint32_t i = 0; i < kWindowBenchSprites; ++i) {
                // Matches the script's setPosition(i + f, f). Positions differ from one frame to
                // the next, and from the last frame (i + 599, 599) back to the first (i, 0), so no
                // update repeats the position already set.
                tree.m_sprites[i]->SetPosition(static_cast<double>(i + f), static_cast<double>(f));
            }
            pRoot->Unlock();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWindowBenchFrames);
}

}  // namespace

// The time shown is for 600 frames: 600 ms means 1 ms per frame.
BENCHMARK(BM_WindowSpriteFrames_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowSpriteFrames_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowSpriteFrames_Compiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowSpriteFrames_CompiledNative)->Unit(benchmark::kMillisecond);
