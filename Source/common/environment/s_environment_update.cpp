// The pending and dynamic update entries of an environment. The transfers
// themselves (the update check, checking and fetching pending files, the
// downloaded list) are the start-up update's; until it is built here, the
// check answers "go on", nothing counts as current and nothing is fetched.
#include "common/environment/s_environment.h"

namespace SSystem {

SEnvironment::UPDATE_ENTRY* SEnvironment::NewDownloadEntry(
    const char16_t* pwszID, const char16_t* pwszDisplayName, const char16_t* pwszPath,
    const char16_t* pwszURL, const char16_t* pwszKey, bool bUpdatable) {
    auto* pEntry = new UPDATE_ENTRY;
    pEntry->m_bDownload = 1;
    pEntry->m_bArchive = 1;
    pEntry->m_strID.AssignText(pwszID != nullptr ? pwszID : u"");
    pEntry->m_strDisplayName.AssignText(pwszDisplayName != nullptr ? pwszDisplayName : u"");
    pEntry->m_strTarget.AssignText(pwszPath != nullptr ? pwszPath : u"");
    pEntry->m_strDownloadURL.AssignText(pwszURL != nullptr ? pwszURL : u"");
    pEntry->m_strKey.AssignText(pwszKey != nullptr ? pwszKey : u"");
    pEntry->m_bUpdatable = bUpdatable ? 1 : 0;
    return pEntry;
}

SEnvironment::UPDATE_ENTRY* SEnvironment::NewCopyEntry(
    const char16_t* pwszID, const char16_t* pwszDisplayName, const char16_t* pwszPath,
    const char16_t* pwszSource, const char16_t* pwszKey, uint32_t nCRC32, uint64_t nSize) {
    auto* pEntry = new UPDATE_ENTRY;
    pEntry->m_bDownload = 0;
    pEntry->m_bArchive = 1;
    pEntry->m_strID.AssignText(pwszID != nullptr ? pwszID : u"");
    pEntry->m_strDisplayName.AssignText(pwszDisplayName != nullptr ? pwszDisplayName : u"");
    pEntry->m_strTarget.AssignText(pwszPath != nullptr ? pwszPath : u"");
    pEntry->m_strSource.AssignText(pwszSource != nullptr ? pwszSource : u"");
    ExpandMacros(pEntry->m_strSource);
    pEntry->m_strKey.AssignText(pwszKey != nullptr ? pwszKey : u"");
    pEntry->m_nCRC32 = nCRC32;
    pEntry->m_nSize = nSize;
    return pEntry;
}

SEnvironment::UPDATE_ENTRY* SEnvironment::FindPendingEntry(const char16_t* pwszID) {
    const char16_t* pwszKey = pwszID != nullptr ? pwszID : u"";
    for (UPDATE_ENTRY* pEntry : m_pending) {
        if (pEntry != nullptr && pEntry->m_strID == pwszKey) {
            return pEntry;
        }
    }
    return nullptr;
}

SEnvironment::UPDATE_ENTRY* SEnvironment::FindDynamicEntry(const char16_t* pwszID) {
    const char16_t* pwszKey = pwszID != nullptr ? pwszID : u"";
    for (UPDATE_ENTRY* pEntry : m_dynamic) {
        if (pEntry != nullptr && pEntry->m_strID == pwszKey) {
            return pEntry;
        }
    }
    return nullptr;
}

SEnvironment::UPDATE_ENTRY* SEnvironment::AddDownloadArchive(
    const char16_t* pwszID, const char16_t* pwszDisplayName, const char16_t* pwszPath,
    const char16_t* pwszURL, const char16_t* pwszKey, bool bUpdatable) {
    if (pwszID != nullptr && pwszID[0] != 0 &&
        (FindArchive(pwszID) >= 0 || FindPendingEntry(pwszID) != nullptr)) {
        return nullptr;
    }
    UPDATE_ENTRY* pEntry =
        NewDownloadEntry(pwszID, pwszDisplayName, pwszPath, pwszURL, pwszKey, bUpdatable);
    if (pEntry != nullptr) {
        m_pending.Add(pEntry);
    }
    return pEntry;
}

SEnvironment::UPDATE_ENTRY* SEnvironment::AddCopyArchive(
    const char16_t* pwszID, const char16_t* pwszDisplayName, const char16_t* pwszPath,
    const char16_t* pwszSource, const char16_t* pwszKey, uint32_t nCRC32, uint64_t nSize) {
    if (pwszID != nullptr && pwszID[0] != 0 &&
        (FindArchive(pwszID) >= 0 || FindPendingEntry(pwszID) != nullptr)) {
        return nullptr;
    }
    UPDATE_ENTRY* pEntry =
        NewCopyEntry(pwszID, pwszDisplayName, pwszPath, pwszSource, pwszKey, nCRC32, nSize);
    if (pEntry != nullptr) {
        m_pending.Add(pEntry);
    }
    return pEntry;
}

void SEnvironment::RequestArchive(const char16_t* pwszID) {
    if (FindArchive(pwszID) >= 0 || m_pDynamicRoot == nullptr) {
        return;
    }
    UPDATE_ENTRY* pEntry = FindDynamicEntry(pwszID);
    if (pEntry == nullptr) {
        return;
    }
    if (pEntry->m_bDownload != 0) {
        AddDownloadArchive(pEntry->m_strID, pEntry->m_strDisplayName, pEntry->m_strTarget,
                           pEntry->m_strDownloadURL, pEntry->m_strKey, pEntry->m_bUpdatable != 0);
    } else {
        AddCopyArchive(pEntry->m_strID, pEntry->m_strDisplayName, pEntry->m_strTarget,
                       pEntry->m_strSource, pEntry->m_strKey, pEntry->m_nCRC32, pEntry->m_nSize);
    }
}

bool SEnvironment::HasPendingFiles() {
    return m_pending.GetLength() != 0;
}

int SEnvironment::CheckUpdate(SProgressiveUserInterface*) {
    return 0;
}

int SEnvironment::ProcessPendingFiles(bool, SProgressiveUserInterface*) {
    return m_pending.GetLength() == 0 ? 0 : 1;
}

bool SEnvironment::NeedsUpdate(UPDATE_ENTRY&, bool, SProgressiveUserInterface*) {
    return true;
}

int SEnvironment::LoadDownloadedList() {
    return 1;
}

}  // namespace SSystem
