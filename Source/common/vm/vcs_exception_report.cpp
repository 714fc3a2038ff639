// The report of an exception that no VM frame caught: a register dump, a
// call trace read from the VM stack, dumps of the objects that tp and the
// innermost frame's arguments point to, and a message box.
#include <cstring>

#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"

namespace VCSMirel2 {

namespace {

using VCSMirel2Processor::REG_BP;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_TP;

// Bounds the walk, so a damaged stack whose saved bases form a cycle still ends after 256 steps.
constexpr uint32_t kMaxSteps = 256;
// Steps 0 to 7 go into the message box text and step 8 adds "..."; the debug output gets the line
// of every frame found.
constexpr uint32_t kTextLines = 8;
constexpr uint8_t kOpPushRegisters = 0xDE;
constexpr uint8_t kOpAddSp = 0x9A;

// The low 24 bits of such a handle are what the callers pass to GetModule, so 0x01000005 stands
// for module 5.
bool IsCodeHandle(uint32_t h) {
    return h >= 0x01000000 && h <= 0x01FFFFFF;
}

// Copying the bytes keeps the read valid for any alignment of the host address.
uint64_t Load64(const void* p) {
    uint64_t n;
    std::memcpy(&n, p, 8);
    return n;
}

SSystem::SString Number(int64_t n, int nWidth, int nRadix) {
    SSystem::SString str;
    str.SetInteger(n, nWidth, nRadix);
    return str;
}

SSystem::SString Hex8(uint32_t n) {
    return Number(n, 8, 16);
}

// The format must take exactly one %s. A conversion that gives null is printed as an empty text.
void DebugText(const char* pszFormat, const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const char* psz = reinterpret_cast<const char*>(str.ToAnsi(bytes));
    vslDebugPrintf(pszFormat, psz != nullptr ? psz : "");
}

// One step of the walk. The return address and the saved base are the input for finding the
// caller's frame. FindFrame fills some fields before its last checks, so the contents count only
// when it returned true.
struct FRAME {
    const char16_t* m_pwszName = nullptr;
    uint64_t m_nArgs = 0;  // VM address of the first argument slot
    uint32_t m_nArgCount = 0;
    uint32_t m_nReturnOffset = 0;
    uint32_t m_hReturn = 0;
    uint64_t m_nSavedBase = 0;
};

// The code bytes of a module (its second companion when it exists, else
// the image's own bytes) and the end of its code.
bool CodeOf(ExecutableModule* pModule, const uint8_t*& pCode, uint64_t& nEnd) {
    if (pModule == nullptr) {
        return false;
    }
    DualBufferObject* pImage = pModule->GetCodeImage();
    if (pImage == nullptr) {
        return false;
    }
    pCode = pImage->GetCompanion(1) != nullptr ? pImage->GetCompanion(1) : pImage->GetData();
    // Summed in 64 bits, so an end at or beyond 4 GiB does not wrap to a small value and fail the
    // range checks.
    nEnd = uint64_t(pImage->GetBase()) + pImage->GetSize();
    return pCode != nullptr;
}

// The frame walk and the object descriptions over a VM's modules and memory.
class ExceptionReport {
public:
    explicit ExceptionReport(StandardVM* pVM) : m_pVM(pVM) {}

    // Resolves the frame of the code address (h, o) with frame base b. The function comes from the
    // module's function table, the return address from the stack, and the argument count from the
    // instruction the caller runs after the call. False means that the chain cannot be followed
    // from here.
    bool FindFrame(FRAME& frame, uint32_t o, uint32_t h, uint64_t b) {
        if (o == 0xFFFFFFFFu) {
            return false;
        }
        const uint8_t* pCode;
        uint64_t nEnd;
        ExecutableModule* pModule = m_pVM->GetModule(h & 0xFFFFFF);
        if (!CodeOf(pModule, pCode, nEnd)) {
            return false;
        }
        const ExecutableModule::FUNCTION_INFO* pInfo = nullptr;
        const char16_t* pwszName = pModule->FindFunctionAt(o, &pInfo);
        // The start of the function must lie inside the code, because its first bytes are read
        // below.
        if (pwszName == nullptr || pInfo == nullptr || pInfo->m_nCodeOffset >= nEnd) {
            return false;
        }
        // Sixteen bytes cover the saved base at b and the slot after it, where the return address
        // lies by default.
        const uint8_t* pBase = static_cast<const uint8_t*>(m_pVM->GetHostPointer(b, 16));
        if (pBase == nullptr) {
            return false;
        }
        frame.m_nSavedBase = Load64(pBase);
        uint64_t nSlot = b + 8;
        // A function that starts with this instruction and a second byte of 9 has its return
        // address further up; the third byte gives the distance in slots. With a third byte of 3
        // the return address is at b + 24 instead of b + 8. The bound keeps all three bytes inside
        // the code.
        if (uint64_t(pInfo->m_nCodeOffset) + 3 <= nEnd &&
            pCode[pInfo->m_nCodeOffset] == kOpPushRegisters &&
            pCode[pInfo->m_nCodeOffset + 1] == 9) {
            nSlot = b + 8ull * pCode[pInfo->m_nCodeOffset + 2];
        }
        const void* pReturn = m_pVM->GetHostPointer(nSlot, 8);
        if (pReturn == nullptr) {
            return false;
        }
        uint64_t nReturn = Load64(pReturn);
        frame.m_nReturnOffset = vcsPointerOffset(nReturn);
        frame.m_hReturn = vcsPointerHandle(nReturn);
        // The sentinel that CallFunction pushes has the handle 0xFFFFFFFF and fails here, as does
        // any value that is not a code address.
        if (!IsCodeHandle(frame.m_hReturn) || frame.m_nReturnOffset == 0xFFFFFFFFu) {
            return false;
        }
        const uint8_t* pCallerCode;
        uint64_t nCallerEnd;
        if (!CodeOf(m_pVM->GetModule(frame.m_hReturn & 0xFFFFFF), pCallerCode, nCallerEnd)) {
            return false;
        }
        // The opcode and its 4-byte operand, read below, must both lie inside the caller's code.
        if (uint64_t(frame.m_nReturnOffset) + 5 > nCallerEnd) {
            return false;
        }
        frame.m_nArgCount = 0;
        // The caller drops its arguments by adding their size to sp right after the call, so the
        // operand tells how many there were: 24 bytes are 3 arguments. With any other instruction
        // the count stays 0 and the frame is still listed, with an empty argument list.
        if (pCallerCode[frame.m_nReturnOffset] == kOpAddSp) {
            uint32_t nBytes;
            std::memcpy(&nBytes, pCallerCode + frame.m_nReturnOffset + 1, 4);
            frame.m_nArgCount = nBytes / 8;
        }
        // The arguments lie directly above the return address, the first at the lowest address.
        frame.m_nArgs = nSlot + 8;
        frame.m_pwszName = pwszName;
        return true;
    }

    // One argument value as the trace line shows it.
    SSystem::SString ArgumentText(uint64_t nSlot) {
        const int64_t v = int64_t(nSlot);
        const uint32_t l = uint32_t(nSlot);
        const uint32_t h = uint32_t(nSlot >> 32);
        // Small integers are tested first, so a slot holding -5 prints as -5 and never reaches the
        // tests for reals and pointers.
        if (v >= -1000000 && v <= 1000000) {
            return Number(v, 0, 10);
        }
        double x;
        std::memcpy(&x, &nSlot, 8);
        // A slot is shown as a real only when its value is of moderate size and its upper half is
        // not the handle of a live object. 1.5 has the upper half 0x3FF80000 and prints as a real
        // unless an object has that handle. A NaN fails the comparisons and falls through to
        // hexadecimal.
        if (h > 0xFFFFF && x >= -1000000.0 && x <= 1000000.0 && (x <= -0.01 || x >= 0.01) &&
            m_pVM->GetObject(h) == nullptr) {
            SSystem::SString str;
            str.SetReal(x, 0);
            return str;
        }
        SSystem::SString str;
        // Negative values that fit in 32 bits but lie below -1000000: 0xFFFFFFFFFF000000 is
        // printed as minus hexadecimal 1000000. The range also keeps -v from overflowing.
        if (h == 0xFFFFFFFFu && int32_t(l) < 0) {
            str = u"-0x";
            str.AppendText(Number(-v, 0, 16).GetText());
        } else if (h == 0) {
            str = u"0x";
            str.AppendText(Number(l, 0, 16).GetText());
        } else {
            str = u"0x";
            str.AppendText(Hex8(h).GetText());
            str.AppendText(u":");
            str.AppendText(Hex8(l).GetText());
        }
        return str;
    }

    // The description of the object at (h, o) under a name; false when the
    // handle has no object.
    bool Describe(SSystem::SString& str, const char16_t* pwszName, uint32_t o, uint32_t h) {
        Object* pObject = m_pVM->GetObject(h);
        if (pObject == nullptr) {
            return false;
        }
        str = pwszName;
        str.AppendText(u"=");
        str.AppendText(Hex8(h).GetText());
        str.AppendText(u":");
        str.AppendText(Hex8(o).GetText());
        str.AppendText(u"\nObject #");
        str.AppendText(Hex8(h).GetText());
        str.AppendText(u" : ");
        str.AppendText(pObject->GetVMClassName());
        BUFFER_INFO info{};
        info.m_nHandle = h;
        // An object that reports no buffer gets only its heading lines, without a byte dump.
        if (pObject->GetBufferInfo(info) != 0) {
            str.AppendText(u"; ");
            str.AppendText(Hex8(info.m_nBase).GetText());
            str.AppendText(u"-");
            str.AppendText(Hex8(info.m_nBase + info.m_nSize).GetText());
            const uint64_t nStart = vcsMakePointer(h, o);
            // Dumps 64 bytes from the pointer's own offset, not from the start of the buffer.
            for (uint32_t r = 0; r < 4; ++r) {
                str.AppendText(u"\n");
                str.AppendText(pwszName);
                str.AppendText(u"+");
                str.AppendText(Number(r, 2, 16).GetText());
                str.AppendText(u" :");
                for (uint32_t k = 0; k < 16; ++k) {
                    str.AppendText(u" ");
                    AppendByte(str, nStart + 16 * r + k);
                }
            }
        }
        str.AppendText(u"\n");
        return true;
    }

private:
    void AppendByte(SSystem::SString& str, uint64_t nAddress) {
        const uint32_t h = vcsPointerHandle(nAddress);
        const uint32_t o = vcsPointerOffset(nAddress);
        BUFFER_INFO info{};
        // WriteExceptionReport already holds this lock when it gets here, so the lock has to admit
        // the same thread again.
        m_pVM->Lock();
        int nFound = m_pVM->GetMemoryInfo(info, h);
        m_pVM->Unlock();
        if (nFound != 0 && info.m_pHost != nullptr && o >= info.m_nBase &&
            uint64_t(o) < uint64_t(info.m_nBase) + info.m_nSize) {
            uint8_t b = static_cast<const uint8_t*>(info.m_pHost)[o - info.m_nBase];
            str.AppendText(Number(b, 2, 16).GetText());
        } else {
            str.AppendText(u"??");
        }
    }

    StandardVM* m_pVM;
};

}  // namespace

void StandardVM::ReportUnhandledException(Context* pContext, const char16_t* pwszMessage) {
    if (pContext == nullptr) {
        return;
    }
    // An installed handler that returns true takes over completely: the run state stays as it is
    // and no report is written.
    if (m_pExceptionHandler != nullptr &&
        m_pExceptionHandler->HandleException(this, pContext, pwszMessage)) {
        return;
    }
    // The state is stored before the flag is raised, so that code answering the flag finds the
    // thread finished. Both come before the report, which ends in a message box.
    pContext->runState = VCSMirel2Processor::RUN_FINISHED;
    pContext->RaiseFlags(VCSMirel2Processor::FLAG_RUN_STATE_CHANGED);
    WriteExceptionReport(pContext, pwszMessage);
}

// Builds two outputs side by side. The debug output gets the registers, the whole trace and all
// object dumps; the message box text gets the address, the message, the first trace lines and the
// object at tp.
void StandardVM::WriteExceptionReport(Context* pContext, const char16_t* pwszMessage) {
    const SSystem::SString strMessage(pwszMessage != nullptr ? pwszMessage : u"");
    vslDebugPrintf("unhandle exception error\n");
    DebugText("%s\n\n", strMessage);
    pContext->DumpRegisters();

    SSystem::SString strText(u"例外エラーが発生しました (");
    strText.AppendText(Hex8(pContext->ipHandle).GetText());
    strText.AppendText(u":");
    strText.AppendText(Hex8(pContext->ipOffset).GetText());
    strText.AppendText(u")\n");
    strText.AppendText(strMessage.GetText());
    strText.AppendText(u"\n\n");

    ExceptionReport report(this);
    // Held over the walk and the dumps, which use module, object and host pointers obtained from
    // the VM.
    Lock();
    vslDebugPrintf("\ncall trace;\n");
    strText.AppendText(u"call trace;\n");

    uint32_t o = pContext->ipOffset;
    uint32_t h = pContext->ipHandle;
    uint64_t b = pContext->regs[REG_BP];
    bool bFirstFound = false;
    FRAME first;
    for (uint32_t nStep = 0; nStep < kMaxSteps; ++nStep) {
        FRAME frame;
        if (!IsCodeHandle(h) || !report.FindFrame(frame, o, h, b)) {
            // Only the first step may fail without ending the trace. The instruction pointer may
            // then be no usable code address, as after a call to a bad one, so the value at sp is
            // tried as the return address. b is kept, since a callee that never ran has not
            // changed bp. bFirstFound stays false, so the argument dumps are left out.
            if (nStep != 0) {
                break;
            }
            // Restart from the return address at sp.
            const void* p = GetHostPointer(pContext->regs[REG_SP], 8);
            if (p == nullptr) {
                break;
            }
            uint64_t n = Load64(p);
            o = vcsPointerOffset(n);
            h = vcsPointerHandle(n);
            continue;
        }
        if (nStep == 0) {
            bFirstFound = true;
            first = frame;
        }
        SSystem::SString strLine(frame.m_pwszName);
        strLine.AppendText(u"( ");
        for (uint32_t k = 0; k < frame.m_nArgCount; ++k) {
            if (k != 0) {
                strLine.AppendText(u", ");
            }
            const void* pSlot = GetHostPointer(frame.m_nArgs + 8ull * k, 8);
            // The temporary text lives until the end of the full expression, so its pointer is
            // valid while AppendText runs.
            strLine.AppendText(pSlot != nullptr ? report.ArgumentText(Load64(pSlot)).GetText()
                                                : u"??");
        }
        strLine.AppendText(u" ) at ");
        strLine.AppendText(Hex8(h).GetText());
        strLine.AppendText(u":");
        strLine.AppendText(Hex8(o).GetText());
        if (nStep < kTextLines) {
            strText.AppendText(strLine.GetText());
            strText.AppendText(u"\n");
        } else if (nStep == kTextLines) {
            strText.AppendText(u"...");
        }
        DebugText("%s\n", strLine);
        o = frame.m_nReturnOffset;
        h = frame.m_hReturn;
        b = frame.m_nSavedBase;
    }

    vslDebugPrintf("\n");
    const uint64_t tp = pContext->regs[REG_TP];
    SSystem::SString strDescription;
    if (report.Describe(strDescription, u"tp", vcsPointerOffset(tp), vcsPointerHandle(tp))) {
        strText.AppendText(u"\n");
        strText.AppendText(strDescription.GetText());
        strText.AppendText(u"\n");
        DebugText("%s\n", strDescription);
    }
    if (bFirstFound) {
        // Each argument is tried as a pointer; Describe turns down values whose upper half is not
        // an object's handle. These dumps go to the debug output only.
        for (uint32_t k = 0; k < first.m_nArgCount; ++k) {
            const void* pSlot = GetHostPointer(first.m_nArgs + 8ull * k, 8);
            if (pSlot == nullptr) {
                continue;
            }
            uint64_t v = Load64(pSlot);
            if (v == tp) {
                continue;  // described above
            }
            SSystem::SString strName(u"arg[");
            strName.AppendText(Number(k, 0, 10).GetText());
            strName.AppendText(u"]");
            SSystem::SString strArg;
            if (report.Describe(strArg, strName.GetText(), vcsPointerOffset(v),
                                vcsPointerHandle(v))) {
                DebugText("\n%s\n", strArg);
            }
        }
    }
    // Released before the message box, so other threads do not wait on the VM's lock while the box
    // is open.
    Unlock();

    // No window of the engine exists to own the box: it is shown without an
    // owner (the dialog service's boxes are modal to the whole program).
    vslShowMessageBox(strText.GetText(), u"ZavraQGX4 - Mirel2VM", 0, nullptr);
}

}  // namespace VCSMirel2
