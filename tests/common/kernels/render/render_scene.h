// The fixed scene of the render engine's picture tests: a fogged textured
// floor plane, a lit textured cube, a lit Gouraud-shaded ball and a
// see-through coloured quad in front, drawn through the engine's whole 3D
// pipeline with whichever operation set the processor-type word selects.
// Also PNG reading and writing (libpng) for the pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RenderTest {

struct Picture {
    int32_t nWidth = 0, nHeight = 0;
    std::vector<uint32_t> pixels;  // blue, green, red, alpha bytes (little-endian words)
};

// Renders the scene at the given size with the current processor-type word.
// Unlit, the materials keep their vertex colours (no light model runs), so
// only the span fillers tell the two operation sets apart.
// With nBands above 1 the target is split into that many bands of rows, each
// drawn by a copy of the engine (CloneState with the band), one after the
// other, as the render threads of a frame draw it.
// bSprite adds a turned sprite in front of everything.
Picture RenderScene(int32_t nWidth, int32_t nHeight, bool bLit = true, int nBands = 1,
                    bool bSprite = false);

// The same scene in the ray-traced mode of the SSE set (the floor plane as a
// large textured quad, which rays can meet), traced by nThreads threads that
// share the rows: the engine and nThreads - 1 copies of it. Rays that meet
// nothing leave black.
Picture RenderSceneRayTraced(int32_t nWidth, int32_t nHeight, int nThreads = 1);

// 8-bit RGB PNG of the picture (alpha dropped); false on failure.
bool WritePng(const std::string& path, const Picture& picture);
// Reads an 8-bit RGB or RGBA PNG; false on failure.
bool ReadPng(const std::string& path, Picture* pPicture);

// Per-channel comparison of two pictures of one size (bytes 0-2).
struct PictureDifference {
    int nMaxChannel = 0;        // largest channel difference
    uint64_t nPixelsOver = 0;   // pixels with a channel difference above the limit
    double fMeanChannel = 0.0;  // mean channel difference
};
PictureDifference ComparePictures(const Picture& a, const Picture& b, int nLimit);

}  // namespace RenderTest
