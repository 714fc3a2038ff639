// Local shader parameters.
#include "common/scene/s3d_scene_local_shader.h"

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::LocalShader, "S3DScene::LocalShader", VSLObject)

void S3DScene::LocalShader::SetCustomShader(S3DCustomShader* pShader) {
    m_customShader = pShader;
}

S3DCustomShader* S3DScene::LocalShader::GetCustomShader() {
    return m_customShader;
}

S3DScene::LocalShader::ParameterTable& S3DScene::LocalShader::GetParameters() {
    return m_parameters;
}

S3DShaderParameter* S3DScene::LocalShader::FindParameter(const char16_t* pwszName) {
    // A null name is looked up as the empty name, the same replacement SetParameter makes, so a
    // parameter stored under null is found again under null or under an empty string.
    return m_parameters.Lookup(pwszName != nullptr ? pwszName : u"");
}

void S3DScene::LocalShader::SetParameter(const char16_t* pwszName, uint32_t nType,
                                         const void* pData, uint32_t nCount) {
    // A type without an element size, or a value whose size does not fit in
    // 32 bits, is refused before anything changes.
    const uint32_t nStride = s3dShaderValueStride(nType);
    // The product is taken in 64 bits because a 32-bit one could wrap: 0x40000000 elements of 16
    // bytes would come out as 0 and pass as a tiny value.
    if (nStride == 0 || uint64_t(nCount) * nStride > 0xFFFFFFFFu) {
        return;
    }
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    if (S3DShaderParameter* pParam = m_parameters.Lookup(pwszName)) {
        // (a copy first: a value the record cannot hold leaves it as it was)
        S3DShaderParameter value;
        // The second SetValue reads from the temporary, so pData may even point into the record
        // that is being replaced.
        if (value.SetValue(nType, pData, nCount)) {
            pParam->SetValue(nType, value.GetData(), nCount);
        }
        return;
    }
    auto* pParam = new S3DShaderParameter();
    // The new record is filled before it enters the table. A refused value is deleted here and
    // leaves no empty entry under the name; after SetAt the table owns the record.
    if (!pParam->SetValue(nType, pData, nCount)) {
        delete pParam;
        return;
    }
    m_parameters.SetAt(pwszName, pParam);
}

void S3DScene::LocalShader::ApplyParameters(S3DRenderBufferInterface* pContext) {
    if (pContext == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_parameters.GetLength(); ++i) {
        const ParameterTable::Element* pElement = m_parameters.GetAt(i);
        // Entries without a record are passed over, so the context is called only with real data.
        if (pElement == nullptr || pElement->m_value == nullptr) {
            continue;
        }
        const S3DShaderParameter& param = *pElement->m_value;
        pContext->SetShaderParameter(pElement->m_strName.GetText(), param.GetType(),
                                     param.GetData(), param.GetCount());
    }
}

}  // namespace MirelGL
