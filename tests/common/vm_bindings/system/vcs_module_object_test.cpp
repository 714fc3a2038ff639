// Modules loaded by VM programs, the environment natives and the bare
// volatile object, through the natives as VM code calls them.
#include "common/vm_bindings/system/vcs_module_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/jit/jit_driver.h"
#include "common/system/s_file.h"
#include "common/vm/module_writer.h"
#include "common/vm/vm_test_support.h"
#include "common/vm/vm_thread_stub.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "support/temp_directory.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

namespace {

// Widens byte by byte, so it is right for ASCII only; the names and temporary paths passed here
// must stay ASCII, as a multi-byte UTF-8 character would become several wrong units.
std::u16string ModuleTestWide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A module whose functions return constants (name, value), with one
// variable "counter" at offset 8 of its global segment.
std::vector<uint8_t> ModuleTestBytes(
    std::initializer_list<std::pair<std::u16string, uint32_t>> functions) {
    // All functions share one code image. Each is three instructions: load the constant into
    // register 2, copy it to the result register, return. Its span is the start position and the
    // length measured once the code is emitted.
    VmAssembler a;
    std::vector<std::pair<std::u16string, std::pair<uint32_t, uint32_t>>> spans;
    for (const auto& [name, nValue] : functions) {
        const uint32_t nStart = a.Position();
        a.MoveImm(2, nValue).Move(VCSMirel2Processor::REG_ACC, 2).Ret();
        spans.push_back({name, {nStart, a.Position() - nStart}});
    }
    ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    // Functions are added in name order, while the spans keep pointing at the code as it was
    // emitted: {Seven, Big} adds Big first although its code lies after Seven's.
    std::sort(spans.begin(), spans.end());
    for (const auto& [name, span] : spans) {
        writer.Function(name, 0, span.first, int32_t(span.second));
    }
    // The last argument is the upper half of the variable's address before the module index is
    // merged in: in module 0, counter is found at 0x0200000000000008.
    writer.Symbol(u"counter", 8, 0x02000000);
    return writer.Build();
}

void ModuleTestWriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed when this statement ends. Callers can
    // load the file at once, and a reader on a pipe gets its end of file here.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A rig over a VM whose threads run VM code.
class ModuleRig : public BindingRig<> {
public:
    // The VM is started and stopped here and not in the base, whose parts are still alive when
    // this destructor body runs. Tests declare the TempDirectory before the rig, so the folder
    // outlasts the VM.
    ModuleRig() { Vm().Initialize(); }
    ~ModuleRig() { Vm().Shutdown(); }

    // Gives the VM address under which the natives know the wrapper, not a host pointer; ModuleOf
    // turns it into one, and gives null once the module has been released.
    uint64_t NewModule() { return Add(vcs_new_object_SSystem_Module(Ctx(), 0)); }
    ModuleObject* ModuleOf(uint64_t n) { return ObjectOf<ModuleObject>(n); }
    // Runs a function by its VM address.
    uint64_t Run(uint64_t nAddress) { return Vm().CallFunction(nAddress, nullptr, 0); }
};

// An environment made the VM's for the test; its save folder in a temporary
// folder.
class ModuleTestEnvironment {
public:
    // Declare it after the rig, so that it is destroyed first and can still clear the VM's
    // pointer. The previous default environment is kept for the destructor to put back.
    ModuleTestEnvironment(VmTest::TestVM& vm, const std::string& saveFolder) : m_vm(vm) {
        std::filesystem::create_directories(saveFolder);
        m_env.SetSaveDirectory(m_env.CreateDirectoryOpener(
            SSystem::SString(ModuleTestWide(saveFolder).c_str()), false, -1));
        m_vm.m_pEnvironment = &m_env;
        m_pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
        SSystem::SEnvironmentInterface::m_pDefault = &m_env;
    }
    // Both pointers are reset while m_env still exists, since members are destroyed only after
    // this body. Otherwise the VM or the default would point at a dead environment.
    ~ModuleTestEnvironment() {
        SSystem::SEnvironmentInterface::m_pDefault = m_pOldDefault;
        m_vm.m_pEnvironment = nullptr;
    }
    SSystem::SEnvironment& Env() { return m_env; }
    int Load(const std::string& xml) {
        // The memory file takes a writable pointer and refers to this copy, so the copy is
        // declared first and outlives the file. A result of 0 means the XML was loaded.
        std::string bytes = xml;
        SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
        return m_env.LoadEnvironment(&file, nullptr);
    }

private:
    VmTest::TestVM& m_vm;
    SSystem::SEnvironment m_env;
    SSystem::SEnvironmentInterface* m_pOldDefault;
};

}  // namespace

// Loading, finding and running; a second load unloads the first module; a
// file that is no module gives the reader's code and leaves the wrapper
// empty; names that are not there give 0.
TEST(VmModuleNatives, LoadFindRunAndReload) {
    qgx_test::TempDirectory temp;
    const std::string first = temp / "first.vmc";
    const std::string second = temp / "second.vmc";
    const std::string junk = temp / "junk.vmc";
    // Both modules define Seven with different values, so running it tells which one is loaded.
    // OnlyFirst and OnlySecond show through the VM-wide lookup whether their module is still
    // registered.
    ModuleTestWriteFile(first, ModuleTestBytes({{u"Seven", 7}, {u"OnlyFirst", 1}}));
    ModuleTestWriteFile(second, ModuleTestBytes({{u"Seven", 70}, {u"OnlySecond", 2}}));
    ModuleTestWriteFile(junk, {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'});

    ModuleRig rig;
    const uint64_t nModule = rig.NewModule();
    ASSERT_NE(nModule, 0u);
    ModuleObject* pModule = rig.ModuleOf(nModule);
    ASSERT_NE(pModule, nullptr);
    EXPECT_STREQ(pModule->GetClassName(), "VCSMirel2::ModuleObject");
    EXPECT_EQ(std::u16string(pModule->GetVMClassName()), u"SSystem::Module");
    // Compares the checked cast from the Object base with the plain upcast: both must reach the
    // same ExecutableModule part of the wrapper.
    EXPECT_EQ(static_cast<ExecutableModule*>(pModule),
              vslDynamicCast<ExecutableModule>(static_cast<Object*>(pModule)));
    EXPECT_NE(vslDynamicCast<VCSVolatileObject>(static_cast<Object*>(pModule)), nullptr);

    // An empty wrapper finds nothing.
    rig.R0() = 5;
    // R0 was set to 5 beforehand, so the 0 read below must have been written by the native and is
    // not left over. The "<null>" text means that the call raised no error.
    EXPECT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nModule, rig.Text(u"Seven")}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    ASSERT_EQ(rig.Call(u"SSystem::Module::LoadModule", {nModule, rig.Text(ModuleTestWide(first))}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    EXPECT_TRUE(pModule->IsLoaded());
    const int32_t nFirstIndex = pModule->GetModuleIndex();
    ASSERT_GE(nFirstIndex, 0);
    EXPECT_EQ(rig.Vm().GetModule(uint32_t(nFirstIndex)), pModule);

    ASSERT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nModule, rig.Text(u"Seven")}), u"<null>");
    const uint64_t nSeven = rig.R0();
    // A function address has 0x01 in its top byte and the module index in the 24 bits below it.
    // For index 0 the upper half is 0x01000000.
    EXPECT_EQ(nSeven >> 56, 0x01u);
    EXPECT_EQ(uint32_t(nSeven >> 32) & 0xFFFFFF, uint32_t(nFirstIndex));
    EXPECT_EQ(rig.Run(nSeven), 7u);
    ASSERT_EQ(rig.Call(u"SSystem::Module::FindVariable", {nModule, rig.Text(u"counter")}),
              u"<null>");
    // A variable address is built the same way with 0x02 on top, and its low half is the offset
    // given to the symbol: index 1 would give 0x0200000100000008.
    EXPECT_EQ(rig.R0(), uint64_t(0x02000000u | uint32_t(nFirstIndex)) << 32 | 8);
    for (const char16_t* pwszNative :
         {u"SSystem::Module::FindFunction", u"SSystem::Module::FindVariable"}) {
        rig.R0() = 5;
        EXPECT_EQ(rig.Call(pwszNative, {nModule, rig.Text(u"Missing")}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
    }

    // The second load releases the first module.
    ASSERT_EQ(rig.Call(u"SSystem::Module::LoadModule", {nModule, rig.Text(ModuleTestWide(second))}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    // The lookup goes through the VM and not the wrapper, so it shows that the first module's
    // functions have left the VM as well.
    EXPECT_EQ(rig.Vm().GetFunctionAddress(u"OnlyFirst", nullptr), 0u);
    EXPECT_NE(rig.Vm().GetFunctionAddress(u"OnlySecond", nullptr), 0u);
    ASSERT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nModule, rig.Text(u"Seven")}), u"<null>");
    // The address is looked up again after the reload; nSeven was taken from the module that is
    // now unloaded.
    EXPECT_EQ(rig.Run(rig.R0()), 70u);

    // Not a module: the reader's code, and the wrapper is empty.
    ASSERT_EQ(rig.Call(u"SSystem::Module::LoadModule", {nModule, rig.Text(ModuleTestWide(junk))}),
              u"<null>");
    // The old module is gone even though the new one could not be read: a failed load does not
    // fall back to what was loaded before, as the OnlySecond lookup confirms.
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_FALSE(pModule->IsLoaded());
    EXPECT_EQ(rig.Vm().GetFunctionAddress(u"OnlySecond", nullptr), 0u);
    ASSERT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nModule, rig.Text(u"Seven")}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // A missing file: 1.
    ASSERT_EQ(rig.Call(u"SSystem::Module::LoadModule",
                       {nModule, rig.Text(ModuleTestWide(temp / "missing.vmc"))}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);

    // Errors name the native and its argument.
    const uint64_t nFile =
        rig.Add(new FileObject(u"", new SSystem::SMemoryReferenceFile(), 0, true));
    // Three kinds of bad argument: an object of the wrong class, a null this, and an address that
    // maps to no memory. In the first and last rows the second argument is 0 too, yet this is the
    // one reported.
    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        std::u16string m_error;
    } errors[] = {
        {u"SSystem::Module::LoadModule", {nFile, 0}, u"invalid this pointer at Module::LoadModule"},
        {u"SSystem::Module::LoadModule",
         {nModule, 0x7700000000000000ull},
         u"invalid pointer for pszFileName at Module::LoadModule"},
        {u"SSystem::Module::ReadModule",
         {nModule, nModule},
         u"invalid object pointer at pFile at Module::ReadModule"},
        {u"SSystem::Module::FindFunction",
         {nModule, 0x7700000000000000ull},
         u"invalid pointer for pszFuncName at Module::FindFunction"},
        {u"SSystem::Module::FindVariable", {0, 0}, u"invalid this pointer at Module::FindVariable"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(rig.Call(e.m_pwszNative, e.m_args), e.m_error);
    }
}

// A wrapper loaded from a path comes back at its module index after a
// state load; one read from a file object comes back empty.
TEST(VmModuleNatives, SavedWrapperComesBackAtItsIndex) {
    qgx_test::TempDirectory temp;
    const std::string path = temp / "m.vmc";
    const std::vector<uint8_t> bytes = ModuleTestBytes({{u"Seven", 7}});
    ModuleTestWriteFile(path, bytes);

    // The saved bytes live outside the inner block, because the VM that wrote them is shut down at
    // its end and the state is then loaded into a new one.
    std::vector<uint8_t> savedFromPath;
    std::vector<uint8_t> savedFromFile;
    int32_t nSavedIndex = -1;
    {
        ModuleRig rig;
        // Two wrappers first, so that the one saved is not at index 0.
        const uint64_t nFiller = rig.NewModule();
        ASSERT_EQ(
            rig.Call(u"SSystem::Module::LoadModule", {nFiller, rig.Text(ModuleTestWide(path))}),
            u"<null>");
        const uint64_t nModule = rig.NewModule();
        ASSERT_EQ(
            rig.Call(u"SSystem::Module::LoadModule", {nModule, rig.Text(ModuleTestWide(path))}),
            u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        nSavedIndex = rig.ModuleOf(nModule)->GetModuleIndex();
        // At index 0 the check after the load could pass by chance, with a new VM handing out its
        // first free index instead of the saved one.
        EXPECT_GT(nSavedIndex, 0);
        // The value only has to survive the save and the load. Nothing is called through it, as
        // ResumeAfterLoad is not run in this test.
        rig.ModuleOf(nModule)->AttachVolatileInterface(0x0300000500000010ull);
        VmTest::MemoryFile file;
        ASSERT_EQ(rig.ModuleOf(nModule)->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
        savedFromPath = file.Bytes();

        const uint64_t nRead = rig.NewModule();
        // The memory file needs a writable buffer, which the const bytes cannot give.
        std::vector<uint8_t> copy = bytes;
        const uint64_t nSource = rig.Add(new FileObject(
            u"", new SSystem::SMemoryReferenceFile(copy.data(), uint32_t(copy.size())), 0, true));
        ASSERT_EQ(rig.Call(u"SSystem::Module::ReadModule", {nRead, nSource}), u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        // A module read from a file object has no path, so its saved state names nothing to load
        // it from again. That is why it comes back empty below.
        EXPECT_TRUE(rig.ModuleOf(nRead)->GetPath().IsEmpty());
        ASSERT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nRead, rig.Text(u"Seven")}),
                  u"<null>");
        EXPECT_EQ(rig.Run(rig.R0()), 7u);
        VmTest::MemoryFile fileRead;
        ASSERT_EQ(rig.ModuleOf(nRead)->SaveState(fileRead.Get(), &rig.Vm(), nullptr), 0);
        savedFromFile = fileRead.Bytes();
    }

    ModuleRig rig;
    ModuleObject loaded;
    VmTest::MemoryFile file(savedFromPath);
    // The module file is still in the temporary folder, which this load depends on: the wrapper is
    // filled from its path, and Seven can be run again.
    ASSERT_EQ(loaded.LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_TRUE(loaded.IsLoaded());
    EXPECT_EQ(loaded.GetModuleIndex(), nSavedIndex);
    EXPECT_EQ(loaded.GetVolatileInterface(), 0x0300000500000010ull);
    EXPECT_EQ(rig.Run(loaded.FindFunctionAddress(u"Seven")), 7u);
    // The index is taken now: a second wrapper of the same state fails
    // rather than replace it.
    ModuleObject clash;
    VmTest::MemoryFile again(savedFromPath);
    EXPECT_EQ(clash.LoadState(again.Get(), &rig.Vm(), nullptr), 1);
    // The failed load must also leave the slot alone, so the VM still has the first wrapper there
    // and not the clashing one.
    EXPECT_EQ(rig.Vm().GetModule(uint32_t(nSavedIndex)), &loaded);

    ModuleObject fromFile;
    VmTest::MemoryFile fileRead(savedFromFile);
    // Coming back empty counts as success: the result is 0, unlike the 1 for a taken index or a
    // malformed record.
    ASSERT_EQ(fromFile.LoadState(fileRead.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_FALSE(fromFile.IsLoaded());

    // Malformed records: short, or a length past the end.
    std::vector<uint8_t> huge(8, 0);
    // The claimed length of 0x7FFFFFFF is far more than the few bytes in the record, so the load
    // has to check it against the data before using it.
    VmTest::PutU32(huge, 0x7FFFFFFF);
    for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{1, 2, 3}, huge}) {
        ModuleObject broken;
        VmTest::MemoryFile f(bad);
        EXPECT_EQ(broken.LoadState(f.Get(), &rig.Vm(), nullptr), 1);
        EXPECT_FALSE(broken.IsLoaded());
    }
    // Unloading frees the index while the VM is still running, and the slot then reads as null.
    loaded.Unload();
    EXPECT_EQ(rig.Vm().GetModule(uint32_t(nSavedIndex)), nullptr);
}

// The compiler gets a module only from the load, and only when the switch
// is on; compiled or not, the functions give the same results.
TEST(VmModuleNatives, CompilerSwitchDecidesAndResultsAgree) {
    qgx_test::TempDirectory temp;
    const std::string path = temp / "m.vmc";
    ModuleTestWriteFile(path, ModuleTestBytes({{u"Seven", 7}, {u"Big", 123456}}));
    // The routine must be installed before the loads below, since a module is compiled while it
    // loads. It is set process-wide and is taken out again at the end of the test.
    vcsJitInstall();
    ModuleRig rig;
    ModuleTestEnvironment env(rig.Vm(), temp / "save");
    // The last false shows that the switch can be turned off again after a module has been
    // compiled, and not just that it starts off.
    for (bool bCompile : {false, true, false}) {
        // 7 stands for on, to show that a value other than 1 is accepted; the query still answers
        // with all bits set, not with the 7.
        EXPECT_EQ(rig.Call(u"SSystem::Environment::EnableMirel2JITCompiler", {bCompile ? 7u : 0u}),
                  u"<null>");
        EXPECT_EQ(rig.Call(u"SSystem::Environment::IsEnabledMirel2JITCompiler"), u"<null>");
        EXPECT_EQ(rig.R0(), bCompile ? ~uint64_t(0) : 0u);
        // Each pass needs a module of its own, because the switch matters at load time and does
        // not change a module that is already loaded.
        const uint64_t nModule = rig.NewModule();
        ASSERT_EQ(
            rig.Call(u"SSystem::Module::LoadModule", {nModule, rig.Text(ModuleTestWide(path))}),
            u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        ModuleObject* pModule = rig.ModuleOf(nModule);
        // Native code for the first function must exist exactly when the switch was on; the runs
        // below then check that both ways of running agree.
        EXPECT_EQ(pModule->GetNativeCode(0) != nullptr, bCompile);
        EXPECT_EQ(rig.Run(pModule->FindFunctionAddress(u"Seven")), 7u);
        // 123456 does not fit in 16 bits, so a constant cut short by the compiled code would show
        // here.
        EXPECT_EQ(rig.Run(pModule->FindFunctionAddress(u"Big")), 123456u);
        pModule->Unload();
    }
    // Clears the static routine so that tests run later in this process load their modules without
    // the compiler.
    ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr);
}

// The environment natives: strings, the name and the switches; without an
// environment the queries read false and nothing else happens.
TEST(VmEnvironmentNatives, StringsNameAndSwitches) {
    qgx_test::TempDirectory temp;
    ModuleRig rig;
    const uint64_t nRecord = rig.Alloc(16);
    // No environment (neither the VM's nor a default one).
    SSystem::SEnvironmentInterface* pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
    // Clears the default for the checks below, as the natives could otherwise find an environment
    // left there by other code.
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    for (const char16_t* pwszQuery : {u"SSystem::Environment::IsEnabledMirel2JITCompiler",
                                      u"SSystem::Environment::IsEnabledMirel2JITBoundary",
                                      u"SSystem::Environment::CanOpenAllFileForWriting"}) {
        rig.R0() = 5;
        EXPECT_EQ(rig.Call(pwszQuery), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
    }
    EXPECT_EQ(rig.Call(u"SSystem::Environment::GetEnvironmentString",
                       {nRecord, rig.Text(u"script\\src")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::Environment::GetApplicationName", {nRecord}), u"<null>");
    // Without an environment the record is left without elements; no empty string is stored in it.
    EXPECT_EQ(rig.Record(nRecord).m_pElements, 0u);
    // Must come before the next environment is made: that one remembers the current default and
    // restores it, and would otherwise leave null behind for later tests.
    SSystem::SEnvironmentInterface::m_pDefault = pOldDefault;

    ModuleTestEnvironment env(rig.Vm(), temp / "save");
    ASSERT_EQ(env.Load("<script src='main.mx'><online no_confirm='true'/></script>"), 0);
    // The path goes from element to element and ends in an attribute: script, its child online,
    // then no_confirm, whose text is "true". All bits set in R0 means found.
    EXPECT_EQ(rig.Call(u"SSystem::Environment::GetEnvironmentString",
                       {nRecord, rig.Text(u"script\\online\\no_confirm")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.RecordText(nRecord), u"true");
    // Keeps the whole record, pointer and lengths, to show that a path which is not found leaves
    // all 16 bytes alone and does not just keep the same text.
    const VMArrayRecord before = rig.Record(nRecord);
    EXPECT_EQ(rig.Call(u"SSystem::Environment::GetEnvironmentString",
                       {nRecord, rig.Text(u"script\\nothing")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(std::memcmp(&before, rig.Host(nRecord, 16), 16), 0);

    EXPECT_EQ(rig.Call(u"SSystem::Environment::SetApplicationName", {rig.Text(u"ゲーム")}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"SSystem::Environment::GetApplicationName", {nRecord}), u"<null>");
    EXPECT_EQ(rig.RecordText(nRecord), u"ゲーム");

    const struct {
        const char16_t* m_pwszSet;
        const char16_t* m_pwszQuery;
    } switches[] = {
        {u"SSystem::Environment::EnableMirel2JITCompiler",
         u"SSystem::Environment::IsEnabledMirel2JITCompiler"},
        {u"SSystem::Environment::EnableMirel2JITBoundary",
         u"SSystem::Environment::IsEnabledMirel2JITBoundary"},
        {u"SSystem::Environment::AcceptAllFileForWriting",
         u"SSystem::Environment::CanOpenAllFileForWriting"},
    };
    for (const auto& s : switches) {
        // 0x100000000 has its low 32 bits clear, so a switch that looked at only half of the
        // argument would take it for 0. The order on, off, on also checks both changes.
        for (uint64_t nValue : {0x100000000ull, 0ull, 1ull}) {
            EXPECT_EQ(rig.Call(s.m_pwszSet, {nValue}), u"<null>");
            EXPECT_EQ(rig.Call(s.m_pwszQuery), u"<null>");
            EXPECT_EQ(rig.R0(), nValue != 0 ? ~uint64_t(0) : 0u);
        }
    }

    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        std::u16string m_error;
    } errors[] = {
        {u"SSystem::Environment::GetEnvironmentString",
         {0x7700000000000000ull, rig.Text(u"x")},
         u"invalid pointer for strValue at Environment::GetEnvironmentString"},
        {u"SSystem::Environment::GetEnvironmentString",
         {nRecord, 0x7700000000000000ull},
         u"invalid pointer for pszValuePath at Environment::GetEnvironmentString"},
        {u"SSystem::Environment::GetApplicationName",
         {0x7700000000000000ull},
         u"invalid pointer for strAppName at Environment::GetApplicationName"},
        {u"SSystem::Environment::SetApplicationName",
         {0x7700000000000000ull},
         u"invalid pointer for pszAppName at Environment::SetApplicationName"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(rig.Call(e.m_pwszNative, e.m_args), e.m_error);
    }
}

// The write switch: an absolute path opened for writing lands where it says
// with the switch on, and below the save folder with it off.
TEST(VmEnvironmentNatives, WriteSwitchConfinesNewOpen) {
    qgx_test::TempDirectory temp;
    ModuleRig rig;
    ModuleTestEnvironment env(rig.Vm(), temp / "save");
    const std::string outside = temp / "outside";
    std::filesystem::create_directories(outside);
    const std::string target = outside + "/made.txt";
    // The whole absolute path is repeated below the save folder: with /t/save and
    // /t/outside/made.txt the file lands at /t/save/t/outside/made.txt.
    const std::string confined = (temp / "save") + target;  // leading separator dropped
    // The accepting pass has to come first. Only the outside file is removed between passes, so a
    // confined file from an earlier pass would break the check that it does not exist.
    for (bool bAccept : {true, false}) {
        std::filesystem::remove(target);
        EXPECT_EQ(rig.Call(u"SSystem::Environment::AcceptAllFileForWriting", {bAccept ? 1u : 0u}),
                  u"<null>");
        ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen", {rig.Text(ModuleTestWide(target)), 0x87}),
                  u"<null>");
        // The open succeeds either way: the switch changes where the file goes, it does not refuse
        // the call. The test makes no folders for the confined path, so they come from the open.
        ASSERT_NE(rig.R0(), 0u) << bAccept;
        EXPECT_EQ(std::filesystem::exists(target), bAccept);
        EXPECT_EQ(std::filesystem::exists(confined), !bAccept);
    }
}

// AttachVolatileInterface on any volatile wrapper: a load then calls
// virtual function 0 of the interface; attaching 0 stops that. Other
// wrappers are refused.
TEST(VmVolatileObjectNatives, AttachedInterfaceRunsAfterLoad) {
    BindingRig<VmTest::ThreadedTestVM> rig;
    auto& vm = rig.Vm();
    vm.Initialize();
    // A small object in VM memory: its first 8 bytes point to a function table 16 bytes further
    // on, and entry 0 of that table holds the function address 0x0100000000000070.
    const uint64_t nObject = rig.Alloc(64);
    auto* pBytes = static_cast<uint8_t*>(rig.Host(nObject, 64));
    const uint64_t nTable = nObject + 16;
    const uint64_t nEntry = vcsMakePointer(0x01000000, 0x70);
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, &nEntry, 8);
    // The lock is held only long enough to get the thread pointer and is given back before the
    // natives run. The test then counts the calls in the thread's m_calls.
    auto* pHost = static_cast<VmTest::StubThread*>(vm.LockHostThread());
    vm.UnlockHostThread(pHost);

    const uint64_t nBare = rig.Add(vcs_new_object_SSystem_VolatileObject(rig.Ctx(), 0));
    const uint64_t nModule = rig.Add(vcs_new_object_SSystem_Module(rig.Ctx(), 0));
    for (uint64_t nWrapper : {nBare, nModule}) {
        // The same wrapper gets the object first and then 0, so the second pass shows that 0
        // removes an interface that was attached.
        for (uint64_t nInterface : {nObject, uint64_t(0)}) {
            pHost->m_calls.clear();
            ASSERT_EQ(rig.Call(u"SSystem::VolatileObject::AttachVolatileInterface",
                               {nWrapper, nInterface}),
                      u"<null>");
            auto* pSaved = rig.ObjectOf<VCSVolatileObject>(nWrapper);
            VmTest::MemoryFile file;
            ASSERT_EQ(pSaved->SaveState(file.Get(), &vm, nullptr), 0);
            file.Rewind();
            // The new object must be of the class that wrote the state. It is not added to the
            // rig, so the test deletes it itself.
            Object* pLoaded = nWrapper == nBare ? static_cast<Object*>(new VCSVolatileObject())
                                                : static_cast<Object*>(new ModuleObject());
            ASSERT_EQ(pLoaded->LoadState(file.Get(), &vm, nullptr), 0);
            EXPECT_EQ(pLoaded->ResumeAfterLoad(&vm, nullptr), 0);
            // Attached interface: one call during load and resume. With 0 attached: none, so the
            // count would expose a call through a null interface.
            EXPECT_EQ(pHost->m_calls.size(), nInterface != 0 ? 1u : 0u);
            delete pLoaded;
        }
    }
    EXPECT_EQ(std::u16string(rig.ObjectOf<VCSVolatileObject>(nBare)->GetVMClassName()),
              u"SSystem::VolatileObject");
    const uint64_t nFile = rig.Add(new FileObject());
    // A file object is a valid object but not a volatile one, so it is refused as this before the
    // interface value 1 matters.
    EXPECT_EQ(rig.Call(u"SSystem::VolatileObject::AttachVolatileInterface", {nFile, 1}),
              u"invalid this pointer at VolatileObject::AttachVolatileInterface");
    // This rig is a plain BindingRig, which lacks ModuleRig's destructor, so the VM started above
    // is stopped by hand.
    vm.Shutdown();
}

// A load from a path whose writer is slow (a pipe) on one VM thread while
// another releases the module: the load holds the module, the release waits
// for it, and the module is gone after the load ends.
TEST(VmModuleNatives, ReleaseWaitsForALoadInProgress) {
    qgx_test::TempDirectory temp;
    const std::string pipe = temp / "slow.vmc";
    // Opening a pipe for reading blocks until a writer opens it, which keeps the load in progress
    // for as long as the test wants.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<uint8_t> bytes = ModuleTestBytes({{u"Seven", 7}});
    ModuleRig rig;
    const uint64_t nModule = rig.NewModule();
    Object* pModule = rig.ModuleOf(nModule);
    const uint64_t pPath = rig.Text(ModuleTestWide(pipe));
    std::u16string strError;
    uint64_t nResult = 99;
    // The loader has a context of its own, marked as running, so that it acts as a second VM
    // thread. Its result is therefore read from that context's registers and not from rig.R0().
    std::thread loader([&] {
        Context other;
        other.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
        strError = rig.CallOn(&other, u"SSystem::Module::LoadModule", {nModule, pPath});
        nResult = other.regs[VCSMirel2Processor::REG_ACC];
    });
    // Gives the loader time to enter the native and take its hold before the release starts; in
    // the other order the module could be gone before the load began.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> bReleased{false};
    std::thread releaser([&] {
        rig.Vm().ReleaseObject(nModule, nullptr);
        bReleased = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After another 100 ms the release is still waiting, and the one hold counted below is the
    // loader's.
    EXPECT_FALSE(bReleased);
    EXPECT_EQ(HeldObject::CountOtherHolds(pModule), 1u);
    // Opening the pipe lets the reader go on, and closing it ends the data. This must come before
    // the joins, as both threads are waiting for it.
    ModuleTestWriteFile(pipe, bytes);
    loader.join();
    releaser.join();
    // The load finishes normally although a release was already waiting. Both values are read only
    // after the join, so the loader's writes are complete.
    EXPECT_EQ(strError, u"<null>");
    EXPECT_EQ(nResult, 0u);
    EXPECT_EQ(HeldObject::CountOtherHolds(pModule), 0u);
    EXPECT_EQ(rig.ModuleOf(nModule), nullptr);
    // The old address is now refused as this, the same error text that a null or an object of
    // another class gets.
    EXPECT_EQ(rig.Call(u"SSystem::Module::FindFunction", {nModule, rig.Text(u"Seven")}),
              u"invalid this pointer at Module::FindFunction");
}
