#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "common/vm/vm_thread_stub.h"
#include "platform/core/debug_output.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"

using namespace VCSMirel2;
using VCSMirel2Processor::REG_BP;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_TP;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;

namespace {

// The standard VM with its own report and no threads.
class ReportVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"ReportVM"; }
    VMThread* CreateThread() override { return nullptr; }
};

class Handler : public ExceptionHandler {
public:
    bool HandleException(VirtualMachine*, Context*, const char16_t* pwszMessage) override {
        m_message = pwszMessage;
        return m_bTake;
    }
    bool m_bTake = true;
    std::u16string m_message;
};

// Code: Inner (0x10, pushes bp and one more register), Outer (0x40, whose
// call of Inner is followed by add.sp 24 at 0x45) and Main (0x70), which a
// host call entered: its frame is not found, so the walk ends there.
std::vector<uint8_t> Code() {
    std::vector<uint8_t> code(0x100, 0);
    code[0x10] = 0xDE;
    code[0x11] = 9;
    code[0x12] = 2;
    code[0x45] = 0x9A;
    code[0x46] = 24;
    return code;
}

void Put64(uint8_t* p, uint64_t n) {
    std::memcpy(p, &n, 8);
}

// A VM with the module attached and a stack object holding three frames.
class ExceptionReportTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
        m_pfnOldSink = Platform::SetDebugOutputSink(&Sink, this, &m_pOldSink);

        ModuleWriter writer;
        writer.Add("image", Code());
        writer.Function(u"Inner", 0, 0x10, 0x20);
        writer.Function(u"Outer", 0, 0x40, 0x20);
        writer.Function(u"Main", 0, 0x70, 0x20);
        MemoryFile file(writer.Build());
        ASSERT_EQ(m_module.ReadModule(file.Get()), 0);
        ASSERT_EQ(m_vm.AttachModule(&m_module, 0), nullptr);

        auto* pStack = new BufferObject();
        pStack->Allocate(0x100, 0);
        m_hStack = vcsPointerHandle(m_vm.AddObject(pStack, 0));
        m_pStack = pStack->GetData();
        std::memset(m_pStack, 0, 0x100);
        // Inner's frame at 0x40: saved bp, pushed register, return address
        // into Outer, three arguments.
        Put64(m_pStack + 0x40, At(0x80));
        Put64(m_pStack + 0x50, vcsMakePointer(0x01000000, 0x45));
        Put64(m_pStack + 0x58, 1000001);
        Put64(m_pStack + 0x60, uint64_t(int64_t(-2000000)));
        double x = 2.5;
        std::memcpy(m_pStack + 0x68, &x, 8);
        // Outer's frame at 0x80: return into Main (no add.sp there).
        Put64(m_pStack + 0x80, At(0xC0));
        Put64(m_pStack + 0x88, vcsMakePointer(0x01000000, 0x75));
        // Main's frame at 0xC0: entered by a host call.
        Put64(m_pStack + 0xC8, vcsMakePointer(0x01000000, 0xFFFFFFFF));
        for (int i = 0; i < 16; ++i) {
            m_pStack[i] = uint8_t(0xA0 + i);
        }

        m_context.vm = &m_vm;
        m_context.ipHandle = 0x01000000;
        m_context.ipOffset = 0x18;
        m_context.regs[REG_BP] = At(0x40);
        m_context.regs[REG_SP] = At(0x30);
        m_context.regs[REG_TP] = At(0xF8);
        m_context.runState = VCSMirel2Processor::RUN_RUNNING;
    }
    void TearDown() override {
        Platform::SetDebugOutputSink(m_pfnOldSink, m_pOldSink);
        Platform::StopDialogService();
        Platform::DialogScript::Get().Reset();
        m_vm.Shutdown();
    }
    uint64_t At(uint32_t nOffset) const { return vcsMakePointer(m_hStack, nOffset); }
    std::string Hex8(uint32_t n) const {
        char sz[16];
        std::snprintf(sz, sizeof(sz), "%08X", n);
        return sz;
    }
    std::vector<Platform::ScriptedRecord> Boxes() const {
        std::vector<Platform::ScriptedRecord> boxes;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            if (r.kind == Platform::ScriptedRecord::Kind::MessageBox) {
                boxes.push_back(r);
            }
        }
        return boxes;
    }

    static void Sink(void* p, const char* psz) {
        static_cast<ExceptionReportTest*>(p)->m_debug += psz;
    }

    ReportVM m_vm;
    ExecutableModule m_module;
    Context m_context;
    uint32_t m_hStack = 0;
    uint8_t* m_pStack = nullptr;
    std::string m_debug;
    Platform::DebugOutputSink m_pfnOldSink = nullptr;
    void* m_pOldSink = nullptr;
};

}  // namespace

TEST_F(ExceptionReportTest, TextHoldsPositionTraceAndTpDump) {
    m_vm.ReportUnhandledException(&m_context, u"boom");
    EXPECT_EQ(m_context.runState, VCSMirel2Processor::RUN_FINISHED);
    EXPECT_NE(m_context.GetFlags() & VCSMirel2Processor::FLAG_RUN_STATE_CHANGED, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x18u);

    std::vector<Platform::ScriptedRecord> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "ZavraQGX4 - Mirel2VM");
    const std::string h = Hex8(m_hStack);
    std::string expected =
        "例外エラーが発生しました (01000000:00000018)\nboom\n\ncall trace;\n"
        "Inner( 0xF4241, -0x1E8480, 2.5 ) at 01000000:00000018\n"
        "Outer(  ) at 01000000:00000045\n"
        "\ntp=" +
        h + ":000000F8\nObject #" + h +
        " : SSystem::Buffer; 00000000-00000100\n"
        "tp+00 : 00 00 00 00 00 00 00 00 ?? ?? ?? ?? ?? ?? ?? ??\n"
        "tp+01 : ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n"
        "tp+02 : ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n"
        "tp+03 : ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n\n";
    EXPECT_EQ(boxes[0].text, expected);

    EXPECT_EQ(m_debug.rfind("unhandle exception error\nboom\n\n", 0), 0u);
    EXPECT_NE(m_debug.find("\ncall trace;\nInner( 0xF4241, -0x1E8480, 2.5 ) at 01000000:00000018\n"
                           "Outer(  ) at 01000000:00000045\n\n"),
              std::string::npos);
}

// Argument values: decimal within a million, a double when the high half is
// no handle, else hexadecimal forms.
TEST_F(ExceptionReportTest, ArgumentNumberForms) {
    struct Case {
        uint64_t nValue;
        const char* pszText;
    };
    double x = 2.5;
    uint64_t nDouble;
    std::memcpy(&nDouble, &x, 8);
    const Case cases[] = {
        {1000000, "1000000"},
        {1000001, "0xF4241"},
        {uint64_t(int64_t(-5)), "-5"},
        {uint64_t(int64_t(-2000000)), "-0x1E8480"},
        {nDouble, "2.5"},
        {0x0100000000000010ull, "0x01000000:00000010"},
    };
    for (const Case& c : cases) {
        Platform::DialogScript::Get().Reset();
        Put64(m_pStack + 0x58, c.nValue);
        m_context.runState = VCSMirel2Processor::RUN_RUNNING;
        m_vm.ReportUnhandledException(&m_context, u"x");
        std::vector<Platform::ScriptedRecord> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(std::string("Inner( ") + c.pszText + ", "), std::string::npos)
            << c.pszText << "\n"
            << boxes[0].text;
    }
}

// Arguments of the innermost frame that point at objects are dumped to the
// debug output only; the one equal to tp is not dumped again.
TEST_F(ExceptionReportTest, ArgumentObjectsGoToTheDebugOutput) {
    Put64(m_pStack + 0x58, At(0x00));
    Put64(m_pStack + 0x60, At(0xF8));  // equal to tp
    m_vm.ReportUnhandledException(&m_context, u"x");
    const std::string h = Hex8(m_hStack);
    EXPECT_NE(m_debug.find("\narg[0]=" + h + ":00000000\nObject #" + h +
                           " : SSystem::Buffer; 00000000-00000100\n"
                           "arg[0]+00 : A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\n"),
              std::string::npos)
        << m_debug;
    EXPECT_EQ(m_debug.find("arg[1]"), std::string::npos);
    EXPECT_EQ(Boxes()[0].text.find("arg[0]"), std::string::npos);
}

// Outside module code, the walk starts again from the return address at sp
// and no argument is described.
TEST_F(ExceptionReportTest, FallsBackToTheReturnAddressAtSp) {
    m_context.ipHandle = 0x07000000;
    m_context.ipOffset = 0x10;
    Put64(m_pStack + 0x30, vcsMakePointer(0x01000000, 0x45));
    m_context.regs[REG_BP] = At(0x80);
    m_vm.ReportUnhandledException(&m_context, u"x");
    std::string text = Boxes()[0].text;
    EXPECT_NE(text.find("call trace;\nOuter(  ) at 01000000:00000045\n\ntp="), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Inner"), std::string::npos);
}

// A chain longer than eight frames shows eight lines and "..." in the text.
TEST_F(ExceptionReportTest, LongChainsAreCutAtEightLines) {
    // A loop: Outer's saved bp points at itself, so the walk goes on to 256.
    Put64(m_pStack + 0x80, At(0x80));
    Put64(m_pStack + 0x88, vcsMakePointer(0x01000000, 0x45));
    m_vm.ReportUnhandledException(&m_context, u"x");
    std::string text = Boxes()[0].text;
    size_t nLines = 0;
    for (size_t at = text.find("call trace;\n");
         (at = text.find(" ) at ", at + 1)) != std::string::npos;) {
        ++nLines;
    }
    EXPECT_EQ(nLines, 8u);
    EXPECT_NE(text.find("01000000:00000045\n...\n"), std::string::npos) << text;
    size_t nDebugLines = 0;
    for (size_t at = 0; (at = m_debug.find(" ) at ", at + 1)) != std::string::npos;) {
        ++nDebugLines;
    }
    EXPECT_EQ(nDebugLines, 256u);
}

TEST_F(ExceptionReportTest, HandlerThatTakesItStopsTheReport) {
    Handler handler;
    m_vm.SetExceptionHandler(&handler);
    m_vm.ReportUnhandledException(&m_context, u"taken");
    EXPECT_EQ(handler.m_message, u"taken");
    EXPECT_EQ(m_context.runState, VCSMirel2Processor::RUN_RUNNING);
    EXPECT_EQ(m_context.GetFlags(), 0u);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(m_debug.empty());
    handler.m_bTake = false;
    m_vm.ReportUnhandledException(&m_context, u"not taken");
    EXPECT_EQ(Boxes().size(), 1u);
    m_vm.SetExceptionHandler(nullptr);
}

namespace {

// A thread whose run reports the exception it raises, as a thread does.
class ReportingThread : public VmTest::StubThread {
public:
    const char16_t* RunFunction(uint32_t, uint32_t, const uint64_t*, uint32_t) override {
        m_context->runState = VCSMirel2Processor::RUN_RUNNING;
        m_context->vm->ReportUnhandledException(m_context.get(), u"raised once");
        return u"raised once";
    }
};

class ReportingVM : public ReportVM {
public:
    VMThread* CreateThread() override { return new ReportingThread(); }
};

}  // namespace

// A host call that ends in an unhandled exception shows one message box,
// not one more for each layer the message passes through.
TEST_F(ExceptionReportTest, HostCallReportsOnce) {
    ReportingVM vm;
    vm.Initialize();
    EXPECT_EQ(vm.CallFunction(vcsMakePointer(0x01000000, 0), nullptr, 0), 0u);
    EXPECT_EQ(vm.CallFunctionPooled(vcsMakePointer(0x01000000, 0), nullptr, 0), 0u);
    std::vector<Platform::ScriptedRecord> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text.find("raised once"), std::string::npos);
    vm.Shutdown();
}
