/*
 * Exercises what a VM offers its host without running VM code: settings, paths, interrupt
 * requests, files, host pointers and text formatting. Each test builds its own VM. Settings and
 * paths come from an environment, either the VM's m_pEnvironment or, when that is unset, the
 * process-wide m_pDefault, so the test that sets m_pDefault must clear it again. AddObject gives a
 * memory object a 64-bit VM pointer, which GetHostPointer and FormatText turn back into host
 * memory.
 */
#include "common/vm/vcs_virtual_machine.h"

#include <gtest/gtest.h>

#include <string>

#include "common/vm/vcs_context.h"
#include "common/vm/vm_test_support.h"

using namespace VCSMirel2;
using VmTest::TestEnvironment;
using VmTest::TestVM;

TEST(VmVirtualMachine, DefaultsWithoutAndWithEnvironment) {
    TestVM vm;
    EXPECT_EQ(vm.GetInitialStackSize(), 4096u);
    EXPECT_EQ(vm.GetHeapSize(), 61440u);
    EXPECT_EQ(vm.GetMaxHeapBlock(), 1024u);
    EXPECT_FALSE(vm.IsExistingFile(u"exists"));
    SSystem::FILE_STATE state{};
    EXPECT_EQ(vm.QueryFileState(u"x", state), 1);
    SSystem::SString out;
    EXPECT_EQ(vm.ResolvePath(out, u"a/b"), u"a/b");

    TestEnvironment environment;
    // Setting the member must change the answers of a VM that was already asked, so the values
    // from the first half may not be cached.
    vm.m_pEnvironment = &environment;
    EXPECT_EQ(vm.GetInitialStackSize(), 8192u);
    EXPECT_EQ(vm.GetHeapSize(), 61440u);
    EXPECT_EQ(vm.GetMaxHeapBlock(), 8192u);
    EXPECT_TRUE(vm.IsExistingFile(u"exists"));
    EXPECT_FALSE(vm.IsExistingFile(u"missing"));
    EXPECT_EQ(vm.QueryFileState(u"x", state), 0);
    EXPECT_EQ(vm.ResolvePath(out, u"a/b"), u"resolved/a/b");
}

TEST(VmVirtualMachine, TheDefaultEnvironmentServesTheVM) {
    SSystem::SEnvironment environment;
    std::string xml = "<script><vm max_heap_block='2048'/><save_dir path=''/></script>";
    SSystem::SMemoryReferenceFile file(xml.data(), uint32_t(xml.size()));
    ASSERT_EQ(environment.LoadEnvironment(&file, nullptr), 0);
    environment.SetBaseDirectory(u"/games/q");
    // Only EXPECT checks stand between setting and clearing the default, so a wrong value cannot
    // leave it pointing at a dead local.
    ASSERT_EQ(SSystem::SEnvironmentInterface::m_pDefault, nullptr);
    SSystem::SEnvironmentInterface::m_pDefault = &environment;
    TestVM vm;
    EXPECT_EQ(vm.GetEnvironment(), &environment);
    EXPECT_EQ(vm.GetInitialStackSize(), 4096u);
    EXPECT_EQ(vm.GetHeapSize(), 64512u);
    EXPECT_EQ(vm.GetMaxHeapBlock(), 2048u);
    SSystem::SString out;
    EXPECT_EQ(vm.ResolvePath(out, u"a\\b"), u"/games/q\\a\\b");
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    // The VM was made while the default was set; null here shows that the lookup happens at the
    // call.
    EXPECT_EQ(vm.GetEnvironment(), nullptr);
}

// The abstract VM's answer: the bit leaves the flags and the context's flag
// word, the other bits stay.
TEST(VmVirtualMachine, InterruptRequestBitIsCleared) {
    TestVM vm;
    // The qualified name reaches the base version past any override in TestVM.
    EXPECT_EQ(vm.VirtualMachine::OnInterruptRequest(nullptr, 0x40000001u), 1u);
    EXPECT_EQ(vm.VirtualMachine::OnInterruptRequest(nullptr, 0xC0000000u), 0x80000000u);
    VCSMirel2Processor::Context context;
    // The context holds 0x40000002 while the argument is 0x40000001, so the results 2 and 1 show
    // that each word is cleared separately.
    context.RaiseFlags(0x40000002u);
    EXPECT_EQ(vm.VirtualMachine::OnInterruptRequest(&context, 0x40000001u), 1u);
    EXPECT_EQ(context.GetFlags(), 2u);
}

TEST(VmVirtualMachine, OpenFileWithoutEnvironmentOpensAPlainFile) {
    TestVM vm;
    EXPECT_EQ(vm.OpenFile(u"/nonexistent-qgx-dir/file", SSystem::SFILE_OPEN_READ), nullptr);
    SSystem::SFileInterface* pFile = vm.OpenFile(u"/proc/self/cmdline", SSystem::SFILE_OPEN_READ);
    ASSERT_NE(pFile, nullptr);
    uint8_t b;
    EXPECT_EQ(pFile->Read(&b, 1), 1u);
    delete pFile;
}

TEST(VmVirtualMachine, HostPointerChecksTheWholeExtent) {
    TestVM vm;
    auto* pObject = new BufferObject();
    ASSERT_EQ(pObject->Allocate(64, 0x1000), 0);
    uint32_t h = vcsPointerHandle(vm.AddObject(pObject, 0));
    struct Case {
        uint32_t nOffset;
        uint32_t nLength;
        bool bValid;
    };
    // The object covers 0x1000 up to, but not including, 0x1040. An empty range may start at that
    // end, not beyond it. The last case catches 32-bit wraparound: 0x1008 + 0xFFFFFFFC would wrap
    // to 0x1004 and seem to fit.
    for (Case c :
         {Case{0x1000, 64, true}, Case{0x1000 + 63, 1, true}, Case{0x1000 + 63, 2, false},
          Case{0x1000 - 1, 1, false}, Case{0x1000 + 64, 0, true}, Case{0x1000 + 65, 0, false},
          Case{0x1000, 0xFFFFFFFFu, false}, Case{0x1000 + 8, 0xFFFFFFFCu, false}}) {
        void* p = vm.GetHostPointer(c.nOffset, h, c.nLength);
        EXPECT_EQ(p != nullptr, c.bValid) << std::hex << c.nOffset << " " << c.nLength;
        if (p != nullptr) {
            EXPECT_EQ(p, pObject->GetData() + (c.nOffset - 0x1000));
        }
    }
    EXPECT_EQ(vm.GetHostPointer(0x1000, h + 1, 1), nullptr);        // free slot
    EXPECT_EQ(vm.GetHostPointer(0x1000, 0x02000000u, 1), nullptr);  // table without a list
    EXPECT_EQ(vm.GetHostPointer(0x1000, 0x07FFFFFFu, 1), nullptr);  // beyond the list
}

TEST(VmVirtualMachine, FormatTextTakesValuesFromSlots) {
    TestVM vm;
    auto* pText = new BufferObject();
    const char16_t text[] = u"héllo";
    ASSERT_EQ(pText->Allocate(sizeof(text), 0), 0);
    std::memcpy(pText->GetData(), text, sizeof(text));
    uint64_t nText = vm.AddObject(pText, 0);
    // A text without its terminator stops at the end of its memory.
    auto* pCut = new BufferObject();
    ASSERT_EQ(pCut->Allocate(4, 0), 0);
    std::memcpy(pCut->GetData(), u"ab", 4);
    uint64_t nCut = vm.AddObject(pCut, 0);

    double r = 2.5;
    uint64_t nReal;
    // Copying the bits keeps 2.5; a cast to the integer slot would cut it to 2.
    std::memcpy(&nReal, &r, 8);
    // One slot per value: %c uses the low 16 bits of 0x10041, the handle 0x0700FFFF finds no
    // object and prints as (null), and nText + 2 skips one two-byte character.
    uint64_t args[] = {uint64_t(-42),         nReal, 0x10041,  nText,
                       0x0700FFFF00000000ull, nCut,  nText + 2};
    SSystem::SString out;
    vm.FormatText(out, u"%d %.1f %c %s %s %s %s", args);
    EXPECT_TRUE(out == u"-42 2.5 A héllo (null) ab éllo")
        << std::string(out.GetText(), out.GetText() + out.GetLength());

    VirtualMachine::SFormatVarArg supplier(&vm, args);
    EXPECT_EQ(supplier.GetInteger(), -42);
    EXPECT_EQ(supplier.GetNextIndex(), 1u);
}
