/*
 * Tests a text view that splits its text into lines and makes message sprites only for those
 * reaching its visible area. A box font of fixed glyph size keeps the geometry predictable: a
 * 16-pixel pitch in a view 50 pixels high. The tests set a style, a view size and a text, then
 * move the position by wheel, drag or an attached scroll bar and check which lines own a sprite
 * and where it lies. Others cover saving, loading, cut records, duplication and style changes. The
 * last one builds a record with a very long decorated paragraph by hand and bounds the work of
 * loading it.
 */
#include "common/sprite/mglx_sprite_smart_text_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_message_test_support.h"

using namespace MirelGL;
using SSystem::SString;

namespace {

// A view of 100 x 50 pixels writing 16-pixel box glyphs 41 pixels wide
// (five narrow characters a row).
void SetUpSmartView(MGLSpriteSmartTextView& view, int32_t nHeight = 50) {
    // The row width of 41 holds five narrow characters, which the wrapping test relies on.
    MGLSpriteMessage::MessageStyle style;
    style.text = message_test::BoxStyle(41, 10000);
    view.SetMessageStyle(&style);
    ASSERT_EQ(view.SetViewSize(100, nHeight, false), 0);
}

// Ten one-row lines "L0" to "L9".
SString SmartViewTenLines() {
    std::u16string s;
    for (int i = 0; i < 10; ++i) {
        // The separator goes before each line but the first. One after the last line would add an
        // eleventh, empty line.
        if (i != 0) {
            s += u"&#10;";
        }
        s += u"L";
        // A single digit is enough as long as the count stays at ten.
        s += static_cast<char16_t>(u'0' + i);
    }
    return SString(s.c_str());
}

// A line owns a sprite only while it is laid out for showing, so the lines with a sprite are the
// shown ones. Returning a set lets a test compare them whatever the order.
std::set<uint32_t> SmartViewShownLines(const MGLSpriteSmartTextView& view) {
    std::set<uint32_t> shown;
    for (uint32_t i = 0; i < view.GetLineCount(); ++i) {
        if (view.GetLine(i)->pSprite != nullptr) {
            shown.insert(i);
        }
    }
    return shown;
}

}  // namespace

TEST(MGLSpriteSmartTextView, TextIsSplitAtLineFeedsAndBreaks) {
    // Declared before the views, so the font is still there when they are destroyed.
    message_test::BoxFontScope font;
    // A line feed stays at the end of the line it closes, and so does a br element. One inside an
    // element does not split, so the font case remains a single line. A trailing line feed opens a
    // further empty line, giving 3, and an empty text still has one line, with no nodes.
    struct Case {
        const char16_t* text;
        uint32_t nLines;
        const char16_t* firstLast;  // the last node of the first line: text or tag
    } cases[] = {
        {u"one two", 1, u"one two"},  {u"one&#10;two", 2, u"one\n"},
        {u"one<br/>two", 2, u"br"},   {u"<font size=\"20\">one&#10;two</font>", 1, u"font"},
        {u"a&#10;b&#10;", 3, u"a\n"}, {u"", 1, nullptr},
    };
    for (const Case& c : cases) {
        MGLSpriteSmartTextView view;
        SetUpSmartView(view);
        view.SetText(SString(c.text));
        EXPECT_EQ(view.GetText(), c.text);
        ASSERT_EQ(view.GetLineCount(), c.nLines);
        const SSystem::SXMLDocument& nodes = view.GetLine(0)->nodes;
        if (c.firstLast == nullptr) {
            EXPECT_EQ(nodes.GetChildCount(), 0u);
            continue;
        }
        ASSERT_GT(nodes.GetChildCount(), 0u);
        const SSystem::SXMLDocument* pLast = nodes.GetChildAt(nodes.GetChildCount() - 1);
        if (pLast->GetNodeType() == SSystem::SXMLDocument::nodeText) {
            EXPECT_EQ(pLast->GetText(), c.firstLast);
        } else {
            EXPECT_EQ(pLast->GetTag(), c.firstLast);
        }
    }
}

TEST(MGLSpriteSmartTextView, OnlyTheLinesDownToTheViewsBottomAreLaidOut) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    ASSERT_EQ(view.GetLineCount(), 10u);
    // Rows start at 0, 16, 32 and 48. The fourth shows only two pixels above the bottom at 50,
    // which is enough; the fifth would start at 64.
    EXPECT_EQ(SmartViewShownLines(view), (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(view.GetChildCount(), 4u);
    EXPECT_EQ(view.GetLine(3)->y, 48);
    EXPECT_EQ(view.GetLine(3)->height, 16);
    // A height of -1 marks a line that has not been measured yet.
    EXPECT_EQ(view.GetLine(4)->height, -1);
    // Laid out down to line 3, then one pitch for each of the other six.
    EXPECT_EQ(view.GetContentHeight(), 64 + 6 * 16);
    EXPECT_EQ(view.GetLine(2)->pSprite->GetParameter().vDst.y, 32);

    // A line that wraps takes the height of all its rows.
    view.SetText(SString(u"AAAAAAAAAAAA&#10;B"));
    // Twelve characters at five a row need three rows, 3 x 16 = 48.
    EXPECT_EQ(view.GetLine(0)->height, 48);
    EXPECT_EQ(view.GetLine(1)->y, 48);
}

TEST(MGLSpriteSmartTextView, ScrollingToTheEndAndBackShowsEveryLine) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    std::set<uint32_t> seen = SmartViewShownLines(view);
    // Twenty turns of 16 pixels ask for 320, well beyond the end, so the limit is reached on the
    // way.
    for (int i = 0; i < 20; ++i) {
        view.OnMouseWheel(256, 0, 0, 0);
        const std::set<uint32_t> shown = SmartViewShownLines(view);
        seen.insert(shown.begin(), shown.end());
    }
    EXPECT_EQ(view.GetContentHeight(), 160);
    // The last position is the content height less the view height, 160 - 50 = 110.
    EXPECT_EQ(view.GetScrollPos(0), 110);  // held to the content
    EXPECT_EQ(SmartViewShownLines(view), (std::set<uint32_t>{6, 7, 8, 9}));
    for (int i = 0; i < 20; ++i) {
        view.OnMouseWheel(-256, 0, 0, 0);
        const std::set<uint32_t> shown = SmartViewShownLines(view);
        seen.insert(shown.begin(), shown.end());
    }
    EXPECT_EQ(view.GetScrollPos(0), 0);
    EXPECT_EQ(seen.size(), 10u);
    // Sprites of lines that left the view are dropped, so the set is back to the first four and
    // does not keep growing.
    EXPECT_EQ(SmartViewShownLines(view), (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(view.GetLine(1)->pSprite->GetParameter().vDst.y, 16);
}

TEST(MGLSpriteSmartTextView, WheelScrollsByPitchAndDragByWholePixels) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    // A wheel value of 256 is one line pitch, 16 pixels, and 128 is half of it, so the two turns
    // end at 24.
    EXPECT_TRUE(view.OnMouseWheel(256, 0, 0, 0));
    EXPECT_EQ(view.GetScrollPos(MGLSpriteSmartTextView::scrollVert), 16);
    EXPECT_TRUE(view.OnMouseWheel(128, 0, 0, 0));
    EXPECT_EQ(view.GetScrollPos(0), 24);
    EXPECT_EQ(view.GetLine(1)->pSprite->GetParameter().vDst.y, 16 - 24);

    EXPECT_TRUE(view.OnLButtonDown(5, 20, 0));
    EXPECT_TRUE(view.IsDragging());
    // The fraction moves nothing but is not lost: the next move to 23 counts the full 3 pixels
    // from 20, giving 24 - 3 = 21.
    view.OnMouseMove(5, 20.5, 0);  // half a pixel: nothing
    EXPECT_EQ(view.GetScrollPos(0), 24);
    view.OnMouseMove(5, 23, 0);  // down by 3: the text follows the pointer
    EXPECT_EQ(view.GetScrollPos(0), 21);
    // Ten pixels up from 23 raises the position from 21 to 31.
    view.OnMouseMove(5, 13, 0);
    EXPECT_EQ(view.GetScrollPos(0), 31);
    EXPECT_TRUE(view.OnLButtonUp(5, 13, 0));
    EXPECT_FALSE(view.IsDragging());
    view.OnMouseMove(5, 100, 0);  // no longer dragging
    EXPECT_EQ(view.GetScrollPos(0), 31);

    // Short content keeps position 0; SetScrollPos itself does not clamp.
    view.SetText(SString(u"short"));
    view.SetScrollPos(0, 0);
    // A single row of 16 pixels is lower than the view, so the largest position is 0 and neither
    // the wheel nor a drag can move it.
    view.OnMouseWheel(512, 0, 0, 0);
    EXPECT_EQ(view.GetScrollPos(0), 0);
    view.OnLButtonDown(0, 0, 0);
    view.OnMouseMove(0, -40, 0);
    EXPECT_EQ(view.GetScrollPos(0), 0);
    // Leaving the view ends a drag as a button release does.
    view.OnMouseLeave(0);
    EXPECT_FALSE(view.IsDragging());
    view.SetScrollPos(300, 0);
    EXPECT_EQ(view.GetScrollPos(0), 300);
    view.SetScrollPos(7, MGLSpriteSmartTextView::scrollHorz);
    EXPECT_EQ(view.GetScrollPos(MGLSpriteSmartTextView::scrollHorz), 7);
}

TEST(MGLSpriteSmartTextView, ScrollRangesAndTheAttachedBar) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    EXPECT_EQ(view.GetScrollRange(MGLSpriteSmartTextView::scrollHorz), 0);
    // The view reports the full content height here, while the bar below is given only the
    // distance that can be scrolled.
    EXPECT_EQ(view.GetScrollRange(0), 160);
    EXPECT_EQ(view.GetScrollRange(MGLSpriteSmartTextView::scrollVert), 160);

    MGLSpriteScrollBar bar;
    view.AttachScrollBar(&bar, MGLSpriteSmartTextView::scrollHorz);  // ignored
    EXPECT_EQ(view.GetScrollBar(), nullptr);
    view.AttachScrollBar(&bar, MGLSpriteSmartTextView::scrollVert);
    EXPECT_EQ(view.GetScrollBar(), &bar);
    EXPECT_EQ(bar.GetScrollListener(), static_cast<MGLSpriteScrollListener*>(&view));
    view.OnMouseWheel(512, 0, 0, 0);
    // The bar gets content less view, 110, so its end matches the last position the view can take.
    EXPECT_EQ(bar.GetScrollRange(0), 160 - 50);
    EXPECT_EQ(bar.GetScrollPos(0), 32);

    // The bar moves the view.
    bar.SetScrollPos(70, 0);
    // Setting the bar's position does not move the view by itself; the view reads it when OnScroll
    // arrives. It returns false, so the notification is not used up.
    EXPECT_FALSE(view.OnScroll(&bar, MGLSpriteScrollListener::scrollTrack));
    EXPECT_EQ(view.GetScrollPos(0), 70);
    EXPECT_EQ(SmartViewShownLines(view), (std::set<uint32_t>{4, 5, 6, 7}));

    MGLSpriteScrollBar other;
    // Detaching a bar that is not the attached one changes nothing.
    view.DetachScrollBar(&other, 0);
    EXPECT_EQ(view.GetScrollBar(), &bar);
    // Both links are cleared. The bar is declared after the view and destroyed first, so an
    // attached bar would leave the view with a dead pointer.
    view.DetachScrollBar(&bar, 0);
    EXPECT_EQ(view.GetScrollBar(), nullptr);
    EXPECT_EQ(bar.GetScrollListener(), nullptr);
}

TEST(MGLSpriteSmartTextView, BoundsSaveLoadAndDuplicate) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    MGLBoundRect r;
    // Without a size and a text the view has no bounds.
    EXPECT_FALSE(view.GetBounds(&r));
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    view.OnMouseWheel(256, 0, 0, 0);
    ASSERT_TRUE(view.GetBounds(&r));
    // The view's rectangle united with the line sprites' own bounds.
    EXPECT_EQ(r.left, 0);
    EXPECT_GE(r.right, 99);
    EXPECT_GT(r.bottom, 49);

    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&view, &file), 0);
    EXPECT_EQ(view.GetChildCount(), 4u);  // the lines came back after saving
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    auto* p = dynamic_cast<MGLSpriteSmartTextView*>(pRead);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetText(), view.GetText());
    EXPECT_EQ(p->GetViewWidth(), 100);
    EXPECT_EQ(p->GetViewHeight(), 50);
    EXPECT_EQ(p->GetScrollPos(0), 16);
    EXPECT_EQ(p->GetChildCount(), view.GetChildCount());
    // The position of 16 is restored together with the lines that belong to it, 1 to 4, and not
    // the first four.
    EXPECT_EQ(SmartViewShownLines(*p), SmartViewShownLines(view));
    EXPECT_EQ(p->GetMessageStyle().text.font.nSize, 16);
    delete pRead;
    // Cuts the record at every eleventh byte, starting with an empty file. Loading has to come
    // back from each cut; the result may be null, which delete accepts.
    for (size_t n = 0; n < file.m_bytes.size(); n += 11) {
        s_test::MemoryFile cut(
            std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + n));
        delete MGLObject::ReadObject(&cut);
    }

    MGLObject* pCopy = view.Duplicate();
    auto* q = dynamic_cast<MGLSpriteSmartTextView*>(pCopy);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->GetScrollPos(0), 0);
    EXPECT_EQ(q->GetText(), view.GetText());
    EXPECT_EQ(q->GetChildCount(), 4u);
    EXPECT_EQ(SmartViewShownLines(*q), (std::set<uint32_t>{0, 1, 2, 3}));
    delete pCopy;

    view.ReleaseViewSize();
    EXPECT_EQ(view.GetViewWidth(), 0);
}

TEST(MGLSpriteSmartTextView, StyleAndFontChangesLayTheLinesOutAgain) {
    message_test::BoxFontScope font;
    MGLSpriteSmartTextView view;
    SetUpSmartView(view);
    view.SetText(SmartViewTenLines());
    EXPECT_EQ(view.GetMessageStyle().fontRuby.nSize, 16);  // the style's own
    MGLSpriteMessage::MessageStyle style;
    style.text = message_test::BoxStyle(41, 10000, 20);
    // A ruby size of 0 and a null face ask for both to be derived from the text font: 20 x 2 / 5 =
    // 8, with the text's face.
    style.fontRuby.nSize = 0;
    style.fontRuby.strFace = nullptr;
    view.SetMessageStyle(&style);
    EXPECT_EQ(view.GetMessageStyle().fontRuby.nSize, 8);  // two fifths of 20
    EXPECT_EQ(SString(view.GetMessageStyle().fontRuby.strFace), message_test::kBoxFace);
    EXPECT_EQ(view.GetLinePitch(), 20);
    EXPECT_EQ(view.GetLine(1)->y, 20);
    EXPECT_EQ(view.GetContentHeight(), 10 * 20);
    view.SetTextFont(SString(message_test::kBoxFace), 99);  // the size is ignored
    EXPECT_EQ(view.GetMessageStyle().text.font.nSize, 20);
    EXPECT_EQ(view.GetLine(1)->y, 20);
    // With a pitch of 20 the rows start at 0, 20 and 40; the next, at 60, lies below the view.
    EXPECT_EQ(SmartViewShownLines(view), (std::set<uint32_t>{0, 1, 2}));
}

namespace {

// A paragraph of n characters without a line feed: words of eight Latin
// letters, a few wide characters among them.
SString SmartViewLongParagraph(uint32_t n) {
    std::u16string s;
    s.reserve(n);
    // Each ninth character is a space, leaving words of eight. The wide characters come from a run
    // of 40 code points and the letters from 26, so the number of distinct glyphs stays small
    // however long the text is.
    for (uint32_t i = 0; s.size() < n; ++i) {
        if (i % 9 == 8) {
            s += u' ';
        } else if (i % 23 == 0) {
            s += static_cast<char16_t>(u'\u3042' + i % 40);
        } else {
            s += static_cast<char16_t>(u'a' + i % 26);
        }
    }
    return SString(s.c_str());
}

// The record of a view of 200 x 100 pixels writing an n-character
// paragraph with a border and a shadow into a writable rectangle that never
// ends: the record is written with a short text, which is then replaced.
std::vector<uint8_t> SmartViewHugeParagraphRecord(uint32_t n) {
    MGLSpriteSmartTextView view;
    MGLSpriteMessage::MessageStyle style;
    // The largest 32-bit signed height means that the rectangle itself never stops the layout.
    style.text = message_test::BoxStyle(400, 0x7FFFFFFF);
    style.text.context.minHyphening = 3;
    style.text.decoration.nFlags =
        MGLLetteringDecoration::flagBorder | MGLLetteringDecoration::flagShadow;
    style.text.decoration.widthBorder = 64;
    style.text.decoration.rgbaBorder = 0xFF000000;
    style.text.decoration.rgbaShadow = 0x80000000;
    style.text.decoration.ptShadow = MGLPoint{3, 3};
    view.SetMessageStyle(&style);
    EXPECT_EQ(view.SetViewSize(200, 100, false), 0);
    s_test::MemoryFile file;
    EXPECT_EQ(MGLObject::WriteObject(&view, &file), 0);
    std::vector<uint8_t> record = file.m_bytes;
    EXPECT_GE(record.size(), 4u);
    // The text is the last item of the record. With no characters after it, the count is the final
    // four bytes.
    record.resize(record.size() - 4);  // the empty text's count
    const SString text = SmartViewLongParagraph(n);
    // The new count goes in with its lowest byte first, followed by two bytes per character in the
    // same order.
    for (uint32_t k = 0; k < 32; k += 8) {
        record.push_back(static_cast<uint8_t>(text.GetLength() >> k));
    }
    for (uint32_t i = 0; i < text.GetLength(); ++i) {
        record.push_back(static_cast<uint8_t>(text.GetAt(i)));
        record.push_back(static_cast<uint8_t>(text.GetAt(i) >> 8));
    }
    // the body length after the class name
    const size_t at = 4 + 2 * std::string("MirelGL::MGLSpriteSmartTextView").size();
    // The length covers what follows its own four bytes. It must be rewritten because the longer
    // text has made the body grow.
    const uint32_t nBody = static_cast<uint32_t>(record.size() - at - 4);
    for (uint32_t k = 0; k < 4; ++k) {
        record[at + k] = static_cast<uint8_t>(nBody >> (8 * k));
    }
    return record;
}

}  // namespace

// A hostile record must not make loading take minutes: only the glyphs that
// are kept are decorated, each character once.
TEST(MGLSpriteSmartTextView, HugeDecoratedParagraphLoadsWithBoundedWork) {
    message_test::BoxFontScope font;
    const std::vector<uint8_t> record = SmartViewHugeParagraphRecord(300000);
    s_test::MemoryFile file(record);
    const auto start = std::chrono::steady_clock::now();
    MGLObject* pRead = MGLObject::ReadObject(&file);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto* pView = dynamic_cast<MGLSpriteSmartTextView*>(pRead);
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(pView->GetText().GetLength(), 300000u);
    // The paragraph has no line feed, so it is one line and showing only part of the lines cannot
    // reduce the work.
    ASSERT_EQ(pView->GetLineCount(), 1u);
    const MGLSpriteMessage* pLine = pView->GetLine(0)->pSprite;
    ASSERT_NE(pLine, nullptr);
    // Counts distinct pixel buffers: fragments of the same character share one, so the size of the
    // set tells how many glyphs were decorated.
    std::set<const MGLImageBuffer*> buffers;
    for (uint32_t i = 0; i < pLine->GetFragmentCount(); ++i) {
        buffers.insert(pLine->GetFragment(i)->pImage->GetImageBuffer());
    }
    // The kept glyphs: decorated once per character (26 letters, 40 wide
    // characters, the hyphen), laid out no further than the line that
    // reaches the fragment limit, which ends the line's height.
    EXPECT_EQ(pLine->GetFragmentCount(), kMessageMaxFragments);
    // The limit is 26 + 40 + 1 = 67, however many fragments there are.
    EXPECT_LE(buffers.size(), 67u);
    const MGLSpriteMessage::Fragment* pLast = pLine->GetFragment(kMessageMaxFragments - 1);
    // The height ends with the row of the last kept fragment: its top plus the 16 pixels of a
    // glyph.
    EXPECT_EQ(pView->GetLine(0)->height, pLast->yPos + 16);
    // Before, decorating every glyph of the text took many minutes.
    EXPECT_LT(seconds, 60.0);
    delete pRead;
}
