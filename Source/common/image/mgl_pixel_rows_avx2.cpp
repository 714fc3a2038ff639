// AVX2 forms of the row routines (this file is compiled for AVX2; its table
// is used only where the processor has it).
#include <cstring>

#include "common/image/mgl_pixel_rows.h"
#include "common/image/mgl_pixel_simd.h"
#include "platform/core/cpu.h"

namespace MirelGL {

const MGLPixelRows* mglPixelRowsAvx2() {
    static const MGLPixelRows rows = MakeRows<V256>("avx2");
    return Platform::GetVectorExtensions().bAvx2 ? &rows : nullptr;
}

}  // namespace MirelGL
