// Reads arbitrary bytes as an application's environment file and applies
// them to the application's VM: the elements the VM reads ("module",
// "fonts", "sound", "opengl") besides the environment's own. Nothing leaves
// the process: every open, mount and save directory is refused, a plug-in
// path is only recorded (never loaded), and the sound settings are read
// without opening the sound output.
#include <cstddef>
#include <cstdint>

#include "common/system/s_file_opener.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "platform/core/debug_output.h"

namespace {

class SandboxVM : public VCSMirel2::EnvironmentVM {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override { return nullptr; }
    SSystem::SFileOpener* CreateDirectoryOpener(const char16_t*, bool, int32_t) override {
        return nullptr;
    }
    Orvix::MGLArchiveFile* OpenArchive(const char16_t*, const char16_t*, bool, int32_t) override {
        return nullptr;
    }
    int LoadPlugin(const char* pszPath, const char16_t*) override {
        m_nPlugins += pszPath != nullptr && pszPath[0] != 0 ? 1 : 0;
        return 1;
    }
    // The program cache would fall back to a plain file (and "<stdin>"
    // would wait for input): a path that names nothing instead, so the
    // library is still made and published.
    void ReadOpenGLElement(SSystem::SXMLDocument& element) override {
        const SSystem::SString* pPath = element.FindAttribute(u"program_cache");
        if (pPath != nullptr && !pPath->IsEmpty()) {
            element.SetAttribute(u"program_cache", u"/nonexistent/qgx-fuzz/programs.bin");
        }
        EnvironmentVM::ReadOpenGLElement(element);
    }
    intptr_t ReadSoundElement(SSystem::SXMLDocument& element) override {
        m_nSound += ReadDecimalAttribute(element, u"frequency", 44100, 0xFFFFFFFFu);
        m_nSound += ReadDecimalAttribute(element, u"channels", 2, 0xFFFF);
        m_nSound += ReadDecimalAttribute(element, u"bits_per_sample", 16, 0xFFFF);
        return 0;
    }

    uint32_t m_nPlugins = 0;
    uint64_t m_nSound = 0;
};

void Silent(void*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::SetDebugOutputSink(&Silent, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    SandboxVM vm;
    vm.SetMacro(u"CURRENT", u"/nonexistent/current");
    SSystem::SEnvironmentInterface::m_pDefault = static_cast<SSystem::SEnvironment*>(&vm);
    SSystem::SMemoryReferenceFile file(const_cast<uint8_t*>(pData), uint32_t(nSize));
    vm.LoadEnvironment(&file, &vm);
    // The main module's path as LoadMainModule looks it up.
    SSystem::SString value;
    vm.GetEnvironmentString(value, u"script\\src");
    vm.GetEnvironmentString(value, u"nivolen\\src");
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    return 0;
}
