// The first seventeen properties of every composer item and space
// (position, rotation, zoom, transparency, colours and switches), bound to
// the scene object through a small access interface
// (S3DSceneComposer::CommonSerializer), and its implementation for scene
// items, which adds the draw layer as "item_class"
// (S3DSceneComposer::ItemCommonSerializer).
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_item_serializer.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_item.h"

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::CommonSerializer : public S3DSceneComposer::ItemSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::CommonSerializer)
public:
    // Rows 0 to 16 of every item kind.
    enum CommonProperty : int32_t {
        propPosition = 0,
        propRotation,
        propZoom,
        propTransparency,
        propColorMul,
        propColorAdd,
        propVisible,
        propForceToon,
        propForceBorder,
        propFreeToon,
        propFreeBorder,
        propUseCollision,
        propGlobalSpace,
        propCameraShift,
        propCameraSpace,
        propHideNear,
        propHideFar,
        commonPropertyCount
    };

    // The common node: the root of every chain (17 rows, page 0).
    static const PropertyTable kCommonTable;

    CommonSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    ~CommonSerializer() override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    // Transparency: x 256 in single precision, rounded (ties to even),
    // clamped to 0..256; NaN leaves it unchanged.
    void SetReal(int32_t nIndex, double rValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // --- access to the scene object ---
    virtual const S3DScene::SpaceInfo* GetTransformRecord() = 0;
    virtual S3DScene::SpaceInfo* GetTransformRecordForWrite() = 0;
    virtual bool IsVisible() = 0;
    virtual void SetVisible(bool bVisible) = 0;
    virtual uint32_t GetObjectFlags() = 0;
    virtual void SetObjectFlags(uint32_t nFlags) = 0;
    // Zoom from the column lengths, orientation from the columns divided by
    // them (a column of length 0 keeps its orientation); the record is not
    // written.
    virtual void SetFromMatrix(const S3DMatrix& matrix);
    virtual void SetPosition(const S3DVector& position) = 0;
    // The record's matrix: orientation with column c scaled by zoom c.
    virtual void RebuildMatrix() = 0;

    const S3DMatrix& GetOrientation() const { return m_orientation; }
    const S3DVector& GetZoom() const { return m_zoom; }

    // The page 0 name of every item kind.
    static const char16_t* const kBasicPageName;

protected:
    S3DMatrix m_orientation;
    S3DVector m_zoom = {1.0, 1.0, 1.0};
};

class QGX_EXPORT S3DSceneComposer::ItemCommonSerializer
    : public S3DSceneComposer::CommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ItemCommonSerializer)
public:
    enum : int32_t { propItemClass = 17 };

    // The "item_class" node (row 17), next node the common node.
    static const PropertyTable kItemTable;

    // Serves the item (not owned) and becomes its event listener; a kind
    // passes its own node (whose chain ends in kItemTable).
    ItemCommonSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable,
                         S3DScene::Item* pItem);
    // Stops listening to the item.
    ~ItemCommonSerializer() override;

    // 17: the name of the item's draw layer.
    const char16_t* GetString(int32_t nIndex) override;
    // 17: the layer whose name equals the text (exactly); other texts
    // change nothing.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 17: the 21 layer names in layer order.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // False for the four toon and outline switches (7 to 10).
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    const S3DScene::SpaceInfo* GetTransformRecord() override;
    S3DScene::SpaceInfo* GetTransformRecordForWrite() override;
    bool IsVisible() override;
    void SetVisible(bool bVisible) override;
    uint32_t GetObjectFlags() override;
    void SetObjectFlags(uint32_t nFlags) override;
    void SetPosition(const S3DVector& position) override;
    void RebuildMatrix() override;

    // The space that owns the item, when it has a serializer half.
    ItemSerializer* GetParentSerializer() override;
    Composition* GetComposition() override;
    // The item's world transform; identity and zero without an item.
    void GetTransform(S3DMatrix& matrix, S3DVector& position) override;
    // Then, when the controllers ask for layer passes or rendering (0x01 or
    // 0x04), their layers are added to the item's additional layer mask.
    int32_t UpdateControllers(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    void ApplyControllers(double rTime, int32_t nMode) override;

    S3DScene::Item* GetItem() const { return m_pItem; }

private:
    void AddControllerLayers();

    S3DScene::Item* m_pItem;
    // The record and flags used while no item is served.
    S3DScene::SpaceInfo m_detachedInfo;
    uint32_t m_nDetachedFlags = 0;
};

}  // namespace MirelGL
