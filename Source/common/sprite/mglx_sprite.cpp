/*
 * Keeps a tree of drawable sprites and takes it through ticking, preparing and painting. Children
 * are held in ascending order of priority and painted from the last index down, so a lower
 * priority ends up in front. PreparePaint has to run before Paint: a sprite with a buffer draws
 * its children into its own image there, while one without a buffer paints them straight into the
 * context. Setters mark the affected area, and a buffer is redrawn only while m_dirty is not 0.
 * Locking methods call one another, so the mutex behind m_pLock must allow nested locking by one
 * thread.
 */
#include "common/sprite/mglx_sprite.h"

#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSprite, "MirelGL::MGLSprite", MGLObject)

namespace {
// The registration runs as the initializer of this constant, that is during static initialization,
// so no start-up code has to call it.
const bool g_bSpriteRegistered = MGLRegisterObjectClass<MGLSprite>();
}  // namespace

// The scope object lives to the end of the enclosing block. Its fixed name allows one use per
// block, which is why SetSpriteTransparency declares its second scope by hand.
#define SPRITE_LOCK() MGLSpriteLockScope spriteLock_(this, __LINE__)

// Both constructors point m_pLock at the same global mutex. As long as that pointer is unchanged,
// holding the lock of one sprite also keeps other threads out of its parent and children.
MGLSprite::MGLSprite() : m_pLock(SSystem::g_mutexGlobal) {}

// Plain values are copied in the initializer list. What the source holds by pointer is then
// rebuilt through Duplicate() or a new record, so each sprite can later delete its own objects.
// The parent link is not taken over.
MGLSprite::MGLSprite(const MGLSprite& other)
    : MGLObject(other),
      m_param(other.m_param),
      m_visible(other.m_visible),
      m_pLock(SSystem::g_mutexGlobal),
      m_flags(other.m_flags),
      m_priority(other.m_priority),
      m_id(other.m_id),
      m_paramBase(other.m_paramBase) {
    // Discarding the value counts as a use of the constant, which is read nowhere else here.
    static_cast<void>(g_bSpriteRegistered);
    // The vertices move into this sprite's own storage.
    m_param.pVertices = nullptr;
    m_param.countVertex = 0;
    if (other.m_param.pVertices != nullptr && other.m_param.countVertex > 0) {
        m_vertices.SetCount(static_cast<uint32_t>(other.m_param.countVertex));
        // The length is checked because SetCount may not reach the requested size. In that case
        // the null pointer and zero count set above remain, and the copy simply has no vertices.
        if (m_vertices.GetLength() == static_cast<uint32_t>(other.m_param.countVertex)) {
            for (uint32_t i = 0; i < m_vertices.GetLength(); ++i) {
                m_vertices[i] = other.m_param.pVertices[i];
            }
            m_param.pVertices = m_vertices.GetData();
            m_param.countVertex = other.m_param.countVertex;
        }
    }
    // The base parameters the actions start from point into the same
    // storage, never into the source's.
    AnchorVertices(m_paramBase);
    // Filters and timers: owned duplicates at the same positions.
    auto duplicateList = [](const MGLReferenceList& from, MGLReferenceList& to) {
        for (uint32_t i = 0; i < from.GetLength(); ++i) {
            MGLObject* pSource = from.Get<MGLObject>(i);
            MGLObject* pCopy = pSource != nullptr ? pSource->Duplicate() : nullptr;
            if (pCopy != nullptr) {
                to.AddOwned(pCopy);
            } else {
                // An entry without a duplicate still takes up its place. The drawer lookup below
                // relies on equal indexes: if the source's drawer is its filter 2, the copy's
                // drawer must be found at entry 2.
                to.AddShared(nullptr);
            }
        }
    };
    duplicateList(other.m_filters, m_filters);
    duplicateList(other.m_timers, m_timers);
    // The drawer: the new filter at the same position when it is one of the
    // filters (the sprite then owns it and the entry turns shared), else a
    // duplicate of its own.
    if (other.m_drawer != nullptr) {
        const int32_t iFilter = other.m_filters.Find(other.m_drawer);
        if (iFilter >= 0) {
            m_drawer = vslDynamicCast<MGLSpriteDrawer>(m_filters.Disown(iFilter));
        } else {
            m_drawer = vslDynamicCast<MGLSpriteDrawer>(other.m_drawer->Duplicate());
        }
        // The copy owns its drawer even when the source only borrowed one, because the object was
        // made here and nobody else would delete it.
        m_drawerOwned = m_drawer != nullptr;
    }
    if (other.m_buffer != nullptr) {
        m_buffer = vslDynamicCast<Buffer>(other.m_buffer->Duplicate());
        if (m_buffer != nullptr) {
            // The references aim at the images inside the duplicated buffer, so painting the copy
            // shows its own pixels and not those of the source.
            m_refImage.SetObject(&m_buffer->m_target);
            if (m_buffer->m_flagSecond) {
                m_refImage2.SetObject(&m_buffer->m_target2);
            }
        }
    }
    if (other.m_perspective != nullptr) {
        m_perspective = new Perspective(*other.m_perspective);
    }
    for (uint32_t i = 0; i < other.m_actions.GetLength(); ++i) {
        if (other.m_actions[i] != nullptr) {
            // An action that yields no duplicate is left out, so the copy may have fewer actions.
            // Unlike the filters, nothing here looks them up by index.
            if (auto* pCopy = vslDynamicCast<Action>(other.m_actions[i]->Duplicate())) {
                m_actions.AddElement(pCopy);
            }
        }
    }
    if (other.m_imager != nullptr) {
        m_imager = vslDynamicCast<Imager>(other.m_imager->Duplicate());
        if (m_imager != nullptr) {
            m_imager->AttachSprite(this);
        }
    }
    // The value 2 asks for a complete redraw; RenderBuffer restricts itself to m_rectDirty only
    // when the value is 1.
    m_dirty = 2;
    for (uint32_t i = 0; i < other.m_children.GetLength(); ++i) {
        if (MGLSprite* pChild = other.m_children.Get<MGLSprite>(i)) {
            if (auto* pCopy = vslDynamicCast<MGLSprite>(pChild->Duplicate())) {
                // The copy has no parent yet, so AttachChild takes this very object as owned and
                // does not duplicate it again.
                AttachChild(pCopy);
            }
        }
    }
}

// The sprite leaves its parent first, then cuts the links to its children, and deletes buffer,
// actions, imager, filters and drawer after that. Keep this order: several of these objects are
// reachable through more than one pointer.
MGLSprite::~MGLSprite() {
    if (MGLSprite* pParent = m_refParent.Get()) {
        // The wait is bounded so that destruction cannot hang for good behind a thread that keeps
        // the mutex.
        if (Lock(100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        } else {
            // The entry stays (its reference reads null once this object
            // is gone); the parent's finding by ID must not return it.
            pParent->m_children.ForgetDying(this);
        }
    }
    // The links are cut before the list is emptied. A child destroyed by RemoveAll runs this same
    // destructor, and with its parent still set it would call RemoveChild on a list that is being
    // torn down.
    for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
        if (MGLSprite* pChild = m_children.Get<MGLSprite>(i)) {
            pChild->m_refParent.SetTarget(nullptr);
        }
    }
    m_hover.RemoveAll();
    m_refFocus.SetTarget(nullptr);
    m_refCapture.SetTarget(nullptr);
    m_children.RemoveAll();
    m_refMouseListener.SetTarget(nullptr);
    m_refKeyListener.SetTarget(nullptr);
    m_refParent.SetTarget(nullptr);
    delete m_perspective;
    m_perspective = nullptr;
    // The image references may point at m_target and m_target2, which are part of the buffer, so
    // they are cleared before it is deleted.
    Buffer* pBuffer = m_buffer;
    m_buffer = nullptr;
    m_refImage.SetTarget(nullptr);
    m_refImage2.SetTarget(nullptr);
    delete pBuffer;
    m_timers.RemoveAll();
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        delete m_actions[i];
    }
    m_actions.SetCount(0);
    delete m_imager;
    m_imager = nullptr;
    // A drawer that is one of the filters is owned by the sprite and shared
    // by its entry: the entry goes first.
    m_filters.RemoveAll();
    if (m_drawerOwned) {
        delete m_drawer;
    }
    m_drawer = nullptr;
}

// ------------------------------------------------------------ MGLObject

MGLObject* MGLSprite::Duplicate() {
    return new MGLSprite(*this);
}

// Passes the reset on to the attached objects and then down the tree. The sprite's own parameters,
// flags and visibility stay as they are.
int MGLSprite::Reset() {
    SPRITE_LOCK();
    for (uint32_t i = 0; i < m_filters.GetLength(); ++i) {
        if (MGLObject* p = m_filters.Get<MGLObject>(i)) {
            p->Reset();
        }
    }
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        if (MGLObject* p = m_timers.Get<MGLObject>(i)) {
            p->Reset();
        }
    }
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        if (Action* p = m_actions[i]) {
            p->Reset();
        }
    }
    // A drawer that is also a filter was already reset by the first loop; the lookup prevents a
    // second reset.
    if (m_drawer != nullptr && m_filters.Find(m_drawer) < 0) {
        m_drawer->Reset();
    }
    if (m_imager != nullptr) {
        m_imager->Reset();
    }
    for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
        if (MGLSprite* p = m_children.Get<MGLSprite>(i)) {
            p->Reset();
        }
    }
    return 0;
}

// ------------------------------------------------------------ frame and paint

void MGLSprite::TickFrame(int64_t nMilliSec) {
    // The imager goes first, then filters, timers and actions, and the children last, so what a
    // parent changes in this tick is in place when its children run. Visibility is not checked:
    // hidden sprites keep ticking.
    if (m_imager != nullptr) {
        m_imager->Tick(this, nMilliSec);
    }
    for (uint32_t i = 0; i < m_filters.GetLength(); ++i) {
        if (MGLSpriteFilter* pFilter = m_filters.Get<MGLSpriteFilter>(i)) {
            pFilter->TickFilter(this, nMilliSec);
        }
    }
    if (m_timers.GetLength() != 0) {
        for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
            MGLSpriteTimer* pTimer = m_timers.Get<MGLSpriteTimer>(i);
            if (pTimer != nullptr && pTimer->OnTimer(this, nMilliSec)) {
                // A true result ends the timer. Its entry is only cleared, because removing it
                // here would move the next timer into this index and the loop would skip it.
                // RemoveEmpty closes the gaps afterwards.
                m_timers.Clear(i);
            }
        }
        m_timers.RemoveEmpty();
    }
    if (m_actions.GetLength() != 0) {
        RunActions(nMilliSec);
    }
    for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
        if (MGLSprite* pChild = m_children.Get<MGLSprite>(i)) {
            pChild->TickFrame(nMilliSec);
        }
    }
}

// Drops entries whose sprite is gone. Walking from the end keeps the indexes still to be visited
// valid after RemoveAt. Hidden children are not entered, so their own lists are cleaned up once
// they are visible again.
void MGLSprite::PrepareFrame() {
    for (uint32_t i = m_children.GetLength(); i-- > 0;) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(i);
        if (pChild == nullptr) {
            m_children.RemoveAt(i);
        } else if (pChild->m_visible) {
            pChild->PrepareFrame();
        }
    }
}

// With a buffer the children are drawn completely in this step. Without one they only make their
// own preparations, and Paint draws them later.
void MGLSprite::PreparePaint(int32_t iView) {
    if (!m_visible) {
        return;
    }
    if (m_buffer != nullptr) {
        RenderBuffer(iView);
    } else {
        PrepareChildren(iView);
    }
    MGLImageObject* pImage;
    if (iView == 1) {
        pImage = m_refImage2.Get();
        m_dirty = 0;
    } else {
        pImage = m_refImage.Get();
        // View 0 leaves the dirty mark set so that a following pass for view 1 still finds work to
        // do. View 1 and other nonzero values clear it.
        if (iView != 0) {
            m_dirty = 0;
        }
    }
    if (pImage != nullptr) {
        pImage->FlushImageObject();
    }
}

// Draws the sprite itself and then, unless they are already in its buffer, its children on top.
// When GetTransform reports false the whole subtree is skipped, since the children are placed
// through this sprite's transformation.
void MGLSprite::Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
                      int32_t iView) {
    if (!m_visible || pContext == nullptr) {
        return;
    }
    MGLPaintParam param = {};
    MGLAffine affine;
    if (!GetTransform(&param, &affine, pPerspective, iView)) {
        return;
    }
    MGLImageObject* pImage = nullptr;
    if (iView == 1) {
        pImage = m_refImage2.Get();
    }
    // A sprite without a second image shows its first one in view 1 too.
    if (pImage == nullptr) {
        pImage = m_refImage.Get();
    }
    MGLSpriteFilter* pLastFilter = m_filters.GetLength() != 0
                                       ? m_filters.Get<MGLSpriteFilter>(m_filters.GetLength() - 1)
                                       : nullptr;
    // A drawer comes first, then a self-drawing last filter, then the plain image. RenderBuffer
    // uses the matching test to leave that last filter out of its passes, so the two conditions
    // must change together or the filter is applied twice or not at all.
    if (m_drawer != nullptr) {
        m_drawer->Draw(pContext, param, pImage);
    } else if (pLastFilter != nullptr && pLastFilter->IsSelfDrawing()) {
        pLastFilter->Draw(pContext, param, pImage);
    } else {
        DrawSpriteImage(pContext, param, pImage);
    }
    // The children are already part of the buffer's image; going on would draw them a second time.
    if (m_buffer != nullptr) {
        return;
    }
    // Children are placed relative to this sprite and take on its transparency. The pop restores
    // the context for the siblings that are painted next.
    pContext->PushTransformation();
    pContext->AddTransformation(affine, param.nTransparency);
    PaintChildren(pContext, iView);
    pContext->PopTransformation();
}

void MGLSprite::EndPaint(int32_t) {}

// Draws the children into the buffer's image and then runs the filters over it. PrepareChildren
// comes first because a child with a buffer of its own must have its image ready before
// PaintChildren uses it.
void MGLSprite::RenderBuffer(int32_t iView) {
    if (m_dirty == 0 || m_buffer == nullptr) {
        return;
    }
    PrepareChildren(iView);
    S3DRenderContextInterface* pContext = m_buffer->GetContext();
    if (pContext == nullptr) {
        // No renderer: the children stay where they are, and the buffer
        // stays dirty until one is given.
        return;
    }
    pContext->ResetTransformation();
    MGLImageObject* pTarget =
        iView == 1 && m_buffer->m_flagSecond ? &m_buffer->m_target2 : &m_buffer->m_target;
    MGLImageObject* pDepth = m_buffer->m_flagDepth ? &m_buffer->m_depth : nullptr;
    MGLRect rectView = {};
    const MGLRect* pView = nullptr;
    // The dirty rectangle includes its right and bottom edges, hence the + 1: left 10 and right 19
    // give a width of 10. A dirty value of 2, or the 0x100 bit in the buffer flags, leaves the
    // view null so that it is not limited.
    if (m_dirty == 1 && (m_buffer->m_flagsBuffer & 0x100) == 0) {
        rectView =
            MGLRect{m_rectDirty.left, m_rectDirty.top, m_rectDirty.right - m_rectDirty.left + 1,
                    m_rectDirty.bottom - m_rectDirty.top + 1};
        pView = &rectView;
    }
    pContext->AttachTargetImage(pTarget, pDepth, pView);
    S3DProjectionScreen screen;
    if (m_perspective != nullptr) {
        screen.xCenter = m_perspective->xScreen;
        screen.yCenter = m_perspective->yScreen;
        screen.rDistance = m_perspective->zScreen;
        pContext->SetProjectionScreen(screen, m_perspective->xScale, m_perspective->yScale);
        pContext->SetParallax(m_perspective->aParallax, m_perspective->bParallax,
                              m_perspective->cParallax);
    } else {
        // Without a perspective record the screen is derived from the target. An image of 640 by
        // 480 gets its centre at 320, 240 and a distance of 640.
        const MGLSize size = pTarget->GetImageSize();
        screen.xCenter = static_cast<float>(size.width * 0.5);
        screen.yCenter = static_cast<float>(size.height * 0.5);
        screen.rDistance = static_cast<float>(size.width);
        pContext->SetProjectionScreen(screen, 1.0, 1.0);
        pContext->SetParallax(0.0, 1.0, 0.0);
    }
    if (m_buffer->m_flagFillBack) {
        pContext->FillClearTarget(m_buffer->m_argbFillBack, 0);
    }
    PaintChildren(pContext, iView);
    pContext->Finish();
    pContext->DetachTargetImage();
    // With a second image the mark survives the pass for the first one, or the call for view 1
    // would return at once and leave that image old. The rectangle 0, 0, -1, -1 is the empty one:
    // its width is -1 - 0 + 1 = 0.
    if (!m_buffer->m_flagSecond || iView == 1) {
        m_dirty = 0;
        m_rectDirty = MGLBoundRect{0, 0, -1, -1};
    }
    // The filters: each takes the parameters and prepares the current
    // image; a self-drawing filter that does not paint the sprite itself
    // (it is not the last, or the sprite has a drawer) paints its pass into
    // the other image, which becomes the current one.
    MGLImageObject* pCurrent = pTarget;
    MGLImageBufferInfo info = {};
    const bool bInfo = pTarget->GetImageBuffer() != nullptr && pTarget->GetImageInfo(&info) == 0;
    const uint32_t nFilters = m_filters.GetLength();
    for (uint32_t i = 0; i < nFilters; ++i) {
        MGLSpriteFilter* pFilter = m_filters.Get<MGLSpriteFilter>(i);
        if (pFilter == nullptr) {
            continue;
        }
        pFilter->SetFilterParameters(m_param.paramFilter, m_param.paramFilter2);
        pFilter->ApplyFilter(pContext, pCurrent);
        if (pFilter->IsSelfDrawing() && (m_drawer != nullptr || i + 1 < nFilters)) {
            // Passes alternate between two images. The first draws from the target into the
            // filter's work image, the second back into the target, and a third would use a work
            // image again. An odd number of passes therefore ends outside the target and needs the
            // copy after the loop. Without image information there is no work image, and the pass
            // is skipped.
            MGLImageObject* pOut = pCurrent != pTarget ? pTarget
                                   : bInfo             ? pFilter->PrepareWorkImage(info)
                                                       : nullptr;
            if (pOut == nullptr) {
                continue;
            }
            const MGLPaintParam param = {};
            pContext->AttachTargetImage(pOut, nullptr, nullptr);
            // When the target is reused for output it still holds the picture from before the
            // previous pass, which must not show through.
            pContext->FillClearTarget(0, 0);
            pFilter->Draw(pContext, param, pCurrent);
            pContext->DetachTargetImage();
            pCurrent = pOut;
        }
    }
    if (pCurrent != pTarget) {
        pTarget->CopyImage(pCurrent, 0, 0);
    }
}

// A sprite without an image draws nothing here, yet Paint still goes on to its children, so it can
// serve as a mere group.
void MGLSprite::DrawSpriteImage(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                                MGLImageObject* pImage) {
    if (pImage != nullptr && pContext != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
}

// Entries that read null are passed over and stay in the list; removing them is left to
// PrepareFrame.
void MGLSprite::PrepareChildren(int32_t iView) {
    for (uint32_t i = m_children.GetLength(); i-- > 0;) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(i);
        if (pChild != nullptr && pChild->m_visible) {
            pChild->PreparePaint(iView);
        }
    }
}

// Goes from the highest index to the lowest, which is back to front. Children with flagZScale are
// ordered by depth, but only among neighbours of equal priority, so depth never overrides
// priority.
void MGLSprite::PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) {
    const Perspective* pPerspective = m_perspective;
    SSystem::SArray<MGLSprite*> run;
    for (uint32_t i = m_children.GetLength(); i-- > 0;) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(i);
        if (pChild == nullptr || !pChild->m_visible) {
            continue;
        }
        if ((pChild->m_param.nSpriteFlags & flagZScale) == 0) {
            pChild->Paint(pContext, pPerspective, iView);
            pChild->EndPaint(iView);
            continue;
        }
        // A run of projected children of one priority, painted far to near.
        run.SetCount(0);
        run.AddElement(pChild);
        const int32_t nPriority = pChild->m_priority;
        // The inner loop moves i itself, so the outer loop resumes after the run. A null entry
        // does not end a run, while another priority or a missing flagZScale does.
        while (i > 0) {
            MGLSprite* pNext = m_children.Get<MGLSprite>(i - 1);
            if (pNext != nullptr && (pNext->m_priority != nPriority ||
                                     (pNext->m_param.nSpriteFlags & flagZScale) == 0)) {
                break;
            }
            --i;
            if (pNext != nullptr) {
                run.AddElement(pNext);
            }
        }
        // A selection sort that paints as it goes: each round picks the largest z that is left.
        // Depths 1, 5, 3 are painted as 5, 3, 1. At equal depth the member standing earlier in the
        // remaining run is taken.
        for (uint32_t k = 0; k < run.GetLength(); ++k) {
            uint32_t iFar = k;
            for (uint32_t j = k + 1; j < run.GetLength(); ++j) {
                if (run[j]->m_param.vDst.z > run[iFar]->m_param.vDst.z) {
                    iFar = j;
                }
            }
            MGLSprite* pFar = run[iFar];
            run[iFar] = run[k];
            run[k] = pFar;
            // Every member ends its paint, an invisible one included (its
            // Paint draws nothing).
            pFar->Paint(pContext, pPerspective, iView);
            pFar->EndPaint(iView);
        }
    }
}

// ------------------------------------------------------------ tree

uint32_t MGLSprite::PriorityPosition(int32_t nPriority) const {
    // A binary search over the ascending priorities. For 1, 3, 5 and a new priority of 4, index 1
    // holds 3 and moves lo to 2, index 2 holds 5 and moves hi to 1, and the result is 2, just
    // before the 5.
    const int32_t nCount = static_cast<int32_t>(m_children.GetLength());
    int32_t lo = 0;
    int32_t hi = nCount;
    for (;;) {
        const int32_t mid = (lo + hi) / 2;
        if (mid >= nCount) {
            break;
        }
        MGLSprite* pChild = m_children.Get<MGLSprite>(static_cast<uint32_t>(mid));
        // An entry whose sprite is gone has no priority to compare, so the search stops and the
        // remaining range is scanned one by one.
        if (pChild == nullptr) {
            break;
        }
        if (pChild->m_priority > nPriority) {
            hi = mid - 1;
        } else if (pChild->m_priority < nPriority) {
            lo = mid + 1;
        } else {
            // The first equal entry met is good enough, so the order among equals is not the order
            // of insertion: with three children of priority 5, a fourth goes to index 1.
            return static_cast<uint32_t>(mid);
        }
        if (hi < lo) {
            return static_cast<uint32_t>(lo);
        }
    }
    for (int32_t k = lo; k <= hi && k < nCount; ++k) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(static_cast<uint32_t>(k));
        if (pChild != nullptr && pChild->m_priority >= nPriority) {
            return static_cast<uint32_t>(k);
        }
    }
    return static_cast<uint32_t>(hi + 1);
}

namespace {

// True when the sprite is p itself or one of p's ancestors: making it a
// child of p would close a loop.
bool IsSelfOrAncestor(MGLSprite* pSprite, MGLSprite* p) {
    for (; p != nullptr; p = p->GetParent()) {
        if (p == pSprite) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Adds the child as shared, so its lifetime stays with the caller, and takes it away from a former
// parent first. Adding it again to the same parent does nothing.
void MGLSprite::AddChild(MGLSprite* pChild) {
    if (pChild == nullptr || pChild->GetParent() == this || IsSelfOrAncestor(pChild, this)) {
        return;
    }
    SPRITE_LOCK();
    if (MGLSprite* pOld = pChild->GetParent()) {
        pOld->RemoveChild(pChild);
    }
    if (m_children.InsertShared(PriorityPosition(pChild->m_priority), pChild) < 0) {
        return;
    }
    // The back link is set only after the list has accepted the child, so a refused child does not
    // claim a parent.
    pChild->m_refParent.SetObject(this);
    Invalidate(nullptr);
}

// Adds the child as owned. A child that already belongs to another parent stays there, and a
// duplicate is attached in its place. The duplicate is a new object and cannot be an ancestor, so
// only the other case needs the loop check.
void MGLSprite::AttachChild(MGLSprite* pChild) {
    if (pChild == nullptr || pChild->GetParent() == this) {
        return;
    }
    if (pChild->GetParent() != nullptr) {
        pChild = vslDynamicCast<MGLSprite>(pChild->Duplicate());
        if (pChild == nullptr) {
            return;
        }
    } else if (IsSelfOrAncestor(pChild, this)) {
        return;
    }
    SPRITE_LOCK();
    if (m_children.InsertOwned(PriorityPosition(pChild->m_priority), pChild) < 0) {
        return;
    }
    pChild->m_refParent.SetObject(this);
    Invalidate(nullptr);
}

// Each reference is cleared before the child is told, so a handler that asks this sprite for the
// focus or the capture no longer finds the child there.
void MGLSprite::ForgetChild(MGLSprite* pChild, bool bNotify) {
    for (uint32_t i = 0; i < m_hover.GetLength(); ++i) {
        if (m_hover.Get<MGLSprite>(i) == pChild) {
            m_hover.Clear(i);
            if (bNotify) {
                pChild->OnMouseLeave(0);
            }
        }
    }
    if (m_refFocus.Get() == pChild) {
        m_refFocus.SetTarget(nullptr);
        if (bNotify) {
            pChild->OnKillFocus();
        }
    }
    if (m_refCapture.Get() == pChild) {
        m_refCapture.SetTarget(nullptr);
        if (bNotify) {
            pChild->OnCaptureChanged();
        }
    }
}

// Takes the child out without destroying it; ChangePriority and the destructor depend on that.
// Returns null when the sprite is not in the list. The parent link goes first, so the handlers
// called by ForgetChild already see a sprite without a parent.
MGLSprite* MGLSprite::RemoveChild(MGLSprite* pChild) {
    SPRITE_LOCK();
    const int32_t i = m_children.Find(pChild);
    if (pChild == nullptr || i < 0) {
        return nullptr;
    }
    pChild->m_refParent.SetTarget(nullptr);
    ForgetChild(pChild, true);
    MGLBoundRect rect;
    if (pChild->GetBounds(&rect)) {
        Invalidate(&rect);
    }
    // The entry may have moved while the child was told.
    const int32_t k = m_children.Find(pChild);
    if (k >= 0) {
        m_children.Take(static_cast<uint32_t>(k));
    }
    return pChild;
}

// Cuts the parent links before emptying the list, so that a child destroyed by RemoveAll does not
// call RemoveChild. Unlike RemoveChild, it does not notify the children of lost hover, focus or
// capture.
void MGLSprite::RemoveAllChildren() {
    SPRITE_LOCK();
    for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
        if (MGLSprite* pChild = m_children.Get<MGLSprite>(i)) {
            pChild->m_refParent.SetTarget(nullptr);
        }
    }
    m_hover.RemoveAll();
    m_refFocus.SetTarget(nullptr);
    m_refCapture.SetTarget(nullptr);
    m_children.RemoveAll();
    Invalidate(nullptr);
}

MGLSprite* MGLSprite::GetParent() {
    return m_refParent.Get();
}

// Follows IDs separated by backslashes, one level of direct children per step. A null or empty
// path gives this sprite itself, and a missing step gives null. It takes no lock; the methods
// below hold one while they call it and use the result.
MGLSprite* MGLSprite::FindItemByPath(const char16_t* pwszPath) {
    MGLSprite* pSprite = this;
    while (pwszPath != nullptr && *pwszPath != 0) {
        // The step's end and its key in one pass.
        uint32_t nHash = MGLSpriteChildList::kHashStart;
        uint64_t nPacked = 0;
        const char16_t* pEnd = pwszPath;
        while (*pEnd != 0 && *pEnd != u'\\') {
            nHash = MGLSpriteChildList::HashStep(nHash, *pEnd);
            nPacked = MGLSpriteChildList::PackStep(nPacked, static_cast<uint32_t>(pEnd - pwszPath),
                                                   *pEnd);
            ++pEnd;
        }
        const uint32_t nLength = static_cast<uint32_t>(pEnd - pwszPath);
        pSprite = pSprite->m_children.FindByID(
            pwszPath, nLength, MGLSpriteChildList::MakeKey(nHash, nPacked, nLength));
        if (pSprite == nullptr) {
            return nullptr;
        }
        // For panel\ok the first step has length 5 and the next begins right after the backslash;
        // after ok the pointer becomes null and ends the loop. A trailing backslash leaves an
        // empty rest, which also ends it.
        pwszPath = *pEnd == 0 ? nullptr : pEnd + 1;
    }
    return pSprite;
}

// The parent finds children by a key made from the ID. The key has to follow the change, or
// FindItemByPath would go on searching with the old one.
void MGLSprite::SetID(const SSystem::SString& strID) {
    m_id = strID;
    if (MGLSprite* pParent = m_refParent.Get()) {
        pParent->m_children.UpdateKey(this);
    }
}

// ------------------------------------------------------------ hit testing
// (hit testing and event dispatch come with the input issue; the base
// answers no hit)

// ------------------------------------------------------------ widget face

SSystem::SString MGLSprite::GetText() {
    // The base holds no text, so GetSpriteText gives the same empty string for a plain sprite as
    // for a path that finds nothing.
    return SSystem::SString();
}
void MGLSprite::SetText(const SSystem::SString&) {}
void MGLSprite::SetTextFont(const SSystem::SString&, int32_t) {}

bool MGLSprite::IsEnabled() {
    return (m_flags & uiDisabled) == 0;
}

void MGLSprite::SetEnable(bool bEnable) {
    SPRITE_LOCK();
    const uint64_t nOld = m_flags;
    // The flag is widened to 64 bits before it is inverted, so that the upper half of the mask is
    // all ones and flags stored there survive.
    m_flags = bEnable ? (m_flags & ~uint64_t{uiDisabled}) : (m_flags | uiDisabled);
    if (m_flags != nOld) {
        InvalidateBounds();
    }
}

int32_t MGLSprite::GetScrollPos(int32_t) {
    return 0;
}
void MGLSprite::SetScrollPos(int32_t, int32_t) {}
int32_t MGLSprite::GetScrollRange(int32_t) {
    return 0;
}
void MGLSprite::SetScrollRange(int32_t, int32_t) {}
int32_t MGLSprite::GetScrollPageSize(int32_t) {
    return 0;
}
void MGLSprite::SetScrollPageSize(int32_t, int32_t) {}
bool MGLSprite::IsButtonChecked() {
    return false;
}
void MGLSprite::CheckButton(bool) {}
void MGLSprite::AttachScrollBar(MGLSprite*, int32_t) {}
void MGLSprite::DetachScrollBar(MGLSprite*, int32_t) {}

// ------------------------------------------------------------ by ID path

bool MGLSprite::IsSpriteVisible(const char16_t* pwszPath) {
    // Tells only the sprite's own flag. A sprite inside a hidden parent still counts as visible
    // here.
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr && p->m_visible;
}

void MGLSprite::SetSpriteVisible(const char16_t* pwszPath, bool bVisible) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath); p != nullptr && p->m_visible != bVisible) {
        p->SetVisible(bVisible);
    }
}

int32_t MGLSprite::GetSpritePriority(const char16_t* pwszPath) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    // A result of 0 can mean either a real priority of 0 or a path that finds nothing.
    return p != nullptr ? p->m_priority : 0;
}

void MGLSprite::ChangeSpritePriority(const char16_t* pwszPath, int32_t nPriority) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->ChangePriority(nPriority);
    }
}

int32_t MGLSprite::GetSpriteTransparency(const char16_t* pwszPath) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr ? p->m_param.nTransparency : 0;
}

void MGLSprite::SetSpriteTransparency(const char16_t* pwszPath, int32_t nTransparency) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    if (p == nullptr || p->m_param.nTransparency == nTransparency) {
        return;
    }
    // The field is written directly here, not through a method of the found sprite, so that
    // sprite's own lock is taken as well. If both use the same mutex, this only nests one level
    // deeper.
    MGLSpriteLockScope found(p, __LINE__);
    p->m_param.nTransparency = nTransparency;
    p->InvalidateBounds();
}

// When the path finds nothing the result is false and pRect is left untouched.
bool MGLSprite::GetSpriteRectangle(const char16_t* pwszPath, MGLBoundRect* pRect) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr && p->GetBounds(pRect);
}

bool MGLSprite::GetSpriteTextRect(const char16_t* pwszPath, MGLBoundRect* pRect) {
    // The text sprite gives its writable rectangle; every other sprite its
    // bounds.
    return GetSpriteRectangle(pwszPath, pRect);
}

SSystem::SString MGLSprite::GetSpriteText(const char16_t* pwszPath) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr ? p->GetText() : SSystem::SString();
}

void MGLSprite::SetSpriteText(const char16_t* pwszPath, const SSystem::SString& strText) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetText(strText);
    }
}

void MGLSprite::SetSpriteTextFont(const char16_t* pwszPath, const SSystem::SString& strFont,
                                  int32_t nSize) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetTextFont(strFont, nSize);
    }
}

void MGLSprite::SetSpriteImage(const char16_t*, MGLImageObject*) {}

bool MGLSprite::IsSpriteEnabled(const char16_t* pwszPath) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr && p->IsEnabled();
}

void MGLSprite::SetSpriteEnable(const char16_t* pwszPath, bool bEnable) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetEnable(bEnable);
    }
}

int32_t MGLSprite::GetSpriteScrollPos(const char16_t* pwszPath, int32_t iDirection) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr ? p->GetScrollPos(iDirection) : 0;
}

void MGLSprite::SetSpriteScrollPos(const char16_t* pwszPath, int32_t nPos, int32_t iDirection) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetScrollPos(nPos, iDirection);
    }
}

int32_t MGLSprite::GetSpriteScrollRange(const char16_t* pwszPath, int32_t iDirection) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr ? p->GetScrollRange(iDirection) : 0;
}

void MGLSprite::SetSpriteScrollRange(const char16_t* pwszPath, int32_t nRange, int32_t iDirection) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetScrollRange(nRange, iDirection);
    }
}

int32_t MGLSprite::GetSpriteScrollPageSize(const char16_t* pwszPath, int32_t iDirection) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr ? p->GetScrollPageSize(iDirection) : 0;
}

void MGLSprite::SetSpriteScrollPageSize(const char16_t* pwszPath, int32_t nSize,
                                        int32_t iDirection) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->SetScrollPageSize(nSize, iDirection);
    }
}

bool MGLSprite::IsSpriteButtonChecked(const char16_t* pwszPath) {
    SPRITE_LOCK();
    MGLSprite* p = FindItemByPath(pwszPath);
    return p != nullptr && p->IsButtonChecked();
}

void MGLSprite::CheckSpriteButton(const char16_t* pwszPath, bool bCheck) {
    SPRITE_LOCK();
    if (MGLSprite* p = FindItemByPath(pwszPath)) {
        p->CheckButton(bCheck);
    }
}

// ------------------------------------------------------------ perspective

MGLSprite::Perspective* MGLSprite::PerspectiveRecord() {
    // The record is created on first use and deleted by the destructor. Once it exists,
    // RenderBuffer takes screen, scale and parallax from it and no longer from the target's size,
    // including values that were never set explicitly.
    if (m_perspective == nullptr) {
        m_perspective = new Perspective();
    }
    return m_perspective;
}

void MGLSprite::SetPerspectiveScreen(float x, float y, float z, float xScale, float yScale) {
    SPRITE_LOCK();
    if (Perspective* p = PerspectiveRecord()) {
        p->xScreen = x;
        p->yScreen = y;
        p->zScreen = z;
        p->xScale = xScale;
        p->yScale = yScale;
    }
}

void MGLSprite::SetPerspectiveParallax(float a, float b, float c) {
    SPRITE_LOCK();
    if (Perspective* p = PerspectiveRecord()) {
        p->aParallax = a;
        p->bParallax = b;
        p->cParallax = c;
    }
}

void MGLSprite::SetPerspectiveCamera(const MGLRealVector& vEye, const MGLRealVector& vTarget) {
    SPRITE_LOCK();
    if (Perspective* p = PerspectiveRecord()) {
        p->vEye = vEye;
        p->vTarget = vTarget;
        Invalidate(nullptr);
    }
}

// ------------------------------------------------------------ mouse, keys, commands
// (capture, focus and dispatch come with the input issue: the base reports
// failure and handles nothing)

MGLSprite* MGLSprite::GetMouseCapture() {
    // A result of 0 means the lock was taken. On any other value the method must return without
    // Unlock, since there is nothing to release.
    if (Lock(-1) != 0) {
        return nullptr;
    }
    MGLSprite* p = m_refCapture.Get();
    Unlock();
    return p;
}

// ------------------------------------------------------------ lock

uint32_t MGLSprite::Lock(int64_t nTimeout) {
    // Callers treat 0 as success and anything else as not locked, so Unlock may follow only after
    // a 0.
    return m_pLock != nullptr ? m_pLock->Wait(nTimeout) : SSystem::SWAIT_FAILED;
}

// The source position is ignored here; the call behaves exactly like Lock.
uint32_t MGLSprite::LockAtSource(const char*, int32_t, int64_t nTimeout) {
    return Lock(nTimeout);
}

int MGLSprite::Unlock() {
    if (m_pLock != nullptr) {
        m_pLock->Release();
    }
    return 0;
}

// Gives up every nested hold at once. The returned depth is meant for RestoreLock, which takes the
// lock again to the same depth.
uint32_t MGLSprite::ReleaseLockAll() {
    return m_pLock != nullptr ? m_pLock->ReleaseAll() : 0;
}

void MGLSprite::RestoreLock(uint32_t nDepth) {
    if (m_pLock != nullptr) {
        m_pLock->Reacquire(nDepth);
    }
}

// Counts only holds of the calling thread. The owner is checked first: while this thread is the
// owner no other thread can change the count, and for another owner the answer is 0.
uint32_t MGLSprite::GetLockDepth() {
    if (m_pLock == nullptr || m_pLock->GetOwnerThreadId() != Platform::GetCurrentThreadId()) {
        return 0;
    }
    const int32_t n = m_pLock->GetLockCount();
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ------------------------------------------------------------ non-virtual

void MGLSprite::SetParameter(const Parameter& param) {
    SPRITE_LOCK();
    // The bounds are marked before and after the change because the sprite may move or change
    // size: both the area it leaves and the one it now covers need a redraw. The other setters do
    // the same.
    InvalidateBounds();
    // Pointer and count are read before m_param is overwritten. The argument may be m_param
    // itself, whose vertex fields are cleared just below.
    const MGLVector2D* pSource = param.pVertices;
    const int32_t nCount = pSource != nullptr && param.countVertex > 0 ? param.countVertex : 0;
    m_param = param;
    m_param.pVertices = nullptr;
    m_param.countVertex = 0;
    if (nCount > 0) {
        if (pSource != m_vertices.GetData()) {
            // The points go through a new array: the source may lie inside
            // this sprite's own storage, which growing it would free.
            SSystem::SArray<MGLVector2D> vertices;
            vertices.SetCount(static_cast<uint32_t>(nCount));
            if (vertices.GetLength() == static_cast<uint32_t>(nCount)) {
                for (int32_t i = 0; i < nCount; ++i) {
                    vertices[static_cast<uint32_t>(i)] = pSource[i];
                }
                m_vertices = static_cast<SSystem::SArray<MGLVector2D>&&>(vertices);
            }
        }
        // This also covers a source that already is the own storage: with 4 points stored, a count
        // of 3 is accepted, while 6 would read past the end and leaves the sprite without
        // vertices.
        if (m_vertices.GetLength() >= static_cast<uint32_t>(nCount)) {
            m_param.pVertices = m_vertices.GetData();
            m_param.countVertex = nCount;
        }
    }
    // The storage may have moved under the base parameters of running
    // actions: they keep their count and read the points where they are
    // now. (The next tick makes the base current again, as it does for
    // every other field set while actions run.)
    AnchorVertices(m_paramBase);
    InvalidateBounds();
}

// Redirects the parameters to the current storage and limits the count to what it holds. A count
// of 6 with 4 stored points becomes 4; a null pointer or a count of 0 ends as null and 0.
void MGLSprite::AnchorVertices(Parameter& param) const {
    uint32_t nCount = param.pVertices != nullptr && param.countVertex > 0
                          ? static_cast<uint32_t>(param.countVertex)
                          : 0;
    if (nCount > m_vertices.GetLength()) {
        nCount = m_vertices.GetLength();
    }
    param.countVertex = static_cast<int32_t>(nCount);
    param.pVertices = nCount != 0 ? const_cast<MGLVector2D*>(m_vertices.GetData()) : nullptr;
}

// Changes two fields of m_param through references, so position, centre and zoom share the same
// steps. Equal values return early and cause no redraw.
int MGLSprite::SetPlacementPair(double& rx, double& ry, double x, double y) {
    if (rx == x && ry == y) {
        return 0;
    }
    SPRITE_LOCK();
    InvalidateBounds();
    rx = x;
    ry = y;
    InvalidateBounds();
    return 0;
}

// Sets x and y only; the z used for depth order and projection is kept.
int MGLSprite::SetPosition(double x, double y) {
    return SetPlacementPair(m_param.vDst.x, m_param.vDst.y, x, y);
}

int MGLSprite::SetCenterPosition(double x, double y) {
    return SetPlacementPair(m_param.vCenter.x, m_param.vCenter.y, x, y);
}

int MGLSprite::SetZoom(double x, double y) {
    return SetPlacementPair(m_param.vZoom.x, m_param.vZoom.y, x, y);
}

// Moves the centre to an edge or the middle of the image and shifts the position to match, so the
// picture stays where it is. For a width of 100, right gives 99, left 0 and the middle 50, each
// plus the offset. Right wins over left, and bottom over top.
bool MGLSprite::RegulateCenter(uint32_t nFlags, double xOffset, double yOffset) {
    SPRITE_LOCK();
    const MGLSize size = GetImageSize();
    double x, y;
    if ((nFlags & regRight) != 0) {
        x = size.width - 1 + xOffset;
    } else if ((nFlags & regLeft) != 0) {
        x = xOffset;
    } else {
        x = size.width * 0.5 + xOffset;
    }
    if ((nFlags & regBottom) != 0) {
        y = size.height - 1 + yOffset;
    } else if ((nFlags & regTop) != 0) {
        y = yOffset;
    } else {
        y = size.height * 0.5 + yOffset;
    }
    // The values so far count from the image's corner, while vCenter counts from the image's
    // origin.
    x -= m_ptOrigin.x;
    y -= m_ptOrigin.y;
    MGLPaintParam param = {};
    MGLAffine affine;
    // The transformation is taken before anything changes. If there is none, the sprite is left as
    // it was.
    if (!GetTransform(&param, &affine, MappingPerspective(), -1)) {
        return false;
    }
    const double dx = x - m_param.vCenter.x;
    const double dy = y - m_param.vCenter.y;
    InvalidateBounds();
    m_param.vCenter.x = x;
    m_param.vCenter.y = y;
    // The centre's shift is carried through the linear part of the transformation. With a zoom of
    // 2, no rotation and the centre going from 0 to 50, the position moves by 2 * 50 = 100, which
    // cancels the change.
    m_param.vDst.x += affine.m0 * dx + affine.m2 * dy;
    m_param.vDst.y += affine.m1 * dx + affine.m3 * dy;
    InvalidateBounds();
    return true;
}

// A child has to be taken out and inserted again, since the parent's list is searched and painted
// by priority. As a side effect of RemoveChild, the sprite loses hover, focus and capture in the
// parent.
void MGLSprite::ChangePriority(int32_t nPriority) {
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        m_priority = nPriority;
        return;
    }
    if (nPriority == m_priority) {
        return;
    }
    SPRITE_LOCK();
    const int32_t i = pParent->m_children.Find(this);
    // Ownership is read before the removal, because it belongs to the list entry and is lost with
    // it.
    const bool bOwned = i >= 0 && pParent->m_children.IsOwned(static_cast<uint32_t>(i));
    pParent->RemoveChild(this);
    // The new value must be set between the two steps: insertion reads m_priority to find the
    // place, and changing it while still listed would break the order.
    m_priority = nPriority;
    if (bOwned) {
        pParent->AttachChild(this);
    } else {
        pParent->AddChild(this);
    }
}

void MGLSprite::SetVisible(bool bVisible) {
    if (m_visible == bVisible) {
        return;
    }
    SPRITE_LOCK();
    // Marking on both sides of the change means that one of the two calls runs while the sprite is
    // visible, whether it is being shown or hidden.
    InvalidateBounds();
    m_visible = bVisible;
    InvalidateBounds();
}

// Replaces the images and drops the sprite's buffer, if it has one. From then on the children are
// painted directly by Paint.
void MGLSprite::SetImage(MGLImageObject* pImage, MGLImageObject* pImage2) {
    SPRITE_LOCK();
    if (m_refImage.Get() != nullptr) {
        InvalidateBounds();
    }
    m_refImage.SetObject(pImage);
    m_refImage2.SetObject(pImage2);
    Buffer* pBuffer = m_buffer;
    m_buffer = nullptr;
    // An image of the dropped buffer is no longer the sprite's.
    if (pBuffer != nullptr) {
        // The caller may pass an image that lives inside the buffer. Such a reference is cleared
        // before the delete, or it would point into freed memory.
        if (pImage == &pBuffer->m_target || pImage == &pBuffer->m_target2) {
            m_refImage.SetTarget(nullptr);
        }
        if (pImage2 == &pBuffer->m_target || pImage2 == &pBuffer->m_target2) {
            m_refImage2.SetTarget(nullptr);
        }
        delete pBuffer;
    }
    // The origin comes from the first image and stays 0, 0 when there is no image or it gives no
    // information. RegulateCenter relies on it.
    m_ptOrigin = MGLRealPoint{0.0, 0.0};
    if (MGLImageObject* p = m_refImage.Get()) {
        MGLImageBufferInfo info;
        if (p->GetImageInfo(&info) == 0) {
            m_ptOrigin = MGLRealPoint{static_cast<double>(info.ptOrigin.x),
                                      static_cast<double>(info.ptOrigin.y)};
        }
    }
    InvalidateBounds();
}

// Looks at the first image only. Without one, or when its information cannot be read, the size is
// 0 by 0.
MGLSize MGLSprite::GetImageSize() {
    MGLSize size = {0, 0};
    if (MGLImageObject* p = m_refImage.Get()) {
        MGLImageBufferInfo info;
        if (p->GetImageInfo(&info) == 0) {
            size = MGLSize{info.width, info.height};
        }
    }
    return size;
}

void MGLSprite::SetMouseListener(MGLSpriteMouseListener* pListener) {
    const bool bLocked = Lock(-1) == 0;
    m_refMouseListener.SetObject(pListener);
    // Unlock is tied to the result of Lock, so a hold that was never gained is not released.
    if (bLocked) {
        Unlock();
    }
}

void MGLSprite::SetKeyListener(MGLSpriteKeyListener* pListener) {
    const bool bLocked = Lock(-1) == 0;
    m_refKeyListener.SetObject(pListener);
    if (bLocked) {
        Unlock();
    }
}

// A timer already in the list is not added again, so it is called once per tick. The entry is
// shared: the caller keeps ownership.
void MGLSprite::AddTimer(MGLSpriteTimer* pTimer) {
    SPRITE_LOCK();
    if (pTimer != nullptr && m_timers.Find(pTimer) < 0) {
        m_timers.AddShared(pTimer);
    }
}

void MGLSprite::RemoveTimer(MGLSpriteTimer* pTimer) {
    SPRITE_LOCK();
    if (const int32_t i = m_timers.Find(pTimer); i >= 0) {
        m_timers.RemoveAt(static_cast<uint32_t>(i));
    }
}

// Filters run in the order in which they were added, and the last one has a special role in Paint.
// Adding one behind a self-drawing filter turns the earlier one into a separate pass in
// RenderBuffer.
void MGLSprite::AddFilter(MGLSpriteFilter* pFilter) {
    SPRITE_LOCK();
    if (pFilter != nullptr) {
        m_filters.AddShared(pFilter);
        Invalidate(nullptr);
    }
}

void MGLSprite::SetDrawer(MGLSpriteDrawer* pDrawer, bool bOwned) {
    SPRITE_LOCK();
    InvalidateBounds();
    // Passing the current drawer again does not delete it; only the ownership flag is then
    // updated.
    if (m_drawerOwned && m_drawer != pDrawer) {
        delete m_drawer;
    }
    m_drawer = pDrawer;
    m_drawerOwned = pDrawer != nullptr && bOwned;
    InvalidateBounds();
}

}  // namespace MirelGL

#undef SPRITE_LOCK
