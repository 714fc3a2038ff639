// The library classes of the script machine's system group: "System"
// (constants, time, debug trace, evaluation of text, the shell and object
// serialisation) with its nested "ShellResult", "Console" (the machine's
// text console) and "Math" (constants and double-precision functions).
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODVirtualMachine;

// "System": static functions on the class object.
class QGX_EXPORT ODSystemClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSystemClass)
public:
    // "ShellResult": instances are copies of a prototype with the members
    // "nFlags" and "nExitCode" (both 0).
    class QGX_EXPORT ShellResultClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ShellResultClass)
    public:
        ShellResultClass(ODClass* pClassOfClass, const char16_t* pwszName = u"ShellResult");
        ~ShellResultClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    ODSystemClass(ODClass* pClassOfClass, const char16_t* pwszName = u"System");
    ~ODSystemClass() override;
    void DefineMembers(ODContext* pContext) override;
};

// "Console": instance methods over the machine's console streams.
class QGX_EXPORT ODConsoleClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODConsoleClass)
public:
    ODConsoleClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Console");
    ~ODConsoleClass() override;
    void DefineMembers(ODContext* pContext) override;
};

// "Math".
class QGX_EXPORT ODMathClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMathClass)
public:
    ODMathClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Math");
    ~ODMathClass() override;
    void DefineMembers(ODContext* pContext) override;
};

// The system group's procedure: adds "System", "Console" and "Math".
QGX_EXPORT void odAddSystemClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// Installs odAddSystemClasses as the machine's system group (flag 0x01) for
// every machine initialised after; returns the previous procedure.
QGX_EXPORT void (*odRegisterSystemClasses())(ODVirtualMachine*, ODClass*);

}  // namespace Ondrel
