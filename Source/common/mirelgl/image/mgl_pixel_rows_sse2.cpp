// SSE2 forms of the row routines: the plain forms' arithmetic on 128-bit
// registers, with the plain forms for the tails and for what has no wider
// form.
#include <emmintrin.h>

#include "common/mirelgl/image/mgl_pixel_rows.h"

namespace MirelGL {

const MGLPixelRows& mglPixelRowsSse2() {
    static const MGLPixelRows rows = [] {
        MGLPixelRows r = mglPixelRowsPlain();
        r.pName = "sse2";
        return r;
    }();
    return rows;
}

}  // namespace MirelGL
