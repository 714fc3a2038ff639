// An in-memory stream for the image tests that can refuse to seek, as a pipe
// or a network stream does.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/system/s_test_memory_file.h"

namespace ImageTest {

class Stream : public s_test::MemoryFile {
public:
    bool m_bSeekable = true;
    int m_nSeeks = 0;

    Stream() = default;
    explicit Stream(std::vector<uint8_t> bytes, bool bSeekable = true)
        : s_test::MemoryFile(std::move(bytes)), m_bSeekable(bSeekable) {}

    bool IsSeekable() override { return m_bSeekable; }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        ++m_nSeeks;
        if (!m_bSeekable) {
            return m_nPos;
        }
        return s_test::MemoryFile::Seek(nOffset, nOrigin);
    }
};

// Installs empty registries for the life of a scope and puts the previous
// ones back (null when there were none).
struct Registries {
    MirelGL::MGLImageDecoderArray* pSavedDecoders =
        MirelGL::MGLImageDecoderManager::m_arrayImageDecoder;
    MirelGL::MGLImageEncoderArray* pSavedEncoders =
        MirelGL::MGLImageEncoderManager::m_arrayImageEncoder;
    MirelGL::MGLAudioDecoderArray* pSavedAudio =
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder;
    MirelGL::MGLImageDecoderArray decoders;
    MirelGL::MGLImageEncoderArray encoders;
    MirelGL::MGLAudioDecoderArray audio;
    Registries() {
        MirelGL::MGLImageDecoderManager::m_arrayImageDecoder = &decoders;
        MirelGL::MGLImageEncoderManager::m_arrayImageEncoder = &encoders;
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = &audio;
    }
    ~Registries() {
        MirelGL::MGLImageDecoderManager::m_arrayImageDecoder = pSavedDecoders;
        MirelGL::MGLImageEncoderManager::m_arrayImageEncoder = pSavedEncoders;
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = pSavedAudio;
    }
    Registries(const Registries&) = delete;
    Registries& operator=(const Registries&) = delete;
};

}  // namespace ImageTest
