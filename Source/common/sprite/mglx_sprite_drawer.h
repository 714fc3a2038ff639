// Hooks into a sprite that need no class of their own: the drawer that
// paints a sprite in place of its image, the per-tick timer, the mouse and
// key listeners that hear a sprite's events first, the ready-made mouse
// listener that records every pointer's position and buttons, and the
// filter, a drawer kind kept in a sprite's filter list.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_object.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLSprite;

// A point of two reals.
struct MGLRealPoint {
    double x, y;
};

// The button number of a pointer event: bits 16 to 23 of its flags (0 left,
// 1 right, 2 middle); the pointer id is bits 0 to 15.
inline uint32_t mglPointerButton(uint64_t nFlags) {
    return static_cast<uint32_t>(nFlags >> 16) & 0xFF;
}
inline uint32_t mglPointerId(uint64_t nFlags) {
    return static_cast<uint32_t>(nFlags) & 0xFFFF;
}

class QGX_EXPORT MGLSpriteDrawer : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteDrawer)
public:
    MGLSpriteDrawer() = default;
    ~MGLSpriteDrawer() override = default;

    // A new plain drawer.
    MGLObject* Duplicate() override;

    // Paints the image (when there is one) with the paint record; the
    // context's result, or 0 without an image.
    virtual int Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                     MGLImageObject* pImage);
    // The drawn area as (x, y, width, height): (0, 0) and the image's size;
    // false without an image or when its description cannot be read.
    virtual bool GetBounds(MGLRect* pRect, MGLImageObject* pImage);
    // Whether the point of the image's space is drawn: inside the image,
    // and for 32-bit alpha images alpha >= 128, for 8-bit colour-keyed
    // images an index other than the key.
    virtual bool HitTest(MGLImageObject* pImage, double x, double y);
};

class QGX_EXPORT MGLSpriteTimer : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteTimer)
public:
    MGLSpriteTimer() = default;
    ~MGLSpriteTimer() override = default;

    // Null: a timer is not copied with its sprite.
    MGLObject* Duplicate() override;
    // Called on every tick of the sprite; true to be removed. True here, so
    // a plain timer runs once.
    virtual bool OnTimer(MGLSprite* pSprite, int64_t nMilliSec);
};

class QGX_EXPORT MGLSpriteMouseListener : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteMouseListener)
public:
    MGLSpriteMouseListener() = default;
    ~MGLSpriteMouseListener() override = default;

    MGLObject* Duplicate() override;

    // Each answers whether it handled the event (false here). Positions are
    // in the sprite's own space; flags are the pointer flags.
    virtual bool OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual void OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags);
    virtual bool OnMouseWheel(MGLSprite* pSprite, int32_t nDelta, double x, double y,
                              uint64_t nFlags);
    // Dispatch by the button of the flags to the per-button operations
    // below; other buttons give false.
    virtual bool OnButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    // Asked only when nobody handled the button event; the same dispatch.
    virtual bool AfterButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags);
};

class QGX_EXPORT MGLSpriteMouseStateListener : public MGLSpriteMouseListener {
    VSL_DECLARE_DYNAMIC(MGLSpriteMouseStateListener)
public:
    // One pointer: last position, id and the buttons held (1 while down).
    struct PointerState {
        double x, y;
        uint32_t id;
        uint8_t left, right, middle;
    };

    MGLSpriteMouseStateListener() = default;
    ~MGLSpriteMouseStateListener() override = default;

    bool OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags) override;
    bool OnButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;

    // Appends the position of every pointer whose left button is down, in
    // list order; returns the array's new length.
    virtual uint32_t EnumerateLButtonDownPoints(SSystem::SArray<MGLRealPoint>& points);

    const SSystem::SArray<PointerState>& GetStates() const { return m_states; }

private:
    PointerState* Update(double x, double y, uint32_t id);
    void SetButton(uint64_t nFlags, uint8_t bDown);

    SSystem::SArray<PointerState> m_states;
};

class QGX_EXPORT MGLSpriteKeyListener : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteKeyListener)
public:
    MGLSpriteKeyListener() = default;
    ~MGLSpriteKeyListener() override = default;

    MGLObject* Duplicate() override;

    // Each answers whether it handled the event (false here).
    virtual bool OnKeyDown(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags);
    virtual bool OnKeyUp(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags);
    virtual bool OnChar(MGLSprite* pSprite, char16_t wch);
    virtual bool OnStartComposition(MGLSprite* pSprite, MGLImeCompositionRequest* pRequest);
    virtual bool OnEndComposition(MGLSprite* pSprite);
    virtual bool OnCompositionString(MGLSprite* pSprite, const MGLImeComposition* pComposition);
    virtual bool OnCommand(MGLSprite* pSprite, const SSystem::SString& strName, int64_t nParam,
                           int64_t nCode, int32_t nPriority, bool bOverwritable);
};

// A drawer kind run in a sprite's filter list: the base of the filters a
// sprite runs over its off-screen buffer (the filter kinds of the widget
// library derive from it). Its slots after the drawer's, in order:
//   IsSelfDrawing        (older name: HasOwnPass)
//   PrepareWorkImage     (older name: GetWorkImage)
//   ApplyFilter          (older name: PrepareSource)
//   SetFilterParameters
//   TickFilter
class QGX_EXPORT MGLSpriteFilter : public MGLSpriteDrawer {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilter)
public:
    MGLSpriteFilter() = default;
    ~MGLSpriteFilter() override = default;

    // A new filter with the same transform and values (no work image).
    MGLObject* Duplicate() override;
    // The transform a to f (six 32-bit floats), then the two values; 1 when
    // written or read short.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // True when the filter paints a pass of its own (and, last in the list
    // of a sprite without a drawer, paints the sprite); false here.
    virtual bool IsSelfDrawing();
    // The filter's work image, made with the description's format, depth,
    // width and height on first use and again whenever the size differs;
    // null when it cannot be made.
    virtual MGLImageObject* PrepareWorkImage(const MGLImageBufferInfo& info);
    // Changes the image in place before the pass; nothing here.
    virtual void ApplyFilter(MGLPaintContextInterface* pContext, MGLImageObject* pImage);
    // Takes the sprite's two filter parameters through the transform:
    // first = round(a p1 + c p2 + e), second = round(b p1 + d p2 + f), in
    // 32-bit floats rounded to even.
    virtual void SetFilterParameters(int32_t nParam, int32_t nParam2);
    // Per-frame update; nothing here.
    virtual void TickFilter(MGLSprite* pSprite, int64_t nMilliSec);

    // The parameter transform a, b, c, d, e, f (identity: 1, 0, 0, 1, 0, 0).
    void SetParameterTransform(const float* pTransform);
    const float* GetParameterTransform() const { return m_transform; }
    int32_t GetFirstValue() const { return m_nValue; }
    int32_t GetSecondValue() const { return m_nValue2; }

protected:
    MGLImage m_imageWork;
    float m_transform[6] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    int32_t m_nValue = 0;
    int32_t m_nValue2 = 0;
};

// Whether the pixel at (x, y), truncated towards zero, of an image is hit:
// points outside are not; a 32-bit image with alpha is hit where the alpha
// reaches the threshold, an 8-bit keyed image where the index is not the
// key, an 8-bit grey mask (when asked for) from 0x80; other images
// everywhere.
QGX_EXPORT bool mglHitTestImagePixel(MGLImageObject* pImage, double x, double y,
                                     uint32_t nAlphaThreshold, bool bGreyMask);

}  // namespace MirelGL
