// The environment VM: the virtual machine that runs an application. It is a
// script host (script threads, segment mapping) and at the same time the
// application's environment: it reads the environment file, runs the
// start-up sequence, loads the plug-in libraries and the engine's settings
// (fonts, sound, OpenGL) that the file names, loads the main module, runs
// its static initialiser and main function, and saves and restores the
// whole VM state. A host drives it in this order: Initialize,
// LoadMainModule, Run (or StaticInitialize and Main), then Shutdown or
// destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/environment/s_environment.h"
#include "common/system/s_array.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class S3DShaderBinaryLibrary;
}

namespace VCSMirel2 {

class QGX_EXPORT EnvironmentVM : public ScriptHostVM,
                                 public SSystem::SEnvironment,
                                 public SSystem::SParserErrorInterface {
    VSL_DECLARE_DYNAMIC(EnvironmentVM)
public:
    using ScriptHostVM::operator new;
    using ScriptHostVM::operator delete;

    // The run state.
    enum : uint32_t {
        STATE_NEW = 0,
        STATE_INITIALIZED = 1,
        STATE_MODULE_LOADED = 2,
        STATE_STATIC_INITIALIZING = 3,
        STATE_STATIC_INITIALIZED = 4,
        STATE_RUNNING_MAIN = 5,
        STATE_MAIN_RETURNED = 6,
    };

    // The table a plug-in's entry point returns, in this order. The VM
    // passed is the environment VM itself; every function uses the
    // platform's C calling convention.
    struct PLUGIN_CALLBACKS {
        // Once, right after loading (argument: null when the element has
        // none); the result is not looked at. Must be present.
        int32_t (*pfnInit)(EnvironmentVM* pVM, const char16_t* pwszArgument);
        // When the plug-in is deleted, before its library is unloaded. Must
        // be present.
        void (*pfnRelease)();
        // The hooks; each may be null.
        void (*pfnModuleAttached)(EnvironmentVM* pVM, uint32_t nIndex, ExecutableModule* pModule);
        void (*pfnModuleDetached)(EnvironmentVM* pVM, uint32_t nIndex, ExecutableModule* pModule);
        void (*pfnThreadAttached)(EnvironmentVM* pVM, Object* pThread);
        void (*pfnThreadDetached)(EnvironmentVM* pVM, Object* pThread);
        // The new flags.
        uint32_t (*pfnInterruptRequest)(EnvironmentVM* pVM, Context* pContext, uint32_t nFlags);
        // Handled when the low byte of the result is not 0.
        uint32_t (*pfnUnhandledException)(EnvironmentVM* pVM, Context* pContext,
                                          const char16_t* pwszMessage);
    };
    // The entry point's names, tried in this order, and the one argument it
    // is called with.
    static constexpr const char* PLUGIN_ENTRY_DECORATED = "_MVM_PLUGIN_ENTRYPOINT@4";
    static constexpr const char* PLUGIN_ENTRY = "MVM_PLUGIN_ENTRYPOINT";
    static constexpr uint32_t PLUGIN_VERSION = 0x10000;
    using PluginEntryPoint = PLUGIN_CALLBACKS* (*)(uint32_t nVersion);

    // A plug-in as the VM sees it: its callback table (may be null) and
    // its exports.
    class QGX_EXPORT PluginInterface : public VSLObject {
        VSL_DECLARE_DYNAMIC(PluginInterface)
    public:
        explicit PluginInterface(PLUGIN_CALLBACKS* pCallbacks = nullptr)
            : m_pCallbacks(pCallbacks) {}
        // Calls the table's release function when a table is set.
        ~PluginInterface() override;
        PluginInterface(const PluginInterface&) = delete;
        PluginInterface& operator=(const PluginInterface&) = delete;

        // The export of that name; null here.
        virtual void* GetProcAddress(const char* pszName);

        PLUGIN_CALLBACKS* m_pCallbacks;
    };

    // A plug-in loaded from a shared library.
    class QGX_EXPORT PluginObject : public PluginInterface {
        VSL_DECLARE_DYNAMIC(PluginObject)
    public:
        PluginObject(PLUGIN_CALLBACKS* pCallbacks, void* hLibrary)
            : PluginInterface(pCallbacks), m_hLibrary(hLibrary) {}
        // Release first, then the library is unloaded.
        ~PluginObject() override;

        // The library's export of that name (null without a library).
        void* GetProcAddress(const char* pszName) override;

        void* m_hLibrary;
    };

    // The main module. The standard VM hands every module it attaches to a
    // registered native code compiler; the main module goes to it only from
    // LoadMainModule, after it is attached, when the environment enables the
    // compiler, and with the environment's settings.
    class QGX_EXPORT MainModule : public ExecutableModule {
    public:
        int CompileNative(int nFlag, uint64_t nFeatures) override;

        bool m_bCompileAllowed = false;
    };

    EnvironmentVM();
    // Clears the default environment when it is this one; ends the program
    // cache (unpublished when it is this VM's, then deleted); releases the
    // main module when it is loaded; stops the VM's threads; deletes the
    // plug-ins in load order.
    ~EnvironmentVM() override;

    const char16_t* GetVMClassName() const override;

    // --- the VM's hooks, passed to the plug-ins in load order ---
    // The first plug-in whose function gives a non-zero low byte takes the
    // exception; otherwise the standard report.
    void ReportUnhandledException(Context* pContext, const char16_t* pwszMessage) override;
    // The flags pass through the plug-ins' functions until the interrupt
    // bit is gone. When no plug-in has an interrupt function, nothing could
    // ever take the request: it is the standard VM's exception
    // (UNHANDLED_INTERRUPT_MESSAGE), reported like any other fault.
    uint32_t OnInterruptRequest(Context* pContext, uint32_t nFlags) override;
    void OnModuleAttached(uint32_t nIndex, ExecutableModule* pModule) override;
    void OnModuleDetached(uint32_t nIndex, ExecutableModule* pModule) override;
    void OnThreadAttached(Object* pThread) override;
    void OnThreadDetached(Object* pThread) override;
    // Files open the standard VM's way: the attached modules' own files,
    // then this environment's namespace.
    using ScriptHostVM::IsExistingFile;
    using ScriptHostVM::OpenFile;
    // The standard VM's shutdown, the environment's reset and the main
    // module cleared; the VM is new again (Initialize may run again).
    void Shutdown() override;
    // The plug-ins' exports in load order, the program's own exports, then
    // the registered natives.
    void* FindExport(const char16_t* pwszName) override;

    // --- the application's start and run ---
    using ScriptHostVM::Initialize;
    // The start-up sequence from the environment file: 0, or the failing
    // step's result (the error text tells the file and module failures); 1
    // without doing anything while a main module is loaded.
    virtual int Initialize(SSystem::SFileInterface* pFile,
                           SSystem::SProgressiveUserInterface* pProgress);
    // Reads and attaches the main module (from the file, else the path that
    // "script\src" or "nivolen\src" names); 0, or 1 with the error text set.
    virtual int LoadMainModule(SSystem::SFileInterface* pFile);
    // Releases the main module (back to state 1): 0, or 1 without doing
    // anything while its initialiser or main runs.
    virtual int UnloadMainModule();
    // StaticInitialize, then Main.
    virtual int Run(const char16_t* pwszArgument);
    // 0, 1 out of order or after an exception, or what the initialiser
    // left in r0.
    virtual int StaticInitialize();
    // 0, or 1 out of order or after an exception.
    virtual int Main(const char16_t* pwszArgument);
    using ScriptHostVM::LoadState;
    using ScriptHostVM::SaveState;
    // The whole VM state; 0 or the first non-zero step.
    virtual int SaveState(SSystem::SFileInterface* pFile);
    virtual int LoadState(SSystem::SFileInterface* pFile);

    // --- the elements of the environment file that the VM reads ---
    // "module", "fonts", "sound" and "opengl", of the root and of the
    // dynamic root alike; other tags are ignored.
    void ReadOtherElement(SSystem::SXMLDocument& element) override;
    virtual void ReadModuleElement(SSystem::SXMLDocument& element);
    virtual void ReadFontsElement(SSystem::SXMLDocument& element);
    virtual void ReadFontFilterElement(SSystem::SXMLDocument& element);
    virtual void ReadFontFileElement(SSystem::SXMLDocument& element);
    // The sound layer's result.
    virtual intptr_t ReadSoundElement(SSystem::SXMLDocument& element);
    // The "opengl" element of the environment file: the OpenGL back end's
    // switches and limits, and the program cache
    // (vcs_environment_vm_opengl.cpp).
    virtual void ReadOpenGLElement(SSystem::SXMLDocument& element);

    // Loads a plug-in library and appends it (with or without a callback
    // table): 0, or 1 when the path names no regular file or the library
    // does not load (reported on the debug output with the loader's
    // reason).
    virtual int LoadPlugin(const char* pszPath, const char16_t* pwszArgument);
    // Appends a plug-in object (the VM owns it from now on); a host may
    // supply plug-ins of its own this way.
    void AddPlugin(PluginInterface* pPlugin);

    // --- state ---
    const SSystem::SString& GetErrorText() const { return m_strError; }
    ExecutableModule& GetMainModule() { return m_module; }
    uint32_t GetState() const { return m_nState; }
    uint32_t GetPluginCount() const { return m_pluginObjects.GetLength(); }
    PluginInterface* GetPlugin(uint32_t nIndex) const { return m_pluginObjects.GetAt(nIndex); }

    // Settings' numbers: a decimal value from 0 to nMaximum, else the
    // default (absent, not a number, negative or too large).
    static uint32_t ReadDecimalAttribute(const SSystem::SXMLDocument& element,
                                         const char16_t* pwszName, uint32_t nDefault,
                                         uint32_t nMaximum);
    // The bitmap font cache in 64 KB units for a "cache_kb" value in
    // kilobytes: rounded down, at least 2.
    static uint32_t FontCacheUnits(uint32_t nKilobytes);

    // The OpenGL settings' program cache (vcs_environment_vm_opengl.cpp):
    // the library read from "program_cache" and published process-wide. At
    // the end it is written back when modified, unpublished while still
    // published, and deleted.
    class QGX_EXPORT OpenGLProgramCache {
    public:
        OpenGLProgramCache() = default;
        ~OpenGLProgramCache() { Close(); }
        OpenGLProgramCache(const OpenGLProgramCache&) = delete;
        OpenGLProgramCache& operator=(const OpenGLProgramCache&) = delete;
        // Writes a modified library back, unpublishes it while it is still
        // published and deletes it; nothing without a library.
        void Close();

        MirelGL::S3DShaderBinaryLibrary* m_pLibrary = nullptr;
        SSystem::SString m_strPath;
        uint32_t m_nVersion = 0;
    };
    MirelGL::S3DShaderBinaryLibrary* GetShaderBinaryLibrary() const {
        return m_programCache.m_pLibrary;
    }

protected:
    // Runs a function of the main module on the main thread; the debug text
    // and 1 after an unhandled exception.
    int CallMainThread(uint32_t nEntry, const uint64_t* pArgs, uint32_t nCount,
                       const char* pszFailure);

    SSystem::SString m_strError;
    MainModule m_module;
    SSystem::SObjectArray<PluginInterface> m_pluginObjects;
    OpenGLProgramCache m_programCache;
    // Written by the thread that runs main (a child machine's runs on a
    // thread of its own) and read by others, as a parent's state save does.
    std::atomic<uint32_t> m_nState{STATE_NEW};
};

}  // namespace VCSMirel2
