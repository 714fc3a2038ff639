// Custom shaders: programs that keep the default shader's whole processor
// side and add uniforms of their own, declared by name with a type and an
// element count, stored at any time and sent when the program is used (or
// at once when it is in use on the calling thread). Texture uniforms bind
// images on texture units of their own, taken from the units the default
// shader leaves free. The mixed-ground shader blends two ground textures by
// a density pair and is registered per context as "MIXED_GROUND".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "common/graphics/s3d/s3d_shader_parameter.h"
#include "common/system/s_sort_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Sampler slot k of a custom shader uses the k-th unit of this table (units
// 0, 1 and 4 belong to the material texture and the shadow maps).
inline constexpr uint32_t kCustomShaderSamplerUnits[16] = {2,  3,  5,  6,  7,  8,  9,  10,
                                                           11, 12, 13, 14, 15, 16, 17, 18};
inline constexpr uint32_t kCustomShaderSamplerSlots = 16;

// The custom-shader definition record handed to the device's
// MakeCustomShader: seventeen 32-bit words on 32-bit systems. Here the two
// source line records hold pointers, so the record is a structure with the
// same word numbers: [0] cache-key selector, [1], [2], [4] passed through,
// [3] feature word, [5] bone, [6] light and [7] shadow-map limits, the two
// source lines ([8]-[10] and [11]-[13], the second the fragment stage's
// main) and [14]-[16] zero.
struct MGL_CUSTOM_SHADER_DEFINITION {
    uint32_t nWord[8];
    SHADER_SOURCE_LINE first;
    SHADER_SOURCE_LINE second;
    uint32_t nReserved[3];
};

// Word [1] of a definition: the program kind of the default set the custom
// shader is built on (0 per-vertex, 1 unlit, 2 per-pixel lighting). Words
// [2] and [4] are not read. The option word's low four bits give the number
// of colour outputs (_MULTIPLE_RENDER_TARGET, 1 to 6; 0 for one output).
inline constexpr uint32_t kCustomShaderKindPerVertex = 0;
inline constexpr uint32_t kCustomShaderKindUnlit = 1;
inline constexpr uint32_t kCustomShaderKindPerPixel = 2;
inline constexpr uint32_t kCustomShaderOptionTargets = 0xF;

// Names of the packed blocks of the custom-shader library and the mains.
namespace CustomShaderBlock {
constexpr const char* kLibrary = "custom_library";
constexpr const char* kMixedGround = "custom_mixed_ground";
constexpr const char* kMosaic = "effect_mosaic";
constexpr const char* kWaterWaves = "effect_water_waves";  // a vertex main
constexpr const char* kBumpWater = "effect_bump_water";
constexpr const char* kRadialBlur = "effect_radial_blur";
constexpr const char* kDirectionalBlur = "effect_directional_blur";
constexpr const char* kFocusBlend = "effect_focus_blend";
constexpr const char* kAnaglyph = "effect_anaglyph";
constexpr const char* kInterleave = "effect_interleave";
constexpr const char* kDeferredLight = "effect_deferred_light";
constexpr const char* kGISampler = "effect_gi_sampler";
constexpr const char* kGIComposer = "effect_gi_composer";
}  // namespace CustomShaderBlock

// The switches a definition and an option word select.
QGX_EXPORT MGL_SHADER_SWITCHES mglCustomShaderSwitches(const MGL_CUSTOM_SHADER_DEFINITION& def,
                                                       uint32_t nOption);

// The vertex and fragment sources of a custom shader: the default blocks of
// each stage, then in the vertex stage the default vertex main or the
// definition's first source line when it is not empty, and in the fragment
// stage the custom-shader library and the definition's second source line
// (the default fragment main when that line is empty). With a vertex-input
// limit, the switches are fitted to it (bone groups dropped) first.
class QGX_EXPORT MGLCustomShaderSources {
public:
    MGLCustomShaderSources(const MGL_CUSTOM_SHADER_DEFINITION& def, uint32_t nOption,
                           uint32_t nMaxInputs = 0);
    MGLCustomShaderSources(const MGLCustomShaderSources&) = delete;
    MGLCustomShaderSources& operator=(const MGLCustomShaderSources&) = delete;

    const MGL_SHADER_SWITCHES& Switches() const { return m_switches; }
    const SHADER_SOURCE_LINE* Lines(uint32_t nStage) const { return m_lines[nStage].data(); }
    uint32_t Count(uint32_t nStage) const { return uint32_t(m_lines[nStage].size()); }
    std::string Text(uint32_t nStage) const;

private:
    MGL_SHADER_SWITCHES m_switches;
    std::string m_preamble[3];
    std::vector<SHADER_SOURCE_LINE> m_lines[3];
};

class QGX_EXPORT MGLOpenGLCustomShader : public MGLOpenGLDefaultShader {
    VSL_DECLARE_DYNAMIC(MGLOpenGLCustomShader)
public:
    // One declared uniform.
    struct Uniform {
        int32_t nLocation = -1;
        uint32_t nFirstSlot = 0;  // texture type only
        S3DShaderParameter value;
        uint8_t bModified = 0;
    };

    explicit MGLOpenGLCustomShader(S3DRenderDevice* pDevice);
    ~MGLOpenGLCustomShader() override;

    // Declares a uniform of the linked program: 0 declared (or declared
    // before), 1 when the program lacks the name, the type is unknown, the
    // count is 0 or the samplers would need more than the 16 slots.
    int DeclareUniform(const char16_t* pwszName, uint32_t nType, uint32_t nCount) override;
    // Index of a declared name; at or past GetUniformCount() when unknown.
    int FindUniform(const char16_t* pwszName) override;
    // Stores values: 0, or 1 for an unknown index, a type other than the
    // declared one, a count above the declared one or a type above 8. Sent at
    // once when the shader is in use on the calling thread.
    int SetUniform(int nIndex, uint32_t nType, const void* pValues, uint32_t nCount) override;
    // The default shader's load, then OnProgramReady.
    int LoadProgramBinary(S3DShaderBinary* pBinary, MGLShaderBuildListener* pListener) override;
    // The default shader's, then BeginDrawing.
    void ResetVertexState() override;
    // The default shader's, then the sampler units are unbound.
    void ReleaseVertexState() override;
    // Sends every modified uniform.
    void BeginDrawing() override;
    uint32_t GetReservedTextureUnitCount() override { return m_nSamplerSlots; }
    // Told when the program is linked or loaded; declares nothing here.
    virtual void OnProgramReady() {}

    uint32_t GetUniformCount() const { return m_uniforms.GetLength(); }
    const Uniform* GetUniform(uint32_t nIndex) const;
    bool IsPending() const { return m_bPending != 0; }
    // The texture unit of a sampler slot.
    static uint32_t SamplerUnit(uint32_t nSlot) { return kCustomShaderSamplerUnits[nSlot]; }

protected:
    // Sends one uniform (modified cleared afterwards): true when sent.
    bool SendUniform(Uniform& u);
    void BindSamplerUnit(uint32_t nUnit, MGLImageObject* pImage);

    SSystem::SStrSortObjectArray<Uniform> m_uniforms;
    uint32_t m_nSamplerSlots = 0;
    uint8_t m_bPending = 0;
    std::vector<float> m_transposeWork;
};

class QGX_EXPORT MGLOpenGLMixedGroundShader : public MGLOpenGLCustomShader {
    VSL_DECLARE_DYNAMIC(MGLOpenGLMixedGroundShader)
public:
    explicit MGLOpenGLMixedGroundShader(S3DRenderDevice* pDevice);

    // Declares "u_samplerMix", "u_samplerGround" and "u_vMixDensity".
    void OnProgramReady() override;
    int SetGroundTexture(MGLImageObject* pImage);
    int SetMixTexture(MGLImageObject* pImage);
    int SetMixDensity(float x, float y);

    int m_nMixIndex = -1;
    int m_nGroundIndex = -1;
    int m_nDensityIndex = -1;
};

// The registry name and the definition record of the mixed-ground shader.
QGX_EXPORT extern const char16_t g_wszMixedGroundShaderName[];
QGX_EXPORT void mglInitMixedGroundDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition);

}  // namespace MirelGL
