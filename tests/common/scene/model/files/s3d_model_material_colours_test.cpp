// A model's materials keep every colour and strength of their surface
// attributes, face and back, through the model files (the XML form and the
// binary form), and its meshes keep pointing at them: what a renderer
// lights after a model is loaded is what was saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3d_model_file_test_support.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;

// An attribute with every field away from its default, colours whose three
// channels differ.
S3DSurfaceAttribute DistinctAttribute(uint32_t nSeed) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading | s3dSurfaceSingleSide | s3dSurfaceBlendAdd;
    a.rgbColorMul = 0x102030 + nSeed;
    a.rgbColorAdd = 0xE02040 + nSeed;
    a.rgbShadeMul = 0x050607 + nSeed;
    a.rgbShadeAdd = 0x080910 + nSeed;
    a.nAmbient = 64 + int32_t(nSeed);
    a.nDiffusion = 200;
    a.nSpecular = 96;
    a.nSpecularSize = 12;
    a.nTransparency = 32;
    a.nDeepness = 16;
    a.nDeepnessPow = 300;
    a.nReflection = 40;
    a.rRefraction = 1.5f;
    a.nEmission = 24;
    a.nExFlags = s3dSurfaceExSpecularColor | s3dSurfaceExRimLight;
    a.rShadeThreshold = 0.25f;
    a.rToonShadeThreshold = 0.75f;
    a.rToonShadeBrightness = 0.125f;
    a.rgbSpecularColor = 0xC0D0E0;
    a.rgbBorderColor = 0x0A0B0C;
    a.rBorderThicknessA = 2.0f;
    a.rBorderThicknessB = 0.5f;
    a.rBackLight = 0.375f;
    a.rgbBackLightMul = 0x112233;
    a.rgbBackLightAdd = 0x445566;
    a.rRimLight = 0.625f;
    a.rRimLightDeepness = 0.2f;
    a.rgbRimColor = 0x778899;
    return a;
}

// A model of one triangle in a material "paint" with a back side.
void BuildPainted(S3DModelBuffer& model, S3DMaterial*& pMaterial) {
    pMaterial = new S3DMaterial(DistinctAttribute(0));
    pMaterial->SetBackSurfaceAttribute(DistinctAttribute(1));
    pMaterial->EnableBackSurfaceAttribute(true);
    model.GetMaterialLibrary()->AddMaterial(u"paint", pMaterial);
    const S3DFloatVector4 v[3] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    const S3DFloatVector4 n[3] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(model.AddIndexedTriangleList(pMaterial, 0, 1, 3, v, n, nullptr, nullptr, indices), 0);
}

void ExpectPainted(S3DModelBuffer& model, const char* pszForm) {
    SCOPED_TRACE(pszForm);
    S3DMaterial* pMaterial = model.GetMaterialLibrary()->FindMaterial(u"paint");
    ASSERT_NE(pMaterial, nullptr);
    S3DSurfaceAttribute face, back;
    pMaterial->GetSurfaceAttribute(&face);
    pMaterial->GetBackSurfaceAttribute(&back);
    EXPECT_TRUE(face == DistinctAttribute(0))
        << std::hex << face.rgbColorMul << " " << face.rgbColorAdd;
    EXPECT_TRUE(pMaterial->IsEnabledBackSurfaceAttribute());
    EXPECT_TRUE(back == DistinctAttribute(1))
        << std::hex << back.rgbColorMul << " " << back.rgbColorAdd;
    ASSERT_GE(model.GetMeshCount(), 1u);
    EXPECT_EQ(model.GetMeshRecord(0)->m_material, pMaterial);
}

TEST(ModelMaterialColours, XmlFormKeepsEveryField) {
    S3DModelBuffer model;
    S3DMaterial* pMaterial = nullptr;
    BuildPainted(model, pMaterial);
    MemoryFile file;
    S3DStdXMLModelSaver saver;
    ASSERT_EQ(saver.SaveModel(&file, &model), 0);
    MemoryFile in(file.bytes);
    S3DModelBuffer again;
    S3DStdXMLModelLoader loader;
    ASSERT_EQ(loader.LoadModel(&again, &in), 0);
    ExpectPainted(again, "xml");
}

TEST(ModelMaterialColours, BinaryFormKeepsEveryField) {
    S3DModelBuffer model;
    S3DMaterial* pMaterial = nullptr;
    BuildPainted(model, pMaterial);
    MemoryFile file;
    ASSERT_EQ(SaveTo(model, file), 0);
    S3DModelBuffer again;
    ASSERT_EQ(LoadFrom(again, file.bytes), 0);
    ExpectPainted(again, "binary");
}

}  // namespace
