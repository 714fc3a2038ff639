// Texture views and perspective planes of the render engine: the form in
// which the span stages of both processor sets address the colour target,
// the depth image and the textures, and the linear functions of the screen
// position from which every pixel's texture coordinates and depth follow.
// Also the two texture-frame and face-plane routines of primitive
// preparation.
//
// The engine holds one VSLSpanSetUpState (field spanSetUp), rewritten by
// every primitive draw set-up and read by the span walkers.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"

struct VSLRenderEngine;
struct VSLSurfaceRecord;
struct VSLPreparedPrimitive;

// A texture as the stages address it. An absent texture has a view of
// header size 0 and a null row table.
struct alignas(16) VSLTextureView {
    VSLImageInfo image;      // view of the whole texture
    uint8_t* const* ppRows;  // the texture's row-pointer table
    uint16_t mask[4];        // u mask, v mask, u mask, v mask
    uint16_t clamp[4];       // -width, -height, -width, -height (16 bits)
    int32_t clamp32[2];      // -width, -height
    uint32_t step[2];        // bytes per texel | (stride << 16), twice
    uint8_t* pixels[2];      // pixel address, twice
    int32_t nWidth, nHeight;
};

// The perspective planes. With r = (x - cx, y - cy, d) for the pixel (x, y):
// Q = N . r, depth = Sz / Q, u = St U / Q, v = St V / Q, where U, V and Q are
// linear in x and y (values at column 0 of row y0 and their steps).
struct alignas(16) VSLPerspectivePlanes {
    float O[4], Tu[4], Tv[4];  // texture frame (textured primitives)
    float N[4];                // Tu x Tv, or the face normal; N.x = dQ/dx, N.y = dQ/dy
    float r0[4];               // (-cx, y0 - cy, d, 0)
    float I;                   // O . N
    float Sz, invSz;           // depth scale and its reciprocal
    float Q0, U0, V0;          // at column 0 of row y0
    float dUdx, dVdx, dUdy, dVdy;
    float Nk, St;  // the chosen component of N and St = 1 / Nk
    int32_t y0;
    // Double-precision copies (SSE set with render flag 0x100).
    double Nd[3];
    double Id, Szd, invSzd;
    double Q0d, U0d, V0d;
    double dUdxd, dVdxd, dUdyd, dVdyd;
    double Nkd, Std;
    bool bDouble;  // the double copies are valid
};

// What a primitive draw set-up leaves for the span walkers.
struct alignas(16) VSLSpanSetUpState {
    VSLImageInfo targetView;  // the whole colour target
    VSLImageInfo depthView;   // the whole depth image, or the substitute (stride 0)
    VSLTextureView texture;
    VSLTextureView texture2;  // absent: image.m_nHeaderSize 0, ppRows null
    float fFogFactor;         // F x 256 (0: no fog)
    uint16_t fogColor[4];     // B, G, R, 0
    VSLPerspectivePlanes planes;
    uint32_t nTransparency;    // constant transparency t of the stages
    uint32_t nPrimitiveFlags;  // effective flags (+0x20000 without depth image)
    const VSLPreparedPrimitive* pPrimitive;
};

// Results of the set-ups.
enum : int {
    VSL_TEXTURE_VIEW_BAD_TEXTURE = 3,
    VSL_TEXTURE_PLANE_TOO_FAR = 6,
};

namespace VSLRender {

// Target, depth and texture views; K2 from the material's second parameter
// word. 0, or 3 when a texture is not an owned 32-bit record.
int SetUpTextureViews(VSLRenderEngine* e, const VSLSurfaceRecord* pMaterial,
                      const VSLImageInfo* pTexture, const VSLImageInfo* pTexture2);

// Perspective planes of a texture frame (origin, Tu, Tv at 4 floats each).
// 0, or 6 when |O . N| is 2^97 or more. The x87 form evaluates in extended
// precision; the SSE form in single precision, or in double precision too
// when bDouble is set.
int SetUpTexturePlanesX87(VSLRenderEngine* e, const float* pFrame);
int SetUpTexturePlanesSSE(VSLRenderEngine* e, const float* pFrame, bool bDouble);

// The depth plane of an untextured primitive from its face plane
// (nx, ny, nz, w).
void SetUpDepthPlaneX87(VSLRenderEngine* e, const float* pPlane);
void SetUpDepthPlaneSSE(VSLRenderEngine* e, const float* pPlane, bool bDouble);

// Texture frame of three positions (4 floats each) and their texture
// coordinates (2 floats each): x87 form through the plane-gradient set-up,
// SSE form by the explicit 2x2 inverse. pFrame receives 12 floats.
void BuildTextureFrameX87(float* pFrame, const float* P0, const float* P1, const float* P2,
                          const float* t0, const float* t1, const float* t2);
void BuildTextureFrameSSE(float* pFrame, const float* P0, const float* P1, const float* P2,
                          const float* t0, const float* t1, const float* t2);

// Face plane (nx, ny, nz, w) of three positions, single precision; false when
// the squared normal length is below 1e-13.
bool ComputeFacePlane(float* pPlane, const float* P0, const float* P1, const float* P2);

// The fog factor as stored: F with its exponent raised by 8 (0 stays 0).
float FogFactorTimes256(float f);

}  // namespace VSLRender
