// The image codec service: PNG (libpng) and JPEG (libjpeg-turbo) pictures
// read into and written from 32-bit rows of bytes B, G, R, A. Sizes are
// checked before anything is allocated (at most 32,768 pixels a side and
// 2^28 pixels in all), and the libraries' error exits are caught here: a
// damaged file is a failed call, never a fault of the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

constexpr int32_t kImageCodecMaxSide = 32768;
constexpr uint64_t kImageCodecMaxPixels = uint64_t{1} << 28;

// The most pixels a decoded or encoded picture may have: kImageCodecMaxPixels
// unless lowered (a fuzzer keeps its pictures small); never above it.
// Returns the previous limit.
uint64_t SetImageCodecPixelLimit(uint64_t nPixels);

// Bytes of an encoded picture.
class ImageCodecSource {
public:
    virtual ~ImageCodecSource() = default;
    // Up to n bytes; fewer at the end, 0 when nothing is left.
    virtual size_t Read(void* pBuffer, size_t nBytes) = 0;
};

// Where an encoded picture goes.
class ImageCodecTarget {
public:
    virtual ~ImageCodecTarget() = default;
    // False when the bytes cannot all be written.
    virtual bool Write(const void* pBytes, size_t nBytes) = 0;
};

// Where decoded pixels go, row by row as the data arrives, so that a short
// file never makes its decoder touch a picture of its declared size.
class ImageCodecSink {
public:
    virtual ~ImageCodecSink() = default;
    // Asked once, when the size is known (and checked), before any row: a
    // picture of width x height pixels of 4 bytes B, G, R, A; false refuses it.
    virtual bool BeginImage(int32_t nWidth, int32_t nHeight, bool bAlpha) = 0;
    // Where row y goes (width x 4 bytes), asked just before the decoder
    // writes it; the pointer is used until the next call only. A row asked
    // again holds what was written into it before (interlaced pictures fill
    // their rows in passes; a new row is zero). Null stops the decoding.
    virtual uint8_t* Row(int32_t y) = 0;
};

// Pixels to encode: rows of 4 bytes B, G, R, A (A ignored without alpha).
struct ImageCodecPixels {
    const uint8_t* pFirstRow;
    int64_t nStride;
    int32_t nWidth;
    int32_t nHeight;
    bool bAlpha;
};

// True when the bytes begin like a PNG or a JPEG file.
bool IsPngSignature(const uint8_t* pBytes, size_t nBytes);
bool IsJpegSignature(const uint8_t* pBytes, size_t nBytes);

// Decoding: true when the whole picture was read into the sink's rows; the
// rows are asked in the order the decoder fills them. A JPEG whose data is
// corrupt (libjpeg's corrupt-data warnings: a marker or the end inside the
// entropy-coded data, bad codes, extraneous bytes) fails.
// Colour is straight (not premultiplied); pictures without alpha get 255.
// PNG: every colour type and depth (16-bit channels keep their high byte),
// palettes and transparency chunks, interlacing. JPEG: grey, YCbCr and RGB
// (CMYK is refused).
bool DecodePngImage(ImageCodecSource& source, ImageCodecSink& sink);
bool DecodeJpegImage(ImageCodecSource& source, ImageCodecSink& sink);

// Encoding: PNG as 8-bit RGB or RGBA; JPEG as YCbCr at a quality of 1 to 100
// (values outside are clamped).
bool EncodePngImage(const ImageCodecPixels& pixels, ImageCodecTarget& target);
bool EncodeJpegImage(const ImageCodecPixels& pixels, int32_t nQuality, ImageCodecTarget& target);

}  // namespace Platform
