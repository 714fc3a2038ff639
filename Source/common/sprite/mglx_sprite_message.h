// The message sprite: a marked-up text laid out once into per-character
// fragments that appear one after another as the sprite's display clock
// runs, each fading, moving, zooming and turning into place. Text is
// appended piece by piece (each piece continues at the pen where the last
// one ended); links react to the mouse and open their target; the stored
// markup is saved with the sprite and laid out again on load and on a font
// change.
//
// Markup comes from game scripts and is untrusted: element nesting, the
// number of fragments, times, font sizes, pitches and border widths are
// bounded, and a clicked link opens only web and mail addresses (see
// OnLinkClicked).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/sprite/mglx_letterer.h"
#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_text_style.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Limits of markup processing.
// The deepest element nesting processed. An element deeper than that is
// not shown and ends the processing with kMessageResultTooDeep: its text
// and every later node stay in the stored markup, unshown, as after a full
// box.
inline constexpr uint32_t kMessageMaxNesting = 64;
// Results of adding markup: all shown; the box is full; the markup nests
// deeper than kMessageMaxNesting.
inline constexpr int kMessageResultShown = 0;
inline constexpr int kMessageResultFull = 2;
inline constexpr int kMessageResultTooDeep = 3;
// The most fragments one message holds; text beyond them is not laid out
// (the box counts as full).
inline constexpr uint32_t kMessageMaxFragments = 65536;
// The latest time (ms) the clock's cursor and total reach.
inline constexpr uint32_t kMessageMaxTime = 0x3FFFFFFF;
// The largest offset, pitch or line height markup may set, in pixels.
inline constexpr int32_t kMessageMaxCoordinate = 32768;
// The longest link address kept or opened, in UTF-16 units.
inline constexpr uint32_t kMessageMaxHrefLength = 2048;

// Parses XML content (any number of top-level nodes, no root needed) into
// the document's children, with the reader's nesting and entity caps: 0, or
// 1 when the reader reported faults (what it read stays).
QGX_EXPORT int mglParseMarkupContent(const SSystem::SString& strText,
                                     SSystem::SXMLDocument* pDocument);

class QGX_EXPORT MGLSpriteMessage : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteMessage)
public:
    // How each character appears. 32 bytes.
    struct QGX_EXPORT ViewActionStyle {
        int32_t msecPerChar = 0;  // display time between two characters
        int32_t msecFade = 0;     // duration of a character's appearance
        MGLVector2D vMove = {0.0f, 0.0f};
        MGLVector2D vZoom = {1.0f, 1.0f};
        float zRotation = 0.0f;  // degrees
        uint32_t reserved = 0;

        static constexpr uint32_t kBinarySize = 32;
        void ToBinary(uint8_t* pBytes) const;
        void FromBinary(const uint8_t* pBytes);
    };

    enum : uint32_t { linkNormal = 0, linkFocus = 1, linkPushing = 2, kLinkStates = 3 };

    // The text style, the ruby font, the three link decorations and the
    // view action. Binary form: 244 bytes.
    struct QGX_EXPORT MessageStyle {
        MGLTextStyle text;
        MGLFontStyle fontRuby;
        MGLLetteringDecoration decoLink[kLinkStates];
        ViewActionStyle viewAction;

        MessageStyle();
        static constexpr uint32_t kBinarySize = 244;
        // Zero words stand for the face, ruby-face and prohibition pointers.
        void ToBinary(uint8_t* pBytes) const;
        // The face pointers become null; the prohibition set stays.
        void FromBinary(const uint8_t* pBytes);
        int Write(SSystem::SFileInterface* pFile) const;
        int Read(SSystem::SFileInterface* pFile);
    };

    struct Link {
        int32_t nState = linkNormal;
        std::vector<MGLBoundRect> rects;  // inclusive, one per line
        MGLImageObject* apImage[kLinkStates] = {nullptr, nullptr, nullptr};  // owned
        SSystem::SString strHref;
    };

    struct Fragment {
        Link* pLink = nullptr;             // owned
        MGLImageObject* pImage = nullptr;  // owned; null for a link
        int32_t xPos = 0, yPos = 0;
        int32_t xOrigin = 0, yOrigin = 0;
        int32_t xAdvance = 0, yAdvance = 0;
        uint32_t reserved = 0;
        uint32_t msecShow = 0;
    };

    // The game's handler of clicked links: true when it took the click (the
    // link is then not opened).
    using LinkCallback = bool (*)(void* pContext, MGLSpriteMessage* pSprite,
                                  const SSystem::SString& strHref);
    // What opens an accepted address (the desktop's opener unless a test
    // replaces it); 0 when it was opened.
    using LinkOpener = int (*)(const SSystem::SString& strHref);

    MGLSpriteMessage();
    MGLSpriteMessage(const MGLSpriteMessage& other);
    MGLSpriteMessage& operator=(const MGLSpriteMessage&) = delete;
    ~MGLSpriteMessage() override;

    // ---------------------------------------------------- sprite slots
    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void TickFrame(int64_t nMilliSec) override;
    void DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                         MGLImageObject* pImage) override;
    bool GetBounds(MGLBoundRect* pRect) override;
    bool IsHit(double x, double y) override;
    SSystem::SString GetText() override;
    void SetText(const SSystem::SString& strText) override;
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;

    // ---------------------------------------------------- message
    // The game's callback first; otherwise an http, https or mailto address
    // is handed to the desktop's opener as one argument (never a shell,
    // never a program of the markup's choosing); anything else is ignored.
    virtual void OnLinkClicked(Link* pLink);
    void SetTextStyle(const MGLTextStyle* pStyle);
    void SetRubyFontStyle(const MGLFontStyle* pStyle);
    void SetViewActionStyle(const ViewActionStyle* pStyle);
    // The three link decorations (normal, focus, pushing).
    void SetLinkDecorations(const MGLLetteringDecoration* pDecorations);
    void AttachSkin(MGLSkinManager* pSkin);
    MGLSkinManager* GetAttachedSkin() const { return m_refSkin.Get(); }
    void ClearMessage();
    void FlushMessage();
    bool IsMessagePending();
    void SetMessageSpeedRatio(int32_t nRatio);
    int AddMessageText(const SSystem::SString& strText);
    int AddMessageXML(const SSystem::SString& strText);
    int AddMessageDocument(const SSystem::SXMLDocument* pNode);
    MGLPoint GetNextMessagePoint();
    bool GetCircumscribedRect(MGLBoundRect* pRect);
    uint32_t GetMessageCharacterCount();

    // Reads a message style from a skin style element: the text style, the
    // ruby font (two fifths of the text size unless a "ruby" child says
    // otherwise) and the "link" children "normal", "focus", "pushing".
    static void ReadXML(MessageStyle* pStyle, SSystem::SString& strFace,
                        SSystem::SString& strRubyFace, const SSystem::SXMLDocument* pElement);
    // Whether a link address may be opened: http://, https:// or mailto:
    // (scheme without case), no control characters, at most
    // kMessageMaxHrefLength units.
    static bool IsOpenableHref(const SSystem::SString& strHref);
    // Replaces the opener of accepted addresses (null: the desktop's);
    // returns the previous one.
    static LinkOpener SetLinkOpener(LinkOpener pfnOpener);

    void SetLinkCallback(LinkCallback pfnCallback, void* pContext) {
        m_pfnLinkCallback = pfnCallback;
        m_pLinkContext = pContext;
    }

    // ---------------------------------------------------- state for readers
    const MessageStyle& GetMessageStyle() const { return m_style; }
    const SSystem::SString& GetFace() const { return m_strFace; }
    const SSystem::SString& GetRubyFace() const { return m_strRubyFace; }
    uint32_t GetFragmentCount() const { return static_cast<uint32_t>(m_fragments.size()); }
    const Fragment* GetFragment(uint32_t i) const {
        return i < m_fragments.size() ? &m_fragments[i] : nullptr;
    }
    bool GetContentBounds(MGLBoundRect* pRect) const {
        *pRect = m_rectContent;
        return m_bContentValid;
    }
    uint32_t GetTotalTime() const { return m_msecTotal; }
    uint32_t GetTimeCursor() const { return m_msecCursor; }
    uint32_t GetDisplayTime() const { return m_msecDisplay; }
    void SetDisplayTime(uint32_t nTime) { m_msecDisplay = nTime; }
    int32_t GetSpeed() const { return m_nSpeed; }
    const MGLLetteringContext& GetCurrentContext() const { return m_context; }
    const MGLLetteringDecoration& GetCurrentDecoration() const { return m_decoration; }
    const MGLFontStyle& GetCurrentFont() const { return m_fontCurrent; }
    const SSystem::SXMLDocument& GetStoredMarkup() const { return m_markup; }
    Link* GetHoveredLink() const { return m_pHover; }

protected:
    // What "font", "style" and "phrase" put back afterwards.
    struct MarkupState {
        MGLLetteringContext context;
        MGLLetteringDecoration decoration;
        SSystem::SString strFace;
        MGLFontStyle font;
    };

    // ---------------------------------------------------- markup processing
    // 0, or 2 when the box is full.
    int ProcessNode(const SSystem::SXMLDocument* pNode, uint32_t nDepth);
    int ProcessChildren(const SSystem::SXMLDocument* pNode, uint32_t nDepth);
    int ProcessText(const SSystem::SString& strText);
    int ProcessFont(const SSystem::SXMLDocument* pElement, uint32_t nDepth);
    int ProcessStyle(const SSystem::SXMLDocument* pElement, uint32_t nDepth);
    int ProcessAlign(const SSystem::SXMLDocument* pElement, uint32_t nDepth, uint32_t nType);
    int ProcessPhrase(const SSystem::SXMLDocument* pElement, uint32_t nDepth);
    int ProcessRuby(const SSystem::SXMLDocument* pElement, uint32_t nDepth);
    int ProcessLink(const SSystem::SXMLDocument* pElement);
    int ProcessInlineImage(const SSystem::SXMLDocument* pElement);
    int ProcessSpeed(const SSystem::SXMLDocument* pElement, uint32_t nDepth);
    int ProcessWait(const SSystem::SXMLDocument* pElement);
    void LayoutLineFeed();
    void SaveState(MarkupState* pState) const;
    void RestoreState(const MarkupState& state);
    // Aligns the runs of fragments from the index on (0 start, 1 end, 2
    // centre).
    void AlignFragments(size_t iFirst, uint32_t nType);
    void UniteContentBounds(const MGLBoundRect& rect);
    // The cursor moved on by a signed amount, held to 0 .. kMessageMaxTime.
    void AdvanceCursor(int64_t nDelta);
    void UpdateTotal();
    bool FragmentRoom() const { return m_fragments.size() < kMessageMaxFragments; }

    // ---------------------------------------------------- helpers
    void DeleteFragments();
    // Clears as ClearMessage does; the stored markup stays when bKeepMarkup.
    void ClearFragments(bool bKeepMarkup);
    void PointStyleAtStrings();
    void SetFontProxy();
    Link* LinkAt(double x, double y);

    std::vector<Fragment> m_fragments;
    bool m_bContentValid = false;
    MGLBoundRect m_rectContent = {0, 0, 0, 0};
    uint32_t m_msecTotal = 0;
    uint32_t m_msecCursor = 0;
    uint32_t m_msecDisplay = 0;
    int32_t m_nSpeed = 256;
    SSystem::SString m_strFace;
    SSystem::SString m_strRubyFace;
    SSystem::SString m_strProhibition;
    MessageStyle m_style;
    SSystem::SSmartReference<MGLSkinManager> m_refSkin;
    MGLLetteringContext m_context;
    MGLLetteringDecoration m_decoration;
    SSystem::SString m_strFaceCurrent;
    MGLFontStyle m_fontCurrent;
    // Fonts made for the styles met so far (a font is costly to make, and a
    // new one starts with a cold glyph cache); m_pFont is one of them.
    struct CachedFont {
        SSystem::SString strFace;
        uint32_t nStyles = 0;
        int32_t nSize = 0;
        MGLFont font;
    };
    static constexpr size_t kMessageFontCacheSize = 8;
    // The cached font of the style (made when missing); never null.
    MGLFont* FontFor(const MGLFontStyle& style);
    std::vector<std::unique_ptr<CachedFont>> m_fonts;
    MGLFont* m_pFont = nullptr;
    SSystem::SXMLDocument m_markup;
    Link* m_pHover = nullptr;
    LinkCallback m_pfnLinkCallback = nullptr;
    void* m_pLinkContext = nullptr;
};

}  // namespace MirelGL
