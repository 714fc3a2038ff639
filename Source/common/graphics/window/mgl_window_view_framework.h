// The view framework every window embeds: it holds the window's view
// producer and drives a frame through it (the client's views, the direct
// pass over the whole client area with the exterior background around the
// display, then the present).
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/graphics/window/mgl_secondary_view_producer.h"
#include "common/graphics/window/mgl_window_view_producer.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLGenericWindow;
class MGLImageObject;
class MGLPaintContextInterface;

struct QGX_EXPORT MGLWindowViewFramework {
    // Exterior flags.
    enum : int32_t { exteriorFillColor = 1, exteriorStretch = 2 };

    // One tile of an exterior image: where its top-left corner goes and the
    // scale it is drawn at.
    struct Tile {
        double x = 0, y = 0, scale = 1;
    };
    // One band around the display area and what fills it.
    struct Band {
        MGLWindowRect rect;
        MGLImageObject* pImage = nullptr;  // its own image or the tile
        double scale = 1;
        std::vector<Tile> tiles;
    };

    ~MGLWindowViewFramework();

    void SetExterior(uint32_t nFlags, uint32_t rgbColor, MGLImageObject* pTile,
                     MGLImageObject* pLeft, MGLImageObject* pRight, MGLImageObject* pUpper,
                     MGLImageObject* pUnder);
    // One frame's drawing, into the layered images p and q when given.
    void Render(MGLGenericWindow* pWindow, MGLImageObject* p, MGLImageObject* q);
    void Present(MGLGenericWindow* pWindow, bool fVSync);
    // The exterior background around the display area: each band filled
    // with the colour (exteriorFillColor), then its image or the tile
    // tiled over it, anchored at the display.
    void DrawExterior(MGLGenericWindow* pWindow, MGLPaintContextInterface* pContext);
    // The bands around the display rectangle V inside the render rectangle
    // R (left, right, upper, under; empty ones left out) and their tiles.
    std::vector<Band> ExteriorBands(const MGLWindowRect& R, const MGLWindowRect& V) const;
    // The tiles of a w x h tile over x0, y0 - x1, y1, ending exactly at x1
    // (y1) when anchored at the end.
    static std::vector<Tile> TileRect(double x0, double y0, double x1, double y1, double w,
                                      double h, double scale, bool fEndX, bool fEndY);
    // The secondary producer of the calling thread's current pass (null for
    // the primary producer's).
    static VSLObject* GetCurrentSecondaryViewProducer() {
        return MGLSecondaryViewProducer::GetCurrent();
    }

    MGLWindowViewProducer* pProducer = nullptr;
    bool fOwned = false;
    int32_t m_nExteriorFlags = 0;
    uint32_t m_rgbExterior = 0;
    SSystem::SSmartReference<MGLImageObject> m_refTile, m_refLeft, m_refRight, m_refUpper,
        m_refUnder;
};

}  // namespace MirelGL
