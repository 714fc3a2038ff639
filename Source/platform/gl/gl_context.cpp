// The OpenGL context service: chooses the platform and loads the module on
// first use (see gl_context.h).
#include "platform/gl/gl_context.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/backend_module.h"
#include "platform/gl/gl_backend.h"

namespace Platform {

namespace {

// One instance serves the whole process and its mutex guards all three fields. A null backend with
// tried set means the load failed, and error then keeps the reason for later callers.
struct ServiceState {
    std::mutex mutex;
    GLBackend* backend = nullptr;  // kept once loaded: contexts may outlive a reset
    bool tried = false;
    std::string error;
};

// The state is allocated once and never deleted, so calls made during program exit still find a
// live mutex.
ServiceState& State() {
    static auto* state = new ServiceState();
    return *state;
}

// Loads the module at the first call and answers later calls from the stored result. The lock is
// held throughout, so two threads making their first context cannot both load it.
GLBackend* Backend(std::string* error) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.backend == nullptr && !state.tried) {
        // Set before the attempt, so a failed load is not repeated by each new context;
        // ResetGLServiceForTesting allows another try.
        state.tried = true;
        std::string why;
        auto open = reinterpret_cast<GLBackendOpen>(
            FindBackendModuleEntry("gl", "qgxPlatformGLOpen", &why));
        if (open == nullptr) {
            state.error = why;
        } else {
            char text[256] = {};
            // The module compares this version with its own and answers null with a text when they
            // differ.
            state.backend = open(kGLModuleVersion, text, sizeof text);
            if (state.backend == nullptr) {
                state.error = text;
            }
        }
    }
    if (state.backend == nullptr && error != nullptr) {
        *error = state.error;
    }
    return state.backend;
}

// The backend when it is loaded already; never loads it.
GLBackend* LoadedBackend() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.backend;
}

}  // namespace

// Reads the environment at each call, so the answer can change between contexts. An unknown choice
// such as "foo" is ignored and DISPLAY decides; an empty DISPLAY counts as unset.
GLBackendKind SelectedGLBackend() {
    const char* pChoice = std::getenv("QGX_GL_BACKEND");
    if (pChoice != nullptr && std::strcmp(pChoice, "surfaceless") == 0) {
        return GLBackendKind::kSurfaceless;
    }
    if (pChoice != nullptr && std::strcmp(pChoice, "x11") == 0) {
        return GLBackendKind::kX11;
    }
    const char* pDisplay = std::getenv("DISPLAY");
    return pDisplay != nullptr && pDisplay[0] != '\0' ? GLBackendKind::kX11
                                                      : GLBackendKind::kSurfaceless;
}

std::string GLBackendError() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.error;
}

// The backend writes its reason through the pointer without a null check, so it gets a local
// string, copied out only when creation fails and the caller asked for it.
GLContext* CreateGLContext(const GLContextParams& params, std::string* error) {
    GLBackend* backend = Backend(error);
    if (backend == nullptr) {
        return nullptr;
    }
    std::string why;
    GLContext* context = backend->Create(params, SelectedGLBackend(), &why);
    if (context == nullptr && error != nullptr) {
        *error = why;
    }
    return context;
}

namespace {

// The calling thread's current context as this service last made or read
// it, valid while no context has been destroyed since (asking the driver
// costs a system call in some dispatch libraries, and commits ask on every
// call).
std::atomic<uint64_t> g_nGLContextGeneration{1};
thread_local GLContext* t_pCachedCurrentGLContext = nullptr;
// The generation counter starts at 1 and only grows, so 0 marks the cache as empty.
thread_local uint64_t t_nCachedGLContextGeneration = 0;

}  // namespace

// Raising the generation makes the cached pointers of other threads stale too, since one of them
// may name the context that ends here.
void DestroyGLContext(GLContext* context) {
    GLBackend* backend = LoadedBackend();
    if (backend != nullptr && context != nullptr) {
        g_nGLContextGeneration.fetch_add(1, std::memory_order_acq_rel);
        t_nCachedGLContextGeneration = 0;
        backend->Destroy(context);
    }
}

GLContextInfo GetGLContextInfo(GLContext* context) {
    GLBackend* backend = LoadedBackend();
    return backend != nullptr && context != nullptr ? backend->Info(context) : GLContextInfo{};
}

// Without a loaded backend no context can be current, so asking for none succeeds and anything
// else fails.
bool MakeGLContextCurrent(GLContext* context) {
    GLBackend* backend = LoadedBackend();
    const bool ok = backend != nullptr ? backend->MakeCurrent(context) : context == nullptr;
    t_nCachedGLContextGeneration = 0;  // read again from the driver
    return ok;
}

GLContext* CurrentGLContext() {
    if (t_nCachedGLContextGeneration == g_nGLContextGeneration.load(std::memory_order_acquire)) {
        return t_pCachedCurrentGLContext;
    }
    // Read before the driver is asked: a context destroyed meanwhile raises the counter, and the
    // older number stored below then fails the comparison at the next call.
    const uint64_t generation = g_nGLContextGeneration.load(std::memory_order_acquire);
    GLBackend* backend = LoadedBackend();
    GLContext* context = backend != nullptr ? backend->Current() : nullptr;
    t_pCachedCurrentGLContext = context;
    t_nCachedGLContextGeneration = generation;
    return context;
}

bool SwapGLBuffers(GLContext* context) {
    GLBackend* backend = LoadedBackend();
    return backend != nullptr && context != nullptr && backend->Swap(context);
}

bool SetGLSwapInterval(GLContext* context, int32_t interval) {
    GLBackend* backend = LoadedBackend();
    return backend != nullptr && context != nullptr && backend->SwapInterval(context, interval);
}

void* GetGLProcAddress(const char* name) {
    GLBackend* backend = LoadedBackend();
    return backend != nullptr && name != nullptr ? backend->ProcAddress(name) : nullptr;
}

// Clears a failed attempt so that the next use tries again; a backend that did load stays in
// place.
void ResetGLServiceForTesting() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.backend == nullptr) {
        state.tried = false;
        state.error.clear();
    }
}

}  // namespace Platform
