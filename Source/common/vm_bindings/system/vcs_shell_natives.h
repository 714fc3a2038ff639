// The shell and dialog natives of VM programs: opening a file or program
// through the desktop, bringing a window to the front, the folder and file
// choosers, the text-input dialog, and the progress dialog wrapper.
//
// Owner windows. The dialogs of the environment are modal to a running
// dialog, not to an engine window, and this library links no window layer:
// an owner argument is not read, and every dialog is shown for the
// program's first window (on its UI thread), as a dialog without an owner
// is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/environment/s_progressive_dialog.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT ProgressiveDialogObject : public Object, public SSystem::SProgressiveDialog {
    VSL_DECLARE_DYNAMIC(ProgressiveDialogObject)
public:
    using Object::operator new;
    using Object::operator delete;

    ProgressiveDialogObject() = default;
    // Closes the dialog when it is shown.
    ~ProgressiveDialogObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::ProgressiveDialog"; }
};

// The most patterns a filter list gives.
inline constexpr uint32_t VM_FILTER_LIST_MAXIMUM = 256;

// Reads a filter list from VM memory: a header entry, then while an entry is
// not 0 the next one is a VM pointer to a pattern text (empty when it is 0
// or does not map). Every 8-byte entry is mapped before it is read; the
// list ends at an entry that does not map or after the maximum. False when
// the first entry does not map (no filter).
QGX_EXPORT bool vcsReadFilterList(Context* c, uint64_t nPointer,
                                  std::vector<std::u16string>& patterns);

}  // namespace VCSMirel2

#define VCS_SHELL_NATIVE(Name) \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_##Name(VCSMirel2::Context* c, uint64_t* a)
VCS_SHELL_NATIVE(OpenShellFile);
VCS_SHELL_NATIVE(ActivateWindow);
VCS_SHELL_NATIVE(BrowseDirectoryDialog);
VCS_SHELL_NATIVE(BrowseOpenFileDialog);
VCS_SHELL_NATIVE(BrowseSaveFileDialog);
VCS_SHELL_NATIVE(MessageEditBox);
VCS_SHELL_NATIVE(ProgressiveDialog_Create);
VCS_SHELL_NATIVE(ProgressiveDialog_Close);
VCS_SHELL_NATIVE(ProgressiveDialog_SetCaption);
VCS_SHELL_NATIVE(ProgressiveDialog_SetMessage);
VCS_SHELL_NATIVE(ProgressiveDialog_SetStatus);
VCS_SHELL_NATIVE(ProgressiveDialog_IsCanceled);
#undef VCS_SHELL_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_ProgressiveDialog(VCSMirel2::Context* c,
                                                                         uint32_t nClassIndex);
