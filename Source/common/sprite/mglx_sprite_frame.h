// The skinned frame: a frame or window background laid out from nine skin
// pieces (four corners, four edges and a centre pane), the edges and the
// pane repeated in whole tiles of the pane's size to fill a requested size,
// and composed once into an ARGB image that becomes the sprite's image.
//
// Sizes from skins (requested sizes, piece sizes) are held within 32,768
// pixels, layout products are computed in 64 bits, and a composed image is
// made only up to kFrameMaxComposedPixels.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

// The largest requested size or piece size a frame takes from a skin.
inline constexpr int32_t kFrameMaxCoordinate = 32768;
// The most pixels of a composed frame image (a larger frame gets none).
inline constexpr int64_t kFrameMaxComposedPixels = int64_t{1} << 24;

class QGX_EXPORT MGLSpriteFrame : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteFrame)
public:
    // The pieces in their order.
    enum : int32_t {
        pieceUpperLeft = 0,
        pieceUpper = 1,
        pieceUpperRight = 2,
        pieceLeft = 3,
        piecePane = 4,
        pieceRight = 5,
        pieceUnderLeft = 6,
        pieceUnder = 7,
        pieceUnderRight = 8,
    };
    static constexpr int32_t kPieceCount = 9;

    struct QGX_EXPORT Pieces {
        MGLSkinImageRef piece[kPieceCount];
    };

    MGLSpriteFrame() = default;
    // The sprite's copy with the same pieces and requested size, composed
    // anew.
    MGLSpriteFrame(const MGLSpriteFrame& other);
    MGLSpriteFrame& operator=(const MGLSpriteFrame&) = delete;
    ~MGLSpriteFrame() override;

    MGLObject* Duplicate() override;

    // Under the lock: copies the pieces, points the references at their
    // images, then Rebuild.
    void SetSkinPieces(const Pieces& pieces);
    const Pieces& GetSkinPieces() const { return m_pieces; }
    // Composes the image again from the pieces whose images still live.
    void Rebuild();
    // The requested size, held to 0 to 32,768 (no rebuild).
    void SetRequestedSize(int32_t nWidth, int32_t nHeight);
    MGLSize GetRequestedSize() const { return m_sizeRequested; }
    // The area inside the corners and edges, as the last composition laid
    // it out (all 0 when nothing could be composed).
    MGLRect GetInnerRect() const { return m_rectInner; }
    MGLImageObject* GetComposedImage() const { return m_pComposed; }

    // Reads the "image" child of a style element over the pieces: each of
    // the nine attributes replaces its piece, an absent one resets it.
    // Without an "image" child nothing changes.
    static void ReadSkinPieces(MGLSkinManager* pManager, Pieces* pPieces,
                               const SSystem::SXMLDocument* pStyle);
    // A frame from a skin control element: the style its "style" attribute
    // names, then its own "style" child, over empty pieces; the requested
    // size from "width" and "height"; built under its lock. Null when either
    // size is 0 (or no control is given).
    static MGLSpriteFrame* CreateFromControl(MGLSkinManager* pManager,
                                             const SSystem::SXMLDocument* pControl);

protected:
    // The size of a piece for the layout, held to 0 to 32,768.
    MGLSize PieceSize(int32_t i) const;

    MGLImageObject* m_pComposed = nullptr;  // owned
    SSystem::SSmartReference<MGLImageObject> m_refPiece[kPieceCount];
    Pieces m_pieces;
    MGLSize m_sizeRequested = {0, 0};
    MGLRect m_rectInner = {0, 0, 0, 0};
};

}  // namespace MirelGL
