// The OpenGL frame buffer: attachments, completeness repair, multisampling,
// pending clears, blits and deletion on the context's thread.
#include "common/graphics/opengl/mgl_opengl_frame_buffer.h"

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// Red, green, blue and alpha of a 0xAARRGGBB word as 0 to 1.
void FrameBufferClearColor(uint32_t nColor) {
    // The red, green and blue bytes need the mask because higher bits remain after the shift; the
    // shift by 24 leaves just the alpha byte. 0x80FF0000 gives red 1, green 0, blue 0 and alpha
    // 128 / 255, about 0.502.
    g_mglgl.glClearColor(float((nColor >> 16) & 0xFF) / 255.0f,
                         float((nColor >> 8) & 0xFF) / 255.0f, float(nColor & 0xFF) / 255.0f,
                         float(nColor >> 24) / 255.0f);
    mglCheckGLCall("glClearColor");
}

}  // namespace

// Works on its own copy of the name, so the frame buffer that posted it may already be destroyed
// or hold a new name when this runs. Without a loaded glDeleteFramebuffers it does nothing and
// still reports 0.
uint32_t MGLOpenGLFrameBuffer::FrameBufferDestroyer::Run() {
    if (g_mglgl.glDeleteFramebuffers != nullptr) {
        g_mglgl.glDeleteFramebuffers(1, &m_nFrameBuffer);
        mglCheckGLCall("glDeleteFramebuffers");
    }
    return 0;
}

void MGLOpenGLFrameBuffer::FrameBufferDestroyer::OnEnd() {
    // Release allocates the destroyer with new and hands it over, so nothing may use the pointer
    // after this call.
    delete this;
}

// Release queues the deletion of the name and normally clears the context reference as well. The
// steps after it cover an object that never had a name or whose Release returned early.
MGLOpenGLFrameBuffer::~MGLOpenGLFrameBuffer() {
    if (m_nFrameBuffer != 0) {
        Release();
    }
    MGLOpenGLContext* pContext = m_context.Get();
    // The context holds a plain pointer to the bound frame buffer, which would dangle once this
    // object is gone.
    if (pContext != nullptr && pContext->m_pBoundFrameBuffer == this) {
        pContext->m_pBoundFrameBuffer = nullptr;
    }
    m_drawBuffers.clear();
    m_context.Detach();
    Unlink();
}

// A second call on an existing object changes nothing and reports success. The object belongs to
// the context that is current at the first successful call.
int MGLOpenGLFrameBuffer::Create() {
    if (m_nFrameBuffer != 0) {
        return 0;
    }
    if (!g_mglglSwitch.bFrameBuffer) {
        return 1;
    }
    g_mglgl.glGenFramebuffers(1, &m_nFrameBuffer);
    if (!mglCheckGLCall("glGenFramebuffers(1)")) {
        // Back to 0, so that a later call tries again and Release does not delete a name that was
        // never made.
        m_nFrameBuffer = 0;
        return 1;
    }
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    m_context.SetObject(pContext);
    // Joining the context's notification list is what brings OnDeviceLost here; the check keeps
    // the object from being added twice. Without a current context the name exists but m_context
    // is empty, and Attach then returns without doing anything.
    if (pContext != nullptr && !IsLinked()) {
        pContext->AddNotify(this);
    }
    return 0;
}

GLenum MGLOpenGLFrameBuffer::TargetOf(const MGLOpenGLTextureBuffer* pBuffer) {
    if (pBuffer == nullptr || pBuffer->m_pLastImage == nullptr) {
        return GL_TEXTURE_2D;
    }
    const MGLImageBuffer* pRecord = pBuffer->m_pLastImage;
    MGLOpenGLTextureFormat format;
    // An image that is a part of another one takes its format, and so its target, from the parent.
    mglGetTextureFormat(&format, pRecord->pParent != nullptr ? pRecord->pParent : pRecord);
    return format.nTarget;
}

// Clears the point for both kinds of attachment, since either a texture or a render buffer may sit
// there. It acts on the frame buffer bound at m_nBindTarget, so this one has to be bound first.
void MGLOpenGLFrameBuffer::DetachPoint(GLenum nPoint) {
    g_mglgl.glFramebufferTexture2D(m_nBindTarget, nPoint, GL_TEXTURE_2D, 0, 0);
    mglCheckGLCall("glFramebufferTexture2D(,,,0)");
    g_mglgl.glFramebufferRenderbuffer(m_nBindTarget, nPoint, GL_RENDERBUFFER, 0);
    mglCheckGLCall("glFramebufferRenderbuffer(,,GL_RENDERBUFFER,0)");
}

// A texture takes precedence over a render buffer when the resource has both, and nTarget matters
// for textures only. A null resource, or one with neither name, empties the point, so no image of
// an earlier draw stays attached.
void MGLOpenGLFrameBuffer::AttachResource(MGLOpenGLTextureBuffer::GLResource* pResource,
                                          GLenum nPoint, GLenum nTarget) {
    if (pResource != nullptr && pResource->m_nTexture != 0) {
        g_mglgl.glFramebufferTexture2D(m_nBindTarget, nPoint, nTarget, pResource->m_nTexture, 0);
        mglCheckGLCall("glFramebufferTexture2D()");
    } else if (pResource != nullptr && pResource->m_nRenderBuffer != 0) {
        g_mglgl.glFramebufferRenderbuffer(m_nBindTarget, nPoint, GL_RENDERBUFFER,
                                          pResource->m_nRenderBuffer);
        mglCheckGLCall("glFramebufferRenderbuffer(,,GL_RENDERBUFFER)");
    } else {
        g_mglgl.glFramebufferTexture2D(m_nBindTarget, nPoint, nTarget, 0, 0);
        mglCheckGLCall("glFramebufferTexture2D(,,,0)");
        g_mglgl.glFramebufferRenderbuffer(m_nBindTarget, nPoint, GL_RENDERBUFFER, 0);
        mglCheckGLCall("glFramebufferRenderbuffer(,,GL_RENDERBUFFER,0)");
    }
}

// Binds this frame buffer, sets both main points, repairs an incomplete combination, drops further
// colour buffers, and then carries out the pending clears. The clears come last because glClear
// works on what is attached at that moment.
void MGLOpenGLFrameBuffer::Attach(MGLOpenGLTextureBuffer* pColor, MGLOpenGLTextureBuffer* pDepth) {
    if (!g_mglglSwitch.bFrameBuffer) {
        return;
    }
    // The frame buffer is made on first use; if that fails, the call leaves OpenGL as it was.
    if (m_nFrameBuffer == 0 && (Create() != 0 || m_nFrameBuffer == 0)) {
        return;
    }
    MGLOpenGLContext* pContext = m_context.Get();
    if (pContext == nullptr) {
        return;
    }
    // The attach calls, the status check and the clear below all act on the bound frame buffer, so
    // the binding comes first.
    pContext->BindFrameBuffer(this);
    m_bMultisample = 0;
    MGLOpenGLTextureBuffer::GLResource* pColorResource =
        pColor != nullptr ? pColor->GetResource(pContext) : nullptr;
    MGLOpenGLTextureBuffer::GLResource* pDepthResource =
        pDepth != nullptr ? pDepth->GetResource(pContext) : nullptr;
    const GLenum nColorTarget = TargetOf(pColor);
    const GLenum nDepthTarget = TargetOf(pDepth);
    // One multisampled attachment is enough to ask for multisampling in the whole frame buffer.
    if (nColorTarget == GL_TEXTURE_2D_MULTISAMPLE || nDepthTarget == GL_TEXTURE_2D_MULTISAMPLE) {
        m_bMultisample = 1;
    }
    AttachResource(pColorResource, GL_COLOR_ATTACHMENT0, nColorTarget);
    AttachResource(pDepthResource, GL_DEPTH_ATTACHMENT, nDepthTarget);
    // With both images null, as Unbind passes them, there is nothing to check: a frame buffer
    // without attachments counts as incomplete, and no image is there to repair.
    if (pColorResource != nullptr || pDepthResource != nullptr) {
        GLenum nStatus = g_mglgl.glCheckFramebufferStatus(m_nBindTarget);
        if (nStatus != GL_FRAMEBUFFER_COMPLETE) {
            vslDebugPrintf("glCheckFramebufferStatus() => %08X\n", unsigned(nStatus));
            bool bDepthTried = false;
            // Depth is tried first, and colour only if the status is still incomplete afterwards.
            // A resource that already has a render buffer is not rebuilt, and without a last image
            // there is nothing to build one from.
            if (pDepthResource != nullptr && pDepthResource->m_nRenderBuffer == 0 &&
                pDepth->m_pLastImage != nullptr) {
                bDepthTried = true;
                vslDebugPrintf("re-create OpenGL renderbuffer for depth.\n");
                pDepth->CreateRenderBuffer(pDepthResource, pDepth->m_pLastImage);
                AttachResource(pDepthResource, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D);
                nStatus = g_mglgl.glCheckFramebufferStatus(m_nBindTarget);
            }
            if (nStatus != GL_FRAMEBUFFER_COMPLETE) {
                if (bDepthTried) {
                    vslDebugPrintf("glCheckFramebufferStatus() => %08X\n", unsigned(nStatus));
                }
                if (pColorResource != nullptr && pColorResource->m_nRenderBuffer == 0 &&
                    pColor->m_pLastImage != nullptr) {
                    vslDebugPrintf("re-create OpenGL renderbuffer for color.\n");
                    pColor->CreateRenderBuffer(pColorResource, pColor->m_pLastImage);
                    AttachResource(pColorResource, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D);
                    nStatus = g_mglgl.glCheckFramebufferStatus(m_nBindTarget);
                    // If both repairs fail, the status is only logged and the method carries on
                    // with the incomplete frame buffer.
                    if (nStatus != GL_FRAMEBUFFER_COMPLETE) {
                        vslDebugPrintf("glCheckFramebufferStatus() => %08X\n", unsigned(nStatus));
                    }
                }
            }
        }
    }
    if (g_mglgl.glDrawBuffers != nullptr) {
        const GLenum nFirst = GL_COLOR_ATTACHMENT0;
        g_mglgl.glDrawBuffers(1, &nFirst);
        mglCheckGLCall("glDrawBuffers(1)");
    }
    // Further colour images of an earlier use are dropped here, so AttachColorBuffers has to be
    // called after Attach, not before.
    DetachColorBuffers();
    // The context remembers the state of GL_MULTISAMPLE, so OpenGL is called just when it changes.
    if (m_bMultisample != pContext->m_bMultisample) {
        if (m_bMultisample != 0) {
            g_mglgl.glEnable(GL_MULTISAMPLE);
            mglCheckGLCall("glEnable(GL_MULTISAMPLE)");
        } else {
            g_mglgl.glDisable(GL_MULTISAMPLE);
            mglCheckGLCall("glDisable(GL_MULTISAMPLE)");
        }
        pContext->m_bMultisample = m_bMultisample;
    }
    GLbitfield nClear = 0;
    if (pColorResource != nullptr && pColorResource->m_bClearPending != 0) {
        // Resetting the flag makes the clear happen once; attaching the same image again keeps
        // what was drawn into it.
        pColorResource->m_bClearPending = 0;
        FrameBufferClearColor(pColorResource->m_nClearColor);
        nClear |= GL_COLOR_BUFFER_BIT;
    }
    if (pDepthResource != nullptr && pDepthResource->m_bClearPending != 0) {
        // glClear leaves the depth buffer untouched while depth writes are masked off, and an
        // earlier draw may have left them off.
        g_mglgl.glDepthMask(GL_TRUE);
        mglCheckGLCall("glDepthMask(GL_TRUE)");
        pDepthResource->m_bClearPending = 0;
        nClear |= GL_DEPTH_BUFFER_BIT;
    }
    if (nClear != 0) {
        g_mglgl.glClear(nClear);
        mglCheckGLCall("glClear");
    }
}

// Rebuilds the draw buffer list with the main colour image first. A null entry leaves its point
// empty and is left out of the list: for images A, null, B the list holds attachments 0, 1 and 3,
// so fragment output 2 goes to attachment 3.
void MGLOpenGLFrameBuffer::AttachColorBuffers(MGLOpenGLTextureBuffer* const* ppBuffers,
                                              uint32_t nCount) {
    MGLOpenGLContext* pContext = m_context.Get();
    if (pContext == nullptr) {
        return;
    }
    const uint32_t nOld = uint32_t(m_drawBuffers.size());
    m_drawBuffers.assign(1, GL_COLOR_ATTACHMENT0);
    for (uint32_t i = 0; i < nCount; ++i) {
        const GLenum nPoint = GL_COLOR_ATTACHMENT1 + i;
        MGLOpenGLTextureBuffer* pBuffer = ppBuffers != nullptr ? ppBuffers[i] : nullptr;
        MGLOpenGLTextureBuffer::GLResource* pResource =
            pBuffer != nullptr ? pBuffer->GetResource(pContext) : nullptr;
        if (pResource != nullptr) {
            AttachResource(pResource, nPoint, TargetOf(pBuffer));
            m_drawBuffers.push_back(nPoint);
        } else {
            DetachPoint(nPoint);
        }
    }
    // Empties points left from a longer earlier list. With 4 old entries and nCount 1, the loop
    // detaches points 2 to 4.
    for (uint32_t i = nCount + 1; nCount < nOld && i <= nOld; ++i) {
        DetachPoint(GL_COLOR_ATTACHMENT0 + i);
    }
    if (g_mglgl.glDrawBuffers != nullptr) {
        g_mglgl.glDrawBuffers(GLsizei(m_drawBuffers.size()), m_drawBuffers.data());
        mglCheckGLCall("glDrawBuffers");
    }
}

// Does nothing while the list is empty, which lets Attach call it each time. The frame buffer has
// to be bound, as for DetachPoint.
void MGLOpenGLFrameBuffer::DetachColorBuffers() {
    for (uint32_t i = 0; i < m_drawBuffers.size(); ++i) {
        DetachPoint(GL_COLOR_ATTACHMENT1 + i);
    }
    m_drawBuffers.clear();
}

void MGLOpenGLFrameBuffer::Unbind() {
    if (!g_mglglSwitch.bFrameBuffer || !g_mglglSwitch.bDrawBuffers) {
        return;
    }
    if (!m_drawBuffers.empty()) {
        const GLenum nFirst = GL_COLOR_ATTACHMENT0;
        g_mglgl.glDrawBuffers(1, &nFirst);
        mglCheckGLCall("glDrawBuffers(1)");
        DetachColorBuffers();
    }
    if (m_nFrameBuffer != 0) {
        // Attaching nothing takes the images off both main points, so this frame buffer no longer
        // refers to them. It also turns multisampling off if the context had it on.
        Attach(nullptr, nullptr);
    }
    if (MGLOpenGLContext* pCurrent = MGLOpenGLContext::GetCurrentContext()) {
        pCurrent->BindFrameBuffer(nullptr);
    }
}

bool MGLOpenGLFrameBuffer::BlitTo(GLuint nDestination, int32_t sx0, int32_t sy0, int32_t sx1,
                                  int32_t sy1, int32_t dx0, int32_t dy0, int32_t dx1, int32_t dy1) {
    MGLOpenGLContext* pContext = m_context.Get();
    // The context's flag is read but not changed by the direct glDisable below, so it has to be
    // matched again after the copy.
    const bool bMultisample = pContext != nullptr && pContext->m_bMultisample != 0;
    g_mglgl.glDisable(GL_MULTISAMPLE);
    mglCheckGLCall("glDisable(GL_MULTISAMPLE)");
    g_mglgl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_nFrameBuffer);
    mglCheckGLCall("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER)");
    g_mglgl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, nDestination);
    mglCheckGLCall("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER)");
    // Only colour is copied, and the linear filter takes effect when the two rectangles differ in
    // size.
    g_mglgl.glBlitFramebuffer(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, GL_COLOR_BUFFER_BIT,
                              GL_LINEAR);
    mglCheckGLCall("glBlitFramebuffer(,,,,,,,,GL_COLOR_BUFFER_BIT,GL_NEAREST)");
    g_mglgl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    mglCheckGLCall("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER,0)");
    g_mglgl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    mglCheckGLCall("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER,0)");
    if (bMultisample) {
        g_mglgl.glEnable(GL_MULTISAMPLE);
        mglCheckGLCall("glEnable(GL_MULTISAMPLE)");
    }
    // The two bindings to 0 also replaced the normal binding, so this frame buffer is bound again
    // for the drawing that follows. The context's record of the bound frame buffer is not touched
    // here.
    g_mglgl.glBindFramebuffer(m_nBindTarget, m_nFrameBuffer);
    return mglCheckGLCall("glBindFramebuffer()");
}

// Gives the name to a destroyer and clears the member at once, so a second call does nothing and
// Create can make a new frame buffer later.
void MGLOpenGLFrameBuffer::Release() {
    if (m_nFrameBuffer == 0 || !g_mglglSwitch.bFrameBuffer) {
        return;
    }
    auto* pDestroyer = new FrameBufferDestroyer(m_nFrameBuffer);
    m_nFrameBuffer = 0;
    MGLOpenGLContext* pContext = m_context.Get();
    if (pContext != nullptr) {
        Unlink();
        if (pContext->m_pBoundFrameBuffer == this) {
            pContext->m_pBoundFrameBuffer = nullptr;
        }
    }
    // The destroyer is handed over here, and its OnEnd frees it. The context may be null at this
    // point.
    mglPostGLDestroyer(pContext, pDestroyer);
    m_bMultisample = 0;
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (m_context.GetTarget() != nullptr) {
        m_context.Detach();
    }
}

void MGLOpenGLFrameBuffer::OnDeviceLost(S3DRenderDevice* pDevice) {
    // The loss of another device does not release this frame buffer, but the object leaves the
    // notification list in either case.
    if (pDevice == static_cast<S3DRenderDevice*>(m_context.Get())) {
        Release();
    }
    Unlink();
}

}  // namespace MirelGL
