// The progress and confirmation interface that long operations drive (a
// caption, a message, a progress bar, a cancel request and questions), and
// the progress dialog that implements it on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/base/vsl_object.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

// Message-box kinds of Confirm: 0 OK (information), 1 OK and cancel, 2 yes
// and no, 3 yes, no and cancel, 4 retry and cancel, 5 abort, retry and
// ignore (questions). Results: 0 OK, 1 cancel, 2 yes, 3 no, 4 retry, 5
// abort, 6 ignore.
class QGX_EXPORT SProgressiveUserInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(SProgressiveUserInterface)
public:
    SProgressiveUserInterface() = default;
    ~SProgressiveUserInterface() override = default;

    // 0 shown, 1 failed or already shown.
    virtual int Create() = 0;
    virtual void Close() = 0;
    virtual int SetCaption(const char16_t* pszCaption) = 0;
    virtual int SetMessage(const char16_t* pszMessage) = 0;
    // 0, or 1 when not shown.
    virtual int SetStatus(uint32_t nDone, uint32_t nTotal) = 0;
    // True after the user asked to cancel.
    virtual bool IsCanceled() = 0;
    virtual int Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) = 0;
};

class QGX_EXPORT SProgressiveDialog : public SProgressiveUserInterface, public SProcedure {
    VSL_DECLARE_DYNAMIC(SProgressiveDialog)
public:
    // Ids of the dialog's controls.
    enum : int { idCancel = 2, idMessage = 1000, idProgress = 1001 };

    SProgressiveDialog() = default;
    // Closes a shown dialog.
    ~SProgressiveDialog() override;
    SProgressiveDialog(const SProgressiveDialog&) = delete;
    SProgressiveDialog& operator=(const SProgressiveDialog&) = delete;

    // Create with an explicit owner (the first two arguments are not used).
    int CreateOwned(intptr_t nUnused1, intptr_t nUnused2, SOwnerWindow* pOwner);

    int Create() override;
    void Close() override;
    // Before the dialog is shown the texts are kept for it; while shown they
    // go to the window and are not kept.
    int SetCaption(const char16_t* pszCaption) override;
    int SetMessage(const char16_t* pszMessage) override;
    // Both counts are halved until the total is at most 0x7FFF; the bar
    // then shows done of total.
    int SetStatus(uint32_t nDone, uint32_t nTotal) override;
    bool IsCanceled() override;
    // A message box owned by the dialog while it is shown.
    int Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) override;

    // The owner that Create uses (may be null: the innermost running dialog).
    void SetOwnerWindow(SOwnerWindow* pOwner) { m_pOwnerWindow = pOwner; }

    static Platform::DialogTemplate MakeTemplate();

    // The dialog's own thread: shows the dialog and runs its modal loop.
    uint32_t Run() override;

private:
    class Window;
    // Waits for the dialog's thread to end and closes it.
    void EndThread();

    SThread m_thread;
    SOwnerWindow* m_pRunOwner = nullptr;  // the owner the thread shows it with
    SSignalEvent m_evShown;
    std::mutex m_mutex;                 // guards m_pWindow and the texts
    std::shared_ptr<Window> m_pWindow;  // while shown
    std::atomic<uint8_t> m_bCanceled{0};
    SString m_strCaption;
    SString m_strMessage;
    SOwnerWindow* m_pOwnerWindow = nullptr;
};

}  // namespace SSystem
