// Pixel blocks in VM memory: the extent an image description covers from
// its first row, and its mapping inside a VMMemoryScope. Shared by the image
// and the pixel-function natives of this library.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/vm_bindings/vcs_native_frame.h"

namespace VCSMirel2 {

// The bytes a described block covers: nBefore bytes before the first row
// (rows that go upwards) and nLength bytes in all, at least |bytes per
// line| x height, and every row's pixels. False for a description no block
// can hold (a negative pixel pitch, width or height: the engine takes the
// width and height as sizes, so a negative one would reach past any block).
inline bool vcsImageBlockExtent(const MirelGL::MGLImageBufferInfo& info, uint64_t& nBefore,
                                uint64_t& nLength) {
    nBefore = 0;
    nLength = 0;
    if (info.pitchPixel < 0 || info.width < 0 || info.height < 0) {
        return false;
    }
    const uint64_t w = uint64_t(info.width);
    const uint64_t h = uint64_t(info.height);
    if (h == 0) {
        return true;
    }
    const uint64_t nPitch =
        info.pitchLine < 0 ? uint64_t(-int64_t(info.pitchLine)) : uint64_t(info.pitchLine);
    const uint64_t nDepth = std::min<uint64_t>(info.depth, 256);
    const uint64_t nRow = std::max(w * uint64_t(info.pitchPixel), (w * nDepth + 7) / 8);
    nBefore = info.pitchLine < 0 ? (h - 1) * nPitch : 0;
    nLength = std::max(nPitch * h, (h - 1) * nPitch + nRow);
    return true;
}

// The host address of the first row of a described block at a VM pointer,
// mapped for its whole extent; null when the pointer is null or the block
// does not lie in one memory object.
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

}  // namespace VCSMirel2
