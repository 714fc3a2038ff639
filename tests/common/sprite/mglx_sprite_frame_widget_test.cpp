// The skinned frame: nine-piece layout and composition, the style reader,
// building from a control element, duplication and rebuilding.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite_frame.h"
#include "common/image/mgl_image.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using MirelGL::MGLImage;
using MirelGL::MGLRect;
using MirelGL::MGLSize;
using MirelGL::MGLSkinImageRef;
using MirelGL::MGLSpriteFrame;

namespace {

std::unique_ptr<MGLImage> FrameSolidImage(int32_t w, int32_t h, uint32_t argb) {
    auto p = std::make_unique<MGLImage>();
    p->CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + y * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = argb;
        }
    }
    p->UnlockBuffer(MirelGL::lockWrite);
    return p;
}

uint32_t FramePixelAt(MirelGL::MGLImageObject* p, int32_t x, int32_t y) {
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<const uint8_t*>(p->LockBuffer(&info, MirelGL::lockRead, nullptr));
    const uint32_t v = reinterpret_cast<const uint32_t*>(pBytes + y * info.pitchLine)[x];
    p->UnlockBuffer(MirelGL::lockRead);
    return v;
}

// Nine solid pieces of the given sizes, one colour each (0xFF000001 + i *
// 0x101010 for piece i).
struct FramePieceSet {
    std::unique_ptr<MGLImage> images[MGLSpriteFrame::kPieceCount];
    MGLSpriteFrame::Pieces pieces;

    explicit FramePieceSet(const std::vector<MGLSize>& sizes) {
        for (int32_t i = 0; i < MGLSpriteFrame::kPieceCount; ++i) {
            if (sizes[i].width > 0 && sizes[i].height > 0) {
                images[i] = FrameSolidImage(sizes[i].width, sizes[i].height, Colour(i));
                pieces.piece[i].Set(images[i].get(), nullptr);
            } else if (sizes[i].width > 0 || sizes[i].height > 0) {
                // A piece 0 pixels wide or high: a rectangle of that size.
                images[i] = FrameSolidImage(1, 1, Colour(i));
                const MGLRect rect = {0, 0, sizes[i].width, sizes[i].height};
                pieces.piece[i].Set(images[i].get(), &rect);
            }
        }
    }
    static uint32_t Colour(int32_t i) { return 0xFF000001u + static_cast<uint32_t>(i) * 0x101010u; }
};

// Corners 8 x 8, edges 8 thick and a pane of the given size.
std::vector<MGLSize> FrameUniformSizes(int32_t pw, int32_t ph) {
    return {{8, 8}, {pw, 8}, {8, 8}, {8, ph}, {pw, ph}, {8, ph}, {8, 8}, {pw, 8}, {8, 8}};
}

}  // namespace

TEST(SpriteFrameWidget, LayoutOfTheComposedImage) {
    struct Case {
        int32_t pw, ph, w, h;
        bool bImage;
        MGLSize size;
        MGLRect inner;
    };
    const Case cases[] = {
        // 8 x 8 pieces, 16 x 16 pane, 100 x 60: nx = 5, ny = 2.
        {16, 16, 100, 60, true, {96, 48}, {8, 8, 80, 32}},
        // Exactly the ends: no tiles, only the corners and edges' rows.
        {16, 16, 16, 16, true, {16, 16}, {8, 8, 0, 0}},
        // Narrower than the left and right ends: nothing.
        {16, 16, 15, 60, false, {0, 0}, {0, 0, 0, 0}},
        {16, 16, 100, 15, false, {0, 0}, {0, 0, 0, 0}},
        // A pane of width 0: nx = 0, the corner and edge columns only.
        {0, 16, 100, 60, true, {16, 48}, {8, 8, 0, 32}},
        // A pane of height 0: ny = 0.
        {16, 0, 100, 60, true, {96, 16}, {8, 8, 80, 0}},
        // Sizes held to 32,768; the inner rectangle is laid out, but an image
        // past the pixel cap is not made.
        {16, 16, 1 << 30, 1 << 30, false, {0, 0}, {8, 8, 32752, 32752}},
        // Negative sizes count as 0.
        {16, 16, -100, 60, false, {0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " at " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        FramePieceSet set(FrameUniformSizes(c.pw, c.ph));
        MGLSpriteFrame frame;
        frame.SetRequestedSize(c.w, c.h);
        frame.SetSkinPieces(set.pieces);
        const MGLRect inner = frame.GetInnerRect();
        EXPECT_EQ(inner.x, c.inner.x);
        EXPECT_EQ(inner.y, c.inner.y);
        EXPECT_EQ(inner.width, c.inner.width);
        EXPECT_EQ(inner.height, c.inner.height);
        ASSERT_EQ(frame.GetComposedImage() != nullptr, c.bImage);
        EXPECT_EQ(frame.GetImage(), frame.GetComposedImage());
        if (c.bImage) {
            const MGLSize size = frame.GetImageSize();
            EXPECT_EQ(size.width, c.size.width);
            EXPECT_EQ(size.height, c.size.height);
        }
    }
}

TEST(SpriteFrameWidget, NineSlicesAreDrawnInWholeTiles) {
    // Ends of different sizes: L = 4, R = 6, T = 3, B = 5, pane 10 x 7; the
    // edges match the pane, so no piece overlaps another.
    FramePieceSet set({{4, 3}, {10, 3}, {6, 3}, {4, 7}, {10, 7}, {6, 7}, {4, 5}, {10, 5}, {6, 5}});
    MGLSpriteFrame frame;
    frame.SetRequestedSize(53, 41);  // nx = 43 / 10 = 4, ny = 33 / 7 = 4
    frame.SetSkinPieces(set.pieces);
    MirelGL::MGLImageObject* pImage = frame.GetComposedImage();
    ASSERT_NE(pImage, nullptr);
    ASSERT_EQ(pImage->GetImageWidth(), 50);
    ASSERT_EQ(pImage->GetImageHeight(), 36);
    auto column = [](int32_t x) { return x < 4 ? 0 : x < 44 ? 1 : 2; };
    auto row = [](int32_t y) { return y < 3 ? 0 : y < 31 ? 1 : 2; };
    size_t nWrong = 0;
    for (int32_t y = 0; y < 36; ++y) {
        for (int32_t x = 0; x < 50; ++x) {
            const uint32_t want = FramePieceSet::Colour(row(y) * 3 + column(x));
            nWrong += FramePixelAt(pImage, x, y) != want;
        }
    }
    EXPECT_EQ(nWrong, 0u);
}

TEST(SpriteFrameWidget, EdgesStepByThePaneWhateverTheirOwnSize) {
    // Upper and under edges 6 wide against a 10-wide pane: gaps of 4 clear
    // pixels after each; a left edge 12 high against a 7-high pane overlaps
    // the next row and the bottom corner is drawn over it.
    FramePieceSet set({{4, 3}, {6, 3}, {6, 3}, {4, 12}, {10, 7}, {6, 7}, {4, 5}, {6, 5}, {6, 5}});
    MGLSpriteFrame frame;
    frame.SetRequestedSize(30, 22);  // nx = 2, ny = 2: 30 x 22
    frame.SetSkinPieces(set.pieces);
    MirelGL::MGLImageObject* pImage = frame.GetComposedImage();
    ASSERT_NE(pImage, nullptr);
    EXPECT_EQ(FramePixelAt(pImage, 4, 0), FramePieceSet::Colour(1));
    EXPECT_EQ(FramePixelAt(pImage, 9, 0), FramePieceSet::Colour(1));
    EXPECT_EQ(FramePixelAt(pImage, 10, 0), 0u);
    EXPECT_EQ(FramePixelAt(pImage, 13, 0), 0u);
    EXPECT_EQ(FramePixelAt(pImage, 14, 0), FramePieceSet::Colour(1));
    EXPECT_EQ(FramePixelAt(pImage, 24, 0), FramePieceSet::Colour(2));
    EXPECT_EQ(FramePixelAt(pImage, 10, 21), 0u);
    // Row 0 of the left edge reaches y = 3 + 12 - 1 = 14, into row 1 (the
    // second left edge is drawn from y = 10 anyway); the under-left corner
    // starts at y = 17.
    EXPECT_EQ(FramePixelAt(pImage, 0, 16), FramePieceSet::Colour(3));
    EXPECT_EQ(FramePixelAt(pImage, 0, 17), FramePieceSet::Colour(6));
}

TEST(SpriteFrameWidget, PiecesWithoutImagesTakeNoRoom) {
    // No left piece and no corners: L = 0, the pane starts at x = 0.
    std::vector<MGLSize> sizes = FrameUniformSizes(16, 16);
    sizes[MGLSpriteFrame::pieceLeft] = {0, 0};
    FramePieceSet set(sizes);
    MGLSpriteFrame frame;
    frame.SetRequestedSize(50, 40);  // nx = (50 - 8) / 16 = 2, ny = 24 / 16 = 1
    frame.SetSkinPieces(set.pieces);
    const MGLRect inner = frame.GetInnerRect();
    EXPECT_EQ(inner.x, 0);
    EXPECT_EQ(inner.width, 32);
    ASSERT_NE(frame.GetComposedImage(), nullptr);
    EXPECT_EQ(frame.GetComposedImage()->GetImageWidth(), 40);
    EXPECT_EQ(FramePixelAt(frame.GetComposedImage(), 0, 10),
              FramePieceSet::Colour(MGLSpriteFrame::piecePane));
}

TEST(SpriteFrameWidget, RebuildDropsPiecesWhoseImageWent) {
    FramePieceSet set(FrameUniformSizes(16, 16));
    MGLSpriteFrame frame;
    frame.SetRequestedSize(100, 60);
    frame.SetSkinPieces(set.pieces);
    ASSERT_EQ(FramePixelAt(frame.GetComposedImage(), 20, 20),
              FramePieceSet::Colour(MGLSpriteFrame::piecePane));
    set.images[MGLSpriteFrame::piecePane].reset();
    frame.Rebuild();
    EXPECT_EQ(frame.GetSkinPieces().piece[MGLSpriteFrame::piecePane].pImage, nullptr);
    ASSERT_NE(frame.GetComposedImage(), nullptr);
    // The piece keeps its place: the layout is unchanged.
    ASSERT_EQ(frame.GetComposedImage()->GetImageWidth(), 96);
    ASSERT_EQ(frame.GetComposedImage()->GetImageHeight(), 48);
    EXPECT_EQ(FramePixelAt(frame.GetComposedImage(), 20, 20), 0u);
    EXPECT_EQ(FramePixelAt(frame.GetComposedImage(), 0, 0),
              FramePieceSet::Colour(MGLSpriteFrame::pieceUpperLeft));
}

TEST(SpriteFrameWidget, DuplicateAndFactory) {
    FramePieceSet set(FrameUniformSizes(16, 16));
    MGLSpriteFrame frame;
    frame.SetRequestedSize(100, 60);
    frame.SetSkinPieces(set.pieces);
    std::unique_ptr<MirelGL::MGLObject> pCopy(frame.Duplicate());
    auto* pFrame = vslDynamicCast<MGLSpriteFrame>(pCopy.get());
    ASSERT_NE(pFrame, nullptr);
    EXPECT_EQ(pFrame->GetRequestedSize().width, 100);
    EXPECT_EQ(pFrame->GetInnerRect().width, 80);
    ASSERT_NE(pFrame->GetComposedImage(), nullptr);
    EXPECT_NE(pFrame->GetComposedImage(), frame.GetComposedImage());
    EXPECT_EQ(FramePixelAt(pFrame->GetComposedImage(), 95, 47),
              FramePieceSet::Colour(MGLSpriteFrame::pieceUnderRight));

    // Made empty by class name: no pieces, no image.
    std::unique_ptr<VSLObject> pMade(MirelGL::MGLObject::CreateObject(u"MirelGL::MGLSpriteFrame"));
    auto* pEmpty = vslDynamicCast<MGLSpriteFrame>(pMade.get());
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetImage(), nullptr);
    EXPECT_EQ(pEmpty->GetRequestedSize().width, 0);
}

namespace {

const char kFrameSkinIndex[] =
    "<skin><resource>"
    "<image id=\"atlas\" src=\"atlas.png\"/><image id=\"pane\" src=\"pane.png\"/>"
    "</resource><declare_style>"
    "<style id=\"window\"><image upper_left=\"atlas:RECT(0,0,8,8)\" upper=\"atlas:RECT(8,0,8,8)\" "
    "upper_right=\"atlas:RECT(16,0,8,8)\" left=\"atlas:RECT(0,8,8,8)\" pane=\"pane\" "
    "right=\"atlas:RECT(16,8,8,8)\" under_left=\"atlas:RECT(0,16,8,8)\" "
    "under=\"atlas:RECT(8,16,8,8)\" under_right=\"atlas:RECT(16,16,8,8)\"/></style>"
    "</declare_style></skin>";

std::vector<std::pair<std::string, skin_test::Bytes>> FrameSkinFiles() {
    return {{"system.inf", skin_test::TextBytes(kFrameSkinIndex)},
            {"atlas.png", skin_test::SolidPng(24, 24, 0xFF808080, 0xFFFFFFFF)},
            {"pane.png", skin_test::SolidPng(16, 16, 0xFF204060)}};
}

}  // namespace

TEST(SpriteFrameWidget, ReadSkinPiecesThroughTheManager) {
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, FrameSkinFiles(), false), 0);
    MGLSpriteFrame::Pieces pieces;
    MGLSpriteFrame::ReadSkinPieces(&manager, &pieces, manager.FindStyle(u"window"));
    for (int32_t i = 0; i < MGLSpriteFrame::kPieceCount; ++i) {
        ASSERT_NE(pieces.piece[i].pImage, nullptr) << i;
    }
    EXPECT_NE(pieces.piece[MGLSpriteFrame::pieceUnderRight].pRect, nullptr);
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::pieceUnderRight].rect.x, 16);
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::piecePane].pRect, nullptr);
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::piecePane].rect.width, 16);

    // An "image" child replaces every piece: absent attributes reset theirs,
    // an unknown id gives an empty piece.
    SSystem::SXMLDocument override;
    const char kOverride[] = "<style><image pane=\"nothing\" upper=\"pane\"/></style>";
    ASSERT_EQ(override.ReadBytes(reinterpret_cast<const uint8_t*>(kOverride), sizeof(kOverride) - 1,
                                 nullptr),
              0);
    MGLSpriteFrame::ReadSkinPieces(&manager, &pieces, override.GetChildElement(u"style"));
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::pieceUpperLeft].pImage, nullptr);
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::piecePane].pImage, nullptr);
    EXPECT_EQ(pieces.piece[MGLSpriteFrame::piecePane].rect.width, 0);
    EXPECT_NE(pieces.piece[MGLSpriteFrame::pieceUpper].pImage, nullptr);

    // Without an "image" child nothing changes.
    SSystem::SXMLDocument bare;
    const char kBare[] = "<style><frame/></style>";
    ASSERT_EQ(bare.ReadBytes(reinterpret_cast<const uint8_t*>(kBare), sizeof(kBare) - 1, nullptr),
              0);
    MGLSpriteFrame::ReadSkinPieces(&manager, &pieces, bare.GetChildElement(u"style"));
    EXPECT_NE(pieces.piece[MGLSpriteFrame::pieceUpper].pImage, nullptr);
}

TEST(SpriteFrameWidget, CreateFromControlElement) {
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, FrameSkinFiles(), false), 0);
    struct Case {
        const char* xml;
        bool bMade;
        int32_t nWidth;
        bool bPane;
    };
    const Case cases[] = {
        {"<frame style=\"window\" width=\"100\" height=\"60\"/>", true, 96, true},
        // The control's own style overrides the named one.
        {"<frame style=\"window\" width=\"100\" height=\"60\"><style><image "
         "upper=\"atlas:RECT(8,0,8,8)\" under=\"atlas:RECT(8,16,8,8)\" "
         "left=\"atlas:RECT(0,8,8,8)\" right=\"atlas:RECT(16,8,8,8)\"/></style></frame>",
         true, 16, false},
        {"<frame style=\"window\" width=\"100\"/>", false, 0, false},
        {"<frame style=\"window\" width=\"0\" height=\"60\"/>", false, 0, false},
        {"<frame style=\"missing\" width=\"100\" height=\"60\"/>", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        SSystem::SXMLDocument document;
        ASSERT_EQ(document.ReadBytes(reinterpret_cast<const uint8_t*>(c.xml),
                                     static_cast<uint32_t>(std::string(c.xml).size()), nullptr),
                  0);
        std::unique_ptr<MGLSpriteFrame> pFrame(
            MGLSpriteFrame::CreateFromControl(&manager, document.GetChildElement(u"frame")));
        ASSERT_EQ(pFrame != nullptr, c.bMade);
        if (pFrame == nullptr) {
            continue;
        }
        EXPECT_EQ(pFrame->GetImageSize().width, c.nWidth);
        EXPECT_EQ(pFrame->GetSkinPieces().piece[MGLSpriteFrame::piecePane].pImage != nullptr,
                  c.bPane);
    }
}
