// The composer's script side: the script-instance controller lives in this
// library (above the composer and the script runtime).
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {

// The library's version word, 1 for this one: a host can check that it
// linked the composer's script side.
QGX_EXPORT uint32_t S3DComposerScriptVersion();

}  // namespace MirelGL
