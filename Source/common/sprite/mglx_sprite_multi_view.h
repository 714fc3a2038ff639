// A sprite whose off-screen buffer exists once per view. A window can show
// one sprite tree through several view producers; while a secondary one
// renders, it is its thread's "MGLSecondaryViewProducer::Current", and a
// multi-view sprite painted then switches to that view's buffer, dirty
// state, visibility, extra transparency and transforms. Children and every
// other sprite state are shared by all views.
//
// The primary view (no producer) uses the sprite's own buffer, which for a
// multi-view sprite is a SecondaryBuffer (or none). While a secondary view
// is selected the sprite core's buffer field holds that view's buffer, so
// that the core renders into it; the primary one is kept aside and comes
// back when the primary view is selected again (EndPaint does).
#pragma once

#include <cstdint>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/image/mgl_geometry.h"
#include "common/graphics/window/mgl_secondary_view_producer.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSpriteMultiView : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteMultiView)
public:
    class SecondaryBuffer;

    // The largest side a loaded second target may have.
    static constexpr int32_t kMaxSecondTargetSide = 32768;

    MGLSpriteMultiView();
    // For Duplicate: the core's copy, with no views.
    MGLSpriteMultiView(const MGLSpriteMultiView& other);
    MGLSpriteMultiView& operator=(const MGLSpriteMultiView&) = delete;
    ~MGLSpriteMultiView() override;

    MGLObject* Duplicate() override;

    // Selects the view of the thread's current secondary producer (the
    // primary view without one), making its buffer on first paint when the
    // sprite is buffered, then the core's preparation.
    void PreparePaint(int32_t iView) override;
    // Back to the primary view.
    void EndPaint(int32_t iView) override;
    // The core's invalidation of the selected view, spread to every other
    // view (and, while a secondary view is selected, to the primary one).
    void Invalidate(const MGLBoundRect* pRect) override;
    // The core's transform, then the thread's view: false when that view
    // is hidden; its extra transparency combined; its transform (the second
    // for pass 1, else the first) applied before the core's.
    bool GetTransform(MGLPaintParam* pParam, MGLAffine* pAffine, const Perspective* pPerspective,
                      int32_t iView) override;
    // Makes the selected view's buffer (on demand) and its images.
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                     uint32_t nBufferFlags, bool bDepthImage, bool bStereo, int32_t nKind) override;
    // Deletes the selected view's buffer.
    int ReleaseBuffer() override;
    // Attaches the OpenGL context to every view's buffer (CallBufferContexts).
    int SetBufferOpenGLContext(SSystem::SObject* pGLContext) override;
    // The selected view's buffer when its images are valid, else null; with
    // no view and no buffer selected, the sprite's own buffer.
    Buffer* GetBuffer() override;

    // The buffers' context call on the primary buffer and every view's: the
    // first result that is not 0 (0 when all are).
    virtual int CallBufferContexts(SSystem::SObject* pArgument);
    // Switches buffer, dirty state and image references to the producer's
    // view (null: the primary view).
    virtual void SelectView(MGLSecondaryViewProducer* pProducer);
    // CreateBuffer with separate sizes for the target and the second target
    // (a side of 0 or less: no second target); the depth image takes the
    // larger width and height. 0, or 1 when the target cannot be made.
    virtual int CreateBuffer2(const MGLSize& size1, const MGLSize& size2, uint32_t nFormat,
                              uint32_t nDepth, uint32_t nBufferFlags, bool bDepthImage,
                              int32_t nKind);
    // After a buffer's images were made; nothing here.
    virtual void OnBufferCreated(SecondaryBuffer* pBuffer, const MGLSize& size1,
                                 const MGLSize& size2, uint32_t nFormat, uint32_t nDepth,
                                 uint32_t nBufferFlags, bool bDepthImage, bool bSecond);
    // Before a buffer with an attached object is released; nothing here.
    virtual void OnBufferReleased(SSystem::SObject* pAttached);

    MGLSecondaryViewProducer* GetCurrentView() const { return m_pCurrentView; }
    SecondaryBuffer* GetCurrentBuffer() const { return m_pCurrentBuffer; }
    // The buffer of a producer's view (null: the primary buffer, when it is
    // a SecondaryBuffer), or null.
    SecondaryBuffer* FindViewBuffer(MGLSecondaryViewProducer* pProducer) const;
    // Views with a buffer of their own (the primary not counted).
    uint32_t GetViewCount() const { return static_cast<uint32_t>(m_views.size()); }

protected:
    // The selected view's buffer, made when there is none (see the source).
    SecondaryBuffer* GetOrCreateBuffer(int32_t nKind);
    // The primary view's buffer, wherever it is kept now.
    Buffer* PrimaryBuffer() const { return m_pCurrentView != nullptr ? m_pPrimaryAside : m_buffer; }

private:
    struct ViewEntry {
        MGLSecondaryViewProducer* pProducer;
        SecondaryBuffer* pBuffer;  // owned
    };
    // The entry's index, or where it belongs (*pbFound says which).
    uint32_t FindEntry(const MGLSecondaryViewProducer* pProducer, bool* pbFound) const;
    // Points the image references at a buffer's images.
    void ReferImages(Buffer* pBuffer);

    std::vector<ViewEntry> m_views;  // sorted by the producer's address
    MGLSecondaryViewProducer* m_pCurrentView = nullptr;
    SecondaryBuffer* m_pCurrentBuffer = nullptr;
    Buffer* m_pPrimaryAside = nullptr;  // the primary buffer while a view is selected
};

class QGX_EXPORT MGLSpriteMultiView::SecondaryBuffer : public MGLSprite::Buffer {
    VSL_DECLARE_DYNAMIC(SecondaryBuffer)
public:
    // Stored flags of the record.
    enum : uint32_t { storedVisible = 0x1, storedImagesValid = 0x2 };

    explicit SecondaryBuffer(int32_t nKind = renderContextSoftware);
    ~SecondaryBuffer() override;

    // The base buffer's settings, the view state, and images of the same
    // sizes and formats when the source's are valid.
    MGLObject* Duplicate() override;
    // The base record, then flags, the second target's width and height,
    // and the two transforms (12 floats).
    int Save(SSystem::SFileInterface* pFile) override;
    // 1 when the stream ends early or the base record fails. A second
    // target's loaded size is held within kMaxSecondTargetSide; one that
    // cannot be made leaves the buffer without a second target; transforms
    // that are not finite load as the identity.
    int Load(SSystem::SFileInterface* pFile) override;
    int Reset() override { return 0; }

    // Replaces the attached object (the buffer owns it).
    void SetAttachedObject(SSystem::SObject* pObject);
    SSystem::SObject* GetAttachedObject() const { return m_pAttached; }

    bool m_bImagesValid = false;
    bool m_bVisible = true;
    int32_t m_nDirty = 0;
    MGLBoundRect m_rectDirty = {0, 0, -1, -1};
    int32_t m_nTransparency = 0;  // 0 to 256
    MGLAffine m_transform1;
    MGLAffine m_transform2;

private:
    SSystem::SObject* m_pAttached = nullptr;
};

}  // namespace MirelGL
