// Picture tests of the render engine: the fixed scene drawn with each
// operation set, written as PNG files into the build tree for a person to
// look at, compared with the reference pictures kept beside the tests and
// with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "render_scene.h"
#include "render_test_support.h"

namespace {

using namespace RenderTest;

constexpr int32_t kWidth = 160, kHeight = 120;

std::string PictureDir() {
    return QGX_RENDER_PICTURE_DIR;
}

std::string ReferenceDir() {
    return QGX_RENDER_REFERENCE_DIR;
}

Picture Render(uint32_t nWord) {
    ProcessorWord word(nWord);
    return RenderScene(kWidth, kHeight);
}

class RenderPictureTest : public testing::TestWithParam<ProcessorSet> {};

TEST_P(RenderPictureTest, SceneMatchesItsReferencePicture) {
    const Picture pic = Render(GetParam().nWord);
    ASSERT_EQ(pic.nWidth, kWidth);
    const std::string name = std::string("render_scene_") + GetParam().pName + ".png";
    ASSERT_TRUE(WritePng(PictureDir() + "/" + name, pic)) << PictureDir();
    Picture ref;
    ASSERT_TRUE(ReadPng(ReferenceDir() + "/" + name, &ref)) << ReferenceDir() + "/" + name;
    // The same build gives the same pixels; the tolerance covers other
    // compilers' float evaluation, which may move a texel at a border.
    const PictureDifference d = ComparePictures(pic, ref, 8);
    EXPECT_LE(d.nPixelsOver, uint64_t(kWidth * kHeight / 200)) << name;
    EXPECT_LT(d.fMeanChannel, 0.5) << name;
}

// The two sets on the same unlit scene: they may differ by one unit per
// channel in each rounding step (colour steps, fog, blends: up to three
// units where these add up), and by more where a texel border or a depth
// comparison at an edge falls the other way.
TEST(RenderPictureSets, PlainAndSSEAgreeWithinTheirTolerance) {
    const Picture plain = [] {
        ProcessorWord word(kProcessorSets[0].nWord);
        return RenderScene(kWidth, kHeight, false);
    }();
    const Picture sse = [] {
        ProcessorWord word(kProcessorSets[1].nWord);
        return RenderScene(kWidth, kHeight, false);
    }();
    ASSERT_TRUE(WritePng(PictureDir() + "/render_scene_unlit_plain.png", plain));
    ASSERT_TRUE(WritePng(PictureDir() + "/render_scene_unlit_sse.png", sse));
    // Where they differ, amplified 16 times.
    Picture diff = plain;
    for (size_t i = 0; i < diff.pixels.size(); ++i) {
        uint32_t v = 0;
        for (int c = 0; c < 3; ++c) {
            const int a = int((plain.pixels[i] >> (8 * c)) & 0xFF);
            const int b = int((sse.pixels[i] >> (8 * c)) & 0xFF);
            const int x = std::min(255, std::abs(a - b) * 16);
            v |= uint32_t(x) << (8 * c);
        }
        diff.pixels[i] = v;
    }
    ASSERT_TRUE(WritePng(PictureDir() + "/render_scene_unlit_difference.png", diff));
    const PictureDifference d = ComparePictures(plain, sse, 3);
    EXPECT_LE(d.nPixelsOver, uint64_t(kWidth * kHeight / 50)) << d.nMaxChannel;
    EXPECT_LT(d.fMeanChannel, 0.5);
}

// Render threads split a frame into bands of rows. A primitive that crosses
// a band's edge is set up against the whole frame, so every split gives the
// bits of drawing the whole target at once: the polygon edges, vertex colours,
// depths and texture coordinates of the rows, the plane, the meshes, and a
// turned sprite (scenes: lit, unlit, lit with the sprite).
TEST_P(RenderPictureTest, BandsDrawTheBitsOfTheWholeTarget) {
    ProcessorWord word(GetParam().nWord);
    for (int nScene = 0; nScene < 3; ++nScene) {
        const bool bLit = nScene != 1, bSprite = nScene == 2;
        const Picture whole = RenderScene(kWidth, kHeight, bLit, 1, bSprite);
        ASSERT_EQ(whole.nWidth, kWidth);
        if (bSprite) {
            // The sprite covers part of the picture.
            const Picture plain = RenderScene(kWidth, kHeight, bLit);
            size_t nCovered = 0;
            for (size_t i = 0; i < whole.pixels.size(); ++i)
                nCovered += whole.pixels[i] != plain.pixels[i];
            EXPECT_GT(nCovered, size_t(kWidth * kHeight / 20));
        }
        for (int nBands : {2, 3, 7, 40}) {
            const Picture banded = RenderScene(kWidth, kHeight, bLit, nBands, bSprite);
            ASSERT_EQ(banded.pixels.size(), whole.pixels.size());
            size_t nDiffering = 0;
            for (size_t i = 0; i < whole.pixels.size(); ++i)
                nDiffering += (whole.pixels[i] & 0xFFFFFF) != (banded.pixels[i] & 0xFFFFFF);
            EXPECT_EQ(nDiffering, 0u) << nBands << " bands, scene " << nScene;
        }
    }
}

// The scene in the ray-traced mode, traced by four threads.
TEST(RenderPictureRayTraced, SceneMatchesItsReferencePicture) {
    ProcessorWord word(kProcessorSets[1].nWord);
    const Picture pic = RenderSceneRayTraced(kWidth, kHeight, 4);
    ASSERT_EQ(pic.nWidth, kWidth);
    const std::string name = "render_scene_raytraced.png";
    ASSERT_TRUE(WritePng(PictureDir() + "/" + name, pic)) << PictureDir();
    Picture ref;
    ASSERT_TRUE(ReadPng(ReferenceDir() + "/" + name, &ref)) << ReferenceDir() + "/" + name;
    const PictureDifference d = ComparePictures(pic, ref, 8);
    EXPECT_LE(d.nPixelsOver, uint64_t(kWidth * kHeight / 200)) << name;
    EXPECT_LT(d.fMeanChannel, 0.5) << name;
    // One thread gives the same picture.
    const Picture one = RenderSceneRayTraced(kWidth, kHeight, 1);
    EXPECT_TRUE(one.pixels == pic.pixels);
}

INSTANTIATE_TEST_SUITE_P(Sets, RenderPictureTest, testing::ValuesIn(kProcessorSets), SetName);

}  // namespace
