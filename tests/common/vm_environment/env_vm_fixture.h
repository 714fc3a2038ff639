// The environment VM's test fixture: a temporary folder, the scripted dialog
// service (an unhandled exception's report is recorded, never shown), the
// captured debug output, the plug-ins' call log and the module's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/system/s_file_opener.h"
#include "common/vm_environment/env_vm_test_support.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/captured_debug_output.h"
#include "support/temp_directory.h"

namespace EnvVmTest {

// The plug-ins' calls since the last TakeLog, in order.
std::vector<std::string> TakeLog();
// The counts main reported through EnvTest::Output since the last call.
std::vector<uint64_t> TakeOutput();
// The native EnvTest::Output (registered with a VM by the fixture).
const char16_t* OutputNative(VCSMirel2::Context* pContext, uint64_t* pArgs);

class EnvironmentVMTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
        TakeLog();
        TakeOutput();
    }
    void TearDown() override {
        Platform::StopDialogService();
        Platform::DialogScript::Get().Reset();
        TakeLog();
    }

    // The environment document read from memory.
    static int InitializeFrom(VCSMirel2::EnvironmentVM& vm, const std::string& text) {
        SSystem::SMemoryReferenceFile file(
            reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), uint32_t(text.size()));
        return vm.Initialize(&file, nullptr);
    }
    static void RegisterOutput(VCSMirel2::EnvironmentVM& vm) {
        vm.RegisterExport(u"vcs_nakedcall_EnvTest_Output", reinterpret_cast<void*>(&OutputNative));
    }
    // A module file in the temporary folder; its path.
    std::string WriteModule(const std::string& name, const ModuleShape& shape = {}) {
        const std::string path = temp / name;
        WriteFile(path, BuildModule(shape));
        return path;
    }
    static uint64_t MainResult(VCSMirel2::EnvironmentVM& vm) {
        return vm.GetMainThread()->GetThreadContext()->regs[VCSMirel2Processor::REG_ACC];
    }
    static size_t MessageBoxCount() {
        size_t n = 0;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            n += r.kind == Platform::ScriptedRecord::Kind::MessageBox ? 1 : 0;
        }
        return n;
    }

    qgx_test::TempDirectory temp;
    QgxTest::CapturedDebugOutput debug;
};

}  // namespace EnvVmTest
