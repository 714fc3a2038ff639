/*
 * Shows a modal progress dialog on its own thread, so that the thread doing the work can go on
 * feeding it captions, messages and counts. CreateOwned builds the window, starts the thread and
 * waits on m_evShown; Run is that thread's body, and Close ends the modal loop and joins the
 * thread. The mutex guards the window pointer and the kept texts, while a cancel request comes
 * back through an atomic flag that the worker polls with IsCanceled.
 */
#include "common/environment/s_progressive_dialog.h"

#include "common/environment/s_environment_text.h"
#include "common/system/s_system_info.h"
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

void SProgressiveDialog::EndThread() {
    if (m_thread.GetProcedure() != nullptr) {
        // Run takes m_mutex at its start, so this wait must be entered without that lock or
        // neither thread could go on.
        m_thread.Wait(-1);
        m_thread.Close();
    }
}

uint32_t SProgressiveDialog::Run() {
    SOwnerWindow* pOwner = m_pRunOwner;
    // The local reference keeps the window alive through RunModal, which runs outside the lock so
    // that SetMessage, SetStatus and Close can take it meanwhile.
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
    return 0;
}

int SProgressiveDialog::CreateOwned(intptr_t, intptr_t, SOwnerWindow* pOwner) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pWindow && m_pWindow->IsRunning()) {
            return 1;
        }
    }
    // A dialog that could not appear last time is cleared away first.
    EndThread();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pWindow.reset();
        m_bCanceled = 0;
        if (m_evShown.Create(false) != 0) {
            return 1;
        }
        m_pWindow = std::make_shared<Window>(*this);
    }
    // Set before the thread begins, because Run reads it as its first step.
    m_pRunOwner = pOwner;
    if (m_thread.BeginThread(this) != 0) {
        m_thread.Close();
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
    // The pointer is copied under the lock and the lock given up before the join. A second Close,
    // or one without a Create, finds no window and returns at once.
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = m_pWindow;
    }
    if (!window) {
        return;
    }
    window->End(Platform::kIdOk);
    EndThread();
    m_evShown.Close();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pWindow.reset();
}

int SProgressiveDialog::SetCaption(const char16_t* pszCaption) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pWindow && m_pWindow->IsRunning()) {
        m_pWindow->SetCaption(EnvironmentNarrow(pszCaption));
    } else {
        // A null text empties the kept one, and Run then leaves the template's caption as it is
        // because the length is 0.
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
    // Halving both counts keeps their ratio: 50000 of 100000 becomes 25000 of 50000 and then 12500
    // of 25000, where the loop stops. A total of 0 passes through unchanged.
    while (nTotal > 0x7FFF) {
        nTotal >>= 1;
        nDone >>= 1;
    }
    // Both fit 16 bits now (a done count above the total is the bar's to
    // clamp).
    m_pWindow->SetItemRange(idProgress, 0, int(nTotal));
    // The halving follows the total alone, so a done count far above it can still be large. With a
    // total of 100 and a done count of 0x90000000 nothing is halved, and the cap keeps the
    // conversion to int from giving a negative value.
    m_pWindow->SetItemValue(idProgress, int(nDone > 0xFFFF ? 0xFFFF : nDone));
    return 0;
}

bool SProgressiveDialog::IsCanceled() {
    return m_bCanceled != 0;
}

int SProgressiveDialog::Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) {
    // The dialog service gives a message box the innermost running dialog
    // as its owner: this one while it is shown.
    return vslShowMessageBox(pszText, pszCaption, nKind, nullptr);
}

}  // namespace SSystem
