// An in-process script machine with the engine classes for the media and ui
// class tests: scripts get engine objects that the test made (players,
// streams and windows that record what they are asked) as globals, and
// emit(values...) lines.
#pragma once

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/script_machine_support.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"

namespace EngineScriptTest {

inline bool RegisterEngineFirst() {
    Ondrel::odRegisterScriptEngineClasses();
    return true;
}

class EngineScriptMachine {
public:
    explicit EngineScriptMachine(uint32_t nFlags = 0x7F)
        : m_bRegistered(RegisterEngineFirst()), m_machine(nFlags) {}

    ScriptMachineTest::ScriptMachine& Machine() { return m_machine; }
    Ondrel::ODContext* Context() { return m_machine.Context(); }
    // A global of the class over the engine object (owned or borrowed).
    void DefineNative(const char16_t* pwszName, const char16_t* pwszClass, VSLObject* pEngine,
                      bool bOwned) {
        m_machine.Define(pwszName,
                         Ondrel::odNewNativeObject(Context(), pwszClass, pEngine, bOwned));
    }
    void Define(const char16_t* pwszName, Ondrel::ODObject* pObject) {
        m_machine.Define(pwszName, pObject);
    }
    std::string Run(const std::string& text) { return m_machine.Run(text); }
    std::vector<std::string> Lines() { return m_machine.Lines(); }
    void ClearLines() { m_machine.ClearLines(); }

private:
    bool m_bRegistered;
    ScriptMachineTest::ScriptMachine m_machine;
};

}  // namespace EngineScriptTest
