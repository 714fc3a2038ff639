// The edit column: the gutter's width per digit and its minimum, the edit
// box's place, the numbers per row, the listener chain, the colour
// provider, the stored form and a drawn picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sprite/mglx_edit_column.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_edit_test_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using SSystem::SString;

namespace {

// Exercises an edit box paired with a gutter of line numbers. MakeEditColumn builds the pair from
// the style in CellNumbers, ColumnLines supplies the text, and the tests change that text through
// the edit box, then read back the gutter's width, the calls a colour provider received or the
// drawn pixels. The cell font's fixed advance makes the expected numbers exact. The tests open a
// CellFontScope first, so the font tables are put back only after the column and its edit box are
// gone.
class ColumnTestListener : public MGLSpriteEditListener {
public:
    int nText = 0, nSelection = 0, nScrolled = 0, nInput = 0;
    void OnTextChanged(MGLSpriteEdit*) override { ++nText; }
    void OnSelectionChanged(MGLSpriteEdit*) override { ++nSelection; }
    void OnScrolled(MGLSpriteEdit*) override { ++nScrolled; }
    void OnInputText(MGLSpriteEdit*, SString&) override { ++nInput; }
};

// Answers a fixed colour and records the line starts and rows it was asked for.
class ColumnTestProvider : public MGLSpriteEditColumn::Listener {
public:
    // With this default the provider only records calls and leaves the digits' own colour alone.
    uint32_t nColor = MGLSpriteEditColumn::kNoColor;
    // Both lists grow by one entry per call, so entry k of each describes the same number.
    std::vector<int32_t> starts, ys;
    uint32_t* GetLineNumberColor(uint32_t* pColor, MGLSpriteEditColumn*, MGLSpriteEdit*,
                                 int32_t nLineStart, MGLImage*, int32_t y) override {
        starts.push_back(nLineStart);
        ys.push_back(y);
        *pColor = nColor;
        return pColor;
    }
};

// Notes the listener it has when it is deleted.
class ColumnRecordingEdit : public MGLSpriteEdit {
public:
    explicit ColumnRecordingEdit(MGLSpriteEditListener** ppSeen) : m_ppSeen(ppSeen) {}
    // The base part is still whole while this body runs, so the listener can be read here. The
    // pointer given to the constructor must outlive the edit box.
    ~ColumnRecordingEdit() override { *m_ppSeen = GetListener(); }

private:
    MGLSpriteEditListener** m_ppSeen;
};

// The margins add 2 + 4 = 6 pixels to the gutter's width wherever a test works out the edit box's
// place. A minimum of 0 lets the digits alone decide the width.
MGLEditNumberStyle CellNumbers(int32_t nMinWidth = 0) {
    MGLEditNumberStyle style;
    style.nFontSize = 16;
    style.nMinWidth = nMinWidth;
    style.nLeftMargin = 2;
    style.nRightMargin = 4;
    return style;
}

// A line with its break is two characters, so line k starts at 2k. For n = 3 with the trailing
// break the text is "x\nx\nx\n", which has a fourth, empty line at 6.
std::u16string ColumnLines(int n, bool bTrailingBreak) {
    std::u16string s;
    for (int i = 0; i < n; ++i) {
        s += u"x";
        if (i + 1 < n || bTrailingBreak) {
            s += u"\n";
        }
    }
    return s;
}

// The column with an edit box of the cell font, 200 x 160.
std::unique_ptr<MGLSpriteEditColumn> MakeEditColumn(MGLSpriteEdit** ppEdit, int32_t nMinWidth = 0) {
    auto column = std::make_unique<MGLSpriteEditColumn>();
    const MGLEditNumberStyle style = CellNumbers(nMinWidth);
    column->SetNumberStyle(&style, edit_test::kCellFace);
    // Made with size 0, the edit box has no image of its own yet; SetColumnSize below gives it
    // one. The pointer is released because the column takes the edit box over.
    MGLSpriteEdit* pEdit = edit_test::MakeEdit(0, 0, 0x33).release();
    column->AttachEdit(pEdit);
    column->SetColumnSize(200, 160);
    *ppEdit = pEdit;
    // The pointer handed out through ppEdit does not own the edit box and is good only while the
    // column keeps it.
    return column;
}

}  // namespace

TEST(MGLSpriteEditColumn, GutterWidensPerDigitAndMovesTheEditBox) {
    edit_test::CellFontScope fonts;
    MGLSpriteEdit* pEdit = nullptr;
    auto column = MakeEditColumn(&pEdit);
    EXPECT_EQ(column->GetDigitWidth(), 8);
    // Nine lines need one digit, so the gutter is one cell of 8 pixels and the edit box starts at
    // 14.
    pEdit->SetText(SString(ColumnLines(9, false).c_str()));
    EXPECT_EQ(column->GetGutterWidth(), 8);
    EXPECT_EQ(pEdit->GetParameter().vDst.x, 2 + 8 + 4);
    EXPECT_EQ(pEdit->GetImageSize().width, 200 - 14);
    EXPECT_EQ(pEdit->GetImageSize().height, 160);
    // The writable rectangle's right edge is inclusive: an edit box 186 wide ends at 185.
    EXPECT_EQ(pEdit->GetEditStyle().text.context.rectWritable.right, 200 - 14 - 1);
    pEdit->SetSelection(-1, -1);
    // The inserted break takes the count from 9 to 10, the step at which a second digit is needed
    // and the edit box must move by 8.
    pEdit->InsertText(u"\ny");  // the 10th line
    EXPECT_EQ(pEdit->GetLineCount(), 10);
    EXPECT_EQ(column->GetGutterWidth(), 16);
    EXPECT_EQ(pEdit->GetParameter().vDst.x, 2 + 16 + 4);
    EXPECT_EQ(pEdit->GetImageSize().width, 200 - 22);
    ASSERT_NE(column->GetGutterImage(), nullptr);
    // The gutter's image includes both margins: 2 + 16 + 4 = 22.
    EXPECT_EQ(column->GetGutterImage()->GetImageWidth(), 22);
    EXPECT_EQ(column->GetGutterImage()->GetImageHeight(), 160);

    // A minimum above the digits' width is kept.
    MGLSpriteEdit* pOther = nullptr;
    auto wide = MakeEditColumn(&pOther, 30);
    pOther->SetText(SString(ColumnLines(12, false).c_str()));
    // Twelve lines need only 2 * 8 = 16 pixels, so the minimum of 30 wins.
    EXPECT_EQ(wide->GetGutterWidth(), 30);
    EXPECT_EQ(pOther->GetParameter().vDst.x, 2 + 30 + 4);
}

TEST(MGLSpriteEditColumn, NumbersOnePerLineButNotOnAnEmptyLastLine) {
    edit_test::CellFontScope fonts;
    MGLSpriteEdit* pEdit = nullptr;
    auto column = MakeEditColumn(&pEdit);
    ColumnTestProvider provider;
    column->SetColorProvider(&provider);
    pEdit->SetText(SString(ColumnLines(3, true).c_str()));
    // Setting the text only marks the numbers dirty; they are drawn in PrepareChildren, which
    // clears the mark.
    EXPECT_TRUE(column->AreNumbersDirty());
    column->PrepareChildren(0);
    EXPECT_FALSE(column->AreNumbersDirty());
    // The empty fourth line would start at 6, and it must not be asked for. The rows checked next
    // are 16 apart, the height of a cell.
    EXPECT_EQ(provider.starts, (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(provider.ys, (std::vector<int32_t>{0, 16, 32}));
    // The digits are drawn right-aligned in the gutter: the ink of "1" lies
    // in the gutter's last digit cell.
    const std::vector<uint32_t> pixels = edit_test::EditPixels(*column->GetGutterImage());
    const int32_t w = column->GetGutterImage()->GetImageWidth();
    // The single digit cell covers x 2 to 9 with ink from 3 to 8, so x 6 on row 8 falls inside the
    // ink. The next check looks at x 1, in the left margin, which stays clear.
    EXPECT_NE(pixels[static_cast<size_t>(8) * w + 2 + 4], 0u);
    EXPECT_EQ(pixels[static_cast<size_t>(8) * w + 1], 0u);
    // An empty text has no number at all.
    provider.starts.clear();
    pEdit->SetText(SString(u""));
    column->PrepareChildren(0);
    EXPECT_TRUE(provider.starts.empty());
}

TEST(MGLSpriteEditColumn, ListenerChainAndDetach) {
    edit_test::CellFontScope fonts;
    ColumnTestListener before;
    MGLSpriteEdit* pEdit = edit_test::MakeEdit(0, 0, 0x33).release();
    // Set before attaching, so that the column finds a listener to keep and pass calls on to.
    pEdit->SetListener(&before);
    auto column = std::make_unique<MGLSpriteEditColumn>();
    const MGLEditNumberStyle style = CellNumbers();
    column->SetNumberStyle(&style, edit_test::kCellFace);
    EXPECT_EQ(column->AttachEdit(nullptr), 1);
    ASSERT_EQ(column->AttachEdit(pEdit), 0);
    EXPECT_EQ(pEdit->GetListener(), column->GetEditListener());
    EXPECT_EQ(column->GetPreviousListener(), &before);
    EXPECT_EQ(column->GetChildCount(), 1u);
    column->SetColumnSize(200, 100);
    pEdit->InsertText(u"a\nb");
    pEdit->SetSelection(0, 1);
    SString text(u"x");
    pEdit->FilterInputText(text);
    pEdit->ScrollRows(1);
    // The counters belong to the earlier listener while the edit box now calls the column's, so
    // they move only if the column forwards. Selection and scroll counts are lower bounds, since
    // one action may notify more than once.
    EXPECT_EQ(before.nText, 1);
    EXPECT_GE(before.nSelection, 2);
    EXPECT_EQ(before.nInput, 1);
    EXPECT_GE(before.nScrolled, 1);
    // Attaching again keeps the listener from before, not the column's.
    ASSERT_EQ(column->AttachEdit(pEdit = edit_test::MakeEdit(0, 0, 0x33).release()), 0);
    // The second edit box came without a listener, so null is right here; the first one's listener
    // must not carry over.
    EXPECT_EQ(column->GetPreviousListener(), nullptr);
    EXPECT_EQ(column->GetChildCount(), 1u);
    // Detaching gives the edit box its listener back, then deletes it.
    MGLSpriteEditListener* pSeen = nullptr;
    auto* pRecording = new ColumnRecordingEdit(&pSeen);
    pRecording->SetListener(&before);
    ASSERT_EQ(column->AttachEdit(pRecording), 0);
    EXPECT_EQ(pRecording->GetListener(), column->GetEditListener());
    column->DetachEdit();
    // The value is written by the destructor, so a match shows both that the edit box was deleted
    // and that its listener was restored before that.
    EXPECT_EQ(pSeen, &before);
    EXPECT_EQ(column->GetEdit(), nullptr);
    EXPECT_EQ(column->GetChildCount(), 0u);
    EXPECT_EQ(column->GetPreviousListener(), nullptr);
}

TEST(MGLSpriteEditColumn, ColourProviderTintsAndMinusOneKeepsTheDigits) {
    edit_test::CellFontScope fonts;
    std::vector<uint32_t> pictures[3];
    const uint32_t colors[3] = {0, MGLSpriteEditColumn::kNoColor, 0xFFFF0000};
    // Picture 0 has no provider attached, so its colour entry has no effect. Picture 1 has a
    // provider answering kNoColor and must equal picture 0; picture 2 is tinted red.
    for (int i = 0; i < 3; ++i) {
        MGLSpriteEdit* pEdit = nullptr;
        auto column = MakeEditColumn(&pEdit);
        ColumnTestProvider provider;
        provider.nColor = colors[i];
        if (i > 0) {
            column->SetColorProvider(&provider);
        }
        pEdit->SetText(SString(ColumnLines(3, false).c_str()));
        column->RenderNumbers();
        pictures[i] = edit_test::EditPixels(*column->GetGutterImage());
    }
    EXPECT_EQ(pictures[1], pictures[0]);
    ASSERT_EQ(pictures[2].size(), pictures[0].size());
    size_t nRed = 0;
    for (size_t k = 0; k < pictures[0].size(); ++k) {
        // Only fully white pixels of the plain picture are compared, where the digit's ink is
        // opaque and the tint must come out exactly.
        if (pictures[0][k] == 0xFFFFFFFFu) {
            EXPECT_EQ(pictures[2][k], 0xFFFF0000u) << k;
            ++nRed;
        }
    }
    // Without this, a gutter with no ink would pass the loop above unchecked.
    EXPECT_GT(nRed, 0u);
}

TEST(MGLSpriteEditColumn, SavedLoadedAndDuplicated) {
    edit_test::CellFontScope fonts;
    MGLSpriteEdit* pEdit = nullptr;
    auto column = MakeEditColumn(&pEdit, 20);
    pEdit->SetText(SString(u"one\ntwo"));
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(column.get(), &file), 0);
    // Writing left the position at the end, so it goes back to the start before reading.
    file.m_nPos = 0;
    std::unique_ptr<MGLObject> pRead(MGLObject::ReadObject(&file));
    auto* pColumn = dynamic_cast<MGLSpriteEditColumn*>(pRead.get());
    ASSERT_NE(pColumn, nullptr);
    ASSERT_NE(pColumn->GetEdit(), nullptr);
    EXPECT_EQ(std::u16string(pColumn->GetEdit()->GetText().GetText()), u"one\ntwo");
    EXPECT_EQ(pColumn->GetEdit()->GetListener(), pColumn->GetEditListener());
    EXPECT_EQ(pColumn->GetNumberStyle().nMinWidth, 20);
    EXPECT_EQ(pColumn->GetNumberStyle().strFace, pColumn->GetNumberFace().GetText());
    EXPECT_EQ(pColumn->GetColumnWidth(), 0);  // waits to be sized again
    EXPECT_TRUE(pColumn->IsEditOwned());
    pColumn->SetColumnSize(120, 80);
    // Two lines need one digit of 8 pixels, so a width of 20 shows that the loaded minimum is in
    // force.
    EXPECT_EQ(pColumn->GetGutterWidth(), 20);

    // An index outside the children attaches nothing.
    std::vector<uint8_t> bytes = file.m_bytes;
    ASSERT_GE(bytes.size(), 8u);
    // The record ends with the child index and the owned flag, 4 bytes each, so the index starts 8
    // bytes from the end.
    const size_t iIndex = bytes.size() - 8;
    // The first value is past the single child; the other two are negative when read as signed.
    // Each is written low byte first over the previous one.
    for (uint32_t v : {7u, 0x80000000u, 0xFFFFFFFEu}) {
        for (int b = 0; b < 4; ++b) {
            bytes[iIndex + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        s_test::MemoryFile bad(bytes);
        std::unique_ptr<MGLObject> pBad(MGLObject::ReadObject(&bad));
        auto* pBadColumn = dynamic_cast<MGLSpriteEditColumn*>(pBad.get());
        ASSERT_NE(pBadColumn, nullptr);
        EXPECT_EQ(pBadColumn->GetEdit(), nullptr) << v;
        // Sizing and drawing must also work for a column left without an edit box.
        pBadColumn->SetColumnSize(100, 100);
        pBadColumn->RenderNumbers();
    }
    // The saved number style has 4 zero bytes for the face.
    s_test::MemoryFile plain;
    MGLSpriteEditColumn bare;
    MGLEditNumberStyle style = CellNumbers(5);
    bare.SetNumberStyle(&style, edit_test::kCellFace);
    ASSERT_EQ(bare.Save(&plain), 0);
    const std::vector<uint8_t>& saved = plain.m_bytes;
    // The record's tail: style (24), face string, size (8), index, owned.
    const size_t nFace = 4 + 2 * std::char_traits<char16_t>::length(edit_test::kCellFace);
    // The 16 bytes are size, index and owned flag. The face takes 4 bytes of length plus 2 for
    // each of its 15 characters, 34 in all, so the style starts 74 bytes from the end.
    const size_t iStyle = saved.size() - 16 - nFace - 24;
    EXPECT_EQ(saved[iStyle + 12], 5);
    // Joining the four bytes with OR gives 0 only if each of them is 0.
    EXPECT_EQ(saved[iStyle + 8] | saved[iStyle + 9] | saved[iStyle + 10] | saved[iStyle + 11], 0);
    EXPECT_EQ(saved[saved.size() - 8], 0xFF);  // no edit box: -1

    // The duplicate adopts its own copy of the edit box.
    std::unique_ptr<MGLObject> pDup(column->Duplicate());
    auto* pCopy = dynamic_cast<MGLSpriteEditColumn*>(pDup.get());
    ASSERT_NE(pCopy, nullptr);
    ASSERT_NE(pCopy->GetEdit(), nullptr);
    EXPECT_NE(pCopy->GetEdit(), pEdit);
    EXPECT_EQ(pCopy->GetChildCount(), 1u);
    EXPECT_EQ(pCopy->GetEdit()->GetListener(), pCopy->GetEditListener());
    EXPECT_EQ(std::u16string(pCopy->GetEdit()->GetText().GetText()), u"one\ntwo");
}

TEST(MGLSpriteEditColumn, DrawnWithTheEditBox) {
    edit_test::CellFontScope fonts;
    MGLSpriteEdit* pEdit = nullptr;
    auto column = MakeEditColumn(&pEdit);
    pEdit->SetText(SString(ColumnLines(12, false).c_str()));
    pEdit->SetSelection(2, 5);
    pEdit->ModifyUIFlags(0, MGLSprite::uiHasFocus);
    column->PrepareChildren(0);
    // The caret at the end scrolled the view; bringing the selection in
    // puts its line at the top, and the numbers start there.
    EXPECT_EQ(pEdit->GetTopLine(), 2);
    MGLImage target;
    ASSERT_EQ(target.CreateImage(200, 160, formatARGB, 32, 0, 1, 0), 0);
    MGLPaintContext context;
    context.AttachTargetImage(&target, nullptr, nullptr);
    context.FillClearTarget(0xFF000000, 0);
    // The edit box draws itself through its own PaintChildren in its place.
    context.PushTransformation();
    // Moves the edit box's drawing right by its place in the column, 2 + 16 + 4 = 22 for two
    // digits.
    MGLAffine shift = {1, 0, 0, 1, static_cast<float>(pEdit->GetParameter().vDst.x), 0};
    context.AddTransformation(shift, 0);
    pEdit->PaintChildren(&context, 0);
    context.PopTransformation();
    const MGLPaintParam param = {};
    context.DrawImage(param, column->GetGutterImage(), nullptr);
    context.Finish();
    context.DetachTargetImage();
    const std::vector<uint32_t> pixels = edit_test::EditPixels(target);
    edit_test::CheckEditGolden("edit_column_cells.png", pixels, 200, 160, 0);
    // In the gutter for two digits, x 14 lies in the second cell, which covers 10 to 17. A
    // right-aligned single digit has its ink there.
    EXPECT_NE(pixels[static_cast<size_t>(8) * 200 + 2 + 8 + 4], 0xFF000000u);  // "1"
}
