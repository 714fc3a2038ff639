// The light and camera items. A light holds one light entry for the render
// context with the settings and image holders of its shadow maps; a camera
// holds a viewpoint (its own local position, a target point and an up
// vector), a field of view, the listener settings that sound items use and
// the transforms that camera controllers store on it.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_image.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_array.h"

namespace MirelGL {

// The spot cosines of a light entry as the composer keeps them from its
// angles in degrees: the cut-off cos(angle) and the gradation
// cos(max(angle - gradation, 0)) - cos(angle).
QGX_EXPORT void s3dSetLightSpotCosines(S3DLightEntry& entry, double rAngleDegrees,
                                       double rGradationDegrees);

class QGX_EXPORT S3DScene::Light : public S3DScene::Item {
    VSL_DECLARE_DYNAMIC(S3DScene::Light)
public:
    // Draw layer 1; the entry as mglInitLightParameter leaves it (all 0 but
    // the attenuation power 1.0); the shadow block's defaults.
    Light();
    ~Light() override;

    // The item's body, then the 64-byte entry and the 64-byte shadow block;
    // 1 when either is written or read short (a short piece leaves its
    // fields as they were).
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // The entry's first word: the kind in the low byte, bit 31 for shadow
    // casting.
    uint32_t GetKindWord() const;
    void SetKindWord(uint32_t nWord);
    // Sets or clears bit 31, keeping the kind.
    void SetShadowCasting(bool bCasts);

    // The 64-byte shadow block: the sixteen words from m_shadowFlags to
    // m_cascadeDistance, little-endian.
    void GetShadowBlock(uint8_t* pBlock) const;
    void SetShadowBlock(const uint8_t* pBlock);
    static constexpr uint32_t kShadowBlockBytes = 64;

    S3DLightEntry m_lightEntry;
    uint32_t m_shadowFlags = 0;
    int32_t m_shadowWidth = 0;
    int32_t m_shadowHeight = 0;
    float m_shadowPixelDensity = 1.0f;
    float m_shadowReserved = 0.5f;
    float m_shadowDistance = 1000.0f;
    float m_shadowCameraStdDistance = 500.0f;
    float m_shadowNear = 1.0f;
    float m_shadowFar = 10000.0f;
    float m_shadowErrorPrecision = -14.0f;
    float m_shadowErrorSubPrecision = -14.0f;
    int32_t m_cascadeCount = 0;
    float m_cascadeRatio = 3.0f;
    float m_cascadeLength = 1.5f;
    float m_cascadeDepth = 1.0f;
    float m_cascadeDistance = 0.0f;
    // Per shadow map: the parameter record and the image handed over.
    S3DSurfaceAttribute m_shadowAttributes[2];
    MGLImage m_workImages[2];
    MGLImage m_shadowImages[2];
    uint32_t m_shadowMapCount = 0;  // 0 to 2
};

class QGX_EXPORT S3DScene::Camera : public S3DScene::Item {
    VSL_DECLARE_DYNAMIC(S3DScene::Camera)
public:
    // Draw layer 0; looking toward +z of its frame with the up vector
    // (0, -1, 0) and a field of view of 90 degrees.
    Camera();
    // Frees the stored controller transforms.
    ~Camera() override;

    // The item's body, then target, top, flags, field of view, the two
    // transform records, the ears, the ear angle's cosine and the back
    // volume; 1 at the first piece written or read short (the rest are
    // skipped, the pieces before stay).
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // The viewpoint: the local position, the target, the up vector (a
    // dynamic camera computes them).
    virtual S3DVector& GetCameraPosition();
    virtual void SetCameraPosition(const S3DVector& position);
    virtual S3DVector& GetCameraTarget();
    virtual void SetCameraTarget(const S3DVector& target);
    virtual S3DVector& GetCameraTop();
    virtual void SetCameraTop(const S3DVector& top);

    // Copies the pair into the table entry of the key (made, as the
    // camera's own pair is made, when there is none); returns the stored
    // pair, or null when no entry could be made.
    SpaceInfo* StoreControllerTransform(const void* pKey, const SpaceInfo* pPair);
    // The stored pair of the key, or null.
    SpaceInfo* FindControllerTransform(const void* pKey) const;
    uint32_t GetControllerTransformCount() const { return m_controllerTransforms.GetLength(); }

    // The view rotation and translation of a camera from its fields
    // through its frame; ComputeCurrentViewMatrix takes the viewpoint
    // through the camera's Get operations instead.
    static void ComputeViewMatrix(S3DMatrix& matrix, S3DVector& translation, Camera* pCamera);
    static void ComputeCurrentViewMatrix(S3DMatrix& matrix, S3DVector& translation,
                                         Camera* pCamera);

    // The audible angle in degrees, kept as its cosine.
    double GetEarAngle() const;
    void SetEarAngle(double rDegrees);

    uint32_t m_cameraFlags = 0;
    S3DVector m_target = S3DVector(0.0, 0.0, 1.0);
    S3DVector m_top = S3DVector(0.0, -1.0, 0.0);
    double m_fieldOfView = 90.0;
    SpaceInfo m_spaceInfo[2];
    S3DVector m_leftEar = S3DVector(-1.0, 0.0, 1.0);
    S3DVector m_rightEar = S3DVector(1.0, 0.0, 1.0);
    double m_earAngleCos = -1.0;
    double m_backVolume = 0.0;

private:
    // A controller's pair, owned by the camera.
    struct ControllerTransform {
        uintptr_t nKey;
        SpaceInfo* pPair;  // two records
    };
    // Sorted by key (the whole pointer).
    SSystem::SArray<ControllerTransform> m_controllerTransforms;
    // The first entry whose key is not below nKey.
    uint32_t LowerBound(uintptr_t nKey) const;
};

}  // namespace MirelGL
