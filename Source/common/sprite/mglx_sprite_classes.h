// The classes of the sprite library that register with the object factory.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// The runtime-class records of every registered class of this library, and
// their count. Referring to them links each class (and the static
// initialiser that registers it) into the program; the factory does so, so
// that a program that only reads records still knows every class.
QGX_EXPORT const VSLRuntimeClass* const* mglLinkSpriteClasses(uint32_t* pnCount = nullptr);

}  // namespace MirelGL
