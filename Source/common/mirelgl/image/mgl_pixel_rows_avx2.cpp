// AVX2 forms of the row routines: the SSE2 forms on 256-bit registers, where
// the processor has AVX2.
#include <immintrin.h>

#include "common/mirelgl/image/mgl_pixel_rows.h"
#include "platform/core/cpu.h"

namespace MirelGL {

const MGLPixelRows* mglPixelRowsAvx2() {
    static const MGLPixelRows rows = [] {
        MGLPixelRows r = mglPixelRowsSse2();
        r.pName = "avx2";
        return r;
    }();
    return Platform::GetVectorExtensions().bAvx2 ? &rows : nullptr;
}

}  // namespace MirelGL
