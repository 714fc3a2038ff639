/*
 * Asks for a save path through one replaceable handler, copied with its context under a mutex and
 * called after the mutex is released. The headless handler builds a path from the state folder,
 * program name, local time and process id, and reports it to the debug output. It creates the
 * folder but not the file itself.
 */
#include "platform/ui/save_file_dialog.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/debug_output.h"

namespace Platform {

namespace {

bool MakeDirectories(const std::string& path) {
    // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the final path is
    // checked to be a directory.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Headless: a new file named after the program, the time and the process.
bool HeadlessSaveHandler(void*, const SaveFileDialogRequest& request, char* path, size_t size) {
    char folder[4096];
    if (!GetStateDirectory(folder, sizeof(folder))) {
        return false;
    }
    std::string program = "qgx";
    char self[4096];
    // readlink adds no terminator, hence the byte held back for it. If it fails, the default name
    // stays.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        const char* base = strrchr(self, '/');
        program = std::string(base != nullptr ? base + 1 : self).substr(0, 128);
    }
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const char* extension =
        request.defaultExtension != nullptr && request.defaultExtension[0] != '\0'
            ? request.defaultExtension
            : "txt";
    int written = snprintf(path, size, "%s/%s-%s-%d.%s", folder, program.c_str(), stamp,
                           static_cast<int>(getpid()), extension);
    // snprintf returns the length it needed without the terminator, so a result equal to size
    // already means the path was cut short.
    if (written < 0 || static_cast<size_t>(written) >= size) {
        return false;
    }
    std::string line = "[";
    line += request.title != nullptr ? request.title : "";
    line += "] ";
    line += path;
    line += "\n";
    DebugOutput(line.c_str());
    return true;
}

std::mutex g_saveHandlerMutex;
SaveFileDialogHandler g_saveHandler = &HeadlessSaveHandler;
void* g_saveHandlerContext = nullptr;

}  // namespace

bool GetStateDirectory(char* path, size_t size) {
    std::string folder;
    const char* state = getenv("XDG_STATE_HOME");
    // A relative or empty value counts as unset, and HOME is tried instead.
    if (state != nullptr && state[0] == '/') {
        folder = state;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return false;
        }
        folder = std::string(home) + "/.local/state";
    }
    folder += "/qgx";
    // The folder is made before the length is compared, so a buffer that is too small returns
    // false with the folder already created. The extra 1 is the terminator.
    if (!MakeDirectories(folder) || folder.size() + 1 > size) {
        return false;
    }
    memcpy(path, folder.c_str(), folder.size() + 1);
    return true;
}

bool ShowSaveFileDialog(const SaveFileDialogRequest& request, char* path, size_t size) {
    if (path == nullptr || size == 0) {
        return false;
    }
    SaveFileDialogHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_saveHandlerMutex);
        handler = g_saveHandler;
        context = g_saveHandlerContext;
    }
    // Leaves a valid empty string for a handler that returns without writing a path.
    path[0] = '\0';
    return handler(context, request, path, size);
}

SaveFileDialogHandler SetSaveFileDialogHandler(SaveFileDialogHandler handler, void* context,
                                               void** previousContext) {
    std::lock_guard<std::mutex> lock(g_saveHandlerMutex);
    SaveFileDialogHandler previous = g_saveHandler;
    if (previousContext != nullptr) {
        *previousContext = g_saveHandlerContext;
    }
    // A null handler also drops the context passed with it, since the headless handler uses none.
    g_saveHandler = handler != nullptr ? handler : &HeadlessSaveHandler;
    g_saveHandlerContext = handler != nullptr ? context : nullptr;
    return previous;
}

}  // namespace Platform
