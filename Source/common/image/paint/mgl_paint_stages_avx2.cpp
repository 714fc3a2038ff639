// The AVX2 forms of the paint stages, the linear gradient row and the
// bilinear sampler, eight pixels a step (this file is compiled for AVX2; its
// set is handed out only where the processor has it).
#include "common/image/paint/mgl_paint_simd.h"
#include "common/image/paint/mgl_paint_stages.h"
#include "platform/core/cpu.h"

namespace MirelGL {

const MGLPaintStageSet* mglPaintStagesAvx2() {
    if (!Platform::GetVectorExtensions().bAvx2)
        return nullptr;
    static const MGLPaintStageSet set = PntStages<PntV256>::MakeSet("avx2");
    return &set;
}

}  // namespace MirelGL
