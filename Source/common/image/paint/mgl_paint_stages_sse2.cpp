// The SSE2 forms of the paint stages, the linear gradient row and the
// bilinear sampler, four pixels a step (the forms without a faster form are
// the plain ones).
#include "common/image/paint/mgl_paint_simd.h"
#include "common/image/paint/mgl_paint_stages.h"

namespace MirelGL {

const MGLPaintStageSet& mglPaintStagesSse2() {
    static const MGLPaintStageSet set = PntStages<PntV128>::MakeSet("sse2");
    return set;
}

}  // namespace MirelGL
