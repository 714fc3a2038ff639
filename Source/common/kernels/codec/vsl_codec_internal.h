// Helpers the codec kernels share.
#pragma once

#include <cstdint>

namespace VSLCodec {

// One pixel of luma, two colour differences and alpha converted to blue,
// green, red and alpha: Y unsigned with results clamped to 0..255, or Y signed
// with results clamped to -128..127.
void ConvertPixel(const uint8_t* pIn, uint8_t* pOut, bool bSignedY);

}  // namespace VSLCodec
