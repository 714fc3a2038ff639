// Frames and progress bars built from a skin archive made here (PNG pieces
// of solid colours with frames) through their control elements, painted
// through the software paint context and compared bit for bit with the
// picture kept beside this test. Every run keeps its picture as a test
// artefact; to take a new picture after a deliberate change, copy the
// artefact over the kept one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"
#include "support/artefact_png.h"

using MirelGL::MGLSpriteFrame;
using MirelGL::MGLSpriteProgressBar;

namespace {

// Builds a skin in memory from an XML index and encoded PNG pieces, creates widgets from small XML
// controls, and hangs them on one page sprite that is painted into an ARGB image.
// WidgetGoldenFiles provides the skin, WidgetControl parses each control, WidgetGoldenPixels
// copies the painted image out, and ReadKeptWidgetPng decodes the kept picture to the same pixel
// layout. Both pixel readers rely on the two sizes below, so changing either size also calls for a
// new kept picture.
constexpr int32_t kWidgetGoldenWidth = 200, kWidgetGoldenHeight = 140;

// RECT holds x, y, width and height, and each src must match a file name in WidgetGoldenFiles. The
// horizontal pieces are cut at 3, 6 and 3 pixels while the blocks are 4 wide, so the middle piece
// of the track takes in a column from each neighbouring block. The vertical pieces are cut exactly
// at the blocks.
const char kWidgetGoldenIndex[] =
    "<skin><resource>"
    "<image id=\"corners\" src=\"corners.png\"/>"
    "<image id=\"edges\" src=\"edges.png\"/>"
    "<image id=\"pane\" src=\"pane.png\"/>"
    "<image id=\"track\" src=\"track.png\"/>"
    "<image id=\"bar\" src=\"bar.png\"/>"
    "<image id=\"vtrack\" src=\"vtrack.png\"/>"
    "<image id=\"vbar\" src=\"vbar.png\"/>"
    "</resource><declare_style>"
    "<style id=\"window\"><image upper_left=\"corners:RECT(0,0,6,6)\" "
    "upper=\"edges:RECT(0,0,12,6)\" upper_right=\"corners:RECT(6,0,6,6)\" "
    "left=\"edges:RECT(12,0,6,12)\" pane=\"pane\" right=\"edges:RECT(18,0,6,12)\" "
    "under_left=\"corners:RECT(0,6,6,6)\" under=\"edges:RECT(0,6,12,6)\" "
    "under_right=\"corners:RECT(6,6,6,6)\"/></style>"
    "<style id=\"hbar\"><arrange type=\"horz\" bar_x=\"1\" bar_y=\"1\"/>"
    "<frame left=\"track:RECT(0,0,3,8)\" way=\"track:RECT(3,0,6,8)\" "
    "right=\"track:RECT(9,0,3,8)\"/>"
    "<bar left=\"bar:RECT(0,0,3,6)\" way=\"bar:RECT(3,0,6,6)\" right=\"bar:RECT(9,0,3,6)\"/>"
    "</style>"
    "<style id=\"vbar\"><arrange type=\"vert\" bar_x=\"1\" bar_y=\"0\"/>"
    "<frame left=\"vtrack:RECT(0,0,8,4)\" way=\"vtrack:RECT(0,4,8,4)\" "
    "right=\"vtrack:RECT(0,8,8,4)\"/>"
    "<bar left=\"vbar:RECT(0,0,6,4)\" way=\"vbar:RECT(0,4,6,4)\" right=\"vbar:RECT(0,8,6,4)\"/>"
    "</style>"
    "</declare_style></skin>";

// An image of blocks: w x h cells of (cw x ch) pixels, each cell a colour of
// the list with a one-pixel lighter rim.
skin_test::Bytes WidgetBlocks(int32_t cols, int32_t rows, int32_t cw, int32_t ch,
                              const std::vector<uint32_t>& colours) {
    const int32_t w = cols * cw, h = rows * ch;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Cells are counted row by row and the colour list repeats if it is shorter. In the 2
            // x 2 corners, the lower right cell is 1 * 2 + 1 = 3, the fourth colour.
            const size_t i = static_cast<size_t>((y / ch) * cols + x / cw) % colours.size();
            // The rim is only the left column and top row of a cell, so a flipped or shifted piece
            // changes the picture.
            const bool bRim = x % cw == 0 || y % ch == 0;
            // The OR also makes the rim opaque: the pane's 0xC0182838 becomes 0xFF586878 there,
            // while its inside stays translucent.
            pixels[static_cast<size_t>(y) * w + x] = bRim ? colours[i] | 0xFF404040 : colours[i];
        }
    }
    return qgx_test::EncodeArtefactPng(pixels, w, h);
}

std::vector<std::pair<std::string, skin_test::Bytes>> WidgetGoldenFiles() {
    return {
        {"system.inf", skin_test::TextBytes(kWidgetGoldenIndex)},
        {"corners.png", WidgetBlocks(2, 2, 6, 6, {0xFFC03030, 0xFF30C030, 0xFF3030C0, 0xFFC0C030})},
        // upper and under (12 x 6 each, stacked), left and right (6 x 12).
        {"edges.png",
         [] {
             std::vector<uint32_t> p(24 * 12, 0);
             for (int32_t y = 0; y < 12; ++y) {
                 for (int32_t x = 0; x < 24; ++x) {
                     uint32_t c = x < 12 ? (y < 6 ? 0xFF806020 : 0xFF208060)
                                         : (x < 18 ? 0xFF602080 : 0xFF806080);
                     // Marks every fourth diagonal, so the picture shows how an edge piece is
                     // repeated along a side and not just its colour.
                     if ((x + y) % 4 == 0) {
                         c |= 0xFF303030;
                     }
                     p[static_cast<size_t>(y) * 24 + x] = c;
                 }
             }
             return qgx_test::EncodeArtefactPng(p, 24, 12);
         }()},
        {"pane.png", WidgetBlocks(1, 1, 12, 12, {0xC0182838})},
        {"track.png", WidgetBlocks(3, 1, 4, 8, {0xFF404850, 0xFF283038, 0xFF404850})},
        {"bar.png", WidgetBlocks(3, 1, 4, 6, {0xFFE08020, 0xFFE0C040, 0xFFE08020})},
        {"vtrack.png", WidgetBlocks(1, 3, 8, 4, {0xFF404850, 0xFF283038, 0xFF404850})},
        {"vbar.png", WidgetBlocks(1, 3, 6, 4, {0xFF20A0E0, 0xFF60D0F0, 0xFF2060E0})},
    };
}

std::vector<uint32_t> WidgetGoldenPixels(MirelGL::MGLImage& target) {
    std::vector<uint32_t> v(static_cast<size_t>(kWidgetGoldenWidth) * kWidgetGoldenHeight);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(target.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; y < kWidgetGoldenHeight; ++y) {
        // Copied row by row because the image's pitch may be larger than the 800 bytes of a row.
        std::memcpy(&v[static_cast<size_t>(y) * kWidgetGoldenWidth], p + y * info.pitchLine,
                    kWidgetGoldenWidth * 4);
    }
    target.UnlockBuffer(MirelGL::lockRead);
    return v;
}

// The pixels of a PNG written by SaveArtefactPng; empty when it is not one.
std::vector<uint32_t> ReadKeptWidgetPng(const std::string& path) {
    // A file that cannot be opened leaves f empty; both loops are then skipped and the size check
    // below returns an empty result.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<uint8_t> z;
    // Starts after the 8-byte PNG signature. A chunk is a big-endian length, a 4-byte type, the
    // data and a 4-byte checksum, hence 12 bytes plus n.
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t n = uint32_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
        if (at + 12 + n > f.size()) {
            return {};
        }
        // The data of all IDAT chunks forms one zlib stream, so the parts are joined before any of
        // it is decoded.
        if (std::string(f.begin() + at + 4, f.begin() + at + 8) == "IDAT") {
            z.insert(z.end(), f.begin() + at + 8, f.begin() + at + 8 + n);
        }
        at += 12 + n;
    }
    std::vector<uint8_t> raw;
    // Skips the 2-byte zlib header and walks stored deflate blocks: a byte whose lowest bit marks
    // the last block, a 2-byte little-endian length, its complement, then the plain bytes.
    // Compressed blocks are not decoded, so the kept picture has to be one that SaveArtefactPng
    // wrote.
    for (size_t at = 2; at + 5 <= z.size();) {
        const bool bLast = (z[at] & 1) != 0;
        const size_t n = z[at + 1] | z[at + 2] << 8;
        if (at + 5 + n > z.size()) {
            return {};
        }
        raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + n);
        at += 5 + n;
        if (bLast) {
            break;
        }
    }
    // Each row has one filter byte before its pixels: 1 + 200 * 4 = 801 bytes, or 112140 for 140
    // rows. Since a stored block holds at most 65535 bytes, the picture spans more than one.
    const size_t nRow = 1 + static_cast<size_t>(kWidgetGoldenWidth) * 4;
    if (raw.size() != nRow * kWidgetGoldenHeight) {
        return {};
    }
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < kWidgetGoldenHeight; ++y) {
        for (int32_t x = 0; x < kWidgetGoldenWidth; ++x) {
            const uint8_t* p = &raw[y * nRow + 1 + x * 4];
            // PNG stores red, green, blue, alpha; the result is packed as ARGB to match the words
            // copied from the painted image.
            v.push_back(uint32_t{p[3]} << 24 | p[0] << 16 | p[1] << 8 | p[2]);
        }
    }
    return v;
}

// The first element of an XML text (kept alive by the document).
SSystem::SXMLDocument* WidgetControl(SSystem::SXMLDocument& document, const std::string& xml) {
    if (document.ReadBytes(reinterpret_cast<const uint8_t*>(xml.data()),
                           static_cast<uint32_t>(xml.size()), nullptr) != 0) {
        return nullptr;
    }
    // The document can have other nodes before the element, so the first child is not simply
    // taken. The returned node belongs to the document and must not be used after it.
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        if (document.GetChildAt(i)->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            return document.GetChildAt(i);
        }
    }
    return nullptr;
}

}  // namespace

TEST(WidgetGolden, FramesAndProgressBarsAtSeveralPositions) {
    // Declared before the page, so it is destroyed after the page.
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, WidgetGoldenFiles(), false), 0);
    MirelGL::MGLSprite page;

    // Two frames: a window and a small panel whose pane does not fit across.
    const struct {
        const char* xml;
        double x, y;
    } frames[] = {
        {"<frame style=\"window\" width=\"100\" height=\"70\"/>", 4, 4},
        {"<frame style=\"window\" width=\"23\" height=\"50\"/>", 110, 4},
    };
    // The document lives for one turn only, while the frame built from it stays on the page.
    for (const auto& f : frames) {
        SSystem::SXMLDocument document;
        MGLSpriteFrame* pFrame =
            MGLSpriteFrame::CreateFromControl(&manager, WidgetControl(document, f.xml));
        ASSERT_NE(pFrame, nullptr);
        pFrame->SetPosition(f.x, f.y);
        page.AttachChild(pFrame);
    }

    // Horizontal bars at 0, 1, 64, 128 and 256 of 256, and one over a range
    // lowered below its position.
    const int32_t hpos[] = {0, 1, 64, 128, 256, 200};
    // The range is not set for the first five, so they use the bar's default. Rows are 10 apart,
    // which leaves 2 pixels between tracks 8 high.
    for (int i = 0; i < 6; ++i) {
        SSystem::SXMLDocument document;
        MGLSpriteProgressBar* pBar = MGLSpriteProgressBar::CreateFromControl(
            &manager, WidgetControl(document, "<progress style=\"hbar\" width=\"120\"/>"));
        ASSERT_NE(pBar, nullptr);
        pBar->SetScrollPos(hpos[i], 0);
        // The position of 200 is already set when the range drops to 100; the order matters, as
        // this is the case the sixth bar is there to show.
        if (i == 5) {
            pBar->SetScrollRange(100, 0);
        }
        pBar->SetPosition(4, 80 + 10 * i);
        page.AttachChild(pBar);
    }
    // Vertical bars at 1, 40 and 80 of 80, the middle one half transparent.
    const int32_t vpos[] = {1, 40, 80};
    for (int i = 0; i < 3; ++i) {
        SSystem::SXMLDocument document;
        MGLSpriteProgressBar* pBar = MGLSpriteProgressBar::CreateFromControl(
            &manager, WidgetControl(document, "<progress style=\"vbar\" width=\"76\"/>"));
        ASSERT_NE(pBar, nullptr);
        // Here the range comes first, so each position is set against a range of 80.
        pBar->SetScrollRange(80, 0);
        pBar->SetScrollPos(vpos[i], 0);
        pBar->SetPosition(140 + 14 * i, 60);
        if (i == 1) {
            // The parameters are read, changed in one field and written back whole, so the
            // position set above is kept.
            MirelGL::MGLSprite::Parameter param = pBar->GetParameter();
            param.nTransparency = 128;
            pBar->SetParameter(param);
        }
        page.AttachChild(pBar);
    }

    MirelGL::MGLImage target;
    ASSERT_EQ(target.CreateImage(kWidgetGoldenWidth, kWidgetGoldenHeight, MirelGL::formatARGB, 32,
                                 0, 1, 0),
              0);
    MirelGL::MGLPaintContext context;
    // The page is prepared before the target is attached. Finish and the detach come before the
    // pixels are read, so that the drawing is complete by then.
    page.PrepareFrame();
    page.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF101018, 0);
    page.Paint(&context, nullptr, 0);
    page.EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
    const std::vector<uint32_t> pixels = WidgetGoldenPixels(target);
    const std::string name = "frames_and_progress_bars.png";
    // Saved before the comparison, so a failing run leaves its picture too.
    qgx_test::SaveArtefactPng(name, pixels, kWidgetGoldenWidth, kWidgetGoldenHeight);
    const std::vector<uint32_t> kept =
        ReadKeptWidgetPng(std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name);
    // A missing or unreadable kept picture gives an empty list and stops here, which also keeps
    // the indexing below in range.
    ASSERT_EQ(kept.size(), pixels.size()) << name << " is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Adds 1 for each differing pixel, so a mismatch is reported once with its extent instead
        // of once per pixel.
        nDiffer += pixels[i] != kept[i];
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}
