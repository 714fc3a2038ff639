#include "platform/core/backend_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

// The folder of the modules relative to the program's folder, given by the
// program when it is built with qgx_use_backend_modules; weak, so that other
// programs link and look beside their own file.
extern "C" __attribute__((weak)) const char* qgxBackendModuleFolder();

// The folder an installation put the modules into, as that installation
// recorded it (an object that the installed CMake package and pkg-config
// files link into every program built against them, compiled when the
// library is installed, so that it names the prefix given to the install
// rather than the one the library was configured with); weak, so that
// programs built in the tree or against no installation link without it.
extern "C" __attribute__((weak)) const char* qgxInstalledBackendModuleFolder();

// Where the library's installation puts the modules: an absolute folder
// (<prefix>/lib/qgx) and the same relative to the installed programs' folder
// (../lib/qgx). Given by Source/platform/CMakeLists.txt.
#ifndef QGX_BACKEND_MODULE_INSTALL_DIR
#define QGX_BACKEND_MODULE_INSTALL_DIR ""
#endif
#ifndef QGX_BACKEND_MODULE_INSTALL_FROM_PROGRAM
#define QGX_BACKEND_MODULE_INSTALL_FROM_PROGRAM ""
#endif

namespace Platform {

namespace {

constexpr char kModuleFolderVariable[] = "QGX_BACKEND_MODULE_DIR";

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

// An absolute folder without "." or ".." parts or a trailing slash.
std::string NormalFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error) {
        absolute = folder;
    }
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

void AddFolder(std::vector<std::string>& folders, const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::string text = NormalFolder(folder);
    for (const std::string& known : folders) {
        if (known == text) {
            return;
        }
    }
    folders.push_back(std::move(text));
}

std::vector<std::string> FoldersLocked(const LoaderState& state) {
    std::vector<std::string> folders;
    if (!state.testFolder.empty()) {
        AddFolder(folders, state.testFolder);
        return folders;
    }
    // Not taken from the environment of a set-user-ID program.
    if (const char* chosen = ::secure_getenv(kModuleFolderVariable);
        chosen != nullptr && chosen[0] != '\0') {
        AddFolder(folders, chosen);
        return folders;
    }
    std::string program = ProgramFolder();
    if (!program.empty()) {
        AddFolder(folders, program);
        const char* relative = &qgxBackendModuleFolder != nullptr ? qgxBackendModuleFolder() : "";
        if (relative != nullptr && relative[0] != '\0') {
            AddFolder(folders, std::filesystem::path(program) / relative);
        }
        std::string_view installed = QGX_BACKEND_MODULE_INSTALL_FROM_PROGRAM;
        if (!installed.empty()) {
            AddFolder(folders, std::filesystem::path(program) / installed);
        }
    }
    // Only an absolute folder: a relative one would depend on the current
    // folder, which the search never uses.
    const char* recorded =
        &qgxInstalledBackendModuleFolder != nullptr ? qgxInstalledBackendModuleFolder() : nullptr;
    if (recorded != nullptr && recorded[0] == '/') {
        AddFolder(folders, recorded);
    }
    AddFolder(folders, QGX_BACKEND_MODULE_INSTALL_DIR);
    return folders;
}

std::string FileName(const char* name) {
    return std::string("libqgx_platform_") + name + ".so";
}

std::string FolderList(const std::vector<std::string>& folders, size_t count) {
    std::string list;
    for (size_t i = 0; i < count && i < folders.size(); ++i) {
        if (!list.empty()) {
            list += ", ";
        }
        list += folders[i];
    }
    return list;
}

bool FileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::vector<std::string> BackendModuleFolders() {
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return FoldersLocked(state);
}

std::string BackendModulePath(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return {};
    }
    for (const std::string& folder : BackendModuleFolders()) {
        std::string path = folder + '/' + FileName(name);
        if (FileExists(path)) {
            return path;
        }
    }
    return {};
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
    const std::vector<std::string> folders = FoldersLocked(state);
    const std::string file = FileName(name);
    if (folders.empty()) {
        if (error != nullptr) {
            *error = "the backend module " + file +
                     " cannot be loaded: the folder of the running program is unknown and " +
                     kModuleFolderVariable + " is not set";
        }
        return nullptr;
    }
    void* handle = nullptr;
    std::string path;
    for (size_t i = 0; i < folders.size() && handle == nullptr; ++i) {
        path = folders[i] + '/' + file;
        auto known = state.loaded.find(path);
        if (known != state.loaded.end()) {
            handle = known->second;
            break;
        }
        if (!FileExists(path)) {
            continue;
        }
        // A full path: the loader searches nothing. Failures are not kept,
        // so a later call tries again; a file that is there but does not
        // load ends the search, so that the reason is not hidden.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            if (error != nullptr) {
                *error = "the backend module " + file + " cannot be loaded: " +
                         (why != nullptr ? std::string(why) : path + ": not a loadable module") +
                         " (folders searched: " + FolderList(folders, i + 1) + ")";
            }
            return nullptr;
        }
        state.loaded[path] = handle;
    }
    if (handle == nullptr) {
        if (error != nullptr) {
            *error = "the backend module " + file +
                     " cannot be loaded: no such file in the folders searched (" +
                     FolderList(folders, folders.size()) + ")";
        }
        return nullptr;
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

#undef QGX_BACKEND_MODULE_INSTALL_DIR
#undef QGX_BACKEND_MODULE_INSTALL_FROM_PROGRAM
