// The Sprite methods by ID path called from a script, beside the same calls
// from C++ in the same run: a tree of depth 6 (a root and five levels below
// it) with 10 children per node, 111,111 sprites, the leaves rectangle
// sprites; each iteration makes 100,000 calls, alternately setSpriteText
// and getSpriteRectangle, on the leaf paths in turn ("3\7\0\9\4"), which the
// sprite resolves from the root by ID (target: the script at most 1.5 times
// the C++ calls). The script side runs one script loop per iteration; the
// C++ side calls MGLSprite::SetSpriteText and GetSpriteRectangle. The
// _Compiled rows run the same script class on a machine that compiles its
// methods to VM code at their declaration; the _CompiledNative rows also
// turn that VM code into machine code (script_compiled_machine.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "script_compiled_machine.h"

namespace {

using namespace Ondrel;

constexpr uint32_t kItemLevels = 5;  // below the root
constexpr uint32_t kItemFanOut = 10;
constexpr uint32_t kItemCalls = 100000;
constexpr uint32_t kItemPaths = 1000;  // leaf paths used in turn

// The tree: every sprite owned by its parent; built once for both sides.
class ItemBenchTree {
public:
    ItemBenchTree() { Grow(&m_root, 0); }
    ~ItemBenchTree() { m_root.RemoveAllChildren(); }
    MirelGL::MGLSprite m_root;

private:
    void Grow(MirelGL::MGLSprite* pParent, uint32_t nLevel) {
        for (uint32_t i = 0; i < kItemFanOut; ++i) {
            MirelGL::MGLSprite* pChild = nullptr;
            if (nLevel + 1 == kItemLevels) {
                auto* pLeaf = new MirelGL::MGLSpriteRectangle;
                pLeaf->SetRectangleSize(8 + static_cast<int32_t>(i), 4);
                pChild = pLeaf;
            } else {
                pChild = new MirelGL::MGLSprite;
            }
            pChild->SetID(SSystem::SString(std::to_string(i).c_str()));
            pChild->SetPosition(static_cast<double>(i), static_cast<double>(nLevel));
            pParent->AttachChild(pChild);
            if (nLevel + 1 < kItemLevels) {
                Grow(pChild, nLevel + 1);
            }
        }
    }
};

ItemBenchTree& ItemBenchSharedTree() {
    static ItemBenchTree* s_pTree = new ItemBenchTree;
    return *s_pTree;
}

std::u16string ItemBenchText(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Leaf paths spread over the tree, with the digits of a multiplicative walk.
std::vector<std::string> ItemBenchPaths() {
    std::vector<std::string> paths;
    uint32_t n = 12345;
    for (uint32_t k = 0; k < kItemPaths; ++k) {
        n = n * 1103515245u + 12345u;
        uint32_t v = (n >> 8) % 100000;
        std::string path;
        for (uint32_t level = 0; level < kItemLevels; ++level) {
            path = std::to_string(v % 10) + (path.empty() ? "" : "\\" + path);
            v /= 10;
        }
        paths.push_back(path);
    }
    return paths;
}

void RunItemBenchScript(benchmark::State& state, bool bCompile, bool bNative) {
    odRegisterScriptEngineClasses();
    ScriptBench::CompiledMachineSetup compiled;
    auto* pVM = new ODVirtualMachine;
    ODVirtualMachine& vm = *pVM;
    vm.Initialize(0x7F);
    compiled.Apply(vm, bCompile, bNative);
    ODContext* pContext = vm.GetMainContext();
    ItemBenchTree& tree = ItemBenchSharedTree();
    // The paths as a script array, the loop as a script method.
    std::u16string script =
        u"class ItemBench {\n"
        u"  String[] paths;\n"
        u"  void setup() {\n"
        u"    paths = new String[" +
        ItemBenchText(std::to_string(kItemPaths)) + u"];\n";
    const std::vector<std::string> paths = ItemBenchPaths();
    for (uint32_t k = 0; k < kItemPaths; ++k) {
        std::string line = "    paths[" + std::to_string(k) + "] = \"";
        for (char c : paths[k]) {
            line += c == '\\' ? "\\\\" : std::string(1, c);
        }
        line += "\";\n";
        script += ItemBenchText(line);
    }
    script +=
        u"  }\n"
        u"  int run(Sprite root) {\n"
        u"    int found = 0;\n"
        u"    for (int i = 0; i < 100000; i += 2) {\n"
        u"      String p = paths[(i / 2) % 1000];\n"
        u"      root.setSpriteText(p, \"x\");\n"
        u"      if (root.getSpriteRectangle(p) != null) { found++; }\n"
        u"    }\n"
        u"    return found;\n"
        u"  }\n"
        u"}\n";
    vm.RunScript(pContext, script.c_str(), u"sprite_item_bench.od");
    ODObject* pBench = pContext->EvaluateText(u"new ItemBench()", nullptr, nullptr);
    if (pBench != nullptr) {
        pContext->ReleaseObject(pContext->CallMethod(pBench, u"setup", nullptr, 0, 0, nullptr));
    }
    ODObject* pRoot = odNewNativeObject(pContext, u"Sprite", &tree.m_root, false);
    if (pContext->GetException() != nullptr || pRoot == nullptr || pBench == nullptr) {
        state.SkipWithError("the script does not run");
        delete pVM;
        compiled.Shutdown();
        return;
    }
    int64_t nFound = 0;
    for (auto _ : state) {
        ODObject* pResult = pContext->CallMethod(pBench, u"run", &pRoot, 1, 0, nullptr);
        if (pResult == nullptr || pResult->Dereference() == nullptr ||
            !pResult->Dereference()->GetInteger(nFound)) {
            SSystem::SString strError(u"the loop raised");
            if (ODObject* pError = pContext->GetException()) {
                pError->ToString(strError);
            }
            SSystem::SArray<uint8_t> bytes;
            const uint8_t* pText = strError.ToAnsi(bytes);
            state.SkipWithError(pText != nullptr ? reinterpret_cast<const char*>(pText) : "?");
            break;
        }
        pContext->ReleaseObject(pResult);
    }
    if (nFound != kItemCalls / 2) {
        state.SkipWithError("a path found nothing");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItemCalls);
    compiled.Report(state);
    pContext->ReleaseObject(pRoot);
    pContext->ReleaseObject(pBench);
    delete pVM;
    compiled.Shutdown();
}

void BM_SpriteItemByPath_Script(benchmark::State& state) {
    RunItemBenchScript(state, false, false);
}
void BM_SpriteItemByPath_Compiled(benchmark::State& state) {
    RunItemBenchScript(state, true, false);
}
void BM_SpriteItemByPath_CompiledNative(benchmark::State& state) {
    RunItemBenchScript(state, true, true);
}

void BM_SpriteItemByPath_Cpp(benchmark::State& state) {
    ItemBenchTree& tree = ItemBenchSharedTree();
    std::vector<SSystem::SString> paths;
    for (const std::string& path : ItemBenchPaths()) {
        paths.emplace_back(path.c_str());
    }
    const SSystem::SString strText(u"x");
    int64_t nFound = 0;
    for (auto _ : state) {
        nFound = 0;
        for (uint32_t i = 0; i < kItemCalls; i += 2) {
            const char16_t* pwszPath = paths[(i / 2) % kItemPaths].GetText();
            tree.m_root.SetSpriteText(pwszPath, strText);
            MirelGL::MGLBoundRect rect{0, 0, -1, -1};
            if (tree.m_root.GetSpriteRectangle(pwszPath, &rect)) {
                ++nFound;
            }
        }
        benchmark::DoNotOptimize(nFound);
    }
    if (nFound != kItemCalls / 2) {
        state.SkipWithError("a path found nothing");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItemCalls);
}

}  // namespace

BENCHMARK(BM_SpriteItemByPath_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteItemByPath_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteItemByPath_Compiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteItemByPath_CompiledNative)->Unit(benchmark::kMillisecond);
