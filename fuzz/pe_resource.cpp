// The executable resource reader over arbitrary bytes: opening the image,
// selecting resources by text and identifier, and reading and seeking in
// the window must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive_fuzz_input.h"
#include "common/base/archive/exe_image_file.h"

// Opens one image over the whole input, then walks all 27 combinations of type, name and language
// on that same object, so the checks always concern the window of the latest successful open. An
// image or a resource that will not open is a normal outcome; only a size, a byte total or a
// position that breaks its bound aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EMemoryFile source;
    archive_fuzz::LoadInput(source, data, size);
    EXEImageFileObject image;
    if (image.OpenPEImageFile(&source) != nullptr) {
        return 0;
    }
    if (image.GetHeaderCopySize() > size) {
        std::abort();
    }
    const char* const types[] = {"RT_RCDATA", vslResourceId(10), vslResourceId(3)};
    const char* const names[] = {"IDR_ARCHIVE", vslResourceId(1), vslResourceId(7)};
    const uint16_t languages[] = {0, 1041, 1033};
    std::vector<uint8_t> buffer(4096);
    for (const char* pszType : types) {
        for (const char* pszName : names) {
            for (uint16_t nLanguage : languages) {
                if (image.OpenResource(pszType, pszName, nLanguage) != nullptr) {
                    continue;
                }
                // Added in 64 bits, as a start of 0xFFFFFFF0 and a length of 0x20 would wrap to
                // 0x10 in 32 bits and pass.
                uint64_t nEnd = uint64_t(image.GetWindowStart()) + image.GetLength();
                if (nEnd > size) {
                    std::abort();
                }
                uint64_t nRead = 0;
                for (uint32_t n; (n = image.Read(buffer.data(), uint32_t(buffer.size()))) != 0;) {
                    nRead += n;
                }
                if (nRead != image.GetLength()) {
                    std::abort();
                }
                // In a window shorter than 7 bytes this aims before the start; the position must
                // still end within the length.
                image.Seek(-7, VSL_FILE_END);
                image.Read(buffer.data(), 100);
                if (image.Seek(1, VSL_FILE_CURRENT) > image.GetLength()) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
