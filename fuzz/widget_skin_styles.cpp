// The scroll-bar, frame and progress-bar skin readers over style elements
// from outside data, with a skin manager that holds a few small pictures
// ("a", "b", "c"): the records read must keep their sizes within the skin
// cap and their rectangles inside their images. A scroll bar made from the
// element is stretched to its "width", dragged, wheeled and painted; a frame
// is composed at its "width" and "height" and a progress bar at its "width"
// (both held to 1,024 here, to keep each input quick), moved by the "bar"
// children and painted; the frame's inner rectangle and the bar's shown
// part must lie inside their images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using namespace MirelGL;

namespace {

// Built on the first call and kept for the whole run: every input shares this one manager, so
// state left in it by one input is seen by the next.
MGLSkinManager* StyleFuzzManager() {
    static MGLSkinManager* s_pManager = [] {
        auto* p = new MGLSkinManager();
        // Each src needs an entry of the same name in the file list below; change the two
        // together.
        const char index[] =
            "<skin><resource><image id=\"a\" src=\"a.png\"/><image id=\"b\" src=\"b.png\"/>"
            "<image id=\"c\" src=\"c.png\"/></resource></skin>";
        // A failed load aborts at once, since without the pictures the rectangle checks would have
        // nothing to measure against.
        if (skin_test::ReadSkin(*p,
                                {{"system.inf", skin_test::TextBytes(index)},
                                 {"a.png", skin_test::SolidPng(24, 8, 0xFF3060A0, 0xFFFFFFFF)},
                                 {"b.png", skin_test::SolidPng(6, 6, 0xFFE0C040)},
                                 {"c.png", skin_test::SolidPng(8, 40, 0xFF20C040, 0xFF000000)}},
                                true) != 0) {
            std::abort();
        }
        return p;
    }();
    return s_pManager;
}

// Both ends of the cap are allowed.
bool StyleFuzzHeld(int32_t n) {
    return n >= -kScrollBarMaxCoordinate && n <= kScrollBarMaxCoordinate;
}

// A null pRect means there is no rectangle to check, and returning then also keeps pImage from
// being used. A set pRect must come with an image and point at the record's own rect.
void StyleFuzzCheckRef(const MGLSkinImageRef& ref) {
    if (ref.pRect == nullptr) {
        return;
    }
    const MGLSize size = ref.pImage->GetImageSize();
    // The sums are made in 64 bits, so a huge x plus width cannot wrap and pass. In an image 24
    // wide, x 20 with width 4 passes (24) and width 5 aborts (25).
    if (ref.pRect != &ref.rect || ref.rect.x < 0 || ref.rect.y < 0 || ref.rect.width <= 0 ||
        ref.rect.height <= 0 || int64_t{ref.rect.x} + ref.rect.width > size.width ||
        int64_t{ref.rect.y} + ref.rect.height > size.height) {
        std::abort();
    }
}

// The frame and the progress bar made from the style, checked and painted
// onto the page.
void StyleFuzzFrameAndProgress(MGLSkinManager* pManager, SSystem::SXMLDocument* pStyle,
                               MGLSprite* pPage) {
    // A remainder, not a clamp: 1,024 stays, 1,025 becomes 0 and 3,000 becomes 950. A negative
    // remainder is possible too, hence the std::max calls below.
    const auto nWidth = static_cast<int32_t>(pStyle->GetAttributeNumber(u"width", 0) % 1025);
    const auto nHeight = static_cast<int32_t>(pStyle->GetAttributeNumber(u"height", 0) % 1025);

    MGLSpriteFrame::Pieces pieces;
    MGLSpriteFrame::ReadSkinPieces(pManager, &pieces, pStyle);
    for (const MGLSkinImageRef& ref : pieces.piece) {
        StyleFuzzCheckRef(ref);
    }
    auto* pFrame = new MGLSpriteFrame();
    pFrame->SetRequestedSize(nWidth, nHeight);
    pFrame->SetSkinPieces(pieces);
    const MGLRect inner = pFrame->GetInnerRect();
    // No composed image means nothing to compare. The image may be smaller than requested but not
    // larger, and the inner rectangle may be empty, unlike a piece's.
    if (MGLImageObject* pImage = pFrame->GetComposedImage()) {
        const MGLSize size = pImage->GetImageSize();
        if (size.width > std::max(nWidth, 0) || size.height > std::max(nHeight, 0) || inner.x < 0 ||
            inner.y < 0 || inner.width < 0 || inner.height < 0 ||
            int64_t{inner.x} + inner.width > size.width ||
            int64_t{inner.y} + inner.height > size.height) {
            std::abort();
        }
    }
    pPage->AttachChild(pFrame);

    MGLProgressBarSkin skin;
    MGLSpriteProgressBar::ReadSkin(pManager, &skin, pStyle);
    // Pointers, not copies, so that the check sees the very records ReadSkin filled, whose pRect
    // must equal the address of their own rect.
    const MGLSkinImageRef* const refs[6] = {&skin.trackLeft, &skin.trackWay, &skin.trackRight,
                                            &skin.barLeft,   &skin.barWay,   &skin.barRight};
    for (const MGLSkinImageRef* pRef : refs) {
        StyleFuzzCheckRef(*pRef);
    }
    if (!StyleFuzzHeld(skin.barX) || !StyleFuzzHeld(skin.barY)) {
        std::abort();
    }
    auto* pBar = new MGLSpriteProgressBar();
    pBar->SetLengths(nWidth, nWidth);
    pBar->SetSkin(skin);
    pBar->SetScrollRange(static_cast<int32_t>(pStyle->GetAttributeNumber(u"range", 256)), 0);
    pBar->SetScrollPos(static_cast<int32_t>(pStyle->GetAttributeNumber(u"pos", 0)), 0);
    // "pos" comes unbounded from the element, so a negative one must have been corrected by now.
    if (pBar->GetScrollPos(0) < 0) {
        std::abort();
    }
    // Every child goes in, whatever its type or name, after the range and position are set, so the
    // children act on a bar that already has both.
    for (uint32_t i = 0; i < pStyle->GetChildCount(); ++i) {
        pBar->ParseSkinElement(pStyle->GetChildAt(i), nullptr);
    }
    MGLRect shown;
    // False means no part of the bar shows. When it is true, the part must be non-empty and the
    // bar must have an image to measure.
    if (pBar->GetShownBarRect(&shown)) {
        const MGLSize size = pBar->GetBarImage()->GetImageSize();
        if (shown.x < 0 || shown.y < 0 || shown.width <= 0 || shown.height <= 0 ||
            int64_t{shown.x} + shown.width > size.width ||
            int64_t{shown.y} + shown.height > size.height) {
            std::abort();
        }
    }
    // The bounds are compared with nothing; the call just runs their computation on the bar's
    // final state.
    MGLBoundRect bounds;
    pBar->GetBounds(&bounds);
    pPage->AttachChild(pBar);
}

}  // namespace

// One style element drives everything: it is read as a scroll-bar skin, then as frame and
// progress-bar skins, and the three sprites end up on one page that is painted once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MGLSkinManager* pManager = StyleFuzzManager();
    SSystem::SXMLDocument document;
    if (document.ReadBytes(data, static_cast<uint32_t>(size), nullptr) != 0) {
        return 0;
    }
    SSystem::SXMLDocument* pStyle = nullptr;
    // Stops at the first element child, passing over other nodes before it; later elements are
    // ignored.
    for (uint32_t i = 0; i < document.GetChildCount() && pStyle == nullptr; ++i) {
        SSystem::SXMLDocument* p = document.GetChildAt(i);
        if (p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            pStyle = p;
        }
    }
    if (pStyle == nullptr) {
        return 0;
    }
    MGLScrollBarSkin skin;
    MGLScrollBarSkin::ReadXML(pManager, &skin, pStyle);
    const MGLRect rects[2] = {skin.rectStretch, skin.rectProgressStretch};
    for (const MGLRect& r : rects) {
        if (!StyleFuzzHeld(r.x) || !StyleFuzzHeld(r.y) || !StyleFuzzHeld(r.width) ||
            !StyleFuzzHeld(r.height)) {
            std::abort();
        }
    }
    if (!StyleFuzzHeld(skin.trackLeft) || !StyleFuzzHeld(skin.trackTop) ||
        !StyleFuzzHeld(skin.trackRight) || !StyleFuzzHeld(skin.trackBottom)) {
        std::abort();
    }
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        StyleFuzzCheckRef(skin.imgBar[i]);
        StyleFuzzCheckRef(skin.imgColumn[i]);
        StyleFuzzCheckRef(skin.imgProgress[i]);
    }
    MGLSprite page;
    auto* pBar = new MGLSpriteScrollBar();
    pBar->SetSkin(skin);
    pBar->SetLength(static_cast<int32_t>(pStyle->GetAttributeNumber(u"width", 0)));
    pBar->SetScrollRange(static_cast<int32_t>(pStyle->GetAttributeNumber(u"range", 100)), 0);
    pBar->SetScrollPageSize(static_cast<int32_t>(pStyle->GetAttributeNumber(u"page", 10)), 0);
    for (uint32_t i = 0; i < pStyle->GetChildCount(); ++i) {
        pBar->ParseSkinElement(pStyle->GetChildAt(i), nullptr);
    }
    page.AttachChild(pBar);
    const MGLBoundRect track = pBar->GetTrackRect();
    // One unit in from the track's corner, so the press falls inside any track larger than that.
    const double x = track.left + 1, y = track.top + 1;
    page.OnButtonDown(x, y, 0);
    page.OnMouseMove(x + 7, y + 7, 0);
    // Far outside the 32-bit range in both directions, so the drag must limit the coordinates
    // before turning them into integers.
    page.OnMouseMove(-1e300, 1e300, 0);
    page.OnButtonUp(x, y, 0);
    page.OnMouseWheel(-256 * 3, x, y, 0);
    page.OnKeyDown(0x25, 0);
    page.OnKeyDown(0x28, 0);
    // Feeds back the position that the events above produced, so the check covers their result as
    // well.
    pBar->SetScrollPos(pBar->GetScrollPos(0), 0);
    if (pBar->GetScrollPos(0) < 0) {
        std::abort();  // SetScrollPos never gives a negative position
    }
    StyleFuzzFrameAndProgress(pManager, pStyle, &page);
    // Much smaller than the sprites can be (up to 1,024 a side), so painting has to clip.
    MGLImage target;
    target.CreateImage(40, 40, formatARGB, 32, 0, 1, 0);
    MGLPaintContext context;
    page.PrepareFrame();
    page.PreparePaint(0);
    // Painting needs an attached target; Finish comes before the detach, while the target is still
    // there.
    if (context.AttachTargetImage(&target, nullptr, nullptr) == 0) {
        page.Paint(&context, nullptr, 0);
        context.Finish();
        context.DetachTargetImage();
    }
    return 0;
}
