// The AVX2 forms of the rasteriser's line routines, eight pixels a step
// (this file is compiled for AVX2; its routines are handed out only where
// the processor has it).
#include "common/graphics/s3d/s3d_software_raster_span.h"
#include "common/image/paint/mgl_paint_stages.h"

namespace MirelGL {

S3DRasterSpanFunction s3dRasterSpanFunctionAvx2(uint32_t nFetch, uint32_t nWriter,
                                                bool bVertexColor) {
    // The paint engine's AVX2 set exists exactly where the processor has AVX2.
    if (mglPaintStagesAvx2() == nullptr) {
        return nullptr;
    }
    return RasterSpanOfForm<RasterWideForms<RasterV256>::Form>(nFetch, nWriter, bVertexColor);
}

}  // namespace MirelGL
