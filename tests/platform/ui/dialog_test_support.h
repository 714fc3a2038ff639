// Sample dialogs shared by the dialog tests.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

namespace DialogTestSupport {

constexpr int kGroup = 1000;
constexpr int kMessage = 1001;
constexpr int kExtra = 3;
constexpr int kAboutCommand = 16;

// A start/quit dialog: group box, text, default start button 1, quit 2 and
// a third button with no default handling.
inline Platform::DialogTemplate StartTemplate(std::string caption = "%NAME%") {
    Platform::DialogTemplate t;
    t.id = 102;
    t.caption = std::move(caption);
    t.width = 212;
    t.height = 87;
    t.fontName = "ＭＳ Ｐゴシック";
    t.fontPoints = 10;
    t.style = Platform::kDialogSystemMenu | Platform::kDialogTaskbar;
    t.controls = {
        {Platform::ControlKind::Button, 1, "開始", {66, 66, 50, 14}, Platform::kControlDefault, 0},
        {Platform::ControlKind::Button, 2, "終了", {119, 66, 50, 14}, 0, 0},
        {Platform::ControlKind::Button, kExtra, "&Details", {10, 66, 50, 14}, 0, 0},
        {Platform::ControlKind::Text,
         kMessage,
         "「%NAME%」を準備しました。",
         {17, 29, 181, 25},
         0,
         0},
        {Platform::ControlKind::GroupBox, kGroup, "%NAME% 1.0", {7, 14, 198, 46}, 0, 0},
    };
    return t;
}

// An about box: icon, two texts and an OK button.
inline Platform::DialogTemplate AboutTemplate() {
    Platform::DialogTemplate t;
    t.id = 100;
    t.caption = "About";
    t.width = 235;
    t.height = 55;
    t.fontName = "ＭＳ Ｐゴシック";
    t.fontPoints = 9;
    t.controls = {
        {Platform::ControlKind::Icon, Platform::kNoControlId, "", {10, 10, 20, 20}, 0, 128},
        {Platform::ControlKind::Text,
         1002,
         "%NAME% version %VER%",
         {40, 10, 137, 8},
         Platform::kControlNoPrefix,
         0},
        {Platform::ControlKind::Text, 1003, "(c) %YEAR%", {40, 25, 119, 8}, 0, 0},
        {Platform::ControlKind::Button, 1, "OK", {178, 7, 50, 14}, Platform::kControlDefault, 0},
    };
    return t;
}

// A four-size icon of one colour.
inline Platform::Icon SolidIcon(uint32_t argb) {
    Platform::Icon icon;
    for (int size : {16, 32, 48, 256}) {
        Platform::IconImage image;
        image.width = image.height = size;
        image.pixels.assign(size_t(size) * size_t(size), argb);
        icon.images.push_back(std::move(image));
    }
    return icon;
}

}  // namespace DialogTestSupport
