// The requirement check and the table of replaceable texts.
#include <cstring>

#include "common/environment/s_environment.h"
#include "common/environment/s_environment_texts.h"
#include "common/system/s_string.h"

namespace SSystem {

namespace EnvironmentText {

// Supplies the built-in default of each replaceable confirmation text and asks the user whether to
// go on when free memory or processor features fall short of the environment's requirements.
// CheckRequirements measures the machine and hands the figures to CheckRequirementsWith, which
// tests memory first and features second. A shortfall does not stop the start by itself: the
// answer to the message box decides between 1, stop, and 0, go on.
const char16_t* FindDefaultText(const char16_t* pwszID) {
    static constexpr struct {
        const char16_t* m_pwszID;
        const char16_t* m_pwszText;
    } kTexts[] = {
        {kIdConfirmUpdateApp, kConfirmUpdateApp},
        {kIdConfirmDownload, kConfirmDownload},
        {kIdConfirmDownloadAndCopy, kConfirmDownloadAndCopy},
        {kIdConfirmInitCopy, kConfirmInitCopy},
        {kIdConfirmReqMemory, kConfirmReqMemory},
        {kIdConfirmReqJITFeatures, kConfirmReqJITFeatures},
    };
    if (pwszID == nullptr) {
        return nullptr;
    }
    for (const auto& text : kTexts) {
        if (vslCompareText(text.m_pwszID, pwszID) == 0) {
            return text.m_pwszText;
        }
    }
    return nullptr;
}

}  // namespace EnvironmentText

uint64_t SEnvironment::GetAvailableMemory(const MEMORY_STATUS& status) {
    // The free address space of a 64-bit process is counted in terabytes and
    // never falls short: the requirement is compared with free memory.
    return status.m_nAvailablePhysical;
}

// Only the bit 0x10 of the mask matters: 0x13 selects the set with SSE2, 0x0F the one without.
uint32_t SEnvironment::GetCodeFeatures(uint64_t nCpuFeatures) {
    return (nCpuFeatures & 0x10) != 0 ? codeFeaturesWithSSE2 : codeFeaturesWithoutSSE2;
}

int SEnvironment::CheckRequirements() {
    MEMORY_STATUS status{};
    vslGetMemoryStatus(status);
    return CheckRequirementsWith(GetAvailableMemory(status), vslGetCpuFeatures());
}

int SEnvironment::CheckRequirementsWith(uint64_t nAvailableMemory, uint64_t nCpuFeatures) {
    // A zero on either side skips the test: no requirement is set, or no free amount was reported.
    if (m_nRequiredMemory != 0 && nAvailableMemory != 0) {
        // Whole megabytes, rounded down: 536870911 bytes count as 511 and miss a requirement of
        // 512.
        uint64_t nMegabytes = nAvailableMemory / 1048576;
        if (nMegabytes < m_nRequiredMemory) {
            SString strRequired = SString::FromInteger(m_nRequiredMemory);
            SString strText;
            LoadText(strText, EnvironmentText::kIdConfirmReqMemory, strRequired);
            if (vslMessageBox(strText, m_strApplicationName, VSL_MB_OKCANCEL, nullptr) != 0) {
                return 1;
            }
        }
    }
    // One required bit outside the available set is enough: 0b101 required against 0b001 available
    // leaves 0b100.
    if ((m_nRequiredFeatures & ~GetCodeFeatures(nCpuFeatures)) != 0) {
        SString strText;
        LoadText(strText, EnvironmentText::kIdConfirmReqJITFeatures);
        if (vslShowMessageBox(strText, m_strApplicationName, VSL_MB_OKCANCEL, nullptr) !=
            VSL_ID_OK) {
            return 1;
        }
    }
    return 0;
}

}  // namespace SSystem
