// The resources of the patch program: its two dialog templates and its icon.
#pragma once

#include "platform/ui/dialog.h"

namespace PatchResources {

// Template and control ids.
constexpr int kPatchDialogId = 102;
constexpr int kAboutDialogId = 100;
constexpr int kIconId = 128;
constexpr int kIdStart = 1;       // the patch dialog's start button (its OK command)
constexpr int kIdQuit = 2;        // the patch dialog's quit button (its cancel command)
constexpr int kIdGroup = 1000;    // the patch dialog's group box
constexpr int kIdMessage = 1001;  // the patch dialog's explanation
constexpr int kIdAboutVersion = 1002;
constexpr int kIdAboutNotice = 1003;
constexpr int kAboutCommand = 16;  // the window-menu item that opens the about box

// Dialog 102: the patch dialog.
Platform::DialogTemplate PatchDialogTemplate();
// Dialog 100: the about box.
Platform::DialogTemplate AboutDialogTemplate();

// Registers icon 128 (16, 32, 48 and 256 pixels square, 32-bit pixels) with
// the dialog service's icons when it is not there yet, and returns its id.
int LoadProgramIcon();

}  // namespace PatchResources
