// The script machine: the host of one interpreter. It owns the table of the
// built-in classes, the global namespace in which scripts declare their
// functions, classes and variables (the machine is that namespace), the
// class registry, and the two contexts: the main context for the host's
// calls and the parse context that makes literals and evaluates directives
// while texts are parsed.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_member_array.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {
class StandardVM;
}  // namespace VCSMirel2

namespace Ondrel {

class ODContext;
class ODScript;

class QGX_EXPORT ODVirtualMachine : public ODNamespace {
    VSL_DECLARE_DYNAMIC(ODVirtualMachine)
public:
    static constexpr int32_t kBuiltinClassCount = 30;

    // One load error: message, file, line text, line and column.
    struct ErrorRecord {
        SSystem::SString m_strMessage;
        SSystem::SString m_strFileName;
        SSystem::SString m_strLine;
        int32_t m_nLine = 0;
        int32_t m_nColumn = 0;
    };

    // An empty machine: no classes, no contexts. Type id 15, count 1.
    ODVirtualMachine();
    ~ODVirtualMachine() override;

    // Creates the built-in classes and enters them in the class table, the
    // main and the parse context, and initialises the built-in classes.
    // The class groups of the flags come with their classes.
    virtual void Initialize(uint32_t nFlags);

    // --- global namespace: every member operation under the global lock ---
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    // Replaces the member of that name.
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    // Refuses a name that exists (" は二重定義です" after it, raised in the
    // calling context) and gives null; else defines it.
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;

    // Appends an error record.
    virtual void AddError(const char16_t* pwszMessage, const char16_t* pwszFileName,
                          const char16_t* pwszLine, int32_t nLine, int32_t nColumn);

    // --- classes ---
    // A class declared in the global namespace, else the class table's
    // (borrowed), or null.
    ODClass* FindClass(const char16_t* pwszName);
    // Enters a class (the table takes the caller's reference) in the class
    // table and the pending list.
    void RegisterClass(ODClass* pClass);
    // Initialises and completes every pending class, then empties the list.
    void InitializePendingClasses();
    // The class of arrays of n dimensions over the element class (made on
    // first use, base "Array"); borrowed.
    ODClass* GetArrayClass(ODClass* pElementClass, int32_t nDimensions);
    // The exception class of that name, made (base "Exception") on first
    // use; borrowed.
    ODClass* GetExceptionClass(const char16_t* pwszName);
    ODClass* GetBuiltinClass(int32_t nIndex) const {
        return nIndex >= 0 && nIndex < kBuiltinClassCount ? m_builtinClasses[nIndex] : nullptr;
    }
    uint32_t GetClassCount() const { return m_classTable.GetCount(); }

    // --- loaded scripts (seam for the import statement) ---
    // The script loaded under the name (compared normalised), or null.
    ODScript* FindLoadedScript(const char16_t* pwszName);
    // Opens, parses and runs the script file in the context; the script
    // (owned by the machine), or null.
    ODScript* LoadScript(ODContext* pContext, const char16_t* pwszName);

    ODContext* GetMainContext() const { return m_pMainContext; }
    ODContext* GetParseContext() const { return m_pParseContext; }
    const SSystem::SObjectArray<ErrorRecord>& GetErrors() const { return m_errors; }

    // --- fields ---
    VCSMirel2::StandardVM* m_pVM = nullptr;  // compiled code runs there; set by the host
    ODContext* m_pMainContext = nullptr;     // owned
    ODContext* m_pParseContext = nullptr;    // owned
    ODObject* m_pMainThread = nullptr;       // counted
    ODClass* m_builtinClasses[kBuiltinClassCount] = {};  // held by the class table
    ODMemberArray m_classTable;                          // name -> counted class
    SSystem::SPointerArray<ODClass> m_pendingClasses;    // held by the class table
    uint8_t m_flagMarkStatements = 0;
    SSystem::SObjectArray<ErrorRecord> m_errors;
};

}  // namespace Ondrel
