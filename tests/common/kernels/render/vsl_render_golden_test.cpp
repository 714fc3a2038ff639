// Picture tests of the render engine: the fixed scene drawn with each
// operation set, written as PNG files into the build tree for a person to
// look at, compared with the reference pictures kept beside the tests and
// with each other.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Sets, RenderPictureTest, testing::ValuesIn(kProcessorSets), SetName);

}  // namespace
