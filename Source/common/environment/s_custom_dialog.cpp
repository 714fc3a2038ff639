/*
 * Builds a modal dialog from a flat list of items: it sizes the controls from their texts,
 * arranges them in rows and columns, and hands the result to the platform as a template. DoModal
 * calls Run directly on a UI thread, or else on m_thread while the caller waits. While the window
 * is up, m_pWindow and the control ids tie the items to live controls, and ReadBack copies control
 * state into the items. Getters and setters work on the stored items and go through to the window
 * when it is showing. The button and cancel paths copy all values back before ending, so they can
 * still be read afterwards.
 */
#include "common/environment/s_custom_dialog.h"

#include <algorithm>
#include <string>

#include "common/environment/s_environment_text.h"
#include "common/environment/s_shell_dialogs.h"
#include "platform/ui/desktop.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SCustomDialog, "SSystem::SCustomDialog", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SCustomDialog::Listener, "SSystem::SCustomDialog::Listener",
                      VSLObject)

namespace SSystem {

namespace {

constexpr int kFirstControlId = 100;
constexpr int kMargin = 16;
constexpr int kSpacingX = 8;
constexpr int kSpacingY = 6;
// The dialog font: 14 pixels high.
constexpr const char* kFontName = "MS UI Gothic";
constexpr int kFontPoints = 10;

// The types whose value is m_strText. For the others the value is the integer m_info.value, and
// the integer and string accessors choose between the two by this test.
bool HasTextValue(uint32_t type) {
    return type == SCustomDialog::itemText || type == SCustomDialog::itemEdit ||
           type == SCustomDialog::itemButton || type == SCustomDialog::itemGroupBox;
}

// An inclusive range test that relies on the order of the enumerators: a new control type has to
// lie between these two, or Run creates no control for it.
bool HasControl(uint32_t type) {
    return type >= SCustomDialog::itemText && type <= SCustomDialog::itemDropDownList;
}

// Decimal value of a text: blanks, a sign, digits; what follows is ignored.
int32_t DecimalValue(const char16_t* p) {
    if (p == nullptr) {
        return 0;
    }
    while (*p == u' ' || *p == u'\t') {
        ++p;
    }
    bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') {
        ++p;
    }
    // Unsigned arithmetic keeps overflow defined: "4294967297" comes out as 1.
    uint32_t value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10u + uint32_t(*p - u'0');  // wraps like a 32-bit register
        ++p;
    }
    // Negating while still unsigned also covers -2147483648, whose magnitude does not fit in
    // int32_t.
    return int32_t(negative ? 0u - value : value);
}

// Has the shape of a MeasureFunc and fixes the font to the one Run puts in the template, so texts
// are measured as they will be drawn.
bool MeasureWithService(const std::string& text, int* width, int* height) {
    return Platform::MeasureDialogText(kFontName, kFontPoints, text, width, height);
}

// --- layout ---

struct Node {
    // The range is inclusive, and first == last for a plain item. rects[first] stands for the size
    // of the whole node.
    size_t first, last;  // the items that move with the node (a group box and its contents)
    uint32_t flags;
};
// A row names its nodes by index into the nodes vector. end is the x after its last node with
// kSpacingX and kMargin added, and flags are those of the item that closed the row.
struct Row {
    size_t firstNode, count;
    int end;
    uint32_t flags;
};

using Rects = std::vector<SCustomDialog::LAYOUT_RECT>;

void MoveNode(Rects& rects, const Node& node, int dx, int dy) {
    for (size_t i = node.first; i <= node.last; ++i) {
        rects[i].x += dx;
        rects[i].y += dy;
    }
}

// Places the items of [begin, end) from startX, startY on and returns the area they take; rects
// must already hold their sizes. Rows are placed first, then columns are lined up, then full-width
// items stretched, then rows centred or moved right. The last two steps measure against right,
// which the column step can still push outwards, so they have to follow it.
SCustomDialog::LAYOUT_RECT LayoutRange(const std::vector<SCustomDialog::ELEMENT_INFO>& items,
                                       Rects& rects, size_t begin, size_t end, int startX,
                                       int startY) {
    std::vector<Node> nodes;
    std::vector<Row> rows;
    int rowY = startY;
    int right = startX;
    size_t rowStart = 0;
    for (size_t i = begin; i < end;) {
        Node node{i, i, items[i].flags};
        size_t next = i + 1;
        // Nodes start at the origin because the contents of a group are laid out relative to its
        // box. Moving the box from 0, 0 to its place then carries the contents by the same
        // distance.
        rects[i].x = 0;
        rects[i].y = 0;
        if (items[i].type == SCustomDialog::itemGroupBox) {
            // The group takes the items up to the first one (from itself on)
            // that ends it; they are placed inside it, relative to it.
            size_t last = i;
            // An end flag on the box itself gives an empty group, and without an end flag the
            // group runs to the end of the range.
            while (last + 1 < end && (items[last].flags & SCustomDialog::flagEndOfGroupBox) == 0) {
                ++last;
            }
            // The box's height before it grows, which is that of its title line; the indent and
            // the padding are derived from it. With c = 20 and one child of 76 by 44, the contents
            // start at 20, 24 and measure 100 by 50, so the box becomes 114 by 86.
            int c = rects[i].height;
            SCustomDialog::LAYOUT_RECT inner = LayoutRange(items, rects, i + 1, last + 1, c, c + 4);
            rects[i].width = inner.width + 3 * c / 2 - 16;
            rects[i].height = inner.height + c + 16;
            node.last = last;
            next = last + 1;
        }
        nodes.push_back(node);
        // For a group these are the flags of the box, not of its last item. The second test closes
        // the last row even when no item carries the flag.
        if ((items[i].flags & SCustomDialog::flagEndOfLine) != 0 || next >= end) {
            int rowHeight = 8;
            for (size_t n = rowStart; n < nodes.size(); ++n) {
                rowHeight = std::max(rowHeight, rects[nodes[n].first].height);
            }
            int x = startX;
            for (size_t n = rowStart; n < nodes.size(); ++n) {
                const auto& r = rects[nodes[n].first];
                // MoveNode takes distances, hence the subtraction of the current position. Items
                // are centred vertically in the row: one 20 high in a row of 30 sits 5 lower.
                MoveNode(rects, nodes[n], x - r.x, rowY + (rowHeight - r.height) / 2 - r.y);
                x += rects[nodes[n].first].width + kSpacingX;
            }
            int rowEnd = x + kMargin;
            right = std::max(right, rowEnd);
            rows.push_back({rowStart, nodes.size() - rowStart, rowEnd, items[i].flags});
            rowY += rowHeight + kSpacingY;
            rowStart = nodes.size();
        }
        i = next;
    }

    // Columns: nodes of a column flag line up at the rightmost of them, and
    // the rest of their row follows.
    static const uint32_t kColumns[] = {
        SCustomDialog::flagArrangeCol1, SCustomDialog::flagArrangeCol2,
        SCustomDialog::flagArrangeCol3, SCustomDialog::flagArrangeCol4};
    // The columns are taken in order, because lining up one column pushes the rest of its rows
    // along. A later column has to be measured from the positions that result.
    for (uint32_t column : kColumns) {
        bool any = false;
        int columnX = 0;
        for (const Node& node : nodes) {
            if ((node.flags & column) != 0) {
                columnX = any ? std::max(columnX, rects[node.first].x) : rects[node.first].x;
                any = true;
            }
        }
        if (!any) {
            continue;
        }
        for (const Row& row : rows) {
            for (size_t n = row.firstNode; n < row.firstNode + row.count; ++n) {
                if ((nodes[n].flags & column) == 0) {
                    continue;
                }
                // With column nodes at x = 60 and 90, the first one and what follows it in its row
                // move by 30. The shift turns negative when an earlier node of the same row and
                // column has already pushed this one past columnX; it then stays where it is.
                int shift = columnX - rects[nodes[n].first].x;
                if (shift <= 0) {
                    continue;
                }
                for (size_t m = n; m < row.firstNode + row.count; ++m) {
                    MoveNode(rects, nodes[m], shift, 0);
                    const auto& r = rects[nodes[m].first];
                    right = std::max(right, r.x + r.width + kMargin);
                    if ((nodes[m].flags & SCustomDialog::flagEndOfLine) != 0) {
                        break;
                    }
                }
            }
        }
    }

    for (const Node& node : nodes) {
        if ((node.flags & SCustomDialog::flagFullWidth) != 0) {
            // right includes the margin, so it is taken off again: with right = 316 and x = 16 the
            // width is 284 and the item ends at 300. For a group only the box is stretched, not
            // its contents.
            rects[node.first].width = right - kMargin - rects[node.first].x;
        }
    }

    // The free space of a row is right minus its end: with 316 and 216, a centred row moves by 50
    // and a right-aligned one by 100. Centring wins when both flags are set.
    for (const Row& row : rows) {
        int shift = 0;
        if ((row.flags & SCustomDialog::flagLineCenter) != 0) {
            shift = (right - row.end) / 2;
        } else if ((row.flags & SCustomDialog::flagLineRight) != 0) {
            shift = right - row.end;
        }
        if (shift != 0) {
            for (size_t n = row.firstNode; n < row.firstNode + row.count; ++n) {
                MoveNode(rects, nodes[n], shift, 0);
            }
        }
    }
    // The width takes in the trailing margin and the height the trailing kSpacingY, and the group
    // box sums above build on both. An empty range gives 0 by 0.
    return {startX, startY, right - startX, rowY - startY};
}

// Types not listed fall back to Text, so callers check HasControl first to keep items without a
// control out.
Platform::ControlKind KindOf(uint32_t type) {
    using Platform::ControlKind;
    switch (type) {
        case SCustomDialog::itemEdit:
            return ControlKind::Edit;
        case SCustomDialog::itemButton:
            return ControlKind::Button;
        case SCustomDialog::itemCheck:
            return ControlKind::CheckBox;
        case SCustomDialog::itemRadio:
            return ControlKind::RadioButton;
        case SCustomDialog::itemGroupBox:
            return ControlKind::GroupBox;
        case SCustomDialog::itemProgress:
            return ControlKind::ProgressBar;
        case SCustomDialog::itemScroll:
            return ControlKind::ScrollBar;
        case SCustomDialog::itemDropDownList:
            return ControlKind::DropDownList;
        default:
            return ControlKind::Text;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void SCustomDialog::Listener::OnInitDialog(SCustomDialog*) {}

// False lets the dialog close; a listener that returns true keeps it open.
bool SCustomDialog::Listener::OnCancel(SCustomDialog*) {
    return false;
}

SCustomDialog::LAYOUT_RECT SCustomDialog::LayoutItems(const std::vector<ELEMENT_INFO>& items,
                                                      std::vector<LAYOUT_RECT>& rects) {
    // The rectangles come in with their sizes and leave with positions as well. The resize only
    // makes their number match the items, since LayoutRange indexes both by the same i.
    rects.resize(items.size());
    return LayoutRange(items, rects, 0, items.size(), kMargin, kMargin);
}

SCustomDialog::LAYOUT_RECT SCustomDialog::ControlSize(const ELEMENT_INFO& item,
                                                      const std::string& text,
                                                      MeasureFunc measure) {
    int textWidth = 200, textHeight = 20;
    if (!measure(text, &textWidth, &textHeight)) {
        // Set again because a failed measurement may have written to the outputs.
        textWidth = 200;
        textHeight = 20;
    }
    int lineWidth = 0, lineHeight = 16;
    // A capital and a descender give the full height of a line. Edits and drop-down lists use it
    // because their height must not depend on their current text.
    if (!measure("Ag", &lineWidth, &lineHeight)) {
        lineHeight = 16;
    }
    LAYOUT_RECT size{0, 0, 0, 0};
    switch (item.type) {
        case itemText:
            size = {0, 0, textWidth + 8, textHeight + 2};
            break;
        case itemEdit:
            size = {
                0, 0, 64,
                (item.options & editboxStyleMultiLine) != 0 ? 3 * lineHeight + 4 : lineHeight + 4};
            break;
        case itemButton:
            size = {0, 0, textWidth + 16, textHeight + 8};
            break;
        case itemCheck:
        case itemRadio:
        case itemGroupBox:
            size = {0, 0, textWidth + 24, textHeight + 4};
            break;
        case itemProgress:
        case itemScroll:
            size = {0, 0, 100, 16};
            break;
        case itemDropDownList:
            // The closed list: one line in a frame (its open list is longer).
            size = {0, 0, 64, lineHeight + 8};
            break;
        default:
            // An item without a control keeps size zero but still takes part in the layout, so its
            // end-of-line flag works and its spacing is added.
            return size;
    }
    if ((item.flags & flagMinWidth) != 0) {
        size.width = std::max(size.width, int(item.minWidth));
    }
    return size;
}

SCustomDialog::LAYOUT_RECT SCustomDialog::ServiceControlSize(const ELEMENT_INFO& item,
                                                             const std::string& text) {
    LAYOUT_RECT size = ControlSize(item, text, &MeasureWithService);
    if (!HasControl(item.type)) {
        return size;
    }
    // Native controls have frames and paddings of their own: never smaller
    // than the service's control needs, so that neighbours do not overlap.
    int width = 0, height = 0;
    if (Platform::MeasureDialogControl(KindOf(item.type), kFontName, kFontPoints, text, 0, &width,
                                       &height)) {
        // Edits, progress bars and scroll bars keep the width from ControlSize, so a minimum width
        // given by the item decides it. Their height still grows to what the control needs.
        if (item.type != itemEdit && item.type != itemProgress && item.type != itemScroll) {
            size.width = std::max(size.width, width);
        }
        size.height = std::max(size.height, height);
    }
    return size;
}

// ---------------------------------------------------------------------------
// The window

class SCustomDialog::Window final : public Platform::Dialog {
public:
    // Run must have assigned ids and m_bControl before this, as the commands are mapped from them.
    Window(SCustomDialog& owner, Platform::DialogTemplate layout)
        : Platform::Dialog(std::move(layout)), m_owner(owner) {
        for (auto& item : m_owner.m_items) {
            if (item->m_bControl && item->m_info.type == itemButton) {
                // The command keeps a plain pointer to the item, so the item list must not be
                // replaced while the window exists.
                Item* pItem = item.get();
                MapCommand(item->m_idControl, [this, pItem] { OnButton(*pItem); });
            }
        }
    }

protected:
    void OnShown() override {
        if (m_owner.m_pListener != nullptr) {
            m_owner.m_pListener->OnInitDialog(&m_owner);
        }
    }

    // The platform's OK command does nothing here; the dialog ends through a button with a type
    // flag, cancel or EndDialog.
    void OnOk() override {}

    void OnCancel() override {
        if (m_owner.m_pListener != nullptr && m_owner.m_pListener->OnCancel(&m_owner)) {
            return;
        }
        // Has to come before End, because ReadBack does nothing once the window no longer runs.
        m_owner.ReadBackAll();
        End(resultNegative);
    }

    void OnControlChanged(int id) override {
        Item* pItem = ItemOfControl(id);
        if (pItem == nullptr) {
            return;
        }
        switch (pItem->m_info.type) {
            case itemEdit:
            case itemCheck:
            case itemRadio:
            case itemDropDownList:
                // Without a callback nothing is copied now; the getters and ReadBackAll fetch the
                // value when it is needed.
                if (pItem->m_info.callback != nullptr) {
                    m_owner.ReadBack(*pItem);
                    pItem->m_info.callback(&m_owner, pItem, eventValueChanged,
                                           pItem->m_info.userData);
                }
                break;
            default:
                break;
        }
    }

    // Steps start from the value stored in the item, and the result is written to both the item
    // and the control. The callback also runs when the value ends up unchanged.
    void OnScroll(int id, int code, int position) override {
        Item* pItem = ItemOfControl(id);
        if (pItem == nullptr || pItem->m_info.type != itemScroll) {
            return;
        }
        const int minimum = pItem->m_info.minimum;
        const int maximum = pItem->m_info.maximum;
        int value = pItem->m_info.value;
        switch (code) {
            case Platform::kScrollLineLeft:
                value -= 1;
                break;
            case Platform::kScrollLineRight:
                value += 1;
                break;
            case Platform::kScrollPageLeft:
                // A page is a sixteenth of the range, rounded down: 6 for a range of 0 to 100.
                value -= (maximum - minimum) >> 4;
                break;
            case Platform::kScrollPageRight:
                value += (maximum - minimum) >> 4;
                break;
            case Platform::kScrollThumbPosition:
                // The cast reads the low 16 bits as a signed number, so 65535 becomes -1 and
                // ranges below zero work.
                value = int16_t(position);
                break;
            case Platform::kScrollLeft:
                value = minimum;
                break;
            case Platform::kScrollRight:
                value = maximum;
                break;
            default:
                break;
        }
        // Clamping here covers all the cases above: 98 plus a page of 6 in 0 to 100 stops at 100.
        // If the bounds are reversed, minimum wins.
        value = std::max(minimum, std::min(maximum, value));
        pItem->m_info.value = value;
        SetItemValue(id, value);
        if (pItem->m_info.callback != nullptr) {
            pItem->m_info.callback(&m_owner, pItem, eventValueChanged, pItem->m_info.userData);
        }
    }

private:
    void OnButton(Item& item) {
        if (item.m_info.callback != nullptr) {
            m_owner.ReadBack(item);
            // A non-zero return means the callback has dealt with the press, and the dialog stays
            // open even for a button that would end it.
            if (item.m_info.callback(&m_owner, &item, eventButtonPressed, item.m_info.userData) !=
                0) {
                return;
            }
        }
        uint32_t kind = item.m_info.flags & flagMaskTypeButton;
        // A button without a type flag only runs its callback.
        if (kind == 0) {
            return;
        }
        m_owner.ReadBackAll();
        End(kind == flagPositiveButton   ? resultPositive
            : kind == flagNegativeButton ? resultNegative
                                         : resultNeutral);
    }

    Item* ItemOfControl(int id) {
        for (auto& item : m_owner.m_items) {
            if (item->m_bControl && item->m_idControl == id) {
                return item.get();
            }
        }
        return nullptr;
    }

    SCustomDialog& m_owner;
};

// ---------------------------------------------------------------------------

SCustomDialog::~SCustomDialog() {
    // The thread works on this object, so the members must not go away before it has finished.
    if (m_thread.GetProcedure() != nullptr) {
        m_thread.Wait(-1);
    }
}

void SCustomDialog::SetCustomItems(const ELEMENT_INFO* pItems, uint32_t nCount) {
    m_items.clear();
    // A null array counts as an empty list whatever nCount says.
    for (uint32_t i = 0; i < nCount && pItems != nullptr; ++i) {
        // Items are allocated one by one so that pointers to them stay valid while the vector
        // grows.
        auto item = std::make_unique<Item>();
        item->m_info = pItems[i];
        item->m_strId.AssignText(pItems[i].id != nullptr ? pItems[i].id : u"");
        item->m_strText.AssignText(pItems[i].text != nullptr ? pItems[i].text : u"");
        // The copied struct still points at the caller's strings, so both pointers are turned to
        // the item's own. Code that changes m_strText must set m_info.text again, since the buffer
        // may have moved.
        item->m_info.id = item->m_strId.GetText();
        item->m_info.text = item->m_strText.GetText();
        m_items.push_back(std::move(item));
    }
}

// The pointer alone is not enough: it is set before RunModal starts and stays set until RunModal
// has returned.
bool SCustomDialog::IsShowing() const {
    return m_pWindow != nullptr && m_pWindow->IsRunning();
}

// Without a live control the item keeps its last stored value, which is what lets the getters work
// before and after the dialog.
void SCustomDialog::ReadBack(Item& item) {
    if (!IsShowing() || !item.m_bControl) {
        return;
    }
    switch (item.m_info.type) {
        case itemEdit:
            item.m_strText = EnvironmentWide(m_pWindow->ItemText(item.m_idControl));
            item.m_info.text = item.m_strText.GetText();
            break;
        case itemCheck:
        case itemRadio:
            item.m_info.value = m_pWindow->ItemValue(item.m_idControl) != 0 ? 1 : 0;
            break;
        case itemDropDownList:
            item.m_info.value = m_pWindow->ItemValue(item.m_idControl);
            break;
        default:
            break;
    }
}

void SCustomDialog::ReadBackAll() {
    for (auto& item : m_items) {
        ReadBack(*item);
    }
}

// Prepares sizes, layout and template, then blocks in RunModal. infos, rects and texts run
// parallel to m_items, so the index i means the same item in all of them.
uint32_t SCustomDialog::Run() {
    SOwnerWindow* pOwner = m_pRunOwner;
    // Controls: sizes from the texts, then the rows.
    std::vector<ELEMENT_INFO> infos;
    std::vector<LAYOUT_RECT> rects;
    std::vector<std::string> texts;
    for (auto& item : m_items) {
        infos.push_back(item->m_info);
        texts.push_back(EnvironmentNarrow(item->m_strText.GetText()));
        rects.push_back(ServiceControlSize(item->m_info, texts.back()));
    }
    LAYOUT_RECT size = LayoutItems(infos, rects);

    Platform::DialogTemplate layout;
    layout.id = 1100;
    layout.caption = EnvironmentNarrow(m_strCaption.GetText());
    // The returned size leaves out the margin before the first item, which is added here. A single
    // item of 100 by 20 gives a size of 124 by 26 and a dialog of 140 by 50.
    layout.width = size.width + 16;
    layout.height = size.height + 24;
    layout.fontName = kFontName;
    layout.fontPoints = kFontPoints;
    layout.style = Platform::kDialogSystemMenu | Platform::kDialogPixels;
    int nextId = kFirstControlId;
    bool radioOpen = false;
    for (size_t i = 0; i < m_items.size(); ++i) {
        Item& item = *m_items[i];
        item.m_bControl = HasControl(item.m_info.type);
        // Clears the id of an earlier run; items without a control keep 0.
        item.m_idControl = 0;
        if (!item.m_bControl) {
            continue;
        }
        item.m_idControl = nextId++;
        Platform::ControlTemplate control;
        control.kind = KindOf(item.m_info.type);
        control.id = item.m_idControl;
        control.text = texts[i];
        control.rect = {rects[i].x, rects[i].y, rects[i].width, rects[i].height};
        control.value = item.m_info.value;
        control.minimum = item.m_info.minimum;
        control.maximum = item.m_info.maximum;
        if (item.m_info.type == itemEdit) {
            if ((item.m_info.options & editboxStyleMultiLine) != 0) {
                control.style |= Platform::kControlMultiLine;
            }
            if ((item.m_info.options & editboxStyleNumber) != 0) {
                control.style |= Platform::kControlNumber;
            }
            if ((item.m_info.options & editboxStylePassword) != 0) {
                control.style |= Platform::kControlPassword;
            }
        } else if (item.m_info.type == itemRadio) {
            // The first radio button of a group carries the group style, and flagEndOfRadio makes
            // the next one start a new group. For A, B with the flag, and C, the style goes to A
            // and C. Other items in between do not end a group.
            if (!radioOpen) {
                control.style |= Platform::kControlGroup;
            }
            radioOpen = (item.m_info.flags & flagEndOfRadio) == 0;
        }
        layout.controls.push_back(std::move(control));
    }

    Window window(*this, std::move(layout));
    m_bEndRequested = false;
    // Points at a local object, so it has to be cleared before Run returns.
    m_pWindow = &window;
    int result = window.RunModal(pOwner);
    m_pWindow = nullptr;
    for (auto& item : m_items) {
        // From here on the setters change only the stored items.
        item->m_bControl = false;
    }
    // A dialog that nobody is left to answer ends as cancelled.
    m_nResult = result == Platform::kIdCancel ? int(resultNegative) : result;
    // A result given to EndDialog is taken as it is, even when it equals kIdCancel, which the line
    // above would have turned into resultNegative.
    if (m_bEndRequested) {
        m_nResult = m_nEndResult;
    }
    // Only the thread procedure's return value; the outcome of the dialog travels in m_nResult.
    return 0;
}

int SCustomDialog::DoModal(intptr_t, intptr_t, SOwnerWindow* pOwner) {
    // A second call while the dialog is up is answered as cancelled and leaves the running one
    // untouched.
    if (m_bRunning) {
        return resultNegative;
    }
    m_nResult = resultNegative;
    // Run takes no arguments, so the owner window is passed through a member.
    m_pRunOwner = pOwner;
    if (IsWindowUIThread()) {
        // Called from a window's UI thread: the dialog runs right here, so
        // the window's thread stays the one that shows its dialogs.
        m_bRunning = true;
        OnBegin();
        Run();
        OnEnd();
        m_bRunning = false;
        m_pWindow = nullptr;
        return m_nResult;
    }
    if (m_thread.BeginThread(this) != 0) {
        m_thread.Close();
        return resultNegative;
    }
    m_bRunning = true;
    // Holding the caller until Run has finished means m_nResult is settled when it is returned
    // below.
    m_thread.Wait(-1);
    m_bRunning = false;
    m_pWindow = nullptr;
    m_thread.Close();
    return m_nResult;
}

// With duplicate ids the first item wins. The pointer is valid until SetCustomItems replaces the
// list.
SCustomDialog::Item* SCustomDialog::FindItem(const char16_t* pszId) {
    if (pszId == nullptr) {
        return nullptr;
    }
    for (auto& item : m_items) {
        if (vslCompareText(item->m_strId.GetText(), pszId) == 0) {
            return item.get();
        }
    }
    return nullptr;
}

// Reads the live control first. For text types the number is parsed from the text and stored in
// m_info.value, so "12px" gives 12. An unknown id gives 0, just like a real zero.
int32_t SCustomDialog::GetInputIntegerAs(const char16_t* pszId) {
    Item* pItem = FindItem(pszId);
    if (pItem == nullptr) {
        return 0;
    }
    ReadBack(*pItem);
    if (HasTextValue(pItem->m_info.type)) {
        pItem->m_info.value = DecimalValue(pItem->m_strText.GetText());
    }
    return pItem->m_info.value;
}

// The pointer leads into the item's own string, so it holds only until that text is next set or
// read back. Null means an unknown id or a type without a text value.
const char16_t* SCustomDialog::GetInputStringAs(const char16_t* pszId) {
    Item* pItem = FindItem(pszId);
    if (pItem == nullptr) {
        return nullptr;
    }
    ReadBack(*pItem);
    return HasTextValue(pItem->m_info.type) ? pItem->m_strText.GetText() : nullptr;
}

// Text types get the number as decimal text, others as their value. When no window is showing only
// the item changes, and the next Run uses it as the control's initial state.
void SCustomDialog::SetItemIntegerAs(const char16_t* pszId, int32_t nValue) {
    Item* pItem = FindItem(pszId);
    if (pItem == nullptr) {
        return;
    }
    if (HasTextValue(pItem->m_info.type)) {
        pItem->m_strText = SString::FromInteger(nValue);
        pItem->m_info.text = pItem->m_strText.GetText();
        if (IsShowing() && pItem->m_bControl) {
            m_pWindow->SetItemText(pItem->m_idControl, EnvironmentNarrow(pItem->m_info.text));
        }
        return;
    }
    pItem->m_info.value = nValue;
    if (IsShowing() && pItem->m_bControl) {
        m_pWindow->SetItemValue(pItem->m_idControl, nValue);
    }
}

void SCustomDialog::SetItemStringAs(const char16_t* pszId, const char16_t* pszText) {
    Item* pItem = FindItem(pszId);
    // Goes by the range of types rather than by HasTextValue; types beyond itemGroupBox are
    // ignored.
    if (pItem == nullptr || pItem->m_info.type < itemText || pItem->m_info.type > itemGroupBox) {
        return;
    }
    pItem->m_strText.AssignText(pszText != nullptr ? pszText : u"");
    pItem->m_info.text = pItem->m_strText.GetText();
    if (IsShowing() && pItem->m_bControl) {
        m_pWindow->SetItemText(pItem->m_idControl, EnvironmentNarrow(pItem->m_info.text));
    }
}

// The state is not kept in the item, so a call while no window is showing has no effect, not even
// on the next run.
void SCustomDialog::EnableItemAs(const char16_t* pszId, bool bEnable) {
    Item* pItem = FindItem(pszId);
    if (pItem != nullptr && IsShowing() && pItem->m_bControl) {
        m_pWindow->EnableItem(pItem->m_idControl, bEnable);
    }
}

void SCustomDialog::EndDialog(int nResult) {
    if (IsShowing()) {
        // Both members are set before End, because Run reads them once RunModal has returned.
        m_nEndResult = nResult;
        m_bEndRequested = true;
        m_pWindow->End(nResult);
    }
}

SOwnerWindow* SCustomDialog::GetDialogWindow() const {
    return IsShowing() ? m_pWindow : nullptr;
}

}  // namespace SSystem
