// The lit 3D scene of the renderer comparisons: a back wall, a floor and a
// sphere, one directional and one point light plus an ambient light, drawn
// with per-vertex lighting into a 96 x 72 target by any render context
// (the direct OpenGL renderer, the software renderer).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "s3d_opengl_renderer_support.h"

namespace lit_scene {

using namespace MirelGL;

constexpr int32_t kLitWidth = 96;
constexpr int32_t kLitHeight = 72;

// One mesh: positions, normals and triangle indices.
struct LitMesh {
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> normals;
    std::vector<uint32_t> indices;
    S3DMaterial* pMaterial = nullptr;
};

// A grid of n x n cells over the plane through the corner with the two
// edge vectors, one normal.
inline LitMesh LitGrid(const float* corner, const float* u, const float* v, int n) {
    LitMesh mesh;
    const float nx = u[1] * v[2] - u[2] * v[1], ny = u[2] * v[0] - u[0] * v[2],
                nz = u[0] * v[1] - u[1] * v[0];
    const float l = std::sqrt(nx * nx + ny * ny + nz * nz);
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const float s = float(i) / float(n), t = float(j) / float(n);
            mesh.positions.push_back(S3DFloatVector4{corner[0] + u[0] * s + v[0] * t,
                                                     corner[1] + u[1] * s + v[1] * t,
                                                     corner[2] + u[2] * s + v[2] * t, 1.0f});
            mesh.normals.push_back(S3DFloatVector4{nx / l, ny / l, nz / l, 0.0f});
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1),
                           d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
        }
    }
    return mesh;
}

// A sphere of smooth normals.
inline LitMesh LitSphere(float cx, float cy, float cz, float r, int nRings, int nSegments) {
    LitMesh mesh;
    const float kPi = 3.14159265358979f;
    for (int j = 0; j <= nRings; ++j) {
        const float phi = kPi * float(j) / float(nRings);
        for (int i = 0; i <= nSegments; ++i) {
            const float theta = 2.0f * kPi * float(i) / float(nSegments);
            const float x = std::sin(phi) * std::cos(theta), y = std::cos(phi),
                        z = std::sin(phi) * std::sin(theta);
            mesh.positions.push_back(S3DFloatVector4{cx + r * x, cy + r * y, cz + r * z, 1.0f});
            mesh.normals.push_back(S3DFloatVector4{x, y, z, 0.0f});
        }
    }
    for (int j = 0; j < nRings; ++j) {
        for (int i = 0; i < nSegments; ++i) {
            const uint32_t a = uint32_t(j * (nSegments + 1) + i), b = a + 1,
                           c = a + uint32_t(nSegments + 1), d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, c, b, d, c});
        }
    }
    return mesh;
}

// A lit surface: opaque (multiply colour 0), the add colour lit and the
// shade colour where no light falls, no specular term.
inline void LitSurface(S3DMaterial* pMaterial, uint32_t rgbColor, uint32_t rgbShade,
                       int32_t nAmbient, int32_t nDiffusion) {
    S3DSurfaceAttribute& s = pMaterial->m_face.attribute;
    s.nFlags = s3dSurfaceGouraudShading | s3dSurfaceNoFogEffect | s3dSurfaceSingleSide;
    s.rgbColorMul = 0;
    s.rgbColorAdd = rgbColor;
    s.rgbShadeMul = 0;
    s.rgbShadeAdd = rgbShade;
    s.nAmbient = nAmbient;
    s.nDiffusion = nDiffusion;
    s.nSpecular = 0;
}

// The scene's lights: the directional light travels down, to the right and
// away; the point light on the left, in front of the sphere, fades with the
// distance (exponent 1) and is at least 1.4 units from every surface, so
// that the limit on a near light's strength does not apply; and an ambient
// light.
inline std::vector<S3DLightEntry> LitLights() {
    std::vector<S3DLightEntry> lights(3);
    lights[0].nKind = s3dLightDirectional;
    lights[0].rgbColor = 0xA0A090;
    lights[0].rStrength = 1.25f;
    const float d[3] = {0.5f, 0.6f, 0.62f};
    const float dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; ++k) {
        lights[0].vDirection[k] = d[k] / dl;
    }
    lights[1].nKind = s3dLightPoint;
    lights[1].rgbColor = 0x6070C0;
    lights[1].rStrength = 1.2f;
    lights[1].rAttenuation = 1.0f;
    lights[1].vPosition[0] = -1.6f;
    lights[1].vPosition[1] = -0.8f;
    lights[1].vPosition[2] = 2.8f;
    lights[2].nKind = s3dLightAmbient;
    lights[2].rgbColor = 0x202830;
    return lights;
}

// Leaves the renderer's shading flag as it is.
constexpr uint64_t kKeepShadingFlag = ~uint64_t{0};

// Draws the scene into the attached target of `renderer` (cleared to opaque
// black) with the given shading flag.
template <typename Renderer>
void DrawLitScene(Renderer& renderer, uint64_t nShadingFlag) {
    static S3DMaterial wall, floor, ball;
    LitSurface(&wall, 0xC0C0C0, 0x101010, 32, 256);
    LitSurface(&floor, 0x40A060, 0x082010, 16, 224);
    LitSurface(&ball, 0xE06030, 0x200800, 48, 200);
    // Edge vectors in the order that makes the normals face the camera.
    const float wallCorner[3] = {-5.0f, -4.0f, 6.0f}, wallU[3] = {0.0f, 5.2f, 0.0f},
                wallV[3] = {10.0f, 0.0f, 0.0f};
    const float floorCorner[3] = {-5.0f, 1.2f, 2.0f}, floorU[3] = {10.0f, 0.0f, 0.0f},
                floorV[3] = {0.0f, 0.0f, 4.0f};
    std::vector<LitMesh> meshes;
    meshes.push_back(LitGrid(wallCorner, wallU, wallV, 8));
    meshes.back().pMaterial = &wall;
    meshes.push_back(LitGrid(floorCorner, floorU, floorV, 8));
    meshes.back().pMaterial = &floor;
    meshes.push_back(LitSphere(0.4f, 0.0f, 4.2f, 1.1f, 12, 16));
    meshes.back().pMaterial = &ball;
    const std::vector<S3DLightEntry> lights = LitLights();

    renderer.FillClearTarget(0xFF000000, 0);
    const S3DProjectionScreen screen{kLitWidth / 2.0f, kLitHeight / 2.0f, 64.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 50.0);
    renderer.SetLightEntries(lights.data(), uint32_t(lights.size()));
    if (nShadingFlag != kKeepShadingFlag) {
        renderer.SetShadingFlag(nShadingFlag);
    }
    renderer.Begin3DRenderer(0);
    for (const LitMesh& mesh : meshes) {
        EXPECT_EQ(renderer.AddIndexedTriangleList(
                      mesh.pMaterial, 0, uint32_t(mesh.indices.size() / 3),
                      uint32_t(mesh.positions.size()), mesh.positions.data(), mesh.normals.data(),
                      nullptr, nullptr, mesh.indices.data()),
                  0);
    }
    renderer.End3DRenderer(0);
    renderer.Finish();
}

// A pixel of a kLitWidth x kLitHeight picture whose 3 x 3 neighbourhood in
// either picture jumps by more than 24/255 in a channel (smooth shading
// changes slowly inside a mesh): on an edge of a mesh or of its silhouette.
inline bool IsEdgeInEither(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                           int32_t x, int32_t y) {
    for (const std::vector<uint32_t>* p : {&a, &b}) {
        const uint32_t c = (*p)[size_t(y) * kLitWidth + x];
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t xx = x + dx, yy = y + dy;
                if (xx >= 0 && yy >= 0 && xx < kLitWidth && yy < kLitHeight &&
                    renderer_test::ChannelDifference(c, (*p)[size_t(yy) * kLitWidth + xx]) > 24) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace lit_scene
