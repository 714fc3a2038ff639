// Function invocation of compiled code: an overload whose body the script
// compiler turned into Mirel2 VM code runs on the context's own VM thread,
// attached to the script host of the machine's Mirel2 VM. An error text
// that ends the VM code unwinds the references its frames still hold, read
// from the unwind records that compiled code links through yp.

#include <atomic>
#include <cstring>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_reference.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"

namespace Ondrel {

using SSystem::SString;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_BP;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_TP;
using VCSMirel2Processor::REG_XP;
using VCSMirel2Processor::REG_YP;

namespace {

inline uint64_t Slot(const ODObject* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// Argument slots and the values made for missing arguments: up to 32 in
// the call's frame, more allocated.
class SlotArray {
public:
    explicit SlotArray(uint32_t nCount) : m_nCount(nCount) {
        if (nCount > kInline) {
            m_heapSlots.resize(nCount);
            m_heapMade.resize(nCount);
        }
    }
    uint64_t* Slots() { return m_nCount > kInline ? m_heapSlots.data() : m_slots; }
    ODObject** Made() { return m_nCount > kInline ? m_heapMade.data() : m_made; }

private:
    static constexpr uint32_t kInline = 32;
    uint32_t m_nCount;
    uint64_t m_slots[kInline];
    ODObject* m_made[kInline];
    std::vector<uint64_t> m_heapSlots;
    std::vector<ODObject*> m_heapMade;
};

// One record of the unwind chain as read from VM memory.
struct UnwindRecord {
    uint64_t m_nKind;
    uint64_t m_nObject;
};

constexpr uint32_t kUnwindRecordSize = 24;

// The VM's error text of a stack that cannot grow further.
constexpr const char16_t* kVMStackOverflow = u"スタックオーバーフロー例外が発生しました";

// The 8 bytes at a VM address inside the thread's stack segment; false when
// they lie elsewhere.
bool ReadStackWord(VCSMirel2::ScriptHostVM* pEnvironment, VCSMirel2Processor::Context* pThread,
                   uint64_t nAddress, uint64_t& nValue) {
    const uint32_t hStack = VCSMirel2::vcsPointerHandle(pThread->regs[REG_SP]);
    if (hStack == 0 || VCSMirel2::vcsPointerHandle(nAddress) != hStack) {
        return false;
    }
    bool bRead = false;
    pEnvironment->Lock();
    VCSMirel2::BUFFER_INFO info{};
    if (pEnvironment->MapSegment(info, VCSMirel2::vcsMakePointer(hStack, 0)) != 0) {
        const uint64_t nOffset = VCSMirel2::vcsPointerOffset(nAddress);
        if (nOffset >= info.m_nBase && nOffset + 8 <= info.m_nBase + info.m_nSize) {
            std::memcpy(&nValue,
                        static_cast<const uint8_t*>(info.m_pHost) + (nOffset - info.m_nBase), 8);
            bRead = true;
        }
    }
    pEnvironment->Unlock();
    return bRead;
}

}  // namespace

uint32_t odUnwindVMRecords(ODContext* pScript, VCSMirel2::ScriptHostVM* pEnvironment,
                           VCSMirel2Processor::Context* pThread, uint64_t nHead) {
    if (pScript == nullptr || pEnvironment == nullptr || pThread == nullptr || nHead == 0) {
        return 0;
    }
    // The records lie in the thread's stack segment: the object its stack
    // pointer addresses.
    const uint32_t hStack = VCSMirel2::vcsPointerHandle(pThread->regs[REG_SP]);
    std::vector<UnwindRecord> records;
    pEnvironment->Lock();
    VCSMirel2::BUFFER_INFO info{};
    if (hStack != 0 && pEnvironment->MapSegment(info, VCSMirel2::vcsMakePointer(hStack, 0)) != 0) {
        const uint64_t nBase = info.m_nBase;
        const uint64_t nEnd = nBase + info.m_nSize;
        const auto* pHost = static_cast<const uint8_t*>(info.m_pHost);
        // At most as many records as the segment can hold, each inside it,
        // each above the one before: a forged or cyclic chain ends.
        const uint64_t nMaxRecords = info.m_nSize / kUnwindRecordSize;
        uint64_t nAddress = nHead;
        uint64_t nPrevious = 0;
        while (nAddress != 0 && records.size() < nMaxRecords) {
            if (VCSMirel2::vcsPointerHandle(nAddress) != hStack) {
                break;
            }
            const uint64_t nOffset = VCSMirel2::vcsPointerOffset(nAddress);
            if (nOffset < nBase || nOffset + kUnwindRecordSize > nEnd) {
                break;
            }
            if (!records.empty() && nAddress <= nPrevious) {
                break;
            }
            const uint8_t* p = pHost + (nOffset - nBase);
            uint64_t words[3];
            std::memcpy(words, p, sizeof(words));
            records.push_back(UnwindRecord{words[1], words[2]});
            nPrevious = nAddress;
            nAddress = words[0];
        }
    }
    pEnvironment->Unlock();

    // The references go outside the lock: a release may run script code.
    uint32_t nReleased = 0;
    for (const UnwindRecord& r : records) {
        if (r.m_nObject == 0) {
            continue;
        }
        if (r.m_nKind != 0) {
            auto* pObject = reinterpret_cast<ODObject*>(static_cast<uintptr_t>(r.m_nObject));
            if (odIsLiveObject(pObject)) {
                pScript->ReleaseObject(pObject);
                ++nReleased;
            }
        } else if (ODPointerMapper* pMapper = ODPointerMapper::Find(pThread->vm, r.m_nObject)) {
            if (pMapper->ReleaseVMRef() == 0) {
                pThread->vm->ReleaseObject(
                    VCSMirel2::vcsMakePointer(VCSMirel2::vcsPointerHandle(r.m_nObject), 0),
                    pThread);
            }
            ++nReleased;
        }
    }
    return nReleased;
}

bool ODContext::CallVMCode(ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount, ODObject*& pResult) {
    if (m_vm == nullptr || m_vm->m_pVM == nullptr) {
        return false;
    }
    // The thread, once made, is attached to the environment: no type test
    // per call.
    VCSMirel2::ScriptHostVM* pEnvironment =
        m_vmThread != nullptr && m_vmThread->vm == m_vm->m_pVM
            ? static_cast<VCSMirel2::ScriptHostVM*>(m_vm->m_pVM)
            : dynamic_cast<VCSMirel2::ScriptHostVM*>(m_vm->m_pVM);
    if (pEnvironment == nullptr) {
        return false;
    }
    pResult = nullptr;

    // 7.1 The context's VM thread, made and attached on first use.
    VCSMirel2::ThreadObject* pThread = m_vmThread;
    if (pThread == nullptr) {
        pThread = new VCSMirel2::ThreadObject();
        if (pThread == nullptr) {
            ThrowError(u"cannot create a VM thread");
            return true;
        }
        // Objects read back from VM memory are tested against the live
        // objects from now on.
        odEnableLiveObjectRegistry();
        odRegisterRuntimeSupportNatives();
        vcsAssertLock();
        pEnvironment->AttachScriptThread(pThread);
        pThread->scriptContext = this;
        vcsAssertUnlock();
        // Another thread may read the context's VM thread to raise an
        // interrupt request in its flag word: the thread is published with
        // its set-up (the flag word's first value among it).
        std::atomic_ref<VCSMirel2::ThreadObject*>(m_vmThread)
            .store(pThread, std::memory_order_release);
        // Exceptions of compiled code are the script's: the machine takes
        // them, so the VM reports none of them itself.
        if (pEnvironment->GetExceptionHandler() == nullptr) {
            pEnvironment->SetExceptionHandler(m_vm);
        }
    }

    // 7.2 More arguments than declared.
    const uint32_t nDeclared = pPrototype->GetArgumentCount();
    const uint32_t nGiven = nArgCount > 0 ? uint32_t(nArgCount) : 0;
    if (nGiven > nDeclared) {
        ThrowError(u"引数が多すぎます");
        return true;
    }

    // 7.3 The slots: the given arguments, then a value per missing one.
    const uint32_t nSlots = nDeclared;
    SlotArray slots(nSlots);
    uint64_t* pSlots = slots.Slots();
    ODObject** ppMade = slots.Made();
    for (uint32_t i = 0; i < nGiven; ++i) {
        pSlots[i] = Slot(ppArgs[i]);
    }
    for (uint32_t i = nGiven; i < nSlots; ++i) {
        ODObject* pValue;
        if (ODObject* pDefault = pPrototype->GetDefault(i)) {
            ODObject* pTarget = pDefault->Dereference();
            pValue = pTarget != nullptr ? pTarget->Duplicate(this) : nullptr;
        } else {
            pValue = NewPointer(nullptr, nullptr);
        }
        ppMade[i - nGiven] = pValue;
        pSlots[i] = Slot(pValue);
    }

    // 7.4 The thread's registers and position are kept for the caller, who
    // may itself be compiled code on this thread.
    uint64_t* regs = pThread->regs;
    const uint64_t nSavedSp = regs[REG_SP];
    const uint64_t nSavedBp = regs[REG_BP];
    const uint64_t nSavedTp = regs[REG_TP];
    const uint64_t nSavedXp = regs[REG_XP];
    const uint64_t nSavedYp = regs[REG_YP];
    const uint32_t nSavedIpOffset = pThread->ipOffset;
    const uint32_t nSavedIpHandle = pThread->ipHandle;
    const uint32_t nSavedRunState = pThread->GetRunState();
    const uint32_t nSavedFlags = pThread->GetFlags();
    void* pSavedScript = pThread->scriptContext;
    regs[REG_TP] = Slot(pThis);
    regs[REG_XP] = 0;
    regs[REG_YP] = 0;
    pThread->scriptContext = this;
    // The caller's place comes back after the run, as after a call of the
    // body's tokens: what the call does with the value is reported there.
    ODParenthesis* pSavedGroup = m_currentGroup;
    const int32_t nSavedPosition = m_currentPosition;
    m_currentGroup = pPrototype->m_pBody;
    m_currentPosition = 0;

    // 7.5 The run.
    pThread->faultHandle = 0;
    const uint64_t nCode = pPrototype->m_vmCode;
    const char16_t* pwszError =
        pThread->RunFunction(uint32_t(nCode), uint32_t(nCode >> 32), pSlots, nSlots);
    if (pwszError == nullptr) {
        pResult = reinterpret_cast<ODObject*>(static_cast<uintptr_t>(regs[REG_ACC]));
#ifndef NDEBUG
        // The test tree checks what compiled code hands back, too.
        if (pResult != nullptr && !odIsLiveObject(pResult)) {
            pResult = nullptr;
            ThrowError(g_odInvalidScriptObject);
        }
#endif
    } else {
        // 7.6 The references still held by the frames are released; the
        // error is placed where the code stopped.
        SString strError(pwszError);
        // Compiled code reads and writes memory only through script
        // pointers (its frame lies in its stack): a read or write fault is
        // an access outside a pointer's window, which the interpreter
        // reports as an index out of range. An access that starts inside
        // the window or at its end is the element just past the last
        // whole one, which the interpreter's evaluator lets through and
        // the pointer refuses with a text of its own.
        if (strError.CompareText(u"メモリ読み込み例外が発生しました") == 0 ||
            strError.CompareText(u"メモリ書き出し例外が発生しました") == 0) {
            ODPointerMapper* pMapper =
                pThread->faultHandle != 0
                    ? ODPointerMapper::Find(pThread->vm, uint64_t(pThread->faultHandle) << 32)
                    : nullptr;
            strError.AssignText(pMapper != nullptr && pThread->faultOffset <= pMapper->m_nLength
                                    ? u"指標が範囲外です"
                                    : u"指標が範囲を超えています");
        }
        // A stack with no room left is the error of a call nested too deep,
        // at the call's position as in the interpreter: the call whose code
        // ran out, else the one that entered the function that did (found
        // by its return address).
        const bool bOverflow = strError.CompareText(kVMStackOverflow) == 0;
        ODParenthesis* pGroup = nullptr;
        int32_t iSource = 0;
        bool bAtCall = false;
        if (bOverflow) {
            uint32_t nBase = 0;
            int32_t nDisplacement = 0;
            uint64_t nReturn = 0;
            if (m_vm->FindCallPosition(pGroup, iSource, pThread->ipOffset, pThread->ipHandle,
                                       false)) {
                bAtCall = true;
            } else if (m_vm->FindFrameEntry(pThread->ipOffset, pThread->ipHandle, nBase,
                                            nDisplacement)) {
                const uint64_t nAt = nBase < 256 ? regs[nBase] : 0;
                bAtCall =
                    ReadStackWord(pEnvironment, pThread,
                                  VCSMirel2::vcsMakePointer(
                                      VCSMirel2::vcsPointerHandle(nAt),
                                      VCSMirel2::vcsPointerOffset(nAt) + uint32_t(nDisplacement)),
                                  nReturn) &&
                    m_vm->FindCallPosition(pGroup, iSource, VCSMirel2::vcsPointerOffset(nReturn),
                                           VCSMirel2::vcsPointerHandle(nReturn), true);
            }
        }
        odUnwindVMRecords(this, pEnvironment, pThread, regs[REG_YP]);
        int32_t nRegister = -1;
        if (bAtCall) {
            m_currentGroup = pGroup;
            m_currentPosition = iSource;
        } else if (m_vm->FindSourcePosition(pGroup, iSource, pThread->ipOffset - 1,
                                            pThread->ipHandle, &nRegister)) {
            m_currentGroup = pGroup;
            // A position the path decided (an index that ended in a
            // conditional) is read from its register; one no position could
            // be is not taken.
            const uint64_t nHeld = nRegister >= 0 && nRegister < 256 ? regs[nRegister] : ~0ull;
            m_currentPosition = nHeld <= 0x7FFFFFFF ? int32_t(nHeld) : iSource;
        }
        if (m_exception == nullptr) {
            // Compiled code calls compiled code on the VM's stack: a
            // recursion without end fills it, and ends with the error of
            // the interpreter's calls nested too deep.
            ThrowError(bOverflow ? kCallTooDeep : strError.GetText());
        }
        pThread->SetErrorMessage(nullptr);
    }

    // 7.7 The values made for missing arguments go; the registers come back.
    for (uint32_t i = nGiven; i < nSlots; ++i) {
        ReleaseObject(ppMade[i - nGiven]);
    }
    regs[REG_SP] = nSavedSp;
    regs[REG_BP] = nSavedBp;
    regs[REG_TP] = nSavedTp;
    regs[REG_XP] = nSavedXp;
    regs[REG_YP] = nSavedYp;
    pThread->ipOffset = nSavedIpOffset;
    pThread->ipHandle = nSavedIpHandle;
    pThread->scriptContext = pSavedScript;
    m_currentGroup = pSavedGroup;
    m_currentPosition = nSavedPosition;
    // What the run raised goes, but for an interrupt request another thread
    // made after the run's last check: the caller's code takes it.
    pThread->ClearFlags(~(nSavedFlags | VCSMirel2Processor::FLAG_INTERRUPT_REQUEST));
    if (pThread->GetRunState() != nSavedRunState) {
        pThread->SetRunState(nSavedRunState);
    }
    return true;
}

void ODContext::ReleaseVMThread() {
    VCSMirel2::ThreadObject* pThread = m_vmThread;
    if (pThread == nullptr) {
        return;
    }
    std::atomic_ref<VCSMirel2::ThreadObject*>(m_vmThread).store(nullptr, std::memory_order_release);
    pThread->scriptContext = nullptr;
    auto* pEnvironment = dynamic_cast<VCSMirel2::ScriptHostVM*>(pThread->vm);
    if (pEnvironment == nullptr) {
        delete pThread;
        return;
    }
    pEnvironment->DetachScriptThread(pThread);
    // The machine answered for the exceptions of its contexts' threads; with
    // the last of them gone it stops.
    if (pEnvironment->GetScriptThreadCount() == 0 &&
        pEnvironment->GetExceptionHandler() == static_cast<VCSMirel2::ExceptionHandler*>(m_vm)) {
        pEnvironment->SetExceptionHandler(nullptr);
    }
}

}  // namespace Ondrel
