// Writes a bitmap font file from a system font: each size's glyphs for the
// code ranges rendered through MGLFont, one "fontentr" record per size, then
// the "fontgrph" body (glyph headers never cross a 64 KB page).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Takes the file over (deleted when done). Sizes are cell heights; ranges
// are inclusive UTF-16 code ranges. 0, or 1 when no font or a write failed.
QGX_EXPORT int mglWriteBitmapFont(SSystem::SFileInterface* pFile, const char16_t* pwszFace,
                                  const std::vector<int32_t>& sizes,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                                  uint32_t nStyles);

}  // namespace MirelGL
