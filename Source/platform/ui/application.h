// The application object of a dialog program. One exists at a time; Execute
// is its whole life:
//   1. the dialog service starts (the backend is chosen, message boxes go
//      through it);
//   2. Initialize runs; true goes on to Run, false skips it (a program whose
//      work is one modal dialog inside Initialize returns false);
//   3. Exit has the last word on the exit code, which Execute returns;
//   4. the service stops.
//
//   class PatchApplication : public Platform::Application {
//       bool Initialize() override {
//           PatchDialog dialog;
//           SetMainDialog(&dialog);
//           dialog.RunModal();
//           SetMainDialog(nullptr);
//           return false;
//       }
//   };
//   int main(int argc, char** argv) { return PatchApplication().Execute(argc, argv); }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog_service.h"
#include "platform/ui/message_box.h"

namespace Platform {

class Dialog;

class Application {
public:
    // An empty name means the base name of the program file (without its
    // extension); the name is the caption of the application's message boxes.
    explicit Application(std::string name = {});
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the application and returns its exit code. The backend may be
    // forced (tests); Automatic chooses as the dialog service does.
    int Execute(int argc, char** argv, DialogBackendKind backend = DialogBackendKind::Automatic);

    // The application whose Execute is running (null outside it).
    static Application* Current();

    const std::string& Name() const { return m_name; }
    const std::vector<std::string>& Arguments() const { return m_arguments; }

    // A message box with the application's name as its caption.
    int ShowMessage(std::string_view text, uint32_t type = kMbOk) const;

    Dialog* MainDialog() const { return m_mainDialog; }
    void SetMainDialog(Dialog* dialog) { m_mainDialog = dialog; }

protected:
    virtual bool Initialize() = 0;
    // Default: runs the main dialog modally when one is set, and gives 0.
    virtual int Run();
    // Default: returns the code unchanged (0 when Run was skipped).
    virtual int Exit(int code) { return code; }

private:
    std::string m_name;
    std::vector<std::string> m_arguments;
    Dialog* m_mainDialog = nullptr;
};

// The base name of the running program's file ("quillmere-patch" for
// /opt/q/quillmere-patch); a ".exe" ending is dropped. Empty when unknown.
std::string ProgramBaseName();

}  // namespace Platform
