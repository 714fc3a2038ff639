// A small program for saved VM states that are loaded and resumed: a module
// whose functions compute, loop and save the VM's whole state from inside a
// call (through a native), and the standard VM that runs it on its own
// threads with no window or dialog. The VM tests write the states it saves
// as seeds of the vm_state_resume fuzz target, which loads mutated states
// into a fresh VM with the same module, resumes them and calls the module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "support/vm_assembler.h"

namespace VmResume {

// The VM a state is saved from or loaded into: real VM threads, unhandled
// exceptions dropped (no report window), the tests' environment.
class ResumeVM : public VCSMirel2::StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"ResumeVM"; }
    SSystem::SEnvironment* GetEnvironment() override { return &m_environment; }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}

    VmTest::TestEnvironment m_environment;
};

// Where the saving native writes, while set.
inline ResumeVM* g_pSavingVM = nullptr;
inline VmTest::MemoryFile* g_pSavedState = nullptr;
inline int g_nSaveResult = -1;

// r0 = 3 * argument 0.
inline const char16_t* Triple(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = pArgs[0] * 3;
    return nullptr;
}

// Saves the whole state of g_pSavingVM into g_pSavedState; r0 is left alone.
inline const char16_t* SaveWholeState(VCSMirel2::Context*, uint64_t*) {
    if (g_pSavingVM != nullptr && g_pSavedState != nullptr) {
        g_nSaveResult = g_pSavingVM->PrepareSave(g_pSavingVM, nullptr);
        if (g_nSaveResult == 0) {
            g_nSaveResult = g_pSavingVM->SaveFullState(g_pSavedState->Get(), g_pSavingVM, nullptr);
        }
    }
    return nullptr;
}

// Sorted by name; registered with VCSMirel2::NativeBinding::RegisterNatives.
inline const VCSMirel2::NATIVE_ENTRY kNatives[] = {
    {u"Resume_Save", &SaveWholeState},
    {u"Resume_Triple", &Triple},
};

// The module's functions (attached at index 0):
//   Compute(x): r0 = Triple(x) + 1.
//   Count(n): counts n down to 0 in a loop; r0 = 7.
//   SaveAndTriple(x): calls the saving native, then r0 = 3x from the register
//     that held x across the call.
//   Nested(x): calls Compute(x), then SaveAndTriple(r0), so a state saved
//     there stands two calls deep; r0 = 3 (3x + 1).
inline std::vector<uint8_t> BuildModule() {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_ACC;
    using VCSMirel2Processor::REG_SP;
    enum : uint32_t { kTriple, kSave };
    VmTest::VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    auto sysCall = [&](uint32_t nNative) {
        nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
    };
    struct Function {
        std::u16string name;
        uint32_t nStart;
    };
    std::vector<Function> functions;
    auto begin = [&](const std::u16string& name) { functions.push_back({name, a.Position()}); };

    VmTest::VmAssembler::Label compute = a.NewLabel();
    begin(u"Compute");
    a.Bind(compute);
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    sysCall(kTriple);
    a.AddSp(8).AddImm(REG_ACC, REG_ACC, 1).Ret();

    begin(u"Count");
    VmTest::VmAssembler::Label loop = a.NewLabel();
    VmTest::VmAssembler::Label done = a.NewLabel();
    a.Load(MEMORY_64, REG_SP, 1, 8);
    a.Bind(loop);
    a.JumpIfClear(1, done).AddImm(1, 1, -1).Jump(loop);
    a.Bind(done);
    a.MoveImm(REG_ACC, 7).Ret();

    VmTest::VmAssembler::Label saveAndTriple = a.NewLabel();
    begin(u"SaveAndTriple");
    a.Bind(saveAndTriple);
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    sysCall(kSave);
    a.AddSp(8).MulImm(REG_ACC, 1, 3).Ret();

    begin(u"Nested");
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1).Call(compute).AddSp(8);
    a.Push(REG_ACC).Call(saveAndTriple).AddSp(8).Ret();
    const uint32_t nEnd = a.Position();

    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    for (size_t i = 0; i < functions.size(); ++i) {
        const uint32_t nNext = i + 1 < functions.size() ? functions[i + 1].nStart : nEnd;
        writer.Function(functions[i].name, 0, functions[i].nStart,
                        int32_t(nNext - functions[i].nStart));
    }
    writer.Natives({u"Resume::Triple", u"Resume::Save"}, nativeRefs);
    return writer.Build();
}

}  // namespace VmResume
