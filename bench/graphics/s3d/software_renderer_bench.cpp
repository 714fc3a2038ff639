// The software renderer's per-vertex lighting: ShadeVertices with eight
// lights (two directional, four point, two spot; diffuse and specular) over
// 100,000 vertices, beside the same arithmetic written as a straight loop
// with glm. Both sides write colour pairs, use the C library's allocator and
// one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <glm/glm.hpp>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_rendering_shader.h"

using namespace MirelGL;

namespace {

// Times S3DRenderingShader::ShadeVertices and a hand-written glm loop on one shared set of random
// vertices, lights and surface attributes. Shade() builds that set from a fixed seed on its first
// call, so both benchmarks read the same input. Each prepares its lights before the timed loop and
// then writes to the shared pairs array on every iteration; the glm loop reads nothing that the
// engine left there. The rate reported is vertices per second.
constexpr uint32_t kShadeVertices = 100000;

struct ShadeData {
    std::vector<S3DFloatVector4> normals, positions;
    std::vector<S3DShaderColorPair> pairs;
    std::vector<S3DLightEntry> lights;
    S3DSurfaceAttribute attr;

    // Vertices and lights draw from one generator in sequence, so an added, removed or moved draw
    // changes every value after it. Braced lists are evaluated left to right, which fixes the
    // order of the components too.
    ShadeData() {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        normals.resize(kShadeVertices);
        positions.resize(kShadeVertices);
        pairs.resize(kShadeVertices);
        for (uint32_t i = 0; i < kShadeVertices; ++i) {
            normals[i] = {u(rng), u(rng), u(rng), 0};
            // z runs from 50 to 250, so no position is the zero vector and the glm loop can
            // normalise it as the direction from an eye at the origin.
            positions[i] = {u(rng) * 100, u(rng) * 100, 150 + u(rng) * 100, 0};
        }
        auto light = [&](uint8_t kind, uint32_t rgb, float strength, float atten) {
            S3DLightEntry e;
            e.nKind = kind;
            e.rgbColor = rgb;
            e.rStrength = strength;
            e.rAttenuation = atten;
            e.vPosition[0] = u(rng) * 100;
            e.vPosition[1] = u(rng) * 100;
            e.vPosition[2] = 100 + u(rng) * 50;
            e.vDirection[0] = u(rng);
            e.vDirection[1] = u(rng);
            e.vDirection[2] = 1.0f;
            e.rConeCosine = 0.5f;
            e.rConeFadeWidth = 0.2f;
            lights.push_back(e);
        };
        light(2, 0xFFE0C0, 0.8f, 1);
        light(2, 0x4060A0, 0.5f, 1);
        for (int i = 0; i < 4; ++i) {
            light(4, 0x8040FF + 0x100000u * uint32_t(i), 2000.0f, 1.5f);
        }
        light(6, 0xFFFFFF, 1.0f, 0.0f);
        light(6, 0x80FF80, 1.0f, 0.0f);
        attr.nFlags = s3dSurfaceGouraudShading;
        attr.nAmbient = 32;
        attr.nDiffusion = 220;
        attr.nSpecular = 96;
        attr.rgbColorMul = 0xE0C0A0;
    }
};

ShadeData& Shade() {
    static ShadeData d;
    return d;
}

void BM_ShadeVertices_Engine(benchmark::State& st) {
    ShadeData& d = Shade();
    S3DRenderingShader shader;
    shader.SetLights(d.lights.data(), uint32_t(d.lights.size()));
    for (auto _ : st) {
        shader.ShadeVertices(d.pairs.data(), d.attr, d.normals.data(), d.positions.data(), nullptr,
                             kShadeVertices);
        benchmark::DoNotOptimize(d.pairs.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kShadeVertices);
}
BENCHMARK(BM_ShadeVertices_Engine)->Unit(benchmark::kMillisecond);

// The same lighting as a straight glm loop: lights prepared once, then per
// vertex the diffuse and specular sums of every light and the packed pair.
void BM_ShadeVertices_Glm(benchmark::State& st) {
    ShadeData& d = Shade();
    struct L {
        int kind;
        glm::vec3 pos, dir, color;
        float scale, exponent, cone, fade;
    };
    std::vector<L> lights;
    for (const S3DLightEntry& e : d.lights) {
        L l;
        l.kind = e.nKind;
        l.pos = {e.vPosition[0], e.vPosition[1], e.vPosition[2]};
        l.dir = glm::normalize(glm::vec3(e.vDirection[0], e.vDirection[1], e.vDirection[2]));
        l.color = {float((e.rgbColor >> 16) & 0xFF), float((e.rgbColor >> 8) & 0xFF),
                   float(e.rgbColor & 0xFF)};
        // A directional colour is the same for every vertex, so it is scaled and rounded once
        // here: 0xFFE0C0 at 0.8 becomes 204, 179, 154. The other kinds keep the raw colour because
        // their factor depends on the distance.
        if (l.kind == 2) {
            l.color = glm::min(glm::round(l.color * e.rStrength), glm::vec3(256.0f));
        }
        l.scale = e.rStrength;
        l.exponent = e.rAttenuation;
        l.cone = e.rConeCosine;
        l.fade = e.rConeFadeWidth;
        lights.push_back(l);
    }
    const float diffuse = d.attr.nDiffusion / 256.0f, specular = d.attr.nSpecular / 256.0f;
    const glm::vec3 base = {float((d.attr.rgbColorMul >> 16) & 0xFF),
                            float((d.attr.rgbColorMul >> 8) & 0xFF),
                            float(d.attr.rgbColorMul & 0xFF)};
    for (auto _ : st) {
        for (uint32_t i = 0; i < kShadeVertices; ++i) {
            const glm::vec3 p(d.positions[i].x, d.positions[i].y, d.positions[i].z);
            const glm::vec3 n =
                glm::normalize(glm::vec3(d.normals[i].x, d.normals[i].y, d.normals[i].z));
            const glm::vec3 v = glm::normalize(p);
            const float nv = glm::dot(n, v);
            glm::vec3 acc(float(d.attr.nAmbient)), spec(0.0f);
            for (const L& l : lights) {
                glm::vec3 dir = l.dir;
                glm::vec3 c = l.color;
                if (l.kind != 2) {
                    const glm::vec3 dv = p - l.pos;
                    const float r = glm::length(dv);
                    if (r < 1e-5f) {
                        continue;
                    }
                    dir = dv / r;
                    // For a point light of strength 2000 and exponent 1.5, distance 200 gives
                    // about 0.71 and distance 100 gives 2, which the square root below softens to
                    // 1.41. The spots have exponent 0, so their power is 1 at any distance.
                    float j = std::pow(1.0f / r, l.exponent) * l.scale;
                    if (l.kind == 6) {
                        j = std::min(j, 1.0f);
                        const float q = glm::dot(dir, l.dir);
                        if (q <= l.cone) {
                            continue;
                        }
                        // Linear ramp at the cone's edge: with cone 0.5 and fade 0.2, a cosine of
                        // 0.6 halves the factor and 0.7 or more leaves it whole.
                        if (q - l.cone <= l.fade) {
                            j *= (q - l.cone) / l.fade;
                        }
                    } else if (j > 1.0f) {
                        j = std::min(std::sqrt(j), 2.0f);
                    }
                    c = glm::round(c * j);
                }
                const float s = glm::dot(n, dir);
                float w;
                // Light striking against the normal counts with its sign turned. Light from behind
                // counts only when the eye is on that side too (nv not negative); otherwise the
                // light adds neither diffuse nor specular.
                if (s < 0.0f) {
                    w = -s;
                } else if (nv >= 0.0f) {
                    w = s;
                } else {
                    continue;
                }
                acc += glm::round(c * (w * diffuse));
                // Mirrors the light direction about the surface; a negative product means the
                // reflected ray heads back towards the eye, and its square is the highlight's
                // strength.
                const float t = glm::dot(v, dir - 2.0f * s * n);
                if (t < 0.0f) {
                    spec += glm::round(c * (t * t * specular));
                }
            }
            // acc works on a scale of 256: the ambient 32 alone turns a base red of 224 into 28.
            // Sums can pass 255, so the clamp comes before the packing, or one channel would spill
            // into the next.
            const glm::ivec3 mul = glm::clamp(glm::ivec3(base * acc / 256.0f), 0, 255);
            const glm::ivec3 add = glm::clamp(glm::ivec3(spec), 0, 255);
            d.pairs[i].rgbMul = uint32_t(mul.x << 16 | mul.y << 8 | mul.z);
            d.pairs[i].rgbAdd = uint32_t(add.x << 16 | add.y << 8 | add.z);
        }
        benchmark::DoNotOptimize(d.pairs.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kShadeVertices);
}
BENCHMARK(BM_ShadeVertices_Glm)->Unit(benchmark::kMillisecond);

}  // namespace
