// The entry-point table, the switches and the call check.
#include "common/graphics/opengl/mgl_opengl_api.h"

#include "common/base/vsl_result.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

MGLOpenGLEntryPoints g_mglgl;
MGLOpenGLSwitches g_mglglSwitch;
MGLOpenGLSettings g_mglglSettings;

namespace Detail {

// Per thread: each thread has its own current context and its own calls.
constinit thread_local const char* t_pszLastSucceededGLCall = nullptr;

// The result is false for every error, so mglCheckGLCall can return it directly; a null label also
// leaves the last succeeded label in place.
bool mglReportGLError(GLenum nError, const char* pszLabel) {
    if (pszLabel != nullptr) {
        // Both a table without gluErrorString and a code GLU does not know end in an empty text.
        const GLubyte* pText =
            g_mglgl.gluErrorString != nullptr ? g_mglgl.gluErrorString(nError) : nullptr;
        vslDebugPrintf("failed to %s (%08X) '%s'\n", pszLabel, unsigned(nError),
                       pText != nullptr ? reinterpret_cast<const char*>(pText) : "");
        if (t_pszLastSucceededGLCall != nullptr) {
            vslTrace("last succeeded: %s\n", t_pszLastSucceededGLCall);
            // Cleared once printed, so a run of failures names the last good call only once.
            t_pszLastSucceededGLCall = nullptr;
        }
    }
    return false;
}

}  // namespace Detail

const char* mglGetLastSucceededGLCall() {
    return Detail::t_pszLastSucceededGLCall;
}

uint32_t mglLoadOpenGLEntryPoints(void* (*pfnLookup)(const char* pszName)) {
    uint32_t nFound = 0;
// A name the lookup lacks stores null over any earlier pointer, so loading again leaves no stale
// entries.
#define MGL_OPENGL_LOAD(type, name)                          \
    g_mglgl.name = reinterpret_cast<type>(pfnLookup(#name)); \
    nFound += g_mglgl.name != nullptr ? 1 : 0;
    MGL_OPENGL_FUNCTIONS(MGL_OPENGL_LOAD)
#undef MGL_OPENGL_LOAD
    return nFound;
}

void mglResetOpenGLEntryPoints() {
    // With glGetError null again, mglCheckGLCall reports success without asking OpenGL;
    // g_mglglSettings keeps its values.
    g_mglgl = MGLOpenGLEntryPoints();
    g_mglglSwitch = MGLOpenGLSwitches();
}

}  // namespace MirelGL
