/*
 * Converts between WAV bytes and an AudioFormat with raw samples. For reading, ReadWavFile loads
 * the whole file and ParseWav walks its chunks, passing the format chunk to ParseFormatChunk
 * before it accepts a data chunk. For writing, WavWriter::Open puts down a 44-byte header, Write
 * appends samples and counts them in m_nDataBytes, and UpdateHeader rewrites the header from that
 * count. Close does a last update before it releases the file.
 */
#include "platform/audio/wav_file.h"

#include <algorithm>
#include <cstring>

namespace Platform {

namespace {

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p) {
    // Each byte is widened before its shift: a plain uint8_t becomes a signed int, and a top byte
    // of 0x80 or more would reach the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

bool ParseFormatChunk(const uint8_t* p, uint64_t size, AudioFormat* format) {
    // The fields read below end at byte 16, with the bit depth at offset 14.
    if (size < 16)
        return false;
    uint16_t tag = Le16(p);
    const uint16_t channels = Le16(p + 2);
    const uint32_t rate = Le32(p + 4);
    const uint16_t bits = Le16(p + 14);
    if (tag == kTagExtensible) {
        // The extension holds the valid bits, the channel mask and the
        // subformat, whose first two bytes are the plain tag.
        if (size < 40 || Le16(p + 16) < 22)
            return false;
        tag = Le16(p + 24);
    }
    // Refusing zero channels also keeps the frame size that ParseWav divides by from being zero.
    if (channels == 0 || channels > 8 || rate == 0 || rate > 384000)
        return false;
    if (tag == kTagPCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
        *format = {rate, channels, bits, AudioSampleKind::Integer};
        return true;
    }
    if (tag == kTagFloat && bits == 32) {
        *format = {rate, channels, bits, AudioSampleKind::Float};
        return true;
    }
    return false;
}

}  // namespace

bool ParseWav(const uint8_t* data, size_t size, WavInfo* info) {
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
        std::memcmp(data + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    AudioFormat format;
    uint64_t at = 12;
    while (at + 8 <= size) {
        const uint8_t* chunk = data + at;
        const uint64_t chunkSize = Le32(chunk + 4);
        const uint64_t bodyAt = at + 8;
        // The loop condition keeps bodyAt within size, so the subtraction cannot wrap. A chunk
        // claiming 1000 bytes with 600 left gives 600.
        const uint64_t present = std::min<uint64_t>(chunkSize, size - bodyAt);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A cut format chunk is refused, while a cut data chunk is still used as far as it
            // goes.
            if (present < chunkSize || !ParseFormatChunk(data + bodyAt, chunkSize, &format))
                return false;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The frame size comes from the format, so the format chunk has to come first.
            if (!haveFormat)
                return false;
            const uint32_t frameBytes = format.FrameBytes();
            info->format = format;
            info->dataOffset = bodyAt;
            // Division drops a partial last frame: with 4-byte frames, 1003 bytes present give 250
            // frames and 1000 dataBytes.
            info->frames = present / frameBytes;
            info->dataBytes = info->frames * frameBytes;
            return true;
        }
        // Chunks are padded to an even size.
        at = bodyAt + chunkSize + (chunkSize & 1);
    }
    return false;
}

bool ReadWavFile(const char* path, WavInfo* info, std::vector<uint8_t>* samples,
                 std::string* error) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (error)
            *error = std::string(path) + ": cannot be opened";
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(file);
    if (!ParseWav(bytes.data(), bytes.size(), info)) {
        if (error)
            *error = std::string(path) + ": not a WAV file of uncompressed sound";
        return false;
    }
    // ParseWav has kept this range inside bytes.
    samples->assign(bytes.begin() + ptrdiff_t(info->dataOffset),
                    bytes.begin() + ptrdiff_t(info->dataOffset + info->dataBytes));
    return true;
}

bool WavWriter::Open(const char* path, const AudioFormat& format, std::string* error) {
    // Finishes a file still open from an earlier Open, even when the new format is then refused.
    Close();
    if (format.kind != AudioSampleKind::Integer || (format.bits != 8 && format.bits != 16) ||
        format.channels == 0) {
        if (error)
            *error = "the WAV sink writes 8- or 16-bit PCM only";
        return false;
    }
    m_pFile = std::fopen(path, "w+b");
    if (m_pFile == nullptr) {
        if (error)
            *error = std::string(path) + ": cannot be created";
        return false;
    }
    // UpdateHeader reads both fields, so they are set before it runs.
    m_format = format;
    m_nDataBytes = 0;
    UpdateHeader();
    return true;
}

bool WavWriter::Write(const void* data, size_t bytes) {
    if (m_pFile == nullptr)
        return false;
    // The sizes of the header are 32-bit: a file stops growing below 4 GiB.
    if (m_nDataBytes + bytes > 0xFFFFFFFFull - 36)
        return false;
    if (std::fwrite(data, 1, bytes, m_pFile) != bytes)
        return false;
    m_nDataBytes += bytes;
    return true;
}

void WavWriter::UpdateHeader() {
    if (m_pFile == nullptr)
        return;
    uint8_t h[44];
    const uint32_t frameBytes = m_format.FrameBytes();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 1000 data bytes give 1036.
    // The limit in Write keeps the sum within 32 bits.
    Put32(h + 4, uint32_t(36 + m_nDataBytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, kTagPCM);
    Put16(h + 22, m_format.channels);
    Put32(h + 24, m_format.rate);
    Put32(h + 28, m_format.rate * frameBytes);
    Put16(h + 32, frameBytes);
    Put16(h + 34, m_format.bits);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, uint32_t(m_nDataBytes));
    const long end = std::ftell(m_pFile);
    std::fseek(m_pFile, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, m_pFile);
    // Returns to the append position for the next Write. On the first call end is 0, so 44 places
    // the samples right after the header.
    std::fseek(m_pFile, end > 44 ? end : 44, SEEK_SET);
    std::fflush(m_pFile);
}

void WavWriter::Close() {
    if (m_pFile == nullptr)
        return;
    UpdateHeader();
    std::fclose(m_pFile);
    // Makes a repeated Close, including the destructor's, do nothing.
    m_pFile = nullptr;
}

}  // namespace Platform
