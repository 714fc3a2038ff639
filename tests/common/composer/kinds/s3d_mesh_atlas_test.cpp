// The mesh controllers' atlas rectangle: the named image's place inside
// its buffer, (0, 0, 1, 1) without a name or when the image cannot answer,
// unchanged when the name does not resolve.
#include "common/composer/kinds/s3d_mesh_atlas.h"

#include <gtest/gtest.h>

#include <string>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/image/mgl_image.h"

namespace {

using namespace MirelGL;

class AtlasProbeController : public S3DMeshBufferItemSerializer::MeshController {
public:
    AtlasProbeController() : MeshController(u"atlas_probe") {}
    void BuildMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface*) override {}
};

MGLImage* NewAtlasImage(int32_t w, int32_t h) {
    auto* p = new MGLImage();
    EXPECT_EQ(p->CreateImage(w, h, 0x4000001, 32, 0, 1, 0), 0);
    return p;
}

bool AtlasIs(const S3DMeshAtlas& a, int32_t x, int32_t y, int32_t w, int32_t h) {
    return a.x == x && a.y == y && a.width == w && a.height == h;
}

// A composition holding a mesh buffer item with the probe controller and
// three resources: a whole image "sheet" (64 x 32), a 16 x 12 view of it at
// (8, 4) "cell", an image without buffers "blank", and "text", which is no
// image.
class MeshAtlasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* pItem = new S3DMeshBufferItemSerializer();
        ASSERT_TRUE(m_composition.AddItem(&m_composition, pItem, u"mesh"));
        m_pController = new AtlasProbeController();
        pItem->AddController(m_pController);
        S3DSceneComposer::CompositionInfo* pInfo = m_composition.GetCompositionInfo();
        ASSERT_NE(pInfo, nullptr);
        MGLImage* pSheet = NewAtlasImage(64, 32);
        const MGLRect cell = {8, 4, 16, 12};
        MGLImageObject* pCell = pSheet->NewReference(&cell, -1, 0);
        ASSERT_NE(pCell, nullptr);
        pInfo->m_resources.AddResource(u"sheet", pSheet);
        pInfo->m_resources.AddResource(u"cell", pCell);
        pInfo->m_resources.AddResource(u"blank", new MGLImage());
        pInfo->m_resources.AddResource(u"text", new SSystem::SObject());
    }
    S3DSceneComposer::Composition m_composition;
    AtlasProbeController* m_pController = nullptr;
};

TEST_F(MeshAtlasFixture, RefreshTakesTheImagesPlaceInItsBuffer) {
    struct Case {
        const char16_t* name;
        int32_t x, y, w, h;
    };
    // Each starts from (5, 6, 7, 8).
    const Case cases[] = {
        {u"sheet", 0, 0, 64, 32}, {u"cell", 8, 4, 16, 12},
        {u"blank", 0, 0, 1, 1},    // the image cannot answer
        {u"", 0, 0, 1, 1},         // no name
        {u"missing", 5, 6, 7, 8},  // not found: kept
        {u"text", 5, 6, 7, 8},     // not an image: kept
        {u"Cell", 5, 6, 7, 8},     // names compare exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        S3DMeshAtlas atlas{5, 6, 7, 8};
        atlas.Refresh(m_pController, c.name);
        EXPECT_TRUE(AtlasIs(atlas, c.x, c.y, c.w, c.h))
            << atlas.x << " " << atlas.y << " " << atlas.width << " " << atlas.height;
    }
}

TEST_F(MeshAtlasFixture, ListsOnlyTheImageResources) {
    SSystem::SObjectArray<SSystem::SString> names;
    S3DMeshAtlas::ListImages(m_pController, names);
    ASSERT_EQ(names.GetLength(), 3u);
    EXPECT_EQ(std::u16string(names.GetAt(0)->GetText()), u"sheet");
    EXPECT_EQ(std::u16string(names.GetAt(1)->GetText()), u"cell");
    EXPECT_EQ(std::u16string(names.GetAt(2)->GetText()), u"blank");
}

TEST(MeshAtlas, WithoutOwnerOrRecordTheNameKeepsTheRectangle) {
    AtlasProbeController loose;
    S3DMeshAtlas atlas{5, 6, 7, 8};
    atlas.Refresh(&loose, u"sheet");
    EXPECT_TRUE(AtlasIs(atlas, 5, 6, 7, 8));
    atlas.Refresh(nullptr, u"sheet");
    EXPECT_TRUE(AtlasIs(atlas, 5, 6, 7, 8));
    atlas.Refresh(&loose, u"");
    EXPECT_TRUE(AtlasIs(atlas, 0, 0, 1, 1));
    // An item outside any composition has no record either.
    S3DMeshBufferItemSerializer item;
    auto* pController = new AtlasProbeController();
    item.AddController(pController);
    atlas = S3DMeshAtlas{5, 6, 7, 8};
    atlas.Refresh(pController, u"sheet");
    EXPECT_TRUE(AtlasIs(atlas, 5, 6, 7, 8));
    SSystem::SObjectArray<SSystem::SString> names;
    S3DMeshAtlas::ListImages(&loose, names);
    S3DMeshAtlas::ListImages(pController, names);
    S3DMeshAtlas::ListImages(nullptr, names);
    EXPECT_EQ(names.GetLength(), 0u);
}

TEST(MeshAtlas, FromImage) {
    S3DMeshAtlas atlas{5, 6, 7, 8};
    atlas.FromImage(nullptr);
    EXPECT_TRUE(AtlasIs(atlas, 0, 0, 1, 1));
    MGLImage* pSheet = NewAtlasImage(40, 30);
    atlas.FromImage(pSheet);
    EXPECT_TRUE(AtlasIs(atlas, 0, 0, 40, 30));
    const MGLRect r = {3, 9, 10, 5};
    MGLImageObject* pView = pSheet->NewReference(&r, -1, 0);
    ASSERT_NE(pView, nullptr);
    atlas.FromImage(pView);
    EXPECT_TRUE(AtlasIs(atlas, 3, 9, 10, 5));
    delete pView;
    delete pSheet;
    MGLImage blank;
    atlas = S3DMeshAtlas{5, 6, 7, 8};
    atlas.FromImage(&blank);
    EXPECT_TRUE(AtlasIs(atlas, 0, 0, 1, 1));
}

}  // namespace
