/*
 * Loads an XML versions list into the one document this object holds and picks the packages whose
 * condition is true for a given version. Load has to come first; SelectPackages then hands out
 * pointers into that document, and ReadPackage sums up one such element. Because the pointers lead
 * into the loaded tree, a later Load, which clears it, leaves them stale.
 */
#include "common/environment/mgl_version_downloader.h"

#include <string>

#include "common/environment/mgl_version_condition.h"
#include "platform/core/debug_output.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLVersionDownloader, "MirelGL::MGLVersionDownloader", VSLObject)

namespace MirelGL {

using SSystem::SString;
using SSystem::SXMLDocument;

int MGLVersionDownloader::Load(const char16_t* pwszPath) {
    m_xmlVersions.RemoveAll();
    return m_xmlVersions.LoadFile(pwszPath);
}

uint32_t MGLVersionDownloader::SelectPackages(PackageList& packages, int64_t nVersion) {
    packages.SetCount(0);
    SXMLDocument* pVersions = m_xmlVersions.GetChildElement(u"versions");
    if (pVersions == nullptr) {
        return 0;
    }
    uint32_t nCount = pVersions->GetChildCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        SXMLDocument* pNode = pVersions->GetChildAt(i);
        if (pNode == nullptr || pNode->GetNodeType() != SXMLDocument::nodeElement ||
            pNode->GetTag() != u"package") {
            continue;
        }
        const SString* pCondition = pNode->FindAttribute(u"condition");
        std::string reason;
        int nResult = MGLVersionCondition::Evaluate(
            pCondition != nullptr ? pCondition->GetText() : u"",
            pCondition != nullptr ? static_cast<int>(pCondition->GetLength()) : 0, nVersion,
            &reason);
        // A condition that cannot be evaluated leaves its package out and is reported to the debug
        // output; the packages after it are still tried.
        if (nResult == MGLVersionCondition::resultError) {
            Platform::DebugOutput(("version condition error: " + reason + "\n").c_str());
        } else if (nResult == MGLVersionCondition::resultTrue) {
            packages.Add(pNode);
        }
    }
    return packages.GetLength();
}

int MGLVersionDownloader::ReadPackage(PACKAGE_INFO& info, SXMLDocument* pPackage) {
    // Clearing first keeps the counts of an earlier package out of a reused struct, since the loop
    // below adds to them. A null package leaves this empty summary and also returns 0.
    info = PACKAGE_INFO();
    if (pPackage == nullptr) {
        return 0;
    }
    info.m_nVersion = static_cast<uint32_t>(pPackage->GetAttributeInteger(u"version", 0));
    info.m_strDisplayName = pPackage->GetAttribute(u"display_name");
    info.m_strDescription = pPackage->GetAttribute(u"description");
    uint32_t nCount = pPackage->GetChildCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        SXMLDocument* pNode = pPackage->GetChildAt(i);
        if (pNode == nullptr || pNode->GetTag() != u"file") {
            continue;
        }
        ++info.m_nFileCount;
        info.m_nTotalSize += static_cast<uint64_t>(pNode->GetAttributeInteger(u"size", 0));
    }
    return 0;
}

}  // namespace MirelGL
