// The scrolling text view: a long marked-up text in a window of fixed size
// that scrolls vertically. The text is split into lines at line feeds and
// "br" elements; each line becomes a message sprite of its own, made when it
// first comes into view and placed as a child at its position less the
// scroll position. Lines below the view are never laid out; lines scrolled
// away lose their sprite but keep their measured height. The view scrolls by
// dragging, by the wheel and through an attached scroll bar, whose listener
// it is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_message.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSpriteSmartTextView : public MGLSprite, public MGLSpriteScrollListener {
    VSL_DECLARE_DYNAMIC(MGLSpriteSmartTextView)
public:
    // Scroll directions of the sprite core.
    enum : int32_t { scrollDefault = 0, scrollHorz = 1, scrollVert = 2 };

    struct Line {
        MGLSpriteMessage* pSprite = nullptr;  // owned
        SSystem::SXMLDocument nodes;
        int32_t y = -1;
        int32_t height = -1;  // -1: never laid out
    };

    // The binary form of the style: the message style without the view
    // action (212 bytes).
    static constexpr uint32_t kStyleBinarySize = 212;

    MGLSpriteSmartTextView();
    MGLSpriteSmartTextView(const MGLSpriteSmartTextView& other);
    MGLSpriteSmartTextView& operator=(const MGLSpriteSmartTextView&) = delete;
    ~MGLSpriteSmartTextView() override;

    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    bool GetBounds(MGLBoundRect* pRect) override;
    SSystem::SString GetText() override;
    void SetText(const SSystem::SString& strText) override;
    // The face (resolved as a face list) for text and ruby; the size is
    // ignored.
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override;
    int32_t GetScrollPos(int32_t iDirection) override;
    // Not held to the content: the drag and the wheel hold the position.
    void SetScrollPos(int32_t nPos, int32_t iDirection) override;
    int32_t GetScrollRange(int32_t iDirection) override;
    // Directions 0 and 2 attach (or detach) the vertical bar; a scroll-bar
    // sprite attached also gets the view as its scroll listener.
    void AttachScrollBar(MGLSprite* pScrollBar, int32_t iDirection) override;
    void DetachScrollBar(MGLSprite* pScrollBar, int32_t iDirection) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    // The bar's position (direction 0) becomes the vertical position; false.
    bool OnScroll(MGLSpriteScrollBar* pScrollBar, int32_t nCode) override;

    // Takes the text style, ruby font and link decorations (not the view
    // action); a ruby size of 0 becomes two fifths of the text size.
    void SetMessageStyle(const MGLSpriteMessage::MessageStyle* pStyle);
    void AttachSkin(MGLSkinManager* pSkin);
    // With bBuffered, an off-screen buffer of that size (depth 32); the
    // buffer's error when it cannot be made, else 0.
    int SetViewSize(int32_t nWidth, int32_t nHeight, bool bBuffered);
    void ReleaseViewSize();
    int32_t GetContentHeight();

    int32_t GetViewWidth() const { return m_nViewWidth; }
    int32_t GetViewHeight() const { return m_nViewHeight; }
    int32_t GetLinePitch() const;
    uint32_t GetLineCount() const { return static_cast<uint32_t>(m_lines.size()); }
    const Line* GetLine(uint32_t i) const {
        return i < m_lines.size() ? m_lines[i].get() : nullptr;
    }
    const MGLSpriteMessage::MessageStyle& GetMessageStyle() const { return m_style; }
    MGLSprite* GetScrollBar() const { return m_refScrollBar.Get(); }
    bool IsDragging() const { return m_bDragging; }

protected:
    void PointStyleAtStrings();
    void DeleteLines();
    void SplitLines();
    void LayoutVisibleLines();
    void ClampPosition();
    void UpdateScrollBar();

    SSystem::SString m_strFace;
    SSystem::SString m_strRubyFace;
    SSystem::SString m_strProhibition;
    MGLSpriteMessage::MessageStyle m_style;  // (its view action unused)
    SSystem::SSmartReference<MGLSkinManager> m_refSkin;
    int32_t m_nViewWidth = 0;
    int32_t m_nViewHeight = 0;
    int32_t m_nScrollX = 0;
    int32_t m_nScrollY = 0;
    SSystem::SString m_strText;
    std::vector<std::unique_ptr<Line>> m_lines;
    SSystem::SSmartReference<MGLSprite> m_refScrollBar;
    bool m_bDragging = false;
    MGLRealPoint m_ptLast = {0.0, 0.0};
};

}  // namespace MirelGL
