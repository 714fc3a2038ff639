// The rig of the binding tests: a standard VM with the system bindings
// registered, a calling context that runs, and natives called through the
// VM's SystemCall by the name a module imports, so that the binding through
// the registered rows is tested with every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace VmBindingsTest {

// A native's answer: its error text ("<null>" for none).
inline std::u16string TextOf(const char16_t* p) {
    return p != nullptr ? std::u16string(p) : std::u16string(u"<null>");
}

template <class VM = VmTest::TestVM>
class BindingRig {
public:
    BindingRig() {
        EXPECT_TRUE(vcsRegisterSystemBindings());
        m_context.vm = &m_vm;
        SetRunning(true);
    }
    ~BindingRig() { m_vm.ResetObjectSpace(nullptr); }
    BindingRig(const BindingRig&) = delete;
    BindingRig& operator=(const BindingRig&) = delete;

    VM& Vm() { return m_vm; }
    VCSMirel2::Context* Ctx() { return &m_context; }
    uint64_t& R0() { return m_context.regs[VCSMirel2Processor::REG_ACC]; }
    void SetRunning(bool b) {
        std::atomic_ref<uint32_t>(m_context.runState)
            .store(b ? VCSMirel2Processor::RUN_RUNNING : VCSMirel2Processor::RUN_SUSPENDED);
    }

    // Calls a native by its module name ("SSystem::File::Read") on a context.
    // Any thread may call: the name is looked up, and added on first use,
    // under the VM's lock, which guards the table as the VM's own binding
    // does.
    std::u16string CallOn(VCSMirel2::Context* c, const char16_t* pwszName,
                          std::vector<uint64_t> args) {
        m_vm.Lock();
        const int32_t nIndex = m_vm.GetNativeNames().FindOrAdd(pwszName);
        m_vm.Unlock();
        args.resize(args.size() + 4, 0);
        return TextOf(m_vm.SystemCall(c, uint32_t(nIndex), args.data()));
    }
    std::u16string Call(const char16_t* pwszName, std::vector<uint64_t> args = {}) {
        return CallOn(&m_context, pwszName, std::move(args));
    }

    // A zeroed block of VM memory and its host address.
    uint64_t Alloc(uint32_t nBytes) {
        uint64_t p = m_vm.AllocateMemory(nBytes, 0);
        EXPECT_NE(p, 0u);
        std::memset(Host(p, nBytes), 0, nBytes);
        return p;
    }
    void* Host(uint64_t nPointer, uint32_t nBytes) { return m_vm.GetHostPointer(nPointer, nBytes); }
    // A NUL-terminated UTF-16 text in VM memory.
    uint64_t Text(const std::u16string& text) {
        const uint32_t nBytes = uint32_t(text.size() + 1) * 2;
        uint64_t p = Alloc(nBytes);
        std::memcpy(Host(p, nBytes), text.c_str(), nBytes);
        return p;
    }
    // The text of a string record.
    std::u16string RecordText(uint64_t nRecord) {
        VCSMirel2::VMArrayRecord r = Record(nRecord);
        const auto* p = static_cast<const char16_t*>(Host(r.m_pElements, r.m_nLength * 2));
        return p != nullptr ? std::u16string(p, r.m_nLength) : std::u16string(u"<unmapped>");
    }
    VCSMirel2::VMArrayRecord Record(uint64_t nRecord) {
        VCSMirel2::VMArrayRecord r{};
        std::memcpy(&r, Host(nRecord, 16), 16);
        return r;
    }
    // An object by its constructor, registered in the default heap; its
    // reference.
    uint64_t Add(VCSMirel2::Object* pObject) {
        VCSMirel2::WorldLock world;
        return m_vm.AddObject(pObject, 0);
    }
    template <class T>
    T* ObjectOf(uint64_t nReference) {
        m_vm.Lock();
        T* p = vslDynamicCast<T>(m_vm.GetObject(uint32_t(nReference >> 32)));
        m_vm.Unlock();
        return p;
    }

private:
    VM m_vm;
    VCSMirel2::Context m_context;
};

}  // namespace VmBindingsTest
