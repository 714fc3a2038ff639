/*
 * Defines the static runtime class records, each a qualified name and two null pointers, of the
 * two interfaces.
 */
#include "common/graphics/s3d/s3d_effect_shader_interfaces.h"

namespace MirelGL {

VSLRuntimeClass S3DGaussianBlurShaderInterface::m_RuntimeClass = {
    "MirelGL::S3DGaussianBlurShaderInterface", nullptr, nullptr};
VSLRuntimeClass S3DDepthBlenderShaderInterface::m_RuntimeClass = {
    "MirelGL::S3DDepthBlenderShaderInterface", nullptr, nullptr};

}  // namespace MirelGL
