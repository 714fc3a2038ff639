#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "common/graphics/window/mgl_generic_window.h"
#include "common/vm/vcs_system_call.h"
#include "graphics_bindings_test_support.h"

VSL_IMPLEMENT_DYNAMIC(GraphicsBindingsTest::TestImageObject,
                      "GraphicsBindingsTest::TestImageObject", VCSMirel2::Object, MirelGL::MGLImage)

namespace {

using namespace VCSMirel2;

std::string Narrow(const char16_t* p) {
    std::string s;
    for (; *p != 0; ++p) {
        s.push_back(char(*p));
    }
    return s;
}

// After set-up every row of the library is bound by name, sorted and
// declares its slots; the natives without a row are not in the tables but
// are found through the program's export table.
TEST(VmGraphicsBindings, RowsAreRegisteredAndExportOnlyNativesAreExported) {
    ASSERT_TRUE(vcsRegisterGraphicsBindings());
    EXPECT_TRUE(vcsRegisterGraphicsBindings());
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetGraphicsBindingNatives(&nNatives);
    for (uint32_t i = 0; i < nNatives; ++i) {
        if (i > 0) {
            EXPECT_LT(
                NativeBinding::CompareName(pNatives[i - 1].m_pwszName, pNatives[i].m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(pNatives[i].m_pwszName), pNatives[i].m_pfnNative)
            << Narrow(pNatives[i].m_pwszName);
        EXPECT_NE(pNatives[i].m_nArguments, NATIVE_ARGUMENTS_UNDECLARED);
        const std::string strExport = "vcs_nakedcall_" + Narrow(pNatives[i].m_pwszName);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, strExport.c_str()),
                  reinterpret_cast<void*>(pNatives[i].m_pfnNative))
            << strExport;
    }
    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = vcsGetGraphicsBindingConstructors(&nConstructors);
    EXPECT_EQ(nConstructors, 6u);  // the window menu's among them
    for (uint32_t i = 0; i < nConstructors; ++i) {
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(pConstructors[i].m_pwszName),
                  pConstructors[i].m_pfnConstructor);
    }
    const char* exportOnly[] = {
        "RenderContext_AddIndexedPrimitiveList",
        "RenderContext_EnablePerspectiveMatrix",
        "RenderContext_SetPerspectiveMatrix",
        "VertexBuffer_AddIndexedPrimitiveList",
        "VertexBuffer_SetMorphingTargetWeight",
        "VertexBuffer_UpdateIndexedPrimitiveList",
        "Window_GetCooperationLevel",
    };
    for (const char* pszName : exportOnly) {
        const std::string strName = std::string("MirelGL_") + pszName;
        const std::u16string wstrName(strName.begin(), strName.end());
        EXPECT_EQ(NativeBinding::FindBuiltinNative(wstrName.c_str()), nullptr) << strName;
        EXPECT_NE(dlsym(RTLD_DEFAULT, ("vcs_nakedcall_" + strName).c_str()), nullptr) << strName;
    }
    // The window natives: 46 rows and the export-only GetCooperationLevel.
    uint32_t nWindow = 0;
    for (uint32_t i = 0; i < nNatives; ++i) {
        nWindow += std::u16string_view(pNatives[i].m_pwszName).starts_with(u"MirelGL_Window_");
    }
    EXPECT_EQ(nWindow + 1, 47u);
    // The window-menu natives: 7 rows.
    uint32_t nMenu = 0;
    for (uint32_t i = 0; i < nNatives; ++i) {
        nMenu += std::u16string_view(pNatives[i].m_pwszName).starts_with(u"MirelGL_WindowMenu_");
    }
    EXPECT_EQ(nMenu, 7u);
}

// The set-up gives the VM's message box its window resolver: a window
// object answers as itself, any other object as none.
TEST(VmGraphicsBindings, InstallsTheMessageBoxWindowResolver) {
    ASSERT_TRUE(vcsRegisterGraphicsBindings());
    auto pfn = VCSMirel2Processor::SetMessageBoxWindowResolver(nullptr);
    EXPECT_EQ(pfn, &MirelGL::mglWindowOfObject);
    VCSMirel2Processor::SetMessageBoxWindowResolver(pfn);
    GraphicsBindingsTest::TestImageObject image;
    EXPECT_EQ(pfn(static_cast<VCSMirel2::Object*>(&image)), nullptr);
}

}  // namespace
