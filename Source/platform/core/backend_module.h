// The engine's backend modules: the parts of the platform layer that need
// large system libraries (GTK for dialogs, libcurl for HTTP, and later
// windows, OpenGL, sound and video) are small shared modules of ours, loaded
// when the service is first used, so that a program that never shows a
// dialog or opens a connection does not load those libraries at all.
//
// A module "gtk" is the file libqgx_platform_gtk.so in the module folder.
// That folder is fixed when the program is built, relative to the program's
// own file (see qgx_use_backend_modules in cmake/QgxTargets.cmake), so it is
// never looked up through a search path, the environment or the current
// folder. A program built without that setting looks beside its own file.
#pragma once

#include <string>

namespace Platform {

// The folder that backend modules are loaded from (absolute, without a
// trailing slash); empty when the running program's file is unknown.
std::string BackendModuleFolder();

// The full path of module `name`'s file ("gtk" → <folder>/libqgx_platform_gtk.so).
std::string BackendModulePath(const char* name);

// The address of `entry`, a function that module `name` exports, loading the
// module on first use. Loaded modules stay loaded until the process ends.
// Null when the module cannot be loaded or lacks the entry; `error` (when
// given) then says why, naming the file.
void* FindBackendModuleEntry(const char* name, const char* entry, std::string* error = nullptr);

// Tests: loads modules from `folder` instead (empty: the built-in folder
// again). Modules already loaded from elsewhere are not used while it holds.
void SetBackendModuleFolderForTesting(const std::string& folder);

}  // namespace Platform
