// Reads arbitrary bytes as a versions list, selects the packages for a
// version and reads every package's summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/environment/mgl_version_downloader.h"
#include "platform/core/debug_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    // The static initializer runs once per process, so the sink is silenced on the first accepted
    // input and stays so for later ones.
    static bool s_bQuiet = [] {
        Platform::SetDebugOutputSink(Platform::DebugOutputSilent, nullptr);
        return true;
    }();
    (void)s_bQuiet;
    MirelGL::MGLVersionDownloader downloader;
    // The result is not looked at: selection must cope with whatever tree a malformed list leaves.
    downloader.GetDocument().ReadBytes(pData, static_cast<uint32_t>(nSize));
    MirelGL::MGLVersionDownloader::PackageList packages;
    uint32_t n = downloader.SelectPackages(packages, 102);
    // The returned count bounds the GetAt loop below, so it must match the list's length.
    if (n != packages.GetLength()) {
        std::abort();
    }
    for (uint32_t i = 0; i < n; ++i) {
        MirelGL::MGLVersionDownloader::PACKAGE_INFO info;
        downloader.ReadPackage(info, packages.GetAt(i));
    }
    return 0;
}
