// Pixel coverage of triangles drawn by Mesa's llvmpipe (OpenGL ES 2 through
// EGL on the surfaceless platform), for tests that compare a rasteriser with
// it. The EGL and GL headers stay in the .cpp.
//
// Coordinates are the engine's: x to the right, y down, pixel (x, r) sampled
// at the point (x, r). The triangles are moved by half a pixel before they go
// to OpenGL, whose samples lie at pixel centres, so both sample the same
// points. OpenGL's fill rule then reads, in these coordinates: a sample on a
// left or a bottom edge is inside, one on a right or a top edge outside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qgx_test {

class GlesCoverage {
public:
    GlesCoverage() = default;
    ~GlesCoverage();
    GlesCoverage(const GlesCoverage&) = delete;
    GlesCoverage& operator=(const GlesCoverage&) = delete;

    // A context with a width x height colour target; false with the reason
    // in *pWhy when EGL, the surfaceless platform or llvmpipe is missing.
    bool Open(int nWidth, int nHeight, std::string* pWhy);

    // Draws the triangles (six floats each: x0, y0, x1, y1, x2, y2) into the
    // cleared target and returns its coverage, one byte per pixel (1 drawn,
    // 0 not), row r at r x width.
    std::vector<uint8_t> Draw(const std::vector<float>& triangles);

private:
    struct State;
    State* m_pState = nullptr;
    int m_nWidth = 0, m_nHeight = 0;
};

}  // namespace qgx_test
