// The scene record: the scene lock, the near and far tests, the draw-layer
// names; and the physics base of scene objects.
#include "common/scene/s3d_scene.h"

#include <cmath>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/s3d_physics_scene.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_string.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

// Builds a scene with its lock and root space, and measures how far a render context's current
// origin lies from the camera. Both distance tests go through CameraDistanceOf, which reads
// m_viewMatrix and m_viewTranslation, so the view must be current before they are asked. The lock
// calls forward to m_lock, and no other function here takes it. The collider queries leave their
// outputs unwritten.
VSL_IMPLEMENT_DYNAMIC(S3DScene, "MirelGL::S3DScene", S3DCollider)
VSL_IMPLEMENT_DYNAMIC(S3DPhysicsScene::Object, "MirelGL::S3DPhysicsScene::Object", MGLObject)

int32_t s3dFindDrawLayer(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < s3dDrawLayerCount; ++i) {
        const char16_t* a = s3dDrawLayerNames[i];
        const char16_t* b = pwszName;
        // Stops at the first difference or at the table name's end, so the test below needs both
        // strings to end together: "prerender2" fails at index 2 and matches at 3.
        while (*a != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b) {
            return i;
        }
    }
    return -1;
}

SSystem::SObject* S3DPhysicsScene::Object::PhysicsQuery() {
    return nullptr;
}

S3DScene::S3DScene() {
    m_lock.Create();
    m_pRootSpace = new Space();
    if (m_pRootSpace != nullptr) {
        m_pRootSpace->m_owner.SetTarget(this);
    }
}

S3DScene::~S3DScene() {
    // Members are destroyed after this body, so m_lock still exists while the tree is deleted.
    delete m_pRootSpace;
}

int S3DScene::Lock(int64_t nTimeout) {
    return static_cast<int>(m_lock.Wait(nTimeout));
}

int S3DScene::Unlock() {
    m_lock.Release();
    return 0;
}

int S3DScene::GetLockDepth() {
    if (m_lock.GetHandle() == nullptr ||
        m_lock.GetOwnerThreadId() != Platform::GetCurrentThreadId()) {
        return 0;
    }
    // Read only once the caller is known to be the owner, as another thread's count could change
    // meanwhile.
    const int32_t n = m_lock.GetLockCount();
    return n > 0 ? n : 0;
}

bool S3DScene::CameraDistanceOf(S3DRenderContextInterface* pContext, double& rDistance) {
    if (pContext == nullptr) {
        return false;
    }
    S3DMatrix matrix;
    S3DVector offset;
    if (pContext->GetMatrixTransformation(matrix.Data(), offset.Data(), nullptr, nullptr) != 0) {
        return false;
    }
    // The camera is the origin of camera space, so the length is the distance: V identity, u (0,
    // 0, 5) and offset (3, 0, 9) give (3, 0, 4), hence 5.
    rDistance = (m_viewMatrix * offset - m_viewTranslation).Length();
    return true;
}

bool S3DScene::IsWithinNearDistance(S3DRenderContextInterface* pContext) {
    double d;
    // d is set only on success; the short circuit keeps it unread otherwise.
    return CameraDistanceOf(pContext, d) && m_nearDistance >= d;
}

bool S3DScene::IsBeyondFarDistance(S3DRenderContextInterface* pContext) {
    double d;
    return CameraDistanceOf(pContext, d) && d >= m_farDistance;
}

bool S3DScene::GetBoundingSphere(double* /*pCentre*/, double* /*pRadius*/) {
    return false;
}

bool S3DScene::IsSphereColliding(const double* /*pCentre*/, float /*rRadius*/,
                                 S3DCollisionContact* /*pContact*/) {
    return false;
}

bool S3DScene::FindSphereContact(const double* /*pCentre*/, float /*rRadius*/,
                                 S3DCollisionContact* /*pContact*/) {
    return false;
}

bool S3DScene::FindSweptSphereContact(const double* /*pStart*/, const double* /*pEnd*/,
                                      float /*rRadius*/, S3DCollisionContact* /*pContact*/) {
    return false;
}

}  // namespace MirelGL
