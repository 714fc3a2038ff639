// The depth blender shader: the focus-blend main's uniforms from the depth
// image, focus, ranges and projection elements.
#include "common/graphics/opengl/mgl_opengl_depth_blender_shader.h"

#include <cmath>
#include <cstring>

#include "common/image/mgl_image_object.h"

#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"

namespace MirelGL {

// Supplies a focus-blending shader with its depth image, focus, range factors and projection
// elements. Each setter stores its value and then tries to send it; OnProgramReady declares the
// uniforms, looks up their indices and sends all stored values again, so values set before that
// point still arrive. One slot number indexes both the name table and m_indices, so the table
// order must match the slot constants.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLDepthBlenderShader, "MGLOpenGLDepthBlenderShader",
                      MGLOpenGLCustomShader, S3DDepthBlenderShaderInterface)

const char16_t g_wszDepthBlenderShaderName[] = u"DEPTH_BLENDER";

namespace {

// The uniforms in the order of the value slots; the scale is a pair.
const char16_t* const kDepthBlenderUniforms[] = {
    u"u_samplerDepth",    u"u_vDepthTextureScale", u"u_fpFocusDepth", u"u_fpFocusNearRange",
    u"u_fpFocusFarRange", u"u_fpPersM22",          u"u_fpPersM23"};

}  // namespace

MGLOpenGLDepthBlenderShader::MGLOpenGLDepthBlenderShader(S3DRenderDevice* pDevice)
    : MGLOpenGLCustomShader(pDevice) {}

// Gives the reciprocal, so a range of 50 becomes 0.02. The negated comparison also catches NaN;
// zero, negative and non-finite ranges all yield 1e30.
float MGLOpenGLDepthBlenderShader::RangeFactor(double rRange) {
    if (!(rRange > 0.0) || !std::isfinite(rRange)) {
        return 1e30f;
    }
    return static_cast<float>(1.0 / rRange);
}

void MGLOpenGLDepthBlenderShader::OnProgramReady() {
    DeclareUniform(kDepthBlenderUniforms[kDepthSampler], s3dShaderTexture, 1);
    DeclareUniform(kDepthBlenderUniforms[kDepthScale], s3dShaderVec2, 1);
    // Relies on the sampler and the scale being the only slots before kFocus, as every later one
    // is declared a float.
    for (uint32_t i = kFocus; i < kValueCount; ++i) {
        DeclareUniform(kDepthBlenderUniforms[i], s3dShaderFloat, 1);
    }
    for (uint32_t i = 0; i < kValueCount; ++i) {
        m_indices[i] = FindUniform(kDepthBlenderUniforms[i]);
        Send(i);
    }
}

int MGLOpenGLDepthBlenderShader::Send(uint32_t nValue) {
    // A negative index means there is no uniform to set: the call returns 1 and the stored value
    // waits for the next OnProgramReady.
    if (m_indices[nValue] < 0) {
        return 1;
    }
    switch (nValue) {
        case kDepthSampler:
            return SetUniform(m_indices[nValue], s3dShaderTexture, &m_pDepthImage, 1);
        case kDepthScale:
            return SetUniform(m_indices[nValue], s3dShaderVec2, m_depthScale, 1);
        default:
            return SetUniform(m_indices[nValue], s3dShaderFloat, &m_values[nValue], 1);
    }
}

int MGLOpenGLDepthBlenderShader::SetDepthImage(MGLImageObject* pImage) {
    m_pDepthImage = pImage;
    // The image drawn gives its coordinates in its texels: one texel of the
    // depth image for each.
    const MGLSize size = pImage != nullptr ? pImage->GetImageSize() : MGLSize{0, 0};
    // For a 640 x 480 image the factors are 1/640 and 1/480, so texel 320 across maps to 0.5. They
    // are computed only here, so an image whose size changes has to be set again. No image or an
    // empty size gives 1.
    m_depthScale[0] = size.width > 0 ? 1.0f / float(size.width) : 1.0f;
    m_depthScale[1] = size.height > 0 ? 1.0f / float(size.height) : 1.0f;
    const int a = Send(kDepthSampler);
    const int b = Send(kDepthScale);
    // Both values are sent even if the first fails, and the first non-zero result is returned.
    return a != 0 ? a : b;
}

int MGLOpenGLDepthBlenderShader::SetFocusDistance(double rDistance) {
    m_values[kFocus] = static_cast<float>(rDistance);
    return Send(kFocus);
}

int MGLOpenGLDepthBlenderShader::SetDepthRange(double rNear, double rFar) {
    m_values[kNear] = RangeFactor(rNear);
    m_values[kFar] = RangeFactor(rFar);
    const int a = Send(kNear);
    const int b = Send(kFar);
    return a != 0 ? a : b;
}

// The elements are passed on as given, without the reciprocal that SetDepthRange applies.
int MGLOpenGLDepthBlenderShader::SetDepthConversion(double rM22, double rM23) {
    m_values[kM22] = static_cast<float>(rM22);
    m_values[kM23] = static_cast<float>(rM23);
    const int a = Send(kM22);
    const int b = Send(kM23);
    return a != 0 ? a : b;
}

void mglInitDepthBlenderDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition) {
    std::memset(pDefinition, 0, sizeof *pDefinition);
    MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(pDefinition->nWord);
    // Set after the default fill so that these two words hold whatever the fill writes.
    pDefinition->nWord[0] = 1;
    pDefinition->nWord[1] = kCustomShaderKindUnlit;
    pDefinition->first = SHADER_SOURCE_LINE{nullptr, nullptr, 0};
    pDefinition->second = mglShaderBlockLine(CustomShaderBlock::kFocusBlend);
}

}  // namespace MirelGL
