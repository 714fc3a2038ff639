/*
 * Supplies the default behaviour of a virtual machine, much of it as plain fallbacks for
 * overriding. Sizes, files and paths come from the default environment, looked up anew on each
 * request, with built-in answers when there is none. Inline system calls pass through a hook that
 * may decline them, and the context is then put back as it was. Text formatting pulls arguments
 * from 64-bit slots in order, and turns VM pointers into host addresses through a locked lookup
 * and a bounds check.
 */
#include "common/vm/vcs_virtual_machine.h"

#include <cstddef>
#include <cstring>

#include "common/base/vsl_file.h"
#include "common/vm/vcs_context.h"
#include "common/base/vsl_file_interface.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::VirtualMachine, "VCSMirel2::VirtualMachine", VCSMirel2::Object)

namespace VCSMirel2 {

VirtualMachine::~VirtualMachine() = default;

SSystem::SEnvironment* VirtualMachine::GetEnvironment() {
    return vslDynamicCast<SSystem::SEnvironment>(SSystem::SEnvironmentInterface::m_pDefault);
}

uint32_t VirtualMachine::GetInitialStackSize() {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? pEnvironment->GetInitStackSize() : 4096;
}

uint32_t VirtualMachine::GetHeapSize() {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? pEnvironment->GetHeapSize() : 61440;
}

// False means the call was not handled, so CallInlineSystemCall restores the instruction pointer
// and returns false too.
bool VirtualMachine::CallInlineNative(Context*, uint32_t, uint64_t*, const char16_t*&) {
    return false;
}

int32_t VirtualMachine::GetInlineTableOffset() {
    // A plain field of the class (whose virtual functions make offsetof
    // "conditionally supported"): its offset is fixed for both compilers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return int32_t(offsetof(VirtualMachine, m_pInlineTable));
#pragma GCC diagnostic pop
}

VirtualMachine::InlineVariant VirtualMachine::PrepareInlineSystemCall(Context*, uint32_t,
                                                                      uint64_t**) {
    return nullptr;
}

bool VirtualMachine::CallInlineSystemCall(Context* pContext, uint32_t nReturnOffset) {
    uint8_t* pSlots = pContext->FindInlineSlots();
    if (pSlots == nullptr) {
        return false;
    }
    // The native runs with the instruction pointer already at the return offset. The old value is
    // kept because a declined call must leave the context unchanged.
    const uint32_t nSaved = pContext->ipOffset;
    pContext->ipOffset = nReturnOffset;
    const char16_t* m = nullptr;
    if (!CallInlineNative(pContext, pContext->sysCallNumber, reinterpret_cast<uint64_t*>(pSlots),
                          m)) {
        pContext->ipOffset = nSaved;
        return false;
    }
    // A native that reports an error still counts as handled: the message goes into the context,
    // the result is true and the instruction pointer stays at the return offset.
    if (m != nullptr) {
        pContext->SetErrorMessage(m);
    }
    return true;
}

uint32_t VirtualMachine::OnInterruptRequest(Context* pContext, uint32_t nFlags) {
    // The shell hands the request over with the bit still in the context's
    // flag word: it leaves both.
    if (pContext != nullptr) {
        pContext->ClearFlags(VM_INTERRUPT_REQUEST);
    }
    return nFlags & ~uint32_t(VM_INTERRUPT_REQUEST);
}

void VirtualMachine::OnModuleAttached(uint32_t, ExecutableModule*) {}
void VirtualMachine::OnModuleDetached(uint32_t, ExecutableModule*) {}
void VirtualMachine::OnThreadAttached(Object*) {}
void VirtualMachine::OnThreadDetached(Object*) {}

SSystem::SFileInterface* VirtualMachine::OpenFile(const char16_t* pwszPath, uint32_t nFlags) {
    // An existing environment decides alone: if it fails to open the file, the raw file below is
    // not tried.
    if (SSystem::SEnvironment* pEnvironment = GetEnvironment()) {
        return pEnvironment->OpenFile(pwszPath, nFlags);
    }
    if (pwszPath == nullptr) {
        return nullptr;
    }
    SSystem::SArray<uint8_t> path;
    SSystem::SString(pwszPath).ToAnsi(path);
    if (path.GetData() == nullptr) {
        return nullptr;
    }
    auto* pFile = new ERawFile();
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->Open(reinterpret_cast<const char*>(path.GetData()), nFlags) != 0) {
        delete pFile;
        return nullptr;
    }
    auto* pAdapter = new SVSLFileInterface(pFile, true);
    if (pAdapter == nullptr) {
        delete pFile;
    }
    return pAdapter;
}

bool VirtualMachine::IsExistingFile(const char16_t* pwszPath) {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    return pEnvironment != nullptr && pEnvironment->IsExistingFile(pwszPath);
}

int VirtualMachine::QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    // Gives 0 only when an environment exists and its query returned 0; every other outcome
    // becomes 1.
    return pEnvironment != nullptr && pEnvironment->QueryFileState(pwszPath, state) == 0 ? 0 : 1;
}

SSystem::SString& VirtualMachine::ResolvePath(SSystem::SString& strOutput,
                                              const char16_t* pwszPath) {
    if (SSystem::SEnvironment* pEnvironment = GetEnvironment()) {
        pEnvironment->GetFullPath(strOutput, pwszPath);
    } else {
        strOutput = pwszPath;
    }
    return strOutput;
}

void* VirtualMachine::HostAddressIn(const BUFFER_INFO& info, uint32_t nOffset, uint32_t nLength) {
    // An offset below the base wraps to a negative value and is refused. The sum is 64-bit so that
    // a large length cannot wrap past the check. With base 0x1000 and size 0x20, two bytes at
    // 0x101E end exactly at the limit and pass, while at 0x101F they give 0x21 and fail.
    uint32_t d = nOffset - info.m_nBase;
    if (int32_t(d) < 0 || uint64_t(d) + nLength > info.m_nSize || info.m_pHost == nullptr) {
        return nullptr;
    }
    return static_cast<uint8_t*>(info.m_pHost) + d;
}

void* VirtualMachine::GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength) {
    BUFFER_INFO info{};
    // The lock covers only the lookup; the range check then works on the local copy.
    Lock();
    int nFound = GetMemoryInfo(info, hObject);
    Unlock();
    return nFound != 0 ? HostAddressIn(info, nOffset, nLength) : nullptr;
}

void VirtualMachine::FormatText(SSystem::SString& strOutput, const char16_t* pwszFormat,
                                const uint64_t* pArgs) {
    // No argument count is passed, so pArgs must hold a slot for every value the format takes.
    SFormatVarArg supplier(this, pArgs);
    strOutput.FormatWith(pwszFormat, supplier);
}

// --- SFormatVarArg ---

int64_t VirtualMachine::SFormatVarArg::GetInteger() {
    return int64_t(m_pArgs[m_nNext++]);
}

double VirtualMachine::SFormatVarArg::GetReal() {
    double r;
    // Copies the bits instead of converting the number: slot 0x3FF0000000000000 yields 1.0.
    std::memcpy(&r, &m_pArgs[m_nNext++], sizeof(r));
    return r;
}

char16_t VirtualMachine::SFormatVarArg::GetChar() {
    return char16_t(m_pArgs[m_nNext++]);
}

const char16_t* VirtualMachine::SFormatVarArg::GetString(SSystem::SString& str) {
    uint64_t nPointer = m_pArgs[m_nNext++];
    // Asking for two bytes ensures that the first unit is readable before the loop tests it.
    auto* p = static_cast<const char16_t*>(m_pVM->GetHostPointer(nPointer, 2));
    if (p == nullptr) {
        str = u"(null)";
        return str.GetText();
    }
    // The text ends at its terminator or at the end of the object's memory,
    // whichever comes first: no unit outside the memory is read.
    uint32_t nOffset = vcsPointerOffset(nPointer);
    uint32_t nLength = 0;
    // The next unit is checked before the index moves to it, so p[nLength] stays readable. For
    // three units "abc" filling the memory, the loop stops at 2 and the step below makes it 3; for
    // "ab" with a terminator it stops at 2 and stays there.
    while (p[nLength] != 0 && m_pVM->GetHostPointer(nOffset + 2 * (nLength + 1),
                                                    vcsPointerHandle(nPointer), 2) != nullptr) {
        ++nLength;
    }
    if (p[nLength] != 0) {
        ++nLength;  // the last unit of the memory, without a terminator after it
    }
    str = SSystem::SString::FromPart(p, int(nLength));
    return str.GetText();
}

}  // namespace VCSMirel2
