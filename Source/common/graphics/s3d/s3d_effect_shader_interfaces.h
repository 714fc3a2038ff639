// The interfaces of the effect shaders that screen-space effects find by
// name on a render device and set before they draw: a separable Gaussian
// blur along one direction per draw, and a depth blender that lays a
// (blurred) image over the target more the further a pixel's depth lies from
// a focus distance. A shader class implements them beside its program base;
// the effects reach them through vslDynamicCast.
#pragma once

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

class QGX_EXPORT S3DGaussianBlurShaderInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    virtual ~S3DGaussianBlurShaderInterface() = default;
    // The blur's radius in steps (0 or less: no blur).
    virtual int SetRadius(double rRadius) = 0;
    // The step between two taps, in texels of the image drawn.
    virtual int SetDirection(double x, double y) = 0;
    // The sum of the weights (1: the image keeps its brightness).
    virtual int SetBrightness(double rBrightness) = 0;
};

class QGX_EXPORT S3DDepthBlenderShaderInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    virtual ~S3DDepthBlenderShaderInterface() = default;
    // The depth image read at the texture coordinates of the image drawn
    // (not owned; it must live while the shader draws).
    virtual int SetDepthImage(MGLImageObject* pImage) = 0;
    // The view distance that stays sharp.
    virtual int SetFocusDistance(double rDistance) = 0;
    // The distances in front of and behind the focus over which the image
    // drawn reaches full coverage.
    virtual int SetDepthRange(double rNear, double rFar) = 0;
    // The two elements of the projection (third row, third and fourth
    // columns) that turn a depth value back into a view distance.
    virtual int SetDepthConversion(double rM22, double rM23) = 0;
};

}  // namespace MirelGL
