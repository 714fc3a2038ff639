// The sprite classes called from scripts, each beside the same work done
// from C++ in the same run:
// - 10,000 sprites under one root, each with a timer, advanced 600 frames:
//   script timers (a class derived from SpriteTimer, dispatched through the
//   event adaptor in a fresh context per call) beside MGLSpriteTimers doing
//   the same work (items: timer calls; the per-dispatch cost is the time
//   per item);
// - Sprite.setPosition called through the script runtime's overload choice
//   and the binding, beside MGLSprite::SetPosition under the sprite's lock
//   (both move the sprite, so both invalidate the old and the new bounds;
//   target: the script call at most 1.5 times the C++ call).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_drawer.h"

namespace {

using namespace Ondrel;

constexpr uint32_t kSprites = 10000;
constexpr uint32_t kFrames = 600;

class SpriteBenchHost {
public:
    SpriteBenchHost() {
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
        m_pContext = m_vm.GetMainContext();
        m_vm.RunScript(m_pContext,
                       u"class BenchTimer extends SpriteTimer {\n"
                       u"  long total = 0;\n"
                       u"  boolean onTimer(Sprite s, int ms) { total += ms; return false; }\n"
                       u"}\n",
                       u"sprite_bench.od");
        m_bReady = m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
    }
    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    bool m_bReady = false;
};

// The C++ timer doing the script timer's work.
class BenchCppTimer : public MirelGL::MGLSpriteTimer {
public:
    bool OnTimer(MirelGL::MGLSprite*, int64_t nMilliSec) override {
        m_nTotal += nMilliSec;
        return false;
    }
    int64_t m_nTotal = 0;
};

void BM_SpriteTimers_Script(benchmark::State& state) {
    SpriteBenchHost host;
    if (!host.m_bReady) {
        state.SkipWithError("the script does not run");
        return;
    }
    MirelGL::MGLSprite root;
    std::vector<MirelGL::MGLSprite*> sprites;
    std::vector<ODObject*> timers;
    for (uint32_t i = 0; i < kSprites; ++i) {
        auto* pSprite = new MirelGL::MGLSprite;
        ODObject* pTimer = host.m_pContext->NewObject(u"BenchTimer");
        auto* pEngine =
            pTimer != nullptr ? vslDynamicCast<MirelGL::MGLSpriteTimer>(pTimer) : nullptr;
        if (pEngine == nullptr) {
            state.SkipWithError("no timer");
            return;
        }
        pSprite->AddTimer(pEngine);
        root.AddChild(pSprite);
        sprites.push_back(pSprite);
        timers.push_back(pTimer);
    }
    for (auto _ : state) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            root.TickFrame(16);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSprites * kFrames);
    root.RemoveAllChildren();
    for (ODObject* pTimer : timers) {
        host.m_pContext->ReleaseObject(pTimer);
    }
    for (MirelGL::MGLSprite* pSprite : sprites) {
        delete pSprite;
    }
}

void BM_SpriteTimers_Cpp(benchmark::State& state) {
    MirelGL::MGLSprite root;
    std::vector<MirelGL::MGLSprite*> sprites;
    std::vector<BenchCppTimer*> timers;
    for (uint32_t i = 0; i < kSprites; ++i) {
        auto* pSprite = new MirelGL::MGLSprite;
        auto* pTimer = new BenchCppTimer;
        pSprite->AddTimer(pTimer);
        root.AddChild(pSprite);
        sprites.push_back(pSprite);
        timers.push_back(pTimer);
    }
    for (auto _ : state) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            root.TickFrame(16);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSprites * kFrames);
    root.RemoveAllChildren();
    for (BenchCppTimer* pTimer : timers) {
        delete pTimer;
    }
    for (MirelGL::MGLSprite* pSprite : sprites) {
        delete pSprite;
    }
}

void BM_SpriteSetPosition_Script(benchmark::State& state) {
    SpriteBenchHost host;
    ODContext* pContext = host.m_pContext;
    MirelGL::MGLSprite root;
    auto* pSprite = new MirelGL::MGLSprite;
    ODObject* pObject = odNewNativeObject(pContext, u"Sprite", pSprite, true);
    root.AddChild(pSprite);
    ODObject* apArgs[2][2] = {{pContext->NewNumber(1.0), pContext->NewNumber(2.0)},
                              {pContext->NewNumber(3.0), pContext->NewNumber(4.0)}};
    uint32_t i = 0;
    for (auto _ : state) {
        pContext->ReleaseObject(
            pContext->CallMethod(pObject, u"setPosition", apArgs[i & 1], 2, 0, nullptr));
        ++i;
    }
    if (pContext->GetException() != nullptr) {
        state.SkipWithError("the call raised");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    root.RemoveAllChildren();
    for (auto& pair : apArgs) {
        pContext->ReleaseObject(pair[0]);
        pContext->ReleaseObject(pair[1]);
    }
    pContext->ReleaseObject(pObject);
}

void BM_SpriteSetPosition_Cpp(benchmark::State& state) {
    MirelGL::MGLSprite root;
    MirelGL::MGLSprite sprite;
    root.AddChild(&sprite);
    const double aPositions[2][2] = {{1.0, 2.0}, {3.0, 4.0}};
    uint32_t i = 0;
    for (auto _ : state) {
        sprite.LockAtSource(__FILE__, __LINE__, -1);
        sprite.SetPosition(aPositions[i & 1][0], aPositions[i & 1][1]);
        sprite.Unlock();
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    root.RemoveAllChildren();
}

}  // namespace

BENCHMARK(BM_SpriteTimers_Script)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SpriteTimers_Cpp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SpriteSetPosition_Script);
BENCHMARK(BM_SpriteSetPosition_Cpp);
