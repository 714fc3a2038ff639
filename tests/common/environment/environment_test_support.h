// The scripted dialog service for the environment's dialog tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/thread/thread.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"

namespace EnvironmentTestSupport {

class ScriptedService : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        script.Reset();
    }
    void TearDown() override {
        Platform::StopDialogService();
        script.Reset();
    }
    // Waits (at most 10 s) until the transcript holds the text: what the
    // dialog's own thread records after it appeared.
    bool WaitForTranscript(const std::string& text) {
        for (int i = 0; i < 10000; ++i) {
            if (script.Transcript().find(text) != std::string::npos) {
                return true;
            }
            Platform::Sleep(1);
        }
        return false;
    }

    Platform::DialogScript& script = Platform::DialogScript::Get();
};

}  // namespace EnvironmentTestSupport
