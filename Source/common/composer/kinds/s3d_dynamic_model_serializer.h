// The dynamic model item ("dynamic_model"): a skinned, posable model of
// the composition. It loads its model and collision model by resource name,
// keeps its own instance of the model so that its skeleton is posed apart
// from other items showing the same model, applies its keyframed pose and
// its pose controllers to that skeleton every frame, and can hand itself to
// another model item to be drawn there as a variant ("vdraw_target").
//
// Its pose controllers derive from PoseConntoller: PoseTrack ("pose_track")
// blends one more keyframed pose on top; IKBoneTrack ("bone_ik") pulls one
// bone toward a target position and orientation.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/s3d_composer_common_serializer.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DModelPose;
class S3DModelPoseLibrary;

class QGX_EXPORT S3DDynamicModelSerializer : public S3DDynamicModelItem,
                                             public S3DSceneComposer::ItemCommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DDynamicModelSerializer)
public:
    using S3DDynamicModelItem::operator new;
    using S3DDynamicModelItem::operator delete;
    using PoseValue = S3DSceneComposer::PoseValue;

    class PoseConntoller;
    class PoseTrack;
    class IKBoneTrack;

    enum DynamicModelProperty : int32_t {
        propModel = 18,
        propCollision,
        propColliderFlag,
        propMarkerCollision,
        propPose,
        propVariantTarget,
        propBorderSettings,
        propBorderColor,
        propBorderThicknessA,
        propBorderThicknessB,
    };
    // Rows 18 to 27, next node the "item_class" node.
    static const PropertyTable kDynamicModelTable;
    // The marker-collision names by index.
    static const char16_t* const kMarkerCollisionNames[5];

    // One model drawn as a variant of the shown model this frame: its
    // matrix in this item's coordinates (float 4x4) and its colour pair.
    struct Variant {
        S3DModelBuffer* m_pModel;
        float m_matrix[16];
        S3DInstanceColorPair m_colors;
    };

    S3DDynamicModelSerializer();
    // For a derived kind: its type key and node (whose chain ends in this
    // kind's node).
    S3DDynamicModelSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    // The model instance is let go before the item's own teardown.
    ~S3DDynamicModelSerializer() override;

    // --- composer side ---
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    PoseValue GetPose(int32_t nIndex) override;
    void SetPose(int32_t nIndex, const PoseValue& pose) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // False for 9 and 10.
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // The model instance's library first, then the pose sequencers' own
    // libraries, then the composition's shared library.
    S3DModelPose* FindPose(const char16_t* pwszName) override;
    bool GetPoseName(SSystem::SString& strOut, const S3DModelPose* pPose) override;
    // The model instance's pose library.
    S3DModelPoseLibrary* GetSharedPoseLibrary() override;
    // The names of the model instance's library, then of the composition's.
    void ListPoseNames(SSystem::SObjectArray<SSystem::SString>& names);

    // The base's result; with 0x1 the model, the collision model and the
    // pose text again; with 0x2 the variant target (| 2 when it names
    // nothing).
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;
    // The controllers; in mode 2 (initial apply) the animation clock,
    // the step counter, the reset flag and the physics step are reset.
    void ApplyControllers(double rTime, int32_t nMode) override;
    // The whole Update.
    int32_t UpdateControllers(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;

    // --- scene side ---
    // The variants of the previous frame forgotten, the dynamic model item's
    // step, then the controllers.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // Its own pose, the pose controllers in list order, then the item's
    // animators.
    void ApplyAnimators(S3DModelBuffer* pModel) override;
    // Each pose controller's SetPoseLibrary; other controllers are linked
    // again with 0x1 (with a composition).
    virtual void SetPoseLibraries(S3DModelBuffer* pModel);
    // With a variant target only the listener's render; otherwise the
    // model (bone matrices brought up to date first), then the variants
    // added to it this frame.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;
    // The listener's layer pass; in the prerender layer with a variant
    // target, this item is added to the target's variants (culled first
    // when the target has instancing data that culls).
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;

    // --- models ---
    // The resource by name, shared into the instance when it differs from
    // the one shown; nothing without a composition.
    void ReloadModel();
    void ReloadCollision();
    // The variant target of the path; false when the path names nothing
    // or there is no composition.
    bool ResolveVariantTarget();
    // Shares the model into the instance and shows it (null: none).
    void SetModelResource(S3DModelBuffer* pModel);

    // The instance when it shows a model, else null.
    S3DModelBuffer* GetShownModel() const;
    S3DModelBuffer& GetModelInstance() { return m_instance; }
    S3DModelBuffer* GetModelResource() const { return m_pResource; }
    // How many times a model resource was shared into the instance.
    uint32_t GetModelLoadCount() const { return m_nModelLoads; }
    int32_t GetMarkerCollisionIndex() const { return m_nMarkerIndex; }
    S3DSceneComposer::ItemSerializer* GetVariantTarget() const;
    bool GetVisibleByte() const { return m_bVisible != 0; }

    // The instancing data whose culling applies to variants drawn by this
    // item (the multi-model kind answers; null here), and its margin.
    virtual S3DInstancingData* GetVariantCulling() { return nullptr; }
    virtual float GetVariantCullingOffset() { return 0.0f; }
    // Takes a variant for this frame; drawn (and forgotten) by Render, or
    // forgotten by the next Update.
    virtual void AddVariant(S3DModelBuffer* pModel, const float* pMatrix,
                            const S3DInstanceColorPair& colors);
    uint32_t GetVariantCount() const { return m_variants.GetLength(); }
    const Variant& GetVariant(uint32_t i) const { return m_variants[i]; }
    void ClearVariants() { m_variants.SetCount(0); }

    // The variant culling's view: the rectangle (0, 0, 2 cx, 2 cy) in the
    // units of the projection centre.
    static void FillVariantView(S3DViewVolume& volume, const float* pProjection);

    // The pose value applied with weight 1 and then the blend pose (shared
    // with the pose track).
    static void ApplyPoseValue(S3DModelPose* pPose, double rWeight, double rTime,
                               S3DModelBuffer* pModel, bool bSelectors);

private:
    void InitDynamicModel();
    void ClearPoseBindings();

    uint8_t m_bVisible = 1;
    S3DModelBuffer m_instance;
    S3DModelBuffer* m_pResource = nullptr;  // the resource shared into m_instance
    SSystem::SString m_strModel;
    SSystem::SString m_strCollision;
    int32_t m_nMarkerIndex = -1;
    PoseValue m_pose;
    SSystem::SString m_strPose;
    SSystem::SString m_strVariantTarget;
    SSystem::SSyncReference m_variantTarget;
    SSystem::SArray<Variant> m_variants;
    uint32_t m_nModelLoads = 0;
};

class QGX_EXPORT S3DDynamicModelSerializer::PoseConntoller : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DDynamicModelSerializer::PoseConntoller)
public:
    using PoseValue = S3DSceneComposer::PoseValue;
    explicit PoseConntoller(const char16_t* pwszTypeKey);
    ~PoseConntoller() override;
    // Acts on the skeleton of the model the item shows.
    virtual void ApplyPose(S3DDynamicModelSerializer* pItem, S3DModelBuffer* pModel) = 0;
    // The item's model changed (null: none); nothing here.
    virtual void SetPoseLibrary(S3DDynamicModelSerializer* pItem, S3DModelBuffer* pModel);
};

class QGX_EXPORT S3DDynamicModelSerializer::PoseTrack
    : public S3DDynamicModelSerializer::PoseConntoller {
    VSL_DECLARE_DYNAMIC(S3DDynamicModelSerializer::PoseTrack)
public:
    enum : int32_t { propPose = 0, propBlendWeight = 1 };

    PoseTrack();
    ~PoseTrack() override;

    PoseValue GetPose(int32_t nIndex) override;
    void SetPose(int32_t nIndex, const PoseValue& pose) override;
    // 0: the pose text (the owner's text of the value when empty).
    const char16_t* GetString(int32_t nIndex) override;
    // 0: the text, read by the owner into the value.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;

    void ApplyPose(S3DDynamicModelSerializer* pItem, S3DModelBuffer* pModel) override;
    void SetPoseLibrary(S3DDynamicModelSerializer* pItem, S3DModelBuffer* pModel) override;

private:
    PoseValue m_pose;
    SSystem::SString m_strPose;
    double m_rBlendWeight = 1.0;
};

class QGX_EXPORT S3DDynamicModelSerializer::IKBoneTrack
    : public S3DDynamicModelSerializer::PoseConntoller {
    VSL_DECLARE_DYNAMIC(S3DDynamicModelSerializer::IKBoneTrack)
public:
    enum : int32_t {
        propBoneId = 0,
        propPosition,
        propRotation,
        propGimbalWeight,
        propIKWeight,
        propEffectJoints,
    };

    IKBoneTrack();
    ~IKBoneTrack() override;

    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    S3DMatrix GetMatrix(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;

    void ApplyPose(S3DDynamicModelSerializer* pItem, S3DModelBuffer* pModel) override;

private:
    SSystem::SString m_strBone;
    S3DVector m_position{0.0, 0.0, 0.0};
    S3DMatrix m_rotation;
    double m_rGimbalWeight = 0.5;
    double m_rIKWeight = 1.0;
    int32_t m_nEffectJoints = 1;
};

}  // namespace MirelGL
