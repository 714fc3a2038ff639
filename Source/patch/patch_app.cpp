/*
 * Runs the patch dialog with the library up and turns the dialog's outcome into the exit status.
 */
#include "patch/patch_app.h"

#include "common/base/vsl_library.h"
#include "patch/patch_dlg.h"

bool CPatchApp::InitInstance() {
    qgxInitializeLibrary();
    {
        // The inner block destroys the dialog before the library closes, since its destructor
        // still discards staged files and closes the archive.
        CPatchDlg dialog;
        SetMainDialog(&dialog);
        dialog.RecoverInterruptedPatch();
        dialog.DoModal();
        SetMainDialog(nullptr);
        switch (dialog.GetOutcome()) {
            case CPatchDlg::Outcome::Applied:
                m_nExitCode = 0;
                break;
            case CPatchDlg::Outcome::Failed:
                m_nExitCode = 1;
                break;
            case CPatchDlg::Outcome::None:
                m_nExitCode = 2;
                break;
        }
    }
    qgxCloseLibrary();
    return false;
}
