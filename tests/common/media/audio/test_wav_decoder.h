// The tests' own audio decoder: PCM WAV over the platform's RIFF reader,
// blocks of 4096 frames. A log records what the decoders opened and where
// they were asked to seek.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/media/audio/mgl_audio_decoding_player.h"
#include "platform/audio/wav_file.h"

namespace qgx_test {

// Shared between the test and whichever threads run the decoders, so its fields are accessed under
// the mutex.
struct WavDecoderLog {
    std::mutex mutex;
    std::vector<int64_t> seeks;
    // Good for comparing identity only: OpenStream may delete the stream right after recording it.
    SSystem::SFileInterface* pOpened = nullptr;
    uint64_t nOpenedLength = 0;
    // Negative means no lie, so 0 can be reported as a false length too.
    int64_t nLieTotal = -1;  // a total length to report instead of the real one
    MirelGL::MGLMediaOptionalInfo info;
    // Called after each seek is logged, on the thread that seeks (outside
    // the log's mutex).
    std::function<void()> onSeek;
};

// One log for the whole process, which is how a test sees decoders it did not create itself.
inline WavDecoderLog& DecoderLog() {
    static WavDecoderLog log;
    return log;
}

// Opening loads the whole file into memory and parses its header. DecodeNext then copies one block
// at the current frame, and ReadDecodedBuffer serves bytes from that block.
class TestWavDecoder : public MirelGL::MGLAudioDecoder {
public:
    bool IsLoadableFileExtension(const char16_t* pwszExtension) override {
        return pwszExtension != nullptr && std::u16string(pwszExtension) == u"wav";
    }
    MirelGL::MGLAudioDecoderInterface* NewDecoder() override { return new TestWavDecoder; }
    // Each character is narrowed to one byte, so paths must be ASCII. Unlike OpenStream, this
    // leaves no trace in the log.
    int OpenFile(const char16_t* pwszPath, uint32_t) override {
        std::string path;
        for (const char16_t* p = pwszPath; *p != 0; ++p)
            path.push_back(char(*p));
        std::ifstream in(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return Parse();
    }
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) override {
        const uint64_t n = pStream->GetLength();
        {
            std::lock_guard<std::mutex> lock(DecoderLog().mutex);
            DecoderLog().pOpened = pStream;
            DecoderLog().nOpenedLength = n;
        }
        m_bytes.resize(size_t(n));
        // Shrinks the buffer to what was really read, so a short read leaves no zero bytes at the
        // end to be parsed as sound.
        m_bytes.resize(pStream->Read(m_bytes.data(), uint32_t(n)));
        // With this flag the decoder owns the stream. The bytes are already copied, so it is
        // deleted whether or not parsing succeeds.
        if (nFlags & flagDeleteStream)
            delete pStream;
        return Parse();
    }
    int Close() override {
        m_bytes.clear();
        return 0;
    }
    int GetFormat(MirelGL::MGLSoundFormat& f) override {
        f = {0, m_info.format.rate, m_info.format.channels, m_info.format.bits};
        return 0;
    }
    // Flags and loop points come from the log, not the file, so a test can set them without
    // writing them into a WAV.
    int GetOptinalInfo(MirelGL::MGLMediaOptionalInfo& info) override {
        std::lock_guard<std::mutex> lock(DecoderLog().mutex);
        info.m_nFlags = DecoderLog().info.m_nFlags;
        info.m_nLoopStart = DecoderLog().info.m_nLoopStart;
        info.m_nLoopEnd = DecoderLog().info.m_nLoopEnd;
        return 0;
    }
    int64_t GetTotalLength() override {
        std::lock_guard<std::mutex> lock(DecoderLog().mutex);
        // Only the reported length changes; DecodeNext still stops at the file's real end.
        return DecoderLog().nLieTotal >= 0 ? DecoderLog().nLieTotal : int64_t(m_info.frames);
    }
    int SeekPosition(int64_t n) override {
        std::function<void()> onSeek;
        {
            std::lock_guard<std::mutex> lock(DecoderLog().mutex);
            DecoderLog().seeks.push_back(n);
            // Copied under the lock and called after it is released: the mutex is not recursive,
            // so a callback that reads the log would otherwise deadlock. The callback runs before
            // the position moves.
            onSeek = DecoderLog().onSeek;
        }
        if (onSeek)
            onSeek();
        // The log keeps the position as asked, while decoding uses the clamped one: -5 becomes 0,
        // and anything past the end becomes the end, where DecodeNext returns 0.
        m_nPosition = uint64_t(std::clamp<int64_t>(n, 0, int64_t(m_info.frames)));
        return 0;
    }
    uint32_t DecodeNext() override {
        // A 10000-frame file gives blocks of 4096, 4096 and 1808 frames, then 0. The unsigned
        // subtraction cannot wrap because the position never exceeds the frame count.
        const uint64_t n = std::min<uint64_t>(4096, m_info.frames - m_nPosition);
        const uint32_t fb = m_info.format.FrameBytes();
        m_block.assign(m_bytes.begin() + ptrdiff_t(m_info.dataOffset + m_nPosition * fb),
                       m_bytes.begin() + ptrdiff_t(m_info.dataOffset + (m_nPosition + n) * fb));
        m_nPosition += n;
        return uint32_t(m_block.size());
    }
    // Reading does not consume the block: the caller advances nOffset itself and gets 0 at the
    // block's end.
    uint32_t ReadDecodedBuffer(void* p, uint32_t nBytes, uint32_t nOffset) override {
        if (nOffset >= m_block.size())
            return 0;
        const uint32_t n = std::min<uint32_t>(nBytes, uint32_t(m_block.size()) - nOffset);
        std::memcpy(p, m_block.data() + nOffset, n);
        return n;
    }

private:
    // Returns 0 for success. Format fields are looked at only once ParseWav has succeeded.
    int Parse() {
        m_nPosition = 0;
        return Platform::ParseWav(m_bytes.data(), m_bytes.size(), &m_info) &&
                       m_info.format.kind == Platform::AudioSampleKind::Integer &&
                       (m_info.format.bits == 8 || m_info.format.bits == 16)
                   ? 0
                   : 1;
    }
    std::vector<uint8_t> m_bytes;
    std::vector<uint8_t> m_block;
    Platform::WavInfo m_info;
    // Counted in frames, not bytes.
    uint64_t m_nPosition = 0;
};

// A WAV file in memory: a 44-byte header and the sample bytes.
inline std::vector<uint8_t> MakeWav(uint32_t rate, uint16_t channels, uint16_t bits,
                                    const std::vector<uint8_t>& pcm) {
    std::vector<uint8_t> w(44);
    // Writes byte by byte, low byte first as RIFF requires, whatever the host's byte order.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint32_t v) {
        w[at] = uint8_t(v);
        w[at + 1] = uint8_t(v >> 8);
    };
    std::memcpy(w.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    put32(4, uint32_t(36 + pcm.size()));
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    // Bytes per second: 44100 Hz, 2 channels and 16 bits give 176400.
    put32(28, rate * channels * (bits / 8));
    put16(32, channels * (bits / 8));
    put16(34, bits);
    std::memcpy(w.data() + 36, "data", 4);
    put32(40, uint32_t(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

// Registers one TestWavDecoder for the life of the object.
class RegisteredWavDecoder {
public:
    RegisteredWavDecoder() {
        m_pPrevious = MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder;
        m_array.Add(new TestWavDecoder);
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = &m_array;
        std::lock_guard<std::mutex> lock(DecoderLog().mutex);
        DecoderLog().seeks.clear();
        DecoderLog().pOpened = nullptr;
        DecoderLog().nLieTotal = -1;
        DecoderLog().info.m_nFlags = 0;
        DecoderLog().onSeek = nullptr;
    }
    ~RegisteredWavDecoder() {
        {
            std::lock_guard<std::mutex> lock(DecoderLog().mutex);
            // The log outlives the test, so a callback that captured the test's locals must not
            // stay behind.
            DecoderLog().onSeek = nullptr;
        }
        // Restored before m_array is destroyed, so the manager does not keep a pointer to a dead
        // array. Nested objects must end in reverse order.
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = m_pPrevious;
    }

private:
    MirelGL::MGLAudioDecoderArray m_array;
    MirelGL::MGLAudioDecoderArray* m_pPrevious;
};

}  // namespace qgx_test
