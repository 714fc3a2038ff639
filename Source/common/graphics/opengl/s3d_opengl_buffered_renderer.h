// The render context that any thread may draw into while the OpenGL work
// happens on the thread that owns the OpenGL context: paint and 3D calls
// are recorded into render buffers (the buffered render context), and a
// finish hands a procedure to the context that replays them into a direct
// renderer kept inside, on the context's thread, and finishes it.
//
// Settings are stored here and, when this renderer is the context's
// current renderer and the context is current on the calling thread, also
// applied to the direct renderer at once. A replay on a context whose
// state another renderer (or this one, changed meanwhile) left attaches
// this renderer's target and copies all its parameters first.
#pragma once

#include <cstdint>

#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/s3d/s3d_render_buffered_context.h"
#include "common/system/s_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;

class QGX_EXPORT S3DOpenGLBufferedRenderer : public S3DRenderBufferedContext {
    VSL_DECLARE_DYNAMIC(S3DOpenGLBufferedRenderer)
public:
    // Runs RunFlush on the context's thread; lives for one PostProcedure.
    class QGX_EXPORT FlushProcedure : public SSystem::SProcedure {
    public:
        FlushProcedure(S3DOpenGLBufferedRenderer* pRenderer, bool bFinish)
            : m_pRenderer(pRenderer), m_bFinish(bFinish) {}
        uint32_t Run() override;
        S3DOpenGLBufferedRenderer* m_pRenderer;
        bool m_bFinish;
    };

    // With a context, or none (then the first listed context at a finish).
    explicit S3DOpenGLBufferedRenderer(MGLOpenGLContext* pContext = nullptr);
    ~S3DOpenGLBufferedRenderer() override;
    S3DOpenGLBufferedRenderer(const S3DOpenGLBufferedRenderer&) = delete;
    S3DOpenGLBufferedRenderer& operator=(const S3DOpenGLBufferedRenderer&) = delete;

    // ---- paint context ----------------------------------------------------------
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    // Finishes first when something waits to be drawn.
    int DetachTargetImage() override;
    void SetPaintFlags(uint64_t nFlags) override;
    // Posts a replay to the context when something waits: its result (1
    // also while the target cannot be attached, as with a depth image of a
    // colour format, when nothing reaches the target); 1 without a context;
    // 0 when nothing waits.
    int Finish() override;

    // ---- render context -----------------------------------------------------------
    int SetTargetImageArray(MGLImageObject* const* pImages, uint32_t nCount) override;
    // A change flushes the recording first, so that earlier draws keep the
    // earlier projection.
    int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                            double rDivisor) override;
    bool GetPerspectiveMatrix(float* pMatrix) override;
    // A change flushes the recording first.
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void SetParallax(double rSeparation, double rConvergence, double rCenterShift) override;
    void SetZClipRange(double rNear, double rFar) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                     MGLImageObject* pSecondImage) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void SetRayTracingParameter(const S3DRayTracingParameter& param) override;
    void SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) override;
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) override;
    // The direct renderer's, with the buffering bits 3; the context's
    // values only when this renderer has a context.
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    // The context; with flags 1 only when it is current on the calling
    // thread.
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;
    // 3 when the object is not an OpenGL context, else 0.
    int SetRenderDevice(SSystem::SObject* pDevice, uint32_t nReserved1,
                        uint32_t nReserved2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;

    // On the context's thread: makes the direct renderer this renderer's
    // (when the context's state is not), replays the recorded frames into
    // it, then finishes (or flushes) it.
    virtual int RunFlush(bool bFinish);

    MGLOpenGLContext* GetContext() const { return m_context.Get(); }
    // Records from now on for the given context (its replays go there).
    void AttachContext(MGLOpenGLContext* pContext);
    S3DOpenGLDirectlyRenderer& GetDirectRenderer() { return m_direct; }
    // The number of procedures posted (tests).
    uint32_t GetPostCount() const { return m_nPosts; }

private:
    // This renderer is the context's current one and the context is
    // current on the calling thread.
    bool IsForwarding();
    // A setting not applied to the direct renderer: the next replay
    // attaches and copies everything again.
    void ForgetCurrent();
    template <typename F>
    void Forward(F f) {
        if (IsForwarding()) {
            f();
        } else {
            ForgetCurrent();
        }
    }
    MGLOpenGLContext* ContextForFlush() const;
    // The object the context's current-renderer record holds for this one.
    SSystem::SObject* Self() { return static_cast<MGLPaintContextInterface*>(this); }

    SSystem::SSmartReference<MGLOpenGLContext> m_context;
    S3DOpenGLDirectlyRenderer m_direct;
    uint32_t m_nPosts = 0;
    // The direct renderer's last attach of this renderer's target.
    int m_nAttachResult = 0;
};

// The maker of factory kind 3, installed when the first OpenGL context is
// made: a buffered renderer on the first listed context; null when there is
// none.
QGX_EXPORT S3DRenderContextInterface* s3dMakeOpenGLBufferedRenderer();
// The attacher of the 3D base's AttachOpenGLContext: a buffered OpenGL
// renderer takes the context (0); other renderers take none (1); an object
// that is no OpenGL context gives 3.
QGX_EXPORT int s3dAttachOpenGLContextToRenderer(S3DRenderContextInterface* pRenderer,
                                                SSystem::SObject* pGLContext);

}  // namespace MirelGL
