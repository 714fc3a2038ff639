// A machine with the built-in classes whose main context runs script texts
// in one held local scope of a function frame: the fixture of the tests
// that declare classes, functions and structures and then inspect the
// scope. Values kept through Keep are released at teardown, and the cycles
// that classes and functions form with their defining scope are cut.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_test_support.h"

namespace ScriptTest {

class ScopedMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pVM = new Ondrel::ODVirtualMachine;
        m_pVM->Initialize(0);
        m_pContext = m_pVM->GetMainContext();
        m_pScope = m_pContext->NewLocalScope();
        Ondrel::ODObject::AddRef(m_pScope);
        m_pContext->PushScope(nullptr, m_pScope, 2, 1, nullptr);
    }
    void TearDown() override {
        Ondrel::ODContext& c = *m_pContext;
        c.ClearException();
        // The owner of the last member read may be an instance of a class
        // of the test's scope, which goes below.
        Ondrel::ODObject* pOwner = c.m_memberOwner;
        c.m_memberOwner = nullptr;
        c.ReleaseObject(pOwner);
        for (Ondrel::ODObject* p : m_held) {
            c.ReleaseObject(p);
        }
        m_held.clear();
        // Values other than classes and functions go first: an instance's
        // finalizer looks up its class's methods, which the cycle breaking
        // below lets go.
        for (uint32_t i = m_pScope->m_members.GetCount(); i-- > 0;) {
            Ondrel::ODObject* pValue = m_pScope->m_members.GetAt(i)->m_pValue;
            if (pValue != nullptr && (pValue->m_idType == Ondrel::ODObject::typeClass ||
                                      pValue->m_idType == Ondrel::ODObject::typeFunction)) {
                continue;
            }
            m_pScope->m_members.RemoveAt(i);
            c.ReleaseObject(pValue);
        }
        // Classes and functions hold their defining scope: cut the cycles.
        BreakCycles(m_pScope);
        c.PopScope();
        c.ReleaseObject(m_pScope);
        delete m_pVM;
        m_pVM = nullptr;
        m_scripts.clear();
    }
    // A fresh machine and scope for the next case of a table.
    void Restart() {
        TearDown();
        SetUp();
    }

    static void BreakCycles(Ondrel::ODGenericObject* pObject) {
        for (uint32_t i = 0; i < pObject->m_members.GetCount(); ++i) {
            Ondrel::ODObject* pValue = pObject->m_members.GetAt(i)->m_pValue;
            if (pValue == nullptr) {
                continue;
            }
            if (pValue->m_idType == Ondrel::ODObject::typeClass) {
                auto* pClass = static_cast<Ondrel::ODClass*>(pValue);
                BreakCycles(pClass);
                pClass->BreakReferences();
            } else if (pValue->m_idType == Ondrel::ODObject::typeFunction) {
                static_cast<Ondrel::ODFunctionObject*>(pValue)->ReleasePrototypeScopes();
            }
        }
    }

    // The text parsed by the machine's parse context (errors unreported),
    // kept for the test's length.
    Ondrel::ODScript* Parse(const char16_t* pwszText) {
        auto* pScript = new Ondrel::ODScript;
        pScript->ParseText(m_pVM->GetParseContext(), pwszText, nullptr);
        m_scripts.emplace_back(pScript);
        return pScript;
    }
    // Runs the statements of the text in the test's scope; the message of
    // the exception left pending ("" for none).
    std::string Run(const char16_t* pwszText) {
        Ondrel::ODCodeStream stream(Parse(pwszText));
        m_pContext->ExecuteStatements(stream, nullptr);
        return PendingMessage(*m_pContext);
    }
    // The value defined in the test's scope (borrowed), or null.
    Ondrel::ODObject* Defined(const char16_t* pwszName) {
        Ondrel::ODObject* pValue = m_pScope->m_members.Find(pwszName);
        if (pValue != nullptr) {
            Ondrel::ODObject::Release(pValue);  // the scope keeps it
        }
        return pValue;
    }
    // Keeps a counted value until the end of the test.
    template <class T>
    T* Keep(T* p) {
        m_held.push_back(p);
        return p;
    }

    Ondrel::ODVirtualMachine* m_pVM = nullptr;
    Ondrel::ODContext* m_pContext = nullptr;
    Ondrel::ODNamespace* m_pScope = nullptr;
    std::vector<Ondrel::ODObject*> m_held;
    std::vector<std::unique_ptr<Ondrel::ODScript>> m_scripts;
};

// A machine with the built-in classes whose main context has one function
// frame of local variables for the test to define; the texts are parsed as
// the machine's scripts are and kept for the test's length.
class LocalFrameTest : public ::testing::Test {
protected:
    LocalFrameTest() {
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        m_pContext->PushScope(nullptr, m_pContext->NewLocalScope(), 0, 1, nullptr);
    }
    ~LocalFrameTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
    }

    // Parses the text as the machine's scripts are parsed.
    Ondrel::ODScript* Parse(const char16_t* pwszText, bool bMarkers = false) {
        auto* pScript = new Ondrel::ODScript;
        pScript->m_flagMarkStatements = bMarkers ? 1 : 0;
        SSystem::SParserErrorInterface sink;
        pScript->ParseText(m_machine.GetParseContext(), pwszText, &sink);
        m_scripts.emplace_back(pScript);
        return pScript;
    }
    // The text of a variable's value.
    std::string Variable(const char16_t* pwszName) {
        Held value(*m_pContext, m_pContext->LookupName(pwszName));
        return Text(value.Get());
    }

    Ondrel::ODVirtualMachine m_machine;
    Ondrel::ODContext* m_pContext = nullptr;
    std::vector<std::unique_ptr<Ondrel::ODScript>> m_scripts;
};

}  // namespace ScriptTest
