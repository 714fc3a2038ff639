// The scene item: the base of everything that stands in a scene (cameras,
// lights, models, billboards, sounds, effectors). An item belongs to one
// owner space, is placed by its local block within a frame that follows a
// frame-parent space, draws through Draw and Render, renders its collision
// shape, offers the scene lock and saves its local block.
#pragma once

#include <cstdint>

#include "common/scene/s3d_physics_scene.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_object.h"

namespace MirelGL {

class QGX_EXPORT S3DScene::Item : public S3DPhysicsScene::Object {
    VSL_DECLARE_DYNAMIC(S3DScene::Item)
public:
    Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    // Releases the frame-parent reference, then the owner reference.
    ~Item() override;

    // The saved body: the local block, the draw layer and the flags
    // (120 bytes, written in three pieces of 112, 4 and 4 bytes). 0.
    int Save(SSystem::SFileInterface* pFile) override;
    // Reads the same three pieces; a short read leaves the rest as it was. 0.
    int Load(SSystem::SFileInterface* pFile) override;

    virtual S3DVector& GetWorldPosition(S3DVector& out);
    // Moves the local position so that the world position becomes the one
    // given (through the frame, unless flag 0x10 or no frame parent).
    virtual void SetWorldPosition(const S3DVector& position);
    virtual S3DFloatQuaternion& GetWorldOrientation(S3DFloatQuaternion& out);
    // Sets the local matrix so that the world orientation becomes the
    // rotation of q (not normalised first).
    virtual void SetWorldOrientation(const S3DFloatQuaternion& q);
    // The world transform expressed in the frame (F, f).
    virtual void GetRelativeTransform(S3DMatrix& m, S3DVector& p, const S3DMatrix& frameMatrix,
                                      const S3DVector& framePosition);
    // The world transform expressed in the space's world frame (a null
    // space: the world transform).
    virtual void GetTransformInSpace(S3DMatrix& m, S3DVector& p, Space* pSpace);
    // Called by the owner space on every update when flag 0x4 is set.
    virtual void Update(UpdateContext* pContext, uint32_t nElapsedMs);
    // Called by the renderer's pre-pass when flag 0x8 is set.
    virtual void Prepare(S3DScene* pRenderer);
    virtual void EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter);
    virtual void OnLayerPass(S3DScene* pRenderer, int32_t nLayer);
    // With flag 0x2: places the item on the collision buffer's
    // transformation stack around RenderCollisionShape.
    virtual void RenderCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision);
    // With flag 0x1: places the item on the context's transformation stack
    // (with its colours and transparency) and calls Render between the
    // listener's OnBeforeDraw and OnAfterDraw, unless the near or far test
    // hides it.
    virtual void Draw(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                      uint32_t b);
    virtual void RenderCollisionShape(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision);
    virtual void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                        uint32_t b);
    // The scene lock of the S3DScene above the item, else the process-wide
    // mutex.
    virtual int Lock(int64_t nTimeout);
    virtual int Unlock();
    virtual int GetLockDepth();

    // The world transform of the item's frame.
    void GetFrameTransform(S3DMatrix& m, S3DVector& p);
    // The item's world transform.
    void GetWorldTransform(S3DMatrix& m, S3DVector& p);
    // Changes the frame parent (null: the owner space) keeping the world
    // transform.
    void SetFrameParentKeepingWorldTransform(Space* pSpace);
    // Changes the frame parent (null: the owner space) and resets the frame
    // offset.
    void SetFrameParent(Space* pSpace);

    // The owner and frame parent when they resolve to live spaces.
    Space* GetOwnerSpace() const;
    Space* GetFrameParentSpace() const;

    // The size of the saved body.
    static constexpr uint32_t kSavedBytes = 120;

    SSystem::SSyncReference m_owner;
    SSystem::SSyncReference m_frameParent;
    S3DMatrix m_frameMatrix;
    S3DVector m_framePosition;
    ItemEventListener* m_listener = nullptr;
    SpaceInfo m_info;
    int32_t m_drawLayer = s3dLayerStaticItem1;
    uint32_t m_flags = s3dItemVisible;
    uint32_t m_drawLayerMask = 0;
};

}  // namespace MirelGL

namespace MirelGL {

// Shared by items and spaces.
// Puts a frame offset (fm, fp) into a parent's world transform (m, p):
// m = m . fm, p = p + m . fp; nothing to do for the identity and zero.
inline void s3dApplyFrameOffset(S3DMatrix& m, S3DVector& p, const S3DMatrix& fm,
                                const S3DVector& fp) {
    if (fp.x != 0.0 || fp.y != 0.0 || fp.z != 0.0) {
        p = p + m * fp;
    }
    if (!fm.IsIdentity()) {
        m = m * fm;
    }
}
// The placement of an absolute item or space (any flag of 0x70): the local
// block turned by the renderer's camera matrix (0x40), moved by its eye
// position (0x20 or 0x40) and by its origin offset.
void s3dPlaceAbsolute(S3DScene* pRenderer, uint32_t nFlags, const S3DScene::SpaceInfo& info,
                      S3DMatrix& m, S3DVector& p);
// The S3DScene on the owner chain from the space up, or null.
S3DScene* s3dFindSceneAbove(S3DScene::Space* pSpace);
// The process-wide mutex as the scene lock of objects outside any scene.
int s3dGlobalSceneLock(int64_t nTimeout);
int s3dGlobalSceneUnlock();
int s3dGlobalSceneLockDepth();

}  // namespace MirelGL
