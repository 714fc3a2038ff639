/*
 * Answers the host's link check with the fixed value 1.
 */
#include "common/composer_script/s3d_composer_script.h"

namespace MirelGL {

uint32_t S3DComposerScriptVersion() {
    return 1;
}

}  // namespace MirelGL
