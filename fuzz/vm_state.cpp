// A saved VM heap over arbitrary bytes: a load either fails and leaves the
// heap as it was, or gives objects whose memory translates, whose heap
// buffers serve and free blocks, and which save again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vm_fuzz_support.h"

using namespace VCSMirel2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vm_fuzz::FuzzVM vm;
    auto* pKeep = new BufferObject();
    uint64_t nKeep = vm.AddObject(pKeep, 0);
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data, size);
    int nResult = vm.LoadHeapState(pFile, nullptr);
    delete pFile;
    if (nResult != 0 && vm.GetObject(vcsPointerHandle(nKeep)) != pKeep) {
        std::abort();  // a failed load changed the heap
    }
    ObjectHeap* pHeap = vm.GetHeap(0);
    for (uint32_t i = 0; i < pHeap->GetSlotCount() && i < 64; ++i) {
        Object* p = pHeap->GetAt(i);
        if (p == nullptr) {
            continue;
        }
        uint32_t h = p->GetHandle();
        BUFFER_INFO info{};
        if (p->GetBufferInfo(info) != 0 && info.m_nSize != 0) {
            auto* pFirst = static_cast<uint8_t*>(vm.GetHostPointer(info.m_nBase, h, 1));
            auto* pLast =
                static_cast<uint8_t*>(vm.GetHostPointer(info.m_nBase + info.m_nSize - 1, h, 1));
            if (pFirst == nullptr || pLast == nullptr) {
                std::abort();
            }
            *pFirst ^= 1;  // the sanitizer sees every byte that is not there
            *pLast ^= 1;
        }
        if (auto* pBuffer = vslDynamicCast<HeapBufferObject>(p)) {
            uint32_t nOffset;
            if (pBuffer->AllocateBlock(nOffset, 24)) {
                std::memset(pBuffer->GetData() + nOffset, 0xEE, 24);
                if (pBuffer->ReallocateBlock(nOffset, 100)) {
                    std::memset(pBuffer->GetData() + nOffset, 0xDD, 100);
                }
                pBuffer->FreeBlock(nOffset);
            }
        }
    }
    uint64_t nBlock = vm.AllocateMemory(40, 0);
    if (nBlock != 0 && vm.GetHostPointer(nBlock, 40) == nullptr) {
        std::abort();
    }
    vm.FreeMemory(nBlock, nullptr);
    SSystem::SFileInterface* pOut = vm_fuzz::OpenInput(nullptr, 0);
    vm.SaveHeapState(pOut, nullptr);
    delete pOut;
    // References hold their targets through the heap; detach before it goes.
    for (uint32_t i = 0; i < pHeap->GetSlotCount(); ++i) {
        if (auto* pReference = vslDynamicCast<ReferenceObject>(pHeap->GetAt(i))) {
            pReference->Detach();
        }
    }
    return 0;
}
