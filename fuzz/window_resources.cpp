// Cursors and icons of a resource image over arbitrary bytes: group
// resources under a text and an identifier, and the images they list. Every
// image read has a side of 1 to 256 pixels and exactly width × height
// pixels, and a cursor's hot spot lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/graphics/window/mgl_window_resources.h"

namespace {

void CheckResourceImage(const Platform::WindowIconImage& image) {
    if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256 ||
        image.argb.size() != static_cast<size_t>(image.width) * image.height) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MirelGL::RegisterStandardImageCodecs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) {
        return 0;
    }
    EMemoryFile file;
    file.Create(static_cast<uint32_t>(size));
    if (size != 0 && file.Write(data, static_cast<uint32_t>(size)) != size) {
        return 0;
    }
    for (const char* name : {"CURSOR", "#1"}) {
        Platform::WindowCursorImage cursor;
        if (MirelGL::mglReadResourceCursor(&file, name, &cursor)) {
            CheckResourceImage({cursor.width, cursor.height, cursor.argb});
            if (cursor.xHot < 0 || cursor.xHot >= cursor.width || cursor.yHot < 0 ||
                cursor.yHot >= cursor.height) {
                std::abort();
            }
        }
        std::vector<Platform::WindowIconImage> images;
        if (MirelGL::mglReadResourceIcon(&file, name, &images)) {
            if (images.empty()) {
                std::abort();
            }
            for (const Platform::WindowIconImage& image : images) {
                CheckResourceImage(image);
            }
        }
    }
    return 0;
}
