// The standard shader controller: the shading flag a mesh buffer item draws
// with after the controller's before-draw event (run through the item's
// real Draw into a recording context), the type names and their exact
// comparison, and reading the controller through the loader.
#include "common/composer/kinds/s3d_standard_shader_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/model/s3d_model_library.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using SSC = S3DStandardShaderController;
using SC = S3DSceneComposer;

// Keeps the shading flag each vertex buffer is drawn with.
class SscRecorder : public S3DTest::RecordingContext {
public:
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nFlags, S3DVertexBufferInterface* pBuffer,
                        uint32_t nFirst, int32_t nMeshes, uint32_t nInstances,
                        const float* pMatrices, const S3DColorTransform* pColors) override {
        m_drawnWith.push_back(GetShadingFlag());
        return RecordingContext::AddVertexBuffer(pMaterial, nFlags, pBuffer, nFirst, nMeshes,
                                                 nInstances, pMatrices, pColors);
    }
    std::vector<uint64_t> m_drawnWith;
};

// A composition holding one mesh buffer item with a material, so that the
// item draws its (empty) buffer.
class SscFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_library.AddMaterial(u"plain", new S3DMaterial());
        m_composition.GetCompositionInfo()->m_pMaterialLibrary = &m_library;
        NewItem();
    }
    // A new item (named by a running number) becomes the drawn one.
    void NewItem() {
        m_pItem = new S3DMeshBufferItemSerializer();
        const std::u16string name = u"mesh" + composer_test::Wide(std::to_string(m_nItems++));
        ASSERT_TRUE(m_composition.AddItem(&m_composition, m_pItem, name.c_str()));
        m_pItem->SetString(S3DMeshBufferItemSerializer::propMaterial, u"plain");
        ASSERT_NE(m_pItem->GetMaterial(), nullptr);
    }
    // The flag the item's buffer is drawn with, starting from nFlag, in a
    // frame: the item applies its controllers (which gathers the events
    // they ask for), then draws.
    uint64_t DrawWith(uint64_t nFlag) {
        m_pItem->ApplySequencers(0.0, 0);
        SscRecorder rc;
        rc.SetShadingFlag(nFlag);
        m_pItem->Draw(nullptr, &rc, 0, 0);
        EXPECT_EQ(rc.m_drawnWith.size(), 1u);
        // Not restored after the draw.
        EXPECT_EQ(rc.GetShadingFlag(), rc.m_drawnWith.empty() ? ~uint64_t(0) : rc.m_drawnWith[0]);
        return rc.m_drawnWith.empty() ? ~uint64_t(0) : rc.m_drawnWith[0];
    }
    S3DMaterialLibrary m_library;
    SC::Composition m_composition;
    S3DMeshBufferItemSerializer* m_pItem = nullptr;
    int m_nItems = 0;
};

TEST_F(SscFixture, BeforeDrawReplacesTheLowByteOfTheShadingFlag) {
    struct Case {
        const char16_t* type;  // null: the initial type
        const char16_t* then;  // set afterwards (null: nothing)
        uint64_t before;
        uint64_t after;
    };
    const Case cases[] = {
        {u"gouraud", nullptr, 0x1F, 0x02},
        {u"no_shade", nullptr, 0x1F, 0x00},
        {nullptr, nullptr, 0x1F, 0x04},
        {u"phong", nullptr, 0x08, 0x04},  // toon bit cleared with the rest of the byte
        {u"gouraud", nullptr, 0x1234500000000FFull, 0x123450000000002ull},
        {u"no_shade", nullptr, 0xFFFFFFFFFFFFFF04ull, 0xFFFFFFFFFFFFFF00ull},
        {u"phong", nullptr, 0x402, 0x404},
        // names compare exactly: the type stays
        {u"gouraud", u"Gouraud", 0x1F, 0x02},
        {u"no_shade", u"PHONG", 0x1F, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(composer_test::Narrow(c.type != nullptr ? c.type : u"(initial)") + " " +
                     composer_test::Narrow(c.then));
        NewItem();
        auto* pShader = new SSC();
        if (c.type != nullptr) {
            pShader->SetString(SSC::propShadingType, c.type);
        }
        m_pItem->AddController(pShader);
        if (c.then != nullptr) {
            pShader->SetString(SSC::propShadingType, c.then);
        }
        EXPECT_EQ(DrawWith(c.before), c.after);
    }
}

TEST_F(SscFixture, WithoutTheDrawCallbackFlagTheItemNeverCallsIt) {
    auto* pShader = new SSC();
    EXPECT_EQ(pShader->GetCallbackFlags(), uint32_t(SC::Controller::callbackDraw));
    pShader->SetString(SSC::propShadingType, u"no_shade");
    pShader->SetCallbackFlags(0);
    m_pItem->AddController(pShader);
    EXPECT_EQ(DrawWith(0x1F), 0x1Fu);
}

TEST(StandardShaderController, NamesAreComparedExactly) {
    SSC c;
    EXPECT_STREQ(c.GetClassName(), "MirelGL::S3DStandardShaderController");
    EXPECT_EQ(std::u16string(c.GetTypeKey()), u"standard_shader");
    EXPECT_EQ(std::u16string(c.GetString(SSC::propShadingType)), u"phong");
    const char16_t* ignored[] = {u"Gouraud", u"PHONG", u"gouraud ", u"", nullptr};
    c.SetString(SSC::propShadingType, u"gouraud");
    for (const char16_t* p : ignored) {
        c.SetString(SSC::propShadingType, p);
        EXPECT_EQ(std::u16string(c.GetString(SSC::propShadingType)), u"gouraud");
    }
    c.SetString(1, u"no_shade");
    EXPECT_EQ(c.GetShadingType(), SSC::shadingGouraud);
    EXPECT_EQ(c.GetString(1), nullptr);

    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_FALSE(c.ListChoices(1, choices));
    ASSERT_TRUE(c.ListChoices(SSC::propShadingType, choices));
    ASSERT_EQ(choices.GetLength(), 3u);
    EXPECT_EQ(choices[0]->CompareText(u"no_shade"), 0);
    EXPECT_EQ(choices[2]->CompareText(u"phong"), 0);
    EXPECT_EQ(std::u16string(c.GetPageName(0)), u"標準シェーダー");
    EXPECT_EQ(c.GetPageName(1), nullptr);
    EXPECT_EQ(c.GetPropertyCount(), 1);
    EXPECT_EQ(c.GetPropertyType(0), SC::typeString);
    EXPECT_EQ(c.GetPropertyFlags(0), 0x0Du);
    EXPECT_EQ(std::u16string(c.GetPropertyLabel(0)), u"シェーディング");
    // A null context is ignored.
    c.OnBeforeDraw(nullptr, 0, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(c.IsKindOf(&SC::Controller::m_RuntimeClass));
    EXPECT_TRUE(c.IsKindOf(&SC::Parameter::m_RuntimeClass));
}

TEST(StandardShaderController, ReadThroughTheLoaderAndTheFactory) {
    const std::string text =
        "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
        "<mesh_buffer id=\"m\"><controllers><standard_shader id=\"s\">"
        "<shading_type value=\"no_shade\"/></standard_shader></controllers></mesh_buffer>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    auto* pItem = pComposition->FindItem(u"m");
    ASSERT_NE(pItem, nullptr);
    auto* pShader = vslDynamicCast<SSC>(pItem->GetController(0));
    ASSERT_NE(pShader, nullptr);
    EXPECT_EQ(pShader->GetShadingType(), SSC::shadingNone);
    EXPECT_NE(SSC::m_RuntimeClass.m_pfnCreateObject, nullptr);
}

}  // namespace
