// The lens flare item: the flare of a bright point (the item's own world
// position) seen by the camera, a row of images laid out along the screen
// line from the point's projection through the screen centre, faded out at
// the corner circle and when scene geometry hides the point. It draws in 2D
// after the item's ordinary drawing. Its property table grows by four rows
// per flare.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace MirelGL {

class MGLImageObject;

class QGX_EXPORT S3DLensFlareSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DLensFlareSerializer)
public:
    enum : int32_t {
        propFlareCount = 18,
        propFlareFadeRadius,
        propFlareFirst,  // image, position, zoom, offset of flare k at 20 + 4k
    };
    // Counts above this are refused.
    static constexpr int32_t kMaxFlares = 256;
    // The paint flags of a flare image: added, delayable, smoothly
    // stretched.
    static constexpr uint32_t kFlarePaintFlags = 0x80000110;
    static const PropertyTable kFlareFixedTable;

    struct Flare {
        MGLImageObject* m_pImage = nullptr;  // not owned
        float m_position = 0.0f;
        float m_zoom = 1.0f;
        float m_offset[2] = {0.0f, 0.0f};
    };

    S3DLensFlareSerializer();
    ~S3DLensFlareSerializer() override;

    int32_t GetInteger(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's, then with flag 0x1 the images are looked up again.
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // The item's drawing, then the flare.
    void Draw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
              uint32_t b) override;
    // The flare alone; false when nothing was drawn (no camera, the point
    // behind it, fully faded or hidden).
    bool DrawFlare(S3DScene* pScene, S3DRenderContextInterface* pContext);

    // The flare count n (a negative count leaves the count as it is, one
    // above kMaxFlares is refused). Rows are only ever added.
    void SetFlareCount(int32_t n);
    // The images from the composition's resources; with bForce also for
    // flares that have one already.
    void ResolveImages(S3DSceneComposer::Composition* pComposition, bool bForce);

    int32_t GetFlareCount() const { return static_cast<int32_t>(m_flares.GetLength()); }
    Flare* GetFlare(int32_t k) const;
    double GetFadeRadius() const { return m_fadeRadius; }

    // The occlusion o of the last DrawFlare and its transparency, for
    // those who check the fading.
    double GetLastOcclusion() const { return m_lastOcclusion; }
    uint32_t GetLastTransparency() const { return m_lastTransparency; }

private:
    SSystem::SArray<S3DSceneComposer::PropertyRow> m_flareRows;
    SSystem::SObjectArray<SSystem::SString> m_rowTexts;
    PropertyTable m_node;
    double m_fadeRadius = 0.0;
    SSystem::SPointerArray<Flare> m_flares;
    SSystem::SObjectArray<SSystem::SString> m_imageNames;
    double m_lastOcclusion = 0.0;
    uint32_t m_lastTransparency = 256;
};

}  // namespace MirelGL
