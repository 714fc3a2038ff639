// Custom shaders: programs that keep the default shader's whole processor
// side and add uniforms of their own, declared by name with a type and an
// element count, stored at any time and sent when the program is used (or
// at once when it is in use on the calling thread). Texture uniforms bind
// images on texture units of their own, taken from the units the default
// shader leaves free. The mixed-ground shader blends two ground textures by
// a density pair and is registered per context as "MIXED_GROUND".
#pragma once

#include <cstdint>
#include <vector>

#include "common/mirelgl/opengl/mgl_opengl_default_shader.h"
#include "common/s3d/s3d_shader_parameter.h"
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

// Feature-word bit that the mixed-ground definition adds: the material
// texture is a 3D texture (the main passes a third coordinate).
inline constexpr uint32_t kCustomShaderMaterialTexture3D = 0x200000;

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
