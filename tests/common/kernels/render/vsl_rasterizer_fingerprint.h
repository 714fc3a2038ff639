// A fingerprint of the polygon rasteriser's output: many seeded random
// polygons (triangles and larger, inside, across and outside the clip, with
// vertices on exact pixel, clip-edge and row-line positions as well as
// anywhere) through every variant, with and without colours and normals and
// in bands, hashed record by record. A change that alters any bit of any
// record, or whether a list is produced, changes the value.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"

namespace RasterizerFingerprint {

struct Hash {
    uint64_t h = 1469598103934665603ull;
    void Add(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    }
    void Add(int64_t v) { Add(&v, sizeof(v)); }
};

struct Random {
    uint64_t s;
    uint32_t Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    int32_t Range(int32_t lo, int32_t hi) { return lo + int32_t(Next() % uint32_t(hi - lo + 1)); }
};

inline void AddList(Hash& h, const VSLSpanList* p) {
    if (!p) {
        h.Add(int64_t(-1));
        return;
    }
    h.Add(int64_t(p->nFirstRow));
    h.Add(int64_t(p->nLastRow));
    for (int64_t r = 0; r <= int64_t(p->nLastRow) - p->nFirstRow; ++r)
        h.Add(&p->records[r], sizeof(VSLSpanRecord));
}

// One coordinate near [lo, hi]: on the bounds, on whole pixels, on 1/65536
// steps next to them, or anywhere.
inline float Coordinate(Random& rnd, int32_t lo, int32_t hi) {
    switch (rnd.Next() % 6) {
        case 0:
            return float(rnd.Next() % 2 ? lo : hi + 1);
        case 1:
            return float(rnd.Range(lo - 4, hi + 5));
        case 2:
            return float(rnd.Range(lo - 4, hi + 5)) + float(int32_t(rnd.Next() % 5) - 2) / 65536.0f;
        case 3:
            return float(rnd.Range((lo - 8) * 256, (hi + 9) * 256)) / 256.0f;
        case 4:
            return float(rnd.Range(lo * 16, (hi + 1) * 16)) / 16.0f + 0.5f;
        default:
            return float(lo) + float(rnd.Next()) / 4294967296.0f * float(hi + 1 - lo);
    }
}

inline uint64_t Compute(uint32_t nPolygons) {
    Random rnd{12345};
    Hash h;
    std::vector<uint8_t> block(size_t(vslSpanListBytes(200)));
    auto* list = reinterpret_cast<VSLSpanList*>(block.data());
    for (uint32_t k = 0; k < nPolygons; ++k) {
        VSLIntRect clip;
        clip.left = rnd.Range(-40, 40);
        clip.top = rnd.Range(-40, 40);
        clip.right = clip.left + rnd.Range(0, 60);
        clip.bottom = clip.top + rnd.Range(0, 60);
        const uint32_t n = rnd.Next() % 4 == 0 ? 4 + rnd.Next() % 4 : 3;
        // Small polygons around a centre, or vertices anywhere near the clip.
        const bool bSmall = rnd.Next() % 2 == 0;
        const float cx = Coordinate(rnd, clip.left, clip.right);
        const float cy = Coordinate(rnd, clip.top, clip.bottom);
        std::vector<VSLFloatPoint> pts(n);
        for (VSLFloatPoint& p : pts) {
            if (bSmall) {
                p.x = cx + float(rnd.Range(-6 * 64, 6 * 64)) / 64.0f;
                p.y = cy + float(rnd.Range(-6 * 64, 6 * 64)) / 64.0f;
            } else {
                p.x = Coordinate(rnd, clip.left, clip.right);
                p.y = Coordinate(rnd, clip.top, clip.bottom);
            }
        }
        std::vector<uint8_t> colors(8 * size_t(n));
        for (uint8_t& c : colors)
            c = uint8_t(rnd.Next());
        std::vector<float> normals(4 * size_t(n));
        for (float& f : normals)
            f = float(rnd.Range(-1000, 1000)) / 500.0f;
        for (int m = 0; m < 6; ++m) {
            const uint8_t* pc = (m & 1) ? colors.data() : nullptr;
            const float* pn = (m & 2) ? normals.data() : nullptr;
            std::memset(block.data(), 0xA5, block.size());
            if (m < 4) {
                AddList(h, vslRasterizePolygonSSE(list, &clip, n, pts.data(), pc, pn));
            } else {
                AddList(h, vslRasterizePolygonX87(list, &clip, n, pts.data(), pc, nullptr));
            }
        }
        // A band of the clip's rows, both variants.
        const int32_t t = rnd.Range(clip.top, clip.bottom);
        const int32_t b = rnd.Range(t, clip.bottom);
        for (int s = 0; s < 2; ++s) {
            int32_t nFrameFirst = 0x7777;
            std::memset(block.data(), 0xA5, block.size());
            AddList(h,
                    vslRasterizePolygonBand(list, &clip, t, b, &nFrameFirst, s != 0, n, pts.data(),
                                            colors.data(), s != 0 ? normals.data() : nullptr));
            h.Add(int64_t(nFrameFirst));
        }
    }
    return h.h;
}

}  // namespace RasterizerFingerprint
