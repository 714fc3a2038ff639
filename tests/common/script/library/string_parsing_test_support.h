// A machine with the string-parsing group (flag 0x02) made by the group
// function the test gives, with its parser access installed; out is the
// String the statements append to. Run executes statements as a block and
// gives out's text and the error left pending.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_script.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/script/script_test_support.h"

namespace ScriptTest {

class StringParsingMachineTest : public ::testing::Test {
protected:
    StringParsingMachineTest(Ondrel::ODVirtualMachine::PFN_OD_CLASS_GROUP pfnGroup,
                             Ondrel::PFN_OD_STRING_PARSER_ACCESS pfnAccess)
        : m_pfnOld(Ondrel::ODVirtualMachine::RegisterClassGroup(
              Ondrel::ODVirtualMachine::groupStringParsing, pfnGroup)),
          m_pfnOldAccess(Ondrel::odSetStringParserAccess(pfnAccess)) {
        m_machine.Initialize(0x02);
        m_pContext = m_machine.GetMainContext();
        m_pContext->PushScope(nullptr, m_pContext->NewLocalScope(), 0, 1, nullptr);
        m_pContext->DefineVariable(u"out", m_pContext->NewString(SSystem::SString(u"")));
    }
    ~StringParsingMachineTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
        Ondrel::ODVirtualMachine::RegisterClassGroup(Ondrel::ODVirtualMachine::groupStringParsing,
                                                     m_pfnOld);
        Ondrel::odSetStringParserAccess(m_pfnOldAccess);
    }

    Ondrel::ODScript* Parse(const char16_t* pwszText) {
        auto* pScript = new Ondrel::ODScript;
        SSystem::SParserErrorInterface sink;
        pScript->ParseText(m_machine.GetParseContext(), pwszText, &sink);
        m_scripts.emplace_back(pScript);
        return pScript;
    }

    // Runs the statements as a block and gives out's text, then "|error: "
    // and the pending message (cleared).
    std::string Run(const char16_t* pwszText) {
        Ondrel::ODCodeStream reset(Parse(u"out = \"\";"));
        m_pContext->ExecuteStatements(reset, nullptr);
        std::u16string block = u"if (1) { ";
        block += pwszText;
        block += u" }";
        Ondrel::ODCodeStream stream(Parse(block.c_str()));
        m_pContext->ExecuteStatements(stream, nullptr);
        Held out(*m_pContext, m_pContext->LookupName(u"out"));
        std::string result = Text(out.Get());
        if (m_pContext->GetException() != nullptr) {
            result += "|error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
        }
        m_pContext->m_control = Ondrel::ODContext::controlNone;
        return result;
    }

    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(Run(c.pwszText), c.pszExpected) << Utf8(c.pwszText);
        }
    }

    Ondrel::ODVirtualMachine::PFN_OD_CLASS_GROUP m_pfnOld;
    Ondrel::PFN_OD_STRING_PARSER_ACCESS m_pfnOldAccess;
    Ondrel::ODVirtualMachine m_machine;
    Ondrel::ODContext* m_pContext = nullptr;
    std::vector<std::unique_ptr<Ondrel::ODScript>> m_scripts;
};

}  // namespace ScriptTest
