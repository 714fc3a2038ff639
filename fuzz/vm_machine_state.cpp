// A saved VM state over arbitrary bytes: the flag word, the main thread's
// record, both name tables and the default heap. A load either fails or
// leaves name tables whose every name is found at its index, and the VM
// saves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/vm/vcs_context.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

// A main thread whose record is one 32-bit word.
class FuzzThread : public BufferObject, public VMThread {
public:
    const char16_t* GetVMClassName() const override { return u"SSystem::Thread"; }
    Object* GetThreadObject() override { return this; }
    Context* GetThreadContext() override { return m_context.get(); }
    void AttachToVM(VirtualMachine* pVM) override {
        if (GetHandle() == 0) {
            pVM->AddObject(this, VM_HEAP_KIND_THREAD);
        }
        m_context->vm = pVM;
    }
    const char16_t* RunFunction(uint32_t, uint32_t, const uint64_t*, uint32_t) override {
        return nullptr;
    }
    void AbortThread() override {}
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) override {
        return pFile->Write(&m_nWord, 4) == 4 ? 0 : 1;
    }
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) override {
        return pFile->Read(&m_nWord, 4) == 4 ? 0 : 1;
    }

private:
    uint32_t m_nWord = 0;
    std::unique_ptr<Context> m_context = std::make_unique<Context>();
};

class FuzzThreadedVM : public vm_fuzz::FuzzVM {
public:
    VMThread* CreateThread() override { return new FuzzThread(); }
};

void CheckNames(const NameTable& names) {
    for (uint32_t i = 0; i < names.GetCount() && i < 64; ++i) {
        const SSystem::SString* pName = names.GetName(i);
        if (pName == nullptr) {
            std::abort();
        }
        int32_t nFound = names.Find(pName->GetText());
        if (nFound < 0 || names.GetName(uint32_t(nFound))->Compare(*pName) != 0) {
            std::abort();  // a loaded name that the index does not find
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzThreadedVM vm;
    vm.Initialize();
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data, size);
    int nResult = vm.LoadFullState(pFile, &vm, nullptr);
    delete pFile;
    CheckNames(vm.GetClassNames());
    CheckNames(vm.GetNativeNames());
    if (nResult == 0) {
        vm.RelinkAfterLoad(&vm, nullptr);
        vm.ResumeAfterLoad(&vm, nullptr);
        SSystem::SFileInterface* pOut = vm_fuzz::OpenInput(nullptr, 0);
        if (vm.SaveFullState(pOut, &vm, nullptr) != 0) {
            std::abort();
        }
        delete pOut;
    }
    // References hold their targets through the heap; detach before it goes.
    ObjectHeap* pHeap = vm.GetHeap(0);
    for (uint32_t i = 0; i < pHeap->GetSlotCount(); ++i) {
        if (auto* pReference = vslDynamicCast<ReferenceObject>(pHeap->GetAt(i))) {
            pReference->Detach();
        }
    }
    vm.Shutdown();
    return 0;
}
