// The skinned progress bar: a track composed from three skin pieces (left
// end, repeated way, right end) to the bar's length, and over it a bar
// composed the same way from three pieces, shown cut to position / range.
// Horizontal bars grow from their left end, vertical ones upward from their
// bottom end. Position and range changes only redraw; the bar is cut from
// its prebuilt image.
//
// Sizes from skins (lengths, piece sizes, the bar offset) are held within
// 32,768 pixels, layout and cut products are computed in 64 bits, and a
// composed image is made only up to kProgressBarMaxComposedPixels.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

// The largest length, piece size or offset a progress bar takes from a skin.
inline constexpr int32_t kProgressBarMaxCoordinate = 32768;
// The most pixels of a composed track or bar image (a larger one is not made).
inline constexpr int64_t kProgressBarMaxComposedPixels = int64_t{1} << 24;

struct QGX_EXPORT MGLProgressBarSkin {
    enum : int32_t { arrangeHorizontal = 0, arrangeVertical = 1 };

    int32_t arrangement = arrangeHorizontal;
    int32_t barX = 0;
    int32_t barY = 0;
    MGLSkinImageRef trackLeft;
    MGLSkinImageRef trackWay;
    MGLSkinImageRef trackRight;
    MGLSkinImageRef barLeft;
    MGLSkinImageRef barWay;
    MGLSkinImageRef barRight;
};

class QGX_EXPORT MGLSpriteProgressBar : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteProgressBar)
public:
    // The lock source of the detaching at destruction.
    static constexpr const char* kLockSourceFile = "mglx_sprite_progress_bar";
    static constexpr int32_t kLockSourceLine = 85;

    MGLSpriteProgressBar() = default;
    // The sprite's copy with the same skin, lengths, range and position,
    // composed anew.
    MGLSpriteProgressBar(const MGLSpriteProgressBar& other);
    MGLSpriteProgressBar& operator=(const MGLSpriteProgressBar&) = delete;
    // Detaches from the parent first (the lock tried for 100 ms).
    ~MGLSpriteProgressBar() override;

    MGLObject* Duplicate() override;
    // The track, then the bar cut to the position.
    void DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                         MGLImageObject* pImage) override;
    // The sprite's bounds joined with the bar image's rectangle.
    bool GetBounds(MGLBoundRect* pRect) override;
    int32_t GetScrollPos(int32_t iDirection) override;
    // Negative positions become 0, others are held to the range (and never
    // below 0); the bounds are redrawn when the value changes.
    void SetScrollPos(int32_t nPos, int32_t iDirection) override;
    int32_t GetScrollRange(int32_t iDirection) override;
    // Stored as given; the position is not clipped.
    void SetScrollRange(int32_t nRange, int32_t iDirection) override;
    // "bar" ("pos", "range", the current values when absent): 0; others go
    // to the base.
    int ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) override;

    // Under the lock: copies the skin, points the references at its images,
    // then Rebuild.
    void SetSkin(const MGLProgressBarSkin& skin);
    const MGLProgressBarSkin& GetSkin() const { return m_skin; }
    // Composes the track and bar images again.
    void Rebuild();
    // The lengths, held to 0 to 32,768 (no rebuild).
    void SetLengths(int32_t nHorizontal, int32_t nVertical);
    int32_t GetHorizontalLength() const { return m_nLengthH; }
    int32_t GetVerticalLength() const { return m_nLengthV; }
    MGLImageObject* GetTrackImage() const { return m_pTrack; }
    MGLImageObject* GetBarImage() const { return m_pBar; }
    // The part of the bar image shown at the current position, in the bar
    // image's pixels; false when no bar is drawn.
    bool GetShownBarRect(MGLRect* pRect) const;

    // Reads "arrange", "frame" and "bar" of a style element over the skin.
    static void ReadSkin(MGLSkinManager* pManager, MGLProgressBarSkin* pSkin,
                         const SSystem::SXMLDocument* pStyle);
    // A progress bar from a skin control element: the style its "style"
    // attribute names, then its own "style" child; "width" as both lengths;
    // built under its lock. Null without a control.
    static MGLSpriteProgressBar* CreateFromControl(MGLSkinManager* pManager,
                                                   const SSystem::SXMLDocument* pControl);

protected:
    MGLImageObject* ComposeThree(const MGLSkinImageRef& left, const MGLSkinImageRef& way,
                                 const MGLSkinImageRef& right, int64_t nLength, int64_t nEndA,
                                 int64_t nEndB);

    MGLImageObject* m_pTrack = nullptr;  // owned
    MGLImageObject* m_pBar = nullptr;    // owned
    SSystem::SSmartReference<MGLImageObject> m_refPiece[6];
    MGLProgressBarSkin m_skin;
    int32_t m_nLengthH = 0;
    int32_t m_nLengthV = 0;
    int32_t m_nRange = 256;
    int32_t m_nPos = 0;
};

}  // namespace MirelGL
