// The sprite filters over the filter base: the transparency drawer, the
// alpha-mask wipe, the tone-table filter (with the tone-table file) and the
// shading-off blur.
//
// Tone-table file: a chunk file whose top-level records "blue    ",
// "green   ", "red     " and "alpha   " carry a table each in their first
// 256 bytes and "info    " the tone flags in its first 4 bytes (32-bit
// little-endian). A shorter table record fills the entries it has and
// leaves the rest as the identity; a shorter info record leaves the flags at
// 0.
//
// The shading filter blurs through OpenGL when it paints with an OpenGL
// renderer (buffered or direct) whose context has the "GAUSSIAN_BLUR_1X9"
// shader registered (two or four 9-tap passes), else in software. Either
// way the overlay colour lands on the blurred image.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite_drawer.h"
#include "common/image/mgl_image.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Fades the sprite with the first value (0 opaque, 256 and above nothing).
class QGX_EXPORT MGLSpriteFilterTransparencyDrawer : public MGLSpriteFilter {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilterTransparencyDrawer)
public:
    MGLSpriteFilterTransparencyDrawer() = default;
    ~MGLSpriteFilterTransparencyDrawer() override = default;

    MGLObject* Duplicate() override;
    int Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
             MGLImageObject* pImage) override;
    bool IsSelfDrawing() override;
};

// Cuts the image through a mask image: pixels whose mask value is above the
// first value stay, the others go.
class QGX_EXPORT MGLSpriteFilterBlendAlpha : public MGLSpriteFilter {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilterBlendAlpha)
public:
    MGLSpriteFilterBlendAlpha() = default;
    ~MGLSpriteFilterBlendAlpha() override;

    // A copy with its own mask loaded from the stored path.
    MGLObject* Duplicate() override;
    // Base fields, gradient, mask path (0xFFFFFFFF for none).
    int Save(SSystem::SFileInterface* pFile) override;
    // 1 when a field is short or the mask cannot be loaded.
    int Load(SSystem::SFileInterface* pFile) override;
    void ApplyFilter(MGLPaintContextInterface* pContext, MGLImageObject* pImage) override;

    // Loads a new mask image; 1 (no mask, old path kept) when it cannot be
    // read.
    int SetMaskImage(const SSystem::SString& strPath);
    // Takes a ready image as the mask (owned); null drops the mask.
    void SetMaskImageObject(MGLImage* pImage);
    MGLImage* GetMaskImage() const { return m_pMask; }
    const SSystem::SString& GetMaskPath() const { return m_strMaskPath; }
    void SetGradient(int32_t nGradient) { m_nGradient = nGradient; }
    int32_t GetGradient() const { return m_nGradient; }

private:
    SSystem::SString m_strMaskPath;
    MGLImage* m_pMask = nullptr;
    int32_t m_nGradient = 256;
};

// Maps the colours through four tone tables.
class QGX_EXPORT MGLSpriteFilterTone : public MGLSpriteFilter {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilterTone)
public:
    // Tone flags.
    enum : uint32_t {
        toneClearZero = 1,
        tonePremultiply = 2,
        toneYUV = 4,
        toneGray = 8,
    };

    MGLSpriteFilterTone();
    ~MGLSpriteFilterTone() override = default;

    MGLObject* Duplicate() override;
    // Base fields, blend by value, tone flags, the four tables (1,024 bytes).
    int Save(SSystem::SFileInterface* pFile) override;
    // 1 when a field or the tables are short.
    int Load(SSystem::SFileInterface* pFile) override;
    void ApplyFilter(MGLPaintContextInterface* pContext, MGLImageObject* pImage) override;

    // Opens the path and reads it as a tone-table file; 1 when it cannot be
    // opened or read.
    virtual int LoadToneTable(const SSystem::SString& strPath);
    // Reads a tone-table file; 1 (tables kept) when the stream is not a
    // chunk file.
    virtual int ReadToneTable(SSystem::SFileInterface* pFile);
    // Copies each given table (null: that table unchanged), sets the flags.
    virtual void SetToneTables(const uint8_t* pRed, const uint8_t* pGreen, const uint8_t* pBlue,
                               const uint8_t* pAlpha, uint32_t nFlags);
    // Fills each table with the maker of the kind (0 brightness, 1 multiple,
    // 2 additional, 3 offset multiple, 4 gamma, else brightness).
    virtual void MakeToneTables(int32_t nRed, int32_t nGreen, int32_t nBlue, int32_t nAlpha,
                                int32_t nKind, uint32_t nFlags);

    // Tables in the order blue, green, red, alpha.
    const uint8_t* GetTable(uint32_t i) const { return m_tables[i]; }
    uint32_t GetToneFlags() const { return m_nToneFlags; }
    bool IsBlendByValue() const { return m_bBlendByValue != 0; }
    void SetBlendByValue(bool b) { m_bBlendByValue = b ? 1 : 0; }

private:
    uint8_t m_bBlendByValue = 1;
    uint32_t m_nToneFlags = 0;
    uint8_t m_tables[4][256];
};

// Blurs the image by the first value; an overlay colour is laid over it,
// scaled by the second value.
class QGX_EXPORT MGLSpriteFilterShadingOff : public MGLSpriteFilter {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilterShadingOff)
public:
    MGLSpriteFilterShadingOff() = default;
    ~MGLSpriteFilterShadingOff() override;

    MGLObject* Duplicate() override;
    // Base fields, blur scale, overlay colour, self-drawing.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    int Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
             MGLImageObject* pImage) override;
    bool IsSelfDrawing() override;
    void ApplyFilter(MGLPaintContextInterface* pContext, MGLImageObject* pImage) override;

    // The software blur of a first value and scale: false when nothing is
    // done (first value below 1 or strength below 256); else the radius
    // (strength / 1024, at least 2) and the transparency of the stretched
    // draw (256 - round(strength / 8) at the minimum radius, else 0).
    static bool SoftwareBlurOf(int32_t nValue, int32_t nScale, float* pRadius,
                               uint32_t* pTransparency);
    // The shader passes of a first value and scale: the strength d (0 for a
    // value of 0 or below), the first pair's radius (min(d, 8)), and whether
    // a second pair at radius d / 8 and step 3 follows (d above 8).
    struct ShaderPlan {
        double rStrength = 0.0;
        double rFirstRadius = 0.0;
        bool bSecondPair = false;
        double rSecondRadius = 0.0;
        int32_t nSecondStep = 0;
    };
    static ShaderPlan ShaderPlanOf(int32_t nValue, int32_t nScale);
    // The shader path: -1 (nothing done) when the context is no OpenGL
    // renderer or its OpenGL context has no Gaussian blur shader registered;
    // else 0, the image blurred in two or four passes (a first value of 0 or
    // below blurs nothing) and the overlay colour filled over it.
    int ApplyShaderBlur(MGLPaintContextInterface* pContext, MGLImageObject* pImage);
    // The overlay colour, each channel scaled by the second value / 256 (256
    // when the second value is 256 or more, or negative).
    uint32_t ScaledOverlayColor() const;

    void SetBlurScale(int32_t n) { m_nBlurScale = n; }
    int32_t GetBlurScale() const { return m_nBlurScale; }
    void SetOverlayColor(uint32_t argb) { m_argbOverlay = argb; }
    uint32_t GetOverlayColor() const { return m_argbOverlay; }
    void SetSelfDrawing(bool b) { m_bSelfDrawing = b ? 1 : 0; }
    // The reduction chain's images (at most two), for inspection.
    MGLImage* GetReduction(uint32_t i) const {
        return i < m_reductions.GetLength() ? m_reductions[i] : nullptr;
    }
    uint32_t GetReductionCount() const { return m_reductions.GetLength(); }

private:
    SSystem::SArray<MGLImage*> m_reductions;
    MGLImage m_imageBlur;
    MGLImage m_imageBlur2;
    int32_t m_nBlurScale = 32;
    uint8_t m_bSelfDrawing = 0;
    uint32_t m_argbOverlay = 0;
};

// The transparency t combined with a value v from 1 to 255:
// 256 - (256 - v)(256 - t) / 256.
inline uint32_t mglFilterCombineTransparency(int32_t v, uint32_t t) {
    return 256 - uint32_t((256 - v) * (256 - int32_t(t > 256 ? 256 : t))) / 256;
}

}  // namespace MirelGL
