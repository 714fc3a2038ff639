// The default software render context. MGLRenderPolygonInterface keeps all 3D
// state in the render parameter context it derives from, paints 2D through a
// software render engine (its device) and turns every primitive it is given
// into a command record for its polygon renderer; a flush sorts and draws
// them. MGLStandardRenderContext owns its device engine.
//
// S3DMaterialE3DSurfaceAttribute is the per-material cache (buffer kind 1)
// that holds a material's surface attributes in the engine's form.
//
// Results: 0 success; 1 failure (no target, device failure, a material cache
// of the wrong class); 3 bad parameter (no positions, an unknown primitive
// type, vertex counts or indices out of range).
#pragma once

#include <cstdint>

#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_light.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/graphics/s3d/e3d_render_polygon.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"

namespace MirelGL {

// The engine form of a material (buffer kind 1): front and back surface
// records.
class QGX_EXPORT S3DMaterialE3DSurfaceAttribute : public S3DMaterialBuffer {
    VSL_DECLARE_DYNAMIC(S3DMaterialE3DSurfaceAttribute)
public:
    static constexpr uint32_t kBufferKind = 1;
    S3DMaterialE3DSurfaceAttribute() : S3DMaterialBuffer(kBufferKind) {}
    void RefreshBuffer(S3DMaterial* pMaterial) override;

    // The engine record of one side: its surface attribute and textures
    // (the luminous texture only for the front).
    static void MakeRecord(VSLSurfaceRecord* pRecord, const S3DMaterial::Side& side,
                           float rSubTextureDepth, bool bLuminous);

    bool m_bTwoSided = false;
    VSLSurfaceRecord m_front = {};
    VSLSurfaceRecord m_back = {};
};

// The per-image cache (buffer interface kind 1) that gives an image a
// render-engine image: a view of the buffer's pixels when they are 32-bit,
// else a converted 32-bit copy made once.
class QGX_EXPORT MGLImageE3DTexture : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLImageE3DTexture)
public:
    static constexpr uint32_t kInterfaceKind = 1;
    MGLImageE3DTexture() : MGLImageBufferInterface(kInterfaceKind) {}
    ~MGLImageE3DTexture() override;
    int NotifyModified(MGLImageBuffer* pBuffer, const MGLRect* pRect) override;
    int CommitBuffer(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnReformat(MGLImageBuffer* pBuffer) override;

    // The render-engine image of an image, attaching the cache on first use;
    // null without pixels.
    static const VSLImageInfo* EngineImageOf(MGLImageObject* pImage);

    VSLImageInfo* m_pEngineImage = nullptr;
    bool m_bStale = true;
};

class QGX_EXPORT MGLRenderPolygonInterface : public S3DRenderParameterContext {
    VSL_DECLARE_DYNAMIC(MGLRenderPolygonInterface)
public:
    // Stack heap and list capacity of the polygon renderer.
    static constexpr uint32_t kStackHeapBytes = 1u << 20;
    static constexpr uint32_t kListCapacity = 4096;
    // The stock material used by a geometry call without one: lit, both
    // sides, the colours of its geometry.
    static constexpr uint32_t kNullMaterialStock = 5;

    explicit MGLRenderPolygonInterface(VSLRenderEngine* pDevice);
    ~MGLRenderPolygonInterface() override;

    // Vertices [nFirst, nEnd) into view space, each coordinate
    // float(m[3r] x + m[3r + 1] y + m[3r + 2] z + o[r]) worked in double from
    // left to right (the normals without o), w 0. pNormals and pNrm may be
    // null.
    static void TransformVertices(const double* m, const double* o,
                                  const S3DFloatVector4* pPositions,
                                  const S3DFloatVector4* pNormals, VSLPoint4* pPos, VSLPoint4* pNrm,
                                  uint32_t nFirst, uint32_t nEnd);

    // Paint context.
    int GetViewPort(MGLRect* pViewPort) override;
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    void SetPaintFlags(uint64_t nFlags) override;
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    int Flush() override;
    int Finish() override;

    // Render context.
    int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                            double rDivisor) override;
    void SetZClipRange(double rNear, double rFar) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                     MGLImageObject* pSecondImage) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void SetRayTracingParameter(const S3DRayTracingParameter& param) override;
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;

    // Geometry sink.
    void SetShadingFlag(uint64_t nFlag) override;
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;

    // True once the depth image attached now was written (cleared, drawn
    // into by 3D primitives or by depth-ordered paints).
    bool IsDepthWritten() const { return m_bDepthWritten; }
    E3DRenderPolygon& GetPolygonRenderer() { return m_polygon; }
    VSLRenderEngine* GetDeviceEngine() const { return m_pDevice; }
    // The light records of the last rebuild. A record with a shadow map
    // (VSL_LIGHT_SHADOW_MAP) points at its extension, owned by the context
    // until the next rebuild.
    const VSLLightEntry* GetLightRecords(uint32_t* pCount) const {
        *pCount = m_nLightRecords;
        return m_pLightRecords;
    }
    // The view-space shadow-map extension of a light entry from its shadow
    // map, with the camera's rotation and offset (row-major 3x3, 3).
    static void MakeLightExtension(VSLShadowMapRecord* pExtension, const S3DShadowMapEntry& map,
                                   const double* pCamera, const double* pCameraPosition);
    // Vertex normals of a triangle list: each the normalised sum of the unit
    // normals of its faces (zero stays zero).
    static void ComputeVertexNormals(VSLPoint4* pNormals, const VSLPoint4* pPositions,
                                     uint32_t nVertices, const uint32_t* pFaces, uint32_t nFaces);
    // Renderer threads: 0 one per processor (the default), 1 one, 2 two.
    // Takes effect at the next attach that brings up the renderer.
    void SetThreadMode(uint32_t nMode) { m_nThreadMode = nMode; }

protected:
    // The geometry of one call: nFaces triangles of three indices.
    int AddFaces(S3DMaterial* pMaterial, uint32_t nFaces, uint32_t nVertices,
                 const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                 const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pFaces);
    int SubmitRecord(const VSLSurfaceRecord* pSurface, bool bBack, uint32_t nFaces,
                     uint32_t nVertices, const S3DFloatVector4* pPositions,
                     const S3DFloatVector4* pNormals, const float* pTexCoords,
                     const S3DColorTransform* pColors, const uint32_t* pFaces);
    void ApplyFlagMapping();
    void RebuildLights();
    // Hands the light records to the device and the polygon renderer.
    void SendLights();
    // Sets the record's shadow-map bit and extension from the shadow map of
    // the entry's index, or clears both without one.
    void AttachLightExtension(VSLLightEntry* pRecord, const S3DLightEntry& entry,
                              uint32_t* pExtensions);
    void UnlockImages();
    uint32_t TransparentColor(uint32_t argbColor) const;
    bool BlendOn(uint32_t nFlags) const;
    int FinishPaint(int nResult);

    E3DRenderPolygon m_polygon;
    VSLRenderEngine* m_pDevice;
    VSLImageInfo m_targetView = {};
    VSLImageInfo m_zView = {};
    VSLImageInfo* m_pTargetView = nullptr;
    VSLImageInfo* m_pZView = nullptr;
    MGLImageObject* m_pLockedTarget = nullptr;
    MGLImageObject* m_pLockedZ = nullptr;
    VSLIntRect m_clip = {0, 0, -1, -1};
    VSLViewRecord m_projection = {320.0f, 240.0f, 512.0f};
    bool m_bTargetModified = false;
    bool m_bZModified = false;
    bool m_b3DPending = false;
    bool m_bDepthWritten = false;
    uint32_t m_nThreadMode = 0;
    VSLLightEntry* m_pLightRecords = nullptr;
    uint32_t m_nLightRecords = 0;
    VSLShadowMapRecord* m_pLightExtensions = nullptr;
};

class QGX_EXPORT MGLStandardRenderContext : public MGLRenderPolygonInterface {
    VSL_DECLARE_DYNAMIC(MGLStandardRenderContext)
public:
    MGLStandardRenderContext();
    ~MGLStandardRenderContext() override;
};

}  // namespace MirelGL
