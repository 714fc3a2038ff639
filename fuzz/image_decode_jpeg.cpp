// JPEG files through the decoder registry, from a seekable and from a
// non-seekable stream.
#include "image_decode_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ImageDecodeFuzz::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ImageDecodeFuzz::Run(data, size);
}
