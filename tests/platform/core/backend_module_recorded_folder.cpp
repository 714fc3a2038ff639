// The record an installation compiles into the programs built against it
// (cmake/QgxInstallModuleFolder.cmake.in), for the probe built as such a
// program: the folder is the one QGX_TEST_RECORDED_MODULE_DIR names, so that
// the tests can place it.
#include <cstdlib>

extern "C" const char* qgxInstalledBackendModuleFolder() {
    const char* folder = std::getenv("QGX_TEST_RECORDED_MODULE_DIR");
    return folder != nullptr ? folder : "";
}
