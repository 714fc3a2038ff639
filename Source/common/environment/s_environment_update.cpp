// The start-up update of an environment: the pending and dynamic entries,
// the update check over the versions list, checking, fetching and verifying
// pending files, the downloaded list and the mounting of what was fetched.
//
// Whatever a server sends is checked before use: file-information paths are
// single relative paths, downloads go over https with certificate checks,
// and every fetched file is staged beside its target and replaces it only
// when all of them arrived whole with the expected CRC-32 and size. A CRC-32
// from the same server is no proof of origin: it catches damage, not a
// forged file.
#include <string>
#include <utility>
#include <vector>

#include "common/base/codec/crc32.h"
#include "common/base/vsl_result.h"
#include "common/environment/mgl_privilege_write_client.h"
#include "common/environment/mgl_setup_file_manager.h"
#include "common/environment/mgl_version_downloader.h"
#include "common/environment/s_environment.h"
#include "common/environment/s_environment_text.h"
#include "common/environment/s_environment_texts.h"
#include "common/environment/s_http_file_opener.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "platform/core/debug_output.h"
#include "platform/io/file.h"
#include "platform/thread/thread.h"

namespace SSystem {

// Queues the archives an environment needs, brings absent or stale ones up to date and mounts
// them. AddDownloadArchive, AddCopyArchive and RequestArchive fill m_pending. ProcessPendingFiles
// then drives the run: it recovers an interrupted replacement, lets CheckPendingFiles resolve and
// count the entries, asks the user, calls TransferPendingFiles and checks again until nothing is
// left to fetch. m_docDownloaded remembers address, CRC-32 and size per target, while m_bVerify
// and m_bUpToDate in an entry carry the outcome of one pass into the next. CheckUpdate stands
// apart: it offers newer packages and starts the update command.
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

// A copy entry knows its source, CRC-32 and size from the start, so ResolveEntryInfo reads no
// information document for it. Null texts are stored as empty ones.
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
    // The source is the one field whose macros are expanded here; the target and the key are
    // stored as passed in.
    ExpandMacros(pEntry->m_strSource);
    pEntry->m_strKey.AssignText(pwszKey != nullptr ? pwszKey : u"");
    pEntry->m_nCRC32 = nCRC32;
    pEntry->m_nSize = nSize;
    return pEntry;
}

// Null is looked up as the empty identifier, so it can match an entry that was queued without one.
// The first match wins.
SEnvironment::UPDATE_ENTRY* SEnvironment::FindPendingEntry(const char16_t* pwszID) {
    const char16_t* pwszKey = pwszID != nullptr ? pwszID : u"";
    for (UPDATE_ENTRY* pEntry : m_pending) {
        if (pEntry != nullptr && pEntry->m_strID == pwszKey) {
            return pEntry;
        }
    }
    return nullptr;
}

// The same lookup over the dynamic entries. An identifier can be in both lists, since
// RequestArchive queues a second entry and leaves the dynamic one where it is.
SEnvironment::UPDATE_ENTRY* SEnvironment::FindDynamicEntry(const char16_t* pwszID) {
    const char16_t* pwszKey = pwszID != nullptr ? pwszID : u"";
    for (UPDATE_ENTRY* pEntry : m_dynamic) {
        if (pEntry != nullptr && pEntry->m_strID == pwszKey) {
            return pEntry;
        }
    }
    return nullptr;
}

// Returns null when the identifier is already mounted or pending, so that one archive is not
// queued twice. An entry without an identifier skips this test and is always queued.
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

// Follows the duplicate rule of AddDownloadArchive. The CRC-32 and size must describe the source
// exactly, because TransferPendingFiles refuses a copy that differs in either.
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

// Queues a dynamic archive by building a separate pending entry from the dynamic one. Nothing
// happens when the archive is already mounted, no dynamic environment exists or the identifier is
// unknown. The file itself is fetched by a later ProcessPendingFiles.
void SEnvironment::RequestArchive(const char16_t* pwszID) {
    if (FindArchive(pwszID) >= 0 || m_pDynamicRoot == nullptr) {
        return;
    }
    UPDATE_ENTRY* pEntry = FindDynamicEntry(pwszID);
    if (pEntry == nullptr) {
        return;
    }
    UPDATE_ENTRY* pPending = nullptr;
    if (pEntry->m_bDownload != 0) {
        pPending = AddDownloadArchive(pEntry->m_strID, pEntry->m_strDisplayName,
                                      pEntry->m_strTarget, pEntry->m_strDownloadURL,
                                      pEntry->m_strKey, pEntry->m_bUpdatable != 0);
    } else {
        pPending = AddCopyArchive(pEntry->m_strID, pEntry->m_strDisplayName, pEntry->m_strTarget,
                                  pEntry->m_strSource, pEntry->m_strKey, pEntry->m_nCRC32,
                                  pEntry->m_nSize);
    }
    // A requested archive keeps the dynamic mark: once fetched and mounted it
    // is recorded in the dynamic environment, so the next start loads it too.
    if (pPending != nullptr) {
        pPending->m_bDynamic = 1;
    }
}

// Tells whether entries are queued, not whether their files are out of date: that is known only
// after CheckPendingFiles has looked at the targets.
bool SEnvironment::HasPendingFiles() {
    return m_pending.GetLength() != 0;
}

namespace {

using MirelGL::MGLPrivilegeWriteClient;

// The unit of checksumming and copying. Cancellation is tested once per block, so a larger block
// also makes a cancel take effect later.
constexpr uint32_t kBlockSize = 65536;
// Marks staged files. RecoverInterruptedUpdate accepts only journal lines whose staged name starts
// with it, so a changed prefix makes it ignore the files named in a journal written before the
// change.
constexpr char16_t kStagePrefix[] = u".~qgx-update-";
constexpr char16_t kDownloadedName[] = u"downloaded.xml";

bool IsPathSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The result -1 is chosen to suit the two callers below: adding 1 gives 0, so without a separator
// the whole text is the file name and the directory part is empty.
int LastSeparator(const SString& str) {
    for (int i = static_cast<int>(str.GetLength()) - 1; i >= 0; --i) {
        if (IsPathSeparator(str.GetAt(static_cast<uint32_t>(i)))) {
            return i;
        }
    }
    return -1;
}

// Both kinds of separator count: in data\a/b.bin the last one is at index 6, so the name starts at
// 7 and is b.bin.
SString FileNamePart(const SString& str) {
    return str.Middle(LastSeparator(str) + 1);
}
// Up to and including the last separator; empty without one.
SString DirectoryPart(const SString& str) {
    return str.Left(LastSeparator(str) + 1);
}

// Falls back to the file name of the target, so the progress messages still name the file when the
// entry has no display name.
SString DisplayName(const SEnvironment::UPDATE_ENTRY& entry) {
    return entry.m_strDisplayName.IsEmpty() ? FileNamePart(entry.m_strTarget)
                                            : entry.m_strDisplayName;
}

SString Decimal(uint64_t n) {
    return SString::FromInteger(static_cast<int64_t>(n));
}

std::string Narrow(const SString& str) {
    return EnvironmentNarrow(str.GetText());
}

// Opens a path for reading: a network address through the default URL
// opener, anything else through the default environment or the file system.
SFileInterface* OpenForReading(const char16_t* pwszPath) {
    if (SEnvironment::IsDownloadSource(pwszPath)) {
        return g_defURLOpener->NewOpen(pwszPath, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
    }
    return vslOpenFile(pwszPath, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
}

// Where the update writes: the file system, or the privileged write helper.
class UpdateWriter {
public:
    explicit UpdateWriter(MGLPrivilegeWriteClient* pClient) : m_pClient(pClient) {}

    // Returns an object that the caller deletes, or null on failure. The helper's File works
    // through m_pClient, so the client has to outlive it.
    SFileInterface* Create(const SString& strPath) {
        if (m_pClient != nullptr) {
            return m_pClient->OpenFile(strPath) == 0 ? new MGLPrivilegeWriteClient::File(m_pClient)
                                                     : nullptr;
        }
        // The folder is made first because the target may be new together with its folder. The
        // result is not tested here: if the folder is still missing, opening the file is what
        // fails.
        SEnvironment::CreateDirectoryPath(DirectoryPart(strPath));
        return SFile::OpenPlainFile(strPath,
                                    SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_CREATE_DIRS);
    }
    int Remove(const SString& strPath) {
        return m_pClient != nullptr ? m_pClient->RemoveFile(strPath)
                                    : SFile::PlainRemoveFile(strPath);
    }
    // Puts the staged file in the target's place in one step.
    int Replace(const SString& strStaged, const SString& strTarget) {
        if (m_pClient != nullptr) {
            return m_pClient->RenameFile(strStaged, strTarget);
        }
        std::string staged = Narrow(strStaged), target = Narrow(strTarget);
        Platform::FileInformation info;
        // The presence of the target picks the call: an existing file is exchanged through
        // ReplaceFile, while a first installation has nothing to exchange and is a plain move.
        // Both results are reduced to 0 for success and 1 for failure.
        if (Platform::QueryFileInformation(target.c_str(), &info) == 0) {
            return Platform::ReplaceFile(target.c_str(), staged.c_str(), nullptr) == 0 ? 0 : 1;
        }
        return Platform::MoveFile(staged.c_str(), target.c_str()) == 0 ? 0 : 1;
    }

private:
    MGLPrivilegeWriteClient* m_pClient;
};

// Starts the privileged write helper when the environment names one.
bool StartHelper(SEnvironment& env, MGLPrivilegeWriteClient& client) {
    SString strCommand;
    // False covers both an environment without a helper command and a helper that did not start;
    // callers treat the two alike.
    return env.GetEnvironmentString(strCommand, u"nivolen\\update\\serv_cmd_line") &&
           client.Start(strCommand) == 0;
}

// Enters the files put in place into the install log that the environment
// names, when it can be loaded: loaded once, every file entered, saved once
// (through the helper when one is used, so the log is replaced whole) at
// most 8 times, 100 ms apart. A log that cannot be loaded or saved does not
// fail the update.
void RecordInstalledFiles(SEnvironment& env, MGLPrivilegeWriteClient* pClient,
                          const std::vector<SString>& targets) {
    SString strLog;
    if (targets.empty() || !env.GetEnvironmentString(strLog, u"nivolen\\install\\log_file")) {
        return;
    }
    MirelGL::MGLSetupFileManager manager;
    if (manager.Load(strLog) != 0) {
        return;
    }
    for (const SString& strTarget : targets) {
        manager.GetFileElement(strTarget);
    }
    for (int nAttempt = 0; nAttempt < 8; ++nAttempt) {
        // Starts out as a failure, so a helper that cannot open the log leads to another attempt
        // instead of ending the loop.
        int nResult = 1;
        if (pClient != nullptr) {
            if (pClient->OpenFile(strLog) == 0) {
                MGLPrivilegeWriteClient::File file(pClient);
                nResult = manager.GetDocument().Save(file.GetOutputStream());
            }
        } else {
            nResult = manager.Save(strLog);
        }
        if (nResult == 0) {
            break;
        }
        Platform::Sleep(100);
    }
}

}  // namespace

// Decides by the prefixes registered with the URL opener, and only a prefix flagged as network
// counts; null and plain paths give false. The answer therefore depends on
// SHttpFileOpener::RegisterDefault having run, which CheckUpdate and ProcessPendingFiles see to
// before they open anything.
bool SEnvironment::IsDownloadSource(const char16_t* pwszSource) {
    if (pwszSource == nullptr) {
        return false;
    }
    const SVirtualURLOpener::Entry* pEntry = g_defURLOpener->FindPrefix(pwszSource, nullptr);
    return pEntry != nullptr && pEntry->m_pwszPrefix != nullptr &&
           (pEntry->m_nFlags & SVirtualURLOpener::URL_FLAG_NETWORK) != 0;
}

bool SEnvironment::IsSafeRelativePath(const char16_t* pwszPath) {
    if (pwszPath == nullptr || pwszPath[0] == 0 || IsPathSeparator(pwszPath[0])) {
        return false;
    }
    SString strPart;
    for (const char16_t* p = pwszPath;; ++p) {
        if (*p == u':' || (*p != 0 && *p < 0x20)) {
            return false;  // a drive, a scheme or a control character
        }
        if (*p == 0 || IsPathSeparator(*p)) {
            // Only whole components are compared, so a name that merely contains dots, such as
            // a..b, is accepted.
            if (strPart.IsEmpty() || strPart == u"." || strPart == u"..") {
                return false;
            }
            strPart = SString();
            if (*p == 0) {
                return true;
            }
        } else {
            strPart.AppendChar(*p);
        }
    }
}

// Looks a record up without creating one. The path is compared as text with the target as the
// entry spells it, so two spellings with different separators are two records.
SXMLDocument* SEnvironment::FindDownloadedFile(const char16_t* pwszPath) {
    SXMLDocument* pList = m_docDownloaded.GetChildElement(u"downloaded");
    if (pList == nullptr || pwszPath == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < pList->GetChildCount(); ++i) {
        SXMLDocument* pNode = pList->GetChildAt(i);
        if (pNode != nullptr && pNode->GetNodeType() == SXMLDocument::nodeElement &&
            pNode->GetTag() == u"file") {
            const SString* pPath = pNode->FindAttribute(u"path");
            if (pPath != nullptr && *pPath == pwszPath) {
                return pNode;
            }
        }
    }
    return nullptr;
}

// Creates the record when it is missing and so changes m_docDownloaded; a mere query belongs to
// FindDownloadedFile. GetOrCreateElement returns an existing first child if there is one, which is
// why its path attribute is tested before the element is used for this target.
SXMLDocument* SEnvironment::GetDownloadedFile(const char16_t* pwszPath) {
    if (SXMLDocument* pFound = FindDownloadedFile(pwszPath)) {
        return pFound;
    }
    SXMLDocument* pList = m_docDownloaded.GetOrCreateElement(u"downloaded");
    SXMLDocument* pFile = pList->GetOrCreateElement(u"file");
    if (pFile->FindAttribute(u"path") != nullptr) {  // the first "file" is another one
        pFile = new SXMLDocument;
        pFile->SetNodeType(SXMLDocument::nodeElement);
        pFile->SetTag(u"file");
        pList->AppendChild(pFile);
    }
    pFile->SetAttribute(u"path", pwszPath != nullptr ? pwszPath : u"");
    return pFile;
}

// Clears the list before reading, so records left in memory by a run that was not saved are
// dropped. Without a save directory or file it returns 1 with an empty list, and ResolveEntryInfo
// then marks the entries it sees for a full verification.
int SEnvironment::LoadDownloadedList() {
    m_docDownloaded.RemoveAll();
    SFileOpener* pSave = GetSaveDirectory();
    if (pSave == nullptr) {
        return 1;
    }
    SFileInterface* pFile =
        pSave->NewOpen(kDownloadedName, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return 1;
    }
    SParserErrorInterface silent;
    // The result of the parse is not passed on: 0 means that the file could be opened, whatever
    // was found in it.
    m_docDownloaded.Read(pFile, &silent);
    delete pFile;
    return 0;
}

int SEnvironment::SaveDownloadedList() {
    SFileOpener* pSave = GetSaveDirectory();
    if (pSave == nullptr) {
        return 1;
    }
    SFileInterface* pFile = pSave->NewOpen(
        kDownloadedName, SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_CREATE_DIRS);
    if (pFile == nullptr) {
        return 1;
    }
    int nResult = m_docDownloaded.Write(pFile);
    delete pFile;
    return nResult;
}

// Returns 1 when there is no dynamic path, no dynamic root or no save directory, and also when the
// path cannot be turned into one inside the save folder.
int SEnvironment::SaveDynamicEnvironment() {
    SFileOpener* pSave = GetSaveDirectory();
    if (m_strDynamicPath.IsEmpty() || m_pDynamicRoot == nullptr || pSave == nullptr) {
        return 1;
    }
    // The path names a file inside the save folder, as every write there
    // does: a drive or leading separators go, and ".." is refused.
    SString strInside;
    SFileInterface* pFile = nullptr;
    if (MakeSaveDirectoryPath(strInside, m_strDynamicPath, true) && !strInside.IsEmpty()) {
        pFile = pSave->NewOpen(strInside,
                               SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_CREATE_DIRS);
    }
    if (pFile == nullptr) {
        Platform::DebugOutputFormat("failed to save %s\n", Narrow(m_strDynamicPath).c_str());
        return 1;
    }
    // Entry passwords stay out of the saved file, also those of a dynamic
    // environment that an older version wrote with them.
    SXMLDocument docSaved(m_docDynamic);
    // Only the copy is stripped; m_docDynamic itself keeps its attributes for the running process.
    if (SXMLDocument* pRoot = docSaved.GetChildElement(u"nivolen")) {
        for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
            SXMLDocument* pNode = pRoot->GetChildAt(i);
            if (pNode != nullptr && pNode->GetNodeType() == SXMLDocument::nodeElement &&
                pNode->GetTag() == u"archive") {
                pNode->RemoveAttribute(u"key");
            }
        }
    }
    int nResult = docSaved.Write(pFile);
    delete pFile;
    return nResult;
}

// Returns 2 when the update command was started or a mandatory update was declined, otherwise 0. A
// versions list that cannot be opened or read and a list without a selected package also give 0,
// so being offline is not an error here.
int SEnvironment::CheckUpdate(SProgressiveUserInterface* pProgress) {
    if (pProgress == nullptr) {
        pProgress = this;
    }
    if (m_bHasUpdate == 0) {
        return 0;
    }
    // Has to precede OpenForReading, which recognises a network address by its registered prefix.
    SHttpFileOpener::RegisterDefault();
    MirelGL::MGLVersionDownloader downloader;
    SFileInterface* pList = OpenForReading(m_strVersionsURL);
    if (pList == nullptr) {
        return 0;
    }
    int nRead = downloader.GetDocument().Read(pList);
    delete pList;
    if (nRead != 0) {
        return 0;
    }
    MirelGL::MGLVersionDownloader::PackageList packages;
    if (downloader.SelectPackages(packages, m_nVersion) == 0) {
        return 0;
    }
    if (m_bNoConfirm == 0) {
        SString strLines;
        for (SXMLDocument* pPackage : packages) {
            MirelGL::MGLVersionDownloader::PACKAGE_INFO info;
            if (downloader.ReadPackage(info, pPackage) == 0) {
                SString strLine;
                // The size is in whole kilobytes, rounded down: 2560 bytes are shown as 2KB. A
                // package that cannot be read gets no line, but does not stop the question.
                strLine.Format(u"%s (%dfiles, %dKB)\n", info.m_strDisplayName.GetText(),
                               static_cast<int>(info.m_nFileCount),
                               static_cast<int>(info.m_nTotalSize / 1024));
                strLines.Append(strLine);
            }
        }
        SString strText;
        LoadText(strText, EnvironmentText::kIdConfirmUpdateApp, strLines);
        if (pProgress->Confirm(strText, m_strApplicationName, 1) != 0) {
            // Declining matters only for a mandatory update; otherwise the answer is the same as
            // if no update had been offered.
            return m_bMustUpdate != 0 ? 2 : 0;
        }
    }
    std::u16string program, rest;
    // The command is split because OpenShellFile takes the program and the rest as separate
    // arguments. An empty program, as with an unset command, means there is nothing to start.
    MirelGL::MGLPrivilegeWriteClient::SplitProgram(m_strUpdateCommand.GetText(), &program, &rest);
    if (program.empty()) {
        return 0;
    }
    return OpenShellFile(rest.c_str(), program.c_str(), nullptr, 0, nullptr) == 0 ? 2 : 0;
}

// Returns 0 when the entries are current, 1 on failure or cancel and 2 when the user declines.
// After 0 and 2 the list has been mounted and emptied; after 1 m_pending keeps its entries, so a
// later call can try again. A null pProgress makes the environment its own progress display.
int SEnvironment::ProcessPendingFiles(bool bNoConfirm, SProgressiveUserInterface* pProgress) {
    if (pProgress == nullptr) {
        pProgress = this;
    }
    if (m_pending.GetLength() == 0) {
        return 0;
    }
    // The order matters: network prefixes must be known before a source is classified, and an
    // interrupted replacement must be settled before CheckPendingFiles looks at the targets.
    SHttpFileOpener::RegisterDefault();
    LoadDownloadedList();
    RecoverInterruptedUpdate();
    UPDATE_TOTALS totals;
    pProgress->Create();
    int n = CheckPendingFiles(totals, pProgress);
    pProgress->Close();
    int nResult = 0;
    // Each round transfers what the last check found and then checks again, so after a transfer 0
    // is reached only once the files have been read back from their places and match. A file that
    // fails this second check leads to a new question and another transfer.
    for (;;) {
        if (n < 0) {
            return 1;
        }
        if (n == 0) {
            nResult = 0;
            break;
        }
        if (!bNoConfirm) {
            // Without copies the download text is used, with both kinds the mixed one, otherwise
            // the copy text. The size is in whole megabytes, rounded down: three downloads of
            // 1572864 bytes together and no copies ask about 3 files and 1MB.
            const char16_t* pwszID = totals.m_nCopyFiles == 0 ? EnvironmentText::kIdConfirmDownload
                                     : totals.m_nDownloadFiles != 0
                                         ? EnvironmentText::kIdConfirmDownloadAndCopy
                                         : EnvironmentText::kIdConfirmInitCopy;
            SString strText;
            LoadText(strText, pwszID, Decimal(static_cast<uint64_t>(n)),
                     Decimal((totals.m_nDownloadBytes + totals.m_nCopyBytes) >> 20));
            if (pProgress->Confirm(strText, m_strApplicationName, 1) != 0) {
                // Leaves the loop instead of returning, so archives that are already on disk still
                // get mounted below.
                nResult = 2;
                break;
            }
        }
        pProgress->Create();
        int nTransfer = TransferPendingFiles(pProgress);
        // Returning here skips SaveDownloadedList. ResolveEntryInfo has already put the expected
        // values into the records, and they must not be saved for files that did not arrive.
        if (nTransfer != 0) {
            pProgress->Close();
            return nTransfer;
        }
        n = CheckPendingFiles(totals, pProgress);
        pProgress->Close();
    }
    // Mounting comes first because it reads m_pending, which is emptied next, and because it adds
    // the requested archives to the document that SaveDynamicEnvironment writes.
    MountPendingArchives();
    SaveDownloadedList();
    m_pending.RemoveAll();
    if (m_pDynamicRoot != nullptr) {
        SaveDynamicEnvironment();
    }
    return nResult;
}

// Returns the number of files to fetch, or -1 when an entry cannot be resolved or the user
// cancels. The totals are assigned only at the end, so after -1 the caller's earlier figures are
// untouched. Entries marked current in an earlier round are skipped.
int SEnvironment::CheckPendingFiles(UPDATE_TOTALS& totals, SProgressiveUserInterface* pProgress) {
    if (pProgress == nullptr) {
        pProgress = this;
    }
    UPDATE_TOTALS counted;
    int nCount = 0;
    pProgress->SetCaption(u"ファイルをチェックしています…");
    pProgress->SetMessage(u"");
    pProgress->SetStatus(0, 1);
    for (UPDATE_ENTRY* pEntry : m_pending) {
        if (pEntry == nullptr || pEntry->m_bUpToDate != 0) {
            continue;
        }
        pProgress->SetMessage(DisplayName(*pEntry));
        // Must come before NeedsUpdate, which compares the target with the size and CRC-32 filled
        // in here; the sorting into downloads and copies needs the source as well.
        if (ResolveEntryInfo(*pEntry, pProgress) != 0) {
            return -1;
        }
        bool bNeeds = NeedsUpdate(*pEntry, false, pProgress);
        // Tested before the answer is used: a cancelled NeedsUpdate returns false, which would
        // otherwise pass for a current file.
        if (pProgress->IsCanceled()) {
            return -1;
        }
        if (bNeeds) {
            ++nCount;
            // The source decides, not m_bDownload: a download entry whose information document
            // lies on a local path counts as a copy.
            if (IsDownloadSource(pEntry->m_strSource)) {
                ++counted.m_nDownloadFiles;
                counted.m_nDownloadBytes += pEntry->m_nSize;
            } else {
                ++counted.m_nCopyFiles;
                counted.m_nCopyBytes += pEntry->m_nSize;
            }
        }
    }
    totals = counted;
    return nCount;
}

// Completes the entry with source, CRC-32 and size and then compares these with the downloaded
// list to decide whether the target's contents must be verified. Returns 1 only when the file
// information cannot be obtained. A source that is already set is kept, so later rounds do not
// read the information document again.
int SEnvironment::ResolveEntryInfo(UPDATE_ENTRY& entry, SProgressiveUserInterface* pProgress) {
    if (pProgress == nullptr) {
        pProgress = this;
    }
    if (entry.m_bDownload != 0 && entry.m_strSource.IsEmpty()) {
        // An archive that is not updatable takes its values from the record of an earlier fetch
        // and needs no server for that. A record without an address leaves the source empty, and
        // the information document is read after all.
        if (entry.m_bUpdatable == 0) {
            if (SXMLDocument* pKnown = FindDownloadedFile(entry.m_strTarget)) {
                entry.m_strSource = pKnown->GetAttribute(u"url");
                entry.m_nCRC32 = static_cast<uint32_t>(pKnown->GetAttributeHex(u"crc", 0));
                entry.m_nSize = static_cast<uint64_t>(pKnown->GetAttributeInteger(u"size", 0));
            }
        }
        if (entry.m_strSource.IsEmpty()) {
            SXMLDocument info;
            SXMLDocument* pFile = nullptr;
            SString strPath;
            if (SFileInterface* pInfo = OpenForReading(entry.m_strDownloadURL)) {
                SParserErrorInterface silent;
                info.Read(pInfo, &silent);
                delete pInfo;
                pFile = info.GetChildElement(u"file");
                if (pFile != nullptr) {
                    strPath = pFile->GetAttribute(u"path");
                }
            }
            // The server names one file beside the information document:
            // never an absolute path, another host, or a way up and out.
            if (pFile == nullptr || !IsSafeRelativePath(strPath)) {
                pProgress->Confirm(u"ファイル情報をインターネットから取得出来ませんでした",
                                   m_strApplicationName, 0);
                return 1;
            }
            // The file is looked for beside the information document: pack/info.xml and the path
            // data\a.bin give pack/data\a.bin. Backslashes become slashes only under a network
            // address.
            SString strBase = DirectoryPart(entry.m_strDownloadURL);
            if (IsDownloadSource(strBase)) {
                strPath.ReplaceChar(u'\\', u'/');
            }
            entry.m_strSource = strBase.IsEmpty() ? strPath : strBase + strPath;
            entry.m_nCRC32 = static_cast<uint32_t>(pFile->GetAttributeHex(u"crc", 0));
            entry.m_nSize = static_cast<uint64_t>(pFile->GetAttributeInteger(u"size", 0));
        }
    }
    SXMLDocument* pRecord = GetDownloadedFile(entry.m_strTarget);
    // Both attributes must be present: a record just created has neither, and the default 0 would
    // otherwise match an entry whose CRC-32 and size are 0.
    if (pRecord->FindAttribute(u"crc") != nullptr && pRecord->FindAttribute(u"size") != nullptr &&
        pRecord->GetAttributeHex(u"crc", 0) == entry.m_nCRC32 &&
        static_cast<uint64_t>(pRecord->GetAttributeInteger(u"size", 0)) == entry.m_nSize) {
        return 0;
    }
    vslTrace("needs to update %s\n", Narrow(entry.m_strSource).c_str());
    // New or changed values make NeedsUpdate read the whole target. As the record takes these
    // values at once, the next round finds a match, and from then on only m_bVerify carries the
    // demand for a check.
    entry.m_bVerify = 1;
    pRecord->SetAttribute(u"url", entry.m_strSource);
    pRecord->SetAttributeHex(u"crc", entry.m_nCRC32);
    pRecord->SetAttributeInteger(u"size", static_cast<int64_t>(entry.m_nSize));
    return 0;
}

// Runs the cheap tests first: a missing file, then a different length. After that bQuick compares
// the recorded CRC-32, m_bVerify reads the whole file, and with neither the matching length is
// enough. A quick check never sets m_bUpToDate, so the entry stays part of later passes. A
// cancelled read returns false, and the caller has to ask IsCanceled itself.
bool SEnvironment::NeedsUpdate(UPDATE_ENTRY& entry, bool bQuick,
                               SProgressiveUserInterface* pProgress) {
    SFileInterface* pFile = vslOpenFile(entry.m_strTarget, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return true;
    }
    SString strName = DisplayName(entry);
    if (pProgress != nullptr) {
        pProgress->SetMessage(strName.ConcatText(u" ..."));
    }
    bool bNeeds;
    if (pFile->GetLength() != entry.m_nSize) {
        bNeeds = true;
    } else if (bQuick) {
        SXMLDocument* pRecord = FindDownloadedFile(entry.m_strTarget);
        bNeeds = pRecord == nullptr ||
                 static_cast<uint32_t>(pRecord->GetAttributeHex(u"crc", 0)) != entry.m_nCRC32;
    } else if (entry.m_bVerify != 0) {
        std::vector<uint8_t> buffer(kBlockSize);
        MirelCL::CRC32Context crc;
        uint64_t nDone = 0;
        bool bCanceled = false;
        // A read that returns 0 too early ends the loop, and the later comparison of nDone with
        // the size refuses the file.
        while (nDone < entry.m_nSize) {
            uint32_t n = pFile->Read(buffer.data(), kBlockSize);
            if (n == 0) {
                break;
            }
            crc.Update(buffer.data(), n);
            nDone += n;
            if (pProgress != nullptr) {
                // Whole megabytes keep large sizes within 32 bits; a file below 1048576 bytes is
                // shown as 0 of 0.
                pProgress->SetStatus(static_cast<uint32_t>(nDone >> 20),
                                     static_cast<uint32_t>(entry.m_nSize >> 20));
                if (pProgress->IsCanceled()) {
                    bCanceled = true;
                    break;
                }
            }
        }
        if (bCanceled) {
            // Both flags stay as they were, so the next check reads the file again from the start.
            bNeeds = false;
        } else if (crc.GetCRC() == entry.m_nCRC32 && nDone == entry.m_nSize) {
            // Only a complete match withdraws the demand for verification; m_bUpToDate then takes
            // the entry out of further checks and transfers.
            entry.m_bVerify = 0;
            entry.m_bUpToDate = 1;
            bNeeds = false;
        } else {
            bNeeds = true;
        }
    } else {
        // For an entry that went through ResolveEntryInfo, the record already agrees in CRC-32 and
        // size, so the file counts as current without being read.
        entry.m_bUpToDate = 1;
        bNeeds = false;
    }
    delete pFile;
    return bNeeds;
}

// Handles every entry not marked m_bUpToDate, so CheckPendingFiles has to run first: it sets that
// mark and fills in source, size and CRC-32. Returns 0 when all files are in place and 1 on cancel
// or failure. A failure is shown to the user, a cancel is not.
int SEnvironment::TransferPendingFiles(SProgressiveUserInterface* pProgress) {
    if (pProgress == nullptr) {
        pProgress = this;
    }
    // Each return below puts the earlier setting back; a new way out has to do the same.
    const bool bSavedSwitch = m_bAcceptAllWrites != 0;
    AcceptAllFileForWriting(true);
    pProgress->SetCaption(u"ファイルをダウンロードしています…");
    pProgress->SetMessage(u"");
    pProgress->SetStatus(0, 1);

    MirelGL::MGLPrivilegeWriteClient client;
    bool bServer = StartHelper(*this, client);
    UpdateWriter writer(bServer ? &client : nullptr);

    // Each file goes to a staged name beside its target; the targets are
    // replaced only after every file arrived whole.
    std::vector<std::pair<SString, SString>> staged;  // staged path, target path
    std::vector<SString> installed;                   // the targets as the entries name them
    // Needs the writer and its client to be alive, and does nothing once the list has been
    // cleared.
    auto discardStaged = [&] {
        for (auto& pair : staged) {
            writer.Remove(pair.first);
        }
    };
    const char16_t* pwszFailure = nullptr;
    bool bFailed = false;
    bool bDownloadKind = false;
    std::vector<uint8_t> buffer(kBlockSize);
    const uint32_t nTotal = m_pending.GetLength();
    for (uint32_t i = 0; i < nTotal && !bFailed; ++i) {
        UPDATE_ENTRY* pEntry = m_pending.GetAt(i);
        if (pEntry == nullptr || pEntry->m_bUpToDate != 0) {
            continue;
        }
        bDownloadKind = IsDownloadSource(pEntry->m_strSource);
        SString strTarget = GetWritablePath(pEntry->m_strTarget);
        // Staging in the target's own folder lets the later replacement be a rename within one
        // folder: data/a.bin is staged as data/.~qgx-update-a.bin.
        SString strStaged =
            DirectoryPart(strTarget).ConcatText(kStagePrefix) + FileNamePart(strTarget);
        SFileInterface* pTarget = writer.Create(strStaged);
        if (pTarget == nullptr) {
            Platform::DebugOutputFormat(
                "failed to create file '%s'%s%s\n", Narrow(pEntry->m_strTarget).c_str(),
                bServer ? ": " : "",
                bServer
                    ? MirelGL::MGLPrivilegeWriteClient::ResultText(client.GetLastResult()).c_str()
                    : "");
            pwszFailure = u"書き出し先ファイルを作成出来ませんでした";
            bFailed = true;
            break;
        }
        // Noted before the source is opened, so that discardStaged also removes a file left empty
        // or half written.
        staged.emplace_back(strStaged, strTarget);
        installed.push_back(pEntry->m_strTarget);
        SFileInterface* pSource = OpenForReading(pEntry->m_strSource);
        if (pSource == nullptr) {
            // Closed here because discardStaged will delete the file. No failure text is set, so
            // the general one for a download or a copy is chosen at the end.
            delete pTarget;
            bFailed = true;
            break;
        }
        SString strName = DisplayName(*pEntry);
        SString strCaption(bDownloadKind ? u"ファイルをダウンロードしています… ["
                                         : u"ファイルをコピーしています… [");
        strCaption.Append(Decimal(i + 1));
        strCaption.AppendText(u"/");
        strCaption.Append(Decimal(nTotal));
        strCaption.AppendText(u"]");
        pProgress->SetCaption(strCaption);
        pProgress->SetMessage(strName.ConcatText(u"... "));
        MirelCL::CRC32Context crc;
        uint64_t nDone = 0;
        uint64_t nShownKB = 0;
        const uint64_t nSizeKB = pEntry->m_nSize / 1024;
        bool bCanceled = false;
        for (;;) {
            uint32_t n = pSource->Read(buffer.data(), kBlockSize);
            if (n == 0) {
                break;
            }
            if (pTarget->Write(buffer.data(), n) < n) {
                if (bServer) {
                    Platform::DebugOutputFormat(
                        "failed to write file '%s': %s\n", Narrow(pEntry->m_strTarget).c_str(),
                        MirelGL::MGLPrivilegeWriteClient::ResultText(client.GetLastResult())
                            .c_str());
                }
                // Setting the text also marks the failure: the loop ends without a cancel, and the
                // test after it looks at this pointer.
                pwszFailure = u"ファイルの書き込みに失敗しました";
                break;
            }
            crc.Update(buffer.data(), n);
            nDone += n;
            const uint64_t nDoneKB = nDone / 1024;
            pProgress->SetStatus(static_cast<uint32_t>(nDoneKB), static_cast<uint32_t>(nSizeKB));
            if (pProgress->IsCanceled()) {
                bCanceled = true;
                break;
            }
            // The message is rebuilt only when another whole kilobyte has been reached, so very
            // short reads do not redraw it each time.
            if (nDoneKB > nShownKB) {
                nShownKB = nDoneKB;
                SString strMessage = strName.ConcatText(u"... ");
                strMessage.Append(Decimal(nDoneKB));
                strMessage.AppendText(u"/");
                strMessage.Append(Decimal(nSizeKB));
                strMessage.AppendText(u"[kb]");
                pProgress->SetMessage(strMessage);
            }
            if (nDone > pEntry->m_nSize) {
                break;  // more than announced: no need to read on
            }
        }
        delete pSource;
        // The staged file has to be closed before it can be removed or renamed, whichever way the
        // loop ended.
        delete pTarget;
        if (bCanceled) {
            // No target has been replaced at this point, so removing the staged files is enough to
            // undo the transfer.
            discardStaged();
            AcceptAllFileForWriting(bSavedSwitch);
            return 1;
        }
        // Makes the next CheckPendingFiles read the file from its final place instead of relying
        // on the record, which already holds the expected values.
        pEntry->m_bVerify = 1;
        // One bad file fails the whole batch. With 100000 bytes announced, blocks of 65536 and
        // 34464 fit, while two full blocks make 131072 and are refused even before the CRC-32 is
        // compared.
        if (pwszFailure != nullptr || nDone != pEntry->m_nSize ||
            crc.GetCRC() != pEntry->m_nCRC32) {
            bFailed = true;
        }
    }

    if (!bFailed && !staged.empty()) {
        // Every file arrived whole: note the replacements, then make them.
        SFileOpener* pSave = GetSaveDirectory();
        bool bJournal = false;
        if (pSave != nullptr) {
            if (SFileInterface* pJournal =
                    pSave->NewOpen(kUpdateJournalName,
                                   SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_CREATE_DIRS)) {
                // One line per file, the staged path, a tab and the target path, closed by END.
                // That last line tells RecoverInterruptedUpdate that the list is whole, and since
                // the journal is written only after every file was checked, the replacements may
                // then be finished without a new transfer.
                std::string text;
                for (auto& pair : staged) {
                    text += Narrow(pair.first) + "\t" + Narrow(pair.second) + "\n";
                }
                text += "END\n";
                bJournal =
                    pJournal->Write(text.data(), static_cast<uint32_t>(text.size())) == text.size();
                delete pJournal;
            }
        }
        for (auto& pair : staged) {
            if (writer.Replace(pair.first, pair.second) != 0) {
                // The journal (when written) lets the next start finish this.
                pwszFailure = u"書き出し先ファイルを作成出来ませんでした";
                bFailed = true;
                // Emptying the list keeps discardStaged from deleting the files that a recovery
                // still has to move.
                staged.clear();
                break;
            }
        }
        // Removed only after the last replacement: while the journal exists, the next recovery can
        // carry out what is still outstanding.
        if (!bFailed && bJournal) {
            pSave->RemoveFile(kUpdateJournalName);
        }
    }
    if (!bFailed) {
        // Comes before the helper is stopped, because the install log may be written through it. A
        // failure to record does not change the result.
        RecordInstalledFiles(*this, bServer ? &client : nullptr, installed);
        AcceptAllFileForWriting(bSavedSwitch);
        if (bServer) {
            client.Stop();
        }
        return 0;
    }
    discardStaged();
    // No text is set when a source could not be opened or its contents did not match. The loop
    // stops at the failing entry, so bDownloadKind still describes that one.
    if (pwszFailure == nullptr) {
        pwszFailure = bDownloadKind ? u"ファイルのダウンロードが失敗しました"
                                    : u"ファイルのコピーが失敗しました";
    }
    pProgress->Confirm(pwszFailure, m_strApplicationName, 0);
    AcceptAllFileForWriting(bSavedSwitch);
    return 1;
}

// Settles a replacement that was cut short, guided by the journal. With its END line the staged
// files are known to be complete and take their targets' places; without it they are deleted.
// Returns 1 only when a replacement still fails, and the journal then stays for another attempt.
// No save directory or no journal means nothing to do.
int SEnvironment::RecoverInterruptedUpdate() {
    SFileOpener* pSave = GetSaveDirectory();
    if (pSave == nullptr) {
        return 0;
    }
    SFileInterface* pJournal = pSave->NewOpen(kUpdateJournalName, SFILE_OPEN_READ);
    if (pJournal == nullptr) {
        return 0;
    }
    std::string text;
    char chunk[4096];
    // Reading stops once 16777216 bytes are held. A longer journal thereby loses its END line and
    // is treated as unfinished.
    for (uint32_t n; (n = pJournal->Read(chunk, sizeof chunk)) > 0 && text.size() < (16u << 20);) {
        text.append(chunk, n);
    }
    delete pJournal;
    std::vector<std::pair<SString, SString>> pairs;
    bool bComplete = false;
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        if (nEnd == std::string::npos) {
            break;  // a line cut short: the journal was not finished
        }
        std::string line = text.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (line == "END") {
            bComplete = true;
            break;
        }
        // A malformed line ends the parse with bComplete still false, so the pairs read before it
        // are cleaned up, not put in place.
        size_t nTab = line.find('\t');
        if (nTab == std::string::npos) {
            break;
        }
        SString strStaged = EnvironmentWide(line.substr(0, nTab));
        // Only staged names of this update are touched.
        if (FileNamePart(strStaged).ComparePrefix(kStagePrefix) != 0) {
            break;
        }
        pairs.emplace_back(strStaged, EnvironmentWide(line.substr(nTab + 1)));
    }
    // Plain file access is tried first, and the helper is started only when that fails; once
    // connected, it serves the remaining pairs too.
    UpdateWriter plain(nullptr);
    MirelGL::MGLPrivilegeWriteClient client;
    int nResult = 0;
    for (auto& pair : pairs) {
        Platform::FileInformation info;
        // Asking for the staged name makes the recovery repeatable: if the first of three
        // replacements was made before the interruption, only the second and third are carried out
        // now.
        if (Platform::QueryFileInformation(Narrow(pair.first).c_str(), &info) != 0) {
            continue;  // already in place
        }
        if (!bComplete) {
            if (plain.Remove(pair.first) != 0 &&
                (client.IsConnected() || StartHelper(*this, client))) {
                UpdateWriter(&client).Remove(pair.first);
            }
            continue;
        }
        if (plain.Replace(pair.first, pair.second) != 0) {
            if ((!client.IsConnected() && !StartHelper(*this, client)) ||
                UpdateWriter(&client).Replace(pair.first, pair.second) != 0) {
                nResult = 1;
            }
        }
    }
    if (nResult == 0) {
        pSave->RemoveFile(kUpdateJournalName);
    }
    return nResult;
}

// Mounts the pending archives and enters the requested ones into the dynamic environment. It also
// runs after the user declined, so a target may be absent: an archive that does not open is passed
// over, while its dynamic entry is still written.
void SEnvironment::MountPendingArchives() {
    for (UPDATE_ENTRY* pEntry : m_pending) {
        if (pEntry == nullptr || pEntry->m_bArchive == 0) {
            continue;
        }
        if (Orvix::MGLArchiveFile* pArchive =
                OpenArchive(pEntry->m_strTarget, pEntry->m_strKey, false, -1)) {
            if (SFileOpener* pDomain = ArchiveAsDomain(pArchive)) {
                AddArchive(pDomain, pEntry->m_strID);
            }
        }
        if (pEntry->m_bDynamic == 0 || m_pDynamicRoot == nullptr) {
            continue;
        }
        // The identifier is looked up first, so an archive that the dynamic environment already
        // lists is not appended a second time.
        bool bKnown = false;
        for (uint32_t i = 0; i < m_pDynamicRoot->GetChildCount() && !bKnown; ++i) {
            SXMLDocument* pNode = m_pDynamicRoot->GetChildAt(i);
            bKnown = pNode != nullptr && pNode->GetNodeType() == SXMLDocument::nodeElement &&
                     pNode->GetTag() == u"archive" && pNode->GetAttribute(u"id") == pEntry->m_strID;
        }
        if (bKnown) {
            continue;
        }
        auto* pArchive = new SXMLDocument;
        pArchive->SetNodeType(SXMLDocument::nodeElement);
        pArchive->SetTag(u"archive");
        pArchive->SetAttribute(u"id", pEntry->m_strID);
        pArchive->SetAttribute(u"path", pEntry->m_strTarget);
        // No "key": the entry password never goes into the save folder. The
        // environment file that offers the archive gives it again at the
        // next start (see ReadArchiveElement).
        pArchive->SetAttribute(u"display_name", pEntry->m_strDisplayName);
        if (pEntry->m_bUpdatable != 0) {
            pArchive->SetAttribute(u"updatable", u"true");
        }
        // A download entry needs only the address of its information document, from which the rest
        // can be resolved again. A copy entry has no such document, so its source, CRC-32 and size
        // are kept in a file child.
        if (pEntry->m_bDownload != 0) {
            pArchive->SetAttribute(u"download", pEntry->m_strDownloadURL);
        } else {
            auto* pFile = new SXMLDocument;
            pFile->SetNodeType(SXMLDocument::nodeElement);
            pFile->SetTag(u"file");
            pFile->SetAttribute(u"path", pEntry->m_strSource);
            pFile->SetAttributeHex(u"crc", pEntry->m_nCRC32);
            pFile->SetAttributeInteger(u"size", static_cast<int64_t>(pEntry->m_nSize));
            pArchive->AppendChild(pFile);
        }
        m_pDynamicRoot->AppendChild(pArchive);
    }
}

// TransferPendingFiles derives both the staged and the final name from this result, so the two
// share a folder and the journal holds paths that plain file access can use. An absolute target, a
// missing save directory and a failed resolution all give the target back unchanged.
SString SEnvironment::GetWritablePath(const SString& strTarget) {
    // Where a write of the target lands: through the default environment a
    // relative path goes into its save directory; without one, the path is
    // the file system's own.
    SEnvironmentInterface* pDefault = SEnvironmentInterface::m_pDefault;
    SFileOpener* pSave = pDefault != nullptr ? pDefault->GetSaveDirectory() : nullptr;
    if (vslIsAbsoluteEnvironmentPath(strTarget) || pSave == nullptr) {
        return strTarget;
    }
    SString strFull;
    if (pSave->GetFullPath(strFull, strTarget) != 0 || strFull.IsEmpty()) {
        return strTarget;
    }
    return strFull;
}

}  // namespace SSystem
