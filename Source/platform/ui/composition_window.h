// The composition window: while the input method composes on the spot, the
// window service shows the text being composed itself, as the home system's
// input method does, in a small window over the client area: at the caret
// point (kCfsPoint) or at the top-left of the area (kCfsRect, lines wrapped
// at the area's width) that the client asked for with
// SetImeCompositionForm, in the face and height it asked for (the default
// face and a 16-pixel cell otherwise). The text is drawn dark on white with
// a dotted line under it. Pixels are 32-bit B, G, R, x words, rows top-down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window_service.h"

namespace Platform {

// The cell height used when the client asked for none.
constexpr int32_t kCompositionDefaultCell = 16;
constexpr uint32_t kCompositionFace = 0xFFFFFF;
constexpr uint32_t kCompositionText = 0x000000;

struct CompositionImage {
    WindowRect rect;  // client coordinates
    std::vector<uint32_t> pixels;
    std::u16string text;
    int32_t lines = 0;
    int32_t cellHeight = 0;  // the height of one line's cell
    std::string fontFamily;  // the family the face request matched
};

// Lays out and draws the composition string for the form; an empty text
// gives an empty image (nothing shown).
CompositionImage DrawCompositionWindow(const std::u16string& text, const ImeCompositionForm& form);

// What a window's composition window shows now (shown false when hidden),
// and how often it was drawn.
struct DrawnComposition {
    bool shown = false;
    CompositionImage image;
    WindowRect screen;  // where it is on the screen
    uint32_t draws = 0;
};
DrawnComposition GetDrawnComposition(WindowHandle window);

}  // namespace Platform
