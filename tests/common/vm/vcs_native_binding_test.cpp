#include "common/vm/vcs_native_binding.h"

#include "common/vm/vcs_system_call.h"
#include "common/vm/vcs_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_system_call.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/qgx_export.h"

using namespace VCSMirel2;
using VCSMirel2Processor::REG_ACC;
using VmTest::TestVM;

namespace {

const char16_t* BindingNativeAddOne(Context* pContext, uint64_t* pArgs) {
    pContext->regs[REG_ACC] = pArgs[0] + 1;
    return nullptr;
}
const char16_t* NativeBuiltinBoth(Context* pContext, uint64_t*) {
    pContext->regs[REG_ACC] = 2;
    return nullptr;
}
const char16_t* NativeWait(Context* pContext, uint64_t*) {
    pContext->regs[REG_ACC] = 0xAAAA;
    return nullptr;
}
const char16_t* NativeFailing(Context*, uint64_t*) {
    return u"invalid this pointer at Thread::Wait";
}

// Built-in rows as a later library registers them (sorted by code units:
// upper case before lower case, '_' after upper case).
const NATIVE_ENTRY kBindingRows[] = {
    {u"TestBinding_AddOne", &BindingNativeAddOne}, {u"TestBinding_Both", &NativeBuiltinBoth},
    {u"TestBinding_Fails", &NativeFailing},        {u"TestBinding_Thread_Wait", &NativeWait},
    {u"TestBinding__Two", &BindingNativeAddOne},
};

// Registers the rows for one test and withdraws them after it.
class ScopedRows {
public:
    ScopedRows() {
        EXPECT_TRUE(NativeBinding::RegisterNatives(kBindingRows, std::size(kBindingRows)));
    }
    ~ScopedRows() { NativeBinding::WithdrawNatives(kBindingRows); }
};

// Names the finder of the system-call table was asked for.
std::vector<std::u16string> g_asked;
const char16_t* SysCallAtomicAdd(Context* pContext, uint64_t*) {
    pContext->regs[REG_ACC] = 77;
    return nullptr;
}
NativeFunction RecordingFinder(const char16_t* pwszName) {
    g_asked.emplace_back(pwszName);
    return std::u16string(pwszName) == u"SSystem::AtomicAdd" ? &SysCallAtomicAdd : nullptr;
}

class ScopedFinder {
public:
    ScopedFinder() : m_pfnOld(NativeBinding::SetSystemCallFinder(&RecordingFinder)) {
        g_asked.clear();
    }
    ~ScopedFinder() { NativeBinding::SetSystemCallFinder(m_pfnOld); }

private:
    NativeBinding::SystemCallFinder m_pfnOld;
};

// A context attached to the VM, and a call of a native by its module name.
struct Caller {
    explicit Caller(TestVM& vm) : m_vm(vm) { m_context.vm = &vm; }
    std::u16string Call(const char16_t* pwszName, uint64_t nArg = 0) {
        int32_t nIndex = m_vm.GetNativeNames().FindOrAdd(pwszName);
        uint64_t args[2] = {nArg, 0};
        const char16_t* p = m_vm.SystemCall(&m_context, uint32_t(nIndex), args);
        return p != nullptr ? std::u16string(p) : std::u16string(u"<null>");
    }
    TestVM& m_vm;
    VCSMirel2Processor::Context m_context;
};

std::u16string Convert(const char16_t* pwszName) {
    SSystem::SString str;
    NativeBinding::ConvertName(str, pwszName);
    return str.GetText();
}

}  // namespace

// Exported by this test program, as the program's own natives are.
QGX_EXPORT_C const char16_t* vcs_nakedcall_TestBinding_Both(Context* pContext, uint64_t*) {
    pContext->regs[REG_ACC] = 1;
    return nullptr;
}
QGX_EXPORT_C const char16_t* vcs_nakedcall_TestBinding_ExportOnly(Context* pContext, uint64_t*) {
    pContext->regs[REG_ACC] = 3;
    return nullptr;
}
QGX_EXPORT_C Object* vcs_new_object_TestBinding_Widget(Context*, uint32_t) {
    return new BufferObject();
}

TEST(VmNativeBinding, ConvertsColonsToUnderscores) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"SSystem::Thread::Wait", u"SSystem_Thread_Wait"},
        {u"a:b", u"a_b"},
        {u"a:::b", u"a__b"},
        {u":::", u"__"},
        {u"::::", u"__"},
        {u"plain_name", u"plain_name"},
        {u"", u""},
    };
    for (const auto& [pwszIn, pwszOut] : cases) {
        EXPECT_EQ(Convert(pwszIn), pwszOut);
    }
    EXPECT_EQ(Convert(nullptr), u"");
}

TEST(VmNativeBinding, BisectionFindsEveryRowAndNothingElse) {
    for (const NATIVE_ENTRY& row : kBindingRows) {
        const NATIVE_ENTRY* p =
            NativeBinding::SearchTable(kBindingRows, std::size(kBindingRows), row.m_pwszName);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, &row);
    }
    for (const char16_t* pwszMissing :
         {u"", u"A", u"SSystem_Thread", u"SSystem_Thread_Waits", u"TestBinding_", u"zzz"}) {
        EXPECT_EQ(NativeBinding::SearchTable(kBindingRows, std::size(kBindingRows), pwszMissing),
                  nullptr);
    }
    EXPECT_EQ(NativeBinding::SearchTable(kBindingRows, 0, u"SSystem_Thread_Wait"), nullptr);
    EXPECT_LT(NativeBinding::CompareName(u"ab", u"abc"), 0);
    EXPECT_GT(NativeBinding::CompareName(u"b", u"abc"), 0);
    EXPECT_LT(NativeBinding::CompareName(u"Z", u"_"), 0);
}

TEST(VmNativeBinding, RegistrationRefusesUnsortedOrRepeatedRows) {
    const NATIVE_ENTRY unsorted[] = {{u"b", &BindingNativeAddOne}, {u"a", &BindingNativeAddOne}};
    const NATIVE_ENTRY repeated[] = {{u"a", &BindingNativeAddOne}, {u"a", &BindingNativeAddOne}};
    EXPECT_FALSE(NativeBinding::RegisterNatives(unsorted, 2));
    EXPECT_FALSE(NativeBinding::RegisterNatives(repeated, 2));
    EXPECT_EQ(NativeBinding::FindBuiltinNative(u"a"), nullptr);
    {
        ScopedRows rows;
        EXPECT_EQ(NativeBinding::FindBuiltinNative(u"TestBinding_AddOne"), &BindingNativeAddOne);
    }
    EXPECT_EQ(NativeBinding::FindBuiltinNative(u"TestBinding_AddOne"), nullptr);
}

// SSystem::Thread::Wait binds to the row SSystem_Thread_Wait; a native's
// result is in r0 and its error text is returned as it is.
TEST(VmNativeBinding, ModuleNamesBindToBuiltinRows) {
    ScopedRows rows;
    TestVM vm;
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"TestBinding::Thread::Wait"), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 0xAAAAu);
    EXPECT_EQ(caller.Call(u"TestBinding::AddOne", 41), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 42u);
    EXPECT_EQ(caller.Call(u"TestBinding:::Two", 9), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 10u);
    EXPECT_EQ(caller.Call(u"TestBinding::Fails"), u"invalid this pointer at Thread::Wait");
}

// The VM's own thread natives and constructor are built-in rows, bound by the
// module's names; the system calls are found without any set-up.
TEST(VmNativeBinding, ThreadNativesAndSystemCallsNeedNoSetUp) {
    TestVM vm;
    EXPECT_EQ(NativeBinding::FindBuiltinNative(u"SSystem_Thread_Wait"),
              &vcs_nakedcall_SSystem_Thread_Wait);
    EXPECT_EQ(vm.FindNativeFunction(u"SSystem::Thread::Wait"), &vcs_nakedcall_SSystem_Thread_Wait);
    EXPECT_EQ(vm.FindNativeFunction(u"SSystem::Thread::BeginThread"),
              &vcs_nakedcall_SSystem_Thread_BeginThread);
    EXPECT_EQ(NativeBinding::FindBuiltinConstructor(u"SSystem_Thread"),
              &vcs_new_object_SSystem_Thread);
    EXPECT_EQ(vm.FindNativeFunction(u"SSystem::AtomicAdd"),
              vcsFindSystemCall(u"SSystem::AtomicAdd"));
    EXPECT_NE(vm.FindNativeFunction(u"SSystem::AtomicAdd"), nullptr);
}

// The program's export comes before the built-in row; exports without a row
// are found as well.
TEST(VmNativeBinding, ProgramExportsComeFirst) {
    ScopedRows rows;
    TestVM vm;
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"TestBinding::Both"), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 1u);
    EXPECT_EQ(caller.Call(u"TestBinding::ExportOnly"), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 3u);
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_TestBinding_Both"),
              reinterpret_cast<void*>(&vcs_nakedcall_TestBinding_Both));
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_NoSuchExport"), nullptr);
    EXPECT_EQ(vm.FindExport(u""), nullptr);
}

// The VM's registered natives come before the program's exports.
TEST(VmNativeBinding, RegisteredExportsComeBeforeTheProgram) {
    TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall_TestBinding_Both",
                      reinterpret_cast<void*>(&BindingNativeAddOne));
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"TestBinding::Both", 5), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 6u);
    vm.RegisterExport(u"vcs_nakedcall_TestBinding_Both", nullptr);
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_TestBinding_Both"),
              reinterpret_cast<void*>(&vcs_nakedcall_TestBinding_Both));
}

TEST(VmNativeBinding, PluginExportsAreFoundLast) {
    TestVM vm;
    EXPECT_EQ(vm.LoadPlugin("/nonexistent/qgx_plugin.so"), 1);
    EXPECT_EQ(vm.LoadPlugin(nullptr), 1);
    ASSERT_EQ(vm.LoadPlugin(QGX_VM_TEST_PLUGIN), 0);
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"TestPlugin::Answer", 1), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 1001u);
    EXPECT_EQ(caller.Call(u"TestPlugin::Fails"), u"plug-in failure");
    // A VM without the plug-in does not see it.
    TestVM other;
    EXPECT_EQ(other.FindExport(u"vcs_nakedcall_TestPlugin_Answer"), nullptr);
}

// The system-call table is asked last, with the name as the module spells
// it; an unbound index is searched again at every call.
TEST(VmNativeBinding, SystemCallTableGetsTheNameUnconverted) {
    ScopedFinder finder;
    TestVM vm;
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"SSystem::AtomicAdd"), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 77u);
    EXPECT_EQ(g_asked, std::vector<std::u16string>{u"SSystem::AtomicAdd"});
    // Bound now: the second call asks no one.
    EXPECT_EQ(caller.Call(u"SSystem::AtomicAdd"), u"<null>");
    EXPECT_EQ(g_asked.size(), 1u);

    g_asked.clear();
    EXPECT_EQ(caller.Call(u"SSystem::Missing"), u"system call empty vector (SSystem::Missing)");
    EXPECT_EQ(caller.Call(u"SSystem::Missing"), u"system call empty vector (SSystem::Missing)");
    EXPECT_EQ(g_asked, (std::vector<std::u16string>{u"SSystem::Missing", u"SSystem::Missing"}));
}

TEST(VmNativeBinding, IndexWithoutNameGivesAnEmptyName) {
    TestVM vm;
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    uint64_t args[1] = {0};
    EXPECT_EQ(std::u16string(vm.SystemCall(&context, 1234, args)), u"system call empty vector ()");
}

// Each thread's unbound-call text is its own: texts of concurrent failures
// never mix.
TEST(VmNativeBinding, UnboundCallTextsAreNotShared) {
    TestVM vm;
    for (int i = 0; i < 4; ++i) {
        vm.GetNativeNames().FindOrAdd(
            (u"Missing::N" + std::u16string(1, char16_t(u'0' + i))).c_str());
    }
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&vm, &bad, t] {
            VCSMirel2Processor::Context context;
            context.vm = &vm;
            uint64_t args[1] = {0};
            std::u16string expected = u"system call empty vector (Missing::N" +
                                      std::u16string(1, char16_t(u'0' + t)) + u")";
            for (int k = 0; k < 200; ++k) {
                const char16_t* p = vm.SystemCall(&context, uint32_t(t), args);
                if (std::u16string(p) != expected) {
                    ++bad[t];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(VmNativeBinding, ObjectsAreCreatedByClassName) {
    TestVM vm;
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    struct Case {
        const char16_t* pwszClass;
        const char16_t* pwszMade;
    };
    const Case cases[] = {
        {u"SSystem::Buffer", u"SSystem::Buffer"},
        {u"SSystem::DualBuffer", u"SSystem::DualBuffer"},
        {u"SSystem::Reference", u"SSystem::Reference"},
        {u"SSystem::HeapBuffer", u"SSystem::HeapBuffer"},
        {u"TestBinding::Widget", u"SSystem::Buffer"},  // the program's export
    };
    for (const Case& c : cases) {
        int32_t nIndex = vm.AddClassName(c.pwszClass);
        Object* p = vm.NewObject(&context, uint32_t(nIndex));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::u16string(p->GetVMClassName()), c.pwszMade);
        EXPECT_EQ(p->GetHandle(), 0u);
        delete p;
    }
    EXPECT_EQ(vm.NewObject(&context, uint32_t(vm.AddClassName(u"No::Such"))), nullptr);
    EXPECT_EQ(vm.NewObject(&context, 999), nullptr);
}

TEST(VmNativeBinding, ClearedBindingsBindAgainByName) {
    ScopedRows rows;
    TestVM vm;
    Caller caller(vm);
    EXPECT_EQ(caller.Call(u"TestBinding::AddOne", 1), u"<null>");
    vm.ClearBindings();
    EXPECT_EQ(caller.Call(u"TestBinding::AddOne", 2), u"<null>");
    EXPECT_EQ(caller.m_context.regs[REG_ACC], 3u);
}

// The built-in tables hold only the VM's own rows: its thread natives and
// the constructors of its own classes, sorted, unique and bound. Every other
// row of the full tables is registered at set-up by the library that owns
// it; each named row has its owner here, and none of them is in the VM's
// own rows. The exported natives that have no row are found through the
// program's export table only.
TEST(VmNativeBinding, OwnRowsAndTheLibrariesThatRegisterTheRest) {
    // Owners of the rows the VM does not hold (the libraries above the VM).
    const std::u16string kVm = u"qgx_vm";
    const std::u16string kSystem = u"qgx_vm_bindings (vcsRegisterSystemBindings)";
    const std::u16string kImage = u"qgx_vm_bindings_image (vcsRegisterImageBindings)";
    const std::u16string kGraphicsSetUp = u"qgx_vm_bindings_graphics (vcsRegisterGraphicsBindings)";
    const std::u16string kMedia = u"qgx_vm_bindings_media (vcsRegisterMediaBindings)";
    const std::u16string kApp = u"qgx_vm_bindings_app (vcsRegisterAppBindings)";
    struct Row {
        const char16_t* m_pwszName;
        const std::u16string* m_pOwner;
    };
    // The constructor table, in row order.
    const Row constructors[] = {
        {u"MirelGL_AudioDecoder", &kMedia},
        {u"MirelGL_AudioPlayer", &kMedia},
        {u"MirelGL_Font", &kImage},
        {u"MirelGL_HybridRenderContext", &kGraphicsSetUp},
        {u"MirelGL_Image", &kImage},
        {u"MirelGL_Material", &kGraphicsSetUp},
        {u"MirelGL_MediaPlayer", &kMedia},
        {u"MirelGL_PaintContext", &kImage},
        {u"MirelGL_RenderContext", &kGraphicsSetUp},
        {u"MirelGL_SoundPlayer", &kMedia},
        {u"MirelGL_SoundRecorder", &kMedia},
        {u"MirelGL_UI_JoyStick", &kApp},
        {u"MirelGL_UI_Vibrator", &kApp},
        {u"MirelGL_VertexBuffer", &kGraphicsSetUp},
        {u"MirelGL_Window", &kGraphicsSetUp},
        {u"MirelGL_WindowMenu", &kGraphicsSetUp},
        {u"SSystem_Buffer", &kVm},
        {u"SSystem_DualBuffer", &kVm},
        {u"SSystem_File", &kSystem},
        {u"SSystem_HeapBuffer", &kVm},
        {u"SSystem_HttpFile", &kSystem},
        {u"SSystem_MemoryReferenceFile", &kSystem},
        {u"SSystem_Mirel2VM", &kApp},
        {u"SSystem_Module", &kSystem},
        {u"SSystem_Mutex", &kSystem},
        {u"SSystem_ProgressiveDialog", &kSystem},
        {u"SSystem_Reference", &kVm},
        {u"SSystem_Semaphore", &kSystem},
        {u"SSystem_SignalEvent", &kSystem},
        {u"SSystem_Socket", &kSystem},
        {u"SSystem_Thread", &kVm},
        {u"SSystem_VolatileObject", &kSystem},
    };
    // The exported natives that have no row, and their owners.
    const Row exportOnly[] = {
        {u"MirelGL_RenderContext_AddIndexedPrimitiveList", &kGraphicsSetUp},
        {u"MirelGL_RenderContext_EnablePerspectiveMatrix", &kGraphicsSetUp},
        {u"MirelGL_RenderContext_SetPerspectiveMatrix", &kGraphicsSetUp},
        {u"MirelGL_UI_JoyStick_WaitReadyCapture", &kApp},
        {u"MirelGL_VertexBuffer_AddIndexedPrimitiveList", &kGraphicsSetUp},
        {u"MirelGL_VertexBuffer_SetMorphingTargetWeight", &kGraphicsSetUp},
        {u"MirelGL_VertexBuffer_UpdateIndexedPrimitiveList", &kGraphicsSetUp},
        {u"MirelGL_Window_GetCooperationLevel", &kGraphicsSetUp},
    };
    // The native rows by name form: the VM holds the thread methods of
    // "SSystem_" and the child machine's belong to the top library; the
    // other forms belong to the libraries above it.
    const Row nativeForms[] = {
        {u"SSystem_Thread_", &kVm},
        {u"SSystem_Mirel2VM_", &kApp},
        {u"SSystem_", &kSystem},
        {u"MirelGL_UI_", &kApp},
        {u"MirelGL_SoundPlayer_", &kMedia},
        {u"MirelGL_SoundRecorder_", &kMedia},
        {u"MirelGL_AudioPlayer_", &kMedia},
        {u"MirelGL_AudioDecoder_", &kMedia},
        {u"MirelGL_MediaPlayer_", &kMedia},
        {u"MirelGL_mgl", &kImage},
        {u"MirelGL_Image_", &kImage},
        {u"MirelGL_PaintContext_", &kImage},
        {u"MirelGL_Font_", &kImage},
        {u"MirelGL_", &kGraphicsSetUp},
        {u"__nod_", nullptr},  // the script runtime (qgx_script)
    };
    auto startsWith = [](const char16_t* pwszName, const char16_t* pwszPrefix) {
        return std::u16string_view(pwszName).substr(
                   0, std::char_traits<char16_t>::length(pwszPrefix)) == pwszPrefix;
    };

    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = NativeBinding::GetOwnConstructors(&nConstructors);
    std::vector<std::u16string> own;
    for (uint32_t i = 0; i < nConstructors; ++i) {
        const CONSTRUCTOR_ENTRY& row = pConstructors[i];
        ASSERT_NE(row.m_pfnConstructor, nullptr) << i;
        if (i > 0) {
            EXPECT_LT(NativeBinding::CompareName(pConstructors[i - 1].m_pwszName, row.m_pwszName),
                      0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(row.m_pwszName), row.m_pfnConstructor);
        own.emplace_back(row.m_pwszName);
    }
    std::vector<std::u16string> wantOwn;
    for (uint32_t i = 0; i < std::size(constructors); ++i) {
        const Row& row = constructors[i];
        if (i > 0) {
            EXPECT_LT(NativeBinding::CompareName(constructors[i - 1].m_pwszName, row.m_pwszName),
                      0);
        }
        if (*row.m_pOwner == kVm) {
            wantOwn.emplace_back(row.m_pwszName);
        } else {
            // Owned above: nothing in the VM answers the name.
            EXPECT_EQ(NativeBinding::FindBuiltinConstructor(row.m_pwszName), nullptr)
                << std::string(row.m_pwszName,
                               row.m_pwszName + std::char_traits<char16_t>::length(row.m_pwszName));
        }
    }
    EXPECT_EQ(own, wantOwn);

    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = NativeBinding::GetOwnNatives(&nNatives);
    EXPECT_EQ(nNatives, 10u);
    for (uint32_t i = 0; i < nNatives; ++i) {
        const NATIVE_ENTRY& row = pNatives[i];
        ASSERT_NE(row.m_pfnNative, nullptr) << i;
        if (i > 0) {
            EXPECT_LT(NativeBinding::CompareName(pNatives[i - 1].m_pwszName, row.m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(row.m_pwszName), row.m_pfnNative);
        EXPECT_NE(row.m_nArguments, NATIVE_ARGUMENTS_UNDECLARED);
        // The first form that fits names the owner: the VM's own rows are
        // all of its form.
        const Row* pForm = nullptr;
        for (const Row& form : nativeForms) {
            if (startsWith(row.m_pwszName, form.m_pwszName)) {
                pForm = &form;
                break;
            }
        }
        ASSERT_NE(pForm, nullptr);
        EXPECT_EQ(pForm->m_pOwner, &kVm);
    }
    for (const Row& row : exportOnly) {
        EXPECT_NE(*row.m_pOwner, kVm);
        EXPECT_EQ(NativeBinding::FindBuiltinNative(row.m_pwszName), nullptr);
    }
}

namespace {

// What a native called outside the VM saw and did.
struct OutsideProbe {
    uint32_t m_nRunningDuring = ~0u;
    void (*m_pfnChange)(Context* pContext) = nullptr;
};
OutsideProbe g_outsideProbe;

const char16_t* NativeOutsideProbe(Context* pContext, uint64_t* pArgs) {
    g_outsideProbe.m_nRunningDuring =
        std::atomic_ref<uint32_t>(VCSMirel2Processor::countRuningContext).load();
    if (g_outsideProbe.m_pfnChange != nullptr) {
        g_outsideProbe.m_pfnChange(pContext);
    }
    pContext->regs[REG_ACC] = pArgs[0] * 2;
    return pArgs[0] == 13 ? u"thirteen refused" : nullptr;
}

}  // namespace

// A native handed over from inside the loop runs with the thread outside
// the running count, returns its text, and comes back counted; the flag
// that makes the loop attach again is raised exactly when the native
// changed what the code attached (or the world was stopped meanwhile), and
// a thread may stop the world while the native waits for it.
TEST(VmNativeBinding, NativesCalledOutsideTheVMComeBackToWhatTheCodeAttached) {
    static uint8_t s_image[16];
    static uint8_t s_otherImage[16];
    static uint8_t s_stack[64];
    struct Row {
        const char* pszName;
        void (*pfnChange)(Context* pContext);
        bool bRaised;
    };
    const Row rows[] = {
        {"nothing", nullptr, false},
        {"registers only", [](Context* c) { c->regs[1] = 99; }, false},
        {"mapping", [](Context*) { VCSMirel2Processor::NoteMappingChange(); }, true},
        {"code image", [](Context* c) { c->codeImage = s_otherImage; }, true},
        {"code handle", [](Context* c) { c->ipHandle += 1; }, true},
        // The stack segment and the compiler's records written as code that
        // runs on the context writes them (a pass noted first).
        {"stack segment",
         [](Context* c) {
             c->NoteAttachChange();
             c->stackSegment.m_nSize -= 8;
         },
         true},
        {"compiler record",
         [](Context* c) {
             c->NoteAttachChange();
             c->compilerCache[2].m_nHandle = 7;
         },
         true},
        {"stack segment base",
         [](Context* c) {
             c->NoteAttachChange();
             c->stackSegment.m_nBase += 8;
         },
         true},
        {"stack segment host",
         [](Context* c) {
             c->NoteAttachChange();
             c->stackSegment.m_pHost = s_stack + 8;
         },
         true},
        {"first compiler record",
         [](Context* c) {
             c->NoteAttachChange();
             c->compilerCache[0].m_nBase = 3;
         },
         true},
        {"last compiler record's host",
         [](Context* c) {
             c->NoteAttachChange();
             c->compilerCache[3].m_pHost = s_stack;
         },
         true},
        // A pass of code on the context, even one that leaves every record
        // as it found it; the stack attached again; the translations
        // dropped.
        {"a pass that wrote nothing", [](Context* c) { c->NoteAttachChange(); }, true},
        {"a pass of code on the context",
         [](Context* c) {
             const uint32_t nSaved = c->ipHandle;
             c->ipOffset = sizeof(s_image);  // at once past the code's end
             c->ExecuteCore();
             c->ipHandle = nSaved;
             c->ClearFlags(~0u);
         },
         true},
        {"stack attached again", [](Context* c) { c->AttachStack(); }, true},
        {"translations dropped", [](Context* c) { c->ClearCaches(); }, true},
        {"volatile translation", [](Context* c) { c->translationVolatile = 1; }, true},
        {"world lock",
         [](Context*) {
             vcsAssertLock();
             vcsAssertUnlock();
         },
         true},
        {"world stopped by another thread while waiting",
         [](Context*) {
             // A thread counted as running would hold the other one up for
             // good: it is given 20 seconds.
             auto pDone = std::make_shared<std::atomic<bool>>(false);
             std::thread holder([pDone] {
                 vcsAssertLock();
                 vcsAssertUnlock();
                 pDone->store(true);
             });
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (!pDone->load() && std::chrono::steady_clock::now() < end) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             EXPECT_TRUE(pDone->load());
             if (pDone->load()) {
                 holder.join();
             } else {
                 holder.detach();
             }
         },
         true},
    };
    std::atomic_ref<uint32_t> running(VCSMirel2Processor::countRuningContext);
    const uint32_t nBefore = running.load();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        Context c;
        c.codeImage = s_image;
        c.codeSize = sizeof(s_image);
        c.ipHandle = 0x01000001;
        c.stackSegment.m_nHandle = 5;
        c.stackSegment.m_nSize = sizeof(s_stack);
        c.stackSegment.m_pHost = s_stack;
        g_outsideProbe = OutsideProbe{};
        g_outsideProbe.m_pfnChange = row.pfnChange;
        // As inside the loop: this thread counted as running VM code.
        running.fetch_add(1);
        uint64_t slots[1] = {21};
        EXPECT_EQ(NativeBinding::CallOutsideVM(&c, &NativeOutsideProbe, slots), nullptr);
        EXPECT_EQ(running.load(), nBefore + 1);
        running.fetch_sub(1);
        EXPECT_EQ(g_outsideProbe.m_nRunningDuring, nBefore);
        EXPECT_EQ(c.regs[REG_ACC], 42u);
        EXPECT_EQ((c.GetFlags() & VCSMirel2Processor::FLAG_RUN_STATE_CHANGED) != 0, row.bRaised);
    }
    // The native's text comes back as it gave it.
    Context c;
    g_outsideProbe = OutsideProbe{};
    running.fetch_add(1);
    uint64_t slots[1] = {13};
    EXPECT_EQ(std::u16string(NativeBinding::CallOutsideVM(&c, &NativeOutsideProbe, slots)),
              u"thirteen refused");
    running.fetch_sub(1);
    EXPECT_EQ(running.load(), nBefore);
}
