// Feeds arbitrary bytes to the PSD reader: every layer and the merged image
// are read; an image that is made has the layer's (or the canvas') size, its
// pixels are bounded by the input (two PackBits bytes fill at most 129), and
// the descriptions stay inside the reader's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/image/mgl_multi_image.h"
#include "common/image/psd/mgl_psd_reader.h"
#include "s_test_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    s_test::MemoryFile stream(std::vector<uint8_t>(data, data + size));
    PSD::FileReader reader;
    if (reader.Open(&stream) != 0) {
        return 0;
    }
    const uint32_t n = reader.GetLayerCount();
    for (int32_t i = -1; i < static_cast<int32_t>(n) && i < 64; ++i) {
        MirelGL::MGLMultiImage image;
        PSD::LayerInfo info;
        const bool bLayer = i >= 0;
        if (bLayer) {
            if (reader.GetLayerInfo(&info, i) != 0 || info.nChannelCount > PSD::kMaxLayerChannels ||
                info.nTransparency > 256) {
                std::abort();
            }
        }
        if (reader.ReadLayerImage(&image, i) != 0 || image.GetImageBuffer() == nullptr) {
            continue;
        }
        const int32_t w = bLayer ? info.nWidth : static_cast<int32_t>(reader.GetHeader().nWidth);
        const int32_t h = bLayer ? info.nHeight : static_cast<int32_t>(reader.GetHeader().nHeight);
        if (image.GetImageWidth() != w || image.GetImageHeight() != h || w > PSD::kMaxLayerSide ||
            h > PSD::kMaxLayerSide || uint64_t(uint32_t(w)) * uint32_t(h) > uint64_t{65} * size) {
            std::abort();
        }
    }
    uint8_t row[300];
    PSD::DecodePackBitsRow(row, sizeof(row), data, static_cast<uint32_t>(size));
    return 0;
}
