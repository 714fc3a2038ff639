// The OpenGL mirror of an image buffer record: one texture (or render
// buffer) per OpenGL context, chosen from the image's format and flags,
// brought up to date band by band or rectangle by rectangle, with mip
// levels, an RGBA fallback for drivers that refuse BGRA, and z values
// turned into depth values and back. GL names are deleted on the thread of
// the context that made them.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/system/s_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class MGLOpenGLContext;

// Target, internal format, pixel format and pixel type of a root record.
struct MGLOpenGLTextureFormat {
    GLenum nTarget = GL_TEXTURE_2D;
    GLenum nInternalFormat = GL_BGRA;
    GLenum nFormat = GL_BGRA;
    GLenum nType = GL_UNSIGNED_BYTE;

    bool IsCubeFace() const;
    bool IsColorFormat() const;
    bool IsFloatFormat() const;
};

// Fills the format for the root record: 0, or 1 for a colour type that has
// no table entry (the start values stay).
QGX_EXPORT int mglGetTextureFormat(MGLOpenGLTextureFormat* pFormat, const MGLImageBuffer* pRoot);
// The cube face of bits 12 to 14 of the record flags.
QGX_EXPORT GLenum mglGetCubeFaceTarget(uint32_t nFace);

// Hands a procedure that deletes GL objects to the context they belong to:
// run at once where the context is current (also while it ends), else
// queued for its thread; without a context, to any context
// (MGLOpenGLContext::RunProcedure). The procedure is released either way.
QGX_EXPORT void mglPostGLDestroyer(MGLOpenGLContext* pContext, SSystem::SProcedure* pProcedure);

// While set, BGRA colour textures are made with the RGBA internal format;
// it clears itself after 128 uploads that needed the fallback succeeded.
QGX_EXPORT extern uint8_t g_flagTextureRGBAFallback;
QGX_EXPORT extern uint32_t g_nTextureRGBAFallbackCount;
constexpr uint32_t kTextureRGBAFallbackUploads = 128;

class QGX_EXPORT MGLOpenGLTextureBuffer : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLOpenGLTextureBuffer)
public:
    // One context's GL objects.
    class QGX_EXPORT GLResource : public S3DRenderDevice::Notify {
    public:
        GLResource(MGLOpenGLTextureBuffer* pOwner, MGLOpenGLContext* pContext);
        // Hands the GL names to a destroyer on the context's thread.
        ~GLResource() override;
        void OnDeviceLost(S3DRenderDevice* pDevice) override;

        MGLOpenGLContext* GetContext() const { return m_context.Get(); }

        MGLOpenGLTextureBuffer* m_pOwner;
        GLResource* m_pNextResource = nullptr;
        SSystem::SSmartReference<MGLOpenGLContext> m_context;
        uint8_t m_bCreated = 0;
        uint8_t m_bClearPending = 0;
        uint8_t m_bUploadPending = 0;
        uint8_t m_bMipmapped = 0;
        int32_t m_nLinearAllowed = 1;
        MGLRect m_rectDirty{0, 0, 0, 0};
        uint32_t m_nClearColor = 0;
        GLuint m_nTexture = 0;
        GLuint m_nRenderBuffer = 0;
        GLenum m_nTarget = GL_TEXTURE_2D;
        GLenum m_nFilter = GL_LINEAR;
        GLenum m_nWrap = GL_CLAMP_TO_EDGE;
        uint32_t m_nConvertedFormat = 0;
        MGLImageBufferInfo m_infoStorage{};
        int32_t m_nLayerCount = 1;
        // What CreateTexture added to the context's texture bytes.
        uint64_t m_nTextureBytes = 0;
    };

    // Deletes a texture and a render buffer on the context's thread and
    // takes their bytes off the context's count; deletes itself at its end.
    class QGX_EXPORT TextureDestroyer : public SSystem::SProcedure {
    public:
        TextureDestroyer(MGLOpenGLContext* pContext, GLuint nTexture, GLuint nRenderBuffer,
                         uint64_t nBytes);
        uint32_t Run() override;
        void OnEnd() override;

        SSystem::SSmartReference<MGLOpenGLContext> m_context;
        GLuint m_nTexture, m_nRenderBuffer;
        uint64_t m_nBytes;
    };

    MGLOpenGLTextureBuffer();
    ~MGLOpenGLTextureBuffer() override;

    int NotifyParameter(MGLImageBuffer* pBuffer, uint32_t nValue) override;
    int NotifyModified(MGLImageBuffer* pBuffer, const MGLRect* pRect) override;
    int CommitBuffer(MGLImageBuffer* pBuffer) override;
    int ReadBackBuffer(MGLImageBuffer* pBuffer, uint32_t nReserved) override;
    int RequestMipmap() override;
    bool ReleaseOnReformat(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnImageRelease(MGLImageObject* pImage) override;

    // The context's resource, made and linked at the end when missing;
    // null without a context.
    GLResource* GetResource(MGLOpenGLContext* pContext);
    void RemoveResource(GLResource* pResource);

    // Texture (or, failing, nothing) for the record on the current context.
    void CreateTexture(GLResource* pResource, MGLImageBuffer* pRecord);
    void CreateRenderBuffer(GLResource* pResource, MGLImageBuffer* pRecord);

    GLResource* m_pResources = nullptr;
    MGLImageBuffer* m_pLastImage = nullptr;
    GLResource* m_pLastResource = nullptr;
    uint8_t m_bMipmapRequested = 0;
};

// The image's texture buffer on the context, committed, with the image's
// rectangle in the texture; made and attached when the image has none.
QGX_EXPORT MGLOpenGLTextureBuffer* mglGetImageTexture(MGLOpenGLContext* pContext,
                                                      MGLImageObject* pImage, MGLRect* pRect);
// The last resource of the image's texture buffer, or null.
QGX_EXPORT MGLOpenGLTextureBuffer::GLResource* mglGetImageTextureResource(
    MGLOpenGLContext* pContext, MGLImageObject* pImage, MGLRect* pRect);
// Turns an RGB record's root into RGBA order in place (unless it already is)
// and gives the records from this one up to the root the new format.
QGX_EXPORT void mglConvertImageToRGBA(MGLImageBuffer* pBuffer);

}  // namespace MirelGL
