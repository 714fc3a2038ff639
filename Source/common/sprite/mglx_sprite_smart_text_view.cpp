/*
 * Shows marked-up text as a scrollable stack of lines, keeping message sprites just for the lines
 * in or near the view. Setting the text, font or style splits the content into line records, then
 * lays them out; a line's top and height are cached when its sprite is made. Wheel and drag input
 * changes the scroll position, clamps it, lays out again and updates the attached bar, while a
 * moved bar comes back through OnScroll. SplitLines, LayoutVisibleLines and ClampPosition take no
 * lock themselves, so their callers hold the sprite lock.
 */
#include "common/sprite/mglx_sprite_smart_text_view.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/sprite/mglx_object.h"
#include "common/image/mgl_image_buffer.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteSmartTextView, "MirelGL::MGLSpriteSmartTextView",
                      MirelGL::MGLSprite, MirelGL::MGLSpriteScrollListener)

namespace MirelGL {

namespace {

// The view is an object twice over (sprite and scroll listener): its
// creator hands out the sprite's object.
VSLObject* NewSmartTextViewObject() {
    // Both bases lead to a VSLObject, so a direct conversion from the view would be ambiguous; the
    // cast picks the sprite's side.
    return static_cast<MGLSprite*>(new MGLSpriteSmartTextView);
}

}  // namespace

// The flag exists for its initializer, which registers the creator under the class name during
// static initialization and stores the returned function in the runtime class.
const bool g_bSpriteSmartTextViewRegistered = [] {
    MGLSpriteSmartTextView::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        MGLSpriteSmartTextView::m_RuntimeClass.m_pszClassName, &NewSmartTextViewObject);
    return true;
}();

namespace {

// The most pixels of an off-screen buffer a stored view may ask for.
constexpr int64_t kSmartViewMaxBufferPixels = int64_t{1} << 24;

// Holds a 64-bit sum to the int32_t range instead of letting it wrap, so 3,000,000,000 becomes
// 2,147,483,647.
int32_t SmartViewSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The style without its view action: the message style's first 212 bytes.
void SmartViewStyleToBinary(const MGLSpriteMessage::MessageStyle& style, uint8_t* pBytes) {
    uint8_t all[MGLSpriteMessage::MessageStyle::kBinarySize];
    style.ToBinary(all);
    std::copy(all, all + MGLSpriteSmartTextView::kStyleBinarySize, pBytes);
}

// Starts from the current style's bytes, because the stored part is shorter than the full record;
// the view action behind it thus keeps its present values.
void SmartViewStyleFromBinary(MGLSpriteMessage::MessageStyle* pStyle, const uint8_t* pBytes) {
    uint8_t all[MGLSpriteMessage::MessageStyle::kBinarySize];
    pStyle->ToBinary(all);
    std::copy(pBytes, pBytes + MGLSpriteSmartTextView::kStyleBinarySize, all);
    pStyle->FromBinary(all);
}

}  // namespace

// The default style's strings are copied into members first, then the style is pointed at those
// copies, so it relies on no outside storage.
MGLSpriteSmartTextView::MGLSpriteSmartTextView() {
    m_strFace = m_style.text.font.strFace;
    m_strRubyFace = m_style.fontRuby.strFace;
    m_strProhibition = g_wszLetteringProhibition;
    PointStyleAtStrings();
}

// Copies text, style, skin and view size; the scroll position, the attached bar and a running drag
// are not taken over.
MGLSpriteSmartTextView::MGLSpriteSmartTextView(const MGLSpriteSmartTextView& other)
    : MGLSprite(other),
      m_strFace(other.m_strFace),
      m_strRubyFace(other.m_strRubyFace),
      m_strProhibition(other.m_strProhibition),
      m_style(other.m_style),
      m_refSkin(other.m_refSkin) {
    // The copied style still points into the other view's strings and would dangle once that view
    // is gone.
    PointStyleAtStrings();
    // The sprite's copy duplicated the line sprites among the children: they
    // go (the lines are made anew); other children stay.
    std::vector<MGLSprite*> copies;
    // Children of the copy stand at the same indexes as in the source, so a source child that is a
    // line sprite marks its duplicate. They are collected first, since removing one during the
    // walk would shift the indexes of the rest.
    for (uint32_t i = 0; i < other.GetChildCount() && i < GetChildCount(); ++i) {
        for (const std::unique_ptr<Line>& pLine : other.m_lines) {
            if (pLine->pSprite != nullptr && other.GetChild(i) == pLine->pSprite) {
                copies.push_back(GetChild(i));
            }
        }
    }
    for (MGLSprite* pCopy : copies) {
        delete RemoveChild(pCopy);
    }
    const MGLSprite* pSource = &other;
    const bool bBuffered = const_cast<MGLSprite*>(pSource)->IsBuffered();
    if (other.m_nViewWidth != 0 || other.m_nViewHeight != 0) {
        SetViewSize(other.m_nViewWidth, other.m_nViewHeight, bBuffered);
    }
    // Comes after the view size because the layout it starts uses the view height to decide how
    // many lines get sprites.
    SetText(other.m_strText);
}

MGLSpriteSmartTextView::~MGLSpriteSmartTextView() {
    if (MGLSprite* pParent = GetParent()) {
        if (Lock(100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        }
    }
    if (IsBuffered()) {
        ReleaseBuffer();
    }
    DeleteLines();
}

MGLObject* MGLSpriteSmartTextView::Duplicate() {
    MGLSpriteLockScope lock(this, __LINE__);
    return new MGLSpriteSmartTextView(*this);
}

// The style holds bare pointers into the three string members. This must run after any change to
// those strings or to the whole style, and before lines are made from it.
void MGLSpriteSmartTextView::PointStyleAtStrings() {
    m_style.text.font.strFace = m_strFace.GetText();
    m_style.fontRuby.strFace = m_strRubyFace.GetText();
    m_style.text.context.strProhibition = m_strProhibition.GetText();
}

// A pitch below 1 in the style means none is set, and the font size serves instead.
int32_t MGLSpriteSmartTextView::GetLinePitch() const {
    return m_style.text.context.pitchLine >= 1 ? m_style.text.context.pitchLine
                                               : m_style.text.font.nSize;
}

// ------------------------------------------------------------ lines

void MGLSpriteSmartTextView::DeleteLines() {
    for (std::unique_ptr<Line>& pLine : m_lines) {
        if (pLine->pSprite != nullptr) {
            // RemoveChild takes the sprite out of the child list and the delete frees it; the line
            // record holds a plain pointer, so the view does this itself.
            RemoveChild(pLine->pSprite);
            delete pLine->pSprite;
            pLine->pSprite = nullptr;
        }
    }
    m_lines.clear();
}

// Cuts the parsed content into lines at newlines in top-level text and after top-level br
// elements; a br nested in another element does not split. At least one line results, even from
// empty text. All cached heights are lost, so a layout must follow.
void MGLSpriteSmartTextView::SplitLines() {
    DeleteLines();
    SSystem::SXMLDocument document;
    mglParseMarkupContent(m_strText, &document);
    m_lines.push_back(std::make_unique<Line>());
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        const SSystem::SXMLDocument* pNode = document.GetChildAt(i);
        if (pNode->GetNodeType() == SSystem::SXMLDocument::nodeText) {
            const SSystem::SString& text = pNode->GetText();
            const char16_t* p = text.GetText();
            const uint32_t n = text.GetLength();
            uint32_t nStart = 0;
            for (uint32_t k = 0; k < n; ++k) {
                if (p[k] != u'\n') {
                    continue;
                }
                SSystem::SString piece;
                // The newline stays with the line it ends: "a\nb" gives "a\n" and "b", and a
                // trailing newline leaves an empty last line.
                piece.AssignText(p + nStart, static_cast<int>(k + 1 - nStart));
                m_lines.back()->nodes.AppendText(piece.GetText());
                m_lines.push_back(std::make_unique<Line>());
                nStart = k + 1;
            }
            if (nStart < n) {
                SSystem::SString piece;
                piece.AssignText(p + nStart, static_cast<int>(n - nStart));
                m_lines.back()->nodes.AppendText(piece.GetText());
            }
            continue;
        }
        // The parsed document is local to this method, so the line gets its own copy of the node.
        m_lines.back()->nodes.AppendChild(SSystem::SXMLDocument::SXMLDocumentCopy(*pNode));
        if (pNode->GetNodeType() == SSystem::SXMLDocument::nodeElement &&
            pNode->GetTag() == u"br") {
            m_lines.push_back(std::make_unique<Line>());
        }
    }
    Invalidate(nullptr);
}

void MGLSpriteSmartTextView::LayoutVisibleLines() {
    int64_t t = 0;
    bool bBeyond = false;
    const int64_t nPitch = GetLinePitch();
    for (std::unique_ptr<Line>& pLine : m_lines) {
        Line& line = *pLine;
        // Below the view a line loses its sprite but keeps any cached top and height, which
        // GetContentHeight still uses.
        if (bBeyond) {
            if (line.pSprite != nullptr) {
                RemoveChild(line.pSprite);
                delete line.pSprite;
                line.pSprite = nullptr;
            }
            continue;
        }
        // An unmeasured line needs a sprite even above the view, because its height places all
        // lines after it. A measured one gets a sprite again only if its bottom lies below the
        // scroll position.
        if (line.pSprite == nullptr &&
            (line.height == -1 || int64_t{line.y} + line.height - m_nScrollY > 0)) {
            auto* pMessage = new MGLSpriteMessage;
            pMessage->SetTextStyle(&m_style.text);
            pMessage->SetRubyFontStyle(&m_style.fontRuby);
            pMessage->AttachSkin(m_refSkin.Get());
            pMessage->SetLinkDecorations(m_style.decoLink);
            pMessage->AddMessageDocument(&line.nodes);
            pMessage->FlushMessage();
            line.y = SmartViewSaturate(t);
            const MGLPoint pen = pMessage->GetNextMessagePoint();
            int64_t h = pen.y;
            // A pen past the left margin means the last row is still open and not yet counted in
            // pen.y. With pitch 20 and margin 0, a pen at (35, 0) gives height 20, and so does one
            // at (0, 20).
            if (pen.x > m_style.text.context.rectWritable.left) {
                h += nPitch;
            }
            // Never negative, so the -1 that marks an unmeasured line cannot come out of a
            // measurement.
            line.height = std::clamp<int32_t>(SmartViewSaturate(h), 0, INT32_MAX / 4);
            line.pSprite = pMessage;
            AddChild(pMessage);
        }
        t = int64_t{line.y} + line.height;
        if (line.pSprite != nullptr) {
            // The line ends at or above the view's top edge. This also frees sprites made just
            // above only to measure a line.
            if (t - m_nScrollY < 1) {
                RemoveChild(line.pSprite);
                delete line.pSprite;
                line.pSprite = nullptr;
            } else {
                line.pSprite->SetPosition(-static_cast<double>(m_nScrollX),
                                          static_cast<double>(int64_t{line.y} - m_nScrollY));
            }
        }
        if (t - m_nScrollY >= m_nViewHeight) {
            bBeyond = true;
        }
    }
    Invalidate(nullptr);
}

// Layout measures lines from the top, so the measured ones form an unbroken run at the start.
// Going back from the end, each unmeasured line counts as one pitch until the last measured line
// adds its bottom edge. Ten lines of pitch 20 with four measured down to 80 give 6 * 20 + 80 =
// 200. The result is an estimate until the last line is measured.
int32_t MGLSpriteSmartTextView::GetContentHeight() {
    MGLSpriteLockScope lock(this, __LINE__);
    int64_t nHeight = 0;
    for (size_t i = m_lines.size(); i-- > 0;) {
        const Line& line = *m_lines[i];
        if (line.height == -1) {
            nHeight += GetLinePitch();
            continue;
        }
        nHeight += int64_t{line.y} + line.height;
        break;
    }
    return SmartViewSaturate(nHeight);
}

// The lower limit is applied last so that content shorter than the view ends at 0. Content 200 in
// a view of 50 holds a position of 180 to 150; content 30 gives -20, then 0.
void MGLSpriteSmartTextView::ClampPosition() {
    const int64_t nContent = GetContentHeight();
    if (nContent < int64_t{m_nViewHeight} + m_nScrollY) {
        m_nScrollY = SmartViewSaturate(nContent - m_nViewHeight);
    }
    if (m_nScrollY < 0) {
        m_nScrollY = 0;
    }
}

void MGLSpriteSmartTextView::UpdateScrollBar() {
    MGLSprite* pBar = m_refScrollBar.Get();
    if (pBar == nullptr) {
        return;
    }
    // The range is the furthest scroll position, content less view height. It is set before the
    // position because MGLSpriteScrollBar holds positions to its range.
    pBar->SetScrollRange(SmartViewSaturate(int64_t{GetContentHeight()} - m_nViewHeight),
                         scrollDefault);
    pBar->SetScrollPos(m_nScrollY, scrollDefault);
}

// ------------------------------------------------------------ text and style

SSystem::SString MGLSpriteSmartTextView::GetText() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_strText;
}

void MGLSpriteSmartTextView::SetText(const SSystem::SString& strText) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_strText = strText;
    SplitLines();
    LayoutVisibleLines();
}

// The resolved face is used for both the text and the ruby; the second argument is ignored.
void MGLSpriteSmartTextView::SetTextFont(const SSystem::SString& strFont, int32_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_strFace = strFont;
    mglResolveFaceList(m_strFace);
    m_strRubyFace = m_strFace;
    PointStyleAtStrings();
    SplitLines();
    LayoutVisibleLines();
}

// Takes over everything but the view action, which stays as it was. A null style is ignored, a
// missing ruby face falls back to the text face, and a missing prohibition string to the built-in
// one.
void MGLSpriteSmartTextView::SetMessageStyle(const MGLSpriteMessage::MessageStyle* pStyle) {
    if (pStyle == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    const MGLSpriteMessage::ViewActionStyle viewAction = m_style.viewAction;
    m_strFace = pStyle->text.font.strFace != nullptr ? pStyle->text.font.strFace : u"";
    m_strRubyFace =
        pStyle->fontRuby.strFace != nullptr ? pStyle->fontRuby.strFace : m_strFace.GetText();
    m_strProhibition = pStyle->text.context.strProhibition != nullptr
                           ? pStyle->text.context.strProhibition
                           : g_wszLetteringProhibition;
    m_style = *pStyle;
    m_style.viewAction = viewAction;
    m_style.text.font.nSize =
        std::clamp(m_style.text.font.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    // A ruby size of 0 asks for two fifths of the text size, taken after clamping: text size 20
    // gives 8.
    if (m_style.fontRuby.nSize == 0) {
        m_style.fontRuby.nSize = m_style.text.font.nSize * 2 / 5;
    }
    PointStyleAtStrings();
    SplitLines();
    LayoutVisibleLines();
}

// Does not remake the lines; the new skin reaches the sprites made from here on.
void MGLSpriteSmartTextView::AttachSkin(MGLSkinManager* pSkin) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_refSkin = pSkin;
}

// Drops the old size and buffer first, so when the new buffer cannot be made the view is left 0 by
// 0 and the error is returned. No layout runs here; the next one uses the new height.
int MGLSpriteSmartTextView::SetViewSize(int32_t nWidth, int32_t nHeight, bool bBuffered) {
    MGLSpriteLockScope lock(this, __LINE__);
    ReleaseViewSize();
    if (bBuffered) {
        const int nResult = CreateBuffer(nWidth, nHeight, formatARGB, 32, 0, false, false, 0);
        if (nResult != 0) {
            ReleaseBuffer();
            return nResult;
        }
    }
    m_nViewWidth = nWidth;
    m_nViewHeight = nHeight;
    return 0;
}

void MGLSpriteSmartTextView::ReleaseViewSize() {
    MGLSpriteLockScope lock(this, __LINE__);
    if (IsBuffered()) {
        ReleaseBuffer();
    }
    m_nViewWidth = 0;
    m_nViewHeight = 0;
}

bool MGLSpriteSmartTextView::GetBounds(MGLBoundRect* pRect) {
    MGLBoundRect own;
    const bool bOwn = MGLSprite::GetBounds(&own);
    if (m_nViewWidth == 0 && m_nViewHeight == 0) {
        if (bOwn) {
            *pRect = own;
        }
        return bOwn;
    }
    // Bounds include their edges, so a view of 100 by 50 covers 0 to 99 and 0 to 49.
    MGLBoundRect view = {0, 0, SmartViewSaturate(int64_t{m_nViewWidth} - 1),
                         SmartViewSaturate(int64_t{m_nViewHeight} - 1)};
    *pRect = bOwn ? mglUnionBoundRect(own, view) : view;
    return true;
}

// ------------------------------------------------------------ scrolling

int32_t MGLSpriteSmartTextView::GetScrollPos(int32_t iDirection) {
    return iDirection == scrollHorz ? m_nScrollX : m_nScrollY;
}

// Stores the position as given, without ClampPosition and without telling the attached bar. Any
// direction other than scrollHorz means vertical.
void MGLSpriteSmartTextView::SetScrollPos(int32_t nPos, int32_t iDirection) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (iDirection == scrollHorz) {
        m_nScrollX = nPos;
    } else {
        m_nScrollY = nPos;
    }
    LayoutVisibleLines();
}

// Returns the whole content height, whereas UpdateScrollBar hands the bar that height less the
// view's.
int32_t MGLSpriteSmartTextView::GetScrollRange(int32_t iDirection) {
    return iDirection == scrollHorz ? 0 : GetContentHeight();
}

// Serves the vertical direction only. Any sprite can be kept as the bar and receive range and
// position, but only an MGLSpriteScrollBar can report back through the listener.
void MGLSpriteSmartTextView::AttachScrollBar(MGLSprite* pScrollBar, int32_t iDirection) {
    if (iDirection != scrollDefault && iDirection != scrollVert) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    m_refScrollBar = pScrollBar;
    if (auto* pBar = vslDynamicCast<MGLSpriteScrollBar>(pScrollBar)) {
        pBar->SetScrollListener(this);
    }
}

void MGLSpriteSmartTextView::DetachScrollBar(MGLSprite* pScrollBar, int32_t iDirection) {
    if (iDirection != scrollDefault && iDirection != scrollVert) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    if (pScrollBar != nullptr && m_refScrollBar.Get() == pScrollBar) {
        m_refScrollBar = nullptr;
        if (auto* pBar = vslDynamicCast<MGLSpriteScrollBar>(pScrollBar)) {
            // The bar may meanwhile report to another listener, which must stay connected.
            if (pBar->GetScrollListener() == this) {
                pBar->SetScrollListener(nullptr);
            }
        }
    }
}

bool MGLSpriteSmartTextView::OnScroll(MGLSpriteScrollBar* pScrollBar, int32_t) {
    if (pScrollBar == nullptr) {
        return false;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    // The bar is the source of this change, so nothing is written back to it.
    m_nScrollY = pScrollBar->GetScrollPos(scrollDefault);
    LayoutVisibleLines();
    // False leaves the notification untaken, so the bar goes on to report it to its parent as a
    // command.
    return false;
}

// Starts a drag. The capture keeps mouse moves coming to the view, and OnLButtonUp or OnMouseLeave
// ends both.
bool MGLSpriteSmartTextView::OnLButtonDown(double x, double y, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    if ((GetUIFlags() & uiTabStop) != 0) {
        SetKeyFocus();
    }
    m_ptLast = MGLRealPoint{x, y};
    m_bDragging = true;
    SetMouseCapture();
    return true;
}

bool MGLSpriteSmartTextView::OnMouseMove(double x, double y, uint64_t nFlags) {
    {
        MGLSpriteLockScope lock(this, __LINE__);
        if (m_bDragging && std::isfinite(y)) {
            // The scroll position is whole pixels, so the movement is rounded; the clamp keeps the
            // later conversion to an integer in range.
            const double d = std::nearbyint(std::clamp(y - m_ptLast.y, -1e9, 1e9));
            if (d != 0.0) {
                // The content follows the pointer: dragging down by 5 lowers the scroll position
                // by 5.
                m_nScrollY = SmartViewSaturate(int64_t{m_nScrollY} - static_cast<int64_t>(d));
                ClampPosition();
                LayoutVisibleLines();
                // Follows the layout because newly measured lines can change the content height
                // and with it the bar's range.
                UpdateScrollBar();
                // The reference point moves only after a whole-pixel step, so slow movement adds
                // up: from 10.0, a move to 10.4 does nothing and 10.8 then scrolls by 1.
                m_ptLast = MGLRealPoint{x, y};
            }
        }
    }
    // The lock scope above has ended before the base handler runs.
    return MGLSprite::OnMouseMove(x, y, nFlags);
}

bool MGLSpriteSmartTextView::OnLButtonUp(double, double, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_bDragging) {
        ReleaseMouseCapture();
        m_bDragging = false;
    }
    return true;
}

void MGLSpriteSmartTextView::OnMouseLeave(uint64_t nFlags) {
    {
        MGLSpriteLockScope lock(this, __LINE__);
        if (m_bDragging) {
            ReleaseMouseCapture();
            m_bDragging = false;
        }
    }
    MGLSprite::OnMouseLeave(nFlags);
}

bool MGLSpriteSmartTextView::OnMouseWheel(int32_t nDelta, double, double, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    // A delta of 256 scrolls by one line pitch, and positive values go down the text: 128 at pitch
    // 20 moves 10 pixels. The division drops fractions, so a delta of 10 at that pitch moves
    // nothing.
    m_nScrollY = SmartViewSaturate(int64_t{m_nScrollY} + int64_t{nDelta} * GetLinePitch() / 256);
    ClampPosition();
    LayoutVisibleLines();
    UpdateScrollBar();
    return true;
}

// ------------------------------------------------------------ saving

int MGLSpriteSmartTextView::Save(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    // The line sprites are not part of the record: they are made again from
    // the text.
    for (std::unique_ptr<Line>& pLine : m_lines) {
        if (pLine->pSprite != nullptr) {
            RemoveChild(pLine->pSprite);
            delete pLine->pSprite;
            pLine->pSprite = nullptr;
        }
    }
    const int nResult = MGLSprite::Save(pFile);
    // Runs before the result is checked, so the visible lines return even when the base record
    // could not be written.
    LayoutVisibleLines();
    if (nResult != 0) {
        return nResult;
    }
    // The order from here is the record's format, and Load reads it alike: three strings, style
    // bytes, skin name, five words, text.
    if (pFile->WriteString(m_strFace) != 0 || pFile->WriteString(m_strRubyFace) != 0 ||
        pFile->WriteString(m_strProhibition) != 0) {
        return 1;
    }
    uint8_t style[kStyleBinarySize];
    SmartViewStyleToBinary(m_style, style);
    if (pFile->Write(style, kStyleBinarySize) != kStyleBinarySize) {
        return 1;
    }
    // The skin is stored by its name in the current saving mapper; without a mapper or a skin the
    // name stays empty.
    SSystem::SString strSkin;
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper != nullptr && m_refSkin.Get() != nullptr) {
        strSkin = pMapper->GetObjectName(m_refSkin.Get());
    }
    if (pFile->WriteString(strSkin) != 0) {
        return 1;
    }
    const uint32_t words[] = {IsBuffered() ? 1u : 0u, static_cast<uint32_t>(m_nViewWidth),
                              static_cast<uint32_t>(m_nViewHeight),
                              static_cast<uint32_t>(m_nScrollX), static_cast<uint32_t>(m_nScrollY)};
    for (uint32_t w : words) {
        if (!mglWriteRecordWord(pFile, w)) {
            return 1;
        }
    }
    return pFile->WriteString(m_strText) != 0 ? 1 : 0;
}

// The view's fields are read into locals first, so a record that breaks off leaves them unchanged,
// though the base sprite has already loaded. A refused view size does not stop the load: text,
// style and scroll position are still taken, and the result is 1.
int MGLSpriteSmartTextView::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    // The sprite's own record may bring children; the lines are made anew.
    SSystem::SString strFace, strRubyFace, strProhibition, strSkin, strText;
    uint8_t style[kStyleBinarySize];
    uint32_t words[5] = {};
    if (pFile->ReadString(strFace) != 0 || pFile->ReadString(strRubyFace) != 0 ||
        pFile->ReadString(strProhibition) != 0 ||
        pFile->Read(style, kStyleBinarySize) != kStyleBinarySize ||
        pFile->ReadString(strSkin) != 0) {
        return 1;
    }
    for (uint32_t& w : words) {
        if (!mglReadRecordWord(pFile, w)) {
            return 1;
        }
    }
    if (pFile->ReadString(strText) != 0) {
        return 1;
    }
    m_strFace = strFace;
    m_strRubyFace = strRubyFace;
    m_strProhibition = strProhibition;
    // The style's string pointers are set again by PointStyleAtStrings below, once strings and
    // style are both in place.
    SmartViewStyleFromBinary(&m_style, style);
    m_style.text.font.nSize =
        std::clamp(m_style.text.font.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    m_style.fontRuby.nSize =
        std::clamp(m_style.fontRuby.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    PointStyleAtStrings();
    MGLSkinManager* pSkin = nullptr;
    if (MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent()) {
        if (!strSkin.IsEmpty()) {
            // A name that is unknown or belongs to an object of another class leaves the view
            // without a skin.
            pSkin = vslDynamicCast<MGLSkinManager>(pMapper->GetObjectByName(strSkin));
        }
    }
    m_refSkin = pSkin;
    const int32_t nWidth = static_cast<int32_t>(words[1]);
    const int32_t nHeight = static_cast<int32_t>(words[2]);
    int nView = 0;
    const bool bBuffered = (words[0] & 1) != 0;
    // The product is formed in 64 bits. The pixel limit concerns buffered views only and admits
    // 4096 by 4096, exactly 2^24, but not one row more.
    if (nWidth < 0 || nHeight < 0 || nWidth > kMessageMaxCoordinate ||
        nHeight > kMessageMaxCoordinate ||
        (bBuffered && int64_t{nWidth} * nHeight > kSmartViewMaxBufferPixels)) {
        ReleaseViewSize();  // a size no view has
        nView = 1;
    } else if (nWidth != 0 && nHeight != 0) {
        nView = SetViewSize(nWidth, nHeight, bBuffered);
    } else {
        ReleaseViewSize();
    }
    m_nScrollX = static_cast<int32_t>(words[3]);
    m_nScrollY = static_cast<int32_t>(words[4]);
    m_strText = strText;
    // Runs last because the layout depends on the style, skin, view height and scroll position
    // restored above.
    SplitLines();
    LayoutVisibleLines();
    return nView != 0 ? 1 : 0;
}

}  // namespace MirelGL
