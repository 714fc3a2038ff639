// The interfaces of the shaders that the delay light and the screen-space
// illumination items find by name on the render context's shader provider
// ("DELAY_LIGHT", "DEFAULT_SSGI_SAMPPLER", "DEFAULT_SSGI_COMPOSER") and set
// before they draw. A back end's shader class implements them beside its
// program base and answers them through DynamicCast; how the light, the
// occlusion and the indirect light are computed is the shader's own.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

class QGX_EXPORT S3DDelayLightShaderInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    virtual ~S3DDelayLightShaderInterface() = default;
    // The light in view space.
    virtual int SetLightEntry(const S3DLightEntry& light) = 0;
    virtual int SetReflection(float rDiffuse, float rSpecular) = 0;
    virtual int SetAirScattering(float rScattering, float rUnitLength) = 0;
    // The frame's 4 x 4 projection matrix (sixteen floats).
    virtual int SetProjectionMatrix(const float* pMatrix) = 0;
    // The frame's channel images, their count and the depth source (not
    // owned; they must live while the shader draws).
    virtual int SetChannels(MGLImageObject* const* ppImages, uint32_t nCount,
                            MGLImageObject* pDepth) = 0;
};

class QGX_EXPORT S3DSSGISamplerInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    virtual ~S3DSSGISamplerInterface() = default;
    virtual int SetAOReach(float rReach, float rScale) = 0;
    virtual int SetAOSampleCount(int32_t nCount) = 0;
    virtual int SetGISampleCount(int32_t nCount) = 0;
    virtual int SetGILuminousness(float rLuminousness) = 0;
    virtual int SetProjectionMatrix(const float* pMatrix) = 0;
    virtual int SetChannels(MGLImageObject* const* ppImages, uint32_t nCount,
                            MGLImageObject* pDepth) = 0;
    virtual int EnablePanorama(bool bEnable) = 0;
    // The perspective matrix of the panorama's views (sixteen floats).
    virtual int SetPanoramaMatrix(const float* pMatrix) = 0;
    virtual int SetPanoramaImages(MGLImageObject* const* ppImages, uint32_t nCount,
                                  MGLImageObject* pDepth) = 0;
};

class QGX_EXPORT S3DSSGIComposerInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    virtual ~S3DSSGIComposerInterface() = default;
    // The factors from the sampled area back to the frame.
    virtual int SetScale(float x, float y) = 0;
    virtual int SetBlendRatios(float rAO, float rGI) = 0;
    // 0x00RRGGBB.
    virtual int SetShadeColor(uint32_t nColor) = 0;
    virtual int SetChannels(MGLImageObject* const* ppImages, uint32_t nCount) = 0;
};

}  // namespace MirelGL
