// Per-pixel shading of the SSE set.
#include "common/kernels/render/vsl_render_shade_points.h"

#include "common/kernels/render/vsl_ray_trace.h"

namespace VSLRender {

int ShadePoints(const VSLRenderEngine*, const VSLSurfaceRecord*, const VSLPoint4*, const VSLPoint4*,
                VSLVertexColor*, const uint32_t*, int32_t, const VSLTraceBlock*, int32_t) {
    return 0;
}

}  // namespace VSLRender
