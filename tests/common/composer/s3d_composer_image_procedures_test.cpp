// The image resource procedures: the atlas (placements beside the area
// allocator's own batch answer, pixels after the rebind), the repeater
// (beside pixman's repeat), the Perlin image (beside a scalar transcription
// of the noise), their rows and XML, and the resource container's
// production with pending retries and reference cycles.
#include "common/composer/s3d_composer_image_procedures.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/image/area/mgl_area_allocator.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using composer_test::ReadXml;
using composer_test::RootElement;
using SC = S3DSceneComposer;
using SSystem::SPointerArray;

// Used with a depth of 32, so the helpers read and write a pixel as one 32-bit word.
constexpr uint32_t kArgb = 0x4000001;

// Reads through memcpy, which needs no alignment. There is no bounds check: x and y must lie
// inside the buffer. On a source bound to an atlas it takes coordinates relative to the source,
// not to the atlas.
uint32_t PixelOf(const MGLImageBuffer* b, int32_t x, int32_t y) {
    uint32_t v;
    std::memcpy(&v, b->pImage + int64_t{y} * b->pitchLine + int64_t{x} * b->pitchPixel, 4);
    return v;
}

// A pattern that differs for every image, frame and pixel.
uint32_t PatternPixel(uint32_t nSeed, int32_t x, int32_t y) {
    // Unsigned arithmetic wraps harmlessly, the low 24 bits become the colour and alpha is forced
    // to 255. Seed 0 at (1, 2) gives 40503 + 1954 = 42457, so the pixel is 0xFF00A5D9.
    return 0xFF000000u |
           ((nSeed * 2654435761u + uint32_t(x) * 40503u + uint32_t(y) * 977u) & 0xFFFFFFu);
}

// Frame f is filled with seed nSeed + f, which the tests use to tell frames apart. The caller
// receives a raw pointer; the tests pass it straight to AddResource and do not free it.
MGLImage* NewPatternImage(int32_t w, int32_t h, uint32_t nFrames, uint32_t nSeed) {
    auto* p = new MGLImage();
    EXPECT_EQ(p->CreateImage(w, h, kArgb, 32, 0, nFrames, 0), 0);
    for (uint32_t f = 0; f < nFrames; ++f) {
        // The frame has to be selected before the lock, since the lock works on the current frame.
        p->SelectFrame(static_cast<int32_t>(f), 0);
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        auto* pPixels = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t v = PatternPixel(nSeed + f, x, y);
                std::memcpy(pPixels + int64_t{y} * info.pitchLine + x * 4, &v, 4);
            }
        }
        p->UnlockBuffer(lockWrite);
    }
    // Leaves the first frame current, so that a reader who selects nothing sees the pixels of
    // nSeed itself.
    p->SelectFrame(0, 0);
    return p;
}

// Wraps the raw output pointer so that a produced image is freed with the test. When the procedure
// refuses, the pointer stays null and the code in pResult tells a refusal (1) from a pending
// source (5).
std::unique_ptr<MGLImageObject> Produced(SC::ResourceProcedure& proc,
                                         SC::ResourceContainer& container, int* pResult) {
    MGLImageObject* p = nullptr;
    *pResult = proc.Produce(p, container);
    return std::unique_ptr<MGLImageObject>(p);
}

// ================================================================ atlas

TEST(ComposerAtlasProc, TwoImagesPackedAndDrawnFromTheAtlas) {
    SC::ResourceContainer container;
    container.AddResource(u"a", NewPatternImage(30, 30, 1, 1));
    container.AddResource(u"b", NewPatternImage(30, 30, 1, 7));
    S3DResourceAtlasTextureProc atlas;
    // Reference rows are consecutive properties, so the row of image k is propRefImage + k.
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 0, u"a");
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 1, u"b");
    int nResult = -1;
    auto pAtlas = Produced(atlas, container, &nResult);
    ASSERT_EQ(nResult, 0);
    ASSERT_NE(pAtlas, nullptr);
    EXPECT_EQ(pAtlas->GetImageWidth(), 128);
    EXPECT_EQ(pAtlas->GetImageHeight(), 128);

    // the allocator's own answer for the same sizes
    MGLAreaAllocator reference;
    // The reference allocator must start from the same minimum size as the atlas, otherwise its
    // placements could not be compared with the real ones.
    reference.m_nMinWidth = 128;
    reference.m_nMinHeight = 128;
    // Width and height pairs, two per image: 30 pixels plus a gutter of one on both sides make 32.
    const int32_t sizes[4] = {32, 32, 32, 32};
    MGLAreaAllocator::Node* places[2] = {};
    ASSERT_EQ(reference.AllocateBatch(places, sizes, 2), 2u);

    MGLImageBuffer* pTarget = pAtlas->GetImageBuffer();
    const char16_t* names[2] = {u"a", u"b"};
    const uint32_t seeds[2] = {1, 7};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(places[i]->nUsedWidth, 32);
        EXPECT_EQ(places[i]->nUsedHeight, 32);
        MGLImageBuffer* pSource = container.GetImage(names[i])->GetImageBuffer();
        // After production the source has no pixels of its own in use: its buffer is a window onto
        // the atlas. This is an ASSERT because the clip rectangle checked next is meaningful only
        // for such a window.
        ASSERT_EQ(pSource->pParent, pTarget) << "the image now draws from the atlas";
        // The node includes the gutter, so the picture begins one pixel in from the node's corner.
        EXPECT_EQ(pSource->rectClip.x, places[i]->x + 1);
        EXPECT_EQ(pSource->rectClip.y, places[i]->y + 1);
        EXPECT_EQ(pSource->width, 30);
        EXPECT_EQ(pSource->height, 30);
        for (int32_t y = 0; y < 30; ++y) {
            for (int32_t x = 0; x < 30; ++x) {
                // The same pixel is read twice, through the rebound source and directly in the
                // atlas. Agreement shows both that the copy landed in its place and that the
                // window points at it.
                ASSERT_EQ(PixelOf(pSource, x, y), PatternPixel(seeds[i], x, y));
                ASSERT_EQ(PixelOf(pTarget, places[i]->x + 1 + x, places[i]->y + 1 + y),
                          PatternPixel(seeds[i], x, y));
            }
        }
        // sources with alpha keep a transparent gutter
        EXPECT_EQ(PixelOf(pTarget, places[i]->x, places[i]->y), 0u);
    }
}

TEST(ComposerAtlasProc, ManyRandomFramesMatchTheAllocatorAndTheirSources) {
    // A fixed seed makes the sizes repeat from run to run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(131);
    std::uniform_int_distribution<int32_t> side(1, 40);
    SC::ResourceContainer container;
    S3DResourceAtlasTextureProc atlas;
    // The count is raised before the rows are filled, because a new atlas has just four reference
    // rows.
    atlas.SetInteger(S3DResourceAtlasTextureProc::propRefCount, 40);
    atlas.SetInteger(S3DResourceAtlasTextureProc::propInitWidth, 64);
    atlas.SetInteger(S3DResourceAtlasTextureProc::propInitHeight, 64);
    std::vector<int32_t> sizes;
    struct Frame {
        std::u16string name;
        uint32_t frame;
        uint32_t seed;
        int32_t w, h;
    };
    std::vector<Frame> frames;
    for (int k = 0; k < 40; ++k) {
        const int32_t w = side(rng);
        const int32_t h = side(rng);
        // The frame counts cycle through 1, 2 and 3, which makes 14 + 26 + 39 = 79 frames for the
        // 40 images.
        const uint32_t nFrames = 1 + static_cast<uint32_t>(k % 3);
        std::u16string name = u"img" + composer_test::Wide(std::to_string(k));
        container.AddResource(name.c_str(), NewPatternImage(w, h, nFrames, 100 * k));
        atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + k, name.c_str());
        for (uint32_t f = 0; f < nFrames; ++f) {
            // Frames are listed image by image and, within an image, in frame order. Placements
            // are compared by index below, so this must be the order in which the atlas passes
            // them to its allocator. Seeds lie 100 apart per image, so the frames of two images do
            // not share one.
            frames.push_back({name, f, 100u * k + f, w, h});
            sizes.push_back(w + 2);
            sizes.push_back(h + 2);
        }
    }
    int nResult = -1;
    auto pAtlas = Produced(atlas, container, &nResult);
    ASSERT_EQ(nResult, 0);

    MGLAreaAllocator reference;
    reference.m_nMinWidth = 64;
    reference.m_nMinHeight = 64;
    std::vector<MGLAreaAllocator::Node*> places(frames.size());
    ASSERT_EQ(
        reference.AllocateBatch(places.data(), sizes.data(), static_cast<uint32_t>(frames.size())),
        frames.size());
    // The images need more room than the initial 64 by 64, so the page has to grow. The atlas must
    // end at the size the reference page reached.
    EXPECT_EQ(pAtlas->GetImageWidth(), reference.m_pPage->nWidth);
    EXPECT_EQ(pAtlas->GetImageHeight(), reference.m_pPage->nHeight);
    MGLImageBuffer* pTarget = pAtlas->GetImageBuffer();
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& fr = frames[i];
        MGLImageObject* pImage = container.GetImage(fr.name.c_str());
        // Each frame has its own window into the atlas, so the frame is selected before the buffer
        // is fetched.
        pImage->SelectFrame(static_cast<int32_t>(fr.frame), 0);
        MGLImageBuffer* pSource = pImage->GetImageBuffer();
        ASSERT_EQ(pSource->pParent, pTarget) << i;
        ASSERT_EQ(pSource->rectClip.x, places[i]->x + 1) << i;
        ASSERT_EQ(pSource->rectClip.y, places[i]->y + 1) << i;
        for (int32_t y = 0; y < fr.h; ++y) {
            for (int32_t x = 0; x < fr.w; ++x) {
                ASSERT_EQ(PixelOf(pSource, x, y), PatternPixel(fr.seed, x, y)) << i;
            }
        }
    }
}

TEST(ComposerAtlasProc, WithoutFramesTheAtlasIsSixteenSquare) {
    SC::ResourceContainer container;
    // An object that is not an image. Together with the empty name and the unknown name below it
    // gives the atlas three references that yield no frame. They are passed over without an error,
    // unlike in the repeater, where an unknown name is refused.
    container.AddResource(u"pose", new SSystem::SObject());
    S3DResourceAtlasTextureProc atlas;
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 0, u"");
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 1, u"missing");
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 2, u"pose");
    int nResult = -1;
    auto pAtlas = Produced(atlas, container, &nResult);
    ASSERT_EQ(nResult, 0);
    EXPECT_EQ(pAtlas->GetImageWidth(), 16);
    EXPECT_EQ(pAtlas->GetImageHeight(), 16);
}

TEST(ComposerAtlasProc, ReferenceRowsFollowTheCount) {
    S3DResourceAtlasTextureProc atlas;
    // Four fixed rows come first, so reference k is found at row 4 + k.
    EXPECT_EQ(atlas.GetPropertyCount(), 8) << "four reference rows by default";
    EXPECT_EQ(Narrow(atlas.GetPropertyKey(4)), "ref_image0");
    EXPECT_EQ(atlas.GetPropertyType(4), SC::typeCommand);
    EXPECT_EQ(atlas.GetPropertyFlags(4), 0x05u);
    const std::u16string label = atlas.GetPropertyLabel(4);
    // The label counts from one while the key counts from zero.
    EXPECT_EQ(label, u"参照画像[1]");
    // Row 6 is the third reference row. The first case below cuts the list to six rows, 0 to 5,
    // and must take this sequencer with it; growing the list again later must not bring it back.
    atlas.GetOrCreateSequencer(6);

    const struct {
        // Counts are held to 0 to 128 and the row count follows as 4 plus the stored value: 200 is
        // stored as 128 and gives 132 rows, -3 is stored as 0 and leaves the four fixed ones.
        int32_t value, count, stored;
    } cases[] = {{2, 6, 2}, {200, 132, 128}, {-3, 4, 0}, {5, 9, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        atlas.SetInteger(S3DResourceAtlasTextureProc::propRefCount, c.value);
        EXPECT_EQ(atlas.GetInteger(S3DResourceAtlasTextureProc::propRefCount), c.stored);
        EXPECT_EQ(atlas.GetPropertyCount(), c.count);
        EXPECT_EQ(atlas.GetSequencer(6), nullptr) << "sequencers of cut rows go";
    }
    atlas.SetInteger(S3DResourceAtlasTextureProc::propRefCount, 128);
    // The last row at the largest count: 4 + 127 = 131. The lookup by key must lead back to the
    // same row.
    EXPECT_EQ(Narrow(atlas.GetPropertyKey(131)), "ref_image127");
    EXPECT_EQ(atlas.FindProperty(u"ref_image127"), 131);

    const struct {
        // Rows 0 and 1 are held to the range 1 to 16384.
        int32_t index, value, stored;
    } clamps[] = {{0, 0, 1}, {0, 20000, 16384}, {1, -5, 1}, {1, 300, 300}};
    for (const auto& c : clamps) {
        atlas.SetInteger(c.index, c.value);
        EXPECT_EQ(atlas.GetInteger(c.index), c.stored) << c.index << " " << c.value;
    }
}

// ================================================================ repeater

TEST(ComposerRepeaterProc, TilesAsPixmanRepeats) {
    SC::ResourceContainer container;
    container.AddResource(u"src", NewPatternImage(10, 20, 1, 3));
    S3DRsrcImageRepeaterProc rep;
    rep.SetString(S3DRsrcImageRepeaterProc::propRefImage, u"src");
    rep.SetInteger(S3DRsrcImageRepeaterProc::propXRepeat, 3);
    rep.SetInteger(S3DRsrcImageRepeaterProc::propYRepeat, 2);
    int nResult = -1;
    auto pOut = Produced(rep, container, &nResult);
    ASSERT_EQ(nResult, 0);
    // The output is the source size times the repeat counts: 10 * 3 = 30 and 20 * 2 = 40.
    ASSERT_EQ(pOut->GetImageWidth(), 30);
    ASSERT_EQ(pOut->GetImageHeight(), 40);

    // The source is computed afresh from the pattern rather than read from the container, because
    // by now the resource has been rebound to the output.
    std::vector<uint32_t> source(10 * 20);
    for (int32_t y = 0; y < 20; ++y) {
        for (int32_t x = 0; x < 10; ++x) {
            source[y * 10 + x] = PatternPixel(3, x, y);
        }
    }
    std::vector<uint32_t> expected(30 * 40);
    // Pixman works directly on the vectors' memory with strides in bytes, so the vectors must
    // outlive both pixman images.
    pixman_image_t* pSrc = pixman_image_create_bits(PIXMAN_a8r8g8b8, 10, 20, source.data(), 10 * 4);
    pixman_image_t* pDst =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, 30, 40, expected.data(), 30 * 4);
    pixman_image_set_repeat(pSrc, PIXMAN_REPEAT_NORMAL);
    // With the normal repeat, reads outside the source wrap around: output pixel (25, 30) comes
    // from source pixel (5, 10).
    pixman_image_composite32(PIXMAN_OP_SRC, pSrc, nullptr, pDst, 0, 0, 0, 0, 0, 0, 30, 40);
    pixman_image_unref(pSrc);
    pixman_image_unref(pDst);

    MGLImageBuffer* pTarget = pOut->GetImageBuffer();
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 30; ++x) {
            ASSERT_EQ(PixelOf(pTarget, x, y), expected[y * 30 + x]) << x << "," << y;
        }
    }
    MGLImageBuffer* pSource = container.GetImage(u"src")->GetImageBuffer();
    EXPECT_EQ(pSource->pParent, pTarget) << "the source draws from the first tile";
    // The last pixel of the source would come out wrong if the window had the wrong origin or line
    // step.
    EXPECT_EQ(PixelOf(pSource, 9, 19), PatternPixel(3, 9, 19));
}

TEST(ComposerRepeaterProc, ClampsAndRefusals) {
    S3DRsrcImageRepeaterProc rep;
    // Both repeat counts are held to 1 to 32.
    const struct { int32_t value, stored; } cases[] = {{0, 1}, {100, 32}, {-7, 1}, {5, 5}};
    for (const auto& c : cases) {
        rep.SetInteger(S3DRsrcImageRepeaterProc::propXRepeat, c.value);
        rep.SetInteger(S3DRsrcImageRepeaterProc::propYRepeat, c.value);
        EXPECT_EQ(rep.GetInteger(S3DRsrcImageRepeaterProc::propXRepeat), c.stored);
        EXPECT_EQ(rep.GetInteger(S3DRsrcImageRepeaterProc::propYRepeat), c.stored);
    }
    SC::ResourceContainer container;
    int nResult = -1;
    rep.SetString(S3DRsrcImageRepeaterProc::propRefImage, u"missing");
    EXPECT_EQ(Produced(rep, container, &nResult), nullptr);
    // A repeater without its source has nothing to tile, so a name not in the container is refused
    // with 1.
    EXPECT_EQ(nResult, 1);

    // beyond the image layer's side limit: refused, nothing made
    container.AddResource(u"wide", NewPatternImage(2000, 2, 1, 1));
    rep.SetString(S3DRsrcImageRepeaterProc::propRefImage, u"wide");
    // 2000 * 32 gives a width of 64000. The last check of this part makes sure that the refusal
    // came before the source was rebound, so the source still draws from its own pixels.
    rep.SetInteger(S3DRsrcImageRepeaterProc::propXRepeat, 32);
    rep.SetInteger(S3DRsrcImageRepeaterProc::propYRepeat, 1);
    EXPECT_EQ(Produced(rep, container, &nResult), nullptr);
    EXPECT_EQ(nResult, 1);
    EXPECT_EQ(container.GetImage(u"wide")->GetImageBuffer()->pParent, nullptr);

    // a busy source is pending
    container.GetRecord(u"wide")->m_bBusy = 1;
    // The repeat count is still the one refused above, yet the answer is now 5: the busy source is
    // noticed before the size is judged.
    EXPECT_EQ(Produced(rep, container, &nResult), nullptr);
    EXPECT_EQ(nResult, 5);
}

// ================================================================ Perlin

// The noise written out again from its description, kept apart from the
// procedure's code.
struct ReferencePerlin {
    // The 256 entries are stored twice so that a sum of two byte values, at most 510, can index
    // the table without another mask.
    int p[512];
    explicit ReferencePerlin(uint32_t seed) {
        // The seed is scrambled once before the first entry is drawn. Entries are one byte of a
        // running 32-bit state that wraps, so values may repeat; the table is not a permutation.
        uint32_t x = (seed * 251u + 9685387u) ^ seed;
        for (int k = 0; k < 256; ++k) {
            x = x * 251u + 9685387u;
            p[k] = p[k + 256] = static_cast<int>((x >> 8) & 0xFF);
        }
    }
    // The low four bits of the hash choose the gradient. Cases 12 to 15 give the same sums as 0,
    // 9, 1 and 11, which fills the twelve directions up to sixteen.
    static float Grad(int hash, float x, float y, float z) {
        switch (hash & 15) {
            case 0:
                return x + y;
            case 1:
                return -x + y;
            case 2:
                return x - y;
            case 3:
                return -x - y;
            case 4:
                return x + z;
            case 5:
                return -x + z;
            case 6:
                return x - z;
            case 7:
                return -x - z;
            case 8:
                return y + z;
            case 9:
                return -y + z;
            case 10:
                return y - z;
            case 11:
                return -y - z;
            case 12:
                return y + x;
            case 13:
                return z - y;
            case 14:
                return y - x;
            default:
                return -y - z;
        }
    }
    // Smooths the position inside a cell: 0 stays 0, 0.5 stays 0.5, 1 stays 1, and the slope is
    // zero at both ends, so neighbouring cells join without a crease.
    static float Fade(float t) {
        return 6 * t * t * t * t * t - 15 * t * t * t * t + 10 * t * t * t;
    }
    static float Lerp(float a, float b, float f) { return a + f * (b - a); }
    float Noise(int x, int y, int z, int w, int h, int d) const {
        float sum = 0, total = 0;
        for (int k = 0; k < 6; ++k) {
            // Six octaves with cells of 64, 32, 16, 8, 4 and 2 pixels. The weights halve from 1/2
            // down to 1/64.
            const int s = 64 >> k;
            const float amp = std::pow(0.5f, float(k + 1));
            // The number of whole cells along each side, at least one. The neighbour index wraps
            // at this count: at a width of 256 with 64-pixel cells there are four, so the cell
            // after number 3 is number 0. At a width of 96 there is one, and the neighbour is
            // always cell 0.
            const int cx = std::max(1, w / s), cy = std::max(1, h / s), cz = std::max(1, d / s);
            // Samples are taken at pixel centres. With cells of 2 the fractions are 0.25 and 0.75,
            // so a sample does not land on a lattice point, where gradient noise is zero.
            const float u = (x + 0.5f) / s, v = (y + 0.5f) / s, q = (z + 0.5f) / s;
            const int ix = int(u), iy = int(v), iz = int(q);
            const float fu = u - ix, fv = v - iy, fw = q - iz;
            const int x0 = ix & 255, x1 = ((x0 + 1) % cx) & 255;
            const int y0 = iy & 255, y1 = ((y0 + 1) % cy) & 255;
            const int z0 = iz & 255, z1 = ((z0 + 1) % cz) & 255;
            // The table is chained: the x entry shifts the y lookup, and that result shifts the z
            // lookup when the corner gradients are fetched. The order of the axes matters for
            // matching the procedure.
            const int A = p[x0], AA = p[A + y0], AB = p[A + y1];
            const int B = p[x1], BA = p[B + y0], BB = p[B + y1];
            const float c[8] = {
                Grad(p[AA + z0], fu, fv, fw),         Grad(p[BA + z0], fu - 1, fv, fw),
                Grad(p[AB + z0], fu, fv - 1, fw),     Grad(p[BB + z0], fu - 1, fv - 1, fw),
                Grad(p[AA + z1], fu, fv, fw - 1),     Grad(p[BA + z1], fu - 1, fv, fw - 1),
                Grad(p[AB + z1], fu, fv - 1, fw - 1), Grad(p[BB + z1], fu - 1, fv - 1, fw - 1)};
            const float a = Fade(fu), b = Fade(fv), e = Fade(fw);
            const float g = Lerp(Lerp(Lerp(c[0], c[1], a), Lerp(c[2], c[3], a), b),
                                 Lerp(Lerp(c[4], c[5], a), Lerp(c[6], c[7], a), b), e);
            // Shifts the signed noise so that zero becomes one half, then weights it.
            sum += amp * (0.5f * g + 0.5f);
            total += amp;
        }
        // The weights add up to 63/64, not 1, so the sum is divided by their total.
        return sum / total;
    }
};

// Both weights and both products are cut down to whole numbers. At t = 0 and t = 1 a key comes out
// exactly, but halfway between two channels of 255 the result is 127 + 127 = 254. The comparison
// with the procedure therefore allows a small tolerance.
uint32_t ReferenceBlend(uint32_t c0, uint32_t c1, float t) {
    t = std::min(1.0f, std::max(0.0f, t));
    const int b = int(t * 256), a = int((1 - t) * 256);
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        const uint32_t v = (((c0 >> s) & 255) * a >> 8) + (((c1 >> s) & 255) * b >> 8);
        out |= std::min(v, 255u) << s;
    }
    return out;
}

// The noise is faded once more, stretched so that the cut-off becomes 0 and the saturation 1, and
// then blended inside one of three segments between four keys. Values outside 0 to 1 need no test
// here, since the blend clamps them to the end keys.
uint32_t ReferenceColor(const S3DRsrcImagePerlinProc::NoiseParameters& p, float n) {
    const float f = ReferencePerlin::Fade(n);
    const float v = (f - float(p.rCutOff)) / float(p.rSaturation - p.rCutOff);
    const float p1 = p.rKeyPosition1, p2 = p.rKeyPosition2;
    if (v < p1)
        return ReferenceBlend(p.colorKeys[0], p.colorKeys[1], v / p1);
    if (v < p2)
        return ReferenceBlend(p.colorKeys[1], p.colorKeys[2], (v - p1) / (p2 - p1));
    return ReferenceBlend(p.colorKeys[2], p.colorKeys[3], (v - p2) / (1 - p2));
}

// Compares channel by channel, alpha included. The casts to int keep the difference signed; in
// unsigned arithmetic a small negative step would become a huge one.
bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int s = 0; s < 32; s += 8) {
        if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > tolerance) {
            return false;
        }
    }
    return true;
}

TEST(ComposerPerlinProc, MatchesTheReferenceNoise) {
    S3DRsrcImagePerlinProc perlin;
    perlin.SetInteger(S3DRsrcImagePerlinProc::propWidth, 96);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propHeight, 64);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propDepth, 2);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propRandomSeed, 12345);
    // A coloured key and a partial alpha give the four channels different values, so swapped
    // channels would show.
    perlin.SetVector(S3DRsrcImagePerlinProc::propColorMap1, S3DVector(255, 0, 0));
    perlin.SetReal(S3DRsrcImagePerlinProc::propAlphaFill0, 0.25);
    SC::ResourceContainer container;
    int nResult = -1;
    auto pImage = Produced(perlin, container, &nResult);
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(pImage->GetFrameCount(), 2u);
    const auto& params = perlin.GetNoiseParameters();
    const ReferencePerlin ref(12345);
    // The tables are compared before the pixels: with a wrong entry the noise would differ in many
    // places without pointing to the cause.
    int32_t P[512];
    S3DRsrcImagePerlinProc::BuildTable(P, 12345);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(P[i], ref.p[i]) << i;
    }
    int nExact = 0;
    for (int z = 0; z < 2; ++z) {
        pImage->SelectFrame(z, 0);
        MGLImageBuffer* b = pImage->GetImageBuffer();
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 96; ++x) {
                const float n = ref.Noise(x, y, z, 96, 64, 2);
                const float rNoise = S3DRsrcImagePerlinProc::Noise(P, x, y, z, 96, 64, 2);
                // The two noise functions may round differently, so their values are compared
                // within a small margin. The colour check that follows uses the procedure's own
                // noise value and can be exact.
                ASSERT_NEAR(rNoise, n, 1e-5f);
                // the image's own loop gives what the one-pixel form gives
                ASSERT_EQ(PixelOf(b, x, y),
                          S3DRsrcImagePerlinProc::ColorOf(
                              params, rNoise, 1.0f / float(params.rSaturation - params.rCutOff)));
                const uint32_t expected = ReferenceColor(params, n);
                ASSERT_TRUE(Near(PixelOf(b, x, y), expected, 2))
                    << x << "," << y << "," << z << std::hex << " " << PixelOf(b, x, y) << " "
                    << expected;
                nExact += PixelOf(b, x, y) == expected ? 1 : 0;
            }
        }
    }
    // The tolerance of 2 alone could hide a constant offset, so more than nine tenths of the 12288
    // pixels, that is more than 11059, must match exactly.
    EXPECT_GT(nExact, 2 * 96 * 64 * 9 / 10);
}

TEST(ComposerPerlinProc, FramesTimingAndSeeds) {
    const struct {
        // Depth becomes the frame count, and a frame lasts 33 ms: four frames take 132. A depth of
        // 0 is raised to 1.
        int32_t depth;
        uint32_t frames;
        uint64_t ms;
    } cases[] = {{1, 1, 33}, {4, 4, 132}, {0, 1, 33}};
    for (const auto& c : cases) {
        S3DRsrcImagePerlinProc perlin;
        perlin.SetInteger(S3DRsrcImagePerlinProc::propWidth, 8);
        perlin.SetInteger(S3DRsrcImagePerlinProc::propHeight, 8);
        perlin.SetInteger(S3DRsrcImagePerlinProc::propDepth, c.depth);
        SC::ResourceContainer container;
        int nResult = -1;
        auto pImage = Produced(perlin, container, &nResult);
        ASSERT_EQ(nResult, 0);
        EXPECT_EQ(pImage->GetFrameCount(), c.frames);
        EXPECT_EQ(pImage->GetTotalTime(), c.ms);
    }

    // Builds a new procedure and container for each call, so equal pictures can come from nothing
    // but the equal seed.
    auto pixels = [](int32_t seed) {
        S3DRsrcImagePerlinProc perlin;
        perlin.SetInteger(S3DRsrcImagePerlinProc::propWidth, 64);
        perlin.SetInteger(S3DRsrcImagePerlinProc::propHeight, 64);
        perlin.SetInteger(S3DRsrcImagePerlinProc::propRandomSeed, seed);
        SC::ResourceContainer container;
        int nResult = -1;
        auto pImage = Produced(perlin, container, &nResult);
        MGLImageBuffer* b = pImage->GetImageBuffer();
        std::vector<uint32_t> v;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                v.push_back(PixelOf(b, x, y));
            }
        }
        return v;
    };
    EXPECT_EQ(pixels(77), pixels(77));
    EXPECT_NE(pixels(77), pixels(78));
}

TEST(ComposerPerlinProc, TwoHundredFiftySixSquareTiles) {
    int32_t P[512];
    S3DRsrcImagePerlinProc::BuildTable(P, 9);
    // 256 is a multiple of all six cell sizes, so the wrapped neighbour of the last cell is
    // exactly the first cell of the image.
    auto n = [&](int x, int y) { return S3DRsrcImagePerlinProc::Noise(P, x, y, 0, 256, 256, 1); };
    // the step across each seam is like a step inside the image
    for (int axis = 0; axis < 2; ++axis) {
        // The inner step is measured between 127 and 128, which is a cell border in every octave,
        // as the seam is. The two steps are therefore of the same kind.
        double rSeam = 0, rInside = 0, rSeamMax = 0, rInsideMax = 0;
        for (int i = 0; i < 256; ++i) {
            const double seam =
                axis == 0 ? std::fabs(n(255, i) - n(0, i)) : std::fabs(n(i, 255) - n(i, 0));
            const double inside =
                axis == 0 ? std::fabs(n(127, i) - n(128, i)) : std::fabs(n(i, 127) - n(i, 128));
            rSeam += seam;
            rInside += inside;
            rSeamMax = std::max(rSeamMax, seam);
            rInsideMax = std::max(rInsideMax, inside);
        }
        // The summed seam may be up to twice the summed inner step, with a little slack for tiny
        // sums. The next line limits the largest single step as well, which a sum over 256 places
        // could hide.
        EXPECT_LT(rSeam, 2.0 * rInside + 1e-3) << axis;
        EXPECT_LT(rSeamMax, 0.05) << axis;
    }
    // an image whose size is not a multiple of the cells does not tile
    auto m = [&](int x, int y) { return S3DRsrcImagePerlinProc::Noise(P, x, y, 0, 200, 200, 1); };
    // 200 / 64 gives three whole cells, 192 pixels. The remaining 8 pixels lie in a fourth cell
    // that does not lead back to the first, so somewhere the seam must exceed the 0.05 allowed
    // above.
    double rSeamMax = 0;
    for (int i = 0; i < 200; ++i) {
        rSeamMax = std::max<double>(rSeamMax, std::fabs(m(199, i) - m(0, i)));
    }
    EXPECT_GT(rSeamMax, 0.05);
}

TEST(ComposerPerlinProc, CutOffGivesKeyZeroAndAlphas) {
    S3DRsrcImagePerlinProc perlin;
    perlin.SetInteger(S3DRsrcImagePerlinProc::propWidth, 64);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propHeight, 64);
    // The lower half of the faded noise falls below this level and must take key 0 unchanged.
    perlin.SetReal(S3DRsrcImagePerlinProc::propLowLevel, 0.5);
    perlin.SetReal(S3DRsrcImagePerlinProc::propHighLevel, 1.0);
    perlin.SetVector(S3DRsrcImagePerlinProc::propColorMap0, S3DVector(10, 20, 30));
    perlin.SetReal(S3DRsrcImagePerlinProc::propAlphaFill0, 0.0);
    perlin.SetReal(S3DRsrcImagePerlinProc::propAlphaFill3, 1.0);
    SC::ResourceContainer container;
    int nResult = -1;
    auto pImage = Produced(perlin, container, &nResult);
    ASSERT_EQ(nResult, 0);
    const uint32_t* keys = perlin.GetNoiseParameters().colorKeys;
    EXPECT_EQ(keys[0] >> 24, 0u);
    // The two given alphas belong to the outer keys, and the inner ones are spread evenly between
    // them: a third of 255 is 85, two thirds 170.
    EXPECT_EQ(keys[1] >> 24, 85u);
    EXPECT_EQ(keys[2] >> 24, 170u);
    EXPECT_EQ(keys[3] >> 24, 255u);
    // Red, green and blue 10, 20, 30 below an alpha of zero: the colour is kept even where the key
    // is fully transparent.
    EXPECT_EQ(keys[0], 0x000A141Eu);
    int32_t P[512];
    // No seed was set on the procedure, so this table matches its picture as long as the default
    // seed is 1.
    S3DRsrcImagePerlinProc::BuildTable(P, 1);
    MGLImageBuffer* b = pImage->GetImageBuffer();
    int nLow = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const float n = S3DRsrcImagePerlinProc::Noise(P, x, y, 0, 64, 64, 1);
            if (ReferencePerlin::Fade(n) <= 0.5f) {
                ++nLow;
                ASSERT_EQ(PixelOf(b, x, y), keys[0]) << x << "," << y;
            }
        }
    }
    // Makes sure the exact comparison in the loop was really reached for a fair number of pixels.
    EXPECT_GT(nLow, 100);

    const struct {
        // The alphas run linearly from first to last and are clamped after the interpolation: from
        // -1 to 3 the inner values are 1/3 and 5/3, which become 85 and 255. A NaN at the start
        // turns the first three into 0, while the last key still takes its own value.
        double first, last;
        uint32_t a[4];
    } alphas[] = {{0, 1, {0, 85, 170, 255}},
                  {1, 0, {255, 170, 85, 0}},
                  {-1, 3, {0, 85, 255, 255}},
                  {NAN, 1, {0, 0, 0, 255}}};
    for (const auto& c : alphas) {
        // The keys start with a colour and no alpha, so the checks can show that filling the alpha
        // leaves the lower 24 bits alone.
        uint32_t k[4] = {0x123456, 0x123456, 0x123456, 0x123456};
        S3DRsrcImagePerlinProc::FillKeyAlphas(k, c.first, c.last);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(k[i] >> 24, c.a[i]) << c.first << " " << c.last << " " << i;
            EXPECT_EQ(k[i] & 0xFFFFFFu, 0x123456u);
        }
    }
}

TEST(ComposerPerlinProc, SizeClampsAndTheByteLimit) {
    S3DRsrcImagePerlinProc perlin;
    const struct {
        // Rows 0 and 1 are held to 1 to 16384 and row 2 to 1 to 4096. Row 3 is stored as given,
        // negative values included.
        int32_t index, value, stored;
    } cases[] = {{0, 0, 1}, {0, 99999, 16384}, {1, -1, 1},
                 {2, 0, 1}, {2, 5000, 4096},   {3, -17, -17}};
    for (const auto& c : cases) {
        perlin.SetInteger(c.index, c.value);
        EXPECT_EQ(perlin.GetInteger(c.index), c.stored) << c.index << " " << c.value;
    }
    // One frame of this size takes 16384 * 16384 * 4 bytes, 1 GiB, and 4096 of them make 2 to the
    // power of 42. In 32 bits that product would wrap to 0 and pass a limit check, so the size has
    // to be computed wider.
    perlin.SetInteger(S3DRsrcImagePerlinProc::propWidth, 16384);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propHeight, 16384);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propDepth, 4096);
    SC::ResourceContainer container;
    int nResult = -1;
    EXPECT_EQ(Produced(perlin, container, &nResult), nullptr);
    EXPECT_EQ(nResult, 1);
    perlin.SetInteger(S3DRsrcImagePerlinProc::propDepth, 2);
    EXPECT_EQ(Produced(perlin, container, &nResult), nullptr) << "2 GiB is above the limit";
    EXPECT_EQ(nResult, 1);

    perlin.SetReal(S3DRsrcImagePerlinProc::propColorPos1, 0.1);
    // The position is kept as a float, so it reads back as the double value of 0.1f and not as
    // 0.1.
    EXPECT_EQ(perlin.GetReal(S3DRsrcImagePerlinProc::propColorPos1), double(0.1f));
    EXPECT_EQ(perlin.GetVector(S3DRsrcImagePerlinProc::propColorMap2).Data()[0], 170.0);
}

// ================================================================ shared

TEST(ComposerImageProcedures, KindsXmlAndCreation) {
    const char16_t* keys[3] = {u"atlas_texture", u"image_rep", u"perlin_image"};
    for (const char16_t* key : keys) {
        std::unique_ptr<SC::ImageRsrcProcedure> p(SC::ImageRsrcProcedure::Create(key));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->IsKindOf(&SC::ResourceProcedure::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&SC::ImageRsrcProcedure::m_RuntimeClass));
        auto* pController = vslDynamicCast<SC::Controller>(p.get());
        ASSERT_NE(pController, nullptr);
        // Reaching the Parameter base directly and by way of Controller must give the same
        // address, or two callers would hold different subobjects of one procedure.
        EXPECT_EQ(vslDynamicCast<SC::Parameter>(p.get()), static_cast<SC::Parameter*>(pController));
        EXPECT_EQ(std::u16string(pController->GetTypeKey()), key);
    }
    // An unknown key gives null, so a caller has to check the result before using it.
    EXPECT_EQ(SC::ImageRsrcProcedure::Create(u"other"), nullptr);

    S3DResourceAtlasTextureProc atlas;
    atlas.SetInteger(S3DResourceAtlasTextureProc::propInitWidth, 300);
    atlas.SetBoolean(S3DResourceAtlasTextureProc::propSizePot, true);
    atlas.SetInteger(S3DResourceAtlasTextureProc::propRefCount, 2);
    atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + 1, u"pic");
    SSystem::SXMLDocument element;
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    element.SetTag(u"resource");
    ASSERT_EQ(atlas.WriteXML(element), 0);
    // The procedure writes its type key into the element as proc_id. Loading goes the other way:
    // this attribute picks the class to create, and the new object then reads its values from the
    // same element.
    const SSystem::SString* pId = element.FindAttribute(u"proc_id");
    ASSERT_NE(pId, nullptr);
    EXPECT_EQ(Narrow(pId->GetText()), "atlas_texture");
    std::unique_ptr<SC::ImageRsrcProcedure> pCopy(SC::ImageRsrcProcedure::Create(pId->GetText()));
    ASSERT_EQ(pCopy->ReadXML(element), 0);
    auto* pRead = static_cast<S3DResourceAtlasTextureProc*>(pCopy.get());
    EXPECT_EQ(pRead->GetInteger(S3DResourceAtlasTextureProc::propInitWidth), 300);
    EXPECT_TRUE(pRead->GetBoolean(S3DResourceAtlasTextureProc::propSizePot));
    // A count of 2 differs from the default of 4, so a count that was not read back would be
    // noticed.
    EXPECT_EQ(pRead->GetInteger(S3DResourceAtlasTextureProc::propRefCount), 2);
    EXPECT_EQ(Narrow(pRead->GetString(S3DResourceAtlasTextureProc::propRefImage + 1)), "pic");

    // the choices come from the owner's image resources
    SC::CompositionInfo info;
    info.m_resources.AddResource(u"one", NewPatternImage(2, 2, 1, 1));
    info.m_resources.AddResource(u"obj", new SSystem::SObject());
    SSystem::SObjectArray<SSystem::SString> choices;
    // Without an owner there is no resource list to offer. The row still answers true, because it
    // is a row that takes choices; the list just stays empty.
    EXPECT_TRUE(atlas.ListChoices(S3DResourceAtlasTextureProc::propRefImage, choices));
    EXPECT_EQ(choices.GetLength(), 0u);
    atlas.SetOwner(&info);
    EXPECT_TRUE(atlas.ListChoices(S3DResourceAtlasTextureProc::propRefImage, choices));
    // The plain object in the same container is left out, since a reference row can use images
    // alone.
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(Narrow(choices[0]->GetText()), "one");
    S3DRsrcImageRepeaterProc rep;
    rep.SetOwner(&info);
    // Row 1 of the repeater is not a reference, so it answers false.
    EXPECT_FALSE(rep.ListChoices(1, choices));
}

// ================================================================ container

TEST(ComposerResourceProduction, PendingReferencesAreRetried) {
    SC::ResourceContainer container;
    // the repeater comes first and waits for the noise it tiles
    SC::ResourceContainer::Record* pRep = container.AddResource(u"rep", nullptr);
    // The procedure is handed to its record as a raw pointer and the test does not free it.
    auto* pRepeater = new S3DRsrcImageRepeaterProc();
    pRepeater->SetString(S3DRsrcImageRepeaterProc::propRefImage, u"noise");
    pRep->m_pProcedure = pRepeater;
    SC::ResourceContainer::Record* pNoise = container.AddResource(u"noise", nullptr);
    auto* pPerlin = new S3DRsrcImagePerlinProc();
    pPerlin->SetInteger(S3DRsrcImagePerlinProc::propWidth, 16);
    pPerlin->SetInteger(S3DRsrcImagePerlinProc::propHeight, 8);
    pNoise->m_pProcedure = pPerlin;

    // When the repeater's turn comes first, the image it needs does not exist yet. One call must
    // nevertheless finish both, which it can do just by coming back to the repeater after the
    // noise is made.
    EXPECT_EQ(container.ProduceResources(), 0);
    ASSERT_NE(container.GetImage(u"noise"), nullptr);
    ASSERT_NE(container.GetImage(u"rep"), nullptr);
    // No repeat counts were set, so the defaults of 2 apply: 16 becomes 32 and 8 becomes 16.
    EXPECT_EQ(container.GetImage(u"rep")->GetImageWidth(), 32);
    EXPECT_EQ(container.GetImage(u"rep")->GetImageHeight(), 16);
    // The busy mark must be gone after production; a source still marked busy makes a repeater
    // answer 5 instead of drawing.
    EXPECT_EQ(pRep->m_bBusy, 0);
    EXPECT_EQ(pNoise->m_bBusy, 0);
    EXPECT_EQ(container.ProduceResources(), 0) << "made resources are not made again";
}

TEST(ComposerResourceProduction, ReferencesLeadingBackAreRefused) {
    // an atlas that names itself
    {
        SC::ResourceContainer container;
        container.AddResource(u"pic", NewPatternImage(4, 4, 1, 1));
        SC::ResourceContainer::Record* p = container.AddResource(u"self", nullptr);
        auto* pAtlas = new S3DResourceAtlasTextureProc();
        // A valid picture stands before the reference to itself, so the atlas meets usable input
        // before it reaches the cycle. The checks below show that it changes nothing on the way.
        pAtlas->SetString(S3DResourceAtlasTextureProc::propRefImage, u"pic");
        pAtlas->SetString(S3DResourceAtlasTextureProc::propRefImage + 1, u"self");
        p->m_pProcedure = pAtlas;
        EXPECT_EQ(container.ProduceResources(), 1);
        EXPECT_EQ(container.GetImage(u"self"), nullptr);
        EXPECT_EQ(p->m_bBusy, 0);
        EXPECT_EQ(container.GetImage(u"pic")->GetImageBuffer()->pParent, nullptr)
            << "nothing was rebound";
        SPointerArray<MGLImageBuffer> buffers;
        // Collecting reports the cycle with 1 and hands back an empty list, even though the first
        // reference has a buffer to offer.
        EXPECT_EQ(pAtlas->CollectDependents(container, buffers), 1);
        EXPECT_EQ(buffers.GetLength(), 0u);
    }
    // an atlas and a repeater naming each other
    {
        SC::ResourceContainer container;
        SC::ResourceContainer::Record* pA = container.AddResource(u"a", nullptr);
        auto* pAtlas = new S3DResourceAtlasTextureProc();
        pAtlas->SetString(S3DResourceAtlasTextureProc::propRefImage, u"r");
        pA->m_pProcedure = pAtlas;
        SC::ResourceContainer::Record* pR = container.AddResource(u"r", nullptr);
        auto* pRepeater = new S3DRsrcImageRepeaterProc();
        pRepeater->SetString(S3DRsrcImageRepeaterProc::propRefImage, u"a");
        pR->m_pProcedure = pRepeater;
        SPointerArray<MGLImageBuffer> buffers;
        // The cycle is entered from both sides, since a check that works just from the atlas would
        // miss the one starting at the repeater.
        EXPECT_EQ(pAtlas->CollectDependents(container, buffers), 1);
        EXPECT_EQ(pRepeater->CollectDependents(container, buffers), 1);
        EXPECT_EQ(buffers.GetLength(), 0u);
        // Both resources wait for each other, so retrying alone would go round forever. Production
        // has to give up with 1.
        EXPECT_EQ(container.ProduceResources(), 1) << "ends, with nothing made";
        EXPECT_EQ(container.GetImage(u"a"), nullptr);
        EXPECT_EQ(container.GetImage(u"r"), nullptr);
        // The busy marks are taken back on failure too, so the records are not left looking as if
        // they were still being made.
        EXPECT_EQ(pA->m_bBusy, 0);
        EXPECT_EQ(pR->m_bBusy, 0);
    }
}

}  // namespace
