// The machine's parameterised classes that type expressions name: the
// hash-map class of one value class and the function-type class of one
// signature. Each is made on first use, entered in the class table under its
// name and found there by that name afterwards.

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_synchronism.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// The full name of a class, or the fallback text without one.
void AppendClassName(SString& strName, ODClass* pClass, const char16_t* pwszNone) {
    if (pClass != nullptr) {
        strName.Append(pClass->GetFullName());
    } else {
        strName.AppendText(pwszNone);
    }
}

// The class of that name in the machine, else a new one of the base class,
// entered in the class table and initialised; borrowed.
ODClass* MakeDerivedClass(ODVirtualMachine* pVM, const SString& strName, ODClass* pBaseClass) {
    ODClass* pClass = pVM->FindClass(strName.GetText());
    if (pClass != nullptr) {
        return pClass;
    }
    pClass = new ODClass(pVM->GetBuiltinClass(ODContext::classClass), strName.GetText());
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        // An entry of that name that is no class is replaced.
        ODObject::Release(pVM->m_classTable.Define(nullptr, strName, pClass));
    }
    ODContext context(pVM, nullptr);
    if (pBaseClass != nullptr) {
        pClass->SetBaseClass(&context, pBaseClass);
    }
    pClass->Initialize(&context);
    return pClass;
}

}  // namespace

ODClass* ODVirtualMachine::GetHashMapClass(ODClass* pValueClass) {
    SString strName(u"HashMap<");
    AppendClassName(strName, pValueClass, u"Object");
    strName.AppendText(u">");
    return MakeDerivedClass(this, strName, m_builtinClasses[ODContext::classHashMap]);
}

ODClass* ODVirtualMachine::GetFunctionClass(ODFunctionPrototype* pPrototype) {
    SString strName(u"Function<");
    AppendClassName(strName, pPrototype != nullptr ? pPrototype->m_pReturnClass : nullptr, u"void");
    strName.AppendText(u",");
    AppendClassName(strName, pPrototype != nullptr ? pPrototype->m_pClass : nullptr, u"Object");
    const uint32_t nArguments = pPrototype != nullptr ? pPrototype->GetArgumentCount() : 0;
    for (uint32_t i = 0; i < nArguments; ++i) {
        strName.AppendText(u",");
        AppendClassName(strName, pPrototype->m_argClasses.GetAt(i), u"Object");
    }
    strName.AppendText(u">");
    return MakeDerivedClass(this, strName, m_builtinClasses[ODContext::classFunction]);
}

}  // namespace Ondrel
