// Desktop services beside the dialogs: opening documents and starting
// programs the way the desktop does, bringing a window to the front, and
// measuring texts in the dialogs' fonts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace Platform {

// Options of OpenWithDesktop.
enum : uint32_t {
    kDesktopWaitStarted = 0x01,  // return once the program runs (no idle state to wait for)
    kDesktopWaitExit = 0x02,     // wait until it ends and collect its exit code
    kDesktopDetach = 0x10,       // start it in a session of its own, away from the terminal
};

struct DesktopOpenResult {
    bool started = false;
    bool exitCodeValid = false;
    int exitCode = 0;
};

// Starts a program with an argument vector (never through a shell); an
// empty workingDirectory keeps the current one. Without kDesktopWaitExit the
// child is reaped in the background. False when it cannot be started.
bool StartDesktopProgram(const std::vector<std::string>& arguments,
                         const std::string& workingDirectory, uint32_t flags,
                         DesktopOpenResult* result);

// Opens a document, folder or address with the desktop's opener
// (xdg-open). A target that starts with "-" (it would be read as an option)
// or is empty is refused.
bool OpenDesktopDocument(const std::string& target, const std::string& workingDirectory,
                         uint32_t flags, DesktopOpenResult* result);

// Splits a command-line text into arguments: blanks separate them, double
// quotes group, a backslash before a quote (or before backslashes that
// precede one) escapes it, as programs' command lines are read on the
// product's home system.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Brings a top-level window of the display to the front, found by its
// window class (exactly) and, unless title is null, its title. False when
// there is no such window or no display.
bool ActivateDesktopWindow(const char* title, const std::string& windowClass);

// Pixel size of a text in the dialogs' rendering of a font (empty name: the
// default font); false when the backend in use cannot measure.
bool MeasureDialogText(const std::string& font, int points, const std::string& text, int* width,
                       int* height);

// The smallest size in pixels at which the backend's own control of that kind
// shows the text whole (for a list, its longest entry); false when the
// backend in use draws no controls of its own.
bool MeasureDialogControl(ControlKind kind, const std::string& font, int points,
                          const std::string& text, uint32_t style, int* width, int* height);

// Saves a picture of the screen as PNG; false without a screen.
bool SaveScreenPicture(const std::string& path);

}  // namespace Platform
