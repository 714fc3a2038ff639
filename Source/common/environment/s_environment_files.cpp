// The file namespace of an environment: the mount list, the save directory,
// the four path operations, directory mounts and directory creation.
#include <utility>

#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "common/system/s_fragment_file.h"

namespace SSystem {

namespace {

// Resolves the paths of an environment over an ordered mount list, with plain files and a save
// directory behind it. Relative reads and the queries ask the mounts front to back and take the
// first that answers, so mount order decides which of two equal paths is seen. Writes skip the
// mounts and, unless an absolute path is accepted as it is, end in the save directory, where
// MakeSaveDirectoryPath keeps them inside. The element readers fill this state from XML, mounting
// at once or recording entries that need a copy or download first.
bool IsSeparator(char16_t wch) {
    return wch == u'\\' || wch == u'/';
}

// Index of the last separator of a text, or -1.
int FindLastSeparator(const SString& str) {
    // The signed counter lets an empty text start at -1 and skip the loop.
    for (int i = int(str.GetLength()) - 1; i >= 0; --i) {
        if (IsSeparator(str.GetAt(uint32_t(i)))) {
            return i;
        }
    }
    return -1;
}

}  // namespace

bool vslIsAbsoluteEnvironmentPath(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return false;
    }
    if (IsSeparator(pwszPath[0])) {
        return true;
    }
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        if (*p == u':') {
            return true;
        }
    }
    return false;
}

bool vslIsURLEnvironmentPath(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return false;
    }
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        if (*p == u':') {
            // With the colon as last character, p[1] is the terminator and the test stops before
            // it would read p[2].
            return p[1] == u'/' && p[2] == u'/';
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// mount list

uint32_t SEnvironment::GetArchiveCount() {
    return m_mounts.GetLength();
}

// Null and empty text are the same identifier and find the first mount added without one. With
// duplicate identifiers the earliest mount is found, which also holds for RemoveArchive and
// EnableArchive.
int32_t SEnvironment::FindArchive(const char16_t* pwszID) {
    const char16_t* pwszKey = pwszID != nullptr ? pwszID : u"";
    for (uint32_t i = 0; i < m_mounts.GetLength(); ++i) {
        MOUNT_ENTRY* pEntry = m_mounts.GetAt(i);
        if (pEntry != nullptr && pEntry->m_strID == pwszKey) {
            return int32_t(i);
        }
    }
    return -1;
}

SFileOpener* SEnvironment::GetArchive(uint32_t nIndex) {
    MOUNT_ENTRY* pEntry = m_mounts.GetAt(nIndex);
    return pEntry != nullptr ? pEntry->m_pDomain : nullptr;
}

// A mount without an identifier gives false just like a missing entry, and strID then keeps its
// old text.
bool SEnvironment::GetArchiveID(SString& strID, uint32_t nIndex) {
    MOUNT_ENTRY* pEntry = m_mounts.GetAt(nIndex);
    if (pEntry == nullptr || pEntry->m_strID.IsEmpty()) {
        return false;
    }
    strID.Assign(pEntry->m_strID);
    return true;
}

// The new mount goes to the end of the list, so it is asked after all earlier ones and cannot hide
// their files.
void SEnvironment::AddArchive(SFileOpener* pDomain, const char16_t* pwszID) {
    auto* pEntry = new MOUNT_ENTRY;
    pEntry->m_strID.AssignText(pwszID != nullptr ? pwszID : u"");
    pEntry->m_pDomain = pDomain;
    m_mounts.Add(pEntry);
}

// Takes out one mount per call, so a duplicate of the same identifier stays and is found next
// time. The mounts behind it move down, which makes indexes taken earlier stale.
int SEnvironment::RemoveArchive(const char16_t* pwszID) {
    int32_t i = FindArchive(pwszID);
    if (i < 0) {
        return -1;
    }
    m_mounts.RemoveAt(uint32_t(i));
    return 0;
}

// An unknown identifier is ignored. Of the path operations here only OpenFile looks at the flag;
// the queries and ListFiles still ask a disabled mount.
void SEnvironment::EnableArchive(const char16_t* pwszID, bool bEnable) {
    int32_t i = FindArchive(pwszID);
    if (i >= 0) {
        m_mounts.GetAt(uint32_t(i))->m_bDisabled = bEnable ? 0 : 1;
    }
}

// ---------------------------------------------------------------------------
// save directory

SFileOpener* SEnvironment::GetSaveDirectory() {
    return m_pSaveDirectory;
}

// Takes ownership of the opener and deletes the previous one, so pointers from GetSaveDirectory
// end here. Null leaves the environment without a save directory.
void SEnvironment::SetSaveDirectory(SFileOpener* pOpener) {
    // Setting the current opener again must not delete it, or the member would point to a dead
    // object.
    if (pOpener != m_pSaveDirectory) {
        delete m_pSaveDirectory;
    }
    m_pSaveDirectory = pOpener;
    m_bHasSaveDirectory = pOpener != nullptr ? 1 : 0;
}

SFileOpener* SEnvironment::CreateDirectoryOpener(const char16_t* pwszPath, bool bFragment,
                                                 int32_t nFragmentCache) {
    SOffsetFileOpener* pDirectory = vslCreateDirectoryOpener(pwszPath != nullptr ? pwszPath : u"");
    if (!bFragment || pDirectory == nullptr) {
        return pDirectory;
    }
    auto* pFragments = new SFragmentFileOpener(pDirectory, true, nFragmentCache);
    if (pFragments == nullptr) {
        delete pDirectory;
    }
    return pFragments;
}

// Keeps one opener per directory text and shares it between archives. The opener belongs to
// m_fragmentOpeners, so callers use it but must not delete it.
SOffsetFileOpener* SEnvironment::GetFragmentDirectoryOpener(const char16_t* pwszDirectory) {
    const char16_t* pwszRoot = pwszDirectory != nullptr ? pwszDirectory : u"";
    for (SOffsetFileOpener* pOpener : m_fragmentOpeners) {
        if (pOpener != nullptr && pOpener->GetBaseDirectory() == pwszRoot) {
            return pOpener;
        }
    }
    auto* pInner = new SStandardFileOpener;
    if (pInner == nullptr) {
        return nullptr;
    }
    auto* pOpener = new SOffsetFileOpener(pwszRoot, u'/', pInner, true);
    if (pOpener == nullptr) {
        delete pInner;
        return nullptr;
    }
    m_fragmentOpeners.Add(pOpener);
    return pOpener;
}

// Rebuilds the path from its components, joined by single backslashes. With bStripAbsolute,
// C:\save\.\slot//a.dat loses the part up to the colon, then the empty and dot components, and
// becomes save\slot\a.dat. An empty path succeeds with an empty result.
bool SEnvironment::MakeSaveDirectoryPath(SString& strOut, const char16_t* pwszPath,
                                         bool bStripAbsolute) {
    const char16_t* p = pwszPath != nullptr ? pwszPath : u"";
    if (bStripAbsolute) {
        for (const char16_t* q = p; *q != 0; ++q) {
            if (*q == u':') {
                p = q + 1;
                break;
            }
        }
    }
    // Component by component: empty and "." components go, ".." is refused,
    // so the result always names something inside the save directory.
    strOut.AssignText(u"");
    while (*p != 0) {
        while (IsSeparator(*p)) {
            ++p;
        }
        const char16_t* pStart = p;
        while (*p != 0 && !IsSeparator(*p)) {
            ++p;
        }
        const int nLength = int(p - pStart);
        // A trailing separator also gets here with length 0; p then stands on the terminator, so
        // the loop ends.
        if (nLength == 0 || (nLength == 1 && pStart[0] == u'.')) {
            continue;
        }
        // The check is on the component alone, so even a\..\b is refused, although it would stay
        // inside. The parts gathered so far are cleared so that no caller can use half a path.
        if (nLength == 2 && pStart[0] == u'.' && pStart[1] == u'.') {
            strOut.AssignText(u"");
            return false;
        }
        if (!strOut.IsEmpty()) {
            strOut.AppendChar(u'\\');
        }
        strOut.AppendText(pStart, nLength);
    }
    return true;
}

// ---------------------------------------------------------------------------
// path operations

SFileInterface* SEnvironment::OpenFile(const char16_t* pwszPath, uint32_t nMode) {
    if (pwszPath == nullptr) {
        return nullptr;
    }
    if ((nMode & SFILE_OPEN_WRITE) == 0) {
        // Absolute paths name a place outside the mounts, so the mounts are not asked for them.
        if (!vslIsAbsoluteEnvironmentPath(pwszPath)) {
            for (MOUNT_ENTRY* pEntry : m_mounts) {
                if (pEntry == nullptr || pEntry->m_bDisabled != 0 || pEntry->m_pDomain == nullptr) {
                    continue;
                }
                if (SFileInterface* pFile = pEntry->m_pDomain->NewOpen(pwszPath, nMode)) {
                    return pFile;
                }
            }
        }
        if (!vslIsURLEnvironmentPath(pwszPath)) {
            if (SFile* pFile = SFile::OpenPlainFile(pwszPath, nMode)) {
                return pFile;
            }
        }
    }
    if (m_pSaveDirectory == nullptr) {
        return nullptr;
    }
    // If this open fails, control goes on, and the same path is tried inside the save directory:
    // D:\x\a.txt becomes x\a.txt there.
    if (m_bAcceptAllWrites != 0 && vslIsAbsoluteEnvironmentPath(pwszPath)) {
        if (SFile* pFile = SFile::OpenPlainFile(pwszPath, nMode)) {
            return pFile;
        }
    }
    // Everything else lands inside the save directory: the drive or URL part
    // and the leading separators go, and a path that climbs out with ".." is
    // refused.
    SString strInside;
    if (!MakeSaveDirectoryPath(strInside, pwszPath, true)) {
        return nullptr;
    }
    return m_pSaveDirectory->NewOpen(strInside, nMode);
}

// Prepares a path for the queries on the save directory. Unless all writes are accepted, only the
// file name is kept, so data\a.sav is looked up as a.sav.
SString SEnvironment::SaveDirectoryQueryPath(const char16_t* pwszPath) const {
    SString strPath(pwszPath != nullptr ? pwszPath : u"");
    if (m_bAcceptAllWrites == 0) {
        strPath = strPath.Middle(strPath.FindFileNameIndex(u'\\'));
    }
    return strPath;
}

bool SEnvironment::IsExistingFile(const char16_t* pwszPath) {
    for (MOUNT_ENTRY* pEntry : m_mounts) {
        if (pEntry != nullptr && pEntry->m_pDomain != nullptr &&
            pEntry->m_pDomain->IsExistingFile(pwszPath)) {
            return true;
        }
    }
    if (m_pSaveDirectory == nullptr) {
        return false;
    }
    SString strInside;
    if (!MakeSaveDirectoryPath(strInside, SaveDirectoryQueryPath(pwszPath), false)) {
        return false;
    }
    return m_pSaveDirectory->IsExistingFile(strInside);
}

// Returns 0 when found and 1 when there is no save directory to ask or the path is refused. The
// first mount that answers 0 has filled the state, so later ones are not asked.
int SEnvironment::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    for (MOUNT_ENTRY* pEntry : m_mounts) {
        if (pEntry != nullptr && pEntry->m_pDomain != nullptr &&
            pEntry->m_pDomain->QueryFileState(pwszPath, state) == 0) {
            return 0;
        }
    }
    if (m_pSaveDirectory == nullptr) {
        return 1;
    }
    SString strInside;
    if (!MakeSaveDirectoryPath(strInside, SaveDirectoryQueryPath(pwszPath), false)) {
        return 1;
    }
    return m_pSaveDirectory->QueryFileState(strInside, state);
}

// Splits the pattern at its last separator, asks each mount for that directory and matches the
// wildcard against the bare names. The save directory is not listed, and a name found in two
// mounts appears twice. The result is 0 even when nothing matched.
int SEnvironment::ListFiles(SStringArray& names, const char16_t* pwszPathPattern) {
    names.RemoveAll();
    SString strPath(pwszPathPattern != nullptr ? pwszPathPattern : u"");
    const int nSeparator = FindLastSeparator(strPath);
    SString strDirectory = nSeparator >= 0 ? strPath.Left(nSeparator) : SString();
    // For data\*.txt the separator is at 4, which gives data and *.txt. Without a separator the
    // index is -1, so Middle(0) takes the whole text.
    SString strPattern = strPath.Middle(nSeparator + 1);
    SStringArray found;
    for (MOUNT_ENTRY* pEntry : m_mounts) {
        if (pEntry == nullptr || pEntry->m_pDomain == nullptr) {
            continue;
        }
        // Without this, names from the previous mount could be matched and added again.
        found.RemoveAll();
        pEntry->m_pDomain->ListFiles(found, strDirectory);
        for (SString* pName : found) {
            if (pName == nullptr || !vslMatchWildcard(strPattern, *pName)) {
                continue;
            }
            if (strDirectory.IsEmpty()) {
                names.Add(new SString(*pName));
            } else {
                // The directory is put back in front, so each result is a path from the same root
                // as the pattern.
                names.Add(new SString(strDirectory.CombinePath(*pName, u'\\')));
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// directories

int SEnvironment::CreateDirectoryPath(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return 1;
    }
    const SString strPath(pwszPath);
    const char16_t* pText = strPath.GetText();
    const uint32_t nLength = strPath.GetLength();
    uint32_t i = 0;
    SOffsetFileOpener* pURLOpener = nullptr;
    uint32_t nURLStart = 0;
    const int nColon = strPath.FindChar(u':');
    if (nColon >= 0) {
        i = uint32_t(nColon) + 1;
        if (i + 1 < nLength && pText[i] == u'/' && pText[i + 1] == u'/') {
            i += 2;
            pURLOpener = vslCreateDirectoryOpener(strPath.Left(int(i)));
            nURLStart = i;
        }
    } else if (nLength >= 2 && ((pText[0] == u'/' && pText[1] == u'/') ||
                                (pText[0] == u'\\' && pText[1] == u'\\'))) {
        // A network path: the server name is no directory of its own.
        i = 2;
        while (i < nLength && !IsSeparator(pText[i])) {
            ++i;
        }
        if (i < nLength) {
            ++i;
        }
    }
    auto create = [&](uint32_t nEnd) {
        // Zero can stand for "no URL" because a real start is at least 3, the length of a bare
        // ://.
        if (nURLStart != 0) {
            if (pURLOpener == nullptr) {
                return 1;
            }
            return pURLOpener->CreateDirectory(
                strPath.Middle(int(nURLStart), int(nEnd - nURLStart)), 0);
        }
        return SFile::PlainCreateDirectory(strPath.Left(int(nEnd)));
    };
    int nResult = 1;
    for (;;) {
        while (i < nLength && IsSeparator(pText[i])) {
            ++i;
        }
        if (i >= nLength) {
            break;
        }
        while (i < nLength && !IsSeparator(pText[i])) {
            ++i;
        }
        // Passes the end of the current component, not its start, so each call covers the whole
        // path down to this level.
        nResult = create(i);
    }
    if (nLength > 0 && IsSeparator(pText[nLength - 1])) {
        // A trailing separator: the whole path once more.
        nResult = create(nLength);
    }
    // The opener belongs to this method, and create uses it through its capture, so it may go only
    // after the last call.
    delete pURLOpener;
    return nResult;
}

// ---------------------------------------------------------------------------
// elements

void SEnvironment::ReadSaveDirElement(SXMLDocument& element) {
    SString strPath = element.GetAttribute(u"path", u"");
    ExpandMacros(strPath);
    m_bAcceptAllWrites = element.GetAttribute(u"accept_other_dir", u"") == u"true" ? 1 : 0;
    if (g_infoPlatform.m_nFamily == PLATFORM_FAMILY_WINDOWS) {
        const uint32_t nPlatform = g_infoPlatform.m_nPlatform;
        const int64_t nRunning =
            (nPlatform == PLATFORM_WINDOWS_NT || nPlatform == PLATFORM_WINDOWS_NT_SERVER) ? 2 : 1;
        // The running value is also the default, so an element without a platform attribute fits
        // every Windows.
        if (element.GetAttributeInteger(u"platform", nRunning) != nRunning) {
            return;
        }
        const SString* pVersion = element.FindAttribute(u"version");
        if (pVersion != nullptr && !pVersion->IsEmpty()) {
            const char16_t* p = pVersion->GetText();
            // Reads one signed integer and moves the shared p behind it, so the next call goes on
            // from there. Without a digit it returns false and leaves nValue alone.
            auto readInteger = [&p](int64_t& nValue) {
                while (*p == u' ' || *p == u'\t') {
                    ++p;
                }
                bool bNegative = false;
                if (*p == u'-' || *p == u'+') {
                    bNegative = *p == u'-';
                    ++p;
                }
                if (*p < u'0' || *p > u'9') {
                    return false;
                }
                uint64_t n = 0;
                while (*p >= u'0' && *p <= u'9') {
                    n = n * 10 + uint64_t(*p - u'0');
                    ++p;
                }
                nValue = bNegative ? -int64_t(n) : int64_t(n);
                return true;
            };
            // The version is packed with the major part above the low 16 bits: 0x00060001 gives
            // major 6 and minor 1.
            const int64_t nMajor = g_infoPlatform.m_nVersion >> 16;
            const int64_t nMinor = g_infoPlatform.m_nVersion & 0xFFFF;
            int64_t nValue = 0;
            if (!readInteger(nValue) || nValue != nMajor) {
                return;
            }
            while (*p == u' ' || *p == u'\t') {
                ++p;
            }
            // The minor part is compared only if a dot follows, so 6 fits every 6.x, while 6.1
            // needs minor 1.
            if (*p == u'.') {
                ++p;
                if (!readInteger(nValue) || nValue != nMinor) {
                    return;
                }
            }
        }
    }
    SetSaveDirectory(CreateDirectoryOpener(strPath, false, -1));
    LoadDownloadedList();
}

// Mounts a directory and records its child file elements as pending updates. The children are
// recorded even when the directory could not be opened, so a directory that is still to be filled
// keeps its entries.
void SEnvironment::ReadFileElement(SXMLDocument& element) {
    SString strPath = element.GetAttribute(u"path", u"");
    ExpandMacros(strPath);
    SString strID = element.GetAttribute(u"id", u"");
    const bool bFragment = element.GetAttribute(u"fragment", u"") == u"true";
    const int32_t nCache =
        bFragment ? int32_t(element.GetAttributeInteger(u"fragment_cache", -1)) : -1;
    if (SFileOpener* pOpener = CreateDirectoryOpener(strPath, bFragment, nCache)) {
        AddArchive(pOpener, strID);
    }
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        SXMLDocument* pChild = element.GetChildAt(i);
        // Children such as text or other tags are passed over.
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement ||
            pChild->GetTag() != u"file") {
            continue;
        }
        auto* pEntry = new UPDATE_ENTRY;
        pEntry->m_strID = strID;
        pEntry->m_strSource = pChild->GetAttribute(u"path", u"");
        ExpandMacros(pEntry->m_strSource);
        // Only the file name of the source is kept: with the path data, a source D:\pack\a.bin
        // gets the target data\a.bin. Subdirectories of the source are lost, so equal names would
        // share one target.
        pEntry->m_strTarget = strPath.CombinePath(
            pEntry->m_strSource.Middle(pEntry->m_strSource.FindFileNameIndex(u'\\')), u'\\');
        pEntry->m_strDisplayName = pChild->GetAttribute(u"display_name", u"");
        pEntry->m_nCRC32 = uint32_t(pChild->GetAttributeHex(u"crc", 0));
        pEntry->m_nSize = uint64_t(pChild->GetAttributeInteger(u"size", 0));
        m_pending.Add(pEntry);
    }
}

// Decides whether an archive can be mounted now or must first be fetched. Without a download
// attribute or a file child it is opened at once; with both, download wins.
void SEnvironment::ReadArchiveElement(SXMLDocument& element) {
    SString strPath = element.GetAttribute(u"path", u"");
    ExpandMacros(strPath);
    SString strID = element.GetAttribute(u"id", u"");
    SString strKey = element.GetAttribute(u"key", u"");
    // The test is for a missing attribute, not an empty one, so an element with an explicitly
    // empty key keeps it.
    if (element.FindAttribute(u"key") == nullptr && !strID.IsEmpty()) {
        // The dynamic environment records archives without their entry
        // password; the environment file's entry of the same identifier
        // gives it.
        if (UPDATE_ENTRY* pKnown = FindDynamicEntry(strID)) {
            strKey = pKnown->m_strKey;
        }
    }
    const bool bFragment = element.GetAttribute(u"fragment", u"") == u"true";
    const int32_t nCache =
        bFragment ? int32_t(element.GetAttributeInteger(u"fragment_cache", -1)) : -1;
    // Dynamic entries are found by identifier, so an archive without one is treated as not
    // dynamic.
    const bool bDynamic = !strID.IsEmpty() && element.GetAttribute(u"load_dynamic", u"") == u"true";
    bool bMount = true;
    if (const SString* pDownload = element.FindAttribute(u"download")) {
        SString strDisplayName = element.GetAttribute(u"display_name", u"");
        const bool bUpdatable = element.GetAttribute(u"updatable", u"") == u"true";
        if (bDynamic) {
            UPDATE_ENTRY* pEntry = FindDynamicEntry(strID);
            // An entry that is already known is reused, so reading the same identifier again adds
            // no second one.
            if (pEntry == nullptr) {
                pEntry = NewDownloadEntry(strID, strDisplayName, strPath, *pDownload, strKey,
                                          bUpdatable);
                if (pEntry != nullptr) {
                    pEntry->m_bDynamic = 1;
                    m_dynamic.Add(pEntry);
                }
            }
            // A dynamic archive is mounted in this pass only if its entry exists and needs no
            // update.
            bMount = pEntry != nullptr && !NeedsUpdate(*pEntry, true, nullptr);
        } else {
            AddDownloadArchive(strID, strDisplayName, strPath, *pDownload, strKey, bUpdatable);
            // A non-dynamic download is only registered here; this method does not mount it.
            bMount = false;
        }
    } else if (SXMLDocument* pFile = element.GetChildElement(u"file")) {
        SString strDisplayName = element.GetAttribute(u"display_name", u"");
        SString strSource = pFile->GetAttribute(u"path", u"");
        ExpandMacros(strSource);
        const uint32_t nCRC32 = uint32_t(pFile->GetAttributeHex(u"crc", 0));
        const uint64_t nSize = uint64_t(pFile->GetAttributeInteger(u"size", 0));
        if (bDynamic) {
            UPDATE_ENTRY* pEntry = FindDynamicEntry(strID);
            if (pEntry == nullptr) {
                pEntry =
                    NewCopyEntry(strID, strDisplayName, strPath, strSource, strKey, nCRC32, nSize);
                if (pEntry != nullptr) {
                    pEntry->m_bDynamic = 1;
                    m_dynamic.Add(pEntry);
                }
            }
            // Follows the rule of the download branch, with a local source, its checksum and its
            // size in place of the download text.
            bMount = pEntry != nullptr && !NeedsUpdate(*pEntry, true, nullptr);
        } else {
            AddCopyArchive(strID, strDisplayName, strPath, strSource, strKey, nCRC32, nSize);
            bMount = false;
        }
    }
    if (!bMount) {
        return;
    }
    // An archive that fails to open is left out of the list, and no error reaches the caller.
    if (Orvix::MGLArchiveFile* pArchive = OpenArchive(strPath, strKey, bFragment, nCache)) {
        AddArchive(ArchiveAsDomain(pArchive), strID);
    }
}

}  // namespace SSystem
