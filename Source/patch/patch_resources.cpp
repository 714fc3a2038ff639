/*
 * Builds the patch program's two dialog templates and its icon in code. The templates are plain
 * values made afresh on each call; their texts keep marks such as %APP% and %VER%, which nothing
 * here replaces. The icon is drawn pixel by pixel from distances, one image per size, and handed
 * to the dialog service's icons under a fixed id.
 */
#include "patch/patch_resources.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace PatchResources {

namespace {

// Full-width letters and a full-width space are part of the font's name, so they must not be
// turned into their ASCII look-alikes.
constexpr char kDialogFont[] = "ＭＳ Ｐゴシック";

// One image of the program's picture: a ring with a tail, white on a blue
// rounded square, on a transparent ground.
Platform::IconImage DrawIcon(int size) {
    Platform::IconImage image;
    image.width = image.height = size;
    image.pixels.assign(size_t(size) * size_t(size), 0);
    const double s = size;
    const double corner = s * 0.18;
    const double centre = s * 0.47;
    const double outer = s * 0.30;
    const double inner = s * 0.19;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            // Inside the rounded square?
            const double cx = std::fmin(std::fmax(px, corner), s - corner);
            const double cy = std::fmin(std::fmax(py, corner), s - corner);
            // The point is clamped to the inner square and its distance from there compared with
            // the corner radius. At size 32 the radius is 5.76: the pixel at (0, 0) lies 7.44 away
            // and stays transparent, the one at (16, 0) lies 5.26 away and is filled.
            if (std::hypot(px - cx, py - cy) > corner) {
                continue;
            }
            uint32_t colour = 0xFF2858B0;
            const double r = std::hypot(px - centre, py - centre);
            const bool ring = r <= outer && r >= inner;
            // The tail runs from the ring's lower right towards the corner.
            const double along = (px - centre + py - centre) / std::sqrt(2.0);
            // These are the coordinates turned by 45 degrees. At size 100 the tail runs from 19 to
            // 52 along the diagonal and 6 to either side of it, so its start overlaps the ring,
            // whose radii are 19 and 30.
            const double across = (px - py) / std::sqrt(2.0);
            const bool tail = along >= inner && along <= s * 0.52 && std::fabs(across) <= s * 0.06;
            if (ring || tail) {
                colour = 0xFFFFFFFF;
            }
            image.pixels[size_t(y) * size_t(size) + size_t(x)] = colour;
        }
    }
    return image;
}

}  // namespace

Platform::DialogTemplate PatchDialogTemplate() {
    Platform::DialogTemplate t;
    t.id = kPatchDialogId;
    t.caption = "%APP%";
    t.width = 212;
    t.height = 87;
    t.fontName = kDialogFont;
    t.fontPoints = 10;
    t.style = Platform::kDialogSystemMenu | Platform::kDialogTaskbar;
    t.controls = {
        {Platform::ControlKind::Button,
         kIdStart,
         "開始",
         {66, 66, 50, 14},
         Platform::kControlDefault,
         0},
        {Platform::ControlKind::Button, kIdQuit, "終了", {119, 66, 50, 14}, 0, 0},
        {Platform::ControlKind::Text,
         kIdMessage,
         "開始ボタンを押すと「%APP%」修正プログラムを適用します。",
         {17, 29, 181, 25},
         0,
         0},
        {Platform::ControlKind::GroupBox,
         kIdGroup,
         "%APP% - 修正プログラム %VER%",
         {7, 14, 198, 46},
         0,
         0},
    };
    return t;
}

Platform::DialogTemplate AboutDialogTemplate() {
    Platform::DialogTemplate t;
    t.id = kAboutDialogId;
    t.caption = "パッチのﾊﾞｰｼﾞｮﾝ情報";
    t.width = 235;
    t.height = 55;
    t.fontName = kDialogFont;
    t.fontPoints = 9;
    t.style = Platform::kDialogSystemMenu;
    t.controls = {
        {Platform::ControlKind::Icon, Platform::kNoControlId, "", {10, 10, 20, 20}, 0, kIconId},
        {Platform::ControlKind::Text,
         kIdAboutVersion,
         "%APP% version %VER%",
         {40, 10, 137, 8},
         Platform::kControlNoPrefix,
         0},
        {Platform::ControlKind::Text,
         kIdAboutNotice,
         "Copyright (C) %YEAR% %BLAND%",
         {40, 25, 119, 8},
         0,
         0},
        {Platform::ControlKind::Button,
         Platform::kIdOk,
         "OK",
         {178, 7, 50, 14},
         Platform::kControlDefault,
         0},
    };
    return t;
}

// While the icon stays registered, later calls draw nothing and just return the id.
int LoadProgramIcon() {
    if (Platform::FindIcon(kIconId) == nullptr) {
        Platform::Icon icon;
        for (int size : {16, 32, 48, 256}) {
            icon.images.push_back(DrawIcon(size));
        }
        Platform::RegisterIcon(kIconId, std::move(icon));
    }
    return kIconId;
}

}  // namespace PatchResources
