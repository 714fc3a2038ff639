// A machine whose main context runs script statements in one function frame
// with a String variable out that the statements append to: the fixture of
// the memory value tests (buffers, numeric references, pointers).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace ScriptTest {

class MemoryScriptTest : public LocalFrameTest {
protected:
    MemoryScriptTest() {
        m_pContext->DefineVariable(u"out", m_pContext->NewString(SSystem::SString(u"")));
    }
    // Runs the statements in a fresh local scope with out = "" and gives
    // out's text, then "|error: " and the pending message (cleared).
    std::string Run(const char16_t* pwszText) {
        Ondrel::ODContext& c = *m_pContext;
        Ondrel::ODCodeStream reset(Parse(u"out = \"\";"));
        c.ExecuteStatements(reset, nullptr);
        c.PushScope(nullptr, c.NewLocalScope(), 0, 0, nullptr);
        Ondrel::ODCodeStream stream(Parse(pwszText));
        c.ExecuteStatements(stream, nullptr);
        c.PopScope();
        std::string result = Variable(u"out");
        if (c.GetException() != nullptr) {
            result += "|error: " + PendingMessage(c);
            c.ClearException();
        }
        c.m_control = Ondrel::ODContext::controlNone;
        return result;
    }
};

}  // namespace ScriptTest
