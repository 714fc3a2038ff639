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
#include <cstring>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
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
    // The VM register that holds the position while the code runs (one
    // that depends on the path taken), or -1: m_iSource is the position.
    int32_t m_nPositionRegister = -1;
};

// A call of compiled code on the VM's stack: its code from the first push
// of its arguments to its return address, and the source position whose
// error the call raises (a stack with no room left for the callee).
struct CODE_CALL_SITE {
    uint32_t m_nStart = 0;
    uint32_t m_nReturn = 0;
    ODParenthesis* m_pGroup = nullptr;
    int32_t m_iSource = 0;
};

// Where the return address of the call that entered a compiled function
// lies (the register's value plus the displacement) while a fault leaves
// the code offset: a place in its entry before its frame is complete, or
// kAnyPosition for every other place in the module's functions.
struct CODE_FRAME_ENTRY {
    static constexpr uint32_t kAnyPosition = ~uint32_t(0);
    uint32_t m_nCodePosition = 0;
    uint32_t m_nRegister = 0;
    int32_t m_nDisplacement = 0;
};

// One image the emitter writes (code or constants): bytes and a position,
// used as an in-memory file. Read, Write, Seek and SetLength behave as the
// system layer's byte buffer does (Write overwrites up to the end and never
// lengthens; SetLength zero-fills). The emitter appends through Put, which
// lengthens the image without clearing what it writes anyway and grows the
// storage by doubling.
class QGX_EXPORT ODImageFile final : public SSystem::SFileInterface {
public:
    ODImageFile() = default;
    ~ODImageFile() override = default;

    // The bytes; their length is the image's.
    SSystem::SArray<uint8_t>& GetBytes() { return m_bytes; }
    const SSystem::SArray<uint8_t>& GetBytes() const { return m_bytes; }
    uint8_t* GetBuffer() { return m_bytes.GetData(); }
    // Sets the length (new bytes zero); the position stays within it.
    void SetLength(uint32_t nLength);
    // Writes at the position, lengthening the image as needed; false (and
    // nothing written) when it would pass 4 GiB or cannot grow.
    bool Put(const uint8_t* pBytes, uint32_t nCount) {
        uint8_t* p = Room(nCount);
        if (p == nullptr) {
            return false;
        }
        if (nCount != 0) {
            std::memcpy(p, pBytes, nCount);
        }
        Advance(nCount);
        return true;
    }
    // Storage for nCount bytes from the position (growing it), to be
    // written and then taken in by Advance; null when it cannot grow or
    // would pass 4 GiB. What lies there is not part of the image yet.
    uint8_t* Room(uint32_t nCount) {
        if (uint64_t(m_nPosition) + nCount > m_bytes.GetCapacity()) {
            return Grow(nCount);
        }
        return m_bytes.GetData() + m_nPosition;
    }
    // Moves the position past nCount bytes written into the room,
    // lengthening the image when it passes the end.
    void Advance(uint32_t nCount) {
        m_nPosition += nCount;
        m_bytes.Extend(m_nPosition);
    }

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.GetLength(); }
    // Clipped to 0 and to the length.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override;

private:
    // Storage whose length may be raised within the capacity without
    // clearing: every byte from the position to the new end is written next.
    class Bytes : public SSystem::SArray<uint8_t> {
    public:
        void Extend(uint32_t nEnd) {
            if (nEnd > m_nLength) {
                m_nLength = nEnd;
            }
        }
        bool SetCapacity(uint32_t nCapacity) { return Reallocate(nCapacity); }
    };
    // Room after growing the storage.
    uint8_t* Grow(uint32_t nCount);

    Bytes m_bytes;
    uint32_t m_nPosition = 0;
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
    // A pop right after a push of a register becomes a move of it (nothing
    // for the same register), as long as nothing can have taken the
    // position between as a target: no GetCodePosition, PatchJump or
    // AddSourcePosition since the push.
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
    // Native calls written so far.
    uint32_t GetNativeCallCount() const { return m_posNativeFixup.GetLength(); }
    // How many jumps were completed (PatchJump): a place where paths join.
    uint32_t GetPatchCount() const { return m_nPatches; }
    void EmitOp1(uint32_t o, uint32_t a);
    void EmitOp2(uint32_t o, uint32_t a, uint32_t b);
    void EmitOp3(uint32_t o, uint32_t a, uint32_t b, uint32_t c);
    void EmitMathOp(uint32_t k, uint32_t d, uint32_t s);
    uint32_t GetCodePosition() {
        m_nPushEnd = NO_PUSH;
        ++m_nObserved;
        return uint32_t(m_fileCode.GetPosition());
    }
    // How often a position was observed (GetCodePosition, PatchJump,
    // AddSourcePosition): while it stays the same, the code written since
    // runs only after what was written before it, as the pop after a push
    // assumes.
    uint32_t GetObservedCount() const { return m_nObserved; }

    // The name's number in the native-name pool (first use order, from 0).
    uint32_t AddNativeName(const char16_t* pwszName);
    void AddSourcePosition(uint32_t nCodePosition, ODParenthesis* pGroup, int32_t iSource,
                           int32_t nPositionRegister = -1);
    // The last entry not after the position (the first entry for a position
    // before it); null for an empty map.
    const CODE_SOURCE_POSITION* FindSourcePosition(uint32_t nCodePosition) const;
    // The calls of compiled code and the entries' places (see their
    // records): where a stack that ran out reports its error.
    void AddCallSite(const CODE_CALL_SITE& site);
    void AddFrameEntry(const CODE_FRAME_ENTRY& entry);
    // The innermost call whose code holds the position (the position before
    // its return address), or null.
    const CODE_CALL_SITE* FindCallSite(uint32_t nCodePosition) const;
    // The call whose return address is the position, or null.
    const CODE_CALL_SITE* FindCallReturn(uint32_t nReturn) const;
    // The entry's place a fault at the position left, else the one for
    // any place, else null.
    const CODE_FRAME_ENTRY* FindFrameEntry(uint32_t nCodePosition) const;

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
    // The code positions of the module's main function and static
    // initialiser (NO_ENTRY, the default, for none): a module written to be
    // an application's main module names them in its header.
    void SetEntryPoints(uint32_t nMain, uint32_t nStaticInitializer) {
        m_nMainEntry = nMain;
        m_nStaticInitializerEntry = nStaticInitializer;
    }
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
    ODImageFile& GetCodeFile() { return m_fileCode; }
    ODImageFile& GetConstFile() { return m_fileConst; }
    uint32_t GetNativeNameCount() const { return m_nativeStart.GetLength(); }
    const SSystem::SString* GetNativeName(uint32_t nIndex) const;
    const SSystem::SArray<uint32_t>& GetStringFixups() const { return m_posStringFixup; }
    const SSystem::SArray<uint32_t>& GetNativeFixups() const { return m_posNativeFixup; }
    const SSystem::SArray<CODE_SOURCE_POSITION>& GetSourceMap() const { return m_mapSourcePos; }

private:
    class Instruction;
    // Makes the instruction written into the code image's room part of it.
    void WriteCode(Instruction& i);
    void WriteConst(const uint8_t* pBytes, uint32_t nCount);
    // The number of source positions whose code position is not after the
    // given one (the map is sorted by code position).
    uint32_t CountSourcePositionsNotAfter(uint32_t nCodePosition) const;
    // The module file's bytes; 0, or 1 when the images are incomplete or a
    // place to fix up lies outside the code image.
    int AssembleModule(SSystem::SArray<uint8_t>& bytes);
    // False when a write failed, or a place to fix up or a function lies
    // outside the code image.
    bool AreImagesComplete() const;
    // AddNativeName's search of the pool, adding the name when it is new.
    uint32_t LookUpNativeName(const char16_t* pwszName);
    // The text of a native number below the count.
    const char16_t* NativeText(uint32_t nNumber) const;

    ODImageFile m_fileCode;
    ODImageFile m_fileConst;
    // The native-name pool: the names' texts one after the other, each with
    // its zero, and where each number's text starts.
    SSystem::SArray<char16_t> m_nativeText;
    SSystem::SArray<uint32_t> m_nativeStart;
    // The names as strings, made when GetNativeName asks (null until then).
    mutable SSystem::SPointerArray<SSystem::SString> m_poolNativeName;
    // Native numbers, sorted by name.
    SSystem::SArray<uint32_t> m_indexNativeName;
    SSystem::SArray<uint32_t> m_posStringFixup;
    SSystem::SArray<uint32_t> m_posNativeFixup;
    uint32_t m_nPatches = 0;   // PatchJump calls
    uint32_t m_nObserved = 0;  // positions observed (GetObservedCount)
    // The end of the last push of a single register while nothing has
    // observed the position since (else NO_PUSH), and the register.
    static constexpr uint32_t NO_PUSH = ~uint32_t(0);
    uint32_t m_nPushEnd = NO_PUSH;
    uint32_t m_nPushRegister = 0;
    SSystem::SArray<CODE_SOURCE_POSITION> m_mapSourcePos;
    std::vector<CODE_CALL_SITE> m_callSites;
    std::vector<CODE_FRAME_ENTRY> m_frameEntries;
    struct FUNCTION_RECORD {
        SSystem::SString m_strName;
        uint32_t m_nOffset = 0;
        uint32_t m_nLength = 0;
        uint32_t m_nFlags = 0;
    };
    SSystem::SPointerArray<FUNCTION_RECORD> m_functions;
    // Texts AddNativeName saw, by address, with their numbers.
    struct NATIVE_SEEN {
        const char16_t* m_pwszText = nullptr;
        uint32_t m_nNumber = 0;
    };
    NATIVE_SEEN m_seenNative[32];
    bool m_bWriteFailed = false;
    bool m_bBuilt = false;
    uint32_t m_nMainEntry = NO_ENTRY;
    uint32_t m_nStaticInitializerEntry = NO_ENTRY;
};

}  // namespace Ondrel
