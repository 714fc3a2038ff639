// Skinned buttons in a window sprite on a virtual X server, driven with
// xdotool: a click pushes the button under the pointer and gives it the
// focus, Tab moves the focus, Space held shows the pushed face and pushes on
// its release. Each state is read back from the window, checked by colour
// and kept as a picture.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_window_sprite.h"
#include "mglx_skin_test_support.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/window_display.h"

namespace MirelGL {
namespace {

constexpr int32_t kSkinWindowW = 200;
constexpr int32_t kSkinWindowH = 100;
constexpr uint32_t kSkinNormal = 0xFF808080u;
constexpr uint32_t kSkinFocus = 0xFF2060E0u;
constexpr uint32_t kSkinPushed = 0xFFE04020u;
constexpr uint32_t kSkinFrame = 0xFFFFFFFFu;
constexpr uint32_t kSkinTrack = 0xFF404040u;
constexpr uint32_t kSkinThumb = 0xFFE0E0E0u;
constexpr int32_t kSkinBarY = 80;  // a 160 x 10 bar at (20, 80)

template <class F>
bool SkinWindowWaitFor(F condition, int nMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The window-level key listener: keeps the commands that leave the tree.
class SkinWindowKeys : public MGLSpriteKeyListener {
public:
    bool OnCommand(MGLSprite*, const SSystem::SString& strName, int64_t, int64_t, int32_t,
                   bool) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(skin_test::Narrow(strName));
        return true;
    }
    size_t Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const std::string& s : m_commands) {
            n += s == name ? 1 : 0;
        }
        return n;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

struct SkinWindowScene {
    SkinWindowScene() {
        const std::string index =
            "<skin><resource><image id=\"normal\" src=\"normal.png\"/>"
            "<image id=\"focus\" src=\"focus.png\"/><image id=\"pushed\" src=\"pushed.png\"/>"
            "<image id=\"track\" src=\"track.png\"/><image id=\"thumb\" src=\"thumb.png\"/>"
            "</resource><declare_style><style id=\"button\"><mask rect=\"true\"/>"
            "<normal image=\"normal\"/><focus image=\"focus\"/><pushed image=\"pushed\"/>"
            "</style><style id=\"bar\"><arrange type=\"horz\"/>"
            "<normal bar=\"thumb\" column=\"track\"/></style></declare_style></skin>";
        bSkin = skin_test::ReadSkin(
                    manager,
                    {{"system.inf", skin_test::TextBytes(index)},
                     {"normal.png", skin_test::SolidPng(60, 30, kSkinNormal, kSkinFrame)},
                     {"focus.png", skin_test::SolidPng(60, 30, kSkinFocus, kSkinFrame)},
                     {"pushed.png", skin_test::SolidPng(60, 30, kSkinPushed, kSkinFrame)},
                     {"track.png", skin_test::SolidPng(160, 10, kSkinTrack)},
                     {"thumb.png", skin_test::SolidPng(20, 10, kSkinThumb)}},
                    true) == 0;
        MGLSpriteButton::ButtonStyle style;
        SSystem::SString faces[MGLSpriteButton::statusCount];
        MGLSpriteButton::ParseButtonStyle(&manager, &style, faces, manager.FindStyle(u"button"));
        // A child of equal priority goes before the others: b first gives
        // the order a, b, which Tab follows.
        b = NewButton(style, "b", 120, 35);
        a = NewButton(style, "a", 20, 35);
        MGLScrollBarSkin barSkin;
        MGLScrollBarSkin::ReadXML(&manager, &barSkin, manager.FindStyle(u"bar"));
        bar = new MGLSpriteScrollBar();
        bar->SetSkin(barSkin);
        bar->SetLength(160);
        bar->SetScrollRange(100, 0);
        bar->SetScrollPageSize(10, 0);
        bar->SetPosition(20, kSkinBarY);
        bar->ModifyUIFlags(MGLSprite::uiTabStop, 0);  // Tab goes between the buttons
        window.AttachChild(bar);
        // A title over the buttons (FreeType: checked for ink, not by pixel).
        auto* pTitle = new MGLSpriteText();
        MGLTextStyle textStyle;
        textStyle.font.strFace = u"DejaVu Sans";
        textStyle.font.nSize = 16;
        textStyle.context.rectWritable = MGLBoundRect{0, 0, 199, 29};
        pTitle->SetTextStyle(&textStyle);
        pTitle->SetTextFont(SSystem::SString(u"DejaVu Sans"), 0);
        pTitle->SetText(SSystem::SString(u"Buttons"));
        pTitle->SetPosition(20, 4);
        bTitle = pTitle->GetImage() != nullptr;
        window.AttachChild(pTitle);
        window.m_spiKey.SetKeyListener(&keys);
    }
    ~SkinWindowScene() {
        if (window.m_fExists) {
            window.CloseDisplay();
        }
        window.m_spiKey.SetKeyListener(nullptr);
        window.RemoveAllChildren();
    }
    MGLSpriteButton* NewButton(const MGLSpriteButton::ButtonStyle& style, const char* pszID,
                               double x, double y) {
        auto* p = new MGLSpriteButton();
        p->SetButtonStyle(style);
        p->SetText(SSystem::SString(""));
        p->SetID(SSystem::SString(pszID));
        p->SetPosition(x, y);
        window.AttachChild(p);
        return p;
    }
    Platform::WindowHandle Handle() {
        return static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    }
    // Renders a frame, reads back what the window shows, keeps it as a
    // picture, and gives the colours inside the two buttons.
    void Shot(const char* artefact, uint32_t* pA, uint32_t* pB, bool bKeep) {
        MGLWindowUpdateParameter param;
        EXPECT_EQ(window.UpdateWindow(&param), 0);
        std::vector<uint32_t> shown;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(Platform::CaptureNativeWindow(Handle(), &shown, &w, &h));
        ASSERT_EQ(w, kSkinWindowW);
        ASSERT_EQ(h, kSkinWindowH);
        for (uint32_t& pixel : shown) {
            pixel |= 0xFF000000u;
        }
        *pA = shown[size_t(50) * w + 50];
        *pB = shown[size_t(50) * w + 150];
        // The title has ink above the buttons, and only there.
        if (bTitle) {
            uint32_t nInk = 0;
            for (int32_t y = 0; y < 34; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    nInk += (shown[size_t(y) * w + x] & 0xFFFFFFu) != 0;
                }
            }
            EXPECT_GT(nInk, 50u);
            EXPECT_LT(nInk, 34u * 100u);
        }
        // The frames of the faces and the black between them.
        EXPECT_EQ(shown[size_t(35) * w + 20], kSkinFrame);
        EXPECT_EQ(shown[size_t(64) * w + 179], kSkinFrame);
        EXPECT_EQ(shown[size_t(50) * w + 100], 0xFF000000u);
        if (bKeep) {
            qgx_test::SaveArtefactPng(artefact, shown, w, h);
        }
    }
    // Waits until both buttons show the faces; false (with what was seen)
    // when they do not.
    bool WaitForFaces(const char* artefact, uint32_t argbA, uint32_t argbB) {
        uint32_t seenA = 0, seenB = 0;
        const bool bOk = SkinWindowWaitFor([&] {
            Shot(artefact, &seenA, &seenB, false);
            return seenA == argbA && seenB == argbB;
        });
        Shot(artefact, &seenA, &seenB, true);
        EXPECT_TRUE(bOk) << artefact << ": " << std::hex << seenA << " " << seenB;
        return bOk;
    }

    MGLSkinManager manager;
    bool bSkin = false;
    bool bTitle = false;
    SkinWindowKeys keys;
    MGLWindowSprite window;
    MGLSpriteButton* a = nullptr;
    MGLSpriteButton* b = nullptr;
    MGLSpriteScrollBar* bar = nullptr;
};

// Where the scroll bar's thumb begins on the shown window, or -1.
int32_t ThumbStart(const std::vector<uint32_t>& shown, int32_t w) {
    for (int32_t x = 20; x < 180; ++x) {
        if ((shown[size_t(kSkinBarY + 5) * w + x] | 0xFF000000u) == kSkinThumb) {
            return x;
        }
    }
    return -1;
}

// The steps of the X test through the window sprite's adapters, without a window.
TEST(SkinnedButtonsInAWindowSprite, TheStepsThroughTheAdapters) {
    SkinWindowScene scene;
    ASSERT_TRUE(scene.bSkin);
    MGLAbstractWindow* pWindow = scene.window.GetWindowPart();
    scene.window.m_spiMouse.OnMouseMove(pWindow, 50, 50, 0);
    scene.window.m_spiMouse.OnButtonDown(pWindow, 50, 50, 0);
    scene.window.m_spiMouse.OnButtonUp(pWindow, 50, 50, 0);
    EXPECT_EQ(scene.keys.Count("a"), 1u);
    // The pointer leaves: a keeps the key focus but not the focus face
    // (the mouse's focus mark goes with the pointer).
    scene.window.m_spiMouse.OnMouseMove(pWindow, 100, 90, 0);
    EXPECT_NE(scene.a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_EQ(scene.a->GetShownStatus(), MGLSpriteButton::statusNormal);
    scene.window.m_spiKey.OnKeyDown(pWindow, 0x09, 0);
    scene.window.m_spiKey.OnKeyUp(pWindow, 0x09, 0);
    EXPECT_EQ(scene.a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_NE(scene.b->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_EQ(scene.b->GetShownStatus(), MGLSpriteButton::statusFocus);
    // Space held: active, shown with the pushed face; released: one push.
    scene.window.m_spiKey.OnKeyDown(pWindow, 0x20, 0);
    EXPECT_EQ(scene.b->GetButtonStatus(), MGLSpriteButton::statusActive);
    EXPECT_EQ(scene.b->GetShownStatus(), MGLSpriteButton::statusPushed);
    EXPECT_EQ(scene.keys.Count("b"), 0u);
    scene.window.m_spiKey.OnKeyUp(pWindow, 0x20, 0);
    EXPECT_EQ(scene.keys.Count("b"), 1u);
    EXPECT_EQ(scene.b->GetShownStatus(), MGLSpriteButton::statusFocus);
}

TEST(SkinnedButtonsOnX11, ClickTabAndSpacePushTheButtons) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    SkinWindowScene scene;
    ASSERT_TRUE(scene.bSkin);
    EXPECT_TRUE(scene.bTitle);  // DejaVu Sans is in the set-up's packages
    ASSERT_EQ(scene.window.CreateDisplay(u"skinbuttons", 0, kSkinWindowW, kSkinWindowH, 0, 0), 0);
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(SkinWindowWaitFor(
        [&] { return Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h); }));
    scene.WaitForFaces("mglx_skin_window_normal.png", kSkinNormal, kSkinNormal);

    // A click on a: a pushes and takes the key focus; the pointer leaves,
    // and with it the focus face.
    display.Run({"xdotool",     "search", "--sync",    "--onlyvisible", "--name",   "^skinbuttons$",
                 "windowfocus", "--sync", "mousemove", "--window",      "%1",       "50",
                 "50",          "click",  "1",         "mousemove",     "--window", "%1",
                 "100",         "90"});
    EXPECT_TRUE(SkinWindowWaitFor([&] { return scene.keys.Count("a") == 1; }));
    EXPECT_EQ(scene.keys.Count("b"), 0u);
    scene.WaitForFaces("mglx_skin_window_a_clicked.png", kSkinNormal, kSkinNormal);
    EXPECT_NE(scene.a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);

    // Tab: the focus moves on to b.
    display.Run({"xdotool", "key", "Tab"});
    EXPECT_TRUE(
        SkinWindowWaitFor([&] { return (scene.b->GetUIFlags() & MGLSprite::uiHasFocus) != 0; }));
    scene.WaitForFaces("mglx_skin_window_b_focus.png", kSkinNormal, kSkinFocus);

    // Space held shows b pushed; its release pushes b once.
    display.Run({"xdotool", "keydown", "space"});
    scene.WaitForFaces("mglx_skin_window_b_pushed.png", kSkinNormal, kSkinPushed);
    EXPECT_EQ(scene.keys.Count("b"), 0u);
    display.Run({"xdotool", "keyup", "space"});
    EXPECT_TRUE(SkinWindowWaitFor([&] { return scene.keys.Count("b") == 1; }));
    scene.WaitForFaces("mglx_skin_window_b_released.png", kSkinNormal, kSkinFocus);
    EXPECT_EQ(scene.keys.Count("a"), 1u);

    // The scroll bar: its thumb starts at the left end; a press on the
    // track far to the right moves the thumb there.
    EXPECT_EQ(scene.bar->GetScrollPos(0), 0);
    ASSERT_TRUE(Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h));
    EXPECT_EQ(ThumbStart(pixels, w), 20);
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^skinbuttons$",
                 "mousemove", "--window", "%1", "160", std::to_string(kSkinBarY + 5), "click",
                 "1"});
    EXPECT_TRUE(SkinWindowWaitFor([&] { return scene.bar->GetScrollPos(0) > 50; }));
    int32_t nThumb = -1;
    EXPECT_TRUE(SkinWindowWaitFor([&] {
        MGLWindowUpdateParameter param;
        scene.window.UpdateWindow(&param);
        if (!Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h)) {
            return false;
        }
        nThumb = ThumbStart(pixels, w);
        return nThumb > 100;
    })) << "thumb at "
        << nThumb;
    for (uint32_t& pixel : pixels) {
        pixel |= 0xFF000000u;
    }
    qgx_test::SaveArtefactPng("mglx_skin_window_scrolled.png", pixels, w, h);
    EXPECT_EQ(scene.window.CloseDisplay(), 0);
}

}  // namespace
}  // namespace MirelGL
