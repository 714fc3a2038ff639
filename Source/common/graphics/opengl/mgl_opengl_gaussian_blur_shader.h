// The Gaussian blur shader: a custom shader over the directional blur main
// that blurs along one direction per draw with nine weights (the centre and
// eight taps on each side), registered per context as "GAUSSIAN_BLUR_1X9".
//
// Tap k (k = 0 to 8) samples the image k steps away on both sides, a step
// being the direction (in texels of the image drawn). Its weight is
// exp(-k^2 / (2 r^2)) for the radius r (in steps), the nine weights
// normalised so that the centre and both sides sum to the brightness (1 by
// default). A radius of 0 or less keeps the centre alone: the image is
// drawn unchanged. A blur of the whole image takes two draws, one along
// (1, 0) and one along (0, 1).
#pragma once

#include <cstdint>

#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/s3d/s3d_effect_shader_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLOpenGLGaussianBlurShader : public MGLOpenGLCustomShader,
                                               public S3DGaussianBlurShaderInterface {
    VSL_DECLARE_DYNAMIC(MGLOpenGLGaussianBlurShader)
public:
    static constexpr uint32_t kTaps = 9;

    explicit MGLOpenGLGaussianBlurShader(S3DRenderDevice* pDevice);

    // Declares "u_fpGaussianWeight" and "u_vSamplingDirection" and sends the
    // values set so far.
    void OnProgramReady() override;
    // The radius in steps; the weights follow at once.
    int SetRadius(double rRadius) override;
    // The step between two taps, in texels of the image drawn.
    int SetDirection(double x, double y) override;
    // The sum of the weights (1: the image keeps its brightness).
    int SetBrightness(double rBrightness) override;

    double GetRadius() const { return m_rRadius; }
    const float* GetWeights() const { return m_weights; }

    // The nine weights of a radius and brightness, centre first.
    static void MakeWeights(double rRadius, double rBrightness, float* pWeights);

private:
    int SendWeights();

    double m_rRadius = 0.0;
    double m_rBrightness = 1.0;
    float m_weights[kTaps] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    float m_direction[2] = {1, 0};
    int m_nWeightIndex = -1;
    int m_nDirectionIndex = -1;
};

// The registry name and the definition record of the Gaussian blur shader
// (an unlit program with the directional blur main).
QGX_EXPORT extern const char16_t g_wszGaussianBlurShaderName[];
QGX_EXPORT void mglInitGaussianBlurDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition);

}  // namespace MirelGL
