#include "platform/core/backend_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>

// The folder of the modules relative to the program's folder, given by the
// program when it is built with qgx_use_backend_modules; weak, so that other
// programs link and look beside their own file.
extern "C" __attribute__((weak)) const char* qgxBackendModuleFolder();

namespace Platform {

namespace {

struct LoaderState {
    std::mutex mutex;
    std::map<std::string, void*> loaded;  // by full path
    std::string testFolder;
};

LoaderState& State() {
    static auto* state = new LoaderState();
    return *state;
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(buffer, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BuiltInFolder() {
    std::string folder = ProgramFolder();
    if (folder.empty()) {
        return {};
    }
    const char* relative = &qgxBackendModuleFolder != nullptr ? qgxBackendModuleFolder() : "";
    if (relative != nullptr && relative[0] != '\0' && std::string_view(relative) != ".") {
        folder += '/';
        folder += relative;
    }
    return folder;
}

std::string FolderLocked(const LoaderState& state) {
    return state.testFolder.empty() ? BuiltInFolder() : state.testFolder;
}

std::string PathIn(const std::string& folder, const char* name) {
    return folder + "/libqgx_platform_" + name + ".so";
}

}  // namespace

std::string BackendModuleFolder() {
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return FolderLocked(state);
}

std::string BackendModulePath(const char* name) {
    return PathIn(BackendModuleFolder(), name != nullptr ? name : "");
}

void* FindBackendModuleEntry(const char* name, const char* entry, std::string* error) {
    if (name == nullptr || name[0] == '\0' || entry == nullptr || entry[0] == '\0') {
        if (error != nullptr) {
            *error = "no module or entry named";
        }
        return nullptr;
    }
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::string folder = FolderLocked(state);
    if (folder.empty()) {
        if (error != nullptr) {
            *error = "the folder of the running program is unknown";
        }
        return nullptr;
    }
    std::string path = PathIn(folder, name);
    void*& handle = state.loaded[path];
    if (handle == nullptr) {
        // A full path: the loader searches nothing. Failures are not kept,
        // so a later call tries again.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            if (error != nullptr) {
                *error = why != nullptr ? why : path + ": cannot be loaded";
            }
            state.loaded.erase(path);
            return nullptr;
        }
    }
    void* address = ::dlsym(handle, entry);
    if (address == nullptr && error != nullptr) {
        *error = path + ": no entry " + entry;
    }
    return address;
}

void SetBackendModuleFolderForTesting(const std::string& folder) {
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.testFolder = folder;
}

}  // namespace Platform
