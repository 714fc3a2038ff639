// The picture decoders of the host's standard codecs, reached through the
// decoder registry as a loader reaches them: every input is decoded from a
// stream that can seek and from one that cannot (read into memory by the
// registry), and the two must agree on the result and on every pixel.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "image_test_stream.h"
#include "platform/gfx/image_codec.h"

namespace ImageDecodeFuzz {

inline void Initialize() {
    MirelGL::RegisterStandardImageCodecs();
    // Pictures of at most 4 Mi pixels keep each run short; the rule is the
    // same as at the full limit.
    Platform::SetImageCodecPixelLimit(uint64_t{1} << 22);
}

// The pixels of the image's current buffer, packed, with its description.
inline std::vector<uint8_t> Snapshot(MirelGL::MGLImageObject* pImage) {
    using namespace MirelGL;
    std::vector<uint8_t> out;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    if (pImage->GetImageInfo(&info) != 0) {
        return out;
    }
    out.resize(12);
    std::memcpy(out.data(), &info.format, 4);
    std::memcpy(out.data() + 4, &info.width, 4);
    std::memcpy(out.data() + 8, &info.height, 4);
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockRead, nullptr));
    if (p == nullptr) {
        return out;
    }
    for (int32_t y = 0; y < info.height; ++y) {
        const uint8_t* row = p + int64_t{y} * info.pitchLine;
        out.insert(out.end(), row, row + int64_t{info.width} * info.pitchPixel);
    }
    pImage->UnlockBuffer(lockRead);
    return out;
}

inline int Run(const uint8_t* data, size_t size) {
    using namespace MirelGL;
    std::vector<uint8_t> bytes(data, data + size);
    ImageTest::Stream seekable(bytes, true);
    ImageTest::Stream pipe(bytes, false);
    MGLMultiImage a, b;
    const int ra = MGLImageDecoderManager::DecodeImage(&a, &seekable, 0);
    const int rb = MGLImageDecoderManager::DecodeImage(&b, &pipe, 0);
    if (ra != rb || Snapshot(&a) != Snapshot(&b)) {
        __builtin_trap();
    }
    if (ra != 0 && a.GetImageBuffer() != nullptr) {
        __builtin_trap();  // a failed decoding keeps no half picture
    }
    return 0;
}

}  // namespace ImageDecodeFuzz
