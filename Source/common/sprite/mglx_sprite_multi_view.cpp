/*
 * Swaps one off-screen buffer per view in and out of the sprite core around a paint. PreparePaint
 * selects the thread's view and, for a buffered sprite, makes that view's buffer on demand; the
 * core then paints into m_buffer, and EndPaint selects the primary view again. The core's m_dirty
 * and m_rectDirty are the live state of the selected view, while every other view's state rests in
 * its own buffer, so SelectView has to store one and load the other at each switch. Invalidate
 * reaches the resting states as well. Secondary buffers are owned by m_views; the primary one
 * stays the core's.
 */
#include "common/sprite/mglx_sprite_multi_view.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/image/mgl_image_buffer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSpriteMultiView, "MirelGL::MGLSpriteMultiView", MGLSprite)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteMultiView::SecondaryBuffer,
                      "MirelGL::MGLSpriteMultiView::SecondaryBuffer", MGLSprite::Buffer)

namespace {

// The registrations run as initializers at static initialization. The constructors name these
// constants, which marks them as used.
const bool g_bMultiViewRegistered = MGLRegisterObjectClass<MGLSpriteMultiView>();
const bool g_bSecondaryBufferRegistered =
    MGLRegisterObjectClass<MGLSpriteMultiView::SecondaryBuffer>();

// Declares a lock object with a fixed name, so it fits once per scope and only inside a member
// function. Locked methods call each other (PreparePaint calls SelectView and CreateBuffer2), so
// the same thread must be able to take the lock again.
#define MULTI_VIEW_LOCK() MGLSpriteLockScope multiViewLock_(this, __LINE__)

bool MultiViewSameRect(const MGLBoundRect& a, const MGLBoundRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The target's size, when it has pixels.
bool MultiViewImageSize(MGLImage& image, MGLImageBufferInfo* pInfo) {
    // Read pInfo only after true: without an image buffer the second call is skipped and pInfo
    // stays as it was.
    return image.GetImageBuffer() != nullptr && image.GetImageInfo(pInfo) == 0;
}

// Marks another view's stored dirty state for the rectangle (null: all of
// it); true when it changed.
bool MultiViewSpreadDirty(MGLSpriteMultiView::SecondaryBuffer* pBuffer, const MGLBoundRect* pRect) {
    // The states are 0 for clean, 1 for the rectangle in m_rectDirty and 2 for the whole view.
    // Nothing can be added to 2.
    if (pBuffer->m_nDirty == 2) {
        return false;
    }
    const int32_t nOld = pBuffer->m_nDirty;
    const MGLBoundRect rectOld = pBuffer->m_rectDirty;
    if (pRect == nullptr) {
        pBuffer->m_nDirty = 2;
        return true;
    }
    // A second rectangle widens the first to their common bounds: {10,10,19,19} with {30,5,39,12}
    // becomes {10,5,39,19}. In state 0 the old rectangle is meaningless, so it is replaced and not
    // merged.
    if (pBuffer->m_nDirty == 1) {
        MGLBoundRect& r = pBuffer->m_rectDirty;
        r.left = std::min(r.left, pRect->left);
        r.top = std::min(r.top, pRect->top);
        r.right = std::max(r.right, pRect->right);
        r.bottom = std::max(r.bottom, pRect->bottom);
    } else {
        pBuffer->m_nDirty = 1;
        pBuffer->m_rectDirty = *pRect;
    }
    // A rectangle that covers the target is raised to state 2. Right and bottom are inclusive,
    // hence the + 1: on a 640 by 480 target, {0,0,639,479} gives 640 >= 640 and 480 >= 480.
    // Without valid images there is no size to compare with, and the state stays 1.
    MGLImageBufferInfo info;
    const MGLBoundRect& r = pBuffer->m_rectDirty;
    if (pBuffer->m_bImagesValid && MultiViewImageSize(pBuffer->m_target, &info) && r.left < 1 &&
        r.top < 1 && static_cast<int64_t>(r.right) + 1 >= info.width &&
        static_cast<int64_t>(r.bottom) + 1 >= info.height) {
        pBuffer->m_nDirty = 2;
    }
    // A rectangle inside the area that is already dirty changes nothing and gives false, which
    // lets Invalidate leave the parent alone.
    return pBuffer->m_nDirty != nOld || !MultiViewSameRect(pBuffer->m_rectDirty, rectOld);
}

}  // namespace

// ------------------------------------------------------------ secondary buffer

MGLSpriteMultiView::SecondaryBuffer::SecondaryBuffer(int32_t nKind) : Buffer(nKind) {
    static_cast<void>(g_bSecondaryBufferRegistered);
}

MGLSpriteMultiView::SecondaryBuffer::~SecondaryBuffer() {
    // The attached object is owned, so replacing it with null deletes it.
    SetAttachedObject(nullptr);
}

// Setting the object that is already attached must not delete it, or the buffer would keep a
// dangling pointer.
void MGLSpriteMultiView::SecondaryBuffer::SetAttachedObject(SSystem::SObject* pObject) {
    if (m_pAttached != pObject) {
        delete m_pAttached;
    }
    m_pAttached = pObject;
}

// The copy gets new images made from the sizes and formats alone, not the pixels. The attached
// object has a single owner and is not passed on, so the copy starts without one.
MGLObject* MGLSpriteMultiView::SecondaryBuffer::Duplicate() {
    auto* pCopy = new SecondaryBuffer(m_kind);
    pCopy->m_flagFillBack = m_flagFillBack;
    pCopy->m_argbFillBack = m_argbFillBack;
    pCopy->m_flagsBuffer = m_flagsBuffer;
    pCopy->m_bVisible = m_bVisible;
    pCopy->m_nTransparency = m_nTransparency;
    pCopy->m_transform1 = m_transform1;
    pCopy->m_transform2 = m_transform2;
    pCopy->m_nDirty = m_nDirty;
    pCopy->m_rectDirty = m_rectDirty;
    MGLImageBufferInfo info;
    // CreateImages is asked for no second target, because it takes one size only and the second
    // target may have another (see CreateBuffer2). That target is made separately from its own
    // info; if this fails, the copy is still valid but has no second target.
    if (m_bImagesValid && MultiViewImageSize(m_target, &info)) {
        pCopy->m_bImagesValid =
            pCopy->CreateImages(info.width, info.height, info.format, info.depth, m_flagsBuffer,
                                m_flagDepth, false) == 0;
        MGLImageBufferInfo info2;
        if (pCopy->m_bImagesValid && m_flagSecond && MultiViewImageSize(m_target2, &info2)) {
            pCopy->m_flagSecond =
                pCopy->m_target2.CreateBuffer(&info2, pCopy->m_flagsBuffer, 1, 0) == 0;
        }
    }
    return pCopy;
}

// Adds 15 words to the base record: the flags, two sizes and twelve floats. The dirty state, the
// extra transparency and the attached object are not part of it. Load must read the same order.
int MGLSpriteMultiView::SecondaryBuffer::Save(SSystem::SFileInterface* pFile) {
    if (Buffer::Save(pFile) != 0) {
        return 1;
    }
    // Without a usable second target the stored size is 0 by 0. The info is cleared again in case
    // the failed query had filled part of it.
    MGLImageBufferInfo info2 = {};
    if (!m_flagSecond || !MultiViewImageSize(m_target2, &info2)) {
        info2 = MGLImageBufferInfo{};
    }
    const uint32_t nFlags =
        (m_bVisible ? storedVisible : 0u) | (m_bImagesValid ? storedImagesValid : 0u);
    const MGLAffine* apTransforms[2] = {&m_transform1, &m_transform2};
    if (!mglWriteRecordWord(pFile, nFlags) ||
        !mglWriteRecordWord(pFile, static_cast<uint32_t>(info2.width)) ||
        !mglWriteRecordWord(pFile, static_cast<uint32_t>(info2.height))) {
        return 1;
    }
    for (const MGLAffine* p : apTransforms) {
        // Floats are stored as their bit patterns, so they come back exactly as they were.
        const float af[6] = {p->m0, p->m1, p->m2, p->m3, p->m4, p->m5};
        for (float f : af) {
            if (!mglWriteRecordWord(pFile, std::bit_cast<uint32_t>(f))) {
                return 1;
            }
        }
    }
    return 0;
}

int MGLSpriteMultiView::SecondaryBuffer::Load(SSystem::SFileInterface* pFile) {
    if (Buffer::Load(pFile) != 0) {
        m_bImagesValid = false;
        return 1;
    }
    // All 15 words are read before a view field is assigned, so a record that ends early leaves
    // the visibility and both transforms as they were.
    uint32_t anHead[3];
    for (uint32_t& n : anHead) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    float af[12];
    for (float& f : af) {
        uint32_t n;
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
        f = std::bit_cast<float>(n);
    }
    m_bVisible = (anHead[0] & storedVisible) != 0;
    // valid only when the base record made a target
    m_bImagesValid = (anHead[0] & storedImagesValid) != 0 && m_target.GetImageBuffer() != nullptr;
    MGLAffine* apTransforms[2] = {&m_transform1, &m_transform2};
    // One value that is not finite discards its whole transform, since the other five mean little
    // without it. The other transform is judged on its own.
    for (int i = 0; i < 2; ++i) {
        const float* p = af + 6 * i;
        const bool bFinite = std::all_of(p, p + 6, [](float f) { return std::isfinite(f); });
        *apTransforms[i] = bFinite ? MGLAffine(p[0], p[1], p[2], p[3], p[4], p[5]) : MGLAffine();
    }
    // The words come from a file and may hold anything: 0xFFFFFFFF turns into -1 and is held at 0,
    // and 40000 is held at 32768.
    const int32_t nWidth2 =
        std::clamp(static_cast<int32_t>(anHead[1]), 0, MGLSpriteMultiView::kMaxSecondTargetSide);
    const int32_t nHeight2 =
        std::clamp(static_cast<int32_t>(anHead[2]), 0, MGLSpriteMultiView::kMaxSecondTargetSide);
    // Rebuilds the second target when the one loaded by the base record differs from the stored
    // size. With a loaded one of 640 by 480 and a stored 320 by 240, it is released and made again
    // at 320 by 240. A stored side of 0 only releases it.
    MGLImageBufferInfo info2;
    if (m_bImagesValid && m_flagSecond && MultiViewImageSize(m_target2, &info2) &&
        (info2.width != nWidth2 || info2.height != nHeight2)) {
        m_target2.ReleaseBuffer();
        m_flagSecond = false;
        MGLImageBufferInfo info;
        if (nWidth2 > 0 && nHeight2 > 0 && MultiViewImageSize(m_target, &info)) {
            // Format and depth are taken from the first target. Its pitches belong to its own
            // width, so they are cleared when the size changes.
            info.width = nWidth2;
            info.height = nHeight2;
            info.pitchLine = 0;
            info.pitchPixel = 0;
            m_flagSecond = m_target2.CreateBuffer(&info, m_flagsBuffer, 1, 0) == 0;
        }
    }
    return 0;
}

// ------------------------------------------------------------ the sprite

MGLSpriteMultiView::MGLSpriteMultiView() {
    static_cast<void>(g_bMultiViewRegistered);
}

// The members of this class keep their defaults, so the copy starts in the primary view with
// nothing selected.
MGLSpriteMultiView::MGLSpriteMultiView(const MGLSpriteMultiView& other) : MGLSprite(other) {}

MGLSpriteMultiView::~MGLSpriteMultiView() {
    // the core deletes its own buffer: give it the primary one back
    m_buffer = PrimaryBuffer();
    // Cleared only after PrimaryBuffer() was asked, because that reads m_pCurrentView to know
    // where the primary buffer is. If m_buffer still held a view's buffer, the loop below and the
    // core would both delete it.
    m_pCurrentView = nullptr;
    m_pCurrentBuffer = nullptr;
    m_pPrimaryAside = nullptr;
    for (ViewEntry& entry : m_views) {
        delete entry.pBuffer;
    }
    m_views.clear();
}

MGLObject* MGLSpriteMultiView::Duplicate() {
    return new MGLSpriteMultiView(*this);
}

// A binary search over the producers' addresses. They are compared as integers because < on
// pointers to unrelated objects has no specified result. When nothing is found, the index is the
// place where an insertion keeps the order, up to m_views.size() for the end.
uint32_t MGLSpriteMultiView::FindEntry(const MGLSecondaryViewProducer* pProducer,
                                       bool* pbFound) const {
    const auto key = reinterpret_cast<uintptr_t>(pProducer);
    auto it =
        std::lower_bound(m_views.begin(), m_views.end(), key, [](const ViewEntry& e, uintptr_t k) {
            return reinterpret_cast<uintptr_t>(e.pProducer) < k;
        });
    *pbFound = it != m_views.end() && it->pProducer == pProducer;
    return static_cast<uint32_t>(it - m_views.begin());
}

// Looks the view up by producer, whichever view is selected at the moment. GetTransform depends on
// that.
MGLSpriteMultiView::SecondaryBuffer* MGLSpriteMultiView::FindViewBuffer(
    MGLSecondaryViewProducer* pProducer) const {
    if (pProducer == nullptr) {
        return vslDynamicCast<SecondaryBuffer>(PrimaryBuffer());
    }
    bool bFound = false;
    const uint32_t i = FindEntry(pProducer, &bFound);
    return bFound ? m_views[i].pBuffer : nullptr;
}

// The second reference is cleared first, so that a buffer without a second target does not leave
// the previous view's one referred to.
void MGLSpriteMultiView::ReferImages(Buffer* pBuffer) {
    m_refImage.SetObject(&pBuffer->m_target);
    m_refImage2.SetTarget(nullptr);
    if (pBuffer->m_flagSecond) {
        m_refImage2.SetObject(&pBuffer->m_target2);
    }
}

// Switches in a fixed order: store the live dirty state, find the primary buffer, change the view,
// load the new state. Selecting the view that is already selected is harmless, as its state is
// stored and loaded back.
void MGLSpriteMultiView::SelectView(MGLSecondaryViewProducer* pProducer) {
    MULTI_VIEW_LOCK();
    if (m_pCurrentBuffer != nullptr) {
        m_pCurrentBuffer->m_nDirty = m_dirty;
        m_pCurrentBuffer->m_rectDirty = m_rectDirty;
    }
    // Must come before m_pCurrentView changes, since PrimaryBuffer() chooses between m_buffer and
    // m_pPrimaryAside by it.
    Buffer* pPrimary = PrimaryBuffer();
    m_pCurrentView = pProducer;
    SecondaryBuffer* pFound = nullptr;
    if (pProducer != nullptr) {
        bool bFound = false;
        const uint32_t i = FindEntry(pProducer, &bFound);
        // A view without a buffer of its own leaves the primary one in m_buffer, while
        // m_pCurrentBuffer becomes null. That pair is how PreparePaint sees that a buffer has
        // still to be made.
        pFound = bFound ? m_views[i].pBuffer : nullptr;
        m_pPrimaryAside = pPrimary;
        m_buffer = pFound != nullptr ? pFound : pPrimary;
    } else {
        pFound = vslDynamicCast<SecondaryBuffer>(pPrimary);
        m_pPrimaryAside = nullptr;
        m_buffer = pPrimary;
    }
    // Without a SecondaryBuffer there is no stored state to load, so the live dirty state stays as
    // it is.
    if (pFound != nullptr) {
        m_dirty = pFound->m_nDirty;
        m_rectDirty = pFound->m_rectDirty;
        ReferImages(pFound);
    } else if (pPrimary != nullptr) {
        ReferImages(pPrimary);
    }
    // (a sprite without any buffer keeps its own images)
    m_pCurrentBuffer = pFound;
}

// Callers hold the lock. An existing buffer is returned as it is, whatever nKind says; the kind
// counts only for a new one.
MGLSpriteMultiView::SecondaryBuffer* MGLSpriteMultiView::GetOrCreateBuffer(int32_t nKind) {
    if (m_pCurrentBuffer != nullptr) {
        return m_pCurrentBuffer;
    }
    auto* pNew = new SecondaryBuffer(nKind);
    if (m_pCurrentView == nullptr) {
        // In the primary view a plain core buffer is replaced by a SecondaryBuffer that takes over
        // its fill settings and gets images of the same size. The old one is deleted only after
        // m_buffer points to the new one.
        Buffer* pOld = m_buffer;
        MGLImageBufferInfo info;
        if (pOld != nullptr) {
            pNew->m_flagFillBack = pOld->m_flagFillBack;
            pNew->m_argbFillBack = pOld->m_argbFillBack;
            if (MultiViewImageSize(pOld->m_target, &info)) {
                pNew->m_bImagesValid =
                    pNew->CreateImages(info.width, info.height, info.format, info.depth,
                                       pOld->m_flagsBuffer, pOld->m_flagDepth,
                                       pOld->m_flagSecond) == 0;
            }
        }
        m_buffer = pNew;
        delete pOld;
    } else {
        bool bFound = false;
        // A producer has at most one entry: a found one gets the new buffer, otherwise the
        // insertion at the returned index keeps m_views sorted for FindEntry.
        const uint32_t i = FindEntry(m_pCurrentView, &bFound);
        if (bFound) {
            delete m_views[i].pBuffer;
            m_views[i].pBuffer = pNew;
        } else {
            m_views.insert(m_views.begin() + i, ViewEntry{m_pCurrentView, pNew});
        }
        m_buffer = pNew;
    }
    m_pCurrentBuffer = pNew;
    return pNew;
}

int MGLSpriteMultiView::CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat,
                                     uint32_t nDepth, uint32_t nBufferFlags, bool bDepthImage,
                                     bool bStereo, int32_t nKind) {
    MULTI_VIEW_LOCK();
    SecondaryBuffer* pBuffer = GetOrCreateBuffer(nKind);
    pBuffer->m_bImagesValid = pBuffer->CreateImages(nWidth, nHeight, nFormat, nDepth, nBufferFlags,
                                                    bDepthImage, bStereo) == 0;
    // After a failure the buffer stays selected but is marked invalid, so GetBuffer returns null
    // for it.
    if (!pBuffer->m_bImagesValid) {
        return 1;
    }
    ReferImages(pBuffer);
    const MGLSize size = {nWidth, nHeight};
    // The second size follows what was really made, not what bStereo asked for.
    const MGLSize size2 = pBuffer->m_flagSecond ? size : MGLSize{0, 0};
    OnBufferCreated(pBuffer, size, size2, nFormat, nDepth, nBufferFlags, bDepthImage,
                    pBuffer->m_flagSecond);
    return 0;
}

int MGLSpriteMultiView::CreateBuffer2(const MGLSize& size1, const MGLSize& size2, uint32_t nFormat,
                                      uint32_t nDepth, uint32_t nBufferFlags, bool bDepthImage,
                                      int32_t nKind) {
    MULTI_VIEW_LOCK();
    SecondaryBuffer* pBuffer = GetOrCreateBuffer(nKind);
    // The old images go before the sizes are checked, so any return of 1 leaves a buffer without
    // images and marked invalid.
    pBuffer->m_target.ReleaseBuffer();
    pBuffer->m_target2.ReleaseBuffer();
    pBuffer->m_depth.ReleaseBuffer();
    pBuffer->m_flagSecond = false;
    pBuffer->m_flagDepth = false;
    pBuffer->m_bImagesValid = false;
    // The buffer keeps the flags with bufferNonPowerOf2 added, while OnBufferCreated is given the
    // caller's own flags.
    pBuffer->m_flagsBuffer = nBufferFlags | bufferNonPowerOf2;
    if (size1.width <= 0 || size1.height <= 0) {
        return 1;
    }
    MGLImageBufferInfo info = {};
    info.format = nFormat;
    info.depth = nDepth;
    info.width = size1.width;
    info.height = size1.height;
    if (pBuffer->m_target.CreateBuffer(&info, pBuffer->m_flagsBuffer, 1, 0) != 0) {
        return 1;
    }
    // Only the first target decides the result. If the second or the depth image cannot be made,
    // its flag stays false and the call still returns 0.
    if (size2.width > 0 && size2.height > 0) {
        MGLImageBufferInfo info2 = {};
        info2.format = nFormat;
        info2.depth = nDepth;
        info2.width = size2.width;
        info2.height = size2.height;
        pBuffer->m_flagSecond =
            pBuffer->m_target2.CreateBuffer(&info2, pBuffer->m_flagsBuffer, 1, 0) == 0;
    }
    if (bDepthImage) {
        MGLImageBufferInfo infoDepth = {};
        infoDepth.format = formatDepth;
        infoDepth.depth = 32;
        // One depth image serves both targets, so each side takes the larger value: 640 by 480
        // with 320 by 600 needs 640 by 600. A second size of 0 or less never wins, as the first is
        // positive here.
        infoDepth.width = std::max(size1.width, size2.width);
        infoDepth.height = std::max(size1.height, size2.height);
        pBuffer->m_flagDepth =
            pBuffer->m_depth.CreateBuffer(&infoDepth, pBuffer->m_flagsBuffer, 1, 0) == 0;
    }
    pBuffer->m_bImagesValid = true;
    ReferImages(pBuffer);
    OnBufferCreated(pBuffer, size1, pBuffer->m_flagSecond ? size2 : MGLSize{0, 0}, nFormat, nDepth,
                    nBufferFlags, bDepthImage, pBuffer->m_flagSecond);
    return 0;
}

void MGLSpriteMultiView::OnBufferCreated(SecondaryBuffer*, const MGLSize&, const MGLSize&, uint32_t,
                                         uint32_t, uint32_t, bool, bool) {}

void MGLSpriteMultiView::OnBufferReleased(SSystem::SObject*) {}

int MGLSpriteMultiView::ReleaseBuffer() {
    MULTI_VIEW_LOCK();
    // The hook runs while the attached object still exists; deleting the buffer below deletes that
    // object too.
    if (m_pCurrentBuffer != nullptr && m_pCurrentBuffer->GetAttachedObject() != nullptr) {
        OnBufferReleased(m_pCurrentBuffer->GetAttachedObject());
    }
    // A secondary view stays selected after losing its buffer, and m_buffer falls back to the
    // primary one. This is the state SelectView gives a view without a buffer, so the next
    // PreparePaint can make a new one.
    if (m_pCurrentView != nullptr) {
        bool bFound = false;
        const uint32_t i = FindEntry(m_pCurrentView, &bFound);
        if (bFound) {
            delete m_views[i].pBuffer;
            m_views.erase(m_views.begin() + i);
        }
        m_buffer = m_pPrimaryAside;
    } else {
        Buffer* pBuffer = m_buffer;
        m_buffer = nullptr;
        delete pBuffer;
    }
    // Cleared so that the next SelectView does not store the dirty state into a deleted buffer.
    m_pCurrentBuffer = nullptr;
    return 0;
}

MGLSprite::Buffer* MGLSpriteMultiView::GetBuffer() {
    // A secondary view without a buffer gives null, although m_buffer then holds the primary
    // buffer: that one belongs to another view.
    if (m_pCurrentBuffer != nullptr || m_pCurrentView != nullptr) {
        return m_pCurrentBuffer != nullptr && m_pCurrentBuffer->m_bImagesValid ? m_pCurrentBuffer
                                                                               : nullptr;
    }
    return m_buffer;
}

int MGLSpriteMultiView::CallBufferContexts(SSystem::SObject* pArgument) {
    MULTI_VIEW_LOCK();
    int nResult = 0;
    // Every buffer is called even after one has failed; only the first result that is not 0 is
    // kept. Results of 0, 3 and 5 give 3.
    auto call = [&](Buffer* pBuffer) {
        if (pBuffer != nullptr) {
            const int n = pBuffer->AttachOpenGLContext(pArgument);
            if (nResult == 0) {
                nResult = n;
            }
        }
    };
    call(PrimaryBuffer());
    for (const ViewEntry& entry : m_views) {
        call(entry.pBuffer);
    }
    return nResult;
}

int MGLSpriteMultiView::SetBufferOpenGLContext(SSystem::SObject* pGLContext) {
    return CallBufferContexts(pGLContext);
}

void MGLSpriteMultiView::PreparePaint(int32_t iView) {
    {
        MULTI_VIEW_LOCK();
        SelectView(MGLSecondaryViewProducer::GetCurrent());
        // a buffered sprite gets a buffer like the primary one in a view
        // painted for the first time, drawn whole
        Buffer* pPrimary = PrimaryBuffer();
        MGLImageBufferInfo info;
        if (m_pCurrentView != nullptr && m_pCurrentBuffer == nullptr && pPrimary != nullptr &&
            MultiViewImageSize(pPrimary->m_target, &info)) {
            // CreateBuffer2 is used because the primary's two targets may differ in size, and
            // CreateBuffer would make both alike.
            MGLImageBufferInfo info2 = {};
            const bool bSecond =
                pPrimary->m_flagSecond && MultiViewImageSize(pPrimary->m_target2, &info2);
            const uint32_t nFlags = pPrimary->m_flagsBuffer;
            const bool bDepth = pPrimary->m_flagDepth;
            const bool bFill = pPrimary->m_flagFillBack;
            const uint32_t argbFill = pPrimary->m_argbFillBack;
            if (CreateBuffer2(MGLSize{info.width, info.height},
                              bSecond ? MGLSize{info2.width, info2.height} : MGLSize{0, 0},
                              info.format, info.depth, nFlags, bDepth, pPrimary->m_kind) == 0) {
                // CreateBuffer2 has selected the new buffer by now, so m_pCurrentBuffer is not
                // null here.
                m_pCurrentBuffer->m_flagFillBack = bFill;
                m_pCurrentBuffer->m_argbFillBack = argbFill;
            }
            // New images hold nothing painted yet, so the live state asks for the whole view. The
            // next SelectView stores it in the view's buffer.
            m_dirty = 2;
        }
    }
    // The core's preparation runs after the lock scope above has ended, with the view already
    // selected.
    MGLSprite::PreparePaint(iView);
}

void MGLSpriteMultiView::EndPaint(int32_t iView) {
    // The core must finish first, while the view's buffer is still in m_buffer. The selection
    // afterwards stores the dirty state the core left behind and brings the primary buffer back.
    MGLSprite::EndPaint(iView);
    SelectView(nullptr);
}

void MGLSpriteMultiView::Invalidate(const MGLBoundRect* pRect) {
    MULTI_VIEW_LOCK();
    const int32_t nOld = m_dirty;
    const MGLBoundRect rectOld = m_rectDirty;
    MGLSprite::Invalidate(pRect);
    const bool bChanged = m_dirty != nOld || !MultiViewSameRect(m_rectDirty, rectOld);
    // Keeps the selected buffer's stored copy equal to the live state that the core has just
    // changed.
    if (m_pCurrentBuffer != nullptr) {
        m_pCurrentBuffer->m_nDirty = m_dirty;
        m_pCurrentBuffer->m_rectDirty = m_rectDirty;
    }
    bool bOthers = false;
    for (const ViewEntry& entry : m_views) {
        if (entry.pBuffer != m_pCurrentBuffer) {
            // The call stands to the left of || so that it runs for each view; the other way
            // round, the first change would stop the spreading.
            bOthers = MultiViewSpreadDirty(entry.pBuffer, pRect) || bOthers;
        }
    }
    // the primary view, when another is selected, is not left stale either
    if (m_pCurrentView != nullptr) {
        auto* pPrimary = vslDynamicCast<SecondaryBuffer>(m_pPrimaryAside);
        if (pPrimary != nullptr && pPrimary != m_pCurrentBuffer) {
            bOthers = MultiViewSpreadDirty(pPrimary, pRect) || bOthers;
        }
    }
    // Covers the case where the selected view was already dirty but another one was not: with the
    // primary at 2 and a secondary at 0, the core's state does not move, yet the parent has to
    // repaint for the secondary view. Without bounds the whole parent is invalidated.
    if (!bChanged && bOthers) {
        if (MGLSprite* pParent = GetParent()) {
            MGLBoundRect bounds;
            pParent->Invalidate(GetBounds(&bounds) ? &bounds : nullptr);
        }
    }
}

bool MGLSpriteMultiView::GetTransform(MGLPaintParam* pParam, MGLAffine* pAffine,
                                      const Perspective* pPerspective, int32_t iView) {
    if (!MGLSprite::GetTransform(pParam, pAffine, pPerspective, iView)) {
        return false;
    }
    MULTI_VIEW_LOCK();
    // Asks for the thread's current producer and not for m_pCurrentView, so the answer is right
    // outside PreparePaint and EndPaint too. A view without a SecondaryBuffer keeps the core's
    // result.
    const SecondaryBuffer* pBuffer = FindViewBuffer(MGLSecondaryViewProducer::GetCurrent());
    if (pBuffer == nullptr) {
        return true;
    }
    if (!pBuffer->m_bVisible) {
        return false;
    }
    if (pBuffer->m_nTransparency != 0) {
        // 0 is opaque and 256 fully transparent, so the opacities are multiplied: 128 with 128
        // gives 256 - 128 * 128 / 256 = 192. With 256 on either side the result is 256.
        const int64_t b = std::clamp<int64_t>(pBuffer->m_nTransparency, 0, 256);
        const int64_t t = std::clamp<int64_t>(pParam->nTransparency, 0, 256);
        pParam->nTransparency = static_cast<uint32_t>(256 - (256 - b) * (256 - t) / 256);
    }
    const MGLAffine& v = iView == 1 ? pBuffer->m_transform2 : pBuffer->m_transform1;
    if (pParam->pAffine != nullptr) {
        // Copied first, because pParam->pAffine may point to *pAffine, which is written next.
        const MGLAffine t = *pParam->pAffine;
        *pAffine = t.ComposedWith(v);
    } else {
        *pAffine = v;
    }
    // The parameters now refer to the caller's pAffine, which must live as long as they are used.
    pParam->pAffine = pAffine;
    return true;
}

}  // namespace MirelGL

#undef MULTI_VIEW_LOCK
