// The script machine: the host of one interpreter. It owns the table of the
// built-in classes, the global namespace in which scripts declare their
// functions, classes and variables (the machine is that namespace), the
// class registry, and the two contexts: the main context for the host's
// calls and the parse context that makes literals and evaluates directives
// while texts are parsed. It also keeps the scripts it has loaded (each by
// its normalised file name), the search directories and file openers for
// script files, the list of live script threads and a log of load errors.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_member_array.h"
#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_standard_vm.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
class SFileOpener;
class SMutex;
class SSignalEvent;
}  // namespace SSystem

namespace VCSMirel2 {
class ExecutableModule;
}  // namespace VCSMirel2

namespace Ondrel {

struct ODCompileReport;
class ODContext;
class ODFunctionPrototype;
class ODParenthesis;
class ODScript;
class ODThread;

class QGX_EXPORT ODVirtualMachine : public ODNamespace, public VCSMirel2::ExceptionHandler {
    VSL_DECLARE_DYNAMIC(ODVirtualMachine)
public:
    static constexpr int32_t kBuiltinClassCount = 30;
    // Load errors the machine keeps at most; later ones are counted only
    // (GetDroppedErrorCount), so that a text with a flood of errors cannot
    // grow the log without end.
    static constexpr uint32_t kMaxErrorRecords = 1000;

    // Class-group flags of Initialize.
    enum ClassGroupFlag : uint32_t {
        groupFlagSystem = 0x01,      // system, console, math, date, files, threads
        groupFlagExtended = 0x02,    // string parsing, windows, archives, HTTP, dialogs
        groupFlagChecksum = 0x04,    // checksums, random numbers and cipher streams
        groupFlagMedia = 0x08,       // sound and media streams
        groupFlagGraphics = 0x10,    // 2D values, fonts and lettering, images, painting
        groupFlagGraphics3D = 0x20,  // with 0x10: 3D values, materials and models
        groupFlagSprites = 0x40,     // with 0x10: sprites, compositions, virtual input, skins
    };

    // The optional class groups, in the order Initialize adds them; each
    // needs the flags given in kClassGroupFlags (all of them).
    enum ClassGroup : int32_t {
        groupStringParsing = 0,  // 0x02: StringParser, UsageMatcher, Window
        groupSystem,             // 0x01: System, Console, Math, Date, files, Thread
        groupChecksum,           // 0x04: CRC32Context, MD5DigestContext, Randomizer, ciphers
        groupFiles,              // 0x02: buffered and archive files, HTTP, dialogs
        groupGraphics,           // 0x10: 2D values, fonts, lettering, images, painting
        groupSprites,            // 0x10 and 0x40: sprites, their timer, listeners, actions
        groupMedia,              // 0x08: sound players, audio and video streams
        group3D,                 // 0x10 and 0x20: 3D values, textures, materials, models
        groupCompositions,       // 0x10 and 0x40: compositions, sprite kinds, virtual input
        groupSkins,              // 0x10 and 0x40: skins, message and movie sprites
        kClassGroupCount
    };
    static const uint32_t kClassGroupFlags[kClassGroupCount];

    // Adds one group's classes to a machine: each made with the class of
    // classes (pClassClass) as its class-of-class and entered with
    // RegisterClass. Initialize runs InitializePendingClasses at its fixed
    // points after the groups.
    using PFN_OD_CLASS_GROUP = void (*)(ODVirtualMachine* pVM, ODClass* pClassClass);
    // Installs the procedure of a group for every machine initialised after
    // (null: the group adds no class); returns the previous one. Libraries
    // register their groups when they start, before machines are made.
    static PFN_OD_CLASS_GROUP RegisterClassGroup(ClassGroup group, PFN_OD_CLASS_GROUP pfnGroup);
    static PFN_OD_CLASS_GROUP GetClassGroup(ClassGroup group);

    // One load error: message, file, line text, line and column.
    struct ErrorRecord {
        SSystem::SString m_strMessage;
        SSystem::SString m_strFileName;
        SSystem::SString m_strLine;
        int32_t m_nLine = 0;
        int32_t m_nColumn = 0;
    };

    // An empty machine: no classes, no contexts, console streams
    // MirelGL::cin and MirelGL::cout, marker flag 0. Type id 15, count 1.
    ODVirtualMachine();
    // Stops the script threads, cuts the classes' cycles, deletes the
    // contexts, detaches the modules and frees the scripts.
    ~ODVirtualMachine() override;

    // Creates the built-in classes and enters them in the class table, the
    // main and the parse context, initialises the built-in classes, adds the
    // class groups of the flags, the named exception classes and the main
    // thread object. Once; later calls do nothing.
    virtual void Initialize(uint32_t nFlags);

    // --- global namespace: every member operation under the global lock ---
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    // Replaces the member of that name.
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    // Refuses a name that exists (" は二重定義です" after it, raised in the
    // calling context) and gives null; else defines it.
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;

    // Appends an error record (up to kMaxErrorRecords).
    virtual void AddError(const char16_t* pwszMessage, const char16_t* pwszFileName,
                          const char16_t* pwszLine, int32_t nLine, int32_t nColumn);

    // Exceptions of compiled code are the script's own: always true.
    bool HandleException(VCSMirel2::VirtualMachine* pVM, VCSMirel2::Context* pContext,
                         const char16_t* pwszMessage) override;

    // --- classes ---
    // A class declared in the global namespace, else the class table's
    // (borrowed), or null. A class of an optional group is defined first
    // when its members still wait (EnsureClassDefined).
    ODClass* FindClass(const char16_t* pwszName);
    // Enters a class (the table takes the caller's reference) in the class
    // table and the pending list.
    void RegisterClass(ODClass* pClass);
    // The same for a class of an optional group whose definition reports
    // nothing (its declaration texts are sound) and reads nothing but the
    // class table: when Initialize reaches it, its members are not defined
    // there but on first need (EnsureClassDefined).
    void RegisterDeferredClass(ODClass* pClass);
    // Initialises and completes every pending class, then empties the list.
    void InitializePendingClasses();
    // The classes registered with RegisterDeferredClass before Initialize's
    // points are entered in the class table by Initialize, but their
    // members are defined on first need: the first time the class is found
    // by name (this machine's FindClass, a context's, a script naming it,
    // derivation, object records, the host's look-ups). Their definition
    // runs as Initialize would have run it: under the global lock, in a
    // context of its own that sets up classes, seeing the classes entered
    // before it (a class registered earlier is defined first, one
    // registered later is seen as it was then, without members, and defined
    // right after) and neither the global namespace nor the classes entered
    // since. Does nothing for a class that is defined (one test).
    void EnsureClassDefined(ODClass* pClass) {
        if (pClass != nullptr && pClass->m_deferredState.load(std::memory_order_acquire) != 0) {
            DefineDeferredClass(pClass);
        }
    }
    // How many classes still wait for their members.
    uint32_t GetWaitingClassCount() const;
    // The class of arrays of n dimensions over the element class (made on
    // first use, base "Array", cached in the element class); borrowed.
    ODClass* GetArrayClass(ODClass* pElementClass, int32_t nDimensions);
    // HashMap<value class> (made on first use, base "HashMap", cached in
    // the value class); borrowed.
    ODClass* GetHashMapClass(ODClass* pValueClass);
    // Function<return,this,arguments...> of the prototype's signature
    // (made on first use, base "Function"); borrowed.
    ODClass* GetFunctionClass(const ODFunctionPrototype* pPrototype);
    // The exception class of that name, made (base "Exception") on first
    // use; borrowed.
    ODClass* GetExceptionClass(const char16_t* pwszName);

    ODClass* GetBuiltinClass(int32_t nIndex) const {
        return nIndex >= 0 && nIndex < kBuiltinClassCount ? m_builtinClasses[nIndex] : nullptr;
    }
    uint32_t GetClassCount() const { return m_classTable.GetCount(); }

    // --- script files ---
    // The key a script is stored under: ASCII letters lowered and every
    // backslash made "/".
    static SSystem::SString NormalizeName(const char16_t* pwszFileName);
    // Opens a script file for reading: the machine's file openers, then the
    // environment (its answer is final) or the default opener and a plain
    // file, then each search directory joined with a backslash. The file
    // is the caller's; null when nothing opens it.
    SSystem::SFileInterface* OpenScriptFile(const char16_t* pwszFileName);
    // Opens, reads (encoding detected) and runs a script file; null with an
    // error record when it cannot be opened or read.
    ODScript* LoadScript(ODContext* pContext, const char16_t* pwszFileName);
    // Parses the text as a script of that name (parse errors become error
    // records), stores it and runs its top-level statements in the context
    // over the global namespace. The script is the machine's.
    ODScript* RunScript(ODContext* pContext, const char16_t* pwszText,
                        const char16_t* pwszFileName);
    // Keeps a script (taken over) until the machine goes: a text evaluated
    // outside the stored scripts whose function bodies may still run.
    void KeepScript(ODScript* pScript);
    // The script stored under the normalised name, or null.
    ODScript* FindLoadedScript(const char16_t* pwszFileName);
    // The token group and source position of a code offset in the code
    // segment of a module the compiler made; false when none holds it. A
    // position that depends on the path taken is in a VM register while
    // the code runs: its number in *pRegister (-1 for none).
    bool FindSourcePosition(ODParenthesis*& pGroup, int32_t& iSource, uint32_t nCodeOffset,
                            uint32_t hCodeSegment, int32_t* pRegister = nullptr);
    // Where a stack that ran out reports its error in such a module. The
    // call of compiled code whose code holds the offset (bReturn false) or
    // whose return address it is (bReturn true): its position; false when
    // none.
    bool FindCallPosition(ODParenthesis*& pGroup, int32_t& iSource, uint32_t nCodeOffset,
                          uint32_t hCodeSegment, bool bReturn);
    // Whether a fault at the offset lies in a compiled function's entry
    // before its frame is complete; then the return address of the call
    // that entered it lies at the register's value plus the displacement.
    bool FindFrameEntry(uint32_t nCodeOffset, uint32_t hCodeSegment, uint32_t& nRegister,
                        int32_t& nDisplacement);

    // --- threads ---
    // Links a thread object at the head of the list (no reference taken).
    void AddThread(ODThread* pThread);
    // Unlinks a listed thread object.
    void RemoveThread(ODThread* pThread);
    // A thread's end: it leaves the list (as RemoveThread) and is counted as
    // ending until EndThreadDone, while it still drops its context and may
    // delete its object, which touch the machine.
    void BeginThreadEnd(ODThread* pThread);
    void EndThreadDone();
    // Stops every listed thread and waits for it, until the list is empty
    // and no thread is still ending.
    void StopAllThreads();
    int32_t GetThreadCount() const;
    ODThread* GetMainThread() const { return m_pMainThread; }

    // --- host settings: the machine only reads them ---
    void SetMirelVM(VCSMirel2::StandardVM* pVM) { m_pVM = pVM; }
    // The module becomes the machine's.
    void AddModule(VCSMirel2::ExecutableModule* pModule);
    // The directory is copied.
    void AddSearchPath(const char16_t* pwszDirectory);
    void ClearSearchPaths() { m_searchPaths.RemoveAll(); }
    // The opener stays the caller's and must outlive its use here.
    void AddFileOpener(SSystem::SFileOpener* pOpener);
    void ClearFileOpeners() { m_fileOpeners.SetCount(0); }
    void SetConsoleStreams(SSystem::SFileInterface* pIn, SSystem::SFileInterface* pOut) {
        m_pConsoleIn = pIn;
        m_pConsoleOut = pOut;
    }
    void SetMarkStatements(uint8_t flagMark) { m_flagMarkStatements = flagMark; }
    // Off by default. On, each function declared afterwards is compiled to
    // VM code when the machine has a Mirel2 machine (od_compiler_driver.h);
    // a function the compiler refuses runs its tokens as before.
    void SetCompileFunctions(bool bCompile) { m_flagCompileFunctions = bCompile ? 1 : 0; }
    bool GetCompileFunctions() const { return m_flagCompileFunctions != 0; }
    // On by default. While on, the functions compiled from now on are also
    // turned into native code by the VM's native code compiler when their
    // module is attached (the function records carry flag 0x20); off, they
    // run on the VM's interpreter.
    void SetCompileNative(bool bNative) { m_flagCompileNative = bNative ? 1 : 0; }
    bool GetCompileNative() const { return m_flagCompileNative != 0; }
    // Off by default. On, for a machine that goes just before its process
    // ends: the destructor leaves the method tables whose release would only
    // free memory (ODClass::AbandonPlainMethods: the built-in classes'
    // natives) to the process's end instead of freeing them one by one;
    // everything else, finalizers included, goes as before.
    void SetLeavePlainMethodsAtExit(bool bLeave) { m_flagLeavePlainMethods = bLeave ? 1 : 0; }
    // Told, for every function the machine tried to compile at its
    // declaration, the driver's result (ODCompilerDriver::Result) and its
    // report: native code or not, or why the function stays interpreted.
    // None by default.
    using CompileReportFunction = void (*)(void* pData, ODContext* pContext,
                                           ODFunctionPrototype* pPrototype, int32_t nResult,
                                           const ODCompileReport& report);
    void SetCompileReport(CompileReportFunction pfnReport, void* pData) {
        m_pfnCompileReport = pfnReport;
        m_pCompileReportData = pData;
    }
    CompileReportFunction GetCompileReport() const { return m_pfnCompileReport; }
    void* GetCompileReportData() const { return m_pCompileReportData; }

    // --- shell access of scripts (System.shellOpenFile) ---
    // Off by default: scripts start nothing. shellAllowDocuments lets them
    // open documents and addresses with the desktop's opener;
    // shellAllowPrograms also lets them start a named program.
    enum ShellAccess : uint32_t {
        shellAllowNone = 0,
        shellAllowDocuments = 0x01,
        shellAllowPrograms = 0x02,
    };
    void SetShellAccess(uint32_t nAccess) { m_nShellAccess = nAccess; }
    uint32_t GetShellAccess() const { return m_nShellAccess; }

    ODContext* GetMainContext() const { return m_pMainContext; }
    ODContext* GetParseContext() const { return m_pParseContext; }
    const SSystem::SObjectArray<ErrorRecord>& GetErrors() const { return m_errors; }
    // Error records not kept because the log was full.
    uint32_t GetDroppedErrorCount() const { return m_nDroppedErrors; }
    // True while AddError keeps records.
    bool IsErrorLogOpen() const;
    void ClearErrors();

    // --- fields ---
    VCSMirel2::StandardVM* m_pVM = nullptr;  // compiled code runs there; set by the host
    SSystem::SPointerArray<VCSMirel2::ExecutableModule> m_modules;  // owned
    SSystem::SPointerArray<VSLObject> m_records;                    // owned; nothing fills it
    ODContext* m_pMainContext = nullptr;                            // owned
    ODContext* m_pParseContext = nullptr;                           // owned
    ODThread* m_pMainThread = nullptr;                              // counted
    ODThread* m_pThreads = nullptr;                      // head of the live threads; not counted
    ODClass* m_builtinClasses[kBuiltinClassCount] = {};  // held by the class table
    ODMemberArray m_classTable;                          // name -> counted class
    SSystem::SPointerArray<ODClass> m_pendingClasses;    // held by the class table
    int32_t m_countThreads = 0;
    int32_t m_countEndingThreads = 0;           // under the global lock; see BeginThreadEnd
    SSystem::SMutex* m_pThreadMutex = nullptr;  // owned; made by InitializeThreads
    uint32_t m_threadWord = 0;
    SSystem::SSignalEvent* m_pThreadEvent = nullptr;             // owned; made by InitializeThreads
    SSystem::SObjectArray<SSystem::SString> m_searchPaths;       // owned texts
    SSystem::SPointerArray<SSystem::SFileOpener> m_fileOpeners;  // the host's
    SSystem::SStrSortObjectArray<ODScript> m_scripts;            // normalised name -> owned
    SSystem::SFileInterface* m_pConsoleIn = nullptr;
    SSystem::SFileInterface* m_pConsoleOut = nullptr;
    uint8_t m_flagMarkStatements = 0;
    uint8_t m_flagCompileFunctions = 0;   // SetCompileFunctions
    uint8_t m_flagCompileNative = 1;      // SetCompileNative
    uint8_t m_flagLeavePlainMethods = 0;  // SetLeavePlainMethodsAtExit
    CompileReportFunction m_pfnCompileReport = nullptr;
    void* m_pCompileReportData = nullptr;
    uint32_t m_nShellAccess = 0;  // ShellAccess bits
    SSystem::SObjectArray<ErrorRecord> m_errors;

protected:
    // Step 6 of Initialize: the thread count, mutex and event, and the main
    // thread object as the owner of both contexts.
    void InitializeThreads();
    // Adds the group's classes when its flags are all set and a library
    // registered it.
    void AddClassGroup(ClassGroup group, uint32_t nFlags);
    // Makes, enters and initialises a class of the class table under the
    // name unless one exists (temporary context); the class of that name.
    ODClass* EnterDerivedClass(ODClass* pNew, ODClass* pBase);
    // At one of Initialize's points: the pending classes registered with
    // RegisterDeferredClass wait for their members, the others are defined
    // in their order.
    void DeferPendingClasses();
    // The slow path of EnsureClassDefined.
    void DefineDeferredClass(ODClass* pClass);
    // Defines waiting classes in turn (under the global lock, not within a
    // definition), then the classes registered after them that they found.
    void DefineWaitingClasses(const SSystem::SPointerArray<ODClass>& classes);
    // Notes a class entered in the class table (under the global lock): the
    // set-up stage it is seen from and its registration order.
    void NoteTableEntry(ODClass* pClass);

    // The deferred set-up: classes entered in the table after the built-in
    // ones with their stage and order, the stage of the next entries.
    struct DeferredSetUp;
    DeferredSetUp* m_pDeferred = nullptr;  // owned

    // Scripts replaced by a later script of the same name: their functions
    // may still point into their tokens, so they stay until the machine
    // goes.
    SSystem::SObjectArray<ODScript> m_replacedScripts;
    uint32_t m_nDroppedErrors = 0;
};

}  // namespace Ondrel
