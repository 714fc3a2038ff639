// Markup processing of the message sprite: every node added to a message is
// processed once, in document order, against the message's current pen,
// font, decoration, view action and time cursor. Text nodes become
// character fragments through a letterer; elements change the state for
// their content or add ruby, links and inline images.
//
// The markup is untrusted: nesting deeper than kMessageMaxNesting ends the
// processing with its own result (kMessageResultTooDeep), numbers saturate
// before they are held to their ranges (font sizes as the font service
// takes them, pitches and offsets to kMessageMaxCoordinate, border widths
// to the letterer's border limit, times to kMessageMaxTime), and a message
// holds at most kMessageMaxFragments fragments.
#include <algorithm>
#include <climits>
#include <unordered_map>

#include "common/sprite/mglx_sprite_message.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"

namespace MirelGL {

namespace {

using SSystem::SString;
using SSystem::SXMLDocument;

// Far above every range the values are held to, yet small enough that one more step of v * 10 + 9
// (about 1.1e13) cannot overflow 64 bits.
constexpr int64_t kMarkupNumberCap = int64_t{1} << 40;

// Also skips the blanks ahead of a number in both readers below; blanks after a sign or after "0x"
// are not skipped and end the number without digits.
bool MarkupIsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// A decimal integer with an optional leading sign (*pSign +1, -1 or 0
// without one), saturated far beyond every range it is held to; false
// without digits.
bool MarkupReadDecimal(const SString* pText, int64_t* pValue, int* pSign) {
    // A null text is how a missing attribute arrives, so callers can pass the result of
    // FindAttribute straight in.
    if (pText == nullptr) {
        return false;
    }
    const char16_t* p = pText->GetText();
    uint32_t n = pText->GetLength();
    uint32_t i = 0;
    while (i < n && MarkupIsBlank(p[i])) {
        ++i;
    }
    // The sign is kept apart from the value because callers treat "+4" (relative) and "4"
    // (absolute) differently, and a value alone could not tell them apart.
    int nSign = 0;
    if (i < n && (p[i] == u'+' || p[i] == u'-')) {
        nSign = p[i] == u'+' ? 1 : -1;
        ++i;
    }
    int64_t v = 0;
    bool bDigits = false;
    while (i < n && p[i] >= u'0' && p[i] <= u'9') {
        // Once at the cap, further digits leave the value there, so a digit string of any length
        // is read to its end without overflow.
        v = std::min<int64_t>(v * 10 + (p[i] - u'0'), kMarkupNumberCap);
        bDigits = true;
        ++i;
    }
    // On failure neither output is written, so callers keep what they had. Text after the digits
    // is ignored: "12px" gives 12.
    if (!bDigits) {
        return false;
    }
    *pValue = nSign < 0 ? -v : v;
    if (pSign != nullptr) {
        *pSign = nSign;
    }
    return true;
}

// An integer attribute (decimal), or the default.
int64_t MarkupInteger(const SXMLDocument* pElement, const char16_t* pwszName, int64_t nDefault) {
    int64_t v = 0;
    // A missing attribute and one without digits both give the default; the sign only makes the
    // value negative here.
    return MarkupReadDecimal(pElement->FindAttribute(pwszName), &v, nullptr) ? v : nDefault;
}

// A hexadecimal attribute ("0x" allowed), its low 32 bits; false without
// digits.
bool MarkupReadHex(const SString* pText, uint32_t* pValue) {
    if (pText == nullptr) {
        return false;
    }
    const char16_t* p = pText->GetText();
    uint32_t n = pText->GetLength();
    uint32_t i = 0;
    while (i < n && MarkupIsBlank(p[i])) {
        ++i;
    }
    // The prefix is skipped only when both characters are there, so a lone "0" still counts as a
    // digit, while "0x" with nothing after it has no digits and gives false.
    if (i + 1 < n && p[i] == u'0' && (p[i + 1] == u'x' || p[i + 1] == u'X')) {
        i += 2;
    }
    uint64_t v = 0;
    bool bDigits = false;
    bool bOver = false;
    for (; i < n; ++i) {
        const char16_t c = p[i];
        uint32_t d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            d = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else {
            break;
        }
        // v holds at most 32 bits before the shift, so the 36-bit result fits. bOver remembers
        // that a digit once went past 32 bits, since the mask drops that evidence.
        v = (v << 4) | d;
        bOver = bOver || v > 0xFFFFFFFFu;
        v &= 0xFFFFFFFFu;
        bDigits = true;
    }
    // A value past 32 bits comes out as 0xFFFFFFFF, not as its low bits: "1FFFFFFFF" gives
    // 0xFFFFFFFF. Eight digits or fewer are exact.
    if (!bDigits) {
        return false;
    }
    *pValue = bOver ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

// Holds v to -nLimit through nLimit. The limit must not be negative, because std::clamp needs its
// lower bound at or below the upper one.
int32_t MarkupClamp(int64_t v, int32_t nLimit) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -int64_t{nLimit}, nLimit));
}

// Positions are computed in 64 bits and narrowed here, so a sum past the 32-bit range stops at its
// edge instead of wrapping round to the other side.
int32_t MarkupSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A new image that takes over the buffer (one reference), or null.
MGLImageObject* MarkupImageOf(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    auto* pImage = new MGLImage;
    // The caller's reference goes with the buffer: a caller that wants to keep using the buffer
    // must take its own reference first, as ImageOf does.
    pImage->SetImageObject(new MGLSmartImage(pBuffer), true);
    return pImage;
}

// The decorated glyph images of one text, by character: the first glyph
// of a character is decorated, later ones take a reference to its pixels.
class MarkupDecoratedGlyphs {
public:
    MarkupDecoratedGlyphs() = default;
    // Not copyable, because the destructor gives back one reference per entry and a copy would
    // give the same ones back twice.
    MarkupDecoratedGlyphs(const MarkupDecoratedGlyphs&) = delete;
    MarkupDecoratedGlyphs& operator=(const MarkupDecoratedGlyphs&) = delete;
    ~MarkupDecoratedGlyphs() {
        for (const auto& entry : m_images) {
            mglReleaseImageBuffer(entry.second);
        }
    }

    // A new image of the glyph decorated; the glyph's own image is used up
    // (its pointer becomes null).
    MGLImageObject* ImageOf(MGLLetterer* pLetterer, const MGLLetteringDecoration* pDecoration,
                            MGLLetterer::Glyph* pGlyph) {
        // The map is keyed by character alone, so one object must serve one font and one
        // decoration only; with either changed, a stale picture would be reused.
        auto it = m_images.find(pGlyph->wch);
        if (it == m_images.end()) {
            pLetterer->DecorateGlyph(pDecoration, pGlyph);
            if (pGlyph->pImage == nullptr) {
                return nullptr;
            }
            it = m_images.emplace(pGlyph->wch, pGlyph->pImage).first;
            // The map's own reference. It has to be taken before the release below, which would
            // otherwise drop the buffer the map has just stored.
            mglAddRefImageBuffer(pGlyph->pImage);
        }
        // For a first glyph this gives back the reference the glyph held; for a later one it frees
        // that glyph's undecorated image. The cached buffer then gains one reference for the new
        // image, so after three equal characters it holds four: three images and the map.
        mglReleaseImageBuffer(pGlyph->pImage);
        pGlyph->pImage = nullptr;
        mglAddRefImageBuffer(it->second);
        return MarkupImageOf(it->second);
    }

private:
    std::unordered_map<uint32_t, MGLImageBuffer*> m_images;
};

}  // namespace

// ------------------------------------------------------------ state

void MGLSpriteMessage::SaveState(MarkupState* pState) const {
    // The whole context is copied, the pen included, but RestoreState does not put the pen back.
    // The time cursor and the view action are not part of the state; ProcessPhrase and
    // ProcessSpeed keep those themselves.
    pState->context = m_context;
    pState->decoration = m_decoration;
    pState->strFace = m_strFaceCurrent;
    pState->font = m_fontCurrent;
}

// Copies the layout settings field by field and leaves ptPen alone, so that what follows an
// element goes on where its content ended. Assigning the whole context would throw the pen back to
// the start of the element and print over its content.
void MGLSpriteMessage::RestoreState(const MarkupState& state) {
    const MGLLetteringContext& c = state.context;
    m_context.rectWritable = c.rectWritable;
    m_context.typeAlignment = c.typeAlignment;
    m_context.flagVertical = c.flagVertical;
    m_context.pitchChar = c.pitchChar;
    m_context.offsetChar = c.offsetChar;
    m_context.scalePitch = c.scalePitch;
    m_context.pitchLine = c.pitchLine;
    m_context.widthIndent = c.widthIndent;
    m_context.minHyphening = c.minHyphening;
    m_context.maxProhibition = c.maxProhibition;
    m_decoration = state.decoration;
    m_strFaceCurrent = state.strFace;
    m_fontCurrent = state.font;
    // Comes last, after both the face and the font fields are back, as ProcessFont also calls it
    // once its own changes are made.
    SetFontProxy();
}

void MGLSpriteMessage::UniteContentBounds(const MGLBoundRect& rect) {
    // The first rectangle replaces the stored one. Uniting with a rectangle that is not yet valid
    // would stretch the bounds to cover an area without content.
    if (!m_bContentValid) {
        m_rectContent = rect;
        m_bContentValid = true;
        return;
    }
    m_rectContent = mglUnionBoundRect(m_rectContent, rect);
}

// ------------------------------------------------------------ nodes

int MGLSpriteMessage::ProcessNode(const SXMLDocument* pNode, uint32_t nDepth) {
    // Missing nodes and node kinds other than document, text and element count as done. A result
    // other than 0 stops the processing of the siblings that follow.
    if (pNode == nullptr) {
        return 0;
    }
    switch (pNode->GetNodeType()) {
        case SXMLDocument::nodeDocument:
            return ProcessChildren(pNode, nDepth);
        case SXMLDocument::nodeText:
            return ProcessText(pNode->GetText());
        case SXMLDocument::nodeElement:
            break;
        default:
            return 0;
    }
    // Only elements are held to the limit, before their tag is looked at; text directly inside the
    // deepest allowed element is still laid out. Depth grows by one in ProcessChildren, so every
    // handler passes its own nDepth on unchanged.
    if (nDepth >= kMessageMaxNesting) {
        return kMessageResultTooDeep;
    }
    const SString& tag = pNode->GetTag();
    if (tag == u"font") {
        return ProcessFont(pNode, nDepth);
    }
    if (tag == u"style") {
        return ProcessStyle(pNode, nDepth);
    }
    if (tag == u"center") {
        return ProcessAlign(pNode, nDepth, letterAlignCenter);
    }
    if (tag == u"right") {
        return ProcessAlign(pNode, nDepth, letterAlignEnd);
    }
    if (tag == u"left") {
        return ProcessAlign(pNode, nDepth, letterAlignStart);
    }
    if (tag == u"phrase") {
        return ProcessPhrase(pNode, nDepth);
    }
    if (tag == u"br") {
        LayoutLineFeed();
        return 0;
    }
    if (tag == u"ruby") {
        return ProcessRuby(pNode, nDepth);
    }
    if (tag == u"a") {
        return ProcessLink(pNode);
    }
    if (tag == u"xfont") {
        return ProcessInlineImage(pNode);
    }
    if (tag == u"speed") {
        return ProcessSpeed(pNode, nDepth);
    }
    if (tag == u"wait") {
        return ProcessWait(pNode);
    }
    // An element with an unknown tag has no effect of its own, but its content is processed as if
    // the tag were not there.
    return ProcessChildren(pNode, nDepth);
}

// Ends at the first child that does not give 0 and hands that result up. Handlers that saved state
// restore it before passing the result on.
int MGLSpriteMessage::ProcessChildren(const SXMLDocument* pNode, uint32_t nDepth) {
    for (uint32_t i = 0; i < pNode->GetChildCount(); ++i) {
        const int nResult = ProcessNode(pNode->GetChildAt(i), nDepth + 1);
        if (nResult != 0) {
            return nResult;
        }
    }
    return 0;
}

// Lays the text out from the current pen, which the layout moves on in m_context, then turns each
// glyph with an image into a fragment. Gives 2 when part of the text was not laid out or the
// fragments ran out, 0 otherwise.
int MGLSpriteMessage::ProcessText(const SString& strText) {
    if (strText.IsEmpty()) {
        return 0;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    MGLLetterer letterer;
    // Glyphs past the fragment limit would never be kept: the layout ends
    // with the line that reaches it, as in a full box.
    letterer.SetInkedGlyphLimit(static_cast<uint32_t>(
        kMessageMaxFragments - std::min<size_t>(m_fragments.size(), kMessageMaxFragments)));
    const uint32_t nDone = letterer.Layout(m_pFont, &m_context, strText.GetText());
    // Bound rectangles include their right and bottom edges, hence the - 1: x = 10 with width 5
    // covers 10 to 14. Without glyphs there are no bounds to unite.
    if (letterer.GetGlyphCount() != 0) {
        MGLRect r;
        letterer.GetBounds(&r);
        UniteContentBounds(MGLBoundRect{r.x, r.y, MarkupSaturate(int64_t{r.x} + r.width - 1),
                                        MarkupSaturate(int64_t{r.y} + r.height - 1)});
    }
    // Layout gives the number of characters it consumed; fewer than the text holds means that the
    // rest did not fit.
    bool bFull = nDone < strText.GetLength();
    // Only the glyphs that become fragments are decorated, and each
    // character once: its later fragments share the decorated pixels (one
    // font and one decoration hold for the whole text).
    MarkupDecoratedGlyphs decorated;
    for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i) {
        MGLLetterer::Glyph* g = letterer.GetGlyph(i);
        // Glyphs without an image take up room in the layout but become no fragment and cost no
        // display time.
        if (g->pImage == nullptr) {
            continue;
        }
        // Tested before ImageOf, so that no image is made that no fragment would own.
        if (!FragmentRoom()) {
            bFull = true;
            break;
        }
        Fragment f;
        f.pImage = decorated.ImageOf(&letterer, &m_decoration, g);
        f.xPos = g->xPos;
        f.yPos = g->yPos;
        f.xOrigin = g->xOrigin;
        f.yOrigin = g->yOrigin;
        f.xAdvance = g->xAdvance;
        f.yAdvance = g->yAdvance;
        // The fragment takes the cursor as it stands and only then is the cursor moved on:
        // starting at 0 with 50 ms per character, three glyphs show at 0, 50 and 100.
        f.msecShow = m_msecCursor;
        m_fragments.push_back(f);
        AdvanceCursor(m_style.viewAction.msecPerChar);
    }
    UpdateTotal();
    InvalidateBounds();
    return bFull ? 2 : 0;
}

// Lays out a single newline for its effect on the pen in m_context. The letterer is dropped, so
// neither fragments nor content bounds come of it.
void MGLSpriteMessage::LayoutLineFeed() {
    MGLLetterer letterer;
    letterer.Layout(m_pFont, &m_context, u"\n");
}

// ------------------------------------------------------------ elements

int MGLSpriteMessage::ProcessFont(const SXMLDocument* pElement, uint32_t nDepth) {
    // Font, pitch and decoration changes last until RestoreState at the end; the pen and the time
    // cursor carry on past the element.
    MarkupState saved;
    SaveState(&saved);
    MGLLetteringContext& ctx = m_context;
    int64_t v = 0;
    int nSign = 0;
    if (MarkupReadDecimal(pElement->FindAttribute(u"size"), &v, &nSign)) {
        // A pitch of 0 is automatic. It is made explicit from the old font size, so this must come
        // before nSize changes, or a relative size would be added on top of the new one.
        if (ctx.pitchLine == 0) {
            ctx.pitchLine = m_fontCurrent.nSize;
        }
        // With font size 20 and automatic pitch, "+4" gives size 24 and pitch 24. Without a sign
        // the pitch only grows: "30" gives size 30 and pitch 30, while "10" gives size 10 and
        // leaves the pitch at 20.
        if (nSign != 0) {
            m_fontCurrent.nSize =
                MarkupClamp(int64_t{m_fontCurrent.nSize} + v, kTextStyleMaxFontSize);
            ctx.pitchLine = MarkupClamp(int64_t{ctx.pitchLine} + v, kMessageMaxCoordinate);
        } else {
            m_fontCurrent.nSize = MarkupClamp(v, kTextStyleMaxFontSize);
            ctx.pitchLine = MarkupClamp(std::max<int64_t>(ctx.pitchLine, v), kMessageMaxCoordinate);
        }
    }
    if (const SString* pFace = pElement->FindAttribute(u"face")) {
        m_strFaceCurrent = *pFace;
    }
    // A missing attribute keeps the inherited style. One that is present first clears the style,
    // and only the exact text "true" sets it again, so any other value turns it off. Bold works
    // the same way.
    if (const SString* pItalic = pElement->FindAttribute(u"italic")) {
        m_fontCurrent.nStyles &= ~styleItalic;
        if (*pItalic == u"true") {
            m_fontCurrent.nStyles |= styleItalic;
        }
    }
    if (const SString* pBold = pElement->FindAttribute(u"bold")) {
        m_fontCurrent.nStyles &= ~styleBold;
        if (*pBold == u"true") {
            m_fontCurrent.nStyles |= styleBold;
        }
    }
    // Must follow the size, face and style changes and come before the content, which is laid out
    // with m_pFont.
    SetFontProxy();
    // Read after the size, so it has the last word on the pitch, and an automatic pitch starts
    // from the new font size. From a pitch of 24, "+5" gives 29 and "40" gives 40.
    if (MarkupReadDecimal(pElement->FindAttribute(u"line_height"), &v, &nSign)) {
        if (ctx.pitchLine == 0) {
            ctx.pitchLine = m_fontCurrent.nSize;
        }
        ctx.pitchLine =
            MarkupClamp(nSign != 0 ? int64_t{ctx.pitchLine} + v : v, kMessageMaxCoordinate);
    }
    uint32_t c = 0;
    if (MarkupReadHex(pElement->FindAttribute(u"body_argb"), &c)) {
        m_decoration.rgbaBody = c;
    }
    if (MarkupReadHex(pElement->FindAttribute(u"border_argb"), &c)) {
        m_decoration.rgbaBorder = c;
    }
    // Read as hexadecimal like the colours, so "0A" is 10; the result is then held to the widest
    // border the letterer takes.
    if (MarkupReadHex(pElement->FindAttribute(u"border_width"), &c)) {
        m_decoration.widthBorder = std::min(c, kLetteringMaxBorder);
    }
    if (MarkupReadHex(pElement->FindAttribute(u"shadow_argb"), &c)) {
        m_decoration.rgbaShadow = c;
    }
    // An index rather than a pointer, because the content appends to m_fragments and may move its
    // storage.
    const size_t iFirst = m_fragments.size();
    const int nResult = ProcessChildren(pElement, nDepth);
    // Alignment needs the finished fragments, so it runs after the content, even when that ended
    // early. It stays ahead of RestoreState so that it sees the context the content was laid out
    // with.
    if (const SString* pAlign = pElement->FindAttribute(u"align")) {
        if (*pAlign == u"center") {
            AlignFragments(iFirst, letterAlignCenter);
        } else if (*pAlign == u"right") {
            AlignFragments(iFirst, letterAlignEnd);
        } else if (*pAlign == u"left") {
            AlignFragments(iFirst, letterAlignStart);
        }
    }
    RestoreState(saved);
    return nResult;
}

int MGLSpriteMessage::ProcessStyle(const SXMLDocument* pElement, uint32_t nDepth) {
    MarkupState saved;
    SaveState(&saved);
    MGLSkinManager* pSkin = m_refSkin.Get();
    const SString* pID = pElement->FindAttribute(u"id");
    // Without a skin, an id or a matching style the content is still processed, in the state it
    // inherits.
    if (pSkin != nullptr && pID != nullptr) {
        if (SXMLDocument* pStyleElement = pSkin->FindStyle(pID->GetText())) {
            MGLTextStyle style;
            // The style's face is a bare pointer into this string, so strFace must stay alive
            // until SetTextStyle has run.
            SString strFace(style.font.strFace);
            style.font.strFace = strFace.GetText();
            MGLTextStyle::ReadXML(&style, strFace, pStyleElement);
            // The pen is put back after SetTextStyle, so the content starts at the current
            // position whatever that call does to the context.
            const MGLPoint ptPen = m_context.ptPen;
            SetTextStyle(&style);
            m_context.ptPen = ptPen;
        }
    }
    const int nResult = ProcessChildren(pElement, nDepth);
    RestoreState(saved);
    return nResult;
}

int MGLSpriteMessage::ProcessAlign(const SXMLDocument* pElement, uint32_t nDepth, uint32_t nType) {
    // The content is first laid out as usual and its fragments are moved afterwards. No state is
    // saved because this element changes none beyond the pen.
    const size_t iFirst = m_fragments.size();
    const int nResult = ProcessChildren(pElement, nDepth);
    AlignFragments(iFirst, nType);
    return nResult;
}

void MGLSpriteMessage::AlignFragments(size_t iFirst, uint32_t nType) {
    MGLSpriteLockScope lock(this, __LINE__);
    const bool bVertical = (m_context.flagVertical & 1) != 0;
    // The edge of the writable rectangle in the writing direction: the bottom for vertical text,
    // the right side for horizontal.
    const int64_t nEnd = bVertical ? m_context.rectWritable.bottom : m_context.rectWritable.right;
    const size_t n = m_fragments.size();
    size_t i = iFirst;
    while (i < n) {
        // A line is a run of neighbouring fragments with the same position across the writing
        // direction, y for horizontal text and x for vertical. Each run is measured and moved on
        // its own.
        const auto lineOf = [bVertical](const Fragment& f) { return bVertical ? f.xPos : f.yPos; };
        size_t j = i;
        while (j + 1 < n && lineOf(m_fragments[j + 1]) == lineOf(m_fragments[i])) {
            ++j;
        }
        const Fragment& first = m_fragments[i];
        const Fragment& last = m_fragments[j];
        const int64_t a0 = bVertical ? first.yPos : first.xPos;
        // The extent runs from the start of the first fragment to the end of the last one's
        // advance. With a start of 0, an extent of 60 and an edge at 200, end alignment shifts by
        // 140 and centring by 70.
        const int64_t w =
            (bVertical ? int64_t{last.yPos} + last.yAdvance : int64_t{last.xPos} + last.xAdvance) -
            a0;
        int64_t nShift = 0;
        if (nType == letterAlignEnd) {
            nShift = nEnd - a0 - w;
        } else if (nType == letterAlignCenter) {
            nShift = (nEnd - a0 - w) / 2;
        }
        if (nShift != 0) {
            for (size_t k = i; k <= j; ++k) {
                int32_t& along = bVertical ? m_fragments[k].yPos : m_fragments[k].xPos;
                along = MarkupSaturate(int64_t{along} + nShift);
            }
            // The pen follows the last line, so that later content continues after the moved
            // fragments instead of at their old place. In the example above a pen at 60 goes to
            // 200.
            if (j + 1 == n) {
                int32_t& pen = bVertical ? m_context.ptPen.y : m_context.ptPen.x;
                pen = MarkupSaturate(int64_t{pen} + nShift);
            }
        }
        i = j + 1;
    }
    InvalidateBounds();
}

// Keeps a phrase on one line where it can: the content is processed once, and if its fragments
// fall on more than one line they are discarded and it is processed again after a line feed. The
// second result is taken as it is, so a phrase longer than a line still wraps.
int MGLSpriteMessage::ProcessPhrase(const SXMLDocument* pElement, uint32_t nDepth) {
    MarkupState saved;
    SaveState(&saved);
    MGLSpriteLockScope lock(this, __LINE__);
    // RestoreState covers neither the pen nor the times, so the second pass needs its own copies
    // of them.
    const MGLPoint ptPen = m_context.ptPen;
    const uint32_t nCursor = m_msecCursor;
    const uint32_t nTotal = m_msecTotal;
    const size_t iFirst = m_fragments.size();
    int nResult = ProcessChildren(pElement, nDepth);
    const bool bVertical = (m_context.flagVertical & 1) != 0;
    bool bSpans = false;
    // Comparing each fragment with the first is enough; none or one can never span lines.
    for (size_t k = iFirst + 1; k < m_fragments.size() && !bSpans; ++k) {
        bSpans = bVertical ? m_fragments[k].xPos != m_fragments[iFirst].xPos
                           : m_fragments[k].yPos != m_fragments[iFirst].yPos;
    }
    if (bSpans) {
        // Called while the fragments of the first pass are still in the list.
        InvalidateBounds();
        for (size_t k = iFirst; k < m_fragments.size(); ++k) {
            Fragment& f = m_fragments[k];
            // Fragments hold plain pointers, so shrinking the vector would free nothing: the
            // image, the link's state images and the link itself are deleted by hand.
            delete f.pImage;
            if (f.pLink != nullptr) {
                // The hover pointer may refer to a link about to be deleted and would otherwise be
                // left dangling.
                if (m_pHover == f.pLink) {
                    m_pHover = nullptr;
                }
                for (MGLImageObject* p : f.pLink->apImage) {
                    delete p;
                }
                delete f.pLink;
            }
        }
        m_fragments.resize(iFirst);
        RestoreState(saved);
        m_context.ptPen = ptPen;
        // The phrase starts again at the time it first started.
        m_msecCursor = nCursor;
        m_msecTotal = nTotal;
        // Runs after the state and the pen are back, so the line feed starts from where the phrase
        // began and uses the settings in force there.
        LayoutLineFeed();
        nResult = ProcessChildren(pElement, nDepth);
    }
    return nResult;
}

int MGLSpriteMessage::ProcessRuby(const SXMLDocument* pElement, uint32_t nDepth) {
    MGLSpriteLockScope lock(this, __LINE__);
    const size_t iFirst = m_fragments.size();
    const int nResult = ProcessChildren(pElement, nDepth);
    // Counted before any reading is added, since the reading's fragments go into the same list
    // behind the base ones.
    const size_t nBase = m_fragments.size() - iFirst;
    const SString* pReading = pElement->FindAttribute(u"reading");
    if (nBase == 0 || pReading == nullptr || pReading->IsEmpty()) {
        return nResult;
    }
    const bool bVertical = (m_context.flagVertical & 1) != 0;
    const auto advanceOf = [bVertical](const Fragment& f) -> int64_t {
        return bVertical ? f.yAdvance : f.xAdvance;
    };
    int64_t T = 0;
    for (size_t k = iFirst; k < m_fragments.size(); ++k) {
        T += advanceOf(m_fragments[k]);
    }
    // The reading gets a context of its own with a practically unlimited rectangle: it stays free
    // of the message's line wrapping and leaves the message's pen where the base text ended.
    MGLLetteringContext ctx;
    ctx.flagVertical = m_context.flagVertical;
    ctx.rectWritable = MGLBoundRect{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
    ctx.strProhibition = m_strProhibition.GetText();
    const int32_t nRubySize = m_style.fontRuby.nSize;
    ctx.pitchLine = nRubySize;
    // With an explicit pitch the reading's line takes the space the base font leaves, but at least
    // the ruby size: pitch 30, font 20 and ruby size 8 give max(8, 10) = 10.
    if (m_context.pitchLine != 0) {
        ctx.pitchLine = MarkupClamp(
            std::max<int64_t>(nRubySize, int64_t{m_context.pitchLine} - m_fontCurrent.nSize),
            kMessageMaxCoordinate);
    }
    MGLFontStyle rubyStyle = m_style.fontRuby;
    rubyStyle.strFace = m_strRubyFace.GetText();
    rubyStyle.nSize = std::clamp(rubyStyle.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    MGLFont* pRubyFont = FontFor(rubyStyle);
    MGLLetterer letterer;
    letterer.Layout(pRubyFont, &ctx, pReading->GetText());
    letterer.DecorateRange(&m_decoration, 0, -1);
    const uint32_t n = letterer.GetGlyphCount();
    if (n == 0) {
        return nResult;  // a reading without glyphs places nothing
    }
    // Spreads the glyphs evenly over the base, each centred in its share. A base length of 60 and
    // 3 glyphs give s = 61 / 3 = 20 and a first offset of 10, so the centres lie at 10, 30 and 50.
    const int64_t s = (T + 1) / n;
    int64_t b = s / 2;
    int64_t iBase = -1;  // no current base fragment yet
    int64_t nAdvance = 0;
    for (uint32_t r = 0; r < n; ++r) {
        // Turns b into an offset within one base fragment by moving past those already covered, so
        // a base that wraps carries its reading along. With two fragments of 30, the offsets 10,
        // 30, 50 become 10 in the first, then 0 and 20 in the second. At the last fragment b may
        // run beyond its advance.
        while (b >= nAdvance && iBase + 1 < static_cast<int64_t>(nBase)) {
            b -= nAdvance;
            ++iBase;
            nAdvance = advanceOf(m_fragments[iFirst + static_cast<size_t>(iBase)]);
        }
        MGLLetterer::Glyph* g = letterer.GetGlyph(r);
        // iBase is still -1 when b is negative, which a negative pitch on an inline image can
        // cause; there is then no base fragment to place the glyph at.
        if (g->pImage != nullptr && iBase >= 0 && FragmentRoom()) {
            const Fragment base = m_fragments[iFirst + static_cast<size_t>(iBase)];
            Fragment f;
            if (bVertical) {
                f.xPos = base.xPos;
                f.yPos = MarkupSaturate(int64_t{base.yPos} + b - g->pImage->height / 2);
            } else {
                f.xPos = MarkupSaturate(int64_t{base.xPos} + b - g->pImage->width / 2);
                f.yPos = base.yPos;
            }
            f.xOrigin = g->xOrigin;
            f.yOrigin = g->yOrigin;
            f.xAdvance = g->xAdvance;
            f.yAdvance = g->yAdvance;
            // The reading appears together with the base fragment it stands at and does not move
            // the time cursor.
            f.msecShow = base.msecShow;
            f.pImage = MarkupImageOf(g->pImage);
            // The new image has taken over the glyph's reference, so the letterer must not find
            // the pointer any more.
            g->pImage = nullptr;
            UniteContentBounds(MGLBoundRect{f.xPos, f.yPos,
                                            MarkupSaturate(int64_t{f.xPos} + f.xAdvance - 1),
                                            MarkupSaturate(int64_t{f.yPos} + f.yAdvance - 1)});
            m_fragments.push_back(f);
        }
        // Also done for glyphs that were skipped, so the remaining ones keep their places.
        b += s;
    }
    InvalidateBounds();
    return nResult;
}

int MGLSpriteMessage::ProcessLink(const SXMLDocument* pElement) {
    // A link is built from its text content alone; elements inside it are not processed, which is
    // why no depth is passed in. A link without text leaves nothing behind.
    const SString* pText = pElement->FindTextContent();
    if (pText == nullptr || pText->IsEmpty()) {
        return 0;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    if (!FragmentRoom()) {
        return 2;
    }
    // However long its text, a link becomes one fragment. That fragment owns the Link, and the
    // Link owns the images of its states.
    auto* pLink = new Link;
    pLink->strHref = pElement->GetAttribute(u"href", u"");
    if (pLink->strHref.GetLength() > kMessageMaxHrefLength) {
        pLink->strHref = SString(u"");  // too long to be an address: never opened
    }
    Fragment f;
    f.pLink = pLink;
    f.msecShow = m_msecCursor;
    MGLLetterer letterer;
    const uint32_t nDone = letterer.Layout(m_pFont, &m_context, pText->GetText());
    const bool bVertical = (m_context.flagVertical & 1) != 0;
    bool bOpen = false;
    MGLBoundRect rect = {0, 0, 0, 0};
    for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i) {
        const MGLLetterer::Glyph* g = letterer.GetGlyph(i);
        int64_t h = g->yAdvance;
        // In horizontal text a cell is at least one line pitch high, so the link's rectangle
        // covers the whole line height and not just the glyphs.
        if (!bVertical && m_context.pitchLine > 0) {
            h = std::max<int64_t>(h, m_context.pitchLine);
        }
        const MGLBoundRect cell = {g->xPos, g->yPos,
                                   MarkupSaturate(int64_t{g->xPos} + g->xAdvance - 1),
                                   MarkupSaturate(int64_t{g->yPos} + h - 1)};
        UniteContentBounds(cell);
        // Neighbouring cells with the same top and bottom grow into one rectangle; a new line
        // starts another. Cells 0 to 9 and 10 to 19 on one line become 0 to 19. In vertical text
        // the tops differ from glyph to glyph, so the cells stay separate.
        if (bOpen && cell.top == rect.top && cell.bottom == rect.bottom) {
            rect = mglUnionBoundRect(rect, cell);
            continue;
        }
        if (bOpen) {
            pLink->rects.push_back(rect);
        }
        rect = cell;
        bOpen = true;
    }
    if (bOpen) {
        pLink->rects.push_back(rect);
    }
    MGLLetterer::Glyph merged = {};
    // On 0 all glyphs have become one image in glyph 0. Otherwise there is no image, and the
    // position is taken from the first rectangle so that the underline can still be placed.
    if (letterer.Flatten() == 0) {
        MGLLetterer::Glyph* pMerged = letterer.GetGlyph(0);
        merged = *pMerged;
        pMerged->pImage = nullptr;  // the image is this function's from here on
    } else if (!pLink->rects.empty()) {
        merged.xPos = pLink->rects[0].left;
        merged.yPos = pLink->rects[0].top;
    }
    // The underline of each rectangle, one pixel high on the row above its
    // bottom; the image grows to hold it (on every side, the origin
    // following, so that the text stays where it was laid out).
    MGLImageBuffer* pImage = merged.pImage;
    int64_t x0 = int64_t{merged.xPos} + merged.xOrigin;
    int64_t y0 = int64_t{merged.yPos} + merged.yOrigin;
    int64_t x1 = pImage != nullptr ? x0 + pImage->width : x0;
    int64_t y1 = pImage != nullptr ? y0 + pImage->height : y0;
    // Without an image the area starts empty on the first underline row and is widened by the loop
    // below.
    if (pImage == nullptr && !pLink->rects.empty()) {
        x0 = x1 = pLink->rects[0].left;
        y0 = y1 = int64_t{pLink->rects[0].bottom} - 1;
    }
    // x1 and y1 lie one past the last pixel, while the rectangles include their edges. A rectangle
    // from (0, 0) to (39, 19) has its underline on row 18 and needs x up to 40 and y up to 19.
    for (const MGLBoundRect& r : pLink->rects) {
        const int64_t row = int64_t{r.bottom} - 1;
        x0 = std::min<int64_t>(x0, r.left);
        x1 = std::max<int64_t>(x1, int64_t{r.right} + 1);
        y0 = std::min<int64_t>(y0, row);
        y1 = std::max<int64_t>(y1, row + 1);
    }
    // Where the old image lands inside the grown one. Neither is negative, as x0 and y0 started at
    // the image's corner and only went down.
    const int64_t ox = pImage != nullptr ? int64_t{merged.xPos} + merged.xOrigin - x0 : 0;
    const int64_t oy = pImage != nullptr ? int64_t{merged.yPos} + merged.yOrigin - y0 : 0;
    if (!pLink->rects.empty() && (pImage == nullptr || ox != 0 || oy != 0 ||
                                  x1 - x0 != pImage->width || y1 - y0 != pImage->height)) {
        MGLImageBuffer* pGrown = mglCreateLetteringImage(x1 - x0, y1 - y0);
        if (pGrown != nullptr) {
            if (pImage != nullptr) {
                mglCopyImageBuffer(pGrown, pImage, static_cast<int32_t>(ox),
                                   static_cast<int32_t>(oy), nullptr);
                mglReleaseImageBuffer(pImage);
            }
            pImage = pGrown;
            // Keeps xPos + xOrigin equal to x0 (and likewise for y), so the underline code below
            // finds the right pixels and the text does not move.
            merged.xOrigin = MarkupSaturate(x0 - merged.xPos);
            merged.yOrigin = MarkupSaturate(y0 - merged.yPos);
        }
    }
    if (pImage != nullptr && pImage->depth == 32 && pImage->pitchPixel == 4) {
        for (const MGLBoundRect& r : pLink->rects) {
            const int64_t row = int64_t{r.bottom} - 1 - (int64_t{merged.yPos} + merged.yOrigin);
            // If the image could not be grown, the old one may not reach this row or the full
            // width; the row test and the limits on x keep the writes inside the buffer.
            if (row < 0 || row >= pImage->height) {
                continue;
            }
            const int64_t left = int64_t{r.left} - (int64_t{merged.xPos} + merged.xOrigin);
            const int64_t right = int64_t{r.right} - (int64_t{merged.xPos} + merged.xOrigin);
            uint8_t* pRow = pImage->pImage + static_cast<ptrdiff_t>(row) * pImage->pitchLine;
            for (int64_t x = std::max<int64_t>(left, 0);
                 x <= std::min<int64_t>(right, pImage->width - 1); ++x) {
                // The underline goes in before decoration, with all four bytes of the pixel set,
                // so each state's decoration is applied to it together with the text.
                std::fill(pRow + 4 * x, pRow + 4 * x + 4, uint8_t{0xFF});
            }
        }
    }
    // Three decorated copies, one per link state.
    MGLLetterer states;
    MGLLetterer::Glyph* pHeld = nullptr;
    if (pImage != nullptr) {
        merged.pImage = pImage;
        pHeld = &merged;
    }
    MGLLetterer::Glyph normal = merged;
    normal.pImage = nullptr;
    // Each state decorates a fresh copy, because DecorateGlyph changes the glyph it is given and
    // the undecorated image is needed again for the next state. Without an image the loop does not
    // run and the link keeps no pictures.
    for (uint32_t iState = 0; iState < kLinkStates && pHeld != nullptr; ++iState) {
        MGLLetterer::Glyph copy = *pHeld;
        copy.pImage = mglCreateLetteringImage(pHeld->pImage->width, pHeld->pImage->height);
        if (copy.pImage != nullptr) {
            mglCopyImageBuffer(copy.pImage, pHeld->pImage, 0, 0, nullptr);
            states.DecorateGlyph(&m_style.decoLink[iState], &copy);
        }
        // The fragment has a single position, that of the normal state. The other states are
        // offset against it, so linkNormal has to be handled before them; until then normal still
        // has the undecorated origin.
        if (iState == linkNormal) {
            normal = copy;
        }
        MGLImageObject* pStateImage = MarkupImageOf(copy.pImage);
        if (pStateImage != nullptr && iState != linkNormal) {
            // Makes up for decorations that move the origin by different amounts: with normal at
            // -1 and another state at -3 the image origin becomes 2.
            pStateImage->SetImageOrigin(normal.xOrigin - copy.xOrigin,
                                        normal.yOrigin - copy.yOrigin);
        }
        pLink->apImage[iState] = pStateImage;
    }
    if (pHeld != nullptr) {
        // The loop worked on copies only, so the undecorated image is given back here.
        mglReleaseImageBuffer(pHeld->pImage);
    }
    f.xPos = normal.xPos;
    f.yPos = normal.yPos;
    f.xOrigin = normal.xOrigin;
    f.yOrigin = normal.yOrigin;
    f.xAdvance = normal.xAdvance;
    f.yAdvance = normal.yAdvance;
    m_fragments.push_back(f);
    // The whole link counts as a single character in time, however many glyphs it shows.
    AdvanceCursor(m_style.viewAction.msecPerChar);
    InvalidateBounds();
    return nDone < pText->GetLength() ? 2 : 0;
}

int MGLSpriteMessage::ProcessInlineImage(const SXMLDocument* pElement) {
    MGLSkinManager* pSkin = m_refSkin.Get();
    const SString* pID = pElement->FindAttribute(u"id");
    // Without a skin, an id or a known image the element is skipped and the message goes on.
    if (pSkin == nullptr || pID == nullptr) {
        return 0;
    }
    MGLImageObject* pSource = pSkin->GetImage(pID->GetText());
    if (pSource == nullptr) {
        return 0;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    if (!FragmentRoom()) {
        return 2;
    }
    Fragment f;
    // The fragment gets a reference of its own, which is deleted with the fragment and leaves the
    // skin's image alone.
    f.pImage = pSource->NewReference(nullptr, -1, 0);
    const MGLSize size = pSource->GetImageSize();
    const int32_t nPitch = MarkupClamp(MarkupInteger(pElement, u"pitch", 0), kMessageMaxCoordinate);
    f.xOrigin = MarkupClamp(MarkupInteger(pElement, u"offset_x", 0), kMessageMaxCoordinate);
    f.yOrigin = MarkupClamp(MarkupInteger(pElement, u"offset_y", 0), kMessageMaxCoordinate);
    // A pitch of 0, given or by default, means the image's own size; any other value replaces the
    // advance in both directions.
    f.xAdvance = nPitch != 0 ? nPitch : size.width;
    f.yAdvance = nPitch != 0 ? nPitch : size.height;
    f.msecShow = m_msecCursor;
    MGLLetteringContext& ctx = m_context;
    const MGLBoundRect& r = ctx.rectWritable;
    f.xPos = ctx.ptPen.x;
    f.yPos = ctx.ptPen.y;
    if ((ctx.flagVertical & 1) == 0) {
        const int64_t x = int64_t{ctx.ptPen.x} + f.xAdvance;
        // An image that ends exactly at the edge stays on the line: with the edge at 100 and an
        // advance of 20, a pen at 80 stays and one at 81 wraps. After wrapping it is placed
        // without a second test, so an image wider than the line cannot loop.
        if (x > r.right) {
            // An automatic line pitch moves on by the image's own height.
            const int64_t nLine = ctx.pitchLine > 0 ? ctx.pitchLine : f.yAdvance;
            ctx.ptPen.x = MarkupSaturate(int64_t{r.left} + ctx.widthIndent);
            ctx.ptPen.y = MarkupSaturate(int64_t{ctx.ptPen.y} + nLine);
            f.xPos = ctx.ptPen.x;
            f.yPos = ctx.ptPen.y;
        }
        ctx.ptPen.x = MarkupSaturate(int64_t{ctx.ptPen.x} + f.xAdvance);
    } else {
        const int64_t y = int64_t{ctx.ptPen.y} + f.yAdvance;
        if (y > r.bottom) {
            const int64_t nLine = ctx.pitchLine > 0 ? ctx.pitchLine : f.xAdvance;
            ctx.ptPen.y = MarkupSaturate(int64_t{r.top} + ctx.widthIndent);
            // Vertical lines follow each other from right to left, so x goes down by the line
            // pitch, or by the image's width when the pitch is automatic.
            ctx.ptPen.x = MarkupSaturate(int64_t{ctx.ptPen.x} - nLine);
            f.xPos = ctx.ptPen.x;
            f.yPos = ctx.ptPen.y;
        }
        ctx.ptPen.y = MarkupSaturate(int64_t{ctx.ptPen.y} + f.yAdvance);
    }
    m_fragments.push_back(f);
    // In time an inline image counts as one character.
    AdvanceCursor(m_style.viewAction.msecPerChar);
    UpdateTotal();
    InvalidateBounds();
    return 0;
}

int MGLSpriteMessage::ProcessSpeed(const SXMLDocument* pElement, uint32_t nDepth) {
    // The view action is outside MarkupState, so it is kept here. The inherited values are also
    // the defaults, so a nested element that sets only one attribute keeps the outer value of the
    // other; a negative number becomes 0.
    const ViewActionStyle saved = m_style.viewAction;
    m_style.viewAction.msecPerChar = static_cast<int32_t>(std::clamp<int64_t>(
        MarkupInteger(pElement, u"ms_per_char", saved.msecPerChar), 0, kMessageMaxTime));
    m_style.viewAction.msecFade = static_cast<int32_t>(
        std::clamp<int64_t>(MarkupInteger(pElement, u"fade", saved.msecFade), 0, kMessageMaxTime));
    const int nResult = ProcessChildren(pElement, nDepth);
    m_style.viewAction = saved;
    return nResult;
}

int MGLSpriteMessage::ProcessWait(const SXMLDocument* pElement) {
    const int64_t nTime =
        std::clamp<int64_t>(MarkupInteger(pElement, u"time", 0), 0, kMessageMaxTime);
    MGLSpriteLockScope lock(this, __LINE__);
    // Adds no fragment: it only moves the cursor, so whatever comes next is shown later. A missing
    // or negative time waits for nothing.
    AdvanceCursor(nTime);
    return 0;
}

}  // namespace MirelGL
