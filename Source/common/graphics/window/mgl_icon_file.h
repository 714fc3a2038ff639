// The icon file reader: the images of an .ico file as ARGB words for the
// window service. Device-independent bitmaps of 1, 4, 8, 24 and 32 bits per
// pixel with their masks are read, and PNG images through the PNG decoder
// of the codec registry (none without one). Counts, offsets and sizes are checked against the file,
// and images larger than 256 × 256 are refused (a PNG image before its pixels are allocated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/qgx_export.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

// One image of an icon or a cursor: a bitmap (colour rows, then the mask) or
// a PNG file. False when it cannot be read or is larger than 256 × 256.
QGX_EXPORT bool mglReadIconImage(const uint8_t* pData, size_t nSize,
                                 Platform::WindowIconImage* pImage);

// False for a file that is not an icon file; true with the images it could
// read (possibly none).
QGX_EXPORT bool mglReadIconFile(const uint8_t* pData, size_t nSize,
                                std::vector<Platform::WindowIconImage>* pImages);

}  // namespace MirelGL
