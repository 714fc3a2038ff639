// The scene renderer's passes, checked against the recording context: the
// pre-pass, the view from a camera, the hand-over of lights, shadow maps and
// environment, the walk of the draw layers and the frame driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "s3d_scene_test_support.h"

namespace s3d_scene_renderer_test {

using namespace MirelGL;
using scene_test::LoggingListener;
using scene_test::MatrixNear;
using scene_test::VectorNear;

// Index of the first log line that starts with the text, or -1.
int Find(const std::vector<std::string>& log, const std::string& start, int nFrom = 0) {
    for (size_t i = static_cast<size_t>(nFrom); i < log.size(); ++i) {
        if (log[i].compare(0, start.size(), start) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Count(const std::vector<std::string>& log, const std::string& start) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& s) {
        return s.compare(0, start.size(), start) == 0;
    }));
}

// Logs the renderer's current layer whenever it is drawn or notified.
class LayerListener : public S3DScene::ItemEventListener {
public:
    std::vector<int32_t> m_layers;
    void OnResources(S3DResourceCollector*, intptr_t) override {}
    void OnLayerPass(S3DScene*, int32_t) override {}
    void OnCollision(S3DScene*, S3DRenderBufferInterface*) override {}
    void OnRender(S3DScene* pRenderer, S3DRenderContextInterface*, uint32_t, uint32_t) override {
        m_layers.push_back(pRenderer->m_currentLayer);
    }
    void OnBeforeDraw(S3DScene*, S3DRenderContextInterface*, uint32_t, uint32_t) override {}
    void OnAfterDraw(S3DScene*, S3DRenderContextInterface*, uint32_t, uint32_t) override {}
};

// An item that counts its Prepare calls and changes its layer there.
class PreparingItem : public S3DScene::Item {
public:
    int m_nPrepared = 0;
    int32_t m_nLayerOnPrepare = -1;
    void Prepare(S3DScene*) override {
        ++m_nPrepared;
        if (m_nLayerOnPrepare >= 0) {
            m_drawLayer = m_nLayerOnPrepare;
        }
    }
};

class PreparingSpace : public S3DScene::Space {
public:
    int m_nPrepared = 0;
    void Prepare(S3DScene*) override { ++m_nPrepared; }
};

// A scene whose root holds what a test adds (declared first, so that the
// items and spaces go before it: a dying item or space leaves its owner).
struct Scene {
    S3DScene scene;
    S3DScene::Space* Root() { return scene.GetRootSpace(); }
};

// ------------------------------------------------------------ pre-pass

TEST(S3DSceneRenderer, PrepareEffectiveFlagsAndLayers) {
    Scene s;
    S3DScene::Space child;
    S3DScene::Space hidden;
    S3DScene::Space ignored;
    PreparingSpace prepared;
    S3DScene::Item a;    // layer 9, collision
    S3DScene::Item b;    // in the hidden space
    S3DScene::Item c;    // in the ignored space
    PreparingItem d;     // moves itself to layer 12 in Prepare
    S3DScene::Item e;    // extra layer mask
    S3DScene::Item off;  // invisible
    a.m_flags = s3dItemVisible | s3dItemCollision;
    b.m_drawLayer = 7;
    c.m_drawLayer = 8;
    d.m_flags = s3dItemVisible | s3dItemPrepare;
    d.m_nLayerOnPrepare = 12;
    e.m_drawLayer = 10;
    e.m_drawLayerMask = 1u << 19;
    off.m_flags = 0;
    off.m_drawLayer = 13;
    s.Root()->AddSpace(&child);
    s.Root()->AddSpace(&hidden);
    s.Root()->AddSpace(&ignored);
    child.AddSpace(&prepared);
    child.AddItem(&a);
    child.AddItem(&d);
    child.AddItem(&off);
    hidden.AddItem(&b);
    ignored.AddItem(&c);
    prepared.AddItem(&e);
    hidden.m_spaceFlags = s3dSpaceHidden | 0x200;
    ignored.m_spaceFlags = s3dSpaceIgnored;
    prepared.m_spaceFlags = s3dSpacePrepare;
    child.m_forcedLayerMask = 1u << 17;
    child.m_layeredLayerMask = 1u << 10;  // taken out of the child's mask

    s.scene.PrepareSpace(s.Root(), true);
    EXPECT_EQ(prepared.m_nPrepared, 1);
    EXPECT_EQ(d.m_nPrepared, 1);
    EXPECT_EQ(prepared.m_effectiveLayerMask, (1u << 10) | (1u << 19));
    // layer 9 and 17 (forced), d's layers 9 (before Prepare) and 12
    // (after), the prepared space's 19; 10 taken out
    EXPECT_EQ(child.m_effectiveLayerMask, (1u << 9) | (1u << 12) | (1u << 17) | (1u << 19));
    // the flags of a, d and the preparing space below (its 0x8 goes up)
    EXPECT_EQ(child.m_effectiveFlags, 0xBu);
    // The hidden space is walked invisibly: no bits of its items; its own
    // flags reach it but 0x200 (in 0x1E00) does not go up.
    EXPECT_EQ(hidden.m_effectiveLayerMask, 0u);
    EXPECT_EQ(hidden.m_effectiveFlags, s3dSpaceHidden | 0x200u);
    EXPECT_EQ(ignored.m_effectiveLayerMask, 0u);  // never walked
    EXPECT_EQ(s.Root()->m_effectiveFlags, 0xBu);
    EXPECT_EQ(s.Root()->m_effectiveLayerMask, child.m_effectiveLayerMask);
}

TEST(S3DSceneRenderer, PrepareCollectsLightsAndFirstCamera) {
    Scene s;
    S3DScene::Space invisible;
    invisible.m_spaceFlags = s3dSpaceHidden;
    S3DScene::Camera skipped;  // flag 0x1000: no layer bits, still the first camera
    skipped.m_flags = s3dItemVisible | s3dItemSkipped;
    S3DScene::Camera second;
    S3DScene::Light light;
    S3DScene::Light hiddenLight;
    S3DScene::Item notALight;
    notALight.m_drawLayer = 1;
    std::vector<std::string> log;
    LoggingListener lightLog(&log, "light");
    LoggingListener cameraLog(&log, "camera");
    LoggingListener otherLog(&log, "other");
    light.m_listener = &lightLog;
    second.m_listener = &cameraLog;
    notALight.m_listener = &otherLog;
    s.Root()->AddSpace(&invisible);
    invisible.AddItem(&hiddenLight);
    s.Root()->AddItem(&skipped);
    s.Root()->AddItem(&second);
    s.Root()->AddItem(&light);
    s.Root()->AddItem(&notALight);

    s.scene.PrepareSpace(s.Root(), true);
    EXPECT_EQ(s.scene.m_firstCamera, &skipped);
    ASSERT_EQ(s.scene.m_lights.GetLength(), 1u);
    EXPECT_EQ(s.scene.m_lights.GetAt(0), &light);
    EXPECT_EQ(s.Root()->m_effectiveLayerMask, 0x3u);
    EXPECT_EQ(log, (std::vector<std::string>{"camera OnLayerPass 0", "light OnLayerPass 1",
                                             "other OnLayerPass 1"}));
}

TEST(S3DSceneRenderer, LayeredSpacesByPriority) {
    Scene s;
    S3DScene::Space a;
    S3DScene::Space b;
    S3DScene::Space c;
    a.m_layeredPriority = 5;
    b.m_layeredPriority = 9;
    c.m_layeredPriority = 5;
    for (S3DScene::Space* p : {&a, &b, &c}) {
        p->m_forcedLayerMask = 1u << s3dLayerLayeredSpace;
        s.Root()->AddSpace(p);
    }
    s.scene.PrepareSpace(s.Root(), true);
    ASSERT_EQ(s.scene.m_layeredSpaces.GetLength(), 3u);
    EXPECT_EQ(s.scene.m_layeredSpaces.GetAt(0), &b);
    EXPECT_EQ(s.scene.m_layeredSpaces.GetAt(1), &a);
    EXPECT_EQ(s.scene.m_layeredSpaces.GetAt(2), &c);
}

TEST(S3DSceneRenderer, LightAtCamera) {
    struct Case {
        const char* pszName;
        uint8_t nKind;
        float rAttenuation;
        S3DVector lightPosition;
        S3DVector direction;
        float rCutOff;
        float rGradation;
        double rExpected;
    };
    // camera at the origin, brightness 2
    const Case cases[] = {
        {"vector", 2, 1.0f, {5, 0, 0}, {}, 0, 0, 2.0},
        {"ambient", 1, 1.0f, {5, 0, 0}, {}, 0, 0, 0.0},
        {"point, power 0", 4, 0.0f, {0, 2, 0}, {}, 0, 0, 2.0},
        {"point, power 2", 4, 2.0f, {0, 2, 0}, {}, 0, 0, 0.5},
        {"point at the camera", 4, 1.0f, {0, 0, 0}, {}, 0, 0, 2.0 / 1e-8},
        {"spot facing", 6, 1.0f, {0, 0, 4}, {0, 0, -3}, 0.5f, 0.3f, 0.5},
        {"spot, outside the inner cone", 6, 1.0f, {0, 0, 4}, {0, 1, -1}, 0.5f, 0.3f, 0.0},
        {"spot on the camera", 6, 1.0f, {0, 0, 0}, {0, 0, -1}, 0.5f, 0.3f, 0.0},
        // a negative gradation reaches the soft edge below the cut-off
        {"spot soft edge",
         6,
         0.0f,
         {0, 0, 4},
         {0, 1, -1},
         0.9f,
         -0.4f,
         2.0 * ((0.9 - std::sqrt(0.5)) / -0.4 + 1)},
    };
    for (const Case& c : cases) {
        Scene s;
        S3DScene::Camera camera;
        s.Root()->AddItem(&camera);
        s.scene.SetCamera(&camera);
        S3DLightEntry e;
        e.nKind = c.nKind;
        e.rStrength = 2.0f;
        e.rAttenuation = c.rAttenuation;
        e.vDirection[0] = static_cast<float>(c.direction.x);
        e.vDirection[1] = static_cast<float>(c.direction.y);
        e.vDirection[2] = static_cast<float>(c.direction.z);
        e.rConeCosine = c.rCutOff;
        e.rConeFadeWidth = c.rGradation;
        s.scene.AddLightAtCamera(S3DMatrix(), c.lightPosition, e);
        EXPECT_NEAR(s.scene.m_cameraLightSum, c.rExpected, 1e-6 * (1 + c.rExpected)) << c.pszName;
    }
    // without a current camera the origin is the camera; the light's
    // frame places its entry's position
    S3DScene scene;
    S3DLightEntry e;
    e.nKind = s3dLightPoint;
    e.rStrength = 1.0f;
    e.rAttenuation = 2.0f;
    e.vPosition[0] = 1.0f;
    S3DMatrix twice;
    twice.m[0][0] = 2.0;
    scene.AddLightAtCamera(twice, S3DVector(2, 0, 0), e);
    EXPECT_NEAR(scene.m_cameraLightSum, 1.0 / 16, 1e-12);
}

// ------------------------------------------------------------ view

TEST(S3DSceneRenderer, SetCamera) {
    Scene s;
    S3DScene::Space frame;
    frame.m_position = S3DVector(0, 0, 10);
    s.Root()->AddSpace(&frame);
    S3DScene::Camera camera;
    frame.AddItem(&camera);
    camera.m_info.m_position = S3DVector(1, 0, 0);
    camera.m_target = S3DVector(1, 0, 5);
    s.scene.SetCamera(&camera);
    EXPECT_EQ(s.scene.m_currentCamera, &camera);
    EXPECT_TRUE(VectorNear(s.scene.m_eyeWorld, S3DVector(1, 0, 10), 1e-12));
    EXPECT_TRUE(VectorNear(s.scene.m_targetWorld, S3DVector(1, 0, 15), 1e-12));
    EXPECT_TRUE(VectorNear(s.scene.m_upWorld, S3DVector(0, -1, 0), 1e-12));
    EXPECT_TRUE(MatrixNear(s.scene.m_viewMatrix, S3DMatrix(), 1e-12));
    EXPECT_TRUE(VectorNear(s.scene.m_viewTranslation, S3DVector(1, 0, 10), 1e-12));
    EXPECT_TRUE(VectorNear(s.scene.m_originOffset, S3DVector(), 0));
    // The camera matrix is the inverse of the view rotation.
    camera.m_target = S3DVector(6, 0, 0);
    camera.m_top = S3DVector(0, 0, 1);
    s.scene.SetCamera(&camera);
    EXPECT_TRUE(MatrixNear(s.scene.m_cameraMatrix * s.scene.m_viewMatrix, S3DMatrix(), 1e-12));
    const S3DVector forward = s.scene.m_cameraMatrix * S3DVector(0, 0, 1);
    EXPECT_TRUE(VectorNear(forward, S3DVector(1, 0, 0), 1e-12));
    // With the camera at the origin the offset is minus the eye.
    s.scene.m_cameraAtOrigin = true;
    s.scene.SetCamera(&camera);
    EXPECT_TRUE(VectorNear(s.scene.m_originOffset, S3DVector(-1, 0, -10), 1e-12));
    // Null: no current camera, offset 0, the view as it was.
    const S3DMatrix view = s.scene.m_viewMatrix;
    s.scene.SetCamera(nullptr);
    EXPECT_EQ(s.scene.m_currentCamera, nullptr);
    EXPECT_TRUE(VectorNear(s.scene.m_originOffset, S3DVector(), 0));
    EXPECT_TRUE(MatrixNear(s.scene.m_viewMatrix, view, 0));
    EXPECT_TRUE(VectorNear(s.scene.m_eyeWorld, S3DVector(1, 0, 10), 0));
}

// A camera whose target is so far that the view rotation overflows (its
// squared length is not finite): the camera axes are the identity instead
// of non-finite values.
TEST(S3DSceneRenderer, SetCameraWithoutInverse) {
    Scene s;
    S3DScene::Camera camera;
    s.Root()->AddItem(&camera);
    camera.m_target = S3DVector(1e300, 1e300, 1e300);
    s.scene.SetCamera(&camera);
    EXPECT_FALSE(s.scene.m_viewMatrix.IsInvertible());
    EXPECT_TRUE(MatrixNear(s.scene.m_cameraMatrix, S3DMatrix(), 0));
}

// ------------------------------------------------------------ drawing

// A scene with a camera, a shadow-casting light and items in layers 2, 7, 9
// and 11, whose listeners write into the context's log.
struct DrawnScene : Scene {
    S3DTest::RecordingContext context;
    S3DScene::Camera camera;
    S3DScene::Light light;
    S3DScene::Item notify;
    S3DScene::Item scape;
    S3DScene::Item item9;
    S3DScene::Item item11;
    LoggingListener notifyLog{&context.m_log, "notify"};
    LoggingListener scapeLog{&context.m_log, "scape"};
    LoggingListener item9Log{&context.m_log, "item9"};
    LoggingListener item11Log{&context.m_log, "item11"};
    DrawnScene() {
        context.m_bLogFrame = true;
        notify.m_drawLayer = 2;
        scape.m_drawLayer = 7;
        item9.m_drawLayer = 9;
        item11.m_drawLayer = 11;
        notify.m_listener = &notifyLog;
        scape.m_listener = &scapeLog;
        item9.m_listener = &item9Log;
        item11.m_listener = &item11Log;
        light.SetKindWord(0x80000004u);
        light.m_lightEntry.rgbColor = 0xABCDEF;
        light.m_shadowMapCount = 1;
        camera.m_info.m_position = S3DVector(0, 0, -5);
        for (S3DScene::Item* p :
             {static_cast<S3DScene::Item*>(&camera), static_cast<S3DScene::Item*>(&light), &notify,
              &scape, &item9, &item11}) {
            Root()->AddItem(p);
        }
        scene.m_camera = &camera;
        scene.m_clearColor = 0x102030;
    }
};

TEST(S3DSceneRenderer, RenderFrameOrder) {
    DrawnScene d;
    d.scene.RenderFrame(&d.context, true, 3, 4);
    const auto& log = d.context.m_log;
    const int nCamera = Find(log, "SetCamera ");
    const int nLights = Find(log, "SetLightEntries 1 [4 abcdef]");
    const int nShadow = Find(log, "SetShadowMap 0 ");
    const int nBegin = Find(log, "Begin3DRenderer 0");
    const int nClear = Find(log, "FillClearTarget 00102030");
    const int nNotify = Find(log, "notify OnLayerPass 2");
    const int nScape = Find(log, "scape OnRender 3 4");
    const int n9 = Find(log, "item9 OnRender 3 4");
    const int n11 = Find(log, "item11 OnRender 3 4");
    const int nEnd = Find(log, "End3DRenderer 0");
    const int nFinish = Find(log, "Finish");
    const int nDetach = Find(log, "DetachTargetImage");
    const std::vector<int> order = {Find(log, "EnableFog 0"),
                                    nCamera,
                                    nLights,
                                    nShadow,
                                    nBegin,
                                    nClear,
                                    nNotify,
                                    nScape,
                                    n9,
                                    n11,
                                    nEnd,
                                    nFinish,
                                    nDetach};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << i;
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << i;
        }
    }
    EXPECT_EQ(nDetach, static_cast<int>(log.size()) - 1);
    // one Flush per drawn layer (7, 9, 11) before the bracket ends
    EXPECT_EQ(Count(std::vector<std::string>(log.begin(), log.begin() + nEnd), "Flush"), 3);
    // the camera and light items are notified in the pre-pass, and the main
    // camera is not left current
    EXPECT_EQ(d.scene.m_currentCamera, nullptr);
    EXPECT_EQ(d.scene.m_firstCamera, &d.camera);
    // the context's camera: the view of the eye at (0, 0, -5)
    EXPECT_EQ(log[nCamera], "SetCamera 1 0 0 0 1 0 0 0 1 / 0 0 -5");
}

TEST(S3DSceneRenderer, RenderViewLayers) {
    DrawnScene d;
    d.scene.PrepareSpace(d.Root(), true);
    // only bit 9
    d.scene.RenderView(&d.context, &d.camera, false, 0, 0, 0x200);
    EXPECT_EQ(Count(d.context.m_log, "item9 OnRender"), 1);
    EXPECT_EQ(Count(d.context.m_log, "scape"), 0);
    EXPECT_EQ(Count(d.context.m_log, "item11"), 0);
    EXPECT_EQ(Count(d.context.m_log, "FillClearTarget"), 0);
    EXPECT_EQ(d.scene.m_currentLayer, 9);
    // none: the camera, the lights and the bracket, nothing drawn, and the
    // previous camera current again
    S3DScene::Camera other;
    d.Root()->AddItem(&other);
    d.scene.SetCamera(&other);
    d.context.Clear();
    d.scene.RenderView(&d.context, &d.camera, false, 0, 0, 0);
    EXPECT_EQ(d.context.m_log,
              (std::vector<std::string>{"SetCamera 1 0 0 0 1 0 0 0 1 / 0 0 -5", "SetLightEntries 0",
                                        "Begin3DRenderer 0", "End3DRenderer 0",
                                        "Flush",  // the context's own, ending its bracket
                                        "Finish", "DetachTargetImage"}));
    EXPECT_EQ(d.scene.m_currentCamera, &other);
    // Layers 2 and 3 asked for: the root's mask has bit 2 (the notify item)
    // but not bit 3, so only layer 2 is notified.
    d.context.Clear();
    d.scene.RenderView(&d.context, &d.camera, false, 0, 0, 0xC);
    EXPECT_EQ(Count(d.context.m_log, "notify OnLayerPass 2"), 1);
    EXPECT_EQ(Count(d.context.m_log, "OnLayerPass 3"), 0);
    EXPECT_EQ(d.scene.m_currentLayer, 2);
    // bits above 20 are never walked
    d.context.Clear();
    d.scene.RenderView(&d.context, &d.camera, false, 0, 0, uint64_t{1} << 40);
    EXPECT_EQ(Count(d.context.m_log, "Flush"), 1);
    EXPECT_EQ(Count(d.context.m_log, "item"), 0);
}

TEST(S3DSceneRenderer, CameraAtOrigin) {
    DrawnScene d;
    d.scene.m_cameraAtOrigin = true;
    d.context.m_bLogState = true;
    d.scene.PrepareSpace(d.Root(), true);
    d.scene.RenderView(&d.context, &d.camera, false, 0, 0, 0x200);
    EXPECT_EQ(d.context.m_log[0], "SetCamera 1 0 0 0 1 0 0 0 1 / 0 0 0");
    // the layer is drawn shifted by minus the eye
    EXPECT_GE(Find(d.context.m_log, "AddMatrixTransformation 1 0 0 0 1 0 0 0 1 / -0 -0 5 / none 0"),
              0);
    // the offset goes with the camera when the view ends
    EXPECT_TRUE(VectorNear(d.scene.m_originOffset, S3DVector(), 0));
}

TEST(S3DSceneRenderer, LayeredSpaceDrawnInItsLayers) {
    Scene s;
    S3DTest::RecordingContext context;
    S3DScene::Space owner;
    owner.m_position = S3DVector(0, 3, 0);
    S3DScene::Space layered;
    layered.m_forcedLayerMask = 1u << s3dLayerLayeredSpace;
    layered.m_layeredLayerMask = 0x40040 | 0x3;  // 6, 18, and 0, 1 never drawn
    S3DScene::Item a;
    S3DScene::Item b;
    S3DScene::Item root9;
    a.m_drawLayer = 6;
    b.m_drawLayer = 18;
    LayerListener la;
    LayerListener lb;
    LayerListener lr;
    a.m_listener = &la;
    b.m_listener = &lb;
    root9.m_listener = &lr;
    s.Root()->AddSpace(&owner);
    s.Root()->AddItem(&root9);
    owner.AddSpace(&layered);
    layered.AddItem(&a);
    layered.AddItem(&b);
    s.scene.PrepareSpace(s.Root(), true);
    // its layered bits are out of its own mask and so of the root's
    EXPECT_EQ(layered.m_effectiveLayerMask & 0x40040u, 0u);
    context.m_bLogState = false;
    s.scene.RenderView(&context, nullptr, false, 0, 0, S3DScene::kAllLayers);
    EXPECT_EQ(la.m_layers, std::vector<int32_t>{6});
    EXPECT_EQ(lb.m_layers, std::vector<int32_t>{18});
    EXPECT_EQ(lr.m_layers, std::vector<int32_t>{9});
    // placed by its owner's world transform
    EXPECT_EQ(Count(context.m_log, "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 0 3 0 / none 0"),
              2);
}

TEST(S3DSceneRenderer, ApplyLightsShadowMaps) {
    S3DScene scene;
    S3DTest::RecordingContext context;
    S3DScene::Light casting;
    S3DScene::Light many;
    casting.m_shadowMapCount = 2;
    many.m_shadowMapCount = 7;  // more than a light holds: its two maps
    scene.m_lights.Add(&casting);
    scene.m_lights.Add(&many);
    scene.m_shadowLights.AddElement(1);
    scene.m_shadowLights.AddElement(0);
    scene.m_shadowLights.AddElement(5);  // names no light
    scene.ApplyLights(&context);
    auto line = [](uint32_t k, MGLImage& image) {
        return S3DTest::Format("SetShadowMap %u %p (nil)", k, static_cast<void*>(&image));
    };
    EXPECT_EQ(
        context.m_log,
        (std::vector<std::string>{
            "SetLightEntries 0", line(1, many.m_shadowImages[0]), line(1, many.m_shadowImages[1]),
            line(0, casting.m_shadowImages[0]), line(0, casting.m_shadowImages[1])}));
}

TEST(S3DSceneRenderer, ApplyEnvironmentCases) {
    MGLImage env;
    MGLImage alt;
    const std::string sEnv = S3DTest::Format("%p", static_cast<void*>(&env));
    const std::string sAlt = S3DTest::Format("%p", static_cast<void*>(&alt));
    struct Case {
        const char* pszName;
        bool bNoEnvironment;
        bool bFog;
        bool bAlt;
        bool bAltImage;
        bool bEnvImage;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing",
         false,
         false,
         false,
         false,
         false,
         {"EnableFog 0", "SetEnvironmentMappingImage (nil) 0",
          "SetEnvironmentMappingImage (nil) 100"}},
        {"fog, no environment asked",
         true,
         true,
         true,
         true,
         true,
         {"EnableFog 1", "SetFog 112233 5 50", "SetEnvironmentMappingImage (nil) 0",
          "SetEnvironmentMappingImage (nil) 100"}},
        {"alternative",
         false,
         false,
         true,
         true,
         true,
         {"EnableFog 0", "SetEnvironmentMappingMatrix 1 0 0 0 1 0 0 0 1",
          "SetEnvironmentMappingImage " + sAlt + " 2",
          "SetEnvironmentMappingImage " + sAlt + " 102"}},
        {"alternative without image",
         false,
         false,
         true,
         false,
         true,
         {"EnableFog 0", "SetEnvironmentMappingMatrix 2 0 0 0 1 0 0 0 1",
          "SetEnvironmentMappingImage " + sEnv + " 5",
          "SetEnvironmentMappingImage " + sEnv + " 105"}},
    };
    for (const Case& c : cases) {
        S3DScene scene;
        S3DTest::RecordingContext context;
        context.m_bLogState = true;
        scene.m_fogEnabled = c.bFog;
        scene.m_fogColor = 0x112233;
        scene.m_fogParameters[0] = 5;
        scene.m_fogParameters[1] = 50;
        scene.m_altEnvEnabled = c.bAlt;
        scene.m_altEnvImage = c.bAltImage ? &alt : nullptr;
        scene.m_envImage = c.bEnvImage ? &env : nullptr;
        scene.m_envFlags = 5;
        scene.m_envMatrix.m[0][0] = 2;
        scene.m_sceneShadingFlags = 0x8;
        scene.ApplyEnvironment(&context, c.bNoEnvironment);
        std::vector<std::string> expected = c.expected;
        expected.push_back("SetShadingFlag 408");
        EXPECT_EQ(context.m_log, expected) << c.pszName;
    }
}

TEST(S3DSceneRenderer, FrameLightEntriesInWorldSpace) {
    Scene s;
    S3DTest::RecordingContext context;
    S3DScene::Space frame;
    frame.m_matrix = scene_test::RotationMatrix(S3DVector(0, 0, 1), 3.141592653589793 / 2);
    frame.m_position = S3DVector(10, 0, 0);
    s.Root()->AddSpace(&frame);
    S3DScene::Light spot;
    spot.SetKindWord(0x80000006u);
    spot.m_lightEntry.vPosition[0] = 1.0f;
    spot.m_lightEntry.vDirection[0] = 1.0f;
    spot.m_shadowMapCount = 1;
    S3DScene::Light noMaps;
    noMaps.SetKindWord(0x80000004u);  // casts, but has no maps
    S3DScene::Light plain;
    plain.SetKindWord(2u);
    plain.m_shadowMapCount = 1;  // maps, but does not cast
    frame.AddItem(&spot);
    s.Root()->AddItem(&noMaps);
    s.Root()->AddItem(&plain);
    s.scene.RenderFrame(&context, false, 0, 0);
    ASSERT_EQ(s.scene.m_lightEntries.GetLength(), 3u);
    const S3DLightEntry& e = s.scene.m_lightEntries[0];
    EXPECT_NEAR(e.vPosition[0], 10.0f, 1e-5);
    EXPECT_NEAR(e.vPosition[1], 1.0f, 1e-5);
    EXPECT_NEAR(e.vDirection[0], 0.0f, 1e-6);
    EXPECT_NEAR(e.vDirection[1], 1.0f, 1e-6);
    // the light's own entry stays in its frame
    EXPECT_EQ(spot.m_lightEntry.vPosition[0], 1.0f);
    ASSERT_EQ(s.scene.m_shadowLights.GetLength(), 1u);
    EXPECT_EQ(s.scene.m_shadowLights[0], 0u);
    EXPECT_EQ(Count(context.m_log, "SetShadowMap"), 1);
    // a second frame starts from empty lists
    s.scene.RenderFrame(&context, false, 0, 0);
    EXPECT_EQ(s.scene.m_lights.GetLength(), 3u);
    EXPECT_EQ(s.scene.m_lightEntries.GetLength(), 3u);
    frame.RemoveAllItems();
}

TEST(S3DSceneRenderer, ProjectionRecord) {
    S3DScene scene;
    S3DTest::RecordingContext context;
    scene.SetProjection(nullptr, &context);
    EXPECT_EQ(context.m_log, (std::vector<std::string>{"SetProjectionScreen 320 240 1000 1 1",
                                                       "SetZClipRange 10 10000"}));
    const float record[7] = {640, 360, 800, 2, 0.5f, 1, 500};
    context.Clear();
    scene.SetProjection(record, &context);
    EXPECT_EQ(context.m_log, (std::vector<std::string>{"SetProjectionScreen 640 360 800 2 0.5",
                                                       "SetZClipRange 1 500"}));
    scene.CompleteProjection(&context);
    float expected[16];
    ASSERT_TRUE(context.GetPerspectiveMatrix(expected));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(scene.m_projectionMatrix[i], expected[i]) << i;
    }
}

}  // namespace s3d_scene_renderer_test
