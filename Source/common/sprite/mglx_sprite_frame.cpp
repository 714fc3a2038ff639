/*
 * Composes a nine-piece skinned background into one ARGB image and hands it to the base sprite as
 * its image. ReadSkinPieces turns style elements into piece references, CreateFromControl layers
 * two styles and builds a frame from them, and SetSkinPieces ends in Rebuild, which does the
 * layout and the pixel work. The raw image pointers in m_pieces are refreshed from m_refPiece at
 * each Rebuild, so the references decide which images still count. SetRequestedSize only stores
 * the size, so it has to come before SetSkinPieces or be followed by Rebuild to take effect.
 */
#include "common/sprite/mglx_sprite_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFrame, "MirelGL::MGLSpriteFrame", MirelGL::MGLSprite)

namespace MirelGL {

const bool g_bSpriteFrameRegistered = MGLRegisterObjectClass<MGLSpriteFrame>();

namespace {

// Indexed by the piece enumerators, so the order here must match theirs; ReadSkinPieces looks each
// name up as an attribute of the image element.
const char16_t* const kFramePieceNames[MGLSpriteFrame::kPieceCount] = {
    u"upper_left", u"upper",      u"upper_right", u"left",       u"pane",
    u"right",      u"under_left", u"under",       u"under_right"};

// Clamps instead of rejecting: -5 gives 0 and 40000 gives 32768. The narrowing cast is exact
// because the clamp comes first.
int32_t FrameHold(int64_t n) {
    return static_cast<int32_t>(std::clamp<int64_t>(n, 0, kFrameMaxCoordinate));
}

// Draws a piece with its corner at (x, y); nothing without an image.
void FrameDrawPiece(MGLPaintContext* pContext, const MGLSkinImageRef& ref, int64_t x, int64_t y) {
    if (ref.pImage == nullptr) {
        return;
    }
    MGLPaintParam param = {};
    param.ptPaint = MGLPoint{static_cast<int32_t>(x), static_cast<int32_t>(y)};
    pContext->DrawImage(param, ref.pImage, ref.pRect);
}

}  // namespace

#define FRAME_SPRITE_LOCK() MGLSpriteLockScope frameLock_(this, __LINE__)

// Composes an image of its own rather than taking over the other frame's, since each frame deletes
// its m_pComposed.
MGLSpriteFrame::MGLSpriteFrame(const MGLSpriteFrame& other)
    : MGLSprite(other), m_pieces(other.m_pieces), m_sizeRequested(other.m_sizeRequested) {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int32_t i = 0; i < kPieceCount; ++i) {
            m_refPiece[i].SetObject(other.m_refPiece[i].Get());
        }
    }
    Rebuild();
}

MGLSpriteFrame::~MGLSpriteFrame() {
    // (Not SetImage: it waits for the lock, which may be held elsewhere.)
    m_refImage.SetTarget(nullptr);
    // The base's image reference is dropped before this, so it is not left pointing at the deleted
    // image.
    delete m_pComposed;
    m_pComposed = nullptr;
}

MGLObject* MGLSpriteFrame::Duplicate() {
    return new MGLSpriteFrame(*this);
}

void MGLSpriteFrame::SetRequestedSize(int32_t nWidth, int32_t nHeight) {
    FRAME_SPRITE_LOCK();
    m_sizeRequested = MGLSize{FrameHold(nWidth), FrameHold(nHeight)};
}

void MGLSpriteFrame::SetSkinPieces(const Pieces& pieces) {
    FRAME_SPRITE_LOCK();
    m_pieces = pieces;
    // A piece without a given rectangle keeps its image's size, so that it
    // keeps its place in the layout should the image go.
    for (MGLSkinImageRef& ref : m_pieces.piece) {
        if (ref.pRect == nullptr && ref.pImage != nullptr) {
            const MGLSize size = ref.pImage->GetImageSize();
            ref.rect = MGLRect{0, 0, size.width, size.height};
        }
    }
    {
        // The references take the images under the global lock, as in the copy constructor;
        // Rebuild then reads them back into m_pieces.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int32_t i = 0; i < kPieceCount; ++i) {
            m_refPiece[i].SetObject(pieces.piece[i].pImage);
        }
    }
    Rebuild();
}

MGLSize MGLSpriteFrame::PieceSize(int32_t i) const {
    const MGLSkinImageRef& ref = m_pieces.piece[i];
    // A reference without a given rectangle stands for its whole image.
    const MGLSize size = ref.pRect == nullptr && ref.pImage != nullptr
                             ? ref.pImage->GetImageSize()
                             : MGLSize{ref.rect.width, ref.rect.height};
    return MGLSize{FrameHold(size.width), FrameHold(size.height)};
}

void MGLSpriteFrame::Rebuild() {
    FRAME_SPRITE_LOCK();
    // Detached before the delete below, or the base would hold a freed image. The early returns
    // that follow therefore leave the sprite without an image, not with a stale one.
    SetImage(nullptr);
    for (int32_t i = 0; i < kPieceCount; ++i) {
        m_pieces.piece[i].pImage = m_refPiece[i].Get();
    }
    delete m_pComposed;
    m_pComposed = nullptr;
    m_rectInner = MGLRect{0, 0, 0, 0};

    // Only the four edge pieces set the border thickness. Corners have no say in it; one larger
    // than its place merely rules out the copying path below.
    const int64_t L = PieceSize(pieceLeft).width;
    const int64_t R = PieceSize(pieceRight).width;
    const int64_t T = PieceSize(pieceUpper).height;
    const int64_t B = PieceSize(pieceUnder).height;
    const int64_t W = FrameHold(m_sizeRequested.width);
    const int64_t H = FrameHold(m_sizeRequested.height);
    const MGLSize sizePane = PieceSize(piecePane);
    const int64_t pw = sizePane.width;
    const int64_t ph = sizePane.height;
    if (W < L + R || H < T + B) {
        return;
    }
    // Whole tiles only, so the frame may end up smaller than requested: with W 100, L and R 10 and
    // a pane 32 wide, nx is 80 / 32 = 2, the inner width 64 and nWidth 84. A pane without width or
    // height gives no tiles instead of a division by zero.
    const int64_t nx = pw != 0 ? (W - L - R) / pw : 0;
    const int64_t ny = ph != 0 ? (H - T - B) / ph : 0;
    m_rectInner = MGLRect{static_cast<int32_t>(L), static_cast<int32_t>(T),
                          static_cast<int32_t>(pw * nx), static_cast<int32_t>(ph * ny)};
    const int64_t nWidth = pw * nx + L + R;
    const int64_t nHeight = ph * ny + T + B;
    // A side can be 0 when its borders and its tiles are both empty. 4096 by 4096 pixels is
    // exactly the limit and still passes.
    if (nWidth <= 0 || nHeight <= 0 || nWidth * nHeight > kFrameMaxComposedPixels) {
        return;
    }
    auto* pImage = new MGLImage();
    if (pImage->CreateImage(static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight), formatARGB,
                            32, 0, 1, 0) != 0) {
        delete pImage;
        return;
    }
    const MGLSkinImageRef* p = m_pieces.piece;
    const int64_t xRight = L + nx * pw;
    const int64_t yUnder = T + ny * ph;
    // The top row, the middle rows, the bottom row; the edges and the pane
    // step by the pane's size.
    auto layOut = [&](auto&& place) {
        place(p[pieceUpperLeft], 0, 0);
        for (int64_t i = 0; i < nx; ++i) {
            place(p[pieceUpper], L + i * pw, 0);
        }
        place(p[pieceUpperRight], xRight, 0);
        for (int64_t j = 0; j < ny; ++j) {
            const int64_t y = T + j * ph;
            place(p[pieceLeft], 0, y);
            for (int64_t i = 0; i < nx; ++i) {
                place(p[piecePane], L + i * pw, y);
            }
            place(p[pieceRight], xRight, y);
        }
        place(p[pieceUnderLeft], 0, yUnder);
        for (int64_t i = 0; i < nx; ++i) {
            place(p[pieceUnder], L + i * pw, yUnder);
        }
        place(p[pieceUnderRight], xRight, yUnder);
    };
    // Pieces that keep within their places never overlap, and drawn over
    // the cleared image they give their own pixels: they are copied.
    const int64_t placeW[3] = {L, pw, R}, placeH[3] = {T, ph, B};
    bool bFit = true;
    for (int32_t i = 0; i < kPieceCount; ++i) {
        // Pieces are numbered row by row, so i % 3 is the column and i / 3 the row: pieceRight, 5,
        // is held against R by ph. A piece without an image puts down no pixels and cannot spoil
        // the fit.
        const MGLSize size = PieceSize(i);
        bFit = bFit && (p[i].pImage == nullptr ||
                        (size.width <= placeW[i % 3] && size.height <= placeH[i / 3]));
    }
    mglClearSkinImage(pImage);
    bool bCopied = false;
    if (bFit) {
        MGLSkinPieceCopier copier(pImage);
        bool bReady = true;
        for (int32_t i = 0; i < kPieceCount; ++i) {
            // The call stands before the && so that each piece is prepared even after one has
            // failed.
            bReady = copier.Prepare(p[i]) && bReady;
        }
        if (bReady) {
            bCopied = true;
            layOut([&](const MGLSkinImageRef& ref, int64_t x, int64_t y) {
                // One failed copy is enough to send the whole frame to the painting path.
                bCopied = copier.Copy(ref, x, y) && bCopied;
            });
        }
    }
    if (!bCopied) {
        // Wipes what a partly successful copy left behind, so that painting starts from an empty
        // image.
        mglClearSkinImage(pImage);
        MGLPaintContext context;
        if (context.AttachTargetImage(pImage, nullptr, nullptr) == 0) {
            context.FillClearTarget(0, clearTargetColor);
            layOut([&](const MGLSkinImageRef& ref, int64_t x, int64_t y) {
                FrameDrawPiece(&context, ref, x, y);
            });
            context.Finish();
            context.DetachTargetImage();
        }
    }
    m_pComposed = pImage;
    SetImage(m_pComposed);
}

void MGLSpriteFrame::ReadSkinPieces(MGLSkinManager* pManager, Pieces* pPieces,
                                    const SSystem::SXMLDocument* pStyle) {
    if (pPieces == nullptr || pStyle == nullptr) {
        return;
    }
    const SSystem::SXMLDocument* pImage = pStyle->GetChildElement(u"image");
    if (pImage == nullptr) {
        return;
    }
    for (int32_t i = 0; i < kPieceCount; ++i) {
        MGLSkinImageRef& ref = pPieces->piece[i];
        const SSystem::SString* pText = pImage->FindAttribute(kFramePieceNames[i]);
        // Without a manager the text cannot be parsed, so the piece is cleared just like one whose
        // attribute is absent.
        if (pText != nullptr && pManager != nullptr) {
            pManager->ParseImageReference(&ref, *pText);
        } else {
            ref.Clear();
        }
    }
}

MGLSpriteFrame* MGLSpriteFrame::CreateFromControl(MGLSkinManager* pManager,
                                                  const SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    const int32_t nWidth = FrameHold(pControl->GetAttributeNumber(u"width", 0));
    const int32_t nHeight = FrameHold(pControl->GetAttributeNumber(u"height", 0));
    if (nWidth == 0 || nHeight == 0) {
        return nullptr;
    }
    Pieces pieces;
    if (pManager != nullptr) {
        if (const SSystem::SString* pName = pControl->FindAttribute(u"style")) {
            ReadSkinPieces(pManager, &pieces, pManager->FindStyle(pName->GetText()));
        }
    }
    // Read second, so the control's own style wins. If it has an image child, the pieces that
    // child leaves out are cleared, not inherited from the named style.
    ReadSkinPieces(pManager, &pieces, pControl->GetChildElement(u"style"));
    auto* pFrame = new MGLSpriteFrame();
    {
        // The size goes first because only SetSkinPieces rebuilds. Both calls take the sprite's
        // lock again inside this scope, which keeps the two steps together. The caller receives a
        // frame made with new.
        MGLSpriteLockScope lock(pFrame, __LINE__);
        pFrame->SetRequestedSize(nWidth, nHeight);
        pFrame->SetSkinPieces(pieces);
    }
    return pFrame;
}

#undef FRAME_SPRITE_LOCK

}  // namespace MirelGL
