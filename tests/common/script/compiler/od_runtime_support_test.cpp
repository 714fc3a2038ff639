// The runtime support of compiled code: the native table, the natives called
// directly on a VM thread's processor context, the pointer mapper and its
// counts, the refusals of bad input (text ranges, window sums, buffer sizes,
// slots that hold no live script object), and VM code hand-assembled into a
// module that calls the natives and runs from script through the VM-code
// path of a call, including the unwind walk over intact, forged and cyclic
// record chains.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_typed_pointer.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "common/script/scope_test_support.h"
#include "support/vm_assembler.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using VCSMirel2::NativeFunction;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_YP;
using VmTest::VmAssembler;

uint64_t Slot(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

ODObject* AsObject(uint64_t n) {
    return reinterpret_cast<ODObject*>(static_cast<uintptr_t>(n));
}

// A module the test builds in this process: the runtime natives, which only
// such modules may call, bind for it.
class TrustedModule : public VCSMirel2::ExecutableModule {
public:
    bool IsBuiltInProcess() const override { return true; }
};

// A machine whose Mirel2 VM is a VM environment, and a VM thread of that
// environment whose processor context carries the main context, for
// calling natives directly.
class RuntimeSupportTest : public ScriptTest::ScopedMachineTest {
protected:
    void SetUp() override {
        m_pEnvironment = new VCSMirel2::ScriptHostVM();
        ScopedMachineTest::SetUp();
        m_pVM->SetMirelVM(m_pEnvironment);
        m_pThread = new VCSMirel2::ThreadObject();
        vcsAssertLock();
        m_pEnvironment->AttachScriptThread(m_pThread);
        vcsAssertUnlock();
        m_pThread->scriptContext = m_pContext;
        m_nMappersAtStart = ODPointerMapper::GetLiveCount();
    }
    void TearDown() override {
        m_pEnvironment->DetachScriptThread(m_pThread);
        m_pThread = nullptr;
        ScopedMachineTest::TearDown();
        m_pEnvironment->Shutdown();
        delete m_pEnvironment;
        m_pEnvironment = nullptr;
        delete m_pModule;
        m_pModule = nullptr;
        EXPECT_EQ(ODPointerMapper::GetLiveCount(), m_nMappersAtStart);
    }

    // Calls a native with its slots; r0 afterwards. The native's error
    // text goes to *ppError (expected null without it).
    uint64_t Call(NativeFunction pfn, std::initializer_list<uint64_t> args,
                  const char16_t** ppError = nullptr) {
        std::vector<uint64_t> slots(args);
        slots.resize(slots.size() + 4, 0);
        m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
        const char16_t* m = pfn(m_pThread, slots.data());
        if (ppError != nullptr) {
            *ppError = m;
        } else {
            EXPECT_EQ(m, nullptr) << ScriptTest::Utf8(m);
        }
        return m_pThread->regs[REG_ACC];
    }
    // The text of a counted result (released), then "|error: " and the
    // pending message (cleared).
    std::string Take(uint64_t nResult) {
        ODObject* p = AsObject(nResult);
        std::string text = Text(p);
        m_pContext->ReleaseObject(p);
        if (m_pContext->GetException() != nullptr) {
            text += "|error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
        }
        return text;
    }
    std::string Error() {
        std::string text = PendingMessage(*m_pContext);
        m_pContext->ClearException();
        return text;
    }
    ODObject* Int(int64_t n) { return Keep(m_pContext->NewInteger(n, 7)); }
    ODObject* Str(const char16_t* p) { return Keep(m_pContext->NewString(SSystem::SString(p))); }

    // A mapper over a new buffer of n bytes (registered, VM count 1).
    uint64_t NewMapper(int64_t n) {
        uint64_t p = Call(&vcs_nakedcall___nod_create_pointer, {uint64_t(n)});
        EXPECT_NE(p, 0u);
        return p;
    }
    ODPointerMapper* Mapper(uint64_t p) { return ODPointerMapper::Find(m_pEnvironment, p); }
    void DropMapper(uint64_t p) { Call(&vcs_nakedcall___nod_release_ptr_ref, {p}); }

    // --- modules of hand-assembled VM code ---
    struct ModuleBuilder {
        VmAssembler a;
        std::vector<std::u16string> natives;
        std::vector<uint32_t> nativeRefs;
        std::vector<std::pair<std::u16string, uint32_t>> functions;

        void Begin(const std::u16string& name) { functions.push_back({name, a.Position()}); }
        // 0xD6 with the module's number of the native.
        void CallNative(const std::u16string& name) {
            uint32_t n = 0;
            while (n < natives.size() && natives[n] != name) {
                ++n;
            }
            if (n == natives.size()) {
                natives.push_back(name);
            }
            nativeRefs.push_back(a.Position() + 1);
            a.SysCall(n);
        }
    };
    // Loads the module into the environment.
    void Attach(ModuleBuilder& b) {
        VmTest::ModuleWriter writer;
        writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
        writer.Add("image", b.a.Code());
        const uint32_t nEnd = b.a.Position();
        for (size_t i = 0; i < b.functions.size(); ++i) {
            uint32_t nNext = i + 1 < b.functions.size() ? b.functions[i + 1].second : nEnd;
            writer.Function(b.functions[i].first, 0, b.functions[i].second,
                            int32_t(nNext - b.functions[i].second));
        }
        writer.Natives(b.natives, b.nativeRefs);
        m_pModule = new TrustedModule();
        VmTest::MemoryFile file(writer.Build());
        ASSERT_EQ(m_pModule->ReadModule(file.Get()), 0);
        ASSERT_EQ(m_pEnvironment->AttachModule(m_pModule, -1), nullptr);
    }
    // Defines a script function of that parameter list whose VM code is
    // the module's function of that name.
    void DefineCompiled(const char16_t* pwszName, const char16_t* pwszParameters,
                        const char16_t* pwszVMFunction) {
        std::u16string text = u"function ";
        text += pwszName;
        text += u"(";
        text += pwszParameters;
        text += u") { return null; }";
        ASSERT_EQ(Run(text.c_str()), "");
        auto* pFunction = vslDynamicCast<ODFunctionObject>(Defined(pwszName));
        ASSERT_NE(pFunction, nullptr);
        const uint64_t nCode = m_pEnvironment->GetFunctionAddress(pwszVMFunction, nullptr);
        ASSERT_NE(nCode, 0u);
        pFunction->GetPrototype(0)->m_vmCode = nCode;
    }

    VCSMirel2::ScriptHostVM* m_pEnvironment = nullptr;
    VCSMirel2::ThreadObject* m_pThread = nullptr;
    VCSMirel2::ExecutableModule* m_pModule = nullptr;
    int64_t m_nMappersAtStart = 0;
};

// --- the table ---

TEST_F(RuntimeSupportTest, SortedNativesAreRegisteredAndBoundByName) {
    uint32_t nCount = 0;
    const VCSMirel2::NATIVE_ENTRY* pRows = odGetRuntimeSupportNatives(&nCount);
    // Seventy, the one that gives compiled code the address of the compiled
    // code it calls, the two comparisons of a variable with a value, the
    // two numbers of a store into memory, the speculated version's test,
    // the element read at a raw index and the numbers of a raw return (of a
    // value, of a member of this).
    ASSERT_EQ(nCount, 79u);
    for (uint32_t i = 0; i < nCount; ++i) {
        EXPECT_EQ(std::u16string(pRows[i].m_pwszName).rfind(u"__nod_", 0), 0u);
        if (i > 0) {
            EXPECT_LT(
                VCSMirel2::NativeBinding::CompareName(pRows[i - 1].m_pwszName, pRows[i].m_pwszName),
                0);
        }
    }
    EXPECT_TRUE(odRegisterRuntimeSupportNatives());
    // The names as the runtime spells them, typos included.
    const std::pair<const char16_t*, NativeFunction> names[] = {
        {u"__nod_set_currrent_position", &vcs_nakedcall___nod_set_currrent_position},
        {u"__nod_operator_grater_equal", &vcs_nakedcall___nod_operator_grater_equal},
        {u"__nod_operator_grater_than", &vcs_nakedcall___nod_operator_grater_than},
        {u"__nod_operator_move_shift_left_arithmetic",
         &vcs_nakedcall___nod_operator_move_shift_left_arithmetic},
        {u"__nod_operator_add", &vcs_nakedcall___nod_operator_add},
        {u"__nod_get_function_code", &vcs_nakedcall___nod_get_function_code},
        {u"__nod_speculate_integer", &vcs_nakedcall___nod_speculate_integer},
    };
    for (const auto& [pwszName, pfn] : names) {
        EXPECT_EQ(VCSMirel2::NativeBinding::FindBuiltinNative(pwszName), pfn)
            << ScriptTest::Utf8(pwszName);
        EXPECT_EQ(m_pEnvironment->FindNativeFunction(pwszName), pfn);
    }
}

// The speculated version's test takes a plain Integer of full width, or a
// variable holding one, and nothing else.
TEST_F(RuntimeSupportTest, SpeculateIntegerTakesPlainIntegersOnly) {
    const auto speculate = [&](ODObject* p) {
        return Call(&vcs_nakedcall___nod_speculate_integer, {Slot(p)});
    };
    // (the pointer takes a count of its target)
    ODObject* pThree = Int(3);
    ODObject::AddRef(pThree);
    ODObject* pVariable = Keep(m_pContext->NewPointer(pThree, nullptr));
    EXPECT_EQ(speculate(Int(5)), 1u);
    EXPECT_EQ(speculate(Int(-9223372036854775807LL - 1)), 1u);
    EXPECT_EQ(speculate(pVariable), 1u);
    EXPECT_EQ(speculate(Keep(m_pContext->NewInteger(5, 5))), 0u);
    EXPECT_EQ(speculate(Keep(m_pContext->NewNumber(5.0))), 0u);
    EXPECT_EQ(speculate(Str(u"5")), 0u);
    EXPECT_EQ(speculate(nullptr), 0u);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    // A context that makes Numbers of integers speculates on none.
    m_pContext->SetOptions(m_pContext->GetOptions() | ODContext::optionIntegersAsNumbers);
    EXPECT_EQ(speculate(pVariable), 0u);
    m_pContext->SetOptions(m_pContext->GetOptions() &
                           ~uint32_t(ODContext::optionIntegersAsNumbers));
}

// get_element_at gives what get_element_as gives for the Integer of its
// index: the element, or the same error.
TEST_F(RuntimeSupportTest, ElementAtARawIndexReadsAsAnIntegerIndex) {
    ODArray* pArray = Keep(m_pContext->NewArray(4, nullptr));
    for (int64_t i = 0; i < 2; ++i) {
        m_pContext->ReleaseObject(
            pArray->SetElementAt(m_pContext, i, m_pContext->NewString(SSystem::SString(u"e"))));
    }
    ODObject* pText = Str(u"abc");
    for (ODObject* pObject :
         {static_cast<ODObject*>(pArray), pText, static_cast<ODObject*>(nullptr)}) {
        for (const int64_t i : {int64_t(0), int64_t(1), int64_t(3), int64_t(4), int64_t(-1),
                                int64_t(0x80000000LL), INT64_MIN}) {
            const uint64_t r =
                Call(&vcs_nakedcall___nod_get_element_at, {Slot(pObject), uint64_t(i)});
            // The exception register says whether an error is pending.
            EXPECT_EQ(m_pThread->regs[Ondrel::kNumberNativeExceptionRegister] != 0,
                      m_pContext->GetException() != nullptr)
                << i;
            const std::string strAt = Take(r);
            const std::string strAs =
                Take(Call(&vcs_nakedcall___nod_get_element_as, {Slot(pObject), Slot(Int(i))}));
            EXPECT_EQ(strAt, strAs) << i;
        }
    }
}

// --- the examples ---

TEST_F(RuntimeSupportTest, ExamplesOfThePart) {
    // realize_pointer of a non-pointer: 0, nothing pending.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_realize_pointer, {Slot(Int(7))}), 0u);
    EXPECT_EQ(Error(), "");

    // operator_add with a null left operand: 0, nothing pending.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_add, {0, Slot(Int(1))}), 0u);
    EXPECT_EQ(Error(), "");
    // operator_equal(null, null) is a true Boolean.
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_equal, {0, 0})), "true");

    // operator_move on a const target.
    ODObject* pConst = Int(1);
    pConst->m_attributes |= ODObject::attrConst;
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_move, {Slot(pConst), Slot(Int(2))})),
              "(null)|error: const オブジェクトへの代入です");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_move, {0, Slot(Int(2))})),
              "(null)|error: null への代入です");

    // instance_of with a right operand that is no class.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_instance_of, {Slot(Int(1)), Slot(Int(2))}), 0u);
    EXPECT_EQ(Error(), "instanceof の右辺が型指定ではありません");

    // new_String(0) is "".
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_new_String, {0})), "");

    // get_element_as: an index equal to the maximum passes to the array's
    // own error; one past it is the native's.
    ODArray* pArray = Keep(m_pContext->NewArray(4, nullptr));
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_element_as, {Slot(pArray), Slot(Int(4))})),
              "undefined|error: 配列の指標が範囲を超えています");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_element_as, {Slot(pArray), Slot(Int(5))})),
              "(null)|error: 指標が範囲を超えています");
}

TEST_F(RuntimeSupportTest, BoundPointerCutsOrRefusesTheWindow) {
    const uint64_t p = NewMapper(16);
    struct Case {
        uint32_t nOffset;
        uint32_t nCount;
        int64_t nExpectedLength;  // -1: no mapper
    } cases[] = {
        {0, 16, 16},
        {4, 8, 8},
        {8, 100, 8},
        {16, 4, 0},
        {17, 0, -1},
        {20, 1, -1},
        // The sum in 32 bits would wrap to 0x10 and pass.
        {0xFFFFFFF0u, 0x20, -1},
    };
    for (const Case& c : cases) {
        const uint64_t q =
            Call(&vcs_nakedcall___nod_bound_pointer, {p + c.nOffset, uint64_t(c.nCount)});
        if (c.nExpectedLength < 0) {
            EXPECT_EQ(q, 0u) << c.nOffset;
            continue;
        }
        ASSERT_NE(q, 0u) << c.nOffset;
        ODPointerMapper* pMapper = Mapper(q);
        ASSERT_NE(pMapper, nullptr);
        EXPECT_EQ(pMapper->m_nOffset, c.nOffset);
        EXPECT_EQ(int64_t(pMapper->m_nLength), c.nExpectedLength);
        EXPECT_EQ(pMapper->m_pBuffer, Mapper(p)->m_pBuffer);
        DropMapper(q);
    }
    DropMapper(p);
}

// pointer_move answers whether a script pointer moved by a bytes stays one:
// forward up to its window's end, back down to its buffer's start, a place at
// the buffer's end being an empty window at offset 0.
TEST_F(RuntimeSupportTest, PointerMoveStaysInsideTheWindow) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    uint32_t nCount = 0;
    const VCSMirel2::NATIVE_ENTRY* pRows = odGetRuntimePointerNatives(&nCount);
    ASSERT_EQ(nCount, 1u);
    EXPECT_EQ(m_pEnvironment->FindNativeFunction(pRows[0].m_pwszName), pRows[0].m_pfnNative);
    const uint64_t p = NewMapper(16);
    // A window of 8 bytes at offset 4 of the same 16 bytes.
    const uint64_t w = Call(&vcs_nakedcall___nod_bound_pointer, {p + 4, 8});
    ASSERT_NE(w, 0u);
    struct Case {
        uint64_t nPointer;
        int64_t nBytes;
        uint64_t nBack;
        bool bInside;
    } const cases[] = {
        {p, 16, 0, true},
        {p, 17, 0, false},
        {p + 8, 8, 0, true},
        {p + 8, 8, 1, true},
        {p + 8, 9, 1, false},
        {p + 12, -4, 0, false},  // a negative count is a huge one
        {p + 16, 0, 0, true},
        {p + 16, 4, 1, false},  // the buffer's end: offset 0
        {w, 8, 0, true},
        {w, 9, 0, false},
        {w, 4, 1, true},  // back into the buffer
                          // before the window
        {w, 5, 1, false},
        {w + 8, 4, 1, true},
        {0, 0, 0, true},
        {0, 4, 0, false},
        {0, 4, 1, false},
    };
    for (const Case& c : cases) {
        const uint64_t r =
            Call(&vcs_nakedcall___nod_pointer_move, {c.nPointer, uint64_t(c.nBytes), c.nBack});
        EXPECT_EQ(r != 0, c.bInside)
            << (c.nPointer & 0xFFFFFFFFu) << " " << c.nBytes << " " << c.nBack;
    }
    DropMapper(w);
    DropMapper(p);
}

TEST_F(RuntimeSupportTest, MapperCountsAndMemory) {
    const int64_t nBefore = ODPointerMapper::GetLiveCount();
    const uint64_t p = NewMapper(32);
    EXPECT_EQ(ODPointerMapper::GetLiveCount(), nBefore + 1);
    ODPointerMapper* pMapper = Mapper(p);
    ASSERT_NE(pMapper, nullptr);
    EXPECT_EQ(pMapper->GetVMRefCount(), 1u);
    EXPECT_EQ(std::u16string(pMapper->GetVMClassName()), u"PointerMapper");
    EXPECT_TRUE(pMapper->IsKindOf(&VCSMirel2::Object::m_RuntimeClass));
    // VM code reaches the buffer's bytes through the mapper's handle.
    auto* pBytes = static_cast<uint8_t*>(m_pEnvironment->GetHostPointer(p + 8, 8));
    ASSERT_NE(pBytes, nullptr);
    EXPECT_EQ(pBytes, pMapper->m_pBuffer->GetData() + 8);
    EXPECT_EQ(m_pEnvironment->GetHostPointer(p + 30, 4), nullptr);

    // One add_ptr_ref: the first release leaves it, the second frees it.
    Call(&vcs_nakedcall___nod_add_ptr_ref, {p});
    EXPECT_EQ(pMapper->GetVMRefCount(), 2u);
    DropMapper(p);
    ASSERT_EQ(Mapper(p), pMapper);
    EXPECT_EQ(pMapper->GetVMRefCount(), 1u);
    DropMapper(p);
    EXPECT_EQ(Mapper(p), nullptr);
    EXPECT_EQ(ODPointerMapper::GetLiveCount(), nBefore);
    // Handles that name no mapper are passed over.
    Call(&vcs_nakedcall___nod_release_ptr_ref, {p});
    Call(&vcs_nakedcall___nod_add_ptr_ref, {0x0123456700000000ull});
}

TEST_F(RuntimeSupportTest, PointersOfScriptValues) {
    ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(16);
    ASSERT_NE(pBuffer, nullptr);
    pBuffer->GetData()[5] = 0x42;
    ODTypedArrayPointer* pPointer = Keep(m_pContext->NewTypedPointer(pBuffer, 0, 4, 8));
    const int32_t nBufferCount = pBuffer->GetRefCount();

    // realize_pointer maps the pointer's window.
    const uint64_t p = Call(&vcs_nakedcall___nod_realize_pointer, {Slot(pPointer)});
    ASSERT_NE(p, 0u);
    EXPECT_EQ(pBuffer->GetRefCount(), nBufferCount + 1);
    auto* pByte = static_cast<uint8_t*>(m_pEnvironment->GetHostPointer(p + 1, 1));
    ASSERT_NE(pByte, nullptr);
    EXPECT_EQ(*pByte, 0x42);

    // new_pointer makes a script pointer of a class over the mapper.
    ODClass* pClass = m_pContext->FindClass(u"Uint8Pointer");
    ASSERT_NE(pClass, nullptr);
    const uint64_t q = Call(&vcs_nakedcall___nod_new_pointer, {Slot(pClass), p + 2});
    auto* pNew = vslDynamicCast<ODTypedArrayPointer>(AsObject(q));
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->GetBuffer(), pBuffer);
    EXPECT_EQ(pNew->GetOffset(), 6u);
    EXPECT_EQ(pNew->GetLength(), 6u);
    // ptr_operator_equal compares pointer objects.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_ptr_operator_equal, {q, q}), ~uint64_t(0));
    EXPECT_EQ(Call(&vcs_nakedcall___nod_ptr_operator_not_equal, {q, 0}), ~uint64_t(0));
    EXPECT_EQ(Call(&vcs_nakedcall___nod_ptr_operator_equal, {Slot(Int(1)), 0}), ~uint64_t(0));
    m_pContext->ReleaseObject(pNew);

    // A class whose default value is no pointer.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_new_pointer,
                   {Slot(m_pContext->GetBuiltinClass(ODContext::classString)), p}),
              0u);
    EXPECT_EQ(Error(), "ポインタオブジェクトの構築に失敗しました");
    DropMapper(p);
    EXPECT_EQ(pBuffer->GetRefCount(), nBufferCount);
}

TEST_F(RuntimeSupportTest, CreatePointerBoundsItsSize) {
    const uint64_t p = NewMapper(0);
    DropMapper(p);
    const uint64_t sizes[] = {0x80000000ull, ~uint64_t(0), 0x100000000ull};
    for (uint64_t n : sizes) {
        EXPECT_EQ(Call(&vcs_nakedcall___nod_create_pointer, {n}), 0u) << n;
        EXPECT_NE(Error(), "") << n;
    }
    const uint64_t q = NewMapper(24);
    auto* pBytes = static_cast<uint8_t*>(m_pEnvironment->GetHostPointer(q, 24));
    ASSERT_NE(pBytes, nullptr);
    EXPECT_EQ(pBytes[0] | pBytes[23], 0);
    DropMapper(q);
}

// A text without terminator ends with the range it was translated in.
TEST_F(RuntimeSupportTest, NewStringReadsOnlyItsTranslatedRange) {
    auto* pObject = new VCSMirel2::BufferObject();
    ASSERT_EQ(pObject->Allocate(6, 0), 0);
    std::memcpy(pObject->GetData(), u"abc", 6);  // no terminator inside
    const uint64_t p = m_pEnvironment->AddObject(pObject, 0);
    struct Case {
        uint64_t nPointer;
        const char* pszText;
    } cases[] = {
        {p, "abc"},  {p + 2, "bc"},    {p + 4, "c"},
        {p + 5, ""},  // one byte left: no unit
        {p + 6, ""}, {p + 0x1000, ""}, {0x7654321000000000ull, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_new_String, {c.nPointer})), c.pszText);
    }
    std::memcpy(pObject->GetData(), u"a\0c", 6);
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_new_String, {p})), "a");
    m_pEnvironment->ReleaseObject(p, nullptr);
}

TEST_F(RuntimeSupportTest, OperatorsOnIntegers) {
    struct Case {
        NativeFunction pfn;
        int64_t a;
        int64_t b;
        const char* pszResult;
    } cases[] = {
        {&vcs_nakedcall___nod_operator_add, 2, 3, "5"},
        {&vcs_nakedcall___nod_operator_sub, 2, 3, "-1"},
        {&vcs_nakedcall___nod_operator_mul, 6, 7, "42"},
        {&vcs_nakedcall___nod_operator_div, 7, 2, "3"},
        {&vcs_nakedcall___nod_operator_mod, 7, 4, "3"},
        {&vcs_nakedcall___nod_operator_bit_and, 6, 3, "2"},
        {&vcs_nakedcall___nod_operator_bit_or, 6, 3, "7"},
        {&vcs_nakedcall___nod_operator_bit_xor, 6, 3, "5"},
        {&vcs_nakedcall___nod_operator_shift_left, 1, 4, "16"},
        {&vcs_nakedcall___nod_operator_shift_right_arithmetic, -16, 2, "-4"},
        {&vcs_nakedcall___nod_operator_less_equal, 3, 3, "true"},
        {&vcs_nakedcall___nod_operator_less_than, 3, 3, "false"},
        {&vcs_nakedcall___nod_operator_grater_equal, 2, 3, "false"},
        {&vcs_nakedcall___nod_operator_grater_than, 4, 3, "true"},
        {&vcs_nakedcall___nod_operator_equal, 4, 4, "true"},
        {&vcs_nakedcall___nod_operator_not_equal, 4, 4, "false"},
        {&vcs_nakedcall___nod_operator_logical_and, 1, 0, "false"},
        {&vcs_nakedcall___nod_operator_logical_or, 1, 0, "true"},
        {&vcs_nakedcall___nod_operator_pointer_equal, 1, 1, "false"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Take(Call(c.pfn, {Slot(Int(c.a)), Slot(Int(c.b))})), c.pszResult);
    }
    const struct {
        NativeFunction pfn;
        int64_t a;
        const char* pszResult;
    } unary[] = {
        {&vcs_nakedcall___nod_operator_plus, 5, "5"},
        {&vcs_nakedcall___nod_operator_negate, 5, "-5"},
        {&vcs_nakedcall___nod_operator_bit_not, 5, "-6"},
        {&vcs_nakedcall___nod_operator_increment, 5, "6"},
        {&vcs_nakedcall___nod_operator_decrement, 5, "4"},
        {&vcs_nakedcall___nod_clone_object, 5, "5"},
    };
    for (const auto& c : unary) {
        EXPECT_EQ(Take(Call(c.pfn, {Slot(Int(c.a))})), c.pszResult);
        EXPECT_EQ(Call(c.pfn, {0}), 0u);
    }
    // Flags.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_boolean, {Slot(Int(2))}), ~uint64_t(0));
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_boolean, {0}), 0u);
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_logical_not, {0}), ~uint64_t(0));
    // The same object through two slots is the same pointer.
    ODObject* p = Int(9);
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_pointer_equal, {Slot(p), Slot(p)})), "true");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_not_equal, {0, Slot(p)})), "true");

    // The variable forms compare through Equals: a reference to nothing is
    // equal to null and to another one; a number is equal to no text.
    ODObject* pNothing = Keep(m_pContext->NewReference(nullptr));
    ODObject* pOther = Keep(m_pContext->NewReference(nullptr));
    ODObject* pText = Str(u"a");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_variable_equal, {Slot(pNothing), 0})),
              "true");
    EXPECT_EQ(
        Take(Call(&vcs_nakedcall___nod_operator_variable_equal, {Slot(pNothing), Slot(pOther)})),
        "true");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_variable_not_equal, {Slot(pNothing), 0})),
              "false");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_variable_equal, {0, Slot(pOther)})), "true");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_variable_equal, {Slot(p), Slot(pText)})),
              "false");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_operator_variable_not_equal, {Slot(p), Slot(Int(9))})),
              "false");
    EXPECT_EQ(Error(), "");
}

TEST_F(RuntimeSupportTest, AssignmentsChangeTheTarget) {
    struct Case {
        NativeFunction pfn;
        int64_t a;
        int64_t b;
        const char* pszTarget;
    } cases[] = {
        {&vcs_nakedcall___nod_operator_move, 1, 9, "9"},
        {&vcs_nakedcall___nod_operator_move_add, 5, 2, "7"},
        {&vcs_nakedcall___nod_operator_move_sub, 5, 2, "3"},
        {&vcs_nakedcall___nod_operator_move_mul, 5, 2, "10"},
        {&vcs_nakedcall___nod_operator_move_div, 5, 2, "2"},
        {&vcs_nakedcall___nod_operator_move_mod, 5, 2, "1"},
        {&vcs_nakedcall___nod_operator_move_shift_left, 5, 2, "20"},
        {&vcs_nakedcall___nod_operator_move_shift_left_arithmetic, -20, 2, "-5"},
        {&vcs_nakedcall___nod_operator_move_bit_and, 6, 3, "2"},
        {&vcs_nakedcall___nod_operator_move_bit_or, 6, 3, "7"},
        {&vcs_nakedcall___nod_operator_move_bit_xor, 6, 3, "5"},
    };
    for (const Case& c : cases) {
        ODObject* pTarget = Keep(m_pContext->NewPointer(m_pContext->NewInteger(c.a, 7), nullptr));
        m_pContext->ReleaseObject(AsObject(Call(c.pfn, {Slot(pTarget), Slot(Int(c.b))})));
        EXPECT_EQ(Error(), "");
        EXPECT_EQ(Text(pTarget->Dereference()), c.pszTarget);
    }
}

TEST_F(RuntimeSupportTest, ConversionsMembersAndExceptions) {
    EXPECT_EQ(int64_t(Call(&vcs_nakedcall___nod_realize_integer, {Slot(Int(-7))})), -7);
    EXPECT_EQ(Call(&vcs_nakedcall___nod_realize_integer, {0}), 0u);
    EXPECT_EQ(Error(), "整数へ変換できません");
    EXPECT_EQ(std::bit_cast<double>(Call(&vcs_nakedcall___nod_realize_real_number, {Slot(Int(3))})),
              3.0);
    EXPECT_EQ(Call(&vcs_nakedcall___nod_realize_real_number, {0}), 0u);
    EXPECT_EQ(Error(), "数値へ変換できません");
    // A store into memory takes the same numbers and raises the text of a
    // value that cannot be written there.
    EXPECT_EQ(int64_t(Call(&vcs_nakedcall___nod_realize_stored_integer, {Slot(Int(-7))})), -7);
    EXPECT_EQ(Error(), "");
    EXPECT_EQ(Call(&vcs_nakedcall___nod_realize_stored_integer, {0}), 0u);
    EXPECT_EQ(Error(), "バッファへ書き込めないオブジェクトです");
    EXPECT_EQ(std::bit_cast<double>(
                  Call(&vcs_nakedcall___nod_realize_stored_real_number, {Slot(Int(3))})),
              3.0);
    EXPECT_EQ(Error(), "");
    EXPECT_EQ(Call(&vcs_nakedcall___nod_realize_stored_real_number, {0}), 0u);
    EXPECT_EQ(Error(), "バッファへ書き込めないオブジェクトです");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_new_integer, {uint64_t(-12)})), "-12");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_new_real_number, {std::bit_cast<uint64_t>(2.5)})),
              "2.5");

    // Members by name, and the missing one.
    ASSERT_EQ(Run(u"var o = { x: 4 };"), "");
    ODObject* pObject = Defined(u"o")->Dereference();
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_member_as, {Slot(pObject), Slot(u"x")})), "4");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_member_as, {0, Slot(u"y")})),
              "(null)|error: y メンバが見つかりません");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_element_as, {Slot(pObject), Slot(Str(u"x"))})),
              "4");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_element_as, {0, Slot(Int(0))})),
              "(null)|error: null への要素参照です");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_element_as, {Slot(pObject), 0})),
              "(null)|error: 要素の参照で指標が null です");

    // Exceptions and positions.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_is_exception, {}), 0u);
    Call(&vcs_nakedcall___nod_throw_exception, {Slot(u"first"), 0});
    Call(&vcs_nakedcall___nod_throw_exception, {Slot(u"second"), 0});
    EXPECT_EQ(Call(&vcs_nakedcall___nod_is_exception, {}), ~uint64_t(0));
    EXPECT_EQ(Error(), "first");
    Call(&vcs_nakedcall___nod_set_currrent_position, {0x1000, 17});
    EXPECT_EQ(m_pContext->m_currentPosition, 17);
    Call(&vcs_nakedcall___nod_set_exception_position, {0, 23});
    EXPECT_EQ(m_pContext->m_errorPosition, 23);
    m_pContext->m_currentGroup = nullptr;

    // Casts.
    ODClass* pString = m_pContext->GetBuiltinClass(ODContext::classString);
    EXPECT_EQ(Call(&vcs_nakedcall___nod_cast_object, {Slot(pString), 0, 0}), 0u);
    EXPECT_EQ(Error(), "");
}

// The natives that leave the exception state in the number natives'
// register (compiled code tests it there instead of calling
// __nod_is_exception) set it on every return: 0 after a clean run, all ones
// with an exception pending, also one raised before the call.
TEST_F(RuntimeSupportTest, ExceptionRegisterAfterOperatorsCastsAndReleases) {
    constexpr uint64_t kUnset = 0x5A5A5A5A5A5A5A5Aull;
    auto& r13 = m_pThread->regs[Ondrel::kNumberNativeExceptionRegister];
    // The typed classes follow the keywords boolean (13) to double: int is 17.
    ODClass* pInt = m_pContext->GetBuiltinClass(17);
    ASSERT_NE(pInt, nullptr);
    ASSERT_EQ(ScriptTest::Utf8(pInt->GetName().GetText()), "int");
    ODClass* pString = m_pContext->GetBuiltinClass(ODContext::classString);
    struct Row {
        const char* pszName;
        NativeFunction pfn;
        std::vector<uint64_t> args;
        std::string strResult;  // Take's text of r0
        uint64_t nRegister;
    };
    const Row rows[] = {
        {"add", &vcs_nakedcall___nod_operator_add, {Slot(Int(2)), Slot(Int(3))}, "5", 0},
        {"add_own", &vcs_nakedcall___nod_operator_add_own, {Slot(Int(2)), Slot(Int(3))}, "5", 0},
        {"sub of a String",
         &vcs_nakedcall___nod_operator_sub,
         {Slot(Str(u"a")), Slot(Int(1))},
         "(null)|error: 未定義の - 演算子です",
         ~uint64_t(0)},
        {"less", &vcs_nakedcall___nod_operator_less_than, {Slot(Int(2)), Slot(Int(3))}, "true", 0},
        {"negate", &vcs_nakedcall___nod_operator_negate, {Slot(Int(2))}, "-2", 0},
        {"null equal to null", &vcs_nakedcall___nod_operator_equal, {0, 0}, "true", 0},
        {"null not equal to a String",
         &vcs_nakedcall___nod_operator_not_equal,
         {0, Slot(Str(u"a"))},
         "true",
         0},
        {"String not equal to null",
         &vcs_nakedcall___nod_operator_not_equal,
         {Slot(Str(u"a")), 0},
         "true",
         0},
        {"cast to int", &vcs_nakedcall___nod_cast_object, {Slot(pInt), Slot(Int(7)), 0}, "7", 0},
        {"cast out of range",
         &vcs_nakedcall___nod_cast_object,
         {Slot(pInt), Slot(Int(10000000000)), 0},
         "(null)|error: Integer から int へキャストできません",
         ~uint64_t(0)},
        {"cast of null", &vcs_nakedcall___nod_cast_object, {Slot(pString), 0, 0}, "(null)", 0},
        {"missing member",
         &vcs_nakedcall___nod_get_member_as,
         {0, Slot(u"y")},
         "(null)|error: y メンバが見つかりません",
         ~uint64_t(0)},
    };
    for (const Row& row : rows) {
        std::vector<uint64_t> slots(row.args);
        slots.resize(slots.size() + 4, 0);
        r13 = kUnset;
        m_pThread->regs[REG_ACC] = 0;
        EXPECT_EQ(row.pfn(m_pThread, slots.data()), nullptr) << row.pszName;
        EXPECT_EQ(r13, row.nRegister) << row.pszName;
        EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), row.strResult) << row.pszName;
    }
    // A release leaves the state as it finds it after the release.
    ODObject* pHeld = m_pContext->NewInteger(4, 7);
    std::vector<uint64_t> slots = {Slot(pHeld), 0, 0, 0};
    r13 = kUnset;
    EXPECT_EQ(vcs_nakedcall___nod_release_ref(m_pThread, slots.data()), nullptr);
    EXPECT_EQ(r13, 0u);
    Call(&vcs_nakedcall___nod_throw_exception, {Slot(u"pending"), 0});
    slots[0] = 0;
    r13 = kUnset;
    EXPECT_EQ(vcs_nakedcall___nod_release_ref(m_pThread, slots.data()), nullptr);
    EXPECT_EQ(r13, ~uint64_t(0));
    EXPECT_EQ(Error(), "pending");

    for (const char16_t* pwszName :
         {u"__nod_operator_add", u"__nod_operator_sub", u"__nod_cast_object", u"__nod_release_ref",
          u"__nod_operator_grater_than", u"__nod_operator_decrement", u"__nod_get_member_as",
          u"__nod_operator_equal", u"__nod_operator_not_equal",
          u"__nod_call_function_virtual_boxing"}) {
        EXPECT_TRUE(Ondrel::odSetsExceptionRegister(pwszName)) << ScriptTest::Utf8(pwszName);
    }
    for (const char16_t* pwszName :
         {u"__nod_add_ref", u"__nod_new_integer", u"__nod_is_exception", u""}) {
        EXPECT_FALSE(Ondrel::odSetsExceptionRegister(pwszName));
    }
    EXPECT_FALSE(Ondrel::odSetsExceptionRegister(nullptr));
}

// --- inline variants ---

// Each variant either does what its native does (the same result, counts
// and effects, nothing pending) or declines before touching anything; the
// operands are made afresh for the variant and for the native.
TEST_F(RuntimeSupportTest, InlineVariantsAgreeWithTheirNatives) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class P { long v = 3; } var inst = new P(); var dyn = { x: 4 };"), "");
    // The instance is held here and goes before its class does.
    ODObject* pInstance = Defined(u"inst")->Dereference();
    ODObject::AddRef(pInstance);
    Keep(pInstance);
    ASSERT_EQ(Run(u"inst = null;"), "");
    ODObject* pDynamic = Defined(u"dyn")->Dereference();
    ODObject* pClassP = pInstance->GetClass();
    auto* pText = new VCSMirel2::BufferObject();
    ASSERT_EQ(pText->Allocate(8, 0), 0);
    std::memcpy(pText->GetData(), u"abc", 8);
    const uint64_t nText = m_pEnvironment->AddObject(pText, 0);

    auto num = [&](double r) -> ODObject* { return Keep(m_pContext->NewNumber(r)); };
    auto counted = [&](ODObject* p) -> ODObject* {
        ODObject::AddRef(p);  // a second count for release_ref to drop
        return p;
    };
    auto array = [&]() -> ODObject* {
        ODArray* p = Keep(m_pContext->NewArray(4, nullptr));
        for (int64_t i = 0; i < 2; ++i) {
            m_pContext->ReleaseObject(
                p->SetElementAt(m_pContext, i, m_pContext->NewInteger(i + 5, 7)));
        }
        return p;
    };
    // A variable declared for a built-in class, holding a new String.
    auto stringVariable = [&](const char16_t* pwszText, ODContext::BuiltinClass nClass) {
        return Keep(m_pContext->NewPointer(m_pContext->NewString(SSystem::SString(pwszText)),
                                           m_pContext->GetBuiltinClass(nClass)));
    };
    auto constant = [&](int64_t n) -> ODObject* {
        ODObject* p = Int(n);
        p->m_attributes |= ODObject::attrConst;
        return p;
    };
    auto boolean = [&](bool b) -> ODObject* { return Keep(m_pContext->NewBoolean(b)); };
    // How a case's outcome is told: the result object's text, r0 as a
    // number, the first operand's count, or the result and the first
    // operand's text.
    enum Kind { kObject, kValue, kCount, kTarget };
    struct Case {
        const char* m_pszName;
        NativeFunction m_pfn;
        std::function<std::vector<uint64_t>()> m_args;
        Kind m_kind;
        bool m_bTaken;
    };
    using Args = std::vector<uint64_t>;
    const Case cases[] = {
        {"add_ref", &vcs_nakedcall___nod_add_ref, [&] { return Args{Slot(Int(1))}; }, kCount, true},
        {"add_ref null", &vcs_nakedcall___nod_add_ref, [&] { return Args{0}; }, kValue, true},
        {"release_ref number", &vcs_nakedcall___nod_release_ref,
         [&] { return Args{Slot(counted(Int(1)))}; }, kCount, true},
        {"release_ref shared instance", &vcs_nakedcall___nod_release_ref,
         [&] { return Args{Slot(counted(pInstance))}; }, kCount, true},
        {"release_ref last count of an array", &vcs_nakedcall___nod_release_ref,
         [&] { return Args{Slot(m_pContext->NewArray(4, nullptr))}; }, kValue, false},
        {"release_ref null", &vcs_nakedcall___nod_release_ref, [&] { return Args{0}; }, kValue,
         true},
        {"realize_integer", &vcs_nakedcall___nod_realize_integer,
         [&] { return Args{Slot(Int(-7))}; }, kValue, true},
        {"realize_integer of a real", &vcs_nakedcall___nod_realize_integer,
         [&] { return Args{Slot(num(2.75))}; }, kValue, true},
        {"realize_integer null", &vcs_nakedcall___nod_realize_integer, [&] { return Args{0}; },
         kValue, false},
        {"realize_integer text", &vcs_nakedcall___nod_realize_integer,
         [&] { return Args{Slot(Str(u"12"))}; }, kValue, false},
        {"realize_real_number", &vcs_nakedcall___nod_realize_real_number,
         [&] { return Args{Slot(Int(3))}; }, kValue, true},
        {"realize_real_number null", &vcs_nakedcall___nod_realize_real_number,
         [&] { return Args{0}; }, kValue, false},
        {"new_integer", &vcs_nakedcall___nod_new_integer, [&] { return Args{uint64_t(-12)}; },
         kObject, true},
        {"new_real_number", &vcs_nakedcall___nod_new_real_number,
         [&] { return Args{std::bit_cast<uint64_t>(2.5)}; }, kObject, true},
        {"new_String", &vcs_nakedcall___nod_new_String, [&] { return Args{nText}; }, kObject, true},
        {"new_String odd", &vcs_nakedcall___nod_new_String, [&] { return Args{nText + 1}; },
         kObject, true},
        {"new_String null", &vcs_nakedcall___nod_new_String, [&] { return Args{0}; }, kObject,
         false},
        {"new_String beyond", &vcs_nakedcall___nod_new_String, [&] { return Args{nText + 8}; },
         kObject, false},
        {"is_exception", &vcs_nakedcall___nod_is_exception, [&] { return Args{}; }, kValue, true},
        {"get_member_as", &vcs_nakedcall___nod_get_member_as,
         [&] {
             return Args{Slot(pInstance), Slot(u"v")};
         },
         kObject, true},
        {"get_member_as missing", &vcs_nakedcall___nod_get_member_as,
         [&] {
             return Args{Slot(pInstance), Slot(u"w")};
         },
         kObject, false},
        {"get_member_as dynamic", &vcs_nakedcall___nod_get_member_as,
         [&] {
             return Args{Slot(pDynamic), Slot(u"x")};
         },
         kObject, false},
        {"get_member_as null", &vcs_nakedcall___nod_get_member_as,
         [&] {
             return Args{0, Slot(u"v")};
         },
         kObject, false},
        {"get_element_as", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(Int(1))};
         },
         kObject, true},
        {"get_element_as unset", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(Int(3))};
         },
         kObject, false},
        {"get_element_as beyond", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(Int(5))};
         },
         kObject, false},
        {"get_element_as negative", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(Int(-1))};
         },
         kObject, false},
        {"get_element_as by name", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(Str(u"1"))};
         },
         kObject, false},
        {"get_element_as real index", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), Slot(num(1.0))};
         },
         kObject, false},
        {"get_element_as null index", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(array()), 0};
         },
         kObject, false},
        {"get_element_as of null", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{0, Slot(Int(0))};
         },
         kObject, false},
        {"get_element_as of an instance", &vcs_nakedcall___nod_get_element_as,
         [&] {
             return Args{Slot(pInstance), Slot(Int(0))};
         },
         kObject, false},
        {"get_element_at", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{Slot(array()), 1};
         },
         kObject, true},
        {"get_element_at unset", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{Slot(array()), 3};
         },
         kObject, false},
        {"get_element_at beyond", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{Slot(array()), 5};
         },
         kObject, false},
        {"get_element_at negative", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{Slot(array()), uint64_t(-1)};
         },
         kObject, false},
        {"get_element_at of null", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{0, 0};
         },
         kObject, false},
        {"get_element_at of an instance", &vcs_nakedcall___nod_get_element_at,
         [&] {
             return Args{Slot(pInstance), 0};
         },
         kObject, false},
        {"operator_move", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(Int(1)), Slot(Int(9))};
         },
         kTarget, true},
        {"operator_move real into integer", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(Int(1)), Slot(num(2.75))};
         },
         kTarget, true},
        {"operator_move integer into real", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(num(1.5)), Slot(Int(2))};
         },
         kTarget, true},
        {"operator_move const", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(constant(1)), Slot(Int(2))};
         },
         kTarget, false},
        {"operator_move null value", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(Int(1)), 0};
         },
         kTarget, false},
        {"operator_move text", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(Int(1)), Slot(Str(u"5"))};
         },
         kTarget, false},
        {"operator_move into a Boolean", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(boolean(false)), Slot(Int(1))};
         },
         kTarget, false},
        {"operator_move into null", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{0, Slot(Int(1))};
         },
         kObject, false},
        // A String into a variable (an element of a String[], a String
        // local) that takes it as it is: declared for no class or for
        // String, not const, its old target released without script code.
        {"operator_move a String into a String variable", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(stringVariable(u"old", ODContext::classString)), Slot(Str(u"new"))};
         },
         kTarget, true},
        {"operator_move a String into an untyped variable of a number",
         &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(Keep(m_pContext->NewPointer(m_pContext->NewInteger(4, 7), nullptr))),
                         Slot(Str(u"new"))};
         },
         kTarget, true},
        {"operator_move a String into an Integer variable", &vcs_nakedcall___nod_operator_move,
         [&] {
             return Args{Slot(stringVariable(u"old", ODContext::classInteger)), Slot(Str(u"new"))};
         },
         kTarget, false},
        {"operator_move a String into a const variable", &vcs_nakedcall___nod_operator_move,
         [&] {
             ODObject* p = stringVariable(u"old", ODContext::classString);
             p->m_attributes |= ODObject::attrConst;
             return Args{Slot(p), Slot(Str(u"new"))};
         },
         kTarget, false},
        {"operator_move a String into a variable of an array", &vcs_nakedcall___nod_operator_move,
         [&] {
             ODObject* pArray = array();
             ODObject::AddRef(pArray);
             return Args{Slot(Keep(m_pContext->NewPointer(pArray, nullptr))), Slot(Str(u"new"))};
         },
         kTarget, false},
        {"operator_add", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(Int(2)), Slot(Int(3))};
         },
         kObject, true},
        {"operator_add String variables", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(stringVariable(u"ab", ODContext::classString)),
                         Slot(stringVariable(u"cd", ODContext::classString))};
         },
         kObject, true},
        {"operator_add a String variable and a number variable", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(stringVariable(u"ab", ODContext::classString)),
                         Slot(Keep(m_pContext->NewPointer(m_pContext->NewInteger(4, 7), nullptr)))};
         },
         kObject, true},
        {"operator_add a String variable and an array", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(stringVariable(u"ab", ODContext::classString)), Slot(array())};
         },
         kObject, false},
        {"operator_add texts", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(Str(u"ab")), Slot(Str(u"cd"))};
         },
         kObject, true},
        {"operator_add text and number", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(Str(u"ab")), Slot(Int(7))};
         },
         kObject, true},
        {"operator_add number and text", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(Int(7)), Slot(Str(u"ab"))};
         },
         kObject, false},
        {"operator_add text and null", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{Slot(Str(u"ab")), 0};
         },
         kObject, false},
        {"operator_add null", &vcs_nakedcall___nod_operator_add,
         [&] {
             return Args{0, Slot(Int(3))};
         },
         kObject, false},
        {"operator_sub", &vcs_nakedcall___nod_operator_sub,
         [&] {
             return Args{Slot(num(2.5)), Slot(Int(1))};
         },
         kObject, true},
        {"operator_sub texts", &vcs_nakedcall___nod_operator_sub,
         [&] {
             return Args{Slot(Str(u"ab")), Slot(Str(u"b"))};
         },
         kObject, false},
        {"operator_mul", &vcs_nakedcall___nod_operator_mul,
         [&] {
             return Args{Slot(Int(6)), Slot(Int(7))};
         },
         kObject, true},
        {"operator_less_than", &vcs_nakedcall___nod_operator_less_than,
         [&] {
             return Args{Slot(Int(2)), Slot(num(2.5))};
         },
         kObject, true},
        {"operator_less_equal", &vcs_nakedcall___nod_operator_less_equal,
         [&] {
             return Args{Slot(Int(3)), Slot(Int(3))};
         },
         kObject, true},
        {"operator_grater_equal", &vcs_nakedcall___nod_operator_grater_equal,
         [&] {
             return Args{Slot(Int(2)), Slot(Int(3))};
         },
         kObject, true},
        {"operator_grater_than", &vcs_nakedcall___nod_operator_grater_than,
         [&] {
             return Args{Slot(Int(4)), Slot(Int(3))};
         },
         kObject, true},
        {"operator_div", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(Int(-17)), Slot(Int(5))};
         },
         kObject, true},
        {"operator_div of the smallest by -1", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(Int(INT64_MIN)), Slot(Int(-1))};
         },
         kObject, true},
        {"operator_div by 0", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(Int(7)), Slot(Int(0))};
         },
         kObject, false},
        {"operator_div of a real", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(num(7.5)), Slot(Int(2))};
         },
         kObject, false},
        {"operator_div by a real", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(Int(7)), Slot(num(2.0))};
         },
         kObject, false},
        {"operator_div by null", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{Slot(Int(7)), 0};
         },
         kObject, false},
        {"operator_div of null", &vcs_nakedcall___nod_operator_div,
         [&] {
             return Args{0, Slot(Int(7))};
         },
         kObject, false},
        {"operator_mod", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Int(-17)), Slot(Int(5))};
         },
         kObject, true},
        {"operator_mod of the smallest by -1", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Int(INT64_MIN)), Slot(Int(-1))};
         },
         kObject, true},
        {"operator_mod by 0", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Int(7)), Slot(Int(0))};
         },
         kObject, false},
        {"operator_mod of a real", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(num(7.5)), Slot(Int(2))};
         },
         kObject, false},
        {"operator_mod of a text", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Str(u"7")), Slot(Int(2))};
         },
         kObject, false},
        {"operator_mod of variables", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Keep(m_pContext->NewPointer(m_pContext->NewInteger(9, 7), nullptr))),
                         Slot(Keep(m_pContext->NewPointer(m_pContext->NewInteger(4, 7), nullptr)))};
         },
         kObject, true},
        {"operator_mod by a variable of 0", &vcs_nakedcall___nod_operator_mod,
         [&] {
             return Args{Slot(Int(9)),
                         Slot(Keep(m_pContext->NewPointer(m_pContext->NewInteger(0, 7), nullptr)))};
         },
         kObject, false},
        {"operator_bit_and", &vcs_nakedcall___nod_operator_bit_and,
         [&] {
             return Args{Slot(Int(0x6C)), Slot(Int(-0x39))};
         },
         kObject, true},
        {"operator_bit_or", &vcs_nakedcall___nod_operator_bit_or,
         [&] {
             return Args{Slot(Int(0x6C)), Slot(Int(0x13))};
         },
         kObject, true},
        {"operator_bit_xor", &vcs_nakedcall___nod_operator_bit_xor,
         [&] {
             return Args{Slot(Int(-1)), Slot(Int(0x5A))};
         },
         kObject, true},
        {"operator_bit_and of a real", &vcs_nakedcall___nod_operator_bit_and,
         [&] {
             return Args{Slot(num(6.5)), Slot(Int(3))};
         },
         kObject, false},
        {"operator_shift_left", &vcs_nakedcall___nod_operator_shift_left,
         [&] {
             return Args{Slot(Int(3)), Slot(Int(62))};
         },
         kObject, true},
        {"operator_shift_left by 64", &vcs_nakedcall___nod_operator_shift_left,
         [&] {
             return Args{Slot(Int(3)), Slot(Int(64))};
         },
         kObject, true},
        {"operator_shift_right_arithmetic", &vcs_nakedcall___nod_operator_shift_right_arithmetic,
         [&] {
             return Args{Slot(Int(-256)), Slot(Int(4))};
         },
         kObject, true},
        {"operator_shift_right", &vcs_nakedcall___nod_operator_shift_right,
         [&] {
             return Args{Slot(Int(-256)), Slot(Int(60))};
         },
         kObject, true},
        {"operator_shift_right by a real", &vcs_nakedcall___nod_operator_shift_right,
         [&] {
             return Args{Slot(Int(-256)), Slot(num(4.0))};
         },
         kObject, false},
        {"operator_boolean", &vcs_nakedcall___nod_operator_boolean,
         [&] { return Args{Slot(Int(0))}; }, kValue, true},
        {"operator_boolean of a Boolean", &vcs_nakedcall___nod_operator_boolean,
         [&] { return Args{Slot(boolean(true))}; }, kValue, true},
        {"operator_boolean null", &vcs_nakedcall___nod_operator_boolean, [&] { return Args{0}; },
         kValue, true},
        {"operator_boolean text", &vcs_nakedcall___nod_operator_boolean,
         [&] { return Args{Slot(Str(u"x"))}; }, kValue, false},
        {"operator_logical_not", &vcs_nakedcall___nod_operator_logical_not,
         [&] { return Args{Slot(Int(2))}; }, kValue, true},
        {"operator_logical_not null", &vcs_nakedcall___nod_operator_logical_not,
         [&] { return Args{0}; }, kValue, true},
        // Into a variable of the class: an instance of it is taken; another
        // class's object (an error), null and the other rules are the
        // native's.
        {"cast_object into its class", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), Slot(pInstance), kCastAssign};
         },
         kObject, true},
        {"cast_object an array into its class", &vcs_nakedcall___nod_cast_object,
         [&] {
             ODObject* p = array();
             return Args{Slot(p->GetClass()), Slot(p), kCastAssign};
         },
         kObject, true},
        {"cast_object into another class", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), Slot(Int(3)), kCastAssign};
         },
         kObject, false},
        // No value stays none whatever the class (a function's result of
        // nothing); only an explicit cast asks the class.
        {"cast_object null", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), 0, kCastAssign};
         },
         kObject, true},
        {"cast_object null implicitly", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), 0, 0};
         },
         kObject, true},
        {"cast_object null explicitly", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), 0, 1};
         },
         kObject, false},
        // An array given to an array class of its own element class (an
        // argument for an int[] parameter) is the array itself; one of
        // another element class is the native's (an explicit cast copies,
        // an implicit one raises).
        {"cast_object an Integer[] to Integer[]", &vcs_nakedcall___nod_cast_object,
         [&] {
             ODClass* pInt = m_pContext->GetBuiltinClass(ODContext::classInteger);
             ODArray* p = Keep(m_pContext->NewArray(4, pInt));
             return Args{Slot(m_pContext->GetArrayClass(pInt)), Slot(p), 0};
         },
         kObject, true},
        {"cast_object an Integer[] to Array", &vcs_nakedcall___nod_cast_object,
         [&] {
             ODArray* p = Keep(
                 m_pContext->NewArray(4, m_pContext->GetBuiltinClass(ODContext::classInteger)));
             return Args{Slot(m_pContext->GetArrayClass(nullptr)), Slot(p), 0};
         },
         kObject, true},
        {"cast_object a Number[] to Integer[]", &vcs_nakedcall___nod_cast_object,
         [&] {
             ODClass* pInt = m_pContext->GetBuiltinClass(ODContext::classInteger);
             ODArray* p =
                 Keep(m_pContext->NewArray(4, m_pContext->GetBuiltinClass(ODContext::classNumber)));
             return Args{Slot(m_pContext->GetArrayClass(pInt)), Slot(p), 1};
         },
         kObject, false},
        {"cast_object a String to Integer[]", &vcs_nakedcall___nod_cast_object,
         [&] {
             ODClass* pInt = m_pContext->GetBuiltinClass(ODContext::classInteger);
             return Args{Slot(m_pContext->GetArrayClass(pInt)), Slot(Str(u"x")), 0};
         },
         kObject, false},
        {"cast_object implicit", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(pClassP), Slot(pInstance), 0};
         },
         kObject, false},
        {"cast_object a number to Integer", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(m_pContext->GetBuiltinClass(ODContext::classInteger)), Slot(Int(7)),
                         0};
         },
         kObject, true},
        {"cast_object a real to Number", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(m_pContext->GetBuiltinClass(ODContext::classNumber)), Slot(num(2.5)),
                         1};
         },
         kObject, true},
        {"cast_object a real to Integer implicitly", &vcs_nakedcall___nod_cast_object,
         [&] {
             return Args{Slot(m_pContext->GetBuiltinClass(ODContext::classInteger)), Slot(num(2.5)),
                         0};
         },
         kObject, false},
    };
    auto describe = [&](Kind kind, uint64_t r, const Args& args) {
        switch (kind) {
            case kObject:
                return Take(r);
            case kValue:
                return std::to_string(r) + "|" + Error();
            case kCount:
                return std::to_string(AsObject(args[0])->GetRefCount()) + "|" + Error();
            case kTarget: {
                std::string text = Take(r);
                return text + "|" + Text(AsObject(args[0]));
            }
        }
        return std::string();
    };
    auto call = [&](NativeFunction pfn, Args& args, const char16_t*& m) {
        args.resize(args.size() + 4, 0);
        m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
        m = pfn(m_pThread, args.data());
        return m_pThread->regs[REG_ACC];
    };
    for (const Case& c : cases) {
        const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(c.m_pfn);
        ASSERT_NE(pfnInline, nullptr) << c.m_pszName;
        Args inlineArgs = c.m_args();
        const int32_t nCount = !inlineArgs.empty() && odIsLiveObject(AsObject(inlineArgs[0]))
                                   ? AsObject(inlineArgs[0])->GetRefCount()
                                   : 0;
        const char16_t* m = nullptr;
        const uint64_t r = call(pfnInline, inlineArgs, m);
        if (!c.m_bTaken) {
            EXPECT_EQ(m, VCSMirel2::NativeBinding::INLINE_DECLINED) << c.m_pszName;
            EXPECT_EQ(r, 0x5A5A5A5A5A5A5A5Aull) << c.m_pszName;
            EXPECT_EQ(Error(), "") << c.m_pszName;
            if (nCount != 0) {
                EXPECT_EQ(AsObject(inlineArgs[0])->GetRefCount(), nCount) << c.m_pszName;
            }
            // The native takes the case.
            Args args = c.m_args();
            const uint64_t rNative = call(c.m_pfn, args, m);
            EXPECT_EQ(m, nullptr) << c.m_pszName;
            if (c.m_kind == kObject || c.m_kind == kTarget) {
                m_pContext->ReleaseObject(AsObject(rNative));
            }
            Error();
            continue;
        }
        EXPECT_EQ(m, nullptr) << c.m_pszName;
        const std::string inlineOutcome = describe(c.m_kind, r, inlineArgs);
        Args args = c.m_args();
        const uint64_t rNative = call(c.m_pfn, args, m);
        EXPECT_EQ(m, nullptr) << c.m_pszName;
        EXPECT_EQ(inlineOutcome, describe(c.m_kind, rNative, args)) << c.m_pszName;
        EXPECT_EQ(inlineOutcome.find("error"), std::string::npos) << c.m_pszName;
        if (c.m_pfn == &vcs_nakedcall___nod_add_ref) {
            m_pContext->ReleaseObject(AsObject(inlineArgs[0]));
            m_pContext->ReleaseObject(AsObject(args[0]));
        }
    }
    // The release cases dropped their second counts; the array case's last
    // count went with the native.
    m_pThread->ClearCaches();
    m_pEnvironment->ReleaseObject(nText, nullptr);
}

// The number natives give what the 70 give for the same expression, and
// their inline variants agree wherever they take a case.
TEST_F(RuntimeSupportTest, NumberNativesReadAndWriteElementsAndMembers) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    uint32_t nCount = 0;
    const VCSMirel2::NATIVE_ENTRY* pRows = odGetRuntimeNumberNatives(&nCount);
    ASSERT_EQ(nCount, 8u);
    for (uint32_t i = 0; i < nCount; ++i) {
        EXPECT_TRUE(VCSMirel2::NativeBinding::IsRestrictedNativeName(pRows[i].m_pwszName));
        EXPECT_EQ(m_pEnvironment->FindNativeFunction(pRows[i].m_pwszName), pRows[i].m_pfnNative);
        EXPECT_NE(VCSMirel2::NativeBinding::FindInlineNative(pRows[i].m_pfnNative), nullptr);
        if (i > 0) {
            EXPECT_LT(
                VCSMirel2::NativeBinding::CompareName(pRows[i - 1].m_pwszName, pRows[i].m_pwszName),
                0);
        }
    }
    ASSERT_EQ(Run(u"class Q { long n = 1; double d = 0.5; byte b = 0; const long k = 2; }"
                  u"var q = new Q(); var ia = new int[4]; ia[1] = 7; var ba = new byte[2];"
                  u"ba[0] = 1; var da = new double[2]; da[1] = 1.5; var sa = [\"x\"];"
                  u"var dyn = { n: 4 };"),
              "");
    auto value = [&](const char16_t* pwszName) { return Slot(Defined(pwszName)->Dereference()); };
    const uint64_t r25 = std::bit_cast<uint64_t>(2.5);
    struct Case {
        const char* m_pszName;
        NativeFunction m_pfn;
        std::vector<uint64_t> m_args;
        uint64_t m_nResult;
        const char* m_pszError;
        bool m_bInline;
    };
    const Case cases[] = {
        {"int element", &vcs_nakedcall___nod_get_element_integer, {value(u"ia"), 1}, 7, "", true},
        // An element of a number class not made yet is made, as the
        // native's first read makes it.
        {"unset int element",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"ia"), 2},
         0,
         "",
         true},
        {"unset int element set",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 3, 6},
         6,
         "",
         true},
        {"unset double element set",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"da"), 0, r25},
         r25,
         "",
         true},
        {"int element set",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 1, 9},
         9,
         "",
         true},
        {"int element read back",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"ia"), 1},
         9,
         "",
         true},
        {"byte element keeps its width",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ba"), 0, 300},
         44,
         "",
         true},
        {"int element from a real",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ia"), 1, r25},
         std::bit_cast<uint64_t>(2.0),
         "",
         true},
        {"double element",
         &vcs_nakedcall___nod_get_element_real_number,
         {value(u"da"), 1},
         std::bit_cast<uint64_t>(1.5),
         "",
         true},
        {"double element set",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"da"), 1, r25},
         r25,
         "",
         true},
        {"double element as integer",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"da"), 1},
         2,
         "",
         true},
        {"element of null",
         &vcs_nakedcall___nod_get_element_integer,
         {0, 0},
         0,
         "null への要素参照です",
         false},
        {"element beyond",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"ia"), 5},
         0,
         "指標が範囲を超えています",
         false},
        {"element at the maximum",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 4, 1},
         0,
         "配列の指標が範囲を超えています",
         false},
        {"negative element",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"ia"), uint64_t(-1)},
         0,
         "指標が範囲を超えています",
         false},
        {"text element", &vcs_nakedcall___nod_get_element_integer, {value(u"sa"), 0}, 0, "", false},
        {"long member",
         &vcs_nakedcall___nod_get_member_integer,
         {value(u"q"), Slot(u"n")},
         1,
         "",
         true},
        {"long member set",
         &vcs_nakedcall___nod_set_member_integer,
         {value(u"q"), Slot(u"n"), uint64_t(-5)},
         uint64_t(-5),
         "",
         true},
        {"byte member",
         &vcs_nakedcall___nod_set_member_integer,
         {value(u"q"), Slot(u"b"), 300},
         44,
         "",
         true},
        {"double member",
         &vcs_nakedcall___nod_get_member_real_number,
         {value(u"q"), Slot(u"d")},
         std::bit_cast<uint64_t>(0.5),
         "",
         true},
        {"double member set",
         &vcs_nakedcall___nod_set_member_real_number,
         {value(u"q"), Slot(u"d"), r25},
         r25,
         "",
         true},
        {"const member",
         &vcs_nakedcall___nod_set_member_integer,
         {value(u"q"), Slot(u"k"), 3},
         0,
         "const オブジェクトへの代入です",
         false},
        {"const member read",
         &vcs_nakedcall___nod_get_member_integer,
         {value(u"q"), Slot(u"k")},
         2,
         "",
         true},
        {"missing member",
         &vcs_nakedcall___nod_get_member_integer,
         {value(u"q"), Slot(u"w")},
         0,
         "w メンバが見つかりません",
         false},
        {"member of null",
         &vcs_nakedcall___nod_set_member_integer,
         {0, Slot(u"n"), 1},
         0,
         "n メンバが見つかりません",
         false},
        {"member of a dynamic object",
         &vcs_nakedcall___nod_get_member_integer,
         {value(u"dyn"), Slot(u"n")},
         4,
         "",
         false},
        // Stored in place with the Integer's width and Assign's rules.
        {"int element wraps",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 1, 0x180000005ull},
         uint64_t(int64_t(INT32_MIN) + 5),
         "",
         true},
        {"int element negative",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 1, uint64_t(-3)},
         uint64_t(-3),
         "",
         true},
        {"int element from a large real",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ia"), 1, std::bit_cast<uint64_t>(4294967301.5)},
         std::bit_cast<uint64_t>(6.0),
         "",
         true},
        {"int element from a negative real",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ia"), 1, std::bit_cast<uint64_t>(-2.5)},
         std::bit_cast<uint64_t>(-2.0),
         "",
         true},
        {"int element from NaN",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ia"), 1, std::bit_cast<uint64_t>(std::nan(""))},
         std::bit_cast<uint64_t>(0.0),
         "",
         true},
        {"byte element wraps negative",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ba"), 0, uint64_t(-129)},
         127,
         "",
         true},
        {"byte element from a real",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ba"), 0, std::bit_cast<uint64_t>(200.25)},
         std::bit_cast<uint64_t>(-56.0),
         "",
         true},
        {"double element from a wide integer",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"da"), 1, 0x100000003ull},
         3,
         "",
         true},
        {"double element wide integer read as real",
         &vcs_nakedcall___nod_get_element_real_number,
         {value(u"da"), 1},
         std::bit_cast<uint64_t>(4294967299.0),
         "",
         true},
        {"double element from INT32_MIN",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"da"), 1, uint64_t(int64_t(INT32_MIN))},
         uint64_t(int64_t(INT32_MIN)),
         "",
         true},
        {"double element from an integer",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"da"), 1, uint64_t(-7)},
         uint64_t(-7),
         "",
         true},
        // Each kind of number read as the other kind.
        {"int element set for a real read",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ia"), 1, uint64_t(-123456)},
         uint64_t(-123456),
         "",
         true},
        {"int element read as real",
         &vcs_nakedcall___nod_get_element_real_number,
         {value(u"ia"), 1},
         std::bit_cast<uint64_t>(-123456.0),
         "",
         true},
        {"byte element read as real",
         &vcs_nakedcall___nod_get_element_real_number,
         {value(u"ba"), 0},
         std::bit_cast<uint64_t>(-56.0),
         "",
         true},
        {"integral double element read as real",
         &vcs_nakedcall___nod_get_element_real_number,
         {value(u"da"), 1},
         std::bit_cast<uint64_t>(-7.0),
         "",
         true},
        {"integral double element read as integer",
         &vcs_nakedcall___nod_get_element_integer,
         {value(u"da"), 1},
         uint64_t(-7),
         "",
         true},
        {"long member read as real",
         &vcs_nakedcall___nod_get_member_real_number,
         {value(u"q"), Slot(u"n")},
         std::bit_cast<uint64_t>(-5.0),
         "",
         true},
        {"double member read as integer",
         &vcs_nakedcall___nod_get_member_integer,
         {value(u"q"), Slot(u"d")},
         2,
         "",
         true},
        // The values the script reads afterwards.
        {"int element set again",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"ia"), 1, r25},
         std::bit_cast<uint64_t>(2.0),
         "",
         true},
        {"byte element set again",
         &vcs_nakedcall___nod_set_element_integer,
         {value(u"ba"), 0, 300},
         44,
         "",
         true},
        {"double element set again",
         &vcs_nakedcall___nod_set_element_real_number,
         {value(u"da"), 1, r25},
         r25,
         "",
         true},
    };
    for (const Case& c : cases) {
        const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(c.m_pfn);
        std::vector<uint64_t> args = c.m_args;
        args.resize(args.size() + 4, 0);
        m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
        const char16_t* m = pfnInline(m_pThread, args.data());
        if (c.m_bInline) {
            EXPECT_EQ(m, nullptr) << c.m_pszName;
            EXPECT_EQ(m_pThread->regs[REG_ACC], c.m_nResult) << c.m_pszName;
            EXPECT_EQ(Error(), "") << c.m_pszName;
        } else {
            EXPECT_EQ(m, VCSMirel2::NativeBinding::INLINE_DECLINED) << c.m_pszName;
            EXPECT_EQ(m_pThread->regs[REG_ACC], 0x5A5A5A5A5A5A5A5Aull) << c.m_pszName;
        }
        args = c.m_args;
        args.resize(args.size() + 4, 0);
        m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
        EXPECT_EQ(c.m_pfn(m_pThread, args.data()), nullptr) << c.m_pszName;
        EXPECT_EQ(m_pThread->regs[REG_ACC], c.m_nResult) << c.m_pszName;
        EXPECT_EQ(Error(), c.m_pszError) << c.m_pszName;
    }
    // The writes reached the objects the script sees.
    ASSERT_EQ(Run(u"var r = \"\" + ia[1] + \",\" + ba[0] + \",\" + da[1] + \",\" + q.n + \",\" + "
                  u"q.b + \",\" + q.d + \",\" + q.k;"),
              "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "2,44,2.5,-5,44,2.5,2");
    ASSERT_EQ(Run(u"var r2 = \"\" + ia.length() + \",\" + ia[3] + \",\" + da[0];"), "");
    EXPECT_EQ(Text(Defined(u"r2")->Dereference()), "4,6,2.5");
    // The instance goes before its class does.
    ODObject::AddRef(AsObject(value(u"q")));
    Keep(AsObject(value(u"q")));
    ASSERT_EQ(Run(u"q = null;"), "");
}

// operator_add_own: a plain String that only the caller holds takes the
// right operand's text in place and comes back itself, one count more; a
// String someone else holds, and any other left operand, add as
// operator_add does. The inline variant agrees.
TEST_F(RuntimeSupportTest, OwnResultStringsAppendInPlace) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    EXPECT_EQ(m_pEnvironment->FindNativeFunction(u"__nod_operator_add_own"),
              &vcs_nakedcall___nod_operator_add_own);
    const NativeFunction pfnInline =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_operator_add_own);
    ASSERT_NE(pfnInline, nullptr);
    for (const NativeFunction pfn : {&vcs_nakedcall___nod_operator_add_own, pfnInline}) {
        // Held by the caller alone: appended in place.
        ODObject* pOwn = Str(u"ab");
        const uint64_t r = Call(pfn, {Slot(pOwn), Slot(Int(7))});
        EXPECT_EQ(r, Slot(pOwn));
        EXPECT_EQ(pOwn->GetRefCount(), 2);
        EXPECT_EQ(Take(r), "ab7");
        EXPECT_EQ(Take(Call(pfn, {Slot(pOwn), Slot(Str(u"cd"))})), "ab7cd");
        EXPECT_EQ(Text(pOwn), "ab7cd");
        EXPECT_EQ(pOwn->GetRefCount(), 1);
        // Held by someone else too: a new String, the left one unchanged.
        ODObject* pShared = Str(u"xy");
        ODObject::AddRef(pShared);
        const uint64_t q = Call(pfn, {Slot(pShared), Slot(Str(u"z"))});
        EXPECT_NE(q, Slot(pShared));
        EXPECT_EQ(Take(q), "xyz");
        EXPECT_EQ(Text(pShared), "xy");
        m_pContext->ReleaseObject(pShared);
        // Numbers add as numbers; the mark is used up either way.
        EXPECT_EQ(Take(Call(pfn, {Slot(Int(2)), Slot(Int(3))})), "5");
        ODObject* pLater = Str(u"k");
        const uint64_t t = Call(&vcs_nakedcall___nod_operator_add, {Slot(pLater), Slot(Int(1))});
        EXPECT_NE(t, Slot(pLater));
        EXPECT_EQ(Take(t), "k1");
        EXPECT_EQ(Text(pLater), "k");
        EXPECT_EQ(Error(), "");
    }
    // A null left operand gives null, as operator_add does.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_add_own, {0, Slot(Int(1))}), 0u);
}

// operator_add_target_keep: a plain String that only the local holds takes
// the right operand's text in place and comes back itself without a count
// of its own (the local's stays the only one); a String someone else holds,
// the String on both sides and any other left operand add as
// operator_add_target does, with a counted result. The inline variant
// agrees.
TEST_F(RuntimeSupportTest, TargetStringsAppendInPlaceKeepingTheLocalsCount) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    EXPECT_EQ(m_pEnvironment->FindNativeFunction(u"__nod_operator_add_target_keep"),
              &vcs_nakedcall___nod_operator_add_target_keep);
    const NativeFunction pfnInline =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_operator_add_target_keep);
    ASSERT_NE(pfnInline, nullptr);
    for (const NativeFunction pfn : {&vcs_nakedcall___nod_operator_add_target_keep, pfnInline}) {
        // Held by the local alone: appended in place, no count added.
        ODObject* pLocal = Str(u"ab");
        EXPECT_EQ(Call(pfn, {Slot(pLocal), Slot(Int(7))}), Slot(pLocal));
        EXPECT_EQ(Call(pfn, {Slot(pLocal), Slot(Str(u"cd"))}), Slot(pLocal));
        EXPECT_EQ(Call(pfn, {Slot(pLocal), Slot(Keep(m_pContext->NewNumber(2.5)))}), Slot(pLocal));
        EXPECT_EQ(Text(pLocal), "ab7cd2.5");
        EXPECT_EQ(pLocal->GetRefCount(), 1);
        // The String on both sides: a new String, counted.
        const uint64_t d = Call(pfn, {Slot(pLocal), Slot(pLocal)});
        EXPECT_NE(d, Slot(pLocal));
        EXPECT_EQ(Take(d), "ab7cd2.5ab7cd2.5");
        EXPECT_EQ(pLocal->GetRefCount(), 1);
        // Held by someone else too: a new String, the left one unchanged.
        ODObject* pShared = Str(u"xy");
        ODObject::AddRef(pShared);
        const uint64_t q = Call(pfn, {Slot(pShared), Slot(Str(u"z"))});
        EXPECT_NE(q, Slot(pShared));
        EXPECT_EQ(Take(q), "xyz");
        EXPECT_EQ(Text(pShared), "xy");
        EXPECT_EQ(pShared->GetRefCount(), 2);
        m_pContext->ReleaseObject(pShared);
        // Numbers add as numbers.
        EXPECT_EQ(Take(Call(pfn, {Slot(Int(2)), Slot(Int(3))})), "5");
        EXPECT_EQ(Error(), "");
    }
    // A null left operand gives null, as operator_add does.
    EXPECT_EQ(Call(&vcs_nakedcall___nod_operator_add_target_keep, {0, Slot(Int(1))}), 0u);
    // The releasing form releases the held right operand after the sum.
    const NativeFunction pfnReleasingInline = VCSMirel2::NativeBinding::FindInlineNative(
        &vcs_nakedcall___nod_operator_add_target_keep_release);
    ASSERT_NE(pfnReleasingInline, nullptr);
    for (const NativeFunction pfn :
         {&vcs_nakedcall___nod_operator_add_target_keep_release, pfnReleasingInline}) {
        ODObject* pLocal = Str(u"p");
        ODObject* pHeld = Str(u"q");
        ODObject::AddRef(pHeld);
        EXPECT_EQ(Call(pfn, {Slot(pLocal), Slot(pHeld), 0, Slot(pHeld)}), Slot(pLocal));
        EXPECT_EQ(Text(pLocal), "pq");
        EXPECT_EQ(pLocal->GetRefCount(), 1);
        EXPECT_EQ(pHeld->GetRefCount(), 1);
        EXPECT_EQ(Error(), "");
    }
}

// Inline variants are keyed by their natives: every row stands for one of the
// runtime natives, and positions and pending exceptions read as the natives'.
// The code a virtual call asks for, from the inline variant and from the
// native: the override of this's class, nothing for another argument count,
// another return class or an interpreted method, the prototype itself for a
// direct call; this of another kind is the native's.
TEST_F(RuntimeSupportTest, InlineFunctionCodeAgreesWithItsNative) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class B { long add(long k) { return k; } }\n"
                  u"class D extends B { long add(long k) { return k + 1; } }\n"
                  u"class S extends B { String add(long k) { return \"s\" + k; } }\n"
                  u"var b = new B(); var d = new D(); var s = new S();"),
              "");
    ODObject* pBase = Defined(u"b")->Dereference();
    ODObject* pDerived = Defined(u"d")->Dereference();
    ODObject* pString = Defined(u"s")->Dereference();
    auto prototypeOf = [&](ODObject* p) {
        ODFunctionObject* pMethod = p->GetClass()->FindMethod(u"add");
        ODFunctionPrototype* pPrototype = pMethod->GetPrototype(0);
        m_pContext->ReleaseObject(pMethod);
        return pPrototype;
    };
    ODFunctionPrototype* pBaseAdd = prototypeOf(pBase);
    ODFunctionPrototype* pDerivedAdd = prototypeOf(pDerived);
    ODFunctionPrototype* pStringAdd = prototypeOf(pString);
    ASSERT_NE(pBaseAdd, pDerivedAdd);
    // Code addresses as if all were compiled, and the return class of the
    // one compiled against noted, as the compiler notes it.
    const uint64_t nSavedBase = pBaseAdd->m_vmCode;
    const uint64_t nSavedDerived = pDerivedAdd->m_vmCode;
    const uint64_t nSavedString = pStringAdd->m_vmCode;
    pBaseAdd->m_vmCode = uint64_t(0x01000010) << 32;
    pDerivedAdd->m_vmCode = uint64_t(0x01000011) << 32;
    pStringAdd->m_vmCode = uint64_t(0x01000012) << 32;
    odNoteCallReturnClass(pBaseAdd, pBaseAdd->m_pReturnClass);
    const char16_t* pwszAdd = u"add";
    auto text = [](const char16_t* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    auto address = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    struct Case {
        const char* m_pszName;
        std::vector<uint64_t> m_args;  // name, overload, prototype, count, this
        bool m_bTaken;
        uint64_t m_nCode;
    };
    const Case cases[] = {
        {"base", {text(pwszAdd), 0, address(pBaseAdd), 1, Slot(pBase)}, true, pBaseAdd->m_vmCode},
        {"override",
         {text(pwszAdd), 0, address(pBaseAdd), 1, Slot(pDerived)},
         true,
         pDerivedAdd->m_vmCode},
        {"other count", {text(pwszAdd), 0, address(pBaseAdd), 2, Slot(pDerived)}, true, 0},
        {"other return class", {text(pwszAdd), 0, address(pBaseAdd), 1, Slot(pString)}, true, 0},
        {"no such method", {text(u"sub"), 0, address(pBaseAdd), 1, Slot(pBase)}, true, 0},
        {"direct", {0, 0, address(pDerivedAdd), 1, Slot(pBase)}, true, pDerivedAdd->m_vmCode},
        {"this a number", {text(pwszAdd), 0, address(pBaseAdd), 1, Slot(Int(3))}, false, 0},
    };
    const NativeFunction pfnInline =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_get_function_code);
    ASSERT_NE(pfnInline, nullptr);
    for (const Case& c : cases) {
        std::vector<uint64_t> inlineArgs = c.m_args;
        std::vector<uint64_t> nativeArgs = c.m_args;
        m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
        const char16_t* m = pfnInline(m_pThread, inlineArgs.data());
        const uint64_t rInline = m_pThread->regs[REG_ACC];
        m_pThread->regs[REG_ACC] = 0;
        EXPECT_EQ(vcs_nakedcall___nod_get_function_code(m_pThread, nativeArgs.data()), nullptr)
            << c.m_pszName;
        const uint64_t rNative = m_pThread->regs[REG_ACC];
        EXPECT_EQ(rNative, c.m_nCode) << c.m_pszName;
        if (!c.m_bTaken) {
            EXPECT_EQ(m, VCSMirel2::NativeBinding::INLINE_DECLINED) << c.m_pszName;
            EXPECT_EQ(inlineArgs, c.m_args) << c.m_pszName;
            continue;
        }
        EXPECT_EQ(m, nullptr) << c.m_pszName;
        EXPECT_EQ(rInline, rNative) << c.m_pszName;
        EXPECT_EQ(inlineArgs, nativeArgs) << c.m_pszName;
    }
    pBaseAdd->m_vmCode = nSavedBase;
    pDerivedAdd->m_vmCode = nSavedDerived;
    pStringAdd->m_vmCode = nSavedString;
    ASSERT_EQ(Run(u"b = null; d = null; s = null;"), "");
}

ODObject* RuntimeSupportNativeAdd(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                  int32_t nArgCount) {
    int64_t n = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr) {
        ppArgs[0]->GetInteger(n);
    }
    return pContext->NewInteger(n + 1000, ODInteger::widthS64);
}

// The code a virtual call asks for follows every change of what it rests
// on: each step changes one thing (the found overload's code, the overload
// itself, the method, this's class, the class at the same name) and asks
// three times, twice from the inline variant (the second time from what the
// first remembered) and once from the native; all three give the step's
// code. A remembered overload that was deleted would be read after its end.
TEST_F(RuntimeSupportTest, InlineFunctionCodeFollowsChangesOfWhatItFound) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class B { long add(long k) { return k; } }\n"
                  u"class D extends B { long add(long k) { return k + 1; } }\n"
                  u"class E { long add(long k) { return k + 2; }\n"
                  u"  long add(long j, long k) { return j + k; } }\n"
                  u"var b = new B(); var d = new D(); var e = new E();"),
              "");
    ODObject* pBase = Defined(u"b")->Dereference();
    ODObject* pDerived = Defined(u"d")->Dereference();
    ODObject* pOther = Defined(u"e")->Dereference();
    ODClass* pDerivedClass = pDerived->GetClass();
    ODClass* pOtherClass = pOther->GetClass();
    auto methodOf = [&](ODClass* pClass) {
        ODFunctionObject* pMethod = pClass->FindMethod(u"add");
        m_pContext->ReleaseObject(pMethod);
        return pMethod;
    };
    auto prototypeOf = [&](ODClass* pClass, uint32_t i) {
        return methodOf(pClass)->GetPrototype(i);
    };
    // Code addresses as if every overload were compiled.
    std::vector<std::pair<ODFunctionPrototype*, uint64_t>> saved;
    auto fakeCode = [&](ODFunctionPrototype* p, uint64_t nModule) {
        saved.emplace_back(p, p->m_vmCode);
        p->m_vmCode = nModule << 32;
        return p->m_vmCode;
    };
    ODFunctionPrototype* pBaseAdd = prototypeOf(pBase->GetClass(), 0);
    const uint64_t nBase = fakeCode(pBaseAdd, 0x01000010);
    const uint64_t nDerived = fakeCode(prototypeOf(pDerivedClass, 0), 0x01000011);
    const uint64_t nOther = fakeCode(prototypeOf(pOtherClass, 0), 0x01000012);
    ODFunctionPrototype* pOtherPair = prototypeOf(pOtherClass, 1);
    const uint64_t nOtherPair = fakeCode(pOtherPair, 0x01000013);
    // The return classes of those compiled against, as the compiler notes
    // them.
    odNoteCallReturnClass(pBaseAdd, pBaseAdd->m_pReturnClass);
    odNoteCallReturnClass(pOtherPair, pOtherPair->m_pReturnClass);

    const char16_t* pwszAdd = u"add";
    auto text = [](const char16_t* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    auto address = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    const NativeFunction pfnInline =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_get_function_code);
    ASSERT_NE(pfnInline, nullptr);
    // name, overload, prototype, count, this
    auto check = [&](const char* pszStep, std::vector<uint64_t> args, uint64_t nCode) {
        for (int i = 0; i < 2; ++i) {
            std::vector<uint64_t> inlineArgs = args;
            m_pThread->regs[REG_ACC] = 0x5A5A5A5A5A5A5A5Aull;
            EXPECT_EQ(pfnInline(m_pThread, inlineArgs.data()), nullptr) << pszStep;
            EXPECT_EQ(m_pThread->regs[REG_ACC], nCode) << pszStep << " inline, round " << i;
            std::vector<uint64_t> nativeArgs = args;
            m_pThread->regs[REG_ACC] = 0;
            EXPECT_EQ(vcs_nakedcall___nod_get_function_code(m_pThread, nativeArgs.data()), nullptr)
                << pszStep;
            EXPECT_EQ(m_pThread->regs[REG_ACC], nCode) << pszStep << " native, round " << i;
            EXPECT_EQ(inlineArgs, nativeArgs) << pszStep;
        }
    };
    auto virtualCall = [&](ODObject* pThis, uint64_t nOverload = 0, uint64_t nCount = 1,
                           ODFunctionPrototype* pCompiled = nullptr) {
        return std::vector<uint64_t>{text(pwszAdd), nOverload,
                                     address(pCompiled != nullptr ? pCompiled : pBaseAdd), nCount,
                                     Slot(pThis)};
    };

    check("override", virtualCall(pDerived), nDerived);
    check("base at the same name", virtualCall(pBase), nBase);
    check("other class at the same name", virtualCall(pOther), nOther);
    check("second overload", virtualCall(pOther, 1, 2, pOtherPair), nOtherPair);
    check("second overload, other count", virtualCall(pOther, 1, 1), 0);
    check("override again", virtualCall(pDerived), nDerived);

    // The found overload's code replaced.
    ODFunctionPrototype* pDerivedAdd = prototypeOf(pDerivedClass, 0);
    pDerivedAdd->m_vmCode = uint64_t(0x01000020) << 32;
    check("code replaced", virtualCall(pDerived), pDerivedAdd->m_vmCode);
    pDerivedAdd->m_vmCode = nDerived;
    check("code back", virtualCall(pDerived), nDerived);

    // The overload replaced by a native of the same signature (the old one
    // is deleted): the call goes through the runtime.
    ASSERT_NE(pDerivedClass->DefineNativeMethod(m_pContext, nullptr, u"add", u"long", u"long k",
                                                nullptr, &RuntimeSupportNativeAdd, nullptr, 0),
              nullptr);
    std::erase_if(saved, [&](const auto& entry) { return entry.first == pDerivedAdd; });
    ASSERT_NE(prototypeOf(pDerivedClass, 0), pDerivedAdd);
    check("overload replaced by a native", virtualCall(pDerived), 0);
    ASSERT_EQ(Run(u"var r = d.add(5);"), "");
    EXPECT_EQ(Text(Defined(u"r")), "1005");

    // The method replaced by a copy of another class's.
    auto* pCopy = new ODFunctionObject(m_pContext, *methodOf(pOtherClass));
    pDerivedClass->AddMethod(m_pContext, u"add", pCopy);
    check("method replaced", virtualCall(pDerived), nOther);
    check("its second overload", virtualCall(pDerived, 1, 2, pOtherPair), nOtherPair);

    // This's class changed, then back.
    pBase->m_pClass = pOtherClass;
    check("class of this changed", virtualCall(pBase), nOther);
    pBase->m_pClass = pBaseAdd->m_pClass;
    check("class of this back", virtualCall(pBase), nBase);

    // An overload added to the base's method.
    ASSERT_NE(pBase->GetClass()->DefineNativeMethod(m_pContext, nullptr, u"add", u"long",
                                                    u"long j, long k", nullptr,
                                                    &RuntimeSupportNativeAdd, nullptr, 0),
              nullptr);
    check("overload added", virtualCall(pBase, 1, 2, pOtherPair), 0);
    check("first overload kept", virtualCall(pBase), nBase);

    for (const auto& [pPrototype, nCode] : saved) {
        pPrototype->m_vmCode = nCode;
    }
    for (uint32_t i = 0; i < pCopy->GetPrototypeCount(); ++i) {
        pCopy->GetPrototype(i)->m_vmCode = prototypeOf(pOtherClass, i)->m_vmCode;
    }
    ASSERT_EQ(Run(u"b = null; d = null; e = null;"), "");
}

TEST_F(RuntimeSupportTest, InlineVariantsOfPositionsAndExceptions) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    const NativeFunction pfnCurrent =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_set_currrent_position);
    const NativeFunction pfnError =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_set_exception_position);
    const NativeFunction pfnPending =
        VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_is_exception);
    ASSERT_NE(pfnCurrent, nullptr);
    ASSERT_NE(pfnError, nullptr);
    ASSERT_NE(pfnPending, nullptr);
    Call(pfnCurrent, {0, 17});
    EXPECT_EQ(m_pContext->m_currentPosition, 17);
    Call(pfnError, {0, 23});
    EXPECT_EQ(m_pContext->m_errorPosition, 23);
    EXPECT_EQ(Call(pfnPending, {}), 0u);
    Call(&vcs_nakedcall___nod_throw_exception, {Slot(u"first"), 0});
    EXPECT_EQ(Call(pfnPending, {}), ~uint64_t(0));
    EXPECT_EQ(Error(), "first");
    // Without a script context every variant declines (the native reports).
    m_pThread->scriptContext = nullptr;
    const char16_t* m = nullptr;
    Call(pfnPending, {}, &m);
    EXPECT_EQ(m, VCSMirel2::NativeBinding::INLINE_DECLINED);
    m_pThread->scriptContext = m_pContext;
    // No runtime native outside the inline rows has a variant.
    EXPECT_EQ(VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_call_function_obj),
              nullptr);
    EXPECT_EQ(VCSMirel2::NativeBinding::FindInlineNative(&vcs_nakedcall___nod_create_pointer),
              nullptr);
}

TEST_F(RuntimeSupportTest, ObjectsArraysAndCalls) {
    ASSERT_EQ(Run(u"class P { int v; P(int a, int b) { v = a + b; } "
                  u"int twice(int k) { return v * k; } }"
                  u"function sum(a, b) { return a + b; }"),
              "");
    ODObject* pClass = Defined(u"P");
    ASSERT_NE(pClass, nullptr);
    const uint64_t nInstance =
        Call(&vcs_nakedcall___nod_new_Object, {Slot(pClass), 2, Slot(Int(3)), Slot(Int(4))});
    ODObject* pInstance = Keep(AsObject(nInstance));
    ASSERT_NE(pInstance, nullptr);
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_get_member_as, {nInstance, Slot(u"v")})), "7");
    // A virtual call by name and overload index.
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_virtual,
                        {Slot(u"twice"), 0, Slot(pInstance), 1, Slot(Int(3))})),
              "21");
    // An index the class's method does not have (a class derived before
    // its base gained that overload): the overload the values select, as
    // the interpreter selects it, or the interpreter's error.
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_virtual,
                        {Slot(u"twice"), 1, Slot(pInstance), 1, Slot(Int(3))})),
              "21");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_virtual,
                        {Slot(u"twice"), 1, Slot(pInstance), 2, Slot(Int(3)), Slot(Int(4))})),
              "(null)|error: 関数の呼び出しで引数がプロトタイプに一致しません");
    // A name the class has no method of: the interpreter's error of a
    // missing member, or of a call of a member that is no function.
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_virtual,
                        {Slot(u"thrice"), 0, Slot(pInstance), 1, Slot(Int(3))})),
              "(null)|error: thrice メンバが見つかりません");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_virtual,
                        {Slot(u"v"), 0, Slot(pInstance), 1, Slot(Int(3))})),
              "(null)|error: 関数ではないオブジェクトの関数の呼び出しです");
    // A function object, and its prototype.
    ODObject* pSum = Defined(u"sum");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_obj,
                        {Slot(pSum), 0, 2, Slot(Int(5)), Slot(Int(6))})),
              "11");
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_obj, {Slot(Int(1)), 0, 0})),
              "(null)|error: 関数ではありません");
    auto* pFunction = vslDynamicCast<ODFunctionObject>(pSum);
    EXPECT_EQ(Take(Call(&vcs_nakedcall___nod_call_function_proto,
                        {Slot(pFunction->GetPrototype(0)), 0, 2, Slot(Int(1)), Slot(Int(2))})),
              "3");
    // Arrays.
    ODObject* pArray = AsObject(Call(&vcs_nakedcall___nod_new_Array, {0, 8}));
    ASSERT_NE(vslDynamicCast<ODArray>(pArray), nullptr);
    EXPECT_EQ(pArray->GetMaxLength(), 8);
    m_pContext->ReleaseObject(pArray);
    // Add and release a count.
    ODObject* p = Int(77);
    const int32_t nCount = p->GetRefCount();
    Call(&vcs_nakedcall___nod_add_ref, {Slot(p)});
    EXPECT_EQ(p->GetRefCount(), nCount + 1);
    Call(&vcs_nakedcall___nod_release_ref, {Slot(p)});
    EXPECT_EQ(p->GetRefCount(), nCount);
}

#ifndef NDEBUG
// In the test tree a slot that holds no live script object is refused
// before anything is read through it.
TEST_F(RuntimeSupportTest, SlotsAreCheckedAgainstTheLiveObjects) {
    uint64_t forged[4] = {};
    const char16_t* m = nullptr;
    Call(&vcs_nakedcall___nod_operator_add, {Slot(forged), Slot(Int(1))}, &m);
    EXPECT_EQ(m, g_odInvalidScriptObject);
    Call(&vcs_nakedcall___nod_release_ref, {0xDEADBEEF0ull}, &m);
    EXPECT_EQ(m, g_odInvalidScriptObject);
    Call(&vcs_nakedcall___nod_call_function_obj, {0, 0, 2, Slot(Int(1)), Slot(forged)}, &m);
    EXPECT_EQ(m, g_odInvalidScriptObject);
    ODObject* p = m_pContext->NewInteger(5, 7);
    EXPECT_TRUE(odIsLiveObject(p));
    ODObject::Release(p);  // deleted, not pooled
    EXPECT_FALSE(odIsLiveObject(p));
}
#endif

// The Strings kept for String literals of compiled call sites: one per
// text and machine, the same String each time it is asked for, freed with
// the machine (or by odFreeKeptLiterals).
TEST_F(RuntimeSupportTest, KeptLiteralStringsAreOnePerTextAndMachine) {
    const size_t nAtStart = odKeptLiteralCount(m_pVM);
    ODObject* pAbc = odKeptLiteralString(m_pContext, u"abc", 3);
    ASSERT_NE(pAbc, nullptr);
    EXPECT_EQ(Text(pAbc), "abc");
    EXPECT_EQ(pAbc->m_idType, ODObject::typeString);
    EXPECT_EQ(odKeptLiteralString(m_pContext, u"abcd", 3), pAbc);  // the length counts
    ODObject* pAb = odKeptLiteralString(m_pContext, u"abc", 2);
    ODObject* pEmpty = odKeptLiteralString(m_pContext, nullptr, 0);
    ODObject* pWide = odKeptLiteralString(m_pContext, u"\u65e5\u672c", 2);
    ASSERT_NE(pAb, nullptr);
    ASSERT_NE(pEmpty, nullptr);
    ASSERT_NE(pWide, nullptr);
    EXPECT_NE(pAb, pAbc);
    EXPECT_EQ(Text(pAb), "ab");
    EXPECT_EQ(Text(pEmpty), "");
    EXPECT_EQ(Text(pWide), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(odKeptLiteralCount(m_pVM), nAtStart + 4);
    EXPECT_EQ(pAbc->GetRefCount(), 1);  // the table's own
    // No machine, or no text for a length: nothing.
    EXPECT_EQ(odKeptLiteralString(nullptr, u"abc", 3), nullptr);
    EXPECT_EQ(odKeptLiteralString(m_pContext, nullptr, 2), nullptr);
    EXPECT_EQ(odKeptLiteralCount(m_pVM), nAtStart + 4);
    // None kept for no machine.
    EXPECT_EQ(odKeptLiteralCount(nullptr), 0u);
    odFreeKeptLiterals(m_pVM);
    EXPECT_EQ(odKeptLiteralCount(m_pVM), 0u);
    // Asked for again, made again (and freed with the machine at the end).
    ODObject* pAgain = odKeptLiteralString(m_pContext, u"abc", 3);
    ASSERT_NE(pAgain, nullptr);
    EXPECT_EQ(Text(pAgain), "abc");
    EXPECT_EQ(odKeptLiteralCount(m_pVM), 1u);
}

namespace {
// What the native methods below received as their first argument (compared
// by address only), and the calls of the numbers entry.
std::vector<const ODObject*> g_literalArguments;
int g_literalNumbersCalls = 0;

// len(String s) and size(String s): the text's length.
ODObject* LiteralTextLength(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                            int32_t nArgCount) {
    g_literalArguments.push_back(nArgCount > 0 ? ppArgs[0] : nullptr);
    SSystem::SString strText;
    ODObject* pArg = nArgCount > 0 && ppArgs[0] != nullptr ? ppArgs[0]->Dereference() : nullptr;
    if (pArg == nullptr || !pArg->ToString(strText)) {
        return nullptr;
    }
    return pContext->NewInteger(int64_t(strText.GetLength()), 7);
}
ODObject* LiteralTextLengthOther(ODContext* pContext, void* pUserData, ODObject* pThis,
                                 ODObject** ppArgs, int32_t nArgCount) {
    return LiteralTextLength(pContext, pUserData, pThis, ppArgs, nArgCount);
}
ODObject* LiteralNumbers(ODContext*, void*, ODObject*, const double*, int32_t) {
    ++g_literalNumbersCalls;
    return nullptr;
}
}  // namespace

// A boxing call's String literal (kind kODBoxedLiteralString, the slot the
// kept String): the native method found in place that borrows its Strings
// receives the kept String itself; one that does not, the call made through
// the system call, a script method and a call on no this receive a new
// String of its text, released after the call. The kept String's count is
// left as it was, and a numbers entry is not taken for it.
TEST_F(RuntimeSupportTest, BoxingCallsPassKeptLiteralsOnlyToBorrowingNatives) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class P { long v = 3; long mine(String s) { return 9; } }\n"
                  u"var inst = new P();"),
              "");
    ODObject* pInstance = Defined(u"inst")->Dereference();
    auto* pClass = static_cast<ODClass*>(pInstance->GetClass());
    ODFunctionPrototype* pLen = pClass->DefineNativeMethod(
        m_pContext, nullptr, u"len", u"long", u"String s", nullptr, &LiteralTextLength, nullptr, 0);
    ODFunctionPrototype* pSize =
        pClass->DefineNativeMethod(m_pContext, nullptr, u"size", u"long", u"String s", nullptr,
                                   &LiteralTextLength, nullptr, 0);
    ASSERT_NE(pLen, nullptr);
    ASSERT_NE(pSize, nullptr);
    pLen->SetBorrowsStrings(true);
    pLen->SetNumbersEntry(&LiteralNumbers);
    EXPECT_TRUE(pLen->BorrowsStrings());
    EXPECT_FALSE(pSize->BorrowsStrings());
    ODFunctionObject* pMineMethod = pClass->FindMethod(u"mine");
    ASSERT_NE(pMineMethod, nullptr);
    ODFunctionPrototype* pMine = pMineMethod->GetPrototype(0);
    m_pContext->ReleaseObject(pMineMethod);
    ODObject* pKept = odKeptLiteralString(m_pContext, u"abcd", 4);
    ASSERT_NE(pKept, nullptr);
    const NativeFunction pfnBoxing = &vcs_nakedcall___nod_call_function_virtual_boxing;
    const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(pfnBoxing);
    ASSERT_NE(pfnInline, nullptr);
    const char16_t* const kLen = u"len";
    const char16_t* const kSize = u"size";
    const char16_t* const kMine = u"mine";
    struct Case {
        const char* m_pszName;
        const char16_t* m_pwszMethod;
        ODFunctionPrototype* m_pPrototype;
        bool m_bThis;
        bool m_bInPlace;  // through the inline variant (false: the system call)
        bool m_bKeptPassed;
        const char* m_pszResult;
    };
    const Case cases[] = {
        {"borrowing, in place", kLen, pLen, true, true, true, "4"},
        {"not borrowing, in place", kSize, pSize, true, true, false, "4"},
        {"borrowing, by the system call", kLen, pLen, true, false, false, "4"},
        {"a script method", kMine, pMine, true, true, false, "9"},
        {"no this", kLen, pLen, false, false, false, "4"},
    };
    for (const Case& c : cases) {
        g_literalArguments.clear();
        g_literalNumbersCalls = 0;
        std::vector<uint64_t> slots = {Slot(c.m_pwszMethod),
                                       0,
                                       c.m_bThis ? Slot(pInstance) : 0,
                                       1,
                                       Slot(c.m_pPrototype),
                                       Slot(pKept),
                                       kODBoxedLiteralString,
                                       0,
                                       0,
                                       0,
                                       0};
        m_pThread->regs[REG_ACC] = 0;
        const char16_t* m = VCSMirel2::NativeBinding::INLINE_DECLINED;
        if (c.m_bInPlace) {
            m = pfnInline(m_pThread, slots.data());
        }
        if (m == VCSMirel2::NativeBinding::INLINE_DECLINED) {
            m = pfnBoxing(m_pThread, slots.data());
        }
        EXPECT_EQ(m, nullptr) << c.m_pszName;
        EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), c.m_pszResult) << c.m_pszName;
        EXPECT_EQ(g_literalNumbersCalls, 0) << c.m_pszName;
        EXPECT_EQ(pKept->GetRefCount(), 1) << c.m_pszName;
        EXPECT_EQ(Text(pKept), "abcd") << c.m_pszName;
        if (c.m_pPrototype->m_pfnNative != nullptr) {
            ASSERT_EQ(g_literalArguments.size(), 1u) << c.m_pszName;
            EXPECT_EQ(g_literalArguments[0] == pKept, c.m_bKeptPassed) << c.m_pszName;
        }
    }
    // The callback replaced: the mark stays with the one it was given for.
    pLen->m_pfnNative = &LiteralTextLengthOther;
    EXPECT_FALSE(pLen->BorrowsStrings());
    g_literalArguments.clear();
    std::vector<uint64_t> slots = {
        Slot(kLen), 0, Slot(pInstance), 1, Slot(pLen), Slot(pKept), kODBoxedLiteralString, 0, 0,
        0,          0};
    const char16_t* m = pfnInline(m_pThread, slots.data());
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), "4");
    ASSERT_EQ(g_literalArguments.size(), 1u);
    EXPECT_NE(g_literalArguments[0], pKept);
    pLen->SetBorrowsStrings(true);
    EXPECT_TRUE(pLen->BorrowsStrings());
    pLen->SetBorrowsStrings(false);
    EXPECT_FALSE(pLen->BorrowsStrings());
}

// A boxing call's slots (from slot 4: the prototype, the arguments, their
// kinds, the group and the position) must end inside the VM stack segment
// when they start inside it; slots that start below it, past its end, or
// with no segment at all are taken as they are. The inline variant and the
// call site's variant (a fresh cell each time, then the cell it filled)
// decline slots that run past the end, which the system call answers with
// its error; every other case makes the call.
TEST_F(RuntimeSupportTest, BoxingCallsTakeSlotsThatEndInsideTheStack) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class Q { long v = 3; }\nvar inst = new Q();"), "");
    ODObject* pInstance = Defined(u"inst")->Dereference();
    auto* pClass = static_cast<ODClass*>(pInstance->GetClass());
    ODFunctionPrototype* pLen = pClass->DefineNativeMethod(
        m_pContext, nullptr, u"len", u"long", u"String s", nullptr, &LiteralTextLength, nullptr, 0);
    ASSERT_NE(pLen, nullptr);
    ODObject* pText = m_pContext->NewString(SSystem::SString(u"abcde"));
    const NativeFunction pfnBoxing = &vcs_nakedcall___nod_call_function_virtual_boxing;
    const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(pfnBoxing);
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* pDirect =
        VCSMirel2::NativeBinding::FindDirectElementAccess(u"__nod_call_function_virtual_boxing");
    ASSERT_NE(pfnInline, nullptr);
    ASSERT_NE(pDirect, nullptr);
    ASSERT_NE(pDirect->m_pfnSiteCall, nullptr);
    const char16_t* const kLen = u"len";
    // The call site's variant answers a call done of a method not marked
    // as leaving its caller alone with its own word.
    const char16_t* const kSiteDone = VCSMirel2::NativeBinding::SITE_CALL_NOT_KEPT;
    // The call's 9 slots start at word 8 of the buffer; those from slot 4
    // on (words 12 to 16) are the ones checked.
    constexpr int64_t kAt = 8;
    std::vector<uint64_t> buffer(32, 0);
    uint64_t* pSlots = buffer.data() + kAt;
    struct Case {
        const char* m_pszName;
        int64_t m_nHost;  // the segment's first word (-1: no segment)
        uint32_t m_nWords;
        bool m_bFits;
    };
    const Case cases[] = {
        {"no segment", -1, 0, true},
        {"well inside", 0, 32, true},
        {"ending just after the position", 0, kAt + 9, true},
        {"one word short", 0, kAt + 8, false},
        {"the arguments' first word past the end", 0, kAt + 4, false},
        {"starting after the slots' first word", kAt + 5, 8, true},
        {"ending before the slots", 0, kAt, true},
        {"ending inside the call's first words", 0, kAt + 2, true},
    };
    const VCSMirel2::BUFFER_INFO saved = m_pThread->stackSegment;
    for (const Case& c : cases) {
        m_pThread->stackSegment.m_pHost = c.m_nHost < 0 ? nullptr : buffer.data() + c.m_nHost;
        m_pThread->stackSegment.m_nSize = c.m_nWords * 8;
        for (int way = 0; way < 4; ++way) {
            const uint64_t call[] = {Slot(kLen), 0, Slot(pInstance), 1, Slot(pLen), Slot(pText), 0,
                                     0,          0};
            std::copy(std::begin(call), std::end(call), pSlots);
            m_pThread->regs[REG_ACC] = 0;
            const char16_t* m = nullptr;
            if (way == 0) {
                m = pfnBoxing(m_pThread, pSlots);
            } else if (way == 1) {
                m = pfnInline(m_pThread, pSlots);
            } else {
                // Way 2 a fresh cell, way 3 one that a first call (on the
                // test's own segment) filled.
                std::vector<uint8_t> cell(pDirect->m_nSiteCellBytes, 0);
                if (way == 3) {
                    const VCSMirel2::BUFFER_INFO segment = m_pThread->stackSegment;
                    m_pThread->stackSegment = saved;
                    ASSERT_EQ(pDirect->m_pfnSiteCall(m_pThread, pSlots, cell.data()), kSiteDone)
                        << c.m_pszName;
                    EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), "5") << c.m_pszName;
                    EXPECT_NE(cell[0], 0) << c.m_pszName << ": the cell filled";
                    m_pThread->stackSegment = segment;
                    m_pThread->regs[REG_ACC] = 0;
                }
                m = pDirect->m_pfnSiteCall(m_pThread, pSlots, cell.data());
            }
            const std::string where = std::string(c.m_pszName) + ", way " + std::to_string(way);
            if (c.m_bFits) {
                EXPECT_EQ(m, way < 2 ? nullptr : kSiteDone) << where;
                EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), "5") << where;
            } else if (way == 0) {
                EXPECT_EQ(ScriptTest::Utf8(m), "argument slots beyond the VM stack") << where;
            } else {
                EXPECT_EQ(m, VCSMirel2::NativeBinding::INLINE_DECLINED) << where;
                EXPECT_EQ(m_pThread->regs[REG_ACC], 0u) << where;
            }
            EXPECT_EQ(pText->GetRefCount(), 1) << where;
            EXPECT_EQ(m_pContext->GetException(), nullptr) << where;
        }
    }
    m_pThread->stackSegment = saved;
    m_pContext->ReleaseObject(pText);
}

namespace {
// fail(long k): raises an error when k is 1, else gives k.
ODObject* BoxingFailWhenOne(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                            int32_t nArgCount) {
    ODObject* pArg = nArgCount > 0 && ppArgs[0] != nullptr ? ppArgs[0]->Dereference() : nullptr;
    int64_t k = 0;
    if (pArg == nullptr || !pArg->GetInteger(k) || k == 1) {
        pContext->ThrowError(u"boxing failed");
        return nullptr;
    }
    return pContext->NewInteger(k, 7);
}
}  // namespace

// The virtual call of a native method leaves what is_exception would
// answer in the number natives' register on every return, through the
// inline variant and through the system call alike: 0 after a clean call,
// all ones after the method raised an error.
TEST_F(RuntimeSupportTest, BoxingCallsLeaveTheExceptionStateInItsRegister) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class P { long v = 3; }\nvar inst = new P();"), "");
    ODObject* pInstance = Defined(u"inst")->Dereference();
    auto* pClass = static_cast<ODClass*>(pInstance->GetClass());
    ODFunctionPrototype* pFail = pClass->DefineNativeMethod(
        m_pContext, nullptr, u"fail", u"long", u"long k", nullptr, &BoxingFailWhenOne, nullptr, 0);
    ASSERT_NE(pFail, nullptr);
    const NativeFunction pfnBoxing = &vcs_nakedcall___nod_call_function_virtual_boxing;
    const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(pfnBoxing);
    ASSERT_NE(pfnInline, nullptr);
    constexpr uint64_t kUnset = 0x5A5A5A5A5A5A5A5Aull;
    auto& r13 = m_pThread->regs[Ondrel::kNumberNativeExceptionRegister];
    const char16_t* const kFail = u"fail";
    struct Case {
        const char* m_pszName;
        int64_t m_nArgument;
        bool m_bInPlace;
        const char* m_pszResult;
        uint64_t m_nRegister;
    };
    const Case cases[] = {
        {"clean, in place", 2, true, "2", 0},
        {"raising, in place", 1, true, "(null)|error: boxing failed", ~uint64_t(0)},
        {"clean, by the system call", 5, false, "5", 0},
        {"raising, by the system call", 1, false, "(null)|error: boxing failed", ~uint64_t(0)},
    };
    for (const Case& c : cases) {
        // The argument as an integer to box (kind 1).
        std::vector<uint64_t> slots = {
            Slot(kFail), 0, Slot(pInstance), 1, Slot(pFail), uint64_t(c.m_nArgument), 1, 0, 0,
            0,           0};
        m_pThread->regs[REG_ACC] = 0;
        r13 = kUnset;
        const char16_t* m = VCSMirel2::NativeBinding::INLINE_DECLINED;
        if (c.m_bInPlace) {
            m = pfnInline(m_pThread, slots.data());
            EXPECT_NE(m, VCSMirel2::NativeBinding::INLINE_DECLINED) << c.m_pszName;
        }
        if (m == VCSMirel2::NativeBinding::INLINE_DECLINED) {
            m = pfnBoxing(m_pThread, slots.data());
        }
        EXPECT_EQ(m, nullptr) << c.m_pszName;
        EXPECT_EQ(r13, c.m_nRegister) << c.m_pszName;
        EXPECT_EQ(Take(m_pThread->regs[REG_ACC]), c.m_pszResult) << c.m_pszName;
    }
}

// The registry answers for addresses alone (nothing is read at them): many
// entered and removed from several threads at once, through the table's
// growth and its removed entries, each answered right afterwards.
TEST(LiveObjectRegistryTest, EntriesSurviveGrowthAndRemovalAcrossThreads) {
    const bool bWasOn = g_odLiveObjectRegistry.load();
    odEnableLiveObjectRegistry();
    constexpr uintptr_t kThreads = 4;
    constexpr uintptr_t kCount = 20000;
    // Addresses no object has: multiples of 16 far above any heap.
    auto address = [](uintptr_t nThread, uintptr_t i) {
        return reinterpret_cast<const ODObject*>((uintptr_t(0x7A5) << 40) + nThread * 0x10000000 +
                                                 i * 16);
    };
    std::vector<std::thread> threads;
    std::atomic<int> nWrong{0};
    for (uintptr_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uintptr_t i = 0; i < kCount; ++i) {
                odRegisterLiveObject(address(t, i));
            }
            for (uintptr_t i = 0; i < kCount; i += 2) {
                odUnregisterLiveObject(address(t, i));
            }
            // Removed entries are passed over, not taken for the end.
            for (uintptr_t i = 0; i < kCount; ++i) {
                if (odIsLiveObject(address(t, i)) != (i % 2 == 1)) {
                    ++nWrong;
                }
            }
            // Entered again where removed, then all removed.
            for (uintptr_t i = 0; i < kCount; i += 2) {
                odRegisterLiveObject(address(t, i));
            }
            for (uintptr_t i = 0; i < kCount; ++i) {
                if (!odIsLiveObject(address(t, i))) {
                    ++nWrong;
                }
                odUnregisterLiveObject(address(t, i));
                odUnregisterLiveObject(address(t, i));  // a second removal is harmless
                if (odIsLiveObject(address(t, i))) {
                    ++nWrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_FALSE(odIsLiveObject(nullptr));
    g_odLiveObjectRegistry.store(bWasOn);
}

TEST_F(RuntimeSupportTest, NativesWithoutScriptContextReturnAnError) {
    m_pThread->scriptContext = nullptr;
    const char16_t* m = nullptr;
    Call(&vcs_nakedcall___nod_operator_add, {0, 0}, &m);
    EXPECT_EQ(m, g_odNoScriptContext);
    m_pThread->scriptContext = m_pContext;
}

// --- VM code called from script ---

class CompiledCodeTest : public RuntimeSupportTest {
protected:
    // The module's functions:
    //   Add(a, b): __nod_operator_add(a, b).
    //   Outer(g, x): __nod_call_function_obj(g, null, 1, x).
    //   Member(o): __nod_get_member_as(o, "x").
    //   Throw(): __nod_throw_exception("boom", 0); 0.
    //   Unwind*(o): links unwind records on the stack, then divides by 0.
    void SetUp() override {
        RuntimeSupportTest::SetUp();
        ModuleBuilder b;
        VmAssembler& a = b.a;
        b.Begin(u"Add");
        a.Load(MEMORY_64, REG_SP, 1, 8).Load(MEMORY_64, REG_SP, 2, 16).PushN(1, 2);
        b.CallNative(u"__nod_operator_add");
        a.AddSp(16).Ret();

        b.Begin(u"Outer");
        a.Load(MEMORY_64, REG_SP, 1, 8).MoveImm(2, 0).MoveImm(3, 1);
        a.Load(MEMORY_64, REG_SP, 4, 16).PushN(1, 4);
        b.CallNative(u"__nod_call_function_obj");
        a.AddSp(32).Ret();

        b.Begin(u"Member");
        a.Load(MEMORY_64, REG_SP, 1, 8).MoveImm(2, Slot(u"x")).PushN(1, 2);
        b.CallNative(u"__nod_get_member_as");
        a.AddSp(16).Ret();

        // A call native told of more argument slots than the stack holds.
        b.Begin(u"HugeCall");
        a.MoveImm(1, 0).MoveImm(2, 0).MoveImm(3, 0x7FFFFFFF).PushN(1, 3);
        b.CallNative(u"__nod_call_function_obj");
        a.AddSp(24).Ret();

        b.Begin(u"Throw");
        a.MoveImm(1, Slot(u"boom")).MoveImm(2, 0).PushN(1, 2);
        b.CallNative(u"__nod_throw_exception");
        a.AddSp(16).MoveImm(REG_ACC, 0).Ret();

        // Record layout at address A: [A] next, [A+8] kind, [A+16] object.
        auto record = [&](uint8_t rKind, uint8_t rObject) {
            a.Move(1, REG_YP).Move(2, rKind).Move(3, rObject).PushN(1, 3).Move(REG_YP, REG_SP);
        };
        auto fault = [&]() { a.MoveImm(4, 0).Binary(0xA3, 4, 4).Ret(); };
        // The argument stays in r5 (natives change r0 only).
        auto begin = [&](const char16_t* pwszName) {
            b.Begin(pwszName);
            a.Load(MEMORY_64, REG_SP, 5, 8);
        };
        auto holdArgument = [&]() {
            a.Push(5);
            b.CallNative(u"__nod_add_ref");
            a.AddSp(8).MoveImm(6, 1);
        };
        // Two records holding counts of the argument, and one of a mapper.
        begin(u"UnwindIntact");
        holdArgument();
        record(6, 5);
        holdArgument();
        record(6, 5);
        a.MoveImm(7, 16).Push(7);
        b.CallNative(u"__nod_create_pointer");
        a.AddSp(8).Move(7, REG_ACC).MoveImm(6, 0);
        record(6, 7);
        fault();
        // A record whose next is itself.
        begin(u"UnwindCyclic");
        holdArgument();
        record(6, 5);
        a.Store(MEMORY_64, REG_SP, REG_YP);
        fault();
        // A record whose next lies below it, then one outside the stack.
        begin(u"UnwindDescending");
        holdArgument();
        record(6, 5);
        a.AddImm(7, REG_SP, -64).Store(MEMORY_64, REG_SP, 7);
        fault();
        begin(u"UnwindOutside");
        holdArgument();
        record(6, 5);
        a.MoveImm(7, 0x0700000100000000ull).Store(MEMORY_64, REG_SP, 7);
        fault();
        // Forged objects in kind-1 records, between two good records.
        begin(u"UnwindForged");
        holdArgument();
        record(6, 5);
        a.MoveImm(7, 0xDEAD0000ull);
        record(6, 7);
        a.MoveImm(7, Slot(&m_forged));
        record(6, 7);
        holdArgument();
        record(6, 5);
        fault();
        Attach(b);
    }

    uint64_t m_forged[4] = {};
};

TEST_F(CompiledCodeTest, ScriptCallsReachTheNatives) {
    DefineCompiled(u"add", u"a, b", u"Add");
    ASSERT_EQ(Run(u"var r = add(2, 40);"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "42");
    ASSERT_EQ(Run(u"var s = add(\"a\", \"b\");"), "");
    EXPECT_EQ(Text(Defined(u"s")->Dereference()), "ab");
    // A missing argument takes its place as a null value.
    Run(u"var t = add(2);");
    m_pContext->ClearException();
    // More arguments than declared.
    auto* pFunction = vslDynamicCast<ODFunctionObject>(Defined(u"add"));
    ODObject* args[3] = {Int(1), Int(2), Int(3)};
    EXPECT_EQ(m_pContext->CallPrototype(pFunction->GetPrototype(0), nullptr, args, 3, 0), nullptr);
    EXPECT_EQ(Error(), "引数が多すぎます");
    // One VM thread for the context, attached to the environment.
    ASSERT_NE(m_pContext->m_vmThread, nullptr);
    EXPECT_EQ(m_pContext->m_vmThread->vm, m_pEnvironment);
    EXPECT_EQ(m_pEnvironment->GetScriptThreadCount(), 2u);
}

TEST_F(CompiledCodeTest, CountsComeBackAfterCalls) {
    DefineCompiled(u"add", u"a, b", u"Add");
    DefineCompiled(u"member", u"o", u"Member");
    ASSERT_EQ(Run(u"var x = 1000; var o = { x: 5 }; var r;"), "");
    ODObject* pX = Defined(u"x")->Dereference();
    ODObject* pO = Defined(u"o")->Dereference();
    const int32_t nX = pX->GetRefCount();
    const int32_t nO = pO->GetRefCount();
    ASSERT_EQ(Run(u"for (int i = 0; i < 50; i++) { r = add(x, x); r = member(o); }"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "5");
    EXPECT_EQ(pX->GetRefCount(), nX);
    EXPECT_EQ(pO->GetRefCount(), nO);
    EXPECT_EQ(Run(u"r = member(null);"), "x メンバが見つかりません");
}

TEST_F(CompiledCodeTest, CompiledCodeCallsCompiledCodeOnTheSameThread) {
    DefineCompiled(u"add", u"a, b", u"Add");
    DefineCompiled(u"outer", u"g, x", u"Outer");
    ASSERT_EQ(Run(u"function twice(v) { return add(v, v); } var r = outer(twice, 21);"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "42");
    // The thread is ready for the next call.
    ASSERT_EQ(Run(u"r = outer(twice, 4);"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "8");
}

TEST_F(CompiledCodeTest, ArgumentSlotsMustLieInsideTheStack) {
    DefineCompiled(u"huge", u"", u"HugeCall");
    EXPECT_EQ(Run(u"var r = huge();"), "argument slots beyond the VM stack");
}

TEST_F(CompiledCodeTest, ScriptExceptionsOfNativesReachTheCaller) {
    DefineCompiled(u"fail", u"", u"Throw");
    EXPECT_EQ(Run(u"var r = fail();"), "boom");
    m_pContext->ClearException();
    ASSERT_EQ(Run(u"try { fail(); } catch (e) { r = \"caught \" + e; }"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()).rfind("caught ", 0), 0u);
    EXPECT_NE(Text(Defined(u"r")->Dereference()).find("boom"), std::string::npos);
}

// An error text ends the VM code: the records' references are released,
// each once, whatever the chain looks like; the error becomes the script's.
TEST_F(CompiledCodeTest, ErrorTextsUnwindTheRecords) {
    const struct {
        const char16_t* pwszFunction;
        int32_t nHeld;  // counts the VM code takes and the walk gives back
    } cases[] = {
        {u"UnwindIntact", 2},  {u"UnwindCyclic", 1}, {u"UnwindDescending", 1},
        {u"UnwindOutside", 1}, {u"UnwindForged", 2},
    };
    ASSERT_EQ(Run(u"var x = 12345;"), "");
    ODObject* pX = Defined(u"x")->Dereference();
    const int64_t nMappers = ODPointerMapper::GetLiveCount();
    for (const auto& c : cases) {
        std::u16string name = u"f";
        name += c.pwszFunction;
        DefineCompiled(name.c_str(), u"o", c.pwszFunction);
        const int32_t nBefore = pX->GetRefCount();
        std::u16string text = u"var r = " + name + u"(x);";
        EXPECT_NE(Run(text.c_str()), "") << ScriptTest::Utf8(c.pwszFunction);
        m_pContext->ClearException();
        EXPECT_EQ(pX->GetRefCount(), nBefore) << ScriptTest::Utf8(c.pwszFunction);
        EXPECT_EQ(ODPointerMapper::GetLiveCount(), nMappers);
    }
    EXPECT_EQ(m_forged[0] | m_forged[1] | m_forged[2] | m_forged[3], 0u);
    // The thread runs again afterwards.
    DefineCompiled(u"add", u"a, b", u"Add");
    ASSERT_EQ(Run(u"r = add(1, 2);"), "");
    EXPECT_EQ(Text(Defined(u"r")->Dereference()), "3");
}

// The walk itself, over records the test writes into the thread's stack.
TEST_F(CompiledCodeTest, UnwindWalkIsBoundedByTheStack) {
    DefineCompiled(u"add", u"a, b", u"Add");
    ASSERT_EQ(Run(u"var r = add(1, 2);"), "");
    VCSMirel2::ThreadObject* pThread = m_pContext->m_vmThread;
    ASSERT_NE(pThread, nullptr);
    VCSMirel2::BUFFER_INFO info{};
    const uint64_t sp = pThread->regs[REG_SP];
    ASSERT_NE(m_pEnvironment->MapSegment(info, sp), 0);
    ASSERT_GE(info.m_nSize, 256u);
    auto* pHost = static_cast<uint8_t*>(info.m_pHost);
    const uint64_t nBase = VCSMirel2::vcsMakePointer(VCSMirel2::vcsPointerHandle(sp), info.m_nBase);
    ODObject* p = m_pContext->NewInteger(99999, 7);
    auto write = [&](uint32_t nAt, uint64_t nNext, uint64_t nKind, uint64_t nObject) {
        const uint64_t words[3] = {nNext, nKind, nObject};
        std::memcpy(pHost + nAt, words, sizeof(words));
    };
    // Three records of one count each, strictly rising: all released.
    for (int i = 0; i < 3; ++i) {
        ODObject::AddRef(p);
    }
    write(0, nBase + 32, 1, Slot(p));
    write(32, nBase + 64, 1, Slot(p));
    write(64, 0, 1, Slot(p));
    const int32_t nCount = p->GetRefCount();
    EXPECT_EQ(odUnwindVMRecords(m_pContext, m_pEnvironment, pThread, nBase), 3u);
    EXPECT_EQ(p->GetRefCount(), nCount - 3);
    // A two-record cycle: each released once at most.
    ODObject::AddRef(p);
    write(0, nBase + 32, 1, Slot(p));
    write(32, nBase, 1, 0);
    EXPECT_EQ(odUnwindVMRecords(m_pContext, m_pEnvironment, pThread, nBase), 1u);
    // A record that reaches past the segment's end.
    write(0, nBase + info.m_nSize - 8, 1, 0);
    EXPECT_EQ(odUnwindVMRecords(m_pContext, m_pEnvironment, pThread, nBase), 0u);
    EXPECT_EQ(odUnwindVMRecords(m_pContext, m_pEnvironment, pThread, nBase + info.m_nSize), 0u);
    EXPECT_EQ(p->GetRefCount(), nCount - 3);
    m_pContext->ReleaseObject(p);
}

// The member natives remember a member's place by the layout of the
// instance's table: the places must follow every change. Instances of
// classes with the member at other places take turns at one name (more
// layouts than the places keep), members are added to and removed from one
// instance, a value is replaced, and a class is defined again; each answer
// is what the search by name gives, and the member's Integer is written in
// place.
TEST_F(RuntimeSupportTest, MemberNativesFollowTheTablesTheyRemember) {
    ASSERT_TRUE(odRegisterRuntimeSupportNatives());
    ASSERT_EQ(Run(u"class P { long x = 1; long y = 2; }"
                  u"class D extends P { long a = 3; long b = 4; }"
                  u"class E extends P { long c = 5; long d = 6; long e = 7; }"
                  u"class F { byte x = 9; }"
                  u"var p = new P(); var q = new P(); var d = new D(); var e = new E();"
                  u"var f = new F(); var t = null;"),
              "");
    auto object = [&](const char16_t* pwszName) { return Defined(pwszName)->Dereference(); };
    auto members = [&](const char16_t* pwszName) -> ODMemberArray& {
        return static_cast<ODGenericObject*>(object(pwszName))->m_members;
    };
    // The inline variant, and the native where it declines (as compiled
    // code calls them): the result, or the error raised.
    auto call = [&](NativeFunction pfnNative, std::vector<uint64_t> args) {
        const NativeFunction pfnInline = VCSMirel2::NativeBinding::FindInlineNative(pfnNative);
        args.resize(args.size() + 4, 0);
        m_pThread->regs[REG_ACC] = 0;
        const char16_t* m = pfnInline(m_pThread, args.data());
        if (m == VCSMirel2::NativeBinding::INLINE_DECLINED) {
            m = pfnNative(m_pThread, args.data());
        }
        EXPECT_EQ(m, nullptr);
        const std::string strError = Error();
        return strError.empty() ? std::to_string(int64_t(m_pThread->regs[REG_ACC]))
                                : "error: " + strError;
    };
    auto get = [&](const char16_t* pwszObject, const char16_t* pwszMember) {
        return call(&vcs_nakedcall___nod_get_member_integer,
                    {Slot(object(pwszObject)), Slot(pwszMember)});
    };
    auto set = [&](const char16_t* pwszObject, const char16_t* pwszMember, int64_t n) {
        return call(&vcs_nakedcall___nod_set_member_integer,
                    {Slot(object(pwszObject)), Slot(pwszMember), uint64_t(n)});
    };
    auto script = [&](const char16_t* pwszExpression) {
        EXPECT_EQ(Run((std::u16string(u"t = ") + pwszExpression + u";").c_str()), "");
        return Text(Defined(u"t"));
    };
    const char16_t* const kX = u"x";
    const char16_t* const kY = u"y";

    // Instances of one class share a layout; four layouts take turns at x.
    EXPECT_EQ(members(u"p").GetLayout(), members(u"q").GetLayout());
    EXPECT_NE(members(u"p").GetLayout(), members(u"d").GetLayout());
    ODObject* pX = members(u"p").Find(kX);
    for (int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set(u"p", kX, 100 + i), std::to_string(100 + i));
        EXPECT_EQ(set(u"d", kX, 200 + i), std::to_string(200 + i));
        EXPECT_EQ(set(u"e", kX, 300 + i), std::to_string(300 + i));
        EXPECT_EQ(set(u"f", kX, 400 + i), std::to_string(int8_t(400 + i)));
        EXPECT_EQ(get(u"q", kX), "1");
        EXPECT_EQ(get(u"p", kX), std::to_string(100 + i));
        EXPECT_EQ(get(u"d", kX), std::to_string(200 + i));
        EXPECT_EQ(get(u"e", kX), std::to_string(300 + i));
        EXPECT_EQ(get(u"f", kX), std::to_string(int8_t(400 + i)));
        EXPECT_EQ(get(u"d", kY), "2");
    }
    EXPECT_EQ(script(u"p.x + \",\" + d.x + \",\" + e.x + \",\" + f.x + \",\" + q.x"),
              "103,203,303,-109,1");
    // The member's Integer is changed in place, never replaced.
    EXPECT_EQ(members(u"p").Find(kX), pX);
    m_pContext->ReleaseObject(pX);
    m_pContext->ReleaseObject(pX);

    // A member added before x moves it in q alone.
    EXPECT_EQ(get(u"q", kX), "1");
    ODObject* pAdded = members(u"q").Define(m_pContext, u"a", m_pContext->NewInteger(77, 7));
    m_pContext->ReleaseObject(pAdded);
    EXPECT_NE(members(u"p").GetLayout(), members(u"q").GetLayout());
    EXPECT_EQ(get(u"q", kX), "1");
    EXPECT_EQ(set(u"q", kX, 55), "55");
    EXPECT_EQ(get(u"p", kX), "103");
    EXPECT_EQ(get(u"q", u"a"), "77");
    EXPECT_EQ(script(u"q.x + \",\" + p.x"), "55,103");
    // x taken out of q: the natives' error, not a neighbour's value.
    ODMemberArray& q = members(u"q");
    const int32_t nX = q.FindIndex(kX);
    ASSERT_GE(nX, 0);
    ODObject* pRemoved = q.GetAt(uint32_t(nX))->m_pValue;
    q.RemoveAt(uint32_t(nX));
    m_pContext->ReleaseObject(pRemoved);
    EXPECT_EQ(get(u"q", kX), "error: x メンバが見つかりません");
    EXPECT_EQ(set(u"q", kX, 5), "error: x メンバが見つかりません");
    EXPECT_EQ(get(u"q", kY), "2");
    EXPECT_EQ(get(u"p", kX), "103");
    // A value replaced: the new Integer is read and written.
    EXPECT_EQ(get(u"p", kY), "2");
    ODObject* pY = members(u"p").Define(m_pContext, kY, m_pContext->NewInteger(42, 7));
    m_pContext->ReleaseObject(pY);
    EXPECT_EQ(get(u"p", kY), "42");
    EXPECT_EQ(set(u"p", kY, 43), "43");
    EXPECT_EQ(script(u"p.y"), "43");

    // A member added to the class (its prototype) before x: new instances
    // have the new layout, the old ones keep theirs.
    auto* pClass = vslDynamicCast<ODClass>(Defined(u"P"));
    ASSERT_NE(pClass, nullptr);
    auto* pPrototype = vslDynamicCast<ODGenericObject>(pClass->m_pPrototype);
    ASSERT_NE(pPrototype, nullptr);
    m_pContext->ReleaseObject(
        pPrototype->DefineMember(m_pContext, u"a", m_pContext->NewInteger(8, 7)));
    ASSERT_EQ(Run(u"var r = new P();"), "");
    EXPECT_EQ(get(u"r", kX), "1");
    EXPECT_EQ(get(u"p", kX), "103");
    EXPECT_EQ(set(u"r", kX, 12), "12");
    EXPECT_EQ(get(u"r", u"a"), "8");
    EXPECT_EQ(script(u"r.x + \",\" + r.a + \",\" + p.x"), "12,8,103");
    // The fixture's scope outlives the classes: the instances go first.
    EXPECT_EQ(Run(u"p = null; q = null; d = null; e = null; f = null; r = null;"), "");
}

}  // namespace
