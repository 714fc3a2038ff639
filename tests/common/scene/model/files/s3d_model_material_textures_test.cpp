// The textures of a model's materials in both file forms: every image a
// material shows is stored with the model and named in the material, also
// when the texture library does not hold it (a texture set on a material
// directly) or holds another image object over the same pixels (a view,
// as a script's texture library keeps), so that each slot finds its
// texture again after a reload.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/scene/model/s3d_model_library.h"
#include "s3d_model_file_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;

int32_t MaterialTextureWidth(MGLImageObject* pImage) {
    return pImage != nullptr ? pImage->GetImageWidth() : -1;
}

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

}  // namespace

TEST(ModelMaterialTextures, EverySlotImageIsStoredAndFoundAgainInBothForms) {
    FakeImageCodec png(u"image/png");
    s3dRegisterModelFiles();
    struct Form {
        const char* pszName;
        const char16_t* pwszMime;
        const char* pszFile;
    };
    for (const Form& form :
         {Form{"binary", nullptr, "m.mdfx"}, Form{"xml", u"application/x-xmlmdf", "m.xml"}}) {
        SCOPED_TRACE(form.pszName);
        qgx_test::TempDirectory dir;
        // images the materials show; the model's libraries do not own them
        std::unique_ptr<MGLImage> pLoose(MakeTexture(3, 2));
        std::unique_ptr<MGLImage> pBark(MakeTexture(5, 1));
        std::unique_ptr<MGLImage> pOther(MakeTexture(6, 6));
        S3DModelBuffer model;
        model.GetTextureLibrary()->AddTexture(u"skin", MakeTexture(4, 4));
        MGLImageObject* pSkin = model.GetTextureLibrary()->FindTexture(u"skin", true);
        std::unique_ptr<MGLImageObject> pSkinView(pSkin->NewReference(nullptr, -1, 0));
        ASSERT_NE(pSkinView, nullptr);
        auto* pWood = new S3DMaterial();
        pWood->SetTexture(0, pLoose.get(), 0, 1.0f, 0.0f, nullptr);      // no name at all
        pWood->SetTexture(1, pSkinView.get(), 3, 0.5f, 0.25f, nullptr);  // the library's pixels
        pWood->EnableBackSurfaceAttribute(true);
        pWood->SetBackTexture(0, pBark.get(), 0, 1.0f, 0.0f, u"bark");  // a remembered id
        model.GetMaterialLibrary()->AddMaterial(u"wood", pWood);
        auto* pTaken = new S3DMaterial();  // its name is a texture's already
        pTaken->SetTexture(0, pOther.get(), 0, 1.0f, 0.0f, nullptr);
        model.GetMaterialLibrary()->AddMaterial(u"skin", pTaken);
        auto* pShared = new S3DMaterial();  // shows wood's image (named after wood's)
        pShared->SetTexture(0, pLoose.get(), 0, 1.0f, 0.0f, nullptr);
        model.GetMaterialLibrary()->AddMaterial(u"zinc", pShared);

        const std::u16string path = Wide(dir / form.pszFile);
        ASSERT_EQ(model.SaveModel(path.c_str(), form.pwszMime, u"image/png"), 0);
        // saving names nothing in the model itself
        EXPECT_EQ(model.GetTextureLibrary()->GetOwnCount(), 1u);

        S3DModelBuffer again;
        ASSERT_EQ(again.LoadModel(path.c_str(), form.pwszMime), 0);
        S3DTextureLibrary* pTextures = again.GetTextureLibrary();
        EXPECT_EQ(pTextures->GetOwnCount(), 4u);
        for (const char16_t* pwsz : {u"skin", u"wood", u"bark", u"skin_2"}) {
            EXPECT_NE(pTextures->FindTexture(pwsz, true), nullptr)
                << std::string(pwsz, pwsz + std::char_traits<char16_t>::length(pwsz));
        }
        S3DMaterial* w = again.GetMaterialLibrary()->FindMaterial(u"wood");
        S3DMaterial* s = again.GetMaterialLibrary()->FindMaterial(u"skin");
        S3DMaterial* p = again.GetMaterialLibrary()->FindMaterial(u"zinc");
        ASSERT_NE(w, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(MaterialTextureWidth(w->GetTexture(0)), 3);
        EXPECT_EQ(w->GetTexture(0), pTextures->FindTexture(u"wood", true));
        EXPECT_EQ(w->GetTexture(1), pTextures->FindTexture(u"skin", true));
        EXPECT_EQ(w->m_face.nTextureFlags[1], 3u);
        EXPECT_FLOAT_EQ(w->GetTextureApplication(1), 0.5f);
        EXPECT_FLOAT_EQ(w->GetTextureParameter(1), 0.25f);
        EXPECT_EQ(MaterialTextureWidth(w->GetBackTexture(0)), 5);
        EXPECT_EQ(w->GetBackTexture(0), pTextures->FindTexture(u"bark", true));
        EXPECT_EQ(w->GetTexture(2), nullptr);
        EXPECT_EQ(MaterialTextureWidth(s->GetTexture(0)), 6);
        EXPECT_EQ(s->GetTexture(0), pTextures->FindTexture(u"skin_2", true));
        EXPECT_EQ(p->GetTexture(0), w->GetTexture(0));
        EXPECT_EQ(p->GetTexture(1), nullptr);
    }
}

// The table the savers share: positions run over the library's, then the
// added images; a material without a back side adds none of its back
// slots; an image no material shows has no name.
TEST(ModelMaterialTextures, TableNamesAndPositions) {
    S3DModelBuffer model;
    model.GetTextureLibrary()->AddTexture(u"a", MakeTexture(2, 2));
    std::unique_ptr<MGLImage> pFront(MakeTexture(1, 1));
    std::unique_ptr<MGLImage> pBack(MakeTexture(1, 1));
    std::unique_ptr<MGLImage> pNowhere(MakeTexture(1, 1));
    auto* pMaterial = new S3DMaterial();
    pMaterial->SetTexture(1, pFront.get(), 0, 1.0f, 0.0f, nullptr);
    pMaterial->SetBackTexture(0, pBack.get(), 0, 1.0f, 0.0f, nullptr);  // back not enabled
    model.GetMaterialLibrary()->AddMaterial(u"", pMaterial);
    S3DModelTextureTable table(&model);
    ASSERT_EQ(table.GetAddedCount(), 1u);
    EXPECT_EQ(table.GetAddedName(0).CompareText(u"texture_1"), 0);
    EXPECT_EQ(table.GetAddedImage(0), pFront.get());
    EXPECT_EQ(table.GetTextureCount(), 2u);
    EXPECT_EQ(table.IndexOfTexture(pFront.get()), 1);
    EXPECT_EQ(table.GetTexture(1), pFront.get());
    EXPECT_EQ(table.FindTexture(u"texture_1", false), pFront.get());
    EXPECT_EQ(table.GetTextureName(0), model.GetTextureLibrary()->GetTextureName(0));
    EXPECT_EQ(table.NameOf(pBack.get()), nullptr);
    EXPECT_EQ(table.NameOf(pNowhere.get()), nullptr);
    EXPECT_EQ(table.NameOf(nullptr), nullptr);
    EXPECT_EQ(table.GetTextureName(2), nullptr);
    EXPECT_EQ(table.GetTexture(-1), nullptr);
}
