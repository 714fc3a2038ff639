// Hello cube: a textured cube model read from its file into a model buffer,
// a scene with a camera, a directional and an ambient light and a model
// item, drawn by the software renderer into an image that a sprite shows,
// and turned a little on every tick of the sprite's timer. It runs until
// the window is closed, or for SECONDS seconds when they are given; with
// PICTURE it saves there, as PNG, the frame of the cube turned by 45
// degrees (the fifteenth tick).
//
//   hello_cube MODEL [SECONDS [PICTURE]]
//
// MODEL is an XML model file: cube.xml beside this source (made by
// make_cube.py with its texture tiles.png).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/base/vsl_library.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_image.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_space.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/sprite/mglx_window_sprite.h"

using namespace MirelGL;

namespace {

constexpr int32_t kWidth = 320, kHeight = 240;
constexpr double kPi = 3.14159265358979323846;
constexpr double kStep = 3.0 * kPi / 180;  // the turn of one tick
constexpr int kPictureTick = 15;           // 45 degrees

// Closing the window arrives as the command ID_APP_EXIT.
class QuitListener : public MGLSpriteKeyListener {
public:
    bool OnCommand(MGLSprite*, const SSystem::SString& strName, int64_t, int64_t, int32_t,
                   bool) override {
        if (strName == u"ID_APP_EXIT") {
            m_bQuit = true;
            return true;
        }
        return false;
    }
    std::atomic<bool> m_bQuit{false};
};

// The 3D part: the scene and what it shows, the renderer and the image it
// draws into (with its depth buffer).
struct World {
    S3DModelBuffer model;
    S3DScene scene;
    S3DScene::Camera camera;
    S3DScene::Light sun;
    S3DScene::Light sky;
    S3DScene::ModelItem cube;
    S3DSoftwareRenderer renderer;
    MGLImage frame;
    MGLImage depth;
    MGLImage picture;  // the frame of kPictureTick, kept for saving

    int Set(const char* pszModel) {
        const std::string path(pszModel);
        const SSystem::SString wide(std::u16string(path.begin(), path.end()).c_str());
        if (model.LoadModel(wide.GetText(), u"application/x-xmlmdf") != 0) {
            std::fprintf(stderr, "hello_cube: %s: cannot load the model\n", pszModel);
            return 1;
        }
        // The camera 6.5 units before the cube and a little above it: it
        // looks at its target (the origin) with -y up, so +y is down on the
        // screen.
        camera.m_info.m_position = S3DVector(0, -2.5, -6);
        camera.m_target = S3DVector(0, 0, 0);
        // A directional light (kind 2) travels along its direction: here
        // to the right (+x), a little downward (+y) and away from the
        // camera (+z), so it lights the sides turned to the left and the
        // top. Its strength scales its colour: a new light's is 0, which
        // gives no light at all.
        sun.m_lightEntry.nKind = s3dLightDirectional;
        sun.m_lightEntry.rgbColor = 0xFFFFFF;
        sun.m_lightEntry.rStrength = 1.0f;
        sun.m_lightEntry.vDirection[0] = 1.0f;
        sun.m_lightEntry.vDirection[1] = 0.5f;
        sun.m_lightEntry.vDirection[2] = 0.3f;
        // An ambient light (kind 1) adds its colour everywhere.
        sky.m_lightEntry.nKind = s3dLightAmbient;
        sky.m_lightEntry.rgbColor = 0x404040;
        // The model item shows the model buffer (it does not own it).
        cube.SetVertexBuffer(&model);
        S3DScene::Space* pRoot = scene.GetRootSpace();
        pRoot->AddItem(&camera);
        pRoot->AddItem(&sun);
        pRoot->AddItem(&sky);
        pRoot->AddItem(&cube);
        scene.m_camera = &camera;
        scene.m_clearColor = 0xFF102030u;
        // The projection: the screen centre, the screen distance in pixels,
        // the zoom and divisor, the near and far z.
        const float projection[7] = {kWidth / 2.0f, kHeight / 2.0f, 300.0f, 1.0f,
                                     1.0f,          0.5f,           100.0f};
        for (int i = 0; i < 7; ++i) {
            scene.m_projection[i] = projection[i];
        }
        if (frame.CreateImage(kWidth, kHeight, formatARGB, 32, 0, 1, 0) != 0 ||
            depth.CreateImage(kWidth, kHeight, formatZ, 32, 0, 1, 0) != 0) {
            std::fprintf(stderr, "hello_cube: the images cannot be made\n");
            return 1;
        }
        return 0;
    }

    // Turns the cube about the vertical axis and draws a frame.
    void Draw(double rAngle) {
        cube.m_info.m_matrix.SetAxisRotation(std::sin(rAngle), std::cos(rAngle),
                                             S3DVector(0, 1, 0));
        renderer.AttachTargetImage(&frame, &depth, nullptr);
        scene.SetProjection(nullptr, &renderer);
        // clear first; the two pass words go to every item's Render (0: no
        // pass of its own). RenderFrame detaches the target at its end.
        scene.RenderFrame(&renderer, true, 0, 0);
    }

    // Takes the items out before they go.
    ~World() { scene.GetRootSpace()->RemoveAllItems(); }
};

// The timer on the picture sprite: each tick of the window's UI thread
// turns the cube by one step, draws a frame and repaints the sprite.
class Spinner : public MGLSpriteTimer {
public:
    explicit Spinner(World& world) : m_world(world) {}
    bool OnTimer(MGLSprite* pSprite, int64_t) override {
        const int nTick = ++m_nTicks;
        m_world.Draw(nTick * kStep);
        if (nTick == kPictureTick) {
            m_world.picture.CreateImage(kWidth, kHeight, formatARGB, 32, 0, 1, 0);
            m_world.picture.CopyImage(&m_world.frame, 0, 0);
        }
        pSprite->Invalidate(nullptr);
        return false;  // true would take the timer off the sprite
    }
    std::atomic<int> m_nTicks{0};

private:
    World& m_world;
};

// Every engine object lives inside this function, so that all are gone
// before the library closes.
int Run(const char* pszModel, double seconds, const char* pszPicture) {
    World world;
    if (world.Set(pszModel) != 0) {
        return 1;
    }
    world.Draw(0);

    // A sprite shows the image; its timer turns the cube.
    MGLSprite view;
    view.SetImage(&world.frame);
    Spinner spinner(world);
    view.AddTimer(&spinner);

    MGLWindowSprite window;
    QuitListener quit;
    window.AddChild(&view);
    window.m_spiKey.SetKeyListener(&quit);
    window.SetOptionalFlags(window.GetOptionalFlags() | MGLGenericWindow::flagAllowClose);
    if (window.CreateDisplay(u"Hello cube", 0, kWidth, kHeight, 0, 0) != 0) {
        std::fprintf(stderr, "hello_cube: the window cannot be made\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    while (!quit.m_bQuit &&
           (seconds < 0 ||
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Close the window first: its UI thread runs the timer.
    window.CloseDisplay();
    window.m_spiKey.SetKeyListener(nullptr);
    view.RemoveTimer(&spinner);
    window.RemoveChild(&view);

    if (pszPicture != nullptr) {
        if (spinner.m_nTicks < kPictureTick) {
            std::fprintf(stderr, "hello_cube: %d frames drawn, fewer than %d\n",
                         spinner.m_nTicks.load(), kPictureTick);
            return 1;
        }
        const std::string path(pszPicture);
        const SSystem::SString wide(std::u16string(path.begin(), path.end()).c_str());
        if (world.picture.SaveImage(wide.GetText(), u"image/png", 0) != 0) {
            std::fprintf(stderr, "hello_cube: %s: cannot save the picture\n", pszPicture);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: hello_cube MODEL [SECONDS [PICTURE]]\n");
        return 2;
    }
    const double seconds = argc >= 3 ? std::atof(argv[2]) : -1;
    const char* pszPicture = argc == 4 ? argv[3] : nullptr;

    // Set the library up, register the PNG and JPEG codecs (textures) and
    // the model file forms.
    qgxInitializeLibrary();
    RegisterStandardImageCodecs();
    s3dRegisterModelFiles();
    const int nResult = Run(argv[1], seconds, pszPicture);
    UnregisterStandardImageCodecs();
    qgxCloseLibrary();
    return nResult;
}
