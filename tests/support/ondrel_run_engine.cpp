// ondrel_run_engine: the script runner built for the tests with the engine
// classes (images, painting, compositions, ...) registered, with the
// host's PNG and JPEG codecs, and with the headless window and the silent
// audio backends chosen unless the test's
// environment names others. It is not installed: the engine classes' script
// cases run through it, as the system classes' cases run through ondrel_run.
#include <cstdlib>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/media/audio/mgl_media_audio_decoder.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"

// The engine classes, and the PNG and JPEG codecs as a host registers them.
#define QGX_ONDREL_REGISTER_CLASSES() OndrelEngineRegister()

namespace {

// Runs before main: the backends are chosen when first used.
const bool g_bOndrelEngineHeadless = [] {
    setenv("QGX_WINDOW_BACKEND", "headless", 0);
    setenv("QGX_AUDIO_BACKEND", "null", 0);
    return true;
}();

}  // namespace

static void OndrelEngineRegister() {
    Ondrel::odRegisterScriptEngineClasses();
    MirelGL::RegisterStandardImageCodecs();
    MirelGL::RegisterStandardAudioDecoders();
}

#include "ondrel/ondrel_run.cpp"
