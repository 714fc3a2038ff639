#include "common/vm_bindings/image/vcs_image_bindings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/vm/vcs_native_binding.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"

using namespace VCSMirel2;

// The rows are sorted and bound after set-up, every native declares its
// slots, and the three constructors make their wrappers unregistered.
TEST(VcsImageBindings, RowsAreRegisteredByTheSetUp) {
    ASSERT_TRUE(vcsRegisterImageBindings());
    EXPECT_TRUE(vcsRegisterImageBindings());
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetImageBindingNatives(&nNatives);
    EXPECT_EQ(nNatives, 32u + 22u + 14u + 3u);
    for (uint32_t i = 0; i < nNatives; ++i) {
        if (i > 0) {
            EXPECT_LT(
                NativeBinding::CompareName(pNatives[i - 1].m_pwszName, pNatives[i].m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(pNatives[i].m_pwszName),
                  pNatives[i].m_pfnNative);
        EXPECT_LE(pNatives[i].m_nArguments, 8u);
    }
    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = vcsGetImageBindingConstructors(&nConstructors);
    ASSERT_EQ(nConstructors, 3u);
    const char16_t* names[] = {u"MirelGL::Font", u"MirelGL::Image", u"MirelGL::PaintContext"};
    for (uint32_t i = 0; i < nConstructors; ++i) {
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(pConstructors[i].m_pwszName),
                  pConstructors[i].m_pfnConstructor);
        Object* p = pConstructors[i].m_pfnConstructor(nullptr, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::u16string(p->GetVMClassName()), names[i]);
        EXPECT_EQ(p->GetHandle(), 0u);
        delete p;
    }
    // The system bindings came along.
    EXPECT_NE(NativeBinding::FindBuiltinConstructor(u"SSystem_File"), nullptr);
}
