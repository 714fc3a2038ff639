// Message boxes. Library code asks its questions through this one hook; the
// dialog service installs a real backend (window, terminal or scripted). The
// default, with nothing installed, is headless: the text goes to the debug
// output and the cautious answer is returned (No, Cancel, Abort, OK).
#pragma once

#include <cstdint>

namespace Platform {

// Button sets (low 4 bits of the type) and icons, with the classic values.
enum : uint32_t {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbAbortRetryIgnore = 0x2,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbRetryCancel = 0x5,
    kMbButtonMask = 0xF,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbIconMask = 0xF0,
};

// Answers.
enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdAbort = 3,
    kIdRetry = 4,
    kIdIgnore = 5,
    kIdYes = 6,
    kIdNo = 7,
};

using MessageBoxHandler = int (*)(void* context, const char* text, const char* caption,
                                  uint32_t type);

// Shows a message box (texts are UTF-8) and returns the answer.
int ShowMessageBox(const char* text, const char* caption, uint32_t type);

// As ShowMessageBox, owned by a window of the window service (a
// WindowHandle, or null): backends that show boxes over windows read it
// with MessageBoxOwnerWindow while the box is up.
int ShowOwnedMessageBox(const char* text, const char* caption, uint32_t type, void* ownerWindow);
// The owner window of the message box the calling thread is showing (null:
// none).
void* MessageBoxOwnerWindow();

// Installs a handler; null restores the headless default. Returns the old one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler, void* context,
                                       void** previousContext = nullptr);

// The answer the headless default gives for a button set.
int HeadlessMessageBoxAnswer(uint32_t type);

// True when a handler is installed, false while the headless default answers.
bool IsMessageBoxInteractive();

}  // namespace Platform
