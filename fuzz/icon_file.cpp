// The icon file reader over arbitrary bytes, bitmaps and PNG images (through
// the standard PNG decoder): every image it returns has a side of 1 to 256
// pixels and exactly width × height pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/graphics/window/mgl_icon_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MirelGL::RegisterStandardImageCodecs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Platform::WindowIconImage> images;
    if (!MirelGL::mglReadIconFile(data, size, &images) && !images.empty()) {
        std::abort();
    }
    for (const Platform::WindowIconImage& image : images) {
        if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256 ||
            image.argb.size() != static_cast<size_t>(image.width) * image.height) {
            std::abort();
        }
    }
    return 0;
}
