// The billboard item: the pass filter, the quads handed to the render
// buffer (count, default colours, frames past the positions or the
// image), the camera-facing matrix, a singular item matrix, resources and
// the saved body (with a cut and a huge count).
#include "common/scene/s3d_scene_billboard_item.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/image/mgl_image.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// The caller has to keep the returned pointer alive while an item uses the image, because the
// items are given a raw pointer. EXPECT is used because a gtest ASSERT returns without a value and
// does not compile in a function that returns one.
std::unique_ptr<MGLImage> BillboardImage() {
    auto p = std::make_unique<MGLImage>();
    EXPECT_EQ(p->CreateImage(8, 4, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    return p;
}

// Keeps the vertices and colours of every triangle list it is given.
class BillboardContext : public S3DTest::RecordingContext {
public:
    uint32_t nVertices = 0;
    uint32_t nLists = 0;
    // Stays empty if a list comes without colours, so a full count also shows that colours were
    // passed at all.
    std::vector<S3DColorTransform> colors;
    std::vector<S3DFloatVector4> positions;
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nTriangles,
                               uint32_t nVerts, const S3DFloatVector4* pPositions,
                               const S3DFloatVector4* pNormals, const float* pTex,
                               const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override {
        ++nLists;
        nVertices += nVerts;
        if (pColors != nullptr) {
            colors.insert(colors.end(), pColors, pColors + nVerts);
        }
        // The data is copied during the call, so the checks after Render do not depend on how long
        // the caller's arrays live. The call then goes on to the base class, which keeps its own
        // record.
        positions.insert(positions.end(), pPositions, pPositions + nVerts);
        return S3DTest::RecordingContext::AddIndexedTriangleList(
            pMaterial, nFlags, nTriangles, nVerts, pPositions, pNormals, pTex, pColors, pIndices);
    }
};

// The x coordinate is the index, which lets a test see from a single element whether the order was
// kept.
void BillboardFill(S3DScene::BillboardItem& item, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        item.m_positions.AddElement({float(i), 0.0f, 5.0f, 0.0f});
    }
}

}  // namespace

TEST(S3DSceneBillboardItem, ClassRecord) {
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DScene::BillboardItem");
    auto* pItem = vslDynamicCast<S3DScene::BillboardItem>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::Item::m_RuntimeClass));
    EXPECT_EQ(pItem->m_parameter.xScale, 1.0f);
    EXPECT_EQ(pItem->m_parameter.pImage, nullptr);
    delete pItem;
}

TEST(S3DSceneBillboardItem, PassFilterPositionsAndColours) {
    auto image = BillboardImage();
    S3DScene scene;
    struct Case {
        const char* name;
        uint32_t flags;
        // An item whose shading flag is set in this first pass word is skipped. The second word
        // does not hold it back: with 0x1 here and 0x10000 there, all three quads are drawn.
        uint32_t passA;
        uint32_t passB;
        uint32_t positions;
        uint32_t colors;
        uint32_t frames;
        uint32_t quads;
    };
    const Case cases[] = {
        {"flag 0x10000 in the pass", 0x10000, 0x10000, 0, 3, 0, 3, 0},
        {"flag 0x10000 in another pass", 0x10000, 0x1, 0x10000, 3, 0, 3, 3},
        {"no positions", 0, 0, 0, 0, 0, 0, 0},
        {"3 positions, 2 colours", 0, 0, 0, 3, 2, 3, 3},
        {"3 positions, 3 colours", 0, 0, 0, 3, 3, 3, 3},
        {"fewer frame indices than positions", 0, 0, 0, 3, 0, 1, 3},
    };
    for (const Case& k : cases) {
        S3DScene::BillboardItem item;
        item.m_parameter.pImage = image.get();
        item.m_shadingFlags = k.flags;
        BillboardFill(item, k.positions);
        for (uint32_t i = 0; i < k.colors; ++i) {
            // Differs from the default colours, so the check below would notice if it were used
            // when there are too few.
            item.m_colors.AddElement({0x123456, 0x10});
        }
        for (uint32_t i = 0; i < k.frames; ++i) {
            item.m_frameIndices.AddElement(i == 1 ? 1u : 0u);  // 1 = the frame count
        }
        BillboardContext drawn;
        item.Render(&scene, &drawn, k.passA, k.passB);
        // Each position gives one quad of four vertices, and all quads go out in a single list.
        // Neither a missing frame index nor one past the image's single frame removes a quad.
        EXPECT_EQ(drawn.nVertices, 4 * k.quads) << k.name;
        EXPECT_EQ(drawn.nLists, k.quads != 0 ? 1u : 0u) << k.name;
        // Colours are used for all quads or for none: with 2 colours for 3 positions, even the
        // first two quads fall back to the defaults, which multiply by full white and add nothing.
        if (k.quads != 0 && k.colors < k.positions) {
            EXPECT_EQ(drawn.colors.size(), 4 * k.quads) << k.name;
            for (const S3DColorTransform& c : drawn.colors) {
                EXPECT_EQ(c.m_rgbMul, 0xFFFFFFFFu) << k.name;
                EXPECT_EQ(c.m_rgbAdd, 0u) << k.name;
            }
        }
    }
}

TEST(S3DSceneBillboardItem, FacesTheCameraThroughTheItemMatrix) {
    auto image = BillboardImage();
    S3DScene scene;
    // Turned away from the world axes, so a quad that merely lay in the world's x-y plane would
    // fail the check.
    scene.m_cameraMatrix = RotationMatrix({0, 1, 0}, 0.6);
    struct Case {
        const char* name;
        S3DMatrix item;
        bool bDraws;
    };
    S3DMatrix flat;
    // A new matrix is the identity, so clearing this element leaves a scale of zero along z. Such
    // a matrix has no inverse, and the item draws nothing.
    flat.m[2][2] = 0.0;
    S3DMatrix broken;
    broken.m[0][1] = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"identity", S3DMatrix(), true},
        {"turned and scaled", RotationMatrix({1, 1, 0}, 0.9, 2.0), true},
        {"flat", flat, false},
        {"not finite", broken, false},
    };
    for (const Case& k : cases) {
        S3DScene::BillboardItem item;
        item.m_parameter.pImage = image.get();
        item.m_info.m_matrix = k.item;
        item.m_positions.AddElement({0, 0, 0, 0});
        item.m_frameIndices.AddElement(0);
        BillboardContext drawn;
        item.Render(&scene, &drawn, 0, 0);
        // An ASSERT, because the corners are indexed below and fewer than four would read past the
        // vector.
        ASSERT_EQ(drawn.nVertices, k.bDraws ? 4u : 0u) << k.name;
        if (!k.bDraws) {
            continue;
        }
        // the quad's corners, taken through the item matrix, lie in the
        // camera's x-y plane: their differences have no part along the
        // camera's third axis
        const S3DVector axis(scene.m_cameraMatrix.m[0][2], scene.m_cameraMatrix.m[1][2],
                             scene.m_cameraMatrix.m[2][2]);
        // Differences from corner 0 cancel the quad's place, leaving its directions alone. The
        // item matrix has to be applied first, since the recorded corners are in the item's own
        // coordinates.
        for (int i = 1; i < 4; ++i) {
            const S3DVector d(drawn.positions[i].x - drawn.positions[0].x,
                              drawn.positions[i].y - drawn.positions[0].y,
                              drawn.positions[i].z - drawn.positions[0].z);
            EXPECT_NEAR((k.item * d).Dot(axis), 0.0, 1e-4) << k.name;
        }
    }
}

TEST(S3DSceneBillboardItem, Resources) {
    struct Collector : S3DResourceCollector {
        std::vector<std::pair<MGLImageObject*, intptr_t>> images;
        void CollectImage(MGLImageObject* p, intptr_t n, intptr_t) override {
            images.emplace_back(p, n);
        }
        // The item has just an image to report, so a call here is an error.
        void CollectObject(SSystem::SObject*, intptr_t, intptr_t) override { FAIL(); }
    } collector;
    S3DScene::BillboardItem item;
    // With no image set, nothing is reported; a null pointer does not reach the collector.
    item.EnumerateResources(&collector, 5);
    EXPECT_TRUE(collector.images.empty());
    auto image = BillboardImage();
    item.m_parameter.pImage = image.get();
    item.EnumerateResources(&collector, 5);
    ASSERT_EQ(collector.images.size(), 1u);
    EXPECT_EQ(collector.images[0].first, image.get());
    // The index that comes with the image is 0, not the 5 given to EnumerateResources.
    EXPECT_EQ(collector.images[0].second, 0);
}

TEST(S3DSceneBillboardItem, SaveAndLoad) {
    auto image = BillboardImage();
    TableMapper mapper;
    mapper.Name(u"sheet", image.get());
    S3DScene::BillboardItem item;
    item.m_parameter = {image.get(), 1.5f, 2.5f, 0.5f, 0.25f, 30.0f, -1.0f};
    item.m_shadingFlags = 0x10000;
    BillboardFill(item, 3);
    // The lists get different lengths where possible, 3, 2, 1, 2 and 1, so mixing them up would
    // mostly show in the counts.
    item.m_frameIndices.AddElement(2);
    item.m_frameIndices.AddElement(0);
    item.m_colors.AddElement({0x112233, 0x445566});
    item.m_scales.AddElement(2.0f);
    item.m_scales.AddElement(3.0f);
    item.m_orientations.AddElement({0, 0, 1, 0.5f});
    s_test::MemoryFile file;
    {
        MapperScope scope(&mapper);
        ASSERT_EQ(item.Save(&file), 0);
    }
    // The length word and the five 2-byte characters of "sheet", 14 bytes. The image is saved by
    // this name, and its pointer slot in the 28-byte parameter block is written as zeros.
    const size_t nName = 4 + 2 * 5;
    EXPECT_EQ(file.m_bytes.size(),
              120 + nName + 28 + 4 + (4 + 48) + (4 + 8) + (4 + 8) + (4 + 8) + (4 + 16));
    // the image slot is 4 zero bytes
    EXPECT_EQ(std::memcmp(file.m_bytes.data() + 120 + nName, "\0\0\0\0", 4), 0);
    // Stays in force to the end of the test, so the loads from the cut bodies further down fail
    // for their missing data and not for want of a mapper.
    MapperScope scope(&mapper);
    file.m_nPos = 0;
    S3DScene::BillboardItem loaded;
    // Unlike the layered parameter's load, which keeps surplus entries, this one replaces the
    // list: the length afterwards is 2, not 3.
    loaded.m_scales.AddElement(9.0f);  // emptied first
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_EQ(loaded.m_parameter.pImage, image.get());
    EXPECT_EQ(loaded.m_parameter.xOrigin, 1.5f);
    EXPECT_EQ(loaded.m_parameter.rAngle, 30.0f);
    EXPECT_EQ(loaded.m_parameter.rDistanceOffset, -1.0f);
    EXPECT_EQ(loaded.m_shadingFlags, 0x10000u);
    ASSERT_EQ(loaded.m_positions.GetLength(), 3u);
    EXPECT_EQ(loaded.m_positions[2].x, 2.0f);
    ASSERT_EQ(loaded.m_frameIndices.GetLength(), 2u);
    EXPECT_EQ(loaded.m_frameIndices[0], 2u);
    ASSERT_EQ(loaded.m_colors.GetLength(), 1u);
    EXPECT_EQ(loaded.m_colors[0].m_rgbAdd, 0x445566u);
    ASSERT_EQ(loaded.m_scales.GetLength(), 2u);
    EXPECT_EQ(loaded.m_scales[1], 3.0f);
    ASSERT_EQ(loaded.m_orientations.GetLength(), 1u);
    EXPECT_EQ(loaded.m_orientations[0].w, 0.5f);
    // a name that finds no image: none
    mapper.m_objects.clear();
    file.m_nPos = 0;
    S3DScene::BillboardItem unnamed;
    ASSERT_EQ(unnamed.Load(&file), 0);
    EXPECT_EQ(unnamed.m_parameter.pImage, nullptr);
    // a count far beyond the data: the array holds what arrived, an error
    std::vector<uint8_t> bytes = file.m_bytes;
    // Byte 166, the count of the positions, after the 14 bytes of the name, the parameter block
    // and one more word.
    const size_t countAt = 120 + nName + 28 + 4;
    // At 16 bytes per position this asks for exactly 2^32 bytes, a product that wraps to 0 in 32
    // bits.
    const uint32_t huge = 0x10000000u;
    std::memcpy(bytes.data() + countAt, &huge, 4);
    s_test::MemoryFile big(bytes);
    S3DScene::BillboardItem grown;
    EXPECT_EQ(grown.Load(&big), 2);
    // After the count 274 - 170 = 104 bytes remain, enough for 6 positions of 16 bytes, so the
    // list may not grow far beyond that.
    EXPECT_LT(grown.m_positions.GetLength(), 16u);
    // cut anywhere: an error, no crash
    for (size_t cut = 0; cut < file.m_bytes.size(); cut += 7) {
        s_test::MemoryFile part(
            std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + cut));
        S3DScene::BillboardItem partial;
        EXPECT_NE(partial.Load(&part), 0) << cut;
    }
}

TEST(S3DSceneBillboardItem, NoMapperNothingWritten) {
    S3DScene::BillboardItem item;
    s_test::MemoryFile file;
    // The mapper is looked for before the first write. An animation with a target differs: it has
    // already written its auto-delete word when it returns 1.
    EXPECT_EQ(item.Save(&file), 1);
    EXPECT_TRUE(file.m_bytes.empty());
    EXPECT_EQ(item.Load(&file), 1);
}
