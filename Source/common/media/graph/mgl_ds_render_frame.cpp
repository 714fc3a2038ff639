/*
 * Decides which DirectShow video types the renderer takes and turns a media sample into the
 * engine's frame image. One subtype table serves both the type check and the filling of the stored
 * format, so the two agree on what is supported. The describe step works out the row layout of a
 * sample from the filled format, and the convert step hands that description to
 * mglConvertImageBuffer. No state is kept between calls: format, sample data and frame belong to
 * the caller.
 */
#include "common/media/graph/mgl_ds_render_frame.h"

#include <cstring>

#include "common/image/mgl_image_convert.h"

namespace MirelGL {

#define MGL_DS_RENDER_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};

MGL_DS_RENDER_GUID(CLSID_MGLDSRenderer, 0xD20A1D95, 0x705D, 0x4454, 0x9B, 0x2F, 0xB3, 0xD7, 0xDD,
                   0xB8, 0x5F, 0x83)
MGL_DS_RENDER_GUID(MEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF,
                   0x0B, 0xA7, 0x70)
MGL_DS_RENDER_GUID(MEDIASUBTYPE_ARGB32, 0x773C9AC0, 0x3274, 0x11D0, 0xB7, 0x24, 0x00, 0xAA, 0x00,
                   0x6C, 0x1A, 0x01)
MGL_DS_RENDER_GUID(MEDIASUBTYPE_YVYU, 0x55595659, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
                   0x38, 0x9B, 0x71)
MGL_DS_RENDER_GUID(MEDIASUBTYPE_UYVY, 0x59565955, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
                   0x38, 0x9B, 0x71)
MGL_DS_RENDER_GUID(MEDIASUBTYPE_YUYV, 0x56595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
                   0x38, 0x9B, 0x71)

#undef MGL_DS_RENDER_GUID

namespace {

struct RenderSubtypeRow {
    const GUID* subtype;
    uint32_t sourceFormat;
    uint32_t sourceBits;
    uint32_t imageFormat;
};

const RenderSubtypeRow kRenderSubtypes[] = {
    {&MEDIASUBTYPE_RGB24, 1, 24, 1},
    {&MEDIASUBTYPE_RGB32, 1, 32, 1},
    {&MEDIASUBTYPE_ARGB32, 0x4000001, 32, 0x4000001},
    {&MEDIASUBTYPE_YUY2, 0x204, 16, 1},
    {&MEDIASUBTYPE_YVYU, 0x304, 16, 1},
    {&MEDIASUBTYPE_UYVY, 0x404, 16, 1},
    {&MEDIASUBTYPE_YUYV, 0x104, 16, 1},
};

// The returned row lies in the static table, so the pointer stays valid and must not be freed;
// null stands for an unsupported subtype.
const RenderSubtypeRow* FindRenderSubtype(const GUID& subtype) {
    for (const RenderSubtypeRow& row : kRenderSubtypes) {
        if (*row.subtype == subtype) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Callers have to compare the result with S_OK, since S_FALSE also passes SUCCEEDED.
HRESULT mglDSRenderCheckMediaType(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return S_FALSE;
    }
    if (pmt->formattype == FORMAT_VideoInfo && pmt->majortype == MEDIATYPE_Video &&
        FindRenderSubtype(pmt->subtype) != nullptr) {
        return S_OK;
    }
    return S_FALSE;
}

int mglDSRenderSetMediaType(const AM_MEDIA_TYPE* pmt, MGLDSRenderFormat* pFormat) {
    if (pmt == nullptr || pFormat == nullptr || pmt->pbFormat == nullptr ||
        pmt->cbFormat < sizeof(VIDEOINFOHEADER)) {
        return 1;
    }
    const RenderSubtypeRow* row = FindRenderSubtype(pmt->subtype);
    if (row == nullptr) {
        return 1;
    }
    VIDEOINFOHEADER header;
    // Copied bytewise because pbFormat is a plain byte pointer with no promised alignment for the
    // header structure.
    std::memcpy(&header, pmt->pbFormat, sizeof header);
    const int32_t w = header.bmiHeader.biWidth;
    const int32_t h = header.bmiHeader.biHeight;
    // Pictures within the graph's caps; INT32_MIN has no absolute value.
    if (w <= 0 || w > kMGLDSRenderMaxSide || h == 0 || h < -kMGLDSRenderMaxSide ||
        h > kMGLDSRenderMaxSide) {
        return 1;
    }
    // Written after the checks have passed, so a refused type leaves the caller's format as it
    // was.
    pFormat->header = header;
    pFormat->imageFormat = row->imageFormat;
    // A 24-bit header keeps depth 24, while a 16-bit YUV header gives a frame of depth 32.
    pFormat->imageDepth = header.bmiHeader.biBitCount >= 24 ? header.bmiHeader.biBitCount : 32;
    pFormat->sourceFormat = row->sourceFormat;
    pFormat->sourceBits = row->sourceBits;
    return 0;
}

bool mglDSRenderDescribeSample(const MGLDSRenderFormat& format, uint8_t* pData, int32_t nLength,
                               MGLImageBuffer* pSource) {
    const int32_t width = format.Width();
    const int32_t height = format.Height();
    const int32_t bytesPerPixel = int32_t(format.sourceBits / 8);
    if (pData == nullptr || width <= 0 || height <= 0 || bytesPerPixel <= 0 || nLength <= 0) {
        return false;
    }
    // Packed 4:2:2 rows hold pixels in pairs.
    const int64_t rowPixels = bytesPerPixel == 2 ? (int64_t(width) + 1) & ~int64_t(1) : width;
    // A packed 4:2:2 picture 5 pixels wide counts as 6 pixels, so a row needs at least 12 bytes.
    const int64_t rowBytes = rowPixels * bytesPerPixel;
    // The stride comes from the sample's own length, so row padding is picked up without being
    // known. An RGB24 picture of 318 by 240 in 229440 bytes gives 956 bytes per line, of which 954
    // are pixels.
    const int32_t bytesPerLine = nLength / height;
    if (bytesPerLine < rowBytes) {
        return false;
    }
    std::memset(pSource, 0, sizeof *pSource);
    pSource->format = format.sourceFormat;
    pSource->depth = format.sourceBits;
    pSource->width = width;
    pSource->height = height;
    pSource->pitchPixel = bytesPerPixel;
    pSource->pitchLine = bytesPerLine;
    pSource->pImage = pData;
    if (format.header.bmiHeader.biCompression == BI_RGB && format.header.bmiHeader.biHeight >= 0) {
        // Bottom-up: start at the last line and walk upwards.
        pSource->pImage = pData + int64_t(height - 1) * bytesPerLine;
        // With 240 lines of 960 bytes the start lies at byte 229200 + 240, that is 229440, and 239
        // steps of -960 lead back to byte 0.
        pSource->pitchLine = -bytesPerLine;
    }
    return true;
}

HRESULT mglDSRenderConvertSample(const MGLDSRenderFormat& format, uint8_t* pData, int32_t nLength,
                                 MGLImageBuffer* pFrame) {
    if (pData == nullptr || pFrame == nullptr) {
        return E_POINTER;
    }
    MGLImageBuffer source;
    // A sample that cannot be described leaves the frame image untouched, and S_FALSE tells the
    // caller that nothing was drawn.
    if (!mglDSRenderDescribeSample(format, pData, nLength, &source)) {
        return S_FALSE;
    }
    mglConvertImageBuffer(pFrame, &source, 0, 0, nullptr);
    return S_OK;
}

}  // namespace MirelGL
