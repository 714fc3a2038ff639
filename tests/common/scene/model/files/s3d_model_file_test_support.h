// Support of the model file tests: a growing in-memory file (optionally
// refusing writes past a limit), a fake image codec that records its calls,
// and a small model to save.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_file_interface.h"

namespace model_file_test {

using namespace MirelGL;

// A file in memory that grows with what is written; writes past the limit
// fall short.
class MemoryFile : public SSystem::SFileInterface {
public:
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    // An absolute offset in the file, not a count per call. The default leaves writes unrestricted
    // in practice.
    uint64_t limit = UINT64_MAX;

    MemoryFile() = default;
    explicit MemoryFile(std::vector<uint8_t> b) : bytes(std::move(b)) {}

    uint32_t Read(void* p, uint32_t n) override {
        // A position at or past the end gives nothing to read, so the subtraction is done only
        // when it cannot wrap around.
        const uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
        const uint32_t k = n < left ? n : static_cast<uint32_t>(left);
        if (k != 0) {
            std::memcpy(p, bytes.data() + position, k);
        }
        position += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        uint64_t k = n;
        // Only the part that fits under the limit is written. With limit 10, position 8 and n 4,
        // the end would be 12, so k becomes 2 and the caller gets 2 back. Savers must compare the
        // result with n to notice.
        if (position + k > limit) {
            k = limit > position ? limit - position : 0;
        }
        // Grow before copying, because the copy goes straight into the vector's storage. If Seek
        // has moved past the end, the gap is filled with zeros.
        if (position + k > bytes.size()) {
            bytes.resize(position + k);
        }
        if (k != 0) {
            std::memcpy(bytes.data() + position, p, k);
        }
        position += k;
        return static_cast<uint32_t>(k);
    }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return bytes.size(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        // An origin that is neither current nor end counts from the start of the file.
        int64_t base = nOrigin == SSystem::SFILE_SEEK_CURRENT ? static_cast<int64_t>(position)
                       : nOrigin == SSystem::SFILE_SEEK_END   ? static_cast<int64_t>(bytes.size())
                                                              : 0;
        const int64_t p = base + nOffset;
        // A target before the start is clamped to 0, while one past the end is kept as it is.
        // Reads there return 0.
        position = p < 0 ? 0 : static_cast<uint64_t>(p);
        return position;
    }
    uint64_t GetPosition() override { return position; }
    int SetEndOfFile() override {
        // Cuts or extends the file to the current position. The position itself stays put.
        bytes.resize(position);
        return 0;
    }
};

// An image codec for one MIME type: encoding writes "IMG" and the width
// and height bytes; decoding reads them back into a 32-bit image. Every
// call is logged.
class FakeImageCodec {
public:
    class Decoder : public MGLImageDecoderInterface {
    public:
        FakeImageCodec* m_pOwner;
        explicit Decoder(FakeImageCodec* p) : m_pOwner(p) {}
        // File extensions are refused, so this decoder can be picked by MIME type alone.
        bool IsLoadableFileExtension(const char16_t*) override { return false; }
        bool IsLoadableMIMEType(const char16_t* pwsz) override {
            return pwsz != nullptr && m_pOwner->m_mime == pwsz;
        }
        int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                        uint32_t) override {
            // Logged before the stream is checked, so a decode that fails is recorded too.
            m_pOwner->m_log.push_back("decode");
            uint8_t b[5] = {};
            // Both a short read and a wrong signature give the result 1, and the image is left
            // untouched.
            if (pStream->Read(b, 5) != 5 || std::memcmp(b, "IMG", 3) != 0) {
                return 1;
            }
            MGLImageBufferInfo info;
            mglInitImageBufferInfo(&info);
            info.format = formatARGB;
            info.depth = 32;
            info.width = b[3];
            info.height = b[4];
            // Only the size survives a round trip. No pixels are stored, so tests should compare
            // dimensions and the log, not image content.
            return pImage->CreateBuffer(&info, 0, 1, 0);
        }
    };
    class Encoder : public MGLImageEncoderInterface {
    public:
        FakeImageCodec* m_pOwner;
        explicit Encoder(FakeImageCodec* p) : m_pOwner(p) {}
        bool IsEncodableMIMEType(const char16_t* pwsz) override {
            return pwsz != nullptr && m_pOwner->m_mime == pwsz;
        }
        int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage, const char16_t*,
                        int32_t) override {
            m_pOwner->m_log.push_back("encode");
            MGLImageBufferInfo info;
            pImage->GetImageInfo(&info);
            // One byte holds each dimension, so keep test images at 255 or less in both
            // directions. A width of 300 would be stored as 44.
            const uint8_t b[5] = {'I', 'M', 'G', static_cast<uint8_t>(info.width),
                                  static_cast<uint8_t>(info.height)};
            // A file that reaches its limit here makes the encoder fail with 1, which lets a test
            // follow a write error out of an image.
            return pStream->Write(b, 5) == 5 ? 0 : 1;
        }
    };

    // Registers a decoder and an encoder for the type in front of the
    // registries (made for the test when there are none).
    explicit FakeImageCodec(const std::u16string& mime) : m_mime(mime) {
        // The previous registry pointers, null or not, are kept for the destructor. With several
        // codecs alive, destroy them in reverse order of creation, or an older registry pointer is
        // put back too early.
        m_pSavedDecoders = MGLImageDecoderManager::m_arrayImageDecoder;
        m_pSavedEncoders = MGLImageEncoderManager::m_arrayImageEncoder;
        m_decoders.Add(new Decoder(this));
        m_encoders.Add(new Encoder(this));
        // From here until destruction the global registries are the member arrays. The object must
        // outlive each load or save that looks up a codec.
        MGLImageDecoderManager::m_arrayImageDecoder = &m_decoders;
        MGLImageEncoderManager::m_arrayImageEncoder = &m_encoders;
    }
    ~FakeImageCodec() {
        MGLImageDecoderManager::m_arrayImageDecoder = m_pSavedDecoders;
        MGLImageEncoderManager::m_arrayImageEncoder = m_pSavedEncoders;
    }
    // Copying is barred because the registries point at this object's arrays, and the decoder and
    // encoder hold its address.
    FakeImageCodec(const FakeImageCodec&) = delete;
    FakeImageCodec& operator=(const FakeImageCodec&) = delete;

    std::u16string m_mime;
    // Holds "decode" and "encode" in call order, for tests to compare with the order they expect.
    std::vector<std::string> m_log;

private:
    MGLImageDecoderArray m_decoders;
    MGLImageEncoderArray m_encoders;
    MGLImageDecoderArray* m_pSavedDecoders;
    MGLImageEncoderArray* m_pSavedEncoders;
};

// A 32-bit image of the size.
inline MGLImage* MakeTexture(int32_t w, int32_t h) {
    auto* p = new MGLImage();
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = w;
    info.height = h;
    p->CreateBuffer(&info, 0, 1, 0);
    return p;
}

// Writes from the file's current position and returns the saver's result, where 0 is success. A
// MIME type is handed to the saver only when given; null leaves the saver's own setting.
inline int SaveTo(S3DModelBuffer& model, MemoryFile& file, const char16_t* pwszImage = nullptr) {
    S3DStdModelSaver saver;
    if (pwszImage != nullptr) {
        saver.SetImageMIMEType(pwszImage, nullptr);
    }
    return saver.SaveModel(&file, &model);
}

// Loads from a private copy of the bytes, read from offset 0, so one saved vector can be loaded
// repeatedly.
inline int LoadFrom(S3DModelBuffer& model, const std::vector<uint8_t>& bytes) {
    MemoryFile file(bytes);
    S3DStdModelLoader loader;
    return loader.LoadModel(&model, &file);
}

}  // namespace model_file_test
