// The codec registries: process-wide arrays of image decoders, image encoders
// and audio decoder prototypes that the host fills. The library only reads
// them; a missing array behaves as an empty one. Every lookup and walk runs
// under SSystem::g_csmutexGlobal, and the codecs themselves are called
// outside it, so a codec may take the lock or call back into the image model.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

// A picture reader that a host registers.
class QGX_EXPORT MGLImageDecoderInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLImageDecoderInterface)
public:
    MGLImageDecoderInterface() = default;
    ~MGLImageDecoderInterface() override = default;

    // True when this decoder reads files with the extension (no dot).
    virtual bool IsLoadableFileExtension(const char16_t* pwszExtension) = 0;
    // True when it reads the MIME type (which may be null).
    virtual bool IsLoadableMIMEType(const char16_t* pwszMIMEType) = 0;
    // Decodes the stream from its position into the image, creating its
    // buffers through the image interface; 0 on success.
    virtual int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                            uint32_t nFlags) = 0;
};

// A picture writer that a host registers.
class QGX_EXPORT MGLImageEncoderInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLImageEncoderInterface)
public:
    MGLImageEncoderInterface() = default;
    ~MGLImageEncoderInterface() override = default;

    virtual bool IsEncodableMIMEType(const char16_t* pwszMIMEType) = 0;
    // Writes the image to the stream; 0 on success. Quality runs from 0 to
    // 100 for lossy formats.
    virtual int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                            const char16_t* pwszMIMEType, int32_t nQuality) = 0;
};

// A sound-file reader. The registered entries are prototypes that make the
// decoders; the audio subsystem derives the decoding operations (format,
// length, seeking, decoding) after these four. A decoder is deleted through
// its virtual destructor.
class QGX_EXPORT MGLAudioDecoderInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLAudioDecoderInterface)
public:
    MGLAudioDecoderInterface() = default;
    ~MGLAudioDecoderInterface() override = default;

    // True when decoders of this kind read files with the extension.
    virtual bool IsLoadableFileExtension(const char16_t* pwszExtension) = 0;
    // A new decoder of the same kind, owned by the caller (null: none).
    virtual MGLAudioDecoderInterface* NewDecoder() = 0;
    // 0 when the decoder opened the file or the stream.
    virtual int OpenFile(const char16_t* pwszPath, uint32_t nFlags) = 0;
    virtual int OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) = 0;
};

using MGLImageDecoderArray = SSystem::SObjectArray<MGLImageDecoderInterface>;
using MGLImageEncoderArray = SSystem::SObjectArray<MGLImageEncoderInterface>;
using MGLAudioDecoderArray = SSystem::SObjectArray<MGLAudioDecoderInterface>;

class QGX_EXPORT MGLImageDecoderManager {
public:
    // The registry; null until a host sets it.
    static MGLImageDecoderArray* m_arrayImageDecoder;

    // The most a stream that cannot seek may hold: it is read into memory
    // before decoding, and a longer one is refused (256 MiB; a host or a
    // test may set another limit).
    static constexpr uint64_t kMaxUnseekableBytes = uint64_t{256} << 20;
    static uint64_t m_nMaxUnseekableBytes;

    // The first decoder that takes the extension or the MIME type; null when
    // none does or there is no registry.
    static MGLImageDecoderInterface* FindDecoderByExtension(const char16_t* pwszExtension);
    static MGLImageDecoderInterface* FindDecoderByMIMEType(const char16_t* pwszMIMEType);
    // Tries every registered decoder in order, the stream set back to where
    // decoding started after each failure; 0 at the first success, 1 when
    // all fail. A stream that cannot seek is decoded from an in-memory copy.
    static int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                           uint32_t nFlags);
};

class QGX_EXPORT MGLImageEncoderManager {
public:
    static MGLImageEncoderArray* m_arrayImageEncoder;

    static MGLImageEncoderInterface* FindEncoder(const char16_t* pwszMIMEType);
    // Encodes with the encoder of the type (null: "image/x-zri", the engine's
    // own format); 1 when no encoder takes the type, else the encoder's
    // result. A stream that cannot seek receives the whole encoded file
    // after a successful encoding into memory.
    static int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                           const char16_t* pwszMIMEType, int32_t nQuality);
};

class QGX_EXPORT MGLAudioDecoderManager {
public:
    static MGLAudioDecoderArray* m_arrayAudioDecoder;

    // A new decoder from the first entry that takes the extension; null
    // otherwise.
    static MGLAudioDecoderInterface* FindDecoderByExtension(const char16_t* pwszExtension);
    // A decoder opened on the path: first the entry that takes the path's
    // extension, then every entry in order; null when none opens it.
    static MGLAudioDecoderInterface* CreateDecoder(const char16_t* pwszPath, uint32_t nFlags);
    // A decoder opened on the stream: every entry in order, the stream set
    // back after each failure; null when none opens it.
    static MGLAudioDecoderInterface* CreateDecoder(SSystem::SFileInterface* pStream,
                                                   uint32_t nFlags);
};

// The MIME type a null type stands for when encoding.
inline constexpr char16_t kDefaultImageMIMEType[] = u"image/x-zri";

}  // namespace MirelGL
