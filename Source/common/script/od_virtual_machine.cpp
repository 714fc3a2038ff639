// The script machine: the built-in classes, the class registry and the
// derived classes, the global namespace, the two contexts, script files,
// the thread list and shutdown.

#include "common/script/od_virtual_machine.h"

#include <atomic>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class_setup_memo.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/library/od_memory_classes.h"
#include "common/script/library/od_number_class.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "common/script/od_thread.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_synchronism.h"
#include "common/vm/vcs_module.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVirtualMachine, "Ondrel::ODVirtualMachine", Ondrel::ODNamespace)

namespace Ondrel {

using SSystem::SCriticalSectionLock;
using SSystem::SString;

const uint32_t ODVirtualMachine::kClassGroupFlags[kClassGroupCount] = {
    groupFlagExtended,                        // groupStringParsing
    groupFlagSystem,                          // groupSystem
    groupFlagChecksum,                        // groupChecksum
    groupFlagExtended,                        // groupFiles
    groupFlagGraphics,                        // groupGraphics
    groupFlagGraphics | groupFlagSprites,     // groupSprites
    groupFlagMedia,                           // groupMedia
    groupFlagGraphics | groupFlagGraphics3D,  // group3D
    groupFlagGraphics | groupFlagSprites,     // groupCompositions
    groupFlagGraphics | groupFlagSprites,     // groupSkins
};

namespace {

// Releases the machine's globals through its main context one by one, in
// name order, functions and classes after every other value: the finalizers
// of the objects they hold run with the host's and the scripts' functions
// and the globals not released yet still found. Each global is set to
// null before its value is released, so that a finalizer never reaches a
// released value, and each finalizer starts without a pending exception
// (one left by the scripts or by the finalizer before). At most as many
// steps as there were globals: what finalizers define meanwhile goes at
// once with the rest, so that they cannot hold the end up.
void ReleaseGlobalsAtEnd(ODMemberArray& members, ODContext* pMain) {
    auto isCode = [](const ODObject* pValue) {
        return pValue->m_idType == ODObject::typeFunction ||
               pValue->m_idType == ODObject::typeClass;
    };
    for (const bool bCode : {false, true}) {
        uint32_t i = 0;
        for (uint32_t nLeft = members.GetCount(); nLeft > 0 && i < members.GetCount(); --nLeft) {
            const ODMember* pRecord = members.GetAt(i);
            if (pRecord->m_pValue == nullptr || isCode(pRecord->m_pValue) != bCode) {
                ++i;
                continue;
            }
            // (The name is copied: a finalizer may move the records.)
            const SSystem::SString strName(pRecord->m_strName);
            pMain->ClearException();
            members.Define(pMain, strName, nullptr);
            // The walk goes on after the name, wherever the records are now.
            const char16_t* pName = strName.GetText() != nullptr ? strName.GetText() : u"";
            const int32_t iFound = members.FindIndex(pName, strName.GetLength());
            i = iFound >= 0 ? uint32_t(iFound) + 1
                            : uint32_t(members.FindInsertIndex(pName, strName.GetLength()));
        }
    }
    pMain->ClearException();
    members.ReleaseAllToPools(pMain);
}

// The registered group procedures, read by every Initialize.
std::atomic<ODVirtualMachine::PFN_OD_CLASS_GROUP> g_classGroups[ODVirtualMachine::kClassGroupCount];

// Script files open for reading, shared by others.
constexpr uint32_t kScriptOpenMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ;

// The stage of the classes entered in the class table once the optional
// groups are set up: a deferred definition never sees them.
constexpr uint32_t kLateStage = 0xFFFFFFFFu;

// The definition of deferred classes that runs on this thread: the machine,
// the context the classes are defined in and the one their texts are parsed
// in, the stage and registration order of the class being defined, the
// classes registered after it that were found meanwhile (seen without
// members, defined next) and the classes defined, which become visible to
// other threads at the end.
struct DeferredDefinition {
    ODVirtualMachine* pVM = nullptr;
    ODContext* pContext = nullptr;
    ODContext* pParseContext = nullptr;
    uint32_t nStage = 0;
    uint32_t nOrder = 0;
    std::vector<ODClass*> later;
    std::vector<ODClass*> defined;
};

thread_local DeferredDefinition* t_pDeferredDefinition = nullptr;

DeferredDefinition* DefinitionOf(const ODVirtualMachine* pVM) {
    DeferredDefinition* pDefinition = t_pDeferredDefinition;
    return pDefinition != nullptr && pDefinition->pVM == pVM ? pDefinition : nullptr;
}

// Texts are parsed in the machine's parse context (a deferred definition
// has its own, as the machine's was while it set up its classes); a context
// without a machine parses for itself.
ODContext* ParseContextOf(ODContext* pContext) {
    ODVirtualMachine* pVM = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
    if (DeferredDefinition* pDefinition = DefinitionOf(pVM)) {
        return pDefinition->pParseContext;
    }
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

// The exception classes every machine has.
constexpr const char16_t* kExceptionClasses[] = {
    u"ArrayIndexOutOfBoundsException",
    u"IndexOutOfBoundsException",
    u"NullPointerException",
    u"FileNotFoundException",
    u"IOException",
    u"IllegalArgumentException",
    u"IllegalMonitorStateException",
};

// Makes the class object of one built-in table entry.
ODClass* MakeBuiltinClass(ODClass* pClassClass, int32_t nIndex, const char16_t* pwszName) {
    switch (nIndex) {
        case 1:
            return new ODAbstractPointerClass(pClassClass, pwszName);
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
        case 8:
            return new ODArrayBufferClass(pClassClass, pwszName);
        case 9:
            return new ODExceptionClass(pClassClass, pwszName);
        case 10:
            return new ODGenricObjectClass(pClassClass, pwszName);
        case 11:
            return new ODDynamicObjectClass(pClassClass, pwszName);
        case 12:
            return new ODStructureClass(pClassClass, pwszName);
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
            if (nIndex >= ODContext::classTypedPointerFirst &&
                nIndex < ODContext::classTypedPointerFirst + 9) {
                return new ODTypedArrayPointerClass(pClassClass, pwszName,
                                                    nIndex - ODContext::classTypedPointerFirst);
            }
            return new ODClass(pClassClass, pwszName);
    }
}

// The class of a table entry, or null.
ODClass* ClassAt(const ODMemberArray& table, int32_t i) {
    if (i < 0) {
        return nullptr;
    }
    ODObject* pValue = table.GetAt(static_cast<uint32_t>(i))->m_pValue;
    return pValue != nullptr && pValue->m_idType == ODObject::typeClass
               ? static_cast<ODClass*>(pValue)
               : nullptr;
}

// Parse errors of a script as the machine's error records (warnings are
// not kept).
class ErrorRecorder : public SSystem::SParserErrorInterface {
public:
    ErrorRecorder(ODVirtualMachine* pVM, const char16_t* pwszFileName)
        : m_pVM(pVM), m_pwszFileName(pwszFileName) {}

    void ReportError(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        SString strLine;
        uint32_t nColumn = 0;
        uint32_t nLine = 0;
        // Once the log is full the record is only counted: placing it would
        // scan the text again for every error.
        if (pParser != nullptr && m_pVM->IsErrorLogOpen()) {
            nColumn = pParser->GetIndex();
            nLine = pParser->GetLineOf(strLine, nColumn);
        }
        m_pVM->AddError(pwszMessage != nullptr ? pwszMessage : u"", m_pwszFileName,
                        strLine.GetText(), static_cast<int32_t>(nLine),
                        static_cast<int32_t>(nColumn));
    }
    void ReportWarning(SSystem::SStringParser*, const char16_t*) override {}

private:
    ODVirtualMachine* m_pVM;
    const char16_t* m_pwszFileName;
};

// Opens a name through the environment (its answer is final), else the
// default opener, else a plain file.
SSystem::SFileInterface* OpenOutside(const char16_t* pwszName) {
    if (SSystem::SEnvironmentInterface* pEnv = SSystem::SEnvironmentInterface::m_pDefault) {
        return pEnv->OpenFile(pwszName, kScriptOpenMode);
    }
    SSystem::SFileInterface* pFile = nullptr;
    if (SSystem::g_defURLOpener->GetEntryCount() > 0) {
        pFile = SSystem::g_defURLOpener->NewOpen(pwszName, kScriptOpenMode);
    }
    if (pFile == nullptr) {
        // The file layer looks each component up ignoring case and takes
        // "\" as a separator.
        pFile = SSystem::SFile::OpenPlainFile(pwszName, kScriptOpenMode);
    }
    return pFile;
}

}  // namespace

// --- class groups ---

ODVirtualMachine::PFN_OD_CLASS_GROUP ODVirtualMachine::RegisterClassGroup(
    ClassGroup group, PFN_OD_CLASS_GROUP pfnGroup) {
    if (group < 0 || group >= kClassGroupCount) {
        return nullptr;
    }
    return g_classGroups[group].exchange(pfnGroup, std::memory_order_acq_rel);
}

ODVirtualMachine::PFN_OD_CLASS_GROUP ODVirtualMachine::GetClassGroup(ClassGroup group) {
    if (group < 0 || group >= kClassGroupCount) {
        return nullptr;
    }
    return g_classGroups[group].load(std::memory_order_acquire);
}

void ODVirtualMachine::AddClassGroup(ClassGroup group, uint32_t nFlags) {
    const uint32_t nNeeded = kClassGroupFlags[group];
    if ((nFlags & nNeeded) != nNeeded) {
        return;
    }
    if (PFN_OD_CLASS_GROUP pfnGroup = GetClassGroup(group)) {
        pfnGroup(this, m_builtinClasses[ODContext::classClass]);
    }
}

// --- deferred class set-up ---

struct ODVirtualMachine::DeferredSetUp {
    struct Entry {
        uint32_t nStage = 0;
        uint32_t nOrder = 0;
        bool bDeferrable = false;  // RegisterDeferredClass
    };
    // The classes entered at a stage other than 0 (the built-in ones and
    // those their set-up derives are not kept); under the global lock.
    std::unordered_map<const ODClass*, Entry> entries;
    // The stage of the classes entered now: 1 for those registered before
    // Initialize, 0 for the built-in set-up, 1 to 4 for the optional
    // groups' four batches, kLateStage afterwards.
    uint32_t nEntryStage = 1;
    uint32_t nNextOrder = 0;
    std::atomic<uint32_t> nWaiting{0};
};

void ODVirtualMachine::NoteTableEntry(ODClass* pClass) {
    const DeferredDefinition* pDefinition = DefinitionOf(this);
    const uint32_t nStage = pDefinition != nullptr ? pDefinition->nStage : m_pDeferred->nEntryStage;
    if (nStage == 0) {
        return;
    }
    DeferredSetUp::Entry& entry = m_pDeferred->entries[pClass];
    entry.nStage = nStage;
    entry.nOrder = m_pDeferred->nNextOrder++;
}

void ODVirtualMachine::DeferPendingClasses() {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    SSystem::SPointerArray<ODClass> now;
    for (uint32_t i = 0; i < m_pendingClasses.GetLength(); ++i) {
        ODClass* pClass = m_pendingClasses[i];
        auto it = m_pDeferred->entries.find(pClass);
        if (it == m_pDeferred->entries.end()) {
            NoteTableEntry(pClass);
            it = m_pDeferred->entries.find(pClass);
        }
        const bool bDeferrable = it->second.bDeferrable;
        // A class registered with RegisterClass is defined here as before,
        // even when it was initialised already.
        if (bDeferrable && (pClass->m_deferredState.load(std::memory_order_relaxed) != 0 ||
                            pClass->m_flagInitialized != 0)) {
            continue;
        }
        if (pClass->m_deferredState.load(std::memory_order_relaxed) == 0) {
            pClass->m_deferredState.store(1, std::memory_order_relaxed);
            m_pDeferred->nWaiting.fetch_add(1, std::memory_order_relaxed);
        }
        if (!bDeferrable) {
            now.Add(pClass);
        }
    }
    m_pendingClasses.SetCount(0);
    if (now.GetLength() != 0) {
        DefineWaitingClasses(now);
    }
}

uint32_t ODVirtualMachine::GetWaitingClassCount() const {
    return m_pDeferred != nullptr ? m_pDeferred->nWaiting.load(std::memory_order_acquire) : 0;
}

namespace {

// Defines one class as Initialize did, with the stage and order it was
// registered at.
template <class Entries>
void DefineOneWaiting(DeferredDefinition* pDefinition, Entries& entries, ODClass* pClass) {
    pClass->m_deferredState.store(2, std::memory_order_relaxed);
    pDefinition->defined.push_back(pClass);
    const uint32_t nStage = pDefinition->nStage;
    const uint32_t nOrder = pDefinition->nOrder;
    const auto entry = entries[pClass];
    pDefinition->nStage = entry.nStage;
    pDefinition->nOrder = entry.nOrder;
    pClass->Initialize(pDefinition->pContext);
    pClass->CompleteDefinition(pDefinition->pContext);
    pDefinition->nStage = nStage;
    pDefinition->nOrder = nOrder;
}

}  // namespace

void ODVirtualMachine::DefineDeferredClass(ODClass* pClass) {
    // The whole definition runs under the global lock, as the class table's
    // changes do: another thread that needs the class waits for it.
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    const uint8_t nState = pClass->m_deferredState.load(std::memory_order_acquire);
    if (nState == 0) {
        return;  // defined meanwhile
    }
    DeferredDefinition* pDefinition = DefinitionOf(this);
    if (pDefinition == nullptr) {
        SSystem::SPointerArray<ODClass> classes;
        classes.Add(pClass);
        DefineWaitingClasses(classes);
        return;
    }
    if (nState == 2) {
        return;  // being defined here (a class finding itself)
    }
    // A class registered before the one being defined was defined before
    // it; one registered after it is seen without members, as then, and
    // defined once this one is.
    if (m_pDeferred->entries[pClass].nOrder < pDefinition->nOrder) {
        DefineOneWaiting(pDefinition, m_pDeferred->entries, pClass);
        return;
    }
    for (ODClass* pLater : pDefinition->later) {
        if (pLater == pClass) {
            return;
        }
    }
    pDefinition->later.push_back(pClass);
}

void ODVirtualMachine::DefineWaitingClasses(const SSystem::SPointerArray<ODClass>& classes) {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ODContext context(this, nullptr);
    context.m_bSettingUpClasses = true;
    ODContext parseContext(this, nullptr);
    parseContext.PushScope(nullptr, new ODNamespace(nullptr, 0, nullptr, nullptr), 0, 1, nullptr);
    DeferredDefinition definition;
    definition.pVM = this;
    definition.pContext = &context;
    definition.pParseContext = &parseContext;
    DeferredDefinition* pOuter = t_pDeferredDefinition;
    t_pDeferredDefinition = &definition;
    {
        // Within Initialize, its memo serves, as it did for every class.
        std::optional<ODClassSetUpMemo> memo;
        if (!ODClassSetUpMemo::IsActive(&context)) {
            memo.emplace(&context);
        }
        for (uint32_t i = 0; i < classes.GetLength(); ++i) {
            // An earlier one may have needed it.
            if (classes[i]->m_deferredState.load(std::memory_order_relaxed) == 1) {
                DefineOneWaiting(&definition, m_pDeferred->entries, classes[i]);
            }
        }
        // Then the later classes found meanwhile, earliest first, until none
        // waits.
        for (;;) {
            ODClass* pNext = nullptr;
            uint32_t nNextOrder = 0;
            for (ODClass* pLater : definition.later) {
                if (pLater->m_deferredState.load(std::memory_order_relaxed) != 1) {
                    continue;
                }
                const uint32_t nOrder = m_pDeferred->entries[pLater].nOrder;
                if (pNext == nullptr || nOrder < nNextOrder) {
                    pNext = pLater;
                    nNextOrder = nOrder;
                }
            }
            if (pNext == nullptr) {
                break;
            }
            DefineOneWaiting(&definition, m_pDeferred->entries, pNext);
        }
    }
    t_pDeferredDefinition = pOuter;
    for (ODClass* pDefined : definition.defined) {
        pDefined->m_deferredState.store(0, std::memory_order_release);
    }
    m_pDeferred->nWaiting.fetch_sub(static_cast<uint32_t>(definition.defined.size()),
                                    std::memory_order_release);
}

// --- construction and shutdown ---

ODVirtualMachine::ODVirtualMachine()
    : ODNamespace(nullptr, typeOther),
      m_pConsoleIn(&MirelGL::cin),
      m_pConsoleOut(&MirelGL::cout),
      m_pDeferred(new DeferredSetUp) {
    g_pfnODGetParseContext = &ParseContextOf;
}

ODVirtualMachine::~ODVirtualMachine() {
    // The contexts drop their references of the machine while it is going
    // away; this one keeps the count above zero meanwhile.
    AddRef(this);
    StopAllThreads();
    // No code runs any more: the prototypes kept for it go.
    odFreeRetiredPrototypes(this);
    // Nor the Strings kept for its call sites.
    odFreeKeptLiterals(this);
    ODContext* pMain = m_pMainContext;
    if (pMain != nullptr) {
        // Every class of the global namespace and the table has its cycles
        // cut once the namespace and the table are emptied.
        SSystem::SPointerArray<ODClass> classes;
        for (uint32_t i = 0; i < m_members.GetCount(); ++i) {
            if (ODClass* pClass = ClassAt(m_members, static_cast<int32_t>(i))) {
                AddRef(pClass);
                classes.Add(pClass);
            }
        }
        for (uint32_t i = 0; i < m_classTable.GetCount(); ++i) {
            if (ODClass* pClass = ClassAt(m_classTable, static_cast<int32_t>(i))) {
                AddRef(pClass);
                classes.Add(pClass);
            }
        }
        ReleaseGlobalsAtEnd(m_members, pMain);
        m_classTable.ReleaseAll();
        m_pendingClasses.SetCount(0);
        delete m_pParseContext;
        m_pParseContext = nullptr;
        delete pMain;
        m_pMainContext = nullptr;
        for (uint32_t i = 0; i < classes.GetLength(); ++i) {
            classes[i]->m_pArrayClassCache = nullptr;
            classes[i]->m_pHashMapClassCache = nullptr;
            if (m_flagLeavePlainMethods != 0) {
                classes[i]->AbandonPlainMethods();
            }
            classes[i]->BreakReferences();
        }
        for (uint32_t i = 0; i < classes.GetLength(); ++i) {
            Release(classes[i]);
        }
    }
    for (ODClass*& pClass : m_builtinClasses) {
        pClass = nullptr;
    }
    ODThread* pThread = m_pMainThread;
    m_pMainThread = nullptr;
    Release(pThread);
    m_countThreads = 0;
    m_pThreads = nullptr;
    delete m_pThreadMutex;
    m_pThreadMutex = nullptr;
    delete m_pThreadEvent;
    m_pThreadEvent = nullptr;
    if (m_pVM != nullptr && m_pVM->GetExceptionHandler() == this) {
        m_pVM->SetExceptionHandler(nullptr);
    }
    for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
        if (m_pVM != nullptr) {
            m_pVM->DetachModule(m_modules[i]);
        }
        delete m_modules[i];
    }
    m_modules.SetCount(0);
    m_errors.RemoveAll();
    m_scripts.RemoveAll();
    m_replacedScripts.RemoveAll();
    m_fileOpeners.SetCount(0);
    m_searchPaths.RemoveAll();
    for (uint32_t i = 0; i < m_records.GetLength(); ++i) {
        delete m_records[i];
    }
    m_records.SetCount(0);
    delete m_pDeferred;
    m_pDeferred = nullptr;
    m_nRefCount.store(0, std::memory_order_relaxed);
}

void ODVirtualMachine::Initialize(uint32_t nFlags) {
    if (m_pMainContext != nullptr) {
        return;
    }
    // The natives of compiled code join the VM's built-in native table
    // (once per process).
    odRegisterRuntimeSupportNatives();
    // 1. The built-in classes, entered in their fixed order; index 13 is
    // the boolean class again; "Function" last.
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pDeferred->nEntryStage = 0;
    }
    ODClass* pClassClass = new ODClassClass(nullptr, u"Class");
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
    ODClass* pFunctionClass = new ODFunctionClass(pClassClass, u"Function");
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
    pContext->m_bSettingUpClasses = true;
    ODClassSetUpMemo memo(pContext);
    ODClass* pObjectClass = m_builtinClasses[ODContext::classObject];
    pObjectClass->Initialize(pContext);
    pObjectClass->CompleteDefinition(pContext);
    pClassClass->SetBaseClass(pContext, pObjectClass);
    pClassClass->Initialize(pContext);
    pClassClass->CompleteDefinition(pContext);
    m_builtinClasses[ODContext::classTypedPointerFirst]->Initialize(pContext);
    for (uint32_t i = 0; i < m_classTable.GetCount(); ++i) {
        ODClass* pClass = ClassAt(m_classTable, static_cast<int32_t>(i));
        if (pClass == nullptr || pClass == pClassClass || pClass == pObjectClass ||
            pClass == pFunctionClass ||
            pClass == m_builtinClasses[ODContext::classTypedPointerFirst]) {
            continue;
        }
        pClass->Initialize(pContext);
        pClass->CompleteDefinition(pContext);
    }
    pFunctionClass->Initialize(pContext);
    pFunctionClass->CompleteDefinition(pContext);

    // 4. The optional class groups in four batches: their classes are
    // entered now, their members defined on first need (EnsureClassDefined)
    // as they would be here, each batch seeing the classes entered up to it.
    auto nextBatch = [this](uint32_t nStage) {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pDeferred->nEntryStage = nStage;
    };
    nextBatch(1);
    AddClassGroup(groupStringParsing, nFlags);
    AddClassGroup(groupSystem, nFlags);
    AddClassGroup(groupChecksum, nFlags);
    DeferPendingClasses();
    nextBatch(2);
    AddClassGroup(groupFiles, nFlags);
    AddClassGroup(groupGraphics, nFlags);
    AddClassGroup(groupSprites, nFlags);
    AddClassGroup(groupMedia, nFlags);
    DeferPendingClasses();
    nextBatch(3);
    AddClassGroup(group3D, nFlags);
    AddClassGroup(groupCompositions, nFlags);
    DeferPendingClasses();
    nextBatch(4);
    AddClassGroup(groupSkins, nFlags);
    DeferPendingClasses();
    nextBatch(kLateStage);
    pContext->m_bSettingUpClasses = false;

    // 5. The named exception classes.
    for (const char16_t* pwszName : kExceptionClasses) {
        GetExceptionClass(pwszName);
    }

    // 6. The thread list and the main thread object.
    InitializeThreads();
}

void ODVirtualMachine::InitializeThreads() {
    m_countThreads = 0;
    m_pThreads = nullptr;
    if (m_pThreadMutex == nullptr) {
        m_pThreadMutex = new SSystem::SMutex;
        m_pThreadMutex->Create();
    }
    if (m_pThreadEvent == nullptr) {
        m_pThreadEvent = new SSystem::SSignalEvent;
        m_pThreadEvent->Create(true);
    }
    if (m_pMainThread != nullptr) {
        return;
    }
    m_pMainThread = new ODThread(this, FindClass(u"Thread"));
    for (ODContext* pContext : {m_pMainContext, m_pParseContext}) {
        ODObject* pOld = pContext->m_owner;
        AddRef(m_pMainThread);
        pContext->m_owner = m_pMainThread;
        Release(pOld);
    }
}

bool ODVirtualMachine::HandleException(VCSMirel2::VirtualMachine*, VCSMirel2::Context*,
                                       const char16_t*) {
    return true;
}

// --- global namespace ---

ODObject* ODVirtualMachine::GetMember(ODContext*, const char16_t* pwszName) {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_members.Find(pwszName);
}

ODObject* ODVirtualMachine::SetMember(ODContext* pContext, const char16_t* pwszName,
                                      ODObject* pValue) {
    ODObject* pOld = nullptr;
    ODObject* pResult = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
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
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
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
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (m_errors.GetLength() >= kMaxErrorRecords) {
        ++m_nDroppedErrors;
        return;
    }
    auto* pRecord = new ErrorRecord;
    pRecord->m_strMessage.AssignText(pwszMessage != nullptr ? pwszMessage : u"");
    pRecord->m_strFileName.AssignText(pwszFileName != nullptr ? pwszFileName : u"");
    pRecord->m_strLine.AssignText(pwszLine != nullptr ? pwszLine : u"");
    pRecord->m_nLine = nLine;
    pRecord->m_nColumn = nColumn;
    m_errors.Add(pRecord);
}

bool ODVirtualMachine::IsErrorLogOpen() const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_errors.GetLength() < kMaxErrorRecords;
}

void ODVirtualMachine::ClearErrors() {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_errors.RemoveAll();
    m_nDroppedErrors = 0;
}

// --- classes ---

ODClass* ODVirtualMachine::FindClass(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    ODClass* pClass = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        const DeferredDefinition* pDefinition = DefinitionOf(this);
        if (pDefinition == nullptr) {
            int32_t i = m_members.FindIndex(pwszName);
            // A global of that name that is not a class hides nothing.
            pClass = i >= 0 ? ClassAt(m_members, i) : nullptr;
        }
        if (pClass == nullptr) {
            pClass = ClassAt(m_classTable, m_classTable.FindIndex(pwszName));
            // A deferred definition sees the table as it was at its stage.
            if (pClass != nullptr && pDefinition != nullptr) {
                auto it = m_pDeferred->entries.find(pClass);
                if (it != m_pDeferred->entries.end() && it->second.nStage > pDefinition->nStage) {
                    return nullptr;
                }
            }
        }
    }
    EnsureClassDefined(pClass);
    return pClass;
}

void ODVirtualMachine::RegisterClass(ODClass* pClass) {
    if (pClass == nullptr) {
        return;
    }
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ODObject::Release(m_classTable.Define(nullptr, pClass->GetName(), pClass));
    m_pendingClasses.Add(pClass);
    NoteTableEntry(pClass);
}

void ODVirtualMachine::RegisterDeferredClass(ODClass* pClass) {
    if (pClass == nullptr) {
        return;
    }
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    RegisterClass(pClass);
    // Noted even at stage 0, to keep the mark.
    DeferredSetUp::Entry& entry = m_pDeferred->entries[pClass];
    if (entry.nStage == 0 && entry.nOrder == 0) {
        entry.nStage = m_pDeferred->nEntryStage;
        entry.nOrder = m_pDeferred->nNextOrder++;
    }
    entry.bDeferrable = true;
}

void ODVirtualMachine::InitializePendingClasses() {
    SSystem::SPointerArray<ODClass> pending;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (m_pendingClasses.GetLength() == 0) {
            return;
        }
        pending = m_pendingClasses;
        m_pendingClasses.SetCount(0);
    }
    ODContext context(this, nullptr);
    context.m_bSettingUpClasses = m_pMainContext != nullptr && m_pMainContext->m_bSettingUpClasses;
    for (uint32_t i = 0; i < pending.GetLength(); ++i) {
        pending[i]->Initialize(&context);
        pending[i]->CompleteDefinition(&context);
    }
}

ODClass* ODVirtualMachine::EnterDerivedClass(ODClass* pNew, ODClass* pBase) {
    // The new class enters the table under the lock; a class of that name
    // that another thread entered meanwhile wins.
    ODClass* pExisting = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        const SString& strName = pNew->GetName();
        pExisting = ClassAt(m_classTable, m_classTable.FindIndex(strName.GetText()));
        if (pExisting == nullptr) {
            ODObject::Release(m_classTable.Define(nullptr, strName, pNew));
            NoteTableEntry(pNew);
        }
    }
    if (pExisting != nullptr) {
        ODObject::Release(pNew);
        EnsureClassDefined(pExisting);
        return pExisting;
    }
    // Initialisation may run script or native code: without the lock.
    ODContext context(this, nullptr);
    if (pBase != nullptr) {
        pNew->SetBaseClass(&context, pBase);
    }
    pNew->Initialize(&context);
    return pNew;
}

ODClass* ODVirtualMachine::GetArrayClass(ODClass* pElementClass, int32_t nDimensions) {
    EnsureClassDefined(pElementClass);
    ODClass* pClass = pElementClass;
    for (int32_t i = 0; i < nDimensions && pClass != nullptr; ++i) {
        ODClass* pArrayClass = nullptr;
        SString strName;
        {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            pArrayClass = pClass->m_pArrayClassCache;
            if (pArrayClass == nullptr) {
                strName = pClass->GetFullName();
                strName.AppendText(u"[]");
                pArrayClass = ClassAt(m_classTable, m_classTable.FindIndex(strName.GetText()));
            }
        }
        if (pArrayClass == nullptr) {
            pArrayClass =
                EnterDerivedClass(new ODGenericArrayClass(m_builtinClasses[ODContext::classClass],
                                                          strName.GetText(), pClass),
                                  m_builtinClasses[ODContext::classArray]);
        }
        {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            pClass->m_pArrayClassCache = pArrayClass;
        }
        pClass = pArrayClass;
    }
    return pClass;
}

ODClass* ODVirtualMachine::GetHashMapClass(ODClass* pValueClass) {
    if (pValueClass == nullptr) {
        return m_builtinClasses[ODContext::classHashMap];
    }
    EnsureClassDefined(pValueClass);
    SString strName;
    ODClass* pMapClass = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pMapClass = pValueClass->m_pHashMapClassCache;
        if (pMapClass != nullptr) {
            return pMapClass;
        }
        strName.AssignText(u"HashMap<");
        strName.Append(pValueClass->GetFullName());
        strName.AppendText(u">");
        pMapClass = ClassAt(m_classTable, m_classTable.FindIndex(strName.GetText()));
    }
    if (pMapClass == nullptr) {
        pMapClass =
            EnterDerivedClass(new ODGenericHashMapClass(m_builtinClasses[ODContext::classClass],
                                                        strName.GetText(), pValueClass),
                              m_builtinClasses[ODContext::classHashMap]);
    }
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    pValueClass->m_pHashMapClassCache = pMapClass;
    return pMapClass;
}

ODClass* ODVirtualMachine::GetFunctionClass(const ODFunctionPrototype* pPrototype) {
    if (pPrototype == nullptr) {
        return m_builtinClasses[ODContext::classFunction];
    }
    SString strName(u"Function<");
    if (pPrototype->m_pReturnClass != nullptr) {
        strName.Append(pPrototype->m_pReturnClass->GetFullName());
    } else {
        strName.AppendText(u"void");
    }
    strName.AppendText(u",");
    if (pPrototype->m_pClass != nullptr) {
        strName.Append(pPrototype->m_pClass->GetFullName());
    } else {
        strName.AppendText(u"Object");
    }
    for (uint32_t i = 0; i < pPrototype->GetArgumentCount(); ++i) {
        strName.AppendText(u",");
        ODClass* pArgument = pPrototype->m_argClasses.GetAt(i);
        if (pArgument != nullptr) {
            strName.Append(pArgument->GetFullName());
        } else {
            strName.AppendText(u"Object");
        }
    }
    strName.AppendText(u">");
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (ODClass* pExisting = ClassAt(m_classTable, m_classTable.FindIndex(strName.GetText()))) {
            return pExisting;
        }
    }
    // A member of that name that is not a class is replaced; the base
    // becomes the context's "Function" in Initialize.
    return EnterDerivedClass(new ODGenericFunctionClass(m_builtinClasses[ODContext::classClass],
                                                        strName.GetText(), pPrototype),
                             nullptr);
}

ODClass* ODVirtualMachine::GetExceptionClass(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return m_builtinClasses[ODContext::classException];
    }
    ODClass* pExisting = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pExisting = ClassAt(m_classTable, m_classTable.FindIndex(pwszName));
    }
    if (pExisting != nullptr) {
        EnsureClassDefined(pExisting);
        return pExisting;
    }
    return EnterDerivedClass(
        new ODExceptionClass(m_builtinClasses[ODContext::classClass], pwszName),
        m_builtinClasses[ODContext::classException]);
}

// --- script files ---

SString ODVirtualMachine::NormalizeName(const char16_t* pwszFileName) {
    SString strName(pwszFileName != nullptr ? pwszFileName : u"");
    char16_t* p = strName.GetBuffer();
    for (uint32_t i = 0; i < strName.GetLength(); ++i) {
        if (p[i] >= u'A' && p[i] <= u'Z') {
            p[i] = static_cast<char16_t>(p[i] - u'A' + u'a');
        } else if (p[i] == u'\\') {
            p[i] = u'/';
        }
    }
    return strName;
}

SSystem::SFileInterface* ODVirtualMachine::OpenScriptFile(const char16_t* pwszFileName) {
    if (pwszFileName == nullptr || pwszFileName[0] == 0) {
        return nullptr;
    }
    // 1. The machine's own openers; the first that opens the name wins.
    for (uint32_t i = 0; i < m_fileOpeners.GetLength(); ++i) {
        if (SSystem::SFileOpener* pOpener = m_fileOpeners[i]) {
            if (SSystem::SFileInterface* pFile = pOpener->NewOpen(pwszFileName, kScriptOpenMode)) {
                return pFile;
            }
        }
    }
    // 2-3. The environment, else the default opener and a plain file.
    if (SSystem::SFileInterface* pFile = OpenOutside(pwszFileName)) {
        return pFile;
    }
    // 4. Each search directory, joined with a backslash.
    for (uint32_t i = 0; i < m_searchPaths.GetLength(); ++i) {
        const SString* pDirectory = m_searchPaths[i];
        if (pDirectory == nullptr) {
            continue;
        }
        SString strPath(*pDirectory);
        strPath.AppendText(u"\\");
        strPath.AppendText(pwszFileName);
        if (SSystem::SFileInterface* pFile = OpenOutside(strPath.GetText())) {
            return pFile;
        }
    }
    return nullptr;
}

ODScript* ODVirtualMachine::LoadScript(ODContext* pContext, const char16_t* pwszFileName) {
    if (pwszFileName == nullptr) {
        pwszFileName = u"";
    }
    SSystem::SFileInterface* pFile = OpenScriptFile(pwszFileName);
    const char16_t* pwszFailure = pFile == nullptr ? u"' を開けませんでした" : nullptr;
    ODSourceParser parser;
    if (pFile != nullptr) {
        SSystem::vslDebugPrintTexts("load Ondrel script: '%s'\n", pwszFileName);
        if (parser.LoadStream(pFile, -1) != 0) {
            pwszFailure = u"' を読み込めませんでした";
        }
        delete pFile;
    }
    if (pwszFailure != nullptr) {
        // The record carries the caller's place when it is in a script.
        SString strMessage(u"'");
        strMessage.AppendText(pwszFileName);
        strMessage.AppendText(pwszFailure);
        SString strFile;
        SString strLine;
        int32_t iPosition = 0;
        int32_t nLine = 0;
        int32_t nColumn = 0;
        if (pContext == nullptr ||
            pContext->GetCurrentSource(strFile, strLine, iPosition, nLine) != 0) {
            strFile.Resize(0);
            strLine.Resize(0);
            nLine = 0;
        } else if (ODScript* pScript = pContext->FindScript(pContext->m_currentGroup)) {
            // The column counts from 1 within the line, as the parser's do.
            const char16_t* pText = pScript->m_strSource.GetText();
            int32_t iStart = iPosition;
            while (iStart > 0 && pText[iStart - 1] != u'\n' && pText[iStart - 1] != u'\r') {
                --iStart;
            }
            nColumn = iPosition - iStart + 1;
        }
        AddError(strMessage.GetText(), strFile.GetText(), strLine.GetText(), nLine, nColumn);
        return nullptr;
    }
    SString strText;
    strText.AssignText(parser.GetTextBuffer(), static_cast<int>(parser.GetTextLength()));
    return RunScript(pContext, strText.GetText(), pwszFileName);
}

ODScript* ODVirtualMachine::RunScript(ODContext* pContext, const char16_t* pwszText,
                                      const char16_t* pwszFileName) {
    if (pwszFileName == nullptr) {
        pwszFileName = u"";
    }
    // 1. Parse: every error becomes an error record; the script still runs.
    auto* pScript = new ODScript;
    pScript->m_flagMarkStatements = m_flagMarkStatements;
    pScript->m_strFileName.AssignText(pwszFileName);
    ErrorRecorder recorder(this, pwszFileName);
    ODContext* pParseContext = m_pParseContext != nullptr ? m_pParseContext : pContext;
    if (pScript->ParseText(pParseContext, pwszText, &recorder) != 0) {
        delete pScript;
        return nullptr;
    }

    // 2. Stored under its normalised name. A script it replaces stays until
    // the machine goes: functions it declared still run its tokens.
    {
        SString strKey = NormalizeName(pwszFileName);
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        int32_t i = m_scripts.FindIndex(strKey.GetText());
        if (i >= 0) {
            auto* pElement = m_scripts[static_cast<uint32_t>(i)];
            m_replacedScripts.Add(pElement->m_value);
            pElement->m_value = pScript;
        } else if (m_scripts.SetAt(strKey.GetText(), pScript) < 0) {
            return nullptr;
        }
    }

    // 3. The top-level statements run over the global namespace.
    if (pContext != nullptr) {
        AddRef(this);
        pContext->PushScope(nullptr, this, 0, 1, nullptr);
        ODCodeStream stream(pScript);
        pContext->ExecuteStatements(stream, nullptr);
        pContext->PopScope();
        // A "return", "break" or "continue" at the top level ends the
        // script, not the context's later work.
        int32_t nControl = pContext->GetControl();
        if (nControl == ODContext::controlReturn || nControl == ODContext::controlBreak ||
            nControl == ODContext::controlContinue) {
            std::atomic_ref<int32_t>(pContext->m_control)
                .compare_exchange_strong(nControl, ODContext::controlNone,
                                         std::memory_order_acq_rel);
            ODObject* pReturn = pContext->m_returnValue;
            pContext->m_returnValue = nullptr;
            pContext->ReleaseObject(pReturn);
        }
    }
    return pScript;
}

void ODVirtualMachine::KeepScript(ODScript* pScript) {
    if (pScript != nullptr) {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_replacedScripts.Add(pScript);
    }
}

ODScript* ODVirtualMachine::FindLoadedScript(const char16_t* pwszFileName) {
    SString strKey = NormalizeName(pwszFileName);
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_scripts.Lookup(strKey.GetText());
}

namespace {

// Asks each module the script compiler made whose code image is that code
// segment, under the machine's lock, until one answers true.
template <class Ask>
bool AskCompiledModules(VCSMirel2::StandardVM* pVM, uint32_t hCodeSegment, Ask ask) {
    if (pVM == nullptr) {
        return false;
    }
    bool bFound = false;
    pVM->Lock();
    for (uint32_t i = 0; i < pVM->GetModuleCount() && !bFound; ++i) {
        auto* pMaker = vslDynamicCast<ExecutableModuleMaker>(pVM->GetModule(i));
        if (pMaker != nullptr && pMaker->GetCodeImage() != nullptr &&
            pMaker->GetCodeImage()->GetHandle() == hCodeSegment) {
            bFound = ask(*pMaker);
        }
    }
    pVM->Unlock();
    return bFound;
}

}  // namespace

bool ODVirtualMachine::FindSourcePosition(ODParenthesis*& pGroup, int32_t& iSource,
                                          uint32_t nCodeOffset, uint32_t hCodeSegment,
                                          int32_t* pRegister) {
    pGroup = nullptr;
    iSource = 0;
    if (pRegister != nullptr) {
        *pRegister = -1;
    }
    // Only modules the script compiler made map code to source.
    return AskCompiledModules(m_pVM, hCodeSegment, [&](ExecutableModuleMaker& maker) {
        const CODE_SOURCE_POSITION* p = maker.FindSourcePosition(nCodeOffset);
        if (p == nullptr) {
            return false;
        }
        pGroup = p->m_pGroup;
        iSource = p->m_iSource;
        if (pRegister != nullptr) {
            *pRegister = p->m_nPositionRegister;
        }
        return true;
    });
}

bool ODVirtualMachine::FindCallPosition(ODParenthesis*& pGroup, int32_t& iSource,
                                        uint32_t nCodeOffset, uint32_t hCodeSegment, bool bReturn) {
    pGroup = nullptr;
    iSource = 0;
    return AskCompiledModules(m_pVM, hCodeSegment, [&](ExecutableModuleMaker& maker) {
        const CODE_CALL_SITE* p =
            bReturn ? maker.FindCallReturn(nCodeOffset) : maker.FindCallSite(nCodeOffset);
        if (p == nullptr) {
            return false;
        }
        pGroup = p->m_pGroup;
        iSource = p->m_iSource;
        return true;
    });
}

bool ODVirtualMachine::FindFrameEntry(uint32_t nCodeOffset, uint32_t hCodeSegment,
                                      uint32_t& nRegister, int32_t& nDisplacement) {
    nRegister = 0;
    nDisplacement = 0;
    return AskCompiledModules(m_pVM, hCodeSegment, [&](ExecutableModuleMaker& maker) {
        const CODE_FRAME_ENTRY* p = maker.FindFrameEntry(nCodeOffset);
        if (p == nullptr) {
            return false;
        }
        nRegister = p->m_nRegister;
        nDisplacement = p->m_nDisplacement;
        return true;
    });
}

// --- host settings ---

void ODVirtualMachine::AddModule(VCSMirel2::ExecutableModule* pModule) {
    if (pModule != nullptr) {
        m_modules.Add(pModule);
    }
}

void ODVirtualMachine::AddSearchPath(const char16_t* pwszDirectory) {
    if (pwszDirectory != nullptr) {
        m_searchPaths.Add(new SString(pwszDirectory));
    }
}

void ODVirtualMachine::AddFileOpener(SSystem::SFileOpener* pOpener) {
    if (pOpener != nullptr) {
        m_fileOpeners.Add(pOpener);
    }
}

// --- threads ---

void ODVirtualMachine::AddThread(ODThread* pThread) {
    if (pThread == nullptr) {
        return;
    }
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    pThread->m_pPrevThread = nullptr;
    pThread->m_pNextThread = m_pThreads;
    if (m_pThreads != nullptr) {
        m_pThreads->m_pPrevThread = pThread;
    }
    m_pThreads = pThread;
    ++m_countThreads;
}

void ODVirtualMachine::RemoveThread(ODThread* pThread) {
    if (pThread == nullptr) {
        return;
    }
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // Only a listed thread is unlinked.
    if (pThread->m_pPrevThread == nullptr && m_pThreads != pThread) {
        return;
    }
    if (pThread->m_pPrevThread != nullptr) {
        pThread->m_pPrevThread->m_pNextThread = pThread->m_pNextThread;
    } else {
        m_pThreads = pThread->m_pNextThread;
    }
    if (pThread->m_pNextThread != nullptr) {
        pThread->m_pNextThread->m_pPrevThread = pThread->m_pPrevThread;
    }
    pThread->m_pPrevThread = nullptr;
    pThread->m_pNextThread = nullptr;
    --m_countThreads;
}

void ODVirtualMachine::BeginThreadEnd(ODThread* pThread) {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ++m_countEndingThreads;
    RemoveThread(pThread);
}

void ODVirtualMachine::EndThreadDone() {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    --m_countEndingThreads;
}

int32_t ODVirtualMachine::GetThreadCount() const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_countThreads;
}

void ODVirtualMachine::StopAllThreads() {
    for (;;) {
        SSystem::SPointerArray<ODThread> threads;
        {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            if (m_pThreads == nullptr) {
                if (m_countEndingThreads == 0) {
                    return;
                }
                // A thread that has left the list still drops its context
                // and maybe its object: the machine waits for it below.
            }
            // A thread whose last reference went is being stopped by its
            // finalisation; it leaves the list when it ends.
            for (ODThread* p = m_pThreads; p != nullptr; p = p->m_pNextThread) {
                if (p->TryRetain()) {
                    threads.Add(p);
                }
            }
        }
        if (threads.GetLength() == 0) {
            Platform::Sleep(1);
            continue;
        }
        // Never waits while holding the lock. A thread whose procedure has
        // ended without unlinking itself is unlinked here, so that the loop
        // ends.
        for (uint32_t i = 0; i < threads.GetLength(); ++i) {
            threads[i]->StopAndWait();
            if (!threads[i]->IsRunning()) {
                RemoveThread(threads[i]);
            }
        }
        for (uint32_t i = 0; i < threads.GetLength(); ++i) {
            Release(threads[i]);
        }
    }
}

}  // namespace Ondrel
