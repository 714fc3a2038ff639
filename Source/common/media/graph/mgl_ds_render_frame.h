// The engine video renderer's media types and frame conversion: which video
// types it takes, the format it keeps of the connection (the video header,
// the frame image's format and depth, the format of the incoming samples),
// and the conversion of one sample into the frame image.
#pragma once

#include <cstdint>

#include "common/media/graph/mgl_graph_com.h"
#include "common/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

QGX_EXPORT extern const CLSID CLSID_MGLDSRenderer;
QGX_EXPORT extern const GUID MEDIASUBTYPE_RGB24;
QGX_EXPORT extern const GUID MEDIASUBTYPE_ARGB32;
QGX_EXPORT extern const GUID MEDIASUBTYPE_YVYU;
QGX_EXPORT extern const GUID MEDIASUBTYPE_UYVY;
QGX_EXPORT extern const GUID MEDIASUBTYPE_YUYV;

// Largest picture side the renderer takes, as in the rest of the graph.
constexpr int32_t kMGLDSRenderMaxSide = 8192;

// What the renderer keeps of its connection's media type.
struct MGLDSRenderFormat {
    VIDEOINFOHEADER header{};  // the first 88 bytes of the format block
    uint32_t imageFormat = 0;  // frame image: engine buffer format and depth
    uint32_t imageDepth = 0;
    uint32_t sourceFormat = 0;  // samples: engine buffer format and bits
    uint32_t sourceBits = 0;
    int32_t Width() const { return header.bmiHeader.biWidth; }
    int32_t Height() const {  // |height|
        return header.bmiHeader.biHeight < 0 ? -header.bmiHeader.biHeight
                                             : header.bmiHeader.biHeight;
    }
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "video information header layout");

// S_OK for FORMAT_VideoInfo video of one of the seven subtypes, else S_FALSE.
QGX_EXPORT HRESULT mglDSRenderCheckMediaType(const AM_MEDIA_TYPE* pmt);

// Fills the format from a media type: 1 without a format block or with one
// shorter than 88 bytes, for a subtype the renderer does not take, and for
// a picture outside 1..8,192 pixels a side; 0 on success.
QGX_EXPORT int mglDSRenderSetMediaType(const AM_MEDIA_TYPE* pmt, MGLDSRenderFormat* pFormat);

// Describes a sample of the format as a source buffer record: bottom-up RGB
// is read from its last line upwards, YUV top-down. false (record untouched)
// when the data cannot hold |height| rows of width pixels.
QGX_EXPORT bool mglDSRenderDescribeSample(const MGLDSRenderFormat& format, uint8_t* pData,
                                          int32_t nLength, MGLImageBuffer* pSource);

// Converts a sample into the frame image (a buffer of the format's size):
// S_OK when drawn, S_FALSE when the sample is too short for the picture, or
// E_POINTER for missing data.
QGX_EXPORT HRESULT mglDSRenderConvertSample(const MGLDSRenderFormat& format, uint8_t* pData,
                                            int32_t nLength, MGLImageBuffer* pFrame);

}  // namespace MirelGL
