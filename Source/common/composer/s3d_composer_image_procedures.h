// Image resource procedures: resources of a composition made from settings
// and from other image resources instead of a file. The atlas packs the
// frames of several images into one texture and makes those frames views
// into it; the repeater tiles one image; the Perlin procedure renders
// coloured, tileable noise, one frame per depth slice. The pixels of every
// image they make are taken from the budget of the owner's document
// (S3DComposerBudget::kindImagePixels); an image the budget cannot hold is
// not made (the procedure answers 1, and the refusal is reported). Each is also a
// controller whose rows hold its settings, so that they are read, written
// and listed like any property.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace MirelGL {

class MGLImageObject;
struct MGLImageBuffer;

class QGX_EXPORT S3DSceneComposer::ImageRsrcProcedure : public S3DSceneComposer::ResourceProcedure {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ImageRsrcProcedure)
public:
    ImageRsrcProcedure() = default;
    ~ImageRsrcProcedure() override;

    // A new procedure of a type key ("atlas_texture", "image_rep",
    // "perlin_image"), null for another key.
    static ImageRsrcProcedure* Create(const char16_t* pwszProcId);
};

class QGX_EXPORT S3DResourceAtlasTextureProc : public S3DSceneComposer::ImageRsrcProcedure,
                                               public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DResourceAtlasTextureProc)
public:
    // The procedure's XML forms hide the controller's; both stay callable.
    using S3DSceneComposer::Controller::ReadXML;
    using S3DSceneComposer::Controller::WriteXML;
    enum : int32_t {
        propInitWidth = 0,
        propInitHeight,
        propSizePot,
        propRefCount,
        propRefImage,  // + k
    };
    static constexpr int32_t kMaxSide = 16384;
    static constexpr int32_t kMaxReferences = 128;

    S3DResourceAtlasTextureProc();
    ~S3DResourceAtlasTextureProc() override;

    // --- procedure ---
    void SetOwner(S3DSceneComposer::CompositionInfo* pInfo) override;
    int ReadXML(SSystem::SXMLDocument& element) override;
    int WriteXML(SSystem::SXMLDocument& element) override;
    int Produce(MGLImageObject*& pImage, S3DSceneComposer::ResourceContainer& container) override;
    int CollectDependents(S3DSceneComposer::ResourceContainer& container,
                          SSystem::SPointerArray<MGLImageBuffer>& buffers) override;

    // --- rows ---
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;

private:
    void RebuildReferenceRows();

    int32_t m_nInitWidth = 128;
    int32_t m_nInitHeight = 128;
    bool m_bSizePot = false;
    int32_t m_nRefCount = 4;
    SSystem::SObjectArray<SSystem::SString> m_keyTexts;
    SSystem::SObjectArray<SSystem::SString> m_labelTexts;
    SSystem::SObjectArray<SSystem::SString> m_names;
    bool m_bWalking = false;
};

class QGX_EXPORT S3DRsrcImageRepeaterProc : public S3DSceneComposer::ImageRsrcProcedure,
                                            public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DRsrcImageRepeaterProc)
public:
    // The procedure's XML forms hide the controller's; both stay callable.
    using S3DSceneComposer::Controller::ReadXML;
    using S3DSceneComposer::Controller::WriteXML;
    enum : int32_t { propRefImage = 0, propXRepeat, propYRepeat };
    static constexpr int32_t kMaxRepeat = 32;

    S3DRsrcImageRepeaterProc();
    ~S3DRsrcImageRepeaterProc() override;

    void SetOwner(S3DSceneComposer::CompositionInfo* pInfo) override;
    int ReadXML(SSystem::SXMLDocument& element) override;
    int WriteXML(SSystem::SXMLDocument& element) override;
    // 1 also when the tiled image would pass the image layer's side or
    // block limits.
    int Produce(MGLImageObject*& pImage, S3DSceneComposer::ResourceContainer& container) override;
    int CollectDependents(S3DSceneComposer::ResourceContainer& container,
                          SSystem::SPointerArray<MGLImageBuffer>& buffers) override;

    int32_t GetInteger(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;

private:
    SSystem::SString m_strSource;
    int32_t m_nXRepeat = 2;
    int32_t m_nYRepeat = 2;
    bool m_bWalking = false;
};

class QGX_EXPORT S3DRsrcImagePerlinProc : public S3DSceneComposer::ImageRsrcProcedure,
                                          public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DRsrcImagePerlinProc)
public:
    // The procedure's XML forms hide the controller's; both stay callable.
    using S3DSceneComposer::Controller::ReadXML;
    using S3DSceneComposer::Controller::WriteXML;
    enum : int32_t {
        propWidth = 0,
        propHeight,
        propDepth,
        propRandomSeed,
        propLowLevel,
        propHighLevel,
        propColorMap0,
        propAlphaFill0,
        propColorMap1,
        propColorPos1,
        propColorMap2,
        propColorPos2,
        propColorMap3,
        propAlphaFill3,
    };
    static constexpr int32_t kMaxSide = 16384;
    static constexpr int32_t kMaxDepth = 4096;
    // The largest image made: width x height x depth x 4 bytes.
    static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

    // The settings the noise image is made from.
    struct NoiseParameters {
        uint32_t nSeed = 1;
        double rCutOff = 0.0;
        double rSaturation = 1.0;
        uint32_t colorKeys[4] = {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF};
        float rKeyPosition1 = 1.0f / 3.0f;
        float rKeyPosition2 = 2.0f / 3.0f;
    };

    S3DRsrcImagePerlinProc();
    ~S3DRsrcImagePerlinProc() override;

    void SetOwner(S3DSceneComposer::CompositionInfo* pInfo) override;
    int ReadXML(SSystem::SXMLDocument& element) override;
    int WriteXML(SSystem::SXMLDocument& element) override;
    // 0 with the image; 1 (no image) when it would pass kMaxBytes or the
    // image cannot be made.
    int Produce(MGLImageObject*& pImage, S3DSceneComposer::ResourceContainer& container) override;
    int CollectDependents(S3DSceneComposer::ResourceContainer& container,
                          SSystem::SPointerArray<MGLImageBuffer>& buffers) override;

    int32_t GetInteger(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;

    const NoiseParameters& GetNoiseParameters() const { return m_noise; }

    // Fills the alpha bytes of the four keys from the first and last alpha.
    static void FillKeyAlphas(uint32_t* pKeys, double rFirstAlpha, double rLastAlpha);
    // The 512-entry table of a seed.
    static void BuildTable(int32_t* pTable, uint32_t nSeed);
    // The noise at a pixel (x, y) of frame z, in 0 to 1.
    static float Noise(const int32_t* pTable, int32_t x, int32_t y, int32_t z, int32_t nWidth,
                       int32_t nHeight, int32_t nFrames);
    // The pixel word of a noise value.
    static uint32_t ColorOf(const NoiseParameters& parameters, float rNoise, float rInvRange);
    // Renders every frame of the image (32-bit ARGB) from the block.
    static void GenerateNoiseImage(const NoiseParameters& parameters, MGLImageObject* pImage);

private:
    uint32_t* KeyOf(int32_t nIndex);

    int32_t m_nWidth = 256;
    int32_t m_nHeight = 256;
    int32_t m_nDepth = 1;
    double m_rFirstAlpha = 1.0;
    double m_rLastAlpha = 1.0;
    NoiseParameters m_noise;
};

}  // namespace MirelGL
