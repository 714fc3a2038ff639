// SEnvironment: one application as the engine sees it. It is filled from the
// application's environment file (an XML document naming the save directory,
// the mounted directories and archives, the caption, the VM settings, the
// update source and the requirements), keeps the path macros, answers value
// queries by backslash paths, supplies the replaceable texts, resolves paths
// through its file namespace (mounts in order, the plain file system, the
// save directory) and checks the machine against the requirements.
//
// The start-up update operations (pending and dynamic entries, the update
// check, the downloaded list) are declared here and built in
// s_environment_update.cpp.
#pragma once

#include <cstdint>

#include "common/environment/s_progressive_dialog.h"
#include "common/system/s_array.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/system/s_system_info.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace Orvix {
class MGLArchiveFile;
}

namespace SSystem {

class QGX_EXPORT SEnvironment : public SEnvironmentInterface, public SProgressiveUserInterface {
    VSL_DECLARE_DYNAMIC(SEnvironment)
public:
    // Processor features that compiled code may use (the "x86" words).
    enum : uint64_t {
        jitFeatureMMX = 0x02,
        jitFeatureSSE = 0x0A,
        jitFeatureSSE2 = 0x1A,
        jitFeatureSSE3 = 0x3A,
        jitFeatureAll = ~uint64_t(0),
    };
    // Required processor features (the "cpu_features" words).
    enum : uint32_t {
        reqFeatureSaturation = 2,
        reqFeatureFloat = 16,
        reqFeatureSimd64 = 32,
        reqFeatureSimd128 = 64,
    };
    // What compiled code can use on this processor (bit 0x01 always).
    enum : uint32_t {
        codeFeaturesWithSSE2 = 0x73,
        codeFeaturesWithoutSSE2 = 0x11,
    };

    // One mount of the file namespace.
    struct MOUNT_ENTRY {
        MOUNT_ENTRY() = default;
        MOUNT_ENTRY(const MOUNT_ENTRY&) = delete;
        MOUNT_ENTRY& operator=(const MOUNT_ENTRY&) = delete;
        ~MOUNT_ENTRY() { delete m_pDomain; }

        SString m_strID;           // may be empty; compared exactly
        uint8_t m_bDisabled = 0;   // false when mounted
        SFileOpener* m_pDomain{};  // owned
    };

    // One file that the start-up sequence downloads or copies.
    struct UPDATE_ENTRY {
        uint8_t m_bDownload = 0;   // 1: the source comes from a file-information URL
        uint8_t m_bUpdatable = 0;  // fetch the file information at every check
        uint8_t m_bVerify = 0;     // the next check computes the target's CRC-32
        uint8_t m_bUpToDate = 0;   // found current: checks and transfers skip it
        uint8_t m_bArchive = 0;    // mount the target after the transfers
        uint8_t m_bDynamic = 0;    // belongs to the dynamic list
        SString m_strID;           // identifier of the mount (may be empty)
        SString m_strDownloadURL;  // download kind: the file-information URL
        SString m_strSource;       // path or URL copied from
        SString m_strTarget;       // local path
        SString m_strKey;          // entry password of the archive (never logged)
        SString m_strDisplayName;  // shown while checking and copying
        uint32_t m_nCRC32 = 0;
        uint64_t m_nSize = 0;
    };

    SEnvironment();
    // Deletes the mounts, the openers, the entries and the documents; clears
    // the default environment when it is this one.
    ~SEnvironment() override;
    SEnvironment(const SEnvironment&) = delete;
    using SEnvironmentInterface::operator new;
    using SEnvironmentInterface::operator delete;
    SEnvironment& operator=(const SEnvironment&) = delete;

    // Back to the defaults (the application name and base directory stay).
    virtual void Reset();

    // --- values and settings ---
    virtual bool GetEnvironmentString(SString& strValue, const char16_t* pwszPath);
    virtual void GetApplicationName(SString& strName);
    virtual void SetApplicationName(const char16_t* pwszName);
    virtual bool IsEnabledMirel2JITCompiler();
    virtual void EnableMirel2JITCompiler(bool bEnable);
    virtual bool IsEnabledMirel2JITBoundary();
    virtual void EnableMirel2JITBoundary(bool bEnable);
    virtual uint64_t GetJITProcessorFeatures();
    virtual uint32_t GetMaxHeapBlock();
    virtual void SetMaxHeapBlock(uint32_t nBytes);
    virtual uint32_t GetHeapSize();
    virtual void SetHeapSize(uint32_t nBytes);
    virtual uint32_t GetInitStackSize();
    virtual void SetInitStackSize(uint32_t nBytes);

    // --- the file namespace ---
    SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nMode) override;
    virtual bool IsExistingFile(const char16_t* pwszPath);
    virtual int QueryFileState(const char16_t* pwszPath, FILE_STATE& state);
    virtual int ListFiles(SStringArray& names, const char16_t* pwszPathPattern);
    uint32_t GetArchiveCount() override;
    virtual int32_t FindArchive(const char16_t* pwszID);
    SFileOpener* GetArchive(uint32_t nIndex) override;
    virtual bool GetArchiveID(SString& strID, uint32_t nIndex);
    // The list owns the domain from now on.
    virtual void AddArchive(SFileOpener* pDomain, const char16_t* pwszID);
    // 0 after deleting the first mount with that identifier, else -1.
    virtual int RemoveArchive(const char16_t* pwszID);
    virtual void EnableArchive(const char16_t* pwszID, bool bEnable);
    virtual bool CanOpenAllFileForWriting();
    virtual void AcceptAllFileForWriting(bool bAccept);
    SFileOpener* GetSaveDirectory() override;
    // Takes the opener (or null); the previous one is deleted.
    virtual void SetSaveDirectory(SFileOpener* pOpener);
    virtual const SString& GetBaseDirectory();
    virtual void SetBaseDirectory(const char16_t* pwszDirectory);
    virtual SString& GetFullPath(SString& strFull, const char16_t* pwszPath);

    // --- the environment file ---
    virtual void SetDefaultMacros();
    // Reads the document and applies whatever was read; the parser's result.
    virtual int LoadEnvironment(SFileInterface* pStream, SParserErrorInterface* pSink);
    virtual void ApplyEnvironment(SXMLDocument& document);
    virtual void ReadSaveDirElement(SXMLDocument& element);
    virtual void ReadFileElement(SXMLDocument& element);
    // A new opener of that directory (owned by the caller), or null.
    virtual SFileOpener* CreateDirectoryOpener(const char16_t* pwszPath, bool bFragment,
                                               int32_t nFragmentCache);
    virtual void ReadArchiveElement(SXMLDocument& element);
    // A new archive opened for reading with its entry password set, or null.
    virtual Orvix::MGLArchiveFile* OpenArchive(const char16_t* pwszPath, const char16_t* pwszKey,
                                               bool bFragment, int32_t nFragmentCache);
    virtual void ReadDisplayElement(SXMLDocument& element);
    virtual void ReadVMElement(SXMLDocument& element);
    virtual void ReadUpdateElement(SXMLDocument& element);
    virtual void ReadRequirementElement(SXMLDocument& element);
    // Elements that only a host understands; nothing here.
    virtual void ReadOtherElement(SXMLDocument& element);
    virtual void ExpandMacros(SString& str);
    virtual void SetMacro(const char16_t* pwszName, const char16_t* pwszValue);
    // The environment's replacement of a text, else the default.
    virtual SString& GetText(SString& strText, const char16_t* pwszID, const char16_t* pwszDefault);

    // --- start-up ---
    virtual int CheckUpdate(SProgressiveUserInterface* pProgress);
    virtual bool HasPendingFiles();
    virtual int ProcessPendingFiles(bool bNoConfirm, SProgressiveUserInterface* pProgress);
    // 0 launch, 1 the user chose not to.
    virtual int CheckRequirements();
    virtual UPDATE_ENTRY* AddDownloadArchive(const char16_t* pwszID,
                                             const char16_t* pwszDisplayName,
                                             const char16_t* pwszPath, const char16_t* pwszURL,
                                             const char16_t* pwszKey, bool bUpdatable);
    virtual UPDATE_ENTRY* AddCopyArchive(const char16_t* pwszID, const char16_t* pwszDisplayName,
                                         const char16_t* pwszPath, const char16_t* pwszSource,
                                         const char16_t* pwszKey, uint32_t nCRC32, uint64_t nSize);
    virtual void RequestArchive(const char16_t* pwszID);

    // --- the progress interface: forwarded to the embedded dialog ---
    int Create() override;
    void Close() override;
    int SetCaption(const char16_t* pszCaption) override;
    int SetMessage(const char16_t* pszMessage) override;
    int SetStatus(uint32_t nDone, uint32_t nTotal) override;
    bool IsCanceled() override;
    int Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) override;

    // --- helpers (not virtual) ---
    // The fragment-directory opener rooted at the directory, made on first use.
    SOffsetFileOpener* GetFragmentDirectoryOpener(const char16_t* pwszDirectory);
    // Creates every level of a directory path: 0, or 1 when the last failed.
    static int CreateDirectoryPath(const char16_t* pwszPath);
    // A bilingual built-in text chosen by the language, replaced by the
    // environment's text of that identifier when it has one, with "%(0)",
    // "%(1)" set and every backslash-n made a line break.
    SString& LoadText(SString& strText, const char16_t* pwszID,
                      const char16_t* pwszValue0 = nullptr, const char16_t* pwszValue1 = nullptr);
    // The requirement check over given machine figures: the available
    // memory in bytes (0: unknown, no memory question) and the processor's
    // features (0x10 SSE2).
    int CheckRequirementsWith(uint64_t nAvailableMemory, uint64_t nCpuFeatures);
    // The memory the requirement is compared with: on this 64-bit build the
    // available physical memory (the address space is never short).
    static uint64_t GetAvailableMemory(const MEMORY_STATUS& status);
    // 0x73 with SSE2, 0x11 without.
    static uint32_t GetCodeFeatures(uint64_t nCpuFeatures);
    // The macro's value, or null.
    const SString* GetMacro(const char16_t* pwszName) const { return m_macros.Lookup(pwszName); }
    uint32_t GetRequiredMemory() const { return m_nRequiredMemory; }
    uint32_t GetRequiredFeatures() const { return m_nRequiredFeatures; }
    bool HasUpdateSource() const { return m_bHasUpdate != 0; }
    bool IsAutoCheck() const { return m_bAutoCheck != 0; }
    bool IsNoConfirm() const { return m_bNoConfirm != 0; }
    bool IsMustUpdate() const { return m_bMustUpdate != 0; }
    int64_t GetVersion() const { return m_nVersion; }
    const SString& GetVersionsURL() const { return m_strVersionsURL; }
    const SString& GetUpdateCommandLine() const { return m_strUpdateCommand; }
    const SString& GetDynamicEnvironmentPath() const { return m_strDynamicPath; }
    SXMLDocument* GetDynamicRoot() const { return m_pDynamicRoot; }
    SXMLDocument& GetEnvironmentDocument() { return m_docEnvironment; }
    SProgressiveDialog& GetProgressDialog() { return m_progress; }
    SObjectArray<UPDATE_ENTRY>& GetPendingEntries() { return m_pending; }
    SObjectArray<UPDATE_ENTRY>& GetDynamicEntries() { return m_dynamic; }

    // --- start-up update internals (s_environment_update.cpp) ---
    UPDATE_ENTRY* NewDownloadEntry(const char16_t* pwszID, const char16_t* pwszDisplayName,
                                   const char16_t* pwszPath, const char16_t* pwszURL,
                                   const char16_t* pwszKey, bool bUpdatable);
    UPDATE_ENTRY* NewCopyEntry(const char16_t* pwszID, const char16_t* pwszDisplayName,
                               const char16_t* pwszPath, const char16_t* pwszSource,
                               const char16_t* pwszKey, uint32_t nCRC32, uint64_t nSize);
    UPDATE_ENTRY* FindPendingEntry(const char16_t* pwszID);
    UPDATE_ENTRY* FindDynamicEntry(const char16_t* pwszID);
    bool NeedsUpdate(UPDATE_ENTRY& entry, bool bQuick, SProgressiveUserInterface* pProgress);
    int LoadDownloadedList();
    // Totals of a check of the pending files.
    struct UPDATE_TOTALS {
        uint32_t m_nDownloadFiles = 0;
        uint32_t m_nCopyFiles = 0;
        uint64_t m_nDownloadBytes = 0;
        uint64_t m_nCopyBytes = 0;
    };
    // The number of pending files to fetch, or -1 (cancelled, no file
    // information).
    int CheckPendingFiles(UPDATE_TOTALS& totals, SProgressiveUserInterface* pProgress);
    int ResolveEntryInfo(UPDATE_ENTRY& entry, SProgressiveUserInterface* pProgress);
    // Fetches every pending file that is not current into a staged file
    // beside its target; only when all arrived whole and matched their
    // CRC-32 and size do they replace their targets (a journal in the save
    // directory lets the next start finish that step). 0, or 1 with the
    // game's files as they were.
    int TransferPendingFiles(SProgressiveUserInterface* pProgress);
    void MountPendingArchives();
    int SaveDownloadedList();
    int SaveDynamicEnvironment();
    // Finishes the replacement of staged files that a journal left by an
    // interrupted update tells of, or removes the staged files when the
    // journal was not complete. 0, or 1 when a file could not be put in place.
    int RecoverInterruptedUpdate();
    SXMLDocument* FindDownloadedFile(const char16_t* pwszPath);
    SXMLDocument* GetDownloadedFile(const char16_t* pwszPath);
    SXMLDocument& GetDownloadedList() { return m_docDownloaded; }
    // True when the source begins with a URL prefix that the default URL
    // opener serves over the network.
    static bool IsDownloadSource(const char16_t* pwszSource);
    // The file-information "path" of a download: one relative path, no
    // drive, scheme, absolute start or "." / ".." part.
    static bool IsSafeRelativePath(const char16_t* pwszPath);
    // The file-system path that the update writes a target to: an absolute
    // target itself; a relative one inside the default environment's save
    // directory, or (without a default environment) as it is.
    SString GetWritablePath(const SString& strTarget);
    // The name of the journal of replacements in the save directory.
    static constexpr char16_t kUpdateJournalName[] = u".~qgx-update-journal";

protected:
    SXMLDocument m_docEnvironment;
    SStrSortObjectArray<SString> m_macros;
    SObjectArray<MOUNT_ENTRY> m_mounts;
    SFileOpener* m_pSaveDirectory = nullptr;
    uint32_t m_bHasSaveDirectory = 0;
    SObjectArray<SOffsetFileOpener> m_fragmentOpeners;
    SString m_strApplicationName;
    SString m_strBaseDirectory;
    uint8_t m_bJITCompiler = 0;
    uint8_t m_bJITBoundary = 1;
    uint8_t m_bAcceptAllWrites = 0;
    uint64_t m_nJITFeatures = jitFeatureAll;
    uint32_t m_nMaxHeapBlock = 8192;
    uint32_t m_nHeapSize = 0xFF00;
    uint32_t m_nInitStackSize = 4096;
    uint32_t m_nRequiredMemory = 0;
    uint32_t m_nRequiredFeatures = 0;
    uint8_t m_bHasUpdate = 0;
    uint8_t m_bAutoCheck = 0;
    uint8_t m_bNoConfirm = 0;
    uint8_t m_bMustUpdate = 0;
    int64_t m_nVersion = 0;
    SString m_strVersionsURL;
    SString m_strUpdateCommand;
    SProgressiveDialog m_progress;
    SXMLDocument m_docDownloaded;
    SObjectArray<UPDATE_ENTRY> m_pending;
    SString m_strDynamicPath;
    SXMLDocument m_docDynamic;
    SXMLDocument* m_pDynamicRoot = nullptr;
    SObjectArray<UPDATE_ENTRY> m_dynamic;

public:
    // The path that a save-directory open uses: no drive or URL part (with
    // bStripAbsolute), no leading separators, '.' components dropped; false
    // for a path with a ".." component (it could leave the save directory).
    // The VM's folder natives confine their paths with it too.
    static bool MakeSaveDirectoryPath(SString& strOut, const char16_t* pwszPath,
                                      bool bStripAbsolute);

private:
    // The save directory's answer for a path (whole, or its file-name part).
    SString SaveDirectoryQueryPath(const char16_t* pwszPath) const;
    // The archive as the file domain that a mount holds.
    static SFileOpener* ArchiveAsDomain(Orvix::MGLArchiveFile* pArchive);
};

// Path kinds of the file namespace: absolute when it begins with '/' or '\'
// or holds ':'; a URL when its first ':' is followed by "//".
QGX_EXPORT bool vslIsAbsoluteEnvironmentPath(const char16_t* pwszPath);
QGX_EXPORT bool vslIsURLEnvironmentPath(const char16_t* pwszPath);

}  // namespace SSystem
