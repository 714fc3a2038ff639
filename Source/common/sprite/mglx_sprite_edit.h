// The edit box: a sprite that shows and edits a UTF-16 text in its
// rectangle. Logical lines end at CR LF, CR or LF; the text is laid out by
// the letterer into cached line images (only the lines that reach into the
// view), with an optional word wrap, a blinking caret, a selection, undo
// and redo, the clipboard, search, an input filter and a listener that
// hears of text, selection and view changes.
//
// Every operation that edits, selects, lays out or scrolls holds the
// sprite's lock for its whole run; the lock is recursive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_text_style.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_image.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

class MGLSpriteEdit;
class MGLWindowMenu;

// The edit box's style: a text style with the edit flags, the caret, the
// selection's colours and the input-method font. Its stored form is 176
// bytes, little-endian, with 4 zero bytes for each face pointer.
struct QGX_EXPORT MGLEditStyle {
    // Edit flags.
    enum : uint32_t {
        flagMultiLine = 0x1,
        flagLineWrap = 0x2,
        flagAcceptReturn = 0x10,
        flagAcceptTab = 0x20,
        flagAutoIndent = 0x40,
        flagMultiLineTab = 0x80,
        flagReadOnly = 0x100,
        flagDenyAlphabet = 0x1000,
        flagDenyNumber = 0x2000,
        flagDeny8BitChar = 0x4000,
        flagDenyMBChar = 0x8000,
        flagStyleNumber = 0x10000,
        flagStylePassword = 0x20000,
        flagUnderbarCaret = 0x100000,
        flagImeFont = 0x10000000,
    };

    MGLEditStyle();

    MGLTextStyle text;  // face "Default", size 16; its decoration colour is the text colour
    uint32_t nEditFlags = 0x33;
    int32_t nCaretWidth = 2;
    int32_t nCaretInterval = 1000;  // milliseconds; 0: the caret does not blink
    uint32_t argbCaret = 0xFFFFFFFF;
    uint32_t argbSelectionBack = 0xFFFFFFFF;  // 0: no background
    MGLLetteringDecoration decoSelection;     // its colour is the selected text's
    MGLFontStyle fontIme;

    static constexpr uint32_t kBinarySize = 176;
    void ToBinary(uint8_t* pBytes) const;
    // Sets both face pointers to null and the line-start set to the default.
    void FromBinary(const uint8_t* pBytes);
    int Write(SSystem::SFileInterface* pFile) const;
    int Read(SSystem::SFileInterface* pFile);

    // The skin readers: the style element of an edit box ("edit_text2") and
    // the older "edit_text" form. The faces go into the strings and the
    // style's face pointers point at them.
    static void ReadXML(MGLEditStyle* pStyle, SSystem::SString& strFace,
                        SSystem::SString& strImeFace, const SSystem::SXMLDocument* pElement);
    static void ReadEditTextXML(MGLEditStyle* pStyle, SSystem::SString& strFace,
                                SSystem::SString& strImeFace,
                                const SSystem::SXMLDocument* pElement);
};

// The set of characters that may not begin a wrapped row; every edit box's
// style points at it.
QGX_EXPORT extern const char16_t g_wszEditLineStartSet[];

// Told of an edit box's changes, under its lock. Every notification does
// nothing here.
class QGX_EXPORT MGLSpriteEditListener : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteEditListener)
public:
    MGLSpriteEditListener() = default;
    ~MGLSpriteEditListener() override = default;
    // At the end of every editing operation, also one that changed nothing.
    virtual void OnTextChanged(MGLSpriteEdit* pEdit);
    // At the end of every SetSelection.
    virtual void OnSelectionChanged(MGLSpriteEdit* pEdit);
    // After the view moved.
    virtual void OnScrolled(MGLSpriteEdit* pEdit);
    // Before the input filter; may change the text.
    virtual void OnInputText(MGLSpriteEdit* pEdit, SSystem::SString& strText);
};

class QGX_EXPORT MGLSpriteEdit : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteEdit)
public:
    // The longest text, in UTF-16 units (positions are 32-bit).
    static constexpr uint32_t kMaxTextLength = 0x7FFFFFFF;
    static constexpr uint32_t kDefaultUndoLimit = 256;

    // A text position nothing in the edit box creates; every change of the
    // text moves it (or drops it when its text is removed).
    struct Bookmark {
        int32_t nPosition = 0;
    };
    // Undoing it replaces the text from start to end by the removed text.
    struct UndoRecord {
        int32_t nStart = 0;
        int32_t nEnd = 0;
        SSystem::SString strRemoved;
    };
    // One character's cell, relative to its line image's x and y.
    struct CharCell {
        int32_t x, y, width, height;
    };
    // The rendered glyphs of one laid-out logical line (or of its part from
    // the top offset on) and their geometry.
    class QGX_EXPORT LineImage : public MGLImage {
    public:
        LineImage() = default;
        // A deep copy: the pixels and every field.
        LineImage(const LineImage& other);
        LineImage& operator=(const LineImage&) = delete;
        ~LineImage() override = default;

        int32_t x = 0, y = 0;            // the first row's start, view before scrolling
        int32_t xGlyph = 0, yGlyph = 0;  // the pixels' place from x and y
        int32_t width = 0;               // the sprite's width at layout
        int32_t height = 0;              // the last row's top plus the line height
        bool bIncomplete = false;
        bool bHasPixels = false;
        int32_t nStart = 0;
        int32_t nSelStart = 0, nSelEnd = 0;  // inside the line
        std::vector<CharCell> cells;
        std::vector<uint32_t> attributes;  // a run's background per character
        uint32_t argbBackground = 0;

        int32_t GetCharCount() const { return static_cast<int32_t>(cells.size()); }
    };

    MGLSpriteEdit();
    // A copy for Duplicate: the sprite, style, faces, text, line starts and
    // images, view and selection; no listener, item name, bookmarks, undo,
    // redo, pointer state or menu.
    MGLSpriteEdit(const MGLSpriteEdit& other);
    MGLSpriteEdit& operator=(const MGLSpriteEdit&) = delete;
    ~MGLSpriteEdit() override;

    // ---------------------------------------------------- MGLObject
    MGLObject* Duplicate() override;
    // The sprite's record, the 176-byte style, the face, the input-method
    // face, the item name and the text.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // ---------------------------------------------------- sprite
    void TickFrame(int64_t nMilliSec) override;
    void PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) override;
    bool IsHit(double x, double y) override;
    SSystem::SString GetText() override;
    // Clears undo and redo, replaces the text and puts the caret at the end;
    // a text longer than kMaxTextLength is refused (nothing changes).
    void SetText(const SSystem::SString& strText) override;
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override;
    // "option" children set edit flags; every element then goes to the
    // sprite's own reader.
    int ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) override;

    // ---------------------------------------------------- selection and editing
    virtual int32_t GetCaretPosition();
    virtual void GetSelection(int32_t* pStart, int32_t* pEnd);
    // Negative values mean the text length; see the source for the rules.
    virtual int SetSelection(int32_t nAnchor, int32_t nCaret);
    virtual SSystem::SString GetSelectedText();
    // Empty when start >= end; an end past the text counts as its end.
    virtual SSystem::SString GetTextRange(int32_t nStart, int32_t nEnd);
    virtual bool CanCopy();
    virtual bool CanCut();
    virtual bool CanPaste();
    virtual void Clear();
    virtual int DeleteSelection(UndoRecord* pRecord);
    virtual void Cut();
    virtual int CutInto(UndoRecord* pRecord);
    virtual void Copy();
    // The selection, or with an empty selection the whole line holding its
    // start, with its line break.
    virtual void CopyToClipboard();
    virtual void Paste();
    virtual void PasteInto(UndoRecord* pRecord);
    virtual void InsertText(const char16_t* pwszText);
    // The one primitive that inserts: deletes the selection, inserts the
    // text at the caret and puts the caret after it.
    virtual void ReplaceSelection(const SSystem::SString& strText, UndoRecord* pRecord);
    virtual bool CanUndo();
    virtual int Undo();
    virtual bool CanRedo();
    virtual int Redo();
    virtual bool Find(const char16_t* pwszText, uint32_t nFlags);
    // Flags: 1 backwards, 2 a-z folded to A-Z, 4 whole words.
    virtual bool FindFrom(int32_t nPosition, const char16_t* pwszText, uint32_t nFlags);

    // ---------------------------------------------------- layout hooks
    virtual void OnLineLaidOut(const SSystem::SString& strLine, int32_t nStart);
    virtual void GetLineBackground(uint32_t* pArgb, LineImage* pLine, int32_t nStart,
                                   int32_t iLine);
    // The run that starts at *pRunStart (inside the line): its end in
    // *pRunStart, its decoration and background.
    virtual void GetTextRun(MGLLetteringDecoration* pDecoration, uint32_t* pAttribute,
                            int32_t* pRunStart, const SSystem::SString& strLine,
                            int32_t nLineStart);
    virtual void OnLineImageBounds(MGLSize* pSize, MGLPoint* pPosition, LineImage* pLine,
                                   const SSystem::SString& strLine);
    virtual void OnLineImageCreated(LineImage* pLine, const SSystem::SString& strLine);

    // ---------------------------------------------------- words and input
    virtual int32_t GetCharClass(char16_t wch);
    virtual bool IsLineStartChar(char16_t wch);
    virtual void FilterInputText(SSystem::SString& strText);

    // ---------------------------------------------------- input
    // Keys, characters, the input method, the mouse, the context menu and
    // the edit commands (mglx_sprite_edit_input.cpp).
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    // The I-beam cursor's name.
    void* GetCursorAt(double x, double y, uint64_t nFlags) override;
    // One notch (256) scrolls 4 rows; a positive delta towards the start.
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnLButtonDblClk(double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) override;
    // A character above U+001F goes through the input filter and is
    // inserted; a high surrogate waits for its low half so that a pair is
    // inserted as one. Always handled.
    bool OnChar(char16_t wch) override;
    // The composition form: the caret point, the sprite's rectangle and the
    // input-method font, in the parent's coordinates.
    bool OnStartComposition(MGLImeCompositionRequest* pRequest) override;
    // A finished composition string goes through the input filter and is
    // inserted.
    bool OnCompositionString(const MGLImeComposition* pComposition) override;
    // The seven "ID_EDIT_*" commands; false for any other.
    bool OnFocusCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode) override;
    // The context menu last shown (null before the first right release or
    // after a right press).
    MGLWindowMenu* GetContextMenu() const { return m_pMenu; }
    // The eight items of the context menu with their disabled flags now.
    void MakeContextMenuItems(std::vector<std::pair<uint32_t, SSystem::SString>>& items);
    bool IsDragging() const { return m_bDragging != 0; }
    bool IsWordDragging() const { return m_bWordMode != 0; }
    bool HasDragMoved() const { return m_bMoved != 0; }

    // The text-input dialog run for a click on the platform that edits
    // through it: a reference to the edit box, the text, the item name and
    // the dialog's flags (1 multi-line, 2 number, 4 password).
    class QGX_EXPORT InputDialogJob {
    public:
        InputDialogJob(MGLSpriteEdit* pEdit);
        // Shows the dialog, waits for it and sets a confirmed text when the
        // edit box still exists.
        void Run();
        // The stock thread's entry: runs the job and deletes it.
        static void Procedure(void* pJob);

        SSystem::SSmartReference<MGLSpriteEdit> m_refEdit;
        SSystem::SString m_strText;
        SSystem::SString m_strItemName;
        uint32_t m_nFlags = 0;
    };
    // The platform code on which a click opens the text-input dialog.
    static constexpr uint32_t kInputDialogPlatform = 0x2000010;
    // Starts the job on a stock thread; false when no thread could be begun.
    bool BeginInputDialog();

    // ---------------------------------------------------- non-virtual
    void SetListener(MGLSpriteEditListener* pListener);
    MGLSpriteEditListener* GetListener() const { return m_refListener.Get(); }
    // Copies the style and faces (the input-method face with flagImeFont),
    // drops the line images and lays out again; the text stays.
    void SetEditStyle(const MGLEditStyle* pStyle, const char16_t* pwszFace,
                      const char16_t* pwszImeFace);
    const MGLEditStyle& GetEditStyle() const { return m_style; }
    const SSystem::SString& GetFace() const { return m_strFace; }
    const SSystem::SString& GetImeFace() const { return m_strImeFace; }
    const SSystem::SString& GetItemName() const { return m_strItemName; }
    void SetItemName(const SSystem::SString& strName) { m_strItemName = strName; }
    int32_t GetTextLength() const { return static_cast<int32_t>(m_strText.GetLength()); }
    int32_t GetLineHeight() const;
    int32_t GetTabPitch() const;
    int32_t GetLineCount() const { return static_cast<int32_t>(m_lineStarts.size()); }
    // Past the last line: the text length.
    int32_t GetLineStart(int32_t iLine) const;
    int32_t GetLineOfPosition(int32_t nPosition) const;
    // The line's characters from the offset on, with its line break.
    SSystem::SString GetLineText(int32_t iLine, int32_t nOffset) const;
    void GetWordRange(int32_t nPosition, int32_t* pStart, int32_t* pEnd);

    // ---------------------------------------------------- view
    void UpdateLayout();
    // Before every change of [a, b] with the length difference; with
    // bTextChanged false, (a, b) is the new selection.
    void OnTextRangeChanged(int32_t a, int32_t b, int32_t nDelta, bool bTextChanged);
    bool GetCharRect(int32_t nPosition, MGLRect* pRect);
    void PositionToPoint(int32_t nPosition, int32_t* pX, int32_t* pY);
    int32_t HitTest(int32_t x, int32_t y);
    int32_t GetRowCount(int32_t iLine);
    bool GetCaretRect(MGLRect* pRect);
    void EnsureVisible(int32_t nPosition);
    void ScrollRows(int32_t n);

    // ---------------------------------------------------- state for input and tests
    uint32_t GetLineImageCount() const { return static_cast<uint32_t>(m_lineImages.size()); }
    LineImage* GetLineImage(uint32_t i) const {
        return i < m_lineImages.size() ? m_lineImages[i].get() : nullptr;
    }
    int32_t GetTopLine() const { return m_iTopLine; }
    int32_t GetTopOffset() const { return m_nTopOffset; }
    int32_t GetHorzScroll() const { return m_xScroll; }
    int32_t GetVertScroll() const { return m_yScroll; }
    int32_t GetBlinkPhase() const { return m_nBlinkPhase; }
    void SetBlinkPhase(int32_t nPhase) { m_nBlinkPhase = nPhase; }
    int32_t GetRememberedX() const { return m_xRemembered; }
    void SetRememberedX(int32_t x) { m_xRemembered = x; }
    uint32_t GetUndoCount() const { return static_cast<uint32_t>(m_undo.size()); }
    uint32_t GetRedoCount() const { return static_cast<uint32_t>(m_redo.size()); }
    const UndoRecord* GetUndoRecord(uint32_t i) const {
        return i < m_undo.size() ? m_undo[i].get() : nullptr;
    }
    uint32_t GetUndoLimit() const { return m_nUndoLimit; }
    void SetUndoLimit(uint32_t n) { m_nUndoLimit = n; }
    std::vector<std::unique_ptr<Bookmark>>& GetBookmarks() { return m_bookmarks; }
    // The caret colour's factor out of 256 at the current blink phase.
    int32_t GetCaretFade() const;

protected:
    void RebuildLineStarts();
    // The line starts after [a, b) of the old text became n units.
    void UpdateLineStarts(int32_t a, int32_t b, int32_t n);
    void PushUndo(std::unique_ptr<UndoRecord> pRecord);
    // Undo and Redo: the top of one stack is undone onto the other.
    void UndoFrom(std::deque<std::unique_ptr<UndoRecord>>& from,
                  std::deque<std::unique_ptr<UndoRecord>>& to);
    void NotifyTextChanged();
    void NotifySelectionChanged();
    void NotifyScrolled();
    void PointStyleAtStrings();
    void DropLineImages();
    bool IsReadOnly() const { return (m_style.nEditFlags & MGLEditStyle::flagReadOnly) != 0; }
    // Lays out one line image from the walk's pen.
    void LayOutLine(LineImage* pImage, int32_t iLine, int32_t nStart, MGLFontObject* pFont,
                    MGLLetteringContext* pContext);
    // The width of the line's characters from its start up to the position.
    int32_t MeasureTo(int32_t iLine, int32_t nPosition);
    int32_t SpriteWidth();
    int32_t SpriteHeight();
    // The font of the style, made again only when the style's font changes.
    MGLFontObject* LayoutFont();

    SSystem::SSmartReference<MGLSpriteEditListener> m_refListener;
    SSystem::SString m_strFace;
    SSystem::SString m_strImeFace;
    MGLEditStyle m_style;
    SSystem::SString m_strItemName;
    SSystem::SString m_strText;
    std::vector<int32_t> m_lineStarts;
    std::vector<std::unique_ptr<Bookmark>> m_bookmarks;
    std::vector<std::unique_ptr<LineImage>> m_lineImages;
    int32_t m_iTopLine = 0;
    int32_t m_nTopOffset = 0;
    int32_t m_xScroll = 0;
    int32_t m_yScroll = 0;
    int32_t m_nSelStart = 0;
    int32_t m_nSelEnd = 0;
    int32_t m_nCaret = 0;
    int32_t m_xRemembered = -1;
    std::deque<std::unique_ptr<UndoRecord>> m_undo;
    std::deque<std::unique_ptr<UndoRecord>> m_redo;
    uint32_t m_nUndoLimit = kDefaultUndoLimit;
    int32_t m_nBlinkPhase = 0;
    // Pointer state of the input handlers.
    uint8_t m_bDragging = 0;
    uint8_t m_bWordMode = 0;
    uint8_t m_bMoved = 0;
    int32_t m_nAnchorStart = 0;
    int32_t m_nAnchorEnd = 0;
    MGLWindowMenu* m_pMenu = nullptr;
    bool m_bMenuOwned = false;
    // A high surrogate typed and waiting for its low half.
    char16_t m_wchPendingHigh = 0;
    // The layout font and the font style it was made for.
    std::unique_ptr<MGLFont> m_pLayoutFont;
    MGLFontStyle m_fontLaidOut;
    SSystem::SString m_strFaceLaidOut;
};

}  // namespace MirelGL
