// The OpenGL entry points and capability switches of the OpenGL back end,
// and the check that follows every OpenGL call.
//
// The back end creates no context and links no OpenGL library: every
// function it calls, OpenGL 1.1 and GLU included, is a pointer of the
// process-wide table g_mglgl, which the context supplier (MGLOpenGLContext)
// fills by name from the platform's OpenGL service. The switches say which
// families of the later functions are usable; all are false until the
// supplier sets them.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {

// X(type, name): every function of the table. OpenGL 1.1 and GLU first.
#define MGL_OPENGL_CORE_FUNCTIONS(X)                           \
    X(decltype(&::glBindTexture), glBindTexture)               \
    X(decltype(&::glBlendFunc), glBlendFunc)                   \
    X(decltype(&::glClear), glClear)                           \
    X(decltype(&::glClearColor), glClearColor)                 \
    X(decltype(&::glColor4f), glColor4f)                       \
    X(decltype(&::glColorPointer), glColorPointer)             \
    X(decltype(&::glCullFace), glCullFace)                     \
    X(decltype(&::glDeleteTextures), glDeleteTextures)         \
    X(decltype(&::glDepthFunc), glDepthFunc)                   \
    X(decltype(&::glDepthMask), glDepthMask)                   \
    X(decltype(&::glDisable), glDisable)                       \
    X(decltype(&::glDisableClientState), glDisableClientState) \
    X(decltype(&::glDrawArrays), glDrawArrays)                 \
    X(decltype(&::glDrawBuffer), glDrawBuffer)                 \
    X(decltype(&::glDrawElements), glDrawElements)             \
    X(decltype(&::glEnable), glEnable)                         \
    X(decltype(&::glEnableClientState), glEnableClientState)   \
    X(decltype(&::glFinish), glFinish)                         \
    X(decltype(&::glFlush), glFlush)                           \
    X(decltype(&::glFogf), glFogf)                             \
    X(decltype(&::glFogfv), glFogfv)                           \
    X(decltype(&::glFogi), glFogi)                             \
    X(decltype(&::glFrontFace), glFrontFace)                   \
    X(decltype(&::glGenTextures), glGenTextures)               \
    X(decltype(&::glGetError), glGetError)                     \
    X(decltype(&::glGetFloatv), glGetFloatv)                   \
    X(decltype(&::glGetIntegerv), glGetIntegerv)               \
    X(decltype(&::glGetString), glGetString)                   \
    X(decltype(&::glHint), glHint)                             \
    X(decltype(&::glLightfv), glLightfv)                       \
    X(decltype(&::glLoadIdentity), glLoadIdentity)             \
    X(decltype(&::glMaterialfv), glMaterialfv)                 \
    X(decltype(&::glMatrixMode), glMatrixMode)                 \
    X(decltype(&::glMultMatrixf), glMultMatrixf)               \
    X(decltype(&::glNormalPointer), glNormalPointer)           \
    X(decltype(&::glPixelStorei), glPixelStorei)               \
    X(decltype(&::glReadPixels), glReadPixels)                 \
    X(decltype(&::glScalef), glScalef)                         \
    X(decltype(&::glShadeModel), glShadeModel)                 \
    X(decltype(&::glTexCoordPointer), glTexCoordPointer)       \
    X(decltype(&::glTexImage2D), glTexImage2D)                 \
    X(decltype(&::glTexParameteri), glTexParameteri)           \
    X(decltype(&::glTexSubImage2D), glTexSubImage2D)           \
    X(decltype(&::glVertexPointer), glVertexPointer)           \
    X(decltype(&::glViewport), glViewport)                     \
    X(decltype(&::gluBuild2DMipmaps), gluBuild2DMipmaps)       \
    X(decltype(&::gluErrorString), gluErrorString)

#define MGL_OPENGL_LATER_FUNCTIONS(X)                                            \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                     \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                     \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                   \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                       \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                             \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                     \
    X(PFNGLDETACHSHADERPROC, glDetachShader)                                     \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                     \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                   \
    X(PFNGLPROGRAMPARAMETERIPROC, glProgramParameteri)                           \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                       \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                     \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                           \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                         \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                   \
    X(PFNGLGETATTRIBLOCATIONPROC, glGetAttribLocation)                           \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                         \
    X(PFNGLGETPROGRAMBINARYPROC, glGetProgramBinary)                             \
    X(PFNGLPROGRAMBINARYPROC, glProgramBinary)                                   \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                           \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                           \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                           \
    X(PFNGLUNIFORM3FPROC, glUniform3f)                                           \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                                           \
    X(PFNGLUNIFORM1IVPROC, glUniform1iv)                                         \
    X(PFNGLUNIFORM1FVPROC, glUniform1fv)                                         \
    X(PFNGLUNIFORM2FVPROC, glUniform2fv)                                         \
    X(PFNGLUNIFORM3FVPROC, glUniform3fv)                                         \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                         \
    X(PFNGLUNIFORMMATRIX2FVPROC, glUniformMatrix2fv)                             \
    X(PFNGLUNIFORMMATRIX3FVPROC, glUniformMatrix3fv)                             \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                             \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)               \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray)             \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                       \
    X(PFNGLVERTEXATTRIBDIVISORPROC, glVertexAttribDivisor)                       \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                               \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                               \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                         \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                         \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                         \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                         \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                                   \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                   \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, glDrawArraysInstanced)                       \
    X(PFNGLDRAWELEMENTSINSTANCEDPROC, glDrawElementsInstanced)                   \
    X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)                                       \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                   \
    X(PFNGLTEXIMAGE3DPROC, glTexImage3D)                                         \
    X(PFNGLTEXSUBIMAGE3DPROC, glTexSubImage3D)                                   \
    X(PFNGLTEXIMAGE2DMULTISAMPLEPROC, glTexImage2DMultisample)                   \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                               \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                               \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                     \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)               \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                 \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                               \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                         \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                             \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                             \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                       \
    X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC, glRenderbufferStorageMultisample) \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                       \
    X(PFNGLGETSTRINGIPROC, glGetStringi)

#define MGL_OPENGL_FUNCTIONS(X) MGL_OPENGL_CORE_FUNCTIONS(X) MGL_OPENGL_LATER_FUNCTIONS(X)

struct MGLOpenGLEntryPoints {
#define MGL_OPENGL_ENTRY(type, name) type name = nullptr;
    MGL_OPENGL_FUNCTIONS(MGL_OPENGL_ENTRY)
#undef MGL_OPENGL_ENTRY
};

// The table; null pointers until the first context fills it.
QGX_EXPORT extern MGLOpenGLEntryPoints g_mglgl;

// Capability switches beside the table.
struct MGLOpenGLSwitches {
    bool bGLSL = false;             // shader programs
    bool bProgramBinary = false;    // program binaries
    bool bInstancedAttrib = false;  // glVertexAttribDivisor
    bool bFrameBuffer = false;      // frame-buffer objects
    bool bDrawBuffers = false;      // multiple draw buffers
    bool bVertexTexture = false;    // float textures read by vertex shaders
    bool bVertexArray = false;      // vertex-array objects
    bool bInstancedDraw = false;    // glDraw*Instanced
    bool bTexture3D = false;        // glTexImage3D
    bool bMultisampleTexture = false;
};
QGX_EXPORT extern MGLOpenGLSwitches g_mglglSwitch;

// The settings of the application's environment (read by the environment
// VM from its "opengl" element) that the back end and its supplier read.
struct MGLOpenGLSettings {
    bool bAnyThread = true;           // "any_thread": any thread may make the context current
    bool bNonPowerOf2 = true;         // "non_power_of_2": allow when the driver has it
    bool bElementIndexUint = true;    // "element_index_uint": allow 32-bit indices
    bool bGL20 = true;                // "gl2_0": allow shader programs
    bool bStdGouraudShader = true;    // "std_gouraud_shader"
    bool bStdPhongShader = true;      // "std_phong_shader"
    bool bEnvMapping = true;          // "env_mapping"
    bool bEnvCubeMapping = true;      // "env_cube_mapping"
    bool bEnvSphereMapping = true;    // "env_sphere_mapping"
    bool bEnvViewportMapping = true;  // "env_viewport_mapping"
    bool bEnvRefraction = true;       // "env_refraction"
    bool bNormalMapping = true;       // "normal_mapping"
    bool bHeightMapping = true;       // "height_mapping"
    bool bSpecularMapping = true;     // "specular_mapping"
    int32_t nLimitBone = 12;          // "limit_bone"
    int32_t nLimitLight = 2;          // "limit_light"
    int32_t nLimitShadowMap = 1;      // "limit_shadowmap"
};
QGX_EXPORT extern MGLOpenGLSettings g_mglglSettings;

// Reads glGetError after an OpenGL call. No error: the label becomes the
// calling thread's last succeeded call, true. An error with a label prints
// "failed to <label> (<code>) '<gluErrorString>'" through the debug print;
// false. A null label makes the check silent. It follows every call, so its
// common path is inline.
namespace Detail {
// The calling thread's last succeeded label (the library is loaded with the
// program, so the initial-exec model serves). Constant-initialised, so a
// check stores it without asking for the thread's initialiser first.
QGX_EXPORT extern thread_local constinit const char* t_pszLastSucceededGLCall
    __attribute__((tls_model("initial-exec")));
QGX_EXPORT bool mglReportGLError(GLenum nError, const char* pszLabel);
}  // namespace Detail

inline bool mglCheckGLCall(const char* pszLabel) {
    const GLenum nError =
        g_mglgl.glGetError != nullptr ? g_mglgl.glGetError() : GLenum(GL_NO_ERROR);
    if (nError == GL_NO_ERROR) [[likely]] {
        Detail::t_pszLastSucceededGLCall = pszLabel;
        return true;
    }
    return Detail::mglReportGLError(nError, pszLabel);
}
// The calling thread's last label whose check passed, or null.
QGX_EXPORT const char* mglGetLastSucceededGLCall();

// Fills every entry of the table through pfnLookup (null where it has no
// function of that name); returns how many it found.
QGX_EXPORT uint32_t mglLoadOpenGLEntryPoints(void* (*pfnLookup)(const char* pszName));
// Clears the table and the switches (tests, and the end of the last context).
QGX_EXPORT void mglResetOpenGLEntryPoints();

}  // namespace MirelGL
