// The direct OpenGL renderer without shader programs: positions and
// normals transformed and vertices shaded on the processor, drawn through
// the fixed-function rendering context.
#include <cmath>
#include <cstring>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/s3d/s3d_material.h"

namespace MirelGL {

// Draws a batch of primitives with the transform and lighting done on the processor, leaving only
// the final draw to the fixed-function context in m_pFixed. Positions are brought into view space
// first, because computed normals and vertex shading both read the transformed ones. The results
// go into member arrays that are reused from call to call, so one renderer can prepare only one
// batch at a time. ResetFixed does nothing when there is no current context.
void S3DOpenGLDirectlyRenderer::ResetFixed() {
    if (CurrentContext() != nullptr) {
        m_pFixed->Reset();
    }
}

int S3DOpenGLDirectlyRenderer::DrawFixedPrimitives(
    S3DMaterial* pMaterial, uint32_t nKind, uint32_t nIndices, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (nVertices == 0) {
        return s3dResultOk;
    }
    // A single index out of range refuses the whole batch: with 4 vertices, index 4 fails. The
    // normal sums below index the arrays without a further check.
    if (pIndices != nullptr) {
        for (uint32_t i = 0; i < nIndices; ++i) {
            if (pIndices[i] >= nVertices) {
                return s3dResultBadParameter;
            }
        }
    }
    // m holds the matrix row by row and o the offset. With an identity matrix and o = (0, 0, 5),
    // the point (1, 2, 3) becomes (1, 2, 8).
    double m[9], o[3];
    GetModelViewTransform(m, o);
    m_transformedPositions.resize(nVertices);
    for (uint32_t v = 0; v < nVertices; ++v) {
        const S3DFloatVector4& p = pPositions[v];
        S3DFloatVector4& q = m_transformedPositions[v];
        q.x = float(m[0] * p.x + m[1] * p.y + m[2] * p.z + o[0]);
        q.y = float(m[3] * p.x + m[4] * p.y + m[5] * p.z + o[1]);
        q.z = float(m[6] * p.x + m[7] * p.y + m[8] * p.z + o[2]);
        q.w = 1.0f;
    }
    // Normals: the given ones turned with the model-view, or for a
    // triangle list without them each triangle's unit normal summed into
    // its three vertices.
    const S3DFloatVector4* pViewNormals = nullptr;
    if (pNormals != nullptr) {
        m_transformedNormals.resize(nVertices);
        for (uint32_t v = 0; v < nVertices; ++v) {
            const S3DFloatVector4& n = pNormals[v];
            S3DFloatVector4& q = m_transformedNormals[v];
            // The offset is left out because a normal is a direction. Lengths are not restored
            // here, so any scale in the matrix carries over.
            q.x = float(m[0] * n.x + m[1] * n.y + m[2] * n.z);
            q.y = float(m[3] * n.x + m[4] * n.y + m[5] * n.z);
            q.z = float(m[6] * n.x + m[7] * n.y + m[8] * n.z);
            q.w = 0.0f;
        }
        pViewNormals = m_transformedNormals.data();
    } else if (nKind == 4) {
        // The sums need zeros to start from; a plain resize would keep values from an earlier
        // batch.
        m_computedNormals.assign(nVertices, S3DFloatVector4{0, 0, 0, 0});
        const uint32_t nCount = pIndices != nullptr ? nIndices : nVertices;
        // An incomplete last triangle is dropped: a count of 7 gives triangles at 0 and 3 only.
        for (uint32_t t = 0; t + 2 < nCount; t += 3) {
            const uint32_t a = pIndices != nullptr ? pIndices[t] : t;
            const uint32_t b = pIndices != nullptr ? pIndices[t + 1] : t + 1;
            const uint32_t c = pIndices != nullptr ? pIndices[t + 2] : t + 2;
            const S3DFloatVector4& A = m_transformedPositions[a];
            const S3DFloatVector4& B = m_transformedPositions[b];
            const S3DFloatVector4& C = m_transformedPositions[c];
            const float ux = B.x - A.x, uy = B.y - A.y, uz = B.z - A.z;
            const float vx = C.x - A.x, vy = C.y - A.y, vz = C.z - A.z;
            // Cross product of two edges: A = (0, 0, 0), B = (1, 0, 0), C = (0, 1, 0) gives (0, 0,
            // 1), and the opposite vertex order gives (0, 0, -1).
            float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
            const float l = std::sqrt(nx * nx + ny * ny + nz * nz);
            // A triangle without area has no direction and would divide by zero. A vertex used
            // only by such triangles keeps a zero normal.
            if (l <= 0.0f) {
                continue;
            }
            nx /= l;
            ny /= l;
            nz /= l;
            for (uint32_t idx : {a, b, c}) {
                // Unit normals are added, so large and small triangles weigh the same, and the sum
                // is not brought back to unit length.
                m_computedNormals[idx].x += nx;
                m_computedNormals[idx].y += ny;
                m_computedNormals[idx].z += nz;
            }
        }
        pViewNormals = m_computedNormals.data();
    }
    // Vertex shading on the processor into colour pairs.
    const S3DSurfaceAttribute& surface = pMaterial->m_face.attribute;
    const S3DColorTransform* pDrawColors = pColors;
    // Otherwise the caller's colours are drawn unshaded, as with surface flags of 0x100, whose low
    // byte is zero.
    if (m_bLighting && pViewNormals != nullptr && (surface.nFlags & 0xFF) != 0) {
        m_shadedColours.resize(nVertices);
        m_vertexShader.ShadeVertices(
            m_shadedColours.data(), surface, pViewNormals, m_transformedPositions.data(),
            reinterpret_cast<const S3DShaderColorPair*>(pColors), nVertices);
        pDrawColors = reinterpret_cast<const S3DColorTransform*>(m_shadedColours.data());
    }
    S3DColorTransform effect;
    const bool bEffect = GetPaintColorEffect(&effect);
    m_pFixed->SetColorTransform(bEffect ? &effect : nullptr, GetPaintTransparency(0));
    // Set before the draw, so it holds even if Draw returns an error; the early returns above
    // leave it unchanged.
    m_bDrawn = true;
    return m_pFixed->Draw(pMaterial, nKind, nIndices, nVertices, m_transformedPositions.data(),
                          pViewNormals, pTexCoords, pDrawColors, pIndices);
}

}  // namespace MirelGL
