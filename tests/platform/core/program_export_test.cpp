#include "platform/core/program_export.h"

#include <gtest/gtest.h>

#include "platform/core/qgx_export.h"

// Exported by this test program (it is linked with its dynamic symbol table
// filled), as a host program exports its hooks.
QGX_EXPORT_C int qgx_program_export_probe;
int qgx_program_export_probe = 42;
QGX_EXPORT_C int qgx_program_export_function(int n) {
    return n + 1;
}

namespace {

// Defined here but not exported.
[[maybe_unused]] int g_nHiddenProbe = 7;

}  // namespace

TEST(ProgramExport, FindsWhatTheProgramExports) {
    void* p = Platform::FindProgramExport("qgx_program_export_probe");
    ASSERT_EQ(p, static_cast<void*>(&qgx_program_export_probe));
    EXPECT_EQ(*static_cast<int*>(p), 42);
    void* f = Platform::FindProgramExport("qgx_program_export_function");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(f)(1), 2);
}

TEST(ProgramExport, IgnoresWhatOnlyALibraryDefinesAndUnknownNames) {
    struct Case {
        const char* pszName;
    };
    const Case cases[] = {
        {"getpid"},  // the C library's, not the program's
        {"qgx_no_such_symbol_anywhere"},
        {"g_nHiddenProbe"},
        {""},
        {nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName != nullptr ? c.pszName : "(null)");
        EXPECT_EQ(Platform::FindProgramExport(c.pszName), nullptr);
    }
}
