/*
 * Gives a sprite off-screen images to render into, together with the render context that paints
 * them. The buffer owns its first target, an optional second target and an optional depth image,
 * while the context may be owned or borrowed. CreateImages is the one place where the images are
 * made, and it serves the sprite's CreateBuffer as well as Duplicate and Load. The sprite methods
 * take the sprite lock before they change the buffer, and CreateBuffer makes the targets the
 * sprite's own images.
 */
#include "common/sprite/mglx_sprite_buffer.h"

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSprite::Buffer, "MirelGL::MGLSprite::Buffer", MGLObject)

namespace {

const bool g_bBufferRegistered = MGLRegisterObjectClass<MGLSprite::Buffer>();

// Holds the sprite's lock until the end of the enclosing block, so it should stand first in a
// method that touches m_buffer.
#define SPRITE_LOCK() MGLSpriteLockScope spriteLock_(this, __LINE__)

}  // namespace

// ------------------------------------------------------------ render contexts

S3DRenderContextInterface* MGLSprite::Buffer::NewRenderContext(int32_t nKind) {
    // The 3D base's render-context factory: 0 and 1 the standard software
    // context, 2 the buffered software context, 3 the buffered OpenGL context
    // (null while the OpenGL back end has not installed it), any other kind
    // the standard context as well.
    return CreateRenderContext(uint32_t(nKind));
}

MGLSprite::Buffer::Buffer(int32_t nKind) : m_kind(nKind) {
    static_cast<void>(g_bBufferRegistered);
    m_pContext = NewRenderContext(nKind);
    // Ownership is claimed only for a context that exists; a kind without one leaves the pointer
    // null.
    m_bContextOwned = m_pContext != nullptr;
}

MGLSprite::Buffer::~Buffer() {
    m_target.ReleaseBuffer();
    m_target2.ReleaseBuffer();
    m_depth.ReleaseBuffer();
    // Deletes the context if it is owned and merely forgets a borrowed one.
    SetContext(nullptr, false);
}

void MGLSprite::Buffer::SetContext(S3DRenderContextInterface* pContext, bool bOwned) {
    // Passing the current context again does not delete it, so a call can change just its
    // ownership.
    if (m_bContextOwned && m_pContext != pContext) {
        delete m_pContext;
    }
    m_pContext = pContext;
    // A null context is never marked as owned.
    m_bContextOwned = pContext != nullptr && bOwned;
}

int MGLSprite::Buffer::AttachOpenGLContext(SSystem::SObject* pGLContext) {
    // The buffered OpenGL renderer (kind 3) takes it; the software ones none.
    return s3dAttachOpenGLContext(m_pContext, pGLContext);
}

MGLObject* MGLSprite::Buffer::Duplicate() {
    // The constructor makes a new context from the kind. A context installed later through
    // SetContext is not carried over to the copy.
    auto* pCopy = new Buffer(m_kind);
    if (pCopy == nullptr) {
        return nullptr;
    }
    pCopy->m_flagFillBack = m_flagFillBack;
    pCopy->m_argbFillBack = m_argbFillBack;
    MGLImageBufferInfo info;
    // A buffer without a first target gives a copy without images.
    if (m_target.GetImageBuffer() != nullptr && m_target.GetImageInfo(&info) == 0) {
        pCopy->CreateImages(info.width, info.height, info.format, info.depth, m_flagsBuffer,
                            m_flagDepth, m_flagSecond);
    }
    return pCopy;
}

int MGLSprite::Buffer::CreateImages(int32_t nWidth, int32_t nHeight, uint32_t nFormat,
                                    uint32_t nDepth, uint32_t nBufferFlags, bool bDepthImage,
                                    bool bStereo) {
    // Everything old goes before anything new is made, so after a failure the buffer has no
    // targets and both flags are off.
    m_target.ReleaseBuffer();
    m_target2.ReleaseBuffer();
    m_depth.ReleaseBuffer();
    m_flagSecond = false;
    m_flagDepth = false;
    // The stored flags include the added bit. Passing them in again, as Duplicate and Load do,
    // changes nothing, because setting a bit twice has no further effect.
    m_flagsBuffer = nBufferFlags | bufferNonPowerOf2;
    // A target without pixels cannot be rendered into.
    if (nWidth <= 0 || nHeight <= 0) {
        return 1;
    }
    MGLImageBufferInfo info = {};
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    if (m_target.CreateBuffer(&info, m_flagsBuffer, 1, 0) != 0) {
        return 1;
    }
    // The flags record what was really made, not what was asked for. CreateBuffer and Save rely on
    // this to tell whether a second target or a depth image exists.
    if (bStereo && m_target2.CreateBuffer(&info, m_flagsBuffer, 1, 0) == 0) {
        m_flagSecond = true;
    }
    if (bDepthImage) {
        // The depth image reuses the description, so its sides match those of the targets.
        info.format = formatDepth;
        info.depth = 32;
        if (m_depth.CreateBuffer(&info, m_flagsBuffer, 1, 0) == 0) {
            m_flagDepth = true;
        }
    }
    return 0;
}

int MGLSprite::Buffer::Save(SSystem::SFileInterface* pFile) {
    MGLImageBufferInfo info = {};
    if (m_target.GetImageBuffer() == nullptr || m_target.GetImageInfo(&info) != 0) {
        // Clears whatever a failed query may have filled in. Width and height are then stored as
        // 0, which Load takes to mean a buffer without targets.
        info = MGLImageBufferInfo{};
    }
    uint32_t nFlags = 0;
    if (m_flagSecond) {
        nFlags |= storedSecond;
    }
    if (m_flagDepth) {
        nFlags |= storedDepth;
    }
    if (m_flagFillBack) {
        nFlags |= storedFillBack;
    }
    // Load picks these words out by index, so the order here is part of the stored format.
    const uint32_t anWords[8] = {nFlags,
                                 static_cast<uint32_t>(m_kind),
                                 m_argbFillBack,
                                 m_flagsBuffer,
                                 info.format,
                                 info.depth,
                                 static_cast<uint32_t>(info.width),
                                 static_cast<uint32_t>(info.height)};
    for (uint32_t n : anWords) {
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    return 0;
}

int MGLSprite::Buffer::Load(SSystem::SFileInterface* pFile) {
    // All eight words are read before anything changes, so a record that ends early leaves the
    // buffer as it was.
    uint32_t an[8];
    for (uint32_t& n : an) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    const int32_t nKind = static_cast<int32_t>(an[1]);
    // The context is replaced only when the kind differs; with the same kind the present context
    // stays, including one installed from outside.
    if (nKind != m_kind) {
        SetContext(NewRenderContext(nKind), true);
        m_kind = nKind;
    }
    m_flagFillBack = (an[0] & storedFillBack) != 0;
    m_argbFillBack = an[2];
    const int32_t nWidth = static_cast<int32_t>(an[6]);
    const int32_t nHeight = static_cast<int32_t>(an[7]);
    // A buffer saved without targets has none.
    if (nWidth == 0 && nHeight == 0) {
        m_target.ReleaseBuffer();
        m_target2.ReleaseBuffer();
        m_depth.ReleaseBuffer();
        m_flagSecond = false;
        m_flagDepth = false;
        m_flagsBuffer = an[3];
        return 0;
    }
    // The images keep their own limits (sides, bytes); a description beyond
    // them fails the load.
    return CreateImages(nWidth, nHeight, an[4], an[5], an[3], (an[0] & storedDepth) != 0,
                        (an[0] & storedSecond) != 0);
}

// ------------------------------------------------------------ on the sprite

int MGLSprite::CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                            uint32_t nBufferFlags, bool bDepthImage, bool bStereo, int32_t nKind) {
    SPRITE_LOCK();
    // The kind counts only when the buffer is first made; a sprite that already has a buffer keeps
    // its context and gets new images.
    if (m_buffer == nullptr) {
        m_buffer = new Buffer(nKind);
        if (m_buffer == nullptr) {
            return 1;
        }
    }
    if (m_buffer->CreateImages(nWidth, nHeight, nFormat, nDepth, nBufferFlags, bDepthImage,
                               bStereo) != 0) {
        return 1;
    }
    m_refImage.SetObject(&m_buffer->m_target);
    // The second reference is cleared first, so that a target from an earlier stereo buffer is not
    // kept on show when the new one has none.
    m_refImage2.SetTarget(nullptr);
    if (m_buffer->m_flagSecond) {
        m_refImage2.SetObject(&m_buffer->m_target2);
    }
    return 0;
}

int MGLSprite::ReleaseBuffer() {
    SPRITE_LOCK();
    Buffer* pBuffer = m_buffer;
    // The sprite lets go of the buffer before it is destroyed, so nothing that asks the sprite
    // during the deletion finds it half gone.
    m_buffer = nullptr;
    delete pBuffer;
    return 0;
}

bool MGLSprite::IsBuffered() {
    return GetBuffer() != nullptr;
}

int MGLSprite::SetBufferOpenGLContext(SSystem::SObject* pGLContext) {
    SPRITE_LOCK();
    return m_buffer != nullptr ? m_buffer->AttachOpenGLContext(pGLContext) : 1;
}

S3DRenderContextInterface* MGLSprite::GetBufferContext() {
    // The lock ends with the call, so the pointer is good only while the buffer stays and its
    // context is not replaced.
    SPRITE_LOCK();
    return m_buffer != nullptr ? m_buffer->GetContext() : nullptr;
}

// Returns 1 when the buffer has taken ownership, otherwise 0, so the result is not an error code.
// With no buffer, an owned context is deleted here and the caller must not use it again.
int MGLSprite::SetBufferRenderContext(S3DRenderContextInterface* pContext, bool bOwned) {
    SPRITE_LOCK();
    if (m_buffer == nullptr) {
        if (bOwned) {
            delete pContext;
        }
        return 0;
    }
    m_buffer->SetContext(pContext, bOwned);
    return bOwned ? 1 : 0;
}

MGLSprite::Buffer* MGLSprite::GetBuffer() {
    return m_buffer;
}

bool MGLSprite::GetFillBackColor(uint32_t* pArgb) {
    // Locks by hand because a failed lock must be reported as false. The colour is written
    // whenever there is a buffer, even if filling is off, and is left alone when there is none.
    if (Lock(-1) != 0) {
        return false;
    }
    bool bFill = false;
    if (m_buffer != nullptr) {
        if (pArgb != nullptr) {
            *pArgb = m_buffer->m_argbFillBack;
        }
        bFill = m_buffer->m_flagFillBack;
    }
    Unlock();
    return bFill;
}

int MGLSprite::SetFillBackColor(uint32_t argb, bool bFill) {
    SPRITE_LOCK();
    if (m_buffer == nullptr) {
        return 1;
    }
    m_buffer->m_argbFillBack = argb;
    m_buffer->m_flagFillBack = bFill;
    // The clear colour shows in the rendered result, so the sprite has to be painted again.
    InvalidateBounds();
    return 0;
}

}  // namespace MirelGL
