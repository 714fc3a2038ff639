// The engine's backend modules: the parts of the platform layer that need
// large system libraries (GTK for dialogs, libcurl for HTTP, Xlib for
// windows, OpenGL, libpulse for sound, FFmpeg for video, libevdev for game
// devices) are small shared modules of ours, loaded when the service is
// first used, so that a program that never shows a dialog or opens a
// connection does not load those libraries at all.
//
// A module "gtk" is the file libqgx_platform_gtk.so. It is looked for in
// these folders, in turn, and loaded from the first that holds the file:
//   1. the folder of the program's own file;
//   2. the folder the program was built with, relative to its own file
//      (qgx_use_backend_modules in cmake/QgxTargets.cmake; "../lib" for the
//      programs of the build tree);
//   3. the installed layout relative to the program (<bin>/../lib/qgx when
//      the library is installed with its programs in <prefix>/bin);
//   4. the folder the installation the program was built against put the
//      modules into, as recorded at install time (the prefix given to
//      `cmake --install`; see cmake/QgxInstall.cmake);
//   5. the folder the modules are installed into (<prefix>/lib/qgx, fixed
//      when the library was configured).
// QGX_BACKEND_MODULE_DIR, when set and not empty, is searched alone instead
// (it is ignored in set-user-ID programs). The loader's own search path and
// the current folder are never used. A file that is found but cannot be
// loaded is an error: the search does not go on past it.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// The folders searched, in order (absolute, without a trailing slash, each
// once); empty when neither the variable nor the program's file is known.
std::vector<std::string> BackendModuleFolders();

// The full path of module `name`'s file in the first folder that holds it
// ("gtk" → <folder>/libqgx_platform_gtk.so); empty when none does.
std::string BackendModulePath(const char* name);

// The address of `entry`, a function that module `name` exports, loading the
// module on first use. Loaded modules stay loaded until the process ends.
// Null when the module cannot be loaded or lacks the entry; `error` (when
// given) then says why: the module's file name, the loader's reason and the
// folders searched.
void* FindBackendModuleEntry(const char* name, const char* entry, std::string* error = nullptr);

// Tests: loads modules from `folder` alone instead (empty: the ordinary
// search again). Modules already loaded from elsewhere are not used while it
// holds.
void SetBackendModuleFolderForTesting(const std::string& folder);

}  // namespace Platform
