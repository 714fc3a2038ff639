// SSE2 forms of the row routines.
#include <cstring>

#include "common/image/mgl_pixel_rows.h"
#include "common/image/mgl_pixel_simd.h"

namespace MirelGL {

const MGLPixelRows& mglPixelRowsSse2() {
    static const MGLPixelRows rows = MakeRows<V128>("sse2");
    return rows;
}

}  // namespace MirelGL
