// Beams for 1,000 bullets of 10 track points per frame, as bands (four
// colour levels: 7 vertices a point, 70 vertices and 108 triangles a beam)
// and as capped tubes (16 around, 4 cap rings: 258 vertices and 512
// triangles a beam), laid by the beam renderer into a dynamic mesh buffer
// item's vertex buffer (the buffer emptied before each frame, as the item
// does). Beside it a plain glm loop builds the same bands and tubes into
// arrays of its own, reserved once: the same target transform, profile,
// vertex and index counts, positions, normals, texture coordinates and
// colour pairs; its tube rings turn the side vector with a sine and a cosine
// per vertex and carry it along the track with glm::rotate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/constants.hpp>
#include <glm/gtx/rotate_vector.hpp>

#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"

namespace {

using namespace MirelGL;
using BR = S3DBulletRenderController;

// Times two ways of building the same beams from one generated set of bullets, with argument 0 for
// bands and 1 for tubes. BeamBenchScene supplies the bullets to both sides; its Frame runs the
// renderer, while GlmFrame turns each bullet into points, widths and opacities and passes them to
// GlmBand or GlmTube, which append to shared arrays. Both sides build one frame before timing
// starts. The renderer's benchmark compares vertex and index totals first and refuses to run if
// they differ. Only counts are compared, so a change to shape, profile or colours must be made on
// both sides by hand.
constexpr uint32_t kBeamBenchBullets = 1000;
constexpr uint32_t kBeamBenchPoints = 10;

// 1,000 bullets whose 10 track points wind gently along x.
struct BeamBenchScene {
    S3DBulletItemSerializer bullets;
    S3DMeshBufferItemSerializer mesh;
    BR beam;
    S3DScene scene;
    explicit BeamBenchScene(bool bTube) {
        // Set before any bullet is added, because the loop below fills track[0] to track[9] of
        // each one.
        bullets.SetMaxTrackCount(kBeamBenchPoints - 1);
        uint32_t x = 777;
        for (uint32_t b = 0; b < kBeamBenchBullets; ++b) {
            // A linear congruential step that wraps at 32 bits. The top 24 bits divided by 2^24
            // give a value in [0, 1), scaled here to [0, 20). The seed is fixed, so each scene is
            // identical: 777 steps to 2307240148, and the first y0 is about 10.74.
            x = x * 1664525u + 1013904223u;
            const double y0 = double(x >> 8) / 16777216.0 * 20.0;
            x = x * 1664525u + 1013904223u;
            const double z0 = double(x >> 8) / 16777216.0 * 20.0;
            const double p[3] = {0, y0, z0};
            const double v[3] = {0, 0, 0};
            S3DBulletItemInterface::Bullet* pBullet = bullets.AddBullet(p, v, 1.0f, nullptr);
            pBullet->nTrackCount = kBeamBenchPoints - 1;
            for (uint32_t i = 0; i < kBeamBenchPoints; ++i) {
                // The track runs back from x = 0 to -4.5. Neighbouring points are at least 0.5
                // apart, so the glm side can divide by segment length. The bullet number shifts
                // the sine, which gives the beams different bends.
                pBullet->track[i][0] = -0.5 * i;
                pBullet->track[i][1] = y0 + 0.1 * std::sin(0.7 * i + b);
                pBullet->track[i][2] = z0 + 0.05 * i;
            }
            pBullet->rAge = 0.01f * float(b % 50);
        }
        // The beam draws into this scene's own mesh, the one whose vertex buffer Frame clears.
        beam.GetTargetPath().m_target.SetTarget(
            static_cast<S3DSceneComposer::ItemSerializer*>(&mesh));
        if (bTube) {
            beam.SetString(BR::propShapeType, u"tube");
            // Must agree with the w[0] of 0.5 that GlmFrame sets for tubes.
            beam.SetReal(BR::propTopThickness, 0.5);
        }
        // GlmFrame uses the age unscaled as the starting v, which goes with a speed of 1.
        beam.SetReal(BR::propVSpeed, 1.0);
    }
    void Frame() {
        mesh.GetVertexBuffer().ClearBuffer();
        beam.OnDraw(&scene, &bullets, bullets.GetBullets(), bullets.GetBulletCount());
    }
};

// ------------------------------------------------------------- glm side

struct GlmBeamArrays {
    std::vector<glm::vec4> positions;
    std::vector<glm::vec4> normals;
    std::vector<glm::vec2> uvs;
    std::vector<uint32_t> mul;
    std::vector<uint32_t> add;
    std::vector<uint32_t> indices;
    // Clearing keeps the vectors' capacity, so once one frame has been built, later frames of the
    // same size allocate nothing.
    void Clear() {
        positions.clear();
        normals.clear();
        uvs.clear();
        mul.clear();
        add.clear();
        indices.clear();
    }
};

// Width w at the key positions i, measured in track points and not in distance.
struct GlmBeamProfile {
    float w[4] = {0.0f, 1.0f, 0.8f, 0.0f};
    float i[4] = {0.0f, 1.0f, 4.0f, 10.0f};
    // Interpolates linearly between the keys. Opacity is 256 for full and falls only over the last
    // stretch. Point 7 lies halfway from 4 to 10, so its width is 0.4 and its opacity 128; the
    // last point, 9, still has a width of about 0.13 and an opacity of 43. Past the last key the
    // width is 0.
    void At(float x, float& rw, int32_t& o) const {
        o = 256;
        if (x <= i[1]) {
            const float s = (x - i[0]) / (i[1] - i[0]);
            rw = w[0] + (w[1] - w[0]) * s;
        } else if (x <= i[2]) {
            rw = w[1] + (w[2] - w[1]) * (x - i[1]) / (i[2] - i[1]);
        } else if (x <= i[3]) {
            const float s = (x - i[2]) / (i[3] - i[2]);
            rw = w[2] + (w[3] - w[2]) * s;
            o = int32_t(std::nearbyint((1.0f - s) * 256.0f));
        } else {
            rw = 0.0f;
        }
    }
};

// The points in the target's frame and their profile.
void GlmBeamPoints(const S3DBulletItemInterface::Bullet& b, const glm::dmat3& m,
                   const glm::dvec3& t, const GlmBeamProfile& profile, glm::vec3* p, float* w,
                   int32_t* o) {
    for (uint32_t i = 0; i < kBeamBenchPoints; ++i) {
        // The transform is done in double precision and narrowed to float only afterwards.
        p[i] = glm::vec3(m * glm::dvec3(b.track[i][0], b.track[i][1], b.track[i][2]) + t);
        profile.At(float(i), w[i], o[i]);
    }
}

void GlmBand(GlmBeamArrays& out, const glm::vec3& eye, const glm::vec3* p, const float* w,
             const int32_t* o, float vOffset) {
    static const float kLevels[4] = {0.0f, 0.25f, 0.5f, 1.0f};
    static const uint32_t kMul[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00FFFFFFu};
    static const uint32_t kAdd[4] = {0xFFFFFFu, 0x00FFFFu, 0x0000FFu, 0u};
    // Indices are absolute within the shared arrays, so each beam starts from the vertices already
    // there.
    const uint32_t base = uint32_t(out.positions.size());
    const glm::vec3 e = glm::normalize(eye);
    glm::vec3 incoming = glm::normalize(p[1] - p[0]);
    float v = vOffset;
    for (uint32_t i = 0; i < kBeamBenchPoints; ++i) {
        glm::vec3 tangent = incoming;
        float seg = 0.0f;
        // An inner point takes the normalized sum of the directions before and after it, so the
        // band turns evenly at a bend. The last point has no next segment and keeps the incoming
        // direction.
        if (i + 1 < kBeamBenchPoints) {
            const glm::vec3 d = p[i + 1] - p[i];
            seg = glm::length(d);
            const glm::vec3 next = d / seg;
            tangent = glm::normalize(incoming + next);
            incoming = next;
        }
        // Perpendicular to both view and track, so the band faces the eye. The tangent must not be
        // parallel to e, or the cross product has no length to normalize.
        const glm::vec3 side = glm::normalize(glm::cross(e, tangent));
        // Full opacity is 256, which would be shifted out of the 32-bit value and leave 0, hence
        // the limit of 255.
        const uint32_t a = uint32_t(std::min(o[i], 255)) << 24;
        for (int k = 0; k < 7; ++k) {
            // Maps the seven columns to -3..3 around the centre line. Column 0 lies at -w and
            // column 3 on the track; column 5 gives aj = 2 and lies at +0.5 w.
            const int j = k - 3;
            const int aj = j < 0 ? -j : j;
            out.positions.emplace_back(p[i] + side * (float(j < 0 ? -1 : 1) * kLevels[aj] * w[i]),
                                       1.0f);
            out.normals.emplace_back(-e, 0.0f);
            out.uvs.emplace_back(float(k) / 6.0f, v);
            out.mul.push_back((kMul[aj] & 0xFFFFFFu) | a);
            out.add.push_back(kAdd[aj]);
        }
        // Advanced after the row is written, so v at a point is the offset plus the track length
        // up to it.
        v += seg;
    }
    for (uint32_t r = 0; r + 1 < kBeamBenchPoints; ++r) {
        const uint32_t a0 = base + r * 7;
        const uint32_t b0 = a0 + 7;
        for (uint32_t j = 0; j < 6; ++j) {
            // Two triangles share the diagonal of each quad. In the first beam the first quad
            // gives 0, 1, 7 and 1, 8, 7.
            out.indices.insert(out.indices.end(),
                               {a0 + j, a0 + j + 1, b0 + j, a0 + j + 1, b0 + j + 1, b0 + j});
        }
    }
}

void GlmTube(GlmBeamArrays& out, const glm::vec3* p, const float* w, const int32_t* o,
             float vOffset) {
    constexpr uint32_t s = 16;
    constexpr uint32_t h = 4;
    const uint32_t base = uint32_t(out.positions.size());
    const float dx = p[1].x - p[0].x;
    const float dz = p[1].z - p[0].z;
    const float g = std::sqrt(dx * dx + dz * dz);
    // A horizontal vector at right angles to the first segment. A vertical segment has no
    // horizontal part to divide by, so the x axis stands in.
    glm::vec3 side = g > 1e-10f ? glm::vec3(dz / g, 0.0f, -dx / g) : glm::vec3(1, 0, 0);
    glm::vec3 dir = glm::normalize(p[1] - p[0]);
    float v = vOffset;
    auto mulOf = [&](uint32_t i) {
        // Scales 0..256 to 0..255 by multiplying before the shift: 256 becomes 255 and 128 becomes
        // 127.
        return 0x00FFFFFFu | (uint32_t(std::clamp(o[i], 0, 256) * 255 >> 8) << 24);
    };
    // Appends 16 vertices at distance r from c, with the same unit vector serving as normal and
    // offset. v is captured by reference, so the caller must advance it before the call.
    auto ring = [&](const glm::vec3& c, const glm::vec3& axis, const glm::vec3& sv, float r,
                    uint32_t mul) {
        const glm::vec3 across = glm::cross(axis, sv);
        for (uint32_t k = 0; k < s; ++k) {
            const float t = float(k) * glm::two_pi<float>() / float(s);
            const glm::vec3 unit = glm::normalize(sv * std::cos(t) + across * std::sin(t));
            out.positions.emplace_back(c + unit * r, 1.0f);
            out.normals.emplace_back(unit, 0.0f);
            out.uvs.emplace_back(float(k) / float(s), v);
            out.mul.push_back(mul);
            out.add.push_back(0x808080u);
        }
    };
    auto pole = [&](const glm::vec3& c, const glm::vec3& n, float r, uint32_t mul) {
        out.positions.emplace_back(c + n * r, 1.0f);
        out.normals.emplace_back(n, 0.0f);
        out.uvs.emplace_back(0.0f, v);
        out.mul.push_back(mul);
        out.add.push_back(0x808080u);
    };
    // Each cap takes up 0.5 of v in four steps: the pole sits at the offset, the three cap rings
    // at +0.125, +0.25 and +0.375, and the first track ring at +0.5.
    const float capStep = 0.5f / float(h);
    pole(p[0], -dir, w[0], mulOf(0));
    // Stops before k = h, where the angle would be 0 and the ring would repeat the first track
    // ring.
    for (uint32_t k = 1; k < h; ++k) {
        v += capStep;
        const float a = (1.0f - float(k) / float(h)) * glm::half_pi<float>();
        ring(p[0], dir, glm::normalize(side * std::cos(a) - dir * std::sin(a)), w[0], mulOf(0));
    }
    v += capStep;
    for (uint32_t i = 0; i < kBeamBenchPoints; ++i) {
        glm::vec3 axis = dir;
        glm::vec3 ringSide = side;
        float seg = 0.0f;
        if (i + 1 < kBeamBenchPoints) {
            const glm::vec3 d = p[i + 1] - p[i];
            seg = glm::length(d);
            // At point 0, dir and side already belong to the first segment, so there is no bend to
            // work out.
            if (i > 0) {
                const glm::vec3 next = d / seg;
                const glm::vec3 k = glm::cross(dir, next);
                const float sn = glm::length(k);
                glm::vec3 carried = side;
                // The length of the cross product is the sine of the bend and the dot product its
                // cosine. On a nearly straight stretch the axis k / sn would be undefined, so the
                // side is kept as it is.
                if (sn > 1e-8f) {
                    carried = glm::normalize(
                        glm::rotate(side, std::atan2(sn, glm::dot(dir, next)), k / sn));
                }
                // The ring sits halfway through the bend, between old and new direction and side.
                // Both must be read before side and dir are replaced for the next segment.
                axis = glm::normalize(dir + next);
                ringSide = glm::normalize(side + carried);
                side = carried;
                dir = next;
            }
        }
        ring(p[i], axis, ringSide, w[i], mulOf(i));
        v += seg;
    }
    const uint32_t n = kBeamBenchPoints - 1;
    // dir and side now describe the last segment. The angles run 22.5, 45 and 67.5 degrees, the
    // reverse of the front cap.
    for (uint32_t k = 0; k + 1 < h; ++k) {
        v += capStep;
        const float a = float(k + 1) * glm::half_pi<float>() / float(h);
        ring(p[n], dir, glm::normalize(side * std::cos(a) + dir * std::sin(a)), w[n], mulOf(n));
    }
    v += capStep;
    pole(p[n], dir, w[n], mulOf(n));
    // fans at both ends, quad rows with the wrap in between
    const uint32_t nRings = kBeamBenchPoints + 2 * (h - 1);
    // With 3 + 10 + 3 rings of 16 vertices, the first beam has its poles at 0 and 257 and its
    // rings at 1 to 256.
    const uint32_t first = base + 1;
    const uint32_t endPole = first + nRings * s;
    for (uint32_t k = 0; k < s; ++k) {
        // Goes round opposite to the end fan so that both wind the same way as the quad rows
        // between them.
        out.indices.insert(out.indices.end(), {base, first + (k + 1) % s, first + k});
    }
    for (uint32_t r = 0; r + 1 < nRings; ++r) {
        const uint32_t a0 = first + r * s;
        const uint32_t b0 = a0 + s;
        for (uint32_t k = 0; k < s; ++k) {
            // The last column joins back to vertex 0 of the ring, so closing the tube needs no
            // extra vertices.
            const uint32_t k1 = (k + 1) % s;
            out.indices.insert(out.indices.end(),
                               {a0 + k, a0 + k1, b0 + k, a0 + k1, b0 + k1, b0 + k});
        }
    }
    const uint32_t last = first + (nRings - 1) * s;
    for (uint32_t k = 0; k < s; ++k) {
        out.indices.insert(out.indices.end(), {last + k, last + (k + 1) % s, endPole});
    }
}

void GlmFrame(GlmBeamArrays& out, BeamBenchScene& scene, bool bTube) {
    out.Clear();
    GlmBeamProfile profile;
    if (bTube) {
        profile.w[0] = 0.5f;
    }
    // Identity and zero leave the points where they are, but the transform is still computed for
    // each of them.
    const glm::dmat3 m(1.0);
    const glm::dvec3 t(0.0);
    const glm::vec3 eye(0.0f, 0.0f, 1.0f);
    glm::vec3 p[kBeamBenchPoints];
    float w[kBeamBenchPoints];
    int32_t o[kBeamBenchPoints];
    for (uint32_t b = 0; b < scene.bullets.GetBulletCount(); ++b) {
        const S3DBulletItemInterface::Bullet& bullet = *scene.bullets.GetBullet(b);
        GlmBeamPoints(bullet, m, t, profile, p, w, o);
        if (bTube) {
            GlmTube(out, p, w, o, bullet.rAge);
        } else {
            GlmBand(out, eye, p, w, o, bullet.rAge);
        }
    }
}

uint64_t BeamBenchVertices(S3DVertexBuffer& buffer, uint64_t& nIndices) {
    uint64_t nVertices = 0;
    nIndices = 0;
    // Sums over all meshes in the buffer, so the totals hold however the beams are divided among
    // them.
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i) {
        S3DMeshInfo info;
        buffer.GetMeshInfoAt(&info, i, 0);
        nVertices += info.nVertices;
        nIndices += info.nIndices;
    }
    return nVertices;
}

void BM_BeamRenderer(benchmark::State& state) {
    const bool bTube = state.range(0) != 0;
    BeamBenchScene scene(bTube);
    scene.Frame();
    uint64_t nIndices = 0;
    const uint64_t nVertices = BeamBenchVertices(scene.mesh.GetVertexBuffer(), nIndices);
    GlmBeamArrays check;
    GlmFrame(check, scene, bTube);
    // For bands both sides should reach 70,000 vertices and 324,000 indices, for tubes 258,000 and
    // 1,536,000. SkipWithError does not leave the function, so the return is needed.
    if (nVertices != check.positions.size() || nIndices != check.indices.size()) {
        state.SkipWithError("the two sides build different counts");
        return;
    }
    for (auto _ : state) {
        scene.Frame();
        benchmark::ClobberMemory();
    }
    state.counters["vertices"] = double(nVertices);
    state.counters["indices"] = double(nIndices);
}
BENCHMARK(BM_BeamRenderer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GlmBeams(benchmark::State& state) {
    const bool bTube = state.range(0) != 0;
    BeamBenchScene scene(bTube);
    GlmBeamArrays out;
    // Grows the arrays to full size before timing, so the loop measures filling them and not
    // allocation.
    GlmFrame(out, scene, bTube);
    for (auto _ : state) {
        GlmFrame(out, scene, bTube);
        benchmark::DoNotOptimize(out.positions.data());
        benchmark::ClobberMemory();
    }
    // Each frame clears the arrays first, so these are the totals of a single frame.
    state.counters["vertices"] = double(out.positions.size());
    state.counters["indices"] = double(out.indices.size());
}
BENCHMARK(BM_GlmBeams)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
