// The script machine: the built-in classes, the class registry, the global
// namespace and the two contexts.

#include "common/script/od_virtual_machine.h"

#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number_class.h"
#include "common/script/od_string.h"
#include "common/system/s_synchronism.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVirtualMachine, "Ondrel::ODVirtualMachine", Ondrel::ODNamespace)

namespace Ondrel {

using SSystem::SString;

namespace {

// Texts are parsed in the machine's parse context; a context without a
// machine parses for itself.
ODContext* ParseContextOf(ODContext* pContext) {
    ODVirtualMachine* pVM = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
    if (pVM != nullptr && pVM->GetParseContext() != nullptr) {
        return pVM->GetParseContext();
    }
    return pContext;
}

// Index of each built-in class by table position, with the name it is
// registered under.
struct BuiltinName {
    int32_t nIndex;
    const char16_t* pwszName;
};

// The order in which the built-in classes enter the class table ("Function"
// comes last).
constexpr BuiltinName kRegistrationOrder[] = {
    {0, u"Class"},           {1, u"var"},
    {3, u"boolean"},         {4, u"Integer"},
    {5, u"Number"},          {6, u"String"},
    {7, u"Array"},           {8, u"ArrayBuffer"},
    {9, u"Exception"},       {10, u"Object"},
    {11, u"HashMap"},        {12, u"Structure"},
    {14, u"byte"},           {15, u"short"},
    {16, u"char"},           {17, u"int"},
    {18, u"long"},           {19, u"float"},
    {20, u"double"},         {21, u"Uint8Pointer"},
    {22, u"Int8Pointer"},    {23, u"Uint16Pointer"},
    {24, u"Int16Pointer"},   {25, u"Uint32Pointer"},
    {26, u"Int32Pointer"},   {27, u"Int64Pointer"},
    {28, u"Float32Pointer"}, {29, u"Float64Pointer"},
};

// Makes the class object of one built-in table entry. The value classes
// whose kinds exist are made as those; the others are plain class objects
// until their kinds land with the core class library (seam).
ODClass* MakeBuiltinClass(ODClass* pClassClass, int32_t nIndex, const char16_t* pwszName) {
    switch (nIndex) {
        case 3:
            return new ODBooleanClass(pClassClass, pwszName);
        case 4:
            return new ODIntegerClass(pClassClass, pwszName, 7);
        case 5:
        case 19:
        case 20:
            return new ODNumberClass(pClassClass, pwszName);
        case 6:
            return new ODStringClass(pClassClass, pwszName);
        case 7:
            return new ODArrayClass(pClassClass, pwszName, nullptr);
        case 14:
            return new ODIntegerClass(pClassClass, pwszName, 1);
        case 15:
            return new ODIntegerClass(pClassClass, pwszName, 3);
        case 16:
            return new ODIntegerClass(pClassClass, pwszName, 4);
        case 17:
            return new ODIntegerClass(pClassClass, pwszName, 5);
        case 18:
            return new ODIntegerClass(pClassClass, pwszName, 7);
        default:
            return new ODClass(pClassClass, pwszName);
    }
}

}  // namespace

ODVirtualMachine::ODVirtualMachine() : ODNamespace(nullptr, typeOther) {
    g_pfnODGetParseContext = &ParseContextOf;
}

ODVirtualMachine::~ODVirtualMachine() {
    // The contexts drop their references of the machine while it is going
    // away; this one keeps the count above zero meanwhile.
    AddRef(this);
    ODContext* pMain = m_pMainContext;
    if (pMain != nullptr) {
        // Every class of the global namespace and the table has its cycles
        // cut once the namespace and the table are emptied.
        SSystem::SPointerArray<ODClass> classes;
        for (uint32_t i = 0; i < m_members.GetCount(); ++i) {
            ODObject* pValue = m_members.GetAt(i)->m_pValue;
            if (pValue != nullptr && pValue->m_idType == typeClass) {
                AddRef(pValue);
                classes.Add(static_cast<ODClass*>(pValue));
            }
        }
        for (uint32_t i = 0; i < m_classTable.GetCount(); ++i) {
            ODObject* pValue = m_classTable.GetAt(i)->m_pValue;
            if (pValue != nullptr && pValue->m_idType == typeClass) {
                AddRef(pValue);
                classes.Add(static_cast<ODClass*>(pValue));
            }
        }
        m_members.ReleaseAllToPools(pMain);
        m_classTable.ReleaseAll();
        m_pendingClasses.SetCount(0);
        ODObject* pThread = m_pMainThread;
        m_pMainThread = nullptr;
        Release(pThread);
        delete m_pParseContext;
        m_pParseContext = nullptr;
        delete pMain;
        m_pMainContext = nullptr;
        for (uint32_t i = 0; i < classes.GetLength(); ++i) {
            classes[i]->BreakReferences();
        }
        for (uint32_t i = 0; i < classes.GetLength(); ++i) {
            Release(classes[i]);
        }
    }
    for (ODClass*& pClass : m_builtinClasses) {
        pClass = nullptr;
    }
    m_nRefCount.store(0, std::memory_order_relaxed);
}

void ODVirtualMachine::Initialize(uint32_t) {
    if (m_pMainContext != nullptr) {
        return;
    }
    // 1. The built-in classes, entered in their fixed order; index 13 is
    // the boolean class again; "Function" last.
    ODClass* pClassClass = new ODClass(nullptr, u"Class");
    m_builtinClasses[0] = pClassClass;
    ODObject::Release(m_classTable.Define(nullptr, u"Class", pClassClass));
    for (const BuiltinName& entry : kRegistrationOrder) {
        if (entry.nIndex == 0) {
            continue;
        }
        ODClass* pClass = MakeBuiltinClass(pClassClass, entry.nIndex, entry.pwszName);
        m_builtinClasses[entry.nIndex] = pClass;
        ODObject::Release(m_classTable.Define(nullptr, entry.pwszName, pClass));
    }
    m_builtinClasses[13] = m_builtinClasses[3];
    ODClass* pFunctionClass = new ODClass(pClassClass, u"Function");
    m_builtinClasses[2] = pFunctionClass;
    ODObject::Release(m_classTable.Define(nullptr, u"Function", pFunctionClass));

    // 2. The main and the parse context; the parse context's one scope is
    // the definition namespace of "define".
    m_pMainContext = new ODContext(this, nullptr);
    m_pParseContext = new ODContext(this, nullptr);
    m_pParseContext->PushScope(nullptr, new ODNamespace(nullptr, 0, nullptr, nullptr), 0, 1,
                               nullptr);

    // 3. "Object", then "Class" based on it, "Uint8Pointer", every other
    // class in the table's name order, and "Function" last.
    ODContext* pContext = m_pMainContext;
    ODClass* pObjectClass = m_builtinClasses[ODContext::classObject];
    pObjectClass->Initialize(pContext);
    pObjectClass->CompleteDefinition(pContext);
    pClassClass->SetBaseClass(pContext, pObjectClass);
    pClassClass->Initialize(pContext);
    pClassClass->CompleteDefinition(pContext);
    m_builtinClasses[ODContext::classTypedPointerFirst]->Initialize(pContext);
    for (uint32_t i = 0; i < m_classTable.GetCount(); ++i) {
        ODObject* pValue = m_classTable.GetAt(i)->m_pValue;
        if (pValue == pClassClass || pValue == pObjectClass || pValue == pFunctionClass ||
            pValue == m_builtinClasses[ODContext::classTypedPointerFirst] ||
            pValue->m_idType != typeClass) {
            continue;
        }
        auto* pClass = static_cast<ODClass*>(pValue);
        pClass->Initialize(pContext);
        pClass->CompleteDefinition(pContext);
    }
    pFunctionClass->Initialize(pContext);
    pFunctionClass->CompleteDefinition(pContext);

    // 4-6: the optional class groups, the named exception classes and the
    // main thread object come with the rest of the machine.
}

// --- global namespace ---

ODObject* ODVirtualMachine::GetMember(ODContext*, const char16_t* pwszName) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_members.Find(pwszName);
}

ODObject* ODVirtualMachine::SetMember(ODContext* pContext, const char16_t* pwszName,
                                      ODObject* pValue) {
    ODObject* pOld = nullptr;
    ODObject* pResult = nullptr;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        int32_t i = m_members.FindIndex(pwszName);
        if (i >= 0) {
            pOld = m_members.GetAt(static_cast<uint32_t>(i))->m_pValue;
            m_members.RemoveAt(static_cast<uint32_t>(i));
        }
        pResult = m_members.Define(nullptr, pwszName, pValue);
    }
    ODObjectRef::ReleaseThrough(pContext, pOld);
    return pResult;
}

ODObject* ODVirtualMachine::DefineMember(ODContext* pContext, const char16_t* pwszName,
                                         ODObject* pValue) {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (m_members.FindIndex(pwszName) < 0) {
            return m_members.Define(nullptr, pwszName, pValue);
        }
    }
    if (pContext != nullptr && pContext->GetException() == nullptr) {
        SString strMessage(pwszName);
        strMessage.AppendText(u" は二重定義です");
        pContext->ThrowError(strMessage.GetText());
    }
    ODObjectRef::ReleaseThrough(pContext, pValue);
    return nullptr;
}

void ODVirtualMachine::AddError(const char16_t* pwszMessage, const char16_t* pwszFileName,
                                const char16_t* pwszLine, int32_t nLine, int32_t nColumn) {
    auto* pRecord = new ErrorRecord;
    pRecord->m_strMessage.AssignText(pwszMessage);
    pRecord->m_strFileName.AssignText(pwszFileName);
    pRecord->m_strLine.AssignText(pwszLine);
    pRecord->m_nLine = nLine;
    pRecord->m_nColumn = nColumn;
    m_errors.Add(pRecord);
}

// --- classes ---

ODClass* ODVirtualMachine::FindClass(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    int32_t i = m_members.FindIndex(pwszName);
    if (i >= 0) {
        ODObject* pValue = m_members.GetAt(static_cast<uint32_t>(i))->m_pValue;
        if (pValue != nullptr && pValue->m_idType == typeClass) {
            return static_cast<ODClass*>(pValue);
        }
    }
    i = m_classTable.FindIndex(pwszName);
    if (i >= 0) {
        ODObject* pValue = m_classTable.GetAt(static_cast<uint32_t>(i))->m_pValue;
        if (pValue != nullptr && pValue->m_idType == typeClass) {
            return static_cast<ODClass*>(pValue);
        }
    }
    return nullptr;
}

void ODVirtualMachine::RegisterClass(ODClass* pClass) {
    if (pClass == nullptr) {
        return;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ODObject::Release(m_classTable.Define(nullptr, pClass->GetName(), pClass));
    m_pendingClasses.Add(pClass);
}

void ODVirtualMachine::InitializePendingClasses() {
    ODContext context(this, nullptr);
    SSystem::SPointerArray<ODClass> pending;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pending = m_pendingClasses;
        m_pendingClasses.SetCount(0);
    }
    for (uint32_t i = 0; i < pending.GetLength(); ++i) {
        pending[i]->Initialize(&context);
        pending[i]->CompleteDefinition(&context);
    }
}

ODClass* ODVirtualMachine::GetArrayClass(ODClass* pElementClass, int32_t nDimensions) {
    ODClass* pClass = pElementClass;
    for (int32_t i = 0; i < nDimensions && pClass != nullptr; ++i) {
        SString strName = pClass->GetFullName();
        strName.AppendText(u"[]");
        ODClass* pArrayClass = FindClass(strName.GetText());
        if (pArrayClass == nullptr) {
            pArrayClass = new ODGenericArrayClass(m_builtinClasses[ODContext::classClass],
                                                  strName.GetText(), pClass);
            {
                SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
                ODObject::Release(m_classTable.Define(nullptr, strName, pArrayClass));
            }
            ODContext context(this, nullptr);
            pArrayClass->SetBaseClass(&context, m_builtinClasses[ODContext::classArray]);
            pArrayClass->Initialize(&context);
        }
        pClass = pArrayClass;
    }
    return pClass;
}

ODClass* ODVirtualMachine::GetExceptionClass(const char16_t* pwszName) {
    ODClass* pClass = FindClass(pwszName);
    if (pClass != nullptr) {
        return pClass;
    }
    // A plain class based on "Exception" until the exception class kind
    // lands with the core class library (seam).
    pClass = new ODClass(m_builtinClasses[ODContext::classClass], pwszName);
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        ODObject::Release(m_classTable.Define(nullptr, pwszName, pClass));
    }
    ODContext context(this, nullptr);
    pClass->SetBaseClass(&context, m_builtinClasses[ODContext::classException]);
    pClass->Initialize(&context);
    return pClass;
}

}  // namespace Ondrel
