// A sprite tree painted through the software paint context at fixed times,
// in both views, compared bit for bit with the pictures kept beside this
// test: nested, rotated and scaled sprites, a timer and an action, a run of
// projected sprites sorted by depth, and a rotated stereo off-screen buffer
// whose children (one turned by a timer, one with an image for each eye)
// are rendered into it and which paints itself through a transparency
// filter. Every run keeps its pictures as test artefacts; to take new
// pictures after a deliberate change, copy the artefacts over the kept ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/sprite/mglx_sprite_filters.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "support/artefact_png.h"

using MirelGL::MGLImage;
using MirelGL::MGLSprite;

namespace {

constexpr int32_t kGoldenWidth = 160, kGoldenHeight = 120;

// A premultiplied image of a colour with a transparent corner and a soft
// diagonal, so that rotation and sampling show.
void FillGoldenImage(MGLImage& image, int32_t side, uint32_t rgb) {
    image.CreateImage(side, side, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int32_t x = 0; x < side; ++x) {
            const uint32_t a = x + y < side / 3 ? 0 : (x + y < side / 2 ? 128 : 255);
            const uint32_t r = ((rgb >> 16) & 0xFF) * a / 255;
            const uint32_t g = ((rgb >> 8) & 0xFF) * a / 255;
            const uint32_t b = (rgb & 0xFF) * a / 255;
            row[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
}

// A timer that turns its sprite by 15 degrees on every tick.
class TurningTimer : public MirelGL::MGLSpriteTimer {
public:
    bool OnTimer(MGLSprite* pSprite, int64_t) override {
        MGLSprite::Parameter param = pSprite->GetParameter();
        param.zAngle += 15.0;
        pSprite->SetParameter(param);
        return false;
    }
};

MGLSprite* GoldenSprite(MGLImage* pImage, double x, double y, double zoom, double angle,
                        MGLImage* pImage2 = nullptr) {
    auto* p = new MGLSprite();
    p->SetImage(pImage, pImage2);
    MGLSprite::Parameter param = p->GetParameter();
    const MirelGL::MGLSize size = pImage->GetImageSize();
    param.vCenter = {size.width / 2.0, size.height / 2.0};
    param.vDst = {x, y, 0};
    param.vZoom = {zoom, zoom};
    param.zAngle = angle;
    p->SetParameter(param);
    return p;
}

std::vector<uint32_t> Pixels(MGLImage& target) {
    std::vector<uint32_t> v(static_cast<size_t>(kGoldenWidth) * kGoldenHeight);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(target.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; y < kGoldenHeight; ++y) {
        std::memcpy(&v[static_cast<size_t>(y) * kGoldenWidth], p + y * info.pitchLine,
                    kGoldenWidth * 4);
    }
    target.UnlockBuffer(MirelGL::lockRead);
    return v;
}

}  // namespace

TEST(SpriteGolden, TreeAtFixedTimesInBothViews) {
    MGLImage red, green, blue, grey, left;
    FillGoldenImage(red, 24, 0xE03020);
    FillGoldenImage(green, 16, 0x20C040);
    FillGoldenImage(blue, 20, 0x3050E0);
    FillGoldenImage(grey, 12, 0xC0C0C0);
    FillGoldenImage(left, 24, 0xE0E020);
    MGLSprite root;
    // A rotated, scaled parent with nested children.
    MGLSprite* pParent = GoldenSprite(&red, 40, 40, 1.5, 20, &left);
    pParent->AttachChild(GoldenSprite(&green, 30, 0, 0.75, -30));
    MGLSprite* pInner = GoldenSprite(&blue, 0, 28, 1.0, 0);
    pInner->AttachChild(GoldenSprite(&grey, 10, 10, 1.0, 45));
    pParent->AttachChild(pInner);
    root.AttachChild(pParent);
    // A timer-turned sprite and one moved by an action.
    MGLSprite* pTurning = GoldenSprite(&blue, 120, 30, 1.0, 0);
    TurningTimer timer;
    pTurning->AddTimer(&timer);
    root.AttachChild(pTurning);
    MGLSprite* pMoving = GoldenSprite(&green, 10, 100, 1.0, 0);
    root.AttachChild(pMoving);
    const MirelGL::MGLRealPoint to = {70, 100};
    const MirelGL::MGLRealPoint zoom = {2.0, 2.0};
    pMoving->SetActionLinearTo(1000, 64, &to, &zoom, 1.0, 1.0);
    // A projected run of equal priority: painted far to near.
    root.SetPerspectiveScreen(80, 60, 200, 1, 1);
    for (int i = 0; i < 3; ++i) {
        MGLSprite* p = GoldenSprite(i == 1 ? &red : &grey, 100 + 10 * i, 90, 1.5, 10.0 * i);
        MGLSprite::Parameter param = p->GetParameter();
        param.nSpriteFlags = MGLSprite::flagZScale;
        param.vDst.z = 30.0 * ((i * 2) % 3);
        p->SetParameter(param);
        root.AttachChild(p);
    }
    // A rotated, scaled stereo buffer of 32 x 32 with a fill colour: its
    // children are rendered into the target of each eye while it is dirty,
    // and a transparency filter (first value 96) paints it.
    MGLImage buffered;
    FillGoldenImage(buffered, 32, 0);
    MGLSprite* pBuffered = GoldenSprite(&buffered, 92, 62, 1.25, -15);
    ASSERT_EQ(pBuffered->CreateBuffer(32, 32, MirelGL::formatARGB, 32, 0, false, true,
                                      MirelGL::renderContextSoftware),
              0);
    pBuffered->SetFillBackColor(0xC0203060, true);
    MGLSprite::Parameter bufferParam = pBuffered->GetParameter();
    bufferParam.paramFilter = 96;
    pBuffered->SetParameter(bufferParam);
    MirelGL::MGLSpriteFilterTransparencyDrawer fade;
    pBuffered->AddFilter(&fade);
    MGLSprite* pInBuffer = GoldenSprite(&grey, 10, 12, 1.5, 0);
    TurningTimer bufferTimer;
    pInBuffer->AddTimer(&bufferTimer);
    pBuffered->AttachChild(pInBuffer);
    pBuffered->AttachChild(GoldenSprite(&green, 22, 22, 1.0, 30, &left));
    root.AttachChild(pBuffered);
    MGLImage target;
    target.CreateImage(kGoldenWidth, kGoldenHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLPaintContext context;
    const int64_t ticks[] = {250, 400};
    int nFrame = 0;
    for (int64_t t : ticks) {
        root.TickFrame(t);
        root.PrepareFrame();
        for (int32_t iView = 0; iView < 2; ++iView) {
            root.PreparePaint(iView);
            context.AttachTargetImage(&target, nullptr, nullptr);
            context.FillClearTarget(0xFF101018, 0);
            root.Paint(&context, nullptr, iView);
            root.EndPaint(iView);
            context.Finish();
            context.DetachTargetImage();
            const std::vector<uint32_t> pixels = Pixels(target);
            const std::string name =
                "sprite_tree_" + std::to_string(nFrame) + "_view" + std::to_string(iView) + ".png";
            qgx_test::SaveArtefactPng(name, pixels, kGoldenWidth, kGoldenHeight);
            const std::vector<uint32_t> kept = qgx_test::ReadArtefactPng(
                std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name, kGoldenWidth,
                kGoldenHeight);
            EXPECT_EQ(kept.size(), pixels.size()) << name << " is not kept";
            if (kept.size() != pixels.size()) {
                continue;
            }
            size_t nDiffer = 0;
            for (size_t i = 0; i < pixels.size(); ++i) {
                nDiffer += pixels[i] != kept[i];
            }
            EXPECT_EQ(nDiffer, 0u) << name;
        }
        ++nFrame;
    }
}
