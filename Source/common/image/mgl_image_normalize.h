// Buffer normalisation: reshaping a record for a device in place (it becomes
// a view of a new root of the wanted shape, so that its holders keep their
// pointer), and converted or cut-down replacements of a record.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Reshapes the record for a device by record flags: 0x1 four bytes per
// pixel, 0x2 power-of-two sizes, 0x4 packed rows; 0x100 and 0x10000 (with
// bits 24 to 30) are set on the record and its root. 0, or 1 for a null
// record or a shape that cannot be made.
QGX_EXPORT int mglNormalizeImageBuffer(MGLImageBuffer* pBuffer, uint64_t nFlags);
// The record itself, or a new counted record converted to the format and
// depth (0: the record's own) and, with option 0x2, cut to the maxima (the
// top rows, or the bottom rows with 0x4). Null for a null record or when
// memory runs out.
QGX_EXPORT MGLImageBuffer* mglNormalizeImageBufferFormat(MGLImageBuffer* pBuffer, uint32_t nFormat,
                                                         uint32_t nDepth, uint32_t nOptions,
                                                         uint32_t nMaxWidth, uint32_t nMaxHeight);

}  // namespace MirelGL
