// The polyhedron mesh controller.
#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;

// Builds the mesh of a flat polygon, a star or a regular-looking solid, face by face, from
// properties for shape, placement, texture mapping, bevel and swelling. BuildMesh prepares the
// placement and calls EmitShape, which lists the corners of each face and passes them to EmitFace.
// EmitFace sets the texture projection, lets EmitBevel shrink the outline and add a rim, then
// writes rings of vertices closing in on a centre point. The projection, the placement and the
// item being built are kept in members during this, so the helpers work only within a build and in
// that order. The property methods change fields and the atlas data; the geometry follows at the
// next build.
VSL_IMPLEMENT_DYNAMIC(S3DPolyhedronMeshController, "MirelGL::S3DPolyhedronMeshController",
                      S3DMeshBufferItemSerializer::MeshController)

const bool g_bPolyhedronMeshControllerRegistered =
    MGLRegisterObjectClass<S3DPolyhedronMeshController>();

// A name's position is the value kept in m_nShape, and EmitShape relies on the order: the flat
// shapes come first, up to "star", then the solids. SetString matches these spellings exactly, so
// text holding an old spelling would no longer be recognized after a change.
const char16_t* const S3DPolyhedronMeshController::kShapeNames[10] = {
    u"triangle",    u"squeare",    u"pentagon",   u"hexagon",      u"star",
    u"tetrahedron", u"hexahedron", u"octahedron", u"dodecahedron", u"icosahedron"};
const char16_t* const S3DPolyhedronMeshController::kUVProjectionNames[2] = {u"orthogonal", u"cube"};
const char16_t* const S3DPolyhedronMeshController::kBevelNames[4] = {u"no", u"flat", u"curved",
                                                                     u"cut_off"};

namespace {

constexpr float kPolyPi = 3.14159265358979323846f;
constexpr uint32_t kPolyWhite = 0xFFFFFFFFu;

[[gnu::always_inline]] inline S3DFloatVector PolyAdd(const S3DFloatVector& a,
                                                     const S3DFloatVector& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
[[gnu::always_inline]] inline S3DFloatVector PolySub(const S3DFloatVector& a,
                                                     const S3DFloatVector& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
[[gnu::always_inline]] inline S3DFloatVector PolyScale(const S3DFloatVector& a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
[[gnu::always_inline]] inline float PolyDot(const S3DFloatVector& a, const S3DFloatVector& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
[[gnu::always_inline]] inline S3DFloatVector PolyCross(const S3DFloatVector& a,
                                                       const S3DFloatVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// The vector over its length; as it is when the length is 0.
[[gnu::always_inline]] inline S3DFloatVector PolyNormalize(const S3DFloatVector& a) {
    const float r = std::sqrt(PolyDot(a, a));
    return r > 0.0f ? PolyScale(a, 1.0f / r) : a;
}
[[gnu::always_inline]] inline S3DFloatVector PolyNegate(const S3DFloatVector& a) {
    return {-a.x, -a.y, -a.z};
}
// The fourth component is 0 for positions too; their translation comes from the separate offset in
// PlaceVertices.
[[gnu::always_inline]] inline void PolyStore(S3DFloatVector4& out, const S3DFloatVector& v) {
    out = S3DFloatVector4{v.x, v.y, v.z, 0.0f};
}

int32_t PolyFindChoice(const char16_t* const* ppNames, int32_t nCount, const char16_t* pwszText) {
    if (pwszText == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < nCount; ++i) {
        // The length plus one takes in the terminator, so only whole names match. For "no" three
        // characters are compared, and "nose" fails at the third. Case matters as well.
        if (std::char_traits<char16_t>::compare(
                ppNames[i], pwszText, std::char_traits<char16_t>::length(ppNames[i]) + 1) == 0) {
            return i;
        }
    }
    return -1;
}

// The solids' corner tables.
const float kPolyTetraVertices[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
// The corner order of a face decides which way its normal points, see solidFace in EmitShape. Face
// {0, 2, 1} gives a cross product of (4, 4, -4), away from the centre; swapping two entries would
// turn that face inside out.
const uint8_t kPolyTetraFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
const float kPolyCubeVertices[8][3] = {{1, -1, 1}, {1, -1, -1}, {-1, -1, -1}, {-1, -1, 1},
                                       {1, 1, 1},  {1, 1, -1},  {-1, 1, -1},  {-1, 1, 1}};
const uint8_t kPolyCubeFaces[6][4] = {{0, 1, 2, 3}, {0, 3, 7, 4}, {1, 0, 4, 5},
                                      {2, 1, 5, 6}, {3, 2, 6, 7}, {7, 6, 5, 4}};
const float kPolyOctaVertices[6][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, -1},
                                       {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
const uint8_t kPolyOctaFaces[8][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1},
                                      {2, 1, 5}, {3, 2, 5}, {4, 3, 5}, {1, 4, 5}};
// Numbered from 1 as the corners are usually listed.
const uint8_t kPolyDodecaFaces[12][5] = {
    {2, 15, 3, 10, 9},  {1, 9, 10, 4, 17},  {1, 11, 12, 2, 9},  {10, 3, 14, 13, 4},
    {2, 12, 6, 16, 15}, {15, 16, 7, 14, 3}, {4, 13, 8, 18, 17}, {17, 18, 5, 11, 1},
    {11, 5, 19, 6, 12}, {14, 7, 20, 8, 13}, {16, 6, 19, 20, 7}, {18, 8, 20, 19, 5}};

}  // namespace

S3DPolyhedronMeshController::S3DPolyhedronMeshController() : MeshController(u"polyhedron") {
    AppendProperty(u"shape_type", SC::typeString, 0x0C, u"形状", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_projection", SC::typeString, 0x0C, u"UV投影", nullptr, 0.0, 1.0);
    AppendProperty(u"back_face", SC::typeBoolean, 0, u"面反転", nullptr, 0.0, 1.0);
    AppendProperty(u"position", SC::typePosition, 0x02, u"位置", nullptr, 0.0, 1.0);
    AppendProperty(u"rotation", SC::typeRotation, 0, u"回転", nullptr, 0.0, 1.0);
    AppendProperty(u"zoom", SC::typeScale, 0, u"サイズ", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_atlas", SC::typeString, 0x05, u"アトラス画像参照", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_position", SC::typeVector2, 0, u"UV位置", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_scale", SC::typeVector2, 0, u"UVスケール", nullptr, 0.0, 1.0);
    AppendProperty(u"bevel_type", SC::typeString, 0x0C, u"ベベル", nullptr, 0.0, 1.0);
    AppendProperty(u"bevel_size", SC::typeReal, 0x40, u"ベベルサイズ", nullptr, 0.0, 1.0);
    AppendProperty(u"swelling", SC::typeReal, 0x40, u"面膨らみ", nullptr, -1.0, 1.0);
    AppendProperty(u"swell_div", SC::typeInteger, 0, u"面分割", nullptr, 0.0, 1.0);
}

S3DPolyhedronMeshController::~S3DPolyhedronMeshController() = default;

// --------------------------------------------------------------- properties

S3DMatrix S3DPolyhedronMeshController::GetMatrix(int32_t nIndex) {
    return nIndex == propRotation ? m_rotation : MeshController::GetMatrix(nIndex);
}

S3DVector S3DPolyhedronMeshController::GetVector(int32_t nIndex) {
    if (nIndex == propPosition) {
        return m_position;
    }
    if (nIndex == propZoom) {
        return m_zoom;
    }
    return MeshController::GetVector(nIndex);
}

double S3DPolyhedronMeshController::GetReal(int32_t nIndex) {
    if (nIndex == propBevelSize) {
        return m_rBevelSize;
    }
    if (nIndex == propSwelling) {
        return m_rSwelling;
    }
    return MeshController::GetReal(nIndex);
}

int32_t S3DPolyhedronMeshController::GetInteger(int32_t nIndex) {
    return nIndex == propSwellDiv ? m_nSwellDiv : MeshController::GetInteger(nIndex);
}

bool S3DPolyhedronMeshController::GetBoolean(int32_t nIndex) {
    return nIndex == propBackFace ? m_bBackFace : MeshController::GetBoolean(nIndex);
}

const char16_t* S3DPolyhedronMeshController::GetString(int32_t nIndex) {
    // The indices are used without a range check. In this file only SetString writes them, and it
    // stores nothing but positions found in the same tables.
    switch (nIndex) {
        case propShapeType:
            return kShapeNames[m_nShape];
        case propUVProjection:
            return kUVProjectionNames[m_nUVProjection];
        case propBevelType:
            return kBevelNames[m_nBevelType];
        case propUVAtlas:
            return m_strAtlas.GetText();
        default:
            return MeshController::GetString(nIndex);
    }
}

uint32_t S3DPolyhedronMeshController::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex != propUVPosition && nIndex != propUVScale) {
        return MeshController::GetValue(pBuffer, nSize, nIndex);
    }
    // A size of 0 asks how much room is needed: two doubles, 16 bytes. Any other size than 16 is
    // refused with 0, and a null buffer of size 16 gets the answer 16 with nothing written.
    if (nSize == 0) {
        return 16;
    }
    if (nSize != 16) {
        return 0;
    }
    if (pBuffer != nullptr) {
        const S3DVector2& v = nIndex == propUVPosition ? m_uvPosition : m_uvScale;
        // The pair goes through a plain array and memcpy, so the caller's buffer needs no
        // particular alignment.
        const double values[2] = {v.x, v.y};
        std::memcpy(pBuffer, values, 16);
    }
    return 16;
}

void S3DPolyhedronMeshController::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (nIndex == propRotation) {
        m_rotation = matrix;
    }
}

void S3DPolyhedronMeshController::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propPosition) {
        m_position = vector;
    } else if (nIndex == propZoom) {
        m_zoom = vector;
    }
}

// Neither value is limited here. A negative swelling is meaningful: it sinks the face against its
// normal instead of raising it.
void S3DPolyhedronMeshController::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propBevelSize) {
        m_rBevelSize = rValue;
    } else if (nIndex == propSwelling) {
        m_rSwelling = rValue;
    }
}

void S3DPolyhedronMeshController::SetInteger(int32_t nIndex, int32_t nValue) {
    // Values below 1 are kept as given and read back unchanged; EmitFace treats them as 1.
    if (nIndex == propSwellDiv) {
        m_nSwellDiv = nValue;
    }
}

void S3DPolyhedronMeshController::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propBackFace) {
        m_bBackFace = bValue;
    }
}

void S3DPolyhedronMeshController::SetString(int32_t nIndex, const char16_t* pwszText) {
    switch (nIndex) {
        case propShapeType:
            // An unknown name or null leaves the current choice in place, so the stored index
            // stays a valid table position.
            if (const int32_t n = PolyFindChoice(kShapeNames, 10, pwszText); n >= 0) {
                m_nShape = n;
            }
            return;
        case propUVProjection:
            if (const int32_t n = PolyFindChoice(kUVProjectionNames, 2, pwszText); n >= 0) {
                m_nUVProjection = n;
            }
            return;
        case propBevelType:
            if (const int32_t n = PolyFindChoice(kBevelNames, 4, pwszText); n >= 0) {
                m_nBevelType = n;
            }
            return;
        case propUVAtlas: {
            // Null counts as the empty text. The atlas is looked up only when the text really
            // changes, and the new text must be stored first because RefreshAtlas reads it from
            // m_strAtlas.
            const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
            if (m_strAtlas.CompareText(pwsz) != 0) {
                m_strAtlas.AssignText(pwsz);
                RefreshAtlas();
            }
            return;
        }
        default:
            return;
    }
}

uint32_t S3DPolyhedronMeshController::SetValue(int32_t nIndex, const void* pBuffer,
                                               uint32_t nSize) {
    if (nIndex != propUVPosition && nIndex != propUVScale) {
        return 0;
    }
    // All or nothing: a null buffer or another size than 16 changes neither component and returns
    // 0.
    if (pBuffer == nullptr || nSize != 16) {
        return 0;
    }
    double values[2];
    std::memcpy(values, pBuffer, 16);
    S3DVector2& v = nIndex == propUVPosition ? m_uvPosition : m_uvScale;
    v = S3DVector2(values[0], values[1]);
    return 16;
}

bool S3DPolyhedronMeshController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    const char16_t* const* ppNames = nullptr;
    int32_t nCount = 0;
    switch (nIndex) {
        case propShapeType:
            ppNames = kShapeNames;
            nCount = 10;
            break;
        case propUVProjection:
            ppNames = kUVProjectionNames;
            nCount = 2;
            break;
        case propBevelType:
            ppNames = kBevelNames;
            nCount = 4;
            break;
        case propUVAtlas:
            // These choices depend on the images that can be found from this controller, so they
            // can't come from a fixed table like the other three.
            S3DMeshAtlas::ListImages(this, choices);
            return true;
        default:
            return false;
    }
    for (int32_t i = 0; i < nCount; ++i) {
        choices.Add(new SString(ppNames[i]));
    }
    return true;
}

const char16_t* S3DPolyhedronMeshController::GetPageName(int32_t) {
    return u"多角形・多面体";
}

int S3DPolyhedronMeshController::LinkReferences(SC::Composition* pComposition,
                                                SC::ItemSerializer* pItem, uint32_t nFlags) {
    const int nResult = MeshController::LinkReferences(pComposition, pItem, nFlags);
    // SetString looks the atlas up when its name is set. The lookup is repeated here after the
    // base class has linked, since the name may be unchanged while what it refers to has become
    // reachable.
    if ((nFlags & 0x01) != 0) {
        RefreshAtlas();
    }
    return nResult;
}

void S3DPolyhedronMeshController::RefreshAtlas() {
    // Fills in the rectangle that SetFaceProjection reads. Vertices already written keep their old
    // texture coordinates until the next build.
    m_atlas.Refresh(this, m_strAtlas.GetText());
}

// --------------------------------------------------------------- building

void S3DPolyhedronMeshController::BuildMesh(S3DScene*, SSystem::SObject* pItem,
                                            S3DVertexBufferInterface* pBuffer) {
    if (pBuffer == nullptr) {
        return;
    }
    const float zoom[3] = {static_cast<float>(m_zoom.x), static_cast<float>(m_zoom.y),
                           static_cast<float>(m_zoom.z)};
    // Column c of the rotation is multiplied by zoom c, which makes the product of rotation and
    // scale: the shape is stretched along its own axes first and turned afterwards. With zoom (2,
    // 1, 1) only the first column doubles.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m_placement.m[r][c] = static_cast<float>(m_rotation.m[r][c]) * zoom[c];
        }
        // The translation is kept apart in m_placementOffset, so that the same matrix can serve
        // normals without moving them.
        m_placement.m[r][3] = 0.0f;
    }
    m_placementOffset[0] = static_cast<float>(m_position.x);
    m_placementOffset[1] = static_cast<float>(m_position.y);
    m_placementOffset[2] = static_cast<float>(m_position.z);
    // EmitFace charges its vertices to this item. The pointer is held only while EmitShape runs
    // and is cleared afterwards, so no later call can meet an item that is gone.
    m_pBuildItem = pItem;
    EmitShape(pBuffer);
    m_pBuildItem = nullptr;
}

void S3DPolyhedronMeshController::EmitShape(S3DVertexBufferInterface* pBuffer) {
    // Ten entries are enough for the largest face, the star with five tips and five notches. A
    // shape with more corners per face needs larger arrays here and in EmitFace.
    S3DFloatVector v[10];
    S3DFloatVector d[10];
    // Flat shapes: every direction is the face normal, which faces up (-y).
    if (m_nShape <= shapeStar) {
        const S3DFloatVector up = {0.0f, -1.0f, 0.0f};
        uint32_t n = 0;
        // The square is listed by hand and reaches from -1 to 1, like a side of the hexahedron,
        // while the other flat shapes have their corners within 0.5 of the centre.
        if (m_nShape == shapeSquare) {
            n = 4;
            v[0] = {1.0f, 0.0f, 1.0f};
            v[1] = {1.0f, 0.0f, -1.0f};
            v[2] = {-1.0f, 0.0f, -1.0f};
            v[3] = {-1.0f, 0.0f, 1.0f};
        } else {
            // Indexed by m_nShape; the 0 stands at the square, which has been dealt with above.
            // The star has 10 corners because tips and notches both count.
            const uint32_t kCorners[5] = {3, 0, 5, 6, 10};
            n = kCorners[m_nShape];
            for (uint32_t i = 0; i < n; ++i) {
                // The first corner lies on +z and the others follow in equal steps. For the
                // triangle, corner 1 is at 120 degrees: (0.433, 0, -0.25). Odd corners of the star
                // take the smaller radius 0.25, which makes the notches.
                const float a = 2.0f * kPolyPi * static_cast<float>(i) / static_cast<float>(n);
                const float r = m_nShape == shapeStar && (i & 1) != 0 ? 0.25f : 0.5f;
                v[i] = {r * std::sin(a), 0.0f, r * std::cos(a)};
            }
        }
        // With all directions upright, the product of direction and outward edge in EmitBevel is
        // 0. The outer rim then stays on the original outline and the bevel of a flat shape is
        // flat.
        for (uint32_t i = 0; i < n; ++i) {
            d[i] = up;
        }
        EmitFace(pBuffer, v, d, up, n);
        return;
    }
    // Solids: the directions point from the centre through the corners,
    // the normal away from the centre.
    auto solidFace = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            d[i] = PolyNormalize(v[i]);
        }
        // The first three corners fix the normal, so a face must be planar and listed in the right
        // sense. For the first cube face the edges (-2, 0, -2) and (0, 0, -2) give (0, -4, 0),
        // normalized to (0, -1, 0), which is outward.
        const S3DFloatVector normal =
            PolyNormalize(PolyCross(PolySub(v[2], v[0]), PolySub(v[1], v[0])));
        EmitFace(pBuffer, v, d, normal, n);
    };
    auto corner = [](const float* p, float s = 1.0f) {
        return S3DFloatVector{p[0] * s, p[1] * s, p[2] * s};
    };
    switch (m_nShape) {
        case shapeTetrahedron:
            for (const auto& f : kPolyTetraFaces) {
                for (uint32_t i = 0; i < 3; ++i) {
                    v[i] = corner(kPolyTetraVertices[f[i]]);
                }
                solidFace(3);
            }
            return;
        case shapeHexahedron:
            for (const auto& f : kPolyCubeFaces) {
                for (uint32_t i = 0; i < 4; ++i) {
                    v[i] = corner(kPolyCubeVertices[f[i]]);
                }
                solidFace(4);
            }
            return;
        case shapeOctahedron:
            for (const auto& f : kPolyOctaFaces) {
                for (uint32_t i = 0; i < 3; ++i) {
                    v[i] = corner(kPolyOctaVertices[f[i]]);
                }
                solidFace(3);
            }
            return;
        case shapeDodecahedron: {
            // The coordinates use phi, about 1.618, and its inverse, about 0.618. Scaling by the
            // inverse brings the largest coordinate to 1: corner (ip, -phi, 0) becomes about
            // (0.382, -1, 0).
            const float phi = (std::sqrt(5.0f) + 1.0f) / 2.0f;
            const float ip = 1.0f / phi;
            const float corners[20][3] = {
                {1, -1, 1},    {1, -1, -1},   {-1, -1, -1},  {-1, -1, 1},    {1, 1, 1},
                {1, 1, -1},    {-1, 1, -1},   {-1, 1, 1},    {ip, -phi, 0},  {-ip, -phi, 0},
                {phi, 0, ip},  {phi, 0, -ip}, {-phi, 0, ip}, {-phi, 0, -ip}, {0, -ip, -phi},
                {0, ip, -phi}, {0, -ip, phi}, {0, ip, phi},  {ip, phi, 0},   {-ip, phi, 0}};
            for (const auto& f : kPolyDodecaFaces) {
                for (uint32_t i = 0; i < 5; ++i) {
                    // The face table counts corners from 1, the array from 0.
                    v[i] = corner(corners[f[i] - 1], ip);
                }
                solidFace(5);
            }
            return;
        }
        case shapeIcosahedron: {
            // The corners are two poles and two rings of five at y = -0.5 and 0.5. The ring radius
            // of sin 60 degrees, 0.866, puts them at distance 1 from the centre like the poles,
            // since 0.75 + 0.25 = 1.
            const float s = std::sin(kPolyPi / 3.0f);
            for (uint32_t c = 0; c < 5; ++c) {
                // Wrapping the index before the angle is computed gives the last sector exactly
                // the same corner values as the first, so the seam has no gap. Each of the five
                // sectors yields four triangles, 20 in all.
                const uint32_t c1 = (c + 1) % 5;
                const float t0 = 2.0f * kPolyPi * static_cast<float>(c) / 5.0f;
                const float t1 = 2.0f * kPolyPi * static_cast<float>(c1) / 5.0f;
                const float p0 = 2.0f * kPolyPi * (static_cast<float>(c) + 0.5f) / 5.0f;
                const float p1 = 2.0f * kPolyPi * (static_cast<float>(c1) + 0.5f) / 5.0f;
                const S3DFloatVector a = {0.0f, -1.0f, 0.0f};
                const S3DFloatVector b = {s * std::cos(t0), -0.5f, s * std::sin(t0)};
                const S3DFloatVector cc = {s * std::cos(t1), -0.5f, s * std::sin(t1)};
                const S3DFloatVector dd = {s * std::cos(p0), 0.5f, s * std::sin(p0)};
                const S3DFloatVector e = {s * std::cos(p1), 0.5f, s * std::sin(p1)};
                const S3DFloatVector f = {0.0f, 1.0f, 0.0f};
                const S3DFloatVector tris[4][3] = {
                    {a, cc, b}, {b, cc, dd}, {cc, e, dd}, {dd, e, f}};
                for (const auto& t : tris) {
                    v[0] = t[0];
                    v[1] = t[1];
                    v[2] = t[2];
                    solidFace(3);
                }
            }
            return;
        }
        default:
            return;
    }
}

void S3DPolyhedronMeshController::SetFaceProjection(const S3DFloatVector* pV,
                                                    const S3DFloatVector& normal, uint32_t n) {
    float(&u)[3][4] = m_uvMatrix.m;
    // Starts from the identity, which also remains as the orthogonal projection when the normal
    // has no length.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            u[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
    float u0 = 0.0f;
    float v0 = 0.0f;
    if (m_nUVProjection == uvCube) {
        // the cells of a cross four cells wide and three high
        const float t = std::sqrt(0.5f);
        const float g = 0.16666667f;
        auto rows = [&](float a0, float a1, float a2, float b0, float b1, float b2) {
            u[0][0] = a0;
            u[0][1] = a1;
            u[0][2] = a2;
            u[1][0] = b0;
            u[1][1] = b1;
            u[1][2] = b2;
        };
        // The threshold is the cosine of 45 degrees. The sides -x, -z, +x and +z lie next to each
        // other in the middle row, with -y above and +y below the -z cell. On the -y side x from
        // -1 to 1 gives u from 0.25 to 0.5. A normal with no component beyond 0.7071, such as
        // (0.577, 0.577, 0.577), ends up in the last branch.
        if (normal.y < -t) {
            rows(0.125f, 0.0f, 0.0f, 0.0f, 0.0f, -g);
            u0 = 0.375f;
            v0 = g;
        } else if (normal.y > t) {
            rows(0.125f, 0.0f, 0.0f, 0.0f, 0.0f, -g);
            u0 = 0.375f;
            v0 = 0.8333334f;
        } else if (normal.z < -t) {
            rows(0.125f, 0.0f, 0.0f, 0.0f, g, 0.0f);
            u0 = 0.375f;
            v0 = 0.5f;
        } else if (normal.z > t) {
            rows(-0.125f, 0.0f, 0.0f, 0.0f, g, 0.0f);
            u0 = 0.875f;
            v0 = 0.5f;
        } else if (normal.x < -t) {
            rows(0.0f, 0.0f, -0.125f, 0.0f, g, 0.0f);
            u0 = 0.125f;
            v0 = 0.5f;
        } else {
            rows(0.0f, 0.0f, 0.125f, 0.0f, g, 0.0f);
            u0 = 0.625f;
            v0 = 0.5f;
        }
    } else {
        // a rotation taking the normal onto -z, scaled so that the face
        // fits the unit square
        const float h = std::sqrt(normal.x * normal.x + normal.z * normal.z);
        const float l = std::sqrt(normal.y * normal.y + h * h);
        // A face without area has a zero normal, and dividing by its length would spoil the
        // matrix.
        if (l > 1e-10f) {
            const float ce = h / l;
            const float se = normal.y / l;
            u[1][0] = 0.0f;
            u[1][1] = ce;
            u[1][2] = se;
            u[2][0] = 0.0f;
            u[2][1] = -se;
            u[2][2] = ce;
            // For a normal straight along y the heading in the xz plane is undefined, so the first
            // row keeps the x axis. The normal (0, -1, 0) then gives p = x and q = -z.
            if (h > 1e-10f) {
                const float a = -normal.z / h;
                const float b = normal.x / h;
                u[0][0] = a;
                u[0][1] = 0.0f;
                u[0][2] = b;
                u[1][0] = -se * b;
                u[1][1] = ce;
                u[1][2] = se * a;
                u[2][0] = -ce * b;
                u[2][1] = -se;
                u[2][2] = ce * a;
            }
        }
        // The bounds begin at half a unit on both sides, so a small face isn't blown up to fill
        // the square, and the extent divided by below is never less than 1.
        float pMin = -0.5f;
        float pMax = 0.5f;
        float qMin = -0.5f;
        float qMax = 0.5f;
        for (uint32_t i = 0; i < n; ++i) {
            const float p = u[0][0] * pV[i].x + u[0][1] * pV[i].y + u[0][2] * pV[i].z;
            const float q = u[1][0] * pV[i].x + u[1][1] * pV[i].y + u[1][2] * pV[i].z;
            pMin = std::min(pMin, p);
            pMax = std::max(pMax, p);
            qMin = std::min(qMin, q);
            qMax = std::max(qMax, q);
        }
        // One factor serves both directions, so the picture isn't distorted. The flat square spans
        // 2 units, k is 0.5, and its coordinates run from 0 to 1.
        const float k = 1.0f / std::max(pMax - pMin, qMax - qMin);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                u[r][c] *= k;
            }
        }
        u0 = 0.5f - (pMax + pMin) * k;
        v0 = 0.5f - (qMax + qMin) * k;
    }
    // inside the atlas rectangle, with the UV scale
    const float su = static_cast<float>(m_uvScale.x);
    const float sv = static_cast<float>(m_uvScale.y);
    const float w = static_cast<float>(m_atlas.width);
    const float h = static_cast<float>(m_atlas.height);
    // The matrix and the offset are both multiplied by rectangle size and UV scale, so scaling
    // starts from the rectangle's corner, not its middle. With width 200, x 100 and scale 1, a u0
    // of 0.375 becomes 175. A scale of 2 makes coordinates from 0 to 1 run over two widths.
    for (int c = 0; c < 3; ++c) {
        u[0][c] *= w * su;
        u[1][c] *= h * sv;
    }
    m_uvOffset[0] = u0 * su * w + static_cast<float>(m_atlas.x);
    m_uvOffset[1] = v0 * sv * h + static_cast<float>(m_atlas.y);
    m_uvOffset[2] = 0.0f;
}

[[gnu::always_inline]] inline void S3DPolyhedronMeshController::TexCoord(
    float* pOut, const S3DFloatVector& q) const {
    // Expects points before PlaceVertices has moved them, so the item's zoom and rotation don't
    // shift the texture.
    const float(&u)[3][4] = m_uvMatrix.m;
    pOut[0] = u[0][0] * q.x + u[0][1] * q.y + u[0][2] * q.z + m_uvOffset[0];
    pOut[1] = u[1][0] * q.x + u[1][1] * q.y + u[1][2] * q.z + m_uvOffset[1];
}

void S3DPolyhedronMeshController::PlaceVertices(S3DFloatVector4* pPositions,
                                                S3DFloatVector4* pNormals, uint32_t n) const {
    // Works in place, so it must come after every use of the unplaced points. Normals get no
    // offset because a direction has no position.
    m_placement.TransformVectors(&pPositions[0].x, &pPositions[0].x, n, m_placementOffset);
    if (pNormals != nullptr) {
        m_placement.TransformVectors(&pNormals[0].x, &pNormals[0].x, n, nullptr);
    }
}

void S3DPolyhedronMeshController::EmitBevel(S3DVertexBufferInterface* pBuffer, S3DFloatVector* pV,
                                            const S3DFloatVector* pD, const S3DFloatVector& centre,
                                            const S3DFloatVector& normal, uint32_t n) {
    // "cut_off" only shrinks the face and leaves the gap open; the other bevels close it with a
    // rim of n quads.
    const bool bRim = m_nBevelType != bevelCutOff;
    S3DPrimitiveArraySet a;
    bool bWrite = false;
    if (bRim) {
        bWrite =
            pBuffer->AllocatePrimitiveBuffer(&a, S3D_PRIMITIVE_TRIANGLE_LIST, 6 * n, 2 * n) == 0 &&
            a.pPositions != nullptr && a.pIndices != nullptr;
    }
    const float b = static_cast<float>(m_rBevelSize);
    // The curved bevel pulls the outer edge in by only two thirds, which leaves the rim rounder
    // than the flat one.
    const float bOuter = m_nBevelType == bevelCurved ? b * 0.66667f : b;
    for (uint32_t i = 0; i < n; ++i) {
        // Cube corner (1, -1, 1) with size 0.1: e is (0.707, 0, 0.707) and its product with the
        // corner direction 0.816. The flat outer point moves to about (0.953, -0.953, 0.953), the
        // inner one to (0.929, -1, 0.929). Neighbouring cube faces compute the same outer point,
        // so their rims meet.
        const S3DFloatVector e = PolyNormalize(PolySub(pV[i], centre));
        const S3DFloatVector outer = PolySub(pV[i], PolyScale(pD[i], PolyDot(pD[i], e) * bOuter));
        // Changes the caller's corners, and EmitFace builds the inner face from the result. This
        // has to happen even when no rim is written, so the loop skips only the writing that
        // follows.
        pV[i] = PolySub(pV[i], PolyScale(e, b));
        if (!bWrite) {
            continue;
        }
        const S3DFloatVector outerNormal = m_bBackFace ? PolyNegate(pD[i]) : pD[i];
        // Curved shading blends from the corner direction to the face normal and runs smoothly
        // into the face; the flat bevel keeps the corner direction across its whole width.
        const S3DFloatVector& inner = m_nBevelType == bevelCurved ? normal : pD[i];
        // The outer ring takes vertices 0 to n - 1 and the inner ring n to 2n - 1; the index loop
        // below counts on this.
        PolyStore(a.pPositions[i], outer);
        PolyStore(a.pPositions[n + i], pV[i]);
        if (a.pNormals != nullptr) {
            PolyStore(a.pNormals[i], outerNormal);
            PolyStore(a.pNormals[n + i], m_bBackFace ? PolyNegate(inner) : inner);
        }
        if (a.pTexCoords != nullptr) {
            TexCoord(a.pTexCoords + 2 * i, outer);
            TexCoord(a.pTexCoords + 2 * (n + i), pV[i]);
        }
        if (a.pColors != nullptr) {
            a.pColors[i] = S3DColorTransform{kPolyWhite, 0};
            a.pColors[n + i] = S3DColorTransform{kPolyWhite, 0};
        }
    }
    if (!bWrite) {
        return;
    }
    PlaceVertices(a.pPositions, a.pNormals, 2 * n);
    uint32_t* pIndex = a.pIndices;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ia = i;
        const uint32_t ib = (i + 1) % n;
        const uint32_t ic = n + i;
        const uint32_t id = n + (i + 1) % n;
        // The modulo closes the ring: with n = 4 and i = 3 the quad is 3, 0, 7, 4. The reversed
        // order turns both triangles round to match the negated normals.
        const uint32_t tri[6] = {ia, ic, id, ia, id, ib};
        const uint32_t back[6] = {ia, id, ic, ia, ib, id};
        std::memcpy(pIndex, m_bBackFace ? back : tri, sizeof(tri));
        pIndex += 6;
    }
    pBuffer->CommitPrimitiveBuffer(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &a, 6 * n, 2 * n);
}

void S3DPolyhedronMeshController::EmitFace(S3DVertexBufferInterface* pBuffer, S3DFloatVector* pV,
                                           const S3DFloatVector* pD, const S3DFloatVector& normal,
                                           uint32_t n) {
    // Fewer than three corners enclose no area.
    if (n < 3) {
        return;
    }
    // The rings: swell divisions below 1 act as 1; a face above the
    // vertex bound writes nothing (the counts are taken in 64 bits).
    const uint64_t m = static_cast<uint64_t>(std::max<int64_t>(m_nSwellDiv, 1));
    const uint64_t nVertices64 = uint64_t(n) * m + 1;
    if (nVertices64 > kMaxFaceVertices) {
        return;
    }
    // the face and its rim from the item's budget
    const uint64_t nRim =
        m_nBevelType == bevelFlat || m_nBevelType == bevelCurved ? 2 * uint64_t(n) : 0;
    // The reservation covers face and rim together and comes before the first allocation, so a
    // refused face leaves no lone rim behind.
    if (!S3DMeshBufferItemSerializer::ReserveBuiltVerticesOf(m_pBuildItem, nVertices64 + nRim,
                                                             "a polyhedron face")) {
        return;
    }
    const auto nRings = static_cast<uint32_t>(m);
    const auto nVertices = static_cast<uint32_t>(nVertices64);
    // The nRings - 1 bands have 2n triangles each and the innermost ring a fan of n, together n *
    // (2 * nRings - 1). Four corners and three rings give 20 triangles, 60 indices and 13
    // vertices.
    const uint32_t nIndices = n * (2 * nRings - 1) * 3;

    S3DFloatVector centre = {0.0f, 0.0f, 0.0f};
    for (uint32_t i = 0; i < n; ++i) {
        centre = PolyAdd(centre, pV[i]);
    }
    centre = PolyScale(centre, 1.0f / static_cast<float>(n));
    // Must precede the bevel: the projection is fitted to the full outline, so rim and shrunken
    // face share one continuous texture. EmitBevel also commits its rim before the face asks for
    // its own buffer.
    SetFaceProjection(pV, normal, n);
    if (m_nBevelType != bevelNo) {
        EmitBevel(pBuffer, pV, pD, centre, normal, n);
    }

    S3DPrimitiveArraySet a;
    if (pBuffer->AllocatePrimitiveBuffer(&a, S3D_PRIMITIVE_TRIANGLE_LIST, nIndices, nVertices) !=
            0 ||
        a.pPositions == nullptr || a.pIndices == nullptr) {
        return;
    }
    const float swelling = static_cast<float>(m_rSwelling);
    S3DFloatVector edge[10];
    S3DFloatVector spoke[10];
    for (uint32_t i = 0; i < n; ++i) {
        // Taken after the bevel, so the edges start from the shrunken corners while the centre is
        // still that of the full outline.
        edge[i] = PolySub(pV[i], centre);
        spoke[i] = PolyNormalize(edge[i]);
    }
    uint32_t k = 0;
    for (uint32_t j = 0; j < nRings; ++j) {
        // t runs from 0 at the outline towards 1 at the centre. The cosine lift starts level and
        // flattens again at the top; with two rings, ring 1 has t = 0.5 and a lift and tilt of
        // half the swelling. With a single ring there is only the centre to raise, and the face
        // becomes a pyramid.
        const float t = static_cast<float>(j) / static_cast<float>(nRings);
        const float lift = (0.5f - 0.5f * std::cos(kPolyPi * t)) * swelling;
        const float tilt = 0.5f * std::sin(kPolyPi * t) * swelling;
        for (uint32_t i = 0; i < n; ++i, ++k) {
            const S3DFloatVector q = PolyAdd(centre, PolyScale(edge[i], 1.0f - t));
            PolyStore(a.pPositions[k], PolyAdd(q, PolyScale(normal, lift)));
            if (a.pNormals != nullptr) {
                const S3DFloatVector r = PolyNormalize(PolyAdd(normal, PolyScale(spoke[i], tilt)));
                PolyStore(a.pNormals[k], m_bBackFace ? PolyNegate(r) : r);
            }
            if (a.pTexCoords != nullptr) {
                // Uses the point before it is lifted, so swelling doesn't drag the texture along.
                TexCoord(a.pTexCoords + 2 * size_t(k), q);
            }
            if (a.pColors != nullptr) {
                a.pColors[k] = S3DColorTransform{kPolyWhite, 0};
            }
        }
    }
    // After the loops k is n * nRings, the single centre vertex that the fan below refers to as c.
    // It takes the full swelling.
    PolyStore(a.pPositions[k], PolyAdd(centre, PolyScale(normal, swelling)));
    if (a.pNormals != nullptr) {
        PolyStore(a.pNormals[k], m_bBackFace ? PolyNegate(normal) : normal);
    }
    if (a.pTexCoords != nullptr) {
        TexCoord(a.pTexCoords + 2 * size_t(k), centre);
    }
    if (a.pColors != nullptr) {
        a.pColors[k] = S3DColorTransform{kPolyWhite, 0};
    }
    PlaceVertices(a.pPositions, a.pNormals, nVertices);

    uint32_t* pIndex = a.pIndices;
    // Joins each ring to the next one inwards. With one ring there is no band and the loop doesn't
    // run; adding to j instead of subtracting from nRings keeps the unsigned test simple.
    for (uint32_t j = 0; j + 1 < nRings; ++j) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t ia = j * n + i;
            const uint32_t ib = j * n + (i + 1) % n;
            const uint32_t ic = (j + 1) * n + i;
            const uint32_t id = (j + 1) * n + (i + 1) % n;
            if (m_bBackFace) {
                // Only the winding and the normals are reversed for a back face; positions and the
                // direction of the swelling stay the same.
                const uint32_t t[6] = {ia, id, ic, ia, ib, id};
                std::memcpy(pIndex, t, sizeof(t));
            } else {
                const uint32_t t[6] = {ia, ic, id, ia, id, ib};
                std::memcpy(pIndex, t, sizeof(t));
            }
            pIndex += 6;
        }
    }
    const uint32_t r = (nRings - 1) * n;
    const uint32_t c = nRings * n;
    // The fan from the centre also covers the star, whose notches can all be seen from its middle.
    // With four corners and three rings r is 8 and c is 12, and the last triangle is 11, 12, 8.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ia = r + i;
        const uint32_t ib = r + (i + 1) % n;
        pIndex[0] = ia;
        pIndex[1] = m_bBackFace ? ib : c;
        pIndex[2] = m_bBackFace ? c : ib;
        pIndex += 3;
    }
    pBuffer->CommitPrimitiveBuffer(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &a, nIndices,
                                   nVertices);
}

}  // namespace MirelGL
