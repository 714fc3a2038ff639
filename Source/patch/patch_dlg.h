// The patch dialog and its about box.
//
// The patch dialog (template 102) waits for its start button. Pressing it
// finds the game's folder in the registry, opens the patch archive that the
// program carries in its resource image, copies the archive into the folder,
// records the version and tells the outcome; then the dialog ends. Its quit
// button, Escape and the close box end it without doing anything. The
// window menu holds an item that opens the about box (template 100).
//
// The copy goes in whole or not at all: every file is first written to a
// temporary file beside the one it replaces, and only when all of them are
// written (and every entry passed its check) are they put in place; when
// that, or recording the version, fails, the replaced files are restored.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/archive/exe_image_file.h"
#include "common/base/archive/orvix_archive.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_string.h"
#include "patch/patch_stage.h"
#include "platform/ui/dialog.h"

class CAboutDlg : public Platform::Dialog {
public:
    CAboutDlg();
    ~CAboutDlg() override = default;

    // Sets the caption and the version and notice lines.
    int OnInitDialog();

protected:
    void OnInit() override;
};

class CPatchDlg : public Platform::Dialog {
public:
    // The dialog is modal to the parent (null: to nothing).
    explicit CPatchDlg(Platform::Dialog* pParent = nullptr);
    ~CPatchDlg() override;

    // Runs the dialog modally (to its parent) and returns its result.
    int DoModal() { return RunModal(m_pParent); }

    // Start-up of the dialog: window-menu item, icon, caption and texts.
    int OnInitDialog();
    // The start button.
    void OnOK();
    // Before anything else: when the game is installed and no other patch
    // is running on it, finishes or undoes a patch of it that was
    // interrupted (recording the version when it finished one). 0; 1 when
    // that failed (the cause is reported; the start button tries again).
    int RecoverInterruptedPatch();
    // A window-menu command.
    void OnSysCommand(int nId, intptr_t lParam);
    // The picture shown for the dialog while it is minimised or dragged:
    // the program's icon. (The window system draws a minimised window from
    // the window's icon, which OnInitDialog sets, so there is no painting
    // of our own to do for it.)
    int OnQueryDragIcon() const { return m_hIcon; }

    // The game's folder from the registry, ending in a separator; empty when
    // the game is not installed.
    EString GetInstallFolder();
    // Opens the program file's resource image, selects the patch archive in
    // it and opens the archive. 0 on success, 1 on failure (GetFailure says
    // why: the file's error, the missing section or resource, a damaged
    // archive).
    int OpenPatchData();
    // Stores the version text as "DisplayVersion" in the game's uninstall
    // key. 0 on success, 1 on failure.
    int SetDisplayVersion(const char* pszVersion);
    // Stages the archive's current directory and everything below it for the
    // folder (ending in a separator): each file is written to a temporary
    // file beside its target, and each folder's install log is updated the
    // same way. The archive is back on the same directory afterwards. 0 when
    // every entry was staged; 1 on the first failure.
    int ApplyDirectory(EString strFolder);

    // The file whose resource image is read (the program's own file unless
    // set otherwise).
    void SetProgramFile(const char* pszPath) { m_strProgramFile = EString(pszPath); }
    const EString& GetProgramFile() const { return m_strProgramFile; }
    EPatchStage& GetStage() { return m_stage; }

    // How the start button's work ended: not pressed yet, applied, or failed
    // (with its cause: the step, the file and the system's reason).
    enum class Outcome { None, Applied, Failed };
    Outcome GetOutcome() const { return m_outcome; }
    const std::string& GetFailure() const { return m_strFailure; }

protected:
    void OnInit() override;

private:
    // Records the cause of a failure, says it on the standard error and in
    // the program's log, and returns 1.
    int Fail(const std::string& strCause);
    // Says a line on the standard error and in the program's log.
    void Note(const std::string& strLine);
    // Appends a line to the program's log ($XDG_STATE_HOME/qgx/
    // quillmere-patch.log) with the time; false when it cannot be written.
    bool Log(const std::string& strText);
    // After the stage's Recover: says what it did with an interrupted patch
    // of the folder, if anything, and records the version of a patch it
    // finished. 0; 1 when the version cannot be recorded.
    int FinishRecovery(const EPatchStage& stage, const EString& strFolder);

    Platform::Dialog* m_pParent;
    Outcome m_outcome = Outcome::None;
    std::string m_strFailure;
    std::string m_strLogPath;         // where Log wrote last
    std::string m_strVersionFailure;  // why SetDisplayVersion failed last
    int m_hIcon;
    ERawFile m_fileSelf;
    EXEImageFileObject m_exeImage;
    OrvixArchive m_archive;
    EString m_strProgramFile;
    EPatchStage m_stage;
    // The copy's block of 65,536 bytes, taken once and used for every file.
    EStreamBuffer m_copyBuffer;
    uint8_t* m_pCopyBlock = nullptr;
};
