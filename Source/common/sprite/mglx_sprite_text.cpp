/*
 * Turns one styled string into an image and places it by moving the sprite's centre. The setters,
 * Load and the copy constructor update the style or the text and end in Rerender, which gets the
 * picture from RenderText, passes it to the base through SetImage and works out the centre from
 * the box alignment. The style holds bare pointers to its face and prohibited characters, so a
 * change to the strings behind them must be followed by pointing the style at them again before
 * rendering. The image belongs to this class and must be detached from the base before it is
 * deleted.
 */
#include "common/sprite/mglx_sprite_text.h"

#include <algorithm>
#include <climits>

#include "common/sprite/mglx_letterer.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_pixel_functions.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteText, "MirelGL::MGLSpriteText", MirelGL::MGLSprite)

namespace MirelGL {

const bool g_bSpriteTextRegistered = MGLRegisterObjectClass<MGLSpriteText>();

MGLSpriteText::MGLSpriteText() {
    m_strFace = m_style.font.strFace;
    m_style.font.strFace = m_strFace.GetText();
    ModifyUIFlags(0, uiTransparentToHits);
}

MGLSpriteText::MGLSpriteText(const MGLSpriteText& other)
    : MGLSprite(other), m_strText(other.m_strText) {
    // A plain copy of the style would leave its pointers aimed at the other sprite's strings. The
    // text is already in place here, so the render inside this call draws it.
    SetTextStyle(&other.m_style);
}

MGLSpriteText::~MGLSpriteText() {
    // Detached first, so that the base does not hold the image while it is deleted.
    SetImage(nullptr);
    delete m_pTextImage;
}

MGLObject* MGLSpriteText::Duplicate() {
    return new MGLSpriteText(*this);
}

int MGLSpriteText::Save(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    if (m_style.Write(pFile) != 0 || pFile->WriteString(m_strFace) != 0 ||
        pFile->WriteString(m_strText) != 0) {
        return 1;
    }
    return 0;
}

int MGLSpriteText::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    // The strings are read as the stream gives them; a short record keeps
    // what arrived.
    int nRead = m_style.Read(pFile);
    // The first failed read skips the rest, yet the sprite is still rendered below and the error
    // is returned afterwards.
    if (nRead == 0) {
        nRead = pFile->ReadString(m_strFace);
    }
    if (nRead == 0) {
        nRead = pFile->ReadString(m_strText);
    }
    // Whatever set of prohibited characters was in use before, a loaded sprite goes back to the
    // built-in one.
    m_style.context.strProhibition = g_wszLetteringProhibition;
    m_style.font.strFace = m_strFace.GetText();
    Rerender();
    return nRead;
}

bool MGLSpriteText::GetBounds(MGLBoundRect* pRect) {
    return MGLSprite::GetBounds(pRect);
}

SSystem::SString MGLSpriteText::GetText() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_strText;
}

void MGLSpriteText::SetText(const SSystem::SString& strText) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_strText = strText;
    Rerender();
}

void MGLSpriteText::SetTextFont(const SSystem::SString& strFont, int32_t nSize) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (nSize != 0) {
        m_style.font.nSize = nSize;
    }
    m_strFace = strFont;
    mglResolveFaceList(m_strFace);
    // Taken only after the face list is resolved, since that works on the string in place.
    m_style.font.strFace = m_strFace.GetText();
    Rerender();
}

void MGLSpriteText::SetTextStyle(const MGLTextStyle* pStyle) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Copied before anything is assigned: pStyle may be this sprite's own style, got from
    // GetTextStyle, whose face pointer leads into m_strFace.
    const SSystem::SString face(pStyle->font.strFace != nullptr ? pStyle->font.strFace : u"");
    // The sprite keeps its own copy of the prohibited characters, as of the
    // face: the caller's text may be gone once the call returns.
    const SSystem::SString prohibition(pStyle->context.strProhibition != nullptr
                                           ? pStyle->context.strProhibition
                                           : g_wszLetteringProhibition);
    m_style = *pStyle;
    m_strFace = face;
    m_style.font.strFace = m_strFace.GetText();
    m_strProhibition = prohibition;
    m_style.context.strProhibition = m_strProhibition.GetText();
    Rerender();
}

MGLImage* MGLSpriteText::RenderText(MGLPoint* pPosition, const MGLTextStyle* pStyle,
                                    const char16_t* pwszText) {
    MGLFont font;
    if (font.SetStyle(&pStyle->font) != 0) {
        return nullptr;
    }
    // A copy, so the pen can be set to the rectangle's top left corner without touching the
    // caller's style.
    MGLLetteringContext context = pStyle->context;
    context.ptPen = MGLPoint{context.rectWritable.left, context.rectWritable.top};
    MGLLetterer letterer;
    letterer.Layout(&font, &context, pwszText);
    if (letterer.Flatten() != 0) {
        return nullptr;
    }
    MGLLetterer::Glyph* pMerged = letterer.GetGlyph(0);
    // Decoration is applied to the merged glyph, so it treats the text as one shape; the buffer
    // and position are read after it.
    letterer.DecorateGlyph(&pStyle->decoration, pMerged);
    const MGLImageBuffer* pBuffer = pMerged->pImage;
    // Cells far out (outside data) saturate rather than wrap.
    const auto saturate = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    *pPosition = MGLPoint{saturate(int64_t{pMerged->xPos} + pMerged->xOrigin),
                          saturate(int64_t{pMerged->yPos} + pMerged->yOrigin)};
    auto* pImage = new MGLImage;
    if (pImage->CreateImage(pBuffer->width + 1, pBuffer->height + 1, pBuffer->format,
                            pBuffer->depth, 0, 1, 0) != 0) {
        delete pImage;
        return nullptr;
    }
    MGLImageBufferInfo info;
    if (pImage->LockBuffer(&info, lockReadWrite, nullptr) != nullptr) {
        if (MGLImageBuffer* pTarget = pImage->GetImageBuffer()) {
            mglCopyImageBuffer(pTarget, pBuffer, 0, 0, nullptr);
        }
        pImage->UnlockBuffer(lockReadWrite);
    }
    return pImage;
}

void MGLSpriteText::Rerender() {
    // Callers already hold this lock, so it has to allow nesting.
    MGLSpriteLockScope lock(this, __LINE__);
    SetImage(nullptr);
    if (m_strText.IsEmpty()) {
        return;
    }
    MGLPoint position = {0, 0};
    MGLImage* pImage = RenderText(&position, &m_style, m_strText.GetText());
    delete m_pTextImage;
    m_pTextImage = pImage;
    m_ptImage = position;
    if (pImage == nullptr) {
        return;
    }
    SetImage(pImage);
    const MGLSize size = pImage->GetImageSize();
    const MGLBoundRect& r = m_style.context.rectWritable;
    // The edges are inclusive and the subtraction is done in double, so a very wide rectangle
    // cannot overflow: left 0 and right 199 give 200.
    const double W = static_cast<double>(r.right) - r.left + 1;
    const double H = static_cast<double>(r.bottom) - r.top + 1;
    // The centre is the image point that lands on the sprite's position, so a negative centre
    // moves the image right and down.
    MGLRealPoint center = {-static_cast<double>(position.x), -static_cast<double>(position.y)};
    switch (m_style.boxAlign & MGLTextStyle::alignBoxHorzMask) {
        case MGLTextStyle::alignBoxRight:
            // With W 200, an image 41 wide and position.x 0, the centre becomes -159 and the image
            // covers columns 159 to 199. Centring gives -79.5.
            center.x -= W - size.width;
            break;
        case MGLTextStyle::alignBoxCenter:
            center.x -= (W - size.width) * 0.5;
            break;
        default:
            break;
    }
    switch (m_style.boxAlign & MGLTextStyle::alignBoxVertMask) {
        case MGLTextStyle::alignBoxBottom:
            center.y -= H - size.height;
            break;
        case MGLTextStyle::alignBoxVCenter:
            center.y -= (H - size.height) * 0.5;
            break;
        default:
            break;
    }
    // Replaces any centre set from outside, on each render that yields an image. It must precede
    // InvalidateBounds, whose rectangle depends on it.
    m_param.vCenter = center;
    InvalidateBounds();
}

}  // namespace MirelGL
