/*
 * Drives an application from its environment file to the return of its main function, and passes
 * the VM's events on to plug-ins. m_nState guards the order: Initialize leads to state 1,
 * LoadMainModule to 2, StaticInitialize to 4 and Main to 6, and a call made out of order returns 1
 * and changes nothing. The script functions run on the VM's main thread through CallMainThread.
 * Plug-ins sit in m_pluginObjects in load order, and the hooks and FindExport walk that list from
 * the front. Failures come back as non-zero results, some with a text in m_strError.
 */
#include "common/vm_environment/vcs_environment_vm.h"

#include <string>

#include "common/base/vsl_result.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_system_info.h"
#include "common/vm/vcs_context_shell.h"
#include "platform/core/program_export.h"
#include "platform/core/shared_library.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::EnvironmentVM, "VCSMirel2::EnvironmentVM", VCSMirel2::ScriptHostVM,
                      SSystem::SEnvironment, SSystem::SParserErrorInterface)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::EnvironmentVM::PluginInterface,
                      "VCSMirel2::EnvironmentVM::PluginInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::EnvironmentVM::PluginObject,
                      "VCSMirel2::EnvironmentVM::PluginObject",
                      VCSMirel2::EnvironmentVM::PluginInterface)

namespace VCSMirel2 {

namespace {

// The texts that Initialize and LoadMainModule leave in m_strError. A start-up step that fails
// after the environment file was read clears the text instead, so its result is the only report.
constexpr char16_t kEnvironmentFailed[] = u"仮想マシン環境の読み込みに失敗しました";
constexpr char16_t kModuleReadFailed[] = u"モジュールの読み込みに失敗しました";
constexpr char16_t kModuleInitFailed[] = u"モジュールの初期化に失敗しました";

// The file mode of the module and font opens: reading, through the attached
// modules' own files first, then the environment's namespace.
constexpr uint32_t kOpenMode = 0x12;
// The code segment handle of a module index.
constexpr uint32_t kCodeSegment = 0x01000000;

// Narrow (ANSI) text of a UTF-16 text; empty when it does not convert.
std::string Narrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    // The returned string is a copy, so it stays valid after the local byte buffer is gone.
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// An attribute present with a value.
const SSystem::SString* FindValue(const SSystem::SXMLDocument& element, const char16_t* pwszName) {
    // A missing attribute and an empty one both give null. Callers for which an empty value is
    // still a value use FindAttribute directly.
    const SSystem::SString* p = element.FindAttribute(pwszName);
    return p != nullptr && !p->IsEmpty() ? p : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// plug-in objects

EnvironmentVM::PluginInterface::~PluginInterface() {
    // A plug-in object supplied by a host may have no table, or a table without a release
    // function; neither is called then.
    if (m_pCallbacks != nullptr && m_pCallbacks->pfnRelease != nullptr) {
        m_pCallbacks->pfnRelease();
    }
}

// Null lets FindExport go on to the next plug-in, so a plug-in without exports need not override
// this.
void* EnvironmentVM::PluginInterface::GetProcAddress(const char*) {
    return nullptr;
}

EnvironmentVM::PluginObject::~PluginObject() {
    if (m_pCallbacks != nullptr && m_pCallbacks->pfnRelease != nullptr) {
        m_pCallbacks->pfnRelease();
    }
    // The base destructor runs after this one and releases through the same pointer. Left set, it
    // would call the release function a second time, through a library that is already unloaded.
    m_pCallbacks = nullptr;
    Platform::FreeSharedLibrary(m_hLibrary);
    m_hLibrary = nullptr;
}

void* EnvironmentVM::PluginObject::GetProcAddress(const char* pszName) {
    return m_hLibrary != nullptr ? Platform::FindLibraryExport(m_hLibrary, pszName) : nullptr;
}

// The flag is true only around the one call in LoadMainModule. Any other request, such as one made
// while the module is being attached, gets 1 and compiles nothing.
int EnvironmentVM::MainModule::CompileNative(int nFlag, uint64_t nFeatures) {
    return m_bCompileAllowed ? ExecutableModule::CompileNative(nFlag, nFeatures) : 1;
}

// ---------------------------------------------------------------------------
// construction

EnvironmentVM::EnvironmentVM() = default;

EnvironmentVM::~EnvironmentVM() {
    // Another VM may be the default by now, so the pointer is cleared only when it is this one.
    // The cast matters: the pointer refers to the SEnvironment part, whose address can differ from
    // that of the whole object.
    if (SSystem::SEnvironmentInterface::m_pDefault == static_cast<SSystem::SEnvironment*>(this)) {
        SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    }
    m_programCache.Close();
    if (m_nState > STATE_INITIALIZED) {
        // A shut-down VM has forgotten the module already.
        const int32_t nIndex = m_module.GetModuleIndex();
        // The slot is compared with the module itself before the release, because a module that
        // was never attached has a negative index and a slot may by now hold something else.
        if (nIndex >= 0 && GetModule(uint32_t(nIndex)) == &m_module) {
            ReleaseModule(&m_module);
        }
        m_module.Clear();
    }
    // The VM's threads stop while the plug-ins that watch them are still
    // loaded: no thread can call into a plug-in that is gone.
    ScriptHostVM::Shutdown();
    // Release, then unload, in load order.
    m_pluginObjects.RemoveAll();
    // The standard VM outlives the environment base it points at.
    SetEnvironment(nullptr);
}

const char16_t* EnvironmentVM::GetVMClassName() const {
    return u"VCSMirel2::EnvironmentVM";
}

// ---------------------------------------------------------------------------
// the VM's hooks

void EnvironmentVM::ReportUnhandledException(Context* pContext, const char16_t* pwszMessage) {
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        // Only the low byte of the answer counts. A result of 0x100 gives 0 after the mask, so the
        // next plug-in is asked; 0x101 gives 1 and ends the search without the standard report.
        if (p != nullptr && p->pfnUnhandledException != nullptr &&
            (p->pfnUnhandledException(this, pContext, pwszMessage) & 0xFF) != 0) {
            return;
        }
    }
    ScriptHostVM::ReportUnhandledException(pContext, pwszMessage);
}

uint32_t EnvironmentVM::OnInterruptRequest(Context* pContext, uint32_t nFlags) {
    bool bOffered = false;
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        if (p == nullptr || p->pfnInterruptRequest == nullptr) {
            continue;
        }
        bOffered = true;
        // Each plug-in receives the flags the one before it returned, not the original ones. The
        // first that clears the interrupt bit ends the walk, and those after it do not see the
        // request.
        nFlags = p->pfnInterruptRequest(this, pContext, nFlags);
        if ((nFlags & VM_INTERRUPT_REQUEST) == 0) {
            break;
        }
    }
    // A plug-in that keeps the bit holds the thread on the instruction (a
    // debugger's break) and is asked again; without any plug-in to ask, the
    // request is a fault of the program.
    return bOffered ? nFlags : RaiseUnhandledInterrupt(pContext, nFlags);
}

// The four notification hooks below share one form: every plug-in with the matching function is
// told, in load order, and none can stop the others. A plug-in without a table or without that
// function is skipped.
void EnvironmentVM::OnModuleAttached(uint32_t nIndex, ExecutableModule* pModule) {
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        if (p != nullptr && p->pfnModuleAttached != nullptr) {
            p->pfnModuleAttached(this, nIndex, pModule);
        }
    }
}

void EnvironmentVM::OnModuleDetached(uint32_t nIndex, ExecutableModule* pModule) {
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        if (p != nullptr && p->pfnModuleDetached != nullptr) {
            p->pfnModuleDetached(this, nIndex, pModule);
        }
    }
}

void EnvironmentVM::OnThreadAttached(Object* pThread) {
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        if (p != nullptr && p->pfnThreadAttached != nullptr) {
            p->pfnThreadAttached(this, pThread);
        }
    }
}

void EnvironmentVM::OnThreadDetached(Object* pThread) {
    for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
        PLUGIN_CALLBACKS* p = m_pluginObjects[i]->m_pCallbacks;
        if (p != nullptr && p->pfnThreadDetached != nullptr) {
            p->pfnThreadDetached(this, pThread);
        }
    }
}

// The state goes back to STATE_NEW last. The destructor relies on this: with a state of 0 it does
// not release a main module that the table no longer holds. Plug-in objects stay in the list,
// since only the destructor removes them.
void EnvironmentVM::Shutdown() {
    ScriptHostVM::Shutdown();
    SEnvironment::Reset();
    m_module.Clear();
    // The module table was emptied with the rest: nothing is loaded.
    m_nState = STATE_NEW;
}

void* EnvironmentVM::FindExport(const char16_t* pwszName) {
    if (pwszName == nullptr || pwszName[0] == 0) {
        return nullptr;
    }
    // Library exports have narrow names, while the registered natives are keyed by the UTF-16
    // name. A name that does not convert therefore skips the libraries but is still looked up in
    // the map.
    const std::string name = Narrow(SSystem::SString(pwszName));
    if (!name.empty()) {
        for (uint32_t i = 0; i < m_pluginObjects.GetLength(); ++i) {
            if (void* p = m_pluginObjects[i]->GetProcAddress(name.c_str())) {
                return p;
            }
        }
        if (void* p = Platform::FindProgramExport(name.c_str())) {
            return p;
        }
    }
    // The lock covers only the registered natives and the standard VM's library list; the plug-ins
    // and the program's exports were searched before it. There is no early return from here on, so
    // the Unlock below is always reached.
    Lock();
    void* pFound = nullptr;
    if (auto* pElement = m_mapRegistered.Find(pwszName)) {
        pFound = pElement->m_value;
    }
    // Libraries a host loaded through the standard VM's own loader.
    for (uint32_t i = 0;
         pFound == nullptr && !name.empty() && i < StandardVM::m_plugins.GetLength(); ++i) {
        pFound = Platform::FindLibraryExport(StandardVM::m_plugins[i], name.c_str());
    }
    Unlock();
    return pFound;
}

// ---------------------------------------------------------------------------
// start and run

int EnvironmentVM::Initialize(SSystem::SFileInterface* pFile,
                              SSystem::SProgressiveUserInterface* pProgress) {
    // Started again over a loaded main module, the module would sit in two
    // slots of the module table.
    if (m_nState > STATE_INITIALIZED) {
        return 1;
    }
    m_strError.AssignText(u"");
    // The first VM to start becomes the process-wide default. A later one leaves it alone and
    // works through its own SetEnvironment call.
    if (SSystem::SEnvironmentInterface::m_pDefault == nullptr) {
        SSystem::SEnvironmentInterface::m_pDefault = static_cast<SSystem::SEnvironment*>(this);
    }
    SetEnvironment(this);
    SetDefaultMacros();
    // No file is an environment file that cannot be read.
    int nResult = pFile != nullptr ? m_docEnvironment.Read(pFile, this) : 1;
    // This runs before the read result is checked, so it also happens when there is no file or the
    // read failed.
    ApplyEnvironment(m_docEnvironment);
    if (nResult != 0) {
        m_strError.AssignText(kEnvironmentFailed);
        return nResult;
    }
    // Only the answer 2 stops the start; any other result of the update check, a failure included,
    // lets it go on. The caller gets the 2 back with an empty error text.
    if (IsAutoCheck() && CheckUpdate(pProgress) == 2) {
        m_strError.AssignText(u"");
        return 2;
    }
    if (HasPendingFiles()) {
        SSystem::SString strValue;
        // The "script" key is asked first and the "nivolen" key only when that one is absent. Only
        // the value "true" passes true on to ProcessPendingFiles; with "1", for example, it gets
        // false.
        if (!GetEnvironmentString(strValue, u"script\\online\\no_confirm")) {
            GetEnvironmentString(strValue, u"nivolen\\online\\no_confirm");
        }
        nResult = ProcessPendingFiles(strValue == u"true", pProgress);
        if (nResult != 0) {
            m_strError.AssignText(u"");
            return nResult;
        }
    }
    nResult = CheckRequirements();
    if (nResult != 0) {
        m_strError.AssignText(u"");
        return nResult;
    }
    ScriptHostVM::Initialize();
    m_nState = STATE_INITIALIZED;
    return 0;
}

int EnvironmentVM::LoadMainModule(SSystem::SFileInterface* pFile) {
    // Only state 1 is accepted, so a second main module cannot be loaded over the first;
    // UnloadMainModule has to bring the state back first.
    if (m_nState != STATE_INITIALIZED) {
        return 1;
    }
    SSystem::SFileInterface* pOpened = nullptr;
    if (pFile == nullptr) {
        SSystem::SString strPath;
        if (!GetEnvironmentString(strPath, u"script\\src")) {
            GetEnvironmentString(strPath, u"nivolen\\src");
        }
        if (!strPath.IsEmpty()) {
            pOpened = static_cast<StandardVM*>(this)->OpenFile(strPath, kOpenMode);
        }
        if (pOpened == nullptr) {
            m_strError.AssignText(kModuleReadFailed);
            return 1;
        }
        pFile = pOpened;
    }
    int nResult = m_module.ReadModule(pFile);
    // Only a file opened here is deleted. When the caller passed one, pOpened is null, the delete
    // does nothing and the file stays the caller's.
    delete pOpened;
    if (nResult != 0) {
        m_module.Clear();
        m_strError.AssignText(kModuleReadFailed);
        // A read failure returns ReadModule's own result, which need not be 1.
        return nResult;
    }
    // The answer is an error text, with null for success. After a failure the module is detached
    // before it is cleared, so that no slot of the module table is left pointing at an emptied
    // module.
    if (const char16_t* pwszError = AttachModule(&m_module, -1)) {
        vslDebugPrintf("%s\n", Narrow(SSystem::SString(pwszError)).c_str());
        DetachModule(&m_module);
        m_module.Clear();
        m_strError.AssignText(kModuleInitFailed);
        return 1;
    }
    if (IsEnabledMirel2JITCompiler()) {
        m_module.m_bCompileAllowed = true;
        // The first argument is 0 when the boundary setting is on and 1 when it is off. The result
        // is not looked at: the module counts as loaded whether or not it was compiled.
        m_module.CompileNative(IsEnabledMirel2JITBoundary() ? 0 : 1, GetJITProcessorFeatures());
        m_module.m_bCompileAllowed = false;
    }
    m_nState = STATE_MODULE_LOADED;
    return 0;
}

int EnvironmentVM::UnloadMainModule() {
    // Called from a native while the initialiser or main runs: the code
    // under the running thread stays.
    if (m_nState == STATE_STATIC_INITIALIZING || m_nState == STATE_RUNNING_MAIN) {
        return 1;
    }
    // States 2, 4 and 6 hold a module that is not running and are released. In states 0 and 1
    // there is nothing to unload, and the call still succeeds.
    if (m_nState > STATE_INITIALIZED) {
        ReleaseModule(&m_module);
        m_module.Clear();
        m_nState = STATE_INITIALIZED;
    }
    return 0;
}

int EnvironmentVM::Run(const char16_t* pwszArgument) {
    // The result is dropped because the state carries it: a failed initialiser leaves state 2, and
    // Main then returns 1. An initialiser that answers 5 thus makes Run return 1, not 5. After
    // main has returned, another Run gives 1 until the module is unloaded and loaded again.
    StaticInitialize();
    return Main(pwszArgument);
}

int EnvironmentVM::CallMainThread(uint32_t nEntry, const uint64_t* pArgs, uint32_t nCount,
                                  const char* pszFailure) {
    VMThread* pMain = GetMainThread();
    const int32_t nIndex = m_module.GetModuleIndex();
    // A negative index means the module is not attached, so no code segment handle can be formed
    // for it.
    if (pMain == nullptr || nIndex < 0) {
        vslDebugPrintf("%s", pszFailure);
        return 1;
    }
    // The segment handle is the base plus the module index: index 2 gives 0x01000002. A non-null
    // answer from RunFunction is an unhandled exception.
    if (pMain->RunFunction(nEntry, kCodeSegment + uint32_t(nIndex), pArgs, nCount) != nullptr) {
        vslDebugPrintf("%s", pszFailure);
        return 1;
    }
    return 0;
}

int EnvironmentVM::StaticInitialize() {
    if (m_nState != STATE_MODULE_LOADED) {
        return 1;
    }
    const uint32_t nEntry = m_module.GetHeader().m_nStaticInitializer;
    // A module without an initialiser goes straight to state 4, so Main can follow.
    if (nEntry != ExecutableModule::NO_ENTRY) {
        VMThread* pMain = GetMainThread();
        Context* pContext = pMain != nullptr ? pMain->GetThreadContext() : nullptr;
        // What an earlier call left in r0 is not the initialiser's answer.
        if (pContext != nullptr) {
            pContext->regs[VCSMirel2Processor::REG_ACC] = 0;
        }
        m_nState = STATE_STATIC_INITIALIZING;
        const int nFailed = CallMainThread(nEntry, nullptr, 0, "exception at StaticInitialize\n");
        // The state is set back before the result is checked. After a failure the module is thus
        // loaded but not initialised: Main refuses, while unloading it or trying again is
        // possible.
        m_nState = STATE_MODULE_LOADED;
        if (nFailed != 0) {
            return 1;
        }
        // A non-zero r0 is a failure; its low 32 bits are the result, and
        // a failure whose low half is 0 still answers 1, not success.
        const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
        if (nResult != 0) {
            // For example, 7 returns 7, 0xFFFFFFFF returns -1 and 0x100000000, whose low half is
            // 0, returns 1.
            return uint32_t(nResult) != 0 ? int(uint32_t(nResult)) : 1;
        }
    }
    m_nState = STATE_STATIC_INITIALIZED;
    return 0;
}

int EnvironmentVM::Main(const char16_t* pwszArgument) {
    if (m_nState != STATE_STATIC_INITIALIZED) {
        return 1;
    }
    const uint32_t nEntry = m_module.GetHeader().m_nMainFunction;
    if (nEntry != ExecutableModule::NO_ENTRY) {
        VMThread* pMain = GetMainThread();
        auto* pShell =
            pMain != nullptr ? dynamic_cast<VCSMirel2Processor::ContextShell*>(pMain) : nullptr;
        uint32_t nSlots = 0;
        // PushString puts the argument text on the main thread's stack and reports in nSlots how
        // much it used. If it fails, the state stays at 4.
        if (pShell == nullptr || pShell->PushString(nSlots, pwszArgument, -1) != nullptr) {
            vslDebugPrintf("exception at main\n");
            return 1;
        }
        // The stack pointer is read right after the push, when it refers to the pushed text; that
        // value is main's single argument.
        const uint64_t nArgument = pShell->regs[VCSMirel2Processor::REG_SP];
        m_nState = STATE_RUNNING_MAIN;
        const int nFailed = CallMainThread(nEntry, &nArgument, 1, "exception at main\n");
        m_nState = STATE_MAIN_RETURNED;
        if (nFailed != 0) {
            return 1;
        }
        // Takes the pushed text off the stack again, only after main has returned, because main
        // reads it there.
        pShell->ReleaseStack(int32_t(nSlots));
    }
    // A module without a main function also ends in state 6 and succeeds. What main leaves in r0
    // is not looked at, so a 0 from here says only that it ran without an unhandled exception.
    m_nState = STATE_MAIN_RETURNED;
    return 0;
}

// ---------------------------------------------------------------------------
// state

int EnvironmentVM::SaveState(SSystem::SFileInterface* pFile) {
    // The host thread stays locked from the preparation to the end of the write, and is unlocked
    // whether or not a step fails.
    VMThread* pHost = LockHostThread();
    Context* pContext = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    int nResult = PrepareSave(this, pContext);
    if (nResult == 0) {
        nResult = SaveFullState(pFile, this, pContext);
    }
    UnlockHostThread(pHost);
    return nResult;
}

int EnvironmentVM::LoadState(SSystem::SFileInterface* pFile) {
    VMThread* pHost = LockHostThread();
    Context* pContext = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    int nResult = LoadFullState(pFile, this, pContext);
    // Each step needs the one before: relinking works on the state just loaded, and threads resume
    // only once it is relinked. The first non-zero result skips the rest and is returned.
    if (nResult == 0) {
        nResult = RelinkAfterLoad(this, pContext);
    }
    if (nResult == 0) {
        nResult = ResumeAfterLoad(this, pContext);
    }
    UnlockHostThread(pHost);
    return nResult;
}

// ---------------------------------------------------------------------------
// the environment file's elements

void EnvironmentVM::ReadOtherElement(SSystem::SXMLDocument& element) {
    const SSystem::SString& strTag = element.GetTag();
    if (strTag == u"module") {
        ReadModuleElement(element);
    } else if (strTag == u"fonts") {
        ReadFontsElement(element);
    } else if (strTag == u"sound") {
        ReadSoundElement(element);
    } else if (strTag == u"opengl") {
        ReadOpenGLElement(element);
    }
}

void EnvironmentVM::ReadModuleElement(SSystem::SXMLDocument& element) {
    const SSystem::SString* pFile = FindValue(element, u"file");
    if (pFile == nullptr) {
        return;
    }
    const std::string path = Narrow(*pFile);
    // An empty "arg" counts as absent, so the plug-in gets null and not an empty text.
    const SSystem::SString* pArgument = FindValue(element, u"arg");
    // The result is ignored: a plug-in that does not load is reported on the debug output, and the
    // start-up goes on without it.
    LoadPlugin(path.c_str(), pArgument != nullptr ? pArgument->GetText() : nullptr);
}

int EnvironmentVM::LoadPlugin(const char* pszPath, const char16_t* pwszArgument) {
    std::string strReason;
    void* hLibrary = Platform::LoadSharedLibraryFile(pszPath, &strReason);
    if (hLibrary == nullptr) {
        vslDebugPrintf("failed to load plug-in '%s': %s\n", pszPath != nullptr ? pszPath : "",
                       strReason.c_str());
        return 1;
    }
    void* pEntry = Platform::FindLibraryExport(hLibrary, PLUGIN_ENTRY_DECORATED);
    // The decorated name follows the 32-bit Windows stdcall form, in which "@4" counts the bytes
    // of arguments. A library with neither name is still kept, with a null table, so that
    // FindExport can use its exports.
    if (pEntry == nullptr) {
        pEntry = Platform::FindLibraryExport(hLibrary, PLUGIN_ENTRY);
    }
    PLUGIN_CALLBACKS* pCallbacks = nullptr;
    if (pEntry != nullptr) {
        pCallbacks = reinterpret_cast<PluginEntryPoint>(pEntry)(PLUGIN_VERSION);
    }
    auto* pPlugin = new PluginObject(pCallbacks, hLibrary);
    if (pCallbacks != nullptr && pCallbacks->pfnInit != nullptr) {
        pCallbacks->pfnInit(this, pwszArgument);
    }
    // The plug-in joins the list only after its init function has returned. During that call it
    // receives no hooks, and FindExport does not search its library.
    AddPlugin(pPlugin);
    return 0;
}

void EnvironmentVM::AddPlugin(PluginInterface* pPlugin) {
    // Null is dropped here because the hooks and FindExport use the list's entries without a null
    // check.
    if (pPlugin != nullptr) {
        m_pluginObjects.Add(pPlugin);
    }
}

void EnvironmentVM::ReadFontsElement(SSystem::SXMLDocument& element) {
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = element.GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SSystem::SXMLDocument::nodeElement) {
            continue;
        }
        if (pChild->GetTag() == u"filter") {
            ReadFontFilterElement(*pChild);
        } else if (pChild->GetTag() == u"file") {
            ReadFontFileElement(*pChild);
        }
    }
}

void EnvironmentVM::ReadFontFilterElement(SSystem::SXMLDocument& element) {
    const SSystem::SString* pIn = element.FindAttribute(u"in");
    const SSystem::SString* pOut = element.FindAttribute(u"out");
    if (pIn != nullptr && pOut != nullptr) {
        MirelGL::MGLFont::AddFontRemap(pIn->GetText(), pOut->GetText());
    }
}

void EnvironmentVM::ReadFontFileElement(SSystem::SXMLDocument& element) {
    const SSystem::SString* pName = element.FindAttribute(u"name");
    const SSystem::SString* pPath = element.FindAttribute(u"path");
    if (pName == nullptr || pPath == nullptr) {
        return;
    }
    // The narrow path serves only the debug messages; the file is opened by the original UTF-16
    // path.
    const std::string path = Narrow(*pPath);
    SSystem::SFileInterface* pFile = static_cast<StandardVM*>(this)->OpenFile(*pPath, kOpenMode);
    if (pFile == nullptr) {
        vslDebugPrintf("failed to open bitmap font '%s'\n", path.c_str());
        return;
    }
    auto* pLoader = new MirelGL::MGLBitmapFontLoader;
    // The default is in kilobytes like the attribute, hence the factor 64, which FontCacheUnits
    // divides out again.
    const uint32_t nKilobytes = ReadDecimalAttribute(
        element, u"cache_kb", MirelGL::kBitmapFontDefaultCachePages * 64, 0xFFFFFFFFu);
    pLoader->SetCacheLimit(FontCacheUnits(nKilobytes));
    if (pLoader->Load(pFile) != 0) {
        vslDebugPrintf("failed to load bitmap font '%s'\n", path.c_str());
        delete pLoader;
        return;
    }
    vslTrace("register bitmap font %s : '%s'\n", Narrow(*pName).c_str(), path.c_str());
    // From here on the font stock holds the loader; it is deleted in this function only when
    // loading fails.
    MirelGL::MGLFont::AddFontStock(pName->GetText(), pLoader);
}

intptr_t EnvironmentVM::ReadSoundElement(SSystem::SXMLDocument& element) {
    MirelGL::MGLSoundFormat format;
    // Missing or unusable attributes fall back one by one to 44100 Hz, two channels and 16 bits. A
    // channel count of 70000 is above 0xFFFF and so gives 2; it is not cut down to the limit.
    format.frequency = ReadDecimalAttribute(element, u"frequency", 44100, 0xFFFFFFFFu);
    format.channels = ReadDecimalAttribute(element, u"channels", 2, 0xFFFF);
    format.bitsPerSample = ReadDecimalAttribute(element, u"bits_per_sample", 16, 0xFFFF);
    return MirelGL::MGLDirectSoundPlayer::InitializeDirectSound(format);
}

uint32_t EnvironmentVM::ReadDecimalAttribute(const SSystem::SXMLDocument& element,
                                             const char16_t* pwszName, uint32_t nDefault,
                                             uint32_t nMaximum) {
    const SSystem::SString* pText = element.FindAttribute(pwszName);
    if (pText == nullptr) {
        return nDefault;
    }
    const char16_t* p = pText->GetText();
    // Spaces, tabs and other characters up to U+0020 are skipped at both ends, and one plus sign
    // is allowed: " +12 " reads as 12. "-1", "12x" and an empty text give the default.
    while (*p != 0 && *p <= u' ') {
        ++p;
    }
    if (*p == u'+') {
        ++p;
    }
    uint64_t nValue = 0;
    bool bDigits = false;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        nValue = nValue * 10 + uint64_t(*p - u'0');
        // Checking after every digit keeps the value within 32 bits before the next
        // multiplication, so a long row of digits cannot overflow the 64-bit sum. With a maximum
        // of 65535, "70000" passes 7000 and stops at 70000.
        if (nValue > nMaximum) {
            return nDefault;
        }
        bDigits = true;
    }
    while (*p != 0 && *p <= u' ') {
        ++p;
    }
    // At least one digit is needed, and nothing but blanks may follow the number.
    return bDigits && *p == 0 ? uint32_t(nValue) : nDefault;
}

uint32_t EnvironmentVM::FontCacheUnits(uint32_t nKilobytes) {
    // 200 KB gives 3 units; 100 KB gives 1, which is raised to 2, as is 0.
    const uint32_t nUnits = nKilobytes / 64;
    return nUnits < 2 ? 2 : nUnits;
}

}  // namespace VCSMirel2
