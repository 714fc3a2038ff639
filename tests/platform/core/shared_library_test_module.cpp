// A small shared library for the loading tests: an export, and data the
// loader relocates (a table of addresses), so that loading touches the
// library's data pages.
#include "platform/core/qgx_export.h"

namespace {

const char* const kModuleWords[] = {"one", "two", "three", "four", "five"};
int g_nModuleCalls = 0;

}  // namespace

// The lengths of the table's words, summed, plus the calls so far.
QGX_EXPORT_C int qgx_test_module_answer() {
    int n = 0;
    for (const char* pszWord : kModuleWords) {
        while (*pszWord++ != 0) {
            ++n;
        }
    }
    return n + g_nModuleCalls++;
}
