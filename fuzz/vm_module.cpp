// An executable module over arbitrary bytes: it loads or fails, and a loaded
// one is placed, linked against itself and searched without any write
// outside its code image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/vm/vcs_module.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data, size);
    ExecutableModule module;
    int nResult = module.ReadModule(pFile);
    delete pFile;
    if (nResult != 0) {
        return 0;
    }
    NameTable classes;
    NameTable natives;
    classes.Add(u"SSystem::Buffer");
    uint32_t nSymbols = module.Relocate(2, classes, natives);
    if (nSymbols != module.GetSymbols().GetLength()) {
        std::abort();
    }
    ExecutableModule* modules[] = {nullptr, nullptr, &module};
    module.LinkImports(modules, 3);
    for (uint32_t nOffset : {0u, 4u, 100u, 0xFFFFFFFFu}) {
        module.FindFunctionAt(nOffset, nullptr);
    }
    for (uint32_t i = 0; i < module.GetFunctions().GetLength(); ++i) {
        const auto* pInfo = module.GetFunctions().GetAt(i)->m_value;
        uint32_t nCount = pInfo->GetBlockCount();
        uint32_t nTag, nSize;
        const uint8_t* p;
        for (uint32_t k = 0; k < nCount; ++k) {
            if (!pInfo->GetBlock(k, nTag, p, nSize) ||
                p + nSize > pInfo->m_blocks.GetData() + pInfo->m_blocks.GetLength()) {
                std::abort();
            }
        }
    }
    return 0;
}
