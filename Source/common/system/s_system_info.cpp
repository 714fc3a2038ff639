/*
 * Answers the engine's questions about its surroundings by calling the platform layer and
 * reshaping the results into the engine's own records, text and codes. Library set-up runs
 * InitializeSystemInformation after processor detection, because it copies the processor-type word
 * as it stands at that moment. Message boxes take two steps: an installed resolver turns an engine
 * window into a native owner, then the kind and the answer are translated on either side of the
 * platform call. The owner resolver is shared state and is held in an atomic.
 */
#include "common/system/s_system_info.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/vsl_sync.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/clock.h"
#include "platform/core/debug_output.h"
#include "platform/core/memory_status.h"
#include "platform/core/program_export.h"
#include "platform/ui/message_box.h"

namespace SSystem {

// The record is a constant of this build, so it is filled from the start: a
// font or an edit box used before library set-up must not take another
// platform's narrow-text path (every character from 128 through Shift-JIS).
constinit PLATFORM_INFORMATION g_infoPlatform = {PLATFORM_FAMILY_WINDOWS,
                                                 PLATFORM_WINDOWS_NT,
                                                 (10u << 16) | 0u,
                                                 sizeof(PLATFORM_INFORMATION),
                                                 {}};
uint64_t g_cpuFeatures = 0;
uint32_t g_cpuLogicalCount = 0;

void GetPlatformInformation(PLATFORM_INFORMATION& info) {
    // Clearing the whole record first leaves the reserved words at 0, since the assignments below
    // don't touch them.
    std::memset(&info, 0, sizeof(info));
    info.m_nFamily = PLATFORM_FAMILY_WINDOWS;
    info.m_nPlatform = PLATFORM_WINDOWS_NT;
    info.m_nVersion = (10u << 16) | 0u;
    info.m_nSize = sizeof(PLATFORM_INFORMATION);
}

void InitializeSystemInformation() {
    GetPlatformInformation(g_infoPlatform);
    // One detection: set-up has just detected the processor-type word (and
    // refreshes this copy of it whenever the word changes).
    g_cpuFeatures = vslEnabledProcessorType;
    g_cpuLogicalCount = vslGetLogicalProcessorCount();
}

}  // namespace SSystem

void vslGetMemoryStatus(SSystem::MEMORY_STATUS& status) {
    // The braces zero the record, so a field the platform call leaves unwritten is reported as 0;
    // no result of the call is tested here.
    Platform::MemoryStatus platformStatus{};
    Platform::GetMemoryStatus(&platformStatus);
    status.m_nTotalPhysical = platformStatus.totalPhysical;
    status.m_nAvailablePhysical = platformStatus.availablePhysical;
    status.m_nTotalVirtual = platformStatus.totalVirtual;
    status.m_nAvailableVirtual = platformStatus.availableVirtual;
}

int32_t vslGetTimeZone(char16_t* pName, uint32_t nCapacity) {
    Platform::TimeZoneState zone;
    if (!Platform::GetTimeZone(&zone)) {
        if (pName != nullptr && nCapacity >= 1) {
            pName[0] = 0;
        }
        return 0;
    }
    if (pName != nullptr) {
        // Zone abbreviations are ASCII; a byte above it is widened as it is.
        const size_t nLength = zone.name.size();
        // The bound i <= nLength lets the loop write the terminator too. With the name "JST", a
        // capacity of 8 writes four units, while a capacity of 3 writes J, S and T with no
        // terminating zero.
        for (uint32_t i = 0; i < nCapacity && i <= nLength; ++i) {
            // The step through uint8_t stops a signed char from being sign-extended: byte 0xE9
            // becomes unit 0x00E9 and not 0xFFE9.
            pName[i] = i < nLength ? static_cast<char16_t>(static_cast<uint8_t>(zone.name[i])) : 0;
        }
    }
    // Minutes become seconds with the sign kept: nine hours ahead of UTC is a bias of -540,
    // returned as -32400.
    return zone.biasMinutes * 60;
}

uint64_t vslGetCpuFeatures() {
    // This probes the processor afresh, whereas g_cpuFeatures holds the enabled word, so the two
    // can differ when a feature has been switched off.
    return vslProbeProcessorType();
}

uint32_t vslGetLogicalProcessorCount() {
    return vslGetProcessorCount();
}

void vslDebugPrintf(const char* pszFormat, ...) {
    char buffer[Platform::kDebugOutputMax + 1];
    va_list args;
    va_start(args, pszFormat);
    // The size passed includes the terminator, so longer text is cut to kDigestMax characters and
    // still ends in a zero.
    std::vsnprintf(buffer, sizeof(buffer), pszFormat, args);
    va_end(args);
    Platform::DebugOutput(buffer);
}

void* vslGetMainModuleProc(const char16_t* pName) {
    if (pName == nullptr) {
        return nullptr;
    }
    // The array is declared apart from the conversion because the SString is a temporary that ends
    // with the next statement; the array lasts until the lookup has returned.
    SSystem::SArray<uint8_t> name;
    const char* pszName = reinterpret_cast<const char*>(SSystem::SString(pName).ToAnsi(name));
    if (pszName == nullptr) {
        return nullptr;
    }
    return Platform::FindProgramExport(pszName);
}

namespace {
std::atomic<SSystem::MessageBoxOwnerResolver> g_pfnOwnerResolver{nullptr};
}  // namespace

SSystem::MessageBoxOwnerResolver SSystem::SetMessageBoxOwnerResolver(
    MessageBoxOwnerResolver pfnResolver) {
    // The exchange swaps and reads in one step, so a caller can keep the old resolver and put it
    // back later.
    return g_pfnOwnerResolver.exchange(pfnResolver);
}

int32_t vslMessageBox(const char16_t* pText, const char16_t* pCaption, int32_t nKind,
                      MirelGL::MGLAbstractWindow* pWindow) {
    // The pointer is loaded once, so the null test and the call use the same resolver even if
    // another thread replaces it in between. The resolver is also called for a null window, which
    // it answers with a default owner.
    SSystem::MessageBoxOwnerResolver pfnResolver = g_pfnOwnerResolver.load();
    void* hOwner = pfnResolver != nullptr ? pfnResolver(pWindow) : nullptr;
    return vslShowMessageBox(pText, pCaption, nKind, hOwner);
}

int32_t vslShowMessageBox(const char16_t* pText, const char16_t* pCaption, int32_t nKind,
                          void* hOwner) {
    // The row number is the VSL_MB_* kind, 0 to 5, so the rows must keep the order of that
    // enumeration.
    static constexpr uint32_t kStyles[] = {
        Platform::kMbOk | Platform::kMbIconInformation,
        Platform::kMbOkCancel | Platform::kMbIconQuestion,
        Platform::kMbYesNo | Platform::kMbIconQuestion,
        Platform::kMbYesNoCancel | Platform::kMbIconQuestion,
        Platform::kMbRetryCancel | Platform::kMbIconQuestion,
        Platform::kMbAbortRetryIgnore | Platform::kMbIconQuestion,
    };
    // A kind outside 0 to 5 must not index the table; it gets style 0 instead.
    const uint32_t nStyle = nKind >= 0 && nKind <= 5 ? kStyles[nKind] : 0;
    SSystem::SArray<uint8_t> text;
    SSystem::SArray<uint8_t> caption;
    const char* pszText = reinterpret_cast<const char*>(SSystem::SString(pText).ToAnsi(text));
    const char* pszCaption =
        reinterpret_cast<const char*>(SSystem::SString(pCaption).ToAnsi(caption));
    // A conversion that yields null is replaced by an empty string, so the platform call gets a
    // valid pointer for both texts.
    const int nAnswer = Platform::ShowOwnedMessageBox(
        pszText != nullptr ? pszText : "", pszCaption != nullptr ? pszCaption : "", nStyle, hOwner);
    // The platform's button codes are translated one by one because the engine numbers its answers
    // differently; an answer with no case passes through unchanged.
    switch (nAnswer) {
        case Platform::kIdOk:
            return VSL_ID_OK;
        case Platform::kIdCancel:
            return VSL_ID_CANCEL;
        case Platform::kIdYes:
            return VSL_ID_YES;
        case Platform::kIdNo:
            return VSL_ID_NO;
        case Platform::kIdRetry:
            return VSL_ID_RETRY;
        case Platform::kIdAbort:
            return VSL_ID_ABORT;
        case Platform::kIdIgnore:
            return VSL_ID_IGNORE;
        default:
            return nAnswer;
    }
}
