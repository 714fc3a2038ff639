// A frame-buffer object of one OpenGL context that draws into the textures
// (or render buffers) of images: a colour image, a depth image and further
// colour images. Attaching checks completeness and repairs it with render
// buffers, follows the attachments' multisampling and carries out the
// clears the images have pending.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/system/s_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;

class QGX_EXPORT MGLOpenGLFrameBuffer : public S3DRenderDevice::Notify {
public:
    // Deletes a frame-buffer name on the context's thread; deletes itself
    // at its end.
    class QGX_EXPORT FrameBufferDestroyer : public SSystem::SProcedure {
    public:
        explicit FrameBufferDestroyer(GLuint nFrameBuffer) : m_nFrameBuffer(nFrameBuffer) {}
        uint32_t Run() override;
        void OnEnd() override;
        GLuint m_nFrameBuffer;
    };

    MGLOpenGLFrameBuffer() = default;
    ~MGLOpenGLFrameBuffer() override;

    // 0 when the object exists or was made on the current context; 1 when
    // frame-buffer objects are not available or generation failed.
    int Create();
    // Attaches the colour and depth images' textures (either may be null).
    void Attach(MGLOpenGLTextureBuffer* pColor, MGLOpenGLTextureBuffer* pDepth);
    // Further colour attachments at GL_COLOR_ATTACHMENT1 on.
    void AttachColorBuffers(MGLOpenGLTextureBuffer* const* ppBuffers, uint32_t nCount);
    void DetachColorBuffers();
    void Unbind();
    void AttachResource(MGLOpenGLTextureBuffer::GLResource* pResource, GLenum nPoint,
                        GLenum nTarget);
    // Copies a rectangle into another frame buffer; the last check's result.
    bool BlitTo(GLuint nDestination, int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1,
                int32_t dx0, int32_t dy0, int32_t dx1, int32_t dy1);
    void Release();
    void OnDeviceLost(S3DRenderDevice* pDevice) override;

    MGLOpenGLContext* GetContext() const { return m_context.Get(); }
    GLuint GetName() const { return m_nFrameBuffer; }

    SSystem::SSmartReference<MGLOpenGLContext> m_context;
    GLuint m_nFrameBuffer = 0;
    GLenum m_nBindTarget = GL_FRAMEBUFFER;
    uint8_t m_bMultisample = 0;
    std::vector<GLenum> m_drawBuffers;

private:
    // The texture target of a texture buffer's last image; GL_TEXTURE_2D
    // without one.
    static GLenum TargetOf(const MGLOpenGLTextureBuffer* pBuffer);
    void DetachPoint(GLenum nPoint);
};

}  // namespace MirelGL
