// The edit box's view: the cached line images laid out by the letterer,
// the change bookkeeping that keeps them, the geometry of positions,
// keeping the caret in view, scrolling by rows, the caret's blink and the
// drawing.
#include <algorithm>
#include <climits>

#include "common/sprite/mglx_letterer.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_pixel_functions.h"

namespace MirelGL {

namespace {

// Brings 64-bit intermediate results back to int32_t. Coordinates are summed in 64 bits throughout
// this code, so an extreme scroll position or text length ends at the limit instead of wrapping to
// the other sign.
int32_t EditViewSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// v × scale / 65536 in 64 bits, saturated.
int32_t EditViewScale(int64_t v, int32_t nScale) {
    // A scale of 65536 leaves the value unchanged, and 98304 makes 20 into 30. The division cuts
    // toward zero, so 5 at 32768 gives 2.
    return EditViewSaturate(v * nScale / 65536);
}

}  // namespace

int32_t MGLSpriteEdit::SpriteWidth() {
    return GetImageSize().width;
}

int32_t MGLSpriteEdit::SpriteHeight() {
    return GetImageSize().height;
}

MGLFontObject* MGLSpriteEdit::LayoutFont() {
    const MGLFontStyle& want = m_style.text.font;
    const char16_t* pFace = want.strFace != nullptr ? want.strFace : u"";
    // The font is rebuilt when the style bits, the size or the face differ from those it was made
    // with. The face is compared by its text against a copy, because m_fontLaidOut keeps merely
    // the pointer, which can't show that the name behind it has changed.
    if (m_pLayoutFont == nullptr || m_fontLaidOut.nStyles != want.nStyles ||
        m_fontLaidOut.nSize != want.nSize || m_strFaceLaidOut != pFace) {
        m_pLayoutFont = std::make_unique<MGLFont>();
        m_pLayoutFont->SetStyle(&want);
        m_fontLaidOut = want;
        m_strFaceLaidOut = pFace;
    }
    // m_pLayoutFont keeps ownership. The pointer stops being valid when a later call finds a
    // changed style and builds a new font.
    return m_pLayoutFont.get();
}

// ------------------------------------------------------------ change bookkeeping

void MGLSpriteEdit::OnTextRangeChanged(int32_t a, int32_t b, int32_t nDelta, bool bTextChanged) {
    // Keeps the cached images and bookmarks in step with the text. When the text changed, a and b
    // bound the changed range and nDelta is the change in length; otherwise a and b are compared
    // as the ends of the new selection. Images are merely marked incomplete here, and UpdateLayout
    // replaces them later.
    MGLSpriteLockScope lock(this, __LINE__);
    for (auto& p : m_lineImages) {
        LineImage& img = *p;
        const int64_t nEnd = int64_t{img.nStart} + img.GetCharCount();
        if (bTextChanged) {
            // Both comparisons include the edges: an image covering 10 up to 20 is marked for an
            // insertion at 20 too, since text added at its end may belong to its line.
            if (int64_t{img.nStart} <= b && nEnd >= a) {
                img.bIncomplete = true;
            }
        } else {
            const int32_t nLength = img.GetCharCount();
            // The new selection is clipped to the image and made relative to its start, the form
            // in which LayOutLine stored the old one. A selection of 15 to 40 on an image that
            // starts at 10 and has 20 characters becomes 5 to 20. Images whose part didn't change
            // keep their pixels.
            const int32_t s =
                EditViewSaturate(std::clamp<int64_t>(int64_t{a} - img.nStart, 0, nLength));
            const int32_t e =
                EditViewSaturate(std::clamp<int64_t>(int64_t{b} - img.nStart, 0, nLength));
            // Two empty selections draw alike: nothing is selected.
            const bool bBothEmpty = s == e && img.nSelStart == img.nSelEnd;
            if ((s != img.nSelStart || e != img.nSelEnd) && !bBothEmpty) {
                img.bIncomplete = true;
            }
        }
        // Images behind the change keep their layout and just move their start: removing 3
        // characters at 5 turns a start of 20 into 17. An image that starts exactly at a stays
        // where it is.
        if (img.nStart > a) {
            img.nStart = EditViewSaturate(int64_t{img.nStart} + nDelta);
        }
    }
    for (size_t i = 0; i < m_bookmarks.size();) {
        Bookmark& mark = *m_bookmarks[i];
        if (mark.nPosition >= a) {
            const int64_t moved = int64_t{mark.nPosition} + nDelta;
            // A bookmark that would land before a stood in the removed text and is dropped. With a
            // = 10 and 5 characters removed, one at 12 would come to 7 and goes, while one at 15
            // moves to 10 and stays. After an erase the index isn't advanced, since the next
            // bookmark has taken its place.
            if (moved < a) {
                m_bookmarks.erase(m_bookmarks.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            mark.nPosition = EditViewSaturate(moved);
        }
        ++i;
    }
    Invalidate(nullptr);
}

// ------------------------------------------------------------ layout

void MGLSpriteEdit::GetTextRun(MGLLetteringDecoration* pDecoration, uint32_t* pAttribute,
                               int32_t* pRunStart, const SSystem::SString& strLine,
                               int32_t nLineStart) {
    // pRunStart is read as the start of a run and overwritten with its end. For a line of 10
    // characters with 3 to 6 selected, a start of 0 gives 3, then 3 gives 6 with the selection's
    // colours, and 6 gives 10. Clipping to the line makes a selection elsewhere come out empty, so
    // the line is one plain run.
    const int64_t nLength = strLine.GetLength();
    const int64_t s = std::clamp<int64_t>(int64_t{m_nSelStart} - nLineStart, 0, nLength);
    const int64_t e = std::clamp<int64_t>(int64_t{m_nSelEnd} - nLineStart, 0, nLength);
    const int64_t at = *pRunStart;
    if (at < s) {
        *pDecoration = m_style.text.decoration;
        *pAttribute = 0;
        *pRunStart = static_cast<int32_t>(s);
    } else if (at < e) {
        *pDecoration = m_style.decoSelection;
        *pAttribute = m_style.argbSelectionBack;
        *pRunStart = static_cast<int32_t>(e);
    } else {
        *pDecoration = m_style.text.decoration;
        *pAttribute = 0;
        *pRunStart = static_cast<int32_t>(nLength);
    }
}

// Does nothing here. LayOutLine calls it when the cells are known and before it asks for the
// background; in a password box the text it receives is already masked.
void MGLSpriteEdit::OnLineLaidOut(const SSystem::SString&, int32_t) {}

// A background of 0 means none: PaintChildren skips such lines.
void MGLSpriteEdit::GetLineBackground(uint32_t* pArgb, LineImage*, int32_t, int32_t) {
    *pArgb = 0;
}

// Leaves the bounds alone. LayOutLine calls it before the image is created and uses whatever size
// and position come back.
void MGLSpriteEdit::OnLineImageBounds(MGLSize*, MGLPoint*, LineImage*, const SSystem::SString&) {}

// Does nothing here. It is the last call of LayOutLine, made even when the line ended up without
// pixels.
void MGLSpriteEdit::OnLineImageCreated(LineImage*, const SSystem::SString&) {}

// Lays out one line from nStart to its end and fills pImage with cells, attributes and, if there
// is something to draw, one merged picture. nStart may lie inside the line when the view begins
// there. The pen in pContext gives the image's origin and must be set by the caller.
void MGLSpriteEdit::LayOutLine(LineImage* pImage, int32_t iLine, int32_t nStart,
                               MGLFontObject* pFont, MGLLetteringContext* pContext) {
    LineImage& img = *pImage;
    const int32_t lh = GetLineHeight();
    img.x = pContext->ptPen.x;
    img.y = pContext->ptPen.y;
    img.width = SpriteWidth();
    img.nStart = nStart;
    // The range runs to the start of the next line and so takes in the line break, whose
    // characters get cells as well.
    const int32_t nEnd = GetLineStart(iLine + 1);
    const int32_t nChars = std::max(nEnd - nStart, 0);
    img.nSelStart = std::clamp(m_nSelStart - nStart, 0, nChars);
    img.nSelEnd = std::clamp(m_nSelEnd - nStart, 0, nChars);

    SSystem::SString text = SSystem::SString::FromPart(m_strText.GetText() + nStart, nChars);
    // The mask swaps characters one for one, so positions keep matching cells. Codes up to 0x1F
    // stay, because tabs and line breaks must still act on the layout. MeasureTo applies the same
    // rule.
    if ((m_style.nEditFlags & MGLEditStyle::flagStylePassword) != 0) {
        char16_t* p = text.GetBuffer();
        for (int32_t i = 0; p != nullptr && i < nChars; ++i) {
            if (p[i] > 0x1F) {
                p[i] = u'*';
            }
        }
    }
    MGLLetterer letterer;
    const uint32_t nPlaced = letterer.Layout(pFont, pContext, text.GetText());
    const uint32_t nGlyphs = std::min(nPlaced, letterer.GetGlyphCount());
    // Fewer glyphs than characters means the letterer stopped early, as it does at the bottom of
    // the writable area. The flag makes UpdateLayout lay the line out again next time and tells
    // EnsureVisible and ScrollRows that the line goes on below what is laid out.
    img.bIncomplete = nGlyphs < static_cast<uint32_t>(nChars);

    img.cells.resize(nGlyphs);
    img.attributes.assign(nGlyphs, 0);
    for (uint32_t k = 0; k < nGlyphs; ++k) {
        const MGLLetterer::Glyph* g = letterer.GetGlyph(k);
        CharCell& cell = img.cells[k];
        // Cells are stored relative to the image, so UpdateLayout can move a cached line by
        // changing its y alone.
        cell.x = EditViewSaturate(int64_t{g->xPos} - img.x);
        cell.y = EditViewSaturate(int64_t{g->yPos} - img.y);
        cell.width = g->xAdvance;
        if (k + 1 < nGlyphs) {
            const MGLLetterer::Glyph* next = letterer.GetGlyph(k + 1);
            // Within a row a cell reaches to the next glyph, so the selection's background and the
            // hit areas have no gaps: glyphs at 10 and 23 give a width of 13 even if the advance
            // is 12. The last glyph of a row keeps its advance.
            if (next->yPos == g->yPos && next->xPos > g->xPos) {
                cell.width = EditViewSaturate(int64_t{next->xPos} - g->xPos);
            }
        }
        cell.height = lh;
    }
    // The last cell's top plus one row; a line without cells still takes up one row, so the lines
    // below it don't move up.
    img.height = EditViewSaturate((img.cells.empty() ? int64_t{0} : img.cells.back().y) + lh);

    OnLineLaidOut(text, nStart);
    uint32_t argbBackground = 0;
    GetLineBackground(&argbBackground, &img, nStart, iLine);
    img.argbBackground = argbBackground;

    // Runs of one decoration: before, inside and after the selection.
    const SSystem::SString line = SSystem::SString::FromPart(m_strText.GetText() + nStart, nChars);
    int32_t nRun = 0;
    while (static_cast<uint32_t>(nRun) < nGlyphs) {
        MGLLetteringDecoration deco;
        uint32_t nAttribute = 0;
        int32_t nRunEnd = nRun;
        GetTextRun(&deco, &nAttribute, &nRunEnd, line, nStart);
        // The lower bound makes the loop advance by at least one glyph, even if GetTextRun hands
        // back the start unchanged. The upper bound is needed because it answers in characters of
        // the whole line, while fewer glyphs may have been placed.
        nRunEnd = std::clamp(nRunEnd, nRun + 1, static_cast<int32_t>(nGlyphs));
        for (int32_t k = nRun; k < nRunEnd; ++k) {
            img.attributes[static_cast<size_t>(k)] = nAttribute;
        }
        letterer.DecorateRange(&deco, static_cast<uint32_t>(nRun), nRunEnd - nRun);
        nRun = nRunEnd;
    }

    img.bHasPixels = false;
    // After a successful Flatten the first glyph carries the merged picture of the line. Without
    // glyphs or a picture bHasPixels stays false and PaintChildren draws no image for the line.
    if (nGlyphs > 0 && letterer.Flatten() == 0) {
        const MGLLetterer::Glyph* g = letterer.GetGlyph(0);
        const MGLImageBuffer* pMerged = g->pImage;
        if (pMerged != nullptr) {
            const MGLPoint glyphAt = {EditViewSaturate(int64_t{g->xPos} + g->xOrigin - img.x),
                                      EditViewSaturate(int64_t{g->yPos} + g->yOrigin - img.y)};
            MGLSize size = {pMerged->width, pMerged->height};
            MGLPoint position = glyphAt;
            // The bounds may be widened, for instance to leave a margin. glyphAt keeps the glyphs'
            // own place, from which the copy offset is worked out.
            OnLineImageBounds(&size, &position, &img, line);
            if (size.width > 0 && size.height > 0 &&
                img.CreateImage(size.width, size.height, formatARGB, 32, 0, 1, 0) == 0) {
                if (MGLImageBuffer* pTarget = img.GetImageBuffer()) {
                    const uint32_t nClear = 0;
                    // The buffer is cleared first because the merged picture needn't cover it
                    // after the bounds have changed.
                    mglFillImageBuffer(pTarget, &nClear, nullptr);
                    // Offsetting by glyphAt minus position keeps the glyphs at the same place on
                    // the screen. If position was moved 4 to the left, they are copied 4 further
                    // right within the larger image.
                    mglCopyImageBuffer(pTarget, pMerged,
                                       EditViewSaturate(int64_t{glyphAt.x} - position.x),
                                       EditViewSaturate(int64_t{glyphAt.y} - position.y), nullptr);
                    img.bHasPixels = true;
                }
                img.xGlyph = position.x;
                img.yGlyph = position.y;
            }
        }
    }
    OnLineImageCreated(&img, line);
}

// Brings m_lineImages up to date for the current view. The images are ordered by nStart, and idx
// walks through them in step with the lines, starting at m_iTopLine: usable images are kept and
// moved, missing ones are laid out, and stale ones are erased. Scroll values and the top line have
// to be set before the call.
void MGLSpriteEdit::UpdateLayout() {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t W = SpriteWidth();
    const int32_t H = SpriteHeight();
    const int32_t lh = GetLineHeight();
    MGLLetteringContext ctx = m_style.text.context;
    ctx.ptPen = MGLPoint{0, 0};
    ctx.rectWritable.left = 0;
    ctx.rectWritable.top = 0;
    const bool bWrap = (m_style.nEditFlags & MGLEditStyle::flagLineWrap) != 0;
    // Without wrapping the right edge is practically unlimited, so a line stays in one row and
    // m_xScroll moves over it.
    ctx.rectWritable.right = bWrap && W > 0 && H > 0 ? W : 0x7FFFFFFF;
    if (W > 0 && H > 0) {
        // The layout reaches a little beyond the view: with no scroll, a style pitch of 20 and a
        // height of 100, the bottom is 119. A line that goes on below this comes out incomplete.
        ctx.rectWritable.bottom =
            EditViewSaturate(int64_t{m_yScroll} + m_style.text.context.pitchLine + H - 1);
    }
    // Rows are one line height apart and characters map one to one onto
    // glyphs (no hyphens are inserted).
    ctx.pitchLine = lh;
    ctx.pitchTab = GetTabPitch();
    ctx.minHyphening = 0;
    ctx.strProhibition = g_wszEditLineStartSet;
    MGLFontObject* pFont = LayoutFont();

    const int32_t nLines = GetLineCount();
    // The text may have become shorter since the view was set, so the top line and the offset into
    // it are brought back into range. This needs a line count of at least 1, as std::clamp has no
    // defined result when the upper bound is below the lower.
    m_iTopLine = std::clamp(m_iTopLine, 0, nLines - 1);
    const int32_t nTopLength = GetLineStart(m_iTopLine + 1) - GetLineStart(m_iTopLine);
    m_nTopOffset = std::clamp(m_nTopOffset, 0, std::max(nTopLength, 0));
    int64_t yPen = 0;
    size_t idx = 0;
    int32_t nOffset = m_nTopOffset;
    for (int32_t iLine = m_iTopLine; iLine < nLines && yPen < int64_t{H} + std::max(m_yScroll, 0);
         ++iLine) {
        // The offset into the line counts for the first line alone and is cleared at once.
        const int32_t nStart = GetLineStart(iLine) + nOffset;
        nOffset = 0;
        // An image that starts before the position wanted belongs to text above the view or to a
        // start that no longer exists.
        while (idx < m_lineImages.size() && m_lineImages[idx]->nStart < nStart) {
            m_lineImages.erase(m_lineImages.begin() + static_cast<ptrdiff_t>(idx));
        }
        if (idx < m_lineImages.size() && m_lineImages[idx]->nStart == nStart) {
            LineImage& img = *m_lineImages[idx];
            // A complete image of the current width needs just a new y. A change of width forces a
            // new layout, since wrapping may break the line elsewhere.
            if (!img.bIncomplete && img.width == W) {
                img.x = 0;
                img.y = EditViewSaturate(yPen);
                yPen += img.height;
                ++idx;
                continue;
            }
            m_lineImages.erase(m_lineImages.begin() + static_cast<ptrdiff_t>(idx));
        }
        auto pImage = std::make_unique<LineImage>();
        ctx.ptPen = MGLPoint{0, EditViewSaturate(yPen)};
        LayOutLine(pImage.get(), iLine, nStart, pFont, &ctx);
        // The next line starts below this one's last row, also after a
        // lone CR (which the letterer does not break at).
        yPen = int64_t{pImage->y} + pImage->height;
        m_lineImages.insert(m_lineImages.begin() + static_cast<ptrdiff_t>(idx), std::move(pImage));
        ++idx;
    }
    // What is left behind idx lies below the view. Dropping it bounds the cache by what the view
    // shows.
    m_lineImages.erase(m_lineImages.begin() + static_cast<ptrdiff_t>(idx), m_lineImages.end());
}

// ------------------------------------------------------------ geometry

bool MGLSpriteEdit::GetCharRect(int32_t nPosition, MGLRect* pRect) {
    // Gives the cell of a position in view coordinates, with the scroll already subtracted. It
    // returns false for a position that isn't laid out, and PositionToPoint, GetCaretRect and
    // EnsureVisible build on that answer.
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t lh = GetLineHeight();
    for (const auto& p : m_lineImages) {
        const LineImage& img = *p;
        if (nPosition >= img.nStart &&
            int64_t{nPosition} < int64_t{img.nStart} + img.GetCharCount()) {
            const CharCell& c = img.cells[static_cast<size_t>(nPosition - img.nStart)];
            *pRect = MGLRect{EditViewSaturate(int64_t{img.x} + c.x - m_xScroll),
                             EditViewSaturate(int64_t{img.y} + c.y - m_yScroll), c.width, c.height};
            return true;
        }
    }
    const int32_t nLength = GetTextLength();
    if (nPosition >= nLength) {
        const LineImage* pEnd = nullptr;
        for (const auto& p : m_lineImages) {
            // The search goes on to the last match, so an empty image that starts at the end of
            // the text is preferred to the line before it.
            if (int64_t{p->nStart} + p->GetCharCount() == nLength) {
                pEnd = p.get();
            }
        }
        if (pEnd != nullptr) {
            int64_t x = 0, y = 0;
            if (!pEnd->cells.empty()) {
                const CharCell& c = pEnd->cells.back();
                // Behind a final LF the caret belongs at the left edge one row further down.
                // Otherwise it stands one character step to the right of the last cell, in a
                // rectangle of width 0 that GetCaretRect widens.
                if (nLength > 0 && m_strText.GetText()[nLength - 1] == u'\n') {
                    x = 0;
                    y = int64_t{c.y} + lh;
                } else {
                    const MGLLetteringContext& ctx = m_style.text.context;
                    // A fixed character pitch wins over the cell's own width, and both are scaled
                    // the same way as in MeasureTo.
                    const int64_t step = ctx.pitchChar != 0
                                             ? EditViewScale(ctx.pitchChar, ctx.scalePitch)
                                             : EditViewScale(c.width, ctx.scalePitch);
                    x = int64_t{c.x} + ctx.offsetChar + step;
                    y = c.y;
                }
            }
            *pRect = MGLRect{EditViewSaturate(x + pEnd->x - m_xScroll),
                             EditViewSaturate(y + pEnd->y - m_yScroll), 0, lh};
            return true;
        }
    }
    // An empty text has a caret place at the origin even before something has been laid out.
    if (nLength == 0) {
        *pRect = MGLRect{0, 0, 0, lh};
        return true;
    }
    return false;
}

// Adds up the widths from the line's start to nPosition as if the line were a single row. It needs
// no line images, which is why PositionToPoint can fall back on it. The position is clipped to the
// line, so one before the line gives 0.
int32_t MGLSpriteEdit::MeasureTo(int32_t iLine, int32_t nPosition) {
    const MGLLetteringContext& ctx = m_style.text.context;
    const int32_t nStart = GetLineStart(iLine);
    const int32_t nEnd = std::min(std::max(nPosition, nStart), GetLineStart(iLine + 1));
    // At least 1, since the tab step below divides by it.
    const int64_t tab = std::max(GetTabPitch(), 1);
    MGLFontObject* pFont = LayoutFont();
    const char16_t* p = m_strText.GetText();
    int64_t w = 0;
    for (int32_t i = nStart; i < nEnd; ++i) {
        const char16_t c =
            (m_style.nEditFlags & MGLEditStyle::flagStylePassword) != 0 && p[i] > 0x1F ? u'*'
                                                                                       : p[i];
        if (c == u'\t') {
            // Goes on to the next multiple of the pitch: with a pitch of 40, a width of 50 becomes
            // 80, and a width of exactly 40 becomes 80 too, so a tab has some width at any column.
            w = (w / tab + 1) * tab;
            continue;
        }
        if (ctx.pitchChar >= 1) {
            w += EditViewScale(ctx.pitchChar, ctx.scalePitch);
        } else {
            MGLGlyphMetrics metrics = {};
            // A character the font gives no metrics for adds just the style's character offset.
            if (pFont->GetMetrics(nullptr, 0, &metrics, c) == 0) {
                w += EditViewScale(metrics.advance, ctx.scalePitch);
            }
        }
        w += ctx.offsetChar;
        w = std::clamp<int64_t>(w, INT32_MIN, INT32_MAX);
    }
    return EditViewSaturate(w);
}

void MGLSpriteEdit::PositionToPoint(int32_t nPosition, int32_t* pX, int32_t* pY) {
    MGLSpriteLockScope lock(this, __LINE__);
    MGLRect r;
    if (GetCharRect(nPosition, &r)) {
        *pX = r.x;
        *pY = r.y;
        return;
    }
    const int32_t iLine = GetLineOfPosition(nPosition);
    *pX = EditViewSaturate(int64_t{MeasureTo(iLine, nPosition)} - m_xScroll);
    *pY = EditViewSaturate(int64_t{GetLineHeight()} * (int64_t{iLine} - m_iTopLine) - m_yScroll);
}

int32_t MGLSpriteEdit::HitTest(int32_t x, int32_t y) {
    // Returns the index of the character at a view point, or -1 if no laid-out row is there. The
    // caret keys and mouse handlers treat -1 as "leave the caret" or "not on text".
    MGLSpriteLockScope lock(this, __LINE__);
    const int64_t lh = GetLineHeight();
    if (lh <= 0) {
        return -1;
    }
    // Rows are compared by number rather than by pixel edges, so the whole height of a row counts
    // as a hit.
    const int64_t row = (int64_t{y} + m_yScroll) / lh;
    const int64_t xv = int64_t{x} + m_xScroll;
    const char16_t* p = m_strText.GetText();
    for (const auto& pImage : m_lineImages) {
        const LineImage& img = *pImage;
        int32_t nCandidate = -1;
        const int32_t nCells = img.GetCharCount();
        for (int32_t k = 0; k < nCells; ++k) {
            const CharCell& c = img.cells[static_cast<size_t>(k)];
            const int64_t cx = int64_t{img.x} + c.x;
            if ((int64_t{img.y} + c.y) / lh != row || xv < cx) {
                continue;
            }
            const int32_t nPos = img.nStart + k;
            const char16_t ch = nPos < GetTextLength() ? p[nPos] : 0;
            // A line break takes whatever lies to its right, so a click behind the text of a line
            // puts the caret before its break. The last cell of an image does the same for a line
            // that has no break.
            if (xv < cx + c.width || ch == u'\r' || ch == u'\n' || k == nCells - 1) {
                return nPos;
            }
            nCandidate = nPos;
        }
        // Right of the end of a wrapped row: that row's last character.
        if (nCandidate >= 0) {
            return nCandidate;
        }
    }
    return -1;
}

int32_t MGLSpriteEdit::GetRowCount(int32_t iLine) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t lh = GetLineHeight();
    const int32_t nStart = GetLineStart(iLine);
    const int32_t nEnd = GetLineStart(iLine + 1);
    for (const auto& p : m_lineImages) {
        // An empty line has nStart equal to nEnd, so the second comparison would reject its image;
        // the extra condition lets it through.
        const bool bIn = p->nStart >= nStart && (p->nStart < nEnd || nStart == nEnd);
        if (bIn) {
            if (p->cells.empty() || lh <= 0) {
                return 0;
            }
            // Rows are counted from the top of the first image found for the line: a last cell at
            // y 40 with a line height of 20 gives 3. A line that isn't laid out gives 0.
            return p->cells.back().y / lh + 1;
        }
    }
    return 0;
}

bool MGLSpriteEdit::GetCaretRect(MGLRect* pRect) {
    MGLSpriteLockScope lock(this, __LINE__);
    MGLRect r;
    if (!GetCharRect(m_nCaret, &r)) {
        return false;
    }
    // Half the font size stands in for the width where the caret's rectangle has none, as at the
    // end of the text.
    const int32_t nHalf = m_style.text.font.nSize / 2;
    if ((m_style.nEditFlags & MGLEditStyle::flagUnderbarCaret) != 0) {
        // The underbar lies along the bottom of the cell: for a cell at y 40 of height 20 and a
        // caret width of 2 it starts at 58.
        r.y = EditViewSaturate(int64_t{r.y} + r.height - m_style.nCaretWidth);
        r.height = m_style.nCaretWidth;
        r.width = std::max(r.width, nHalf);
        if (r.height == 0) {
            r.height = GetLineHeight();
        }
    } else if (m_style.nCaretWidth != 0) {
        r.width = m_style.nCaretWidth;
    } else if (r.width == 0) {
        r.width = nHalf;
    }
    *pRect = r;
    return true;
}

// ------------------------------------------------------------ keeping in view and scrolling

void MGLSpriteEdit::EnsureVisible(int32_t nPosition) {
    // Works in two steps. If the position isn't laid out, the view first jumps near its line and
    // searches from there; then the scroll values are adjusted until its row and column are inside
    // the view.
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t lh = GetLineHeight();
    const int32_t H = SpriteHeight();
    const int32_t W = SpriteWidth();
    if (lh <= 0) {
        Invalidate(nullptr);
        return;
    }
    const int64_t rows = H > 0 ? H / lh : 0;
    bool bMoved = false;
    MGLRect r;
    if (!GetCharRect(nPosition, &r)) {
        if (H <= 0) {
            // Nothing is laid out in a sprite without height: the view stays.
            Invalidate(nullptr);
            return;
        }
        const int32_t L = GetLineOfPosition(nPosition);
        if (m_iTopLine < L && rows > 2) {
            m_iTopLine = EditViewSaturate(std::max<int64_t>(0, int64_t{L} - rows + 3));
        } else {
            m_iTopLine = L;
        }
        m_nTopOffset = 0;
        m_xScroll = 0;
        m_yScroll = 0;
        bMoved = true;
        // Every pass moves the view down by a line or by a view's rows, so
        // the passes are bounded by the lines and the rows of the text.
        const int64_t nStep = lh * std::max<int64_t>(1, rows - 1);
        const int64_t nPasses = int64_t{GetLineCount()} + rows + GetTextLength() + 2;
        bool bFound = false;
        for (int64_t pass = 0; pass < nPasses; ++pass) {
            UpdateLayout();
            if (GetCharRect(nPosition, &r)) {
                bFound = true;
                break;
            }
            const LineImage* pFirst = m_lineImages.empty() ? nullptr : m_lineImages.front().get();
            int32_t nLastRow = 0;
            // An incomplete first image means its line runs on below the view. nLastRow becomes
            // the index of the first cell in the last laid-out row, from which the next pass may
            // continue.
            if (pFirst != nullptr && pFirst->bIncomplete && pFirst->cells.size() > 1) {
                const int32_t yLast = pFirst->cells.back().y;
                while (pFirst->cells[static_cast<size_t>(nLastRow)].y != yLast) {
                    ++nLastRow;
                }
            }
            // Lines above the target are skipped one at a time; wrapping can make them take more
            // rows than the jump allowed for.
            if (m_iTopLine < L) {
                ++m_iTopLine;
            } else if (nLastRow > 0) {
                // A line longer than the view: the view starts again at
                // the last row laid out, so each pass lays out new rows.
                m_nTopOffset = pFirst->nStart - GetLineStart(m_iTopLine) + nLastRow;
                m_yScroll = 0;
            } else {
                if (int64_t{m_yScroll} + nStep > INT32_MAX) {
                    break;
                }
                m_yScroll = EditViewSaturate(int64_t{m_yScroll} + nStep);
            }
        }
        // The position couldn't be reached within the passes. The view has moved all the same, so
        // it is redrawn and the scroll is reported.
        if (!bFound) {
            Invalidate(nullptr);
            NotifyScrolled();
            return;
        }
    }
    // Above the view the scroll goes back by the missing amount: m_yScroll 60 and y -20 give 40.
    // Below it the row becomes the last whole one: with a line height of 20, 5 rows and y 100, the
    // scroll grows by 100 - 80 = 20.
    if (r.y < 0) {
        m_yScroll = EditViewSaturate(int64_t{m_yScroll} + r.y);
        bMoved = true;
    } else if (r.y >= lh * rows) {
        m_yScroll = EditViewSaturate(int64_t{m_yScroll} + r.y - lh * (rows - 1));
        bMoved = true;
    }
    // Wrapped text fits the width, so there is no sideways scroll to keep.
    if ((m_style.nEditFlags & MGLEditStyle::flagLineWrap) != 0) {
        m_xScroll = 0;
        bMoved = true;
    } else {
        const int32_t fs = m_style.text.font.nSize;
        if (r.x < 0) {
            m_xScroll = EditViewSaturate(int64_t{m_xScroll} + r.x);
            bMoved = true;
        } else if (int64_t{r.x} + fs > W) {
            // The caret needs one font size of room at the right edge, but two are given so that
            // typing on doesn't scroll at once. With a size of 16, a width of 200 and x 190, the
            // scroll grows by 22 and x becomes 168.
            m_xScroll = EditViewSaturate(int64_t{m_xScroll} + 2 * int64_t{fs} + r.x - W);
            bMoved = true;
        }
    }
    if (bMoved) {
        // The layout depends on the scroll values, so it has to be renewed before the redraw and
        // before NotifyScrolled tells others.
        UpdateLayout();
    }
    Invalidate(nullptr);
    if (bMoved) {
        NotifyScrolled();
    }
}

void MGLSpriteEdit::ScrollRows(int32_t n) {
    // Moves the view by n rows, up when n is negative. k holds the rows still to go, and the steps
    // below use it up first within m_yScroll and then over m_nTopOffset and m_iTopLine.
    MGLSpriteLockScope lock(this, __LINE__);
    const int64_t lh = GetLineHeight();
    if (lh <= 0 || n == 0) {
        if (lh > 0) {
            Invalidate(nullptr);
            NotifyScrolled();
        }
        return;
    }
    const bool bWrap = (m_style.nEditFlags & MGLEditStyle::flagLineWrap) != 0;
    int64_t k = n;
    if (k < 0) {
        // The rows scrolled inside the current start may be enough: m_yScroll 60 with a line
        // height of 20 holds 3 rows, so going up by 2 leaves 20.
        if (m_yScroll / lh >= -k) {
            m_yScroll = EditViewSaturate(m_yScroll + k * lh);
            UpdateLayout();
        } else {
            // k is negative, so adding the rows still in m_yScroll takes them off the distance: -5
            // with 3 rows there leaves -2.
            k += m_yScroll / lh;
            m_yScroll = 0;
            if (!bWrap) {
                if (m_iTopLine == 0 && m_nTopOffset == 0) {
                    UpdateLayout();
                    Invalidate(nullptr);
                    return;  // at the start of the text
                }
                // Without wrapping a line is one row, so the remaining rows are simply lines.
                m_iTopLine = EditViewSaturate(std::max<int64_t>(0, m_iTopLine + k));
                m_nTopOffset = 0;
                UpdateLayout();
            } else {
                // Back one logical line at a time; the rows of a line are
                // measured by laying it out whole at the current width.
                int32_t nViewChar = m_nTopOffset;  // the old view start inside its line
                // If the view starts inside a line, the rows of that line above the start are used
                // first. Otherwise the loop goes to the line before.
                bool bFromInside = m_nTopOffset != 0;
                if (!bFromInside && m_iTopLine == 0) {
                    UpdateLayout();
                    Invalidate(nullptr);
                    return;
                }
                MGLFontObject* pFont = LayoutFont();
                const int32_t W = SpriteWidth();
                for (int32_t guard = 0; k < 0 && guard <= GetLineCount(); ++guard) {
                    if (!bFromInside) {
                        if (m_iTopLine == 0) {
                            m_nTopOffset = 0;
                            break;
                        }
                        --m_iTopLine;
                        nViewChar = -1;  // from below the line's end
                    }
                    bFromInside = false;
                    const int32_t nStart = GetLineStart(m_iTopLine);
                    const int32_t nChars = GetLineStart(m_iTopLine + 1) - nStart;
                    MGLLetteringContext ctx = m_style.text.context;
                    ctx.ptPen = MGLPoint{0, 0};
                    // There is no bottom limit here, unlike in UpdateLayout, because the rows of
                    // the whole line have to be counted.
                    ctx.rectWritable = MGLBoundRect{0, 0, W > 0 ? W : 0x7FFFFFFF, 0x7FFFFFFF};
                    ctx.pitchLine = static_cast<int32_t>(lh);
                    ctx.pitchTab = GetTabPitch();
                    ctx.minHyphening = 0;
                    ctx.strProhibition = g_wszEditLineStartSet;
                    SSystem::SString text =
                        SSystem::SString::FromPart(m_strText.GetText() + nStart, nChars);
                    MGLLetterer letterer;
                    letterer.Layout(pFont, &ctx, text.GetText());
                    const uint32_t nGlyphs = letterer.GetGlyphCount();
                    // The row the old view start was on: all rows when
                    // entering from below.
                    int64_t nRowsAbove = 1;
                    if (nGlyphs > 0) {
                        if (nViewChar >= 0 && static_cast<uint32_t>(nViewChar) < nGlyphs) {
                            // The row number of the old start equals the number of rows of this
                            // line above it.
                            nRowsAbove =
                                letterer.GetGlyph(static_cast<uint32_t>(nViewChar))->yPos / lh;
                        } else {
                            nRowsAbove = letterer.GetGlyph(nGlyphs - 1)->yPos / lh + 1;
                        }
                    }
                    // The target lies in this line. For a line of 6 rows entered from below with k
                    // = -2 it is row 4, and the view starts at the first glyph of that row.
                    if (nRowsAbove >= -k) {
                        const int64_t nRow = nRowsAbove + k;
                        int32_t nOffset = 0;
                        for (uint32_t g = 0; g < nGlyphs; ++g) {
                            if (letterer.GetGlyph(g)->yPos / lh >= nRow) {
                                nOffset = static_cast<int32_t>(g);
                                break;
                            }
                        }
                        m_nTopOffset = nOffset;
                        k = 0;
                        break;
                    }
                    // This line doesn't hold enough rows. They are taken off, the view goes to its
                    // beginning, and the next pass continues with the line above.
                    k += nRowsAbove;
                    m_nTopOffset = 0;
                }
                UpdateLayout();
            }
        }
    } else {
        // Down: over the images from the top, each pass taking the first.
        const int64_t nGuard = int64_t{GetLineCount()} + GetTextLength() + 8;
        for (int64_t pass = 0; pass < nGuard && k > 0; ++pass) {
            UpdateLayout();
            if (m_lineImages.empty()) {
                break;
            }
            const LineImage& img = *m_lineImages.front();
            // The whole distance fits inside the first image, so moving m_yScroll is enough. An
            // incomplete image is left out because its height isn't the line's real height.
            if (m_yScroll + k * lh < img.height && !img.bIncomplete) {
                m_yScroll = EditViewSaturate(m_yScroll + k * lh);
                break;
            }
            const int32_t iLine = GetLineOfPosition(img.nStart);
            const int64_t nRows = img.cells.empty() ? 1 : img.cells.back().y / lh + 1;
            const int64_t nCurrent = m_yScroll / lh;
            if (img.bIncomplete && nRows - 1 > nCurrent) {
                // A line longer than the view: the view start moves to its
                // last laid-out row.
                const int64_t nRow = std::min<int64_t>(nRows - 1, nCurrent + k);
                int32_t nOffset = -1;
                for (size_t g = 0; g < img.cells.size(); ++g) {
                    if (img.cells[g].y / lh >= nRow) {
                        nOffset = static_cast<int32_t>(g);
                        break;
                    }
                }
                // An offset of 0 would leave the start where it was, and the pass would repeat
                // itself.
                if (nOffset > 0) {
                    k -= nRow - nCurrent;
                    m_nTopOffset = img.nStart - GetLineStart(iLine) + nOffset;
                    m_yScroll = 0;
                    continue;
                }
            }
            if (iLine >= GetLineCount() - 1) {
                break;  // the last line of the text stays in view
            }
            // The rows of this line still below the view's start are used up: 3 rows with the view
            // at row 1 take 2 off. Taking at least 1 makes k shrink with each line.
            k -= std::max<int64_t>(nRows - nCurrent, 1);
            m_yScroll = 0;
            m_iTopLine = iLine + 1;
            m_nTopOffset = 0;
        }
        // The loop can end right after the scroll values or the top line changed, so the images
        // are brought in line with them here.
        UpdateLayout();
    }
    Invalidate(nullptr);
    NotifyScrolled();
}

// ------------------------------------------------------------ frame, hits and drawing

int32_t MGLSpriteEdit::GetCaretFade() const {
    // Gives the caret's strength from 256 (full) to 0 along a triangle over one interval: with an
    // interval of 1000, phase 0 gives 256, 250 gives 128, 500 gives 0 and 750 gives 128 again. An
    // interval of 0 or less means a steady caret.
    const int64_t interval = m_style.nCaretInterval;
    if (interval <= 0) {
        return 256;
    }
    int64_t c = int64_t{m_nBlinkPhase} * 512 / interval;
    if (c > 256) {
        c = 512 - c;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(256 - c, 0, 256));
}

void MGLSpriteEdit::TickFrame(int64_t nMilliSec) {
    MGLSpriteLockScope lock(this, __LINE__);
    MGLSprite::TickFrame(nMilliSec);
    const int64_t interval = m_style.nCaretInterval;
    MGLRect r;
    if (interval > 0 && GetCaretRect(&r)) {
        // The elapsed time is reduced to one interval before it is added, so a very long frame
        // can't overflow the sum. A negative time gives a negative remainder, which is lifted back
        // into the range from 0 to interval - 1.
        int64_t phase = (int64_t{m_nBlinkPhase} + (nMilliSec % interval)) % interval;
        if (phase < 0) {
            phase += interval;
        }
        m_nBlinkPhase = static_cast<int32_t>(phase);
        // The rectangle to redraw includes its right and bottom edges, hence the - 1. Limiting it
        // to the caret keeps a blink from repainting the text.
        const MGLBoundRect rect = {r.x, r.y, EditViewSaturate(int64_t{r.x} + r.width - 1),
                                   EditViewSaturate(int64_t{r.y} + r.height - 1)};
        Invalidate(&rect);
    }
}

bool MGLSpriteEdit::IsHit(double x, double y) {
    // A hidden sprite, or one with a transparency of 256 or more, takes no hits.
    if (!m_visible || m_param.nTransparency >= 256) {
        return false;
    }
    const MGLRect& r = m_rectClickable;
    // The clickable rectangle is tried first and may reach beyond the image; failing that, the
    // whole image area counts, empty places without text included. Right and bottom edges are
    // exclusive in both tests.
    if (x >= r.x && y >= r.y && x - r.x < r.width && y - r.y < r.height) {
        return true;
    }
    const MGLSize size = GetImageSize();
    return x >= 0 && y >= 0 && x < size.width && y < size.height;
}

void MGLSpriteEdit::PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) {
    // The drawing order sets what covers what: line backgrounds, then selection, text, caret and
    // finally the child sprites. It uses the images as they are and lays nothing out, so
    // UpdateLayout must have run after the last change.
    MGLSpriteLockScope lock(this, __LINE__);
    if (pContext == nullptr) {
        return;
    }
    MGLRect viewport = {0, 0, 0, 0};
    pContext->GetViewPort(&viewport);
    for (const auto& p : m_lineImages) {
        if (p->argbBackground != 0) {
            // The background spans the full viewport and ignores m_xScroll, so it doesn't end
            // where the text does.
            pContext->FillRectangle(0, EditViewSaturate(int64_t{p->y} - m_yScroll), viewport.width,
                                    p->height, p->argbBackground, 0.0, 0);
        }
    }
    for (const auto& p : m_lineImages) {
        const LineImage& img = *p;
        for (size_t k = 0; k < img.cells.size() && k < img.attributes.size(); ++k) {
            // An attribute of 0 means the cell has no background of its own; selected cells carry
            // the colour that GetTextRun gave them.
            if (img.attributes[k] == 0) {
                continue;
            }
            const CharCell& c = img.cells[k];
            pContext->FillRectangle(EditViewSaturate(int64_t{img.x} + c.x - m_xScroll),
                                    EditViewSaturate(int64_t{img.y} + c.y - m_yScroll), c.width,
                                    c.height, img.attributes[k], 0.0, 0);
        }
    }
    for (const auto& p : m_lineImages) {
        LineImage& img = *p;
        if (!img.bHasPixels) {
            continue;
        }
        MGLPaintParam param = {};
        // xGlyph and yGlyph are the picture's offset from the line's origin, which can differ from
        // 0 when glyphs or the bounds reach past the cells.
        param.ptPaint = MGLPoint{EditViewSaturate(int64_t{img.x} + img.xGlyph - m_xScroll),
                                 EditViewSaturate(int64_t{img.y} + img.yGlyph - m_yScroll)};
        pContext->DrawImage(param, &img, nullptr);
    }
    MGLRect caret;
    // The caret is drawn just while the sprite has the focus and its position is laid out.
    if ((m_flags & uiHasFocus) != 0 && GetCaretRect(&caret)) {
        const uint32_t f = static_cast<uint32_t>(GetCaretFade());
        uint32_t color = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            // The fade scales all four bytes, alpha included, by f / 256. A byte of 0xFF stays 255
            // at f = 256 and becomes 127 at f = 128. A colour that has faded to 0 isn't drawn.
            color |= ((((m_style.argbCaret >> shift) & 0xFF) * f) >> 8) << shift;
        }
        if (color != 0) {
            pContext->FillRectangle(caret.x, caret.y, caret.width, caret.height, color, 0.0, 0);
        }
    }
    MGLSprite::PaintChildren(pContext, iView);
}

}  // namespace MirelGL
