// The rectangle sprite: a solid rectangle of one colour with its top-left
// at the sprite's origin, painted, bounded and hit through a drawer of its
// own; and the mapping of points through an affine.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/image/mgl_geometry.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSpriteRectangle : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteRectangle)
public:
    // 12 bytes: width, height, premultiplied ARGB colour.
    struct RectStyle {
        int32_t width = 0;
        int32_t height = 0;
        uint32_t color = 0;
    };
    static_assert(sizeof(RectStyle) == 12);

    class QGX_EXPORT MGLRectDrawer : public MGLSpriteDrawer {
        VSL_DECLARE_DYNAMIC(MGLRectDrawer)
    public:
        MGLRectDrawer() = default;
        ~MGLRectDrawer() override = default;

        // The image first (when given), then the rectangle in the colour
        // scaled by the transparency.
        int Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                 MGLImageObject* pImage) override;
        // (0, 0, width, height); true.
        bool GetBounds(MGLRect* pRect, MGLImageObject* pImage) override;
        // Inside the rectangle with an alpha of at least 0x80.
        bool HitTest(MGLImageObject* pImage, double x, double y) override;

        uint32_t m_color = 0;
        int32_t m_width = 0;
        int32_t m_height = 0;
    };

    MGLSpriteRectangle() = default;
    // Copies the sprite, then applies the source's style.
    MGLSpriteRectangle(const MGLSpriteRectangle& other);
    MGLSpriteRectangle& operator=(const MGLSpriteRectangle&) = delete;
    ~MGLSpriteRectangle() override = default;

    MGLObject* Duplicate() override;
    // The sprite's record, then the 12 bytes of the style.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // Each makes sure the drawer is a rectangle drawer first.
    void SetRectStyle(const RectStyle& style);
    void SetRectangleSize(int32_t nWidth, int32_t nHeight);
    void SetRectangleColor(uint32_t nColor);
    const RectStyle& GetRectStyle() const { return m_style; }

protected:
    MGLRectDrawer* RectDrawer();

    RectStyle m_style;
};

// Maps points through the affine in 32-bit floats; pDst may be pSrc.
QGX_EXPORT void mglTransformVectorsByAffine(const MGLAffine& affine, MGLVector2D* pDst,
                                            const MGLVector2D* pSrc, uint32_t nCount);

}  // namespace MirelGL
