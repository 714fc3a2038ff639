// The classes of the scene library that register with the object factory.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// The runtime-class records of every registered scene class, and their
// count. Referring to them links each class (and the static initialiser
// that registers it) into the program.
QGX_EXPORT const VSLRuntimeClass* const* s3dLinkSceneClasses(uint32_t* pnCount = nullptr);

}  // namespace MirelGL
