// A part of the scene with its own custom shader and named shader
// parameters (a base of spaces and model items). The owner hands them to the
// render context while it draws.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_shader_parameter.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_sort_array.h"

namespace MirelGL {

class S3DCustomShader;

class QGX_EXPORT S3DScene::LocalShader : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DScene::LocalShader)
public:
    // Name-sorted (ordinal UTF-16), each name owning its parameter.
    using ParameterTable = SSystem::SStrSortObjectArray<S3DShaderParameter>;

    LocalShader() = default;
    LocalShader(const LocalShader&) = delete;
    LocalShader& operator=(const LocalShader&) = delete;
    ~LocalShader() override = default;

    // Stores the shader (not owned; null: none).
    virtual void SetCustomShader(S3DCustomShader* pShader);
    virtual S3DCustomShader* GetCustomShader();
    virtual ParameterTable& GetParameters();
    // The parameter of exactly that name, or null.
    virtual S3DShaderParameter* FindParameter(const char16_t* pwszName);
    // Gives the named parameter the type, count and data (copied), making it
    // when there is none. A type above 8, or a count whose size does not fit
    // in 32 bits, changes nothing.
    virtual void SetParameter(const char16_t* pwszName, uint32_t nType, const void* pData,
                              uint32_t nCount);

    // Hands every named parameter that has a value to the context, in the
    // table's order.
    void ApplyParameters(S3DRenderBufferInterface* pContext);

    S3DCustomShader* m_customShader = nullptr;
    ParameterTable m_parameters;
};

}  // namespace MirelGL
