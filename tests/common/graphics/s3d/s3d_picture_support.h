// Pictures of render-context tests: an image with pixel access, comparison
// of two pictures within a tolerance away from edges, and keeping a picture
// as a test artefact.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "support/artefact_png.h"

namespace S3DTest {

class PictureImage : public MirelGL::MGLImage {
public:
    PictureImage(int32_t w, int32_t h, uint32_t nFormat = MirelGL::formatARGB) {
        CreateImage(w, h, nFormat, 32, 0, 1, 0);
    }
    std::vector<uint32_t> Pixels() {
        MirelGL::MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(LockBuffer(&info, MirelGL::lockRead, nullptr));
        std::vector<uint32_t> out(size_t(info.width) * size_t(info.height));
        for (int32_t y = 0; y < info.height; ++y) {
            std::memcpy(&out[size_t(y) * size_t(info.width)], p + int64_t(y) * info.pitchLine,
                        size_t(info.width) * 4);
        }
        UnlockBuffer(MirelGL::lockRead);
        return out;
    }
    uint32_t Pixel(int32_t x, int32_t y) {
        MirelGL::MGLImageBufferInfo info{};
        GetImageInfo(&info);
        return Pixels()[size_t(y) * size_t(info.width) + size_t(x)];
    }
};

inline int ChannelDifference(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s < 32; s += 8) {
        d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    }
    return d;
}

// Two pictures compared pixel by pixel. A pixel is an edge pixel when, in
// either picture, it or one of its eight neighbours differs from a
// neighbour by more than nEdgeStep in a channel (shape borders, texel
// borders of magnified images); other pixels are inner pixels.
struct PictureComparison {
    size_t nInner = 0;
    size_t nInnerOver = 0;  // inner pixels beyond the tolerance
    int nInnerMax = 0;      // the largest channel difference of an inner pixel
    size_t nEdge = 0;
    size_t nEdgeDiffering = 0;  // edge pixels that differ at all
};

inline PictureComparison ComparePictures(const std::vector<uint32_t>& a,
                                         const std::vector<uint32_t>& b, int32_t w, int32_t h,
                                         int nTolerance, int nEdgeStep = 24) {
    std::vector<uint8_t> step(a.size(), 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            for (const auto* p : {&a, &b}) {
                if ((x + 1 < w && ChannelDifference((*p)[i], (*p)[i + 1]) > nEdgeStep) ||
                    (y + 1 < h && ChannelDifference((*p)[i], (*p)[i + size_t(w)]) > nEdgeStep)) {
                    step[i] = 1;
                    if (x + 1 < w) {
                        step[i + 1] = 1;
                    }
                    if (y + 1 < h) {
                        step[i + size_t(w)] = 1;
                    }
                }
            }
        }
    }
    PictureComparison c;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            bool bEdge = false;
            for (int32_t dy = -1; dy <= 1 && !bEdge; ++dy) {
                for (int32_t dx = -1; dx <= 1 && !bEdge; ++dx) {
                    const int32_t u = x + dx;
                    const int32_t v = y + dy;
                    bEdge = u >= 0 && v >= 0 && u < w && v < h &&
                            step[size_t(v) * size_t(w) + size_t(u)] != 0;
                }
            }
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int d = ChannelDifference(a[i], b[i]);
            if (bEdge) {
                ++c.nEdge;
                c.nEdgeDiffering += d != 0;
            } else {
                ++c.nInner;
                c.nInnerOver += d > nTolerance;
                c.nInnerMax = std::max(c.nInnerMax, d);
            }
        }
    }
    return c;
}

// Keeps the picture (made opaque) as a test artefact; its path.
inline std::string KeepPicture(const std::string& name, const std::vector<uint32_t>& pixels,
                               int32_t w, int32_t h) {
    std::vector<uint32_t> opaque(pixels);
    for (uint32_t& p : opaque) {
        p |= 0xFF000000u;
    }
    return qgx_test::SaveArtefactPng(name, opaque, w, h);
}

// The triangles of a grid of nx x ny cells over (nx + 1) x (ny + 1) points
// stored row by row: two a cell, (a, c, b) and (b, c, d) with a the cell's
// first point, b the next one in the row, c and d the same in the next row.
inline std::vector<uint32_t> GridTriangleIndices(int nx, int ny) {
    std::vector<uint32_t> idx;
    idx.reserve(size_t(nx) * size_t(ny) * 6);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const uint32_t a = uint32_t(j * (nx + 1) + i);
            const uint32_t b = a + 1, c = a + uint32_t(nx + 1), d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    }
    return idx;
}

// The view the lit test scenes share: the projection screen at the centre
// of a w x h target with a focal length of 0.8 w, z from 1 to 10,000, one
// directional light and an ambient one, and with bFog a fog from 300 to 900.
template <class Context>
void SetUpLitView(Context& context, int w, int h, bool bFog) {
    context.SetProjectionScreen(
        MirelGL::S3DProjectionScreen{float(w) / 2, float(h) / 2, float(w) * 0.8f}, 1.0, 1.0);
    context.SetZClipRange(1.0, 10000.0);
    MirelGL::S3DLightEntry lights[2];
    lights[0].nKind = MirelGL::s3dLightDirectional;
    lights[0].rgbColor = 0xE0E0E0;
    lights[0].rStrength = 1.0f;
    lights[0].vDirection[0] = 0.5f;
    lights[0].vDirection[1] = 1.0f;
    lights[0].vDirection[2] = 0.7f;
    lights[1].nKind = MirelGL::s3dLightAmbient;
    lights[1].rgbColor = 0x404040;
    context.SetLightEntries(lights, 2);
    if (bFog) {
        context.SetFog(0x8090A0, 300.0, 900.0);
        context.EnableFog(true);
    }
}

}  // namespace S3DTest
