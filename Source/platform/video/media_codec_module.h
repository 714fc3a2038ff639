// The interface between the media codec service (media_codec.cpp) and the
// FFmpeg module libqgx_platform_ffmpeg.so: one C entry giving a table of
// the service's operations on opaque handles. Only the module includes
// FFmpeg's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/video/media_codec.h"

namespace Platform {

struct MediaCodecFunctions {
    uint32_t version;
    uint32_t size;  // sizeof(MediaCodecFunctions)
    // Container: null on failure (the reason written into `error`).
    void* (*openContainer)(const MediaByteSource* source, char* error, size_t errorSize);
    void (*closeContainer)(void* container);
    uint32_t (*streamCount)(void* container);
    void (*streamInfo)(void* container, uint32_t index, MediaStreamInfo* info);
    int64_t (*duration)(void* container);
    int (*readPacket)(void* container, MediaPacket* packet);
    int (*seek)(void* container, int64_t time);
    // Decoder.
    void* (*openDecoder)(void* container, int32_t stream, uint32_t pictureFormat);
    void (*closeDecoder)(void* decoder);
    int (*send)(void* decoder, const MediaPacket* packet);
    int (*receive)(void* decoder, MediaFrame* frame);
    void (*flush)(void* decoder);
    // As receive, a picture written to `target` (`capacity` bytes) where it
    // fits there.
    int (*receiveInto)(void* decoder, MediaFrame* frame, uint8_t* target, uint32_t capacity);
};

constexpr uint32_t kMediaCodecModuleVersion = 1;

extern "C" {
typedef const MediaCodecFunctions* MediaCodecModuleFunctions(uint32_t version);
}
constexpr char kMediaCodecModuleEntry[] = "qgxPlatformMediaCodecFunctions";

}  // namespace Platform
