// The media binding library's set-up: its rows are sorted, declare their
// slots, are in the VM's tables after vcsRegisterMediaBindings() and are
// exported under their native names.
#include "common/vm_bindings/media/vcs_media_bindings.h"

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace VCSMirel2;

// Keeps only the low byte of each UTF-16 unit, so the result matches the name only while the name
// is plain ASCII; p must be non-null and zero-terminated.
std::string MediaNarrow(const char16_t* p) {
    std::string s;
    for (; *p != 0; ++p) {
        s.push_back(char(*p));
    }
    return s;
}

TEST(VmMediaBindings, RowsAreRegisteredAndExported) {
    ASSERT_TRUE(vcsRegisterMediaBindings());
    // A second registration must also succeed, so callers may repeat it.
    EXPECT_TRUE(vcsRegisterMediaBindings());
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetMediaBindingNatives(&nNatives);
    // 56 rows in all; adding or removing a native means changing this sum.
    EXPECT_EQ(nNatives, 16u + 10u + 17u + 9u + 4u);
    for (uint32_t i = 0; i < nNatives; ++i) {
        if (i > 0) {
            // Strictly less, so a duplicate name fails as well as a misplaced one.
            EXPECT_LT(
                NativeBinding::CompareName(pNatives[i - 1].m_pwszName, pNatives[i].m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(pNatives[i].m_pwszName), pNatives[i].m_pfnNative)
            << MediaNarrow(pNatives[i].m_pwszName);
        EXPECT_NE(pNatives[i].m_nArguments, NATIVE_ARGUMENTS_UNDECLARED);
        const std::string strExport = "vcs_nakedcall_" + MediaNarrow(pNatives[i].m_pwszName);
        // The symbol looked up is the prefix plus the full name, colons included, and must resolve
        // to the very function in the row.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, strExport.c_str()),
                  reinterpret_cast<void*>(pNatives[i].m_pfnNative))
            << strExport;
    }
    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = vcsGetMediaBindingConstructors(&nConstructors);
    ASSERT_EQ(nConstructors, 5u);
    for (uint32_t i = 0; i < nConstructors; ++i) {
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(pConstructors[i].m_pwszName),
                  pConstructors[i].m_pfnConstructor);
        const std::string strExport = "vcs_new_object_" + MediaNarrow(pConstructors[i].m_pwszName);
        // Only presence is checked here; unlike the natives, the address is not compared with the
        // row's constructor.
        EXPECT_NE(dlsym(RTLD_DEFAULT, strExport.c_str()), nullptr) << strExport;
    }
}

}  // namespace
