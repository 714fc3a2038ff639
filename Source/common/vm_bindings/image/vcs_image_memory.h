// Pixel blocks in VM memory: the extent an image description covers from
// its first row, and its mapping inside a VMMemoryScope. Shared by the image
// and the pixel-function natives of this library.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/vm_bindings/vcs_native_frame.h"

namespace VCSMirel2 {

// The bytes of one row of a described block that the pixel functions touch:
// the bits of its pixels for sub-byte depths addressed by their bits (a
// pixel pitch of 0 or 1), else the larger of width x bytes per pixel and
// the bits of the depth (an unpacker reads by depth, the row functions by
// the pixel pitch). Depths beyond 256 bits read no more than 256. The width
// and the pixel pitch are not negative.
inline uint64_t vcsImageRowBytes(const MirelGL::MGLImageBufferInfo& info) {
    const uint64_t w = uint64_t(info.width);
    const uint64_t nBits = (w * std::min<uint64_t>(info.depth, 256) + 7) / 8;
    if (info.depth < 8 && info.pitchPixel <= 1) {
        return nBits;
    }
    return std::max(w * uint64_t(info.pitchPixel), nBits);
}

// The bytes a described block covers, from the lowest to the highest byte
// its rows touch: nBefore bytes before the first row (rows that go upwards,
// a negative bytes per line) and nLength bytes in all, (height - 1) x |bytes
// per line| + the row's bytes, computed in 64 bits. False for a description
// no block can hold: a negative width, height or pixel pitch (the engine
// takes them as sizes, so a negative one would reach past any block), rows
// longer than the distance from one row to the next (rows would overlap, and
// a pitch of 0 would give every row the same bytes), or more bytes than a
// VM memory object has.
inline bool vcsImageBlockExtent(const MirelGL::MGLImageBufferInfo& info, uint64_t& nBefore,
                                uint64_t& nLength) {
    nBefore = 0;
    nLength = 0;
    if (info.pitchPixel < 0 || info.width < 0 || info.height < 0) {
        return false;
    }
    const uint64_t h = uint64_t(info.height);
    if (h == 0) {
        return true;
    }
    const uint64_t nPitch =
        info.pitchLine < 0 ? uint64_t(-int64_t(info.pitchLine)) : uint64_t(info.pitchLine);
    const uint64_t nRow = vcsImageRowBytes(info);
    if (h > 1 && nRow > nPitch) {
        return false;
    }
    nBefore = info.pitchLine < 0 ? (h - 1) * nPitch : 0;
    nLength = (h - 1) * nPitch + nRow;
    if (nLength > 0xFFFFFFFFull) {
        nBefore = 0;
        nLength = 0;
        return false;
    }
    return true;
}

// The host address of the first row of a described block at a VM pointer,
// mapped for its whole extent; null when the pointer is null, the
// description holds no block or the block does not lie in one memory
// object. The host address may have any alignment: the pixel functions read
// and write rows byte by byte or through unaligned loads.
inline uint8_t* vcsMapImageBlock(const VMMemoryScope& scope, uint64_t nPointer,
                                 const MirelGL::MGLImageBufferInfo& info) {
    uint64_t nBefore, nLength;
    if (nPointer == 0 || !vcsImageBlockExtent(info, nBefore, nLength)) {
        return nullptr;
    }
    const uint32_t nOffset = uint32_t(nPointer);
    if (nBefore > nOffset) {
        return nullptr;
    }
    void* pHost = nullptr;
    if (scope.Map(nPointer - nBefore, nLength, &pHost) != VM_MAP_OK) {
        return nullptr;
    }
    return static_cast<uint8_t*>(pHost) + nBefore;
}

// A description that a creation may be asked for: sides from 0 to the
// engine's side limit and no negative pitch (creation derives a pitch of 0
// or one smaller than a row; it never makes rows that go upwards).
inline bool vcsImageCreationInfoIsSound(const MirelGL::MGLImageBufferInfo& info) {
    return info.width >= 0 && info.height >= 0 && info.width <= MirelGL::MGL_IMAGE_MAX_SIDE &&
           info.height <= MirelGL::MGL_IMAGE_MAX_SIDE && info.pitchPixel >= 0 &&
           info.pitchLine >= 0;
}

}  // namespace VCSMirel2
