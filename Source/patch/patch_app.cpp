#include "patch/patch_app.h"

#include "common/base/vsl_library.h"
#include "patch/patch_dlg.h"

bool CPatchApp::InitInstance() {
    qgxInitializeLibrary();
    {
        CPatchDlg dialog;
        SetMainDialog(&dialog);
        dialog.DoModal();
        SetMainDialog(nullptr);
    }
    qgxCloseLibrary();
    return false;
}
