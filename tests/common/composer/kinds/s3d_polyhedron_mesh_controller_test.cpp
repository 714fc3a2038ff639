// The polyhedron mesh controller: its rows, the counts of the lists it
// writes, the solids' corners and face normals against their closed forms,
// the enclosed volume (divergence theorem over the written triangles)
// against the analytic one, closed meshes checked edge by edge, bevels,
// swelling, back faces, both texture projections inside an atlas
// rectangle, and the meshes drawn from a mesh buffer item in each update
// mode.
#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/image/mgl_image.h"
#include "common/sprite/mglx_object.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;
using PM = S3DPolyhedronMeshController;
using MB = S3DMeshBufferItemSerializer;

using PolyVec = std::array<double, 3>;

PolyVec PolySubD(const PolyVec& a, const PolyVec& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
PolyVec PolyCrossD(const PolyVec& a, const PolyVec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double PolyDotD(const PolyVec& a, const PolyVec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
PolyVec PolyUnitD(const PolyVec& a) {
    // The argument must not be the zero vector: the division has no guard and would yield NaN,
    // which then fails the comparisons it reaches.
    const double r = std::sqrt(PolyDotD(a, a));
    return {a[0] / r, a[1] / r, a[2] / r};
}
double PolyDistD(const PolyVec& a, const PolyVec& b) {
    const PolyVec d = PolySubD(a, b);
    return std::sqrt(PolyDotD(d, d));
}

// Keeps the arrays of every indexed list it is given.
class PolyRecorder : public S3DTest::RecordingContext {
public:
    // One call as received, with positions and normals widened to double so that the checks add no
    // rounding of their own. An optional array that was passed as null stays empty here.
    struct List {
        uint32_t kind = 0;
        std::vector<PolyVec> positions;
        std::vector<PolyVec> normals;
        std::vector<std::array<float, 2>> uvs;
        std::vector<S3DColorTransform> colors;
        std::vector<uint32_t> indices;
    };
    std::vector<List> m_lists;

    // Copies the arrays first and then forwards the call unchanged, so the base class still does
    // its own recording. Positions and indices are required; normals, texture coordinates and
    // colours may be null.
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices, const S3DFloatVector4* pP,
                                const S3DFloatVector4* pN, const float* pUV,
                                const S3DColorTransform* pC, const uint32_t* pI) override {
        List l;
        l.kind = nKind;
        for (uint32_t i = 0; i < nVertices; ++i) {
            l.positions.push_back({pP[i].x, pP[i].y, pP[i].z});
            if (pN != nullptr) {
                l.normals.push_back({pN[i].x, pN[i].y, pN[i].z});
            }
            if (pUV != nullptr) {
                // Texture coordinates come as a flat float array with two entries per vertex, so
                // vertex 3 is read from entries 6 and 7.
                l.uvs.push_back({pUV[2 * i], pUV[2 * i + 1]});
            }
            if (pC != nullptr) {
                l.colors.push_back(pC[i]);
            }
        }
        l.indices.assign(pI, pI + nIndices);
        m_lists.push_back(std::move(l));
        return RecordingContext::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices,
                                                         nVertices, pP, pN, pUV, pC, pI);
    }
};
using PolyLists = std::vector<PolyRecorder::List>;

PolyLists PolyDraw(S3DVertexBufferInterface& buffer) {
    PolyRecorder recorder;
    buffer.RenderBufferTo(&recorder, 0, 0, -1, 0, nullptr, nullptr);
    // The list vector is a member of a local object, which a plain return would copy; the explicit
    // move hands it over instead.
    return std::move(recorder.m_lists);
}

// Builds straight into a fresh buffer, with null for the first two arguments, and reads the result
// back through PolyDraw. Lists therefore arrive one by one in the order the controller wrote them,
// which the tests on list indices rely on.
PolyLists PolyBuild(PM& controller) {
    S3DVertexBuffer buffer;
    buffer.SetUserObject(3);
    controller.BuildMesh(nullptr, nullptr, &buffer);
    return PolyDraw(buffer);
}

// A controller with the four properties that most tests vary; the others keep their initial
// values. A bevelled shape thus has bevel_size 0.1 unless the test sets another one.
std::unique_ptr<PM> PolyMake(const char16_t* pwszShape, int32_t nDiv = 1, double rSwell = 0.0,
                             const char16_t* pwszBevel = u"no") {
    auto p = std::make_unique<PM>();
    p->SetString(PM::propShapeType, pwszShape);
    p->SetInteger(PM::propSwellDiv, nDiv);
    p->SetReal(PM::propSwelling, rSwell);
    p->SetString(PM::propBevelType, pwszBevel);
    return p;
}

// ------------------------------------------------------------ closed forms

const double kPolyPhi = (std::sqrt(5.0) + 1.0) / 2.0;

struct PolySolid {
    const char16_t* name;
    // Expected corners in no special order; the comparison searches for the nearest match instead
    // of pairing by index.
    std::vector<PolyVec> corners;
    std::vector<PolyVec> normals;  // outward unit face normals
    // Analytic volume of the unplaced solid, without bevel or swelling.
    double volume;
};

// The sign variants of v: bits 0, 1 and 2 of s flip x, y and z. Since -0.0 equals 0.0, flipping a
// zero component gives a duplicate, which is dropped: {1, 1, 1} yields eight points, {0, a, b}
// four and {1, 0, 0} two.
std::vector<PolyVec> PolySigns(const PolyVec& v) {
    std::vector<PolyVec> out;
    for (int s = 0; s < 8; ++s) {
        const PolyVec p = {(s & 1) ? -v[0] : v[0], (s & 2) ? -v[1] : v[1], (s & 4) ? -v[2] : v[2]};
        if (std::find(out.begin(), out.end(), p) == out.end()) {
            out.push_back(p);
        }
    }
    return out;
}

// The sign variants of the three cyclic shifts of v, scaled. {1, 0, 0} gives 3 x 2 = 6 points and
// {0, a, b} gives 12. Duplicates are dropped within one shift but not between shifts, so a vector
// with three equal components would come out three times.
std::vector<PolyVec> PolyCyclic(const PolyVec& v, double rScale) {
    std::vector<PolyVec> out;
    for (int k = 0; k < 3; ++k) {
        const PolyVec r = {v[k % 3] * rScale, v[(k + 1) % 3] * rScale, v[(k + 2) % 3] * rScale};
        for (const PolyVec& p : PolySigns(r)) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<PolyVec> PolyUnits(std::vector<PolyVec> v) {
    for (PolyVec& p : v) {
        p = PolyUnitD(p);
    }
    return v;
}

// The icosahedron of two rings of five at y = -0.5 and 0.5 (radius
// sin 60 degrees, the upper ring turned by 36 degrees) between the poles.
PolySolid PolyIcosahedron() {
    PolySolid s{u"icosahedron", {{0, -1, 0}, {0, 1, 0}}, {}, 0.0};
    // The rings lie on the unit sphere, since sin 60 degrees squared plus 0.5 squared is 0.75 +
    // 0.25 = 1. A regular icosahedron has its rings at 1/sqrt(5), about 0.447, so this solid is
    // slightly irregular and the usual formula from the edge length does not give its volume.
    const double r = std::sin(M_PI / 3.0);
    auto lower = [&](int c) {
        const double a = 2.0 * M_PI * c / 5.0;
        return PolyVec{r * std::cos(a), -0.5, r * std::sin(a)};
    };
    auto upper = [&](int c) {
        // The half step places an upper corner midway between two lower ones, which gives the band
        // between the rings its alternating triangles.
        const double a = 2.0 * M_PI * (c + 0.5) / 5.0;
        return PolyVec{r * std::cos(a), 0.5, r * std::sin(a)};
    };
    const PolyVec top = {0, 1, 0};
    const PolyVec bottom = {0, -1, 0};
    for (int c = 0; c < 5; ++c) {
        s.corners.push_back(lower(c));
        s.corners.push_back(upper(c));
        // Each step of c contributes one triangle at the bottom pole, two in the band and one at
        // the top pole, so five steps give the 20 faces. For c = 4 the index c + 1 is a full turn
        // and lands on corner 0 again, up to rounding.
        const PolyVec faces[4][3] = {{bottom, lower(c + 1), lower(c)},
                                     {lower(c), lower(c + 1), upper(c)},
                                     {lower(c + 1), upper(c + 1), upper(c)},
                                     {upper(c), upper(c + 1), top}};
        for (const auto& f : faces) {
            // The cross product gives the right line but a sign that depends on the order in which
            // the corners are listed above. The centre of the solid is the origin, so the sign of
            // the dot product with a corner settles the direction.
            PolyVec n = PolyUnitD(PolyCrossD(PolySubD(f[1], f[0]), PolySubD(f[2], f[0])));
            // outward: away from the centre
            if (PolyDotD(n, f[0]) < 0) {
                n = {-n[0], -n[1], -n[2]};
            }
            s.normals.push_back(n);
        }
    }
    // Two pentagonal pyramids of height 0.5 and the antiprism between the
    // rings (height 1), by the prismatoid formula h/6 (A + A + 4 M) with the
    // middle section a regular decagon of radius r cos 18 degrees.
    const double base = 2.5 * r * r * std::sin(2.0 * M_PI / 5.0);
    // The section halfway up passes through the midpoints of the band's ten slanted edges. The
    // ends of such an edge are 36 degrees apart, so the midpoint lies at r cos 18 degrees from the
    // axis.
    const double rm = r * std::cos(M_PI / 10.0);
    const double middle = 5.0 * rm * rm * std::sin(M_PI / 5.0);
    // With numbers: base is about 1.783 and middle about 1.994, so the two pyramids add 0.594 and
    // the antiprism 1.924, together about 2.518.
    s.volume = 2.0 * base * 0.5 / 3.0 + (2.0 * base + 4.0 * middle) / 6.0;
    return s;
}

std::vector<PolySolid> PolySolids() {
    const double ip = 1.0 / kPolyPhi;
    // The 20 corners are the eight of a cube of half side 1/phi and twelve of the form {0,
    // 1/phi^2, 1}. This is the usual set {1, 1, 1} and {0, 1/phi, phi} scaled by 1/phi, which
    // makes the largest coordinate 1.
    std::vector<PolyVec> dodeca = PolySigns({ip, ip, ip});
    for (const PolyVec& p : PolyCyclic({0, ip, kPolyPhi}, ip)) {
        dodeca.push_back(p);
    }
    // The usual corner set has edge 2/phi; the scale 1/phi turns it into 2/phi^2, about 0.764. The
    // volume below then comes to about 3.416.
    const double edge = 2.0 / (kPolyPhi * kPolyPhi);
    return {
        {u"tetrahedron",
         {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}},
         PolyUnits({{-1, -1, -1}, {-1, 1, 1}, {1, -1, 1}, {1, 1, -1}}),
         8.0 / 3.0},
        {u"hexahedron", PolySigns({1, 1, 1}), PolyCyclic({1, 0, 0}, 1.0), 8.0},
        {u"octahedron", PolyCyclic({1, 0, 0}, 1.0), PolyUnits(PolySigns({1, 1, 1})), 4.0 / 3.0},
        {u"dodecahedron", dodeca, PolyUnits(PolyCyclic({0, kPolyPhi, 1}, 1.0)),
         (15.0 + 7.0 * std::sqrt(5.0)) / 4.0 * edge * edge * edge},
        PolyIcosahedron(),
    };
}

// The positions of all lists welded within 1e-4; each list's indices
// mapped onto the welded numbers.
struct PolyWelded {
    // The distinct points in order of first appearance; the triangles refer to them by index.
    std::vector<PolyVec> points;
    std::vector<std::array<uint32_t, 3>> triangles;
};

// Faces carry their own copies of shared corners, so edges can be matched between faces only after
// welding. The undivided cube writes 6 x 5 = 30 positions, which weld to 8 corners and 6 centres,
// 14 points. The search is linear over the points found so far, which is enough for meshes of this
// size.
PolyWelded PolyWeld(const PolyLists& lists) {
    PolyWelded w;
    for (const auto& l : lists) {
        // Local vertex number to welded number. It starts anew for each list because the indices
        // of a list count from its own first vertex.
        std::vector<uint32_t> map;
        for (const PolyVec& p : l.positions) {
            uint32_t k = 0;
            // The tolerance has to exceed the float rounding between two faces' copies of a corner
            // and stay well below the shortest distance between separate vertices. Much finer
            // divisions would need a smaller value.
            while (k < w.points.size() && PolyDistD(w.points[k], p) > 1e-4) {
                ++k;
            }
            if (k == w.points.size()) {
                w.points.push_back(p);
            }
            map.push_back(k);
        }
        for (size_t i = 0; i + 2 < l.indices.size(); i += 3) {
            w.triangles.push_back(
                {map[l.indices[i]], map[l.indices[i + 1]], map[l.indices[i + 2]]});
        }
    }
    return w;
}

// The signed volume enclosed by the written triangles.
double PolyVolume(const PolyLists& lists) {
    double v = 0.0;
    for (const auto& l : lists) {
        for (size_t i = 0; i + 2 < l.indices.size(); i += 3) {
            const PolyVec& a = l.positions[l.indices[i]];
            const PolyVec& b = l.positions[l.indices[i + 1]];
            const PolyVec& c = l.positions[l.indices[i + 2]];
            // Signed volume of the tetrahedron between the origin and the triangle, positive when
            // the triangle turns counter-clockwise seen from outside. For a closed surface the sum
            // does not depend on where the origin lies; for an open one it does.
            v += PolyDotD(a, PolyCrossD(b, c)) / 6.0;
        }
    }
    return v;
}

// Empty when every edge of a non-degenerate triangle is used exactly once
// in each direction; else the first fault.
std::string PolyManifoldFault(const PolyWelded& w) {
    // Uses of each directed edge. On a closed surface with consistent winding, the neighbour
    // across an edge runs through it the other way, so a-b and b-a occur once each.
    std::map<std::pair<uint32_t, uint32_t>, int> directed;
    for (const auto& t : w.triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
            continue;  // a fan triangle squeezed to a point
        }
        for (int e = 0; e < 3; ++e) {
            ++directed[{t[e], t[(e + 1) % 3]}];
        }
    }
    for (const auto& [edge, count] : directed) {
        // A count above one means that two triangles run through the edge in the same direction:
        // either one of them is turned over or more than two triangles meet there.
        if (count != 1) {
            return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) +
                   " used " + std::to_string(count) + " times one way";
        }
        // A missing opposite marks the rim of a hole. If the opposite exists but is used twice,
        // the loop finds that when it reaches that entry itself.
        if (directed.count({edge.second, edge.first}) == 0) {
            return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) +
                   " has no opposite";
        }
    }
    return {};
}

// ================================================================ rows

TEST(PolyhedronMeshController, RowsAndClass) {
    PM c;
    EXPECT_STREQ(c.GetClassName(), "MirelGL::S3DPolyhedronMeshController");
    EXPECT_TRUE(c.IsKindOf(&MB::MeshController::m_RuntimeClass));
    EXPECT_TRUE(c.IsKindOf(&SC::Controller::m_RuntimeClass));
    // The cast from the base pointer must lead back to the same object, which checks the run-time
    // class chain and not just the names.
    EXPECT_EQ(vslDynamicCast<MB::MeshController>(static_cast<SC::Controller*>(&c)), &c);
    EXPECT_EQ(std::u16string(c.GetTypeKey()), u"polyhedron");
    // registered with the object factory under its full name
    std::unique_ptr<VSLObject> pMade(
        MGLObject::CreateObject(u"MirelGL::S3DPolyhedronMeshController"));
    EXPECT_NE(vslDynamicCast<PM>(pMade.get()), nullptr);
    struct Row {
        const char* key;
        int32_t type;
        uint32_t flags;
        const char16_t* label;
        double minimum, maximum;
    };
    // The order of the rows is the order of the property indices, because the loop below uses i
    // for both. A row inserted in the controller has to be inserted at the same place here.
    const Row rows[] = {
        {"shape_type", 9, 0x0C, u"形状", 0, 1},
        {"uv_projection", 9, 0x0C, u"UV投影", 0, 1},
        {"back_face", 8, 0, u"面反転", 0, 1},
        {"position", 1, 0x02, u"位置", 0, 1},
        {"rotation", 4, 0, u"回転", 0, 1},
        {"zoom", 3, 0, u"サイズ", 0, 1},
        {"uv_atlas", 9, 0x05, u"アトラス画像参照", 0, 1},
        {"uv_position", 15, 0, u"UV位置", 0, 1},
        {"uv_scale", 15, 0, u"UVスケール", 0, 1},
        {"bevel_type", 9, 0x0C, u"ベベル", 0, 1},
        {"bevel_size", 6, 0x40, u"ベベルサイズ", 0, 1},
        {"swelling", 6, 0x40, u"面膨らみ", -1, 1},
        {"swell_div", 7, 0, u"面分割", 0, 1},
    };
    ASSERT_EQ(c.GetPropertyCount(), 13);
    for (int32_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(Narrow(c.GetPropertyKey(i)), rows[i].key);
        EXPECT_EQ(c.GetPropertyType(i), rows[i].type);
        EXPECT_EQ(c.GetPropertyFlags(i), rows[i].flags);
        EXPECT_EQ(std::u16string(c.GetPropertyLabel(i)), rows[i].label);
        // Starting at 9, which is no limit in the table, makes a call that writes nothing fail the
        // comparison.
        double lo = 9, hi = 9;
        c.GetPropertyRange(i, lo, hi);
        EXPECT_EQ(lo, rows[i].minimum);
        EXPECT_EQ(hi, rows[i].maximum);
    }
    EXPECT_EQ(std::u16string(c.GetPageName(0)), u"多角形・多面体");
    EXPECT_EQ(std::u16string(c.GetPageName(3)), u"多角形・多面体");

    // initial values
    EXPECT_EQ(Narrow(c.GetString(PM::propShapeType)), "hexahedron");
    EXPECT_EQ(Narrow(c.GetString(PM::propUVProjection)), "orthogonal");
    EXPECT_EQ(Narrow(c.GetString(PM::propBevelType)), "no");
    EXPECT_EQ(Narrow(c.GetString(PM::propUVAtlas)), "");
    EXPECT_FALSE(c.GetBoolean(PM::propBackFace));
    EXPECT_EQ(c.GetVector(PM::propZoom).x, 1.0);
    EXPECT_TRUE(c.GetMatrix(PM::propRotation).IsIdentity());
    EXPECT_EQ(c.GetReal(PM::propBevelSize), 0.1);
    EXPECT_EQ(c.GetReal(PM::propSwelling), 0.0);
    EXPECT_EQ(c.GetInteger(PM::propSwellDiv), 1);

    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(c.ListChoices(PM::propShapeType, names));
    ASSERT_EQ(names.GetLength(), 10u);
    // The text is compared letter by letter as spelled here. SetString accepts a choice only on an
    // exact match, so a different spelling in the controller would make it ignore documents that
    // use this one.
    EXPECT_EQ(Narrow(names.GetAt(1)->GetText()), "squeare");
    EXPECT_EQ(Narrow(names.GetAt(9)->GetText()), "icosahedron");
    // Emptied between the calls so that the following count belongs to one property alone.
    names.RemoveAll();
    EXPECT_TRUE(c.ListChoices(PM::propBevelType, names));
    ASSERT_EQ(names.GetLength(), 4u);
    EXPECT_EQ(Narrow(names.GetAt(3)->GetText()), "cut_off");
    names.RemoveAll();
    EXPECT_TRUE(c.ListChoices(PM::propUVProjection, names));
    EXPECT_EQ(names.GetLength(), 2u);
    names.RemoveAll();
    EXPECT_TRUE(c.ListChoices(PM::propUVAtlas, names));  // no owner: no names
    EXPECT_EQ(names.GetLength(), 0u);
    // A row without choices answers false, unlike the atlas row above, which has choices but finds
    // no names.
    EXPECT_FALSE(c.ListChoices(PM::propSwelling, names));
}

TEST(PolyhedronMeshController, ValuesAreStoredAsGiven) {
    PM c;
    // choices compare exactly; an unknown text changes nothing
    c.SetString(PM::propShapeType, u"Star");
    // Neither text is a choice, the first because of its capital letter, so the initial hexahedron
    // must still be there.
    c.SetString(PM::propShapeType, u"square");
    EXPECT_EQ(Narrow(c.GetString(PM::propShapeType)), "hexahedron");
    c.SetString(PM::propShapeType, u"squeare");
    EXPECT_EQ(Narrow(c.GetString(PM::propShapeType)), "squeare");
    c.SetString(PM::propUVProjection, u"cube");
    EXPECT_EQ(Narrow(c.GetString(PM::propUVProjection)), "cube");
    // Null must be accepted without effect; the valid text that follows shows that the property
    // still works.
    c.SetString(PM::propBevelType, nullptr);
    c.SetString(PM::propBevelType, u"curved");
    EXPECT_EQ(Narrow(c.GetString(PM::propBevelType)), "curved");
    // reals and integers outside the row ranges are kept
    c.SetReal(PM::propSwelling, 7.5);
    c.SetReal(PM::propBevelSize, -2.0);
    c.SetInteger(PM::propSwellDiv, -5);
    EXPECT_EQ(c.GetReal(PM::propSwelling), 7.5);
    EXPECT_EQ(c.GetReal(PM::propBevelSize), -2.0);
    EXPECT_EQ(c.GetInteger(PM::propSwellDiv), -5);
    // the rotation is not orthonormalised
    S3DMatrix m;
    // A scale and a shear entry, neither of which a pure rotation could hold in this form, so a
    // normalising setter would change them.
    m.m[0][0] = 2.0;
    m.m[1][2] = 0.5;
    c.SetMatrix(PM::propRotation, m);
    EXPECT_EQ(c.GetMatrix(PM::propRotation).m[0][0], 2.0);
    EXPECT_EQ(c.GetMatrix(PM::propRotation).m[1][2], 0.5);
    c.SetVector(PM::propPosition, S3DVector(1, 2, 3));
    c.SetVector(PM::propZoom, S3DVector(4, 5, 6));
    EXPECT_EQ(c.GetVector(PM::propPosition).z, 3.0);
    EXPECT_EQ(c.GetVector(PM::propZoom).y, 5.0);
    // setters of other rows are ignored
    c.SetReal(PM::propSwellDiv, 9.0);
    c.SetInteger(PM::propSwelling, 9);
    c.SetVector(PM::propRotation, S3DVector(9, 9, 9));
    EXPECT_EQ(c.GetInteger(PM::propSwellDiv), -5);
    EXPECT_EQ(c.GetReal(PM::propSwelling), 7.5);

    // the two-real rows: 16 bytes exactly
    const double uv[2] = {0.25, 0.75};
    EXPECT_EQ(c.SetValue(PM::propUVPosition, uv, 16), 16u);
    // SetValue returns the number of bytes taken, and 0 is a refusal. The three refusals are a
    // wrong size, a null source and a row that does not hold two reals.
    EXPECT_EQ(c.SetValue(PM::propUVScale, uv, 8), 0u);
    EXPECT_EQ(c.SetValue(PM::propUVScale, nullptr, 16), 0u);
    EXPECT_EQ(c.SetValue(PM::propSwelling, uv, 16), 0u);
    double out[3] = {9, 9, 9};
    // A null buffer asks for the size needed. With a buffer the size must match exactly: 24 bytes
    // are refused although 16 would fit, and the buffer is left untouched.
    EXPECT_EQ(c.GetValue(nullptr, 0, PM::propUVPosition), 16u);
    EXPECT_EQ(c.GetValue(out, 24, PM::propUVPosition), 0u);
    EXPECT_EQ(out[0], 9.0);
    EXPECT_EQ(c.GetValue(out, 16, PM::propUVPosition), 16u);
    EXPECT_EQ(out[0], 0.25);
    EXPECT_EQ(out[1], 0.75);
    // Still the initial pair of ones, so the refused writes above stored nothing, not even the
    // first 8 bytes.
    EXPECT_EQ(c.GetValue(out, 16, PM::propUVScale), 16u);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 1.0);
}

// ================================================================ counts

TEST(PolyhedronMeshController, ListCounts) {
    struct Case {
        const char16_t* shape;
        int32_t div;
        const char16_t* bevel;
        uint32_t lists;         // all lists written
        uint32_t faceVertices;  // of each face list
        uint32_t faceIndices;
    };
    // A face with n corners and d divisions has d rings of n vertices and one centre, so n d + 1
    // vertices. The d - 1 bands take 2n triangles each and the inner fan n, so 3n(2d - 1) indices.
    // For the triangle with d = 3 that is 10 vertices and 45 indices.
    const Case cases[] = {
        {u"hexahedron", 1, u"no", 6, 5, 12},  // the default
        {u"triangle", 3, u"no", 1, 10, 45},   // 15 triangles
        {u"triangle", 0, u"no", 1, 4, 9},     // 0 acts as 1
        {u"triangle", -7, u"no", 1, 4, 9},    // so do negative divisions
        {u"squeare", 2, u"no", 1, 9, 36},
        {u"pentagon", 1, u"no", 1, 6, 15},
        {u"hexagon", 1, u"no", 1, 7, 18},
        {u"star", 1, u"no", 1, 11, 30},
        {u"tetrahedron", 1, u"no", 4, 4, 9},
        {u"octahedron", 2, u"no", 8, 7, 27},
        {u"dodecahedron", 1, u"no", 12, 6, 15},
        {u"icosahedron", 1, u"no", 20, 4, 9},
        {u"hexahedron", 1, u"cut_off", 6, 5, 12},  // no rims
        {u"hexahedron", 1, u"flat", 12, 5, 12},    // a rim before each face
        {u"icosahedron", 2, u"curved", 40, 7, 27},
        // above 2^24 vertices per face nothing is written; 4 x 2^30 + 1
        // would wrap to 1 in 32 bits
        {u"triangle", 5592405 + 1, u"no", 0, 0, 0},
        {u"star", 1677722, u"flat", 0, 0, 0},
        {u"squeare", 1 << 30, u"no", 0, 0, 0},
        {u"dodecahedron", 0x7FFFFFFF, u"no", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.shape) + " div " + std::to_string(c.div) + " " + Narrow(c.bevel));
        auto p = PolyMake(c.shape, c.div, 0.0, c.bevel);
        const PolyLists lists = PolyBuild(*p);
        ASSERT_EQ(lists.size(), c.lists);
        const bool bRims = c.lists != 0 && std::u16string(c.bevel) != u"no" &&
                           std::u16string(c.bevel) != u"cut_off";
        for (size_t i = 0; i < lists.size(); ++i) {
            const auto& l = lists[i];
            EXPECT_EQ(l.kind, 4u);
            // A rim precedes its face, so the even positions hold rims and the odd ones faces.
            if (bRims && i % 2 == 0) {
                // Recovers the corner count n from n d + 1 vertices: for the icosahedron with two
                // divisions, (7 - 1) / 2 = 3. A rim is a strip between two rings of n points,
                // which takes two triangles per corner.
                const uint32_t n = (c.faceVertices - 1) / uint32_t(std::max(c.div, 1));
                EXPECT_EQ(l.positions.size(), 2 * n);
                EXPECT_EQ(l.indices.size(), 6 * n);
                continue;
            }
            EXPECT_EQ(l.positions.size(), c.faceVertices);
            EXPECT_EQ(l.indices.size(), c.faceIndices);
            for (uint32_t k : l.indices) {
                EXPECT_LT(k, l.positions.size());
            }
            ASSERT_EQ(l.colors.size(), l.positions.size());
            for (const auto& col : l.colors) {
                // A factor of full white and nothing added: the mesh leaves the colours of the
                // material as they are.
                EXPECT_EQ(col.m_rgbMul, 0xFFFFFFFFu);
                EXPECT_EQ(col.m_rgbAdd, 0u);
            }
        }
    }
}

// ================================================================ closed forms

TEST(PolyhedronMeshController, FlatShapesLieOnTheirCircles) {
    struct Case {
        const char16_t* shape;
        uint32_t n;
    };
    for (const Case& c :
         {Case{u"triangle", 3}, Case{u"pentagon", 5}, Case{u"hexagon", 6}, Case{u"star", 10}}) {
        SCOPED_TRACE(Narrow(c.shape));
        auto p = PolyMake(c.shape);
        const PolyLists lists = PolyBuild(*p);
        ASSERT_EQ(lists.size(), 1u);
        const auto& l = lists[0];
        ASSERT_EQ(l.positions.size(), c.n + 1);
        for (uint32_t i = 0; i < c.n; ++i) {
            // The angle starts at +z and runs towards +x, which is why the sine goes with x and
            // the cosine with z.
            const double a = 2.0 * M_PI * i / c.n;
            // The star has ten corners, with the points at radius 0.5 for even i and the notches
            // at 0.25 for odd i.
            const double r = c.n == 10 && (i & 1) != 0 ? 0.25 : 0.5;
            EXPECT_NEAR(l.positions[i][0], r * std::sin(a), 1e-6);
            EXPECT_EQ(l.positions[i][1], 0.0);
            EXPECT_NEAR(l.positions[i][2], r * std::cos(a), 1e-6);
        }
        for (const PolyVec& nrm : l.normals) {
            EXPECT_EQ(nrm, (PolyVec{0, -1, 0}));
        }
        // The centre is the last vertex of a face, after its rings. Several other tests depend on
        // this when they read the last normal or skip the last position.
        EXPECT_NEAR(l.positions[c.n][0], 0.0, 1e-6);
        EXPECT_NEAR(l.positions[c.n][2], 0.0, 1e-6);
    }
    auto p = PolyMake(u"squeare");
    const PolyLists lists = PolyBuild(*p);
    ASSERT_EQ(lists.size(), 1u);
    // This shape has corners at 1 in x and z, a side of 2, while the other flat shapes fit a
    // circle of radius 0.5. The comparison is exact since these values have no rounding in float.
    const std::vector<PolyVec> expected = {
        {1, 0, 1}, {1, 0, -1}, {-1, 0, -1}, {-1, 0, 1}, {0, 0, 0}};
    EXPECT_EQ(lists[0].positions, expected);
}

// Every written triangle turns counter-clockwise about its normals (the
// front side is the normals' side), flat shapes and solids alike; back
// faces turn the other way.
TEST(PolyhedronMeshController, TrianglesTurnAboutTheirNormals) {
    for (const char16_t* shape : PM::kShapeNames) {
        for (const bool bBack : {false, true}) {
            SCOPED_TRACE(Narrow(shape) + (bBack ? " back" : ""));
            // Two divisions, swelling and a flat bevel bring bands, fans and rims into one test,
            // so the separate loops that write indices are checked together.
            auto p = PolyMake(shape, 2, 0.2, u"flat");
            p->SetBoolean(PM::propBackFace, bBack);
            for (const auto& l : PolyBuild(*p)) {
                for (size_t i = 0; i + 2 < l.indices.size(); i += 3) {
                    const PolyVec& a = l.positions[l.indices[i]];
                    const PolyVec g = PolyCrossD(PolySubD(l.positions[l.indices[i + 1]], a),
                                                 PolySubD(l.positions[l.indices[i + 2]], a));
                    for (int k = 0; k < 3; ++k) {
                        // The comparison is strict, so a triangle without area fails as well as
                        // one that turns the wrong way. The normals of the three corners are
                        // tested separately because they differ on swollen faces and rims.
                        EXPECT_GT(PolyDotD(g, l.normals[l.indices[i + k]]), 0.0);
                    }
                }
            }
        }
    }
}

TEST(PolyhedronMeshController, SolidsMatchTheirClosedForms) {
    // turned, scaled and moved: written = R diag(zoom) v + position
    S3DMatrix rotation;
    const PolyVec axis = PolyUnitD({1, 2, 3});
    const double ca = std::cos(0.7), sa = std::sin(0.7);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            // The entries of the cross product matrix of the axis, for a turn by 0.7 radians
            // (Rodrigues' formula). For r = 0 and k = 1 the entry is -axis[2]. The result is not
            // symmetric, so a controller that applied the transposed matrix would fail.
            const double cross = (r == k)             ? 0.0
                                 : ((r + 1) % 3 == k) ? -axis[(r + 2) % 3]
                                                      : axis[(r + 1) % 3];
            rotation.m[r][k] = (r == k ? ca : 0.0) + (1 - ca) * axis[r] * axis[k] + sa * cross;
        }
    }
    // Three different factors, so that a mix-up of axes, or zooming after the rotation instead of
    // before it, moves the corners.
    const PolyVec zoom = {2.0, 0.5, 1.5};
    const PolyVec offset = {3.0, -4.0, 5.0};
    auto place = [&](const PolyVec& v) {
        PolyVec out;
        for (int r = 0; r < 3; ++r) {
            out[r] = offset[r];
            for (int k = 0; k < 3; ++k) {
                out[r] += rotation.m[r][k] * zoom[k] * v[k];
            }
        }
        return out;
    };
    auto turn = [&](const PolyVec& v) {
        PolyVec out = place(v);
        // Taking the offset off again leaves rotation and zoom, the part that also applies to
        // normals. They go through the same matrix as the positions: before the turn, the cube's
        // +x normal becomes {2, 0, 0}, of length 2.
        return PolySubD(out, offset);
    };
    for (const PolySolid& solid : PolySolids()) {
        SCOPED_TRACE(Narrow(solid.name));
        for (const bool bPlaced : {false, true}) {
            auto p = PolyMake(solid.name);
            if (bPlaced) {
                p->SetMatrix(PM::propRotation, rotation);
                p->SetVector(PM::propZoom, S3DVector(zoom[0], zoom[1], zoom[2]));
                p->SetVector(PM::propPosition, S3DVector(offset[0], offset[1], offset[2]));
            }
            const PolyLists lists = PolyBuild(*p);
            // Without a bevel there is one list per face, so the number of lists must equal the
            // number of expected normals.
            ASSERT_EQ(lists.size(), solid.normals.size());
            // the corners: every ring vertex is a corner, every corner is used
            std::vector<PolyVec> corners;
            for (const PolyVec& v : solid.corners) {
                corners.push_back(bPlaced ? place(v) : v);
            }
            std::vector<bool> used(corners.size());
            for (const auto& l : lists) {
                // The bound leaves out the last vertex, the face centre, which is no corner of the
                // solid. With one division the remaining vertices are exactly the outer ring.
                for (size_t i = 0; i + 1 < l.positions.size(); ++i) {
                    bool bFound = false;
                    for (size_t k = 0; k < corners.size(); ++k) {
                        if (PolyDistD(corners[k], l.positions[i]) < 2e-5) {
                            used[k] = bFound = true;
                        }
                    }
                    EXPECT_TRUE(bFound) << l.positions[i][0] << " " << l.positions[i][1] << " "
                                        << l.positions[i][2];
                }
            }
            EXPECT_EQ(std::count(used.begin(), used.end(), true), long(corners.size()));
            // the face normals: the centre vertex's normal is the face's
            // outward normal, through the placement (not renormalised)
            std::vector<bool> seen(solid.normals.size());
            for (const auto& l : lists) {
                const PolyVec& n = l.normals.back();
                for (const PolyVec& v : l.normals) {
                    EXPECT_LT(PolyDistD(v, n), 1e-6);  // flat face: all alike
                }
                bool bFound = false;
                for (size_t k = 0; k < solid.normals.size(); ++k) {
                    const PolyVec expected = bPlaced ? turn(solid.normals[k]) : solid.normals[k];
                    if (PolyDistD(expected, n) < 2e-5) {
                        // No expected normal may be matched twice. As there are as many lists as
                        // normals, and each list has to find one, this makes the match one to one
                        // without a final count.
                        EXPECT_FALSE(seen[k]);
                        seen[k] = bFound = true;
                    }
                }
                EXPECT_TRUE(bFound) << n[0] << " " << n[1] << " " << n[2];
            }
        }
    }
}

TEST(PolyhedronMeshController, EnclosedVolumesAndClosedSurfaces) {
    for (const PolySolid& solid : PolySolids()) {
        for (const int32_t div : {1, 3}) {
            for (const double swelling : {0.0, 0.4, -0.3}) {
                // Even with one division a face has a centre vertex that can rise, so swelling
                // must change the volume for both values of div.
                SCOPED_TRACE(Narrow(solid.name) + " div " + std::to_string(div) + " swelling " +
                             std::to_string(swelling));
                auto p = PolyMake(solid.name, div, swelling);
                const PolyLists front = PolyBuild(*p);
                const double v = PolyVolume(front);
                if (swelling == 0.0) {
                    EXPECT_NEAR(v, solid.volume, solid.volume * 2e-6);
                } else if (swelling > 0.0) {
                    // The one per cent margin keeps rounding from passing as swelling; without
                    // swelling the volume has to agree within two parts in a million.
                    EXPECT_GT(v, solid.volume * 1.01);
                } else {
                    EXPECT_LT(v, solid.volume * 0.99);
                }
                const PolyWelded w = PolyWeld(front);
                // The surface must stay closed when swollen: the lift is zero on the outer ring,
                // so neighbouring faces still meet along their common edges.
                EXPECT_EQ(PolyManifoldFault(w), "");
                // every triangle's winding and every normal reversed
                p->SetBoolean(PM::propBackFace, true);
                const PolyLists back = PolyBuild(*p);
                // Reversed winding changes the sign of each tetrahedron in the sum. The positions
                // are identical, so the tolerance only has to cover the order of additions.
                EXPECT_NEAR(PolyVolume(back), -v, std::fabs(v) * 1e-9);
                EXPECT_EQ(PolyManifoldFault(PolyWeld(back)), "");
                ASSERT_EQ(back.size(), front.size());
                for (size_t i = 0; i < front.size(); ++i) {
                    // Exact comparison: back faces may change the order of the indices and the
                    // sign of the normals, but not a single coordinate.
                    ASSERT_EQ(back[i].positions, front[i].positions);
                    ASSERT_EQ(back[i].normals.size(), front[i].normals.size());
                    for (size_t k = 0; k < front[i].normals.size(); ++k) {
                        const PolyVec& a = front[i].normals[k];
                        EXPECT_EQ(back[i].normals[k], (PolyVec{-a[0], -a[1], -a[2]}));
                    }
                }
            }
        }
        // zoom scales the volume by the product of its components
        auto p = PolyMake(solid.name, 2);
        p->SetVector(PM::propZoom, S3DVector(2.0, 3.0, 0.5));
        // The factor is 2.0 x 3.0 x 0.5 = 3. The result holds for the solid's volume whatever its
        // orientation, as the zoom acts along the axes.
        EXPECT_NEAR(PolyVolume(PolyBuild(*p)), solid.volume * 3.0, solid.volume * 1e-5);
    }
}

// ================================================================ swelling

TEST(PolyhedronMeshController, SwellingRaisesTheRingsOnADome) {
    for (const double swelling : {0.0, 1.0}) {
        SCOPED_TRACE(swelling);
        // Four divisions give rings at t = 0, 1/4, 1/2 and 3/4, and the centre at t = 1, so 4 x 4
        // + 1 = 17 vertices.
        auto p = PolyMake(u"hexahedron", 4, swelling);
        const PolyLists lists = PolyBuild(*p);
        ASSERT_EQ(lists.size(), 6u);
        // the first face is the -y one: corners at y = -1, normal (0, -1, 0)
        const auto& l = lists[0];
        ASSERT_EQ(l.positions.size(), 17u);
        for (uint32_t j = 0; j < 4; ++j) {
            const double t = j / 4.0;
            // A cosine ramp from 0 at the edge to the full swelling at the centre. For swelling 1
            // the rings are lifted by 0, 0.146, 0.5 and 0.854.
            const double lift = (0.5 - 0.5 * std::cos(M_PI * t)) * swelling;
            for (uint32_t i = 0; i < 4; ++i) {
                const PolyVec& q = l.positions[j * 4 + i];
                const PolyVec& corner = l.positions[i];
                EXPECT_NEAR(q[1], -1.0 - lift, 1e-6);
                // concentric copies of the outer ring
                EXPECT_NEAR(q[0], corner[0] * (1.0 - t), 1e-6);
                EXPECT_NEAR(q[2], corner[2] * (1.0 - t), 1e-6);
                // the normal leans out along the spoke on the dome's flank
                const PolyVec& n = l.normals[j * 4 + i];
                // The lean is zero at the edge and largest halfway in. For swelling 1 and t = 1/2
                // the normal is {0.5 e.x, -1, 0.5 e.z} brought to unit length, with e the
                // direction from the face centre to the corner.
                const double tilt = 0.5 * std::sin(M_PI * t) * swelling;
                const PolyVec e = PolyUnitD({corner[0], 0.0, corner[2]});
                const PolyVec expected = PolyUnitD({e[0] * tilt, -1.0, e[2] * tilt});
                EXPECT_LT(PolyDistD(n, expected), 1e-6);
            }
        }
        // the outer ring stays on the face's edge, the centre stands out
        EXPECT_NEAR(l.positions[0][1], -1.0, 1e-7);
        EXPECT_NEAR(l.positions[16][1], -1.0 - swelling, 1e-6);
        // At the centre the lean is zero again, so the face normal comes out exactly.
        EXPECT_EQ(l.normals[16], (PolyVec{0, -1, 0}));
    }
}

// ================================================================ bevels

TEST(PolyhedronMeshController, BevelsShrinkFacesAndWriteRims) {
    const double b = 0.25;
    for (const char16_t* bevel : {u"cut_off", u"flat", u"curved"}) {
        SCOPED_TRACE(Narrow(bevel));
        auto p = PolyMake(u"hexahedron", 1, 0.0, bevel);
        p->SetReal(PM::propBevelSize, b);
        const PolyLists lists = PolyBuild(*p);
        const bool bRims = std::u16string(bevel) != u"cut_off";
        ASSERT_EQ(lists.size(), bRims ? 12u : 6u);
        const auto& face = lists[bRims ? 1 : 0];
        // the -y face's corners moved towards its centre by b
        for (uint32_t i = 0; i < 4; ++i) {
            const PolyVec& q = face.positions[i];
            // Corners of the unbevelled face lie sqrt(2) from its centre, so with b = 0.25 they
            // end up at about 1.164. The bevel size is a distance along the spoke, not along an
            // edge.
            EXPECT_NEAR(std::hypot(q[0], q[2]), std::sqrt(2.0) - b, 1e-6);
            EXPECT_NEAR(q[1], -1.0, 1e-7);
        }
        if (!bRims) {
            // gaps: no face reaches the cube's edges, the surface is open
            EXPECT_LT(PolyVolume(lists), 8.0 * 0.95);
            // This also shows that the fault finder reports open surfaces, so its empty results
            // elsewhere mean something.
            EXPECT_NE(PolyManifoldFault(PolyWeld(lists)), "");
            continue;
        }
        const auto& rim = lists[0];
        ASSERT_EQ(rim.positions.size(), 8u);
        ASSERT_EQ(rim.indices.size(), 24u);
        // A curved bevel pulls the outer point in by two thirds of the size only: 0.1667 instead
        // of 0.25 here.
        const double outer = std::u16string(bevel) == u"curved" ? b * 0.66667 : b;
        for (uint32_t i = 0; i < 4; ++i) {
            // outer point: the corner pulled in along its direction by
            // (D . e) b'; inner point: the shrunk face corner
            const PolyVec corner = {face.positions[i][0] / (std::sqrt(2.0) - b) * std::sqrt(2.0),
                                    -1.0,
                                    face.positions[i][2] / (std::sqrt(2.0) - b) * std::sqrt(2.0)};
            const PolyVec d = PolyUnitD(corner);
            const PolyVec e = PolyUnitD({corner[0], 0.0, corner[2]});
            // For the cube D . e is 2 / sqrt(6), about 0.816, which makes the pull 0.204 for flat
            // and 0.136 for curved. By symmetry the three faces at a corner get the same point, so
            // their rims meet there.
            const double pull = PolyDotD(d, e) * outer;
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(rim.positions[i][k], corner[k] - d[k] * pull, 1e-6);
                EXPECT_NEAR(rim.positions[4 + i][k], face.positions[i][k], 1e-7);
                EXPECT_NEAR(rim.normals[i][k], d[k], 1e-6);
            }
            // The normals decide the look: a flat bevel has the corner direction at both rings,
            // while a curved one turns from that direction to the face normal, so the shading runs
            // smoothly into the face.
            const PolyVec inner = std::u16string(bevel) == u"curved" ? PolyVec{0, -1, 0} : d;
            EXPECT_LT(PolyDistD(rim.normals[4 + i], inner), 1e-6);
        }
        // back faces reverse the rim too
        p->SetBoolean(PM::propBackFace, true);
        const PolyLists back = PolyBuild(*p);
        ASSERT_EQ(back.size(), 12u);
        for (size_t t = 0; t < 24; t += 3) {
            EXPECT_EQ(back[0].indices[t], rim.indices[t]);
            // Swapping the second and third index reverses a triangle and keeps its first corner,
            // so the order of the triangles can still be compared directly.
            EXPECT_EQ(back[0].indices[t + 1], rim.indices[t + 2]);
            EXPECT_EQ(back[0].indices[t + 2], rim.indices[t + 1]);
        }
        for (size_t k = 0; k < 8; ++k) {
            const PolyVec& a = rim.normals[k];
            EXPECT_EQ(back[0].normals[k], (PolyVec{-a[0], -a[1], -a[2]}));
        }
    }
}

// ================================================================ texture

TEST(PolyhedronMeshController, CubeProjectionCells) {
    auto p = PolyMake(u"hexahedron");
    p->SetString(PM::propUVProjection, u"cube");
    const PolyLists lists = PolyBuild(*p);
    ASSERT_EQ(lists.size(), 6u);
    struct Cell {
        PolyVec normal;
        float u0, u1, v0, v1;
    };
    // The cells form a cross on a grid of four columns and three rows: the middle row holds -x,
    // -z, +x and +z from left to right, and -y and +y sit above and below the second column.
    const Cell cells[] = {
        {{0, -1, 0}, 0.25f, 0.5f, 0.0f, 1.0f / 3.0f},
        {{1, 0, 0}, 0.5f, 0.75f, 1.0f / 3.0f, 2.0f / 3.0f},
        {{0, 1, 0}, 0.25f, 0.5f, 2.0f / 3.0f, 1.0f},
        {{0, 0, -1}, 0.25f, 0.5f, 1.0f / 3.0f, 2.0f / 3.0f},
        {{0, 0, 1}, 0.75f, 1.0f, 1.0f / 3.0f, 2.0f / 3.0f},
        {{-1, 0, 0}, 0.0f, 0.25f, 1.0f / 3.0f, 2.0f / 3.0f},
    };
    for (const Cell& cell : cells) {
        // Faces are found by the normal of their centre, so the test does not depend on the order
        // in which they are written.
        const auto it = std::find_if(lists.begin(), lists.end(), [&](const auto& l) {
            return PolyDistD(l.normals.back(), cell.normal) < 1e-6;
        });
        ASSERT_NE(it, lists.end());
        // Start values outside the range from 0 to 1 guarantee that the first coordinate replaces
        // them. Comparing the extremes checks that a face fills its cell and does not spill into
        // the next.
        float uMin = 9, uMax = -9, vMin = 9, vMax = -9;
        for (const auto& uv : it->uvs) {
            uMin = std::min(uMin, uv[0]);
            uMax = std::max(uMax, uv[0]);
            vMin = std::min(vMin, uv[1]);
            vMax = std::max(vMax, uv[1]);
        }
        EXPECT_NEAR(uMin, cell.u0, 1e-6);
        EXPECT_NEAR(uMax, cell.u1, 1e-6);
        EXPECT_NEAR(vMin, cell.v0, 1e-6);
        EXPECT_NEAR(vMax, cell.v1, 1e-6);
    }
}

TEST(PolyhedronMeshController, OrthogonalProjectionFillsTheUnitSquare) {
    // the square face of 2 x 2 spans u and v from 0 to 1 exactly
    auto p = PolyMake(u"squeare");
    const PolyLists square = PolyBuild(*p);
    ASSERT_EQ(square.size(), 1u);
    const auto& l = square[0];
    ASSERT_EQ(l.uvs.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(l.uvs[i][0], (l.positions[i][0] + 1.0) / 2.0, 1e-6);
        // The v axis points down while z points up: the corner at x = 1, z = 1 gets u = 1 and v =
        // 0.
        EXPECT_NEAR(l.uvs[i][1], (1.0 - l.positions[i][2]) / 2.0, 1e-6);
    }
    EXPECT_NEAR(l.uvs[4][0], 0.5, 1e-6);
    EXPECT_NEAR(l.uvs[4][1], 0.5, 1e-6);
    // every face is projected without distortion: the texture distances
    // are the same multiple of the distances on the face
    for (const PolySolid& solid : PolySolids()) {
        SCOPED_TRACE(Narrow(solid.name));
        auto q = PolyMake(solid.name, 2);
        for (const auto& face : PolyBuild(*q)) {
            double rScale = -1.0;
            for (size_t i = 0; i < face.uvs.size(); ++i) {
                for (size_t k = i + 1; k < face.uvs.size(); ++k) {
                    const double du = face.uvs[i][0] - face.uvs[k][0];
                    const double dv = face.uvs[i][1] - face.uvs[k][1];
                    // Ratio of texture distance to face distance for a pair of vertices. The first
                    // pair sets the scale and the rest must agree with it, which rules out shear
                    // and unequal stretching. The divisor is not zero because an unswollen face
                    // has no coinciding vertices.
                    const double r =
                        std::hypot(du, dv) / PolyDistD(face.positions[i], face.positions[k]);
                    if (rScale < 0.0) {
                        rScale = r;
                    }
                    EXPECT_NEAR(r, rScale, 1e-5);
                }
            }
            EXPECT_GT(rScale, 0.0);
            // The 2 x 2 square above has the ratio 0.5; here just the upper bound is fixed, since
            // the scale differs from solid to solid.
            EXPECT_LE(rScale, 1.0 + 1e-6);
        }
    }
}

MGLImage* NewPolyImage(int32_t w, int32_t h) {
    auto* p = new MGLImage();
    // A failure here marks the test as failed but does not stop it, because a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_EQ(p->CreateImage(w, h, 0x4000001, 32, 0, 1, 0), 0);
    return p;
}

class PolyhedronAtlasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The item joins the composition and the controller joins the item before a test names an
        // atlas. A controller without an owner finds no names, as RowsAndClass shows.
        m_pItem = new MB();
        ASSERT_TRUE(m_composition.AddItem(&m_composition, m_pItem, u"mesh"));
        m_pController = new PM();
        m_pItem->AddController(m_pController);
        MGLImage* pSheet = NewPolyImage(64, 32);
        const MGLRect cell = {8, 4, 16, 12};
        // The cell is a reference into the sheet at x = 8, y = 4, 16 wide and 12 high. The offset
        // differs from zero so that a test can tell the atlas origin from the atlas size.
        m_pCell = pSheet->NewReference(&cell, -1, 0);
        ASSERT_NE(m_pCell, nullptr);
        auto* pInfo = m_composition.GetCompositionInfo();
        pInfo->m_resources.AddResource(u"sheet", pSheet);
        pInfo->m_resources.AddResource(u"cell", m_pCell);
    }
    SC::Composition m_composition;
    MB* m_pItem = nullptr;
    PM* m_pController = nullptr;
    MGLImageObject* m_pCell = nullptr;
};

TEST_F(PolyhedronAtlasFixture, CoordinatesInTheAtlasRectangle) {
    // The baseline has to be built before the atlas is named; it holds the unit coordinates from
    // which the others are predicted.
    const PolyLists plain = PolyBuild(*m_pController);
    m_pController->SetString(PM::propUVAtlas, u"cell");
    EXPECT_EQ(m_pController->GetAtlas().x, 8);
    EXPECT_EQ(m_pController->GetAtlas().height, 12);
    // uv_position takes no part
    const double uvPosition[2] = {0.3, 0.7};
    m_pController->SetValue(PM::propUVPosition, uvPosition, 16);
    const PolyLists placed = PolyBuild(*m_pController);
    // uv_scale scales before the atlas
    const double uvScale[2] = {2.0, 0.5};
    m_pController->SetValue(PM::propUVScale, uvScale, 16);
    const PolyLists scaled = PolyBuild(*m_pController);
    ASSERT_EQ(plain.size(), placed.size());
    ASSERT_EQ(plain.size(), scaled.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        for (size_t k = 0; k < plain[i].uvs.size(); ++k) {
            const auto& uv = plain[i].uvs[k];
            // Atlas coordinates are in pixels of the sheet: u = 0.5 becomes 8 + 0.5 x 16 = 16.
            EXPECT_NEAR(placed[i].uvs[k][0], 8.0f + uv[0] * 16.0f, 2e-5);
            EXPECT_NEAR(placed[i].uvs[k][1], 4.0f + uv[1] * 12.0f, 2e-5);
            // Scaling happens about zero and is not clamped: u = 1 with scale 2 becomes 8 + 32 =
            // 40, beyond the cell's right edge at 24.
            EXPECT_NEAR(scaled[i].uvs[k][0], 8.0f + uv[0] * 2.0f * 16.0f, 2e-5);
            EXPECT_NEAR(scaled[i].uvs[k][1], 4.0f + uv[1] * 0.5f * 12.0f, 2e-5);
        }
    }
    // the cube layout inside the atlas too
    m_pController->SetValue(PM::propUVScale, std::array<double, 2>{1.0, 1.0}.data(), 16);
    m_pController->SetString(PM::propUVProjection, u"cube");
    const PolyLists cube = PolyBuild(*m_pController);
    float uMin = 99, uMax = 0;
    // The first list is the -y face, whose cube cell covers u from 0.25 to 0.5. Inside the atlas
    // that is 12 to 16.
    for (const auto& uv : cube[0].uvs) {
        uMin = std::min(uMin, uv[0]);
        uMax = std::max(uMax, uv[0]);
    }
    EXPECT_NEAR(uMin, 8.0f + 0.25f * 16.0f, 1e-5);
    EXPECT_NEAR(uMax, 8.0f + 0.5f * 16.0f, 1e-5);

    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(m_pController->ListChoices(PM::propUVAtlas, names));
    EXPECT_EQ(names.GetLength(), 2u);
}

TEST_F(PolyhedronAtlasFixture, LinkingWithFlagOneRefreshesTheAtlas) {
    m_pController->SetString(PM::propUVAtlas, u"cell");
    ASSERT_EQ(m_pController->GetAtlas().width, 16);
    // the same name again: nothing to do
    m_composition.GetCompositionInfo()->m_resources.AddResource(u"cell", NewPolyImage(5, 7));
    m_pController->SetString(PM::propUVAtlas, u"cell");
    EXPECT_EQ(m_pController->GetAtlas().width, 16);
    // Flag 0x02 alone must leave the cached rectangle as it is; the call with 0x01 then picks up
    // the 5 x 7 image.
    m_pController->LinkReferences(&m_composition, m_pItem, 0x02);
    EXPECT_EQ(m_pController->GetAtlas().width, 16);
    m_pController->LinkReferences(&m_composition, m_pItem, 0x01);
    EXPECT_EQ(m_pController->GetAtlas().width, 5);
    EXPECT_EQ(m_pController->GetAtlas().height, 7);
    // an unknown name keeps the rectangle, no name resets it
    m_pController->SetString(PM::propUVAtlas, u"missing");
    EXPECT_EQ(m_pController->GetAtlas().width, 5);
    m_pController->SetString(PM::propUVAtlas, u"");
    EXPECT_EQ(m_pController->GetAtlas().width, 1);
    EXPECT_EQ(m_pController->GetAtlas().x, 0);
}

// ================================================================ in the item

void PolyFrame(MB& item) {
    // The steps of a frame that a mesh buffer item needs to bring its mesh up to date: first
    // Prepare, then the pass of the prerender layer.
    item.Prepare(nullptr);
    item.OnLayerPass(nullptr, s3dLayerPrerender);
}

// The triangles of all lists, corner by corner (position, normal, texture
// coordinate): the item's buffer pools consecutive lists into one mesh.
struct PolyCorner {
    PolyVec position;
    PolyVec normal;
    std::array<float, 2> uv;
    // The comparison is exact, without a tolerance. That works because both sides come from the
    // same calculation in the controller.
    bool operator==(const PolyCorner&) const = default;
};

std::vector<PolyCorner> PolySoup(const PolyLists& lists) {
    std::vector<PolyCorner> out;
    for (const auto& l : lists) {
        for (uint32_t k : l.indices) {
            // Resolving the indices removes the difference between many small lists and one pooled
            // list, while the order of the triangles still counts. The checked access throws if a
            // list came without normals or texture coordinates.
            out.push_back({l.positions.at(k), l.normals.at(k), l.uvs.at(k)});
        }
    }
    return out;
}

TEST(PolyhedronMeshController, DrawnFromAMeshBufferItemInEachMode) {
    auto p = PolyMake(u"octahedron", 2, 0.3, u"flat");
    const std::vector<PolyCorner> direct = PolySoup(PolyBuild(*p));
    // eight faces of a rim (6 triangles) and three rings (9 triangles)
    ASSERT_EQ(direct.size(), 8u * 15u * 3u);
    for (const char16_t* mode : {u"static", u"updatable", u"dynamic"}) {
        SCOPED_TRACE(Narrow(mode));
        MB item;
        item.SetString(MB::propDynamicMesh, mode);
        // The item receives the controller by bare pointer, so the unique_ptr gives it up here;
        // the pointer is kept to change a property later.
        auto* pController = PolyMake(u"octahedron", 2, 0.3, u"flat").release();
        item.AddController(pController);
        // Two frames before the comparison show that a repeated frame neither adds the mesh a
        // second time nor loses it.
        PolyFrame(item);
        PolyFrame(item);
        EXPECT_TRUE(PolySoup(PolyDraw(item.GetVertexBuffer())) == direct);
        // a changed property reaches the buffer at once only when dynamic
        pController->SetString(PM::propShapeType, u"tetrahedron");
        PolyFrame(item);
        const size_t n = PolySoup(PolyDraw(item.GetVertexBuffer())).size();
        // The new tetrahedron has 4 x 15 x 3 = 180 corners and the octahedron 360, so the count
        // alone tells which mesh is in the buffer. Static and updatable items must still hold the
        // old one at this point.
        EXPECT_EQ(n, std::u16string(mode) == u"dynamic" ? 4u * 15u * 3u : direct.size());
        item.ApplySequencers(0.0, 2);  // the initial apply rebuilds
        PolyFrame(item);
        EXPECT_EQ(PolySoup(PolyDraw(item.GetVertexBuffer())).size(), 4u * 15u * 3u);
    }
}

TEST(PolyhedronMeshController, ReadWrittenAndReadAgainThroughTheLoader) {
    // Only some of the properties are given; the rest must come out with their initial values,
    // which the comparison at the end includes.
    const std::string text =
        "<composition id=\"\"><children><mesh_buffer id=\"m\"><controllers>"
        "<polyhedron id=\"p\"><shape_type value=\"star\"/><bevel_type value=\"curved\"/>"
        "<bevel_size value=\"0.05\"/><swelling value=\"-0.5\"/><swell_div value=\"4\"/>"
        "<uv_position value=\"0.125 0.5\"/><uv_scale value=\"2 3\"/>"
        "<zoom value=\"1 2 3\"/><back_face value=\"true\"/>"
        "</polyhedron></controllers></mesh_buffer></children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    // References are linked before the item is drawn, as loading alone is a separate step.
    pComposition->LinkAll(pComposition.get());
    auto* pItem = vslDynamicCast<MB>(pComposition->FindItem(u"m"));
    ASSERT_NE(pItem, nullptr);
    ASSERT_EQ(pItem->GetControllerCount(), 1);
    auto* p = vslDynamicCast<PM>(pItem->GetController(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Narrow(p->GetString(PM::propShapeType)), "star");
    EXPECT_EQ(Narrow(p->GetString(PM::propBevelType)), "curved");
    EXPECT_EQ(p->GetInteger(PM::propSwellDiv), 4);
    EXPECT_EQ(p->GetReal(PM::propSwelling), -0.5);
    EXPECT_TRUE(p->GetBoolean(PM::propBackFace));
    double uv[2] = {};
    ASSERT_EQ(p->GetValue(uv, 16, PM::propUVPosition), 16u);
    EXPECT_EQ(uv[0], 0.125);
    EXPECT_EQ(uv[1], 0.5);
    PolyFrame(*pItem);
    // a rim and a face of 10 corners in 4 rings
    EXPECT_EQ(PolySoup(PolyDraw(pItem->GetVertexBuffer())), PolySoup(PolyBuild(*p)));
    // a rim (20 triangles) and a face of 10 corners in 4 rings (70)
    EXPECT_EQ(PolySoup(PolyBuild(*p)).size(), 90u * 3u);

    // written and read again: the same values, uv_position included
    SSystem::SXMLDocument out;
    pComposition->WriteDocument(out);
    const std::string written = composer_test::XmlText(out);
    EXPECT_NE(written.find("uv_position"), std::string::npos) << written;
    // The second load reads the document object itself; the text above serves for the search and
    // the failure message. The first composition stays alive because p still points into it.
    std::unique_ptr<SC::Composition> pAgain(loader.Load(out));
    ASSERT_NE(pAgain, nullptr);
    auto* pItem2 = vslDynamicCast<MB>(pAgain->FindItem(u"m"));
    ASSERT_NE(pItem2, nullptr);
    auto* p2 = vslDynamicCast<PM>(pItem2->GetController(0));
    ASSERT_NE(p2, nullptr);
    for (int32_t i = 0; i < p->GetPropertyCount(); ++i) {
        SCOPED_TRACE(Narrow(p->GetPropertyKey(i)));
        SSystem::SString a, b;
        // Comparing the formatted text covers rows of different types with one loop, including
        // those that the document did not mention.
        p->FormatValue(a, p->GetPropertyType(i), i);
        p2->FormatValue(b, p2->GetPropertyType(i), i);
        EXPECT_EQ(Narrow(a.GetText()), Narrow(b.GetText()));
    }
}

}  // namespace
