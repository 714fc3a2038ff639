// The depth blender shader: a custom shader over the focus-blend main that
// draws an image (the blurred copy of a layer) over the target with a
// coverage growing with the distance of each pixel's depth from the focus
// distance, registered per context as "DEPTH_BLENDER".
//
// The view distance of a depth value d is m23 / ((2d - 1) - m22), from the
// depth conversion's two projection elements; the coverage is the distance
// from the focus divided by the near range (in front of the focus) or the
// far range (behind it), at most 1, times the draw's opacity. A range of 0
// or less gives full coverage at once. The depth image is read texel for
// texel with the image drawn (the image drawn gives its coordinates in its
// own texels; the depth image's size scales them).
#pragma once

#include <cstdint>

// (the context first: the texture buffer header that the custom shader
// brings in reads it)
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/s3d/s3d_effect_shader_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLOpenGLDepthBlenderShader : public MGLOpenGLCustomShader,
                                               public S3DDepthBlenderShaderInterface {
    VSL_DECLARE_DYNAMIC(MGLOpenGLDepthBlenderShader)
public:
    explicit MGLOpenGLDepthBlenderShader(S3DRenderDevice* pDevice);

    // Declares the depth sampler, its coordinate scale, the focus and range
    // values and the two projection elements, and sends the values set so
    // far.
    void OnProgramReady() override;
    int SetDepthImage(MGLImageObject* pImage) override;
    int SetFocusDistance(double rDistance) override;
    int SetDepthRange(double rNear, double rFar) override;
    int SetDepthConversion(double rM22, double rM23) override;

    // The factor a range turns into (its reciprocal; 1e30 for a range of 0
    // or less or one that is not finite).
    static float RangeFactor(double rRange);

private:
    enum : uint32_t { kDepthSampler, kDepthScale, kFocus, kNear, kFar, kM22, kM23, kValueCount };
    int Send(uint32_t nValue);

    MGLImageObject* m_pDepthImage = nullptr;
    float m_depthScale[2] = {1.0f, 1.0f};
    float m_values[kValueCount] = {0, 1, 1000, 1e-3f, 5e-4f, 1, 0};
    int m_indices[kValueCount] = {-1, -1, -1, -1, -1, -1, -1};
};

// The registry name and the definition record of the depth blender (an
// unlit program with the focus-blend main).
QGX_EXPORT extern const char16_t g_wszDepthBlenderShaderName[];
QGX_EXPORT void mglInitDepthBlenderDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition);

}  // namespace MirelGL
