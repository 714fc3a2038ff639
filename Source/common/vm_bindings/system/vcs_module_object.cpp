/*
 * Loads a module file into a running VM, takes it out again, saves and restores it, and holds the
 * natives through which VM programs do this, read or set environment switches and names, and
 * attach volatile interfaces. Load and Read both start with Unload and meet in ReadAndLink, which
 * parses the file, attaches the module to a VM slot, compiles it when allowed and marks it loaded
 * last. DetachQuietly undoes that state, and the address lookups answer 0 while nothing is loaded.
 * A saved state carries the path and slot rather than the code, so LoadState opens the module file
 * again. Natives return an error text for a bad object or pointer and null otherwise; a failed
 * load is an ordinary result value.
 */
#include "common/vm_bindings/system/vcs_module_object.h"

#include <memory>
#include <string>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/system/s_system_info.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/system/vcs_file_object.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ModuleObject, "VCSMirel2::ModuleObject",
                      VCSMirel2::VCSVolatileObject, VCSMirel2::ExecutableModule)

using VCSMirel2::Context;
using VCSMirel2::ModuleObject;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VMArrayRecord;

namespace VCSMirel2 {

namespace {

constexpr uint32_t kModuleOpenRead = 0x12;  // read, share reading
// Sits in the top byte of a function address, above the 24 bits of the module index, so an address
// that was found is never 0.
constexpr uint32_t kModuleCodeTable = 0x01000000;

// For debug output only: each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair gives
// two. Null gives an empty string.
std::string ModuleNarrow(const char16_t* pwsz) {
    std::string s;
    for (; pwsz != nullptr && *pwsz != 0; ++pwsz) {
        s.push_back(*pwsz < 0x80 ? char(*pwsz) : '?');
    }
    return s;
}

}  // namespace

ModuleObject::ModuleObject() : VCSVolatileObject(u"SSystem::Module") {}

// Uses DetachQuietly, not Unload, so destroying the object never goes through ReleaseModule and
// its finalisers.
ModuleObject::~ModuleObject() {
    DetachQuietly();
}

// Forgets the module without running finalisers. Calling it again is harmless: the first call
// resets m_pVM and m_bLoaded, so a second one only clears what is already empty.
void ModuleObject::DetachQuietly() {
    if (m_bLoaded && m_pVM != nullptr) {
        const int32_t nIndex = GetModuleIndex();
        // The slot must still hold this very object; otherwise the detach could hit a module that
        // took the index since. The index is read before Clear empties the module.
        if (nIndex >= 0 && m_pVM->GetModule(uint32_t(nIndex)) == this) {
            m_pVM->DetachModule(this);
        }
    }
    ExecutableModule::Clear();
    m_pVM = nullptr;
    m_bLoaded = false;
    m_strPath.AssignText(u"");
}

// The full way out: ReleaseModule runs while the module is still linked and its code is intact,
// and only then does DetachQuietly clear it. With nothing loaded it merely resets the fields.
void ModuleObject::Unload() {
    if (m_bLoaded && m_pVM != nullptr) {
        const int32_t nIndex = GetModuleIndex();
        if (nIndex >= 0 && m_pVM->GetModule(uint32_t(nIndex)) == this) {
            if (const char16_t* pwszError = m_pVM->ReleaseModule(this)) {
                vslDebugPrintf("%s\n", ModuleNarrow(pwszError).c_str());
                m_pVM->DetachModule(this);  // a finaliser failed: still forget it
            }
        }
    }
    DetachQuietly();
}

// ReadAndLink opens this gate just before its own compile step and closes it afterwards, so a
// later request through this method gets 1 and compiles nothing. ReadAndLink names the base class
// in its calls and so does not depend on the gate itself.
int ModuleObject::CompileNative(int nFlag, uint64_t nFeatures) {
    return m_bCompileAllowed ? ExecutableModule::CompileNative(nFlag, nFeatures) : 1;
}

// Expects an object that Unload has already emptied, and leaves pFile to the caller. Returns
// ReadModule's own code when parsing fails, 1 when the slot is taken or linking fails, and 0 on
// success. Each failure clears the parsed data and leaves m_bLoaded false. An nIndex of -1 skips
// the slot check and lets the VM choose.
int ModuleObject::ReadAndLink(StandardVM* pVM, SSystem::SFileInterface* pFile, int32_t nIndex) {
    int nResult = ReadModule(pFile);
    if (nResult != 0) {
        ExecutableModule::Clear();
        return nResult;
    }
    // A saved index that another module holds now: attaching there would
    // put this module in the other's place.
    if (nIndex >= 0 && pVM->GetModule(uint32_t(nIndex)) != nullptr) {
        ExecutableModule::Clear();
        return 1;
    }
    // AttachModule answers null on success and an error text otherwise. After an error the module
    // is detached before Clear, so that the VM does not keep a slot pointing at an emptied module.
    if (const char16_t* pwszError = pVM->AttachModule(this, nIndex)) {
        vslDebugPrintf("%s\n", ModuleNarrow(pwszError).c_str());
        pVM->DetachModule(this);
        ExecutableModule::Clear();
        return 1;
    }
    m_pVM = pVM;
    SSystem::SEnvironment* pEnvironment = pVM->GetEnvironment();
    m_bCompileAllowed = true;
    // Without an environment the module is compiled with flag 0 and all feature bits set. With
    // one, its JIT switch decides whether to compile at all, and the boundary switch picks flag 0
    // (on) or 1 (off). The results are ignored, so a failed compile does not fail the load.
    if (pEnvironment == nullptr) {
        ExecutableModule::CompileNative(0, ~uint64_t(0));
    } else if (pEnvironment->IsEnabledMirel2JITCompiler()) {
        ExecutableModule::CompileNative(pEnvironment->IsEnabledMirel2JITBoundary() ? 0 : 1,
                                        pEnvironment->GetJITProcessorFeatures());
    }
    m_bCompileAllowed = false;
    m_bLoaded = true;
    return 0;
}

// The old module goes first, so even a path that does not open leaves the object unloaded. Unload
// also empties m_strPath, so pwszPath must not point into that string.
int ModuleObject::Load(VirtualMachine* pVM, const char16_t* pwszPath, int32_t nIndex) {
    Unload();
    auto* pStandard = vslDynamicCast<StandardVM>(pVM);
    if (pStandard == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile = pStandard->OpenFile(pwszPath, kModuleOpenRead);
    if (pFile == nullptr) {
        return 1;
    }
    const int nResult = ReadAndLink(pStandard, pFile, nIndex);
    // Only a successful load records the path, because SaveState writes it for LoadState to open
    // again.
    if (nResult == 0) {
        m_strPath.AssignText(pwszPath != nullptr ? pwszPath : u"");
    }
    // The file is needed only while linking and is deleted on success and failure alike.
    delete pFile;
    return nResult;
}

// Reads from a file the caller keeps. No path is recorded, so a module loaded this way is saved
// with length 0 and comes back unloaded after LoadState.
int ModuleObject::Read(VirtualMachine* pVM, SSystem::SFileInterface* pFile) {
    Unload();
    auto* pStandard = vslDynamicCast<StandardVM>(pVM);
    if (pStandard == nullptr || pFile == nullptr) {
        return 1;
    }
    return ReadAndLink(pStandard, pFile, -1);
}

// Gives 0 for an unloaded module, one without a slot, or an unknown name.
uint64_t ModuleObject::FindFunctionAddress(const char16_t* pwszName) const {
    if (!m_bLoaded || GetModuleIndex() < 0) {
        return 0;
    }
    const FUNCTION_INFO* pInfo = FindFunction(pwszName);
    if (pInfo == nullptr) {
        return 0;
    }
    // The upper 32 bits name the module's code, the lower ones the offset in it. Module index 5
    // with code offset 0x40 gives 0x0100000500000040.
    return uint64_t(kModuleCodeTable | (uint32_t(GetModuleIndex()) & 0xFFFFFF)) << 32 |
           pInfo->m_nCodeOffset;
}

uint64_t ModuleObject::FindVariableAddress(const char16_t* pwszName) const {
    if (!m_bLoaded) {
        return 0;
    }
    const SYMBOL_INFO* pInfo = FindSymbol(pwszName);
    // The segment comes from the symbol itself, not from the module index: segment 3 with offset
    // 0x10 gives 0x0000000300000010. 0 means not found.
    return pInfo != nullptr ? uint64_t(pInfo->m_hSegment) << 32 | pInfo->m_nOffset : 0;
}

// Writes the base record, the path length in UTF-16 units, the units without a terminator, and the
// slot index. A path of 5 units takes 4 + 10 + 4 = 18 bytes after the base record. An unloaded
// module writes length 0 and index 0xFFFFFFFF.
int ModuleObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                            Context* pContext) {
    if (VCSVolatileObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    const uint32_t nLength = m_bLoaded ? m_strPath.GetLength() : 0;
    if (!vcsWriteU32(pFile, nLength) ||
        (nLength != 0 && pFile->Write(m_strPath.GetText(), nLength * 2) != nLength * 2)) {
        return 1;
    }
    return vcsWriteU32(pFile, uint32_t(m_bLoaded ? GetModuleIndex() : -1)) ? 0 : 1;
}

// Reads the whole record into locals before changing the object, so a short or malformed one
// returns 1 and leaves the current module loaded. The base class's 64-bit value is read here
// directly for the same reason.
int ModuleObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context*) {
    uint64_t nInterface;
    uint32_t nLength;
    if (!vcsReadU64(pFile, nInterface) || !vcsReadU32(pFile, nLength)) {
        return 1;
    }
    // Outside data: the length must fit the bytes left before anything is
    // allocated for it.
    if (nLength > 0x3FFFFFFF || uint64_t(nLength) * 2 > vcsRemainingBytes(pFile)) {
        return 1;
    }
    // The extra zero unit ends the path for Load, as the record has no terminator.
    std::vector<char16_t> units(size_t(nLength) + 1, 0);
    // The limit on nLength keeps this byte count within 32 bits: at most 0x3FFFFFFF * 2 =
    // 0x7FFFFFFE.
    if (nLength != 0 && pFile->Read(units.data(), nLength * 2) != nLength * 2) {
        return 1;
    }
    uint32_t nIndex;
    if (!vcsReadU32(pFile, nIndex)) {
        return 1;
    }
    m_nInterface = nInterface;
    Unload();
    // No path was saved, so there is nothing to reopen; this counts as success.
    if (nLength == 0) {
        return 0;
    }
    // A module index is 24 bits; anything else lets the VM choose.
    const int32_t nSlot = nIndex <= 0xFFFFFF ? int32_t(nIndex) : -1;
    // Asking for the old slot keeps function addresses valid that carry its index in their upper
    // half. A saved 0xFFFFFFFF becomes -1. If another module holds the slot by now, or the file no
    // longer opens, the state load fails with 1.
    return Load(pVM, units.data(), nSlot);
}

void ModuleObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // The VM empties its objects: no module code runs any more.
    DetachQuietly();
    VCSVolatileObject::DetachFromVM(pVM, pContext);
}

}  // namespace VCSMirel2

namespace {

SSystem::SEnvironment* ModuleNativeEnvironment(Context* c) {
    return c->vm != nullptr ? c->vm->GetEnvironment() : nullptr;
}

// A boolean switch of the environment: false without one.
template <class Query>
const char16_t* ModuleNativeQuery(Context* c, Query query) {
    SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c);
    // The && keeps the query from running on a null environment, so the lambdas passed in can use
    // their pointer unchecked.
    VCSMirel2::vcsSetResultBool(c, pEnvironment != nullptr && query(pEnvironment));
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module

const char16_t* vcs_nakedcall_SSystem_Module_LoadModule(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* pModule = heldThis.As<ModuleObject>();
    if (pModule == nullptr) {
        return u"invalid this pointer at Module::LoadModule";
    }
    SSystem::SString strPath;
    if (VCSMirel2::vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFileName at Module::LoadModule";
    }
    // The load code goes to the program as the result, so a missing or broken module file does not
    // raise a native error. -1 lets the VM choose the slot.
    VCSMirel2::vcsSetResultInt(c, pModule->Load(c->vm, strPath, -1));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Module_ReadModule(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* pModule = heldThis.As<ModuleObject>();
    if (pModule == nullptr) {
        return u"invalid this pointer at Module::ReadModule";
    }
    // A file that may block for ever is read through a view that a release
    // of the file ends; any other file is held for the call.
    VCSMirel2::HeldObject heldFile(c, a[1]);
    auto* pFile = heldFile.As<SSystem::SFileInterface>();
    if (pFile == nullptr) {
        return u"invalid object pointer at pFile at Module::ReadModule";
    }
    // Declared outside the if so that the view lives until Read has returned.
    const std::unique_ptr<SSystem::SFileInterface> view(
        VCSMirel2::vcsNewReleasableFileView(heldFile.Get()));
    if (view != nullptr) {
        pFile = view.get();
        // The view holds the file by itself, so the wrapper can be let go here; VM code can then
        // release it while the read is still waiting.
        heldFile.Leave();
    }
    VCSMirel2::vcsSetResultInt(c, pModule->Read(c->vm, pFile));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Module_FindFunction(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* pModule = heldThis.As<ModuleObject>();
    if (pModule == nullptr) {
        return u"invalid this pointer at Module::FindFunction";
    }
    // Set before the name is read, so the result is already 0 if the name pointer turns out to be
    // bad.
    VCSMirel2::vcsSetResultU64(c, 0);
    SSystem::SString strName;
    if (VCSMirel2::vcsReadInputText(c, a[1], strName) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFuncName at Module::FindFunction";
    }
    VCSMirel2::vcsSetResultU64(c, pModule->FindFunctionAddress(strName));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Module_FindVariable(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* pModule = heldThis.As<ModuleObject>();
    if (pModule == nullptr) {
        return u"invalid this pointer at Module::FindVariable";
    }
    VCSMirel2::vcsSetResultU64(c, 0);
    SSystem::SString strName;
    if (VCSMirel2::vcsReadInputText(c, a[1], strName) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFuncName at Module::FindVariable";
    }
    VCSMirel2::vcsSetResultU64(c, pModule->FindVariableAddress(strName));
    return nullptr;
}

VCSMirel2::Object* vcs_new_object_SSystem_Module(Context*, uint32_t) {
    return new ModuleObject();
}

// ---------------------------------------------------------------------------
// Environment (static: slot 0 is the first argument)

const char16_t* vcs_nakedcall_SSystem_Environment_GetEnvironmentString(Context* c, uint64_t* a) {
    // The target is checked for a whole array record before any lookup, so a bad pointer is
    // reported even when the value does not exist.
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strValue at Environment::GetEnvironmentString";
    }
    SSystem::SString strPath;
    if (VCSMirel2::vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszValuePath at Environment::GetEnvironmentString";
    }
    SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c);
    SSystem::SString strValue;
    const bool bFound =
        pEnvironment != nullptr && pEnvironment->GetEnvironmentString(strValue, strPath);
    // With a zero target that got past the check, no text is written, but the result still tells
    // whether the value exists.
    if (bFound && a[0] != 0 &&
        VCSMirel2::vcsReturnText(c, a[0], strValue.GetText(), strValue.GetLength()) ==
            VM_MAP_FAILED) {
        return u"invalid pointer for strValue at Environment::GetEnvironmentString";
    }
    VCSMirel2::vcsSetResultBool(c, bFound);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Environment_GetApplicationName(Context* c, uint64_t* a) {
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strAppName at Environment::GetApplicationName";
    }
    SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c);
    // Neither case is an error: the native ends normally and leaves the caller's string as it was.
    if (pEnvironment == nullptr || a[0] == 0) {
        return nullptr;
    }
    SSystem::SString strName;
    pEnvironment->GetApplicationName(strName);
    if (VCSMirel2::vcsReturnText(c, a[0], strName.GetText(), strName.GetLength()) ==
        VM_MAP_FAILED) {
        return u"invalid pointer for strAppName at Environment::GetApplicationName";
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Environment_SetApplicationName(Context* c, uint64_t* a) {
    SSystem::SString strName;
    // The name is read before the environment is looked up, so a bad pointer is reported even
    // without one.
    if (VCSMirel2::vcsReadInputText(c, a[0], strName) == VM_MAP_FAILED) {
        return u"invalid pointer for pszAppName at Environment::SetApplicationName";
    }
    if (SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c)) {
        pEnvironment->SetApplicationName(strName);
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Environment_IsEnabledMirel2JITCompiler(Context* c,
                                                                             uint64_t*) {
    return ModuleNativeQuery(
        c, [](SSystem::SEnvironment* p) { return p->IsEnabledMirel2JITCompiler(); });
}

const char16_t* vcs_nakedcall_SSystem_Environment_EnableMirel2JITCompiler(Context* c, uint64_t* a) {
    // Without an environment the call does nothing and reports no error. ReadAndLink looks at the
    // switch once per load, so a change counts for modules loaded later.
    if (SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c)) {
        pEnvironment->EnableMirel2JITCompiler(VCSMirel2::vcsSlotBool(a[0]));
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Environment_IsEnabledMirel2JITBoundary(Context* c,
                                                                             uint64_t*) {
    return ModuleNativeQuery(
        c, [](SSystem::SEnvironment* p) { return p->IsEnabledMirel2JITBoundary(); });
}

const char16_t* vcs_nakedcall_SSystem_Environment_EnableMirel2JITBoundary(Context* c, uint64_t* a) {
    if (SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c)) {
        // Also read at load time: on makes ReadAndLink compile with flag 0, off with flag 1.
        pEnvironment->EnableMirel2JITBoundary(VCSMirel2::vcsSlotBool(a[0]));
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Environment_CanOpenAllFileForWriting(Context* c, uint64_t*) {
    return ModuleNativeQuery(
        c, [](SSystem::SEnvironment* p) { return p->CanOpenAllFileForWriting(); });
}

const char16_t* vcs_nakedcall_SSystem_Environment_AcceptAllFileForWriting(Context* c, uint64_t* a) {
    if (SSystem::SEnvironment* pEnvironment = ModuleNativeEnvironment(c)) {
        pEnvironment->AcceptAllFileForWriting(VCSMirel2::vcsSlotBool(a[0]));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// VolatileObject

const char16_t* vcs_nakedcall_SSystem_VolatileObject_AttachVolatileInterface(Context* c,
                                                                             uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    // A Module passes this check too, since it derives from VCSVolatileObject.
    auto* pObject = heldThis.As<VCSMirel2::VCSVolatileObject>();
    if (pObject == nullptr) {
        return u"invalid this pointer at VolatileObject::AttachVolatileInterface";
    }
    pObject->AttachVolatileInterface(a[1]);
    return nullptr;
}

VCSMirel2::Object* vcs_new_object_SSystem_VolatileObject(Context*, uint32_t) {
    return new VCSMirel2::VCSVolatileObject();
}
