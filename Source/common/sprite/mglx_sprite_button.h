// The button sprite: a push button, check box or radio button with up to
// eight status appearances (image, box colour and caption style each) that
// fall back along fixed chains; it reacts to the left mouse button, Space
// and Enter, hovering and key focus, can repeat while held, report right
// clicks and status changes as commands, start a drag and play a focus and
// a push sound. Its listeners: the plain button listener, one that mirrors
// the status onto another sprite's image, and one that scrolls a sprite.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_text_style.h"
#include "common/image/mgl_image.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

class MGLAudioPlayerInterface;
class MGLSpriteButton;

class QGX_EXPORT MGLSpriteButtonListener : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLSpriteButtonListener)
public:
    MGLSpriteButtonListener() = default;
    ~MGLSpriteButtonListener() override = default;

    // True when the push was handled (then no command is sent); false here.
    virtual bool OnButtonPushed(MGLSpriteButton* pButton, bool fRepeat);
    // False here.
    virtual bool OnChangedButtonStatus(MGLSpriteButton* pButton);
    // Nothing here.
    virtual void OnBeginDrag(MGLSpriteButton* pButton, double xOffset, double yOffset);
};

class QGX_EXPORT MGLSpriteButton : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteButton)
public:
    enum : int32_t {
        statusInvalid = -1,
        statusNormal = 0,
        statusFocus = 1,
        statusPushed = 2,
        statusPushedFocus = 3,
        statusActive = 4,
        statusPushedActive = 5,
        statusDisabled = 6,
        statusPushDisabled = 7,
        statusCount = 8,
    };
    enum : uint32_t {
        flagNormal = 1,
        flagFocus = 2,
        flagPushed = 4,
        flagPushedFocus = 8,
        flagActive = 16,
        flagPushedActive = 32,
        flagDisabled = 64,
        flagPushDisabled = 128,
        flagNormal4Buttons = 71,
        flagAllStatus = 255,
    };
    enum : int32_t {
        typeNormal = 0,
        typeCheck = 1,
        typeRadio = 2,
    };

    struct QGX_EXPORT ButtonStyle {
        int32_t typeButton = typeNormal;
        bool flagHitRect = false;
        uint32_t maskStatus = 0;
        MGLSkinImageRef imgHitMask;
        MGLSkinImageRef imgStatus[statusCount];
        MGLTextStyle styleText[statusCount];
        uint32_t argbBack[statusCount] = {};
    };

    // The XML names of the statuses, in status order.
    static const char16_t* const kStatusNames[statusCount];

    MGLSpriteButton();
    // Copy for Duplicate: the same look, sounds and settings; no listener,
    // not held, no focus mark, no drag.
    MGLSpriteButton(const MGLSpriteButton& other);
    MGLSpriteButton& operator=(const MGLSpriteButton&) = delete;
    ~MGLSpriteButton() override;

    MGLObject* Duplicate() override;
    // The base tick, then the push repeat of a held button.
    void TickFrame(int64_t nMilliSec) override;
    // Box, shown image, caption.
    void DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                         MGLImageObject* pImage) override;
    bool GetBounds(MGLBoundRect* pRect) override;
    bool IsHit(double x, double y) override;
    SSystem::SString GetText() override;
    void SetText(const SSystem::SString& strText) override;
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override;
    void SetEnable(bool bEnable) override;
    bool IsButtonChecked() override;
    void CheckButton(bool bCheck) override;
    // "right_click", "push_repeat", "status_reflection",
    // "status_notification", "scroll" and "drag"; others go to the base.
    int ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) override;
    void OnSetFocus() override;
    void OnKillFocus() override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) override;
    bool OnKeyUp(uint64_t nKeyCode, uint64_t nKeyFlags) override;

    virtual bool IsButtonPushing();
    // The push sound, the check or radio change, then the listener or the
    // command to the parent.
    virtual void PushButton(bool fRepeat);

    // ---------------------------------------------------- configuration
    // The button copies the texts the style points at (faces, prohibited
    // line starts); the style it gives back points at those copies, which
    // last until the next SetButtonStyle or SetTextFont.
    void SetButtonStyle(const ButtonStyle& style);
    const ButtonStyle& GetButtonStyle() const { return m_style; }
    // A fresh style from plain images, colours and one text style (any of
    // the arrays may be null), the box size, then SetButtonStyle.
    void SetupSimpleButton(MGLImageObject* const* ppImages, bool flagHitRect,
                           MGLImageObject* pHitMask, const MGLSize& size,
                           const MGLTextStyle* pTextStyle, const uint32_t* pTextColors,
                           const uint32_t* pBackColors, uint32_t maskStatus = flagNormal4Buttons,
                           int32_t typeButton = typeNormal);
    void SetButtonSize(int32_t nWidth, int32_t nHeight);
    MGLSize GetButtonSize() const { return m_sizeButton; }
    int32_t GetButtonStatus() const { return m_status; }
    void SetButtonStatus(int32_t nStatus) { UpdateStatus(nStatus); }
    int32_t GetShownStatus() const { return m_iShown; }
    // The image the status shows after the fallback, as a new reference
    // limited to its rectangle (the caller owns it), or null.
    MGLImageObject* NewButtonImageReference(int32_t nStatus);
    void SetButtonRepeat(bool flagRepeat, int32_t msecBefore, int32_t msecInterval) {
        m_fRepeat = flagRepeat;
        m_msecBeforeRepeat = msecBefore;
        m_msecRepeatInterval = msecInterval;
    }
    void SetRightClickNotify(bool flag, int64_t nParam) {
        m_fRightClick = flag;
        m_nRightClickParam = nParam;
    }
    void SetStatusNotification(bool flag, int64_t nParam) {
        m_fNotifyStatus = flag;
        m_nNotifyParam = nParam;
    }
    void EnableDrag(bool flagDraggable, int32_t nThreshold = 8) {
        m_fDraggable = flagDraggable;
        m_nDragThreshold = nThreshold;
    }
    // A listener the button does not own (null: none).
    void AttachButtonListener(MGLSpriteButtonListener* pListener);
    // A listener the button owns from now on.
    void AttachOwnedButtonListener(MGLSpriteButtonListener* pListener);
    MGLSpriteButtonListener* GetButtonListener() const { return m_refListener.Get(); }
    void AttachSoundEffect(MGLAudioPlayerInterface* pFocus, MGLAudioPlayerInterface* pPushed);
    // The caption image of a status and its offset (null when none).
    MGLImage* GetCaptionImage(int32_t nStatus, MGLPoint* pOffset = nullptr) const;

    // The status an input becomes with the button's fields.
    int32_t ComputeStatus(int32_t nInput);
    void UpdateStatus(int32_t nInput);
    // The status whose appearance a status uses under a mask.
    static int32_t ResolveStatusImage(uint32_t nMask, int32_t nStatus);
    // Reads a style element over a style (the fields present override),
    // faces[8] holding the face names.
    static void ParseButtonStyle(MGLSkinManager* pManager, ButtonStyle* pStyle,
                                 SSystem::SString* pFaces, SSystem::SXMLDocument* pElement);

protected:
    void ShowStatusImage();
    void RebuildTextImages();
    void DeleteTextImages();
    // The box, caption and image drawing transform of step 1.
    void BeginLocalPaint(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                         MGLPoint* pOrigin);

    // The hit-mask image (held) and its new reference limited to the
    // rectangle (owned).
    SSystem::SSmartReference<MGLImageObject> m_refHitMask;
    MGLImageObject* m_pHitMaskPart = nullptr;
    SSystem::SSmartReference<MGLImageObject> m_refImageStatus[statusCount];
    SSystem::SSmartReference<MGLSpriteButtonListener> m_refListener;
    SSystem::SSmartReference<MGLAudioPlayerInterface> m_refSeFocus;
    SSystem::SSmartReference<MGLAudioPlayerInterface> m_refSePushed;
    int32_t m_status = statusNormal;
    int32_t m_iShown = -1;
    ButtonStyle m_style;
    SSystem::SString m_strFace[statusCount];
    SSystem::SString m_strProhibition[statusCount];  // the style's own copies
    MGLSize m_sizeButton = {0, 0};
    SSystem::SString m_strText;
    bool m_fChecked = false;
    bool m_fPushing = false;
    bool m_fFocusMark = false;
    uint32_t m_idPointer = 0;
    MGLImage* m_imageText[statusCount] = {};
    MGLPoint m_ptText[statusCount] = {};
    bool m_fRepeat = false;
    int32_t m_msecBeforeRepeat = 500;
    int32_t m_msecRepeatInterval = 100;
    int32_t m_countRepeat = 0;
    int32_t m_msecRepeat = 0;
    bool m_fRightClick = false;
    bool m_fNotifyStatus = false;
    int64_t m_nRightClickParam = 0;
    int64_t m_nNotifyParam = 0;
    bool m_fDraggable = false;
    bool m_fDragging = false;
    int32_t m_nDragThreshold = 8;
    MGLRealPoint m_ptPushed = {0.0, 0.0};
};

// Mirrors the button's status onto a target sprite's image.
class QGX_EXPORT MGLSpriteButtonStatusReflectionListener : public MGLSpriteButtonListener {
    VSL_DECLARE_DYNAMIC(MGLSpriteButtonStatusReflectionListener)
public:
    MGLSpriteButtonStatusReflectionListener() = default;
    ~MGLSpriteButtonStatusReflectionListener() override = default;

    // The target's image becomes the image of the button's status (after
    // the fallback); false.
    bool OnChangedButtonStatus(MGLSpriteButton* pButton) override;
    // Reads "target" and the status children's "image" through the skin
    // manager of the button's formed parent: 0, or 1 without a formed
    // parent, a skin manager or the target.
    int ReadSkinElement(MGLSpriteButton* pButton, SSystem::SXMLDocument* pElement);

    SSystem::SSmartReference<MGLSprite> m_refTarget;
    SSystem::SSmartReference<MGLImageObject> m_refImage[MGLSpriteButton::statusCount];
    uint32_t m_maskStatus = 0;
    MGLSkinImageRef m_imgStatus[MGLSpriteButton::statusCount];
};

// Moves a target sprite's scroll position by an offset on every push.
class QGX_EXPORT MGLSpriteScrollButtonListener : public MGLSpriteButtonListener {
    VSL_DECLARE_DYNAMIC(MGLSpriteScrollButtonListener)
public:
    enum : int32_t { scrollDefault = 0, scrollHorz = 1, scrollVert = 2 };

    MGLSpriteScrollButtonListener() = default;
    ~MGLSpriteScrollButtonListener() override = default;

    // The target's position + offset in the direction; false, so the button
    // still reports its push.
    bool OnButtonPushed(MGLSpriteButton* pButton, bool fRepeat) override;
    // Reads "target", "offset" and "type" (the target through the button's
    // formed parent): 0, or 1 without a formed parent or the target.
    int ReadSkinElement(MGLSpriteButton* pButton, SSystem::SXMLDocument* pElement);

    SSystem::SSmartReference<MGLSprite> m_refTarget;
    int32_t m_nOffset = 1;
    int32_t m_dirScroll = scrollDefault;
};

}  // namespace MirelGL
