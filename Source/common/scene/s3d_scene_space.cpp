// The scene space and the timer base.
#include "common/scene/s3d_scene_space.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene_item.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::Space, "MirelGL::S3DScene::Space", MGLObject, S3DScene::LocalShader)
VSL_IMPLEMENT_DYNAMIC(S3DScene::Timer, "MirelGL::S3DScene::Timer", MGLObject)

namespace {

// The checked cast of a referenced object to a space.
S3DScene::Space* SpaceOf(SSystem::SObject* pObject) {
    return S3DScene::Space::FromObject(pObject);
}

SSystem::SObject* SpaceObject(S3DScene::Space* pSpace) {
    // The cast fixes which base subobject stands for a space, so that identity tests against a
    // reference's GetTarget compare like with like.
    return static_cast<MGLObject*>(pSpace);
}

// The inverse of a matrix, or the identity when it has none.
S3DMatrix SpaceInverseOrIdentity(const S3DMatrix& matrix) {
    S3DMatrix inverse;
    if (matrix.IsInvertible()) {
        matrix.GetInverse(inverse);
    }
    return inverse;
}

}  // namespace

S3DScene::Space::Space() = default;

S3DScene::Space::~Space() {
    // Each timer goes through DropTimer, which deletes the auto-delete ones this space may delete
    // and merely lets go of the others.
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        Timer* pTimer = m_timers.GetAt(i);
        if (pTimer == nullptr) {
            continue;
        }
        DropTimer(pTimer);
    }
    m_timers.SetCount(0);
}

S3DScene::Space* S3DScene::Space::GetOwnerSpace() const {
    return SpaceOf(m_owner.GetTarget());
}

S3DScene::Space* S3DScene::Space::GetFrameParentSpace() const {
    return SpaceOf(m_frameParent.GetTarget());
}

// ------------------------------------------------------------ transforms

void S3DScene::Space::GetFrameTransform(S3DMatrix& m, S3DVector& p) {
    // Gives the frame that the space's own matrix and position are expressed in: the parent's
    // world transform followed by the frame offset. The local block is left out, which is what
    // SetFrameParentKeepingWorldTransform needs.
    Space* pParent = GetFrameParentSpace();
    if (pParent == nullptr || (m_effectiveFlags & s3dSpaceGlobalSpace) != 0) {
        m.SetIdentity();
        p = S3DVector();
        return;
    }
    pParent->GetWorldTransform(m, p);
    s3dApplyFrameOffset(m, p, m_frameMatrix, m_framePosition);
}

void S3DScene::Space::GetWorldTransform(S3DMatrix& m, S3DVector& p) {
    Space* pParent = GetFrameParentSpace();
    // Without a frame parent, or when flagged absolute, the local block already is the world
    // transform.
    if (pParent == nullptr || (m_effectiveFlags & s3dItemAbsolute) != 0) {
        m = m_matrix;
        p = m_position;
        return;
    }
    // the frame (bit 0x10 is clear here), then the local block in it
    S3DMatrix mf;
    S3DVector pf;
    pParent->GetWorldTransform(mf, pf);
    s3dApplyFrameOffset(mf, pf, m_frameMatrix, m_framePosition);
    // The local position is turned and scaled by the frame before the frame's origin is added: a
    // frame at (10,0,0) with scale 2 puts local (1,0,0) at (12,0,0).
    p = pf + mf * m_position;
    m = mf * m_matrix;
}

S3DVector& S3DScene::Space::GetWorldPosition(S3DVector& out) {
    S3DVector p = m_position;
    if ((m_effectiveFlags & s3dSpaceGlobalSpace) == 0) {
        // Climbs the frame parents, applying just the matrix and position of each; the frame
        // offsets do not enter this result.
        for (Space* pSpace = GetFrameParentSpace(); pSpace != nullptr;
             pSpace = pSpace->GetFrameParentSpace()) {
            p = pSpace->m_matrix * p + pSpace->m_position;
            // The test comes after the ancestor's own transform has been applied, because a global
            // space's placement still counts while whatever lies above it does not.
            if ((pSpace->m_effectiveFlags & s3dSpaceGlobalSpace) != 0) {
                break;
            }
        }
    }
    out = p;
    return out;
}

void S3DScene::Space::GetTransformRelativeTo(S3DMatrix& m, S3DVector& p, Space* pTarget) {
    if (pTarget == nullptr) {
        GetWorldTransform(m, p);
        return;
    }
    S3DMatrix matrix = m_matrix;
    S3DVector position = m_position;
    // Gathers the transform upwards. If the target is met on the way, what has been gathered so
    // far is already relative to it, and no inverse is needed.
    for (Space* pSpace = GetFrameParentSpace(); pSpace != nullptr;
         pSpace = pSpace->GetFrameParentSpace()) {
        if (pSpace == pTarget) {
            m = matrix;
            p = position;
            return;
        }
        position = pSpace->m_matrix * position + pSpace->m_position;
        matrix = pSpace->m_matrix * matrix;
    }
    // The target is not above this space, so the gathered transform has run to the top of the
    // chain and is brought into the target's coordinates: position (8,0,0) against an unrotated
    // target at (5,0,0) gives (3,0,0).
    S3DMatrix mt;
    S3DVector pt;
    pTarget->GetWorldTransform(mt, pt);
    const S3DMatrix inverse = SpaceInverseOrIdentity(mt);
    m = inverse * matrix;
    p = inverse * (position - pt);
}

S3DMatrix& S3DScene::Space::GetLocalMatrix(S3DMatrix& out) {
    out = m_matrix;
    return out;
}

void S3DScene::Space::SetLocalMatrix(const S3DMatrix& matrix) {
    m_matrix = matrix;
}

S3DVector& S3DScene::Space::GetLocalPosition(S3DVector& out) {
    out = m_position;
    return out;
}

void S3DScene::Space::SetLocalPosition(const S3DVector& position) {
    m_position = position;
}

namespace {

// Whether making pParent the frame parent of pSpace would close a loop of
// frame parents (pParent is pSpace, or follows it on its frame chain).
bool SpaceFrameLoop(const S3DScene::Space* pSpace, S3DScene::Space* pParent) {
    for (S3DScene::Space* p = pParent; p != nullptr; p = p->GetFrameParentSpace()) {
        if (p == pSpace) {
            return true;
        }
    }
    return false;
}

}  // namespace

void S3DScene::Space::SetFrameParentKeepingWorldTransform(Space* pSpace) {
    Space* pCurrent = GetFrameParentSpace();
    if (pSpace == pCurrent) {
        return;
    }
    // A null argument means the owner space, here and in SetFrameParent. A parent that would close
    // a loop is refused with nothing changed, since the frame walks in this code run until they
    // meet a null parent.
    Space* pTarget = pSpace != nullptr ? pSpace : GetOwnerSpace();
    if (pTarget != nullptr && SpaceFrameLoop(this, pTarget)) {
        return;
    }
    S3DMatrix mf;
    S3DVector pf;
    // Must be read before m_frameParent changes, because it is computed from the current parent.
    GetFrameTransform(mf, pf);
    if (pTarget != nullptr) {
        S3DMatrix mn;
        S3DVector pn;
        pTarget->GetWorldTransform(mn, pn);
        // A singular parent has no offset that could reproduce the old frame, so the call gives up
        // before it has written any member.
        if (!mn.IsInvertible()) {
            return;
        }
        S3DMatrix inverse;
        mn.GetInverse(inverse);
        // Solves parent * offset = old frame. With the old frame at (10,0,0) and an unrotated new
        // parent at (4,0,0), the offset becomes (6,0,0). The local matrix and position are not
        // touched.
        m_frameMatrix = inverse * mf;
        m_framePosition = inverse * (pf - pn);
        m_frameParent.SetTarget(SpaceObject(pTarget));
    } else {
        m_frameMatrix = mf;
        m_framePosition = pf;
        m_frameParent.SetTarget(nullptr);
    }
}

void S3DScene::Space::SetFrameParent(Space* pSpace) {
    Space* pTarget = pSpace != nullptr ? pSpace : GetOwnerSpace();
    if (pTarget != nullptr && SpaceFrameLoop(this, pTarget)) {
        return;
    }
    m_frameParent.SetTarget(pTarget != nullptr ? SpaceObject(pTarget) : nullptr);
    // The offset is reset, so the local block now counts directly from the new parent and the
    // space may jump in the world.
    m_frameMatrix.SetIdentity();
    m_framePosition = S3DVector();
}

// ------------------------------------------------------------ children

bool S3DScene::Space::IsAncestorOf(const Space* pSpace) const {
    // A space does not count as its own ancestor, which is why AddSpace tests for equality
    // separately.
    if (pSpace == this || pSpace == nullptr) {
        return false;
    }
    // (AddSpace keeps the owner chains free of loops; the count guards
    // against one all the same)
    uint32_t nSteps = 0;
    for (Space* p = pSpace->GetOwnerSpace(); p != nullptr && nSteps < 0x100000;
         p = p->GetOwnerSpace(), ++nSteps) {
        if (p == this) {
            return true;
        }
    }
    return false;
}

void S3DScene::Space::AddSpace(Space* pSpace) {
    // A space may not hold itself or a space above it, nor take as a child a
    // space that its own frame follows: either would make a loop.
    if (pSpace == nullptr || pSpace == this || pSpace->IsAncestorOf(this) ||
        SpaceFrameLoop(pSpace, this)) {
        return;
    }
    m_spaces.Add(pSpace);
    // The two links serve different walks: the owner link is followed by IsAncestorOf, the frame
    // parent by the transforms. The frame parent can later be pointed elsewhere while the owner
    // stays.
    pSpace->m_owner.SetTarget(SpaceObject(this));
    pSpace->m_frameParent.SetTarget(SpaceObject(this));
}

void S3DScene::Space::AddItem(Item* pItem) {
    if (pItem == nullptr) {
        return;
    }
    m_items.Add(pItem);
    pItem->m_owner.SetTarget(SpaceObject(this));
    pItem->m_frameParent.SetTarget(SpaceObject(this));
}

bool S3DScene::Space::AttachTimer(Timer* pTimer) {
    if (pTimer == nullptr) {
        return false;
    }
    // one entry a timer: a second would advance it twice an update and,
    // for an auto-delete timer, reach it after the first deleted it
    if (pTimer->m_owningSpace == this) {
        return false;
    }
    if (pTimer->m_owningSpace != nullptr && pTimer->m_autoDelete) {
        return false;  // another space owns (and deletes) it
    }
    // Timers without auto-delete get no owning space below, so the test on m_owningSpace can't
    // recognize them and the list itself has to be searched. Such a timer may be attached to
    // several spaces at once.
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        if (m_timers.GetAt(i) == pTimer) {
            return false;
        }
    }
    m_timers.Add(pTimer);
    if (pTimer->m_autoDelete && pTimer->m_owningSpace == nullptr) {
        pTimer->m_owningSpace = this;
    }
    return true;
}

void S3DScene::Space::ReleaseTimer(Timer* pTimer) {
    // Clears the mark only if it names this space, so letting go of a timer here can't take it
    // from another owner.
    if (pTimer != nullptr && pTimer->m_owningSpace == this) {
        pTimer->m_owningSpace = nullptr;
    }
}

void S3DScene::Space::DropTimer(Timer* pTimer) {
    // an auto-delete timer that another space owns (its flag set after it
    // was attached here) is that space's to delete
    if (pTimer->m_autoDelete &&
        (pTimer->m_owningSpace == this || pTimer->m_owningSpace == nullptr)) {
        delete pTimer;
    } else {
        ReleaseTimer(pTimer);
    }
}

void S3DScene::Space::RemoveAllSpaces() {
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        if (pSpace == nullptr) {
            continue;
        }
        // Children are unlinked, not deleted. A frame parent is cleared only while it still points
        // here, so a child that was given another frame keeps it. RemoveAllItems follows the same
        // rule.
        pSpace->m_owner.Detach();
        if (pSpace->m_frameParent.GetTarget() == SpaceObject(this)) {
            pSpace->m_frameParent.Detach();
        }
    }
    m_spaces.SetCount(0);
}

void S3DScene::Space::RemoveAllItems() {
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        Item* pItem = m_items.GetAt(i);
        if (pItem == nullptr) {
            continue;
        }
        pItem->m_owner.Detach();
        if (pItem->m_frameParent.GetTarget() == SpaceObject(this)) {
            pItem->m_frameParent.Detach();
        }
    }
    m_items.SetCount(0);
}

// ------------------------------------------------------------ update

void S3DScene::Space::CompactTimers() {
    uint32_t nKept = 0;
    const uint32_t n = m_timers.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        if (Timer* pTimer = m_timers.GetAt(i)) {
            // Packs in place and keeps the order: nKept never passes i, so no entry is overwritten
            // before it is read. A list of A, null, B becomes A, B with count 2.
            m_timers[nKept++] = pTimer;
        }
    }
    m_timers.SetCount(nKept);
}

void S3DScene::Space::Update(UpdateContext* pContext, uint32_t nElapsedMs) {
    if (m_timers.GetLength() != 0) {
        // The length is read again on every turn, so a timer appended while the loop runs is
        // advanced in this same pass.
        for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
            Timer* pTimer = m_timers.GetAt(i);
            if (pTimer == nullptr || !pTimer->Advance(pContext, this, nElapsedMs)) {
                continue;
            }
            // The slot is emptied before the timer is dropped, as DropTimer may delete it. Nulling
            // instead of removing keeps the indices of the running loop valid; CompactTimers
            // closes the gaps afterwards.
            m_timers[i] = nullptr;
            DropTimer(pTimer);
        }
        CompactTimers();
        if (pContext != nullptr) {
            pContext->OnTimersAdvanced();
        }
    }
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        // Only the ignored flag stops a child's update; a hidden space goes on running its timers
        // and items.
        if (pSpace != nullptr && (pSpace->m_spaceFlags & s3dSpaceIgnored) == 0) {
            pSpace->Update(pContext, nElapsedMs);
        }
    }
    // The count is taken once, so items appended by an item's update wait for the next one.
    const uint32_t nItems = m_items.GetLength();
    for (uint32_t i = 0; i < nItems; ++i) {
        // the items are separate heap blocks: ask for the next ones early
        if (i + 4 < nItems) {
            // The bound keeps the index inside the list: with 10 items the hint is given for i = 0
            // to 5, naming items 4 to 9.
            __builtin_prefetch(m_items.GetAt(i + 4));
        }
        Item* pItem = m_items.GetAt(i);
        if (pItem != nullptr && (pItem->m_flags & s3dItemUpdate) != 0) {
            pItem->Update(pContext, nElapsedMs);
        }
    }
}

void S3DScene::Space::FinishTimers(UpdateContext* pContext) {
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        Timer* pTimer = m_timers.GetAt(i);
        // Finish returning true means the timer is done with and can be dropped, by the same
        // empty-then-drop order as in Update. Child spaces are not visited, so their timers stay
        // as they are.
        if (pTimer == nullptr || !pTimer->Finish(pContext, this)) {
            continue;
        }
        m_timers[i] = nullptr;
        DropTimer(pTimer);
    }
    CompactTimers();
}

void S3DScene::Space::Prepare(S3DScene*) {}

void S3DScene::Space::EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter) {
    // No visibility or layer test applies here: hidden and ignored children report their resources
    // too.
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        if (Space* pSpace = m_spaces.GetAt(i)) {
            pSpace->EnumerateResources(pCollector, nParameter);
        }
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        if (Item* pItem = m_items.GetAt(i)) {
            pItem->EnumerateResources(pCollector, nParameter);
        }
    }
    if (m_listener != nullptr) {
        m_listener->OnResources(pCollector, nParameter);
    }
}

// ------------------------------------------------------------ passes

void S3DScene::Space::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    if ((m_spaceFlags & (s3dSpaceHidden | s3dSpaceIgnored)) != 0) {
        return;
    }
    const uint32_t nBit = s3dDrawLayerBit(nLayer);
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        // The child is chosen by its effective layer mask; its hidden and ignored flags are tested
        // by its own call.
        if (pSpace != nullptr && (pSpace->m_effectiveLayerMask & nBit) != 0) {
            pSpace->OnLayerPass(pRenderer, nLayer);
        }
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        Item* pItem = m_items.GetAt(i);
        if (pItem != nullptr &&
            (pItem->m_drawLayer == nLayer || (pItem->m_drawLayerMask & nBit) != 0)) {
            pItem->OnLayerPass(pRenderer, nLayer);
        }
    }
    if (m_listener != nullptr) {
        m_listener->OnLayerPass(pRenderer, nLayer);
    }
}

void S3DScene::Space::RenderCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision,
                                      int32_t nLayer) {
    // These exits must stay ahead of the push, or the collision buffer's transformation stack
    // would be left one level too deep.
    if ((m_spaceFlags & (s3dSpaceHidden | s3dSpaceIgnored)) != 0 || pCollision == nullptr) {
        return;
    }
    pCollision->PushTransformation();
    // An absolute space replaces the transformation on the stack, any other is combined with that
    // of its parents. The push and pop around it keep either from reaching siblings.
    if ((m_spaceFlags & s3dItemAbsolute) != 0) {
        S3DMatrix m;
        S3DVector p;
        s3dPlaceAbsolute(pRenderer, m_spaceFlags, *this, m, p);
        pCollision->SetMatrixTransformation(m.Data(), p.Data(), nullptr, 0);
    } else {
        pCollision->AddMatrixTransformation(m_matrix.Data(), m_position.Data(), nullptr, 0);
    }
    const uint32_t nBit = s3dDrawLayerBit(nLayer);
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        if (pSpace != nullptr && (pSpace->m_effectiveFlags & s3dSpaceCollision) != 0 &&
            (pSpace->m_effectiveLayerMask & nBit) != 0) {
            pSpace->RenderCollision(pRenderer, pCollision, nLayer);
        }
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        Item* pItem = m_items.GetAt(i);
        // Unlike drawing, this ignores m_drawLayerMask, so an item drawn in several layers adds
        // its shapes for its main layer only.
        if (pItem != nullptr && pItem->m_drawLayer == nLayer &&
            (pItem->m_flags & s3dItemCollision) != 0) {
            // The shapes the item adds carry the item as their owner.
            if (auto* pBuffer = vslDynamicCast<S3DCollision>(pCollision)) {
                pBuffer->m_ownerTag = reinterpret_cast<uintptr_t>(pItem);
            }
            pItem->RenderCollision(pRenderer, pCollision);
        }
    }
    if (m_listener != nullptr) {
        m_listener->OnCollision(pRenderer, pCollision);
    }
    pCollision->PopTransformation();
}

void S3DScene::Space::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                             uint32_t nInheritedOverride, int32_t nLayer, uint32_t a, uint32_t b) {
    if ((m_spaceFlags & (s3dSpaceHidden | s3dSpaceIgnored)) != 0 || pContext == nullptr) {
        return;
    }
    pContext->PushTransformation();
    const S3DColorTransform color = GetColorTransform();
    if ((m_spaceFlags & s3dItemAbsolute) != 0) {
        S3DMatrix m;
        S3DVector p;
        s3dPlaceAbsolute(pRenderer, m_spaceFlags, *this, m, p);
        pContext->SetMatrixTransformation(m.Data(), p.Data(), &color, m_transparency);
    } else {
        pContext->AddMatrixTransformation(m_matrix.Data(), m_position.Data(), &color,
                                          m_transparency);
    }
    // The distance tests get the context with this space's transformation already on it, so
    // leaving here has to pop what was pushed.
    if (pRenderer != nullptr &&
        (((m_spaceFlags & s3dSpaceHideNear) != 0 && pRenderer->IsWithinNearDistance(pContext)) ||
         ((m_spaceFlags & s3dSpaceHideFar) != 0 && pRenderer->IsBeyondFarDistance(pContext)))) {
        pContext->PopTransformation();
        return;
    }

    // The shading features: the space's override over the inherited one
    // (bit n forces feature n on, bit n + 16 forces it off).
    const uint64_t nCurrent = pContext->GetShadingFlag();
    const uint32_t o = m_shadingOverride | nInheritedOverride;
    // Off wins over on. Own override 0x00010002 with inherited 0x5 gives o = 0x00010007 and e = 7
    // & ~1 = 6: feature 0 is off, features 1 and 2 are on.
    const uint32_t e = o & ~(o >> 16) & 0xFFFFu;
    // The four governed flags are cleared first, so a feature nobody forces on is off whatever the
    // context held; all other shading flags pass through unchanged.
    uint64_t nFlags = nCurrent & ~(uint64_t{0x8} | uint64_t{0x80000} | (uint64_t{0x10} << 32) |
                                   (uint64_t{0x20} << 32));
    if ((e & 0x1) != 0) {
        nFlags |= 0x8;
    }
    if ((e & 0x2) != 0) {
        nFlags |= 0x80000;
    }
    if ((e & 0x4) != 0) {
        nFlags |= uint64_t{0x10} << 32;
    }
    if ((e & 0x10) != 0) {
        nFlags |= uint64_t{0x20} << 32;
    }
    // The override handed to the children. The space's off bits strip the inherited on bits, and
    // only the low half is passed on: the values above give 2 | (5 & ~1) = 6. Children depend on
    // this value because they clear the context's flags again.
    const uint32_t c =
        (m_shadingOverride | (nInheritedOverride & ~(m_shadingOverride >> 16))) & 0xFFFFu;

    SSystem::SObject* pOldShader = nullptr;
    // A separate flag is needed because the shader being replaced may itself be null, and that
    // null must be put back too.
    bool bShaderReplaced = false;
    if (m_customShader != nullptr) {
        SSystem::SObject* pShader = m_customShader;
        SSystem::SObject* pCurrentShader = pContext->GetCustomShader();
        if (pCurrentShader != pShader) {
            pOldShader = pCurrentShader;
            bShaderReplaced = true;
            pContext->SetCustomShader(pShader);
        }
    }
    const bool bFlagsChanged = nFlags != nCurrent;
    if (bFlagsChanged) {
        pContext->SetShadingFlag(nFlags);
    }
    ApplyParameters(pContext);

    const uint32_t nBit = s3dDrawLayerBit(nLayer);
    // Child spaces come first, then the space's own items, then RenderContents and the listener,
    // all under this space's transformation, shader and flags.
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        if (pSpace != nullptr && (pSpace->m_effectiveFlags & s3dItemVisible) != 0 &&
            (pSpace->m_effectiveFlags & (s3dSpaceHidden | s3dSpaceIgnored)) == 0 &&
            (pSpace->m_effectiveLayerMask & nBit) != 0) {
            pSpace->Render(pRenderer, pContext, c, nLayer, a, b);
        }
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        Item* pItem = m_items.GetAt(i);
        if (pItem != nullptr &&
            (pItem->m_flags & (s3dItemVisible | s3dItemSkipped)) == s3dItemVisible &&
            (pItem->m_drawLayer == nLayer || (pItem->m_drawLayerMask & nBit) != 0)) {
            pItem->Draw(pRenderer, pContext, a, b);
        }
    }
    RenderContents(pRenderer, pContext, nLayer, a, b);
    if (m_listener != nullptr) {
        m_listener->OnBeforeDraw(pRenderer, pContext, a, b);
        m_listener->OnRender(pRenderer, pContext, a, b);
        m_listener->OnAfterDraw(pRenderer, pContext, a, b);
    }
    // Shader and flags are restored only where they were changed, so that the spaces and items
    // drawn next see the state that held before this one.
    if (bShaderReplaced) {
        pContext->SetCustomShader(pOldShader);
    }
    if (bFlagsChanged) {
        pContext->SetShadingFlag(nCurrent);
    }
    pContext->PopTransformation();
}

void S3DScene::Space::RenderContents(S3DScene*, S3DRenderContextInterface*, int32_t, uint32_t,
                                     uint32_t) {}

// ------------------------------------------------------------ effector

int32_t S3DScene::Space::GetLayeredPriority() {
    return m_layeredPriority;
}

uint32_t S3DScene::Space::GetEffectLayerMask() {
    // The union of the space's own mask and those of its effectors: 0x1 and 0x4 together give 0x5.
    uint32_t nMask = m_effectorLayerMask;
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i) {
        if (DrawLayerEffector* pEffector = m_effectors.GetAt(i)) {
            nMask |= pEffector->GetEffectLayerMask();
        }
    }
    if (m_layerEffector != nullptr) {
        nMask |= m_layerEffector->GetEffectLayerMask();
    }
    return nMask;
}

void S3DScene::Space::CompositeLayer(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                     MGLImageObject* const* ppImages, uint32_t nImages,
                                     MGLImageObject* pDepthImage) {
    // A layer effector takes over completely and receives the arguments unchecked; the null tests
    // below cover only the default drawing, which uses just the first image.
    if (m_layerEffector != nullptr) {
        m_layerEffector->CompositeLayer(pRenderer, pContext, ppImages, nImages, pDepthImage);
        return;
    }
    if (pContext == nullptr || nImages < 1 || ppImages == nullptr || ppImages[0] == nullptr) {
        return;
    }
    MGLPaintParam param;
    std::memset(&param, 0, sizeof(param));
    // Scales so that 1.0 becomes 256, and 0.5 becomes 128. The other fields keep the zeros from
    // the memset.
    param.nTransparency = static_cast<uint32_t>(std::lround(m_layeredParam * 256.0f));
    pContext->DrawImage(param, ppImages[0], nullptr);
}

// ------------------------------------------------------------ lock

int S3DScene::Space::Lock(int64_t nTimeout) {
    // The scene is looked up anew by Lock, Unlock and GetLockDepth. A space must therefore stay
    // under the same scene between Lock and Unlock, or the unlock would go to a different lock. A
    // space with no scene above it uses the global one.
    if (S3DScene* pScene = s3dFindSceneAbove(this)) {
        return pScene->Lock(nTimeout);
    }
    return s3dGlobalSceneLock(nTimeout);
}

int S3DScene::Space::Unlock() {
    if (S3DScene* pScene = s3dFindSceneAbove(this)) {
        return pScene->Unlock();
    }
    return s3dGlobalSceneUnlock();
}

int S3DScene::Space::GetLockDepth() {
    if (S3DScene* pScene = s3dFindSceneAbove(this)) {
        return pScene->GetLockDepth();
    }
    return s3dGlobalSceneLockDepth();
}

}  // namespace MirelGL
