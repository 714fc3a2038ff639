// The Gaussian blur shader: nine weights of a radius and a sampling
// direction over the directional blur main.
#include "common/graphics/opengl/mgl_opengl_gaussian_blur_shader.h"

#include <cmath>
#include <cstring>

#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"

namespace MirelGL {

// Blurs an image along one direction per draw by feeding nine weights and a step vector to the
// directional blur program. The setters store their value first and send it only once the uniform
// index is known; until then they return 1. OnProgramReady declares the uniforms, finds their
// indices and sends what was stored, so values may be set before the program exists.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLGaussianBlurShader, "MGLOpenGLGaussianBlurShader",
                      MGLOpenGLCustomShader, S3DGaussianBlurShaderInterface)

const char16_t g_wszGaussianBlurShaderName[] = u"GAUSSIAN_BLUR_1X9";

MGLOpenGLGaussianBlurShader::MGLOpenGLGaussianBlurShader(S3DRenderDevice* pDevice)
    : MGLOpenGLCustomShader(pDevice) {}

void MGLOpenGLGaussianBlurShader::MakeWeights(double rRadius, double rBrightness, float* pWeights) {
    // The other entries start at 0, so a radius that is not positive or not finite leaves the
    // centre with the whole brightness.
    double w[kTaps] = {1.0};
    double rSum = 1.0;
    if (rRadius > 0.0 && std::isfinite(rRadius)) {
        const double rScale = -1.0 / (2.0 * rRadius * rRadius);
        for (uint32_t k = 1; k < kTaps; ++k) {
            w[k] = std::exp(double(k * k) * rScale);
            // Counted twice because each tap is read on both sides. For radius 1 the sum is about
            // 2.507, which gives a centre weight of 0.399 and 0.242 for tap 1.
            rSum += 2.0 * w[k];
        }
    }
    for (uint32_t k = 0; k < kTaps; ++k) {
        pWeights[k] = float(w[k] / rSum * rBrightness);
    }
}

void MGLOpenGLGaussianBlurShader::OnProgramReady() {
    DeclareUniform(u"u_fpGaussianWeight", s3dShaderFloat, kTaps);
    DeclareUniform(u"u_vSamplingDirection", s3dShaderVec2, 1);
    // An index can be looked up only after its uniform is declared.
    m_nWeightIndex = FindUniform(u"u_fpGaussianWeight");
    m_nDirectionIndex = FindUniform(u"u_vSamplingDirection");
    SendWeights();
    SetUniform(m_nDirectionIndex, s3dShaderVec2, m_direction, 1);
}

int MGLOpenGLGaussianBlurShader::SendWeights() {
    MakeWeights(m_rRadius, m_rBrightness, m_weights);
    if (m_nWeightIndex < 0) {
        return 1;
    }
    return SetUniform(m_nWeightIndex, s3dShaderFloat, m_weights, kTaps);
}

int MGLOpenGLGaussianBlurShader::SetRadius(double rRadius) {
    m_rRadius = rRadius;
    return SendWeights();
}

int MGLOpenGLGaussianBlurShader::SetBrightness(double rBrightness) {
    m_rBrightness = rBrightness;
    return SendWeights();
}

int MGLOpenGLGaussianBlurShader::SetDirection(double x, double y) {
    m_direction[0] = float(x);
    m_direction[1] = float(y);
    if (m_nDirectionIndex < 0) {
        return 1;
    }
    return SetUniform(m_nDirectionIndex, s3dShaderVec2, m_direction, 1);
}

void mglInitGaussianBlurDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition) {
    std::memset(pDefinition, 0, sizeof *pDefinition);
    // The clearing comes first, as it would wipe the switches, and the two words below are set
    // last so that they hold whatever was filled in.
    MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(pDefinition->nWord);
    pDefinition->nWord[0] = 1;
    pDefinition->nWord[1] = kCustomShaderKindUnlit;
    pDefinition->first = SHADER_SOURCE_LINE{nullptr, nullptr, 0};
    pDefinition->second = mglShaderBlockLine(CustomShaderBlock::kDirectionalBlur);
}

}  // namespace MirelGL
