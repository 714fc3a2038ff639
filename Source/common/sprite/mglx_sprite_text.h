// The text sprite: one string in one text style, laid out by a letterer,
// flattened and decorated into one image that the sprite shows, placed in
// the style's writable rectangle by its box alignment. Every change of
// text, face, size or style renders again at once, under the sprite's lock.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_text_style.h"
#include "common/image/mgl_image.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSpriteText : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteText)
public:
    // The default style, no text, no image; transparent to hits.
    MGLSpriteText();
    // Copies the text, then applies the source's style.
    MGLSpriteText(const MGLSpriteText& other);
    MGLSpriteText& operator=(const MGLSpriteText&) = delete;
    ~MGLSpriteText() override;

    MGLObject* Duplicate() override;
    // The sprite's record, the 116-byte style, the face, the text.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    bool GetBounds(MGLBoundRect* pRect) override;
    SSystem::SString GetText() override;
    void SetText(const SSystem::SString& strText) override;
    // A size of 0 keeps the size; the face is resolved as a face list.
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override;
    // Copies the style and its face (not resolved) and renders.
    virtual void SetTextStyle(const MGLTextStyle* pStyle);

    const MGLTextStyle& GetTextStyle() const { return m_style; }
    const SSystem::SString& GetFace() const { return m_strFace; }
    MGLImage* GetTextImage() const { return m_pTextImage; }
    MGLPoint GetTextImagePosition() const { return m_ptImage; }

    // The text in the style as a new image one pixel wider and taller than
    // the merged glyphs (owned by the caller), its position in *pPosition;
    // null when nothing has ink or an image cannot be made.
    static MGLImage* RenderText(MGLPoint* pPosition, const MGLTextStyle* pStyle,
                                const char16_t* pwszText);

protected:
    void Rerender();

    MGLImage* m_pTextImage = nullptr;
    MGLPoint m_ptImage = {0, 0};
    SSystem::SString m_strFace;
    SSystem::SString m_strProhibition;  // what m_style's prohibition points at
    MGLTextStyle m_style;
    SSystem::SString m_strText;
};

}  // namespace MirelGL
