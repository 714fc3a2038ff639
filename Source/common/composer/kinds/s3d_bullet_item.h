// The bullet item ("bullet") and the bullet interface: a swarm of light
// projectiles that are not scene items. The interface owns the bullet
// records, steps them every frame (shots, directed beams, lasers), tests them
// against the collision world with swept spheres, reports hits to its
// listeners, fades them out and deletes them. Listeners (the bullet
// controllers) make them visible.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/composer/s3d_composer_budget.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_object.h"

namespace MirelGL {

class S3DCollider;
class S3DRenderBufferInterface;

class QGX_EXPORT S3DBulletItemInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    // An object shared by several bullets, counted by them.
    class QGX_EXPORT SharedObject {
    public:
        virtual ~SharedObject() = default;
        void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
        // Lowers the count; deletes the object at 0 or below.
        void Release();
        int32_t GetRefCount() const { return m_nRefs.load(std::memory_order_relaxed); }

    private:
        std::atomic<int32_t> m_nRefs{0};
    };

    // The record of one bullet; the track follows it (max track count + 1
    // points). A native record: it is never saved.
    struct Bullet {
        uint32_t nOwned;
        SSystem::SObject* owned[8];
        SharedObject* pShared;
        float rAge;
        float rPhaseTime;
        float rThickness;
        float rLength;
        double origin[3];
        double velocity[3];
        uint32_t nId;
        uint32_t nFlags;
        uint32_t nTrackCount;
        double track[1][3];
    };

    enum BulletFlag : uint32_t {
        bulletNoCollision = 0x1,
        bulletFading = 0x2,
        bulletHitInterval = 0x4,
        bulletStopped = 0x8,
        bulletMoved = 0x100,
        bulletSkipCollisionOnce = 0x200,
        bulletDelete = 0x400,
    };
    enum InterfaceFlag : uint32_t {
        flagCollider = 0x1,
        flagCollision = 0x2,
        flagPierce = 0x100,
        flagDirection = 0x200,
        flagLaser = 0x400,
        flagMultiHit = 0x800,
    };
    // Track lengths above this are refused: every record is sized by it.
    static constexpr uint32_t kMaxTrackCountLimit = 4096;
    // Live bullets past this are not made (AddBullet answers null, AddBullets
    // stops): volleys of the largest fire count every update with a long life
    // would otherwise grow the list without end.
    static constexpr uint32_t kMaxLiveBullets = 1u << 20;
    // The limit in force (tests lower it).
    uint32_t m_nLiveLimit = kMaxLiveBullets;
    // The bytes of live bullet records one item may hold (a record holds
    // its track: max track count + 1 points); past it, and past the
    // document's budget of bullet bytes, NewBullet makes nothing (counted
    // and reported on the debug channel).
    static constexpr uint64_t kMaxLiveBulletBytes = uint64_t(32) << 20;
    uint64_t m_nLiveByteLimit = kMaxLiveBulletBytes;
    uint64_t GetLiveBulletBytes() const { return m_nLiveBytes; }
    uint64_t GetBulletRefusals() const { return m_nBulletRefusals; }

    class BulletListener;

    S3DBulletItemInterface();
    virtual ~S3DBulletItemInterface();
    S3DBulletItemInterface(const S3DBulletItemInterface&) = delete;
    S3DBulletItemInterface& operator=(const S3DBulletItemInterface&) = delete;

    // Adds count bullets; stops at the first one that cannot be made.
    virtual void AddBullets(const double (*pPositions)[3], const double (*pVelocities)[3],
                            const float* pThickness, SharedObject* const* ppShared,
                            uint32_t nCount);
    // The new bullet, or null when no memory is left or the bytes of live
    // bullets would pass a bound.
    virtual Bullet* AddBullet(const double* pPosition, const double* pVelocity, float rThickness,
                              SharedObject* pShared);
    virtual Bullet* NewBullet();
    virtual void DeleteBullet(Bullet* pBullet);
    virtual void ClearBullets();
    // One step; M (rows) and T map bullet coordinates into the collider's.
    virtual void Update(S3DCollider* pCollider, const double* pMatrix, const double* pTranslation,
                        float rDt);
    virtual void RenderCollision(S3DScene* pContext, S3DRenderBufferInterface* pCollision);
    virtual void Draw(S3DScene* pContext);

    void PushTrackPoint(Bullet* pBullet, const float* pPoint);
    void NotifyHit(const S3DCollisionContact& contact, const float* pPosition, const float* pNormal,
                   Bullet* pBullet, uint32_t nTrackIndex);

    // Listener list (null entries are skipped).
    void AddListener(BulletListener* pListener);
    void RemoveListener(BulletListener* pListener);
    bool HasListener(const BulletListener* pListener) const;

    uint32_t GetBulletCount() const { return m_nBullets; }
    Bullet* GetBullet(uint32_t i) const { return i < m_nBullets ? m_ppBullets[i] : nullptr; }
    Bullet** GetBullets() const { return m_ppBullets; }
    uint32_t GetInterfaceFlags() const { return m_nFlags; }
    void SetInterfaceFlags(uint32_t nFlags) { m_nFlags = nFlags; }
    uint32_t GetMaxTrackCount() const { return m_nMaxTrackCount; }
    // 0, the same value and values above the limit are ignored; any other
    // value clears every bullet under the global mutex.
    void SetMaxTrackCount(uint32_t nCount);

    // The 64-bit class mask of a class value: bits 21 to 41.
    static uint64_t ClassMask(uint32_t nClasses);

    uint32_t m_nNextId = 1;
    uint32_t m_nFlags = 0;
    uint32_t m_nMaxTrackCount = 2;
    uint32_t m_nColliderTrackCount = 1;
    float m_rColliderRadius = 0.1f;
    uint32_t m_nColliderClasses = 3;
    uint32_t m_nCollisionClasses = 4;
    double m_rBulletLife = 2.0;
    double m_rFadeout = 0.5;
    double m_rHitInterval = 0.033;
    double m_rBeamMaxLength = 100.0;

protected:
    // Room for n more entries; false when memory runs out.
    bool ReserveBullets(uint32_t nMore);
    // The document's budget that bullet records are taken from (none
    // here; the bullet item's composition's).
    virtual S3DComposerBudgetRef FindBulletBudget();
    bool HitBullet(S3DCollider* pCollider, const double* M, const double* T, Bullet* b);
    void DeleteInStep(uint32_t i);

    Bullet** m_ppBullets = nullptr;
    uint32_t m_nBullets = 0;
    uint32_t m_nCapacity = 0;
    BulletListener** m_ppListeners = nullptr;
    uint32_t m_nListeners = 0;
    uint32_t m_nListenerCapacity = 0;
    bool m_bDeletedInStep = false;
    // The bytes of the records NewBullet has made and DeleteBullet not yet
    // freed, and the budget they were taken from.
    uint64_t m_nLiveBytes = 0;
    uint64_t m_nBulletRefusals = 0;
    S3DComposerBudgetRef m_pBulletBudget;
};

class QGX_EXPORT S3DBulletItemInterface::BulletListener : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DBulletItemInterface::BulletListener)
public:
    BulletListener() = default;
    ~BulletListener() override = default;

    virtual void OnBulletAdded(S3DBulletItemInterface* pInterface, Bullet* pBullet) = 0;
    virtual void OnBulletHit(S3DBulletItemInterface* pInterface,
                             S3DSceneComposer::ItemSerializer* pHitItem, uint32_t nClassLow,
                             uint32_t nClassHigh, const float* pPosition, const float* pNormal,
                             Bullet* pBullet, uint32_t nTrackIndex) = 0;
    virtual void OnStep(S3DBulletItemInterface* pInterface, float rDt, Bullet** ppBullets,
                        uint32_t nCount) = 0;
    virtual void OnRenderCollision(S3DScene* pContext, S3DRenderBufferInterface* pCollision,
                                   S3DBulletItemInterface* pInterface, Bullet** ppBullets,
                                   uint32_t nCount) = 0;
    virtual void OnDraw(S3DScene* pContext, S3DBulletItemInterface* pInterface, Bullet** ppBullets,
                        uint32_t nCount) = 0;
};

class QGX_EXPORT S3DBulletItemSerializer : public S3DSceneComposer::ItemBasicSerializer,
                                           public S3DBulletItemInterface {
    VSL_DECLARE_DYNAMIC(S3DBulletItemSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum BulletProperty : int32_t {
        propEnableCollider = 18,
        propColliderClasses,
        propEnableCollision,
        propCollisionClasses,
        propColliderTrackCount,
        propColliderRadius,
        propEnablePierce,
        propEnableDirection,
        propEnableLaser,
        propMaxTrackCount,
        propBulletLife,
        propBeamMaxLength,
        propBulletFadeout,
        propHitInterval,
    };
    static const PropertyTable kBulletTable;

    S3DBulletItemSerializer();
    ~S3DBulletItemSerializer() override;

    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    using S3DBulletItemInterface::Update;
    // Steps the bullets in the collider's coordinates, then the controllers.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
    void OnCollision(S3DScene* pScene, S3DRenderBufferInterface* pCollision) override;
    // Controllers added or inserted (also by the loader) that are bullet
    // listeners join the listener list; detached or deleted ones leave it.
    int32_t InsertController(int32_t nIndex, S3DSceneComposer::Controller* pController) override;
    S3DSceneComposer::Controller* DetachController(int32_t nIndex) override;
    void NotifyControllerAttached(S3DSceneComposer::Controller* pController) override;
    void NotifyControllerDetached(S3DSceneComposer::Controller* pController) override;

protected:
    // The budget of the item's composition.
    S3DComposerBudgetRef FindBulletBudget() override;
};

}  // namespace MirelGL
