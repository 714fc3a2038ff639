// The system bindings end to end: a module from the VM tests' module writer
// imports the natives by the names VM code uses and runs on the standard VM's
// own threads.
#include "common/vm_bindings/system/vcs_system_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "support/temp_directory.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_SP;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

namespace {

enum : uint32_t {
    kSemaphoreCreate,
    kWait,
    kValue,
    kNewOpen,
    kGetLength,
};

const std::vector<std::u16string> kImports = {
    u"SSystem::Semaphore::Create", u"SSystem::Synchronism::Wait", u"SSystem::Synchronism::Value",
    u"SSystem::File::NewOpen",     u"SSystem::File::GetLength",
};

// TakeOne(): a semaphore made with (5, 3), waited once; its value (2).
// LengthOf(pPath): the length of the file opened for reading, or 0.
std::vector<uint8_t> BuildBindingModule() {
    VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    auto sysCall = [&](uint32_t nNative) {
        nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
    };
    const uint32_t nTakeOne = a.Position();
    a.MoveImm(1, 5).MoveImm(2, 3).PushN(1, 2);
    sysCall(kSemaphoreCreate);
    a.AddSp(16).Move(6, REG_ACC).MoveImm(7, 0).PushN(6, 2);
    sysCall(kWait);
    a.AddSp(16).Push(6);
    sysCall(kValue);
    a.AddSp(8).Ret();
    const uint32_t nLengthOf = a.Position();
    a.Load(MEMORY_64, REG_SP, 1, 8).MoveImm(2, 0x12).PushN(1, 2);
    sysCall(kNewOpen);
    a.AddSp(16).Move(6, REG_ACC).Push(6);
    sysCall(kGetLength);
    a.AddSp(8).Ret();
    const uint32_t nEnd = a.Position();

    ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"LengthOf", 0, nLengthOf, int32_t(nEnd - nLengthOf));
    writer.Function(u"TakeOne", 0, nTakeOne, int32_t(nLengthOf - nTakeOne));
    writer.Natives(kImports, nativeRefs);
    return writer.Build();
}

class BindingVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"BindingVM"; }
};

}  // namespace

TEST(VmSystemBindings, ModuleCallsTheNativesByImportName) {
    ASSERT_TRUE(vcsRegisterSystemBindings());
    qgx_test::TempDirectory temp;
    const std::string path = temp / "seven.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("1234567", 1, 7, f);
    std::fclose(f);

    BindingVM vm;
    ExecutableModule module;
    VmTest::MemoryFile file(BuildBindingModule());
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
    vm.Initialize();
    ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);

    EXPECT_EQ(vm.CallFunction(vm.GetFunctionAddress(u"TakeOne", nullptr), nullptr, 0), 2u);

    const std::u16string wide(path.begin(), path.end());
    const uint32_t nBytes = uint32_t(wide.size() + 1) * 2;
    const uint64_t nPath = vm.AllocateMemory(nBytes, 0);
    ASSERT_NE(nPath, 0u);
    std::memcpy(vm.GetHostPointer(nPath, nBytes), wide.c_str(), nBytes);
    const uint64_t args[1] = {nPath};
    EXPECT_EQ(vm.CallFunction(vm.GetFunctionAddress(u"LengthOf", nullptr), args, 1), 7u);
    vm.Shutdown();
}

namespace {

const char16_t* RefuseForThisProgram(Context*, uint64_t*) {
    return u"not allowed for this program";
}

}  // namespace

TEST(VmSystemBindings, AVmsOwnExportIsBoundBeforeTheLibraryNative) {
    // The way an application keeps a native from modules it does not trust:
    // a function registered on the VM under the native's export name is
    // found before the library's row and before the program's exports.
    ASSERT_TRUE(vcsRegisterSystemBindings());
    const char16_t* const kKept[] = {
        u"SSystem::Environment::EnableMirel2JITBoundary",
        u"SSystem::Environment::EnableMirel2JITCompiler",
        u"SSystem::Environment::AcceptAllFileForWriting",
        u"SSystem::OpenShellFile",
    };
    BindingVM open;
    BindingVM guarded;
    for (const char16_t* pwszName : kKept) {
        SSystem::SString strExport(NativeBinding::NATIVE_PREFIX);
        SSystem::SString strConverted;
        NativeBinding::ConvertName(strConverted, pwszName);
        strExport.AppendText(strConverted.GetText());
        guarded.RegisterExport(strExport.GetText(), reinterpret_cast<void*>(&RefuseForThisProgram));
        EXPECT_NE(open.FindNativeFunction(pwszName), nullptr);
        EXPECT_NE(open.FindNativeFunction(pwszName), &RefuseForThisProgram);
        EXPECT_EQ(guarded.FindNativeFunction(pwszName), &RefuseForThisProgram);
    }
}
