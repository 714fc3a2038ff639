/*
 * Drives one frame of a window through its view producer and lays out the background around the
 * display area. Render holds the window's lock while the paint interfaces prepare, the view pass
 * runs and then the direct pass, where DrawExterior comes before the client's direct paint so that
 * the paint lands on top. ExteriorBands cuts the area around the display into bands and TileRect
 * places the image copies in them. The exterior images are shared state, changed and read under
 * the global lock. Present is a separate step that Render does not take.
 */
#include "common/graphics/window/mgl_window_view_framework.h"

#include "common/image/mgl_image_object.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

namespace {
// A producer's render context is a 3D render context (a paint context first).
S3DRenderContextInterface* FrameworkRenderContextOf(MGLRenderContext* pContext) {
    // The cast does not adjust the address, so it holds only if the producer made pContext from an
    // S3DRenderContextInterface pointer, as ZavraContextOf does.
    return reinterpret_cast<S3DRenderContextInterface*>(pContext);
}
}  // namespace

MGLWindowViewFramework::~MGLWindowViewFramework() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    m_refTile.SetObject(nullptr);
    m_refLeft.SetObject(nullptr);
    m_refRight.SetObject(nullptr);
    m_refUpper.SetObject(nullptr);
    m_refUnder.SetObject(nullptr);
}

// A null image clears that reference; a side without its own image then falls back to the tile in
// ExteriorBands. The five references change under one hold of the lock, so DrawExterior sees
// either the old set or the new one.
void MGLWindowViewFramework::SetExterior(uint32_t nFlags, uint32_t rgbColor, MGLImageObject* pTile,
                                         MGLImageObject* pLeft, MGLImageObject* pRight,
                                         MGLImageObject* pUpper, MGLImageObject* pUnder) {
    m_nExteriorFlags = static_cast<int32_t>(nFlags);
    m_rgbExterior = rgbColor;
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    m_refTile.SetObject(pTile);
    m_refLeft.SetObject(pLeft);
    m_refRight.SetObject(pRight);
    m_refUpper.SetObject(pUpper);
    m_refUnder.SetObject(pUnder);
}

// Fills the area row by row from a start at or before its top-left corner. Unanchored tiles may
// stick out past x1 or y1, end-anchored ones before x0 or y0.
std::vector<MGLWindowViewFramework::Tile> MGLWindowViewFramework::TileRect(double x0, double y0,
                                                                           double x1, double y1,
                                                                           double w, double h,
                                                                           double scale, bool fEndX,
                                                                           bool fEndY) {
    std::vector<Tile> tiles;
    // With a zero or negative size the backward loops below would not end.
    if (w <= 0 || h <= 0) {
        return tiles;
    }
    double startX = x0, y = y0;
    if (fEndX) {
        // For x0 = 0, x1 = 250 and w = 100 the start goes from 150 to 50 to -50, so tiles at -50,
        // 50 and 150 end exactly at 250.
        startX = x1 - w;
        while (startX > x0) {
            startX -= w;
        }
    }
    if (fEndY) {
        y = y1 - h;
        while (y > y0) {
            y -= h;
        }
    }
    // The 0.1 keeps rounding in a scaled size from adding a tile that would begin within a tenth
    // of a pixel of the end. The cap bounds the list when a tiny image meets a large band.
    for (; y1 > y + 0.1 && tiles.size() < 65536; y += h) {
        for (double x = startX; x + 0.1 < x1 && tiles.size() < 65536; x += w) {
            tiles.push_back(Tile{x, y, scale});
        }
    }
    return tiles;
}

// Left and right take the full height of R, upper and under just the width of V, so no corner is
// covered by two bands. With R 800 x 600 and V 600 x 600 at 100, 0, left spans x 0 to 100, right
// 700 to 800, and the other two have height 0 and are skipped.
std::vector<MGLWindowViewFramework::Band> MGLWindowViewFramework::ExteriorBands(
    const MGLWindowRect& R, const MGLWindowRect& V) const {
    std::vector<Band> bands;
    MGLImageObject* pTile = m_refTile.Get();
    // The left and upper bands end at the display and so anchor at their end; the other two start
    // at it. A tile that overhangs its band therefore does so away from the display or along its
    // edge, not over it.
    struct Spec {
        MGLWindowRect rect;
        MGLImageObject* pImage;
        bool horizontal;  // upper and under: scaled by width
        bool endX, endY;
    } specs[] = {
        {{0, 0, V.x, R.h}, m_refLeft.Get(), false, true, false},
        {{V.x + V.w, 0, R.w - (V.x + V.w), R.h}, m_refRight.Get(), false, false, false},
        {{V.x, 0, V.w, V.y}, m_refUpper.Get(), true, false, true},
        {{V.x, V.y + V.h, V.w, R.h - (V.y + V.h)}, m_refUnder.Get(), true, false, false},
    };
    for (const Spec& s : specs) {
        if (s.rect.w <= 0 || s.rect.h <= 0) {
            continue;
        }
        Band band;
        band.rect = s.rect;
        band.pImage = s.pImage != nullptr ? s.pImage : pTile;
        if (band.pImage != nullptr) {
            MGLImageBufferInfo info;
            mglInitImageBufferInfo(&info);
            // An image that gives no information or has no size leaves the tiles empty, but the
            // band is still returned for the colour fill.
            if (band.pImage->GetImageInfo(&info) == 0 && info.width > 0 && info.height > 0) {
                // One factor serves both axes, which keeps the image's proportions: a 50 x 200
                // left image in a band 600 high is scaled by 3, so its tiles are 150 wide.
                if (m_nExteriorFlags & exteriorStretch) {
                    band.scale = s.horizontal ? static_cast<double>(s.rect.w) / info.width
                                              : static_cast<double>(s.rect.h) / info.height;
                }
                band.tiles = TileRect(s.rect.x, s.rect.y, s.rect.x + s.rect.w, s.rect.y + s.rect.h,
                                      info.width * band.scale, info.height * band.scale, band.scale,
                                      s.endX, s.endY);
            }
        }
        bands.push_back(band);
    }
    return bands;
}

void MGLWindowViewFramework::Render(MGLGenericWindow* pWindow, MGLImageObject* p,
                                    MGLImageObject* q) {
    if (pProducer == nullptr) {
        return;
    }
    pWindow->LockAt(__FILE__, __LINE__, -1);
    // the primary producer's pass: no secondary view is current
    MGLSecondaryViewProducer::SetCurrent(nullptr);
    if (pWindow->m_pPaintInterface != nullptr) {
        pWindow->m_pPaintInterface->PreparePaint(pWindow);
    }
    if (pWindow->m_pDirectPaintInterface != nullptr) {
        pWindow->m_pDirectPaintInterface->PreparePaint(pWindow);
    }
    // The views: for a stereo producer view 0 then view 1, else the mono
    // view (-1), each from a reset transformation.
    MGLRenderContext* pContext = pProducer->BeginPaint(pWindow, 1, nullptr, p, q, nullptr, nullptr);
    if (pContext != nullptr && pWindow->m_pPaintInterface != nullptr) {
        S3DRenderContextInterface* pRender = FrameworkRenderContextOf(pContext);
        if (pProducer->IsStereoView()) {
            pRender->SelectParallaxView(0);
            pRender->ResetTransformation();
            pWindow->m_pPaintInterface->Paint(pWindow, pContext);
            // View 1 is reset and painted by the shared lines after the branch, so a stereo frame
            // calls Paint twice.
            pRender->SelectParallaxView(1);
        } else {
            pRender->SelectParallaxView(-1);
        }
        pRender->ResetTransformation();
        pWindow->m_pPaintInterface->Paint(pWindow, pContext);
    }
    // Called even when BeginPaint gave no context, since a producer may do its work between the
    // passes here, such as scaling the display image to the client size. EndDirectPaint below, in
    // contrast, needs a context.
    pProducer->EndPaint(pWindow, pContext, 1);
    // The direct pass: the exterior background, then the direct paint, for
    // each view of a stereo producer.
    pContext = pProducer->BeginDirectPaint(pWindow, 1, nullptr, p, q, nullptr, nullptr);
    if (pContext != nullptr) {
        S3DRenderContextInterface* pRender = FrameworkRenderContextOf(pContext);
        if (pProducer->IsStereoView()) {
            pRender->SelectParallaxView(0);
            pRender->ResetTransformation();
            DrawExterior(pWindow, pRender);
            if (pWindow->m_pDirectPaintInterface != nullptr) {
                pWindow->m_pDirectPaintInterface->Paint(pWindow, pContext);
            }
            pRender->SelectParallaxView(1);
        } else {
            pRender->SelectParallaxView(-1);
        }
        pRender->ResetTransformation();
        DrawExterior(pWindow, pRender);
        if (pWindow->m_pDirectPaintInterface != nullptr) {
            pWindow->m_pDirectPaintInterface->Paint(pWindow, pContext);
        }
        pProducer->EndDirectPaint(pWindow, pContext, 1);
    }
    pWindow->Unlock();
}

void MGLWindowViewFramework::DrawExterior(MGLGenericWindow* pWindow,
                                          MGLPaintContextInterface* pContext) {
    MGLWindowRect R, V;
    // A failure here skips just the background; Render still goes on to the direct paint.
    if (pWindow->GetInternalDisplayPosition(R, V) != 0) {
        return;
    }
    // The images are read under the global lock that SetExterior takes.
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    for (const Band& band : ExteriorBands(R, V)) {
        if (m_nExteriorFlags & exteriorFillColor) {
            pContext->FillRectangle(band.rect.x, band.rect.y, band.rect.w, band.rect.h,
                                    m_rgbExterior, 0, 0);
        }
        for (const Tile& tile : band.tiles) {
            MGLAffine affine(static_cast<float>(tile.scale), 0, 0, static_cast<float>(tile.scale),
                             static_cast<float>(tile.x), static_cast<float>(tile.y));
            MGLPaintParam param{};
            param.pAffine = &affine;
            pContext->DrawImage(param, band.pImage, nullptr);
        }
    }
}

void MGLWindowViewFramework::Present(MGLGenericWindow* pWindow, bool fVSync) {
    if (pProducer != nullptr) {
        pProducer->Present(pWindow, fVSync, 0);
    }
}

}  // namespace MirelGL
