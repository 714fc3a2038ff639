// The abstract virtual machine: the operations every VM offers its objects,
// natives and modules, with the defaults it implements itself, and the
// argument supplier that formats text from VM argument slots.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/environment/s_environment.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_string_format.h"
#include "common/system/s_synchronism.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class ExecutableModule;

// Heap kinds by which callers choose a heap.
enum : uint32_t {
    VM_HEAP_KIND_DEFAULT = 0,  // the VM's default kind
    VM_HEAP_KIND_LOCAL = 1,    // the default heap (table 7)
    VM_HEAP_KIND_SHARED = 2,   // the shared heap (table 8)
    VM_HEAP_KIND_THREAD = 3,   // the thread heap (table 9)
};

// Interrupt flag that OnInterruptRequest clears.
enum : uint32_t { VM_INTERRUPT_REQUEST = 0x40000000 };

// A VM pointer: handle in the upper 32 bits, offset in the lower.
constexpr uint64_t vcsMakePointer(uint32_t hObject, uint32_t nOffset) {
    return (uint64_t(hObject) << 32) | nOffset;
}
constexpr uint32_t vcsPointerHandle(uint64_t nPointer) {
    return uint32_t(nPointer >> 32);
}
constexpr uint32_t vcsPointerOffset(uint64_t nPointer) {
    return uint32_t(nPointer);
}
constexpr uint32_t vcsHandleTable(uint32_t hObject) {
    return hObject >> 24;
}
constexpr uint32_t vcsHandleIndex(uint32_t hObject) {
    return hObject & 0xFFFFFF;
}

class QGX_EXPORT VirtualMachine : public Object {
    VSL_DECLARE_DYNAMIC(VirtualMachine)
public:
    class SFormatVarArg;

    VirtualMachine() = default;
    ~VirtualMachine() override;

    // The VM's lock, around every edit of its tables.
    void Lock() { m_csLock.Lock(); }
    void Unlock() { m_csLock.Unlock(); }
    SSystem::SCriticalSection& GetLock() { return m_csLock; }

    using SSystem::SObject::ReleaseObject;

    virtual Object* GetObject(uint32_t hObject) = 0;
    virtual int GetMemoryInfo(BUFFER_INFO& info, uint32_t hObject) = 0;
    virtual int32_t FindClassName(const char16_t* pwszName) = 0;
    virtual int32_t AddClassName(const char16_t* pwszName) = 0;
    virtual Object* NewObject(Context* pContext, uint32_t nClassIndex) = 0;
    // Null, or an error text. pArgs is the stack pointer's host address (the
    // shell has checked only that it lies inside the stack object, at most
    // at its top); the VM calls a native only when all the slots it may read
    // lie inside as well (NativeBinding::CallNative), else the call is the
    // read fault.
    virtual const char16_t* SystemCall(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs) = 0;
    // The interpreter's system call without leaving its loop: true when the
    // native bound at the index has an inline variant that did the call
    // (pwszResult: its null or error text); false when the call must take
    // the ordinary way (SystemCall), nothing having been done. Here false.
    virtual bool CallInlineNative(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs,
                                  const char16_t*& pwszResult);
    // The work of Context::CallInlineSystemCall for the context's
    // sysCallNumber: the slots found at sp and checked (inside the stack, on
    // the slot grid, no global request pending), CallInlineNative with
    // ipOffset at nReturnOffset while the variant runs (restored when it
    // declines), its error text set as the context's error message. False
    // with nothing done when the call takes the ordinary way. StandardVM
    // does all of it in one step from its own table; a VM derived from it
    // whose CallInlineNative answers its own way also overrides this one
    // and PrepareInlineSystemCall with VirtualMachine's.
    virtual bool CallInlineSystemCall(Context* pContext, uint32_t nReturnOffset);
    // The first half of CallInlineSystemCall for native code: the inline
    // variant to call and its slots (*ppSlots), with ipOffset set to
    // nReturnOffset, when the call can be made in place with the slots as
    // they are; else null with nothing done (CallInlineSystemCall then
    // decides). Here null; StandardVM answers from its own table (see
    // CallInlineSystemCall for a VM derived from it).
    using InlineVariant = const char16_t* (*)(Context* pContext, uint64_t* pArgs);
    virtual InlineVariant PrepareInlineSystemCall(Context* pContext, uint32_t nReturnOffset,
                                                  uint64_t** ppSlots);
    // The table from which native code finds a native's inline variant
    // itself, without calling PrepareInlineSystemCall (StandardVM's
    // INLINE_TABLE), or null, when every inline call of native code asks
    // PrepareInlineSystemCall. A VM derived from StandardVM that answers
    // inline calls its own way sets it to null.
    const void* m_pInlineTable = nullptr;
    // Bit i & 63 set once a native whose element access the interpreter
    // loop may make itself has been bound at a call index i (StandardVM);
    // never cleared. A call index whose bit is clear goes the usual way
    // without asking further.
    std::atomic<uint64_t> m_nElementCallBits{0};
    // Offset of m_pInlineTable in the object, for native code.
    static int32_t GetInlineTableOffset();
    // The application environment that hosts the VM: its VM settings
    // ("init_stack_size", "heap_size", "max_heap_block") and its file
    // namespace. Here the process's default environment when that is an
    // SEnvironment, else null (defaults and plain files).
    virtual SSystem::SEnvironment* GetEnvironment();
    // The environment's settings, else 4096 and 61440.
    virtual uint32_t GetInitialStackSize();
    virtual uint32_t GetHeapSize();
    virtual uint64_t AllocateMemory(uint32_t nSize, uint32_t nKind) = 0;
    virtual uint64_t ReallocateMemory(uint64_t nPointer, uint32_t nSize) = 0;
    virtual void FreeMemory(uint64_t nPointer, Context* pContext) = 0;
    virtual uint64_t AddObject(Object* pObject, uint32_t nKind) = 0;
    virtual void ReleaseObject(uint64_t nPointer, Context* pContext) = 0;
    // 0, 2 or 4 as the wait ended; a time-out of all ones has no limit.
    virtual int WaitWhileRunning(Context* pContext, SSystem::SSynchronismInterface* pWaitable,
                                 uint64_t nTimeout) = 0;
    virtual void ReportUnhandledException(Context* pContext, const char16_t* pwszMessage) = 0;
    // The flags without the interrupt-request bit; the bit leaves the
    // context's flag word as well.
    virtual uint32_t OnInterruptRequest(Context* pContext, uint32_t nFlags);
    virtual void OnModuleAttached(uint32_t nIndex, ExecutableModule* pModule);
    virtual void OnModuleDetached(uint32_t nIndex, ExecutableModule* pModule);
    virtual void OnThreadAttached(Object* pThread);
    virtual void OnThreadDetached(Object* pThread);
    virtual uint64_t GetFunctionAddress(const char16_t* pwszName, const char16_t* pwszSecond) = 0;
    // File access through the environment; a plain file without one.
    virtual SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nFlags);
    virtual bool IsExistingFile(const char16_t* pwszPath);
    virtual int QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state);
    virtual SSystem::SString& ResolvePath(SSystem::SString& strOutput, const char16_t* pwszPath);
    // The environment's full path of a path, or the path as given without an
    // environment (ResolvePath by the name the file natives use).
    SSystem::SString& GetFullPath(SSystem::SString& strOutput, const char16_t* pwszPath) {
        return ResolvePath(strOutput, pwszPath);
    }

    // Host address of length bytes at a VM address, or null when the handle
    // does not resolve or any byte lies outside the object's memory.
    virtual void* GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength);
    void* GetHostPointer(uint64_t nPointer, uint32_t nLength) {
        return GetHostPointer(vcsPointerOffset(nPointer), vcsPointerHandle(nPointer), nLength);
    }

    // printf-style formatting with the values taken from 8-byte slots.
    void FormatText(SSystem::SString& strOutput, const char16_t* pwszFormat, const uint64_t* pArgs);

protected:
    // Host address of length bytes at a VM offset of the memory an object
    // described, or null when any byte lies outside it.
    static void* HostAddressIn(const BUFFER_INFO& info, uint32_t nOffset, uint32_t nLength);

    SSystem::SCriticalSection m_csLock;
};

// Feeds the formatter from VM argument slots, one slot per value.
class QGX_EXPORT VirtualMachine::SFormatVarArg : public SSystem::SStringFormatSupplier {
public:
    SFormatVarArg(VirtualMachine* pVM, const uint64_t* pArgs) : m_pVM(pVM), m_pArgs(pArgs) {}

    int64_t GetInteger() override;
    double GetReal() override;
    char16_t GetChar() override;
    // The slot is a VM pointer to a zero-terminated UTF-16 text; "(null)"
    // when it does not translate.
    const char16_t* GetString(SSystem::SString& str) override;

    uint32_t GetNextIndex() const { return m_nNext; }

private:
    VirtualMachine* m_pVM;
    const uint64_t* m_pArgs;
    uint32_t m_nNext = 0;
};

}  // namespace VCSMirel2
