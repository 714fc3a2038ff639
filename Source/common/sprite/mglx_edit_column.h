// The edit column: a sprite that shows an edit box as its child with a
// gutter of line numbers on its left. It listens to the edit box through a
// listener placed in front of the edit box's own (which it forwards every
// notification to), redraws the numbers when the text or the view changes
// and widens the gutter when the line count gains a digit. A colour
// provider may choose a colour per number.
#pragma once

#include <cstdint>
#include <memory>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/mgl_image.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLSpriteEditColumn;

// The numbers' font and the gutter's margins. Stored as 24 bytes, with 4
// zero bytes for the face pointer.
struct QGX_EXPORT MGLEditNumberStyle {
    uint32_t nFontFlags = 0;  // 1 italic, 2 bold
    int32_t nFontSize = 0;
    const char16_t* strFace = nullptr;  // not owned
    int32_t nMinWidth = 0;
    int32_t nLeftMargin = 0;
    int32_t nRightMargin = 0;

    static constexpr uint32_t kBinarySize = 24;
    void ToBinary(uint8_t* pBytes) const;
    // Sets the face pointer to null.
    void FromBinary(const uint8_t* pBytes);
};

class QGX_EXPORT MGLSpriteEditColumn : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteEditColumn)
public:
    // The colour provider.
    class QGX_EXPORT Listener : public SSystem::SObject {
        VSL_DECLARE_DYNAMIC(Listener)
    public:
        Listener() = default;
        ~Listener() override = default;
        // Writes the colour of one number (ARGB, or 0xFFFFFFFF for the
        // digits' own colours) and returns pColor. Here: 0xFFFFFFFF.
        virtual uint32_t* GetLineNumberColor(uint32_t* pColor, MGLSpriteEditColumn* pColumn,
                                             MGLSpriteEdit* pEdit, int32_t nLineStart,
                                             MGLImage* pGutter, int32_t y);
    };

    // One digit's rendered glyph.
    struct DigitGlyph {
        std::unique_ptr<MGLImage> pImage;  // null when the font gave none
        int32_t nAdvance = 0;
        int32_t x = 0, y = 0;  // drawing offset
        int32_t nHeight = 0;
    };

    static constexpr uint32_t kNoColor = 0xFFFFFFFFu;

    MGLSpriteEditColumn();
    // The sprite's copy (children included); the copy of the attached edit
    // box becomes the copy's attached edit box.
    MGLSpriteEditColumn(const MGLSpriteEditColumn& other);
    MGLSpriteEditColumn& operator=(const MGLSpriteEditColumn&) = delete;
    ~MGLSpriteEditColumn() override;

    MGLObject* Duplicate() override;
    // The sprite's record, the number style (24 bytes), its face, the
    // column's size, the edit box's child index (or -1) and the owned flag.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void PrepareChildren(int32_t iView) override;
    void PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) override;

    // Makes the edit box a child placed right of the gutter and the column
    // its owner; 1 for null, else 0.
    int AttachEdit(MGLSpriteEdit* pEdit);
    // Gives the edit box its previous listener back, takes it out of the
    // children and deletes it when owned; 0.
    int DetachEdit();
    void SetNumberStyle(const MGLEditNumberStyle* pStyle, const char16_t* pwszFace);
    // The size of the whole column area; the layout waits for both.
    void SetColumnSize(int32_t nWidth, int32_t nHeight);
    void UpdateLayout();
    void RenderNumbers();
    void SetColorProvider(Listener* pProvider);

    MGLSpriteEdit* GetEdit() const { return m_pEdit; }
    bool IsEditOwned() const { return m_bOwned; }
    MGLSpriteEditListener* GetPreviousListener() const { return m_refPrevious.Get(); }
    MGLSpriteEditListener* GetEditListener() const { return m_pListener; }
    const MGLEditNumberStyle& GetNumberStyle() const { return m_style; }
    const SSystem::SString& GetNumberFace() const { return m_strFace; }
    int32_t GetColumnWidth() const { return m_nWidth; }
    int32_t GetColumnHeight() const { return m_nHeight; }
    int32_t GetDigitWidth() const { return m_nDigitWidth; }
    int32_t GetGutterWidth() const { return m_nGutterWidth; }
    MGLImage* GetGutterImage() const { return m_pGutter.get(); }
    bool AreNumbersDirty() const { return m_bNumbersDirty; }
    const DigitGlyph& GetDigit(int i) const { return m_digits[i]; }

    // The notifications of the attached edit box (each first forwarded to
    // the previous listener).
    void OnEditTextChanged(MGLSpriteEdit* pEdit);
    void OnEditSelectionChanged(MGLSpriteEdit* pEdit);
    void OnEditScrolled(MGLSpriteEdit* pEdit);
    void OnEditInputText(MGLSpriteEdit* pEdit, SSystem::SString& strText);

protected:
    // The listener the column puts in front of the edit box's own.
    class ColumnEditListener;

    void DrawNumber(int64_t n, int32_t y, uint32_t nColor);
    void InstallListener();

    MGLSpriteEdit* m_pEdit = nullptr;
    bool m_bOwned = false;
    SSystem::SSmartReference<MGLSpriteEditListener> m_refPrevious;
    SSystem::SSmartReference<Listener> m_refProvider;
    MGLEditNumberStyle m_style;
    SSystem::SString m_strFace;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nDigitWidth = 8;
    DigitGlyph m_digits[10];
    std::unique_ptr<MGLImage> m_pTint;
    bool m_bNumbersDirty = false;
    int32_t m_nLastLineCount = 0;
    int32_t m_nGutterWidth = 0;
    std::unique_ptr<MGLImage> m_pGutter;
    MGLSpriteEditListener* m_pListener = nullptr;  // owned
};

}  // namespace MirelGL
