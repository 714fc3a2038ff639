// Window events that copy records onto the host-call thread's stack, run
// against VM code of a module: the command name and the input-method block
// reach VM memory, and the face text that VM code gives back is copied into
// the wrapper's own buffer.
#include <cstring>

#include <gtest/gtest.h>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_module.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "graphics_bindings_test_support.h"
#include "support/vm_assembler.h"

namespace {

using namespace VCSMirel2;
using namespace VCSMirel2Processor;

// Command(this, window, name, a, b): r0 = the name's first unit.
// ImeStart(this, window, block): flags = 5, the face pointer = this + 64;
// r0 = 1.
std::vector<uint8_t> EventModule(uint32_t& nImeAt) {
    VmTest::VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 24).Load(MEMORY_UINT16, 1, 0, 0).Ret();
    nImeAt = a.Position();
    a.Load(MEMORY_64, REG_SP, 1, 8).AddImm(3, 1, 64);
    a.Load(MEMORY_64, REG_SP, 2, 24).MoveImm(4, 5);
    a.Store(MEMORY_INT32, 2, 4, 0).Store(MEMORY_64, 2, 3, 40);
    a.MoveImm(0, 1).Ret();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"Command", 0, 0, int32_t(nImeAt));
    writer.Function(u"ImeStart", 0, nImeAt, int32_t(a.Position() - nImeAt));
    return writer.Build();
}

class EventVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"EventVM"; }
    void ReportUnhandledException(Context*, const char16_t*) override {}
};

TEST(VmWindowObject, CommandAndInputMethodRecordsReachVMCode) {
    ASSERT_TRUE(vcsRegisterGraphicsBindings());
    EventVM vm;
    ExecutableModule module;
    uint32_t nImeAt = 0;
    VmTest::MemoryFile file(EventModule(nImeAt));
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
    vm.Initialize();
    ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);
    Context c;
    c.vm = &vm;
    auto* pWindow = static_cast<WindowObject*>(vcs_new_object_MirelGL_Window(&c, 0));
    {
        WorldLock world;
        ASSERT_NE(vm.AddObject(pWindow, 0), 0u);
    }
    // A VM object with the two functions as virtual 0 and 1, and a face
    // text at byte 64.
    const uint64_t nObject = vm.AllocateMemory(256, 0);
    auto* pBytes = static_cast<uint8_t*>(vm.GetHostPointer(nObject, 256));
    std::memset(pBytes, 0, 256);
    const uint64_t nTable = nObject + 16;
    const uint64_t entries[2] = {vm.GetFunctionAddress(u"Command", nullptr),
                                 vm.GetFunctionAddress(u"ImeStart", nullptr)};
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, entries, 16);
    const char16_t face[] = u"A face longer than the thirty-two units of the field";
    std::memcpy(pBytes + 64, face, sizeof(face));

    EXPECT_FALSE(pWindow->OnCommand(pWindow, u"Quit", 1, 2));  // no interface yet
    pWindow->SetVMInterface(WindowObject::VMI_COMMAND, nObject);
    pWindow->SetVMInterface(WindowObject::VMI_CHAR_INPUT, nObject);
    EXPECT_TRUE(pWindow->OnCommand(pWindow, u"Quit", 1, 2));
    EXPECT_FALSE(pWindow->OnCommand(pWindow, u"", 1, 2));

    MirelGL::MGLImeCompositionRequest request;
    request.flags = 1;
    request.nFontHeight = 12;
    EXPECT_TRUE(pWindow->OnImeStartComposition(pWindow, &request));
    EXPECT_EQ(request.flags, 5u);
    EXPECT_EQ(request.nFontHeight, 12);
    ASSERT_NE(request.pwszFontFace, nullptr);
    EXPECT_EQ(std::u16string(request.pwszFontFace), std::u16string(face).substr(0, 32));
    // The copy is the wrapper's: VM memory changing later does not reach it.
    pBytes[64] = 'X';
    EXPECT_EQ(request.pwszFontFace[0], u'A');

    vm.ResetObjectSpace(nullptr);
    vm.Shutdown();
}

}  // namespace
