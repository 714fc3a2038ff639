// A small RIFF WAVE reader and writer: the WAV sink writes its mix with it,
// and WAV files stand in for capture devices in tests. Only uncompressed
// sound is read: PCM (8-bit unsigned, 16-, 24- or 32-bit signed) and 32-bit
// float, in the plain format record or its extensible form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"

namespace Platform {

struct WavInfo {
    AudioFormat format;
    // Where the sample data starts and how many bytes of it the file holds:
    // the data chunk's size cut to the bytes present and to whole frames.
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;
    uint64_t frames = 0;
};

// Reads the header of a WAV file held in memory. False when it is not a
// RIFF WAVE file, its format chunk is missing, short or of a kind not
// handled, or it has no data chunk. The chunk sizes are never trusted past
// the bytes present.
bool ParseWav(const uint8_t* data, size_t size, WavInfo* info);

// Reads a whole WAV file into memory: its header and its sample bytes.
bool ReadWavFile(const char* path, WavInfo* info, std::vector<uint8_t>* samples,
                 std::string* error = nullptr);

// Writes 16-bit or 8-bit PCM to a WAV file. The header is written at once
// with the sizes so far and rewritten by UpdateHeader and Close, so that a
// file cut short by a crash is still readable up to its last update.
class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter() { Close(); }

    bool Open(const char* path, const AudioFormat& format, std::string* error = nullptr);
    bool IsOpen() const { return m_pFile != nullptr; }
    bool Write(const void* data, size_t bytes);
    void UpdateHeader();
    void Close();
    uint64_t DataBytes() const { return m_nDataBytes; }

private:
    std::FILE* m_pFile = nullptr;
    AudioFormat m_format;
    uint64_t m_nDataBytes = 0;
};

}  // namespace Platform
