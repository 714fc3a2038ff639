// A render context that draws nothing while a frame is built: 3D geometry,
// vertex buffers and 2D painting are recorded as geometry into render
// buffers, one per frame slot, and a back end derived from it replays them
// into a direct renderer later (RenderFramesTo), on its own thread if it
// likes.
//
// Frame slots: one for content drawn with no parallax view selected, one for
// each eye of a stereo display. SelectParallaxView picks the slot that
// records; each slot's buffer sorts every group of meshes when it is
// flushed. FillClearTarget discards what the slot recorded and leaves a
// clear to be carried out at replay.
//
// 2D painting becomes coloured triangles (fills, with the current gradient
// as vertex colours), points and line strips, or textured triangles through
// the image's unshaded material, placed in the scene by the parameter
// context's paint transformation.
//
// The frame operations (ResetFrames, GetFrameBuffer, IsQueueIdle,
// ClearFrames and the first step of RenderFramesTo) and SelectParallaxView
// change or read the slots under SSystem::g_csmutexGlobal, so that a back
// end thread may replay and clear frames while the owner selects views.
// Recording itself takes no lock: the owner and the replaying thread must not
// use the same slot at once.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"

namespace MirelGL {

class QGX_EXPORT S3DRenderBufferedContext : public S3DRenderParameterContext,
                                            public MGLDrawContextInterface {
    VSL_DECLARE_DYNAMIC(S3DRenderBufferedContext)
public:
    // Gradient modes of the vector fills.
    enum : uint32_t { gradientNone = 0, gradientLinear = 1, gradientAngular = 2 };
    // The largest mesh DrawMesh records: (columns + 1) x (rows + 1) points.
    static constexpr uint64_t kMaxMeshPoints = uint64_t{1} << 24;

    // One frame slot.
    struct FrameSlot {
        S3DRenderBuffer* pBuffer = nullptr;  // owned by the slot
        bool bClearPending = false;
        uint32_t argbClear = 0;
        uint32_t nReserved = 0;
        uint64_t nClearFlags = 0;
    };

    S3DRenderBufferedContext();
    ~S3DRenderBufferedContext() override;
    S3DRenderBufferedContext(const S3DRenderBufferedContext&) = delete;
    S3DRenderBufferedContext& operator=(const S3DRenderBufferedContext&) = delete;

    // Paint context.
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    // Discards the slot's recording and leaves a pending clear. 1 without a
    // current slot.
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    // A fan of count - 2 triangles from the first point; 1 without a
    // recording buffer, with fewer than 3 points or without points.
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    // 1 without a recording buffer, image, image object or material, and
    // for a shaped paint with fewer than 3 vertices.
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    // 3 for an empty grid, a grid above kMaxMeshPoints points, a count above
    // 0x7FFFFFFF, no recording buffer, no destination points or no image;
    // 1 without image object or material.
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;
    // The recording buffer's Flush (the group recorded since the last one is
    // sorted); 0 without a buffer.
    int Flush() override;
    // Nothing to finish here; 0.
    int Finish() override;

    // Render context.
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    // Flags bits 0 and 1 and bit 0 of word 2.
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    // -1, 0 or 1; any other view gives 1 and keeps the slot.
    int SelectParallaxView(int32_t nView) override;
    // The recording buffer's unit becomes 48 bytes a vertex; 0.
    int SetRenderingBufferSize(uint32_t nVertices) override;

    // Geometry sink: the recording buffer's, and the state kept here.
    void SetShadingFlag(uint64_t nFlag) override;
    int SetCustomShader(SSystem::SObject* pShader) override;
    SSystem::SObject* GetCustomShader() override;
    int AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    // Passed to the recording buffer; 1 (kept by the buffer only).
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    int ClearShaderParameters() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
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

    // Vector drawing: points as point primitives, thin lines as a line
    // strip of nLines + 1 points, fills with the current gradient.
    int DrawPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t argbColor, double z,
                   uint32_t nFlags) override;
    int DrawThinLines(const MGLVector2D* pLines, uint32_t nLines, uint32_t argbColor, double z,
                      uint32_t nFlags) override;
    int SetSolidFill() override;
    // nCount colours spread evenly from (x0, y0) to (x1, y1); no colours:
    // solid fills.
    int SetLinearGradient(float x0, float y0, float x1, float y1, const uint32_t* pColors,
                          uint32_t nCount) override;
    // Colours around the centre from the start angle on; no colours: solid
    // fills.
    int SetConicGradient(float xCenter, float yCenter, float radStart, const uint32_t* pColors,
                         uint32_t nCount) override;

    // A new recording buffer owned by the caller; a back end may make its
    // own kind.
    virtual S3DRenderBuffer* CreateRecordingBuffer();

    // Frame operations for the back ends.
    // Makes a new no-view buffer, drops every slot's buffer, selects the
    // slot of the current view and gives its buffer the render state.
    void ResetFrames();
    // The buffer of the view's slot (-1, 0, 1), made when the slot has none;
    // null for any other view.
    S3DRenderBuffer* GetFrameBuffer(int32_t nView);
    // True when no slot has a pending clear and no slot's buffer holds a mesh.
    bool IsQueueIdle();
    // Empties every slot and drops the pending clears; deletes the attached
    // objects.
    void ClearFrames();
    // Replays the three slots into a direct context: the no-view slot alone
    // when neither eye slot holds meshes and no view targets are set (the
    // target's view set to -1); otherwise each eye in turn, the no-view
    // buffer under the eye's parallax camera, then the eye's own buffer
    // under this context's camera, the target's view and camera restored at
    // the end. 3 without a target.
    int RenderFramesTo(S3DRenderContextInterface* pTarget);

    // The vertex colour of the current fill for a point (the colour pair
    // the fills record), for tests and back ends.
    S3DColorTransform FillColorAt(float x, float y, uint32_t argbColor, uint32_t nFlags) const;
    uint32_t GetGradientMode() const { return m_nGradientMode; }
    // The slot that records now (0 no view, 1 view 0, 2 view 1).
    uint32_t GetCurrentSlotIndex() const { return static_cast<uint32_t>(m_pCurrentSlot - m_slots); }
    S3DRenderBuffer* GetRecordingBuffer() const { return m_pRecording; }
    const FrameSlot& GetSlot(uint32_t nIndex) const { return m_slots[nIndex < 3 ? nIndex : 0]; }
    S3DMaterial* Get2DMaterial(uint32_t nFlags);

protected:
    // Records the staged positions (and colours, texture coordinates and
    // indices) under the paint transformation; see FillPolygon.
    int Record2D(uint32_t nKind, uint32_t nIndices, double z, uint32_t nFlags,
                 S3DMaterial* pMaterial, bool bColors, bool bTexCoords);
    void StagePoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t argbColor,
                     uint32_t nFlags);
    // The three slots: no view, view 0, view 1.
    FrameSlot m_slots[3];
    FrameSlot* m_pCurrentSlot = &m_slots[0];
    S3DRenderBuffer* m_pRecording = nullptr;

private:
    static uint32_t SlotOfView(int32_t nView) { return static_cast<uint32_t>(nView + 1); }

    std::vector<S3DFloatVector4> m_positions;
    std::vector<float> m_texCoords;
    std::vector<S3DColorTransform> m_colors;
    std::vector<uint32_t> m_indices;
    S3DMaterial m_material2DDepth;
    S3DMaterial m_material2DNoDepth;
    S3DMaterial m_material2DDepthTest;
    uint32_t m_nGradientMode = gradientNone;
    std::vector<uint32_t> m_gradientColors;
    float m_gradientOrigin[2] = {0.0f, 0.0f};
    float m_gradientDirection[2] = {0.0f, 0.0f};
    float m_rGradientAngleOffset = 0.0f;
};

}  // namespace MirelGL
