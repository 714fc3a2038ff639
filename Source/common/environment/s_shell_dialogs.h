// Shell helpers and selection dialogs of the application environment:
// language variants of built-in texts, opening documents and starting
// programs, bringing a window to the front, folder and file selection, and
// the one-line (or several-line) text input.
//
// Every dialog is modal to an owner window. The engine's game windows come
// with the window layer; until then the owner is a running dialog of the
// dialog service, and null means the innermost running dialog (if any).
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"
#include "platform/ui/dialog.h"

namespace SSystem {

// The window a dialog is modal to (see above).
using SOwnerWindow = Platform::Dialog;

// The user-interface language: the index of the variant of a multi-language
// text.
enum LanguageType : int32_t {
    languageJapanese = 0,  // tag "jp"
    languageEnglish = 1,   // tag "en"
};

// The language of every built-in text (Japanese at start).
QGX_EXPORT extern LanguageType g_languageTarget;

// A multi-language text is a sequence of zero-terminated UTF-16 segments
// ended by an empty one; a segment that starts with ESC "[" tag "]" is the
// variant of that language, an untagged one the default. Returns the
// variant of g_languageTarget: its tagged segment, else the first untagged
// one, else the "jp" one, else the whole text. Null for null.
QGX_EXPORT const char16_t* SelectLanguageText(const char16_t* pText);

// Record filled by OpenShellFile.
struct SHELL_RESULT {
    uint32_t m_nFlags;     // shellResult* bits
    uint32_t m_nExitCode;  // valid with shellResultExitCode
};
static_assert(sizeof(SHELL_RESULT) == 8);

enum : uint32_t {
    shellResultSuccess = 0x01,   // started
    shellResultExitCode = 0x02,  // the exit code is valid
};

// OpenShellFile flags.
enum : uint32_t {
    shellOpenSync = 0x01,   // return once the program runs
    shellExeSync = 0x02,    // wait until it ends and collect its exit code
    shellNoConsole = 0x10,  // away from the terminal (a session of its own)
};

// Opens a document, folder or address with the desktop's opener, or, with
// an application, starts that program with pszUrl as its command line (split
// into arguments as a command line is; never through a shell). A document
// that starts with "-" is refused. 0 started, 1 failed.
QGX_EXPORT int OpenShellFile(const char16_t* pszUrl, const char16_t* pszApplication,
                             const char16_t* pszWorkingDir, uint32_t nFlags, SHELL_RESULT* pResult);

// Brings the top-level window of that title (any title when null) and
// window class (empty: "ZavraQGX_GameWindow") to the front. 0 when found,
// else 1.
QGX_EXPORT int ActivateWindow(const char16_t* pszTitle, const char16_t* pszClass);

// The filter text of the file dialogs: for each (description, extension
// list) pair of the null-ended array, the description, a zero, the
// extensions as "*.ext" joined by ";", a zero; then a final zero. Without
// filters: "all files", "*.*". Extensions are listed without "*." and
// separated by ";"; an empty list gives "*.".
QGX_EXPORT SArray<uint8_t> MakeFileFilterText(const char16_t* const* ppFilters);

// The windows of the program, as the layers below them reach them: the
// window library installs these at set-up. The caller hands a procedure to
// the UI thread of the program's first window (0: handed over, run there
// at once when the caller is that thread; 1: no window can take it). The
// thread test is true on a thread that owns one of the program's windows.
using UIProcedureCaller = int (*)(SProcedure* pProcedure);
using UIThreadTest = bool (*)();
QGX_EXPORT UIProcedureCaller SetUIProcedureCaller(UIProcedureCaller pfnCaller);
QGX_EXPORT UIThreadTest SetUIThreadTest(UIThreadTest pfnTest);
// Runs the procedure on the first window's UI thread and waits for it;
// false (nothing ran) when no window can take it.
QGX_EXPORT bool CallFirstWindowUIProcedure(SSyncProcedure* pProcedure);
QGX_EXPORT bool IsWindowUIThread();

// One chooser carried to the thread that shows it: its parameters, and the
// result (1 until it is chosen) with the path.
class QGX_EXPORT BrowseProcedure : public SSyncProcedure {
    VSL_DECLARE_DYNAMIC(BrowseProcedure)
public:
    BrowseProcedure(int nMode, const char16_t* pszCaption, const char16_t* pszInitialDir,
                    const char16_t* const* ppFilters);
    uint32_t Run() override;

    int m_nMode;
    SString m_strCaption;
    SString m_strInitialDir;
    bool m_bCaption, m_bInitialDir;
    const char16_t* const* m_ppFilters;
    SString m_strPath;
    int m_nResult = 1;
};
class QGX_EXPORT BrowseFolderProcedure : public BrowseProcedure {
public:
    BrowseFolderProcedure(const char16_t* pszCaption, const char16_t* pszInitialDir);
};
class QGX_EXPORT BrowseOpenFileProcedure : public BrowseProcedure {
public:
    BrowseOpenFileProcedure(const char16_t* pszCaption, const char16_t* pszInitialDir,
                            const char16_t* const* ppFilters);
};
class QGX_EXPORT BrowseSaveFileProcedure : public BrowseProcedure {
public:
    BrowseSaveFileProcedure(const char16_t* pszCaption, const char16_t* pszInitialDir,
                            const char16_t* const* ppFilters);
};

// Folder, open-file and save-file selection: 0 chosen (strPath set), 1
// cancelled (strPath unchanged). Without an owner dialog, the chooser runs
// on the UI thread of the program's first window while the caller waits
// (at once when the caller is that thread), and on the calling thread when
// the program has no window. strPath's text on entry is not used; the
// initial folder may be null. The flags of the folder dialog are not used.
QGX_EXPORT int BrowseDirectoryDialog(SString& strPath, const char16_t* pszCaption,
                                     const char16_t* pszInitialDir, uint32_t nFlags,
                                     SOwnerWindow* pOwner);
QGX_EXPORT int BrowseOpenFileDialog(SString& strPath, const char16_t* pszCaption,
                                    const char16_t* pszInitialDir, const char16_t* const* ppFilters,
                                    SOwnerWindow* pOwner);
QGX_EXPORT int BrowseSaveFileDialog(SString& strPath, const char16_t* pszCaption,
                                    const char16_t* pszInitialDir, const char16_t* const* ppFilters,
                                    SOwnerWindow* pOwner);

// Text-input styles.
enum : uint32_t {
    editboxStyleMultiLine = 0x01,
    editboxStyleNumber = 0x02,
    editboxStylePassword = 0x04,
};

// The text-input dialog: a message, one field and OK and cancel, shown on a
// thread of its own while the caller waits.
class QGX_EXPORT SMessageEditBoxDialog : public VSLObject, public SProcedure {
    VSL_DECLARE_DYNAMIC(SMessageEditBoxDialog)
public:
    // Ids of the dialog's controls.
    enum : int { idMessage = 1004, idInput = 1005 };

    SMessageEditBoxDialog() = default;
    ~SMessageEditBoxDialog() override;
    SMessageEditBoxDialog(const SMessageEditBoxDialog&) = delete;
    SMessageEditBoxDialog& operator=(const SMessageEditBoxDialog&) = delete;

    // Shows the dialog and waits for it: 0 OK (GetText holds the input), 1
    // cancelled, closed, already showing or not shown.
    int DoModal(const char16_t* pszText, const char16_t* pszMessage, const char16_t* pszCaption,
                uint32_t nStyle, SOwnerWindow* pOwner);

    const SString& GetText() const { return m_strText; }

    // The layout for a style and whether there is a message (dialog units).
    static Platform::DialogTemplate MakeTemplate(uint32_t nStyle, bool bMessage);

    // The dialog's own thread: shows the dialog and runs its modal loop.
    uint32_t Run() override;

private:
    class Window;

    SThread m_thread;
    SSignalEvent m_evShown;
    SOwnerWindow* m_pOwner = nullptr;
    SString m_strCaption;
    SString m_strMessage;
    SString m_strText;
    uint32_t m_nStyle = 0;
    int m_nResult = 1;
    Window* m_pWindow = nullptr;  // while shown
};

// Asks for a text: 0 when OK was pressed (strText replaced by the input), 1
// when cancelled, closed or not shown. The default caption is "文字列入力".
QGX_EXPORT int MessageEditBox(SString& strText, const char16_t* pszMessage,
                              const char16_t* pszCaption, uint32_t nStyle, SOwnerWindow* pOwner);

}  // namespace SSystem
