// A modal dialog whose controls are built at run time from element
// descriptions (texts, edits, buttons, check boxes, radio buttons, group
// boxes, progress and scroll bars, drop-down lists), laid out in rows and
// columns, with a listener for its start and cancel and per-element
// callbacks for presses and changes. It runs on a thread of its own while
// the caller waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_string.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SCustomDialog : public VSLObject, public SProcedure {
    VSL_DECLARE_DYNAMIC(SCustomDialog)
public:
    class Item;
    class Listener;

    // Element kinds.
    enum : uint32_t {
        itemNull = 0,
        itemText = 1,
        itemEdit = 2,
        itemButton = 3,
        itemCheck = 4,
        itemRadio = 5,
        itemGroupBox = 6,
        itemProgress = 7,
        itemScroll = 8,
        itemDropDownList = 9,
    };
    // Layout flags.
    enum : uint32_t {
        flagEndOfLine = 0x01,
        flagEndOfRadio = 0x02,
        flagEndOfGroupBox = 0x04,
        flagLineCenter = 0x08,
        flagLineRight = 0x10,
        flagFullWidth = 0x20,
        flagMaskTypeButton = 0x300,
        flagPositiveButton = 0x100,
        flagNegativeButton = 0x200,
        flagNeutralButton = 0x300,
        flagMinWidth = 0x400,
        flagArrangeCol1 = 0x1000,
        flagArrangeCol2 = 0x2000,
        flagArrangeCol3 = 0x4000,
        flagArrangeCol4 = 0x8000,
    };
    // Callback events.
    enum : int { eventButtonPressed = 1, eventValueChanged = 2 };
    // Results of DoModal.
    enum : int { resultPositive = 0, resultNegative = 1, resultNeutral = 7, resultFailed = -1 };

    // An element's callback: non-zero ends the handling of the event.
    using Callback = int (*)(SCustomDialog* pDialog, Item* pItem, int nEvent, void* pUserData);

    struct ELEMENT_INFO {
        const char16_t* id;    // compared exactly
        uint32_t type;         // item* kind
        uint32_t flags;        // flag* layout flags
        uint32_t options;      // edits: editboxStyle* flags
        int32_t minWidth;      // pixels, with flagMinWidth
        const char16_t* text;  // label, initial text, or list entries separated by line feeds
        int32_t value;         // check state, position or chosen entry
        int32_t minimum;       // range of bars
        int32_t maximum;
        Callback callback;  // may be null
        void* userData;
    };

    // One element: its description (id and text point at the item's own
    // copies) and its control while the dialog runs.
    class Item {
    public:
        ELEMENT_INFO m_info{};
        SString m_strId;
        SString m_strText;
        int m_idControl = 0;
        bool m_bControl = false;  // has a control in the running dialog
    };

    // The dialog's start and cancel.
    class QGX_EXPORT Listener : public VSLObject {
        VSL_DECLARE_DYNAMIC(Listener)
    public:
        Listener() = default;
        ~Listener() override = default;
        virtual void OnInitDialog(SCustomDialog* pDialog);
        // True keeps the dialog open.
        virtual bool OnCancel(SCustomDialog* pDialog);
    };

    SCustomDialog() = default;
    ~SCustomDialog() override;
    SCustomDialog(const SCustomDialog&) = delete;
    SCustomDialog& operator=(const SCustomDialog&) = delete;

    // Replaces every item by copies of the descriptions.
    void SetCustomItems(const ELEMENT_INFO* pItems, uint32_t nCount);

    // Shows the dialog modally to the owner (null: the innermost running
    // dialog) and returns 0 for a positive button, 1 for a negative one,
    // cancel or close, 7 for a neutral one, -1 when it cannot be created.
    // The first two arguments are not used.
    int DoModal(intptr_t nUnused1, intptr_t nUnused2, SOwnerWindow* pOwner);

    Item* FindItem(const char16_t* pszId);
    int32_t GetInputIntegerAs(const char16_t* pszId);
    const char16_t* GetInputStringAs(const char16_t* pszId);
    void SetItemIntegerAs(const char16_t* pszId, int32_t nValue);
    void SetItemStringAs(const char16_t* pszId, const char16_t* pszText);
    // While the dialog is shown: enables or disables the item's control
    // (nothing otherwise, or for an item without a control).
    void EnableItemAs(const char16_t* pszId, bool bEnable);
    // Reads every item's value back from its control (while shown).
    void ReadBackItems() { ReadBackAll(); }
    // While the dialog is shown: ends it with the result (nothing otherwise).
    void EndDialog(int nResult);
    // The shown dialog's own window, or null.
    SOwnerWindow* GetDialogWindow() const;

    uint32_t GetItemCount() const { return uint32_t(m_items.size()); }
    Item* GetItem(uint32_t i) const { return i < m_items.size() ? m_items[i].get() : nullptr; }

    SString m_strCaption;
    Listener* m_pListener = nullptr;  // not owned

    // --- layout, in client pixels (testable without a display) ---
    struct LAYOUT_RECT {
        int32_t x, y, width, height;
    };
    // Places controls of the given sizes (one per item; kinds and flags from
    // the items) in rows from (16, 16); returns the size that the layout
    // covers. The dialog's client area is that plus 16 by 24.
    static LAYOUT_RECT LayoutItems(const std::vector<ELEMENT_INFO>& items,
                                   std::vector<LAYOUT_RECT>& rects);
    // The control size of an item: its text measured with measure (false:
    // 200 by 20), the edit's line height from the text "Ag" (false: 16).
    using MeasureFunc = bool (*)(const std::string& text, int* width, int* height);
    static LAYOUT_RECT ControlSize(const ELEMENT_INFO& item, const std::string& text,
                                   MeasureFunc measure);
    // The same, grown to the size that the dialog service's own control of
    // that kind needs to show its text (when the service can tell).
    static LAYOUT_RECT ServiceControlSize(const ELEMENT_INFO& item, const std::string& text);

    // The dialog's own thread: builds the dialog and runs its modal loop.
    uint32_t Run() override;

private:
    class Window;
    friend class Window;
    void ReadBack(Item& item);
    void ReadBackAll();
    bool IsShowing() const;

    std::vector<std::unique_ptr<Item>> m_items;
    bool m_bRunning = false;
    SThread m_thread;
    SOwnerWindow* m_pRunOwner = nullptr;  // the owner the thread shows it with
    Window* m_pWindow = nullptr;          // while it runs
    int m_nResult = 1;
    // The code EndDialog asked for (the shown dialog's own result cannot
    // tell it from a cancel).
    std::atomic<bool> m_bEndRequested{false};
    std::atomic<int> m_nEndResult{0};
};

}  // namespace SSystem
