#include "common/environment/s_progressive_dialog.h"

#include "common/environment/s_environment_text.h"
#include "platform/ui/message_box.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SProgressiveUserInterface, "SSystem::SProgressiveUserInterface",
                      VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SProgressiveDialog, "SSystem::SProgressiveDialog",
                      SSystem::SProgressiveUserInterface)

namespace SSystem {

// The dialog's window: the close box and the cancel button only ask to
// cancel; the owner ends it.
class SProgressiveDialog::Window final : public Platform::Dialog {
public:
    Window(SProgressiveDialog& owner) : Platform::Dialog(MakeTemplate()), m_owner(owner) {}

protected:
    void OnShown() override {
        m_shown = true;
        m_owner.m_evShown.SetSignal();
    }
    void OnOk() override {}
    void OnCancel() override { m_owner.m_bCanceled = 1; }

public:
    bool m_shown = false;

private:
    SProgressiveDialog& m_owner;
};

Platform::DialogTemplate SProgressiveDialog::MakeTemplate() {
    using Platform::ControlKind;
    Platform::DialogTemplate t;
    t.id = 1001;
    t.width = 295;
    t.height = 83;
    t.fontName = "ＭＳ Ｐゴシック";
    t.fontPoints = 9;
    t.style = Platform::kDialogSystemMenu | Platform::kDialogKeepsRunning;
    t.controls = {
        {ControlKind::Button, idCancel, "キャンセル", {122, 62, 50, 14}, 0},
        {ControlKind::Text, idMessage, "", {15, 10, 265, 20}, Platform::kControlNoPrefix},
        {ControlKind::ProgressBar, idProgress, "Progress1", {10, 35, 275, 10}, 0},
    };
    return t;
}

SProgressiveDialog::~SProgressiveDialog() {
    Close();
}

void SProgressiveDialog::Run(SOwnerWindow* pOwner) {
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = m_pWindow;
        if (m_strCaption.GetLength() != 0) {
            window->SetCaption(EnvironmentNarrow(m_strCaption.GetText()));
        }
        if (m_strMessage.GetLength() != 0) {
            window->SetItemText(idMessage, EnvironmentNarrow(m_strMessage.GetText()));
        }
    }
    window->RunModal(pOwner);
    // A dialog that failed to open does not leave Create waiting.
    m_evShown.SetSignal();
}

int SProgressiveDialog::CreateOwned(intptr_t, intptr_t, SOwnerWindow* pOwner) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pWindow && m_pWindow->IsRunning()) {
            return 1;
        }
    }
    // A dialog that could not appear last time is cleared away first.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pWindow.reset();
        m_bCanceled = 0;
        if (m_evShown.Create(false) != 0) {
            return 1;
        }
        m_pWindow = std::make_shared<Window>(*this);
    }
    try {
        m_thread = std::thread([this, pOwner] { Run(pOwner); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pWindow.reset();
        return 1;
    }
    m_evShown.Wait(-1);
    return 0;
}

int SProgressiveDialog::Create() {
    return CreateOwned(0, 0, m_pOwnerWindow);
}

void SProgressiveDialog::Close() {
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = m_pWindow;
    }
    if (!window) {
        return;
    }
    window->End(Platform::kIdOk);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_evShown.Close();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pWindow.reset();
}

int SProgressiveDialog::SetCaption(const char16_t* pszCaption) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pWindow && m_pWindow->IsRunning()) {
        m_pWindow->SetCaption(EnvironmentNarrow(pszCaption));
    } else {
        m_strCaption.AssignText(pszCaption != nullptr ? pszCaption : u"");
    }
    return 0;
}

int SProgressiveDialog::SetMessage(const char16_t* pszMessage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pWindow && m_pWindow->IsRunning()) {
        m_pWindow->SetItemText(idMessage, EnvironmentNarrow(pszMessage));
    } else {
        m_strMessage.AssignText(pszMessage != nullptr ? pszMessage : u"");
    }
    return 0;
}

int SProgressiveDialog::SetStatus(uint32_t nDone, uint32_t nTotal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pWindow || !m_pWindow->m_shown || !m_pWindow->IsRunning()) {
        return 1;
    }
    while (nTotal > 0x7FFF) {
        nTotal >>= 1;
        nDone >>= 1;
    }
    // Both fit 16 bits now (a done count above the total is the bar's to
    // clamp).
    m_pWindow->SetItemRange(idProgress, 0, int(nTotal));
    m_pWindow->SetItemValue(idProgress, int(nDone > 0xFFFF ? 0xFFFF : nDone));
    return 0;
}

bool SProgressiveDialog::IsCanceled() {
    return m_bCanceled != 0;
}

int SProgressiveDialog::Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) {
    // The kinds and results of the engine's message boxes.
    static const uint32_t kTypes[] = {
        Platform::kMbOk | Platform::kMbIconInformation,
        Platform::kMbOkCancel | Platform::kMbIconQuestion,
        Platform::kMbYesNo | Platform::kMbIconQuestion,
        Platform::kMbYesNoCancel | Platform::kMbIconQuestion,
        Platform::kMbRetryCancel | Platform::kMbIconQuestion,
        Platform::kMbAbortRetryIgnore | Platform::kMbIconQuestion,
    };
    uint32_t type = nKind >= 0 && nKind < 6 ? kTypes[nKind] : Platform::kMbOk;
    // The dialog service gives a message box the innermost running dialog
    // as its owner: this one while it is shown.
    int answer = Platform::ShowMessageBox(EnvironmentNarrow(pszText).c_str(),
                                          EnvironmentNarrow(pszCaption).c_str(), type);
    switch (answer) {
        case Platform::kIdOk:
            return 0;
        case Platform::kIdCancel:
            return 1;
        case Platform::kIdYes:
            return 2;
        case Platform::kIdNo:
            return 3;
        case Platform::kIdRetry:
            return 4;
        case Platform::kIdAbort:
            return 5;
        case Platform::kIdIgnore:
            return 6;
        default:
            return answer;
    }
}

}  // namespace SSystem
