// The host's standard picture codecs: PNG ("image/png", extension png) and
// JPEG ("image/jpeg" and "image/jpg", extensions jpg and jpeg) decoders and
// encoders over the platform's image codec service. They are not part of the
// engine library: a host (or a test, or a demonstration) registers them in
// the codec registries with RegisterStandardImageCodecs().
//
// Decoded pictures are 32-bit RGB images (bytes B, G, R, A); one with alpha
// keeps it straight (formatARGB with formatFlagNoProductOfAlpha), one
// without has format formatRGB and alpha 255. The encoders take any image
// the format converter reads.
#pragma once

#include <cstdint>

#include "common/image/mgl_codec_registry.h"

namespace MirelGL {

class MGLPngImageDecoder : public MGLImageDecoderInterface {
    VSL_DECLARE_DYNAMIC(MGLPngImageDecoder)
public:
    bool IsLoadableFileExtension(const char16_t* pwszExtension) override;
    bool IsLoadableMIMEType(const char16_t* pwszMIMEType) override;
    int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                    uint32_t nFlags) override;
};

class MGLJpegImageDecoder : public MGLImageDecoderInterface {
    VSL_DECLARE_DYNAMIC(MGLJpegImageDecoder)
public:
    bool IsLoadableFileExtension(const char16_t* pwszExtension) override;
    bool IsLoadableMIMEType(const char16_t* pwszMIMEType) override;
    int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                    uint32_t nFlags) override;
};

class MGLPngImageEncoder : public MGLImageEncoderInterface {
    VSL_DECLARE_DYNAMIC(MGLPngImageEncoder)
public:
    bool IsEncodableMIMEType(const char16_t* pwszMIMEType) override;
    int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                    const char16_t* pwszMIMEType, int32_t nQuality) override;
};

class MGLJpegImageEncoder : public MGLImageEncoderInterface {
    VSL_DECLARE_DYNAMIC(MGLJpegImageEncoder)
public:
    bool IsEncodableMIMEType(const char16_t* pwszMIMEType) override;
    // Quality 1 to 100 (outside: clamped).
    int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                    const char16_t* pwszMIMEType, int32_t nQuality) override;
};

// Appends the PNG and JPEG decoders and encoders to the registries, making
// the registries first when the host has none. Registering again adds
// nothing. Under the global lock.
void RegisterStandardImageCodecs();
// Takes the standard codecs out of the registries again, and the registries
// themselves when RegisterStandardImageCodecs made them and they are empty.
void UnregisterStandardImageCodecs();

}  // namespace MirelGL
