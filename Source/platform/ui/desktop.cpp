/*
 * Starts programs, splits command lines and passes desktop requests on to the dialog backend.
 * StartDesktopProgram spawns a child and has it reaped, either at once or by a background thread,
 * and OpenDesktopDocument goes through it with the desktop's opener. The remaining functions fetch
 * the current backend, hold a shared reference to it during the call and return false when there
 * is none.
 */
#include "platform/ui/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/ui/dialog_backend.h"
#include "platform/ui/file_chooser.h"
#include "platform/ui/window_service.h"

extern char** environ;

namespace Platform {

bool StartDesktopProgram(const std::vector<std::string>& arguments,
                         const std::string& workingDirectory, uint32_t flags,
                         DesktopOpenResult* result) {
    // Cleared before any check, so a failed start leaves no values from an earlier call.
    if (result != nullptr) {
        *result = {};
    }
    if (arguments.empty() || arguments[0].empty()) {
        return false;
    }
    // The pointers borrow the strings in arguments, which must stay unchanged until the spawn has
    // returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (!workingDirectory.empty()) {
        // The directory is changed in the child, so this process keeps its own; a directory that
        // cannot be entered makes the start fail.
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    // A child would otherwise inherit the calling thread's blocked signals and this process's
    // ignored ones. It starts with nothing blocked and default handling, which takes effect
    // through these flags together with the two sets below.
    short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((flags & kDesktopDetach) != 0) {
        spawnFlags |= POSIX_SPAWN_SETSID;
        // A detached program reads end of file instead of the terminal's input; its output and
        // error streams are still inherited.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, spawnFlags);
    pid_t pid = -1;
    // The C library reports a program that cannot be executed as a failure
    // of the spawn itself.
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return false;
    }
    if (result != nullptr) {
        result->started = true;
    }
    // Somebody must collect the exit status or the child stays a zombie, so a detached thread
    // waits for it. The exit code is not reported in this case.
    if ((flags & kDesktopWaitExit) == 0) {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // If the wait itself fails, the function still returns true, since the program did start, but
    // exitCodeValid stays false.
    if (done == pid && result != nullptr) {
        result->exitCodeValid = true;
        // A program ended by a signal is reported as shells do it: signal 9 gives 137.
        result->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return true;
}

bool OpenDesktopDocument(const std::string& target, const std::string& workingDirectory,
                         uint32_t flags, DesktopOpenResult* result) {
    if (result != nullptr) {
        *result = {};
    }
    if (target.empty() || target[0] == '-') {
        return false;
    }
    // The result describes the opener, not the program that shows the document: with
    // kDesktopWaitExit the exit code is that of xdg-open.
    return StartDesktopProgram({"xdg-open", target}, workingDirectory, flags, result);
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> arguments;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string argument;
        // Quotes may open and close within an argument: a" b"c is the one argument a bc, and a
        // lone pair of quotes gives an empty argument. An unclosed quote runs to the end of the
        // text.
        bool quoted = false;
        while (i < n) {
            char c = text[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                break;
            }
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    // Before a quote, two backslashes make one. Three and a quote give a backslash
                    // and a literal quote; two and a quote give a backslash, and the quote is left
                    // for the next turn to open or close a group.
                    argument.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are kept as they are, so C:\dir\file
                    // needs no doubling.
                    argument.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    argument += '"';  // "" inside quotes is one quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// The two calls take the title and the class in opposite order.
bool ActivateDesktopWindow(const char* title, const std::string& windowClass) {
    // The program's own windows first, on either window backend.
    if (ActivateServiceWindow(windowClass, title)) {
        return true;
    }
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    return backend && backend->ActivateWindow(title, windowClass);
}

bool MeasureDialogText(const std::string& font, int points, const std::string& text, int* width,
                       int* height) {
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    return backend && backend->MeasureText(font, points, text, width, height);
}

bool MeasureDialogControl(ControlKind kind, const std::string& font, int points,
                          const std::string& text, uint32_t style, int* width, int* height) {
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    return backend && backend->MeasureControl(kind, font, points, text, style, width, height);
}

bool SaveScreenPicture(const std::string& path) {
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    return backend && backend->SaveScreen(path);
}

bool ShowFileChooser(const FileChooserRequest& request, std::string* path, Dialog* owner) {
    std::shared_ptr<DialogBackend> backend = DialogServiceBackend();
    if (!backend || path == nullptr) {
        return false;
    }
    int depth = 0;
    // Without an owner this picks the innermost running dialog, and null when none runs. The
    // shared reference keeps that window alive while the chooser is open; the depth is not used.
    std::shared_ptr<DialogWindow> ownerWindow = RunningDialogWindow(owner, &depth);
    std::string chosen;
    // An empty path counts as no choice even if the backend reports success, and the caller's path
    // is written on success alone.
    if (!backend->ChooseFile(request, ownerWindow.get(), &chosen) || chosen.empty()) {
        return false;
    }
    *path = std::move(chosen);
    return true;
}

}  // namespace Platform
