// Parses and runs arbitrary text as a whole script in a fresh machine. The
// first byte picks the encoding of the text. Another thread requests an
// abort after a short budget, so endless loops and waits end too. Imports
// reach only "lib.od" (a small fixed script) through the default
// environment, never the disk. Every run must end with the machine torn
// down cleanly.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"
#include "platform/core/debug_output.h"

namespace {

constexpr auto kBudget = std::chrono::milliseconds(50);

// Serves "lib.od" and nothing else.
class LibraryEnvironment : public SSystem::SEnvironmentInterface {
public:
    SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t) override {
        if (std::u16string(pwszPath) != u"lib.od") {
            return nullptr;
        }
        // Script files are only read.
        return new SSystem::SMemoryReferenceFile(const_cast<char*>(kText), sizeof(kText) - 1);
    }

private:
    static constexpr char kText[] =
        "class Lib { static int made = 0; int v; Lib(int n) { v = n; Lib.made += 1; } }\n"
        "function libValue(x) { return x * 2; }\n"
        "var libCount = 0;\n";
};

// Requests an abort of the context once the budget has passed, unless the
// run ends first.
class AbortTimer {
public:
    explicit AbortTimer(Ondrel::ODContext* pContext)
        : m_thread([this, pContext] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_condition.wait_for(lock, kBudget, [this] { return m_bDone; })) {
                  pContext->RequestAbort();
              }
          }) {}
    ~AbortTimer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_condition.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_bDone = false;
    std::thread m_thread;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    static LibraryEnvironment s_environment;
    SSystem::SEnvironmentInterface::m_pDefault = &s_environment;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 1 << 13) {
        return 0;
    }
    SSystem::SStringParser decoder;
    decoder.LoadBytes(pData + 1, static_cast<uint32_t>(nSize - 1),
                      static_cast<int>(pData[0] % 6) - 1);
    std::u16string text(decoder.GetTextBuffer(), decoder.GetTextLength());

    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0);
    Ondrel::ODContext* pContext = vm.GetMainContext();
    {
        AbortTimer timer(pContext);
        vm.RunScript(pContext, text.c_str(), u"main.od");
    }
    pContext->ClearException();
    return 0;
}
