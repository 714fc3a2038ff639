// A program of a game maker's kind for the backend-module tests: built
// without a module folder of its own, so that a copy of it anywhere looks
// for the modules as an installed program does.
//
//   backend_module_probe module NAME ENTRY   prints "loaded FILE" (the file
//                                            the entry came from) or
//                                            "error TEXT", exit 0 or 1
//   backend_module_probe window              makes a window of the service
//                                            that the environment chooses;
//                                            prints "window BACKEND" or
//                                            "error TEXT", exit 0 or 1
//   backend_module_probe audio               opens the sound output that the
//                                            environment chooses; prints
//                                            "audio opened" or "error TEXT"
//   backend_module_probe folders             prints the folders searched,
//                                            one a line
//
// The library's debug output goes to the standard error, as in any program.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/audio/audio_device.h"
#include "platform/core/backend_module.h"
#include "platform/ui/window_service.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "module") == 0) {
        std::string error;
        void* entry = Platform::FindBackendModuleEntry(argv[2], argv[3], &error);
        Dl_info info{};
        if (entry == nullptr || ::dladdr(entry, &info) == 0 || info.dli_fname == nullptr) {
            std::printf("error %s\n", error.c_str());
            return 1;
        }
        std::printf("loaded %s\n", info.dli_fname);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "window") == 0) {
        Platform::NativeWindowParams params;
        params.className = "probe";
        params.title = "probe";
        params.client = {0, 0, 64, 48};
        std::string error;
        Platform::WindowHandle window = Platform::CreateNativeWindow(params, &error);
        if (window == nullptr) {
            std::printf("error %s\n", error.c_str());
            return 1;
        }
        std::printf("window %s\n", Platform::ActiveWindowBackendName());
        Platform::DestroyNativeWindow(window);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "audio") == 0) {
        std::string error;
        auto output =
            Platform::OpenAudioOutput({44100, 2, 16, Platform::AudioSampleKind::Integer}, &error);
        if (output == nullptr) {
            std::printf("error %s\n", error.c_str());
            return 1;
        }
        std::printf("audio opened\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "folders") == 0) {
        for (const std::string& folder : Platform::BackendModuleFolders()) {
            std::printf("%s\n", folder.c_str());
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: backend_module_probe module NAME ENTRY | window | audio | folders\n");
    return 2;
}
