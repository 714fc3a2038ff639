/*
 * Draws line numbers into a gutter image beside an edit box held as a child sprite. Attaching a
 * box puts a listener in front of its own; text and scroll notices pass through it and set a dirty
 * flag, and PrepareChildren then redraws the numbers once. UpdateLayout derives the gutter's width
 * from the line count and gives the box the rest, but does nothing until both a box and a size are
 * present. SetNumberStyle renders the ten digits beforehand, so a redraw only blends images.
 * Methods that hold the sprite lock call others that take it again, so it has to be re-entrant.
 */
#include "common/sprite/mglx_edit_column.h"

#include <algorithm>
#include <climits>

#include "common/image/font/mgl_font.h"
#include "common/image/mgl_pixel_functions.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteEditColumn, "MirelGL::MGLSpriteEditColumn",
                      MirelGL::MGLSprite)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteEditColumn::Listener,
                      "MirelGL::MGLSpriteEditColumn::Listener", SSystem::SObject)

namespace MirelGL {

const bool g_bSpriteEditColumnRegistered = MGLRegisterObjectClass<MGLSpriteEditColumn>();

namespace {

// Stores the low byte first whatever the host's byte order, so saved records are portable:
// 0x12345678 becomes 78 56 34 12.
void ColumnPutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t ColumnGetWord(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; p[3] << 24 as a plain int could run into
    // the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Pins a 64-bit sum to the int32_t range instead of letting it wrap: 3000000000 gives 2147483647.
int32_t ColumnSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The largest gutter the column makes, in pixels per side.
constexpr int64_t kColumnMaxSide = 16384;

}  // namespace

// The listener in front of the edit box's own: everything goes to the column.
class MGLSpriteEditColumn::ColumnEditListener : public MGLSpriteEditListener {
public:
    explicit ColumnEditListener(MGLSpriteEditColumn* pColumn) : m_pColumn(pColumn) {}
    void OnTextChanged(MGLSpriteEdit* pEdit) override { m_pColumn->OnEditTextChanged(pEdit); }
    void OnSelectionChanged(MGLSpriteEdit* pEdit) override {
        m_pColumn->OnEditSelectionChanged(pEdit);
    }
    void OnScrolled(MGLSpriteEdit* pEdit) override { m_pColumn->OnEditScrolled(pEdit); }
    void OnInputText(MGLSpriteEdit* pEdit, SSystem::SString& strText) override {
        m_pColumn->OnEditInputText(pEdit, strText);
    }

private:
    // Not owned. The column deletes this listener in its own destructor, so the pointer stays
    // valid for the listener's whole life.
    MGLSpriteEditColumn* m_pColumn;
};

void MGLEditNumberStyle::ToBinary(uint8_t* pBytes) const {
    ColumnPutWord(pBytes + 0, nFontFlags);
    ColumnPutWord(pBytes + 4, static_cast<uint32_t>(nFontSize));
    // A pointer means nothing in a file, so its slot is written as zero; Save writes the face as a
    // string right after these bytes.
    ColumnPutWord(pBytes + 8, 0);
    ColumnPutWord(pBytes + 12, static_cast<uint32_t>(nMinWidth));
    ColumnPutWord(pBytes + 16, static_cast<uint32_t>(nLeftMargin));
    ColumnPutWord(pBytes + 20, static_cast<uint32_t>(nRightMargin));
}

void MGLEditNumberStyle::FromBinary(const uint8_t* pBytes) {
    nFontFlags = ColumnGetWord(pBytes + 0);
    nFontSize = static_cast<int32_t>(ColumnGetWord(pBytes + 4));
    // The caller has to supply the face separately, as Load does by passing the string it read to
    // SetNumberStyle.
    strFace = nullptr;
    nMinWidth = static_cast<int32_t>(ColumnGetWord(pBytes + 12));
    nLeftMargin = static_cast<int32_t>(ColumnGetWord(pBytes + 16));
    nRightMargin = static_cast<int32_t>(ColumnGetWord(pBytes + 20));
}

// The default answer leaves each number untinted. An override may also return a pointer to a
// colour of its own, since RenderNumbers reads through the returned pointer.
uint32_t* MGLSpriteEditColumn::Listener::GetLineNumberColor(uint32_t* pColor, MGLSpriteEditColumn*,
                                                            MGLSpriteEdit*, int32_t, MGLImage*,
                                                            int32_t) {
    *pColor = kNoColor;
    return pColor;
}

MGLSpriteEditColumn::MGLSpriteEditColumn() : m_pListener(new ColumnEditListener(this)) {
    ModifyUIFlags(0, uiTabStop);
}

// The copy needs a listener of its own, because a listener is tied to one column. SetNumberStyle
// is called rather than copying m_style, so that the face pointer refers to this object's string
// and the digit images are rendered anew. No edit box is set at that moment, so the layout is made
// only by the later UpdateLayout call.
MGLSpriteEditColumn::MGLSpriteEditColumn(const MGLSpriteEditColumn& other)
    : MGLSprite(other), m_pListener(new ColumnEditListener(this)) {
    m_nWidth = other.m_nWidth;
    m_nHeight = other.m_nHeight;
    m_refProvider.SetObject(other.m_refProvider.Get());
    SetNumberStyle(&other.m_style, other.m_strFace.GetText());
    // The sprite's copy copied the children, the edit box among them: that
    // copy becomes the attached edit box (rather than a second duplicate).
    if (other.m_pEdit != nullptr) {
        for (uint32_t i = 0; i < other.GetChildCount() && i < GetChildCount(); ++i) {
            if (other.GetChild(i) != other.m_pEdit) {
                continue;
            }
            MGLSprite* pChild = GetChild(i);
            if (pChild != nullptr && pChild->IsKindOf(&MGLSpriteEdit::m_RuntimeClass)) {
                m_pEdit = static_cast<MGLSpriteEdit*>(pChild);
                m_bOwned = other.m_bOwned;
                InstallListener();
                UpdateLayout();
            }
            break;
        }
    }
}

MGLSpriteEditColumn::~MGLSpriteEditColumn() {
    // Must come first: it hands the edit box its previous listener back while the column's own
    // listener still exists.
    DetachEdit();
    delete m_pListener;
}

MGLObject* MGLSpriteEditColumn::Duplicate() {
    MGLSpriteLockScope lock(this, __LINE__);
    return new MGLSpriteEditColumn(*this);
}

void MGLSpriteEditColumn::InstallListener() {
    MGLSpriteEditListener* pCurrent = m_pEdit->GetListener();
    // If the column's listener is already installed it must not be saved as the previous one, or
    // each forwarded notification would come straight back here without end.
    if (pCurrent != m_pListener) {
        m_refPrevious.SetObject(pCurrent);
    }
    m_pEdit->SetListener(m_pListener);
}

int MGLSpriteEditColumn::AttachEdit(MGLSpriteEdit* pEdit) {
    if (pEdit == nullptr) {
        return 1;
    }
    DetachEdit();
    MGLSpriteLockScope lock(this, __LINE__);
    AddChild(pEdit);
    m_pEdit = pEdit;
    m_bOwned = true;
    InstallListener();
    // UpdateLayout redraws the numbers only when the gutter image changes size, so the flag makes
    // sure that the new box's numbers are drawn in any case.
    m_bNumbersDirty = true;
    UpdateLayout();
    return 0;
}

int MGLSpriteEditColumn::DetachEdit() {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_pEdit != nullptr) {
        MGLSpriteEdit* pEdit = m_pEdit;
        // Cleared before the calls below, so a notification arriving during the detach finds no
        // attached box and starts no layout.
        m_pEdit = nullptr;
        pEdit->SetListener(m_refPrevious.Get());
        // The child list's ownership mark has to be read before RemoveChild, while the box still
        // has an index. Either mark, the list's or m_bOwned, is enough for the box to be deleted.
        bool bListOwned = false;
        for (uint32_t i = 0; i < GetChildCount(); ++i) {
            if (GetChild(i) == pEdit) {
                bListOwned = IsChildOwned(i);
                break;
            }
        }
        RemoveChild(pEdit);
        if (m_bOwned || bListOwned) {
            delete pEdit;
        }
        m_bOwned = false;
    }
    m_refPrevious.SetObject(nullptr);
    return 0;
}

void MGLSpriteEditColumn::SetColorProvider(Listener* pProvider) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_refProvider.SetObject(pProvider);
    m_bNumbersDirty = true;
}

void MGLSpriteEditColumn::SetNumberStyle(const MGLEditNumberStyle* pStyle,
                                         const char16_t* pwszFace) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Copied before m_strFace is assigned, because the caller may pass text that belongs to
    // m_strFace itself.
    const SSystem::SString face(pwszFace != nullptr ? pwszFace : u"");
    m_style = *pStyle;
    m_strFace = face;
    // The face pointer in *pStyle is ignored in favour of pwszFace. This pointer refers into
    // m_strFace, so it has to be renewed whenever that string is assigned.
    m_style.strFace = m_strFace.GetText();
    MGLFontStyle fontStyle;
    fontStyle.nStyles = m_style.nFontFlags & (styleItalic | styleBold);
    fontStyle.nSize = m_style.nFontSize;
    fontStyle.strFace = m_style.strFace;
    MGLFont font;
    const bool bFont = font.SetStyle(&fontStyle) == 0;
    int32_t nWidest = 0;
    int32_t wTint = 0, hTint = 0;
    for (int d = 0; d < 10; ++d) {
        DigitGlyph& g = m_digits[d];
        // Each digit is emptied first, so a font that cannot be set leaves no images and zero
        // advances. The digit width is then 0 and the gutter falls back to nMinWidth.
        g = DigitGlyph{};
        if (!bFont) {
            continue;
        }
        MGLGlyphMetrics metrics = {};
        // Rendered in opaque white, so that DrawNumber can reach a chosen colour by scaling the
        // channels down.
        auto pImage = std::make_unique<MGLImage>();
        if (font.DrawGlyphImage(pImage.get(), &metrics, static_cast<uint32_t>(u'0' + d),
                                0xFFFFFFFF) != 0) {
            continue;  // left out of the digit width
        }
        g.nAdvance = metrics.advance;
        g.x = metrics.xGlyph;
        g.y = metrics.yGlyph;
        g.nHeight = metrics.height;
        // A glyph without pixels keeps its metrics but no image: it still takes up its advance in
        // a number.
        if (pImage->GetImageBuffer() != nullptr && pImage->GetImageWidth() > 0) {
            wTint = std::max(wTint, pImage->GetImageWidth());
            hTint = std::max(hTint, pImage->GetImageHeight());
            g.pImage = std::move(pImage);
        }
        nWidest = std::max(nWidest, g.nAdvance);
    }
    m_nDigitWidth = nWidest;
    m_pTint.reset();
    // One scratch image, as large as the widest and the tallest digit, serves all tinting. Without
    // it DrawNumber blends the digits untinted.
    if (wTint > 0 && hTint > 0) {
        m_pTint = std::make_unique<MGLImage>();
        if (m_pTint->CreateImage(wTint, hTint, formatARGB, 32, 0, 1, 0) != 0) {
            m_pTint.reset();
        }
    }
    m_bNumbersDirty = true;
    UpdateLayout();
}

void MGLSpriteEditColumn::SetColumnSize(int32_t nWidth, int32_t nHeight) {
    MGLSpriteLockScope lock(this, __LINE__);
    // A negative size becomes 0, which makes UpdateLayout return without touching the current
    // layout.
    m_nWidth = std::clamp<int32_t>(nWidth, 0, static_cast<int32_t>(kColumnMaxSide));
    m_nHeight = std::clamp<int32_t>(nHeight, 0, static_cast<int32_t>(kColumnMaxSide));
    UpdateLayout();
}

// Computes gutter and edit box sizes from the line count. For example, 250 lines have 3 digits;
// with a digit width of 8 and a smaller nMinWidth the numbers take 24 pixels. Margins of 4 and 6
// make the gutter 34 wide, so in a column of 400 the box sits at x = 34 and is 366 wide.
void MGLSpriteEditColumn::UpdateLayout() {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_pEdit == nullptr || m_nWidth <= 0 || m_nHeight <= 0) {
        return;
    }
    const int32_t nLines = m_pEdit->GetLineCount();
    int64_t nDigits = 1;
    // Starts from one digit, so 0 to 9 lines give 1 and 10 lines already give 2.
    for (int64_t v = nLines; v >= 10; v /= 10) {
        ++nDigits;
    }
    // Remembered so that OnEditTextChanged can skip the layout while the line count stays the
    // same.
    m_nLastLineCount = nLines;
    m_nGutterWidth = ColumnSaturate(std::max<int64_t>(m_nDigitWidth * nDigits, m_style.nMinWidth));
    const int64_t e = std::clamp<int64_t>(
        int64_t{m_style.nLeftMargin} + m_nGutterWidth + m_style.nRightMargin, 0, kColumnMaxSide);
    m_pEdit->SetPosition(static_cast<double>(e), 0.0);
    if (m_nWidth > e) {
        const int32_t w = static_cast<int32_t>(m_nWidth - e);
        const MGLSize size = m_pEdit->GetImageSize();
        // The buffer is recreated only when its size really changes, which spares the work when
        // the gutter keeps its width.
        if (size.width != w || size.height != m_nHeight) {
            m_pEdit->CreateBuffer(w, m_nHeight, formatARGB, 32, bufferOnMemory, false, false, 0);
            MGLEditStyle style = m_pEdit->GetEditStyle();
            // The writable rectangle has inclusive right and bottom edges, hence the - 1: a width
            // of 366 ends at 365. The rest of the style and both faces are read back and set again
            // unchanged.
            style.text.context.rectWritable = MGLBoundRect{0, 0, w - 1, m_nHeight - 1};
            const SSystem::SString face = m_pEdit->GetFace();
            const SSystem::SString imeFace = m_pEdit->GetImeFace();
            m_pEdit->SetEditStyle(&style, face.GetText(), imeFace.GetText());
        }
    }
    const MGLSize gutter = m_pGutter != nullptr ? m_pGutter->GetImageSize() : MGLSize{0, 0};
    if (e > 0 && (gutter.width != e || gutter.height != m_nHeight)) {
        auto pGutter = std::make_unique<MGLImage>();
        if (pGutter->CreateImage(static_cast<int32_t>(e), m_nHeight, formatARGB, 32, 0, 1, 0) ==
            0) {
            m_pGutter = std::move(pGutter);
        } else {
            // Without a gutter image RenderNumbers returns early and PaintChildren draws only the
            // children.
            m_pGutter.reset();
        }
        RenderNumbers();
    }
    Invalidate(nullptr);
}

// Draws one number right-aligned in the number area and centred on the text line. With a left
// margin of 4, a number width of 24 and an advance of 8, the number 7 starts at 4 + 24 - 8 = 20.
// With a line height of 20 and digits 12 high it moves down by 4.
void MGLSpriteEditColumn::DrawNumber(int64_t n, int32_t y, uint32_t nColor) {
    MGLImageBuffer* pGutter = m_pGutter->GetImageBuffer();
    if (pGutter == nullptr) {
        return;
    }
    int digits[20];
    int nCount = 0;
    // Digits come out lowest first, so 250 is stored as 0, 5, 2 and the drawing loop below runs
    // backwards. The do loop yields one digit even for 0.
    do {
        digits[nCount++] = static_cast<int>(n % 10);
        n /= 10;
    } while (n > 0 && nCount < 15);
    int64_t total = 0;
    int32_t top = 0;
    for (int i = 0; i < nCount; ++i) {
        total += m_digits[digits[i]].nAdvance;
        top = std::max(top, m_digits[digits[i]].nHeight);
    }
    int64_t yDraw = int64_t{y} + (int64_t{m_pEdit->GetLineHeight()} - top) / 2;
    int64_t x = int64_t{m_style.nLeftMargin} + m_nGutterWidth - total;
    for (int i = nCount; i-- > 0;) {
        const DigitGlyph& g = m_digits[digits[i]];
        if (g.pImage != nullptr) {
            const int32_t xAt = ColumnSaturate(x + g.x);
            const int32_t yAt = ColumnSaturate(yDraw + g.y);
            MGLImageBuffer* pGlyph = g.pImage->GetImageBuffer();
            if (nColor == kNoColor || m_pTint == nullptr) {
                mglBlendImageBuffer(pGutter, pGlyph, xAt, yAt, nullptr);
            } else if (MGLImageBuffer* pTint = m_pTint->GetImageBuffer()) {
                // The scratch image may be larger than this glyph and still hold parts of an
                // earlier one; the rectangle limits both filter and blend to the glyph's own area.
                const MGLRect rect = {0, 0, pGlyph->width, pGlyph->height};
                mglCopyImageBuffer(pTint, pGlyph, 0, 0, nullptr);
                uint8_t tables[4][256];
                const uint32_t channels[4] = {(nColor >> 16) & 0xFF, (nColor >> 8) & 0xFF,
                                              nColor & 0xFF, nColor >> 24};
                for (int c = 0; c < 4; ++c) {
                    // Maps a channel of 0 to 255 onto a factor out of 256, so that 255 becomes a
                    // full 256 and 128 stays 128.
                    mglMakeToneMultiple(tables[c], static_cast<int32_t>(channels[c] * 256 / 255));
                }
                mglApplyToneImageFilter(pTint, &rect, tables[0], tables[1], tables[2], tables[3]);
                mglBlendImageBuffer(pGutter, pTint, xAt, yAt, &rect);
            }
        }
        x += g.nAdvance;
    }
}

void MGLSpriteEditColumn::RenderNumbers() {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_pEdit == nullptr || m_pGutter == nullptr || m_pGutter->GetImageBuffer() == nullptr) {
        return;
    }
    const uint32_t nClear = 0;
    mglFillImageBuffer(m_pGutter->GetImageBuffer(), &nClear, nullptr);
    const int32_t nLength = m_pEdit->GetTextLength();
    int32_t iLine = m_pEdit->GetTopLine();
    // A top line entered from inside (wrapped, scrolled by rows) starts
    // above the view: its number is not shown, the next lines' are.
    if (m_pEdit->GetTopOffset() != 0) {
        ++iLine;
    }
    MGLSpriteEditColumn::Listener* pProvider = m_refProvider.Get();
    for (; iLine < m_pEdit->GetLineCount(); ++iLine) {
        const int32_t nStart = m_pEdit->GetLineStart(iLine);
        MGLRect r;
        // Stops at the first line whose start has no rectangle. A start at the end of the text, as
        // in an empty text, gets no number either.
        if (nStart >= nLength || !m_pEdit->GetCharRect(nStart, &r)) {
            break;
        }
        uint32_t nColor = kNoColor;
        if (pProvider != nullptr) {
            // Preset, so a provider that returns its argument without writing to it means no tint;
            // a null return has the same effect.
            uint32_t nAnswer = kNoColor;
            if (const uint32_t* p = pProvider->GetLineNumberColor(&nAnswer, this, m_pEdit, nStart,
                                                                  m_pGutter.get(), r.y)) {
                nColor = *p;
            }
        }
        DrawNumber(int64_t{iLine} + 1, r.y, nColor);
    }
    m_bNumbersDirty = false;
    Invalidate(nullptr);
}

void MGLSpriteEditColumn::OnEditTextChanged(MGLSpriteEdit* pEdit) {
    if (MGLSpriteEditListener* p = m_refPrevious.Get()) {
        p->OnTextChanged(pEdit);
    }
    m_bNumbersDirty = true;
    // Tested after forwarding, as the previous listener may have detached the box. A changed line
    // count can alter the gutter's width; otherwise the dirty flag alone is enough.
    if (m_pEdit != nullptr && m_pEdit->GetLineCount() != m_nLastLineCount) {
        UpdateLayout();
    }
}

void MGLSpriteEditColumn::OnEditSelectionChanged(MGLSpriteEdit* pEdit) {
    if (MGLSpriteEditListener* p = m_refPrevious.Get()) {
        p->OnSelectionChanged(pEdit);
    }
}

void MGLSpriteEditColumn::OnEditScrolled(MGLSpriteEdit* pEdit) {
    if (MGLSpriteEditListener* p = m_refPrevious.Get()) {
        p->OnScrolled(pEdit);
    }
    // Only marks the numbers, so several scroll steps between two frames cost a single redraw.
    m_bNumbersDirty = true;
}

void MGLSpriteEditColumn::OnEditInputText(MGLSpriteEdit* pEdit, SSystem::SString& strText) {
    if (MGLSpriteEditListener* p = m_refPrevious.Get()) {
        p->OnInputText(pEdit, strText);
    }
}

void MGLSpriteEditColumn::PrepareChildren(int32_t iView) {
    MGLSprite::PrepareChildren(iView);
    if (m_bNumbersDirty) {
        RenderNumbers();
    }
}

void MGLSpriteEditColumn::PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) {
    // The children are painted first, so the gutter lies on top of them.
    MGLSprite::PaintChildren(pContext, iView);
    if (pContext != nullptr && m_pGutter != nullptr && m_pGutter->GetImageBuffer() != nullptr) {
        const MGLPaintParam param = {};
        pContext->DrawImage(param, m_pGutter.get(), nullptr);
    }
}

// Load reads the parts in this same order. The box is stored by child index because the sprite's
// record already contains it as a child; -1 means none and survives the trip through an unsigned
// word.
int MGLSpriteEditColumn::Save(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    int32_t iEdit = -1;
    for (uint32_t i = 0; m_pEdit != nullptr && i < GetChildCount(); ++i) {
        if (GetChild(i) == m_pEdit) {
            iEdit = static_cast<int32_t>(i);
            break;
        }
    }
    uint8_t bytes[MGLEditNumberStyle::kBinarySize];
    m_style.ToBinary(bytes);
    uint8_t tail[16];
    ColumnPutWord(tail + 0, static_cast<uint32_t>(m_nWidth));
    ColumnPutWord(tail + 4, static_cast<uint32_t>(m_nHeight));
    ColumnPutWord(tail + 8, static_cast<uint32_t>(iEdit));
    ColumnPutWord(tail + 12, m_bOwned ? 1 : 0);
    if (pFile->Write(bytes, sizeof bytes) != sizeof bytes || pFile->WriteString(m_strFace) != 0 ||
        pFile->Write(tail, sizeof tail) != sizeof tail) {
        return 1;
    }
    return 0;
}

int MGLSpriteEditColumn::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    // The edit box the column had is among the children the sprite's
    // record replaces: it is let go first.
    DetachEdit();
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    uint8_t bytes[MGLEditNumberStyle::kBinarySize] = {};
    uint8_t tail[16] = {};
    SSystem::SString face;
    int nRead = pFile->Read(bytes, sizeof bytes) == sizeof bytes ? 0 : 1;
    if (nRead == 0) {
        nRead = pFile->ReadString(face);
    }
    if (nRead == 0) {
        nRead = pFile->Read(tail, sizeof tail) == sizeof tail ? 0 : 1;
    }
    if (nRead != 0) {
        // After a failed read the column has no attached edit box, even though the sprite's
        // children may already have been loaded.
        return nRead;
    }
    MGLEditNumberStyle style;
    style.FromBinary(bytes);
    const int32_t iEdit = static_cast<int32_t>(ColumnGetWord(tail + 8));
    // An index outside the children names no edit box.
    if (iEdit >= 0 && static_cast<uint32_t>(iEdit) < GetChildCount()) {
        MGLSprite* pChild = GetChild(static_cast<uint32_t>(iEdit));
        if (pChild != nullptr && pChild->IsKindOf(&MGLSpriteEdit::m_RuntimeClass)) {
            m_pEdit = static_cast<MGLSpriteEdit*>(pChild);
            InstallListener();
        }
    }
    SetNumberStyle(&style, face.GetText());
    // With no size UpdateLayout returns early, so from here on the loaded column waits for
    // SetColumnSize.
    m_nWidth = 0;
    m_nHeight = 0;
    m_bOwned = m_pEdit != nullptr && ColumnGetWord(tail + 12) != 0;
    return 0;
}

}  // namespace MirelGL
