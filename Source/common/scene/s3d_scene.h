// The scene: a tree of spaces holding items and timers, drawn layer by layer
// into a render context. This header holds the scene record itself (in the
// form the items and spaces need: the camera fields that drawing reads, the
// near and far tests and the scene lock), the names of the nested classes,
// the shared local transform block, the listener and effector interfaces,
// the item and space flags and the table of the twenty-one draw layers.
// The items, spaces, local shaders and timers have headers of their own.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/collision/s3d_collider.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class S3DRenderBufferInterface;
class S3DRenderContextInterface;
class S3DResourceCollector;

// The draw layers: an index, and bit n of every draw-layer mask.
enum S3DDrawLayer : int32_t {
    s3dLayerCamera = 0,
    s3dLayerLight = 1,
    s3dLayerPrerender = 2,
    s3dLayerPrerender2 = 3,
    s3dLayerPrerenderFrame = 4,
    s3dLayerBeginFrame = 5,
    s3dLayerBackscape = 6,
    s3dLayerScape = 7,
    s3dLayerField = 8,
    s3dLayerStaticItem1 = 9,
    s3dLayerStaticItem2 = 10,
    s3dLayerDynamicItem1 = 11,
    s3dLayerDynamicItem2 = 12,
    s3dLayerDynamicItem3 = 13,
    s3dLayerEffectItem = 14,
    s3dLayerLayeredSpace = 15,
    s3dLayerLayered1 = 16,
    s3dLayerLayered2 = 17,
    s3dLayerEffect1 = 18,
    s3dLayerEffect2 = 19,
    s3dLayerEndFrame = 20,
    s3dDrawLayerCount = 21
};

// The layers' names, by index; the renderer and the composer use this one
// table.
inline constexpr const char16_t* s3dDrawLayerNames[s3dDrawLayerCount] = {
    u"camera",        u"light",         u"prerender",     u"prerender2",    u"prerender_frame",
    u"begin_frame",   u"backscape",     u"scape",         u"field",         u"static_item1",
    u"static_item2",  u"dynamic_item1", u"dynamic_item2", u"dynamic_item3", u"effect_item",
    u"layered_space", u"layered1",      u"layered2",      u"effect1",       u"effect2",
    u"end_frame"};

// The index of the layer of that name (exact comparison), or -1.
QGX_EXPORT int32_t s3dFindDrawLayer(const char16_t* pwszName);

// The bit of a layer in a draw-layer mask (layer mod 32).
inline uint32_t s3dDrawLayerBit(int32_t nLayer) {
    return uint32_t{1} << (static_cast<uint32_t>(nLayer) & 31u);
}

// Item flags (S3DScene::Item::m_flags) and space flags
// (S3DScene::Space::m_spaceFlags); the bits that both have mean the same.
enum : uint32_t {
    s3dItemVisible = 0x1,
    s3dItemCollision = 0x2,
    s3dItemUpdate = 0x4,
    s3dItemPrepare = 0x8,
    s3dItemGlobalSpace = 0x10,
    s3dItemCameraShift = 0x20,
    s3dItemCameraSpace = 0x40,
    s3dItemAbsolute = 0x70,  // any of the three: not composed with a frame
    s3dItemHideNear = 0x200,
    s3dItemHideFar = 0x400,
    s3dItemSkipped = 0x1000,  // the owner space passes the item over

    s3dSpaceCollision = 0x2,
    s3dSpacePrepare = 0x8,
    s3dSpaceGlobalSpace = 0x10,
    s3dSpaceCameraShift = 0x20,
    s3dSpaceCameraSpace = 0x40,
    s3dSpaceHideNear = 0x200,
    s3dSpaceHideFar = 0x400,
    s3dSpaceHidden = 0x800,
    s3dSpaceIgnored = 0x1000,
};

// The scene renderer. It owns the root space of its tree (whose owner it
// is), keeps the camera placement that drawing reads, and holds the scene
// lock, a recursive mutex of its own that every item and space below offers
// through its Lock, Unlock and GetLockDepth.
class QGX_EXPORT S3DScene : public S3DCollider {
    VSL_DECLARE_DYNAMIC(S3DScene)
public:
    class SpaceInfo;
    class ItemEventListener;
    class DrawLayerEffector;
    class UpdateContext;
    class LocalShader;
    class Item;
    class Space;
    class Timer;
    class Animation;
    class RotationBezier;
    class AngleBezier;
    class ZoomBezier;
    class MoveBezier;
    class TransparencyBezier;
    class ColorBezier;
    class LayeredParamBezier;
    class Light;
    class Camera;
    class ModelItem;
    class BillboardItem;
    class SoundItem;
    class Effector;
    class DepthOfFieldEffector;
    class EmissiveGlowEffector;

    S3DScene();
    S3DScene(const S3DScene&) = delete;
    S3DScene& operator=(const S3DScene&) = delete;
    ~S3DScene() override;

    // The root space (owned; its owner reference names this scene).
    Space* GetRootSpace() const { return m_pRootSpace; }

    // The scene lock: 0 when taken within the timeout (milliseconds, -1 for
    // no limit), otherwise the wait's result. Unlock releases one level; 0.
    // GetLockDepth: the levels the calling thread holds (0 when another
    // thread or none holds it).
    virtual int Lock(int64_t nTimeout);
    virtual int Unlock();
    virtual int GetLockDepth();

    // Whether the origin of the render context's current transformation
    // lies within the near distance of the camera (distance <= near), or
    // at or beyond the far distance; false when the context cannot give its
    // transformation.
    bool IsWithinNearDistance(S3DRenderContextInterface* pContext);
    bool IsBeyondFarDistance(S3DRenderContextInterface* pContext);

    // The scene is a collider by kind, so that it can stand where colliders
    // are named; it answers no query itself (collision buffers do): every
    // query gives false.
    bool GetBoundingSphere(double* pCentre, double* pRadius) override;
    bool IsSphereColliding(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    bool FindSphereContact(const double* pCentre, float rRadius,
                           S3DCollisionContact* pContact) override;
    bool FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                S3DCollisionContact* pContact) override;

    // ---- the renderer's passes

    // The pre-pass over a space and everything below it: effective flags
    // and layer masks, lights (with the light they bring to the current
    // camera), the first camera, Prepare calls and the layered spaces in
    // descending priority.
    void PrepareSpace(Space* pSpace, bool bVisible);
    // Adds one light's contribution at the current camera to
    // m_cameraLightSum; the light is placed by (matrix, position).
    void AddLightAtCamera(const S3DMatrix& matrix, const S3DVector& position,
                          const S3DLightEntry& entry);
    // Makes a camera current and computes the view from its fields; null
    // clears the current camera and the origin offset only.
    void SetCamera(Camera* pCamera);
    // Draws the scene from a camera into the context's current target: the
    // context's camera, the lights, the 3D renderer's bracket with an
    // optional clear, the draw layers whose bits are set (0 to 5 and 20
    // notify only), then Finish and DetachTargetImage. The current camera is
    // restored afterwards.
    void RenderView(S3DRenderContextInterface* pContext, Camera* pCamera, bool bClear, uint32_t a,
                    uint32_t b, uint64_t nLayers);
    // The light entries, and the shadow maps of the lights m_shadowLights
    // names.
    void ApplyLights(S3DRenderContextInterface* pContext);
    // Fog, environment mapping, offset border and the base shading flags.
    void ApplyEnvironment(S3DRenderContextInterface* pContext, bool bNoEnvironment);
    // One draw layer of a space, shifted by the origin offset.
    void DrawLayer(S3DRenderContextInterface* pContext, Space* pSpace, int32_t nLayer, uint32_t a,
                   uint32_t b, uint32_t nShadingOverride);
    // The layered spaces, each in the layers 6 to 19 of its layered mask,
    // placed by its owner space.
    void DrawLayeredSpaces(S3DRenderContextInterface* pContext, uint32_t a, uint32_t b,
                           uint32_t nShadingOverride);

    // One frame of the main view: empties the collected lists, runs the
    // pre-pass on the root space (with m_camera current, so that
    // m_cameraLightSum is the light at the main camera), fills the world
    // light entries and the shadow-light indices, hands over the
    // environment and draws every layer from m_camera.
    void RenderFrame(S3DRenderContextInterface* pContext, bool bClear, uint32_t a, uint32_t b);
    // The projection of a view of its own (a head-set's): the screen and
    // the z range of the seven-float record (null: m_projection) on the
    // context.
    void SetProjection(const float* pRecord, S3DRenderContextInterface* pDevice);
    // After the projection is in place: m_projectionMatrix from the
    // context's perspective matrix.
    void CompleteProjection(S3DRenderContextInterface* pDevice);

    // Every draw layer's bit.
    static constexpr uint64_t kAllLayers = (uint64_t{1} << s3dDrawLayerCount) - 1;

    // Environment and settings (filled by whoever owns the scene).
    uint32_t m_sceneShadingFlags = 0;
    uint32_t m_clearColor = 0;
    double m_nearDistance = 0.0;
    double m_farDistance = 0.0;
    bool m_fogEnabled = false;
    uint32_t m_fogColor = 0;
    double m_fogParameters[2] = {0.0, 0.0};
    MGLImageObject* m_envImage = nullptr;
    uint32_t m_envFlags = 0;
    S3DFloatMatrix m_envMatrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    bool m_altEnvEnabled = false;
    MGLImageObject* m_altEnvImage = nullptr;
    uint32_t m_offsetBorderColor = 0;
    float m_offsetBorderCoefficient[2] = {0.0f, 1.0f};
    SSystem::SPointerArray<DrawLayerEffector> m_aboveEffectors;
    SSystem::SPointerArray<DrawLayerEffector> m_belowEffectors;

    // ---- what the composer's effect and flare items read and fill

    // The environment map that an item asks to be rendered around a point
    // this frame (its images are the item's, not owned).
    struct EnvironmentMapRequest {
        bool m_bPresent = false;
        bool m_bRenderAgain = false;
        bool m_bSecond = false;
        double m_centre[3] = {0.0, 0.0, 0.0};
        uint64_t m_requestFlags = 0;
        uint64_t m_layerMask = 0;
        MGLImageObject* m_pColorImage = nullptr;
        MGLImageObject* m_pDepthImage = nullptr;
    };
    EnvironmentMapRequest m_envMapRequest;
    // The frame's work images (not owned); the first is the image that
    // screen-space effects sample into.
    SSystem::SPointerArray<MGLImageObject> m_workImages;
    // The factor the frame's light brightness is scaled by.
    double m_brightnessFactor = 1.0;
    // The collider that RayTest runs over (not owned; null: nothing is hit).
    S3DCollider* m_pRayCollider = nullptr;

    // The screen values of the seven-float projection record: the first
    // two are the screen centre, the fourth the screen zoom. The record's
    // entries are replaced by the scene's.
    void GetScreenParameters(float* pRecord) const {
        for (int i = 0; i < 7; ++i) {
            pRecord[i] = m_projection[i];
        }
    }
    // Centre x and y, the screen distance, the zoom and the divisor: the
    // first five entries of the projection record.
    void GetProjectionValues(float* pValues) const {
        for (int i = 0; i < 5; ++i) {
            pValues[i] = m_projection[i];
        }
    }
    // Whether a shape of the collider lies on the way from start to end (a
    // sphere of the tolerance's radius swept along it, nearer than the
    // contact's distance); the contact names it.
    bool RayTest(const double* pStart, const double* pEnd, float rTolerance,
                 S3DCollisionContact* pContact) {
        return m_pRayCollider != nullptr && pContact != nullptr &&
               m_pRayCollider->FindSweptSphereContact(pStart, pEnd, rTolerance, pContact);
    }

    // What the pre-pass collects, and what goes to the context.
    Camera* m_firstCamera = nullptr;
    SSystem::SArray<S3DLightEntry> m_lightEntries;
    SSystem::SPointerArray<Light> m_lights;
    SSystem::SArray<uint32_t> m_shadowLights;
    double m_cameraLightSum = 0.0;
    SSystem::SPointerArray<Space> m_layeredSpaces;
    int32_t m_currentLayer = 0;

    // Cameras (not owned).
    Camera* m_camera = nullptr;
    Camera* m_soundCamera = nullptr;
    Camera* m_currentCamera = nullptr;

    // The view of the current camera: a world point x is at V.x - u in
    // camera space.
    S3DMatrix m_cameraFrame;
    S3DMatrix m_viewMatrix;       // V
    S3DVector m_viewTranslation;  // u
    S3DMatrix m_cameraMatrix;     // V's inverse: the camera's axes in the world
    S3DVector m_targetWorld;
    S3DVector m_eyeWorld;
    S3DVector m_upWorld;
    bool m_cameraAtOrigin = false;
    S3DVector m_originOffset;  // -eye with m_cameraAtOrigin, else 0
    float m_projectionMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The projection record: the screen centre x and y (in pixels of the
    // target), the screen distance, the zoom and the divisor of
    // SetProjectionScreen, then the near and far z.
    float m_projection[7] = {320.0f, 240.0f, 1000.0f, 1.0f, 1.0f, 10.0f, 10000.0f};

private:
    // The camera distance of the context's current origin; false when the
    // context does not give its transformation.
    bool CameraDistanceOf(S3DRenderContextInterface* pContext, double& rDistance);

    SSystem::SMutex m_lock;
    Space* m_pRootSpace = nullptr;
};

// The local transform block of items and spaces, and the target of timers:
// orientation and scale, position, shading override (low half: features
// forced on, high half: the same bits forced off), transparency (0 opaque
// to 256 invisible) and colour transform.
class S3DScene::SpaceInfo {
public:
    S3DMatrix m_matrix;
    S3DVector m_position;
    uint32_t m_shadingOverride = 0;
    uint32_t m_transparency = 0;
    uint32_t m_colorMul = 0xFFFFFF;
    uint32_t m_colorAdd = 0;

    S3DColorTransform GetColorTransform() const {
        S3DColorTransform c;
        c.m_rgbMul = m_colorMul;
        c.m_rgbAdd = m_colorAdd;
        return c;
    }
};

// What an item passes on to whoever listens to it (the composer's item
// serializers). The collector, parameter and pass words are the producers'.
class S3DScene::ItemEventListener {
public:
    virtual ~ItemEventListener() = default;
    virtual void OnResources(S3DResourceCollector* pCollector, intptr_t nParameter) = 0;
    virtual void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) = 0;
    virtual void OnCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) = 0;
    virtual void OnRender(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                          uint32_t b) = 0;
    virtual void OnBeforeDraw(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                              uint32_t b) = 0;
    virtual void OnAfterDraw(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                             uint32_t b) = 0;
};

// A compositor of a layered drawing: its priority, the effect layers it
// wants, and the composite of the layer images onto the context.
class S3DScene::DrawLayerEffector {
public:
    virtual ~DrawLayerEffector() = default;
    virtual int32_t GetLayeredPriority() = 0;
    virtual uint32_t GetEffectLayerMask() = 0;
    virtual void CompositeLayer(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                MGLImageObject* const* ppImages, uint32_t nImages,
                                MGLImageObject* pDepthImage) = 0;
};

// The code that drives a scene's updates: told once per update of a space
// whose timer list was not empty, after its timers ran.
class S3DScene::UpdateContext {
public:
    virtual ~UpdateContext() = default;
    virtual void OnTimersAdvanced() = 0;
};

}  // namespace MirelGL
