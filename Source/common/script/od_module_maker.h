// The builder of a Mirel2 executable module for compiled script code: the
// emitter through which the script compiler writes every VM instruction, the
// constant image of string constants, the pool of native names the code
// calls, the places a module writer fixes up, and the sorted map from code
// positions to source positions that error reports read. Once the code is
// complete the maker turns its images into a loaded module of its own (it is
// an ExecutableModule), which the Mirel2 machine attaches like any other.
//
// A maker is made in this process by the compiler's driver; it is never read
// from a file. Only such modules may call the script runtime's natives.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_module.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
}

namespace Ondrel {

class ODParenthesis;

// One entry of the code-to-source map. The token group is the group's
// address in this process, so the entry carries a whole pointer.
struct CODE_SOURCE_POSITION {
    uint32_t m_nCodePosition = 0;
    ODParenthesis* m_pGroup = nullptr;
    int32_t m_iSource = 0;
};

class QGX_EXPORT ExecutableModuleMaker : public VCSMirel2::ExecutableModule {
    VSL_DECLARE_DYNAMIC(ExecutableModuleMaker)
public:
    // The segment word of the constant image of module 0; string constants
    // are loaded as (CONST_SEGMENT << 32) | position and fixed up when the
    // module is placed.
    static constexpr uint32_t CONST_SEGMENT = 0x05000000u;

    ExecutableModuleMaker();
    ~ExecutableModuleMaker() override;

    // --- the emitter: each appends one instruction at the code position ---
    // Load of memory type t into d from base b + displacement s (+ index x
    // when x >= 0; ignored for a base of 16 or more).
    void EmitLoad(uint32_t d, uint32_t t, uint32_t b, int32_t s, int32_t x = -1);
    void EmitStore(uint32_t r, uint32_t t, uint32_t b, int32_t s);
    void EmitLoadImmediate(uint32_t d, uint64_t v);
    void EmitLoadInteger(uint32_t d, int64_t v);
    void EmitLoadReal(uint32_t d, double v);
    // A null text loads the null pointer; every other text gets a copy of
    // its own in the constant image.
    void EmitLoadString(uint32_t d, const char16_t* pwszText);
    void EmitMove(uint32_t d, uint32_t s);
    void EmitAddImmediate(uint32_t d, uint32_t s, int32_t i);
    void EmitMultiplyImmediate(uint32_t d, uint32_t s, int32_t i);
    void EmitPush(uint32_t r);
    void EmitPushRange(uint32_t f, uint32_t n);
    void EmitPop(uint32_t r);
    // The position of the 4-byte amount.
    uint32_t EmitAdjustStack(int32_t a);
    // Jumps give the end position of the instruction; a forward jump is
    // written with target 0 (or with EmitJumpIfFalse) and completed with
    // PatchJump(end, target).
    uint32_t EmitJump(uint32_t nTarget);
    uint32_t EmitJumpIfTrue(uint32_t r, uint32_t nTarget);
    uint32_t EmitJumpIfFalse(uint32_t r);
    void PatchJump(uint32_t nEnd, uint32_t nTarget);
    void EmitCallNative(const char16_t* pwszName);
    void EmitOp1(uint32_t o, uint32_t a);
    void EmitOp2(uint32_t o, uint32_t a, uint32_t b);
    void EmitOp3(uint32_t o, uint32_t a, uint32_t b, uint32_t c);
    void EmitMathOp(uint32_t k, uint32_t d, uint32_t s);
    uint32_t GetCodePosition();

    // The name's number in the native-name pool (first use order, from 0).
    uint32_t AddNativeName(const char16_t* pwszName);
    void AddSourcePosition(uint32_t nCodePosition, ODParenthesis* pGroup, int32_t iSource);
    // The last entry not after the position (the first entry for a position
    // before it); null for an empty map.
    const CODE_SOURCE_POSITION* FindSourcePosition(uint32_t nCodePosition) const;

    // True once a write to either image has failed: the code is incomplete
    // and must not run.
    bool HasWriteFailed() const { return m_bWriteFailed; }

    // --- the module ---
    // Names the function whose code is [nOffset, nOffset + nLength) of the
    // code image. nFlags is the record's flag word: 0x20
    // (ExecutableModule::FUNCTION_NATIVE) has the native code compiler
    // compile the function when the module is attached.
    void AddFunction(const char16_t* pwszName, uint32_t nOffset, uint32_t nLength,
                     uint32_t nFlags = 0);
    // Writes the module file (its chunks) for the images, the native names,
    // the fix-up lists and the functions; 0, or 1 when a write fails.
    int WriteModule(SSystem::SFileInterface* pFile);
    // Turns the images into this module's loaded form, as a module read
    // from WriteModule's output; 0, or 1 on failure (also while the module
    // is attached). Attach the module to the Mirel2 machine afterwards.
    int BuildModule();
    // True after BuildModule: the module is this process's own, and its code
    // may call the script runtime's natives.
    bool IsBuiltInProcess() const override { return m_bBuilt; }
    // A module read from a file is never trusted, even one WriteModule wrote.
    int ReadModule(SSystem::SFileInterface* pFile) override;

    // --- what was written (for the writer and for tests) ---
    SSystem::SByteBuffer& GetCodeFile() { return m_fileCode; }
    SSystem::SByteBuffer& GetConstFile() { return m_fileConst; }
    uint32_t GetNativeNameCount() const { return m_poolNativeName.GetLength(); }
    const SSystem::SString* GetNativeName(uint32_t nIndex) const;
    const SSystem::SArray<uint32_t>& GetStringFixups() const { return m_posStringFixup; }
    const SSystem::SArray<uint32_t>& GetNativeFixups() const { return m_posNativeFixup; }
    const SSystem::SArray<CODE_SOURCE_POSITION>& GetSourceMap() const { return m_mapSourcePos; }

private:
    void WriteCode(const uint8_t* pBytes, uint32_t nCount);
    void WriteConst(const uint8_t* pBytes, uint32_t nCount);
    // The number of source positions whose code position is not after the
    // given one (the map is sorted by code position).
    uint32_t CountSourcePositionsNotAfter(uint32_t nCodePosition) const;
    // The module file's bytes; 0, or 1 when the images are incomplete or a
    // place to fix up lies outside the code image.
    int AssembleModule(SSystem::SArray<uint8_t>& bytes);

    SSystem::SByteBuffer m_fileCode;
    SSystem::SByteBuffer m_fileConst;
    SSystem::SPointerArray<SSystem::SString> m_poolNativeName;
    // Numbers into m_poolNativeName, sorted by name.
    SSystem::SArray<uint32_t> m_indexNativeName;
    SSystem::SArray<uint32_t> m_posStringFixup;
    SSystem::SArray<uint32_t> m_posNativeFixup;
    SSystem::SArray<CODE_SOURCE_POSITION> m_mapSourcePos;
    struct FUNCTION_RECORD {
        SSystem::SString m_strName;
        uint32_t m_nOffset = 0;
        uint32_t m_nLength = 0;
        uint32_t m_nFlags = 0;
    };
    SSystem::SPointerArray<FUNCTION_RECORD> m_functions;
    bool m_bWriteFailed = false;
    bool m_bBuilt = false;
};

}  // namespace Ondrel
