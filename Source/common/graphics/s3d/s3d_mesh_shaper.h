// The mesh shaper: turns compact descriptions into triangle geometry for any
// geometry sink (a render context or a vertex buffer): index grids over a
// block of vertices, camera-facing billboards of an image or of the frames
// of a frame table, flat ribbons along a point path and tubes of circular
// section with optional hemispherical caps.
//
// The shaper owns only reusable work arrays, grown to a multiple of 256
// elements (frame rectangles: 16) and never shrunk, so a shaper kept by its
// user makes each frame's geometry without new allocations once its arrays
// are large enough. Ribbons and tubes write into the sink's own primitive
// arrays and commit them.
//
// Every element count (4 x billboards vertices, 6 x billboards indices, grid
// vertices and triangles) is computed in 64 bits and capped at
// kS3DMeshShaperMaxElements; a request over the cap gives 1 and adds nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "common/base/vsl_object.h"
#include "common/image/mgl_geometry.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class S3DMaterial;

// The most vertices, triangles or indices one shaper call makes.
constexpr uint64_t kS3DMeshShaperMaxElements = uint64_t(1) << 24;

// Grid flags of MakeGridCounts and MakeGridIndices.
enum : uint32_t {
    s3dGridWrapColumns = 0x1,
    s3dGridWrapRows = 0x2,
    s3dGridStartCap = 0x10,
    s3dGridEndCap = 0x20,
    s3dGridReversed = 0x40,
};

// A billboard's image and placement: the image point (origin x, origin y)
// sits on the billboard's position; scales and the angle (degrees) turn the
// image in its plane; the distance offset pushes the billboard along the eye
// ray.
struct S3DBillboardShape {
    MGLImageObject* pImage = nullptr;
    float xOrigin = 0.0f;
    float yOrigin = 0.0f;
    float xScale = 1.0f;
    float yScale = 1.0f;
    float rAngle = 0.0f;
    float rDistanceOffset = 0.0f;
};

// Ribbon flags.
enum : uint32_t {
    s3dRibbonLoop = 0x1,
};

// A flat ribbon: n lateral vertices per side (2n - 1 per point), colours
// from the centre outwards (n entries, required), lateral offsets (n floats
// scaled by the point's width) or null for j x width / n.
struct S3DRibbonStyle {
    uint32_t nFlags = 0;
    float rUSpan = 1.0f;
    float rVStep = 0.0f;
    float rVStart = 0.0f;
    float rCenterOffset = 0.0f;
    const S3DColorTransform* pColors = nullptr;
    uint32_t nLateral = 0;
    const float* pLateralOffsets = nullptr;
};

// Tube flags.
enum : uint32_t {
    s3dTubeStartCap = 0x1,
    s3dTubeEndCap = 0x2,
};

// A tube of s segments around; h cap rings per cap.
struct S3DTubeStyle {
    uint32_t nFlags = 0;
    float rRadius = 1.0f;
    uint32_t nSegments = 8;
    uint32_t nCapRings = 0;
    float rUStep = 1.0f;
    float rVStep = 0.0f;
    float rUStart = 0.0f;
    float rVStart = 0.0f;
    float rCapVSpan = 0.0f;
    uint32_t argbMultiply = 0xFFFFFFFF;  // the top byte is the alpha
    uint32_t argbAdd = 0;
};

// The shape of an index grid.
struct S3DGridDescription {
    uint32_t nTriangles = 0;
    uint32_t nVertices = 0;
    uint32_t nFirstRing = 0;  // index of the first ring vertex
    uint32_t nEndCenter = 0;  // end-centre vertex (the vertex after the rings)
    uint32_t nQuadRows = 0;
};

// The triangle count of a grid of columns x rows quads with the flags (0
// when a cap leaves no row, or when a count passes the cap); the
// description is filled (zeroed for 0).
QGX_EXPORT uint32_t MakeGridCounts(S3DGridDescription* pGrid, uint32_t nFlags, uint32_t nColumns,
                                   uint32_t nRows);
// Writes 3 x pGrid->nTriangles indices.
QGX_EXPORT void MakeGridIndices(uint32_t nFlags, uint32_t nColumns, const S3DGridDescription& grid,
                                uint32_t* pIndices);

// (dz, 0, -dx) / sqrt(dx^2 + dz^2) of p1 - p0, or (1, 0, 0) when that length
// is 1e-10 or less. Points and the result are three floats.
QGX_EXPORT void HorizontalSideVector(float* pOut, const float* p0, const float* p1);

// A flat ribbon along the points (four floats each), facing the eye
// direction; widths one per point, alphas one per point or null. 1 for fewer
// than 2 points, a lateral count below 2, no colour table or too large a
// grid; else the sink's CommitPrimitiveBuffer result (or its
// AllocatePrimitiveBuffer failure).
QGX_EXPORT int AddRibbon(S3DVertexBufferInterface* pSink, const float* pEyeDirection,
                         const S3DRibbonStyle& style, uint32_t nPoints,
                         const S3DFloatVector4* pPoints, const float* pWidths,
                         const int32_t* pAlphas);

// A tube along the points with the initial side vector (three floats);
// radius scales and alphas (0 to 256) one per point or null. 1 for fewer than
// 2 points, fewer than 2 segments or too large a grid; else the sink's
// CommitPrimitiveBuffer result.
QGX_EXPORT int AddTube(S3DVertexBufferInterface* pSink, const S3DTubeStyle& style,
                       const float* pSideVector, uint32_t nPoints, const S3DFloatVector4* pPoints,
                       const float* pRadiusScales, const int32_t* pAlphas);

// A growable work array: grown to the request rounded up to the step,
// never shrunk; growing discards the contents. Grow clears new storage;
// GrowStorage leaves it as the system gives it, so pages that are never
// written are never touched (for arrays always written before they are
// read).
template <class T, uint32_t kStep>
class S3DMeshShaperArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    T* Grow(uint64_t nCount) {
        const uint64_t nOld = m_nCapacity;
        T* p = GrowStorage(nCount);
        if (m_nCapacity != nOld) {
            std::fill(p, p + m_nCapacity, T());
        }
        return p;
    }
    T* GrowStorage(uint64_t nCount) {
        if (nCount > m_nCapacity) {
            const uint64_t nRounded = (nCount + kStep - 1) / kStep * kStep;
            if (nRounded > SIZE_MAX / sizeof(T)) {
                throw std::bad_alloc();
            }
            m_pData.reset();
            m_nCapacity = 0;
            m_pData.reset(static_cast<T*>(::operator new[](size_t(nRounded) * sizeof(T))));
            m_nCapacity = nRounded;
        }
        return m_pData.get();
    }
    T* GetData() const { return m_pData.get(); }
    uint64_t GetCapacity() const { return m_nCapacity; }
    void Free() {
        m_pData.reset();
        m_nCapacity = 0;
    }

private:
    struct Release {
        void operator()(T* p) const { ::operator delete[](p); }
    };
    std::unique_ptr<T, Release> m_pData;
    uint64_t m_nCapacity = 0;
};

class QGX_EXPORT S3DMeshShaper : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DMeshShaper)
public:
    S3DMeshShaper() = default;
    ~S3DMeshShaper() override = default;
    S3DMeshShaper(const S3DMeshShaper&) = delete;
    S3DMeshShaper& operator=(const S3DMeshShaper&) = delete;

    // A (c + 1) x (r + 1) vertex grid with positions only, as one indexed
    // triangle list. 1 when the grid is empty. The reserved word and the
    // three trailing arrays are not read.
    int AddGridMesh(S3DRenderBufferInterface* pSink, S3DMaterial* pMaterial, uint32_t nReserved,
                    uint32_t nColumns, uint32_t nRows, const S3DFloatVector4* pPositions,
                    const S3DFloatVector4* pNormals = nullptr, const float* pTexCoords = nullptr,
                    const S3DColorTransform* pColors = nullptr);

    // Count billboards of the shape's image. The view matrix's columns are
    // the view plane's axes (and its third column negated the normal);
    // positions are four floats each; colours, scales (one float each) and
    // orientations (x, y, z, roll) may be null. 0 for count 0; 1 without an
    // image; else the sink's AddIndexedTriangleList result.
    int AddBillboards(S3DRenderBufferInterface* pSink, const S3DFloatMatrix& view,
                      const float* pEye, uint64_t nMaterialFlags, const S3DBillboardShape& shape,
                      uint32_t nCount, const S3DFloatVector4* pPositions,
                      const S3DColorTransform* pColors, const float* pScales,
                      const S3DFloatVector4* pOrientations);

    // As AddBillboards, each billboard showing the frame of its frame
    // number.
    int AddFrameBillboards(S3DRenderBufferInterface* pSink, const S3DFloatMatrix& view,
                           const float* pEye, uint64_t nMaterialFlags,
                           const S3DBillboardShape& shape, uint32_t nCount,
                           const S3DFloatVector4* pPositions, const int32_t* pFrames,
                           const S3DColorTransform* pColors, const float* pScales,
                           const S3DFloatVector4* pOrientations);

    // The frame-rectangle work array with room for count entries.
    MGLRect* GetFrameRectangles(uint32_t nCount);

    // Fills the given arrays (4 x count vertices, 6 x count indices) for
    // count billboards with texture coordinates from the frame rectangles (a
    // frame number at or beyond the rectangle count uses rectangle 0); no
    // sink call. 1 without rectangles.
    int MakeFrameBillboards(const S3DPrimitiveArraySet& arrays, const S3DFloatMatrix& view,
                            const float* pEye, const S3DBillboardShape& shape,
                            const MGLRect* pRects, uint32_t nRects, uint32_t nCount,
                            const S3DFloatVector4* pPositions, const int32_t* pFrames,
                            const S3DColorTransform* pColors, const float* pScales,
                            const S3DFloatVector4* pOrientations);

    // The work arrays, for inspection.
    const S3DMeshShaperArray<S3DFloatVector4, 256>& Positions() const { return m_positions; }
    const S3DMeshShaperArray<S3DFloatVector4, 256>& Normals() const { return m_normals; }
    const S3DMeshShaperArray<float, 512>& TexCoords() const { return m_texCoords; }
    const S3DMeshShaperArray<S3DColorTransform, 256>& Colors() const { return m_colors; }
    const S3DMeshShaperArray<uint32_t, 256>& Indices() const { return m_indices; }
    const S3DMeshShaperArray<MGLRect, 16>& FrameRects() const { return m_frameRects; }

private:
    // Grows the vertex and index arrays for count billboards; false over
    // the cap or without memory.
    bool GrowForBillboards(uint32_t nCount);
    // Steps 2 to 4 of the billboards (positions, normals, texture
    // coordinates in pixels of the rectangle per billboard or the whole
    // image, colours, indices unless bIndices is false). With pBounds (six
    // floats) the positions' bounds as GetVectorBounds gives them, minimum
    // then maximum.
    static void FillBillboards(const S3DPrimitiveArraySet& arrays, const S3DFloatMatrix& view,
                               const float* pEye, const S3DBillboardShape& shape, float rWidth,
                               float rHeight, const MGLRect* pRects, uint32_t nRects,
                               uint32_t nCount, const S3DFloatVector4* pPositions,
                               const int32_t* pFrames, const S3DColorTransform* pColors,
                               const float* pScales, const S3DFloatVector4* pOrientations,
                               bool bIndices = true, float* pBounds = nullptr);
    S3DPrimitiveArraySet WorkArrays() const;

    // Texture coordinates are pairs: the step is 256 pairs.
    S3DMeshShaperArray<S3DFloatVector4, 256> m_positions;
    S3DMeshShaperArray<S3DFloatVector4, 256> m_normals;
    S3DMeshShaperArray<float, 512> m_texCoords;
    S3DMeshShaperArray<S3DColorTransform, 256> m_colors;
    S3DMeshShaperArray<uint32_t, 256> m_indices;
    S3DMeshShaperArray<uint32_t, 256> m_spare;
    S3DMeshShaperArray<MGLRect, 16> m_frameRects;
};

}  // namespace MirelGL
