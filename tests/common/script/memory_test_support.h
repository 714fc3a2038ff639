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
#include "script_test_support.h"

namespace ScriptTest {

class MemoryScriptTest : public ::testing::Test {
protected:
    MemoryScriptTest() {
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        m_pContext->PushScope(nullptr, m_pContext->NewLocalScope(), 0, 1, nullptr);
        m_pContext->DefineVariable(u"out", m_pContext->NewString(SSystem::SString(u"")));
    }
    ~MemoryScriptTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
    }

    Ondrel::ODScript* Parse(const char16_t* pwszText) {
        auto* pScript = new Ondrel::ODScript;
        SSystem::SParserErrorInterface sink;
        pScript->ParseText(m_machine.GetParseContext(), pwszText, &sink);
        m_scripts.emplace_back(pScript);
        return pScript;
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

    std::string Variable(const char16_t* pwszName) {
        Held value(*m_pContext, m_pContext->LookupName(pwszName));
        return Text(value.Get());
    }

    Ondrel::ODVirtualMachine m_machine;
    Ondrel::ODContext* m_pContext = nullptr;
    std::vector<std::unique_ptr<Ondrel::ODScript>> m_scripts;
};

}  // namespace ScriptTest
