/*
 * Compiles a module's flagged functions to x86 code and switches its VM code over to the result.
 * CompileModule prepares the code image and its two companion buffers, creates one region with a
 * main and a cold buffer, and runs NativeCompiler over the function records. Entry patches are
 * only collected during that loop; they reach the VM code after both buffers are finalized and
 * stored in the module. Failures up to the creation of the region return 1 before any VM code or
 * native slot is touched. The feature mask is process-wide state read at the start of each
 * compilation.
 */
#include "common/jit/jit_driver.h"

#include <cstring>
#include <vector>

#include "common/system/s_stopwatch.h"
#include "common/system/s_system_info.h"
#include "common/jit/jit_compiler.h"
#include "common/jit/jit_x86_generic.h"
#include "common/jit/jit_x86_sse2.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"

namespace VCSMirel2JIT {

namespace {

uint64_t g_cpuFeatureMask = ~uint64_t(0);

// Whether any context may be running code of the module now.
bool ContextsMayRun() {
    // The counter is a plain integer, so it is read through atomic_ref. It counts contexts in
    // general, not those of one module, so a non-zero value can only delay freeing old code.
    return std::atomic_ref<uint32_t>(VCSMirel2Processor::countRuningContext).load() != 0;
}

}  // namespace

void SetCpuFeatureMask(uint64_t nMask) {
    g_cpuFeatureMask = nMask;
}

void ReleaseModuleCode(void* pNativeCode) {
    delete static_cast<CodeBuffer*>(pNativeCode);
}

int CompileModule(VCSMirel2::ExecutableModule* pModule, int nSkipBoundaryChecks,
                  uint64_t nFeatures) {
    if (pModule == nullptr) {
        return 1;
    }
    uint64_t nCpu = vslGetCpuFeatures() & g_cpuFeatureMask;
    // SSE2 code needs the bit in all three masks: the processor's, the test mask and the host's.
    // With a test mask of 0 the generic assembler is chosen whatever the other two say.
    bool bSse2 = (uint32_t(nCpu) & uint32_t(nFeatures) & FEATURE_SSE2) != 0;
    vslDebugPrintf("JIT compiling for x86 family CPU\n");
    if (bSse2) {
        vslDebugPrintf("enabled SSE2 instruction set\n");
    }

    // The code image and its two extra buffers.
    VCSMirel2::DualBufferObject* pImage = pModule->GetCodeImage();
    // A module without a code image is no error: the size stays 0, the function loop is skipped,
    // and the module still receives two empty buffers and a result of 0.
    uint8_t* pCode = pImage != nullptr ? pImage->GetData() : nullptr;
    uint32_t nCodeSize = pCode != nullptr ? pImage->GetSize() : 0;
    if (pCode != nullptr && pImage->AllocateCompanions() != 0) {
        vslDebugPrintf("JIT compiling stopped: no memory for the entry table\n");
        return 1;
    }
    uint8_t* pEntries = pCode != nullptr ? pImage->GetCompanion(0) : nullptr;
    uint8_t* pOriginal = pCode != nullptr ? pImage->GetCompanion(1) : nullptr;
    if (pCode != nullptr && (pEntries == nullptr || pOriginal == nullptr)) {
        vslDebugPrintf("JIT compiling stopped: no memory for the entry table\n");
        return 1;
    }

    // One region for both buffers: every branch between them reaches.
    auto* pRegion = new CodeRegion();
    if (!pRegion->IsValid()) {
        pRegion->Release();
        vslDebugPrintf("JIT compiling stopped: no address space for code\n");
        return 1;
    }
    auto* pMainBuffer = new X86CodeBuffer(pRegion);
    auto* pColdBuffer = new X86CodeBuffer(pRegion);
    // This drops the driver's own reference. pRegion is used again below for its base, which
    // relies on the two buffers holding the region.
    pRegion->Release();

    // A second compilation starts from the unpatched code.
    if (pCode != nullptr) {
        // A native region set earlier means that pCode may already contain FF opcodes, so the
        // saved copy is restored. Copying the other way in that case would save patched bytes as
        // the original. The table is then zeroed because an entry of 0 means "not compiled" to the
        // generated code.
        if (pModule->GetNativeRegion() != nullptr) {
            std::memcpy(pCode, pOriginal, nCodeSize);
        } else {
            std::memcpy(pOriginal, pCode, nCodeSize);
        }
        std::memset(pEntries, 0, nCodeSize);
    }

    X86GenericAssembler* pMain = nullptr;
    X86GenericAssembler* pCold = nullptr;
    if (bSse2) {
        pMain = new X86SSE2Assembler();
        pCold = new X86SSE2Assembler();
    } else {
        pMain = new X86GenericAssembler();
        pCold = new X86GenericAssembler();
    }
    pMain->SetCodeBuffers(pMainBuffer, pColdBuffer);
    pCold->SetCodeBuffers(pColdBuffer, nullptr);
    pMain->skipBoundaryChecks = nSkipBoundaryChecks != 0;
    pCold->skipBoundaryChecks = nSkipBoundaryChecks != 0;

    NativeCompiler compiler;
    compiler.SetAssemblers(pMain, pCold);
    compiler.SetModule(pModule);

    vslDebugPrintf("start JIT compiling...");
    SSystem::SStopwatch stopwatch;

    std::vector<EntryPatch> patches;
    const VCSMirel2::ExecutableModule::FunctionMap& functions = pModule->GetFunctions();
    uint32_t nCount = functions.GetLength();
    for (uint32_t i = 0; i < nCount && pCode != nullptr; ++i) {
        if (i >= functions.GetLength()) {
            continue;
        }
        auto* pElement = functions.GetAt(i);
        const VCSMirel2::ExecutableModule::FUNCTION_INFO* pInfo =
            pElement != nullptr ? pElement->m_value : nullptr;
        if (pInfo == nullptr || pInfo->m_nCodeSize == -1 ||
            (pInfo->m_nFlags & VCSMirel2::ExecutableModule::FUNCTION_NATIVE) == 0) {
            continue;
        }
        // A record whose code does not lie inside the image stays
        // interpreted.
        uint64_t nEnd = uint64_t(pInfo->m_nCodeOffset) + uint32_t(pInfo->m_nCodeSize);
        // The sum is taken in 64 bits because offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10
        // in 32 bits and pass as inside the image.
        if (pInfo->m_nCodeSize < 0 || nEnd > nCodeSize) {
            continue;
        }
        compiler.SetFunction(pCode + pInfo->m_nCodeOffset, pEntries + pInfo->m_nCodeOffset,
                             pInfo->m_nCodeOffset, uint32_t(pInfo->m_nCodeSize));
        if (!compiler.Prescan()) {
            continue;
        }
        compiler.Generate();
        // Tested before this function's patches are copied, so a half-written function gets no
        // entry, while patches collected from earlier functions are still installed.
        if (pMainBuffer->HasFailed() || pColdBuffer->HasFailed()) {
            // This function stays interpreted; nothing more fits.
            vslDebugPrintf("JIT compiling stopped: out of code memory\n");
            break;
        }
        const std::vector<EntryPatch>& p = compiler.GetPatches();
        patches.insert(patches.end(), p.begin(), p.end());
        // Without this the next function would append the same patches a second time.
        compiler.ClearPatches();
    }

    bool bFinalized = pMainBuffer->Finalize();
    // Finalize stands on the left of && so that the cold buffer is finalized even when the main
    // one failed.
    bFinalized = pColdBuffer->Finalize() && bFinalized;
    vslDebugPrintf("finished %d [ms]\n", int(stopwatch.GetElapsedMs()));

    compiler.ClearLabels();
    delete pCold;
    delete pMain;

    if (!bFinalized) {
        // Code that cannot be made executable is never entered.
        patches.clear();
        vslDebugPrintf("JIT compiling stopped: code pages cannot be made executable\n");
    }

    // The old buffers go now unless a context may still run in them; then
    // they live as long as the new ones.
    for (uint32_t k = 0; k < 2; ++k) {
        auto* pOld = static_cast<CodeBuffer*>(pModule->GetNativeCode(k));
        if (pOld != nullptr) {
            if (ContextsMayRun()) {
                pMainBuffer->Retire(pOld);
            } else {
                delete pOld;
            }
        }
    }
    // The new buffers are stored even when finalizing failed. The patch list is empty then, so the
    // entry table stays zero and the VM code runs unpatched.
    pModule->SetNativeCode(0, pMainBuffer);
    pModule->SetNativeCode(1, pColdBuffer);
    uint8_t* pBase = pRegion->GetBase();
    pModule->SetNativeRegion(pBase);
    // Contexts between passes attach the new region before running again.
    VCSMirel2Processor::NoteMappingChange();

    // Only now does the VM code lead into compiled code.
    for (const EntryPatch& patch : patches) {
        // A stub at base + 0x1A40 stores 0x1A40 in the four table bytes at the instruction's own
        // offset. The entry is written before the FF opcode that leads to it.
        auto nStub = uint32_t(patch.m_pStub - pBase);
        std::memcpy(pEntries + patch.m_nOffset, &nStub, 4);
        pCode[patch.m_nOffset] = 0xFF;
    }
    // Noted again because code and entry bytes changed after the first note.
    VCSMirel2Processor::NoteMappingChange();
    return 0;
}

}  // namespace VCSMirel2JIT

void vcsJitInstall() {
    VCSMirel2::ExecutableModule::SetCompileNativeRoutine(&VCSMirel2JIT::CompileModule,
                                                         &VCSMirel2JIT::ReleaseModuleCode);
}
