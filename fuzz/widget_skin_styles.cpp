// The scroll-bar skin reader over style elements from outside data, with a
// skin manager that holds a few small pictures ("a", "b", "c"): the record
// read must keep its sizes within the skin cap and its rectangles inside
// their images; a scroll bar made from it is stretched to the element's
// "width", dragged, wheeled and painted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/dizadada/sprite/mglx_skin_manager.h"
#include "common/dizadada/sprite/mglx_sprite.h"
#include "common/dizadada/sprite/mglx_sprite_scroll_bar.h"
#include "common/mirelgl/image/mgl_image.h"
#include "common/mirelgl/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using namespace MirelGL;

namespace {

MGLSkinManager* StyleFuzzManager() {
    static MGLSkinManager* s_pManager = [] {
        auto* p = new MGLSkinManager();
        const char index[] =
            "<skin><resource><image id=\"a\" src=\"a.png\"/><image id=\"b\" src=\"b.png\"/>"
            "<image id=\"c\" src=\"c.png\"/></resource></skin>";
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

bool StyleFuzzHeld(int32_t n) {
    return n >= -kScrollBarMaxCoordinate && n <= kScrollBarMaxCoordinate;
}

void StyleFuzzCheckRef(const MGLSkinImageRef& ref) {
    if (ref.pRect == nullptr) {
        return;
    }
    const MGLSize size = ref.pImage->GetImageSize();
    if (ref.pRect != &ref.rect || ref.rect.x < 0 || ref.rect.y < 0 || ref.rect.width <= 0 ||
        ref.rect.height <= 0 || int64_t{ref.rect.x} + ref.rect.width > size.width ||
        int64_t{ref.rect.y} + ref.rect.height > size.height) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MGLSkinManager* pManager = StyleFuzzManager();
    SSystem::SXMLDocument document;
    if (document.ReadBytes(data, static_cast<uint32_t>(size), nullptr) != 0) {
        return 0;
    }
    SSystem::SXMLDocument* pStyle = nullptr;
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
    const double x = track.left + 1, y = track.top + 1;
    page.OnButtonDown(x, y, 0);
    page.OnMouseMove(x + 7, y + 7, 0);
    page.OnMouseMove(-1e300, 1e300, 0);
    page.OnButtonUp(x, y, 0);
    page.OnMouseWheel(-256 * 3, x, y, 0);
    page.OnKeyDown(0x25, 0);
    page.OnKeyDown(0x28, 0);
    pBar->SetScrollPos(pBar->GetScrollPos(0), 0);
    if (pBar->GetScrollPos(0) < 0) {
        std::abort();  // SetScrollPos never gives a negative position
    }
    MGLImage target;
    target.CreateImage(40, 40, formatARGB, 32, 0, 1, 0);
    MGLPaintContext context;
    page.PrepareFrame();
    page.PreparePaint(0);
    if (context.AttachTargetImage(&target, nullptr, nullptr) == 0) {
        page.Paint(&context, nullptr, 0);
        context.Finish();
        context.DetachTargetImage();
    }
    return 0;
}
