// The beam renderer: its rows and colour levels, the thickness and opacity
// profile, bands, tubes and thunder strands laid into a dynamic mesh buffer
// item. The geometry is checked against a scalar transcription of the band
// and tube construction written here, and against the mesh shaper driven
// directly with the same records (which must give identical output).
#include "common/composer/kinds/s3d_beam_renderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/kinds/s3d_composer_initial_values.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BI = S3DBulletItemInterface;
using BS = S3DBulletItemSerializer;
using BR = S3DBulletRenderController;
using MB = S3DMeshBufferItemSerializer;
using BeamPoint = std::array<double, 3>;

// ------------------------------------------------------------ mesh copies

struct BeamMesh {
    // The arrays run in parallel: vertex i owns positions[i], normals[i] and colors[i], but
    // texCoords[2 * i] and texCoords[2 * i + 1], since its u and v are stored flat.
    uint32_t nPrimitives = 0;
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> normals;
    std::vector<float> texCoords;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> indices;
};

// Takes a snapshot of one mesh in two calls: the first, with no arrays, yields the counts, and the
// second fills arrays of those sizes. The result owns its data, so it can still be compared after
// the buffer has been refilled for another frame.
BeamMesh BeamCopyMesh(S3DVertexBufferInterface& buffer, uint32_t nMesh) {
    BeamMesh m;
    S3DMeshInfo info;
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, 0), 0);
    m.nPrimitives = info.nPrimitives;
    m.positions.resize(info.nVertices);
    m.normals.resize(info.nVertices);
    m.texCoords.resize(size_t(info.nVertices) * 2);
    m.colors.resize(info.nVertices);
    m.indices.resize(info.nIndices);
    // The pointers are taken only after the resizes, because a resize can move a vector's storage
    // and leave an earlier pointer dangling.
    info.pPositions = m.positions.data();
    info.pNormals = m.normals.data();
    info.pTexCoords = m.texCoords.data();
    info.pColors = m.colors.data();
    info.pIndices = m.indices.data();
    // The last argument is now the vertex count the arrays have room for, where the first call
    // passed 0 to get the counts alone.
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, info.nVertices), 0);
    return m;
}

// The vertex and index counts of every mesh of the buffer.
uint64_t BeamMeshVertices(S3DVertexBufferInterface& buffer, uint64_t& nIndices) {
    uint64_t nVertices = 0;
    // The output is reset here, so a caller may reuse the same variable without carrying over an
    // earlier sum.
    nIndices = 0;
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i) {
        S3DMeshInfo info;
        buffer.GetMeshInfoAt(&info, i, 0);
        nVertices += info.nVertices;
        nIndices += info.nIndices;
    }
    return nVertices;
}

// Byte-identical meshes.
void BeamExpectIdentical(const BeamMesh& a, const BeamMesh& b) {
    EXPECT_EQ(a.nPrimitives, b.nPrimitives);
    // The sizes are asserted before any bytes are compared, since memcmp would read past the
    // shorter mesh. A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_EQ(a.positions.size(), b.positions.size());
    ASSERT_EQ(a.indices.size(), b.indices.size());
    const size_t n = a.positions.size();
    // Strides in bytes: 16 for a position or normal of four floats, 8 for a texture coordinate
    // pair, 8 for the two 32-bit words of a colour transform. Comparing bytes is stricter than
    // comparing floats, as it also tells -0 from +0.
    EXPECT_EQ(std::memcmp(a.positions.data(), b.positions.data(), n * 16), 0);
    EXPECT_EQ(std::memcmp(a.normals.data(), b.normals.data(), n * 16), 0);
    EXPECT_EQ(std::memcmp(a.texCoords.data(), b.texCoords.data(), n * 8), 0);
    EXPECT_EQ(std::memcmp(a.colors.data(), b.colors.data(), n * 8), 0);
    EXPECT_EQ(a.indices, b.indices);
}

// ------------------------------------------------------- scalar reference

struct BeamV3 {
    // The reference works in double, so its own rounding stays far below the tolerances allowed
    // for the float meshes it is compared with.
    double x = 0, y = 0, z = 0;
};
BeamV3 operator+(BeamV3 a, BeamV3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
BeamV3 operator-(BeamV3 a, BeamV3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
BeamV3 operator*(BeamV3 a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
double BeamDot(BeamV3 a, BeamV3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The right-handed product, x cross y giving z. The signs of the band's side vector and the tube's
// winding rest on this order of the operands.
BeamV3 BeamCross(BeamV3 a, BeamV3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double BeamLength(BeamV3 a) {
    return std::sqrt(BeamDot(a, a));
}
BeamV3 BeamUnit(BeamV3 a) {
    const double n = BeamLength(a);
    // A vector of no length is returned as it is, so the caller gets zero instead of NaN from a
    // division by zero.
    return n > 0 ? a * (1.0 / n) : a;
}
// The right-handed rotation of v about the unit axis k by the angle.
BeamV3 BeamRotate(BeamV3 v, BeamV3 k, double c, double s) {
    // The angle comes in as its cosine c and sine s, and k must already have unit length. For
    // example v = (1, 0, 0) about k = (0, 0, 1) with c = 0 and s = 1 gives (0, 1, 0).
    return v * c + BeamCross(k, v) * s + k * (BeamDot(k, v) * (1 - c));
}
BeamV3 BeamOf(const S3DFloatVector4& p) {
    return {p.x, p.y, p.z};
}

struct BeamRefVertex {
    BeamV3 p, n;
    double u = 0, v = 0;
    // Both colours are packed with 8 bits a channel; the top byte of mul carries the vertex's
    // opacity, which the builders below fill from the profile.
    uint32_t mul = 0, add = 0;
};

// Thickness and opacity of the four-point profile at x (top index 0),
// equal breakpoints taken as a step to the later one.
struct BeamRefProfile {
    // Thicknesses at the top, head, tail and end breakpoints, and in i the track indices where
    // they apply. The values equal the renderer's defaults, so a test overrides only what it sets
    // on the renderer.
    double w[4] = {0.0, 1.0, 0.8, 0.0};
    int i[4] = {0, 1, 4, 10};
    double topAlpha = 1.0, tailAlpha = 0.0;
    void At(int a, double x, double& w_out, int& o_out) const {
        // The fraction of the way from breakpoint k - 1 to k. An empty span gives 1, which selects
        // the later breakpoint's value and avoids 0 / 0.
        auto s = [&](int k) { return i[k] > i[k - 1] ? (x - i[k - 1]) / (i[k] - i[k - 1]) : 1.0; };
        // The spans are tried in order and each includes its upper end, so with the head index at
        // 0, x = 0 falls in the first span with fraction 1 and takes the head thickness.
        if (x <= i[1]) {
            w_out = w[0] + (w[1] - w[0]) * s(1);
            // Opacity climbs from topAlpha at index 0 to full at the head, scaled by a, where 256
            // stands for full.
            o_out = int(std::nearbyint(((1 - topAlpha) * s(1) + topAlpha) * a));
        } else if (x <= i[2]) {
            w_out = w[1] + (w[2] - w[1]) * s(2);
            o_out = a;
        } else if (x <= i[3]) {
            // With the defaults, x = 5 lies 1/6 of the way from 4 to 10: the thickness is 0.8 * 5
            // / 6 = 0.6667 and the opacity 256 * 5 / 6 = 213.3, rounded to 213.
            w_out = w[2] + (w[3] - w[2]) * s(3);
            o_out = int(std::nearbyint((1 - (1 - tailAlpha) * s(3)) * a));
        } else {
            // Beyond the end the thickness is 0 while the opacity returns to a instead of staying
            // at the tail's value; the table in ProfileOfTheDefaults expects just this at x = 11.
            w_out = 0;
            o_out = a;
        }
    }
};

// A band: 2L - 1 vertices per point across the view axis and the mean
// track direction.
std::vector<BeamRefVertex> BeamRefBand(BeamV3 eye, const std::vector<BeamV3>& P,
                                       const std::vector<double>& w, const std::vector<int>& alpha,
                                       const std::vector<float>& levels,
                                       const std::vector<S3DColorTransform>& colors, double uScale,
                                       double vScale, double vOffset, double zBias) {
    std::vector<BeamRefVertex> out;
    // The eye is the direction of the view axis, not a position, so one vector serves for the
    // whole band.
    const BeamV3 e = BeamUnit(eye);
    const size_t L = levels.size();
    // Needs at least two points. Starting with the first segment's direction makes the first
    // tangent that same direction, since the average of two equal unit vectors is unchanged.
    BeamV3 incoming = BeamUnit(P[1] - P[0]);
    double v = vOffset;
    for (size_t i = 0; i < P.size(); ++i) {
        // The last point has no outgoing segment and keeps the incoming direction, with a length
        // of 0 that leaves v where it is.
        BeamV3 tangent = incoming;
        double seg = 0;
        if (i + 1 < P.size()) {
            const BeamV3 d = P[i + 1] - P[i];
            seg = BeamLength(d);
            // Both directions have unit length before they are added, so the tangent halves the
            // angle of the bend whatever the lengths of the two segments.
            tangent = BeamUnit(incoming + BeamUnit(d));
            incoming = BeamUnit(d);
        }
        // The side is perpendicular to both the view axis and the tangent, which turns the band's
        // flat face to the camera. Where the track runs along the view axis the product is zero
        // and the row collapses onto its centre.
        const BeamV3 side = BeamUnit(BeamCross(e, tangent));
        const BeamV3 centre = P[i] + e * zBias;
        // Each row mirrors the levels about the track. With L = 4, k runs from 0 to 6, j from -3
        // to 3, and the levels used are 3, 2, 1, 0, 1, 2, 3.
        for (size_t k = 0; k < 2 * L - 1; ++k) {
            const long j = long(k) - long(L - 1);
            const size_t aj = size_t(j < 0 ? -j : j);
            // The middle vertex is put on the track itself, whatever position level 0 holds.
            const double o = aj != 0 ? levels[aj] * w[i] : 0.0;
            BeamRefVertex r;
            r.p = centre + side * (j < 0 ? -o : o);
            r.n = e * -1.0;
            // u goes from 0 at one edge to uScale at the other in equal steps by vertex number,
            // not by distance; with seven vertices and a scale of 3 the step is 0.5.
            r.u = double(k) * uScale / double(2 * L - 2);
            r.v = v;
            // The profile's full opacity of 256 does not fit a byte and is cut to 255, where a
            // plain shift would have wrapped it to 0.
            const uint32_t a = uint32_t(std::min(std::max(alpha[i], 0), 255));
            // Only the RGB of the level's multiplier is used; its own top byte is replaced by the
            // profile's opacity.
            r.mul = (colors[aj].m_rgbMul & 0xFFFFFFu) | (a << 24);
            r.add = colors[aj].m_rgbAdd;
            out.push_back(r);
        }
        // v is advanced after the row is written, so each row carries the scaled track length up
        // to its own point and the first row carries vOffset.
        v += vScale * seg;
    }
    return out;
}

// A tube: rings of s vertices, the side vector carried along the track,
// hemispherical caps of h rings at both ends.
struct BeamRefTubeStyle {
    bool startCap = true, endCap = true;
    // s is the number of vertices around a ring. h is the number of steps from a pole to the
    // tube's first or last ring, so a cap adds h - 1 rings and one pole.
    int s = 16, h = 4;
    // capSpan is the total change of v over one cap, spread evenly over its h steps.
    double uStep = 1, vStep = 1, vStart = 0, capSpan = 0;
    uint32_t mul = 0xFFFFFFFF, add = 0x808080;
};

std::vector<BeamRefVertex> BeamRefTube(const BeamRefTubeStyle& st, BeamV3 side0,
                                       const std::vector<BeamV3>& P, const std::vector<double>& r,
                                       const std::vector<int>& alpha) {
    // The output order is the start pole, the start cap's rings, one ring a track point, the end
    // cap's rings and the end pole. With both caps that makes s * (c + 2 * (h - 1)) + 2 vertices
    // for c points.
    std::vector<BeamRefVertex> out;
    const double pi = 3.14159265358979323846;
    auto mulOf = [&](size_t i) {
        // The limit here is 256, not the band's 255, because the value is a factor that is shifted
        // down by 8: 256 leaves a base opacity of 0x80 at 0x80, while 255 would give 0x7F.
        const uint32_t a = uint32_t(std::min(std::max(alpha[i], 0), 256));
        return (st.mul & 0xFFFFFFu) | (((a * (st.mul >> 24)) >> 8) << 24);
    };
    // Writes one ring by turning s about the axis; vertex 0 lies on s itself. The turned vector is
    // both the normal and the direction of the radius, so an s tilted away from the ring's plane
    // yields a circle on the cap's sphere.
    auto ring = [&](BeamV3 p, BeamV3 axis, BeamV3 s, double radius, double v, uint32_t mul) {
        for (int k = 0; k < st.s; ++k) {
            const double t = k * 2 * pi / st.s;
            BeamRefVertex x;
            x.n = BeamUnit(BeamRotate(s, axis, std::cos(t), std::sin(t)));
            x.p = p + x.n * radius;
            // There is no extra vertex closing the seam, so the last u is uStep * (s - 1) / s, for
            // example 11/12 with twelve vertices.
            x.u = k * st.uStep / st.s;
            x.v = v;
            x.mul = mul;
            x.add = st.add;
            out.push_back(x);
        }
    };
    // Leans s towards d by the angle: for perpendicular unit vectors the result is s * cos + d *
    // sin, so 0 leaves s and a right angle gives d. The cap rings are made with it.
    auto tilt = [&](BeamV3 s, BeamV3 d, double angle) {
        const BeamV3 axis = BeamUnit(BeamCross(s, d));
        return BeamUnit(BeamRotate(s, axis, std::cos(angle), std::sin(angle)));
    };
    // side and dir are the state carried along the track. Both caps read them, so the start cap
    // has to come before the loop over the points and the end cap after it.
    BeamV3 side = BeamUnit(side0);
    BeamV3 dir = BeamUnit(P[1] - P[0]);
    double v = st.vStart;
    if (st.startCap) {
        BeamRefVertex pole;
        pole.n = dir * -1.0;
        pole.p = P[0] + pole.n * r[0];
        pole.v = v;
        pole.mul = mulOf(0);
        pole.add = st.add;
        out.push_back(pole);
        // The rings go from the pole towards the tube. With h = 3 the tilts are 60 and 30 degrees;
        // the ring at 0 degrees is the first track point's own and is not repeated here.
        for (int k = 1; k < st.h; ++k) {
            v += st.capSpan / st.h;
            ring(P[0], dir, tilt(side, dir * -1.0, (1.0 - double(k) / st.h) * pi / 2), r[0], v,
                 mulOf(0));
        }
        // The last of the h steps leads from the final cap ring to the first track ring, so that
        // ring starts at vStart + capSpan.
        v += st.capSpan / st.h;
    }
    for (size_t i = 0; i < P.size(); ++i) {
        BeamV3 axis = dir;
        BeamV3 ringSide = side;
        double seg = 0;
        if (i + 1 < P.size()) {
            const BeamV3 d = P[i + 1] - P[i];
            seg = BeamLength(d);
            // At the first point dir is already the outgoing direction, so there is no bend to
            // carry the side vector across.
            if (i > 0) {
                const BeamV3 next = BeamUnit(d);
                const BeamV3 k = BeamCross(dir, next);
                BeamV3 carried = side;
                // The product's length is the sine of the bend. When it is nearly zero its
                // direction is undefined, so the side vector is kept unturned.
                if (BeamLength(k) > 1e-8) {
                    carried =
                        BeamUnit(BeamRotate(side, BeamUnit(k), BeamDot(dir, next), BeamLength(k)));
                }
                // The ring at a bend stands halfway between the two segments, in its axis as well
                // as in its side vector. Both averages need the old dir and side, which is why the
                // state is replaced only afterwards.
                axis = BeamUnit(dir + next);
                ringSide = BeamUnit(side + carried);
                side = carried;
                dir = next;
            }
        }
        ring(P[i], axis, ringSide, r[i], v, mulOf(i));
        // As with the band, v grows after the ring is written; for the last point the length is 0,
        // so the end cap continues from that ring's v.
        v += st.vStep * seg;
    }
    if (st.endCap) {
        const size_t n = P.size() - 1;
        // Mirrors the start cap: the tilt grows towards the pole, 30 and then 60 degrees for h =
        // 3, and v is stepped before each ring because the tube's last ring already holds the
        // current value.
        for (int k = 0; k + 1 < st.h; ++k) {
            v += st.capSpan / st.h;
            ring(P[n], dir, tilt(side, dir, (k + 1) * pi / 2 / st.h), r[n], v, mulOf(n));
        }
        v += st.capSpan / st.h;
        BeamRefVertex pole;
        pole.n = dir;
        pole.p = P[n] + dir * r[n];
        pole.v = v;
        pole.mul = mulOf(n);
        pole.add = st.add;
        out.push_back(pole);
    }
    return out;
}

// Positions, normals and texture coordinates may differ by the tolerance, while packed colours
// must be equal, so a rounding that moves an opacity by one step is a failure.
void BeamExpectMatches(const BeamMesh& m, const std::vector<BeamRefVertex>& ref, double tolerance) {
    // Without this stop a shorter mesh would be indexed past its end in the loop below.
    ASSERT_EQ(m.positions.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(m.positions[i].x, ref[i].p.x, tolerance);
        EXPECT_NEAR(m.positions[i].y, ref[i].p.y, tolerance);
        EXPECT_NEAR(m.positions[i].z, ref[i].p.z, tolerance);
        EXPECT_NEAR(m.normals[i].x, ref[i].n.x, tolerance);
        EXPECT_NEAR(m.normals[i].y, ref[i].n.y, tolerance);
        EXPECT_NEAR(m.normals[i].z, ref[i].n.z, tolerance);
        EXPECT_NEAR(m.texCoords[2 * i], ref[i].u, tolerance);
        EXPECT_NEAR(m.texCoords[2 * i + 1], ref[i].v, tolerance);
        EXPECT_EQ(m.colors[i].m_rgbMul, ref[i].mul);
        EXPECT_EQ(m.colors[i].m_rgbAdd, ref[i].add);
    }
}

// ------------------------------------------------------------------ rig

// A composition with a bullet item "b" whose beam renderer draws into the
// dynamic mesh buffer item "m".
struct BeamRig {
    SC::Composition composition;
    BS* pBullets = new BS();
    MB* pMesh = new MB();
    BR* pBeam = new BR();
    BeamRig() {
        EXPECT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
        EXPECT_TRUE(composition.AddItem(&composition, pMesh, u"m"));
        pBullets->AddController(pBeam);
        // The target is named by the id under which the mesh item was just added, so a test can
        // point the beam elsewhere by changing this one string.
        pBeam->SetString(BR::propRenderTarget, u"m");
    }
    // A bullet whose track is exactly the points (head first).
    BI::Bullet* Shot(const std::vector<BeamPoint>& track, uint32_t nMax = 0) {
        // The track count is the number of positions behind the head: five points give a count of
        // 4, and track[0] is the head.
        const uint32_t nCount = uint32_t(track.size()) - 1;
        // The item's track capacity is set before the bullet is added and is at least 1, even for
        // a track of a single point. nMax only raises it.
        pBullets->SetMaxTrackCount(std::max(nMax, std::max(nCount, 1u)));
        const double v[3] = {0, 0, 0};
        BI::Bullet* b = pBullets->AddBullet(track[0].data(), v, 1.0f, nullptr);
        // The count and all the positions are written by hand, so the geometry under test does not
        // depend on how a moving bullet records its track.
        b->nTrackCount = nCount;
        for (size_t i = 0; i < track.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                b->track[i][c] = track[i][size_t(c)];
            }
        }
        return b;
    }
    // The mesh item's pre-render refill, then the bullets' prerender pass.
    void Frame(S3DScene* pScene = nullptr) {
        // The order matters: the refill comes first, and the beams are then laid into the refilled
        // buffer. The other way round, the refill would follow the beams it is meant to make room
        // for.
        pMesh->Prepare(pScene);
        pBullets->OnLayerPass(pScene, s3dLayerPrerender);
    }
    S3DVertexBuffer& Buffer() { return pMesh->GetVertexBuffer(); }
};

std::vector<BeamV3> BeamToV3(const std::vector<BeamPoint>& t) {
    std::vector<BeamV3> out;
    for (const BeamPoint& p : t) {
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

std::vector<S3DFloatVector4> BeamToFloat4(const std::vector<BeamPoint>& t) {
    std::vector<S3DFloatVector4> out;
    for (const BeamPoint& p : t) {
        // A w of 1 marks these as points; the shapers called directly take this layout.
        out.push_back({float(p[0]), float(p[1]), float(p[2]), 1.0f});
    }
    return out;
}

// The three tracks of the reference tests: straight, bent (with a
// vertical part), and closed (a hexagon ending where it starts).
std::vector<std::pair<const char*, std::vector<BeamPoint>>> BeamTracks() {
    std::vector<BeamPoint> closed;
    // Seven points for six corners: k = 6 comes round to k = 0 up to rounding, so the track ends
    // where it starts without the shaper being told that it is closed.
    for (int k = 0; k <= 6; ++k) {
        const double t = k * 2 * 3.14159265358979323846 / 6;
        closed.push_back({1.5 * std::cos(t), 0.25, 1.5 * std::sin(t)});
    }
    return {
        {"straight", {{0, 0, 0}, {0.5, 0, 0}, {1.0, 0, 0}, {1.5, 0, 0}, {2.0, 0, 0}}},
        {"bent", {{0, 0, 0}, {1, 0.5, 0}, {1.5, 1.5, 0.5}, {1.5, 2, 1.5}, {1, 2.25, 2}}},
        {"closed", closed},
    };
}

// ---------------------------------------------------------------- tests

TEST(S3DBulletRenderController, RowsPagesAndAvailability) {
    BR beam;
    EXPECT_STREQ(beam.GetClassName(), "MirelGL::S3DBulletRenderController");
    EXPECT_EQ(std::u16string(beam.GetTypeKey()), u"beam_renderer");
    // There are 28 fixed rows, then four rows for each of the four default colour levels. Level k
    // starts at row 28 + 4 * k with its position, followed by opacity, multiplier and added
    // colour, so row 43 is level 3's added colour.
    ASSERT_EQ(beam.GetPropertyCount(), 28 + 4 * 4);
    struct Row {
        int32_t index;
        const char16_t* key;
        int32_t type;
        uint32_t flags;
    };
    const Row rows[] = {
        {0, u"render_target", 10, 0x4},
        {1, u"shape_type", 10, 0x15},
        {5, u"z_bias", 6, 0x0},
        {9, u"cap_division", 7, 0x0},
        {14, u"head_index", 7, 0x0},
        {18, u"end_index", 7, 0x0},
        {19, u"thunder_count", 7, 0x100},
        {23, u"thunder_wave_len", 6, 0x100},
        {24, u"base_color_alpha", 6, 0x241},
        {25, u"base_color_mul", 5, 0x201},
        {27, u"color_division", 7, 0x211},
        {28, u"color_level0", 6, 0x241},
        {29, u"color_alpha0", 6, 0x241},
        {30, u"color_mul0", 5, 0x201},
        {43, u"color_add3", 5, 0x201},
    };
    // Each sampled row is checked both ways: its index gives the key, and the key finds the index
    // again.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(std::u16string(beam.GetPropertyKey(r.index)), r.key);
        EXPECT_EQ(beam.GetPropertyType(r.index), r.type);
        EXPECT_EQ(beam.GetPropertyFlags(r.index), r.flags);
        EXPECT_EQ(beam.FindProperty(r.key), r.index);
    }
    EXPECT_EQ(std::u16string(beam.GetPropertyLabel(2)), u"Ｕスケール");
    // Row 41 is 28 + 4 * 3 + 1, the opacity of level 3, and the label carries the same number.
    EXPECT_EQ(std::u16string(beam.GetPropertyLabel(41)), u"不透明度[3]");
    EXPECT_EQ(beam.GetPropertyDescription(41), nullptr);
    EXPECT_EQ(beam.GetPropertyDescription(5), nullptr);
    EXPECT_EQ(std::u16string(beam.GetPageName(2)), u"ビーム色設定");
    EXPECT_EQ(beam.GetPageName(3), nullptr);
    // Both limits start outside the expected range, so a call that returned true without writing
    // them would be noticed.
    double lo = -1, hi = -1;
    EXPECT_TRUE(beam.GetPropertyRange(24, lo, hi));
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    EXPECT_FALSE(beam.GetPropertyRange(2, lo, hi));
    // band: no tube rows, no base colours
    for (int32_t i : {8, 9, 24, 25, 26}) {
        EXPECT_FALSE(beam.IsPropertyAvailable(i)) << i;
    }
    EXPECT_TRUE(beam.IsPropertyAvailable(5));
    EXPECT_TRUE(beam.IsPropertyAvailable(30));
    // Changing the shape flips availability: the z bias, the level count and the level rows drop
    // out, and the tube and base colour rows come in.
    beam.SetString(BR::propShapeType, u"tube");
    for (int32_t i : {5, 9, 27, 28, 43}) {
        EXPECT_FALSE(beam.IsPropertyAvailable(i)) << i;
    }
    EXPECT_TRUE(beam.IsPropertyAvailable(8));
    EXPECT_TRUE(beam.IsPropertyAvailable(24));
}

TEST(S3DBulletRenderController, DefaultsAndTheTubeRecordsInitialValues) {
    BR beam;
    struct Real {
        int32_t index;
        double value;
    };
    for (const Real& r :
         {Real{2, 1.0},  Real{3, 1.0},  Real{4, 0.0},  Real{5, 0.0},  Real{10, 1.0},  Real{11, 0.0},
          Real{12, 0.0}, Real{13, 1.0}, Real{15, 0.8}, Real{17, 0.0}, Real{20, 0.5},  Real{21, 0.5},
          Real{22, 1.0}, Real{23, 5.0}, Real{24, 1.0}, Real{28, 0.0}, Real{32, 0.25}, Real{36, 0.5},
          Real{40, 1.0}, Real{41, 0.0}, Real{37, 1.0}}) {
        // Comparing as doubles shows that 0.8 is stored in double precision; a value passed
        // through a float would be off by far more than this check allows.
        EXPECT_DOUBLE_EQ(beam.GetReal(r.index), r.value) << r.index;
    }
    EXPECT_EQ(beam.GetInteger(BR::propHDivision), 16);
    EXPECT_EQ(beam.GetInteger(BR::propCapDivision), 4);
    EXPECT_EQ(beam.GetInteger(BR::propHeadIndex), 1);
    EXPECT_EQ(beam.GetInteger(BR::propTailIndex), 4);
    EXPECT_EQ(beam.GetInteger(BR::propEndIndex), 10);
    EXPECT_EQ(beam.GetInteger(BR::propThunderCount), 0);
    EXPECT_EQ(beam.GetInteger(BR::propColorDivision), 4);
    EXPECT_TRUE(beam.GetBoolean(BR::propTopCap));
    EXPECT_TRUE(beam.GetBoolean(BR::propTailCap));
    EXPECT_EQ(std::u16string(beam.GetString(BR::propShapeType)), u"band");
    EXPECT_EQ(std::u16string(beam.GetString(BR::propRenderTarget)), u"");
    const S3DVector add = beam.GetVector(BR::propBaseColorAdd);
    EXPECT_EQ(add.x, 128.0);
    EXPECT_EQ(beam.GetVector(BR::propBaseColorMul).y, 255.0);
    // levels: position, multiplier RGB, addition
    EXPECT_EQ(beam.GetVector(31).x, 255.0);  // level 0 adds white
    EXPECT_EQ(beam.GetVector(35).x, 0.0);    // level 1 adds cyan
    EXPECT_EQ(beam.GetVector(35).z, 255.0);
    EXPECT_EQ(beam.GetVector(39).y, 0.0);  // level 2 adds blue
    EXPECT_EQ(beam.GetVector(39).z, 255.0);
    EXPECT_EQ(beam.GetVector(43).z, 0.0);
    // The record is compared as raw bytes with the initial value table, so a change to any field
    // shows up even where no property reads it.
    const S3DTubeStyle& tube = beam.GetTubeRecord();
    EXPECT_EQ(std::memcmp(&tube, S3DComposerInitialValues::kBeamTube, sizeof(tube)), 0);
    // The record's own initial ring count is 8, which differs from the cap_division property's
    // default of 4 checked above.
    EXPECT_EQ(tube.nCapRings, 8u);
}

TEST(S3DBulletRenderController, SettersClampRefuseAndRound) {
    struct Case {
        const char* name;
        int32_t index;
        double set;
        double read;
    };
    // Three behaviours are mixed here. Opacities are clamped to 0 to 1, and those of the colours
    // are held in a byte, so 0.5 reads back as 128 / 255; a level position is held as a float;
    // NaN, infinity and a row past the last one change nothing.
    const Case cases[] = {
        {"top alpha above 1", BR::propTopAlpha, 1.7, 1.0},
        {"tail alpha below 0", BR::propTailAlpha, -3.0, 0.0},
        {"base alpha 0.5", BR::propBaseColorAlpha, 0.5, 128.0 / 255.0},
        {"base alpha above 1", BR::propBaseColorAlpha, 9.0, 1.0},
        {"level alpha", 29, 0.25, 64.0 / 255.0},
        {"level position", 32, 0.3, double(0.3f)},
        {"level beyond the count", 44, 0.5, 0.0},
        {"not finite", BR::propHeadThickness, std::nan(""), 1.0},
        {"infinite", BR::propUScale, INFINITY, 1.0},
        {"plain", BR::propThunderWaveLen, -2.0, -2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh renderer, so a refused value is measured against the defaults and
        // not against an earlier case.
        BR beam;
        beam.SetReal(c.index, c.set);
        EXPECT_DOUBLE_EQ(beam.GetReal(c.index), c.read);
    }
    BR beam;
    beam.SetVector(BR::propBaseColorMul, S3DVector(10, 20, 300));
    // Colour components are clamped as well: 300 reads back as 255.
    EXPECT_EQ(beam.GetVector(BR::propBaseColorMul).z, 255.0);
    EXPECT_DOUBLE_EQ(beam.GetReal(BR::propBaseColorAlpha), 1.0);  // the alpha byte stays
    beam.SetVector(30, S3DVector(1, 2, 3));
    EXPECT_EQ(beam.GetVector(30).y, 2.0);
    EXPECT_DOUBLE_EQ(beam.GetReal(29), 1.0);
    // Names are matched with their case, so "Tube" is refused like an unknown or empty name, and
    // the shape stays at the default band.
    for (const char16_t* text : {u"Tube", u"thunder", u""}) {
        beam.SetString(BR::propShapeType, text);
        EXPECT_EQ(std::u16string(beam.GetString(BR::propShapeType)), u"band");
    }
    beam.SetString(BR::propShapeType, u"tube");
    EXPECT_EQ(std::u16string(beam.GetString(BR::propShapeType)), u"tube");
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(beam.ListChoices(BR::propShapeType, choices));
    ASSERT_EQ(choices.GetLength(), 2u);
    EXPECT_EQ(std::u16string(choices.GetAt(1)->GetText()), u"tube");
    // A row that is not a choice among names reports that it has no list.
    EXPECT_FALSE(beam.ListChoices(BR::propUScale, choices));
}

// The tube stays below 2^24 vertices for the longest strand: larger
// divisions are refused and the stored value stays.
TEST(S3DBulletRenderController, TubeDivisionsAreBounded) {
    struct Case {
        int32_t index;
        int32_t value;
        int32_t read;
    };
    // The bound is h * (points + 2 * cap) below 16777216, with 65537 points. For h = 255 and cap =
    // 4 that is 16713975, which is taken; h = 256 gives 16779520, which is refused.
    const Case cases[] = {
        {BR::propHDivision, 255, 255},       {BR::propHDivision, 256, 16},
        {BR::propHDivision, -1, 16},         {BR::propHDivision, 0, 0},
        {BR::propHDivision, 2000000000, 16}, {BR::propCapDivision, 1000, 1000},
        {BR::propCapDivision, 500000, 4},    {BR::propCapDivision, -4, 4},
    };
    for (const Case& c : cases) {
        BR beam;
        beam.SetInteger(c.index, c.value);
        EXPECT_EQ(beam.GetInteger(c.index), c.read) << c.index << " " << c.value;
        // The factors are widened to 64 bits first, so a product that broke the bound could not
        // wrap round and seem small.
        const uint64_t h = uint64_t(beam.GetInteger(BR::propHDivision));
        const uint64_t cap = uint64_t(beam.GetInteger(BR::propCapDivision));
        EXPECT_LT(h * (BR::kMaxBeamPoints + 2 * cap), uint64_t(1) << 24);
    }
    BR beam;
    // The two divisions are bounded together: 1000 was taken above with 16 around, but not with
    // 250, where the product would be 16884250. The setter therefore has to look at the other
    // value too.
    beam.SetInteger(BR::propHDivision, 250);
    beam.SetInteger(BR::propCapDivision, 1000);  // 250 x (65537 + 2000) is over
    EXPECT_EQ(beam.GetInteger(BR::propCapDivision), 4);
    // One over the limit is refused and not lowered to the limit, so the count stays at 0.
    beam.SetInteger(BR::propThunderCount, BR::kMaxThunderCount + 1);
    EXPECT_EQ(beam.GetInteger(BR::propThunderCount), 0);
    beam.SetInteger(BR::propThunderCount, 3);
    EXPECT_EQ(beam.GetInteger(BR::propThunderCount), 3);
}

TEST(S3DBulletRenderController, ColorDivisionRebuildsTheLevelRows) {
    BR beam;
    // The address of the key is kept, not a copy of its text, so that the comparison further down
    // can show that the same string is still in use after the level rows were rebuilt.
    const char16_t* pKey28 = beam.GetPropertyKey(28);
    beam.SetReal(32, 0.3);  // level 1 position
    beam.SetVector(34, S3DVector(1, 2, 3));
    // Two levels leave 28 + 2 * 4 = 36 rows. The levels that remain must keep what was written to
    // them, and the rows cut away must be gone from lookups by key as well.
    beam.SetInteger(BR::propColorDivision, 2);
    EXPECT_EQ(beam.GetPropertyCount(), 36);
    EXPECT_EQ(beam.GetPropertyKey(36), nullptr);
    EXPECT_EQ(beam.FindProperty(u"color_level2"), -1);
    EXPECT_DOUBLE_EQ(beam.GetReal(32), double(0.3f));
    EXPECT_EQ(beam.GetVector(34).z, 3.0);
    EXPECT_EQ(beam.GetVector(31).x, 255.0);
    // the level-2 rows read 0 and take nothing while cut away
    beam.SetReal(36, 0.75);
    EXPECT_EQ(beam.GetReal(36), 0.0);

    // Growing again does not bring the old levels back: levels 2 and 3 had default values before
    // the cut, yet they come back as zero just like the new levels 4 and 5.
    beam.SetInteger(BR::propColorDivision, 6);
    EXPECT_EQ(beam.GetPropertyCount(), 52);
    EXPECT_EQ(beam.GetPropertyKey(28), pKey28);  // generated texts are reused
    EXPECT_EQ(std::u16string(beam.GetPropertyKey(51)), u"color_add5");
    EXPECT_EQ(std::u16string(beam.GetPropertyLabel(48)), u"分割位置[5]");
    for (int32_t k = 2; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(beam.GetReal(28 + 4 * k), 0.0);
        EXPECT_EQ(beam.GetReal(29 + 4 * k), 0.0);
        const S3DVector mul = beam.GetVector(30 + 4 * k);
        const S3DVector add = beam.GetVector(31 + 4 * k);
        EXPECT_EQ(mul.x + mul.y + mul.z + add.x + add.y + add.z, 0.0);
    }
    EXPECT_DOUBLE_EQ(beam.GetReal(32), double(0.3f));

    // negative and over 256 are refused; 256 is taken
    EXPECT_FALSE(beam.SetColorDivision(-1));
    beam.SetInteger(BR::propColorDivision, 257);
    EXPECT_EQ(beam.GetInteger(BR::propColorDivision), 6);
    EXPECT_TRUE(beam.SetColorDivision(256));
    EXPECT_EQ(beam.GetPropertyCount(), 28 + 1024);
    EXPECT_EQ(std::u16string(beam.GetPropertyKey(28 + 1023)), u"color_add255");
    // No levels at all is a legal count and leaves just the fixed rows.
    EXPECT_TRUE(beam.SetColorDivision(0));
    EXPECT_EQ(beam.GetPropertyCount(), 28);
}

// A level row animated by a sequencer may be cut away by the level count's
// own sequencer while the sequencers are being applied.
TEST(S3DBulletRenderController, LevelRowSequencersSurviveACut) {
    BR beam;
    // Row 40 is the position of level 3, which a count of 2 removes. Its sequencer is made first,
    // so both exist when the sequencers are applied.
    SC::Sequencer* pLevel = beam.GetOrCreateSequencer(40);
    ASSERT_NE(pLevel, nullptr);
    SC::Sequencer* pCount = beam.GetOrCreateSequencer(BR::propColorDivision);
    ASSERT_NE(pCount, nullptr);
    pCount->ParseValue(SC::typeInteger, -1, u"2");
    // The count's sequencer shortens the row list during this very call. Code that walks the
    // sequencers must therefore not go on using the entry for row 40 after the cut.
    beam.ApplySequencers(nullptr, 0.0, 1);
    EXPECT_EQ(beam.GetInteger(BR::propColorDivision), 2);
    EXPECT_EQ(beam.GetSequencer(40), nullptr);
    beam.ApplySequencers(nullptr, 1.0, 1);
    // Bringing the row back must not revive its old sequencer.
    beam.SetColorDivision(4);
    EXPECT_EQ(beam.GetSequencer(40), nullptr);
}

TEST(S3DBulletRenderController, LevelsSurviveAWriteAndRead) {
    BR beam;
    beam.SetInteger(BR::propColorDivision, 6);
    // Rows 48 and 50 belong to level 5, beyond the four default levels. The copy can hold them
    // only if it takes the level count from the document before it reads the level rows.
    beam.SetReal(48, 0.875);
    beam.SetVector(50, S3DVector(9, 8, 7));
    beam.SetString(BR::propShapeType, u"tube");
    SSystem::SXMLDocument element;
    ASSERT_EQ(beam.WriteXML(nullptr, element), 0);
    BR copy;
    ASSERT_EQ(copy.ReadXML(nullptr, nullptr, element), 0);
    EXPECT_EQ(copy.GetInteger(BR::propColorDivision), 6);
    EXPECT_DOUBLE_EQ(copy.GetReal(48), 0.875);
    EXPECT_EQ(copy.GetVector(50).x, 9.0);
    EXPECT_EQ(std::u16string(copy.GetString(BR::propShapeType)), u"tube");
    EXPECT_EQ(copy.GetPreservedCount(), 0u);
}

// The defaults along a track of 10 points (thickness 0, 1.0, ..., 0.8 at
// index 4, 0.8 / 6 at index 9; opacity 43 / 256 at index 9), full and
// halfway through the fade.
TEST(S3DBulletRenderController, ProfileOfTheDefaults) {
    BR beam;
    struct Case {
        double x;
        float w;
        int32_t full, half;
    };
    // Two rows by hand: x = 2 is a third of the way from 1 to 4, so 1.0 - 0.2 / 3 = 0.9333. At x =
    // 9 a sixth of the opacity is left, 256 / 6 = 42.7 giving 43, and half of that scale 128 / 6 =
    // 21.3 giving 21.
    const Case cases[] = {
        {0, 0.0f, 256, 128},       {0.5, 0.5f, 256, 128}, {1, 1.0f, 256, 128},
        {2, 0.9333333f, 256, 128}, {4, 0.8f, 256, 128},   {5, 0.6666667f, 213, 107},
        {9, 0.1333333f, 43, 21},   {10, 0.0f, 0, 0},      {11, 0.0f, 256, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        float w = -1;
        int32_t o = -1;
        // The first argument is the opacity scale, 256 for a bullet that is not fading and 128 for
        // one halfway through its fade. The thickness does not depend on it.
        beam.GetProfile(256, c.x, w, o);
        EXPECT_NEAR(w, c.w, 1e-6f);
        EXPECT_EQ(o, c.full);
        beam.GetProfile(128, c.x, w, o);
        EXPECT_EQ(o, c.half);
    }
}

// Equal breakpoints (head index 0, or all at one index) make a step: the
// span takes the later breakpoint's values and no NaN comes out.
TEST(S3DBulletRenderController, EqualBreakpointsAreSteps) {
    struct Case {
        int32_t head, tail, end;
        double x;
        float w;
        int32_t o;
    };
    // The case 0, 0, 10 at x = 5 shows a real span after two steps: halfway from the tail at 0 to
    // the end at 10, the thickness is 0.4 and the opacity 128. In 0, 0, 0 at x = 1 the point is
    // past the end, hence no thickness.
    const Case cases[] = {
        {0, 4, 10, 0, 1.0f, 256}, {0, 0, 0, 0, 1.0f, 256}, {0, 0, 0, 1, 0.0f, 256},
        {0, 0, 10, 5, 0.4f, 128}, {3, 3, 3, 3, 1.0f, 256}, {2, 6, 6, 6, 0.8f, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " " << c.tail << " " << c.end << " " << c.x);
        BR beam;
        // With a top opacity of 0 the step can be seen in the opacity too: at x = 0 with the head
        // at 0 it must be 256, the head's value, and not the top's 0.
        beam.SetReal(BR::propTopAlpha, 0.0);
        beam.SetInteger(BR::propHeadIndex, c.head);
        beam.SetInteger(BR::propTailIndex, c.tail);
        beam.SetInteger(BR::propEndIndex, c.end);
        float w = -1;
        int32_t o = -1;
        beam.GetProfile(256, c.x, w, o);
        EXPECT_FALSE(std::isnan(w));
        EXPECT_NEAR(w, c.w, 1e-6f);
        EXPECT_EQ(o, c.o);
    }
}

// A shot with the defaults and max track count 10: ten positions (the end
// index), each row of the band at its profile.
TEST(S3DBulletRenderController, DefaultShotGivesTenRows) {
    BeamRig rig;
    const double p[3] = {0, 0, 0};
    const double v[3] = {60, 0, 0};  // across the default view axis (0, 0, 1)
    rig.pBullets->SetMaxTrackCount(10);
    rig.pBullets->AddBullet(p, v, 1.0f, nullptr);
    // Twelve steps are more than the ten the track can hold, so the history is full when the count
    // is checked.
    for (int i = 0; i < 12; ++i) {
        // The qualified name picks the bullet item interface's Update, which takes its step in
        // seconds; the serializer's own Update, used in the loader tests, takes other arguments.
        // At 60 units a second the bullet moves one unit a step.
        rig.pBullets->BI::Update(nullptr, nullptr, nullptr, 1.0f / 60.0f);
    }
    BI::Bullet* b = rig.pBullets->GetBullet(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->nTrackCount, 10u);
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    const BeamMesh m = BeamCopyMesh(rig.Buffer(), 0);
    // Four levels give 2 * 4 - 1 = 7 vertices a row, and the nine gaps between ten rows hold 6
    // quads of two triangles each, hence 12 a gap.
    ASSERT_EQ(m.positions.size(), 10u * 7u);
    EXPECT_EQ(m.nPrimitives, 9u * 12u);
    // row 9: the outer vertex lies at 0.8 / 6 from the centre, alpha 43
    const S3DFloatVector4& centre = m.positions[9 * 7 + 3];
    const S3DFloatVector4& edge = m.positions[9 * 7 + 6];
    EXPECT_NEAR(BeamLength(BeamOf(edge) - BeamOf(centre)), 0.8 / 6, 1e-6);
    EXPECT_EQ(m.colors[9 * 7 + 6].m_rgbMul >> 24, 43u);
    EXPECT_EQ(m.colors[4 * 7].m_rgbMul >> 24, 255u);  // 256, at most 255
    EXPECT_EQ(centre.x, float(b->track[9][0]));

    // halfway through the fade every opacity is halved (a = 128)
    b->nFlags |= BI::bulletFading;
    b->rPhaseTime = float(rig.pBullets->m_rFadeout / 2);
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    const BeamMesh faded = BeamCopyMesh(rig.Buffer(), 0);
    EXPECT_EQ(faded.colors[4 * 7].m_rgbMul >> 24, 128u);
    EXPECT_EQ(faded.colors[9 * 7].m_rgbMul >> 24, 21u);
    // a finished fade draws nothing
    b->rPhaseTime = float(rig.pBullets->m_rFadeout);
    rig.Frame();
    EXPECT_EQ(rig.Buffer().GetMeshCount(), 0u);
    // a phase before the fade's start is its start, however short the fade
    b->rPhaseTime = -1.0f;
    // With a fade this short the quotient -1 / 1e-30 is far outside the range of an integer, so
    // the phase has to be limited before it is turned into an opacity.
    rig.pBullets->m_rFadeout = 1e-30;
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    EXPECT_EQ(BeamCopyMesh(rig.Buffer(), 0).colors[4 * 7].m_rgbMul >> 24, 255u);
}

// Bands for straight, bent and closed tracks against the scalar
// reference; then the shaper driven directly with the band record gives
// the same bytes.
TEST(S3DBulletRenderController, BandsMatchTheReferenceAndTheShaper) {
    for (const auto& [name, track] : BeamTracks()) {
        SCOPED_TRACE(name);
        BeamRig rig;
        // Nearly every style value is moved off its default, and to a different number, so two
        // fields swapped on the way to the shaper would change the result.
        rig.pBeam->SetReal(BR::propTopThickness, 0.25);
        rig.pBeam->SetReal(BR::propZBias, 0.125);
        rig.pBeam->SetReal(BR::propVSpeed, 2.0);
        rig.pBeam->SetReal(BR::propUScale, 3.0);
        rig.pBeam->SetReal(BR::propVScale, 0.5);
        rig.pBeam->SetReal(BR::propTailAlpha, 0.25);
        BI::Bullet* b = rig.Shot(track);
        // The age times the v speed, 0.75 * 2.0, is the v offset of 1.5 that the reference and the
        // style record are given below.
        b->rAge = 0.75f;
        S3DScene scene;
        // a camera turned about y: its view axis (third column) is
        // (sin, 0, cos)
        const double t = 0.3;
        scene.m_cameraMatrix = S3DMatrix();
        scene.m_cameraMatrix.m[0][0] = std::cos(t);
        scene.m_cameraMatrix.m[0][2] = std::sin(t);
        scene.m_cameraMatrix.m[2][0] = -std::sin(t);
        scene.m_cameraMatrix.m[2][2] = std::cos(t);
        rig.Frame(&scene);
        ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
        const BeamMesh got = BeamCopyMesh(rig.Buffer(), 0);

        const size_t c = track.size();
        // The reference profile repeats just the two settings that differ from its defaults, the
        // top thickness and the tail opacity.
        BeamRefProfile profile;
        profile.w[0] = 0.25;
        profile.tailAlpha = 0.25;
        std::vector<double> w(c);
        std::vector<int> o(c);
        for (size_t i = 0; i < c; ++i) {
            profile.At(256, double(i), w[i], o[i]);
        }
        const std::vector<float> levels = {0.0f, 0.25f, 0.5f, 1.0f};
        const std::vector<S3DColorTransform> colors = {{0xFFFFFFFFu, 0xFFFFFFu},
                                                       {0xFFFFFFFFu, 0x00FFFFu},
                                                       {0xFFFFFFFFu, 0x0000FFu},
                                                       {0x00FFFFFFu, 0x000000u}};
        const BeamV3 eye = {std::sin(t), 0, std::cos(t)};
        BeamExpectMatches(
            got, BeamRefBand(eye, BeamToV3(track), w, o, levels, colors, 3.0, 0.5, 1.5, 0.125),
            2e-6);

        // the band record, in its fields' order, straight into the shaper
        const S3DRibbonStyle style{0, 3.0f, 0.5f, 1.5f, 0.125f, colors.data(), 4, levels.data()};
        // The reference values are narrowed to float here. The byte comparison passes only if the
        // renderer arrives at the same floats and integers for each track point.
        std::vector<float> wf(c);
        std::vector<int32_t> oi(c);
        for (size_t i = 0; i < c; ++i) {
            wf[i] = float(w[i]);
            oi[i] = o[i];
        }
        const float eyef[3] = {float(eye.x), float(eye.y), float(eye.z)};
        const std::vector<S3DFloatVector4> pts = BeamToFloat4(track);
        S3DRenderBuffer direct;
        ASSERT_EQ(AddRibbon(&direct, eyef, style, uint32_t(c), pts.data(), wf.data(), oi.data()),
                  0);
        BeamExpectIdentical(got, BeamCopyMesh(direct, 0));
    }
}

// Tubes for the same tracks: the reference vertices, ring radii equal to
// the thickness profile, the side vector of the first segment (with a
// vertical part) and the shaper driven directly.
TEST(S3DBulletRenderController, TubesMatchTheReferenceAndTheShaper) {
    for (const auto& [name, track] : BeamTracks()) {
        SCOPED_TRACE(name);
        BeamRig rig;
        rig.pBeam->SetString(BR::propShapeType, u"tube");
        rig.pBeam->SetReal(BR::propTopThickness, 0.5);
        rig.pBeam->SetReal(BR::propEndThickness, 0.25);
        rig.pBeam->SetReal(BR::propVSpeed, 1.0);
        rig.pBeam->SetReal(BR::propBaseColorAlpha, 0.5);
        // Fewer divisions than the defaults of 16 and 4 show that the properties reach the shaper,
        // and they keep the ring arithmetic below short.
        rig.pBeam->SetInteger(BR::propHDivision, 12);
        rig.pBeam->SetInteger(BR::propCapDivision, 3);
        rig.pBeam->SetInteger(BR::propHeadIndex, 2);
        BI::Bullet* b = rig.Shot(track);
        b->rAge = 0.5f;
        rig.Frame();
        ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
        const BeamMesh got = BeamCopyMesh(rig.Buffer(), 0);

        const size_t c = track.size();
        BeamRefProfile profile;
        profile.w[0] = 0.5;
        profile.w[3] = 0.25;
        profile.i[1] = 2;
        std::vector<double> w(c);
        std::vector<int> o(c);
        for (size_t i = 0; i < c; ++i) {
            profile.At(256, double(i), w[i], o[i]);
        }
        // The side vector is the first segment's horizontal part turned by a right angle: for d =
        // (0.5, 0, 0) it is (0, 0, -1). The height is left out, so the vector stays level on the
        // bent track, and g is above zero for all three tracks.
        const BeamV3 d = BeamToV3(track)[1] - BeamToV3(track)[0];
        const double g = std::sqrt(d.x * d.x + d.z * d.z);
        const BeamV3 side = {d.z / g, 0, -d.x / g};
        BeamRefTubeStyle st;
        st.s = 12;
        st.h = 3;
        // The age of 0.5 times a v speed of 1.0.
        st.vStart = 0.5;
        st.capSpan = 0.5;  // v scale x max(top, end thickness)
        // A base opacity of 0.5 is stored as the byte 0x80. The profile then scales it: a full 256
        // leaves 0x80, a lower opacity reduces it.
        st.mul = 0x80FFFFFF;
        BeamExpectMatches(got, BeamRefTube(st, side, BeamToV3(track), w, o), 2e-6);

        // ring radii: the rings of the points sit after the pole and the
        // h - 1 cap rings
        for (size_t i = 0; i < c; ++i) {
            for (int k = 0; k < 12; ++k) {
                // With three cap steps and twelve vertices a ring, the track's rings begin after
                // one pole and two cap rings, at index 25.
                const S3DFloatVector4& q = got.positions[1 + 2 * 12 + i * 12 + size_t(k)];
                const BeamV3 p = BeamToV3(track)[i];
                EXPECT_NEAR(BeamLength(BeamOf(q) - p), w[i], 1e-6) << i << " " << k;
            }
        }
        // the first ring starts on the horizontal side vector
        const BeamV3 first = BeamOf(got.positions[1 + 2 * 12]) - BeamToV3(track)[0];
        EXPECT_NEAR(first.x, side.x * 0.5, 1e-6);
        EXPECT_NEAR(first.y, 0.0, 1e-6);
        EXPECT_NEAR(first.z, side.z * 0.5, 1e-6);

        // The record holds the same settings as st, in its own field order.
        S3DTubeStyle style{3, 1.0f, 12, 3, 1.0f, 1.0f, 0.0f, 0.5f, 0.5f, 0x80FFFFFFu, 0x808080u};
        std::vector<float> wf(c);
        std::vector<int32_t> oi(c);
        for (size_t i = 0; i < c; ++i) {
            wf[i] = float(w[i]);
            oi[i] = o[i];
        }
        const std::vector<S3DFloatVector4> pts = BeamToFloat4(track);
        float sidef[3];
        // The side vector comes from the library's helper and not from the double computed above,
        // because the last bit of each float counts in the byte comparison.
        HorizontalSideVector(sidef, &pts[0].x, &pts[1].x);
        S3DRenderBuffer direct;
        ASSERT_EQ(AddTube(&direct, style, sidef, uint32_t(c), pts.data(), wf.data(), oi.data()), 0);
        BeamExpectIdentical(got, BeamCopyMesh(direct, 0));
    }
}

// A vertical first segment: the side vector is (1, 0, 0).
TEST(S3DBulletRenderController, VerticalTubeStartsOnX) {
    BeamRig rig;
    rig.pBeam->SetString(BR::propShapeType, u"tube");
    rig.pBeam->SetReal(BR::propTopThickness, 1.0);
    // Without caps there is no pole and no cap ring in front, so vertex 0 is the first vertex of
    // the first track ring and shows the side vector directly; the top thickness of 1 makes its
    // offset a unit vector.
    rig.pBeam->SetBoolean(BR::propTopCap, false);
    rig.pBeam->SetBoolean(BR::propTailCap, false);
    // The first segment has no horizontal part, so the usual rule would divide by a length of
    // zero; this is the case that needs a fixed direction.
    rig.Shot({{0, 0, 0}, {0, 2, 0}, {0, 4, 0}});
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    const BeamMesh m = BeamCopyMesh(rig.Buffer(), 0);
    ASSERT_EQ(m.positions.size(), 3u * 16u);
    EXPECT_NEAR(m.positions[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(m.positions[0].z, 0.0f, 1e-6f);
}

// Thunder count 3 on a straight 20-unit track of two points: 16 joints,
// 17 vertices a strand, a new wave target after every 5 units; every
// vertex as the strand construction gives it from the same random state.
TEST(S3DBulletRenderController, ThunderStrands) {
    BeamRig rig;
    rig.pBeam->SetInteger(BR::propThunderCount, 3);
    rig.Shot({{20, 0, 0}, {0, 0, 0}});
    const uint32_t nSeed = 0x12345678u;
    // Seeding the renderer lets the test replay the same sequence and predict every joint.
    rig.pBeam->SetRandomState(nSeed);
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 3u);

    uint32_t x = nSeed;
    // One step of the generator. The unsigned product wraps at 2^32, and reading the state as
    // signed and dividing by 2^31 maps it into -1 up to, but not including, 1.
    auto draw = [&x]() {
        x = x * 251u + 9685387u;
        return double(int32_t(x)) / 2147483648.0;
    };
    BeamRefProfile profile;
    for (uint32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const BeamMesh m = BeamCopyMesh(rig.Buffer(), s);
        ASSERT_EQ(m.positions.size(), 17u * 7u);
        // The order of the draws is part of what is tested. Declarators are evaluated from left to
        // right, so the next target's two values are drawn before the previous one's.
        double nextU = draw(), nextW = draw(), prevU = draw(), prevW = draw();
        // p is the distance covered since the last wave target. It starts anew for each strand,
        // while the random state runs on from one strand to the next.
        double p = 0;
        int nTargets = 0;
        // direction (-1, 0, 0): X = (-1, 0, 0) x ... = (0, 0, 1), Y = (0, 1, 0)
        EXPECT_NEAR(m.positions[3].x, 20.0f, 1e-5f);
        // Joints are 20 / 16 = 1.25 apart. The fourth reaches exactly 5.0, which does not yet
        // count as passed, so new targets are drawn at joints 5, 9 and 13, three in all.
        for (int i = 1; i <= 16; ++i) {
            const double o = i / 16.0;
            p += 20.0 / 16.0;
            if (p > 5.0) {
                prevU = nextU;
                prevW = nextW;
                nextU = draw();
                nextW = draw();
                // Takes off whole wave lengths and keeps the rest, 6.25 becoming 1.25, so the
                // blend between the two targets carries on without a jump in phase.
                p -= std::floor(p / 5.0) * 5.0;
                ++nTargets;
            }
            // Each joint blends the two targets and adds a small jitter of its own. U must be
            // drawn before W, since swapping the two lines would swap their random values.
            const double U = prevU + (nextU - prevU) * p / 5.0 + draw() * 0.5;
            const double W = prevW + (nextW - prevW) * p / 5.0 + draw() * 0.5;
            const S3DFloatVector4& c = m.positions[size_t(i) * 7 + 3];
            EXPECT_NEAR(c.x, 20.0 - 20.0 * o, 1e-5) << i;
            EXPECT_NEAR(c.z, U, 1e-5) << i;
            EXPECT_NEAR(c.y, W, 1e-5) << i;
            double w = 0;
            int a = 0;
            // The track has a single segment, so the fraction along it is also the profile index:
            // the strand only reaches index 1 and widens from 0 to the head thickness of 1.
            profile.At(256, o, w, a);
            const S3DFloatVector4& edge = m.positions[size_t(i) * 7 + 6];
            EXPECT_NEAR(BeamLength(BeamOf(edge) - BeamOf(c)), w, 1e-5) << i;
        }
        EXPECT_EQ(nTargets, 3);
    }
    // Equal states prove that the renderer drew just as often as the replay: 4 + 3 * 2 + 16 * 2 =
    // 42 draws a strand, 126 for the three.
    EXPECT_EQ(rig.pBeam->GetRandomState(), x);
    // the state persists: the next frame's strands differ
    const BeamMesh before = BeamCopyMesh(rig.Buffer(), 0);
    rig.Frame();
    const BeamMesh after = BeamCopyMesh(rig.Buffer(), 0);
    EXPECT_NE(before.positions[5 * 7 + 3].z, after.positions[5 * 7 + 3].z);
}

// Strands longer than the end index: all track points, one joint a short
// segment, none for a segment of no length.
TEST(S3DBulletRenderController, ThunderUsesTheWholeTrack) {
    BeamRig rig;
    rig.pBeam->SetInteger(BR::propThunderCount, 1);
    rig.pBeam->SetInteger(BR::propEndIndex, 2);
    rig.pBeam->SetReal(BR::propThunderWaveLen, 0.0);  // no wave: no NaN
    // The repeated second point makes a segment of no length. The rows for the others follow from
    // length / 0.5, at least 1 and at most 16, so the final 10 units give 16 and not 20.
    rig.Shot({{0, 0, 0}, {0.25, 0, 0}, {0.25, 0, 0}, {1.25, 0, 0}, {11.25, 0, 0}});
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    const BeamMesh m = BeamCopyMesh(rig.Buffer(), 0);
    // 1 + 1 (0.25 / 0.5 rounds to 0: 1) + 0 + 2 + 16
    EXPECT_EQ(m.positions.size(), 20u * 7u);
    for (const S3DFloatVector4& q : m.positions) {
        ASSERT_FALSE(std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z));
    }
}

TEST(S3DBulletRenderController, TargetsThatGetNothing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing and get the rig as
        // an argument.
        void (*set)(BeamRig&);
    };
    // The last three cases fail on size and not on the target: a track count of 0 and an end index
    // of 1 each leave a single point, and one colour level gives 2 * 1 - 1 = 1 vertex a row, which
    // has no width.
    const Case cases[] = {
        {"no path", [](BeamRig& r) { r.pBeam->SetString(BR::propRenderTarget, u""); }},
        {"not a mesh buffer",
         [](BeamRig& r) {
             r.composition.AddItem(&r.composition, new SC::ModelSerializer(), u"x");
             r.pBeam->SetString(BR::propRenderTarget, u"x");
         }},
        {"static mesh buffer",
         [](BeamRig& r) { r.pMesh->SetString(MB::propDynamicMesh, u"static"); }},
        {"updatable mesh buffer",
         [](BeamRig& r) { r.pMesh->SetString(MB::propDynamicMesh, u"updatable"); }},
        {"track count 0", [](BeamRig& r) { r.pBullets->GetBullet(0)->nTrackCount = 0; }},
        {"end index 1", [](BeamRig& r) { r.pBeam->SetInteger(BR::propEndIndex, 1); }},
        {"two levels of none", [](BeamRig& r) { r.pBeam->SetColorDivision(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeamRig rig;
        // This shot would be drawn with the rig's own settings, so an empty buffer is the effect
        // of the one change made after it.
        rig.Shot({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
        c.set(rig);
        // The refill is called directly here, so the check does not depend on what Prepare does
        // for a buffer that is not dynamic.
        rig.pMesh->RefillBuffer();
        rig.pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
        EXPECT_EQ(rig.Buffer().GetMeshCount(), 0u);
    }
}

// The beam is laid in the target's frame: a target moved by (10, 0, 0)
// sees the track 10 units back.
TEST(S3DBulletRenderController, PositionsAreInTheTargetsFrame) {
    BeamRig rig;
    rig.pMesh->SetVector(0, S3DVector(10, 0, 0));
    rig.Shot({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    rig.Frame();
    ASSERT_EQ(rig.Buffer().GetMeshCount(), 1u);
    const BeamMesh m = BeamCopyMesh(rig.Buffer(), 0);
    // Vertex 3 is the centre of the head's row: 0 - 10 = -10. Row 2 stands at 2 - 10 = -8, so the
    // spacing of the track is unchanged.
    EXPECT_NEAR(m.positions[3].x, -10.0f, 1e-5f);
    EXPECT_NEAR(m.positions[2 * 7 + 3].x, -8.0f, 1e-5f);
}

TEST(S3DBulletRenderController, PathsResolveThroughTheComposition) {
    BeamRig rig;
    // The casts go through the item base to name one path to the common base class, so that the
    // same address is compared.
    EXPECT_EQ(rig.pBeam->GetRenderTarget(),
              static_cast<SSystem::SObject*>(static_cast<SC::ItemSerializer*>(rig.pMesh)));
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(rig.pBeam->ListChoices(BR::propRenderTarget, choices));
    // The bullet item "b" is in the composition too but is not offered; only the mesh buffer can
    // be a target.
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(std::u16string(choices.GetAt(0)->GetText()), u"m");
    EXPECT_EQ(rig.pBeam->LinkReferences(&rig.composition, rig.pBullets, 2), 0);
    rig.pBeam->SetString(BR::propRenderTarget, u"nowhere");
    EXPECT_EQ(rig.pBeam->GetRenderTarget(), nullptr);
    // A path that finds nothing is reported only in pass 2, as the result 2. In pass 1 the same
    // path still returns 0.
    EXPECT_EQ(rig.pBeam->LinkReferences(&rig.composition, rig.pBullets, 2), 2);
    EXPECT_EQ(rig.pBeam->LinkReferences(&rig.composition, rig.pBullets, 1), 0);
    // without an owner the path is kept but finds nothing
    BR loose;
    loose.SetString(BR::propRenderTarget, u"m");
    EXPECT_EQ(std::u16string(loose.GetString(BR::propRenderTarget)), u"m");
    EXPECT_EQ(loose.GetRenderTarget(), nullptr);
}

// A document read by the composition loader: the beam renderer is a
// listener of its bullet item and fills the mesh buffer every frame.
TEST(S3DBulletRenderController, ReadThroughTheLoader) {
    const std::string text =
        "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
        "<mesh_buffer id=\"m\"/>"
        "<bullet id=\"b\"><max_track_count value=\"6\"/><controllers>"
        "<beam_renderer id=\"r\"><render_target value=\"m\"/><shape_type value=\"tube\"/>"
        "<h_division value=\"8\"/><color_division value=\"2\"/>"
        "<color_level1 value=\"0.5\"/></beam_renderer></controllers></bullet>"
        "<battery id=\"a\"><bullet_item value=\"b\"/><interval value=\"1\"/>"
        "<fire_count value=\"2\"/></battery>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    // The items are linked once the whole document has been loaded, so a reference may name an
    // item that comes later in the text.
    pComposition->LinkAll(pComposition.get());
    auto* pBullets = vslDynamicCast<BS>(pComposition->FindItem(u"b"));
    auto* pMesh = vslDynamicCast<MB>(pComposition->FindItem(u"m"));
    auto* pBattery = vslDynamicCast<S3DBatteryItemSerializer>(pComposition->FindItem(u"a"));
    ASSERT_NE(pBullets, nullptr);
    ASSERT_NE(pMesh, nullptr);
    ASSERT_NE(pBattery, nullptr);
    auto* pBeam = vslDynamicCast<BR>(pBullets->GetController(0));
    ASSERT_NE(pBeam, nullptr);
    EXPECT_TRUE(pBullets->HasListener(pBeam));
    EXPECT_EQ(pBeam->GetInteger(BR::propHDivision), 8);
    EXPECT_EQ(pBeam->GetInteger(BR::propColorDivision), 2);
    // Row 32 is the position of level 1, given by color_level1 in the document.
    EXPECT_DOUBLE_EQ(pBeam->GetReal(32), 0.5);
    EXPECT_NE(pBeam->GetRenderTarget(), nullptr);
    // The battery goes first in each round, so bullets fired in it are already updated in the same
    // round and begin to collect a track.
    for (int i = 0; i < 4; ++i) {
        pBattery->Update(nullptr, 16);
        pBullets->Update(nullptr, 16);
    }
    ASSERT_GT(pBullets->GetBulletCount(), 0u);
    pMesh->Prepare(nullptr);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_GT(pMesh->GetVertexBuffer().GetMeshCount(), 0u);
}

// A battery firing into a bullet item whose beam renderer fills a dynamic
// mesh buffer, for 300 frames (bands, then tubes from frame 150): every
// frame the buffer holds exactly the beams of the drawable bullets, with
// the vertex and index counts their tracks and fades give (the buffer's
// pool may hold several beams in one mesh).
TEST(S3DBulletRenderController, ThreeHundredFramesOfBeams) {
    const std::string text =
        "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
        "<mesh_buffer id=\"m\"/>"
        "<bullet id=\"b\"><max_track_count value=\"12\"/><bullet_life value=\"0.5\"/>"
        "<bullet_fadeout value=\"0.25\"/><controllers>"
        "<beam_renderer id=\"r\"><render_target value=\"m\"/><end_index value=\"9\"/>"
        "</beam_renderer></controllers></bullet>"
        "<battery id=\"a\"><bullet_item value=\"b\"/><interval value=\"5\"/>"
        "<fire_count value=\"3\"/><scatter_type value=\"odd_x_way\"/>"
        "<sub_direction value=\"1 0 1\"/></battery>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    pComposition->LinkAll(pComposition.get());
    auto* pBullets = vslDynamicCast<BS>(pComposition->FindItem(u"b"));
    auto* pMesh = vslDynamicCast<MB>(pComposition->FindItem(u"m"));
    auto* pBattery = vslDynamicCast<S3DBatteryItemSerializer>(pComposition->FindItem(u"a"));
    ASSERT_NE(pBullets, nullptr);
    ASSERT_NE(pMesh, nullptr);
    ASSERT_NE(pBattery, nullptr);
    auto* pBeam = vslDynamicCast<BR>(pBullets->GetController(0));
    ASSERT_NE(pBeam, nullptr);
    uint64_t nTotal = 0;
    // These totals guard the test itself: if no bullet were fired or none ever faded, the checks
    // in the loop would pass on empty buffers.
    uint32_t nMostBullets = 0;
    uint32_t nFadingSeen = 0;
    for (int f = 0; f < 300; ++f) {
        SCOPED_TRACE(f);
        const bool bTube = f >= 150;
        // The shape changes between two frames while bullets are in flight, so their existing
        // tracks must come out as tubes at once.
        if (f == 150) {
            pBeam->SetString(BR::propShapeType, u"tube");
        }
        pBattery->Update(nullptr, 16);
        pBullets->Update(nullptr, 16);
        pMesh->Prepare(nullptr);
        pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
        uint64_t nVertices = 0;
        uint64_t nExpectedIndices = 0;
        // The expected counts are rebuilt from the bullets' public state alone, after the pass has
        // run and before the next update moves them.
        for (uint32_t i = 0; i < pBullets->GetBulletCount(); ++i) {
            const BI::Bullet* b = pBullets->GetBullet(i);
            const bool bFading = (b->nFlags & BI::bulletFading) != 0;
            nFadingSeen += bFading ? 1 : 0;
            // The comparison is negated so that a phase equal to the fade's length counts as
            // finished. A bullet without a track has only its head and nothing to join it to.
            if (b->nTrackCount == 0 ||
                (bFading && !(double(b->rPhaseTime) < pBullets->m_rFadeout))) {
                continue;
            }
            // The head adds one to the track count, and the document's end_index of 9 caps the
            // points, although the track may grow to 12.
            const uint64_t c = std::min<uint64_t>(9, uint64_t(b->nTrackCount) + 1);
            if (c < 2) {
                continue;
            }
            // tubes: 16 around, rings for the points and 3 + 3 cap rings,
            // two poles; 32 triangles a quad row, 16 a fan
            nVertices += bTube ? 16 * (c + 6) + 2 : 7 * c;
            // Worked for c = 9: a band has 7 * 9 = 63 vertices and 3 * 12 * 8 = 288 indices; a
            // tube has 16 * 15 + 2 = 242 vertices and 3 * (32 * 14 + 32) = 1440 indices.
            nExpectedIndices += 3 * (bTube ? 32 * (c + 5) + 32 : 12 * (c - 1));
        }
        nMostBullets = std::max(nMostBullets, pBullets->GetBulletCount());
        uint64_t nIndices = 0;
        // This call also fills nIndices, so it has to come before the index check. Summing over
        // the meshes keeps the test free of how beams are shared out among them.
        ASSERT_EQ(BeamMeshVertices(pMesh->GetVertexBuffer(), nIndices), nVertices);
        ASSERT_EQ(nIndices, nExpectedIndices);
        nTotal += nVertices;
    }
    EXPECT_GT(nMostBullets, 20u);
    EXPECT_GT(nFadingSeen, 0u);
    EXPECT_GT(nTotal, 0u);
}

}  // namespace
