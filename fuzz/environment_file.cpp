// Reads arbitrary bytes as an application's environment file and applies
// them, then asks for its strings and texts. Nothing touches the file
// system: directory and archive mounts, the save directory and every open
// (the dynamic environment's too) are refused by the environment under test.
#include <cstddef>
#include <cstdint>

#include "common/environment/s_environment.h"

namespace {

class SandboxEnvironment : public SSystem::SEnvironment {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override { return nullptr; }
    SSystem::SFileOpener* CreateDirectoryOpener(const char16_t*, bool, int32_t) override {
        return nullptr;
    }
    Orvix::MGLArchiveFile* OpenArchive(const char16_t*, const char16_t*, bool, int32_t) override {
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    static SandboxEnvironment* s_pEnv = new SandboxEnvironment;
    SandboxEnvironment& env = *s_pEnv;
    env.Reset();
    env.SetMacro(u"CURRENT", u"/nonexistent/current");
    env.SetMacro(u"APPDATA", u"$(CURRENT)/data");
    SSystem::SEnvironmentInterface::m_pDefault = &env;
    SSystem::SMemoryReferenceFile file(const_cast<uint8_t*>(pData), uint32_t(nSize));
    env.LoadEnvironment(&file, nullptr);
    SSystem::SString value;
    for (const char16_t* pPath : {u"script\\src", u"nivolen\\src", u"script\\online\\no_confirm",
                                  u"nivolen\\update\\serv_cmd_line", u"script\\text\\ID_X"}) {
        env.GetEnvironmentString(value, pPath);
    }
    env.LoadText(value, u"ID_CONFIRM_DOWNLOAD", u"1", u"2");
    env.LoadText(value, u"ID_CONFIRM_REQ_MEMORY", u"3");
    SSystem::SString url = env.GetVersionsURL();
    env.ExpandMacros(url);
    env.RequestArchive(u"x");
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    return 0;
}
