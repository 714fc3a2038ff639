// An executable module as loaded from its file: code and data images, the
// tables that name its functions, symbols, classes and natives, and the
// places in the code image that placing and linking complete.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_sort_array.h"
#include "common/vm/vcs_name_table.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT ExecutableModule : public VSLObject {
    VSL_DECLARE_DYNAMIC(ExecutableModule)
public:
    static constexpr uint32_t NO_ENTRY = 0xFFFFFFFFu;

    // The body of "header  ".
    struct MODULE_HEADER {
        uint8_t m_reserved[16];
        uint32_t m_nInitialStackSize;
        uint32_t m_nHeapSize;
        uint32_t m_nMainFunction;
        uint32_t m_nStaticInitializer;
        uint32_t m_nThirdEntry;
    };
    static_assert(sizeof(MODULE_HEADER) == 36, "the module header is a 36-byte record");

    // Function flag: the native code compiler may translate the function.
    static constexpr uint32_t FUNCTION_NATIVE = 0x20;

    struct FUNCTION_INFO {
        uint32_t m_nFlags = 0;
        uint32_t m_nCodeOffset = 0;
        int32_t m_nCodeSize = -1;
        uint32_t m_nExtraLength = 0;
        // The complete blocks in file order: tag (u32), size (u32), bytes.
        SSystem::SArray<uint8_t> m_blocks;

        // Number of blocks, and the one at an index (false past the end).
        uint32_t GetBlockCount() const;
        bool GetBlock(uint32_t nIndex, uint32_t& nTag, const uint8_t*& pData,
                      uint32_t& nSize) const;
    };

    struct SYMBOL_INFO {
        uint8_t m_reserved[8];
        uint32_t m_nOffset;   // VM address: offset,
        uint32_t m_hSegment;  // then segment handle (kind in bits 31-24)
    };
    static_assert(sizeof(SYMBOL_INFO) == 16, "a symbol record is 16 bytes");

    using OffsetArray = SSystem::SArray<uint32_t>;
    using OffsetMap = SSystem::SStrSortObjectArray<OffsetArray>;
    using FunctionMap = SSystem::SStrSortObjectArray<FUNCTION_INFO>;
    using SymbolMap = SSystem::SStrSortObjectArray<SYMBOL_INFO>;

    // The native code compiler's entry, registered by the compiler at set-up.
    // The release routine frees what it left in the native code buffers.
    using CompileNativeRoutine = int (*)(ExecutableModule* pModule, int nFlag, uint64_t nFeatures);
    using ReleaseNativeRoutine = void (*)(void* pNativeCode);
    static void SetCompileNativeRoutine(CompileNativeRoutine pfnCompile,
                                        ReleaseNativeRoutine pfnRelease);

    ExecutableModule();
    ~ExecutableModule() override;
    ExecutableModule(const ExecutableModule&) = delete;
    ExecutableModule& operator=(const ExecutableModule&) = delete;

    // Places the module at a VM index: self references get the index, class
    // and native indexes become the VM's. Returns the number of symbols.
    virtual uint32_t Relocate(int32_t nIndex, NameTable& vmClassNames, NameTable& vmNativeNames);
    // Resolves the imports against the VM's modules (null slots allowed);
    // the number of imported names no module defines.
    virtual uint32_t LinkImports(ExecutableModule* const* ppModules, uint32_t nCount);
    // Releases images, tables and lists; the index and header stay.
    virtual void Clear();
    // Loads from an open file. 0, or 1 when it is not a chunk file, a record
    // is shorter than its contents, or a place to complete lies outside the
    // code image.
    virtual int ReadModule(SSystem::SFileInterface* pFile);
    // The native code compiler over the module's functions; 1 when no
    // compiler is registered.
    virtual int CompileNative(int nFlag, uint64_t nFeatures);
    // True only for a module made in this process by a trusted builder,
    // never for one read from a file: such a module may call the natives
    // whose names are restricted (NativeBinding::IsRestrictedNativeName).
    virtual bool IsBuiltInProcess() const { return false; }

    // The name of the first function (name order) whose code holds the
    // offset, with its record; null when none does.
    const char16_t* FindFunctionAt(uint32_t nCodeOffset, const FUNCTION_INFO** ppInfo) const;

    int32_t GetModuleIndex() const { return m_nModuleIndex; }
    void SetModuleIndex(int32_t nIndex) { m_nModuleIndex = nIndex; }
    const MODULE_HEADER& GetHeader() const { return m_header; }
    DualBufferObject* GetCodeImage() const { return m_pCode; }
    BufferObject* GetGlobalImage() const { return m_pGlobal; }
    BufferObject* GetConstImage() const { return m_pConst; }
    BufferObject* GetSharedImage() const { return m_pShared; }
    const OffsetArray& GetInitFunctions() const { return m_initFunctions; }
    const OffsetArray& GetTermFunctions() const { return m_termFunctions; }
    const NameTable& GetClassNames() const { return m_classNames; }
    const NameTable& GetNativeNames() const { return m_nativeNames; }
    // The module's name of the native that the VM index stands for since
    // Relocate, or null (not relocated, or no native of the module has it).
    const char16_t* FindNativeNameOfIndex(uint32_t nVmIndex) const;
    const FunctionMap& GetFunctions() const { return m_functions; }
    const SymbolMap& GetSymbols() const { return m_symbols; }
    const FUNCTION_INFO* FindFunction(const char16_t* pwszName) const {
        return m_functions.Lookup(pwszName);
    }
    const SYMBOL_INFO* FindSymbol(const char16_t* pwszName) const {
        return m_symbols.Lookup(pwszName);
    }
    // Self-reference lists A to D (0 to 3).
    const OffsetArray& GetSelfReferences(uint32_t nList) const { return m_selfRefs[nList & 3]; }
    const OffsetArray& GetClassReferences() const { return m_classRefs; }
    const OffsetArray& GetNativeReferences() const { return m_nativeRefs; }
    // Import lists E, F, G (symbols, 0 to 2) and H (functions, 3).
    const OffsetMap& GetImports(uint32_t nList) const { return m_imports[nList & 3]; }
    void* GetNativeCode(uint32_t nIndex) const { return m_pNativeCode[nIndex & 1]; }
    void SetNativeCode(uint32_t nIndex, void* p) { m_pNativeCode[nIndex & 1] = p; }
    // Base of the code region that holds all of the module's compiled code
    // (at most 2 GiB): every native entry of the code image's entry table
    // (companion 0) is a 32-bit offset from it. Null while nothing is
    // compiled; the compiler sets it with the native code buffers.
    const uint8_t* GetNativeRegion() const { return m_pNativeRegion; }
    void SetNativeRegion(const uint8_t* p) { m_pNativeRegion = p; }
    // The module's own file opener: files that travel with the module (the
    // folder or archive it came from), asked by the VM it is attached to
    // before the environment's namespace (StandardVM::OpenFile and
    // IsExistingFile). Not owned; null (the default) when the module has
    // none. Clear keeps it: it belongs to where the module lives, not to
    // what was read.
    SSystem::SFileOpener* GetFileOpener() const { return m_pFileOpener; }
    void SetFileOpener(SSystem::SFileOpener* pOpener) { m_pFileOpener = pOpener; }

protected:
    // The loaded form's tables, for a builder in this process that fills
    // them directly, as ReadModule fills them from the records of a file.
    MODULE_HEADER& EditHeader() { return m_header; }
    FunctionMap& EditFunctions() { return m_functions; }
    OffsetArray& EditSelfReferences(uint32_t nList) { return m_selfRefs[nList & 3]; }
    NameTable& EditNativeNames() { return m_nativeNames; }
    OffsetArray& EditNativeReferences() { return m_nativeRefs; }
    // Every place to complete lies inside the code image (ReadModule's
    // last check).
    bool CheckReferences() const;

private:
    class Reader;

    int32_t m_nModuleIndex = -1;
    SSystem::SFileOpener* m_pFileOpener = nullptr;
    MODULE_HEADER m_header;
    DualBufferObject* m_pCode;
    BufferObject* m_pGlobal;
    BufferObject* m_pConst;
    BufferObject* m_pShared;
    OffsetArray m_initFunctions;
    OffsetArray m_termFunctions;
    NameTable m_classNames;
    NameTable m_nativeNames;
    FunctionMap m_functions;
    SymbolMap m_symbols;
    OffsetArray m_selfRefs[4];
    OffsetArray m_classRefs;
    OffsetArray m_nativeRefs;
    // The VM index of each native name (Relocate's), -1 where none.
    SSystem::SArray<int32_t> m_nativeIndexes;
    OffsetMap m_imports[4];
    void* m_pNativeCode[2] = {nullptr, nullptr};
    const uint8_t* m_pNativeRegion = nullptr;

    static CompileNativeRoutine s_pfnCompileNative;
    static ReleaseNativeRoutine s_pfnReleaseNative;
};

}  // namespace VCSMirel2
