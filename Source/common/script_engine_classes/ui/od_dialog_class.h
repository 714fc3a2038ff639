// "Dialog": a small modal dialog that a script builds at run time from item
// descriptions, shows, reads and changes, and whose item events reach
// overridable script methods; with static message-box and file- and
// folder-selection functions.
//
//   class Ask extends Dialog {
//       boolean onItemCallback(Dialog.ElementInfo item, int code) {
//           return item.strID == "ok" && getInputStringAs("name") == "";
//       }                                      // true: the OK press is ignored
//   }
//   Dialog.ElementInfo[] items = new Dialog.ElementInfo[3];
//   items[0] = new Dialog.ElementInfo("name", Dialog.itemEdit, Dialog.flagEndOfLine);
//   items[1] = new Dialog.ElementInfo("ok", Dialog.itemButton,
//                                     Dialog.flagPositiveButton, 0, 0, "OK");
//   items[2] = new Dialog.ElementInfo("cancel", Dialog.itemButton,
//                                     Dialog.flagNegativeButton, 0, 0, "Cancel");
//   Ask dlg = new Ask(); dlg.setCustomItems(items); dlg.setCaption("Name");
//   if (dlg.doModal() == Dialog.msgboxResultOk) print(dlg.getInputStringAs("name"));
//
// The dialog runs on a thread of its own while doModal waits (or on the
// calling window's UI thread); the event methods run on the dialog's thread
// in a script context that belongs to the dialog. Owner windows: the
// message box is owned by the window passed; doModal and the file and folder
// choosers always belong to the program's first window.
#pragma once

#include <cstdint>

#include "common/environment/s_custom_dialog.h"
#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "common/script/od_class.h"
#include "common/script/od_native_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;
class ODVirtualMachine;

// The engine object of a Dialog: a window joined to the run-time-built
// dialog, with a script context of its own for the dialog's events.
class QGX_EXPORT ODDialogWindow : public MirelGL::MGLWindow,
                                  public SSystem::SCustomDialog::Listener {
    VSL_DECLARE_DYNAMIC(ODDialogWindow)
public:
    explicit ODDialogWindow(ODVirtualMachine* pVM);
    ~ODDialogWindow() override;

    // The custom dialog's own window while it is shown (null otherwise).
    void* GetWindowHandle() override;

    // "onInitDialog", "onCancel" and "onItemCallback" of the script object.
    void OnInitDialog(SSystem::SCustomDialog* pDialog) override;
    bool OnCancel(SSystem::SCustomDialog* pDialog) override;
    virtual bool OnItemCallback(const SSystem::SCustomDialog::ELEMENT_INFO& item, int nCode);
    // Every item's callback: OnItemCallback of the ODDialogWindow given as
    // the user data.
    static int CallItemCallback(SSystem::SCustomDialog* pDialog,
                                SSystem::SCustomDialog::Item* pItem, int nEvent, void* pUserData);

    SSystem::SCustomDialog& Dialog() { return m_dialog; }
    ODContext* Context() const { return m_pContext; }
    // The Dialog script object (not counted: it owns this window).
    void SetScriptObject(ODObject* pObject) { m_pScriptObject = pObject; }
    ODObject* GetScriptObject() const { return m_pScriptObject; }

private:
    SSystem::SCustomDialog m_dialog;
    ODContext* m_pContext;
    ODObject* m_pScriptObject = nullptr;
};

// The native object of a Dialog: its copies keep the members that a script
// class derived from Dialog declared (the fields its event methods use).
class QGX_EXPORT ODDialogObject : public ODNativeObject {
    VSL_DECLARE_DYNAMIC(ODDialogObject)
public:
    ODDialogObject(SSystem::SObject* pNative, ODClass* pClass);
    ~ODDialogObject() override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;

protected:
    ODGenericObject* NewEmptyCopy(ODContext* pContext) override;
};

class QGX_EXPORT ODDialogClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODDialogClass)
public:
    // "Dialog.ElementInfo": strID, type, nFlags, optFlags, nMinWidth,
    // strText, nValue, minRange, maxRange.
    class QGX_EXPORT ElementInfoClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ElementInfoClass)
    public:
        ElementInfoClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ElementInfoClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODDialogClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Dialog");
    ~ODDialogClass() override;
    // The base class "Window", then the members.
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    static ODDialogWindow* CheckThis(ODContext* pContext, ODObject* pThis);

    // Script object to item: the texts into strId and strText (which the
    // item's pointers then point at), the integers' low 32 bits; a null
    // object gives an itemNull item with empty texts.
    static void ReadElementInfo(ODContext* pContext, ODObject* pObject,
                                SSystem::SCustomDialog::ELEMENT_INFO& item, SSystem::SString& strId,
                                SSystem::SString& strText);
    // Item to script object: type, nValue, minRange and maxRange
    // sign-extended, nFlags, optFlags and nMinWidth zero-extended.
    static void WriteElementInfo(ODContext* pContext,
                                 const SSystem::SCustomDialog::ELEMENT_INFO& item,
                                 ODObject* pObject);
};

}  // namespace Ondrel
