// The OpenGL context on the platform's OpenGL service.
#include "common/graphics/opengl/mgl_opengl_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_frame_buffer.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "platform/gl/gl_context.h"
#include "platform/thread/critical_section.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

// Runs OpenGL contexts for a back end in which several threads may want GL work done but a GL
// context can serve one thread at a time. Create makes the platform context current, reads the
// driver's abilities into shared switches and appends the context to a process-wide list. Work
// from other threads enters a per-context queue, which the bound thread drains at its frames, at
// buffer swaps or when its message loop is woken. Two locks divide the state: WatchMutex guards
// the thread bindings and running pumps, and each context's m_mutex guards its queue, thread id
// and wake flag. Where both are held, WatchMutex is taken first.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLContext, "MGLOpenGLContext", S3DRenderDevice)

namespace {

MGLOpenGLContext* g_pFirstContext = nullptr;  // under g_csmutexGlobal

// Which contexts are bound to which thread, so that a thread's end fails
// the waits for it.
std::mutex& WatchMutex() {
    // The mutex is allocated once and left undeleted, so thread_local destructors that run late in
    // process exit can still lock it. The other function-level statics here follow the same
    // pattern.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// One per thread, holding the contexts bound to it without owning them. Other threads change the
// set too, when they rebind or destroy a context, so each access needs WatchMutex.
struct ThreadWatch {
    std::set<MGLOpenGLContext*> contexts;
    ~ThreadWatch();
};

// The reverse index of ThreadWatch::contexts: it finds the one thread a context is bound to. Both
// sides must change under the same lock, because the values point into thread_local storage that
// vanishes with its thread.
std::map<MGLOpenGLContext*, ThreadWatch*>& WatchMap() {
    static auto* map = new std::map<MGLOpenGLContext*, ThreadWatch*>;
    return *map;
}

thread_local ThreadWatch t_watch;

// Runs at thread end. The entries leave WatchMap first, since they point at this dying object;
// then OnThreadEnded fails the waits that this thread can no longer serve.
ThreadWatch::~ThreadWatch() {
    std::vector<MGLOpenGLContext*> ended;
    {
        std::lock_guard<std::mutex> lock(WatchMutex());
        for (MGLOpenGLContext* p : contexts) {
            WatchMap().erase(p);
            ended.push_back(p);
        }
        contexts.clear();
        // The contexts stay alive while this runs: a context's destructor
        // takes the same lock to leave its watch.
        for (MGLOpenGLContext* p : ended) {
            p->OnThreadEnded();
        }
    }
}

// The caller must hold WatchMutex. An unbound context is simply not found, so the call may be
// repeated, as when ReleaseCurrent is followed by the destructor.
void Unwatch(MGLOpenGLContext* pContext) {
    auto& map = WatchMap();
    auto it = map.find(pContext);
    if (it != map.end()) {
        it->second->contexts.erase(pContext);
        map.erase(it);
    }
}

// The contexts whose queues a UI thread's message loop is running now, with
// that thread (under WatchMutex); ending a context waits for its run.
std::multimap<MGLOpenGLContext*, uint32_t>& GLContextPumping() {
    // A multimap, because one context can have several runs at once: a nested message loop on the
    // same thread, or a second thread that took the context over while the first was still in its
    // run.
    static auto* map = new std::multimap<MGLOpenGLContext*, uint32_t>;
    return *map;
}

std::condition_variable& GLContextPumpEnded() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// The wake posted to a UI thread's message loop: runs the queues of the
// contexts current on that thread. It carries nothing, so one object serves
// every thread, and a wake dropped with its thread's queue leaks nothing.
class GLContextPumpProcedure final : public SSystem::SProcedure {
public:
    // Visits each bound context once per wake. The search restarts from the beginning of the set
    // after every run, because the lock is released during ProcessPending and the set may have
    // changed by then; an iterator kept across the run could be invalid.
    uint32_t Run() override {
        const uint32_t nThread = Platform::Detail::CurrentThreadId();
        std::vector<MGLOpenGLContext*> done;
        for (;;) {
            MGLOpenGLContext* pContext = nullptr;
            {
                std::lock_guard<std::mutex> lock(WatchMutex());
                for (MGLOpenGLContext* p : t_watch.contexts) {
                    if (std::find(done.begin(), done.end(), p) == done.end()) {
                        pContext = p;
                        break;
                    }
                }
                if (pContext == nullptr) {
                    break;
                }
                done.push_back(pContext);
                // The entry is made in the same locked step that picks the context. A destructor
                // on another thread therefore either unwatches the context before it is picked, or
                // sees this entry and waits.
                GLContextPumping().emplace(pContext, nThread);
            }
            // Called without WatchMutex, since queued procedures may bind, release or destroy
            // contexts, and those operations take that lock themselves.
            pContext->ProcessPending();
            {
                std::lock_guard<std::mutex> lock(WatchMutex());
                auto& map = GLContextPumping();
                auto range = map.equal_range(pContext);
                for (auto it = range.first; it != range.second; ++it) {
                    // Removes a single entry of this thread. With a nested loop the outer run
                    // still has its own entry, so a destructor on another thread keeps waiting
                    // until both have ended.
                    if (it->second == nThread) {
                        map.erase(it);
                        break;
                    }
                }
            }
            GLContextPumpEnded().notify_all();
        }
        return 0;
    }
};

SSystem::SProcedure* GLContextPump() {
    static auto* pump = new GLContextPumpProcedure;
    return pump;
}

bool HasExtension(const std::set<std::string>& extensions, const char* pszName) {
    return extensions.count(pszName) != 0;
}

}  // namespace

MGLOpenGLContext::MGLOpenGLContext() = default;

MGLOpenGLContext::~MGLOpenGLContext() {
    {
        std::unique_lock<std::mutex> lock(WatchMutex());
        Unwatch(this);
        // A UI thread's message loop may be running the queue; once
        // unwatched, no loop starts it again. (A queued procedure that ends
        // its own context is not waited for.)
        const uint32_t nSelf = Platform::Detail::CurrentThreadId();
        // The wait gives up WatchMutex while it sleeps, which lets the pumping thread take the
        // lock and erase its entry.
        GLContextPumpEnded().wait(lock, [&] {
            auto range = GLContextPumping().equal_range(this);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second != nSelf) {
                    return false;
                }
            }
            return true;
        });
    }
    // Decides how queued work ends: procedures may issue GL calls, so they run only if the context
    // is current on the destroying thread.
    const bool bCurrent = IsCurrent();
    std::deque<Pending*> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The queue is emptied and the thread id cleared in one locked step. A waiting
        // PostProcedure that gets the lock afterwards finds thread 0 and returns 1 instead of
        // joining a queue that nobody drains.
        pending.swap(m_pending);
        m_nThreadId = 0;
    }
    for (Pending* p : pending) {
        // A waiting request lives on the stack of the thread that posted it, so it is marked done
        // with result 1 and not deleted. Requests without a wait are heap objects owned by the
        // queue.
        if (p->bWait) {
            std::lock_guard<std::mutex> lock(m_mutex);
            p->nResult = 1;
            p->bDone = true;
        } else if (bCurrent) {
            RunAndRelease(p->pProcedure);
            delete p;
        } else {
            // The procedure is released without OnBegin or Run, because its GL calls would have no
            // context of their own to act on.
            p->pProcedure->OnEnd();
            delete p;
        }
    }
    m_cvDone.notify_all();
    // The programs and resources drop their objects while the context is
    // still current.
    ReleaseDefaultPrograms();
    ReleaseDefaultShaders();
    m_pCurrentRenderer = nullptr;
    // The context is still in the list at this point, so a resource that looks it up through
    // GetCurrentContext while dropping its objects can find it.
    NotifyDeviceLost();
    // False when Create failed or was not called; such a context was never linked in, so there is
    // nothing to remove.
    if (m_bListed) {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        for (MGLOpenGLContext** pp = &g_pFirstContext; *pp != nullptr;
             pp = &(*pp)->m_pNextContext) {
            if (*pp == this) {
                *pp = m_pNextContext;
                break;
            }
        }
        m_bListed = false;
    }
    if (m_pPlatform != nullptr) {
        Platform::DestroyGLContext(m_pPlatform);
    }
    delete[] m_pScratch;
}

// The steps depend on each other: the context must be current before entry points are loaded and
// capabilities queried, and it is listed only once it is usable. A failure leaves m_pPlatform
// null, so Create can be called again.
int MGLOpenGLContext::Create(const MGLOpenGLContextParams& params) {
    if (m_pPlatform != nullptr) {
        m_strError = "the context exists already";
        return 1;
    }
    Platform::GLContextParams platform;
    if (params.hWindow != nullptr) {
        platform.window =
            Platform::GetNativeWindowSystemId(static_cast<Platform::WindowHandle>(params.hWindow));
        if (platform.window == 0) {
            m_strError = "the window has no native window on a display";
            return 1;
        }
    }
    platform.samples = params.nSamples;
    platform.depthBits = params.nDepthBits;
    platform.stencilBits = params.nStencilBits;
    m_pPlatform = Platform::CreateGLContext(platform, &m_strError);
    if (m_pPlatform == nullptr) {
        return 1;
    }
    if (!Platform::MakeGLContextCurrent(m_pPlatform)) {
        m_strError = "the context cannot be made current";
        Platform::DestroyGLContext(m_pPlatform);
        m_pPlatform = nullptr;
        return 1;
    }
    const Platform::GLContextInfo info = Platform::GetGLContextInfo(m_pPlatform);
    // Takes the sample count the platform context really has, which may be lower than the one
    // asked for. A count of 4 sets the multisample flag; 1 or 0 clears it.
    m_nSamples = info.samples;
    m_bMultisample = info.samples > 1 ? 1 : 0;
    m_bStereo = false;
    m_nMajorVersion = info.majorVersion;
    m_nMinorVersion = info.minorVersion;
    m_nCreatorThreadId = Platform::Detail::CurrentThreadId();
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        // The glGetError pointer doubles as the mark that the shared table is filled, so later
        // contexts reuse the entry points loaded for the first one.
        if (g_mglgl.glGetError == nullptr) {
            mglLoadOpenGLEntryPoints(&Platform::GetGLProcAddress);
        }
    }
    SetCapabilities();
    BindToCallingThread();
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        // Appends at the tail, so the head stays the oldest living context, the one RunProcedure
        // falls back to. Walking a pointer to the link makes an empty list need no special case.
        MGLOpenGLContext** pp = &g_pFirstContext;
        while (*pp != nullptr) {
            pp = &(*pp)->m_pNextContext;
        }
        *pp = this;
        m_pNextContext = nullptr;
        m_bListed = true;
    }
    // The vertex buffers of NewBuffer(3) are this back end's from now on.
    S3DVertexBuffer::SetOpenGLBufferFactory(&MGLOpenGLVertexBuffer::NewOpenGLBuffer);
    // So are the render contexts of kind 3 (the buffered OpenGL renderer).
    s3dSetRenderContextMaker(s3dRenderContextBufferedOpenGL, &s3dMakeOpenGLBufferedRenderer);
    s3dSetOpenGLContextAttacher(&s3dAttachOpenGLContextToRenderer);
    return 0;
}

// Needs the context current and the entry points loaded. A feature generally needs both a high
// enough version, or an extension, and a resolved entry point. The switches are shared by the
// process, while the m_ fields belong to this context.
void MGLOpenGLContext::SetCapabilities() {
    // Folds the version into one number for the comparisons below: OpenGL 3.3 becomes 33 and 4.1
    // becomes 41.
    const int nVersion = m_nMajorVersion * 10 + m_nMinorVersion;
    std::set<std::string> extensions;
    GLint nExtensions = 0;
    g_mglgl.glGetIntegerv(GL_NUM_EXTENSIONS, &nExtensions);
    for (GLint i = 0; g_mglgl.glGetStringi != nullptr && i < nExtensions; ++i) {
        const GLubyte* p = g_mglgl.glGetStringi(GL_EXTENSIONS, GLuint(i));
        if (p != nullptr) {
            extensions.insert(reinterpret_cast<const char*>(p));
        }
    }
    // Discards an error left by the extension query, which contexts older than 3.0 do not know, so
    // that a later check does not blame an unrelated call. With the count left at 0, the extension
    // set is empty and the version alone decides.
    g_mglgl.glGetError();
    const MGLOpenGLSettings& settings = g_mglglSettings;
    MGLOpenGLSwitches& sw = g_mglglSwitch;
    sw.bGLSL = settings.bGL20 && nVersion >= 20 && g_mglgl.glCreateShader != nullptr;
    GLint nBinaryFormats = 0;
    if (nVersion >= 41 || HasExtension(extensions, "GL_ARB_get_program_binary")) {
        g_mglgl.glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &nBinaryFormats);
    }
    // A driver may offer the entry points and still report zero binary formats, in which case no
    // program could be stored or reloaded.
    sw.bProgramBinary = sw.bGLSL && nBinaryFormats > 0 && g_mglgl.glProgramBinary != nullptr;
    sw.bInstancedAttrib = sw.bGLSL &&
                          (nVersion >= 33 || HasExtension(extensions, "GL_ARB_instanced_arrays")) &&
                          g_mglgl.glVertexAttribDivisor != nullptr;
    sw.bInstancedDraw = nVersion >= 31 && g_mglgl.glDrawArraysInstanced != nullptr;
    sw.bFrameBuffer = (nVersion >= 30 || HasExtension(extensions, "GL_ARB_framebuffer_object")) &&
                      g_mglgl.glGenFramebuffers != nullptr;
    sw.bDrawBuffers = nVersion >= 20 && g_mglgl.glDrawBuffers != nullptr;
    GLint nVertexUnits = 0;
    g_mglgl.glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &nVertexUnits);
    sw.bVertexTexture = sw.bGLSL && nVersion >= 30 && nVertexUnits > 0;
    sw.bVertexArray = nVersion >= 30 && g_mglgl.glGenVertexArrays != nullptr;
    sw.bTexture3D = nVersion >= 12 && g_mglgl.glTexImage3D != nullptr;
    sw.bMultisampleTexture = nVersion >= 32 && g_mglgl.glTexImage2DMultisample != nullptr;
    g_mglgl.glGetError();

    m_bNonPowerOf2 =
        settings.bNonPowerOf2 &&
        (nVersion >= 20 || HasExtension(extensions, "GL_ARB_texture_non_power_of_two"));
    m_bElementIndexUint = settings.bElementIndexUint ? 1 : 0;
    m_bDepthTexture = nVersion >= 14 || HasExtension(extensions, "GL_ARB_depth_texture");
    m_bProgramBinaries = sw.bProgramBinary ? 1 : 0;
    g_mglgl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_nMaxTextureSize);
    GLint nUnits = 0;
    g_mglgl.glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &nUnits);
    // Capped at the size of m_unitTextures: a driver reporting 192 units gives 32, one reporting
    // 16 gives 16.
    m_nTextureUnitCount = std::min<GLint>(nUnits, GLint(kTextureUnits));
    g_mglgl.glGetError();

    // Binaries of another driver are never offered.
    if (S3DShaderBinaryLibrary* pLibrary = mglGetShaderBinaryLibrary()) {
        auto text = [](GLenum name) {
            const GLubyte* p = g_mglgl.glGetString(name);
            return p != nullptr ? reinterpret_cast<const char*>(p) : "";
        };
        pLibrary->MatchDriver(text(GL_VENDOR), text(GL_RENDERER), text(GL_VERSION));
    }
}

// Moves the context from whatever thread had it to the caller. Work queued while it had no thread
// is still in m_pending, so a wake is taken for it here; without that it would wait for the next
// post or frame.
void MGLOpenGLContext::BindToCallingThread() {
    const uint32_t nThread = Platform::Detail::CurrentThreadId();
    {
        std::lock_guard<std::mutex> lock(WatchMutex());
        Unwatch(this);
        t_watch.contexts.insert(this);
        WatchMap()[this] = &t_watch;
    }
    uint32_t nWake = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nThreadId = nThread;
        // A wake on its way to the old thread does not reach this one.
        m_bWakePosted = false;
        if (!m_pending.empty()) {
            nWake = TakeWakeLocked();
        }
    }
    WakeThread(nWake);
}

// Merges wakes. If two procedures are posted before the loop runs, the first call returns the
// thread id and sets the flag, and the second returns 0 because one wake drains them both. With no
// thread the flag stays clear, so the next binding can post.
uint32_t MGLOpenGLContext::TakeWakeLocked() {
    if (m_nThreadId == 0 || m_bWakePosted) {
        return 0;
    }
    m_bWakePosted = true;
    return m_nThreadId;
}

// Must be called without m_mutex, which it locks itself after a failed post.
void MGLOpenGLContext::WakeThread(uint32_t nThreadId) {
    if (nThreadId == 0) {
        return;
    }
    // Only a window's UI thread has a loop to wake; other threads run the
    // queue at their frames.
    if (mglPostUIThreadById(nThreadId, GLContextPump()) != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clears the flag so that the next post tries again, but only if the thread is unchanged:
        // after a rebinding the flag describes a wake to the new thread.
        if (m_nThreadId == nThreadId) {
            m_bWakePosted = false;
        }
    }
}

bool MGLOpenGLContext::MakeCurrent() {
    if (m_pPlatform == nullptr) {
        return false;
    }
    if (!g_mglglSettings.bAnyThread && Platform::Detail::CurrentThreadId() != m_nCreatorThreadId) {
        return false;
    }
    if (!Platform::MakeGLContextCurrent(m_pPlatform)) {
        return false;
    }
    BindToCallingThread();
    return true;
}

// The queue is drained first because ProcessPending does nothing once the context is no longer
// current. Ending with OnThreadEnded gives waiting threads the same outcome as if this thread had
// finished.
void MGLOpenGLContext::ReleaseCurrent() {
    if (!IsCurrent()) {
        return;
    }
    ProcessPending();
    Platform::MakeGLContextCurrent(nullptr);
    {
        std::lock_guard<std::mutex> lock(WatchMutex());
        Unwatch(this);
    }
    OnThreadEnded();
}

// Fails the requests that somebody waits for, since no thread would complete them. Requests
// without a wait stay queued in their order and run after the next binding.
void MGLOpenGLContext::OnThreadEnded() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nThreadId = 0;
        m_bWakePosted = false;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->bWait) {
                (*it)->nResult = 1;
                (*it)->bDone = true;
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_cvDone.notify_all();
}

bool MGLOpenGLContext::IsCurrent() {
    return m_pPlatform != nullptr && Platform::CurrentGLContext() == m_pPlatform;
}

// OnEnd may release the procedure, so it must be the last use of the pointer. The result of Run is
// dropped here, which is why the paths that report a result make the three calls themselves.
void MGLOpenGLContext::RunAndRelease(SSystem::SProcedure* pProcedure) {
    pProcedure->OnBegin();
    pProcedure->Run();
    pProcedure->OnEnd();
}

int MGLOpenGLContext::PostProcedure(SSystem::SProcedure* pProcedure, uint32_t nWait) {
    if (pProcedure == nullptr) {
        return 1;
    }
    if (nWait == 0) {
        uint32_t nWake = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pPlatform == nullptr) {
                return 1;
            }
            // The queue owns this object from here on; whoever takes it out runs or ends the
            // procedure and then deletes it.
            m_pending.push_back(new Pending{pProcedure, false, false, 0});
            nWake = TakeWakeLocked();
        }
        WakeThread(nWake);
        return 0;
    }
    // Waiting here would block the only thread able to drain the queue, so the procedure runs at
    // once, ahead of anything already queued.
    if (IsCurrent()) {
        pProcedure->OnBegin();
        const uint32_t nResult = pProcedure->Run();
        pProcedure->OnEnd();
        return int(nResult);
    }
    // Kept on the stack without a copy: the function does not return before bDone is set, so the
    // queue's pointer stays valid for as long as it is used.
    Pending request{pProcedure, true, false, 0};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nThreadId == 0) {
        return 1;
    }
    m_pending.push_back(&request);
    const uint32_t nWake = TakeWakeLocked();
    // Released because WakeThread may lock m_mutex, which is not recursive. If the request
    // finishes before the lock is taken again, nothing is lost: the wait tests bDone before it
    // sleeps.
    lock.unlock();
    WakeThread(nWake);
    lock.lock();
    m_cvDone.wait(lock, [&] { return request.bDone; });
    return int(request.nResult);
}

// Drains the queue in posting order, holding the lock only to take an entry. Procedures can
// therefore post more work while they run, and that work is picked up by the same loop.
uint32_t MGLOpenGLContext::ProcessPending() {
    if (!IsCurrent()) {
        return 0;
    }
    uint32_t nRun = 0;
    {
        // What is queued from now on needs a wake of its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWakePosted = false;
    }
    for (;;) {
        Pending* p;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending.empty()) {
                break;
            }
            p = m_pending.front();
            m_pending.pop_front();
        }
        ++nRun;
        if (p->bWait) {
            p->pProcedure->OnBegin();
            const uint32_t nResult = p->pProcedure->Run();
            p->pProcedure->OnEnd();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The result is stored before the flag, both under the lock. Once bDone is seen,
                // the waiting thread may return and its request is gone, so p must not be touched
                // after this block.
                p->nResult = nResult;
                p->bDone = true;
            }
            // All waiters share one condition variable, so each has to be woken to test its own
            // request; waking a single one could pick a thread whose request is not done.
            m_cvDone.notify_all();
        } else {
            RunAndRelease(p->pProcedure);
            delete p;
        }
    }
    return nRun;
}

void MGLOpenGLContext::BeginFrame() {
    ProcessPending();
    ++m_nReportFrames;
}

void MGLOpenGLContext::EndFrame() {
    ProcessPending();
}

void MGLOpenGLContext::ReportStatistics() {
    const Statistics& now = m_statistics;
    const Statistics& last = m_statisticsReported;
    // At least 1, so that a report with no frames begun does not divide by zero. If draw calls
    // went from 900 to 1,200 over 60 frames, the report prints 300 and 5 a frame.
    const uint64_t nFrames = std::max<uint32_t>(m_nReportFrames, 1);
    const auto gain = [](uint64_t nNow, uint64_t nLast) {
        return static_cast<unsigned long long>(nNow - nLast);
    };
    const unsigned long long nDraws = gain(now.nDrawCalls, last.nDrawCalls);
    const unsigned long long nVertices = gain(now.nVertices, last.nVertices);
    vslDebugPrintf("OpenGL frames %u\n", m_nReportFrames);
    vslDebugPrintf("draw calls %llu (%llu a frame), instances %llu, vertices %llu (%llu a frame)\n",
                   nDraws, nDraws / nFrames, gain(now.nInstances, last.nInstances), nVertices,
                   nVertices / nFrames);
    vslDebugPrintf(
        "material changes %llu, program switches %llu, renderer switches %llu, "
        "deformation uploads %llu\n",
        gain(now.nMaterialChanges, last.nMaterialChanges),
        gain(now.nProgramSwitches, last.nProgramSwitches),
        gain(now.nRendererSwitches, last.nRendererSwitches),
        gain(now.nDeformUploads, last.nDeformUploads));
    vslDebugPrintf("textures %llu KiB (peak %llu KiB), buffers %llu KiB (peak %llu KiB)\n",
                   static_cast<unsigned long long>(m_nTextureBytes >> 10),
                   static_cast<unsigned long long>(m_nTexturePeak >> 10),
                   static_cast<unsigned long long>(m_nBufferBytes >> 10),
                   static_cast<unsigned long long>(m_nBufferPeak >> 10));
    // Makes the present counters the baseline of the next report. The running totals in
    // m_statistics are not reset.
    m_statisticsReported = m_statistics;
    m_nReportFrames = 0;
}

bool MGLOpenGLContext::SwapBuffers() {
    // Draining before the swap lets queued GL work land in the frame about to be shown; the second
    // drain picks up what other threads queued while the swap was blocking.
    ProcessPending();
    const bool bSwapped = m_pPlatform != nullptr && Platform::SwapGLBuffers(m_pPlatform);
    ProcessPending();
    return bSwapped;
}

bool MGLOpenGLContext::SetVerticalSync(bool bOn) {
    return m_pPlatform != nullptr && Platform::SetGLSwapInterval(m_pPlatform, bOn ? 1 : 0);
}

void MGLOpenGLContext::ProjectionChanged(MGLOpenGLViewState* pViewState) {
    m_pCurrentViewState = pViewState;
}

// The binding is recorded even when frame buffers are switched off. Null selects frame buffer 0,
// the context's own.
void MGLOpenGLContext::BindFrameBuffer(MGLOpenGLFrameBuffer* pFrameBuffer) {
    m_pBoundFrameBuffer = pFrameBuffer;
    if (pFrameBuffer != nullptr && g_mglglSwitch.bFrameBuffer) {
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, pFrameBuffer->GetName());
        mglCheckGLCall("glBindFramebuffer()");
    } else if (pFrameBuffer == nullptr && g_mglglSwitch.bFrameBuffer) {
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        mglCheckGLCall("glBindFramebuffer(GL_FRAMEBUFFER, 0)");
        if (g_mglglSwitch.bDrawBuffers) {
            // The draw buffer choice belongs to the bound frame buffer, so it is set only after
            // frame buffer 0 is bound.
            g_mglgl.glDrawBuffer(GL_BACK);
            mglCheckGLCall(nullptr);
        }
    }
}

// MakeCustomShader, LoadCustomShader and StoreCustomShader: with the custom
// shaders (mgl_opengl_custom_shader.cpp).

bool MGLOpenGLContext::UseProgram(MGLOpenGLShaderProgram* pProgram) {
    const GLuint nName = pProgram != nullptr ? pProgram->GetProgram() : 0;
    g_mglgl.glUseProgram(nName);
    if (!mglCheckGLCall("glUseProgram")) {
        return false;
    }
    // Setting the same program again still calls glUseProgram but is not counted as a switch. When
    // the call fails, the function has already returned and m_pCurrentProgram keeps its former
    // value.
    if (pProgram != m_pCurrentProgram) {
        ++m_statistics.nProgramSwitches;
    }
    m_pCurrentProgram = pProgram;
    return true;
}

void MGLOpenGLContext::SetDefaultProgram(uint32_t nVariant, MGLOpenGLDefaultShader* pProgram) {
    // Installing the same pointer again must stop here, or the code below would delete the program
    // it had just stored. Clearing an empty slot stops here too, and so does not mark the set as
    // installed.
    if (nVariant >= kDefaultProgramCount || m_pDefaultPrograms[nVariant] == pProgram) {
        return;
    }
    m_bDefaultProgramsInstalled = true;
    MGLOpenGLDefaultShader* pOld = m_pDefaultPrograms[nVariant];
    m_pDefaultPrograms[nVariant] = pProgram;
    if (pOld != nullptr) {
        // Drops the remembered pointer before the object is deleted, so that later comparisons in
        // UseProgram do not use a dead address.
        if (m_pCurrentProgram == pOld) {
            m_pCurrentProgram = nullptr;
        }
        // Deleting the GL program needs this context to be current; otherwise only the C++ object
        // is deleted.
        if (IsCurrent()) {
            pOld->ReleaseProgram();
        }
        delete pOld;
    }
}

void MGLOpenGLContext::ReleaseDefaultPrograms() {
    for (uint32_t n = 0; n < kDefaultProgramCount; ++n) {
        SetDefaultProgram(n, nullptr);
    }
    // Cleared after the loop, because SetDefaultProgram sets the flag again whenever it empties a
    // filled slot.
    m_bDefaultProgramsInstalled = false;
}

MGLOpenGLDefaultShader* MGLOpenGLContext::GetDefaultProgram(uint32_t nVariant) {
    if (nVariant >= kDefaultProgramCount) {
        return nullptr;
    }
    // Once anything is installed, the built-in set is ignored entirely: with only variant 0
    // installed, asking for variant 1 returns null.
    if (m_bDefaultProgramsInstalled) {
        return m_pDefaultPrograms[nVariant];
    }
    // The set is built on the context's thread only.
    if (!g_mglglSwitch.bGLSL || (!m_bDefaultShadersBuilt && !IsCurrent())) {
        return nullptr;
    }
    return GetDefaultShader(nVariant);
}

MGLOpenGLContext* MGLOpenGLContext::GetCurrentContext() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    for (MGLOpenGLContext* p = g_pFirstContext; p != nullptr; p = p->m_pNextContext) {
        if (p->IsCurrent()) {
            return p;
        }
    }
    return nullptr;
}

// The lock covers reading the list head only; the caller has to make sure that the context
// outlives its use of the pointer.
MGLOpenGLContext* MGLOpenGLContext::GetFirstContext() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    return g_pFirstContext;
}

int MGLOpenGLContext::RunProcedure(SSystem::SProcedure* pProcedure) {
    MGLOpenGLContext* pCurrent = nullptr;
    MGLOpenGLContext* pFirst = nullptr;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        for (MGLOpenGLContext* p = g_pFirstContext; p != nullptr && pCurrent == nullptr;
             p = p->m_pNextContext) {
            if (p->IsCurrent()) {
                pCurrent = p;
            }
        }
        pFirst = g_pFirstContext;
    }
    // Runs after the list lock is released, so a long procedure does not block other threads and
    // may itself use the list. The return value 0 means that it ran, whatever Run returned.
    if (pCurrent != nullptr) {
        RunAndRelease(pProcedure);
        return 0;
    }
    if (pFirst != nullptr) {
        return pFirst->PostProcedure(pProcedure, 0);
    }
    // No context at all: the procedure's GL objects went with their
    // context; it is released unrun.
    pProcedure->OnEnd();
    return 1;
}

// Images share one block per context, so a later call reuses the memory of the earlier image, and
// growth frees it without copying. Rows are packed without padding.
void MGLOpenGLContext::PrepareScratchImage(MGLImageBuffer& buffer, uint32_t nFormat, uint32_t nBits,
                                           int32_t nWidth, int32_t nHeight) {
    buffer.format = nFormat;
    buffer.depth = nBits;
    buffer.width = nWidth;
    buffer.height = nHeight;
    buffer.pitchPixel = int32_t(nBits / 8);
    buffer.pitchLine = nWidth * buffer.pitchPixel;
    const uint64_t nNeeded = uint64_t(uint32_t(buffer.pitchLine)) * uint64_t(uint32_t(nHeight));
    if (nNeeded > m_nScratchCapacity) {
        delete[] m_pScratch;
        m_pScratch = nullptr;
        uint64_t nCapacity = 65536;
        // An image of 300 by 200 at 32 bits has a row of 1,200 bytes and needs 240,000, so the
        // capacity doubles from 65,536 to 131,072 and then 262,144.
        while (nCapacity < nNeeded) {
            nCapacity *= 2;
        }
        m_pScratch = new uint8_t[nCapacity];
        m_nScratchCapacity = uint32_t(nCapacity);
    }
    m_nScratchLength = uint32_t(nNeeded);
    buffer.pImage = m_pScratch;
}

void MGLOpenGLContext::SetUnitTexture(uint32_t nUnit, void* pResource, uint32_t nTarget) {
    if (nUnit < kTextureUnits) {
        m_unitTextures[nUnit] = UnitTexture{pResource, nTarget};
    }
}

bool MGLOpenGLContext::GetUnitTextureTarget(uint32_t nUnit, uint32_t* pnTarget) {
    // An out-of-range unit counts as empty, matching SetUnitTexture, which ignores it. On false,
    // *pnTarget is left untouched.
    if (nUnit >= kTextureUnits || m_unitTextures[nUnit].pResource == nullptr) {
        return false;
    }
    *pnTarget = m_unitTextures[nUnit].nTarget;
    return true;
}

}  // namespace MirelGL
