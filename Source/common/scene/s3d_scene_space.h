// The scene space: the node of the scene tree. It holds child spaces, items
// and timers (by plain pointer, owning only the auto-delete timers), places
// them with its local block within its frame, advances its timers, walks its
// children for each draw layer with its colour transform, shading
// overrides, custom shader and shader parameters around them, takes part in
// collision rendering, offers the scene lock and saves its structure with
// object references through the thread's saving mapper.
#pragma once

#include <cstdint>

#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_local_shader.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"

namespace MirelGL {

class QGX_EXPORT S3DScene::Space : public MGLObject,
                                   public S3DScene::LocalShader,
                                   public S3DScene::SpaceInfo,
                                   public S3DScene::DrawLayerEffector {
    VSL_DECLARE_DYNAMIC(S3DScene::Space)
public:
    // (both object bases have the engine heap's operators)
    using MGLObject::operator new;
    using MGLObject::operator delete;

    Space();
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;
    // Deletes the auto-delete timers, frees the lists (members are not
    // destroyed) and releases the frame-parent, then the owner reference.
    ~Space() override;

    // The structure: the nine layer words, the child spaces, items and
    // timers as object references, the custom shader and the parameters.
    // 1 without a saving mapper, for a parameter without its value, or when
    // the stream takes less than it is given.
    int Save(SSystem::SFileInterface* pFile) override;
    // 1 without a saving mapper, when a word, count, reference or parameter
    // entry cannot be read in full, or for a parameter type above 8.
    int Load(SSystem::SFileInterface* pFile) override;

    virtual void GetWorldTransform(S3DMatrix& m, S3DVector& p);
    // The position through the frame parents' local blocks alone (frame
    // offsets and camera bits not applied).
    virtual S3DVector& GetWorldPosition(S3DVector& out);
    // The local block composed up the frame parents until the target; the
    // target's inverse world transform applied when the chain does not
    // meet it. A null target gives the world transform.
    virtual void GetTransformRelativeTo(S3DMatrix& m, S3DVector& p, Space* pTarget);
    virtual S3DMatrix& GetLocalMatrix(S3DMatrix& out);
    virtual void SetLocalMatrix(const S3DMatrix& matrix);
    virtual S3DVector& GetLocalPosition(S3DVector& out);
    virtual void SetLocalPosition(const S3DVector& position);
    // Timers, then child spaces without flag 0x1000, then items with flag
    // 0x4.
    virtual void Update(UpdateContext* pContext, uint32_t nElapsedMs);
    // Every timer's Finish; finished timers leave the list.
    virtual void FinishTimers(UpdateContext* pContext);
    virtual void Prepare(S3DScene* pRenderer);
    virtual void EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter);
    virtual void OnLayerPass(S3DScene* pRenderer, int32_t nLayer);
    virtual void RenderCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision,
                                 int32_t nLayer);
    // Draws the layer: the space's placement, shading flags, shader and
    // parameters around its child spaces and items.
    virtual void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                        uint32_t nInheritedOverride, int32_t nLayer, uint32_t a, uint32_t b);
    // Drawing of a derived space's own (nothing here).
    virtual void RenderContents(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                int32_t nLayer, uint32_t a, uint32_t b);
    virtual int Lock(int64_t nTimeout);
    virtual int Unlock();
    virtual int GetLockDepth();

    // DrawLayerEffector
    int32_t GetLayeredPriority() override;
    uint32_t GetEffectLayerMask() override;
    void CompositeLayer(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                        MGLImageObject* const* ppImages, uint32_t nImages,
                        MGLImageObject* pDepthImage) override;

    void GetFrameTransform(S3DMatrix& m, S3DVector& p);
    void SetFrameParentKeepingWorldTransform(Space* pSpace);
    void SetFrameParent(Space* pSpace);

    // Appends the child and points its owner and frame parent here. A null
    // space, this space or one of its ancestors is ignored.
    void AddSpace(Space* pSpace);
    // Appends the item and points its owner and frame parent here; null is
    // ignored.
    void AddItem(Item* pItem);
    // Appends a timer (owned when its auto-delete flag is set); null is
    // ignored, and so is a timer already in this list, and an auto-delete
    // timer that another space owns: a timer is advanced once per update
    // and deleted by one space only. False when the timer is not appended.
    bool AttachTimer(Timer* pTimer);
    void RemoveAllSpaces();
    void RemoveAllItems();
    // Whether this space is above the other on its owner chain.
    bool IsAncestorOf(const Space* pSpace) const;

    Space* GetOwnerSpace() const;
    Space* GetFrameParentSpace() const;
    // The space an object is, or null (the checked cast, with a short way
    // for plain spaces).
    static Space* FromObject(SSystem::SObject* pObject) {
        if (pObject != nullptr && pObject->GetRuntimeClass() == &m_RuntimeClass) {
            return static_cast<Space*>(static_cast<MGLObject*>(pObject));
        }
        return vslDynamicCast<Space>(pObject);
    }

    SSystem::SSyncReference m_owner;
    SSystem::SSyncReference m_frameParent;
    S3DMatrix m_frameMatrix;
    S3DVector m_framePosition;
    uint32_t m_effectiveFlags = 1;
    uint32_t m_effectiveLayerMask = 0;
    uint32_t m_spaceFlags = 0;
    uint32_t m_forcedLayerMask = 0;
    uint32_t m_layeredLayerMask = 0;
    int32_t m_layeredPriority = 0;
    uint32_t m_effectorLayerMask = 0;
    float m_layeredParam = 0.0f;
    uint32_t m_reflectionMapSource = 0;
    uint32_t m_refractionMapSource = 0;
    ItemEventListener* m_listener = nullptr;
    DrawLayerEffector* m_layerEffector = nullptr;
    SSystem::SPointerArray<DrawLayerEffector> m_effectors;
    SSystem::SPointerArray<Space> m_spaces;
    SSystem::SPointerArray<Item> m_items;
    SSystem::SPointerArray<Timer> m_timers;

private:
    // Drops the finished entries (null) of the timer list, keeping order.
    void CompactTimers();
    // Takes a timer out of the list for good: the space no longer owns it.
    void ReleaseTimer(Timer* pTimer);
    // A timer that left the list: deleted when it is an auto-delete timer
    // of this space's (or of none), else released.
    void DropTimer(Timer* pTimer);
    // The S3DScene whose lock serves this space, or null.
    S3DScene* FindLockHolder() const;
};

// What a space advances: abstract, not registered. A space deletes a timer
// whose m_autoDelete is set when it finishes and when the space dies.
class QGX_EXPORT S3DScene::Timer : public MGLObject {
    VSL_DECLARE_DYNAMIC(S3DScene::Timer)
public:
    Timer() = default;
    ~Timer() override = default;

    // Moves on by the elapsed time and applies the value; true when finished.
    virtual bool Advance(UpdateContext* pContext, Space* pSpace, uint32_t nElapsedMs) = 0;
    // Applies the final value at once; true when finished.
    virtual bool Finish(UpdateContext* pContext, Space* pSpace) = 0;

    bool m_autoDelete = true;

private:
    friend class Space;
    // The space whose list holds this timer as an auto-delete timer (it
    // deletes the timer), or null.
    Space* m_owningSpace = nullptr;
};

}  // namespace MirelGL
