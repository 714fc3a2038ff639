/*
 * Turns the argument slots of a VM call into calls of the desktop's shell and dialog functions,
 * and carries their results back into VM memory. Text arguments are copied out before a dialog
 * opens, so none of them stays mapped while the user takes time. A text result goes back through a
 * string record, which is checked before the dialog and mapped again after it. A native returns
 * null when it has run, or an error text naming the argument it refused. The progress dialog
 * natives first resolve and hold the object in slot 0.
 */
#include "common/vm_bindings/system/vcs_shell_natives.h"

#include "common/environment/s_shell_dialogs.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ProgressiveDialogObject, "VCSMirel2::ProgressiveDialogObject",
                      VCSMirel2::Object, SSystem::SProgressiveDialog)

using VCSMirel2::Context;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMArrayRecord;

namespace VCSMirel2 {

// Closes in this body because the dialog base is still whole here; its own destructor runs only
// afterwards.
ProgressiveDialogObject::~ProgressiveDialogObject() {
    Close();
}

// Each turn tests the entry read before it, so the closing 0 is itself stored as an empty pattern.
// With entries H, P1, P2, 0 and H not 0, the loop reads P1, P2 and 0, stores three patterns, the
// last one empty, and then stops. A header of 0 gives true with no patterns, which is not the same
// as false: the caller then passes an empty list rather than no filter.
bool vcsReadFilterList(Context* c, uint64_t nPointer, std::vector<std::u16string>& patterns) {
    patterns.clear();
    uint64_t nEntry = 0;
    if (nPointer == 0 || vcsCopyFromVM(c, nPointer, &nEntry, 8) != VM_MAP_OK) {
        return false;
    }
    // The index runs one ahead of the number of stored patterns, so at the maximum of 256 the last
    // entry read is number 256, at byte offset 2048.
    for (uint64_t i = 1; nEntry != 0 && patterns.size() < VM_FILTER_LIST_MAXIMUM; ++i) {
        // The next entry, mapped before it is read: the list ends with its
        // memory object.
        uint64_t nText = 0;
        // An entry that does not map ends the list but keeps the patterns gathered so far, and the
        // result is still true.
        if (vcsCopyFromVM(c, nPointer + 8 * i, &nText, 8) != VM_MAP_OK) {
            break;
        }
        SSystem::SString strPattern;
        // A pattern that cannot be read keeps its place as an empty one, so the patterns after it
        // do not move up.
        if (vcsReadInputText(c, nText, strPattern) != VM_MAP_OK) {
            strPattern.AssignText(u"");
        }
        patterns.emplace_back(strPattern.GetText(), strPattern.GetLength());
        nEntry = nText;
    }
    return true;
}

}  // namespace VCSMirel2

namespace {

// A text argument of the shell natives: a failed check gives an empty text.
SSystem::SString ShellNativeText(Context* c, uint64_t nPointer) {
    // Only VM_MAP_FAILED clears the text; with another status it stays as vcsReadInputText left
    // it.
    SSystem::SString str;
    if (VCSMirel2::vcsReadInputText(c, nPointer, str) == VM_MAP_FAILED) {
        str.AssignText(u"");
    }
    return str;
}

// The pointer belongs to the string passed in, so callers keep that string in a named local until
// the shell call returns.
const char16_t* ShellNativeNullIfEmpty(const SSystem::SString& str) {
    return str.IsEmpty() ? nullptr : str.GetText();
}

// Returns a dialog's text through the string record (mapped again: the
// dialog may have been open for minutes) when the dialog gave 0.
const char16_t* ShellNativeFinish(Context* c, uint64_t nRecord, int nResult,
                                  const SSystem::SString& str, const char16_t* pwszError) {
    // A result other than 0 leaves the VM's record untouched and is still reported. When writing
    // the text fails, the error text is returned and no result is set.
    if (nResult == 0 && nRecord != 0 &&
        VCSMirel2::vcsReturnText(c, nRecord, str.GetText(), str.GetLength()) == VM_MAP_FAILED) {
        return pwszError;
    }
    VCSMirel2::vcsSetResultInt(c, nResult);
    return nullptr;
}

using FileDialog = int (*)(SSystem::SString&, const char16_t*, const char16_t*,
                           const char16_t* const*, SSystem::SOwnerWindow*);

// The open and save choosers share this path and differ only in the function and error text given.
// Slots: 0 the record for the path, 1 the title, 2 the initial path, 3 the filter list.
const char16_t* ShellNativeFileDialog(Context* c, uint64_t* a, FileDialog pfnDialog,
                                      const char16_t* pwszError) {
    // Checked before anything is shown, so that a bad record is refused without the user choosing
    // a file first.
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return pwszError;
    }
    const SSystem::SString strTitle = ShellNativeText(c, a[1]);
    const SSystem::SString strInitial = ShellNativeText(c, a[2]);
    std::vector<std::u16string> patterns;
    const bool bFilter = VCSMirel2::vcsReadFilterList(c, a[3], patterns);
    // An empty pattern is a null entry, which ends the engine's list.
    std::vector<const char16_t*> pointers;
    // These pointers borrow the text of the patterns, so the vector of patterns must not change
    // until the dialog has returned.
    for (const std::u16string& pattern : patterns) {
        pointers.push_back(pattern.empty() ? nullptr : pattern.c_str());
    }
    // Needed even though a list usually brings its own closing entry: one cut off at the maximum
    // or at unmapped memory has none, and the dialog would read past the array.
    pointers.push_back(nullptr);
    SSystem::SString strPath;
    const int n =
        pfnDialog(strPath, strTitle, strInitial, bFilter ? pointers.data() : nullptr, nullptr);
    return ShellNativeFinish(c, a[0], n, strPath, pwszError);
}

}  // namespace

// ---------------------------------------------------------------------------
// Static natives

const char16_t* vcs_nakedcall_SSystem_OpenShellFile(Context* c, uint64_t* a) {
    // Slot 1 is not read. The three texts are locals because the shell call below takes pointers
    // into them.
    const SSystem::SString strFile = ShellNativeText(c, a[0]);
    const SSystem::SString strParameters = ShellNativeText(c, a[2]);
    const SSystem::SString strDirectory = ShellNativeText(c, a[3]);
    // Without parameters the file is opened as a document (or started when
    // it is a program); with parameters it is the program they go to.
    const int n = strParameters.IsEmpty()
                      ? SSystem::OpenShellFile(strFile, nullptr,
                                               ShellNativeNullIfEmpty(strDirectory), 0, nullptr)
                      : SSystem::OpenShellFile(strParameters, strFile,
                                               ShellNativeNullIfEmpty(strDirectory), 0, nullptr);
    VCSMirel2::vcsSetResultInt(c, n);
    return nullptr;
}

// An empty title is passed as null, while the class text is passed as it is, even when empty.
const char16_t* vcs_nakedcall_SSystem_ActivateWindow(Context* c, uint64_t* a) {
    const SSystem::SString strTitle = ShellNativeText(c, a[0]);
    const SSystem::SString strClass = ShellNativeText(c, a[1]);
    VCSMirel2::vcsSetResultInt(
        c, SSystem::ActivateWindow(ShellNativeNullIfEmpty(strTitle), strClass.GetText()));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_BrowseDirectoryDialog(Context* c, uint64_t* a) {
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strInitEdit at SSystem::BrowseDirectoryDialog";
    }
    const SSystem::SString strTitle = ShellNativeText(c, a[1]);
    const SSystem::SString strInitial = ShellNativeText(c, a[2]);
    // Starts empty, apart from the initial path, so the record receives only what the dialog puts
    // here.
    SSystem::SString strPath;
    const int n = SSystem::BrowseDirectoryDialog(strPath, strTitle, strInitial, 0, nullptr);
    return ShellNativeFinish(c, a[0], n, strPath,
                             u"invalid pointer for strInitEdit at SSystem::BrowseDirectoryDialog");
}

const char16_t* vcs_nakedcall_SSystem_BrowseOpenFileDialog(Context* c, uint64_t* a) {
    return ShellNativeFileDialog(
        c, a, &SSystem::BrowseOpenFileDialog,
        u"invalid pointer for strInitEdit at SSystem::BrowseOpenFileDialog");
}

const char16_t* vcs_nakedcall_SSystem_BrowseSaveFileDialog(Context* c, uint64_t* a) {
    return ShellNativeFileDialog(
        c, a, &SSystem::BrowseSaveFileDialog,
        u"invalid pointer for strInitEdit at SSystem::BrowseSaveFileDialog");
}

const char16_t* vcs_nakedcall_SSystem_MessageEditBox(Context* c, uint64_t* a) {
    constexpr const char16_t* kError =
        u"invalid pointer for strInitEdit at SSystem::MessageEditBox";
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return kError;
    }
    // The initial text: the record's own text (empty when it does not map).
    SSystem::SString strText;
    // Zeroed and filled by a copy; its element pointer is a VM address, so the text behind it has
    // to be read through the VM as well.
    VMArrayRecord record{};
    if (a[0] != 0 && VCSMirel2::vcsCopyFromVM(c, a[0], &record, sizeof record) == VM_MAP_OK) {
        strText = ShellNativeText(c, record.m_pElements);
    }
    const SSystem::SString strMessage = ShellNativeText(c, a[1]);
    const SSystem::SString strCaption = ShellNativeText(c, a[2]);
    // One string is both the initial text and the edited one. With a result other than 0 the edits
    // are dropped and the record keeps its old text.
    const int n = SSystem::MessageEditBox(strText, strMessage, ShellNativeNullIfEmpty(strCaption),
                                          uint32_t(a[3]), nullptr);
    return ShellNativeFinish(c, a[0], n, strText, kError);
}

// ---------------------------------------------------------------------------
// ProgressiveDialog

// The dialog of `this`, held for the call (a release waits for it).
#define VCS_PROGRESS_THIS(Method)                                     \
    VCSMirel2::HeldObject heldThis(c, a[0]);                          \
    auto* pDialog = heldThis.As<SSystem::SProgressiveDialog>();       \
    if (pDialog == nullptr) {                                         \
        return u"invalid this pointer at ProgressiveDialog::" Method; \
    }

const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_Create(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"Create")
    VCSMirel2::vcsSetResultInt(c, pDialog->CreateOwned(0, 0, nullptr));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_Close(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"Close")
    pDialog->Close();
    // The result slot is set to 0 whatever state the dialog was in.
    VCSMirel2::vcsSetResultU64(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_SetCaption(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"SetCaption")
    VCSMirel2::vcsSetResultInt(c, pDialog->SetCaption(ShellNativeText(c, a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_SetMessage(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"SetMessage")
    VCSMirel2::vcsSetResultInt(c, pDialog->SetMessage(ShellNativeText(c, a[1])));
    return nullptr;
}

// Both numbers are cut to their low 32 bits: a slot of 0x100000005 arrives as 5.
const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_SetStatus(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"SetStatus")
    VCSMirel2::vcsSetResultInt(c, pDialog->SetStatus(uint32_t(a[1]), uint32_t(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_ProgressiveDialog_IsCanceled(Context* c, uint64_t* a) {
    VCS_PROGRESS_THIS(u"IsCanceled")
    VCSMirel2::vcsSetResultBool(c, pDialog->IsCanceled());
    return nullptr;
}

#undef VCS_PROGRESS_THIS

// Only constructs the object; the program makes the dialog itself with the Create native.
VCSMirel2::Object* vcs_new_object_SSystem_ProgressiveDialog(Context*, uint32_t) {
    return new VCSMirel2::ProgressiveDialogObject();
}
