// "Dialog", its ElementInfo record and its window.
#include "common/script_engine_classes/ui/od_dialog_class.h"

#include <cstdint>
#include <vector>

#include "common/environment/s_shell_dialogs.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_string.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/ui/od_window_class.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_system_info.h"

// Lets scripts build and run a native SCustomDialog. The script constructor pairs its object with
// an ODDialogWindow, which holds the dialog and listens to it; the script methods then reach the
// dialog through CheckThis and convert their arguments on the way in. Events travel the other way:
// the dialog calls the window, which calls the script object's handler in a context of its own and
// hands back the truth of the answer. ReadElementInfo and WriteElementInfo carry item records
// across in the two directions. Message boxes and path choosers are static functions that need no
// Dialog object.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDialogWindow, "Ondrel::ODDialogWindow", MirelGL::MGLWindow,
                      SSystem::SCustomDialog::Listener)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDialogObject, "Ondrel::ODDialogObject", Ondrel::ODNativeObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDialogClass, "Ondrel::ODDialogClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDialogClass::ElementInfoClass,
                      "Ondrel::ODDialogClass::ElementInfoClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SCustomDialog;
using SSystem::SString;
using ELEMENT_INFO = SSystem::SCustomDialog::ELEMENT_INFO;

namespace {

constexpr const char16_t* kDialogName = u"Dialog";

// Takes over the caller's reference to pPrototype. The new prototype is stored before the old one
// is released, so the class never points at a released object. pPrototype must not be the
// prototype already in place, or the object just stored would be the one released.
void DialogReplacePrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    ODObject* pOld = pClass->m_pPrototype;
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// The member's integer, low 32 bits (missing or not integral: 0).
int32_t DialogMemberInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    // Notes whether an exception was already waiting. Only one raised by this lookup is cleared,
    // so an unreadable member counts as 0 without disturbing the script, while an older exception
    // stays for whoever has to handle it.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pObject->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    // pValue is reached through pMember, so the number is taken out before pMember is released
    // below.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    int64_t n = 0;
    if (pValue == nullptr || !pValue->GetInteger(n)) {
        n = 0;
    }
    pContext->ReleaseObject(pMember);
    // Going through uint32_t keeps the low half whatever the sign: 4294967297 becomes 1 and
    // 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

// Text counterpart of DialogMemberInteger, with the same treatment of exceptions: one that was
// waiting before the call survives, one raised by the lookup is cleared. The fallback handed to
// GetMemberString is the empty text.
SString DialogMemberText(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    const bool bPending = pContext->GetException() != nullptr;
    SString str = pObject->GetMemberString(pContext, pwszName, u"");
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    return str;
}

// An argument's text, or null when it is missing or no text.
const char16_t* DialogArgText(ODObject** ppArgs, int32_t nArgCount, int32_t i, SString& strText) {
    // The returned pointer is strText's own buffer, so the caller keeps strText alive and
    // unchanged while it uses the pointer. Null and the empty text stay distinct: callers use null
    // to skip an action or to choose a default.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    if (pArgument == nullptr || ODTypedArrayPointer::IsNullValue(pArgument) ||
        !pArgument->ToString(strText)) {
        return nullptr;
    }
    return strText.GetText();
}

// The Window argument, resolved.
MirelGL::MGLAbstractWindow* DialogArgWindow(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return ODWindowClass::ResolveWindow(odArgument(ppArgs, nArgCount, i));
}

// --- Dialog.ElementInfo ---

ODObject* ElementInfoInit(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    // Serves both script constructors. Called without arguments it leaves the object alone, so the
    // members keep the defaults that DefineMembers put on the prototype.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pTarget == nullptr || nArgCount == 0) {
        return nullptr;
    }
    SString strText;
    pTarget->SetMemberString(
        pContext, u"strID",
        DialogArgText(ppArgs, nArgCount, 0, strText) != nullptr ? strText.GetText() : u"");
    static constexpr const char16_t* kIntegers[] = {u"type", u"nFlags", u"optFlags", u"nMinWidth"};
    // The argument positions follow the constructor's signature: 0 is the id, 1 to 4 are these
    // integers, 5 is the text and 6 to 8 are the value and its range. With i = 2 the loop reads
    // argument 3 into optFlags. Omitted integers become 0.
    for (int32_t i = 0; i < 4; ++i) {
        const auto n =
            static_cast<int32_t>(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i + 1, 0)));
        pTarget->SetMemberInteger(pContext, kIntegers[i], n);
    }
    SString strItemText;
    pTarget->SetMemberString(
        pContext, u"strText",
        DialogArgText(ppArgs, nArgCount, 5, strItemText) != nullptr ? strItemText.GetText() : u"");
    static constexpr const char16_t* kValues[] = {u"nValue", u"minRange", u"maxRange"};
    for (int32_t i = 0; i < 3; ++i) {
        const auto n =
            static_cast<int32_t>(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i + 6, 0)));
        pTarget->SetMemberInteger(pContext, kValues[i], n);
    }
    return nullptr;
}

// --- Dialog ---

#define DIALOG_THIS()                                                    \
    ODDialogWindow* pWindow = ODDialogClass::CheckThis(pContext, pThis); \
    if (pWindow == nullptr) {                                            \
        return nullptr;                                                  \
    }                                                                    \
    SCustomDialog& dialog = pWindow->Dialog();

// Creates the native half of a Dialog. The window learns its script object before it is attached,
// because events are delivered to that object; odAttachOwned then ties the window to it. If `this`
// is refused, no window is created.
ODObject* DialogInit(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kDialogName);
    if (pObject == nullptr) {
        return nullptr;
    }
    auto* pWindow = new ODDialogWindow(pContext->GetVirtualMachine());
    pWindow->SetScriptObject(pObject);
    odAttachOwned(pObject, static_cast<SSystem::SObject*>(pWindow));
    return nullptr;
}

// Replaces the dialog's items with those of a script array. A missing array leaves the present
// items as they are, whereas an empty array is passed on as a list of zero items.
ODObject* DialogSetCustomItems(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    DIALOG_THIS();
    ODObject* pArray = odArgument(ppArgs, nArgCount, 0);
    if (pArray == nullptr) {
        return nullptr;
    }
    const int64_t nLength = pArray->GetElementCount();
    struct Texts {
        SString strId;
        SString strText;
    };
    // texts and items grow in step, so texts[i] holds the strings of items[i]. An element that is
    // null or cannot be fetched still gets an entry, with empty texts and zero numbers, which
    // keeps the positions equal to those of the script array.
    std::vector<Texts> texts;
    std::vector<ELEMENT_INFO> items;
    for (int64_t i = 0; i < nLength; ++i) {
        // An exception from fetching one element is dropped so that the remaining elements are
        // still read; one that was waiting before is kept.
        const bool bPending = pContext->GetException() != nullptr;
        ODObject* pElement = pArray->GetElementAt(pContext, i);
        if (!bPending && pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
        // The braces zero the record. ReadElementInfo relies on this, since it leaves the numbers
        // untouched for a null element.
        ELEMENT_INFO item{};
        texts.emplace_back();
        ODDialogClass::ReadElementInfo(pContext, pElement, item, texts.back().strId,
                                       texts.back().strText);
        pContext->ReleaseObject(pElement);
        // Each item reports to the same static function, and userData tells it which window is
        // meant. The pointer must be stored as ODDialogWindow*, because CallItemCallback casts the
        // void* straight back to that type.
        item.callback = &ODDialogWindow::CallItemCallback;
        item.userData = pWindow;
        items.push_back(item);
    }
    // The texts' buffers stay where they are once every item is read.
    for (size_t i = 0; i < items.size(); ++i) {
        // ReadElementInfo has already set both pointers, but texts may have moved its strings
        // while growing. They are therefore taken again here, and nothing may be added to texts
        // afterwards.
        items[i].id = texts[i].strId.GetText();
        items[i].text = texts[i].strText.GetText();
    }
    dialog.SetCustomItems(items.data(), static_cast<uint32_t>(items.size()));
    return nullptr;
}

// A missing or null caption leaves strCaption empty and so clears the dialog's caption. The result
// is true in either case.
ODObject* DialogSetCaption(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    DIALOG_THIS();
    SString strCaption;
    DialogArgText(ppArgs, nArgCount, 0, strCaption);
    dialog.m_strCaption = strCaption;
    return odNewBoolean(pContext, true);
}

ODObject* DialogDoModal(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    DIALOG_THIS();
    // The owner window is resolved, but the custom dialog takes an owner
    // dialog: a window reaches it as none, and the dialog belongs to the
    // program's first window.
    static_cast<void>(DialogArgWindow(ppArgs, nArgCount, 1));
    return odNewInteger(pContext, dialog.DoModal(0, 0, nullptr));
}

// Without a usable id the dialog is not asked and the answer is 0, which a script cannot tell from
// an item whose value is 0.
ODObject* DialogGetInputIntegerAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    DIALOG_THIS();
    SString strId;
    const char16_t* pwszId = DialogArgText(ppArgs, nArgCount, 0, strId);
    return odNewInteger(pContext, pwszId != nullptr ? dialog.GetInputIntegerAs(pwszId) : 0);
}

ODObject* DialogGetInputStringAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    DIALOG_THIS();
    SString strId;
    const char16_t* pwszId = DialogArgText(ppArgs, nArgCount, 0, strId);
    // Both a missing id and a null answer from the dialog end up as the empty string, so the
    // script receives a String object rather than null.
    const char16_t* pwszText = pwszId != nullptr ? dialog.GetInputStringAs(pwszId) : nullptr;
    return odNewString(pContext, SString(pwszText != nullptr ? pwszText : u""));
}

// Without a usable id nothing is changed. An omitted value counts as 0, and a wider one is cut to
// its low 32 bits.
ODObject* DialogSetItemIntegerAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    DIALOG_THIS();
    SString strId;
    if (const char16_t* pwszId = DialogArgText(ppArgs, nArgCount, 0, strId)) {
        dialog.SetItemIntegerAs(
            pwszId,
            static_cast<int32_t>(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0))));
    }
    return nullptr;
}

ODObject* DialogSetItemStringAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    DIALOG_THIS();
    SString strId;
    SString strText;
    if (const char16_t* pwszId = DialogArgText(ppArgs, nArgCount, 0, strId)) {
        // Only the id decides whether the call is made. A missing or null text reaches the dialog
        // as a null pointer, not as the empty text. strText is declared outside the call so that
        // its buffer lasts through it.
        dialog.SetItemStringAs(pwszId, DialogArgText(ppArgs, nArgCount, 1, strText));
    }
    return nullptr;
}

// An omitted second argument counts as false, that is, as a request to disable the item.
ODObject* DialogEnableItemAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    DIALOG_THIS();
    SString strId;
    if (const char16_t* pwszId = DialogArgText(ppArgs, nArgCount, 0, strId)) {
        dialog.EnableItemAs(pwszId, odArgBoolean(ppArgs, nArgCount, 1, false));
    }
    return nullptr;
}

ODObject* DialogEndDialog(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    DIALOG_THIS();
    // The items are read back before the dialog is told to end, while it is still open, so this
    // call must stay ahead of EndDialog. An omitted result code ends the dialog with 0.
    dialog.ReadBackItems();
    dialog.EndDialog(
        static_cast<int32_t>(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0))));
    return nullptr;
}

// The handlers onInitDialog, onCancel and onItemCallback exist as do-nothing methods, so an event
// finds something to call on a Dialog whose script class defines none of its own.
ODObject* DialogOnInitDialog(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    return nullptr;
}

// Default answer to a cancel event. ODDialogWindow::OnCancel hands this false on to the dialog
// unchanged.
ODObject* DialogOnCancel(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return odNewBoolean(pContext, false);
}

ODObject* DialogOnItemCallback(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return odNewBoolean(pContext, false);
}

#undef DIALOG_THIS

// Static, so `this` is not consulted. A missing message becomes the empty text, while a missing
// caption stays null and is left to vslMessageBox. Omitted styles are 0, the value of
// msgboxStyleOk. Unlike the choosers below, the message box does receive the resolved owner
// window.
ODObject* DialogMessageBox(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                           int32_t nArgCount) {
    SString strMessage;
    SString strCaption;
    const char16_t* pwszMessage = DialogArgText(ppArgs, nArgCount, 0, strMessage);
    const char16_t* pwszCaption = DialogArgText(ppArgs, nArgCount, 1, strCaption);
    const auto nStyles =
        static_cast<int32_t>(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0)));
    const int32_t nResult = vslMessageBox(pwszMessage != nullptr ? pwszMessage : u"", pwszCaption,
                                          nStyles, DialogArgWindow(ppArgs, nArgCount, 3));
    return odNewInteger(pContext, nResult);
}

// The three choosers: 0 chosen, 1 not; the String argument receives the
// chosen path (empty when nothing was chosen).
enum class DialogBrowse { Directory, OpenFile, SaveFile };

ODObject* DialogBrowseWith(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount,
                           DialogBrowse kind) {
    // The file choosers take a filter array at position 3, which moves their flags and window one
    // place along: the window is argument 4 for a directory and argument 5 for a file.
    const int32_t iWindow = kind == DialogBrowse::Directory ? 4 : 5;
    // Resolved, but the choosers take an owner dialog: a window reaches
    // them as none, and they belong to the program's first window.
    static_cast<void>(DialogArgWindow(ppArgs, nArgCount, iWindow));
    SString strCaption;
    SString strInitDir;
    const char16_t* pwszCaption = DialogArgText(ppArgs, nArgCount, 1, strCaption);
    const char16_t* pwszInitDir = DialogArgText(ppArgs, nArgCount, 2, strInitDir);
    std::vector<SString> filters;
    std::vector<const char16_t*> filterList;
    // For the directory chooser position 3 holds nFlags, so it must not be read as an array.
    const bool bFilters = kind != DialogBrowse::Directory && nArgCount > 3;
    if (ODObject* pArray = bFilters ? odArgument(ppArgs, nArgCount, 3) : nullptr) {
        const int64_t nLength = pArray->GetElementCount();
        for (int64_t i = 0; i < nLength; ++i) {
            const bool bPending = pContext->GetException() != nullptr;
            ODObject* pElement = pArray->GetElementAt(pContext, i);
            if (!bPending && pContext->GetException() != nullptr) {
                pContext->ClearException();
            }
            ODObject* pValue = pElement != nullptr ? pElement->Dereference() : nullptr;
            SString str;
            // Null elements and elements without text are left out, so the filter list can be
            // shorter than the script array.
            if (pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) &&
                pValue->ToString(str)) {
                filters.push_back(str);
            }
            pContext->ReleaseObject(pElement);
        }
        // The pointers are collected in a second pass, after filters has stopped growing, because
        // growth could move the strings they point into. A null pointer marks the end: two filters
        // give three entries.
        for (const SString& str : filters) {
            filterList.push_back(str.GetText());
        }
        filterList.push_back(nullptr);
    }
    // The list is empty only when no filter array was given, and the chooser then gets null. An
    // empty array still leaves the closing null entry, so the chooser gets a list with no filters
    // in it.
    const char16_t* const* ppFilters = filterList.empty() ? nullptr : filterList.data();
    SString strPath;
    // Starts as "not chosen", matching the convention that only 0 means a path was picked.
    int nResult = 1;
    switch (kind) {
        case DialogBrowse::Directory:
            nResult = SSystem::BrowseDirectoryDialog(strPath, pwszCaption, pwszInitDir, 0, nullptr);
            break;
        case DialogBrowse::OpenFile:
            nResult = SSystem::BrowseOpenFileDialog(strPath, pwszCaption, pwszInitDir, ppFilters,
                                                    nullptr);
            break;
        case DialogBrowse::SaveFile:
            nResult = SSystem::BrowseSaveFileDialog(strPath, pwszCaption, pwszInitDir, ppFilters,
                                                    nullptr);
            break;
    }
    // Discards whatever a chooser may have left in strPath without a choice, so the script's
    // string is emptied instead of keeping its earlier content.
    if (nResult != 0) {
        strPath = SString(u"");
    }
    ODObject* pTarget = odArgument(ppArgs, nArgCount, 0);
    // The path is written into the caller's own String object. If the argument is missing or is
    // another kind of object, the path is dropped and only the result code tells what happened.
    if (auto* pString = pTarget != nullptr ? vslDynamicCast<ODString>(pTarget) : nullptr) {
        pString->SetValue(strPath);
    }
    return odNewInteger(pContext, nResult);
}

ODObject* DialogBrowseDirectory(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                int32_t nArgCount) {
    return DialogBrowseWith(pContext, ppArgs, nArgCount, DialogBrowse::Directory);
}

ODObject* DialogBrowseOpenFile(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    return DialogBrowseWith(pContext, ppArgs, nArgCount, DialogBrowse::OpenFile);
}

ODObject* DialogBrowseSaveFile(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    return DialogBrowseWith(pContext, ppArgs, nArgCount, DialogBrowse::SaveFile);
}

// --- tables ---

constexpr ODNestedClassEntry kDialogNested[] = {
    {u"ElementInfo",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODDialogClass::ElementInfoClass(pClassOfClass, pwszName);
     }},
};

// The names repeat values across groups, so a number has meaning only within its own group: 1 is
// msgboxStyleOkCancel, msgboxResultCancel or itemText. The button kinds share two bits:
// flagNeutralButton is 256 + 512 = 768, equal to flagMaskTypeButton. A test must therefore mask
// first and compare, as in (flags & 768) == 256 for a positive button; testing bit 256 alone would
// also accept a neutral one.
constexpr ODIntegerConstantEntry kDialogConstants[] = {
    {u"msgboxStyleOk", 0},
    {u"msgboxStyleOkCancel", 1},
    {u"msgboxStyleYesNo", 2},
    {u"msgboxStyleYesNoCancel", 3},
    {u"msgboxStyleRetryCancel", 4},
    {u"msgboxStyleAbortRetryIgnore", 5},
    {u"msgboxResultOk", 0},
    {u"msgboxResultCancel", 1},
    {u"msgboxResultYes", 2},
    {u"msgboxResultNo", 3},
    {u"msgboxResultRetry", 4},
    {u"msgboxResultAbort", 5},
    {u"msgboxResultIgnore", 6},
    {u"msgboxResultUser", 7},
    {u"editboxStyleMultiLine", 1},
    {u"editboxStyleNumber", 2},
    {u"editboxStylePassword", 4},
    {u"itemNull", 0},
    {u"itemText", 1},
    {u"itemEdit", 2},
    {u"itemButton", 3},
    {u"itemCheck", 4},
    {u"itemRadio", 5},
    {u"itemGroupBox", 6},
    {u"itemProgress", 7},
    {u"itemScroll", 8},
    {u"itemDropDownList", 9},
    {u"flagEndOfLine", 1},
    {u"flagEndOfRadio", 2},
    {u"flagEndOfGroupBox", 4},
    {u"flagLineCenter", 8},
    {u"flagLineRight", 16},
    {u"flagFullWidth", 32},
    {u"flagMaskTypeButton", 768},
    {u"flagPositiveButton", 256},
    {u"flagNegativeButton", 512},
    {u"flagNeutralButton", 768},
    {u"flagMinWidth", 1024},
    {u"flagArrangeCol1", 4096},
    {u"flagArrangeCol2", 8192},
    {u"flagArrangeCol3", 0x4000},
    {u"flagArrangeCol4", 0x8000},
};

// The parameter order in these signatures is the order in which the handlers index ppArgs, so the
// two must change together. The event handlers are listed like ordinary methods, under the same
// names that ODDialogWindow passes to DialogCallEvent.
constexpr ODNativeMethodEntry kDialogMethods[] = {
    {u"<init>", nullptr, u"", &DialogInit, kODMethodPlain},
    {u"setCustomItems", nullptr, u"Dialog.ElementInfo[] elements", &DialogSetCustomItems,
     kODMethodPlain},
    {u"setCaption", u"boolean", u"String strCaption", &DialogSetCaption, kODMethodPlain},
    {u"doModal", u"int", u"long nFlags = 0, Window wndParent = null", &DialogDoModal,
     kODMethodPlain},
    {u"getInputIntegerAs", u"int", u"String id", &DialogGetInputIntegerAs, kODMethodConst},
    {u"getInputStringAs", u"String", u"String id", &DialogGetInputStringAs, kODMethodConst},
    {u"setItemIntegerAs", nullptr, u"String id, int nValue", &DialogSetItemIntegerAs,
     kODMethodPlain},
    {u"setItemStringAs", nullptr, u"String id, String strText", &DialogSetItemStringAs,
     kODMethodPlain},
    {u"enableItemAs", nullptr, u"String id, boolean fEnable", &DialogEnableItemAs, kODMethodPlain},
    {u"endDialog", nullptr, u"int nResultCode", &DialogEndDialog, kODMethodPlain},
    {u"onInitDialog", nullptr, u"", &DialogOnInitDialog, kODMethodPlain},
    {u"onCancel", u"boolean", u"", &DialogOnCancel, kODMethodPlain},
    {u"onItemCallback", u"boolean", u"Dialog.ElementInfo item, int code", &DialogOnItemCallback,
     kODMethodPlain},
};

// Both constructors lead to ElementInfoInit, which tells them apart by whether any argument
// arrived. The second signature's order is built into its index arithmetic.
constexpr ODNativeMethodEntry kElementInfoMethods[] = {
    {u"<init>", nullptr, u"", &ElementInfoInit, kODMethodPlain},
    {u"<init>", nullptr,
     u"String id, int type, int nFlags = 0, int optFlags = 0, int nMinWidth = 0, "
     u"String strText = null, int nValue = 0, int minRange = 0, int maxRange = 0",
     &ElementInfoInit, kODMethodPlain},
};

// The script's answer to an event: its truth value (no result: false).
bool DialogCallEvent(ODContext* pContext, ODObject* pObject, const char16_t* pwszMethod,
                     ODObject** ppArgs, int32_t nArgCount) {
    // Without a context, a script object or its class there is nobody to ask and the answer is
    // false. The class is also needed further down, where its name goes into the exception report.
    if (pContext == nullptr || pObject == nullptr || pObject->GetClass() == nullptr) {
        return false;
    }
    bool bFound = false;
    ODObject* pResult = pContext->CallMethod(pObject, pwszMethod, ppArgs, nArgCount, 1, &bFound);
    ODObject* pValue = pResult != nullptr ? pResult->Dereference() : nullptr;
    // The truth value is taken before the result is released, since pValue is reached through
    // pResult.
    const bool bTrue = pValue != nullptr && pValue->IsTrue();
    pContext->ReleaseObject(pResult);
    // An exception ends the event: said once on the debug channel, it does
    // not stay behind in the dialog's context.
    if (pContext->GetException() != nullptr) {
        // The report comes before ClearException, as it needs the exception still in the context.
        odReportDiscardedException(pContext, pObject->GetClass()->GetName().GetText(), pwszMethod);
        pContext->ClearException();
    }
    return bTrue;
}

}  // namespace

// --- ODDialogObject ---

ODDialogObject::ODDialogObject(SSystem::SObject* pNative, ODClass* pClass)
    : ODNativeObject(pNative, pClass) {}

ODDialogObject::~ODDialogObject() = default;

// Clone and Duplicate both go through CopyWith and differ only in the flag they pass: true here,
// false for Duplicate.
ODObject* ODDialogObject::Clone(ODContext* pContext) {
    return CopyWith(pContext, true);
}

ODObject* ODDialogObject::Duplicate(ODContext* pContext) {
    return CopyWith(pContext, false);
}

// Keeps the copy an ODDialogObject of the same class. It takes over this object's m_native instead
// of creating another ODDialogWindow, and it does not call SetScriptObject, so the window's script
// object, the receiver of its events, is left as it was.
ODGenericObject* ODDialogObject::NewEmptyCopy(ODContext*) {
    auto* pCopy = new ODDialogObject(nullptr, m_pClass);
    pCopy->m_native = m_native;
    return pCopy;
}

// --- ODDialogWindow ---

ODDialogWindow::ODDialogWindow(ODVirtualMachine* pVM) : m_pContext(new ODContext(pVM, nullptr)) {
    m_dialog.m_pListener = this;
}

ODDialogWindow::~ODDialogWindow() {
    delete m_pContext;
    m_pContext = nullptr;
}

void* ODDialogWindow::GetWindowHandle() {
    return m_dialog.GetDialogWindow();
}

void ODDialogWindow::OnInitDialog(SCustomDialog*) {
    DialogCallEvent(m_pContext, m_pScriptObject, u"onInitDialog", nullptr, 0);
}

bool ODDialogWindow::OnCancel(SCustomDialog*) {
    return DialogCallEvent(m_pContext, m_pScriptObject, u"onCancel", nullptr, 0);
}

// Builds a fresh Dialog.ElementInfo for the handler. It is a one-way copy: what the script changes
// in it is not read back into the item. A failure to create it counts as the answer false.
bool ODDialogWindow::OnItemCallback(const ELEMENT_INFO& item, int nCode) {
    if (m_pScriptObject == nullptr || m_pScriptObject->GetClass() == nullptr) {
        return false;
    }
    ODObject* pInfo = m_pContext->NewObject(u"Dialog.ElementInfo");
    if (pInfo == nullptr) {
        return false;
    }
    ODDialogClass::WriteElementInfo(m_pContext, item, pInfo);
    // Both arguments belong to this function, which releases them once the handler has returned.
    // The answer is already a plain bool by then.
    ODObject* apArgs[2] = {pInfo, odNewInteger(m_pContext, nCode)};
    const bool bResult = DialogCallEvent(m_pContext, m_pScriptObject, u"onItemCallback", apArgs, 2);
    m_pContext->ReleaseObject(apArgs[1]);
    m_pContext->ReleaseObject(pInfo);
    return bResult;
}

// Plain function that the dialog can store per item; it turns userData back into the window and
// the bool answer into 1 or 0. A missing window or item gives 0.
int ODDialogWindow::CallItemCallback(SCustomDialog*, SCustomDialog::Item* pItem, int nEvent,
                                     void* pUserData) {
    auto* pWindow = static_cast<ODDialogWindow*>(pUserData);
    if (pWindow == nullptr || pItem == nullptr) {
        return 0;
    }
    return pWindow->OnItemCallback(pItem->m_info, nEvent) ? 1 : 0;
}

// --- Dialog.ElementInfo ---

ODDialogClass::ElementInfoClass::ElementInfoClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODDialogClass::ElementInfoClass::~ElementInfoClass() = default;

// Gives the prototype the nine members of the record with neutral values; these are what `new
// Dialog.ElementInfo()` shows. Their names must match the strings used by ElementInfoInit,
// ReadElementInfo and WriteElementInfo, since members are looked up by name.
void ODDialogClass::ElementInfoClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberString(pContext, u"strID", u"", 0);
    pPrototype->DefineMemberInteger(pContext, u"type", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nFlags", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"optFlags", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nMinWidth", 0, 0);
    pPrototype->DefineMemberString(pContext, u"strText", u"", 0);
    pPrototype->DefineMemberInteger(pContext, u"nValue", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"minRange", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"maxRange", 0, 0);
    pContext->ClearException();
    // The new prototype is put in place first, so the declaration that follows works on a class
    // that already has it.
    DialogReplacePrototype(this, pContext, pPrototype);
    ODClassDeclaration declaration;
    declaration.methods = kElementInfoMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- Dialog ---

ODDialogClass::ODDialogClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODDialogClass::~ODDialogClass() = default;

void ODDialogClass::Initialize(ODContext* pContext) {
    // "Window" becomes the base only if no base was set before and the lookup does not return this
    // very class. It is settled before ODClass::Initialize runs. If "Window" cannot be found,
    // initialization goes on without it.
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        ODClass* pWindow = pContext->FindClass(u"Window");
        if (pWindow != nullptr && pWindow != this) {
            SetBaseClass(pContext, pWindow);
        }
    }
    ODClass::Initialize(pContext);
}

// Uses an ODDialogObject without a native window as the prototype; a window comes into being only
// when the script constructor runs. The constants are declared ahead of the static functions, one
// of whose signatures names Dialog.msgboxStyleOk as a default.
void ODDialogClass::DefineMembers(ODContext* pContext) {
    DialogReplacePrototype(this, pContext, new ODDialogObject(nullptr, this));
    ODClassDeclaration declaration;
    declaration.nested = kDialogNested;
    declaration.integers = kDialogConstants;
    declaration.methods = kDialogMethods;
    odDeclareClassMembers(this, pContext, declaration);
    SSystem::SParserErrorTracer tracer;
    DefineNativeStaticFunction(
        pContext, &tracer, u"messageBox", u"int",
        u"String msg, String caption = null, int styles = Dialog.msgboxStyleOk, "
        u"Window wndParent = null",
        nullptr, &DialogMessageBox, nullptr);
    DefineNativeStaticFunction(pContext, &tracer, u"browseDirectory", u"int",
                               u"String strDirPath, String strCaption = null, "
                               u"String strInitDir = null, int nFlags = 0, Window wndParent = null",
                               nullptr, &DialogBrowseDirectory, nullptr);
    // One signature serves both file choosers. DialogBrowseWith depends on its order, with the
    // filters at position 3 and the window at 5.
    static constexpr const char16_t* kBrowseFile =
        u"String strFilePath, String strCaption = null, String strInitDir = null, "
        u"String[] strFileFilters = null, int nFlags = 0, Window wndParent = null";
    DefineNativeStaticFunction(pContext, &tracer, u"browseOpenFile", u"int", kBrowseFile, nullptr,
                               &DialogBrowseOpenFile, nullptr);
    DefineNativeStaticFunction(pContext, &tracer, u"browseSaveFile", u"int", kBrowseFile, nullptr,
                               &DialogBrowseSaveFile, nullptr);
}

// Gate for the instance methods: they go on only with the window this returns, and on null they
// return at once without touching a dialog.
ODDialogWindow* ODDialogClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<ODDialogWindow>(pContext, pThis, kDialogName);
}

// Fills item from a script record. item.id and item.text point into strId and strText, so those
// must outlive the item's use and be pointed to again if they move. For a null record only the
// texts are set, to empty, so the caller supplies a zeroed item. The callback and userData are
// left to the caller.
void ODDialogClass::ReadElementInfo(ODContext* pContext, ODObject* pObject, ELEMENT_INFO& item,
                                    SString& strId, SString& strText) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget != nullptr && ODTypedArrayPointer::IsNullValue(pTarget)) {
        pTarget = nullptr;
    }
    if (pTarget == nullptr) {
        strId = SString(u"");
        strText = SString(u"");
    } else {
        strId = DialogMemberText(pContext, pTarget, u"strID");
        strText = DialogMemberText(pContext, pTarget, u"strText");
        item.type = static_cast<uint32_t>(DialogMemberInteger(pContext, pTarget, u"type"));
        item.flags = static_cast<uint32_t>(DialogMemberInteger(pContext, pTarget, u"nFlags"));
        item.options = static_cast<uint32_t>(DialogMemberInteger(pContext, pTarget, u"optFlags"));
        item.minWidth = DialogMemberInteger(pContext, pTarget, u"nMinWidth");
        item.value = DialogMemberInteger(pContext, pTarget, u"nValue");
        item.minimum = DialogMemberInteger(pContext, pTarget, u"minRange");
        item.maximum = DialogMemberInteger(pContext, pTarget, u"maxRange");
    }
    item.id = strId.GetText();
    item.text = strText.GetText();
}

// Reverse of ReadElementInfo, except that null texts become empty ones. The callback and userData
// are not shown to the script.
void ODDialogClass::WriteElementInfo(ODContext* pContext, const ELEMENT_INFO& item,
                                     ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    pTarget->SetMemberString(pContext, u"strID", item.id != nullptr ? item.id : u"");
    pTarget->SetMemberInteger(pContext, u"type", static_cast<int32_t>(item.type));
    // Flags, options and the minimum width are widened as unsigned numbers: a minWidth of -1 is
    // stored as 4294967295. ReadElementInfo keeps the low 32 bits, so it gets -1 back. The value
    // and its range keep their sign.
    pTarget->SetMemberInteger(pContext, u"nFlags", static_cast<int64_t>(item.flags));
    pTarget->SetMemberInteger(pContext, u"optFlags", static_cast<int64_t>(item.options));
    pTarget->SetMemberInteger(pContext, u"nMinWidth",
                              static_cast<int64_t>(static_cast<uint32_t>(item.minWidth)));
    pTarget->SetMemberString(pContext, u"strText", item.text != nullptr ? item.text : u"");
    pTarget->SetMemberInteger(pContext, u"nValue", item.value);
    pTarget->SetMemberInteger(pContext, u"minRange", item.minimum);
    pTarget->SetMemberInteger(pContext, u"maxRange", item.maximum);
}

}  // namespace Ondrel
