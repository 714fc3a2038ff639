/*
 * Drives a patch from the start button to its outcome. OnOK finds the game folder through the
 * registry, claims it with m_stage, settles an interrupted patch, opens the archive in the
 * program's own file, stages the new files, installs them and records the version. The steps
 * return 0 for success; their causes gather in m_strFailure, m_strVersionFailure or the stage, and
 * Fail reports them and sets the outcome that the application reads after the dialog closes.
 * RecoverInterruptedPatch does the settling alone, before the dialog is shown.
 */
#include "patch/patch_dlg.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "common/base/vsl_registry_key.h"
#include "patch/patch_resources.h"
#include "patch/patch_texts.h"
#include "platform/core/error_code.h"
#include "platform/ui/application.h"
#include "platform/io/executable_section.h"
#include "platform/ui/message_box.h"
#include "platform/ui/save_file_dialog.h"
#include "platform/registry/registry.h"

using namespace PatchResources;

namespace {

// A message box with the application's name as its caption, OK only.
void Message(const char* pszText, uint32_t nIcon) {
    // Without a current application the box is shown directly, captioned with the program's base
    // name.
    if (const Platform::Application* pApp = Platform::Application::Current()) {
        pApp->ShowMessage(pszText, nIcon);
    } else {
        Platform::ShowMessageBox(pszText, Platform::ProgramBaseName().c_str(), nIcon);
    }
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty,
// as that matches at every position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// About box

CAboutDlg::CAboutDlg() : Platform::Dialog(AboutDialogTemplate()) {
    LoadProgramIcon();
}

void CAboutDlg::OnInit() {
    OnInitDialog();
}

int CAboutDlg::OnInitDialog() {
    // The about box carries the program's icon as its window's too.
    SetIcon(LoadProgramIcon());
    SetCaption(PatchTexts::kAboutCommandText);
    SetItemText(kIdAboutVersion, PatchTexts::kAboutVersionText);
    SetItemText(kIdAboutNotice, PatchTexts::kAboutNoticeText);
    return 1;
}

// ---------------------------------------------------------------------------
// Patch dialog

CPatchDlg::CPatchDlg(Platform::Dialog* pParent)
    : Platform::Dialog(PatchDialogTemplate()),
      m_pParent(pParent),
      m_hIcon(LoadProgramIcon()),
      m_strProgramFile(Platform::ProgramFilePath().c_str()) {
    // Message map: the start button; the window menu's about item.
    MapCommand(kIdStart, [this] { OnOK(); });
    MapSystemCommand(kAboutCommand, [this] { OnSysCommand(kAboutCommand, 0); });
}

CPatchDlg::~CPatchDlg() {
    // Whatever was staged and not put in place goes.
    m_stage.Discard();
    // Closed from the inside out: the archive reads through the image, and the image through the
    // program file.
    m_archive.Close();
    m_exeImage.CloseImage();
    m_fileSelf.Close();
}

void CPatchDlg::OnInit() {
    OnInitDialog();
}

int CPatchDlg::OnInitDialog() {
    AddSystemMenuSeparator();
    AddSystemMenuItem(kAboutCommand, PatchTexts::kAboutCommandText);
    SetIcon(m_hIcon);
    SetCaption(PatchTexts::kProductTitle);
    SetItemText(kIdGroup, PatchTexts::kGroupText);
    // The template's own text is read back and only the placeholder in it is replaced, so the
    // wording stays in the template.
    SetItemText(kIdMessage, ReplaceAll(ItemText(kIdMessage), PatchTexts::kAppPlaceholder,
                                       PatchTexts::kProductTitle));
    return 1;
}

void CPatchDlg::OnSysCommand(int nId, intptr_t /*lParam*/) {
    // The low four bits of a system command are reserved for the system and are masked off before
    // comparing: 0xF012 counts as 0xF010. kAboutCommand must therefore have those bits clear.
    if ((nId & 0xFFF0) == kAboutCommand) {
        CAboutDlg about;
        about.RunModal(this);
    }
}

// Gives an empty string when the key does not open or the value is missing or empty; callers take
// that as no installed game. Otherwise the path ends in a separator, "/games/q" becoming
// "/games/q/", because ApplyDirectory appends entry names to it directly.
EString CPatchDlg::GetInstallFolder() {
    ERegistryKey key;
    if (key.Open(Platform::kRegistryLocalMachine, PatchTexts::kUninstallKey,
                 Platform::kRegistryRead) != 0) {
        return EString();
    }
    EString strFolder = key.GetString(PatchTexts::kInstallLocation, "");
    key.Close();
    if (!strFolder.IsEmpty()) {
        const char chLast = strFolder.GetText()[strFolder.GetLength() - 1];
        if (chLast != '\\' && chLast != '/') {
            strFolder.AppendChar('/');
        }
    }
    return strFolder;
}

// Opens four layers, each reading through the one before: section, resource image, resource,
// archive. On failure the layers already open stay open until the destructor closes them, and
// m_strFailure names the layer that failed.
int CPatchDlg::OpenPatchData() {
    const std::string strStep =
        std::string("reading the patch data: ") + m_strProgramFile.GetText() + ": ";
    if (m_fileSelf.OpenSection(m_strProgramFile.GetText(), PatchTexts::kResourceSection,
                               VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
        // Why: the file's own error, or the section it lacks.
        uint64_t nOffset = 0, nSize = 0;
        // OpenSection tells only that it failed, so the section is looked up again for the reason.
        // Success here means that the section exists and the opening failed for another cause.
        const uint32_t nError = Platform::FindExecutableSection(
            m_strProgramFile.GetText(), PatchTexts::kResourceSection, &nOffset, &nSize);
        m_strFailure = strStep;
        if (nError == Platform::kErrorResourceDataNotFound) {
            m_strFailure += std::string("the program carries no section ") +
                            PatchTexts::kResourceSection + " (it was not made by qgx-make-patch)";
        } else if (nError == Platform::kErrorSuccess) {
            m_strFailure +=
                std::string("the section ") + PatchTexts::kResourceSection + " cannot be opened";
        } else {
            m_strFailure += Platform::ErrorCodeText(nError);
        }
        return 1;
    }
    // This call and OpenResource return null for success and an error text otherwise, the reverse
    // of the int results around them.
    if (const char* pszError = m_exeImage.OpenPEImageFile(&m_fileSelf)) {
        m_strFailure = strStep + "the resource image in the section " +
                       PatchTexts::kResourceSection + ": " + pszError;
        return 1;
    }
    if (const char* pszError =
            m_exeImage.OpenResource(PatchTexts::kArchiveType, PatchTexts::kArchiveName, 0)) {
        m_strFailure = strStep + "the resource " + PatchTexts::kArchiveName + " of type " +
                       PatchTexts::kArchiveType + ": " + pszError;
        return 1;
    }
    if (m_archive.Open(&m_exeImage, nullptr) != 0) {
        m_strFailure = strStep + "the archive " + PatchTexts::kArchiveName +
                       " is damaged (its listing does not read)";
        return 1;
    }
    return 0;
}

// A null version is written as an empty string. The cause of a failure goes to
// m_strVersionFailure, apart from m_strFailure, and OnOK picks that one after the version steps.
int CPatchDlg::SetDisplayVersion(const char* pszVersion) {
    m_strVersionFailure.clear();
    Platform::RegistryKey hKey = 0;
    uint32_t nError =
        Platform::RegistryOpenKey(Platform::kRegistryLocalMachine, PatchTexts::kUninstallKey,
                                  Platform::kRegistrySetValue, &hKey);
    if (nError == Platform::kErrorSuccess) {
        const std::string strValue = pszVersion != nullptr ? pszVersion : "";
        // The size counts the terminating null: "1.2" is written as 4 bytes.
        nError = Platform::RegistrySetValue(hKey, PatchTexts::kDisplayVersion,
                                            Platform::kRegistryString, strValue.c_str(),
                                            static_cast<uint32_t>(strValue.size() + 1));
        Platform::RegistryCloseKey(hKey);
    }
    if (nError != Platform::kErrorSuccess) {
        m_strVersionFailure = std::string("recording the version: HKEY_LOCAL_MACHINE\\") +
                              PatchTexts::kUninstallKey + "\\" + PatchTexts::kDisplayVersion +
                              ": " + Platform::ErrorCodeText(nError);
        return 1;
    }
    return 0;
}

// Works on a stage of its own, leaving m_stage for the start button. Having no game folder, or one
// that cannot be claimed, is no error here.
int CPatchDlg::RecoverInterruptedPatch() {
    const EString strFolder = GetInstallFolder();
    if (strFolder.IsEmpty()) {
        return 0;
    }
    EPatchStage stage;
    if (stage.Begin(strFolder.GetText()) != EPatchStage::kBegun) {
        return 0;  // the patch that holds the folder, or the start button, sees to it
    }
    if (stage.Recover() != 0) {
        const std::string strCause = stage.GetFailure();
        Fail(strCause);
        // Fail has set Failed, but the user has not started a patch yet; without this reset,
        // leaving the dialog would count as a failed patch and not as one never applied.
        m_outcome = Outcome::None;
        return 1;
    }
    FinishRecovery(stage, strFolder);  // the dialog opens even when the version is not recorded
    return 0;
}

// The version is recorded only when recovery finished the old patch, and that result is returned.
// A patch that was undone leaves the recorded version alone and gives 0, as does finding nothing
// to recover.
int CPatchDlg::FinishRecovery(const EPatchStage& stage, const EString& strFolder) {
    if (!stage.Recovered()) {
        return 0;
    }
    Note(std::string(stage.RecoveredFinished()
                         ? "finished a patch that was interrupted after it had gone in: "
                         : "undid a patch that was interrupted before it had gone in: ") +
         strFolder.GetText());
    return stage.RecoveredFinished() ? SetDisplayVersion(PatchTexts::kVersion) : 0;
}

void CPatchDlg::Note(const std::string& strLine) {
    const std::string strText = Platform::ProgramBaseName() + ": " + strLine;
    std::fprintf(stderr, "%s\n", strText.c_str());
    std::fflush(stderr);
    Log(strText);
}

// Appends one line stamped in UTC. m_strLogPath is set only when the line was written, so Fail
// names the log only if the cause is really in it.
bool CPatchDlg::Log(const std::string& strText) {
    char szState[4096];
    if (!Platform::GetStateDirectory(szState, sizeof szState)) {
        return false;
    }
    const std::string strLog = std::string(szState) + "/quillmere-patch.log";
    std::ofstream log(strLog, std::ios::app | std::ios::binary);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char szTime[32];
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(szTime, sizeof szTime, "%Y-%m-%dT%H:%M:%SZ", &parts);
    log << szTime << " " << strText << "\n";
    log.flush();
    // One test is enough: a failed open, write or flush each leaves the stream in a failed state.
    if (log) {
        m_strLogPath = strLog;
        return true;
    }
    return false;
}

// The cause may be m_strFailure itself, as OnOK passes it; the conditional makes a new string
// before the assignment. The result is 1 whether or not the log could be written.
int CPatchDlg::Fail(const std::string& strCause) {
    m_outcome = Outcome::Failed;
    m_strFailure = strCause.empty() ? std::string("the patch failed") : strCause;
    const std::string strLine = Platform::ProgramBaseName() + ": " + m_strFailure;
    std::fprintf(stderr, "%s\n", strLine.c_str());
    std::fflush(stderr);
    if (Log(strLine)) {
        std::fprintf(stderr, "%s: the cause is also in %s\n", Platform::ProgramBaseName().c_str(),
                     m_strLogPath.c_str());
    }
    return 1;
}

void CPatchDlg::OnOK() {
    // ApplyDirectory leaves this empty when the stage was what failed, so an old cause must not
    // linger: the choice of text below depends on it.
    m_strFailure.clear();
    const EString strFolder = GetInstallFolder();
    if (strFolder.IsEmpty()) {
        Message(PatchTexts::kNotInstalled, Platform::kMbIconError);
        return;  // the dialog stays
    }
    // One patch at a time in a game folder; what an interrupted one left is
    // finished or undone first.
    const EPatchStage::BeginResult begun = m_stage.Begin(strFolder.GetText());
    // Each condition runs its step, and a later step runs only when the earlier ones returned
    // success. The order matters: recovery needs the claimed folder, and nothing is staged before
    // the old patch is settled.
    if (begun != EPatchStage::kBegun) {
        Fail(m_stage.GetFailure());
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (m_stage.Recover() != 0) {
        Fail(m_stage.GetFailure());
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (FinishRecovery(m_stage, strFolder) != 0) {
        Fail(m_strVersionFailure);
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (OpenPatchData() != 0) {
        Fail(m_strFailure);
        Message(PatchTexts::kNoPatchData, Platform::kMbIconError);
    } else if (ApplyDirectory(strFolder) != 0) {
        Fail(m_strFailure.empty() ? m_stage.GetFailure() : m_strFailure);
        // Drops the files staged before the failure; none of them has been put in place yet.
        m_stage.Discard();
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (m_stage.Install() != 0) {
        Fail(m_stage.GetFailure());
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (m_stage.MarkCommitted() != 0) {
        m_stage.Rollback();
        Fail(m_stage.GetFailure());
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else if (SetDisplayVersion(PatchTexts::kVersion) != 0) {
        m_stage.Rollback();
        Fail(m_strVersionFailure);
        Message(PatchTexts::kPatchFailed, Platform::kMbIconError);
    } else {
        m_stage.Commit();
        m_outcome = Outcome::Applied;
        Message(PatchTexts::kPatchApplied, Platform::kMbIconInformation);
    }
    // Closes the dialog after success and failure alike; only a missing game, which returned
    // above, keeps it open for another try.
    Platform::Dialog::OnOk();
}
