/*
 * Turns icon bytes into top-down rows of ARGB words. mglReadIconFile checks the directory and
 * hands each entry's byte range to mglReadIconImage, which looks at the first eight bytes and
 * picks the PNG or the bitmap reader. Both readers compare sizes with the bytes available before
 * they read or allocate pixels, and give back a straight-alpha image no larger than kMaxIconSide
 * on a side. An image that fails is dropped without spoiling the others.
 */
#include "common/graphics/window/mgl_icon_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/system/s_byte_buffer.h"

namespace MirelGL {

namespace {

constexpr int32_t kMaxIconSide = 256;

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 would
// overflow a signed int.
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One DIB image of an icon (colour rows, then the AND mask), bottom-up.
bool ReadDib(const uint8_t* p, size_t n, Platform::WindowIconImage* image) {
    if (n < 40) {
        return false;
    }
    uint32_t headerSize = U32(p);
    auto width = static_cast<int32_t>(U32(p + 4));
    auto doubleHeight = static_cast<int32_t>(U32(p + 8));
    uint16_t bits = U16(p + 14);
    uint32_t compression = U32(p + 16);
    uint32_t colorsUsed = U32(p + 32);
    // headerSize must not exceed n, or the later n - offset would wrap round to a huge unsigned
    // value and pass the size checks.
    if (headerSize < 40 || headerSize > n || compression != 0 || width <= 0 ||
        width > kMaxIconSide || doubleHeight <= 0 || doubleHeight > 2 * kMaxIconSide) {
        return false;
    }
    // The stored height counts the colour rows and the mask rows together, so 64 means an image 32
    // high. A stored height of 1 halves to 0 and is refused below.
    int32_t height = doubleHeight / 2;
    if (height <= 0) {
        return false;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
        return false;
    }
    size_t paletteCount = 0;
    if (bits <= 8) {
        // A colour count of 0 means a full palette, such as 16 entries at 4 bits. A count above
        // that is refused.
        paletteCount = colorsUsed != 0 ? colorsUsed : (size_t{1} << bits);
        if (paletteCount > (size_t{1} << bits)) {
            return false;
        }
    }
    size_t offset = headerSize;
    if (paletteCount * 4 > n - offset) {
        return false;
    }
    const uint8_t* palette = p + offset;
    offset += paletteCount * 4;
    // Rows are padded to whole 32-bit words: 17 pixels at 24 bits are 408 bits, which round up to
    // 13 words, or 52 bytes.
    size_t colorStride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    size_t maskStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
    size_t colorBytes = colorStride * height;
    if (colorBytes > n - offset) {
        return false;
    }
    const uint8_t* colors = p + offset;
    offset += colorBytes;
    // Some files leave the mask out of 32-bit images; alpha then decides.
    const uint8_t* mask = maskStride * height <= n - offset ? p + offset : nullptr;
    image->width = width;
    image->height = height;
    image->argb.assign(static_cast<size_t>(width) * height, 0);
    bool anyAlpha = false;
    for (int32_t y = 0; y < height; ++y) {
        // The last stored row is the top of the picture, so y = 0 reads row height - 1.
        const uint8_t* row = colors + colorStride * static_cast<size_t>(height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t argb = 0;
            if (bits == 32) {
                const uint8_t* px = row + x * 4;
                argb = static_cast<uint32_t>(px[0]) | (px[1] << 8) | (px[2] << 16) |
                       (static_cast<uint32_t>(px[3]) << 24);
                anyAlpha = anyAlpha || px[3] != 0;
            } else if (bits == 24) {
                const uint8_t* px = row + x * 3;
                argb = 0xFF000000u | px[0] | (px[1] << 8) | (px[2] << 16);
            } else {
                size_t bit = static_cast<size_t>(x) * bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and
                // takes the high half of the byte; x = 1 shifts by 0 and takes the low half.
                uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past a shortened palette keeps the word 0, which the mask pass below
                // turns into opaque black or transparent.
                if (index < paletteCount) {
                    const uint8_t* entry = palette + index * 4;
                    argb = 0xFF000000u | entry[0] | (entry[1] << 8) | (entry[2] << 16);
                }
            }
            image->argb[static_cast<size_t>(y) * width + x] = argb;
        }
    }
    // One non-zero alpha byte is enough to trust the alpha channel and ignore the mask. If all are
    // zero, the mask pass sets the alpha instead, as otherwise the image would be invisible.
    if (bits == 32 && anyAlpha) {
        return true;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row =
            mask != nullptr ? mask + maskStride * static_cast<size_t>(height - 1 - y) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            uint32_t& argb = image->argb[static_cast<size_t>(y) * width + x];
            // A set mask bit clears the whole word, colour included. Without a mask every pixel
            // becomes opaque.
            bool transparent = row != nullptr && ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
            argb = transparent ? 0 : (argb | 0xFF000000u);
        }
    }
    return true;
}

// The side a PNG file declares in its header chunk (which must come first),
// read before anything is decoded, so that no decoder allocates for more
// than an icon may have.
bool PngIconSideFits(const uint8_t* p, size_t n) {
    static const uint8_t kHeaderChunk[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // The 8-byte signature is followed by the chunk's length and type, then the width at 16 and
    // the height at 20, so 24 bytes are needed.
    if (n < 24 || std::memcmp(p + 8, kHeaderChunk, 8) != 0) {
        return false;
    }
    auto side = [&](size_t at) {
        return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
               (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
    };
    uint32_t width = side(16);
    uint32_t height = side(20);
    // The sides are compared unsigned, so a value with its top bit set counts as too large, not as
    // negative.
    return width >= 1 && width <= kMaxIconSide && height >= 1 && height <= kMaxIconSide;
}

// A PNG image of an icon, decoded by the host's PNG decoder from the codec
// registry into straight ARGB words.
bool ReadIconPng(const uint8_t* p, size_t n, Platform::WindowIconImage* image) {
    if (!PngIconSideFits(p, n) || n > UINT32_MAX) {
        return false;
    }
    SSystem::SByteBuffer stream;
    stream.SetLength(static_cast<uint32_t>(n));
    std::memcpy(stream.GetBuffer(), p, n);
    MGLSmartImage decoded;
    if (decoded.ReadImage(&stream, u"image/png") != 0) {
        return false;
    }
    MGLImageBufferInfo info{};
    // The decoder's own size is checked again, since the buffer below is allocated from it and not
    // from the header read earlier.
    if (decoded.GetImageInfo(&info) != 0 || info.width < 1 || info.width > kMaxIconSide ||
        info.height < 1 || info.height > kMaxIconSide) {
        return false;
    }
    MGLImageBufferInfo out{};
    out.format = formatARGB | formatFlagNoProductOfAlpha;
    out.depth = 32;
    out.width = info.width;
    out.height = info.height;
    out.pitchPixel = 4;
    // The rows are packed without padding to match the vector: a width of 32 gives 128 bytes a
    // row.
    out.pitchLine = info.width * 4;
    std::vector<uint32_t> argb(static_cast<size_t>(info.width) * info.height);
    if (decoded.ReadFrameBuffer(&out, argb.data(), 0, 0) != 0) {
        return false;
    }
    image->width = info.width;
    image->height = info.height;
    image->argb = std::move(argb);
    return true;
}

}  // namespace

bool mglReadIconImage(const uint8_t* pData, size_t nSize, Platform::WindowIconImage* pImage) {
    if (pData == nullptr || pImage == nullptr) {
        return false;
    }
    // Decoding goes into a local image, so a failure leaves *pImage as it was.
    Platform::WindowIconImage read;
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool png = nSize >= 8 && std::memcmp(pData, kPngSignature, 8) == 0;
    bool ok = png ? ReadIconPng(pData, nSize, &read) : ReadDib(pData, nSize, &read);
    if (ok) {
        *pImage = std::move(read);
    }
    return ok;
}

bool mglReadIconFile(const uint8_t* pData, size_t nSize,
                     std::vector<Platform::WindowIconImage>* pImages) {
    if (pData == nullptr || pImages == nullptr || nSize < 6 || U16(pData) != 0 ||
        U16(pData + 2) != 1) {
        return false;
    }
    size_t count = U16(pData + 4);
    // The directory must fit behind the 6-byte header: 3 entries need 48 bytes, hence a file of at
    // least 54. A bad header or directory returns before the caller's list is cleared.
    if (count * 16 > nSize - 6) {
        return false;
    }
    pImages->clear();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = pData + 6 + i * 16;
        uint32_t size = U32(entry + 8);
        uint32_t offset = U32(entry + 12);
        // offset is tested first so that nSize - offset cannot wrap. An entry out of range is
        // skipped, and the rest are still read.
        if (offset > nSize || size > nSize - offset || size < 8) {
            continue;
        }
        Platform::WindowIconImage read;
        if (mglReadIconImage(pData + offset, size, &read)) {
            pImages->push_back(std::move(read));
        }
    }
    return true;
}

}  // namespace MirelGL
