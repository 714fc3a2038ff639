// The application object of the patch program: its whole life is the patch
// dialog, run modally between the library's set-up and its closing.
#pragma once

#include "platform/ui/application.h"

class CPatchApp : public Platform::Application {
public:
    // The application is named after the program file; that name is the
    // caption of its message boxes.
    CPatchApp() = default;
    ~CPatchApp() override = default;

    // Sets the library up, runs the patch dialog and closes the library.
    // Returns false: the program ends when the dialog does.
    bool InitInstance();

    // The exit status: 0 when the patch was applied, 1 when it failed, 2
    // when the dialog was left without applying it.
    int GetExitCode() const { return m_nExitCode; }

protected:
    bool Initialize() override { return InitInstance(); }
    int Exit(int /*code*/) override { return m_nExitCode; }

private:
    int m_nExitCode = 2;
};
