/*
 * Supplies the path behaviour of files that do not route paths themselves. Opening goes through
 * one process-wide function pointer, which can be exchanged at run time, while the other path
 * operations report failure or an empty listing without reading their path. A derived file
 * therefore overrides just the operations it can serve.
 */
#include "common/system/s_file_interface.h"

#include <atomic>

#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SInputStream, "SSystem::SInputStream", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SOutputStream, "SSystem::SOutputStream", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFileOpener, "SSystem::SFileOpener", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SFileInterface, "SSystem::SFileInterface", SSystem::SFileOpener,
                      SSystem::SInputStream, SSystem::SOutputStream)

namespace SSystem {

namespace {
std::atomic<PFN_SFILE_DEFAULT_OPEN> g_pfnDefaultOpen{nullptr};
}

PFN_SFILE_DEFAULT_OPEN SetDefaultFileOpen(PFN_SFILE_DEFAULT_OPEN pfnOpen) {
    return g_pfnDefaultOpen.exchange(pfnOpen);
}

PFN_SFILE_DEFAULT_OPEN GetDefaultFileOpen() {
    return g_pfnDefaultOpen.load();
}

SFileInterface* SFileInterface::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    // The pointer is loaded once into a local, so an exchange by another thread cannot put a null
    // between the test and the call. While nothing is installed, vslOpenFile serves the request.
    PFN_SFILE_DEFAULT_OPEN pfn = g_pfnDefaultOpen.load();
    return pfn != nullptr ? pfn(pwszPath, nMode) : vslOpenFile(pwszPath, nMode);
}

bool SFileInterface::IsExistingFile(const char16_t*) {
    return false;
}

int SFileInterface::QueryFileState(const char16_t*, FILE_STATE&) {
    return 1;
}

// The array is emptied although nothing is listed, so names from an earlier listing cannot pass
// for results.
void SFileInterface::ListFiles(SStringArray& names, const char16_t*) {
    names.RemoveAll();
}

void SFileInterface::ListDirectories(SStringArray& names, const char16_t*) {
    names.RemoveAll();
}

int SFileInterface::RemoveFile(const char16_t*) {
    return 1;
}

int SFileInterface::CreateDirectory(const char16_t*, uint32_t) {
    return 1;
}

int SFileInterface::RemoveDirectory(const char16_t*) {
    return 1;
}

int SFileInterface::RenameFile(const char16_t*, const char16_t*) {
    return 1;
}

int SFileInterface::GetFullPath(SString&, const char16_t*) {
    return 1;
}

SFileInterface* SFileInterface::GetFileInterface() {
    return this;
}

}  // namespace SSystem
