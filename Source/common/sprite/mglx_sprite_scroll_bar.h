// The skinned scroll bar: a column image (the track) stretched to the bar's
// length, a thumb scaled to the page and placed by the position, and an
// optional progress image filling the track up to the position, each in four
// states (normal, focus, tracking, disabled). It keeps a position, a range
// and a page, follows the mouse, the wheel and the arrow keys, and reports
// each change to its scroll listener or, when none takes it, to its parent
// as a command named after itself.
//
// Sizes and positions from skins are held within 32,768 pixels; the thumb
// and point arithmetic runs in 64 bits.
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

class MGLSpriteScrollBar;

// The largest length, margin or rectangle value a scroll-bar skin may set.
inline constexpr int32_t kScrollBarMaxCoordinate = 32768;
// The most pixels of a column image stretched to the bar's length.
inline constexpr int64_t kScrollBarMaxMadePixels = int64_t{1} << 22;

struct QGX_EXPORT MGLScrollBarSkin {
    enum : int32_t { stateNormal = 0, stateFocus = 1, stateTracking = 2, stateDisabled = 3 };
    static constexpr int32_t kStateCount = 4;

    int32_t horizontal = 0;
    uint8_t barStretchable = 0;
    uint8_t progressStretchable = 0;
    int32_t trackLeft = 0, trackTop = 0, trackRight = -1, trackBottom = -1;
    MGLRect rectStretch = {0, 0, 0, 0};
    MGLRect rectProgressStretch = {0, 0, 0, 0};
    MGLSkinImageRef imgBar[kStateCount];
    MGLSkinImageRef imgColumn[kStateCount];
    MGLSkinImageRef imgProgress[kStateCount];

    // Reads "arrange", "track", "stretchable", "bar_stretchable",
    // "progress_stretchable" and the four state children over the record;
    // image references through the manager (none without one).
    static void ReadXML(MGLSkinManager* pManager, MGLScrollBarSkin* pSkin,
                        const SSystem::SXMLDocument* pElement);
    // The state whose entry of a group is used: tracking falls back to
    // focus, focus and disabled to normal.
    static int32_t ResolveState(const MGLSkinImageRef* pGroup, int32_t iState);
};

class QGX_EXPORT MGLSpriteScrollListener : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteScrollListener)
public:
    enum : int32_t {
        scrollTrack = 0,     // the position changed while the thumb is dragged
        scrollStepDown = 1,  // down by a step (arrow key or wheel)
        scrollStepUp = 2,    // up by a step
        scrollJump = 3,      // to a pressed point of the track
        scrollBeginTrack = 4,
        scrollEndTrack = 5,
    };

    MGLSpriteScrollListener() = default;
    ~MGLSpriteScrollListener() override = default;

    // True when the notification was taken; false here.
    virtual bool OnScroll(MGLSpriteScrollBar* pScrollBar, int32_t nCode);
};

class QGX_EXPORT MGLSpriteScrollBar : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteScrollBar)
public:
    MGLSpriteScrollBar();
    // The sprite's copy with the same skin, length, track and scroll values;
    // no listener, idle, images made anew.
    MGLSpriteScrollBar(const MGLSpriteScrollBar& other);
    MGLSpriteScrollBar& operator=(const MGLSpriteScrollBar&) = delete;
    ~MGLSpriteScrollBar() override;

    MGLObject* Duplicate() override;
    void DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                         MGLImageObject* pImage) override;
    bool GetBounds(MGLBoundRect* pRect) override;
    // Inside the track rectangle, edges included.
    bool IsHit(double x, double y) override;
    bool ClaimsPoint(double x, double y) override;
    void SetEnable(bool bEnable) override;
    int32_t GetScrollPos(int32_t iDirection) override;
    // Negative positions become 0, others are held to the range; no
    // notification.
    void SetScrollPos(int32_t nPos, int32_t iDirection) override;
    int32_t GetScrollRange(int32_t iDirection) override;
    void SetScrollRange(int32_t nRange, int32_t iDirection) override;
    int32_t GetScrollPageSize(int32_t iDirection) override;
    void SetScrollPageSize(int32_t nSize, int32_t iDirection) override;
    // "bar" ("pos", "range"); others go to the base.
    int ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) override;
    void OnCaptureChanged() override;
    void OnSetFocus() override;
    void OnKillFocus() override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) override;

    // Copies the record, holds its images and makes the state images.
    void SetSkin(const MGLScrollBarSkin& skin);
    const MGLScrollBarSkin& GetSkin() const { return m_skin; }
    // The length along the axis (0: the column's own), held to 0 to
    // 32,768; then RebuildImages.
    void SetLength(int32_t nLength);
    int32_t GetLength() const { return m_nLength; }
    void RebuildImages();
    void UpdateState(int32_t nRequested);
    MGLSize GetThumbSize();
    MGLPoint GetThumbPosition();
    int32_t PositionFromPoint(double x, double y);
    void Notify(int32_t nCode);

    void SetScrollListener(MGLSpriteScrollListener* pListener);
    MGLSpriteScrollListener* GetScrollListener() const { return m_refListener.Get(); }
    const MGLBoundRect& GetTrackRect() const { return m_rectTrack; }
    MGLSize GetThumbMinimum() const { return m_sizeThumbMin; }
    int32_t GetShownState() const { return m_iShown; }
    bool IsTracking() const { return m_fTracking; }
    MGLImageObject* GetMadeColumn(int32_t iState) const {
        return iState >= 0 && iState < MGLScrollBarSkin::kStateCount ? m_apColumn[iState] : nullptr;
    }

protected:
    // The track length along the axis (0 when the track is empty).
    int64_t TrackLength() const;
    // The step of the wheel and the keys.
    int64_t ScrollStep() const;
    void ShowState(int32_t iState);
    void DeleteMadeImages();

    MGLScrollBarSkin m_skin;
    SSystem::SSmartReference<MGLImageObject> m_refBar[MGLScrollBarSkin::kStateCount];
    SSystem::SSmartReference<MGLImageObject> m_refColumn[MGLScrollBarSkin::kStateCount];
    SSystem::SSmartReference<MGLImageObject> m_refProgress[MGLScrollBarSkin::kStateCount];
    MGLImageObject* m_apColumn[MGLScrollBarSkin::kStateCount] = {};    // owned
    MGLImageObject* m_apProgress[MGLScrollBarSkin::kStateCount] = {};  // owned
    int32_t m_nLength = 0;
    int32_t m_iShown = 0;
    int32_t m_iComputed = 0;
    MGLBoundRect m_rectTrack = {0, 0, -1, -1};
    MGLSize m_sizeThumbMin = {0, 0};
    int32_t m_nPos = 0;
    int32_t m_nRange = 0;
    int32_t m_nPage = 0;
    bool m_fActive = false;
    bool m_fTracking = false;
    MGLRealPoint m_ptGrab = {0.0, 0.0};
    SSystem::SSmartReference<MGLSpriteScrollListener> m_refListener;
};

}  // namespace MirelGL
