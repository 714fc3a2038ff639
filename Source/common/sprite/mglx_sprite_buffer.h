// A sprite's off-screen buffer: the target image its children are rendered
// into (and a second target for the other eye of a stereo view), an
// optional depth image, the clear colour, and the render context that
// paints into them.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DRenderContextInterface;

// Render-context kinds of a buffer.
enum : int32_t {
    renderContextStandard = 0,  // 0 and 1: the standard software context
    renderContextSoftware = 1,
    renderContextBufferedSoftware = 2,  // the buffered software context
    renderContextBufferedOpenGL = 3,    // the buffered OpenGL context
    // any other value: the polygon interface (a standard context over a new
    // render engine)
};

class QGX_EXPORT MGLSprite::Buffer : public MGLObject {
    VSL_DECLARE_DYNAMIC(Buffer)
public:
    // Stored flags.
    enum : uint32_t {
        storedSecond = 0x1,
        storedDepth = 0x2,
        storedFillBack = 0x4,
    };

    explicit Buffer(int32_t nKind = renderContextSoftware);
    ~Buffer() override;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // A new buffer of the same kind and clear settings, with new targets of
    // the same description and flags (pixels are not copied).
    MGLObject* Duplicate() override;
    // Eight 32-bit words: flags, kind, fill colour, buffer flags, and the
    // first target's format, depth, width and height.
    int Save(SSystem::SFileInterface* pFile) override;
    // Reads the eight words and makes the targets they describe; 1 when the
    // stream ends early or the description is beyond what images allow.
    int Load(SSystem::SFileInterface* pFile) override;

    // (Re)makes the targets: 0, or 1 when the first target cannot be made
    // (a side of 0 or less included).
    // A second target or depth image that cannot be made is left out.
    int CreateImages(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                     uint32_t nBufferFlags, bool bDepthImage, bool bStereo);

    // The render context of a kind, owned by the caller, or null.
    static S3DRenderContextInterface* NewRenderContext(int32_t nKind);

    // The render context (null when none could be made).
    S3DRenderContextInterface* GetContext() const { return m_pContext; }
    // Replaces the render context (an owned old one dies).
    void SetContext(S3DRenderContextInterface* pContext, bool bOwned);
    // Attaches an OpenGL context to the render context: 0 attached, 1 when
    // the render context takes none, 3 when the object is not an OpenGL
    // context.
    int AttachOpenGLContext(SSystem::SObject* pGLContext);

    int32_t m_kind;
    bool m_flagSecond = false;
    bool m_flagDepth = false;
    bool m_flagFillBack = true;
    uint32_t m_argbFillBack = 0;
    uint32_t m_flagsBuffer = 0;
    MGLImage m_target;
    MGLImage m_target2;
    MGLImage m_depth;

private:
    S3DRenderContextInterface* m_pContext = nullptr;
    bool m_bContextOwned = false;
};

}  // namespace MirelGL
