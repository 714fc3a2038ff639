// An OpenGL context: the device the OpenGL back end draws on. It stands on
// the platform's OpenGL service (platform/gl/), fills the back end's entry
// points and switches when the first context is made, keeps the process-wide
// context list, runs GL work handed to it on the thread where it is current,
// and tells the resources made for it when it goes away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/image/mgl_image_buffer.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace Platform {
struct GLContext;
}

namespace MirelGL {

class MGLOpenGLViewState;
class MGLOpenGLFrameBuffer;
class MGLOpenGLShaderProgram;
class MGLOpenGLDefaultShader;
class MGLShaderBuildListener;

// How a context is made.
struct MGLOpenGLContextParams {
    // The native window to draw into (the window service's handle); null
    // for a context that draws into frame buffers only.
    void* hWindow = nullptr;
    int32_t nSamples = 0;  // multisampling; falls back to fewer, then none
    int32_t nDepthBits = 24;
    int32_t nStencilBits = 8;
    bool bStereo = false;  // asked for; a context never has stereo buffers
};

class QGX_EXPORT MGLOpenGLContext : public S3DRenderDevice {
    VSL_DECLARE_DYNAMIC(MGLOpenGLContext)
public:
    struct UnitTexture {
        void* pResource;
        uint32_t nTarget;
    };
    static constexpr uint32_t kTextureUnits = 32;

    MGLOpenGLContext();
    // Ends the context: runs or releases what is queued, tells every
    // listed resource that the device is lost, leaves the context list.
    ~MGLOpenGLContext() override;

    // Makes the platform context and makes it current on the calling
    // thread, which becomes the context's thread. 0, or 1 with the reason
    // in GetError.
    int Create(const MGLOpenGLContextParams& params);
    const std::string& GetError() const { return m_strError; }
    // Makes the context current on the calling thread (which becomes its
    // thread), or releases it from the calling thread. With the setting
    // "any_thread" off, only the thread that made the context may.
    bool MakeCurrent();
    void ReleaseCurrent();

    // The operations the back end calls.
    virtual bool IsCurrent();
    // Word 0: queue the procedure for the context's thread (run at its next
    // pump, then released through its end notification); 0, or 1 when the
    // context has ended. Word 1: run it on that thread and return its
    // result; inline when called there, 1 when the context has no thread or
    // the thread ends first. The thread's pump is its ProcessPending (frame
    // start and end) and, on a window's UI thread, also its message loop,
    // which is woken for the queue.
    virtual int PostProcedure(SSystem::SProcedure* pProcedure, uint32_t nWait);
    virtual void ProjectionChanged(MGLOpenGLViewState* pViewState);
    virtual void BindFrameBuffer(MGLOpenGLFrameBuffer* pFrameBuffer);
    int MakeCustomShader(S3DCustomShader* pShader, const void* pDefinition,
                         uint32_t nOption) override;
    int LoadCustomShader(S3DCustomShader* pShader, S3DShaderBinary* pBinary,
                         uint32_t nOption) override;
    int StoreCustomShader(S3DShaderBinary* pBinary, S3DCustomShader* pShader) override;

    // A window's frame: begin-frame and end-frame run what other threads
    // queued when the context is current on the calling thread, and
    // begin-frame counts the frame; the report prints what the statistics
    // counters gained since the last report (per frame too) and the texture
    // and buffer storage, through the debug output.
    void BeginFrame() override;
    void EndFrame() override;
    void ReportStatistics() override;

    // On the context's thread: runs what other threads queued. The count run.
    uint32_t ProcessPending();
    bool SwapBuffers();
    bool SetVerticalSync(bool bOn);

    static MGLOpenGLContext* GetCurrentContext();
    // Runs the procedure where a context is current on this thread (0),
    // else hands it to the first listed context's PostProcedure; with no
    // context it releases the procedure unrun and returns 1.
    static int RunProcedure(SSystem::SProcedure* pProcedure);
    static MGLOpenGLContext* GetFirstContext();

    // Describes a temporary image in the scratch block (replaced by a
    // power-of-two block of at least 65,536 bytes when too small).
    void PrepareScratchImage(MGLImageBuffer& buffer, uint32_t nFormat, uint32_t nBits,
                             int32_t nWidth, int32_t nHeight);
    uint32_t GetScratchCapacity() const { return m_nScratchCapacity; }
    void SetUnitTexture(uint32_t nUnit, void* pResource, uint32_t nTarget);
    bool GetUnitTextureTarget(uint32_t nUnit, uint32_t* pnTarget);

    // The list and the back end's fields.
    MGLOpenGLContext* m_pNextContext = nullptr;
    uint8_t m_bNonPowerOf2 = 0;
    uint8_t m_bElementIndexUint = 0;
    uint8_t m_bDepthTexture = 0;
    uint8_t m_bProgramBinaries = 0;
    uint32_t m_nCommitTextureUnit = 0;
    // Bytes of texture and buffer storage made on this context, and their
    // peaks; 64 bits, so that many large textures do not wrap the count.
    uint64_t m_nTextureBytes = 0, m_nTexturePeak = 0;
    uint64_t m_nBufferBytes = 0, m_nBufferPeak = 0;
    uint8_t* m_pScratch = nullptr;
    uint32_t m_nScratchCapacity = 0;
    uint32_t m_nScratchLength = 0;
    UnitTexture m_unitTextures[kTextureUnits] = {};
    MGLOpenGLShaderProgram* m_pCurrentProgram = nullptr;
    MGLOpenGLViewState* m_pCurrentViewState = nullptr;
    void* m_pBoundVertexResource = nullptr;
    uint32_t m_nBoundVertexState = 0;
    uint8_t m_bMultisample = 0;
    uint8_t m_nBlendMode = 0, m_bCullDisabled = 0, m_bCullBack = 0;
    uint32_t m_nDepthMode = 0;
    MGLOpenGLFrameBuffer* m_pBoundFrameBuffer = nullptr;
    int32_t m_nMaxTextureSize = 0;
    int32_t m_nTextureUnitCount = 0;
    int32_t m_nSamples = 0;
    bool m_bStereo = false;
    int32_t m_nMajorVersion = 0, m_nMinorVersion = 0;

    // The default shader's share. The program-switch operation: makes the
    // program current (null: none) and counts the switch; false when
    // glUseProgram fails.
    bool UseProgram(MGLOpenGLShaderProgram* pProgram);
    struct Statistics {
        uint64_t nDrawCalls = 0;
        uint64_t nInstances = 0;
        uint64_t nVertices = 0;
        uint64_t nMaterialChanges = 0;
        uint64_t nProgramSwitches = 0;
        uint64_t nDeformUploads = 0;
        uint64_t nRendererSwitches = 0;
    };
    Statistics m_statistics;
    // Frames begun since the last report, and the counters it printed from.
    uint32_t m_nReportFrames = 0;
    Statistics m_statisticsReported;
    uint32_t m_nUnitsInUse = 0;
    // The mesh whose attributes are set from the bound vertex buffer (no
    // vertex-array objects): mesh (-1 none), base and morph target, and the
    // program whose locations were used.
    int32_t m_nBoundMesh = -1;
    int32_t m_nBoundBase = -1;
    int32_t m_nBoundMorph = -1;
    const void* m_pBoundMeshProgram = nullptr;
    // Remembered raster state (0: unknown). Blend: 1 (ONE, ZERO), 2 (ONE,
    // ONE_MINUS_SRC_ALPHA), 3 (ONE, ONE). Culling: 1 none, 2 back, 3 front.
    // Depth: 1 off, 2 LEQUAL with writes, 3 LEQUAL without, 4 GREATER
    // without (m_nDepthMode above).
    uint8_t m_nCullMode = 0;
    bool m_bBlendEnabled = false;

    // The renderers' share. The programs the renderers draw with: 0 unlit,
    // 1 per-vertex (Gouraud), 2 per-pixel (Phong) lighting; null where there
    // is none. They are the default program set (GetDefaultShader) unless
    // programs were installed in its place (tests, and hosts with programs
    // of their own): from the first SetDefaultProgram on, the installed ones
    // alone. The context owns what is installed: a program installed again
    // replaces (and releases) the one before, and the context releases them
    // when it ends.
    static constexpr uint32_t kDefaultProgramCount = 3;
    void SetDefaultProgram(uint32_t nVariant, MGLOpenGLDefaultShader* pProgram);
    MGLOpenGLDefaultShader* GetDefaultProgram(uint32_t nVariant);
    // The renderer whose target and parameters the context's OpenGL state
    // holds now (compared only, never called); a renderer that ends clears
    // it when it is itself.
    SSystem::SObject* GetCurrentRenderer() const { return m_pCurrentRenderer; }
    void SetCurrentRenderer(SSystem::SObject* pRenderer) { m_pCurrentRenderer = pRenderer; }
    // The default program set: 0 unlit, 1 per-vertex (Gouraud), 2 per-pixel
    // (Phong) lighting. BuildDefaultShaders makes the unlit program and the
    // lit ones that "std_gouraud_shader" and "std_phong_shader" ask for, with
    // the switches of the environment's OpenGL settings fitted to the
    // driver's vertex inputs: from the program cache when it holds a binary
    // of the same name and parameters, else from the packed sources (whose
    // binary then joins the cache). The number of programs ready; 0 when
    // shader programs are off. GetDefaultShader builds the set at its first
    // call; null for a program that was not asked for or failed.
    uint32_t BuildDefaultShaders(MGLShaderBuildListener* pListener = nullptr);
    MGLOpenGLDefaultShader* GetDefaultShader(uint32_t nProgram);
    void ReleaseDefaultShaders();
    // How each program of the set was made: 0 not made, 1 from the sources,
    // 2 from the program cache.
    uint32_t m_nDefaultShaderOrigin[3] = {};

    // Called by the thread-end watcher: the context's thread has ended.
    void OnThreadEnded();

private:
    struct Pending {
        SSystem::SProcedure* pProcedure;
        bool bWait;
        bool bDone;
        uint32_t nResult;
    };
    void SetCapabilities();
    void BindToCallingThread();
    // Under m_mutex: the thread whose message loop is to be woken for the
    // queue (0: none, or a wake is on its way already).
    uint32_t TakeWakeLocked();
    void WakeThread(uint32_t nThreadId);
    static void RunAndRelease(SSystem::SProcedure* pProcedure);

    void ReleaseDefaultPrograms();

    MGLOpenGLDefaultShader* m_pDefaultPrograms[kDefaultProgramCount] = {};
    bool m_bDefaultProgramsInstalled = false;
    SSystem::SObject* m_pCurrentRenderer = nullptr;
    Platform::GLContext* m_pPlatform = nullptr;
    std::string m_strError;
    std::mutex m_mutex;
    std::condition_variable m_cvDone;
    std::deque<Pending*> m_pending;
    uint32_t m_nThreadId = 0;  // the thread it is current on; 0: none
    uint32_t m_nCreatorThreadId = 0;
    bool m_bWakePosted = false;  // a wake for the queue is in the thread's message queue
    bool m_bListed = false;
    MGLOpenGLDefaultShader* m_pDefaultShaders[3] = {};
    bool m_bDefaultShadersBuilt = false;
};

}  // namespace MirelGL
