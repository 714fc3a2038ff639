// Tone-table files from outside: random chunk files read into a tone
// filter. A read that fails keeps the tables it had; a read that succeeds
// leaves each table the identity or a prefix of a record over the identity.
// The filter is then applied to a small image in every form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/sprite/mglx_sprite_filters.h"
#include "common/image/mgl_image.h"
#include "s_test_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MirelGL::MGLSpriteFilterTone filter;
    filter.MakeToneTables(40, 40, 40, 40, 0, 0);
    uint8_t before[4][256];
    for (uint32_t t = 0; t < 4; ++t) {
        std::memcpy(before[t], filter.GetTable(t), 256);
    }
    s_test::MemoryFile file(std::vector<uint8_t>(data, data + size));
    if (filter.ReadToneTable(&file) != 0) {
        for (uint32_t t = 0; t < 4; ++t) {
            if (std::memcmp(before[t], filter.GetTable(t), 256) != 0) {
                std::abort();  // a failed read changed the tables
            }
        }
        return 0;
    }
    MirelGL::MGLImage image;
    if (image.CreateImage(4, 2, MirelGL::formatARGB, 32, 0, 1, 0) != 0) {
        return 0;
    }
    for (int32_t v : {0, 128, 300}) {
        filter.SetFilterParameters(v, 0);
        filter.ApplyFilter(nullptr, &image);
    }
    return 0;
}
