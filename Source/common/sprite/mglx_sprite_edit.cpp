// The edit box's text model: line starts, selection, editing, undo and
// redo, the clipboard, search, word classes, the input filter, the style
// record and its skin readers, and the stored form.
#include "common/sprite/mglx_sprite_edit.h"

#include <algorithm>
#include <climits>

#include "common/sprite/mglx_clipboard_text.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/system/s_xml_document.h"

// Holds the text of an edit box as one string plus a sorted table of line start positions, and
// keeps the two in step through each edit. Cut, paste, insertion, undo and redo end up in
// ReplaceSelection or DeleteSelection, which rewrite the string, patch the line table, set the
// caret and fill an undo record that the caller then stacks. The style record points at raw face
// name text owned by the edit box, so those pointers are set again whenever the strings or the
// record are replaced. Methods that take the sprite lock call others that take it again, so the
// lock has to be re-entrant, and listeners are called while it is held.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteEditListener, "MirelGL::MGLSpriteEditListener",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteEdit, "MirelGL::MGLSpriteEdit", MirelGL::MGLSprite)

namespace MirelGL {

// The class registers itself as a side effect of initialising this constant during static
// initialisation, so no explicit call is needed.
const bool g_bSpriteEditRegistered = MGLRegisterObjectClass<MGLSpriteEdit>();

// Besides being handed to the text layout through strProhibition, this set decides class 8 in
// GetCharClass, so a change here also moves word boundaries. It has static storage, so style
// records may keep a bare pointer to it.
const char16_t g_wszEditLineStartSet[] =
    u",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";

namespace {

// Writes the low byte first whatever the host's byte order, so the stored form is portable:
// 0x11223344 becomes 44 33 22 11. EditGetWord is the exact inverse.
void EditPutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t EditGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Saturates instead of wrapping: 3000000000 gives 2147483647, where a plain cast would give a
// negative number.
int32_t EditClampInt(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The words of an attribute, split at characters up to U+0020.
template <class F>
void EditForEachWord(const SSystem::SString& str, F f) {
    const char16_t* p = str.GetText();
    while (*p != 0) {
        while (*p != 0 && *p <= u' ') {
            ++p;
        }
        const char16_t* pStart = p;
        // The terminating zero is not above U+0020 either, so this loop also stops at the end of
        // the text.
        while (*p > u' ') {
            ++p;
        }
        // With trailing blanks the skip above ends on the terminator and the word is empty; the
        // test keeps the callback from seeing it. The text "  a  b " calls it with "a" and "b"
        // only.
        if (p > pStart) {
            f(SSystem::SString::FromPart(pStart, static_cast<int>(p - pStart)));
        }
    }
}

// Ties a word of the skin's flags attribute to the style bit it switches on; the words are
// combined by OR.
struct EditFlagWord {
    const char16_t* pwszWord;
    uint32_t nBit;
};

// Words with bit 0 are accepted but set nothing. The flags start from zero, so single_line merely
// leaves multi-line off, and multi_line wins if both are given, in either order.
const EditFlagWord kEditFlagWords[] = {
    {u"single_line", 0},
    {u"multi_line", MGLEditStyle::flagMultiLine},
    {u"line_wrap", MGLEditStyle::flagLineWrap},
    {u"accept_return", MGLEditStyle::flagAcceptReturn},
    {u"accept_tab", MGLEditStyle::flagAcceptTab},
    {u"auto_indent", MGLEditStyle::flagAutoIndent},
    {u"multi_line_tab", MGLEditStyle::flagMultiLineTab},
    {u"read_only", MGLEditStyle::flagReadOnly},
    {u"deny_alphabet", MGLEditStyle::flagDenyAlphabet},
    {u"deny_number", MGLEditStyle::flagDenyNumber},
    {u"deny_8bit_char", MGLEditStyle::flagDeny8BitChar},
    {u"deny_mb_char", MGLEditStyle::flagDenyMBChar},
    {u"style_number", MGLEditStyle::flagStyleNumber},
    {u"style_password", MGLEditStyle::flagStylePassword},
    {u"column_caret", 0},
    {u"underbar_caret", MGLEditStyle::flagUnderbarCaret},
};

// A number attribute, or the default when it is missing or not a number.
int32_t EditNumber(const SSystem::SXMLDocument* pElement, const char16_t* pwszName,
                   int32_t nDefault) {
    return EditClampInt(pElement->GetAttributeNumber(pwszName, nDefault));
}

// Cast rather than clamped, unlike EditNumber: a colour such as 0xFF000000 is above INT32_MAX and
// clamping to a signed value would change it.
uint32_t EditColor(const SSystem::SXMLDocument* pElement, const char16_t* pwszName,
                   uint32_t nDefault) {
    return static_cast<uint32_t>(pElement->GetAttributeNumber(pwszName, nDefault));
}

// Folds only the ASCII letters a to z; accented, Greek or full-width letters compare as they are
// even in a search that ignores case.
char16_t EditFoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

}  // namespace

// ------------------------------------------------------------ style record

MGLEditStyle::MGLEditStyle() {
    // The prohibition set is a pointer, not a copy, and must be set again wherever the record is
    // rebuilt from bytes.
    text.context.strProhibition = g_wszEditLineStartSet;
    decoSelection.nFlags = 0;
    decoSelection.rgbaBody = 0xFF000000;
    decoSelection.widthBorder = 0;
    decoSelection.rgbaBorder = 0;
    decoSelection.rgbaShadow = 0;
    decoSelection.ptShadow = MGLPoint{0, 0};
}

// Lays the record out at fixed offsets: the text style first, then this class's fields as 32-bit
// words from byte 116. The last word ends at byte 176, so the buffer must hold at least that much.
// Neither the IME face name nor the prohibition pointer is among these words; any change of offset
// must be made in FromBinary too.
void MGLEditStyle::ToBinary(uint8_t* pBytes) const {
    text.ToBinary(pBytes);
    EditPutWord(pBytes + 116, nEditFlags);
    EditPutWord(pBytes + 120, static_cast<uint32_t>(nCaretWidth));
    EditPutWord(pBytes + 124, static_cast<uint32_t>(nCaretInterval));
    EditPutWord(pBytes + 128, argbCaret);
    EditPutWord(pBytes + 132, argbSelectionBack);
    EditPutWord(pBytes + 136, decoSelection.nFlags);
    EditPutWord(pBytes + 140, decoSelection.rgbaBody);
    EditPutWord(pBytes + 144, decoSelection.widthBorder);
    EditPutWord(pBytes + 148, decoSelection.rgbaBorder);
    EditPutWord(pBytes + 152, decoSelection.rgbaShadow);
    EditPutWord(pBytes + 156, static_cast<uint32_t>(decoSelection.ptShadow.x));
    EditPutWord(pBytes + 160, static_cast<uint32_t>(decoSelection.ptShadow.y));
    EditPutWord(pBytes + 164, fontIme.nStyles);
    EditPutWord(pBytes + 168, static_cast<uint32_t>(fontIme.nSize));
    // Written as zero and not read back by FromBinary.
    EditPutWord(pBytes + 172, 0);
}

// Reads the offsets ToBinary wrote. Pointers cannot come from a file, so the prohibition set is
// pointed at the built-in one and the IME face is left null; the owner has to supply the face
// names afterwards, as MGLSpriteEdit::Load does through PointStyleAtStrings.
void MGLEditStyle::FromBinary(const uint8_t* pBytes) {
    text.FromBinary(pBytes);
    text.context.strProhibition = g_wszEditLineStartSet;
    nEditFlags = EditGetWord(pBytes + 116);
    nCaretWidth = static_cast<int32_t>(EditGetWord(pBytes + 120));
    nCaretInterval = static_cast<int32_t>(EditGetWord(pBytes + 124));
    argbCaret = EditGetWord(pBytes + 128);
    argbSelectionBack = EditGetWord(pBytes + 132);
    decoSelection.nFlags = EditGetWord(pBytes + 136);
    decoSelection.rgbaBody = EditGetWord(pBytes + 140);
    decoSelection.widthBorder = EditGetWord(pBytes + 144);
    decoSelection.rgbaBorder = EditGetWord(pBytes + 148);
    decoSelection.rgbaShadow = EditGetWord(pBytes + 152);
    decoSelection.ptShadow.x = static_cast<int32_t>(EditGetWord(pBytes + 156));
    decoSelection.ptShadow.y = static_cast<int32_t>(EditGetWord(pBytes + 160));
    fontIme.nStyles = EditGetWord(pBytes + 164);
    fontIme.nSize = static_cast<int32_t>(EditGetWord(pBytes + 168));
    fontIme.strFace = nullptr;
}

int MGLEditStyle::Write(SSystem::SFileInterface* pFile) const {
    uint8_t bytes[kBinarySize];
    ToBinary(bytes);
    return pFile->Write(bytes, kBinarySize) == kBinarySize ? 0 : 1;
}

// Decodes only after the full size has arrived, so a short read returns 1 and leaves the record as
// it was.
int MGLEditStyle::Read(SSystem::SFileInterface* pFile) {
    uint8_t bytes[kBinarySize];
    if (pFile->Read(bytes, kBinarySize) != kBinarySize) {
        return 1;
    }
    FromBinary(bytes);
    return 0;
}

// Overlays the skin element on the values already in the record; a null element changes nothing.
// The face names go to the two strings passed in, because the record itself holds only pointers.
void MGLEditStyle::ReadXML(MGLEditStyle* pStyle, SSystem::SString& strFace,
                           SSystem::SString& strImeFace, const SSystem::SXMLDocument* pElement) {
    using SSystem::SXMLDocument;
    if (pElement == nullptr) {
        return;
    }
    MGLTextStyle::ReadXML(&pStyle->text, strFace, pElement);
    pStyle->decoSelection.nFlags = 0;
    pStyle->decoSelection.widthBorder = 0;
    if (const SXMLDocument* pSel = pElement->GetChildElement(u"sel_text")) {
        pStyle->decoSelection.rgbaBody =
            mglReadDecorationColor(pStyle->decoSelection.rgbaBody, pSel);
    }
    if (const SXMLDocument* pEdit = pElement->GetChildElement(u"edit")) {
        // The collected flags replace the old ones as a whole, so a bit that was set before but is
        // not named in the attribute is cleared.
        uint32_t nFlags = 0;
        EditForEachWord(pEdit->GetAttribute(u"flags", u""), [&](const SSystem::SString& word) {
            for (const EditFlagWord& w : kEditFlagWords) {
                if (word == w.pwszWord) {
                    nFlags |= w.nBit;
                }
            }
        });
        pStyle->nEditFlags = nFlags;
        // A missing width or interval falls back to 1 and 1000, not to the present value, while
        // the two colours below keep what the record held.
        pStyle->nCaretWidth = EditNumber(pEdit, u"caret_width", 1);
        pStyle->nCaretInterval = EditNumber(pEdit, u"caret_interval", 1000);
        pStyle->argbCaret = EditColor(pEdit, u"caret_color", pStyle->argbCaret);
        pStyle->argbSelectionBack = EditColor(pEdit, u"sel_back_color", pStyle->argbSelectionBack);
    }
    if (const SXMLDocument* pIme = pElement->GetChildElement(u"ime_font")) {
        // Must come after the edit element, whose assignment to nEditFlags would wipe this bit.
        pStyle->nEditFlags |= flagImeFont;
        mglReadFontStyleXML(&pStyle->fontIme, strImeFace, pIme);
    }
}

// Reads a second skin layout into the same record. Unlike ReadXML it starts from a fixed set of
// flags, so earlier flags are lost even when the element has no children.
void MGLEditStyle::ReadEditTextXML(MGLEditStyle* pStyle, SSystem::SString& strFace,
                                   SSystem::SString& strImeFace,
                                   const SSystem::SXMLDocument* pElement) {
    using SSystem::SXMLDocument;
    if (pElement == nullptr) {
        return;
    }
    pStyle->nEditFlags = flagMultiLine | flagAcceptReturn | flagAcceptTab;
    if (const SXMLDocument* pArrange = pElement->GetChildElement(u"arrange")) {
        const SSystem::SString type = pArrange->GetAttribute(u"type", u"");
        if (type == u"single") {
            pStyle->nEditFlags &= ~0x11u;
        } else if (type == u"multiline") {
            pStyle->nEditFlags |= flagMultiLine;
        }
    }
    if (const SXMLDocument* pFont = pElement->GetChildElement(u"font")) {
        // A size of 0 is replaced by 16 before the font element is read, so the reader starts from
        // a usable size; a size that is already set stays as the starting value.
        if (pStyle->text.font.nSize == 0) {
            pStyle->text.font.nSize = 16;
        }
        mglReadFontStyleXML(&pStyle->text.font, strFace, pFont);
    }
    if (const SXMLDocument* pCaret = pElement->GetChildElement(u"caret")) {
        const int32_t nWidth = EditNumber(pCaret, u"width", 0);
        // A width that is missing, zero or negative keeps the present caret width, whereas a
        // missing interval below becomes 0.
        if (nWidth > 0) {
            pStyle->nCaretWidth = nWidth;
        }
        pStyle->nCaretInterval = EditNumber(pCaret, u"interval", 0);
        // The OR forces the top byte to 0xFF, so a skin colour written with six hex digits is not
        // left with a zero top byte.
        pStyle->argbCaret = EditColor(pCaret, u"color", pStyle->argbCaret) | 0xFF000000u;
    }
    pStyle->text.context.rectWritable = MGLBoundRect{0, 0, 0x7FFF, 0x7FFF};
    // Taken after the caret element has been read, so the selection background follows the caret
    // colour the skin has just given.
    pStyle->argbSelectionBack = pStyle->argbCaret;
    pStyle->decoSelection.nFlags = 0;
    pStyle->decoSelection.widthBorder = 0;
    if (const SXMLDocument* pEdit = pElement->GetChildElement(u"edit")) {
        const int32_t nBottom = EditNumber(pEdit, u"bottom", 15);
        // The bottom attribute is the last row of a line counted from 0, so the pitch is one more:
        // the default 15 gives 16. The sum is made in 64 bits, because adding 1 to INT32_MAX would
        // overflow.
        pStyle->text.context.pitchLine = EditClampInt(int64_t{nBottom} + 1);
        pStyle->text.decoration.rgbaBody =
            EditColor(pEdit, u"color", pStyle->text.decoration.rgbaBody) | 0xFF000000u;
        pStyle->decoSelection.rgbaBody =
            EditColor(pEdit, u"sel_color", pStyle->decoSelection.rgbaBody) | 0xFF000000u;
    }
    if (const SXMLDocument* pIme = pElement->GetChildElement(u"ime_font")) {
        if (pStyle->fontIme.nSize == 0) {
            pStyle->fontIme.nSize = 16;
        }
        mglReadFontStyleXML(&pStyle->fontIme, strImeFace, pIme);
        pStyle->nEditFlags |= flagImeFont;
    }
}

// ------------------------------------------------------------ listener

void MGLSpriteEditListener::OnTextChanged(MGLSpriteEdit*) {}
// The defaults do nothing, so a derived listener overrides only the events it wants.
void MGLSpriteEditListener::OnSelectionChanged(MGLSpriteEdit*) {}
void MGLSpriteEditListener::OnScrolled(MGLSpriteEdit*) {}
// The string is passed by reference: a listener may rewrite the input here, and FilterInputText
// then filters whatever it left.
void MGLSpriteEditListener::OnInputText(MGLSpriteEdit*, SSystem::SString&) {}

// ------------------------------------------------------------ life

MGLSpriteEdit::LineImage::LineImage(const LineImage& other)
    : MGLImage(),
      x(other.x),
      y(other.y),
      xGlyph(other.xGlyph),
      yGlyph(other.yGlyph),
      width(other.width),
      height(other.height),
      bIncomplete(other.bIncomplete),
      bHasPixels(false),
      nStart(other.nStart),
      nSelStart(other.nSelStart),
      nSelEnd(other.nSelEnd),
      cells(other.cells),
      attributes(other.attributes),
      argbBackground(other.argbBackground) {
    // The base image is built empty and the pixels are copied into a buffer of this object's own,
    // so two lines never share one. The cast is needed because the image accessors are called on a
    // non-const object.
    auto& src = const_cast<LineImage&>(other);
    if (other.bHasPixels && src.GetImageBuffer() != nullptr) {
        const MGLSize size = src.GetImageSize();
        // bHasPixels turns true only once the new buffer exists. If creation fails, the copy keeps
        // its measurements but is marked incomplete below.
        if (CreateImage(size.width, size.height, formatARGB, 32, 0, 1, 0) == 0) {
            CopyImage(&src, 0, 0);
            bHasPixels = true;
        }
    }
    if (!bHasPixels) {
        bIncomplete = true;  // laid out again when it is next in view
    }
}

MGLSpriteEdit::MGLSpriteEdit() {
    // The table always starts with 0, so even an empty text has one line, and GetLineOfPosition
    // has an entry to find.
    m_lineStarts.push_back(0);
    PointStyleAtStrings();
    ModifyUIFlags(0, uiTabStop);
}

// Copies text, view, selection and drawn lines. The undo and redo stacks and the listener are not
// taken over, so a copy starts with no history and reports to nobody.
MGLSpriteEdit::MGLSpriteEdit(const MGLSpriteEdit& other)
    : MGLSprite(other),
      m_strFace(other.m_strFace),
      m_strImeFace(other.m_strImeFace),
      m_style(other.m_style),
      m_strText(other.m_strText),
      m_lineStarts(other.m_lineStarts),
      m_iTopLine(other.m_iTopLine),
      m_nTopOffset(other.m_nTopOffset),
      m_xScroll(other.m_xScroll),
      m_yScroll(other.m_yScroll),
      m_nSelStart(other.m_nSelStart),
      m_nSelEnd(other.m_nSelEnd),
      m_nCaret(other.m_nCaret),
      m_xRemembered(other.m_xRemembered),
      m_nUndoLimit(other.m_nUndoLimit),
      m_nBlinkPhase(other.m_nBlinkPhase) {
    // The copied style still points into the other edit box's strings; without this step the
    // pointers would dangle once that one is destroyed or changes its font.
    PointStyleAtStrings();
    for (const auto& p : other.m_lineImages) {
        m_lineImages.push_back(std::make_unique<LineImage>(*p));
    }
}

MGLSpriteEdit::~MGLSpriteEdit() {
    // The menu is deleted only when this object owns it; a menu lent by someone else is merely
    // forgotten.
    if (m_bMenuOwned) {
        delete m_pMenu;
    }
    m_pMenu = nullptr;
}

MGLObject* MGLSpriteEdit::Duplicate() {
    MGLSpriteLockScope lock(this, __LINE__);
    return new MGLSpriteEdit(*this);
}

// Has to run after every change of m_strFace or m_strImeFace and after every assignment to
// m_style, since changing a string can move the text the old pointer referred to.
void MGLSpriteEdit::PointStyleAtStrings() {
    m_style.text.font.strFace = m_strFace.GetText();
    m_style.fontIme.strFace = m_strImeFace.GetText();
    m_style.text.context.strProhibition = g_wszEditLineStartSet;
}

void MGLSpriteEdit::SetListener(MGLSpriteEditListener* pListener) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_refListener.SetObject(pListener);
}

// Runs synchronously inside the edit, with the caller's lock held, so a listener that edits the
// text from here re-enters the same code.
void MGLSpriteEdit::NotifyTextChanged() {
    if (MGLSpriteEditListener* p = m_refListener.Get()) {
        p->OnTextChanged(this);
    }
}

void MGLSpriteEdit::NotifySelectionChanged() {
    if (MGLSpriteEditListener* p = m_refListener.Get()) {
        p->OnSelectionChanged(this);
    }
}

void MGLSpriteEdit::NotifyScrolled() {
    if (MGLSpriteEditListener* p = m_refListener.Get()) {
        p->OnScrolled(this);
    }
}

// ------------------------------------------------------------ persistence

int MGLSpriteEdit::Save(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    if (m_style.Write(pFile) != 0 || pFile->WriteString(m_strFace) != 0 ||
        pFile->WriteString(m_strImeFace) != 0 || pFile->WriteString(m_strItemName) != 0 ||
        pFile->WriteString(m_strText) != 0) {
        return 1;
    }
    return 0;
}

// A failure in the base class returns before any edit state is touched. A later failure stops the
// reading but not the steps below, so line table, selection and pointers match whatever text is
// now held; the error is still returned.
int MGLSpriteEdit::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    int nRead = m_style.Read(pFile);
    SSystem::SString* const strings[] = {&m_strFace, &m_strImeFace, &m_strItemName, &m_strText};
    for (SSystem::SString* p : strings) {
        // After the first failure nothing more is read, and the remaining strings keep their old
        // values.
        if (nRead == 0) {
            nRead = pFile->ReadString(*p);
        }
    }
    // Needed even when the names are unchanged, because reading the style sets the IME face
    // pointer to null.
    PointStyleAtStrings();
    // The view and the stacks belonged to the text that was there before.
    m_undo.clear();
    m_redo.clear();
    DropLineImages();
    m_iTopLine = 0;
    m_nTopOffset = 0;
    m_xScroll = 0;
    m_yScroll = 0;
    const int32_t nLength = GetTextLength();
    // The old selection is kept where it still fits and otherwise pulled back to the end of the
    // new text, so no position points past it.
    m_nSelStart = std::min(m_nSelStart, nLength);
    m_nSelEnd = std::min(m_nSelEnd, nLength);
    m_nCaret = std::min(m_nCaret, nLength);
    RebuildLineStarts();
    UpdateLayout();
    Invalidate(nullptr);
    return nRead;
}

// ------------------------------------------------------------ text model

void MGLSpriteEdit::RebuildLineStarts() {
    m_lineStarts.clear();
    m_lineStarts.push_back(0);
    const char16_t* p = m_strText.GetText();
    const int32_t n = GetTextLength();
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == u'\r') {
            if (i + 1 < n && p[i + 1] == u'\n') {
                ++i;
            }
            m_lineStarts.push_back(i + 1);
        } else if (p[i] == u'\n') {
            m_lineStarts.push_back(i + 1);
        }
    }
}

// Patches the table after old positions a to b were replaced by n units, without rescanning the
// text. It needs the new text already in m_strText and the old table still in m_lineStarts. With
// LF breaks in x|y|z the starts are 0, 2, 4; inserting LF at 1 finds 2 again in the new text and
// shifts the old 2 and 4 to 3 and 5, giving 0, 2, 3, 5.
void MGLSpriteEdit::UpdateLineStarts(int32_t a, int32_t b, int32_t n) {
    // A position s starts a line when the unit before it is LF, or CR not
    // followed by LF at s. Starts up to a - 1 and from b + 1 on (old
    // positions) depend on units the change did not touch; the ones in
    // between are found again in the new text.
    const int32_t nDelta = n - (b - a);
    const auto itHead = std::lower_bound(m_lineStarts.begin(), m_lineStarts.end(), a);
    // The search starts at b + 1 because a line starting exactly at b depended on the unit before
    // it, which has been replaced. The sum is 64-bit so that b at INT32_MAX does not overflow.
    const auto itTail = std::lower_bound(itHead, m_lineStarts.end(), int64_t{b} + 1);
    std::vector<int32_t> middle;
    const char16_t* p = m_strText.GetText();
    const int32_t nLength = GetTextLength();
    // The entry 0 falls in the erased range when the change begins at 0, and no break precedes it
    // for the loop to find, so it is put back by hand.
    if (a == 0) {
        middle.push_back(0);
    }
    for (int32_t s = std::max(a, 1); s <= a + n && s <= nLength; ++s) {
        const char16_t c = p[s - 1];
        // Position a is tested again as well, since inserting LF right after a lone CR joins them
        // into one break and the line start between them has to go.
        if (c == u'\n' || (c == u'\r' && (s >= nLength || p[s] != u'\n'))) {
            middle.push_back(s);
        }
    }
    for (auto it = itTail; it != m_lineStarts.end(); ++it) {
        *it += nDelta;
    }
    // Kept as an index, because erasing and inserting invalidate the iterators.
    const auto iHead = itHead - m_lineStarts.begin();
    m_lineStarts.erase(itHead, itTail);
    m_lineStarts.insert(m_lineStarts.begin() + iHead, middle.begin(), middle.end());
}

int32_t MGLSpriteEdit::GetLineHeight() const {
    const int32_t n = m_style.text.context.pitchLine;
    return n >= 1 ? n : m_style.text.font.nSize;
}

// Without a pitch of its own, a tab is four times the font size: size 16 gives 64.
int32_t MGLSpriteEdit::GetTabPitch() const {
    const int32_t n = m_style.text.context.pitchTab;
    return n >= 1 ? n : EditClampInt(4 * int64_t{m_style.text.font.nSize});
}

// An index past the last line gives the text's length, so GetLineStart(i + 1) serves as the end of
// line i for the last line too.
int32_t MGLSpriteEdit::GetLineStart(int32_t iLine) const {
    if (iLine < 0) {
        return 0;
    }
    if (static_cast<size_t>(iLine) >= m_lineStarts.size()) {
        return GetTextLength();
    }
    return m_lineStarts[static_cast<size_t>(iLine)];
}

int32_t MGLSpriteEdit::GetLineOfPosition(int32_t nPosition) const {
    const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), nPosition);
    if (it == m_lineStarts.begin()) {
        return 0;
    }
    return static_cast<int32_t>(it - m_lineStarts.begin()) - 1;
}

// The result includes the line's own break, as it runs up to the next line's start. An offset
// below 0 counts as 0, and one past the line gives an empty string.
SSystem::SString MGLSpriteEdit::GetLineText(int32_t iLine, int32_t nOffset) const {
    const int32_t nStart = GetLineStart(iLine);
    const int32_t nEnd = GetLineStart(iLine + 1);
    const int32_t nFrom = std::clamp(nStart + std::max(nOffset, 0), nStart, nEnd);
    return SSystem::SString::FromPart(m_strText.GetText() + nFrom, nEnd - nFrom);
}

SSystem::SString MGLSpriteEdit::GetText() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_strText;
}

void MGLSpriteEdit::DropLineImages() {
    m_lineImages.clear();
}

void MGLSpriteEdit::SetText(const SSystem::SString& strText) {
    MGLSpriteLockScope lock(this, __LINE__);
    // A text over the limit is refused without any notice, and the old text and its history stay.
    if (strText.GetLength() > kMaxTextLength) {
        return;
    }
    // The records hold positions in the old text and would cut the new one in the wrong places.
    m_undo.clear();
    m_redo.clear();
    m_strText = strText;
    DropLineImages();
    // Must precede the steps below, which take the line count and the caret's line from the table.
    RebuildLineStarts();
    // A view that started inside the old text starts at the top again.
    m_iTopLine = std::min(m_iTopLine, GetLineCount() - 1);
    m_nTopOffset = 0;
    UpdateLayout();
    // Negative positions mean the end of the text, so the caret lands behind the last character
    // and is scrolled into view.
    SetSelection(-1, -1);
    Invalidate(nullptr);
    NotifyTextChanged();
}

void MGLSpriteEdit::SetTextFont(const SSystem::SString& strFont, int32_t nSize) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_strFace = strFont;
    // The resolver is given m_strFace itself, so the style is pointed at the string only after
    // this call.
    mglResolveFaceList(m_strFace);
    PointStyleAtStrings();
    // A size of 0 keeps the present one and changes just the face.
    if (nSize != 0) {
        m_style.text.font.nSize = nSize;
    }
    DropLineImages();
    UpdateLayout();
    Invalidate(nullptr);
}

void MGLSpriteEdit::SetEditStyle(const MGLEditStyle* pStyle, const char16_t* pwszFace,
                                 const char16_t* pwszImeFace) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Dereferenced without a test, so the style must not be null. The assignment also brings the
    // caller's face pointers, which PointStyleAtStrings replaces with this object's own.
    m_style = *pStyle;
    m_strFace = pwszFace != nullptr ? pwszFace : u"";
    // Without the IME flag the earlier IME face name is kept and the argument is ignored.
    if ((m_style.nEditFlags & MGLEditStyle::flagImeFont) != 0) {
        m_strImeFace = pwszImeFace != nullptr ? pwszImeFace : u"";
    }
    PointStyleAtStrings();
    DropLineImages();
    UpdateLayout();
    Invalidate(nullptr);
}

// ------------------------------------------------------------ selection

int32_t MGLSpriteEdit::GetCaretPosition() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_nCaret;
}

void MGLSpriteEdit::GetSelection(int32_t* pStart, int32_t* pEnd) {
    MGLSpriteLockScope lock(this, __LINE__);
    *pStart = m_nSelStart;
    *pEnd = m_nSelEnd;
}

// The anchor may lie on either side of the caret: the range is stored sorted, and m_nCaret
// remembers which end moves. In a text of 10, an anchor of 7 and a caret of 3 give start 3, end 7
// and caret 3. Negative values stand for the text's end, larger ones are cut to it, and 0 is
// returned in every case.
int MGLSpriteEdit::SetSelection(int32_t nAnchor, int32_t nCaret) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t nLength = GetTextLength();
    if (nAnchor < 0) {
        nAnchor = nLength;
    }
    if (nCaret < 0) {
        nCaret = nLength;
    }
    m_nCaret = std::min(nCaret, nLength);
    m_nSelStart = std::min(std::min(nAnchor, nCaret), nLength);
    m_nSelEnd = std::min(std::max(nAnchor, nCaret), nLength);
    // The blink starts over whenever the caret is placed.
    m_nBlinkPhase = 0;
    // A change of 0 units with false tells the line bookkeeping that the selection moved but the
    // text did not.
    OnTextRangeChanged(m_nSelStart, m_nSelEnd, 0, false);
    UpdateLayout();
    EnsureVisible(m_nCaret);
    NotifySelectionChanged();
    return 0;
}

SSystem::SString MGLSpriteEdit::GetSelectedText() {
    MGLSpriteLockScope lock(this, __LINE__);
    return GetTextRange(m_nSelStart, m_nSelEnd);
}

// Limits the range to the text; a reversed or empty range gives an empty string.
SSystem::SString MGLSpriteEdit::GetTextRange(int32_t nStart, int32_t nEnd) {
    MGLSpriteLockScope lock(this, __LINE__);
    nStart = std::max(nStart, 0);
    nEnd = std::min(nEnd, GetTextLength());
    if (nStart >= nEnd) {
        return SSystem::SString();
    }
    return SSystem::SString::FromPart(m_strText.GetText() + nStart, nEnd - nStart);
}

// ------------------------------------------------------------ editing

bool MGLSpriteEdit::CanCopy() {
    MGLSpriteLockScope lock(this, __LINE__);
    // Without a selection CopyToClipboard takes the whole line, so copying is offered as long as
    // the caret is not at the end of the text.
    return m_nSelStart < m_nSelEnd || m_nSelStart < GetTextLength();
}

bool MGLSpriteEdit::CanCut() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_nSelStart < m_nSelEnd && !IsReadOnly();
}

bool MGLSpriteEdit::CanPaste() {
    if (IsReadOnly()) {
        return false;
    }
    SSystem::SString text;
    // Fetches the clipboard text and throws it away, so the answer reflects the clipboard at this
    // moment only.
    return UI::Clipboard::GetPlaneText(text);
}

// Removes the selected range and leaves the caret at its start. The record, if given, gets the
// removed text and an empty inserted range, which ReplaceSelection widens when it goes on to
// insert. Stacking the record and reporting the text change are left to the caller.
int MGLSpriteEdit::DeleteSelection(UndoRecord* pRecord) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t nStart = m_nSelStart;
    const int32_t nEnd = m_nSelEnd;
    if (pRecord != nullptr) {
        pRecord->nStart = nStart;
        pRecord->nEnd = nStart;
        pRecord->strRemoved = GetTextRange(nStart, nEnd);
    }
    // An empty selection changes nothing: no line is marked or rebuilt.
    if (nStart < nEnd) {
        // Called while the old text is still in place, with the change in length as a negative
        // number: removing 1 to 3 from "hello" passes -2 and leaves "hlo".
        OnTextRangeChanged(nStart, nEnd, nStart - nEnd, true);
        SSystem::SString text = m_strText.Left(nStart);
        text.AppendText(m_strText.GetText() + nEnd, GetTextLength() - nEnd);
        m_strText = std::move(text);
        UpdateLineStarts(nStart, nEnd, 0);
    }
    SetSelection(nStart, nStart);
    return 0;
}

// The shared path of typing, pasting, undo and redo: delete the selection, then insert at the
// caret. DeleteSelection already reports a selection change, so a listener can see the state
// between the two halves.
void MGLSpriteEdit::ReplaceSelection(const SSystem::SString& strText, UndoRecord* pRecord) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Worked out in 64 bits, and before anything is deleted, so a refused text leaves the
    // selection in place.
    const uint64_t nResult =
        uint64_t{m_strText.GetLength()} - (m_nSelEnd - m_nSelStart) + strText.GetLength();
    if (nResult > kMaxTextLength) {
        return;  // positions are 32-bit: such a text is refused whole
    }
    DeleteSelection(pRecord);
    // DeleteSelection has just put the caret at the start of the removed range, which makes it the
    // insertion point.
    const int32_t nCaret = m_nCaret;
    const int32_t n = static_cast<int32_t>(strText.GetLength());
    if (n > 0) {
        OnTextRangeChanged(nCaret, nCaret, n, true);
        SSystem::SString text = m_strText.Left(nCaret);
        text.Append(strText);
        text.AppendText(m_strText.GetText() + nCaret, GetTextLength() - nCaret);
        m_strText = std::move(text);
        UpdateLineStarts(nCaret, nCaret, n);
        UpdateLayout();
    }
    const int32_t p = nCaret + n;
    SetSelection(p, p);
    if (pRecord != nullptr) {
        // The record now spans the inserted text. Putting "ab" over "xyz" at 5 leaves start 5, end
        // 7 and removed text "xyz".
        pRecord->nEnd = p;
    }
    m_xRemembered = -1;
}

// Deletes the selection as one undo step. With nothing selected PushUndo drops the record, but the
// listener is still told of a change.
void MGLSpriteEdit::Clear() {
    if (IsReadOnly()) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    auto pRecord = std::make_unique<UndoRecord>();
    DeleteSelection(pRecord.get());
    PushUndo(std::move(pRecord));
    NotifyTextChanged();
}

int MGLSpriteEdit::CutInto(UndoRecord* pRecord) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Has to come before the deletion, which empties the selection. With no selection the line is
    // copied but nothing is deleted.
    CopyToClipboard();
    return DeleteSelection(pRecord);
}

void MGLSpriteEdit::Cut() {
    if (IsReadOnly()) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    auto pRecord = std::make_unique<UndoRecord>();
    CutInto(pRecord.get());
    PushUndo(std::move(pRecord));
    NotifyTextChanged();
}

void MGLSpriteEdit::Copy() {
    CopyToClipboard();
}

void MGLSpriteEdit::CopyToClipboard() {
    MGLSpriteLockScope lock(this, __LINE__);
    // An empty selection copies the caret's whole line, break included.
    const SSystem::SString text = m_nSelStart < m_nSelEnd
                                      ? GetSelectedText()
                                      : GetLineText(GetLineOfPosition(m_nSelStart), 0);
    UI::Clipboard::SetPlaneText(text.GetText());
}

void MGLSpriteEdit::PasteInto(UndoRecord* pRecord) {
    MGLSpriteLockScope lock(this, __LINE__);
    SSystem::SString text;
    if (!UI::Clipboard::GetPlaneText(text)) {
        return;
    }
    // Pasted text passes the same listener and character rules as input; InsertText, in contrast,
    // inserts its text unfiltered.
    FilterInputText(text);
    ReplaceSelection(text, pRecord);
}

void MGLSpriteEdit::Paste() {
    if (IsReadOnly()) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    auto pRecord = std::make_unique<UndoRecord>();
    PasteInto(pRecord.get());
    PushUndo(std::move(pRecord));
    NotifyTextChanged();
}

void MGLSpriteEdit::InsertText(const char16_t* pwszText) {
    if (IsReadOnly()) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    auto pRecord = std::make_unique<UndoRecord>();
    ReplaceSelection(SSystem::SString(pwszText != nullptr ? pwszText : u""), pRecord.get());
    PushUndo(std::move(pRecord));
    NotifyTextChanged();
}

// ------------------------------------------------------------ undo and redo

void MGLSpriteEdit::PushUndo(std::unique_ptr<UndoRecord> pRecord) {
    if (pRecord->strRemoved.IsEmpty() && pRecord->nStart == pRecord->nEnd) {
        return;
    }
    // Redo records hold positions in the text as it was before this edit, so a new edit makes them
    // useless.
    m_redo.clear();
    if (!m_undo.empty()) {
        UndoRecord* pTop = m_undo.back().get();
        // Joins runs of typing: when both records only insert and the new one begins where the
        // last ended, the last is extended. Inserting 0 to 1 and then 1 to 2 becomes one record 0
        // to 2, so a single undo removes both.
        if (pRecord->nStart == pTop->nEnd && pRecord->nStart < pRecord->nEnd &&
            pTop->nStart < pTop->nEnd && pRecord->strRemoved.IsEmpty() &&
            pTop->strRemoved.IsEmpty()) {
            pTop->nEnd = pRecord->nEnd;
            return;
        }
    }
    if (m_undo.size() > m_nUndoLimit) {
        m_undo.erase(m_undo.begin(),
                     m_undo.begin() + static_cast<ptrdiff_t>(m_undo.size() - m_nUndoLimit));
    }
    m_undo.push_back(std::move(pRecord));
}

// Serves both directions, since undoing an edit is itself an edit. For start 5, end 7 and removed
// "xyz" it selects 5 to 7, puts "xyz" back, and pushes a record with start 5, end 8 and the text
// just taken out, which reverses the step.
void MGLSpriteEdit::UndoFrom(std::deque<std::unique_ptr<UndoRecord>>& from,
                             std::deque<std::unique_ptr<UndoRecord>>& to) {
    if (from.empty()) {
        return;
    }
    std::unique_ptr<UndoRecord> pRecord = std::move(from.back());
    from.pop_back();
    SetSelection(pRecord->nStart, pRecord->nEnd);
    auto pNew = std::make_unique<UndoRecord>();
    ReplaceSelection(pRecord->strRemoved, pNew.get());
    // Pushed directly rather than through PushUndo, which would clear the redo stack and might
    // join records.
    to.push_back(std::move(pNew));
    NotifyTextChanged();
}

bool MGLSpriteEdit::CanUndo() {
    MGLSpriteLockScope lock(this, __LINE__);
    return !m_undo.empty() && !IsReadOnly();
}

bool MGLSpriteEdit::CanRedo() {
    MGLSpriteLockScope lock(this, __LINE__);
    return !m_redo.empty() && !IsReadOnly();
}

int MGLSpriteEdit::Undo() {
    if (IsReadOnly()) {
        return 0;  // a read-only text is never changed, by undo neither
    }
    MGLSpriteLockScope lock(this, __LINE__);
    UndoFrom(m_undo, m_redo);
    return 0;
}

int MGLSpriteEdit::Redo() {
    if (IsReadOnly()) {
        return 0;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    UndoFrom(m_redo, m_undo);
    return 0;
}

// ------------------------------------------------------------ search

bool MGLSpriteEdit::Find(const char16_t* pwszText, uint32_t nFlags) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Searches backwards from the selection's start and forwards from its end, so the match that
    // is selected now is not found again.
    return FindFrom((nFlags & 1) != 0 ? m_nSelStart : m_nSelEnd, pwszText, nFlags);
}

// Flag bit 1 searches backwards, 2 ignores ASCII case and 4 wants whole words. A match is selected
// and scrolled into view; without one the selection stays. There is no wrap-around, and an empty
// search text is never found.
bool MGLSpriteEdit::FindFrom(int32_t nPosition, const char16_t* pwszText, uint32_t nFlags) {
    if (pwszText == nullptr || pwszText[0] == 0) {
        return false;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    int32_t nFind = 0;
    while (pwszText[nFind] != 0 && nFind < INT32_MAX) {
        ++nFind;
    }
    const bool bBack = (nFlags & 1) != 0;
    const bool bFold = (nFlags & 2) != 0;
    const bool bWord = (nFlags & 4) != 0;
    const char16_t* pText = m_strText.GetText();
    const int32_t nLength = GetTextLength();
    int32_t pos = std::clamp(nPosition, 0, nLength);
    if (!bWord) {
        // The candidates are every position from one step away on: the
        // first (forwards) or last (backwards) match among them.
        const auto same = [bFold](char16_t a, char16_t b) {
            return bFold ? EditFoldCase(a) == EditFoldCase(b) : a == b;
        };
        const char16_t* pEnd = pText + nLength;
        int32_t nFound = -1;
        if (!bBack) {
            // Keeps the search's first position, pos + 1, from passing the end of the text; for
            // the last character it equals the end and the range is simply empty.
            if (pos >= nLength) {
                return false;
            }
            const char16_t* p =
                bFold ? std::search(pText + pos + 1, pEnd, pwszText, pwszText + nFind, same)
                      : std::search(pText + pos + 1, pEnd, pwszText, pwszText + nFind);
            if (p != pEnd) {
                nFound = static_cast<int32_t>(p - pText);
            }
        } else {
            if (pos <= 0) {
                return false;
            }
            // The limit lets a match start at pos - 1 at the latest, though it may reach past pos.
            // In "abcabc" with "abc" from 3 the limit is 5, so the last match in "abcab" is the
            // one at 0.
            const char16_t* pLimit = pText + std::min<int64_t>(nLength, int64_t{pos} - 1 + nFind);
            const char16_t* p = std::find_end(pText, pLimit, pwszText, pwszText + nFind, same);
            if (p != pLimit) {
                nFound = static_cast<int32_t>(p - pText);
            }
        }
        if (nFound < 0) {
            return false;
        }
        if (bBack) {
            // Going backwards the caret is put at the front of the match, as if the selection had
            // been dragged that way.
            SetSelection(nFound + nFind, nFound);
        } else {
            SetSelection(nFound, nFound + nFind);
        }
        return true;
    }
    // Whole words: every pass moves the position by at least one towards an
    // end.
    for (;;) {
        if (bBack) {
            if (pos <= 0) {
                return false;
            }
            --pos;
        } else {
            if (pos >= nLength) {
                return false;
            }
            ++pos;
        }
        if (bWord) {
            int32_t ws = 0, we = 0;
            GetWordRange(pos, &ws, &we);
            // Forwards, a position inside a word goes on to the word's end
            // (the next word's start); a word start is a candidate itself.
            pos = bBack ? ws : (ws == pos ? pos : we);
        }
        if (int64_t{pos} + nFind > nLength) {
            continue;  // past the end compares as 0, which no search character is
        }
        bool bMatch = true;
        for (int32_t k = 0; k < nFind; ++k) {
            char16_t a = pText[pos + k];
            char16_t b = pwszText[k];
            if (bFold) {
                a = EditFoldCase(a);
                b = EditFoldCase(b);
            }
            if (a != b) {
                bMatch = false;
                break;
            }
        }
        if (bMatch && bWord) {
            int32_t ws = 0, we = 0;
            GetWordRange(pos, &ws, &we);
            // The word has to be exactly as long as the search text. A word holds characters of
            // one class only, so a text that mixes classes, such as two words with a blank, is not
            // found in this mode.
            bMatch = ws == pos && we == pos + nFind;
        }
        if (bMatch) {
            if (bBack) {
                SetSelection(pos + nFind, pos);
            } else {
                SetSelection(pos, pos + nFind);
            }
            return true;
        }
    }
}

// ------------------------------------------------------------ words

int32_t MGLSpriteEdit::GetCharClass(char16_t c) {
    if (c < 0x80) {
        if (c <= 0x20) {
            return 0;
        }
        switch (c) {
            case 0x22:
            case 0x27:
            case 0x28:
            case 0x29:
            case 0x2C:
            case 0x3B:
            case 0x3C:
            case 0x3E:
            case 0x5B:
            case 0x5D:
            case 0x7B:
            case 0x7D:
                return 3;
            case 0x21:
            case 0x23:
            case 0x24:
            case 0x25:
            case 0x26:
            case 0x2A:
            case 0x2B:
            case 0x2D:
            case 0x2E:
            case 0x2F:
            case 0x3A:
            case 0x3D:
            case 0x5C:
            case 0x5E:
            case 0x60:
            case 0x7C:
            case 0x7E:
            case 0x7F:
                return 2;
            default:
                // Letters and digits, and also the underscore, the question mark and the at sign,
                // so "a_1" is one word.
                return 1;
        }
    }
    if (c == 0x3000) {
        return 4;
    }
    if (c >= 0xFF11 && c <= 0xFF5A) {
        return 5;
    }
    if (c >= 0x3041 && c <= 0x3093) {
        return 6;
    }
    if (c >= 0x30A1 && c <= 0x30F6) {
        return 7;
    }
    // Reached only after the kana ranges above: the small kana in the set therefore stay with
    // their own script, while a mark such as U+3002 gets class 8.
    if (IsLineStartChar(c)) {
        return 8;
    }
    return 9;
}

bool MGLSpriteEdit::IsLineStartChar(char16_t wch) {
    const char16_t* p = m_style.text.context.strProhibition;
    if (p == nullptr) {
        return false;
    }
    for (; *p != 0; ++p) {
        if (*p == wch) {
            return true;
        }
    }
    return false;
}

// Grows from the position in both directions while the class stays the same; in "ab  cd" position
// 2 gives 2 to 4, the blanks. At or past the end both results are the text's length, which callers
// see as an empty range.
void MGLSpriteEdit::GetWordRange(int32_t nPosition, int32_t* pStart, int32_t* pEnd) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t nLength = GetTextLength();
    if (nPosition < 0) {
        nPosition = 0;
    }
    if (nPosition >= nLength) {
        *pStart = nLength;
        *pEnd = nLength;
        return;
    }
    const char16_t* p = m_strText.GetText();
    const int32_t cls = GetCharClass(p[nPosition]);
    int32_t s = nPosition;
    while (s > 0 && GetCharClass(p[s - 1]) == cls) {
        --s;
    }
    int32_t e = nPosition + 1;
    while (e < nLength && GetCharClass(p[e]) == cls) {
        ++e;
    }
    *pStart = s;
    *pEnd = e;
}

// ------------------------------------------------------------ input filter

void MGLSpriteEdit::FilterInputText(SSystem::SString& strText) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (MGLSpriteEditListener* p = m_refListener.Get()) {
        // The listener goes first, so the style's rules also hold for text it has added. The text
        // pointer below is fetched afterwards because the listener may have replaced the string.
        p->OnInputText(this, strText);
    }
    const uint32_t f = m_style.nEditFlags;
    const char16_t* p = strText.GetText();
    SSystem::SString kept;
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        const char16_t c = p[i];
        const bool bDigit = c >= u'0' && c <= u'9';
        bool bKeep = true;
        // The number style admits digits alone and overrides the other flags: tabs and returns are
        // dropped even when they are accepted, and digits stay even under flagDenyNumber.
        if ((f & MGLEditStyle::flagStyleNumber) != 0) {
            bKeep = bDigit;
        } else if (c >= 128) {
            bKeep = (f & MGLEditStyle::flagDenyMBChar) == 0;
        } else if (c == u'\t') {
            bKeep = (f & MGLEditStyle::flagAcceptTab) != 0;
        } else if (c == u'\r' || c == u'\n') {
            // Without this flag both CR and LF are dropped, so pasted lines are joined with
            // nothing between them.
            bKeep = (f & MGLEditStyle::flagAcceptReturn) != 0;
        } else if ((f & MGLEditStyle::flagDeny8BitChar) != 0) {
            bKeep = false;
        } else if (bDigit) {
            bKeep = (f & MGLEditStyle::flagDenyNumber) == 0;
        } else if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) {
            bKeep = (f & MGLEditStyle::flagDenyAlphabet) == 0;
        }
        if (bKeep) {
            kept.AppendChar(c);
        }
    }
    strText = std::move(kept);
}

// ------------------------------------------------------------ skin options

int MGLSpriteEdit::ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) {
    if (pElement != nullptr && pElement->GetTag() == u"option") {
        MGLSpriteLockScope lock(this, __LINE__);
        uint32_t& f = m_style.nEditFlags;
        EditForEachWord(pElement->GetAttribute(u"deny", u""), [&](const SSystem::SString& w) {
            if (w == u"return") {
                f &= ~MGLEditStyle::flagAcceptReturn;
            } else if (w == u"tab") {
                f &= ~MGLEditStyle::flagAcceptTab;
            } else if (w == u"alphabet") {
                f |= MGLEditStyle::flagDenyAlphabet;
            } else if (w == u"number") {
                f |= MGLEditStyle::flagDenyNumber;
            } else if (w == u"8bit_char") {
                f |= MGLEditStyle::flagDeny8BitChar;
            } else if (w == u"mbchar") {
                f |= MGLEditStyle::flagDenyMBChar;
            }
        });
        // Read after deny, so return or tab named in both lists ends up accepted. The other
        // denials cannot be lifted through this attribute.
        EditForEachWord(pElement->GetAttribute(u"accept", u""), [&](const SSystem::SString& w) {
            if (w == u"return") {
                f |= MGLEditStyle::flagAcceptReturn;
            } else if (w == u"tab") {
                f |= MGLEditStyle::flagAcceptTab;
            }
        });
        const auto setFlag = [&](const char16_t* pwszName, uint32_t nBit) {
            // INT64_MIN marks a missing attribute, which leaves the bit alone; 0 clears it and any
            // other number sets it.
            const int64_t kNone = INT64_MIN;
            const int64_t v = pElement->GetAttributeNumber(pwszName, kNone);
            if (v != kNone) {
                f = v != 0 ? (f | nBit) : (f & ~nBit);
            }
        };
        setFlag(u"wordwrap", MGLEditStyle::flagLineWrap);
        setFlag(u"auto_indent", MGLEditStyle::flagAutoIndent);
        setFlag(u"line_tab_indent", MGLEditStyle::flagMultiLineTab);
        m_style.text.context.pitchTab = EditNumber(pElement, u"tab", m_style.text.context.pitchTab);
        // The drawn lines were laid out with the old wrapping and tab width, so they are dropped
        // before the layout is made again.
        DropLineImages();
        UpdateLayout();
        Invalidate(nullptr);
    }
    return MGLSprite::ParseSkinElement(pElement, pContext);
}

}  // namespace MirelGL
