// A script machine with the engine classes, for the tests that work in the
// test process (engine objects looked at directly, codecs registered for a
// test): texts evaluated in its main context, values and errors as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace EngineClassTest {

inline std::string Narrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

class EngineMachine {
public:
    EngineMachine() {
        Ondrel::odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
    }
    Ondrel::ODContext* Context() { return m_vm.GetMainContext(); }

    // Evaluates the text's expression (`this` is the object given); the
    // value (one count for the caller), or null.
    Ondrel::ODObject* Evaluate(const char16_t* pwszText, Ondrel::ODObject* pThis = nullptr) {
        return Context()->EvaluateText(pwszText, pThis, nullptr);
    }
    // The value's text, or "!" and the pending error's message.
    std::string Run(const char16_t* pwszText, Ondrel::ODObject* pThis = nullptr) {
        Ondrel::ODObject* pValue = Evaluate(pwszText, pThis);
        std::string error = TakeError();
        std::string text;
        if (pValue != nullptr) {
            SSystem::SString str;
            if (pValue->Dereference() != nullptr && pValue->Dereference()->ToString(str)) {
                text = Narrow(str);
            }
            Context()->ReleaseObject(pValue);
        }
        return error.empty() ? text : "!" + error;
    }
    std::string TakeError() {
        Ondrel::ODObject* pError = Context()->GetException();
        if (pError == nullptr) {
            return std::string();
        }
        SSystem::SString strText;
        pError->ToString(strText);
        Context()->ClearException();
        return Narrow(strText);
    }

private:
    Ondrel::ODVirtualMachine m_vm;
};

}  // namespace EngineClassTest
