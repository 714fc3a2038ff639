/*
 * Provides the shell calls and dialogs: picking the language part of a text, opening documents and
 * programs, activating a window, choosing files and folders, and asking for a text. The three
 * chooser functions pack their arguments into a BrowseProcedure, which BrowseThroughWindow runs on
 * the first window's UI thread or, failing that, unpacks and shows on the calling thread; both
 * ways end in Browse. The text dialog runs on a thread of its own while DoModal waits for it. The
 * calls that return a status give 0 for success and 1 for a cancel or failure.
 */
#include "common/environment/s_shell_dialogs.h"

#include <atomic>
#include <string>
#include <vector>

#include "common/environment/s_environment_text.h"
#include "platform/ui/desktop.h"
#include "platform/ui/file_chooser.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SMessageEditBoxDialog, "SSystem::SMessageEditBoxDialog", VSLObject)

namespace SSystem {

// SelectLanguageText reads this on every call, so a change shows at the next lookup; texts already
// selected stay as they are.
LanguageType g_languageTarget = languageJapanese;

namespace {

constexpr char16_t kEscape = 0x1B;

// The tag of a language ("jp", "en"); null for a language without one.
const char16_t* LanguageTag(LanguageType language) {
    switch (language) {
        case languageJapanese:
            return u"jp";
        case languageEnglish:
            return u"en";
    }
    return nullptr;
}

// Returns the address of the closing zero itself; the next segment begins one past it.
const char16_t* SegmentEnd(const char16_t* p) {
    while (*p != 0) {
        ++p;
    }
    return p;
}

// An empty caption is treated like a missing one, so both get the default.
std::string DefaultCaption(const char16_t* pszCaption, const char* pDefault) {
    std::string caption = EnvironmentNarrow(pszCaption);
    return caption.empty() ? pDefault : caption;
}

// The platform's file types from the filter text: pairs of description and
// ";"-separated patterns. "*.*" means every file.
std::vector<Platform::FileChooserFilter> ChooserFilters(const SArray<uint8_t>& text) {
    // Splits at each zero first and pairs the parts afterwards. An empty part ends the list, so a
    // description must not be empty, or the entries from there on are dropped.
    std::vector<std::string> parts;
    std::string part;
    for (uint8_t byte : text) {
        if (byte == 0) {
            if (part.empty()) {
                break;  // the final zero
            }
            parts.push_back(part);
            part.clear();
        } else {
            part += char(byte);
        }
    }
    std::vector<Platform::FileChooserFilter> filters;
    // A description left without patterns at the end forms no pair and is skipped.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        Platform::FileChooserFilter filter;
        filter.name = parts[i];
        size_t start = 0;
        for (;;) {
            // For "*.bmp;*.png" the first round finds the separator at 5 and takes five
            // characters; the next starts at 6, finds none and takes the rest.
            size_t end = parts[i + 1].find(';', start);
            std::string pattern =
                parts[i + 1].substr(start, end == std::string::npos ? end : end - start);
            filter.patterns.push_back(pattern == "*.*" ? "*" : pattern);
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

int Browse(Platform::FileChooserMode mode, SString& strPath, const char* pDefaultCaption,
           const char16_t* pszCaption, const char16_t* pszInitialDir,
           const char16_t* const* ppFilters, SOwnerWindow* pOwner) {
    Platform::FileChooserRequest request;
    request.mode = mode;
    request.title = DefaultCaption(pszCaption, pDefaultCaption);
    request.initialFolder = EnvironmentNarrow(pszInitialDir);
    if (mode != Platform::FileChooserMode::SelectFolder) {
        request.filters = ChooserFilters(MakeFileFilterText(ppFilters));
    }
    request.confirmOverwrite = mode == Platform::FileChooserMode::SaveFile;
    std::string path;
    // strPath is written only after a choice, so a cancelled chooser leaves the caller's path
    // alone.
    if (!Platform::ShowFileChooser(request, &path, pOwner)) {
        return 1;
    }
    strPath = EnvironmentWide(path);
    return 0;
}

}  // namespace

// Picks one segment from a text of zero-terminated segments, each opened by an escape and a
// bracketed tag. With ESC[jp]A, a zero, ESC[en]B and two zeros, English gives B and Japanese gives
// A. The result points into pText, so it lasts only as long as that text does.
const char16_t* SelectLanguageText(const char16_t* pText) {
    if (pText == nullptr) {
        return nullptr;
    }
    const char16_t* pName = LanguageTag(g_languageTarget);
    const char16_t* pFallback = pText;
    const char16_t* p = pText;
    // A segment without a tag ends the loop, so an ordinary text never enters it and comes back
    // unchanged. After the last tagged segment there must be another zero or an untagged segment,
    // because p is read again one past each segment's end.
    while (p[0] == kEscape && p[1] == u'[') {
        const char16_t* pEnd = SegmentEnd(p);
        const char16_t* pTag = p + 2;
        const char16_t* pClose = pTag;
        while (pClose < pEnd && *pClose != u']') {
            ++pClose;
        }
        if (pClose < pEnd) {  // a tag without its bracket names no language
            const char16_t* pBody = pClose + 1;
            std::u16string_view tag(pTag, size_t(pClose - pTag));
            // Remembered as the answer for a target language that has no segment of its own.
            if (tag == u"jp") {
                pFallback = pBody;
            }
            if (pName != nullptr && tag == pName) {
                return pBody;
            }
        }
        p = pEnd + 1;
    }
    // An untagged segment after the tagged ones is preferred to the Japanese one. If there is
    // neither, the fallback is still pText, tags included.
    return *p != 0 ? p : pFallback;
}

int OpenShellFile(const char16_t* pszUrl, const char16_t* pszApplication,
                  const char16_t* pszWorkingDir, uint32_t nFlags, SHELL_RESULT* pResult) {
    // Cleared before anything can fail, so the caller reads zeros when the start does not succeed.
    if (pResult != nullptr) {
        *pResult = {0, 0};
    }
    uint32_t flags = 0;
    if ((nFlags & shellOpenSync) != 0) {
        flags |= Platform::kDesktopWaitStarted;
    }
    if ((nFlags & shellExeSync) != 0) {
        flags |= Platform::kDesktopWaitExit;
    }
    if ((nFlags & shellNoConsole) != 0) {
        flags |= Platform::kDesktopDetach;
    }
    const std::string url = EnvironmentNarrow(pszUrl);
    const std::string application = EnvironmentNarrow(pszApplication);
    const std::string folder = EnvironmentNarrow(pszWorkingDir);
    Platform::DesktopOpenResult result;
    bool started;
    // With an application given, pszUrl is that program's command line and is split into
    // arguments, the program itself going in front. Without one, pszUrl is the document to open.
    if (!application.empty()) {
        std::vector<std::string> arguments = Platform::SplitCommandLine(url);
        arguments.insert(arguments.begin(), application);
        started = Platform::StartDesktopProgram(arguments, folder, flags, &result);
    } else {
        started = Platform::OpenDesktopDocument(url, folder, flags, &result);
    }
    if (!started) {
        return 1;
    }
    if (pResult != nullptr) {
        pResult->m_nFlags = shellResultSuccess;
        // The exit code has meaning only when shellResultExitCode is set; otherwise m_nExitCode
        // keeps the 0 from above.
        if (result.exitCodeValid) {
            pResult->m_nFlags |= shellResultExitCode;
            pResult->m_nExitCode = uint32_t(result.exitCode);
        }
    }
    return 0;
}

int ActivateWindow(const char16_t* pszTitle, const char16_t* pszClass) {
    std::string windowClass = EnvironmentNarrow(pszClass);
    if (windowClass.empty()) {
        windowClass = "ZavraQGX_GameWindow";
    }
    std::string title = EnvironmentNarrow(pszTitle);
    // A null title is handed on as null and not as an empty string, which keeps a title that was
    // not given apart from one that is empty.
    return Platform::ActivateDesktopWindow(pszTitle != nullptr ? title.c_str() : nullptr,
                                           windowClass)
               ? 0
               : 1;
}

// Builds the text that ChooserFilters takes apart: description, zero, patterns, zero, and one more
// zero at the end. The filters come as pairs of description and extensions up to a null, so "Text"
// with "txt;log" gives "Text", a zero, "*.txt;*.log" and two zeros.
SArray<uint8_t> MakeFileFilterText(const char16_t* const* ppFilters) {
    std::string text;
    if (ppFilters == nullptr || ppFilters[0] == nullptr) {
        // The lengths include each literal's closing zero: nine characters and one for the
        // description, three and one for the pattern.
        text.append("all files", 10);
        text.append("*.*", 4);
    } else {
        // Both halves of a pair are tested, so a description whose extensions are null ends the
        // list without being added.
        for (size_t i = 0; ppFilters[i] != nullptr && ppFilters[i + 1] != nullptr; i += 2) {
            text += EnvironmentNarrow(ppFilters[i]);
            text += '\0';
            std::string list = EnvironmentNarrow(ppFilters[i + 1]);
            size_t start = 0;
            for (;;) {
                size_t end = list.find(';', start);
                // start is 0 only in the first round, since after a separator it is at least 1;
                // the separator is therefore written between patterns and not before the first.
                if (start != 0) {
                    text += ';';
                }
                text += "*." + list.substr(start, end == std::string::npos ? end : end - start);
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
            text += '\0';
        }
    }
    text += '\0';
    SArray<uint8_t> bytes;
    // The size counts the zeros inside the text, which a copy that stops at the first zero would
    // lose.
    bytes.SetCount(uint32_t(text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[uint32_t(i)] = uint8_t(text[i]);
    }
    return bytes;
}

namespace {

// Both hooks may be exchanged while other threads read them. While they are null, choosers run on
// the calling thread and IsWindowUIThread answers false.
std::atomic<UIProcedureCaller> g_pfnUIProcedureCaller{nullptr};
std::atomic<UIThreadTest> g_pfnUIThreadTest{nullptr};

const char* DefaultBrowseCaption(int nMode) {
    switch (static_cast<Platform::FileChooserMode>(nMode)) {
        case Platform::FileChooserMode::SelectFolder:
            return "ディレクトリ選択";
        case Platform::FileChooserMode::OpenFile:
            return "ファイルを開く";
        default:
            return "ファイルを保存";
    }
}

// A chooser without an owner dialog goes to the first window's UI thread.
int BrowseThroughWindow(BrowseProcedure* pProcedure, SString& strPath, SOwnerWindow* pOwner) {
    // With an owner given, the call is not passed on and the chooser opens on this thread. The
    // procedure belongs to this function either way: it is released with Close after it has run
    // elsewhere, and deleted below when it was not taken.
    if (pOwner == nullptr && CallFirstWindowUIProcedure(pProcedure)) {
        int result = pProcedure->m_nResult;
        if (result == 0) {
            strPath = pProcedure->m_strPath;
        }
        pProcedure->Close();
        return result;
    }
    // Here the procedure serves only as a holder of the arguments, and its Run is not used, so
    // that the owner can be passed to the chooser.
    int result = Browse(static_cast<Platform::FileChooserMode>(pProcedure->m_nMode), strPath,
                        DefaultBrowseCaption(pProcedure->m_nMode),
                        pProcedure->m_bCaption ? pProcedure->m_strCaption.GetText() : nullptr,
                        pProcedure->m_bInitialDir ? pProcedure->m_strInitialDir.GetText() : nullptr,
                        pProcedure->m_ppFilters, pOwner);
    delete pProcedure;
    return result;
}

}  // namespace

UIProcedureCaller SetUIProcedureCaller(UIProcedureCaller pfnCaller) {
    return g_pfnUIProcedureCaller.exchange(pfnCaller);
}

UIThreadTest SetUIThreadTest(UIThreadTest pfnTest) {
    return g_pfnUIThreadTest.exchange(pfnTest);
}

bool IsWindowUIThread() {
    // Loaded once, so the test for null and the call use the same pointer even if the hook is
    // exchanged in between.
    UIThreadTest pfnTest = g_pfnUIThreadTest.load();
    return pfnTest != nullptr && pfnTest();
}

bool CallFirstWindowUIProcedure(SSyncProcedure* pProcedure) {
    UIProcedureCaller pfnCaller = g_pfnUIProcedureCaller.load();
    // A nonzero answer means the procedure was not taken. The hook must not keep the pointer then,
    // because BrowseThroughWindow goes on to delete it.
    if (pfnCaller == nullptr || pfnCaller(pProcedure) != 0) {
        return false;
    }
    // Returning only after the procedure has finished is what lets the caller read its result and
    // path straight away.
    pProcedure->Wait(-1);
    return true;
}

// The constructor copies the caption and folder but keeps just the pointer to the filters, so that
// array must outlive the run; BrowseThroughWindow ensures this by waiting. The two flags record
// whether a text was given at all, since the copies cannot tell null from empty.
VSL_IMPLEMENT_DYNAMIC(BrowseProcedure, "SSystem::BrowseProcedure", SSyncProcedure)

BrowseProcedure::BrowseProcedure(int nMode, const char16_t* pszCaption,
                                 const char16_t* pszInitialDir, const char16_t* const* ppFilters)
    : m_nMode(nMode),
      m_strCaption(pszCaption != nullptr ? pszCaption : u""),
      m_strInitialDir(pszInitialDir != nullptr ? pszInitialDir : u""),
      m_bCaption(pszCaption != nullptr),
      m_bInitialDir(pszInitialDir != nullptr),
      m_ppFilters(ppFilters) {}

uint32_t BrowseProcedure::Run() {
    // The outcome is left in m_nResult and m_strPath for the waiting thread; the 0 returned below
    // says nothing about the choice made.
    m_nResult = Browse(static_cast<Platform::FileChooserMode>(m_nMode), m_strPath,
                       DefaultBrowseCaption(m_nMode), m_bCaption ? m_strCaption.GetText() : nullptr,
                       m_bInitialDir ? m_strInitialDir.GetText() : nullptr, m_ppFilters, nullptr);
    return 0;
}

BrowseFolderProcedure::BrowseFolderProcedure(const char16_t* pszCaption,
                                             const char16_t* pszInitialDir)
    : BrowseProcedure(static_cast<int>(Platform::FileChooserMode::SelectFolder), pszCaption,
                      pszInitialDir, nullptr) {}

BrowseOpenFileProcedure::BrowseOpenFileProcedure(const char16_t* pszCaption,
                                                 const char16_t* pszInitialDir,
                                                 const char16_t* const* ppFilters)
    : BrowseProcedure(static_cast<int>(Platform::FileChooserMode::OpenFile), pszCaption,
                      pszInitialDir, ppFilters) {}

BrowseSaveFileProcedure::BrowseSaveFileProcedure(const char16_t* pszCaption,
                                                 const char16_t* pszInitialDir,
                                                 const char16_t* const* ppFilters)
    : BrowseProcedure(static_cast<int>(Platform::FileChooserMode::SaveFile), pszCaption,
                      pszInitialDir, ppFilters) {}

int BrowseDirectoryDialog(SString& strPath, const char16_t* pszCaption,
                          const char16_t* pszInitialDir, uint32_t /*nFlags*/,
                          SOwnerWindow* pOwner) {
    // Allocated because it may be handed to another thread; BrowseThroughWindow releases it on
    // both of its paths.
    return BrowseThroughWindow(new BrowseFolderProcedure(pszCaption, pszInitialDir), strPath,
                               pOwner);
}

int BrowseOpenFileDialog(SString& strPath, const char16_t* pszCaption,
                         const char16_t* pszInitialDir, const char16_t* const* ppFilters,
                         SOwnerWindow* pOwner) {
    return BrowseThroughWindow(new BrowseOpenFileProcedure(pszCaption, pszInitialDir, ppFilters),
                               strPath, pOwner);
}

int BrowseSaveFileDialog(SString& strPath, const char16_t* pszCaption,
                         const char16_t* pszInitialDir, const char16_t* const* ppFilters,
                         SOwnerWindow* pOwner) {
    return BrowseThroughWindow(new BrowseSaveFileProcedure(pszCaption, pszInitialDir, ppFilters),
                               strPath, pOwner);
}

// ---------------------------------------------------------------------------
// The text-input dialog

class SMessageEditBoxDialog::Window final : public Platform::Dialog {
public:
    Window(SMessageEditBoxDialog& owner, Platform::DialogTemplate layout)
        : Platform::Dialog(std::move(layout)), m_owner(owner) {
        // The text is fetched while the input control still exists, and text and result are stored
        // before End, so both are in place when the dialog's thread finishes and DoModal goes on.
        MapCommand(Platform::kIdOk, [this] {
            m_owner.m_strText = EnvironmentWide(ItemText(idInput));
            m_owner.m_nResult = 0;
            End(Platform::kIdOk);
        });
    }

protected:
    void OnShown() override { m_owner.m_evShown.SetSignal(); }
    void OnCancel() override {
        // m_strText is not updated here, so what the user typed is dropped.
        m_owner.m_nResult = 1;
        End(Platform::kIdCancel);
    }

private:
    SMessageEditBoxDialog& m_owner;
};

Platform::DialogTemplate SMessageEditBoxDialog::MakeTemplate(uint32_t nStyle, bool bMessage) {
    using Platform::ControlKind;
    Platform::DialogTemplate t;
    t.id = 1005;
    t.caption = "Caption";
    t.width = 293;
    t.height = 70;
    t.fontName = "MS Shell Dlg";
    t.fontPoints = 8;
    t.style = Platform::kDialogSystemMenu;
    Platform::ControlTemplate ok{
        ControlKind::Button, Platform::kIdOk, "OK", {180, 48, 50, 14}, Platform::kControlDefault};
    Platform::ControlTemplate cancel{
        ControlKind::Button, Platform::kIdCancel, "キャンセル", {234, 48, 50, 14}, 0};
    Platform::ControlTemplate message{
        ControlKind::Text, idMessage, "Text", {12, 6, 270, 12}, Platform::kControlNoPrefix};
    Platform::ControlTemplate input{ControlKind::Edit, idInput, "", {12, 24, 270, 12}, 0};
    // Collects the change in the dialog's height, which can be negative. The base height of 70
    // becomes 118 with several lines, 58 without a message, and 106 with both changes.
    int grown = 0;
    if ((nStyle & editboxStyleMultiLine) != 0) {
        input.style |= Platform::kControlMultiLine;
        // Taken before the height is multiplied: four extra lines of 12 make 48, the input grows
        // from 12 to 60, and the buttons move from 48 to 96.
        grown = 4 * input.rect.height;
        input.rect.height *= 5;
        ok.rect.y += grown;
        cancel.rect.y += grown;
    }
    if ((nStyle & editboxStyleNumber) != 0) {
        input.style |= Platform::kControlNumber;
    }
    if ((nStyle & editboxStylePassword) != 0) {
        input.style |= Platform::kControlPassword;
    }
    if (!bMessage) {
        // Without a message its line goes and the rest moves up.
        int height = message.rect.height;
        // With the message's height of 12 gone, the input moves from 24 to 12 and takes the
        // message's place closely enough to keep the spacing to the buttons.
        input.rect.y -= height;
        ok.rect.y -= height;
        cancel.rect.y -= height;
        grown -= height;
    }
    t.height += grown;
    t.controls = {ok, cancel};
    if (bMessage) {
        t.controls.push_back(message);
    }
    t.controls.push_back(input);
    return t;
}

SMessageEditBoxDialog::~SMessageEditBoxDialog() {
    if (m_pWindow != nullptr) {
        // The OK handler writes into this object, so it is removed before the dialog is told to
        // end. The thread is joined afterwards, because Run uses the members until it returns.
        m_pWindow->MapCommand(Platform::kIdOk, nullptr);
        m_pWindow->End(Platform::kIdOk);
    }
    if (m_thread.GetProcedure() != nullptr) {
        m_thread.Wait(-1);
        m_thread.Close();
    }
}

uint32_t SMessageEditBoxDialog::Run() {
    // One flag decides both the layout and the later SetItemText. Without a message the template
    // has no idMessage control to receive a text.
    const bool bMessage = m_strMessage.GetLength() != 0;
    Window window(*this, MakeTemplate(m_nStyle, bMessage));
    if (m_strCaption.GetLength() != 0) {
        window.SetCaption(EnvironmentNarrow(m_strCaption.GetText()));
    }
    if (bMessage) {
        window.SetItemText(idMessage, EnvironmentNarrow(m_strMessage.GetText()));
    }
    if (m_strText.GetLength() != 0) {
        window.SetItemText(idInput, EnvironmentNarrow(m_strText.GetText()));
    }
    // The window lives on this thread's stack, so the pointer is set only around the modal loop
    // and must be cleared before Run returns.
    m_pWindow = &window;
    window.RunModal(m_pOwner);
    m_pWindow = nullptr;
    // A dialog that could not appear does not leave the caller waiting.
    m_evShown.SetSignal();
    return 0;
}

int SMessageEditBoxDialog::DoModal(const char16_t* pszText, const char16_t* pszMessage,
                                   const char16_t* pszCaption, uint32_t nStyle,
                                   SOwnerWindow* pOwner) {
    // A dialog object handles one call at a time. A call made while another is under way gets 1,
    // the same value as a cancel.
    if (m_pWindow != nullptr || m_thread.GetProcedure() != nullptr) {
        return 1;
    }
    m_pOwner = pOwner;
    m_strCaption = EnvironmentWide(DefaultCaption(pszCaption, "文字列入力"));
    m_strMessage.AssignText(pszMessage != nullptr ? pszMessage : u"");
    m_strText.AssignText(pszText != nullptr ? pszText : u"");
    m_nStyle = nStyle;
    // Only the OK handler changes this to 0, so a dialog that fails to open is reported like a
    // cancelled one.
    m_nResult = 1;
    if (m_evShown.Create(false) != 0) {
        return 1;
    }
    if (m_thread.BeginThread(this) != 0) {
        m_thread.Close();
        return 1;
    }
    m_evShown.Wait(-1);
    // The first wait ends once the dialog has appeared or failed to; this one lasts until it is
    // gone, and only then is m_nResult final. Closing the thread afterwards makes the object ready
    // for another call.
    m_thread.Wait(-1);
    m_thread.Close();
    return m_nResult;
}

int MessageEditBox(SString& strText, const char16_t* pszMessage, const char16_t* pszCaption,
                   uint32_t nStyle, SOwnerWindow* pOwner) {
    SMessageEditBoxDialog dialog;
    // strText supplies the initial text and receives the new one. After a cancel or failure it
    // keeps what it held before.
    int result = dialog.DoModal(strText.GetText(), pszMessage, pszCaption, nStyle, pOwner);
    if (result == 0) {
        strText = dialog.GetText();
    }
    return result;
}

}  // namespace SSystem
