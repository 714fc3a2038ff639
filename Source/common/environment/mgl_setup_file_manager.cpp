/*
 * Finds or adds elements of an install log tree by path, and reads and writes that log as a file.
 * A file lookup splits its path at the last separator, gets the directory element for the front
 * part, then searches that element's children for the name. A directory or file with no element of
 * its own is appended to the tree in m_document, so a later Save writes it too. Paths are compared
 * without regard to case.
 */
#include "common/environment/mgl_setup_file_manager.h"

#include "common/base/vsl_string.h"
#include "common/system/s_file_opener.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSetupFileManager, "MirelGL::MGLSetupFileManager", VSLObject)

namespace MirelGL {

namespace {

constexpr char16_t kCreatedAttribute[] = u"created";

bool IsSeparator(char16_t ch) {
    return ch == u'\\' || ch == u'/';
}

// Index of the last separator, or -1.
int LastSeparator(const EWideString& wstr) {
    int nLast = -1;
    for (uint32_t i = 0; i < wstr.GetLength(); ++i) {
        if (IsSeparator(wstr.GetText()[i])) {
            nLast = int(i);
        }
    }
    return nLast;
}

}  // namespace

int MGLSetupFileManager::Load(const char16_t* pwszPath) {
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, 0x12);
    if (pFile == nullptr) {
        return 1;
    }
    // The stream comes from pFile, so pFile is deleted only after the document has finished
    // reading. Any nonzero result is folded into 1.
    const intptr_t nResult = m_document.Load(pFile->GetInputStream());
    delete pFile;
    return nResult == 0 ? 0 : 1;
}

int MGLSetupFileManager::Save(const char16_t* pwszPath) {
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, 0x85);
    if (pFile == nullptr) {
        return 1;
    }
    const int nResult = m_document.Save(pFile->GetOutputStream());
    delete pFile;
    return nResult;
}

EDescription* MGLSetupFileManager::GetDirectoryElement(const char16_t* pwszPath) {
    EDescription* pNode = m_document.GetSetupElement(true);
    EWideString wstrRest(pwszPath != nullptr ? pwszPath : u"");
    if (pNode == nullptr || wstrRest.IsEmpty()) {
        return pNode;
    }
    // The index restarts at 0 when a child claims the front of the path, so this one loop also
    // walks down the tree. With "x" under "Data", the path "data\x\y" shrinks to "x\y" and then to
    // "y".
    for (uint32_t i = 0; i < pNode->GetContentCount();) {
        EDescription* pChild = pNode->GetContentAt(i++);
        if (!EInstallLog::IsTagged(pChild, EInstallLog::kDirectoryTag)) {
            continue;
        }
        const EWideString wstrPath = EInstallLog::GetPath(pChild);
        if (vslCompareWideNoCase(wstrPath.GetText(), wstrRest.GetText()) == 0) {
            return pChild;
        }
        // A prefix counts only when a separator follows it in the wanted
        // path: "Data" claims "data\x", never "database".
        const uint32_t nPrefix = wstrPath.GetLength();
        if (nPrefix >= wstrRest.GetLength() || !IsSeparator(wstrRest.GetText()[nPrefix]) ||
            vslCompareWideNoCase(wstrPath.GetText(),
                                 wstrRest.Left(static_cast<int>(nPrefix)).GetText()) != 0) {
            continue;
        }
        wstrRest = wstrRest.Middle(static_cast<int>(nPrefix + 1));
        // Nothing is left when the path ended in a separator, as in "Data\".
        if (wstrRest.IsEmpty()) {
            return pChild;
        }
        pNode = pChild;
        i = 0;
    }
    // The whole rest becomes one element, not one for each component: in an empty log "a\b" gives
    // a single directory "a\b", and asking for "a" afterwards adds a separate one.
    EDescription* pCreated =
        EInstallLog::AppendElement(pNode, EInstallLog::kDirectoryTag, wstrRest.GetText());
    if (pCreated == nullptr) {
        return pNode;
    }
    pCreated->SetAttribute(kCreatedAttribute, u"1");
    return pCreated;
}

EDescription* MGLSetupFileManager::GetFileElement(const char16_t* pwszPath) {
    const EWideString wstrPath(pwszPath != nullptr ? pwszPath : u"");
    const int nSeparator = LastSeparator(wstrPath);
    const EWideString wstrDirectory =
        nSeparator >= 0 ? wstrPath.Left(nSeparator) : EWideString(u"");
    // Without a separator nSeparator is -1, so the name starts at 0 and is the whole path.
    const EWideString wstrName = wstrPath.Middle(nSeparator + 1);
    EDescription* pDirectory = GetDirectoryElement(wstrDirectory.GetText());
    if (EDescription* pFile = FindFileElement(pDirectory, wstrName.GetText())) {
        return pFile;
    }
    EDescription* pCreated =
        EInstallLog::AppendElement(pDirectory, EInstallLog::kFileTag, wstrName.GetText());
    return pCreated != nullptr ? pCreated : pDirectory;
}

EDescription* MGLSetupFileManager::FindFileElement(const EDescription* pDirectory,
                                                   const char16_t* pwszName) {
    if (pDirectory == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < pDirectory->GetContentCount(); ++i) {
        EDescription* pChild = pDirectory->GetContentAt(i);
        if (!EInstallLog::IsTagged(pChild, EInstallLog::kFileTag)) {
            continue;
        }
        const EWideString wstrPath = EInstallLog::GetPath(pChild);
        // A stored "bin\a.dll" is found by the name "A.DLL"; the folders in front of it are
        // ignored.
        const EWideString wstrLast = wstrPath.Middle(LastSeparator(wstrPath) + 1);
        if (vslCompareWideNoCase(wstrLast.GetText(), pwszName != nullptr ? pwszName : u"") == 0) {
            return pChild;
        }
    }
    return nullptr;
}

}  // namespace MirelGL
