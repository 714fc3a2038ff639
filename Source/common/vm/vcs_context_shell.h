// The context shell: a processor context made into a runnable VM thread
// body. It runs the interpreter in passes and between passes serves what the
// instructions asked for through the flag word (the stop-the-world lock,
// system calls, stack growth, far jumps, run-state changes, interrupt
// requests), raises faults into VM code through the exception frame that xp
// points to, and lets host code call VM functions with arguments pushed on
// the VM stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/base/vsl_object.h"
#include "common/vm/vcs_context.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2Processor {

// The return address that CallFunction pushes: returning to it ends the run.
constexpr uint64_t CALL_RETURN_SENTINEL = 0xFFFFFFFFFFFFFFFFull;
// The exception code of an exception with a message text, sign-extended.
constexpr uint64_t EXCEPTION_CODE_MESSAGE = 0xFFFFFFFF80000000ull;

// Results of CountDownSleep.
enum : uint32_t {
    SLEEP_OVER = 0,
    SLEEP_CONTINUES = 5,
};

// The fixed message texts of the shell.
QGX_EXPORT extern const char16_t* const g_pwszInvalidInstructionPointer;
QGX_EXPORT extern const char16_t* const g_pwszNoVirtualMachine;
QGX_EXPORT extern const char16_t* const g_pwszStackOverflow;
QGX_EXPORT extern const char16_t* const g_pwszInvalidVirtualObject;
QGX_EXPORT extern const char16_t* const g_pwszInvalidVirtualIndex;

class QGX_EXPORT ContextShell : public VSLObject, public Context {
    VSL_DECLARE_DYNAMIC(ContextShell)
public:
    // The register file must start on a 16-byte boundary, which the global
    // heap's plain blocks (8-byte aligned) do not promise.
    static void* operator new(size_t nSize) noexcept {
        return VSLObject::operator new(nSize, std::align_val_t(alignof(Context)));
    }
    static void* operator new(size_t, void* pStorage) noexcept { return pStorage; }
    static void operator delete(void* pBlock) {
        VSLObject::operator delete(pBlock, std::align_val_t(alignof(Context)));
    }
    static void operator delete(void*, void*) noexcept {}

    // Installs RebindFarJump as the context's rebindFarJump: a far jump to
    // code bound before stays inside the interpreter's pass. A shell whose
    // AttachCode or OnFarJump binds code its own way sets the field to null.
    ContextShell();
    ~ContextShell() override = default;
    ContextShell(const ContextShell&) = delete;
    ContextShell& operator=(const ContextShell&) = delete;

    // The context part of a shell and back.
    Context& GetContext() { return *this; }
    static ContextShell* FromContext(Context* pContext) {
        return pContext != nullptr ? pContext->owner : nullptr;
    }

    // Binds codeImage, nativeImage and stackSegment to the current handles;
    // non-zero when the stack translates.
    virtual int AttachCode();
    // Runs passes and services requests until an exception or a run-state
    // change; the flags that ended it (0 while the thread sleeps or when it
    // has finished).
    virtual uint32_t Execute();
    // Execute repeatedly, raising exceptions into VM code, until the thread
    // stops: null when it ended or stopped, otherwise the message of an
    // exception that no exception frame took.
    virtual const char16_t* Run();
    // Transfers control to the exception frame at xp with the message (may
    // be null): null when a frame took it, otherwise the message itself.
    virtual const char16_t* RaiseException(const char16_t* pwszMessage);
    // Sleeps while the run state is suspended; 0.
    virtual uint32_t WaitWhileSuspended();
    // Counts one frame of a frame sleep: SLEEP_CONTINUES while frames remain.
    virtual uint32_t CountDownSleep();
    // Calls VM code at (offset, handle) with the arguments and runs it to its
    // return; null, or the message of an unhandled exception (also handed to
    // the VM's ReportUnhandledException).
    virtual const char16_t* CallFunction(uint32_t nOffset, uint32_t hFunction,
                                         const uint64_t* pArgs, uint32_t nCount);
    // Calls entry nIndex of the virtual table of the VM object at (offset,
    // handle). A bad object or table entry writes its debug line and gives
    // an error text.
    virtual const char16_t* CallVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                        const uint64_t* pArgs, uint32_t nCount);
    // Pushes 64-bit values; values[0] ends at the lowest address (the new sp).
    virtual const char16_t* PushValues(const uint64_t* pValues, uint32_t nCount);
    // Pushes a byte block padded with zeros to 8-byte slots; the slot count.
    virtual const char16_t* PushData(uint32_t& nCountOut, const void* pData, uint32_t nBytes);
    // Pushes a UTF-16 text with its terminator (a negative length: up to the
    // terminator; 0, null or empty: one zero slot).
    virtual const char16_t* PushString(uint32_t& nCountOut, const char16_t* pwszText,
                                       int32_t nLength);
    // Reserves count 8-byte slots below sp; the host address of the new top.
    virtual const char16_t* AllocateStack(void*& pHost, int32_t nCount);
    // Drops count slots; the bytes released.
    virtual uint32_t ReleaseStack(int32_t nCount);
    // The flag handlers: each takes the flags that ended the pass and
    // returns those that remain.
    virtual uint32_t OnGlobalLock(uint32_t nFlags);
    virtual uint32_t OnSystemCall(uint32_t nFlags);
    virtual uint32_t OnStackGrow(uint32_t nFlags) = 0;
    virtual uint32_t OnFarJump(uint32_t nFlags);
    virtual uint32_t OnInterruptRequest(uint32_t nFlags);
    // The message text of the first exception bit, or null.
    virtual const char16_t* GetExceptionMessage(uint32_t nFlags);

    // The run state, read atomically (other threads change it).
    uint32_t GetRunState() const;

protected:
    // Finds entry nIndex of the virtual table of the VM object at (offset,
    // handle): null with the function's (offset, handle), or, after its debug
    // line, the error text of a bad object or table entry.
    const char16_t* FindVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                uint32_t& nOffset, uint32_t& hFunction);

    void StoreFlags(uint32_t nValue);
    // The flag word of a new pass: nValue, with the requests other threads
    // raised kept.
    void StartPassFlags(uint32_t nValue);
    void StoreRunState(uint32_t nState);

private:
    // Keeps what the last AttachCode bound for the next pass after a system
    // call, when nothing it depends on changed: the same code handle and
    // image, the same stack object, no mapping change since. Translations
    // stay unless one came from an object outside the VM's own buffers.
    // False when AttachCode must run.
    bool ResumeAttached();

    // The code a StandardVM's code handle bound to (what AttachCode reads
    // under the VM's lock), kept in the context's farBindings for the two
    // last handles while no mapping changed: a call between the compiled
    // functions of two modules goes back and forth between their code
    // without the lock, and native code and the interpreter take a kept
    // entry in place (Context::RebindKeptFarJump). True with the fields set
    // from a kept entry.
    bool FindKeptCode(uint64_t nGeneration);
    void KeepCode(uint64_t nGeneration);
    // What OnFarJump and then AttachCode do for a far jump to kept code
    // while nothing they depend on changed since the last attachment (the
    // mapping generation, the VM, the default translation without volatile
    // entries, the stack object, the run state): the code fields and the
    // attachment bound again, the stack's translation kept as
    // ResumeAttached keeps it, FLAG_FAR_JUMP cleared. False, with nothing
    // changed, in every other case.
    bool RebindFarJump();
    static bool RebindFarJumpOf(Context* pContext);
    // Whether the bound code is a kept entry's for ipHandle under the
    // generation.
    bool IsKeptCodeBound(uint64_t nGeneration) const;
    uint32_t m_nNextKept = 0;

    uint64_t m_nAttachedGeneration = 0;
    const uint8_t* m_pAttachedImage = nullptr;
    uint32_t m_hAttachedCode = 0;
    bool m_bAttached = false;
    bool m_bStandardTables = false;
};

}  // namespace VCSMirel2Processor
