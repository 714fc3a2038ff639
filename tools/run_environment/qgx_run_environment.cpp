// qgx-run-environment: starts an application through the environment VM.
//
//   qgx-run-environment [-v] [--capture PNG] [--click X,Y,MS]... [--close MS]
//                       [--renderer NAME] ENVIRONMENT [ARGUMENT...]
//
//   -v  shows the library's debug output on the standard error (the
//       start-up's steps, plug-ins, fonts and archives that failed to load)
//   --capture PNG  writes the last picture of the application's first window
//       to PNG when the application ends (with -v, the time from the start to
//       its first picture goes to the standard error)
//   --click X,Y,MS  clicks the left button at client position X,Y of that
//       window MS milliseconds after its first picture (headless window
//       backend only: on a display, the desktop's tools click)
//   --close MS  closes that window MS milliseconds after its first picture,
//       as its close button does (an application that runs until its window
//       is closed then ends). On the headless window backend, where no one
//       can close a window, it is closed 30 s after its first picture
//       unless --close says otherwise; on a display, only with --close
//   --renderer NAME  draws the application's windows with "software" (the
//       default) or "opengl" (an off-screen OpenGL context per window, its
//       frames read back and shown like the software renderer's); without
//       it, the environment variable QGX_RENDERER chooses the same way
//
// Every binding library's natives are registered (system, image, graphics,
// media, application), the host's PNG and JPEG codecs, the Ondrel script
// classes and "Ondrel::RunScript", so that a main module finds every native
// that is built, and a script that the module starts finds every class.
//
// The environment file is read (the save directory, the mounted folders and
// archives, the plug-ins, the fonts, sound and OpenGL settings, the VM
// settings), the start-up sequence runs (update check, pending files,
// requirements), the main module that the file's "src" names is loaded
// (through the mounted archives and folders) and compiled to native code when
// the file's "vm" element enables the compiler, and its static initialiser
// and main function run. Main gets the arguments joined by single spaces as
// its text.
//
// The exit status is the low 8 bits of main's result (1 when a picture was
// asked for and none could be written). A start-up step that
// fails or is declined, a main module that cannot be loaded, and a static
// initialiser or main that fails give 1 and one line on the standard error;
// a wrong command line gives 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_window_producer.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/media/audio/mgl_media_audio_decoder.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "platform/core/debug_output.h"
#include "run_environment/run_script_native.h"
#include "run_environment/window_recorder.h"

namespace {

const char* const kUsage =
    "usage: qgx-run-environment [-v] [--capture PNG] [--click X,Y,MS]... [--close MS]\n"
    "                           [--renderer NAME] ENVIRONMENT [ARGUMENT...]\n"
    "\n"
    "  -v               show the library's debug output on the standard error\n"
    "  --capture PNG    write the last picture of the application's first window to PNG\n"
    "  --click X,Y,MS   click at X,Y of that window MS ms after its first picture\n"
    "                   (headless window backend only)\n"
    "  --close MS       close that window MS ms after its first picture (headless\n"
    "                   window backend: 30000 when not given, as no one can close it)\n"
    "  --renderer NAME  draw the windows with 'software' (the default) or 'opengl'\n"
    "                   (QGX_RENDERER chooses the same way when this is not given)\n"
    "\n"
    "Runs the application that the environment file describes: its main module's\n"
    "static initialiser and main (main gets the ARGUMENTs joined by spaces). The exit\n"
    "status is the low 8 bits of main's result; 1 when the start fails.\n";

int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-run-environment: %s (qgx-run-environment --help shows the usage)\n",
                 strText.c_str());
    return 2;
}

std::string Narrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

int Fail(const char* pszEnvironment, const std::string& strText) {
    std::fprintf(stderr, "qgx-run-environment: %s: %s\n", pszEnvironment, strText.c_str());
    return 1;
}

// "X,Y,MS" with X and Y within 0..32767 and MS within 0..3600000.
bool ParseClick(const char* pszText, WindowRecorder::Click* pClick) {
    long values[3] = {};
    const char* p = pszText;
    for (int i = 0; i < 3; ++i) {
        char* pEnd = nullptr;
        if (*p < '0' || *p > '9') {
            return false;
        }
        values[i] = std::strtol(p, &pEnd, 10);
        if (pEnd == p || *pEnd != (i < 2 ? ',' : 0)) {
            return false;
        }
        p = pEnd + (i < 2 ? 1 : 0);
    }
    if (values[0] > 32767 || values[1] > 32767 || values[2] > 3600000) {
        return false;
    }
    *pClick = {int32_t(values[0]), int32_t(values[1]), uint32_t(values[2])};
    return true;
}

// "MS" within 0..3600000.
bool ParseCloseTime(const char* pszText, int64_t* pMs) {
    if (*pszText < '0' || *pszText > '9') {
        return false;
    }
    char* pEnd = nullptr;
    const long n = std::strtol(pszText, &pEnd, 10);
    if (*pEnd != 0 || n > 3600000) {
        return false;
    }
    *pMs = n;
    return true;
}

// The time after the first picture at which a headless run closes the
// application's window when --close is not given: longer than an
// application that ends on its own is given (the sample game's frames=N run
// gives up after 20 s).
constexpr int64_t kHeadlessCloseMs = 30000;

// Whether the windows will be headless: QGX_WINDOW_BACKEND=headless, or no
// backend asked for and no display (read without starting the backend, so
// that an application without windows never starts one).
bool WindowsAreHeadless() {
    const char* pszWanted = std::getenv("QGX_WINDOW_BACKEND");
    if (pszWanted != nullptr && pszWanted[0] != 0) {
        return std::strcmp(pszWanted, "headless") == 0;
    }
    const char* pszDisplay = std::getenv("DISPLAY");
    return pszDisplay == nullptr || pszDisplay[0] == 0;
}

// Every native and class an application may use.
void RegisterEverything() {
    vcsRegisterSystemBindings();
    vcsRegisterImageBindings();
    vcsRegisterGraphicsBindings();
    vcsRegisterMediaBindings();
    vcsRegisterAppBindings();
    RegisterRunScriptNative();
    MirelGL::RegisterStandardImageCodecs();
    MirelGL::RegisterStandardAudioDecoders();
    Ondrel::odRegisterScriptEngineClasses();
}

}  // namespace

int main(int argc, char** argv) {
    NoteProgramStart();
    bool bVerbose = false;
    std::string capturePath;
    std::vector<WindowRecorder::Click> clicks;
    int64_t nCloseAfterMs = WindowRecorder::kNoClose;
    bool bCloseGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* pArg = argv[i];
        if (std::strcmp(pArg, "--") == 0) {
            ++i;
            break;
        }
        if (pArg[0] != '-' || pArg[1] == 0) {
            break;
        }
        if (std::strcmp(pArg, "-v") == 0) {
            bVerbose = true;
        } else if (std::strcmp(pArg, "--capture") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == 0) {
                return UsageError("--capture needs a PNG file");
            }
            capturePath = argv[++i];
        } else if (std::strcmp(pArg, "--click") == 0) {
            WindowRecorder::Click click;
            if (i + 1 >= argc || !ParseClick(argv[i + 1], &click)) {
                return UsageError("--click needs X,Y,MS (three non-negative numbers)");
            }
            clicks.push_back(click);
            ++i;
        } else if (std::strcmp(pArg, "--close") == 0) {
            if (i + 1 >= argc || !ParseCloseTime(argv[i + 1], &nCloseAfterMs)) {
                return UsageError("--close needs MS (a number of milliseconds up to 3600000)");
            }
            bCloseGiven = true;
            ++i;
        } else if (std::strcmp(pArg, "--renderer") == 0) {
            MirelGL::MGLWindowRenderer renderer = MirelGL::MGLWindowRenderer::software;
            if (i + 1 >= argc || !MirelGL::mglParseWindowRenderer(argv[i + 1], &renderer)) {
                return UsageError("--renderer needs 'software' or 'opengl'");
            }
            MirelGL::mglSetWindowRenderer(renderer);
            ++i;
        } else if (std::strcmp(pArg, "-h") == 0 || std::strcmp(pArg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return UsageError(std::string("unknown option '") + pArg + "'");
        }
    }
    if (i >= argc) {
        return UsageError("no ENVIRONMENT given");
    }
    const char* pszEnvironment = argv[i++];
    std::string argument;
    for (; i < argc; ++i) {
        if (!argument.empty()) {
            argument += ' ';
        }
        argument += argv[i];
    }
    if (!bVerbose) {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    }
    RegisterEverything();
    SSystem::SFile* pFile =
        SSystem::SFile::OpenPlainFile(SSystem::SString(pszEnvironment), SSystem::SFILE_OPEN_READ);
    if (pFile == nullptr) {
        return Fail(pszEnvironment, "cannot open the environment file");
    }
    int nStatus = 0;
    {
        VCSMirel2::EnvironmentVM vm;
        const int nStart = vm.Initialize(pFile, nullptr);
        delete pFile;
        if (nStart != 0) {
            const std::string text = Narrow(vm.GetErrorText());
            return Fail(pszEnvironment, !text.empty() ? text
                                                      : "the start-up stopped (result " +
                                                            std::to_string(nStart) + ")");
        }
        // The native code compiler is registered only when the environment
        // enables it ("vm" element, jit_compiler): the standard VM compiles
        // every module it attaches whenever a compiler is registered.
        if (vm.IsEnabledMirel2JITCompiler()) {
            vcsJitInstall();
        }
        if (vm.LoadMainModule(nullptr) != 0) {
            return Fail(pszEnvironment, Narrow(vm.GetErrorText()));
        }
        if (!bCloseGiven && WindowsAreHeadless()) {
            nCloseAfterMs = kHeadlessCloseMs;
        }
        WindowRecorder recorder(capturePath, clicks, bVerbose, nCloseAfterMs);
        recorder.Start();
        const int nStatic = vm.StaticInitialize();
        if (nStatic != 0) {
            recorder.Finish();
            return Fail(pszEnvironment,
                        "the static initialiser failed (result " + std::to_string(nStatic) + ")");
        }
        const int nMain = vm.Main(SSystem::SString(argument.c_str()));
        const bool bCaptured = recorder.Finish();
        if (nMain != 0) {
            return Fail(pszEnvironment, "main failed");
        }
        VCSMirel2::Context* pContext = vm.GetMainThread()->GetThreadContext();
        nStatus = int(pContext->regs[VCSMirel2Processor::REG_ACC] & 0xFF);
        if (!bCaptured) {
            nStatus = 1;
        }
        vm.Shutdown();
    }
    return nStatus;
}
