/*
 * Shows marked-up text as a list of image fragments that appear one after another, with links that
 * react to the mouse. Added text is appended to m_markup and handed to ProcessNode for layout, so
 * the fragments can be rebuilt from the markup when the font changes or a saved sprite is loaded.
 * TickFrame moves m_msecDisplay towards m_msecTotal, and painting compares it with each fragment's
 * msecShow to decide what is visible and how far it has faded in. Style structures hold raw
 * pointers into the sprite's own strings, so they must be pointed again after those strings
 * change. Public entry points nest their locks on the same sprite, so the lock has to allow
 * re-entry by one thread.
 */
#include "common/sprite/mglx_sprite_message.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/sprite/mglx_object.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/image/mgl_image.h"
#include "common/system/s_string_parser.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteMessage, "MirelGL::MGLSpriteMessage", MirelGL::MGLSprite)

namespace MirelGL {

// The initializer matters for its side effect: it registers the class during static
// initialization.
const bool g_bSpriteMessageRegistered = MGLRegisterObjectClass<MGLSpriteMessage>();

namespace {

// Low byte first, whatever the byte order of the machine: 0x11223344 is stored as 44 33 22 11.
void MessagePutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened to unsigned before shifting; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t MessageGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Copies the bit pattern rather than converting the number, so a float comes back from a file
// exactly as it went in. memcpy avoids the aliasing trouble of a pointer cast.
uint32_t MessageFloatBits(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}

float MessageBitsFloat(uint32_t n) {
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

// Writes seven words, 28 bytes. Callers size buffers and step by sizeof(MGLLetteringDecoration),
// so a field added to that struct must be added here and in MessageGetDecoration at the same
// offset.
void MessagePutDecoration(uint8_t* d, const MGLLetteringDecoration& deco) {
    MessagePutWord(d + 0, deco.nFlags);
    MessagePutWord(d + 4, deco.rgbaBody);
    MessagePutWord(d + 8, deco.widthBorder);
    MessagePutWord(d + 12, deco.rgbaBorder);
    MessagePutWord(d + 16, deco.rgbaShadow);
    MessagePutWord(d + 20, static_cast<uint32_t>(deco.ptShadow.x));
    MessagePutWord(d + 24, static_cast<uint32_t>(deco.ptShadow.y));
}

void MessageGetDecoration(const uint8_t* d, MGLLetteringDecoration* pDeco) {
    pDeco->nFlags = MessageGetWord(d + 0);
    pDeco->rgbaBody = MessageGetWord(d + 4);
    pDeco->widthBorder = MessageGetWord(d + 8);
    pDeco->rgbaBorder = MessageGetWord(d + 12);
    pDeco->rgbaShadow = MessageGetWord(d + 16);
    pDeco->ptShadow.x = static_cast<int32_t>(MessageGetWord(d + 20));
    pDeco->ptShadow.y = static_cast<int32_t>(MessageGetWord(d + 24));
}

// Sums of positions are made in 64 bits and narrowed here, so 3000000000 becomes 2147483647
// instead of wrapping to a negative coordinate.
int32_t MessageSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int MessageOpenWithDesktop(const SSystem::SString& strHref) {
    return SSystem::OpenShellFile(strHref.GetText(), nullptr, nullptr, 0, nullptr);
}

// Process-wide and shared by all message sprites. It is atomic because SetLinkOpener may swap it
// while another thread is handling a click, and it does not become null, since SetLinkOpener turns
// null into the desktop default.
std::atomic<MGLSpriteMessage::LinkOpener> g_pfnMessageLinkOpener{&MessageOpenWithDesktop};

bool MessageStartsWithNoCase(const SSystem::SString& str, const char* pszPrefix) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(pszPrefix));
    // Also keeps the loop below from reading past the end of a string shorter than the prefix.
    if (str.GetLength() < n) {
        return false;
    }
    const char16_t* p = str.GetText();
    for (uint32_t i = 0; i < n; ++i) {
        char16_t c = p[i];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != static_cast<char16_t>(pszPrefix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Replaces whatever pDocument held. The callers in this file ignore the result and go on with the
// nodes the document has after parsing.
int mglParseMarkupContent(const SSystem::SString& strText, SSystem::SXMLDocument* pDocument) {
    pDocument->RemoveAll();
    SSystem::SStringParser parser;
    parser.AttachBuffer(strText.GetText(), static_cast<int>(strText.GetLength()));
    SSystem::SXMLDocument::EntityMap entities;
    return pDocument->ReadContent(parser, entities, nullptr, 0) != 0 ? 1 : 0;
}

// ------------------------------------------------------------ records

void MGLSpriteMessage::ViewActionStyle::ToBinary(uint8_t* p) const {
    // Eight words, 32 bytes, at offsets that FromBinary must mirror. Floats go as bit patterns.
    MessagePutWord(p + 0, static_cast<uint32_t>(msecPerChar));
    MessagePutWord(p + 4, static_cast<uint32_t>(msecFade));
    MessagePutWord(p + 8, MessageFloatBits(vMove.x));
    MessagePutWord(p + 12, MessageFloatBits(vMove.y));
    MessagePutWord(p + 16, MessageFloatBits(vZoom.x));
    MessagePutWord(p + 20, MessageFloatBits(vZoom.y));
    MessagePutWord(p + 24, MessageFloatBits(zRotation));
    MessagePutWord(p + 28, reserved);
}

void MGLSpriteMessage::ViewActionStyle::FromBinary(const uint8_t* p) {
    msecPerChar = static_cast<int32_t>(MessageGetWord(p + 0));
    msecFade = static_cast<int32_t>(MessageGetWord(p + 4));
    vMove.x = MessageBitsFloat(MessageGetWord(p + 8));
    vMove.y = MessageBitsFloat(MessageGetWord(p + 12));
    vZoom.x = MessageBitsFloat(MessageGetWord(p + 16));
    vZoom.y = MessageBitsFloat(MessageGetWord(p + 20));
    zRotation = MessageBitsFloat(MessageGetWord(p + 24));
    reserved = MessageGetWord(p + 28);
}

MGLSpriteMessage::MessageStyle::MessageStyle() {
    // The three link states differ in body colour alone by default. The loop below clears the
    // other fields and must leave rgbaBody as set here.
    decoLink[linkNormal].rgbaBody = 0xFF0000FF;
    decoLink[linkFocus].rgbaBody = 0xFFFF0000;
    decoLink[linkPushing].rgbaBody = 0xFFFFFF00;
    for (MGLLetteringDecoration& d : decoLink) {
        d.nFlags = 0;
        d.widthBorder = 0;
        d.rgbaBorder = 0;
        d.rgbaShadow = 0;
        d.ptShadow = MGLPoint{0, 0};
    }
}

// The layout is the text style, three words for the ruby font, one decoration per link state, then
// the view action. Face names are not part of it, because a pointer means nothing in a file; Save
// writes them as separate strings.
void MGLSpriteMessage::MessageStyle::ToBinary(uint8_t* p) const {
    text.ToBinary(p);
    uint8_t* q = p + MGLTextStyle::kBinarySize;
    MessagePutWord(q + 0, fontRuby.nStyles);
    MessagePutWord(q + 4, static_cast<uint32_t>(fontRuby.nSize));
    // Fixed at zero, and FromBinary skips it; it still has to be written to keep the later offsets
    // in place.
    MessagePutWord(q + 8, 0);
    q += 12;
    for (const MGLLetteringDecoration& d : decoLink) {
        MessagePutDecoration(q, d);
        q += sizeof(MGLLetteringDecoration);
    }
    viewAction.ToBinary(q);
}

void MGLSpriteMessage::MessageStyle::FromBinary(const uint8_t* p) {
    text.FromBinary(p);
    const uint8_t* q = p + MGLTextStyle::kBinarySize;
    fontRuby.nStyles = MessageGetWord(q + 0);
    fontRuby.nSize = static_cast<int32_t>(MessageGetWord(q + 4));
    // The record carries no face, so the pointer stays null until the owner sets it, as Load does
    // through PointStyleAtStrings.
    fontRuby.strFace = nullptr;
    q += 12;
    for (MGLLetteringDecoration& d : decoLink) {
        MessageGetDecoration(q, &d);
        q += sizeof(MGLLetteringDecoration);
    }
    viewAction.FromBinary(q);
}

int MGLSpriteMessage::MessageStyle::Write(SSystem::SFileInterface* pFile) const {
    uint8_t bytes[kBinarySize];
    ToBinary(bytes);
    return pFile->Write(bytes, kBinarySize) == kBinarySize ? 0 : 1;
}

int MGLSpriteMessage::MessageStyle::Read(SSystem::SFileInterface* pFile) {
    uint8_t bytes[kBinarySize];
    // The style is decoded after a full read, so a short file returns 1 and leaves it untouched.
    if (pFile->Read(bytes, kBinarySize) != kBinarySize) {
        return 1;
    }
    FromBinary(bytes);
    return 0;
}

// ------------------------------------------------------------ life

MGLSpriteMessage::MGLSpriteMessage() {
    // The sprite first takes its own copies of the default strings, then points the style at them.
    // The context and font copied from the style afterwards therefore refer to strings this sprite
    // owns.
    m_strFace = m_style.text.font.strFace;
    m_strRubyFace = m_style.fontRuby.strFace;
    m_strProhibition = g_wszLetteringProhibition;
    PointStyleAtStrings();
    m_context = m_style.text.context;
    m_context.strProhibition = m_strProhibition.GetText();
    m_decoration = m_style.text.decoration;
    m_strFaceCurrent = m_strFace;
    m_fontCurrent = m_style.text.font;
    m_fontCurrent.strFace = m_strFaceCurrent.GetText();
    SetFontProxy();
}

MGLSpriteMessage::MGLSpriteMessage(const MGLSpriteMessage& other)
    : MGLSprite(other),
      m_bContentValid(other.m_bContentValid),
      m_rectContent(other.m_rectContent),
      m_msecTotal(other.m_msecTotal),
      m_msecCursor(other.m_msecCursor),
      m_msecDisplay(other.m_msecDisplay),
      m_nSpeed(other.m_nSpeed),
      m_strFace(other.m_strFace),
      m_strRubyFace(other.m_strRubyFace),
      m_strProhibition(other.m_strProhibition),
      m_style(other.m_style),
      m_refSkin(other.m_refSkin),
      m_context(other.m_context),
      m_decoration(other.m_decoration),
      m_strFaceCurrent(other.m_strFaceCurrent),
      m_fontCurrent(other.m_fontCurrent),
      m_pfnLinkCallback(other.m_pfnLinkCallback),
      m_pLinkContext(other.m_pLinkContext) {
    // The copied style, context and current font still point into the other sprite's strings, and
    // would dangle once it is destroyed or changes them. The next lines point all of them at this
    // sprite's copies, then pick a font from its own cache.
    PointStyleAtStrings();
    m_context.strProhibition = m_strProhibition.GetText();
    m_fontCurrent.strFace = m_strFaceCurrent.GetText();
    SetFontProxy();
    // DeleteFragments deletes every image a fragment holds, so the copy needs image objects of its
    // own from NewReference instead of the same pointers, which would be deleted twice.
    const auto share = [](MGLImageObject* p) -> MGLImageObject* {
        return p != nullptr ? p->NewReference(nullptr, -1, 0) : nullptr;
    };
    m_fragments.reserve(other.m_fragments.size());
    for (const Fragment& f : other.m_fragments) {
        // This plain copy still shares the image and link pointers. Both are replaced before the
        // fragment is stored, unless they are null.
        Fragment copy = f;
        copy.pImage = share(f.pImage);
        if (f.pLink != nullptr) {
            copy.pLink = new Link;
            // The hover link is not copied, so a link that is focused or pushed in the source
            // starts out normal here; nothing would reset it otherwise until the mouse passed over
            // it.
            copy.pLink->nState = linkNormal;
            copy.pLink->rects = f.pLink->rects;
            copy.pLink->strHref = f.pLink->strHref;
            for (uint32_t i = 0; i < kLinkStates; ++i) {
                copy.pLink->apImage[i] = share(f.pLink->apImage[i]);
            }
        }
        m_fragments.push_back(copy);
    }
    for (uint32_t i = 0; i < other.m_markup.GetChildCount(); ++i) {
        m_markup.AppendChild(
            SSystem::SXMLDocument::SXMLDocumentCopy(*other.m_markup.GetChildAt(i)));
    }
}

MGLSpriteMessage::~MGLSpriteMessage() {
    if (MGLSprite* pParent = GetParent()) {
        if (Lock(100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        }
    }
    DeleteFragments();
}

MGLObject* MGLSpriteMessage::Duplicate() {
    // Held through the copy constructor, so that fragments and markup are not changed by another
    // thread halfway through.
    MGLSpriteLockScope lock(this, __LINE__);
    return new MGLSpriteMessage(*this);
}

// Takes no lock itself; ClearFragments holds it. Each fragment owns its image, its link and the
// image of every link state.
void MGLSpriteMessage::DeleteFragments() {
    for (Fragment& f : m_fragments) {
        delete f.pImage;
        if (f.pLink != nullptr) {
            for (MGLImageObject* p : f.pLink->apImage) {
                delete p;
            }
            delete f.pLink;
        }
    }
    m_fragments.clear();
    // m_pHover points at one of the links just deleted. OnLButtonUp also relies on this null to
    // notice that a click handler cleared the message.
    m_pHover = nullptr;
}

// Must run after any assignment to the three strings or to m_style, since either can leave these
// pointers referring to an old or foreign buffer.
void MGLSpriteMessage::PointStyleAtStrings() {
    m_style.text.font.strFace = m_strFace.GetText();
    m_style.fontRuby.strFace = m_strRubyFace.GetText();
    m_style.text.context.strProhibition = m_strProhibition.GetText();
}

// Call after changing m_strFaceCurrent or m_fontCurrent. A font copied from m_style still points
// at m_strFace, so the face is first pointed at m_strFaceCurrent, which can change separately from
// the style.
void MGLSpriteMessage::SetFontProxy() {
    m_fontCurrent.strFace = m_strFaceCurrent.GetText();
    m_fontCurrent.nSize =
        std::clamp(m_fontCurrent.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    m_pFont = FontFor(m_fontCurrent);
}

// Looks up a font by face, size and styles, with a null face treated as an empty one, and makes it
// on a miss. Entries are held through unique_ptr, so a returned address survives growth of the
// vector, but not eviction or the clearing of the cache in SetTextFont.
MGLFont* MGLSpriteMessage::FontFor(const MGLFontStyle& style) {
    const char16_t* pwszFace = style.strFace != nullptr ? style.strFace : u"";
    for (const std::unique_ptr<CachedFont>& p : m_fonts) {
        if (p->nSize == style.nSize && p->nStyles == style.nStyles && p->strFace == pwszFace) {
            return &p->font;
        }
    }
    if (m_fonts.size() >= kMessageFontCacheSize) {
        // The oldest that is not the current font goes.
        for (size_t i = 0; i < m_fonts.size(); ++i) {
            // m_pFont must outlive the eviction. With the current font at index 0 of a full cache,
            // the entry at index 1 is dropped instead.
            if (&m_fonts[i]->font != m_pFont) {
                m_fonts.erase(m_fonts.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    auto pEntry = std::make_unique<CachedFont>();
    pEntry->strFace = pwszFace;
    pEntry->nStyles = style.nStyles;
    pEntry->nSize = style.nSize;
    MGLFontStyle held = style;
    // The caller's face pointer may be short-lived; the entry's own string lives as long as the
    // font beside it.
    held.strFace = pEntry->strFace.GetText();
    pEntry->font.SetStyle(&held);
    m_fonts.push_back(std::move(pEntry));
    return &m_fonts.back()->font;
}

void MGLSpriteMessage::ClearFragments(bool bKeepMarkup) {
    MGLSpriteLockScope lock(this, __LINE__);
    // Comes first, while m_rectContent still describes the old text, because GetBounds derives the
    // area from it.
    InvalidateBounds();
    DeleteFragments();
    m_bContentValid = false;
    m_rectContent = MGLBoundRect{0, 0, 0, 0};
    m_msecTotal = 0;
    m_msecCursor = 0;
    m_msecDisplay = 0;
    // Puts the pen and the font back to the base style, so the next text starts afresh rather than
    // where the old text ended.
    m_context = m_style.text.context;
    m_context.strProhibition = m_strProhibition.GetText();
    m_strFaceCurrent = m_strFace;
    m_fontCurrent = m_style.text.font;
    SetFontProxy();
    if (!bKeepMarkup) {
        m_markup.RemoveAll();
    }
    m_pHover = nullptr;
}

// ------------------------------------------------------------ styles

void MGLSpriteMessage::SetTextStyle(const MGLTextStyle* pStyle) {
    if (pStyle == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    // Copied before any member changes, because pStyle may carry pointers into this sprite's own
    // m_strFace or m_strProhibition.
    const SSystem::SString face(pStyle->font.strFace != nullptr ? pStyle->font.strFace : u"");
    const SSystem::SString prohibition(pStyle->context.strProhibition != nullptr
                                           ? pStyle->context.strProhibition
                                           : g_wszLetteringProhibition);
    m_style.text = *pStyle;
    m_style.text.font.nSize =
        std::clamp(m_style.text.font.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    m_strFace = face;
    m_strProhibition = prohibition;
    m_strRubyFace = face;
    m_style.fontRuby.nStyles = m_style.text.font.nStyles;
    // Ruby text is two fifths of the body size. Multiplying first matters in integer arithmetic:
    // 24 * 2 / 5 gives 9, while 2 / 5 alone would be 0.
    m_style.fontRuby.nSize = m_style.text.font.nSize * 2 / 5;
    PointStyleAtStrings();
    m_context = m_style.text.context;
    m_decoration = m_style.text.decoration;
    m_strFaceCurrent = m_strFace;
    m_fontCurrent = m_style.text.font;
    SetFontProxy();
}

// Call this after SetTextStyle, which resets the ruby face, styles and size from the body font.
void MGLSpriteMessage::SetRubyFontStyle(const MGLFontStyle* pStyle) {
    if (pStyle == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    m_strRubyFace = pStyle->strFace != nullptr ? pStyle->strFace : u"";
    m_style.fontRuby = *pStyle;
    m_style.fontRuby.nSize =
        std::clamp(m_style.fontRuby.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    m_style.fontRuby.strFace = m_strRubyFace.GetText();
}

void MGLSpriteMessage::SetViewActionStyle(const ViewActionStyle* pStyle) {
    if (pStyle != nullptr) {
        MGLSpriteLockScope lock(this, __LINE__);
        m_style.viewAction = *pStyle;
    }
}

// pDecorations must point at kLinkStates entries, indexed by link state: normal, focus, pushing.
void MGLSpriteMessage::SetLinkDecorations(const MGLLetteringDecoration* pDecorations) {
    if (pDecorations != nullptr) {
        MGLSpriteLockScope lock(this, __LINE__);
        for (uint32_t i = 0; i < kLinkStates; ++i) {
            m_style.decoLink[i] = pDecorations[i];
        }
    }
}

void MGLSpriteMessage::AttachSkin(MGLSkinManager* pSkin) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_refSkin = pSkin;
}

void MGLSpriteMessage::SetTextFont(const SSystem::SString& strFont, int32_t nSize) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_strFace = strFont;
    mglResolveFaceList(m_strFace);
    m_strRubyFace = m_strFace;
    PointStyleAtStrings();
    // Zero keeps the present size. A negative size is accepted and clamped like a positive one.
    if (nSize != 0) {
        m_style.text.font.nSize = std::clamp(nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    }
    // Fonts are made anew (a face registered since then is found).
    m_pFont = nullptr;
    // m_pFont pointed into this cache; it stays null until ClearFragments below chooses a font
    // through SetFontProxy.
    m_fonts.clear();
    // The markup is kept because the next line lays the whole message out again from it with the
    // new font.
    ClearFragments(true);
    ProcessNode(&m_markup, 0);
    // The rebuilt text is shown complete at once, instead of playing its appearance a second time.
    m_msecDisplay = m_msecTotal;
}

void MGLSpriteMessage::ReadXML(MessageStyle* pStyle, SSystem::SString& strFace,
                               SSystem::SString& strRubyFace,
                               const SSystem::SXMLDocument* pElement) {
    if (pStyle == nullptr || pElement == nullptr) {
        return;
    }
    MGLTextStyle::ReadXML(&pStyle->text, strFace, pElement);
    // The ruby font starts from the body font, with the same two-fifths rule as SetTextStyle, and
    // a "ruby" child then overrides it. Reading that child first would lose its values.
    strRubyFace = strFace;
    pStyle->fontRuby.nStyles = pStyle->text.font.nStyles;
    pStyle->fontRuby.nSize = pStyle->text.font.nSize * 2 / 5;
    pStyle->fontRuby.strFace = strRubyFace.GetText();
    if (const SSystem::SXMLDocument* pRuby = pElement->GetChildElement(u"ruby")) {
        mglReadFontStyleXML(&pStyle->fontRuby, strRubyFace, pRuby);
    }
    if (const SSystem::SXMLDocument* pLink = pElement->GetChildElement(u"link")) {
        static const char16_t* const kMessageLinkStates[kLinkStates] = {u"normal", u"focus",
                                                                        u"pushing"};
        for (uint32_t i = 0; i < kLinkStates; ++i) {
            const SSystem::SXMLDocument* pState = pLink->GetChildElement(kMessageLinkStates[i]);
            // A state the markup does not mention keeps the decoration it already had.
            if (pState == nullptr) {
                continue;
            }
            // A decoration reads as a text style's "text", "shadow" and
            // "border" children do.
            MGLTextStyle scratch;
            SSystem::SString scratchFace;
            // Starting from the present decoration means that whatever ReadXML leaves alone keeps
            // its value. The rest of the scratch style, its face included, is thrown away.
            scratch.decoration = pStyle->decoLink[i];
            MGLTextStyle::ReadXML(&scratch, scratchFace, pState);
            pStyle->decoLink[i] = scratch.decoration;
        }
    }
}

// ------------------------------------------------------------ clock

void MGLSpriteMessage::TickFrame(int64_t nMilliSec) {
    MGLSprite::TickFrame(nMilliSec);
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_msecDisplay < m_msecTotal) {
        // m_nSpeed counts in 1/256ths of real time. From 0x10000, which is 256 times as fast, the
        // remaining text is shown at once.
        if (m_nSpeed >= 0x10000) {
            m_msecDisplay = m_msecTotal;
        } else {
            // At speed 128 a tick of 15 ms gives 1920 >> 8 = 7 ms; the fraction is dropped. The
            // product of two 32-bit values fits in 64 bits, so it cannot overflow.
            const uint64_t nStep = (uint64_t{static_cast<uint32_t>(m_nSpeed)} *
                                    uint64_t{static_cast<uint32_t>(nMilliSec)}) >>
                                   8;
            // Added in 64 bits and capped, so the clock stops exactly at the total and
            // IsMessagePending turns false.
            m_msecDisplay = static_cast<uint32_t>(
                std::min<uint64_t>(uint64_t{m_msecDisplay} + nStep, m_msecTotal));
        }
        InvalidateBounds();
    }
}

void MGLSpriteMessage::FlushMessage() {
    MGLSpriteLockScope lock(this, __LINE__);
    m_msecDisplay = m_msecTotal;
    InvalidateBounds();
}

bool MGLSpriteMessage::IsMessagePending() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_msecDisplay < m_msecTotal;
}

// 256 is normal speed and 512 double. With 0 the clock stands still, and the rest of the text
// stays hidden until FlushMessage or a new ratio.
void MGLSpriteMessage::SetMessageSpeedRatio(int32_t nRatio) {
    MGLSpriteLockScope lock(this, __LINE__);
    m_nSpeed = nRatio;
}

// A negative delta moves the cursor back, but not before the start: 100 with -250 gives 0.
void MGLSpriteMessage::AdvanceCursor(int64_t nDelta) {
    m_msecCursor = static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{m_msecCursor} + nDelta, 0, kMessageMaxTime));
}

// The end lies one fade after the cursor, which gives a fragment appearing at the cursor time to
// finish fading in: a cursor of 1200 and a fade of 300 give 1500.
void MGLSpriteMessage::UpdateTotal() {
    m_msecTotal = static_cast<uint32_t>(std::clamp<int64_t>(
        int64_t{m_msecCursor} + m_style.viewAction.msecFade, 0, kMessageMaxTime));
}

// ------------------------------------------------------------ adding text

void MGLSpriteMessage::ClearMessage() {
    ClearFragments(false);
}

void MGLSpriteMessage::SetText(const SSystem::SString& strText) {
    // Held over both calls so that no other thread sees the message empty in between.
    MGLSpriteLockScope lock(this, __LINE__);
    ClearMessage();
    AddMessageXML(strText);
}

// Returns the markup written back as a string, tags included, and not just the visible text.
SSystem::SString MGLSpriteMessage::GetText() {
    MGLSpriteLockScope lock(this, __LINE__);
    SSystem::SString str;
    m_markup.ToString(str);
    return str;
}

// The string goes in as a text node without being parsed, so characters such as "<" are shown
// literally. Use AddMessageXML for markup.
int MGLSpriteMessage::AddMessageText(const SSystem::SString& strText) {
    SSystem::SXMLDocument document;
    auto* pText = new SSystem::SXMLDocument;
    pText->SetNodeType(SSystem::SXMLDocument::nodeText);
    pText->SetText(strText.GetText());
    document.AppendChild(pText);
    return AddMessageDocument(&document);
}

int MGLSpriteMessage::AddMessageXML(const SSystem::SString& strText) {
    SSystem::SXMLDocument document;
    mglParseMarkupContent(strText, &document);
    return AddMessageDocument(&document);
}

int MGLSpriteMessage::AddMessageDocument(const SSystem::SXMLDocument* pNode) {
    if (pNode == nullptr) {
        return 0;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    // The stored markup added to itself is added as it stands now.
    std::unique_ptr<SSystem::SXMLDocument> pOwnCopy;
    // Without a copy, the loop below would append to the very list it walks; the child count would
    // grow with each pass and the loop would not end.
    if (pNode == &m_markup) {
        pOwnCopy.reset(SSystem::SXMLDocument::SXMLDocumentCopy(m_markup));
        pNode = pOwnCopy.get();
    }
    // A document node is just a container, so its children are added in its place and m_markup
    // stays a flat run of content nodes.
    if (pNode->GetNodeType() == SSystem::SXMLDocument::nodeDocument) {
        for (uint32_t i = 0; i < pNode->GetChildCount(); ++i) {
            m_markup.AppendChild(SSystem::SXMLDocument::SXMLDocumentCopy(*pNode->GetChildAt(i)));
        }
    } else {
        m_markup.AppendChild(SSystem::SXMLDocument::SXMLDocumentCopy(*pNode));
    }
    // Processes the new nodes alone; fragments from earlier calls stay, and the pen goes on from
    // where m_context left it.
    return ProcessNode(pNode, 0);
}

MGLPoint MGLSpriteMessage::GetNextMessagePoint() {
    MGLSpriteLockScope lock(this, __LINE__);
    return m_context.ptPen;
}

// Measures the fragments at rest, whether or not they have appeared yet, with a link measured by
// its normal image. Returns false and leaves pRect untouched when nothing has a visible size;
// pRect may be null if just the answer is wanted.
bool MGLSpriteMessage::GetCircumscribedRect(MGLBoundRect* pRect) {
    MGLSpriteLockScope lock(this, __LINE__);
    bool bAny = false;
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const Fragment& f : m_fragments) {
        MGLImageObject* pImage =
            f.pImage != nullptr ? f.pImage
                                : (f.pLink != nullptr ? f.pLink->apImage[linkNormal] : nullptr);
        if (pImage == nullptr) {
            continue;
        }
        const MGLSize size = pImage->GetImageSize();
        if (size.width <= 0 || size.height <= 0) {
            continue;
        }
        const int64_t x = int64_t{f.xPos} + f.xOrigin;
        const int64_t y = int64_t{f.yPos} + f.yOrigin;
        // Right and bottom are inclusive: an image 20 wide at x 10 ends at 29.
        const int64_t r = x + size.width - 1;
        const int64_t b = y + size.height - 1;
        // The first image sets the rectangle outright; merging it with the initial zeros would
        // wrongly pull in the point 0, 0.
        if (!bAny) {
            x0 = x, y0 = y, x1 = r, y1 = b;
            bAny = true;
        } else {
            x0 = std::min(x0, x), y0 = std::min(y0, y);
            x1 = std::max(x1, r), y1 = std::max(y1, b);
        }
    }
    if (bAny && pRect != nullptr) {
        *pRect = MGLBoundRect{MessageSaturate(x0), MessageSaturate(y0), MessageSaturate(x1),
                              MessageSaturate(y1)};
    }
    return bAny;
}

uint32_t MGLSpriteMessage::GetMessageCharacterCount() {
    MGLSpriteLockScope lock(this, __LINE__);
    // Counts fragments, including those that have not appeared yet.
    return static_cast<uint32_t>(m_fragments.size());
}

// ------------------------------------------------------------ painting

void MGLSpriteMessage::DrawSpriteImage(MGLPaintContextInterface* pContext,
                                       const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pContext == nullptr) {
        return;
    }
    // Drawn before the transformation is pushed, because param already carries the sprite's
    // placement. Fragments have positions local to the sprite and get that placement from the
    // pushed transformation instead.
    if (pImage != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
    MGLSpriteLockScope lock(this, __LINE__);
    pContext->PushTransformation();
    pContext->AddTransformation(param.pAffine != nullptr ? *param.pAffine : MGLAffine(),
                                param.nTransparency);
    const ViewActionStyle& va = m_style.viewAction;
    const uint32_t f = static_cast<uint32_t>(va.msecFade);
    for (const Fragment& frag : m_fragments) {
        // Besides hiding text whose time has not come, this keeps the unsigned subtraction for e
        // below from wrapping.
        if (frag.msecShow > m_msecDisplay) {
            continue;
        }
        MGLImageObject* pShown = frag.pImage;
        int64_t xOrigin = frag.xOrigin;
        int64_t yOrigin = frag.yOrigin;
        if (frag.pLink != nullptr) {
            // A state outside the known range falls back to the normal image instead of indexing
            // past the array.
            const uint32_t iState = static_cast<uint32_t>(frag.pLink->nState) < kLinkStates
                                        ? static_cast<uint32_t>(frag.pLink->nState)
                                        : linkNormal;
            pShown = frag.pLink->apImage[iState];
            if (pShown != nullptr) {
                MGLImageBufferInfo info = {};
                if (pShown->GetImageInfo(&info) == 0) {
                    // Each link state has its own image, so the origin is taken from the one
                    // actually shown, after the state has been chosen.
                    xOrigin -= info.ptOrigin.x;
                    yOrigin -= info.ptOrigin.y;
                }
            }
        }
        if (pShown == nullptr) {
            continue;
        }
        const uint32_t e = m_msecDisplay - frag.msecShow;
        MGLPaintParam p = {};
        p.nFlags = paintDelayable;
        MGLAffine affine;
        // When the fade time is zero this branch is not entered, so neither division by f meets a
        // zero.
        if (e < f) {
            // t runs from 1 down to 0, and squaring it makes the motion fast at first and gentle
            // at the end. Halfway through a 200 ms fade u is 0.25, so a vMove.x of 40 leaves the
            // fragment 10 away from its place.
            const double t = 1.0 - static_cast<double>(e) / static_cast<double>(f);
            const double u = t * t;
            const MGLSize size = pShown->GetImageSize();
            const double hw = size.width / 2.0;
            const double hh = size.height / 2.0;
            const double cx = static_cast<double>(frag.xPos + xOrigin) + hw + va.vMove.x * u;
            const double cy = static_cast<double>(frag.yPos + yOrigin) + hh + va.vMove.y * u;
            const double sx = (va.vZoom.x - 1.0) * u + 1.0;
            const double sy = (va.vZoom.y - 1.0) * u + 1.0;
            // zRotation is in degrees; the factor turns it into radians.
            const double a = va.zRotation * u * 0.017453292519943295;
            const double m0 = std::cos(a) * sx;
            const double m1 = std::sin(a) * sx;
            // The second axis is the first turned by a quarter circle, with its own zoom.
            const double m2 = std::cos(a + 1.5707963267948966) * sy;
            const double m3 = std::sin(a + 1.5707963267948966) * sy;
            // Subtracting the transformed half size makes the image turn and grow about its
            // centre. Unrotated at zoom 2, an image 10 wide gets its left edge at cx - 10 and
            // covers 20 around cx.
            affine =
                MGLAffine(static_cast<float>(m0), static_cast<float>(m1), static_cast<float>(m2),
                          static_cast<float>(m3), static_cast<float>(cx - m0 * hw - m2 * hh),
                          static_cast<float>(cy - m1 * hw - m3 * hh));
            p.pAffine = &affine;
            // The affine already holds the position; adding it here too would shift the fragment
            // twice.
            p.ptPaint = MGLPoint{0, 0};
            // Starts at 256 and falls towards the 0 used once the fade is over; 100 ms into a 200
            // ms fade it is 128.
            p.nTransparency = 256 - static_cast<uint32_t>((uint64_t{e} * 256) / f);
        } else {
            p.ptPaint = MGLPoint{MessageSaturate(frag.xPos + xOrigin),
                                 MessageSaturate(frag.yPos + yOrigin)};
            p.nTransparency = 0;
        }
        pContext->DrawImage(p, pShown, nullptr);
    }
    pContext->PopTransformation();
}

// Enlarges the laid-out area by the room the entrance effect may need, maps it to the parent, and
// joins it with the bounds of the sprite's own image.
bool MGLSpriteMessage::GetBounds(MGLBoundRect* pRect) {
    MGLSpriteLockScope lock(this, __LINE__);
    MGLBoundRect r;
    if (m_bContentValid) {
        const ViewActionStyle& va = m_style.viewAction;
        const int64_t nSize = m_style.text.font.nSize;
        // The zoom margin is based on the font size: zoom 2 with size 24 gives 24 on each side,
        // and a noticeable rotation adds another 24. The clamp keeps the value within what llround
        // can return.
        double rg = (static_cast<double>(va.vZoom.x) - 1.0) * static_cast<double>(nSize);
        rg = std::clamp(rg, -1e9, 1e9);
        int64_t g = std::llround(rg);
        if (std::fabs(va.zRotation) > 1e-5) {
            g += nSize;
        }
        int64_t l = int64_t{m_rectContent.left} - g;
        int64_t t = int64_t{m_rectContent.top} - g;
        int64_t rr = int64_t{m_rectContent.right} + g + 1;
        int64_t b = int64_t{m_rectContent.bottom} + g + 1;
        const int64_t mx = std::llround(std::clamp<double>(va.vMove.x, -1e9, 1e9));
        const int64_t my = std::llround(std::clamp<double>(va.vMove.y, -1e9, 1e9));
        (mx < 0 ? l : rr) += mx;
        (my < 0 ? t : b) += my;
        r = MGLBoundRect{MessageSaturate(l), MessageSaturate(t), MessageSaturate(rr),
                         MessageSaturate(b)};
    } else {
        // With no content the area shrinks to the top left corner of the writable rectangle.
        const MGLBoundRect& w = m_style.text.context.rectWritable;
        r = MGLBoundRect{w.left, w.top, w.left, w.top};
    }
    if (!LocalRectToParent(&r)) {
        return MGLSprite::GetBounds(pRect);
    }
    MGLBoundRect own;
    if (MGLSprite::GetBounds(&own)) {
        r = mglUnionBoundRect(r, own);
    }
    *pRect = r;
    return true;
}

// ------------------------------------------------------------ links and the mouse

MGLSpriteMessage::Link* MGLSpriteMessage::LinkAt(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        return nullptr;
    }
    // Keeps llround within range. The limits lie far outside any 32-bit rectangle, so a clamped
    // point cannot hit a link by accident.
    const int64_t px = std::llround(std::clamp(x, -1e12, 1e12));
    const int64_t py = std::llround(std::clamp(y, -1e12, 1e12));
    for (const Fragment& f : m_fragments) {
        if (f.pLink == nullptr) {
            continue;
        }
        for (const MGLBoundRect& r : f.pLink->rects) {
            if (px >= r.left && px <= r.right && py >= r.top && py <= r.bottom) {
                return f.pLink;
            }
        }
    }
    return nullptr;
}

bool MGLSpriteMessage::IsHit(double x, double y) {
    {
        // The inner block releases this lock before the base class is called; the other mouse
        // handlers with such a block do the same.
        MGLSpriteLockScope lock(this, __LINE__);
        if (LinkAt(x, y) != nullptr) {
            return true;
        }
    }
    return MGLSprite::IsHit(x, y);
}

bool MGLSpriteMessage::OnMouseMove(double x, double y, uint64_t nFlags) {
    {
        MGLSpriteLockScope lock(this, __LINE__);
        Link* pLink = LinkAt(x, y);
        // A pushed link the pointer leaves goes back to normal, and returning to it gives focus,
        // not pushing. Dragging off a link before releasing the button therefore cancels the
        // click.
        if (pLink != m_pHover) {
            if (m_pHover != nullptr) {
                m_pHover->nState = linkNormal;
            }
            if (pLink != nullptr) {
                pLink->nState = linkFocus;
            }
            m_pHover = pLink;
            InvalidateBounds();
        }
    }
    return MGLSprite::OnMouseMove(x, y, nFlags);
}

void MGLSpriteMessage::OnMouseLeave(uint64_t nFlags) {
    {
        MGLSpriteLockScope lock(this, __LINE__);
        if (m_pHover != nullptr) {
            m_pHover->nState = linkNormal;
            m_pHover = nullptr;
            InvalidateBounds();
        }
    }
    MGLSprite::OnMouseLeave(nFlags);
}

bool MGLSpriteMessage::OnLButtonDown(double, double, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    // The coordinates are ignored; the press goes to the link that the last OnMouseMove put in
    // m_pHover. Returning true marks the press as used, so key focus is taken just when no link
    // was pressed.
    if (m_pHover != nullptr && m_pHover->nState == linkFocus) {
        m_pHover->nState = linkPushing;
        InvalidateBounds();
        return true;
    }
    if ((GetUIFlags() & uiTabStop) != 0) {
        SetKeyFocus();
    }
    return false;
}

bool MGLSpriteMessage::OnLButtonUp(double, double, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_pHover != nullptr && m_pHover->nState == linkPushing) {
        Link* pLink = m_pHover;
        // Runs with the lock held, so a handler that calls back into this sprite on the same
        // thread relies on the nested locking.
        OnLinkClicked(pLink);
        // The handler may have cleared the message (and the link with it).
        if (m_pHover == pLink) {
            pLink->nState = linkFocus;
        }
        InvalidateBounds();
        return true;
    }
    return false;
}

bool MGLSpriteMessage::IsOpenableHref(const SSystem::SString& strHref) {
    const uint32_t n = strHref.GetLength();
    if (n == 0 || n > kMessageMaxHrefLength) {
        return false;
    }
    const char16_t* p = strHref.GetText();
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F) {
            return false;
        }
    }
    const char* const kSchemes[] = {"http://", "https://", "mailto:"};
    for (const char* pszScheme : kSchemes) {
        if (MessageStartsWithNoCase(strHref, pszScheme) && n > std::strlen(pszScheme)) {
            return true;
        }
    }
    return false;
}

// Returns the previous opener so the caller can put it back; null restores the desktop default.
MGLSpriteMessage::LinkOpener MGLSpriteMessage::SetLinkOpener(LinkOpener pfnOpener) {
    return g_pfnMessageLinkOpener.exchange(pfnOpener != nullptr ? pfnOpener
                                                                : &MessageOpenWithDesktop);
}

void MGLSpriteMessage::OnLinkClicked(Link* pLink) {
    if (pLink == nullptr) {
        return;
    }
    // Copied because the callback may clear the message, which deletes pLink and its string.
    const SSystem::SString strHref = pLink->strHref;
    // The callback sees the href before the scheme check and can handle kinds of its own;
    // returning true ends the matter, while false leaves the link to the default opening.
    if (m_pfnLinkCallback != nullptr && m_pfnLinkCallback(m_pLinkContext, this, strHref)) {
        return;
    }
    if (!IsOpenableHref(strHref)) {
        return;
    }
    g_pfnMessageLinkOpener.load()(strHref);
}

// ------------------------------------------------------------ saving

int MGLSpriteMessage::Save(SSystem::SFileInterface* pFile) {
    // The order of writes here is the file format, and Load must read the same sequence. Fragments
    // are not stored, just the markup they are built from.
    MGLSpriteLockScope lock(this, __LINE__);
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    const uint32_t words[4] = {m_msecTotal, m_msecCursor, m_msecDisplay,
                               static_cast<uint32_t>(m_nSpeed)};
    for (uint32_t w : words) {
        if (!mglWriteRecordWord(pFile, w)) {
            return 1;
        }
    }
    if (pFile->WriteString(m_strFace) != 0 || pFile->WriteString(m_strRubyFace) != 0 ||
        pFile->WriteString(m_strProhibition) != 0 || m_style.Write(pFile) != 0) {
        return 1;
    }
    // A skin the mapper has no name for is stored as no skin.
    SSystem::SString strSkin;
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper != nullptr && m_refSkin.Get() != nullptr) {
        strSkin = pMapper->GetObjectName(m_refSkin.Get());
    }
    if (pFile->WriteString(strSkin) != 0 || m_context.Write(pFile) != 0) {
        return 1;
    }
    uint8_t deco[sizeof(MGLLetteringDecoration)];
    MessagePutDecoration(deco, m_decoration);
    if (pFile->Write(deco, sizeof(deco)) != sizeof(deco)) {
        return 1;
    }
    SSystem::SString strMarkup;
    m_markup.ToString(strMarkup);
    return pFile->WriteString(strMarkup) != 0 ? 1 : 0;
}

int MGLSpriteMessage::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope lock(this, __LINE__);
    int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    uint32_t words[4] = {0, 0, 0, 256};
    for (uint32_t& w : words) {
        if (!mglReadRecordWord(pFile, w)) {
            return 1;
        }
    }
    // Everything after the base part is read into locals first, so a short or failed read returns
    // 1 before this class's members are touched.
    MessageStyle style;
    SSystem::SString strFace, strRubyFace, strProhibition, strSkin, strMarkup;
    MGLLetteringContext context;
    uint8_t deco[sizeof(MGLLetteringDecoration)];
    if (pFile->ReadString(strFace) != 0 || pFile->ReadString(strRubyFace) != 0 ||
        pFile->ReadString(strProhibition) != 0 || style.Read(pFile) != 0 ||
        pFile->ReadString(strSkin) != 0 || context.Read(pFile) != 0 ||
        pFile->Read(deco, sizeof(deco)) != sizeof(deco) || pFile->ReadString(strMarkup) != 0) {
        return 1;
    }
    m_strFace = strFace;
    m_strRubyFace = strRubyFace;
    m_strProhibition = strProhibition;
    m_style = style;
    // Sizes from a file get the same limits that the setters enforce.
    m_style.text.font.nSize =
        std::clamp(m_style.text.font.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    m_style.fontRuby.nSize =
        std::clamp(m_style.fontRuby.nSize, -kTextStyleMaxFontSize, kTextStyleMaxFontSize);
    // m_style was just assigned from a local whose pointers do not refer to this sprite's strings.
    PointStyleAtStrings();
    MGLSkinManager* pSkin = nullptr;
    if (MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent()) {
        // A name that is not found or that belongs to another kind of object leaves the sprite
        // without a skin; loading still succeeds.
        if (!strSkin.IsEmpty()) {
            pSkin = vslDynamicCast<MGLSkinManager>(pMapper->GetObjectByName(strSkin));
        }
    }
    m_refSkin = pSkin;
    MessageGetDecoration(deco, &m_decoration);
    ClearFragments(false);
    mglParseMarkupContent(strMarkup, &m_markup);
    ProcessNode(&m_markup, 0);
    // The saved clock and context are put back after the layout, because ClearFragments reset them
    // and ProcessNode ran from that fresh state. Restoring them earlier would lose them, and text
    // added later would not continue from the saved pen position.
    m_msecTotal = std::min(words[0], kMessageMaxTime);
    m_msecCursor = std::min(words[1], kMessageMaxTime);
    m_msecDisplay = words[2];
    m_nSpeed = static_cast<int32_t>(words[3]);
    m_context = context;
    // The context read from the file has to use this sprite's string, not whatever pointer the
    // local one held.
    m_context.strProhibition = m_strProhibition.GetText();
    InvalidateBounds();
    return 0;
}

}  // namespace MirelGL
