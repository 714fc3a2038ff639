// The entry-point table, the switches and the call check.
#include "common/mirelgl/opengl/mgl_opengl_api.h"

#include "common/base/vsl_result.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

MGLOpenGLEntryPoints g_mglgl;
MGLOpenGLSwitches g_mglglSwitch;
MGLOpenGLSettings g_mglglSettings;

namespace {
// Per thread: each thread has its own current context and its own calls.
thread_local const char* t_pszLastSucceeded = nullptr;
}  // namespace

bool mglCheckGLCall(const char* pszLabel) {
    // Without a loaded glGetError the call counts as successful, so checks made before loading
    // pass.
    const GLenum nError = g_mglgl.glGetError != nullptr ? g_mglgl.glGetError() : GL_NO_ERROR;
    if (nError == GL_NO_ERROR) {
        // The pointer is kept, not the text, so a label must outlive the thread's later checks, as
        // a string literal does.
        t_pszLastSucceeded = pszLabel;
        return true;
    }
    if (pszLabel != nullptr) {
        const GLubyte* pText =
            g_mglgl.gluErrorString != nullptr ? g_mglgl.gluErrorString(nError) : nullptr;
        vslDebugPrintf("failed to %s (%08X) '%s'\n", pszLabel, unsigned(nError),
                       pText != nullptr ? reinterpret_cast<const char*>(pText) : "");
        if (t_pszLastSucceeded != nullptr) {
            vslTrace("last succeeded: %s\n", t_pszLastSucceeded);
            // Cleared so that a run of failures reports the last good call once; a failure with a
            // null label leaves it in place.
            t_pszLastSucceeded = nullptr;
        }
    }
    return false;
}

const char* mglGetLastSucceededGLCall() {
    return t_pszLastSucceeded;
}

uint32_t mglLoadOpenGLEntryPoints(void* (*pfnLookup)(const char* pszName)) {
    uint32_t nFound = 0;
// Each listed name serves both as the member to fill and, through #name, as the string looked up.
#define MGL_OPENGL_LOAD(type, name)                          \
    g_mglgl.name = reinterpret_cast<type>(pfnLookup(#name)); \
    nFound += g_mglgl.name != nullptr ? 1 : 0;
    MGL_OPENGL_FUNCTIONS(MGL_OPENGL_LOAD)
#undef MGL_OPENGL_LOAD
    return nFound;
}

void mglResetOpenGLEntryPoints() {
    // Pointers and switches return to their defaults, while g_mglglSettings is kept.
    g_mglgl = MGLOpenGLEntryPoints();
    g_mglglSwitch = MGLOpenGLSwitches();
}

}  // namespace MirelGL
