// The software render context: a render parameter context and a 2D paint
// buffer at once. 2D painting goes to the paint buffer; every triangle list
// becomes a draw command, transformed into view space and lit at once, and
// rasterised by the calling thread with the help of pooled worker threads.
//
// Work slots: two slots hold set-up triangles of the current command. Lines
// of the current slot are handed out to every drawing thread; the other slot
// is set up meanwhile. The other slot becomes the current one only when no
// thread draws from the current slot any more (its user count is 0), so two
// triangles never write the same pixels at once: pictures are the same bits
// whatever the number of threads. A slot is set up again only while its
// user count is 0, and set-ups run one at a time in triangle order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mirelgl/image/paint/mgl_paint_buffer.h"
#include "common/s3d/s3d_render_parameter_context.h"
#include "common/s3d/s3d_rendering_shader.h"
#include "common/s3d/s3d_software_rasterizer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_stack_buffer.h"

namespace MirelGL {

class QGX_EXPORT S3DSoftwareRenderer : public S3DRenderParameterContext, public MGLPaintBuffer {
    VSL_DECLARE_DYNAMIC(S3DSoftwareRenderer)
public:
    S3DSoftwareRenderer();
    ~S3DSoftwareRenderer() override;
    S3DSoftwareRenderer(const S3DSoftwareRenderer&) = delete;
    S3DSoftwareRenderer& operator=(const S3DSoftwareRenderer&) = delete;

    // Paint context.
    MGLImageObject* GetTargetImage() override;
    MGLImageObject* GetTargetZBuffer() override;
    int GetViewPort(MGLRect* pViewPort) override;
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    int AddTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int SetTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int CurrentAffine(MGLAffine* pAffine) override;
    uint32_t CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    void SetPaintFlags(uint64_t nFlags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;
    int Flush() override;
    // Draws what is queued, waits for the workers, then frees every command.
    int Finish() override;

    // Render context.
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    // The arena's block size becomes 56 n rounded up to 16 bytes, at least
    // 256 and at most 64 MiB.
    int SetRenderingBufferSize(uint32_t nVertices) override;
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;

    // Geometry sink. A null material draws with stock material 5; a
    // triangle with an index at or above the vertex count is dropped.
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
    // Draws the buffer's meshes nFirstMesh up to nMeshes (the end, as a
    // render buffer replays its references; negative: to the last) through
    // RenderBufferTo; 3 without a buffer.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;

    // The number of worker records (the calling thread's included) used
    // from the next attach on: 0 (the default) means one per logical
    // processor.
    void SetWorkerLimit(uint32_t nLimit) { m_nWorkerLimit = nLimit; }
    uint32_t GetRenderingBufferBlock() const { return m_arena.GetBlockSize(); }
    S3DRenderingShader& GetShader() { return m_shader; }
    // Commands and triangles drawn since construction (for tests).
    uint64_t GetDrawnCommandCount() const { return m_nDrawnCommands; }
    // Lines drawn by pooled workers (not by the enqueuing threads) since
    // construction (for tests).
    uint64_t GetWorkerLineCount() const { return m_nWorkerLines.load(std::memory_order_relaxed); }

private:
    struct DrawCommand;
    struct WorkerRecord;
    enum SlotState : uint32_t { kSlotEmpty, kSlotSetting, kSlotReady, kSlotDrained };
    struct WorkSlot {
        S3DRasterSlot raster;
        SlotState state = kSlotEmpty;
    };

    void* ArenaAllocate(uint64_t nBytes);
    void ArenaReset();
    void UnlockTexture();
    void StopWorkers();
    void RebuildLights();
    bool TakeCommand();
    void FillSlot(WorkSlot& slot);
    bool SetUpTriangle(WorkSlot& slot, uint32_t nTriangle);
    void Dispatch();
    void DrawLoop(WorkerRecord& worker);
    void StartWorkers();
    static void WorkerEntry(void* pArgument);
    void WorkerLoop(WorkerRecord& worker);
    S3DRasterTarget RasterTarget() const;

    S3DRenderingShader m_shader;
    SSystem::SCriticalSection m_csQueue;
    SSystem::SSignalEvent m_eventWork;
    // The command arena: blocks of the rendering buffer size (larger
    // requests get a block of their own), rewound all at once.
    SSystem::SStackBuffer m_arena{4096};
    SSystem::SArray<S3DLightEntry> m_arrayViewLights;

    DrawCommand* m_pQueueHead = nullptr;
    DrawCommand* m_pQueueTail = nullptr;
    uint32_t m_nQueued = 0;
    DrawCommand* m_pCurrent = nullptr;
    WorkSlot m_slots[2];
    uint32_t m_nSlot = 0;
    uint32_t m_nCursor = 0;
    S3DRasterPipeline m_pipeline;
    uint64_t m_nCommandFlags = 0;
    MGLImageObject* m_pLockedTexture = nullptr;
    S3DRasterTexture m_texture;

    std::vector<std::unique_ptr<WorkerRecord>> m_workers;
    uint32_t m_nWorkerLimit = 0;
    std::atomic<bool> m_bStop{false};
    // Set while a thread runs the dispatcher with record 0.
    std::atomic<bool> m_bDispatching{false};
    std::atomic<int32_t> m_nRunningWorkers{0};
    SSystem::SSignalEvent m_eventIdle;
    bool m_b3DBegun = false;
    uint64_t m_nDrawnCommands = 0;
    std::atomic<uint64_t> m_nWorkerLines{0};
};

}  // namespace MirelGL
