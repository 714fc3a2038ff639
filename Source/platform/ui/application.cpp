/*
 * Takes an application object from start to exit code and keeps a process-wide pointer to the one
 * now executing. Execute publishes the object there, starts the dialog service and calls the
 * Initialize, Run and Exit hooks in turn; a local scope object undoes the first two steps on
 * return or exception. The name, given or derived from the executable's path, captions message
 * boxes.
 */
#include "platform/ui/application.h"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_service.h"

namespace Platform {

namespace {

std::atomic<Application*> g_current{nullptr};

std::string BaseName(std::string path) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        path.erase(0, slash + 1);
    }
    // A name that is just ".exe" stays whole; "Tool.EXE" gives "Tool".
    if (path.size() > 4) {
        std::string tail = path.substr(path.size() - 4);
        for (char& c : tail) {
            // Setting bit 0x20 lowers ASCII letters and leaves the dot (0x2E) unchanged.
            c = char(c | 0x20);
        }
        if (tail == ".exe") {
            path.resize(path.size() - 4);
        }
    }
    return path;
}

}  // namespace

std::string ProgramBaseName() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the length n delimits the path.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return BaseName(std::string(buffer, size_t(n)));
}

Application::Application(std::string name) : m_name(std::move(name)) {
    if (m_name.empty()) {
        m_name = ProgramBaseName();
    }
}

Application::~Application() {
    Application* self = this;
    // Clears the pointer only if it still names this object.
    g_current.compare_exchange_strong(self, nullptr);
}

Application* Application::Current() {
    return g_current.load();
}

int Application::ShowMessage(std::string_view text, uint32_t type) const {
    return ShowMessageBox(std::string(text).c_str(), m_name.c_str(), type);
}

int Application::Run() {
    if (m_mainDialog != nullptr) {
        m_mainDialog->RunModal();
    }
    return 0;
}

int Application::Execute(int argc, char** argv, DialogBackendKind backend) {
    m_arguments.clear();
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        m_arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    if (m_name.empty() && !m_arguments.empty()) {
        m_name = BaseName(m_arguments[0]);
    }
    // However the application ends (an exception may leave it), the service
    // stops and the previous application is current again.
    struct Scope {
        Application* previous;
        explicit Scope(Application* self) : previous(g_current.exchange(self)) {}
        ~Scope() {
            StopDialogService();
            g_current.store(previous);
        }
    } scope(this);
    StartDialogService(backend);
    int code = 0;
    if (Initialize()) {
        code = Run();
    }
    // Exit runs before the scope ends, so it can still show message boxes.
    return Exit(code);
}

}  // namespace Platform
