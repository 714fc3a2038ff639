// The software render engine: one object per render thread holding a table
// of operations, the whole drawing state and the work buffers sized for one
// target image. Callers drive a frame through the table with the engine as
// first argument; the processor-dependent entries are chosen at creation and
// again at every attach (the SSE routines when the processor-type word has the
// SSE bit, the plain ones otherwise). Set-up entries validate, clip and
// install the run routine in the entry that follows them.
//
// VSLRenderEngine2D is the smaller engine of 2D image and shape drawing; every
// VSLRenderEngine embeds one right behind its own 36 entries, so that its 17
// entries are entries 36 to 52 of the big table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_heap.h"
#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/render/vsl_span_sse.h"
#include "common/kernels/render/vsl_span_x87.h"
#include "common/kernels/render/vsl_texture_view.h"
#include "platform/core/qgx_export.h"

struct VSLRenderEngine;
struct VSLRenderEngine2D;
struct VSLPreparedPrimitive;
struct VSLSurfaceRecord;
struct VSLLightEntry;
struct VSLPolygonRecord;
struct VSLSpherePacket;
struct VSLTrianglePacket;
struct VSLGroupSpheres;

// A point of the 3D pipeline: x, y, z and a fourth float.
struct alignas(16) VSLPoint4 {
    float x, y, z, w;
};

// Centre of the screen and the screen distance of the projection.
struct VSLViewRecord {
    float cx, cy, fDistance;
};

// What GetTarget writes.
struct VSLTargetRecord {
    VSLImageInfo* pTarget;
    int32_t left, top, right, bottom;
    VSLImageInfo* pDepth;
};

// The environment record: the environment image and five words kept for the
// shading stage.
struct VSLEnvironmentRecord {
    const VSLImageInfo* pImage;
    uint32_t nValues[5];
};

// Parameters of the ray-traced mode as SetRayTraceParameters takes them.
struct VSLRayTraceParameters {
    uint32_t nFlags;
    float fMaxShadowDistance;
    float fRayLength;
    int32_t nDepth;
    uint32_t nExtra;
};

// Render flags and material flag bits the engine reads.
enum : uint32_t {
    VSL_RENDER_RAY_SHADOWING = 0x10,
    VSL_RENDER_RAY_REFLECTING = 0x20,
    VSL_RENDER_RAY_REFRACTING = 0x40,
    VSL_RENDER_PIXEL_SHADING = 0x100,  // needs SSE2
    VSL_MATERIAL_TEXTURE_TRIMMING = 0x200,
    VSL_MATERIAL_TEXTURE_MAPPING = 0x1000,
    VSL_MATERIAL_ONE_SIDED = 0x10000,
    VSL_MATERIAL_NO_DEPTH = 0x20000,
};

// Kinds of primitive records (the first word).
enum : uint32_t {
    VSL_PRIMITIVE_NORMALS = 0x1,
    VSL_PRIMITIVE_TEXTURED = 0x2,
    VSL_PRIMITIVE_COLORED = 0x4,
    VSL_PRIMITIVE_MESH = 0x10,
    VSL_PRIMITIVE_PLANE = 10,
    VSL_PRIMITIVE_SPRITE = 256,
    // On a mesh record: its positions and normals (w 0), its colour entries
    // (when not textured; they are lit in place) and its polygon list
    // live at least as long as the prepared primitive and are the primitive's
    // alone (the record is prepared once), so the primitive uses them where
    // they are instead of copying them; a depth sort rewrites the list.
    VSL_PRIMITIVE_LENT_ARRAYS = 0x40000000,
};

// The material record of the 3D layer as the engine reads it.
struct VSLSurfaceRecord {
    uint32_t nFlags;
    uint32_t nReserved;
    uint32_t rgbColor1;  // default multiplying vertex colour
    uint32_t rgbColor2;  // default added vertex colour
    const VSLImageInfo* pNearTexture;
    const VSLImageInfo* pNearTexture2;
    float fSwitchDistance;
    float fLevelExponent;
    const VSLImageInfo* pFarTexture;
    const VSLImageInfo* pFarTexture2;
    uint32_t nTextureParam[2];
    int32_t nEmission;
    int32_t nDiffuse;   // 256 = 1.0
    int32_t nSpecular;  // 256 = 1.0
    uint32_t nSharpness;
    int32_t nTransparency;       // t0
    int32_t nAngleTransparency;  // ta
    uint32_t rgbColorA;
    uint32_t rgbColorB;
    // Ray-traced shading: reflection weight (0..256) and refraction factor.
    int32_t nReflection;
    float fRefraction;
};

// Vertex colour pair: colour 1 (multiplying, bytes 0-3) and colour 2 (added,
// bytes 4-7), each blue, green, red, fourth channel.
struct VSLVertexColor {
    uint8_t c1[4];
    uint8_t c2[4];
};
static_assert(sizeof(VSLVertexColor) == 8, "colour pair layout");

// Primitive records the renderer fills, in camera space.
//
// Mesh: the header below, then one 8-byte entry per vertex (texture
// coordinates or a colour pair), then the polygon list: its size in bytes,
// the polygon count and per polygon n followed by n vertex indices.
struct VSLMeshRecord {
    uint32_t nKind;  // VSL_PRIMITIVE_MESH | the carried bits
    const VSLSurfaceRecord* pMaterial;
    uint32_t nVertexCount;
    uint32_t nReserved;
    const VSLPoint4* pPositions;
    const VSLPoint4* pNormals;  // with VSL_PRIMITIVE_NORMALS
};

struct VSLSpriteRecord {
    uint32_t nKind;  // VSL_PRIMITIVE_SPRITE
    const VSLSurfaceRecord* pMaterial;
    uint32_t nReserved[2];
    const float* pCentre;  // x, y, z
    const float* pSize;    // width, height, depth
    float anchor[2];
    uint32_t nTransparency;
    float fAngle;                  // radians
    const VSLImageInfo* pTexture;  // null: the material's near texture
};

struct VSLPlaneRecord {
    uint32_t nKind;  // VSL_PRIMITIVE_PLANE
    const VSLSurfaceRecord* pMaterial;
    uint32_t nReserved[2];
    const float* pPoint;  // A
    const float* pU;
    const float* pV;
    float fFogFactor;
    uint32_t rgbFogColor;
};

struct VSLPolygonVertex {
    const float* pPosition;
    const float* pNormal;  // with VSL_PRIMITIVE_NORMALS
    float uv[2];           // with VSL_PRIMITIVE_TEXTURED
    VSLVertexColor color;  // with VSL_PRIMITIVE_COLORED
};

struct VSLPrimitivePolygon {
    uint32_t nKind;
    const VSLSurfaceRecord* pMaterial;
    uint32_t nVertexCount;
    uint32_t nReserved;
    VSLPolygonVertex vertices[1];  // nVertexCount entries
};

// Bytes of a polygon record of n vertices.
inline constexpr size_t vslPrimitivePolygonBytes(size_t n) {
    return offsetof(VSLPrimitivePolygon, vertices) + n * sizeof(VSLPolygonVertex);
}

// The record the pipeline entries pass along, on the caller's stack heap.
struct VSLPreparedPrimitive {
    uint32_t nKind;
    uint32_t nTransparency;  // 0..256, 0 opaque
    const VSLSurfaceRecord* pMaterial;
    uint32_t nFlags;  // effective material flags
    const VSLImageInfo* pTexture;
    const VSLImageInfo* pTexture2;
    uint32_t nTextureParam[2];
    float textureFrame[12];  // origin, Tu, Tv (filled by the texture set-up)
    float fFogFactor;
    uint32_t rgbFogColor;
    float boxMin[4];  // meshes
    float boxMax[4];
    // Sprites.
    float spriteSize[2];  // on the screen
    float spriteAnchor[2];
    float fSpriteAngle;
    float fSpriteDepth;
    // Meshes.
    const uint32_t* pPolygonList;  // size, count, polygons
    const float* pTexCoords;       // two floats per vertex
    float fRadius;
    float facePlane[4];  // nx, ny, nz, w
    float centroid[3];
    uint32_t nVertexCount;
    VSLPoint4* pPositions;
    VSLPoint4* pNormals;
    uint32_t nProjectedCount;
    VSLFloatPoint* pProjected;
    // With pProjected, for a mesh of triangles drawn in slabs: one word per
    // polygon whose bit i is set when slab i's engine (the one whose
    // nRowMaskBit is 1 << i) would not pass the polygon over as wholly above
    // or below its rows; null otherwise, and again after the draw.
    const uint32_t* pRowMasks;
    VSLVertexColor* pColors;
    // Ray tracing (meshes of triangles): the bounding sphere, and the triangle
    // packets and group spheres once the scene has been built.
    float traceCentre[4];
    float fTraceRadius;
    uint32_t nTriangleCount;
    const VSLTrianglePacket* pTrianglePackets;
    const VSLGroupSpheres* pGroupSpheres;
};

// The record of DrawPolygonRecord.
enum : uint32_t {
    VSL_POLYGON_KEEP_DEPTH = 0x4,
    VSL_POLYGON_TEXTURE_POINTS = 0x10,
    VSL_POLYGON_AT_SCREEN = 0x20,
    VSL_POLYGON_ABSOLUTE = 0x40,
    VSL_POLYGON_MATERIAL_BITS = 0x700,
};

struct VSLPolygonRecord {
    uint32_t nFlags;
    uint32_t nTransparency;
    uint32_t rgbColor1, rgbColor2;
    const VSLImageInfo* pTexture;
    const VSLImageInfo* pTexture2;
    uint32_t nTextureParam[2];
    // Vertex form.
    int32_t nVertexCount;
    const VSLPoint4* pVertices;
    const VSLFloatPoint* pTexCoords;
    const VSLVertexColor* pVertexColors;
    // Texture-point form.
    float translation[3];
    float offset[2];
    int32_t nTexturePointCount;  // fewer than 3: the texture's corners
    const VSLFloatPoint* pTexturePoints;
    const VSLVertexColor* pTexturePointColors;
    const float* pModelMatrix;  // 3 rows of 4 floats, or null
};

// Operation types of the 3D entries.
using PFN_VSL_RE_DESTROY = int (*)(VSLRenderEngine*);
using PFN_VSL_RE_ATTACH = int (*)(VSLRenderEngine*, VSLImageInfo* pTarget, const VSLIntRect* pClip,
                                  VSLImageInfo* pDepth, const VSLViewRecord* pView);
using PFN_VSL_RE_CLONE = int (*)(VSLRenderEngine*, const VSLRenderEngine* pSource,
                                 const VSLIntRect* pBand);
using PFN_VSL_RE_GET_VIEW = VSLViewRecord* (*)(VSLRenderEngine*);
using PFN_VSL_RE_GET_2D = VSLRenderEngine2D* (*)(VSLRenderEngine*);
using PFN_VSL_RE_GET_FLAGS = uint32_t (*)(VSLRenderEngine*);
using PFN_VSL_RE_SET_FLAGS = void (*)(VSLRenderEngine*, uint32_t nFlags);
using PFN_VSL_RE_SET_TRANSFORM = int (*)(VSLRenderEngine*, const float* pMatrix,
                                         const float* pTranslation, const float* pScale);
using PFN_VSL_RE_TRANSFORM = int (*)(VSLRenderEngine*, VSLPoint4* pOut, const VSLPoint4* pIn,
                                     uint32_t nCount);
using PFN_VSL_RE_DEPTH_RANGE = int (*)(VSLRenderEngine*, float fNear, float fFar);
using PFN_VSL_RE_ENVIRONMENT = int (*)(VSLRenderEngine*, const float* pMatrix,
                                       const VSLEnvironmentRecord* pRecord);
using PFN_VSL_RE_SET_LIGHTS = int (*)(VSLRenderEngine*, uint32_t nUnused, uint32_t nCount,
                                      const VSLLightEntry* pEntries);
using PFN_VSL_RE_PREPARE = VSLPreparedPrimitive* (*)(VSLRenderEngine*, HVSLSTACKHEAP hHeap,
                                                     const void* pRecord);
using PFN_VSL_RE_SHADE = VSLPreparedPrimitive* (*)(VSLRenderEngine*, HVSLSTACKHEAP hHeap,
                                                   VSLPreparedPrimitive* pPrimitive);
using PFN_VSL_RE_COLOR_EFFECT = int (*)(VSLRenderEngine*, VSLPreparedPrimitive* pPrimitive,
                                        const uint32_t* pEffect, uint32_t nTransparency);
using PFN_VSL_RE_BOUNDS = int (*)(VSLRenderEngine*, VSLIntRect* pOut,
                                  VSLPreparedPrimitive* const* ppPrimitives, uint32_t nCount);
using PFN_VSL_RE_SHADE_VERTICES = int (*)(VSLRenderEngine*, const VSLSurfaceRecord* pMaterial,
                                          const VSLPoint4* pNormals, const VSLPoint4* pPositions,
                                          VSLVertexColor* pColors, uint32_t nCount);
using PFN_VSL_RE_PROJECT = int (*)(VSLRenderEngine*, VSLFloatPoint* pOut, const VSLPoint4* pIn,
                                   uint32_t nCount);
using PFN_VSL_RE_SORT = int (*)(VSLRenderEngine*, VSLPreparedPrimitive** ppPrimitives,
                                uint32_t nCount, uint32_t nFlags);
using PFN_VSL_RE_SET_UP_DRAW = int (*)(VSLRenderEngine*, const VSLPreparedPrimitive* pPrimitive);
using PFN_VSL_RE_DRAW_POLYGON = int (*)(VSLRenderEngine*, const VSLPolygonRecord* pRecord);
using PFN_VSL_RE_RUN = int (*)(VSLRenderEngine*);
using PFN_VSL_RE_TRACE_PARAMETERS = int (*)(VSLRenderEngine*, const VSLRayTraceParameters*);
using PFN_VSL_RE_BUILD_SCENE = int (*)(VSLRenderEngine*, HVSLSTACKHEAP hHeap, uint32_t nCount0,
                                       void* pList0, uint32_t nCount1, void* pList1,
                                       uint32_t nCount2, void* pList2);
using PFN_VSL_RE_PREPARE_TRACE = VSLPreparedPrimitive* (*)(VSLRenderEngine*, HVSLSTACKHEAP hHeap,
                                                           const void* pRecord,
                                                           uint32_t* pOutFlags);
using PFN_VSL_RE_TRACE_REGION_SET = int (*)(VSLRenderEngine*, const VSLIntRect* pRect);
using PFN_VSL_RE_TRACE = int (*)(VSLRenderEngine*, VSLRenderEngine* pRowSource);
using PFN_VSL_RE_TRACE_COUNT = int (*)(VSLRenderEngine*, uint32_t* pCount);
using PFN_VSL_RE_CLAIM = int (*)(VSLRenderEngine*, VSLIntRect* pOut, int32_t nMost,
                                 int32_t nReserve);

// Operation types of the 2D entries.
using PFN_VSL_RE2D_RUN = int (*)(VSLRenderEngine2D*);
using PFN_VSL_RE2D_ATTACH = int (*)(VSLRenderEngine2D*, VSLImageInfo* pTarget,
                                    const VSLIntRect* pClip, VSLImageInfo* pDepth);
using PFN_VSL_RE2D_GET_TARGET = int (*)(VSLRenderEngine2D*, VSLTargetRecord* pOut);
using PFN_VSL_RE2D_GET_FLAGS = uint32_t (*)(VSLRenderEngine2D*);
using PFN_VSL_RE2D_SET_FLAGS = uint32_t (*)(VSLRenderEngine2D*, uint32_t nFlags);
using PFN_VSL_RE2D_GET_ORIGIN = void (*)(VSLRenderEngine2D*, VSLIntPoint* pOut);
using PFN_VSL_RE2D_SET_ORIGIN = void (*)(VSLRenderEngine2D*, const VSLIntPoint* pOrigin);
using PFN_VSL_RE2D_PREPARE_IMAGE = int (*)(VSLRenderEngine2D*, const VSLDrawImageParam* pParam);
using PFN_VSL_RE2D_LINE = int (*)(VSLRenderEngine2D*, int32_t x0, int32_t y0, int32_t x1,
                                  int32_t y1, uint32_t nColor, int32_t nTransparency,
                                  uint32_t nFlags);
using PFN_VSL_RE2D_RECTANGLE = int (*)(VSLRenderEngine2D*, const VSLIntRect* pRect, uint32_t nColor,
                                       int32_t nTransparency, uint32_t nFlags);
using PFN_VSL_RE2D_ELLIPSE = int (*)(VSLRenderEngine2D*, const VSLIntPoint* pCentre,
                                     const VSLIntPoint* pRadii, uint32_t nColor,
                                     int32_t nTransparency, uint32_t nFlags);
using PFN_VSL_RE2D_POLYGON = int (*)(VSLRenderEngine2D*, const VSLIntPoint* pPoints,
                                     uint32_t nCount, uint32_t nColor, int32_t nTransparency,
                                     uint32_t nFlags);

// The 17 entries of a 2D engine (entries 36 to 52 of a render engine).
struct VSLRenderEngine2DTable {
    PFN_VSL_RE2D_RUN pfnDestroy;                     // 0
    PFN_VSL_RE2D_ATTACH pfnAttachTarget;             // 1
    PFN_VSL_RE2D_GET_TARGET pfnGetTarget;            // 2
    PFN_VSL_RE2D_GET_FLAGS pfnGetPaintFlags;         // 3
    PFN_VSL_RE2D_SET_FLAGS pfnSetPaintFlags;         // 4
    PFN_VSL_RE2D_GET_ORIGIN pfnGetOrigin;            // 5
    PFN_VSL_RE2D_SET_ORIGIN pfnSetOrigin;            // 6
    void* pReserved7;                                // 7: null
    PFN_VSL_RE2D_PREPARE_IMAGE pfnPrepareImageDraw;  // 8
    PFN_VSL_RE2D_RUN pfnRunImageDraw;                // 9
    void* pReserved10;                               // 10: null
    PFN_VSL_RE2D_LINE pfnSetUpLine;                  // 11
    PFN_VSL_RE2D_RECTANGLE pfnSetUpRectangle;        // 12
    PFN_VSL_RE2D_ELLIPSE pfnSetUpEllipse;            // 13
    PFN_VSL_RE2D_POLYGON pfnSetUpPolygon;            // 14
    PFN_VSL_RE2D_RUN pfnFillShape;                   // 15
    PFN_VSL_RE2D_RUN pfnFrameShape;                  // 16
};
static_assert(sizeof(VSLRenderEngine2DTable) == 17 * sizeof(void*), "2D table");

struct alignas(16) VSLRenderEngine2D {
    VSLRenderEngine2DTable ops;
    VSLRenderEngine* pOwner;  // the engine this one is embedded in, or null
    VSLDraw2DState state;     // drawing state; its heap is the private heap
};

// The first 36 entries of a render engine.
struct VSLRenderEngineTable {
    PFN_VSL_RE_DESTROY pfnDestroy;                         // 0
    PFN_VSL_RE_ATTACH pfnAttachTarget;                     // 1
    PFN_VSL_RE_CLONE pfnCloneState;                        // 2
    PFN_VSL_RE_GET_VIEW pfnGetViewRecord;                  // 3
    PFN_VSL_RE_GET_2D pfnGet2DEngine;                      // 4
    PFN_VSL_RE_GET_FLAGS pfnGetRenderFlags;                // 5
    PFN_VSL_RE_SET_FLAGS pfnSetRenderFlags;                // 6
    PFN_VSL_RE_SET_TRANSFORM pfnSetModelTransform;         // 7
    PFN_VSL_RE_TRANSFORM pfnTransformPoints;               // 8
    PFN_VSL_RE_DEPTH_RANGE pfnSetDepthRange;               // 9
    PFN_VSL_RE_ENVIRONMENT pfnSetEnvironmentMapping;       // 10
    PFN_VSL_RE_SET_LIGHTS pfnSetLights;                    // 11
    PFN_VSL_RE_PREPARE pfnPreparePrimitive;                // 12
    PFN_VSL_RE_SHADE pfnShadePrimitive;                    // 13
    PFN_VSL_RE_COLOR_EFFECT pfnApplyColorEffect;           // 14
    PFN_VSL_RE_BOUNDS pfnGetPrimitiveBounds;               // 15
    PFN_VSL_RE_SHADE_VERTICES pfnShadeVertices;            // 16
    PFN_VSL_RE_PROJECT pfnProjectPoints;                   // 17
    PFN_VSL_RE_SORT pfnSortPrimitives;                     // 18
    PFN_VSL_RE_SET_UP_DRAW pfnSetUpPrimitiveDraw;          // 19
    PFN_VSL_RE_DRAW_POLYGON pfnDrawPolygonRecord;          // 20
    PFN_VSL_RE_RUN pfnRunPrimitiveDraw;                    // 21
    PFN_VSL_RE_TRACE_PARAMETERS pfnSetRayTraceParameters;  // 22
    PFN_VSL_RE_BUILD_SCENE pfnBuildRayTraceScene;          // 23
    PFN_VSL_RE_PREPARE_TRACE pfnPrepareRayTracePrimitive;  // 24
    PFN_VSL_RE_TRACE_REGION_SET pfnSetTraceRegion;         // 25
    PFN_VSL_RE_TRACE pfnTraceRegion;                       // 26
    PFN_VSL_RE_RUN pfnAbortTrace;                          // 27
    PFN_VSL_RE_TRACE_COUNT pfnGetTraceCount;               // 28
    PFN_VSL_RE_CLAIM pfnClaimRows;                         // 29
    void* pReserved[6];                                    // 30-35: null
};
static_assert(sizeof(VSLRenderEngineTable) == 36 * sizeof(void*), "3D table");

// Light state: written by SetLights, copied by CloneState.
struct VSLLightState {
    uint16_t ambientSum[4];
    uint16_t ambientScale[4];
    uint32_t nDirectionalCount;
    void* pDirectional;
    uint32_t nPointCount;
    void* pPoint;
    bool bSharedRecords;  // the records belong to the engine they were cloned from
    uint16_t fogColor[4];
    float fFogScale;
    float fFogStart;
};

// Ray-trace state: parameters and the scene's packet tables.
struct VSLRayTraceState {
    uint32_t nFlags;
    float fMaxShadowDistance;
    float fInverseMaxShadowDistance;
    float fRayLength;
    int32_t nDepth;
    uint32_t nExtra;
    void* pPacketBase[2];
    uint32_t nPacketCount[2];
    void** ppPacketTable[2];
    uint32_t nPacketTableCount[2];
    void* pThirdList;
    uint32_t nThirdCount;
    // Candidate lists of the shading function (lists of sphere-packet
    // pointers): the shadow candidates and the trace candidates of the
    // primitive being drawn. The open list is the third scene list's packets
    // (pThirdList, nThirdCount).
    const VSLSpherePacket* const* ppShadowCandidates;
    uint32_t nShadowCandidates;
    const VSLSpherePacket* const* ppTraceCandidates;
    uint32_t nTraceCandidates;
};

struct alignas(16) VSLRenderEngine {
    VSLRenderEngineTable ops;
    VSLRenderEngine2D engine2D;

    alignas(16) float modelMatrix[3][4];
    float translation[4];

    float projectionCx, projectionCy, projectionDistance;
    VSLViewRecord view;

    uint32_t nRenderFlags;
    uint32_t nMaterialAndMask;
    uint32_t nMaterialOrMask;

    float fNear, fFar;

    alignas(16) float environmentInverse[3][4];
    VSLEnvironmentRecord environment;

    VSLLightState lights;
    VSLRayTraceState rayTrace;

    uint32_t* pSortKeys;  // SortPrimitives: key buffer
    uint32_t nSortCapacity;
    uint8_t* pMeshWork;  // SortPrimitives: polygon order of one mesh
    size_t nMeshWorkBytes;

    uint32_t* pColumns;  // (width + 16) words, 16-byte aligned
    void* pColumnBlock;

    HVSLSTACKHEAP hPolygonHeap;  // DrawPolygonRecord
    VSLSurfaceRecord polygonMaterial;

    // The primitive set up for drawing.
    const VSLPreparedPrimitive* pDrawPrimitive;
    VSLSpanList* pDrawSpans;
    uint32_t nWalkerCount;
    const VSLImageInfo* pDrawTexture;  // the texture pair chosen for the draw
    const VSLImageInfo* pDrawTexture2;
    float fLevelScale;  // meshes: 2^level of the far pair, else 1
    float fInverseLevelScale;
    uint32_t nSecondTextureWeight;  // max(0, 256 - second texture parameter)

    uint32_t nRaysTraced;
    uint32_t nAbortTrace;

    uint8_t* pPixelPairs;  // 12 bytes per column, (width + 16) columns
    void* pPixelPairBlock;
    VSLPoint4* pTracePositions;
    VSLPoint4* pTraceNormals;
    VSLVertexColor* pTraceColors;
    uint32_t* pTraceTexels;
    void* pTraceBlock;

    uint32_t* pRowClaims;  // (height + 16) words
    int32_t nClaimCursor;
    VSLIntRect traceRegion;

    bool bTargetReady;  // the last attach succeeded and sized the buffers

    // Texture views, planes and the x87 span fillers.
    VSLSpanSetUpState spanSetUp;
    VSLX87SpanState x87Span;
    int (*pfnSpanWalker)(VSLRenderEngine*);  // the walker a mesh drawer runs per polygon
    uint32_t nPolygonCounter;                // mesh drawers: position of the current polygon
    uint32_t nRowMaskBit;             // this engine's bit in a mesh's pRowMasks (0: read none)
    alignas(16) float faceVector[4];  // the oriented plane of the current mesh polygon
    // SSE mesh drawer: room for the candidate lists it builds per primitive
    // (the lists themselves are rayTrace.ppShadowCandidates and
    // rayTrace.ppTraceCandidates).
    const VSLSpherePacket** ppCandidateBuffer[2];
    uint32_t nCandidateCapacity[2];

    // The SSE span pipeline: chosen stages and walker state.
    VSLSSESpanState sseSpan;

    // The clip rectangle of the whole frame. A copy that draws one band of a
    // frame (CloneState with a band) sets primitives up against the frame's
    // rows and records only its band's, so that every band gets the pixels
    // that drawing the whole frame gives.
    VSLIntRect frameClip;
    // The first row of the whole span list of the primitive set up for
    // drawing: the row the interpolation planes start from.
    int32_t nFrameFirstRow;
};

extern "C" {

// A new engine, or null when memory runs out.
QGX_EXPORT VSLRenderEngine* vslCreateRenderEngine();
QGX_EXPORT VSLRenderEngine2D* vslCreateRenderEngine2D();

// A range body and a runner that calls it over the whole of [0, nCount) in
// disjoint ranges, possibly on several threads at once, and returns when
// every range is done.
typedef void (*PFN_VSL_RANGE_BODY)(void* pContext, uint32_t nFirst, uint32_t nEnd);
typedef void (*PFN_VSL_RANGE_RUNNER)(void* pRunner, uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody,
                                     void* pContext);

// The engine's shading step (pfnShadePrimitive) with the vertex lighting of
// a mesh handed to pfnRunner in ranges of vertices; every other primitive,
// and an engine whose shading entry was replaced, go through
// pfnShadePrimitive itself. The colours are those pfnShadePrimitive gives:
// each vertex is lit on its own from state the ranges only read.
// The engine's preparation step (pfnPreparePrimitive) with the per-vertex
// copies of a mesh handed to pfnRunner in ranges of vertices; an engine
// whose preparation entry was replaced goes through that entry.
QGX_EXPORT VSLPreparedPrimitive* vslPreparePrimitiveInRanges(VSLRenderEngine* e,
                                                             HVSLSTACKHEAP hHeap,
                                                             const void* pRecord,
                                                             PFN_VSL_RANGE_RUNNER pfnRunner,
                                                             void* pRunner);
// pfnPreparePrimitive then pfnShadePrimitive, a mesh's vertices copied and
// lit together in ranges of vertices handed to pfnRunner (one pass over
// them); an engine with either entry replaced goes through both entries.
QGX_EXPORT VSLPreparedPrimitive* vslPrepareAndShadeInRanges(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                                            const void* pRecord,
                                                            PFN_VSL_RANGE_RUNNER pfnRunner,
                                                            void* pRunner);
QGX_EXPORT VSLPreparedPrimitive* vslShadePrimitiveInRanges(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                                           VSLPreparedPrimitive* p,
                                                           PFN_VSL_RANGE_RUNNER pfnRunner,
                                                           void* pRunner);

// The screen points of a prepared mesh's vertices [nFirst, nEnd) as the SSE
// mesh drawer projects them, with y not a number where a vertex lies nearer
// than the engine's near plane. A renderer that draws one frame in several
// slabs or bands makes them once and hands them to every drawing engine
// through the mesh's pProjected (null otherwise, and again after the draw):
// each engine then passes over the polygons outside its rows without
// projecting them again, and the pictures are the same. The drawing engines
// must have this engine's projection and near plane. False (nothing
// written) for an engine whose drawing entries are not the SSE set's.
QGX_EXPORT bool vslProjectMeshVertices(const VSLRenderEngine* e, const VSLPreparedPrimitive* p,
                                       VSLFloatPoint* pOut, uint32_t nFirst, uint32_t nEnd);

}  // extern "C"
