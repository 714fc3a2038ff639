// Skin pages: the skin manager turns a "page" or "window" element into a
// formed sprite with a background or an off-screen buffer, and each control
// element under it into a sprite of its kind, styled by a shared style and
// the control's own "style" child.
//
// Pages come from skins, which come from outside: every size and position
// an attribute gives is held within kSkinPageMaxCoordinate, and off-screen
// buffers are made only up to kSkinPageMaxBufferPixels.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_message.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/sprite/mglx_sprite_smart_text_view.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_text_style.h"
#include "common/media/audio/mgl_audio_player.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

// The first priority of a page's controls and the step between two child
// nodes of the page element.
constexpr int64_t kSkinPageFirstPriority = 256;
// The step counts every child node of the page element, text and comments included, so a control's
// number depends on where its node stands and not on how many controls came before it.
constexpr int64_t kSkinPagePriorityStep = 16;
// The priority of a page's background: the largest, painted first.
constexpr int32_t kSkinPageBackgroundPriority = 0x7FFFFFFF;
// The height a scrolling text's writable rectangle reaches below its top.
constexpr int32_t kSkinPageSmartTextDepth = 32766;

// A size from an attribute, held to 0 to kSkinPageMaxCoordinate.
int32_t SkinPageSize(const SSystem::SXMLDocument* p, const char16_t* pwszName, int64_t nDefault) {
    // The value is clamped while still 64 bits wide and only then narrowed, so 5000000000 becomes
    // 32768 instead of wrapping, and a negative size becomes 0. The default goes through the same
    // clamp, which lets callers hand in a size computed from a style.
    return static_cast<int32_t>(
        std::clamp<int64_t>(p->GetAttributeNumber(pwszName, nDefault), 0, kSkinPageMaxCoordinate));
}

// A position held within kSkinPageMaxCoordinate either way.
double SkinPagePosition(const SSystem::SXMLDocument* p, const char16_t* pwszName, double rDefault) {
    // A missing attribute must be told apart from a 0: the default comes back unclamped and with
    // its fraction, while a given number is read as a whole one.
    if (p->FindAttribute(pwszName) == nullptr) {
        return rDefault;
    }
    // Positions may be negative, so the clamp is two-sided: -40000 gives -32768.
    return static_cast<double>(std::clamp<int64_t>(
        p->GetAttributeNumber(pwszName, 0), -kSkinPageMaxCoordinate, kSkinPageMaxCoordinate));
}

// Both sides must be positive, so a missing size that was read as 0 is refused here as well. The
// product is taken in 64 bits because image sizes reach this check unclamped; 4096 x 4096 is
// exactly the limit and passes, 4097 x 4096 does not.
bool SkinPageBufferFits(int32_t nWidth, int32_t nHeight) {
    return nWidth > 0 && nHeight > 0 &&
           int64_t{nWidth} * int64_t{nHeight} <= kSkinPageMaxBufferPixels;
}

// Used to step over the text and comment nodes that stand between the elements of a page; null
// counts as no element.
bool SkinPageIsElement(const SSystem::SXMLDocument* p) {
    return p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement;
}

// The shared style a control's "style" attribute names, or null.
SSystem::SXMLDocument* SkinPageSharedStyle(MGLSkinManager* pManager,
                                           const SSystem::SXMLDocument* pControl) {
    // The builders pass the result straight to their style readers, so a control without a "style"
    // attribute hands them a null and goes on with the defaults.
    const SSystem::SString* pName = pControl->FindAttribute(u"style");
    return pName != nullptr ? pManager->FindStyle(pName->GetText()) : nullptr;
}

// Markup nodes written back as text on one line: elements with their
// attributes and children, text and CDATA escaped, comments left out. No
// line ends or indentation are added, so the text's own line feeds are the
// only ones a scrolling text view splits at.
void SkinPageWriteMarkup(std::u16string& out, const SSystem::SXMLDocument* p) {
    // The recursion goes as deep as the markup is nested, which the XML reader's depth cap bounds.
    // Each call appends to the same output string, so the pieces come out in document order.
    SSystem::SString escaped;
    switch (p->GetNodeType()) {
        case SSystem::SXMLDocument::nodeElement: {
            out.push_back(u'<');
            out.append(p->GetTag().GetText(), p->GetTag().GetLength());
            const auto& attributes = p->GetAttributes();
            for (uint32_t i = 0; i < attributes.GetLength(); ++i) {
                const SSystem::SString& name = attributes[i]->m_strName;
                // The list supplies only the names; each value is looked up again by name, and a
                // name without a value is left out.
                const SSystem::SString* pValue = p->FindAttribute(name.GetText());
                if (pValue == nullptr) {
                    continue;
                }
                SSystem::SXMLDocument::EscapeText(escaped, *pValue, -1);
                out.push_back(u' ');
                out.append(name.GetText(), name.GetLength());
                out.append(u"=\"");
                out.append(escaped.GetText(), escaped.GetLength());
                out.push_back(u'"');
            }
            // An element without children is closed within its opening tag, so an empty pair in
            // the page is written back in the short form.
            if (p->GetChildCount() == 0) {
                out.append(u"/>");
                return;
            }
            out.push_back(u'>');
            for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
                SkinPageWriteMarkup(out, p->GetChildAt(i));
            }
            out.append(u"</");
            out.append(p->GetTag().GetText(), p->GetTag().GetLength());
            out.push_back(u'>');
            return;
        }
        // CDATA loses its wrapper here, so characters that were literal inside it must be escaped,
        // or the view would read them as markup when it parses the text again.
        case SSystem::SXMLDocument::nodeText:
        case SSystem::SXMLDocument::nodeCDATA:
            SSystem::SXMLDocument::EscapeText(escaped, p->GetText(), -1);
            out.append(escaped.GetText(), escaped.GetLength());
            return;
        default:
            return;
    }
}

// A sound resource of the skin for a button, on the system volume line.
MGLAudioPlayer* SkinPageButtonSound(MGLSkinManager* pManager, const SSystem::SString& strID) {
    // The player belongs to the manager and is found by id, so buttons naming the same sound share
    // it, and a change to its line mask shows in all of them.
    MGLAudioPlayer* pSound = pManager->GetAudioPlayer(strID.GetText());
    if (pSound != nullptr) {
        // The bit is added to the mask already there, so other lines stay set and a second button
        // using this player changes nothing. The volume is applied after the mask, since the mask
        // decides which line counts.
        pSound->SetLineMask(pSound->GetLineMask() | (1u << MGLAudioPlayer::lineSystem));
        pSound->ApplyVolume();
    }
    // A sound the skin lacks gives null, and the button is still made.
    return pSound;
}

// A button from a parsed style: the size, caption and sounds.
MGLSpriteButton* SkinPageMakeButton(const MGLSpriteButton::ButtonStyle& style, int32_t nWidth,
                                    int32_t nHeight, const SSystem::SString* pText,
                                    MGLAudioPlayer* pFocus, MGLAudioPlayer* pPushed) {
    // The new button belongs to the caller, which returns it or attaches it to a page.
    auto* pButton = new MGLSpriteButton();
    pButton->SetButtonStyle(style);
    {
        // Only the size change runs under the sprite's lock; the inner block releases it before
        // the caption and sounds are set.
        MGLSpriteLockScope lock(pButton, __LINE__);
        pButton->SetButtonSize(nWidth, nHeight);
    }
    // Null means that no caption is set at all, as for a button made from a style alone; an empty
    // "text" attribute still reaches SetText.
    if (pText != nullptr) {
        pButton->SetText(*pText);
    }
    pButton->AttachSoundEffect(pFocus, pPushed);
    return pButton;
}

}  // namespace

// ------------------------------------------------------------ pages

MGLSpriteFormed* MGLSkinManager::CreateFormedPage(const char16_t* pwszPageID) {
    // The page is looked up before anything is allocated. When setup fails the controls are not
    // tried, and deleting the sprite also takes the children attached so far, so the caller gets a
    // complete page or null.
    SSystem::SXMLDocument* pPage = FindPage(pwszPageID);
    if (pPage == nullptr) {
        return nullptr;
    }
    auto* pSprite = new MGLSpriteFormed();
    if (SetupFormedPage(pSprite, pPage) != 0 || CreateControls(pSprite, pPage) != 0) {
        delete pSprite;
        return nullptr;
    }
    return pSprite;
}

// An unknown page is noticed before the sprite is touched. A failure after that leaves the sprite
// changed: its earlier children are gone and are not brought back, and it stays the caller's to
// delete.
int MGLSkinManager::BuildFormedPage(MGLSpriteFormed* pSprite, const char16_t* pwszPageID) {
    SSystem::SXMLDocument* pPage = FindPage(pwszPageID);
    if (pSprite == nullptr || pPage == nullptr) {
        return 1;
    }
    return SetupFormedPage(pSprite, pPage) != 0 || CreateControls(pSprite, pPage) != 0 ? 1 : 0;
}

int MGLSkinManager::SetupFormedPage(MGLSprite* pSprite, SSystem::SXMLDocument* pPage) {
    if (pSprite == nullptr || pPage == nullptr) {
        return 1;
    }
    // The children go before the page element is checked, so even a failed setup leaves the sprite
    // empty of its former controls.
    pSprite->RemoveAllChildren();
    if (pPage->GetTag().CompareText(u"window") == 0) {
        // A missing attribute counts as "true"; any other text, "1" included, selects the
        // unbuffered branch.
        if (pPage->GetAttribute(u"buffered", u"true").CompareText(u"true") == 0) {
            const int32_t nWidth = SkinPageSize(pPage, u"width", 0);
            const int32_t nHeight = SkinPageSize(pPage, u"height", 0);
            // A missing width or height was read as 0 and fails the fit test, so no buffer is
            // asked for. An 800 x 600 window needs 480000 pixels and passes.
            if (!SkinPageBufferFits(nWidth, nHeight) ||
                pSprite->CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1) != 0) {
                return 1;
            }
        } else {
            // A sprite being rebuilt may still hold the buffer of an earlier page, which an
            // unbuffered window must not keep.
            pSprite->ReleaseBuffer();
        }
        // Only a "window" element sets the position; the other branch leaves the sprite where it
        // is.
        pSprite->SetPosition(SkinPagePosition(pPage, u"x", 0.0),
                             SkinPagePosition(pPage, u"y", 0.0));
    } else {
        // Every tag other than "window" is handled as a page, and without a "bg" there is nothing
        // to take a size from.
        const SSystem::SString* pBackground = pPage->FindAttribute(u"bg");
        if (pBackground == nullptr) {
            return 1;
        }
        MGLSkinImageRef ref;
        MGLImageBufferInfo info = {};
        // The order matters: a result of 0 from the parse guarantees an image, and only then may
        // its pointer be followed to read the format.
        if (ParseImageReference(&ref, *pBackground) != 0 || ref.pImage->GetImageInfo(&info) != 0) {
            return 1;
        }
        // This is the rectangle's size when the reference has one: a "bg" ending in
        // ":RECT(0,0,640,480)" gives a 640 x 480 buffer however large the image is.
        const MGLSize size = ref.GetSize();
        // The buffer takes the format of the background image, while a window's buffer is made
        // with format 0.
        if (!SkinPageBufferFits(size.width, size.height) ||
            pSprite->CreateBuffer(size.width, size.height, info.format, 32, 0, false, false, 1) !=
                0) {
            return 1;
        }
        auto* pBack = new MGLSprite();
        pBack->SetID(SSystem::SString(u"ID_BG"));
        pBack->ChangePriority(kSkinPageBackgroundPriority);
        pBack->AttachAnimation(ref.pImage, ref.pRect);
        pSprite->AttachChild(pBack);
    }
    // Reached by both kinds of element, and only after the setup has succeeded.
    if (auto* pFormed = vslDynamicCast<MGLSpriteFormed>(pSprite)) {
        pFormed->SetSkinManager(this);
    }
    return 0;
}

// Only a null argument gives 1. A control that cannot be built is left out and the page goes on,
// so a page's failure comes from its setup.
int MGLSkinManager::CreateControls(MGLSprite* pSprite, SSystem::SXMLDocument* pPage) {
    if (pSprite == nullptr || pPage == nullptr) {
        return 1;
    }
    using Builder = MGLSprite* (MGLSkinManager::*)(SSystem::SXMLDocument*);
    // The builders are virtual, so a call through these member pointers reaches the override of a
    // derived manager. A new control kind needs a row here as well as a builder.
    struct Kind {
        const char16_t* pwszTag;
        Builder pfnBuild;
    };
    static const Kind kKinds[] = {
        {u"image", &MGLSkinManager::CreateImageSprite},
        {u"rectangle", &MGLSkinManager::CreateRectangle},
        {u"static_frame", &MGLSkinManager::CreateStaticFrame},
        {u"static_text", &MGLSkinManager::CreateStaticText},
        {u"smart_text", &MGLSkinManager::CreateSmartText},
        {u"edit_text", &MGLSkinManager::CreateEditText},
        {u"progress_bar", &MGLSkinManager::CreateProgressBar},
        {u"button", &MGLSkinManager::CreateButtonControl},
        {u"scroll_bar", &MGLSkinManager::CreateScrollBar},
    };
    for (uint32_t k = 0; k < pPage->GetChildCount(); ++k) {
        SSystem::SXMLDocument* pControl = pPage->GetChildAt(k);
        if (!SkinPageIsElement(pControl)) {
            continue;
        }
        MGLSprite* pItem = nullptr;
        for (const Kind& kind : kKinds) {
            if (pControl->GetTag().CompareText(kind.pwszTag) == 0) {
                pItem = (this->*kind.pfnBuild)(pControl);
                break;
            }
        }
        // Null means an unknown tag or a builder that refused, for instance a text without a size.
        // The node still uses up its priority step.
        if (pItem == nullptr) {
            continue;
        }
        // The builder may have placed the sprite itself, so its current position serves as the
        // default: a control that gives only "x" keeps its own y.
        const MGLRealVector& vDst = pItem->GetParameter().vDst;
        pItem->SetPosition(SkinPagePosition(pControl, u"x", vDst.x),
                           SkinPagePosition(pControl, u"y", vDst.y));
        // The second child node (k = 1) gets 256 + 16 = 272. The sum is taken in 64 bits and held
        // one below the background's priority, so no control can tie with the background or
        // overflow.
        pItem->ChangePriority(static_cast<int32_t>(
            std::min<int64_t>(kSkinPageFirstPriority + kSkinPagePriorityStep * int64_t{k},
                              kSkinPageBackgroundPriority - 1)));
        // The id must be in place before later controls are built, since their "scroll_bar" paths
        // are resolved against the items already attached.
        pItem->SetID(pControl->GetAttribute(u"id"));
        uint64_t nFlags = 0;
        // The flag is set only when the attribute is there and is not "true": a missing "group"
        // and "true" both leave it off, "false" turns it on.
        if (const SSystem::SString* pGroup = pControl->FindAttribute(u"group")) {
            if (pGroup->CompareText(u"true") != 0) {
                nFlags |= MGLSprite::uiGroupContinues;
            }
        }
        if (pControl->GetAttribute(u"tab_stop").CompareText(u"true") == 0) {
            nFlags |= MGLSprite::uiTabStop;
        }
        pItem->ModifyUIFlags(0, nFlags);
        pSprite->AttachChild(pItem);
        // The flags are read back from the item instead of testing the local value, so a tab stop
        // the widget set for itself also counts. One such control is enough to make the page
        // sprite a tab stop.
        if ((pItem->GetUIFlags() & MGLSprite::uiTabStop) != 0) {
            pSprite->ModifyUIFlags(0, MGLSprite::uiTabStop);
        }
        // The search sees only what is attached so far, so a scroll bar has to stand before the
        // control that names it in the document. A path that finds nothing leaves the control
        // without a bar.
        if (const SSystem::SString* pPath = pControl->FindAttribute(u"scroll_bar")) {
            if (MGLSprite* pFound = pSprite->FindItemByPath(pPath->GetText())) {
                pItem->AttachScrollBar(pFound, 0);
                // Whatever sprite was found is attached as the bar, but scroll notices are wired
                // only when it really is a scroll bar and the control can listen.
                auto* pBar = vslDynamicCast<MGLSpriteScrollBar>(pFound);
                auto* pListener = vslDynamicCast<MGLSpriteScrollListener>(pItem);
                if (pBar != nullptr && pListener != nullptr) {
                    pBar->SetScrollListener(pListener);
                }
            }
        }
        // Commands are read last, when the control already has its id, flags, parent and scroll
        // bar.
        if (SSystem::SXMLDocument* pCommand = pControl->GetChildElement(u"command")) {
            for (uint32_t i = 0; i < pCommand->GetChildCount(); ++i) {
                SSystem::SXMLDocument* pChild = pCommand->GetChildAt(i);
                if (SkinPageIsElement(pChild)) {
                    pItem->ParseSkinElement(pChild, nullptr);
                }
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ buttons

MGLSpriteButton* MGLSkinManager::CreateButton(const char16_t* pwszStyleID) {
    SSystem::SXMLDocument* pStyle = FindStyle(pwszStyleID);
    if (pStyle == nullptr) {
        return nullptr;
    }
    MGLSpriteButton::ButtonStyle style;
    SSystem::SString faces[MGLSpriteButton::statusCount];
    MGLSpriteButton::ParseButtonStyle(this, &style, faces, pStyle);
    // With no control element to give a size, the normal image decides it, and a style without
    // that image gives 0 x 0. Image sizes have not passed through SkinPageSize, so they are
    // clamped in the call below.
    const MGLSize size = style.imgStatus[MGLSpriteButton::statusNormal].GetSize();
    return SkinPageMakeButton(style, std::clamp<int32_t>(size.width, 0, kSkinPageMaxCoordinate),
                              std::clamp<int32_t>(size.height, 0, kSkinPageMaxCoordinate), nullptr,
                              SkinPageButtonSound(this, SSystem::SString(u"IDSE_BUTTON_FOCUS")),
                              SkinPageButtonSound(this, SSystem::SString(u"IDSE_BUTTON_PUSHED")));
}

MGLSprite* MGLSkinManager::CreateButtonControl(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLSpriteButton::ButtonStyle style;
    SSystem::SString faces[MGLSpriteButton::statusCount];
    // The shared style is read first and the control's own child second into the same record, so
    // what the child sets replaces the shared value. The other styled builders here rely on the
    // same order.
    MGLSpriteButton::ParseButtonStyle(this, &style, faces, SkinPageSharedStyle(this, pControl));
    MGLSpriteButton::ParseButtonStyle(this, &style, faces, pControl->GetChildElement(u"style"));
    const SSystem::SString strText = pControl->GetAttribute(u"text");
    // Here the size comes from the attributes alone, with 0 passed for a missing one; the standard
    // sounds are used only when the control names none.
    return SkinPageMakeButton(
        style, SkinPageSize(pControl, u"width", 0), SkinPageSize(pControl, u"height", 0), &strText,
        SkinPageButtonSound(this, pControl->GetAttribute(u"focus_se", u"IDSE_BUTTON_FOCUS")),
        SkinPageButtonSound(this, pControl->GetAttribute(u"pushed_se", u"IDSE_BUTTON_PUSHED")));
}

// ------------------------------------------------------------ plain kinds

MGLSprite* MGLSkinManager::CreateImageSprite(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    // The sprite is returned even when "rsrc" is missing or names no image, so it still gets its
    // id and place on the page and can be found there.
    auto* pSprite = new MGLSprite();
    if (const SSystem::SString* pSource = pControl->FindAttribute(u"rsrc")) {
        MGLSkinImageRef ref;
        if (ParseImageReference(&ref, *pSource) == 0) {
            pSprite->AttachAnimation(ref.pImage, ref.pRect);
        }
    }
    return pSprite;
}

MGLSprite* MGLSkinManager::CreateRectangle(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLSpriteRectangle::RectStyle style;
    style.width = SkinPageSize(pControl, u"width", 0);
    style.height = SkinPageSize(pControl, u"height", 0);
    // The number is cut to its low 32 bits, so -1 and 4294967295 both give a color with every bit
    // set.
    style.color = static_cast<uint32_t>(pControl->GetAttributeNumber(u"color", 0));
    auto* pRectangle = new MGLSpriteRectangle();
    pRectangle->SetRectStyle(style);
    return pRectangle;
}

MGLSprite* MGLSkinManager::CreateStaticFrame(SSystem::SXMLDocument* pControl) {
    return MGLSpriteFrame::CreateFromControl(this, pControl);
}

MGLSprite* MGLSkinManager::CreateProgressBar(SSystem::SXMLDocument* pControl) {
    return MGLSpriteProgressBar::CreateFromControl(this, pControl);
}

MGLSprite* MGLSkinManager::CreateScrollBar(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLScrollBarSkin skin;
    MGLScrollBarSkin::ReadXML(this, &skin, SkinPageSharedStyle(this, pControl));
    MGLScrollBarSkin::ReadXML(this, &skin, pControl->GetChildElement(u"style"));
    auto* pBar = new MGLSpriteScrollBar();
    pBar->SetSkin(skin);
    {
        // Only the length is set, under the bar's lock, and it comes from "width"; no "height" is
        // read for a scroll bar.
        MGLSpriteLockScope lock(pBar, __LINE__);
        pBar->SetLength(SkinPageSize(pControl, u"width", 0));
    }
    return pBar;
}

// ------------------------------------------------------------ text kinds

MGLSprite* MGLSkinManager::CreateStaticText(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLTextStyle style;
    SSystem::SString strFace;
    MGLTextStyle::ReadXML(&style, strFace, SkinPageSharedStyle(this, pControl));
    MGLTextStyle::ReadXML(&style, strFace, pControl->GetChildElement(u"style"));
    // The writable rectangle has inclusive edges: left 10 and right 109 make a width of 100. The
    // reference lets the new size be written back into the style below.
    MGLBoundRect& rect = style.context.rectWritable;
    // The subtraction is done in 64 bits so that extreme edges cannot overflow, and an inverted
    // rectangle counts as 0.
    const int64_t nStyleWidth = std::max<int64_t>(int64_t{rect.right} - rect.left + 1, 0);
    const int64_t nStyleHeight = std::max<int64_t>(int64_t{rect.bottom} - rect.top + 1, 0);
    const int32_t nWidth = SkinPageSize(pControl, u"width", nStyleWidth);
    const int32_t nHeight = SkinPageSize(pControl, u"height", nStyleHeight);
    // Neither the control nor its style gave a usable size, so there is no sprite and the page
    // skips the control.
    if (nWidth == 0 || nHeight == 0) {
        return nullptr;
    }
    // The top left corner stays the style's and only the far edges move: left 10 with a width of
    // 200 gives right 209.
    rect.right = rect.left + nWidth - 1;
    rect.bottom = rect.top + nHeight - 1;
    auto* pText = new MGLSpriteText();
    pText->SetTextStyle(&style);
    pText->SetText(pControl->GetAttribute(u"text"));
    return pText;
}

MGLSprite* MGLSkinManager::CreateSmartText(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLSpriteMessage::MessageStyle style;
    SSystem::SString strFace, strRubyFace;
    MGLSpriteMessage::ReadXML(&style, strFace, strRubyFace, SkinPageSharedStyle(this, pControl));
    MGLSpriteMessage::ReadXML(&style, strFace, strRubyFace, pControl->GetChildElement(u"style"));
    // Unlike a static text, this kind has no fallback to the style's rectangle: both sizes must be
    // given on the control.
    const int32_t nWidth = SkinPageSize(pControl, u"width", 0);
    const int32_t nHeight = SkinPageSize(pControl, u"height", 0);
    if (nWidth == 0 || nHeight == 0 || !SkinPageBufferFits(nWidth, nHeight)) {
        return nullptr;
    }
    MGLBoundRect& rect = style.text.context.rectWritable;
    rect.right = rect.left + nWidth - 1;
    // The text is laid out to the width of the view but far below its height, which leaves lines
    // to scroll to. With top 0 the last row is 32766.
    rect.bottom = rect.top + kSkinPageSmartTextDepth;
    auto* pView = new MGLSpriteSmartTextView();
    // The view's size is set first because it can fail; the view is not attached to anything yet
    // and has to be deleted here.
    if (pView->SetViewSize(nWidth, nHeight, true) != 0) {
        delete pView;
        return nullptr;
    }
    pView->SetMessageStyle(&style);
    // Inline images of the markup are this skin's.
    pView->AttachSkin(this);
    // The attribute wins: when it is present, even empty, a "text" child element is not looked at.
    if (const SSystem::SString* pText = pControl->FindAttribute(u"text")) {
        pView->SetText(*pText);
    } else if (SSystem::SXMLDocument* pTextElement = pControl->GetChildElement(u"text")) {
        // Only the children are written, so the "text" element's own tag does not become part of
        // the markup.
        std::u16string markup;
        for (uint32_t i = 0; i < pTextElement->GetChildCount(); ++i) {
            SkinPageWriteMarkup(markup, pTextElement->GetChildAt(i));
        }
        SSystem::SString strMarkup;
        strMarkup.AssignText(markup.data(), static_cast<int>(markup.size()));
        pView->SetText(strMarkup);
    }
    return pView;
}

MGLSprite* MGLSkinManager::CreateEditText(SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLEditStyle style;
    SSystem::SString strFace, strImeFace;
    if (SSystem::SXMLDocument* pShared = SkinPageSharedStyle(this, pControl)) {
        // A shared style may come in two forms told apart by "type", with a missing one taken as
        // "edit_text2". The control's own "style" child is read in that second form whatever the
        // shared one was.
        if (pShared->GetAttribute(u"type", u"edit_text2").CompareText(u"edit_text") == 0) {
            MGLEditStyle::ReadEditTextXML(&style, strFace, strImeFace, pShared);
        } else {
            MGLEditStyle::ReadXML(&style, strFace, strImeFace, pShared);
        }
    }
    MGLEditStyle::ReadXML(&style, strFace, strImeFace, pControl->GetChildElement(u"style"));
    const int32_t nWidth = SkinPageSize(pControl, u"width", 0);
    const int32_t nHeight = SkinPageSize(pControl, u"height", 0);
    if (nWidth == 0 || nHeight == 0 || !SkinPageBufferFits(nWidth, nHeight)) {
        return nullptr;
    }
    // The writable rectangle spans exactly the size of the box, without the extra depth a
    // scrolling text gets.
    MGLBoundRect& rect = style.text.context.rectWritable;
    rect.right = rect.left + nWidth - 1;
    rect.bottom = rect.top + nHeight - 1;
    auto* pEdit = new MGLSpriteEdit();
    // The buffer is made before the style and text are set, so a failure only has the bare sprite
    // to delete.
    if (pEdit->CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1) != 0) {
        delete pEdit;
        return nullptr;
    }
    pEdit->SetEditStyle(&style, strFace.GetText(), strImeFace.GetText());
    pEdit->SetItemName(pControl->GetAttribute(u"item_name"));
    pEdit->SetText(pControl->GetAttribute(u"text"));
    return pEdit;
}

}  // namespace MirelGL
