// The sprite filters: each effect on a small image against a plain
// computation, the tone-table file, the saved bodies, and pictures of the
// filters run through the sprite's filter pass (kept as test artefacts and
// compared bit for bit with the kept pictures; to take new pictures after a
// deliberate change, copy the artefacts over the kept ones).
#include "common/sprite/mglx_sprite_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_test_memory_file.h"
#include "support/artefact_png.h"

using namespace MirelGL;

namespace {

// A premultiplied image from a pixel function.
template <class F>
void FillFilterImage(MGLImage& image, int32_t w, int32_t h, F f) {
    // The assertion makes this helper return void, so the image comes in by reference. A failed
    // assertion leaves only the helper: the test is marked as failed, but the caller carries on
    // with whatever the image then holds.
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    for (int32_t y = 0; y < h; ++y) {
        // pitchLine is a distance in bytes, so the row start is found on the byte pointer and cast
        // only afterwards. Stepping by w pixels instead would go wrong for an image whose lines
        // are padded.
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// Copies the pixels out row by row without any line padding, so callers can index the result as y
// * width + x whatever the pitch of the image is.
std::vector<uint32_t> FilterPixels(MGLImageObject& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < info.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(p + y * info.pitchLine);
        v.insert(v.end(), row, row + info.width);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

// Shift 0 gives blue, 8 green, 16 red and 24 alpha. For 0xFF804020 a shift of 8 gives 0x40.
uint32_t Channel(uint32_t argb, int shift) {
    return (argb >> shift) & 0xFF;
}

// A paint context that keeps the parameters of every DrawImage.
class ParamContext : public MGLPaintContext {
public:
    // Holds one entry per DrawImage call, in call order. A filter that decides not to draw adds
    // nothing, so the size tells the tests how many draws were made.
    std::vector<MGLPaintParam> m_params;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override {
        // The parameters are recorded before the call is passed on, so a draw counts whatever the
        // base class returns for it.
        m_params.push_back(param);
        return MGLPaintContext::DrawImage(param, pSource, pClip);
    }
};

// A tone-table chunk file with the records given.
std::vector<uint8_t> ToneFile(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& recs) {
    std::vector<uint8_t> f = {'Z', 'a', 'v', 'r', 'a', 0x1A, 0, 0};
    // The header is filled with zeros up to byte 64, where the first record starts.
    f.resize(64, 0);
    for (const auto& [tag, body] : recs) {
        std::string t = tag;
        // Each tag takes exactly eight bytes: "red" is followed by five spaces, and a longer tag
        // would be cut.
        t.resize(8, ' ');
        f.insert(f.end(), t.begin(), t.end());
        const uint64_t n = body.size();
        for (int i = 0; i < 8; ++i) {
            // The body length goes out as eight bytes, lowest first, whatever the byte order of
            // the machine. A 256-byte table gives 0, 1 and then six zeros.
            f.push_back(uint8_t(n >> (8 * i)));
        }
        // The body follows without alignment, so the next record starts straight after its last
        // byte.
        f.insert(f.end(), body.begin(), body.end());
    }
    return f;
}

// A table that maps i to 255 - i. As 255 is odd, no entry equals its own index, so a channel that
// went through the table at full weight always differs from one that did not.
std::vector<uint8_t> Inverted() {
    std::vector<uint8_t> t(256);
    for (int i = 0; i < 256; ++i) {
        t[i] = uint8_t(255 - i);
    }
    return t;
}

void ExpectKeptPicture(const std::string& name, const std::vector<uint32_t>& pixels, int32_t w,
                       int32_t h) {
    // The picture is saved before anything is compared, so it is there to look at, or to copy over
    // the kept one, even when the checks below fail.
    qgx_test::SaveArtefactPng(name, pixels, w, h);
    const std::vector<uint32_t> kept = qgx_test::ReadArtefactPng(
        std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name, w, h);
    // The sizes must agree before the loop indexes both vectors. The assertion returns from this
    // helper alone, so the calling loop still deletes its filter and goes on to the next picture.
    ASSERT_EQ(kept.size(), pixels.size()) << name << " is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Differing pixels are counted, not reported one by one, so a changed picture gives one
        // failure with its name instead of up to 1536 lines.
        nDiffer += pixels[i] != kept[i];
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}

uint32_t Picture(int32_t x, int32_t y) {
    // Colour bands with a soft alpha edge and a bright square.
    const uint32_t a = x < 4 ? 128 : 255;
    // 47 and 31 are the last column and row of the 48 x 32 picture, so red and green run over the
    // full range from 0 to 255. Blue changes between 40 and 200 every eight pixels along x + y.
    uint32_t r = (x * 255 / 47), g = (y * 255 / 31), b = ((x + y) & 8) != 0 ? 200 : 40;
    if (x >= 16 && x < 28 && y >= 10 && y < 22) {
        r = g = b = 255;
    }
    // Each colour is multiplied by alpha / 255, which keeps it at or below the alpha as a
    // premultiplied image needs. A green of 255 in the soft left columns is stored as 255 * 128 /
    // 255 = 128.
    return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

// The sprite with the filter over a 48 x 32 picture, painted into a 48 x 32
// target cleared to dark grey, through the sprite's off-screen buffer and
// filter pass.
std::vector<uint32_t> ThroughSprite(MGLSpriteFilter* pFilter, int32_t p1, int32_t p2) {
    // The picture is declared ahead of the sprite, so it is destroyed after it and stays valid for
    // the child that is given its address.
    MGLImage picture;
    FillFilterImage(picture, 48, 32, Picture);
    MGLSprite sprite;
    EXPECT_EQ(sprite.CreateBuffer(48, 32, formatARGB, 32, 0, false, false, 1), 0);
    auto* pChild = new MGLSprite();
    pChild->SetImage(&picture);
    sprite.AttachChild(pChild);
    // The whole parameter block is read, changed and set again, so only the two filter values
    // differ from what the sprite had.
    MGLSprite::Parameter param = sprite.GetParameter();
    param.paramFilter = p1;
    param.paramFilter2 = p2;
    sprite.SetParameter(param);
    // The filter is only lent to the sprite. The caller deletes it after this function has
    // returned, when the sprite no longer exists.
    sprite.AddFilter(pFilter);
    sprite.Invalidate(nullptr);
    sprite.PreparePaint(0);
    MGLImage target;
    target.CreateImage(48, 32, formatARGB, 32, 0, 1, 0);
    MGLPaintContext context;
    context.AttachTargetImage(&target, nullptr, nullptr);
    // The opaque grey lies under the sprite, so a change in the alpha of the filtered picture
    // shows in the colours that are compared.
    context.FillClearTarget(0xFF202020, 0);
    sprite.Paint(&context, nullptr, 0);
    sprite.EndPaint(0);
    // Painting is finished and the target detached before its pixels are read.
    context.Finish();
    context.DetachTargetImage();
    return FilterPixels(target);
}

}  // namespace

// Creates each filter from its full class name, namespace included, and checks that the result
// really is a sprite filter. The saved-body test creates its objects by class name in the same
// way.
TEST(SpriteFilters, FactoryMakesEveryKind) {
    for (const char16_t* name :
         {u"MirelGL::MGLSpriteFilterTransparencyDrawer", u"MirelGL::MGLSpriteFilterBlendAlpha",
          u"MirelGL::MGLSpriteFilterTone", u"MirelGL::MGLSpriteFilterShadingOff"}) {
        std::unique_ptr<VSLObject> p(MGLObject::CreateObject(name));
        ASSERT_NE(p, nullptr);
        EXPECT_NE(vslDynamicCast<MGLSpriteFilter>(p.get()), nullptr);
    }
}

TEST(SpriteFilters, ParameterTransformRoundsToEven) {
    MGLSpriteFilterTone filter;
    filter.SetFilterParameters(40, 7);
    EXPECT_EQ(filter.GetFirstValue(), 40);
    EXPECT_EQ(filter.GetSecondValue(), 7);
    // The first entry scales the first value and the fifth is added to it: 40 * 0.5 + 10 = 30.
    const float t1[6] = {0.5f, 0, 0, 1, 10, 0};
    filter.SetParameterTransform(t1);
    // The values are set again after each change of transform, so the check does not depend on
    // what a new transform does to values already held.
    filter.SetFilterParameters(40, 7);
    EXPECT_EQ(filter.GetFirstValue(), 30);
    const float t2[6] = {0.5f, 0, 0, 1, 0, 0};
    filter.SetParameterTransform(t2);
    // 5 * 0.5 = 2.5 lies exactly between two integers and goes to the even one, 2. Rounding halves
    // up would give 3.
    filter.SetFilterParameters(5, 7);
    EXPECT_EQ(filter.GetFirstValue(), 2);
}

// The filter's first value and the transparency of the draw combine by multiplying what each lets
// through, on a scale of 256. For 128 and 128 that is 256 - 128 * 128 / 256 = 192. From 256 on
// nothing would be visible and no draw is made.
TEST(SpriteFilters, TransparencyDrawerCombinesTheValue) {
    MGLImage image, target;
    FillFilterImage(image, 2, 2, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    target.CreateImage(2, 2, formatARGB, 32, 0, 1, 0);
    struct Case {
        int32_t v;
        uint32_t t;
        size_t nDraws;
        uint32_t expect;
    } cases[] = {
        {0, 0, 1, 0}, {128, 0, 1, 128}, {128, 128, 1, 192}, {256, 0, 0, 0}, {300, 0, 0, 0}};
    for (const Case& c : cases) {
        MGLSpriteFilterTransparencyDrawer filter;
        EXPECT_TRUE(filter.IsSelfDrawing());
        filter.SetFilterParameters(c.v, 0);
        ParamContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        MGLPaintParam param = {};
        param.nTransparency = c.t;
        filter.Draw(&context, param, &image);
        // A null image must draw nothing: the count checked below allows for the first call only.
        filter.Draw(&context, param, nullptr);
        context.DetachTargetImage();
        ASSERT_EQ(context.m_params.size(), c.nDraws) << c.v;
        if (c.nDraws != 0) {
            // An expected 0 stands for the transparency of the draw passing through unchanged.
            EXPECT_EQ(context.m_params[0].nTransparency, c.expect == 0 ? c.t : c.expect) << c.v;
        }
    }
}

// The value moves a threshold through the mask: pixels with a mask above it stay as they are,
// those below it are cleared, and those equal to it are scaled in between.
TEST(SpriteFilters, BlendAlphaWipesInMaskOrder) {
    MGLImage mask;
    // A horizontal ramp 0, 64, 128, 192, 255 in the alpha channel.
    const uint32_t ramp[5] = {0, 64, 128, 192, 255};
    FillFilterImage(mask, 5, 1, [&](int32_t x, int32_t) { return ramp[x] << 24; });
    for (int32_t v : {0, 128, 255}) {
        MGLImage image;
        FillFilterImage(image, 5, 1, [](int32_t, int32_t) { return 0xFF804020u; });
        MGLSpriteFilterBlendAlpha filter;
        auto* pMask = new MGLImage();
        FillFilterImage(*pMask, 5, 1, [&](int32_t x, int32_t) { return ramp[x] << 24; });
        filter.SetMaskImageObject(pMask);
        filter.SetFilterParameters(v, 0);
        // No paint context is needed here, as this filter works directly on the pixels of the
        // image.
        filter.ApplyFilter(nullptr, &image);
        const std::vector<uint32_t> px = FilterPixels(image);
        for (int32_t x = 0; x < 5; ++x) {
            // A pixel whose mask value equals v is scaled by (257 - v) / 256.
            const double k = std::min(1.0, (257.0 - v) / 256.0);
            if (int32_t(ramp[x]) > v) {
                EXPECT_EQ(px[x], 0xFF804020u) << v << " " << x;
            } else if (int32_t(ramp[x]) < v) {
                EXPECT_EQ(px[x], 0u) << v << " " << x;
            } else {
                // For 128 the scale is 129 / 256, so the alpha comes to about 128.5. The tolerance
                // leaves room for rounding either way. At 0 the scale would exceed 1, which the
                // minimum above prevents.
                EXPECT_NEAR(double(Channel(px[x], 24)), 255.0 * k, 1.01) << v << " " << x;
            }
        }
    }
    // Without a mask nothing changes.
    MGLImage image;
    FillFilterImage(image, 2, 1, [](int32_t, int32_t) { return 0xFF102030u; });
    MGLSpriteFilterBlendAlpha bare;
    bare.SetFilterParameters(200, 0);
    bare.ApplyFilter(nullptr, &image);
    EXPECT_EQ(FilterPixels(image)[1], 0xFF102030u);
    // A file that cannot be loaded is reported as 1 and leaves the filter without a mask.
    EXPECT_EQ(bare.SetMaskImage(SSystem::SString(u"/nonexistent/mask.png")), 1);
    EXPECT_EQ(bare.GetMaskImage(), nullptr);
}

// With blending on, the value held to 0..256 is the weight of the table against the original
// channel. For a channel of 200 and a value of 128 the inverting table gives (200 * 128 + 128 *
// 55) >> 8 = 127. With blending off the table applies in full, even for a value of 0.
TEST(SpriteFilters, ToneBlendsTablesByValue) {
    const std::vector<uint8_t> inv = Inverted();
    struct Case {
        int32_t v;
        bool bBlend;
    } cases[] = {{0, true}, {128, true}, {300, true}, {-5, true}, {0, false}};
    for (const Case& c : cases) {
        MGLSpriteFilterTone filter;
        filter.SetBlendByValue(c.bBlend);
        filter.SetToneTables(inv.data(), inv.data(), inv.data(), nullptr, 0);
        filter.SetFilterParameters(c.v, 0);
        MGLImage image;
        FillFilterImage(image, 4, 1, [](int32_t x, int32_t) {
            return 0xFF000000u | uint32_t(x * 60) << 16 | 0x1000u * 40 | 200u;
        });
        // The expected values are worked out from the pixels as stored, so they are read before
        // the filter overwrites them.
        const std::vector<uint32_t> before = FilterPixels(image);
        filter.ApplyFilter(nullptr, &image);
        const std::vector<uint32_t> after = FilterPixels(image);
        const uint32_t w = !c.bBlend || c.v >= 256 ? 256 : uint32_t(std::max(c.v, 0));
        for (size_t i = 0; i < before.size(); ++i) {
            for (int shift : {0, 8, 16}) {
                const uint32_t x = Channel(before[i], shift);
                const uint32_t expect = w == 256 ? 255 - x : (x * (256 - w) + w * (255 - x)) >> 8;
                EXPECT_EQ(Channel(after[i], shift), expect) << c.v << " " << shift;
            }
            EXPECT_EQ(Channel(after[i], 24), 255u);
        }
    }
}

TEST(SpriteFilters, ToneGrayAndYuvForms) {
    MGLSpriteFilterTone gray;
    gray.SetToneTables(nullptr, nullptr, nullptr, nullptr, MGLSpriteFilterTone::toneGray);
    // 256 is full weight, so nothing of the original colour is blended back in and the three
    // channels can be compared for equality.
    gray.SetFilterParameters(256, 0);
    MGLImage image;
    FillFilterImage(image, 3, 1, [](int32_t x, int32_t) {
        const uint32_t c[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
        return c[x];
    });
    gray.ApplyFilter(nullptr, &image);
    for (uint32_t p : FilterPixels(image)) {
        EXPECT_EQ(Channel(p, 0), Channel(p, 8));
        EXPECT_EQ(Channel(p, 8), Channel(p, 16));
    }
    // YUV with identity tables comes back within rounding.
    MGLSpriteFilterTone yuv;
    yuv.SetToneTables(nullptr, nullptr, nullptr, nullptr, MGLSpriteFilterTone::toneYUV);
    yuv.SetFilterParameters(256, 0);
    MGLImage colours;
    FillFilterImage(colours, 4, 1, [](int32_t x, int32_t) {
        return 0xFF000000u | uint32_t(x * 50 + 20) << 16 | 0x8000u | uint32_t(200 - x * 40);
    });
    const std::vector<uint32_t> before = FilterPixels(colours);
    yuv.ApplyFilter(nullptr, &colours);
    const std::vector<uint32_t> after = FilterPixels(colours);
    for (size_t i = 0; i < before.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            EXPECT_NEAR(double(Channel(after[i], shift)), double(Channel(before[i], shift)), 3.0);
        }
    }
    // Premultiplication after mapping.
    MGLSpriteFilterTone pre;
    pre.SetToneTables(nullptr, nullptr, nullptr, nullptr, MGLSpriteFilterTone::tonePremultiply);
    pre.SetFilterParameters(256, 0);
    MGLImage half;
    // The red of 255 is above the alpha of 128, so this pixel is not premultiplied yet. The filter
    // has to bring it to 255 * 128 / 255 = 128.
    FillFilterImage(half, 1, 1, [](int32_t, int32_t) { return 0x80FF0000u; });
    pre.ApplyFilter(nullptr, &half);
    EXPECT_NEAR(double(Channel(FilterPixels(half)[0], 16)), 128.0, 1.0);
}

// One filter goes through all the blocks in order, and each block relies on the tables left by the
// one before. The failed read is checked against the red table loaded first, and the next good
// read must reset that table to identity.
TEST(SpriteFilters, ToneTableFile) {
    MGLSpriteFilterTone filter;
    const std::vector<uint8_t> inv = Inverted();
    {
        // The record with an unknown tag is passed over and the read still succeeds.
        s_test::MemoryFile file(ToneFile({{"red", inv}, {"other", {1, 2, 3}}}));
        ASSERT_EQ(filter.ReadToneTable(&file), 0);
    }
    EXPECT_EQ(filter.GetTable(2)[0], 255);  // red
    EXPECT_EQ(filter.GetTable(0)[0], 0);    // blue identity
    EXPECT_EQ(filter.GetTable(3)[200], 200);
    EXPECT_EQ(filter.GetToneFlags(), 0u);
    {
        // Not a chunk file: 1 and the tables stay.
        s_test::MemoryFile file(
            std::string("not a tone table file at all, just some text....."
                        "..............................."));
        EXPECT_EQ(filter.ReadToneTable(&file), 1);
        EXPECT_EQ(filter.GetTable(2)[0], 255);
    }
    {
        // A short table fills what it has; a short info leaves the flags 0.
        s_test::MemoryFile file(ToneFile({{"green", {9, 9, 9}}, {"info", {6, 0}}}));
        ASSERT_EQ(filter.ReadToneTable(&file), 0);
        EXPECT_EQ(filter.GetTable(1)[2], 9);
        EXPECT_EQ(filter.GetTable(1)[3], 3);
        EXPECT_EQ(filter.GetTable(2)[0], 0);  // reset to identity
        EXPECT_EQ(filter.GetToneFlags(), 0u);
    }
    {
        // The flags are the first four bytes, lowest first, which gives 6. The extra fifth byte is
        // ignored.
        s_test::MemoryFile file(ToneFile({{"info", {6, 0, 0, 0, 99}}}));
        ASSERT_EQ(filter.ReadToneTable(&file), 0);
        EXPECT_EQ(filter.GetToneFlags(), 6u);
    }
    EXPECT_EQ(filter.LoadToneTable(SSystem::SString(u"/nonexistent/tone.tbl")), 1);
}

// Whatever the kind, 9 included, entry 0 of all four tables is 0, so a channel of 0 stays 0 when
// it is mapped. The last argument becomes the tone flags.
TEST(SpriteFilters, MakeToneTablesClearsEntryZero) {
    for (int32_t kind : {0, 1, 2, 3, 4, 9}) {
        MGLSpriteFilterTone filter;
        filter.MakeToneTables(40, 80, 120, 160, kind, 1);
        for (uint32_t t = 0; t < 4; ++t) {
            EXPECT_EQ(filter.GetTable(t)[0], 0) << kind;
        }
        EXPECT_EQ(filter.GetToneFlags(), 1u);
    }
    MGLSpriteFilterTone filter;
    filter.MakeToneTables(64, 0, 0, 0, 0, 0);
    uint8_t expect[256];
    mglMakeToneBrightness(expect, 64);
    // For kind 0 the first argument builds table 2 as a brightness table. All 256 entries are
    // compared, entry 0 among them.
    EXPECT_EQ(std::memcmp(filter.GetTable(2), expect, 256), 0);
}

// The rows fit a radius of value / 32 at scale 32, never below 2. Where that quotient is smaller,
// the blurred image is made more transparent instead: 8 gives 0.25, so the radius is 2 and the
// transparency 256 - 256 * 0.25 / 2 = 224. 100 gives 3.125 at full strength, and 7 is too weak to
// blur.
TEST(SpriteFilters, ShadingSoftwareBlurStrengths) {
    struct Case {
        int32_t v;
        bool bBlur;
        float r;
        uint32_t t;
    } cases[] = {{7, false, 0, 0},       {8, true, 2.0f, 224}, {64, true, 2.0f, 0},
                 {100, true, 3.125f, 0}, {0, false, 0, 0},     {-3, false, 0, 0}};
    for (const Case& c : cases) {
        float r = 0;
        uint32_t t = 999;
        EXPECT_EQ(MGLSpriteFilterShadingOff::SoftwareBlurOf(c.v, 32, &r, &t), c.bBlur) << c.v;
        // The radius and transparency are compared only when a blur is reported, as the test
        // expects nothing of them otherwise.
        if (c.bBlur) {
            EXPECT_EQ(r, c.r) << c.v;
            EXPECT_EQ(t, c.t) << c.v;
        }
    }
}

// The strength is value * scale / 64. 16 gives 8, which one pair of passes still covers, while 17
// gives 8.5 and needs a second pair, with radius 8.5 / 8 = 1.0625 and samples three pixels apart.
TEST(SpriteFilters, ShadingShaderPlanAndMissingShaderPath) {
    auto a = MGLSpriteFilterShadingOff::ShaderPlanOf(16, 32);
    EXPECT_EQ(a.rStrength, 8.0);
    EXPECT_EQ(a.rFirstRadius, 8.0);
    EXPECT_FALSE(a.bSecondPair);
    auto b = MGLSpriteFilterShadingOff::ShaderPlanOf(17, 32);
    EXPECT_EQ(b.rStrength, 8.5);
    EXPECT_TRUE(b.bSecondPair);
    EXPECT_EQ(b.rSecondRadius, 1.0625);
    EXPECT_EQ(b.nSecondStep, 3);
    // A negative value blurs nothing, as 0 does.
    EXPECT_EQ(MGLSpriteFilterShadingOff::ShaderPlanOf(-1, 32).rStrength, 0.0);
    // A software paint context: the shader path reports -1 and the image
    // stays.
    MGLSpriteFilterShadingOff filter;
    filter.SetFilterParameters(100, 0);
    MGLImage image;
    FillFilterImage(image, 4, 4,
                    [](int32_t x, int32_t) { return x < 2 ? 0xFFFFFFFFu : 0xFF000000u; });
    MGLPaintContext context;
    EXPECT_EQ(filter.ApplyShaderBlur(&context, &image), -1);
    // Pixel 1 touches the black half of the image, so even a slight blur would have darkened it.
    EXPECT_EQ(FilterPixels(image)[1], 0xFFFFFFFFu);
}

TEST(SpriteFilters, ShadingSoftwareBlurSmoothsAnEdge) {
    MGLImage image;
    FillFilterImage(image, 128, 64,
                    [](int32_t x, int32_t) { return x < 64 ? 0xFFFFFFFFu : 0xFF000000u; });
    MGLSpriteFilterShadingOff filter;
    filter.SetFilterParameters(100, 0);
    MGLPaintContext context;
    filter.ApplyFilter(&context, &image);
    // The blur works on an image halved twice, here from 128 x 64 to 64 x 32 and then 32 x 16.
    ASSERT_EQ(filter.GetReductionCount(), 2u);
    const std::vector<uint32_t> px = FilterPixels(image);
    // Across the edge the row falls monotonically from white to black, with
    // grey in between; far from the edge it keeps its value.
    uint32_t previous = 256;
    int nGrey = 0;
    for (int32_t x = 40; x < 88; ++x) {
        // Row 32 is in the middle of the image, well away from the top and bottom edges.
        const uint32_t g = Channel(px[32 * 128 + x], 8);
        // A rise of one step is let through for rounding. Starting from 256 lets the first pixel
        // pass with any value.
        EXPECT_LE(g, previous + 1) << x;
        previous = g;
        nGrey += g > 10 && g < 245;
        EXPECT_GE(Channel(px[32 * 128 + x], 24), 200u) << x;
    }
    EXPECT_GE(nGrey, 8);
    EXPECT_GE(Channel(px[32 * 128 + 40], 8), 200u);
    EXPECT_LE(Channel(px[32 * 128 + 88], 8), 10u);
    // A uniform image comes out as dark as the blur makes a uniform quarter
    // image (each tap's share is rounded down), never brighter than it was,
    // and no darker than that but for the two steps the smooth stretch may
    // round away; the weakest blur is mostly the sharp image.
    const uint32_t kFlat = 0xFFC08040u;
    for (int32_t v : {8, 64, 100, 400}) {
        float rRadius = 0;
        uint32_t nTransparency = 0;
        ASSERT_TRUE(MGLSpriteFilterShadingOff::SoftwareBlurOf(v, 32, &rRadius, &nTransparency));
        MGLImage quarter, temp;
        // 10 x 6 is the 40 x 24 image below halved twice. Blurring it directly with the same
        // radius gives the reference for how much a uniform colour darkens.
        FillFilterImage(quarter, 10, 6, [&](int32_t, int32_t) { return kFlat; });
        FillFilterImage(temp, 10, 6, [](int32_t, int32_t) { return 0u; });
        ASSERT_EQ(mglGaussianBlur(quarter.GetImageBuffer(), quarter.GetImageBuffer(),
                                  temp.GetImageBuffer(), rRadius, 8),
                  0);
        // This pixel is at column 5 of row 3, near the centre of the small image.
        const uint32_t blurred = FilterPixels(quarter)[3 * 10 + 5];
        MGLImage flat;
        FillFilterImage(flat, 40, 24, [&](int32_t, int32_t) { return kFlat; });
        filter.SetFilterParameters(v, 0);
        filter.ApplyFilter(&context, &flat);
        for (uint32_t p : FilterPixels(flat)) {
            for (int shift = 0; shift < 32; shift += 8) {
                EXPECT_LE(Channel(p, shift), Channel(kFlat, shift)) << v;
                EXPECT_GE(int(Channel(p, shift)), int(Channel(blurred, shift)) - 2) << v;
            }
        }
        // At transparency 0 the blurred image fully covers the sharp one. This makes sure the
        // reference did darken, so that the lower bound above allows for a real loss.
        if (nTransparency == 0) {
            EXPECT_LT(Channel(blurred, 16), Channel(kFlat, 16)) << v;
        }
    }
    // Too weak: unchanged.
    MGLImage same;
    FillFilterImage(same, 8, 8,
                    [](int32_t x, int32_t) { return x < 4 ? 0xFFFFFFFFu : 0xFF000000u; });
    filter.SetFilterParameters(7, 0);
    filter.ApplyFilter(&context, &same);
    EXPECT_EQ(Channel(FilterPixels(same)[3], 8), 255u);
    // A 3 x 3 image halves to 2 x 2 and 1 x 1 and is not redrawn.
    MGLImage tiny;
    // Halving rounds up: 3 becomes 2, and 2 becomes 1.
    FillFilterImage(tiny, 3, 3,
                    [](int32_t x, int32_t) { return x == 1 ? 0xFFFFFFFFu : 0xFF000000u; });
    const std::vector<uint32_t> before = FilterPixels(tiny);
    MGLSpriteFilterShadingOff tinyFilter;
    tinyFilter.SetFilterParameters(100, 0);
    tinyFilter.ApplyFilter(&context, &tiny);
    // The count is asserted first, because the next lines use both reductions through their
    // pointers.
    ASSERT_EQ(tinyFilter.GetReductionCount(), 2u);
    EXPECT_EQ(tinyFilter.GetReduction(0)->GetImageWidth(), 2);
    EXPECT_EQ(tinyFilter.GetReduction(1)->GetImageWidth(), 1);
    EXPECT_EQ(FilterPixels(tiny), before);
}

// When the filter draws by itself, its second value combines with the transparency of the draw,
// and a total of 256 on either side means no draw. When it does not, the draw still happens but
// the second value is left out, so 128 changes nothing.
TEST(SpriteFilters, ShadingSelfDrawingCombinesTheSecondValue) {
    MGLImage image, target;
    FillFilterImage(image, 1, 1, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    target.CreateImage(1, 1, formatARGB, 32, 0, 1, 0);
    struct Case {
        bool bSelf;
        int32_t v2;
        uint32_t t;
        size_t nDraws;
        uint32_t expect;
    } cases[] = {{true, 0, 64, 1, 64},
                 {true, 128, 0, 1, 128},
                 {true, 256, 0, 0, 0},
                 {true, 10, 256, 0, 0},
                 {false, 128, 0, 1, 0}};
    for (const Case& c : cases) {
        MGLSpriteFilterShadingOff filter;
        filter.SetSelfDrawing(c.bSelf);
        filter.SetFilterParameters(0, c.v2);
        ParamContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        MGLPaintParam param = {};
        param.nTransparency = c.t;
        filter.Draw(&context, param, &image);
        context.DetachTargetImage();
        ASSERT_EQ(context.m_params.size(), c.nDraws) << c.v2;
        if (c.nDraws != 0) {
            EXPECT_EQ(context.m_params[0].nTransparency, c.expect) << c.v2;
        }
    }
}

// Each kind of filter is written and read back as a whole object, which must restore the right
// class, and then its bare body is cut short to see that loading fails. The fields themselves are
// compared at the end, using settings chosen to be recognisable after the trip.
TEST(SpriteFilters, SavedBodiesRoundTripAndShortOnesFail) {
    MGLSpriteFilterTone tone;
    const float t[6] = {2, 0, 0, 1, 3, 0};
    tone.SetParameterTransform(t);
    tone.MakeToneTables(10, 20, 30, 40, 1, 6);
    tone.SetBlendByValue(false);
    MGLSpriteFilterShadingOff shading;
    shading.SetBlurScale(48);
    shading.SetOverlayColor(0x80102030);
    shading.SetSelfDrawing(true);
    MGLSpriteFilterBlendAlpha alpha;
    alpha.SetGradient(512);
    MGLSpriteFilterTransparencyDrawer fade;
    for (MGLObject* p : std::initializer_list<MGLObject*>{&tone, &shading, &alpha, &fade}) {
        s_test::MemoryFile file;
        ASSERT_EQ(MGLObject::WriteObject(p, &file), 0);
        const std::vector<uint8_t> bytes = file.m_bytes;
        s_test::MemoryFile in(bytes);
        std::unique_ptr<MGLObject> back(MGLObject::ReadObject(&in));
        ASSERT_NE(back, nullptr) << p->GetClassName();
        EXPECT_STREQ(back->GetClassName(), p->GetClassName());
        // Every shorter body fails.
        s_test::MemoryFile whole;
        p->Save(&whole);
        // Cuts are tried at 0, 3, 6 and so on, always below the full length. A fresh object is
        // made for each, so no partly loaded state carries over.
        for (size_t n = 0; n < whole.m_bytes.size(); n += 3) {
            s_test::MemoryFile cut(
                std::vector<uint8_t>(whole.m_bytes.begin(), whole.m_bytes.begin() + n));
            std::unique_ptr<MGLObject> fresh(static_cast<MGLObject*>(
                MGLObject::CreateObject(SSystem::SString(p->GetClassName()).GetText())));
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(fresh->Load(&cut), 1) << p->GetClassName() << " " << n;
        }
    }
    s_test::MemoryFile file;
    tone.Save(&file);
    MGLSpriteFilterTone back;
    s_test::MemoryFile in(file.m_bytes);
    ASSERT_EQ(back.Load(&in), 0);
    EXPECT_EQ(std::memcmp(back.GetTable(3), tone.GetTable(3), 256), 0);
    EXPECT_EQ(back.GetToneFlags(), 6u);
    EXPECT_FALSE(back.IsBlendByValue());
    EXPECT_EQ(back.GetParameterTransform()[4], 3.0f);
    // The duplicate belongs to the caller, hence the owning pointer.
    std::unique_ptr<MGLSpriteFilterShadingOff> copy(
        static_cast<MGLSpriteFilterShadingOff*>(shading.Duplicate()));
    EXPECT_EQ(copy->GetBlurScale(), 48);
    EXPECT_EQ(copy->GetOverlayColor(), 0x80102030u);
    EXPECT_TRUE(copy->IsSelfDrawing());
    std::unique_ptr<MGLSpriteFilterTone> toneCopy(
        static_cast<MGLSpriteFilterTone*>(tone.Duplicate()));
    EXPECT_EQ(std::memcmp(toneCopy->GetTable(1), tone.GetTable(1), 256), 0);
}

TEST(SpriteFiltersGolden, ThroughTheSpriteFilterPass) {
    struct Case {
        std::string name;
        std::function<MGLSpriteFilter*()> make;
        int32_t p1, p2;
    };
    // The first case captures this table by reference and reads it only when its filter is made
    // inside the loop, so the table has to live as long as the cases.
    const std::vector<uint8_t> inv = Inverted();
    const Case cases[] = {
        {"filter_tone_rgb.png",
         [&] {
             auto* p = new MGLSpriteFilterTone();
             p->SetToneTables(inv.data(), nullptr, nullptr, nullptr, 0);
             return p;
         },
         200, 0},
        {"filter_tone_gray.png",
         [&] {
             auto* p = new MGLSpriteFilterTone();
             p->MakeToneTables(40, 40, 40, 0, 0, MGLSpriteFilterTone::toneGray);
             return p;
         },
         256, 0},
        {"filter_tone_yuv.png",
         [&] {
             auto* p = new MGLSpriteFilterTone();
             p->MakeToneTables(0, 0, 60, 0, 2, MGLSpriteFilterTone::toneYUV);
             return p;
         },
         256, 0},
        {"filter_blend_alpha_0.png", nullptr, 0, 0},
        {"filter_blend_alpha_128.png", nullptr, 128, 0},
        {"filter_blend_alpha_255.png", nullptr, 255, 0},
        {"filter_shading_8.png", [] { return new MGLSpriteFilterShadingOff(); }, 8, 0},
        {"filter_shading_100.png", [] { return new MGLSpriteFilterShadingOff(); }, 100, 0},
        {"filter_shading_400_overlay.png",
         [] {
             auto* p = new MGLSpriteFilterShadingOff();
             p->SetOverlayColor(0x40400000);
             return p;
         },
         400, 128},
    };
    for (const Case& c : cases) {
        MGLSpriteFilter* pFilter = nullptr;
        // An empty function marks the blend-alpha cases, which also need a mask and are therefore
        // built here.
        if (c.make) {
            pFilter = c.make();
        } else {
            auto* p = new MGLSpriteFilterBlendAlpha();
            auto* pMask = new MGLImage();
            // A diagonal wipe mask.
            FillFilterImage(*pMask, 48, 32, [](int32_t x, int32_t y) {
                // 78 is 47 + 31, so the mask rises from 0 in the top left corner to 255 in the
                // bottom right one.
                return uint32_t(std::min(255, (x + y) * 255 / 78)) << 24;
            });
            p->SetMaskImageObject(pMask);
            pFilter = p;
        }
        const std::vector<uint32_t> px = ThroughSprite(pFilter, c.p1, c.p2);
        ExpectKeptPicture(c.name, px, 48, 32);
        delete pFilter;
    }
}
