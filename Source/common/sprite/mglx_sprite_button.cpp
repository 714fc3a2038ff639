/*
 * Turns pointer, key and focus input into the states of a push, check or radio button and shows a
 * picture, background and caption for each. Input handlers set flags and call UpdateStatus, which
 * computes the new state, shows its appearance and informs the listener. PushButton carries out a
 * completed push, whether from a release, a key or a repeat in TickFrame. The style's strings and
 * images are held by the button itself, and captions are rendered ahead of painting. Skin elements
 * fill in the settings and can attach listeners that reflect the state on another sprite or scroll
 * it.
 */
#include "common/sprite/mglx_sprite_button.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteButtonListener, "MirelGL::MGLSpriteButtonListener",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteButton, "MirelGL::MGLSpriteButton", MirelGL::MGLSprite)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteButtonStatusReflectionListener,
                      "MirelGL::MGLSpriteButtonStatusReflectionListener",
                      MirelGL::MGLSpriteButtonListener)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteScrollButtonListener,
                      "MirelGL::MGLSpriteScrollButtonListener", MirelGL::MGLSpriteButtonListener)

namespace MirelGL {

const bool g_bSpriteButtonRegistered = MGLRegisterObjectClass<MGLSpriteButton>();

// The order follows the status numbers: these names are indexed by status when skin elements are
// read, so a new status needs its name at the same place.
const char16_t* const MGLSpriteButton::kStatusNames[statusCount] = {
    u"normal", u"focus",         u"pushed",   u"pushed_focus",
    u"active", u"active_pushed", u"disabled", u"push_disabled"};

namespace {

// Key codes that push a focused button.
constexpr uint64_t kButtonKeySpace = 32;
constexpr uint64_t kButtonKeyEnter = 13;

uint32_t ButtonPointerIndex(uint64_t nFlags) {
    // The pointer's index is in the low 16 bits of the input flags: 0x10002 gives pointer 2.
    return static_cast<uint32_t>(nFlags & 0xFFFF);
}

uint32_t ButtonStatusFlag(int32_t nStatus) {
    // Status 3 gives bit 8. A number out of range gives 0, so a test against any mask fails
    // instead of shifting by a wrong amount.
    return nStatus >= 0 && nStatus < MGLSpriteButton::statusCount ? 1u << nStatus : 0u;
}

// The paint position in whole pixels.
MGLRealPoint ButtonPaintPosition(const MGLPaintParam& param) {
    // Fixed positions carry 16 fraction bits, so a stored 98304 is 1.5 pixels.
    if ((param.nFlags & paintFixedPosition) != 0) {
        return MGLRealPoint{param.ptPaint.x / 65536.0, param.ptPaint.y / 65536.0};
    }
    return MGLRealPoint{static_cast<double>(param.ptPaint.x), static_cast<double>(param.ptPaint.y)};
}

void ButtonUnionRect(MGLBoundRect* pRect, bool* pbHave, const MGLBoundRect& r) {
    // The first rectangle is taken over whole, because until then the target may hold nothing
    // meaningful.
    if (!*pbHave) {
        *pRect = r;
        *pbHave = true;
        return;
    }
    pRect->left = std::min(pRect->left, r.left);
    pRect->top = std::min(pRect->top, r.top);
    pRect->right = std::max(pRect->right, r.right);
    pRect->bottom = std::max(pRect->bottom, r.bottom);
}

// The formed parent of a button and its skin manager, or null.
MGLSpriteFormed* ButtonFormedParent(MGLSpriteButton* pButton) {
    return pButton != nullptr ? vslDynamicCast<MGLSpriteFormed>(pButton->GetParent()) : nullptr;
}

}  // namespace

// Holds the sprite's lock to the end of the enclosing block. Methods that hold it call others that
// take it again, as RebuildTextImages does with ShowStatusImage.
#define BUTTON_SPRITE_LOCK() MGLSpriteLockScope buttonLock_(this, __LINE__)

// ------------------------------------------------------------ listener

bool MGLSpriteButtonListener::OnButtonPushed(MGLSpriteButton*, bool) {
    // False lets the push go on to the parent as a command; true ends it in PushButton.
    return false;
}

bool MGLSpriteButtonListener::OnChangedButtonStatus(MGLSpriteButton*) {
    return false;
}

void MGLSpriteButtonListener::OnBeginDrag(MGLSpriteButton*, double, double) {}

// ------------------------------------------------------------ button

MGLSpriteButton::MGLSpriteButton() {
    // A tab stop also takes the key focus when it is clicked, see OnLButtonDown.
    m_flags |= uiTabStop;
}

// Images, mask and sounds are shared with the other button through references, while strings and
// captions are the copy's own. The listener and a push or drag in progress are not copied.
MGLSpriteButton::MGLSpriteButton(const MGLSpriteButton& other) : MGLSprite(other) {
    m_refHitMask.SetObject(other.m_refHitMask.Get());
    if (other.m_pHitMaskPart != nullptr) {
        // The mask part is a separate reference object, since each button deletes its own.
        m_pHitMaskPart = other.m_pHitMaskPart->NewReference(nullptr, -1, 0);
    }
    for (int32_t i = 0; i < statusCount; ++i) {
        m_refImageStatus[i].SetObject(other.m_refImageStatus[i].Get());
        m_strFace[i] = other.m_strFace[i];
        m_strProhibition[i] = other.m_strProhibition[i];
    }
    m_refSeFocus.SetObject(other.m_refSeFocus.Get());
    m_refSePushed.SetObject(other.m_refSePushed.Get());
    m_status = other.m_status;
    m_style = other.m_style;
    for (int32_t i = 0; i < statusCount; ++i) {
        // The copied style still points at the other button's strings. The pointers are moved to
        // this button's copies, or they would dangle once the other button goes; a null
        // prohibition text stays null.
        m_style.styleText[i].font.strFace = m_strFace[i].GetText();
        if (m_style.styleText[i].context.strProhibition != nullptr) {
            m_style.styleText[i].context.strProhibition = m_strProhibition[i].GetText();
        }
    }
    m_sizeButton = other.m_sizeButton;
    m_strText = other.m_strText;
    m_fChecked = other.m_fChecked;
    m_fRepeat = other.m_fRepeat;
    m_msecBeforeRepeat = other.m_msecBeforeRepeat;
    m_msecRepeatInterval = other.m_msecRepeatInterval;
    m_fRightClick = other.m_fRightClick;
    m_fNotifyStatus = other.m_fNotifyStatus;
    m_nRightClickParam = other.m_nRightClickParam;
    m_nNotifyParam = other.m_nNotifyParam;
    m_fDraggable = other.m_fDraggable;
    m_nDragThreshold = other.m_nDragThreshold;
    // The shown appearance is attached again (the copy's imager shows it).
    m_iShown = -1;
    RebuildTextImages();
}

MGLSpriteButton::~MGLSpriteButton() {
    // Leaving the parent comes first, while captions and images are still in place.
    if (MGLSprite* pParent = GetParent()) {
        if (Lock(100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        }
    }
    DeleteTextImages();
    m_refSeFocus.SetTarget(nullptr);
    m_refSePushed.SetTarget(nullptr);
    m_refListener.SetTarget(nullptr);
    // The imager's references go before the images they refer to.
    SetImager(nullptr);
    SetImage(nullptr);
    for (auto& ref : m_refImageStatus) {
        ref.SetTarget(nullptr);
    }
    delete m_pHitMaskPart;
    m_pHitMaskPart = nullptr;
    m_refHitMask.SetTarget(nullptr);
}

MGLObject* MGLSpriteButton::Duplicate() {
    return new MGLSpriteButton(*this);
}

// ------------------------------------------------------------ style

void MGLSpriteButton::SetButtonStyle(const ButtonStyle& style) {
    {
        // The inner block ends the lock before RebuildTextImages, which takes its own.
        BUTTON_SPRITE_LOCK();
        m_style = style;
        delete m_pHitMaskPart;
        m_pHitMaskPart = nullptr;
        // The reference follows the mask image as a whole, while the part below covers just the
        // rectangle the style names and is what IsHit tests.
        m_refHitMask.SetObject(style.imgHitMask.pImage);
        if (style.imgHitMask.pImage != nullptr) {
            m_pHitMaskPart = style.imgHitMask.pImage->NewReference(style.imgHitMask.pRect, -1, 0);
        }
        // The button keeps its own copy of every text the style points at
        // (the caller's strings may go as soon as this returns). A style
        // taken from GetButtonStyle points at these copies: those stay as
        // they are, so that such a style can be given back more than once.
        // New texts are copied before any old copy is freed, since a style
        // may point at the copy of another state.
        SSystem::SString strFaces[statusCount];
        SSystem::SString strProhibitions[statusCount];
        bool bKeepFace[statusCount] = {};
        bool bKeepProhibition[statusCount] = {};
        for (int32_t i = 0; i < statusCount; ++i) {
            const MGLTextStyle& text = style.styleText[i];
            if ((style.maskStatus & ButtonStatusFlag(i)) != 0) {
                // Compares addresses, not letters: it asks whether the style points at this
                // button's own copy. An equal name held elsewhere is copied as usual.
                bKeepFace[i] =
                    text.font.strFace != nullptr && text.font.strFace == m_strFace[i].GetText();
                if (!bKeepFace[i]) {
                    strFaces[i] =
                        SSystem::SString(text.font.strFace != nullptr ? text.font.strFace : u"");
                }
            }
            // Unlike the face, the prohibition text is taken over for states outside the mask as
            // well.
            bKeepProhibition[i] = text.context.strProhibition != nullptr &&
                                  text.context.strProhibition == m_strProhibition[i].GetText();
            if (!bKeepProhibition[i] && text.context.strProhibition != nullptr) {
                strProhibitions[i] = SSystem::SString(text.context.strProhibition);
            }
        }
        for (int32_t i = 0; i < statusCount; ++i) {
            MGLTextStyle& text = m_style.styleText[i];
            if ((style.maskStatus & ButtonStatusFlag(i)) != 0) {
                // States outside the mask drop their image here, and their face name becomes empty
                // further down.
                m_refImageStatus[i].SetObject(style.imgStatus[i].pImage);
            } else {
                m_refImageStatus[i].SetTarget(nullptr);
            }
            if (!bKeepFace[i]) {
                m_strFace[i] = std::move(strFaces[i]);
            }
            // Set after the string has its final value, since moving a string in can change where
            // its text lies.
            text.font.strFace = m_strFace[i].GetText();
            if (!bKeepProhibition[i]) {
                m_strProhibition[i] = std::move(strProhibitions[i]);
                text.context.strProhibition = style.styleText[i].context.strProhibition != nullptr
                                                  ? m_strProhibition[i].GetText()
                                                  : nullptr;
            }
        }
        // The same status may now have another picture. An impossible index makes ShowStatusImage
        // attach it instead of returning early.
        m_iShown = -1;
    }
    RebuildTextImages();
}

void MGLSpriteButton::SetupSimpleButton(MGLImageObject* const* ppImages, bool flagHitRect,
                                        MGLImageObject* pHitMask, const MGLSize& size,
                                        const MGLTextStyle* pTextStyle, const uint32_t* pTextColors,
                                        const uint32_t* pBackColors, uint32_t maskStatus,
                                        int32_t typeButton) {
    // Builds a style for the states in the mask. The image and colour arrays are indexed by status
    // number, not packed, so they must reach up to the highest state in the mask. A null array
    // leaves the style's defaults.
    ButtonStyle style;
    style.typeButton = typeButton;
    style.flagHitRect = flagHitRect;
    style.maskStatus = maskStatus;
    style.imgHitMask.Set(pHitMask, nullptr);
    for (int32_t i = 0; i < statusCount; ++i) {
        if ((maskStatus & ButtonStatusFlag(i)) == 0) {
            continue;
        }
        if (ppImages != nullptr) {
            style.imgStatus[i].Set(ppImages[i], nullptr);
        }
        if (pTextStyle != nullptr) {
            style.styleText[i] = *pTextStyle;
        }
        // Comes after the shared text style is copied in, so the colour of the single state wins
        // over the shared one.
        if (pTextColors != nullptr) {
            style.styleText[i].decoration.rgbaBody = pTextColors[i];
        }
        if (pBackColors != nullptr) {
            style.argbBack[i] = pBackColors[i];
        }
    }
    SetButtonSize(size.width, size.height);
    SetButtonStyle(style);
}

void MGLSpriteButton::SetButtonSize(int32_t nWidth, int32_t nHeight) {
    BUTTON_SPRITE_LOCK();
    // Called before and after the change, so that the old area and the new one are both repainted
    // when the button shrinks or grows.
    InvalidateBounds();
    m_sizeButton = MGLSize{nWidth, nHeight};
    InvalidateBounds();
}

MGLImageObject* MGLSpriteButton::NewButtonImageReference(int32_t nStatus) {
    BUTTON_SPRITE_LOCK();
    // A state without its own appearance gives the picture of the state it falls back to, the same
    // choice ShowStatusImage makes. The caller receives a new reference of its own, or null when
    // there is no picture.
    const int32_t i = ResolveStatusImage(m_style.maskStatus, nStatus);
    if (i < 0 || i >= statusCount) {
        return nullptr;
    }
    MGLImageObject* pImage = m_refImageStatus[i].Get();
    return pImage != nullptr ? pImage->NewReference(m_style.imgStatus[i].pRect, -1, 0) : nullptr;
}

void MGLSpriteButton::AttachButtonListener(MGLSpriteButtonListener* pListener) {
    BUTTON_SPRITE_LOCK();
    m_refListener.SetObject(pListener);
}

// The button takes the listener over, so the caller must not delete it afterwards;
// ParseSkinElement hands over the listeners it creates in this way. Null detaches the present one.
void MGLSpriteButton::AttachOwnedButtonListener(MGLSpriteButtonListener* pListener) {
    BUTTON_SPRITE_LOCK();
    if (pListener == nullptr) {
        m_refListener.SetTarget(nullptr);
        return;
    }
    m_refListener.SetTarget(new SSystem::SSmartObject(pListener));
}

void MGLSpriteButton::AttachSoundEffect(MGLAudioPlayerInterface* pFocus,
                                        MGLAudioPlayerInterface* pPushed) {
    m_refSeFocus.SetObject(pFocus);
    m_refSePushed.SetObject(pPushed);
}

// The image stays the button's and is deleted at the next caption rebuild, so it should not be
// kept. The offset is written for any valid status, even when that status has no caption.
MGLImage* MGLSpriteButton::GetCaptionImage(int32_t nStatus, MGLPoint* pOffset) const {
    if (nStatus < 0 || nStatus >= statusCount) {
        return nullptr;
    }
    if (pOffset != nullptr) {
        *pOffset = m_ptText[nStatus];
    }
    return m_imageText[nStatus];
}

// ------------------------------------------------------------ text

SSystem::SString MGLSpriteButton::GetText() {
    return m_strText;
}

void MGLSpriteButton::SetText(const SSystem::SString& strText) {
    m_strText = strText;
    RebuildTextImages();
}

void MGLSpriteButton::SetTextFont(const SSystem::SString& strFont, int32_t nSize) {
    {
        BUTTON_SPRITE_LOCK();
        for (int32_t i = 0; i < statusCount; ++i) {
            // The face name is stored first and the style pointed at it afterwards, because
            // assigning the string can move its text. A size of 0 keeps the present size.
            m_strFace[i] = strFont;
            m_style.styleText[i].font.strFace = m_strFace[i].GetText();
            if (nSize != 0) {
                m_style.styleText[i].font.nSize = nSize;
            }
        }
    }
    RebuildTextImages();
}

void MGLSpriteButton::DeleteTextImages() {
    for (int32_t i = 0; i < statusCount; ++i) {
        delete m_imageText[i];
        // Null marks the state as having no caption, which painting, bounds and hit tests check
        // for; it also allows this to run twice.
        m_imageText[i] = nullptr;
        m_ptText[i] = MGLPoint{0, 0};
    }
}

void MGLSpriteButton::RebuildTextImages() {
    BUTTON_SPRITE_LOCK();
    // The caption is part of the bounds, so the area is marked once with the old captions and
    // again with the new ones.
    InvalidateBounds();
    DeleteTextImages();
    if (!m_strText.IsEmpty()) {
        for (int32_t i = 0; i < statusCount; ++i) {
            // States outside the mask are skipped: the shown appearance is a state in the mask or
            // the normal one, so their captions would not be painted.
            if ((m_style.maskStatus & ButtonStatusFlag(i)) == 0) {
                continue;
            }
            MGLPoint pt = {0, 0};
            m_imageText[i] =
                MGLSpriteText::RenderText(&pt, &m_style.styleText[i], m_strText.GetText());
            m_ptText[i] = pt;
        }
    }
    ShowStatusImage();
    InvalidateBounds();
}

// ------------------------------------------------------------ status

int32_t MGLSpriteButton::ComputeStatus(int32_t nInput) {
    // Derives the shown state from the input and the button's flags in a fixed order: enabled,
    // focus, checked, pushing. For the input statusFocus, an unchecked button gives statusFocus, a
    // checked one statusPushedFocus, and a checked one being pushed statusPushedActive.
    if (!IsEnabled()) {
        return m_fChecked ? statusPushDisabled : statusDisabled;
    }
    int32_t s = nInput;
    // SetEnable and CheckButton feed the current status back in. Once the button is enabled again,
    // the disabled forms must turn into their live counterparts first.
    if (s == statusDisabled) {
        s = statusNormal;
    } else if (s == statusPushDisabled) {
        s = statusPushed;
    }
    if (s < 0 || s >= statusCount) {
        s = statusNormal;
    }
    // Both the mark and the flag are needed. OnMouseLeave clears the mark alone, so a button can
    // have the key focus and still look normal.
    if (m_fFocusMark && (m_flags & uiHasFocus) != 0) {
        if (s == statusNormal) {
            s = statusFocus;
        } else if (s == statusPushed) {
            s = statusPushedFocus;
        }
    }
    if (m_fChecked) {
        if (s == statusNormal) {
            s = statusPushed;
        } else if (s == statusFocus) {
            s = statusPushedFocus;
        } else if (s == statusActive) {
            s = statusPushedActive;
        }
    } else {
        // The check flag decides, not the input: an input of statusPushed on an unchecked button
        // comes out as statusNormal.
        if (s == statusPushed) {
            s = statusNormal;
        } else if (s == statusPushedFocus) {
            s = statusFocus;
        } else if (s == statusPushedActive) {
            s = statusActive;
        }
    }
    // Comes after the check step, since it tells a checked button from an unchecked one by the
    // status that step produced.
    if (m_fPushing) {
        s = s == statusPushed || s == statusPushedFocus ? statusPushedActive : statusActive;
    }
    return s;
}

void MGLSpriteButton::UpdateStatus(int32_t nInput) {
    const int32_t s = ComputeStatus(nInput);
    // Without a change nothing is reported, so repeated mouse moves do not reach the listener.
    if (s == m_status) {
        return;
    }
    // The status is stored and shown before anyone is told, so a listener that asks for the status
    // gets the new one.
    m_status = s;
    ShowStatusImage();
    BUTTON_SPRITE_LOCK();
    if (MGLSpriteButtonListener* pListener = m_refListener.Get()) {
        pListener->OnChangedButtonStatus(this);
    }
    if (m_fNotifyStatus && !m_id.IsEmpty()) {
        if (MGLSprite* pParent = GetParent()) {
            // The last argument is true here and false in PushButton's command, so the parent can
            // tell a change of state from a push.
            pParent->OnCommand(m_id, m_nNotifyParam, s, 0, true);
        }
    }
}

// Finds the nearest state that has an appearance. With a mask of normal and pushed,
// statusPushedActive finds no active state, moves to statusPushedFocus and then to statusPushed,
// which is in the mask. The result is always a valid index, whatever the input, and callers use it
// on arrays without a check. statusNormal is returned even when the mask lacks it, and that also
// ends the walk.
int32_t MGLSpriteButton::ResolveStatusImage(uint32_t nMask, int32_t nStatus) {
    int32_t s = nStatus;
    if (s < 0 || s >= statusCount) {
        return statusNormal;
    }
    while (s != statusNormal && (nMask & ButtonStatusFlag(s)) == 0) {
        switch (s) {
            case statusPushDisabled:
                // A disabled look is preferred over a pushed one when the exact state is missing.
                if ((nMask & flagDisabled) != 0) {
                    return statusDisabled;
                }
                s = statusPushed;
                break;
            case statusDisabled:
                s = statusNormal;
                break;
            case statusPushedActive:
                if ((nMask & flagActive) != 0) {
                    return statusActive;
                }
                s = statusPushedFocus;
                break;
            case statusActive:
                // The two active states stand in for each other before the search goes on to the
                // pushed and focus states.
                if ((nMask & flagPushedActive) != 0) {
                    return statusPushedActive;
                }
                s = statusPushedFocus;
                break;
            case statusPushedFocus:
                s = statusPushed;
                break;
            case statusPushed:
                s = statusFocus;
                break;
            default:  // statusFocus
                // A missing focus look borrows the pushed one. When the walk came through
                // statusPushed, that look is known to be absent and the result is statusNormal.
                return (nMask & flagPushed) != 0 ? statusPushed : statusNormal;
        }
    }
    return s;
}

void MGLSpriteButton::ShowStatusImage() {
    BUTTON_SPRITE_LOCK();
    const int32_t i = ResolveStatusImage(m_style.maskStatus, m_status);
    // Several states can share one appearance. Attaching it again would create a new animator and
    // restart its animation from the first position.
    if (i == m_iShown) {
        return;
    }
    m_iShown = i;
    // Through the held reference: an image the skin dropped reads null.
    AttachAnimation(m_refImageStatus[i].Get(), m_style.imgStatus[i].pRect);
    InvalidateBounds();
}

bool MGLSpriteButton::IsButtonPushing() {
    return m_fPushing;
}

bool MGLSpriteButton::IsButtonChecked() {
    return m_fChecked;
}

void MGLSpriteButton::CheckButton(bool bCheck) {
    BUTTON_SPRITE_LOCK();
    m_fChecked = bCheck;
    // The old status is only the input; ComputeStatus works the new check flag into it.
    UpdateStatus(m_status);
    // Clearing a button, or setting one that is not a radio button, does not touch its neighbours.
    // This also ends the calls made for the rest of a group below.
    if (!bCheck || m_style.typeButton != typeRadio) {
        return;
    }
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return;
    }
    const uint32_t nCount = pParent->GetChildCount();
    uint32_t iSelf = nCount;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (pParent->GetChild(i) == this) {
            iSelf = i;
            break;
        }
    }
    if (iSelf == nCount) {
        return;
    }
    // A child with this flag belongs to the same group as the child before it. With the flag on
    // children 2, 3 and 5, the group of child 3 runs back to child 1, which lacks the flag, and
    // stops before child 4, so it covers 1 to 3.
    auto continues = [pParent](uint32_t i) {
        MGLSprite* p = pParent->GetChild(i);
        return p != nullptr && (p->GetUIFlags() & uiGroupContinues) != 0;
    };
    uint32_t iFirst = iSelf;
    while (iFirst > 0 && continues(iFirst)) {
        --iFirst;
    }
    uint32_t iEnd = iSelf + 1;
    while (iEnd < nCount && continues(iEnd)) {
        ++iEnd;
    }
    for (uint32_t i = iFirst; i < iEnd; ++i) {
        MGLSprite* p = pParent->GetChild(i);
        if (p != nullptr && p != this) {
            // Goes through the base class, so the neighbours need not be buttons of this class.
            p->CheckButton(false);
        }
    }
}

// The check state changes before the listener and the parent hear of the push, so both see the new
// state. Whether the button is still held is for the callers to settle; the release handlers clear
// m_fPushing first.
void MGLSpriteButton::PushButton(bool fRepeat) {
    BUTTON_SPRITE_LOCK();
    if (MGLAudioPlayerInterface* pSound = m_refSePushed.Get()) {
        pSound->Play(0);
    }
    if (m_style.typeButton == typeCheck) {
        CheckButton(!m_fChecked);
    } else if (m_style.typeButton == typeRadio) {
        CheckButton(true);
    }
    MGLSpriteButtonListener* pListener = m_refListener.Get();
    // A listener that returns true has dealt with the push, and the parent gets no command. A
    // button without an id sends none either.
    if (pListener != nullptr && pListener->OnButtonPushed(this, fRepeat)) {
        return;
    }
    if (!m_id.IsEmpty()) {
        if (MGLSprite* pParent = GetParent()) {
            pParent->OnCommand(m_id, 0, 0, 0, false);
        }
    }
}

void MGLSpriteButton::SetEnable(bool bEnable) {
    // The base call comes first, because ComputeStatus asks IsEnabled.
    MGLSprite::SetEnable(bEnable);
    UpdateStatus(m_status);
}

// ------------------------------------------------------------ frame and paint

void MGLSpriteButton::TickFrame(int64_t nMilliSec) {
    MGLSprite::TickFrame(nMilliSec);
    // A value of -1 is set by OnKeyDown and turns repeating off, so holding a key pushes once, on
    // release.
    if (!m_fPushing || !m_fRepeat || m_msecRepeat == -1) {
        return;
    }
    // A delay below 1 ms repeats once per tick; the sum is held to the
    // 32-bit range.
    const int64_t nLimit =
        std::max<int64_t>(1, m_countRepeat == 0 ? m_msecBeforeRepeat : m_msecRepeatInterval);
    // Time is carried over, not reset. With 500 ms before the first repeat and 100 ms between
    // repeats, 460 ms plus a tick of 60 ms is 520: one push, 20 ms kept. The next tick gives 80
    // and waits, the one after gives 140 and pushes again. One tick makes at most one push.
    const int64_t nSum =
        std::clamp<int64_t>(int64_t{m_msecRepeat} + std::max<int64_t>(nMilliSec, 0), 0, INT32_MAX);
    if (nSum < nLimit) {
        m_msecRepeat = static_cast<int32_t>(nSum);
        return;
    }
    m_msecRepeat = static_cast<int32_t>(std::min<int64_t>(nSum - nLimit, INT32_MAX - 1));
    // Stops at the largest value instead of overflowing; the delay above needs to know only
    // whether the count is zero.
    if (m_countRepeat < INT32_MAX) {
        ++m_countRepeat;
    }
    PushButton(true);
}

void MGLSpriteButton::BeginLocalPaint(MGLPaintContextInterface* pContext,
                                      const MGLPaintParam& param, MGLPoint*) {
    // Moves the origin to the button's corner by adding the paint position to the translation of
    // the given affine, or of the identity when there is none. Afterwards the caller must call
    // PopTransformation once.
    const MGLRealPoint pt = ButtonPaintPosition(param);
    MGLAffine a = param.pAffine != nullptr ? *param.pAffine : MGLAffine{1, 0, 0, 1, 0, 0};
    a.m4 = static_cast<float>(a.m4 + pt.x);
    a.m5 = static_cast<float>(a.m5 + pt.y);
    pContext->PushTransformation();
    pContext->AddTransformation(a, param.nTransparency);
}

void MGLSpriteButton::DrawSpriteImage(MGLPaintContextInterface* pContext,
                                      const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pContext == nullptr) {
        return;
    }
    // The index is that of the appearance on show, which may be a fallback, not that of m_status.
    // Picture, background and caption thus come from the same state.
    const int32_t i = m_iShown >= 0 && m_iShown < statusCount ? m_iShown : -1;
    // A background colour of 0 means that no background is painted. The background goes first, so
    // that picture and caption lie on top of it.
    if (i >= 0 && m_sizeButton.width > 0 && m_sizeButton.height > 0 && m_style.argbBack[i] != 0) {
        BeginLocalPaint(pContext, param, nullptr);
        pContext->FillRectangle(0, 0, m_sizeButton.width, m_sizeButton.height, m_style.argbBack[i],
                                0.0, param.nFlags);
        pContext->PopTransformation();
    }
    if (pImage != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
    if (i >= 0 && m_imageText[i] != nullptr) {
        BeginLocalPaint(pContext, param, nullptr);
        // Starts from empty parameters because the pushed transformation already holds position,
        // affine and transparency; passing the caller's parameters would apply them twice.
        MGLPaintParam text = {};
        text.ptPaint = m_ptText[i];
        pContext->DrawImage(text, m_imageText[i], nullptr);
        pContext->PopTransformation();
    }
}

bool MGLSpriteButton::GetBounds(MGLBoundRect* pRect) {
    // Joins the picture's bounds with the caption and the button area, since either may reach
    // beyond the picture. False means that none of the three gave a rectangle.
    bool bHave = MGLSprite::GetBounds(pRect);
    const int32_t i = m_iShown >= 0 && m_iShown < statusCount ? m_iShown : -1;
    if (i >= 0 && m_imageText[i] != nullptr) {
        const MGLSize size = m_imageText[i]->GetImageSize();
        // Right and bottom are inclusive: an image 100 wide at 0 covers 0 to 99.
        MGLBoundRect r = {m_ptText[i].x, m_ptText[i].y, m_ptText[i].x + size.width - 1,
                          m_ptText[i].y + size.height - 1};
        if (LocalRectToParent(&r)) {
            ButtonUnionRect(pRect, &bHave, r);
        }
    }
    if (m_sizeButton.width > 0 && m_sizeButton.height > 0) {
        MGLBoundRect r = {0, 0, m_sizeButton.width - 1, m_sizeButton.height - 1};
        if (LocalRectToParent(&r)) {
            ButtonUnionRect(pRect, &bHave, r);
        }
    }
    return bHave;
}

bool MGLSpriteButton::IsHit(double x, double y) {
    // Tests one shape, chosen in this order: rectangle, mask, picture. A miss there still leaves
    // the caption, which counts as a hit anywhere in its box.
    if ((m_flags & uiTransparentToHits) != 0 || !IsVisible()) {
        return false;
    }
    MGLImageObject* pMask = m_pHitMaskPart;
    MGLImageObject* pImage = GetImage();
    if (m_style.flagHitRect) {
        MGLSize size = m_sizeButton;
        // Without a button size, the rectangle takes that of the mask, then that of the picture;
        // with neither it is empty and cannot be hit.
        if (size.width <= 0 || size.height <= 0) {
            size = pMask != nullptr    ? pMask->GetImageSize()
                   : pImage != nullptr ? pImage->GetImageSize()
                                       : MGLSize{0, 0};
        }
        // The far edges are outside: a button 80 wide is hit from 0 up to, but not including, 80.
        if (x >= 0 && y >= 0 && x < size.width && y < size.height) {
            return true;
        }
    } else if (pMask != nullptr) {
        if (HitTestImagePixel(pMask, x, y, true)) {
            return true;
        }
    } else if (pImage != nullptr) {
        if (HitTestImagePixel(pImage, x, y, false)) {
            return true;
        }
    }
    const int32_t i = m_iShown >= 0 && m_iShown < statusCount ? m_iShown : -1;
    if (i >= 0 && m_imageText[i] != nullptr) {
        const MGLSize size = m_imageText[i]->GetImageSize();
        return x >= m_ptText[i].x && y >= m_ptText[i].y && x < m_ptText[i].x + size.width &&
               y < m_ptText[i].y + size.height;
    }
    return false;
}

// ------------------------------------------------------------ input

void MGLSpriteButton::OnSetFocus() {
    // Mark and flag are both set before UpdateStatus, because ComputeStatus shows the focus only
    // when it finds the two together.
    m_fFocusMark = true;
    // The focus flag is on from here (the core sets it after this call).
    m_flags |= uiHasFocus;
    UpdateStatus(statusFocus);
}

void MGLSpriteButton::OnKillFocus() {
    MGLSprite::OnKillFocus();
    m_fFocusMark = false;
    // A button still being pushed keeps its look; the release or the leaving pointer updates it
    // later.
    if (!m_fPushing) {
        UpdateStatus(statusNormal);
    }
}

bool MGLSpriteButton::OnMouseMove(double x, double y, uint64_t nFlags) {
    if (IsEnabled()) {
        // These are the two states without focus or push, so the sound marks the pointer's
        // arrival. UpdateStatus below moves the button out of them, which keeps further moves
        // silent.
        if (m_status == statusNormal || m_status == statusPushed) {
            if (MGLAudioPlayerInterface* pSound = m_refSeFocus.Get()) {
                pSound->Play(0);
            }
        }
        if (m_fDraggable && m_fPushing && !m_fDragging) {
            const double dx = x - m_ptPushed.x;
            const double dy = y - m_ptPushed.y;
            // The distance is measured straight from the point of the press: with a threshold of
            // 5, a move of 3 across and 4 down is exactly 5 and starts the drag.
            if (std::sqrt(dx * dx + dy * dy) >= m_nDragThreshold) {
                m_fDragging = true;
                // A drag replaces the push, so releasing the button afterwards does not count as
                // one. The listener gets the point of the press, not the current one.
                m_fPushing = false;
                if (MGLSpriteButtonListener* pListener = m_refListener.Get()) {
                    pListener->OnBeginDrag(this, m_ptPushed.x, m_ptPushed.y);
                }
            }
        }
        // Remembered so that OnMouseLeave and OnLButtonUp react to this pointer and not to another
        // one.
        m_idPointer = ButtonPointerIndex(nFlags);
        UpdateStatus(statusFocus);
    }
    return MGLSprite::OnMouseMove(x, y, nFlags);
}

void MGLSpriteButton::OnMouseLeave(uint64_t nFlags) {
    // Leaving cancels the push and the drag, so a later release does not push. The focus mark goes
    // too, and the button looks normal even if it keeps the key focus.
    if (ButtonPointerIndex(nFlags) == m_idPointer) {
        m_fPushing = false;
        m_fFocusMark = false;
        m_fDragging = false;
        UpdateStatus(statusNormal);
    }
    MGLSprite::OnMouseLeave(nFlags);
}

bool MGLSpriteButton::OnLButtonDown(double x, double y, uint64_t nFlags) {
    if ((m_flags & uiTabStop) != 0) {
        SetKeyFocus();
    }
    if (!IsEnabled()) {
        return false;
    }
    // Set before UpdateStatus, which turns it into the active look.
    m_fPushing = true;
    m_idPointer = ButtonPointerIndex(nFlags);
    m_countRepeat = 0;
    // Starting at 0 lets TickFrame count the time towards the first repeat.
    m_msecRepeat = 0;
    UpdateStatus(statusFocus);
    m_ptPushed = MGLRealPoint{x, y};
    return true;
}

bool MGLSpriteButton::OnLButtonUp(double, double, uint64_t nFlags) {
    if (ButtonPointerIndex(nFlags) == m_idPointer) {
        m_fDragging = false;
        if (m_fPushing) {
            // Cleared before the push, so that the states computed inside PushButton no longer
            // count the button as held. After a drag it is already false and no push follows.
            m_fPushing = false;
            PushButton(false);
            UpdateStatus(statusFocus);
        }
    }
    return true;
}

bool MGLSpriteButton::OnRButtonDown(double, double, uint64_t) {
    MGLSprite* pParent = GetParent();
    // A right click is handled only when it is switched on and there is a parent to receive the
    // id; otherwise false passes it on.
    if (!m_fRightClick || m_id.IsEmpty() || pParent == nullptr) {
        return false;
    }
    pParent->OnCommand(m_id, m_nRightClickParam, 0, 0, false);
    return true;
}

bool MGLSpriteButton::OnRButtonUp(double, double, uint64_t) {
    return false;
}

bool MGLSpriteButton::OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) {
    if (nKeyCode != kButtonKeySpace && nKeyCode != kButtonKeyEnter) {
        return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
    }
    m_fPushing = true;
    // A pointer that left may have cleared the mark, and the key press brings it back.
    m_fFocusMark = true;
    m_countRepeat = 0;
    // Tells TickFrame not to repeat this push.
    m_msecRepeat = -1;
    UpdateStatus(statusFocus);
    return true;
}

bool MGLSpriteButton::OnKeyUp(uint64_t nKeyCode, uint64_t nKeyFlags) {
    if (nKeyCode != kButtonKeySpace && nKeyCode != kButtonKeyEnter) {
        return MGLSprite::OnKeyUp(nKeyCode, nKeyFlags);
    }
    // A key release without its press, or after the push was cancelled, does nothing.
    if (m_fPushing) {
        m_fPushing = false;
        PushButton(false);
        UpdateStatus(statusFocus);
    }
    return true;
}

// ------------------------------------------------------------ skin elements

int MGLSpriteButton::ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) {
    // Handles the button's own elements and leaves other tags to the base class. Missing
    // attributes keep the present values, because those are passed as the defaults.
    if (pElement == nullptr) {
        return 1;
    }
    const SSystem::SString& strTag = pElement->GetTag();
    if (strTag.CompareText(u"right_click") == 0) {
        m_fRightClick = true;
        m_nRightClickParam = pElement->GetAttributeNumber(u"parameter", m_nRightClickParam);
        return 0;
    }
    if (strTag.CompareText(u"push_repeat") == 0) {
        m_fRepeat = true;
        // Held to the range of 0 to the largest 32-bit value, so a negative or huge number from
        // the skin cannot wrap in the narrowing cast.
        m_msecBeforeRepeat = static_cast<int32_t>(std::clamp<int64_t>(
            pElement->GetAttributeNumber(u"before_repeat", m_msecBeforeRepeat), 0, INT32_MAX));
        m_msecRepeatInterval = static_cast<int32_t>(std::clamp<int64_t>(
            pElement->GetAttributeNumber(u"interval", m_msecRepeatInterval), 0, INT32_MAX));
        return 0;
    }
    if (strTag.CompareText(u"status_reflection") == 0) {
        auto* pListener = new MGLSpriteButtonStatusReflectionListener();
        // An element that cannot be read, for instance because its target is not found, is dropped
        // and the skin goes on loading. The button has a single listener, so a later "scroll" or
        // "status_reflection" element replaces an earlier one.
        if (pListener->ReadSkinElement(this, pElement) != 0) {
            delete pListener;
        } else {
            AttachOwnedButtonListener(pListener);
        }
        return 0;
    }
    if (strTag.CompareText(u"status_notification") == 0) {
        m_fNotifyStatus = true;
        m_nNotifyParam = pElement->GetAttributeNumber(u"parameter", m_nNotifyParam);
        return 0;
    }
    if (strTag.CompareText(u"scroll") == 0) {
        auto* pListener = new MGLSpriteScrollButtonListener();
        if (pListener->ReadSkinElement(this, pElement) != 0) {
            delete pListener;
        } else {
            AttachOwnedButtonListener(pListener);
        }
        return 0;
    }
    if (strTag.CompareText(u"drag") == 0) {
        const SSystem::SString* pEnable = pElement->FindAttribute(u"enable");
        // Naming the element is enough to switch dragging on; an "enable" attribute with a value
        // other than "true" switches it off.
        m_fDraggable = pEnable == nullptr || pEnable->CompareText(u"true") == 0;
        m_nDragThreshold = static_cast<int32_t>(std::clamp<int64_t>(
            pElement->GetAttributeNumber(u"threshold", m_nDragThreshold), 0, INT32_MAX));
        return 0;
    }
    return MGLSprite::ParseSkinElement(pElement, pContext);
}

void MGLSpriteButton::ParseButtonStyle(MGLSkinManager* pManager, ButtonStyle* pStyle,
                                       SSystem::SString* pFaces, SSystem::SXMLDocument* pElement) {
    // Adds to the given style instead of resetting it: missing elements, missing attributes and
    // unknown button types leave the values that are there.
    if (pStyle == nullptr || pElement == nullptr) {
        return;
    }
    if (SSystem::SXMLDocument* pArrange = pElement->GetChildElement(u"arrange")) {
        if (const SSystem::SString* pType = pArrange->FindAttribute(u"type")) {
            if (pType->CompareText(u"button") == 0) {
                pStyle->typeButton = typeNormal;
            } else if (pType->CompareText(u"check") == 0) {
                pStyle->typeButton = typeCheck;
            } else if (pType->CompareText(u"radio") == 0) {
                pStyle->typeButton = typeRadio;
            }
        }
    }
    if (SSystem::SXMLDocument* pMask = pElement->GetChildElement(u"mask")) {
        const SSystem::SString* pImage = pMask->FindAttribute(u"image");
        if (pImage != nullptr && !pImage->IsEmpty() && pManager != nullptr) {
            pManager->ParseImageReference(&pStyle->imgHitMask, *pImage);
        }
        if (const SSystem::SString* pRect = pMask->FindAttribute(u"rect")) {
            pStyle->flagHitRect = pRect->CompareText(u"true") == 0;
        }
    }
    for (int32_t i = 0; i < statusCount; ++i) {
        SSystem::SXMLDocument* pStatus = pElement->GetChildElement(kStatusNames[i]);
        if (pStatus == nullptr) {
            continue;
        }
        if (const SSystem::SString* pImage = pStatus->FindAttribute(u"image")) {
            if (pManager != nullptr) {
                pManager->ParseImageReference(&pStyle->imgStatus[i], *pImage);
            }
        }
        pStyle->argbBack[i] = static_cast<uint32_t>(
            pStatus->GetAttributeNumber(u"color", static_cast<int64_t>(pStyle->argbBack[i])));
        // The state joins the mask because its element is present, even without an image, so a
        // state may consist of a colour or a caption alone.
        pStyle->maskStatus |= ButtonStatusFlag(i);
        SSystem::SString strFace;
        // When given, the array must have one string for each status and has to last until
        // SetButtonStyle has copied the face names. The local string ends with this pass of the
        // loop, so the style must not go on pointing at it.
        SSystem::SString& rFace = pFaces != nullptr ? pFaces[i] : strFace;
        MGLTextStyle::ReadXML(&pStyle->styleText[i], rFace, pStatus);
        if (pFaces == nullptr) {
            // No storage for the face: the style keeps its own.
            pStyle->styleText[i].font.strFace = u"Default";
        }
    }
}

// ------------------------------------------------------------ status reflection

bool MGLSpriteButtonStatusReflectionListener::OnChangedButtonStatus(MGLSpriteButton* pButton) {
    // The target may have gone since the skin was read, and the reference then gives null.
    MGLSprite* pTarget = m_refTarget.Get();
    if (pButton == nullptr || pTarget == nullptr) {
        return false;
    }
    // Uses this listener's own mask, so the target can fall back to another state than the button
    // does.
    const int32_t i = MGLSpriteButton::ResolveStatusImage(m_maskStatus, pButton->GetButtonStatus());
    pTarget->AttachAnimation(m_refImage[i].Get(), m_imgStatus[i].pRect);
    return false;
}

int MGLSpriteButtonStatusReflectionListener::ReadSkinElement(MGLSpriteButton* pButton,
                                                             SSystem::SXMLDocument* pElement) {
    // Needs a formed parent for finding the target and its skin manager for the images. A result
    // of 1 makes ParseSkinElement delete this listener.
    MGLSpriteFormed* pFormed = ButtonFormedParent(pButton);
    MGLSkinManager* pManager = pFormed != nullptr ? pFormed->GetSkinManager() : nullptr;
    if (pManager == nullptr || pElement == nullptr) {
        return 1;
    }
    const SSystem::SString strTarget = pElement->GetAttribute(u"target");
    MGLSprite* pTarget = pFormed->FindItemByPath(strTarget.GetText());
    if (pTarget == nullptr) {
        return 1;
    }
    m_refTarget.SetObject(pTarget);
    for (int32_t i = 0; i < MGLSpriteButton::statusCount; ++i) {
        SSystem::SXMLDocument* pStatus =
            pElement->GetChildElement(MGLSpriteButton::kStatusNames[i]);
        if (pStatus == nullptr) {
            continue;
        }
        pManager->ParseImageReference(&m_imgStatus[i], pStatus->GetAttribute(u"image"));
        m_refImage[i].SetObject(m_imgStatus[i].pImage);
        // Only states whose image was found enter the mask; the others fall back in
        // ResolveStatusImage instead of clearing the target.
        if (m_imgStatus[i].pImage != nullptr) {
            m_maskStatus |= ButtonStatusFlag(i);
        }
    }
    return 0;
}

// ------------------------------------------------------------ scroll button

bool MGLSpriteScrollButtonListener::OnButtonPushed(MGLSpriteButton*, bool) {
    if (MGLSprite* pTarget = m_refTarget.Get()) {
        // Added in 64 bits and held to the 32-bit range, so a position at the upper limit stays
        // there instead of jumping to a negative one.
        const int64_t nPos = int64_t{pTarget->GetScrollPos(m_dirScroll)} + m_nOffset;
        pTarget->SetScrollPos(static_cast<int32_t>(std::clamp<int64_t>(nPos, INT32_MIN, INT32_MAX)),
                              m_dirScroll);
    }
    // False lets the button's usual command still go to the parent.
    return false;
}

int MGLSpriteScrollButtonListener::ReadSkinElement(MGLSpriteButton* pButton,
                                                   SSystem::SXMLDocument* pElement) {
    // The formed parent is needed only to look up the target; no skin manager is involved, as
    // there are no images.
    MGLSpriteFormed* pFormed = ButtonFormedParent(pButton);
    if (pFormed == nullptr || pElement == nullptr) {
        return 1;
    }
    const SSystem::SString strTarget = pElement->GetAttribute(u"target");
    MGLSprite* pTarget = pFormed->FindItemByPath(strTarget.GetText());
    if (pTarget == nullptr) {
        return 1;
    }
    m_refTarget.SetObject(pTarget);
    // Without an offset the target moves by 1 per push; a negative offset scrolls the other way.
    // An unknown type keeps the direction already set.
    m_nOffset = static_cast<int32_t>(
        std::clamp<int64_t>(pElement->GetAttributeNumber(u"offset", 1), INT32_MIN, INT32_MAX));
    if (const SSystem::SString* pType = pElement->FindAttribute(u"type")) {
        if (pType->CompareText(u"vert") == 0) {
            m_dirScroll = scrollVert;
        } else if (pType->CompareText(u"horz") == 0) {
            m_dirScroll = scrollHorz;
        }
    }
    return 0;
}

#undef BUTTON_SPRITE_LOCK

}  // namespace MirelGL
