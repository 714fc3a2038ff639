// The scene item.
#include "common/scene/s3d_scene_item.h"

#include <cstring>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/s3d_scene_space.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::Item, "MirelGL::S3DScene::Item", S3DPhysicsScene::Object)

namespace {

// Little-endian stores and loads of the saved bodies.
void ItemPutDouble(uint8_t* p, double v) {
    // The bits go through an integer so that the shifts fix the byte order, whatever the machine's
    // own order is.
    uint64_t n;
    std::memcpy(&n, &v, 8);
    for (int k = 0; k < 8; ++k) {
        p[k] = static_cast<uint8_t>(n >> (8 * k));
    }
}
double ItemGetDouble(const uint8_t* p) {
    uint64_t n = 0;
    for (int k = 0; k < 8; ++k) {
        // The byte is widened before the shift, as it may move up by as much as 56 bits.
        n |= static_cast<uint64_t>(p[k]) << (8 * k);
    }
    double v;
    std::memcpy(&v, &n, 8);
    return v;
}
void ItemPutWord(uint8_t* p, uint32_t n) {
    for (int k = 0; k < 4; ++k) {
        // The word 0x11223344 is stored as 44 33 22 11.
        p[k] = static_cast<uint8_t>(n >> (8 * k));
    }
}
uint32_t ItemGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

S3DScene::Item::Item() = default;

S3DScene::Item::~Item() = default;

S3DScene::Space* S3DScene::Item::GetOwnerSpace() const {
    return Space::FromObject(m_owner.GetTarget());
}

S3DScene::Space* S3DScene::Item::GetFrameParentSpace() const {
    return Space::FromObject(m_frameParent.GetTarget());
}

// ------------------------------------------------------------ transforms

void S3DScene::Item::GetFrameTransform(S3DMatrix& m, S3DVector& p) {
    // Gives the frame in which the item's local block is placed: the parent space's world
    // transform with the item's frame offset applied. The setters below invert this frame to turn
    // world values into local ones.
    Space* pParent = GetFrameParentSpace();
    if (pParent == nullptr || (m_flags & s3dItemGlobalSpace) != 0) {
        m.SetIdentity();
        p = S3DVector();
        return;
    }
    pParent->GetWorldTransform(m, p);
    s3dApplyFrameOffset(m, p, m_frameMatrix, m_framePosition);
}

void S3DScene::Item::GetWorldTransform(S3DMatrix& m, S3DVector& p) {
    Space* pParent = GetFrameParentSpace();
    if (pParent == nullptr || (m_flags & s3dItemAbsolute) != 0) {
        m = m_info.m_matrix;
        p = m_info.m_position;
        return;
    }
    // the frame (bit 0x10 is clear here), then the local block in it
    S3DMatrix mf;
    S3DVector pf;
    pParent->GetWorldTransform(mf, pf);
    s3dApplyFrameOffset(mf, pf, m_frameMatrix, m_framePosition);
    // The local position is turned by the frame and then moved by it. With a frame at (10, 0, 0)
    // turned a quarter from x to y, the local point (1, 0, 0) turns to (0, 1, 0) and lands at (10,
    // 1, 0).
    p = pf + mf * m_info.m_position;
    m = mf * m_info.m_matrix;
}

S3DVector& S3DScene::Item::GetWorldPosition(S3DVector& out) {
    S3DMatrix m;
    GetWorldTransform(m, out);
    return out;
}

void S3DScene::Item::SetWorldPosition(const S3DVector& position) {
    // Without a frame, local and world positions are the same.
    if (GetFrameParentSpace() == nullptr || (m_flags & s3dItemGlobalSpace) != 0) {
        m_info.m_position = position;
        return;
    }
    S3DMatrix mf;
    S3DVector pf;
    GetFrameTransform(mf, pf);
    // A singular or non-finite frame has no inverse: the position stays.
    if (!mf.IsInvertible()) {
        return;
    }
    S3DMatrix inverse;
    mf.GetInverse(inverse);
    // Undoes the steps of GetWorldTransform in reverse order: in the example there, (10, 1, 0)
    // less (10, 0, 0) is (0, 1, 0), which turns back to (1, 0, 0).
    m_info.m_position = inverse * (position - pf);
}

void S3DScene::Item::SetWorldOrientation(const S3DFloatQuaternion& q) {
    const S3DQuaternion qd(q.w, q.x, q.y, q.z);
    S3DMatrix r;
    qd.GetMatrix(r);
    S3DMatrix mf;
    S3DVector pf;
    GetFrameTransform(mf, pf);
    // As for the position, a frame without an inverse leaves the item as it was.
    if (!mf.IsInvertible()) {
        return;
    }
    S3DMatrix inverse;
    mf.GetInverse(inverse);
    // The frame times this product gives the rotation r again. The local matrix is replaced as a
    // whole, so a scale it held is gone afterwards.
    m_info.m_matrix = inverse * r;
}

S3DFloatQuaternion& S3DScene::Item::GetWorldOrientation(S3DFloatQuaternion& out) {
    S3DMatrix m;
    S3DVector p;
    GetWorldTransform(m, p);
    // The quaternion takes rows of four floats; the fourth column is left at zero.
    float rows[3][4] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rows[r][c] = static_cast<float>(m.m[r][c]);
        }
    }
    out.SetFromMatrix(rows);
    return out;
}

namespace {

// The inverse of a frame matrix, or the identity when it has none (a
// singular or non-finite matrix).
S3DMatrix ItemInverseOrIdentity(const S3DMatrix& frame) {
    // A new matrix starts as the identity, and it is overwritten only when the frame can be
    // inverted.
    S3DMatrix inverse;
    if (frame.IsInvertible()) {
        frame.GetInverse(inverse);
    }
    return inverse;
}

}  // namespace

void S3DScene::Item::GetRelativeTransform(S3DMatrix& m, S3DVector& p, const S3DMatrix& frameMatrix,
                                          const S3DVector& framePosition) {
    S3DMatrix wm;
    S3DVector wp;
    GetWorldTransform(wm, wp);
    // With a frame that has no inverse the result keeps the world's axes and is just measured from
    // the frame's position.
    const S3DMatrix inverse = ItemInverseOrIdentity(frameMatrix);
    p = inverse * (wp - framePosition);
    m = inverse * wm;
}

void S3DScene::Item::GetTransformInSpace(S3DMatrix& m, S3DVector& p, Space* pSpace) {
    if (pSpace == nullptr) {
        GetWorldTransform(m, p);
        return;
    }
    S3DMatrix fm;
    S3DVector fp;
    pSpace->GetWorldTransform(fm, fp);
    GetRelativeTransform(m, p, fm, fp);
}

// Moves the item under another space without a visible jump. The local block is left alone; the
// old frame is rewritten relative to the new parent, so that the new parent's transform followed
// by the offset gives the old frame again.
void S3DScene::Item::SetFrameParentKeepingWorldTransform(Space* pSpace) {
    Space* pCurrent = GetFrameParentSpace();
    if (pSpace == pCurrent) {
        return;
    }
    S3DMatrix mf;
    S3DVector pf;
    GetFrameTransform(mf, pf);
    // Null stands for the owner space, so an item inside a space goes back to that space and does
    // not lose its parent.
    Space* pTarget = pSpace != nullptr ? pSpace : GetOwnerSpace();
    if (pTarget != nullptr) {
        // The new frame is worked out and tested before a member is written, so the early return
        // leaves parent and offset consistent.
        S3DMatrix mn;
        S3DVector pn;
        pTarget->GetWorldTransform(mn, pn);
        // Without an inverse of the new frame nothing changes.
        if (!mn.IsInvertible()) {
            return;
        }
        S3DMatrix inverse;
        mn.GetInverse(inverse);
        m_frameMatrix = inverse * mf;
        m_framePosition = inverse * (pf - pn);
        // The cast chooses the MGLObject side of the space, which is an object twice over.
        m_frameParent.SetTarget(static_cast<MGLObject*>(pTarget));
    } else {
        m_frameMatrix = mf;
        m_framePosition = pf;
        m_frameParent.SetTarget(nullptr);
    }
}

// Unlike the version that keeps the world transform, this one clears the offset, so the same local
// block is now read directly in the new parent and the item may move in the world.
void S3DScene::Item::SetFrameParent(Space* pSpace) {
    Space* pTarget = pSpace != nullptr ? pSpace : GetOwnerSpace();
    m_frameParent.SetTarget(pTarget != nullptr ? static_cast<MGLObject*>(pTarget) : nullptr);
    m_frameMatrix.SetIdentity();
    m_framePosition = S3DVector();
}

// ------------------------------------------------------------ passes

void S3DScene::Item::Update(UpdateContext*, uint32_t) {}

void S3DScene::Item::Prepare(S3DScene*) {}

void S3DScene::Item::EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter) {
    if (m_listener != nullptr) {
        m_listener->OnResources(pCollector, nParameter);
    }
}

void S3DScene::Item::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    if (m_listener != nullptr) {
        m_listener->OnLayerPass(pRenderer, nLayer);
    }
}

namespace {

// The placement of an absolute item or space: its local block turned by
// the camera (camera space), moved to the eye (camera shift or space) and
// by the renderer's origin offset.
void ItemAbsolutePlacement(S3DScene* pRenderer, uint32_t nFlags, const S3DScene::SpaceInfo& info,
                           S3DMatrix& m, S3DVector& p) {
    // With no renderer the local block is taken as world placement unchanged.
    m = info.m_matrix;
    p = info.m_position;
    if (pRenderer == nullptr) {
        return;
    }
    if ((nFlags & s3dItemCameraSpace) != 0) {
        // The turn comes before the eye is added; the other way round the eye's position would be
        // turned as well.
        p = pRenderer->m_cameraMatrix * p;
        m = pRenderer->m_cameraMatrix * m;
    }
    // Camera space includes the shift, so either flag moves the item to the eye. With the eye at
    // (100, 0, 0) and a zero origin offset, a shifted item at (0, 0, 5) lands at (100, 0, 5).
    if ((nFlags & (s3dItemCameraShift | s3dItemCameraSpace)) != 0) {
        p += pRenderer->m_eyeWorld;
    }
    // The origin offset applies with or without the camera flags.
    p += pRenderer->m_originOffset;
}

}  // namespace

// Opens the file's own placement routine to other code, so that what it places follows the same
// rules as items.
void s3dPlaceAbsolute(S3DScene* pRenderer, uint32_t nFlags, const S3DScene::SpaceInfo& info,
                      S3DMatrix& m, S3DVector& p) {
    ItemAbsolutePlacement(pRenderer, nFlags, info, m, p);
}

void S3DScene::Item::Draw(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                          uint32_t b) {
    // These exits come before the push; past it, control has to reach the pop at the end.
    if ((m_flags & s3dItemVisible) == 0 || pContext == nullptr) {
        return;
    }
    pContext->PushTransformation();
    const S3DColorTransform color = m_info.GetColorTransform();
    bool bHidden = false;
    if ((m_flags & s3dItemAbsolute) != 0) {
        S3DMatrix m;
        S3DVector p;
        ItemAbsolutePlacement(pRenderer, m_flags, m_info, m, p);
        // An absolute item replaces the transform built up by the spaces around it, while the
        // branch below adds to it.
        pContext->SetMatrixTransformation(m.Data(), p.Data(), &color, m_info.m_transparency);
    } else {
        pContext->AddMatrixTransformation(m_info.m_matrix.Data(), m_info.m_position.Data(), &color,
                                          m_info.m_transparency);
        if (pRenderer != nullptr) {
            // The distance tests take the context, so they run after the item's transform has been
            // added to it. Absolute items are not tested. The outcome is kept in a flag instead of
            // returning, so that the pop still runs.
            bHidden =
                ((m_flags & s3dItemHideNear) != 0 && pRenderer->IsWithinNearDistance(pContext)) ||
                ((m_flags & s3dItemHideFar) != 0 && pRenderer->IsBeyondFarDistance(pContext));
        }
    }
    if (!bHidden) {
        // The listener's two calls enclose Render inside the pushed transform, so what it draws
        // there shares the item's placement and colour. A hidden item makes neither call.
        if (m_listener != nullptr) {
            m_listener->OnBeforeDraw(pRenderer, pContext, a, b);
        }
        Render(pRenderer, pContext, a, b);
        if (m_listener != nullptr) {
            m_listener->OnAfterDraw(pRenderer, pContext, a, b);
        }
    }
    pContext->PopTransformation();
}

// Follows the same placement rules as Draw but passes no colour and makes no distance test. It
// looks at the collision flag and not at the visible flag, so an invisible item can still give a
// collision shape.
void S3DScene::Item::RenderCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) {
    if ((m_flags & s3dItemCollision) == 0 || pCollision == nullptr) {
        return;
    }
    pCollision->PushTransformation();
    if ((m_flags & s3dItemAbsolute) != 0) {
        S3DMatrix m;
        S3DVector p;
        ItemAbsolutePlacement(pRenderer, m_flags, m_info, m, p);
        pCollision->SetMatrixTransformation(m.Data(), p.Data(), nullptr, 0);
    } else {
        pCollision->AddMatrixTransformation(m_info.m_matrix.Data(), m_info.m_position.Data(),
                                            nullptr, 0);
    }
    // The shape is added inside the pushed transform, so an override gives it in item coordinates.
    RenderCollisionShape(pRenderer, pCollision);
    pCollision->PopTransformation();
}

void S3DScene::Item::RenderCollisionShape(S3DScene* pRenderer,
                                          S3DRenderBufferInterface* pCollision) {
    if (m_listener != nullptr) {
        m_listener->OnCollision(pRenderer, pCollision);
    }
}

void S3DScene::Item::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                            uint32_t b) {
    if (m_listener != nullptr) {
        m_listener->OnRender(pRenderer, pContext, a, b);
    }
}

// ------------------------------------------------------------ lock

namespace {

// The scene above a space: the first owner on the space's owner chain that
// is an S3DScene. A chain that comes back to a space already seen (which
// AddSpace never makes) ends the search.
S3DScene* ItemSceneAbove(S3DScene::Space* pSpace) {
    // The step limit is what ends a chain that loops: after 1048576 spaces the answer is null.
    for (uint32_t nSteps = 0; pSpace != nullptr && nSteps < 0x100000; ++nSteps) {
        SSystem::SObject* pOwner = pSpace->m_owner.GetTarget();
        // An owner that is neither a scene nor a space makes the cast below null, which ends the
        // walk.
        if (S3DScene* pScene = vslDynamicCast<S3DScene>(pOwner)) {
            return pScene;
        }
        pSpace = vslDynamicCast<S3DScene::Space>(pOwner);
    }
    return nullptr;
}

}  // namespace

// Makes the owner walk available outside this file.
S3DScene* s3dFindSceneAbove(S3DScene::Space* pSpace) {
    return ItemSceneAbove(pSpace);
}

// The lock for items with no scene above them: they share one process-wide mutex. Each successful
// wait needs its own s3dGlobalSceneUnlock.
int s3dGlobalSceneLock(int64_t nTimeout) {
    return static_cast<int>(SSystem::g_mutexGlobal->Wait(nTimeout));
}

int s3dGlobalSceneUnlock() {
    SSystem::g_mutexGlobal->Release();
    return 0;
}

int s3dGlobalSceneLockDepth() {
    SSystem::SMutex* pMutex = SSystem::g_mutexGlobal;
    // A thread that does not own the mutex gets 0, even while another thread holds it.
    if (pMutex == nullptr || pMutex->GetHandle() == nullptr ||
        pMutex->GetOwnerThreadId() != Platform::GetCurrentThreadId()) {
        return 0;
    }
    // The calling thread owns it: one more level proves it, and the count
    // is read without that level.
    if (pMutex->Wait(0) != SSystem::SWAIT_SIGNALED) {
        return 0;
    }
    // The extra level is given back before the count is read: a thread holding the mutex twice
    // goes to 3 and back, and gets 2.
    pMutex->Release();
    const int32_t n = pMutex->GetLockCount();
    return n > 0 ? n : 0;
}

// Locks the scene above the owner space, or the global mutex when there is none. Unlock searches
// for the scene again, so the item's owner chain must not change between the two calls, or the
// release would go to a different lock from the one taken.
int S3DScene::Item::Lock(int64_t nTimeout) {
    if (S3DScene* pScene = ItemSceneAbove(GetOwnerSpace())) {
        return pScene->Lock(nTimeout);
    }
    return s3dGlobalSceneLock(nTimeout);
}

int S3DScene::Item::Unlock() {
    // The same search as in Lock, so that the same lock is found while the owners stay as they
    // are.
    if (S3DScene* pScene = ItemSceneAbove(GetOwnerSpace())) {
        return pScene->Unlock();
    }
    return s3dGlobalSceneUnlock();
}

int S3DScene::Item::GetLockDepth() {
    // Reports on the lock that Lock would take at this moment.
    if (S3DScene* pScene = ItemSceneAbove(GetOwnerSpace())) {
        return pScene->GetLockDepth();
    }
    return s3dGlobalSceneLockDepth();
}

// ------------------------------------------------------------ saved body

int S3DScene::Item::Save(SSystem::SFileInterface* pFile) {
    // Nine matrix doubles take bytes 0 to 71, three position doubles 72 to 95 and four words 96 to
    // 111. The draw layer and the flags follow as two separate words, 120 bytes in all.
    uint8_t ab[112];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Elements go row by row: row 1, column 2 is element 5 and starts at byte 40.
            ItemPutDouble(ab + 8 * (3 * r + c), m_info.m_matrix.m[r][c]);
        }
    }
    ItemPutDouble(ab + 72, m_info.m_position.x);
    ItemPutDouble(ab + 80, m_info.m_position.y);
    ItemPutDouble(ab + 88, m_info.m_position.z);
    ItemPutWord(ab + 96, m_info.m_shadingOverride);
    ItemPutWord(ab + 100, m_info.m_transparency);
    ItemPutWord(ab + 104, m_info.m_colorMul);
    ItemPutWord(ab + 108, m_info.m_colorAdd);
    pFile->Write(ab, 112);
    uint8_t abLayer[4];
    // A negative layer survives the trip through the unsigned word: -1 is stored as 0xFFFFFFFF and
    // Load casts it back to -1.
    ItemPutWord(abLayer, static_cast<uint32_t>(m_drawLayer));
    pFile->Write(abLayer, 4);
    uint8_t abFlags[4];
    ItemPutWord(abFlags, m_flags);
    pFile->Write(abFlags, 4);
    return 0;
}

int S3DScene::Item::Load(SSystem::SFileInterface* pFile) {
    uint8_t ab[112];
    // The block is decoded only when all 112 bytes are there, so a short read leaves the whole
    // transform and colour block as it was, not half replaced.
    if (pFile->Read(ab, 112) == 112) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m_info.m_matrix.m[r][c] = ItemGetDouble(ab + 8 * (3 * r + c));
            }
        }
        m_info.m_position.x = ItemGetDouble(ab + 72);
        m_info.m_position.y = ItemGetDouble(ab + 80);
        m_info.m_position.z = ItemGetDouble(ab + 88);
        m_info.m_shadingOverride = ItemGetWord(ab + 96);
        m_info.m_transparency = ItemGetWord(ab + 100);
        m_info.m_colorMul = ItemGetWord(ab + 104);
        m_info.m_colorAdd = ItemGetWord(ab + 108);
    }
    uint8_t abWord[4];
    // The layer and the flags are read and checked one at a time, in the order Save wrote them; a
    // word that does not arrive keeps its old value.
    if (pFile->Read(abWord, 4) == 4) {
        m_drawLayer = static_cast<int32_t>(ItemGetWord(abWord));
    }
    if (pFile->Read(abWord, 4) == 4) {
        // The flags are replaced as a whole, so visibility, placement and collision now follow the
        // saved body.
        m_flags = ItemGetWord(abWord);
    }
    return 0;
}

}  // namespace MirelGL
